// Writers of the reductions and of the layers that reshape, reorder, cut, pad, join or resample
// their operands: sum/product/min/mean/max reductions, softmax, reshape, transpose, concat, pad,
// slice and resize.
#include <algorithm>

#include "oxa/export/writer_values.h"
#include "oxa/export/writers.h"

namespace oxa {

namespace {

uint32_t one_input(const WriterArgs& a, std::string_view key) {
  uint32_t n = operand(a, key);
  return inputs_vector(a.builder, std::span<const uint32_t>(&n, 1));
}

// Layers with one input and one list parameter: the parameter comes before the input.
uint32_t list_layer(const WriterArgs& a, oxax::Op type, std::string_view param,
                    const IntList& values, std::string_view input_key) {
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t t = list_param(a.builder, param, values);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&t, 1));
  uint32_t inputs = one_input(a, input_key);
  return generate_layer(a.builder, a.node, type, name, shape, inputs, params);
}

// Softmax and transpose: the node's `axes` as they stand, then the operand under `input_key`.
uint32_t axes_layer(const WriterArgs& a, oxax::Op type, std::string_view input_key) {
  a.node.output_shape();
  IntList axes = int_list(a.node, "axes");
  a.node.get_str(input_key);
  return list_layer(a, type, "axes", axes, input_key);
}

// The node's `axes` in ascending order. The node keeps the sorted list too: when the graph holds
// this node with an integer list, that list is replaced by the sorted one (later readers see the
// written order).
IntList sorted_axes(const WriterArgs& a) {
  IntList axes = int_list(a.node, "axes");
  std::sort(axes.begin(), axes.end());
  if (a.graph.graph && a.graph.graph->has_node(a.name)) {
    NodeData& held = a.graph.graph->node(a.name);
    const Value* now = held.find("axes");
    if (now && std::holds_alternative<IntList>(*now) && value_equals(*now, a.node.at("axes"))) held.set("axes", axes);
  }
  return axes;
}

// Reductions: parameters "keep_dims" (always 0) and "axes" (sorted), then the input.
uint32_t reduction(const WriterArgs& a, oxax::Op type) {
  a.node.output_shape();
  IntList axes = sorted_axes(a);
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t axes_t = list_param(a.builder, "axes", axes);
  uint32_t keep_t = export_tensor(a.builder, "keep_dims", nullptr, int64_t{0});
  const uint32_t tensors[2] = {keep_t, axes_t};
  uint32_t params = params_vector(a.builder, tensors);
  uint32_t inputs = one_input(a, "input");
  return generate_layer(a.builder, a.node, type, name, shape, inputs, params);
}

}  // namespace

// --- reductions ---

uint32_t export_sum_reduce(const WriterArgs& a) { return reduction(a, oxax::Op::reduce_sum); }
uint32_t export_prod_reduce(const WriterArgs& a) { return reduction(a, oxax::Op::reduce_product); }
uint32_t export_min_reduce(const WriterArgs& a) { return reduction(a, oxax::Op::reduce_min); }
uint32_t export_mean_reduce(const WriterArgs& a) { return reduction(a, oxax::Op::reduce_mean); }
uint32_t export_max_reduce(const WriterArgs& a) { return reduction(a, oxax::Op::reduce_max); }

// --- softmax, reshape, transpose ---

uint32_t export_softmax(const WriterArgs& a) { return axes_layer(a, oxax::Op::softmax, "x"); }

// The "shape" parameter repeats the layer's own output shape.
uint32_t export_reshape(const WriterArgs& a) {
  const IntList& out = a.node.output_shape();
  a.node.get_str("input");
  return list_layer(a, oxax::Op::reshape, "shape", out, "input");
}

uint32_t export_transpose(const WriterArgs& a) { return axes_layer(a, oxax::Op::shuffle, "input"); }

// --- concat ---

uint32_t export_concat(const WriterArgs& a) {
  a.node.output_shape();
  int64_t axis = int_value(a.node.at("axis"), "axis");
  std::vector<uint32_t> numbers = operand_list(a, "values");
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t t = export_tensor(a.builder, "axis", nullptr, axis);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&t, 1));
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, a.node, oxax::Op::concat, name, shape, inputs, params);
}

// --- pad ---

// Parameters head, tail, value and, when the node has the key at all, an empty "fusible".
uint32_t export_pad(const WriterArgs& a) {
  a.node.output_shape();
  IntList head = int_list(a.node, "head");
  IntList tail = int_list(a.node, "tail");
  Value value = plain_scalar(a.node.at("value"));
  bool fusible = a.node.contains("fusible");
  uint32_t input = operand(a, "input");

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  std::vector<uint32_t> tensors;
  tensors.push_back(list_param(a.builder, "head", head));
  tensors.push_back(list_param(a.builder, "tail", tail));
  tensors.push_back(export_tensor(a.builder, "value", nullptr, value));
  if (fusible) tensors.push_back(list_param(a.builder, "fusible", IntList{}));
  uint32_t params = params_vector(a.builder, tensors);
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&input, 1));
  return generate_layer(a.builder, a.node, oxax::Op::pad, name, shape, inputs, params);
}

// --- slice ---

// Parameters axes, head (the node's begin), tail (its end) and strides (all 1 when absent).
uint32_t export_slice(const WriterArgs& a) {
  a.node.output_shape();
  IntList axes = int_list(a.node, "axes");
  IntList begin = int_list(a.node, "begin");
  IntList end = int_list(a.node, "end");
  IntList strides = a.node.contains("strides") ? int_list(a.node, "strides") : IntList(axes.size(), 1);
  uint32_t input = operand(a, "input");

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  const uint32_t tensors[4] = {list_param(a.builder, "axes", axes), list_param(a.builder, "head", begin),
                               list_param(a.builder, "tail", end), list_param(a.builder, "strides", strides)};
  uint32_t params = params_vector(a.builder, tensors);
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&input, 1));
  return generate_layer(a.builder, a.node, oxax::Op::slice, name, shape, inputs, params);
}

// --- resize ---

// The input comes before the parameters mode, align_corners and half_pixel_centers.
uint32_t export_resize(const WriterArgs& a) {
  a.node.output_shape();
  uint32_t input = operand(a, "input");
  int64_t mode = int_value(a.node.at("mode"), "mode");
  int64_t align = truth_value(a.node.at("align_corners"), "align_corners") ? 1 : 0;
  int64_t half = truth_value(a.node.at("half_pixel_centers"), "half_pixel_centers") ? 1 : 0;

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&input, 1));
  const uint32_t tensors[3] = {export_tensor(a.builder, "mode", nullptr, mode),
                               export_tensor(a.builder, "align_corners", nullptr, align),
                               export_tensor(a.builder, "half_pixel_centers", nullptr, half)};
  uint32_t params = params_vector(a.builder, tensors);
  return generate_layer(a.builder, a.node, oxax::Op::resize, name, shape, inputs, params);
}

}  // namespace oxa
