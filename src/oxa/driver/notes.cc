#include "oxa/driver/notes.h"

#include <filesystem>
#include <system_error>

#include "oxa/core/tensor.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/schema/mmdnn_ir.pb.h"

namespace oxa::driver {

std::string unmatched_input_note(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  std::string what;
  if (ec || !fs::exists(status)) {
    what = "Nothing exists at '" + path + "'.";
  } else if (fs::is_directory(status)) {
    what = "'" + path + "' is a folder that holds no model the converter recognises: an NNEF model "
           "(graph.nnef), a SavedModel (saved_model.pb), one MMdnn IR graph (<name>.pb beside "
           "<name>.json), an MXNet model (<name>-symbol.json and <name>-NNNN.params) or a Caffe "
           "model (one .prototxt and one .caffemodel).";
  } else {
    what = "'" + path + "' is a file whose name ends in none of the endings taken.";
  }
  return what +
         " A model file is taken by its name's ending, exact and in lower case: .tflite (TFLite), "
         ".onnx (ONNX), .oxa (a converted model), .nnef (an NNEF document), .pb (a frozen "
         "TensorFlow graph), .h5 or .hdf5 (Keras), .pth (PyTorch); a tar archive of a SavedModel "
         "is extracted; an MMdnn IR graph is given by its prefix (\"net\" for net.pb), an MXNet "
         "checkpoint by its prefix.";
}

std::optional<std::string> bytes_note(std::span<const uint8_t> bytes) {
  if (carries_tflite_identifier(bytes)) return std::nullopt;
  return "Bytes given as the model are read as a TFLite model, and these do not carry the TFLite "
         "identifier: an ONNX, NNEF, .oxa or other model is given by its path.";
}

std::optional<std::string> ir_graph_note(const std::string& path) {
  if (!path.ends_with(".pb")) return std::nullopt;
  try {
    const auto graph = mmdnn::read_graph_file(path);
    for (const auto& node : graph->node())
      if (node.op() == "DataInput") {
        const std::string prefix = path.substr(0, path.size() - 3);
        return "'" + path + "' is an MMdnn IR graph, but a path ending in .pb is read as a frozen "
               "TensorFlow graph: give an MMdnn IR graph by its prefix, '" + prefix + "' (the weights "
               "are read from '" + prefix + ".npy' when it is there).";
      }
  } catch (...) {
    // Not an IR graph, or not readable: the note would say nothing true.
  }
  return std::nullopt;
}

std::string default_shape_note(const std::vector<std::string>& inputs, const std::vector<int64_t>& shape) {
  std::string names;
  for (std::size_t i = 0; i < inputs.size(); ++i) names += (i ? ", '" : "'") + inputs[i] + "'";
  std::string note = "The model leaves dimensions of its input " + names + " open: default_shape " +
                     shape_text(shape) + " was taken as its whole shape, in the order given. The "
                     "default is in NHWC order (batch, height, width, channels); give the shape "
                     "in the order the model declares its input with default_shape";
  if (shape.size() == 4) {
    std::vector<int64_t> nchw;
    for (std::size_t i : convert_format_order(shape.size(), "nhwc", "nchw")) nchw.push_back(shape[i]);
    note += ", such as default_shape=" + shape_text(nchw) + " for an NCHW input";
  }
  return note + ".";
}

}  // namespace oxa::driver
