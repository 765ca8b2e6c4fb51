// Output shapes of element-wise binary, fully connected, split, concat and slice operations, and
// the SAME padding of a window.
// Pure functions over shape lists: they return new lists and change nothing they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxa::shapes {

using Dims = std::vector<int64_t>;

// The broadcast shape of two operands under numpy's rule (not the whole shape of the operand
// with more elements, which for [2, 1] and [1, 3] would be [1, 3] where the result holds 2 x 3): shapes are aligned at their last
// dimension, a missing or size-1 dimension takes the other operand's size, and any other pair
// must be equal. AssertionError "Binary operands could not be broadcast together with shapes
// <x>, <y>" when they are not.
Dims define_elementwise_binary_output_shape(const Dims& x, const Dims& y);
inline Dims calc_binary_output(const Dims& x, const Dims& y) {
  return define_elementwise_binary_output_shape(x, y);
}

// The input's shape without its last dimension, followed by the weights' shape without its
// first. Nothing is compared.
Dims fully_connected_shape(const Dims& input, const Dims& weights);

// One output of a split: entry i is end[i] - begin[i] at i == split_axis, end[i] elsewhere.
// IndexError when begin has no entry at split_axis (and split_axis is a position of end);
// ValueError when begin lies past end there (a part of negative size).
Dims split_shape(const Dims& begin, const Dims& end, int64_t split_axis);

// The first shape with its entry at `axis` (negative counts from the end) increased by that
// entry of every further shape. IndexError for no shapes or an axis out of range.
Dims concat_shape(const std::vector<Dims>& shapes, int64_t axis);

// The input shape with entry i (for i below n_axes) replaced by int(end[i] - begin[i]) when that
// is positive. IndexError when begin, end or the input lack a position that is read.
Dims slice_shape(const Dims& input_shape, std::size_t n_axes, const std::vector<double>& begin,
                 const std::vector<double>& end);

// One axis of a window over its input: the output's extent and the padding before and after.
struct WindowPadding {
  int64_t out = 0, head = 0, tail = 0;
};

// SAME padding of one window axis: ceil(in / stride) outputs, and the padding they need,
// (out - 1) * stride + extent - in (none when that is not positive), split in two with the odd
// entry at the tail, or at the head with `odd_at_head`. `extent` is the window's reach, its
// dilation included; `in` is at least 0 and `stride` positive.
WindowPadding same_padding(int64_t in, int64_t extent, int64_t stride, bool odd_at_head = false);

}  // namespace oxa::shapes
