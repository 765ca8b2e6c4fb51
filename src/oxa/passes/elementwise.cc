// Small element-wise patterns replaced by fewer or simpler nodes: a prelu with zero slopes, a
// relu clipped at 6, a max that guards an rsqrt, and the square of a pow. Constants are compared
// by their real (dequantised) values.
#include <algorithm>
#include <unordered_set>

#include "oxa/core/errors.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// Queues `constant` for removal once no node reads it any more.
void erase_if_unread(Rewriter& rw, const std::string& constant) {
  if (rw.graph().out_degree(constant) == 0 && !rw.is_graph_output(constant)) rw.erase(constant);
}

// The nodes the sign of whose zeros can change a value computed from them: those from which a
// node is reached that a division takes as its divisor, a pow as its base or an rsqrt as its
// operand (a zero there gives −inf for −0 and +inf for +0). One reverse walk for the whole graph.
std::unordered_set<std::string> zero_sign_readers(const Graph& g) {
  std::vector<std::string> divisors;
  for (const auto& name : g.nodes_with_op({"div", "pow", "rsqrt"})) {
    const NodeData& d = g.node(name);
    if (const auto read = name_under(d, d.op() == "div" ? "y" : "x")) divisors.push_back(*read);
  }
  return g.reaching(divisors);
}

}  // namespace

// A prelu of zero slopes gives −0 for a negative value where a relu gives +0: a float one stays
// where that zero reaches a divisor (zero_sign_readers).
bool prelu_to_relu_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  const std::unordered_set<std::string> zero_sign_matters = zero_sign_readers(ctx.graph);
  for (const auto& name : ctx.graph.nodes_with_op({"prelu"})) {
    steps::Try<"pipeline:prelu_to_relu_optimization"> t;
    auto slopes = constant_operand(rw, name, "scales");
    const auto zero = [&] {
      const auto v = real_values(rw, *slopes);
      return std::all_of(v.begin(), v.end(), [](double s) { return s == 0.0; });
    };
    t.check("zero_slopes", slopes && zero());
    const auto dt = datatype_of(ctx.graph.node(name));
    const bool floating = !dt || is_floating(*dt);
    if (!t.require("zero_sign_unread", !(floating && zero_sign_matters.count(name)))) continue;
    rw.remove_operand(name, "scales");
    rw.change_op(name, "relu");
    erase_if_unread(rw, *slopes);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool relu6_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& relu : ctx.graph.nodes_with_op({"relu"})) {
    // (the root and its reader, neither taken in by a fold of this walk: with one_reader and
    // not_output, what fusing them asks, Rewriter::can_fuse)
    const auto reader = rw.erased(relu) ? std::nullopt : rw.reader_of(relu, {"min"});
    if (!reader || rw.erased(*reader)) continue;
    steps::Try<"pipeline:relu6_optimization"> t;
    const std::string min = *reader;
    t.check("one_reader", rw.single_consumer(relu));
    t.check("not_output", !rw.is_graph_output(relu));
    const std::optional<std::string> bound = other_operand(ctx.graph, min, relu);
    t.check("bound_six", bound && stands_for(rw, *bound, 6.0));
    // (the relu6 yields the min's values in the relu's quantisation)
    if (!t.require("same_quantisation", holds_as(ctx.graph.node(min), ctx.graph.node(relu)))) continue;
    rw.change_op(relu, "relu6");
    rw.fuse_into(relu, min);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool rsqrt_eps_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& max : ctx.graph.nodes_with_op({"max"})) {
    const NodeData& m = ctx.graph.node(max);
    if (!rw.read_by(max, {"rsqrt"})) continue;
    steps::Try<"pipeline:rsqrt_eps_optimization"> t;
    // (its one reader is then the rsqrt, which reads it under x, its one operand)
    t.check("one_reader", rw.single_consumer(max));
    t.check("not_output", !rw.is_graph_output(max));
    auto eps_name = name_under(m, "y"), kept = name_under(m, "x");
    const std::optional<double> eps = eps_name ? one_element(rw, *eps_name) : std::nullopt;
    if (!t.require("scalar_epsilon", eps && kept && ctx.graph.has_node(*kept))) continue;
    // (the rsqrt reads the codes of `kept` where it read the max's)
    if (!t.require("same_quantisation", holds_as(m, ctx.graph.node(*kept)))) continue;
    const std::string rsqrt = rw.consumers(max).front();
    // A plain integer constant keeps its integer; a float or quantised one gives its real value.
    const NodeData& c = ctx.graph.node(*eps_name);
    const bool plain_int = !is_quantised(c) && is_integer(rw.value(*eps_name).dtype());
    const Value eps_value = plain_int ? Value(rw.value(*eps_name).to_ints().front()) : Value(*eps);
    if (rw.single_consumer(*eps_name)) rw.erase(*eps_name);
    rw.set_attr(rsqrt, "epsilon", eps_value);
    rw.set_operand(rsqrt, "x", *kept);
    rw.erase(max);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool pow_to_mult_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.graph.nodes_with_op({"pow"})) {
    steps::Try<"pipeline:pow_to_mult_optimization"> t;
    const NodeData& d = ctx.graph.node(name);
    auto exponent = name_under(d, "y"), base = name_under(d, "x");
    // The result is the base's square where the exponent stands for 2 and widens nothing: a
    // scalar to the power of [2] is of shape [1], which the base times itself is not.
    const NodeData* b = base ? ctx.graph.find(*base) : nullptr;
    const bool square = exponent && b && stands_for(rw, *exponent, 2.0) && b->output_shape() == d.output_shape();
    if (!t.require("square", square)) continue;
    rw.set_operand(name, "y", *base);
    rw.change_op(name, "mul");
    erase_if_unread(rw, *exponent);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
