// FreeRanges: the free ranges of an arena of blocks [0, total], for the memory planner's
// placement. A treap keyed by each range's first block, each node holding the longest range
// beneath it: the lowest range of at least n blocks is found in one descent, and blocks are
// taken or given back in O(log n) for n ranges. Free ranges are kept whole: blocks given back
// join the free ranges beside them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace oxa {

class FreeRanges {
 public:
  // A range of blocks: its first and last block, both included.
  using Range = std::pair<int64_t, int64_t>;

  // All of [0, total] free: total + 1 blocks.
  explicit FreeRanges(int64_t total);

  // The first block of the lowest free range of at least `n` blocks, or -1.
  int64_t first_fit(int64_t n) const;
  // Takes [start, start + n - 1], which must lie in one free range.
  void take(int64_t start, int64_t n);
  // Gives back [start, start + n - 1], which must be taken, joining it to the free ranges beside
  // it.
  void give(int64_t start, int64_t n);
  // The free ranges in order.
  std::vector<Range> list() const;

 private:
  struct Node {
    int64_t start, end, longest;
    uint32_t prio;
    int left = -1, right = -1;
  };
  int64_t longest(int t) const;
  void update(int t);
  int make(int64_t a, int64_t b);
  // Splits t into the ranges starting before `key` and the others.
  std::pair<int, int> split(int t, int64_t key);
  int merge(int a, int b);
  void insert(int64_t a, int64_t b);
  void erase(int64_t start);
  // The range with the largest start at or before `block`, or -1.
  int at_or_before(int64_t block) const;

  std::vector<Node> nodes_;
  std::vector<int> spare_;
  int root_ = -1;
  uint64_t seed_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace oxa
