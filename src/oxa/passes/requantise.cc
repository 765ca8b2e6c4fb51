// Re-quantisation of constant int8 convolution filters between one scale per output channel and
// one scale for the whole filter. The filter's real values are kept within a quantisation step;
// zero points are subtracted before rescaling, results saturate to the integer range, and the
// int32 bias follows the filter's new scales.
#include <cmath>
#include <cstdlib>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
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

// Moves the bias of `conv` to the scales `new_scale` (one per channel, or one) from its present
// ones, keeping its real values (saturated to int32); its zero point becomes 0 and its axis 0.
void rescale_bias(Rewriter& rw, const std::string& conv, const std::string& bias, const std::vector<double>& new_scale,
                  int64_t channels) {
  const NodeData& b = rw.graph().node(bias);
  const Tensor scale = required_quant_param(b, "quant_scale"), zero = required_quant_param(b, "zero_point");
  auto s = spread(scale, channels), z = spread(zero, channels);
  if (!s || !z) return;
  const Tensor stored_scale = doubles(new_scale, scale.dtype() == DType::Float64 ? DType::Float64 : DType::Float32);
  const Tensor new_zero(DType::Int32, {static_cast<int64_t>(new_scale.size())});
  Tensor v = requantise(rw.value(bias), doubles(*s, DType::Float64), doubles(*z, DType::Int64), stored_scale,
                        new_zero, 0, DType::Int32);
  const std::string name = write_constant(rw, conv, "bias", std::move(v));
  NodeData& nb = rw.graph().node(name);
  nb.set("quant_scale", stored_scale);
  nb.set("zero_point", new_zero);
  nb.set("quant_axis", int64_t{0});
}

}  // namespace

void to_tensor_quant(PassContext& ctx) {
  Rewriter rw = rewriter(ctx);
  const bool force = ctx.options.force_quant_tensor;
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    if (d.get_int("groups") != 1 && !force) continue;
    auto filter = constant_operand(rw, conv, "filter");
    if (!filter || datatype_of(ctx.graph.node(*filter)) != DType::Int8) continue;
    const NodeData& fd = ctx.graph.node(*filter);
    const Tensor zero = required_quant_param(fd, "zero_point"), scale = required_quant_param(fd, "quant_scale");

    // Channels whose zero point is not 0 hint at weights that training left ill-conditioned.
    const std::vector<int64_t> zs = zero.to_ints();
    std::vector<std::size_t> nonzero;
    for (std::size_t i = 0; i < zs.size(); ++i)
      if (zs[i] != 0) nonzero.push_back(i);
    std::vector<std::size_t> pruned;
    if (nonzero.size() > 1) {
      print_line("[warning] irregular per-channel weights observed, might due to insufficient training for QAT");
      print_line("Trying to convert (pruning) ill-conditioned weights " + *filter);
      pruned = nonzero;
    }
    const std::vector<double> sv = scale.to_doubles();
    for (double s : sv)
      if (!std::isfinite(s)) throw ValueError("Model contains NaN/Inf scale values");
    for (double s : sv)
      if (s <= 0) throw ValueError("Model contains Negative/Zero scale values");
    if (zero.size() == 1 && scale.size() == 1) continue;

    const Tensor f = filter_values(rw, *filter);  // logical order, whatever panels it is stored in
    const auto axis = filter_channel_axis(d, f);
    if (!axis) continue;
    const int64_t channels = f.shape()[static_cast<std::size_t>(*axis)];
    auto s = spread(scale, channels), z = spread(zero, channels);
    if (!s || !z) continue;

    // The single scale: the largest channel scale, with force_quant_tensor among the channels whose
    // own zero point is 0; every other channel's values shrink (or, for a left-out channel, saturate).
    std::vector<bool> counts(static_cast<std::size_t>(channels), true);
    if (force && zero.size() == channels && nonzero.size() < zs.size())
      for (auto i : nonzero) counts[i] = false;
    double scale_max = 0;
    std::size_t max_idx = 0;
    for (std::size_t c = 0; c < s->size(); ++c)
      if (counts[c] && (*s)[c] > scale_max) scale_max = (*s)[c], max_idx = c;

    const Tensor new_scale = doubles({scale_max}, scale.dtype());
    budget(ctx).require(static_cast<int64_t>(f.nbytes()), "the re-quantised filter of '" + conv + "'");
    Tensor values = requantise(f, doubles(*s, DType::Float64), doubles(*z, DType::Int64), new_scale,
                               Tensor(DType::Int64, {1}), *axis, DType::Int8);
    if (force && !pruned.empty()) {
      std::vector<bool> cut(static_cast<std::size_t>(channels), false);
      for (auto i : pruned)
        if (i < cut.size()) cut[i] = true;
      auto out = values.mutable_values<int8_t>();
      for_each_channel(values, *axis, [&](int64_t i, int64_t c) {
        if (cut[static_cast<std::size_t>(c)]) out[static_cast<std::size_t>(i)] = 0;
      });
    }
    const std::string name = write_filter(rw, conv, "filter", std::move(values));
    NodeData& nf = ctx.graph.node(name);
    nf.set("quant_scale", new_scale);
    nf.set("zero_point", Tensor(DType::UInt8, {1}));

    if (auto bias = quantised_bias(rw, conv, channels)) {
      // The bias scale is the input scale times the filter scale: it follows the filter's ratio.
      auto bs = spread(required_quant_param(ctx.graph.node(*bias), "quant_scale"), channels);
      if (bs) rescale_bias(rw, conv, *bias, {(*bs)[max_idx] * scale_max / (*s)[max_idx]}, channels);
    }
  }
  rw.commit();
}

void to_channel_quant(PassContext& ctx) {
  Rewriter rw = rewriter(ctx);
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    if (d.get_int("groups") != 1) continue;
    auto filter = constant_operand(rw, conv, "filter");
    if (!filter || !rw.has_value(*filter)) continue;
    const Tensor f = filter_values(rw, *filter);  // logical order, whatever panels it is stored in
    const auto axis = filter_channel_axis(d, f);
    if (!axis || f.shape()[3] == 1) continue;
    const NodeData& fd = ctx.graph.node(*filter);
    auto scale = quant_param(fd, "quant_scale"), zero = quant_param(fd, "zero_point");
    if (!scale || !zero || (scale->size() != 1 && zero->size() != 1)) continue;
    if (datatype_of(fd) != DType::Int8) continue;
    const int64_t channels = f.shape()[3];
    auto s = spread(*scale, channels), z = spread(*zero, channels);
    if (!s || !z) continue;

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
    const Tensor new_scale = doubles(channel_scale, DType::Float32);
    const Tensor new_zero(DType::Int16, {channels});
    budget(ctx).require(static_cast<int64_t>(f.nbytes()), "the re-quantised filter of '" + conv + "'");
    Tensor values = requantise(f, doubles(*s, DType::Float64), doubles(*z, DType::Int64), new_scale, new_zero, 3,
                               DType::Int8);
    const std::string name = write_filter(rw, conv, "filter", std::move(values));
    NodeData& nf = ctx.graph.node(name);
    nf.set("quant_scale", new_scale);
    nf.set("zero_point", new_zero);
    nf.set("quant_axis", int64_t{3});

    if (auto bias = quantised_bias(rw, conv, channels)) {
      auto bs = spread(required_quant_param(ctx.graph.node(*bias), "quant_scale"), channels);
      if (bs) {
        const std::vector<double> stored = new_scale.to_doubles();
        std::vector<double> bias_scale(static_cast<std::size_t>(channels));
        for (std::size_t c = 0; c < bias_scale.size(); ++c) bias_scale[c] = (*bs)[c] * stored[c] / (*s)[c];
        rescale_bias(rw, conv, *bias, bias_scale, channels);
      }
    }
  }
  rw.commit();
}

}  // namespace oxa::passes
