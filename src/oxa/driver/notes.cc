/*
 * Builds the sentences that accompany a failed conversion, from three sorts of evidence: the
 * path's name and its neighbours on disk, the first bytes of the content, and the shapes in play
 * for default_shape. For content, path_note and bytes_note hand over to content_note, which
 * compares what looks_like finds with what read_as says the input kind should hold; own_model_note
 * makes a similar comparison for .oxa alone. Nothing is kept between calls. The functions that
 * return an optional give nullopt when the evidence adds nothing, so a caller can ask after a
 * failure and attach only what comes back.
 */
#include "oxa/driver/notes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "oxa/core/layout_letters.h"
#include "oxa/core/tensor.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/option_table.h"
#include "oxa/driver/options.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/schema/mmdnn_ir.pb.h"

namespace oxa::driver {

namespace {

// The prefix of the MMdnn IR graph that `path` belongs to, when it is the weight file (.npy) or the
// description (.json) beside one: <prefix>.pb is a file.
std::optional<std::string> ir_graph_beside(const std::string& path) {
  for (std::string_view ending : {".npy", ".json"})
    if (path.ends_with(ending)) {
      // The prefix keeps its folder: 'm/net.npy' gives 'm/net', and 'm/net.pb' is then looked for.
      // A path that is only '.npy' gives an empty prefix, which is turned down so that a file
      // named '.pb' is not taken for its graph.
      const std::string prefix = path.substr(0, path.size() - ending.size());
      std::error_code ec;
      if (!prefix.empty() && std::filesystem::is_regular_file(prefix + ".pb", ec)) return prefix;
    }
  return std::nullopt;
}

}  // namespace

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
  } else if (auto graph = ir_graph_beside(path)) {
    what = "'" + path + "' " + (path.ends_with(".npy") ? "is the weight file of" : "lies beside") +
           " the MMdnn IR graph '" + *graph + ".pb': give the graph by its prefix, '" + *graph + "'" +
           (path.ends_with(".npy") ? ", and its weights are read from this file." : ".");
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

namespace {

// The kinds of content a model's first bytes can tell apart.
enum class Looks { Empty, TFLite, Onnx, Oxa, Nnef, Keras, Image, Unknown };

// The length is tested first, so that memcmp stays within a short head. The magic is passed as a
// literal measured up to its first zero byte, so a signature that contains one could not be
// written this way.
bool starts_with(std::span<const uint8_t> head, std::string_view magic) {
  return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

// An ONNX model's protobuf message begins with its field 1, ir_version (a small varint), followed
// by another of its fields: producer name or version, domain, model version, doc string, graph or
// operator set.
bool onnx_start(std::span<const uint8_t> head) {
  // A second byte above 0x7f would have its continuation bit set: the version would run on and the
  // next tag would not be at head[2]. The bytes 08 07 12 pass; 08 87 12 do not.
  if (head.size() < 3 || head[0] != 0x08 || head[1] == 0 || head[1] > 0x7f) return false;
  // A protobuf tag is the field number times 8 plus the wire type: 0x12 is field 2 with a length
  // (2*8+2), 0x28 is field 5 as a varint (5*8+0).
  for (uint8_t tag : {0x12, 0x1a, 0x22, 0x28, 0x32, 0x3a, 0x42})
    if (head[2] == tag) return true;
  return false;
}

// ONNX has no signature and is judged by three bytes, so it is tried after the formats that have
// one. Emptiness is judged by `size`, which counts the whole content, not by `head`.
Looks looks_like(std::span<const uint8_t> head, uint64_t size) {
  if (size == 0) return Looks::Empty;
  if (carries_tflite_identifier(head)) return Looks::TFLite;
  if (head.size() >= 8 && std::memcmp(head.data() + 4, "OXAx", 4) == 0) return Looks::Oxa;
  if (starts_with(head, "\x89HDF\r\n\x1a\n")) return Looks::Keras;
  if (starts_with(head, "\xff\xd8\xff") || starts_with(head, "\x89PNG\r\n\x1a\n")) return Looks::Image;
  if (starts_with(head, "version ")) return Looks::Nnef;
  if (onnx_start(head)) return Looks::Onnx;
  return Looks::Unknown;
}

struct Kind {
  const char* what;    // "an ONNX model"
  const char* ending;  // ".onnx"; null: no model
};

// What a path of `kind` is read as, by its ending, and the content its first bytes show (Unknown:
// a kind without a mark of its own, a frozen graph or a PyTorch model, which no content matches).
struct ReadAs {
  const char* what;
  Looks looks;
};

// The kinds that give nullopt have no content to compare here, and path_note and content_note
// return early for them. With no default label, a compiler that checks switches can point here
// when InputKind grows.
std::optional<ReadAs> read_as(InputKind kind) {
  switch (kind) {
    case InputKind::TFLite: return ReadAs{"a TFLite model", Looks::TFLite};
    case InputKind::Onnx: return ReadAs{"an ONNX model", Looks::Onnx};
    case InputKind::OwnModel: return ReadAs{"a converted .oxa model", Looks::Oxa};
    case InputKind::Nnef: return ReadAs{"an NNEF document", Looks::Nnef};
    case InputKind::Keras: return ReadAs{"a Keras model", Looks::Keras};
    case InputKind::FrozenGraph: return ReadAs{"a frozen TensorFlow graph", Looks::Unknown};
    case InputKind::PyTorch: return ReadAs{"a PyTorch model", Looks::Unknown};
    case InputKind::SavedModel:
    case InputKind::Mmdnn:
    case InputKind::Mxnet:
    case InputKind::Caffe:
    case InputKind::Unknown: break;
  }
  return std::nullopt;
}

// For Empty and Unknown the text is blank, so callers must deal with those two before they use
// `what`.
Kind kind_of(Looks looks) {
  switch (looks) {
    case Looks::TFLite: return {"a TFLite model", ".tflite"};
    case Looks::Onnx: return {"an ONNX model", ".onnx"};
    case Looks::Oxa: return {"a converted .oxa model", ".oxa"};
    case Looks::Nnef: return {"an NNEF document", ".nnef"};
    case Looks::Keras: return {"a Keras model (HDF5)", ".h5"};
    case Looks::Image: return {"an image, not a model", nullptr};
    case Looks::Empty:
    case Looks::Unknown: break;
  }
  return {"", nullptr};
}

}  // namespace

std::optional<std::string> content_note(std::span<const uint8_t> head, uint64_t size, InputKind kind,
                                        const std::string* path) {
  const Looks looks = looks_like(head, size);
  const std::optional<ReadAs> as = read_as(path ? kind : InputKind::TFLite);
  // For a frozen graph or a PyTorch model the expected value is Unknown, so unrecognised content
  // counts as a match and ends here, while an empty .pb file goes on to the empty-file sentence.
  if (!as || looks == as->looks) return std::nullopt;
  const Kind k = kind_of(looks);
  if (!path) {
    const std::string said = "Bytes given as the model are read as a TFLite model, and these ";
    if (looks == Looks::Empty) return said + "are empty.";
    if (looks == Looks::Unknown)
      return said + "do not carry the TFLite identifier: an ONNX, NNEF, .oxa or other model is given by its path.";
    return said + "look like " + k.what +
           (k.ending ? std::string(": give it by its path, a file named with ") + k.ending + "." : std::string("."));
  }
  const std::string said = "'" + *path + "' is read as " + as->what + ", by its ending";
  if (looks == Looks::Empty) return said + ", and the file is empty.";
  if (looks == Looks::Unknown) return std::nullopt;
  return said + "; this looks like " + k.what + (k.ending ? std::string(": name it ") + k.ending + "." : std::string("."));
}

std::optional<std::string> own_model_note(const std::string& path) {
  if (path.ends_with(".oxa")) return std::nullopt;  // named as one: path_note says what it looks like
  // Sixteen bytes cover the signatures spelled out in looks_like, the longest of which needs
  // eight. A head that cannot be read gives no note, and the original error stands alone.
  const auto head = read_head(path, 16);
  if (!head) return std::nullopt;
  const Looks looks = looks_like(head->bytes, head->size);
  const std::string said = "'" + path + "' is read as a converted .oxa model (Homelift reads no other kind)";
  if (looks == Looks::Empty) return said + ", and the file is empty.";
  if (looks == Looks::Oxa || looks == Looks::Unknown) return std::nullopt;
  const Kind k = kind_of(looks);
  return said + "; this looks like " + k.what +
         (k.ending ? std::string(", which LumetaOptimizer converts (as a file named with ") + k.ending + ")." : ".");
}

std::optional<std::string> bytes_note(std::span<const uint8_t> bytes) {
  return content_note(bytes, bytes.size(), InputKind::TFLite, nullptr);
}

std::optional<std::string> path_note(InputKind kind, const std::string& path) {
  // This runs first because content is weak evidence for a .pb file: read_as expects Unknown for a
  // frozen graph, so content_note lets unrecognised bytes pass without a word.
  if (kind == InputKind::FrozenGraph)
    if (auto note = ir_graph_note(path)) return note;
  if (!read_as(kind)) return std::nullopt;
  const auto head = read_head(path, 16);
  if (!head) return std::nullopt;
  return content_note(head->bytes, head->size, kind, &path);
}

std::optional<std::string> ir_graph_note(const std::string& path) {
  if (!path.ends_with(".pb")) return std::nullopt;
  const std::string prefix = path.substr(0, path.size() - 3);
  const std::string fix = "give an MMdnn IR graph by its prefix, '" + prefix + "'";
  // A parse that fails and one that succeeds without a DataInput node both fall through to the
  // .npy test, since either leaves the question open. Catching everything keeps this explanation
  // from replacing the failure it is meant to explain.
  try {
    const auto graph = mmdnn::read_graph_file(path);
    for (const auto& node : graph->node())
      if (node.op() == "DataInput")
        return "'" + path + "' is an MMdnn IR graph, but a path ending in .pb is read as a frozen "
               "TensorFlow graph: " + fix + " (the weights are read from '" + prefix + ".npy' when it is there).";
  } catch (...) {
    // Not an IR graph, or not readable: the weight file may still tell.
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(prefix + ".npy", ec))
    return "'" + path + "' has '" + prefix + ".npy' beside it, as an MMdnn IR graph has its weights, but a "
           "path ending in .pb is read as a frozen TensorFlow graph: if it is an MMdnn IR graph, " + fix + ".";
  return std::nullopt;
}

std::string default_shape_note(const std::vector<std::string>& inputs, const std::vector<int64_t>& shape,
                               const std::vector<std::string>& cut,
                               const std::map<std::string, std::vector<int64_t>>& declared) {
  std::vector<std::string> open, cut_at;
  for (const auto& input : inputs)
    (std::find(cut.begin(), cut.end(), input) != cut.end() ? cut_at : open).push_back(input);
  auto quoted = [](const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out;
  };
  std::string note;
  if (!open.empty())
    note = "The model leaves dimensions of its input " + quoted(open) + " open: default_shape " + shape_text(shape) +
           " was taken as its whole shape, in the order given.";
  if (!cut_at.empty())
    note += std::string(note.empty() ? "" : " ") + "The cut at " + quoted(cut_at) +
            " (subgraph_names) makes " + (cut_at.size() == 1 ? "it an input" : "them inputs") +
            " of the file: default_shape " + shape_text(shape) + " was taken as " +
            (cut_at.size() == 1 ? "its" : "their") + " whole shape, in the order given.";
  // The default's order may well not be the input's: the same extents in NCHW order, for an input
  // of the model (a tensor cut at has the shape the model gives it, below).
  const std::span<const int64_t> standard = option_row("default_shape")->shape;
  // The four-iterator form compares lengths too, so past this point the shape has four entries, as
  // the four-letter orders below need.
  if (std::equal(shape.begin(), shape.end(), standard.begin(), standard.end())) {
    note += " That is the default, in NHWC order (batch, height, width, channels)";
    if (!open.empty()) {
      std::vector<int64_t> nchw;
      // Each entry is an index into `shape`: picking 0, 3, 1, 2 turns [1, 224, 224, 3] into [1, 3,
      // 224, 224].
      for (std::size_t i : axes::letter_order(shape.size(), "nhwc", "nchw")) nchw.push_back(shape[i]);
      note += "; give the shape in the order the model declares its input with default_shape, such as default_shape=" +
              shape_text(nchw) + " for an NCHW input.";
    } else {
      note += ".";
    }
  }
  // What the model gives the tensors cut at, where it gives it: one default_shape shapes them all.
  std::string given;
  // `common` holds the last declared shape, and `alike` stays false once two differ or one is
  // missing. With [1, 8, 8, 4] for 'a' and nothing for 'b', `alike` is false, so no single shape
  // is recommended.
  std::optional<std::vector<int64_t>> common;
  bool alike = true;
  for (const auto& input : cut_at) {
    auto it = declared.find(input);
    if (it == declared.end()) {
      alike = false;
      continue;
    }
    given += std::string(given.empty() ? "" : ", ") + "'" + input + "' the shape " + shape_text(it->second);
    if (common && *common != it->second) alike = false;
    common = it->second;
  }
  // Silent when the one shape the model declares is already the shape given, as there is nothing
  // to change. A non-empty `given` guarantees that `common` holds a value, so it can be
  // dereferenced.
  if (!given.empty() && !(alike && *common == shape))
    note += " The model gives " + given +
            (alike ? ": give it with default_shape=" + shape_text(*common) + "." : "; default_shape gives each cut input "
                                                                                   "the same shape.");
  else if (!cut_at.empty() && given.empty())
    note += " Give the shape of the tensor cut at with default_shape, in the model's order.";
  return note;
}

}  // namespace oxa::driver
