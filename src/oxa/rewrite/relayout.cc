/*
 * Computes a node's relaid attributes apart from the graph, then writes them back onto it.
 */
#include "oxa/rewrite/relayout.h"

namespace oxa {

void relayout(Rewriter& rw, const std::string& name, const IntList& perm, const codes::LayoutRow& row,
              codes::Sorting sorting) {
  const NodeData moved = codes::relaid(rw.graph().node(name), perm, row, sorting);
  for (const auto& [key, value] : moved)
    if (!is_quant_key(key)) rw.set_attr(name, key, value);
  // Quantisation keys, skipped above, are carried over together here.
  rw.copy_quantisation(moved, name);
}

}  // namespace oxa
