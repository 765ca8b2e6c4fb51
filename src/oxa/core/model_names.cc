/*
 * Cuts a name at its underscores and looks the prefixes up in the graph until one is a node.
 */
#include "oxa/core/model_names.h"

#include <vector>

namespace oxa {

std::string model_node(const Graph& g, std::string_view name) {
  std::string current(name);
  for (;;) {
    // The ends of the parts before the first "lx" part.
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    bool made_up = false;
    for (;;) {
      const std::size_t end = current.find('_', start);
      const std::string_view part = std::string_view(current).substr(start, end == std::string::npos ? end : end - start);
      // A leading "lx" has no name before it, so "lx_a" comes back unchanged.
      if (part == "lx" && start > 0) {
        made_up = true;
        break;
      }
      if (end == std::string::npos) break;
      ends.push_back(end);
      start = end + 1;
    }
    if (!made_up) return current;
    std::string found;
    // Longest prefix first: "a_b_lx_x" has ends 1 and 3, so "a_b" is tried before "a".
    for (auto it = ends.rbegin(); it != ends.rend() && found.empty(); ++it)
      if (g.has_node(std::string_view(current).substr(0, *it))) found = current.substr(0, *it);
    if (found.empty()) return current;
    current = std::move(found);
  }
}

}  // namespace oxa
