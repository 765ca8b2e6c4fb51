// Nodes that hold only what the op vocabulary says a writer requires, for the tests that write
// every op of the list (test_writers.cc, test_homelift.cc). Operands name the node "p".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "oxa/core/node_data.h"
#include "oxa/core/op_vocab.h"

namespace oxa::testing_nodes {

// Ops whose writers take their data from tensor_dict or are made by the exporter itself.
inline bool frame_op(std::string_view op) {
  return op == "constant" || op == "variable" || op == "external" || op == "copy";
}

// A value of the right kind for each key a writer may require; operands name the layer "p".
inline Value sample(std::string_view op, std::string_view key) {
  static const std::map<std::string_view, Value, std::less<>> kValues = {
      {"axes", IntList{1}},          {"dilation", IntList{1, 1, 1, 1}}, {"stride", IntList{1, 2, 2, 1}},
      {"size", IntList{1, 2, 2, 1}}, {"groups", int64_t{1}},            {"alpha", 0.5},
      {"beta", int64_t{1}},          {"hard", int64_t{1}},              {"values", StrList{"p", "p"}},
      {"axis", int64_t{0}},          {"head", IntList{0, 1, 1, 0}},     {"tail", IntList{0, 1, 1, 0}},
      {"value", int64_t{0}},         {"begin", IntList{0}},             {"end", IntList{1}},
      {"mode", int64_t{0}},          {"align_corners", false},          {"half_pixel_centers", true},
      {"transposeA", false},         {"transposeB", true}};
  if (op == "rsqrt" && key == "epsilon") return 0.0;
  auto it = kValues.find(key);
  return it == kValues.end() ? Value(std::string("p")) : it->second;
}

inline NodeData required_node(const OpInfo& info) {
  NodeData node{{"op", std::string(info.op)}, {"output_shape", IntList{1, 4, 4, 2}}};
  for (auto key : info.required) node.set(key, sample(info.op, key));
  return node;
}

}  // namespace oxa::testing_nodes
