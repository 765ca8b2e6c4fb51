// Batch normalisation taken out of the graph: folded into the filter and bias of the float
// convolution it follows, into the weights of a matmul between two reshapes, or else replaced by
// a multiplication and an addition. It computes, per channel,
//   scale * (x - mean) / sqrt(variance + epsilon) + offset  ==  x * d + c
// with d = scale / sqrt(variance + epsilon) and c = offset - scale * (mean / sqrt(variance + epsilon)).
#include <algorithm>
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
// parameter is no plain float constant or is not laid out per channel.
struct Affine {
  Tensor d, c;
};
std::optional<Affine> affine(const Rewriter& rw, const std::string& bn, int64_t channels,
                             std::optional<DType> dtype = std::nullopt) {
  std::vector<Tensor> p;
  for (auto key : kParams) {
    auto c = float_constant(rw, bn, key);
    if (!c) return std::nullopt;
    p.push_back(rw.value(*c));
  }
  if (channels == 0) channels = p[0].size();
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

// What a fold of a normalisation of `channels` channels takes of the budget: the parameters laid
// out per channel and d and c, in float64 at most, and `extra` bytes (what the caller folds them
// into) beside them.
int64_t affine_bytes(int64_t channels, int64_t extra) {
  const int64_t own = value_bytes({channels, 7}, DType::Float64);
  return own < 0 ? -1 : own + extra;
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
    // (the root and its reader, neither taken in by a fold of this walk: with one_reader and
    // not_output, what fusing them asks, Rewriter::can_fuse)
    const auto reader = rw.erased(conv) ? std::nullopt : rw.reader_of(conv, {"batch_normalization"});
    if (!reader || rw.erased(*reader)) continue;
    steps::Try<"pipeline:conv_batchnorm_folding_optimization"> t;
    const std::string bn = *reader;
    t.check("one_reader", rw.single_consumer(conv) && name_under(ctx.graph.node(bn), "input") == conv);
    t.check("not_output", !rw.is_graph_output(conv));
    const IntList& out = d.output_shape();
    t.check("square_output", out.size() == 4 && out[1] == out[2]);
    const bool float_filter = t.check("float_filter", float_layer(rw, conv, "filter"));
    const auto filter_name = name_under(d, "filter");
    t.check("own_filter", filter_name && ctx.graph.has_node(*filter_name) && rw.single_consumer(*filter_name));
    auto bias = float_constant(rw, conv, "bias");
    t.check("float_bias", bias.has_value());
    std::optional<Affine> a;
    int64_t bytes = 0;
    if (filter_name && rw.has_value(*filter_name)) {
      const Tensor& f = rw.value(*filter_name);
      t.check("channel_filter", filter_channel_axis(d, f).has_value());
      if (out.size() == 4) {
        a = affine(rw, bn, out[3], f.dtype());
        t.check("float_parameters", a.has_value());
        bytes = affine_bytes(out[3], static_cast<int64_t>(f.nbytes() + (bias ? rw.value(*bias).nbytes() : 0)) +
                                         panel_copy_bytes(rw, *filter_name));
        t.check("within_budget", budget(ctx).allows(bytes));
      }
    }
    if (!t.require("float_filter", float_filter)) continue;
    const std::string filter = *filter_name;
    const Tensor& f = rw.value(filter);
    const auto axis = filter_channel_axis(d, f);
    budget(ctx).take(bytes);
    // conv(x, W) + b, normalised: conv(x, W d) + (b d + c), of the filter in logical order
    // (whatever panels it is stored in).
    write_filter(rw, conv, "filter", scale_along(filter_values(rw, filter), a->d, *axis));
    const Tensor& b = rw.value(*bias);
    write_constant(rw, conv, "bias",
                   kernels::add(kernels::mul(b, kernels::cast(a->d, b.dtype())), kernels::cast(a->c, b.dtype())));
    rw.fuse_into(conv, bn);
    t.fired();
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
    steps::Try<"pipeline:matmul_batchnorm_folding_optimization"> t;
    // The normalisation read back at the product's shape by a reshape that alone reads it.
    auto r2 = sole_reader(rw, *bn, "reshape", "input");
    t.check("reshape_after", r2 && ctx.graph.node(*r2).output_shape() == m.output_shape());
    t.check("not_output", !rw.is_graph_output(*r1) && !rw.is_graph_output(*bn));
    // Columns of B (its last axis) are the normalised channels; B is not read transposed.
    const Value* tb = m.find("transposeB");
    t.check("untransposed", !(tb && std::holds_alternative<bool>(*tb) && std::get<bool>(*tb)));
    const bool float_weights = t.check("float_weights", float_layer(rw, mm, "B"));
    // B as its value holds it, or as its node declares it where it holds none.
    const auto b_name = name_under(m, "B");
    const NodeData* b_node = b_name ? ctx.graph.find(*b_name) : nullptr;
    const bool b_value = b_node && rw.has_value(*b_name);
    const Value* declared = b_node ? b_node->find("output_shape") : nullptr;
    if (b_value || (declared && std::holds_alternative<IntList>(*declared))) {
      const Shape b_shape = b_value ? rw.value(*b_name).shape() : Shape(std::get<IntList>(*declared).begin(),
                                                                         std::get<IntList>(*declared).end());
      const DType b_type = b_value ? rw.value(*b_name).dtype() : datatype_of(*b_node).value_or(DType::Float32);
      const int64_t columns = b_shape.empty() ? 0 : b_shape.back();
      const IntList& r1_shape = ctx.graph.node(*r1).output_shape();
      t.check("columns_match", !b_shape.empty() && !r1_shape.empty() && r1_shape.back() == columns);
      if (!b_shape.empty()) {
        t.check("float_parameters", affine(rw, *bn, columns, b_type).has_value());
        t.check("within_budget", budget(ctx).allows(affine_bytes(columns, value_bytes(b_shape, b_type))));
      }
    }
    if (!t.require("float_weights", float_weights)) continue;
    const Tensor& b = rw.value(*b_name);
    const int64_t columns = b.shape().back();
    budget(ctx).take(affine_bytes(columns, static_cast<int64_t>(b.nbytes())));
    const auto a = affine(rw, *bn, columns, b.dtype());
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
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

bool batchnorm_removal_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::vector<std::pair<std::string, std::string>> handovers;  // graph output -> the addition after it
  for (const auto& bn : ctx.graph.nodes_with_op({"batch_normalization"})) {
    const NodeData& n = ctx.graph.node(bn);
    auto input = name_under(n, "input");
    if (!input) continue;
    steps::Try<"pipeline:batchnorm_removal_optimization"> t;
    auto a = affine(rw, bn, 0);
    // (as many channels as the mean holds, or declares where it holds no value)
    const auto mean = name_under(n, "mean");
    const NodeData* m = mean ? ctx.graph.find(*mean) : nullptr;
    const int64_t channels = a                                 ? a->d.size()
                             : m && rw.has_value(*mean)        ? rw.value(*mean).size()
                             : m && m->find("output_shape")    ? shape_size(m->output_shape())
                                                               : -1;
    const int64_t bytes = affine_bytes(channels, 0);
    if (channels >= 0) t.check("within_budget", budget(ctx).allows(bytes));
    if (!t.require("float_parameters", a.has_value())) continue;
    budget(ctx).take(bytes);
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
    t.fired();
  }
  // The finished value is the addition's: it takes a graph output's name, the multiplication
  // before it a new one.
  hand_over_outputs(rw, handovers, "_mul");
  return rw.changed();
}

}  // namespace oxa::passes
