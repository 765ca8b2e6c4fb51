// The exporter's per-node lookups: LayerMap (node key -> layer number), a flat array of entries
// behind a NameIndex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/name_index.h"

namespace oxa {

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
