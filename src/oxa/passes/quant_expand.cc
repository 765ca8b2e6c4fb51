// Element-wise non-linearities of quantised models: a quantised sigmoid is computed in float from
// its dequantised input and quantised again, and an exponential between a dequantise and a
// quantise node runs in the quantised domain.
#include "oxa/core/errors.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

NodeData float_node(const char* op, const IntList& shape, NodeData operands) {
  NodeData d{{"op", std::string(op)}};
  d.update(operands);
  d.set("datatype", DType::Float32);
  d.set("output_shape", shape);
  return d;
}

}  // namespace

bool sigmoid_expansion_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& s : ctx.graph.nodes_with_op({"sigmoid"})) {
    steps::Try<"pipeline:sigmoid_expansion_optimization"> t;
    const NodeData& d = ctx.graph.node(s);
    if (!t.require("quantised", d.contains("quant_scale"))) continue;
    const std::string x = d.get_str("x");
    const IntList shape = d.output_shape();
    // 1 / (1 + e^-d), d the dequantised input; the sigmoid node quantises the result. e^-d grows
    // without bound only where the result tends to 0 (1 / inf is 0); e^d / (e^d + 1) would be
    // inf / inf, not a number, where it tends to 1.
    const std::string dq = rw.fresh_name(s + "_lx_sig_expand_dequant");
    rw.add_node(dq, float_node("dequant", shape, {{"x", x}}));
    // The constants broadcast to the sigmoid's shape: [1], or [] for a scalar, which a [1] would
    // widen.
    const Shape one_entry = shape.empty() ? Shape{} : Shape{1};
    const std::string minus_one =
        rw.add_constant(s + "_lx_sig_expand_minus_one", Tensor::from_vector<float>({-1.0F}, one_entry));
    const std::string neg = rw.fresh_name(s + "_lx_sig_expand_neg");
    rw.add_node(neg, float_node("mul", shape, {{"x", dq}, {"y", minus_one}}));
    const std::string ex = rw.fresh_name(s + "_lx_sig_expand_exp");
    rw.add_node(ex, float_node("exp", shape, {{"x", neg}}));
    const std::string one = rw.add_constant(s + "_lx_sig_expand_one", Tensor::from_vector<float>({1.0F}, one_entry));
    const std::string add = rw.fresh_name(s + "_lx_sig_expand_add");
    rw.add_node(add, float_node("add", shape, {{"x", ex}, {"y", one}}));
    const std::string div = rw.fresh_name(s + "_lx_sig_expand_div");
    rw.add_node(div, float_node("div", shape, {{"x", one}, {"y", add}}));
    rw.set_operand(s, "x", div);
    rw.change_op(s, "quant");
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool quantize_dequant_ops_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  // match: every exp between a dequantisation and a quantisation, and each quantisation's keys
  // checked, before the first change. The matches share no node a rewrite changes (a dequant
  // read by several goes only with its last reader).
  struct Match {
    std::string exp, dequant, quant;
  };
  std::vector<Match> matches;
  for (const auto& e : ctx.graph.nodes_with_op({"exp"})) {
    const NodeData& d = ctx.graph.node(e);
    auto dq = name_under(d, "x");
    if (!dq || !ctx.graph.has_node(*dq) || ctx.graph.node(*dq).op() != "dequant") continue;
    steps::Try<"pipeline:quantize_dequant_ops_optimization"> t;
    t.check("float_exp", datatype_of(d) == DType::Float32);
    t.check("not_output", !rw.is_graph_output(e));
    const auto readers = rw.consumers(e);
    t.check("one_reader", rw.single_consumer(e));
    if (!t.require("quant_reader", !readers.empty() && ctx.graph.node(readers.front()).op() == "quant")) continue;
    const std::string q = readers.front();
    const NodeData& qd = ctx.graph.node(q);
    if (!qd.contains("datatype")) throw KeyError("datatype");
    for (std::string_view key : kQuantKeys)
      if (!qd.contains(key)) throw KeyError(std::string(key));
    matches.push_back({e, *dq, q});
    t.fired();  // (every match is rewritten below)
  }
  // rewrite
  for (const auto& [e, dq, q] : matches) {
    const NodeData& qd = ctx.graph.node(q);
    rw.set_attr(e, "datatype", qd.at("datatype"));
    rw.copy_quantisation(qd, e);
    rw.set_operand(e, "x", ctx.graph.node(dq).get_str("x"));
    // The dequantise node stays for its other readers and when it is a graph output.
    if (rw.consumers(dq).empty() && !rw.is_graph_output(dq)) rw.erase(dq);
    rw.rewire_out_edges(q, e);
    rw.erase(q);
    if (rw.is_graph_output(q)) rw.replace_output(q, e);
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
