// A text form of everything a rewrite may change, for tests that check a refusal left the graph
// equal: node order, attributes and edges in insertion order, and the tensor_dict entries.
#pragma once

#include <string>

#include "oxa/core/graph.h"

namespace oxa::testing_support {

inline std::string snapshot(const Graph& g, const TensorDict* tensors = nullptr) {
  std::string s;
  g.for_each_node([&](const std::string& n, const NodeData& d) {
    s += n + "{";
    for (const auto& [k, v] : d) s += k + "=" + value_repr(v) + ",";
    s += "} ";
  });
  for (const auto& [u, v] : g.edges_in_insertion_order()) s += u + "->" + v + " ";
  if (tensors) tensors->for_each([&](const std::string& n, const Tensor& v) { s += n + "=" + value_repr(Value(v)) + " "; });
  return s;
}

}  // namespace oxa::testing_support
