// TFLite translators: resize (bilinear, nearest neighbour) and pad.
// The frame they share is described in ops_weighted_frame.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/tflite/ops_weighted_frame.h"

namespace oxa::tfl {

namespace {

using namespace weighted;

// ---- resize ----

template <class Options>
void import_resize(Flatlift& fl, const Operator& op, int64_t mode) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList& input_shape = input_node.output_shape();
  const IntList size = extents(value_operand(fl, op, 1), "the size of '" + out.name + "'");
  if (input_shape.size() < 2)
    throw ValueError(fl.op_name(op) + " '" + out.name + "': the input of shape " + shape_text(input_shape) +
                     " has no batch and channel dimensions");
  // TFLite resizes inputs of [batch, height, width, channels] only.
  if (input_shape.size() != 4)
    throw ValueError(fl.op_name(op) + " '" + out.name + "': the input of shape " + shape_text(input_shape) +
                     " is not of rank 4");
  IntList output_shape = {input_shape.front()};
  output_shape.insert(output_shape.end(), size.begin(), size.end());
  output_shape.push_back(input_shape.back());
  const auto& o = options<Options>(op);
  NodeData d;
  d.set("op", std::string("resize"));
  d.set("input", input_name);
  d.set("mode", mode);
  d.set("align_corners", static_cast<bool>(o.align_corners()));
  d.set("half_pixel_centers", static_cast<bool>(o.half_pixel_centers()));
  d.set("datatype", out.dtype);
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

// The code of `real` in the quantisation `padded` holds, which every entry the pad adds takes:
// the layer holds one value, so codes quantised per axis whose entries give it different codes
// are refused naming the node.
int64_t fill_code(const Flatlift& fl, const Operator& op, const Output& out, const NodeData& padded, double real) {
  const std::optional<Quantisation> q = quantisation_of(padded);
  const int64_t n = q->entries();
  const Tensor codes = folds::quantize(Tensor::from_vector<double>(std::vector<double>(n, real), {n}), q->scale, q->zero,
                                       0, out.dtype, folds::Rounding::HalfAwayFromZero);
  const std::vector<int64_t> each = codes.to_ints();
  if (std::any_of(each.begin(), each.end(), [&](int64_t c) { return c != each.front(); }))
    throw ValueError(fl.op_name(op) + " '" + out.name + "' pads codes quantised per channel (" +
                     quantisation_text(*q) + ") with the real value " + value_repr(Value(real)) +
                     ", whose code differs between channels: the pad layer holds one value");
  return each.front();
}

void import_pad(Flatlift& fl, const Operator& op, bool with_value) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList& input_shape = input_node.output_shape();
  const Tensor& paddings = value_operand(fl, op, 1);
  const auto rank = static_cast<int64_t>(input_shape.size());
  if (paddings.shape() != Shape{rank, 2})
    throw ValueError(fl.op_name(op) + " '" + out.name + "': paddings of shape " + shape_text(paddings.shape()) +
                     " do not fit an input of shape " + shape_text(input_shape));
  // The pad value is kept as a plain number (an int, or a float for a floating constant).
  Value value = int64_t{0};
  double real = 0.0;         // the real value it fills with
  bool value_codes = false;  // PADV2's value is a code of a quantisation
  if (with_value) {
    const Tensor& v = value_operand(fl, op, 2);
    if (v.size() == 0) throw ValueError("PADV2 '" + out.name + "': the pad value constant is empty");
    if (is_floating(v.dtype())) value = v.to_doubles()[0];
    else value = v.to_ints()[0];
    const NodeData& vn = node(fl, operand(fl, op, 2));
    value_codes = is_integer(v.dtype()) && vn.contains("quant_scale") && vn.contains("zero_point");
    real = frame::real_values(vn, v).to_doubles()[0];
  }
  const IntList p = extents(paddings, "the paddings of '" + out.name + "'");
  IntList head, tail, output_shape;
  if (std::any_of(p.begin(), p.end(), [](int64_t v) { return v < 0; }))
    throw ValueError(fl.op_name(op) + " '" + out.name + "': negative paddings " + shape_text(p) + " are not supported");
  for (int64_t i = 0; i < rank; ++i) {
    head.push_back(p[2 * i]);
    tail.push_back(p[2 * i + 1]);
    output_shape.push_back(input_shape[i] < 0 ? -1 : head[i] + input_shape[i] + tail[i]);
  }
  NodeData& added =
      add_output_node(fl, out,
                      NodeData{{"op", std::string("pad")}, {"input", input_name}, {"head", head}, {"tail", tail},
                               {"value", value}, {"datatype", out.dtype}, {"output_shape", output_shape}},
                      {input_name});
  if (is_integer(out.dtype) && added.contains("quant_scale") && added.contains("zero_point")) {
    // The layer's value is a code of its own quantisation: that of PAD's real 0 (the zero point),
    // or of PADV2's value as real (its code re-read where it is quantised otherwise).
    added.set("value", fill_code(fl, op, out, added, real));
  } else if (!with_value && added.contains("zero_point")) {
    const Tensor& zp = added.get_tensor("zero_point");
    if (zp.size() > 0) added.set("value", zp.to_ints()[0]);
  } else if (value_codes) {
    added.set("value", real);  // a layer of real values fills with the real value the code stands for
  }
  report_constant_input(fl, op, input_node);
}

void import_PAD(Flatlift& fl, const Operator& op) { import_pad(fl, op, false); }
void import_PADV2(Flatlift& fl, const Operator& op) { import_pad(fl, op, true); }

}  // namespace

void register_resize_pad(OpTable& t) {
  t.add("RESIZE_BILINEAR", import_RESIZE_BILINEAR);
  t.add("RESIZE_NEAREST_NEIGHBOR", import_RESIZE_NEAREST_NEIGHBOR);
  t.add("PAD", import_PAD);
  t.add("PADV2", import_PADV2);
}

}  // namespace oxa::tfl
