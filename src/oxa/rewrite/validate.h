// validate_graph: the invariants every importer and every pass leaves behind. Tests run it after
// each import and each pass; a failure lists every broken invariant, one line each.
#pragma once

#include <string>
#include <vector>

#include "oxa/core/graph.h"

namespace oxa {

// The problems found, empty when the graph is sound:
//  - every node has an op (a string);
//  - every operand (operand_refs) names a node, and an edge leads from it to the reader;
//  - every edge into a node matches one of its operands;
//  - every name in `outputs` is a node;
//  - every constant has its value: its `tensors` entry, or (with no `tensors`, as while an
//    importer still holds them) a tensor under "np_tensor".
std::vector<std::string> validate_graph(const Graph& g, const StrList& outputs,
                                        const TensorDict* tensors = nullptr);

}  // namespace oxa
