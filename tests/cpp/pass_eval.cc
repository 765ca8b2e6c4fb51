// The pass tests' reference evaluator, the comparison of outputs before and after a pass, and the
// one case-table test every pass table instantiates.
#include "pass_eval.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/rewrite/steps.h"
#include "support.h"

namespace oxa::testing_support {
namespace {

// An unlisted name returns v unchanged, which is how "linear" is served. The convolution and
// matmul references apply it after the bias, and evaluate calls it for the activation nodes.
double act(const std::string& a, double v) {
  if (a == "relu") return std::max(v, 0.0);
  if (a == "relu6") return std::min(std::max(v, 0.0), 6.0);
  if (a == "tanh") return std::tanh(v);
  if (a == "sigmoid") return 1 / (1 + std::exp(-v));
  return v;
}

// Unlike f32, an empty shape is passed on as it is, so f64({0}, {}) is a scalar that the kernels
// can combine with a tensor of another shape.
Tensor f64(Doubles v, Shape s) { return Tensor::from_vector<double>(v, s); }

// A filter is [kh, kw, in, out] when groups is 1, else [kh, kw, out, in / groups] (a depthwise
// filter is [kh, kw, C, 1]); output channel o belongs to group o / (out / groups).
Tensor conv_ref(const NodeData& d, const Tensor& x, const Tensor& w, const Tensor* b) {
  const Shape xs = x.shape(), ws = w.shape();
  // Padding, filter size and groups alone shape the result. Stride and dilation are not read, so
  // the reference walks the input one pixel at a time.
  const IntList head = d.get_ints("head"), tail = d.get_ints("tail");
  const int64_t groups = d.get_int("groups");
  const int64_t H = xs[1], W = xs[2], C = xs[3], kh = ws[0], kw = ws[1];
  // A depthwise [3, 3, 3, 1] filter with 3 groups gives co = 3 and per_group = 1; with one group
  // the filter's last axis is the output and each output reads all C inputs.
  const int64_t co = groups == 1 ? ws[3] : ws[2], per_group = groups == 1 ? C : ws[3];
  // The count of positions where the kernel fits the padded input: H = 5, head 1, tail 0 and kh =
  // 3 give 5 + 1 + 0 - 3 + 1 = 4 rows.
  const int64_t ho = H + head[1] + tail[1] - kh + 1, wo = W + head[2] + tail[2] - kw + 1;
  const Doubles xv = x.to_doubles(), wv = w.to_doubles();
  // An absent bias becomes zeros, so the loop below has one form for both cases.
  const Doubles bv = b ? b->to_doubles() : Doubles(static_cast<std::size_t>(co), 0.0);
  const std::string a = d.contains("activation") ? d.get_str("activation") : "linear";
  Doubles out(static_cast<std::size_t>(ho * wo * co));
  for (int64_t i = 0; i < ho; ++i)
    for (int64_t j = 0; j < wo; ++j)
      for (int64_t o = 0; o < co; ++o) {
        double s = bv[static_cast<std::size_t>(o)];
        for (int64_t p = 0; p < kh; ++p)
          for (int64_t q = 0; q < kw; ++q) {
            // Subtracting head turns a position in the padded input into one in x itself; it is
            // negative inside the leading padding.
            const int64_t r = i + p - head[1], c = j + q - head[2];
            // Padding counts as zero, so a position outside x adds nothing to the sum. The test
            // also keeps the index into xv in range.
            if (r < 0 || c < 0 || r >= H || c >= W) continue;
            // The first input channel of o's group. With co = 4, groups = 2 and per_group = 3,
            // output 3 belongs to group 3 / 2 = 1 and reads input channels 3 to 5.
            const int64_t first = o / (co / groups) * per_group;
            for (int64_t k = 0; k < per_group; ++k) {
              // The two layouts differ in which channel runs fastest: the output channel when
              // groups is 1, the input channel within the group otherwise.
              const int64_t wi = groups == 1 ? ((p * kw + q) * C + k) * co + o : ((p * kw + q) * co + o) * per_group + k;
              s += xv[static_cast<std::size_t>((r * W + c) * C + first + k)] * wv[static_cast<std::size_t>(wi)];
            }
          }
        // The activation comes last, on the full sum with its bias; applied to the partial sums it
        // would give another function.
        out[static_cast<std::size_t>((i * wo + j) * co + o)] = act(a, s);
      }
  return f64(out, {1, ho, wo, co});
}

// A constant stored in panel order (its "panel" P): storage position (p K + k) P + j holds the
// value of row k (kernel position and input channel) and output channel p P + j.
Tensor logical_from_panels(const Tensor& stored, int64_t panel) {
  const Shape& s = stored.shape();
  // k_rows counts the rows of one panel, the product of the kernel height, kernel width and input
  // channels.
  const int64_t out = s.at(3), k_rows = s[0] * s[1] * s[2];
  const Doubles v = stored.to_doubles();
  Doubles logical(v.size());
  // The panel width has to divide the output channels, as only whole panels are copied. With out =
  // 4, panel = 2 and k_rows = 3, stored position (1 * 3 + 0) * 2 + 1 = 7 goes to logical position
  // 0 * 4 + 1 * 2 + 1 = 3.
  for (int64_t p = 0; p < out / panel; ++p)
    for (int64_t k = 0; k < k_rows; ++k)
      for (int64_t j = 0; j < panel; ++j)
        logical[static_cast<std::size_t>(k * out + p * panel + j)] = v[static_cast<std::size_t>((p * k_rows + k) * panel + j)];
  return f64(logical, s);
}

// Nearest-neighbour resize (floor of i * in / out), pooling without padding, and the mean over
// height and width, of an NHWC tensor; the result takes the node's output_shape.
Tensor spatial_ref(const NodeData& d, const Tensor& x) {
  const Shape xs = x.shape();
  const IntList& os = d.output_shape();
  const std::string& op = d.op();
  const Doubles xv = x.to_doubles();
  const int64_t H = xs[1], W = xs[2], C = xs[3];
  // Row-major NHWC lookup without a bounds check; callers keep h and w inside the input.
  auto at = [&](int64_t b, int64_t h, int64_t w, int64_t c) { return xv[static_cast<std::size_t>(((b * H + h) * W + w) * C + c)]; };
  Doubles o;
  // Handled before os[1] and os[2] are read as height and width, since a mean may have dropped
  // those axes from the output shape. One value per batch and channel fits [b, c] as well as [b,
  // 1, 1, c].
  if (op == "mean_reduce") {
    for (int64_t b = 0; b < xs[0]; ++b)
      for (int64_t c = 0; c < C; ++c) {
        double s = 0;
        for (int64_t h = 0; h < H; ++h)
          for (int64_t w = 0; w < W; ++w) s += at(b, h, w, c);
        o.push_back(s / static_cast<double>(H * W));
      }
    return f64(o, Shape(os.begin(), os.end()));
  }
  const int64_t ho = os[1], wo = os[2];
  for (int64_t b = 0; b < xs[0]; ++b)
    for (int64_t i = 0; i < ho; ++i)
      for (int64_t j = 0; j < wo; ++j)
        for (int64_t c = 0; c < os[3]; ++c) {
          if (op == "resize") {
            // Integer division does the floor: with H = 2 and ho = 4, the output rows 0 to 3 read
            // input rows 0, 0, 1, 1.
            o.push_back(at(b, i * H / ho, j * W / wo, c));
            continue;
          }
          // Both lists have an entry per NHWC axis, so index 1 is the height and index 2 the
          // width.
          const IntList size = d.get_ints("size"), stride = d.get_ints("stride");
          // The sum and the maximum are both gathered, and the operator picks one at the end. The
          // start value lies far below the values the tests use, so the first element replaces it.
          double s = 0, m = -1e300;
          for (int64_t p = 0; p < size[1]; ++p)
            for (int64_t q = 0; q < size[2]; ++q) {
              // Each window must lie wholly inside the input: output_shape decides how many
              // windows there are, and nothing here clips them.
              const double e = at(b, i * stride[1] + p, j * stride[2] + q, c);
              s += e;
              m = std::max(m, e);
            }
          o.push_back(op == "max_pool" ? m : s / static_cast<double>(size[1] * size[2]));
        }
  return f64(o, Shape(os.begin(), os.end()));
}

// A @ B (B^T when `transposed`), batched over the leading axis when B has three.
Tensor matmul_ref(const Tensor& a, const Tensor& b, bool transposed) {
  // The fold expects B already transposed, so a plain B is transposed first and a B marked
  // `transposed` goes in as it is. The cast gives the result in float64 whatever type the fold
  // answers in.
  if (b.ndim() != 3) return kernels::cast(folds::matmul_transposed(a, transposed ? b : kernels::transpose(b)), DType::Float64);
  std::vector<Tensor> batches;
  const Shape as = a.shape(), bs = b.shape();
  for (int64_t i = 0; i < bs[0]; ++i) {
    // The slice keeps its leading axis of length 1; the reshape drops it so that the recursive
    // call takes the two-axis path. A must have three axes here too.
    const Tensor ai = kernels::reshape(folds::slice(a, {i, 0, 0}, {i + 1, as[1], as[2]}), {as[1], as[2]});
    const Tensor bi = kernels::reshape(folds::slice(b, {i, 0, 0}, {i + 1, bs[1], bs[2]}), {bs[1], bs[2]});
    const Tensor r = matmul_ref(ai, bi, transposed);
    // The batch axis is put back so that the products can be joined along it.
    batches.push_back(kernels::reshape(r, {1, r.shape()[0], r.shape()[1]}));
  }
  return folds::concatenate(batches, 0);
}

// A softmax jointly over the node's axes (a negative axis counts from the end).
Tensor softmax_ref(const NodeData& d, const Tensor& x) {
  const Shape s = x.shape();
  const auto rank = static_cast<int64_t>(s.size());
  std::vector<bool> joint(s.size(), false);
  // Adding the rank before the remainder maps both forms to one axis: with rank 4, -1 becomes 3
  // and 3 stays 3.
  for (int64_t a : d.get_ints("axes")) joint[static_cast<std::size_t>((a + rank) % rank)] = true;
  const Doubles v = x.to_doubles();
  // the index of the group (the position along the other axes) each element belongs to
  std::vector<std::size_t> group(v.size());
  std::map<std::vector<int64_t>, std::size_t> groups;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::vector<int64_t> key;
    // Peels the coordinates off the flat index, last axis first, and keeps those outside the
    // softmax. For shape [2, 3] with axes {-1}, element 4 has column 1, which is skipped, and row
    // 1, so its key is {1}, shared with elements 3 and 5.
    for (int64_t a = rank - 1, rest = static_cast<int64_t>(i); a >= 0; --a) {
      if (!joint[static_cast<std::size_t>(a)]) key.push_back(rest % s[static_cast<std::size_t>(a)]);
      rest /= s[static_cast<std::size_t>(a)];
    }
    // A new key gets the next free number; emplace leaves a known key alone and returns the number
    // it already has. The numbers therefore run from 0 without gaps and can index `sum`.
    group[i] = groups.emplace(key, groups.size()).first->second;
  }
  Doubles sum(groups.size(), 0.0), out(v.size());
  // The sums must be complete before any division, because the elements of one group need not be
  // neighbours in memory.
  for (std::size_t i = 0; i < v.size(); ++i) sum[group[i]] += std::exp(v[i]);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::exp(v[i]) / sum[group[i]];
  return f64(out, s);
}

// numpy's x[begin[k]:end[k]:strides[k]] along each axis axes[k] (negative positions counted from
// the end); the other axes whole.
Tensor strided_slice_ref(const NodeData& d, const Tensor& x) {
  const Shape xs = x.shape();
  const IntList axes = d.get_ints("axes"), b = d.get_ints("begin"), e = d.get_ints("end"), st = d.get_ints("strides");
  std::vector<std::vector<int64_t>> picked(xs.size());
  // Every axis starts with all its positions, so an axis the node does not name stays whole.
  for (std::size_t a = 0; a < xs.size(); ++a)
    for (int64_t i = 0; i < xs[a]; ++i) picked[a].push_back(i);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const int64_t n = xs[static_cast<std::size_t>(axes[k])], step = st[k];
    // A negative position has n added once; one that is still out of range is clamped below.
    int64_t lo = b[k] < 0 ? b[k] + n : b[k], hi = e[k] < 0 ? e[k] + n : e[k];
    // Going backwards the bounds are -1 to n - 1, since the exclusive end must be able to lie
    // before element 0. With n = 5, begin -1, end -10 and step -2, lo is 4 and hi is -5, clamped
    // to -1, which picks 4, 2, 0.
    lo = step > 0 ? std::clamp<int64_t>(lo, 0, n) : std::clamp<int64_t>(lo, -1, n - 1);
    hi = step > 0 ? std::clamp<int64_t>(hi, 0, n) : std::clamp<int64_t>(hi, -1, n - 1);
    auto& p = picked[static_cast<std::size_t>(axes[k])];
    p.clear();
    // The step must not be zero, or the loop would not advance. When lo has already reached hi
    // nothing is picked and the axis gets length 0.
    for (int64_t i = lo; step > 0 ? i < hi : i > hi; i += step) p.push_back(i);
  }
  Shape os;
  for (const auto& p : picked) os.push_back(static_cast<int64_t>(p.size()));
  const Doubles xv = x.to_doubles();
  Doubles out(static_cast<std::size_t>(shape_size(os)));
  // The output position per axis, counted like an odometer in step with `flat`.
  std::vector<int64_t> at(os.size(), 0);
  for (std::size_t flat = 0; flat < out.size(); ++flat) {
    int64_t src = 0;
    // Combines the picked input positions into a row-major index, using the extents of the input
    // and not those of the output.
    for (std::size_t a = 0; a < os.size(); ++a) src = src * xs[a] + picked[a][static_cast<std::size_t>(at[a])];
    out[flat] = xv[static_cast<std::size_t>(src)];
    // Advances the last axis first; an axis that reaches its extent returns to 0 and carries into
    // the one before it.
    for (std::size_t a = os.size(); a-- > 0;) {
      if (++at[a] < os[a]) break;
      at[a] = 0;
    }
  }
  return f64(out, os);
}

// A transposed convolution of a [kh, kw, out, in] filter: input pixel (i, j) adds x[i, j, c]
// w[p, q, o, c] to output pixel (i s + p - head, j s + q - head) of channel o. `turned`: the filter
// holds its kernels turned by half a turn (as the model file does), w[p, q] read at
// w[kh - 1 - p, kw - 1 - q].
Tensor transpose_conv_ref(const NodeData& d, const Tensor& x, const Tensor& w, bool turned) {
  const Shape xs = x.shape(), ws = w.shape();
  // The output extents come from the node rather than from stride and filter, so they also settle
  // how much is cropped at the bottom and right.
  const IntList& os = d.output_shape();
  // A node without these entries is taken to have stride 1 and nothing cropped at the head.
  const IntList stride = d.contains("stride") ? d.get_ints("stride") : IntList{1, 1, 1, 1};
  const IntList head = d.contains("head") ? d.get_ints("head") : IntList{0, 0, 0, 0};
  const int64_t H = xs[1], W = xs[2], ci = xs[3], kh = ws[0], kw = ws[1], co = os[3];
  const Doubles xv = x.to_doubles(), wv = w.to_doubles();
  Doubles out(static_cast<std::size_t>(shape_size(Shape(os.begin(), os.end()))), 0.0);
  for (int64_t b = 0; b < xs[0]; ++b)
    for (int64_t i = 0; i < H; ++i)
      for (int64_t j = 0; j < W; ++j)
        for (int64_t p = 0; p < kh; ++p)
          for (int64_t q = 0; q < kw; ++q) {
            // With stride 2 and head 1, input row 1 and kernel row 0 land on output row 1 * 2 + 0
            // - 1 = 1. Kernels overlap when they are larger than the stride, hence the sum into
            // `out`.
            const int64_t r = i * stride[1] + p - head[1], c = j * stride[2] + q - head[2];
            if (r < 0 || c < 0 || r >= os[1] || c >= os[2]) continue;
            // For kh = 3 a turned filter reads row 2 for p = 0 and row 0 for p = 2; the output
            // position is the same either way.
            const int64_t wp = turned ? kh - 1 - p : p, wq = turned ? kw - 1 - q : q;
            for (int64_t o = 0; o < co; ++o)
              for (int64_t k = 0; k < ci; ++k)
                out[static_cast<std::size_t>(((b * os[1] + r) * os[2] + c) * co + o)] +=
                    xv[static_cast<std::size_t>(((b * H + i) * W + j) * ci + k)] *
                    wv[static_cast<std::size_t>(((wp * kw + wq) * co + o) * ci + k)];
          }
  return f64(out, Shape(os.begin(), os.end()));
}

}  // namespace

// ---- Reference evaluator: what the graph computes, in float64 ----

std::map<std::string, Tensor> evaluate(const Net& n, const std::map<std::string, Tensor>& feeds, bool turned_kernels) {
  std::map<std::string, Tensor> v;
  // Topological order means a node's inputs were stored before it is reached. A missing one makes
  // at() throw instead of yielding an empty tensor. References into the map stay valid while later
  // results are added.
  auto in = [&](const NodeData& d, const char* key) -> const Tensor& { return v.at(d.get_str(key)); };
  for (const auto& name : n.g.topological_sort()) {
    const NodeData& d = n.g.node(name);
    const std::string& op = d.op();
    Tensor r;
    // Inputs are looked up by node name, so every external node needs a feed under its own name.
    if (op == "external") r = kernels::cast(feeds.at(name), DType::Float64);
    else if (op == "constant" && d.contains("quant_scale"))
      r = folds::dequantize(n.t.at(name), d.get_tensor("quant_scale"),
                            d.contains("zero_point") ? d.get_tensor("zero_point") : Tensor::from_vector<int64_t>({0}, {1}),
                            d.get_tensor("quant_scale").size() > 1 ? d.get_int("quant_axis") : 0, DType::Float64);
    else if (op == "constant") r = kernels::cast(n.t.at(name), DType::Float64);
    else if (op == "conv") {
      // The bias counts only when it names a node; an entry of another type is treated as no bias.
      const Value* b = d.find("bias");
      r = conv_ref(d, in(d, "input"), in(d, "filter"), b && std::holds_alternative<std::string>(*b) ? &in(d, "bias") : nullptr);
    }
    else if (op == "add") r = kernels::add(in(d, "x"), in(d, "y"));
    else if (op == "sub") r = kernels::sub(in(d, "x"), in(d, "y"));
    else if (op == "mul") r = kernels::mul(in(d, "x"), in(d, "y"));
    else if (op == "div") r = kernels::divide(in(d, "x"), in(d, "y"));
    else if (op == "min" || op == "max") {
      const Tensor &a = in(d, "x"), &b = in(d, "y");
      // A mask of 1 where b wins and 0 elsewhere, so that a + (b - a) * mask selects without a
      // branch. For min with a = 3 and b = 1 this is 3 + (1 - 3) * 1 = 1.
      const Tensor pick_b = kernels::cast(op == "min" ? kernels::less(b, a) : kernels::greater(b, a), DType::Float64);
      r = kernels::add(a, kernels::mul(kernels::sub(b, a), pick_b));
    } else if (op == "pow") {
      Doubles x = in(d, "x").to_doubles();
      // One exponent serves all elements: only the first value of y is read.
      const double y = in(d, "y").to_doubles().at(0);
      for (auto& e : x) e = std::pow(e, y);
      r = f64(x, in(d, "x").shape());
    } else if (op == "prelu") {
      const Tensor& x = in(d, "x");
      const Tensor neg = kernels::cast(kernels::less(x, f64({0}, {})), DType::Float64);
      // x + (a x - x) [x < 0]
      r = kernels::add(x, kernels::mul(kernels::sub(kernels::mul(x, in(d, "scales")), x), neg));
    } else if (op == "concat") {
      std::vector<Tensor> parts;
      for (const auto& p : d.get_strs("values")) parts.push_back(v.at(p));
      r = folds::concatenate(parts, d.get_int("axis"));
    } else if (op == "rsqrt") {
      Tensor x = in(d, "x");
      if (d.contains("epsilon")) {  // the guard of a max folded into it
        Doubles e = x.to_doubles();
        for (auto& z : e) z = std::max(z, d.get_float("epsilon"));
        x = f64(e, x.shape());
      }
      r = kernels::divide(f64({1}, {}), folds::sqrt(x));
    }
    else if (op == "reshape") {
      const IntList& s = d.output_shape();
      r = kernels::reshape(in(d, "input"), Shape(s.begin(), s.end()));
    } else if (op == "relu" || op == "relu6" || op == "tanh" || op == "sigmoid" || op == "leaky_relu" || op == "exp") {
      Doubles x = in(d, "x").to_doubles();
      for (auto& e : x) e = op == "leaky_relu" ? (e < 0 ? d.get_float("alpha") * e : e) : op == "exp" ? std::exp(e) : act(op, e);
      r = f64(x, in(d, "x").shape());
    } else if (op == "softmax") {
      r = softmax_ref(d, in(d, "x"));
    } else if (op == "transpose_conv") {
      r = transpose_conv_ref(d, in(d, "input"), in(d, "filter"), turned_kernels);
    } else if (op == "batch_normalization") {
      const Tensor& x = in(d, "input");
      // Epsilon is added to the variance under the root, before the division, so that a variance
      // near zero does not blow up the quotient.
      Tensor root = folds::sqrt(kernels::add(in(d, "variance"), in(d, "epsilon")));
      r = kernels::add(kernels::mul(kernels::divide(kernels::sub(x, in(d, "mean")), root), in(d, "scale")),
                       in(d, "offset"));
    } else if (op == "matmul" || op == "dense" || op == "linear") {
      const Tensor &a = in(d, "A"), &b = in(d, "B");
      // "linear" takes its B as already transposed, "dense" does not, and "matmul" follows its own
      // flag, which counts as false when absent.
      const bool transposed = op == "linear" || (op == "matmul" && d.contains("transposeB") && d.get_bool("transposeB"));
      r = matmul_ref(a, b, transposed);
      const Value* bias = d.find("bias");
      if (bias && std::holds_alternative<std::string>(*bias)) r = kernels::add(r, in(d, "bias"));
      Doubles o = r.to_doubles();
      for (auto& e : o) e = act(d.contains("activation") ? d.get_str("activation") : "linear", e);
      // The product has the axes of matmul_ref; the node may declare the same values under another
      // shape, which its readers rely on.
      const IntList& s = d.output_shape();
      r = f64(o, Shape(s.begin(), s.end()));
    } else if (op == "transpose") {
      r = kernels::transpose(in(d, "input"), d.get_ints("axes"));
    } else if (op == "slice") {
      r = d.contains("strides") ? strided_slice_ref(d, in(d, "input"))
                                : folds::slice(in(d, "input"), d.get_ints("begin"), d.get_ints("end"));
    } else if (op == "quant" || op == "dequant") {
      r = in(d, "x");
    } else if (op == "resize" || op == "avg_pool" || op == "max_pool" || op == "mean_reduce") {
      r = spatial_ref(d, in(d, "input"));
    } else if (op == "pad") {
      const Tensor& x = in(d, "input");
      const IntList h = d.get_ints("head"), t = d.get_ints("tail");
      const Shape xs = x.shape();
      // Only height and width grow. The copy below has no batch index, so the input is expected to
      // have a batch of 1.
      Shape os{xs[0], xs[1] + h[1] + t[1], xs[2] + h[2] + t[2], xs[3]};
      Doubles o(static_cast<std::size_t>(shape_size(os)), 0.0);
      const Doubles xv = x.to_doubles();
      for (int64_t i = 0; i < xs[1]; ++i)
        for (int64_t j = 0; j < xs[2]; ++j)
          for (int64_t c = 0; c < xs[3]; ++c)
            o[static_cast<std::size_t>(((i + h[1]) * os[2] + j + h[2]) * os[3] + c)] =
                xv[static_cast<std::size_t>((i * xs[2] + j) * xs[3] + c)];
      r = f64(o, os);
    } else {
      // The failure does not stop the test by itself. The node gets no value, so a later node that
      // reads it throws in `in`.
      ADD_FAILURE() << "the reference has no " << op;
      continue;
    }
    // Done after the conversion to real values, so plain and quantised constants share one
    // reordering and every reader sees logical order.
    if (op == "constant" && d.contains("panel")) r = logical_from_panels(r, d.get_int("panel"));
    v[name] = r;
  }
  return v;
}

void expect_same_outputs(Net& n, std::string_view pass, const Compare& compare, bool* changed) {
  bool answer = false;
  if (!compare.evaluates) {
    // Without an evaluation this only runs the pass and hands on its answer; Net::run still
    // validates the graph.
    answer = n.run(pass);
    if (changed) *changed = answer;
    return;
  }
  std::map<std::string, Tensor> feeds;  // every external node, whether or not the net lists it
  uint32_t seed = 7;                    // each its own values
  n.g.for_each_node([&](const std::string& name, const NodeData& d) {
    if (d.op() != "external") return;
    const IntList& s = d.output_shape();
    // A seed per input keeps the inputs different, so a pass that swaps two of them shows up in
    // the values. Fixed seeds make each run repeatable.
    feeds[name] = random_f32(Shape(s.begin(), s.end()), seed++);
  });
  const auto before = evaluate(n, feeds);
  // A copy, because the pass may rename or replace entries of n.outputs.
  const StrList outputs = n.outputs;
  StrList ends;  // a net without graph outputs is held at the nodes nothing reads that the pass keeps
  if (outputs.empty())
    n.g.for_each_node([&](const std::string& name, const NodeData&) {
      if (n.g.successors(name).empty()) ends.push_back(name);
    });
  answer = n.run(pass);
  // Set before the assertions below, which return from this function on failure, so the caller has
  // the answer even then.
  if (changed) *changed = answer;
  // The same feeds as before the pass, but with the kernel order the pass is expected to leave;
  // the first evaluation always reads kernels unturned.
  const auto after = evaluate(n, feeds, compare.turned_kernels);
  if (compare.same_names) {
    EXPECT_EQ(n.outputs, outputs);
  }
  ASSERT_EQ(n.outputs.size(), outputs.size());
  std::vector<std::pair<std::string, std::string>> held;  // a value before, the same value after
  // Outputs are paired by position, which is why their number is asserted first and why a renamed
  // output can still be compared.
  for (std::size_t o = 0; o < outputs.size(); ++o) held.emplace_back(outputs[o], n.outputs[o]);
  for (const auto& e : ends)
    if (n.g.has_node(e)) held.emplace_back(e, e);
  for (const auto& [was, is] : held) {
    SCOPED_TRACE(was);
    ASSERT_TRUE(after.count(is)) << "no node computes " << is;
    // Even when values are not compared, the output must have been computed, as asserted above.
    if (!compare.values) continue;
    const Doubles a = before.at(was).to_doubles(), b = after.at(is).to_doubles();
    ASSERT_EQ(a.size(), b.size());
    // The 1 keeps the tolerance from vanishing near zero: with tol 1e-4 a value of 0 may move by
    // 1e-4 and a value of 3 by 4e-4.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], compare.tol * (1 + std::abs(a[i]))) << i;
  }
}

void conv_net(Net& n, const char* bias) {
  n.input("x", nhwc(4, 4, 2));
  n.constant("w", random_f32({1, 1, 2, 3}, 1));
  // An empty string leaves the bias out, both here and in Net::conv; the pointer itself must not
  // be null.
  if (*bias) n.constant(bias, random_f32({3}, 2));
  n.conv("conv", "x", "w", bias, nhwc(4, 4, 3));
}

void depthwise_net(Net& n) {
  n.input("x", nhwc(4, 4, 3));
  n.constant("w", random_f32({3, 3, 3, 1}, 1));
  n.constant("b", random_f32({3}, 2));
  // One pixel of padding on each side keeps the size under a 3 x 3 kernel: 4 + 1 + 1 - 3 + 1 = 4.
  n.conv("conv", "x", "w", "b", nhwc(4, 4, 3), 3, {{"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 1, 1, 0}}});
}

std::vector<const Case*>& all_rows() {
  // Built on the first call, so tables in other source files can register during static
  // initialisation in whatever order that runs. The rows are held by pointer and must outlive the
  // list.
  static std::vector<const Case*> rows;
  return rows;
}

// ---- The case table ----

void expect_decided_by(std::string_view key, std::string_view condition) {
  const auto step = steps::find(key);
  ASSERT_TRUE(step) << key << " is no named step";
  const steps::Row& row = steps::kRows[step->index];
  const auto counts = steps::condition_counts()[step->index];
  // Checks both directions: the named condition must have failed alone at least once, and each
  // other condition never.
  for (std::size_t k = 0; k < row.condition_count(); ++k)
    EXPECT_EQ(counts[k].alone > 0, row.conditions[k] == condition) << key << "/" << row.conditions[k];
}

TEST_P(PassCase, FiresOrLeavesTheGraphEqual) {
  const Case& c = GetParam();
  Net n;
  c.build(n);
  // A fixture that is itself invalid stops the test here, before its faults could be blamed on the
  // pass.
  ASSERT_THAT(validate_graph(n.g, n.outputs, &n.t), IsEmpty());
  // The snapshot covers graph and tensors; outputs and relabels live outside it and are copied
  // separately.
  const std::string before = snapshot(n.g, &n.t);
  const StrList outputs = n.outputs;
  const Pairs relabeled = n.relabeled;
  test::Quiet console;
  bool changed = false;
  // Clears the counts just before the run, so that those read below belong to this pass alone.
  steps::reset();
  // A failed assertion inside returns only from that function; the checks below still run.
  expect_same_outputs(n, c.pass, c.compare, &changed);
  EXPECT_EQ(console.console->text, c.printed);
  // The step records that it fired when, and only when, it changed the graph: the pass's own, or
  // one of its patterns ("pass:<pass>.<pattern>").
  const auto step = steps::find("pipeline:" + std::string(c.pass));
  ASSERT_TRUE(step) << c.pass << " is no named step";
  const auto counts = steps::counts();
  bool fired = counts[step->index].fired > 0;
  for (std::size_t i = 0; i < steps::kCount; ++i)
    if (steps::kRows[i].table == "pass" && steps::kRows[i].name.starts_with(std::string(c.pass) + "."))
      fired = fired || counts[i].fired > 0;
  EXPECT_EQ(fired, changed) << c.pass << " recorded firing wrongly";
  const std::string after = snapshot(n.g, &n.t);
  if (c.fires) {
    // A row that fires must alter the graph or its outputs; a change to the relabels alone is not
    // enough.
    EXPECT_TRUE(after != before || n.outputs != outputs);
  } else {
    EXPECT_EQ(after, before);
    EXPECT_EQ(n.outputs, outputs);
    EXPECT_EQ(n.relabeled, relabeled);
  }
  // The pass says whether it changed anything, as the graph, its outputs and relabels show.
  EXPECT_EQ(changed, after != before || n.outputs != outputs || n.relabeled != relabeled)
      << c.pass << " answered that it " << (changed ? "changed" : "did not change") << " the graph";
  // Runs before the second run, so a row's own check sees the graph as the first run left it.
  if (c.check) c.check(n);
  if (!c.fires) return;
  // A pass runs to its end: run again, it finds nothing more to change.
  const StrList settled_outputs = n.outputs;
  const Pairs settled_relabeled = n.relabeled;
  // Calls the pass directly, without evaluating the values again; the snapshots decide what this
  // run did.
  const bool changed_again = n.run(c.pass);
  if (c.settles) {
    EXPECT_EQ(snapshot(n.g, &n.t), after) << "a second run of " << c.pass << " changed the graph";
    EXPECT_FALSE(changed_again) << "a second run of " << c.pass << " answered that it changed the graph";
  } else {
    // Compared with the graph from before the first run, since two turns of the layout must cancel
    // out.
    EXPECT_EQ(snapshot(n.g, &n.t), before) << "a second run of " << c.pass << " did not turn the graph back";
    EXPECT_TRUE(changed_again) << "a second run of " << c.pass << " turned the graph back unannounced";
  }
  // Outputs and relabels must stay as the first run left them in both cases, even when the second
  // run turns the graph back.
  EXPECT_EQ(n.outputs, settled_outputs);
  EXPECT_EQ(n.relabeled, settled_relabeled);
}

}  // namespace oxa::testing_support
