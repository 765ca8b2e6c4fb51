#include "oxa/core/dtype.h"

#include <algorithm>
#include <array>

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

}  // namespace oxa
