#include "oxa/rewrite/steps.h"

namespace oxa::steps {

namespace {

thread_local std::array<Counts, kCount> recorded{};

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

void fired(Step s) { ++recorded[s.index].fired; }

void declined(Step s) { ++recorded[s.index].declined; }

std::array<Counts, kCount> counts() { return recorded; }

void reset() { recorded = {}; }

}  // namespace oxa::steps
