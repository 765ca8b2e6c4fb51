#include "oxa/import/cut_names.h"

#include <algorithm>

namespace oxa::importer {

namespace {

// How many of the model's names the line shows.
constexpr std::size_t kShown = 8;

std::string quoted(const std::vector<std::string>& names, std::size_t shown) {
  std::string s;
  for (std::size_t i = 0; i < std::min(shown, names.size()); ++i) s += (i ? ", '" : "'") + names[i] + "'";
  return s;
}

}  // namespace

std::string unknown_cut_names(const std::vector<std::string>& asked, const std::function<bool(const std::string&)>& has,
                              const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& n : asked)
    if (!has(n) && std::find(missing.begin(), missing.end(), n) == missing.end()) missing.push_back(n);
  std::string line = "WARNING: subgraph_names: no tensor of the graph is named " + quoted(missing, missing.size()) +
                     " (its " + std::to_string(names.size()) + (names.size() == 1 ? " tensor" : " tensors");
  if (!names.empty()) line += ": " + quoted(names, kShown) + (names.size() > kShown ? ", …" : "");
  return line + ")";
}

ValueError read_before_cut(const std::string& tensor) {
  return ValueError("Tensor '" + tensor +
                    "' is computed before the subgraph inputs and also read after them; name it among the "
                    "subgraph inputs");
}

}  // namespace oxa::importer
