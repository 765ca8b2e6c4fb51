#include "oxa/core/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "oxa/core/dtype_dispatch.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xarray.hpp>
#include <xtensor/xbroadcast.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xmath.hpp>

namespace oxa::kernels {
namespace {

using XShape = std::vector<std::size_t>;

// Storage types: bool is read as a byte, float16 is kept as its bits (dtype_dispatch.h).
using detail::Bool8;
using detail::Half;
template <class T> struct StoreOf { using type = T; };
template <> struct StoreOf<Half> { using type = uint16_t; };
template <> struct StoreOf<Bool8> { using type = uint8_t; };
template <class T> using S = typename StoreOf<T>::type;
struct Bytes16 {
  uint64_t lo, hi;
};

XShape xshape(const Shape& s) { return XShape(s.begin(), s.end()); }

template <class T>
auto in_view(const Tensor& t) {
  return xt::adapt(reinterpret_cast<const S<T>*>(t.raw()), static_cast<std::size_t>(t.size()),
                   xt::no_ownership(), xshape(t.shape()));
}
template <class T>
auto out_view(Tensor& t) {
  return xt::adapt(reinterpret_cast<S<T>*>(t.raw_mutable()), static_cast<std::size_t>(t.size()),
                   xt::no_ownership(), xshape(t.shape()));
}

// Calls f(T{}) with the storage type of a numeric dtype.
template <class F>
decltype(auto) with_storage(DType t, F&& f) {
  return detail::visit_dtype<true>(t, std::forward<F>(f), [](DType d) {
    return "arrays of dtype " + std::string(dtype_name(d)) + " are not supported by this operation";
  });
}

void require_numeric(const Tensor& t) {
  with_storage(t.dtype(), [](auto) {});
}

// ---- element conversions ------------------------------------------------------------------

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

// ---- broadcasting helpers -------------------------------------------------------------------

// A view of outside bytes (a model file) may sit at any address: read it through an aligned copy.
Tensor aligned(const Tensor& t) {
  std::size_t size = dtype_size(t.dtype());
  std::size_t align = size == 16 ? 8 : size;
  if (align > 1 && reinterpret_cast<std::uintptr_t>(t.raw()) % align != 0) return t.clone();
  return t;
}

Tensor cast_if(const Tensor& t, DType to) { return t.dtype() == to ? aligned(t) : cast(t, to); }

// out = f(a, b) elementwise with broadcasting; a and b hold In, out holds Out.
template <class In, class Out, class F>
void apply_binary(const Tensor& a, const Tensor& b, Tensor& out, F f) {
  if (out.size() == 0) return;
  auto xa = in_view<In>(a);
  auto xb = in_view<In>(b);
  auto xo = out_view<Out>(out);
  xo = xt::make_lambda_xfunction([f](S<In> x, S<In> y) -> S<Out> { return f(x, y); }, xa, xb);
}

template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

// numpy's floor division of floats (npy_floor_divide / npy_divmod).
template <class T>
T float_floor_divide(T a, T b) {
  if (b == 0) return a / b;
  T mod = std::fmod(a, b);
  T div = (a - mod) / b;
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) div -= T(1);
  }
  T floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    if (div - floordiv > T(0.5)) floordiv += T(1);
  } else {
    floordiv = std::copysign(T(0), a / b);
  }
  return floordiv;
}

template <class T>
T int_floor_divide(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == T(-1)) return a;
    T q = static_cast<T>(a / b);
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  } else {
    return static_cast<T>(a / b);
  }
}

enum class Arith { Add, Sub, Mul, Div, FloorDiv };

Tensor arith(const Tensor& a, const Tensor& b, Arith op) {
  require_numeric(a);
  require_numeric(b);
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  DType ct = promote_types(a.dtype(), b.dtype());
  if (ct == DType::Bool) {
    if (op == Arith::Sub)
      throw TypeError(
          "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the "
          "`^` operator, or the logical_xor function instead.");
    if (op == Arith::Div) ct = DType::Float64;
    if (op == Arith::FloorDiv) ct = DType::Int8;
  }
  if (op == Arith::Div && is_integer(ct)) ct = DType::Float64;
  // float16 arithmetic is done in float32 and rounded back, as numpy does.
  DType work = ct == DType::Float16 ? DType::Float32 : ct;
  Tensor x = cast_if(a, work), y = cast_if(b, work);
  Tensor out(work, shape);
  with_storage(work, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, Bool8>) {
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
  return ct == work ? out : cast(out, ct);
}

enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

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
      apply_binary<T, Bool8>(x, y, out, [c](uint8_t p, uint8_t q) {
        return uint8_t(compare<int>(p != 0, q != 0, c));
      });
    } else if constexpr (!std::is_same_v<T, Half>) {
      apply_binary<T, Bool8>(x, y, out, [c](T p, T q) { return uint8_t(compare(p, q, c)); });
    }
  });
  return out;
}

// Normalises an axis list against ndim; numpy's messages.
std::vector<int64_t> normalize_axes(const std::vector<int64_t>& axes, int64_t ndim,
                                    const char* repeated_message) {
  std::vector<int64_t> out;
  std::vector<bool> seen(static_cast<std::size_t>(ndim), false);
  for (int64_t ax : axes) {
    if (ax < -ndim || ax >= ndim)
      throw ValueError("axis " + std::to_string(ax) + " is out of bounds for array of dimension " +
                       std::to_string(ndim));
    int64_t n = ax < 0 ? ax + ndim : ax;
    if (seen[static_cast<std::size_t>(n)]) throw ValueError(repeated_message);
    seen[static_cast<std::size_t>(n)] = true;
    out.push_back(n);
  }
  return out;
}

// One tile of a 2-D transpose of raw `Width`-byte elements: dst[c * dst_stride + r] =
// src[r * src_stride + c] for r < rows, c < cols (strides in elements). Element by element,
// through memcpy, so that unaligned views are read in place.
template <std::size_t Width>
void transpose_elements(const std::byte* src, int64_t src_stride, std::byte* dst, int64_t dst_stride,
                        int64_t rows, int64_t cols) {
  constexpr auto w = static_cast<int64_t>(Width);
  for (int64_t c = 0; c < cols; ++c) {
    const std::byte* s = src + c * w;
    std::byte* d = dst + c * dst_stride * w;
    for (int64_t r = 0; r < rows; ++r) std::memcpy(d + r * w, s + r * src_stride * w, Width);
  }
}

#ifdef __SSE2__
// Blocks of one 16-byte register per output row, transposed in registers by rounds of
// interleaving (unaligned loads and stores: the source may be a view of model bytes).
inline __m128i load_row(const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_row(std::byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 16 rows of 8 bytes into 8 rows of 16 bytes; strides in bytes. Each half of 8 rows is read
// 8 bytes a row and transposed in three rounds, the halves joined in the last step: few registers
// live at a time (a 16 x 16 block spills half of its rows to the stack, at half the speed).
inline __m128i load_half(const std::byte* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Columns 0-1, 2-3, 4-5 and 6-7 of 8 rows of 8 bytes: c01 holds column 0 in its low half and
// column 1 in its high half, row by row, and so on.
inline void transpose_half_8x8(const std::byte* src, int64_t ss, __m128i& c01, __m128i& c23, __m128i& c45,
                               __m128i& c67) {
  const __m128i a = _mm_unpacklo_epi8(load_half(src), load_half(src + ss));
  const __m128i b = _mm_unpacklo_epi8(load_half(src + 2 * ss), load_half(src + 3 * ss));
  const __m128i c = _mm_unpacklo_epi8(load_half(src + 4 * ss), load_half(src + 5 * ss));
  const __m128i d = _mm_unpacklo_epi8(load_half(src + 6 * ss), load_half(src + 7 * ss));
  const __m128i ab0 = _mm_unpacklo_epi16(a, b), ab1 = _mm_unpackhi_epi16(a, b);
  const __m128i cd0 = _mm_unpacklo_epi16(c, d), cd1 = _mm_unpackhi_epi16(c, d);
  c01 = _mm_unpacklo_epi32(ab0, cd0);
  c23 = _mm_unpackhi_epi32(ab0, cd0);
  c45 = _mm_unpacklo_epi32(ab1, cd1);
  c67 = _mm_unpackhi_epi32(ab1, cd1);
}

// (Named registers rather than arrays: the compiler keeps them out of the stack.)
void transpose_block_16x8(const std::byte* src, int64_t ss, std::byte* dst, int64_t ds) {
  __m128i t01, t23, t45, t67, b01, b23, b45, b67;
  transpose_half_8x8(src, ss, t01, t23, t45, t67);
  transpose_half_8x8(src + 8 * ss, ss, b01, b23, b45, b67);
  store_row(dst, _mm_unpacklo_epi64(t01, b01));
  store_row(dst + ds, _mm_unpackhi_epi64(t01, b01));
  store_row(dst + 2 * ds, _mm_unpacklo_epi64(t23, b23));
  store_row(dst + 3 * ds, _mm_unpackhi_epi64(t23, b23));
  store_row(dst + 4 * ds, _mm_unpacklo_epi64(t45, b45));
  store_row(dst + 5 * ds, _mm_unpackhi_epi64(t45, b45));
  store_row(dst + 6 * ds, _mm_unpacklo_epi64(t67, b67));
  store_row(dst + 7 * ds, _mm_unpackhi_epi64(t67, b67));
}

// 8 x 8 two-byte elements; strides in bytes.
void transpose_block_8x8(const std::byte* src, int64_t ss, std::byte* dst, int64_t ds) {
  __m128i r[8], t[8], u[8];
  for (int i = 0; i < 8; ++i) r[i] = load_row(src + i * ss);
  // t[i], t[i + 4]: 32-bit units k hold column k (resp. k + 4) of rows 2i, 2i + 1.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    t[i + 4] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  // u[2q + g]: 64-bit units k hold column 2q + k of rows 4g .. 4g + 3.
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 2; ++g) {
      u[4 * h + g] = _mm_unpacklo_epi32(t[4 * h + 2 * g], t[4 * h + 2 * g + 1]);
      u[4 * h + 2 + g] = _mm_unpackhi_epi32(t[4 * h + 2 * g], t[4 * h + 2 * g + 1]);
    }
  for (int q = 0; q < 4; ++q) {
    store_row(dst + (2 * q) * ds, _mm_unpacklo_epi64(u[2 * q], u[2 * q + 1]));
    store_row(dst + (2 * q + 1) * ds, _mm_unpackhi_epi64(u[2 * q], u[2 * q + 1]));
  }
}

// 4 x 4 four-byte elements; strides in bytes.
void transpose_block_4x4(const std::byte* src, int64_t ss, std::byte* dst, int64_t ds) {
  const __m128i r0 = load_row(src), r1 = load_row(src + ss), r2 = load_row(src + 2 * ss),
                r3 = load_row(src + 3 * ss);
  const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
  const __m128i c = _mm_unpackhi_epi32(r0, r1), d = _mm_unpackhi_epi32(r2, r3);
  store_row(dst, _mm_unpacklo_epi64(a, b));
  store_row(dst + ds, _mm_unpackhi_epi64(a, b));
  store_row(dst + 2 * ds, _mm_unpacklo_epi64(c, d));
  store_row(dst + 3 * ds, _mm_unpackhi_epi64(c, d));
}
#endif

// transpose_elements, in register blocks where the element width has them (16 rows of 8 bytes,
// 8 x 8 two-byte and 4 x 4 four-byte elements); the rows and columns left over at the edges go
// element by element.
template <std::size_t Width>
void transpose_tile(const std::byte* src, int64_t src_stride, std::byte* dst, int64_t dst_stride,
                    int64_t rows, int64_t cols) {
#ifdef __SSE2__
  if constexpr (Width == 1 || Width == 2 || Width == 4) {
    constexpr int64_t w = static_cast<int64_t>(Width), R = 16 / w, C = Width == 1 ? 8 : 16 / w;
    const int64_t rb = rows - rows % R, cb = cols - cols % C;
    for (int64_t r = 0; r < rb; r += R)
      for (int64_t c = 0; c < cb; c += C) {
        const std::byte* s = src + (r * src_stride + c) * w;
        std::byte* d = dst + (c * dst_stride + r) * w;
        if constexpr (Width == 1) transpose_block_16x8(s, src_stride, d, dst_stride);
        else if constexpr (Width == 2) transpose_block_8x8(s, src_stride * w, d, dst_stride * w);
        else transpose_block_4x4(s, src_stride * w, d, dst_stride * w);
      }
    // The columns right of the blocks, then the rows below them.
    transpose_elements<Width>(src + cb * w, src_stride, dst + cb * dst_stride * w, dst_stride, rb, cols - cb);
    transpose_elements<Width>(src + rb * src_stride * w, src_stride, dst + rb * w, dst_stride, rows - rb, cols);
    return;
  }
#endif
  transpose_elements<Width>(src, src_stride, dst, dst_stride, rows, cols);
}

// Moves the elements of a permutation as raw elements of `Width` bytes, each through memcpy, so
// that an unaligned view of model bytes is read in place. Axes that stay next to each other are
// merged and extents of 1 dropped first. When the last input axis stays last, whole runs are
// copied; otherwise the output's last axis and the axis that carries the input's last one are
// walked in square tiles, so that reads and writes both stay within a few cache lines.
template <std::size_t Width>
void permute_elements(const std::byte* src, std::byte* dst, const Shape& in_shape,
                      const std::vector<int64_t>& perm) {
  // Merge runs of input axes that stay adjacent and in order in the output.
  std::vector<int64_t> extent, order;  // merged input extents; output order of merged axes
  {
    std::vector<int64_t> group_of(in_shape.size(), -1);
    std::vector<int64_t> out_axes;
    for (std::size_t k = 0; k < perm.size(); ++k) {
      const int64_t a = perm[k];
      if (in_shape[static_cast<std::size_t>(a)] == 1) continue;
      out_axes.push_back(a);
    }
    // Groups: consecutive output axes a, a+1, ... (ignoring extents of 1, which were dropped).
    std::vector<std::vector<int64_t>> groups;
    for (int64_t a : out_axes) {
      if (!groups.empty()) {
        int64_t prev = groups.back().back();
        int64_t next = prev + 1;
        while (next < static_cast<int64_t>(in_shape.size()) && in_shape[static_cast<std::size_t>(next)] == 1) ++next;
        if (next == a) { groups.back().push_back(a); continue; }
      }
      groups.push_back({a});
    }
    // Merged input axes in input order.
    std::vector<std::size_t> by_input(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) by_input[i] = i;
    std::sort(by_input.begin(), by_input.end(),
              [&](std::size_t x, std::size_t y) { return groups[x].front() < groups[y].front(); });
    std::vector<int64_t> rank(groups.size());
    for (std::size_t r = 0; r < by_input.size(); ++r) {
      rank[by_input[r]] = static_cast<int64_t>(r);
      int64_t e = 1;
      for (int64_t a : groups[by_input[r]]) e *= in_shape[static_cast<std::size_t>(a)];
      extent.push_back(e);
    }
    for (std::size_t i = 0; i < groups.size(); ++i) order.push_back(rank[i]);
  }
  const std::size_t n = extent.size();
  int64_t total = 1;
  for (int64_t e : extent) total *= e;
  if (n <= 1 || std::is_sorted(order.begin(), order.end())) {
    std::memcpy(dst, src, static_cast<std::size_t>(total) * Width);
    return;
  }
  std::vector<int64_t> in_stride(n, 1);
  for (std::size_t i = n - 1; i-- > 0;) in_stride[i] = in_stride[i + 1] * extent[i + 1];
  std::vector<int64_t> oext(n), ostride(n, 1), istride(n);  // per output axis
  for (std::size_t k = 0; k < n; ++k) {
    oext[k] = extent[static_cast<std::size_t>(order[k])];
    istride[k] = in_stride[static_cast<std::size_t>(order[k])];
  }
  for (std::size_t k = n - 1; k-- > 0;) ostride[k] = ostride[k + 1] * oext[k + 1];

  const std::size_t last = n - 1;
  // The output axis that walks the input's last (contiguous) axis.
  std::size_t inner = 0;
  while (istride[inner] != 1) ++inner;
  // Odometer over every output axis but `last` and `inner`.
  std::vector<int64_t> idx(n, 0);
  const int64_t L = oext[last], J = oext[inner], sL = istride[last], sJ = ostride[inner];
  constexpr int64_t kTile = Width == 1 ? 64 : Width == 2 ? 32 : 16;
  int64_t in_base = 0, out_base = 0;
  while (true) {
    if (inner == last) {  // the contiguous axis stays last: one run per position
      std::memcpy(dst + out_base * static_cast<int64_t>(Width), src + in_base * static_cast<int64_t>(Width),
                  static_cast<std::size_t>(L) * Width);
    } else for (int64_t j0 = 0; j0 < J; j0 += kTile) {
      const int64_t j1 = std::min(J, j0 + kTile);
      for (int64_t l0 = 0; l0 < L; l0 += kTile) {
        const int64_t l1 = std::min(L, l0 + kTile);
        transpose_tile<Width>(src + (in_base + j0 + l0 * sL) * static_cast<int64_t>(Width), sL,
                              dst + (out_base + j0 * sJ + l0) * static_cast<int64_t>(Width), sJ, l1 - l0, j1 - j0);
      }
    }
    // Next position of the other axes.
    std::size_t k = last;
    while (true) {
      if (k == 0) return;
      --k;
      if (k == inner) continue;
      ++idx[k];
      in_base += istride[k];
      out_base += ostride[k];
      if (idx[k] < oext[k]) break;
      in_base -= istride[k] * oext[k];
      out_base -= ostride[k] * oext[k];
      idx[k] = 0;
    }
  }
}

Tensor transpose_bytes(const Tensor& t, const std::vector<int64_t>& perm, const Shape& shape) {
  if (!has_data(t.dtype())) return Tensor(t.dtype(), shape);
  Tensor out = Tensor::uninitialised(t.dtype(), shape);
  if (out.size() == 0) return out;
  const std::byte* src = t.raw();
  std::byte* dst = out.raw_mutable();
  switch (dtype_size(t.dtype())) {
    case 1: permute_elements<1>(src, dst, t.shape(), perm); break;
    case 2: permute_elements<2>(src, dst, t.shape(), perm); break;
    case 4: permute_elements<4>(src, dst, t.shape(), perm); break;
    case 8: permute_elements<8>(src, dst, t.shape(), perm); break;
    case 16: permute_elements<16>(src, dst, t.shape(), perm); break;
    default: throw TypeError("cannot transpose an array of dtype " + std::string(dtype_name(t.dtype())));
  }
  return out;
}

enum class Extreme { Min, Max };

Tensor reduce_extreme(const Tensor& t, const std::optional<std::vector<int64_t>>& axes_in,
                      bool keepdims, Extreme which) {
  require_numeric(t);
  const int64_t ndim = t.ndim();
  std::vector<int64_t> axes;
  if (axes_in) {
    axes = normalize_axes(*axes_in, ndim, "duplicate value in 'axis'");
  } else {
    for (int64_t i = 0; i < ndim; ++i) axes.push_back(i);
  }
  std::vector<bool> reduced(static_cast<std::size_t>(ndim), false);
  for (int64_t ax : axes) reduced[static_cast<std::size_t>(ax)] = true;
  const char* name = which == Extreme::Min ? "minimum" : "maximum";
  std::vector<int64_t> perm;
  Shape kept_shape, out_shape;
  int64_t inner = 1;
  for (int64_t i = 0; i < ndim; ++i) {
    int64_t d = t.shape()[static_cast<std::size_t>(i)];
    if (reduced[static_cast<std::size_t>(i)]) {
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
  std::sort(perm.begin() + static_cast<std::ptrdiff_t>(kept_shape.size()), perm.end());

  DType work = t.dtype() == DType::Float16 ? DType::Float32 : t.dtype();  // exact
  Tensor src = cast_if(t, work);
  Shape moved_shape;
  for (int64_t p : perm) moved_shape.push_back(t.shape()[static_cast<std::size_t>(p)]);
  // Kept axes first, reduced axes last: each output element reduces one contiguous run.
  Tensor moved = transpose_bytes(src, perm, moved_shape);
  Tensor out(work, out_shape);
  const int64_t outer = out.size();
  with_storage(work, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (!std::is_same_v<T, Half>) {
      using V = S<T>;
      if (outer == 0) return;
      auto xi = xt::adapt(reinterpret_cast<const V*>(moved.raw()), static_cast<std::size_t>(moved.size()),
                          xt::no_ownership(), XShape{static_cast<std::size_t>(outer), static_cast<std::size_t>(inner)});
      auto xo = xt::adapt(reinterpret_cast<V*>(out.raw_mutable()), static_cast<std::size_t>(outer),
                          xt::no_ownership(), XShape{static_cast<std::size_t>(outer)});
      auto pick = [which](V acc, V v) -> V {
        if constexpr (std::is_same_v<T, Bool8>) {
          return which == Extreme::Max ? uint8_t(acc || v) : uint8_t(acc && v);
        } else if constexpr (std::is_floating_point_v<T>) {
          // numpy's maximum/minimum: NaN wins.
          if (which == Extreme::Max) return (acc >= v || std::isnan(acc)) ? acc : v;
          return (acc <= v || std::isnan(acc)) ? acc : v;
        } else {
          return which == Extreme::Max ? std::max(acc, v) : std::min(acc, v);
        }
      };
      for (std::size_t o = 0; o < static_cast<std::size_t>(outer); ++o) {
        V acc = xi(o, 0);
        if constexpr (std::is_same_v<T, Bool8>) acc = uint8_t(acc != 0);
        for (std::size_t k = 1; k < static_cast<std::size_t>(inner); ++k) acc = pick(acc, xi(o, k));
        xo(o) = acc;
      }
    }
  });
  return work == t.dtype() ? out : cast(out, t.dtype());
}

}  // namespace

// ---- public kernels -----------------------------------------------------------------------

Tensor cast(const Tensor& in, DType to) {
  require_numeric(in);
  const Tensor t = aligned(in);
  Tensor out(to, t.shape());
  with_storage(t.dtype(), [&](auto from_tag) {
    using From = decltype(from_tag);
    with_storage(to, [&](auto to_tag) {
      using To = decltype(to_tag);
      if (out.size() == 0) return;
      auto xi = in_view<From>(t);
      auto xo = out_view<To>(out);
      xo = xt::make_lambda_xfunction([](S<From> v) -> S<To> { return convert<To, From>(v); }, xi);
    });
  });
  return out;
}

Tensor reshape(const Tensor& t, const Shape& shape) {
  Shape target = shape;
  int unknown = -1;
  int64_t known = 1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == -1) {
      if (unknown >= 0) throw ValueError("can only specify one unknown dimension");
      unknown = static_cast<int>(i);
    } else if (target[i] < 0) {
      throw ValueError("negative dimensions not allowed");
    } else if (known != 0 && target[i] > std::numeric_limits<int64_t>::max() / known) {
      known = 0;  // more elements than any array holds: no extent fits the unknown one
    } else {
      known *= target[i];
    }
  }
  if (unknown >= 0) {
    if (known == 0 || t.size() % known != 0)
      throw ValueError("cannot reshape array of size " + std::to_string(t.size()) + " into shape " +
                       shape_tuple_text(shape));
    target[static_cast<std::size_t>(unknown)] = t.size() / known;
  }
  return t.reshaped(std::move(target));
}

Tensor transpose(const Tensor& t, const std::vector<int64_t>& perm_in) {
  const int64_t ndim = t.ndim();
  std::vector<int64_t> perm;
  if (perm_in.empty()) {
    for (int64_t i = ndim - 1; i >= 0; --i) perm.push_back(i);
  } else {
    if (static_cast<int64_t>(perm_in.size()) != ndim) throw ValueError("axes don't match array");
    perm = normalize_axes(perm_in, ndim, "repeated axis in transpose");
  }
  Shape shape;
  for (int64_t p : perm) shape.push_back(t.shape()[static_cast<std::size_t>(p)]);
  return transpose_bytes(t, perm, shape);
}

std::optional<Shape> broadcast_rule(const Shape& a, const Shape& b, bool unknown_matches) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x == y || y == 1) out[i] = x;
    else if (x == 1) out[i] = y;
    else if (unknown_matches && x == -1) out[i] = y;
    else if (unknown_matches && y == -1) out[i] = x;
    else return std::nullopt;
  }
  return out;
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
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

Tensor reduce_min(const Tensor& t, const std::optional<std::vector<int64_t>>& axes, bool keepdims) {
  return reduce_extreme(t, axes, keepdims, Extreme::Min);
}
Tensor reduce_max(const Tensor& t, const std::optional<std::vector<int64_t>>& axes, bool keepdims) {
  return reduce_extreme(t, axes, keepdims, Extreme::Max);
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
      auto xi = in_view<T>(src);
      auto xo = out_view<T>(out);
      // nearbyint rounds half to even in the default rounding mode.
      xo = xt::make_lambda_xfunction([](T v) -> T { return std::nearbyint(v); }, xi);
    }
  });
  return work == t.dtype() ? out : cast(out, t.dtype());
}

}  // namespace oxa::kernels
