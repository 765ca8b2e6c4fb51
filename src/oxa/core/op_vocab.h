// The op vocabulary: every value of a node's `op` key, with the layer type its writer produces,
// the keys that name the node's operands, the keys the writer requires and the keys it reads only
// when present. The rows are those of op_vocab.def, the one list that also declares the writers
// and the .oxa re-import's readers; this table serves the rewriter, validate_graph, the importers,
// the memory planner and the tests.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace oxa {

struct OpInfo {
  std::string_view op;          // "conv"
  std::string_view layer_type;  // "conv2d"; empty for ops without a writer
  // Keys whose value names a producer node (a string), or for "values" an ordered list of them;
  // in the order the node's in-edges are added when it is built. An operand key may be absent
  // or hold None (an optional operand such as a convolution's bias).
  std::vector<std::string_view> operands;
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
// Whether `key` names operands of `op`. For an op outside the vocabulary (a plug-in's), every
// key but "op" may name one.
bool is_operand_key(std::string_view op, std::string_view key);

}  // namespace oxa
