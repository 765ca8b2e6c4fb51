#include "oxa/rewrite/relayout.h"

namespace oxa {

void relayout(Rewriter& rw, const std::string& name, const IntList& perm, const codes::LayoutRow& row,
              codes::Sorting sorting) {
  for (auto& [key, value] : codes::relaid(rw.graph().node(name), perm, row, sorting)) rw.set_attr(name, key, value);
}

}  // namespace oxa
