// Shared steps of the element-wise and shape translators.
#include "oxa/tflite/ops_elementwise_frame.h"

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/rewrite/steps.h"

namespace oxa::tfl::frame {

// Gives translators one way to look up an operator's tensors, check constant parameters and
// convert stored values. Operands point into the graph, so their attributes are read from the live
// nodes. The decision to fold and the storing of the result both go through a ConstantFold that
// the caller owns. Stored integers become real numbers and back in two functions that share one
// test for codes, so both directions agree on what a node's integers mean.
Output output(const Flatlift& fl, const ::tflite::Operator& op, int64_t j) {
  const int64_t idx = fl.output_index(op, j);
  const ::tflite::Tensor& t = fl.tensor(idx);
  return {idx, fl.tensor_map().tensor_names()[static_cast<std::size_t>(idx)], fl.tensor_dtype(t, idx), t};
}

Operand operand(Flatlift& fl, const ::tflite::Operator& op, int64_t k) {
  const std::string& name = fl.operand_node(op, k);
  NodeData* data = &fl.graph()->node(name);
  // An operand without a stored value gets an empty Tensor, so callers test constant() before they
  // use value().
  return {name, data, data->contains("np_tensor") ? importer::read_value(*data) : Tensor()};
}

IntList const_ints(const Operand& o, std::string_view node, std::string_view what) {
  if (!o.constant())
    throw ValueError("The " + std::string(what) + " of node " + std::string(node) + " ('" + o.name +
                     "') is not a constant");
  const Tensor& t = o.value();
  if (!is_integer(t.dtype()))
    throw ValueError("The " + std::string(what) + " of node " + std::string(node) + " ('" + o.name +
                     "') holds " + std::string(dtype_name(t.dtype())) + " values, not integers");
  return t.to_ints();
}

int64_t axis_in(int64_t axis, int64_t rank, std::string_view node, std::string_view what) {
  // For rank 4, -1 becomes 3, while -5 and 4 throw. A caller that inserts an axis passes rank + 1,
  // so that the position after the last axis is accepted.
  if (axis < -rank || axis >= rank)
    throw ValueError("The " + std::string(what) + " " + std::to_string(axis) + " of node " + std::string(node) +
                     " is out of range for " + std::to_string(rank) + " dimensions");
  return axis < 0 ? axis + rank : axis;
}

void store_folded(NodeData& node, Tensor value, ConstantFold& fold) {
  importer::store_folded<"tflite_fold:fused_activation_fold">(node, std::move(value), fold);
}

namespace {

// The axis the scales of quantised stored values of rank `rank` run along (any, for one scale; the
// only one of a vector).
int64_t scale_axis(const NodeData& n, std::size_t rank) {
  // Reads quant_scale unconditionally: both callers get here only after holds_codes has found that
  // key.
  return rank > 1 && n.get_tensor("quant_scale").size() > 1 && n.contains("quant_axis") ? n.get_int("quant_axis") : 0;
}

bool holds_codes(const NodeData& n, DType dtype) {
  return is_integer(dtype) && n.contains("quant_scale") && n.contains("zero_point");
}

}  // namespace

Tensor real_values(const NodeData& n, const Tensor& stored) {
  if (!holds_codes(n, stored.dtype())) return kernels::cast(stored, DType::Float64);
  // With scale 0.5 and zero point 10, code 14 reads as 2.0.
  return folds::dequantize(stored, n.get_tensor("quant_scale"), n.get_tensor("zero_point"),
                           scale_axis(n, stored.shape().size()), DType::Float64);
}

Tensor stored_values(const NodeData& n, const Tensor& real, DType dtype) {
  if (!holds_codes(n, dtype)) return kernels::cast(real, dtype);
  // With scale 0.5 and zero point 10, 1.25 is 2.5 steps, rounds to 3 and is stored as 13. The axis
  // is that of node `n`, so `real` must already have the node's layout.
  return folds::quantize(real, n.get_tensor("quant_scale"), n.get_tensor("zero_point"),
                         scale_axis(n, real.shape().size()), dtype, folds::Rounding::HalfAwayFromZero);
}

void not_implemented(const Flatlift& fl, const ::tflite::Operator& op) {
  print_line(fill(fl.calc_not_implemented_message(), fl.op_name(op)));
}

bool may_compute(const Flatlift& fl, const ::tflite::Operator& op, ConstantFold& fold, const NodeData& node,
                 std::initializer_list<const Operand*> operands, int64_t bytes, bool divides) {
  bool quantised = node.contains("quant_scale");
  for (const Operand* o : operands) quantised = quantised || o->quantised();
  // One quantised operand, or a quantised result, is enough to refuse. A refusal is no error: the
  // line is printed and the caller leaves the node without a value.
  if (fold.may(*fl.budget(), bytes, !quantised, divides)) return true;
  not_implemented(fl, op);
  return false;
}

}  // namespace oxa::tfl::frame
