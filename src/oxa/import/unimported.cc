#include "oxa/import/unimported.h"

#include <algorithm>
#include <unordered_set>

#include "oxa/import/frame.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::importer {

namespace {

thread_local Unimported* current = nullptr;

// Gives for example "Foo (node 'a': some reason), Bar (node 'b')"; an empty reason drops the colon
// too.
std::string listed(const std::vector<const LeftOut*>& ops) {
  std::string s;
  for (const LeftOut* op : ops) {
    if (!s.empty()) s += ", ";
    s += op->op + " (node '" + op->node + "'" + (op->reason.empty() ? "" : ": " + op->reason) + ")";
  }
  return s;
}

std::vector<const LeftOut*> all_of(const Unimported& record) {
  std::vector<const LeftOut*> ops;
  for (const LeftOut& op : record.operators()) ops.push_back(&op);
  return ops;
}

}  // namespace

// Outputs store the operator's position in ops_, so several outputs can share one entry.
void Unimported::left_out(LeftOut op, const std::vector<std::string>& outputs) {
  const std::size_t k = ops_.size();
  ops_.push_back(std::move(op));
  for (const auto& o : outputs) missing_[o].push_back(k);
}

bool Unimported::follows(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::vector<std::size_t> from;
  for (const auto& i : inputs)
    if (auto it = missing_.find(i); it != missing_.end()) from.insert(from.end(), it->second.begin(), it->second.end());
  if (from.empty()) return false;
  // Two inputs may share a cause: positions {2, 0} and {2} become {0, 2}, so an error lists each
  // operator once, in recording order.
  std::sort(from.begin(), from.end());
  from.erase(std::unique(from.begin(), from.end()), from.end());
  for (const auto& o : outputs) {
    auto& m = missing_[o];
    m.insert(m.end(), from.begin(), from.end());
  }
  return true;
}

// The pointers lead into this record, which must outlive them.
std::vector<const LeftOut*> Unimported::causes(std::string_view tensor) const {
  std::vector<const LeftOut*> ops;
  if (auto it = missing_.find(tensor); it != missing_.end())
    for (std::size_t k : it->second) ops.push_back(&ops_[k]);
  return ops;
}

Unimported* recording() { return current; }

// A nested Recording joins the outer record instead of starting its own. Both initialisers read
// current before the body changes it, so the destructor can restore the outer value.
Recording::Recording() : active_(current ? current : &own_), outer_(current) { current = active_; }

Recording::~Recording() { current = outer_; }

void leave_out(LeftOut op, const std::vector<std::string>& outputs) {
  if (current) current->left_out(std::move(op), outputs);
}

ValueError missing_output(const std::string& output, const Unimported* record) {
  ValueError e(fill(kMissingOutput, output));
  if (!record || record->empty()) return e;
  std::vector<const LeftOut*> ops = record->causes(output);
  // Without a known cause for this output, the note falls back to everything left out.
  if (!ops.empty())
    e.add_note("It depends on operators that were not imported: " + listed(ops));
  else
    e.add_note("Operators that were not imported: " + listed(all_of(*record)));
  return e;
}

void require_outputs(const Graph& g, const std::vector<std::string>& outputs, const Unimported* record) {
  for (const auto& o : outputs)
    if (!g.has_node(o)) throw missing_output(o, record);
  if (!record) return;
  // Nodes that stand for operators left out (the stand-in of an unknown operator, a node the
  // model file cannot hold).
  std::unordered_set<std::string_view> stand_ins;
  for (const LeftOut& op : record->operators())
    if (g.has_node(op.node)) stand_ins.insert(op.node);
  if (stand_ins.empty()) return;
  for (const auto& o : outputs) {
    std::vector<std::string> names = g.ancestors(o);
    // Added before the views are taken, since growing the vector could leave them dangling.
    names.push_back(o);
    const std::unordered_set<std::string_view> upstream(names.begin(), names.end());
    std::vector<const LeftOut*> ops;
    for (const LeftOut& op : record->operators())
      if (stand_ins.count(op.node) && upstream.count(op.node)) ops.push_back(&op);
    if (ops.empty()) continue;
    ValueError e(fill(kUnimportedOutput, o));
    e.add_note("It depends on operators that were not imported: " + listed(ops));
    throw e;
  }
}

std::optional<ValueError> unwritable(const Graph& g, const std::string& node, const std::vector<std::string>& outputs) {
  std::vector<std::string> readers;
  for (const auto& r : g.successors(node)) {
    // An edge alone is not a read: the successor must also name the node among its operands.
    const auto read = operand_names(g, r);
    if (std::find(read.begin(), read.end(), node) != read.end()) readers.push_back(r);
  }
  const bool output = std::find(outputs.begin(), outputs.end(), node) != outputs.end();
  if (readers.empty() && !output) return std::nullopt;
  const LeftOut op{std::string(g.node(node).op()), node, "the model file has no layer for it"};
  const std::string note = "It depends on operators that were not imported: " + listed({&op});
  // When the node is itself an output, descendants are skipped so the error names it: with outputs
  // {z, n} and z computed from n, n is reported, not z.
  const std::vector<std::string> below = output ? std::vector<std::string>{} : g.descendants(node);
  const std::unordered_set<std::string_view> computed(below.begin(), below.end());
  for (const auto& o : outputs)
    if (o == node || computed.count(o)) {
      ValueError e(fill(kUnimportedOutput, o));
      e.add_note(note);
      return e;
    }
  // Reached only when the node is no output, so readers has at least one entry here.
  ValueError e(fill(kUnwritableRead, readers.front()));
  e.add_note(note);
  return e;
}

}  // namespace oxa::importer
