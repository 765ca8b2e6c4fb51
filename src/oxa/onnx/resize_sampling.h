// Which source positions an ONNX Resize reads for each output position, and which flags of the
// resize layer (docs/format.md §5.18: one scale rule, one offset rule, nearest by floor or by
// rounding halves away from zero) read the same ones. The positions are computed exactly (the
// scales as the rationals they are), so a form is converted only where the layer computes what
// the operator defines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace oxa::protolift {

// ONNX's side of one axis: input and output extents and the scale the coordinate transform divides
// by. A scale given as a float is taken at the exact value of that float; `inexact_scale` marks
// it, so that a source position that lies within rounding distance of a rounding boundary (but
// not on it) may be read either way, as float implementations of the operator do.
struct ResizeAxis {
  int64_t in = 0;
  int64_t out = 0;
  // The scale as num / den (both > 0): output length over input length, or the float given.
  int64_t scale_num = 1;
  int64_t scale_den = 1;
  bool inexact_scale = false;
};

// ONNX's side of the node: mode ("nearest" or "linear"), coordinate_transformation_mode
// ("half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn") and
// nearest_mode ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil").
struct ResizeSampling {
  std::string mode;
  std::string transform;
  std::string nearest_mode;
};

// The layer's flags.
struct ResizeFlags {
  bool align_corners = false;
  bool half_pixel_centers = false;
};

// What the check found: the flags to write, or why none fits.
struct ResizeMatch {
  std::optional<ResizeFlags> flags;
  // When no flags fit: the attribute at fault ("nearest_mode", "coordinate_transformation_mode",
  // "scales") and a sentence naming the first output position read differently.
  std::string attribute;
  std::string reason;
};

// The work a check may spend, asked before it is spent: take(ops) says whether `ops` element
// operations may be done (the conversion's budget, ValueBudget::take_work).
using ResizeWork = std::function<bool(int64_t ops)>;

// The first flags, of the four, under which the layer reads the source positions the operator
// defines on both axes (height, width). The layer keeps the batch and the channels in place, so
// the operator must read each of their positions in place too (tf_half_pixel_for_nn, rounding its
// halves up, reads channel i + 1). An extent of the height or width below 1 or above 2^20, a batch
// or channel extent above 2^20 of a scale other than 1, or a scale too fine for the exact
// positions, gives no flags and the reason (nothing is thrown); so does a check whose positions
// `work` does not allow (each chunk of them is asked for before it is compared). A batch or
// channel extent below 1 is one the model leaves open: it must have the scale 1.
ResizeMatch match_resize(const ResizeSampling& s, const ResizeAxis& batch, const ResizeAxis& channels,
                         const ResizeAxis& height, const ResizeAxis& width, const ResizeWork& work);

// Exact rational value of a float: num / den with den a power of two (nullopt when either would
// exceed 2^40, a scale below 2^-16 or above 2^16).
std::optional<std::pair<int64_t, int64_t>> float_ratio(float f);

}  // namespace oxa::protolift
