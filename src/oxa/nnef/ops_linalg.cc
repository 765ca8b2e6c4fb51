// Linear-algebra translators: linear, matmul and batch normalisation.
#include <optional>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"
#include "oxa/rewrite/steps.h"

namespace oxa::nnef {

namespace {

// The bias of linear, always a node: the named tensor, or a new constant holding the literal.
// No bias, or a literal 0, becomes a [1, units] constant of zeros, since the written layer
// takes its bias as an input.
std::string linear_bias(Textlift& tl, const Operation& op, const std::string& n, int64_t units) {
  const NValue* b = find_arg(op.inputs, "bias");
  if (b && b->is_identifier()) return b->text;
  double v = !b ? 0.0 : b->kind == NValue::Kind::Integer ? double(b->i) : b->kind == NValue::Kind::Scalar ? b->f : 1.0;
  if (v != 0.0) return tl.operand_or_literal(op, "bias", n + "_bias");
  const std::string name = tl.fresh_name(n + "_bias");
  tl.budget()->require({1, units}, DType::Float32, "the zero bias of '" + n + "'");
  importer::emit(*tl.graph(), name,
                 NodeData{{"op", std::string("constant")},
                          {"shape", IntList{1, units}},
                          {"output_shape", IntList{1, units}},
                          {"np_tensor", Tensor(DType::Float32, {1, units})},
                          {"np_dtype", DType::Float32}},
                 {});
  return name;
}

void import_linear(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& a = Textlift::operand_name(op, "input");
  IntList as = tl.graph()->node(a).output_shape();
  const std::string& b = Textlift::operand_name(op, "filter");
  IntList bs = tl.graph()->node(b).output_shape();
  if (as.empty() || bs.empty()) throw IndexError("list index out of range");
  const std::string bias = linear_bias(tl, op, n, bs[0]);
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("linear")}, {"A", a}, {"B", b}, {"bias", bias}, {"output_shape", IntList{as[0], bs[0]}}},
                 {a, b, bias});
}

// A product over the last two axes; the axes before them (batch axes, as many in A as in B)
// broadcast. A constant 2-D B read transposed is transposed here (the node's transposeB becomes
// false): in place when this product is its only reader and reads it as B alone, else into a new
// constant. 4-D operands are refused: the graph holds 4-D data NHWC, where their last two axes
// are not the document's.
void import_matmul(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "C");
  const std::string& a = Textlift::operand_name(op, "A");
  std::string b = Textlift::operand_name(op, "B");
  OpAttrs at(op, n);
  bool ta = at.flag("transposeA"), tb = at.flag("transposeB");
  IntList sa = tl.graph()->node(a).output_shape();
  IntList sb = tl.graph()->node(b).output_shape();
  if (sa.size() < 2 || sb.size() < 2) tl.shape_failure(n, {a, b}, "Matmul operands must have at least two dimensions");
  if (sa.size() != sb.size())
    tl.shape_failure(n, {a, b}, "Matmul operands of " + std::to_string(sa.size()) + " and " + std::to_string(sb.size()) + " dimensions");
  if (sa.size() == 4)
    Textlift::cannot_convert(op, n, "its operands are 4-D, which the converted graph holds NHWC, so that their last two axes are not the document's");
  const std::size_t r = sa.size();
  IntList out;
  for (std::size_t k = 0; k + 2 < r; ++k) {
    if (sa[k] != sb[k] && sa[k] != 1 && sb[k] != 1)
      tl.shape_failure(n, {a, b}, "Matmul batch extents " + value_repr(Value(sa)) + " and " + value_repr(Value(sb)) + " do not broadcast");
    out.push_back(sa[k] == 1 ? sb[k] : sa[k]);
  }
  out.push_back(ta ? sa[r - 1] : sa[r - 2]);
  out.push_back(tb ? sb[r - 2] : sb[r - 1]);
  NodeData& bn = tl.graph()->node(b);
  // A constant right-hand side read transposed is turned now.
  std::optional<steps::Try<"nnef_fold:transposed_constant">> turned;
  if (tb) {
    turned.emplace();
    turned->check("constant_rhs", bn.op() == "constant");
  }
  if (tb && turned->require("two_d", r == 2)) {
    turned->fired();
    Tensor t = kernels::transpose(bn.get_tensor("np_tensor"), {1, 0});
    IntList ts{sb[1], sb[0]};
    if (tl.readers(b) > 1 || tl.is_output(b) || b == a) {
      std::string fresh = tl.fresh_name(b + "_transposed");
      NodeData c = bn;
      c.set("np_tensor", t);
      c.set("output_shape", ts);
      c.set("shape", ts);
      importer::emit(*tl.graph(), fresh, std::move(c), {});
      b = fresh;
    } else {
      bn.set("np_tensor", t);
      bn.set("output_shape", ts);
      bn.set("shape", ts);
    }
    tb = false;
    sb = ts;
  }
  int64_t ka = ta ? sa[r - 2] : sa[r - 1], kb = tb ? sb[r - 1] : sb[r - 2];
  if (ka != kb)
    tl.shape_failure(n, {a, b}, "Matmul inner extents " + std::to_string(ka) + " and " + std::to_string(kb) + " do not match");
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("matmul")}, {"A", a}, {"B", b}, {"transposeA", ta}, {"transposeB", tb}, {"output_shape", out}},
                 {a, b});
}

void import_batch_normalization(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList shape = tl.graph()->node(in).output_shape();
  StrList names{in};
  for (const char* p : {"mean", "variance", "offset", "scale"}) {
    const NValue& v = Textlift::operand(op, p);
    if (v.is_identifier()) tl.graph()->node(v.text);  // KeyError when it is no node
  }
  for (const char* p : {"mean", "variance", "offset", "scale"}) names.push_back(tl.operand_or_literal(op, p, n + "_" + p));
  OpAttrs a(op, n);
  double eps = a.read.get_float("epsilon");
  std::string eps_name = tl.fresh_name(n + "_eps");
  importer::emit(*tl.graph(), eps_name,
                 NodeData{{"op", std::string("constant")}, {"shape", IntList{1}}, {"dtype", DType::Float32},
                          {"np_tensor", Tensor::from_vector<double>({eps}, {1})}, {"output_shape", IntList{1}}},
                 {});
  names.push_back(eps_name);
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("batch_normalization")}, {"input", in}, {"mean", names[1]}, {"variance", names[2]},
                          {"offset", names[3]}, {"scale", names[4]}, {"epsilon", eps_name}, {"output_shape", shape}},
                 names);
}

}  // namespace

void register_linalg(OpTable& t) {
  t.add("batch_normalization", import_batch_normalization);
  t.add("linear", import_linear);
  t.add("matmul", import_matmul);
}

}  // namespace oxa::nnef
