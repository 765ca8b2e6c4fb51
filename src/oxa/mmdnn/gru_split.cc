// The split of a cuDNN GRU parameter blob into the six weights of the GRU layer.
//
// Blob layout (one layer, one direction; N units, I inputs; each matrix row-major, one row per
// unit): the input matrices W_r, W_z, W_n ([N, I] each), the recurrent matrices R_r, R_z, R_n
// ([N, N] each), then the biases bW_r, bW_z, bW_n, bR_r, bR_z, bR_n ([N] each): 3·N·(I + N) + 6·N
// values. The layer computes
//   [r, u] = sigmoid([x, h] · W_ir + b_ir)
//   c      = tanh(x · W_h + b_wh + r ⊙ (h · R_h + b_rh))
//   h'     = u ⊙ h + (1 − u) ⊙ c
// so W_ir = [[W_rᵀ, W_zᵀ], [R_rᵀ, R_zᵀ]] ([I + N, 2N]), b_ir = [bW_r + bR_r, bW_z + bR_z],
// W_h = W_nᵀ ([I, N]), b_wh = bW_n, R_h = R_nᵀ ([N, N]) and b_rh = bR_n.
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/mmdnn/irlift.h"

namespace oxa::mmdnn {

std::vector<std::pair<std::string, Tensor>> split_gru_blob(const Tensor& blob, int64_t num_units, int64_t in_units) {
  const int64_t n = num_units, i = in_units;
  if (n < 1 || i < 0 || n > (int64_t{1} << 20) || i > (int64_t{1} << 24))
    throw ValueError("a GRU of " + std::to_string(n) + " units over " + std::to_string(i) + " inputs");
  const int64_t want = 3 * n * (i + n) + 6 * n;
  if (blob.size() != want)
    throw ValueError("a cuDNN GRU blob of " + std::to_string(n) + " units over " + std::to_string(i) +
                     " inputs holds " + std::to_string(want) + " values, not " + std::to_string(blob.size()));
  const Tensor flat = kernels::reshape(blob, {want});
  int64_t at = 0;
  auto take = [&](Shape shape) {
    const int64_t count = shape_size(shape);
    Tensor part = kernels::reshape(folds::slice(flat, {at}, {at + count}), shape);
    at += count;
    return part;
  };
  const Tensor w_r = take({n, i}), w_z = take({n, i}), w_n = take({n, i});
  const Tensor r_r = take({n, n}), r_z = take({n, n}), r_n = take({n, n});
  const Tensor bw_r = take({n}), bw_z = take({n}), bw_n = take({n});
  const Tensor br_r = take({n}), br_z = take({n}), br_n = take({n});
  const Tensor top = folds::concatenate({kernels::transpose(w_r), kernels::transpose(w_z)}, 1);
  const Tensor bottom = folds::concatenate({kernels::transpose(r_r), kernels::transpose(r_z)}, 1);
  const DType dt = blob.dtype();
  return {
      {"W_ir", folds::concatenate({top, bottom}, 0)},
      {"b_ir", kernels::cast(folds::concatenate({kernels::add(bw_r, br_r), kernels::add(bw_z, br_z)}, 0), dt)},
      {"W_h", kernels::transpose(w_n)},
      {"b_wh", bw_n},
      {"R_h", kernels::transpose(r_n)},
      {"b_rh", br_n},
  };
}

}  // namespace oxa::mmdnn
