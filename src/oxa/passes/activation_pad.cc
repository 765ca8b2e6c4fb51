// Layers that move into the layer feeding them: an activation becomes the fused activation of a
// convolution, linear or dense layer, and a zero pad becomes the padding of a convolution or of
// another zero pad.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"
#include "oxa/rewrite/pad_fold.h"

namespace oxa::passes {

namespace {

// The real values a quantised node's codes stand for, [lo, hi]; nullopt for a node without
// quantisation or with several scales.
std::optional<std::pair<double, double>> real_range(const NodeData& d) {
  const auto dt = datatype_of(d);
  const auto scale = quant_param(d, "quant_scale"), zero = quant_param(d, "zero_point");
  if (!dt || !is_integer(*dt) || !scale || !zero || scale->size() != 1 || zero->size() > 1) return std::nullopt;
  // The type's own range: a cast saturates.
  const auto ends = kernels::cast(Tensor::from_vector<double>({-1e300, 1e300}, {2}), *dt).to_doubles();
  const double s = scale->to_doubles()[0], z = zero->size() ? zero->to_doubles()[0] : 0.0;
  return std::pair{(ends[0] - z) * s, (ends[1] - z) * s};
}

double activate(std::string_view op, double v) {
  if (op == "relu") return std::max(v, 0.0);
  if (op == "relu6") return std::clamp(v, 0.0, 6.0);
  if (op == "tanh") return std::tanh(v);
  return 1 / (1 + std::exp(-v));  // sigmoid
}

// Whether the activation `op`, folded into `layer`, still computes the source's values. A quantised
// layer's own output saturates at the ends of its range before the activation reads it; the fused
// layer has no such step. The results agree when the activation of each end of that range is, as
// the activation's output stores it, the value the activation takes beyond that end (relu6 of
// anything above 6; for relu, an end beyond the output's own largest value). Within half a step of
// the output.
bool saturation_kept(const NodeData& layer, const NodeData& act, std::string_view op) {
  if (!is_quantised(layer)) return true;
  const auto in = real_range(layer);
  if (!in) return false;
  const double inf = std::numeric_limits<double>::infinity();
  const auto out = real_range(act).value_or(std::pair{-inf, inf});
  const double half_step = is_quantised(act) ? quant_param(act, "quant_scale")->to_doubles()[0] / 2 : 0.0;
  const auto stored = [&](double v) { return std::clamp(v, out.first, out.second); };
  return std::abs(stored(activate(op, in->first)) - stored(activate(op, -inf))) <= half_step &&
         std::abs(stored(activate(op, in->second)) - stored(activate(op, inf))) <= half_step;
}

// Whether the fused layer stays within a code of the pair it replaces. The pair rounds twice: the
// layer to its own step, the activation that reading to its step. The fused layer rounds once, to
// the activation's step. When the activation's step is no finer than the layer's, the first
// rounding moves the value by at most half of the activation's step, and the results differ by a
// code at most; a finer activation step would resolve, in several of its codes, values that the
// layer's own rounding put on one code.
bool rounding_kept(const NodeData& layer, const NodeData& act) {
  if (!is_quantised(layer) || !is_quantised(act)) return true;
  const auto own = quant_param(layer, "quant_scale"), next = quant_param(act, "quant_scale");
  if (!own || !next || own->size() != 1 || next->size() != 1) return false;
  return next->to_doubles()[0] >= own->to_doubles()[0];
}

// Folds the activation that alone reads each layer whose op is in `layers` into the layer. The
// fused layer yields the activation's output, so it takes the activation's quantisation: the
// layer's own describes the values before the activation (an int8 RELU6 reads a convolution of
// one scale and zero point and writes another), and codes kept at it would mean other values.
// The fold is left out where it would change values: a layer and an activation of different
// datatypes, a quantised layer whose own range cuts the values the activation passes on
// (saturation_kept), and one whose own rounding the activation's finer step would resolve
// (rounding_kept). An int8 or uint8 layer takes relu and relu6 only; tanh and sigmoid stay
// layers of their own after it.
template <steps::Key K>
bool fold_activations(PassContext& ctx, std::initializer_list<std::string_view> layers) {
  Rewriter rw = ctx.rewriter();
  for (const auto& layer : ctx.graph.nodes_with_op(layers)) {
    const NodeData& d = ctx.graph.node(layer);
    // (the activation: its one reader, or else the first reader that is one; the layer and it,
    // neither taken in by a fold of this walk: with one_reader and not_output, what fusing them
    // asks, Rewriter::can_fuse)
    const auto reader = rw.erased(layer) ? std::nullopt : rw.reader_of(layer, {"relu", "tanh", "sigmoid", "relu6"});
    if (!reader || rw.erased(*reader)) continue;
    steps::Try<K> t;
    const std::string act = *reader;
    const NodeData& a = ctx.graph.node(act);
    const std::string op = a.op();
    t.check("one_reader", rw.single_consumer(layer) && name_under(a, "x") == layer);
    t.check("not_output", !rw.is_graph_output(layer));
    t.check("no_activation", no_fused_activation(d));
    const auto dtype = datatype_of(d), act_dtype = datatype_of(a);
    t.check("same_datatype", !(dtype && act_dtype && *dtype != *act_dtype));
    t.check("float_for_curves", !(dtype && is_8bit(*dtype) && (op == "tanh" || op == "sigmoid")));
    t.check("saturation_kept", saturation_kept(d, a, op));
    if (!t.require("rounding_kept", rounding_kept(d, a))) continue;
    if (is_quantised(d) || is_quantised(a)) {
      rw.drop_quantisation(layer);
      rw.copy_quantisation(a, layer);
    }
    rw.set_attr(layer, "activation", op);
    rw.fuse_into(layer, act);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

// A pad of height and width only.
bool spatial_pad(const NodeData& pad) {
  const Value* hv = pad.find("head");
  const Value* tv = pad.find("tail");
  const auto* head = hv ? std::get_if<IntList>(hv) : nullptr;
  const auto* tail = tv ? std::get_if<IntList>(tv) : nullptr;
  if (!head || !tail || head->size() != 4 || tail->size() != 4) return false;
  return (*head)[0] == 0 && (*head)[3] == 0 && (*tail)[0] == 0 && (*tail)[3] == 0;
}

// A pad that fills with zero (the zero point of its quantised value).
bool zero_fill(const NodeData& pad) {
  double zero = 0;
  if (auto zp = quant_param(pad, "zero_point")) {
    const auto z = zp->to_doubles();
    if (z.empty() || std::any_of(z.begin(), z.end(), [&](double e) { return e != z.front(); })) return false;
    zero = z.front();
  }
  const Value* v = pad.find("value");
  if (!v) return true;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i) == zero;
  if (const auto* f = std::get_if<double>(v)) return *f == zero;
  return false;
}

// A pad whose padding may be added to a zero-padding reader's own.
bool zero_spatial_pad(const NodeData& pad) { return spatial_pad(pad) && zero_fill(pad); }

}  // namespace

bool conv_activation_folding_optimization(PassContext& ctx) {
  return fold_activations<"pipeline:conv_activation_folding_optimization">(ctx, {"conv"});
}

bool matmul_activation_folding_optimization(PassContext& ctx) {
  return fold_activations<"pipeline:matmul_activation_folding_optimization">(ctx, {"linear", "dense"});
}

bool fold_padding_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& pad : ctx.graph.nodes_with_op({"pad"})) {
    const NodeData& p = ctx.graph.node(pad);
    auto input = name_under(p, "input");
    // (the reader: its one reader, or else the first that is a convolution or a pad)
    const auto first = rw.erased(pad) ? std::nullopt : rw.reader_of(pad, {"conv", "pad"});
    if (!first || !input || !ctx.graph.has_node(*input)) continue;
    steps::Try<"pipeline:fold_padding_optimization"> t;
    const std::string reader = *first;
    const NodeData& r = ctx.graph.node(reader);
    t.check("one_reader", rw.single_consumer(pad));
    t.check("not_output", !rw.is_graph_output(pad));
    // A convolution with four-entry padding lists, or another zero pad of height and width: a
    // transpose_conv or a pooling layer would compute other border results.
    const Value* rh = r.find("head");
    const Value* rt = r.find("tail");
    const bool lists = rh && rt && std::holds_alternative<IntList>(*rh) && std::holds_alternative<IntList>(*rt) &&
                       std::get<IntList>(*rh).size() == 4 && std::get<IntList>(*rt).size() == 4;
    t.check("zero_padding_reader", (r.op() == "conv" && lists) || zero_spatial_pad(r));
    t.check("reads_as_input", reads_only_as_input(ctx.graph, pad, reader));
    t.check("zero_fill", zero_fill(p));
    t.check("spatial_only", spatial_pad(p));
    // The reader then reads the pad's input. A pad quantised otherwise re-quantises it, which a
    // convolution's padding does not; another pad that reads it re-quantises to its own alone,
    // which is the same where the first one's quantisation is that one.
    const bool kept = holds_as(p, ctx.graph.node(*input)) || (r.op() == "pad" && holds_as(p, r));
    if (!t.require("same_quantisation", kept)) continue;
    if (fold_pad_into_reader(rw, pad, reader)) t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
