// Reads the clean-up passes of the ONNX importer share (internal to src/oxa/onnx).
#pragma once

#include <string>
#include <string_view>

#include "oxa/core/node_data.h"

namespace oxa::protolift {

// The key (true) on the constant of ones that an Expand multiplies by: the multiplication is a
// broadcast, which the upsampling clean-up may fold into a resize.
inline constexpr std::string_view kBroadcastOnes = "broadcast_ones";

// The text under `key`; nullptr when absent or of another kind.
inline const std::string* str_at(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

inline bool is_op(const NodeData& d, std::string_view op) {
  const std::string* o = str_at(d, "op");
  return o && *o == op;
}

}  // namespace oxa::protolift
