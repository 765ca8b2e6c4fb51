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
  if (const auto* inputs = tflite_graph->inputs())
    for (int32_t idx : *inputs) input_names.push_back(tensor_name(idx));
  if (const auto* outputs = tflite_graph->outputs())
    for (int32_t idx : *outputs) output_names.push_back(tensor_name(idx));
  const int64_t tensors = tensor_count();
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
  // Every operator names an operator code and tensors of the subgraph. With an input cut, the
  // operands and results of each operator are kept: a constant read on both sides of the cut
  // must survive it.
  const bool cut_inputs = !trim_input_names.empty();
  std::vector<std::pair<int64_t, std::vector<int64_t>>> op_io;  // per operator: its inputs
  std::vector<std::vector<int64_t>> op_outs;
  for (int64_t i = 0; i < ops; ++i) {
    const auto& op = operator_at(i);
    op_name(op);  // an operator-code index without an entry ends the import here
    std::vector<int64_t> outs, ins;
    if (const auto* os = op.outputs())
      for (int64_t o : *os)
        if (o >= 0 && cut_inputs) outs.push_back(o);  // (checked above)
    if (const auto* is = op.inputs())
      for (int64_t k : *is) {
        if (k < 0) continue;  // an omitted optional operand
        tensor(k);
        if (cut_inputs) ins.push_back(k);
      }
    if (cut_inputs) {
      op_io.emplace_back(i, std::move(ins));
      op_outs.push_back(std::move(outs));
    }
  }
  // Without a cut every tensor stays: the graph is built when it is asked for (import_graph),
  // unless it has been handed out already and must show the skeleton now.
  if (trim_input_names.empty() && trim_output_names.empty() && !import_nxgraph) {
    skeleton_whole_ = true;
    return;
  }
  Graph& g = *import_graph();
  fill_skeleton(g);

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

void Flatlift::fill_skeleton(Graph& g) const {
  // The skeleton joins each operand of an operator to each of its results. Operators have a few
  // of either, but one of many inputs and many outputs would cost their product in edges: the
  // edges are counted first, and more than the operands and results of the subgraph can justify
  // (a fixed allowance beyond a linear bound) are refused before one is made.
  constexpr int64_t kEdgeAllowance = int64_t{1} << 20;
  int64_t slots = 0, edges = 0;
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    int64_t ins = 0, outs = 0;
    if (const auto* os = op.outputs())
      for (int64_t o : *os) outs += o >= 0;
    if (const auto* is = op.inputs())
      for (int64_t k : *is) ins += k >= 0;
    slots += ins + outs;
    edges += ins * outs;  // each at most 2^31, so the sum stays far from overflow
    if (edges > 16 * slots + kEdgeAllowance)
      throw ValueError("operator " + std::to_string(i) + " (" + op_name(op) + ") joins " + std::to_string(ins) +
                       " inputs to " + std::to_string(outs) +
                       " outputs: too many pairs for the tensor skeleton that the subgraph cut walks");
  }
  if (const auto* inputs = tflite_graph->inputs())
    for (int32_t idx : *inputs) g.add_node(tensor_name(idx));
  for (int64_t i = 0; i < tensor_count(); ++i) g.add_node(tensor_name(i));
  std::vector<const std::string*> outs;
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    outs.clear();
    if (const auto* os = op.outputs())
      for (int64_t o : *os)
        if (o >= 0) outs.push_back(&tensor_name(o));  // an omitted result has no node
    if (const auto* is = op.inputs())
      for (int64_t k : *is)
        if (k >= 0)  // an omitted optional operand has none either
          for (const std::string* o : outs) g.add_edge(tensor_name(k), *o);
  }
}

const std::shared_ptr<Graph>& Flatlift::import_graph() {
  if (!import_nxgraph) {
    import_nxgraph = std::make_shared<Graph>();
    if (skeleton_whole_) fill_skeleton(*import_nxgraph);
  }
  return import_nxgraph;
}

bool Flatlift::in_skeleton(int64_t index) const {
  return import_nxgraph ? import_nxgraph->has_node(tensor_name(index)) : skeleton_whole_;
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
