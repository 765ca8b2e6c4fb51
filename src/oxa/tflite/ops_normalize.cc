// TFLite translators: softmax and L2 normalisation.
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

// ---- softmax and L2 normalisation ----

// softmax(beta · x) along the last axis; floating inputs keep their type, others give float64.
Tensor softmax_last_axis(const Tensor& x, double beta) {
  const std::vector<double> v = x.to_doubles();
  std::vector<double> r(v.size());
  const int64_t inner = x.ndim() == 0 ? 1 : x.shape().back();
  for (std::size_t start = 0; inner > 0 && start < v.size(); start += inner) {
    double hi = -INFINITY;
    for (int64_t k = 0; k < inner; ++k) hi = std::max(hi, beta * v[start + k]);
    double sum = 0.0;
    for (int64_t k = 0; k < inner; ++k) sum += r[start + k] = std::exp(beta * v[start + k] - hi);
    for (int64_t k = 0; k < inner; ++k) r[start + k] /= sum;
  }
  Tensor out = Tensor::from_vector<double>(r, x.shape());
  return is_floating(x.dtype()) ? kernels::cast(out, x.dtype()) : out;
}

void import_SOFTMAX(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList output_shape = input_node.output_shape();
  const double beta = options<::tflite::SoftmaxOptions>(op).beta();
  NodeData d;
  d.set("op", std::string("softmax"));
  d.set("x", input_name);
  d.set("axes", IntList{std::max<int64_t>(static_cast<int64_t>(output_shape.size()) - 1, 0)});
  d.set("beta", beta);
  d.set("datatype", out.dtype);
  d.set("format", std::string("none"));
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), {input_name});
  if (is_constant(input_node) && fl.budget->take(input_node.get_tensor("np_tensor").shape(), DType::Float64))
    added.set("np_tensor", softmax_last_axis(input_node.get_tensor("np_tensor"), beta));
}

void import_L2_NORMALIZATION(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  NodeData d;
  d.set("op", std::string("l2_normalization"));
  d.set("x", input_name);
  d.set("datatype", out.dtype);
  d.set("output_shape", input_node.output_shape());
  add_output_node(fl, out, std::move(d), {input_name});
  report_constant_input(fl, op, input_node);
}

}  // namespace

void register_normalize(OpTable& t) {
  t.add("SOFTMAX", import_SOFTMAX);
  t.add("L2_NORMALIZATION", import_L2_NORMALIZATION);
}

}  // namespace oxa::tfl
