// What the ONNX translators share (internal to src/oxa/onnx): operands that may be absent,
// attributes read through the kit's checked reader, and the helpers several translators share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/attrs.h"
#include "oxa/import/left_out.h"
#include "oxa/onnx/onnx_access.h"

namespace oxa::protolift {

// Whether input k is given: present and not the empty name ONNX writes for an omitted input.
inline bool has_input(const ::onnx::NodeProto& node, int k) {
  return k < node.input_size() && !node.input(k).empty();
}

// Whether the node has an attribute of that name, of any kind (also kinds no translator reads).
inline bool has_attribute(const ::onnx::NodeProto& node, std::string_view key) {
  for (const auto& a : node.attribute())
    if (a.name() == key) return true;
  return false;
}

// The node of input k; ValueError naming the tensor when it is absent or no node of the graph.
inline const std::string& producer(const Protolift& pl, const ::onnx::NodeProto& node, int k) {
  if (!has_input(node, k))
    throw ValueError("node '" + pl.output_name(node) + "' (" + node.op_type() + ") has no input " + std::to_string(k));
  const std::string& name = node.input(k);
  if (!pl.graph()->has_node(name))
    throw ValueError("tensor '" + name + "' read by node '" + pl.output_name(node) + "' (" + node.op_type() +
                     ") is no node of the graph (its producer was not imported)");
  return name;
}

// The value a node holds at import time (its np_tensor); nullptr when it has none.
inline const Tensor* value_of(const NodeData& d) {
  const Value* v = d.find("np_tensor");
  return v ? std::get_if<Tensor>(v) : nullptr;
}

// How input k of a quantised operator is named in errors: "node 'y' (Op): the scale 'name'" (or
// "the zero point").
inline std::string quant_param_text(const Protolift& pl, const ::onnx::NodeProto& node, int k, bool zero_point) {
  return "node '" + pl.output_name(node) + "' (" + node.op_type() + "): the " +
         (zero_point ? "zero point" : "scale") + " '" + pl.input_name(node, k) + "'";
}

// A transpose node reading `input` (whose data is `src`), with `axes`, the quantisation of
// `quant_from`; the transposed value too when `src` holds one and the budget allows it (else the
// runtime transposes). Translators and clean-ups alike.
NodeData transpose_node(ValueBudget& budget, const std::string& input, const NodeData& src, const IntList& axes,
                        const std::string& format, IntList shape, const NodeData& quant_from);

// The value of a scale or zero point at input k of a quantised operator, shared (read-only, held
// once however many operators read it): ValueError
// "Cannot retrieve zero point for node …" (or "scale") when it is not known at import time, and
// ValueError naming the node and the input when it is neither a single value nor a vector
// (require_quantisation_vector; `channels` as there), before any arithmetic reads it.
inline Tensor quant_param(const Protolift& pl, const ::onnx::NodeProto& node, int k, bool zero_point,
                          int64_t channels = -1) {
  const std::string& name = pl.input_name(node, k);
  const Tensor* t = pl.graph()->has_node(name) ? value_of(pl.graph()->node(name)) : nullptr;
  if (!t)
    throw_with_note(ValueError(std::string(zero_point ? "Cannot retrieve zero point" : "Cannot retrieve scale") +
                               " for node " + pl.output_name(node) + "."),
                    "its input " + std::to_string(k) + " '" + name + "' has no value known at import time");
  require_quantisation_vector(*t, channels, quant_param_text(pl, node, k, zero_point));
  return shared_table(*t);
}

inline Tensor quant_scale(const Protolift& pl, const ::onnx::NodeProto& node, int k, int64_t channels = -1) {
  return quant_param(pl, node, k, false, channels);
}
inline Tensor quant_zero(const Protolift& pl, const ::onnx::NodeProto& node, int k, int64_t channels = -1) {
  return quant_param(pl, node, k, true, channels);
}

// A quantised operator reads the codes of its operand with the scale and zero point it declares
// for it (`want`), whatever the codes' producer quantised them with. The name of a node holding
// those codes read that way: the producer itself when it carries no quantisation yet (it is given
// this one) or carries the same; else, for a constant, a copy of it carrying this quantisation;
// else, both per tensor, a re-reading of the producer's real value r as r · s / s_p + (z_p − z) · s,
// quantised to (s, z): a dequant, a multiply and an add (each left out when it changes nothing)
// and a quant, whose codes are the producer's codes. New nodes take fresh names of the importer's.
// ValueError naming `reader` and both quantisations for a per-channel one of a computed producer.
// A reading of codes computed at run time that carry none or only a claim's (the first reading
// gives its own) is the claim of `reader_node`, where that names the reader's node: carry_codes
// decides from every claim what the codes hold.
std::string quantised_reading(Protolift& pl, const std::string& producer, const Quantisation& want,
                              const std::string& reader, const std::string& reader_node = {});

// An input that an ONNX operator reads as codes by a scale and zero point it declares for it: the
// input positions of the data, of its scale and of its zero point.
struct DeclaredInput {
  int operand, scale, zero;
};
// The inputs DequantizeLinear and the QLinear operators read so, in their order (QLinearConcat: one
// for each value it joins); none for any other operator. Their translators read their data by these
// alone, and so do the layout plan and the codes rule.
std::vector<DeclaredInput> declared_inputs(const ::onnx::NodeProto& node);

// The node to read declared input `at` from, read with its scale and zero point along `axis`
// (quantised_reading).
std::string read_operand(Protolift& pl, const ::onnx::NodeProto& node, const DeclaredInput& at, int64_t axis = 0);

// Records the node as left out (after the translator's warning): a form it cannot express. The
// outputs that depend on it end the conversion with one error naming it and `reason`.
inline void leave_out(const ::onnx::NodeProto& node, std::string reason) {
  importer::leave_out({node.op_type(), node.output_size() ? node.output(0) : std::string(), std::move(reason)},
                      std::vector<std::string>(node.output().begin(), node.output().end()));
}

// The node's attributes and a checked reader over them.
struct NodeAttrs {
  NodeData data;
  importer::AttrReader read;
  NodeAttrs(const Protolift& pl, const ::onnx::NodeProto& node)
      : data(Protolift::attributes(node)), read(data, pl.output_name(node), node.op_type()) {}
};

// Attribute `key`'s axis among `rank` axes, a negative one counted from the end; ValueError naming
// the attribute when it lies outside them.
inline int64_t normal_axis(const NodeAttrs& a, std::string_view key, int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank)
    throw ValueError(a.read.describe(key) + " is " + std::to_string(axis) + ", outside the " + std::to_string(rank) +
                     " axes of its operand");
  return axis < 0 ? axis + rank : axis;
}

// numpy.concatenate of arrays of one rank along `axis`, converted to `dt` (ValueError for
// arrays that do not join).
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, DType dt);

// A reshape node `name` that gives `x` `shape`, its value folded when the operand has one.
void add_reshape(Protolift& pl, const std::string& name, const std::string& x, IntList shape);
// The same, named after the node's first output, of its input 0.
void add_reshape(Protolift& pl, const ::onnx::NodeProto& node, IntList shape);

// Identity: a shape-preserving reshape of input 0 with its layout, folded when it is constant.
void import_Identity(Protolift& pl, const ::onnx::NodeProto& node);

// A slice node `name` of `x` with one entry per dimension (axes 0 … r-1), its value cut out when
// `x` is constant. Split's nodes carry no strides (`with_strides` false).
void add_slice(Protolift& pl, const std::string& name, const std::string& x, const IntList& begin, const IntList& end,
               const IntList& strides, const IntList& out, bool with_strides);

// The number of entries a slice from b to e (0 <= b, e) takes with a positive step.
inline int64_t slice_length(int64_t b, int64_t e, int64_t step) {
  if (step < 0) return e < b ? (b - e - 1) / -step + 1 : 0;
  return e > b ? (e - b - 1) / step + 1 : 0;
}

}  // namespace oxa::protolift
