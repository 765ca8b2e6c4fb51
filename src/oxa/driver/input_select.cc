#include "oxa/driver/input_select.h"

#include <cstdint>
#include <cstring>

#if __has_include(<unistd.h>)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define OXA_POSIX_FILES 1
#endif

namespace oxa::driver {

bool has_tflite_identifier(const std::string& path) {
#ifdef OXA_POSIX_FILES
  if (path.find('\0') != std::string::npos) return false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char head[8];
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 8;
  const bool read = regular && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  if (!read) return false;
  const uint32_t root = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  return std::memcmp(head + 4, "TFL3", 4) == 0 && root >= 8 && root < static_cast<uint64_t>(st.st_size);
#else
  (void)path;
  return false;
#endif
}

bool is_model_hub_handle(std::string_view path) { return path.starts_with(kModelHubPrefix); }

std::string_view input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::Keras: return "keras";
    case InputKind::SavedModel: return "saved_model";
    case InputKind::OwnModel: return "oxa";
    case InputKind::FrozenGraph: return "frozen_graph";
    case InputKind::TFLite: return "tflite";
    case InputKind::Onnx: return "onnx";
    case InputKind::PyTorch: return "pytorch";
    case InputKind::Nnef: return "nnef";
    case InputKind::Mmdnn: return "mmdnn";
    case InputKind::Mxnet: return "mxnet";
    case InputKind::Caffe: return "caffe";
    case InputKind::Unknown: break;
  }
  return "unknown";
}

InputKind select_input_kind(std::string_view path, ModelProbes& probes) {
  if (path.ends_with(".h5") || path.ends_with(".hdf5")) return InputKind::Keras;
  if (probes.saved_model(path) || is_model_hub_handle(path)) return InputKind::SavedModel;
  if (path.ends_with(".oxa")) return InputKind::OwnModel;
  if (path.ends_with(".pb")) return InputKind::FrozenGraph;
  if (path.ends_with(".tflite")) return InputKind::TFLite;
  if (path.ends_with(".onnx")) return InputKind::Onnx;
  if (path.ends_with(".pth")) return InputKind::PyTorch;
  if (probes.nnef(path)) return InputKind::Nnef;
  if (probes.mmdnn(path)) return InputKind::Mmdnn;
  if (probes.mxnet(path)) return InputKind::Mxnet;
  if (probes.caffe(path)) return InputKind::Caffe;
  return InputKind::Unknown;
}

}  // namespace oxa::driver
