// The layout pass of the NNEF importer: the document orders 4-D data NCHW and convolution
// filters [out, in, kH, kW]; the graph holds NHWC and [kH, kW, in, out] ([kH, kW, C, 1] for
// depthwise filters). Structural changes go through the rewriter.
#include <algorithm>
#include <cctype>
#include <set>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/nnef/textlift.h"
#include "oxa/passes/rewriter.h"

namespace oxa::nnef {

IntList Textlift::convert_format(const IntList& list, std::string in_format, std::string out_format) {
  for (auto* f : {&in_format, &out_format})
    std::transform(f->begin(), f->end(), f->begin(), [](unsigned char c) { return std::tolower(c); });
  auto pos = [](const std::string& f, char c) {
    auto p = f.find(c);
    if (p == std::string::npos) throw ValueError("layout '" + f + "' has no '" + std::string(1, c) + "'");
    return p;
  };
  std::size_t in_n = pos(in_format, 'n'), in_c = pos(in_format, 'c');
  std::size_t out_n = pos(out_format, 'n'), out_c = pos(out_format, 'c');
  std::size_t n = list.size();
  if (in_n >= n || in_c >= n || out_n >= n || out_c >= n)
    throw IndexError("list index out of range");
  IntList sizes;
  for (std::size_t k = 0; k < n; ++k)
    if (k != in_n && k != in_c) sizes.push_back(list[k]);
  IntList out(n, 0);
  out[out_n] = list[in_n];
  out[out_c] = list[in_c];
  std::size_t s = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (k != out_n && k != out_c) out[k] = sizes[s++];
  return out;
}

namespace {

IntList nhwc(const IntList& v) { return Textlift::convert_format(v, "nchw", "nhwc"); }

// The NHWC position of an NCHW axis of 4-D data.
int64_t nhwc_axis(int64_t a) { return a == 1 ? 3 : (a >= 2 && a <= 3 ? a - 1 : a); }

Tensor permuted(const Tensor& t, const IntList& perm) {
  if (t.ndim() != static_cast<int64_t>(perm.size()))
    throw ValueError("axes don't match array: a " + std::to_string(t.ndim()) + "-D value cannot be permuted by " +
                     value_repr(Value(perm)));
  return kernels::transpose(t, perm);
}

// Puts <reshape>_tr, a transpose of the producer's NHWC data back to NCHW, between the producer
// and the reshape.
void insert_nchw_transpose(Rewriter& rw, const std::string& reshape, const std::string& producer, const IntList& shape) {
  std::string t = rw.fresh_name(reshape + "_tr");
  rw.add_node(t, NodeData{{"op", std::string("transpose")},
                          {"input", producer},
                          {"axes", IntList{0, 3, 1, 2}},
                          {"output_shape", Textlift::convert_format(shape, "nhwc", "nchw")}});
  rw.set_operand(reshape, "input", t);
}

// The permutation of NHWC data that does what `perm` does to the same data held NCHW.
IntList nhwc_permutation(const IntList& perm) {
  const IntList to_nchw{0, 3, 1, 2}, to_nhwc{0, 2, 3, 1};
  IntList q(4);
  for (std::size_t i = 0; i < 4; ++i) q[i] = to_nchw[perm[to_nhwc[i]]];
  return q;
}

// A reshape producing 4-D data works in the document's NCHW order: it becomes <reshape>_nchw,
// reading NCHW data (a transpose back is put before it when its input is 4-D NHWC data), and
// the reshape's own node becomes the transpose of that result to NHWC, so its readers and a
// graph output of that name see NHWC data.
void nchw_reshape_to_nhwc(Rewriter& rw, const std::string& name) {
  Graph& g = rw.graph();
  NodeData data = g.node(name);
  const std::string producer = data.get_str("input");
  const IntList ps = g.node(producer).output_shape();
  const IntList out = data.output_shape();
  const std::string inner = rw.fresh_name(name + "_nchw");
  rw.add_node(inner, std::move(data));
  if (ps.size() == 4) insert_nchw_transpose(rw, inner, producer, ps);
  rw.remove_operand(name, "input");
  NodeData& node = g.node(name);
  StrList keys;
  for (const auto& [key, value] : node)
    if (key != "op" && key != "datatype") keys.push_back(key);
  for (const auto& key : keys) node.erase(key);
  node.set("op", std::string("transpose"));
  node.set("axes", IntList{0, 2, 3, 1});
  node.set("output_shape", nhwc(out));
  rw.set_operand(name, "input", inner);
}

}  // namespace

void Textlift::convert_variable(NodeData& node) {
  const IntList& shape = node.get_ints("shape");
  if (shape.size() != 2 || shape[0] != 1) return;
  IntList flat{shape[1]};
  Tensor value = node.get_tensor("np_tensor");
  node.set("shape", flat);
  node.set("np_tensor", value.reshaped(Shape(flat.begin(), flat.end())));
  if (node.contains("output_shape")) node.set("output_shape", flat);
}

void Textlift::convert_conv(NodeData& node) {
  NodeData& filter = nxgraph->node(node.get_str("filter"));
  const NodeData& input = nxgraph->node(node.get_str("input"));
  node.set("output_shape", nhwc(node.output_shape()));
  const IntList& fs = filter.get_ints("shape");
  if (fs.size() < 4) throw IndexError("list index out of range");
  IntList hwio{fs[2], fs[3], fs[1], fs[0]};
  filter.set("shape", hwio);
  filter.set("output_shape", hwio);
  filter.set("np_tensor", permuted(filter.get_tensor("np_tensor"), {2, 3, 1, 0}));
  const IntList& in_shape = input.output_shape();
  if (in_shape.size() < 4) throw IndexError("list index out of range");
  int64_t channels = in_shape[3];
  if (!(hwio[2] == channels || (hwio[2] == 1 && channels == hwio[3]))) {
    AssertionError e("Lumeta does not support grouped convolutions that are not depthwise.");
    if (nnef_format != "nchw")
      e.add_note("The document's graph inputs are taken as NHWC (nnef_format \"" + nnef_format +
                 "\"); a document whose inputs are NCHW converts with nnef_format=\"nchw\".");
    throw e;
  }
  int64_t groups = node.get_int("groups");
  if (groups == 0 || (groups == channels && groups != 1)) {
    if (groups == 0) node.set("groups", channels);
    Tensor t = permuted(filter.get_tensor("np_tensor"), {0, 1, 3, 2});
    IntList s(t.shape().begin(), t.shape().end());
    filter.set("np_tensor", t);
    filter.set("shape", s);
    filter.set("output_shape", s);
  }
}

void Textlift::convert_operations() {
  static const std::set<std::string, std::less<>> size_ops = {"avg_pool", "local_response_normalization", "max_pool",
                                                               "max_pool_with_index"};
  static const std::set<std::string, std::less<>> stride_ops = {"avg_pool", "conv", "deconv", "max_pool",
                                                                 "max_pool_with_index", "planewise_conv", "separable_conv"};
  static const std::set<std::string, std::less<>> reduce_ops = {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce"};
  Graph& g = *nxgraph;
  Rewriter rw(g, nullptr, graph.outputs);
  std::set<std::string, std::less<>> nhwc_data;     // nodes whose data the document already holds NHWC
  std::set<std::string, std::less<>> converted;     // constants converted once
  std::set<std::string, std::less<>> conv_filters;  // filters converted once

  // Whether the data of `producer`, as a transpose `name` reads it, is held in the document's own
  // order: behind a transpose to NHWC of the document, or a 4-D graph input declared NHWC.
  auto document_order = [&](const std::string& name, const std::string& producer) {
    const NodeData& p = g.node(producer);
    return nhwc_data.count(name) || nhwc_data.count(producer) ||
           (p.op() == "external" && nnef_format != "nchw" && p.output_shape().size() == 4);
  };
  auto is_conv_filter = [&](const std::string& c) {
    for (const auto& reader : g.successors(c)) {
      const NodeData& r = g.node(reader);
      if (r.op() == "conv" && r.get_str("filter") == c) return true;
    }
    return false;
  };
  // A 4-D constant that meets data in NHWC order is held in that order too (once, whoever reads it).
  // Convolution filters get their own layout from convert_conv.
  auto convert_constant = [&](const std::string& c) {
    NodeData& d = g.node(c);
    if (d.op() != "constant" || d.output_shape().size() != 4 || converted.count(c) || is_conv_filter(c)) return;
    Tensor value = permuted(d.get_tensor("np_tensor"), {0, 2, 3, 1});
    d.set("output_shape", nhwc(d.output_shape()));
    if (d.contains("shape")) d.set("shape", d.output_shape());
    d.set("np_tensor", value);
    converted.insert(c);
  };

  for (const std::string& name : g.topological_sort()) {
    if (rw.erased(name)) continue;
    NodeData& node = g.node(name);
    const std::string op = node.op();
    for (auto& [key, value] : node)
      if (key != "op")
        if (auto* s = std::get_if<std::string>(&value)) std::replace(s->begin(), s->end(), '/', '_');

    if (op == "transpose") {
      const IntList axes = node.get_ints("axes");
      const std::string producer = node.get_str("input");
      if (axes == IntList{0, 3, 1, 2} && node.output_shape().size() == 4 && document_order(name, producer)) {
        // The document moves data it holds NHWC back to NCHW: in the graph that data is in place
        // already. The transpose goes (its readers read the producer), unless it is a graph
        // output, or readers other than convolutions would then count as behind the document's
        // NHWC data; it then stays as a transpose that moves nothing.
        nhwc_data.erase(name);
        bool convs_only = true;
        for (const auto& reader : rw.consumers(name)) convs_only = convs_only && g.node(reader).op() == "conv";
        if (!rw.is_graph_output(name) && (convs_only || !nhwc_data.count(producer))) {
          rw.rewire_out_edges(name, producer);
          rw.erase(name);
        } else {
          node.set("axes", IntList{0, 1, 2, 3});
          node.set("output_shape", g.node(producer).output_shape());
        }
        continue;
      }
      if (axes != IntList{0, 2, 3, 1}) {
        if (nhwc_data.count(name) || nhwc_data.count(producer)) {
          nhwc_data.insert(name);  // in the document's own order, as its input
        } else if (node.output_shape().size() == 4 && g.node(producer).output_shape().size() == 4) {
          // NHWC in, NHWC out: back to NCHW, the document's permutation, then to NHWC.
          convert_constant(producer);
          node.set("axes", nhwc_permutation(axes));
          node.set("output_shape", nhwc(node.output_shape()));
        }
        continue;
      }
      if (rw.is_graph_output(name)) {
        // The producer takes the output's name; its readers follow the rename.
        rw.fuse_into(producer, name, false);
        continue;
      }
      for (const auto& consumer : rw.consumers(name)) nhwc_data.insert(consumer);
      nhwc_data.insert(name);
      rw.rewire_out_edges(name, producer);
      rw.erase(name);
      continue;
    }
    if (op == "external") {
      if (node.output_shape().size() == 4 && nnef_format == "nchw") node.set("output_shape", nhwc(node.output_shape()));
      continue;
    }
    if (op == "constant") {
      if (!converted.count(name)) convert_variable(node);
      continue;
    }
    if (op == "conv") {
      if (conv_filters.insert(node.get_str("filter")).second) {
        convert_conv(node);
      } else {
        node.set("output_shape", nhwc(node.output_shape()));  // the shared filter is converted already
      }
      continue;
    }
    // A reshape of 4-D data to fewer dimensions reads NCHW order, as the document does, unless
    // the document already put that data in NHWC.
    if (op == "reshape" && node.output_shape().size() != 4) {
      std::string producer = node.get_str("input");
      if (g.node(producer).output_shape().size() == 4 && !nhwc_data.count(producer) && !nhwc_data.count(name)) {
        convert_constant(producer);
        insert_nchw_transpose(rw, name, producer, g.node(producer).output_shape());
      }
      continue;
    }
    if (node.output_shape().size() != 4) continue;
    bool behind = nhwc_data.count(name) > 0;
    for (const auto& p : g.predecessors(name)) behind = behind || nhwc_data.count(p) > 0;
    if (op == "reshape" && !behind) {
      convert_constant(node.get_str("input"));
      nchw_reshape_to_nhwc(rw, name);
      continue;
    }
    if (behind) {
      nhwc_data.insert(name);
      continue;
    }
    for (const auto& p : g.predecessors(name)) convert_constant(p);
    node.set("output_shape", nhwc(node.output_shape()));
    if (op == "concat") {
      int64_t axis = node.get_int("axis");
      if (axis > 0) node.set("axis", nhwc_axis(axis));
    }
    if (node.contains("shape")) node.set("shape", node.output_shape());
    if (size_ops.count(op)) node.set("size", nhwc(node.get_ints("size")));
    if (stride_ops.count(op)) node.set("stride", nhwc(node.get_ints("stride")));
    if (op == "slice" || op == "softmax" || reduce_ops.count(op)) {
      IntList axes = node.get_ints("axes");
      for (auto& a : axes) a = nhwc_axis(a);
      if (reduce_ops.count(op)) std::sort(axes.begin(), axes.end());
      node.set("axes", axes);
    }
    if (op == "pad") {
      node.set("head", nhwc(node.get_ints("head")));
      node.set("tail", nhwc(node.get_ints("tail")));
      if (const auto* pairs = std::get_if<IntPairList>(node.find("padding")); pairs && pairs->size() == 4) {
        IntPairList p = *pairs;
        node.set("padding", IntPairList{p[0], p[2], p[3], p[1]});
      }
    }
  }
  rw.commit();
}

void Textlift::matmul_transpose(const std::string& reshape_name) {
  NodeData& reshape = nxgraph->node(reshape_name);
  std::string producer = reshape.get_str("input");
  const IntList shape = nxgraph->node(producer).output_shape();
  if (shape.size() != 4) return;
  Rewriter rw(*nxgraph, nullptr, graph.outputs);
  insert_nchw_transpose(rw, reshape_name, producer, shape);
}

}  // namespace oxa::nnef
