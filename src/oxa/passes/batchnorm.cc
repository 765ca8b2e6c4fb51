// Batch normalisation taken out of the graph: folded into the filter and bias of the float
// convolution it follows, into the weights of a matmul between two reshapes, or else replaced by
// a multiplication and an addition. It computes, per channel,
//   scale * (x - mean) / sqrt(variance + epsilon) + offset  ==  x * d + c
// with d = scale / sqrt(variance + epsilon) and c = offset - scale * (mean / sqrt(variance + epsilon)).
#include <array>

#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

constexpr std::array<std::string_view, 5> kParams{"mean", "variance", "scale", "offset", "epsilon"};

// A normalisation's factor d and addend c, one entry per channel of `channels` (0: as many as
// the mean holds), cast to `dtype` (none: numpy's promotion of the parameters); nullopt when a
// parameter is no plain float constant or is not laid out per channel, or when the budget does
// not allow `extra` bytes (what the caller folds them into) beside them.
struct Affine {
  Tensor d, c;
};
std::optional<Affine> affine(const Rewriter& rw, ValueBudget& budget, const std::string& bn, int64_t channels,
                             std::optional<DType> dtype = std::nullopt, int64_t extra = 0) {
  std::vector<Tensor> p;
  for (auto key : kParams) {
    auto c = float_constant(rw, bn, key);
    if (!c) return std::nullopt;
    p.push_back(rw.value(*c));
  }
  if (channels == 0) channels = p[0].size();
  // The parameters laid out per channel and d and c, in float64 at most.
  const int64_t own = value_bytes({channels, 7}, DType::Float64);
  if (own < 0 || !budget.take(own + extra)) return std::nullopt;
  for (auto& t : p) {
    auto flat = per_channel(t, channels, 1);
    if (!flat) return std::nullopt;
    t = *flat;
  }
  const Tensor& mean = p[0];
  const Tensor& variance = p[1];
  const Tensor& scale = p[2];
  const Tensor& offset = p[3];
  const Tensor& eps = p[4];
  const Tensor root = folds::sqrt(kernels::add(variance, eps));
  Tensor d = kernels::divide(scale, root);
  Tensor c = kernels::sub(offset, kernels::mul(scale, kernels::divide(mean, root)));
  if (!dtype) return Affine{std::move(d), std::move(c)};
  return Affine{kernels::cast(d, *dtype), kernels::cast(c, *dtype)};
}

// Queues the parameter constants that `bn` alone reads for removal.
void erase_own_params(Rewriter& rw, const std::string& bn) {
  for (auto key : kParams)
    if (auto c = constant_operand(rw, bn, key); c && rw.single_consumer(*c) && !rw.is_graph_output(*c)) rw.erase(*c);
}

}  // namespace

bool conv_batchnorm_folding_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& conv : ctx.graph.nodes_with_op({"conv"})) {
    const NodeData& d = ctx.graph.node(conv);
    if (rw.erased(conv)) continue;
    if (!rw.read_by(conv, {"batch_normalization"})) continue;
    steps::Attempt attempt(steps::step("pipeline:conv_batchnorm_folding_optimization"));
    auto bn = sole_reader(rw, conv, "batch_normalization", "input");
    if (!bn || !rw.can_fuse(conv, *bn)) continue;
    const IntList& out = d.output_shape();
    if (out.size() != 4 || out[1] != out[2]) continue;
    if (!float_layer(rw, conv, "filter") || !rw.single_consumer(d.get_str("filter"))) continue;
    auto bias = float_constant(rw, conv, "bias");
    if (!bias) continue;
    const std::string filter = d.get_str("filter");
    const Tensor& f = rw.value(filter);
    const auto axis = filter_channel_axis(d, f);
    if (!axis) continue;
    const int64_t folded = static_cast<int64_t>(f.nbytes() + rw.value(*bias).nbytes());
    auto a = affine(rw, budget(ctx), *bn, out[3], f.dtype(), folded);
    if (!a) continue;
    // conv(x, W) + b, normalised: conv(x, W d) + (b d + c).
    rw.set_value(filter, scale_along(f, a->d, *axis));
    const Tensor& b = rw.value(*bias);
    write_constant(rw, conv, "bias",
                   kernels::add(kernels::mul(b, kernels::cast(a->d, b.dtype())), kernels::cast(a->c, b.dtype())));
    rw.fuse_into(conv, *bn);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool matmul_batchnorm_folding_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& mm : ctx.graph.nodes_with_op({"matmul"})) {
    const NodeData& m = ctx.graph.node(mm);
    if (rw.erased(mm)) continue;
    auto r1 = sole_reader(rw, mm, "reshape", "input");
    auto bn = r1 ? sole_reader(rw, *r1, "batch_normalization", "input") : std::nullopt;
    if (!bn) continue;
    steps::Attempt attempt(steps::step("pipeline:matmul_batchnorm_folding_optimization"));
    auto r2 = sole_reader(rw, *bn, "reshape", "input");
    if (!r2 || rw.is_graph_output(*r1) || rw.is_graph_output(*bn)) continue;
    // Columns of B (its last axis) are the normalised channels; B is not read transposed.
    const Value* tb = m.find("transposeB");
    if (tb && std::holds_alternative<bool>(*tb) && std::get<bool>(*tb)) continue;
    if (!float_layer(rw, mm, "B")) continue;
    const std::string b_name = m.get_str("B");
    const Tensor& b = rw.value(b_name);
    if (b.ndim() < 1) continue;
    const int64_t columns = b.shape().back();
    const IntList& r1_shape = ctx.graph.node(*r1).output_shape();
    if (r1_shape.empty() || r1_shape.back() != columns || ctx.graph.node(*r2).output_shape() != m.output_shape())
      continue;
    auto a = affine(rw, budget(ctx), *bn, columns, b.dtype(), static_cast<int64_t>(b.nbytes()));
    if (!a) continue;
    // (A B) d + c == A (B d) + c.
    write_constant(rw, mm, "B", scale_along(b, a->d, b.ndim() - 1));
    const std::string bias = rw.fresh_name(mm + "_bias");
    rw.add_node(bias, {{"op", std::string("constant")}, {"shape", IntList{columns}}, {"output_shape", IntList{columns}}});
    rw.set_value(bias, a->c);
    rw.remove_operand(*r2, "input");
    rw.erase_attr(*r2, "shape");
    rw.change_op(*r2, "add");
    rw.set_operand(*r2, "x", mm);
    rw.set_operand(*r2, "y", bias);
    rw.erase(*r1);
    rw.erase(*bn);
    erase_own_params(rw, *bn);
    attempt.fired();
  }
  rw.commit();
  return rw.changed();
}

bool batchnorm_removal_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::vector<std::pair<std::string, std::string>> handovers;  // graph output -> the addition after it
  for (const auto& bn : ctx.graph.nodes_with_op({"batch_normalization"})) {
    steps::Attempt attempt(steps::step("pipeline:batchnorm_removal_optimization"));
    const NodeData& n = ctx.graph.node(bn);
    auto input = name_under(n, "input");
    auto a = affine(rw, budget(ctx), bn, 0);
    if (!input || !a) continue;
    // bn(x) == x * d + c: the node itself becomes the multiplication, a new addition follows.
    const auto readers = rw.consumers(bn);
    const std::string factor = write_constant(rw, bn, "scale", a->d);
    const std::string addend = write_constant(rw, bn, "offset", a->c);
    std::vector<std::string> params;
    for (auto key : {"mean", "variance", "epsilon"}) params.push_back(n.get_str(key));
    for (auto key : {"mean", "variance", "epsilon", "offset", "scale", "input"}) rw.remove_operand(bn, key);
    rw.change_op(bn, "mul");
    rw.set_operand(bn, "x", *input);
    rw.set_operand(bn, "y", factor);
    for (const auto& p : params)
      if (ctx.graph.out_degree(p) == 0 && !rw.is_graph_output(p)) rw.erase(p);
    const std::string add = rw.fresh_name(bn + "_add");
    NodeData add_data{{"op", std::string("add")}, {"output_shape", n.at("output_shape")}};
    if (const Value* dt = n.find("datatype")) add_data.set("datatype", *dt);
    add_data.set("x", bn);
    add_data.set("y", addend);
    rw.add_node(add, std::move(add_data));
    for (const auto& r : readers) rw.replace_operand(r, bn, add);
    rw.record_relabel(bn, add);
    if (rw.is_graph_output(bn)) handovers.emplace_back(bn, add);
    attempt.fired();
  }
  // The finished value is the addition's: it takes a graph output's name, the multiplication
  // before it a new one.
  hand_over_outputs(rw, handovers, "_mul");
  return rw.changed();
}

}  // namespace oxa::passes
