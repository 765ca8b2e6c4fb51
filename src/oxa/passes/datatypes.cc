// The element types at the model's boundary and of transpose-convolution filters: graph inputs and
// outputs take the type the application feeds or reads, with quantise and dequantise nodes where
// the rest of the graph keeps its own type, and int8 transpose-convolution filters become uint8.
#include <algorithm>

#include "oxa/core/axes.h"
#include "oxa/core/codes.h"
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

// An input or output of `have` values that carry no scale and zero point (plain integers, or
// float64 numbers) cannot take the type `option` asks for: the file changes the type of quantised
// values alone, whose quantisation says what they stand for in the other type. The missing key's
// error, as for any quantisation parameter a node lacks, with a note naming the tensor and the
// option. `holder`: the node that holds the values (the boundary node itself, or the producer
// whose values a dequantising output gives).
[[noreturn]] void unquantised(std::string_view side, const std::string& boundary, const std::string& holder, DType have,
                              std::string_view option, DType want) {
  const std::string type(dtype_name(want));
  const std::string held = " holds " + std::string(dtype_name(have)) + " values without a scale and zero point";
  throw_with_note(KeyError("quant_scale"),
                  std::string(option) + "=\"" + type + "\" cannot give the " + std::string(side) + " '" + boundary +
                      "' the type " + type + ": " + (holder == boundary ? "it" : "'" + holder + "', whose values it gives,") +
                      held + (is_integer(have) ? " (plain integers), so nothing says what they stand for as " + type
                                               : ", and the file changes the type of quantised values alone"));
}

// ---- Inputs ----

// A dequantise node reading the input `in` (the input's former float values, for the readers
// and graph outputs that expect them).
std::string dequant_of(Rewriter& rw, const std::string& in) {
  const std::string dq = add_dequant(rw, in);
  rw.set_operand(dq, "x", in);
  return dq;
}

// A float input that is to take quantised data: the fixed quantisation (real range -1 to 127/128)
// and, when it has readers or is a graph output, a dequantise node that hands them float values
// again. Returns that node (empty when there is none).
std::string quantise_float_input(Rewriter& rw, const std::string& in, DType want) {
  rw.set_quant_scale(in, Tensor::from_vector<float>({0.0078125F}, {1}));
  rw.set_quant_axis(in, 0);
  rw.set_attr(in, "datatype", want);
  rw.set_zero_point(in, want == DType::Int8 ? Tensor::from_vector<int8_t>({0}, {1}) : Tensor::from_vector<uint8_t>({128}, {1}));
  if (rw.consumers(in).empty() && !rw.is_graph_output(in)) return {};
  const std::string dq = add_dequant(rw, in);
  rw.rewire_out_edges(in, dq);
  rw.set_operand(dq, "x", in);
  return dq;
}

// Ops that lay their operand's values out otherwise and change none: codes pass them as they are.
bool moves_values(const NodeData& d) { return d.op() == "transpose" || d.op() == "reshape"; }

// The 8-bit quantise node that reads the float input `in` first: its first reader, or the end of
// a chain of moves from it (moves_values; a layout transpose the importer put before the
// quantise), each the sole reader of the one before, no graph output and no constant. With the
// quantisation each move's result then holds (the quantise's, carried back through the moves),
// the input's own last; nullopt when there is no such quantise, or its scales per channel lie
// along no one axis before a move.
struct QuantBehind {
  std::string quant;
  std::vector<std::string> moves;   // from the input on
  std::vector<Quantisation> held;   // held[k]: the result of moves[k]; held.back(): the input's
};
std::optional<QuantBehind> quant_behind(const Rewriter& rw, ValueBudget& budget, const std::string& in) {
  const Graph& g = rw.graph();
  auto readers = rw.consumers(in);
  if (readers.empty()) return std::nullopt;
  QuantBehind found;
  std::string n = readers.front();
  while (moves_values(g.node(n))) {
    if (!rw.single_consumer(n) || rw.is_graph_output(n) || g.node(n).contains("np_tensor")) return std::nullopt;
    found.moves.push_back(n);
    n = rw.consumers(n).front();
  }
  const NodeData& q = g.node(n);
  const std::optional<DType> qt = datatype_of(q);
  if (q.op() != "quant" || !qt || !is_8bit(*qt)) return std::nullopt;
  found.quant = n;
  if (found.moves.empty()) return found;
  std::optional<Quantisation> held = quantisation_of(q);
  if (!held) return std::nullopt;  // (absorb_quant names the missing parameter)
  for (auto m = found.moves.rbegin(); m != found.moves.rend(); ++m) {
    found.held.insert(found.held.begin(), *held);
    const NodeData& md = g.node(*m);
    const std::string from = m + 1 == found.moves.rend() ? in : *(m + 1);
    held = codes::carried_back(md, {g.node(from).output_shape()}, 0, *held, md.output_shape(),
                               codes::TableCharge::required(budget, "node '" + *m + "' (" + md.op() + ")"));
    if (!held) return std::nullopt;
  }
  found.held.push_back(*held);
  return found;
}

// A float input read first by the 8-bit quantise node `q` (through the moves of `behind`): the
// input takes q's parameters (moved to the requested 8-bit type when q has the other one), and
// the moves carry its codes to q. q goes when it has the requested type and is no graph output;
// its readers then read the last move, or the input. The input's other readers expected float
// values and get them through a dequantise node, which is returned (empty when there is none);
// so does a graph output that the input is.
std::string absorb_quant(Rewriter& rw, const std::string& in, const QuantBehind& behind, DType want) {
  const std::string& q = behind.quant;
  const NodeData& d = rw.graph().node(in);
  const NodeData& qd = rw.graph().node(q);
  const DType qt = qd.get_dtype("datatype");
  required_quant_param(qd, "quant_scale");
  required_quant_param(qd, "zero_point");
  const std::string first = behind.moves.empty() ? q : behind.moves.front();
  std::vector<std::string> others;
  for (const auto& c : rw.consumers(in))
    if (c != first) others.push_back(c);
  // Each move holds codes of q's type, under the quantisation carried back to it.
  for (std::size_t k = 0; k < behind.moves.size(); ++k) {
    rw.set_attr(behind.moves[k], "datatype", qt);
    rw.set_quantisation(behind.moves[k], behind.held[k]);
  }
  rw.set_attr(in, "datatype", qt);
  if (behind.moves.empty()) rw.copy_quantisation(qd, in);
  else rw.set_quantisation(in, behind.held.back());
  if (qt != want) {
    // (q stays, re-quantising to its type what now comes in as the other one)
    for (const auto& m : behind.moves) {
      rw.set_zero_point(m, shift_zero_point(required_quant_param(rw.graph().node(m), "zero_point"), want, m));
      rw.set_attr(m, "datatype", want);
    }
    rw.set_zero_point(in, shift_zero_point(required_quant_param(d, "zero_point"), want, in));
    rw.set_attr(in, "datatype", want);
  }
  std::string dq;
  if (!others.empty() || rw.is_graph_output(in)) {
    dq = dequant_of(rw, in);
    for (const auto& c : others) rw.replace_operand(c, in, dq);
  }
  if (qt == want && !rw.is_graph_output(q)) {
    rw.rewire_out_edges(q, behind.moves.empty() ? in : behind.moves.back());
    rw.erase(q);
  }
  return dq;
}

// A quantised input of another type than the requested one: a quantise node with the input's
// present parameters restores, for its readers and for a graph output that the input is, the type
// they were built for; it is returned (empty when there is none).
std::string retype_quantised_input(Rewriter& rw, const std::string& in, DType have, DType want) {
  const NodeData& d = rw.graph().node(in);
  if (want != DType::Float32 && !is_8bit(have))
    throw ValueError("cannot give the " + std::string(dtype_name(have)) + " input '" + in + "' the type " + std::string(dtype_name(want)) +
                     ": only int8 and uint8 differ by a zero-point shift");
  if (!quant_param(d, "quant_scale")) unquantised("input", in, in, have, "input_type", want);
  NodeData qd{{"op", std::string("quant")}};
  if (!quant_param(d, "zero_point")) throw KeyError("zero_point");
  copy_quantisation(d, qd);
  qd.set("datatype", have);
  qd.set("output_shape", d.output_shape());
  if (want == DType::Float32) {
    rw.drop_quantisation(in);
  } else {
    rw.set_zero_point(in, shift_zero_point(required_quant_param(d, "zero_point"), want, in));
  }
  rw.set_attr(in, "datatype", want);
  if (rw.consumers(in).empty() && !rw.is_graph_output(in)) return {};
  const std::string q = rw.fresh_name(in + "_lx_quant");
  rw.add_node(q, std::move(qd));
  rw.rewire_out_edges(in, q);
  rw.set_operand(q, "x", in);
  return q;
}

// ---- Outputs ----

void keep_float(const std::string& out) {
  print_line("WARNING: We are unable to adjust output " + out + ". Maintaining as float.");
}

// The node `producer`, whose quantisation the output `out` takes to move its values to the type
// `want`. A node of an op that the model file has no layer for carries none (an operator the
// importer kept as it is, such as a cast): the conversion ends as it does for every output computed
// from such a node, with the error naming the output and the operator. Any other node without a
// scale holds plain numbers, which no quantisation relates to another type (unquantised).
const NodeData& quantised_producer(const Rewriter& rw, const std::string& producer, const std::string& out, DType want,
                                   const std::vector<std::string>& outputs) {
  const NodeData& p = rw.graph().node(producer);
  if (quant_param(p, "quant_scale")) return p;
  const OpInfo* info = find_op(p.op());
  if (info && !info->has_writer())
    if (auto refused = unwritable(rw.graph(), producer, outputs)) throw *refused;
  unquantised("output", out, producer, stored_type(rw, producer), "output_type", want);
}

// A quantise node named after the output `out` (<out>_lx_post_quant) reading `producer`, whose
// parameters it takes with the zero point moved to `want`.
std::string add_post_quant(Rewriter& rw, const std::string& out, const std::string& producer, DType want,
                           const std::vector<std::string>& outputs) {
  const NodeData& p = quantised_producer(rw, producer, out, want, outputs);
  NodeData qd{{"op", std::string("quant")}, {"x", producer}};
  copy_quantisation(p, qd);
  set_zero_point(qd, shift_zero_point(required_quant_param(p, "zero_point"), want, producer));
  qd.set("datatype", want);
  qd.set("output_shape", p.output_shape());
  const std::string q = rw.fresh_name(out + "_lx_post_quant");
  rw.add_node(q, std::move(qd));
  return q;
}

// Adjusts one output; returns the node that is the output afterwards. `outputs`: the graph's.
std::string adjust_output(Rewriter& rw, const std::string& out, DType want, const std::vector<std::string>& outputs) {
  const NodeData& d = rw.graph().node(out);
  const DType have = stored_type(rw, out);
  // (a float64 output: computed in float, it has no scale to quantise with, and dequantises none)
  if (have == DType::Float32 || (is_floating(have) && !d.contains("quant_scale"))) {
    // A float output gives the 8-bit data it dequantises, when it dequantises any.
    // (no zero-point shift reaches the requested type from codes of another width)
    steps::Try<"pass:adjust_output_type.dequantised_output"> t;
    const bool dequantised = have == DType::Float32 && d.op() == "dequant";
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
      return add_post_quant(rw, out, p, want, outputs);
    const NodeData& pd = quantised_producer(rw, p, out, want, outputs);
    Tensor zero = shift_zero_point(required_quant_param(pd, "zero_point"), want, p);
    rw.copy_quantisation(pd, out);
    rw.change_op(out, "quant");
    rw.set_zero_point(out, zero);
    rw.set_attr(out, "datatype", want);
    return out;
  }
  if (want != DType::Float32 && !is_8bit(have))
    throw ValueError("cannot give the " + std::string(dtype_name(have)) + " output '" + out + "' the type " + std::string(dtype_name(want)) +
                     ": only int8 and uint8 differ by a zero-point shift");
  // (a dequantise layer reads codes: plain integers have none)
  quantised_producer(rw, out, out, want, outputs);
  steps::fired(steps::step("pass:adjust_output_type.quantised_output"));
  if (want == DType::Float32) {
    const std::string dq = add_dequant(rw, out);
    rw.set_operand(dq, "x", out);
    return dq;
  }
  return add_post_quant(rw, out, out, want, outputs);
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
    // The node that holds the input's values in their former type afterwards, for its readers
    // that expect them (empty when none does)
    std::string former;
    if (have != DType::Float32) {
      former = retype_quantised_input(rw, in, have, *want);
      steps::fired(steps::step("pass:adjust_input_type.quantised_input"));
    } else if (const auto behind = quant_behind(rw, budget(ctx), in)) {
      former = absorb_quant(rw, in, *behind, *want);
      steps::fired(steps::step("pass:adjust_input_type.absorb_quant"));
    } else {
      former = quantise_float_input(rw, in, *want);
      steps::fired(steps::step("pass:adjust_input_type.quantise_float"));
    }
    // An input that is a graph output too gives its values there as they were: output_type, not
    // input_type, says what an output holds.
    if (!former.empty() && rw.is_graph_output(in)) rw.replace_output(in, former);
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
    rw.set_zero_point(target_name, shift_zero_point(zero, DType::UInt8, *filter));
    modified.push_back(target_name);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

}  // namespace oxa::passes
