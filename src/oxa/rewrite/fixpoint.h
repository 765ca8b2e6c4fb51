// The fixpoint driver: applies a rule node by node until nothing more matches.
//
// A rule looks at one node and either rewrites there (through the rewriter, without committing)
// or says why it did not match. The driver walks the candidates in their order; after each change
// it commits and queues again the nodes the rewriter recorded as touched, with their producers
// and readers (a worklist), or with their producers alone where only their readers changed (an
// edge added to or taken from them: a rule reads the readers of the node it stands at and the
// nodes it reads, not the other readers of those): one of them that comes earlier in the walk
// than the candidates still waiting is tried first, as a walk started again from the top would
// meet it. A walk that changed
// something is followed by another over fresh candidates; the driver stops when one changes
// nothing, and raises when the rule keeps changing the graph past its cap (a rule that undoes its
// own change, or grows the graph for ever). The cost is one walk and a few tries per change,
// rather than a walk per change.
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
// order, and over the nodes around each change (see above), so the rule is also tried at nodes
// that `candidates` would not list: it refuses (no_match) a node it does not apply to. Nodes
// queued for removal or gone are skipped. Returns the number of changes. Error (naming the rule)
// when more than `max_changes` changes were made; 0 takes four per node of the graph at the
// start, plus 64.
std::size_t run_to_fixpoint(Rewriter& rw, std::string_view name,
                            const std::function<std::vector<std::string>()>& candidates, const Rule& rule,
                            std::size_t max_changes = 0);

}  // namespace oxa
