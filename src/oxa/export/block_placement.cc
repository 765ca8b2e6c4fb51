#include "oxa/export/block_placement.h"

#include <algorithm>
#include <bit>
#include <string>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/export/free_ranges.h"

namespace oxa {

namespace {

using Range = FreeRanges::Range;
using Ranges = std::vector<Range>;

// Block counts and the total must leave room for the range arithmetic (end + 1, start + n).
void check_block_counts(const std::vector<int64_t>& blocks, int64_t total_blocks) {
  constexpr int64_t kLimit = int64_t(1) << 62;
  if (total_blocks >= kLimit)
    throw ValueError("memory plan: a total of " + std::to_string(total_blocks) + " blocks is too large");
  for (int64_t n : blocks)
    if (n >= kLimit) throw ValueError("memory plan: a layer of " + std::to_string(n) + " blocks is too large");
}

// One pass of the greedy heuristic over a step's free ranges: each range, lowest first, takes
// the largest unplaced layer that fits it (the first of equals), and the rest of the range goes
// on to the next pass. Places into `start` and `out`; false when nothing fitted.
bool greedy_pass(Ranges& open, Ranges& next, std::vector<int>& unmapped, const std::vector<int64_t>& blocks,
                 std::vector<int64_t>& start, Placement& out) {
  bool placed = false;
  next.clear();
  for (auto [a, b] : open) {
    int64_t size = b - a + 1;
    int best = -1;
    for (std::size_t k = 0; k < unmapped.size(); ++k) {
      int64_t n = blocks[static_cast<std::size_t>(unmapped[k])];
      if (n <= size && (best < 0 || n > blocks[static_cast<std::size_t>(unmapped[best])])) best = static_cast<int>(k);
    }
    if (best < 0) {
      next.emplace_back(a, b);
      continue;
    }
    int l = unmapped[static_cast<std::size_t>(best)];
    int64_t n = blocks[static_cast<std::size_t>(l)];
    start[static_cast<std::size_t>(l)] = a;
    out.emplace_back(l, a);
    unmapped.erase(unmapped.begin() + best);
    placed = true;
    if (a + n - 1 != b) next.emplace_back(a + n, b);
  }
  open.swap(next);
  return placed;
}

[[noreturn]] void no_room(int64_t blocks) {
  throw ValueError("memory plan: no free range can hold a layer of " + std::to_string(blocks) + " blocks");
}

}  // namespace

int64_t placement_size(const Placement& p, const std::vector<int64_t>& blocks) {
  int64_t size = 0;
  for (auto [l, s] : p) size = std::max(size, s + blocks[static_cast<std::size_t>(l)]);
  return size;
}

StepList::StepList(const std::vector<std::vector<int>>& steps) {
  std::size_t total = 0;
  for (const auto& step : steps) total += step.size();
  reserve(steps.size(), total);
  for (const auto& step : steps) {
    layers_.insert(layers_.end(), step.begin(), step.end());
    end_step();
  }
}

void StepList::reverse_steps() {
  // Reversing the whole array reverses the order of the steps and each step's layers; reversing
  // each step again puts its layers back.
  std::reverse(layers_.begin(), layers_.end());
  const std::size_t total = layers_.size();
  std::vector<std::size_t> from;
  from.reserve(from_.size());
  for (std::size_t i = from_.size(); i-- > 0;) from.push_back(total - from_[i]);
  from_ = std::move(from);
  for (std::size_t i = 0; i + 1 < from_.size(); ++i)
    std::reverse(layers_.begin() + static_cast<std::ptrdiff_t>(from_[i]),
                 layers_.begin() + static_cast<std::ptrdiff_t>(from_[i + 1]));
}

StepList Lifetimes::step_list() const {
  std::vector<std::vector<int>> out(static_cast<std::size_t>(steps));
  for (int l : meet)
    for (int i = live[static_cast<std::size_t>(l)].first; i <= live[static_cast<std::size_t>(l)].second; ++i)
      out[static_cast<std::size_t>(i)].push_back(l);
  return StepList(out);
}

Lifetimes lifetimes_of(const std::vector<std::vector<int>>& steps, std::size_t n_layers) {
  Lifetimes out;
  out.steps = static_cast<int>(steps.size());
  out.live.assign(n_layers, {0, -1});
  Flags met(n_layers, false);
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (int l : steps[i]) {
      auto& [first, last] = out.live[static_cast<std::size_t>(l)];
      if (!met[static_cast<std::size_t>(l)]) {
        met[static_cast<std::size_t>(l)] = true;
        first = static_cast<int>(i);
        out.meet.push_back(l);
      }
      last = static_cast<int>(i);
    }
  return out;
}

Placement greedy_step_map(const Lifetimes& steps, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  std::vector<int64_t> start(blocks.size(), -1);
  // The layers whose last step is each step, given back after it: those of step i are
  // ending[ending_from[i] .. ending_from[i + 1]), in `meet` order (one array for all steps rather
  // than a list per step: a chain of many layers has as many steps).
  const auto last_step = [&](int l) { return static_cast<std::size_t>(steps.live[static_cast<std::size_t>(l)].second); };
  std::vector<uint32_t> ending_from(static_cast<std::size_t>(steps.steps) + 1, 0);
  for (int l : steps.meet) ++ending_from[last_step(l) + 1];
  for (std::size_t i = 1; i < ending_from.size(); ++i) ending_from[i] += ending_from[i - 1];
  std::vector<int> ending(steps.meet.size());
  {
    std::vector<uint32_t> at(ending_from.begin(), ending_from.end() - 1);
    for (int l : steps.meet) ending[at[last_step(l)]++] = l;
  }
  FreeRanges free(total_blocks);
  Ranges open, next;
  std::vector<int> unmapped;
  std::size_t m = 0;  // the next layer of `meet`
  for (int i = 0; i < steps.steps; ++i) {
    check_interrupt();
    unmapped.clear();
    for (; m < steps.meet.size() && steps.live[static_cast<std::size_t>(steps.meet[m])].first == i; ++m)
      unmapped.push_back(steps.meet[m]);
    if (unmapped.size() == 1) {
      // One layer: the lowest range that holds it.
      const int l = unmapped.front();
      const int64_t n = blocks[static_cast<std::size_t>(l)];
      const int64_t a = free.first_fit(n);
      if (a < 0) no_room(n);
      start[static_cast<std::size_t>(l)] = a;
      out.emplace_back(l, a);
      free.take(a, n);
    } else if (!unmapped.empty()) {
      open = free.list();
      const std::size_t before = out.size();
      while (!unmapped.empty())
        if (!greedy_pass(open, next, unmapped, blocks, start, out)) no_room(blocks[static_cast<std::size_t>(unmapped.front())]);
      for (std::size_t k = before; k < out.size(); ++k) free.take(out[k].second, blocks[static_cast<std::size_t>(out[k].first)]);
    }
    for (uint32_t k = ending_from[static_cast<std::size_t>(i)]; k < ending_from[static_cast<std::size_t>(i) + 1]; ++k) {
      const int l = ending[k];
      if (start[static_cast<std::size_t>(l)] >= 0) free.give(start[static_cast<std::size_t>(l)], blocks[static_cast<std::size_t>(l)]);
    }
  }
  return out;
}

namespace {

// What the largest-first heuristic over lifetimes knows of a placed layer that meets the layer
// being placed: its blocks and its steps.
struct Met {
  int64_t first_block, last_block;
  int first_step, last_step;
};

// Whether some step of [from, to] is covered by the steps of the layers in `a` (all of [from,
// to] when `a` is null) and by none of those in `b`.
bool covered_but_not_by(const std::vector<const Met*>* a, const std::vector<const Met*>& b, int from, int to) {
  std::vector<std::pair<int, int>> in, out;
  if (a) {
    for (const Met* m : *a) in.emplace_back(std::max(from, m->first_step), std::min(to, m->last_step));
  } else {
    in.emplace_back(from, to);
  }
  for (const Met* m : b) out.emplace_back(std::max(from, m->first_step), std::min(to, m->last_step));
  std::sort(out.begin(), out.end());
  // The steps of [from, to] that no interval of `out` covers, as intervals in order.
  std::vector<std::pair<int, int>> open;
  int next = from;
  for (auto [s, e] : out) {
    if (s > next) open.emplace_back(next, s - 1);
    next = std::max(next, e + 1);
  }
  if (next <= to) open.emplace_back(next, to);
  for (auto [s, e] : in)
    for (auto [os, oe] : open)
      if (s <= oe && os <= e) return true;
  return false;
}

}  // namespace

std::optional<Placement> largest_first_map(const Lifetimes& steps, const std::vector<int64_t>& blocks,
                                           int64_t total_blocks, int64_t max_work) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  const std::size_t n_layers = blocks.size();
  std::vector<int64_t> start(n_layers, -1);
  std::vector<int> order;
  for (std::size_t l = 0; l < n_layers; ++l)
    if (blocks[l] > 0 && steps.live[l].first <= steps.live[l].second) order.push_back(static_cast<int>(l));
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return blocks[a] > blocks[b]; });
  std::vector<int> placed;
  std::vector<Met> met;
  std::vector<const Met*> by_end, ending, starting;
  int64_t work = 0;
  for (int layer : order) {
    check_interrupt();
    const int64_t n = blocks[static_cast<std::size_t>(layer)];
    // Named, not bound as a structured binding: the lambda below reads them (clang before 16
    // cannot capture a structured binding).
    const int from = steps.live[static_cast<std::size_t>(layer)].first;
    const int to = steps.live[static_cast<std::size_t>(layer)].second;
    // The placed layers live in some step the layer is live in, by first block.
    met.clear();
    for (int p : placed)
      if (const auto [pf, pt] = steps.live[static_cast<std::size_t>(p)]; pf <= to && from <= pt)
        met.push_back(Met{start[static_cast<std::size_t>(p)], start[static_cast<std::size_t>(p)] + blocks[static_cast<std::size_t>(p)] - 1, pf, pt});
    work += static_cast<int64_t>(placed.size()) + static_cast<int64_t>(met.size()) * 2 * (1 + std::bit_width(met.size()));
    if (max_work >= 0 && work > max_work) return std::nullopt;
    std::sort(met.begin(), met.end(), [](const Met& a, const Met& b) { return a.first_block < b.first_block; });
    by_end.clear();
    for (const Met& m : met) by_end.push_back(&m);
    std::sort(by_end.begin(), by_end.end(), [](const Met* a, const Met* b) { return a->last_block < b->last_block; });
    // The blocks free in every one of its steps form gaps between the blocks of the layers met.
    // A layer can only start where some step has a free range of more than its blocks begin
    // (a candidate) and must fit in every step: so at the lowest block of such a gap, when the
    // gap holds more blocks than the layer, or exactly as many and some step both holds the
    // block before the gap (or the gap begins the arena) and leaves the block after it free.
    auto qualifies = [&](int64_t g0, int64_t g1) {
      const int64_t len = g1 - g0 + 1;
      if (len < n) return false;
      if (len > n) return true;
      if (g1 >= total_blocks) return false;
      ending.clear();
      starting.clear();
      for (auto it = std::lower_bound(by_end.begin(), by_end.end(), g0 - 1,
                                      [](const Met* m, int64_t v) { return m->last_block < v; });
           it != by_end.end() && (*it)->last_block == g0 - 1; ++it)
        ending.push_back(*it);
      for (auto it = std::lower_bound(met.begin(), met.end(), g1 + 1,
                                      [](const Met& m, int64_t v) { return m.first_block < v; });
           it != met.end() && it->first_block == g1 + 1; ++it)
        starting.push_back(&*it);
      return covered_but_not_by(g0 == 0 ? nullptr : &ending, starting, from, to);
    };
    int64_t chosen = -1, reach = -1;
    for (const Met& m : met) {
      if (m.first_block > reach + 1 && qualifies(reach + 1, m.first_block - 1)) {
        chosen = reach + 1;
        break;
      }
      reach = std::max(reach, m.last_block);
    }
    if (chosen < 0 && reach < total_blocks && qualifies(reach + 1, total_blocks)) chosen = reach + 1;
    if (chosen < 0) no_room(n);
    start[static_cast<std::size_t>(layer)] = chosen;
    out.emplace_back(layer, chosen);
    placed.push_back(layer);
  }
  return out;
}

Placement largest_first_map(const Lifetimes& steps, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  return *largest_first_map(steps, blocks, total_blocks, -1);
}

}  // namespace oxa
