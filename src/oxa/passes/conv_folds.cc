// Convolution biases and the folds into them: every convolution gets a bias constant, and a
// per-channel multiplication or constant addition that alone reads a float convolution moves
// into its filter and bias.
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// The per-channel values of a plain float constant for `layer`'s output channels, cast to
// `dtype`; nullopt when `name` is no such constant, or when the budget does not allow them and
// `extra` bytes (what the caller folds them into) beside them.
std::optional<Tensor> channel_factors(const Rewriter& rw, ValueBudget& budget, const std::string& name,
                                      const std::string& layer, DType dtype, int64_t extra) {
  if (!is_float_constant(rw, name)) return std::nullopt;
  const Tensor& v = rw.value(name);
  const IntList& out = rw.graph().node(layer).output_shape();
  if (out.empty()) return std::nullopt;
  const int64_t own = value_bytes({out.back(), 2}, DType::Float64);  // laid out, then cast
  if (own < 0 || !budget.take(own + extra)) return std::nullopt;
  auto c = per_channel(v, out.back(), out.size());
  if (!c) return std::nullopt;
  return kernels::cast(*c, dtype);
}

}  // namespace

bool conv_add_zero_bias(PassContext& ctx) {
  const bool changed = add_zero_biases(ctx, {"conv", "transpose_conv"}, "input", "filter");
  if (changed) steps::fired(steps::step("pipeline:conv_add_zero_bias"));
  return changed;
}

bool conv_mul_fold_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    if (rw.erased(conv) || !rw.read_by(conv, {"mul"})) continue;
    steps::Attempt attempt(steps::step("pipeline:conv_mul_fold_optimization"));
    if (!float_layer(rw, conv, "filter")) continue;
    if (!rw.single_consumer(conv)) continue;
    const std::string mul = rw.consumers(conv).front();
    const std::string filter = d.get_str("filter");
    if (!rw.single_consumer(filter) || ctx.graph.node(mul).op() != "mul" || !rw.can_fuse(conv, mul)) continue;
    auto m_name = other_operand(ctx.graph, mul, conv);
    const Tensor& f = rw.value(filter);
    const auto axis = filter_channel_axis(d, f);
    auto bias = name_under(d, "bias");
    if (!m_name || !axis || (bias && !float_constant(rw, conv, "bias"))) continue;
    const int64_t folded = static_cast<int64_t>(f.nbytes() + (bias ? rw.value(*bias).nbytes() : 0));
    auto m = channel_factors(rw, budget(ctx), *m_name, conv, f.dtype(), folded);
    if (!m) continue;
    // (x * W + b) * m == x * (W m) + b m, channel by channel.
    rw.set_value(filter, scale_along(f, *m, *axis));
    if (bias) {
      const Tensor& b = rw.value(*bias);
      write_constant(rw, conv, "bias", kernels::mul(b, kernels::cast(*m, b.dtype())));
    }
    rw.fuse_into(conv, mul, /*record=*/false);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool conv_add_bias_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    if (rw.erased(conv) || !rw.read_by(conv, {"add"})) continue;
    steps::Attempt attempt(steps::step("pipeline:conv_add_bias_optimization"));
    if (!rw.single_consumer(conv)) continue;
    auto bias = float_constant(rw, conv, "bias");
    if (!bias || !rw.single_consumer(*bias) || !float_layer(rw, conv, "")) continue;
    const std::string add = rw.consumers(conv).front();
    if (ctx.graph.node(add).op() != "add") continue;
    auto a_name = other_operand(ctx.graph, add, conv);
    if (!a_name) throw ValueError("Node " + conv + " does not exist as an input to the add node " + add);
    const Tensor& b = rw.value(*bias);
    if (!rw.can_fuse(conv, add)) continue;
    auto a = channel_factors(rw, budget(ctx), *a_name, conv, b.dtype(), static_cast<int64_t>(b.nbytes()));
    if (!a) continue;
    rw.set_value(*bias, kernels::add(b, *a));
    rw.fuse_into(conv, add);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
