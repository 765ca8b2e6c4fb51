// Element-wise translators: the shared unary and binary ones with their one-line entries, clamp
// (relu6 for the bounds 0 and 6, a min followed by a max otherwise) and add_n.
#include "oxa/core/errors.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

double first_value(Textlift& tl, const std::string& node) {
  const Tensor& t = tl.nxgraph->node(node).get_tensor("np_tensor");
  if (t.size() == 0) throw ValueError("the clamp bound '" + node + "' holds no value");
  return t.to_doubles()[0];
}

template <const char* Name>
void unary(Textlift& tl, const Operation& op) {
  tl.import_unary(op, Name);
}
template <const char* Name>
void binary(Textlift& tl, const Operation& op) {
  tl.import_binary(op, Name);
}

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
  std::optional<double> lo = a.is_identifier() ? std::optional<double>(first_value(tl, a.text)) : literal(a);
  std::optional<double> hi = b.is_identifier() ? std::optional<double>(first_value(tl, b.text)) : literal(b);
  if (lo && hi && *lo == 0.0 && *hi == 6.0) {
    importer::emit(*tl.nxgraph, n, NodeData{{"op", std::string("relu6")}, {"x", x}, {"output_shape", xn.output_shape()}}, {x});
    return;
  }
  // Literal bounds become constants, so that every bound is carried.
  std::string b_name = tl.operand_or_literal(op, "b", n + "_b");
  std::string min_name = tl.generated_name(n + "_min");
  IntList min_shape = tl.calc_binary_output(n, xn, tl.nxgraph->node(b_name), x, b_name);
  importer::emit(*tl.nxgraph, min_name,
                 NodeData{{"op", std::string("min")}, {"x", x}, {"y", b_name}, {"output_shape", min_shape}}, {x, b_name});
  std::string a_name = tl.operand_or_literal(op, "a", n + "_a");
  NodeData min_only{{"output_shape", min_shape}};
  IntList shape = tl.calc_binary_output(n, min_only, tl.nxgraph->node(a_name), min_name, a_name);
  importer::emit(*tl.nxgraph, n, NodeData{{"op", std::string("max")}, {"x", min_name}, {"y", a_name}, {"output_shape", shape}},
                 {min_name, a_name});
}

void import_add_n(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const NValue& list = Textlift::operand(op, "x");
  StrList values;
  for (const auto& v : list.items) {
    if (!v.is_identifier()) throw TypeError("add_n operands must be tensors, not the literal " + repr(v));
    values.push_back(v.text);
  }
  if (values.empty()) throw ValueError("add_n needs at least one operand");
  IntList shape = tl.nxgraph->node(values[0]).output_shape();
  importer::emit(*tl.nxgraph, n, NodeData{{"op", std::string("add_n")}, {"values", values}, {"output_shape", shape}}, values);
}

constexpr char kAbs[] = "abs", kElu[] = "elu", kExp[] = "exp", kLeakyRelu[] = "leaky_relu", kLog[] = "log",
               kNeg[] = "neg", kPrelu[] = "prelu", kRelu[] = "relu", kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid",
               kSoftsign[] = "softsign", kSqr[] = "sqr", kSqrt[] = "sqrt", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kSub[] = "sub", kMul[] = "mul", kDiv[] = "div", kPow[] = "pow";

}  // namespace

// The unary node; prelu carries its slopes as the operand `scales` (a literal slope becomes the
// constant <name>_alpha), leaky_relu and elu their `alpha`.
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
  } else if (op_name == "leaky_relu" || op_name == "elu") {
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
  t.add("elu", unary<kElu>);
  t.add("exp", unary<kExp>);
  t.add("leaky_relu", unary<kLeakyRelu>);
  t.add("log", unary<kLog>);
  t.add("mul", binary<kMul>);
  t.add("neg", unary<kNeg>);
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
