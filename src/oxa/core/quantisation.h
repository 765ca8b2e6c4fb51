// The keys that carry a node's quantisation, and copying or dropping them as one.
#pragma once

#include <array>
#include <cstdint>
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

// Whether `t`, a scale or zero point, has a form a quantisation takes: one value (shape [] or [1]),
// or a vector of one value per channel, `channels` of them (any length when `channels` is
// negative: not known). Anything else (a matrix of scales, a vector of another length) is no
// quantisation, and arithmetic on it could make far more values than it holds.
bool quantisation_vector_fits(const Tensor& t, int64_t channels);
// ValueError "<what> of shape <shape> is not a single value" (channels 1), "... is neither a single
// value nor one per channel of <channels>", or "... is neither a single value nor a vector" (not
// known), unless quantisation_vector_fits. `what` names the node and the parameter.
void require_quantisation_vector(const Tensor& t, int64_t channels, std::string_view what);

}  // namespace oxa
