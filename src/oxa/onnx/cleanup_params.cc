// Filters, reductions and window parameters in the forms the rest of the system expects:
// convolution filters as [kH, kW, in, out] ([kH, kW, out, in/groups] when grouped), mean
// reductions without keep_dims, and four-entry NHWC window lists.
#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::protolift {

namespace {

const char* const kFilterError = "Unable to transpose quantized filter.";

void transpose_value(Rewriter& rw, const std::string& name, const IntList& perm) {
  Tensor t = kernels::transpose(rw.graph().node(name).get_tensor("np_tensor"), perm);
  rw.set_attr(name, "output_shape", IntList(t.shape().begin(), t.shape().end()));
  rw.set_attr(name, "np_tensor", std::move(t));
}

IntList widened(const IntList& l, int64_t edge) {
  IntList out{edge};
  out.insert(out.end(), l.begin(), l.end());
  out.push_back(edge);
  return out;
}

}  // namespace

void Protolift::clean_filters() {
  Graph& g = *nxgraph;
  Rewriter rw(g, nullptr, output_names);
  StrList cleaned;
  for (const std::string& name : g.nodes()) {
    const NodeData& conv = g.node(name);
    if (!is_op(conv, "conv")) continue;
    const std::string filter = conv.get_str("filter");
    if (std::find(cleaned.begin(), cleaned.end(), filter) != cleaned.end()) continue;
    const IntList t_axis = conv.get_int("groups") == 1 ? IntList{2, 3, 1, 0} : IntList{2, 3, 0, 1};
    const NodeData& fd = g.node(filter);
    // A filter is any node that carries its value: a constant, or a node computed from constants
    // at import time (Identity, Cast, Mul …), which becomes a constant later.
    if (is_op(fd, "dequant")) {
      const std::string source = fd.get_str("x");
      const NodeData& cd = g.node(source);
      if (!cd.contains("np_tensor")) throw ValueError(kFilterError);
      transpose_value(rw, source, t_axis);
      rw.set_attr(filter, "output_shape", cd.output_shape());
    } else if (fd.contains("np_tensor")) {
      transpose_value(rw, filter, t_axis);
    } else {
      throw ValueError(kFilterError);
    }
    if (fd.contains("quant_axis")) {
      const int64_t old = fd.get_int("quant_axis");
      auto it = std::find(t_axis.begin(), t_axis.end(), old);
      if (it == t_axis.end())
        throw ValueError("filter '" + filter + "': quantisation axis " + std::to_string(old) +
                         " is no axis of a 4-D filter");
      rw.set_attr(filter, "quant_axis", static_cast<int64_t>(it - t_axis.begin()));
    }
    cleaned.push_back(filter);
  }
}

void Protolift::clean_reduce_ops() {
  Graph& g = *nxgraph;
  Rewriter rw(g, nullptr, output_names);
  // A rewritten node loses keep_dims and the reshape it gains has none: one walk over the names
  // as they stand rewrites each kept-dims mean once.
  for (const std::string& n : g.nodes()) {
    NodeData* d = g.find(n);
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
}

void Protolift::clean_params() {
  Rewriter rw(*nxgraph, nullptr, output_names);
  nxgraph->for_each_node([&](const std::string& name, const NodeData& d) {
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
}

}  // namespace oxa::protolift
