/*
 * Turns what an import could not translate into one ValueError that names the outputs affected.
 * left_out and follows fill a map from tensor to operator indices and causes reads it back, while
 * the graph checks find operators left out by walking ancestors or descendants. The checks gather
 * their failures and pass them to uncomputable_outputs, which writes the text and the notes. The
 * LeftOut pointers handed around point into the record's vector, or at a local in unwritable, so
 * they must become text before the record grows or the local ends.
 */
#include "oxa/rewrite/uncomputable.h"

#include <algorithm>
#include <unordered_set>

#include "oxa/core/model_names.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa {

namespace {

// The operators by type (and reason), in the order each first appears: "Abs (node 'y1')",
// "HardSwish (3 nodes: 'a', 'b', 'c')", a long run of nodes cut short ("… and 16 more").
std::string listed(const std::vector<const LeftOut*>& ops) {
  // Nineteen nodes of one type read "19 nodes: 'a', 'b', 'c' and 16 more".
  constexpr std::size_t kNamed = 3;
  std::vector<std::vector<const LeftOut*>> groups;
  for (const LeftOut* op : ops) {
    // The reason is part of the key because a group prints one reason, its first entry's; the
    // linear search keeps the order of first appearance.
    auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.front()->op == op->op && g.front()->reason == op->reason;
    });
    if (same == groups.end()) groups.push_back({op});
    else same->push_back(op);
  }
  std::string s;
  for (const auto& g : groups) {
    if (!s.empty()) s += ", ";
    s += g.front()->op + " (";
    if (g.size() > 1) s += std::to_string(g.size()) + " nodes: ";
    else s += "node ";
    for (std::size_t i = 0; i < g.size() && i < kNamed; ++i)
      s += (i ? ", '" : "'") + (g[i]->shown.empty() ? g[i]->node : g[i]->shown) + "'";
    if (g.size() > kNamed) s += " and " + std::to_string(g.size() - kNamed) + " more";
    if (!g.front()->reason.empty()) s += ": " + g.front()->reason;
    s += ")";
  }
  return s;
}

std::vector<const LeftOut*> all_of(const Unimported& record) {
  std::vector<const LeftOut*> ops;
  for (const LeftOut& op : record.operators()) ops.push_back(&op);
  return ops;
}

}  // namespace

void Unimported::left_out(LeftOut op, const std::vector<std::string>& outputs) {
  // Taken before the push, so it is the new entry's index. The map holds indices because a growing
  // ops_ moves its elements.
  const std::size_t k = ops_.size();
  ops_.push_back(std::move(op));
  for (const auto& o : outputs) missing_[o].push_back(k);
}

bool Unimported::follows(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  // Copied out before anything is written: missing_[o] below may insert into the map, and an
  // output may share its name with an input.
  std::vector<std::size_t> from;
  for (const auto& i : inputs)
    if (auto it = missing_.find(i); it != missing_.end()) from.insert(from.end(), it->second.begin(), it->second.end());
  if (from.empty()) return false;
  // Two inputs lost to operators {0, 2} and {0, 1} give {0, 1, 2}: each operator once, in the
  // order recorded, since indices grow with each record.
  std::sort(from.begin(), from.end());
  from.erase(std::unique(from.begin(), from.end()), from.end());
  for (const auto& o : outputs) {
    auto& m = missing_[o];
    m.insert(m.end(), from.begin(), from.end());
  }
  return true;
}

// The pointers hold until the next left_out, which may reallocate ops_.
std::vector<const LeftOut*> Unimported::causes(std::string_view tensor) const {
  std::vector<const LeftOut*> ops;
  if (auto it = missing_.find(tensor); it != missing_.end())
    for (std::size_t k : it->second) ops.push_back(&ops_[k]);
  return ops;
}

std::string left_out_text(const Unimported& record) { return listed(all_of(record)); }

ValueError missing_output(const std::string& output, const Unimported* record) {
  return missing_outputs({output}, record);
}

ValueError uncomputable_outputs(const std::vector<Uncomputable>& outputs, const Unimported* record) {
  // `outputs` must not be empty. The first entry alone chooses the wording, even when later ones
  // fail for the other reason.
  const Uncomputable& first = outputs.front();
  std::string text = fill(first.has_node ? kUnimportedOutput : kMissingOutput, first.output);
  const std::size_t others = outputs.size() - 1;
  if (others > 0) {
    text += "; " + std::to_string(others) + (others == 1 ? " other output cannot" : " other outputs cannot") +
            " be computed either: ";
    for (std::size_t i = 1; i < outputs.size(); ++i) text += (i > 1 ? ", '" : "'") + outputs[i].output + "'";
  }
  ValueError e(text);
  // A null record and an empty one are treated alike: neither has operators to fall back on.
  const bool recorded = record && !record->empty();
  // The operators behind an output: its own, else (when the record cannot tell) every one.
  auto behind = [&](const Uncomputable& o) { return o.ops.empty() && recorded ? all_of(*record) : o.ops; };
  if (others == 0) {
    if (!first.ops.empty())
      e.add_note("It depends on operators that were not imported: " + listed(first.ops));
    else if (recorded)
      e.add_note("Operators that were not imported: " + listed(all_of(*record)));
    return e;
  }
  // Compared by address, so an operator behind several outputs counts once: 'y1' from A and 'y2'
  // from A and B make two operators, not three.
  std::vector<const LeftOut*> every;
  for (const auto& o : outputs)
    for (const LeftOut* op : behind(o))
      if (std::find(every.begin(), every.end(), op) == every.end()) every.push_back(op);
  if (record) {  // in the order recorded
    const LeftOut* base = record->operators().data();
    const std::size_t n = record->operators().size();
    // An operator's position in the record; one from elsewhere ranks n and so goes last, where the
    // stable sort keeps such operators in the order found.
    auto rank = [&](const LeftOut* op) { return op >= base && op < base + n ? op - base : static_cast<std::ptrdiff_t>(n); };
    std::stable_sort(every.begin(), every.end(), [&](const LeftOut* a, const LeftOut* b) { return rank(a) < rank(b); });
  }
  if (!every.empty())
    e.add_note(std::to_string(outputs.size()) + " outputs cannot be computed, from " + std::to_string(every.size()) +
               (every.size() == 1 ? " operator that was" : " operators that were") + " not imported: " + listed(every));
  for (const auto& o : outputs) {
    const auto ops = behind(o);
    if (!ops.empty()) e.add_note("'" + o.output + "' depends on " + listed(ops));
  }
  return e;
}

ValueError missing_outputs(const std::vector<std::string>& outputs, const Unimported* record) {
  std::vector<Uncomputable> failed;
  for (const auto& o : outputs) failed.push_back({o, false, record ? record->causes(o) : std::vector<const LeftOut*>{}});
  return uncomputable_outputs(failed, record);
}

std::vector<const LeftOut*> left_out_above(const Graph& g, const std::string& node, const Unimported& record) {
  std::vector<std::string> names = g.ancestors(node);
  names.push_back(node);
  // The views point into `names`, so `node` is appended before the set is built and the list stays
  // unchanged afterwards.
  const std::unordered_set<std::string_view> upstream(names.begin(), names.end());
  std::vector<const LeftOut*> ops;
  for (const LeftOut& op : record.operators())
    if (upstream.count(op.node)) ops.push_back(&op);
  return ops;
}

void require_outputs(const Graph& g, const std::vector<std::string>& outputs, const Unimported* record) {
  // Whether any node stands for an operator left out (the stand-in of an unknown operator, a
  // node the model file cannot hold).
  const bool stand_ins = record && std::any_of(record->operators().begin(), record->operators().end(),
                                               [&](const LeftOut& op) { return g.has_node(op.node); });
  // Failures of both kinds are gathered over all outputs before the throw, in the order the
  // outputs were asked for.
  std::vector<Uncomputable> failed;
  for (const auto& o : outputs) {
    if (!g.has_node(o)) {
      failed.push_back({o, false, record ? record->causes(o) : std::vector<const LeftOut*>{}});
      continue;
    }
    // With no recorded operator present as a node, no ancestor can match, so the walk up the graph
    // for each output is spared.
    if (!stand_ins) continue;
    auto ops = left_out_above(g, o, *record);
    if (!ops.empty()) failed.push_back({model_node(g, o), true, std::move(ops)});
  }
  if (!failed.empty()) throw uncomputable_outputs(failed, record);
}

std::optional<ValueError> unwritable(const Graph& g, const std::string& node, const std::vector<std::string>& outputs) {
  // An edge alone does not make a reader: a successor counts only when one of its operands names
  // the node.
  std::vector<std::string> readers;
  for (const auto& r : g.successors(node)) {
    const auto read = operand_names(g, r);
    if (std::find(read.begin(), read.end(), node) != read.end()) readers.push_back(r);
  }
  const bool output = std::find(outputs.begin(), outputs.end(), node) != outputs.end();
  if (readers.empty() && !output) return std::nullopt;
  // A local that `failed` points to; uncomputable_outputs turns it into text before returning, so
  // the error keeps no pointer to it.
  const LeftOut op{std::string(g.node(node).op()), node, "the model file has no layer for it"};
  const std::vector<std::string> below = g.descendants(node);
  const std::unordered_set<std::string_view> computed(below.begin(), below.end());
  std::vector<Uncomputable> failed;
  // (an output a pass made up for the model's, its quantise for output_type say, is named as the model's)
  for (const auto& o : outputs)
    if (o == node || computed.count(o)) failed.push_back({model_node(g, o), true, {&op}});
  // No record is passed because this operator is in none; its own `ops` entry supplies the notes.
  if (!failed.empty()) return uncomputable_outputs(failed, nullptr);
  const std::string note = "It depends on operators that were not imported: " + listed({&op});
  // `readers` cannot be empty here: without readers the node had to be an output, and would then
  // have entered `failed` itself.
  ValueError e(fill(kUnwritableRead, readers.front()));
  e.add_note(note);
  return e;
}

}  // namespace oxa
