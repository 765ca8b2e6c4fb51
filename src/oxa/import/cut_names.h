// The names a cut of the model asks for (subgraph_names) that the model does not have: the
// importer's warning that it cannot cut names them and the names of the model nearest to them.
// And the refusal of an input cut that the part after it cannot do without what lies before it,
// or without an input of the model that it does not name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"

namespace oxa::importer {

// The one line of a side of a cut (`side`: "input" or "output") that is not made because the
// model lacks names it asks for: "WARNING: Provided output names do not exist in the graph, unable
// to trim outputs. No tensor of the graph is named 'feat_25x' (its 31 tensors; the nearest:
// 'feat_25', 'feat_2', …)": the names of `asked` that `has` does not hold, and the count of
// `names` (those the graph has, in its order) with the 8 nearest to them, the nearest first; a
// graph of up to 8 names lists them all, in its order.
std::string cut_not_made(std::string_view side, const std::vector<std::string>& asked,
                         const std::function<bool(const std::string&)>& has, const std::vector<std::string>& names);

// The error for a tensor that lies before the cut inputs (one of them can be reached from it) and
// that the part after the cut reads as well: that part cannot be computed from the cut inputs.
ValueError read_before_cut(const std::string& tensor);

// After an input cut (and the import's pruning), every input node of the graph (op "external")
// that is not among `inputs`, the cut's input names, is an input of the model that the part
// after the cut reads: a file could not be fed it. ValueError naming the first one, in node
// order, unless there is none.
void require_cut_inputs(const Graph& g, const std::vector<std::string>& inputs);

}  // namespace oxa::importer
