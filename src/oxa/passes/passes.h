// The structural passes of the optimisation pipeline. Each takes the pass context, rewrites the
// graph and tensor_dict in place through the rewriter, and returns whether it changed anything
// (the graph, a constant's value, the graph inputs or outputs, the relabeled names); the pipeline
// table (driver/pipeline_steps.cc) lists them under their step names and skip keys.
#pragma once

#include "oxa/passes/pass_context.h"

namespace oxa::passes {

// Constants (fold_constants.cc)
bool const_unary_binary_optimization(PassContext& ctx);
bool squish_constants_optimization(PassContext& ctx);
// Shared constants (split_shared.cc)
bool shared_filter_split_optimization(PassContext& ctx);
bool shared_bias_split_optimization(PassContext& ctx);
// Element-wise patterns (elementwise.cc)
bool prelu_to_relu_optimization(PassContext& ctx);
bool relu6_optimization(PassContext& ctx);
bool rsqrt_eps_optimization(PassContext& ctx);
bool pow_to_mult_optimization(PassContext& ctx);
// Batch normalisation (batchnorm.cc)
bool matmul_batchnorm_folding_optimization(PassContext& ctx);
bool conv_batchnorm_folding_optimization(PassContext& ctx);
bool batchnorm_removal_optimization(PassContext& ctx);
// Convolution bias and multiplier folds (conv_folds.cc)
bool conv_add_zero_bias(PassContext& ctx);
bool conv_mul_fold_optimization(PassContext& ctx);
bool conv_add_bias_optimization(PassContext& ctx);
// Activations and padding (activation_pad.cc)
bool conv_activation_folding_optimization(PassContext& ctx);
bool matmul_activation_folding_optimization(PassContext& ctx);
bool fold_padding_optimization(PassContext& ctx);
// Filter layout and channel padding (filter_layout.cc)
bool panel_shuffle_optimization(PassContext& ctx);
bool transpose_conv_rotation_optimization(PassContext& ctx);
bool conv_padding_slice_optimization(PassContext& ctx);
// Fully connected layers (dense.cc)
bool matmul_add_optimization(PassContext& ctx);
bool matmul_add_zero_bias(PassContext& ctx);
bool linear_to_dense_optimization(PassContext& ctx);
// Pooling (pooling.cc)
bool mean_reduce_to_avg_pool_optimization(PassContext& ctx);
bool quantize_pool(PassContext& ctx);
// Shape clean-ups (shape_cleanups.cc)
bool concat_to_resize_optimization_form1(PassContext& ctx);
bool concat_to_resize_optimization_form2(PassContext& ctx);
bool replace_transpose_reshape_optimization(PassContext& ctx);
bool remove_additional_reshape_optimization(PassContext& ctx);
bool concat_n_split_optimization(PassContext& ctx);

// Quantisation parameters (quant_params.cc)
bool scale_zero_to_list(PassContext& ctx);
bool force_activations_to_uint8(PassContext& ctx);
bool clean_zero_point(PassContext& ctx);
// Not a pipeline step: brings alt_input references up to date with relabeled_names after the
// passes have run. A chain of renames is followed while its name is no node of the graph; a
// chain that comes back to a name it passed leaves the reference as it was.
bool update_alt_inputs(PassContext& ctx);
// Datatypes at the boundary and of transpose-convolution filters (datatypes.cc)
bool adjust_transpose_conv_filter_datatype(PassContext& ctx);
bool adjust_input_type(PassContext& ctx);
bool adjust_output_type(PassContext& ctx);
// Filter re-quantisation (requantise.cc)
bool to_tensor_quant(PassContext& ctx);
bool to_channel_quant(PassContext& ctx);
// Quantised-domain expansions (quant_expand.cc)
bool sigmoid_expansion_optimization(PassContext& ctx);
bool quantize_dequant_ops_optimization(PassContext& ctx);

}  // namespace oxa::passes
