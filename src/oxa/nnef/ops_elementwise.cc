// Element-wise translators: the shared unary and binary ones with their one-line entries, clamp
// (relu and relu6 layers for constant bounds, reductions for computed ones), and add_n, neg and elu, which
// the file has no layer types for (the importer kit's expansions).
#include <algorithm>
#include <cmath>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/frame.h"
#include "oxa/import/typed_expansions.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"
#include "oxa/rewrite/steps.h"

namespace oxa::nnef {

namespace {

// The value every item of a constant bound holds, or nullopt when they differ or the bound is
// computed.
std::optional<double> uniform_value(Textlift& tl, const std::string& node) {
  const NodeData& d = tl.graph()->node(node);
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

// A constant bound's values (float32), its shape extended with 1s at the end to `rank`, as the
// document broadcasts it; nullopt for a bound that is computed.
std::optional<Tensor> bound_values(Textlift& tl, const NValue& v, std::size_t rank) {
  Tensor t;
  if (v.is_identifier()) {
    const NodeData& d = tl.graph()->node(v.text);
    if (d.op() != "constant" || !d.contains("np_tensor")) return std::nullopt;
    t = kernels::cast(d.get_tensor("np_tensor"), DType::Float32);
  } else if (v.is_number()) {
    t = Tensor::from_vector<float>({static_cast<float>(v.kind == NValue::Kind::Integer ? double(v.i) : v.f)}, {1});
  } else {
    return std::nullopt;
  }
  Shape shape = t.shape();
  if (shape.size() < rank) shape.resize(rank, 1);
  return t.reshaped(shape);
}

// clamp(x, a, b) = max(min(x, b), a), written with the layers the file has (it has no minimum or
// maximum layer).
//  - Constant bounds from 0: relu6 of x scaled so that [0, b] spans [0, 6], scaled back:
//    relu6(x · k) · s with k = 6 / b, s = b / 6 (both 0 where b ≤ 0, which gives 0): within a
//    rounding or two of x, or of the bound (relu6 alone for the bounds 0 and 6).
//  - Other constant bounds: min(h, b) = h − relu(h − b), then max(m, a) = m + relu(a − m), which
//    leave a value inside [a, b] exactly as it is (a shift of x by a would not: x − a loses the
//    low digits of an x near 0). h is x held to [−C, C] (C = 6 · 2^j, at least twice every finite
//    bound) by relu6(x · 2^−j) − relu6(−x · 2^−j), scaled back, which keeps every value of that
//    range as it is; beyond it h − b would round away what tells h from b (h − (h − b) is 0 for
//    h = 1e9, NaN for +inf).
//  - A computed bound, or one that holds an infinity: min(x, b), then max(·, a), each a reduction
//    over the two operands (exact).
void import_clamp(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const std::string& x = Textlift::operand_name(op, "x");
  const NodeData& xn = tl.graph()->node(x);
  const NValue& a = Textlift::operand(op, "a");
  const NValue& b = Textlift::operand(op, "b");
  auto literal = [](const NValue& v) -> std::optional<double> {
    if (v.kind == NValue::Kind::Integer) return double(v.i);
    if (v.kind == NValue::Kind::Scalar) return v.f;
    return std::nullopt;
  };
  std::optional<double> lo = a.is_identifier() ? uniform_value(tl, a.text) : literal(a);
  std::optional<double> hi = b.is_identifier() ? uniform_value(tl, b.text) : literal(b);
  // The clamp is a relu6 (scaled, or as it is for the bounds 0 and 6) where its bounds are
  // finite constants and the lower ones 0.
  steps::Try<"nnef_fold:clamp_relu6"> relu6;
  if (lo && hi && *lo == 0.0 && *hi == 6.0) {
    relu6.check("lower_zero", true);
    relu6.check("finite_bounds", true);
    relu6.fired();
    importer::emit(*tl.graph(), n, NodeData{{"op", std::string("relu6")}, {"x", x}, {"output_shape", xn.output_shape()}}, {x});
    return;
  }
  auto binary_node = [&](const std::string& name, const char* kind, const std::string& l, const std::string& r) {
    IntList shape = tl.calc_binary_output(name, tl.graph()->node(l), tl.graph()->node(r), l, r);
    importer::emit(*tl.graph(), name, NodeData{{"op", std::string(kind)}, {"x", l}, {"y", r}, {"output_shape", shape}}, {l, r});
    return name;
  };
  auto unary_node = [&](const std::string& name, const char* kind, const std::string& in) {
    importer::emit(*tl.graph(), name,
                   NodeData{{"op", std::string(kind)}, {"x", in}, {"output_shape", tl.graph()->node(in).output_shape()}}, {in});
    return name;
  };
  const std::size_t rank = xn.output_shape().size();
  std::optional<Tensor> av = bound_values(tl, a, rank), bv = bound_values(tl, b, rank);
  const std::vector<double> lows = av ? av->to_doubles() : std::vector<double>{},
                            highs = bv ? bv->to_doubles() : std::vector<double>{};
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
  };
  const bool constant = av && bv && finite(lows) && finite(highs);
  // (a bound that is no constant has no value at import: av and lo are both unknown)
  if (av) relu6.check("lower_zero", std::all_of(lows.begin(), lows.end(), [](double v) { return v == 0.0; }));
  const bool from_zero = relu6.require("finite_bounds", constant);
  if (constant) {
    auto constant = [&](const std::string& hint, std::vector<float> values, IntList shape) {
      const std::string name = tl.fresh_name(hint);
      importer::emit(*tl.graph(), name,
                     NodeData{{"op", std::string("constant")}, {"shape", shape}, {"output_shape", shape},
                              {"np_tensor", Tensor::from_vector<float>(values, Shape(shape.begin(), shape.end()))},
                              {"np_dtype", DType::Float32}},
                     {});
      return name;
    };
    if (from_zero) {
      relu6.fired();
      const Tensor span = kernels::sub(*bv, *av);
      const IntList bound_shape(span.shape().begin(), span.shape().end());
      std::vector<float> k, s;
      // (where the bounds are equal the relu6 is scaled by 1, not 0, so that an infinite value
      // reaches the span 0 as 6 or 0, never as the NaN of inf * 0)
      for (double d : span.to_doubles()) {
        k.push_back(d > 0 ? static_cast<float>(6.0 / d) : 1.0f);
        s.push_back(d > 0 ? static_cast<float>(d / 6.0) : 0.0f);
      }
      const std::string scaled = binary_node(tl.fresh_name(n + "_scaled"), "mul", x, constant(n + "_k", k, bound_shape));
      const std::string cut = unary_node(tl.fresh_name(n + "_cut"), "relu6", scaled);
      binary_node(n, "mul", cut, constant(n + "_span", s, bound_shape));
      return;
    }
    // x held to [-C, C]: C = 6 * 2^j at least twice the largest bound.
    double largest = 0;
    for (const auto* side : {&lows, &highs})
      for (double v : *side) largest = std::max(largest, std::fabs(v));
    const int j = largest > 0 ? static_cast<int>(std::ceil(std::log2(largest / 3.0))) : 0;
    const float down = std::ldexp(1.0f, -j);
    // relu6(±x · 2^-j): ±x · 2^-j held to [0, 6]
    auto part = [&](const char* hint, float by) {
      std::string in = x;
      if (by != 1.0f) in = binary_node(tl.fresh_name(n + hint + "_in"), "mul", x, constant(n + hint + "_by", {by}, IntList{1}));
      return unary_node(tl.fresh_name(n + hint), "relu6", in);
    };
    const std::string top = part("_top", down), bottom = part("_bottom", -down);
    std::string held = binary_node(tl.fresh_name(n + "_held"), "sub", top, bottom);
    if (j != 0)
      held = binary_node(tl.fresh_name(n + "_held_back"), "mul", held, constant(n + "_up", {std::ldexp(1.0f, j)}, IntList{1}));
    const std::string b_name = tl.operand_or_literal(op, "b", n + "_b");
    const std::string a_name = tl.operand_or_literal(op, "a", n + "_a");
    const std::string over = unary_node(tl.fresh_name(n + "_over"), "relu",
                                        binary_node(tl.fresh_name(n + "_above"), "sub", held, b_name));
    const std::string below = binary_node(tl.fresh_name(n + "_below"), "sub", held, over);  // min(h, b)
    const std::string under = unary_node(tl.fresh_name(n + "_under"), "relu",
                                         binary_node(tl.fresh_name(n + "_short"), "sub", a_name, below));
    binary_node(n, "add", below, under);
    return;
  }
  // A computed bound: the minimum (then the maximum) of two tensors, taken exactly by a
  // reduction. Each operand gets the result's shape (computed data by adding zeros, a constant
  // bound `fixed` as a constant of that shape, which fits either order of the data); with a first
  // extent of 1 they are joined along that axis and reduced over it (element-wise work, which keeps
  // the data's order), else each is laid out as one row, the rows are joined and reduced, and the
  // row takes the result's shape.
  // (a literal bound `r` is empty: it is no node, and the result takes the shape of `l`)
  auto extreme = [&](const std::string& name, const char* reduce, const std::string& l, const std::string& r,
                     const std::optional<Tensor>& fixed) {
    const IntList shape = r.empty() ? tl.graph()->node(l).output_shape()
                                    : tl.calc_binary_output(name, tl.graph()->node(l), tl.graph()->node(r), l, r);
    const bool single = !shape.empty() && shape[0] == 1;
    int64_t size = 1;
    for (int64_t e : shape) size *= e;
    IntList pair = single ? shape : IntList{1, size};
    std::string zeros;
    auto row = [&](const std::string& in, const char* suffix, const std::optional<Tensor>& bound) {
      std::string full = in;
      if (bound && (in.empty() || tl.graph()->node(in).output_shape() != shape)) {
        full = tl.fresh_name(name + suffix + "_full");
        tl.budget()->require(shape, DType::Float32, "the bound of '" + name + "'");
        importer::emit(*tl.graph(), full,
                       NodeData{{"op", std::string("constant")}, {"shape", shape}, {"output_shape", shape},
                                {"np_tensor", kernels::add(Tensor(DType::Float32, Shape(shape.begin(), shape.end())), *bound)},
                                {"np_dtype", DType::Float32}},
                       {});
      } else if (tl.graph()->node(in).output_shape() != shape) {
        if (zeros.empty()) {
          zeros = tl.fresh_name(name + "_zeros");
          tl.budget()->require(shape, DType::Float32, "the zeros of '" + name + "'");
          importer::emit(*tl.graph(), zeros,
                         NodeData{{"op", std::string("constant")}, {"shape", shape}, {"output_shape", shape},
                                  {"np_tensor", Tensor(DType::Float32, Shape(shape.begin(), shape.end()))},
                                  {"np_dtype", DType::Float32}},
                         {});
        }
        full = binary_node(tl.fresh_name(name + suffix + "_full"), "add", in, zeros);
      }
      if (single) return full;
      const std::string flat = tl.fresh_name(name + suffix + "_row");
      importer::emit(*tl.graph(), flat,
                     NodeData{{"op", std::string("reshape")}, {"input", full}, {"shape", IntList{1, size}},
                              {"output_shape", IntList{1, size}}},
                     {full});
      return flat;
    };
    const StrList rows{row(l, "_x", std::nullopt), row(r, "_y", fixed)};
    const std::string both = tl.fresh_name(name + "_both");
    IntList joined = pair;
    joined[0] = 2;
    importer::emit(*tl.graph(), both,
                   NodeData{{"op", std::string("concat")}, {"values", rows}, {"axis", int64_t{0}}, {"output_shape", joined}},
                   rows);
    const std::string reduced = single ? name : tl.fresh_name(name + "_reduced");
    importer::emit(*tl.graph(), reduced,
                   NodeData{{"op", std::string(reduce)}, {"input", both}, {"axes", IntList{0}}, {"output_shape", pair}},
                   {both});
    if (single) return name;
    importer::emit(*tl.graph(), name,
                   NodeData{{"op", std::string("reshape")}, {"input", reduced}, {"shape", shape}, {"output_shape", shape}},
                   {reduced});
    return name;
  };
  const std::string high = b.is_identifier() || !bv ? tl.operand_or_literal(op, "b", n + "_b") : std::string();
  const std::string low = a.is_identifier() || !av ? tl.operand_or_literal(op, "a", n + "_a") : std::string();
  const std::string min = extreme(tl.fresh_name(n + "_min"), "min_reduce", x, high, bv);
  extreme(n, "max_reduce", min, low, av);
  // A variable bound that the clamp alone read, and read through a copy of the result's shape, goes.
  for (const std::string& bound : {high, low})
    if (!bound.empty() && tl.graph()->has_node(bound) && tl.graph()->out_degree(bound) == 0 && tl.readers(bound) == 1 &&
        !tl.is_output(bound))
      tl.graph()->remove_node(bound);
}

// How the expansions of the importer kit add nodes to the document's graph: float32 constants
// ([1], as a literal operand is), generated names.
importer::Expansion expansion(Textlift& tl) {
  return {*tl.graph(), [&tl](const std::string& hint) { return tl.fresh_name(hint); }, {},
          NodeData{{"shape", IntList{1}}, {"np_dtype", DType::Float32}}, DType::Float32};
}

// The file has no layer type for a sum of n tensors: a chain of additions.
void import_add_n(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const NValue& list = Textlift::operand(op, "x");
  StrList values;
  for (const auto& v : list.items) {
    if (!v.is_identifier()) throw TypeError("add_n operands must be tensors, not the literal " + repr(v));
    if (!tl.graph()->has_node(v.text)) throw KeyError(v.text);
    values.push_back(v.text);
  }
  if (values.empty()) throw ValueError("add_n needs at least one operand");
  IntList shape = tl.graph()->node(values[0]).output_shape();
  importer::emit_add_n(expansion(tl), n, values, shape);
}

// The file has no layer type for neg and elu: x · (−1), and elu with its alpha written with relu,
// exp and arithmetic.
void import_neg(Textlift& tl, const Operation& op) {
  const std::string& x = Textlift::operand_name(op, "x");
  importer::emit_neg(expansion(tl), Textlift::result_name(op, "y"), x, tl.graph()->node(x).output_shape());
}

void import_elu(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const std::string& x = Textlift::operand_name(op, "x");
  const double alpha = OpAttrs(op, n).read.get_float("alpha", 1.0);
  importer::emit_elu(expansion(tl), n, x, tl.graph()->node(x).output_shape(), alpha);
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
  NodeData data{{"op", op_name}, {"x", x}, {"output_shape", graph_->node(x).output_shape()}};
  StrList operands{x};
  if (op_name == "prelu") {
    std::string scales = operand_or_literal(op, "alpha", n + "_alpha");
    if (!graph_->has_node(scales)) throw KeyError(scales);
    data.set("scales", scales);
    operands.push_back(scales);
  } else if (op_name == "leaky_relu") {
    OpAttrs a(op, n);
    data.set("alpha", a.read.get_float("alpha", 1.0));
  }
  importer::emit(*graph_, n, std::move(data), operands);
}

void Textlift::import_binary(const Operation& op, const std::string& op_name) {
  const std::string& n = result_name(op, "z");
  std::string x = operand_or_literal(op, "x", n + "_x");
  std::string y = operand_or_literal(op, "y", n + "_y");
  IntList shape = calc_binary_output(n, graph_->node(x), graph_->node(y), x, y);
  importer::emit(*graph_, n, NodeData{{"op", op_name}, {"x", x}, {"y", y}, {"output_shape", shape}}, {x, y});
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
