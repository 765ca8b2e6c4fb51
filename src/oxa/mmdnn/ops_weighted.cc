// MMdnn IR translators for layers with weights or windows: convolution, padding, pooling, fully
// connected, matrix multiplication, batch normalisation and the cuDNN GRU.
//
// Weights come from the importer's weight file; a graph imported without one gets random
// filters and statistics (uniform in [0, 1), double precision), so that its structure still
// converts. Every check runs before the first node of a layer is added: weights of the wrong shape
// for the layer and its input, and windows or steps that are not positive, are refused with a
// ValueError naming the layer, rather than written into a file an engine would read out of
// bounds.
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "oxa/core/console.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/import/left_out.h"
#include "oxa/mmdnn/ir_access.h"
#include "oxa/rewrite/steps.h"
#include "oxa/shapes/shapes.h"

namespace oxa::mmdnn {
namespace {

// Random weights of `shape` for the layer `node` (the conversion's budget pays for them).
Tensor random_sample(Irlift& ir, const NodeDef& node, const IntList& shape) {
  static std::mt19937_64 gen{std::random_device{}()};
  ir.budget()->require(shape, DType::Float64, "the random weights of " + node.op() + " node '" + node.name() + "'");
  Tensor t(DType::Float64, Shape(shape.begin(), shape.end()));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : t.mutable_values<double>()) v = u(gen);
  return t;
}

// A name for a node the layer adds (its weights, the steps it is written as): `hint` unless the
// model or the import has a node of that name already.
std::string fresh(Irlift& ir, const std::string& hint) { return ir.names().fresh(*ir.graph(), hint); }

Tensor filled(Irlift& ir, const NodeDef& node, int64_t n, double value) {
  ir.budget()->require({n}, DType::Float64, "the constant weights of " + node.op() + " node '" + node.name() + "'");
  return Tensor::from_vector<double>(std::vector<double>(static_cast<std::size_t>(n), value), {n});
}

// The layer's entry of the weight file; KeyError naming the layer when there is none, with a
// note saying so.
const LayerWeights& layer_weights(const Irlift& ir, const NodeDef& node) {
  auto it = ir.weights().find(node.name());
  if (it == ir.weights().end())
    throw_with_note(KeyError(node.name()), node.op() + " node '" + node.name() +
                                               "' has no entry in the weight file (it holds the weights of " +
                                               std::to_string(ir.weights().size()) + " other layers)");
  return it->second;
}

// An array of the layer's entry (float16 widened to float32); KeyError for the key when the
// entry has none, with a note naming the layer.
Tensor weight(Irlift& ir, const NodeDef& node, const LayerWeights& w, const char* key) {
  auto it = w.find(key);
  if (it == w.end())
    throw_with_note(KeyError(key), node.op() + " node '" + node.name() + "' reads '" + key +
                                       "' from its entry in the weight file, which has none");
  return widened(ir, it->second, "the weight '" + std::string(key) + "' of " + node.op() + " node '" + node.name() + "'");
}

// Whether the layer has the optional weight `key` (a bias, a scale): its flag `attr` when the IR
// node sets it, else whether the weight file stores one (a writer that leaves the flag out still
// means the weight it stored).
bool has_weight(const Attrs& at, const Irlift& ir, const NodeDef& node, const char* attr, const char* key) {
  if (at.read.has(attr) || !ir.weight_file()) return at.flag(attr);
  auto it = ir.weights().find(node.name());
  return it != ir.weights().end() && it->second.count(key) > 0;
}

IntList slice_list(const IntList& v, std::size_t from, std::size_t to) {
  if (from >= v.size()) return {};
  return IntList(v.begin() + from, v.begin() + std::min(to, v.size()));
}

int64_t product(const IntList& s) {
  int64_t n = 1;
  for (int64_t d : s) {
    if (d < 0 || (d != 0 && n > std::numeric_limits<int64_t>::max() / d))
      throw ValueError("shape " + value_repr(Value(s)) + " has no element count");
    n *= d;
  }
  return n;
}

// ---- Checks ----

std::string text(const IntList& s) { return shape_text(s); }
std::string text(const Tensor& t) { return shape_text(t.shape()); }

[[noreturn]] void refuse(const NodeDef& node, const std::string& what) {
  throw ValueError(node.op() + " node '" + node.name() + "': " + what);
}

// An NHWC window list of the IR (kernel extents, steps, dilations): [1, h, w, 1] with h and w at
// least 1: the layers window height and width only.
IntList spatial_window(const NodeDef& node, const char* key, IntList v) {
  if (v.size() != 4 || v[0] != 1 || v[3] != 1 || v[1] < 1 || v[2] < 1)
    refuse(node, std::string(key) + " " + text(v) + " is not a [1, h, w, 1] list of positive entries");
  return v;
}

// A window layer's `pads` ([0, top, left, 0, 0, bottom, right, 0]) as head and tail. Without the
// attribute the layer pads nothing. The amounts are not negative, and only height and width are
// padded: the layers pad nothing else.
std::pair<IntList, IntList> window_pads(const NodeDef& node, const Attrs& at) {
  if (!at.read.has("pads")) return {IntList{0, 0, 0, 0}, IntList{0, 0, 0, 0}};
  const IntList pads = at.read.get_ints("pads");
  const bool fits = pads.size() == 8 && pads[0] == 0 && pads[3] == 0 && pads[4] == 0 && pads[7] == 0 &&
                    std::all_of(pads.begin(), pads.end(), [](int64_t p) { return p >= 0; });
  if (!fits) refuse(node, "pads " + text(pads) + " is not a [0, top, left, 0, 0, bottom, right, 0] list of amounts");
  return {IntList(pads.begin(), pads.begin() + 4), IntList(pads.begin() + 4, pads.end())};
}

void require_nhwc(const NodeDef& node, const char* what, const IntList& shape) {
  if (shape.size() != 4) refuse(node, std::string("the ") + what + " " + text(shape) + " is not a 4-D NHWC shape");
}

// A per-channel parameter holds `count` values.
void require_count(const NodeDef& node, const char* what, const Tensor& t, int64_t count, const std::string& of) {
  if (t.size() != count) refuse(node, std::string("the ") + what + " " + text(t) + " does not match " + of);
}

// The extent a window of `k` taps `d` apart, moved in steps of `s` (all positive), gives over
// `in` elements padded by `before` and `after`; -1 when the sums leave the 64-bit range.
int64_t window_extent(int64_t in, int64_t before, int64_t after, int64_t k, int64_t d, int64_t s) {
  int64_t padded = 0, reach = 0;  // reach: the distance from the first tap to the last
  if (__builtin_add_overflow(in, before, &padded) || __builtin_add_overflow(padded, after, &padded) ||
      __builtin_mul_overflow(k - 1, d, &reach))
    return -1;
  return reach < padded ? (padded - 1 - reach) / s + 1 : 0;
}

// ---- Convolution ----

void import_Conv(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  // The declared output, an open extent (-1) read as 1 here: the layer's own shape is what its
  // input and window give, which the declared one must fit (an open extent fits any).
  const IntList declared = Irlift::get_output_shape(node, 0);
  const bool use_bias = has_weight(at, ir, node, "use_bias", "bias");
  // An absent group is an ordinary convolution. A group for every input channel is a depthwise
  // convolution, which this form of the layer is not converted as.
  if (const int64_t group = at.read.get_int("group", 1); group != 1) {
    const IntList in = ir.get_node_from_graph(node, 0).output_shape();
    if (group > 1 && in.size() == 4 && in[3] == group)
      throw AssertionError("Conv node '" + n + "' is depthwise (group " + std::to_string(group) + " over " +
                           std::to_string(in[3]) + " input channels): grouped and depthwise Conv layers are not "
                           "converted");
    throw AssertionError("Lumeta does not support grouped convolutions that are not depthwise. (Conv node '" + n +
                         "' has group " + std::to_string(group) +
                         (in.size() == 4 ? " over " + std::to_string(in[3]) + " input channels)" : ")"));
  }
  Tensor filter, bias;
  if (ir.weight_file()) {
    const LayerWeights& w = layer_weights(ir, node);
    filter = weight(ir, node, w, "weights");
    if (use_bias) bias = weight(ir, node, w, "bias");
  } else {
    filter = random_sample(ir, node, at.read.get_ints("kernel_shape", {}));
    if (use_bias) {
      if (declared.size() < 4) throw IndexError("list index out of range");
      bias = random_sample(ir, node, {declared[3]});
    }
  }
  const NodeData& data = ir.get_node_from_graph(node, 0);
  std::string input = ir.gen_name(node.input(0));
  const IntList in_shape = data.output_shape();
  require_nhwc(node, "input", in_shape);
  require_nhwc(node, "declared output", declared);
  const IntList stride = slice_list(spatial_window(node, "strides", at.read.get_ints("strides", {})), 1, 3);
  IntList dilation{1, 1};
  if (const IntList given = at.read.get_ints("dilations", {}); !given.empty())
    dilation = slice_list(spatial_window(node, "dilations", given), 1, 3);
  if (filter.ndim() != 4) refuse(node, "the filter " + text(filter) + " is not a 4-D [H, W, in, out] array");
  const Shape& fs = filter.shape();
  if (fs[0] < 1 || fs[1] < 1) refuse(node, "the filter " + text(filter) + " has no taps");
  if (fs[2] != in_shape[3])
    refuse(node, "the filter " + text(filter) + " does not match the input " + text(in_shape) + ", which has " +
                     std::to_string(in_shape[3]) + " input channels");
  // (the channels here, the other extents with the window below)
  if (!Irlift::fits_declared(node, 0, {declared[0], declared[1], declared[2], fs[3]}))
    refuse(node, "the filter " + text(filter) + " gives " + std::to_string(fs[3]) +
                     " output channels where the layer declares the output " + Irlift::declared_text(node) + " of " +
                     std::to_string(declared[3]) + " channels");
  // The layer's bias is 1-D, one entry per output channel, whatever shape the weight file stores
  // those entries in ([1, C] from some writers).
  if (use_bias) {
    require_count(node, "bias", bias, fs[3], "the filter's " + std::to_string(fs[3]) + " output channels");
    bias = bias.reshaped({fs[3]});
  }
  auto [head, tail] = window_pads(node, at);
  // A convolution without padding of its own that reads a pad node takes the padding over, and
  // then reads the pad's input: when the pad fills with zeros, as the convolution pads.
  IntList read_shape = in_shape;
  const bool own_padding = head != IntList{0, 0, 0, 0} || tail != IntList{0, 0, 0, 0};
  const Value* data_op = data.find("op");
  const bool reads_pad =
      data_op && std::holds_alternative<std::string>(*data_op) && std::get<std::string>(*data_op) == "pad";
  if (reads_pad) {
    steps::Try<"mmdnn_fold:conv_padding"> taking;
    taking.check("no_own_padding", !own_padding);
    taking.check("zero_fill", !data.contains("value") || data.get_float("value") == 0.0);
    auto [h, t, shape, pad_input] = ir.get_pad_input(data);
    // Only the height and width amounts are the window's; a pad of the batch or the channels
    // stays a layer of its own.
    IntList ph = std::get<IntList>(h), pt = std::get<IntList>(t);
    taking.check("spatial_head", ph.size() == 4 && ph[0] == 0 && ph[3] == 0);
    if (taking.require("spatial_tail", pt.size() == 4 && pt[0] == 0 && pt[3] == 0)) {
      head = std::move(ph);
      tail = std::move(pt);
      input = pad_input;
      read_shape = shape;
      taking.fired();
    }
  }
  // The declared output must be what the input and the window compute (the input's batch, the
  // filter's channels), or the file's shapes lie.
  IntList out_shape{read_shape[0], 0, 0, fs[3]};
  for (std::size_t a = 1; a <= 2; ++a)
    out_shape[a] = window_extent(read_shape[a], head[a], tail[a], fs[a - 1], dilation[a - 1], stride[a - 1]);
  if (!Irlift::fits_declared(node, 0, out_shape))
    refuse(node, "the layer declares the output " + Irlift::declared_text(node) + " where its input " +
                     text(read_shape) + ", filter, strides, dilations and padding give " + text(out_shape));
  // The filter keeps its taps and the node the dilation: a filter with zeros between its taps
  // would multiply the data the layer skips (0 * inf is NaN).
  const std::string filter_name = fresh(ir, n + "_filter");
  ir.add_weight(filter_name, filter, n);
  Value bias_value = 0.0;
  if (use_bias) {
    const std::string bias_name = fresh(ir, n + "_bias");
    ir.add_weight(bias_name, bias, n);
    bias_value = bias_name;
  }
  importer::emit(*ir.graph(), n, {{"op", std::string("conv")},
                           {"input", input},
                           {"filter", filter_name},
                           {"stride", stride},
                           {"dilation", dilation},
                           {"head", head},
                           {"tail", tail},
                           {"groups", int64_t{1}},
                           {"bias", bias_value},
                           {"output_shape", out_shape}});
}

// ---- Padding ----

void import_Pad(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  std::string mode = at.read.get_str("mode", "");
  for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!mode.empty() && mode != "CONSTANT")
    throw ValueError("Pad node '" + n + "' uses mode " + at.read.get_str("mode", "") +
                     "; only constant padding is supported");
  refuse_attribute_form(node, 1, {"pads"});
  // The fill value; a pad of another value than 0 stays a layer of its own.
  const double fill = at.read.get_float("constant_values", 0.0);
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const Tensor& paddings = ir.get_node_from_graph(node, 1).get_tensor("np_tensor");
  const std::string pads_name = ir.gen_name(node.input(1));
  if (paddings.ndim() != 2 || paddings.shape()[1] != 2)
    throw ValueError("the paddings of Pad node '" + n + "' are not a [rank, 2] array");
  const std::vector<int64_t> p = paddings.to_ints();
  const int64_t rows = paddings.shape()[0];
  // The pad layer pads the four dimensions of an NHWC tensor.
  if (static_cast<int64_t>(in_shape.size()) != rows || rows != 4)
    shape_failure(ir, n, {input, pads_name},
                  "the paddings of " + std::to_string(rows) + " rows for the input " + shape_text(in_shape) +
                      " (the pad layer pads 4-D data, one row per dimension)");
  IntPairList padding;
  IntList head, tail, out_shape = in_shape;
  if (std::any_of(p.begin(), p.end(), [](int64_t v) { return v < 0; }))
    refuse(node, "the paddings " + value_repr(Value(IntList(p.begin(), p.end()))) + " hold a negative amount");
  for (int64_t r = 0; r < rows; ++r) {
    padding.emplace_back(p[2 * r], p[2 * r + 1]);
    head.push_back(p[2 * r]);
    tail.push_back(p[2 * r + 1]);
    out_shape[r] += p[2 * r] + p[2 * r + 1];
  }
  // The pad node carries its amounts itself; the paddings constant is not one of its operands.
  importer::emit(*ir.graph(), n, {{"op", std::string("pad")},
                           {"input", input},
                           {"padding", padding},
                           {"head", head},
                           {"tail", tail},
                           {"value", fill == 0.0 ? Value(int64_t{0}) : Value(fill)},
                           {"output_shape", out_shape}});
}

// ---- Pooling ----

void check_4d(Irlift& ir, const std::string& n, const IntList& in_shape, const std::string& input) {
  if (in_shape.size() != 4) {
    print_line("Input to AvgPool is not 4D");
    shape_failure(ir, n, {input}, "Input to AvgPool is not 4D: " + shape_text(in_shape));
  }
}

void import_Pool(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  const std::string type = at.read.get_str("pooling_type", "");
  std::string op;
  if (type == "MAX") op = "max_pool";
  else if (type == "AVG") op = "avg_pool";
  else
    throw_with_note(AttributeError("Unknown Pooling type"),
                    "Pool node '" + n + "' has the pooling_type '" + type + "'" +
                        (at.read.has("pooling_type") ? "" : " (none given)") + ": MAX and AVG are converted");
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  check_4d(ir, n, in_shape, input);
  const bool global = at.flag("global_pooling");
  const IntList size = spatial_window(node, "kernel_shape", global ? IntList{1, in_shape[1], in_shape[2], 1}
                                                                   : at.read.get_ints("kernel_shape", {}));
  // A global window is taken once: its steps need not be given.
  const IntList strides =
      spatial_window(node, "strides", at.read.get_ints("strides", global ? IntList{1, 1, 1, 1} : IntList{}));
  const auto [head, tail] = window_pads(node, at);
  // The declared output must be what the window computes (a pool that rounds its count up
  // declares one more), and no window may lie in the padding alone: its cells take no part.
  IntList computed = in_shape;
  for (std::size_t a = 1; a <= 2; ++a) {
    computed[a] = window_extent(in_shape[a], head[a], tail[a], size[a], 1, strides[a]);
    if (head[a] >= size[a] || (computed[a] > 0 && (computed[a] - 1) * strides[a] >= head[a] + in_shape[a]))
      refuse(node, "a window of " + text(size) + " over the input " + text(in_shape) + " padded by " + text(head) +
                       " and " + text(tail) + " lies in the padding alone");
  }
  const IntList declared = Irlift::get_output_shape(node, 0);
  // A global pool may declare its result without the unit height and width ([N, C]): the pool
  // keeps them and a reshape drops them.
  const bool flat = global && declared.size() == 2;
  const IntList flattened{computed[0], computed[3]};
  if (!Irlift::fits_declared(node, 0, flat ? flattened : computed))
    refuse(node, "the layer declares the output " + Irlift::declared_text(node) + " where its input " +
                     text(in_shape) + ", window, strides and padding give " + text(computed));
  const std::string pool = flat ? ir.names().fresh(*ir.graph(), n + "_pool") : n;
  importer::emit(*ir.graph(), pool, {{"op", op},
                           {"input", input},
                           {"size", size},
                           {"stride", strides},
                           {"dilation", IntList{1, 1, 1, 1}},
                           {"head", head},
                           {"tail", tail},
                           {"output_shape", computed}});
  if (flat)
    importer::emit(*ir.graph(), n, {{"op", std::string("reshape")}, {"input", pool}, {"shape", flattened},
                                    {"output_shape", flattened}, {"maintain_format", false}});
}

// A max pool. Its second output, the argmax, is not computed (the model file has no layer for
// it): when a node reads it, it is a stand-in node n:1 that the import records as left out, so that
// an output computed from it is refused naming it.
void import_MaxPoolWithArgmax(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  const std::string padding = at.read.get_str("padding", "");
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList ksize = at.read.get_ints("ksize", {}), strides = at.read.get_ints("strides", {});
  check_4d(ir, n, in_shape, input);
  spatial_window(node, "ksize", ksize);
  spatial_window(node, "strides", strides);
  IntList out_shape{in_shape[0], 0, 0, in_shape[3]}, head{0, 0, 0, 0}, tail{0, 0, 0, 0};
  for (int axis = 1; axis <= 2; ++axis) {
    const int64_t in = in_shape[axis], k = ksize[axis], s = strides[axis];
    int64_t out;
    if (padding == "VALID") {
      out = in >= k ? (in - k) / s + 1 : 0;
    } else if (padding == "SAME") {
      const auto p = shapes::same_padding(in, k, s);
      out = p.out;
      head[axis] = p.head;
      tail[axis] = p.tail;
    } else {
      throw ValueError("MaxPoolWithArgmax node '" + n + "' has padding '" + padding + "'; SAME or VALID expected");
    }
    out_shape[axis] = out;
  }
  importer::emit(*ir.graph(), n, {{"op", std::string("max_pool")},
                           {"input", input},
                           {"size", ksize},
                           {"stride", strides},
                           {"dilation", IntList{1, 1, 1, 1}},
                           {"head", head},
                           {"tail", tail},
                           {"output_shape", out_shape}});
  const std::string argmax = n + ":1";
  if (!ir.read_as_operand(argmax)) return;
  importer::emit(*ir.graph(), argmax, {{"op", std::string("reshape")}, {"input", n}, {"shape", out_shape},
                                       {"output_shape", out_shape}});
  importer::leave_out({node.op(), argmax, "its argmax result (output 1) is not computed"}, {});
}

// ---- Fully connected and matrix multiplication ----

void import_FullyConnected(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  std::string input = ir.gen_name(node.input(0));
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  input = ir.gen_name(node.input(0));
  const int64_t units = at.read.get_int("units", 0);
  const bool use_bias = has_weight(at, ir, node, "use_bias", "bias");
  const bool flatten = in_shape.size() > 2;
  if (in_shape.size() < 2)
    throw ValueError("FullyConnected node '" + n + "': the input " + text(in_shape) + " has " +
                     std::to_string(in_shape.size()) + " dimension" + (in_shape.size() == 1 ? "" : "s") +
                     "; the layer reads data of 2 or more: [N, features], or [N, ...] flattened per batch entry");
  // The matmul reads the input as one row of this many features per batch entry.
  const int64_t rows = in_shape[0];
  const int64_t features = flatten ? product(IntList(in_shape.begin() + 1, in_shape.end())) : in_shape[1];
  const std::string layer_units = "the layer's " + std::to_string(units) + " units";
  Tensor matrix, bias;
  if (ir.weight_file()) {
    const LayerWeights& w = layer_weights(ir, node);
    matrix = weight(ir, node, w, "weights");
    if (matrix.ndim() != 2) refuse(node, "the weights " + text(matrix) + " are not a 2-D [features, units] matrix");
    if (matrix.shape()[0] != features)
      refuse(node, "the weights " + text(matrix) + " do not match the input " + text(in_shape) + " of " +
                       std::to_string(features) + " features");
    if (matrix.shape()[1] != units)
      refuse(node, "the weights " + text(matrix) + " give " + std::to_string(matrix.shape()[1]) + " units where " +
                       "the layer has " + std::to_string(units) + " units");
    bias = use_bias ? weight(ir, node, w, "bias") : filled(ir, node, units, 0.0);
    require_count(node, "bias", bias, units, layer_units);
  } else {
    matrix = random_sample(ir, node, {features, units});
    bias = filled(ir, node, units, 0.0);
  }
  // The product is the matrix [N, units]. A declared output of other axes that ends in the units
  // and holds as many values ([N, 1, 1, units], the rows in several axes) is the matrix reshaped:
  // the product and the bias take names of their own, and the reshape the layer's.
  const IntList out_shape{rows, units};
  const bool countable = rows > 0 && units > 0 && rows <= std::numeric_limits<int64_t>::max() / units;
  const IntList declared = Irlift::declared_for_count(node, countable ? rows * units : -1);
  if (declared.empty() || declared.back() != units || product(declared) != product(out_shape))
    refuse(node, "the layer declares the output " + Irlift::declared_text(node) + " for an input " +
                     text(in_shape) + " and " + layer_units);
  const bool spread = declared != out_shape;
  const std::string sum = spread ? fresh(ir, n + "_add") : n;
  if (flatten) {
    const std::string reshape = fresh(ir, n + "_reshape");
    importer::emit(*ir.graph(), reshape, {{"op", std::string("reshape")},
                                   {"input", input},
                                   {"shape", IntList{rows, features}},
                                   {"output_shape", IntList{rows, features}},
                                   {"maintain_format", false}});
    input = reshape;
  }
  const std::string mul = fresh(ir, n + "_mul"), matrix_name = fresh(ir, n + "_b"), bias_name = fresh(ir, n + "_bias");
  ir.add_weight(matrix_name, matrix, mul);
  ir.add_weight(bias_name, bias, sum);
  importer::emit(*ir.graph(), mul, {{"op", std::string("matmul")},
                             {"A", input},
                             {"B", matrix_name},
                             {"transposeA", false},
                             {"transposeB", false},
                             {"output_shape", out_shape}});
  importer::emit(*ir.graph(), sum, {{"op", std::string("add")}, {"x", mul}, {"y", bias_name}, {"output_shape", out_shape}});
  if (spread) {
    importer::emit(*ir.graph(), n, {{"op", std::string("reshape")}, {"input", sum}, {"shape", declared},
                                    {"output_shape", declared}, {"maintain_format", false}});
  }
}

void import_MatMul(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  const IntList sa = ir.get_node_from_graph(node, 0).output_shape();
  const std::string a = ir.gen_name(node.input(0));
  const NodeData& b_node = ir.get_node_from_graph(node, 1);
  IntList sb = b_node.output_shape();
  std::string b = ir.gen_name(node.input(1));
  if (sa.size() > 2 || sb.size() > 2)
    refuse(node, "the operands " + text(sa) + " and " + text(sb) +
                     " are not both matrices: batched products of operands above two dimensions are not converted");
  const bool ta = at.flag("transpose_a");
  bool tb = at.flag("transpose_b");
  // A constant right-hand side that enters transposed is transposed once, into a constant of its
  // own: the stored constant may have other readers.
  std::optional<Tensor> transposed;
  std::optional<steps::Try<"mmdnn_fold:transposed_constant">> turned;
  if (tb) turned.emplace();
  if (tb && turned->require("constant_rhs", b_node.op() == "constant")) {
    turned->fired();
    const Tensor& value = b_node.get_tensor("np_tensor");
    if (value.ndim() != 2) throw ValueError("axes don't match array");
    transposed = kernels::transpose(value, {1, 0});
    sb = {value.shape()[1], value.shape()[0]};
    tb = false;
  }
  bool ok = sa.size() >= 2 && sb.size() >= 2;
  if (ok) {
    const int64_t lhs = ta ? sa[0] : sa[1];
    const int64_t rhs = tb ? sb[1] : sb[0];
    ok = lhs == rhs;
  }
  if (!ok) {
    print_line("node_a shape" + value_repr(Value(sa)) + " node_b shape" + value_repr(Value(sb)));
    print_line(ta ? "True" : "False");
    shape_failure(ir, n, {a, b},
                  "the operands " + text(sa) + (ta ? " (transposed)" : "") + " and " + text(sb) +
                      (tb ? " (transposed)" : "") + " do not multiply as matrices");
  }
  IntList ra = sa, rb = sb;
  if (ta) std::reverse(ra.begin(), ra.end());
  if (tb) std::reverse(rb.begin(), rb.end());
  IntList out_shape(ra.begin(), ra.end() - 1);
  out_shape.insert(out_shape.end(), rb.begin() + (ra.size() - 1 < rb.size() ? ra.size() - 1 : rb.size()), rb.end());
  if (transposed) {
    const std::string name = ir.names().fresh(*ir.graph(), b + "_transposed");
    const IntList shape = sb;
    ir.graph()->add_node(name, {{"op", std::string("constant")},
                                {"np_tensor", *transposed},
                                {"shape", shape},
                                {"dtype", transposed->dtype()},
                                {"output_shape", shape}});
    b = name;
  }
  importer::emit(*ir.graph(), n, {{"op", std::string("matmul")},
                           {"A", a},
                           {"B", b},
                           {"transposeA", ta},
                           {"transposeB", tb},
                           {"output_shape", out_shape}});
}

// ---- Batch normalisation ----

void import_BatchNorm(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  const std::string& n = node.name();
  const std::string data_format = at.read.get_str("data_format", "");
  // The layer normalises the last axis: data declared in another layout would be normalised along
  // the wrong axis.
  if (!data_format.empty() && data_format != "NHWC")
    throw ValueError("BatchNorm node '" + n + "' has the data_format '" + data_format + "': NHWC data is converted");
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  if (shape.size() < 4)
    throw IndexError("BatchNorm node '" + n + "': the input " + text(shape) +
                     " has no channel axis 3; the layer normalises NHWC data of 4 or more dimensions");
  // The channels are the last axis, which the layer normalises (of 5-D NDHWC data too).
  const int64_t channels = shape.back();
  const bool has_scale = has_weight(at, ir, node, "scale", "scale");
  const bool has_bias = has_weight(at, ir, node, "bias", "bias");
  const double epsilon = at.read.get_float("epsilon", 0.0);
  Tensor mean, var, scale = filled(ir, node, channels, 1.0), offset = filled(ir, node, channels, 0.0);
  if (ir.weight_file()) {
    const LayerWeights& w = layer_weights(ir, node);
    if (has_scale) scale = weight(ir, node, w, "scale");
    if (has_bias) offset = weight(ir, node, w, "bias");
    mean = weight(ir, node, w, "mean");
    var = weight(ir, node, w, "var");
    const std::string of = "the input " + text(shape) + " of " + std::to_string(channels) + " channels";
    for (const auto& [what, t] : {std::pair<const char*, const Tensor*>{"mean", &mean}, {"variance", &var},
                                  {"scale", &scale}, {"offset", &offset}})
      require_count(node, what, *t, channels, of);
  } else {
    mean = random_sample(ir, node, {channels});
    var = random_sample(ir, node, {channels});
  }
  const std::string scale_name = fresh(ir, n + "_scale"), offset_name = fresh(ir, n + "_offset"),
                    mean_name = fresh(ir, n + "_mean"), var_name = fresh(ir, n + "_var"),
                    eps_name = fresh(ir, n + "_eps");
  ir.add_weight(scale_name, scale, n);
  ir.add_weight(offset_name, offset, n);
  ir.add_weight(mean_name, mean, n);
  ir.add_weight(var_name, var, n);
  ir.add_weight(eps_name, Tensor::from_vector<double>({epsilon}, {1}), n);
  importer::emit(*ir.graph(), n, {{"op", std::string("batch_normalization")},
                           {"input", input},
                           {"mean", mean_name},
                           {"variance", var_name},
                           {"offset", offset_name},
                           {"scale", scale_name},
                           {"epsilon", eps_name},
                           {"output_shape", shape},
                           {"data_format", data_format}});
}

// ---- cuDNN GRU ----

void import_CudnnRNN(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  if (at.read.get_str("rnn_mode", "") != "gru") throw AssertionError("CudnnRNN import only supports GRU");
  const std::string& n = node.name();
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const NodeData& blob_node = ir.get_node_from_graph(node, 3);
  const IntList blob_shape = blob_node.output_shape();
  if (in_shape.size() < 3 || blob_shape.empty()) throw IndexError("list index out of range");
  const int64_t in_units = in_shape[2], blob_size = blob_shape[0];
  if (in_units < 0 || blob_size < 0 || in_units > (int64_t{1} << 24) || blob_size > (int64_t{1} << 40))
    throw ValueError("GRU node '" + n + "' has input size " + std::to_string(in_units) + " and blob size " +
                     std::to_string(blob_size));
  // N is the positive root of 3·N² + (3·I + 6)·N − B = 0.
  const double s = std::sqrt(static_cast<double>(9 * in_units * in_units + 36 * in_units + 36 + 12 * blob_size)) / 6.0;
  const int64_t units = static_cast<int64_t>(-0.5 * static_cast<double>(in_units) - 1.0 + s);
  const Tensor blob = blob_node.get_tensor("np_tensor");
  auto weights = ir.gru_split(blob, units, in_units);
  static const char* kKeys[] = {"w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"};
  std::vector<std::pair<std::string, std::string>> names;  // lower-cased key -> node name
  for (const auto& [key, t] : weights) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.emplace_back(lower, fresh(ir, n + "_" + lower));
  }
  for (const char* k : kKeys)
    if (std::none_of(names.begin(), names.end(), [&](const auto& e) { return e.first == k; })) throw KeyError(k);
  // The initial state: the state input's producer, or zeros when the IR gives none that can be
  // found. A constant state becomes a variable of the layer's own, so that other readers of the
  // constant keep reading a constant.
  std::string h_name = fresh(ir, n + "_h");
  std::optional<Tensor> h_value;
  try {
    const NodeData& h = ir.get_node_from_graph(node, 1);
    if (h.op() == "constant") h_value = h.get_tensor("np_tensor");
    else h_name = ir.gen_name(node.input(1));
  } catch (const AssertionError&) {
    ir.budget()->require({1, 1, units}, DType::Float32, "the zero state of GRU node '" + n + "'");
    h_value = Tensor(DType::Float32, {1, 1, units});
  }
  if (h_value) {
    const IntList hs(h_value->shape().begin(), h_value->shape().end());
    ir.graph()->add_node(h_name, {{"op", std::string("variable")},
                                  {"shape", hs},
                                  {"np_tensor", *h_value},
                                  {"dtype", h_value->dtype()},
                                  {"output_shape", hs}});
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const Tensor& t = weights[i].second;
    const IntList shape(t.shape().begin(), t.shape().end());
    ir.graph()->add_node(names[i].second, {{"op", std::string("constant")},
                                           {"label", n + "/" + weights[i].first},
                                           {"shape", shape},
                                           {"np_dtype", t.dtype()},
                                           {"np_tensor", t},
                                           {"output_shape", shape}});
  }
  auto name_of = [&](const char* k) {
    return std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.first == k; })->second;
  };
  NodeData d{{"op", std::string("cudnn_gru")}, {"input", input}, {"h", h_name}};
  for (const char* k : kKeys) d.set(k, name_of(k));
  d.set("output_shape", IntList{in_shape[0], in_shape[1], units});
  importer::emit(*ir.graph(), n, std::move(d));
  for (const auto& [key, name] : names) ir.graph()->add_edge(name, n);
}

}  // namespace

void register_weighted(OpTable& t) {
  for (const auto& [op, fn] : std::initializer_list<std::pair<const char*, IrTranslator>>{
      {"Conv", import_Conv},
      {"Pad", import_Pad},
      {"Pool", import_Pool},
      {"MaxPoolWithArgmax", import_MaxPoolWithArgmax},
      {"FullyConnected", import_FullyConnected},
      {"MatMul", import_MatMul},
      {"BatchNorm", import_BatchNorm},
      {"CudnnRNN", import_CudnnRNN},
  })
    t.add(op, fn);
}

}  // namespace oxa::mmdnn
