// Clean-ups of shape operations: a nearest-neighbour upsampling by 2 written as concatenations
// and reshapes becomes one resize, a transpose that keeps the element order becomes a reshape, a
// reshape that only feeds another reshape goes, and a concatenation of more than 16 inputs is
// split into partial concatenations.
#include <algorithm>
#include <span>

#include "oxa/core/codes.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"
#include "oxa/rewrite/fixpoint.h"

namespace oxa::passes {

namespace {

// Applies `rule` at the nodes whose op is one of `ops` until a walk finds no match (see
// run_to_fixpoint, which also tries the nodes around a change: those of other ops are refused
// here).
bool rewrite_until_done(PassContext& ctx, std::string_view name, std::initializer_list<std::string_view> ops,
                        const Rule& rule) {
  Rewriter rw = ctx.rewriter();
  const Rule on_ops = [&](Rewriter& rw, const std::string& node) {
    const Value* op = rw.graph().node(node).find("op");
    const auto* s = op ? std::get_if<std::string>(op) : nullptr;
    if (!s || std::find(ops.begin(), ops.end(), *s) == ops.end()) return RuleResult::no_match("another op");
    return rule(rw, node);
  };
  run_to_fixpoint(rw, name, [&] { return ctx.graph.nodes_with_op(ops); }, on_ops);
  return rw.changed();
}

bool int_equals(const NodeData& d, std::string_view key, int64_t v) {
  const Value* a = d.find(key);
  const auto* i = a ? std::get_if<int64_t>(a) : nullptr;
  return i && *i == v;
}

// The first reader of `node` when it is a concat on `axis` of `node` twice; nullopt otherwise.
std::optional<std::string> doubling_concat(const Rewriter& rw, const std::string& node, int64_t axis) {
  const auto readers = rw.consumers(node);
  if (readers.empty()) return std::nullopt;
  const NodeData& d = rw.graph().node(readers.front());
  if (d.op() != "concat" || d.get_strs("values") != StrList{node, node} || !int_equals(d, "axis", axis))
    return std::nullopt;
  return readers.front();
}

// The first reader of `node` when it is a reshape of it; nullopt otherwise.
std::optional<std::string> reshape_after(const Rewriter& rw, const std::string& node) {
  const auto readers = rw.consumers(node);
  if (readers.empty()) return std::nullopt;
  const NodeData& d = rw.graph().node(readers.front());
  if (d.op() != "reshape" || name_under(d, "input") != node) return std::nullopt;
  return readers.front();
}

// Whether each link of a chain is read by the next alone, and the inner ones are no graph outputs
// (the first link's own output is a condition of its own).
bool links_alone(const Rewriter& rw, std::initializer_list<std::string> chain) {
  std::size_t k = 0;
  for (const auto& n : chain)
    if (!rw.single_consumer(n) || (k++ > 0 && rw.is_graph_output(n))) return false;
  return true;
}

// Whether `out` is `in` with height and width doubled.
bool doubled(const IntList& in, const IntList& out) {
  return in.size() == 4 && out.size() == 4 && out[1] == 2 * in[1] && out[2] == 2 * in[2] && out[3] == in[3] &&
         out[0] == in[0];
}

// Whether a resize of `x` stored as the chain's last node `last` holds what the chain's `steps`
// (in order) leave: each step stores as x does, moving its values unchanged, or, from some step
// on, as `last` does, which stores what that step keeps alike. A step that stores otherwise (a
// narrower range whose saturation the last node's range would not cut, another rounding) changes
// values the one resize would not; the chain then stays.
bool steps_kept(const Graph& g, const std::string& x, std::initializer_list<std::string> steps, const std::string& last) {
  bool as_last = false;
  for (const auto& s : steps) {
    if (!as_last && same_storage(g.node(x), g.node(s))) continue;
    if (!same_storage(g.node(s), g.node(last))) return false;
    as_last = true;
  }
  return true;
}

// The last reshape `r` of a doubling chain becomes a nearest-neighbour resize of `x`; the chain's
// other nodes go.
RuleResult make_resize(Rewriter& rw, const std::string& r, const std::string& x,
                       std::initializer_list<std::string> chain) {
  rw.change_op(r, "resize");
  rw.set_operand(r, "input", x);
  rw.set_attr(r, "mode", int64_t{0});
  rw.set_attr(r, "align_corners", false);
  rw.set_attr(r, "half_pixel_centers", false);
  for (const auto& n : chain) rw.erase(n);
  return RuleResult::changed();
}

IntList inserted(IntList s, std::size_t at) {
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(std::min(at, s.size())), 1);
  return s;
}

}  // namespace

bool concat_to_resize_optimization_form1(PassContext& ctx) {
  return rewrite_until_done(ctx, "concat_to_resize_form1", {"concat"}, [](Rewriter& rw, const std::string& c1) {
    const Graph& g = rw.graph();
    const NodeData& d = g.node(c1);
    if (d.output_shape().size() != 4) return RuleResult::no_match("not 4-D");
    const StrList& v = d.get_strs("values");
    if (v.size() != 2 || v[0] != v[1] || !int_equals(d, "axis", 3) || !g.has_node(v[0]))
      return RuleResult::no_match("not one node twice on axis 3");
    const std::string x = v[0];
    auto c2 = doubling_concat(rw, c1, 2);
    auto r = c2 ? reshape_after(rw, *c2) : std::nullopt;
    if (!r) return RuleResult::no_match("no doubling concat and reshape after it");
    steps::Try<"pipeline:concat_to_resize_optimization_form1"> t;
    t.check("not_output", !rw.is_graph_output(c1));
    t.check("links_alone", links_alone(rw, {c1, *c2}));
    t.check("doubled", doubled(g.node(x).output_shape(), g.node(*r).output_shape()));
    // (the concatenations store the values they move)
    if (!t.require("steps_kept", steps_kept(g, x, {c1, *c2}, *r))) return RuleResult::no_match(t.why());
    t.fired();
    return make_resize(rw, *r, x, {c1, *c2});
  });
}

bool concat_to_resize_optimization_form2(PassContext& ctx) {
  return rewrite_until_done(ctx, "concat_to_resize_form2", {"reshape"}, [](Rewriter& rw, const std::string& r1) {
    const Graph& g = rw.graph();
    const NodeData& d = g.node(r1);
    auto x = name_under(d, "input");
    if (!x || !g.has_node(*x)) return RuleResult::no_match("no input node");
    const IntList& xs = g.node(*x).output_shape();
    if (xs.size() != 4 || d.output_shape() != inserted(xs, 3)) return RuleResult::no_match("no axis inserted at 3");
    // A doubling on axis 3 and a reshape after it, then one on axis 2 and a reshape after it.
    auto c1 = doubling_concat(rw, r1, 3);
    auto r2 = c1 ? reshape_after(rw, *c1) : std::nullopt;
    auto c2 = r2 ? doubling_concat(rw, *r2, 2) : std::nullopt;
    auto r3 = c2 ? reshape_after(rw, *c2) : std::nullopt;
    if (!r3) return RuleResult::no_match("no doublings on axes 3 and 2 and reshapes after them");
    steps::Try<"pipeline:concat_to_resize_optimization_form2"> t;
    t.check("not_output", !rw.is_graph_output(r1));
    t.check("links_alone", links_alone(rw, {r1, *c1, *r2, *c2}));
    t.check("doubled", g.node(*r2).output_shape() == inserted(g.node(*c1).output_shape(), 2) &&
                           doubled(xs, g.node(*r3).output_shape()));
    // (the concatenations and reshapes store the values they move)
    if (!t.require("steps_kept", steps_kept(g, *x, {r1, *c1, *r2, *c2}, *r3))) return RuleResult::no_match(t.why());
    t.fired();
    return make_resize(rw, *r3, *x, {r1, *c1, *r2, *c2});
  });
}

bool replace_transpose_reshape_optimization(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  for (const auto& name : ctx.graph.nodes_with_op({"transpose"})) {
    steps::Try<"pipeline:replace_transpose_reshape_optimization"> t;
    const NodeData& d = ctx.graph.node(name);
    const IntList& axes = d.get_ints("axes");
    const IntList& out = d.output_shape();
    // At most one dimension of a size other than 1 moves, and those dimensions keep their order
    // (a moved one must not pass another that stays): then the elements keep their order.
    int64_t moved = 0, last = -1;
    bool in_order = axes.size() == out.size();
    for (std::size_t i = 0; i < axes.size() && i < out.size(); ++i) {
      if (out[i] == 1) continue;
      if (axes[i] != static_cast<int64_t>(i)) ++moved;
      in_order = in_order && axes[i] > last;
      last = axes[i];
    }
    t.check("one_moved", moved <= 1);
    if (!t.require("in_order", in_order)) continue;
    rw.erase_attr(name, "axes");
    rw.change_op(name, "reshape");
    t.fired();
  }
  return rw.changed();
}

// Whether the reshape `d` of `in` holds its input's values as they are: the same datatype and
// quantisation (moved to its shape) as `in`, or neither quantised. A reshape quantised otherwise
// re-rounds and saturates the values it moves, which the reshape after it would not.
bool moves_codes_only(const NodeData& in, const NodeData& d) {
  // (same_storage, with a per-axis quantisation's axis moved to the reshape's shape)
  if (datatype_of(in) != datatype_of(d)) return false;
  const auto qi = quantisation_of(in), qd = quantisation_of(d);
  if (!qi || !qd) return !qi && !qd;
  return holds_reshaped(*qi, in.output_shape(), d.output_shape(), *qd);
}

bool remove_additional_reshape_optimization(PassContext& ctx) {
  return rewrite_until_done(ctx, "remove_additional_reshape", {"reshape"}, [](Rewriter& rw, const std::string& r1) {
    const NodeData& d = rw.graph().node(r1);
    if (!rw.read_by(r1, {"reshape"})) return RuleResult::no_match("read by no reshape");
    auto in = name_under(d, "input");
    if (!in || !rw.graph().has_node(*in)) return RuleResult::no_match("no input node");
    steps::Try<"pipeline:remove_additional_reshape_optimization"> t;
    t.check("not_output", !rw.is_graph_output(r1));
    t.check("same_quantisation", moves_codes_only(rw.graph().node(*in), d));
    auto r2 = sole_reader(rw, r1, "reshape", "input");
    if (!t.require("one_reader", r2.has_value())) return RuleResult::no_match(t.why());
    rw.set_operand(*r2, "input", *in);
    rw.erase(r1);
    t.fired();
    return RuleResult::changed();
  });
}

bool concat_n_split_optimization(PassContext& ctx) {
  constexpr std::size_t kMaxInputs = 16;
  return rewrite_until_done(ctx, "concat_n_split", {"concat"}, [&](Rewriter& rw, const std::string& c) {
    const Graph& g = rw.graph();
    const NodeData& d = g.node(c);
    if (d.get_strs("values").size() <= kMaxInputs) return RuleResult::no_match("16 inputs or fewer");
    steps::Try<"pipeline:concat_n_split_optimization"> t;
    // Read in place (nothing changes c until the end): a concat of millions of inputs is not
    // copied, and neither are its groups until each becomes its node.
    const StrList& values = d.get_strs("values");
    const int64_t axis = d.get_int("axis");
    // match: every partial concat's name and shape, before anything changes
    struct Part {
      std::string name;
      std::size_t start, end;  // its members in values
      IntList shape;
      int64_t axis, offset;  // where along the join axis its members lie
    };
    std::vector<Part> parts;
    StrList joined;
    int64_t offset = 0;
    // Each group of two or more becomes a concat of its own: its members' join axis (taken at its
    // first member's rank) one they have, and their ranks alike.
    bool in_range = true, same_rank = true;
    for (std::size_t start = 0; start < values.size(); start += kMaxInputs) {
      const std::span<const std::string> group(values.data() + start, std::min(start + kMaxInputs, values.size()) - start);
      if (group.size() == 1) continue;
      const auto rank = static_cast<int64_t>(g.node(group.front()).output_shape().size());
      const int64_t at = axis < 0 ? axis + rank : axis;
      in_range = in_range && at >= 0 && at < rank;
      same_rank = same_rank && std::all_of(group.begin(), group.end(), [&](const std::string& m) {
                    return static_cast<int64_t>(g.node(m).output_shape().size()) == rank;
                  });
    }
    t.check("axis_in_range", in_range);
    if (!t.require("same_rank", same_rank)) return RuleResult::no_match(t.why());
    for (std::size_t start = 0, i = 0; start < values.size(); start += kMaxInputs, ++i) {
      const std::size_t end = std::min(start + kMaxInputs, values.size());
      const std::span<const std::string> group(values.data() + start, end - start);
      if (group.size() == 1) {
        joined.push_back(group.front());
        const IntList& gs = g.node(group.front()).output_shape();
        const int64_t at = axis < 0 ? axis + static_cast<int64_t>(gs.size()) : axis;
        if (at >= 0 && at < static_cast<int64_t>(gs.size())) offset += gs[static_cast<std::size_t>(at)];
        continue;
      }
      // The parts' names cannot clash with one another, only with nodes of the graph: each ends
      // in "_split_" and its own group's number, which no other part's name does.
      const std::string suffix = "_split_" + std::to_string(i);
      std::string name = c + suffix;
      while (g.has_node(name)) name += suffix;
      IntList shape = g.node(group.front()).output_shape();
      const int64_t at = axis < 0 ? axis + static_cast<int64_t>(shape.size()) : axis;
      int64_t total = 0;
      for (const auto& m : group) total += g.node(m).output_shape()[static_cast<std::size_t>(at)];
      shape[static_cast<std::size_t>(at)] = total;
      joined.push_back(name);
      parts.push_back({name, start, end, std::move(shape), at, offset});
      offset += total;
    }
    // The operands of the join that the parts make, and where each part stands among them.
    std::vector<IntList> joined_shapes;
    std::vector<std::size_t> parts_at;
    for (std::size_t j = 0, k = 0; j < joined.size(); ++j) {
      if (k < parts.size() && joined[j] == parts[k].name) {
        joined_shapes.push_back(parts[k].shape);
        parts_at.push_back(j);
        ++k;
      } else {
        joined_shapes.push_back(g.node(joined[j]).output_shape());
      }
    }
    // rewrite
    for (auto& p : parts) {
      StrList group(values.begin() + static_cast<std::ptrdiff_t>(p.start), values.begin() + static_cast<std::ptrdiff_t>(p.end));
      NodeData part{{"op", std::string("concat")}, {"values", std::move(group)}, {"axis", axis}, {"output_shape", std::move(p.shape)}};
      if (const Value* dt = d.find("datatype")) part.set("datatype", *dt);
      // Each part holds the codes the join holds where it puts them (the scales of its channels,
      // for a join quantised per channel along its axis).
      if (const auto held = codes::carried_keys(d, joined_shapes, parts_at[&p - parts.data()], d, d.output_shape(),
                                                codes::TableCharge::required(budget(ctx), "node '" + p.name + "' (concat)"),
                                                /*back=*/true)) {
        part.update(*held);
      } else {
        copy_quantisation(d, part);
      }
      rw.add_node(p.name, std::move(part));
    }
    rw.set_operand_list(c, "values", joined);
    t.fired();
    return RuleResult::changed();
  });
}

}  // namespace oxa::passes
