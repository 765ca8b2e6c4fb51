// The inside of the kernels, shared by the files that implement kernels.h, one per family: casts
// and rounding (kernels_cast.cc), broadcasting arithmetic and comparisons (kernels_broadcast.cc),
// reductions (kernels_reduce.cc), transposes and reshape (kernels_transpose.cc). Include nowhere
// else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oxa/core/dtype_dispatch.h"
#include "oxa/core/kernels.h"

// Not exported from liboxa: nothing outside the kernels calls these.
#pragma GCC visibility push(hidden)

namespace oxa::kernel_detail {

// Storage types: bool is read as a byte, float16 is kept as its bits (dtype_dispatch.h).
using detail::Bool8;
using detail::Half;
template <class T> struct StoreOf { using type = T; };
template <> struct StoreOf<Half> { using type = uint16_t; };
template <> struct StoreOf<Bool8> { using type = uint8_t; };
template <class T> using S = typename StoreOf<T>::type;

// A tensor's elements as the storage type of dtype tag T: read in place, or written (a tensor the
// kernel made, which owns its buffer).
template <class T>
const S<T>* in_elements(const Tensor& t) {
  return reinterpret_cast<const S<T>*>(t.raw());
}
template <class T>
S<T>* out_elements(Tensor& t) {
  return reinterpret_cast<S<T>*>(t.raw_mutable());
}

// Calls f(T{}) with the storage type of a numeric dtype.
template <class F>
decltype(auto) with_storage(DType t, F&& f) {
  return detail::visit_dtype<true>(t, std::forward<F>(f), [](DType d) {
    return "arrays of dtype " + std::string(dtype_name(d)) + " are not supported by this operation";
  });
}

inline void require_numeric(const Tensor& t) {
  with_storage(t.dtype(), [](auto) {});
}

// A view of outside bytes (a model file) may sit at any address: read it through an aligned copy.
Tensor aligned(const Tensor& t);
// t itself (aligned) when it already has dtype `to`, else cast(t, to).
Tensor cast_if(const Tensor& t, DType to);

// Normalises an axis list against ndim; numpy's messages.
std::vector<int64_t> normalize_axes(const std::vector<int64_t>& axes, int64_t ndim,
                                    const char* repeated_message);

}  // namespace oxa::kernel_detail

#pragma GCC visibility pop
