// Quantised translators: QuantizeLinear, DequantizeLinear and the QLinear element-wise operators
// and concatenation.
// The output's scale and zero point go onto the node made, each data operand's onto its
// producer; every array is a copy of the parameter's value.
#include <algorithm>
#include <cmath>

#include "oxa/core/kernels.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"

namespace oxa::protolift {

namespace {

// The output's parameters at (scale, zero) on `d`, with axis 0.
void set_output_quant(const Protolift& pl, const ::onnx::NodeProto& node, NodeData& d, int scale, int zero) {
  d.set("quant_scale", quant_scale(pl, node, scale));
  d.set("zero_point", quant_zero(pl, node, zero));
  d.set("quant_axis", int64_t{0});
}

// A data operand's parameters onto its producer, replacing what it held.
void set_operand_quant(Protolift& pl, const ::onnx::NodeProto& node, int operand, int scale, int zero) {
  Tensor s = quant_scale(pl, node, scale), z = quant_zero(pl, node, zero);
  NodeData& p = pl.nxgraph->node(producer(pl, node, operand));
  p.set("quant_scale", std::move(s));
  p.set("zero_point", std::move(z));
  p.set("quant_axis", int64_t{0});
}

// The value of the node's zero point (its third operand), or nullptr when it has none; ValueError
// when the operand is there but its value is not known at import.
const Tensor* zero_point_operand(Protolift& pl, const ::onnx::NodeProto& node) {
  if (!has_input(node, 2)) return nullptr;
  const Tensor* z = value_of(pl.nxgraph->node(producer(pl, node, 2)));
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
  const Tensor* scale = value_of(pl.nxgraph->node(producer(pl, node, 1)));
  if (!scale) throw ValueError("Cannot retrieve scale for node " + name + ".");
  const NodeData& xd = pl.nxgraph->node(x);
  int64_t axis = a.read.get_int("axis", 1);
  if (axis < 0) axis += static_cast<int64_t>(xd.output_shape().size());
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.set("quant_scale", scale->clone());
  d.set("zero_point", std::move(zero));
  d.set("quant_axis", axis);
  d.set("datatype", std::move(datatype));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.nxgraph, name, std::move(d), {x});
}

void import_QuantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  // Without a zero point the codes are uint8; with one, they take its type.
  if (const Tensor* z = zero_point_operand(pl, node)) {
    Value datatype = pl.nxgraph->node(producer(pl, node, 2)).at("datatype");
    linear_quant(pl, node, "quant", z->clone(), std::move(datatype));
  } else {
    linear_quant(pl, node, "quant", Tensor::from_vector<uint8_t>({0}, {1}), DType::UInt8);
  }
}

void import_DequantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  const Tensor* z = zero_point_operand(pl, node);
  linear_quant(pl, node, "dequant", z ? z->clone() : Tensor::from_vector<int32_t>({0}, {1}), DType::Float32);
}

void unary(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op, std::optional<double> alpha) {
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  if (alpha) d.set("alpha", *alpha);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  set_output_quant(pl, node, d, 3, 4);
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d), {x});
  set_operand_quant(pl, node, 0, 1, 2);
}

void import_QLinearSigmoid(Protolift& pl, const ::onnx::NodeProto& node) { unary(pl, node, "sigmoid", std::nullopt); }

void import_QLinearLeakyRelu(Protolift& pl, const ::onnx::NodeProto& node) {
  NodeAttrs a(pl, node);
  // The operator's own default leak.
  unary(pl, node, "leaky_relu", a.read.get_float("alpha", 0.01));
}

void binary(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op) {
  const std::string& x = producer(pl, node, 0);
  const std::string& y = producer(pl, node, 3);
  const NodeData& xd = pl.nxgraph->node(x);
  const NodeData& yd = pl.nxgraph->node(y);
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
  set_output_quant(pl, node, d, 6, 7);
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d), {x, y});
  set_operand_quant(pl, node, 0, 1, 2);
  set_operand_quant(pl, node, 3, 4, 5);
}

void import_QLinearAdd(Protolift& pl, const ::onnx::NodeProto& node) { binary(pl, node, "add"); }
void import_QLinearMul(Protolift& pl, const ::onnx::NodeProto& node) { binary(pl, node, "mul"); }

// Codes of `value` (in scale s, zero z) expressed in scale so, zero zo of type dt.
Tensor requantised(const Tensor& value, double s, double z, double so, double zo, DType dt) {
  std::vector<double> v = value.to_doubles();
  double lo = 0, hi = 0;
  switch (dt) {
    case DType::Int8: lo = -128, hi = 127; break;
    case DType::UInt8: lo = 0, hi = 255; break;
    case DType::Int16: lo = -32768, hi = 32767; break;
    case DType::UInt16: lo = 0, hi = 65535; break;
    case DType::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    default: throw ValueError("quantised values of type " + std::string(dtype_name(dt)) + " are not supported");
  }
  for (auto& e : v) e = std::clamp(std::nearbyint((e - z) * s / so) + zo, lo, hi);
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
  for (int i = 2; i < node.input_size(); i += 3) {
    const std::string& v = producer(pl, node, i);
    values.push_back(v);
    NodeData& vd = pl.nxgraph->node(v);
    if (!vd.contains("quant_scale")) vd.set("quant_scale", quant_scale(pl, node, i + 1));
    if (!vd.contains("zero_point")) vd.set("zero_point", quant_zero(pl, node, i + 2));
    if (!vd.contains("quant_axis")) vd.set("quant_axis", int64_t{0});
  }
  if (values.empty()) throw ValueError("node '" + name + "' (QLinearConcat) joins no values");
  const NodeData& first = pl.nxgraph->node(values.front());
  IntList out = first.output_shape();
  const int64_t r = static_cast<int64_t>(out.size());
  int64_t axis = a.read.get_int("axis", 0);
  if (axis < -r || axis >= r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside the axes of " + shape_text(out));
  if (axis < 0) axis += r;
  const auto k = static_cast<std::size_t>(axis);
  bool all_nchw = true, all_nhwc = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const NodeData& vd = pl.nxgraph->node(values[i]);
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
  set_output_quant(pl, node, d, 0, 1);
  // A join of constants is computed now, each value's codes carried into the output's scale and
  // zero point first.
  bool constant = true;
  for (const auto& v : values) constant = constant && pl.nxgraph->node(v).contains("np_tensor");
  if (constant) {
    const DType dt = first.get_dtype("datatype");
    const double so = single(d.get_tensor("quant_scale"), "the output scale");
    const double zo = single(d.get_tensor("zero_point"), "the output zero point");
    pl.budget->require(out, DType::Float64, "node '" + name + "' (QLinearConcat): the value");
    std::vector<Tensor> parts;
    for (const auto& v : values) {
      const NodeData& vd = pl.nxgraph->node(v);
      parts.push_back(requantised(vd.get_tensor("np_tensor"), single(vd.get_tensor("quant_scale"), "scale of '" + v + "'"),
                                  single(vd.get_tensor("zero_point"), "zero point of '" + v + "'"), so, zo, dt));
    }
    d.set("np_tensor", concatenate(parts, axis, dt));
  }
  importer::emit(*pl.nxgraph, name, std::move(d));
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
