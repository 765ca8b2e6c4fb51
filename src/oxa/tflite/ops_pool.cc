// TFLite translators: average and max pooling, mean.
// The frame they share is described in ops_weighted_frame.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/tflite/ops_weighted_frame.h"

namespace oxa::tfl {

namespace {

using namespace weighted;

// ---- pooling ----

void import_pool(Flatlift& fl, const Operator& op, const char* op_name) {
  const auto [out, input_name, input_node] = frame_of(fl, op);
  const IntList& input_shape = input_node.output_shape();
  // The code below takes axes 1 and 2 as height and width, which holds only for a rank 4 input.
  require_rank(fl, op, input_name, input_shape, 4);
  IntList output_shape = input_shape;
  const auto& o = options<::tflite::Pool2DOptions>(op);
  const std::string activation = activation_of(fl, o);
  const IntList size = {o.filter_height(), o.filter_width()}, stride = {o.stride_h(), o.stride_w()};
  // Window and strides are checked before same_or_valid derives extents from them.
  require_positive(fl, op, "a window of", size[0], size[1]);
  require_positive(fl, op, "strides", stride[0], stride[1]);
  IntList head = {0, 0}, tail = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // Padding 0 is SAME in the TFLite schema. For extent 4, window 3 and stride 2, SAME gives 2
    // outputs and one padded entry, which goes to the tail; VALID gives 1 output and no padding.
    Spatial r = same_or_valid(static_cast<int64_t>(o.padding()) == 0, input_shape[1 + i], size[i], stride[i]);
    output_shape[1 + i] = r.out, head[i] = r.head, tail[i] = r.tail;
  }
  // Batch and channel get neutral entries, 1 for window and stride and 0 for padding, so pooling
  // moves over height and width only.
  add_output_node(fl, out,
                  NodeData{{"op", std::string(op_name)}, {"input", input_name},
                           {"size", nhwc(1, size[0], size[1])}, {"stride", nhwc(1, stride[0], stride[1])},
                           {"head", nhwc(0, head[0], head[1])}, {"tail", nhwc(0, tail[0], tail[1])},
                           {"activation", activation}, {"datatype", out.dtype},
                           {"format", std::string("nhwc")}, {"output_shape", output_shape}},
                  {input_name});
  report_constant_input(fl, op, input_node);
}

void import_AVERAGE_POOL_2D(Flatlift& fl, const Operator& op) { import_pool(fl, op, "avg_pool"); }
void import_MAX_POOL_2D(Flatlift& fl, const Operator& op) { import_pool(fl, op, "max_pool"); }

// ---- mean ----

void import_MEAN(Flatlift& fl, const Operator& op) {
  // Named references, not a structured binding: the lambda below reads them.
  const Frame f = frame_of(fl, op);
  const Output& out = f.out;
  const std::string& input_name = f.input_name;
  const NodeData& input_node = f.input_node;
  const IntList input_shape = input_node.output_shape();
  const auto rank = static_cast<int64_t>(input_shape.size());
  IntList axes;
  for (int64_t v : value_operand(fl, op, 1).to_ints()) {
    if (v < -rank || v >= rank)
      throw ValueError("MEAN '" + out.name + "': axis " + std::to_string(v) + " is out of range for an input of " +
                       std::to_string(rank) + " dimensions");
    axes.push_back(v < 0 ? v + rank : v);
  }
  // Sorted and without duplicates, since the erasing below relies on both: for rank 4, axes [-1,
  // 1, 3] become [3, 1, 3] and then [1, 3]. A repeated axis would otherwise be erased twice and
  // take a neighbour with it.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  const bool keep_dims = options<::tflite::ReducerOptions>(op).keep_dims();
  IntList reduced_shape = input_shape, output_shape = input_shape;
  for (int64_t a : axes) reduced_shape[a] = 1;
  // Runs from the last axis to the first, so that each erase leaves the smaller indices valid. An
  // input of [2, 5, 7, 3] with axes [1, 2] gives reduced_shape [2, 1, 1, 3] and output_shape [2,
  // 3].
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) output_shape.erase(output_shape.begin() + *it);

  // The mean node has the shape without the reduced axes in both cases; keep_dims is met by a
  // reshape after it.
  auto mean_node = [&](const std::string& source) {
    NodeData d;
    d.set("op", std::string("mean_reduce"));
    d.set("input", source);
    d.set("axes", axes);
    d.set("datatype", out.dtype);
    d.set("output_shape", output_shape);
    return d;
  };
  if (keep_dims) {
    // (a tensor of the model may hold that name: the mean then takes another)
    const std::string reduction = fl.names().fresh(*fl.graph(), out.name + "_mean_reduction_lx");
    NodeData m = mean_node(input_name);
    NodeData r;
    r.set("op", std::string("reshape"));
    // The mean holds the output's codes without the kept axes: a quantisation per entry of an axis
    // runs along that axis as the mean numbers it (the table's reshape, read backward).
    NodeData held;
    // `held` starts with the output's own quantisation, which is numbered by reduced_shape. In the
    // example above, scales along axis 3 of [2, 1, 1, 3] belong to axis 1 of the mean's [2, 3].
    fl.set_quantization(held, out.index);
    const auto keys = codes::carried_keys(r, {output_shape}, 0, held, reduced_shape,
                                          codes::TableCharge::required(*fl.budget(), "node '" + reduction + "' (mean_reduce)"),
                                          true);
    // Thrown before either node is emitted, so a refused mean leaves no half of the pair in the
    // graph.
    if (!keys)
      throw ValueError("MEAN '" + out.name + "': the quantisation of its output of shape " +
                       shape_text(reduced_shape) + " runs along no axis of the mean of shape " +
                       shape_text(output_shape) + " that the kept axes are put back in");
    m.update(*keys);
    // The intermediate mean is no tensor of the model, so it is emitted directly instead of
    // through add_output_node, with the quantisation keys merged in just above. It goes in first
    // because the reshape names it as its input.
    importer::emit(*fl.graph(), reduction, std::move(m), {input_name});
    r.set("input", reduction);
    r.set("datatype", out.dtype);
    r.set("output_shape", reduced_shape);
    // The reshape is added as the operator's output, so readers of that tensor see the shape with
    // the kept axes.
    add_output_node(fl, out, std::move(r), {reduction});
  } else {
    add_output_node(fl, out, mean_node(input_name), {input_name});
  }
  report_constant_input(fl, op, input_node);
}

}  // namespace

// The keys are TFLite's operator names. Both pooling entries end in import_pool and differ only in
// the op name they pass.
void register_pool(OpTable& t) {
  t.add("AVERAGE_POOL_2D", import_AVERAGE_POOL_2D);
  t.add("MAX_POOL_2D", import_MAX_POOL_2D);
  t.add("MEAN", import_MEAN);
}

}  // namespace oxa::tfl
