// What several passes share besides the rewriter: the guards on constants and layers that the
// folds test, the channel layout of filters, the real values of quantised constants and the
// copy-on-write of folded constants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/core/quantisation.h"
#include "oxa/passes/pass_context.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::passes {

// The conversion's budget for the values passes compute (ctx.budget; for a context without one,
// a budget sized from its values, made on first use and kept in the context). A fold that it
// does not allow is not made: the node stays for the runtime to compute. A value the output
// cannot do without is refused with ValueError naming its node (ValueBudget::require).
ValueBudget& budget(PassContext& ctx);

// The name held under `key` when it is a string; nullopt otherwise (absent, None, a number).
std::optional<std::string> name_under(const NodeData& d, std::string_view key);
// The operand of the binary node `binary` (x or y) that is not `name`; nullopt when that operand
// holds no name (absent, None). ValueError "Node <name> does not exist as an input to the <op>
// node <binary>" when neither operand names `name`.
std::optional<std::string> other_operand(const Graph& g, const std::string& binary, const std::string& name);
// The node under `key` of `reader` when it is a constant of the graph; nullopt otherwise.
std::optional<std::string> constant_operand(const Rewriter& rw, const std::string& reader, std::string_view key);

// A constant node holding plain float numbers (not quantised) in its value.
bool is_float_constant(const Rewriter& rw, const std::string& name);
// The node under `key` of `reader` when it is such a constant; nullopt otherwise.
std::optional<std::string> float_constant(const Rewriter& rw, const std::string& reader, std::string_view key);
// The single consumer of `node` when its op is `op` and it reads `node` under `key`.
std::optional<std::string> sole_reader(const Rewriter& rw, const std::string& node, std::string_view op,
                                       std::string_view key);

// The node carries quantisation parameters (quant_scale).
bool is_quantised(const NodeData& d);
// quant_scale or zero_point as a tensor, whatever form the importer left (a tensor, a number, a
// list); nullopt when absent.
std::optional<Tensor> quant_param(const NodeData& d, std::string_view key);
// quant_param, KeyError(key) when absent.
Tensor required_quant_param(const NodeData& d, std::string_view key);

// The layer applies no activation of its own: `activation` absent or "linear".
bool no_fused_activation(const NodeData& d);
// A layer whose weights may be folded as float numbers, and through whose output a following
// multiplication or addition may be moved into them: no datatype or a float32 one, no
// quantisation parameters, no fused activation (act(x W) * m is not act(x W m)), and a float
// filter (or weight) value when `weights` names one.
bool float_layer(const Rewriter& rw, const std::string& layer, std::string_view weights_key);

// A constant's values as real numbers (float64): integer codes dequantised with its quant_scale
// and zero_point (per tensor, or per index of quant_axis) when it carries them, else its stored
// numbers (real numbers always).
std::vector<double> real_values(const Rewriter& rw, const std::string& constant);
// The one value of a constant whose output_shape is exactly [1], as a real number (see
// real_values); nullopt for anything else (no constant, another shape, no element).
std::optional<double> one_element(const Rewriter& rw, const std::string& name);

// Whether the one-element constant `name` (see one_element) stands for `target`: exactly for a
// float constant, within half a quantisation step for a quantised one (6 quantised at scale 0.05
// dequantises to 6.0000001 in float32 arithmetic).
bool stands_for(const Rewriter& rw, const std::string& name, double target);

// The output-channel axis of a convolution filter: 3 for [H, W, in, out] (groups 1), 2 for
// [H, W, out, in / groups] (any other groups; a depthwise filter is [H, W, C, 1]).
int64_t out_channel_axis(const NodeData& conv);
// out_channel_axis when `filter` is a 4-D filter with the convolution's C output channels along
// it ([H, W, in, C], or [H, W, C, in / groups] in groups); nullopt otherwise.
std::optional<int64_t> filter_output_axis(const NodeData& conv, const Tensor& filter);
// filter_output_axis for a plain or depthwise filter ([H, W, C, 1]) only: the folds into a
// filter leave a convolution in groups of more than one input channel alone.
std::optional<int64_t> filter_channel_axis(const NodeData& conv, const Tensor& filter);
// `t` with every slice along `axis` multiplied by its entry of `factors` (one per index of that
// axis); numpy's type promotion.
Tensor scale_along(const Tensor& t, const Tensor& factors, int64_t axis);
// A per-channel multiplier or addend as a one-dimensional tensor of `channels` entries: it holds
// `channels` or 1 elements, laid out along the last of at most `rank` axes (every other extent
// 1); a single element is repeated. nullopt when it is laid out otherwise.
std::optional<Tensor> per_channel(const Tensor& t, int64_t channels, std::size_t rank);

// Copy-on-write of a folded constant: gives operand `key` of `reader` the value `v`. When the
// constant is read by `reader` alone, under `key` alone, its tensor_dict entry is replaced; otherwise a new constant
// (named after it, with its other keys) takes the value and `reader` reads that one, so the
// other readers keep the old value. Returns the name that now holds `v`.
std::string write_constant(Rewriter& rw, const std::string& reader, std::string_view key, Tensor v);

// The scale of a quantised layer's bias: the quant_scale of its data input (`input_key`) times
// that of its weights (`weights_key`), broadcast element by element. KeyError naming
// "quant_scale" when either has none; ValueError naming the layer when either is neither a single
// value nor one per channel of the layer's output (its last extent), checked before the product.
Tensor bias_scale(const Rewriter& rw, const std::string& layer, std::string_view input_key,
                  std::string_view weights_key);
// Gives `layer` a new zero bias of `count` entries under fresh_name(hint) (op constant, shape and
// output_shape [count], the layer's datatype, float32 when it has none) and returns its name. An
// int8 or uint8 layer's bias holds int32 zeros at bias_scale with int32 zero points and
// quant_axis 0, while its datatype key stays the layer's. The layer cannot do without it: a bias
// the budget does not allow is a ValueError naming the layer.
std::string add_zero_bias(Rewriter& rw, ValueBudget& budget, const std::string& layer, const std::string& hint,
                          int64_t count, std::string_view input_key, std::string_view weights_key);

// Gives every node of `ops` that names no bias a zero bias of as many entries as its output's last
// axis (add_zero_bias under "<node>_zero_bias", its data and weights under `input_key` and
// `weights_key`), a try of the step K; a node without an output shape is left alone (it has no
// channel count to size the bias by). Returns whether it added any.
template <steps::Key K>
bool add_zero_biases(PassContext& ctx, std::initializer_list<std::string_view> ops, std::string_view input_key,
                     std::string_view weights_key) {
  Rewriter rw = ctx.rewriter();
  for (const auto& layer : ctx.graph.nodes_with_op(ops)) {
    const NodeData& d = ctx.graph.node(layer);
    if (name_under(d, "bias")) continue;  // a named bias, whether or not it names a node
    steps::Try<K> t;
    const IntList& out = d.output_shape();
    if (!t.require("channel_count", !out.empty())) continue;
    add_zero_bias(rw, budget(ctx), layer, layer + "_zero_bias", out.back(), input_key, weights_key);
    t.fired();
  }
  rw.commit();
  return rw.changed();
}

// Panel order of a [H, W, in, out] filter (the constant's "panel" key P): read as K = H W in rows
// of `out` values, it is stored as out / P panels one after the other, panel p holding the P
// values of output channels p P .. p P + P - 1 of every row in row order. The shape stays.
Tensor to_panels(const Tensor& logical, int64_t panel);
Tensor from_panels(const Tensor& stored, int64_t panel);
// The panel size a constant's values are stored in (its "panel" key), 0 for logical order.
int64_t panel_of(const NodeData& constant);
// A convolution filter's values in logical [H, W, in, out] order, whatever panel order they are
// stored in. Passes that address a filter by its axes read it through this.
Tensor filter_values(const Rewriter& rw, const std::string& filter);
// write_constant for a filter given in logical order: the constant that ends up holding it keeps
// its panel order when its panel size still divides the output channels, and loses the "panel"
// key otherwise. Returns the name that now holds the values.
std::string write_filter(Rewriter& rw, const std::string& reader, std::string_view key, Tensor logical);
// What reading a filter with filter_values and writing it with write_filter copies beside the
// values a fold makes: the filter in logical order and in panels again when it is stored in
// panels, nothing otherwise.
int64_t panel_copy_bytes(const Rewriter& rw, const std::string& filter);

// Gives graph output names to the nodes that now yield their values, for (output, successor)
// pairs: after commit() (queued removals and renames first), the node named `output` takes
// fresh_name(output + suffix) and then `successor` takes `output`; both move to the end of the
// node order, and readers' references follow the renames.
void hand_over_outputs(Rewriter& rw, const std::vector<std::pair<std::string, std::string>>& handovers,
                       std::string_view suffix);

// A node's attribute map as a printed dictionary: {'op': 'conv', 'input': 'x', ...}.
std::string attributes_text(const NodeData& d);

// ---- Quantisation ----
// The node's datatype key; nullopt when absent or no dtype.
std::optional<DType> datatype_of(const NodeData& d);
// Whether two nodes store their values alike: the same datatype key (or none on both) and the
// same quantisation (holds_as). Values read from one and stored as the other are held unchanged.
bool same_storage(const NodeData& a, const NodeData& b);
// int8 or uint8, the two types whose zero points differ by a shift of 128.
bool is_8bit(DType t);
// Zero points moved from one 8-bit type to the other: 128 added towards uint8, subtracted towards
// int8, and cast to `to` (int8 -128 -> uint8 0, 0 -> 128, 127 -> 255). Scale and axis stay as they
// are. ValueError when `to` is no 8-bit type, and (naming `node`) when a moved zero point falls
// outside `to`'s range: a zero point beyond its own type's range, which a source may hold, has no
// counterpart in the other type, and a saturated one would make the codes stand for other values.
Tensor shift_zero_point(const Tensor& zero, DType to, const std::string& node);
// `param` (one entry, or `channels` entries) as `channels` doubles; nullopt for another count.
std::optional<std::vector<double>> spread(const Tensor& param, int64_t channels);
// Quantised values moved to new parameters through their real values, in float64:
// clip(round_half_even((q - zero) * scale / new_scale) + new_zero) cast to `to`. Parameters hold
// one entry or one per index of `axis`.
Tensor requantise(const Tensor& q, const Tensor& scale, const Tensor& zero, const Tensor& new_scale,
                  const Tensor& new_zero, int64_t axis, DType to);

}  // namespace oxa::passes
