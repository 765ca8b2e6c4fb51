// Layout: labels flowing from consumers to producers, the NCHW to NHWC conversion with transposes
// around every converted node (and the graph outputs in their planned layouts, an output that
// dequantises 8-bit codes dequantising last), and the removal of the transposes that cancel.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/axes.h"
#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/fixpoint.h"
#include "oxa/rewrite/relayout.h"
#include "oxa/rewrite/steps.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::protolift {

namespace {

const std::string kNone = "none";
const std::string kNhwc = "nhwc";
using axes::followed_by;
using axes::identity_of;
using axes::inverse;
using axes::is_identity;
using axes::is_permutation_of;
using axes::kToNchw;
using axes::kToNhwc;
using axes::permuted;

// Ops whose result depends on the order of the data they read (their row of the layout table,
// core/codes.h: a reshape, in row-major order, a matmul, along the last axis). They keep the
// model's layout: no label reaches them and they are never converted. A transpose, never
// converted either, passes labels on by its own rule (back_propagate_format).
bool keeps_model_order(const NodeData& d) {
  return codes::layout_of(d.op()).kind == codes::Layout::Keeps && !is_op(d, "transpose");
}

// The reshape node `name` of `input` (whose data is `src`) to `shape`, its value reshaped when
// `src` has one, holding the quantisation of the codes it moves where `src` holds one.
NodeData reshape_node(const std::string& name, const std::string& input, const NodeData& src, const IntList& shape,
                      ValueBudget& budget) {
  NodeData r;
  r.set("op", std::string("reshape"));
  r.set("input", input);
  r.set("datatype", src.at("datatype"));
  r.set("format", kNone);
  r.set("output_shape", shape);
  if (quantisation_of(src))
    r.update(codes::carried_keys_or_refused(r, {src.output_shape()}, 0, src, shape, "node '" + name + "' (reshape)",
                                            budget));
  if (const Value* v = src.find("np_tensor"))
    if (const auto* arr = std::get_if<Tensor>(v)) r.set("np_tensor", kernels::reshape(*arr, shape));
  return r;
}

}  // namespace

// ---- plan_layouts ----

namespace {

int64_t int_attribute(const ::onnx::NodeProto& n, std::string_view key, int64_t fallback) {
  for (const auto& a : n.attribute())
    if (a.name() == key) fallback = a.i();
  return fallback;
}

// The inputs of an ONNX operator that hold the data its node reads as its data operands.
enum class DataInputs {
  None,      // (an image operator: its input 0 is the image)
  First,     // input 0
  Two,       // inputs 0 and 1
  Declared,  // the data of its declared inputs (declared_inputs: QLinearAdd's 0 and 3)
  All,       // every input
};

// The op each translator makes of the ONNX operators whose result's layout the plan reads: the
// graph op's row of the layout table says whether it is an image operator (defined on NCHW
// images, computed in NHWC) or keeps the layout of its data. (A Cast, which makes a cast, is not
// read: the file has no cast layer, so that a Cast of computed data is never written.) A test
// translates a node of each row's operator and holds the row to the op its translator made.
struct Made {
  std::string_view onnx;
  std::string_view op;
  DataInputs data = DataInputs::None;
};
constexpr Made kMade[] = {
    {"Conv", "conv"},
    {"QLinearConv", "conv"},
    {"AveragePool", "avg_pool"},
    {"MaxPool", "max_pool"},
    {"GlobalAveragePool", "avg_pool"},
    {"QLinearAveragePool", "avg_pool"},
    {"QLinearGlobalAveragePool", "avg_pool"},
    {"BatchNormalization", "batch_normalization"},
    {"Resize", "resize"},
    {"Upsample", "resize"},
    {"Relu", "relu", DataInputs::First},
    {"Sigmoid", "sigmoid", DataInputs::First},
    {"Tanh", "tanh", DataInputs::First},
    {"Exp", "exp", DataInputs::First},
    {"Log", "log", DataInputs::First},
    {"LeakyRelu", "leaky_relu", DataInputs::First},
    {"Softmax", "softmax", DataInputs::First},
    {"Clip", "clip", DataInputs::First},
    {"Pad", "pad", DataInputs::First},
    {"Slice", "slice", DataInputs::First},
    {"Split", "slice", DataInputs::First},
    {"Expand", "mul", DataInputs::First},
    {"QuantizeLinear", "quant", DataInputs::First},
    {"DequantizeLinear", "dequant", DataInputs::First},
    {"QLinearSigmoid", "sigmoid", DataInputs::Declared},
    {"QLinearLeakyRelu", "leaky_relu", DataInputs::Declared},
    {"TFL_HARD_SWISH", "swish", DataInputs::First},
    {"ReduceMean", "mean_reduce", DataInputs::First},
    {"Add", "add", DataInputs::Two},
    {"Sub", "sub", DataInputs::Two},
    {"Mul", "mul", DataInputs::Two},
    {"Div", "div", DataInputs::Two},
    {"Pow", "pow", DataInputs::Two},
    {"QLinearAdd", "add", DataInputs::Declared},
    {"QLinearMul", "mul", DataInputs::Declared},
    {"Concat", "concat", DataInputs::All},
    {"QLinearConcat", "concat", DataInputs::Declared},
};

// What the translator of `n` makes (null: an operator the plan does not read).
const Made* made_of(const ::onnx::NodeProto& n) {
  for (const Made& m : kMade)
    if (m.onnx == n.op_type()) return &m;
  return nullptr;
}

bool makes(const Made* made, codes::Layout kind) { return made && codes::layout_of(made->op).kind == kind; }

// Operators that ONNX defines on NCHW images: the file computes them in NHWC. A quantised pool
// may read NHWC data (channels_last).
bool image_operator(const ::onnx::NodeProto& n) {
  if (!makes(made_of(n), codes::Layout::Image)) return false;
  if (n.op_type() == "QLinearGlobalAveragePool" || n.op_type() == "QLinearAveragePool")
    return int_attribute(n, "channels_last", 0) == 0;
  return true;
}

// Whether `n` reads `t` as the image it works on.
bool reads_as_image(const ::onnx::NodeProto& n, const std::string& t) {
  return image_operator(n) && n.input_size() > 0 && n.input(0) == t;
}

// The inputs of an operator whose result keeps the layout of its data (element-wise arithmetic,
// activations, and the operators that pick, join or pad along named axes; a ReduceMean that keeps
// the reduced dimensions); empty for any other.
std::vector<int> data_inputs(const ::onnx::NodeProto& n) {
  const Made* made = made_of(n);
  std::vector<int> k;
  if (!makes(made, codes::Layout::Follows) || (n.op_type() == "ReduceMean" && int_attribute(n, "keepdims", 1) == 0))
    return k;
  switch (made->data) {
    case DataInputs::None: break;
    case DataInputs::First: k = {0}; break;
    case DataInputs::Two: k = {0, 1}; break;
    case DataInputs::Declared: for (const DeclaredInput& at : declared_inputs(n)) k.push_back(at.operand); break;
    case DataInputs::All: for (int i = 0; i < n.input_size(); ++i) k.push_back(i); break;
  }
  std::vector<int> present;
  for (int i : k)
    if (i < n.input_size() && !n.input(i).empty()) present.push_back(i);
  return present;
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> layout_plan_rows() {
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (const Made& m : kMade) rows.emplace_back(m.onnx, m.op);
  return rows;
}

void plan_layouts(Cleanup& ctx) {
  std::map<std::string, IntList> io_layouts;
  const auto& g = ctx.onnx_graph;
  const Graph& graph = ctx.graph;
  auto rank = [&](const std::string& t) -> int64_t {
    return graph.has_node(t) ? static_cast<int64_t>(graph.node(t).output_shape().size()) : -1;
  };
  // The nodes imported (a node that became an input of a cut subgraph reads nothing), and who
  // reads each tensor.
  std::vector<int> kept;
  std::unordered_map<std::string, std::vector<int>> readers;
  for (int k = 0; k < g.node_size(); ++k) {
    check_interrupt();
    const auto& n = g.node(k);
    const auto taken = [&](const std::string& o) { return ctx.skeleton.has_node(o); };
    if (!std::any_of(n.output().begin(), n.output().end(), taken)) continue;
    if (n.output_size() &&
        std::find(ctx.trim_input_names.begin(), ctx.trim_input_names.end(), n.output(0)) != ctx.trim_input_names.end())
      continue;
    kept.push_back(k);
    for (const auto& in : n.input()) {
      auto& r = readers[in];
      if (!in.empty() && (r.empty() || r.back() != k)) r.push_back(k);
    }
  }
  auto all_read_as_image = [&](const std::vector<std::string>& tensors) {
    bool any = false;
    for (const auto& t : tensors)
      for (int k : readers[t]) {
        if (!reads_as_image(g.node(k), t)) return false;
        any = true;
      }
    return any;
  };
  // Any label other than "none" and "nhwc" is read as NCHW (a misspelt format among them).
  const bool nchw_inputs = ctx.input_format != kNone && ctx.input_format != kNhwc;
  // Inputs: a transpose every reader applies is taken into the input (unless it moves an NHWC
  // input to NCHW for image operators alone: that input is taken as declared); any other 4-D
  // input is NHWC under "nchw", and where only image operators read it.
  for (const auto& e : ctx.input_names) {
    const int64_t r = rank(e);
    if (r < 0) continue;
    const auto n = static_cast<std::size_t>(r);
    IntList layout = identity_of(n);
    const auto& rd = readers[e];
    std::optional<IntList> perm;
    std::vector<std::string> transposed;
    for (int k : rd) {
      const auto& t = g.node(k);
      IntList p;
      if (t.op_type() == "Transpose" && t.output_size()) {
        p = identity_of(n);
        std::reverse(p.begin(), p.end());
        for (const auto& a : t.attribute())
          if (a.name() == "perm") p = IntList(a.ints().begin(), a.ints().end());
      }
      if (!is_permutation_of(p, n) || (perm && *perm != p)) {
        perm.reset();
        break;
      }
      perm = p;
      transposed.push_back(t.output(0));
    }
    if (perm && !transposed.empty() && transposed.size() == rd.size()) {
      // Moved to NCHW for image operators alone: an NHWC input, taken as declared.
      layout = r == 4 && followed_by(*perm, kToNhwc) == identity_of(4) && all_read_as_image(transposed)
                   ? identity_of(4)
                   : *perm;
    } else if (r == 4 && (nchw_inputs || all_read_as_image({e}))) {
      layout = kToNhwc;
    }
    io_layouts[e] = layout;
  }
  // Outputs: a 4-D tensor is NHWC when an image operator computes it, or an operator that keeps
  // its data's layout computes it from NHWC data (a 4-D input taken NHWC among it).
  std::unordered_set<std::string> nhwc;
  for (const auto& [e, layout] : io_layouts)
    if (layout == kToNhwc) nhwc.insert(e);
  for (int k : kept) {
    check_interrupt();
    const auto& n = g.node(k);
    const std::vector<int> data = data_inputs(n);
    const bool image = image_operator(n);
    const bool from_nhwc = std::any_of(data.begin(), data.end(), [&](int i) {
      return rank(n.input(i)) == 4 && nhwc.count(n.input(i)) > 0;
    });
    for (const auto& o : n.output())
      if (rank(o) == 4 && (image || from_nhwc)) nhwc.insert(o);
  }
  for (const auto& o : ctx.outputs) {
    if (io_layouts.count(o) || rank(o) != 4) continue;
    io_layouts[o] = nhwc.count(o) ? kToNhwc : identity_of(4);
  }
  if (std::any_of(io_layouts.begin(), io_layouts.end(), [](const auto& e) { return e.second != identity_of(e.second.size()); }))
    steps::fired(steps::step("onnx:plan_layouts"));
  ctx.set_io_layouts(std::move(io_layouts));
}

// ---- back_propagate_format ----

void back_propagate_format(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // A label describes the order of a node's own dimensions: it goes only to a producer of as
  // many dimensions, and never to a reshape or a matmul, whose result depends on the order of the
  // data it reads (labelled, it would be converted and reshape or multiply NHWC data as if it
  // were NCHW), nor to a reduction that drops the reduced dimensions: its dimensions are not its
  // operand's, whose layout the conversion would move (a 4-D mean of 5-D data read as NHWC).
  auto may_take = [&](const NodeData& p, const std::string& label) {
    const bool drops_axes = p.contains("keep_dims") && !p.get_bool("keep_dims");
    return !keeps_model_order(p) && !drops_axes && p.output_shape().size() == label.size();
  };
  const auto order = g.topological_sort();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NodeData& d = g.node(*it);
    const std::string label = d.get_str("format");
    if (label == kNone) continue;
    if (const std::string* in = str_at(d, "input")) {
      const NodeData& p = g.node(*in);
      if (p.get_str("format") != kNone) continue;
      if (is_op(d, "transpose")) {
        const IntList& axes = d.get_ints("axes");
        bool valid = axes.size() == label.size();
        std::string back(label.size(), ' ');
        for (std::size_t i = 0; valid && i < label.size(); ++i) {
          valid = axes[i] >= 0 && axes[i] < static_cast<int64_t>(label.size());
          if (valid) back[static_cast<std::size_t>(axes[i])] = label[i];
        }
        if (valid && may_take(p, back)) rw.set_attr(*in, "format", back);
      } else if (may_take(p, label)) {
        rw.set_attr(*in, "format", label);
      }
    }
    const std::string* x = str_at(d, "x");
    const std::string* y = str_at(d, "y");
    if (x && y && g.node(*x).get_str("format") != kNone && g.node(*y).get_str("format") != kNone) continue;
    if (x && g.node(*x).get_str("format") != kNone) rw.set_attr(*x, "format", label);
  }
  steps::fired_if(rw.changed(), steps::step("onnx:back_propagate_format"));
}

// ---- clean_nchw_to_nhwc ----

namespace {

// What the NHWC conversion does with a node.
enum class Conversion {
  Leave,    // no label, NHWC already, a transpose (never converted) or a graph input
  Unlabel,  // its label goes: it keeps the model's order of the data it reads (see
            // back_propagate_format), or it is not 4-D (layout labels describe 4-D data)
  Convert,  // it computes in NHWC between transposes
};

Conversion conversion_of(const NodeData& d) {
  const std::string& label = d.get_str("format");
  if (label == kNone || label == kNhwc || is_op(d, "transpose") || is_op(d, "external")) return Conversion::Leave;
  if (keeps_model_order(d) || d.output_shape().size() != 4) return Conversion::Unlabel;
  return Conversion::Convert;
}

// The NHWC forms made of values that several converted nodes read (a constant, a folded value),
// by the producer of the value: every reader that needs one in the same form reads the one node
// made for the first of them, so that a constant read by many layers stays one constant (one
// transposed copy), not a copy per reader.
struct SharedForms {
  std::unordered_map<std::string, std::string> transposed;  // 4-D value -> its transpose to NHWC
  std::unordered_map<std::string, std::string> widened;     // lower-rank value -> its NHWC form
};

// The form of `producer` that make() adds, made once for all readers when the producer holds a
// value (`made` keeps it), for each reader otherwise.
template <class Make>
std::string shared_form(const Rewriter& rw, std::unordered_map<std::string, std::string>& made,
                        const std::string& producer, Make make) {
  if (!value_of(rw.graph().node(producer))) return make();
  if (auto it = made.find(producer); it != made.end()) return it->second;
  std::string form = make();
  made.emplace(producer, form);
  return form;
}

// A transpose to NHWC of the 4-D data of `producer`, under a fresh name from `hint` (the one
// made already for a value: shared_form), and its name.
std::string add_pre_transpose(Rewriter& rw, ValueBudget& budget, SharedForms& shared, const std::string& producer,
                              const std::string& hint) {
  return shared_form(rw, shared.transposed, producer, [&] {
    const std::string t = rw.fresh_name(hint);
    const NodeData& pd = rw.graph().node(producer);
    rw.add_node(t, transpose_node(budget, producer, pd, kToNhwc, kNhwc, permuted(pd.output_shape(), kToNhwc), pd));
    return t;
  });
}

// The node's 4-D operands x, y and input are read through a transpose to NHWC. Every operand
// holds the model's data (a node converted already is read through its post-transpose), also one
// labelled "nhwc" by a transpose of the model: the node reads it as NCHW, as ONNX does.
void transpose_operands(Rewriter& rw, ValueBudget& budget, SharedForms& shared, const std::string& n) {
  const Graph& g = rw.graph();
  for (const char* key : {"x", "y", "input"}) {
    const std::string* p = str_at(g.node(n), key);
    if (!p) continue;
    const std::string producer = *p;
    if (g.node(producer).output_shape().size() != 4) continue;
    rw.set_operand(n, key, add_pre_transpose(rw, budget, shared, producer, n + "_pre_nchw_transpose_lx_" + key));
  }
}

// A broadcast operand x or y of lower rank lines up with the model's trailing NCHW axes: widened
// to 4-D with leading 1s, it is converted as 4-D operands are ([C, 1, 1] becomes [1, 1, 1, C]).
// Where its axes of extent above 1 keep their order, the permutation is a reshape alone. The
// widened form depends on the operand alone: a value's is made once (shared_form).
void widen_broadcast_operands(Rewriter& rw, ValueBudget& budget, SharedForms& shared, const std::string& n) {
  const Graph& g = rw.graph();
  for (const char* key : {"x", "y"}) {
    const std::string* p = str_at(g.node(n), key);
    if (!p) continue;
    const std::string producer = *p;
    const NodeData& pd = g.node(producer);
    const IntList& s = pd.output_shape();
    if (s.size() >= 4 || std::all_of(s.begin(), s.end(), [](int64_t e) { return e == 1; })) continue;
    if (std::any_of(s.begin(), s.end(), [](int64_t e) { return e < 0; }))
      throw ValueError("operand '" + producer + "' of node '" + n + "' has shape " + shape_text(s) +
                       " with unknown extents; it cannot be aligned with the NHWC data it meets");
    const std::string operand = shared_form(rw, shared.widened, producer, [&] {
      const auto lead = static_cast<int64_t>(4 - s.size());
      IntList wide(static_cast<std::size_t>(lead), 1);
      wide.insert(wide.end(), s.begin(), s.end());
      const IntList nhwc = permuted(wide, kToNhwc);
      IntList moved;
      for (int64_t a : kToNhwc)
        if (wide[static_cast<std::size_t>(a)] != 1) moved.push_back(a);
      const bool reshape_only = std::is_sorted(moved.begin(), moved.end());
      const std::string r = rw.fresh_name(n + "_pre_nchw_widen_lx_" + key);
      rw.add_node(r, reshape_node(r, producer, pd, reshape_only ? nhwc : wide, budget));
      return reshape_only ? r : add_pre_transpose(rw, budget, shared, r, n + "_pre_nchw_transpose_lx_" + key);
    });
    rw.set_operand(n, key, operand);
  }
}

// The 4-D entries of the node's "values" list (a concatenation's) are read through a transpose
// to NHWC too.
void transpose_listed_values(Rewriter& rw, ValueBudget& budget, SharedForms& shared, const std::string& n) {
  const Graph& g = rw.graph();
  const Value* v = g.node(n).find("values");
  if (!v || !std::holds_alternative<StrList>(*v)) return;
  StrList values = std::get<StrList>(*v);
  bool changed = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (g.node(values[i]).output_shape().size() != 4) continue;
    values[i] = add_pre_transpose(rw, budget, shared, values[i], n + "_pre_nchw_transpose_lx_values" + std::to_string(i));
    changed = true;
  }
  if (changed) rw.set_operand_list(n, "values", values);
}

// The node's value (a folded one) and its attributes in NHWC: its axes, its axis, its
// per-dimension lists, its quantisation axis, its label and its shape, by its row of the layout
// table, every list of axes written ascending. The post-transpose copies the value and the
// quantisation from the node.
void node_to_nhwc(Rewriter& rw, const std::string& n) {
  relayout(rw, n, kToNhwc, codes::layout_of(rw.graph().node(n).op()), codes::Sorting::Ascending);
  // (the value's shape is the shape the node has now)
  if (rw.has_value(n) && rw.value(n).ndim() == 4) rw.set_value(n, kernels::transpose(rw.value(n), kToNhwc));
}

// A transpose back to the node's NCHW shape `nchw` after it: every reader the node had reads the
// transpose instead, so that it goes on seeing the model's layout.
void add_post_transpose(Rewriter& rw, ValueBudget& budget, const std::string& n, const IntList& nchw) {
  const std::vector<std::string> readers = rw.consumers(n);
  // (a node nothing reads is an output, which the outputs' loop gives its layout, or is dead)
  if (readers.empty()) return;
  const std::string post = rw.fresh_name(n + "_post_nchw_transpose_lx");
  const NodeData& d = rw.graph().node(n);
  rw.add_node(post, transpose_node(budget, n, d, kToNchw, "nchw", nchw, d));
  for (const auto& c : readers) rw.replace_operand(c, n, post);
}

// A graph output `o` that dequantises 8-bit codes through transposes and reshapes that only move
// the data (a layout transpose of the outputs' loop, an Identity, Reshape, Flatten, Squeeze,
// Unsqueeze or Transpose of the model), each read by the next alone: the moves act on the codes
// instead, each holding the codes' scale and zero point where it puts them (the same values,
// moved; the scales of codes quantised per axis follow their axis), and the dequantise comes
// last, under the output's name, reading them under <o>_lx_codes; the nodes that read the output
// read the dequantise. So the output is a dequantise, which output_type can drop or turn into a
// quantise. Anything else is left as it is, and so are codes per axis whose entries no one axis of
// a move's result holds.
//
// One per clean-up, for every output in turn: the chains of many outputs share their lower links
// (outputs that move one another's data), so what lies below a move is found once (until a
// rewrite changes the graph), and so is whether a dequantise reads its codes as they are held.
// The quantisation of codes per axis is carried through a chain only as far as the budget's work
// allows (each move's taken before it is walked), its tables held to the bytes left, and taken for
// the moves that keep it once the step fires.
class DequantiseLast {
 public:
  DequantiseLast(Rewriter& rw, ValueBudget& budget) : rw_(rw), g_(rw.graph()), budget_(budget) {}

  void operator()(const std::string& o) {
    if (!g_.has_node(o) || !moves(g_.node(o))) return;
    const std::string& first = g_.node(o).get_str("input");
    Below below{first, true};
    if (!is_op(g_.node(first), "dequant")) {
      if (!moves(g_.node(first))) return;
      below = below_of(first);
      if (below.dq.empty()) return;
    }
    const std::string dq = below.dq;
    const NodeData& dd = g_.node(dq);
    const std::string* x = str_at(dd, "x");
    if (!x) return;
    steps::Try<"onnx_fold:dequantise_last"> t;
    t.check("links_alone", below.alone);
    t.check("dequant_alone", rw_.single_consumer(dq) && !rw_.is_graph_output(dq));
    const std::string codes = *x;
    const NodeData& cd = g_.node(codes);
    t.check("eight_bit_codes", is_eight_bit(cd) && !cd.contains("np_tensor"));
    // (codes a dequantise reads hold a quantisation from the import on: carry_codes)
    const std::optional<Quantisation> qd = quantisation_of(dd), qc = quantisation_of(cd);
    t.check("read_as_held", read_as_held(dq, codes, qd, qc));
    // The moves from the dequantise's reader to the output (its links alone, when they are read by
    // the next alone) and what each holds: the codes' quantisation where the move puts them. Where
    // every other condition holds it is made for each move, and its bytes (the keys, the copy each
    // move holds, and the dequantise's own copy of the last) are taken once the try has held;
    // elsewhere one scale leaves nothing to check, and scales per axis are carried link by link,
    // keeping none.
    std::optional<Carried> carried;
    bool holds = true;
    if (t.why().empty()) {
      carried = carry(o, dq, cd, true);
      holds = carried && budget_.allows(2 * carried->total + carried->last);
    } else if (qc && qc->entries() > 1) {
      holds = carry(o, dq, cd, false).has_value();
    }
    if (!t.require("codes_carried", holds)) return;
    budget_.take(2 * carried->total + carried->last);
    const std::vector<NodeData>& held = carried->keys;
    std::vector<std::string> chain = links(o, dq);
    rw_.set_operand(chain.back(), "input", codes);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::string& m = chain[chain.size() - 1 - i];
      rw_.set_attr(m, "datatype", g_.node(codes).at("datatype"));
      rw_.copy_quantisation(held[i], m, QuantCopy::Complete);
    }
    rw_.rewire_out_edges(o, dq);  // (dq reads none of the chain now)
    rw_.set_operand(dq, "x", o);
    rw_.set_attr(dq, "output_shape", g_.node(o).output_shape());
    rw_.set_attr(dq, "format", g_.node(o).at("format"));
    // (one scale reads the moved codes as it read them; several read them where the moves put them)
    if (qd->entries() > 1 || qc->entries() > 1) rw_.copy_quantisation(held.back(), dq, QuantCopy::Complete);
    rw_.rename(o, rw_.fresh_name(o + "_lx_codes"));
    rw_.commit();
    rw_.rename(dq, o);
    rw_.commit();
    forget(dq);  // (the chains that passed the output end at it now)
    t.fired();
  }

 private:
  // What lies below a move, down its chain of moves: the dequantise the chain ends at (empty when
  // it ends at anything else), and whether every move on the way, this one included, is read by
  // the next alone and is no graph output.
  struct Below {
    std::string dq;
    bool alone = true;
  };

  static bool moves(const NodeData& d) {
    return (is_op(d, "transpose") || is_op(d, "reshape")) && str_at(d, "input") && !d.contains("np_tensor");
  }

  // Below of move `n`, each move on the way recorded, so that every move is walked once (until the
  // chains that end at its dequantise change).
  Below below_of(const std::string& n) {
    std::vector<std::string> path;
    Below tail;
    for (std::string m = n;; m = g_.node(m).get_str("input")) {
      if (!moves(g_.node(m))) {
        if (is_op(g_.node(m), "dequant")) tail.dq = m;
        break;
      }
      if (auto it = below_.find(m); it != below_.end()) {
        tail = it->second;
        break;
      }
      path.push_back(m);
    }
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
      tail.alone = tail.alone && rw_.single_consumer(*p) && !rw_.is_graph_output(*p);
      below_[*p] = tail;
      ending_at_[tail.dq].push_back(*p);
    }
    return tail;
  }

  // Whether dequantise `dq` reads `codes` with the quantisation they hold (`qd`, `qc`): compared
  // once per dequantise, however many outputs its chains reach.
  bool read_as_held(const std::string& dq, const std::string& codes, const std::optional<Quantisation>& qd,
                    const std::optional<Quantisation>& qc) {
    auto [it, added] = read_as_held_.try_emplace(dq, codes, false);
    if (added || it->second.first != codes) {
      it->second = {codes, qd && qc && same_quantisation(qd->single_when_alike(), qc->single_when_alike())};
    }
    return it->second.second;
  }

  // The chains that ended at `dq` end elsewhere now: what was recorded of them goes.
  void forget(const std::string& dq) {
    read_as_held_.erase(dq);
    auto it = ending_at_.find(dq);
    if (it == ending_at_.end()) return;
    for (const std::string& m : it->second) below_.erase(m);
    ending_at_.erase(it);
  }

  // The moves from `o` down to the one that reads `dq`.
  std::vector<std::string> links(const std::string& o, const std::string& dq) const {
    std::vector<std::string> chain;
    for (std::string m = o; m != dq; m = g_.node(m).get_str("input")) chain.push_back(m);
    return chain;
  }

  // The quantisation keys that the moves from `dq`'s reader up to `o` hold where each moves the
  // codes of `dq`, which `codes` holds (codes::carried_keys), and their bytes; nullopt where a move
  // has no one axis that holds their entries, or the budget does not allow the check: each move's
  // work is taken before it is walked (work_of), and a table made for it is held to the bytes the
  // budget has left (taken by the caller, with the rest, once its try has held). With `keep`, the
  // keys of every move, in that order; else of the last alone.
  struct Carried {
    std::vector<NodeData> keys;
    int64_t total = 0;  // the bytes of every move's
    int64_t last = 0;   // of the output's
  };
  std::optional<Carried> carry(const std::string& o, const std::string& dq, const NodeData& codes, bool keep) {
    std::vector<std::string> chain;
    for (std::string m = o; m != dq; m = g_.node(m).get_str("input")) {
      if (!budget_.take_work(work_of(m))) return std::nullopt;
      chain.push_back(m);
    }
    Carried c;
    if (keep) c.keys.reserve(chain.size());
    int64_t made = 0;
    std::optional<Quantisation> at = quantisation_of(codes);
    for (auto m = chain.rbegin(); m != chain.rend(); ++m) {
      const NodeData& md = g_.node(*m);
      const IntList& in = g_.node(m == chain.rbegin() ? dq : *std::prev(m)).output_shape();
      const auto charge = codes::TableCharge::checked(budget_, made);
      if (keep) {
        std::optional<NodeData> keys =
            codes::carried_keys(md, {in}, 0, c.keys.empty() ? codes : c.keys.back(), md.output_shape(), charge);
        if (!keys) return std::nullopt;
        at = quantisation_of(*keys);
        c.keys.push_back(std::move(*keys));
      } else if (at) {
        at = codes::carried(md, {in}, 0, *at, md.output_shape(), charge);
        if (!at) return std::nullopt;
      }
      c.last = at ? static_cast<int64_t>(at->scale.nbytes() + at->zero.nbytes()) : 0;
      c.total += c.last;
    }
    return c;
  }

  // What walking and carrying through move `m` may cost, in the budget's units of work (a fold's
  // element operation, about a nanosecond): its node's attributes and axis map, and kEntryWork for
  // each element or entry it may read: each entry of its result's dimensions (told whole, picked
  // into a table), and for a reshape the runs of elements it compares to tell where the entries go
  // (at most kReshapeRuns, and the elements of its result for each dimension). Measured: a reshape
  // of [20000, 2] to [40000] under 20,000 scales (a table of 40,000 entries) took about a
  // millisecond, charged about 2.6 million.
  int64_t work_of(const std::string& m) const {
    constexpr int64_t kMoveWork = 1024, kEntryWork = 32;
    const NodeData& d = g_.node(m);
    const IntList& s = d.output_shape();
    const auto rank = static_cast<int64_t>(s.size());
    int64_t entries = rank, elements = 1;
    for (int64_t e : s) {
      const int64_t extent = std::clamp<int64_t>(e, 1, kMaxValueBytes);
      entries += extent;
      elements = std::min(elements * extent, kReshapeRuns);
    }
    if (is_op(d, "reshape")) entries += std::min(kReshapeRuns, rank * elements);
    return kMoveWork + kEntryWork * entries;
  }

  Rewriter& rw_;
  const Graph& g_;
  ValueBudget& budget_;
  std::unordered_map<std::string, Below> below_;
  std::unordered_map<std::string, std::vector<std::string>> ending_at_;  // dequantise -> moves whose chain ends there
  std::unordered_map<std::string, std::pair<std::string, bool>> read_as_held_;  // dequantise -> (codes, read_as_held)
};

}  // namespace

void clean_nchw_to_nhwc(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  ValueBudget& budget = ctx.budget;
  const auto& io_layouts = ctx.io_layouts;
  Rewriter rw = ctx.rewriter();
  // A conversion adds transposes, which are never converted, and reshapes labelled "none", and
  // changes no other node's eligibility: one walk over the names as they stand converts every
  // eligible node once, in node order.
  std::unordered_set<std::string> converted;
  SharedForms shared;
  for (const std::string& n : g.nodes()) {
    const Conversion c = conversion_of(g.node(n));
    if (c == Conversion::Unlabel) rw.set_attr(n, "format", kNone);
    if (c != Conversion::Convert) continue;
    check_interrupt();
    const IntList nchw = g.node(n).output_shape();
    transpose_operands(rw, budget, shared, n);
    widen_broadcast_operands(rw, budget, shared, n);
    transpose_listed_values(rw, budget, shared, n);
    node_to_nhwc(rw, n);
    add_post_transpose(rw, budget, n, nchw);
    converted.insert(n);
  }
  // A 4-D graph output that its node gives in another layout than the planned one gets a
  // transpose to that layout, which takes the output's name (the node gets a new one; its readers
  // follow it).
  std::unordered_set<std::string> settled;
  for (const std::string& o : ctx.outputs) {
    if (!settled.insert(o).second) continue;
    auto planned = io_layouts.find(o);
    if (planned == io_layouts.end() || !g.has_node(o) || is_op(g.node(o), "external")) continue;
    const IntList held = converted.count(o) ? kToNhwc : identity_of(planned->second.size());
    if (held == planned->second || g.node(o).output_shape().size() != held.size()) continue;
    // The held data, read with axes x, is the planned layout.
    const IntList x = followed_by(inverse(held), planned->second);
    const NodeData& d = g.node(o);
    const std::string t = rw.fresh_name(o + "_lx_layout");
    NodeData td = transpose_node(budget, o, d, x, kNone, permuted(d.output_shape(), x), d);
    rw.add_node(t, std::move(td));
    const std::string held_name = rw.fresh_name(o + "_lx_held");
    rw.rename(o, held_name);
    rw.commit();
    rw.rename(t, o);
    rw.commit();
  }
  // (what dequantise_last changes is a step of its own)
  steps::fired_if(rw.changed(), steps::step("onnx:clean_nchw_to_nhwc"));
  std::unordered_set<std::string> seen;
  DequantiseLast dequantise_last(rw, budget);
  for (const std::string& o : StrList(ctx.outputs))
    if (seen.insert(o).second) dequantise_last(o);
}

// ---- clean_transpose ----

namespace {

// Graph input `e` is held transposed by `axes` from now on: codes quantised per channel keep
// their channels' axis.
void input_takes_layout(Rewriter& rw, const std::string& e, const IntList& axes) { rw.transpose_quant_axis(e, axes); }

}  // namespace

void clean_transpose(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  const auto& io_layouts = ctx.io_layouts;
  Rewriter rw = ctx.rewriter();
  // The nodes that take the name of a cancelled output transpose once the steps are done, in the
  // order they took it, and where each stands in that list. Such a node stays as an output does:
  // where a later cancellation removes it, its name passes on to the node that replaces it.
  std::vector<std::pair<std::string, std::string>> relabel;
  std::unordered_map<std::string, std::size_t> relabelled;
  auto is_output = [&](const std::string& n) { return rw.is_graph_output(n); };
  auto takes_name = [&](const std::string& n) { return relabelled.count(n) > 0; };
  auto gives_output = [&](const std::string& n) { return is_output(n) || takes_name(n); };

  // Pairs that cancel, until none is left. The rule stands at the second transpose of a pair and
  // looks at the one node it reads, so that a transpose of many readers (one value that every
  // reader shares) costs nothing each time one of its readers changes.
  const auto cancel = [&](Rewriter& rw, const std::string& t2) {
    const NodeData& d2 = g.node(t2);
    if (!is_op(d2, "transpose")) return RuleResult::no_match("no transpose");
    const std::string t1 = d2.get_str("input");
    const NodeData& d1 = g.node(t1);
    if (!is_op(d1, "transpose") || rw.erased(t1)) return RuleResult::no_match("reads no transpose");
    steps::Try<"onnx:clean_transpose"> t;
    const std::string i = d1.get_str("input");
    const IntList& a1 = d1.get_ints("axes");
    const IntList& a2 = d2.get_ints("axes");
    IntList composed;
    bool valid = a2.size() == a1.size();
    for (int64_t a : a2) {
      if (a < 0 || a >= static_cast<int64_t>(a1.size())) valid = false;
      else composed.push_back(a1[static_cast<std::size_t>(a)]);
    }
    // The readers of t2 then read i: a value known now (a constant's codes) gives them what the pair
    // gave only where it holds the quantisation t2 holds (the reading the pair carried to them);
    // otherwise the pair stays, t2 a copy of the value with its own reading. (Codes computed at run
    // time hold what the codes rule carries to them.)
    const NodeData& di = g.node(i);
    const bool value_holds = !di.contains("np_tensor") || holds_as(d2, di);
    t.check("cancels", valid && is_identity(composed) && value_holds);
    // The value a cancelled output pair reads takes the output's name (or the name t2 was to
    // take). The pair stays where that would cost a name the file keeps: two outputs named by
    // the same node (an output, or a node that takes the name of an output cancelled before), or
    // a graph input, which keeps the model's input name.
    const bool named = gives_output(i) || is_op(g.node(i), "external");
    if (!t.require("names_kept", !(gives_output(t2) && named))) return RuleResult::no_match(t.why());
    t.fired();
    if (is_output(t2)) {
      relabelled.emplace(i, relabel.size());
      relabel.emplace_back(i, t2);
    } else if (const auto k = relabelled.find(t2); k != relabelled.end()) {
      relabel[k->second].first = i;
      relabelled.emplace(i, k->second);
      relabelled.erase(k);
    }
    for (const auto& c : rw.consumers(t2)) rw.replace_operand(c, t2, i);
    rw.erase(t2);
    // t1 goes too once every reader it has is on its way out, unless it gives an output: when t2
    // was its one reader (the driver commits each change before the next, so no other is), told
    // without listing the readers of a transpose that thousands read.
    if (!gives_output(t1) && rw.single_consumer(t1)) rw.erase(t1);
    return RuleResult::changed();
  };
  const auto cancel_pairs = [&] { run_to_fixpoint(rw, "cancel_transposes", [&] { return g.topological_sort(); }, cancel); };
  cancel_pairs();
  rw.commit();

  // Graph inputs with a planned layout take it: each reader reads the model's order through a
  // transpose, a transpose of its own folded into it (a step of its own, as is the next).
  bool planned_any = false;
  for (const std::string& e : g.nodes()) {
    if (rw.erased(e) || !is_op(g.node(e), "external")) continue;
    auto planned = io_layouts.find(e);
    if (planned == io_layouts.end()) continue;
    const IntList& layout = planned->second;
    const IntList model = g.node(e).output_shape();
    if (model.size() != layout.size() || layout == identity_of(layout.size())) continue;
    planned_any = true;
    // The data in the planned layout, read with axes x, is the model's.
    const IntList x = inverse(layout);
    input_takes_layout(rw, e, layout);
    std::string to_model;
    for (const auto& r : rw.consumers(e)) {
      const NodeData& rd = g.node(r);
      if (is_op(rd, "transpose") && rd.get_str("input") == e && rd.get_ints("axes").size() == x.size()) {
        const IntList axes = followed_by(x, rd.get_ints("axes"));
        if (axes != identity_of(axes.size()) || gives_output(r)) {
          rw.set_attr(r, "axes", axes);
          continue;
        }
        for (const auto& c : rw.consumers(r)) rw.replace_operand(c, r, e);
        rw.erase(r);
        continue;
      }
      if (to_model.empty()) {
        to_model = rw.fresh_name(e + "_lx_model_order");
        rw.add_node(to_model, transpose_node(ctx.budget, e, g.node(e), x, kNone, model, g.node(e)));
      }
      rw.replace_operand(r, e, to_model);
    }
    rw.set_attr(e, "output_shape", permuted(model, layout));
    steps::fired(steps::step("onnx_fold:input_layout"));
  }
  rw.commit();
  if (planned_any) cancel_pairs();

  // Graph inputs without a planned layout, read only by transposes of one permutation, take the
  // permuted shape.
  for (const std::string& e : g.nodes()) {
    if (rw.erased(e) || !is_op(g.node(e), "external") || io_layouts.count(e)) continue;
    const auto readers = rw.consumers(e);
    if (readers.empty()) continue;
    std::optional<IntList> axes;
    bool qualifies = true;
    for (const auto& t : readers) {
      const NodeData& td = g.node(t);
      // (a transpose that takes an output's name stays: the input keeps its own)
      if (!is_op(td, "transpose") || takes_name(t)) { qualifies = false; break; }
      const IntList& a = td.get_ints("axes");
      if (!axes) axes = a;
      else if (*axes != a) { qualifies = false; break; }
    }
    const IntList old = g.node(e).output_shape();
    if (!qualifies || !is_permutation_of(*axes, old.size())) continue;
    rw.set_attr(e, "output_shape", permuted(old, *axes));
    input_takes_layout(rw, e, *axes);
    for (const auto& t : readers) {
      for (const auto& n : rw.consumers(t)) rw.replace_operand(n, t, e);
      // A folded transpose that was a graph output is now the input itself.
      if (is_output(t)) rw.replace_output(t, e);
      rw.erase(t);
    }
    steps::fired(steps::step("onnx_fold:transposed_input"));
  }
  rw.commit();

  // New names: the producer that replaced a cancelled output transpose takes its name.
  std::vector<std::pair<std::string, std::string>> mapping;
  for (const auto& m : relabel)
    if (g.has_node(m.first)) mapping.push_back(m);
  if (!mapping.empty()) {
    for (const auto& [from, to] : mapping) {
      rw.rename(from, to);
      ctx.took_name(to, from);
    }
    rw.commit();
  }
}

}  // namespace oxa::protolift
