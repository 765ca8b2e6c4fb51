/*
 * Decides which kind of model a path names, by its ending and by looking at the disk.
 * select_input_kind runs the rules in order and asks the probes it is given; FileProbes answers
 * those with the folder and file functions here, which rest on a few helpers that report a failed
 * lookup as "not there" instead of throwing. Separately, read_head and has_tflite_identifier look
 * at a file's first bytes, whatever its name. Nothing is kept between calls, so an answer holds
 * only as long as the disk stays unchanged.
 */
#include "oxa/driver/input_select.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#if __has_include(<unistd.h>)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// Without these headers read_head returns nullopt for every path, and has_tflite_identifier is
// therefore false.
#define OXA_POSIX_FILES 1
#endif

namespace oxa::driver {

bool carries_tflite_identifier(std::span<const uint8_t> head) {
  // The size test has to come first, as memcmp reads bytes 4 to 7.
  return head.size() >= 8 && std::memcmp(head.data() + 4, "TFL3", 4) == 0;
}

std::optional<FileHead> read_head(const std::string& path, std::size_t n) {
#ifdef OXA_POSIX_FILES
  // c_str() would end at the NUL, and open would then look at a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FileHead> head;
  // Asks the open descriptor rather than the path, so the check and the read concern the same file
  // even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileHead h;
    h.size = static_cast<uint64_t>(st.st_size);
    // Capped by the file's size: with n = 8, a 5-byte file gives 5 bytes and an empty one gives
    // none, which still counts as a successful read.
    h.bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(n, h.size)));
    // A short or failed read leaves `head` empty, so a caller never gets a partly filled buffer.
    if (::pread(fd, h.bytes.data(), h.bytes.size(), 0) == static_cast<ssize_t>(h.bytes.size())) head = std::move(h);
  }
  ::close(fd);
  return head;
#else
  (void)path;
  (void)n;
  return std::nullopt;
#endif
}

bool has_tflite_identifier(const std::string& path) {
  const auto head = read_head(path, 8);
  if (!head || head->bytes.size() < 8) return false;
  const uint8_t* b = head->bytes.data();
  // FlatBuffers stores the offset in little-endian order; building it byte by byte gives the same
  // number on any host. Bytes 28, 0, 0, 0 give 28.
  const uint32_t root = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  // The offset must lie past the 8 bytes just read and inside the file: 28 passes in a file of
  // 1000 bytes but not in one of 20.
  return carries_tflite_identifier(head->bytes) && root >= 8 && root < head->size;
}

namespace {

namespace fs = std::filesystem;

bool names_a_file(const std::string& path) { return path.find('\0') == std::string::npos; }

bool is_folder(const std::string& path) {
  std::error_code ec;
  return names_a_file(path) && fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return names_a_file(path) && fs::is_regular_file(path, ec);
}

// The folder's path and a name joined by "/" (none more when the folder's path ends in one).
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The paths of the files in `folder` whose names `take` accepts, in order; hidden names are left
// out unless `hidden` (a name pattern that itself begins with ".").
std::vector<std::string> files_in(const std::string& folder, const std::function<bool(std::string_view)>& take,
                                  bool hidden = false) {
  std::vector<std::string> out;
  if (!is_folder(folder)) return out;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the paths found so far are still
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((!hidden && name.starts_with('.')) || !take(name)) continue;
    std::string path = joined(folder, name);
    // Drops a folder whose name happens to match, such as one called "x.pb".
    if (is_file(path)) out.push_back(std::move(path));
  }
  // Directory iteration has no set order, and mxnet_files relies on the last entry. The comparison
  // is by characters, so "net-0002.params" follows "net-0001.params", but "net-10.params" comes
  // before "net-9.params".
  std::sort(out.begin(), out.end());
  return out;
}

// The lambda keeps a view, not a copy, so `end` must outlive it; the callers here pass string
// literals.
std::function<bool(std::string_view)> ending(std::string_view end) {
  return [end](std::string_view name) { return name.ends_with(end); };
}

}  // namespace

bool saved_model_folder(const std::string& path) {
  return is_folder(path) && (is_file(joined(path, "saved_model.pb")) || is_file(joined(path, "saved_model.pbtxt")));
}

bool nnef_model(const std::string& path) {
  // For a folder the content alone decides: one named "x.nnef" without graph.nnef is no model.
  if (is_folder(path)) return is_file(joined(path, "graph.nnef"));
  return path.ends_with(".nnef") && is_file(path);
}

std::optional<std::string> mmdnn_prefix(const std::string& path) {
  if (!is_folder(path)) {
    // No .json is asked for here, unlike in a folder, where it tells the graph from other .pb
    // files.
    if (is_file(path + ".pb")) return path;
    return std::nullopt;
  }
  std::vector<std::string> prefixes;
  for (const auto& graph : files_in(path, ending(".pb"))) {
    std::string prefix = graph.substr(0, graph.size() - 3);
    if (is_file(prefix + ".json")) prefixes.push_back(std::move(prefix));
  }
  // Two matching pairs are ambiguous and give nullopt rather than a pick.
  if (prefixes.size() == 1) return prefixes.front();
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> mxnet_files(const std::string& path) {
  std::vector<std::string> symbols, params;
  if (is_folder(path)) {
    symbols = files_in(path, ending("-symbol.json"));
    // The wider pattern is tried only when no "-symbol.json" exists; two such files are not
    // narrowed down and fail the size test below.
    if (symbols.empty()) symbols = files_in(path, ending(".json"));
    params = files_in(path, ending(".params"));
  } else {
    if (is_file(path + "-symbol.json")) symbols.push_back(path + "-symbol.json");
    // The checkpoints beside the prefix: <folder>/<base>-*.params, the folder "." for a bare name.
    const std::size_t cut = path.rfind('/') + 1;  // 0 when there is no "/"
    std::string_view dir = std::string_view(path).substr(0, cut);
    // Strips trailing slashes, so "a//net" searches "a", but leaves a folder made of slashes
    // alone, so "/net" still searches the root.
    if (dir.find_first_not_of('/') != std::string_view::npos) dir = dir.substr(0, dir.find_last_not_of('/') + 1);
    const std::string folder(dir.empty() ? std::string_view(".") : dir);
    const std::string head = path.substr(cut) + "-";
    // For "m/net" this takes names like "net-0001.params" in "m". Hidden files are admitted only
    // when the prefix's own name begins with ".".
    params = files_in(
        folder, [&](std::string_view name) { return name.starts_with(head) && name.ends_with(".params"); },
        head.starts_with('.'));
  }
  if (symbols.size() == 1 && !params.empty()) return std::make_pair(params.back(), symbols.front());
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> caffe_files(const std::string& path) {
  if (!is_folder(path)) return std::nullopt;
  std::vector<std::string> protos;
  // The test is on the ending, so "lenet_solver.prototxt" is left out as well.
  for (auto& p : files_in(path, ending(".prototxt")))
    if (!p.ends_with("solver.prototxt")) protos.push_back(std::move(p));
  const auto models = files_in(path, ending(".caffemodel"));
  if (protos.size() == 1 && models.size() == 1) return std::make_pair(protos.front(), models.front());
  return std::nullopt;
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
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // kind that lacks a name.
    case InputKind::Unknown: break;
  }
  return "unknown";
}

InputKind select_input_kind(std::string_view path, ModelProbes& probes) {
  if (path.ends_with(".h5") || path.ends_with(".hdf5")) return InputKind::Keras;
  // Comes before the endings below, so a SavedModel folder named "x.oxa" is still a SavedModel.
  // The probe is asked even for a hub handle, as it stands first in the condition.
  if (probes.saved_model(path) || is_model_hub_handle(path)) return InputKind::SavedModel;
  if (path.ends_with(".oxa")) return InputKind::OwnModel;
  if (path.ends_with(".pb")) return InputKind::FrozenGraph;
  if (path.ends_with(".tflite")) return InputKind::TFLite;
  if (path.ends_with(".onnx")) return InputKind::Onnx;
  if (path.ends_with(".pth")) return InputKind::PyTorch;
  // From here the order settles overlaps: a folder holding graph.nnef is Nnef even if it would
  // also pass as an MXNet or Caffe folder.
  if (probes.nnef(path)) return InputKind::Nnef;
  if (probes.mmdnn(path)) return InputKind::Mmdnn;
  if (probes.mxnet(path)) return InputKind::Mxnet;
  if (probes.caffe(path)) return InputKind::Caffe;
  return InputKind::Unknown;
}

}  // namespace oxa::driver
