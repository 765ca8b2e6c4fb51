// HashIndex: the one hash table of the hot paths. It files small handles (a node pointer, a
// position in the caller's array) by the text key each handle stands for, which the caller keeps:
// open addressing with linear probing in one flat array of slots, so that filing many keys costs a
// few allocations rather than one per key, and a look-up reads one slot and the key it points to.
// KeyPositions, below, is the form for keys held in an array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oxa/core/errors.h"

namespace oxa {

// Handles of distinct keys; `none` is no handle. Where a function takes `h`, it is the key's
// hash(key), computed once by a caller that needs it twice. `key_of(handle)` gives the key of a
// filed handle as a std::string_view. A filed handle's key must not change while it is filed
// (erase it, change it, file it again): slots are found by that key's hash.
template <class Handle, Handle kNone, class Hash = std::hash<std::string_view>>
class HashIndex {
  static_assert(std::is_trivially_copyable_v<Handle>);

 public:
  static constexpr Handle none = kNone;
  static std::size_t hash(std::string_view s) { return Hash{}(s); }

  std::size_t size() const { return count_; }

  // The handle whose key is `key`, or none.
  template <class KeyOf>
  Handle find(std::string_view key, std::size_t h, const KeyOf& key_of) const {
    if (slots_.empty()) return kNone;
    const Tag t = tag(h);
    for (std::size_t i = h & mask(); slots_[i].handle != kNone; i = (i + 1) & mask())
      if (slots_[i].tag == t && key_of(slots_[i].handle) == key) return slots_[i].handle;
    return kNone;
  }

  // Files `handle`, whose key no filed handle has. ValueError when the handle is
  // `none` (a position past the largest the index can hold).
  template <class KeyOf>
  void insert(Handle handle, std::size_t h, const KeyOf& key_of) {
    if (handle == kNone) throw ValueError("too many keys for one hash index");
    if (2 * (count_ + 1) > slots_.size()) rebuild(count_ + 1, key_of);
    place(Slot{tag(h), handle}, h);
    ++count_;
  }

  // Removes a filed handle.
  template <class KeyOf>
  void erase(Handle handle, std::size_t h, const KeyOf& key_of) {
    std::size_t i = h & mask();
    while (slots_[i].handle != handle) i = (i + 1) & mask();
    // Close the hole: a later slot of the probe run moves into it unless its home lies after
    // the hole.
    for (std::size_t j = (i + 1) & mask(); slots_[j].handle != kNone; j = (j + 1) & mask()) {
      const std::size_t home = home_of(slots_[j], key_of);
      if (((j - home) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
  }

  // Room for `n` handles in all, so that filing up to that many does not grow the table.
  template <class KeyOf>
  void reserve(std::size_t n, const KeyOf& key_of) {
    if (2 * n > slots_.size()) rebuild(n, key_of);
  }

  // Forgets every handle and gives the memory back.
  void clear() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }

 private:
  // A slot keeps what of the key's hash fits beside the handle without making the slot larger:
  // all of it beside a pointer-sized handle, its upper half beside a 32-bit one (the lower bits
  // are the home slot, which a probe has in common with the key anyway).
  static constexpr bool kWholeHash = sizeof(Handle) >= sizeof(std::size_t);
  using Tag = std::conditional_t<kWholeHash, std::size_t, uint32_t>;
  struct Slot {
    Tag tag = 0;
    Handle handle = kNone;
  };
  static Tag tag(std::size_t h) {
    if constexpr (kWholeHash) return h;
    else return static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32);
  }
  std::size_t mask() const { return slots_.size() - 1; }
  template <class KeyOf>
  std::size_t home_of(const Slot& s, const KeyOf& key_of) const {
    if constexpr (kWholeHash) return s.tag & mask();
    else return hash(key_of(s.handle)) & mask();
  }

  void place(Slot s, std::size_t h) {
    std::size_t i = h & mask();
    while (slots_[i].handle != kNone) i = (i + 1) & mask();
    slots_[i] = s;
  }
  // Lays the table out again with room for `n` handles.
  template <class KeyOf>
  void rebuild(std::size_t n, const KeyOf& key_of) {
    std::size_t capacity = std::max<std::size_t>(16, slots_.size());
    while (capacity < 2 * n) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.handle == kNone) continue;
      if constexpr (kWholeHash) place(s, s.tag);
      else place(s, hash(key_of(s.handle)));
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// key_of for handles that point at an object whose key is its `name`.
struct NameMember {
  template <class T>
  std::string_view operator()(const T* x) const {
    return x->name;
  }
};

// Positions of distinct keys held by the caller in an array; `key_at(p)` gives the key at
// position p.
class KeyPositions {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static std::size_t hash(std::string_view s) { return Index::hash(s); }

  // The position of `key`, or npos.
  template <class KeyAt>
  std::size_t find(std::string_view key, const KeyAt& key_at) const {
    return find(key, hash(key), key_at);
  }
  // The same with the key's hash already at hand.
  template <class KeyAt>
  std::size_t find(std::string_view key, std::size_t h, const KeyAt& key_at) const {
    const uint32_t p = index_.find(key, h, key_at);
    return p == Index::none ? npos : p;
  }

  // Indexes the keys at positions 0 .. count - 1, with room for `room` keys in all.
  template <class KeyAt>
  void assign(std::size_t count, const KeyAt& key_at, std::size_t room = 0) {
    index_.clear();
    index_.reserve(std::max(count, room), key_at);
    for (std::size_t p = 0; p < count; ++p) index_.insert(position(p), hash(key_at(p)), key_at);
  }

  // Indexes the key just added at position count - 1 (not in the index yet), whose hash is `h`.
  template <class KeyAt>
  void push(std::size_t count, std::size_t h, const KeyAt& key_at) {
    index_.insert(position(count - 1), h, key_at);
  }

 private:
  using Index = HashIndex<uint32_t, UINT32_MAX>;
  // The largest position fits; one past it is `none`, which insert refuses.
  static uint32_t position(std::size_t p) {
    return p < Index::none ? static_cast<uint32_t>(p) : Index::none;
  }
  Index index_;
};

}  // namespace oxa
