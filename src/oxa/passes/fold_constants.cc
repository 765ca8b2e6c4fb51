// Passes on constants alone: folding arithmetic whose operands are all constants, and giving
// constants that feed element-wise arithmetic a one-dimensional shape.
#include <algorithm>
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

// The shape and type numpy gives the result of arithmetic on x and y (broadcast, promoted);
// nullopt when the shapes do not broadcast.
std::optional<std::pair<Shape, DType>> binary_result(const Tensor& x, const Tensor& y) {
  auto shape = kernels::broadcast_rule(x.shape(), y.shape(), false);
  if (!shape) return std::nullopt;
  return std::pair{std::move(*shape), promote_types(x.dtype(), y.dtype())};
}

// What `node` computes when all its operands are plain constants; nullopt when it does not fold.
// A quantised node is not folded: its result would have to be quantised again; nor is one whose
// value the budget does not allow (the runtime computes it).
std::optional<Tensor> folded_value(const Rewriter& rw, ValueBudget& budget, const std::string& node) {
  const NodeData& d = rw.graph().node(node);
  if (is_quantised(d)) return std::nullopt;
  const std::string& op = d.op();
  if (op == "rsqrt") {
    const Tensor* x = plain_constant(rw, node, "x");
    // The root and its reciprocal, in float64 at most.
    if (!x || !budget.take(2 * value_bytes(x->shape(), DType::Float64))) return std::nullopt;
    const Tensor root = folds::sqrt(*x);
    return kernels::divide(kernels::cast(Tensor::scalar<double>(1.0), root.dtype()), root);
  }
  if (op == "add" || op == "sub" || op == "mul") {
    const Tensor* x = plain_constant(rw, node, "x");
    if (!x) return std::nullopt;
    const Tensor* y = plain_constant(rw, node, "y");
    if (!y) return std::nullopt;
    // (Shapes that do not broadcast are the kernel's error.)
    const auto result = binary_result(*x, *y);
    if (result && !budget.take(result->first, result->second)) return std::nullopt;
    if (op == "add") return kernels::add(*x, *y);
    if (op == "sub") return kernels::sub(*x, *y);
    return kernels::mul(*x, *y);
  }
  if (op == "reshape") {
    const Tensor* in = plain_constant(rw, node, "input");
    if (!in) return std::nullopt;
    const IntList& shape = d.output_shape();
    return kernels::reshape(*in, Shape(shape.begin(), shape.end()));
  }
  return std::nullopt;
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
      steps::Attempt attempt(steps::step("pipeline:const_unary_binary_optimization"));
      std::optional<Tensor> value = folded_value(rw, budget(ctx), name);  // match and check
      if (!value) continue;
      keep_going = true;
      drop_operands(rw, name);  // rewrite
      rw.change_op(name, "constant");
      rw.set_value(name, std::move(*value));
      attempt.fired();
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
    steps::Attempt attempt(steps::step("pipeline:squish_constants_optimization"));
    // And only where the reader's shape stays: its other operand has at least the constant's rank
    // (a [1, 1, 1, n] meeting [H, W, n], or another such constant, widens the result). A constant
    // that nothing reads has no such reader.
    const auto readers = rw.consumers(name);
    const bool arithmetic_only = !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const std::string& r) {
      const NodeData& reader = ctx.graph.node(r);
      const std::string& op = reader.op();
      if (op != "add" && op != "mul" && op != "sub" && op != "div") return false;
      const auto x = name_under(reader, "x"), y = name_under(reader, "y");
      const std::optional<std::string> other = x == name ? y : x;
      const NodeData* o = other && *other != name ? ctx.graph.find(*other) : nullptr;
      const Value* o_shape = o ? o->find("output_shape") : nullptr;
      return o_shape && std::holds_alternative<IntList>(*o_shape) &&
             std::get<IntList>(*o_shape).size() >= shape.size();
    });
    if (!arithmetic_only) continue;
    const int64_t n = shape.empty() ? 1 : shape.back();
    rw.set_value(name, rw.value(name).reshaped({n}));
    // The one axis left is the quantised one, if any.
    if (ctx.graph.node(name).contains("quant_axis")) rw.set_attr(name, "quant_axis", int64_t{0});
    attempt.fired();
  }
  return rw.changed();
}

}  // namespace oxa::passes
