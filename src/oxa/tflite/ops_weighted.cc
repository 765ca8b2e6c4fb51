// TFLite translators: convolution (with the space-to-batch / batch-to-space form of a dilated
// convolution), transpose convolution, pooling, fully connected, resize, pad, mean, softmax,
// L2 normalisation, concatenation.
//
// Every translator follows one frame: the node is named after output 0, operands are found
// through tensor_map, `datatype` is the output tensor's type, a fused activation goes through
// activation_map, the output tensor's quantisation is copied onto the node, and the output is
// entered in tensor_map. Shape-like operands (sizes, paddings, axes) are read from constant nodes
// and get no edge. A constant data operand is either folded (np_tensor on the node) or reported
// with calc_not_implemented_message.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

using ::tflite::Operator;

// ---- the frame ----

struct Output {
  // Tensor index in the model. It is the key under which set_quantization and enter find the
  // output tensor.
  int64_t id;
  // Also becomes the name of the node that add_output_node creates, so other names derived from it
  // (a zero bias, a mean reduction) carry a suffix to stay distinct.
  std::string name;
  DType datatype;
};

// Everything is returned by value, so the result stays usable while the graph and tensor_map
// change.
Output output_of(const Flatlift& fl, const Operator& op) {
  int64_t id = fl.output_index(op, 0);
  return {id, fl.tensor_name(id), fl.tensor_dtype(id)};
}

// The node name standing for operand k (a copy: tensor_map may change while it is in use).
std::string operand(const Flatlift& fl, const Operator& op, int64_t k) { return fl.operand_node(op, k); }

// Gives a reference to the stored node, not a copy: what the batch-to-space translator sets
// through it changes the graph itself.
NodeData& node(Flatlift& fl, const std::string& name) { return fl.nxgraph->node(name); }

// Tests for a stored value, not for the op "constant". A computed node that was folded earlier
// therefore counts as a constant too, and folding can carry on through a chain of operators.
bool is_constant(const NodeData& d) { return d.contains("np_tensor"); }

// What most translators start from: the output and the data operand k.
struct Frame {
  Output out;
  std::string input_name;
  // Refers to the node inside the graph. Translators still read it after add_output_node has
  // inserted another node, so it depends on insertions leaving existing nodes in place.
  const NodeData& input_node;
};

// The data operand is operand 0 except for the transpose convolution, which passes k = 2.
Frame frame(Flatlift& fl, const Operator& op, int64_t k = 0) {
  Output out = output_of(fl, op);
  std::string name = operand(fl, op, k);
  // Has to be looked up before `name` is moved into the result.
  const NodeData& input = node(fl, name);
  return {std::move(out), std::move(name), input};
}

// The value of a shape-like operand; KeyError when its node holds no constant value.
const Tensor& value_operand(Flatlift& fl, const Operator& op, int64_t k) {
  const std::string name = operand(fl, op, k);
  const NodeData& d = node(fl, name);
  if (!is_constant(d)) {
    KeyError e("np_tensor");
    // The key alone would not tell which operand was at fault, so the note adds its position and
    // node name.
    e.add_note("operand " + std::to_string(k) + " '" + name + "' is not a constant");
    throw e;
  }
  // The reference points into the node; callers that need the numbers for longer turn them into an
  // IntList with extents.
  return d.get_tensor("np_tensor");
}

using importer::extents;

// Adds the node `out.name` with `d` (quantisation of the output tensor appended), the edges from
// `sources` in order, and enters the output in tensor_map.
NodeData& add_output_node(Flatlift& fl, const Output& out, NodeData d,
                          const std::vector<std::string>& sources) {
  // Has to happen before the move into the graph below. import_pad also counts on it, as it reads
  // the zero point back from the added node.
  fl.set_quantization(d, out.id);
  NodeData& added = importer::emit(*fl.nxgraph, out.name, std::move(d), sources);
  // From here on, operators that read this tensor find the new node through operand().
  fl.enter(out.id, out.name);
  return added;
}

void report_constant_input(const Flatlift& fl, const Operator& op, const NodeData& input) {
  // Only prints a message. The callers have already added their node, which stays in the graph and
  // is computed at run time.
  if (is_constant(input)) print_line(fill(fl.calc_not_implemented_message, fl.op_name(op)));
}

using importer::store_folded;

template <class Options>
std::string activation_of(const Flatlift& fl, const Options& o) {
  // A template because each options table is a type of its own with the same accessor; the enum is
  // passed on as a plain integer code.
  return fl.fused_activation(static_cast<int64_t>(o.fused_activation_function()));
}

void require_positive(const Flatlift& fl, const Operator& op, const char* what, int64_t h, int64_t w) {
  // Strides are divisors in same_or_valid, so a zero has to be stopped here, before any shape is
  // worked out.
  if (h <= 0 || w <= 0)
    throw ValueError("the " + fl.op_name(op) + " operator has " + what + " " + std::to_string(h) + " x " +
                     std::to_string(w) + "; both must be at least 1");
}

void require_rank(const Flatlift& fl, const Operator& op, const std::string& name, const IntList& shape,
                  std::size_t rank) {
  // Callers index the shape with fixed positions such as 1 + i and 3, which is only valid once the
  // rank has been checked.
  if (shape.size() != rank)
    throw ValueError("the " + fl.op_name(op) + " operator needs a " + std::to_string(rank) +
                     "-dimensional operand, but '" + name + "' has shape " + shape_text(shape));
}

// ---- padding rules shared by convolution and pooling ----

struct Spatial {
  // `head` is the padding before the data and `tail` the padding after it, along one spatial
  // dimension.
  int64_t out = 0, head = 0, tail = 0;
};

// SAME (padding code 0): out = ceil(in / s), the total padding split with the odd one at the
// tail. Any other code is VALID: out = trunc((in - extent) / s) + 1 and no padding. An unknown
// extent (negative) stays unknown.
Spatial same_or_valid(bool same, int64_t in, int64_t extent, int64_t stride) {
  Spatial r;
  // With an unknown extent the padding cannot be worked out either, so head and tail stay 0.
  if (in < 0) {
    r.out = -1;
    return r;
  }
  if (same) {
    // Adding stride - 1 before the integer division rounds up: in = 7 and stride = 2 give 8 / 2 =
    // 4.
    r.out = (in + stride - 1) / stride;
    // The reach of the last window minus the input. With in = 6, extent = 3 and stride = 2, out is
    // 3 and t = 2 * 2 + 3 - 6 = 1, which gives head 0 and tail 1.
    int64_t t = (r.out - 1) * stride + extent - in;
    // The total is negative when the stride skips past the end of the input: in = 6, extent = 1
    // and stride = 2 give 4 + 1 - 6 = -1. No padding is needed then.
    if (t > 0) {
      r.head = t / 2;
      r.tail = t - t / 2;
    }
  } else {
    // For example in = 7, extent = 3 and stride = 2 give 4 / 2 + 1 = 3.
    r.out = (in - extent) / stride + 1;  // C++ division truncates toward zero
  }
  return r;
}

// Widens a height and width pair to four dimensions. `edge` fills batch and channels with the
// neutral value: 1 for strides, dilations and windows, 0 for paddings.
IntList nhwc(int64_t edge, int64_t h, int64_t w) { return {edge, h, w, edge}; }

// ---- convolution ----

void import_CONV_impl(Flatlift& fl, const Operator& op, bool depthwise) {
  const Output out = output_of(fl, op);
  std::string input_name = operand(fl, op, 0);
  const NodeData* input_node = &node(fl, input_name);
  const NodeData* s2b = nullptr;
  // A convolution that reads a space-to-batch result is attached to that node's own input instead.
  // Shapes from here on are those of the unblocked data, and the block shape and paddings are
  // taken over further down.
  if (input_node->op() == "space_to_batch") {
    s2b = input_node;
    input_name = s2b->get_str("input");
    input_node = &node(fl, input_name);
  }
  // A copy of the shape before any blocking, so the batch size is the real one and not the one
  // multiplied by the block sizes.
  const IntList input_shape = input_node->output_shape();
  const std::string filt_name = operand(fl, op, 1);
  const IntList filt_shape = node(fl, filt_name).output_shape();
  // An omitted bias (index -1, or no third operand) leaves the node without `bias`.
  std::optional<std::string> bias_name;
  if (fl.has_input(op, 2)) bias_name = operand(fl, op, 2);
  // Both ranks are checked before the first fixed index into either shape, such as filt_shape[3]
  // below.
  require_rank(fl, op, input_name, input_shape, 4);
  require_rank(fl, op, filt_name, filt_shape, 4);

  // Only the batch size survives from this copy; channels and the two spatial extents are replaced
  // below.
  IntList output_shape = input_shape;
  int64_t pad_code, stride_h, stride_w, dil_h, dil_w, groups = 1;
  std::string activation;
  if (depthwise) {
    const auto& o = options<::tflite::DepthwiseConv2DOptions>(op);
    // A depthwise filter keeps its output channels in the last dimension, while an ordinary one
    // keeps them in the first.
    output_shape[3] = filt_shape[3];
    activation = activation_of(fl, o);
    const int64_t c = output_shape[3], m = o.depth_multiplier();
    // Tested before the remainder below, which would otherwise divide by zero.
    if (m <= 0)
      throw ValueError("Improper depth multiplier " + std::to_string(m) + ": it must be at least 1");
    if (c % m != 0)
      throw ValueError("Improper depth multipler for input channels" + std::string(21, ' ') +
                       std::to_string(input_shape[3]) + ", output channels " + std::to_string(c) +
                       " and depth multiplier " + std::to_string(m));
    // One group for each input channel: 32 output channels with a multiplier of 2 give 16 groups.
    groups = c / m;
    pad_code = static_cast<int64_t>(o.padding());
    stride_h = o.stride_h(), stride_w = o.stride_w();
    dil_h = o.dilation_h_factor(), dil_w = o.dilation_w_factor();
  } else {
    const auto& o = options<::tflite::Conv2DOptions>(op);
    // The filter's first dimension counts the output channels here.
    output_shape[3] = filt_shape[0];
    activation = activation_of(fl, o);
    pad_code = static_cast<int64_t>(o.padding());
    stride_h = o.stride_h(), stride_w = o.stride_w();
    dil_h = o.dilation_h_factor(), dil_w = o.dilation_w_factor();
  }
  require_positive(fl, op, "strides", stride_h, stride_w);
  require_positive(fl, op, "dilation factors", dil_h, dil_w);

  // These hold height and width only. nhwc() adds the batch and channel entries when the node is
  // filled in.
  IntList dilation = {dil_h, dil_w}, stride = {stride_h, stride_w}, head = {0, 0}, tail = {0, 0};
  if (s2b) {
    // A dilated convolution in space-to-batch form: the block shape is the dilation (times the
    // convolution's own), the space-to-batch paddings and the convolution's own padding (scaled by
    // the block) are the padding; the batch-to-space crops are taken off when that operator is
    // translated.
    const IntList& block = s2b->get_ints("dilation");
    // These lists have an entry for every input dimension, batch first, so the spatial ones are
    // read at 1 + i. The block shape has no batch entry and is read at i.
    const IntList& s2b_head = s2b->get_ints("head");
    const IntList& s2b_tail = s2b->get_ints("tail");
    if (block.size() != 2)
      throw ValueError("the convolution '" + out.name + "' reads a space-to-batch result with block shape " +
                       shape_text(block) + "; only two spatial dimensions are supported");
    // The output formula below has no division by a stride, so it holds for a stride of 1 only.
    if (stride_h != 1 || stride_w != 1)
      throw ValueError("the convolution '" + out.name +
                       "' reads a space-to-batch result with a stride other than 1, which is not supported");
    for (int i = 0; i < 2; ++i) {
      // The convolution's own dilation is kept aside because the next line overwrites the entry,
      // and the SAME padding inside the blocks still needs it.
      const int64_t k = filt_shape[1 + i], inner_dil = dilation[i];
      dilation[i] = block[i] * inner_dil;  // both at most 2^31 - 1: no overflow
      // A dilation beyond the model's own extents (32-bit) would overflow the padding and
      // output arithmetic below.
      if (dilation[i] > INT32_MAX)
        throw ValueError("the convolution '" + out.name + "' reads a space-to-batch result with block shape " +
                         shape_text(block) + ": its dilation " + std::to_string(dilation[i]) + " is too large");
      int64_t inner_head = 0, inner_tail = 0;
      if (pad_code == 0) {
        // SAME padding for stride 1, counted in rows of the blocked data: k = 3 with an own
        // dilation of 1 gives t = 2, one row on each side.
        const int64_t t = (k - 1) * inner_dil;
        inner_head = t / 2, inner_tail = t - t / 2;
      }
      // One row of blocked data stands for block[i] rows of the original, so the inner padding is
      // scaled. With block 2, a space-to-batch head of 2 and an inner head of 1, the result is 2 +
      // 2 * 1 = 4.
      head[i] = s2b_head[1 + i] + block[i] * inner_head;
      tail[i] = s2b_tail[1 + i] + block[i] * inner_tail;
      // `fd` is the filter's reach with the dilation counted in: k = 3 and dilation 2 cover 5
      // rows.
      const int64_t in = input_shape[1 + i], fd = (k - 1) * dilation[i] + 1;
      // Stride 1 output: in = 10, head = tail = 4 and fd = 5 give 10 + 8 - 5 + 1 = 14. The crops
      // are still included, and import_BATCH_TO_SPACE_ND takes them off later.
      output_shape[1 + i] = in < 0 ? -1 : in + head[i] + tail[i] - fd + 1;
    }
  } else {
    for (int i = 0; i < 2; ++i) {
      // Reach of the dilated filter, which same_or_valid takes as its window extent: 3 rows with
      // dilation 2 reach over 5.
      const int64_t fd = (filt_shape[1 + i] - 1) * dilation[i] + 1;
      Spatial r = same_or_valid(pad_code == 0, input_shape[1 + i], fd, stride[i]);
      output_shape[1 + i] = r.out, head[i] = r.head, tail[i] = r.tail;
    }
  }

  // Ordinary, depthwise and dilated convolutions all become a "conv" node; only the attributes
  // differ.
  NodeData d;
  d.set("op", std::string("conv"));
  d.set("input", input_name);
  d.set("filter", filt_name);
  if (bias_name) d.set("bias", *bias_name);
  d.set("dilation", nhwc(1, dilation[0], dilation[1]));
  d.set("stride", nhwc(1, stride[0], stride[1]));
  d.set("head", nhwc(0, head[0], head[1]));
  d.set("tail", nhwc(0, tail[0], tail[1]));
  d.set("groups", groups);
  d.set("activation", activation);
  d.set("datatype", out.datatype);
  d.set("format", std::string("nhwc"));
  d.set("output_shape", output_shape);
  // The order decides the order of the edges: data, filter, then the optional bias.
  std::vector<std::string> sources = {input_name, filt_name};
  if (bias_name) sources.push_back(*bias_name);
  // Looks up operand 0 afresh because input_node may by now point past a space-to-batch node. The
  // constant check at the end is thus made on the operand the model really gives.
  const NodeData& data_operand = node(fl, operand(fl, op, 0));
  add_output_node(fl, out, std::move(d), sources);
  // With a single group the node looks just like that of an ordinary convolution, so its name is
  // recorded to keep the two apart.
  if (depthwise && groups == 1) fl.single_channel_depthwise.insert(out.name);
  // The space-to-batch node stays for any other reader; pruning removes it once none is left.
  report_constant_input(fl, op, data_operand);
}

void import_CONV_2D(Flatlift& fl, const Operator& op) { import_CONV(fl, op, false); }
void import_DEPTHWISE_CONV_2D(Flatlift& fl, const Operator& op) { import_CONV(fl, op, true); }

// Adds a node that mainly carries data for a following convolution: import_CONV_impl reads the
// block shape from `dilation` and the paddings from `head` and `tail`, then bypasses the node.
void import_SPACE_TO_BATCH_ND(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame(fl, op);
  const IntList block = extents(value_operand(fl, op, 1), "the block shape of '" + out.name + "'");
  const Tensor& paddings = value_operand(fl, op, 2);
  const IntList& input_shape = input_node.output_shape();
  // `m` is the number of blocked dimensions, which follow directly after the batch.
  const std::size_t m = block.size();
  // These checks make the indexing below valid: the input needs a batch and m further dimensions,
  // and the paddings need one pair for each blocked dimension.
  if (m == 0 || input_shape.size() < m + 1 || paddings.shape() != Shape{static_cast<int64_t>(m), 2})
    throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': block shape " + shape_text(block) +
                     ", paddings of shape " + shape_text(paddings.shape()) + " and input shape " +
                     shape_text(input_shape) + " do not fit together");
  // Flattened row by row, so entry 2 * i is the padding before dimension i and 2 * i + 1 the
  // padding after it.
  const IntList pads = extents(paddings, "the paddings of '" + out.name + "'");
  // head / tail: the padding of every input dimension (batch and channels none).
  IntList head(input_shape.size(), 0), tail(input_shape.size(), 0);
  IntList output_shape = input_shape;
  int64_t blocks = 1;
  for (std::size_t i = 0; i < m; ++i) {
    // A block size of zero would divide by zero in the remainder below, and import_CONV_impl uses
    // these sizes as dilations.
    if (block[i] <= 0 || pads[2 * i] < 0 || pads[2 * i + 1] < 0)
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': block sizes must be positive and paddings not negative");
    head[1 + i] = pads[2 * i], tail[1 + i] = pads[2 * i + 1];
    // The product of the block sizes becomes the factor on the batch. It is built with an overflow
    // check since the sizes come straight from the model.
    if (__builtin_mul_overflow(blocks, block[i], &blocks))
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': the block shape " + shape_text(block) + " is too large");
    const int64_t in = input_shape[1 + i];
    // An unknown extent stays unknown, but its block size has already gone into the batch factor
    // above.
    if (in < 0) continue;
    // For example 10 rows padded by 2 and 2 make 14, which a block size of 2 turns into 7 rows.
    const int64_t padded = in + head[1 + i] + tail[1 + i];
    if (padded % block[i] != 0)
      throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': padded size " + std::to_string(padded) +
                       " of dimension " + std::to_string(1 + i) + " is not a multiple of the block size " +
                       std::to_string(block[i]));
    output_shape[1 + i] = padded / block[i];
  }
  // A block shape of 2 x 2 turns a batch of 1 into 4. An unknown batch is left as it is, since the
  // first test then skips the multiplication.
  if (output_shape[0] >= 0 && __builtin_mul_overflow(output_shape[0], blocks, &output_shape[0]))
    throw ValueError("SPACE_TO_BATCH_ND '" + out.name + "': the batch of the result overflows");
  // Emitted directly instead of through add_output_node: the node takes its input's datatype, and
  // no quantisation is set on it here.
  importer::emit(*fl.nxgraph, out.name,
                 NodeData{{"op", std::string("space_to_batch")}, {"input", input_name},
                          {"dilation", block}, {"head", head}, {"tail", tail},
                          {"datatype", input_node.get_dtype("datatype")},
                          {"output_shape", output_shape}},
                 {input_name});
  fl.enter(out.id, out.name);
}

// The operator that writes tensor `index` as its output 0, if any.
const Operator* producer_of(const Flatlift& fl, int64_t index) {
  // A linear scan over the model's operators that stops at the first match. Only output 0 is
  // compared, so a tensor written as a later output is not found.
  for (int64_t i = 0; i < fl.operator_count(); ++i) {
    const Operator& p = fl.operator_at(i);
    if (p.outputs() && p.outputs()->size() > 0 && p.outputs()->Get(0) == index) return &p;
  }
  return nullptr;
}

// Whether the convolution node `conv` stands for a convolution that read a space-to-batch result.
bool is_dilated_pattern(Flatlift& fl, int64_t input_index, const NodeData& conv) {
  // Tested first because it is cheap and spares the operator scan below.
  if (conv.op() != "conv") return false;
  // The convolution node names the original input and not the space-to-batch node. The link
  // between the two can only be recovered from the model's own operators.
  const Operator* p = producer_of(fl, input_index);
  if (!p) return false;
  const std::string& name = fl.op_name(*p);
  if ((name != "CONV_2D" && name != "DEPTHWISE_CONV_2D") || !fl.has_input(*p, 0)) return false;
  auto it = fl.tensor_map.find(fl.input_index(*p, 0));
  // A tensor that has no node cannot come from a space-to-batch translation.
  if (it == fl.tensor_map.end()) return false;
  const NodeData* s = fl.nxgraph->find(it->second);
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
  // Decided before any change is made. It selects between editing the convolution and leaving the
  // input node untouched.
  const bool pattern = is_dilated_pattern(fl, in_id, input_node);
  if (pattern) {
    const Tensor& crops = value_operand(fl, op, 2);
    if (crops.shape() != Shape{2, 2})
      throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': crops of shape " +
                       shape_text(crops.shape()) + " do not fit a two-dimensional convolution");
    const IntList c = extents(crops, "the crops of '" + fl.tensor_name(out_id) + "'");
    // Works on copies, so a crop refused inside the loop leaves the convolution node unchanged.
    IntList head = input_node.get_ints("head"), tail = input_node.get_ints("tail");
    IntList shape = input_node.output_shape();
    for (int i = 0; i < 2; ++i) {
      // Continuing the example with head = tail = 4 and 14 rows: crops of 2 and 2 leave head =
      // tail = 2 and 10 rows, which agrees with 10 + 4 - 5 + 1.
      head[1 + i] -= c[2 * i];
      tail[1 + i] -= c[2 * i + 1];
      // Crops larger than the padding would need negative padding. Negative crops are refused as
      // well, because subtracting them would enlarge it.
      if (c[2 * i] < 0 || c[2 * i + 1] < 0 || head[1 + i] < 0 || tail[1 + i] < 0)
        throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': crops " + shape_text(c) +
                         " exceed the padding of the convolution '" + input_name + "'");
      if (shape[1 + i] >= 0) shape[1 + i] -= c[2 * i] + c[2 * i + 1];
    }
    input_node.set("head", head);
    input_node.set("tail", tail);
    input_node.set("output_shape", shape);
  }
  // Runs in both cases. Outside the pattern the input's own shape has to agree with the recorded
  // one, and without a recorded shape nothing is compared.
  if (fl.tensor_has_shape(out_id)) {
    const IntList recorded = fl.tensor_shape(out_id);
    const IntList& ours = input_node.output_shape();
    // Starting from the rank comparison keeps the loop from indexing past the end of `recorded`.
    // An unknown extent on either side matches any size.
    bool same = recorded.size() == ours.size();
    for (std::size_t i = 0; same && i < ours.size(); ++i)
      same = recorded[i] < 0 || ours[i] < 0 || recorded[i] == ours[i];
    if (!same)
      throw ValueError("BATCH_TO_SPACE_ND '" + fl.tensor_name(out_id) + "': the model records shape " +
                       shape_text(recorded) + ", but " +
                       (pattern ? "the dilated convolution '" + input_name + "' gives "
                                : std::string("outside a dilated convolution its input '") + input_name + "' has ") +
                       shape_text(ours));
  }
  // No node is added. The output tensor is mapped to the existing node, which keeps its own name,
  // so later readers connect straight to it.
  fl.enter(out_id, input_name);
}

void import_TRANSPOSE_CONV(Flatlift& fl, const Operator& op) {
  // The operand order differs from the ordinary convolution: 0 is the output shape, 1 the filter,
  // 2 the data and 3 the optional bias.
  const auto [out, input_name, input_node] = frame(fl, op, 2);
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
    // Without a constant shape operand the shape recorded for the output tensor stands in, and a
    // warning is printed.
    print_line(fl.calc_warning_message);
    output_shape = fl.tensor_shape(out.id);
  }
  const auto& o = options<::tflite::TransposeConvOptions>(op);
  const int64_t stride_h = o.stride_h(), stride_w = o.stride_w();
  require_positive(fl, op, "strides", stride_h, stride_w);
  const IntList stride = {stride_h, stride_w};
  const std::string activation = activation_of(fl, o);
  IntList head = {0, 0}, tail = {0, 0};
  // SAME padding is derived from the requested output shape. Any other padding code leaves head
  // and tail at 0.
  if (static_cast<int64_t>(o.padding()) == 0) {
    const IntList& input_shape = input_node.output_shape();
    require_rank(fl, op, input_name, input_shape, 4);
    require_rank(fl, op, filt_name, filt_shape, 4);
    // The output shape comes from the model's data, so its rank has to be checked before it is
    // indexed below.
    require_rank(fl, op, shape_name, output_shape, 4);
    for (int i = 0; i < 2; ++i) {
      // The rows the full transposed result has beyond the output; an odd total puts the extra
      // one at the head. A negative total (output larger than the full result) is kept as is.
      // Extents computed by earlier translators can exceed 32 bits: the arithmetic is checked.
      int64_t t;
      // Computes stride * (in - 1) + filter - out step by step, each step reading the `t` that the
      // one before it wrote. With in = 4, stride = 2, filter = 3 and out = 8, t = 6 + 3 - 8 = 1.
      if (__builtin_mul_overflow(stride[i], input_shape[1 + i] - 1, &t) ||
          __builtin_add_overflow(t, filt_shape[1 + i], &t) || __builtin_sub_overflow(t, output_shape[1 + i], &t))
        throw ValueError("TRANSPOSE_CONV '" + out.name + "': the input of shape " + shape_text(input_shape) +
                         " with stride " + std::to_string(stride[i]) + " is too large");
      // Plain division would round a negative total toward zero, hence the second form: t = -3
      // gives -(4 / 2) = -2, and t = 1 gives 0.
      tail[i] = t >= 0 ? t / 2 : -((-t + 1) / 2);  // floor(t / 2)
      // Taking the rest keeps head + tail equal to t for either sign: t = 1 gives head 1, and t =
      // -3 gives head -1.
      head[i] = t - tail[i];                        // ceil(t / 2)
    }
  }

  NodeData d;
  d.set("op", std::string("transpose_conv"));
  d.set("input", input_name);
  d.set("filter", filt_name);
  d.set("dilation", IntList{1, 1, 1, 1});
  d.set("stride", nhwc(1, stride_h, stride_w));
  d.set("head", nhwc(0, head[0], head[1]));
  d.set("tail", nhwc(0, tail[0], tail[1]));
  d.set("activation", activation);
  d.set("datatype", out.datatype);
  d.set("format", std::string("nhwc"));
  d.set("output_shape", output_shape);
  if (bias_name) d.set("bias", *bias_name);
  // The shape operand is missing on purpose: its value is already in `output_shape`, so it gets no
  // edge.
  std::vector<std::string> sources = {input_name, filt_name};
  if (bias_name) sources.push_back(*bias_name);
  add_output_node(fl, out, std::move(d), sources);
  report_constant_input(fl, op, input_node);
}

// ---- pooling ----

void import_pool(Flatlift& fl, const Operator& op, const char* op_name) {
  const auto [out, input_name, input_node] = frame(fl, op);
  const IntList& input_shape = input_node.output_shape();
  // Needed before the spatial extents are read at positions 1 and 2.
  require_rank(fl, op, input_name, input_shape, 4);
  IntList output_shape = input_shape;
  const auto& o = options<::tflite::Pool2DOptions>(op);
  const std::string activation = activation_of(fl, o);
  const IntList size = {o.filter_height(), o.filter_width()}, stride = {o.stride_h(), o.stride_w()};
  // Checked together with the strides because both go into the window arithmetic of same_or_valid.
  require_positive(fl, op, "a window of", size[0], size[1]);
  require_positive(fl, op, "strides", stride[0], stride[1]);
  IntList head = {0, 0}, tail = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // The window takes the place of the filter extent, with no dilation. For 112 rows, a window of
    // 3 and stride 2, SAME gives 56 rows with t = 55 * 2 + 3 - 112 = 1, so head 0 and tail 1.
    Spatial r = same_or_valid(static_cast<int64_t>(o.padding()) == 0, input_shape[1 + i], size[i], stride[i]);
    output_shape[1 + i] = r.out, head[i] = r.head, tail[i] = r.tail;
  }
  add_output_node(fl, out,
                  NodeData{{"op", std::string(op_name)}, {"input", input_name},
                           {"size", nhwc(1, size[0], size[1])}, {"stride", nhwc(1, stride[0], stride[1])},
                           {"head", nhwc(0, head[0], head[1])}, {"tail", nhwc(0, tail[0], tail[1])},
                           {"activation", activation}, {"datatype", out.datatype},
                           {"format", std::string("nhwc")}, {"output_shape", output_shape}},
                  {input_name});
  report_constant_input(fl, op, input_node);
}

void import_AVERAGE_POOL_2D(Flatlift& fl, const Operator& op) { import_pool(fl, op, "avg_pool"); }
void import_MAX_POOL_2D(Flatlift& fl, const Operator& op) { import_pool(fl, op, "max_pool"); }

// ---- fully connected ----

constexpr double kMaxFoldWork = 1e9;

Tensor zeros_of(DType dt, Shape shape) { return Tensor(dt, std::move(shape)); }

void import_FULLY_CONNECTED(Flatlift& fl, const Operator& op) {
  const Output out = output_of(fl, op);
  const std::string a_name = operand(fl, op, 0), b_name = operand(fl, op, 1);
  const IntList a_shape = node(fl, a_name).output_shape();
  const IntList b_shape = node(fl, b_name).output_shape();
  // The weights are [units, features]; the code below reads the output width from b_shape[0] and
  // the row length from b_shape[1].
  require_rank(fl, op, b_name, b_shape, 2);
  // A may have more than two dimensions: its elements form rows of B[1] features.
  int64_t rows = -1;
  const bool known = std::all_of(a_shape.begin(), a_shape.end(), [](int64_t v) { return v >= 0; });
  // The test for a positive feature count protects the remainder and the division below.
  if (known && b_shape[1] > 0) {
    const int64_t count = shape_size(a_shape);
    if (count % b_shape[1] != 0)
      throw ValueError("FULLY_CONNECTED '" + out.name + "': the input of shape " + shape_text(a_shape) +
                       " cannot be split into rows of " + std::to_string(b_shape[1]) + " features");
    // An input of shape [2, 3, 4] holds 24 elements, which with 12 features make 2 rows.
    rows = count / b_shape[1];
  } else if (!a_shape.empty() && a_shape.size() <= 2) {
    // With an incomplete shape only the first extent can serve as the row count, and it may itself
    // be unknown. An input of higher rank keeps rows at -1.
    rows = a_shape[0];
  }
  const auto& o = options<::tflite::FullyConnectedOptions>(op);
  // keep_num_dims keeps A's leading dimensions: [..., k] gives [..., units].
  IntList output_shape = {rows, b_shape[0]};
  if (o.keep_num_dims()) {
    // The last extent has to equal the feature count, unless it is unknown. The test for an empty
    // shape comes first because back() needs an element.
    if (a_shape.empty() || (a_shape.back() >= 0 && a_shape.back() != b_shape[1]))
      throw ValueError("FULLY_CONNECTED '" + out.name + "' keeps the dimensions of its input of shape " +
                       shape_text(a_shape) + ", whose last dimension must be the " + std::to_string(b_shape[1]) +
                       " features of its weights");
    // For example an input of [2, 3, 12] with 10 units gives [2, 3, 10].
    output_shape = a_shape;
    output_shape.back() = b_shape[0];
  }

  std::string bias_name;
  if (fl.has_input(op, 2)) {
    bias_name = operand(fl, op, 2);
  } else {
    // A `linear` node made here always gets a bias. When the model has none, a constant of zeros
    // named after the output is added.
    bias_name = out.name + "_lx_linear_zeros_bias";
    const int64_t units = output_shape.back();
    // Checked before the tensor is allocated, since the number of units comes from the model's
    // weight shape.
    if (!value_fits({units}, out.datatype))
      throw ValueError("FULLY_CONNECTED '" + out.name + "': a zero bias of " + std::to_string(units) +
                       " units cannot be made (the weights of shape " + shape_text(b_shape) + " are not a "
                       "size that a model holds)");
    NodeData z;
    z.set("op", std::string("constant"));
    z.set("datatype", out.datatype);
    z.set("output_shape", IntList{units});
    z.set("np_tensor", zeros_of(out.datatype, {units}));
    // Integer outputs get quantisation data along with the bias. Scale 1 and zero point 0 make the
    // stored zeros stand for a real 0.
    if (out.datatype == DType::Int8 || out.datatype == DType::Int32 || out.datatype == DType::UInt8) {
      z.set("quant_scale", Tensor::from_vector<float>({1.0f}, {1}));
      z.set("zero_point", zeros_of(out.datatype, {1}));
      z.set("quant_axis", int64_t{0});
    }
    // Emitted without a tensor_map entry because no tensor of the model corresponds to it. It has
    // to exist before the linear node names it as a source.
    importer::emit(*fl.nxgraph, bias_name, std::move(z), {});
  }
  NodeData d;
  d.set("op", std::string("linear"));
  d.set("A", a_name);
  d.set("B", b_name);
  d.set("bias", bias_name);
  d.set("activation", activation_of(fl, o));
  d.set("datatype", out.datatype);
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), {a_name, b_name, bias_name});

  // Fold constant float operands; quantised integer values are not folded.
  const NodeData &a = node(fl, a_name), &b = node(fl, b_name), &bias = node(fl, bias_name);
  // The generated zero bias counts as a constant here. Each early return from this point leaves
  // the linear node as it is, to be computed at run time.
  if (!is_constant(a) || !is_constant(b) || !is_constant(bias)) return;
  const Tensor &av = a.get_tensor("np_tensor"), &bv = b.get_tensor("np_tensor"), &cv = bias.get_tensor("np_tensor");
  if (!is_floating(av.dtype()) || !is_floating(bv.dtype()) || !is_floating(cv.dtype())) return;
  // Tested again on the tensors themselves, because the checks above used the shapes written on
  // the nodes and were partly skipped for unknown extents.
  if (bv.ndim() != 2 || bv.shape()[1] == 0 || av.size() % bv.shape()[1] != 0)
    throw ValueError("FULLY_CONNECTED '" + out.name + "': constant operands of shapes " + shape_text(av.shape()) +
                     " and " + shape_text(bv.shape()) + " do not fit");
  // Times the number of weights, this gives the count of multiplications: 1000 rows with 1000 x
  // 1000 weights come to exactly 1e9, which is still folded.
  const int64_t rows_a = av.size() / bv.shape()[1];
  // A product too large to compute at import is left to the runtime.
  if (static_cast<double>(rows_a) * static_cast<double>(bv.size()) > kMaxFoldWork) return;
  // So is one whose result (computed in doubles) would be larger than any model holds.
  if (!value_fits({rows_a, bv.shape()[0]}, DType::Float64)) return;
  // The stated output shape is used when it is complete; otherwise the extents are taken from the
  // operands' data.
  Shape folded_shape(output_shape.begin(), output_shape.end());
  if (std::any_of(output_shape.begin(), output_shape.end(), [](int64_t v) { return v < 0; }))
    folded_shape = {rows_a, bv.shape()[0]};
  // The weights hold one row per unit, so they enter the product transposed. The reshape restores
  // any leading dimensions that keep_num_dims preserved.
  store_folded(added, kernels::add(folds::matmul_transposed(av, bv), cv).reshaped(folded_shape));
}

// ---- resize ----

template <class Options>
void import_resize(Flatlift& fl, const Operator& op, int64_t mode) {
  const auto [out, input_name, input_node] = frame(fl, op);
  const IntList& input_shape = input_node.output_shape();
  // The target size is read from a constant operand, so the spatial extents of the output are
  // known even when those of the input are not.
  const IntList size = extents(value_operand(fl, op, 1), "the size of '" + out.name + "'");
  // The first and last extents are used as batch and channels, which takes at least two
  // dimensions.
  if (input_shape.size() < 2)
    throw ValueError(fl.op_name(op) + " '" + out.name + "': the input of shape " + shape_text(input_shape) +
                     " has no batch and channel dimensions");
  // Built as batch, new size, channels: [1, 10, 10, 3] with a size of {20, 30} gives [1, 20, 30,
  // 3].
  IntList output_shape = {input_shape.front()};
  output_shape.insert(output_shape.end(), size.begin(), size.end());
  output_shape.push_back(input_shape.back());
  const auto& o = options<Options>(op);
  NodeData d;
  d.set("op", std::string("resize"));
  d.set("input", input_name);
  // 1 stands for bilinear and 0 for nearest neighbour, as passed in by the two translators below.
  d.set("mode", mode);
  d.set("align_corners", static_cast<bool>(o.align_corners()));
  d.set("half_pixel_centers", static_cast<bool>(o.half_pixel_centers()));
  d.set("datatype", out.datatype);
  d.set("output_shape", output_shape);
  add_output_node(fl, out, std::move(d), {input_name});
  report_constant_input(fl, op, input_node);
}

void import_RESIZE_BILINEAR(Flatlift& fl, const Operator& op) {
  import_resize<::tflite::ResizeBilinearOptions>(fl, op, 1);
}
void import_RESIZE_NEAREST_NEIGHBOR(Flatlift& fl, const Operator& op) {
  import_resize<::tflite::ResizeNearestNeighborOptions>(fl, op, 0);
}

// ---- pad ----

void import_pad(Flatlift& fl, const Operator& op, bool with_value) {
  const auto [out, input_name, input_node] = frame(fl, op);
  const IntList& input_shape = input_node.output_shape();
  const Tensor& paddings = value_operand(fl, op, 1);
  const auto rank = static_cast<int64_t>(input_shape.size());
  // One pair of paddings is needed for each input dimension, batch and channels included. The loop
  // below relies on this when it indexes `p`.
  if (paddings.shape() != Shape{rank, 2})
    throw ValueError(fl.op_name(op) + " '" + out.name + "': paddings of shape " + shape_text(paddings.shape()) +
                     " do not fit an input of shape " + shape_text(input_shape));
  // The pad value is kept as a plain number (an int, or a float for a floating constant).
  Value value = int64_t{0};
  if (with_value) {
    const Tensor& v = value_operand(fl, op, 2);
    // Has to come before the element 0 access below.
    if (v.size() == 0) throw ValueError("PADV2 '" + out.name + "': the pad value constant is empty");
    if (is_floating(v.dtype())) value = v.to_doubles()[0];
    else value = v.to_ints()[0];
  }
  const IntList p = extents(paddings, "the paddings of '" + out.name + "'");
  IntList head, tail, output_shape;
  // Negative paddings would crop, which a `pad` node from here does not express.
  if (std::any_of(p.begin(), p.end(), [](int64_t v) { return v < 0; }))
    throw ValueError(fl.op_name(op) + " '" + out.name + "': negative paddings " + shape_text(p) + " are not supported");
  for (int64_t i = 0; i < rank; ++i) {
    head.push_back(p[2 * i]);
    tail.push_back(p[2 * i + 1]);
    // An extent of 5 with paddings 1 and 2 becomes 8, and an unknown one stays unknown.
    output_shape.push_back(input_shape[i] < 0 ? -1 : head[i] + input_shape[i] + tail[i]);
  }
  NodeData& added =
      add_output_node(fl, out,
                      NodeData{{"op", std::string("pad")}, {"input", input_name}, {"head", head}, {"tail", tail},
                               {"value", value}, {"datatype", out.datatype}, {"output_shape", output_shape}},
                      {input_name});
  // PAD fills a quantised tensor with its zero point: the code of a real 0.
  if (!with_value && added.contains("zero_point")) {
    // This is the output tensor's zero point, put on the node by add_output_node, so it can only
    // be read after that call.
    const Tensor& zp = added.get_tensor("zero_point");
    // Replaces the 0 set earlier. An empty zero point tensor leaves that 0 in place.
    if (zp.size() > 0) added.set("value", zp.to_ints()[0]);
  }
  report_constant_input(fl, op, input_node);
}

void import_PAD(Flatlift& fl, const Operator& op) { import_pad(fl, op, false); }
void import_PADV2(Flatlift& fl, const Operator& op) { import_pad(fl, op, true); }

// ---- mean ----

void import_MEAN(Flatlift& fl, const Operator& op) {
  // Named references, not a structured binding: the lambda below reads them.
  const Frame f = frame(fl, op);
  const Output& out = f.out;
  const std::string& input_name = f.input_name;
  const NodeData& input_node = f.input_node;
  // A copy, since two different output shapes are derived from it below.
  const IntList input_shape = input_node.output_shape();
  const auto rank = static_cast<int64_t>(input_shape.size());
  IntList axes;
  for (int64_t v : value_operand(fl, op, 1).to_ints()) {
    if (v < -rank || v >= rank)
      throw ValueError("MEAN '" + out.name + "': axis " + std::to_string(v) + " is out of range for an input of " +
                       std::to_string(rank) + " dimensions");
    // Negative axes count from the end: -1 in four dimensions becomes 3.
    axes.push_back(v < 0 ? v + rank : v);
  }
  // Sorting lets unique() remove repeats, such as 3 and -1 for the same axis. A repeated axis
  // would otherwise be erased twice from the output shape.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep_dims = options<::tflite::ReducerOptions>(op).keep_dims();
  // Two results from one input: [1, 7, 7, 1280] over axes 1 and 2 gives a reduced shape of [1, 1,
  // 1, 1280] and an output shape of [1, 1280].
  IntList reduced_shape = input_shape, output_shape = input_shape;
  for (int64_t a : axes) reduced_shape[a] = 1;
  // Goes from the highest axis down, so that each erase leaves the positions of the remaining axes
  // valid.
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) output_shape.erase(output_shape.begin() + *it);

  // The reduction always drops its axes. Both branches below use it and differ only in where it
  // reads from and what follows it.
  auto mean_node = [&](const std::string& source) {
    NodeData d;
    d.set("op", std::string("mean_reduce"));
    d.set("input", source);
    d.set("axes", axes);
    d.set("datatype", out.datatype);
    d.set("output_shape", output_shape);
    return d;
  };
  // Keeping the dimensions takes two nodes: the reduction under a derived name, then a reshape
  // that puts the extents of 1 back and carries the output's name.
  if (keep_dims) {
    const std::string reduction = out.name + "_mean_reduction_lx";
    NodeData m = mean_node(input_name);
    // Set by hand because the reduction bypasses add_output_node. Its values are those of the
    // output, so it shares the output's quantisation.
    fl.set_quantization(m, out.id);
    importer::emit(*fl.nxgraph, reduction, std::move(m), {input_name});
    NodeData r;
    r.set("op", std::string("reshape"));
    r.set("input", reduction);
    r.set("datatype", out.datatype);
    r.set("output_shape", reduced_shape);
    add_output_node(fl, out, std::move(r), {reduction});
  } else {
    add_output_node(fl, out, mean_node(input_name), {input_name});
  }
  report_constant_input(fl, op, input_node);
}

// ---- softmax and L2 normalisation ----

// softmax(beta · x) along the last axis; floating inputs keep their type, others give float64.
Tensor softmax_last_axis(const Tensor& x, double beta) {
  const std::vector<double> v = x.to_doubles();
  std::vector<double> r(v.size());
  // A scalar has no last axis and is treated as a single run of one element.
  const int64_t inner = x.ndim() == 0 ? 1 : x.shape().back();
  // Each pass handles one run along the last axis. The test on `inner` keeps the loop from
  // standing still when that axis is empty.
  for (std::size_t start = 0; inner > 0 && start < v.size(); start += inner) {
    double hi = -INFINITY;
    // The largest scaled value of the run is subtracted in the exponent below. Each exponential
    // then stays at or below 1 and cannot overflow.
    for (int64_t k = 0; k < inner; ++k) hi = std::max(hi, beta * v[start + k]);
    double sum = 0.0;
    // Stores and sums in one step. Inputs 1000 and 1001 with beta 1 become exp(-1) and exp(0), and
    // the division gives about 0.27 and 0.73 where exp(1000) itself would overflow.
    for (int64_t k = 0; k < inner; ++k) sum += r[start + k] = std::exp(beta * v[start + k] - hi);
    for (int64_t k = 0; k < inner; ++k) r[start + k] /= sum;
  }
  Tensor out = Tensor::from_vector<double>(r, x.shape());
  return is_floating(x.dtype()) ? kernels::cast(out, x.dtype()) : out;
}

void import_SOFTMAX(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame(fl, op);
  const IntList output_shape = input_node.output_shape();
  const double beta = options<::tflite::SoftmaxOptions>(op).beta();
  NodeData d;
  d.set("op", std::string("softmax"));
  d.set("x", input_name);
  // The last axis, held at 0 for a scalar, where rank - 1 would be -1.
  d.set("axes", IntList{std::max<int64_t>(static_cast<int64_t>(output_shape.size()) - 1, 0)});
  d.set("beta", beta);
  d.set("datatype", out.datatype);
  d.set("format", std::string("none"));
  d.set("output_shape", output_shape);
  NodeData& added = add_output_node(fl, out, std::move(d), {input_name});
  // A constant input is folded here and not reported, so no message is printed for it.
  if (is_constant(input_node)) added.set("np_tensor", softmax_last_axis(input_node.get_tensor("np_tensor"), beta));
}

// The output has the input's shape. A constant operand is only reported, not folded.
void import_L2_NORMALIZATION(Flatlift& fl, const Operator& op) {
  const auto [out, input_name, input_node] = frame(fl, op);
  NodeData d;
  d.set("op", std::string("l2_normalization"));
  d.set("x", input_name);
  d.set("datatype", out.datatype);
  d.set("output_shape", input_node.output_shape());
  add_output_node(fl, out, std::move(d), {input_name});
  report_constant_input(fl, op, input_node);
}

// ---- concatenation ----

// The constant operands joined along `axis` (in their common type); their extents off the axis
// must agree.
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, const std::string& name) {
  for (const Tensor& p : parts) {
    Shape s = p.shape(), ref = parts[0].shape();
    if (s.size() != ref.size() || axis >= static_cast<int64_t>(s.size())) continue;  // refused by the fold
    // Blanking the joined axis in both copies lets a plain comparison cover all the other extents:
    // [2, 3] and [4, 3] along axis 0 both become [0, 3] and pass.
    s[axis] = ref[axis] = 0;
    if (s != ref)
      throw ValueError("concatenation '" + name + "': the extents of constants of shapes " +
                       shape_text(parts[0].shape()) + " and " + shape_text(p.shape()) +
                       " differ outside the concatenation axis");
  }
  return folds::concatenate(parts, axis);
}

void import_CONCATENATION(Flatlift& fl, const Operator& op) {
  const Output out = output_of(fl, op);
  StrList values;
  const auto count = static_cast<int64_t>(fl.op_inputs(op).size());
  // The same node name may appear more than once, and the order is kept because it fixes the order
  // of the joined values.
  for (int64_t i = 0; i < count; ++i) values.push_back(operand(fl, op, i));
  // Has to come before values[0] is read below.
  if (values.empty()) throw ValueError("CONCATENATION '" + out.name + "' has no operands");
  const auto& o = options<::tflite::ConcatenationOptions>(op);
  const std::string activation = activation_of(fl, o);
  // Starts as a copy of the first operand's shape; the loop below then adds the other operands'
  // extents along the axis.
  IntList output_shape = node(fl, values[0]).output_shape();
  const auto rank = static_cast<int64_t>(output_shape.size());
  int64_t axis = o.axis();
  // Accepts negative axes down to -rank. Operands without dimensions fail for any axis.
  if (axis < -rank || axis >= rank)
    throw ValueError("CONCATENATION '" + out.name + "': axis " + std::to_string(axis) +
                     " is out of range for operands of " + std::to_string(rank) + " dimensions");
  if (axis < 0) axis += rank;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const IntList& s = node(fl, values[i]).output_shape();
    if (static_cast<int64_t>(s.size()) != rank)
      throw ValueError("CONCATENATION '" + out.name + "': operand '" + values[i] + "' of shape " + shape_text(s) +
                       " has not the " + std::to_string(rank) + " dimensions of the first");
    // One unknown extent makes the total unknown, and it stays so for the remaining operands: 3,
    // -1 and 4 give -1, not 2 or 7.
    if (output_shape[axis] < 0 || s[axis] < 0)
      output_shape[axis] = -1;
    else if (__builtin_add_overflow(output_shape[axis], s[axis], &output_shape[axis]))
      throw ValueError("CONCATENATION '" + out.name + "': the concatenated extent is too large");
  }
  NodeData d;
  d.set("op", std::string("concat"));
  d.set("values", values);
  d.set("axis", axis);
  d.set("activation", activation);
  d.set("datatype", out.datatype);
  d.set("output_shape", output_shape);
  // Added before folding is tried, so the concat node is complete even when one of the returns
  // below ends the function early.
  NodeData& added = add_output_node(fl, out, std::move(d), values);
  std::vector<Tensor> parts;
  for (const auto& v : values) {
    const NodeData& n = node(fl, v);
    // A single operand without a value rules out folding, and the node is left to the runtime.
    if (!is_constant(n)) return;
    parts.push_back(n.get_tensor("np_tensor"));
  }
  // One constant read many times can join into a value larger than any model holds: left to
  // the runtime. (At most 2^31 parts of fewer than 2^31 elements each: the sum cannot overflow.)
  int64_t elements = 0;
  for (const Tensor& p : parts) elements += p.size();
  if (!value_fits({elements}, DType::Float64)) return;
  // The joined type is needed for the next test, so the join is made before the activation is
  // considered.
  Tensor joined = concatenate(parts, axis, out.name);
  // Integer (quantised) values under an activation are left to the runtime.
  if (activation != "linear" && !is_floating(joined.dtype())) return;
  store_folded(added, std::move(joined));
}

}  // namespace

// Stands outside the anonymous namespace so that other source files can call it; the two
// convolution translators above go through it as well.
void import_CONV(Flatlift& fl, const Operator& op, bool depthwise) { import_CONV_impl(fl, op, depthwise); }

// None of these names appears in register_unsupported, so the two functions never add the same
// operator twice. A translator that moves here has to leave that list.
void register_weighted(OpTable& t) {
  t.add("AVERAGE_POOL_2D", import_AVERAGE_POOL_2D);
  t.add("CONCATENATION", import_CONCATENATION);
  t.add("CONV_2D", import_CONV_2D);
  t.add("DEPTHWISE_CONV_2D", import_DEPTHWISE_CONV_2D);
  t.add("FULLY_CONNECTED", import_FULLY_CONNECTED);
  t.add("L2_NORMALIZATION", import_L2_NORMALIZATION);
  t.add("MAX_POOL_2D", import_MAX_POOL_2D);
  t.add("RESIZE_BILINEAR", import_RESIZE_BILINEAR);
  t.add("SOFTMAX", import_SOFTMAX);
  t.add("PAD", import_PAD);
  t.add("BATCH_TO_SPACE_ND", import_BATCH_TO_SPACE_ND);
  t.add("SPACE_TO_BATCH_ND", import_SPACE_TO_BATCH_ND);
  t.add("MEAN", import_MEAN);
  t.add("PADV2", import_PADV2);
  t.add("TRANSPOSE_CONV", import_TRANSPOSE_CONV);
  t.add("RESIZE_NEAREST_NEIGHBOR", import_RESIZE_NEAREST_NEIGHBOR);
}

}  // namespace oxa::tfl
