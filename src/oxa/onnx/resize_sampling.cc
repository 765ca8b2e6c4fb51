// The source positions of a Resize, computed exactly on both sides: the operator's coordinate
// transform and nearest rounding, and the resize layer's scale and offset rules (docs/format.md
// §5.18). Rationals of 128-bit integers keep every position exact; a scale whose exact value is
// too fine for them is reported, never approximated.
#include "oxa/onnx/resize_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace oxa::protolift {

namespace {

using i128 = __int128;

// A rational num / den, den > 0, in lowest terms; each part below 2^62, so that the product of
// two parts never overflows.
struct Frac {
  i128 n = 0;
  i128 d = 1;
};

struct TooFine : std::exception {};
// The work the check may do is spent (ResizeWork refused a chunk of positions).
struct OverBudget : std::exception {};

// What one output position compared costs, in element operations (a few 128-bit divisions).
constexpr int64_t kPositionWork = 256;
// Positions are charged in chunks of this many, before they are compared: a comparison that
// finds a difference early costs no more than the positions it compared.
constexpr int64_t kChunk = 4096;

constexpr i128 kLimit = static_cast<i128>(1) << 62;

i128 magnitude(i128 v) { return v < 0 ? -v : v; }

Frac make(i128 n, i128 d) {
  if (d < 0) n = -n, d = -d;
  i128 a = magnitude(n), b = d;
  while (b != 0) {
    const i128 t = a % b;
    a = b;
    b = t;
  }
  if (a > 1) n /= a, d /= a;
  if (magnitude(n) >= kLimit || d >= kLimit) throw TooFine();
  return {n, d};
}

Frac whole(int64_t v) { return {v, 1}; }
Frac operator+(Frac a, Frac b) { return make(a.n * b.d + b.n * a.d, a.d * b.d); }
Frac operator-(Frac a, Frac b) { return make(a.n * b.d - b.n * a.d, a.d * b.d); }
Frac operator*(Frac a, Frac b) { return make(a.n * b.n, a.d * b.d); }
Frac operator/(Frac a, Frac b) { return make(a.n * b.d, a.d * b.n); }
bool operator<(Frac a, Frac b) { return a.n * b.d < b.n * a.d; }
bool operator<=(Frac a, Frac b) { return !(b < a); }

int64_t floor_of(Frac a) {
  const i128 q = a.n >= 0 ? a.n / a.d : -((-a.n + a.d - 1) / a.d);
  return static_cast<int64_t>(q);
}
int64_t ceil_of(Frac a) { return -floor_of(Frac{-a.n, a.d}); }
Frac clamp(Frac a, int64_t hi) {
  if (a < whole(0)) return whole(0);
  if (whole(hi) < a) return whole(hi);
  return a;
}
int64_t clamp_index(int64_t i, int64_t n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

const Frac kHalf = {1, 2};

// Distance within which a float implementation may land on either side of a position: a few
// float32 rounding steps of the position (|c| + 1) / 2^20.
Frac slack(Frac c) { return make(magnitude(c.n) + c.d, c.d * (static_cast<i128>(1) << 20)); }

std::string text(Frac a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", static_cast<double>(a.n) / static_cast<double>(a.d));
  return buf;
}

// ---- the operator's side ----

Frac onnx_scale(const ResizeAxis& a) { return make(a.scale_num, a.scale_den); }

// `fractional`: align_corners with the resized length taken as input length times a float scale
// (which need not be whole), as the operator's published test outputs are computed; the
// definition's text takes the output extent. Where the two differ the meaning is in doubt, and a
// conversion must agree with both.
Frac onnx_coordinate(const std::string& transform, const ResizeAxis& a, Frac scale, int64_t i,
                     bool fractional = false) {
  const Frac x = whole(i);
  if (transform == "asymmetric") return x / scale;
  if (transform == "tf_half_pixel_for_nn") return (x + kHalf) / scale;
  if (transform == "align_corners") {
    const Frac length = fractional ? whole(a.in) * scale : whole(a.out);
    return a.out > 1 && whole(1) < length ? x * whole(a.in - 1) / (length - whole(1)) : whole(0);
  }
  if (transform == "pytorch_half_pixel" && a.out <= 1) return whole(0);
  return (x + kHalf) / scale - kHalf;  // half_pixel, pytorch_half_pixel
}

bool rounds_to_nearest(const std::string& mode) { return mode == "round_prefer_floor" || mode == "round_prefer_ceil"; }

int64_t onnx_round(const std::string& mode, Frac c) {
  if (mode == "floor") return floor_of(c);
  if (mode == "ceil") return ceil_of(c);
  const Frac up = c + kHalf;
  // A half rounds down under round_prefer_floor, up under round_prefer_ceil.
  if (mode == "round_prefer_floor" && up.d == 1) return floor_of(c);
  return floor_of(up);
}

// The source positions ONNX may read for output i: one, or two when a float scale puts the
// position within rounding distance of a boundary of the rounding.
std::pair<int64_t, int64_t> onnx_nearest(const ResizeSampling& s, const ResizeAxis& a, Frac scale, int64_t i,
                                         const std::string& rounding, bool fractional) {
  const Frac c = onnx_coordinate(s.transform, a, scale, i, fractional);
  const int64_t idx = clamp_index(onnx_round(rounding, c), a.in);
  if (!a.inexact_scale) return {idx, idx};
  const Frac b = rounds_to_nearest(rounding) ? c + kHalf : c;
  if (b.d == 1) return {idx, idx};  // on the boundary: the exact rule holds
  const Frac eps = slack(c);
  return {clamp_index(onnx_round(rounding, c - eps), a.in), clamp_index(onnx_round(rounding, c + eps), a.in)};
}

// ---- the layer's side (docs/format.md §5.18) ----

Frac layer_scale(const ResizeAxis& a, const ResizeFlags& f) {
  return f.align_corners && a.out > 1 ? make(a.in - 1, a.out - 1) : make(a.in, a.out);
}

int64_t layer_nearest(const ResizeAxis& a, const ResizeFlags& f, int64_t i) {
  const Frac s = (whole(i) + (f.half_pixel_centers ? kHalf : whole(0))) * layer_scale(a, f);
  return clamp_index(f.align_corners ? floor_of(s + kHalf) : floor_of(s), a.in);
}

Frac layer_linear(const ResizeAxis& a, const ResizeFlags& f, int64_t i) {
  const Frac scale = layer_scale(a, f);
  return f.half_pixel_centers ? (whole(i) + kHalf) * scale - kHalf : whole(i) * scale;
}

// ---- comparison ----

struct Difference {
  int64_t index = -1;  // first output position read differently; -1 when none
  std::string onnx, layer;
};

Difference compare_one(const ResizeSampling& s, const ResizeAxis& a, Frac scale, const ResizeFlags& f,
                       const std::string& rounding, bool fractional, const ResizeWork& work) {
  for (int64_t i = 0; i < a.out; ++i) {
    if (i % kChunk == 0 && !work(std::min(kChunk, a.out - i) * kPositionWork)) throw OverBudget();
    if (s.mode == "nearest") {
      const auto [lo, hi] = onnx_nearest(s, a, scale, i, rounding, fractional);
      const int64_t l = layer_nearest(a, f, i);
      if (l != lo && l != hi) return {i, std::to_string(lo), std::to_string(l)};
    } else {
      // Linear sampling holds positions within the input (the edge value beyond it), as the layer
      // does.
      const Frac c = clamp(onnx_coordinate(s.transform, a, scale, i, fractional), a.in - 1);
      const Frac l = clamp(layer_linear(a, f, i), a.in - 1);
      const Frac gap = c < l ? l - c : c - l;
      if (!(gap <= make(a.in + 1, static_cast<i128>(1) << 20))) return {i, text(c), text(l)};
    }
  }
  return {};
}

Difference compare(const ResizeSampling& s, const ResizeAxis& a, Frac scale, const ResizeFlags& f,
                   const std::string& rounding, const ResizeWork& work) {
  Difference d = compare_one(s, a, scale, f, rounding, false, work);
  if (d.index < 0 && s.transform == "align_corners" && a.inexact_scale)
    d = compare_one(s, a, scale, f, rounding, true, work);
  return d;
}

constexpr ResizeFlags kFlags[] = {{false, false}, {false, true}, {true, false}, {true, true}};

ResizeFlags natural(const std::string& transform) {
  if (transform == "align_corners") return {true, false};
  if (transform == "asymmetric") return {false, false};
  return {false, true};
}

// The first flags (the natural ones for the transform first) that read what ONNX reads on both
// axes, with the scales and rounding given.
std::optional<ResizeFlags> first_fit(const ResizeSampling& s, const ResizeAxis& h, Frac hs, const ResizeAxis& w,
                                     Frac ws, const std::string& rounding, const ResizeWork& work) {
  const ResizeFlags first = natural(s.transform);
  auto fits = [&](const ResizeFlags& f) {
    return compare(s, h, hs, f, rounding, work).index < 0 && compare(s, w, ws, f, rounding, work).index < 0;
  };
  if (fits(first)) return first;
  for (const auto& f : kFlags)
    if ((f.align_corners != first.align_corners || f.half_pixel_centers != first.half_pixel_centers) && fits(f))
      return f;
  return std::nullopt;
}

// Why the node reads other input positions than the layer can, naming the attribute at fault and,
// where known, the first output position `what` ("row", "channel" ...) read otherwise.
std::string reads_otherwise(const ResizeSampling& s, const std::string& attribute, const Difference& d,
                            const std::string& what) {
  std::string reason = "through its " + attribute + ", it reads other input positions than the resize layer can (mode '" +
                       s.mode + "', coordinate_transformation_mode '" + s.transform + "'" +
                       (s.mode == "nearest" ? ", nearest_mode '" + s.nearest_mode + "'" : std::string()) + ")";
  if (d.index >= 0)
    reason += ": output " + what + " " + std::to_string(d.index) + " reads input " + what + " " + d.onnx +
              ", the layer would read " + d.layer;
  return reason;
}

// Why the operator does not read every position of an axis the layer keeps (batch, channels) in
// place, or nothing when it does. Of a scale of 1 the coordinate transforms map position i to i
// or i + 1/2 whatever the extent, so two positions show every one (an extent the model leaves
// open too); of another scale, every position of an extent up to 2^20 is compared.
std::optional<ResizeMatch> moved_in_place(const ResizeSampling& s, const ResizeAxis& kept, const std::string& what,
                                          const ResizeWork& work) {
  ResizeAxis a = kept;
  const Frac scale = onnx_scale(a);
  const bool open = a.in < 1 || a.out < 1;
  if (a.in != a.out)
    return ResizeMatch{std::nullopt, "scales",
                       "it resizes the " + what + " axis from " + std::to_string(a.in) + " to " + std::to_string(a.out) +
                           " (the resize layer keeps that axis)"};
  if (scale.n == scale.d) {
    a.in = a.out = open ? 2 : std::min<int64_t>(a.in, 2);
  } else if (open) {
    return ResizeMatch{std::nullopt, "scales",
                       "its scale of the " + what + " axis, whose extent the model leaves open, is not 1 (the resize "
                       "layer keeps that axis)"};
  } else if (a.in > (int64_t{1} << 20)) {
    return ResizeMatch{std::nullopt, "", "its sampling cannot be checked for extents " + std::to_string(a.in) + " -> " +
                                             std::to_string(a.out) + " (known extents up to 2^20 are)"};
  }
  auto differs = [&](Frac sc, const std::string& rounding) { return compare(s, a, sc, ResizeFlags{}, rounding, work); };
  const Difference d = differs(scale, s.nearest_mode);
  if (d.index < 0) return std::nullopt;
  std::string attribute = "coordinate_transformation_mode";
  if (differs(whole(1), s.nearest_mode).index < 0)
    attribute = "scales";
  else if (s.mode == "nearest" && (differs(scale, "floor").index < 0 || differs(scale, "round_prefer_floor").index < 0))
    attribute = "nearest_mode";
  return ResizeMatch{std::nullopt, attribute, reads_otherwise(s, attribute, d, what)};
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> float_ratio(float f) {
  if (!(f > 0) || !std::isfinite(f)) return std::nullopt;
  int e = 0;
  const float m = std::frexp(f, &e);  // f = m * 2^e, 0.5 <= m < 1
  int64_t num = static_cast<int64_t>(std::ldexp(m, 24));
  int shift = e - 24;
  while (shift < 0 && num % 2 == 0) num /= 2, ++shift;
  if (shift >= 0) {
    if (shift > 16) return std::nullopt;
    return std::make_pair(num << shift, int64_t{1});
  }
  if (-shift > 40) return std::nullopt;
  return std::make_pair(num, int64_t{1} << -shift);
}

ResizeMatch match_resize(const ResizeSampling& s, const ResizeAxis& batch, const ResizeAxis& channels,
                         const ResizeAxis& height, const ResizeAxis& width, const ResizeWork& work) {
  constexpr int64_t kLargest = int64_t{1} << 20;
  for (const ResizeAxis* a : {&height, &width})
    if (a->in < 1 || a->out < 1 || a->in > kLargest || a->out > kLargest)
      return {std::nullopt, "", "its sampling cannot be checked for extents " + std::to_string(a->in) + " -> " +
                                    std::to_string(a->out) + " (known extents up to 2^20 are)"};
  try {
    const Frac hs = onnx_scale(height), ws = onnx_scale(width);
    if (auto f = first_fit(s, height, hs, width, ws, s.nearest_mode, work)) {
      for (const auto& [a, what] : {std::pair{&batch, "batch index"}, std::pair{&channels, "channel"}})
        if (auto moved = moved_in_place(s, *a, what, work)) return *moved;
      return {f, "", ""};
    }
    // What is at fault: a rounding the layer does not have, a scale other than the ratio of the
    // extents, or the transform itself.
    std::string attribute = "coordinate_transformation_mode";
    if (s.mode == "nearest") {
      for (const char* r : {"floor", "round_prefer_ceil"})
        if (first_fit(s, height, hs, width, ws, r, work)) attribute = "nearest_mode";
    } else if (first_fit(s, height, make(height.out, height.in), width, make(width.out, width.in), s.nearest_mode,
                         work)) {
      attribute = "scales";
    }
    const ResizeFlags f = natural(s.transform);
    const bool on_height = compare(s, height, hs, f, s.nearest_mode, work).index >= 0;
    const ResizeAxis& a = on_height ? height : width;
    return {std::nullopt, attribute,
            reads_otherwise(s, attribute, compare(s, a, on_height ? hs : ws, f, s.nearest_mode, work),
                            on_height ? "row" : "column")};
  } catch (const TooFine&) {
    return {std::nullopt, "scales", "its scales are too fine for its sampling to be checked"};
  } catch (const OverBudget&) {
    return {std::nullopt, "",
            "its sampling cannot be checked: comparing the input positions it reads for its " +
                std::to_string(height.out) + " rows and " + std::to_string(width.out) +
                " columns would pass the conversion's work budget"};
  }
}

}  // namespace oxa::protolift
