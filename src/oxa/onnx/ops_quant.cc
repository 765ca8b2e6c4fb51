// Quantised translators: QuantizeLinear, DequantizeLinear and the QLinear element-wise operators
// and concatenation.
// The output's scale and zero point go onto the node made; each data operand is read with the
// scale and zero point declared for it (quantised_reading); every array is a copy of the value.
#include <cmath>

#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::protolift {

namespace {

// A node of the re-reading chain, in the producer's layout and shape.
NodeData chain_node(const std::string& op, const std::string& x, const std::string& y, const NodeData& p, DType dt) {
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  if (!y.empty()) d.set("y", y);
  d.set("datatype", dt);
  d.set("format", p.at("format"));
  d.set("output_shape", p.output_shape());
  return d;
}

}  // namespace

std::string quantised_reading(Protolift& pl, const std::string& producer, const Quantisation& want,
                              const std::string& reader, const std::string& reader_node) {
  Rewriter rw = pl.rewriter();
  const Graph& g = rw.graph();
  auto fresh = [&](const std::string& hint) { return pl.names().fresh(g, hint); };
  const NodeData& p = g.node(producer);
  steps::Try<"onnx_fold:quantised_reading"> t;
  const std::optional<Quantisation> held = quantisation_of(p);
  // (a reading of codes computed at run time that hold a claim's quantisation is a claim too:
  // carry_codes decides what they hold from every reading)
  const bool claimable = !reader_node.empty() && !p.contains("np_tensor");
  if (!held) {
    t.check("new_reading", true);  // (codes that carry no reading yet)
    t.fired();
    rw.copy_quantisation(quantisation_keys(want), producer);
    if (claimable) pl.claim({reader_node, producer, want, {}});
    return producer;
  }
  const bool provisional = claimable && pl.claimed(producer);
  const Quantisation has = held->single_when_alike(), wanted = want.single_when_alike();
  if (!t.require("new_reading", !same_quantisation(has, wanted))) {
    if (provisional) pl.claim({reader_node, producer, want, {}});
    return producer;
  }
  t.fired();  // (a per-channel re-reading of computed codes is refused below)
  if (p.contains("np_tensor")) {
    // Codes known now (a constant, or a value a translator folded): a copy of its own carries this
    // reading.
    NodeData copy = p;
    copy.update(quantisation_keys(want));
    const std::string name = fresh(producer);
    rw.add_node(name, std::move(copy));
    return name;
  }
  if (wanted.entries() != 1 || has.entries() != 1) {
    const std::string named = model_node(g, producer);
    throw ValueError(reader + " reads '" + named + "' as codes of scale " + numbers_text(want.scale) +
                     " and zero point " + numbers_text(want.zero) + ", but '" + named + "' holds codes of scale " +
                     numbers_text(held->scale) + " and zero point " + numbers_text(held->zero) +
                     ": reading computed codes with other scales per channel is not converted");
  }
  const double s_p = has.scale_at(0), z_p = has.zero_at(0);
  const double s = wanted.scale_at(0), z = wanted.zero_at(0);
  const DType dt = p.get_dtype("datatype");
  // (of one element, of rank 0 for codes of rank 0: a [1] would widen them)
  const Shape one = p.output_shape().empty() ? Shape{} : Shape{1};
  auto constant = [&](const std::string& hint, double v) {
    const std::string c = fresh(hint);
    rw.add_node(c, constant_node(Tensor::from_vector<float>({static_cast<float>(v)}, one)));
    return c;
  };
  const std::string dq = fresh(producer + "_lx_dequant");
  NodeData d = chain_node("dequant", producer, "", p, DType::Float32);
  d.update(quantisation_keys(has));
  rw.add_node(dq, std::move(d));
  std::string real = dq;
  if (s != s_p) {
    const std::string m = fresh(producer + "_lx_rescaled");
    rw.add_node(m, chain_node("mul", real, constant(producer + "_lx_rescale", s / s_p), p, DType::Float32));
    real = m;
  }
  if (z != z_p) {
    const std::string a = fresh(producer + "_lx_shifted");
    rw.add_node(a, chain_node("add", real, constant(producer + "_lx_shift", (z_p - z) * s), p, DType::Float32));
    real = a;
  }
  const std::string q = fresh(producer + "_lx_reread");
  NodeData qd = chain_node("quant", real, "", p, dt);
  qd.update(quantisation_keys(wanted));
  rw.add_node(q, std::move(qd));
  if (provisional) pl.claim({reader_node, producer, want, q});
  return q;
}

std::vector<DeclaredInput> declared_inputs(const ::onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  if (op == "DequantizeLinear" || op == "QLinearSigmoid" || op == "QLinearLeakyRelu" || op == "QLinearAveragePool" ||
      op == "QLinearGlobalAveragePool")
    return {{0, 1, 2}};
  if (op == "QLinearConv" || op == "QLinearMatMul" || op == "QLinearAdd" || op == "QLinearMul")
    return {{0, 1, 2}, {3, 4, 5}};
  std::vector<DeclaredInput> joined;
  if (op == "QLinearConcat")
    for (int i = 2; i < node.input_size(); i += 3) joined.push_back({i, i + 1, i + 2});
  return joined;
}

std::string read_operand(Protolift& pl, const ::onnx::NodeProto& node, const DeclaredInput& at, int64_t axis) {
  const std::string& x = producer(pl, node, at.operand);
  const Quantisation want{quant_scale(pl, node, at.scale), quant_zero(pl, node, at.zero), axis};
  const std::string& reader = pl.output_name(node);
  return quantised_reading(pl, x, want, "node '" + reader + "' (" + node.op_type() + ")", reader);
}

namespace {

// The value of the node's zero point (its third operand), or nullptr when it has none; ValueError
// when the operand is there but its value is not known at import.
const Tensor* zero_point_operand(Protolift& pl, const ::onnx::NodeProto& node) {
  if (!has_input(node, 2)) return nullptr;
  const Tensor* z = value_of(pl.graph()->node(producer(pl, node, 2)));
  if (!z) throw ValueError("Cannot retrieve zero point for node " + pl.output_name(node) + ".");
  return z;
}

// QuantizeLinear and DequantizeLinear: `op` of input 0 with the node's scale, `zero` and its axis,
// giving `datatype`.
void linear_quant(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op, Tensor zero,
                  Value datatype) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const Tensor* scale = value_of(pl.graph()->node(producer(pl, node, 1)));
  if (!scale) throw ValueError("Cannot retrieve scale for node " + name + ".");
  const NodeData& xd = pl.graph()->node(x);
  int64_t axis = a.read.get_int("axis", 1);
  const IntList& xs = xd.output_shape();
  const int64_t rank = static_cast<int64_t>(xs.size());
  // Scales per channel run along an axis of the data; one scale has no use for it.
  if (scale->size() > 1 || (has_input(node, 2) && zero.size() > 1)) axis = normal_axis(a, "axis", axis, rank);
  else if (axis < 0) axis += rank;
  // One scale and zero point, or one of each per index of the axis.
  const int64_t channels = axis >= 0 && axis < rank ? xs[static_cast<std::size_t>(axis)] : -1;
  require_quantisation_vector(*scale, channels, quant_param_text(pl, node, 1, false));
  if (has_input(node, 2)) require_quantisation_vector(zero, channels, quant_param_text(pl, node, 2, true));
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.update(quantisation_keys({*scale, zero, axis}));
  d.set("datatype", std::move(datatype));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.graph(), name, std::move(d), {x});
}

void import_QuantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  // Without a zero point the codes are uint8; with one, they take its type.
  if (const Tensor* z = zero_point_operand(pl, node)) {
    Value datatype = pl.graph()->node(producer(pl, node, 2)).at("datatype");
    linear_quant(pl, node, "quant", shared_table(*z), std::move(datatype));
  } else {
    linear_quant(pl, node, "quant", Tensor::from_vector<uint8_t>({0}, {1}), DType::UInt8);
  }
}

void import_DequantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  const Tensor* z = zero_point_operand(pl, node);
  linear_quant(pl, node, "dequant", z ? shared_table(*z) : Tensor::from_vector<int32_t>({0}, {1}), DType::Float32);
}

void unary(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op, std::optional<double> alpha) {
  const std::string x = read_operand(pl, node, declared_inputs(node).front());
  const NodeData& xd = pl.graph()->node(x);
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  if (alpha) d.set("alpha", *alpha);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  d.update(quantisation_keys({quant_scale(pl, node, 3), quant_zero(pl, node, 4)}));
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d), {x});
}

void import_QLinearSigmoid(Protolift& pl, const ::onnx::NodeProto& node) { unary(pl, node, "sigmoid", std::nullopt); }

void import_QLinearLeakyRelu(Protolift& pl, const ::onnx::NodeProto& node) {
  NodeAttrs a(pl, node);
  // The operator's own default leak.
  unary(pl, node, "leaky_relu", a.read.get_float("alpha", 0.01));
}

void binary(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op) {
  const std::vector<DeclaredInput> in = declared_inputs(node);
  const std::string x = read_operand(pl, node, in[0]);
  const std::string y = read_operand(pl, node, in[1]);
  const NodeData& xd = pl.graph()->node(x);
  const NodeData& yd = pl.graph()->node(y);
  const IntList shape = Protolift::calc_binary_shape(xd.output_shape(), yd.output_shape());
  const bool x_constant = xd.get_str("op") == "constant";
  std::string format;
  if (op == "add") {
    format = xd.output_shape() == shape ? xd.get_str("format") : yd.get_str("format");
  } else {
    format = xd.get_str("format") != "none" ? xd.get_str("format") : yd.get_str("format");
  }
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.set("y", y);
  d.set("datatype", x_constant ? yd.at("datatype") : xd.at("datatype"));
  d.set("format", format);
  d.set("output_shape", shape);
  d.update(quantisation_keys({quant_scale(pl, node, 6), quant_zero(pl, node, 7)}));
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d), {x, y});
}

void import_QLinearAdd(Protolift& pl, const ::onnx::NodeProto& node) { binary(pl, node, "add"); }
void import_QLinearMul(Protolift& pl, const ::onnx::NodeProto& node) { binary(pl, node, "mul"); }

// Codes of `value` (in scale s, zero z) expressed in scale so, zero zo of type dt (the cast
// saturates at the type's range).
Tensor requantised(const Tensor& value, double s, double z, double so, double zo, DType dt) {
  if (dt != DType::Int8 && dt != DType::UInt8 && dt != DType::Int16 && dt != DType::UInt16 && dt != DType::Int32)
    throw ValueError("quantised values of type " + std::string(dtype_name(dt)) + " are not supported");
  std::vector<double> v = value.to_doubles();
  for (auto& e : v) e = std::nearbyint((e - z) * s / so) + zo;
  return kernels::cast(Tensor::from_vector<double>(v, value.shape()), dt);
}

double single(const Tensor& t, const std::string& what) {
  if (t.size() != 1) throw ValueError(what + " has " + std::to_string(t.size()) + " entries");
  return t.to_doubles().front();
}

void import_QLinearConcat(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  StrList values;
  // Each value is read with its own declared scale and zero point.
  for (const DeclaredInput& at : declared_inputs(node)) values.push_back(read_operand(pl, node, at));
  if (values.empty()) throw ValueError("node '" + name + "' (QLinearConcat) joins no values");
  const NodeData& first = pl.graph()->node(values.front());
  IntList out = first.output_shape();
  const int64_t r = static_cast<int64_t>(out.size());
  int64_t axis = a.read.get_int("axis", 0);
  if (axis < -r || axis >= r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside the axes of " + shape_text(out));
  if (axis < 0) axis += r;
  const auto k = static_cast<std::size_t>(axis);
  bool all_nchw = true, all_nhwc = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const NodeData& vd = pl.graph()->node(values[i]);
    const IntList& s = vd.output_shape();
    if (s.size() != out.size())
      throw ValueError("node '" + name + "' (QLinearConcat): '" + values[i] + "' of shape " + shape_text(s) + " has another rank");
    if (i > 0) out[k] = (out[k] < 0 || s[k] < 0) ? -1 : out[k] + s[k];
    all_nchw = all_nchw && vd.get_str("format") == "nchw";
    all_nhwc = all_nhwc && vd.get_str("format") == "nhwc";
  }
  NodeData d;
  d.set("op", std::string("concat"));
  d.set("values", values);
  d.set("axis", axis);
  d.set("datatype", first.at("datatype"));
  d.set("format", std::string(all_nchw ? "nchw" : all_nhwc ? "nhwc" : "none"));
  d.set("output_shape", out);
  d.update(quantisation_keys({quant_scale(pl, node, 0), quant_zero(pl, node, 1)}));
  // A join of constants is computed now, each value's codes carried into the output's scale and
  // zero point first.
  bool constant = true;
  for (const auto& v : values) constant = constant && pl.graph()->node(v).contains("np_tensor");
  if (constant) {
    const DType dt = first.get_dtype("datatype");
    const double so = single(d.get_tensor("quant_scale"), "the output scale");
    const double zo = single(d.get_tensor("zero_point"), "the output zero point");
    pl.budget()->require(out, DType::Float64, "node '" + name + "' (QLinearConcat): the value");
    std::vector<Tensor> parts;
    for (const auto& v : values) {
      const NodeData& vd = pl.graph()->node(v);
      parts.push_back(requantised(vd.get_tensor("np_tensor"), single(vd.get_tensor("quant_scale"), "scale of '" + v + "'"),
                                  single(vd.get_tensor("zero_point"), "zero point of '" + v + "'"), so, zo, dt));
    }
    d.set("np_tensor", concatenate(parts, axis, dt));
  }
  importer::emit(*pl.graph(), name, std::move(d));
}

}  // namespace

void register_quant(OpTable& t) {
  t.add("DequantizeLinear", import_DequantizeLinear);
  t.add("QLinearAdd", import_QLinearAdd);
  t.add("QLinearConcat", import_QLinearConcat);
  t.add("QLinearLeakyRelu", import_QLinearLeakyRelu);
  t.add("QLinearMul", import_QLinearMul);
  t.add("QLinearSigmoid", import_QLinearSigmoid);
  t.add("QuantizeLinear", import_QuantizeLinear);
}

}  // namespace oxa::protolift
