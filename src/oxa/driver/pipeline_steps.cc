// The pipeline table. A pass joins the run by filling its function into its row. A switch names
// its option's row and a value the option takes: either misspelt does not compile.
#include <algorithm>
#include <array>

#include "oxa/driver/option_table.h"
#include "oxa/driver/pipeline.h"
#include "oxa/passes/passes.h"
#include "oxa/rewrite/steps.h"

namespace oxa::driver {

namespace {

// Test None with a null option row: switched_on returns true for it before reaching a case that
// dereferences the row. A step with this switch can still be removed by its skip key:
// relu6_optimization drops out when the skip list holds "relu6", while scale_zero_to_list, whose
// key is empty, runs in each full walk.
constexpr OptionSwitch kAlways{};

// The row is looked up while compiling, so the walk follows a stored pointer instead of searching
// by name. The literal stays empty because the Truthy case reads the option's truth value alone.
consteval OptionSwitch truthy(std::string_view option) { return {SwitchTest::Truthy, option_row(option), {}}; }

// A switch that compares the option with `v`, which must be among the values it takes.
consteval OptionSwitch compare(SwitchTest test, std::string_view option, std::string_view v) {
  const OptionRow* row = option_row(option);
  // Reaching the throw during constant evaluation is what turns a bad value into a build error.
  // For equals("activation_datatype", "uint8") the search finds "uint8" in the row's list and the
  // throw is passed by.
  if (std::find(row->accepted.begin(), row->accepted.end(), v) == row->accepted.end())
    throw "the option does not take that value";
  // The literal is kept as a view, so v must point to characters that outlive the call, as the
  // string literals in the table do.
  return {test, row, v};
}
consteval OptionSwitch equals(std::string_view option, std::string_view v) {
  return compare(SwitchTest::Equals, option, v);
}
// Any value but v turns the step on: with "none" for input_type, a value later added to that
// option's accepted list would run adjust_input_type without a change to the table.
consteval OptionSwitch not_equals(std::string_view option, std::string_view v) {
  return compare(SwitchTest::NotEquals, option, v);
}

// name, skip key, option switch, pass function (, ignored skip key)
constexpr std::array<PipelineStep, 40> kSteps{{
    {"const_unary_binary_optimization", "const_combine", kAlways, passes::const_unary_binary_optimization},
    {"scale_zero_to_list", "", kAlways, passes::scale_zero_to_list},
    {"shared_filter_split_optimization", "shared_const_split", kAlways, passes::shared_filter_split_optimization},
    {"shared_bias_split_optimization", "shared_const_split", kAlways, passes::shared_bias_split_optimization},
    {"conv_add_zero_bias", "", kAlways, passes::conv_add_zero_bias},
    {"prelu_to_relu_optimization", "prelu_relu", kAlways, passes::prelu_to_relu_optimization},
    {"relu6_optimization", "relu6", kAlways, passes::relu6_optimization},
    {"rsqrt_eps_optimization", "rsqrt_eps", kAlways, passes::rsqrt_eps_optimization},
    {"matmul_batchnorm_folding_optimization", "mm_bn", kAlways, passes::matmul_batchnorm_folding_optimization},
    {"conv_mul_fold_optimization", "conv_mul", kAlways, passes::conv_mul_fold_optimization},
    {"conv_add_bias_optimization", "conv_bias", kAlways, passes::conv_add_bias_optimization},
    {"conv_batchnorm_folding_optimization", "conv_bn", kAlways, passes::conv_batchnorm_folding_optimization},
    {"panel_shuffle_optimization", "", truthy("panel_shuffle"), passes::panel_shuffle_optimization},
    {"conv_activation_folding_optimization", "conv_activ", kAlways, passes::conv_activation_folding_optimization},
    // The file holds transpose-convolution kernels turned (format.md §5.20): an unturned one means
    // another convolution, so the key that used to skip the turn is accepted and ignored.
    {"transpose_conv_rotation_optimization", "", kAlways, passes::transpose_conv_rotation_optimization,
     "transpose_conv_rotate"},
    {"batchnorm_removal_optimization", "bn_remove", kAlways, passes::batchnorm_removal_optimization},
    {"conv_padding_slice_optimization", "conv_mul4", kAlways, passes::conv_padding_slice_optimization},
    {"matmul_add_optimization", "matmul_dense", kAlways, passes::matmul_add_optimization},
    {"matmul_add_zero_bias", "matmul_dense", kAlways, passes::matmul_add_zero_bias},
    {"matmul_activation_folding_optimization", "matmul_dense", kAlways, passes::matmul_activation_folding_optimization},
    {"pow_to_mult_optimization", "pow_to_mul", kAlways, passes::pow_to_mult_optimization},
    {"squish_constants_optimization", "", kAlways, passes::squish_constants_optimization},
    {"linear_to_dense_optimization", "", kAlways, passes::linear_to_dense_optimization},
    {"mean_reduce_to_avg_pool_optimization", "", kAlways, passes::mean_reduce_to_avg_pool_optimization},
    {"concat_to_resize_optimization_form1", "", kAlways, passes::concat_to_resize_optimization_form1},
    {"concat_to_resize_optimization_form2", "", kAlways, passes::concat_to_resize_optimization_form2},
    {"replace_transpose_reshape_optimization", "", kAlways, passes::replace_transpose_reshape_optimization},
    {"remove_additional_reshape_optimization", "", kAlways, passes::remove_additional_reshape_optimization},
    {"quantize_pool", "quant_pool", kAlways, passes::quantize_pool},
    {"fold_padding_optimization", "fold_pad", kAlways, passes::fold_padding_optimization},
    {"concat_n_split_optimization", "concatN", kAlways, passes::concat_n_split_optimization},
    {"force_activations_to_uint8", "", equals("activation_datatype", "uint8"), passes::force_activations_to_uint8},
    {"sigmoid_expansion_optimization", "sigmoid_expand", kAlways, passes::sigmoid_expansion_optimization},
    {"quantize_dequant_ops_optimization", "quantize_dequant_ops", kAlways, passes::quantize_dequant_ops_optimization},
    {"adjust_transpose_conv_filter_datatype", "", not_equals("transpose_conv_filter_datatype", "none"), passes::adjust_transpose_conv_filter_datatype},
    {"adjust_input_type", "", not_equals("input_type", "none"), passes::adjust_input_type},
    {"adjust_output_type", "", not_equals("output_type", "none"), passes::adjust_output_type},
    {"to_tensor_quant", "", truthy("quant_tensor"), passes::to_tensor_quant},
    {"to_channel_quant", "", truthy("quant_channel"), passes::to_channel_quant},
    {"clean_zero_point", "", kAlways, passes::clean_zero_point},
}};
// kSteps has to stay constexpr for this check, which stops the build when it returns false.
static_assert(steps::lists_table(kSteps, "pipeline"), "the pipeline's steps are the named steps of rewrite/steps.h");

}  // namespace

// The span views a static array, so it and the step pointers find_step returns stay valid for the
// whole program. Row order matters beyond run order: neighbours sharing a key, such as the three
// matmul_dense rows, are skipped or kept together, and a row with another key or none placed among
// them would make the walk read the key again.
std::span<const PipelineStep> pipeline_steps() { return kSteps; }

}  // namespace oxa::driver
