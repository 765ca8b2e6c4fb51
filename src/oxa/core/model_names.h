// The node of the model behind a name the conversion made up. Nodes the importers and passes add
// for a node of the model are named after it: its name, then a suffix one of whose parts (between
// underscores) is "lx" (<n>_lx_held, <n>_pre_nchw_transpose_lx_x, <n>_lx_post_quant, and a counter
// after any of them). A message about such a node names the model's node instead.
#pragma once

#include <string>
#include <string_view>

#include "oxa/core/graph.h"

namespace oxa {

// The node of `g` whose name the made-up `name` starts with, taken back through every made-up
// suffix (the longest name before one that is a node of `g`); `name` itself when it is no made-up
// name or no such node is left.
std::string model_node(const Graph& g, std::string_view name);

}  // namespace oxa
