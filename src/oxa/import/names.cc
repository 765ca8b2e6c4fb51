/*
 * Keeps one set of taken names, a borrowed vector followed by the registry's own strings, and
 * makes up free names against both that set and a graph. Queries about reserved names go through
 * position(), which first rebuilds a released table, so releasing it costs time later but loses no
 * name.
 */
#include "oxa/import/names.h"

#include <cassert>

#include "oxa/core/errors.h"

namespace oxa::importer {

std::size_t NameRegistry::position(std::string_view name, std::size_t h) const {
  assert(!held_ || (held_->data() == held_data_ && held_->size() == held_count_));
  const auto key_at = [this](std::size_t p) { return at(p); };
  if (table_released_) {
    index_.assign(count(), key_at);
    table_released_ = false;
  }
  return index_.find(name, h, key_at);
}

void NameRegistry::release_table() {
  index_ = oxa::KeyPositions();
  table_released_ = true;
}

bool NameRegistry::reserve(std::string_view name) {
  const std::size_t h = oxa::KeyPositions::hash(name);
  // The lookup has to come before the push: it rebuilds a released table, which would otherwise
  // take in this name and lack the earlier ones.
  if (position(name, h) != oxa::KeyPositions::npos) return false;
  names_.emplace_back(name);
  index_.push(count(), h, [this](std::size_t p) { return at(p); });
  return true;
}

void NameRegistry::expect(std::size_t more) {
  names_.reserve(names_.size() + more);
  table_released_ = false;
  index_.assign(count(), [this](std::size_t p) { return at(p); }, count() + more);
}

bool NameRegistry::hold(const std::vector<std::string>& held, std::size_t room) {
  if (count() != 0) throw ValueError("names can be held only by an index that holds none yet");
  // Built aside and moved in only at the end, so that a duplicate leaves the registry as it was.
  oxa::KeyPositions index;
  index.assign(0, [&](std::size_t p) -> std::string_view { return held[p]; }, held.size() + room);
  for (std::size_t p = 0; p < held.size(); ++p) {
    const std::size_t h = oxa::KeyPositions::hash(held[p]);
    const auto key_at = [&](std::size_t q) -> std::string_view { return held[q]; };
    if (index.find(held[p], h, key_at) != oxa::KeyPositions::npos) return false;
    index.push(p + 1, h, key_at);
  }
  held_ = &held;
  held_data_ = held.data();
  held_count_ = held.size();
  index_ = std::move(index);
  table_released_ = false;
  return true;
}

bool NameRegistry::reserved(std::string_view name) const {
  return position(name, oxa::KeyPositions::hash(name)) != oxa::KeyPositions::npos;
}

bool NameRegistry::taken(const Graph& g, std::string_view name) const { return reserved(name) || g.has_node(name); }

std::string NameRegistry::fresh(const Graph& g, std::string_view hint) {
  std::string name(hint);
  if (taken(g, name)) {
    // With a and a_1 taken, the hint a gives a_2 and leaves the counter at 3, where the next
    // search for that hint begins.
    auto [it, added] = next_suffix_.try_emplace(std::string(hint), 1);
    do name = std::string(hint) + "_" + std::to_string(it->second++);
    while (taken(g, name));
  }
  reserve(name);
  return name;
}

}  // namespace oxa::importer
