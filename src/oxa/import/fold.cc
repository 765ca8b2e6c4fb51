#include "oxa/import/fold.h"

#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/rewrite/steps.h"

namespace oxa::importer {

bool value_fits(const IntList& shape, DType dt) { return value_bytes(shape, dt) >= 0; }

void store_value(NodeData& node, Tensor value) {
  if (const Value* v = node.find("datatype")) {
    if (const DType* dt = std::get_if<DType>(v);
        dt && value.dtype() != *dt && has_data(*dt) && !is_complex(*dt))
      value = kernels::cast(value, *dt);
  }
  node.set("np_tensor", std::move(value));
  steps::fired(steps::step("import:constant_fold"));
}

bool apply_fused_activation(NodeData& node) {
  const Value* a = node.find("activation");
  const auto* act = a ? std::get_if<std::string>(a) : nullptr;
  if (!act || *act == "linear") return true;
  steps::Attempt attempt(steps::step("import:fused_activation_fold"));
  Value* v = node.find("np_tensor");
  Tensor* t = v ? std::get_if<Tensor>(v) : nullptr;
  if (!t) return false;
  const DType dt = t->dtype();
  const bool floating = is_floating(dt);
  const bool plain_int = is_integer(dt) && !node.contains("quant_scale");
  if (*act == "relu" && (floating || plain_int)) *t = folds::relu(*t);
  else if (*act == "relu6" && (floating || plain_int)) *t = folds::relu6(*t);
  else if (*act == "tanh" && floating) *t = folds::tanh(*t);
  else return false;
  node.set("activation", std::string("linear"));
  attempt.fired();
  return true;
}

void store_folded(NodeData& node, Tensor value) {
  store_value(node, std::move(value));
  apply_fused_activation(node);
}

}  // namespace oxa::importer
