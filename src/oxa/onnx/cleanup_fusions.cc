// Pattern fusions on the graph as the translators leave it (NCHW, two-entry window lists): a
// zero pad folded into the convolution that reads it, a clip between 0 and 6 made relu6 (from 0
// up, relu), and the quantised upsampling chain by whole factors made one resize.
#include <algorithm>
#include <cmath>
#include <limits>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/fixpoint.h"
#include "oxa/rewrite/pad_fold.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::protolift {

namespace {

// Whether a pad fills with a real zero (an absent value pads with zero): for codes, with the code
// of their zero point, whatever it is.
bool zero_value(const NodeData& d) {
  const Value* v = d.find("value");
  double fill = 0.0;
  if (!v) fill = 0.0;
  else if (auto* i = std::get_if<int64_t>(v)) fill = static_cast<double>(*i);
  else if (auto* f = std::get_if<double>(v)) fill = *f;
  else if (auto* b = std::get_if<bool>(v)) fill = *b ? 1.0 : 0.0;
  else return false;
  const Value* z = d.find("zero_point");
  const Value* dt = d.find("datatype");
  if (z && std::holds_alternative<Tensor>(*z) && dt && std::holds_alternative<DType>(*dt) &&
      is_integer(std::get<DType>(*dt))) {
    const std::vector<double> zeros = std::get<Tensor>(*z).to_doubles();
    return std::all_of(zeros.begin(), zeros.end(), [&](double e) { return e == fill; });
  }
  return fill == 0.0;
}

// The first element of a constant's value, when it has one.
std::optional<double> first_value(const NodeData& d) {
  const Value* v = d.find("np_tensor");
  const Tensor* t = v ? std::get_if<Tensor>(v) : nullptr;
  if (!t) throw KeyError("np_tensor");
  if (t->size() == 0 || !has_data(t->dtype())) return std::nullopt;
  return t->reshaped({t->size()}).to_doubles().front();
}

// The quantisation of the codes `d` holds, when it holds codes (an integer value with a scale and
// zero point).
std::optional<Quantisation> codes_read(const NodeData& d) {
  const Value* dt = d.find("datatype");
  if (!dt || !std::holds_alternative<DType>(*dt) || !is_integer(std::get<DType>(*dt))) return std::nullopt;
  return quantisation_of(d);
}

// The code of type `dtype` real value `v` quantises to (docs/format.md §2: halves away from zero,
// saturated), in the first entry of `q`.
double code_of(const Quantisation& q, DType dtype, double v) {
  const double code = std::round(v / q.scale_at(0)) + q.zero_at(0);
  return kernels::cast(Tensor::scalar<double>(code), dtype).double_at(0);
}

}  // namespace

ClipBounds clip_bounds(const Graph& g, const NodeData& d, const std::optional<Quantisation>& codes) {
  // One constant value each, a scalar or a one-element vector: an open bound is the translator's
  // infinity, or for codes the largest code. A clip of codes is given its bounds as codes: each
  // must be the code its real bound quantises to, in one scale and zero point (that of infinity
  // saturates at the largest code).
  const NodeData& x = g.node(d.get_str("input"));
  auto single = [&](const NodeData& c, double v) {
    const IntList& s = c.output_shape();
    if (!is_op(c, "constant") || (!s.empty() && s != IntList{1})) return false;
    const Value* dt = c.find("datatype");
    if (!codes || !dt || !std::holds_alternative<DType>(*dt) || !is_integer(std::get<DType>(*dt)))
      return first_value(c) == v;
    return codes->alike() && first_value(c) == code_of(*codes, x.get_dtype("datatype"), v);
  };
  const NodeData& lo = g.node(d.get_str("min"));
  const NodeData& hi = g.node(d.get_str("max"));
  ClipBounds b;
  b.zero_below = single(lo, 0.0);
  b.six_above = single(hi, 6.0);
  b.open_above = !b.six_above && single(hi, std::numeric_limits<double>::infinity());
  return b;
}

void clean_pad(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  for (const std::string& name : g.nodes()) {
    const NodeData& pad = g.node(name);
    const auto reader = is_op(pad, "pad") ? rw.reader_of(name, {"conv"}) : std::nullopt;
    if (!reader) continue;
    steps::Try<"onnx:clean_pad"> t;
    const std::string conv = *reader;
    const NodeData& cd = g.node(conv);
    t.check("not_output", !rw.is_graph_output(name));
    t.check("one_reader", rw.single_consumer(name));
    // Only a convolution that reads the pad as its data, and only padding it can express: zero
    // fill, height and width amounts alone.
    t.check("reads_as_input", reads_only_as_input(g, name, conv) && cd.get_ints("head").size() == 2 &&
                                  cd.get_ints("tail").size() == 2);
    t.check("zero_fill", zero_value(pad));
    const IntList& ph = pad.get_ints("head");
    const IntList& pt = pad.get_ints("tail");
    t.check("spatial_head", ph.size() == 4 && !ph[0] && !ph[1]);
    t.check("spatial_tail", pt.size() == 4 && !pt[0] && !pt[1]);
    if (!t.require("same_quantisation", holds_as(pad, g.node(pad.get_str("input"))))) continue;
    if (fold_pad_into_reader(rw, name, conv)) t.fired();
  }
  rw.commit();
}

void clean_clip_to_relu6(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  for (const std::string& name : g.nodes()) {
    const NodeData& d = g.node(name);
    if (!is_op(d, "clip")) continue;
    steps::Try<"onnx:clean_clip_to_relu6"> t;
    // 0 below, and 6 (relu6) or none (relu) above; of codes, as the codes the clip's operand holds.
    const ClipBounds b = clip_bounds(g, d, codes_read(g.node(d.get_str("input"))));
    t.check("lower_zero", b.zero_below);
    const bool six = b.six_above;
    if (!t.require("upper_six_or_open", six || b.open_above)) continue;
    const std::string input = d.get_str("input");
    rw.remove_operand(name, "min");
    rw.remove_operand(name, "max");
    rw.set_operand(name, "x", input);
    rw.remove_operand(name, "input");
    rw.change_op(name, six ? "relu6" : "relu");
    t.fired();
  }
}

void clean_expand_mul_to_resize_quant(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // The first reader of `n` when it has `op`; else empty. A link of the chain is read by the next
  // alone, and is no graph output (alone).
  auto next = [&](const std::string& n, std::string_view op) -> std::string {
    const auto readers = rw.consumers(n);
    return !readers.empty() && is_op(g.node(readers.front()), op) ? readers.front() : std::string();
  };
  auto alone = [&](const std::string& n) { return rw.single_consumer(n) && !rw.is_graph_output(n); };
  auto broadcast_ones = [&](const std::string* name) {
    const Value* v = name && g.has_node(*name) ? g.node(*name).find(kBroadcastOnes) : nullptr;
    const bool* b = v ? std::get_if<bool>(v) : nullptr;
    return b && *b;
  };
  // Codes src [N, C, H, W] reshaped to [N, C, H, 1, W, 1], dequantised, multiplied by ones to
  // [N, C, H, fh, W, fw], reshaped to [N, C, fh * H, fw * W] and quantised again: each row repeated
  // fh times and each column fw times, which is the nearest resize by whole factors (the layer's
  // floor of i / f), over the NCHW data the chain reads.
  run_to_fixpoint(rw, "expand_mul_to_resize", [&] { return g.nodes(); }, [&](Rewriter& rw, const std::string& n1) {
    const NodeData& d1 = g.node(n1);
    if (!is_op(d1, "reshape")) return RuleResult::no_match("no reshape");
    const std::string src = d1.get_str("input");
    const IntList s = g.node(src).output_shape();
    if (s.size() != 4 || s[2] <= 0 || s[3] <= 0 || d1.output_shape() != IntList{s[0], s[1], s[2], 1, s[3], 1})
      return RuleResult::no_match("no unit axes after height and width");
    const std::string n2 = next(n1, "dequant");
    const std::string n3 = n2.empty() ? n2 : next(n2, "mul");
    const std::string n4 = n3.empty() ? n3 : next(n3, "reshape");
    const std::string n5 = n4.empty() ? n4 : next(n4, "quant");
    if (n5.empty()) return RuleResult::no_match("no dequant, mul, reshape and quant after it");
    steps::Try<"onnx:clean_expand_mul_to_resize_quant"> t;
    const NodeData& d2 = g.node(n2);
    t.check("one_scale", d2.get_tensor("quant_scale").size() == 1 && d2.get_tensor("zero_point").size() == 1);
    t.check("ones_multiplier", broadcast_ones(str_at(g.node(n3), "y")));
    // The factors the ones repeat the unit axes by, and nothing else.
    const IntList m = g.node(n3).output_shape();
    const bool whole = t.check("whole_factors", m.size() == 6 && m[3] >= 1 && m[5] >= 1 &&
                                                    m == IntList{s[0], s[1], s[2], m[3], s[3], m[5]});
    const int64_t fh = whole ? m[3] : 0, fw = whole ? m[5] : 0;
    if (whole) t.check("repeated_shape", g.node(n4).output_shape() == IntList{s[0], s[1], fh * s[2], fw * s[3]});
    if (!t.require("links_alone", alone(n1) && alone(n2) && alone(n3) && alone(n4))) return RuleResult::no_match(t.why());

    // The resize reads src's codes, which hold the quantisation the dequant read them with
    // (carry_codes).
    rw.remove_operand(n5, "x");
    rw.change_op(n5, "resize");
    rw.set_operand(n5, "input", src);
    rw.set_attr(n5, "mode", int64_t{0});
    rw.set_attr(n5, "align_corners", false);
    rw.set_attr(n5, "half_pixel_centers", false);
    // The data is in the model's order, whatever src's label says: the resize is NCHW, as the
    // Resize translator makes it, and the layout step moves it to NHWC.
    rw.set_attr(n5, "format", std::string("nchw"));
    for (const auto& n : {n1, n2, n3, n4}) rw.erase(n);
    t.fired();
    return RuleResult::changed();
  });
}

}  // namespace oxa::protolift
