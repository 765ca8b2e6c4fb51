// Notes that point a failed conversion at its cause. The refusals keep their texts; these notes
// travel beside them (Error::add_note, Python's add_note) and say what the input was taken for
// and what to give instead.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/driver/input_select.h"

namespace oxa::driver {

// For the refusal when no importer takes a path: whether the path is a file, a folder or nothing
// (or the weight file or description beside an MMdnn IR graph, which is given by its prefix), and
// the kinds of input taken, by the path's ending or the folder's contents.
std::string unmatched_input_note(const std::string& path);

// For a failure of bytes given as the model: bytes are read as a TFLite model, and what they look
// like instead (content_note). nullopt when they carry the TFLite file identifier (the model is
// one, and its own error says what is wrong).
std::optional<std::string> bytes_note(std::span<const uint8_t> bytes);

// For a failure of a path, read as `kind` by its ending: a ".pb" file that is an MMdnn IR graph
// (ir_graph_note); a model file (.tflite, .onnx, .oxa, .nnef, .pb, .h5, .pth) that is empty or
// looks like another kind of model (content_note). nullopt when there is nothing to say.
std::optional<std::string> path_note(InputKind kind, const std::string& path);

// What a model's content looks like when it is not the kind it is read as, and what to do: `head`
// is its first bytes (all of them when it is short), `size` its whole size, `kind` what it is read
// as by the file's ending, `path` the file it comes from (null: bytes given in memory, always read
// as TFLite). "the file is empty", "this looks like an ONNX model: name it .onnx". nullopt when its
// first bytes are those of `kind`, or tell nothing, or `kind` is no kind of model file.
std::optional<std::string> content_note(std::span<const uint8_t> head, uint64_t size, InputKind kind,
                                        const std::string* path);

// For a failure of Homelift, which reads any path as a converted .oxa model: the file is empty, or
// it looks like another kind of model, which the driver converts. nullopt when it looks like an
// .oxa file, or its first bytes tell nothing, or its name ends in ".oxa" (the driver reads such a
// file with Homelift and gives its own note, path_note).
std::optional<std::string> own_model_note(const std::string& path);

// For a failure of a path ending in ".pb" (read as a frozen TensorFlow graph) that is an MMdnn IR
// graph (it parses as one and holds a DataInput node) or has the weight file of one beside it
// (<prefix>.npy): an IR is given by its prefix. The Python driver makes it the headline of the
// ImportError that reading a frozen graph without TensorFlow ends in.
std::optional<std::string> ir_graph_note(const std::string& path);

// For a failed import after default_shape filled the open dimensions of `inputs`, or gave the
// shape of those of them that a cut made inputs (named in `cut`, subgraph_names' inputs): the shape
// was taken in the order given; when it is the default, its order, and for an input of the model
// the same extents in NCHW order. A cut input's shape is the tensor's: the shape the model gives it
// (`declared`, by cut input) is suggested where the model gives one.
std::string default_shape_note(const std::vector<std::string>& inputs, const std::vector<int64_t>& shape,
                               const std::vector<std::string>& cut = {},
                               const std::map<std::string, std::vector<int64_t>>& declared = {});

}  // namespace oxa::driver
