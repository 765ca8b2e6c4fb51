// Constant folds: numpy 1.24's results (expected values computed with numpy), float16 rounding,
// integer wrap-around, per-channel quantisation, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"

using namespace oxa;

namespace {

// The values go in as float32 and are cast afterwards, so each input has already been rounded once
// to half precision before a fold sees it.
Tensor half(const std::vector<float>& v) {
  return kernels::cast(Tensor::from_vector<float>(v, {static_cast<int64_t>(v.size())}), DType::Float16);
}

// Reads two bytes per element, so the tensor must have a 16-bit type. Comparing bit patterns
// demands the exact half-precision result, with no tolerance.
std::vector<uint16_t> bits(const Tensor& t) {
  std::vector<uint16_t> out(static_cast<std::size_t>(t.size()));
  std::memcpy(out.data(), t.raw(), out.size() * 2);
  return out;
}

// The returned vector owns its elements, so a result taken from a temporary tensor stays usable
// after that tensor is gone, as r below does.
template <class T>
std::vector<T> vals(const Tensor& t) {
  auto s = t.values<T>();
  return {s.begin(), s.end()};
}

}  // namespace

TEST(Folds, Float16RoundsEveryStepAsNumpy) {
  const Tensor x = half({-3.3f, -0.7f, 0.0f, 0.49f, 2.2f, 11.0f});
  // np.exp(x) and 1 / (1 + np.exp(-1 * x)) on float16, as uint16 bits.
  EXPECT_EQ(bits(folds::exp(x)), (std::vector<uint16_t>{10424, 14322, 15360, 16007, 18562, 31567}));
  // At 0 this is 1 / (1 + 1) = 0.5, bits 14336. At 11, exp(-11) is about 0.000017, far below the
  // half-precision spacing near 1, so the sum rounds to 1 and the result is exactly 1, bits 15360.
  EXPECT_EQ(bits(folds::logistic(x)), (std::vector<uint16_t>{10380, 13647, 14336, 14581, 15155, 15360}));
}

// The result type follows the width of the integer input: int8 gives float16, int16 gives float32
// and int32 gives float64.
TEST(Folds, FloatFunctionsOfIntegersTakeNumpysLoopType) {
  const Tensor i8 = Tensor::from_vector<int8_t>({-3, 0, 5}, {3});
  const Tensor e = folds::exp(i8);
  ASSERT_EQ(e.dtype(), DType::Float16);
  // exp(0) is 1, bits 15360. exp(5) is about 148.41, and half precision steps by 0.125 there, so
  // it is stored as 148.375, bits 22691.
  EXPECT_EQ(bits(e), (std::vector<uint16_t>{10847, 15360, 22691}));
  EXPECT_EQ(folds::tanh(Tensor::from_vector<int16_t>({1, 2}, {2})).dtype(), DType::Float32);
  EXPECT_EQ(folds::floor(Tensor::from_vector<int32_t>({1}, {1})).dtype(), DType::Float64);
  EXPECT_EQ(folds::leaky_relu(Tensor::from_vector<int32_t>({-4, 4}, {2}), 0.5).dtype(), DType::Float64);
}

TEST(Folds, TypeKeepingFunctionsWrapAsNumpy) {
  const Tensor x = Tensor::from_vector<int8_t>({-128, -7, 0, 9}, {4});
  // 128 does not fit in int8, so the absolute value of -128 wraps back to -128.
  EXPECT_EQ(vals<int8_t>(folds::abs(x)), (std::vector<int8_t>{-128, 7, 0, 9}));
  EXPECT_EQ(vals<int8_t>(folds::neg(x)), (std::vector<int8_t>{-128, 7, 0, -9}));
  EXPECT_EQ(vals<int8_t>(folds::relu6(x)), (std::vector<int8_t>{0, 0, 0, 6}));
  EXPECT_EQ(vals<int8_t>(folds::relu_n1_to_1(x)), (std::vector<int8_t>{-1, -1, 0, 1}));
  // (the widest type too, where the arithmetic is not promoted)
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Small integers are promoted to int before C++ negates them, but int64 is not, and a plain
  // signed negation of kMin would overflow, which is undefined. The expected result is the wrapped
  // value, kMin again.
  const Tensor wide = Tensor::from_vector<int64_t>({kMin, -3}, {2});
  EXPECT_EQ(vals<int64_t>(folds::abs(wide)), (std::vector<int64_t>{kMin, 3}));
  EXPECT_EQ(vals<int64_t>(folds::neg(wide)), (std::vector<int64_t>{kMin, 3}));
  EXPECT_EQ(vals<uint8_t>(folds::relu(Tensor::from_vector<uint8_t>({0, 200}, {2}))), (std::vector<uint8_t>{0, 200}));
  // Negating booleans is refused with an error, not carried out as integer arithmetic.
  EXPECT_THROW(folds::neg(Tensor::from_vector<bool>({true}, {1})), TypeError);
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  // NaN must come through the clamp as NaN, not turn into one of the bounds. It is checked with
  // isnan because NaN compares unequal even to itself.
  auto r = vals<float>(folds::relu6(Tensor::from_vector<float>({nan, -1.0f, 7.5f}, {3})));
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], 6.0f);
}

TEST(Folds, IntegerDivisionTruncatesAndBroadcasts) {
  // Shapes {3, 1} and {2} broadcast to {3, 2}: each row takes one dividend and each column one
  // divisor.
  const Tensor a = Tensor::from_vector<int32_t>({7, -7, std::numeric_limits<int32_t>::min()}, {3, 1});
  const Tensor b = Tensor::from_vector<int32_t>({2, -1}, {2});
  const Tensor q = folds::trunc_divide(a, b);
  ASSERT_EQ(q.shape(), (Shape{3, 2}));
  // Truncation goes towards zero, so -7 / 2 is -3 where flooring would give -4. The minimum
  // divided by -1 would be 2147483648, which int32 cannot hold, so it wraps to the minimum.
  EXPECT_EQ(vals<int32_t>(q), (std::vector<int32_t>{3, -7, -3, 7, -1073741824, std::numeric_limits<int32_t>::min()}));
  // Mixed integer types are divided in their common type, here int32.
  EXPECT_EQ(folds::trunc_divide(Tensor::from_vector<int8_t>({9}, {1}), Tensor::from_vector<int32_t>({4}, {1})).dtype(),
            DType::Int32);
  // A zero divisor is a ValueError, while a floating-point operand is a TypeError even when its
  // value is whole.
  EXPECT_THROW(folds::trunc_divide(a, Tensor::from_vector<int32_t>({0}, {1})), ValueError);
  EXPECT_THROW(folds::trunc_divide(a, Tensor::from_vector<float>({1}, {1})), TypeError);
}

TEST(Folds, QuantisationPerTensorAndPerChannel) {
  const Tensor q = Tensor::from_vector<int8_t>({1, 2, 3, 4, 5, 6}, {2, 3});
  // per channel along axis 1: scale [1, 0.5, 0.25], zero point [0, 2, 4]
  const Tensor s = Tensor::from_vector<float>({1.0f, 0.5f, 0.25f}, {3});
  const Tensor z = Tensor::from_vector<int64_t>({0, 2, 4}, {3});
  // Each element is (q - zero point) * scale, with the parameters picked by column. In the second
  // row: (4 - 0) * 1 = 4, (5 - 2) * 0.5 = 1.5 and (6 - 4) * 0.25 = 0.5.
  EXPECT_EQ(vals<float>(folds::dequantize(q, s, z, 1, DType::Float32)),
            (std::vector<float>{1.0f, 0.0f, -0.25f, 4.0f, 1.5f, 0.5f}));
  EXPECT_THROW(folds::dequantize(q, s, z, 0, DType::Float32), ValueError);   // 2 rows, 3 parameters
  // Axis 2 does not exist in a tensor of rank 2.
  EXPECT_THROW(folds::dequantize(q, s, z, 2, DType::Float32), ValueError);
  // np.clip(np.round(x / 0.5) + 1, -128, 127): halves round to even, out-of-range values saturate
  const Tensor x = Tensor::from_vector<float>({0.25f, 0.75f, -0.25f, 1000.0f, -1000.0f}, {5});
  const Tensor one_s = Tensor::from_vector<float>({0.5f}, {1});
  const Tensor one_z = Tensor::from_vector<int64_t>({1}, {1});
  // Dividing by 0.5 gives 0.5, 1.5, -0.5, 2000 and -2000. The ties round to 0, 2 and 0, the zero
  // point makes them 1, 3 and 1, and 2001 and -1999 saturate at the int8 limits.
  EXPECT_EQ(vals<int8_t>(folds::quantize(x, one_s, one_z, 0, DType::Int8)),
            (std::vector<int8_t>{1, 3, 1, 127, -128}));
  EXPECT_EQ(vals<uint8_t>(folds::quantize(x, one_s, one_z, 0, DType::UInt8)),
            (std::vector<uint8_t>{1, 3, 1, 255, 0}));
  // TFLite's QUANTIZE takes ties away from zero
  const Tensor ties = Tensor::from_vector<float>({-0.25f, 0.25f, 1.25f}, {3});
  const Tensor zero = Tensor::from_vector<int64_t>({0}, {1});
  // The quotients are -0.5, 0.5 and 2.5, each of them a tie, so the two rounding modes differ on
  // every element: -1, 1, 3 here against 0, 0, 2 with the default mode.
  EXPECT_EQ(vals<int8_t>(folds::quantize(ties, one_s, zero, 0, DType::Int8, folds::Rounding::HalfAwayFromZero)),
            (std::vector<int8_t>{-1, 1, 3}));
  EXPECT_EQ(vals<int8_t>(folds::quantize(ties, one_s, zero, 0, DType::Int8)), (std::vector<int8_t>{0, 0, 2}));
}

TEST(Folds, SliceClampsAndSteps) {
  std::vector<int32_t> v(20);
  for (int i = 0; i < 20; ++i) v[i] = i;
  // The element at row r and column c is 5 * r + c, so a value tells where it came from.
  const Tensor t = Tensor::from_vector<int32_t>(v, {4, 5});
  // t[1:100:2, -4:4:2]
  const Tensor s = folds::slice(t, {1, -4}, {100, 4}, {2, 2});
  // The stop of 100 is clamped to 4 rows and the start of -4 counts from the end, 5 - 4 = 1. That
  // leaves rows 1 and 3 and columns 1 and 3.
  ASSERT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(vals<int32_t>(s), (std::vector<int32_t>{6, 8, 16, 18}));
  // A start past the stop gives an axis of length zero, not an error. The steps are left out here
  // and count as 1.
  EXPECT_EQ(folds::slice(t, {3, 4}, {1, 5}).shape(), (Shape{0, 1}));
  EXPECT_THROW(folds::slice(t, {0, 0}, {1, 1}, {1, 0}), ValueError);
  // One start and one stop are not enough for two axes; the missing ones are not filled in.
  EXPECT_THROW(folds::slice(t, {0}, {1}), ValueError);
}

TEST(Folds, StackConcatenateSplitFull) {
  const Tensor a = Tensor::from_vector<int16_t>({1, 2, 3}, {3});
  const Tensor b = Tensor::from_vector<int16_t>({4, 5, 6}, {3});
  // A negative axis counts over the axes of the result, which has one more than the inputs, so -1
  // means axis 1 here and axis 2 is out of range below.
  const Tensor s = folds::stack({a, b}, -1);  // np.stack([a, b], -1)
  ASSERT_EQ(s.shape(), (Shape{3, 2}));
  EXPECT_EQ(vals<int16_t>(s), (std::vector<int16_t>{1, 4, 2, 5, 3, 6}));
  // Stacking needs equal shapes; a length of 1 is not broadcast to 3.
  EXPECT_THROW(folds::stack({a, Tensor::from_vector<int16_t>({1}, {1})}, 0), ValueError);
  EXPECT_THROW(folds::stack({a, b}, 2), ValueError);
  // int16 and int32 parts are joined in their common type, int32.
  const Tensor c = folds::concatenate({a.reshaped({1, 3}), Tensor::from_vector<int32_t>({7, 8, 9}, {1, 3})}, 0);
  EXPECT_EQ(c.dtype(), DType::Int32);
  EXPECT_EQ(vals<int32_t>(c), (std::vector<int32_t>{1, 2, 3, 7, 8, 9}));
  // The fill value is converted to the requested type by truncation, so 2.7 becomes 2, not 3.
  const Tensor f = folds::full({2, 2}, Tensor::from_vector<float>({2.7f}, {1}), DType::Int8);
  EXPECT_EQ(vals<int8_t>(f), (std::vector<int8_t>{2, 2, 2, 2}));
}

TEST(Folds, MatmulWithTheSecondOperandTransposed) {
  // A [2, 1, 3] read as rows of 3; B [2, 3]: A.reshape(2, 3) @ B.T, in the common type float64.
  const Tensor a = Tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 1, 3});
  const Tensor b = Tensor::from_vector<double>({1, 0, -1, 0.5, 0.5, 0.5}, {2, 3});
  const Tensor r = folds::matmul_transposed(a, b);
  ASSERT_EQ(r.shape(), (Shape{2, 2}));
  EXPECT_EQ(r.dtype(), DType::Float64);
  // Row [1, 2, 3] against [1, 0, -1] gives 1 - 3 = -2, and against the halves 6 / 2 = 3. Row [4,
  // 5, 6] gives -2 and 7.5.
  EXPECT_EQ(vals<double>(r), (std::vector<double>{-2, 3, -2, 7.5}));
  EXPECT_THROW(folds::matmul_transposed(Tensor::from_vector<float>({1, 2}, {2}), b), ValueError);
  // A one-dimensional second operand is refused even though its 3 values match the row width.
  EXPECT_THROW(folds::matmul_transposed(a, Tensor::from_vector<float>({1, 2, 3}, {3})), ValueError);
}

TEST(Folds, UnalignedViewsOfOutsideBytesAreReadSafely) {
  // The extra byte lets the values start at offset 1, where a four-byte element is not aligned.
  // Reading them through a plain int32 or float pointer would be undefined.
  auto bytes = std::make_shared<std::vector<std::byte>>(1 + 3 * sizeof(int32_t));
  const int32_t values[3] = {4, -9, 7};
  std::memcpy(bytes->data() + 1, values, sizeof values);
  const Tensor i = Tensor::view(DType::Int32, {3}, bytes, bytes->data() + 1, sizeof values, false);
  EXPECT_EQ(vals<int32_t>(folds::relu(i)), (std::vector<int32_t>{4, 0, 7}));
  EXPECT_EQ(vals<int32_t>(folds::trunc_divide(i, i)), (std::vector<int32_t>{1, 1, 1}));
  const float fv[3] = {0.0f, -1.0f, 2.0f};
  // This overwrites the bytes that i views as well, so i must not be used for integer checks from
  // here on.
  std::memcpy(bytes->data() + 1, fv, sizeof fv);
  const Tensor f = Tensor::view(DType::Float32, {3}, bytes, bytes->data() + 1, sizeof fv, false);
  EXPECT_EQ(vals<float>(folds::floor(f)), (std::vector<float>{0.0f, -1.0f, 2.0f}));
  EXPECT_EQ(vals<float>(folds::leaky_relu(f, 0.5)), (std::vector<float>{0.0f, -0.5f, 2.0f}));
}
