// The translator frame: what every translator does around its own arithmetic. It finds the nodes
// of its operands (through the importer's map from source tensors to nodes), adds its node under
// the name of its output with one edge from each operand, and enters its outputs in that map.
// This file holds the parts that do not depend on the source format.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/graph.h"

namespace oxa::importer {

// Adds node `name` with `data` and an edge from each of `operands`, in the order given (a name
// listed twice gets one edge, as the graph keeps one edge per pair). Every operand is checked
// first: KeyError naming the first one that is no node, and nothing is added. Adding a node that
// exists merges the attributes, as Graph::add_node does.
NodeData& emit(Graph& g, const std::string& name, NodeData data, const std::vector<std::string>& operands);

// What emit does with an operand that is no node.
enum class MissingOperand {
  Refuse,  // KeyError naming it, before anything is added
  Bare,    // a node without attributes, added after the reader (as networkx's add_edge adds it);
           // for formats whose layers of some types make no node
  Present, // none is: the caller has just found each operand's node, so none is looked up again
};
NodeData& emit(Graph& g, const std::string& name, NodeData data, const std::vector<std::string>& operands,
               MissingOperand missing);
// The same with the operands listed in place ({x, y}): no list of names is built for them.
NodeData& emit(Graph& g, const std::string& name, NodeData data, std::initializer_list<std::string_view> operands,
               MissingOperand missing = MissingOperand::Refuse);

// The same with the operands that `data` names under its op's operand keys, in the op
// vocabulary's order (the entries of a "values" list in list order).
NodeData& emit(Graph& g, const std::string& name, NodeData data);

// The shape-like entries of a constant (sizes, paddings, crops, axes), which must lie within the
// range of 32-bit tensor extents so that sums of them cannot overflow. ValueError "<what> holds
// <x>, outside the range of tensor extents".
IntList extents(const IntList& values, const std::string& what);
// The same for a constant's value, flattened to integers.
IntList extents(const Tensor& value, const std::string& what);

}  // namespace oxa::importer
