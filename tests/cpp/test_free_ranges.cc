// FreeRanges against a brute-force model: one flag per block. After every step its list of
// ranges must be the model's maximal runs of free blocks, and first_fit(n) the start of the
// lowest run of at least n blocks, for every n.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oxa/export/free_ranges.h"

using namespace oxa;

namespace {

using Range = FreeRanges::Range;

// Blocks run from 0 to total inclusive, hence total + 1 flags, and a new model has them all free.
struct Model {
  std::vector<bool> free;
  explicit Model(int64_t total) : free(static_cast<std::size_t>(total + 1), true) {}

  // The caller keeps start + n within the flags, since nothing here checks it. With n = 0 no flag
  // changes.
  void set(int64_t start, int64_t n, bool value) {
    for (int64_t b = start; b < start + n; ++b) free[static_cast<std::size_t>(b)] = value;
  }
  // Both ends of a range are inclusive. A free block extends the last run if that run ended just
  // before it, otherwise it starts a new one: free blocks 0, 1, 2 and 5 give (0, 2) and (5, 5).
  std::vector<Range> runs() const {
    std::vector<Range> out;
    for (int64_t b = 0; b < static_cast<int64_t>(free.size()); ++b) {
      if (!free[static_cast<std::size_t>(b)]) continue;
      if (!out.empty() && out.back().second == b - 1) out.back().second = b;
      else out.emplace_back(b, b);
    }
    return out;
  }
  // The runs come in ascending order, so the first one long enough is also the lowest. -1 means
  // that none is.
  int64_t first_fit(int64_t n) const {
    for (auto [a, b] : runs())
      if (b - a + 1 >= n) return a;
    return -1;
  }
};

void expect_same(const FreeRanges& ranges, const Model& model, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(ranges.list(), model.runs());
  // n goes up to total + 2, one more than there are blocks, so a request that cannot fit is
  // compared in every state.
  for (int64_t n = 1; n <= static_cast<int64_t>(model.free.size()) + 1; ++n)
    EXPECT_EQ(ranges.first_fit(n), model.first_fit(n)) << "n = " << n;
}

struct Step {
  bool take;  // else give
  int64_t start, n;
};

struct Case {
  const char* name;
  int64_t total;
  std::vector<Step> steps;
};

// With total 9 the blocks are 0 to 9, so taking 10 from 0 empties the arena. Taking 3 blocks from
// 2 leaves (0, 1) and (5, 9), where a request for 3 must skip the low range and return 5.
const Case kCases[] = {
    {"a new arena is one range of total + 1 blocks", 9, {}},
    {"taking the front leaves the rest", 9, {{true, 0, 4}}},
    {"taking from the middle splits the range", 9, {{true, 3, 2}}},
    {"taking the end leaves the front", 9, {{true, 6, 4}}},
    {"taking every block leaves nothing free", 9, {{true, 0, 10}}},
    {"taking no blocks changes nothing", 9, {{true, 3, 0}, {false, 5, 0}}},
    {"a low range too short is passed over", 9, {{true, 2, 3}}},
    {"giving back between two free ranges joins all three", 9, {{true, 3, 4}, {false, 3, 4}}},
    {"giving back beside one free range joins it", 9, {{true, 0, 10}, {false, 0, 3}, {false, 3, 2}, {false, 7, 3}}},
    {"giving back apart from the others stands alone", 9, {{true, 0, 10}, {false, 2, 2}, {false, 6, 2}}},
    {"pieces given back in any order end as one range", 9,
     {{true, 0, 2}, {true, 2, 3}, {true, 5, 5}, {false, 2, 3}, {false, 5, 5}, {false, 0, 2}}},
};

TEST(FreeRanges, CasesAgreeWithTheBlockModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FreeRanges ranges(c.total);
    Model model(c.total);
    expect_same(ranges, model, "at the start");
    for (const Step& s : c.steps) {
      if (s.take) ranges.take(s.start, s.n);
      else ranges.give(s.start, s.n);
      model.set(s.start, s.n, !s.take);
      expect_same(ranges, model, (s.take ? "take " : "give ") + std::to_string(s.start) + " " + std::to_string(s.n));
    }
  }
}

// Random takes (at the first fit, or anywhere inside a free range) and gives of what was taken.
TEST(FreeRanges, RandomTakesAndGivesAgreeWithTheBlockModel) {
  // The fixed seed repeats the same draws on each run, so a failing step can be reproduced.
  std::mt19937 rng(107);
  for (int64_t total : {0, 1, 7, 63}) {
    FreeRanges ranges(total);
    Model model(total);
    std::vector<Range> taken;  // (start, blocks)
    for (int step = 0; step < 600; ++step) {
      const std::vector<Range> runs = model.runs();
      // Give when nothing is free, otherwise on a coin toss. When nothing is taken every block is
      // free, so one of the two branches can always run.
      if (!taken.empty() && (runs.empty() || rng() % 2 == 0)) {
        const std::size_t k = rng() % taken.size();
        // A copy, not a reference, because the entry is erased on the next line.
        const auto [start, n] = taken[k];
        taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(k));
        ranges.give(start, n);
        model.set(start, n, true);
      } else if (!runs.empty()) {
        const auto [a, b] = runs[rng() % runs.size()];
        const int64_t n = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(b - a + 1));
        // The offset runs from 0 to the run's length minus n, so the piece stays inside it. For
        // run (5, 9) and n = 3 there are 9 - 5 + 2 - 3 = 3 choices, starts 5 to 7.
        int64_t start = a + static_cast<int64_t>(rng() % static_cast<uint64_t>(b - a + 2 - n));
        // A fit must exist, as n is no longer than the run just drawn.
        if (rng() % 2 == 0) start = ranges.first_fit(n);
        ranges.take(start, n);
        model.set(start, n, false);
        taken.emplace_back(start, n);
      }
      expect_same(ranges, model, "total " + std::to_string(total) + ", step " + std::to_string(step));
      // Stop at the first mismatch, since later steps would only repeat it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
