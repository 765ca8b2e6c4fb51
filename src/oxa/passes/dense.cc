// Fully connected layers: a matrix product with an untransposed first operand and one reader
// becomes a dense or linear layer, a constant addition after it becomes its bias, every such
// layer gets a bias, and a linear layer with a weight of its own becomes dense.
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

bool float32_or_none(const NodeData& d) { return !d.contains("datatype") || datatype_of(d) == DType::Float32; }

// The bias of float layer `mm` (n output units) once the constant `addend` is added to its
// output: the addend laid out per unit (a single value repeated), plus the layer's own bias when
// it has one. nullopt when the addend is not per unit, the own bias is no plain float constant,
// or the budget does not allow the new bias.
std::optional<Tensor> folded_bias(const Rewriter& rw, ValueBudget& budget, const std::string& mm,
                                  const std::string& addend, int64_t n) {
  const IntList& out = rw.graph().node(mm).output_shape();
  if (!budget.take({n, 2}, DType::Float64)) return std::nullopt;  // laid out, then added
  auto a = per_channel(rw.value(addend), n, out.size());
  if (!a) return std::nullopt;
  auto own = name_under(rw.graph().node(mm), "bias");
  if (!own) return a;
  auto b = float_constant(rw, mm, "bias");
  if (!b) return std::nullopt;
  const Tensor& bv = rw.value(*b);
  if (bv.size() != n) return std::nullopt;
  return kernels::add(kernels::reshape(bv, {n}), kernels::cast(*a, bv.dtype()));
}

}  // namespace

bool matmul_add_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& mm : ctx.graph.nodes_with_op({"matmul"})) {
    const NodeData& d = ctx.graph.node(mm);
    if (rw.erased(mm)) continue;
    if (d.get_bool("transposeA") || !rw.single_consumer(mm)) continue;
    const bool transposed = d.get_bool("transposeB");
    // A batched product (B of more than two axes) is no fully connected layer.
    auto b = name_under(d, "B");
    if (!b || !ctx.graph.has_node(*b) || ctx.graph.node(*b).output_shape().size() != 2) continue;
    const std::string add = rw.consumers(mm).front();
    const NodeData& a = ctx.graph.node(add);
    std::optional<std::string> other;
    if (a.op() == "add") other = other_operand(ctx.graph, add, mm);
    // The fold's root: an addition of a constant after the product.
    std::optional<steps::Attempt> attempt;
    if (other && ctx.graph.has_node(*other) && rw.is_constant(*other))
      attempt.emplace(steps::step("pipeline:matmul_add_optimization"));
    // Every such product becomes a layer; the addition folds into it when the checks below pass.
    // Each check runs before the first change, so a refusal leaves the product as it was.
    const char* layer = transposed ? "linear" : "dense";
    if (!other || !ctx.graph.has_node(*other) || !rw.is_constant(*other) || d.output_shape().empty()) {
      rw.change_op(mm, layer);
      continue;
    }
    const IntList& out = d.output_shape();
    const int64_t n = out.back();
    if (float32_or_none(d)) {
      std::optional<Tensor> bias;
      if (is_float_constant(rw, *other) && a.output_shape() == out && rw.can_fuse(mm, add))
        bias = folded_bias(rw, budget(ctx), mm, *other, n);
      rw.change_op(mm, layer);
      if (!bias) continue;
      if (name_under(d, "bias")) {
        write_constant(rw, mm, "bias", std::move(*bias));
      } else if (rw.value(*other).shape() == Shape{n}) {
        rw.set_operand(mm, "bias", *other);
      } else {
        rw.set_operand(mm, "bias", rw.add_constant(mm + "_bias", std::move(*bias), {{"shape", IntList{n}}}));
      }
      rw.fuse_into(mm, add, /*record=*/false);
      attempt->fired();
    } else if (!name_under(d, "bias")) {
      // A quantised layer adds zero; the addition stays and adds the constant.
      budget(ctx).require({n}, DType::Int32, "the bias of '" + mm + "'");
      const Tensor scale = bias_scale(rw, mm, "A", "B");
      rw.change_op(mm, layer);
      const std::string name = rw.fresh_name(mm + "_lx_quant_dense_bias");
      rw.add_node(name, {{"op", std::string("constant")}, {"datatype", DType::Int32}, {"format", std::string("none")},
                         {"output_shape", IntList{n}}, {"quant_scale", scale},
                         {"zero_point", Tensor(DType::Int32, {scale.size()})}, {"quant_axis", int64_t{0}}});
      rw.set_value(name, Tensor(DType::Int32, {n}));
      rw.set_operand(mm, "bias", name);
    } else {
      rw.change_op(mm, layer);
    }
  }
  rw.commit();
  // (every product that became a layer; the additions folded are counted above)
  if (rw.changed()) steps::fired(steps::step("pipeline:matmul_add_optimization"));
  return rw.changed();
}

bool matmul_add_zero_bias(PassContext& ctx) {
  const bool changed = add_zero_biases(ctx, {"dense", "linear"}, "A", "B");
  if (changed) steps::fired(steps::step("pipeline:matmul_add_zero_bias"));
  return changed;
}

bool linear_to_dense_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& layer : ctx.graph.nodes_with_op({"linear"})) {
    auto b = constant_operand(rw, layer, "B");
    if (!b || !rw.single_consumer(*b) || !rw.has_value(*b) || rw.value(*b).ndim() != 2) {
      print_line("WARNING: Currently unable to modify linear to dense for filters that are shared or are not constants.");
      steps::declined(steps::step("pipeline:linear_to_dense_optimization"));
      continue;
    }
    // A transposed weight the budget does not allow: the layer stays linear.
    if (!budget(ctx).take(static_cast<int64_t>(rw.value(*b).nbytes()))) {
      steps::declined(steps::step("pipeline:linear_to_dense_optimization"));
      continue;
    }
    // (the layer's data may be the same constant: it then keeps the values as they were)
    const std::string weights = write_constant(rw, layer, "B", kernels::transpose(rw.value(*b), {1, 0}));
    // A per-unit quantisation follows its axis to the other side.
    const NodeData& bd = ctx.graph.node(weights);
    if (const Value* ax = bd.find("quant_axis"); ax && std::holds_alternative<int64_t>(*ax)) {
      const int64_t axis = std::get<int64_t>(*ax);
      if (axis == 0 || axis == 1 || axis == -1 || axis == -2) rw.set_attr(weights, "quant_axis", int64_t{(axis + 2) % 2 == 0 ? 1 : 0});
    }
    rw.change_op(layer, "dense");
    steps::fired(steps::step("pipeline:linear_to_dense_optimization"));
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
