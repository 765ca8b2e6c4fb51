// The op vocabulary: every value of a node's `op` key, with the layer type its writer produces,
// the keys the writer requires and the keys it reads only when present. One table serves the
// writers, the validators and the tests.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace oxa {

struct OpInfo {
  std::string_view op;          // "conv"
  std::string_view layer_type;  // "conv2d"; empty for ops without a writer
  std::vector<std::string_view> required;  // besides output_shape, which every writer requires
  std::vector<std::string_view> optional;  // read only when present (besides the common keys)
  // Whether the writer finishes its layer through the common layer assembly, which reads
  // common_layer_keys() when present (all writers but constant, copy and cudnn_gru).
  bool common = true;
  bool has_writer() const { return !layer_type.empty(); }
};

// Keys the common layer assembly reads when present.
std::span<const std::string_view> common_layer_keys();
// Every op, in the vocabulary's order.
std::span<const OpInfo> all_ops();
// nullptr for a name outside the vocabulary.
const OpInfo* find_op(std::string_view op);

}  // namespace oxa
