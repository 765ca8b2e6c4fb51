/*
 * Expands the rows of op_vocab.def into one static table and answers lookups from it. find_op
 * builds its index from all_ops() on the first call. The index holds pointers into the table, so
 * the vector must not grow or be rebuilt afterwards.
 */
#include "oxa/core/op_vocab.h"

#include <algorithm>
#include <unordered_map>

#include "oxa/core/quantisation.h"

namespace oxa {

std::span<const std::string_view> common_layer_keys() {
  static const std::string_view kKeys[] = {kQuantKeys[0], kQuantKeys[1], kQuantKeys[2], "block", "datatype"};
  return kKeys;
}

std::span<const OpInfo> all_ops() {
  // One OpInfo per row of op_vocab.def, in its order.
#define OXA_KEYS(...) {__VA_ARGS__}
#define OXA_LAYER_KEYS_COMMON true
#define OXA_LAYER_KEYS_OWN false
// The .def file passes each key list in parentheses, so that OXA_KEYS followed by the list becomes
// a macro call that turns the parentheses into braces.
#define OXA_LAYER(op, type, operands, required, optional, layer_keys, read_back) \
  {#op, #type, OXA_KEYS operands, OXA_KEYS required, OXA_KEYS optional, OXA_LAYER_KEYS_##layer_keys},
#define OXA_UNWRITTEN_OP(op, operands) {#op, "", OXA_KEYS operands, {}, {}},
  static const std::vector<OpInfo> kOps = {
#include "oxa/core/op_vocab.def"
  };
#undef OXA_KEYS
#undef OXA_LAYER_KEYS_COMMON
#undef OXA_LAYER_KEYS_OWN
  return kOps;
}

const OpInfo* find_op(std::string_view op) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const OpInfo*> m;
    // emplace keeps the first row if an op name occurs twice.
    for (const auto& info : all_ops()) m.emplace(info.op, &info);
    return m;
  }();
  auto it = index.find(op);
  return it == index.end() ? nullptr : it->second;
}

bool is_operand_key(std::string_view op, std::string_view key) {
  const OpInfo* info = find_op(op);
  if (!info) return key != "op";
  return std::find(info->operands.begin(), info->operands.end(), key) != info->operands.end();
}

}  // namespace oxa
