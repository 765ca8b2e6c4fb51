// Passes on constants alone: folding arithmetic whose operands are all constants, and giving
// constants that feed element-wise arithmetic a one-dimensional shape.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <unordered_set>

#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// The value of operand `key` when it is a constant that stores plain (not quantised) numbers.
const Tensor* plain_constant(const Rewriter& rw, const std::string& node, std::string_view key) {
  auto c = constant_operand(rw, node, key);
  if (!c || is_quantised(rw.graph().node(*c))) return nullptr;
  return &rw.value(*c);
}

// The operand keys a fold of `op` reads: rsqrt: x; add, sub, mul: x and y; reshape: input.
std::vector<std::string_view> fold_keys(const std::string& op) {
  if (op == "add" || op == "sub" || op == "mul") return {"x", "y"};
  if (op == "reshape") return {"input"};
  return {"x"};
}

// The operands of `node` its fold reads, when each is a plain constant; nullopt when one is not.
std::optional<std::vector<const Tensor*>> plain_operands(const Rewriter& rw, const std::string& node) {
  std::vector<const Tensor*> values;
  for (auto key : fold_keys(rw.graph().node(node).op())) {
    const Tensor* v = plain_constant(rw, node, key);
    if (!v) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

// The bytes the fold of `node` takes of the budget: the root and its reciprocal in float64 at most
// for rsqrt, the result of arithmetic (broadcast, promoted as numpy does); a reshape takes none,
// nor do shapes that do not broadcast (the kernel's error). Each operand counts with its value's
// shape and type, or, not being a plain constant, with the ones its node declares (what the fold
// would take were it one); nullopt when it declares none, or an extent it does not know.
std::optional<int64_t> fold_bytes(const Rewriter& rw, const std::string& node) {
  const NodeData& d = rw.graph().node(node);
  std::vector<std::pair<Shape, DType>> operands;
  for (auto key : fold_keys(d.op())) {
    if (const Tensor* v = plain_constant(rw, node, key)) {
      operands.emplace_back(v->shape(), v->dtype());
      continue;
    }
    auto name = name_under(d, key);
    const NodeData* o = name ? rw.graph().find(*name) : nullptr;
    const Value* shape = o ? o->find("output_shape") : nullptr;
    const auto dtype = o ? datatype_of(*o) : std::nullopt;
    if (!shape || !std::holds_alternative<IntList>(*shape) || !dtype) return std::nullopt;
    const IntList& s = std::get<IntList>(*shape);
    if (std::any_of(s.begin(), s.end(), [](int64_t e) { return e < 0; })) return std::nullopt;
    operands.emplace_back(Shape(s.begin(), s.end()), *dtype);
  }
  if (d.op() == "rsqrt") return 2 * value_bytes(operands[0].first, DType::Float64);
  if (d.op() == "reshape") return 0;
  const auto shape = kernels::broadcast_rule(operands[0].first, operands[1].first, false);
  return shape ? value_bytes(*shape, promote_types(operands[0].second, operands[1].second)) : 0;
}

// max(x, epsilon), the operand an rsqrt takes the root of: x itself without an epsilon (or with
// one of no number). Floats keep their type, as integers do under an epsilon their type holds;
// integers under another one become float64.
Tensor bounded_below(const Tensor& x, const Value* epsilon) {
  std::optional<double> eps;
  if (const auto* f = epsilon ? std::get_if<double>(epsilon) : nullptr) eps = *f;
  if (const auto* i = epsilon ? std::get_if<int64_t>(epsilon) : nullptr) eps = static_cast<double>(*i);
  if (!eps) return x;
  std::vector<double> values = x.to_doubles();
  for (double& e : values) e = std::isnan(e) ? e : std::max(e, *eps);
  const bool keeps_type =
      is_floating(x.dtype()) || kernels::cast(Tensor::scalar<double>(*eps), x.dtype()).to_doubles().front() == *eps;
  return kernels::cast(Tensor::from_vector<double>(values, x.shape()), keeps_type ? x.dtype() : DType::Float64);
}

// What `node` computes from its plain constant operands (plain_operands). A quantised node is not
// folded: its result would have to be quantised again; nor is one whose value the budget does not
// allow (the runtime computes it).
Tensor folded_value(const NodeData& d, const std::vector<const Tensor*>& v) {
  const std::string& op = d.op();
  if (op == "rsqrt") {
    const Tensor root = folds::sqrt(bounded_below(*v[0], d.find("epsilon")));
    return kernels::divide(kernels::cast(Tensor::scalar<double>(1.0), root.dtype()), root);
  }
  if (op == "add") return kernels::add(*v[0], *v[1]);
  if (op == "sub") return kernels::sub(*v[0], *v[1]);
  if (op == "mul") return kernels::mul(*v[0], *v[1]);
  const IntList& shape = d.output_shape();
  return kernels::reshape(*v[0], Shape(shape.begin(), shape.end()));
}

// Whether one of the node's operands is a constant (the root of a fold: the fold needs all of them).
bool reads_a_constant(const Rewriter& rw, const std::string& node) {
  for (const auto& [key, producer] : operand_refs(rw.graph(), node))
    if (rw.graph().has_node(producer) && rw.is_constant(producer)) return true;
  return false;
}

// A node that became a constant reads nothing: each operand loses its edge to it, and an operand
// constant it alone read goes after the walk.
void drop_operands(Rewriter& rw, const std::string& node) {
  const auto operands = operand_refs(rw.graph(), node);
  for (const auto& [key, producer] : operands) rw.remove_operand(node, key);
  for (const auto& [key, producer] : operands)
    if (rw.graph().out_degree(producer) == 0 && !rw.is_graph_output(producer)) rw.erase(producer);
}

}  // namespace

bool const_unary_binary_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  // Every walk folds at least one node for good, so the loop ends.
  for (bool keep_going = true; keep_going;) {
    keep_going = false;
    for (const auto& name : ctx.graph.nodes_with_op({"rsqrt", "add", "sub", "mul", "reshape"})) {
      if (rw.erased(name) || !reads_a_constant(rw, name)) continue;
      steps::Try<"pipeline:const_unary_binary_optimization"> t;
      const NodeData& d = ctx.graph.node(name);
      t.check("plain_node", !is_quantised(d));
      const auto operands = plain_operands(rw, name);
      const auto bytes = fold_bytes(rw, name);
      if (bytes) t.check("within_budget", budget(ctx).allows(*bytes));
      if (!t.require("constant_operands", operands.has_value())) continue;
      budget(ctx).take(*bytes);
      Tensor value = folded_value(d, *operands);
      keep_going = true;
      drop_operands(rw, name);  // rewrite
      rw.change_op(name, "constant");
      rw.set_value(name, std::move(value));
      t.fired();
    }
    rw.commit();
  }
  return rw.changed();
}

bool squish_constants_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::unordered_set<std::string> conv_filters;
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"}))
    if (auto f = name_under(ctx.graph.node(conv), "filter")) conv_filters.insert(*f);
  for (const auto& name : ctx.graph.nodes_with_op({"constant"})) {
    const NodeData& d = ctx.graph.node(name);
    // A graph output keeps the shape it is read with.
    if (conv_filters.count(name) || rw.is_graph_output(name)) continue;
    const IntList& shape = d.output_shape();
    if (shape.size() == 1) continue;
    // Only leading 1s go: [n] broadcasts along the last axis, as [1, ..., 1, n] does, while a
    // constant [1, C, 1, 1] or [C, 1] scales another axis and keeps its shape.
    if (!shape.empty() && std::any_of(shape.begin(), shape.end() - 1, [](int64_t e) { return e != 1; })) continue;
    steps::Try<"pipeline:squish_constants_optimization"> t;
    // And only where element-wise arithmetic alone reads it (a constant that nothing reads has no
    // such reader), and the reader's shape stays: its other operand has at least the constant's
    // rank, and at least the one axis it keeps (a [1, 1, 1, n] meeting [H, W, n], or another such
    // constant, widens the result, and so does a [1] made of a scalar meeting a scalar).
    const auto readers = rw.consumers(name);
    auto arithmetic = [&](const std::string& r) {
      const std::string& op = ctx.graph.node(r).op();
      return op == "add" || op == "mul" || op == "sub" || op == "div";
    };
    t.check("arithmetic_readers", !readers.empty() && std::all_of(readers.begin(), readers.end(), arithmetic));
    const bool rank_kept = std::all_of(readers.begin(), readers.end(), [&](const std::string& r) {
      if (!arithmetic(r)) return true;
      const NodeData& reader = ctx.graph.node(r);
      const auto x = name_under(reader, "x"), y = name_under(reader, "y");
      const std::optional<std::string> other = x == name ? y : x;
      const NodeData* o = other && *other != name ? ctx.graph.find(*other) : nullptr;
      const Value* o_shape = o ? o->find("output_shape") : nullptr;
      return o_shape && std::holds_alternative<IntList>(*o_shape) &&
             std::get<IntList>(*o_shape).size() >= std::max<std::size_t>(shape.size(), 1);
    });
    if (!t.require("rank_kept", rank_kept)) continue;
    const int64_t n = shape.empty() ? 1 : shape.back();
    rw.set_value(name, rw.value(name).reshaped({n}));
    // The one axis left is the quantised one, if any.
    if (ctx.graph.node(name).contains("quant_axis")) rw.set_quant_axis(name, 0);
    t.fired();
  }
  return rw.changed();
}

}  // namespace oxa::passes
