// Text keys found by open addressing: NameIndex maps a key to its position in an array of keys
// the caller holds. One flat array of slots replaces a node-based map that would allocate, and
// later free, one node per key. The exporter's layer map and the importers' name index stand on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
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
    if (pos > kMaxKeys) throw ValueError("too many names for one name index");
    std::size_t i = h & mask();
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask();
    slots_[i] = Slot{tag(h), static_cast<uint32_t>(pos)};
  }
  std::vector<Slot> slots_;
};

}  // namespace oxa
