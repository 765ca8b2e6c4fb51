// TFLite translators: binary arithmetic, activations and unary math, hard swish, quantise,
// dequantise, cast.
// Each translator adds its node to the graph under the output tensor's name, links it to its
// operands, enters the output in tensor_map and copies the output's quantisation. A constant
// operand is computed at import time where a fold exists; value-changing folds do not run on
// quantised values, whose stored integers mean nothing without their scales.
#include <functional>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/typed_expansions.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/ops_elementwise_frame.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

using frame::Operand;
using frame::Output;
using UnaryFold = Tensor (*)(const Tensor&);
using BinaryFold = Tensor (*)(const Tensor&, const Tensor&);

Tensor divide_fold(const NodeData& node, const Tensor& x, const Tensor& y) {
  // An integer DIV divides as integers do, rounding toward zero.
  if (is_integer(node.get_dtype("datatype")) && is_integer(x.dtype()) && is_integer(y.dtype()))
    return folds::trunc_divide(x, y);
  return kernels::divide(x, y);
}

// Operand k, beside `other`. A constant the model declares a scalar is held as [1] (a scalar's
// one-element array); beside an operand of rank 0 it is read as the scalar it is, a rank-0 copy
// of it under a name of its own: a [1] would widen the layer's result to [1].
Operand beside(Flatlift& fl, const ::tflite::Operator& op, int64_t k, const Operand& other) {
  Operand o = frame::operand(fl, op, k);
  const int64_t t = fl.input_index(op, k);
  if (!o.constant() || !other.shape().empty() || o.shape() != IntList{1} || !fl.tensor_has_shape(t) ||
      !fl.tensor_shape(t).empty())
    return o;
  Graph& g = *fl.graph();
  const std::string name = fl.names().fresh(g, o.name + "_lx_scalar");
  NodeData c{{"op", std::string("constant")},
             {"datatype", o.data->at("datatype")},
             {"output_shape", IntList{}},
             {"np_tensor", o.data->get_tensor("np_tensor").reshaped({})}};
  copy_quantisation(*o.data, c);
  NodeData& n = importer::emit(g, name, std::move(c), {});
  return {name, &n, importer::read_value(n)};
}

// ADD, SUB, MUL, DIV.
template <class Options>
void binary(Flatlift& fl, const ::tflite::Operator& op, const char* opname, BinaryFold fold) {
  const Output out = frame::output(fl, op);
  const Operand first = frame::operand(fl, op, 0);
  const Operand y = beside(fl, op, 1, first);
  const Operand x = beside(fl, op, 0, y);
  IntList shape = Flatlift::calc_binary_shape(x.shape(), y.shape(), out.name);
  std::string act = fl.fused_activation(static_cast<int64_t>(options<Options>(op).fused_activation_function()));
  NodeData attrs;
  attrs.reserve(6 + fl.keys_to_come(out.tensor));
  attrs.set("op", std::string(opname));
  attrs.set("x", x.name);
  attrs.set("y", y.name);
  attrs.set("activation", std::move(act));
  attrs.set("datatype", out.dtype);
  attrs.set("output_shape", std::move(shape));
  // Both operands' nodes were found above.
  NodeData& n = importer::emit(*fl.graph(), out.name, std::move(attrs), {x.name, y.name},
                               importer::MissingOperand::Present);
  fl.enter(out.index, out.name);
  fl.set_quantization(n, out.tensor);
  if (!x.constant() || !y.constant()) return;
  frame::ConstantFold constant;
  // Small constants can broadcast to a value larger than any model holds, or than the import's
  // budget for folded values allows: left to the runtime. A division by zero stays an operation.
  const int64_t bytes =
      value_bytes(Flatlift::calc_binary_shape(x.value().shape(), y.value().shape(), out.name), DType::Float64);
  if (!frame::may_compute(fl, op, constant, n, {&x, &y}, bytes, fold != nullptr || !folds::any_zero(y.value())))
    return;
  if (fold == nullptr) {  // DIV
    frame::store_folded(n, divide_fold(n, x.value(), y.value()), constant);
    return;
  }
  frame::store_folded(n, fold(x.value(), y.value()), constant);
}

void import_ADD(Flatlift& fl, const ::tflite::Operator& op) {
  binary<::tflite::AddOptions>(fl, op, "add", kernels::add);
}
void import_SUB(Flatlift& fl, const ::tflite::Operator& op) {
  binary<::tflite::SubOptions>(fl, op, "sub", kernels::sub);
}
void import_MUL(Flatlift& fl, const ::tflite::Operator& op) {
  binary<::tflite::MulOptions>(fl, op, "mul", kernels::mul);
}
void import_DIV(Flatlift& fl, const ::tflite::Operator& op) {
  binary<::tflite::DivOptions>(fl, op, "div", nullptr);
}

// The node of a one-operand operator: op, x, `before` keys, datatype, `after` keys, output_shape
// (the operand's); its edge, its tensor_map entry and, with `quantised`, the output's
// quantisation.
NodeData& one_operand_node(Flatlift& fl, const Output& out, const Operand& x, const std::string& opname,
                           const NodeData& before, const NodeData& after = {}, bool quantised = true) {
  NodeData attrs;
  attrs.reserve(4 + before.size() + after.size() + (quantised ? fl.keys_to_come(out.tensor) : 1));
  attrs.set("op", opname);
  attrs.set("x", x.name);
  for (const auto& [k, v] : before) attrs.set(k, v);
  attrs.set("datatype", out.dtype);
  for (const auto& [k, v] : after) attrs.set(k, v);
  attrs.set("output_shape", x.shape());
  NodeData& n = importer::emit(*fl.graph(), out.name, std::move(attrs), {x.name}, importer::MissingOperand::Present);
  fl.enter(out.index, out.name);
  if (quantised) fl.set_quantization(n, out.tensor);
  return n;
}

// One operand under `x`; `extra` keys follow it. `fold` empty: a constant operand is reported.
void unary(Flatlift& fl, const ::tflite::Operator& op, const std::string& opname,
           const std::function<Tensor(const Tensor&)>& fold, const NodeData& extra = {}) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  NodeData& n = one_operand_node(fl, out, x, opname, extra);
  if (!x.constant()) return;
  if (!fold) {
    frame::not_implemented(fl, op);
    return;
  }
  frame::ConstantFold constant;
  if (!frame::may_compute(fl, op, constant, n, {&x}, value_bytes(x.value().shape(), DType::Float64))) return;
  frame::store_value(n, fold(x.value()), constant);
}

// Whether an operator of one operand whose operand is a constant computes its value here (the
// fold `constant`): an operand and an output of real numbers (not quantised), and room in the
// import's budget, which the value then takes.
bool computes_here(Flatlift& fl, const Output& out, const Operand& x, frame::ConstantFold& constant) {
  return constant.may(*fl.budget(), value_bytes(x.value().shape(), DType::Float64),
                      !x.quantised() && !fl.has_quantization(out.tensor));
}

// The node of a one-operand operator whose value is computed here (computes_here held).
void computed(Flatlift& fl, const Output& out, const Operand& x, const std::string& opname, UnaryFold fold,
              frame::ConstantFold& constant) {
  frame::store_value(one_operand_node(fl, out, x, opname, {}), fold(x.value()), constant);
}

// The type NEG and ELU compute in: float32 where the operand or the output is quantised (their
// real values), else the output's.
DType expansion_type(const Flatlift& fl, const Output& out, const Operand& x) {
  return x.quantised() || fl.has_quantization(out.tensor) ? DType::Float32 : out.dtype;
}

// NEG and ELU, which the file has no layer type for: `expand` (an expansion of the importer kit)
// writes them with the layers it has, ending in the node of the output. A quantised operand is
// computed on its real values: dequantised to float32, expanded, and quantised to the output's
// parameters, so that the result is the exact value rounded once.
template <class Expand>
void expanded(Flatlift& fl, const Output& out, const Operand& x, Expand expand) {
  Graph& g = *fl.graph();
  const bool quantised_out = fl.has_quantization(out.tensor);
  const DType dt = expansion_type(fl, out, x);
  const importer::Expansion e{g, [&](const std::string& hint) { return fl.names().fresh(g, hint); },
                              NodeData{{"datatype", dt}}, NodeData{{"datatype", dt}}, dt};
  std::string in = x.name;
  if (x.quantised()) {
    in = fl.names().fresh(g, out.name + "_lx_real");
    importer::emit(g, in,
                   NodeData{{"op", std::string("dequant")}, {"x", x.name}, {"datatype", dt}, {"output_shape", x.shape()}},
                   {x.name}, importer::MissingOperand::Present);
  }
  const std::string result = quantised_out ? fl.names().fresh(g, out.name + "_lx_exact") : out.name;
  expand(e, result, in, x.shape());
  if (quantised_out) {
    NodeData q{{"op", std::string("quant")}, {"x", result}, {"datatype", out.dtype}, {"format", std::string("none")},
               {"output_shape", x.shape()}};
    fl.set_quantization(q, out.tensor);
    importer::emit(g, out.name, std::move(q), {result}, importer::MissingOperand::Present);
  }
  fl.enter(out.index, out.name);
}

void import_NEG(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  if (x.constant()) {
    frame::ConstantFold constant;
    if (computes_here(fl, out, x, constant)) return computed(fl, out, x, "neg", folds::neg, constant);
  }
  expanded(fl, out, x, importer::emit_neg);
}

void import_ELU(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  const DType dt = expansion_type(fl, out, x);
  if (!is_floating(dt))
    throw ValueError("ELU '" + out.name + "' cannot be converted: its data is " + std::string(dtype_name(dt)) +
                     ", not real numbers");
  if (x.constant()) frame::not_implemented(fl, op);  // no fold: the layers compute it
  expanded(fl, out, x, [](const importer::Expansion& e, const std::string& o, const std::string& in,
                          const IntList& shape) { importer::emit_elu(e, o, in, shape, 1.0); });
}

// SIN and COS, which the file has no layer type for and typed layers do not compute exactly: only
// a value computed here reaches the file; anything else is refused.
void computed_only(Flatlift& fl, const ::tflite::Operator& op, const char* opname, UnaryFold fold) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  if (!x.constant()) importer::refuse_untyped(fl.op_name(op), out.name, opname);
  frame::ConstantFold constant;
  if (!computes_here(fl, out, x, constant)) importer::refuse_untyped(fl.op_name(op), out.name, opname);
  computed(fl, out, x, opname, fold, constant);
}

void import_SIN(Flatlift& fl, const ::tflite::Operator& op) { computed_only(fl, op, "sin", folds::sin); }
void import_COS(Flatlift& fl, const ::tflite::Operator& op) { computed_only(fl, op, "cos", folds::cos); }

void import_RELU(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "relu", folds::relu); }
void import_RELU6(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "relu6", folds::relu6); }
void import_LOGISTIC(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "sigmoid", folds::logistic); }
void import_TANH(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "tanh", folds::tanh); }
void import_EXP(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "exp", folds::exp); }
void import_ABS(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "abs", folds::abs); }
void import_FLOOR(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "floor", folds::floor); }
void import_SQRT(Flatlift& fl, const ::tflite::Operator& op) { unary(fl, op, "sqrt", folds::sqrt); }

void import_LEAKY_RELU(Flatlift& fl, const ::tflite::Operator& op) {
  const double alpha = options<::tflite::LeakyReluOptions>(op).alpha();
  unary(fl, op, "leaky_relu", [alpha](const Tensor& t) { return folds::leaky_relu(t, alpha); },
        NodeData{{"alpha", alpha}});
}

void import_PRELU(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  const Operand scales = beside(fl, op, 1, x);
  // The edge from the slopes follows the one from x.
  one_operand_node(fl, out, x, "prelu", {{"scales", scales.name}});
  fl.graph()->add_edge(scales.name, out.name);
  if (x.constant()) frame::not_implemented(fl, op);
}

void import_HARD_SWISH(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  const IntList& shape = x.shape();
  // Other types, and a constant input (computed at once), keep the single swish node.
  if (out.dtype != DType::Float32 || (x.constant() && !x.quantised())) {
    unary(fl, op, "swish", folds::hard_swish, NodeData{{"hard", int64_t{1}}, {"beta", int64_t{1}}});
    return;
  }
  Graph& g = *fl.graph();
  const importer::Expansion e{g, [&](const std::string& hint) { return fl.names().fresh(g, hint); },
                              NodeData{{"datatype", out.dtype}}, NodeData{{"datatype", out.dtype}}, DType::Float32};
  importer::emit_hard_swish(e, out.name, x.name, shape);
  fl.enter(out.index, out.name);
}

void import_QUANTIZE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  NodeData& n = one_operand_node(fl, out, x, "quant", {}, {{"format", std::string("none")}});
  if (!x.constant()) return;
  // Only real values with the output's parameters quantise; a re-quantisation is left to run.
  // Real values quantise whatever parameters they carry (TFLite reads those of codes only).
  frame::ConstantFold constant;
  const bool real = n.contains("quant_scale") && is_floating(x.value().dtype());
  if (!constant.may(*fl.budget(), value_bytes(x.value().shape(), out.dtype), real))
    return frame::not_implemented(fl, op);
  // TFLite rounds halves away from zero.
  frame::store_value(n,
                     folds::quantize(x.value(), n.get_tensor("quant_scale"), n.get_tensor("zero_point"),
                                     n.get_int("quant_axis"), out.dtype, folds::Rounding::HalfAwayFromZero),
                     constant);
}

void import_DEQUANTIZE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  NodeData& n = one_operand_node(fl, out, x, "dequant", {});
  if (!x.constant()) return;
  frame::ConstantFold constant;
  if (!constant.may(*fl.budget(), value_bytes(x.value().shape(), out.dtype))) return frame::not_implemented(fl, op);
  // The stored integers mean what the input's own parameters say; real values (float16 weights)
  // are converted as they are, whatever parameters they carry (TFLite reads none for them).
  if (!x.quantised() || is_floating(x.value().dtype())) {
    frame::store_value(n, kernels::cast(x.value(), out.dtype), constant);
    return;
  }
  const NodeData& in = *x.data;
  const int64_t axis = in.contains("quant_axis") ? in.get_int("quant_axis") : 0;
  frame::store_value(
      n, folds::dequantize(x.value(), in.get_tensor("quant_scale"), in.get_tensor("zero_point"), axis, out.dtype),
      constant);
}

void import_CAST(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand x = frame::operand(fl, op, 0);
  NodeData& n = one_operand_node(fl, out, x, "cast", {}, {}, /*quantised=*/false);
  if (!x.constant()) return;
  frame::ConstantFold constant;
  if (!frame::may_compute(fl, op, constant, n, {&x}, value_bytes(x.value().shape(), out.dtype))) return;
  frame::store_value(n, kernels::cast(x.value(), out.dtype), constant);
}

}  // namespace

void register_elementwise(OpTable& t) {
  t.add("ADD", import_ADD);
  t.add("DEQUANTIZE", import_DEQUANTIZE);
  t.add("FLOOR", import_FLOOR);
  t.add("LOGISTIC", import_LOGISTIC);
  t.add("MUL", import_MUL);
  t.add("RELU", import_RELU);
  t.add("RELU6", import_RELU6);
  t.add("TANH", import_TANH);
  t.add("SUB", import_SUB);
  t.add("DIV", import_DIV);
  t.add("EXP", import_EXP);
  t.add("CAST", import_CAST);
  t.add("PRELU", import_PRELU);
  t.add("NEG", import_NEG);
  t.add("SIN", import_SIN);
  t.add("SQRT", import_SQRT);
  t.add("LEAKY_RELU", import_LEAKY_RELU);
  t.add("ABS", import_ABS);
  t.add("COS", import_COS);
  t.add("ELU", import_ELU);
  t.add("QUANTIZE", import_QUANTIZE);
  t.add("HARD_SWISH", import_HARD_SWISH);
}

}  // namespace oxa::tfl
