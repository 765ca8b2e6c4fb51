// Weighted and windowed translators: Conv, the pools and ReduceMean, BatchNormalization, Gemm,
// MatMul and Pad.
// Nodes keep the ONNX layout ([N, C, H, W], filters [O, I/groups, kH, kW], two-entry window
// lists); the clean-up passes bring them into the system's forms.
#include <algorithm>
#include <cmath>
#include <utility>

#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/shapes/shapes.h"

namespace oxa::protolift {

namespace {

// Two-entry [height, width] list from an attribute; ValueError for another length.
IntList pair_attr(const NodeAttrs& a, std::string_view key, IntList fallback) {
  IntList v = a.read.get_ints(key, fallback);
  if (v.size() != 2)
    throw ValueError(a.read.describe(key) + " is " + shape_text(v) + "; only 2-D windows are supported");
  return v;
}

// head/tail from "pads" ([top, left, bottom, right]); ValueError for another length, a negative
// amount, or one outside the range of tensor extents (the file holds 32-bit amounts, and later
// steps add the amounts of a pad in front to them).
void read_pads(const NodeAttrs& a, IntList& head, IntList& tail) {
  IntList pads = a.read.get_ints("pads", {0, 0, 0, 0});
  if (pads.size() != 4)
    throw ValueError(a.read.describe("pads") + " is " + shape_text(pads) + "; only 2-D windows are supported");
  for (int64_t p : pads)
    if (p < 0) throw ValueError(a.read.describe("pads") + " is " + shape_text(pads) + ", with a negative amount");
  importer::extents(pads, a.read.describe("pads"));
  head = {pads[0], pads[1]};
  tail = {pads[2], pads[3]};
}

// The arithmetic of a window over its input: extents, paddings, taps, strides and dilations come
// from the model, any of them up to 2^63 - 1, so each sum and product is checked. A result past
// the 64-bit range is a ValueError naming the node and what it was given: "node 'y' (Conv): its
// window [3, 3] of strides [1, 1], dilations [d, 1] and pads [0, 0, 0, 0] over the input
// [1, 1, 8, 8] passes the 64-bit integer range".
class WindowArithmetic {
 public:
  WindowArithmetic(const Protolift& pl, const ::onnx::NodeProto& node, const IntList& in, const IntList& window,
                   const IntList& stride, const IntList& dilation, const IntList& head, const IntList& tail)
      : node_("node '" + pl.output_name(node) + "' (" + node.op_type() + ")"), in_(in), window_(window),
        stride_(stride), dilation_(dilation), head_(head), tail_(tail) {}

  int64_t add(int64_t x, int64_t y) const {
    int64_t r = 0;
    if (__builtin_add_overflow(x, y, &r)) overflow();
    return r;
  }
  int64_t sub(int64_t x, int64_t y) const {
    int64_t r = 0;
    if (__builtin_sub_overflow(x, y, &r)) overflow();
    return r;
  }
  int64_t mul(int64_t x, int64_t y) const {
    int64_t r = 0;
    if (__builtin_mul_overflow(x, y, &r)) overflow();
    return r;
  }
  // How far a window of `k` taps `dilation` apart reaches: (k - 1) * dilation + 1.
  int64_t reach(int64_t k, int64_t dilation) const { return add(mul(sub(k, 1), dilation), 1); }
  // The input's extent with its padding.
  int64_t padded(int64_t in, int64_t head, int64_t tail) const { return add(add(in, head), tail); }

 private:
  [[noreturn]] void overflow() const {
    throw ValueError(node_ + ": its window " + shape_text(window_) + " of strides " + shape_text(stride_) +
                     ", dilations " + shape_text(dilation_) + " and pads " +
                     shape_text({head_[0], head_[1], tail_[0], tail_[1]}) + " over the input " + shape_text(in_) +
                     " passes the 64-bit integer range");
  }
  // What the message shows: the node, and the values as it gave them.
  std::string node_;
  IntList in_, window_, stride_, dilation_, head_, tail_;
};

// SAME_UPPER / SAME_LOWER: the output is ceil(in / stride), the padding split around the input.
void auto_pad(const NodeAttrs& a, const WindowArithmetic& arith, const IntList& in, const IntList& k, const IntList& stride,
              const IntList& dilation, IntList& head, IntList& tail) {
  const std::string mode = a.read.get_str("auto_pad", "NOTSET");
  a.read.one_of("auto_pad", mode, {"NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"});
  if (mode == "VALID") head = tail = {0, 0};
  if (mode != "SAME_UPPER" && mode != "SAME_LOWER") return;
  for (int i = 0; i < 2; ++i) {
    if (in[i] < 0) throw ValueError(a.read.describe("auto_pad") + " needs a known input extent");
    const int64_t extent = arith.reach(k[i], dilation[i]);
    // same_padding computes in + stride - 1, and the last window's end, at most in + extent.
    arith.add(in[i], stride[i]);
    arith.add(in[i], extent);
    const auto p = shapes::same_padding(in[i], extent, stride[i], mode == "SAME_LOWER");
    head[i] = p.head;
    tail[i] = p.tail;
  }
}

int64_t window_out(const WindowArithmetic& arith, int64_t in, int64_t head, int64_t tail, int64_t k, int64_t stride,
                   int64_t dilation) {
  if (in < 0) return -1;
  const int64_t span = arith.sub(arith.padded(in, head, tail), arith.reach(k, dilation));
  if (span < 0) throw ValueError("the window is larger than its padded input");
  return span / stride + 1;
}

void check_positive(const NodeAttrs& a, std::string_view key, const IntList& v) {
  for (int64_t e : v)
    if (e < 1) throw ValueError(a.read.describe(key) + " is " + shape_text(v) + "; entries must be positive");
}

const IntList& image_shape(const Protolift& pl, const ::onnx::NodeProto& node, const std::string& x) {
  const IntList& s = pl.graph()->node(x).output_shape();
  if (s.size() != 4)
    throw ValueError("node '" + pl.output_name(node) + "' (" + node.op_type() + ") reads '" + x + "' of shape " +
                     shape_text(s) + "; only 2-D images [N, C, H, W] are supported");
  return s;
}

// The conv node of data operand `xi` and filter operand `wi`, in the ONNX layout.
NodeData conv_node(Protolift& pl, const ::onnx::NodeProto& node, int xi, int wi) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, xi);
  const std::string& w = producer(pl, node, wi);
  NodeAttrs a(pl, node);
  const IntList& in = image_shape(pl, node, x);
  const IntList& ws = pl.graph()->node(w).output_shape();
  if (ws.size() != 4)
    throw ValueError("filter '" + w + "' of node '" + name + "' has shape " + shape_text(ws) + ", not [O, I, kH, kW]");
  IntList dilation = pair_attr(a, "dilations", {1, 1});
  IntList stride = pair_attr(a, "strides", {1, 1});
  check_positive(a, "dilations", dilation);
  check_positive(a, "strides", stride);
  IntList head, tail;
  read_pads(a, head, tail);
  const int64_t groups = a.read.get_int("group", 1);
  if (groups < 1) throw ValueError(a.read.describe("group") + " is " + std::to_string(groups));
  // Each of the groups reads ws[1] input channels and writes ws[0] / groups output channels.
  int64_t channels = 0;
  const bool overflows = __builtin_mul_overflow(ws[1], groups, &channels);
  if (ws[0] % groups != 0 || (in[1] >= 0 && (overflows || in[1] != channels)))
    throw ValueError("node '" + name + "' (" + node.op_type() + "): filter " + shape_text(ws) + " in " +
                     std::to_string(groups) + " groups does not fit input " + shape_text(in));
  const IntList k = {ws[2], ws[3]};
  // The window is the filter's; a kernel_shape that says otherwise contradicts the weights.
  if (a.read.has("kernel_shape") && a.read.get_ints("kernel_shape") != k)
    throw ValueError(a.read.describe("kernel_shape") + " is " + shape_text(a.read.get_ints("kernel_shape")) +
                     ", but its filter '" + w + "' of shape " + shape_text(ws) + " has the window " + shape_text(k));
  const WindowArithmetic arith(pl, node, in, k, stride, dilation, head, tail);
  auto_pad(a, arith, {in[2], in[3]}, k, stride, dilation, head, tail);
  IntList out = {in[0], ws[0], window_out(arith, in[2], head[0], tail[0], k[0], stride[0], dilation[0]),
                 window_out(arith, in[3], head[1], tail[1], k[1], stride[1], dilation[1])};
  NodeData d;
  d.set("op", std::string("conv"));
  d.set("input", x);
  d.set("filter", w);
  d.set("dilation", dilation);
  d.set("stride", stride);
  d.set("head", head);
  d.set("tail", tail);
  d.set("groups", groups);
  d.set("datatype", pl.graph()->node(x).at("datatype"));
  d.set("format", std::string("nchw"));
  d.set("output_shape", out);
  return d;
}

void import_Conv(Protolift& pl, const ::onnx::NodeProto& node) {
  NodeData d = conv_node(pl, node, 0, 1);
  if (has_input(node, 2)) d.set("bias", producer(pl, node, 2));
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_QLinearConv(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeData d = conv_node(pl, node, 0, 3);
  // The data and the output take one scale and zero point, the filter one or one per output
  // channel: checked before any of them is multiplied or set.
  const int64_t channels = d.output_shape()[1];
  for (const auto& [scale, count] : {std::pair{1, int64_t{1}}, {4, channels}, {6, int64_t{1}}}) {
    quant_scale(pl, node, scale, count);
    quant_zero(pl, node, scale + 1, count);
  }
  // The result is of its zero point's type, which may be the other 8-bit type than the data's.
  Tensor y_zero = quant_zero(pl, node, 7);
  d.set("datatype", y_zero.dtype());
  d.update(quantisation_keys({quant_scale(pl, node, 6), std::move(y_zero)}));
  const Tensor x_scale = quant_scale(pl, node, 1);
  const Tensor w_scale = quant_scale(pl, node, 4);
  // The data and the filter as this convolution reads them.
  const std::vector<DeclaredInput> in = declared_inputs(node);
  d.set("input", read_operand(pl, node, in[0]));
  d.set("filter", read_operand(pl, node, in[1]));
  std::string bias;
  if (node.input_size() == 9 && has_input(node, 8)) {
    bias = producer(pl, node, 8);
    // A bias another node reads already gets a copy of its own: its scale is this
    // convolution's.
    if (pl.graph()->out_degree(bias) > 0) {
      const std::string copy = pl.names().fresh(*pl.graph(), bias);
      NodeData attrs = pl.graph()->node(bias);
      pl.graph()->add_node(copy, std::move(attrs));
      bias = copy;
    }
    d.set("bias", bias);
  }
  importer::emit(*pl.graph(), name, std::move(d));
  if (!bias.empty()) {
    NodeData& b = pl.graph()->node(bias);
    Tensor scale = kernels::mul(x_scale, w_scale);
    Tensor zero = kernels::cast(Tensor(DType::Int32, scale.shape()), b.get_dtype("datatype"));
    b.update(quantisation_keys({std::move(scale), std::move(zero)}));
  }
}

// The pool of `x` (input 0 unless given: the quantised pools read a re-reading of it), NCHW data
// or (`channels_last`) NHWC. A pad that counts padded cells fills with a real 0: the zero point's
// code when `x` is quantised.
void pool(Protolift& pl, const ::onnx::NodeProto& node, const std::string& op, bool average, std::string x = {},
          bool channels_last = false) {
  const std::string& name = pl.output_name(node);
  if (x.empty()) x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  const IntList in = image_shape(pl, node, x);
  IntList size = pair_attr(a, "kernel_shape", {1, 1});
  IntList stride = pair_attr(a, "strides", {1, 1});
  check_positive(a, "kernel_shape", size);
  check_positive(a, "strides", stride);
  const IntList dilation = pair_attr(a, "dilations", {1, 1});
  if (dilation != IntList{1, 1})
    throw ValueError(a.read.describe("dilations") + " is " + shape_text(dilation) + "; dilated pooling is not supported");
  IntList head, tail;
  read_pads(a, head, tail);
  // The height and width: dimensions h and h + 1.
  const std::size_t h = channels_last ? 1 : 2;
  const WindowArithmetic arith(pl, node, in, size, stride, dilation, head, tail);
  auto_pad(a, arith, {in[h], in[h + 1]}, size, stride, {1, 1}, head, tail);
  // Output extents. Rounding up adds a window, which padding after the input (beyond the model's
  // own) must reach; a last window that would start in the model's trailing padding is dropped,
  // and a window longer than the padded input still gives one output.
  const bool ceil_mode = a.read.get_int("ceil_mode", 0) != 0;
  IntList out = in, extra = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    if (in[h + i] < 0) {
      out[h + i] = -1;
      continue;
    }
    const int64_t padded = arith.padded(in[h + i], head[i], tail[i]);
    const int64_t span = arith.sub(padded, size[i]);
    int64_t o = (ceil_mode && span > 0 ? arith.sub(arith.add(span, stride[i]), 1) : span) / stride[i] + 1;
    if (ceil_mode && o > 1 && arith.mul(o - 1, stride[i]) >= arith.add(in[h + i], head[i])) --o;
    if (o < 1 || (!ceil_mode && span < 0))
      throw ValueError("node '" + name + "': the window is larger than its padded input");
    extra[i] = std::max<int64_t>(arith.sub(arith.add(arith.mul(o - 1, stride[i]), size[i]), padded), 0);
    out[h + i] = o;
  }
  std::string input = x;
  if (average && a.read.get_int("count_include_pad", 0) != 0 && (head != IntList{0, 0} || tail != IntList{0, 0})) {
    // Padded cells count in the averages: an explicit zero pad, then a pool without padding.
    const std::string pad = pl.names().fresh(*pl.graph(), name + "_lx_pad");
    IntList padded = in, pad_head(4, 0), pad_tail(4, 0);
    for (std::size_t i = 0; i < 2; ++i) {
      padded[h + i] = in[h + i] < 0 ? -1 : arith.padded(in[h + i], head[i], tail[i]);
      pad_head[h + i] = head[i];
      pad_tail[h + i] = tail[i];
    }
    NodeData p;
    p.set("op", std::string("pad"));
    p.set("input", x);
    p.set("head", pad_head);
    p.set("tail", pad_tail);
    p.set("value", 0.0);
    p.set("datatype", xd.at("datatype"));
    p.set("format", xd.at("format"));
    p.set("output_shape", padded);
    // Codes stand for real values: their pad is the zero point's code (the pad moves the codes,
    // and holds their quantisation: carry_codes). A float operand (a dequant's result, which keeps
    // the parameters it read its codes with) pads with 0 itself.
    if (is_integer(xd.get_dtype("datatype")) && xd.contains("quant_scale") && xd.contains("zero_point")) {
      const Tensor& zero = xd.get_tensor("zero_point");
      if (zero.size() != 1)
        throw ValueError("node '" + name + "' (" + node.op_type() + ") pads '" + x + "', quantised per channel, with its "
                         "zero points: the pad layer holds one value");
      p.set("value", zero.to_ints()[0]);
    }
    importer::emit(*pl.graph(), pad, std::move(p));
    input = pad;
    head = tail = {0, 0};
  }
  // The cells added for rounding up never count.
  for (int i = 0; i < 2; ++i) tail[i] = arith.add(tail[i], extra[i]);
  NodeData d;
  d.set("op", op);
  d.set("input", input);
  d.set("size", size);
  d.set("stride", stride);
  d.set("head", head);
  d.set("tail", tail);
  d.set("datatype", xd.at("datatype"));
  // ONNX pools NCHW data, whatever its producer's label (as Conv does).
  d.set("format", std::string(channels_last ? "nhwc" : "nchw"));
  d.set("output_shape", out);
  importer::emit(*pl.graph(), name, std::move(d));
}

void import_AveragePool(Protolift& pl, const ::onnx::NodeProto& node) { pool(pl, node, "avg_pool", true); }
void import_MaxPool(Protolift& pl, const ::onnx::NodeProto& node) { pool(pl, node, "max_pool", false); }

void import_GlobalAveragePool(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList in = image_shape(pl, node, x);
  if (in[2] < 0 || in[3] < 0)
    throw ValueError("node '" + pl.output_name(node) + "' (GlobalAveragePool) needs a known input extent");
  NodeData d;
  d.set("op", std::string("avg_pool"));
  d.set("input", x);
  d.set("size", IntList{in[2], in[3]});
  d.set("stride", IntList{1, 1});
  d.set("head", IntList{0, 0});
  d.set("tail", IntList{0, 0});
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string("nchw"));
  d.set("output_shape", IntList{in[0], in[1], 1, 1});
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_ReduceMean(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  const IntList& in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  // The axes: an attribute before operator set 18, the second input from 18 on.
  IntList axes;
  const IntList given = has_input(node, 1) ? pl.parameter(node, 1).to_ints() : a.read.get_ints("axes", {});
  for (int64_t v : given) axes.push_back(normal_axis(a, "axes", v, r));
  if (axes.empty()) {
    // Without axes every axis is reduced, or none with noop_with_empty_axes (operator set 18).
    if (a.read.get_int("noop_with_empty_axes", 0) != 0) {
      import_Identity(pl, node);
      return;
    }
    for (int64_t k = 0; k < r; ++k) axes.push_back(k);
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep = a.read.get_int("keepdims", 1) != 0;
  IntList out = in;
  Value format = xd.at("format");
  if (keep) {
    for (int64_t ax : axes) out[static_cast<std::size_t>(ax)] = 1;
  } else {
    format = std::string("none");
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
  }
  NodeData d;
  d.set("op", std::string("mean_reduce"));
  d.set("input", x);
  d.set("axes", axes);
  d.set("keep_dims", keep);
  d.set("datatype", xd.at("datatype"));
  d.set("format", format);
  d.set("output_shape", out);
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

// BatchNormalization with statistics per element (spatial 0, before operator set 9): each of
// shape [C, D1, …] as the data after its batch, (x − mean) / √(variance + epsilon) · scale + B is
// x · factor + shift of two constants of that shape, which broadcast onto the data as ONNX reads
// them and are laid out with it. Statistics known only at run time are refused.
void per_element_batchnorm(Protolift& pl, const ::onnx::NodeProto& node, const NodeAttrs& a, float epsilon) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList& shape = xd.output_shape();
  const IntList each(shape.begin() + (shape.empty() ? 0 : 1), shape.end());
  static constexpr const char* kStatistic[] = {"scale", "B", "mean", "var"};
  Tensor stats[4];
  for (int k = 0; k < 4; ++k) {
    const std::string& p = producer(pl, node, k + 1);
    const Tensor* v = value_of(pl.graph()->node(p));
    if (!v || !is_floating(v->dtype()))
      throw ValueError(a.read.describe("spatial") + " is 0, and its " + kStatistic[k] + " '" + p +
                       "' is not a constant of floats: statistics per element are converted from constants only");
    const IntList s(v->shape().begin(), v->shape().end());
    const auto fits = kernels::broadcast_rule(Shape(each.begin(), each.end()), v->shape(), false);
    if (s.size() != each.size() || !fits || IntList(fits->begin(), fits->end()) != each)
      throw ValueError(a.read.describe("spatial") + " is 0, and its " + kStatistic[k] + " '" + p + "' of shape " +
                       shape_text(s) + " does not run along the data's dimensions after the batch " + shape_text(each));
    pl.budget()->require(s, DType::Float64, "node '" + name + "' (BatchNormalization): its " + kStatistic[k]);
    stats[k] = kernels::cast(*v, DType::Float64);
  }
  // (the steps of the arithmetic below, each at most of the data's shape after its batch)
  for (int k = 0; k < 5; ++k) pl.budget()->require(each, DType::Float64, "node '" + name + "' (BatchNormalization)");
  const Tensor eps = Tensor::from_vector<double>({static_cast<double>(epsilon)}, {1});
  const Tensor factor = kernels::mul(stats[0], kernels::divide(Tensor::from_vector<double>({1.0}, {1}),
                                                               folds::sqrt(kernels::add(stats[3], eps))));
  const Tensor shift = kernels::sub(stats[1], kernels::mul(stats[2], factor));
  auto add_constant = [&](const Tensor& t, const std::string& what) {
    const IntList s(t.shape().begin(), t.shape().end());
    pl.budget()->require(s, DType::Float32, "node '" + name + "' (BatchNormalization): its " + what);
    const std::string c = pl.names().fresh(*pl.graph(), name + "_lx_" + what);
    pl.graph()->add_node(c, constant_node(kernels::cast(t, DType::Float32)));
    return c;
  };
  const std::string f = add_constant(factor, "factor"), b = add_constant(shift, "shift");
  auto arithmetic = [&](const std::string& n, const char* op, const std::string& lhs, const std::string& rhs) {
    NodeData d;
    d.set("op", std::string(op));
    d.set("x", lhs);
    d.set("y", rhs);
    d.set("datatype", xd.at("datatype"));
    d.set("format", xd.at("format"));
    d.set("output_shape", shape);
    importer::emit(*pl.graph(), n, std::move(d), {lhs, rhs});
  };
  const std::string scaled = pl.names().fresh(*pl.graph(), name + "_lx_scaled");
  arithmetic(scaled, "mul", x, f);
  arithmetic(name, "add", scaled, b);
}

void import_BatchNormalization(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  // In training mode the statistics come from the batch, not from the mean and variance operands:
  // training_mode from operator set 14, before 7 is_test 0 with the training outputs named.
  if (a.read.get_int("training_mode", 0) != 0)
    throw ValueError(a.read.describe("training_mode") + " is 1; only inference with the stored statistics is supported");
  const bool training_outputs =
      std::any_of(node.output().begin() + std::min(node.output_size(), 1), node.output().end(),
                  [](const std::string& o) { return !o.empty(); });
  if (pl.opset() < 7 && training_outputs && a.read.get_int("is_test", 0) == 0)
    throw ValueError(a.read.describe("is_test") + " is 0 and the node gives the running statistics (training); "
                     "only inference with the stored statistics is supported");
  const float epsilon = static_cast<float>(a.read.get_float("epsilon", 1e-5));
  if (pl.opset() < 9 && a.read.get_int("spatial", 1) == 0) {
    per_element_batchnorm(pl, node, a, epsilon);
    return;
  }
  const std::string scale = producer(pl, node, 1), offset = producer(pl, node, 2);
  const std::string mean = producer(pl, node, 3), variance = producer(pl, node, 4);
  const std::string eps = pl.names().fresh(*pl.graph(), name + "_bn_epsilon_lx");
  pl.graph()->add_node(eps, constant_node(Tensor::from_vector<float>({epsilon}, {1})));
  const NodeData& xd = pl.graph()->node(x);
  // The statistics run along axis 1. A 4-D input becomes NHWC, where [C] runs along the channels
  // (format.md §4); any other rank above 2 keeps its layout, where [C] would run along the last
  // axis: the statistics are read as [C, 1, …] instead.
  const std::size_t rank = xd.output_shape().size();
  std::string stats[4] = {scale, offset, mean, variance};
  if (rank > 2 && rank != 4) {
    for (std::string& st : stats) {
      IntList shape = pl.graph()->node(st).output_shape();
      if (shape.size() != 1) continue;
      shape.resize(rank - 1, 1);
      const std::string r = pl.names().fresh(*pl.graph(), st + "_lx_per_channel");
      add_reshape(pl, r, st, std::move(shape));
      st = r;
    }
  }
  NodeData d;
  d.set("op", std::string("batch_normalization"));
  d.set("input", x);
  d.set("scale", stats[0]);
  d.set("offset", stats[1]);
  d.set("mean", stats[2]);
  d.set("variance", stats[3]);
  d.set("epsilon", eps);
  d.set("datatype", xd.at("datatype"));
  // Normalised per channel, axis 1: NCHW for images, whatever the producer's label.
  d.set("format", xd.output_shape().size() == 4 ? Value(std::string("nchw")) : xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.graph(), name, std::move(d), {x, stats[0], stats[1], stats[2], stats[3], eps});
}

// A constant operand scaled by `factor` (alpha of B, beta of C), under a new name; ValueError
// when the operand has no value known at import time.
std::string scaled(Protolift& pl, const ::onnx::NodeProto& node, int k, double factor, std::string_view what) {
  const std::string& name = producer(pl, node, k);
  const Tensor* t = value_of(pl.graph()->node(name));
  if (!t || !is_floating(t->dtype())) {
    ValueError e("node '" + pl.output_name(node) + "' (Gemm): " + std::string(what) + " other than 1 needs a constant float " +
                 (k == 1 ? "B" : "C"));
    if (pl.cut_input(name)) throw_with_note(std::move(e), "'" + name + "' is an input of the cut (subgraph_names)");
    throw e;
  }
  pl.budget()->require(t->shape(), t->dtype(), "node '" + pl.output_name(node) + "' (Gemm): " + std::string(what) + " times " + (k == 1 ? "B" : "C"));
  Tensor f = kernels::cast(Tensor::scalar<double>(factor), t->dtype());
  Tensor product = kernels::mul(*t, f);
  const std::string out = pl.names().fresh(*pl.graph(), name + "_lx_" + std::string(what));
  pl.graph()->add_node(out, constant_node(std::move(product)));
  return out;
}

// The error for a product whose operands of shapes `as` and `bs` meet at inner extents that differ.
ValueError inner_extents_differ(const Protolift& pl, const ::onnx::NodeProto& node, const IntList& as,
                                const IntList& bs) {
  return ValueError("node '" + pl.output_name(node) + "' (" + node.op_type() + "): inner extents of " + shape_text(as) +
                    " and " + shape_text(bs) + " differ");
}

void import_Gemm(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  const std::string& A = producer(pl, node, 0);
  std::string B = producer(pl, node, 1);
  const bool ta = a.read.get_int("transA", 0) != 0, tb = a.read.get_int("transB", 0) != 0;
  const IntList& as = pl.graph()->node(A).output_shape();
  const IntList& bs = pl.graph()->node(B).output_shape();
  if (as.size() != 2 || bs.size() != 2)
    throw ValueError("node '" + name + "' (Gemm) multiplies " + shape_text(as) + " by " + shape_text(bs) +
                     "; both must be matrices");
  const int64_t ka = ta ? as[0] : as[1], kb = tb ? bs[1] : bs[0];
  if (ka >= 0 && kb >= 0 && ka != kb) throw inner_extents_differ(pl, node, as, bs);
  const double alpha = a.read.get_float("alpha", 1.0), beta = a.read.get_float("beta", 1.0);
  if (alpha != 1.0) B = scaled(pl, node, 1, alpha, "alpha");
  const IntList out = {ta ? as[1] : as[0], tb ? bs[0] : bs[1]};
  NodeData d;
  d.set("op", std::string("matmul"));
  d.set("A", A);
  d.set("B", B);
  d.set("transposeA", ta);
  d.set("transposeB", tb);
  d.set("datatype", pl.graph()->node(A).at("datatype"));
  d.set("format", std::string("none"));
  d.set("output_shape", out);
  if (!has_input(node, 2)) {
    importer::emit(*pl.graph(), name, std::move(d));
    return;
  }
  // C is added by a node of its own: a matmul layer has no bias (the dense-layer formation
  // later fuses a constant addition into a dense layer).
  const std::string C = beta != 1.0 ? scaled(pl, node, 2, beta, "beta") : producer(pl, node, 2);
  const std::string product = pl.names().fresh(*pl.graph(), name + "_lx_matmul");
  const Value datatype = d.at("datatype");
  importer::emit(*pl.graph(), product, std::move(d));
  NodeData sum;
  sum.set("op", std::string("add"));
  sum.set("x", product);
  sum.set("y", C);
  sum.set("datatype", datatype);
  sum.set("format", std::string("none"));
  sum.set("output_shape", Protolift::calc_binary_shape(out, pl.graph()->node(C).output_shape()));
  importer::emit(*pl.graph(), name, std::move(sum));
}

// The matmul node of operands ai and bi, shaped by numpy's matmul rule: a vector operand gains
// an axis that the result then drops; the batch axes broadcast.
NodeData matmul_node(Protolift& pl, const ::onnx::NodeProto& node, int ai, int bi) {
  const std::string& name = pl.output_name(node);
  const std::string& A = producer(pl, node, ai);
  const std::string& B = producer(pl, node, bi);
  IntList as = pl.graph()->node(A).output_shape(), bs = pl.graph()->node(B).output_shape();
  if (as.empty() || bs.empty()) throw ValueError("node '" + name + "' (" + node.op_type() + ") multiplies a scalar");
  const bool a_vec = as.size() == 1, b_vec = bs.size() == 1;
  if (a_vec) as.insert(as.begin(), 1);
  if (b_vec) bs.push_back(1);
  if (as.back() >= 0 && bs[bs.size() - 2] >= 0 && as.back() != bs[bs.size() - 2])
    throw inner_extents_differ(pl, node, as, bs);
  IntList out = Protolift::calc_binary_shape(IntList(as.begin(), as.end() - 2), IntList(bs.begin(), bs.end() - 2));
  if (!a_vec) out.push_back(as[as.size() - 2]);
  if (!b_vec) out.push_back(bs.back());
  NodeData d;
  d.set("op", std::string("matmul"));
  d.set("A", A);
  d.set("B", B);
  d.set("transposeA", false);
  d.set("transposeB", false);
  d.set("datatype", pl.graph()->node(A).at("datatype"));
  d.set("format", std::string("none"));
  d.set("output_shape", out);
  return d;
}

void import_MatMul(Protolift& pl, const ::onnx::NodeProto& node) {
  importer::emit(*pl.graph(), pl.output_name(node), matmul_node(pl, node, 0, 1));
}

// The axis that the scale and zero point at inputs k, k + 1 of a QLinearMatMul run along for an
// operand of shape `s`: none for one entry (per tensor), else `axis` (A per row: its second-last
// axis; B per column: its last), whose extent must match.
int64_t matmul_quant_axis(const Protolift& pl, const ::onnx::NodeProto& node, int k, const Tensor& scale,
                          const Tensor& zero, const IntList& s, int64_t axis, const char* what) {
  const int64_t n = scale.size();
  if (n <= 1 && zero.size() <= 1) return 0;
  const std::string at = "node '" + pl.output_name(node) + "' (QLinearMatMul): ";
  if (axis < 0)
    throw ValueError(at + "the " + what + " scale '" + node.input(k) + "' has " + std::to_string(n) +
                     " entries, but its operand " + shape_text(s) + " has no such axis");
  const int64_t extent = s[static_cast<std::size_t>(axis)];
  if ((n != extent && extent >= 0) || (zero.size() != 1 && zero.size() != n))
    throw ValueError(at + "the " + what + " scale '" + node.input(k) + "' and zero point '" + node.input(k + 1) +
                     "' have " + std::to_string(n) + " and " + std::to_string(zero.size()) + " entries for the " +
                     std::to_string(extent) + " " + what + "s of " + shape_text(s));
  return axis;
}

void import_QLinearMatMul(Protolift& pl, const ::onnx::NodeProto& node) {
  NodeData d = matmul_node(pl, node, 0, 3);
  Tensor y_scale = quant_scale(pl, node, 6), y_zero = quant_zero(pl, node, 7);
  if (y_scale.size() > 1 || y_zero.size() > 1)
    throw ValueError("node '" + pl.output_name(node) + "' (QLinearMatMul): the output scale '" + node.input(6) +
                     "' and zero point '" + node.input(7) + "' must be single values");
  // The result is of its zero point's type, which may be the other 8-bit type than A's.
  d.set("datatype", y_zero.dtype());
  d.update(quantisation_keys({std::move(y_scale), std::move(y_zero)}));
  const Tensor a_scale = quant_scale(pl, node, 1), a_zero = quant_zero(pl, node, 2);
  const Tensor b_scale = quant_scale(pl, node, 4), b_zero = quant_zero(pl, node, 5);
  // A is quantised per row, B per column.
  const IntList& as = pl.graph()->node(node.input(0)).output_shape();
  const IntList& bs = pl.graph()->node(node.input(3)).output_shape();
  const int64_t a_axis = matmul_quant_axis(pl, node, 1, a_scale, a_zero, as, static_cast<int64_t>(as.size()) - 2, "row");
  const int64_t b_axis = matmul_quant_axis(pl, node, 4, b_scale, b_zero, bs, static_cast<int64_t>(bs.size()) - 1, "column");
  const std::vector<DeclaredInput> in = declared_inputs(node);
  d.set("A", read_operand(pl, node, in[0], a_axis));
  d.set("B", read_operand(pl, node, in[1], b_axis));
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

// channels_last: the data is [N, H, W, C].
bool channels_last(const Protolift& pl, const ::onnx::NodeProto& node) {
  return NodeAttrs(pl, node).read.get_int("channels_last", 0) != 0;
}

void import_QLinearAveragePool(Protolift& pl, const ::onnx::NodeProto& node) {
  Tensor y_scale = quant_scale(pl, node, 3), y_zero = quant_zero(pl, node, 4);
  pool(pl, node, "avg_pool", true, read_operand(pl, node, declared_inputs(node).front()), channels_last(pl, node));
  pl.graph()->node(pl.output_name(node)).update(quantisation_keys({std::move(y_scale), std::move(y_zero)}));
}

void import_QLinearGlobalAveragePool(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string x = read_operand(pl, node, declared_inputs(node).front());
  Tensor y_scale = quant_scale(pl, node, 3), y_zero = quant_zero(pl, node, 4);
  const NodeData& xd = pl.graph()->node(x);
  const IntList in = image_shape(pl, node, x);
  const std::size_t h = channels_last(pl, node) ? 1 : 2;
  if (in[h] < 0 || in[h + 1] < 0)
    throw ValueError("node '" + pl.output_name(node) + "' (QLinearGlobalAveragePool) needs a known input extent");
  IntList out = in;
  out[h] = out[h + 1] = 1;
  NodeData d;
  d.set("op", std::string("avg_pool"));
  d.set("input", x);
  d.set("size", IntList{in[h], in[h + 1]});
  d.set("stride", IntList{1, 1});
  d.set("head", IntList{0, 0});
  d.set("tail", IntList{0, 0});
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string(h == 1 ? "nhwc" : "nchw"));
  d.set("output_shape", out);
  d.update(quantisation_keys({std::move(y_scale), std::move(y_zero)}));
  importer::emit(*pl.graph(), pl.output_name(node), std::move(d));
}

void import_Pad(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const std::string mode = a.read.get_str("mode", "constant");
  if (mode != "constant") throw ValueError("Unable to support pad type " + mode + ".");
  const IntList in = pl.graph()->node(x).output_shape();
  const auto r = static_cast<int64_t>(in.size());
  IntList pads;
  if (a.read.has("pads")) {
    pads = a.read.get_ints("pads");
  } else if (has_input(node, 1)) {
    const Tensor* t = value_of(pl.graph()->node(producer(pl, node, 1)));
    if (!t) throw ValueError("Cannot get pad shapes for node " + name + ".");
    pads = t->to_ints();
  } else {
    pads.assign(2 * in.size(), 0);
  }
  // Operator set 18 may name the axes the amounts are for (input 3); the others are not padded.
  if (has_input(node, 3)) {
    const IntList axes = pl.parameter(node, 3).to_ints();
    if (pads.size() != 2 * axes.size())
      throw ValueError("node '" + name + "' (Pad): " + std::to_string(pads.size()) + " pad amounts for the " +
                       std::to_string(axes.size()) + " axes " + shape_text(axes));
    IntList full(2 * in.size(), 0);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (axes[i] < -r || axes[i] >= r)
        throw ValueError("node '" + name + "' (Pad): axis " + std::to_string(axes[i]) + " is outside " + shape_text(in));
      const auto k = static_cast<std::size_t>(axes[i] < 0 ? axes[i] + r : axes[i]);
      full[k] = pads[i];
      full[k + in.size()] = pads[i + axes.size()];
    }
    pads = std::move(full);
  }
  if (pads.size() != 2 * in.size())
    throw ValueError("node '" + name + "' (Pad): " + std::to_string(pads.size()) + " pad amounts for " +
                     std::to_string(in.size()) + " axes");
  pads = importer::extents(pads, "the pad amounts of node '" + name + "'");
  double value = 0.0;
  if (has_input(node, 2)) {
    const Tensor* t = value_of(pl.graph()->node(producer(pl, node, 2)));
    if (!t || t->size() < 1 || is_complex(t->dtype()) || !has_data(t->dtype()))
      throw ValueError("node '" + name + "' (Pad): the pad value '" + node.input(2) + "' is not known at import time");
    value = t->to_doubles().front();
  } else {
    value = a.read.get_float("value", 0.0);
  }
  IntList head(pads.begin(), pads.begin() + r), tail(pads.begin() + r, pads.end());
  // Negative amounts crop: a slice takes them off first, and a pad adds the positive ones.
  bool crops = false, pads_any = false;
  IntList begin(in.size(), 0), end = in, cropped = in;
  for (std::size_t i = 0; i < in.size(); ++i) {
    crops = crops || head[i] < 0 || tail[i] < 0;
    pads_any = pads_any || head[i] > 0 || tail[i] > 0;
    if (head[i] >= 0 && tail[i] >= 0) continue;
    if (in[i] < 0)
      throw ValueError("node '" + name + "' (Pad) crops dimension " + std::to_string(i) + " of unknown extent");
    begin[i] = std::max<int64_t>(-head[i], 0);
    end[i] = in[i] - std::max<int64_t>(-tail[i], 0);
    if (end[i] < begin[i])
      throw ValueError("node '" + name + "' (Pad): amounts " + shape_text(pads) + " crop more than " + shape_text(in));
    cropped[i] = end[i] - begin[i];
    head[i] = std::max<int64_t>(head[i], 0);
    tail[i] = std::max<int64_t>(tail[i], 0);
  }
  std::string source = x;
  if (crops) {
    source = pads_any ? pl.names().fresh(*pl.graph(), name + "_lx_crop") : name;
    add_slice(pl, source, x, begin, end, IntList(in.size(), 1), cropped, true);
    if (!pads_any) return;
  }
  const NodeData& sd = pl.graph()->node(source);
  IntList out = cropped;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (cropped[i] >= 0) out[i] = cropped[i] + head[i] + tail[i];
  NodeData d;
  d.set("op", std::string("pad"));
  d.set("input", source);
  d.set("head", head);
  d.set("tail", tail);
  d.set("value", value);
  d.set("datatype", sd.at("datatype"));
  d.set("format", sd.at("format"));
  d.set("output_shape", out);
  importer::emit(*pl.graph(), name, std::move(d), {source});
}

}  // namespace

void register_weighted(OpTable& t) {
  t.add("AveragePool", import_AveragePool);
  t.add("BatchNormalization", import_BatchNormalization);
  t.add("Conv", import_Conv);
  t.add("Gemm", import_Gemm);
  t.add("GlobalAveragePool", import_GlobalAveragePool);
  t.add("MatMul", import_MatMul);
  t.add("MaxPool", import_MaxPool);
  t.add("Pad", import_Pad);
  t.add("QLinearAveragePool", import_QLinearAveragePool);
  t.add("QLinearConv", import_QLinearConv);
  t.add("QLinearGlobalAveragePool", import_QLinearGlobalAveragePool);
  t.add("QLinearMatMul", import_QLinearMatMul);
  t.add("ReduceMean", import_ReduceMean);
}

}  // namespace oxa::protolift
