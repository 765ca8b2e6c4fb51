/*
 * Derives output shapes from lists of extents, raising an error where an index or a sum would
 * leave its range. Concat and split do their arithmetic through the overflow-checked add and sub,
 * and slice works in doubles and converts back under a cap. The functions share no state, and
 * same_padding uses plain arithmetic that relies on the ranges its caller keeps.
 */
#include "oxa/shapes/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/value.h"

namespace oxa::shapes {
namespace {

[[noreturn]] void overflow() { throw ValueError("shape entry out of the 64-bit integer range"); }
int64_t add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) overflow();
  return r;
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) overflow();
  return r;
}

// With n = 4, -1 gives 3 and -4 gives 0, while 4 and -5 raise.
std::size_t list_index(int64_t i, std::size_t n) {
  const int64_t size = static_cast<int64_t>(n);
  if (i < -size || i >= size) throw IndexError("list index out of range");
  return static_cast<std::size_t>(i < 0 ? i + size : i);
}

}  // namespace

Dims define_elementwise_binary_output_shape(const Dims& x, const Dims& y) {
  // An unknown extent is an extent like any other here.
  if (auto out = kernels::broadcast_rule(x, y, false)) return *out;
  throw AssertionError("Binary operands could not be broadcast together with shapes " + shape_text(x) + ", " +
                       shape_text(y));
}

Dims fully_connected_shape(const Dims& input, const Dims& weights) {
  Dims out;
  // [5, 8] with weights [8, 16] gives [5, 16]. An empty list adds nothing, and the guards keep the
  // iterators from stepping outside it.
  if (!input.empty()) out.assign(input.begin(), input.end() - 1);
  if (!weights.empty()) out.insert(out.end(), weights.begin() + 1, weights.end());
  return out;
}

Dims split_shape(const Dims& begin, const Dims& end, int64_t split_axis) {
  Dims out = end;
  // A negative axis does not count from the end here: like one past the end, it returns `end`
  // unchanged. The sign is tested first because the cast would make it huge.
  if (split_axis >= 0 && static_cast<uint64_t>(split_axis) < end.size()) {
    const auto i = static_cast<std::size_t>(split_axis);
    if (i >= begin.size()) throw IndexError("list index out of range");
    if (begin[i] > end[i])
      throw ValueError("split_shape: begin " + std::to_string(begin[i]) + " lies past end " + std::to_string(end[i]) +
                       " at split_axis " + std::to_string(split_axis) + ", which leaves the part a negative size");
    out[i] = sub(end[i], begin[i]);
  }
  return out;
}

Dims concat_shape(const std::vector<Dims>& shapes, int64_t axis) {
  if (shapes.empty()) throw IndexError("list index out of range");
  Dims out = shapes.front();
  for (std::size_t n = 1; n < shapes.size(); ++n) {
    // The axis is resolved against each list's own length, so -1 means the last entry of each. A
    // single shape is returned without its axis being checked.
    const std::size_t at = list_index(axis, out.size());
    out[at] = add(out[at], shapes[n][list_index(axis, shapes[n].size())]);
  }
  return out;
}

Dims slice_shape(const Dims& input_shape, std::size_t n_axes, const std::vector<double>& begin,
                 const std::vector<double>& end) {
  Dims out = input_shape;
  for (std::size_t i = 0; i < n_axes; ++i) {
    if (i >= end.size() || i >= begin.size()) throw IndexError("list index out of range");
    const double diff = std::trunc(end[i] - begin[i]);
    // Checked before the comparison, which NaN would fail, quietly keeping the input's extent.
    if (!std::isfinite(diff)) throw ValueError("cannot convert float infinity or NaN to integer");
    if (diff > 0) {
      if (i >= out.size()) throw IndexError("list assignment index out of range");
      // Differences are truncated, so 2.7 gives 2 and 0.5 leaves the entry alone. The cap lies
      // just below 2^63, where the cast would no longer be defined.
      out[i] = diff >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(diff);
    }
  }
  return out;
}

WindowPadding same_padding(int64_t in, int64_t extent, int64_t stride, bool odd_at_head) {
  WindowPadding p;
  p.out = (in + stride - 1) / stride;
  // For in = 6, extent = 3, stride = 2: out = 3 and total = 4 + 3 - 6 = 1, so head 0 and tail 1,
  // or the reverse with odd_at_head. A stride wider than the window can make the sum negative,
  // hence the max.
  const int64_t total = std::max<int64_t>((p.out - 1) * stride + extent - in, 0);
  p.head = odd_at_head ? total - total / 2 : total / 2;
  p.tail = total - p.head;
  return p;
}

}  // namespace oxa::shapes
