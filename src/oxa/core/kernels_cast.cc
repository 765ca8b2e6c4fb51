// Casts and rounding (kernels.h): numpy's astype, with the saturating float-to-integer rule, and
// numpy's round half to even.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "oxa/core/kernels.h"
#include "oxa/core/kernels_impl.h"

namespace oxa {
namespace kernel_detail {
namespace {

template <class To>
To saturate_from_double(double v) {
  if (std::isnan(v)) return 0;
  double d = std::trunc(v);
  const double lo = static_cast<double>(std::numeric_limits<To>::min());
  // max + 1 = 2^digits, exact in double even where max itself is not.
  const double hi_excl = static_cast<double>(std::numeric_limits<To>::max()) + 1.0;
  if (d < lo) return std::numeric_limits<To>::min();
  if (d >= hi_excl) return std::numeric_limits<To>::max();
  return static_cast<To>(d);
}

// One element from dtype tag From to dtype tag To, on storage values.
template <class To, class From>
S<To> convert(S<From> v) {
  if constexpr (std::is_same_v<From, To>) {
    return v;
  } else if constexpr (std::is_same_v<From, Bool8>) {
    if constexpr (std::is_same_v<To, Half>) return static_cast<uint16_t>(v ? 0x3C00 : 0);
    else return static_cast<S<To>>(v ? 1 : 0);
  } else if constexpr (std::is_same_v<From, Half>) {
    if constexpr (std::is_same_v<To, Bool8>) return static_cast<uint8_t>((v & 0x7FFF) != 0);
    else return convert<To, float>(half_to_float(v));
  } else if constexpr (std::is_same_v<To, Bool8>) {
    return static_cast<uint8_t>(v != 0);  // NaN != 0: true, as numpy
  } else if constexpr (std::is_same_v<To, Half>) {
    if constexpr (std::is_integral_v<From>)
      return double_to_half(static_cast<float>(v));  // numpy goes through float32
    else
      return double_to_half(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    return saturate_from_double<To>(static_cast<double>(v));
  } else {
    return static_cast<To>(v);  // integer wrap-around (two's complement) or float rounding
  }
}

}  // namespace

Tensor aligned(const Tensor& t) {
  std::size_t size = dtype_size(t.dtype());
  std::size_t align = size == 16 ? 8 : size;
  if (align > 1 && reinterpret_cast<std::uintptr_t>(t.raw()) % align != 0) return t.clone();
  return t;
}

Tensor cast_if(const Tensor& t, DType to) { return t.dtype() == to ? aligned(t) : kernels::cast(t, to); }

}  // namespace kernel_detail

namespace kernels {

using namespace kernel_detail;

Tensor cast(const Tensor& in, DType to) {
  require_numeric(in);
  const Tensor t = aligned(in);
  Tensor out(to, t.shape());
  with_storage(t.dtype(), [&](auto from_tag) {
    using From = decltype(from_tag);
    with_storage(to, [&](auto to_tag) {
      using To = decltype(to_tag);
      if (out.size() == 0) return;
      const S<From>* src = in_elements<From>(t);
      S<To>* dst = out_elements<To>(out);
      for (int64_t i = 0, n = out.size(); i < n; ++i) dst[i] = convert<To, From>(src[i]);
    });
  });
  return out;
}

Tensor round_half_even(const Tensor& t) {
  require_numeric(t);
  if (t.dtype() == DType::Bool) return cast(t, DType::Float16);
  if (is_integer(t.dtype())) return t.clone();
  DType work = t.dtype() == DType::Float16 ? DType::Float32 : t.dtype();
  Tensor src = cast_if(t, work);
  Tensor out(work, t.shape());
  with_storage(work, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_floating_point_v<T>) {
      if (out.size() == 0) return;
      const T* x = in_elements<T>(src);
      T* y = out_elements<T>(out);
      // nearbyint rounds half to even in the default rounding mode.
      for (int64_t i = 0, n = out.size(); i < n; ++i) y[i] = std::nearbyint(x[i]);
    }
  });
  return work == t.dtype() ? out : cast(out, t.dtype());
}

}  // namespace kernels
}  // namespace oxa
