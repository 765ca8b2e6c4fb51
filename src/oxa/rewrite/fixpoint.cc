#include "oxa/rewrite/fixpoint.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/hash_index.h"

namespace oxa {

namespace {

// The nodes a round still has to try, lowest rank first. A node's rank is its place in the
// round's candidates; a node met later (a new node, a renamed one, a neighbour that was no
// candidate) ranks after all of them, in the order it was met. So a node that a change makes
// worth trying again comes before the candidates not tried yet exactly when it comes before them
// in the walk, as a walk started again from the first candidate would meet it.
class Worklist {
 public:
  explicit Worklist(std::vector<std::string> order) : first_(std::move(order)) {
    queued_.assign(first_.size(), false);
    index_.reserve(first_.size(), key_at());
    heap_.reserve(first_.size());
    for (std::size_t r = 0; r < first_.size(); ++r) {
      const std::size_t h = Index::hash(first_[r]);
      if (index_.find(first_[r], h, key_at()) != Index::none) continue;  // a repeated name is queued once
      index_.insert(rank(r), h, key_at());
      queued_[r] = true;
      heap_.push_back(r);  // the ranks in increasing order already form a heap
    }
  }
  void push(const std::string& name) {
    const std::size_t h = Index::hash(name);
    std::size_t r = index_.find(name, h, key_at());
    if (r == Index::none) {
      later_.push_back(name);
      r = queued_.size();
      queued_.push_back(false);
      index_.insert(rank(r), h, key_at());
    }
    if (queued_[r]) return;
    queued_[r] = true;
    heap_.push_back(r);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  // A removed node: a node made later under its name ranks as a new one.
  void forget(const std::string& name) {
    const std::size_t h = Index::hash(name);
    const uint32_t r = index_.find(name, h, key_at());
    if (r == Index::none) return;
    queued_[r] = false;
    index_.erase(r, h, key_at());
  }
  // The queued node of the lowest rank; null when none is left.
  const std::string* pop() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const std::size_t r = heap_.back();
      heap_.pop_back();
      if (!queued_[r]) continue;  // forgotten
      queued_[r] = false;
      return &name_at(r);
    }
    return nullptr;
  }

 private:
  using Index = HashIndex<uint32_t, UINT32_MAX>;
  static uint32_t rank(std::size_t r) { return r < Index::none ? static_cast<uint32_t>(r) : Index::none; }
  const std::string& name_at(std::size_t r) const { return r < first_.size() ? first_[r] : later_[r - first_.size()]; }
  struct KeyAt {
    const Worklist* w;
    std::string_view operator()(uint32_t r) const { return w->name_at(r); }
  };
  KeyAt key_at() const { return {this}; }

  std::vector<std::string> first_;  // the candidates, by rank
  std::deque<std::string> later_;   // the names met later, by rank after them (stable addresses)
  Index index_;                     // rank by name
  std::vector<char> queued_;        // by rank
  std::vector<std::size_t> heap_;   // queued ranks (and forgotten ones), a min-heap
};

// Whether names[i] came earlier in `names` (a short list is scanned, a long one filed in `seen`).
bool repeated(const std::vector<std::string>& names, std::size_t i, std::unordered_set<std::string_view>& seen) {
  constexpr std::size_t kScan = 16;
  if (names.size() <= kScan) {
    const auto end = names.begin() + static_cast<std::ptrdiff_t>(i);
    return std::find(names.begin(), end, names[i]) != end;
  }
  if (i == 0) seen.clear();
  return !seen.insert(names[i]).second;
}

// Clears the rewriter's record of touched nodes when the driver ends, whichever way.
struct RecordTouched {
  Rewriter& rw;
  RecordTouched(Rewriter& r, std::vector<std::string>& into, std::vector<std::string>& readers_only) : rw(r) {
    rw.record_touched(&into, &readers_only);
  }
  ~RecordTouched() { rw.record_touched(nullptr); }
};

}  // namespace

std::size_t run_to_fixpoint(Rewriter& rw, std::string_view name,
                            const std::function<std::vector<std::string>()>& candidates, const Rule& rule,
                            std::size_t max_changes) {
  const Graph& g = rw.graph();
  if (max_changes == 0) max_changes = 4 * g.size() + 64;
  Logger& log = logger();
  const bool debug = log.enabled(LogLevel::Debug);  // else no record is built
  std::vector<std::string> touched, readers_touched;
  std::unordered_set<std::string_view> seen;  // of either, each name taken once
  const RecordTouched recording(rw, touched, readers_touched);
  std::size_t changes = 0;
  for (;;) {
    // A round: every candidate as the graph now stands, then the nodes around each change. A
    // round that changed something is followed by one more, which finds what no neighbourhood
    // showed (a rule that looks further than a node's producers and readers).
    Worklist work(candidates());
    bool changed = false;
    std::vector<std::pair<std::string, std::string_view>> misses;
    while (const std::string* next = work.pop()) {
      const std::string& node = *next;
      check_interrupt();
      if (rw.erased(node) || !g.has_node(node)) continue;
      touched.clear();
      readers_touched.clear();
      const RuleResult r = rule(rw, node);
      if (!r.did_change()) {
        if (debug && !changed) misses.emplace_back(node, r.reason());
        continue;
      }
      rw.commit();
      changed = true;
      if (debug) log.log(LogLevel::Debug, std::string(name) + ": rewrote at '" + node + "'");
      if (++changes > max_changes)
        throw Error(std::string(name) + " did not converge: " + std::to_string(max_changes) + " changes made");
      // A node whose readers alone changed is tried again with its producers, which may read
      // it, but not its other readers, which see what they saw: a node of thousands of readers
      // that gains or loses one costs no more than another.
      for (const bool readers_only : {false, true}) {
        const std::vector<std::string>& names = readers_only ? readers_touched : touched;
        for (std::size_t i = 0; i < names.size(); ++i) {
          const std::string& t = names[i];
          if (repeated(names, i, seen)) continue;
          if (!g.has_node(t)) {
            work.forget(t);
            continue;
          }
          work.push(t);
          for (const auto& p : g.predecessors(t)) work.push(p);
          if (!readers_only)
            for (const auto& c : g.successors(t)) work.push(c);
        }
      }
    }
    if (!changed) {
      for (const auto& [node, why] : misses)
        log.log(LogLevel::Debug, std::string(name) + ": no match at '" + node + "': " + std::string(why));
      return changes;
    }
  }
}

}  // namespace oxa
