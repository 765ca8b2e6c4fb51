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
    steps::Attempt attempt(steps::step("pipeline:prelu_to_relu_optimization"));
    auto slopes = constant_operand(rw, name, "scales");
    if (!slopes) continue;
    const auto v = real_values(rw, *slopes);
    if (std::any_of(v.begin(), v.end(), [](double s) { return s != 0.0; })) continue;
    if (zero_sign_matters(ctx.graph, name)) continue;
    rw.remove_operand(name, "scales");
    rw.change_op(name, "relu");
    erase_if_unread(rw, *slopes);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool relu6_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& relu : ctx.graph.nodes_with_op({"relu"})) {
    if (rw.erased(relu) || !rw.read_by(relu, {"min"})) continue;
    steps::Attempt attempt(steps::step("pipeline:relu6_optimization"));
    if (!rw.single_consumer(relu)) continue;
    const std::string min = rw.consumers(relu).front();
    const NodeData& m = ctx.graph.node(min);
    if (m.op() != "min") continue;
    const std::optional<std::string> bound = other_operand(ctx.graph, min, relu);
    if (!bound || !stands_for(rw, *bound, 6.0) || !rw.can_fuse(relu, min)) continue;
    rw.change_op(relu, "relu6");
    rw.fuse_into(relu, min);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool rsqrt_eps_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& max : ctx.graph.nodes_with_op({"max"})) {
    const NodeData& m = ctx.graph.node(max);
    if (!rw.read_by(max, {"rsqrt"})) continue;
    steps::Attempt attempt(steps::step("pipeline:rsqrt_eps_optimization"));
    if (!rw.single_consumer(max) || rw.is_graph_output(max)) continue;
    auto eps_name = name_under(m, "y"), kept = name_under(m, "x");
    if (!eps_name || !kept || !ctx.graph.has_node(*kept)) continue;
    const std::optional<double> eps = one_element(rw, *eps_name);
    const std::string rsqrt = rw.consumers(max).front();
    if (!eps || ctx.graph.node(rsqrt).op() != "rsqrt" || name_under(ctx.graph.node(rsqrt), "x") != max) continue;
    // A plain integer constant keeps its integer; a float or quantised one gives its real value.
    const NodeData& c = ctx.graph.node(*eps_name);
    const bool plain_int = !is_quantised(c) && is_integer(rw.value(*eps_name).dtype());
    const Value eps_value = plain_int ? Value(rw.value(*eps_name).to_ints().front()) : Value(*eps);
    if (rw.single_consumer(*eps_name)) rw.erase(*eps_name);
    rw.set_attr(rsqrt, "epsilon", eps_value);
    rw.set_operand(rsqrt, "x", *kept);
    rw.erase(max);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool pow_to_mult_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.graph.nodes_with_op({"pow"})) {
    steps::Attempt attempt(steps::step("pipeline:pow_to_mult_optimization"));
    const NodeData& d = ctx.graph.node(name);
    auto exponent = name_under(d, "y"), base = name_under(d, "x");
    if (!exponent || !base || !stands_for(rw, *exponent, 2.0)) continue;
    rw.set_operand(name, "y", *base);
    rw.change_op(name, "mul");
    erase_if_unread(rw, *exponent);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
