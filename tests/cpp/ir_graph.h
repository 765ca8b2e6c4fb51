// MMdnn IR graphs built in C++ tests with the generated messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "oxa/schema/mmdnn_ir.pb.h"

namespace oxa::test {

// Appends a node of `op` reading `inputs` to the graph.
inline NodeDef* ir_node(GraphDef& g, const std::string& name, const std::string& op,
                        std::initializer_list<std::string> inputs) {
  NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& i : inputs) n->add_input(i);
  return n;
}

// Appends a shape to the node's _output_shapes.
inline void ir_output_shape(NodeDef* n, std::initializer_list<int64_t> dims) {
  auto* s = (*n->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  for (int64_t d : dims) s->add_dim()->set_size(d);
}

}  // namespace oxa::test
