// The named steps: every step that can change the graph, listed once, here, under its table: the
// pipeline's passes, the distinct patterns of a pass that is a family of them, the importers'
// clean-up steps, and the folds and fusions inside translators. Beside each step, its conditions:
// what must hold, once its pattern is present (its root matched), for the step to rewrite it.
//
// A step records, on the thread that runs it, that it fired (it changed the graph) or that it
// declined, and for a decline the conditions that did not hold, so that a harness counts which
// steps it has seen fire, which it has seen decline, and which conditions it has seen decide: a
// condition decides a try when it alone failed (every other condition of the step held), so that
// the step would have fired had it held. A condition never seen deciding is one whose check
// nobody tested.
//
// A try of a step with conditions is a steps::Try, named by the step's key, made once the root
// has matched. Each condition is evaluated where it can be and recorded under its name: check()
// records it and the try goes on, so that a decline knows every condition that failed;
// require() records it and says whether the try may go on, which it may not when that condition
// or one checked before it failed (the try then records that the step declined). So a decline is
// one statement that names a condition, records and returns:
//
//   for (...) {
//     ... match the root; `continue` when it is not there ...
//     steps::Try<"pipeline:relu6_optimization"> t;
//     t.check("one_reader", rw.single_consumer(relu));
//     if (!t.require("bound_six", stands_for(rw, *bound, 6.0))) continue;
//     ... rewrite ...
//     t.fired();
//   }
//
// A condition that cannot be evaluated because one checked before it failed (the values of an
// operand that is no constant) is left unrecorded, and counts as not held: such a decline decides
// nothing. A condition that does not apply to this try (a bias's, where there is none) is
// recorded as held. A name the step's row does not list does not compile, nor does a key the
// list lacks. A try that ends otherwise (neither fired nor declined by a require) is counted as
// unexplained, as is one that fires before every condition was recorded as held: the harness
// fails on either. An exception that ends a try records nothing (the conversion ends there).
//
// A step without conditions records steps::fired(step("...")) when it changes the graph; a step
// with conditions records only through its tries (one that names such a step in fired() or
// fired_if() does not compile), so that every firing it records had its conditions held, and
// every decline names one. A step records a firing only where its own pattern rewrote: a change
// that a pass or a clean-up makes beside its pattern (a product made a layer without the addition
// it folds, a graph input taking a layout) is a step of its own. A pattern tried again after a
// change (a walk repeated until nothing more changes) records every try, so a node may count as
// declined before it fires. The tables that name steps in rows of their own (the pipeline, each
// importer's clean-up) check with lists_table that they list the steps of their table, in this
// list's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace oxa::steps {

// The most conditions a step has.
inline constexpr std::size_t kMaxConditions = 12;

struct Row {
  // "pipeline" (a step of the pipeline table), "pass" (a pattern of a pipeline pass that is a
  // family of patterns: <pass>.<pattern>), "<importer>" (a row of its clean-up table),
  // "<importer>_fold" (a fold or fusion inside its translators or clean-up steps).
  std::string_view table;
  std::string_view name;
  // The step's conditions, each by a short name (the rest of the list empty). None: the step
  // cannot decline.
  std::array<std::string_view, kMaxConditions> conditions{};

  constexpr bool has_conditions() const { return !conditions[0].empty(); }
  constexpr std::size_t condition_count() const {
    std::size_t n = 0;
    while (n < kMaxConditions && !conditions[n].empty()) ++n;
    return n;
  }
};

inline constexpr Row kRows[] = {
    // The pipeline, in its table's order (driver/pipeline_steps.cc).
    {"pipeline", "const_unary_binary_optimization", {"plain_node", "constant_operands", "within_budget"}},
    {"pipeline", "scale_zero_to_list"},
    {"pipeline", "shared_filter_split_optimization", {"conv_readers", "constant", "within_budget"}},
    {"pipeline", "shared_bias_split_optimization", {"conv_readers", "constant", "within_budget", "quantised_operands"}},
    {"pipeline", "conv_add_zero_bias", {"channel_count"}},
    {"pipeline", "prelu_to_relu_optimization", {"zero_slopes", "zero_sign_unread"}},
    {"pipeline", "relu6_optimization", {"one_reader", "not_output", "bound_six", "same_quantisation"}},
    {"pipeline", "rsqrt_eps_optimization", {"one_reader", "not_output", "scalar_epsilon", "same_quantisation"}},
    {"pipeline", "matmul_batchnorm_folding_optimization",
     {"reshape_after", "not_output", "untransposed", "float_weights", "columns_match", "float_parameters",
      "within_budget"}},
    {"pipeline", "conv_mul_fold_optimization",
     {"float_filter", "one_reader", "not_output", "own_filter", "channel_filter", "float_bias", "channel_factors",
      "within_budget"}},
    {"pipeline", "conv_add_bias_optimization",
     {"one_reader", "not_output", "float_layer", "float_bias", "own_bias", "channel_addend", "within_budget"}},
    {"pipeline", "conv_batchnorm_folding_optimization",
     {"one_reader", "not_output", "square_output", "float_filter", "own_filter", "float_bias", "channel_filter",
      "float_parameters", "within_budget"}},
    {"pipeline", "panel_shuffle_optimization",
     {"conv_filter_only", "unpanelled", "four_d", "panel_fits", "described", "within_budget"}},
    {"pipeline", "conv_activation_folding_optimization",
     {"one_reader", "not_output", "no_activation", "same_datatype", "float_for_curves", "saturation_kept",
      "rounding_kept"}},
    {"pipeline", "transpose_conv_rotation_optimization", {"two_axes", "turn_differs"}},
    {"pipeline", "batchnorm_removal_optimization", {"float_parameters", "within_budget"}},
    {"pipeline", "conv_padding_slice_optimization",
     {"per_tensor_output", "channel_filter", "constant_bias", "within_budget"}},
    {"pipeline", "matmul_add_optimization",
     {"float_layer", "float_addend", "same_shape", "not_output", "per_unit_addend", "float_bias", "within_budget"}},
    {"pipeline", "matmul_add_zero_bias", {"channel_count"}},
    {"pipeline", "matmul_activation_folding_optimization",
     {"one_reader", "not_output", "no_activation", "same_datatype", "float_for_curves", "saturation_kept",
      "rounding_kept"}},
    {"pipeline", "pow_to_mult_optimization", {"square"}},
    {"pipeline", "squish_constants_optimization", {"arithmetic_readers", "rank_kept"}},
    {"pipeline", "linear_to_dense_optimization", {"constant_weights", "own_weights", "within_budget"}},
    {"pipeline", "mean_reduce_to_avg_pool_optimization", {"spatial_axes", "not_output"}},
    {"pipeline", "concat_to_resize_optimization_form1", {"not_output", "links_alone", "doubled", "steps_kept"}},
    {"pipeline", "concat_to_resize_optimization_form2", {"not_output", "links_alone", "doubled", "steps_kept"}},
    {"pipeline", "replace_transpose_reshape_optimization", {"one_moved", "in_order"}},
    {"pipeline", "remove_additional_reshape_optimization", {"not_output", "one_reader", "same_quantisation"}},
    {"pipeline", "quantize_pool", {"one_reader", "not_output", "quant_after", "pooled_axis", "codes_axis"}},
    {"pipeline", "fold_padding_optimization",
     {"one_reader", "not_output", "zero_padding_reader", "reads_as_input", "zero_fill", "spatial_only",
      "same_quantisation"}},
    {"pipeline", "concat_n_split_optimization", {"axis_in_range", "same_rank"}},
    {"pipeline", "force_activations_to_uint8"},
    {"pipeline", "sigmoid_expansion_optimization", {"quantised"}},
    {"pipeline", "quantize_dequant_ops_optimization", {"float_exp", "not_output", "one_reader", "quant_reader"}},
    {"pipeline", "adjust_transpose_conv_filter_datatype", {"int8_filter"}},
    {"pipeline", "adjust_input_type"},
    {"pipeline", "adjust_output_type"},
    {"pipeline", "to_tensor_quant", {"ungrouped", "per_channel", "channel_filter", "spread", "bias_follows"}},
    {"pipeline", "to_channel_quant", {"several_channels", "per_tensor", "spread", "bias_follows"}},
    {"pipeline", "clean_zero_point"},
    // The patterns of the boundary passes, one per kind of graph input or output they meet.
    {"pass", "adjust_input_type.quantised_input"},
    {"pass", "adjust_input_type.absorb_quant"},
    {"pass", "adjust_input_type.quantise_float"},
    {"pass", "adjust_output_type.quantised_output"},
    {"pass", "adjust_output_type.dequantised_output", {"dequantised_codes"}},
    // A product that matmul_add_optimization makes a dense or linear layer without folding an
    // addition into it: none of a constant reads it, or the fold declined.
    {"pass", "matmul_add_optimization.lone_matmul"},
    // TFLite (tflite/cleanup.cc; a value computed at import from constant operands and a fused
    // activation applied to it, with the importer kit's rule, import/fold.h, and a join of
    // constants, which joins codes as real values, ops_concat.cc; the dilated convolution in
    // space-to-batch form, ops_conv.cc).
    {"tflite", "make_graph_inputs"},
    {"tflite", "modify_to_constants"},
    {"tflite", "clean_filters"},
    {"tflite", "fold_padding",
     {"one_reader", "not_output", "reads_as_input", "zero_fill", "spatial_head", "spatial_tail", "same_quantisation"}},
    {"tflite", "expand_activations", {"not_applied_by_layer"}},
    {"tflite", "prune_graph"},
    {"tflite_fold", "constant_fold", {"real_values", "division_agrees", "within_budget", "same_storage", "quantised_parts"}},
    {"tflite_fold", "fused_activation_fold", {"known_activation", "real_values"}},
    {"tflite_fold", "dilated_conv",
     {"not_output", "batch_to_space_reader", "same_block", "one_reader", "space_to_batch_quantisation",
      "batch_to_space_quantisation"}},
    // ONNX (onnx/cleanup_steps.cc; a value computed at import, ops_elementwise.cc; codes read with
    // other parameters, ops_quant.cc; an output dequantised last, cleanup_layout.cc).
    {"onnx", "plan_layouts"},
    {"onnx", "back_propagate_format"},
    {"onnx", "clean_pad",
     {"one_reader", "not_output", "reads_as_input", "zero_fill", "spatial_head", "spatial_tail", "same_quantisation"}},
    {"onnx", "clean_clip_to_relu6", {"lower_zero", "upper_six_or_open"}},
    {"onnx", "clean_expand_mul_to_resize_quant",
     {"links_alone", "one_scale", "ones_multiplier", "whole_factors", "repeated_shape"}},
    {"onnx", "clean_nchw_to_nhwc"},
    {"onnx", "clean_transpose", {"cancels", "names_kept"}},
    {"onnx", "clean_filters"},
    {"onnx", "clean_reduce_ops"},
    {"onnx", "clean_params"},
    {"onnx", "clean_constants"},
    {"onnx", "clean_quant_dequant"},
    {"onnx", "find_subgraph_inputs", {"inputs_found"}},
    {"onnx", "prune_graph"},
    {"onnx_fold", "constant_fold", {"real_values", "division_agrees", "within_budget"}},
    {"onnx_fold", "quantised_reading", {"new_reading"}},
    {"onnx_fold", "dequantise_last", {"links_alone", "dequant_alone", "eight_bit_codes", "read_as_held", "codes_carried"}},
    // (clean_transpose: a graph input takes the layout planned for it; one without a planned
    // layout, read by transposes of one permutation alone, takes that permutation)
    {"onnx_fold", "input_layout"},
    {"onnx_fold", "transposed_input"},
    // NNEF (nnef/layout.cc; clamp, ops_elementwise.cc; a constant right-hand side of a matmul
    // transposed at import, ops_linalg.cc).
    {"nnef", "label_paths"},
    {"nnef", "convert_layout"},
    {"nnef", "elide_transposes", {"moves_nothing"}},
    {"nnef_fold", "clamp_relu6", {"lower_zero", "finite_bounds"}},
    {"nnef_fold", "transposed_constant", {"constant_rhs", "two_d"}},
    // MMdnn IR (mmdnn/irlift.cc; a mean or maximum over height and width made a pooling,
    // ops_shape.cc; a constant right-hand side of a matmul transposed at import, and a zero pad
    // taken over by the convolution that reads it, ops_weighted.cc).
    {"mmdnn", "drop_isolated_nodes"},
    {"mmdnn", "settle_output_aliases", {"producer_known"}},
    {"mmdnn_fold", "reduce_to_pool", {"four_d", "spatial_axes"}},
    {"mmdnn_fold", "transposed_constant", {"constant_rhs"}},
    {"mmdnn_fold", "conv_padding", {"no_own_padding", "zero_fill", "spatial_head", "spatial_tail"}},
};

inline constexpr std::size_t kCount = std::size(kRows);

// Every row's conditions are named, each once.
consteval bool conditions_well_formed() {
  for (const Row& r : kRows) {
    const std::size_t n = r.condition_count();
    for (std::size_t i = n; i < kMaxConditions; ++i)
      if (!r.conditions[i].empty()) return false;  // a name after a gap
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (r.conditions[i] == r.conditions[j]) return false;
  }
  return true;
}
static_assert(conditions_well_formed(), "a step lists a condition twice, or after an empty name");

// A step: its row's index in kRows.
struct Step {
  std::size_t index;
};

// The step "<table>:<name>". Not a constant when the list has no such row: a record that names
// none does not compile.
consteval Step step(std::string_view key) {
  for (std::size_t i = 0; i < kCount; ++i) {
    const Row& r = kRows[i];
    if (key.size() == r.table.size() + 1 + r.name.size() && key.substr(0, r.table.size()) == r.table &&
        key[r.table.size()] == ':' && key.substr(r.table.size() + 1) == r.name)
      return {i};
  }
  throw "no step of that name";
}

// The index of the condition `name` of step `s`. Not a constant when the step's row does not
// list it.
consteval std::size_t condition(Step s, std::string_view name) {
  const Row& r = kRows[s.index];
  for (std::size_t i = 0; i < r.condition_count(); ++i)
    if (r.conditions[i] == name) return i;
  throw "the step has no condition of that name";
}

// Whether `rows` (each with a `name`) names the steps of `table`, all of them, in the list's order.
template <class Rows>
consteval bool lists_table(const Rows& rows, std::string_view table) {
  std::size_t k = 0;
  for (const Row& r : kRows) {
    if (r.table != table) continue;
    if (k == std::size(rows) || rows[k].name != r.name) return false;
    ++k;
  }
  return k == std::size(rows);
}

// "<table>:<name>" of a step.
std::string key(Step s);
// The step of that key, looked up when the program runs; nullopt when the list has none.
std::optional<Step> find(std::string_view key);

// A step without conditions: what fired() and fired_if() take. Made only from the step of a row
// that lists none, while the program compiles: steps::fired(steps::step("...")) of a step with
// conditions does not compile (it records through its tries, see Try).
struct Unconditioned {
  consteval Unconditioned(Step s) : step(s) {
    if (kRows[s.index].has_conditions()) throw "a step with conditions records through steps::Try";
  }
  Step step;
};

// Records on this thread that a step without conditions changed the graph.
void fired(Unconditioned s);
// Records that a step without conditions fired where it changed the graph (`changed`: what its
// rewriter says); returns `changed`, the step's own result.
bool fired_if(bool changed, Unconditioned s);

// A step's key as a template argument: Try<"pipeline:relu6_optimization">.
template <std::size_t N>
struct Key {
  consteval Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N]{};
};

// What a try records, whatever its step (see Try).
class Trial {
 public:
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

  // The step rewrote its pattern: once per try, once every condition was recorded as held.
  void fired();
  // The name of the first condition recorded as failed (empty when none failed): why the try
  // declined, for a record that explains it (RuleResult::no_match).
  std::string_view why() const;

 protected:
  explicit Trial(Step s) : step_(s), exceptions_(std::uncaught_exceptions()) {}
  ~Trial();

  void note(std::size_t condition, bool held) {
    const uint32_t bit = uint32_t{1} << condition;
    if (held) {
      held_ |= bit;
    } else {
      failed_ |= bit;
    }
  }
  // Whether every condition recorded so far held; when one did not, the try ends declined.
  bool settle();

 private:
  Step step_;
  int exceptions_;
  uint32_t held_ = 0;    // conditions recorded as held
  uint32_t failed_ = 0;  // conditions recorded as failed
  bool over_ = false;    // fired or declined
};

// A try of the step named `K` (a step with conditions): see the top of this file.
template <Key K>
class Try : public Trial {
 public:
  static constexpr Step kStep = step(K.view());
  static_assert(kRows[kStep.index].has_conditions(), "a step without conditions records steps::fired()");

  // A condition of the step, by its name: a name its row does not list does not compile.
  struct Condition {
    consteval Condition(const char* name) : index(condition(kStep, name)) {}
    std::size_t index;
  };

  Try() : Trial(kStep) {}

  // Records whether the condition held; the try goes on either way. Returns `held`.
  bool check(Condition c, bool held) {
    note(c.index, held);
    return held;
  }
  // Records whether the condition held; false (the step declined) when it or a condition
  // recorded before it failed: the try ends there.
  [[nodiscard]] bool require(Condition c, bool held) {
    note(c.index, held);
    return settle();
  }
};

struct Counts {
  int64_t fired = 0;
  int64_t declined = 0;
  // Tries that ended neither fired nor declined by a require, or fired before every condition
  // was recorded as held.
  int64_t unexplained = 0;
};

struct ConditionCounts {
  int64_t failed = 0;  // declines where it did not hold (failed, or left unevaluated)
  int64_t alone = 0;   // declines where it failed and every other condition held: it decided
};

// What this thread recorded since its last reset, in the list's order.
std::array<Counts, kCount> counts();
std::array<std::array<ConditionCounts, kMaxConditions>, kCount> condition_counts();
void reset();

}  // namespace oxa::steps
