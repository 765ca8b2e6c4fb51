/*
 * Gives the passes shared ways to read node attributes and constants, to test whether an operand
 * fits a fold, and to write changed weights back. Lookups answer nullopt for a missing or mistyped
 * attribute, so that a pass can decline a match; helpers that cannot go on without a value throw.
 * Quantised constants are computed on as real doubles, and a layer's bias scale comes from
 * bias_scale. A filter may be stored in panels: filter_values returns it in logical order, and
 * write_filter puts the result back in panels where it still fits. Writes go through
 * write_constant, which may return a new name that the caller must use from then on.
 */
#include "oxa/passes/toolkit.h"

#include <algorithm>
#include <cmath>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"

namespace oxa::passes {

// Made at the first request, from the tensors as they stand then, and kept in the context: what
// one caller takes is counted against the next.
ValueBudget& budget(PassContext& ctx) {
  if (!ctx.budget) ctx.budget = ValueBudget::for_values(ctx.tensors);
  return *ctx.budget;
}

// The name comes back as a copy, so it stays valid after the operand it was read from is
// rewritten.
std::optional<std::string> name_under(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// `x` is tried first, so for a node that reads `name` twice the answer is `name` itself. Nullopt
// means that the other operand is not held as a name; a node that does not read `name` at all
// throws.
std::optional<std::string> other_operand(const Graph& g, const std::string& binary, const std::string& name) {
  const NodeData& d = g.node(binary);
  if (name_under(d, "x") == name) return name_under(d, "y");
  if (name_under(d, "y") == name) return name_under(d, "x");
  throw ValueError("Node " + name + " does not exist as an input to the " + d.op() + " node " + binary);
}

std::optional<std::string> constant_operand(const Rewriter& rw, const std::string& reader, std::string_view key) {
  // One lookup of the operand, and its name copied only when it is a constant: passes ask this
  // of every reader of their ops, and most operands are not constants.
  const Value* v = rw.graph().node(reader).find(key);
  const auto* name = v ? std::get_if<std::string>(v) : nullptr;
  // find() gives null for a name that no node has, so such an operand ends as nullopt and not as
  // an error.
  const NodeData* operand = name ? rw.graph().find(*name) : nullptr;
  const Value* op = operand ? operand->find("op") : nullptr;
  const auto* op_name = op ? std::get_if<std::string>(op) : nullptr;
  if (!op_name || *op_name != "constant") return std::nullopt;
  return *name;
}

// Tests the scale alone; a caller that also needs the zero point has to look for it, as
// real_values does.
bool is_quantised(const NodeData& d) { return d.contains("quant_scale"); }

// The order of the tests matters: the node is looked up only once has_node holds, and the value
// only once has_value does.
bool is_float_constant(const Rewriter& rw, const std::string& name) {
  return rw.graph().has_node(name) && rw.is_constant(name) && !is_quantised(rw.graph().node(name)) &&
         rw.has_value(name) && is_floating(rw.value(name).dtype());
}

std::optional<std::string> float_constant(const Rewriter& rw, const std::string& reader, std::string_view key) {
  auto c = name_under(rw.graph().node(reader), key);
  if (!c || !is_float_constant(rw, *c)) return std::nullopt;
  return c;
}

// A single reader that takes `node` under a key other than `key` is refused too. Whether `node` is
// also a graph output is not tested here; a pass that means to erase it must ask separately.
std::optional<std::string> sole_reader(const Rewriter& rw, const std::string& node, std::string_view op,
                                       std::string_view key) {
  if (!rw.single_consumer(node)) return std::nullopt;
  std::string r = rw.consumers(node).front();
  const NodeData& d = rw.graph().node(r);
  if (d.op() != op || name_under(d, key) != node) return std::nullopt;
  return r;
}

// Brings the forms a parameter may be stored in to one: a plain number becomes a tensor of shape
// {1}, a list a 1-D tensor, as doubles or int64. A stored tensor is returned with its own shape
// and datatype.
std::optional<Tensor> quant_param(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<Tensor>(v)) return *t;
  if (const auto* f = std::get_if<double>(v)) return Tensor::from_vector<double>({*f}, {1});
  if (const auto* i = std::get_if<int64_t>(v)) return Tensor::from_vector<int64_t>({*i}, {1});
  if (const auto* fl = std::get_if<FloatList>(v))
    return Tensor::from_vector<double>(*fl, {static_cast<int64_t>(fl->size())});
  if (const auto* il = std::get_if<IntList>(v))
    return Tensor::from_vector<int64_t>(*il, {static_cast<int64_t>(il->size())});
  return std::nullopt;
}

Tensor required_quant_param(const NodeData& d, std::string_view key) {
  auto t = quant_param(d, key);
  if (!t) throw KeyError(std::string(key));
  return *t;
}

// A missing activation counts as none, but one that is present and not a string counts as fused,
// so the fold is refused.
bool no_fused_activation(const NodeData& d) {
  const Value* a = d.find("activation");
  const auto* s = a ? std::get_if<std::string>(a) : nullptr;
  return !a || (s && *s == "linear");
}

// A layer without a datatype passes as float32, while a datatype attribute of another kind is
// refused. An empty `weights_key` leaves out the test of the weights, for layers that have none.
bool float_layer(const Rewriter& rw, const std::string& layer, std::string_view weights_key) {
  const NodeData& d = rw.graph().node(layer);
  if (const Value* dt = d.find("datatype"))
    if (const auto* t = std::get_if<DType>(dt); !t || *t != DType::Float32) return false;
  if (is_quantised(d) || !no_fused_activation(d)) return false;
  if (weights_key.empty()) return true;
  return float_constant(rw, layer, weights_key).has_value();
}

std::vector<double> real_values(const Rewriter& rw, const std::string& constant) {
  const NodeData& d = rw.graph().node(constant);
  const Tensor& q = rw.value(constant);
  auto scale = quant_param(d, "quant_scale"), zero = quant_param(d, "zero_point");
  // Parameters say what codes mean; real numbers are read as they are, whatever parameters they
  // carry (a TFLite float tensor may carry some, which its kernels never read).
  if (!scale || !zero || is_floating(q.dtype())) return q.to_doubles();
  const Value* ax = d.find("quant_axis");
  const auto* axis = ax ? std::get_if<int64_t>(ax) : nullptr;
  // The axis matters only with several scales; with a single one, 0 is passed whatever
  // `quant_axis` says. Code 10 with scale 0.5 and zero point 2 reads as (10 - 2) * 0.5 = 4.
  return folds::dequantize(q, *scale, *zero, axis && scale->size() > 1 ? *axis : 0, DType::Float64).to_doubles();
}

// The declared shape must be exactly {1}: a scalar of shape {} or a {1, 1} constant gives nullopt,
// though each holds one value.
std::optional<double> one_element(const Rewriter& rw, const std::string& name) {
  if (!rw.graph().has_node(name) || !rw.is_constant(name)) return std::nullopt;
  const Value* shape = rw.graph().node(name).find("output_shape");
  const auto* dims = shape ? std::get_if<IntList>(shape) : nullptr;
  if (!dims || *dims != IntList{1}) return std::nullopt;
  const auto values = real_values(rw, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// A quantised constant can often not hold `target` exactly, so half a step of its scale is
// allowed: with scale 0.7 the nearest code to 6 may read 6.3, and 0.3 <= 0.35 accepts it. Without
// a scale the step is 0 and the value must equal `target`.
bool stands_for(const Rewriter& rw, const std::string& name, double target) {
  const std::optional<double> v = one_element(rw, name);
  if (!v) return false;
  auto scale = quant_param(rw.graph().node(name), "quant_scale");
  const double step = scale && scale->size() > 0 ? std::abs(scale->to_doubles().front()) : 0.0;
  return std::abs(*v - target) <= step / 2;
}

// Any group count other than 1 selects axis 2, where a depthwise filter has its channels. Nothing
// is checked against the filter here; filter_output_axis does that.
int64_t out_channel_axis(const NodeData& conv) { return conv.get_int("groups") == 1 ? 3 : 2; }

// The axis counts only if its extent equals the output's channels. With groups other than 1, a [3,
// 3, 8, 1] filter and 8 output channels give axis 2, but [3, 3, 8, 2] with 16 give nullopt, as 8
// is not 16.
std::optional<int64_t> filter_output_axis(const NodeData& conv, const Tensor& filter) {
  const int64_t axis = out_channel_axis(conv);
  const IntList& out = conv.output_shape();
  const Shape& s = filter.shape();
  if (s.size() != 4 || out.empty() || s[static_cast<std::size_t>(axis)] != out.back()) return std::nullopt;
  return axis;
}

std::optional<int64_t> filter_channel_axis(const NodeData& conv, const Tensor& filter) {
  const auto axis = filter_output_axis(conv, filter);
  // On axis 2 the last extent must be 1 as well, so that each index along the axis covers one
  // channel's weights and nothing else. A nullopt axis compares unequal to 2 and is passed on by
  // the return below.
  if (axis == 2 && filter.shape()[3] != 1) return std::nullopt;
  return axis;
}

// The factors get extent 1 on every axis but `axis`, so that broadcasting lines them up: 16
// factors along axis 3 of a 4-D tensor become [1, 1, 1, 16]. An axis outside the tensor's rank
// throws at shape.at().
Tensor scale_along(const Tensor& t, const Tensor& factors, int64_t axis) {
  Shape shape(static_cast<std::size_t>(t.ndim()), 1);
  shape.at(static_cast<std::size_t>(axis)) = factors.size();
  return kernels::mul(t, kernels::reshape(factors, shape));
}

// Accepts what broadcasts along the last axis alone: with 8 channels, [1, 1, 8] passes and [8, 1]
// does not, since its values would vary along another axis. More axes than `rank` are refused,
// because they would add axes to the result. The answer is 1-D with `channels` values.
std::optional<Tensor> per_channel(const Tensor& t, int64_t channels, std::size_t rank) {
  const Shape& s = t.shape();
  if (s.size() > rank || (t.size() != channels && t.size() != 1)) return std::nullopt;
  if (!s.empty() && std::any_of(s.begin(), s.end() - 1, [](int64_t e) { return e != 1; })) return std::nullopt;
  const Tensor flat = kernels::reshape(t, {t.size()});
  if (t.size() == channels) return flat;
  return kernels::add(Tensor(t.dtype(), {channels}), flat);  // zeros + the one value, repeated
}

// The name is held as a copy, since set_operand at the end replaces the attribute it is read from.
// Other readers keep the old constant and its value.
std::string write_constant(Rewriter& rw, const std::string& reader, std::string_view key, Tensor v) {
  const std::string name = rw.graph().node(reader).get_str(key);
  // Written in place only when nothing else reads it: not another node, nor the reader under a
  // second operand, nor the graph as an output (each of whose values must stay as it was).
  const auto names = operand_names(rw.graph(), reader);
  if (rw.single_consumer(name) && std::count(names.begin(), names.end(), name) == 1 && !rw.is_graph_output(name)) {
    rw.set_value(name, std::move(v));
    return name;
  }
  // The keys left out describe the node or its old value, which `v` need not match in shape or
  // datatype. Others are carried over, among them `panel`, which write_filter counts on.
  NodeData extra;
  for (const auto& [k, val] : rw.graph().node(name)) {
    if (is_quant_key(k)) set_quant_key(extra, k, val);
    else if (k != "op" && k != "datatype" && k != "output_shape" && k != "np_tensor") extra.set(k, val);
  }
  const std::string copy = rw.add_constant(name, std::move(v), std::move(extra));
  rw.set_operand(reader, key, copy);
  return copy;
}

Tensor bias_scale(const Rewriter& rw, const std::string& layer, std::string_view input_key,
                  std::string_view weights_key) {
  const NodeData& d = rw.graph().node(layer);
  const Value* out = d.find("output_shape");
  const auto* shape = out ? std::get_if<IntList>(out) : nullptr;
  const int64_t channels = shape && !shape->empty() ? shape->back() : -1;
  auto scale_of = [&](std::string_view key) {
    const std::string& operand = d.get_str(key);
    const NodeData& od = rw.graph().node(operand);
    auto q = quant_param(od, "quant_scale");
    if (!q) throw KeyError("quant_scale");
    // (the input's table of one scale and zero point at every entry, along whichever axis, is that
    // one scale: the codes a QuantizeLinear made per axis with alike entries, read as one reading)
    if (key == input_key)
      if (const std::optional<Quantisation> in = quantisation_of(od); in && in->entries() > 1)
        if (const Quantisation one = in->single_when_alike(); one.entries() == 1) q = one.scale;
    // Checked before the product, which two scales of other shapes could make far larger. (The
    // message names the model's nodes, not those the conversion made up for them.)
    require_quantisation_vector(*q, channels, "layer '" + model_node(rw.graph(), layer) + "': the scale of its " +
                                                  std::string(key) + " '" + model_node(rw.graph(), operand) + "'");
    return *q;
  };
  return kernels::mul(scale_of(input_key), scale_of(weights_key));
}

// The budget and bias_scale are consulted before the first node is added, so an operand without a
// scale throws before a half-made bias is in the graph.
std::string add_zero_bias(Rewriter& rw, ValueBudget& budget, const std::string& layer, const std::string& hint,
                          int64_t count, std::string_view input_key, std::string_view weights_key) {
  const NodeData& d = rw.graph().node(layer);
  const Value* dtv = d.find("datatype");
  const DType dtype = dtv && std::holds_alternative<DType>(*dtv) ? std::get<DType>(*dtv) : DType::Float32;
  const bool quantised = dtype == DType::Int8 || dtype == DType::UInt8;
  budget.require({count}, quantised ? DType::Int32 : dtype, "the zero bias of '" + layer + "'");
  const std::string bias = rw.fresh_name(hint);
  NodeData data{{"op", std::string("constant")}, {"shape", IntList{count}},
                {"output_shape", IntList{count}}, {"datatype", dtype}};
  Tensor zeros(dtype, {count});
  if (quantised) {
    const Tensor scale = bias_scale(rw, layer, input_key, weights_key);
    // One zero point of 0 per scale entry, along axis 0, the bias's only axis; code 0 then reads
    // as real 0 whatever the scale.
    data.update(quantisation_keys({scale, Tensor(DType::Int32, {scale.size()}), 0}));
    zeros = Tensor(DType::Int32, {count});
  }
  rw.add_node(bias, std::move(data));
  rw.set_value(bias, std::move(zeros));
  rw.set_operand(layer, "bias", bias);
  return bias;
}

namespace {

// [K, out / P, P] <-> [out / P, K, P] over the filter's elements; `to` chooses the direction.
Tensor panel_permute(const Tensor& t, int64_t panel, bool to) {
  const Shape& s = t.shape();
  // The rank is tested before s[3] is read, and the panel's sign before it divides.
  if (s.size() != 4 || panel <= 0 || s[3] % panel != 0)
    throw ValueError("a panel size of " + std::to_string(panel) + " does not fit a filter of " +
                     std::to_string(s.size()) + " axes whose last extent is " + (s.empty() ? "none" : std::to_string(s.back())));
  // The shape stays as it was and only the order of the elements changes. For a [1, 1, 2, 4]
  // filter holding 0 1 2 3 | 4 5 6 7 and a panel of 2, k and panels are both 2, and the stored
  // order is 0 1 4 5 | 2 3 6 7. The way back starts from the swapped extents and uses the same
  // transpose, which is its own inverse.
  const int64_t k = s[0] * s[1] * s[2], panels = s[3] / panel;
  const Shape from = to ? Shape{1, k, panels, panel} : Shape{1, panels, k, panel};
  return kernels::reshape(kernels::transpose(kernels::reshape(t, from), {0, 2, 1, 3}), s);
}

}  // namespace

Tensor to_panels(const Tensor& logical, int64_t panel) { return panel_permute(logical, panel, true); }
Tensor from_panels(const Tensor& stored, int64_t panel) { return panel_permute(stored, panel, false); }

// 0 stands for logical order: no `panel` attribute, or one that is not an integer.
int64_t panel_of(const NodeData& constant) {
  const Value* p = constant.find("panel");
  const auto* i = p ? std::get_if<int64_t>(p) : nullptr;
  return i ? *i : 0;
}

Tensor filter_values(const Rewriter& rw, const std::string& filter) {
  const int64_t panel = panel_of(rw.graph().node(filter));
  const Tensor& v = rw.value(filter);
  return panel ? from_panels(v, panel) : v;
}

// `logical` must be in logical order, as filter_values returns it. With a panel of 8, a new last
// extent of 16 goes back into panels, while 12 does not divide and is stored as it is.
std::string write_filter(Rewriter& rw, const std::string& reader, std::string_view key, Tensor logical) {
  const int64_t panel = panel_of(rw.graph().node(rw.graph().node(reader).get_str(key)));
  const bool keeps = panel && logical.ndim() == 4 && logical.shape()[3] % panel == 0;
  const std::string name = write_constant(rw, reader, key, keeps ? to_panels(logical, panel) : std::move(logical));
  // write_constant keeps the `panel` attribute whether it writes in place or makes a copy, so it
  // has to go from the node it returned; otherwise filter_values would take the logical values for
  // panels.
  if (panel && !keeps) rw.erase_attr(name, "panel");
  return name;
}

// Twice the stored size, room for one copy out of the panels and one back into them; 0 for a
// filter in logical order.
int64_t panel_copy_bytes(const Rewriter& rw, const std::string& filter) {
  return panel_of(rw.graph().node(filter)) ? 2 * static_cast<int64_t>(rw.value(filter).nbytes()) : 0;
}

// Each successor takes over the name of the output it replaces: with suffix "_old", output `y`
// moves to a fresh name based on `y_old`, and its successor becomes `y`. Pending edits are
// committed even when there is nothing to hand over.
void hand_over_outputs(Rewriter& rw, const std::vector<std::pair<std::string, std::string>>& handovers,
                       std::string_view suffix) {
  rw.commit();
  if (handovers.empty()) return;
  // Two steps: a rename takes effect at commit(), and the output's name must be free first.
  for (const auto& [output, successor] : handovers) rw.rename(output, rw.fresh_name(output + std::string(suffix)));
  rw.commit();
  for (const auto& [output, successor] : handovers) rw.rename(successor, output);
  rw.commit();
}

std::string attributes_text(const NodeData& d) {
  std::string s = "{";
  for (const auto& [k, v] : d) {
    if (s.size() > 1) s += ", ";
    s += "'" + k + "': " + value_repr(v);
  }
  return s + "}";
}

std::optional<DType> datatype_of(const NodeData& d) {
  const Value* v = d.find("datatype");
  const auto* t = v ? std::get_if<DType>(v) : nullptr;
  if (!t) return std::nullopt;
  return *t;
}

// Two nodes that both lack a datatype count as alike, but one without a datatype differs from one
// that declares float32.
bool same_storage(const NodeData& a, const NodeData& b) {
  return datatype_of(a) == datatype_of(b) && is_quantised(a) == is_quantised(b) && holds_as(a, b);
}

bool is_8bit(DType t) { return t == DType::Int8 || t == DType::UInt8; }

// Codes must move by the same 128 for the real values to stay: an int8 zero point of -128 becomes
// 0 in uint8, and a uint8 one of 255 becomes 127 in int8. The range is checked on int64 values,
// before the cast to 8 bits.
Tensor shift_zero_point(const Tensor& zero, DType to, const std::string& node) {
  if (!is_8bit(to)) throw ValueError("a zero point moves by 128 only between int8 and uint8");
  const int64_t delta = to == DType::UInt8 ? 128 : -128;
  const int64_t lo = to == DType::UInt8 ? 0 : -128, hi = lo + 255;
  std::vector<int64_t> v = zero.to_ints();
  for (auto& z : v) {
    if (z + delta < lo || z + delta > hi)
      throw ValueError("node '" + node + "': its zero point " + std::to_string(z) + " moves to " +
                       std::to_string(z + delta) + ", which " + std::string(dtype_name(to)) + " cannot hold");
    z += delta;
  }
  return kernels::cast(Tensor::from_vector<int64_t>(v, zero.shape()), to);
}

// A single value is repeated for each channel, so callers can index by channel either way; any
// other count that differs from `channels` gives nullopt.
std::optional<std::vector<double>> spread(const Tensor& param, int64_t channels) {
  std::vector<double> v = param.to_doubles();
  if (v.size() == 1) v.assign(static_cast<std::size_t>(channels), v.front());
  if (static_cast<int64_t>(v.size()) != channels) return std::nullopt;
  return v;
}

// Keeps the real values and changes the codes: code 10 at scale 0.5 and zero point 0 is 5, which
// at scale 0.25 becomes code 20. Both sets of parameters are read along the same `axis`. The
// values in between are float64, so wide integer codes lose no precision to float32.
Tensor requantise(const Tensor& q, const Tensor& scale, const Tensor& zero, const Tensor& new_scale,
                  const Tensor& new_zero, int64_t axis, DType to) {
  const Tensor real = folds::dequantize(q, scale, zero, axis, DType::Float64);
  return folds::quantize(real, new_scale, new_zero, axis, to);
}

}  // namespace oxa::passes
