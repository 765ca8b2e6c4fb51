/*
 * Words the messages for cutting a graph at named tensors and checks the inputs of a cut.
 * cut_not_made returns a warning line with the asked names that `has` rejects and, when the graph
 * has more than kShown names, ranks those by likeness to suggest the closest. read_before_cut
 * returns its error for the caller to throw, while require_cut_inputs throws by itself.
 */
#include "oxa/import/cut_names.h"

#include <algorithm>
#include <unordered_set>

namespace oxa::importer {

namespace {

// How many of the model's names the line shows.
constexpr std::size_t kShown = 8;

std::string quoted(const std::vector<std::string>& names, std::size_t shown) {
  std::string s;
  for (std::size_t i = 0; i < std::min(shown, names.size()); ++i) s += (i ? ", '" : "'") + names[i] + "'";
  return s;
}

// How alike two names are, from 0 to 1: twice their longest common subsequence over their
// lengths together (a name one character off its neighbour scores near 1).
double likeness(std::string_view a, std::string_view b) {
  // Two empty names would otherwise divide zero by zero below.
  if (a.empty() && b.empty()) return 1;
  // row[j] is the longest common subsequence of the part of `a` read so far and the first j
  // characters of `b`, so one row is enough. "conv1" and "conv2" share "conv", which gives 2 * 4 /
  // 10 = 0.8.
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (char ca : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before row[j] is overwritten: it is the next column's diagonal.
      const std::size_t above = row[j];
      row[j] = ca == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return 2.0 * static_cast<double>(row[b.size()]) / static_cast<double>(a.size() + b.size());
}

// The graph's names nearest to any of `missing`, the nearest first (ties in the graph's order).
std::vector<std::string> nearest(const std::vector<std::string>& missing, const std::vector<std::string>& names) {
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < names.size(); ++i) {
    double best = 0;
    for (const auto& m : missing) best = std::max(best, likeness(m, names[i]));
    // The score is negated so that ascending order puts the best first and equal scores fall back
    // to the lower index: (-0.8, 3) comes before (-0.8, 5).
    scored.emplace_back(-best, i);
  }
  const std::size_t shown = std::min(kShown, scored.size());
  // Only the first `shown` entries are put in order; the rest are not used.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(shown), scored.end());
  std::vector<std::string> out;
  for (std::size_t k = 0; k < shown; ++k) out.push_back(names[scored[k].second]);
  return out;
}

}  // namespace

std::string cut_not_made(std::string_view side, const std::vector<std::string>& asked,
                         const std::function<bool(const std::string&)>& has, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  // A name asked for twice is reported once, in the order asked.
  for (const auto& n : asked)
    if (!has(n) && std::find(missing.begin(), missing.end(), n) == missing.end()) missing.push_back(n);
  const std::string which(side);
  std::string line = "WARNING: Provided " + which + " names do not exist in the graph, unable to trim " + which +
                     "s. No tensor of the graph is named " + quoted(missing, missing.size()) + " (its " +
                     std::to_string(names.size()) + (names.size() == 1 ? " tensor" : " tensors");
  // Up to kShown names are listed whole in their given order; with none, the line ends after the
  // count, "(its 0 tensors)".
  if (names.size() > kShown) return line + "; the nearest: " + quoted(nearest(missing, names), kShown) + ", …)";
  if (!names.empty()) line += ": " + quoted(names, kShown);
  return line + ")";
}

ValueError read_before_cut(const std::string& tensor) {
  return ValueError("Tensor '" + tensor +
                    "' is computed before the subgraph inputs and also read after them; name it among the "
                    "subgraph inputs");
}

void require_cut_inputs(const Graph& g, const std::vector<std::string>& inputs) {
  const std::unordered_set<std::string> named(inputs.begin(), inputs.end());
  // Every external node in the graph must be among `inputs`. The reverse is not checked: a name in
  // `inputs` that is no external node passes here.
  for (const std::string& n : g.nodes_with_op({"external"}))
    if (!named.count(n))
      throw ValueError("Input '" + n + "' of the model is read after the subgraph inputs but is not one of them; name "
                       "it among the subgraph inputs");
}

}  // namespace oxa::importer
