// TFLite translators: convolution and depthwise convolution (with the space-to-batch / batch-to-space form of a
// dilated convolution) and transpose convolution.
// The frame they share is described in ops_weighted_frame.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/left_out.h"
#include "oxa/rewrite/pad_fold.h"
#include "oxa/rewrite/steps.h"
#include "oxa/tflite/ops_weighted_frame.h"

namespace oxa::tfl {

namespace {

using namespace weighted;

// ---- convolution ----

// Whether a shape the model records for a tensor agrees with the one computed: the same rank, and
// the same extent wherever both are known.
bool agrees(const IntList& recorded, const IntList& ours) {
  if (recorded.size() != ours.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (recorded[i] >= 0 && ours[i] >= 0 && recorded[i] != ours[i]) return false;
  return true;
}

// The quantisation the model gives tensor `index`, as a node's keys.
NodeData tensor_quantisation(const Flatlift& fl, int64_t index) {
  NodeData d;
  fl.set_quantization(d, index);
  return d;
}

// "scale [0.01] and zero point [0]", or "no quantisation", for messages.
std::string codes_text(const NodeData& d) {
  const std::optional<Quantisation> q = quantisation_of(d);
  return q ? quantisation_text(*q) : "no quantisation";
}

// Why the convolution `op`, which reads the space-to-batch result `s2b_name`, does not fold with
// it into one dilated convolution; empty when it does. The fold stands for the whole triple
// SPACE_TO_BATCH_ND -> convolution -> BATCH_TO_SPACE_ND: the convolution's result is no graph
// output (nor the end of a cut) and is read by one BATCH_TO_SPACE_ND alone, as its data, with the
// block shape the batch was made with. Its other readers would read the batched result, which the
// folded convolution does not compute. The fold is a step of the importer (`fold` records its
// conditions).
std::string unfolded_reason(Flatlift& fl, const Operator& op, const std::string& s2b_name, const NodeData& s2b,
                            steps::Try<"tflite_fold:dilated_conv">& fold) {
  const int64_t out = fl.output_index(op, 0);
  const std::string& name = fl.tensor_name(out);
  const std::string lead = "it reads the SPACE_TO_BATCH_ND result '" + s2b_name +
                           "', which becomes a dilated convolution only when one BATCH_TO_SPACE_ND alone reads the "
                           "convolution's result, but ";
  const auto& outputs = fl.output_names();
  const bool output = !fold.check("not_output", std::find(outputs.begin(), outputs.end(), name) == outputs.end());
  const auto readers = fl.readers_of(out);
  const Operator* reader = readers.empty() ? nullptr : &fl.operator_at(readers[0].op);
  const std::string& reader_name = reader ? fl.tensor_name(fl.output_index(*reader, 0)) : name;
  const bool b2s = fold.check("batch_to_space_reader",
                              reader && fl.op_name(*reader) == "BATCH_TO_SPACE_ND" && readers[0].slot == 0);
  // The block shape it reads: a constant, the one the batch was made with.
  const NodeData* block = nullptr;
  IntList b2s_block;
  if (b2s) {
    const std::string* block_node =
        fl.has_input(*reader, 1) ? fl.tensor_map().find(fl.input_index(*reader, 1)) : nullptr;
    block = block_node ? fl.graph()->find(*block_node) : nullptr;
    if (block && !is_constant(*block)) block = nullptr;
    if (block) b2s_block = extents(block->get_tensor("np_tensor"), "the block shape of '" + reader_name + "'");
    fold.check("same_block", block && b2s_block == s2b.get_ints("dilation"));
  }
  // The folded convolution reads the codes of the space-to-batch operator's input and its result
  // stands for the batch-to-space one: either operator quantised otherwise than what it reads
  // re-quantises what it moves, which the fold would leave out.
  const std::string& s2b_input = s2b.get_str("input");
  // (the batch is no layer of the folded file: what it declares is compared, fitting its shape or not)
  NodeData s2b_codes;
  fl.set_declared_quantization(s2b_codes, fl.input_index(op, 0));
  const bool s2b_kept = fold.check("space_to_batch_quantisation", holds_as(s2b_codes, node(fl, s2b_input)));
  const NodeData conv_codes = tensor_quantisation(fl, out);
  NodeData b2s_codes;
  if (b2s) {
    b2s_codes = tensor_quantisation(fl, fl.output_index(*reader, 0));
    fold.check("batch_to_space_quantisation", holds_as(b2s_codes, conv_codes));
  }
  if (fold.require("one_reader", readers.size() == 1)) return {};
  if (output) return lead + "its result is a graph output";
  if (readers.size() != 1)
    return lead + "its result is read " + std::to_string(readers.size()) + " times";
  if (!b2s) return lead + "its result is read by the " + fl.op_name(*reader) + " '" + reader_name + "'";
  if (!block) return lead + "the block shape of the BATCH_TO_SPACE_ND '" + reader_name + "' is not a constant";
  if (b2s_block != s2b.get_ints("dilation"))
    return lead + "the BATCH_TO_SPACE_ND '" + reader_name + "' has block shape " + shape_text(b2s_block) +
           " where the SPACE_TO_BATCH_ND has " + shape_text(s2b.get_ints("dilation"));
  if (!s2b_kept)
    return lead + "the SPACE_TO_BATCH_ND '" + s2b_name + "' re-quantises its input '" + s2b_input + "' (" +
           codes_text(s2b_codes) + ", where its input holds " + codes_text(node(fl, s2b_input)) + ")";
  return lead + "the BATCH_TO_SPACE_ND '" + reader_name + "' re-quantises the convolution's result (" +
         codes_text(b2s_codes) + ", where the convolution's result holds " + codes_text(conv_codes) + ")";
}

// What a convolution reads: operand 0, or, when that is the result of a space-to-batch operator
// that folds with it (the space-to-batch form of a dilated convolution), that operator's input.
struct ConvInput {
  std::string name;
  const NodeData* node = nullptr;
  const NodeData* space_to_batch = nullptr;
};

// nullopt when the convolution reads a space-to-batch result that it cannot fold with: the
// convolution is then left out (the file has no layer for a batch made of blocks), and an output
// computed from it is refused naming it and the reason.
std::optional<ConvInput> conv_input(Flatlift& fl, const Operator& op) {
  ConvInput in{operand(fl, op, 0)};
  in.node = &node(fl, in.name);
  if (in.node->op() == "space_to_batch") {
    steps::Try<"tflite_fold:dilated_conv"> fold;
    if (std::string why = unfolded_reason(fl, op, in.name, *in.node, fold); !why.empty()) {
      importer::leave_out({fl.op_name(op), fl.tensor_name(fl.output_index(op, 0)), std::move(why)},
                          fl.tensor_names_of(fl.op_outputs(op)));
      return std::nullopt;
    }
    fold.fired();  // (the BATCH_TO_SPACE_ND after it takes its crops off the convolution)
    in.space_to_batch = in.node;
    in.name = in.space_to_batch->get_str("input");
    in.node = &node(fl, in.name);
  }
  return in;
}

// What the options table gives a convolution, and the output channels its filter gives.
struct ConvOptions {
  int64_t channels = 0;
  int64_t pad_code = 0;
  IntList stride, dilation;
  int64_t groups = 1;
  std::string activation;
};

// A depthwise convolution: the filter's last extent is the output channels, which the depth
// multiplier must divide (the quotient is the groups).
ConvOptions depthwise_options(const Flatlift& fl, const Operator& op, const IntList& input_shape,
                              const IntList& filt_shape) {
  const auto& o = options<::tflite::DepthwiseConv2DOptions>(op);
  ConvOptions c;
  c.channels = filt_shape[3];
  c.activation = activation_of(fl, o);
  const int64_t m = o.depth_multiplier();
  if (m <= 0)
    throw ValueError("Improper depth multiplier " + std::to_string(m) + ": it must be at least 1");
  if (c.channels % m != 0)
    throw ValueError("Improper depth multipler for input channels" + std::string(21, ' ') +
                     std::to_string(input_shape[3]) + ", output channels " + std::to_string(c.channels) +
                     " and depth multiplier " + std::to_string(m));
  c.groups = c.channels / m;
  c.pad_code = static_cast<int64_t>(o.padding());
  c.stride = {o.stride_h(), o.stride_w()};
  c.dilation = {o.dilation_h_factor(), o.dilation_w_factor()};
  return c;
}

// An ordinary convolution: the filter's first extent is the output channels.
ConvOptions conv_options(const Flatlift& fl, const Operator& op, const IntList& filt_shape) {
  const auto& o = options<::tflite::Conv2DOptions>(op);
  ConvOptions c;
  c.channels = filt_shape[0];
  c.activation = activation_of(fl, o);
  c.pad_code = static_cast<int64_t>(o.padding());
  c.stride = {o.stride_h(), o.stride_w()};
  c.dilation = {o.dilation_h_factor(), o.dilation_w_factor()};
  return c;
}

// The spatial window of the node: its dilation, the padding before and after each spatial
// dimension, and the output shape.
struct ConvWindow {
  IntList dilation;
  IntList head = {0, 0}, tail = {0, 0};
  IntList output_shape;

  // Unpadded, the options' dilation, the input's shape with the output channels.
  ConvWindow(const ConvOptions& c, const IntList& input_shape) : dilation(c.dilation), output_shape(input_shape) {
    output_shape[3] = c.channels;
  }
};

// The window of a convolution that reads its input directly: SAME or VALID padding.
ConvWindow pad_window(const ConvOptions& c, const IntList& input_shape, const IntList& filt_shape) {
  ConvWindow w(c, input_shape);
  for (int i = 0; i < 2; ++i) {
    const int64_t fd = (filt_shape[1 + i] - 1) * w.dilation[i] + 1;
    Spatial r = same_or_valid(c.pad_code == 0, input_shape[1 + i], fd, c.stride[i]);
    w.output_shape[1 + i] = r.out, w.head[i] = r.head, w.tail[i] = r.tail;
  }
  return w;
}

// The window of a dilated convolution in space-to-batch form, folded into the one convolution:
// the block shape is the dilation (times the convolution's own), the space-to-batch paddings and
// the convolution's own padding (scaled by the block) are the padding; the batch-to-space crops
// are taken off when that operator is translated.
ConvWindow fold_space_to_batch(const std::string& conv, const NodeData& s2b, const ConvOptions& c,
                               const IntList& input_shape, const IntList& filt_shape) {
  const IntList& block = s2b.get_ints("dilation");
  const IntList& s2b_head = s2b.get_ints("head");
  const IntList& s2b_tail = s2b.get_ints("tail");
  if (block.size() != 2)
    throw ValueError("the convolution '" + conv + "' reads a space-to-batch result with block shape " +
                     shape_text(block) + "; only two spatial dimensions are supported");
  if (c.stride[0] != 1 || c.stride[1] != 1)
    throw ValueError("the convolution '" + conv +
                     "' reads a space-to-batch result with a stride other than 1, which is not supported");
  ConvWindow w(c, input_shape);
  for (int i = 0; i < 2; ++i) {
    const int64_t k = filt_shape[1 + i], inner_dil = c.dilation[i];
    w.dilation[i] = block[i] * inner_dil;  // both at most 2^31 - 1: no overflow
    // A dilation beyond the model's own extents (32-bit) would overflow the padding and output
    // arithmetic below.
    if (w.dilation[i] > INT32_MAX)
      throw ValueError("the convolution '" + conv + "' reads a space-to-batch result with block shape " +
                       shape_text(block) + ": its dilation " + std::to_string(w.dilation[i]) + " is too large");
    int64_t inner_head = 0, inner_tail = 0;
    if (c.pad_code == 0) {
      const int64_t t = (k - 1) * inner_dil;
      inner_head = t / 2, inner_tail = t - t / 2;
    }
    w.head[i] = s2b_head[1 + i] + block[i] * inner_head;
    w.tail[i] = s2b_tail[1 + i] + block[i] * inner_tail;
    const int64_t in = input_shape[1 + i], fd = (k - 1) * w.dilation[i] + 1;
    w.output_shape[1 + i] = in < 0 ? -1 : in + w.head[i] + w.tail[i] - fd + 1;
  }
  return w;
}

NodeData conv_node(const std::string& input_name, const std::string& filt_name,
                   const std::optional<std::string>& bias_name, const ConvOptions& c, const ConvWindow& w,
                   DType dtype) {
  NodeData d;
  d.set("op", std::string("conv"));
  d.set("input", input_name);
  d.set("filter", filt_name);
  if (bias_name) d.set("bias", *bias_name);
  d.set("dilation", nhwc(1, w.dilation[0], w.dilation[1]));
  d.set("stride", nhwc(1, c.stride[0], c.stride[1]));
  d.set("head", nhwc(0, w.head[0], w.head[1]));
  d.set("tail", nhwc(0, w.tail[0], w.tail[1]));
  d.set("groups", c.groups);
  d.set("activation", c.activation);
  d.set("datatype", dtype);
  d.set("format", std::string("nhwc"));
  d.set("output_shape", w.output_shape);
  return d;
}

// The zero bias of the layer `layer` of codes (`dtype`) without a bias, where its input's codes
// are quantised per input channel (a scale each, other than one per output channel): the
// pipeline gives such a layer a zero bias of scale input scale × filter scale per output channel,
// which these scales do not make. A zero holds whatever scale it is given: each output channel's
// takes the scale of the input channel it reads (`per_input` output channels to each input
// channel, a depthwise layer's multiplier) or, where it reads them all (`per_input` 0), the largest
// one, times the filter's. nullopt where the pipeline's zero bias serves (or refuses a filter's
// scale), named `<layer>_zero_bias` as it names it.
std::optional<std::string> channel_codes_zero_bias(Flatlift& fl, const std::string& layer, DType dtype,
                                                   const NodeData& input, const NodeData& filter, int64_t units,
                                                   int64_t per_input) {
  if (dtype != DType::Int8 && dtype != DType::UInt8) return std::nullopt;
  const std::optional<Quantisation> qi = quantisation_of(input), qw = quantisation_of(filter);
  const IntList& in = input.output_shape();
  if (!qi || !qw || units <= 0 || in.empty() || quantisation_vector_fits(qi->scale, units) ||
      !quantisation_vector_fits(qi->scale, in.back()) || !quantisation_vector_fits(qw->scale, units))
    return std::nullopt;
  const std::vector<double> si = qi->scale.to_doubles(), sw = qw->scale.to_doubles();
  const double widest = *std::max_element(si.begin(), si.end());
  std::vector<float> scale(static_cast<std::size_t>(units));
  for (int64_t o = 0; o < units; ++o) {
    const double read = per_input > 0 ? si[static_cast<std::size_t>(std::min<int64_t>(o / per_input, in.back() - 1))] : widest;
    scale[static_cast<std::size_t>(o)] = static_cast<float>(read * sw[sw.size() == 1 ? 0 : static_cast<std::size_t>(o)]);
  }
  fl.budget()->require({units}, DType::Float64, "the zero bias of '" + layer + "'");
  Graph& g = *fl.graph();
  const std::string name = fl.names().fresh(g, layer + "_zero_bias");
  NodeData d{{"op", std::string("constant")}, {"shape", IntList{units}}, {"output_shape", IntList{units}},
             {"datatype", DType::Int32}};
  d.update(quantisation_keys({Tensor::from_vector<float>(scale, {units}), Tensor(DType::Int32, {units}), 0}));
  d.set("np_tensor", Tensor(DType::Int32, {units}));
  importer::emit(g, name, std::move(d), {});
  return name;
}

void import_CONV_impl(Flatlift& fl, const Operator& op, bool depthwise) {
  const Output out = tfl::frame::output(fl, op);
  const std::optional<ConvInput> folded = conv_input(fl, op);
  if (!folded) return;
  const ConvInput& in = *folded;
  const IntList input_shape = in.node->output_shape();
  const std::string filt_name = operand(fl, op, 1);
  const IntList filt_shape = node(fl, filt_name).output_shape();
  // An omitted bias (index -1, or no third operand) leaves the node without `bias`.
  std::optional<std::string> bias_name;
  if (fl.has_input(op, 2)) bias_name = operand(fl, op, 2);
  require_rank(fl, op, in.name, input_shape, 4);
  require_rank(fl, op, filt_name, filt_shape, 4);

  const ConvOptions c =
      depthwise ? depthwise_options(fl, op, input_shape, filt_shape) : conv_options(fl, op, filt_shape);
  require_positive(fl, op, "strides", c.stride[0], c.stride[1]);
  require_positive(fl, op, "dilation factors", c.dilation[0], c.dilation[1]);
  const ConvWindow w = in.space_to_batch
                           ? fold_space_to_batch(out.name, *in.space_to_batch, c, input_shape, filt_shape)
                           : pad_window(c, input_shape, filt_shape);
  if (in.space_to_batch && fl.tensor_has_shape(out.index)) {
    // The convolution of the batch must be the one the model records, as the batch-to-space
    // result is checked when that operator is translated.
    const IntList batched = pad_window(c, in.space_to_batch->output_shape(), filt_shape).output_shape;
    if (const IntList recorded = fl.tensor_shape(out.index); !agrees(recorded, batched))
      throw ValueError(fl.op_name(op) + " '" + out.name + "': the model records shape " + shape_text(recorded) +
                       ", but the convolution of the space-to-batch result '" + operand(fl, op, 0) + "' gives " +
                       shape_text(batched));
  }

  if (bias_name) bias_name = flat_bias(fl, out.name, *bias_name, w.output_shape.back());
  else bias_name = channel_codes_zero_bias(fl, out.name, out.dtype, *in.node, node(fl, filt_name), w.output_shape.back(),
                                           depthwise ? c.channels / c.groups : 0);
  std::vector<std::string> sources = {in.name, filt_name};
  if (bias_name) sources.push_back(*bias_name);
  const NodeData& data_operand = node(fl, operand(fl, op, 0));
  add_output_node(fl, out, conv_node(in.name, filt_name, bias_name, c, w, out.dtype), sources);
  if (depthwise && c.groups == 1) fl.add_single_channel_depthwise(out.name);
  // The space-to-batch node stays for any other reader; pruning removes it once none is left.
  report_constant_input(fl, op, data_operand);
}

void import_CONV_2D(Flatlift& fl, const Operator& op) { import_CONV(fl, op, false); }
void import_DEPTHWISE_CONV_2D(Flatlift& fl, const Operator& op) { import_CONV(fl, op, true); }

void import_SPACE_TO_BATCH_ND(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList block = extents(value_operand(fl, op, 1), "the block shape of '" + out.name + "'");
  const Tensor& paddings = value_operand(fl, op, 2);
  const IntList& input_shape = input_node.output_shape();
  const std::size_t m = block.size();
  if (m == 0 || input_shape.size() < m + 1 || paddings.shape() != Shape{static_cast<int64_t>(m), 2})
    throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': block shape " + shape_text(block) +
                     ", paddings of shape " + shape_text(paddings.shape()) + " and input shape " +
                     shape_text(input_shape) + " do not fit together");
  const IntList pads = extents(paddings, "the paddings of '" + out.name + "'");
  // head / tail: the padding of every input dimension (batch and channels none).
  IntList head(input_shape.size(), 0), tail(input_shape.size(), 0);
  IntList output_shape = input_shape;
  int64_t blocks = 1;
  for (std::size_t i = 0; i < m; ++i) {
    if (block[i] <= 0 || pads[2 * i] < 0 || pads[2 * i + 1] < 0)
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': block sizes must be positive and paddings not negative");
    head[1 + i] = pads[2 * i], tail[1 + i] = pads[2 * i + 1];
    if (__builtin_mul_overflow(blocks, block[i], &blocks))
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': the block shape " + shape_text(block) + " is too large");
    const int64_t in = input_shape[1 + i];
    if (in < 0) continue;
    const int64_t padded = in + head[1 + i] + tail[1 + i];
    if (padded % block[i] != 0)
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': padded size " + std::to_string(padded) +
                       " of dimension " + std::to_string(1 + i) + " is not a multiple of the block size " +
                       std::to_string(block[i]));
    output_shape[1 + i] = padded / block[i];
  }
  if (output_shape[0] >= 0 && __builtin_mul_overflow(output_shape[0], blocks, &output_shape[0]))
    throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': the batch of the result overflows");
  importer::emit(*fl.graph(), out.name,
                 NodeData{{"op", std::string("space_to_batch")}, {"input", input_name},
                          {"dilation", block}, {"head", head}, {"tail", tail},
                          {"datatype", input_node.get_dtype("datatype")},
                          {"output_shape", output_shape}},
                 {input_name});
  fl.enter(out.index, out.name);
}

// The operator that writes tensor `index` as its output 0, if any.
const Operator* producer_of(const Flatlift& fl, int64_t index) {
  for (int64_t i = 0; i < fl.operator_count(); ++i) {
    const Operator& p = fl.operator_at(i);
    if (p.outputs() && p.outputs()->size() > 0 && p.outputs()->Get(0) == index) return &p;
  }
  return nullptr;
}

// Whether operand k of `op` is a constant whose every entry is `v`.
bool constant_all(Flatlift& fl, const Operator& op, int64_t k, int64_t v) {
  if (!fl.has_input(op, k)) return false;
  const NodeData& d = node(fl, operand(fl, op, k));
  if (!is_constant(d)) return false;
  const std::vector<int64_t> entries = d.get_tensor("np_tensor").to_ints();
  return std::all_of(entries.begin(), entries.end(), [v](int64_t e) { return e == v; });
}

// Whether the convolution node `conv` stands for a convolution that read a space-to-batch result.
bool is_dilated_pattern(Flatlift& fl, int64_t input_index, const NodeData& conv) {
  if (conv.op() != "conv") return false;
  const Operator* p = producer_of(fl, input_index);
  if (!p) return false;
  const std::string& name = fl.op_name(*p);
  if ((name != "CONV_2D" && name != "DEPTHWISE_CONV_2D") || !fl.has_input(*p, 0)) return false;
  const std::string* node = fl.tensor_map().find(fl.input_index(*p, 0));
  if (!node) return false;
  const NodeData* s = fl.graph()->find(*node);
  return s && s->op() == "space_to_batch";
}

// The result of a dilated convolution in space-to-batch form is the convolution node itself,
// with the crops taken off its padding and output shape. The result must match the shape that
// the model records for this operator's output.
void import_BATCH_TO_SPACE_ND(Flatlift& fl, const Operator& op) {
  const int64_t out_id = fl.output_index(op, 0);
  const int64_t in_id = fl.input_index(op, 0);
  const std::string input_name = operand(fl, op, 0);
  NodeData& input_node = node(fl, input_name);
  const bool pattern = is_dilated_pattern(fl, in_id, input_node);
  if (pattern) {
    const Tensor& crops = value_operand(fl, op, 2);
    if (crops.shape() != Shape{2, 2})
      throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': crops of shape " +
                       shape_text(crops.shape()) + " do not fit a two-dimensional convolution");
    const IntList c = extents(crops, "the crops of '" + fl.tensor_name(out_id) + "'");
    IntList head = input_node.get_ints("head"), tail = input_node.get_ints("tail");
    IntList shape = input_node.output_shape();
    for (int i = 0; i < 2; ++i) {
      head[1 + i] -= c[2 * i];
      tail[1 + i] -= c[2 * i + 1];
      if (c[2 * i] < 0 || c[2 * i + 1] < 0 || head[1 + i] < 0 || tail[1 + i] < 0)
        throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': crops " + shape_text(c) +
                         " exceed the padding of the convolution '" + input_name + "'");
      if (shape[1 + i] >= 0) shape[1 + i] -= c[2 * i] + c[2 * i + 1];
    }
    input_node.set("head", head);
    input_node.set("tail", tail);
    input_node.set("output_shape", shape);
  }
  bool shown = false;
  if (fl.tensor_has_shape(out_id)) {
    const IntList recorded = fl.tensor_shape(out_id);
    shown = std::all_of(recorded.begin(), recorded.end(), [](int64_t v) { return v >= 0; });
    const IntList& ours = input_node.output_shape();
    if (!agrees(recorded, ours))
      throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': the model records shape " +
                       shape_text(recorded) + ", but " +
                       (pattern ? "the dilated convolution '" + input_name + "' gives "
                                : std::string("outside a dilated convolution its input '") + input_name + "' has ") +
                       shape_text(ours));
  }
  if (!pattern) {
    // Outside a dilated convolution the result is taken to be the input, which it is only for a
    // block of ones without crops: a recorded shape of known extents that agrees shows that, else
    // the block and crops must.
    if (!shown && !(constant_all(fl, op, 1, 1) && constant_all(fl, op, 2, 0)))
      throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) +
                       "': outside a dilated convolution only a constant block shape of ones without crops is "
                       "supported, and its result records no shape that shows it is one");
  }
  fl.enter(out_id, input_name);
}

void import_TRANSPOSE_CONV(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame_of(fl, op, 2);
  const std::string filt_name = operand(fl, op, 1);
  const IntList filt_shape = node(fl, filt_name).output_shape();
  const std::string shape_name = operand(fl, op, 0);
  const NodeData& shape_node = node(fl, shape_name);
  std::optional<std::string> bias_name;
  if (fl.has_input(op, 3)) bias_name = operand(fl, op, 3);

  IntList output_shape;
  if (is_constant(shape_node)) {
    output_shape = extents(shape_node.get_tensor("np_tensor"), "the output shape of '" + out.name + "'");
  } else {
    print_line(fl.calc_warning_message());
    output_shape = fl.tensor_shape(out.index);
  }
  const auto& o = options<::tflite::TransposeConvOptions>(op);
  const int64_t stride_h = o.stride_h(), stride_w = o.stride_w();
  require_positive(fl, op, "strides", stride_h, stride_w);
  const IntList stride = {stride_h, stride_w};
  const std::string activation = activation_of(fl, o);
  IntList head = {0, 0}, tail = {0, 0};
  const IntList& input_shape = input_node.output_shape();
  require_rank(fl, op, input_name, input_shape, 4);
  require_rank(fl, op, filt_name, filt_shape, 4);
  require_rank(fl, op, shape_name, output_shape, 4);
  const bool same = static_cast<int64_t>(o.padding()) == 0;
  for (int i = 0; i < 2; ++i) {
    // t: the rows the full transposed result has beyond the output. TFLite's kernel cuts from the
    // front the head of the forward convolution's padding that reads the output (SAME: floor of
    // half its total, t itself whenever the input has ceil(out / stride) rows; VALID: none) and
    // leaves the rest of t at the back, an odd row included. A negative rest (an output larger
    // than the full result) adds zero rows at the back. Extents computed by earlier translators
    // can exceed 32 bits: the arithmetic is checked. An unknown extent leaves the axis uncut.
    if (output_shape[1 + i] < 0 || input_shape[1 + i] < 0) continue;
    int64_t t;
    if (__builtin_mul_overflow(stride[i], input_shape[1 + i] - 1, &t) ||
        __builtin_add_overflow(t, filt_shape[1 + i], &t) || __builtin_sub_overflow(t, output_shape[1 + i], &t))
      throw ValueError("TRANSPOSE_CONV '" + out.name + "': the input of shape " + shape_text(input_shape) +
                       " with stride " + std::to_string(stride[i]) + " is too large");
    head[i] = same_or_valid(same, output_shape[1 + i], filt_shape[1 + i], stride[i]).head;
    tail[i] = t - head[i];
  }

  if (bias_name) bias_name = flat_bias(fl, out.name, *bias_name, output_shape.back());
  else bias_name = channel_codes_zero_bias(fl, out.name, out.dtype, input_node, node(fl, filt_name), output_shape.back(), 0);
  NodeData d;
  d.set("op", std::string("transpose_conv"));
  d.set("input", input_name);
  d.set("filter", filt_name);
  d.set("dilation", IntList{1, 1, 1, 1});
  d.set("stride", nhwc(1, stride_h, stride_w));
  d.set("head", nhwc(0, head[0], head[1]));
  d.set("tail", nhwc(0, tail[0], tail[1]));
  d.set("activation", activation);
  d.set("datatype", out.dtype);
  d.set("format", std::string("nhwc"));
  d.set("output_shape", output_shape);
  if (bias_name) d.set("bias", *bias_name);
  std::vector<std::string> sources = {input_name, filt_name};
  if (bias_name) sources.push_back(*bias_name);
  add_output_node(fl, out, std::move(d), sources);
  report_constant_input(fl, op, input_node);
}

}  // namespace

void import_CONV(Flatlift& fl, const Operator& op, bool depthwise) { import_CONV_impl(fl, op, depthwise); }

void register_conv(OpTable& t) {
  t.add("CONV_2D", import_CONV_2D);
  t.add("DEPTHWISE_CONV_2D", import_DEPTHWISE_CONV_2D);
  t.add("SPACE_TO_BATCH_ND", import_SPACE_TO_BATCH_ND);
  t.add("BATCH_TO_SPACE_ND", import_BATCH_TO_SPACE_ND);
  t.add("TRANSPOSE_CONV", import_TRANSPOSE_CONV);
}

}  // namespace oxa::tfl
