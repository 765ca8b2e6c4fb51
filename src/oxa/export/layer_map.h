// The exporter's per-node lookups: LayerMap (node key -> layer number), a flat array of entries
// behind a KeyPositions index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/hash_index.h"

namespace oxa {

// Node key (or external-constant / SVM layer name) -> layer number. Iterates in the order the
// keys were first entered.
//
// The exporter enters a layer per node and looks up mostly the few layers the node at hand reads
// from, which it knows by entry: it enters keys it knows to be new with push_new, which leaves
// the index to be brought up to date by the next look-up that needs it, and names the entries
// its node reads from with hint, which a look-up compares first.
class LayerMap {
 public:
  using value_type = std::pair<std::string, uint32_t>;
  using const_iterator = std::vector<value_type>::const_iterator;

  LayerMap() = default;
  LayerMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, number] : entries) (*this)[key] = number;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.assign(indexed_, key_at(), n);
  }

  const_iterator find(std::string_view key) const {
    for (uint32_t e : hint_.entries)
      if (e < entries_.size() && entries_[e].first == key) return begin() + e;
    // A few look-ups read the entries not yet indexed one by one instead (the exporter's last
    // look-ups, of the model's inputs and outputs, cost less so than indexing every layer).
    const bool scan = indexed_ < entries_.size() && scans_ < kScansBeforeIndexing;
    if (!scan) catch_up();
    std::size_t p = index_.find(key, key_at());
    if (p != KeyPositions::npos) return begin() + static_cast<std::ptrdiff_t>(p);
    if (!scan) return end();
    ++scans_;
    for (auto it = begin() + static_cast<std::ptrdiff_t>(indexed_); it != end(); ++it)
      if (it->first == key) return it;
    return end();
  }
  std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  // std::out_of_range when absent.
  uint32_t at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no layer named " + std::string(key));
    return it->second;
  }
  // The number of `key`, entered as 0 when absent. The reference lasts until the next key is
  // entered.
  uint32_t& operator[](std::string_view key) {
    catch_up();
    const std::size_t h = KeyPositions::hash(key);
    std::size_t p = index_.find(key, h, key_at());
    if (p != KeyPositions::npos) return entries_[p].second;
    entries_.emplace_back(std::string(key), 0);
    index_.push(entries_.size(), h, key_at());
    indexed_ = entries_.size();
    return entries_.back().second;
  }
  // Enters `key`, which the caller knows is not in the map, with `number`; returns its entry
  // (its position in the iteration order).
  uint32_t push_new(std::string_view key, uint32_t number) {
    entries_.emplace_back(std::string(key), number);
    return static_cast<uint32_t>(entries_.size() - 1);
  }
  // Entries that look-ups compare before the index, until the next hint (an empty one ends it).
  // Only a help: an entry whose key differs is passed over. The entries must stay alive while
  // they are the hint; copies of the map do not take the hint along.
  void hint(std::span<const uint32_t> entries) { hint_.entries = entries; }

 private:
  struct KeyAt {
    const std::vector<value_type>* entries;
    std::string_view operator()(std::size_t p) const { return (*entries)[p].first; }
  };
  struct Hint {
    Hint() = default;
    Hint(const Hint&) {}
    Hint& operator=(const Hint&) { return *this; }
    std::span<const uint32_t> entries;
  };
  KeyAt key_at() const { return KeyAt{&entries_}; }
  // Indexes the entries pushed since the last look-up, one after another (where they are still
  // at hand in the cache, rather than each between two layers' work).
  void catch_up() const {
    while (indexed_ < entries_.size()) {
      ++indexed_;
      index_.push(indexed_, KeyPositions::hash(entries_[indexed_ - 1].first), key_at());
    }
  }
  static constexpr int kScansBeforeIndexing = 4;
  std::vector<value_type> entries_;
  mutable KeyPositions index_;
  mutable std::size_t indexed_ = 0;  // the entries before this one are in the index
  mutable int scans_ = 0;
  Hint hint_;
};

}  // namespace oxa
