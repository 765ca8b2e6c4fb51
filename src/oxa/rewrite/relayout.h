// A node relaid in place: what the importers' layout steps do to a node whose 4-D data they hold in
// another order (NCHW data held NHWC), by its row of the layout table (core/codes.h).
#pragma once

#include <string>

#include "oxa/core/codes.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa {

// Sets the attributes of node `name` that codes::relaid gives for the order `perm`, by `row` (the
// row of its op, or the one an importer reads it by). The node keeps its place and its keys'
// order; its operands and its value do not change.
void relayout(Rewriter& rw, const std::string& name, const IntList& perm, const codes::LayoutRow& row,
              codes::Sorting sorting);

}  // namespace oxa
