/*
 * Settles the stored type of values computed at import and applies activations to them.
 * store_value writes a value to its node and marks the fold as fired; read_value is the reading
 * side, and computes an activation still waiting on the node without changing the node.
 */
#include "oxa/import/fold.h"

#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"

namespace oxa::importer {

bool value_fits(const IntList& shape, DType dt) { return value_bytes(shape, dt) >= 0; }

void store_value(NodeData& node, Tensor value, steps::Trial& fold) {
  if (const Value* v = node.find("datatype")) {
    // A datatype that holds no data or is complex leaves the value in its computed type.
    if (const DType* dt = std::get_if<DType>(v);
        dt && value.dtype() != *dt && has_data(*dt) && !is_complex(*dt))
      value = kernels::cast(value, *dt);
  }
  node.set("np_tensor", std::move(value));
  fold.fired();
}

bool folds_activation(const std::string& activation) {
  return activation == "relu" || activation == "relu6" || activation == "relu_n1_to_1" || activation == "tanh";
}

bool activation_applies(const std::string& activation, DType dtype, bool quantised) {
  // For example, plain int32 takes relu but not tanh, quantised int8 takes neither, and float32
  // takes both.
  const bool plain_int = is_integer(dtype) && !quantised;
  return is_floating(dtype) || (plain_int && activation != "tanh");
}

Tensor read_value(const NodeData& node) {
  const Tensor& t = node.get_tensor("np_tensor");
  const Value* a = node.find("activation");
  const auto* act = a ? std::get_if<std::string>(a) : nullptr;
  if (!act || *act == "linear" || !folds_activation(*act) || node.contains("quant_scale") ||
      activation_applies(*act, t.dtype(), false))
    return t;
  // For example, an int32 3 under tanh becomes about 0.995 in Float64 and is stored as 0.
  return kernels::cast(activated(kernels::cast(t, DType::Float64), *act), t.dtype());
}

Tensor activated(const Tensor& t, const std::string& activation) {
  if (activation == "relu") return folds::relu(t);
  if (activation == "relu6") return folds::relu6(t);
  if (activation == "relu_n1_to_1") return folds::relu_n1_to_1(t);
  // Every other name ends up as tanh, so callers check folds_activation first.
  return folds::tanh(t);
}

}  // namespace oxa::importer
