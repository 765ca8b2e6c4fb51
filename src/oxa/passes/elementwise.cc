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

// Whether the sign of a zero of the float node `node` can change a value computed from it: a
// zero that divides, is raised to a power or has its square root inverted gives −inf for −0 and
// +inf for +0.
bool zero_sign_matters(const Graph& g, const std::string& node) {
  if (const auto dt = datatype_of(g.node(node)); dt && !is_floating(*dt)) return false;
  const std::vector<std::string> below = g.descendants(node);
  std::unordered_set<std::string_view> from(below.begin(), below.end());
  from.insert(node);
  for (const auto& name : below) {
    const NodeData& d = g.node(name);
    const char* key = d.op() == "div" ? "y" : d.op() == "pow" || d.op() == "rsqrt" ? "x" : nullptr;
    if (!key) continue;
    if (const auto read = name_under(d, key); read && from.count(*read)) return true;
  }
  return false;
}

}  // namespace

// A prelu of zero slopes gives −0 for a negative value where a relu gives +0: a float one stays
// where that zero reaches a divisor (zero_sign_matters).
bool prelu_to_relu_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.graph.nodes_with_op({"prelu"})) {
    steps::Try<"pipeline:prelu_to_relu_optimization"> t;
    auto slopes = constant_operand(rw, name, "scales");
    const auto zero = [&] {
      const auto v = real_values(rw, *slopes);
      return std::all_of(v.begin(), v.end(), [](double s) { return s == 0.0; });
    };
    t.check("zero_slopes", slopes && zero());
    if (!t.require("zero_sign_unread", !zero_sign_matters(ctx.graph, name))) continue;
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
    const auto reader = rw.erased(relu) ? std::nullopt : rw.reader_of(relu, {"min"});
    if (!reader) continue;
    steps::Try<"pipeline:relu6_optimization"> t;
    const std::string min = *reader;
    t.check("one_reader", rw.single_consumer(relu));
    t.check("not_output", !rw.is_graph_output(relu));
    const std::optional<std::string> bound = other_operand(ctx.graph, min, relu);
    if (!t.require("bound_six", bound && stands_for(rw, *bound, 6.0)) || !rw.can_fuse(relu, min)) continue;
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
    if (!t.require("square", exponent && base && stands_for(rw, *exponent, 2.0))) continue;
    rw.set_operand(name, "y", *base);
    rw.change_op(name, "mul");
    erase_if_unread(rw, *exponent);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
