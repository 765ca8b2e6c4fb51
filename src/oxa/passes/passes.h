// The structural passes of the optimisation pipeline. Each takes the pass context, rewrites the
// graph and tensor_dict in place through the rewriter, and returns nothing; the pipeline table
// (driver/pipeline_steps.cc) lists them under their step names and skip keys.
#pragma once

#include "oxa/passes/pass_context.h"

namespace oxa::passes {

// Constants (fold_constants.cc)
void const_unary_binary_optimization(PassContext& ctx);
void squish_constants_optimization(PassContext& ctx);
// Shared constants (split_shared.cc)
void shared_filter_split_optimization(PassContext& ctx);
void shared_bias_split_optimization(PassContext& ctx);
// Element-wise patterns (elementwise.cc)
void prelu_to_relu_optimization(PassContext& ctx);
void relu6_optimization(PassContext& ctx);
void rsqrt_eps_optimization(PassContext& ctx);
void pow_to_mult_optimization(PassContext& ctx);
// Batch normalisation (batchnorm.cc)
void matmul_batchnorm_folding_optimization(PassContext& ctx);
void conv_batchnorm_folding_optimization(PassContext& ctx);
void batchnorm_removal_optimization(PassContext& ctx);
// Convolution bias and multiplier folds (conv_folds.cc)
void conv_add_zero_bias(PassContext& ctx);
void conv_mul_fold_optimization(PassContext& ctx);
void conv_add_bias_optimization(PassContext& ctx);
// Activations and padding (activation_pad.cc)
void conv_activation_folding_optimization(PassContext& ctx);
void matmul_activation_folding_optimization(PassContext& ctx);
void fold_padding_optimization(PassContext& ctx);
// Filter layout and channel padding (filter_layout.cc)
void panel_shuffle_optimization(PassContext& ctx);
void transpose_conv_rotation_optimization(PassContext& ctx);
void conv_padding_slice_optimization(PassContext& ctx);
// Fully connected layers (dense.cc)
void matmul_add_optimization(PassContext& ctx);
void matmul_add_zero_bias(PassContext& ctx);
void linear_to_dense_optimization(PassContext& ctx);
// Pooling (pooling.cc)
void mean_reduce_to_avg_pool_optimization(PassContext& ctx);
void quantize_pool(PassContext& ctx);
// Shape clean-ups (shape_cleanups.cc)
void concat_to_resize_optimization_form1(PassContext& ctx);
void concat_to_resize_optimization_form2(PassContext& ctx);
void replace_transpose_reshape_optimization(PassContext& ctx);
void remove_additional_reshape_optimization(PassContext& ctx);
void concat_n_split_optimization(PassContext& ctx);

// Quantisation parameters (quant_params.cc)
void scale_zero_to_list(PassContext& ctx);
void force_activations_to_uint8(PassContext& ctx);
void clean_zero_point(PassContext& ctx);
// Not a pipeline step: brings alt_input references up to date with relabeled_names after the
// passes have run. A chain of renames is followed while its name is no node of the graph; a
// chain that comes back to a name it passed leaves the reference as it was.
void update_alt_inputs(PassContext& ctx);
// Datatypes at the boundary and of transpose-convolution filters (datatypes.cc)
void adjust_transpose_conv_filter_datatype(PassContext& ctx);
void adjust_input_type(PassContext& ctx);
void adjust_output_type(PassContext& ctx);
// Filter re-quantisation (requantise.cc)
void to_tensor_quant(PassContext& ctx);
void to_channel_quant(PassContext& ctx);
// Quantised-domain expansions (quant_expand.cc)
void sigmoid_expansion_optimization(PassContext& ctx);
void quantize_dequant_ops_optimization(PassContext& ctx);

}  // namespace oxa::passes
