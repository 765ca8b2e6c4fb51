// Notes that point a failed conversion at its cause. The refusals keep their texts; these notes
// travel beside them (Error::add_note, Python's add_note) and say what the input was taken for
// and what to give instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxa::driver {

// For the refusal when no importer takes a path: whether the path is a file, a folder or nothing,
// and the kinds of input taken, by the path's ending or the folder's contents.
std::string unmatched_input_note(const std::string& path);

// For a failure of bytes given as the model: bytes are read as a TFLite model. nullopt when they
// carry the TFLite file identifier (the model is one, and its own error says what is wrong).
std::optional<std::string> bytes_note(std::span<const uint8_t> bytes);

// For a failure of a path ending in ".pb" (read as a frozen TensorFlow graph) whose file is an
// MMdnn IR graph (it parses as one and holds a DataInput node): an IR is given by its prefix.
std::optional<std::string> ir_graph_note(const std::string& path);

// For a failed import after default_shape filled the open dimensions of `inputs`: the shape was
// taken in the order given, the default's order, and how to give the shape.
std::string default_shape_note(const std::vector<std::string>& inputs, const std::vector<int64_t>& shape);

}  // namespace oxa::driver
