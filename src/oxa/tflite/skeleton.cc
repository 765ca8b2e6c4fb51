// The tensor skeleton of the first subgraph and the cuts to the requested input and output names.
//
// The skeleton leads from each operand of an operator to each of its results. The cuts read it
// only for reachability, which the operator lists give without the pairs: a tensor is reached
// from the operands of the one operator that writes it. So the cuts walk each operator's lists
// once, and the skeleton's edges are made only for a graph that a caller asks to see.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/import/cut_names.h"
#include "oxa/import/node_order.h"
#include "oxa/tflite/flatlift.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

void Flatlift::generate_import_graph() {
  // 1. The model's input and output names.
  if (const auto* inputs = tflite_graph_->inputs())
    for (int32_t idx : *inputs) input_names_.push_back(tensor_name(idx));
  if (const auto* outputs = tflite_graph_->outputs())
    for (int32_t idx : *outputs) output_names_.push_back(tensor_name(idx));
  // 2. Which operator writes each tensor, refusing a graph that overwrites a value or is out of
  // order, before anything is imported.
  const std::vector<int64_t> writer = tensor_writers();
  // 3. Every operator names an operator code and tensors of the subgraph; the order in which
  // they are translated.
  check_operators();
  order_operators(writer);
  // 4. The skeleton: every tensor, then the cuts.
  skeleton_kept_.assign(static_cast<std::size_t>(tensor_count()), 1);
  cut_to_outputs(writer);
  cut_to_inputs(writer);
  // 5. A skeleton handed out before it was made shows it now.
  if (import_graph_) fill_skeleton(*import_graph_);
}

std::vector<int64_t> Flatlift::tensor_writers() const {
  // Each tensor has at most one writer, which is an operator listed before every reader; graph
  // inputs and constants have none. Anything else is a graph that overwrites a value or has a
  // cycle.
  const int64_t tensors = tensor_count();
  std::vector<int64_t> writer(static_cast<std::size_t>(tensors), -1);
  const auto describe = [&](int64_t i) {
    return "operator " + std::to_string(i) + " (" + op_name(operator_at(i)) + ")";
  };
  const auto tensor_text = [&](int64_t t) { return "tensor " + std::to_string(t) + " '" + tensor_name(t) + "'"; };
  Flags graph_input(static_cast<std::size_t>(tensors), false);
  if (const auto* inputs = tflite_graph_->inputs())
    for (int32_t idx : *inputs) graph_input[static_cast<std::size_t>(idx)] = true;  // in range: step 1 named them
  const int64_t ops = operator_count();
  for (int64_t i = 0; i < ops; ++i) {
    const auto* outs = operator_at(i).outputs();
    if (!outs) continue;
    for (int64_t o : *outs) {
      if (o < 0) continue;  // an omitted result
      try {
        check_tensor_index(o);
      } catch (ValueError& e) {
        e.add_note("a result of " + describe(i));
        throw;
      }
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
  return writer;
}

void Flatlift::check_operators() const {
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    op_name(op);  // an operator-code index without an entry ends the import here
    if (const auto* is = op.inputs()) try {
        for (int64_t k : *is)
          if (k >= 0) check_tensor_index(k);  // an omitted optional operand is -1
      } catch (ValueError& e) {
        e.add_note("an operand of operator " + std::to_string(i) + " (" + op_name(op) + ")");
        throw;
      }
  }
}

void Flatlift::order_operators(const std::vector<int64_t>& writer) {
  const int64_t ops = operator_count();
  const int64_t tensors = tensor_count();
  importer::NodeReads reads;
  std::vector<int64_t> rank(static_cast<std::size_t>(ops), tensors);  // (no result: after all)
  for (int64_t i = 0; i < ops; ++i) {
    const auto& op = operator_at(i);
    reads.begin_node();
    if (const auto* ins = op.inputs())
      for (int64_t k : *ins) reads.read(k >= 0 ? writer[static_cast<std::size_t>(k)] : -1);  // in range: check_operators
    if (const auto* outs = op.outputs())
      for (int64_t o : *outs)
        if (o >= 0) {
          rank[static_cast<std::size_t>(i)] = o;
          break;
        }
  }
  order_ = importer::ranked_order(reads, rank);
}

void Flatlift::check_tensor_index(int64_t index) const { tensor(index); }

std::vector<int64_t> Flatlift::cut_indices(const StrList& names, std::string_view side) const {
  std::unordered_map<std::string_view, int64_t> wanted;
  for (const auto& n : names) wanted.emplace(n, -1);
  const auto& tensor_names = tensor_map_.tensor_names();
  std::size_t missing = wanted.size();
  for (std::size_t i = 0; i < tensor_names.size() && missing > 0; ++i)
    if (auto it = wanted.find(tensor_names[i]); it != wanted.end() && it->second < 0 && skeleton_kept_[i]) {
      it->second = static_cast<int64_t>(i);
      --missing;
    }
  std::vector<int64_t> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    const int64_t i = wanted.at(n);
    if (i < 0) {
      std::vector<std::string> kept;
      for (std::size_t k = 0; k < tensor_names.size(); ++k)
        if (skeleton_kept_[k]) kept.push_back(tensor_names[k]);
      print_line(importer::cut_not_made(side, names, [&](const std::string& m) { return wanted.at(m) >= 0; }, kept));
      return {};
    }
    out.push_back(i);
  }
  return out;
}

std::vector<char> Flatlift::upstream_of(const std::vector<int64_t>& targets, const std::vector<int64_t>& writer) const {
  std::vector<char> reached(skeleton_kept_.size(), 0);
  std::vector<char> walked(static_cast<std::size_t>(operator_count()), 0);
  std::vector<int64_t> stack;
  const auto reach = [&](int64_t t) {
    if (!reached[static_cast<std::size_t>(t)]) {
      reached[static_cast<std::size_t>(t)] = 1;
      stack.push_back(t);
    }
  };
  for (int64_t t : targets) reach(t);
  while (!stack.empty()) {
    const int64_t w = writer[static_cast<std::size_t>(stack.back())];
    stack.pop_back();
    if (w < 0 || walked[static_cast<std::size_t>(w)]) continue;
    walked[static_cast<std::size_t>(w)] = 1;
    if (const auto* ins = operator_at(w).inputs())
      for (int64_t k : *ins)
        if (k >= 0) reach(k);
  }
  return reached;
}

void Flatlift::cut_to_outputs(const std::vector<int64_t>& writer) {
  if (trim_output_names_.empty()) return;
  const std::vector<int64_t> outputs = cut_indices(trim_output_names_, "output");
  if (outputs.empty()) return;
  // What stays is the cut outputs and every tensor from which one of them can be reached; the
  // model's input names keep those that stay.
  output_names_ = trim_output_names_;
  skeleton_kept_ = upstream_of(outputs, writer);
  StrList kept;
  if (const auto* inputs = tflite_graph_->inputs())
    for (int32_t idx : *inputs)
      if (skeleton_kept_[static_cast<std::size_t>(idx)]) kept.push_back(tensor_name(idx));
  input_names_ = std::move(kept);
}

void Flatlift::cut_to_inputs(const std::vector<int64_t>& writer) {
  if (trim_input_names_.empty()) return;
  const std::vector<int64_t> inputs = cut_indices(trim_input_names_, "input");
  if (inputs.empty()) return;
  input_names_ = trim_input_names_;
  input_cut_ = true;
  // Every tensor from which a cut input can be reached goes (the skeleton the output cut left
  // holds all of them: it keeps whatever reaches a tensor it keeps), but the cut inputs stay,
  // and so do the constants read by an operator that stays (one of its results is kept and no
  // cut input lies downstream of it), else that operator would lose its weights.
  const std::vector<char> upstream = upstream_of(inputs, writer);
  std::vector<char> stays(upstream.size(), 0);
  for (int64_t i : inputs) stays[static_cast<std::size_t>(i)] = 1;
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    const auto* outs = op.outputs();
    const auto* ins = op.inputs();
    if (!outs || !ins) continue;
    const bool op_stays = std::any_of(outs->begin(), outs->end(), [&](int64_t o) {
      return o >= 0 && skeleton_kept_[static_cast<std::size_t>(o)] && !upstream[static_cast<std::size_t>(o)];
    });
    if (!op_stays) continue;
    for (int64_t k : *ins)
      if (k >= 0 && has_data(k)) stays[static_cast<std::size_t>(k)] = 1;
  }
  for (std::size_t t = 0; t < upstream.size(); ++t)
    if (upstream[t] && !stays[t]) skeleton_kept_[t] = 0;
}

void Flatlift::fill_skeleton(Graph& g) const {
  // The tensors the skeleton keeps, the graph inputs first; then an edge from each operand of an
  // operator to each of its results. An operator that names one tensor many times joins it
  // once: its edges are made for its distinct operands and results only.
  const auto kept = [&](int64_t t) { return skeleton_kept_[static_cast<std::size_t>(t)] != 0; };
  if (const auto* inputs = tflite_graph_->inputs())
    for (int32_t idx : *inputs)
      if (kept(idx)) g.add_node(tensor_name(idx));
  for (int64_t i = 0; i < tensor_count(); ++i)
    if (kept(i)) g.add_node(tensor_name(i));
  std::vector<int64_t> seen(skeleton_kept_.size(), -1);  // per tensor: the last operand or result list that named it
  std::vector<const std::string*> outs;
  for (const int64_t i : order_) {
    const auto& op = operator_at(i);
    outs.clear();
    if (const auto* os = op.outputs())
      for (int64_t o : *os)
        if (o >= 0 && kept(o) && seen[static_cast<std::size_t>(o)] != 2 * i) {  // an omitted result has no node
          seen[static_cast<std::size_t>(o)] = 2 * i;
          outs.push_back(&tensor_name(o));
        }
    if (outs.empty()) continue;
    if (const auto* is = op.inputs())
      for (int64_t k : *is)
        if (k >= 0 && kept(k) && seen[static_cast<std::size_t>(k)] != 2 * i + 1) {  // nor an omitted operand
          seen[static_cast<std::size_t>(k)] = 2 * i + 1;
          for (const std::string* o : outs) g.add_edge(tensor_name(k), *o);
        }
  }
}

const std::shared_ptr<Graph>& Flatlift::import_graph() {
  if (!import_graph_) {
    import_graph_ = std::make_shared<Graph>();
    if (!skeleton_kept_.empty()) fill_skeleton(*import_graph_);
  }
  return import_graph_;
}

bool Flatlift::in_skeleton(int64_t index) const {
  if (import_graph_) return import_graph_->has_node(tensor_name(index));
  return index >= 0 && static_cast<std::size_t>(index) < skeleton_kept_.size() &&
         skeleton_kept_[static_cast<std::size_t>(index)];
}

}  // namespace oxa::tfl
