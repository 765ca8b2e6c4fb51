// Broadcasting arithmetic and comparisons (kernels.h), and numpy's broadcasting rule of shapes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "oxa/core/kernels.h"
#include "oxa/core/kernels_impl.h"

namespace oxa::kernels {
namespace {

using namespace kernel_detail;

// The step, in elements, that a tensor of shape `in` takes along each axis of the broadcast shape
// `out`: its row-major stride, aligned from the right, and 0 where it repeats (an extent of 1, or
// an axis it lacks).
std::vector<int64_t> broadcast_steps(const Shape& in, const Shape& out) {
  // For in {3,1} and out {2,3,4} this gives {0,1,0}: the last axis repeats one element, the middle
  // axis steps by 1, and the leading axis that `in` lacks keeps its initial 0.
  std::vector<int64_t> steps(out.size(), 0);
  int64_t stride = 1;
  for (std::size_t i = in.size(), j = out.size(); i-- > 0;) {
    --j;
    if (in[i] != 1) steps[j] = stride;
    stride *= in[i];
  }
  return steps;
}

// out = f(a, b) elementwise, a and b broadcast to out's shape; a and b hold In, out holds Out.
// The last axis is the inner loop; the others advance as an odometer.
template <class In, class Out, class F>
void apply_binary(const Tensor& a, const Tensor& b, Tensor& out, F f) {
  const int64_t total = out.size();
  // Past this point each extent is at least 1, so `inner` is nonzero and the outer loop advances.
  if (total == 0) return;
  const S<In>* pa = in_elements<In>(a);
  const S<In>* pb = in_elements<In>(b);
  S<Out>* po = out_elements<Out>(out);
  const Shape& shape = out.shape();
  // A 0-d result has no last axis; shape.size() - 1 would wrap around below.
  if (shape.empty()) {
    po[0] = f(pa[0], pb[0]);
    return;
  }
  const std::vector<int64_t> sa = broadcast_steps(a.shape(), shape), sb = broadcast_steps(b.shape(), shape);
  const std::size_t last = shape.size() - 1;
  const int64_t inner = shape[last], ia = sa[last], ib = sb[last];
  std::vector<int64_t> idx(shape.size(), 0);
  int64_t at_a = 0, at_b = 0;
  // The output is written front to back in runs of `inner`; only the input offsets need the
  // odometer.
  for (int64_t o = 0; o < total; o += inner) {
    for (int64_t k = 0; k < inner; ++k) po[o + k] = f(pa[at_a + k * ia], pb[at_b + k * ib]);
    // Move one step along axis d. If that reaches its extent, undo all shape[d] steps and carry
    // into the axis to the left. With a {2,1} and b {3}, the first row reads a[0], the second
    // a[1], and b starts again at 0 for each.
    for (std::size_t d = last; d-- > 0;) {
      at_a += sa[d];
      at_b += sb[d];
      if (++idx[d] < shape[d]) break;
      at_a -= sa[d] * shape[d];
      at_b -= sb[d] * shape[d];
      idx[d] = 0;
    }
  }
}

// Unsigned type, at least as wide as unsigned int, in which integer add, sub and mul wrap instead
// of overflowing. Plain uint16_t operands would promote to int, where 65535 * 65535 does not fit.
// For int8_t, 100 + 100 is 200 here and narrows to -56.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

// numpy's floor division of floats (npy_floor_divide / npy_divmod).
template <class T>
T float_floor_divide(T a, T b) {
  // Leaves the infinity or NaN to IEEE division; fmod by zero would turn every case into NaN.
  if (b == 0) return a / b;
  T mod = std::fmod(a, b);
  T div = (a - mod) / b;
  // fmod takes the sign of a, so with operands of opposite sign the quotient is one too high. For
  // -7 and 2: mod is -1, div is -3, and the step down gives -4.
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) div -= T(1);
  }
  T floordiv;
  // The division can round to just below a whole number; floor then lands one too low, and the 0.5
  // test brings it back up.
  if (div != 0) {
    floordiv = std::floor(div);
    if (div - floordiv > T(0.5)) floordiv += T(1);
  } else {
    // Keeps the sign of a zero quotient, so -0.0 // 1.0 stays -0.0.
    floordiv = std::copysign(T(0), a / b);
  }
  return floordiv;
}

template <class T>
T int_floor_divide(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    // Must come before the division: the quotient of MIN by -1 does not fit in T, and for int and
    // wider types both / and % would overflow.
    if (a == std::numeric_limits<T>::min() && b == T(-1)) return a;
    T q = static_cast<T>(a / b);
    // C++ division truncates toward zero, so an inexact negative quotient moves down by one: -7 /
    // 2 gives -3, then -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  } else {
    return static_cast<T>(a / b);
  }
}

enum class Arith { Add, Sub, Mul, Div, FloorDiv };

// Settles the result shape and common type ct first, then casts both operands to one working type,
// because apply_binary reads both through the same element type.
Tensor arith(const Tensor& a, const Tensor& b, Arith op) {
  require_numeric(a);
  require_numeric(b);
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  DType ct = promote_types(a.dtype(), b.dtype());
  // Once this block is done, only Add and Mul can still have Bool as their type, which the two-way
  // Bool8 branch below relies on.
  if (ct == DType::Bool) {
    if (op == Arith::Sub)
      throw TypeError(
          "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the "
          "`^` operator, or the logical_xor function instead.");
    if (op == Arith::Div) ct = DType::Float64;
    if (op == Arith::FloorDiv) ct = DType::Int8;
  }
  // So int32 7 / 2 gives 3.5; floating common types keep their own type.
  if (op == Arith::Div && is_integer(ct)) ct = DType::Float64;
  // float16 arithmetic is done in float32 and rounded back, as numpy does.
  DType work = ct == DType::Float16 ? DType::Float32 : ct;
  Tensor x = cast_if(a, work), y = cast_if(b, work);
  Tensor out(work, shape);
  // Only the tag's type matters. The lambda is compiled for each storage type, hence the if
  // constexpr branches.
  with_storage(work, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, Bool8>) {
      // Logical operators keep the stored byte at 0 or 1, where 1 + 1 would store 2.
      if (op == Arith::Add)
        apply_binary<T, T>(x, y, out, [](uint8_t p, uint8_t q) { return uint8_t(p || q); });
      else  // Mul
        apply_binary<T, T>(x, y, out, [](uint8_t p, uint8_t q) { return uint8_t(p && q); });
    } else if constexpr (std::is_same_v<T, Half>) {
      // not reached: float16 works in float32
    } else if constexpr (std::is_integral_v<T>) {
      using W = Wide<T>;
      switch (op) {
        case Arith::Add:
          apply_binary<T, T>(x, y, out, [](T p, T q) { return static_cast<T>(W(p) + W(q)); });
          break;
        case Arith::Sub:
          apply_binary<T, T>(x, y, out, [](T p, T q) { return static_cast<T>(W(p) - W(q)); });
          break;
        case Arith::Mul:
          apply_binary<T, T>(x, y, out, [](T p, T q) { return static_cast<T>(W(p) * W(q)); });
          break;
        case Arith::FloorDiv:
          apply_binary<T, T>(x, y, out, [](T p, T q) { return int_floor_divide<T>(p, q); });
          break;
        case Arith::Div: break;  // not reached: integer division is done in float64
      }
    } else {
      switch (op) {
        case Arith::Add: apply_binary<T, T>(x, y, out, [](T p, T q) { return p + q; }); break;
        case Arith::Sub: apply_binary<T, T>(x, y, out, [](T p, T q) { return p - q; }); break;
        case Arith::Mul: apply_binary<T, T>(x, y, out, [](T p, T q) { return p * q; }); break;
        case Arith::Div: apply_binary<T, T>(x, y, out, [](T p, T q) { return p / q; }); break;
        case Arith::FloorDiv:
          apply_binary<T, T>(x, y, out, [](T p, T q) { return float_floor_divide<T>(p, q); });
          break;
      }
    }
  });
  // The types differ only for float16, whose float32 result is rounded back here.
  return ct == work ? out : cast(out, ct);
}

enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

// With a NaN operand every case is false except Ne, which is true.
template <class T>
bool compare(T p, T q, Cmp c) {
  switch (c) {
    case Cmp::Eq: return p == q;
    case Cmp::Ne: return p != q;
    case Cmp::Lt: return p < q;
    case Cmp::Le: return p <= q;
    case Cmp::Gt: return p > q;
    case Cmp::Ge: return p >= q;
  }
  return false;
}

// Follows the same path as arith, but the output is Bool whatever type the operands are compared
// in.
Tensor comparison(const Tensor& a, const Tensor& b, Cmp c) {
  require_numeric(a);
  require_numeric(b);
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  DType ct = promote_types(a.dtype(), b.dtype());
  if (ct == DType::Float16) ct = DType::Float32;  // exact
  Tensor x = cast_if(a, ct), y = cast_if(b, ct);
  Tensor out(DType::Bool, shape);
  with_storage(ct, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, Bool8>) {
      // Both bytes are reduced to 0 or 1 first, so any two nonzero bytes compare equal and false
      // orders before true.
      apply_binary<T, Bool8>(x, y, out, [c](uint8_t p, uint8_t q) {
        return uint8_t(compare<int>(p != 0, q != 0, c));
      });
    } else if constexpr (!std::is_same_v<T, Half>) {
      apply_binary<T, Bool8>(x, y, out, [c](T p, T q) { return uint8_t(compare(p, q, c)); });
    }
  });
  return out;
}

}  // namespace

std::optional<Shape> broadcast_rule(const Shape& a, const Shape& b, bool unknown_matches) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Axes that the shorter shape lacks are on the left and read as 1. For a {3} and b {2,3}, x is
    // 1 and then 3.
    const int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    // The order of tests matters: an extent of 1 gives way before an unknown does, so -1 against 1
    // stays -1. Extent 0 against 1 gives 0, but 0 against 3 fails.
    if (x == y || y == 1) out[i] = x;
    else if (x == 1) out[i] = y;
    else if (unknown_matches && x == -1) out[i] = y;
    else if (unknown_matches && y == -1) out[i] = x;
    else return std::nullopt;
  }
  return out;
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  // Checked up front because broadcast_rule would accept two equal negative extents such as -2 and
  // -2.
  for (const Shape* s : {&a, &b})
    for (int64_t d : *s)
      if (d < -1) throw ValueError("negative dimensions are not allowed");
  if (auto out = broadcast_rule(a, b, true)) return *out;
  throw ValueError(
      "shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is between arg "
      "0 with shape " + shape_tuple_text(a) + " and arg 1 with shape " + shape_tuple_text(b) + ".");
}

Tensor add(const Tensor& a, const Tensor& b) { return arith(a, b, Arith::Add); }
Tensor sub(const Tensor& a, const Tensor& b) { return arith(a, b, Arith::Sub); }
Tensor mul(const Tensor& a, const Tensor& b) { return arith(a, b, Arith::Mul); }
Tensor divide(const Tensor& a, const Tensor& b) { return arith(a, b, Arith::Div); }
Tensor floor_divide(const Tensor& a, const Tensor& b) { return arith(a, b, Arith::FloorDiv); }

Tensor equal(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Eq); }
Tensor not_equal(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Ne); }
Tensor less(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Lt); }
Tensor less_equal(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Le); }
Tensor greater(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Gt); }
Tensor greater_equal(const Tensor& a, const Tensor& b) { return comparison(a, b, Cmp::Ge); }


}  // namespace oxa::kernels
