// Reductions (kernels.h): numpy's amin and amax over any set of axes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "oxa/core/flags.h"
#include "oxa/core/kernels.h"
#include "oxa/core/kernels_impl.h"

namespace oxa::kernels {
namespace {

using namespace kernel_detail;

enum class Extreme { Min, Max };

// Moves the reduced axes to the end, so that each result is a scan of `inner` adjacent elements
// starting at o * inner. For shape (2, 3, 4) and axis 1, perm is {0, 2, 1}, inner is 3 and outer
// is 8; the result has shape (2, 4), or (2, 1, 4) with keepdims.
Tensor reduce_extreme(const Tensor& t, const std::optional<std::vector<int64_t>>& axes_in,
                      bool keepdims, Extreme which) {
  require_numeric(t);
  const int64_t ndim = t.ndim();
  std::vector<int64_t> axes;
  // No list means every axis; an empty list reduces none and leaves runs of one element.
  if (axes_in) {
    axes = normalize_axes(*axes_in, ndim, "duplicate value in 'axis'");
  } else {
    for (int64_t i = 0; i < ndim; ++i) axes.push_back(i);
  }
  Flags reduced(static_cast<std::size_t>(ndim), false);
  for (int64_t ax : axes) reduced[static_cast<std::size_t>(ax)] = true;
  const char* name = which == Extreme::Min ? "minimum" : "maximum";
  std::vector<int64_t> perm;
  Shape kept_shape, out_shape;
  int64_t inner = 1;
  for (int64_t i = 0; i < ndim; ++i) {
    int64_t d = t.shape()[static_cast<std::size_t>(i)];
    if (reduced[static_cast<std::size_t>(i)]) {
      // A run needs a first element to start from, so an empty reduced axis throws here and inner
      // stays at least 1.
      if (d == 0)
        throw ValueError(std::string("zero-size array to reduction operation ") + name +
                         " which has no identity");
      inner *= d;
      if (keepdims) out_shape.push_back(1);
    } else {
      perm.push_back(i);
      kept_shape.push_back(d);
      out_shape.push_back(d);
    }
  }
  for (int64_t ax : axes) perm.push_back(ax);
  // Ascending order makes the caller's order irrelevant and keeps neighbouring axes together for
  // transpose to merge: {2, 1} of three axes gives {0, 1, 2}, a plain copy.
  std::sort(perm.begin() + static_cast<std::ptrdiff_t>(kept_shape.size()), perm.end());

  DType work = t.dtype() == DType::Float16 ? DType::Float32 : t.dtype();  // exact
  Tensor src = cast_if(t, work);
  // Kept axes first, reduced axes last: each output element reduces one contiguous run.
  Tensor moved = transpose(src, perm);
  Tensor out(work, out_shape);
  const int64_t outer = out.size();
  with_storage(work, [&](auto tag) {
    using T = decltype(tag);
    // Half is left out because its storage is raw bits, which do not compare as numbers; work is
    // never Float16 here.
    if constexpr (!std::is_same_v<T, Half>) {
      using V = S<T>;
      if (outer == 0) return;
      const V* in = in_elements<T>(moved);
      V* res = out_elements<T>(out);
      auto pick = [which](V acc, V v) -> V {
        if constexpr (std::is_same_v<T, Bool8>) {
          return which == Extreme::Max ? uint8_t(acc || v) : uint8_t(acc && v);
        } else if constexpr (std::is_floating_point_v<T>) {
          // numpy's maximum/minimum: NaN wins.
          if (which == Extreme::Max) return (acc >= v || std::isnan(acc)) ? acc : v;
          // With acc 2 and v NaN both tests fail, so v is returned; once acc is NaN it stays.
          return (acc <= v || std::isnan(acc)) ? acc : v;
        } else {
          return which == Extreme::Max ? std::max(acc, v) : std::min(acc, v);
        }
      };
      for (int64_t o = 0; o < outer; ++o) {
        const V* run = in + o * inner;
        V acc = run[0];
        // A run of one never reaches pick, so a stored byte such as 2 becomes 1 here.
        if constexpr (std::is_same_v<T, Bool8>) acc = uint8_t(acc != 0);
        for (int64_t k = 1; k < inner; ++k) acc = pick(acc, run[k]);
        res[o] = acc;
      }
    }
  });
  return work == t.dtype() ? out : cast(out, t.dtype());
}

}  // namespace

Tensor reduce_min(const Tensor& t, const std::optional<std::vector<int64_t>>& axes, bool keepdims) {
  return reduce_extreme(t, axes, keepdims, Extreme::Min);
}
Tensor reduce_max(const Tensor& t, const std::optional<std::vector<int64_t>>& axes, bool keepdims) {
  return reduce_extreme(t, axes, keepdims, Extreme::Max);
}

}  // namespace oxa::kernels
