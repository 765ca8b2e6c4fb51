#include "oxa/core/quantisation.h"

#include <algorithm>
#include <string>
#include <variant>

#include "oxa/core/errors.h"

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

bool quantisation_vector_fits(const Tensor& t, int64_t channels) {
  const Shape& s = t.shape();
  if (s.empty()) return true;
  if (s.size() != 1) return false;
  return s[0] == 1 || channels < 0 || s[0] == channels;
}

void require_quantisation_vector(const Tensor& t, int64_t channels, std::string_view what) {
  if (quantisation_vector_fits(t, channels)) return;
  std::string text = std::string(what) + " of shape " + shape_text(t.shape());
  if (channels == 1) text += " is not a single value";
  else if (channels < 0) text += " is neither a single value nor a vector";
  else text += " is neither a single value nor one per channel of " + std::to_string(channels);
  throw ValueError(text);
}

}  // namespace oxa
