// Tensor kernels: the numeric operations that constant folding and the importers need, with
// numpy 1.24's results for the same inputs and dtypes (bool, int8..uint64, float16, float32,
// float64). Every function but reshape returns a new tensor that owns its buffer; inputs are never
// changed.
//
// Where these differ from numpy on purpose:
//  - Types combine by promote_types for every operand, 0-d ones included (numpy 1.24 would look at
//    the value of a 0-d operand mixed with an n-d one).
//  - A float-to-integer cast (float16, float32 or float64 to an integer type) truncates
//    toward zero when the value fits; a value out of the target's range saturates to its min/max
//    and NaN becomes 0 (numpy leaves those results to the machine).
// Complex, string and object tensors are refused with TypeError, except by transpose and reshape,
// which move elements without looking at them (string/object tensors carry no elements).
#pragma once

#include <optional>
#include <vector>

#include "oxa/core/tensor.h"

namespace oxa::kernels {

// numpy's astype(to) with unsafe casting (see above for out-of-range floats).
Tensor cast(const Tensor& t, DType to);

// numpy's reshape: at most one entry may be -1 ("can only specify one unknown dimension"); the
// element count must match ("cannot reshape array of size …"). The result shares t's buffer.
Tensor reshape(const Tensor& t, const Shape& shape);

// numpy's transpose(perm). An empty perm reverses the axes. Negative entries count from the end.
// ValueError for a perm of the wrong length ("axes don't match array") or a repeated axis
// ("repeated axis in transpose"), and for an axis out of range.
Tensor transpose(const Tensor& t, const std::vector<int64_t>& perm = {});

// numpy's broadcasting rule for two shapes. ValueError ("shape mismatch: …") when they do not
// broadcast. Callers may pass -1 for an unknown extent: -1 against 1 or -1 stays -1, -1 against a
// known extent n gives n (the unknown is taken to match). Other negative extents are refused.
Shape broadcast_shapes(const Shape& a, const Shape& b);
// The broadcast rule every shape computation uses: shapes aligned from the right, a missing
// extent counts as 1, and an extent of 1 takes the other's. With `unknown_matches`, an unknown
// extent (-1) takes the other's too (two unknowns stay unknown); without it, -1 is an extent like
// any other. nullopt when two extents differ and neither gives way; each caller reports that in
// its own words.
std::optional<Shape> broadcast_rule(const Shape& a, const Shape& b, bool unknown_matches);

// Broadcasting arithmetic; the result dtype is numpy's for the operand dtypes.
//  add/mul of two bool tensors are logical or/and (bool); sub of two bools is a TypeError.
//  divide is true division: integers and bools give float64.
//  floor_divide is numpy's `//`: integer division rounding toward minus infinity, x // 0 == 0 and
//  MIN // -1 == MIN for integers; bools give int8; floats follow numpy's divmod-based floor.
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor divide(const Tensor& a, const Tensor& b);
Tensor floor_divide(const Tensor& a, const Tensor& b);

// Broadcasting comparisons; both operands are promoted to their common type first (numpy 1.24
// compares int64 with uint64 as float64). The result is a bool tensor.
Tensor equal(const Tensor& a, const Tensor& b);
Tensor not_equal(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor less_equal(const Tensor& a, const Tensor& b);
Tensor greater(const Tensor& a, const Tensor& b);
Tensor greater_equal(const Tensor& a, const Tensor& b);

// numpy's amin/amax. `axes` nullopt reduces over every axis; negative axes count from the end;
// an empty list reduces nothing. NaN propagates. ValueError for a repeated axis ("duplicate value
// in 'axis'"), an axis out of range, or an empty reduction ("zero-size array to reduction
// operation minimum which has no identity").
Tensor reduce_min(const Tensor& t, const std::optional<std::vector<int64_t>>& axes,
                  bool keepdims = false);
Tensor reduce_max(const Tensor& t, const std::optional<std::vector<int64_t>>& axes,
                  bool keepdims = false);

// numpy's round (decimals 0): floats round half to even; integers are returned unchanged (a copy);
// bool gives float16, as numpy does.
Tensor round_half_even(const Tensor& t);

}  // namespace oxa::kernels
