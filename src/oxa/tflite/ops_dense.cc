// TFLite translators: fully connected.
// The frame they share is described in ops_weighted_frame.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/tflite/ops_weighted_frame.h"

namespace oxa::tfl {

namespace {

using namespace weighted;

// ---- fully connected ----

constexpr double kMaxFoldWork = 1e9;

Tensor zeros_of(DType dt, Shape shape) { return Tensor(dt, std::move(shape)); }

void import_FULLY_CONNECTED(Flatlift& fl, const Operator& op) {
  const Output out = tfl::frame::output(fl, op);
  const std::string a_name = operand(fl, op, 0), b_name = operand(fl, op, 1);
  const IntList a_shape = node(fl, a_name).output_shape();
  const IntList b_shape = node(fl, b_name).output_shape();
  require_rank(fl, op, b_name, b_shape, 2);
  // A may have more than two dimensions: its elements form rows of B[1] features.
  int64_t rows = -1;
  const bool known = std::all_of(a_shape.begin(), a_shape.end(), [](int64_t v) { return v >= 0; });
  const auto unsplit = [&] {
    return ValueError("FULLY_CONNECTED '" + out.name + "': the input of shape " + shape_text(a_shape) +
                      " cannot be split into rows of " + std::to_string(b_shape[1]) + " features");
  };
  // Weights of no features take rows of no elements: an input that has elements fits none.
  if (known && b_shape[1] == 0 && shape_size(a_shape) != 0) throw unsplit();
  if (known && b_shape[1] > 0) {
    const int64_t count = shape_size(a_shape);
    if (count % b_shape[1] != 0) throw unsplit();
    rows = count / b_shape[1];
  } else if (!a_shape.empty() && a_shape.size() <= 2) {
    rows = a_shape[0];
  }
  const auto& o = options<::tflite::FullyConnectedOptions>(op);
  // keep_num_dims keeps A's leading dimensions: [..., k] gives [..., units].
  IntList output_shape = {rows, b_shape[0]};
  if (o.keep_num_dims()) {
    if (a_shape.empty() || (a_shape.back() >= 0 && a_shape.back() != b_shape[1]))
      throw ValueError("FULLY_CONNECTED '" + out.name + "' keeps the dimensions of its input of shape " +
                       shape_text(a_shape) + ", whose last dimension must be the " + std::to_string(b_shape[1]) +
                       " features of its weights");
    output_shape = a_shape;
    output_shape.back() = b_shape[0];
  }

  std::string bias_name;
  if (fl.has_input(op, 2)) {
    bias_name = operand(fl, op, 2);
  } else {
    // (a tensor of the model may hold that name already: the zero bias then takes another)
    bias_name = fl.names().fresh(*fl.graph(), out.name + "_lx_linear_zeros_bias");
    const int64_t units = output_shape.back();
    if (!value_fits({units}, out.dtype))
      throw ValueError("FULLY_CONNECTED '" + out.name + "': a zero bias of " + std::to_string(units) +
                       " units cannot be made (the weights of shape " + shape_text(b_shape) + " are not a "
                       "size that a model holds)");
    fl.budget()->require({units}, out.dtype,
                       "FULLY_CONNECTED '" + out.name + "': a zero bias of " + std::to_string(units) + " units");
    NodeData z;
    z.set("op", std::string("constant"));
    z.set("datatype", out.dtype);
    z.set("output_shape", IntList{units});
    z.set("np_tensor", zeros_of(out.dtype, {units}));
    if (out.dtype == DType::Int8 || out.dtype == DType::Int32 || out.dtype == DType::UInt8) {
      z.update(quantisation_keys({Tensor::from_vector<float>({1.0f}, {1}), zeros_of(out.dtype, {1}), 0}));
    }
    importer::emit(*fl.graph(), bias_name, std::move(z), {});
  }
  NodeData d;
  d.set("op", std::string("linear"));
  d.set("A", a_name);
  d.set("B", b_name);
  d.set("bias", bias_name);
  d.set("activation", activation_of(fl, o));
  d.set("datatype", out.dtype);
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), {a_name, b_name, bias_name});

  // Fold constant float operands; quantised integer values are not folded.
  const NodeData &a = node(fl, a_name), &b = node(fl, b_name), &bias = node(fl, bias_name);
  if (!is_constant(a) || !is_constant(b) || !is_constant(bias)) return;
  const Tensor &av = a.get_tensor("np_tensor"), &bv = b.get_tensor("np_tensor"), &cv = bias.get_tensor("np_tensor");
  const bool real = is_floating(av.dtype()) && is_floating(bv.dtype()) && is_floating(cv.dtype());
  if (bv.ndim() != 2 || bv.shape()[1] == 0 || av.size() % bv.shape()[1] != 0) {
    if (!real) return;
    throw ValueError("FULLY_CONNECTED '" + out.name + "': constant operands of shapes " + shape_text(av.shape()) +
                     " and " + shape_text(bv.shape()) + " do not fit");
  }
  ConstantFold constant;
  const int64_t rows_a = av.size() / bv.shape()[1];
  // A product too large to compute at import is left to the runtime; so is one past the
  // conversion's fold work: its multiply-adds and a read of each operand (many folds of one shared
  // constant, each under the cap, add up); so is one whose result (computed in doubles) would be
  // larger than any model holds or than the conversion's budget allows.
  const bool capped = static_cast<double>(rows_a) * static_cast<double>(bv.size()) > kMaxFoldWork;
  const int64_t work = capped ? -1 : rows_a * bv.size() + av.size() + bv.size();
  if (!constant.may(*fl.budget(), value_bytes({rows_a, bv.shape()[0]}, DType::Float64), real, true, work)) return;
  Shape folded_shape(output_shape.begin(), output_shape.end());
  if (std::any_of(output_shape.begin(), output_shape.end(), [](int64_t v) { return v < 0; }))
    folded_shape = {rows_a, bv.shape()[0]};
  store_folded(added, kernels::add(folds::matmul_transposed(av, bv), cv).reshaped(folded_shape), constant);
}

}  // namespace

void register_dense(OpTable& t) {
  t.add("FULLY_CONNECTED", import_FULLY_CONNECTED);
}

}  // namespace oxa::tfl
