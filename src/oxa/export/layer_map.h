// Text keys found by open addressing, for the exporter's per-node lookups: NameIndex (key ->
// position in the caller's array of keys) and LayerMap (node key -> layer number). One flat array
// of slots replaces the node-based map that would allocate, and later free, one node per key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/errors.h"

namespace oxa {

// Positions of distinct keys held by the caller; `key_at(i)` gives the key at position i.
class NameIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Largest number of keys an index can hold.
  static constexpr std::size_t kMaxKeys = UINT32_MAX - 1;

  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  // The position of `key`, or npos.
  template <class KeyAt>
  std::size_t find(std::string_view key, const KeyAt& key_at) const {
    return find(key, hash(key), key_at);
  }
  // The same with the key's hash already at hand.
  template <class KeyAt>
  std::size_t find(std::string_view key, std::size_t h, const KeyAt& key_at) const {
    if (slots_.empty()) return npos;
    for (std::size_t i = h & mask(); ; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.pos == kEmpty) return npos;
      if (s.tag == tag(h) && key_at(s.pos) == key) return s.pos;
    }
  }

  // Indexes the keys at positions 0 .. count - 1, with room for `room` keys in all.
  template <class KeyAt>
  void assign(std::size_t count, const KeyAt& key_at, std::size_t room = 0) {
    std::size_t capacity = 16;
    while (capacity < 2 * std::max(count, room)) capacity *= 2;
    slots_.assign(capacity, Slot{0, kEmpty});
    for (std::size_t p = 0; p < count; ++p) place(hash(key_at(p)), p);
  }

  // Indexes the key just added at position count - 1 (not in the index yet), whose hash is `h`.
  template <class KeyAt>
  void push(std::size_t count, std::size_t h, const KeyAt& key_at) {
    if (2 * count > slots_.size()) assign(count, key_at);
    else place(h, count - 1);
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t tag;  // the upper half of the key's hash
    uint32_t pos;
  };
  static uint32_t tag(std::size_t h) { return static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(std::size_t h, std::size_t pos) {
    if (pos > kMaxKeys) throw ValueError("too many names for the exporter's index");
    std::size_t i = h & mask();
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask();
    slots_[i] = Slot{tag(h), static_cast<uint32_t>(pos)};
  }
  std::vector<Slot> slots_;
};

// Node key (or external-constant / SVM layer name) -> layer number. Iterates in the order the
// keys were first entered.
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
    index_.assign(entries_.size(), key_at(), n);
  }

  const_iterator find(std::string_view key) const {
    std::size_t p = index_.find(key, key_at());
    return p == NameIndex::npos ? end() : begin() + static_cast<std::ptrdiff_t>(p);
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
    const std::size_t h = NameIndex::hash(key);
    std::size_t p = index_.find(key, h, key_at());
    if (p != NameIndex::npos) return entries_[p].second;
    entries_.emplace_back(std::string(key), 0);
    index_.push(entries_.size(), h, key_at());
    return entries_.back().second;
  }

 private:
  struct KeyAt {
    const std::vector<value_type>* entries;
    std::string_view operator()(std::size_t p) const { return (*entries)[p].first; }
  };
  KeyAt key_at() const { return KeyAt{&entries_}; }
  std::vector<value_type> entries_;
  NameIndex index_;
};

}  // namespace oxa
