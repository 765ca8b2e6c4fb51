#include "oxa/core/dtype.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace oxa {
namespace {

struct DTypeRow {
  DType type;
  std::string_view name;
  std::size_t size;
};

constexpr std::array<DTypeRow, 16> kRows{{
    {DType::Bool, "bool", 1},
    {DType::Int8, "int8", 1},
    {DType::UInt8, "uint8", 1},
    {DType::Int16, "int16", 2},
    {DType::UInt16, "uint16", 2},
    {DType::Int32, "int32", 4},
    {DType::UInt32, "uint32", 4},
    {DType::Int64, "int64", 8},
    {DType::UInt64, "uint64", 8},
    {DType::Float16, "float16", 2},
    {DType::Float32, "float32", 4},
    {DType::Float64, "float64", 8},
    {DType::Complex64, "complex64", 8},
    {DType::Complex128, "complex128", 16},
    {DType::String, "str", 0},
    {DType::Object, "object", 0},
}};

const DTypeRow& row(DType t) { return kRows[static_cast<std::size_t>(t)]; }

}  // namespace

std::size_t dtype_size(DType t) { return row(t).size; }
std::string_view dtype_name(DType t) { return row(t).name; }

std::optional<DType> dtype_from_name(std::string_view name) {
  for (const auto& r : kRows)
    if (r.name == name) return r.type;
  return std::nullopt;
}

bool is_signed_integer(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
bool is_unsigned_integer(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}
bool is_integer(DType t) { return is_signed_integer(t) || is_unsigned_integer(t); }
bool is_floating(DType t) {
  return t == DType::Float16 || t == DType::Float32 || t == DType::Float64;
}
bool is_complex(DType t) { return t == DType::Complex64 || t == DType::Complex128; }
bool has_data(DType t) { return t != DType::String && t != DType::Object; }

DType promote_types(DType a, DType b) {
  if (a == b) return a;
  if (!has_data(a) || !has_data(b)) return DType::Object;
  if (a == DType::Bool) return b;
  if (b == DType::Bool) return a;
  if (is_complex(a) || is_complex(b)) {
    // complex64 holds float32 parts; anything wider than float32 needs complex128.
    auto needs128 = [](DType t) {
      return t == DType::Complex128 || t == DType::Float64 || t == DType::Int32 ||
             t == DType::UInt32 || t == DType::Int64 || t == DType::UInt64;
    };
    return (needs128(a) || needs128(b)) ? DType::Complex128 : DType::Complex64;
  }
  if (is_floating(a) || is_floating(b)) {
    // Float with an integer: the float must hold every value of the integer type.
    auto float_rank = [](DType t) -> int {
      switch (t) {
        case DType::Float16: return 16;
        case DType::Float32: return 32;
        case DType::Float64: return 64;
        case DType::Int8: case DType::UInt8: return 16;
        case DType::Int16: case DType::UInt16: return 32;
        default: return 64;  // 32- and 64-bit integers
      }
    };
    int bits = std::max(float_rank(a), float_rank(b));
    return bits == 16 ? DType::Float16 : bits == 32 ? DType::Float32 : DType::Float64;
  }
  // Two integers.
  auto bits = [](DType t) -> int { return static_cast<int>(dtype_size(t)) * 8; };
  bool sa = is_signed_integer(a), sb = is_signed_integer(b);
  if (sa == sb) return bits(a) >= bits(b) ? a : b;
  DType s = sa ? a : b, u = sa ? b : a;
  if (bits(s) > bits(u)) return s;
  // The unsigned one is as wide or wider: need the next wider signed type.
  switch (bits(u)) {
    case 8: return DType::Int16;
    case 16: return DType::Int32;
    case 32: return DType::Int64;
    default: return DType::Float64;  // uint64 with a signed integer
  }
}

// ---- float16 ----

float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  if (exp == 0) {
    float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  uint32_t bits = exp == 0x1F ? (sign | 0x7F800000u | (mant << 13))
                              : (sign | ((exp + 112) << 23) | (mant << 13));
  return std::bit_cast<float>(bits);
}

uint16_t double_to_half(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  if (std::isnan(d)) {
    // Keep the top payload bits, as numpy does; never turn a NaN into an infinity.
    uint16_t r = static_cast<uint16_t>(0x7C00 + ((bits & 0x000FFFFFFFFFFFFFull) >> 42));
    if (r == 0x7C00) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  double a = std::fabs(d);
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7C00);  // rounds to infinity
  if (a < 6.103515625e-05) {                                       // below 2^-14: subnormal
    // Units of 2^-24; nearbyint rounds half to even. 1024 units spill into the smallest normal.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0)));
  }
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  double q = std::nearbyint(std::ldexp(a, 11 - e));  // in [1024, 2048]
  uint32_t biased = static_cast<uint32_t>(e - 1 + 15);
  // q == 2048 carries into the exponent, which is the correctly rounded result.
  return static_cast<uint16_t>(sign | ((biased << 10) + (static_cast<uint32_t>(q) - 1024)));
}

}  // namespace oxa
