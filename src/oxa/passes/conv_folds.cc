// Convolution biases and the folds into them: every convolution gets a bias constant, and a
// per-channel multiplication or constant addition that alone reads a float convolution moves
// into its filter and bias.
#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// The per-channel values of a plain float constant for `layer`'s output channels, cast to
// `dtype`; nullopt when `name` is no such constant.
std::optional<Tensor> channel_factors(const Rewriter& rw, const std::string& name, const std::string& layer,
                                      DType dtype) {
  if (!is_float_constant(rw, name)) return std::nullopt;
  const Tensor& v = rw.value(name);
  const IntList& out = rw.graph().node(layer).output_shape();
  if (out.empty()) return std::nullopt;
  auto c = per_channel(v, out.back(), out.size());
  if (!c) return std::nullopt;
  return kernels::cast(*c, dtype);
}

// What a fold of channel factors into `layer`'s weights takes of the budget: the factors (laid
// out, then cast) and `extra` bytes (what they are folded into) beside them.
int64_t factor_bytes(const Rewriter& rw, const std::string& layer, int64_t extra) {
  const IntList& out = rw.graph().node(layer).output_shape();
  const int64_t own = out.empty() ? 0 : value_bytes({out.back(), 2}, DType::Float64);
  return own < 0 ? -1 : own + extra;
}

}  // namespace

bool conv_add_zero_bias(PassContext& ctx) {
  return add_zero_biases<"pipeline:conv_add_zero_bias">(ctx, {"conv", "transpose_conv"}, "input", "filter");
}

bool conv_mul_fold_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    // (the root and its reader, neither taken in by a fold of this walk: with one_reader and
    // not_output, what fusing them asks, Rewriter::can_fuse)
    const auto reader = rw.erased(conv) ? std::nullopt : rw.reader_of(conv, {"mul"});
    if (!reader || rw.erased(*reader)) continue;
    steps::Try<"pipeline:conv_mul_fold_optimization"> t;
    const bool float_filter = t.check("float_filter", float_layer(rw, conv, "filter"));
    const std::string mul = *reader;
    t.check("one_reader", rw.single_consumer(conv));
    t.check("not_output", !rw.is_graph_output(conv));
    const auto filter_name = name_under(d, "filter");
    t.check("own_filter", filter_name && ctx.graph.has_node(*filter_name) && rw.single_consumer(*filter_name));
    auto bias = name_under(d, "bias");
    t.check("float_bias", !bias || float_constant(rw, conv, "bias"));
    auto m_name = other_operand(ctx.graph, mul, conv);
    if (filter_name && rw.has_value(*filter_name)) {
      const Tensor& f = rw.value(*filter_name);
      t.check("channel_filter", filter_channel_axis(d, f).has_value());
      t.check("channel_factors", m_name && channel_factors(rw, *m_name, conv, f.dtype()));
      const bool bias_value = bias && rw.has_value(*bias);
      const int64_t folded = static_cast<int64_t>(f.nbytes() + (bias_value ? rw.value(*bias).nbytes() : 0)) +
                             panel_copy_bytes(rw, *filter_name);
      t.check("within_budget", budget(ctx).allows(factor_bytes(rw, conv, folded)));
    }
    if (!t.require("float_filter", float_filter)) continue;
    const std::string filter = *filter_name;
    const Tensor& f = rw.value(filter);
    const auto axis = filter_channel_axis(d, f);
    const int64_t folded =
        static_cast<int64_t>(f.nbytes() + (bias ? rw.value(*bias).nbytes() : 0)) + panel_copy_bytes(rw, filter);
    budget(ctx).take(factor_bytes(rw, conv, folded));
    auto m = channel_factors(rw, *m_name, conv, f.dtype());
    // (x * W + b) * m == x * (W m) + b m, channel by channel (of the filter in logical order,
    // whatever panels it is stored in).
    write_filter(rw, conv, "filter", scale_along(filter_values(rw, filter), *m, *axis));
    if (bias) {
      const Tensor& b = rw.value(*bias);
      write_constant(rw, conv, "bias", kernels::mul(b, kernels::cast(*m, b.dtype())));
    }
    rw.fuse_into(conv, mul, /*record=*/false);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool conv_add_bias_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    // (the root and its reader, neither taken in by a fold of this walk: with one_reader and
    // not_output, what fusing them asks, Rewriter::can_fuse)
    const auto reader = rw.erased(conv) ? std::nullopt : rw.reader_of(conv, {"add"});
    if (!reader || rw.erased(*reader)) continue;
    steps::Try<"pipeline:conv_add_bias_optimization"> t;
    const std::string add = *reader;
    t.check("one_reader", rw.single_consumer(conv));
    t.check("not_output", !rw.is_graph_output(conv));
    t.check("float_layer", float_layer(rw, conv, ""));
    const auto own = name_under(d, "bias");
    t.check("own_bias", own && ctx.graph.has_node(*own) && rw.single_consumer(*own));
    auto bias = float_constant(rw, conv, "bias");
    auto a_name = other_operand(ctx.graph, add, conv);
    // (without a bias of float numbers, in float32 and beside nothing else: what the fold would
    // take of them is unknown)
    const DType dtype = bias ? rw.value(*bias).dtype() : DType::Float32;
    if (a_name) t.check("channel_addend", channel_factors(rw, *a_name, conv, dtype).has_value());
    t.check("within_budget", budget(ctx).allows(factor_bytes(rw, conv, bias ? static_cast<int64_t>(rw.value(*bias).nbytes()) : 0)));
    if (!t.require("float_bias", bias.has_value())) continue;
    if (!a_name) throw ValueError("Node " + conv + " does not exist as an input to the add node " + add);
    const Tensor& b = rw.value(*bias);
    budget(ctx).take(factor_bytes(rw, conv, static_cast<int64_t>(b.nbytes())));
    auto a = channel_factors(rw, *a_name, conv, b.dtype());
    rw.set_value(*bias, kernels::add(b, *a));
    rw.fuse_into(conv, add);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
