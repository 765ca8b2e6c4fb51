// Internal to the core (included by .cc files only): calls a generic function with the C++ type
// that stands for a dtype.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "oxa/core/dtype.h"
#include "oxa/core/errors.h"

namespace oxa::detail {

// Tags for the two dtypes whose storage type is not their C++ value type: bool is read as a byte
// (anything non-zero is true), float16 is kept as its bits.
struct Half {};
struct Bool8 {};

// Calls f(T{}) with the type of dtype `t`: the integer types, float and double as themselves,
// and, when kBoolAndHalf, Bool8 for bool and Half for float16. Any other dtype is a TypeError
// with the text message(t).
template <bool kBoolAndHalf, class F, class Message>
decltype(auto) visit_dtype(DType t, F&& f, Message&& message) {
  switch (t) {
    case DType::Int8: return f(int8_t{});
    case DType::UInt8: return f(uint8_t{});
    case DType::Int16: return f(int16_t{});
    case DType::UInt16: return f(uint16_t{});
    case DType::Int32: return f(int32_t{});
    case DType::UInt32: return f(uint32_t{});
    case DType::Int64: return f(int64_t{});
    case DType::UInt64: return f(uint64_t{});
    case DType::Float32: return f(float{});
    case DType::Float64: return f(double{});
    case DType::Bool:
      if constexpr (kBoolAndHalf) return f(Bool8{});
      break;
    case DType::Float16:
      if constexpr (kBoolAndHalf) return f(Half{});
      break;
    default:
      break;
  }
  throw TypeError(message(t));
}

}  // namespace oxa::detail
