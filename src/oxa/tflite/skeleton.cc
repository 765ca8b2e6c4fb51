// The tensor skeleton of the first subgraph and the cuts to the requested input and output names.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/tflite/flatlift.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

bool all_nodes(const Graph& g, const StrList& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return g.has_node(n); });
}

bool contains(const StrList& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

void Flatlift::generate_import_graph() {
  Graph& g = *import_nxgraph;
  if (const auto* inputs = tflite_graph->inputs()) {
    for (int32_t idx : *inputs) {
      const std::string& name = tensor_name(idx);
      g.add_node(name);
      input_names.push_back(name);
    }
  }
  if (const auto* outputs = tflite_graph->outputs())
    for (int32_t idx : *outputs) output_names.push_back(tensor_name(idx));
  const int64_t tensors = tensor_count();
  for (int64_t i = 0; i < tensors; ++i) g.add_node(tensor_name(i));
  // Each tensor has at most one writer, which is an operator listed before every reader; graph
  // inputs and constants have none. Anything else is a graph that overwrites a value or has a
  // cycle, and is refused before anything is imported.
  std::vector<int64_t> writer(static_cast<std::size_t>(tensors), -1);
  const auto describe = [&](int64_t i) {
    return "operator " + std::to_string(i) + " (" + op_name(operator_at(i)) + ")";
  };
  const auto tensor_text = [&](int64_t t) { return "tensor " + std::to_string(t) + " '" + tensor_name(t) + "'"; };
  std::vector<bool> graph_input(static_cast<std::size_t>(tensors), false);
  if (const auto* inputs = tflite_graph->inputs())
    for (int32_t idx : *inputs) graph_input[static_cast<std::size_t>(idx)] = true;  // checked above
  const int64_t ops = operator_count();
  for (int64_t i = 0; i < ops; ++i) {
    const auto* outs = operator_at(i).outputs();
    if (!outs) continue;
    for (int64_t o : *outs) {
      if (o < 0) continue;
      tensor(o);
      const auto at = static_cast<std::size_t>(o);
      if (graph_input[at])
        throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which is a graph input");
      if (has_data(o)) throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which is a constant");
      if (writer[at] >= 0)
        throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which " + describe(writer[at]) +
                         " writes already");
      writer[at] = i;
    }
  }
  for (int64_t i = 0; i < ops; ++i) {
    const auto* ins = operator_at(i).inputs();
    if (!ins) continue;
    for (int64_t k : *ins) {
      const int64_t w = k >= 0 && k < tensors ? writer[static_cast<std::size_t>(k)] : -1;
      if (w >= i)
        throw ValueError(describe(i) + " reads " + tensor_text(k) + ", which " + describe(w) +
                         " writes: no operator may read a value computed by itself or by a later operator "
                         "(the graph has a cycle or is out of order)");
    }
  }
  // One edge from each operand to each result. With an input cut, the operands and results of
  // each operator are kept: a constant read on both sides of the cut must survive it.
  const bool cut_inputs = !trim_input_names.empty();
  std::vector<std::pair<int64_t, std::vector<int64_t>>> op_io;  // per operator: its inputs
  std::vector<std::vector<int64_t>> op_outs;
  std::vector<const std::string*> outs;
  for (int64_t i = 0; i < ops; ++i) {
    const auto& op = operator_at(i);
    op_name(op);  // an operator-code index without an entry ends the import here
    outs.clear();
    std::vector<int64_t> out_index, ins;
    if (const auto* os = op.outputs())
      for (int64_t o : *os) {
        if (o < 0) continue;  // an omitted result; every other one is a node already
        outs.push_back(&tensor_name(o));
        if (cut_inputs) out_index.push_back(o);
      }
    if (const auto* is = op.inputs())
      for (int64_t k : *is) {
        if (k < 0) continue;  // an omitted optional operand
        const std::string& operand = tensor_name(k);
        if (cut_inputs) ins.push_back(k);
        for (const std::string* o : outs) g.add_edge(operand, *o);
      }
    if (cut_inputs) {
      op_io.emplace_back(i, std::move(ins));
      op_outs.push_back(std::move(out_index));
    }
  }

  if (!trim_output_names.empty()) {
    if (!all_nodes(g, trim_output_names)) {
      print_line("WARNING: Provided output names do not exist in the graph, unable to trim outputs.");
    } else {
      output_names = trim_output_names;
      auto keep = g.reaching(output_names);
      std::vector<std::string> removed;
      for (const auto& n : g.nodes())
        if (!keep.count(n)) removed.push_back(n);
      g.remove_nodes(removed);
      StrList kept;
      for (const auto& n : input_names)
        if (g.has_node(n)) kept.push_back(n);
      input_names = std::move(kept);
    }
  }

  if (!trim_input_names.empty()) {
    if (!all_nodes(g, trim_input_names)) {
      print_line("WARNING: Provided input names do not exist in the graph, unable to trim inputs.");
      return;
    }
    input_names = trim_input_names;
    auto upstream = g.reaching(input_names);
    // Constants read by an operator that stays (one of its results is kept and no cut input lies
    // downstream of it) stay too, else that operator would lose its weights.
    std::unordered_set<std::string> still_read;
    for (std::size_t i = 0; i < op_io.size(); ++i) {
      bool kept = std::any_of(op_outs[i].begin(), op_outs[i].end(), [&](int64_t o) {
        const std::string& n = tensor_name(o);
        return g.has_node(n) && !upstream.count(n);
      });
      if (!kept) continue;
      for (int64_t k : op_io[i].second)
        if (has_data(k)) still_read.insert(tensor_name(k));
    }
    std::vector<std::string> removed;
    for (const auto& n : g.nodes())
      if (upstream.count(n) && !contains(input_names, n) && !still_read.count(n)) removed.push_back(n);
    g.remove_nodes(removed);
  }
}

void Flatlift::find_subgraph() {
  Graph& g = *nxgraph;
  if (!all_nodes(g, trim_input_names) || !all_nodes(g, trim_output_names)) {
    print_line("WARNING: Cannot find all provided subgraph input                 and output names in "
               "the graph, using full graph.");
    return;
  }
  if (!trim_input_names.empty()) input_names = trim_input_names;
  static const std::vector<std::string_view> kept = {"op", "datatype", "output_shape", "quant_scale",
                                                     "zero_point", "format"};
  for (const auto& name : input_names) {
    NodeData& d = g.node(name);
    if (d.get_str("op") == "external") continue;
    d.set("op", std::string("external"));
    std::vector<std::string> drop;
    for (const auto& [k, v] : d)
      if (std::find(kept.begin(), kept.end(), k) == kept.end()) drop.push_back(k);
    for (const auto& k : drop) d.erase(k);
    for (const auto& [u, v] : g.in_edges(name)) g.remove_edge(u, v);
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace oxa::tfl
