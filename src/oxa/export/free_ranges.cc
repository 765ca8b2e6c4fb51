/*
 * Free ranges live as treap nodes in one vector and link to each other by index, with -1 for no
 * node. Searches descend from the root. Changes to the tree go through split and merge, which
 * refresh each touched node's longest range on the way back up, so first_fit can rule out a
 * subtree without entering it.
 */
#include "oxa/export/free_ranges.h"

#include <algorithm>

namespace oxa {

FreeRanges::FreeRanges(int64_t total) { root_ = make(0, total); }

int64_t FreeRanges::first_fit(int64_t n) const {
  int t = root_;
  while (t >= 0) {
    const Node& x = nodes_[static_cast<std::size_t>(t)];
    // The left subtree holds lower starts, so it is tried before the node itself, and the right
    // one last; this order makes the result the lowest fit.
    if (x.left >= 0 && longest(x.left) >= n) t = x.left;
    else if (x.end - x.start + 1 >= n) return x.start;
    else if (x.right >= 0 && longest(x.right) >= n) t = x.right;
    else return -1;
  }
  return -1;
}

void FreeRanges::take(int64_t start, int64_t n) {
  if (n <= 0) return;
  const int r = at_or_before(start);
  // The bounds are copied because erase puts the node on the spare list and the next insert may
  // overwrite it. With [0, 9] free, take(3, 4) leaves [0, 2] and [7, 9].
  const Range range{nodes_[static_cast<std::size_t>(r)].start, nodes_[static_cast<std::size_t>(r)].end};
  erase(range.first);
  if (range.first < start) insert(range.first, start - 1);
  if (start + n - 1 < range.second) insert(start + n, range.second);
}

// With [0, 2] and [7, 9] free, give(3, 4) absorbs both neighbours and inserts [0, 9].
void FreeRanges::give(int64_t start, int64_t n) {
  if (n <= 0) return;
  int64_t a = start, b = start + n - 1;
  if (const int before = at_or_before(start - 1); before >= 0 && nodes_[static_cast<std::size_t>(before)].end == start - 1) {
    a = nodes_[static_cast<std::size_t>(before)].start;
    erase(a);
  }
  if (const int after = at_or_before(b + 1); after >= 0 && nodes_[static_cast<std::size_t>(after)].start == b + 1) {
    b = nodes_[static_cast<std::size_t>(after)].end;
    // b already holds the merged end here, so the neighbour's first block is computed again from
    // start and n.
    erase(start + n);
  }
  insert(a, b);
}

std::vector<FreeRanges::Range> FreeRanges::list() const {
  // In order, without recursion (a treap's depth is only expected to be logarithmic).
  std::vector<Range> out;
  std::vector<int> stack;
  int t = root_;
  while (t >= 0 || !stack.empty()) {
    while (t >= 0) {
      stack.push_back(t);
      t = nodes_[static_cast<std::size_t>(t)].left;
    }
    t = stack.back();
    stack.pop_back();
    out.emplace_back(nodes_[static_cast<std::size_t>(t)].start, nodes_[static_cast<std::size_t>(t)].end);
    t = nodes_[static_cast<std::size_t>(t)].right;
  }
  return out;
}

int64_t FreeRanges::longest(int t) const { return t < 0 ? -1 : nodes_[static_cast<std::size_t>(t)].longest; }

void FreeRanges::update(int t) {
  Node& x = nodes_[static_cast<std::size_t>(t)];
  x.longest = std::max({x.end - x.start + 1, longest(x.left), longest(x.right)});
}

int FreeRanges::make(int64_t a, int64_t b) {
  seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
  int t;
  if (!spare_.empty()) {
    t = spare_.back();
    spare_.pop_back();
  } else {
    t = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
  }
  // Assigning a fresh Node also resets both children to -1, which a reused slot needs because
  // erase leaves its old links in place.
  nodes_[static_cast<std::size_t>(t)] = Node{a, b, b - a + 1, static_cast<uint32_t>(seed_ >> 33)};
  return t;
}

std::pair<int, int> FreeRanges::split(int t, int64_t key) {
  if (t < 0) return {-1, -1};
  Node& x = nodes_[static_cast<std::size_t>(t)];
  if (x.start < key) {
    auto [l, r] = split(x.right, key);
    nodes_[static_cast<std::size_t>(t)].right = l;
    update(t);
    return {t, r};
  }
  auto [l, r] = split(x.left, key);
  nodes_[static_cast<std::size_t>(t)].left = r;
  update(t);
  return {l, t};
}

// Every start in a must lie before every start in b; the higher priority becomes the root.
int FreeRanges::merge(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  if (nodes_[static_cast<std::size_t>(a)].prio > nodes_[static_cast<std::size_t>(b)].prio) {
    nodes_[static_cast<std::size_t>(a)].right = merge(nodes_[static_cast<std::size_t>(a)].right, b);
    update(a);
    return a;
  }
  nodes_[static_cast<std::size_t>(b)].left = merge(a, nodes_[static_cast<std::size_t>(b)].left);
  update(b);
  return b;
}

void FreeRanges::insert(int64_t a, int64_t b) {
  auto [l, r] = split(root_, a);
  root_ = merge(merge(l, make(a, b)), r);
}

void FreeRanges::erase(int64_t start) {
  auto [l, r] = split(root_, start);
  // Starts are unique, so m is a single node, or -1 when no range begins at start.
  auto [m, rest] = split(r, start + 1);
  if (m >= 0) spare_.push_back(m);
  root_ = merge(l, rest);
}

int FreeRanges::at_or_before(int64_t block) const {
  int t = root_, found = -1;
  while (t >= 0) {
    const Node& x = nodes_[static_cast<std::size_t>(t)];
    if (x.start <= block) {
      found = t;
      t = x.right;
    } else {
      t = x.left;
    }
  }
  return found;
}

}  // namespace oxa
