// TFLite translators: concatenation.
// The frame they share is described in ops_weighted_frame.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/tflite/ops_weighted_frame.h"

namespace oxa::tfl {

namespace {

using namespace weighted;

// ---- concatenation ----

// The constant operands joined along `axis` (in their common type); their extents off the axis
// must agree.
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, const std::string& name) {
  for (const Tensor& p : parts) {
    Shape s = p.shape(), ref = parts[0].shape();
    if (s.size() != ref.size() || axis >= static_cast<int64_t>(s.size())) continue;  // refused by the fold
    s[axis] = ref[axis] = 0;
    if (s != ref)
      throw ValueError("concatenation '" + name + "': the extents of constants of shapes " +
                       shape_text(parts[0].shape()) + " and " + shape_text(p.shape()) +
                       " differ outside the concatenation axis");
  }
  return folds::concatenate(parts, axis);
}

void import_CONCATENATION(Flatlift& fl, const Operator& op) {
  const Output out = tfl::frame::output(fl, op);
  StrList values;
  const auto count = static_cast<int64_t>(fl.op_inputs(op).size());
  for (int64_t i = 0; i < count; ++i) values.push_back(operand(fl, op, i));
  if (values.empty()) throw ValueError("CONCATENATION '" + out.name + "' has no operands");
  const auto& o = options<::tflite::ConcatenationOptions>(op);
  const std::string activation = activation_of(fl, o);
  IntList output_shape = node(fl, values[0]).output_shape();
  const auto rank = static_cast<int64_t>(output_shape.size());
  int64_t axis = o.axis();
  if (axis < -rank || axis >= rank)
    throw ValueError("CONCATENATION '" + out.name + "': axis " + std::to_string(axis) +
                     " is out of range for operands of " + std::to_string(rank) + " dimensions");
  if (axis < 0) axis += rank;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const IntList& s = node(fl, values[i]).output_shape();
    if (static_cast<int64_t>(s.size()) != rank)
      throw ValueError("CONCATENATION '" + out.name + "': operand '" + values[i] + "' of shape " + shape_text(s) +
                       " has not the " + std::to_string(rank) + " dimensions of the first");
    if (output_shape[axis] < 0 || s[axis] < 0)
      output_shape[axis] = -1;
    else if (__builtin_add_overflow(output_shape[axis], s[axis], &output_shape[axis]))
      throw ValueError("CONCATENATION '" + out.name + "': the concatenated extent is too large");
  }
  NodeData d;
  d.set("op", std::string("concat"));
  d.set("values", values);
  d.set("axis", axis);
  d.set("activation", activation);
  d.set("datatype", out.dtype);
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), values);
  const bool quantised = added.contains("quant_scale");
  std::vector<Tensor> parts;
  for (const auto& v : values) {
    const NodeData& n = node(fl, v);
    if (!is_constant(n)) return;
    parts.push_back(importer::read_value(n));
  }
  // A part stored otherwise than the result (codes where it holds real values, or the reverse)
  // is left to the runtime, which reads each part by its own storage; so are quantised or integer
  // values under an activation.
  const bool same_storage = std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    return node(fl, v).contains("quant_scale") == quantised;
  });
  DType type = parts.front().dtype();
  for (const Tensor& p : parts) type = promote_types(type, p.dtype());
  // One constant read many times can join into a value larger than any model holds or than the
  // conversion's budget allows: left to the runtime. (At most 2^31 parts of fewer than 2^31 elements
  // each: the sum cannot overflow.) Quantised parts are joined as real values, then stored at the
  // result's parameters, which takes as much again.
  int64_t elements = 0;
  for (const Tensor& p : parts) elements += p.size();
  const int64_t bytes = value_bytes({elements}, DType::Float64);
  ConstantFold constant;
  if (!constant.may_join(*fl.budget(), bytes < 0 || !quantised ? bytes : 2 * bytes, same_storage,
                         activation == "linear" || !quantised, activation == "linear" || quantised || is_floating(type)))
    return;
  if (quantised)
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = frame::real_values(node(fl, values[i]), parts[i]);
  Tensor joined = concatenate(parts, axis, out.name);
  if (quantised) joined = frame::stored_values(added, joined, out.dtype);
  store_folded(added, std::move(joined), constant);
}

}  // namespace

void register_concat(OpTable& t) {
  t.add("CONCATENATION", import_CONCATENATION);
}

}  // namespace oxa::tfl
