// NodeData: a node's attribute map. Insertion-ordered; a key appears once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/value.h"

namespace oxa {

class NodeData {
 public:
  using Entry = std::pair<std::string, Value>;

  NodeData() = default;
  NodeData(std::initializer_list<Entry> entries);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws KeyError(key) when absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);

  // Sets a key; an existing key keeps its place in the order.
  void set(std::string_view key, Value v);
  // Removes a key; returns whether it was present.
  bool erase(std::string_view key);
  // Merges `other` into this map (other's values win), as dict.update does.
  void update(const NodeData& other);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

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
  std::vector<Entry> entries_;
};

}  // namespace oxa
