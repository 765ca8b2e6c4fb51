// Node names an importer makes up: the names its translators generate for the extra nodes of an
// operator (a reshape after a slice, the constants of an expanded activation) must not meet a
// node of the graph or a tensor name of the source model that a later operator will bring in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/core/hash_index.h"

namespace oxa::importer {

class NameRegistry {
 public:
  // Marks a name as taken (a tensor name of the source model, a name handed out); false when it
  // was taken already.
  bool reserve(std::string_view name);
  // Makes room for `more` names, so that reserving them does not regrow the index.
  void expect(std::size_t more);
  // Reserves the names of `held` without copying them, on an index that holds no name yet: the
  // caller keeps the vector, unchanged and at its address, for the life of the index (an
  // importer's table of its tensor names). `room` makes room for that many names besides. Gives
  // false, reserving nothing, when two entries of `held` are equal. Debug builds check at every
  // lookup that the vector still has its elements where, and as many as, it had when held (one
  // that grew or moved would leave the index reading freed memory); release builds trust the
  // caller, at no cost.
  bool hold(const std::vector<std::string>& held, std::size_t room = 0);
  // Gives back the lookup table's memory once the import is done; the next lookup builds it
  // again over the same names, so nothing else changes.
  void release_table();
  bool reserved(std::string_view name) const;
  // Whether `name` is reserved or a node of `g`. A lookup, never a scan of the model.
  bool taken(const Graph& g, std::string_view name) const;
  // A free name: `hint` itself when free, else hint_1, hint_2, … (a per-hint counter). The name
  // is reserved.
  std::string fresh(const Graph& g, std::string_view hint);

 private:
  // Where `name` (of hash h) is among the reserved names, or npos.
  std::size_t position(std::string_view name, std::size_t h) const;
  // The reserved name at position p: the held names come first, then names_.
  std::string_view at(std::size_t p) const { return p < held_count_ ? (*held_)[p] : names_[p - held_count_]; }
  std::size_t count() const { return held_count_ + names_.size(); }

  // Every reserved name, in the order reserved (the held ones first), found through index_ (one
  // flat table: a model's tensor names are many, and a node per name would cost an allocation
  // each).
  const std::vector<std::string>* held_ = nullptr;
  const std::string* held_data_ = nullptr;  // held_->data() when held, for the debug check
  std::size_t held_count_ = 0;
  std::vector<std::string> names_;
  // Built again on the next lookup after release_table (table_released_).
  mutable oxa::KeyPositions index_;
  mutable bool table_released_ = false;
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> next_suffix_;
};

}  // namespace oxa::importer
