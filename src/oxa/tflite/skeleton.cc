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
  for (int64_t i = 0; i < tensor_count(); ++i) g.add_node(tensor_name(i));
  // Each tensor has at most one writer, which is an operator listed before every reader; graph
  // inputs and constants have none. Anything else is a graph that overwrites a value or has a
  // cycle, and is refused before anything is imported.
  std::unordered_map<int64_t, int64_t> writer;
  const auto describe = [&](int64_t i) {
    return "operator " + std::to_string(i) + " (" + op_name(operator_at(i)) + ")";
  };
  const auto tensor_text = [&](int64_t t) { return "tensor " + std::to_string(t) + " '" + tensor_name(t) + "'"; };
  std::unordered_set<int64_t> graph_inputs;
  if (const auto* inputs = tflite_graph->inputs())
    for (int32_t idx : *inputs) graph_inputs.insert(idx);
  for (int64_t i = 0; i < operator_count(); ++i) {
    for (int64_t o : op_outputs(operator_at(i))) {
      if (o < 0) continue;
      tensor(o);
      if (graph_inputs.count(o))
        throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which is a graph input");
      if (has_data(o)) throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which is a constant");
      if (auto [at, fresh] = writer.emplace(o, i); !fresh)
        throw ValueError(describe(i) + " writes " + tensor_text(o) + ", which " + describe(at->second) +
                         " writes already");
    }
  }
  for (int64_t i = 0; i < operator_count(); ++i) {
    for (int64_t k : op_inputs(operator_at(i))) {
      auto w = k < 0 ? writer.end() : writer.find(k);
      if (w != writer.end() && w->second >= i)
        throw ValueError(describe(i) + " reads " + tensor_text(k) + ", which " + describe(w->second) +
                         " writes: no operator may read a value computed by itself or by a later operator "
                         "(the graph has a cycle or is out of order)");
    }
  }
  // Tensors read by operators: a constant read on both sides of an input cut must survive it.
  std::vector<std::pair<int64_t, std::vector<int64_t>>> op_io;  // per operator: its inputs
  std::vector<std::vector<int64_t>> op_outs;
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    op_name(op);  // an operator-code index without an entry ends the import here
    std::vector<int64_t> outs, ins;
    for (int64_t o : op_outputs(op)) {
      if (o < 0) continue;  // an omitted result
      g.add_node(tensor_name(o));
      outs.push_back(o);
    }
    for (int64_t k : op_inputs(op)) {
      if (k < 0) continue;  // an omitted optional operand
      tensor(k);
      ins.push_back(k);
      for (int64_t o : outs) g.add_edge(tensor_name(k), tensor_name(o));
    }
    op_io.emplace_back(i, std::move(ins));
    op_outs.push_back(std::move(outs));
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
