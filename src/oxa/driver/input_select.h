// Importer selection: which kind of model a path names. The rules are tested in a fixed order and
// the first that holds decides; the probes of the model kinds that need a look at the disk (or an
// outside module) are asked through ModelProbes, each only when every earlier rule failed.
#pragma once

#include <string>
#include <string_view>

namespace oxa::driver {

// The beginning shared by the handles of the public model hub (TF-Hub) that the SavedModel route
// converts.
inline constexpr std::string_view kModelHubPrefix = "https://tfhub.dev/";

bool is_model_hub_handle(std::string_view path);

enum class InputKind {
  Keras,        // ".h5" / ".hdf5"
  SavedModel,   // SavedModel directory or model-hub handle
  OwnModel,     // ".oxa"
  FrozenGraph,  // ".pb"
  TFLite,       // ".tflite"
  Onnx,         // ".onnx"
  PyTorch,      // ".pth"
  Nnef,
  Mmdnn,
  Mxnet,
  Caffe,
  Unknown,      // no rule holds
};

// "keras", "saved_model", … (for messages and tests).
std::string_view input_kind_name(InputKind kind);

class ModelProbes {
 public:
  virtual ~ModelProbes() = default;
  virtual bool saved_model(std::string_view path) = 0;
  virtual bool nnef(std::string_view path) = 0;
  virtual bool mmdnn(std::string_view path) = 0;
  virtual bool mxnet(std::string_view path) = 0;
  virtual bool caffe(std::string_view path) = 0;
};

// Whether `path` names a regular file that begins as a TFLite model: a FlatBuffers root offset
// inside the file, then the identifier "TFL3". Reads those 8 bytes only, never waits for a FIFO;
// false for a path that cannot be opened. (Archives made by the usual tools begin otherwise.)
bool has_tflite_identifier(const std::string& path);

// The rules for a path string, in order: ".h5"/".hdf5"; SavedModel probe, else hub prefix;
// ".oxa"; ".pb"; ".tflite"; ".onnx"; ".pth"; then the NNEF, MMdnn IR, MXNet and Caffe probes.
// Suffix tests are exact and case-sensitive.
InputKind select_input_kind(std::string_view path, ModelProbes& probes);

}  // namespace oxa::driver
