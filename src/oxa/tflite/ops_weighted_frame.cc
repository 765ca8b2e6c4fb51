// The frame of the TFLite translators of layers with weights or windows.
#include "oxa/tflite/ops_weighted_frame.h"

#include <algorithm>

#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/rewrite/steps.h"

namespace oxa::tfl::weighted {

// The node name standing for operand k (a copy: tensor_map may change while it is in use).
std::string operand(const Flatlift& fl, const Operator& op, int64_t k) { return fl.operand_node(op, k); }

NodeData& node(Flatlift& fl, const std::string& name) { return fl.graph()->node(name); }

bool is_constant(const NodeData& d) { return d.contains("np_tensor"); }

Frame frame_of(Flatlift& fl, const Operator& op, int64_t k) {
  Output out = tfl::frame::output(fl, op);
  std::string name = operand(fl, op, k);
  const NodeData& input = node(fl, name);
  return {std::move(out), std::move(name), input};
}

// The value of a shape-like operand; KeyError when its node holds no constant value.
const Tensor& value_operand(Flatlift& fl, const Operator& op, int64_t k) {
  const std::string name = operand(fl, op, k);
  const NodeData& d = node(fl, name);
  if (!is_constant(d)) {
    KeyError e("np_tensor");
    e.add_note("operand " + std::to_string(k) + " '" + name + "' is not a constant");
    throw e;
  }
  return d.get_tensor("np_tensor");
}

// Adds the node `out.name` with `d` (quantisation of the output tensor appended), the edges from
// `sources` in order, and enters the output in tensor_map.
NodeData& add_output_node(Flatlift& fl, const Output& out, NodeData d,
                          const std::vector<std::string>& sources) {
  fl.set_quantization(d, out.index);
  NodeData& added = importer::emit(*fl.graph(), out.name, std::move(d), sources);
  fl.enter(out.index, out.name);
  return added;
}

void report_constant_input(const Flatlift& fl, const Operator& op, const NodeData& input) {
  if (!is_constant(input)) return;
  print_line(fill(fl.calc_not_implemented_message(), fl.op_name(op)));
}

std::string flat_bias(Flatlift& fl, const std::string& layer, const std::string& bias, int64_t units) {
  const NodeData& b = node(fl, bias);
  const IntList& shape = b.output_shape();
  if (shape.size() == 1 || units < 0 ||
      std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }) || shape_size(shape) != units)
    return bias;
  const std::string name = fl.names().fresh(*fl.graph(), layer + "_lx_bias");
  NodeData r{{"op", std::string("reshape")}, {"input", bias}};
  if (const Value* dt = b.find("datatype")) r.set("datatype", *dt);
  r.set("output_shape", IntList{units});
  // The reshape moves the bias's codes: several scales go where the table's reshape puts them;
  // one runs along no axis, the schema's 0.
  r.update(codes::carried_keys_or_refused(r, {shape}, 0, b, r.output_shape(), "node '" + name + "' (reshape)",
                                          *fl.budget()));
  settle_quant_axis(r);
  if (is_constant(b)) r.set("np_tensor", kernels::reshape(b.get_tensor("np_tensor"), {units}));
  importer::emit(*fl.graph(), name, std::move(r), {bias});
  return name;
}

void require_positive(const Flatlift& fl, const Operator& op, const char* what, int64_t h, int64_t w) {
  if (h <= 0 || w <= 0)
    throw ValueError("the " + fl.op_name(op) + " operator has " + what + " " + std::to_string(h) + " x " +
                     std::to_string(w) + "; both must be at least 1");
}

void require_rank(const Flatlift& fl, const Operator& op, const std::string& name, const IntList& shape,
                  std::size_t rank) {
  if (shape.size() != rank)
    throw ValueError("the " + fl.op_name(op) + " operator needs a " + std::to_string(rank) +
                     "-dimensional operand, but '" + name + "' has shape " + shape_text(shape));
}

// SAME (padding code 0): out = ceil(in / s), the total padding split with the odd one at the
// tail. Any other code is VALID: out = trunc((in - extent) / s) + 1 and no padding. An unknown
// extent (negative) stays unknown.
Spatial same_or_valid(bool same, int64_t in, int64_t extent, int64_t stride) {
  Spatial r;
  if (in < 0) {
    r.out = -1;
    return r;
  }
  if (same) return shapes::same_padding(in, extent, stride);
  r.out = (in - extent) / stride + 1;  // C++ division truncates toward zero
  return r;
}

IntList nhwc(int64_t edge, int64_t h, int64_t w) { return {edge, h, w, edge}; }

}  // namespace oxa::tfl::weighted
