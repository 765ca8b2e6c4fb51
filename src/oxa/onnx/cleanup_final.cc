// The last clean-up: folded values become bare constants, quantisation axes settle, the caller's
// subgraph inputs become graph inputs, and what no output needs goes.
#include <algorithm>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::protolift {

void clean_constants(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  for (const std::string& name : g.nodes()) {
    const NodeData& d = g.node(name);
    if (is_op(d, "constant") || !d.contains("np_tensor")) continue;
    rw.strip_to(name, "constant",
                {"datatype", "format", "np_tensor", "output_shape", "quant_scale", "zero_point", "quant_axis"});
  }
  steps::fired_if(rw.changed(), steps::step("onnx:clean_constants"));
}

// The codes a dequantise reads hold the quantisation it reads them with from the import on
// (carry_codes); codes of a graph built otherwise that hold none take copies of the dequantise's.
void clean_quant_dequant(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    // (ONNX's default axis 1 means nothing for one scale; no other axis changes)
    if (is_op(d, "quant") || is_op(d, "dequant")) rw.settle_quant_axis(name, 1);
    if (is_op(d, "dequant") && !quantisation_of(g.node(d.get_str("x")))) rw.copy_quantisation(d, d.get_str("x"));
  });
  steps::fired_if(rw.changed(), steps::step("onnx:clean_quant_dequant"));
}

namespace {

bool all_in_graph(const Graph& g, const StrList& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return g.has_node(n); });
}

}  // namespace

bool cut_inputs_found(const Cleanup& ctx) { return all_in_graph(ctx.graph, ctx.trim_input_names); }

void find_subgraph_inputs(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  const bool inputs_in_graph = cut_inputs_found(ctx);
  const bool outputs_in_graph = all_in_graph(g, ctx.trim_output_names);
  if (!inputs_in_graph)
    print_line("WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
  if (!outputs_in_graph)
    print_line("WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
  // The inputs of a cut asked for become the graph's; without a cut, the model's stay. Each is
  // made a graph input where it is none.
  const bool cut = !ctx.trim_input_names.empty();
  const auto external = [&](const std::string& n) { return is_op(g.node(n), "external"); };
  if (!cut && std::all_of(ctx.input_names.begin(), ctx.input_names.end(), external)) return;
  steps::Try<"onnx:find_subgraph_inputs"> t;
  if (!t.require("inputs_found", inputs_in_graph)) return;
  if (cut) ctx.set_input_names(ctx.trim_input_names);
  Rewriter rw = ctx.rewriter();
  for (const std::string& name : ctx.input_names) strip_to_cut_input(rw, name);
  t.fired();
}

void strip_to_cut_input(Rewriter& rw, const std::string& name) {
  if (is_op(rw.graph().node(name), "external")) return;
  rw.strip_to(name, "external", {"datatype", "output_shape", "format", "quant_scale", "zero_point", "quant_axis"});
}

void prune_graph(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  std::unordered_set<std::string> needed = g.reaching(ctx.outputs);
  // The graph inputs are the model's interface: one that feeds no output stays, unread.
  for (const auto& n : ctx.input_names)
    if (g.has_node(n)) needed.insert(n);
  Rewriter rw = ctx.rewriter();
  for (const auto& n : g.nodes())
    if (!needed.count(n)) rw.erase(n);
  rw.commit();
  steps::fired_if(rw.changed(), steps::step("onnx:prune_graph"));
}

}  // namespace oxa::protolift
