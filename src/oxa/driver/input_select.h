// Importer selection: which kind of model a path names. The rules are tested in a fixed order and
// the first that holds decides; the probes of the model kinds that need a look at the disk (or an
// outside module) are asked through ModelProbes, each only when every earlier rule failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether `head` (the first bytes of a file or a buffer) carries the TFLite file identifier "TFL3"
// at bytes 4 to 7.
bool carries_tflite_identifier(std::span<const uint8_t> head);

// The first bytes of the regular file `path`: `n` of them, or all when it is shorter, and its
// size. nullopt when it cannot be opened or is no regular file; never waits for a FIFO.
struct FileHead {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
};
std::optional<FileHead> read_head(const std::string& path, std::size_t n);

// Whether `path` names a regular file that begins as a TFLite model: a FlatBuffers root offset
// inside the file, then the identifier "TFL3". Reads those 8 bytes only, never waits for a FIFO;
// false for a path that cannot be opened. (Archives made by the usual tools begin otherwise.)
bool has_tflite_identifier(const std::string& path);

// The probes of the model kinds that need a look at the disk, as the package's utils module offers
// them (its probes ask these): they follow links and never raise; a path that is missing,
// unreadable or holds a NUL byte is no model of their kind. A folder's files are taken in the
// order of their paths, hidden ones (a name beginning with ".") left out; a found file's path is
// the folder's joined with its name by "/".
//  - saved_model_folder: a folder holding the file saved_model.pb or saved_model.pbtxt.
//  - nnef_model: a folder holding the file graph.nnef, or a file whose name ends in ".nnef".
//  - mmdnn_prefix: the graph prefix of an MMdnn IR model: the path itself when it is no folder
//    and <path>.pb is a file, or <folder>/<name> for the one <name>.pb of a folder that has a
//    <name>.json beside it.
//  - mxnet_files: (parameter file, symbol file) of an MXNet model: in a folder, its one
//    *-symbol.json file (else its one *.json file) and the last of its *.params files; for a
//    checkpoint prefix, <prefix>-symbol.json and the last <prefix>-*.params file beside it.
//  - caffe_files: (prototxt, caffemodel) of a folder holding exactly one .prototxt file (those
//    ending in solver.prototxt not counted) and one .caffemodel file.
bool saved_model_folder(const std::string& path);
bool nnef_model(const std::string& path);
std::optional<std::string> mmdnn_prefix(const std::string& path);
std::optional<std::pair<std::string, std::string>> mxnet_files(const std::string& path);
std::optional<std::pair<std::string, std::string>> caffe_files(const std::string& path);

// The probes above behind ModelProbes.
class FileProbes : public ModelProbes {
 public:
  bool saved_model(std::string_view path) override { return saved_model_folder(std::string(path)); }
  bool nnef(std::string_view path) override { return nnef_model(std::string(path)); }
  bool mmdnn(std::string_view path) override { return mmdnn_prefix(std::string(path)).has_value(); }
  bool mxnet(std::string_view path) override { return mxnet_files(std::string(path)).has_value(); }
  bool caffe(std::string_view path) override { return caffe_files(std::string(path)).has_value(); }
};

// The rules for a path string, in order: ".h5"/".hdf5"; SavedModel probe, else hub prefix;
// ".oxa"; ".pb"; ".tflite"; ".onnx"; ".pth"; then the NNEF, MMdnn IR, MXNet and Caffe probes.
// Suffix tests are exact and case-sensitive.
InputKind select_input_kind(std::string_view path, ModelProbes& probes);

}  // namespace oxa::driver
