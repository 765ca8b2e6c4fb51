/*
 * Turns a list of nodes and their operands into an order in which producers come before readers,
 * in two ways: an iterative depth-first walk from given roots, and repeated choice of the
 * lowest-ranked node that is ready. Both work on the flat operand table of NodeReads, skip
 * operands outside 0 to n - 1, and finish by appending the nodes they could not reach, so the
 * result holds each node once even when the graph has a cycle.
 */
#include "oxa/import/node_order.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "oxa/core/errors.h"

namespace oxa::importer {

// A node's operands end where the next node's begin, and the last node's end with the table. With
// start_ = {0, 0, 2} and three producers, node 0 has none, node 1 has entries 0 and 1, and node 2
// has entry 2.
std::span<const int64_t> NodeReads::producers(int64_t node) const {
  const auto k = static_cast<std::size_t>(node);
  const auto from = static_cast<std::size_t>(start_[k]);
  const std::size_t to = k + 1 < start_.size() ? static_cast<std::size_t>(start_[k + 1]) : producers_.size();
  return std::span<const int64_t>(producers_).subspan(from, to - from);
}

namespace {

// The nodes no walk reached, in the order listed.
void append_unreached(std::vector<int64_t>& order, const std::vector<char>& reached) {
  for (std::size_t k = 0; k < reached.size(); ++k)
    if (!reached[k]) order.push_back(static_cast<int64_t>(k));
}

}  // namespace

std::vector<int64_t> depth_first_order(const NodeReads& reads, std::span<const int64_t> roots,
                                       const std::function<bool(int64_t, int64_t)>& sink_before) {
  const int64_t n = reads.size();
  std::vector<int64_t> order;
  order.reserve(static_cast<std::size_t>(n));
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  // (a node, and the next of its operands to look at)
  std::vector<std::pair<int64_t, std::size_t>> stack;
  const auto walk = [&](int64_t root) {
    if (root < 0 || root >= n || seen[static_cast<std::size_t>(root)]) return;
    // Marked when pushed, not when placed: an operand still on the stack is then skipped, so a
    // cycle cannot keep the walk going. Without a cycle, a seen operand is already in the order.
    seen[static_cast<std::size_t>(root)] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const std::span<const int64_t> operands = reads.producers(node);
      while (next < operands.size() &&
             (operands[next] < 0 || operands[next] >= n || seen[static_cast<std::size_t>(operands[next])]))
        ++next;
      // A node is placed only once its operands are used up, which puts it after all of them.
      if (next == operands.size()) {
        order.push_back(node);
        stack.pop_back();
        continue;
      }
      const int64_t p = operands[next++];
      seen[static_cast<std::size_t>(p)] = 1;
      stack.emplace_back(p, 0);  // (invalidates node and next: the loop takes them again)
    }
  };
  for (const int64_t r : roots) walk(r);
  if (static_cast<int64_t>(order.size()) == n) return order;
  // What reaches no output: each node that nothing reads ends such a part.
  std::vector<char> read(static_cast<std::size_t>(n), 0);
  for (int64_t k = 0; k < n; ++k)
    for (const int64_t p : reads.producers(k))
      if (p >= 0 && p < n) read[static_cast<std::size_t>(p)] = 1;
  std::vector<int64_t> sinks;
  for (int64_t k = 0; k < n; ++k)
    if (!seen[static_cast<std::size_t>(k)] && !read[static_cast<std::size_t>(k)]) sinks.push_back(k);
  std::stable_sort(sinks.begin(), sinks.end(), sink_before);
  for (const int64_t s : sinks) walk(s);
  append_unreached(order, seen);
  return order;
}

std::vector<int64_t> ranked_order(const NodeReads& reads, std::span<const int64_t> rank) {
  const int64_t n = reads.size();
  if (static_cast<int64_t>(rank.size()) != n) throw ValueError("ranked_order: one rank per node is needed");
  // Per node, its operands' producers not yet placed (each counted once) and its readers.
  std::vector<int64_t> waiting(static_cast<std::size_t>(n), 0);
  std::vector<int64_t> reader_start(static_cast<std::size_t>(n) + 1, 0);
  // The last node counted as a reader of each producer. Since k only rises, this is enough to spot
  // a repeated operand: a node that reads p twice waits for p once, matching the single decrement
  // it gets when p is placed.
  std::vector<int64_t> last_reader(static_cast<std::size_t>(n), -1);
  for (int64_t k = 0; k < n; ++k)
    for (const int64_t p : reads.producers(k))
      if (p >= 0 && p < n && last_reader[static_cast<std::size_t>(p)] != k) {
        last_reader[static_cast<std::size_t>(p)] = k;
        ++waiting[static_cast<std::size_t>(k)];
        ++reader_start[static_cast<std::size_t>(p) + 1];
      }
  // The counts were stored one place up, so the running sums give where each node's readers begin:
  // reader counts 2, 0, 1 become {0, 2, 2, 3}, and node 2 has its reader at index 2.
  for (std::size_t k = 1; k < reader_start.size(); ++k) reader_start[k] += reader_start[k - 1];
  std::vector<int64_t> readers(static_cast<std::size_t>(reader_start.back()));
  {
    std::vector<int64_t> next(reader_start.begin(), reader_start.end() - 1);
    // The second pass must pass over the same repeats as the first. With the old marks left in,
    // the last reader of each producer would look like a repeat and be dropped.
    std::fill(last_reader.begin(), last_reader.end(), -1);
    for (int64_t k = 0; k < n; ++k)
      for (const int64_t p : reads.producers(k))
        if (p >= 0 && p < n && last_reader[static_cast<std::size_t>(p)] != k) {
          last_reader[static_cast<std::size_t>(p)] = k;
          readers[static_cast<std::size_t>(next[static_cast<std::size_t>(p)]++)] = k;
        }
  }
  using Entry = std::pair<int64_t, int64_t>;  // (rank, node): the lowest first
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
  for (int64_t k = 0; k < n; ++k)
    if (waiting[static_cast<std::size_t>(k)] == 0) ready.emplace(rank[static_cast<std::size_t>(k)], k);
  std::vector<int64_t> order;
  order.reserve(static_cast<std::size_t>(n));
  std::vector<char> placed(static_cast<std::size_t>(n), 0);
  while (!ready.empty()) {
    const int64_t k = ready.top().second;
    ready.pop();
    order.push_back(k);
    placed[static_cast<std::size_t>(k)] = 1;
    for (int64_t i = reader_start[static_cast<std::size_t>(k)]; i < reader_start[static_cast<std::size_t>(k) + 1]; ++i) {
      const int64_t r = readers[static_cast<std::size_t>(i)];
      // The count reaches zero once, so a node is queued once; on a cycle it never does, and the
      // node is left for append_unreached.
      if (--waiting[static_cast<std::size_t>(r)] == 0) ready.emplace(rank[static_cast<std::size_t>(r)], r);
    }
  }
  append_unreached(order, placed);
  return order;
}

}  // namespace oxa::importer
