#include "oxa/core/quantisation.h"

#include <algorithm>
#include <variant>

namespace oxa {

void copy_quantisation(const NodeData& from, NodeData& to, QuantCopy which) {
  if (which == QuantCopy::Complete && (!from.contains("quant_scale") || !from.contains("zero_point"))) return;
  for (std::string_view key : kQuantKeys) {
    const Value* v = from.find(key);
    if (!v) continue;
    if (const auto* t = std::get_if<Tensor>(v)) to.set(key, t->clone());
    else to.set(key, *v);
  }
}

void transpose_quant_axis(NodeData& d, const IntList& axes) {
  Value* qa = d.find("quant_axis");
  if (!qa || !std::holds_alternative<int64_t>(*qa)) return;
  const auto it = std::find(axes.begin(), axes.end(), std::get<int64_t>(*qa));
  if (it != axes.end()) *qa = static_cast<int64_t>(it - axes.begin());
}

bool is_quant_key(std::string_view key) {
  for (std::string_view k : kQuantKeys)
    if (k == key) return true;
  return false;
}

void drop_quantisation(NodeData& d) {
  for (std::string_view key : kQuantKeys) d.erase(key);
}

}  // namespace oxa
