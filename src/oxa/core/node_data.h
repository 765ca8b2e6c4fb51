// NodeData: a node's attribute map. Insertion-ordered; a key appears once.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "oxa/core/value.h"

namespace oxa {

// A node's quantisation: its scale, zero point and the axis they run along.
inline constexpr std::array<std::string_view, 3> kQuantKeys = {"quant_scale", "zero_point", "quant_axis"};
// Whether `key` is one of kQuantKeys.
constexpr bool is_quant_key(std::string_view key) {
  for (std::string_view k : kQuantKeys)
    if (k == key) return true;
  return false;
}

// Called by a write of a quantisation key named in the code (NodeData::Key): the call is not a
// constant expression, so that such a write does not compile.
void quantisation_keys_are_written_through_core_quantisation_h();

class NodeData {
 public:
  // The key of a write by name: set, erase, an entry of a map made whole. A node's quantisation
  // (kQuantKeys) is written through core/quantisation.h alone (set_quant_key and
  // erase_quant_key, which every writer there goes through, so that each table is held shared):
  // a write of one here does not compile where the key is a literal, and is a ValueError where
  // it is named as the program runs (a plug-in's key, an attribute copied by its name).
  class Key {
   public:
    template <std::size_t N>
    consteval Key(const char (&key)[N]) : text_(key, N - 1), literal_(true) {
      if (is_quant_key(text_)) quantisation_keys_are_written_through_core_quantisation_h();
    }
    // (a pointer, not an array: a literal takes the constructor above)
    template <class Pointer>
      requires std::same_as<Pointer, const char*>
    Key(Pointer key) : text_(key) {}
    Key(std::string_view key) : text_(key) {}
    Key(const std::string& key) : text_(key) {}
    std::string_view text() const { return text_; }
    // ValueError "'<key>' is part of a node's quantisation, written through its own writers"
    // for a quantisation key named as the program runs.
    void require_plain() const {
      if (!literal_ && is_quant_key(text_)) refuse();
    }

   private:
    [[noreturn]] void refuse() const;

    std::string_view text_;
    bool literal_ = false;
  };

  // A key and its value. The key is fixed once entered (the map's tags and its op watcher go by
  // it); the value of an entry reached through a writable map may be written. Unpacks as
  // `auto& [key, value]`.
  //
  // Maps hold a handful of keys from a small vocabulary, and a graph holds many maps: an entry
  // points at its key's one copy, kept for the process (see the key table in node_data.cc),
  // rather than holding a string of its own (8 bytes rather than 32 of an entry's 48). A key met
  // once the table is full is the entry's own (the pointer's low bit set).
  class Entry {
   public:
    Entry(Key key, Value value) : Entry((key.require_plain(), key.text()), std::move(value), Admitted{}) {}
    // (The value is copied before the key: a key of the entry's own is then never left behind
    // by a copy of the value that throws.)
    Entry(const Entry& other) : value_(other.value_), key_(copy_key(other.key_)) {}
    Entry(Entry&& other) noexcept : value_(std::move(other.value_)), key_(other.key_) { other.key_ = no_key(); }
    Entry& operator=(const Entry& other) {
      if (this != &other) *this = Entry(other);
      return *this;
    }
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        drop_key(key_);
        key_ = other.key_;
        other.key_ = no_key();
        value_ = std::move(other.value_);
      }
      return *this;
    }
    ~Entry() { drop_key(key_); }

    const std::string& key() const { return *reinterpret_cast<const std::string*>(key_ & ~kOwnKey); }
    const Value& value() const { return value_; }
    Value& value() { return value_; }

    template <std::size_t I>
    decltype(auto) get() const {
      if constexpr (I == 0) return key();
      else return value();
    }
    template <std::size_t I>
    decltype(auto) get() {
      if constexpr (I == 0) return key();
      else return value();
    }

   private:
    friend class NodeData;
    static constexpr uintptr_t kOwnKey = 1;
    // An entry of any key (NodeData's own writes, which have checked it).
    struct Admitted {};
    Entry(std::string_view key, Value value, Admitted);
    // An entry of `keyed`'s key (shared, or copied when `keyed` owns it).
    Entry(const Entry& keyed, Value value) : value_(std::move(value)), key_(copy_key(keyed.key_)) {}
    static uintptr_t copy_key(uintptr_t k);
    static void drop_key(uintptr_t k) {
      if (k & kOwnKey) delete reinterpret_cast<const std::string*>(k & ~kOwnKey);
    }
    // The key a moved-from entry is left with: the empty key of the table.
    static uintptr_t no_key() noexcept;

    Value value_;
    uintptr_t key_;  // a key of the table, or (kOwnKey set) a key of this entry's own
  };

  NodeData() = default;
  NodeData(std::initializer_list<Entry> entries);
  NodeData(const NodeData& other) : entries_(other.entries_) { copy_tags(other); }
  NodeData(NodeData&& other) noexcept : entries_(std::move(other.entries_)) {
    copy_tags(other);
    other.touch_op();
  }
  NodeData& operator=(const NodeData& other);
  NodeData& operator=(NodeData&& other) noexcept;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws KeyError(key) when absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);

  // Told whenever the op of a map it watches may have changed: through set, erase or update of
  // "op", a writable find or at of "op", a writable walk over the entries, or an assignment of the
  // whole map. (A value reached that way and written after the call goes unnoticed.) A Graph
  // watches the maps of its nodes to keep them filed by op. Must not throw.
  class OpWatcher {
   public:
    virtual void op_may_change(NodeData& map) noexcept = 0;

   protected:
    ~OpWatcher() = default;
  };
  // Calls watcher->op_may_change(*this) from now on. The watcher belongs to this map's place,
  // not to its entries: copies and moves of the map do not take it along.
  void watch_op(OpWatcher* watcher) { watcher_ = watcher; }

  // Sets a key; an existing key keeps its place in the order.
  void set(Key key, Value v) {
    key.require_plain();
    put(key.text(), std::move(v));
  }
  // Makes room for `count` keys in all, so that a map whose keys are known up front is laid out
  // once.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Removes a key; returns whether it was present.
  bool erase(Key key) {
    key.require_plain();
    return remove(key.text());
  }
  // Merges `other` into this map (other's values win), as dict.update does.
  void update(const NodeData& other);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() {
    touch_op();
    return entries_.begin();
  }
  auto end() {
    touch_op();
    return entries_.end();
  }

  // Typed reads. Each throws KeyError(key) when the key is absent and ValueError naming the key
  // when the value has another kind. get_int accepts bool; get_float accepts ints.
  const std::string& get_str(std::string_view key) const;
  int64_t get_int(std::string_view key) const;
  double get_float(std::string_view key) const;
  bool get_bool(std::string_view key) const;
  const IntList& get_ints(std::string_view key) const;
  // Float list; an int list is converted.
  FloatList get_floats(std::string_view key) const;
  const StrList& get_strs(std::string_view key) const;
  const Tensor& get_tensor(std::string_view key) const;
  DType get_dtype(std::string_view key) const;

  // `op` and `output_shape` every node carries.
  const std::string& op() const { return get_str("op"); }
  const IntList& output_shape() const { return get_ints("output_shape"); }

 private:
  // The writers of a node's quantisation (core/quantisation.h) write its keys by these.
  friend void set_quant_key(NodeData& d, std::string_view key, Value v);
  friend bool erase_quant_key(NodeData& d, std::string_view key);
  // set and erase, whatever the key.
  void put(std::string_view key, Value v);
  bool remove(std::string_view key);

  void touch_op() {
    if (watcher_) watcher_->op_may_change(*this);
  }

  // A byte of each of the first kTagged keys (see tag_of), in entry order: a lookup compares
  // whole keys only where the byte matches, so that a key that is absent costs a read of these
  // bytes rather than of every entry.
  static constexpr std::size_t kTagged = 8;
  static uint8_t tag_of(std::string_view key) {
    if (key.empty()) return 0;
    return static_cast<uint8_t>(key.size() * 31u + static_cast<uint8_t>(key.front()) * 7u +
                                static_cast<uint8_t>(key.back()));
  }
  // Sets the key of `keyed` to `v`, as set does, taking the entry's key as it is.
  void set_like(const Entry& keyed, const Value& v);
  // Makes room for one more entry.
  void grow();
  void copy_tags(const NodeData& other) {
    for (std::size_t i = 0; i < kTagged; ++i) tags_[i] = other.tags_[i];
  }

  std::vector<Entry> entries_;
  uint8_t tags_[kTagged] = {};
  OpWatcher* watcher_ = nullptr;
};

}  // namespace oxa

template <>
struct std::tuple_size<oxa::NodeData::Entry> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, oxa::NodeData::Entry> {
  using type = const std::string;
};
template <>
struct std::tuple_element<1, oxa::NodeData::Entry> {
  using type = oxa::Value;
};
