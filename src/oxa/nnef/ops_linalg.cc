// Linear-algebra translators: linear, matmul and batch normalisation.
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

// The bias of linear: a tensor name, or 0.0 for no bias; a literal other than 0 becomes a constant.
Value linear_bias(Textlift& tl, const Operation& op, const std::string& n) {
  const NValue* b = find_arg(op.inputs, "bias");
  if (!b) return 0.0;
  if (b->is_identifier()) return b->text;
  double v = b->kind == NValue::Kind::Integer ? double(b->i) : b->kind == NValue::Kind::Scalar ? b->f : 1.0;
  if (v == 0.0) return 0.0;
  return tl.operand_or_literal(op, "bias", n + "_bias");
}

void import_linear(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& a = Textlift::operand_name(op, "input");
  IntList as = tl.nxgraph->node(a).output_shape();
  const std::string& b = Textlift::operand_name(op, "filter");
  IntList bs = tl.nxgraph->node(b).output_shape();
  if (as.empty() || bs.empty()) throw IndexError("list index out of range");
  Value bias = linear_bias(tl, op, n);
  StrList operands{a, b};
  if (const auto* s = std::get_if<std::string>(&bias)) operands.push_back(*s);
  importer::emit(*tl.nxgraph, n,
                 NodeData{{"op", std::string("linear")}, {"A", a}, {"B", b}, {"bias", bias}, {"output_shape", IntList{as[0], bs[0]}}},
                 operands);
}

// A constant B read transposed is transposed here (the node's transposeB becomes false): in
// place when this product is its only reader, else into a new constant.
void import_matmul(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "C");
  const std::string& a = Textlift::operand_name(op, "A");
  std::string b = Textlift::operand_name(op, "B");
  OpAttrs at(op, n);
  bool ta = at.flag("transposeA"), tb = at.flag("transposeB");
  IntList sa = tl.nxgraph->node(a).output_shape();
  IntList sb = tl.nxgraph->node(b).output_shape();
  if (sa.size() < 2 || sb.size() < 2) tl.shape_failure(n, {a, b}, "Matmul operands must have at least two dimensions");
  IntList out{ta ? sa.back() : sa[0], tb ? sb[0] : sb.back()};
  NodeData& bn = tl.nxgraph->node(b);
  if (tb && bn.op() == "constant") {
    if (sb.size() != 2) tl.shape_failure(n, {a, b}, "Matmul operands must have two dimensions");
    Tensor t = kernels::transpose(bn.get_tensor("np_tensor"), {1, 0});
    IntList ts{sb[1], sb[0]};
    if (tl.readers(b) > 1 || tl.is_output(b)) {
      std::string fresh = tl.fresh_name(b + "_transposed");
      NodeData c = bn;
      c.set("np_tensor", t);
      c.set("output_shape", ts);
      c.set("shape", ts);
      importer::emit(*tl.nxgraph, fresh, std::move(c), {});
      b = fresh;
    } else {
      bn.set("np_tensor", t);
      bn.set("output_shape", ts);
      bn.set("shape", ts);
    }
    tb = false;
    sb = ts;
  }
  int64_t ka = ta ? sa[0] : sa[1], kb = tb ? sb[1] : sb[0];
  if (ka != kb)
    tl.shape_failure(n, {a, b}, "Matmul inner extents " + std::to_string(ka) + " and " + std::to_string(kb) + " do not match");
  importer::emit(*tl.nxgraph, n,
                 NodeData{{"op", std::string("matmul")}, {"A", a}, {"B", b}, {"transposeA", ta}, {"transposeB", tb}, {"output_shape", out}},
                 {a, b});
}

void import_batch_normalization(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList shape = tl.nxgraph->node(in).output_shape();
  StrList names{in};
  for (const char* p : {"mean", "variance", "offset", "scale"}) {
    const NValue& v = Textlift::operand(op, p);
    if (v.is_identifier()) tl.nxgraph->node(v.text);  // KeyError when it is no node
  }
  for (const char* p : {"mean", "variance", "offset", "scale"}) names.push_back(tl.operand_or_literal(op, p, n + "_" + p));
  OpAttrs a(op, n);
  double eps = a.read.get_float("epsilon");
  std::string eps_name = tl.generated_name(n + "_eps");
  importer::emit(*tl.nxgraph, eps_name,
                 NodeData{{"op", std::string("constant")}, {"shape", IntList{1}}, {"dtype", DType::Float32},
                          {"np_tensor", Tensor::from_vector<double>({eps}, {1})}, {"output_shape", IntList{1}}},
                 {});
  names.push_back(eps_name);
  importer::emit(*tl.nxgraph, n,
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
