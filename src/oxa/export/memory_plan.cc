#include "oxa/export/memory_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/hash_index.h"
#include "oxa/export/layer_map.h"

namespace oxa {

using namespace std::string_view_literals;

const std::string* copy_target(const NodeData& d) {
  const Value* op = d.find("op");
  if (!op || !std::holds_alternative<std::string>(*op) || std::get<std::string>(*op) != "copy"sv)
    return nullptr;
  const Value* target = d.find("target");
  if (!target || !std::holds_alternative<std::string>(*target)) return nullptr;
  return &std::get<std::string>(*target);
}

namespace {

using Range = std::pair<int64_t, int64_t>;  // first and last block, both inclusive
using Ranges = std::vector<Range>;

constexpr std::size_t kNoPos = KeyPositions::npos;

// Keys that name an operand of some op of the vocabulary (`values` among them, a list of
// names). A layer's read is counted by key alone, whatever its op: any other key whose text
// happens to equal a layer's name is a parameter, not a read.
class OperandKeys {
 public:
  OperandKeys() {
    for (const OpInfo& info : all_ops())
      for (std::string_view k : info.operands)
        if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) {
          keys_.push_back(k);
          longest_ = std::max(longest_, k.size());
        }
  }
  bool contains(std::string_view key) const {
    if (key.empty() || key.size() > longest_) return false;
    for (std::string_view k : keys_)
      if (k.size() == key.size() && k[0] == key[0] && k == key) return true;
    return false;
  }

 private:
  std::vector<std::string_view> keys_;
  std::size_t longest_ = 0;
};

bool is_any_operand_key(std::string_view key) {
  static const OperandKeys keys;
  return keys.contains(key);
}

// Removes the blocks of a placed layer from the first free range that holds them.
void cut_out(Ranges& open, int64_t start, int64_t n) {
  int64_t end = start + n - 1;
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto [a, b] = open[i];
    if (a <= start && end <= b) {
      if (a != start && b != end) {
        open[i].second = start - 1;
        open.insert(open.begin() + static_cast<std::ptrdiff_t>(i) + 1, Range{end + 1, b});
      } else if (a != start) {
        open[i].second = start - 1;
      } else if (b != end) {
        open[i].first = end + 1;
      } else {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
}

// Block counts and the total must leave room for the range arithmetic (end + 1, start + n).
void check_block_counts(const std::vector<int64_t>& blocks, int64_t total_blocks) {
  constexpr int64_t kLimit = int64_t(1) << 62;
  if (total_blocks >= kLimit)
    throw ValueError("memory plan: a total of " + std::to_string(total_blocks) + " blocks is too large");
  for (int64_t n : blocks)
    if (n >= kLimit) throw ValueError("memory plan: a layer of " + std::to_string(n) + " blocks is too large");
}

// The work the largest-first heuristic may do for one plan (comparisons of a layer with the
// layers placed before it), a few seconds of CPU.
constexpr int64_t kLargestFirstWork = int64_t{1} << 31;

int64_t ceil_div(int64_t num, int64_t den) { return num / den + (num % den != 0 ? 1 : 0); }

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Node name -> position in a list of distinct names; `name_at(p)` gives the name at p.
template <class NameAt>
class PositionIndex {
 public:
  PositionIndex(std::size_t count, NameAt name_at) : name_at_(name_at) { index_.assign(count, name_at_); }
  // kNoPos when the name is not in the list.
  std::size_t find(std::string_view name) const { return index_.find(name, name_at_); }

 private:
  NameAt name_at_;
  KeyPositions index_;
};

// The write order as positions into a topological order of `data.size()` nodes whose names are
// name_at(p); nothing when it is the topological order itself (no copy waits for its target).
template <class Data, class NameAt>
std::optional<std::vector<std::size_t>> copies_after_targets(NameAt name_at,
                                                             const std::vector<Data*>& data) {
  const std::size_t n = data.size();
  if (std::none_of(data.begin(), data.end(), [](const Data* d) { return copy_target(*d) != nullptr; }))
    return std::nullopt;
  const PositionIndex pos(n, name_at);
  std::vector<std::size_t> out;
  out.reserve(n);
  std::vector<char> seen(n, 0);
  // Copies waiting for their target, by the target's position.
  std::unordered_map<std::size_t, std::vector<std::size_t>> waiting;
  auto emit = [&](std::size_t i, auto&& self) -> void {
    out.push_back(i);
    seen[i] = 1;
    auto it = waiting.find(i);
    if (it == waiting.end()) return;
    std::vector<std::size_t> ready = std::move(it->second);
    waiting.erase(it);
    for (std::size_t c : ready) self(c, self);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* t = copy_target(*data[i])) {
      std::size_t target = pos.find(*t);
      if (*t != name_at(i) && target != kNoPos && !seen[target]) {
        waiting[target].push_back(i);
        continue;
      }
    }
    emit(i, emit);
  }
  // Copies whose target never came (a target waiting on its own copy): in topological order.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i]) {
      out.push_back(i);
      seen[i] = 1;
    }
  return out;
}

template <class T>
void permute(std::vector<T>& v, const std::vector<std::size_t>& positions) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t p : positions) out.push_back(std::move(v[p]));
  v = std::move(out);
}

// Puts a node sequence into the order of `positions` (new position -> old), predecessor
// positions included.
void permute(NodeSequence& seq, const std::vector<std::size_t>& positions) {
  permute(seq.names, positions);
  permute(seq.nodes, positions);
  std::vector<uint32_t> now(positions.size());  // old position -> new
  for (std::size_t q = 0; q < positions.size(); ++q) now[positions[q]] = static_cast<uint32_t>(q);
  std::vector<uint32_t> from{0}, preds;
  from.reserve(seq.pred_from.size());
  preds.reserve(seq.preds.size());
  for (std::size_t p : positions) {
    for (uint32_t old = seq.pred_from[p]; old < seq.pred_from[p + 1]; ++old) preds.push_back(now[seq.preds[old]]);
    from.push_back(static_cast<uint32_t>(preds.size()));
  }
  seq.pred_from = std::move(from);
  seq.preds = std::move(preds);
}

// Node name -> position in a node sequence. Most names a plan resolves are those of the reader's
// predecessors, which the sequence gives by position; the others are few (outputs, saved layers,
// reads without an edge). Those go through the graph's own index and a scan of the sequence
// (from the end, where the outputs are), until there have been enough of them to pay for an
// index of the sequence's names.
class Positions {
 public:
  Positions(const Graph& g, const NodeSequence& seq) : g_(g), seq_(seq) {}

  // kNoPos when no node has the name.
  std::size_t find(std::string_view name) {
    if (index_) return index_->find(name);
    if (++scans_ > kScans) {
      index_.emplace(seq_.size(), NameAt{&seq_});
      return index_->find(name);
    }
    const NodeData* d = g_.find(name);
    if (!d) return kNoPos;
    for (std::size_t p = seq_.size(); p-- > 0;)
      if (seq_.nodes[p] == d) return p;
    return kNoPos;
  }
  // The position of `name` when it names a predecessor of the node at `reader`, found among
  // those; else as find.
  std::size_t find(std::string_view name, std::size_t reader) {
    for (uint32_t q : seq_.predecessors(reader))
      if (*seq_.names[q] == name) return q;
    return find(name);
  }

 private:
  static constexpr int kScans = 8;
  struct NameAt {
    const NodeSequence* seq;
    std::string_view operator()(std::size_t p) const { return *seq->names[p]; }
  };
  const Graph& g_;
  const NodeSequence& seq_;
  int scans_ = 0;
  std::optional<PositionIndex<NameAt>> index_;
};

// The free ranges of an arena of blocks [0, total] as a treap keyed by each range's first block,
// each node holding the longest range beneath it: the lowest range of at least n blocks is found
// in one descent, and a layer's blocks are taken or given back in O(log n).
class FreeRanges {
 public:
  explicit FreeRanges(int64_t total) { root_ = make(0, total); }

  // The first block of the lowest range of at least `n` blocks, or -1.
  int64_t first_fit(int64_t n) const {
    int t = root_;
    while (t >= 0) {
      const Node& x = nodes_[static_cast<std::size_t>(t)];
      if (x.left >= 0 && longest(x.left) >= n) t = x.left;
      else if (x.end - x.start + 1 >= n) return x.start;
      else if (x.right >= 0 && longest(x.right) >= n) t = x.right;
      else return -1;
    }
    return -1;
  }
  // Takes [start, start + n - 1], which lies in one free range.
  void take(int64_t start, int64_t n) {
    if (n <= 0) return;
    const int r = at_or_before(start);
    const Range range{nodes_[static_cast<std::size_t>(r)].start, nodes_[static_cast<std::size_t>(r)].end};
    erase(range.first);
    if (range.first < start) insert(range.first, start - 1);
    if (start + n - 1 < range.second) insert(start + n, range.second);
  }
  // Gives back [start, start + n - 1], joining it to the free ranges beside it.
  void give(int64_t start, int64_t n) {
    if (n <= 0) return;
    int64_t a = start, b = start + n - 1;
    if (const int before = at_or_before(start - 1); before >= 0 && nodes_[static_cast<std::size_t>(before)].end == start - 1) {
      a = nodes_[static_cast<std::size_t>(before)].start;
      erase(a);
    }
    if (const int after = at_or_before(b + 1); after >= 0 && nodes_[static_cast<std::size_t>(after)].start == b + 1) {
      b = nodes_[static_cast<std::size_t>(after)].end;
      erase(start + n);
    }
    insert(a, b);
  }
  // The free ranges in order.
  Ranges list() const {
    Ranges out;
    walk(root_, out);
    return out;
  }

 private:
  struct Node {
    int64_t start, end, longest;
    uint32_t prio;
    int left = -1, right = -1;
  };
  int64_t longest(int t) const { return t < 0 ? -1 : nodes_[static_cast<std::size_t>(t)].longest; }
  void update(int t) {
    Node& x = nodes_[static_cast<std::size_t>(t)];
    x.longest = std::max({x.end - x.start + 1, longest(x.left), longest(x.right)});
  }
  int make(int64_t a, int64_t b) {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    int t;
    if (!spare_.empty()) {
      t = spare_.back();
      spare_.pop_back();
    } else {
      t = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[static_cast<std::size_t>(t)] = Node{a, b, b - a + 1, static_cast<uint32_t>(seed_ >> 33)};
    return t;
  }
  // Splits t into the ranges starting before `key` and the others.
  std::pair<int, int> split(int t, int64_t key) {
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
  int merge(int a, int b) {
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
  void insert(int64_t a, int64_t b) {
    auto [l, r] = split(root_, a);
    root_ = merge(merge(l, make(a, b)), r);
  }
  void erase(int64_t start) {
    auto [l, r] = split(root_, start);
    auto [m, rest] = split(r, start + 1);
    if (m >= 0) spare_.push_back(m);
    root_ = merge(l, rest);
  }
  // The range with the largest start at or before `block`, or -1.
  int at_or_before(int64_t block) const {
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
  void walk(int t, Ranges& out) const {
    // In order, without recursion (a treap's depth is only expected to be logarithmic).
    std::vector<int> stack;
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
  }

  std::vector<Node> nodes_;
  std::vector<int> spare_;
  int root_ = -1;
  uint64_t seed_ = 0x9E3779B97F4A7C15ULL;
};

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

Placement greedy_step_map(const std::vector<std::vector<int>>& steps,
                          const std::vector<int64_t>& blocks, int64_t total_blocks) {
  return greedy_step_map(StepList(steps), blocks, total_blocks);
}

Placement largest_first_map(const std::vector<std::vector<int>>& steps,
                            const std::vector<int64_t>& blocks, int64_t total_blocks) {
  return largest_first_map(StepList(steps), blocks, total_blocks);
}

Placement greedy_step_map(const StepList& steps, const std::vector<int64_t>& blocks,
                          int64_t total_blocks) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  std::vector<int64_t> start(blocks.size(), -1);
  Ranges open, next;
  std::vector<int> unmapped;
  for (std::span<const int> step : steps) {
    open.assign(1, Range{0, total_blocks});
    unmapped.clear();
    for (int l : step) {
      if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      else if (std::find(unmapped.begin(), unmapped.end(), l) == unmapped.end()) unmapped.push_back(l);
    }
    while (!unmapped.empty())
      if (!greedy_pass(open, next, unmapped, blocks, start, out)) no_room(blocks[static_cast<std::size_t>(unmapped.front())]);
  }
  return out;
}

Placement largest_first_map(const StepList& steps, const std::vector<int64_t>& blocks,
                            int64_t total_blocks) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  const std::size_t n_layers = blocks.size();
  std::vector<int64_t> start(n_layers, -1);
  // The steps that list each layer: those of layer l are steps_of[first[l] .. first[l + 1]).
  std::vector<std::size_t> first(n_layers + 1, 0);
  std::vector<int> last_step(n_layers, -1);
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (int l : steps[i])
      if (last_step[static_cast<std::size_t>(l)] != static_cast<int>(i)) {
        last_step[static_cast<std::size_t>(l)] = static_cast<int>(i);
        ++first[static_cast<std::size_t>(l) + 1];
      }
  for (std::size_t l = 0; l < n_layers; ++l) first[l + 1] += first[l];
  std::vector<int> steps_of(first[n_layers]);
  {
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    std::fill(last_step.begin(), last_step.end(), -1);
    for (std::size_t i = 0; i < steps.size(); ++i)
      for (int l : steps[i])
        if (last_step[static_cast<std::size_t>(l)] != static_cast<int>(i)) {
          last_step[static_cast<std::size_t>(l)] = static_cast<int>(i);
          steps_of[fill[static_cast<std::size_t>(l)]++] = static_cast<int>(i);
        }
  }
  // Largest first, the lower index first among equals; layers of no blocks are not placed.
  std::vector<int> order;
  for (std::size_t l = 0; l < n_layers; ++l)
    if (blocks[l] > 0) order.push_back(static_cast<int>(l));
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return blocks[a] > blocks[b]; });
  std::vector<Ranges> step_blocks;  // the free ranges of each step of the layer being placed
  std::vector<int64_t> candidates;
  for (int largest : order) {
    const int64_t largest_blocks = blocks[static_cast<std::size_t>(largest)];
    const std::size_t from = first[static_cast<std::size_t>(largest)];
    const std::size_t count = first[static_cast<std::size_t>(largest) + 1] - from;
    if (step_blocks.size() < count) step_blocks.resize(count);
    candidates.clear();
    for (std::size_t k = 0; k < count; ++k) {
      Ranges& open = step_blocks[k];
      open.assign(1, Range{0, total_blocks});
      for (int l : steps[static_cast<std::size_t>(steps_of[from + k])])
        if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      for (auto [a, b] : open)
        if (b - a + 1 > largest_blocks &&
            std::find(candidates.begin(), candidates.end(), a) == candidates.end())
          candidates.push_back(a);
    }
    std::sort(candidates.begin(), candidates.end());
    // The lowest candidate that fits in every step the layer is live in (a sole candidate too:
    // one that does not fit would share blocks with a live layer).
    int64_t chosen = -1;
    for (int64_t p : candidates) {
      bool fits = std::all_of(step_blocks.begin(), step_blocks.begin() + static_cast<std::ptrdiff_t>(count),
                              [&](const Ranges& open) {
        return std::any_of(open.begin(), open.end(), [&](const Range& r) {
          return r.first <= p && p + largest_blocks - 1 <= r.second;
        });
      });
      if (fits) {
        chosen = p;
        break;
      }
    }
    if (chosen < 0) no_room(largest_blocks);
    start[static_cast<std::size_t>(largest)] = chosen;
    out.emplace_back(largest, chosen);
  }
  return out;
}

StepList Lifetimes::step_list() const {
  std::vector<std::vector<int>> out(static_cast<std::size_t>(steps));
  for (int l : meet)
    for (int i = live[static_cast<std::size_t>(l)].first; i <= live[static_cast<std::size_t>(l)].second; ++i)
      out[static_cast<std::size_t>(i)].push_back(l);
  return StepList(out);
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

std::vector<std::string> write_order(const Graph& g) {
  std::vector<std::string> topo = g.topological_sort();
  std::vector<const NodeData*> data;
  data.reserve(topo.size());
  for (const auto& n : topo) data.push_back(&g.node(n));
  auto name_at = [&](std::size_t p) { return std::string_view(topo[p]); };
  if (auto positions = copies_after_targets(name_at, data)) permute(topo, *positions);
  return topo;
}

NodeOrder write_sequence(Graph& g) {
  NodeOrder order = g.topological_order();
  // Whether there is a copy at all, told by the graph's nodes filed by op without reading every
  // node: with none, the write order is the topological order. The filing raises for a node
  // without an op (or whose op is no string); that error may be dropped here, because it only
  // leaves the question open and loses nothing:
  // - the order is then made by the walk below, which reads each node's op without raising
  //   (copy_target), so it is the same order either way;
  // - the node is not let through: the planner and the writer loop read every node's op and
  //   raise for it there, unless a plug-in writer removes or mends the node before the loop
  //   reaches it, which the writer loop allows and an error raised here would forbid.
  bool copies = true;
  try {
    copies = !g.nodes_with_op({"copy"}).empty();
  } catch (const Error&) {
    // the question stays open (see above): every node is read below
  }
  if (!copies) return order;
  auto name_at = [&](std::size_t p) { return std::string_view(*order.names[p]); };
  if (auto positions = copies_after_targets(name_at, order.nodes)) permute(order, *positions);
  return order;
}

MemoryPlan plan_memory(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                       bool opt_map, const std::vector<std::string>& save_layers) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  return plan_memory(g, write_sequence(g), outputs, block_size, opt_map, save_layers);
}

namespace {

constexpr uint32_t kNoRead = std::numeric_limits<uint32_t>::max();

// The first node up a chain of reshapes (through their `input` keys) that is not a reshape, or
// the first name on it that is no node; with its position (kNoPos for no node). The chain starts
// at `name`, whose position is `p`.
std::pair<std::string_view, std::size_t> origin_of(const NodeOrder& order, Positions& pos, std::string_view name,
                                                   std::size_t p) {
  std::unordered_set<std::size_t> visited;
  while (true) {
    if (p == kNoPos) return {name, p};
    const NodeData& d = *order.nodes[p];
    if (d.op() != "reshape"sv) return {name, p};
    if (!visited.insert(p).second) throw ValueError("reshape chain through node " + std::string(name) + " forms a cycle");
    name = d.get_str("input");
    p = pos.find(name, p);
  }
}

// Step 1: the positions of the saved layers that exist (a warning for each that does not), each
// reshape replaced by its origin.
std::vector<std::size_t> saved_positions(const NodeOrder& order, Positions& pos,
                                         const std::vector<std::string>& save_layers) {
  std::vector<std::pair<std::string_view, std::size_t>> found;  // (name, position)
  for (const auto& s : save_layers) {
    const std::size_t p = pos.find(s);
    if (p == kNoPos) {
      print_line("WARNING: specified saved layer '" + s + "' is not in graph");
      continue;
    }
    found.emplace_back(s, p);
  }
  std::vector<std::size_t> out;
  out.reserve(found.size());
  for (const auto& [name, p] : found) out.push_back(origin_of(order, pos, name, p).second);
  return out;
}

// What the plan reads of a node, in one walk over its keys: its op, output shape, datatype and
// the entries under operand keys (in key order). A missing key or one of another kind is left
// to the typed read, which raises as it should.
struct NodeKeys {
  const Value* op = nullptr;
  const Value* shape = nullptr;
  const Value* datatype = nullptr;
  std::vector<const NodeData::Entry*> operands;

  void read(const NodeData& d) {
    op = shape = datatype = nullptr;
    operands.clear();
    for (const auto& entry : d) {
      const std::string& key = entry.key();
      if (key == "op"sv) {
        op = &entry.value();
        // Nothing else of a node that is no layer is read.
        if (const auto* s = std::get_if<std::string>(op); s && (*s == "constant"sv || *s == "copy"sv || *s == "reshape"sv))
          break;
      } else if (key == "output_shape"sv) shape = &entry.value();
      else if (key == "datatype"sv) datatype = &entry.value();
      else if (is_any_operand_key(key)) operands.push_back(&entry);
    }
  }
};

// The blocks that the output of layer `n` (its keys read into `keys`) takes: its elements times
// their size (1 byte for int8 and uint8, the type's size above 4 bytes, else 4), rounded up to
// whole blocks. ValueError for an output without elements, a negative extent, or a size past
// the plan's arithmetic.
int64_t output_blocks(const std::string& n, const NodeData& d, const NodeKeys& keys, int64_t block_size) {
  const IntList* shape = keys.shape ? std::get_if<IntList>(keys.shape) : nullptr;
  int64_t volume = 1;
  for (int64_t e : shape ? *shape : d.output_shape()) {
    if (e == 0)
      throw ValueError("The output of node " + n + " is empty (shape " + shape_text(shape ? *shape : d.output_shape()) +
                       "): the file cannot hold a tensor without elements");
    if (e < 0)
      throw ValueError("Found negative value for output shape in node " + n +
                       ". Check that you are using the correct default shape.");
    if (volume > std::numeric_limits<int64_t>::max() / 16 / e) throw ValueError("output of node " + n + " is too large to plan");
    volume *= e;
  }
  int64_t elem = 4;
  if (keys.datatype && std::holds_alternative<DType>(*keys.datatype)) {
    const DType t = std::get<DType>(*keys.datatype);
    if (t == DType::Int8 || t == DType::UInt8) elem = 1;
    else if (dtype_size(t) > 4) elem = static_cast<int64_t>(dtype_size(t));
  }
  return ceil_div(volume * elem, block_size);
}

// What step 2 finds in the write order.
struct LayerScan {
  std::vector<std::size_t> layer_pos;  // per layer: its position in the write order
  std::vector<int> stands_for;         // per position: the layer whose memory it is, or -1
  std::vector<std::size_t> copies;     // the positions of the copies
  // What each layer reads, in the order the steps take it: the names under its operand keys (in
  // key order), then its predecessors; as positions (kNoRead for a name that is no node). Those
  // of layer i are reads[read_from[i] .. read_from[i + 1]). Gathered only when the steps are
  // planned, while the layer's attributes are at hand, so that step 3 need not visit every node
  // a second time.
  std::vector<uint32_t> reads;
  std::vector<uint32_t> read_from{0};

  // The layer whose memory the node at a position stands for, or -1.
  int layer_at(std::size_t p) const { return p == kNoPos ? -1 : stands_for[p]; }
};

// Step 2: the layers and their sizes, in write order, into `plan` (names, blocks and their
// total); with `with_reads`, what each one reads. A constant or a copy is no layer; a reshape
// stands for its origin (an origin that is a constant or a copy stands for nothing).
LayerScan scan_layers(const NodeOrder& order, Positions& pos, int64_t block_size, bool with_reads, MemoryPlan& plan) {
  const std::size_t n_nodes = order.size();
  LayerScan scan;
  scan.stands_for.assign(n_nodes, -1);
  // At most a layer per node: laid out once rather than grown (a graph of many small layers
  // would otherwise leave the smaller copies behind in the heap).
  scan.layer_pos.reserve(n_nodes);
  plan.layers.names.reserve(n_nodes);
  plan.layers.blocks.reserve(n_nodes);
  std::vector<std::pair<std::size_t, std::size_t>> reshapes;  // (position, origin's position)
  if (with_reads) {
    scan.reads.reserve(order.preds.size() * 2);
    scan.read_from.reserve(n_nodes + 1);
  }
  auto read = [&](std::string_view name, std::size_t reader) {
    const std::size_t p = pos.find(name, reader);
    scan.reads.push_back(p == kNoPos ? kNoRead : static_cast<uint32_t>(p));
  };
  NodeKeys keys;
  for (std::size_t p = 0; p < n_nodes; ++p) {
    const std::string& n = *order.names[p];
    const NodeData& d = *order.nodes[p];
    keys.read(d);
    const std::string* op_str = keys.op ? std::get_if<std::string>(keys.op) : nullptr;
    const std::string_view op = op_str ? *op_str : d.op();
    if (op == "constant"sv) continue;
    if (op == "copy"sv) {
      scan.copies.push_back(p);
      continue;
    }
    if (op == "reshape"sv) {
      reshapes.emplace_back(p, origin_of(order, pos, n, p).second);
      continue;
    }
    const int64_t n_blocks = output_blocks(n, d, keys, block_size);
    scan.stands_for[p] = static_cast<int>(plan.layers.names.size());
    scan.layer_pos.push_back(p);
    plan.layers.names.push_back(n);
    plan.layers.blocks.push_back(n_blocks);
    plan.total_blocks += n_blocks;
    if (!with_reads) continue;
    for (const NodeData::Entry* e : keys.operands) {
      if (e->key() == "values"sv) {
        if (auto* list = std::get_if<StrList>(&e->value()))
          for (const auto& v : *list) read(v, p);
      } else if (auto* s = std::get_if<std::string>(&e->value())) {
        read(*s, p);
      }
    }
    for (uint32_t q : order.predecessors(p)) scan.reads.push_back(q);
    scan.read_from.push_back(static_cast<uint32_t>(scan.reads.size()));
  }
  for (auto [p, origin] : reshapes)
    if (origin != kNoPos) scan.stands_for[p] = scan.stands_for[origin];
  return scan;
}

// Step 3 without planned steps: every layer is live from its own step to the last, so that no
// two share a block.
Lifetimes unshared_lifetimes(int n_layers) {
  Lifetimes steps;
  steps.steps = n_layers;
  steps.live.resize(static_cast<std::size_t>(n_layers));
  steps.meet.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) {
    steps.live[static_cast<std::size_t>(l)] = {l, n_layers - 1};
    steps.meet[static_cast<std::size_t>(l)] = l;
  }
  return steps;
}

// Step 3 with planned steps, as each layer's span of steps. Step i lists layer i, what it reads,
// what copies read before the next layer runs, and what a later step lists of the layers written
// up to i: so a layer is live from its own step (or the first step that reads it, for a read that
// no edge orders) to the last step that reads it. The outputs stay live to the last step, the
// saved layers in every step.
Lifetimes planned_lifetimes(const NodeOrder& order, Positions& pos, const LayerScan& scan,
                            const std::vector<std::string>& outputs, const std::vector<std::size_t>& saved) {
  const int n_layers = static_cast<int>(scan.layer_pos.size());
  Lifetimes steps;
  steps.steps = n_layers;
  steps.live.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) steps.live[static_cast<std::size_t>(l)] = {l, l};
  auto read_at = [&](int l, int i) {
    if (l < 0) return;
    auto& [first, last] = steps.live[static_cast<std::size_t>(l)];
    first = std::min(first, i);
    last = std::max(last, i);
  };
  for (int i = 0; i < n_layers; ++i)
    for (uint32_t r = scan.read_from[static_cast<std::size_t>(i)]; r < scan.read_from[static_cast<std::size_t>(i) + 1]; ++r)
      read_at(scan.reads[r] == kNoRead ? -1 : scan.stands_for[scan.reads[r]], i);
  // A copy reads its source before the next layer after it runs, so the source stays live in
  // that layer's step (the last step when none follows).
  if (n_layers > 0)
    for (std::size_t p : scan.copies) {
      const Value* src = order.nodes[p]->find("input");
      if (!src || !std::holds_alternative<std::string>(*src)) continue;
      const int l = scan.layer_at(pos.find(std::get<std::string>(*src), p));
      if (l < 0) continue;
      auto next = std::upper_bound(scan.layer_pos.begin(), scan.layer_pos.end(), p);
      read_at(l, next == scan.layer_pos.end() ? n_layers - 1 : static_cast<int>(next - scan.layer_pos.begin()));
    }
  for (const auto& o : outputs) read_at(scan.layer_at(pos.find(o)), n_layers - 1);
  std::vector<int> save_rank(static_cast<std::size_t>(n_layers), -1);  // per layer: its place among the saved ones
  int rank = 0;
  for (std::size_t p : saved)
    if (const int l = scan.layer_at(p); l >= 0) {
      steps.live[static_cast<std::size_t>(l)] = {0, n_layers - 1};
      if (save_rank[static_cast<std::size_t>(l)] < 0) save_rank[static_cast<std::size_t>(l)] = rank++;
    }
  // The order in which each step lists the layers first live in it: its own layer, the saved
  // ones in the order asked for, then the others.
  steps.meet.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) steps.meet[static_cast<std::size_t>(l)] = l;
  auto meet_key = [&](int l) -> std::pair<int, int64_t> {
    const int first = steps.live[static_cast<std::size_t>(l)].first;
    if (l == first) return {first, -1};
    if (save_rank[static_cast<std::size_t>(l)] >= 0) return {first, save_rank[static_cast<std::size_t>(l)]};
    return {first, int64_t{n_layers} + l};
  };
  std::sort(steps.meet.begin(), steps.meet.end(), [&](int a, int b) { return meet_key(a) < meet_key(b); });
  return steps;
}

// Step 4: the lower bound of any plan, the most blocks live in one step.
int64_t most_live_blocks(const Lifetimes& steps, const std::vector<int64_t>& blocks) {
  const auto n_layers = static_cast<std::size_t>(steps.steps);
  std::vector<int64_t> change(n_layers + 1, 0);
  for (std::size_t l = 0; l < n_layers; ++l) {
    change[static_cast<std::size_t>(steps.live[l].first)] += blocks[l];
    change[static_cast<std::size_t>(steps.live[l].second) + 1] -= blocks[l];
  }
  int64_t live = 0, most = 0;
  for (std::size_t i = 0; i < n_layers; ++i) most = std::max(most, live += change[i]);
  return most;
}

// Step 5: the placement. The greedy plan first. With planned steps, the largest-first plan too,
// taken when it holds fewer blocks; it is not made when the greedy plan reaches the lower bound
// (no plan holds fewer), nor past a bound on its work (a few seconds): on a graph of many layers
// live for long (thousands of outputs among thousands of other layers) it grows with the square
// of the layers, and the greedy plan stands.
void place_layers(MemoryPlan& plan, bool planned_steps) {
  const std::vector<int64_t>& blocks = plan.layers.blocks;
  plan.starts = greedy_step_map(plan.steps, blocks, plan.total_blocks);
  plan.block_count = placement_size(plan.starts, blocks);
  if (!planned_steps || plan.block_count <= plan.opt_min_blocks) return;
  std::optional<Placement> large = largest_first_map(plan.steps, blocks, plan.total_blocks, kLargestFirstWork);
  if (!large) return;
  const int64_t large_count = placement_size(*large, blocks);
  if (large_count >= plan.block_count) return;
  plan.starts = std::move(*large);
  plan.block_count = large_count;
  plan.used_large = true;
}

// Step 6: the header's blocks (128 bytes per node of the graph and 128 more) come first; each
// layer's node gets its first block after them as `block`.
void write_blocks(MemoryPlan& plan, const NodeOrder& order, const LayerScan& scan, std::size_t graph_nodes,
                  int64_t block_size) {
  plan.offset_blocks = ceil_div((static_cast<int64_t>(graph_nodes) + 1) * 128, block_size);
  for (auto [l, s] : plan.starts)
    order.nodes[scan.layer_pos[static_cast<std::size_t>(l)]]->set("block", Value(int64_t(s + plan.offset_blocks)));
}

// Step 7: the statistics lines, each with its unit: blocks of block_size bytes, percentages.
void print_statistics(const MemoryPlan& plan, int64_t block_size) {
  const std::string blocks = " blocks of " + std::to_string(block_size) + " bytes";
  print_line(plan.used_large ? "Used Largest First Planning" : "Used Greedy Planning");
  print_line("Max Blocks: " + std::to_string(plan.total_blocks) + blocks + " (every output in blocks of its own)");
  print_line("Min Blocks: " + std::to_string(plan.opt_min_blocks) + blocks + " (the most live at one step)");
  print_line("Current Blocks: " + std::to_string(plan.block_count) + blocks + " (this plan)");
  const double saved = plan.total_blocks == 0
                           ? 0.0
                           : double(plan.total_blocks - plan.block_count) / double(plan.total_blocks) * 100.0;
  const double above =
      plan.opt_min_blocks == 0 ? 0.0 : double(plan.block_count) / double(plan.opt_min_blocks) * 100.0 - 100.0;
  print_line("Memory Saved: " + fmt2(saved) + " % of Max Blocks");
  print_line("Percent Above Min: " + fmt2(above) + " % above Min Blocks");
}

}  // namespace

MemoryPlan plan_memory(Graph& g, const NodeOrder& order, const std::vector<std::string>& outputs,
                       int64_t block_size, bool opt_map, const std::vector<std::string>& save_layers) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  MemoryPlan plan;
  Positions pos(g, order);
  // 1. The saved layers.
  const std::vector<std::size_t> saved = saved_positions(order, pos, save_layers);
  // 2. The layers, their sizes and (to plan the steps) what each reads.
  const LayerScan scan = scan_layers(order, pos, block_size, opt_map, plan);
  // 3. The steps, as each layer's span of steps; without opt_map no two layers share blocks.
  plan.steps = opt_map ? planned_lifetimes(order, pos, scan, outputs, saved)
                       : unshared_lifetimes(static_cast<int>(scan.layer_pos.size()));
  // 4. The lower bound.
  plan.opt_min_blocks = most_live_blocks(plan.steps, plan.layers.blocks);
  // 5. The placement.
  place_layers(plan, opt_map);
  // 6. The blocks written into the layers' nodes.
  write_blocks(plan, order, scan, g.size(), block_size);
  // 7. The statistics.
  if (opt_map) print_statistics(plan, block_size);
  return plan;
}

}  // namespace oxa
