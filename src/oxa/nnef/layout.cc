// The layout pass of the NNEF importer. The document orders 4-D data NCHW and convolution filters
// [out, in / groups, kH, kW]; the graph holds filters [kH, kW, in, out] ([kH, kW, out, in / groups]
// for grouped and depthwise ones) and 4-D data in one of two orders:
//  - converted: NHWC, the document's NCHW value with its channels moved last. Convolutions,
//    pools, batch normalisations and operations the pass does not know read and give data in
//    this order;
//  - the document's own order: data the document itself moved to NHWC with a transpose, graph
//    inputs declared NHWC (nnef_format other than "nchw"), reshapes and the other operations whose
//    values depend on the order, and what element-wise and shape operations compute from such
//    data.
// Element-wise and shape operations follow their data (their axes are renumbered when it is
// converted); which operation does what is its row of the layout table (core/codes.h). A
// transpose node goes wherever the two orders make a document's transpose move nothing, and one
// is put in front of a reader that needs its data in the other order. Structural changes go
// through the rewriter: the pass is the importer's clean-up (Cleanup below, whose steps are handed
// the graph read-only): paths in labels, the walk that converts, and the transposes that move
// nothing taken out.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include "oxa/core/axes.h"
#include "oxa/core/codes.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/layout_letters.h"
#include "oxa/import/left_out.h"
#include "oxa/nnef/textlift.h"
#include "oxa/rewrite/relayout.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::nnef {

namespace {
class LayoutPass;
}  // namespace

// What the clean-up steps read and change: the graph, read-only, with the rewriters to change it
// through (importer::CleanupScope; the document's outputs are the graph outputs), the layout of
// the graph inputs, and what convert_layout found that elide_transposes finishes.
struct Cleanup : importer::CleanupScope {
  explicit Cleanup(Textlift& tl)
      : importer::CleanupScope(*tl.graph_, tl.document_.outputs), nnef_format(tl.nnef_format_) {}
  ~Cleanup();
  const std::string& nnef_format;
  // The walk of convert_layout (null before it runs): where it holds each tensor, the transposes
  // that move nothing, the copies it made.
  std::unique_ptr<LayoutPass> layout;
};

IntList Textlift::convert_format(const IntList& list, std::string in_format, std::string out_format) {
  for (std::string f : {in_format, out_format}) {
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
    for (char letter : {'n', 'c'})
      if (f.find(letter) == std::string::npos)
        throw ValueError("layout '" + f + "' has no '" + std::string(1, letter) + "'");
  }
  IntList out;
  out.reserve(list.size());
  for (std::size_t i : axes::letter_order(list.size(), in_format, out_format)) out.push_back(list[i]);
  return out;
}

namespace {

using axes::is_identity;
using axes::kToNchw;
using axes::kToNhwc;

IntList nhwc(const IntList& v) { return Textlift::convert_format(v, "nchw", "nhwc"); }

Tensor permuted(const Tensor& t, const IntList& perm) {
  if (t.ndim() != static_cast<int64_t>(perm.size()))
    throw ValueError("axes don't match array: a " + std::to_string(t.ndim()) + "-D value cannot be permuted by " +
                     value_repr(Value(perm)));
  return kernels::transpose(t, perm);
}

// Puts <reshape>_tr, a transpose of the producer's NHWC data back to NCHW, between the producer
// and the reshape.
void insert_nchw_transpose(Rewriter& rw, const std::string& reshape, const std::string& producer, const IntList& shape) {
  std::string t = rw.fresh_name(reshape + "_tr");
  rw.add_node(t, NodeData{{"op", std::string("transpose")},
                          {"input", producer},
                          {"axes", kToNchw},
                          {"output_shape", Textlift::convert_format(shape, "nhwc", "nchw")}});
  rw.set_operand(reshape, "input", t);
}

// matmul_transpose: a reshape that reads 4-D data reads it through insert_nchw_transpose.
void transpose_before_reshape(Cleanup& ctx, const std::string& reshape) {
  const std::string producer = ctx.graph.node(reshape).get_str("input");
  const IntList shape = ctx.graph.node(producer).output_shape();
  if (shape.size() != 4) return;
  Rewriter rw = ctx.rewriter();
  insert_nchw_transpose(rw, reshape, producer, shape);
}

// Sets each of `keys` on node `name`.
void set_keys(Rewriter& rw, const std::string& name, NodeData keys) {
  for (auto& [key, v] : keys) rw.set_attr(name, key, std::move(v));
}

// A reshape producing 4-D data works in the document's NCHW order: it becomes <reshape>_nchw,
// reading the document's order, and the reshape's own node becomes the transpose of that result
// to NHWC, so that its readers and a graph output of that name see converted data. Returns the
// name of the reshape node.
std::string nchw_reshape_to_nhwc(Rewriter& rw, const std::string& name) {
  const Graph& g = rw.graph();
  NodeData data = g.node(name);
  const IntList out = data.output_shape();
  const std::string inner = rw.fresh_name(name + "_nchw");
  rw.add_node(inner, std::move(data));
  rw.remove_operand(name, "input");
  StrList keys;
  for (const auto& [key, value] : std::as_const(g.node(name)))
    if (key != "op" && key != "datatype" && !is_quant_key(key)) keys.push_back(key);
  for (const auto& key : keys) rw.erase_attr(name, key);
  rw.drop_quantisation(name);
  rw.change_op(name, "transpose");
  rw.set_attr(name, "axes", kToNhwc);
  rw.set_attr(name, "output_shape", nhwc(out));
  rw.set_operand(name, "input", inner);
  return inner;
}

// NNEF operators outside the vocabulary that a plug-in may make nodes of, and the op whose layout
// row (core/codes.h) they share.
constexpr std::pair<std::string_view, std::string_view> kLayoutAliases[] = {
    {"deconv", "transpose_conv"},
    {"planewise_conv", "conv"},
    {"max_pool_with_index", "max_pool"},
    {"local_response_normalization", "avg_pool"},  // (a window of `size` over the dimensions)
};

// How a node of `op` is relaid: its row of the layout table.
const codes::LayoutRow& layout_row(std::string_view op) {
  for (const auto& [alias, shared] : kLayoutAliases)
    if (op == alias) return codes::layout_of(shared);
  return codes::layout_of(op);
}

enum Order : std::size_t { kOwn = 0, kConverted = 1 };

Order other(Order o) { return o == kOwn ? kConverted : kOwn; }

// The permutation of the graph's data that does what the document's permutation `perm` does,
// for data held in order `in` and a result held in order `out`.
IntList graph_permutation(const IntList& perm, Order in, Order out) {
  IntList q(4);
  for (std::size_t i = 0; i < 4; ++i) {
    int64_t a = perm[out == kConverted ? static_cast<std::size_t>(kToNhwc[i]) : i];
    q[i] = in == kConverted ? kToNchw[static_cast<std::size_t>(a)] : a;
  }
  return q;
}

// A node that stands in for an operation the import left out: it keeps its name, so that the
// check of the outputs finds it.
bool stands_in(const std::string& name) {
  if (const Unimported* record = importer::recording())
    for (const auto& op : record->operators())
      if (op.node == name) return true;
  return false;
}

// A path in a string attribute (a variable's label) takes '_' for '/'. Names of the document hold
// no '/', so no operand changes here.
void label_paths(Cleanup& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const std::string& name : ctx.graph.nodes()) {
    std::vector<std::pair<std::string, std::string>> paths;
    for (const auto& [key, value] : ctx.graph.node(name))
      if (const auto* s = std::get_if<std::string>(&value); s && key != "op" && s->find('/') != std::string::npos) {
        paths.emplace_back(key, *s);
        std::replace(paths.back().second.begin(), paths.back().second.end(), '/', '_');
      }
    for (auto& [key, path] : paths) rw.set_attr(name, key, std::move(path));
  }
  steps::fired_if(rw.changed(), steps::step("nnef:label_paths"));
}

// The walk over the graph that decides the order each tensor is held in (run), and what it leaves
// for the end (finish).
class LayoutPass {
 public:
  explicit LayoutPass(Cleanup& ctx) : nnef_format_(ctx.nnef_format), g_(ctx.graph), rw_(ctx.rewriter()) {}

  void run() {
    for (const std::string& name : g_.topological_sort())
      if (!rw_.erased(name)) visit(name, g_.node(name));
    steps::fired_if(rw_.changed(), steps::step("nnef:convert_layout"));
  }

  // The transposes that moved nothing go. One that is a graph output gives its name to the node
  // holding its data, unless that node is a graph input, a constant, another output or a stand-in
  // (or gave its name already); it then stays as a transpose that moves nothing. Constants whose
  // readers all took copies go too.
  void finish() {
    std::set<std::string> renamed;
    for (const auto& t : elided_) {
      if (!rw_.is_graph_output(t)) {
        rw_.erase(t);
        continue;
      }
      const Held& h = held_[t];
      const std::string source = h.at[h.primary];
      const NodeData& s = g_.node(source);
      if (s.op() != "external" && s.op() != "constant" && !rw_.is_graph_output(source) && !stands_in(source) &&
          renamed.insert(source).second) {
        rw_.fuse_into(source, t, false);
        continue;
      }
      rw_.set_attr(t, "axes", IntList{0, 1, 2, 3});
      rw_.set_attr(t, "output_shape", s.output_shape());
      rw_.set_operand(t, "input", source);
    }
    for (const auto& c : copied_)
      if (rw_.consumers(c).empty() && !rw_.is_graph_output(c)) rw_.erase(c);
    rw_.commit();
  }

 private:
  // Where the graph holds a tensor of the document: the order it is first held in, and the node
  // holding it in each order (empty when none does yet).
  struct Held {
    Order primary = kOwn;
    std::array<std::string, 2> at;
    bool read = false;  // constants: a reader took the value as it stands
  };

  // A node the walk has not met (none should be) counts as held as it stands.
  Held& held(const std::string& name) {
    auto [it, fresh] = held_.try_emplace(name);
    if (fresh) it->second.at[kOwn] = name;
    return it->second;
  }

  bool four_d(const std::string& name) const { return g_.node(name).output_shape().size() == 4; }
  // The nodes a node reads.
  StrList operands(const std::string& name) const {
    StrList out;
    for (const auto& p : operand_names(g_, name))
      if (g_.has_node(p)) out.push_back(p);
    return out;
  }
  bool is_constant(const std::string& name) const { return g_.node(name).op() == "constant"; }

  void hold(const std::string& name, Order o, const std::string& at) {
    Held h;
    h.primary = o;
    h.at[o] = at;
    held_[name] = h;
  }

  void visit(const std::string& name, const NodeData& node) {
    const std::string op = node.op();
    if (op == "external") {
      bool converted = node.output_shape().size() == 4 && nnef_format_ == "nchw";
      if (converted) rw_.set_attr(name, "output_shape", nhwc(node.output_shape()));
      hold(name, converted ? kConverted : kOwn, name);
      return;
    }
    if (op == "constant") {
      // A constant keeps the document's shape (a [1, n] variable stays 2-D for the readers that
      // name its axes); the readers that take per-channel values get them 1-D (per_channel).
      document_shape_[name] = node.output_shape();
      hold(name, kOwn, name);
      return;
    }
    if (op == "conv") {
      for (const auto& p : operands(name))
        if (p != node.get_str("input")) take(name, p, kOwn);
      take(name, node.get_str("input"), kConverted);
      const std::string filter = node.get_str("filter");
      // The filter's layout depends on the reader's groups ([kH, kW, in, out] for one group,
      // [kH, kW, out, in / groups] for several): each layout is made once, from the document's
      // value, and a reader gets the one its own groups ask for.
      const NodeData& document = document_filters_.try_emplace(filter, g_.node(filter)).first->second;
      Textlift::ConvKeys keys = Textlift::conv_keys(document, g_.node(node.get_str("input")), node);
      const bool grouped = keys.conv.get_int("groups") != 1;
      auto [at, first] = conv_filters_.try_emplace({filter, grouped}, filter);
      if (first) {
        // A filter that something other than convolutions reads, or that is a graph output, or
        // that another convolution reads in the other layout, keeps the document's value; the
        // convolutions read a converted copy.
        bool shared = rw_.is_graph_output(filter) || conv_filters_.count({filter, !grouped});
        for (const auto& reader : rw_.consumers(filter)) shared = shared || g_.node(reader).op() != "conv";
        if (shared) {
          at->second = rw_.fresh_name(filter + (grouped ? "_hwoi" : "_hwio"));
          NodeData copy = document;
          copy.update(keys.filter);
          rw_.add_node(at->second, std::move(copy));
        } else {
          set_keys(filter, std::move(keys.filter));
        }
      }
      set_keys(name, std::move(keys.conv));
      if (at->second != filter) rw_.replace_operand(name, filter, at->second);
      per_channel(name, "bias", g_.node(name).output_shape().back());
      hold(name, kConverted, name);
      return;
    }
    if (op == "linear") per_channel(name, "bias", node.output_shape().back());
    if (op == "batch_normalization" && four_d(name))
      for (const char* key : {"mean", "variance", "offset", "scale"}) {
        // Statistics of lower rank are extended with 1s at the end, as the document broadcasts
        // them ([1, C] keeps its meaning and becomes [C]; [1, 1, H] runs along the height).
        const auto* s = std::get_if<std::string>(g_.node(name).find(key));
        if (s && g_.has_node(*s) && !four_d(*s)) widen(name, std::string(*s), kConverted);
        per_channel(name, key, 0);
      }
    if (op == "transpose" && four_d(name) && four_d(node.get_str("input"))) {
      transpose(name, node);
      return;
    }
    if (op == "reshape") {
      reshape(name, node);
      return;
    }
    // Operations that compute the same values from data in either order follow its order, their
    // axis attributes renumbered when it is converted; those whose values depend on the order
    // keep the document's.
    const codes::Layout kind = layout_row(op).kind;
    if (!four_d(name) || kind == codes::Layout::Keeps) {
      // Anything else of another rank reads 4-D operands in the document's order; operands of
      // lower rank that broadcast are widened as for 4-D data.
      if (kind == codes::Layout::Follows || op == "batch_normalization")
        for (const auto& p : operands(name)) widen(name, p, kOwn);
      take_all(name, kOwn);
      hold(name, kOwn, name);
      return;
    }
    Order o = kConverted;
    if (kind == codes::Layout::Follows) {
      // The order of the data operands (a constant fits either): converted when one is.
      bool data = false, converted = false;
      for (const auto& p : operands(name)) {
        if (is_constant(p) || !four_d(p)) continue;
        data = true;
        converted = converted || held(p).primary == kConverted;
      }
      if (data && !converted) o = kOwn;
      for (const auto& p : operands(name))
        if (!four_d(p)) widen(name, p, o);
    }
    take_all(name, o);
    if (o == kConverted) relayout(rw_, name, kToNhwc, layout_row(op), codes::Sorting::AsListed);
    hold(name, o, name);
  }

  // `reader` reads `doc` in order `o`: from the node holding it so, made when none does yet.
  // (`doc` is a copy: the reader's own attribute that names it changes on the way.)
  void take(const std::string& reader, const std::string doc, Order o) {
    if (!four_d(doc)) return;
    Held& h = held(doc);
    if (h.at[o].empty() && is_constant(doc) && !h.read && h.primary != o && !rw_.is_graph_output(doc) &&
        !rw_.read_by(doc, {"conv"})) {  // (convolutions convert their filter and bias themselves)
      // A constant no reader has taken yet changes its order in place; a later reader that needs
      // the other order gets a copy.
      set_node_value(doc, permuted(g_.node(doc).get_tensor("np_tensor"), o == kConverted ? kToNhwc : kToNchw));
      h.at = {};
      h.at[o] = doc;
      h.primary = o;
    }
    if (is_constant(doc)) h.read = true;
    const std::string source = held_in(reader, doc, o);
    if (source != doc) rw_.replace_operand(reader, doc, source);
  }

  void take_all(const std::string& reader, Order o) {
    for (const auto& p : operands(reader)) take(reader, p, o);
  }

  // The node holding `doc` in order `o`; a constant gets a copy in that order, other data a
  // transpose (named after the reader that first needs it).
  std::string held_in(const std::string& reader, const std::string& doc, Order o) {
    Held& h = held(doc);
    if (!h.at[o].empty()) return h.at[o];
    const std::string from = h.at[h.primary];
    const IntList& perm = o == kConverted ? kToNhwc : kToNchw;
    const NodeData& d = g_.node(from);
    std::string made;
    if (d.op() == "constant") {
      made = rw_.fresh_name(doc + (o == kConverted ? "_nhwc" : "_nchw"));
      NodeData copy = d;
      set_value(copy, permuted(d.get_tensor("np_tensor"), perm));
      rw_.add_node(made, std::move(copy));
      copied_.insert(from);
    } else {
      made = rw_.fresh_name(reader + "_tr");
      rw_.add_node(made, NodeData{{"op", std::string("transpose")},
                                  {"input", from},
                                  {"axes", perm},
                                  {"output_shape", axes::permuted(d.output_shape(), perm)}});
    }
    h.at[o] = made;
    return made;
  }

  // An operand of lower rank than the reader's result: the document extends its shape with 1s
  // at the end, the graph broadcasts from the end. Unless its shape already means the same, a
  // constant takes the result's rank (4-D in the data's order), and computed data is reshaped
  // to it in the document's order (then taken in the reader's order like any 4-D operand).
  void widen(const std::string& reader, const std::string& c, Order o) {
    const std::size_t rank = g_.node(reader).output_shape().size();
    const bool constant = is_constant(c);
    // (4-D data held converted is read in the document's order, as the reader takes 4-D
    // operands: its document shape, which the reshape then reads; a constant an earlier reader
    // took converted is read so too, so its converted shape says nothing of its meaning here)
    const bool converted = four_d(c) && held(c).primary == kConverted;
    IntList current = converted ? axes::permuted(g_.node(c).output_shape(), kToNchw) : g_.node(c).output_shape();
    IntList full = constant && document_shape_.count(c) ? document_shape_[c] : current;
    if (full.size() >= rank || current.size() > rank) return;
    full.resize(rank, 1);
    const IntList want = o == kConverted && rank == 4 ? nhwc(full) : full;
    current.insert(current.begin(), rank - current.size(), 1);
    if (current == want) return;
    std::string& made = widened_[{c, constant ? o : kOwn, rank}];
    if (!constant) {
      if (made.empty()) {
        made = rw_.fresh_name(reader + "_4d");
        const std::string source = converted ? held_in(reader, c, kOwn) : c;
        rw_.add_node(made, NodeData{{"op", std::string("reshape")}, {"input", source}, {"shape", full}, {"output_shape", full}});
        hold(made, kOwn, made);
      }
      rw_.replace_operand(reader, c, made);
      return;
    }
    const NodeData& d = g_.node(c);
    Tensor value = d.get_tensor("np_tensor");
    // (a 4-D constant that an earlier reader took converted holds its value so: the document's
    // order first, which the document's shape describes)
    if (converted) value = permuted(value, kToNchw);
    value = value.reshaped(Shape(full.begin(), full.end()));
    if (o == kConverted && rank == 4) value = permuted(value, kToNhwc);
    // (held in order o from now on: taking it in that order changes nothing more)
    auto held_as = [&](const std::string& n) {
      Held& h = held(n);
      h.at = {};
      h.at[o] = n;
      h.primary = o;
      h.read = true;
    };
    if (made.empty() && rw_.consumers(c).size() == 1 && !rw_.is_graph_output(c)) {
      set_node_value(c, value);
      held_as(c);
      return;
    }
    if (made.empty()) {
      made = rw_.fresh_name(c + "_4d");
      NodeData copy = d;
      set_value(copy, value);
      rw_.add_node(made, std::move(copy));
      copied_.insert(c);
      held_as(made);
    }
    rw_.replace_operand(reader, c, made);
  }

  // The constant under `key` of `reader` that the written layer takes as a list, one value per
  // channel (a convolution's or linear layer's bias, for `count` channels; the statistics of a
  // batch normalisation of 4-D data, count 0: any length): a document constant [1, n] is read as
  // its n values, and a bias of one value as that value for each channel. Changed in place when
  // `reader` alone reads the constant, else through a copy.
  void per_channel(const std::string& reader, const char* key, int64_t count) {
    const auto* c = std::get_if<std::string>(g_.node(reader).find(key));
    if (!c || !g_.has_node(*c) || !is_constant(*c) || !g_.node(*c).contains("shape") || !g_.node(*c).contains("np_tensor"))
      return;
    const std::string constant = *c;
    const NodeData& d = g_.node(constant);
    NodeData keys = Textlift::variable_keys(d);
    if (const Tensor& value = d.get_tensor("np_tensor"); count > 1 && value.size() == 1)
      keys = value_keys(d, kernels::add(Tensor(value.dtype(), {count}), value.reshaped({1})));
    if (keys.empty()) return;
    std::size_t uses = 0;  // (a linear layer may read one constant as its filter and its bias)
    for (const auto& r : rw_.consumers(constant))
      for (const auto& [k, producer] : operand_refs(g_, r)) uses += producer == constant;
    if (uses == 1 && !rw_.is_graph_output(constant)) {
      set_keys(constant, std::move(keys));
      return;
    }
    std::string& made = flat_[{constant, count}];
    if (made.empty()) {
      made = rw_.fresh_name(constant + "_1d");
      NodeData copy = g_.node(constant);
      copy.update(keys);
      rw_.add_node(made, std::move(copy));
      copied_.insert(constant);
    }
    rw_.set_operand(reader, key, made);
  }

  // The keys that give node `d` the constant value `value`: the value and the shape keys it has.
  static NodeData value_keys(const NodeData& d, const Tensor& value) {
    IntList shape(value.shape().begin(), value.shape().end());
    NodeData keys{{"np_tensor", value}, {"output_shape", shape}};
    if (d.contains("shape")) keys.set("shape", shape);
    return keys;
  }
  // On a copy being made.
  static void set_value(NodeData& d, const Tensor& value) { d.update(value_keys(d, value)); }
  // On a node of the graph.
  void set_node_value(const std::string& name, const Tensor& value) { set_keys(name, value_keys(g_.node(name), value)); }
  void set_keys(const std::string& name, NodeData keys) { nnef::set_keys(rw_, name, std::move(keys)); }

  // A transpose of 4-D data that moves nothing in the graph for some pair of orders goes (its
  // readers read the data it would move); any other becomes the transpose of the graph's data
  // that gives the document's result, converted. The result is held first in the order the
  // transpose gives the order its data is held in first (the one an output keeps): a copy of the
  // data in the other order that another reader asked for adds an order to it, never changes it.
  void transpose(const std::string& name, const NodeData& node) {
    const std::string producer = node.get_str("input");
    IntList perm = node.get_ints("axes");
    for (auto k = static_cast<int64_t>(perm.size()); k < 4; ++k) perm.push_back(k);
    const Held in = held(producer);
    Held out;
    out.primary = kConverted;
    for (Order t : {kConverted, kOwn})
      if (is_identity(graph_permutation(perm, in.primary, t))) out.primary = t;
    for (Order s : {in.primary, other(in.primary)}) {
      if (in.at[s].empty()) continue;
      for (Order t : {kConverted, kOwn})
        if (out.at[t].empty() && is_identity(graph_permutation(perm, s, t))) out.at[t] = in.at[s];
    }
    // (it goes in finish(), where the step fires; one that moves data in the graph too stays)
    steps::Try<"nnef:elide_transposes"> elide;
    if (elide.require("moves_nothing", !out.at[out.primary].empty())) {
      held_[name] = out;
      elided_.push_back(name);
      elide.fired();
      return;
    }
    take(name, producer, in.primary);
    rw_.set_attr(name, "axes", graph_permutation(perm, in.primary, kConverted));
    rw_.set_attr(name, "output_shape", nhwc(node.output_shape()));
    const std::string copy = out.at[kOwn];
    hold(name, kConverted, name);
    held_[name].at[kOwn] = copy;
  }

  // A reshape reads 4-D data in the document's order. A 4-D result is held converted (the reshape
  // itself then works in the document's order under another name), unless it is no graph output
  // and only reshapes to other shapes and operations of another rank read it.
  void reshape(const std::string& name, const NodeData& node) {
    const std::string input = node.get_str("input");
    if (four_d(name) && four_d(input)) {
      // A reshape to the shape it reads (a reduction over no axis) is a copy: it follows its data.
      const Order o = held(input).primary;
      const IntList out = node.output_shape();
      if (g_.node(held_in(name, input, o)).output_shape() == (o == kConverted ? nhwc(out) : out)) {
        take(name, input, o);
        if (o == kConverted) {
          rw_.set_attr(name, "output_shape", nhwc(out));
          rw_.set_attr(name, "shape", nhwc(out));
        }
        hold(name, o, name);
        return;
      }
    }
    take(name, input, kOwn);
    if (!four_d(name)) {
      hold(name, kOwn, name);
      return;
    }
    // (a reshape that keeps the shape is a copy, which follows its data like an element-wise
    // operation)
    bool own = !rw_.is_graph_output(name);
    for (const auto& reader : rw_.consumers(name)) {
      const NodeData& r = g_.node(reader);
      own = own && ((r.op() == "reshape" && r.output_shape() != node.output_shape()) || r.output_shape().size() != 4);
    }
    if (own) {
      hold(name, kOwn, name);
      return;
    }
    const std::string inner = nchw_reshape_to_nhwc(rw_, name);
    hold(name, kConverted, name);
    held_[name].at[kOwn] = inner;
  }

  const std::string& nnef_format_;
  const Graph& g_;
  Rewriter rw_;
  std::unordered_map<std::string, Held> held_;
  std::unordered_map<std::string, IntList> document_shape_;  // constants: the shape the document gives
  std::map<std::tuple<std::string, Order, std::size_t>, std::string> widened_;
  std::vector<std::string> elided_;
  std::set<std::string> copied_;
  std::map<std::pair<std::string, int64_t>, std::string> flat_;  // per_channel's copies
  // Filters converted once per layout (filter, grouped): the node holding that layout.
  std::map<std::pair<std::string, bool>, std::string> conv_filters_;
  std::unordered_map<std::string, NodeData> document_filters_;  // each filter as the document gives it
};

}  // namespace

NodeData Textlift::variable_keys(const NodeData& node) {
  const IntList& shape = node.get_ints("shape");
  if (shape.size() != 2 || shape[0] != 1) return {};
  IntList flat{shape[1]};
  NodeData keys{{"shape", flat}, {"np_tensor", node.get_tensor("np_tensor").reshaped(Shape(flat.begin(), flat.end()))}};
  if (node.contains("output_shape")) keys.set("output_shape", flat);
  return keys;
}

void Textlift::convert_variable(NodeData& node) { node.update(variable_keys(node)); }

// Each of the `groups` groups reads filter[1] input channels and writes filter[0] / groups output
// channels; groups 0 is one group per input channel (depthwise, with any channel multiplier).
Textlift::ConvKeys Textlift::conv_keys(const Graph& g, const NodeData& node) {
  return conv_keys(g.node(node.get_str("filter")), g.node(node.get_str("input")), node);
}

Textlift::ConvKeys Textlift::conv_keys(const NodeData& filter, const NodeData& input, const NodeData& node) {
  ConvKeys keys;
  keys.conv.set("output_shape", nhwc(node.output_shape()));
  const IntList fs = filter.get_ints("shape");
  if (fs.size() < 4) throw IndexError("list index out of range");
  const IntList& in_shape = input.output_shape();
  if (in_shape.size() < 4) throw IndexError("list index out of range");
  const int64_t channels = in_shape[3];
  int64_t groups = node.get_int("groups");
  if (groups == 0) groups = channels;
  if (groups <= 0 || fs[1] * groups != channels || fs[0] % groups != 0) {
    AssertionError e("Lumeta does not support grouped convolutions that are not depthwise.");
    e.add_note("The filter " + value_repr(Value(fs)) + " in " + std::to_string(groups) + " groups does not fit " +
               std::to_string(channels) + " input channels.");
    throw e;
  }
  keys.conv.set("groups", groups);
  const IntList perm = groups == 1 ? IntList{2, 3, 1, 0} : IntList{2, 3, 0, 1};
  Tensor t = permuted(filter.get_tensor("np_tensor"), perm);
  IntList s(t.shape().begin(), t.shape().end());
  keys.filter.set("np_tensor", std::move(t));
  keys.filter.set("shape", s);
  keys.filter.set("output_shape", s);
  return keys;
}

void Textlift::convert_conv(NodeData& node) {
  Cleanup ctx(*this);
  ConvKeys keys = conv_keys(ctx.graph, node);
  node.update(keys.conv);  // the caller's map
  Rewriter rw = ctx.rewriter();
  set_keys(rw, node.get_str("filter"), std::move(keys.filter));
}

namespace {

// The orders of the data, the filters, per-channel constants, widened operands, reshapes and
// transposes, in one walk of the graph in topological order.
void convert_layout(Cleanup& ctx) {
  ctx.layout = std::make_unique<LayoutPass>(ctx);
  ctx.layout->run();
}

// What the walk left for the end: the transposes that move nothing and the copies no node reads.
// Nothing to do before convert_layout has run.
void elide_transposes(Cleanup& ctx) {
  if (ctx.layout) ctx.layout->finish();
}

constexpr std::array<importer::CleanupStep<Cleanup>, 3> kSteps{{
    {"label_paths", label_paths},
    {"convert_layout", convert_layout},
    {"elide_transposes", elide_transposes},
}};
static_assert(steps::lists_table(kSteps, "nnef"), "the clean-up's steps are the named steps of rewrite/steps.h");

}  // namespace

Cleanup::~Cleanup() = default;

std::span<const importer::CleanupStep<Cleanup>> cleanup_steps() { return kSteps; }

void Textlift::convert_operations() {
  Cleanup ctx(*this);
  importer::run_cleanup(cleanup_steps(), ctx);
}

void Textlift::matmul_transpose(const std::string& reshape_name) {
  Cleanup ctx(*this);
  transpose_before_reshape(ctx, reshape_name);
}

std::span<const std::pair<std::string_view, std::string_view>> layout_aliases() { return kLayoutAliases; }

}  // namespace oxa::nnef
