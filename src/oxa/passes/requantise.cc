// Re-quantisation of constant int8 convolution filters between one scale per output channel and
// one scale for the whole filter. The filter's real values are kept within a quantisation step;
// zero points are subtracted before rescaling, results saturate to the integer range, and the
// int32 bias follows the filter's new scales (a channel's scale shrinks no further than its bias
// codes stay within int32).
#include <cmath>
#include <cstdlib>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

Tensor doubles(const std::vector<double>& v, DType as) {
  return kernels::cast(Tensor::from_vector<double>(v, {static_cast<int64_t>(v.size())}), as);
}

// Calls f(element index, channel) for every element of `t`, channel being its index along `axis`.
template <class F>
void for_each_channel(const Tensor& t, int64_t axis, F&& f) {
  const Shape& s = t.shape();
  int64_t inner = 1;
  for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < s.size(); ++k) inner *= s[k];
  const int64_t extent = s[static_cast<std::size_t>(axis)];
  for (int64_t i = 0; i < t.size(); ++i) f(i, (i / inner) % extent);
}

// The bias of `conv` when it is a quantised constant of `channels` entries; nullopt otherwise.
std::optional<std::string> quantised_bias(const Rewriter& rw, const std::string& conv, int64_t channels) {
  auto bias = constant_operand(rw, conv, "bias");
  if (!bias || !rw.has_value(*bias)) return std::nullopt;
  const NodeData& b = rw.graph().node(*bias);
  if (!b.contains("quant_scale") || !b.contains("zero_point")) return std::nullopt;
  const Tensor& v = rw.value(*bias);
  if (v.ndim() != 1 || v.size() != channels || !is_integer(v.dtype())) return std::nullopt;
  return bias;
}

// Whether the quantised bias `bias` has one scale and zero point, or one per channel of `channels`:
// then rescaled_bias moves it.
bool bias_spreads(const Rewriter& rw, const std::string& bias, int64_t channels) {
  const NodeData& b = rw.graph().node(bias);
  const auto scale = quant_param(b, "quant_scale"), zero = quant_param(b, "zero_point");
  return scale && zero && spread(*scale, channels) && spread(*zero, channels);
}

// What a re-quantisation of a filter of `channels` output channels reads: its scales and zero
// points spread over them (`scale`, `zero`: the filter's), and the convolution's quantised bias,
// if any. The try `t` records whether they spread ("spread") and whether the bias can follow the
// filter ("bias_follows").
struct Spread {
  std::optional<std::vector<double>> scale, zero;
  std::optional<std::string> bias;
};
template <class Try>
Spread spread_over(Try& t, const Rewriter& rw, const std::string& conv, int64_t channels,
                   const std::optional<Tensor>& scale, const std::optional<Tensor>& zero) {
  Spread out;
  out.bias = quantised_bias(rw, conv, channels);
  if (scale && zero) {
    out.scale = spread(*scale, channels);
    out.zero = spread(*zero, channels);
    t.check("spread", out.scale && out.zero);
  }
  t.check("bias_follows", !out.bias || bias_spreads(rw, *out.bias, channels));
  return out;
}

// A quantised bias moved to new scales, keeping its real values (saturated to int32), with zero
// point 0 and axis 0.
struct RescaledBias {
  Tensor values, scale, zero;
};

// The bias `bias` of a layer of `channels` output channels moved to the scales that
// `new_scale(old)` gives for its present ones (one per channel, or one). nullopt when its
// parameters are not one or one per channel. Reads only, so a layer re-quantises its filter after
// this has succeeded.
template <class F>
std::optional<RescaledBias> rescaled_bias(const Rewriter& rw, const std::string& bias, int64_t channels, F&& new_scale) {
  const NodeData& b = rw.graph().node(bias);
  const Tensor scale = required_quant_param(b, "quant_scale"), zero = required_quant_param(b, "zero_point");
  auto s = spread(scale, channels), z = spread(zero, channels);
  if (!s || !z) return std::nullopt;
  const std::vector<double> scales = new_scale(*s);
  RescaledBias r;
  r.scale = doubles(scales, scale.dtype() == DType::Float64 ? DType::Float64 : DType::Float32);
  r.zero = Tensor(DType::Int32, {static_cast<int64_t>(scales.size())});
  r.values = requantise(rw.value(bias), doubles(*s, DType::Float64), doubles(*z, DType::Int64), r.scale, r.zero, 0,
                        DType::Int32);
  return r;
}

// Gives `conv` the bias `b` (copy-on-write).
void write_bias(Rewriter& rw, const std::string& conv, RescaledBias b) {
  const std::string name = write_constant(rw, conv, "bias", std::move(b.values));
  rw.set_quantisation(name, {std::move(b.scale), std::move(b.zero), 0});
}

}  // namespace

bool to_tensor_quant(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  const bool force = ctx.options.force_quant_tensor;
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    const int64_t groups = d.get_int("groups");
    auto filter = constant_operand(rw, conv, "filter");
    if (!filter || datatype_of(ctx.graph.node(*filter)) != DType::Int8) continue;
    steps::Try<"pipeline:to_tensor_quant"> t;
    const bool ungrouped = t.check("ungrouped", groups == 1 || force);
    const NodeData& fd = ctx.graph.node(*filter);
    std::vector<int64_t> zs;
    std::vector<std::size_t> nonzero, pruned;
    if (ungrouped) {
      const Tensor zero = required_quant_param(fd, "zero_point"), scale = required_quant_param(fd, "quant_scale");
      // Channels whose zero point is not 0 hint at weights that training left ill-conditioned.
      zs = zero.to_ints();
      for (std::size_t i = 0; i < zs.size(); ++i)
        if (zs[i] != 0) nonzero.push_back(i);
      if (nonzero.size() > 1) {
        print_line("[warning] irregular per-channel weights observed, might due to insufficient training for QAT");
        print_line("Trying to convert (pruning) ill-conditioned weights " + *filter);
        pruned = nonzero;
      }
      // The fixed messages name no node: the note says whose scales they are.
      const std::string whose = "in the quant_scale of node '" + *filter + "' (constant), the filter of convolution '" +
                                conv + "'";
      const std::vector<double> sv = scale.to_doubles();
      for (double s : sv)
        if (!std::isfinite(s)) throw_with_note(ValueError("Model contains NaN/Inf scale values"), whose);
      for (double s : sv)
        if (s <= 0) throw_with_note(ValueError("Model contains Negative/Zero scale values"), whose);
    }
    const auto scale_param = quant_param(fd, "quant_scale"), zero_param = quant_param(fd, "zero_point");
    if (scale_param && zero_param) t.check("per_channel", zero_param->size() != 1 || scale_param->size() != 1);
    // The filter in logical order, whatever panels it is stored in.
    const Tensor f = rw.has_value(*filter) ? filter_values(rw, *filter) : Tensor();
    const int64_t at = rw.has_value(*filter) ? filter_output_axis(d, f).value_or(-1) : -1;
    const std::optional<int64_t> axis = at < 0 ? std::nullopt : std::optional<int64_t>(at);
    t.check("channel_filter", axis.has_value());
    const int64_t channels = axis ? f.shape()[static_cast<std::size_t>(at)] : 0;
    const Spread spread = axis ? spread_over(t, rw, conv, channels, scale_param, zero_param) : Spread{};
    const auto &s = spread.scale, &z = spread.zero;
    const auto& bias = spread.bias;
    if (!t.require("ungrouped", ungrouped)) continue;
    const Tensor zero = *zero_param, scale = *scale_param;

    // The single scale: the largest channel scale, with force_quant_tensor among the channels whose
    // own zero point is 0; every other channel's values shrink (or, for a left-out channel, saturate).
    // A channel whose weights are all zero takes no part while another holds a weight: its scale
    // means nothing (a quantiser gives it 1), and taken as the whole filter's it would round every
    // other weight to zero. An all-zero filter keeps the rule's scale.
    Flags counts(static_cast<std::size_t>(channels), true);
    if (force && zero.size() == channels && nonzero.size() < zs.size())
      for (auto i : nonzero) counts[i] = false;
    Flags holds(static_cast<std::size_t>(channels), false);
    {
      const std::vector<int64_t> q = f.to_ints();
      for_each_channel(f, at, [&](int64_t i, int64_t c) {
        const auto k = static_cast<std::size_t>(c);
        if (q[static_cast<std::size_t>(i)] != static_cast<int64_t>((*z)[k])) holds[k] = true;
      });
    }
    bool any_weight = false;
    for (std::size_t c = 0; c < holds.size(); ++c) any_weight = any_weight || (counts[c] && holds[c]);
    double scale_max = 0;
    std::size_t max_idx = 0;
    for (std::size_t c = 0; c < s->size(); ++c)
      if (counts[c] && (holds[c] || !any_weight) && (*s)[c] > scale_max) scale_max = (*s)[c], max_idx = c;

    // Every check before the first write (bias_follows): a bias that cannot follow the filter
    // leaves both as they are (a filter re-quantised alone would leave the bias at the old scale).
    std::optional<RescaledBias> bias_values;
    if (bias) {
      // The bias scale is the input scale times the filter scale: it follows the filter's ratio.
      bias_values = rescaled_bias(rw, *bias, channels, [&](const std::vector<double>& bs) {
        return std::vector<double>{bs[max_idx] * scale_max / (*s)[max_idx]};
      });
    }
    const Tensor new_scale = doubles({scale_max}, scale.dtype());
    budget(ctx).require(static_cast<int64_t>(f.nbytes()), "the re-quantised filter of '" + conv + "'");
    Tensor values = requantise(f, doubles(*s, DType::Float64), doubles(*z, DType::Int64), new_scale,
                               Tensor(DType::Int64, {1}), at, DType::Int8);
    if (force && !pruned.empty()) {
      Flags cut(static_cast<std::size_t>(channels), false);
      for (auto i : pruned)
        if (i < cut.size()) cut[i] = true;
      auto out = values.mutable_values<int8_t>();
      for_each_channel(values, at, [&](int64_t i, int64_t c) {
        if (cut[static_cast<std::size_t>(c)]) out[static_cast<std::size_t>(i)] = 0;
      });
    }
    const std::string name = write_filter(rw, conv, "filter", std::move(values));
    rw.set_quant_scale(name, new_scale);
    rw.set_zero_point(name, Tensor(DType::UInt8, {1}));
    if (bias_values) write_bias(rw, conv, std::move(*bias_values));
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool to_channel_quant(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    const int64_t groups = d.get_int("groups");
    auto filter = constant_operand(rw, conv, "filter");
    if (!filter || !rw.has_value(*filter) || datatype_of(ctx.graph.node(*filter)) != DType::Int8) continue;
    steps::Try<"pipeline:to_channel_quant"> t;
    // (an ungrouped convolution's filter, of more than one output channel)
    const Tensor f = filter_values(rw, *filter);  // logical order, whatever panels it is stored in
    const auto axis = groups == 1 ? filter_channel_axis(d, f) : std::nullopt;
    t.check("several_channels", axis && f.shape()[3] != 1);
    const NodeData& fd = ctx.graph.node(*filter);
    auto scale = quant_param(fd, "quant_scale"), zero = quant_param(fd, "zero_point");
    t.check("per_tensor", scale && zero && (scale->size() == 1 || zero->size() == 1));
    const int64_t channels = f.ndim() == 4 ? f.shape()[3] : 0;
    const Spread spread = axis ? spread_over(t, rw, conv, channels, scale, zero) : Spread{};
    const auto &s = spread.scale, &z = spread.zero;
    const auto& bias = spread.bias;
    if (!t.require("several_channels", axis && f.shape()[3] != 1)) continue;

    // Each channel spreads over the int8 range: its largest magnitude (around its zero point)
    // maps to 127. An all-zero channel keeps its scale.
    std::vector<int64_t> widest(static_cast<std::size_t>(channels), 0);
    const std::vector<int64_t> q = f.to_ints();
    for_each_channel(f, 3, [&](int64_t i, int64_t c) {
      const auto k = static_cast<std::size_t>(c);
      widest[k] = std::max(widest[k], std::abs(q[static_cast<std::size_t>(i)] - static_cast<int64_t>((*z)[k])));
    });
    std::vector<double> channel_scale(*s);
    for (std::size_t c = 0; c < channel_scale.size(); ++c)
      if (widest[c] > 0) channel_scale[c] = (*s)[c] * static_cast<double>(widest[c]) / 127.0;
    if (bias) {
      // ... but no finer than the channel's bias allows: the bias follows the filter's scale, and
      // a bias code past int32 would saturate to another value.
      const auto bz = passes::spread(required_quant_param(rw.graph().node(*bias), "zero_point"), channels);
      const std::vector<int64_t> codes = rw.value(*bias).to_ints();
      for (std::size_t c = 0; bz && c < channel_scale.size(); ++c) {
        const double held = std::abs(static_cast<double>(codes[c]) - (*bz)[c]);
        channel_scale[c] = std::max(channel_scale[c], (*s)[c] * held / 2147483647.0 * (1 + 1e-6));
      }
    }
    const Tensor new_scale = doubles(channel_scale, DType::Float32);
    const Tensor new_zero(DType::Int16, {channels});
    // Every check before the first write (see to_tensor_quant).
    std::optional<RescaledBias> bias_values;
    if (bias) {
      const std::vector<double> stored = new_scale.to_doubles();
      bias_values = rescaled_bias(rw, *bias, channels, [&](const std::vector<double>& bs) {
        std::vector<double> out(static_cast<std::size_t>(channels));
        for (std::size_t c = 0; c < out.size(); ++c) out[c] = bs[c] * stored[c] / (*s)[c];
        return out;
      });
    }
    budget(ctx).require(static_cast<int64_t>(f.nbytes()), "the re-quantised filter of '" + conv + "'");
    Tensor values = requantise(f, doubles(*s, DType::Float64), doubles(*z, DType::Int64), new_scale, new_zero, 3,
                               DType::Int8);
    const std::string name = write_filter(rw, conv, "filter", std::move(values));
    rw.set_quantisation(name, {new_scale, new_zero, 3});
    if (bias_values) write_bias(rw, conv, std::move(*bias_values));
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
