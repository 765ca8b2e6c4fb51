/*
 * Works on permutations held as plain lists of axis numbers: the checks compare with the identity
 * list, and composing two permutations is the same indexing as permuting a shape. An axis number
 * outside the list it indexes throws std::out_of_range.
 */
#include "oxa/core/axes.h"

#include <algorithm>

namespace oxa::axes {

IntList identity_of(std::size_t rank) {
  IntList p(rank);
  for (std::size_t k = 0; k < rank; ++k) p[k] = static_cast<int64_t>(k);
  return p;
}

bool is_identity(const IntList& p) { return p == identity_of(p.size()); }

bool is_permutation_of(const IntList& p, std::size_t rank) {
  if (p.size() != rank) return false;
  IntList sorted = p;
  std::sort(sorted.begin(), sorted.end());
  return sorted == identity_of(rank);
}

// For p = {0, 2, 3, 1} the result is {0, 3, 1, 2}: p[3] = 1 puts 3 at entry 1.
IntList inverse(const IntList& p) {
  IntList out(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) out.at(static_cast<std::size_t>(p[k])) = static_cast<int64_t>(k);
  return out;
}

IntList followed_by(const IntList& first, const IntList& second) { return permuted(first, second); }

IntList permuted(const IntList& v, const IntList& p) {
  IntList out;
  out.reserve(p.size());
  for (int64_t a : p) out.push_back(v.at(static_cast<std::size_t>(a)));
  return out;
}

int64_t moved_axis(int64_t a, const IntList& p) {
  const auto it = std::find(p.begin(), p.end(), a);
  return it == p.end() ? -1 : it - p.begin();
}

}  // namespace oxa::axes
