// The kernels as C++ callers (constant folding) use them; the numpy comparison lives in
// tests/python/test_kernels.py. These run under the sanitizers: every edge here would be
// undefined behaviour if done naively.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"

namespace oxa {
namespace {

TEST(Kernels, FloatToIntegerCastSaturatesAndMapsNanToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e300 is finite yet out of range, so it must clamp just as infinity does, while -2.9 and 2.9
  // show truncation toward zero.
  Tensor t = Tensor::from_vector<double>({std::nan(""), inf, -inf, 1e300, -2.9, 2.9}, {6});
  EXPECT_EQ(kernels::cast(t, DType::Int64).to_ints(),
            (std::vector<int64_t>{0, INT64_MAX, INT64_MIN, INT64_MAX, -2, 2}));
  // For an unsigned target the lower bound is 0, so -2.9 gives 0 rather than wrapping to 254.
  EXPECT_EQ(kernels::cast(t, DType::UInt8).to_ints(), (std::vector<int64_t>{0, 255, 0, 255, 0, 2}));
  Tensor u = kernels::cast(t, DType::UInt64);
  // Read as uint64_t because UINT64_MAX does not fit the int64_t values that to_ints returns.
  EXPECT_EQ(u.values<uint64_t>()[1], UINT64_MAX);
  // Bool is a test for nonzero, not a numeric conversion, so NaN becomes 1 here although it
  // becomes 0 for the integer types.
  EXPECT_EQ(kernels::cast(t, DType::Bool).to_ints(), (std::vector<int64_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(kernels::cast(Tensor::scalar<int32_t>(300), DType::Int8).to_ints(),
            (std::vector<int64_t>{44}));  // integers wrap, as numpy
}

TEST(Kernels, IntegerArithmeticWrapsAndDividesLikeNumpy) {
  Tensor a = Tensor::from_vector<int32_t>({INT32_MAX, INT32_MIN, -7, 7, 5}, {5});
  Tensor b = Tensor::from_vector<int32_t>({1, -1, 2, -2, 0}, {5});
  EXPECT_EQ(kernels::add(a, b).to_ints()[0], INT32_MIN);
  EXPECT_EQ(kernels::mul(a, a).to_ints()[0], 1);
  // INT32_MIN / -1 is 2^31, which does not fit and wraps back to INT32_MIN. -7 / 2 and 7 / -2 are
  // both -3.5 and floor to -4, where C++ division would give -3. Dividing by zero yields 0.
  EXPECT_EQ(kernels::floor_divide(a, b).to_ints(),
            (std::vector<int64_t>{INT32_MAX, INT32_MIN, -4, -4, 0}));
  Tensor q = kernels::divide(a, b);
  EXPECT_EQ(q.dtype(), DType::Float64);
  EXPECT_TRUE(std::isinf(q.to_doubles()[4]));
  // C++ promotes uint16_t operands to int, and 65535 * 65535 = 4294836225 overflows it; the kernel
  // must multiply without that signed overflow and keep the low 16 bits, which are 1.
  Tensor u = Tensor::from_vector<uint16_t>({65535}, {1});
  EXPECT_EQ(kernels::mul(u, u).to_ints(), (std::vector<int64_t>{1}));
}

TEST(Kernels, BroadcastingPromotionAndComparison) {
  Tensor a = Tensor::from_vector<uint8_t>({1, 2, 3}, {3, 1});
  Tensor b = Tensor::from_vector<int8_t>({-1, 1}, {2});
  Tensor s = kernels::add(a, b);
  EXPECT_EQ(s.dtype(), DType::Int16);
  EXPECT_EQ(s.shape(), (Shape{3, 2}));
  EXPECT_EQ(s.to_ints(), (std::vector<int64_t>{0, 2, 1, 3, 2, 4}));
  // Values are compared after promotion to a common type. If -1 were converted to uint8_t it would
  // become 255, and 1 < 255 would wrongly be true.
  Tensor lt = kernels::less(a, b);
  EXPECT_EQ(lt.dtype(), DType::Bool);
  EXPECT_EQ(lt.to_ints(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_THROW(kernels::add(a, Tensor::from_vector<int8_t>({1, 2}, {1, 2, 1})), ValueError);
  // An extent of -1 is accepted: it gives way to 4, but against 1 it stays -1. Other negative
  // extents are refused.
  EXPECT_EQ(kernels::broadcast_shapes({-1, 3}, {4, 1}), (Shape{4, 3}));
  EXPECT_EQ(kernels::broadcast_shapes({-1}, {1}), (Shape{-1}));
  EXPECT_THROW(kernels::broadcast_shapes({-2}, {1}), ValueError);
}

TEST(Kernels, TransposeReduceAndRound) {
  Tensor t = Tensor::from_vector<float>({0.5f, 1.5f, 2.5f, -0.5f, NAN, -2.5f}, {2, 3});
  Tensor tr = kernels::transpose(t, {1, 0});
  EXPECT_EQ(tr.shape(), (Shape{3, 2}));
  EXPECT_EQ(tr.values<float>()[1], -0.5f);
  EXPECT_THROW(kernels::transpose(t, {0, 0}), ValueError);
  EXPECT_THROW(kernels::transpose(t, {0, 1, 2}), ValueError);
  // Ties go to the even neighbour: 0.5 gives 0 and 2.5 gives 2, where rounding away from zero
  // would give 1 and 3.
  auto r = kernels::round_half_even(t).to_doubles();
  EXPECT_EQ(r[0], 0.0);
  EXPECT_EQ(r[1], 2.0);
  EXPECT_EQ(r[2], 2.0);
  Tensor mx = kernels::reduce_max(t, std::vector<int64_t>{1}, true);
  EXPECT_EQ(mx.shape(), (Shape{2, 1}));
  EXPECT_EQ(mx.to_doubles()[0], 2.5);
  // The NaN sits between -0.5 and -2.5, so a maximum that merely skipped failed comparisons would
  // return -0.5 here.
  EXPECT_TRUE(std::isnan(mx.to_doubles()[1]));
  EXPECT_EQ(kernels::reduce_min(t, std::nullopt).shape(), Shape{});
  // A minimum over an axis of extent 0 has no value to return, so it throws.
  EXPECT_THROW(kernels::reduce_min(Tensor(DType::Int8, {2, 0}), std::vector<int64_t>{1}), ValueError);
  EXPECT_EQ(kernels::reshape(t, {-1}).shape(), (Shape{6}));
  EXPECT_THROW(kernels::cast(Tensor(DType::String, {1}), DType::Int8), TypeError);
}

TEST(Kernels, UnalignedViewsOfOutsideBytesAreReadSafely) {
  auto bytes = std::make_shared<std::vector<std::byte>>(1 + 3 * sizeof(int32_t));
  int32_t values[3] = {5, -6, 7};
  // The values are copied in with memcpy because storing through an int32_t pointer at this odd
  // offset would itself be undefined behaviour.
  std::memcpy(bytes->data() + 1, values, sizeof values);
  Tensor t = Tensor::view(DType::Int32, {3}, bytes, bytes->data() + 1, sizeof values, false);
  EXPECT_EQ(t.to_ints(), (std::vector<int64_t>{5, -6, 7}));
  EXPECT_EQ(kernels::add(t, t).to_ints(), (std::vector<int64_t>{10, -12, 14}));
  EXPECT_EQ(kernels::cast(t, DType::Float64).to_doubles(), (std::vector<double>{5, -6, 7}));
  EXPECT_EQ(kernels::transpose(t.reshaped({3, 1})).to_ints(), (std::vector<int64_t>{5, -6, 7}));
  EXPECT_EQ(kernels::reduce_max(t, std::nullopt).to_ints(), (std::vector<int64_t>{7}));
}

// Transposes of every element width against an index-by-index reference, on shapes that are and
// are not multiples of the register blocks, from an unaligned view of outside bytes.
TEST(Kernels, TransposeMatchesElementwiseReference) {
  struct Case {
    Shape shape;
    std::vector<int64_t> perm;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {1, 0}},           {{16, 16}, {1, 0}},         {{17, 33}, {1, 0}},
      {{3, 200}, {1, 0}},         {{200, 3}, {1, 0}},         {{64, 65}, {1, 0}},
      {{130, 70}, {1, 0}},        {{32, 3, 3, 24}, {1, 2, 3, 0}},  // filter [O,H,W,I] -> [H,W,I,O]
      {{1, 3, 3, 40}, {1, 2, 0, 3}}, {{5, 1, 7, 9}, {3, 0, 2, 1}}, {{4, 18, 20}, {2, 1, 0}},
      {{2, 3, 4, 5, 6}, {4, 2, 0, 3, 1}},
  };
  const std::vector<DType> types = {DType::UInt8, DType::Int16, DType::Float32, DType::Int64};
  for (DType dt : types)
    for (const auto& c : cases) {
      const std::size_t w = dtype_size(dt);
      int64_t n = 1;
      for (int64_t e : c.shape) n *= e;
      // Distinct bytes in every position, one byte past an aligned start.
      auto bytes = std::make_shared<std::vector<std::byte>>(1 + static_cast<std::size_t>(n) * w);
      // i * 131 alone repeats every 256 bytes; adding i / 7 makes bytes that far apart differ, so
      // an element fetched from such an offset is noticed.
      for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::byte>(i * 131 + i / 7);
      Tensor t = Tensor::view(dt, c.shape, bytes, bytes->data() + 1, static_cast<std::size_t>(n) * w, false);
      Tensor out = kernels::transpose(t, c.perm);
      const std::size_t nd = c.shape.size();
      Shape oshape(nd);
      for (std::size_t k = 0; k < nd; ++k) oshape[k] = c.shape[static_cast<std::size_t>(c.perm[k])];
      ASSERT_EQ(out.shape(), oshape);
      // Row-major input strides, counted in elements: shape {4, 18, 20} gives {360, 20, 1}.
      std::vector<int64_t> in_stride(nd, 1);
      for (std::size_t k = nd - 1; k-- > 0;) in_stride[k] = in_stride[k + 1] * c.shape[k + 1];
      std::vector<int64_t> idx(nd, 0);  // output index
      for (int64_t o = 0; o < n; ++o) {
        int64_t i = 0;
        // Output axis k walks input axis perm[k]. With those strides and perm {2, 1, 0}, output
        // index (1, 2, 3) reads input element 1 * 1 + 2 * 20 + 3 * 360 = 1121.
        for (std::size_t k = 0; k < nd; ++k) i += idx[k] * in_stride[static_cast<std::size_t>(c.perm[k])];
        // Comparing raw bytes avoids misaligned typed reads and lets float patterns that happen to
        // be NaN match themselves.
        ASSERT_EQ(std::memcmp(out.raw() + o * static_cast<int64_t>(w), t.raw() + i * static_cast<int64_t>(w), w), 0)
            << dtype_name(dt) << " shape " << ::testing::PrintToString(c.shape) << " element " << o;
        // Advances idx like an odometer, last axis fastest: an axis that reaches its extent resets
        // to 0 and carries into the one before it, keeping idx in step with o.
        for (std::size_t k = nd; k-- > 0;) {
          if (++idx[k] < oshape[k]) break;
          idx[k] = 0;
        }
      }
    }
}

}  // namespace
}  // namespace oxa
