// Resize translators: Resize and Upsample, converted only where the resize layer reads the source
// positions the operator defines (resize_sampling.h decides which flags do).
#include <algorithm>
#include <cmath>
#include <optional>

#include "oxa/core/console.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/onnx/resize_sampling.h"

namespace oxa::protolift {

namespace {

// The scale ONNX divides an axis's output positions by: num / den, `inexact` for a float given
// in the model (taken at its exact value); num 0 for a float too large or too fine to check.
struct AxisScale {
  int64_t num = 1;
  int64_t den = 1;
  bool inexact = false;
};

AxisScale float_scale(double v) {
  const auto r = float_ratio(static_cast<float>(v));
  return r ? AxisScale{r->first, r->second, true} : AxisScale{0, 1, true};
}

// The resize node of input 0 to `out` (NCHW, as ONNX defines Resize for images: only the two
// spatial axes change), with the layer's flags that read the source positions the operator
// defines. A form the layer cannot compute is left out with a warning that names the attribute.
void add_resize(Protolift& pl, const ::onnx::NodeProto& node, const NodeAttrs& a, const IntList& out,
                const std::vector<AxisScale>& scales, const ResizeSampling& sampling) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList& in = xd.output_shape();
  if (out.size() != in.size())
    throw ValueError("node '" + name + "' (" + node.op_type() + "): output sizes " + shape_text(out) + " for " +
                     shape_text(in));
  auto refuse = [&](const std::string& reason) {
    print_line("WARNING: " + node.op_type() + " node " + name + ": " + reason + ". Cannot generate resize node.");
    leave_out(node, reason);
  };
  if (in.size() != 4 || out[0] != in[0] || out[1] != in[1]) {
    refuse("only the height and width of an NCHW tensor are resized, not " + shape_text(in) + " to " +
           shape_text(out));
    return;
  }
  if (sampling.mode != "nearest" && sampling.mode != "linear") {
    refuse("its mode '" + sampling.mode + "' has no layer (the resize layer samples nearest or bilinear)");
    return;
  }
  int64_t mode = sampling.mode == "linear" ? 1 : 0;
  ResizeAxis axes[4];
  for (std::size_t k = 0; k < 4; ++k) {
    const AxisScale& sc = scales[k];
    if (sc.num <= 0) {
      refuse(std::string("its scales cannot be checked: a scale of the ") +
             (k < 2 ? "batch or channels" : "height or width") + " lies outside [2^-16, 2^16]");
      return;
    }
    axes[k] = {in[k], out[k], sc.num, sc.den, sc.inexact};
  }
  ValueBudget& budget = *pl.budget();
  const ResizeMatch match = match_resize(sampling, axes[0], axes[1], axes[2], axes[3],
                                         [&](int64_t ops) { return budget.take_work(ops); });
  if (!match.flags) {
    refuse(match.reason);
    return;
  }
  NodeData d;
  d.set("op", std::string("resize"));
  d.set("input", x);
  d.set("mode", mode);
  d.set("align_corners", match.flags->align_corners);
  d.set("half_pixel_centers", match.flags->half_pixel_centers);
  d.set("cubic_coeff_a", a.read.get_float("cubic_coeff_a", -0.75));
  d.set("exclude_outside", a.read.get_int("exclude_outside", 0));
  d.set("extrap_value", a.read.get_float("extrapolation_value", 0.0));
  d.set("nearest_mode", sampling.nearest_mode);
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string("nchw"));
  d.set("output_shape", out);
  importer::emit(*pl.graph(), name, std::move(d));
}

// Output sizes floor(in * scale), one scale per axis.
IntList scaled(const ::onnx::NodeProto& node, const IntList& in, const std::vector<double>& scales) {
  if (scales.size() != in.size())
    throw ValueError("node '" + node.output(0) + "' (" + node.op_type() + "): " + std::to_string(scales.size()) +
                     " scales for " + shape_text(in));
  IntList out;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    const float size = static_cast<float>(scales[i]) * static_cast<float>(in[i]);
    if (in[i] >= 0 && !(size >= 0 && size < 2147483648.0f))
      throw ValueError("node '" + node.output(0) + "' (" + node.op_type() + "): scale " + std::to_string(scales[i]) +
                       " gives no size for an extent of " + std::to_string(in[i]));
    out.push_back(in[i] < 0 ? -1 : static_cast<int64_t>(size));
  }
  return out;
}

// The float scales of input k.
std::vector<double> scales_of(const Protolift& pl, const ::onnx::NodeProto& node, int k) {
  const Tensor& scales = pl.parameter(node, k);
  if (!is_floating(scales.dtype()))
    throw ValueError("node '" + pl.output_name(node) + "' (" + node.op_type() + "): scales '" + node.input(k) +
                     "' are not floats");
  return scales.to_doubles();
}

void import_Resize(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const IntList in = pl.graph()->node(x).output_shape();
  // Operator set 10 samples asymmetrically and rounds down, without attributes for either; from
  // 11 the defaults are half_pixel and round_prefer_floor.
  ResizeSampling sampling{a.read.get_str("mode", "nearest"), "asymmetric", "floor"};
  if (sampling.mode == "bilinear") sampling.mode = "linear";
  if (pl.opset() >= 11) {
    sampling.transform = a.read.get_str("coordinate_transformation_mode", "half_pixel");
    a.read.one_of("coordinate_transformation_mode", sampling.transform,
                  {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn",
                   "tf_crop_and_resize"});
    sampling.nearest_mode = a.read.get_str("nearest_mode", "round_prefer_floor");
    a.read.one_of("nearest_mode", sampling.nearest_mode, {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"});
  }
  if (sampling.transform == "tf_crop_and_resize") {
    print_line("WARNING: We do not currently support                 crop and resize.");
    leave_out(node, "crop and resize is not supported");
    return;
  }
  // Operator set 18 may name the axes that the scales or sizes cover; the others keep their size.
  const int64_t r = static_cast<int64_t>(in.size());
  IntList axes;
  for (int64_t v : a.read.get_ints("axes", {})) axes.push_back(normal_axis(a, "axes", v, r));
  if (axes.empty())
    for (int64_t k = 0; k < r; ++k) axes.push_back(k);
  IntList covered;
  for (int64_t k : axes) covered.push_back(in[static_cast<std::size_t>(k)]);
  auto spread = [&](const IntList& part) {
    if (part.size() != axes.size())
      throw ValueError("node '" + name + "' (Resize): " + std::to_string(part.size()) + " sizes or scales for " +
                       std::to_string(axes.size()) + " axes");
    IntList full = in;
    for (std::size_t i = 0; i < axes.size(); ++i) full[static_cast<std::size_t>(axes[i])] = part[i];
    return full;
  };
  // By position: sizes are input 3, scales input 2 (input 1 in the two-input form); an empty
  // name is an omitted input. Axes the node does not cover keep a scale of 1.
  IntList out;
  std::vector<AxisScale> scale(in.size());
  if (pl.opset() >= 11 && has_input(node, 3)) {
    const Tensor* sizes = value_of(pl.graph()->node(producer(pl, node, 3)));
    if (!sizes) {
      print_line("WARNING: Unable to determine sizes tensor. Please contact support.");
      leave_out(node, "its sizes are not known at import time");
      return;
    }
    IntList wanted = importer::extents(*sizes, "the sizes of node '" + name + "'");
    const std::string policy = a.read.get_str("keep_aspect_ratio_policy", "stretch");
    a.read.one_of("keep_aspect_ratio_policy", policy, {"stretch", "not_larger", "not_smaller"});
    // The scale is the ratio of the extents, or one ratio for every axis covered under a policy.
    std::optional<std::pair<int64_t, int64_t>> common;
    if (policy != "stretch" && wanted.size() == covered.size()) {
      for (int64_t e : covered)
        if (e <= 0)
          throw ValueError(a.read.describe("keep_aspect_ratio_policy") + " needs known extents, not " + shape_text(in));
      // The smallest (not_larger) or largest (not_smaller) of the ratios, each size then rounded
      // to the nearest whole number.
      std::size_t pick = 0;
      for (std::size_t i = 1; i < wanted.size(); ++i) {
        const bool smaller = static_cast<double>(wanted[i]) * static_cast<double>(covered[pick]) <
                             static_cast<double>(wanted[pick]) * static_cast<double>(covered[i]);
        if (smaller == (policy == "not_larger")) pick = i;
      }
      common = std::make_pair(wanted[pick], covered[pick]);
      const double ratio = static_cast<double>(wanted[pick]) / static_cast<double>(covered[pick]);
      for (std::size_t i = 0; i < wanted.size(); ++i)
        wanted[i] = static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(covered[i])));
    }
    out = spread(wanted);
    for (std::size_t k = 0; k < in.size(); ++k)
      scale[k] = common ? AxisScale{common->first, common->second, false} : AxisScale{out[k], in[k], false};
    for (std::size_t k = 0; k < in.size(); ++k)
      if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(k)) == axes.end()) scale[k] = AxisScale{};
  } else {
    const int k = pl.opset() >= 11 && node.input_size() >= 3 ? 2 : 1;
    const std::vector<double> given = scales_of(pl, node, k);
    out = spread(scaled(node, covered, given));
    for (std::size_t i = 0; i < axes.size() && i < given.size(); ++i)
      scale[static_cast<std::size_t>(axes[i])] = float_scale(given[i]);
  }
  bool shrinks = false;
  for (std::size_t i = 0; i < out.size(); ++i) shrinks = shrinks || (out[i] >= 0 && out[i] < in[i]);
  if (a.read.get_int("antialias", 0) != 0 && sampling.mode == "linear" && shrinks) {
    print_line("WARNING: Resize node " + name + " shrinks with antialiasing. Cannot generate resize node.");
    leave_out(node, "antialiased downsampling is not supported");
    return;
  }
  add_resize(pl, node, a, out, scale, sampling);
}

// Upsample (operator sets 7 to 9): scales as an attribute (7) or as input 1 (9), sampled
// asymmetrically, nearest rounding down.
void import_Upsample(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const IntList in = pl.graph()->node(x).output_shape();
  const std::vector<double> given = has_input(node, 1) ? scales_of(pl, node, 1) : a.read.get_floats("scales");
  const IntList out = scaled(node, in, given);
  std::vector<AxisScale> scale;
  for (double v : given) scale.push_back(float_scale(v));
  std::string mode = a.read.get_str("mode", "nearest");
  if (mode == "bilinear") mode = "linear";
  add_resize(pl, node, a, out, scale, {mode, "asymmetric", "floor"});
}

}  // namespace

void register_resize(OpTable& t) {
  t.add("Resize", import_Resize);
  t.add("Upsample", import_Upsample);
}

}  // namespace oxa::protolift
