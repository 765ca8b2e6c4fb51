// Clean-up steps run on the imported graph before it is handed over: computed values become
// constants, constant filters take the graph's filter layout, zero pads fold into convolutions,
// fused activations become nodes of their own, nodes no output needs are pruned, and the graph
// inputs are externals. Also the cut of the finished graph that callers may ask for
// (find_subgraph).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "oxa/core/axes.h"
#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/import/fold.h"
#include "oxa/import/left_out.h"
#include "oxa/rewrite/pad_fold.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"
#include "oxa/rewrite/uncomputable.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::tfl {

// What a clean-up step reads and changes: the graph, read-only, with the rewriters to change it
// through (importer::CleanupScope), and beside it what the steps read of the importer.
struct Cleanup : importer::CleanupScope {
  explicit Cleanup(Flatlift& fl)
      : importer::CleanupScope(*fl.graph_, fl.output_names_),
        input_names(fl.input_names_),
        tensor_map(fl.tensor_map_),
        names(fl.names_),
        single_channel_depthwise(fl.single_channel_depthwise_),
        budget(*fl.budget_) {}

  const StrList& input_names;
  // The node that carries each tensor: prune_graph finds an output's carrier here, and enters
  // the carrier under the output's name when it takes that name.
  TensorMap& tensor_map;
  importer::NameRegistry& names;
  const std::unordered_set<std::string>& single_channel_depthwise;
  // The conversion's budget, which a table a step makes is charged to.
  ValueBudget& budget;
};

namespace {

const char* const kFilterWarning =
    "WARNING: The filter for node %s is not a                     constant, so we cannot guarantee "
    "the correct                     filter shape. Additional op calculations may                     "
    "be needed.";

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

// The fused activation RELU_N1_TO_1, which no layer of the file applies itself: the clean-up
// writes it with typed layers (clip_layers) after every operator, a convolution too.
constexpr std::string_view kClip = "relu_n1_to_1";

// Whether clipping a quantised node's values to [-1, 1] changes none of its codes: the codes of
// -1 and 1 (the zero point plus -1 / scale and 1 / scale, rounded half away from zero) lie at or
// beyond the ends of its type's range. Not so for a node of several scales or of no integer type.
bool clip_keeps_codes(const NodeData& d) {
  const Value* dv = d.find("datatype");
  const DType* dt = dv ? std::get_if<DType>(dv) : nullptr;
  const Value* sv = d.find("quant_scale");
  const Value* zv = d.find("zero_point");
  const Tensor* scale = sv ? std::get_if<Tensor>(sv) : nullptr;
  const Tensor* zero = zv ? std::get_if<Tensor>(zv) : nullptr;
  if (!dt || !is_integer(*dt) || !scale || !zero || scale->size() != 1 || zero->size() != 1 ||
      !has_data(scale->dtype()) || !has_data(zero->dtype()))
    return false;
  const double s = scale->to_doubles()[0], z = zero->to_doubles()[0];
  if (!(s > 0) || !std::isfinite(s)) return false;
  // The type's own range: a cast saturates.
  const auto ends = kernels::cast(Tensor::from_vector<double>({-1e300, 1e300}, {2}), *dt).to_doubles();
  return z + std::round(-1 / s) <= ends[0] && z + std::round(1 / s) >= ends[1];
}

// Whether another node names `name` as an operand.
bool referred_to(const Graph& g, const std::string& name) {
  for (const auto& n : g.nodes()) {
    if (n == name) continue;
    for (const auto& [key, producer] : operand_refs(g, n))
      if (producer == name) return true;
  }
  return false;
}

bool contains(const StrList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void modify_to_constants(Cleanup& ctx) {
  static const std::vector<std::string_view> kept = {"op", "datatype", "np_tensor", "output_shape", "format"};
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // Operands and attributes change in place; no node comes or goes.
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    if (d.get_str("op") == "constant") return;
    const Value* nt = d.find("np_tensor");
    if (!nt) return;
    if (!std::holds_alternative<Tensor>(*nt))
      throw ValueError("node '" + name + "' holds an np_tensor that is not an array");
    // A computed value keeps its fused activation: applied here (to a copy of the keys it reads,
    // whose value the node then takes), or (when that cannot be done) left on the node for
    // expand_activations.
    NodeData folded{{"np_tensor", *nt}};
    if (const Value* v = d.find("activation")) folded.set("activation", *v);
    copy_quantisation(d, folded);
    const bool keep_activation = !importer::apply_fused_activation<"tflite_fold:fused_activation_fold">(folded);
    rw.set_attr(name, "np_tensor", folded.at("np_tensor"));
    // A constant reads nothing: its operands go, each attribute with its edge.
    for (const auto& [key, producer] : operand_refs(g, name)) rw.remove_operand(name, key);
    rw.change_op(name, "constant");
    std::vector<std::string> drop;
    for (const auto& [k, v] : std::as_const(d))
      if (std::find(kept.begin(), kept.end(), k) == kept.end() && !is_quant_key(k) &&
          !(keep_activation && k == "activation"))
        drop.push_back(k);
    for (const auto& k : drop) rw.erase_attr(name, k);
  });
  steps::fired_if(rw.changed(), steps::step("tflite:modify_to_constants"));
}

void clean_filters(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // The layouts each constant filter is read in: [out, H, W, in] -> [H, W, in, out], or for a
  // one-channel depthwise filter [1, H, W, M] -> [H, W, 1, M]; with the readers of each, in node
  // order.
  struct Layout {
    std::vector<int64_t> perm;
    std::vector<std::string> readers;
  };
  std::vector<std::pair<std::string, std::vector<Layout>>> filters;
  // The computed filters, each read in its layouts through a transpose of its own.
  std::vector<std::pair<std::string, std::vector<Layout>>> computed;
  // The quantised dimension of filter `fname` (held by `f`), checked, moved on `laid` to where the
  // layout `perm` puts it. One scale runs along no dimension: whatever dimension the model names
  // for it (the reader checks that several scales run along one the filter has), it takes the
  // schema's 0.
  auto lay_quant_axis = [](const std::string& fname, const NodeData& f, NodeData& laid, const IntList& perm) {
    if (!f.find("quant_axis")) return;
    const int64_t q = f.get_int("quant_axis");
    if (q < 0 || q > 3) {
      const Value* s = f.find("quant_scale");
      if (!s || !std::holds_alternative<Tensor>(*s) || std::get<Tensor>(*s).size() != 1)
        throw ValueError("the filter '" + fname + "' has quantised dimension " + std::to_string(q));
      set_quant_axis(laid, 0);
    }
    transpose_quant_axis(laid, perm);
  };
  for (const std::string& name : g.nodes_with_op({"conv", "transpose_conv"})) {
    const NodeData& d = g.node(name);
    const std::string& fname = d.get_str("filter");
    const NodeData& f = g.node(fname);
    const bool constant = f.get_str("op") == "constant";
    if (!constant) print_line(fill(kFilterWarning, name));
    if ((constant ? f.get_tensor("np_tensor").shape().size() : f.output_shape().size()) != 4)
      throw ValueError("the filter '" + fname + "' of node '" + name + "' is not four-dimensional");
    std::vector<int64_t> perm = ctx.single_channel_depthwise.count(name) > 0 ? std::vector<int64_t>{1, 2, 0, 3}
                                                                           : std::vector<int64_t>{1, 2, 3, 0};
    auto& into = constant ? filters : computed;
    auto it = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.first == fname; });
    if (it == into.end()) it = into.insert(into.end(), {fname, {}});
    auto layout = std::find_if(it->second.begin(), it->second.end(), [&](const Layout& l) { return l.perm == perm; });
    if (layout == it->second.end()) layout = it->second.insert(it->second.end(), Layout{perm, {}});
    layout->readers.push_back(name);
  }
  for (const auto& [fname, layouts] : filters) {
    const NodeData& f = g.node(fname);
    const Tensor w = f.get_tensor("np_tensor");
    // A filter read in one layout, by convolutions only, takes it in place; otherwise each layout
    // is a copy of its own, and the constant keeps the model's value for its other readers.
    const auto& only = layouts.front().readers;
    const auto consumers = rw.consumers(fname);
    const bool in_place = layouts.size() == 1 && !rw.is_graph_output(fname) &&
                          std::all_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
                            return std::find(only.begin(), only.end(), c) != only.end();
                          });
    for (const auto& [perm, readers] : layouts) {
      check_interrupt();  // a model's filters may take a second to rearrange
      NodeData laid = f;
      lay_quant_axis(fname, f, laid, perm);
      Tensor t = kernels::transpose(w, perm);
      laid.set("output_shape", IntList(t.shape().begin(), t.shape().end()));
      laid.set("np_tensor", std::move(t));
      if (in_place) {
        if (laid.find("quant_axis")) rw.set_quant_axis(fname, laid.get_int("quant_axis"));
        for (const char* key : {"output_shape", "np_tensor"})
          if (const Value* v = laid.find(key)) rw.set_attr(fname, key, *v);
        continue;
      }
      const std::string copy = ctx.names.fresh(g, fname + "_lx_filter");
      rw.add_node(copy, std::move(laid));
      for (const auto& reader : readers) rw.set_operand(reader, "filter", copy);
    }
  }
  // A computed filter holds the model's layout [out, H, W, in] whatever its readers make of it: each
  // layout the file needs is a transpose of it, which carries its quantisation (the axis moved).
  for (const auto& [fname, layouts] : computed) {
    const NodeData& f = g.node(fname);
    for (const auto& [perm, readers] : layouts) {
      NodeData t{{"op", std::string("transpose")}, {"input", fname}, {"axes", perm}};
      t.set("output_shape", axes::permuted(f.output_shape(), perm));
      if (const Value* dt = f.find("datatype")) t.set("datatype", *dt);
      copy_quantisation(f, t);
      lay_quant_axis(fname, f, t, perm);
      const std::string name = ctx.names.fresh(g, fname + "_lx_filter");
      rw.add_node(name, std::move(t));
      for (const auto& reader : readers) rw.set_operand(reader, "filter", name);
    }
  }
  steps::fired_if(rw.changed(), steps::step("tflite:clean_filters"));
}

void fold_padding(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // Removals wait for commit(): every pad named here is still a node when its turn comes.
  for (const std::string& name : g.nodes_with_op({"pad"})) {
    const NodeData& pad = g.node(name);
    const auto reader = rw.reader_of(name, {"conv"});
    if (!reader) continue;
    steps::Try<"tflite:fold_padding"> t;
    const std::string consumer = *reader;
    const NodeData& conv = g.node(consumer);
    t.check("one_reader", rw.single_consumer(name));
    // Only a zero pad of the spatial axes read as the data input can become convolution padding;
    // a graph output must stay.
    t.check("not_output", !rw.is_graph_output(name));
    t.check("reads_as_input", reads_only_as_input(g, name, consumer) && conv.get_ints("head").size() == 4 &&
                                  conv.get_ints("tail").size() == 4);
    t.check("zero_fill", fills_zero(pad));
    const IntList& ph = pad.get_ints("head");
    const IntList& pt = pad.get_ints("tail");
    t.check("spatial_head", ph.size() == 4 && ph[0] == 0 && ph[3] == 0);
    t.check("spatial_tail", pt.size() == 4 && pt[0] == 0 && pt[3] == 0);
    // The convolution then reads the pad's input: a pad quantised otherwise re-quantises it.
    if (!t.require("same_quantisation", holds_as(pad, g.node(pad.get_str("input"))))) continue;
    if (fold_pad_into_reader(rw, name, consumer)) t.fired();
  }
  rw.commit();
}

// expand_activations for RELU_N1_TO_1: the node `out` clips the value of `p` (the node that
// computed it, renamed) to [-1, 1] with typed layers, and takes p's readers.
void clip_layers(Cleanup& ctx, Rewriter& rw, const std::string& out, const std::string& p);

void expand_activations(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  struct Record {
    std::string name;
    std::string preact;  // the name the node computing the value moves to
    std::string activation;
    Value datatype;
    Value output_shape;
  };
  std::vector<Record> records;
  // Renames wait for commit(): no node comes or goes during the walk.
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    const bool conv = d.get_str("op") == "conv";
    const Value* found = d.find("activation");
    if (!found) return;
    const auto* act = std::get_if<std::string>(found);
    if (!act) act = &d.get_str("activation");  // raises the error naming the key
    if (*act == "linear") return;
    steps::Try<"tflite:expand_activations"> t;
    // A convolution applies its activation itself, except a clip to [-1, 1] (no activation of the
    // file's) and a tanh on quantised values: the source holds the convolution's value in the
    // output's codes (saturated to their range) before the tanh reads it, which a fused layer
    // would not.
    if (!t.require("not_applied_by_layer", !conv || *act == kClip || (*act == "tanh" && d.contains("quant_scale"))))
      return;
    // Codes that cannot leave [-1, 1] need no clip.
    t.fired();
    if (*act == kClip && clip_keeps_codes(d)) {
      rw.set_attr(name, "activation", std::string("linear"));
      return;
    }
    // The node computing the value moves aside (to the end of the node order); the activation
    // node takes its name and its readers. A tensor of the model may hold the name it would move
    // to: it then takes another.
    const std::string preact = ctx.names.fresh(g, name + "_preact_lx");
    records.push_back({name, preact, *act, d.at("datatype"), d.at("output_shape")});
    rw.set_attr(name, "activation", std::string("linear"));
    rw.rename(name, preact);
  });
  rw.commit();
  for (const auto& r : records) {
    const std::string& p = r.preact;
    if (r.activation == kClip) {
      clip_layers(ctx, rw, r.name, p);
      continue;
    }
    NodeData a;
    a.set("op", r.activation);
    a.set("x", None{});  // set below, once the readers have moved
    a.set("datatype", r.datatype);
    a.set("output_shape", r.output_shape);
    // (element-wise: its result holds the codes' quantisation as the table carries it)
    const NodeData& pd = g.node(p);
    if (pd.contains("quant_scale"))
      a.update(codes::carried_keys_or_refused(a, {pd.output_shape()}, 0, pd, pd.output_shape(),
                                              "node '" + r.name + "' (" + r.activation + ")", ctx.budget));
    rw.add_node(r.name, std::move(a));
    rw.rewire_out_edges(p, r.name);
    rw.set_operand(r.name, "x", p);
  }
}

void clip_layers(Cleanup& ctx, Rewriter& rw, const std::string& out, const std::string& p) {
  // clip(p, -1, 1) = max(min(p, 1), -1), with min(p, 1) = p - relu(p - 1) and max(m, -1) =
  // m + relu(-1 - m): both leave a value inside [-1, 1] exactly as it is. They are exact outside
  // too only for values near the bounds (p - (p - 1) is 0 for p = 2e8, NaN for +inf), so p is first
  // held to [-6, 6] by relu6(p) - relu6(-p), which keeps every value of that range as it is: there
  // p - 1 and -1 - m are exact, and so is every step after them. A quantised value is
  // clipped on its real values (dequantised to float32) and quantised again to its own
  // parameters, so that the result is the source's codes clamped to those of -1 and 1.
  const Graph& g = ctx.graph;
  const NodeData& pd = g.node(p);
  const bool quantised = pd.contains("quant_scale");
  const IntList shape = pd.output_shape();
  const Value* dv = pd.find("datatype");
  const DType* own = dv ? std::get_if<DType>(dv) : nullptr;
  const DType dt = quantised || !own ? DType::Float32 : *own;
  const auto fresh = [&](const char* suffix) { return ctx.names.fresh(g, out + "_lx_clip_" + suffix); };
  const auto computed = [&](const char* op, const std::string& x, const std::string& y) {
    NodeData d{{"op", std::string(op)}, {"x", x}};
    if (!y.empty()) d.set("y", y);
    d.set("datatype", dt);
    d.set("output_shape", shape);
    return d;
  };
  const auto add = [&](const char* suffix, const char* op, const std::string& x, const std::string& y = {}) {
    const std::string name = fresh(suffix);
    rw.add_node(name, computed(op, x, y));
    return name;
  };
  // (of shape [1], or [] beside a scalar, which a [1] would widen)
  const IntList one_entry = shape.empty() ? IntList{} : IntList{1};
  const auto constant = [&](const char* suffix, double v) {
    const std::string name = fresh(suffix);
    rw.add_node(name, NodeData{{"op", std::string("constant")},
                               {"datatype", dt},
                               {"output_shape", one_entry},
                               {"np_tensor", kernels::cast(Tensor::from_vector<double>({v}, one_entry), dt)}});
    return name;
  };
  // The node that ends the expansion takes p's readers first; its operands are set once the
  // nodes they name exist.
  NodeData last = computed(quantised ? "quant" : "add", std::string(), std::string());
  last.set("x", None{});
  if (quantised) {
    last.set("datatype", pd.at("datatype"));
    last.set("format", std::string("none"));
    copy_quantisation(pd, last);
  } else {
    last.set("y", None{});
  }
  rw.add_node(out, std::move(last));
  rw.rewire_out_edges(p, out);

  std::string x = p;
  if (quantised) x = add("real", "dequant", p);
  const std::string one = constant("one", 1.0), minus_one = constant("minus_one", -1.0);
  const std::string top = add("top", "relu6", x);
  const std::string bottom = add("bottom", "relu6", add("negated", "mul", x, minus_one));
  x = add("held", "sub", top, bottom);
  const std::string cut = add("cut", "relu", add("over", "sub", x, one));
  const std::string below = add("below", "sub", x, cut);  // min(p, 1)
  const std::string lift = add("lift", "relu", add("under", "sub", minus_one, below));
  if (quantised) {
    rw.set_operand(out, "x", add("exact", "add", below, lift));
  } else {
    rw.set_operand(out, "x", below);
    rw.set_operand(out, "y", lift);
  }
}

void prune_graph(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  const StrList& output_names = ctx.outputs;
  const StrList& input_names = ctx.input_names;
  // An output that a translator passed through is carried by another node, found through
  // tensor_map.
  std::vector<std::string> carriers, missing;
  for (const auto& o : output_names) {
    const std::string* carrier = g.has_node(o) ? &o : ctx.tensor_map.carrier(o, g);
    if (!carrier) missing.push_back(o);
    else carriers.push_back(*carrier);
  }
  if (!missing.empty()) throw missing_outputs(missing, importer::recording());
  Rewriter rw = ctx.rewriter();
  // Usually every node feeds the one output: its ancestors are then all the other nodes, and
  // that count is all the walk needs to give (no set of names).
  const bool all_needed = carriers.size() == 1 && g.count_ancestors(carriers[0]) + 1 == g.size();
  if (!all_needed) {
    // One reverse walk from the carriers.
    std::unordered_set<std::string> keep = g.reaching(carriers);
    // The graph inputs are the model's interface: one that feeds no output stays, unread.
    for (const auto& n : input_names)
      if (g.has_node(n)) keep.insert(n);
    // `keep` holds nodes only: as many as the graph has means every one.
    if (keep.size() < g.size())
      g.for_each_node([&](const std::string& n, const NodeData&) {
        if (!keep.count(n)) rw.erase(n);
      });
    rw.commit();
  }
  // A carrier that nothing left reads or names takes the output's name; otherwise the output is
  // named after its carrier.
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    const std::string o = output_names[i];
    const std::string c = carriers[i];
    if (c == o || g.has_node(o)) continue;
    const bool free = g.out_degree(c) == 0 && !contains(input_names, c) &&
                      std::count(carriers.begin(), carriers.end(), c) == 1 && !contains(output_names, c) &&
                      !referred_to(g, c);
    if (free) {
      rw.rename(c, o);
      rw.commit();
      for (int64_t idx = 0; idx < ctx.tensor_map.slots(); ++idx)
        if (const std::string* node = ctx.tensor_map.find(idx); node && *node == c) ctx.tensor_map.set(idx, o);
    } else {
      rw.replace_output(o, c);
    }
  }
  steps::fired_if(rw.changed(), steps::step("tflite:prune_graph"));
}

// The node `name` becomes a graph input: its operands, parameters and value go; its type, shape,
// format and quantisation stay, the axis only where several scales or zero points run along it
// (the codes of a filter quantised per output channel).
void strip_to_input(Rewriter& rw, const std::string& name) {
  const std::optional<Quantisation> q = quantisation_of(rw.graph().node(name));
  if (q && q->entries() > 1)
    rw.strip_to(name, "external", {"datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"});
  else
    rw.strip_to(name, "external", {"datatype", "output_shape", "quant_scale", "zero_point", "format"});
}

// The graph inputs (those of the model, or of the cut `find_subgraph` asks for): each node of
// them that is no external becomes one.
void make_graph_inputs(Cleanup& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.input_names) {
    if (!ctx.graph.has_node(name) || ctx.graph.node(name).get_str("op") == "external") continue;
    strip_to_input(rw, name);
  }
  steps::fired_if(rw.changed(), steps::step("tflite:make_graph_inputs"));
}

// The graph inputs come first: a constant that a cut makes an input is an input of the model's
// tensor as the model holds it, which no step after may lay out for its readers (a filter).
constexpr std::array<importer::CleanupStep<Cleanup>, 6> kSteps{{
    {"make_graph_inputs", make_graph_inputs},
    {"modify_to_constants", modify_to_constants},
    {"clean_filters", clean_filters},
    {"fold_padding", fold_padding},
    {"expand_activations", expand_activations},
    {"prune_graph", prune_graph},
}};
static_assert(steps::lists_table(kSteps, "tflite"), "the clean-up's steps are the named steps of rewrite/steps.h");

}  // namespace

std::span<const importer::CleanupStep<Cleanup>> cleanup_steps() { return kSteps; }

void Flatlift::clean_graph() {
  Cleanup ctx(*this);
  importer::run_cleanup(cleanup_steps(), ctx);
}

void Flatlift::run_cleanup_step(std::string_view name) {
  Cleanup ctx(*this);
  importer::run_cleanup_step(cleanup_steps(), name, ctx);
}

void Flatlift::make_cut_input(int64_t index) {
  const std::string& name = tensor_name(index);
  if (!graph_->has_node(name)) {
    // The operator that computes it is not translated, so the input's shape is the one the file
    // records: a tensor recorded without one (or with unknown extents) cannot start the cut.
    const IntList shape = tensor_shape(index);
    if (!tensor_has_shape(index) || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
      throw ValueError("Subgraph input '" + name + "' " +
                       (tensor_has_shape(index) ? "has unknown extents " + shape_text(shape) : "has no shape") +
                       " in the model; cut at a tensor whose shape the model records");
    graph_->add_node(name, external_node(index));
  } else if (graph_->node(name).get_str("op") != "external") {
    Cleanup ctx(*this);
    Rewriter rw = ctx.rewriter();
    strip_to_input(rw, name);
  }
  enter(index, name);
}

void Flatlift::find_subgraph() {
  const auto all_nodes = [&](const StrList& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return graph_->has_node(n); });
  };
  if (!all_nodes(trim_input_names_) || !all_nodes(trim_output_names_)) {
    print_line("WARNING: Cannot find all provided subgraph input                 and output names in "
               "the graph, using full graph.");
    return;
  }
  if (!trim_input_names_.empty()) input_names_ = trim_input_names_;
  Cleanup ctx(*this);
  make_graph_inputs(ctx);
  if (!trim_output_names_.empty()) output_names_ = trim_output_names_;
}

}  // namespace oxa::tfl
