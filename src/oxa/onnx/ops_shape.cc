// Shape translators: Reshape, Squeeze, Unsqueeze, Shape and Transpose. They work on the shapes
// recorded in the graph, in the model's layout; a constant operand is folded at import time.
#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/attrs.h"
#include "oxa/import/frame.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/op_table.h"

namespace oxa::protolift {

namespace {

std::string shape_text(const IntList& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Copies of the operand's quantisation (both nodes' parameters may change later on their own).
void copy_quantisation(const NodeData& from, NodeData& to) {
  if (!from.contains("quant_scale") || !from.contains("zero_point")) return;
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
    const Value& v = from.at(key);
    if (const auto* t = std::get_if<Tensor>(&v)) to.set(key, t->clone());
    else to.set(key, v);
  }
}

// A reshaping node of the operand, its value folded when the operand has one.
void add_reshape(Protolift& pl, const ::onnx::NodeProto& node, IntList shape, bool quantised) {
  const std::string& name = pl.output_name(node);
  const std::string& x = pl.input_name(node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  NodeData d;
  d.set("op", std::string("reshape"));
  d.set("input", x);
  d.set("datatype", xd.at("datatype"));
  d.set("format", std::string("none"));
  d.set("output_shape", shape);
  if (quantised) copy_quantisation(xd, d);
  if (const Value* v = xd.find("np_tensor"))
    if (const auto* t = std::get_if<Tensor>(v)) d.set("np_tensor", kernels::reshape(*t, shape));
  importer::emit(*pl.nxgraph, name, std::move(d));
}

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
  for (int64_t e : in)
    if (e != -1) in_vol *= e;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const int64_t e = target[i];
    if (e < -1) throw ValueError("Improper Reshape");
    if (e > 0) out_vol *= e;
    else if (e == 0 && i < in.size() && in[i] > 0) out_vol *= in[i];
    else if (e == 0 && i >= in.size())
      throw ValueError("node '" + pl.output_name(node) + "' (Reshape): entry " + std::to_string(i) +
                       " of the target copies a dimension that " + shape_text(in) + " does not have");
  }
  if (in_vol % out_vol != 0) throw ValueError("Improper Reshape");
  IntList out(target.size(), 0);
  bool replaced = false;
  for (std::size_t k = target.size(); k-- > 0;) {
    if (target[k] == 0) out[k] = in[k];
    else if (target[k] == -1 && !replaced) out[k] = in_vol / out_vol, replaced = true;
    else out[k] = target[k];
  }
  add_reshape(pl, node, std::move(out), true);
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
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  IntList out = in;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
  add_reshape(pl, node, std::move(out), false);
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
  // A one-entry shape is also how a scalar is recorded: it stays one entry long.
  if (!(in.size() == 1 && axes == IntList{0}))
    for (int64_t a : axes) out.insert(out.begin() + std::min<int64_t>(a, static_cast<int64_t>(out.size())), 1);
  add_reshape(pl, node, std::move(out), false);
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
  NodeData d;
  d.set("op", std::string("constant"));
  d.set("datatype", DType::Int64);
  d.set("format", std::string("none"));
  d.set("output_shape", IntList{static_cast<int64_t>(shape.size())});
  d.set("np_tensor", Tensor::from_vector<int64_t>(shape, {static_cast<int64_t>(shape.size())}));
  pl.nxgraph->add_node(pl.output_name(node), std::move(d));
}

void import_Transpose(Protolift& pl, const ::onnx::NodeProto& node) {
  const std::string& name = pl.output_name(node);
  const std::string& x = pl.input_name(node, 0);
  const NodeData& xd = pl.nxgraph->node(x);
  const IntList& s = xd.output_shape();
  const int64_t r = static_cast<int64_t>(s.size());
  const NodeData attrs = Protolift::attributes(node);
  importer::AttrReader reader(attrs, name, node.op_type());
  // Without perm the axes are reversed, as ONNX defines it.
  IntList axes;
  for (int64_t k = r - 1; k >= 0; --k) axes.push_back(k);
  if (reader.has("perm")) axes = reader.get_ints("perm");
  IntList sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  bool valid = sorted.size() == s.size();
  for (std::size_t k = 0; valid && k < sorted.size(); ++k) valid = sorted[k] == static_cast<int64_t>(k);
  if (!valid)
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
  NodeData d;
  d.set("op", std::string("transpose"));
  d.set("input", x);
  d.set("axes", axes);
  d.set("datatype", xd.at("datatype"));
  d.set("format", format);
  d.set("output_shape", out);
  copy_quantisation(xd, d);
  // A per-axis quantisation follows its axis to where the permutation puts it.
  if (Value* qa = d.find("quant_axis"); qa && std::holds_alternative<int64_t>(*qa)) {
    auto it = std::find(axes.begin(), axes.end(), std::get<int64_t>(*qa));
    if (it != axes.end()) *qa = static_cast<int64_t>(it - axes.begin());
  }
  if (const Value* v = xd.find("np_tensor"))
    if (const auto* t = std::get_if<Tensor>(v)) d.set("np_tensor", kernels::transpose(*t, axes));
  importer::emit(*pl.nxgraph, name, std::move(d));
}

}  // namespace

void register_shape(OpTable& t) {
  t.add("Reshape", import_Reshape);
  t.add("Shape", import_Shape);
  t.add("Squeeze", import_Squeeze);
  t.add("Transpose", import_Transpose);
  t.add("Unsqueeze", import_Unsqueeze);
}

}  // namespace oxa::protolift
