// The structural passes of the optimisation pipeline. Each takes the pass context, rewrites the
// graph and tensor_dict in place through the rewriter, and returns nothing; the pipeline table
// (driver/pipeline_steps.cc) lists them under their step names and skip keys.
#pragma once

#include "oxa/driver/pipeline.h"

namespace oxa::passes {

using driver::PassContext;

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

}  // namespace oxa::passes
