// Filters, reductions and window parameters in the forms the rest of the system expects:
// convolution filters as [kH, kW, in, out] ([kH, kW, out, in/groups] when grouped), mean
// reductions without keep_dims, and four-entry NHWC window lists.
#include <algorithm>
#include <map>

#include "oxa/core/axes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::protolift {

namespace {

const char* const kFilterError = "Unable to transpose quantized filter.";

IntList widened(const IntList& l, int64_t edge) {
  IntList out{edge};
  out.insert(out.end(), l.begin(), l.end());
  out.push_back(edge);
  return out;
}

IntList filter_axes(const NodeData& conv) { return conv.get_int("groups") == 1 ? IntList{2, 3, 1, 0} : IntList{2, 3, 0, 1}; }

// Gives every convolution its filter in the order it reads ([kH, kW, in, out], or
// [kH, kW, out, in/groups] when grouped). A filter value that other nodes read too (another
// convolution wanting another order, an Add, a second dequant) is not rearranged under them: it
// is rearranged in place only when every reader wants that one order, and otherwise the
// convolution gets a rearranged copy, shared with the readers that want the same order.
class FilterLayout {
 public:
  // `fed`: the constants the cut makes inputs of the file, which hold the model's values in its
  // layout as filters computed at run time do.
  FilterLayout(const Graph& g, Rewriter& rw, const StrList& fed) : g_(g), rw_(rw), fed_(fed) {}

  // The node holding `filter` (a constant, a node folded to a value, or a dequant of one) in the
  // order `axes`.
  std::string arranged(const std::string& conv, const std::string& filter, const IntList& axes) {
    return arranged_from(conv, filter, filter, axes);
  }

 private:
  // The same for `node`, which holds the filter's values (`filter`, or what a transpose of it
  // reads). A transpose computed at run time is looked through: where one dequantised value is
  // a convolution's data and its filter, the layout step reads the filter through a transpose
  // back to the model's order, and the value it transposes is in the order of both together.
  std::string arranged_from(const std::string& conv, const std::string& filter, const std::string& node,
                            const IntList& axes) {
    const NodeData& fd = g_.node(node);
    if (is_op(fd, "transpose") && !fd.contains("np_tensor")) {
      const std::string* in = str_at(fd, "input");
      if (!in) refuse(conv, filter);
      return arranged_from(conv, filter, *in, axes::followed_by(fd.get_ints("axes"), axes));
    }
    if (is_op(fd, "dequant")) {
      const std::string& codes = fd.get_str("x");
      if (!g_.node(codes).contains("np_tensor") || fed(codes)) refuse(conv, filter, fed(codes) ? codes : "");
      return arranged_dequant(node, axes);
    }
    if (!fd.contains("np_tensor") || fed(node)) refuse(conv, filter, fed(node) ? node : "");
    return arranged_value(node, axes);
  }

  bool fed(const std::string& node) const { return std::find(fed_.begin(), fed_.end(), node) != fed_.end(); }

  // (named as the model names them: the layout's copies carry made-up names). `input`: the cut
  // input the filter holds, if it is one.
  [[noreturn]] void refuse(const std::string& conv, const std::string& filter, const std::string& input = {}) const {
    const std::string named = model_node(g_, filter);
    const std::string reads = "convolution '" + model_node(g_, conv) + "' reads its filter '" + named + "'";
    const std::string how = input.empty()   ? " as computed at run time"
                            : input == named ? ", an input of the cut (subgraph_names)"
                                             : " from the cut input '" + input + "' (subgraph_names)";
    throw_with_note(ValueError(kFilterError), reads + how + "; the filter must be a constant");
  }

  // Whether `reader` takes `node` as a convolution filter in the order `axes`, and as nothing else.
  bool wants(const std::string& reader, const std::string& node, const IntList& axes) const {
    const NodeData& r = g_.node(reader);
    if (is_op(r, "conv")) {
      const std::string* f = str_at(r, "filter");
      const std::string* in = str_at(r, "input");
      const std::string* b = str_at(r, "bias");
      return f && *f == node && !(in && *in == node) && !(b && *b == node) && filter_axes(r) == axes;
    }
    // A dequant every reader of which takes it as such a filter, which follows the order in
    // place.
    return is_op(r, "dequant") && sole_order(reader, axes);
  }

  // Every reader of `node` wants it in the order `axes` (and it is no graph output).
  bool sole_order(const std::string& node, const IntList& axes) const {
    if (rw_.is_graph_output(node)) return false;
    for (const std::string& r : rw_.consumers(node))
      if (!wants(r, node, axes)) return false;
    return true;
  }

  std::string arranged_value(const std::string& node, const IntList& axes) {
    const auto key = std::make_pair(node, axes);
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    const NodeData& d = g_.node(node);
    Tensor t = kernels::transpose(d.get_tensor("np_tensor"), axes);
    const IntList shape(t.shape().begin(), t.shape().end());
    std::string out = node;
    if (sole_order(node, axes)) {
      rw_.set_attr(node, "output_shape", shape);
      rw_.set_attr(node, "np_tensor", std::move(t));
      if (!rw_.transpose_quant_axis(node, axes)) refuse_quant_axis(node, d);
    } else {
      NodeData extra;
      extra.set("datatype", d.at("datatype"));
      extra.set("format", std::string("none"));
      copy_quantisation(d, extra, QuantCopy::Present);
      if (!transpose_quant_axis(extra, axes)) refuse_quant_axis(node, d);
      out = rw_.add_constant(node + "_lx_filter", std::move(t), std::move(extra));
    }
    done_.emplace(key, out);
    return out;
  }

  std::string arranged_dequant(const std::string& dq, const IntList& axes) {
    const auto key = std::make_pair(dq, axes);
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    const NodeData& d = g_.node(dq);
    const std::string source = arranged_value(d.get_str("x"), axes);
    const IntList shape = g_.node(source).output_shape();
    std::string out = dq;
    if (sole_order(dq, axes)) {
      if (source != d.get_str("x")) rw_.set_operand(dq, "x", source);
      rw_.set_attr(dq, "output_shape", shape);
      if (!rw_.transpose_quant_axis(dq, axes)) refuse_quant_axis(dq, d);
    } else {
      NodeData copy = d;
      copy.set("x", source);
      copy.set("output_shape", shape);
      if (!transpose_quant_axis(copy, axes)) refuse_quant_axis(dq, d);
      out = rw_.fresh_name(dq + "_lx_filter");
      rw_.add_node(out, std::move(copy));
    }
    done_.emplace(key, out);
    return out;
  }

  // A filter's quantisation axis follows its axis to its new position (transpose_quant_axis):
  // one that the order does not hold (`d`'s, where it stays) is refused.
  [[noreturn]] static void refuse_quant_axis(const std::string& filter, const NodeData& d) {
    throw ValueError("filter '" + filter + "': quantisation axis " + std::to_string(d.get_int("quant_axis")) +
                     " is no axis of a 4-D filter");
  }

  const Graph& g_;
  Rewriter& rw_;
  const StrList& fed_;
  std::map<std::pair<std::string, IntList>, std::string> done_;
};

}  // namespace

void clean_filters(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  static const StrList kNone;
  FilterLayout layout(g, rw, cut_inputs_found(ctx) ? ctx.trim_input_names : kNone);
  for (const std::string& name : g.nodes()) {
    const NodeData& conv = g.node(name);
    if (!is_op(conv, "conv")) continue;
    // A model's filters may take a second to rearrange: an interruption is looked for at each.
    check_interrupt();
    const std::string filter = conv.get_str("filter");
    const std::string arranged = layout.arranged(name, filter, filter_axes(conv));
    if (arranged != filter) rw.set_operand(name, "filter", arranged);
  }
  steps::fired_if(rw.changed(), steps::step("onnx:clean_filters"));
}

void clean_reduce_ops(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  // A rewritten node loses keep_dims and the reshape it gains has none: one walk over the names
  // as they stand rewrites each kept-dims mean once.
  for (const std::string& n : g.nodes()) {
    const NodeData* d = g.find(n);
    if (!d || !is_op(*d, "mean_reduce") || !d->contains("keep_dims")) continue;
    if (!d->get_bool("keep_dims")) {
      rw.erase_attr(n, "keep_dims");
      continue;
    }
    const IntList kept_shape = d->output_shape();
    IntList axes = d->get_ints("axes");
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    IntList reduced = kept_shape;
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      if (*it < 0 || *it >= static_cast<int64_t>(reduced.size()))
        throw ValueError("mean '" + n + "': axis " + std::to_string(*it) + " out of range for shape of " +
                         std::to_string(kept_shape.size()) + " dimensions");
      reduced.erase(reduced.begin() + *it);
    }
    const std::string mean = rw.fresh_name(n + "_mean_reduction_lx");
    rw.rename(n, mean);
    rw.commit();
    const NodeData& md = g.node(mean);
    // The reshape's input is set once the readers have moved (it would read itself otherwise);
    // its key holds the place: op, input, datatype, format, output_shape.
    rw.add_node(n, {{"op", std::string("reshape")}, {"input", None{}}, {"datatype", md.at("datatype")},
                    {"format", md.at("format")}, {"output_shape", kept_shape}});
    // Consumers go on naming n; their edges now come from the reshape.
    rw.rewire_out_edges(mean, n);
    rw.set_operand(n, "input", mean);
    rw.set_attr(mean, "output_shape", reduced);
    rw.erase_attr(mean, "keep_dims");
    rw.set_attr(mean, "format", std::string("none"));
  }
  steps::fired_if(rw.changed(), steps::step("onnx:clean_reduce_ops"));
}

void clean_params(Cleanup& ctx) {
  Rewriter rw = ctx.rewriter();
  ctx.graph.for_each_node([&](const std::string& name, const NodeData& d) {
    const std::string* op = str_at(d, "op");
    if (!op) return;
    auto widen = [&](std::string_view key, int64_t edge) { rw.set_attr(name, key, widened(d.get_ints(key), edge)); };
    if (*op == "conv") {
      if (d.contains("head")) widen("head", 0);
      if (d.contains("tail")) widen("tail", 0);
    } else if ((*op == "avg_pool" || *op == "max_pool") && d.get_str("format") == "nhwc") {
      widen("size", 1);
      widen("stride", 1);
      if (d.contains("head") && d.contains("tail")) {
        widen("head", 0);
        widen("tail", 0);
      }
    }
  });
  steps::fired_if(rw.changed(), steps::step("onnx:clean_params"));
}

}  // namespace oxa::protolift
