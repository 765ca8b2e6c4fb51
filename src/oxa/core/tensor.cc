/*
 * Implements a dense row-major array as a small shared record (element type, shape, size, owner,
 * writable flag) pointing at a byte buffer. The constructors and factories fill the type and shape
 * first, derive the checked size from them, and only then allocate or attach the bytes. Copies
 * share the record, so a write to read-only bytes goes through raw_mutable, which duplicates the
 * buffer and detaches the record before changing either. The conversion helpers read any numeric
 * element type as double or int64.
 */
#include "oxa/core/tensor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "oxa/core/dtype_dispatch.h"
#include "oxa/core/pages.h"

namespace oxa {
namespace {

// Clearing touches one byte even for a size of 0, so new_buffer must hand back at least one byte
// then.
std::shared_ptr<std::byte[]> allocate(std::size_t nbytes, bool zero = true) {
  // Zero-filled unless the caller overwrites every byte.
  auto buf = new_buffer(nbytes);
  if (zero) std::memset(buf.get(), 0, nbytes == 0 ? 1 : nbytes);
  return buf;
}

// One element as Out; a float without an integer value of Out saturates (NaN gives 0), as the
// kernels' casts do, instead of converting out of range (undefined behaviour).
template <class Out, class T>
Out number_to(T v) {
  if constexpr (std::is_integral_v<Out> && std::is_floating_point_v<T>) {
    if (std::isnan(v)) return 0;
    const double d = static_cast<double>(v);
    // The bounds are compared inclusively because int64's maximum rounds up to 2^63 as a double: a
    // value of exactly 2^63 would pass a plain "greater than" test and then overflow in the cast.
    // The next double below it, 2^63 - 1024, fits.
    if (d <= static_cast<double>(std::numeric_limits<Out>::min())) return std::numeric_limits<Out>::min();
    if (d >= static_cast<double>(std::numeric_limits<Out>::max())) return std::numeric_limits<Out>::max();
  }
  // In-range floats drop their fraction here (-2.7 gives -2). Integers are cast without
  // saturating, so a uint64 of 2^64 - 1 read as int64 gives -1.
  return static_cast<Out>(v);
}

template <class Out>
std::vector<Out> convert_all(const Tensor& t) {
  // A view of outside bytes may be unaligned for its element type: read an aligned copy.
  std::size_t align = dtype_size(t.dtype());
  // The typed spans below need addresses aligned to the element width. The recursion ends after
  // one clone provided that new_buffer returns memory aligned for elements of up to 8 bytes.
  if (align > 1 && align <= 8 && reinterpret_cast<std::uintptr_t>(t.raw()) % align != 0)
    return convert_all<Out>(t.clone());
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(t.size()));
  auto push = [&](auto tag) {
    using T = decltype(tag);
    for (T v : t.values<T>()) out.push_back(number_to<Out>(v));
  };
  switch (t.dtype()) {
    case DType::Bool:  // read as bytes: any non-zero byte is true
      for (uint8_t b : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.raw()),
                                                static_cast<std::size_t>(t.size())))
        out.push_back(static_cast<Out>(b != 0));
      break;
    case DType::Int8: push(int8_t{}); break;
    case DType::UInt8: push(uint8_t{}); break;
    case DType::Int16: push(int16_t{}); break;
    case DType::UInt16: push(uint16_t{}); break;
    case DType::Int32: push(int32_t{}); break;
    case DType::UInt32: push(uint32_t{}); break;
    case DType::Int64: push(int64_t{}); break;
    case DType::UInt64: push(uint64_t{}); break;
    case DType::Float16:
      for (uint16_t h : std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(t.raw()),
                                                  static_cast<std::size_t>(t.size())))
        out.push_back(number_to<Out>(half_to_float(h)));
      break;
    case DType::Float32: push(float{}); break;
    case DType::Float64: push(double{}); break;
    default:
      throw ValueError(std::string("cannot convert an array of dtype ") +
                       std::string(dtype_name(t.dtype())) + " to numbers");
  }
  return out;
}

// The element count of `shape` for elements of `dtype`, refusing a byte size beyond int64.
int64_t checked_size(const Shape& shape, DType dtype) {
  const int64_t n = shape_size(shape);
  const auto width = static_cast<int64_t>(dtype_size(dtype));
  // Dividing the limit avoids the overflow being tested for: at 8 bytes per element, at most 2^60
  // - 1 elements pass.
  if (width > 1 && n > std::numeric_limits<int64_t>::max() / width)
    throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
  return n;
}

}  // namespace

// An empty shape gives 1, the single element of a scalar. Extents are taken left to right: once a
// 0 makes the product 0, later extents cannot overflow, though a negative one is still refused.
int64_t shape_size(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
      throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    n *= d;
  }
  return n;
}

const Tensor::Rep Tensor::kMovedFrom{};  // as Tensor(): float32 of shape [0]

Tensor::Tensor() : Tensor(DType::Float32, Shape{0}) {}

Tensor::Tensor(DType dtype, Shape shape) : rep_(std::make_shared<Rep>()) {
  Rep& r = *rep_;
  r.shape = std::move(shape);
  r.dtype = dtype;
  r.size = checked_size(r.shape, dtype);
  // nbytes() reads the record's size and dtype, so both must be set before this call.
  r.owner = allocate(nbytes());
}

Tensor Tensor::uninitialised(DType dtype, Shape shape) {
  Tensor t(std::make_shared<Rep>());
  Rep& r = *t.rep_;
  r.dtype = dtype;
  r.shape = std::move(shape);
  r.size = checked_size(r.shape, dtype);
  r.owner = allocate(t.nbytes(), false);
  return t;
}

Tensor Tensor::view(DType dtype, Shape shape, std::shared_ptr<const void> owner, const void* data,
                    std::size_t nbytes, bool writable) {
  Tensor t(std::make_shared<Rep>());
  Rep& r = *t.rep_;
  r.dtype = dtype;
  r.shape = std::move(shape);
  r.size = checked_size(r.shape, dtype);
  // The byte count must match exactly: float32 of shape (2, 3) takes 24 bytes, and a longer buffer
  // is refused as well as a shorter one.
  if (t.nbytes() != nbytes)
    throw ValueError("buffer of " + std::to_string(nbytes) + " bytes does not hold an array of shape " +
                     shape_tuple_text(r.shape) + " and dtype " + std::string(dtype_name(dtype)));
  // The aliasing constructor keeps `owner`'s hold while pointing at `data`, which may lie anywhere
  // inside what it owns. With an empty `owner` nothing is held, and the caller must keep the bytes
  // alive.
  r.owner = std::shared_ptr<const void>(std::move(owner), data);
  r.writable = writable;
  return t;
}

Tensor Tensor::copy_of(DType dtype, Shape shape, const void* data, std::size_t nbytes) {
  Tensor t = uninitialised(dtype, std::move(shape));
  if (t.nbytes() != nbytes)
    throw ValueError("buffer of " + std::to_string(nbytes) + " bytes does not hold an array of shape " +
                     shape_tuple_text(t.shape()) + " and dtype " + std::string(dtype_name(dtype)));
  if (nbytes) std::memcpy(t.data(), data, nbytes);
  return t;
}

// Gives this tensor a record no other tensor shares, so that changing its fields leaves copies as
// they were. Only the record is duplicated; the new one still points at the same buffer.
Tensor::Rep& Tensor::own() {
  if (!rep_) rep_ = std::make_shared<Rep>(kMovedFrom);
  else if (rep_.use_count() > 1) rep_ = std::make_shared<Rep>(*rep_);
  return *rep_;
}

// Writable bytes are returned as they are, so a write shows in every tensor sharing them. For
// read-only bytes the copy is filled before the owner is replaced, since data() reads through the
// old owner, and own() keeps other holders on the old bytes.
std::byte* Tensor::raw_mutable() {
  if (!writable()) {
    auto buf = allocate(nbytes(), false);
    if (nbytes()) std::memcpy(buf.get(), data(), nbytes());
    Rep& r = own();
    r.owner = std::move(buf);
    r.writable = true;
  }
  return data();
}

std::vector<double> Tensor::to_doubles() const { return convert_all<double>(*this); }

double Tensor::double_at(int64_t i) const {
  // Checked before any address is formed; an empty tensor refuses every index.
  if (i < 0 || i >= size()) throw std::out_of_range("element " + std::to_string(i) + " of " + std::to_string(size()));
  const std::byte* p = raw() + static_cast<std::size_t>(i) * dtype_size(dtype());
  return detail::visit_dtype<true>(
      dtype(),
      [&](auto tag) -> double {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, detail::Bool8>) {
          return static_cast<double>(*p != std::byte{0});
        } else {
          // (a view of a model file may sit at any address)
          std::conditional_t<std::is_same_v<T, detail::Half>, uint16_t, T> v;
          std::memcpy(&v, p, sizeof v);
          if constexpr (std::is_same_v<T, detail::Half>) return static_cast<double>(half_to_float(v));
          else return static_cast<double>(v);
        }
      },
      [](DType d) { return "cannot convert an array of dtype " + std::string(dtype_name(d)) + " to numbers"; });
}
std::vector<int64_t> Tensor::to_ints() const { return convert_all<int64_t>(*this); }

Tensor Tensor::reshaped(Shape shape) const {
  if (shape_size(shape) != size())
    throw ValueError("cannot reshape array of size " + std::to_string(size()) + " into shape " +
                     shape_tuple_text(shape));
  // The new record keeps the owner and the writable flag: writes to writable bytes show through
  // both shapes, while a read-only tensor stays read-only. A -1 extent is not inferred, as
  // shape_size throws on it.
  return Tensor(std::make_shared<Rep>(Rep{std::move(shape), size(), owner(), dtype(), writable()}));
}

// The copy is writable even when its source is read-only, and the memcpy fills every byte left
// uninitialised.
Tensor Tensor::clone() const {
  Tensor t = uninitialised(dtype(), shape());
  if (nbytes()) std::memcpy(t.data(), data(), nbytes());
  return t;
}

Tensor Tensor::read_only() const {
  if (!writable()) return *this;
  // The record is copied so that this tensor stays writable. The bytes stay shared, so a later
  // write through it still shows in the read-only result; a caller needing a fixed value must
  // clone first.
  Rep r = rep();
  r.writable = false;
  return Tensor(std::make_shared<Rep>(std::move(r)));
}

// Floats are compared by their bits: 0.0 and -0.0 differ, while NaNs of identical bits are equal.
bool Tensor::equals(const Tensor& other) const {
  if (dtype() != other.dtype() || shape() != other.shape()) return false;
  // A tensor that shares the other's buffer holds its bytes: nothing to read.
  return nbytes() == 0 || data() == other.data() || std::memcmp(data(), other.data(), nbytes()) == 0;
}

// Guards the reinterpret_cast in values and mutable_values: the type must match exactly, with no
// conversion even between types of one width.
void Tensor::check_type(DType t) const {
  if (t != dtype())
    throw TypeError("array of dtype " + std::string(dtype_name(dtype())) + " read as " +
                    std::string(dtype_name(t)));
}

std::string shape_text(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string shape_tuple_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1) s += ",";
  return s + ")";
}

}  // namespace oxa
