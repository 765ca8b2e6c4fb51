// Tensor and activation translators: Concat, Flatten, Gather, Expand, Cast, Clip, Softmax,
// LeakyRelu, the hard swish custom op, ReduceMean and DequantizeLinear.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "oxa/core/console.h"
#include "oxa/core/kernels.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/onnx/resize_sampling.h"

namespace oxa::protolift {

// Joins the parts as raw bytes. For each index ahead of the axis it copies one contiguous chunk
// from each part in turn. Float32 parts of shapes {2,3} and {2,1} on axis 1 give {2,4}: outer is
// 2, the chunks are 12 and 4 bytes, and they land in the order 12, 4, 12, 4. The list must not be
// empty and the axis must already be non-negative and in range, since neither is checked here.
Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, DType dt) {
  Shape shape = parts.front().shape();
  // The extent on the axis starts at zero because the loop adds the extent of each part, the first
  // one included.
  shape[static_cast<std::size_t>(axis)] = 0;
  std::vector<Tensor> cast;
  for (const auto& p : parts) {
    // The rank is compared first, as the loop below indexes the part's shape by the positions of
    // the first part's shape.
    if (p.ndim() != static_cast<int64_t>(shape.size())) throw ValueError("concatenated values differ in rank");
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (static_cast<int64_t>(i) != axis && p.shape()[i] != shape[i])
        throw ValueError("concatenated values differ in shape off the concatenation axis");
    shape[static_cast<std::size_t>(axis)] += p.shape()[static_cast<std::size_t>(axis)];
    // Parts are brought to the common type before any copying, because the chunk sizes and the
    // memcpy work on bytes and need one element width throughout.
    cast.push_back(p.dtype() == dt ? p : kernels::cast(p, dt));
  }
  Tensor out(dt, shape);
  int64_t outer = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= shape[static_cast<std::size_t>(k)];
  std::byte* dst = out.raw_mutable();
  for (int64_t o = 0; o < outer; ++o)
    for (const auto& p : cast) {
      // The chunk size differs from part to part, since it carries that part's own extent on the
      // axis. The offset into the source is therefore o times the part's own chunk, while dst
      // simply runs on through the output.
      const std::size_t chunk = p.nbytes() / static_cast<std::size_t>(std::max<int64_t>(outer, 1));
      if (chunk) std::memcpy(dst, p.raw() + static_cast<std::size_t>(o) * chunk, chunk);
      dst += chunk;
    }
  return out;
}

namespace {

// Returns the constant value held by a graph node, or null when the node has none or the entry is
// not a Tensor. The pointer refers to the tensor inside the node, so the node keeps ownership and
// a caller that stores the value has to copy or clone it.
const Tensor* value_of(const NodeData& d) {
  const Value* v = d.find("np_tensor");
  return v ? std::get_if<Tensor>(v) : nullptr;
}

// Product of the extents, -1 when one is unknown.
int64_t volume(IntList::const_iterator b, IntList::const_iterator e) {
  // An empty range gives 1, the neutral product. Flatten relies on this when its axis lies at
  // either end of the shape, and Gather when nothing precedes or follows its axis.
  int64_t v = 1;
  for (auto it = b; it != e; ++it) {
    if (*it < 0) return -1;
    v *= *it;
  }
  return v;
}

// Maps an axis in [-rank, rank) to [0, rank), so that -1 with rank 4 becomes 3, and throws for
// others. An operand of rank 0 has no valid axis and is rejected as well. The key serves the error
// text alone.
int64_t normal_axis(const NodeAttrs& a, std::string_view key, int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank)
    throw ValueError(a.read.describe(key) + " is " + std::to_string(axis) + ", outside the " + std::to_string(rank) +
                     " axes of its operand");
  return axis < 0 ? axis + rank : axis;
}

// Emits a concat node and, when each input has a known value, attaches the joined tensor too. Type
// and rank are taken from the first input. Extents off the axis are compared only when values are
// folded, inside concatenate.
void import_Concat(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  StrList values;
  for (int k = 0; k < node.input_size(); ++k) values.push_back(producer(pl, node, k));
  if (values.empty()) throw ValueError("node '" + name + "' (Concat) has no inputs");
  const NodeData& first = pl.nxgraph->node(values.front());
  IntList out = first.output_shape();
  const int64_t axis = normal_axis(a, "axis", a.read.get_int("axis", 0), static_cast<int64_t>(out.size()));
  // Cleared so that the loop can sum the inputs' extents on this axis, the first input being
  // visited again there.
  out[static_cast<std::size_t>(axis)] = 0;
  bool all_nchw = true, all_nhwc = true, all_values = true;
  std::vector<Tensor> parts;
  for (const auto& v : values) {
    const NodeData& d = pl.nxgraph->node(v);
    const IntList& s = d.output_shape();
    if (s.size() != out.size())
      throw ValueError("node '" + name + "' (Concat): '" + v + "' of shape " + shape_text(s) + " has another rank");
    int64_t& e = out[static_cast<std::size_t>(axis)];
    // An unknown extent is sticky: once e is -1 it stays -1, so 2, -1, 3 gives -1 rather than a
    // partial sum.
    e = (e < 0 || s[static_cast<std::size_t>(axis)] < 0) ? -1 : e + s[static_cast<std::size_t>(axis)];
    all_nchw = all_nchw && d.get_str("format") == "nchw";
    all_nhwc = all_nhwc && d.get_str("format") == "nhwc";
    // Once one input has no value, parts is incomplete and must not be joined. The all_values flag
    // guards that use below.
    if (const Tensor* t = value_of(d)) parts.push_back(*t);
    else all_values = false;
  }
  NodeData d;
  d.set("op", std::string("concat"));
  d.set("values", values);
  d.set("axis", axis);
  d.set("datatype", first.at("datatype"));
  d.set("output_shape", out);
  // A layout is kept only when the inputs all agree on it. A mix of nchw and nhwc inputs, or one
  // input with another format, gives "none".
  d.set("format", std::string(all_nchw ? "nchw" : all_nhwc ? "nhwc" : "none"));
  // Past the budget the join is left to the runtime.
  if (all_values && pl.budget->take(out, first.get_dtype("datatype")))
    d.set("np_tensor", concatenate(parts, axis, first.get_dtype("datatype")));
  importer::emit(*pl.nxgraph, name, std::move(d));
}

// Lowers Flatten to a reshape into two dimensions, the product of the extents before the axis and
// the product of the rest. Shape {2,3,4,5} becomes {6,20} with axis 2, {1,120} with axis 0 and
// {120,1} with axis 4. A side with an unknown extent is passed on as -1.
void import_Flatten(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  int64_t axis = a.read.get_int("axis", 1);
  // The axis may equal the rank here, which normal_axis would refuse, so the range is checked
  // separately.
  if (axis < -r || axis > r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside [-" + std::to_string(r) +
                     ", " + std::to_string(r) + "]");
  if (axis < 0) axis += r;
  add_reshape(pl, node, {volume(in.begin(), in.begin() + axis), volume(in.begin() + axis, in.end())}, true);
}

// Evaluates Gather during import instead of emitting an operator: the data and the indices must
// both be known values, otherwise it throws. The result enters the graph as a constant under the
// node's output name.
void import_Gather(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  const Tensor* data = value_of(pl.nxgraph->node(producer(pl, node, 0)));
  const Tensor* idx = value_of(pl.nxgraph->node(producer(pl, node, 1)));
  if (!data || !idx || !has_data(data->dtype())) throw ValueError("Unable to determine Gather op output.");
  const int64_t axis = normal_axis(a, "axis", a.read.get_int("axis", 0), data->ndim());
  const Shape& ds = data->shape();
  const int64_t n = ds[static_cast<std::size_t>(axis)];
  std::vector<int64_t> indices = idx->to_ints();
  // Indices are checked and made non-negative before any copying, since they turn directly into
  // byte offsets. On an axis of 4, index -1 becomes 3, while 4 and -5 throw.
  for (auto& i : indices) {
    if (i < -n || i >= n)
      throw ValueError("node '" + name + "' (Gather): index " + std::to_string(i) + " is out of range for an axis of " +
                       std::to_string(n));
    if (i < 0) i += n;
  }
  // The indices' shape replaces the gathered axis. Data {3,4} with indices of shape {2} on axis 1
  // gives {3,2}, and a scalar index drops the axis.
  Shape out(ds.begin(), ds.begin() + axis);
  out.insert(out.end(), idx->shape().begin(), idx->shape().end());
  out.insert(out.end(), ds.begin() + axis + 1, ds.end());
  const int64_t outer = volume(ds.begin(), ds.begin() + axis);
  // Size in bytes of the block behind one index, which is the product of the extents after the
  // axis times the element size.
  const std::size_t inner = static_cast<std::size_t>(volume(ds.begin() + axis + 1, ds.end())) * dtype_size(data->dtype());
  // The budget is consulted before the result is allocated, so a huge index tensor is stopped
  // before memory is claimed for it.
  pl.budget->require(out, data->dtype(), "node '" + name + "' (Gather): the value");
  Tensor result(data->dtype(), out);
  std::byte* dst = result.raw_mutable();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i : indices) {
      // Blocks are numbered by outer position times n plus the index. For float32 data {3,4} on
      // axis 1, outer position 1 and index 3 give block 7, which starts at byte 28.
      if (inner) std::memcpy(dst, data->raw() + (static_cast<std::size_t>(o * n + i)) * inner, inner);
      dst += inner;
    }
  pl.nxgraph->add_node(name, constant_node(std::move(result)));
}

// Lowers Expand to a multiplication by a constant of ones in the target shape, leaving the
// broadcasting to mul. The target must be known at import time. An input {3,1} with target {2,1,6}
// gives {2,3,6}, so the output may be larger than the target itself.
void import_Expand(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList target = pl.parameter(node, 1).to_ints();
  for (int64_t e : target)
    if (e < 0) throw ValueError("node '" + name + "' (Expand): target shape " + shape_text(target) + " has a negative extent");
  const DType dt = xd.get_dtype("datatype");
  // The ones are stored in full at the target shape, so their size is charged before they are
  // built.
  pl.budget->require(target, dt, "node '" + name + "' (Expand): the constant of ones");
  const IntList out = Protolift::calc_binary_shape(xd.output_shape(), target);
  const std::string ones = pl.names.fresh(*pl.nxgraph, name + "_lx_ones");
  // The ones come from adding a scalar one to a new tensor, which counts on that tensor starting
  // out zeroed. The scalar is cast first so that both operands have the input's type.
  NodeData ones_node = constant_node(kernels::add(Tensor(dt, Shape(target.begin(), target.end())),
                                                 kernels::cast(Tensor::scalar<double>(1.0), dt)));
  // Marks the multiplication as a broadcast, which clean_expand_mul_to_resize_quant looks for.
  ones_node.set(kBroadcastOnes, true);
  pl.nxgraph->add_node(ones, std::move(ones_node));
  NodeData d;
  d.set("op", std::string("mul"));
  d.set("x", x);
  d.set("y", ones);
  d.set("datatype", dt);
  d.set("format", xd.at("format"));
  d.set("output_shape", out);
  importer::emit(*pl.nxgraph, name, std::move(d));
}

// Emits a cast node, and when the input's value is known also attaches the converted tensor, so
// that importers which need a value, such as Gather, can read through the cast. Without a "to"
// attribute the input's type is kept.
void import_Cast(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  DType dt = xd.get_dtype("datatype");
  if (a.read.has("to")) {
    dt = element_type(a.read.get_int("to"), "node '" + pl.output_name(node) + "' (Cast) converts to");
  }
  NodeData d;
  d.set("op", std::string("cast"));
  d.set("x", x);
  d.set("datatype", dt);
  d.set("format", std::string("none"));
  d.set("output_shape", xd.output_shape());
  if (const Tensor* t = value_of(xd)) {
    pl.budget->require(t->shape(), dt, "node '" + pl.output_name(node) + "' (Cast): the value");
    d.set("np_tensor", kernels::cast(*t, dt));
  }
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

// Emits a clip node whose bounds are themselves graph nodes, either the producers of inputs 1 and
// 2 or constants made here. This gives both forms of the operator, bounds as attributes and bounds
// as inputs, the same shape in the graph.
void import_Clip(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const float inf = std::numeric_limits<float>::infinity();
  // Returns the name of the node that supplies one bound. With more than one input the node counts
  // as the input form and the attributes are not consulted. With a single input the attribute is
  // read, and its absence is reported with a warning. An omitted input falls through to the
  // infinity silently.
  auto bound = [&](int k, const char* attr, const char* suffix, float fallback) -> std::string {
    if (node.input_size() > 1) {
      if (has_input(node, k)) return producer(pl, node, k);
    } else if (a.read.has(attr)) {
      fallback = static_cast<float>(a.read.get_float(attr));
    } else {
      print_line(std::string("WARNING: attribute ") + attr + " not detected. Using default values of " +
                 (fallback < 0 ? "negative" : "positive") + " infinity.");
    }
    // A bound the node leaves open is the infinity on its side.
    const std::string c = pl.names.fresh(*pl.nxgraph, name + suffix);
    pl.nxgraph->add_node(c, constant_node(Tensor::from_vector<float>({fallback}, {1})));
    return c;
  };
  const std::string lo = bound(1, "min", "_lx_min", -inf);
  const std::string hi = bound(2, "max", "_lx_max", inf);
  const NodeData& xd = pl.nxgraph->node(x);
  NodeData d;
  d.set("op", std::string("clip"));
  d.set("input", x);
  d.set("min", lo);
  d.set("max", hi);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  // The bounds are listed as inputs next to x because they are separate nodes that clip depends
  // on.
  importer::emit(*pl.nxgraph, name, std::move(d), {x, lo, hi});
}

void import_Softmax(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const int64_t r = static_cast<int64_t>(xd.output_shape().size());
  // The axes are written out: before operator set 13 Softmax normalises over every axis from
  // `axis` (default 1) on, the input flattened there; from 13 over `axis` alone (default -1).
  IntList axes;
  if (pl.opset < 13) {
    // With rank 4 and axis 1 this gives {1,2,3}, so the values sum to one over those three axes
    // together. The same input from operator set 13 on, with the default axis, gives {3}.
    for (int64_t k = normal_axis(a, "axis", a.read.get_int("axis", 1), r); k < r; ++k) axes.push_back(k);
  } else {
    axes = {normal_axis(a, "axis", a.read.get_int("axis", -1), r)};
  }
  NodeData d;
  d.set("op", std::string("softmax"));
  d.set("x", x);
  d.set("axes", axes);
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

void import_LeakyRelu(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  NodeData d;
  d.set("op", std::string("leaky_relu"));
  d.set("x", x);
  d.set("alpha", a.read.get_float("alpha", 0.01));
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

// Emits a single swish node with the hard flag for types other than Float32, and for Float32
// spells out x * (relu6(x + 3) / 6) as separate nodes. For x = 1 that is 1 * 4 / 6, about 0.667.
// For x = -4 the sum is -1, relu6 makes it 0 and so the result is 0.
void import_TFL_HARD_SWISH(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& n = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  // Shape, type and format are copied up front and reused for each node of the expansion, as none
  // of the steps changes them.
  const IntList s = xd.output_shape();
  const DType dt = xd.get_dtype("datatype");
  const Value format = xd.at("format");
  // Builds the data of one elementwise step. An empty second operand marks a unary step, and y is
  // then left unset, as for relu6.
  auto node_of = [&](const std::string& op, const std::string& a, const std::string& b) {
    NodeData d;
    d.set("op", op);
    d.set("x", a);
    if (!b.empty()) d.set("y", b);
    d.set("output_shape", s);
    d.set("format", format);
    d.set("datatype", dt);
    return d;
  };
  if (dt != DType::Float32) {
    NodeData d;
    d.set("op", std::string("swish"));
    d.set("x", x);
    d.set("hard", int64_t{1});
    d.set("beta", int64_t{1});
    d.set("datatype", dt);
    d.set("format", format);
    d.set("output_shape", s);
    importer::emit(*pl.nxgraph, n, std::move(d));
    return;
  }
  auto constant = [&](const std::string& hint, double v) {
    const std::string c = pl.names.fresh(*pl.nxgraph, hint);
    pl.nxgraph->add_node(c, constant_node(kernels::cast(Tensor::from_vector<double>({v}, {1}), dt)));
    return c;
  };
  // The steps are emitted in dependency order, so each one names operands that are already in the
  // graph.
  const std::string three = constant(n + "_lx_3", 3.0);
  const std::string plus = pl.names.fresh(*pl.nxgraph, n + "_lx_plus_3");
  importer::emit(*pl.nxgraph, plus, node_of("add", x, three));
  const std::string relu6 = pl.names.fresh(*pl.nxgraph, n + "_lx_relu6");
  importer::emit(*pl.nxgraph, relu6, node_of("relu6", plus, ""));
  const std::string six = constant(n + "_lx_6", 6.0);
  const std::string div = pl.names.fresh(*pl.nxgraph, n + "_lx_div6");
  importer::emit(*pl.nxgraph, div, node_of("div", relu6, six));
  // The last step takes the node's own output name, so consumers of the original operator find the
  // result there. The intermediate nodes use names derived from it.
  importer::emit(*pl.nxgraph, n, node_of("mul", x, div));
}

// Emits mean_reduce with its axes written out, non-negative, sorted and without duplicates. For
// shape {2,3,4,5} and axes {-1,2} the list becomes {2,3}, and the output is {2,3,1,1} with
// keepdims or {2,3} without.
void import_ReduceMean(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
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
  // Sorting has to precede unique, which drops only neighbouring duplicates. Axes such as 3 and -1
  // on rank 4 name the same dimension, and without this step its extent would be erased twice
  // below.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep = a.read.get_int("keepdims", 1) != 0;
  IntList out = in;
  Value format = xd.at("format");
  if (keep) {
    for (int64_t ax : axes) out[static_cast<std::size_t>(ax)] = 1;
  } else {
    // Dropping dimensions breaks the correspondence between positions and layout letters, so the
    // input's format no longer applies.
    format = std::string("none");
    // Erases from the highest axis down, so that the positions still to be erased do not shift.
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
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

// Emits a dequant node that carries its scale and zero point as tensors. Both must therefore be
// known at import time, and a missing value throws. The output type is set to Float32 whatever the
// input holds.
void import_DequantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  // An omitted zero point means 0, held as a one-element tensor so that the dequant node has the
  // entry in either case.
  Tensor zero = Tensor::from_vector<int32_t>({0}, {1});
  if (node.input_size() == 3 && has_input(node, 2)) {
    const Tensor* z = value_of(pl.nxgraph->node(producer(pl, node, 2)));
    if (!z) throw ValueError("Cannot retrieve zero point for node " + name + ".");
    zero = z->clone();
  }
  const Tensor* scale = value_of(pl.nxgraph->node(producer(pl, node, 1)));
  if (!scale) throw ValueError("Cannot retrieve scale for node " + name + ".");
  const NodeData& xd = pl.nxgraph->node(x);
  const int64_t r = static_cast<int64_t>(xd.output_shape().size());
  int64_t axis = a.read.get_int("axis", 1);
  if (axis < 0) axis += r;
  NodeData d;
  d.set("op", std::string("dequant"));
  d.set("x", x);
  // Scale and zero point are cloned because value_of lends a pointer into another node's data.
  // Being stored inside the node, they are not listed as graph inputs in the emit call, which
  // names x alone.
  d.set("quant_scale", scale->clone());
  d.set("zero_point", std::move(zero));
  d.set("quant_axis", axis);
  d.set("datatype", DType::Float32);
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.nxgraph, name, std::move(d), {x});
}

// The scale ONNX divides an axis's output positions by: num / den, `inexact` for a float given
// in the model (taken at its exact value); num 0 for a float too large or too fine to check.
struct AxisScale {
  int64_t num = 1;
  int64_t den = 1;
  bool inexact = false;
};

AxisScale float_scale(double v) {
  // The double is narrowed to float first, because the model's scales are floats and the ratio has
  // to describe that exact value. When no ratio comes back, num 0 carries the failure on to
  // add_resize.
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
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& in = xd.output_shape();
  if (out.size() != in.size())
    throw ValueError("node '" + name + "' (" + node.op_type() + "): output sizes " + shape_text(out) + " for " +
                     shape_text(in));
  // Reports the reason and records the node as left out. It does not leave add_resize by itself,
  // so each call is followed by a return.
  auto refuse = [&](const std::string& reason) {
    print_line("WARNING: " + node.op_type() + " node " + name + ": " + reason + ". Cannot generate resize node.");
    leave_out(node, reason);
  };
  // The rank test comes first and guards the reads of extents 0 and 1, as well as the later use of
  // positions 2 and 3 for height and width.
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
  ResizeAxis axes[2];
  for (int k = 0; k < 2; ++k) {
    const AxisScale& sc = scales[static_cast<std::size_t>(2 + k)];
    // A num of 0 is how float_scale reports a float it could not express as a ratio, so the
    // sampling positions could not be compared.
    if (sc.num <= 0) {
      refuse("its scales cannot be checked: a scale of the height or width lies outside [2^-16, 2^16]");
      return;
    }
    axes[k] = {in[static_cast<std::size_t>(2 + k)], out[static_cast<std::size_t>(2 + k)], sc.num, sc.den, sc.inexact};
  }
  // The match needs the requested sampling together with both axes' extents and scales. It yields
  // either the layer's flags or a reason, which goes into the warning.
  const ResizeMatch match = match_resize(sampling, axes[0], axes[1]);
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
  importer::emit(*pl.nxgraph, name, std::move(d));
}

// Output sizes floor(in * scale), one scale per axis.
IntList scaled(const ::onnx::NodeProto& node, const IntList& in, const std::vector<double>& scales) {
  if (scales.size() != in.size())
    throw ValueError("node '" + node.output(0) + "' (" + node.op_type() + "): " + std::to_string(scales.size()) +
                     " scales for " + shape_text(in));
  IntList out;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    // The product is formed in float, the type of the model's scales, so the size follows float
    // rounding rather than that of a double product.
    const float size = static_cast<float>(scales[i]) * static_cast<float>(in[i]);
    // Written as a negated range test so that a NaN product fails too. The upper limit of 2^31
    // also keeps the cast to an integer well defined.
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

// Works out three things for add_resize: the sampling rules, the full output shape and one scale
// per axis. The shape comes from explicit sizes when given, otherwise from scales. Unsupported
// cases are left out with a warning, while malformed input throws.
void import_Resize(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const IntList in = pl.nxgraph->node(x).output_shape();
  // Operator set 10 samples asymmetrically and rounds down, without attributes for either; from
  // 11 the defaults are half_pixel and round_prefer_floor.
  ResizeSampling sampling{a.read.get_str("mode", "nearest"), "asymmetric", "floor"};
  // Both spellings are folded into one, since add_resize compares against "linear".
  if (sampling.mode == "bilinear") sampling.mode = "linear";
  if (pl.opset >= 11) {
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
  // Holds the input extents in the order of axes, so entry i lines up with entry i of the sizes or
  // scales given by the node.
  for (int64_t k : axes) covered.push_back(in[static_cast<std::size_t>(k)]);
  // Puts per-axis results back into a full shape, with uncovered axes keeping their input extent.
  // For input {1,3,10,20}, axes {2,3} and part {20,40} it gives {1,3,20,40}. A count that differs
  // from the number of axes throws.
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
  if (pl.opset >= 11 && has_input(node, 3)) {
    const Tensor* sizes = value_of(pl.nxgraph->node(producer(pl, node, 3)));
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
    // When the counts differ this step is skipped, and spread below throws with a message about
    // the mismatch. The indexing of covered by positions of wanted is thus in bounds.
    if (policy != "stretch" && wanted.size() == covered.size()) {
      for (int64_t e : covered)
        if (e <= 0)
          throw ValueError(a.read.describe("keep_aspect_ratio_policy") + " needs known extents, not " + shape_text(in));
      // The smallest (not_larger) or largest (not_smaller) of the ratios, each size then rounded
      // to the nearest whole number.
      std::size_t pick = 0;
      for (std::size_t i = 1; i < wanted.size(); ++i) {
        // Compares two ratios by cross-multiplying, which is valid because the covered extents
        // were just checked to be positive. For extents {100,200} and sizes {50,150} the ratios
        // are 0.5 and 0.75: not_larger picks 0.5 and gives {50,100}, not_smaller picks 0.75 and
        // gives {75,150}.
        const bool smaller = static_cast<double>(wanted[i]) * static_cast<double>(covered[pick]) <
                             static_cast<double>(wanted[pick]) * static_cast<double>(covered[i]);
        if (smaller == (policy == "not_larger")) pick = i;
      }
      // Kept as the exact pair of integers and taken before wanted is rewritten, as the loop below
      // replaces the sizes with rounded ones that may no longer have this ratio.
      common = std::make_pair(wanted[pick], covered[pick]);
      const double ratio = static_cast<double>(wanted[pick]) / static_cast<double>(covered[pick]);
      for (std::size_t i = 0; i < wanted.size(); ++i)
        wanted[i] = static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(covered[i])));
    }
    out = spread(wanted);
    for (std::size_t k = 0; k < in.size(); ++k)
      scale[k] = common ? AxisScale{common->first, common->second, false} : AxisScale{out[k], in[k], false};
    // Runs after the scales were filled for all axes, because a common ratio would otherwise also
    // apply to axes the node does not cover.
    for (std::size_t k = 0; k < in.size(); ++k)
      if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(k)) == axes.end()) scale[k] = AxisScale{};
  } else {
    // From operator set 11 on, input 1 of the longer form is the region of interest, which moves
    // the scales to input 2.
    const int k = pl.opset >= 11 && node.input_size() >= 3 ? 2 : 1;
    const std::vector<double> given = scales_of(pl, node, k);
    out = spread(scaled(node, covered, given));
    // The scale given in the model is kept instead of the ratio of the extents, which differ once
    // a size is rounded down. Scaling 7 by 2.5 gives 17, and 17/7 is not 2.5.
    for (std::size_t i = 0; i < axes.size() && i < given.size(); ++i)
      scale[static_cast<std::size_t>(axes[i])] = float_scale(given[i]);
  }
  bool shrinks = false;
  // An unknown output extent does not count as shrinking. Antialiasing matters only when
  // downsampling, so an enlarging linear resize with the attribute set still goes on to
  // add_resize.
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
  const IntList in = pl.nxgraph->node(x).output_shape();
  const std::vector<double> given = has_input(node, 1) ? scales_of(pl, node, 1) : a.read.get_floats("scales");
  const IntList out = scaled(node, in, given);
  std::vector<AxisScale> scale;
  for (double v : given) scale.push_back(float_scale(v));
  std::string mode = a.read.get_str("mode", "nearest");
  if (mode == "bilinear") mode = "linear";
  add_resize(pl, node, a, out, scale, {mode, "asymmetric", "floor"});
}

}  // namespace

// Connects ONNX operator names to the translators above. The translators sit in an unnamed
// namespace, so this table is how code outside reaches them, and a new translator needs an entry
// here.
void register_tensor(OpTable& t) {
  t.add("Resize", import_Resize);
  t.add("Upsample", import_Upsample);
  t.add("Cast", import_Cast);
  t.add("Clip", import_Clip);
  t.add("Concat", import_Concat);
  t.add("DequantizeLinear", import_DequantizeLinear);
  t.add("Expand", import_Expand);
  t.add("Flatten", import_Flatten);
  t.add("Gather", import_Gather);
  t.add("LeakyRelu", import_LeakyRelu);
  t.add("ReduceMean", import_ReduceMean);
  t.add("Softmax", import_Softmax);
  t.add("TFL_HARD_SWISH", import_TFL_HARD_SWISH);
}

}  // namespace oxa::protolift
