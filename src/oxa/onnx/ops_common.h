// What the ONNX translators share (internal to src/oxa/onnx): operands that may be absent,
// attributes read through the kit's checked reader, and quantisation copied from a producer.
#pragma once

#include <string>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/import/attrs.h"
#include "oxa/onnx/onnx_access.h"

namespace oxa::protolift {

// Whether input k is given: present and not the empty name ONNX writes for an omitted input.
inline bool has_input(const ::onnx::NodeProto& node, int k) {
  return k < node.input_size() && !node.input(k).empty();
}

// The node of input k; ValueError naming the tensor when it is absent or no node of the graph.
inline const std::string& producer(const Protolift& pl, const ::onnx::NodeProto& node, int k) {
  if (!has_input(node, k))
    throw ValueError("node '" + pl.output_name(node) + "' (" + node.op_type() + ") has no input " + std::to_string(k));
  const std::string& name = node.input(k);
  if (!pl.nxgraph->has_node(name))
    throw ValueError("tensor '" + name + "' read by node '" + pl.output_name(node) + "' (" + node.op_type() +
                     ") is no node of the graph (its producer was not imported)");
  return name;
}

// The node's attributes and a checked reader over them.
struct NodeAttrs {
  NodeData data;
  importer::AttrReader read;
  NodeAttrs(const Protolift& pl, const ::onnx::NodeProto& node)
      : data(Protolift::attributes(node)), read(data, pl.output_name(node), node.op_type()) {}
};

// Copies of `from`'s quantisation keys onto `to` when it carries scale and zero point: the two
// nodes' parameters change independently later on.
inline void copy_quantisation(const NodeData& from, NodeData& to) {
  if (!from.contains("quant_scale") || !from.contains("zero_point")) return;
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
    const Value* v = from.find(key);
    if (!v) continue;
    if (const auto* t = std::get_if<Tensor>(v)) to.set(key, t->clone());
    else to.set(key, *v);
  }
}

// numpy.concatenate of arrays of one rank along `axis`, converted to `dt` (ValueError for
// arrays that do not join).
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, DType dt);

// The core's shape text, "[1, 2]".

}  // namespace oxa::protolift
