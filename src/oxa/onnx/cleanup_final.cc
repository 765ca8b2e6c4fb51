// The last clean-up: folded values become bare constants, quantisation axes settle, the caller's
// subgraph inputs become graph inputs, and what no output needs goes.
#include <algorithm>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::protolift {

namespace {

// Turns `name` into a node of op `op` holding only the keys of `keep` and its quantisation: every
// other key goes
// (operands through the rewriter, with their edges), then any in-edge left.
void strip_to(Rewriter& rw, const std::string& name, const std::string& op,
              std::initializer_list<std::string_view> keep) {
  const Graph& g = rw.graph();
  const std::string old_op = g.node(name).op();
  std::vector<std::string> drop;
  for (const auto& [key, v] : g.node(name))
    if (std::find(keep.begin(), keep.end(), key) == keep.end() && !is_quant_key(key)) drop.push_back(key);
  for (const auto& key : drop) {
    if (is_operand_key(old_op, key)) rw.remove_operand(name, key);
    else rw.erase_attr(name, key);
  }
  rw.remove_unnamed_edges(name);
  rw.change_op(name, op);
}

}  // namespace

void Protolift::clean_constants() {
  const Graph& g = *nxgraph;
  Rewriter rw(*nxgraph, nullptr, output_names);
  for (const std::string& name : g.nodes()) {
    const NodeData& d = g.node(name);
    if (is_op(d, "constant") || !d.contains("np_tensor")) continue;
    strip_to(rw, name, "constant",
             {"datatype", "format", "np_tensor", "output_shape", "op"});
  }
}

namespace {

// ONNX's default axis 1 means nothing for a scale of one entry, nor for a vector (a bias, whose
// only axis is 0): those are written with axis 0. A scale per channel of a tensor that has an
// axis 1 keeps it.
void settle_axis(Rewriter& rw, const std::string& name) {
  const NodeData& d = rw.graph().node(name);
  if (d.get_int("quant_axis") == 1 && (d.get_tensor("quant_scale").size() <= 1 || d.output_shape().size() <= 1))
    rw.set_attr(name, "quant_axis", int64_t{0});
}

}  // namespace

void Protolift::clean_quant_dequant() {
  const Graph& g = *nxgraph;
  Rewriter rw(*nxgraph, nullptr, output_names);
  for (const std::string& name : g.nodes()) {
    const NodeData& d = g.node(name);
    if (!is_op(d, "dequant")) continue;
    const std::string producer = d.get_str("x");
    const NodeData& p = g.node(producer);
    settle_axis(rw, name);
    if (!p.contains("quant_scale") || !p.contains("zero_point")) {
      // The producer gets copies: the two nodes' parameters change independently later on.
      rw.copy_quantisation(d, producer);
      continue;
    }
    // Codes quantised otherwise than this node reads them are read through a node of their own.
    const std::string read = quantised_reading(
        rw, [&](const std::string& hint) { return names.fresh(*nxgraph, hint); }, producer, d.get_tensor("quant_scale"),
        d.get_tensor("zero_point"), d.get_int("quant_axis"), "node '" + name + "' (DequantizeLinear)");
    if (read != producer) rw.set_operand(name, "x", read);
  }
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    if (is_op(d, "quant")) settle_axis(rw, name);
  });
}

void Protolift::find_subgraph_inputs() {
  const Graph& g = *nxgraph;
  auto all_in_graph = [&](const StrList& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return g.has_node(n); });
  };
  const bool inputs_in_graph = all_in_graph(trim_input_names);
  const bool outputs_in_graph = all_in_graph(trim_output_names);
  if (!inputs_in_graph)
    print_line("WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
  if (!outputs_in_graph)
    print_line("WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
  if (!inputs_in_graph) return;
  if (!trim_input_names.empty()) input_names = trim_input_names;
  Rewriter rw(*nxgraph, nullptr, output_names);
  for (const std::string& name : input_names) {
    if (is_op(g.node(name), "external")) continue;
    strip_to(rw, name, "external",
             {"op", "datatype", "output_shape", "format"});
  }
}

void Protolift::prune_graph() {
  const Graph& g = *nxgraph;
  std::unordered_set<std::string> needed = g.reaching(output_names);
  // The graph inputs are the model's interface: one that feeds no output stays, unread.
  for (const auto& n : input_names)
    if (g.has_node(n)) needed.insert(n);
  Rewriter rw(*nxgraph, nullptr, output_names);
  for (const auto& n : g.nodes())
    if (!needed.count(n)) rw.erase(n);
  rw.commit();
}

}  // namespace oxa::protolift
