// The frame of the TFLite translators of layers with weights or windows (convolution, pooling,
// fully connected, resize, pad, mean, softmax, L2 normalisation, concatenation).
//
// Every such translator follows one frame: the node is named after output 0, operands are found
// through tensor_map, `datatype` is the output tensor's type, a fused activation goes through
// activation_map, the output tensor's quantisation is copied onto the node, and the output is
// entered in tensor_map. Shape-like operands (sizes, paddings, axes) are read from constant nodes
// and get no edge. A constant data operand is either folded (np_tensor on the node) or reported
// with calc_not_implemented_message.
//
// Include only from src/oxa/tflite/ops_*.cc (it brings in the generated TFLite accessors).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/shapes/shapes.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/ops_elementwise_frame.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl::weighted {

using ::tflite::Operator;
using importer::extents;
using frame::ConstantFold;
using frame::store_folded;

// Output j of the operator (the TFLite translators' one output type).
using tfl::frame::Output;

// The node name standing for operand k (a copy: tensor_map may change while it is in use).
std::string operand(const Flatlift& fl, const Operator& op, int64_t k);
NodeData& node(Flatlift& fl, const std::string& name);
bool is_constant(const NodeData& d);

// What most translators start from: the output and the data operand k.
struct Frame {
  Output out;
  std::string input_name;
  const NodeData& input_node;
};
Frame frame_of(Flatlift& fl, const Operator& op, int64_t k = 0);

// The value of a shape-like operand; KeyError when its node holds no constant value.
const Tensor& value_operand(Flatlift& fl, const Operator& op, int64_t k);

// Adds the node `out.name` with `d` (quantisation of the output tensor appended), the edges from
// `sources` in order, and enters the output in tensor_map.
NodeData& add_output_node(Flatlift& fl, const Output& out, NodeData d, const std::vector<std::string>& sources);

// Prints calc_not_implemented_message when the data operand is a constant (no fold exists).
void report_constant_input(const Flatlift& fl, const Operator& op, const NodeData& input);

// The bias `bias` of the layer `layer` of `units` output channels as the file holds a bias, 1-D:
// itself, or where it holds its `units` entries in another shape (TFLite counts a bias's entries
// only), a reshape of it to [units] named <layer>_lx_bias (a fresh name where the model holds that one;
// of the constant's value, where it is one), which carries its quantisation on axis 0.
std::string flat_bias(Flatlift& fl, const std::string& layer, const std::string& bias, int64_t units);

template <class Options>
std::string activation_of(const Flatlift& fl, const Options& o) {
  return fl.fused_activation(static_cast<int64_t>(o.fused_activation_function()));
}

// ValueError unless both extents are at least 1.
void require_positive(const Flatlift& fl, const Operator& op, const char* what, int64_t h, int64_t w);
// ValueError unless `shape` has `rank` dimensions.
void require_rank(const Flatlift& fl, const Operator& op, const std::string& name, const IntList& shape,
                  std::size_t rank);

// ---- padding rules shared by convolution and pooling ----

using Spatial = shapes::WindowPadding;

// SAME (padding code 0): out = ceil(in / s), the total padding split with the odd one at the
// tail. Any other code is VALID: out = trunc((in - extent) / s) + 1 and no padding. An unknown
// extent (negative) stays unknown.
Spatial same_or_valid(bool same, int64_t in, int64_t extent, int64_t stride);

// [edge, h, w, edge]: a spatial pair in the NHWC layout.
IntList nhwc(int64_t edge, int64_t h, int64_t w);

}  // namespace oxa::tfl::weighted
