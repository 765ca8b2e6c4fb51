// Element types of tensors, named as numpy names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oxa {

enum class DType : uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,  // carried as a tag only: no element data
  Object,  // carried as a tag only: no element data
};

// Bytes per element (0 for String and Object).
std::size_t dtype_size(DType t);
// numpy's name: "bool", "int8", …, "float16", "complex64", "str", "object".
std::string_view dtype_name(DType t);
// Accepts numpy's names ("float32", "uint8", "bool", "str", "object"); nullopt for others.
std::optional<DType> dtype_from_name(std::string_view name);

bool is_integer(DType t);   // signed or unsigned integers (not bool)
bool is_signed_integer(DType t);
bool is_unsigned_integer(DType t);
bool is_floating(DType t);  // float16/32/64
bool is_complex(DType t);
bool has_data(DType t);     // false for String and Object

// numpy 1.24's result type of a binary operation on two arrays of these types.
DType promote_types(DType a, DType b);

// float16 bits <-> value, with round-to-nearest-even as numpy's npy_double_to_half.
float half_to_float(uint16_t h);
uint16_t double_to_half(double d);

// Maps a C++ element type to its DType.
template <class T>
struct dtype_of;
template <> struct dtype_of<bool> { static constexpr DType value = DType::Bool; };
template <> struct dtype_of<int8_t> { static constexpr DType value = DType::Int8; };
template <> struct dtype_of<uint8_t> { static constexpr DType value = DType::UInt8; };
template <> struct dtype_of<int16_t> { static constexpr DType value = DType::Int16; };
template <> struct dtype_of<uint16_t> { static constexpr DType value = DType::UInt16; };
template <> struct dtype_of<int32_t> { static constexpr DType value = DType::Int32; };
template <> struct dtype_of<uint32_t> { static constexpr DType value = DType::UInt32; };
template <> struct dtype_of<int64_t> { static constexpr DType value = DType::Int64; };
template <> struct dtype_of<uint64_t> { static constexpr DType value = DType::UInt64; };
template <> struct dtype_of<float> { static constexpr DType value = DType::Float32; };
template <> struct dtype_of<double> { static constexpr DType value = DType::Float64; };
template <class T>
inline constexpr DType dtype_of_v = dtype_of<T>::value;

}  // namespace oxa
