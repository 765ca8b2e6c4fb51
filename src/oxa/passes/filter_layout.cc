// How convolution filters are stored, and how many channels a convolution computes: filters
// re-laid in panels of output channels for the target's matrix kernels, transpose-convolution
// kernels turned by half a turn (the form the model file holds), and convolutions widened to a
// multiple of 4 output channels with a slice behind them.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// Whether every reader of `constant` is an `op` node that reads it under `key` and nowhere else.
bool read_only_as(const Rewriter& rw, const std::string& constant, std::string_view op, std::string_view key) {
  for (const auto& r : rw.consumers(constant)) {
    if (rw.graph().node(r).op() != op) return false;
    for (const auto& [k, p] : operand_refs(rw.graph(), r))
      if (p == constant && k != key) return false;
  }
  return true;
}

// `t` with its two leading axes turned by half a turn: element (h, w, ...) takes the value of
// (H - 1 - h, W - 1 - w, ...). Read as rows of the trailing axes, that is the rows in reverse.
Tensor turned(const Tensor& t) {
  const Shape& s = t.shape();
  Tensor out(t.dtype(), s);
  const int64_t rows = s[0] * s[1];
  if (rows == 0) return out;
  const std::size_t row = t.nbytes() / static_cast<std::size_t>(rows);
  for (int64_t r = 0; r < rows; ++r)
    std::memcpy(out.raw_mutable() + static_cast<std::size_t>(r) * row,
                t.raw() + static_cast<std::size_t>(rows - 1 - r) * row, row);
  return out;
}

// `t` with `extra` more entries along its last axis, filled with `fill` (one value per new
// entry, cast to t's type).
Tensor widened(const Tensor& t, int64_t extra, const Tensor& fill) {
  Shape s = t.shape();
  s.back() = extra;
  Tensor pad = kernels::add(Tensor(t.dtype(), s), kernels::cast(fill, t.dtype()));
  return folds::concatenate({t, kernels::cast(pad, t.dtype())}, static_cast<int64_t>(s.size()) - 1);
}

// A constant of `channels` entries along its last axis widened to `to` entries whose new
// entries stand for zero: they hold the zero point of their channel. Per-channel quantisation
// (one scale per channel) repeats the last channel's scale and zero point for the new ones.
// nullopt when the quantisation is laid out otherwise.
struct Widened {
  Tensor value;
  std::optional<Tensor> scale, zero;
};
std::optional<Widened> widen_channels(const Rewriter& rw, const std::string& constant, const Tensor& logical,
                                      int64_t channels, int64_t to) {
  const NodeData& d = rw.graph().node(constant);
  const int64_t extra = to - channels;
  auto scale = quant_param(d, "quant_scale");
  auto zero = quant_param(d, "zero_point");
  if (!scale || !zero || zero->size() == 0) return Widened{widened(logical, extra, Tensor::from_vector<double>({0}, {1})), {}, {}};
  if (zero->size() == 1 && scale->size() == 1) return Widened{widened(logical, extra, *zero), {}, {}};
  const Value* ax = d.find("quant_axis");
  const auto* axis = ax ? std::get_if<int64_t>(ax) : nullptr;
  if (scale->size() != channels || zero->size() != channels || !axis || *axis != logical.ndim() - 1)
    return std::nullopt;
  const Tensor last_zero = folds::slice(*zero, {channels - 1}, {channels});
  const Tensor last_scale = folds::slice(*scale, {channels - 1}, {channels});
  return Widened{widened(logical, extra, last_zero), widened(*scale, extra, last_scale),
                 widened(*zero, extra, last_zero)};
}

void store_widened(Rewriter& rw, const std::string& reader, std::string_view key, Widened w) {
  const std::string name = write_filter(rw, reader, key, std::move(w.value));
  if (w.scale) rw.set_quant_scale(name, *w.scale);
  if (w.zero) rw.set_zero_point(name, *w.zero);
}

}  // namespace

bool panel_shuffle_optimization(PassContext& ctx) {
  std::vector<int64_t> sizes{4};
  const std::string& target = ctx.options.panel_shuffle;
  if (target == "armv7") sizes = {4, 8};
  if (target == "armv8") sizes = {4, 8, 16};
  if (target == "avx2") sizes = {4, 8, 16, 32};
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.graph.nodes_with_op({"constant"})) {
    const NodeData& d = ctx.graph.node(name);
    const auto readers = rw.consumers(name);
    if (readers.empty()) continue;
    const NodeData& first = ctx.graph.node(readers.front());
    if (first.op() != "conv" || name_under(first, "filter") != name) continue;
    steps::Try<"pipeline:panel_shuffle_optimization"> t;
    // Another reader would see the panel order where it expects the logical one.
    const bool only = t.check("conv_filter_only", read_only_as(rw, name, "conv", "filter"));
    const bool unpanelled = t.check("unpanelled", panel_of(d) == 0);
    const IntList& shape = d.output_shape();
    const bool four_d = t.check("four_d", shape.size() == 4);
    if (!four_d && only && unpanelled)
      print_line("Cannot panel optimize constant " + name + " for layer " + attributes_text(first) +
                 " which has shape " + value_repr(shape));
    auto p = sizes.rend();
    if (four_d) p = std::find_if(sizes.rbegin(), sizes.rend(), [&](int64_t s) { return shape[3] % s == 0; });
    if (rw.has_value(name)) {
      const Tensor& v = rw.value(name);
      t.check("described", v.shape() == Shape(shape.begin(), shape.end()));  // its output_shape describes it
      t.check("within_budget", budget(ctx).allows(static_cast<int64_t>(v.nbytes())));  // else it stays in logical order
    }
    if (!t.require("panel_fits", p != sizes.rend())) continue;
    const Tensor& v = rw.value(name);
    budget(ctx).take(static_cast<int64_t>(v.nbytes()));
    rw.set_value(name, to_panels(v, *p));
    rw.set_attr(name, "panel", *p);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool transpose_conv_rotation_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::set<std::string> rotated;  // filters turned in this run, under their former names
  // A filter others read too (or one computed in the file) -> its turned copy.
  std::map<std::string, std::string> copies;
  for (const auto& name : ctx.graph.nodes_with_op({"transpose_conv"})) {
    const NodeData& d = ctx.graph.node(name);
    auto filter = name_under(d, "filter");
    if (!filter || rotated.count(*filter)) continue;
    if (auto c = copies.find(*filter); c != copies.end()) {
      rw.set_operand(name, "filter", c->second);  // (the copy turned for an earlier reader, whose try fired)
      continue;
    }
    steps::Try<"pipeline:transpose_conv_rotation_optimization"> t;
    if (!rw.has_value(*filter)) {
      // A filter computed in the file (or fed to it) is turned there: a slice that walks both
      // spatial axes backwards, which every transposed convolution reading that filter reads.
      const NodeData& f = ctx.graph.node(*filter);
      const IntList shape = f.output_shape();
      if (!t.require("two_axes", shape.size() >= 2)) continue;
      // (kernels known only at run time: whether their turn is their own cannot be seen, so they turn)
      t.check("turn_differs", true);
      const std::string layer = model_node(ctx.graph, name);
      if (shape[0] < 0 || shape[1] < 0)
        throw ValueError("transposed convolution '" + layer + "': its filter '" + model_node(ctx.graph, *filter) +
                         "' is computed with the unknown extents " + shape_text(shape) +
                         ", whose kernels the file cannot turn");
      NodeData turn{{"op", std::string("slice")}, {"input", *filter}, {"axes", IntList{0, 1}},
                    {"begin", IntList{shape[0] - 1, shape[1] - 1}}, {"end", IntList{-shape[0] - 1, -shape[1] - 1}},
                    {"strides", IntList{-1, -1}}, {"output_shape", shape}};
      if (const Value* dt = f.find("datatype")) turn.set("datatype", *dt);
      // (codes quantised along a spatial axis take their entries in the turned order)
      turn.update(codes::carried_keys_or_refused(turn, {shape}, 0, f, shape,
                                                 "the turned filter of transposed convolution '" + layer + "'",
                                                 budget(ctx)));
      const std::string turned = rw.fresh_name(*filter + "_lx_turned");
      rw.add_node(turned, std::move(turn));
      rw.set_operand(name, "filter", turned);
      copies[*filter] = turned;
      t.fired();
      continue;
    }
    const Tensor& v = rw.value(*filter);
    // (the rows of its kernels, along its first two axes, turn)
    if (!t.require("two_axes", v.ndim() >= 2)) continue;
    budget(ctx).require(static_cast<int64_t>(v.nbytes()), "the turned filter of '" + name + "'");
    Tensor out = turned(v);
    const bool own = read_only_as(rw, *filter, "transpose_conv", "filter");
    // A filter its readers alone read, whose kernels are their own turn (of one position, or alike
    // either way round) and whose node describes it, stays as it is.
    const Value* held = ctx.graph.node(*filter).find("output_shape");
    const bool same = out.equals(v) && held && value_equals(*held, IntList(v.shape().begin(), v.shape().end()));
    if (own) rotated.insert(*filter);
    if (!t.require("turn_differs", !own || !same)) continue;
    if (own) {
      rw.set_value(*filter, std::move(out));
    } else {
      // Its other readers keep the kernels as they are.
      copies[*filter] = write_constant(rw, name, "filter", std::move(out));
    }
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool conv_padding_slice_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::vector<std::pair<std::string, std::string>> handovers;  // graph output -> the slice after it
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    const IntList out = d.output_shape();
    if (out.size() != 4 || out[3] <= 4 || out[3] % 4 == 0) continue;
    steps::Try<"pipeline:conv_padding_slice_optimization"> widening;
    const int64_t c = out[3], n = c + (4 - c % 4);
    // An output quantised per channel would need scales for the new channels.
    widening.check("per_tensor_output", quant_param(d, "quant_scale").value_or(Tensor()).size() <= 1);
    // The filter, constant and laid out by output channel (a grouped convolution's is not), and the
    // bias, a constant of one entry per channel, each with a quantisation that widens.
    auto filter = constant_operand(rw, conv, "filter");
    const bool filter_value = filter && rw.has_value(*filter);
    const Tensor f = filter_value ? filter_values(rw, *filter) : Tensor();
    std::optional<Widened> wf, wb;
    if (filter_value && f.ndim() == 4 && f.shape()[3] == c && d.get_int("groups") == 1)
      wf = widen_channels(rw, *filter, f, c, n);
    widening.check("channel_filter", wf.has_value());
    auto bias = name_under(d, "bias");
    const bool bias_value = bias && constant_operand(rw, conv, "bias") && rw.has_value(*bias);
    if (bias_value && rw.value(*bias).ndim() == 1 && rw.value(*bias).size() == c)
      wb = widen_channels(rw, *bias, rw.value(*bias), c, n);
    widening.check("constant_bias", !bias || wb);
    // The widened copies hold fewer than twice their channels (c > 4); without room for them the
    // convolution keeps its channels. (A computed filter or bias counts as its node declares it.)
    auto declared_bytes = [&](const std::optional<std::string>& name, bool value) -> int64_t {
      if (!name) return 0;
      if (value) return static_cast<int64_t>(rw.value(*name).nbytes());
      const NodeData* nd = ctx.graph.find(*name);
      const Value* shape = nd ? nd->find("output_shape") : nullptr;
      if (!shape || !std::holds_alternative<IntList>(*shape)) return -1;
      return value_bytes(std::get<IntList>(*shape), datatype_of(*nd).value_or(DType::Float32));
    };
    const int64_t filter_bytes = declared_bytes(name_under(d, "filter"), filter_value);
    const int64_t bias_bytes = declared_bytes(bias, bias_value);
    const int64_t bytes = filter_bytes < 0 || bias_bytes < 0 ? -1 : 2 * (filter_bytes + bias_bytes);
    if (bytes >= 0) widening.check("within_budget", budget(ctx).allows(bytes));
    if (!widening.require("channel_filter", wf.has_value())) continue;
    budget(ctx).take(bytes);
    // rewrite: a shared filter or bias is copied for this convolution, never widened in place
    store_widened(rw, conv, "filter", std::move(*wf));
    if (wb) store_widened(rw, conv, "bias", std::move(*wb));
    IntList wide = out;
    wide[3] = n;
    rw.set_attr(conv, "output_shape", wide);
    // The slice right behind the convolution gives every reader, whatever it does with the
    // channels (a pool among them), the channels it had: no other layer changes its shape.
    const auto readers = rw.consumers(conv);
    const std::string slice = rw.fresh_name(conv + "_slice");
    NodeData s{{"op", std::string("slice")}, {"input", conv}, {"axes", IntList{0, 1, 2, 3}},
               {"begin", IntList{0, 0, 0, 0}}, {"end", out}, {"output_shape", out}};
    if (const Value* dt = d.find("datatype")) s.set("datatype", *dt);
    copy_quantisation(d, s);
    rw.add_node(slice, std::move(s));
    for (const auto& r : readers) rw.replace_operand(r, conv, slice);
    if (rw.is_graph_output(conv)) handovers.emplace_back(conv, slice);
    widening.fired();
  }
  // A graph output's name goes to the slice, which yields the output's former channels.
  hand_over_outputs(rw, handovers, "_wide");
  return rw.changed();
}

}  // namespace oxa::passes
