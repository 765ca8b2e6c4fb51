// The reorder of a shape between layouts named by letters ("nhwc", "nchw"): only the N and C
// entries move, the others keep their order. The driver's convert_format and the NNEF importer's
// layout steps both reorder shapes by it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace oxa::axes {

// For a list of `size` entries in the `in_format` layout, the position in that list of each entry
// of the result in the `out_format` layout. Letters are matched case-insensitively; a format
// without "n" or "c" gives position -1 for it, which addresses the last entry (as a list index
// does). IndexError "list index out of range" when a position lies beyond the list.
std::vector<std::size_t> letter_order(std::size_t size, std::string_view in_format, std::string_view out_format);

}  // namespace oxa::axes
