// Tensor and activation translators: Concat, Flatten, Gather, Expand, Cast, Clip, Softmax,
// LeakyRelu, the hard swish custom op, ReduceMean and DequantizeLinear.
#include <algorithm>
#include <cstring>
#include <limits>

#include "oxa/core/console.h"
#include "oxa/core/kernels.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/ops_common.h"

namespace oxa::protolift {

Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis, DType dt) {
  Shape shape = parts.front().shape();
  shape[static_cast<std::size_t>(axis)] = 0;
  std::vector<Tensor> cast;
  for (const auto& p : parts) {
    if (p.ndim() != static_cast<int64_t>(shape.size())) throw ValueError("concatenated values differ in rank");
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (static_cast<int64_t>(i) != axis && p.shape()[i] != shape[i])
        throw ValueError("concatenated values differ in shape off the concatenation axis");
    shape[static_cast<std::size_t>(axis)] += p.shape()[static_cast<std::size_t>(axis)];
    cast.push_back(p.dtype() == dt ? p : kernels::cast(p, dt));
  }
  Tensor out(dt, shape);
  int64_t outer = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= shape[static_cast<std::size_t>(k)];
  std::byte* dst = out.raw_mutable();
  for (int64_t o = 0; o < outer; ++o)
    for (const auto& p : cast) {
      const std::size_t chunk = p.nbytes() / static_cast<std::size_t>(std::max<int64_t>(outer, 1));
      if (chunk) std::memcpy(dst, p.raw() + static_cast<std::size_t>(o) * chunk, chunk);
      dst += chunk;
    }
  return out;
}

namespace {

const Tensor* value_of(const NodeData& d) {
  const Value* v = d.find("np_tensor");
  return v ? std::get_if<Tensor>(v) : nullptr;
}

// Product of the extents, -1 when one is unknown.
int64_t volume(IntList::const_iterator b, IntList::const_iterator e) {
  int64_t v = 1;
  for (auto it = b; it != e; ++it) {
    if (*it < 0) return -1;
    v *= *it;
  }
  return v;
}

int64_t normal_axis(const NodeAttrs& a, std::string_view key, int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank)
    throw ValueError(a.read.describe(key) + " is " + std::to_string(axis) + ", outside the " + std::to_string(rank) +
                     " axes of its operand");
  return axis < 0 ? axis + rank : axis;
}

NodeData constant_node(Tensor t) {
  NodeData d;
  d.set("op", std::string("constant"));
  d.set("datatype", t.dtype());
  d.set("format", std::string("none"));
  d.set("output_shape", IntList(t.shape().begin(), t.shape().end()));
  d.set("np_tensor", std::move(t));
  return d;
}

void import_Concat(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  NodeAttrs a(pl, node);
  StrList values;
  for (int k = 0; k < node.input_size(); ++k) values.push_back(producer(pl, node, k));
  if (values.empty()) throw ValueError("node '" + name + "' (Concat) has no inputs");
  const NodeData& first = pl.nxgraph->node(values.front());
  IntList out = first.output_shape();
  const int64_t axis = normal_axis(a, "axis", a.read.get_int("axis", 0), static_cast<int64_t>(out.size()));
  out[static_cast<std::size_t>(axis)] = 0;
  bool all_nchw = true, all_nhwc = true, all_values = true;
  std::vector<Tensor> parts;
  for (const auto& v : values) {
    const NodeData& d = pl.nxgraph->node(v);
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
  if (all_values) d.set("np_tensor", concatenate(parts, axis, first.get_dtype("datatype")));
  importer::emit(*pl.nxgraph, name, std::move(d));
}

void import_Flatten(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  int64_t axis = a.read.get_int("axis", 1);
  if (axis < -r || axis > r)
    throw ValueError(a.read.describe("axis") + " is " + std::to_string(axis) + ", outside [-" + std::to_string(r) +
                     ", " + std::to_string(r) + "]");
  if (axis < 0) axis += r;
  const IntList out = {volume(in.begin(), in.begin() + axis), volume(in.begin() + axis, in.end())};
  NodeData d;
  d.set("op", std::string("reshape"));
  d.set("input", x);
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string("none"));
  d.set("output_shape", out);
  copy_quantisation(xd, d);
  if (const Tensor* t = value_of(xd)) d.set("np_tensor", kernels::reshape(*t, out));
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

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
  for (auto& i : indices) {
    if (i < -n || i >= n)
      throw ValueError("node '" + name + "' (Gather): index " + std::to_string(i) + " is out of range for an axis of " +
                       std::to_string(n));
    if (i < 0) i += n;
  }
  Shape out(ds.begin(), ds.begin() + axis);
  out.insert(out.end(), idx->shape().begin(), idx->shape().end());
  out.insert(out.end(), ds.begin() + axis + 1, ds.end());
  const int64_t outer = volume(ds.begin(), ds.begin() + axis);
  const std::size_t inner = static_cast<std::size_t>(volume(ds.begin() + axis + 1, ds.end())) * dtype_size(data->dtype());
  Tensor result(data->dtype(), out);
  std::byte* dst = result.raw_mutable();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i : indices) {
      if (inner) std::memcpy(dst, data->raw() + (static_cast<std::size_t>(o * n + i)) * inner, inner);
      dst += inner;
    }
  NodeData d;
  d.set("op", std::string("constant"));
  d.set("datatype", data->dtype());
  d.set("output_shape", IntList(out.begin(), out.end()));
  d.set("format", std::string("none"));
  d.set("np_tensor", std::move(result));
  pl.nxgraph->add_node(name, std::move(d));
}

void import_Expand(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList target = pl.parameter(node, 1).to_ints();
  for (int64_t e : target)
    if (e < 0) throw ValueError("node '" + name + "' (Expand): target shape " + shape_text(target) + " has a negative extent");
  const DType dt = xd.get_dtype("datatype");
  if (!importer::value_fits(target, dt))
    throw ValueError("node '" + name + "' (Expand): target shape " + shape_text(target) + " is too large");
  const IntList out = Protolift::calc_binary_shape(xd.output_shape(), target);
  const std::string ones = pl.names.fresh(*pl.nxgraph, name + "_lx_ones");
  pl.nxgraph->add_node(ones, constant_node(kernels::add(Tensor(dt, Shape(target.begin(), target.end())),
                                                        kernels::cast(Tensor::scalar<double>(1.0), dt))));
  NodeData d;
  d.set("op", std::string("mul"));
  d.set("x", x);
  d.set("y", ones);
  d.set("datatype", dt);
  d.set("format", xd.at("format"));
  d.set("output_shape", out);
  importer::emit(*pl.nxgraph, name, std::move(d));
}

void import_Cast(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  DType dt = xd.get_dtype("datatype");
  if (a.read.has("to")) {
    const int64_t to = a.read.get_int("to");
    auto t = onnx_type(to);
    if (!t) throw KeyError(std::to_string(to));
    dt = *t;
  }
  NodeData d;
  d.set("op", std::string("cast"));
  d.set("x", x);
  d.set("datatype", dt);
  d.set("format", std::string("none"));
  d.set("output_shape", xd.output_shape());
  if (const Tensor* t = value_of(xd)) d.set("np_tensor", kernels::cast(*t, dt));
  importer::emit(*pl.nxgraph, pl.output_name(node), std::move(d));
}

void import_Clip(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const float inf = std::numeric_limits<float>::infinity();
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
  importer::emit(*pl.nxgraph, name, std::move(d), {x, lo, hi});
}

void import_Softmax(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const int64_t r = static_cast<int64_t>(xd.output_shape().size());
  IntList axes;
  if (a.read.has("axis")) axes = {normal_axis(a, "axis", a.read.get_int("axis"), r)};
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

void import_TFL_HARD_SWISH(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& n = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList s = xd.output_shape();
  const DType dt = xd.get_dtype("datatype");
  const Value format = xd.at("format");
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
    NodeData d;
    d.set("op", std::string("constant"));
    d.set("output_shape", IntList{1});
    d.set("datatype", dt);
    d.set("format", std::string("none"));
    d.set("np_tensor", kernels::cast(Tensor::from_vector<double>({v}, {1}), dt));
    pl.nxgraph->add_node(c, std::move(d));
    return c;
  };
  const std::string three = constant(n + "_lx_3", 3.0);
  const std::string plus = pl.names.fresh(*pl.nxgraph, n + "_lx_plus_3");
  importer::emit(*pl.nxgraph, plus, node_of("add", x, three));
  const std::string relu6 = pl.names.fresh(*pl.nxgraph, n + "_lx_relu6");
  importer::emit(*pl.nxgraph, relu6, node_of("relu6", plus, ""));
  const std::string six = constant(n + "_lx_6", 6.0);
  const std::string div = pl.names.fresh(*pl.nxgraph, n + "_lx_div6");
  importer::emit(*pl.nxgraph, div, node_of("div", relu6, six));
  importer::emit(*pl.nxgraph, n, node_of("mul", x, div));
}

void import_ReduceMean(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& in = xd.output_shape();
  const int64_t r = static_cast<int64_t>(in.size());
  IntList axes;
  if (a.read.has("axes")) {
    for (int64_t v : a.read.get_ints("axes")) axes.push_back(normal_axis(a, "axes", v, r));
  } else {
    // Without axes every axis is reduced.
    for (int64_t k = 0; k < r; ++k) axes.push_back(k);
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep = a.read.get_int("keepdims", 1) != 0;
  IntList out = in;
  Value format = xd.at("format");
  if (keep) {
    for (int64_t ax : axes) out[static_cast<std::size_t>(ax)] = 1;
  } else {
    format = std::string("none");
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

void import_DequantizeLinear(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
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
  d.set("quant_scale", scale->clone());
  d.set("zero_point", std::move(zero));
  d.set("quant_axis", axis);
  d.set("datatype", DType::Float32);
  d.set("format", xd.at("format"));
  d.set("output_shape", xd.output_shape());
  importer::emit(*pl.nxgraph, name, std::move(d), {x});
}

void import_Resize(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = producer(pl, node, 0);
  NodeAttrs a(pl, node);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& in = xd.output_shape();
  const std::string transform = a.read.get_str("coordinate_transformation_mode", "half_pixel");
  if (transform == "tf_crop_and_resize") {
    print_line("WARNING: We do not currently support                 crop and resize.");
    return;
  }
  // By position: sizes are input 3, scales input 2 (input 1 in the two-input form); an empty
  // name is an omitted input.
  IntList out;
  if (has_input(node, 3)) {
    const Tensor* sizes = value_of(pl.nxgraph->node(producer(pl, node, 3)));
    if (!sizes) {
      print_line("WARNING: Unable to determine sizes tensor. Please contact support.");
      return;
    }
    out = sizes->to_ints();
  } else {
    const int k = node.input_size() >= 3 ? 2 : 1;
    const Tensor& scales = pl.parameter(node, k);
    if (!is_floating(scales.dtype()))
      throw ValueError("node '" + name + "' (Resize): scales '" + node.input(k) + "' are not floats");
    const std::vector<double> sc = scales.to_doubles();
    if (sc.size() != in.size())
      throw ValueError("node '" + name + "' (Resize): " + std::to_string(sc.size()) + " scales for " + shape_text(in));
    for (std::size_t i = 0; i < sc.size(); ++i)
      out.push_back(in[i] < 0 ? -1 : static_cast<int64_t>(static_cast<float>(sc[i]) * static_cast<float>(in[i])));
  }
  if (out.size() != in.size())
    throw ValueError("node '" + name + "' (Resize): output sizes " + shape_text(out) + " for " + shape_text(in));
  const std::string mode_name = a.read.get_str("mode", "nearest");
  int64_t mode = 0;
  if (mode_name == "linear") mode = 1;
  else if (mode_name != "nearest")
    print_line("WARNING: Mode " + mode_name + " is unsupported,                 defaulting to NEAREST");
  NodeData d;
  d.set("op", std::string("resize"));
  d.set("input", x);
  d.set("mode", mode);
  d.set("align_corners", transform == "align_corners");
  d.set("half_pixel_centers", transform == "half_pixel");
  d.set("cubic_coeff_a", a.read.get_float("cubic_coeff_a", -0.75));
  d.set("exclude_outside", a.read.get_int("exclude_outside", 0));
  d.set("extrap_value", a.read.get_float("extrapolation_value", 0.0));
  d.set("nearest_mode", a.read.get_str("nearest_mode", "round_prefer_floor"));
  d.set("datatype", xd.at("datatype"));
  d.set("format", xd.at("format"));
  d.set("output_shape", out);
  importer::emit(*pl.nxgraph, name, std::move(d));
}

}  // namespace

void register_tensor(OpTable& t) {
  t.add("Resize", import_Resize);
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
