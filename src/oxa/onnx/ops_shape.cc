// Shape translators: Reshape, Squeeze, Unsqueeze, Flatten, Shape, Transpose, Slice, Split and
// Identity, and those that join, pick or repeat data: Concat, Gather and Expand. They work on the
// shapes recorded in the graph, in the model's layout; a constant operand is folded at import time.
#include <algorithm>
#include <cstring>
#include <limits>

#include "oxa/core/axes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/tensor.h"
#include "oxa/import/attrs.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"

namespace oxa::protolift {

// A reshaping node of the operand, its value folded when the operand has one.
void add_reshape(Protolift& pl, const std::string& name, const std::string& x, IntList shape) {
  const NodeData& xd = pl.graph()->node(x);
  NodeData d;
  d.set("op", std::string("reshape"));
  d.set("input", x);
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string("none"));
  d.set("output_shape", shape);
  if (const Tensor* t = value_of(xd)) d.set("np_tensor", kernels::reshape(*t, shape));
  importer::emit(*pl.graph(), name, std::move(d));
}

void add_reshape(Protolift& pl, const ::onnx::NodeProto& node, IntList shape) {
  add_reshape(pl, pl.output_name(node), pl.input_name(node, 0), std::move(shape));
}

Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, DType dt) {
  std::vector<Tensor> cast;
  for (const auto& p : parts) cast.push_back(p.dtype() == dt ? p : kernels::cast(p, dt));
  return folds::concatenate(cast, axis);
}

NodeData transpose_node(ValueBudget& budget, const std::string& input, const NodeData& src, const IntList& axes,
                        const std::string& format, IntList shape, const NodeData& quant_from) {
  NodeData t;
  t.set("op", std::string("transpose"));
  t.set("input", input);
  t.set("axes", axes);
  t.set("datatype", src.at("datatype"));
  t.set("format", format);
  t.set("output_shape", std::move(shape));
  copy_quantisation(quant_from, t, QuantCopy::Complete);
  // Codes quantised per channel: the channels' axis moves with the data.
  transpose_quant_axis(t, axes);
  // Past the budget the transpose is left to the runtime.
  if (const Tensor* value = value_of(src);
      value && value->ndim() == static_cast<int64_t>(axes.size()) && budget.take(value->shape(), value->dtype()))
    t.set("np_tensor", kernels::transpose(*value, axes));
  return t;
}

namespace {

// Axes of Squeeze and Unsqueeze: the second input when there is one, else the attribute.
std::optional<IntList> axes_of(Protolift& pl, const ::onnx::NodeProto& node) {
  if (node.input_size() >= 2 && !node.input(1).empty()) return pl.parameter(node, 1).to_ints();
  const NodeData attrs = Protolift::attributes(node);
  importer::AttrReader r(attrs, pl.output_name(node), node.op_type());
  if (!r.has("axes")) return std::nullopt;
  return r.get_ints("axes");
}

void import_Reshape(Protolift& pl, const ::onnx::NodeProto& node) {
  const IntList in = pl.operand(node, 0).output_shape();
  const IntList target = pl.parameter(node, 1).to_ints();
  int64_t in_vol = 1, out_vol = 1;
  // A volume past int64 is no shape any model has.
  for (int64_t e : in)
    if (e != -1 && __builtin_mul_overflow(in_vol, e, &in_vol)) throw ValueError("Improper Reshape");
  // One extent at most is inferred: a target holding -1 twice gives no one shape.
  if (std::count(target.begin(), target.end(), -1) > 1) throw ValueError("Improper Reshape");
  for (std::size_t i = 0; i < target.size(); ++i) {
    const int64_t e = target[i];
    if (e < -1) throw ValueError("Improper Reshape");
    if (e == 0 && i >= in.size())
      throw ValueError("node '" + pl.output_name(node) + "' (Reshape): entry " + std::to_string(i) +
                       " of the target copies a dimension that " + shape_text(in) + " does not have");
    const int64_t factor = e > 0 ? e : (e == 0 && in[i] > 0) ? in[i] : 1;
    if (__builtin_mul_overflow(out_vol, factor, &out_vol)) throw ValueError("Improper Reshape");
  }
  if (in_vol % out_vol != 0) throw ValueError("Improper Reshape");
  IntList out(target.size(), 0);
  for (std::size_t k = target.size(); k-- > 0;) {
    if (target[k] == 0) out[k] = in[k];
    else if (target[k] == -1) out[k] = in_vol / out_vol;
    else out[k] = target[k];
  }
  add_reshape(pl, node, std::move(out));
}

void import_Squeeze(Protolift& pl, const ::onnx::NodeProto& node) {
  const IntList in = pl.operand(node, 0).output_shape();
  const bool from_input = node.input_size() >= 2 && !node.input(1).empty();
  IntList axes = axes_of(pl, node).value_or(IntList{});
  if (!from_input && axes.empty())
    for (std::size_t i = 0; i < in.size(); ++i)
      if (in[i] == 1) axes.push_back(static_cast<int64_t>(i));
  const int64_t r = static_cast<int64_t>(in.size());
  for (auto& a : axes) {
    if (a < -r || a >= r)
      throw ValueError("node '" + pl.output_name(node) + "' (Squeeze): axis " + std::to_string(a) +
                       " is out of range for shape " + shape_text(in));
    if (a < 0) a += r;
    // (an open extent is taken to be 1)
    if (in[a] != 1 && in[a] != -1)
      throw ValueError("node '" + pl.output_name(node) + "' (Squeeze): axis " + std::to_string(a) + " of shape " +
                       shape_text(in) + " has extent " + std::to_string(in[a]) + ", and only an extent of 1 squeezes");
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  IntList out = in;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
  add_reshape(pl, node, std::move(out));
}

void import_Unsqueeze(Protolift& pl, const ::onnx::NodeProto& node) {
  const IntList in = pl.operand(node, 0).output_shape();
  IntList axes = axes_of(pl, node).value_or(IntList{});
  const int64_t r = static_cast<int64_t>(in.size() + axes.size());
  for (auto& a : axes) {
    if (a < -r || a >= r)
      throw ValueError("node '" + pl.output_name(node) + "' (Unsqueeze): axis " + std::to_string(a) +
                       " is out of range for " + std::to_string(r) + " dimensions");
    if (a < 0) a += r;
  }
  std::sort(axes.begin(), axes.end());
  IntList out = in;
  for (int64_t a : axes) out.insert(out.begin() + std::min<int64_t>(a, static_cast<int64_t>(out.size())), 1);
  add_reshape(pl, node, std::move(out));
}

void import_Shape(Protolift& pl, const ::onnx::NodeProto& node) {
  const IntList& full = pl.operand(node, 0).output_shape();
  // The dimensions from start to end (negative counts from the end; both clamped to the rank).
  const NodeData attrs = Protolift::attributes(node);
  importer::AttrReader reader(attrs, pl.output_name(node), node.op_type());
  const int64_t r = static_cast<int64_t>(full.size());
  auto clamp = [r](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + r : v, 0, r); };
  const int64_t start = clamp(reader.get_int("start", 0)), end = clamp(reader.get_int("end", r));
  const IntList shape = start < end ? IntList(full.begin() + start, full.begin() + end) : IntList{};
  pl.graph()->add_node(pl.output_name(node),
                       constant_node(Tensor::from_vector<int64_t>(shape, {static_cast<int64_t>(shape.size())})));
}

void import_Transpose(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = pl.input_name(node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList& s = xd.output_shape();
  const int64_t r = static_cast<int64_t>(s.size());
  const NodeData attrs = Protolift::attributes(node);
  importer::AttrReader reader(attrs, name, node.op_type());
  // Without perm the axes are reversed, as ONNX defines it.
  IntList axes;
  for (int64_t k = r - 1; k >= 0; --k) axes.push_back(k);
  if (reader.has("perm")) axes = reader.get_ints("perm");
  if (!oxa::axes::is_permutation_of(axes, s.size()))
    throw ValueError(reader.describe("perm") + " is " + shape_text(axes) + ", no permutation of the " +
                     std::to_string(r) + " axes of its operand");
  IntList out;
  for (int64_t a : axes) out.push_back(s[static_cast<std::size_t>(a)]);
  const std::string& f = xd.get_str("format");
  std::string format = "none";
  if (f != "none" && f.size() == s.size()) {
    format.clear();
    for (int64_t a : axes) format += f[static_cast<std::size_t>(a)];
  }
  NodeData d = transpose_node(*pl.budget(), x, xd, axes, format, out, NodeData{});
  importer::emit(*pl.graph(), name, std::move(d));
}

// The value cut out of `t`: dimension k from begin[k] with step strides[k], out[k] entries.
Tensor strided_slice(const Tensor& t, const IntList& begin, const IntList& strides, const IntList& out) {
  Tensor result(t.dtype(), Shape(out.begin(), out.end()));
  const std::size_t es = dtype_size(t.dtype());
  if (result.size() == 0 || es == 0) return result;
  const std::size_t r = out.size();
  std::vector<int64_t> pitch(r, 1);
  for (std::size_t k = r; k-- > 1;) pitch[k - 1] = pitch[k] * t.shape()[k];
  std::vector<int64_t> idx(r, 0);
  std::byte* dst = result.raw_mutable();
  for (int64_t n = 0; n < result.size(); ++n) {
    int64_t src = 0;
    for (std::size_t k = 0; k < r; ++k) src += (begin[k] + idx[k] * strides[k]) * pitch[k];
    std::memcpy(dst + static_cast<std::size_t>(n) * es, t.raw() + static_cast<std::size_t>(src) * es, es);
    for (std::size_t k = r; k-- > 0;) {
      if (++idx[k] < out[k]) break;
      idx[k] = 0;
    }
  }
  return result;
}

}  // namespace

void add_slice(Protolift& pl, const std::string& name, const std::string& x, const IntList& begin, const IntList& end,
               const IntList& strides, const IntList& out, bool with_strides) {
  const NodeData& xd = pl.graph()->node(x);
  IntList all;
  for (std::size_t k = 0; k < begin.size(); ++k) all.push_back(static_cast<int64_t>(k));
  NodeData d;
  d.set("op", std::string("slice"));
  d.set("input", x);
  d.set("axes", all);
  d.set("begin", begin);
  d.set("end", end);
  if (with_strides) d.set("strides", strides);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", out);
  // Past the budget the slice is left to the runtime.
  if (const Tensor* t = value_of(xd); t && pl.budget()->take(out, t->dtype()))
    d.set("np_tensor", strided_slice(*t, begin, strides, out));
  importer::emit(*pl.graph(), name, std::move(d));
}

namespace {

void import_Slice(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  IntList starts, ends, axes, steps;
  if (node.input_size() >= 2) {
    // An operand's values; when they are computed at run time, the node is left out (for axes
    // and steps too: their defaults would slice other elements than the model does).
    bool unknown = false;
    auto known = [&](int k, const std::string& warning, const char* what) -> IntList {
      const Tensor* t = has_input(node, k) ? value_of(pl.graph()->node(producer(pl, node, k))) : nullptr;
      if (t) return t->to_ints();
      print_line(warning);
      leave_out(node, std::string("its ") + what + " are not known at import time");
      unknown = true;
      return {};
    };
    starts = known(1, "WARNING: Cannot determine start tensor for slice node " + name + ". Cannot generate slice node.",
                   "starts");
    if (unknown) return;
    ends = known(2, "WARNING: Cannot determine end tensor for slice node " + name + ". Cannot generate slice node.",
                 "ends");
    if (unknown) return;
    for (int64_t k = 0; k < static_cast<int64_t>(starts.size()); ++k) axes.push_back(k);
    if (has_input(node, 3)) axes = known(3, "WARNING: Cannot determine axes tensor. Defaulting", "axes");
    if (unknown) return;
    steps.assign(axes.size(), 1);
    if (has_input(node, 4)) steps = known(4, "WARNING: Cannot determine stride values. Defaulting to 1", "steps");
    if (unknown) return;
  } else {
    NodeAttrs a(pl, node);
    starts = a.read.get_ints("starts", {});
    ends = a.read.get_ints("ends", {});
    IntList all;
    for (int64_t k = 0; k < static_cast<int64_t>(starts.size()); ++k) all.push_back(k);
    axes = a.read.get_ints("axes", all);
    steps.assign(axes.size(), 1);
  }
  if (starts.size() != axes.size() || ends.size() != axes.size() || steps.size() != axes.size())
    throw ValueError("node '" + name + "' (Slice): " + std::to_string(starts.size()) + " starts, " +
                     std::to_string(ends.size()) + " ends, " + std::to_string(axes.size()) + " axes and " +
                     std::to_string(steps.size()) + " steps do not match");
  // One entry per dimension, in dimension order; dimensions not cut are taken whole.
  IntList begin(static_cast<std::size_t>(r), 0), end = in, strides(static_cast<std::size_t>(r), 1), out = in;
  Flags cut(static_cast<std::size_t>(r), false);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    int64_t ax = axes[i];
    if (ax < -r || ax >= r || cut[static_cast<std::size_t>(ax < 0 ? ax + r : ax)])
      throw ValueError("node '" + name + "' (Slice): axes " + shape_text(axes) + " are no distinct axes of " + shape_text(in));
    if (ax < 0) ax += r;
    const auto k = static_cast<std::size_t>(ax);
    cut[k] = true;
    const int64_t step = steps[i], dim = in[k];
    if (step == 0) throw ValueError("node '" + name + "' (Slice): a step of 0");
    if (dim < 0)
      throw ValueError("node '" + name + "' (Slice) cuts dimension " + std::to_string(ax) + " of unknown extent");
    // ONNX's clamping: negative positions count from the end, then each is held within the
    // dimension (one before its start for a backward end).
    int64_t b = starts[i] < 0 ? starts[i] + dim : starts[i];
    int64_t e = ends[i] < 0 ? ends[i] + dim : ends[i];
    b = step > 0 ? std::clamp<int64_t>(b, 0, dim) : std::clamp<int64_t>(b, 0, std::max<int64_t>(dim - 1, 0));
    e = step > 0 ? std::clamp<int64_t>(e, 0, dim) : std::clamp<int64_t>(e, -1, dim - 1);
    const int64_t len = slice_length(b, e, step);
    begin[k] = b;
    // The layer reads its positions as numpy's indices, where -1 is the last entry: a backward
    // end before the first entry is written as -dim - 1, which counts from the end to before it.
    end[k] = e < 0 ? -dim - 1 : e;
    // A step past the dimension takes one entry, as a step of the dimension's extent does.
    strides[k] = std::clamp<int64_t>(step, -std::max<int64_t>(dim, 1), std::max<int64_t>(dim, 1));
    out[k] = len;
  }
  add_slice(pl, name, x, begin, end, strides, out, true);
}

void import_Split(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  const IntList in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  int64_t axis = a.read.get_int("axis", 0);
  if (axis < -r || axis >= r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside the axes of " + shape_text(in));
  if (axis < 0) axis += r;
  const auto k = static_cast<std::size_t>(axis);
  const int n = node.output_size();
  if (n == 0) return;
  IntList sizes = a.read.get_ints("split", {});
  if (sizes.empty()) {
    if (node.input_size() == 2 && has_input(node, 1)) {
      sizes = pl.parameter(node, 1).to_ints();
    } else {
      if (in[k] < 0) throw ValueError("node '" + pl.output_name(node) + "' (Split) splits a dimension of unknown extent");
      // Equal parts; from operator set 18 (num_outputs) a length they do not divide gives parts
      // of the rounded-up length, the last one shorter. Before, the parts must be equal.
      const int64_t parts = pl.opset() >= 18 ? a.read.get_int("num_outputs", n) : n;
      if (parts != n)
        throw ValueError(a.read.describe("num_outputs") + " is " + std::to_string(parts) + " for " + std::to_string(n) +
                         " outputs");
      if (pl.opset() < 18 && in[k] % n != 0)
        throw ValueError("node '" + pl.output_name(node) + "' (Split): " + std::to_string(n) +
                         " equal parts do not divide " + shape_text(in) + " along axis " + std::to_string(axis));
      const int64_t part = in[k] / n + (in[k] % n != 0);
      for (int i = 0; i < n; ++i) sizes.push_back(std::clamp<int64_t>(in[k] - i * part, 0, part));
    }
  }
  if (static_cast<int>(sizes.size()) != n)
    throw ValueError("node '" + pl.output_name(node) + "' (Split): " + std::to_string(sizes.size()) + " part sizes for " +
                     std::to_string(n) + " outputs");
  int64_t start = 0;
  // (compared with what is left, so that no sum passes int64: an unknown extent leaves that much)
  const int64_t extent = in[k] >= 0 ? in[k] : std::numeric_limits<int64_t>::max();
  for (int i = 0; i < n; ++i) {
    if (sizes[static_cast<std::size_t>(i)] < 0 || sizes[static_cast<std::size_t>(i)] > extent - start)
      throw ValueError("node '" + pl.output_name(node) + "' (Split): parts " + shape_text(sizes) + " do not fit " +
                       shape_text(in));
    IntList begin(static_cast<std::size_t>(r), 0), end = in, out = in;
    begin[k] = start;
    end[k] = start + sizes[static_cast<std::size_t>(i)];
    out[k] = sizes[static_cast<std::size_t>(i)];
    add_slice(pl, node.output(i), x, begin, end, IntList(static_cast<std::size_t>(r), 1), out, false);
    start += sizes[static_cast<std::size_t>(i)];
  }
}

// Product of the extents, -1 when one is unknown, 0 when one is 0 (whatever the others); a
// product past int64 is refused (ValueError).
int64_t volume(IntList::const_iterator b, IntList::const_iterator e) {
  if (std::any_of(b, e, [](int64_t d) { return d < 0; })) return -1;
  if (std::find(b, e, 0) != e) return 0;
  return shape_size(Shape(b, e));
}

void import_Flatten(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.graph()->node(x);
  const IntList& in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  int64_t axis = a.read.get_int("axis", 1);
  if (axis < -r || axis > r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside [-" + std::to_string(r) +
                     ", " + std::to_string(r) + "]");
  if (axis < 0) axis += r;
  add_reshape(pl, node, {volume(in.begin(), in.begin() + axis), volume(in.begin() + axis, in.end())});
}

void import_Concat(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  StrList values;
  for (int k = 0; k < node.input_size(); ++k) values.push_back(producer(pl, node, k));
  if (values.empty()) throw ValueError("node '" + name + "' (Concat) has no inputs");
  const NodeData& first = pl.graph()->node(values.front());
  IntList out = first.output_shape();
  const int64_t axis = normal_axis(a, "axis", a.read.get_int("axis", 0), static_cast<int64_t>(out.size()));
  out[static_cast<std::size_t>(axis)] = 0;
  bool all_nchw = true, all_nhwc = true, all_values = true;
  std::vector<Tensor> parts;
  for (const auto& v : values) {
    const NodeData& d = pl.graph()->node(v);
    const IntList& s = d.output_shape();
    if (s.size() != out.size())
      throw ValueError("node '" + name + "' (Concat): '" + v + "' of shape " + shape_text(s) + " has another rank");
    int64_t& e = out[static_cast<std::size_t>(axis)];
    e = (e < 0 || s[static_cast<std::size_t>(axis)] < 0) ? -1 : e + s[static_cast<std::size_t>(axis)];
    all_nchw = all_nchw && d.get_str("format") == "nchw";
    all_nhwc = all_nhwc && d.get_str("format") == "nhwc";
    if (const Tensor* t = value_of(d)) parts.push_back(*t);
    else all_values = false;
  }
  NodeData d;
  d.set("op", std::string("concat"));
  d.set("values", values);
  d.set("axis", axis);
  d.set("datatype", first.at("datatype"));
  d.set("output_shape", out);
  d.set("format", std::string(all_nchw ? "nchw" : all_nhwc ? "nhwc" : "none"));
  // Past the budget the join is left to the runtime.
  if (all_values && pl.budget()->take(out, first.get_dtype("datatype")))
    d.set("np_tensor", concatenate(parts, axis, first.get_dtype("datatype")));
  importer::emit(*pl.graph(), name, std::move(d));
}

void import_Gather(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  const Tensor* data = value_of(pl.graph()->node(producer(pl, node, 0)));
  const Tensor* idx = value_of(pl.graph()->node(producer(pl, node, 1)));
  if (!data || !idx || !has_data(data->dtype()))
    // The file has no gather layer: the value is computed while importing.
    throw_with_note(ValueError("Unable to determine Gather op output."),
                    "node '" + name + "' (Gather): " +
                        (!data   ? "its data '" + node.input(0) + "' must be a constant, not computed at run time"
                         : !idx  ? "its indices '" + node.input(1) + "' must be a constant, not computed at run time"
                                 : "its data '" + node.input(0) + "' holds no numbers"));
  const int64_t axis = normal_axis(a, "axis", a.read.get_int("axis", 0), data->ndim());
  const Shape& ds = data->shape();
  const int64_t n = ds[static_cast<std::size_t>(axis)];
  std::vector<int64_t> indices = idx->to_ints();
  for (auto& i : indices) {
    if (i < -n || i >= n)
      throw ValueError("node '" + name + "' (Gather): index " + std::to_string(i) + " is out of range for an axis of " +
                       std::to_string(n));
    if (i < 0) i += n;
  }
  Shape out(ds.begin(), ds.begin() + axis);
  out.insert(out.end(), idx->shape().begin(), idx->shape().end());
  out.insert(out.end(), ds.begin() + axis + 1, ds.end());
  pl.budget()->require(out, data->dtype(), "node '" + name + "' (Gather): the value");
  Tensor result(data->dtype(), out);
  // An empty value (rows of no bytes, or no indices) takes no copies, however many rows the data
  // has; a value with elements bounds the rows and the row's bytes.
  if (result.nbytes() > 0) {
    const int64_t outer = volume(ds.begin(), ds.begin() + axis);
    const std::size_t inner = static_cast<std::size_t>(volume(ds.begin() + axis + 1, ds.end())) * dtype_size(data->dtype());
    std::byte* dst = result.raw_mutable();
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t i : indices) {
        std::memcpy(dst, data->raw() + (static_cast<std::size_t>(o * n + i)) * inner, inner);
        dst += inner;
      }
  }
  pl.graph()->add_node(name, constant_node(std::move(result)));
}

void import_Expand(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.graph()->node(x);
  const IntList target = pl.parameter(node, 1).to_ints();
  for (int64_t e : target)
    if (e < 0) throw ValueError("node '" + name + "' (Expand): target shape " + shape_text(target) + " has a negative extent");
  const DType dt = xd.get_dtype("datatype");
  pl.budget()->require(target, dt, "node '" + name + "' (Expand): the constant of ones");
  const IntList out = Protolift::calc_binary_shape(xd.output_shape(), target);
  const std::string ones = pl.names().fresh(*pl.graph(), name + "_lx_ones");
  // The ones are made in place, one element copied over the rest (an addition to zeros held the
  // zeros and a wider intermediate besides: three times the budgeted bytes).
  const Tensor one = kernels::cast(Tensor::scalar<double>(1.0), dt);
  const Shape shape(target.begin(), target.end());
  Tensor filled = one.nbytes() == 0 ? kernels::add(Tensor(dt, shape), one) : Tensor::uninitialised(dt, shape);
  if (const std::size_t total = filled.nbytes(), unit = one.nbytes(); total > 0 && unit > 0) {
    std::byte* out = filled.raw_mutable();
    std::memcpy(out, one.raw(), unit);
    for (std::size_t done = unit; done < total; done *= 2) std::memcpy(out + done, out, std::min(done, total - done));
  }
  NodeData ones_node = constant_node(std::move(filled));
  // Marks the multiplication as a broadcast, which clean_expand_mul_to_resize_quant looks for.
  ones_node.set(kBroadcastOnes, true);
  pl.graph()->add_node(ones, std::move(ones_node));
  NodeData d;
  d.set("op", std::string("mul"));
  d.set("x", x);
  d.set("y", ones);
  d.set("datatype", dt);
  d.set("format", xd.at("format"));
  d.set("output_shape", out);
  importer::emit(*pl.graph(), name, std::move(d));
}

}  // namespace

// Identity (exporters use it to share one initialiser under two names): a shape-preserving
// reshape, folded when its operand is constant.
void import_Identity(Protolift& pl, const ::onnx::NodeProto& node) {
  producer(pl, node, 0);
  add_reshape(pl, node, pl.operand(node, 0).output_shape());
  NodeData& d = pl.graph()->node(pl.output_name(node));
  d.set("format", pl.operand(node, 0).at("format"));
}

void register_shape(OpTable& t) {
  t.add("Identity", import_Identity);
  t.add("Slice", import_Slice);
  t.add("Split", import_Split);
  t.add("Reshape", import_Reshape);
  t.add("Shape", import_Shape);
  t.add("Squeeze", import_Squeeze);
  t.add("Transpose", import_Transpose);
  t.add("Unsqueeze", import_Unsqueeze);
  t.add("Concat", import_Concat);
  t.add("Expand", import_Expand);
  t.add("Flatten", import_Flatten);
  t.add("Gather", import_Gather);
}

}  // namespace oxa::protolift
