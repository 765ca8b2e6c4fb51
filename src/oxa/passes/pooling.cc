// Pooling rewrites: a mean over height and width becomes a whole-image average pooling and a
// reshape, and a pooling layer between a dequantisation and a quantisation runs on the quantised
// values.
#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

bool mean_reduce_to_avg_pool_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  std::vector<std::string> pools;
  for (const auto& name : ctx.graph.nodes_with_op({"mean_reduce"})) {
    steps::Try<"pipeline:mean_reduce_to_avg_pool_optimization"> t;
    const NodeData& d = ctx.graph.node(name);
    // (a mean over height and width of a 4-D input, the only reduced axes)
    auto input = name_under(d, "input");
    const bool four_d = input && ctx.graph.has_node(*input) && ctx.graph.node(*input).output_shape().size() == 4;
    const bool spatial = d.output_shape().size() == 2 && d.get_ints("axes") == IntList{1, 2};
    t.check("spatial_axes", four_d && spatial);
    // A graph output would change its shape: the reshape that restores it would not be the output.
    const bool read = !rw.consumers(name).empty() && !rw.is_graph_output(name);
    if (spatial && !read)
      print_line("WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.");
    if (!t.require("not_output", read)) continue;
    const IntList in = ctx.graph.node(*input).output_shape();
    // The pool holds the mean's codes with the unit axes put back: a quantisation per entry of an
    // axis runs along that axis as the pool numbers it (the table's reshape, read backward).
    const IntList pooled{in[0], 1, 1, in[3]};
    if (const auto q = quantisation_of(d); q && q->entries() > 1) {
      const NodeData unit_axes{{"op", std::string("reshape")}};
      if (const auto held = codes::carried_keys(unit_axes, {pooled}, 0, d, d.output_shape(),
                                                codes::TableCharge::required(budget(ctx), "node '" + name + "' (avg_pool)"),
                                                true))
        rw.copy_quantisation(*held, name);
    }
    rw.change_op(name, "avg_pool");
    rw.erase_attr(name, "axes");
    rw.set_attr(name, "stride", IntList{1, 1, 1, 1});
    rw.set_attr(name, "dilation", IntList{1, 1, 1, 1});
    rw.set_attr(name, "size", IntList{1, in[1], in[2], 1});
    rw.set_attr(name, "output_shape", pooled);
    pools.push_back(name);
    t.fired();
  }
  for (const auto& pool : pools) {
    const NodeData& p = ctx.graph.node(pool);
    const auto readers = rw.consumers(pool);
    const std::string reshape = rw.fresh_name(pool + "_lx_avg_reshape");
    NodeData r{{"op", std::string("reshape")}, {"input", pool},
               {"output_shape", IntList{p.output_shape()[0], p.output_shape()[3]}}};
    if (const Value* dt = p.find("datatype")) r.set("datatype", *dt);
    // (it moves the pool's codes)
    r.update(codes::carried_keys_or_refused(r, {p.output_shape()}, 0, p, r.output_shape(),
                                            "node '" + reshape + "' (reshape), after '" + pool + "' (avg_pool)",
                                            budget(ctx)));
    rw.add_node(reshape, std::move(r));
    for (const auto& c : readers) rw.replace_operand(c, pool, reshape);
  }
  rw.commit();
  return rw.changed();
}

namespace {

// The node under `key` of `reader` when it is a node whose op is `op`.
std::optional<std::string> operand_of_op(const Rewriter& rw, const std::string& reader, std::string_view key,
                                         std::string_view op) {
  auto n = name_under(rw.graph().node(reader), key);
  if (!n || !rw.graph().has_node(*n) || rw.graph().node(*n).op() != op) return std::nullopt;
  return n;
}

// Node `to` yields codes of the quantisation `keys` holds, of the datatype of `typed`.
void take_quantisation(Rewriter& rw, const NodeData& keys, const NodeData& typed, const std::string& to) {
  rw.copy_quantisation(keys, to);
  rw.set_attr(to, "datatype", typed.at("datatype"));
}

}  // namespace

bool quantize_pool(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& pool : ctx.graph.nodes_with_op({"max_pool", "avg_pool"})) {
    if (rw.erased(pool)) continue;
    // match: dequant [-> reshape] -> pool [-> reshape] -> quant
    auto front = operand_of_op(rw, pool, "input", "reshape");
    auto dequant = front ? operand_of_op(rw, *front, "input", "dequant") : operand_of_op(rw, pool, "input", "dequant");
    if (!dequant) continue;
    auto source = name_under(ctx.graph.node(*dequant), "x");
    if (!source || !ctx.graph.has_node(*source)) continue;
    steps::Try<"pipeline:quantize_pool"> t;
    t.check("one_reader", rw.single_consumer(pool) && (!front || rw.single_consumer(*front)));
    // The quantisation after it: what its first reader is, or the first reader of a reshape that
    // is its first reader.
    auto first_reader = [&](const std::string& n, std::string_view op) -> std::optional<std::string> {
      const auto readers = rw.consumers(n);
      if (readers.empty() || ctx.graph.node(readers.front()).op() != op) return std::nullopt;
      return readers.front();
    };
    auto back = first_reader(pool, "reshape");
    const std::string last = back ? *back : pool;
    auto quant = first_reader(last, "quant");
    t.check("not_output", !rw.is_graph_output(pool) && (!front || !rw.is_graph_output(*front)) &&
                              (!back || !rw.is_graph_output(*back)));
    // (a quantisation of a scale and a type)
    const std::optional<Quantisation> quantised = quant ? quantisation_of(ctx.graph.node(*quant)) : std::nullopt;
    t.check("quant_after", quant && name_under(ctx.graph.node(*quant), "x") == last && quantised &&
                               ctx.graph.node(*quant).contains("datatype") &&
                               (!back || (rw.single_consumer(*back) && name_under(ctx.graph.node(*back), "input") == pool)));
    // What the codes the dequantisation reads stand for: its own parameters where the importer
    // put them there, else those of its quantised producer (a TFLite DEQUANTIZE keeps them on its
    // input tensor).
    const NodeData& dq = ctx.graph.node(*dequant);
    const NodeData& codes = is_quantised(dq) ? dq : ctx.graph.node(*source);
    // The pool yields the quantise's codes, the reshape after it moving them to the quantise's
    // shape; the reshape before it moves the codes the dequantise reads. Scales per channel follow
    // the data through a reshape, where one of its axes holds them.
    // (the tables the checks make are held to the budget, and taken once the pattern holds)
    int64_t made = 0;
    std::optional<Quantisation> pooled = quantised;
    if (back && quantised)
      pooled = codes::carried_back(ctx.graph.node(*back), {ctx.graph.node(pool).output_shape()}, 0, *quantised,
                                   ctx.graph.node(*quant).output_shape(), codes::TableCharge::checked(budget(ctx), made));
    if (!back || quantised) t.check("pooled_axis", !back || pooled);
    std::optional<Quantisation> moved;
    if (front) {
      const std::optional<Quantisation> read = quantisation_of(codes);
      if (read)
        moved = codes::carried(ctx.graph.node(*front), {ctx.graph.node(*source).output_shape()}, 0, *read,
                               ctx.graph.node(*front).output_shape(), codes::TableCharge::checked(budget(ctx), made));
    }
    if (!t.require("codes_axis", !front || moved)) continue;
    budget(ctx).take(made);
    const NodeData& q = ctx.graph.node(*quant);
    // rewrite, output side: the pool (and the reshape after it) yield the quantised values.
    take_quantisation(rw, quantisation_keys(*pooled), q, pool);
    if (back) take_quantisation(rw, q, q, *back);
    rw.fuse_into(back ? *back : pool, *quant, /*record=*/false);
    // input side: the pool (or the reshape before it) reads the quantised values.
    if (front) {
      rw.set_quantisation(*front, *moved);
      // It passes the quantised values on, in their type.
      if (const Value* dt = ctx.graph.node(*source).find("datatype")) rw.set_attr(*front, "datatype", *dt);
      rw.set_operand(*front, "input", *source);
    } else {
      rw.set_operand(pool, "input", *source);
    }
    if (ctx.graph.out_degree(*dequant) == 0 && !rw.is_graph_output(*dequant)) rw.erase(*dequant);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
