/*
 * Tallies, per thread, how rewrite steps end, in arrays indexed by a step's row in kRows. A Trial
 * gathers held and failed bits until settle() records a decline, fired() a firing, or the
 * destructor a try left open; over_ stops a second ending from being tallied as another firing or
 * decline. Readers get copies, which must be taken on the thread that ran the steps, before its
 * reset().
 */
#include "oxa/rewrite/steps.h"

#include "oxa/core/console.h"

namespace oxa::steps {

namespace {

thread_local std::array<Counts, kCount> recorded{};
thread_local std::array<std::array<ConditionCounts, kMaxConditions>, kCount> recorded_conditions{};

}  // namespace

std::string key(Step s) {
  const Row& r = kRows[s.index];
  return std::string(r.table) + ":" + std::string(r.name);
}

std::optional<Step> find(std::string_view k) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (key({i}) == k) return Step{i};
  return std::nullopt;
}

void fired(Unconditioned s) { ++recorded[s.step.index].fired; }

bool fired_if(bool changed, Unconditioned s) {
  if (changed) fired(s);
  return changed;
}

void Trial::fired() {
  const uint32_t all = (uint32_t{1} << kRows[step_.index].condition_count()) - 1;
  // A firing after the try is over adds to unexplained alone; a first firing with a condition
  // failed or unrecorded adds to both tallies.
  if (over_ || failed_ != 0 || (held_ & all) != all) {
    ++recorded[step_.index].unexplained;
    if (over_) return;
  }
  over_ = true;
  ++recorded[step_.index].fired;
}

std::string_view Trial::why() const {
  const Row& r = kRows[step_.index];
  for (std::size_t i = 0; i < r.condition_count(); ++i)
    if (failed_ & (uint32_t{1} << i)) return r.conditions[i];
  return {};
}

bool Trial::settle() {
  if (failed_ == 0) return true;
  if (over_) return false;
  over_ = true;
  ++recorded[step_.index].declined;
  // Not held: failed, or not evaluated. It decided when it alone failed and every other held.
  const std::size_t n = kRows[step_.index].condition_count();
  const uint32_t all = (uint32_t{1} << n) - 1;
  // With three conditions, held_ 0b001 and failed_ 0b010 give 0b110: two count as failed, neither
  // as alone. A condition recorded both ways counts as failed.
  const uint32_t not_held = all & ~(held_ & ~failed_);
  auto& counts = recorded_conditions[step_.index];
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t bit = uint32_t{1} << i;
    if (!(not_held & bit)) continue;
    ++counts[i].failed;
    if (not_held == bit && failed_ == bit) ++counts[i].alone;
  }
  // A debug record says why.
  if (Logger& log = logger(); log.enabled(LogLevel::Debug)) {
    std::string names;
    for (std::size_t i = 0; i < n; ++i)
      if (not_held & (uint32_t{1} << i))
        names += (names.empty() ? "" : ", ") + std::string(kRows[step_.index].conditions[i]) +
                 (failed_ & (uint32_t{1} << i) ? "" : " (not evaluated)");
    log.log(LogLevel::Debug, key(step_) + " declined: " + names);
  }
  return false;
}

Trial::~Trial() {
  // Comparing with the count at construction, not zero, still records a try made and ended while
  // an earlier exception unwinds.
  if (over_ || std::uncaught_exceptions() != exceptions_) return;
  ++recorded[step_.index].declined;
  ++recorded[step_.index].unexplained;
}

std::array<Counts, kCount> counts() { return recorded; }

std::array<std::array<ConditionCounts, kMaxConditions>, kCount> condition_counts() { return recorded_conditions; }

void reset() {
  recorded = {};
  recorded_conditions = {};
}

}  // namespace oxa::steps
