// The element types at the model's boundary and of transpose-convolution filters: graph inputs and
// outputs take the type the application feeds or reads, with quantise and dequantise nodes where
// the rest of the graph keeps its own type, and int8 transpose-convolution filters become uint8.
#include <algorithm>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/op_vocab.h"
#include "oxa/rewrite/uncomputable.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

std::optional<DType> requested_type(const std::string& option) {
  if (option == "float32") return DType::Float32;
  if (option == "int8") return DType::Int8;
  if (option == "uint8") return DType::UInt8;
  return std::nullopt;
}

// The element type of a node's values as the file stores them: its datatype. The NNEF and MMdnn IR
// importers record none on what they compute, which is float32; a constant without one stores its
// value's type (float64 as float32), as the constant writer does.
DType stored_type(const Rewriter& rw, const std::string& name) {
  const NodeData& d = rw.graph().node(name);
  if (d.contains("datatype")) return d.get_dtype("datatype");
  if (rw.is_constant(name) && rw.has_value(name)) {
    const DType t = rw.value(name).dtype();
    return t == DType::Float64 ? DType::Float32 : t;
  }
  return DType::Float32;
}

// A dequantise node named after `node` that reads nothing yet (the caller gives it its operand).
std::string add_dequant(Rewriter& rw, const std::string& node) {
  const std::string name = rw.fresh_name(node + "_lx_post_dequant");
  rw.add_node(name, {{"op", std::string("dequant")},
                     {"datatype", DType::Float32},
                     {"output_shape", rw.graph().node(node).output_shape()}});
  return name;
}

// ---- Inputs ----

// A float input that is to take quantised data: the fixed quantisation (real range -1 to 127/128)
// and, when it has readers, a dequantise node that hands them float values again.
void quantise_float_input(Rewriter& rw, const std::string& in, DType want) {
  rw.set_attr(in, "quant_scale", Tensor::from_vector<float>({0.0078125F}, {1}));
  rw.set_attr(in, "quant_axis", int64_t{0});
  rw.set_attr(in, "datatype", want);
  rw.set_attr(in, "zero_point", want == DType::Int8 ? Tensor::from_vector<int8_t>({0}, {1}) : Tensor::from_vector<uint8_t>({128}, {1}));
  if (rw.consumers(in).empty()) return;
  const std::string dq = add_dequant(rw, in);
  rw.rewire_out_edges(in, dq);
  rw.set_operand(dq, "x", in);
}

// A float input whose first reader is the 8-bit quantise node `q`: the input takes q's
// parameters (moved to the requested 8-bit type when q has the other one). q goes when it has the
// requested type and is no graph output; its readers then read the input. The input's other
// readers expected float values and get them through a dequantise node.
void absorb_quant(Rewriter& rw, const std::string& in, const std::string& q, DType want) {
  const NodeData& d = rw.graph().node(in);
  const NodeData& qd = rw.graph().node(q);
  const DType qt = qd.get_dtype("datatype");
  required_quant_param(qd, "quant_scale");
  required_quant_param(qd, "zero_point");
  std::vector<std::string> others;
  for (const auto& c : rw.consumers(in))
    if (c != q) others.push_back(c);
  rw.set_attr(in, "datatype", qt);
  rw.copy_quantisation(qd, in);
  if (qt != want) {
    rw.set_attr(in, "zero_point", shift_zero_point(required_quant_param(d, "zero_point"), want, in));
    rw.set_attr(in, "datatype", want);
  }
  if (!others.empty()) {
    const std::string dq = add_dequant(rw, in);
    rw.set_operand(dq, "x", in);
    for (const auto& c : others) rw.replace_operand(c, in, dq);
  }
  if (qt == want && !rw.is_graph_output(q)) {
    rw.rewire_out_edges(q, in);
    rw.erase(q);
  }
}

// A quantised input of another type than the requested one: a quantise node with the input's
// present parameters restores, for its readers, the type they were built for.
void retype_quantised_input(Rewriter& rw, const std::string& in, DType have, DType want) {
  const NodeData& d = rw.graph().node(in);
  if (want != DType::Float32 && !is_8bit(have))
    throw ValueError("cannot give the " + std::string(dtype_name(have)) + " input '" + in + "' the type " + std::string(dtype_name(want)) +
                     ": only int8 and uint8 differ by a zero-point shift");
  NodeData qd{{"op", std::string("quant")}};
  qd.set("quant_scale", required_quant_param(d, "quant_scale"));
  qd.set("zero_point", required_quant_param(d, "zero_point"));
  if (const Value* axis = d.find("quant_axis")) qd.set("quant_axis", *axis);
  qd.set("datatype", have);
  qd.set("output_shape", d.output_shape());
  if (want == DType::Float32) {
    rw.drop_quantisation(in);
  } else {
    rw.set_attr(in, "zero_point", shift_zero_point(required_quant_param(d, "zero_point"), want, in));
  }
  rw.set_attr(in, "datatype", want);
  if (rw.consumers(in).empty()) return;
  const std::string q = rw.fresh_name(in + "_lx_quant");
  rw.add_node(q, std::move(qd));
  rw.rewire_out_edges(in, q);
  rw.set_operand(q, "x", in);
}

// ---- Outputs ----

void keep_float(const std::string& out) {
  print_line("WARNING: We are unable to adjust output " + out + ". Maintaining as float.");
}

// The node `producer`, whose quantisation an output of an 8-bit type takes to move to the other.
// A node of an op that the model file has no layer for carries none (an operator the importer kept
// as it is, such as a cast): the conversion ends as it does for every output computed from such a
// node, with the error naming the output and the operator.
const NodeData& quantised_producer(const Rewriter& rw, const std::string& producer, const std::vector<std::string>& outputs) {
  const NodeData& p = rw.graph().node(producer);
  const OpInfo* info = find_op(p.op());
  if (!quant_param(p, "quant_scale") && info && !info->has_writer())
    if (auto refused = unwritable(rw.graph(), producer, outputs)) throw *refused;
  return p;
}

// A quantise node named `name` reading `producer`, whose parameters it takes with the zero point
// moved to `want`.
std::string add_post_quant(Rewriter& rw, const std::string& name, const std::string& producer, DType want,
                           const std::vector<std::string>& outputs) {
  const NodeData& p = quantised_producer(rw, producer, outputs);
  NodeData qd{{"op", std::string("quant")}, {"x", producer}};
  qd.set("quant_scale", required_quant_param(p, "quant_scale"));
  qd.set("zero_point", shift_zero_point(required_quant_param(p, "zero_point"), want, producer));
  if (const Value* axis = p.find("quant_axis")) qd.set("quant_axis", *axis);
  qd.set("datatype", want);
  qd.set("output_shape", p.output_shape());
  const std::string q = rw.fresh_name(name);
  rw.add_node(q, std::move(qd));
  return q;
}

// Adjusts one output; returns the node that is the output afterwards. `outputs`: the graph's.
std::string adjust_output(Rewriter& rw, const std::string& out, DType want, const std::vector<std::string>& outputs) {
  const NodeData& d = rw.graph().node(out);
  const DType have = stored_type(rw, out);
  if (have == DType::Float32) {
    // A float output gives the 8-bit data it dequantises, when it dequantises any.
    // (no zero-point shift reaches the requested type from codes of another width)
    steps::Try<"pass:adjust_output_type.dequantised_output"> t;
    const bool dequantised = d.op() == "dequant";
    const std::string p = dequantised ? d.get_str("x") : std::string();
    const DType pt = dequantised ? stored_type(rw, p) : DType::Float32;
    if (!t.require("dequantised_codes", dequantised && (pt == want || is_8bit(pt)))) {
      keep_float(out);
      return out;
    }
    t.fired();
    if (pt == want) {
      if (rw.consumers(out).empty()) rw.erase(out);
      return p;
    }
    if (!rw.consumers(out).empty())  // its readers keep their float values
      return add_post_quant(rw, out + "_lx_post_quant", p, want, outputs);
    const NodeData& pd = quantised_producer(rw, p, outputs);
    const Tensor scale = required_quant_param(pd, "quant_scale"), zero = shift_zero_point(required_quant_param(pd, "zero_point"), want, p);
    const Value* axis = pd.find("quant_axis");
    rw.change_op(out, "quant");
    rw.set_attr(out, "quant_scale", scale);
    if (axis) rw.set_attr(out, "quant_axis", *axis);
    rw.set_attr(out, "zero_point", zero);
    rw.set_attr(out, "datatype", want);
    return out;
  }
  if (is_floating(have) && !d.contains("quant_scale")) {
    // (a float64 output: computed in float, it has no scale to quantise with, and is float already)
    keep_float(out);
    return out;
  }
  steps::fired(steps::step("pass:adjust_output_type.quantised_output"));
  if (want == DType::Float32) {
    const std::string dq = add_dequant(rw, out);
    rw.set_operand(dq, "x", out);
    return dq;
  }
  if (!is_8bit(have))
    throw ValueError("cannot give the " + std::string(dtype_name(have)) + " output '" + out + "' the type " + std::string(dtype_name(want)) +
                     ": only int8 and uint8 differ by a zero-point shift");
  return add_post_quant(rw, out + "_lx_post_quant", out, want, outputs);
}

}  // namespace

bool adjust_input_type(PassContext& ctx) {
  const auto want = requested_type(ctx.options.input_type);
  if (!want) return false;
  Rewriter rw = ctx.rewriter();
  const std::vector<std::string> inputs = ctx.orig_inputs;
  for (const auto& in : inputs) {
    const DType have = stored_type(rw, in);
    if (have == *want) continue;
    if (have != DType::Float32) {
      retype_quantised_input(rw, in, have, *want);
      steps::fired(steps::step("pass:adjust_input_type.quantised_input"));
    } else {
      const auto readers = rw.consumers(in);
      const bool quant_first = !readers.empty() && ctx.graph.node(readers.front()).op() == "quant";
      std::optional<DType> qt = quant_first ? datatype_of(ctx.graph.node(readers.front())) : std::nullopt;
      if (qt && is_8bit(*qt)) {
        absorb_quant(rw, in, readers.front(), *want);
        steps::fired(steps::step("pass:adjust_input_type.absorb_quant"));
      } else {
        quantise_float_input(rw, in, *want);
        steps::fired(steps::step("pass:adjust_input_type.quantise_float"));
      }
    }
    rw.commit();
  }
  return steps::fired_if(rw.changed(), steps::step("pipeline:adjust_input_type"));
}

bool adjust_output_type(PassContext& ctx) {
  const auto want = requested_type(ctx.options.output_type);
  if (!want) return false;
  Rewriter rw = ctx.rewriter();
  for (std::size_t i = 0; i < ctx.orig_outputs.size(); ++i) {
    const std::string out = ctx.orig_outputs[i];
    if (stored_type(rw, out) == *want) continue;
    const std::string next = adjust_output(rw, out, *want, ctx.orig_outputs);
    if (next != out) rw.replace_output(out, next);
    rw.commit();
  }
  return steps::fired_if(rw.changed(), steps::step("pipeline:adjust_output_type"));
}

bool adjust_transpose_conv_filter_datatype(PassContext& ctx) {
  const std::string& target = ctx.options.transpose_conv_filter_datatype;
  if (target != "uint8") {
    print_line("Cannot adjust transpose convolution filter to " + target + " currently.");
    return false;
  }
  Rewriter rw = ctx.rewriter();
  std::vector<std::string> modified;
  for (const auto& name : ctx.graph.nodes_with_op({"transpose_conv"})) {
    auto filter = constant_operand(rw, name, "filter");
    if (!filter || std::find(modified.begin(), modified.end(), *filter) != modified.end()) continue;
    steps::Try<"pipeline:adjust_transpose_conv_filter_datatype"> t;
    if (!t.require("int8_filter", datatype_of(ctx.graph.node(*filter)) == DType::Int8)) continue;
    // Another kind of reader keeps the int8 values (copy-on-write).
    bool only_transpose_convs = true;
    for (const auto& r : rw.consumers(*filter)) only_transpose_convs &= ctx.graph.node(r).op() == "transpose_conv";
    const Tensor zero = required_quant_param(ctx.graph.node(*filter), "zero_point");
    budget(ctx).require(static_cast<int64_t>(rw.value(*filter).nbytes()), "the uint8 filter of '" + name + "'");
    Tensor shifted = kernels::cast(kernels::add(kernels::cast(rw.value(*filter), DType::Int32),
                                                Tensor::from_vector<int32_t>({128}, {1})),
                                   DType::UInt8);
    std::string target_name = *filter;
    if (only_transpose_convs)
      rw.set_value(target_name, std::move(shifted));
    else
      target_name = write_constant(rw, name, "filter", std::move(shifted));
    rw.set_attr(target_name, "datatype", DType::UInt8);
    rw.set_attr(target_name, "zero_point", shift_zero_point(zero, DType::UInt8, *filter));
    modified.push_back(target_name);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
