// Axis numbers under a permutation of the axes, as the layout steps and the quantisation that
// follows the data read them. A permutation p moves axes as a transpose by p does: axis k of the
// result is axis p[k] of what it reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa/core/node_data.h"

namespace oxa::axes {

// The orders of 4-D data: NHWC from NCHW, and back.
inline const IntList kToNhwc = {0, 2, 3, 1};
inline const IntList kToNchw = {0, 3, 1, 2};

// [0, 1, …, rank - 1].
IntList identity_of(std::size_t rank);
bool is_identity(const IntList& p);
// Whether `p` holds each of 0 … rank - 1 once.
bool is_permutation_of(const IntList& p, std::size_t rank);
IntList inverse(const IntList& p);
// The permutation of `first` followed by `second`: axis k of the result is axis first[second[k]].
IntList followed_by(const IntList& first, const IntList& second);
// The entries of `v` in the order `p` takes them: v[p[0]], v[p[1]], … (a shape under a transpose
// by p).
IntList permuted(const IntList& v, const IntList& p);
// Where axis `a` lies after a transpose by `p` (its position in p); -1 when p does not hold it.
int64_t moved_axis(int64_t a, const IntList& p);

}  // namespace oxa::axes
