/*
 * Evaluates tensor operators directly on element data: elementwise maths, integer division,
 * conversion to and from quantised values, slicing, joining, filling and a matrix product.
 * Elementwise functions pass a small lambda to float_map, which picks a floating loop type, or to
 * keep_map, which stays in the input's dtype. Arguments are checked before any element is touched,
 * and bad ones end in a TypeError or ValueError. Typed loops need aligned memory, so inputs first
 * go through a cast or an aligned copy; the layout functions and the matrix product copy bytes
 * with memcpy instead. The only shared state touched is the floating-point rounding mode, which
 * quantize sets and restores.
 */
#include "oxa/core/folds.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "oxa/core/dtype_dispatch.h"
#include "oxa/core/kernels.h"

namespace oxa::folds {
namespace {

// Rejects complex as well as String and Object, so the arithmetic below deals only with bool,
// integers and real floats. slice and concatenate test has_data alone, because they only move
// bytes and can carry complex elements. `what` becomes the start of the user's message.
void require_data(const Tensor& t, const char* what) {
  if (!has_data(t.dtype()) || is_complex(t.dtype()))
    throw TypeError(std::string(what) + " is not supported for arrays of dtype " +
                    std::string(dtype_name(t.dtype())));
}

// A view of outside bytes (a model file) may sit at any address: read it through an aligned copy.
Tensor aligned(const Tensor& t) {
  // Alignment is taken from the element size and capped at 8 bytes, so complex128, with 16-byte
  // elements, is held to 8. One-byte types, and the types of size 0, fit any address and are never
  // copied here.
  const std::size_t align = std::min<std::size_t>(dtype_size(t.dtype()), 8);
  if (align > 1 && reinterpret_cast<std::uintptr_t>(t.raw()) % align != 0) return t.clone();
  return t;
}

// ---- float functions -------------------------------------------------------------------------

// numpy's loop type for a float-only ufunc applied to t.
DType float_type_for(DType t) {
  // A float input keeps its own type, so float16 stays float16 and is not widened in the result.
  if (is_floating(t)) return t;
  // Each integer type gets the narrowest float that holds all its values, up to float64: float16
  // is exact for integers up to 2048, which covers int8 and uint8, and float32 is exact up to
  // 2^24, which covers the 16-bit types. int64 and uint64 values past 2^53 may still be rounded on
  // the way to float64.
  switch (t) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8: return DType::Float16;
    case DType::Int16:
    case DType::UInt16: return DType::Float32;
    default: return DType::Float64;
  }
}

// Rounds a float32 intermediate to float16 precision when the loop type is float16 (numpy's
// float16 loops compute each step in float32 and store float16).
struct RoundHalf {
  // Going to float16 bits and back drops the extra precision. For example 2049 lies midway between
  // the float16 neighbours 2048 and 2050 and comes back as 2048, the even one; 65520 and above
  // come back as infinity.
  float operator()(float v) const { return half_to_float(double_to_half(v)); }
};
// Stands in for RoundHalf in the float32 and float64 loops, so that one lambda can be written with
// its rounding steps and serve all three loop types.
struct Exact {
  template <class T>
  T operator()(T v) const { return v; }
};

// Applies f(value, round) to every element in the loop type of t (or of `loop` when given).
template <class F>
Tensor float_map(const Tensor& t, const char* what, F f, DType loop) {
  // `loop` must be Float16, Float32 or Float64: the last branch below takes whatever is not one of
  // the other two as float16 bits. The result has dtype `loop`, not the dtype of t.
  require_data(t, what);
  // A cast is made only when the type changes; otherwise the input is used as it lies unless its
  // address is misaligned for the typed reads below.
  Tensor in = t.dtype() == loop ? aligned(t) : kernels::cast(t, loop);
  Tensor out(loop, in.shape());
  if (loop == DType::Float64) {
    auto src = in.values<double>();
    auto dst = out.mutable_values<double>();
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = f(src[i], Exact{});
  } else if (loop == DType::Float32) {
    auto src = in.values<float>();
    auto dst = out.mutable_values<float>();
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = f(src[i], Exact{});
  } else {
    // float16 has no C++ type here, so its elements are read and written as uint16_t bits. f sees
    // a float32 value and its result is rounded to float16 on storing, even when f ignores the
    // rounding argument.
    auto src = reinterpret_cast<const uint16_t*>(in.raw());
    auto dst = reinterpret_cast<uint16_t*>(out.raw_mutable());
    for (int64_t i = 0; i < in.size(); ++i)
      dst[i] = double_to_half(f(half_to_float(src[i]), RoundHalf{}));
  }
  return out;
}

template <class F>
Tensor float_map(const Tensor& t, const char* what, F f) {
  require_data(t, what);
  return float_map(t, what, f, float_type_for(t.dtype()));
}

// ---- type-keeping functions ------------------------------------------------------------------

template <class F>
decltype(auto) with_type(DType t, F&& f) {
  // Instantiated without bool and float16, so both raise the TypeError along with complex, String
  // and Object. Callers must deal with those two before they get here.
  return detail::visit_dtype<false>(t, std::forward<F>(f),
                                    [](DType d) { return "unsupported dtype " + std::string(dtype_name(d)); });
}

// f applied to each element in the tensor's own type; float16 goes through float32 (exact for
// the functions used here), bool is returned unchanged when `bool_ok`.
template <class F>
Tensor keep_map(const Tensor& t, const char* what, bool bool_ok, F f) {
  // The order of the branches matters: bool and float16 have to be settled before with_type, which
  // refuses them.
  require_data(t, what);
  if (t.dtype() == DType::Bool) {
    if (!bool_ok)
      throw TypeError(std::string("The numpy boolean negative, the `-` operator, is not supported, use the "
                                  "`~` operator or the logical_not function instead."));
    return t.clone();
  }
  // The recursion goes one level deep, since the inner call sees float32. Its result is rounded
  // back to float16 once.
  if (t.dtype() == DType::Float16) return kernels::cast(keep_map(kernels::cast(t, DType::Float32), what, bool_ok, f), DType::Float16);
  const Tensor in = aligned(t);
  Tensor out(t.dtype(), t.shape());
  with_type(t.dtype(), [&](auto tag) {
    using T = decltype(tag);
    auto src = in.values<T>();
    auto dst = out.mutable_values<T>();
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = f(src[i]);
  });
  return out;
}

// ---- broadcasting ----------------------------------------------------------------------------

// Element strides of `s` aligned to `out` (0 on broadcast and missing leading axes).
std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out) {
  // Worked example: s = (3, 1) against out = (2, 3, 4) gives {0, 1, 0}. The missing leading axis
  // and the axis of extent 1 stay at 0, so moving along them rereads the same element. s must not
  // have more axes than out, or the index o below would wrap around.
  std::vector<int64_t> st(out.size(), 0);
  int64_t step = 1;
  for (std::size_t k = s.size(); k-- > 0;) {
    std::size_t o = out.size() - s.size() + k;
    st[o] = s[k] == 1 ? 0 : step;
    step *= s[k];
  }
  return st;
}

// Calls f(out_index, a_index, b_index) for every element of the broadcast shape.
template <class F>
void for_broadcast(const Shape& out, const Shape& as, const Shape& bs, F f) {
  // An empty result returns before the loop, so f is never called with an index into an operand
  // that may have no elements.
  const int64_t n = shape_size(out);
  if (n == 0) return;
  auto sa = broadcast_strides(as, out), sb = broadcast_strides(bs, out);
  std::vector<int64_t> idx(out.size(), 0);
  int64_t ia = 0, ib = 0;
  for (int64_t i = 0; i < n; ++i) {
    f(i, ia, ib);
    // Counts like an odometer, last axis fastest, and keeps both operand offsets in step without
    // multiplying out the whole index. An axis that runs out is rewound by the distance it covered
    // and the carry moves one axis to the left. With out = (2, 3) and bs = (3), ib runs 0, 1, 2,
    // then drops by 1 * 2 and runs 0, 1, 2 again.
    for (std::size_t k = out.size(); k-- > 0;) {
      if (++idx[k] < out[k]) {
        ia += sa[k];
        ib += sb[k];
        break;
      }
      ia -= sa[k] * (out[k] - 1);
      ib -= sb[k] * (out[k] - 1);
      idx[k] = 0;
    }
  }
}

// Per-channel parameter lookup: value index for element i of a tensor of `shape`.
struct Channels {
  // `inner` is the number of consecutive elements that share one parameter, and `count` the number
  // of parameters along the axis.
  int64_t inner = 1, count = 1;
  Channels(const Shape& shape, int64_t axis, int64_t nparams, const char* what) {
    // A single parameter applies to the whole tensor, so the axis is ignored then, even one that
    // is out of range.
    if (nparams == 1) return;
    const auto r = static_cast<int64_t>(shape.size());
    // A negative axis is an error here; it is not counted from the end as in concatenate and
    // stack.
    if (axis < 0 || axis >= r)
      throw ValueError(std::string(what) + ": quantised dimension " + std::to_string(axis) +
                       " is out of range for shape " + shape_tuple_text(shape));
    if (shape[axis] != nparams)
      throw ValueError(std::string(what) + ": " + std::to_string(nparams) +
                       " quantisation parameters do not match extent " + std::to_string(shape[axis]) +
                       " of dimension " + std::to_string(axis));
    count = nparams;
    for (int64_t k = axis + 1; k < r; ++k) inner *= shape[k];
  }
  // For shape (2, 3, 4), axis 1 and 3 parameters, inner is 4: element 17 gives 17 / 4 = 4, and 4 %
  // 3 = 1, its index on axis 1. A later axis of extent 0 makes inner 0, but such a tensor has no
  // element to ask about.
  int64_t at(int64_t i) const { return count == 1 ? 0 : (i / inner) % count; }
};

std::vector<double> params(const Tensor& p, const char* what, const char* name) {
  require_data(p, what);
  auto v = p.to_doubles();
  // An empty vector must fail here, because Channels answers index 0 for a single parameter and
  // the lookups read without a further test.
  if (v.empty()) throw ValueError(std::string(what) + ": the " + name + " vector is empty");
  return v;
}

}  // namespace

// ---- float functions -------------------------------------------------------------------------

Tensor exp(const Tensor& t) {
  return float_map(t, "exp", [](auto v, auto) { return std::exp(v); });
}

Tensor logistic(const Tensor& t) {
  // Computes 1 / (1 + e^-v), rounding after each step so that float16 results follow a loop that
  // stores float16 each time. Large negative inputs run through infinity to 0: in float16, v = -12
  // gives e^12, about 162755, which rounds to infinity, and 1 / infinity is 0.
  return float_map(t, "logistic", [](auto v, auto r) {
    using T = decltype(v);
    T e = r(std::exp(r(T(-1) * v)));
    return r(T(1) / r(T(1) + e));
  });
}

Tensor tanh(const Tensor& t) {
  return float_map(t, "tanh", [](auto v, auto) { return std::tanh(v); });
}

Tensor sqrt(const Tensor& t) {
  return float_map(t, "sqrt", [](auto v, auto) { return std::sqrt(v); });
}

Tensor sin(const Tensor& t) {
  return float_map(t, "sin", [](auto v, auto) { return std::sin(v); });
}

Tensor cos(const Tensor& t) {
  return float_map(t, "cos", [](auto v, auto) { return std::cos(v); });
}

Tensor floor(const Tensor& t) {
  // The result takes the loop type even though its values are whole: an int32 input comes back as
  // float64.
  return float_map(t, "floor", [](auto v, auto) { return std::floor(v); });
}

Tensor hard_swish(const Tensor& t) {
  require_data(t, "hard_swish");
  // Integers and bool go to float64 here, whatever their width, instead of the narrower types
  // float_type_for would choose. That is why the loop type is passed in explicitly.
  DType loop = is_floating(t.dtype()) ? t.dtype() : DType::Float64;
  return float_map(
      t, "hard_swish",
      [](auto v, auto r) {
        using T = decltype(v);
        // v * clamp(v + 3, 0, 6) / 6, rounded step by step. For v = 1 that is 4 / 6, so about
        // 0.667; from v = 3 upwards the factor is 1 and v is returned, apart from rounding in v +
        // 3.
        T s = r(v + T(3));
        s = std::min(std::max(s, T(0)), T(6));
        return r(v * r(s / T(6)));
      },
      loop);
}

Tensor leaky_relu(const Tensor& t, double alpha) {
  require_data(t, "leaky_relu");
  DType loop = is_floating(t.dtype()) ? t.dtype() : DType::Float64;
  // alpha takes the array's float type first, as a Python float does in numpy.
  const double a = loop == DType::Float16   ? half_to_float(double_to_half(alpha))
                   : loop == DType::Float32 ? static_cast<double>(static_cast<float>(alpha))
                                            : alpha;
  return float_map(
      t, "leaky_relu",
      [a](auto v, auto r) {
        using T = decltype(v);
        // Non-negative values, negative zero included, pass through unchanged. NaN fails the
        // comparison and takes the multiplying branch, which yields NaN again.
        return v >= T(0) ? v : r(static_cast<T>(a) * v);
      },
      loop);
}

Tensor abs(const Tensor& t) {
  // Bool is allowed and comes back as a copy. float16 arrives in the lambda as float32, so the
  // floating branch covers it.
  return keep_map(t, "absolute", true, [](auto v) {
    using T = decltype(v);
    // `if constexpr` keeps the branches apart at compile time, since the signed branch would make
    // no sense for unsigned or floating types.
    if constexpr (std::is_unsigned_v<T>) return v;
    else if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      return v < 0 ? static_cast<T>(U(0) - static_cast<U>(v)) : v;  // two's complement: MIN wraps to MIN
    } else {
      return std::fabs(v);
    }
  });
}

Tensor neg(const Tensor& t) {
  // Passes false for `bool_ok`, so a bool tensor raises keep_map's TypeError.
  return keep_map(t, "negative", false, [](auto v) {
    using T = decltype(v);
    // Subtracting in the unsigned type avoids signed overflow, which is undefined for the lowest
    // value. Unsigned inputs wrap too: uint8 1 becomes 255.
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      return static_cast<T>(U(0) - static_cast<U>(v));  // two's complement wrap
    } else {
      return -v;
    }
  });
}

Tensor relu(const Tensor& t) {
  return keep_map(t, "relu", true, [](auto v) {
    using T = decltype(v);
    return std::max(v, T(0));  // NaN stays NaN
  });
}

Tensor relu6(const Tensor& t) {
  return keep_map(t, "relu6", true, [](auto v) {
    using T = decltype(v);
    // With NaN as first argument, std::max and std::min both compare false and return it, so NaN
    // passes through. Swapping the arguments would turn it into a bound.
    return std::min(std::max(v, T(0)), T(6));
  });
}

Tensor relu_n1_to_1(const Tensor& t) {
  return keep_map(t, "relu_n1_to_1", true, [](auto v) {
    using T = decltype(v);
    // For an unsigned type T(-1) is the largest value, so the lower clamp would lift every element
    // to it and the upper one would then make even 0 into 1. Only the upper bound is applied
    // there.
    if constexpr (std::is_unsigned_v<T>) return std::min(v, T(1));
    else return std::min(std::max(v, T(-1)), T(1));
  });
}

// ---- integer division ------------------------------------------------------------------------

bool any_zero(const Tensor& t) {
  require_data(t, "any_zero");
  for (double v : t.to_doubles())
    if (v == 0.0) return true;
  return false;
}

Tensor trunc_divide(const Tensor& a, const Tensor& b) {
  require_data(a, "integer division");
  require_data(b, "integer division");
  // Bool with an integer takes the integer's type and is accepted. Two bools stay bool, and uint64
  // with a signed integer promotes to float64, so both are refused by the test below.
  const DType common = promote_types(a.dtype(), b.dtype());
  if (!is_integer(common))
    throw TypeError("integer division needs integer operands, not " + std::string(dtype_name(a.dtype())) +
                    " and " + std::string(dtype_name(b.dtype())));
  // The whole divisor is scanned before the loop, because an integer division by zero is undefined
  // in C++. A single zero rejects the operation, even if the result would be empty.
  if (any_zero(b)) throw ValueError("integer division by zero");
  Tensor x = a.dtype() == common ? aligned(a) : kernels::cast(a, common);
  Tensor y = b.dtype() == common ? aligned(b) : kernels::cast(b, common);
  const Shape out_shape = kernels::broadcast_shapes(x.shape(), y.shape());
  Tensor out(common, out_shape);
  with_type(common, [&](auto tag) {
    using T = decltype(tag);
    auto xs = x.values<T>();
    auto ys = y.values<T>();
    auto os = out.mutable_values<T>();
    for_broadcast(out_shape, x.shape(), y.shape(), [&](int64_t i, int64_t ia, int64_t ib) {
      T p = xs[ia], q = ys[ib];
      if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // The quotient of the lowest value and -1 does not fit the type, and for int32 and int64
        // dividing would be undefined. Negating in unsigned arithmetic gives the right quotient
        // for the other values of p as well.
        if (q == T(-1)) {  // MIN / -1 wraps to MIN
          using U = std::make_unsigned_t<T>;
          os[i] = static_cast<T>(U(0) - static_cast<U>(p));
          return;
        }
      }
      // C++ division truncates towards zero, so -7 / 2 gives -3, where a flooring division would
      // give -4.
      os[i] = static_cast<T>(p / q);
    });
  });
  return out;
}

// ---- quantisation ----------------------------------------------------------------------------

namespace {

// The scales and zero points of a tensor of `shape`: one value, or one per index of `axis`.
struct QuantParams {
  // Declaration order is initialisation order: the vectors have to stand before cs and cz, whose
  // initialisers read their sizes. Scales and zero points have separate lookups, so one may be per
  // channel while the other is a single value.
  std::vector<double> scales, zeros;
  Channels cs, cz;
  QuantParams(const Shape& shape, const Tensor& scale, const Tensor& zero_point, int64_t axis, const char* what)
      : scales(params(scale, what, "scale")),
        zeros(params(zero_point, what, "zero-point")),
        cs(shape, axis, static_cast<int64_t>(scales.size()), what),
        cz(shape, axis, static_cast<int64_t>(zeros.size()), what) {}
  double scale(std::size_t i) const { return scales[cs.at(static_cast<int64_t>(i))]; }
  double zero(std::size_t i) const { return zeros[cz.at(static_cast<int64_t>(i))]; }
};

}  // namespace

Tensor dequantize(const Tensor& q, const Tensor& scale, const Tensor& zero_point, int64_t axis, DType to) {
  require_data(q, "dequantize");
  const QuantParams p(q.shape(), scale, zero_point, axis, "dequantize");
  // numpy subtracts the int64 zero points exactly, multiplies by the float32 scales in float64 and
  // rounds once in astype.
  Tensor out(DType::Float64, q.shape());
  auto dst = out.mutable_values<double>();
  // Integer codes are subtracted as int64, since a double can't hold every value past 2^53. For q
  // = -3, zero point 5 and scale 0.5 the result is -8 * 0.5 = -4.
  if (is_integer(q.dtype()) || q.dtype() == DType::Bool) {
    const auto v = q.to_ints();
    const auto z = zero_point.to_ints();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // int64 difference, wrapping as numpy's does
      const uint64_t diff = static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(z[p.cz.at(static_cast<int64_t>(i))]);
      dst[i] = static_cast<double>(static_cast<int64_t>(diff)) * p.scale(i);
    }
  } else {
    const auto v = q.to_doubles();
    // Floating input has no integer codes, so the zero point is taken as a double and subtracted
    // in float64.
    for (std::size_t i = 0; i < v.size(); ++i) dst[i] = (v[i] - p.zero(i)) * p.scale(i);
  }
  return to == DType::Float64 ? out : kernels::cast(out, to);
}

Tensor quantize(const Tensor& x, const Tensor& scale, const Tensor& zero_point, int64_t axis, DType to,
                Rounding rounding) {
  require_data(x, "quantize");
  const QuantParams p(x.shape(), scale, zero_point, axis, "quantize");
  // float16 and float32 inputs are divided in float32, others in float64. This affects the result:
  // a quotient that rounds to an exact tie in float32 may lie just beside it in float64 and round
  // the other way.
  const bool single = x.dtype() == DType::Float16 || x.dtype() == DType::Float32;
  const auto v = x.to_doubles();
  Tensor out(DType::Float64, x.shape());
  auto dst = out.mutable_values<double>();
  // Infinite bounds leave the clamp without effect when `to` is not an integer type.
  double lo = -std::numeric_limits<double>::infinity(), hi = -lo;
  if (is_integer(to)) {
    with_type(to, [&](auto tag) {
      using T = decltype(tag);
      lo = static_cast<double>(std::numeric_limits<T>::min());
      hi = static_cast<double>(std::numeric_limits<T>::max());
    });
  }
  const int saved = std::fegetround();
  // std::nearbyint follows the thread's current rounding mode, so half-to-even holds only while
  // FE_TONEAREST is set. std::round ignores the mode and moves ties away from zero. Code added
  // before the restore must not return or throw, or the caller would keep the changed mode.
  std::fesetround(FE_TONEAREST);
  const auto round = [rounding](auto q) { return rounding == Rounding::HalfToEven ? std::nearbyint(q) : std::round(q); };
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Rounding comes before the zero point is added, so the zero point can't shift a tie. With
    // scale 0.5, zero point 10 and target int8, 1.25 gives 2.5, then 2 and 12 with half-to-even or
    // 3 and 13 otherwise; 100 gives 210, clamped to 127.
    double q = single ? static_cast<double>(round(static_cast<float>(v[i]) / static_cast<float>(p.scale(i))))
                      : round(v[i] / p.scale(i));
    q += p.zero(i);
    // NaN becomes 0, not the zero point, and is replaced before the clamp because NaN compares
    // false with both bounds and would pass through it.
    if (std::isnan(q)) q = 0;
    dst[i] = std::clamp(q, lo, hi);
  }
  std::fesetround(saved);
  return kernels::cast(out, to);
}

// ---- layout ----------------------------------------------------------------------------------

Tensor slice(const Tensor& t, const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
             const std::vector<int64_t>& strides) {
  const std::size_t r = t.shape().size();
  if (begin.size() != r || end.size() != r || (!strides.empty() && strides.size() != r))
    throw ValueError("slice bounds need one entry per axis of an array of shape " + shape_tuple_text(t.shape()));
  if (!has_data(t.dtype())) throw TypeError("cannot slice an array of dtype " + std::string(dtype_name(t.dtype())));
  Shape out_shape(r);
  std::vector<int64_t> b(r), st(r);
  for (std::size_t k = 0; k < r; ++k) {
    const int64_t d = t.shape()[k];
    // An empty `strides` means step 1 on every axis.
    st[k] = strides.empty() ? 1 : strides[k];
    if (st[k] <= 0) throw ValueError("slice steps must be positive, got " + std::to_string(st[k]));
    // Negative bounds count from the end, and what still lies outside is clamped, so an oversized
    // range shortens the result and raises no error.
    int64_t lo = begin[k] < 0 ? begin[k] + d : begin[k];
    int64_t hi = end[k] < 0 ? end[k] + d : end[k];
    lo = std::clamp<int64_t>(lo, 0, d);
    hi = std::clamp<int64_t>(hi, 0, d);
    b[k] = lo;
    // Counts the steps that fit, rounding up. For extent 10, begin 2, end -1 and step 3, hi is 9
    // and the count is 1 + 6 / 3 = 3: elements 2, 5 and 8. A range with hi <= lo gives extent 0.
    out_shape[k] = hi > lo ? 1 + (hi - lo - 1) / st[k] : 0;
  }
  Tensor out(t.dtype(), out_shape);
  const int64_t n = out.size();
  if (n == 0) return out;
  const std::size_t w = dtype_size(t.dtype());
  // Element strides of the source.
  std::vector<int64_t> src_stride(r, 1);
  for (std::size_t k = r; k-- > 1;) src_stride[k - 1] = src_stride[k] * t.shape()[k];
  int64_t base = 0;
  for (std::size_t k = 0; k < r; ++k) base += b[k] * src_stride[k];
  std::vector<int64_t> idx(r, 0);
  const std::byte* src = t.raw();
  std::byte* dst = out.raw_mutable();
  int64_t off = base;
  for (int64_t i = 0; i < n; ++i) {
    // Copies by element width, so one loop serves every dtype with data and the source may sit at
    // any address. `off` counts elements, not bytes.
    std::memcpy(dst + i * w, src + off * w, w);
    for (std::size_t k = r; k-- > 0;) {
      if (++idx[k] < out_shape[k]) {
        off += st[k] * src_stride[k];
        break;
      }
      // Takes back the steps made along this axis before the carry moves left, so `off` again
      // points at the axis's first selected element.
      off -= st[k] * src_stride[k] * (out_shape[k] - 1);
      idx[k] = 0;
    }
  }
  return out;
}

Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis) {
  if (parts.empty()) throw ValueError("need at least one array to concatenate");
  const Shape& first = parts[0].shape();
  const auto r = static_cast<int64_t>(first.size());
  if (r == 0) throw ValueError("zero-dimensional arrays cannot be concatenated");
  if (axis < -r || axis >= r)
    throw ValueError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(r));
  if (axis < 0) axis += r;
  DType dt = parts[0].dtype();
  for (const auto& p : parts) {
    if (!has_data(p.dtype())) throw TypeError("cannot concatenate arrays of dtype " + std::string(dtype_name(p.dtype())));
    // Types are promoted pairwise from left to right, so the order of parts can decide the dtype:
    // int8, uint8, float16 goes through int16 to float32, while float16, int8, uint8 stays
    // float16.
    dt = promote_types(dt, p.dtype());
    if (p.ndim() != r)
      throw ValueError("all the input array dimensions must match: shapes " + shape_tuple_text(first) + " and " +
                       shape_tuple_text(p.shape()));
    for (int64_t k = 0; k < r; ++k)
      if (k != axis && p.shape()[k] != first[k])
        throw ValueError("all the input array dimensions except for the concatenation axis must match exactly: "
                         "shapes " + shape_tuple_text(first) + " and " + shape_tuple_text(p.shape()));
  }
  Shape out_shape = first;
  // Starts from 0 because the sum below includes the first part too.
  out_shape[axis] = 0;
  for (const auto& p : parts)
    if (__builtin_add_overflow(out_shape[axis], p.shape()[axis], &out_shape[axis]))
      throw ValueError("the concatenated extent of " + std::to_string(parts.size()) + " arrays passes 2^63");
  Tensor out(dt, out_shape);
  // Work that makes nothing costs nothing: an empty result, whatever the extents off the axis,
  // and parts that add nothing to it, however many, are never visited. Each turn below then copies
  // at least one element, and the extents multiplied are those of a result that exists.
  if (out.size() == 0) return out;
  const std::size_t w = dtype_size(dt);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= first[k];
  for (int64_t k = axis + 1; k < r; ++k) inner *= first[k];
  std::byte* dst = out.raw_mutable();
  std::vector<Tensor> same;
  for (const auto& p : parts)
    if (p.shape()[axis] > 0) same.push_back(p.dtype() == dt ? p : kernels::cast(p, dt));
  // Each turn writes one slice of the leading axes, taking a contiguous chunk from each part in
  // order. Joining (2, 3) and (2, 1) on axis 1 has outer 2 and inner 1, so it copies 3 elements,
  // then 1, and the same again for the second row.
  for (int64_t o = 0; o < outer; ++o)
    for (const auto& p : same) {
      const std::size_t chunk = static_cast<std::size_t>(p.shape()[axis] * inner) * w;
      std::memcpy(dst, p.raw() + o * chunk, chunk);
      dst += chunk;
    }
  return out;
}

Tensor stack(const std::vector<Tensor>& parts, int64_t axis) {
  if (parts.empty()) throw ValueError("need at least one array to stack");
  const Shape& first = parts[0].shape();
  const auto r = static_cast<int64_t>(first.size());
  // The result has one more axis than the parts, so `axis` may also be r, which places the new
  // axis last.
  if (axis < -(r + 1) || axis > r)
    throw ValueError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                     std::to_string(r + 1));
  if (axis < 0) axis += r + 1;
  Shape unit = first;
  // Each part gets an axis of extent 1, and joining along it does the stacking: two parts of shape
  // (3) with axis -1 become (3, 1) each and give (3, 2). Scalars become shape (1), which
  // concatenate accepts. Promotion of dtypes is left to concatenate.
  unit.insert(unit.begin() + axis, 1);
  std::vector<Tensor> expanded;
  for (const auto& p : parts) {
    if (p.shape() != first) throw ValueError("all input arrays must have the same shape");
    expanded.push_back(p.reshaped(unit));
  }
  return concatenate(expanded, axis);
}

Tensor full(const Shape& shape, const Tensor& value, DType to) {
  if (value.size() < 1) throw ValueError("the fill value is empty");
  require_data(value, "full");
  // The value is converted once and its bytes are then repeated. Only the first element is used,
  // even when `value` holds more.
  Tensor one = kernels::cast(value.reshaped({value.size()}), to);
  Tensor out(to, shape);
  const std::size_t w = dtype_size(to);
  std::byte* dst = out.raw_mutable();
  for (int64_t i = 0; i < out.size(); ++i) std::memcpy(dst + i * w, one.raw(), w);
  return out;
}

namespace {

// Element i of a float32 or float64 buffer, read where it lies (a view of a model file may sit at
// any address).
template <class T>
double element(const std::byte* p, int64_t i) {
  // memcpy into a local avoids a typed read from a misaligned address.
  T v;
  std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return static_cast<double>(v);
}

}  // namespace

Tensor matmul_transposed(const Tensor& a, const Tensor& b) {
  require_data(a, "matmul");
  require_data(b, "matmul");
  // The zero test has to come before the remainder, which would otherwise divide by zero.
  if (b.ndim() != 2 || b.shape()[1] == 0 || a.size() % b.shape()[1] != 0)
    throw ValueError("shapes " + shape_tuple_text(a.shape()) + " and " + shape_tuple_text(b.shape()) +
                     " do not fit a product with the transposed second operand");
  // `a` is read as a flat run of rows of n elements, so its leading axes merge: a of shape (2, 3,
  // 4) with b of shape (5, 4) gives 6 rows and a (6, 5) result.
  const int64_t units = b.shape()[0], n = b.shape()[1], rows = a.size() / n;
  // float32 and float64 operands are read in place: a constant that many folds read is not widened
  // to doubles again for each of them. Other types are widened once here.
  const auto readable = [](const Tensor& t) {
    return t.dtype() == DType::Float32 || t.dtype() == DType::Float64 ? t : kernels::cast(t, DType::Float64);
  };
  const Tensor x = readable(a), y = readable(b);
  std::vector<double> r(static_cast<std::size_t>(rows * units), 0.0);
  const auto product = [&](auto read_a, auto read_b) {
    const std::byte* pa = x.raw();
    const std::byte* pb = y.raw();
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t u = 0; u < units; ++u) {
        // Each result element is the dot product of a row of `a` and a row of `b`, summed in
        // float64 whatever the operand types. Narrowing waits until the final cast to the promoted
        // dtype.
        double acc = 0.0;
        for (int64_t k = 0; k < n; ++k) acc += read_a(pa, i * n + k) * read_b(pb, u * n + k);
        r[static_cast<std::size_t>(i * units + u)] = acc;
      }
  };
  const auto f32 = [](const std::byte* p, int64_t i) { return element<float>(p, i); };
  const auto f64 = [](const std::byte* p, int64_t i) { return element<double>(p, i); };
  const bool a32 = x.dtype() == DType::Float32, b32 = y.dtype() == DType::Float32;
  // The pair of element types is chosen once, outside the loops, so each combination gets its own
  // instance of `product` with no type test per element.
  if (a32 && b32) product(f32, f32);
  else if (a32) product(f32, f64);
  else if (b32) product(f64, f32);
  else product(f64, f64);
  return kernels::cast(Tensor::from_vector<double>(r, {rows, units}), promote_types(a.dtype(), b.dtype()));
}

}  // namespace oxa::folds
