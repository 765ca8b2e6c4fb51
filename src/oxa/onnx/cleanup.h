// Reads the clean-up passes of the ONNX importer share (internal to src/oxa/onnx).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "oxa/core/node_data.h"

namespace oxa {
class Rewriter;
}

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

// A quantised operator reads the codes of its operand with the scale and zero point it declares
// for it, whatever the codes' producer quantised them with. The name of a node holding those codes
// read that way: the producer itself when it carries no quantisation yet (it is given this one,
// along `axis`) or carries the same; else, for a constant, a copy of it carrying this
// quantisation; else, both per tensor, a re-reading of the producer's real value r as
// r · s / s_p + (z_p − z) · s, quantised to (s, z): a dequant, a multiply and an add (each left
// out when it changes nothing) and a quant, whose codes are the producer's codes. New nodes take
// names from `fresh`. ValueError naming `reader` and both quantisations for a per-channel one of
// a computed producer.
std::string quantised_reading(Rewriter& rw, const std::function<std::string(const std::string&)>& fresh,
                              const std::string& producer, const Tensor& scale, const Tensor& zero, int64_t axis,
                              const std::string& reader);

}  // namespace oxa::protolift
