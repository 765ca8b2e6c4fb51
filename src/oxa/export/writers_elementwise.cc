// Writers of the element-wise layers: the unary operations and activations, the binary
// arithmetic, the activations that carry scalar settings (leaky-relu, swish, rsqrt) and the
// n-ary sum.
#include <string>

#include "oxa/core/console.h"
#include "oxa/export/writer_values.h"
#include "oxa/export/writers.h"

namespace oxa {

namespace {

// A layer written with the type `none` carries nothing that tells the engine what to compute:
// say so, so that such a model is not taken for a plain success.
void warn_untyped(const WriterArgs& a, std::string_view op) {
  print_line("WARNING: layer " + a.name + " (op " + std::string(op) +
             ") has no layer type of its own and is written as type none; the engine cannot run it");
}

// Name, shape and one input from `x`; no parameters.
uint32_t unary(const WriterArgs& a, oxax::Op type) {
  const LayerKeys keys(a.node);
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, keys.shape());
  uint32_t x = keys.operand(a.layers, "x");
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&x, 1));
  return generate_layer(a.builder, keys, type, name, shape, inputs);
}

uint32_t untyped_unary(const WriterArgs& a, std::string_view op) {
  uint32_t off = unary(a, oxax::Op::none);
  warn_untyped(a, op);
  return off;
}

// Name, shape and the inputs [x, <second>]; the first operand is resolved before the second key
// is read.
uint32_t binary(const WriterArgs& a, oxax::Op type, std::string_view second) {
  const LayerKeys keys(a.node);
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, keys.shape());
  uint32_t numbers[2];
  numbers[0] = keys.operand(a.layers, "x");
  numbers[1] = keys.operand(a.layers, second);
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, keys, type, name, shape, inputs);
}

// Name, shape, the given parameter tensors (made by `make_params`), then the input `x`.
template <class MakeParams>
uint32_t activation_with_params(const WriterArgs& a, oxax::Op type, MakeParams make_params) {
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t params = make_params();
  uint32_t x = operand(a, "x");
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&x, 1));
  return generate_layer(a.builder, a.node, type, name, shape, inputs, params);
}

}  // namespace

// --- unary operations and activations ---

uint32_t export_abs(const WriterArgs& a) { return unary(a, oxax::Op::abs); }
uint32_t export_sqrt(const WriterArgs& a) { return unary(a, oxax::Op::sqrt); }
uint32_t export_exp(const WriterArgs& a) { return unary(a, oxax::Op::exp); }
uint32_t export_log(const WriterArgs& a) { return unary(a, oxax::Op::log); }
uint32_t export_tanh(const WriterArgs& a) { return unary(a, oxax::Op::tanh); }
uint32_t export_sigmoid(const WriterArgs& a) { return unary(a, oxax::Op::sigmoid); }
uint32_t export_relu(const WriterArgs& a) { return unary(a, oxax::Op::relu); }
uint32_t export_relu6(const WriterArgs& a) { return unary(a, oxax::Op::relu6); }
uint32_t export_quant(const WriterArgs& a) { return unary(a, oxax::Op::quant); }
uint32_t export_dequant(const WriterArgs& a) { return unary(a, oxax::Op::dequant); }
uint32_t export_sin(const WriterArgs& a) { return untyped_unary(a, "sin"); }
uint32_t export_cos(const WriterArgs& a) { return untyped_unary(a, "cos"); }
uint32_t export_neg(const WriterArgs& a) { return untyped_unary(a, "neg"); }
uint32_t export_elu(const WriterArgs& a) { return untyped_unary(a, "elu"); }

// --- binary arithmetic ---

uint32_t export_add(const WriterArgs& a) { return binary(a, oxax::Op::add, "y"); }
uint32_t export_sub(const WriterArgs& a) { return binary(a, oxax::Op::subtract, "y"); }
uint32_t export_mul(const WriterArgs& a) { return binary(a, oxax::Op::multiply, "y"); }
uint32_t export_div(const WriterArgs& a) { return binary(a, oxax::Op::divide, "y"); }
uint32_t export_pow(const WriterArgs& a) { return binary(a, oxax::Op::pow, "y"); }
// A square is the product of the operand with itself.
uint32_t export_sqr(const WriterArgs& a) { return binary(a, oxax::Op::multiply, "x"); }
uint32_t export_prelu(const WriterArgs& a) { return binary(a, oxax::Op::prelu, "scales"); }

// --- activations with settings ---

uint32_t export_leaky_relu(const WriterArgs& a) {
  a.node.output_shape();
  Value alpha = plain_scalar(a.node.at("alpha"));
  a.node.get_str("x");
  return activation_with_params(a, oxax::Op::leaky_relu, [&] {
    uint32_t t = export_tensor(a.builder, "alpha", nullptr, alpha);
    return params_vector(a.builder, std::span<const uint32_t>(&t, 1));
  });
}

uint32_t export_swish(const WriterArgs& a) {
  a.node.output_shape();
  Value hard = plain_scalar(a.node.at("hard"));
  Value beta = plain_scalar(a.node.at("beta"));
  a.node.get_str("x");
  return activation_with_params(a, oxax::Op::swish, [&] {
    uint32_t hard_t = export_tensor(a.builder, "hard", nullptr, hard);
    uint32_t beta_t = export_tensor(a.builder, "beta", nullptr, beta);
    const uint32_t tensors[2] = {beta_t, hard_t};
    return params_vector(a.builder, tensors);
  });
}

// The input comes before the parameter here; an absent (or None) epsilon is written as 0.0.
uint32_t export_rsqrt(const WriterArgs& a) {
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t x = operand(a, "x");
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&x, 1));
  Value epsilon = has_value(a.node, "epsilon") ? plain_scalar(a.node.at("epsilon")) : Value(0.0);
  uint32_t t = export_tensor(a.builder, "epsilon", nullptr, epsilon);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&t, 1));
  return generate_layer(a.builder, a.node, oxax::Op::rsqrt, name, shape, inputs, params);
}

// --- n-ary sum ---

uint32_t export_add_n(const WriterArgs& a) {
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  std::vector<uint32_t> numbers = operand_list(a, "values");
  uint32_t inputs = inputs_vector(a.builder, numbers);
  uint32_t off = generate_layer(a.builder, a.node, oxax::Op::none, name, shape, inputs);
  warn_untyped(a, "add_n");
  return off;
}

}  // namespace oxa
