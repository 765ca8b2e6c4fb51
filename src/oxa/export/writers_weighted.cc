// Writers of the layers with weights or windows: convolution, transpose convolution, max and
// average pooling, dense, linear, matmul, batch normalisation and the GRU.
#include <array>
#include <string>

#include "oxa/export/writer_values.h"
#include "oxa/export/writers.h"

namespace oxa {

namespace {

// A dilation or stride list of a (transpose) convolution: unchanged when it has one entry per
// output dimension, else the two spatial factors widened to [1, s0, s1, 1].
IntList conv_window(const NodeData& node, std::string_view key, std::size_t rank) {
  IntList v = int_list(node, key);
  if (v.size() == rank) return v;
  if (v.size() < 2)
    throw IndexError("'" + std::string(key) + "' needs one entry per output dimension or two "
                     "spatial entries, not " + std::to_string(v.size()));
  return {1, v[0], v[1], 1};
}

// A pooling window or stride list: unchanged when it has one entry per output dimension, else
// widened by a 1 at each end ([kh, kw] -> [1, kh, kw, 1]).
IntList pool_window(const NodeData& node, std::string_view key, std::size_t rank) {
  IntList v = int_list(node, key);
  if (v.size() == rank) return v;
  v.insert(v.begin(), 1);
  v.push_back(1);
  return v;
}

// The fused activation as written: the node's value, or "linear" when it has none.
Value activation_of(const NodeData& node) {
  if (const Value* v = node.find("activation")) return *v;
  return std::string("linear");
}

// The optional padding pair; both or neither.
struct Padding {
  bool present = false;
  IntList head, tail;
};
Padding padding_of(const NodeData& node) {
  Padding p;
  if (node.contains("head") && node.contains("tail")) {
    p.present = true;
    p.head = int_list(node, "head");
    p.tail = int_list(node, "tail");
  }
  return p;
}

// Inputs [input, filter] and, when the node names a bias, the bias. A bias that is named but has
// no layer is a missing operand like any other (KeyError); only a node without a bias (or with
// None) gets the two-input form.
std::vector<uint32_t> conv_operands(const WriterArgs& a) {
  std::vector<uint32_t> numbers{operand(a, "input"), operand(a, "filter")};
  if (has_value(a.node, "bias")) numbers.push_back(operand(a, "bias"));
  return numbers;
}

// Parameter vector in file order: `params` first, then tail and head when present.
uint32_t with_padding(ModelBuilder& b, std::vector<uint32_t> params, const Padding& pad) {
  if (pad.present) {
    uint32_t head = list_param(b, "head", pad.head);
    uint32_t tail = list_param(b, "tail", pad.tail);
    params.push_back(tail);
    params.push_back(head);
  }
  return params_vector(b, params);
}

// Average pooling widens a window or stride list to the output's rank; max pooling writes both
// lists as the node holds them.
uint32_t pooling(const WriterArgs& a, const char* kind, bool widen) {
  const IntList& out = a.node.output_shape();
  IntList ksize = widen ? pool_window(a.node, "size", out.size()) : int_list(a.node, "size");
  IntList strides = widen ? pool_window(a.node, "stride", out.size()) : int_list(a.node, "stride");
  Padding pad = padding_of(a.node);
  uint32_t input = operand(a, "input");

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, out);
  uint32_t ksize_t = list_param(a.builder, "ksize", ksize);
  uint32_t strides_t = list_param(a.builder, "strides", strides);
  uint32_t kind_t = export_tensor(a.builder, "pooling", nullptr, std::string(kind));
  uint32_t params = with_padding(a.builder, {kind_t, strides_t, ksize_t}, pad);
  uint32_t inputs = inputs_vector(a.builder, std::span<const uint32_t>(&input, 1));
  return generate_layer(a.builder, a.node, oxax::Op::pool2d, name, shape, inputs, params);
}

// Dense and linear: one "activation" parameter, inputs [A, B, bias].
uint32_t fully_connected(const WriterArgs& a, oxax::Op type) {
  a.node.output_shape();
  Value activation = activation_of(a.node);
  const uint32_t numbers[3] = {operand(a, "A"), operand(a, "B"), operand(a, "bias")};

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t t = export_tensor(a.builder, "activation", nullptr, activation);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&t, 1));
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, a.node, type, name, shape, inputs, params);
}

// Layers whose only content besides name and shape is a fixed list of operands.
template <std::size_t N>
std::array<uint32_t, N> operands(const WriterArgs& a, const std::array<const char*, N>& keys) {
  std::array<uint32_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = operand(a, keys[i]);
  return out;
}

// Convolution (`grouped`): parameters activation, groups, dilations, strides[, tail, head].
// Transpose convolution: activation, strides[, tail, head], no dilation and no group count.
// Inputs input, filter[, bias].
uint32_t convolution(const WriterArgs& a, oxax::Op type, bool grouped) {
  const IntList& out = a.node.output_shape();
  IntList dilations = grouped ? conv_window(a.node, "dilation", out.size()) : IntList{};
  IntList strides = conv_window(a.node, "stride", out.size());
  Value group_list;
  if (grouped) {
    Value groups = plain_scalar(a.node.at("groups"));
    if (auto* d = std::get_if<double>(&groups)) group_list = FloatList{*d};
    else group_list = IntList{int_value(groups, "groups")};
  }
  Value activation = activation_of(a.node);
  Padding pad = padding_of(a.node);
  std::vector<uint32_t> numbers = conv_operands(a);

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, out);
  uint32_t dilations_t = grouped ? list_param(a.builder, "dilations", dilations) : 0;
  uint32_t strides_t = list_param(a.builder, "strides", strides);
  uint32_t groups_t = grouped ? export_tensor(a.builder, "groups", nullptr, group_list) : 0;
  uint32_t activation_t = export_tensor(a.builder, "activation", nullptr, activation);
  std::vector<uint32_t> params = grouped ? std::vector<uint32_t>{activation_t, groups_t, dilations_t, strides_t}
                                         : std::vector<uint32_t>{activation_t, strides_t};
  uint32_t params_off = with_padding(a.builder, std::move(params), pad);
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, a.node, type, name, shape, inputs, params_off);
}

}  // namespace

// --- convolutions ---

uint32_t export_conv(const WriterArgs& a) { return convolution(a, oxax::Op::conv2d, true); }
uint32_t export_transpose_conv(const WriterArgs& a) {
  return convolution(a, oxax::Op::deconv2d, false);
}

// --- pooling ---

uint32_t export_max_pool(const WriterArgs& a) { return pooling(a, "MAXIMUM", false); }
uint32_t export_avg_pool(const WriterArgs& a) { return pooling(a, "AVERAGE", true); }

// --- matrix products ---

uint32_t export_dense(const WriterArgs& a) { return fully_connected(a, oxax::Op::dense); }
uint32_t export_linear(const WriterArgs& a) { return fully_connected(a, oxax::Op::linear); }

// Parameters "transpose_b" then "transpose_a", each only when its flag is true (an empty Params
// vector when neither); inputs A, B.
uint32_t export_matmul(const WriterArgs& a) {
  a.node.output_shape();
  bool ta = truth_value(a.node.at("transposeA"), "transposeA");
  bool tb = truth_value(a.node.at("transposeB"), "transposeB");
  const uint32_t numbers[2] = {operand(a, "A"), operand(a, "B")};

  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  std::vector<uint32_t> tensors;
  uint32_t ta_t = ta ? export_tensor(a.builder, "transpose_a", nullptr, std::string("true")) : 0;
  uint32_t tb_t = tb ? export_tensor(a.builder, "transpose_b", nullptr, std::string("true")) : 0;
  if (tb) tensors.push_back(tb_t);
  if (ta) tensors.push_back(ta_t);
  uint32_t params = params_vector(a.builder, tensors);
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, a.node, oxax::Op::matmul, name, shape, inputs, params);
}

// --- batch normalisation and GRU ---

uint32_t export_batch_normalization(const WriterArgs& a) {
  a.node.output_shape();
  auto numbers = operands<6>(a, {"input", "mean", "variance", "offset", "scale", "epsilon"});
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t inputs = inputs_vector(a.builder, numbers);
  return generate_layer(a.builder, a.node, oxax::Op::batchnorm, name, shape, inputs);
}

// Eight inputs and, when the node has one, the memory block; no parameters, datatype or
// quantisation fields.
uint32_t export_cudnn_gru(const WriterArgs& a) {
  a.node.output_shape();
  auto numbers = operands<8>(a, {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"});
  return inputs_only_layer(a, oxax::Op::gru, numbers);
}

}  // namespace oxa
