// Tensor: an element type, a shape and a shared byte buffer, always dense and row-major.
// The buffer may belong to the tensor, to another tensor (a view) or to an outside owner such as
// the input model's bytes or a numpy array; the owner is kept alive for as long as any tensor
// refers to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "oxa/core/dtype.h"
#include "oxa/core/errors.h"

namespace oxa {

using Shape = std::vector<int64_t>;

// A shape (or any integer list) in messages: "[1, 2, 3]".
std::string shape_text(const Shape& shape);
// A shape as numpy prints it, a tuple: "(1, 2)", "(3,)", "()".
std::string shape_tuple_text(const Shape& shape);

// Number of elements of a shape; throws ValueError on a negative extent or on overflow.
int64_t shape_size(const Shape& shape);

class Tensor {
 public:
  // An empty float32 tensor of shape [0].
  Tensor();
  // A zero-filled tensor that owns its buffer.
  Tensor(DType dtype, Shape shape);

  // A tensor that owns a buffer whose bytes are left as they are, for a caller that writes every
  // element before anything reads them (saves the zero fill of a large result).
  static Tensor uninitialised(DType dtype, Shape shape);

  // A tensor over `nbytes` bytes at `data`, kept alive by `owner`. The bytes are not copied.
  // `writable` false marks memory that must not be changed (the input model's bytes): mutable
  // access then copies first. Throws ValueError when nbytes does not match dtype and shape.
  static Tensor view(DType dtype, Shape shape, std::shared_ptr<const void> owner,
                     const void* data, std::size_t nbytes, bool writable);

  // A tensor holding a copy of `nbytes` bytes at `data` (which may be unaligned).
  static Tensor copy_of(DType dtype, Shape shape, const void* data, std::size_t nbytes);

  // A tensor from values, e.g. Tensor::from_vector<float>({1, 2}, {2}).
  template <class T>
  static Tensor from_vector(const std::vector<T>& values, Shape shape) {
    Tensor t(dtype_of_v<T>, std::move(shape));
    if (static_cast<std::size_t>(t.size()) != values.size())
      throw ValueError("cannot reshape array of size " + std::to_string(values.size()));
    if constexpr (std::is_same_v<T, bool>) {  // std::vector<bool> has no contiguous data
      std::byte* out = t.raw_mutable();
      for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::byte{values[i] ? uint8_t{1} : uint8_t{0}};
    } else if (!values.empty()) {
      std::memcpy(t.raw_mutable(), values.data(), values.size() * sizeof(T));
    }
    return t;
  }
  template <class T>
  static Tensor scalar(T value) {
    return from_vector<T>({value}, {});
  }

  DType dtype() const { return rep().dtype; }
  const Shape& shape() const { return rep().shape; }
  int64_t ndim() const { return static_cast<int64_t>(rep().shape.size()); }
  int64_t size() const { return rep().size; }
  std::size_t nbytes() const { return static_cast<std::size_t>(rep().size) * dtype_size(rep().dtype); }
  bool writable() const { return rep().writable; }

  // Read access to the bytes (nullptr for an empty tensor).
  const std::byte* raw() const { return data(); }
  // Write access; copies the buffer first when it is read-only or shared with another owner
  // that is not a tensor of this process (copy-on-write of input model bytes).
  std::byte* raw_mutable();

  template <class T>
  std::span<const T> values() const {
    check_type(dtype_of_v<T>);
    return {reinterpret_cast<const T*>(data()), static_cast<std::size_t>(size())};
  }
  template <class T>
  std::span<T> mutable_values() {
    check_type(dtype_of_v<T>);
    return {reinterpret_cast<T*>(raw_mutable()), static_cast<std::size_t>(size())};
  }
  // The elements converted to double / int64, whatever the dtype (for small parameter tensors).
  std::vector<double> to_doubles() const;
  std::vector<int64_t> to_ints() const;
  // Element i (row-major) converted to double as to_doubles converts it, read where it lies:
  // one entry of a parameter tensor, however long. std::out_of_range past the elements.
  double double_at(int64_t i) const;

  // Same buffer, other shape (same element count, else ValueError "cannot reshape array …").
  Tensor reshaped(Shape shape) const;
  // An independent copy that owns its buffer.
  Tensor clone() const;
  // The same bytes, read-only: a write through raw_mutable copies them first. For a table that
  // several holders share (a quantisation's scale), so that none of them changes the others'.
  Tensor read_only() const;
  // True when both share the same bytes.
  bool shares_memory(const Tensor& other) const { return data() != nullptr && data() == other.data(); }
  // The object that keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const { return rep().owner; }

  // Element-wise equality of dtype, shape and bytes.
  bool equals(const Tensor& other) const;

 private:
  void check_type(DType t) const;

  // What a tensor is: its shape, element count, dtype, the owner of its bytes (which points at
  // the first byte: it shares the hold of the object that keeps them) and whether they may be
  // written.
  struct Rep {
    Shape shape{0};
    int64_t size = 0;
    std::shared_ptr<const void> owner;
    DType dtype = DType::Float32;
    bool writable = true;
  };

  // A tensor is a value of node attribute maps, which hold many, and without it the largest kind
  // of value would be a string: the tensor holds a shared hold of its Rep rather than the Rep
  // itself, so that every attribute value takes 40 bytes rather than 64. Copies share the Rep;
  // one that is about to change it (raw_mutable of bytes that must not be written) takes a Rep
  // of its own first. A moved-from tensor reads as an empty one.
  explicit Tensor(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return rep_ ? *rep_ : kMovedFrom; }
  Rep& own();
  std::byte* data() const { return const_cast<std::byte*>(static_cast<const std::byte*>(rep().owner.get())); }

  static const Rep kMovedFrom;
  std::shared_ptr<Rep> rep_;
};

}  // namespace oxa
