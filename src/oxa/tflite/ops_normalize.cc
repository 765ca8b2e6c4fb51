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
#include "oxa/core/quantisation.h"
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

// The operand of a softmax with factor beta: the file's softmax has none, so x · beta goes in
// front. A quantised x keeps its codes: the product takes x's zero point and x's scale times beta,
// and beta is a one-element constant of x's type (code 1 at scale beta). Only a positive beta
// scales codes that way.
std::string scaled_by_beta(Flatlift& fl, const std::string& out, const std::string& x, const NodeData& xd,
                           double beta) {
  const DType dt = xd.get_dtype("datatype");
  const bool quantised = xd.contains("quant_scale");
  if (quantised && !(beta > 0))
    throw ValueError("SOFTMAX '" + out + "' has beta " + value_repr(Value(beta)) +
                     ": a quantised softmax input can only be scaled by a positive beta");
  Graph& g = *fl.graph();
  const std::string factor = fl.names().fresh(g, out + "_lx_beta");
  NodeData c{{"op", std::string("constant")}, {"datatype", dt}, {"output_shape", IntList{1}}};
  if (quantised) {
    c.set("np_tensor", kernels::cast(Tensor::from_vector<int64_t>({1}, {1}), dt));
    c.update(quantisation_keys({Tensor::from_vector<float>({static_cast<float>(beta)}, {1}),
                                Tensor::from_vector<int64_t>({0}, {1}), 0}));
  } else {
    c.set("np_tensor", kernels::cast(Tensor::from_vector<double>({beta}, {1}), dt));
  }
  importer::emit(g, factor, std::move(c), {});
  const std::string product = fl.names().fresh(g, out + "_lx_scaled");
  NodeData m{{"op", std::string("mul")}, {"x", x}, {"y", factor}, {"activation", std::string("linear")},
             {"datatype", dt}, {"output_shape", xd.output_shape()}};
  if (quantised) {
    const Tensor& scale = xd.get_tensor("quant_scale");
    copy_quantisation(xd, m);
    set_quant_scale(m, kernels::mul(scale, kernels::cast(Tensor::from_vector<double>({beta}, {1}), scale.dtype())));
  }
  importer::emit(g, product, std::move(m), {x, factor});
  return product;
}

void import_SOFTMAX(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList output_shape = input_node.output_shape();
  const double beta = options<::tflite::SoftmaxOptions>(op).beta();
  // A constant input of real numbers is computed here, beta included.
  const bool fold = is_constant(input_node) && !input_node.contains("quant_scale") &&
                    !fl.has_quantization(out.tensor) &&
                    fl.budget()->take(input_node.get_tensor("np_tensor").shape(), DType::Float64);
  const std::string x = fold || beta == 1.0 ? input_name : scaled_by_beta(fl, out.name, input_name, input_node, beta);
  NodeData d;
  d.set("op", std::string("softmax"));
  d.set("x", x);
  d.set("axes", IntList{std::max<int64_t>(static_cast<int64_t>(output_shape.size()) - 1, 0)});
  d.set("beta", fold ? beta : 1.0);
  d.set("datatype", out.dtype);
  d.set("format", std::string("none"));
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), {x});
  if (fold) added.set("np_tensor", softmax_last_axis(input_node.get_tensor("np_tensor"), beta));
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
