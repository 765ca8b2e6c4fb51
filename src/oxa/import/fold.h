// Folding at import time: the size guard every fold passes first, and the one rule for storing a
// folded value on its node (datatype, fused activation).
#pragma once

#include <cstdint>

#include "oxa/core/node_data.h"

namespace oxa::importer {

// The largest value an importer computes or allocates: models keep their constants in buffers
// below 2 GiB, so a larger value can only come from a malformed shape.
inline constexpr int64_t kMaxValueBytes = (int64_t{1} << 31) - 1;

// Whether a value of `shape` (every extent known, none negative) and element type `dt` stays
// within kMaxValueBytes. A fold whose result does not fit is left to the runtime.
bool value_fits(const IntList& shape, DType dt);

// The memory one import may spend on folded values, all of them together: kFoldBudgetFactor
// times the model's size plus kFoldAllowance. A model holds at most 2 GiB, so the budget never
// passes 4 * 2 GiB + 128 MiB (about 8.1 GiB); a model under 1 MB gets at most 132 MiB. A fold
// that would pass it (or the per-value cap of value_fits) is not computed: the operation is left
// to the runtime, as for any value too large to fold.
inline constexpr int64_t kFoldBudgetFactor = 4;
inline constexpr int64_t kFoldAllowance = int64_t{128} << 20;
class FoldBudget {
 public:
  explicit FoldBudget(int64_t model_bytes)
      : left_(kFoldBudgetFactor * (model_bytes > 0 ? model_bytes : 0) + kFoldAllowance) {}
  // Whether a value of `shape` (every extent known, none negative) and element type `dt` fits
  // value_fits and what is left of the budget; when it does, its bytes are taken from it.
  bool take(const IntList& shape, DType dt);
  int64_t left() const { return left_; }

 private:
  int64_t left_;
};

// Stores `value` under "np_tensor", converted to the node's `datatype` when the node has one and
// the value's type (numpy's result type) differs from it.
void store_value(NodeData& node, Tensor value);

// Applies the node's fused activation ("activation") to its folded value ("np_tensor"), so that
// a later fold reading it sees the activated value; the node then carries "linear". Float values
// take relu, relu6 and tanh; integer values that carry no quantisation (their stored numbers are
// the numbers) take relu and relu6. Anything else is not applied: the function returns false and
// the activation stays on the node (it becomes a node of its own later). True when there was
// nothing to apply.
bool apply_fused_activation(NodeData& node);

// store_value, then apply_fused_activation.
void store_folded(NodeData& node, Tensor value);

}  // namespace oxa::importer
