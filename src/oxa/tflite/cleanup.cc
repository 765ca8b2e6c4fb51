// Clean-up passes run on the imported graph before it is handed over: computed values become
// constants, constant filters take the graph's filter layout, zero pads fold into convolutions,
// fused activations become nodes of their own, and nodes no output needs are pruned.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::tfl {

namespace {

const char* const kFilterWarning =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee "
    "the correct                     filter shape. Additional op calculations may                     "
    "be needed.";

// The fused activation applied to a computed value; false when it cannot be done here (the
// activation then stays on the node and becomes an activation node of its own). Float32 and
// float64 values take relu, relu6 and tanh; signed integers that are not quantised take relu
// and relu6.
bool apply_activation(NodeData& d, const std::string& act) {
  Tensor& t = std::get<Tensor>(*d.find("np_tensor"));
  const DType dt = t.dtype();
  const bool floating = dt == DType::Float32 || dt == DType::Float64;
  const bool plain_int = is_signed_integer(dt) && !d.contains("quant_scale");
  if (act == "relu" && (floating || plain_int)) t = folds::relu(t);
  else if (act == "relu6" && (floating || plain_int)) t = folds::relu6(t);
  else if (act == "tanh" && floating) t = folds::tanh(t);
  else return false;
  return true;
}

bool is_zero(const Value* v) {
  if (!v) return true;
  if (auto* i = std::get_if<int64_t>(v)) return *i == 0;
  if (auto* f = std::get_if<double>(v)) return *f == 0.0;
  if (auto* b = std::get_if<bool>(v)) return !*b;
  if (auto* t = std::get_if<Tensor>(v)) {
    if (!has_data(t->dtype())) return false;
    auto xs = t->to_doubles();
    return std::all_of(xs.begin(), xs.end(), [](double x) { return x == 0.0; });
  }
  return false;
}

// Whether a pad fills with a real 0: its value is 0, or for a quantised pad its zero point.
bool fills_zero(const NodeData& pad) {
  const Value* v = pad.find("value");
  const Value* zp = pad.find("zero_point");
  if (!zp || !std::holds_alternative<Tensor>(*zp) || !has_data(std::get<Tensor>(*zp).dtype())) return is_zero(v);
  const auto zeros = std::get<Tensor>(*zp).to_ints();
  if (zeros.empty() || std::adjacent_find(zeros.begin(), zeros.end(), std::not_equal_to<>()) != zeros.end())
    return false;
  if (!v) return false;
  if (const auto* i = std::get_if<int64_t>(v)) return *i == zeros[0];
  if (const auto* f = std::get_if<double>(v)) return *f == static_cast<double>(zeros[0]);
  return false;
}

// The node that carries the graph output `name`: the node of that name, or else the node under
// which tensor_map enters the output tensor (a translator that passes its operand through).
const std::string* output_carrier(const Flatlift& fl, const std::string& name) {
  for (const auto& [idx, node] : fl.tensor_map)
    if (fl.tensor_name(idx) == name && fl.nxgraph->has_node(node)) return &node;
  return nullptr;
}

// Whether another node may refer to `name` in one of its values (an operand key or a list of
// them; `op` names an operation, never a node).
bool referred_to(const Graph& g, const std::string& name) {
  for (const auto& n : g.nodes()) {
    if (n == name) continue;
    for (const auto& [k, v] : g.node(n)) {
      if (k == "op") continue;
      if (const auto* s = std::get_if<std::string>(&v); s && *s == name) return true;
      if (const auto* l = std::get_if<StrList>(&v); l && std::find(l->begin(), l->end(), name) != l->end())
        return true;
    }
  }
  return false;
}

bool contains(const StrList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void Flatlift::clean_graph() {
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  prune_graph();
}

void Flatlift::modify_to_constants() {
  static const std::vector<std::string_view> kept = {"op", "datatype", "np_tensor", "output_shape",
                                                     "quant_scale", "zero_point", "quant_axis", "format"};
  Graph& g = *nxgraph;
  for (const auto& name : g.nodes()) {
    NodeData& d = g.node(name);
    if (d.get_str("op") == "constant") continue;
    const Value* nt = d.find("np_tensor");
    if (!nt) continue;
    if (!std::holds_alternative<Tensor>(*nt))
      throw ValueError("node '" + name + "' holds an np_tensor that is not an array");
    // A computed value keeps its fused activation: applied here, or (when that cannot be done)
    // left on the node for expand_activations.
    bool keep_activation = false;
    if (const Value* a = d.find("activation")) {
      const std::string& act = d.get_str("activation");
      if (act != "linear" && !apply_activation(d, act)) keep_activation = true;
      (void)a;
    }
    d.set("op", std::string("constant"));
    std::vector<std::string> drop;
    for (const auto& [k, v] : d)
      if (std::find(kept.begin(), kept.end(), k) == kept.end() && !(keep_activation && k == "activation"))
        drop.push_back(k);
    for (const auto& k : drop) d.erase(k);
    for (const auto& [u, v] : g.in_edges(name)) g.remove_edge(u, v);
  }
}

void Flatlift::clean_filters() {
  Graph& g = *nxgraph;
  std::unordered_set<std::string> handled;
  for (const auto& name : g.nodes()) {
    const NodeData& d = g.node(name);
    const std::string& op = d.get_str("op");
    if (op != "conv" && op != "transpose_conv") continue;
    const std::string& fname = d.get_str("filter");
    NodeData& f = g.node(fname);
    if (f.get_str("op") != "constant") {
      print_line(fill(kFilterWarning, name));
      continue;
    }
    if (handled.count(fname)) continue;
    const Tensor& w = f.get_tensor("np_tensor");
    if (w.ndim() != 4)
      throw ValueError("the filter '" + fname + "' of node '" + name + "' is not four-dimensional");
    // [out, H, W, in] -> [H, W, in, out]; a one-channel depthwise filter [1, H, W, M] -> [H, W, 1, M].
    const bool single = single_channel_depthwise.count(name) > 0;
    const std::vector<int64_t> perm = single ? std::vector<int64_t>{1, 2, 0, 3} : std::vector<int64_t>{1, 2, 3, 0};
    if (f.find("quant_axis")) {
      const int64_t q = f.get_int("quant_axis");
      if (q < 0 || q > 3)
        throw ValueError("the filter '" + fname + "' has quantised dimension " + std::to_string(q));
      f.set("quant_axis", static_cast<int64_t>(std::find(perm.begin(), perm.end(), q) - perm.begin()));
    }
    Tensor t = kernels::transpose(w, perm);
    f.set("output_shape", IntList(t.shape().begin(), t.shape().end()));
    f.set("np_tensor", std::move(t));
    handled.insert(fname);
  }
}

void Flatlift::fold_padding() {
  Graph& g = *nxgraph;
  std::vector<std::string> removed;
  for (const auto& name : g.nodes()) {
    const NodeData& pad = g.node(name);
    if (pad.get_str("op") != "pad") continue;
    if (g.out_degree(name) != 1) continue;
    const std::string consumer = g.successors(name)[0];
    NodeData& conv = g.node(consumer);
    if (conv.get_str("op") != "conv") continue;
    // Only a zero pad of the spatial axes read as the data input can become convolution padding;
    // a graph output must stay.
    if (!fills_zero(pad)) continue;
    if (std::find(output_names.begin(), output_names.end(), name) != output_names.end()) continue;
    const Value* cin = conv.find("input");
    if (!cin || !std::holds_alternative<std::string>(*cin) || std::get<std::string>(*cin) != name) continue;
    const IntList& ph = pad.get_ints("head");
    const IntList& pt = pad.get_ints("tail");
    IntList ch = conv.get_ints("head");
    IntList ct = conv.get_ints("tail");
    if (ph.size() != 4 || pt.size() != 4 || ch.size() != 4 || ct.size() != 4) continue;
    if (ph[0] != 0 || pt[0] != 0 || ph[3] != 0 || pt[3] != 0) continue;
    for (std::size_t i = 0; i < ph.size(); ++i) {
      ch[i] += ph[i];
      ct[i] += pt[i];
    }
    const std::string producer = pad.get_str("input");
    conv.set("head", ch);
    conv.set("tail", ct);
    conv.set("input", producer);
    g.add_edge(producer, consumer);
    removed.push_back(name);
  }
  g.remove_nodes(removed);
}

void Flatlift::expand_activations() {
  Graph& g = *nxgraph;
  struct Record {
    std::string name;
    std::string activation;
    Value datatype;
    Value output_shape;
  };
  std::vector<Record> records;
  std::vector<std::pair<std::string, std::string>> mapping;
  for (const auto& name : g.nodes()) {
    NodeData& d = g.node(name);
    if (d.get_str("op") == "conv" || !d.contains("activation")) continue;
    const std::string act = d.get_str("activation");
    if (act == "linear") continue;
    mapping.emplace_back(name, name + "_preact_lx");
    records.push_back({name, act, d.at("datatype"), d.at("output_shape")});
    d.set("activation", std::string("linear"));
  }
  if (!mapping.empty()) g.relabel(mapping);
  for (const auto& r : records) {
    const std::string p = r.name + "_preact_lx";
    NodeData a;
    a.set("op", r.activation);
    a.set("x", p);
    a.set("datatype", r.datatype);
    a.set("output_shape", r.output_shape);
    const NodeData& pd = g.node(p);
    if (pd.contains("quant_scale")) {
      a.set("quant_scale", pd.at("quant_scale"));
      a.set("zero_point", pd.at("zero_point"));
      a.set("quant_axis", pd.at("quant_axis"));
    }
    g.add_node(r.name, std::move(a));
    for (const auto& [u, v] : g.out_edges(p)) {
      g.remove_edge(u, v);
      g.add_edge(r.name, v);
    }
    g.add_edge(p, r.name);
  }
}

void Flatlift::prune_graph() {
  Graph& g = *nxgraph;
  // An output that a translator passed through is carried by another node, found through
  // tensor_map.
  std::vector<std::string> carriers;
  for (const auto& o : output_names) {
    const std::string* carrier = g.has_node(o) ? &o : output_carrier(*this, o);
    if (!carrier)
      throw ValueError("The output '" + o +
                       "' has no node in the imported graph (its operator was not imported)");
    carriers.push_back(*carrier);
  }
  std::unordered_set<std::string> keep;
  std::vector<std::string> stack;
  for (const auto& c : carriers)
    if (keep.insert(c).second) stack.push_back(c);
  // The graph inputs are the model's interface: one that feeds no output stays, unread.
  for (const auto& n : input_names)
    if (g.has_node(n)) keep.insert(n);
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    for (auto& p : g.predecessors(n))
      if (keep.insert(p).second) stack.push_back(std::move(p));
  }
  std::vector<std::string> removed;
  for (const auto& n : g.nodes())
    if (!keep.count(n)) removed.push_back(n);
  g.remove_nodes(removed);
  // A carrier that nothing left reads or names takes the output's name; otherwise the output is
  // named after its carrier.
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    std::string& o = output_names[i];
    const std::string c = carriers[i];
    if (c == o || g.has_node(o)) continue;
    const bool free = g.out_degree(c) == 0 && !contains(input_names, c) &&
                      std::count(carriers.begin(), carriers.end(), c) == 1 && !contains(output_names, c) &&
                      !referred_to(g, c);
    if (free) {
      g.relabel(c, o);
      for (auto& entry : tensor_map)
        if (entry.second == c) entry.second = o;
    } else {
      o = c;
    }
  }
}

}  // namespace oxa::tfl
