// Transposes and reshapes (kernels.h). The hot transposes are tuned here, and nowhere else: a
// permutation moves raw elements in cache-sized tiles, each tile in SSE2 registers where the
// element width allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "oxa/core/flags.h"
#include "oxa/core/kernels.h"
#include "oxa/core/kernels_impl.h"

namespace oxa {

std::vector<int64_t> kernel_detail::normalize_axes(const std::vector<int64_t>& axes, int64_t ndim,
                                                   const char* repeated_message) {
  std::vector<int64_t> out;
  Flags seen(static_cast<std::size_t>(ndim), false);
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

namespace kernels {
namespace {

using kernel_detail::normalize_axes;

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

}  // namespace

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

}  // namespace kernels
}  // namespace oxa
