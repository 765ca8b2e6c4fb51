// Element-wise translators: the shared arithmetic and the one-line translators that hand their
// node to it, Cast, the activations (LeakyRelu, Clip, Softmax, the hard swish custom op) and
// Constant.
#include <algorithm>
#include <limits>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/attrs.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/import/typed_expansions.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"

namespace oxa::protolift {

IntList Protolift::calc_binary_shape(const IntList& x, const IntList& y) {
  Shape a(x.begin(), x.end()), b(y.begin(), y.end());
  // An unknown extent is written -1; anything below 0 counts as unknown.
  for (auto& e : a) e = e < 0 ? -1 : e;
  for (auto& e : b) e = e < 0 ? -1 : e;
  Shape out = kernels::broadcast_shapes(a, b);
  return IntList(out.begin(), out.end());
}

void Protolift::import_unary(const ::onnx::NodeProto& node, const std::string& op) {
  const std::string& name = output_name(node);
  const std::string& x = producer(*this, node, 0);
  const NodeData& xd = graph_->node(x);
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.set("datatype", xd.get_dtype("datatype"));
  d.set("format", xd.get_str("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*graph_, name, std::move(d));
}

void Protolift::import_binary(const ::onnx::NodeProto& node, const std::string& op) {
  const std::string& name = output_name(node);
  const std::string& x = producer(*this, node, 0);
  const std::string& y = producer(*this, node, 1);
  const NodeData& xd = graph_->node(x);
  const NodeData& yd = graph_->node(y);
  IntList shape = calc_binary_shape(xd.output_shape(), yd.output_shape());
  std::string format = xd.output_shape() == shape ? xd.get_str("format") : yd.get_str("format");
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.set("y", y);
  d.set("datatype", xd.get_dtype("datatype"));
  d.set("format", std::move(format));
  d.set("output_shape", shape);
  // Arithmetic on two constants (shape computations such as Shape, Gather, Div feeding a
  // Slice) is computed now, so that what reads it finds a value.
  const Tensor* xv = value_of(xd);
  const Tensor* yv = value_of(yd);
  // Past the budget it is left to the runtime. ONNX divides integers toward zero: numpy's floor
  // division agrees on non-negative values, and a division by zero stays an operation.
  const bool folds = op == "add" || op == "sub" || op == "mul" || op == "div";
  if (folds && xv && yv) {
    const Tensor& a = *xv;
    const Tensor& b = *yv;
    auto all = [](const Tensor& t, auto pred) {
      const auto v = t.to_ints();
      return std::all_of(v.begin(), v.end(), pred);
    };
    const bool integers = op == "div" && is_integer(a.dtype());
    const bool divides = !integers || (is_integer(b.dtype()) && all(a, [](int64_t v) { return v >= 0; }) &&
                                       all(b, [](int64_t v) { return v > 0; }));
    importer::ConstantFold<"onnx_fold:constant_fold"> constant;
    if (constant.may(*budget_, value_bytes(shape, promote_types(a.dtype(), b.dtype())), true, divides)) {
      Tensor value = op == "add" ? kernels::add(a, b)
                     : op == "sub" ? kernels::sub(a, b)
                     : op == "mul" ? kernels::mul(a, b)
                     : integers ? kernels::floor_divide(a, b)
                                : kernels::divide(a, b);
      importer::store_value(d, std::move(value), constant);
    }
  }
  importer::emit(*graph_, name, std::move(d), {x, y});
}

namespace {

template <const char* Op>
void unary(Protolift& pl, const ::onnx::NodeProto& node) { pl.import_unary(node, Op); }
template <const char* Op>
void binary(Protolift& pl, const ::onnx::NodeProto& node) { pl.import_binary(node, Op); }

constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div", kPow[] = "pow";
constexpr char kExp[] = "exp", kLog[] = "log", kSigmoid[] = "sigmoid", kTanh[] = "tanh";

// Relu of unsigned integers takes max(c, 0) = c: the identity, which moves codes unchanged (a
// relu layer would take the maximum of their real values and 0). Of signed codes it is a relu of
// codes of zero point 0 (codes.cc).
void import_Relu(Protolift& pl, const ::onnx::NodeProto& node) {
  if (is_unsigned_integer(pl.operand(node, 0).get_dtype("datatype"))) {
    import_Identity(pl, node);
    return;
  }
  pl.import_unary(node, "relu");
}

// The value becomes a constant node; no edges. It is the tensor under `value`, or (operator set
// 12 on) a float32 or int64 scalar under value_float or value_int, a vector under value_floats or
// value_ints.
void import_Constant(Protolift& pl, const ::onnx::NodeProto& node) {
  NodeAttrs a(pl, node);
  Tensor t;
  if (a.read.has("value")) {
    t = a.read.get_tensor("value");
  } else if (a.read.has("value_float")) {
    t = Tensor::from_vector<float>({static_cast<float>(a.read.get_float("value_float"))}, {});
  } else if (a.read.has("value_int")) {
    t = Tensor::from_vector<int64_t>({a.read.get_int("value_int")}, {});
  } else if (a.read.has("value_floats")) {
    const FloatList v = a.read.get_floats("value_floats");
    t = Tensor::from_vector<float>(std::vector<float>(v.begin(), v.end()), {static_cast<int64_t>(v.size())});
  } else if (a.read.has("value_ints")) {
    const IntList v = a.read.get_ints("value_ints");
    t = Tensor::from_vector<int64_t>(std::vector<int64_t>(v.begin(), v.end()), {static_cast<int64_t>(v.size())});
  } else {
    for (const char* key : {"value_string", "value_strings", "sparse_value"})
      if (has_attribute(node, key))
        throw ValueError("node '" + pl.output_name(node) + "' (Constant) holds its value under " + key +
                         ", which is not converted: only numbers are");
    // The operator's own text for a missing value: the key.
    throw_with_note(KeyError("value"), "node '" + pl.output_name(node) +
                                           "' (Constant) has none of the attributes value, value_float, "
                                           "value_floats, value_int and value_ints");
  }
  pl.graph()->add_node(pl.output_name(node), constant_node(std::move(t)));
}

void import_Cast(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  DType dt = xd.get_dtype("datatype");
  if (a.read.has("to")) {
    dt = element_type(a.read.get_int("to"), "node '" + pl.output_name(node) + "' (Cast) converts to");
  }
  NodeData d;
  d.set("op", std::string("cast"));
  d.set("x", x);
  d.set("datatype", dt);
  d.set("format", std::string("none"));
  d.set("output_shape", xd.output_shape());
  if (const Tensor* t = value_of(xd)) {
    pl.budget()->require(t->shape(), dt, "node '" + pl.output_name(node) + "' (Cast): the value");
    d.set("np_tensor", kernels::cast(*t, dt));
  }
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_Clip(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const float inf = std::numeric_limits<float>::infinity();
  auto bound = [&](int k, const char* attr, const char* suffix, float fallback) -> std::string {
    if (node.input_size() > 1) {
      if (has_input(node, k)) return producer(pl, node, k);
    } else if (a.read.has(attr)) {
      fallback = static_cast<float>(a.read.get_float(attr));
    } else {
      print_line(std::string("WARNING: attribute ") + attr + " not detected. Using default values of " +
                 (fallback < 0 ? "negative" : "positive") + " infinity.");
    }
    // A bound the node leaves open is the infinity on its side.
    const std::string c = pl.names().fresh(*pl.graph(), name + suffix);
    pl.graph()->add_node(c, constant_node(Tensor::from_vector<float>({fallback}, {1})));
    return c;
  };
  const std::string lo = bound(1, "min", "_lx_min", -inf);
  const std::string hi = bound(2, "max", "_lx_max", inf);
  const NodeData& xd = pl.graph()->node(x);
  NodeData d;
  d.set("op", std::string("clip"));
  d.set("input", x);
  d.set("min", lo);
  d.set("max", hi);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.graph(), name, std::move(d), {x, lo, hi});
}

void import_Softmax(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  const int64_t r = static_cast<int64_t>(xd.output_shape().size());
  // The axes are written out: before operator set 13 Softmax normalises over every axis from
  // `axis` (default 1) on, the input flattened there; from 13 over `axis` alone (default -1).
  IntList axes;
  if (pl.opset() < 13) {
    for (int64_t k = normal_axis(a, "axis", a.read.get_int("axis", 1), r); k < r; ++k) axes.push_back(k);
  } else {
    axes = {normal_axis(a, "axis", a.read.get_int("axis", -1), r)};
  }
  NodeData d;
  d.set("op", std::string("softmax"));
  d.set("x", x);
  d.set("axes", axes);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_LeakyRelu(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  NodeData d;
  d.set("op", std::string("leaky_relu"));
  d.set("x", x);
  d.set("alpha", a.read.get_float("alpha", 0.01));
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_TFL_HARD_SWISH(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& n = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList s = xd.output_shape();
  const DType dt = xd.get_dtype("datatype");
  const Value format = xd.at("format");
  if (dt != DType::Float32) {
    NodeData d;
    d.set("op", std::string("swish"));
    d.set("x", x);
    d.set("hard", int64_t{1});
    d.set("beta", int64_t{1});
    d.set("datatype", dt);
    d.set("format", format);
    d.set("output_shape", s);
    importer::emit(*pl.graph(), n, std::move(d));
    return;
  }
  Graph& g = *pl.graph();
  const importer::Expansion e{g, [&](const std::string& hint) { return pl.names().fresh(g, hint); },
                              NodeData{{"format", format}, {"datatype", dt}},
                              NodeData{{"datatype", dt}, {"format", std::string("none")}}, dt};
  importer::emit_hard_swish(e, n, x, s);
}

}  // namespace

void register_elementwise(OpTable& t) {
  t.add("Add", binary<kAdd>);
  t.add("Sub", binary<kSub>);
  t.add("Mul", binary<kMul>);
  t.add("Div", binary<kDiv>);
  t.add("Pow", binary<kPow>);
  t.add("Exp", unary<kExp>);
  t.add("Log", unary<kLog>);
  t.add("Relu", import_Relu);
  t.add("Sigmoid", unary<kSigmoid>);
  t.add("Tanh", unary<kTanh>);
  t.add("Constant", import_Constant);
  t.add("Cast", import_Cast);
  t.add("Clip", import_Clip);
  t.add("LeakyRelu", import_LeakyRelu);
  t.add("Softmax", import_Softmax);
  t.add("TFL_HARD_SWISH", import_TFL_HARD_SWISH);
}

}  // namespace oxa::protolift
