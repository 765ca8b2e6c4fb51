// The named steps: every step that can change the graph, listed once, here, under its table: the
// pipeline's passes, the distinct patterns of a pass that is a family of them, the importers'
// clean-up steps, and the folds and fusions inside translators. A step records, on the thread
// that runs it, that it fired (it changed the graph) or that it declined (its pattern was present
// in part, its root matched, but one of its conditions failed), so that a harness counts which
// steps it has seen fire and which it has seen decline: a step seen only firing is a step whose
// conditions nobody checked.
//
// A record names a row of the list, looked up when the code compiles, so that a misspelt name
// does not compile:
//
//   for (...) {
//     ... match the root; `continue` when it is not there ...
//     steps::Attempt attempt(steps::step("pipeline:relu6_optimization"));
//     ... check; `continue` when a check fails (the attempt records that the step declined) ...
//     ... rewrite ...
//     attempt.fired();
//   }
//
// A step without conditions records steps::fired(step("...")) when it changes the graph. A
// pattern tried again after a change (a walk repeated until nothing more changes) records every
// try, so a node may count as declined before it fires. The tables that name steps in rows of
// their own (the pipeline, each importer's clean-up) check with lists_table that they list the
// steps of their table, in this list's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace oxa::steps {

struct Row {
  // "pipeline" (a step of the pipeline table), "pass" (a pattern of a pipeline pass that is a
  // family of patterns: <pass>.<pattern>), "import" (a rule of the importer kit that every
  // importer applies), "<importer>" (a row of its clean-up table), "<importer>_fold" (a fold or
  // fusion inside its translators or clean-up steps).
  std::string_view table;
  std::string_view name;
  // The step has conditions: its pattern can be present and refused, so that it declines.
  bool conditions;
};

inline constexpr bool kConditions = true, kNone = false;

inline constexpr Row kRows[] = {
    // The pipeline, in its table's order (driver/pipeline_steps.cc).
    {"pipeline", "const_unary_binary_optimization", kConditions},
    {"pipeline", "scale_zero_to_list", kNone},
    {"pipeline", "shared_filter_split_optimization", kConditions},
    {"pipeline", "shared_bias_split_optimization", kConditions},
    {"pipeline", "conv_add_zero_bias", kNone},
    {"pipeline", "prelu_to_relu_optimization", kConditions},
    {"pipeline", "relu6_optimization", kConditions},
    {"pipeline", "rsqrt_eps_optimization", kConditions},
    {"pipeline", "matmul_batchnorm_folding_optimization", kConditions},
    {"pipeline", "conv_mul_fold_optimization", kConditions},
    {"pipeline", "conv_add_bias_optimization", kConditions},
    {"pipeline", "conv_batchnorm_folding_optimization", kConditions},
    {"pipeline", "panel_shuffle_optimization", kConditions},
    {"pipeline", "conv_activation_folding_optimization", kConditions},
    {"pipeline", "transpose_conv_rotation_optimization", kNone},
    {"pipeline", "batchnorm_removal_optimization", kConditions},
    {"pipeline", "conv_padding_slice_optimization", kConditions},
    {"pipeline", "matmul_add_optimization", kConditions},
    {"pipeline", "matmul_add_zero_bias", kNone},
    {"pipeline", "matmul_activation_folding_optimization", kConditions},
    {"pipeline", "pow_to_mult_optimization", kConditions},
    {"pipeline", "squish_constants_optimization", kConditions},
    {"pipeline", "linear_to_dense_optimization", kConditions},
    {"pipeline", "mean_reduce_to_avg_pool_optimization", kConditions},
    {"pipeline", "concat_to_resize_optimization_form1", kConditions},
    {"pipeline", "concat_to_resize_optimization_form2", kConditions},
    {"pipeline", "replace_transpose_reshape_optimization", kConditions},
    {"pipeline", "remove_additional_reshape_optimization", kConditions},
    {"pipeline", "quantize_pool", kConditions},
    {"pipeline", "fold_padding_optimization", kConditions},
    {"pipeline", "concat_n_split_optimization", kNone},
    {"pipeline", "force_activations_to_uint8", kNone},
    {"pipeline", "sigmoid_expansion_optimization", kConditions},
    {"pipeline", "quantize_dequant_ops_optimization", kConditions},
    {"pipeline", "adjust_transpose_conv_filter_datatype", kConditions},
    {"pipeline", "adjust_input_type", kNone},
    {"pipeline", "adjust_output_type", kNone},
    {"pipeline", "to_tensor_quant", kConditions},
    {"pipeline", "to_channel_quant", kConditions},
    {"pipeline", "clean_zero_point", kNone},
    // The patterns of the boundary passes, one per kind of graph input or output they meet.
    {"pass", "adjust_input_type.quantised_input", kNone},
    {"pass", "adjust_input_type.absorb_quant", kNone},
    {"pass", "adjust_input_type.quantise_float", kNone},
    {"pass", "adjust_output_type.quantised_output", kNone},
    {"pass", "adjust_output_type.dequantised_output", kConditions},
    // The importer kit: a value computed at import from constant operands, and a fused
    // activation applied to such a value.
    {"import", "constant_fold", kConditions},
    {"import", "fused_activation_fold", kConditions},
    // TFLite (tflite/cleanup.cc; the dilated convolution in space-to-batch form, ops_conv.cc).
    {"tflite", "modify_to_constants", kNone},
    {"tflite", "clean_filters", kNone},
    {"tflite", "fold_padding", kConditions},
    {"tflite", "expand_activations", kConditions},
    {"tflite", "prune_graph", kNone},
    {"tflite", "make_graph_inputs", kNone},
    {"tflite_fold", "dilated_conv", kConditions},
    // ONNX (onnx/cleanup_steps.cc; codes read with other parameters, ops_quant.cc; an output
    // dequantised last, cleanup_layout.cc).
    {"onnx", "plan_layouts", kNone},
    {"onnx", "back_propagate_format", kNone},
    {"onnx", "clean_pad", kConditions},
    {"onnx", "clean_clip_to_relu6", kConditions},
    {"onnx", "clean_expand_mul_to_resize_quant", kConditions},
    {"onnx", "clean_nchw_to_nhwc", kNone},
    {"onnx", "clean_transpose", kConditions},
    {"onnx", "clean_filters", kNone},
    {"onnx", "clean_reduce_ops", kNone},
    {"onnx", "clean_params", kNone},
    {"onnx", "clean_constants", kNone},
    {"onnx", "clean_quant_dequant", kNone},
    {"onnx", "find_subgraph_inputs", kNone},
    {"onnx", "prune_graph", kNone},
    {"onnx_fold", "quantised_reading", kConditions},
    {"onnx_fold", "dequantise_last", kConditions},
    // NNEF (nnef/layout.cc; clamp, ops_elementwise.cc; a constant right-hand side of a matmul
    // transposed at import, ops_linalg.cc).
    {"nnef", "label_paths", kNone},
    {"nnef", "convert_layout", kNone},
    {"nnef", "elide_transposes", kConditions},
    {"nnef_fold", "clamp_relu6", kConditions},
    {"nnef_fold", "transposed_constant", kConditions},
    // MMdnn IR (mmdnn/irlift.cc; a mean or maximum over height and width made a pooling,
    // ops_shape.cc; a constant right-hand side of a matmul transposed at import, and a zero pad
    // taken over by the convolution that reads it, ops_weighted.cc).
    {"mmdnn", "drop_isolated_nodes", kNone},
    {"mmdnn", "settle_output_aliases", kConditions},
    {"mmdnn_fold", "reduce_to_pool", kConditions},
    {"mmdnn_fold", "transposed_constant", kConditions},
    {"mmdnn_fold", "conv_padding", kConditions},
};

inline constexpr std::size_t kCount = std::size(kRows);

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

// Records on this thread that the step changed the graph, or that it declined; record() says
// which of the two.
void fired(Step s);
void declined(Step s);
inline void record(Step s, bool fired) { fired ? steps::fired(s) : declined(s); }

// A try of a step's pattern whose root matched: it declines when it ends without fired(). An
// exception that ends it records nothing (the conversion ends there).
class Attempt {
 public:
  explicit Attempt(Step s) : step_(s), exceptions_(std::uncaught_exceptions()) {}
  ~Attempt() {
    if (!fired_ && std::uncaught_exceptions() == exceptions_) declined(step_);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  void fired() {
    if (fired_) return;
    fired_ = true;
    steps::fired(step_);
  }

 private:
  Step step_;
  int exceptions_;
  bool fired_ = false;
};

struct Counts {
  int64_t fired = 0;
  int64_t declined = 0;
};

// What this thread recorded since its last reset, in the list's order.
std::array<Counts, kCount> counts();
void reset();

}  // namespace oxa::steps
