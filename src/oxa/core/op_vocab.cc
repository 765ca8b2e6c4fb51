#include "oxa/core/op_vocab.h"

namespace oxa {

std::span<const std::string_view> common_layer_keys() {
  static const std::string_view kKeys[] = {"quant_scale", "zero_point", "quant_axis", "block",
                                           "datatype"};
  return kKeys;
}

std::span<const OpInfo> all_ops() {
  static const std::vector<OpInfo> kOps = {};
  return kOps;
}

const OpInfo* find_op(std::string_view op) {
  for (const auto& info : all_ops())
    if (info.op == op) return &info;
  return nullptr;
}

}  // namespace oxa
