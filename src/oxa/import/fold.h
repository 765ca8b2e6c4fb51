// Folding at import time: the size guard every fold passes first (with the conversion's budget,
// core/budget.h), the conditions of a constant fold inside a translator, and the one rule for
// storing a folded value on its node (datatype, fused activation). A fold is a step of its
// importer ("<importer>_fold:constant_fold", "<importer>_fold:fused_activation_fold" in
// rewrite/steps.h), whose rows list the conditions named here.
#pragma once

#include <cstdint>
#include <string>

#include "oxa/core/budget.h"
#include "oxa/core/node_data.h"
#include "oxa/rewrite/steps.h"

namespace oxa::importer {

using oxa::kMaxValueBytes;

// Whether a value of `shape` (every extent known, none negative) and element type `dt` stays
// within kMaxValueBytes. A fold whose result does not fit is left to the runtime.
bool value_fits(const IntList& shape, DType dt);

// A value computed at import from operands that are all constants: a try of the importer's step
// K ("<importer>_fold:constant_fold"), made once the translator has found every operand constant.
template <steps::Key K>
class ConstantFold : public steps::Try<K> {
 public:
  // Whether the fold may go on: `real`, its operands and result hold real numbers (a fold that
  // changes values ignores the scales of quantised codes; one that only moves them passes true),
  // `divides`, a division computes here as the operator does (true for any other fold), and its
  // value's `bytes` and its `work` (element operations beyond its size; negative: past any cap)
  // are within `budget`, which it then takes. Otherwise the step declines.
  bool may(ValueBudget& budget, int64_t bytes, bool real = true, bool divides = true, int64_t work = 0) {
    this->check("real_values", real);
    this->check("division_agrees", divides);
    const bool room = budget.allows(bytes) && work >= 0 && work <= budget.work_left();
    if (!this->require("within_budget", room)) return false;
    budget.take(bytes);
    budget.take_work(work);
    return true;
  }
};

// Stores `value` under "np_tensor", converted to the node's `datatype` when the node has one and
// the value's type (numpy's result type) differs from it; the constant fold `fold` fired.
void store_value(NodeData& node, Tensor value, steps::Trial& fold);

// Whether `activation` is one a folded value takes at import (relu, relu6, relu_n1_to_1, tanh), and
// whether a value of `dtype` (`quantised`: it carries quantisation parameters) takes it: float
// values take each, integers that carry no quantisation (their stored numbers are the numbers) all
// but tanh.
bool folds_activation(const std::string& activation);
bool activation_applies(const std::string& activation, DType dtype, bool quantised);
// `t` with the activation applied (folds_activation and activation_applies held).
Tensor activated(const Tensor& t, const std::string& activation);

// The value that a reader of the folded node `node` reads: its "np_tensor", with a fused
// activation that apply_fused_activation left on the node (tanh of plain integers) computed as the
// activation's own layer computes it, on the real values, the result stored in the value's type
// (docs/format.md §2.5: truncated toward zero). So a fold that reads the node reads what the
// layers reading it do. (Codes are never folded under an activation: their arithmetic is left to
// the layers.)
Tensor read_value(const NodeData& node);

// Applies the node's fused activation ("activation") to its folded value ("np_tensor"), so that
// a later fold reading it sees the activated value; the node then carries "linear". A try of the
// importer's step K ("<importer>_fold:fused_activation_fold"): an activation the value does not
// take is not applied (folds_activation, activation_applies): the function returns false and the
// activation stays on the node (it becomes a node of its own later). True when there was nothing
// to apply.
template <steps::Key K>
bool apply_fused_activation(NodeData& node) {
  const Value* a = node.find("activation");
  const auto* act = a ? std::get_if<std::string>(a) : nullptr;
  Value* v = node.find("np_tensor");
  Tensor* t = v ? std::get_if<Tensor>(v) : nullptr;
  if (!act || *act == "linear") return true;
  if (!t) return false;
  steps::Try<K> fold;
  fold.check("known_activation", folds_activation(*act));
  if (!fold.require("real_values", activation_applies(*act, t->dtype(), node.contains("quant_scale")))) return false;
  *t = activated(*t, *act);
  node.set("activation", std::string("linear"));
  fold.fired();
  return true;
}

// store_value, then apply_fused_activation (the importer's step K).
template <steps::Key K>
void store_folded(NodeData& node, Tensor value, steps::Trial& fold) {
  store_value(node, std::move(value), fold);
  apply_fused_activation<K>(node);
}

}  // namespace oxa::importer
