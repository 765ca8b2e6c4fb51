// The shared element-wise translators and the one-line translators that hand their node to them.
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/attrs.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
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
  const NodeData& xd = nxgraph->node(x);
  NodeData d;
  d.set("op", op);
  d.set("x", x);
  d.set("datatype", xd.get_dtype("datatype"));
  d.set("format", xd.get_str("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*nxgraph, name, std::move(d));
}

void Protolift::import_binary(const ::onnx::NodeProto& node, const std::string& op) {
  const std::string& name = output_name(node);
  const std::string& x = producer(*this, node, 0);
  const std::string& y = producer(*this, node, 1);
  const NodeData& xd = nxgraph->node(x);
  const NodeData& yd = nxgraph->node(y);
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
  const Value* xv = xd.find("np_tensor");
  const Value* yv = yd.find("np_tensor");
  // Past the budget it is left to the runtime.
  const bool folds = op == "add" || op == "sub" || op == "mul" || op == "div";
  if (folds && xv && yv && std::holds_alternative<Tensor>(*xv) && std::holds_alternative<Tensor>(*yv) &&
      budget->take(shape, promote_types(std::get<Tensor>(*xv).dtype(), std::get<Tensor>(*yv).dtype()))) {
    const Tensor& a = std::get<Tensor>(*xv);
    const Tensor& b = std::get<Tensor>(*yv);
    std::optional<Tensor> value;
    if (op == "add") value = kernels::add(a, b);
    else if (op == "sub") value = kernels::sub(a, b);
    else if (op == "mul") value = kernels::mul(a, b);
    else if (op == "div" && !is_integer(a.dtype())) value = kernels::divide(a, b);
    else if (op == "div" && is_integer(b.dtype())) {
      // ONNX divides integers toward zero: numpy's floor division agrees on non-negative values.
      auto nonneg = [](const Tensor& t) {
        for (int64_t v : t.to_ints())
          if (v < 0) return false;
        return true;
      };
      auto nonzero = [](const Tensor& t) {
        for (int64_t v : t.to_ints())
          if (v == 0) return false;
        return true;
      };
      if (nonneg(a) && nonneg(b) && nonzero(b)) value = kernels::floor_divide(a, b);
    }
    if (value) importer::store_value(d, std::move(*value));
  }
  importer::emit(*nxgraph, name, std::move(d), {x, y});
}

namespace {

template <const char* Op>
void unary(Protolift& pl, const ::onnx::NodeProto& node) { pl.import_unary(node, Op); }
template <const char* Op>
void binary(Protolift& pl, const ::onnx::NodeProto& node) { pl.import_binary(node, Op); }

constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div", kPow[] = "pow";
constexpr char kExp[] = "exp", kLog[] = "log", kRelu[] = "relu", kSigmoid[] = "sigmoid", kTanh[] = "tanh";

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
      if (a.read.has(key) || has_attribute(node, key))
        throw ValueError("node '" + pl.output_name(node) + "' (Constant) holds its value under " + key +
                         ", which is not converted: only numbers are");
    // The operator's own text for a missing value: the key.
    throw_with_note(KeyError("value"), "node '" + pl.output_name(node) +
                                           "' (Constant) has none of the attributes value, value_float, "
                                           "value_floats, value_int and value_ints");
  }
  pl.nxgraph->add_node(pl.output_name(node), constant_node(std::move(t)));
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
  t.add("Relu", unary<kRelu>);
  t.add("Sigmoid", unary<kSigmoid>);
  t.add("Tanh", unary<kTanh>);
  t.add("Constant", import_Constant);
}

}  // namespace oxa::protolift
