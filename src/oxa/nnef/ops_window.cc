// Sliding-window translators: conv and box, separable conv and deconv, sample, max and average
// pooling, with their shared window attributes and checks. Shapes are computed in the
// document's NCHW order; head and tail are written in NHWC order.
#include <cmath>
#include <functional>
#include <numeric>

#include "oxa/core/errors.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

Textlift::Window Textlift::get_sliding_window_attribs(const Operation& op, int64_t length, const std::string& node) {
  OpAttrs a(op, node);
  Window w;
  if (const NValue* b = find_arg(op.inputs, "bias")) {
    if (b->is_identifier()) w.bias = b->text;
    else if (b->is_number() && (b->kind == NValue::Kind::Integer ? double(b->i) : b->f) != 0.0)
      w.bias = b->kind == NValue::Kind::Integer ? double(b->i) : b->f;
  }
  w.border = a.read.get_str("border", "constant");
  w.dilation = a.read.get_ints("dilation", {});
  if (w.dilation.empty()) w.dilation.assign(static_cast<std::size_t>(std::max<int64_t>(length, 0)), 1);
  w.groups = a.read.get_int("groups", 1);
  w.normalize = a.read.has("normalize") && a.flag("normalize");
  w.padding = a.read.has("padding") ? a.pairs("padding") : IntPairList{};
  w.stride = a.read.get_ints("stride", {});
  if (w.stride.empty()) w.stride.assign(static_cast<std::size_t>(std::max<int64_t>(length, 0)), 1);
  return w;
}

void Textlift::sliding_window_error_check(const IntList& output_shape, const IntPairList& padding, const IntList& stride,
                                          const IntList& dilation, const std::string& node_name, const std::string& input_name,
                                          const IntList* conv_filter) {
  std::size_t length = output_shape.size();
  auto fail = [&](const char* m) { shape_failure(node_name, {input_name}, m); };
  if (conv_filter && !conv_filter->empty()) {
    length = length >= 2 ? length - 2 : 0;
    if (conv_filter->size() != output_shape.size()) fail("Conv filter rank does not match input rank");
    for (int64_t e : *conv_filter)
      if (e <= 0) fail("Dimensions of filter must be strictly positive");
  }
  if (!padding.empty() && padding.size() != length) fail("Length of padding does not equal rank of input and is not zero");
  if (!stride.empty() && stride.size() != length) fail("Length of stride does not equal rank of input and is not zero");
  if (!dilation.empty() && dilation.size() != length) fail("Length of dilation does not equal rank of input and is not zero");
  for (int64_t v : stride)
    if (v <= 0 || v > (int64_t{1} << 31)) fail("Strides must be positive");
  for (int64_t v : dilation)
    if (v <= 0 || v > (int64_t{1} << 31)) fail("Dilations must be positive");
  for (const auto& [p, q] : padding)
    if (std::abs(p) > (int64_t{1} << 31) || std::abs(q) > (int64_t{1} << 31)) fail("Padding out of range");
}

void Textlift::sample_error_check(const IntList& output_shape, const IntList& input_shape, const std::string& node_name,
                                  const std::string& input_name) {
  if (output_shape.size() != input_shape.size()) shape_failure(node_name, {input_name}, "rank of output does not match rank of input");
  if (output_shape.size() < 2 || output_shape[0] != input_shape[0] || output_shape[1] != input_shape[1])
    shape_failure(node_name, {input_name}, "batch and/or channel dimensions of input and output do not match");
}

namespace {

// floor(a / b) and ceil(a / b) for b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Output extent of a window of extent k and dilation d at stride s over an input of extent n;
// with `pad` the document's pair, else the automatic padding (smaller half before) is stored in
// `auto_pad`.
int64_t window_extent(int64_t n, int64_t k, int64_t s, int64_t d, const std::pair<int64_t, int64_t>* pad,
                      std::pair<int64_t, int64_t>* auto_pad) {
  int64_t f = (k - 1) * d + 1;
  if (pad) return floor_div(n + pad->first + pad->second - f, s) + 1;
  int64_t out = ceil_div(n, s);
  int64_t t = (out - 1) * s + f - n;
  if (auto_pad) *auto_pad = t > 0 ? std::pair<int64_t, int64_t>{t / 2, t - t / 2} : std::pair<int64_t, int64_t>{0, 0};
  return out;
}

// The bias operand as the node holds it: a tensor name, 0.0, or a literal turned into a constant.
Value bias_value(Textlift& tl, const Value& bias, const std::string& node) {
  if (const double* d = std::get_if<double>(&bias)) {
    if (*d == 0.0) return 0.0;
    std::string name = tl.fresh_name(node + "_bias");
    importer::emit(*tl.graph(), name,
                   NodeData{{"op", std::string("constant")}, {"shape", IntList{1}}, {"output_shape", IntList{1}},
                            {"np_tensor", Tensor::from_vector<float>({static_cast<float>(*d)}, {1})}, {"np_dtype", DType::Float32}},
                   {});
    return name;
  }
  return bias;
}

StrList with_bias(StrList operands, const Value& bias) {
  if (const auto* s = std::get_if<std::string>(&bias)) operands.push_back(*s);
  return operands;
}

// A box over every dimension gives its window lists one entry per dimension: the batch and
// channel entries are dropped, so that the lists cover the spatial dimensions as a conv's do.
template <class L>
void spatial_only(L& list, std::size_t rank) {
  if (list.size() == rank && rank >= 2) list.erase(list.begin(), list.begin() + 2);
}

// A window over every dimension of 4-D data that moves, strides, pads or dilates along the batch
// or channel axis cannot be written: the written layers' windows, strides and padding cover the
// height and width only. Refused, naming the node; `size` is checked by the caller.
void require_spatial_window(const Operation& op, const std::string& node, const Textlift::Window& w, std::size_t rank) {
  auto entry = [&](const auto& list, std::size_t k) { return list.size() == rank ? &list[k] : nullptr; };
  for (std::size_t k = 0; k < 2 && rank == 4; ++k) {
    const char* axis = k == 0 ? "batch" : "channel";
    if (const int64_t* s = entry(w.stride, k); s && *s != 1)
      Textlift::cannot_convert(op, node, std::string("it strides along the ") + axis + " axis, which a written window cannot");
    if (const auto* p = entry(w.padding, k); p && (p->first != 0 || p->second != 0))
      Textlift::cannot_convert(op, node, std::string("it pads the ") + axis + " axis, which a written window cannot");
    if (const int64_t* d = entry(w.dilation, k); d && *d != 1)
      Textlift::cannot_convert(op, node, std::string("it dilates along the ") + axis + " axis, which a written window cannot");
  }
}

void import_box(Textlift& tl, const Operation& op) { tl.import_conv(op, true); }

void import_pool_max(Textlift& tl, const Operation& op) { tl.import_pool(op, "max_pool"); }
void import_pool_avg(Textlift& tl, const Operation& op) { tl.import_pool(op, "avg_pool"); }
void import_conv_row(Textlift& tl, const Operation& op) { tl.import_conv(op, false); }

// A separable convolution is a depthwise convolution with the plane filter and the window
// attributes (<output>_plane), then a 1x1 convolution with the point filter, the bias and the
// groups: two conv nodes, made by the conv translator from operations of their own.
void import_separable_conv(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string plane = tl.fresh_name(n + "_plane");
  Operation depthwise{"conv", op.dtype, {}, {}, {{"output", NValue::identifier(plane)}}};
  depthwise.inputs = {{"input", Textlift::operand(op, "input")},
                      {"filter", Textlift::operand(op, "plane_filter")},
                      {"bias", NValue::scalar(0.0)}};
  Operation pointwise{"conv", op.dtype, {}, {}, {{"output", NValue::identifier(n)}}};
  pointwise.inputs = {{"input", NValue::identifier(plane)}, {"filter", Textlift::operand(op, "point_filter")}};
  if (const NValue* bias = find_arg(op.inputs, "bias")) pointwise.inputs.emplace_back("bias", *bias);
  for (const auto& [key, value] : op.attribs) {
    if (key == "groups") pointwise.attribs.emplace_back(key, value);
    else depthwise.attribs.emplace_back(key, value);
  }
  depthwise.attribs.emplace_back("groups", NValue::integer(0));
  tl.import_conv(depthwise);
  tl.import_conv(pointwise);
}

void import_separable_deconv(Textlift&, const Operation& op) {
  Textlift::cannot_convert(op, Textlift::result_name(op, "output"), "the NNEF importer makes no transposed convolutions");
}

// The border modes a written window can hold: zeros ('constant': a pad node, or the layer's own
// padding for a convolution) and, for pooling and for a box that is not normalised, 'ignore'
// (the layer leaves the border out). A window that reaches into a border of any other mode is
// refused.
void require_border(const Operation& op, const std::string& node, const std::string& border, bool ignore_ok,
                    const std::pair<int64_t, int64_t> (&pads)[2]) {
  bool padded = pads[0].first > 0 || pads[0].second > 0 || pads[1].first > 0 || pads[1].second > 0;
  if (!padded || border == "constant" || (ignore_ok && border == "ignore")) return;
  const std::string kept = ignore_ok ? "'constant' and 'ignore'" : "'constant'";
  Textlift::cannot_convert(op, node, "its window reaches into the border '" + border +
                                         "', which the written layer cannot compute (only " + kept + " borders are converted)");
}

// Window extents over every dimension, with the spatial padding pairs (height, width) that
// head and tail carry.
struct PoolShape {
  IntList out;
  std::pair<int64_t, int64_t> pads[2] = {{0, 0}, {0, 0}};
};

PoolShape pool_shape(Textlift& tl, const IntList& input, const IntList& size, const Textlift::Window& w, const std::string& n,
                     const std::string& in) {
  std::size_t r = input.size();
  if (size.size() != r) tl.shape_failure(n, {in}, "Length of size does not equal rank of input");
  for (int64_t k : size)
    if (k <= 0 || k > (int64_t{1} << 31)) tl.shape_failure(n, {in}, "Window sizes must be positive");
  PoolShape p;
  p.out = input;
  for (std::size_t i = 0; i < r; ++i) {
    std::pair<int64_t, int64_t> automatic{0, 0};
    const std::pair<int64_t, int64_t>* given = w.padding.empty() ? nullptr : &w.padding[i];
    p.out[i] = window_extent(input[i], size[i], w.stride[i], w.dilation[i], given, &automatic);
    if (p.out[i] <= 0) tl.shape_failure(n, {in}, "The window does not fit the input");
    if (i >= 2) p.pads[i - 2] = given ? *given : automatic;
  }
  return p;
}

// A pad node <n>_pad filling the spatial pairs with zeros in front of a window that reads it. Its
// head and tail are in the document's order, as the pad translator writes them; the layout pass
// reorders them with the node's shape.
std::string add_zero_pad(Textlift& tl, const std::string& n, const std::string& in, const IntList& input,
                         const std::pair<int64_t, int64_t> (&pads)[2]) {
  std::string pad = tl.fresh_name(n + "_pad");
  IntList head{0, 0, pads[0].first, pads[1].first}, tail{0, 0, pads[0].second, pads[1].second};
  IntList padded = input;
  padded[2] += head[2] + tail[2];
  padded[3] += head[3] + tail[3];
  importer::emit(*tl.graph(), pad,
                 NodeData{{"op", std::string("pad")}, {"input", in}, {"head", head}, {"tail", tail}, {"value", 0.0},
                          {"output_shape", padded}},
                 {in});
  return pad;
}

void import_sample(Textlift& tl, const Operation& op) {
  Textlift::cannot_convert(op, Textlift::result_name(op, "output"), "the file has no layer that takes a window's values by index");
}

}  // namespace

// A conv, or (is_box) a box filter: a depthwise conv whose filter is a constant of ones (of
// 1/volume when the box is normalised) made here, one window per channel. The node keeps the
// dilation and the filter its taps: a filter with zeros between them would multiply the data it
// skips (0 · inf is NaN). (A transpose in front that only moves NHWC data back to NCHW is dropped
// by the layout pass, which knows the order its input is held in.)
void Textlift::import_conv(const Operation& op, bool is_box) {
  const std::string& n = result_name(op, "output");
  const std::string& in = operand_name(op, "input");
  const NodeData* input = &graph_->node(in);
  std::string filter_name;
  IntList rank_shape = input->output_shape();
  std::size_t r = rank_shape.size();
  // The written convolution slides over height and width.
  if (r != 4)
    cannot_convert(op, n, "its input is " + std::to_string(r) + "-D, and convolutions of rank other than 4 are not converted");
  if (is_box) {
    OpAttrs a(op, n);
    IntList size = a.read.get_ints("size");
    for (int64_t k : size)
      if (k <= 0) shape_failure(n, {in}, "Dimensions of filter must be strictly positive");
    bool normalize = a.read.has("normalize") && a.flag("normalize");
    if (size.size() == r && r == 4 && (size[0] != 1 || size[1] != 1))
      cannot_convert(op, n, "its window spans the batch or channel axis, which a convolution's window cannot");
    filter_name = fresh_name(n + "_filter");
    const long double volume = std::accumulate(size.begin(), size.end(), 1.0L, std::multiplies<long double>());
    if (size.size() == r && r == 4) size = {rank_shape[1], 1, size[2], size[3]};
    budget_->require(size, DType::Float32, "the box filter of '" + n + "'");
    Tensor ones(DType::Float32, Shape(size.begin(), size.end()));
    float fill = normalize ? static_cast<float>(1.0L / volume) : 1.0f;
    for (auto& v : ones.mutable_values<float>()) v = fill;
    importer::emit(*graph_, filter_name,
                   NodeData{{"op", std::string("constant")}, {"label", filter_name}, {"shape", size}, {"output_shape", size},
                            {"np_tensor", ones}, {"np_dtype", DType::Float32}},
                   {});
  } else {
    filter_name = operand_name(op, "filter");
    // The written layer takes its filter as a constant, which the conversion rearranges.
    const NodeData& f = graph_->node(filter_name);
    if (f.op() != "constant")
      cannot_convert(op, n, "its filter '" + filter_name + "' is " + (f.op() == "external" ? "a graph input" : "computed (" + f.op() + ")") +
                                ", and a written convolution takes a constant filter");
    const DType dt = f.contains("np_tensor") ? f.get_tensor("np_tensor").dtype() : DType::Float32;
    if (dt != DType::Float32)
      cannot_convert(op, n, "its filter '" + filter_name + "' holds " + std::string(dtype_name(dt)) +
                                " values; a written convolution takes a float32 filter");
  }
  const NodeData* filter = &graph_->node(filter_name);
  IntList out = input->output_shape();
  auto w = get_sliding_window_attribs(op, static_cast<int64_t>(r) - 2, n);
  IntList conv_filter = filter->output_shape();
  if (is_box) {
    require_spatial_window(op, n, w, r);
    w.groups = 0;
    spatial_only(w.padding, r);
    spatial_only(w.stride, r);
    spatial_only(w.dilation, r);
  }
  sliding_window_error_check(out, w.padding, w.stride, w.dilation, n, in, &conv_filter);
  if (!is_box) out[1] = conv_filter[0];
  std::pair<int64_t, int64_t> pads[2];
  for (std::size_t i = 2; i < r; ++i) {
    const std::pair<int64_t, int64_t>* given = w.padding.empty() ? nullptr : &w.padding[i - 2];
    pads[i - 2] = given ? *given : std::pair<int64_t, int64_t>{0, 0};
    out[i] = window_extent(rank_shape[i], conv_filter[i], w.stride[i - 2], w.dilation[i - 2], given, &pads[i - 2]);
    if (out[i] <= 0) shape_failure(n, {in}, "The window does not fit the input");
  }
  require_border(op, n, w.border, is_box && !w.normalize, pads);
  Value bias = bias_value(*this, w.bias, n);
  importer::emit(*graph_, n,
                 NodeData{{"op", std::string("conv")}, {"input", in}, {"filter", filter_name}, {"bias", bias}, {"border", w.border},
                          {"stride", w.stride}, {"dilation", w.dilation}, {"head", IntList{0, pads[0].first, pads[1].first, 0}},
                          {"tail", IntList{0, pads[0].second, pads[1].second, 0}}, {"groups", w.groups}, {"output_shape", out}},
                 with_bias({in, filter_name}, bias));
}

void Textlift::import_pool(const Operation& op, const std::string& op_name) {
  const std::string& n = result_name(op, "output");
  const std::string& in = operand_name(op, "input");
  IntList input = graph_->node(in).output_shape();
  // The written pooling slides over height and width.
  if (input.size() != 4)
    cannot_convert(op, n, "its input is " + std::to_string(input.size()) + "-D, and pools of rank other than 4 are not converted");
  OpAttrs a(op, n);
  IntList size = a.read.get_ints("size");
  auto w = get_sliding_window_attribs(op, static_cast<int64_t>(input.size()), n);
  sliding_window_error_check(input, w.padding, w.stride, w.dilation, n, in);
  PoolShape p = pool_shape(*this, input, size, w, n, in);
  // The written pooling has a window over height and width, without dilation.
  if (size[0] != 1 || size[1] != 1)
    cannot_convert(op, n, "its window spans the batch or channel axis, which a pooling layer's window cannot");
  require_spatial_window(op, n, w, input.size());
  if (std::any_of(w.dilation.begin(), w.dilation.end(), [](int64_t d) { return d != 1; }))
    cannot_convert(op, n, "its window is dilated, which a pooling layer's window cannot be");
  // A zero-padded border takes part in the window (an average counts its zeros, a maximum sees
  // them): the padding becomes a pad node, so that the pooling itself pads nothing. The layer's
  // own padding leaves the border out, as 'ignore' does.
  require_border(op, n, w.border, true, p.pads);
  std::string source = in;
  bool padded = p.pads[0] != std::pair<int64_t, int64_t>{0, 0} || p.pads[1] != std::pair<int64_t, int64_t>{0, 0};
  if (w.border == "constant" && padded) {
    source = add_zero_pad(*this, n, in, input, p.pads);
    p.pads[0] = p.pads[1] = {0, 0};
  }
  importer::emit(*graph_, n,
                 NodeData{{"op", op_name}, {"input", source}, {"size", size}, {"border", w.border}, {"stride", w.stride},
                          {"dilation", w.dilation}, {"head", IntList{0, p.pads[0].first, p.pads[1].first, 0}},
                          {"tail", IntList{0, p.pads[0].second, p.pads[1].second, 0}}, {"output_shape", p.out}},
                 {source});
}

void register_window(OpTable& t) {
  t.add("avg_pool", import_pool_avg);
  t.add("box", import_box);
  t.add("conv", import_conv_row);
  t.add("max_pool", import_pool_max);
  t.add("sample", import_sample);
  t.add("separable_conv", import_separable_conv);
  t.add("separable_deconv", import_separable_deconv);
}

}  // namespace oxa::nnef
