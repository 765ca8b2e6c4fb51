#include "oxa/import/typed_expansions.h"

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/frame.h"

namespace oxa::importer {

namespace {

// The constant `value` (one element) under a name made from `hint`, for operands of shape `shape`:
// of shape [1], or [] beside a scalar, which a [1] would widen.
std::string constant(const Expansion& e, const std::string& hint, double value, const IntList& shape) {
  const std::string name = e.name(hint);
  const IntList one = shape.empty() ? IntList{} : IntList{1};
  NodeData d{{"op", std::string("constant")}, {"output_shape", one}};
  d.update(e.constant_keys);
  d.set("np_tensor", kernels::cast(Tensor::from_vector<double>({value}, one), e.constant_dtype));
  emit(e.g, name, std::move(d), {});
  return name;
}

// The node `name` of `op` reading `x` (and `y`), with the expansion's keys.
void node(const Expansion& e, const std::string& name, const char* op, const std::string& x, const IntList& shape,
          const std::string* y = nullptr) {
  NodeData d{{"op", std::string(op)}, {"x", x}};
  if (y) d.set("y", *y);
  d.update(e.node_keys);
  d.set("output_shape", shape);
  if (y)
    emit(e.g, name, std::move(d), {x, *y});
  else
    emit(e.g, name, std::move(d), {x});
}

}  // namespace

void emit_neg(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape) {
  const std::string minus_one = constant(e, out + "_minus_one", -1.0, shape);
  node(e, out, "mul", x, shape, &minus_one);
}

void emit_elu(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape, double alpha) {
  const std::string positive = e.name(out + "_positive");
  node(e, positive, "relu", x, shape);
  // min(x, 0) as -relu(-x): x - relu(x) would be inf - inf, NaN, for x = +inf.
  const std::string minus_one = constant(e, out + "_minus_one", -1.0, shape);
  const std::string flipped = e.name(out + "_flipped");
  node(e, flipped, "mul", x, shape, &minus_one);
  const std::string below_zero = e.name(out + "_below_zero");
  node(e, below_zero, "relu", flipped, shape);
  // exp(m) - 1 of m = min(x, 0) as 2 tanh(m / 2) / (1 - tanh(m / 2)): the difference of exp(m)
  // and 1 loses the low digits of a small m (float32 holds exp(m) to 6e-8, a step of the codes
  // of an int16 result), where each step of this form keeps them; 1 - tanh lies in [1, 2].
  const std::string minus_half = constant(e, out + "_minus_half", -0.5, shape);
  const std::string half = e.name(out + "_half");
  node(e, half, "mul", below_zero, shape, &minus_half);
  const std::string t = e.name(out + "_tanh");
  node(e, t, "tanh", half, shape);
  const std::string two_alpha = constant(e, out + "_two_alpha", 2.0 * alpha, shape);
  const std::string twice = e.name(out + "_twice");
  node(e, twice, "mul", t, shape, &two_alpha);
  const std::string one = constant(e, out + "_one", 1.0, shape);
  const std::string gap = e.name(out + "_gap");
  node(e, gap, "sub", one, shape, &t);
  const std::string below = e.name(out + "_below");
  node(e, below, "div", twice, shape, &gap);  // alpha (exp(min(x, 0)) - 1), 0 for x >= 0
  node(e, out, "add", positive, shape, &below);
}

void emit_hard_swish(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape) {
  const std::string three = constant(e, out + "_lx_3", 3.0, shape);
  const std::string plus = e.name(out + "_lx_plus_3");
  node(e, plus, "add", x, shape, &three);
  const std::string relu6 = e.name(out + "_lx_relu6");
  node(e, relu6, "relu6", plus, shape);
  const std::string six = constant(e, out + "_lx_6", 6.0, shape);
  const std::string div = e.name(out + "_lx_div6");
  node(e, div, "div", relu6, shape, &six);
  node(e, out, "mul", x, shape, &div);
}

void emit_add_n(const Expansion& e, const std::string& out, const StrList& values, const IntList& shape) {
  if (values.empty()) throw ValueError("add_n '" + out + "' has no operands");
  if (values.size() == 1) {
    const std::string zero = constant(e, out + "_zero", 0.0, shape);
    node(e, out, "add", values[0], shape, &zero);
    return;
  }
  std::string sum = values[0];
  for (std::size_t k = 1; k < values.size(); ++k) {
    const std::string name = k + 1 == values.size() ? out : e.name(out + "_sum" + std::to_string(k));
    node(e, name, "add", sum, shape, &values[k]);
    sum = name;
  }
}

void refuse_untyped(std::string_view op, std::string_view node, std::string_view what) {
  throw ValueError(std::string(op) + " '" + std::string(node) +
                   "' cannot be converted: the model file has no layer type for " + std::string(what) +
                   ", and typed layers do not compute it exactly");
}

}  // namespace oxa::importer
