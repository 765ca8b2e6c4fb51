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

// The own bias of float layer `mm` (n output units) when it has one: a plain float constant of n
// entries, else nullopt; no bias holds none (nullptr).
std::optional<const Tensor*> own_bias(const Rewriter& rw, const std::string& mm, int64_t n) {
  if (!name_under(rw.graph().node(mm), "bias")) return nullptr;
  auto b = float_constant(rw, mm, "bias");
  if (!b || rw.value(*b).size() != n) return std::nullopt;
  return &rw.value(*b);
}

// The bias of float layer `mm` (n output units) once the addend `a` (laid out per unit) is added
// to its output: `a` plus the layer's own bias `own` when it has one.
Tensor folded_bias(const Tensor& a, const Tensor* own, int64_t n) {
  if (!own) return a;
  return kernels::add(kernels::reshape(*own, {n}), kernels::cast(a, own->dtype()));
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
    // Every such product becomes a layer; the addition folds into it when the checks below pass.
    // Each check runs before the first change, so a refusal leaves the product as it was, and it
    // becomes a layer alone (a step of its own).
    const char* layer = transposed ? "linear" : "dense";
    // The fold's root: an addition of a constant after the product (one that no fold of this
    // walk took in already).
    if (!other || !ctx.graph.has_node(*other) || !rw.is_constant(*other) || d.output_shape().empty() ||
        rw.erased(add)) {
      rw.change_op(mm, layer);
      steps::fired(steps::step("pass:matmul_add_optimization.lone_matmul"));
      continue;
    }
    steps::Try<"pipeline:matmul_add_optimization"> t;
    const IntList& out = d.output_shape();
    const int64_t n = out.back();
    t.check("float_layer", float32_or_none(d));
    t.check("float_addend", is_float_constant(rw, *other));
    t.check("same_shape", a.output_shape() == out);
    t.check("not_output", !rw.is_graph_output(mm));
    const auto addend = rw.has_value(*other) ? per_channel(rw.value(*other), n, out.size()) : std::nullopt;
    t.check("per_unit_addend", addend.has_value());
    const auto own = own_bias(rw, mm, n);
    t.check("float_bias", own.has_value());
    const int64_t bytes = value_bytes({n, 2}, DType::Float64);  // laid out, then added
    // (the product's one reader is the addition, and it is no graph output: it fuses)
    if (t.require("within_budget", budget(ctx).allows(bytes))) {
      budget(ctx).take(bytes);
      Tensor bias = folded_bias(*addend, *own, n);
      rw.change_op(mm, layer);
      if (name_under(d, "bias")) {
        write_constant(rw, mm, "bias", std::move(bias));
      } else if (rw.value(*other).shape() == Shape{n}) {
        rw.set_operand(mm, "bias", *other);
      } else {
        rw.set_operand(mm, "bias", rw.add_constant(mm + "_bias", std::move(bias), {{"shape", IntList{n}}}));
      }
      rw.fuse_into(mm, add, /*record=*/false);
      t.fired();
      continue;
    }
    // The addition stays; a layer without a bias gets the zero bias of its type (a quantised one's
    // at the product of its operands' scales) from the step after this one, matmul_add_zero_bias.
    rw.change_op(mm, layer);
    steps::fired(steps::step("pass:matmul_add_optimization.lone_matmul"));
  }
  rw.commit();
  return rw.changed();
}

bool matmul_add_zero_bias(PassContext& ctx) {
  return add_zero_biases<"pipeline:matmul_add_zero_bias">(ctx, {"dense", "linear"}, "A", "B");
}

bool linear_to_dense_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& layer : ctx.graph.nodes_with_op({"linear"})) {
    steps::Try<"pipeline:linear_to_dense_optimization"> t;
    auto b = constant_operand(rw, layer, "B");
    const bool constant = t.check("constant_weights", b && rw.has_value(*b) && rw.value(*b).ndim() == 2);
    // A transposed weight the budget does not allow: the layer stays linear.
    const int64_t bytes = constant ? static_cast<int64_t>(rw.value(*b).nbytes()) : 0;
    if (constant) t.check("within_budget", budget(ctx).allows(bytes));
    const bool own = b && rw.single_consumer(*b);
    if (!constant || !own)
      print_line("WARNING: Currently unable to modify linear to dense for filters that are shared or are not constants.");
    if (!t.require("own_weights", own)) continue;
    budget(ctx).take(bytes);
    // (the layer's data may be the same constant: it then keeps the values as they were)
    const std::string weights = write_constant(rw, layer, "B", kernels::transpose(rw.value(*b), {1, 0}));
    // A per-unit quantisation follows its axis to the other side (an axis outside the weights stays).
    rw.transpose_quant_axis(weights, {1, 0});
    rw.change_op(layer, "dense");
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
