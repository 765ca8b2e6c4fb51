// The keys that carry a node's quantisation, and copying or dropping them as one.
#pragma once

#include <array>
#include <string_view>

#include "oxa/core/node_data.h"

namespace oxa {

// A node's quantisation: its scale, zero point and the axis they run along.
inline constexpr std::array<std::string_view, 3> kQuantKeys = {"quant_scale", "zero_point", "quant_axis"};

// What copy_quantisation takes over: every quantisation key the source holds, or nothing unless
// it holds both scale and zero point (a bare axis then stays behind).
enum class QuantCopy { Present, Complete };

// Sets on `to` the quantisation keys of `from` (as `which` says), each tensor a copy of its own:
// the two nodes' parameters change independently later on. Keys `from` lacks stay on `to` as
// they are.
void copy_quantisation(const NodeData& from, NodeData& to, QuantCopy which = QuantCopy::Present);

// Moves `d`'s quant_axis, when it has one that `axes` holds, to where a transpose by `axes` puts
// that dimension (dimension k of the result is dimension axes[k]).
void transpose_quant_axis(NodeData& d, const IntList& axes);

// Whether `key` is one of kQuantKeys.
bool is_quant_key(std::string_view key);

// Removes the quantisation keys from `d`.
void drop_quantisation(NodeData& d);

}  // namespace oxa
