// Element-wise translators: the shared unary and binary ones with their one-line entries, clamp
// (relu6 for the bounds 0 and 6, subtractions and relus otherwise), and add_n, neg and elu, which
// the file has no layer types for (the importer kit's expansions).
#include "oxa/core/errors.h"
#include "oxa/import/frame.h"
#include "oxa/import/untyped.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

// The value every item of a constant bound holds, or nullopt when they differ or the bound is
// computed.
std::optional<double> uniform_value(Textlift& tl, const std::string& node) {
  const NodeData& d = tl.nxgraph->node(node);
  if (d.op() != "constant" || !d.contains("np_tensor")) return std::nullopt;
  const Tensor& t = d.get_tensor("np_tensor");
  if (t.size() == 0) throw ValueError("the clamp bound '" + node + "' holds no value");
  const std::vector<double> v = t.to_doubles();
  for (double d : v)
    if (d != v[0]) return std::nullopt;
  return v[0];
}

template <const char* Name>
void unary(Textlift& tl, const Operation& op) {
  tl.import_unary(op, Name);
}
template <const char* Name>
void binary(Textlift& tl, const Operation& op) {
  tl.import_binary(op, Name);
}

// clamp(x, a, b) = max(min(x, b), a), written with the layers the file has: min(x, b) is
// x - relu(x - b) and max(m, a) is a + relu(m - a) (relu(m) alone when a is the literal 0).
void import_clamp(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const std::string& x = Textlift::operand_name(op, "x");
  const NodeData& xn = tl.nxgraph->node(x);
  const NValue& a = Textlift::operand(op, "a");
  const NValue& b = Textlift::operand(op, "b");
  auto literal = [](const NValue& v) -> std::optional<double> {
    if (v.kind == NValue::Kind::Integer) return double(v.i);
    if (v.kind == NValue::Kind::Scalar) return v.f;
    return std::nullopt;
  };
  std::optional<double> lo = a.is_identifier() ? uniform_value(tl, a.text) : literal(a);
  std::optional<double> hi = b.is_identifier() ? uniform_value(tl, b.text) : literal(b);
  if (lo && hi && *lo == 0.0 && *hi == 6.0) {
    importer::emit(*tl.nxgraph, n, NodeData{{"op", std::string("relu6")}, {"x", x}, {"output_shape", xn.output_shape()}}, {x});
    return;
  }
  auto binary_node = [&](const std::string& name, const char* kind, const std::string& l, const std::string& r) {
    IntList shape = tl.calc_binary_output(name, tl.nxgraph->node(l), tl.nxgraph->node(r), l, r);
    importer::emit(*tl.nxgraph, name, NodeData{{"op", std::string(kind)}, {"x", l}, {"y", r}, {"output_shape", shape}}, {l, r});
    return name;
  };
  auto relu_node = [&](const std::string& name, const std::string& in) {
    importer::emit(*tl.nxgraph, name,
                   NodeData{{"op", std::string("relu")}, {"x", in}, {"output_shape", tl.nxgraph->node(in).output_shape()}}, {in});
    return name;
  };
  // Literal bounds become constants, so that every bound is carried.
  std::string b_name = tl.operand_or_literal(op, "b", n + "_b");
  std::string over = binary_node(tl.fresh_name(n + "_over"), "sub", x, b_name);
  std::string cut = relu_node(tl.fresh_name(n + "_cut"), over);
  std::string min = binary_node(tl.fresh_name(n + "_min"), "sub", x, cut);
  if (!a.is_identifier() && lo && *lo == 0.0) {
    relu_node(n, min);
    return;
  }
  std::string a_name = tl.operand_or_literal(op, "a", n + "_a");
  std::string above = binary_node(tl.fresh_name(n + "_above"), "sub", min, a_name);
  std::string lift = relu_node(tl.fresh_name(n + "_lift"), above);
  binary_node(n, "add", lift, a_name);
}

// How the expansions of the importer kit add nodes to the document's graph: float32 constants
// ([1], as a literal operand is), generated names.
importer::Expansion expansion(Textlift& tl) {
  return {*tl.nxgraph, [&tl](const std::string& hint) { return tl.fresh_name(hint); }, {},
          NodeData{{"shape", IntList{1}}, {"np_dtype", DType::Float32}}, DType::Float32};
}

// The file has no layer type for a sum of n tensors: a chain of additions.
void import_add_n(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const NValue& list = Textlift::operand(op, "x");
  StrList values;
  for (const auto& v : list.items) {
    if (!v.is_identifier()) throw TypeError("add_n operands must be tensors, not the literal " + repr(v));
    if (!tl.nxgraph->has_node(v.text)) throw KeyError(v.text);
    values.push_back(v.text);
  }
  if (values.empty()) throw ValueError("add_n needs at least one operand");
  IntList shape = tl.nxgraph->node(values[0]).output_shape();
  importer::emit_add_n(expansion(tl), n, values, shape);
}

// The file has no layer type for neg and elu: x · (−1), and elu with its alpha written with relu,
// exp and arithmetic.
void import_neg(Textlift& tl, const Operation& op) {
  const std::string& x = Textlift::operand_name(op, "x");
  importer::emit_neg(expansion(tl), Textlift::result_name(op, "y"), x, tl.nxgraph->node(x).output_shape());
}

void import_elu(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const std::string& x = Textlift::operand_name(op, "x");
  const double alpha = OpAttrs(op, n).read.get_float("alpha", 1.0);
  importer::emit_elu(expansion(tl), n, x, tl.nxgraph->node(x).output_shape(), alpha);
}

constexpr char kAbs[] = "abs", kExp[] = "exp", kLeakyRelu[] = "leaky_relu", kLog[] = "log", kPrelu[] = "prelu",
               kRelu[] = "relu", kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid", kSoftsign[] = "softsign", kSqr[] = "sqr",
               kSqrt[] = "sqrt", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div", kPow[] = "pow";

}  // namespace

// The unary node; prelu carries its slopes as the operand `scales` (a literal slope becomes the
// constant <name>_alpha), leaky_relu its `alpha`.
void Textlift::import_unary(const Operation& op, const std::string& op_name) {
  const std::string& n = result_name(op, "y");
  const std::string& x = operand_name(op, "x");
  NodeData data{{"op", op_name}, {"x", x}, {"output_shape", nxgraph->node(x).output_shape()}};
  StrList operands{x};
  if (op_name == "prelu") {
    std::string scales = operand_or_literal(op, "alpha", n + "_alpha");
    if (!nxgraph->has_node(scales)) throw KeyError(scales);
    data.set("scales", scales);
    operands.push_back(scales);
  } else if (op_name == "leaky_relu") {
    OpAttrs a(op, n);
    data.set("alpha", a.read.get_float("alpha", 1.0));
  }
  importer::emit(*nxgraph, n, std::move(data), operands);
}

void Textlift::import_binary(const Operation& op, const std::string& op_name) {
  const std::string& n = result_name(op, "z");
  std::string x = operand_or_literal(op, "x", n + "_x");
  std::string y = operand_or_literal(op, "y", n + "_y");
  IntList shape = calc_binary_output(n, nxgraph->node(x), nxgraph->node(y), x, y);
  importer::emit(*nxgraph, n, NodeData{{"op", op_name}, {"x", x}, {"y", y}, {"output_shape", shape}}, {x, y});
}

void register_elementwise(OpTable& t) {
  t.add("abs", unary<kAbs>);
  t.add("add", binary<kAdd>);
  t.add("add_n", import_add_n);
  t.add("clamp", import_clamp);
  t.add("div", binary<kDiv>);
  t.add("elu", import_elu);
  t.add("exp", unary<kExp>);
  t.add("leaky_relu", unary<kLeakyRelu>);
  t.add("log", unary<kLog>);
  t.add("mul", binary<kMul>);
  t.add("neg", import_neg);
  t.add("pow", binary<kPow>);
  t.add("prelu", unary<kPrelu>);
  t.add("relu", unary<kRelu>);
  t.add("rsqrt", unary<kRsqrt>);
  t.add("sigmoid", unary<kSigmoid>);
  t.add("softsign", unary<kSoftsign>);
  t.add("sqr", unary<kSqr>);
  t.add("sqrt", unary<kSqrt>);
  t.add("sub", binary<kSub>);
  t.add("tanh", unary<kTanh>);
}

}  // namespace oxa::nnef
