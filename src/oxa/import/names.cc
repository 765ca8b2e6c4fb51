#include "oxa/import/names.h"

#include "oxa/core/errors.h"

namespace oxa::importer {

bool NameIndex::reserve(std::string_view name) { return reserved_.emplace(name).second; }

bool NameIndex::taken(const Graph& g, std::string_view name) const {
  return reserved_.find(name) != reserved_.end() || g.has_node(name);
}

void NameIndex::require_free(const Graph& g, const std::string& name) const {
  if (taken(g, name)) throw ValueError("The generated node name '" + name + "' is already used by the model");
}

std::string NameIndex::fresh(const Graph& g, std::string_view hint) {
  std::string name(hint);
  if (taken(g, name)) {
    auto [it, added] = next_suffix_.try_emplace(std::string(hint), 1);
    do name = std::string(hint) + "_" + std::to_string(it->second++);
    while (taken(g, name));
  }
  reserve(name);
  return name;
}

}  // namespace oxa::importer
