// The fixpoint driver: applies a rule node by node until a walk over the graph changes nothing.
//
// A rule looks at one node and either rewrites there (through the rewriter, without committing)
// or says why it did not match. The driver commits each change and refills its worklist from the
// graph as it then stands, so a change that makes an earlier node match is seen; it stops when a
// worklist runs out without a change, and raises when the rule keeps changing the graph past its
// cap (a rule that undoes its own change, or grows the graph for ever).
//
// Debug records (logger(), LogLevel::Debug) say what the rule changed, and, for the walk that
// found nothing more, why each node did not match.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/rewrite/rewriter.h"

namespace oxa {

// What a rule did at one node.
class RuleResult {
 public:
  static RuleResult changed() { return RuleResult(true, {}); }
  // `why` is kept as given: a literal, or a text that outlives the walk.
  static RuleResult no_match(std::string_view why) { return RuleResult(false, why); }
  bool did_change() const { return changed_; }
  std::string_view reason() const { return reason_; }

 private:
  RuleResult(bool changed, std::string_view reason) : changed_(changed), reason_(reason) {}
  bool changed_;
  std::string_view reason_;
};

using Rule = std::function<RuleResult(Rewriter&, const std::string&)>;

// Runs `rule` (named `name` in records and errors) over the nodes `candidates` lists, in their
// order: after each change the rewriter commits and the worklist starts again from a fresh
// `candidates()`. Nodes queued for removal or gone are skipped. Returns the number of changes.
// Error (naming the rule) when more than `max_changes` changes were made; 0 takes four per node
// of the graph at the start, plus 64.
std::size_t run_to_fixpoint(Rewriter& rw, std::string_view name,
                            const std::function<std::vector<std::string>()>& candidates, const Rule& rule,
                            std::size_t max_changes = 0);

}  // namespace oxa
