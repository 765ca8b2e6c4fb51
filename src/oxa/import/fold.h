// Folding at import time: the size guard every fold passes first (with the conversion's budget,
// core/budget.h), and the one rule for storing a folded value on its node (datatype, fused
// activation).
#pragma once

#include <cstdint>
#include <string>

#include "oxa/core/budget.h"
#include "oxa/core/node_data.h"

namespace oxa::importer {

using oxa::kMaxValueBytes;

// Whether a value of `shape` (every extent known, none negative) and element type `dt` stays
// within kMaxValueBytes. A fold whose result does not fit is left to the runtime.
bool value_fits(const IntList& shape, DType dt);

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
