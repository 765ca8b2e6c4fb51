// Constant folds: the element-wise, quantisation and layout computations that importers and the
// constant-folding pass apply to constant operands, with numpy 1.24's results for the same inputs
// (the formula each follows is given beside it). Every function returns a new tensor that owns its
// buffer; inputs are never changed. Arithmetic with broadcasting, casts, transposes and rounding
// live in kernels.h.
//
// Result types follow numpy: a float function of an integer or bool tensor gives float16 for
// 8-bit inputs and bool, float32 for 16-bit inputs and float64 for wider ones; float16 is computed
// in float32 and rounded once. Complex, string and object tensors are refused with TypeError.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/core/tensor.h"

namespace oxa::folds {

// Float functions: np.exp, 1 / (1 + np.exp(-1 * x)), np.tanh, np.sqrt, np.sin, np.cos, np.floor.
Tensor exp(const Tensor& t);
Tensor logistic(const Tensor& t);
Tensor tanh(const Tensor& t);
Tensor sqrt(const Tensor& t);
Tensor sin(const Tensor& t);
Tensor cos(const Tensor& t);
Tensor floor(const Tensor& t);
// x * relu6(x + 3) / 6 in the tensor's float type.
Tensor hard_swish(const Tensor& t);
// np.where(x >= 0, x, alpha * x): floats keep their type, integers give float64.
Tensor leaky_relu(const Tensor& t, double alpha);

// Type-keeping functions (integers wrap as numpy's do): np.absolute, np.negative,
// np.maximum(x, 0), np.minimum(np.maximum(x, 0), 6), np.clip(x, -1, 1). np.negative of bool is a
// TypeError.
Tensor abs(const Tensor& t);
Tensor neg(const Tensor& t);
Tensor relu(const Tensor& t);
Tensor relu6(const Tensor& t);
Tensor relu_n1_to_1(const Tensor& t);

// Integer division rounding toward zero, as TFLite's integer DIV; both operands are promoted to
// their common integer type and broadcast. ValueError when a divisor is 0.
Tensor trunc_divide(const Tensor& a, const Tensor& b);
// True when any element is 0 (any dtype with data).
bool any_zero(const Tensor& t);

// ((q - zero_point) * scale).astype(to). `scale` and `zero_point` hold one value, or one per index
// of `axis` of q (per-channel); ValueError otherwise or for an axis out of range.
Tensor dequantize(const Tensor& q, const Tensor& scale, const Tensor& zero_point, int64_t axis, DType to);
// How quantize rounds a quotient that lies halfway between two integers: to the even one (numpy,
// ONNX QuantizeLinear) or away from zero (TFLite QUANTIZE).
enum class Rounding { HalfToEven, HalfAwayFromZero };
// clip(round(x / scale) + zero_point, min(to), max(to)).astype(to), ties rounded as `rounding`
// says; x / scale is computed in float32 for float16/float32 x, as numpy does. Per-channel as
// dequantize.
Tensor quantize(const Tensor& x, const Tensor& scale, const Tensor& zero_point, int64_t axis, DType to,
                Rounding rounding = Rounding::HalfToEven);

// x[b0:e0:s0, b1:e1:s1, ...] for every axis (numpy basic slicing with positive steps; bounds are
// clamped to the axis as numpy clamps them, a negative bound counts from the end). ValueError
// when the lists do not hold one entry per axis or a step is not positive.
Tensor slice(const Tensor& t, const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
             const std::vector<int64_t>& strides = {});
// np.concatenate(parts, axis): same dtype and rank, equal extents off the axis (ValueError).
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis);
// np.stack(parts, axis): equal shapes; axis from -(rank + 1) to rank (ValueError otherwise).
Tensor stack(const std::vector<Tensor>& parts, int64_t axis);
// np.full(shape, value).astype(to) with value given as a one-element tensor.
Tensor full(const Shape& shape, const Tensor& value, DType to);

// A · Bᵀ with A read as rows of n elements, n being B's second extent: B of shape [units, n], A
// holding a multiple of n elements. The result [rows, units] is summed in float64 and cast to
// the operands' common type. ValueError when the shapes do not fit.
Tensor matmul_transposed(const Tensor& a, const Tensor& b);

}  // namespace oxa::folds
