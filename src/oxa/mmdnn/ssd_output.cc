// The box decoding of an SSD detection post-process: box offsets [1, A, 4] (y, x, h, w, each
// scaled) against A constant anchors (y center, x center, height, width) give the corners
//   yc = y / y_scale · ha + ya        xc = x / x_scale · wa + xa
//   h  = exp(h / h_scale) · ha        w  = exp(w / w_scale) · wa
//   [yc − h/2, xc − w/2, yc + h/2, xc + w/2]
// in the node <name>_corner_concat ([1, A, 4]). Every node is named <name>_<part>, or a fresh name
// where the model holds that one.
#include "oxa/core/kernels.h"
#include "oxa/mmdnn/irlift.h"

namespace oxa::mmdnn {

// Builds the graph nodes that turn SSD box offsets into corner coordinates, and returns the name
// of the final concat node. The inputs are checked first, then the anchors and scales are folded
// into constant columns, so the graph itself only slices, multiplies, exponentiates, adds and
// subtracts. Each step hands its node name to the next, and those names carry the data flow
// through both the attributes and the edges. The checks precede the first added node, so input
// they reject adds nothing to the graph.
std::string gen_ssd_output(Irlift& ir, const std::string& boxes, const IntList& boxes_shape, const std::string& name,
                           const Tensor& anchors, const FloatList& scales) {
  Graph& g = *ir.graph();
  if (scales.size() != 4) throw ValueError("the detection post-process needs four box scales");
  // The scales become divisors in the constants below, so a zero would put infinities or NaNs
  // there.
  for (double s : scales)
    if (s == 0.0) throw ValueError("a box scale of the detection post-process is 0");
  if (anchors.ndim() != 2 || anchors.shape()[1] != 4) throw ValueError("the anchors must be a [count, 4] array");
  const int64_t count = anchors.shape()[0];
  // Offset row k is paired with anchor row k by position alone, so the two counts must agree.
  if (boxes_shape.size() != 3 || boxes_shape[0] != 1 || boxes_shape[1] != count || boxes_shape[2] != 4)
    throw ValueError("the box input of the detection post-process has shape " + value_repr(Value(boxes_shape)) +
                     " where [1, " + std::to_string(count) + ", 4] is needed");
  if (!g.has_node(boxes)) throw KeyError(boxes);
  const std::vector<double> a = anchors.to_doubles();
  const IntList col{1, count, 1};
  auto fresh = [&](const char* part) { return ir.names().fresh(g, name + part); };
  // Adds a constant [1, count, 1] with one value per anchor. The anchors are flat and row-major,
  // so k = 2 reads a[8] to a[11]. The arithmetic runs in double and is narrowed to float once.
  auto column = [&](const char* suffix, auto f) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (int64_t k = 0; k < count; ++k) v[k] = static_cast<float>(f(a[4 * k], a[4 * k + 1], a[4 * k + 2], a[4 * k + 3]));
    const std::string n = fresh(suffix);
    g.add_node(n, {{"op", std::string("constant")},
                   {"np_tensor", Tensor::from_vector<float>(v, {1, count, 1})},
                   {"shape", col},
                   {"dtype", DType::Float32},
                   {"output_shape", col}});
    return n;
  };
  // Fits only results of shape [1, count, 1], as it sets that shape itself. The names in inputs
  // must match those in the attributes, since the edges come from inputs alone.
  auto node = [&](const char* part, NodeData d, std::initializer_list<std::string> inputs) {
    const std::string n = fresh(part);
    d.set("output_shape", col);
    g.add_node(n, std::move(d));
    for (const auto& i : inputs) g.add_edge(i, n);
    return n;
  };
  auto binary = [&](const char* op, const char* part, const std::string& x, const std::string& y) {
    return node(part, {{"op", std::string(op)}, {"x", x}, {"y", y}}, {x, y});
  };
  std::string part[4];
  const char* parts[4] = {"_y", "_x", "_h", "_w"};
  // For k = 2 the slice runs from [0, 0, 2] to [1, count, 3], keeping the last axis with length 1
  // for the later concat.
  for (int64_t k = 0; k < 4; ++k)
    part[k] = node(parts[k], {{"op", std::string("slice")}, {"input", boxes}, {"axes", IntList{0, 1, 2}},
                              {"begin", IntList{0, 0, k}}, {"end", IntList{1, count, k + 1}}}, {boxes});
  const double ys = scales[0], xs = scales[1], ws = scales[2], hs = scales[3];
  // With h = 0.4 and ys = 10 the factor is 0.04, so an offset of 5 moves the center by 0.2.
  const std::string ky = column("_anchor_ky", [&](double, double, double h, double) { return h / ys; });
  const std::string kx = column("_anchor_kx", [&](double, double, double, double w) { return w / xs; });
  const std::string ay = column("_anchor_y", [&](double y, double, double, double) { return y; });
  const std::string ax = column("_anchor_x", [&](double, double x, double, double) { return x; });
  // The same value repeats for every anchor, which gives both operands of the multiplication the
  // same shape.
  const std::string kh = column("_anchor_kh", [&](double, double, double, double) { return 1.0 / hs; });
  const std::string kw = column("_anchor_kw", [&](double, double, double, double) { return 1.0 / ws; });
  // Halving here makes the product with the exponential the half height directly, ready to be
  // subtracted and added.
  const std::string half_h = column("_anchor_half_h", [&](double, double, double h, double) { return h / 2; });
  const std::string half_w = column("_anchor_half_w", [&](double, double, double, double w) { return w / 2; });
  const std::string yc = binary("add", "_yc", binary("mul", "_y_scaled", part[0], ky), ay);
  const std::string xc = binary("add", "_xc", binary("mul", "_x_scaled", part[1], kx), ax);
  const std::string h_scaled = binary("mul", "_h_scaled", part[2], kh);
  const std::string eh = node("_h_exp", {{"op", std::string("exp")}, {"x", h_scaled}}, {h_scaled});
  const std::string w_scaled = binary("mul", "_w_scaled", part[3], kw);
  const std::string ew = node("_w_exp", {{"op", std::string("exp")}, {"x", w_scaled}}, {w_scaled});
  const std::string hh = binary("mul", "_half_height", eh, half_h);
  const std::string hw = binary("mul", "_half_width", ew, half_w);
  // This order fixes the last axis of the result as ymin, xmin, ymax, xmax. A center of 0.7 with
  // half height 0.2 gives 0.5 and 0.9.
  const StrList corners{binary("sub", "_ymin", yc, hh), binary("sub", "_xmin", xc, hw),
                        binary("add", "_ymax", yc, hh), binary("add", "_xmax", xc, hw)};
  const std::string out = fresh("_corner_concat");
  g.add_node(out, {{"op", std::string("concat")}, {"values", corners}, {"axis", int64_t{2}},
                   {"output_shape", IntList{1, count, 4}}});
  for (const auto& c : corners) g.add_edge(c, out);
  return out;
}

}  // namespace oxa::mmdnn
