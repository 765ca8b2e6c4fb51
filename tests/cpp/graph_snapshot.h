// A text form of everything a rewrite may change, for tests that check a refusal left the graph
// equal: node order, attributes and edges in insertion order, and the tensor_dict entries.
#pragma once

#include <string>

#include "oxa/core/graph.h"

namespace oxa::testing_support {

// value_repr shows a tensor's shape and type; a refusal must also leave its elements alone.
inline std::string snapshot_value(const Value& v) {
  std::string s = value_repr(v);
  if (const auto* t = std::get_if<Tensor>(&v)) {
    s += "{";
    for (double e : t->to_doubles()) s += std::to_string(e) + ",";
    s += "}";
  }
  return s;
}

inline std::string snapshot(const Graph& g, const TensorDict* tensors = nullptr) {
  std::string s;
  g.for_each_node([&](const std::string& n, const NodeData& d) {
    s += n + "{";
    for (const auto& [k, v] : d) s += k + "=" + snapshot_value(v) + ",";
    s += "} ";
  });
  for (const auto& [u, v] : g.edges_in_insertion_order()) s += u + "->" + v + " ";
  if (tensors) tensors->for_each([&](const std::string& n, const Tensor& v) { s += n + "=" + snapshot_value(Value(v)) + " "; });
  return s;
}

}  // namespace oxa::testing_support
