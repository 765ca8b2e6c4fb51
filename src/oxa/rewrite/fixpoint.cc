#include "oxa/rewrite/fixpoint.h"

#include "oxa/core/console.h"
#include "oxa/core/errors.h"

namespace oxa {

std::size_t run_to_fixpoint(Rewriter& rw, std::string_view name,
                            const std::function<std::vector<std::string>()>& candidates, const Rule& rule,
                            std::size_t max_changes) {
  if (max_changes == 0) max_changes = 4 * rw.graph().size() + 64;
  Logger& log = logger();
  const bool debug = log.enabled(LogLevel::Debug);  // else no record is built
  std::size_t changes = 0;
  for (bool again = true; again;) {
    again = false;
    std::vector<std::pair<std::string, std::string_view>> misses;
    for (const auto& node : candidates()) {
      if (rw.erased(node) || !rw.graph().has_node(node)) continue;
      const RuleResult r = rule(rw, node);
      if (!r.did_change()) {
        if (debug) misses.emplace_back(node, r.reason());
        continue;
      }
      rw.commit();
      if (debug) log.log(LogLevel::Debug, std::string(name) + ": rewrote at '" + node + "'");
      if (++changes > max_changes)
        throw Error(std::string(name) + " did not converge: " + std::to_string(max_changes) + " changes made");
      again = true;
      break;
    }
    if (!again)
      for (const auto& [node, why] : misses)
        log.log(LogLevel::Debug, std::string(name) + ": no match at '" + node + "': " + std::string(why));
  }
  return changes;
}

}  // namespace oxa
