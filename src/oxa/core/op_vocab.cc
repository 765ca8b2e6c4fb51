#include "oxa/core/op_vocab.h"

namespace oxa {

std::span<const std::string_view> common_layer_keys() {
  static const std::string_view kKeys[] = {"quant_scale", "zero_point", "quant_axis", "block",
                                           "datatype"};
  return kKeys;
}

std::span<const OpInfo> all_ops() {
  // {op, layer type, required keys, keys read when present, reads the common keys}
  static const std::vector<OpInfo> kOps = {
      // Graph inputs, constants and exporter-made ops.
      {"external", "input", {}, {}},
      {"constant", "constant", {}, {"quant_scale", "zero_point", "quant_axis", "panel"}, false},
      {"variable", "variable", {}, {}},
      {"copy", "copy", {"input", "target"}, {"block"}, false},
      // Element-wise operations and activations.
      {"add", "add", {"x", "y"}, {}},
      {"sub", "subtract", {"x", "y"}, {}},
      {"mul", "multiply", {"x", "y"}, {}},
      {"div", "divide", {"x", "y"}, {}},
      {"pow", "pow", {"x", "y"}, {}},
      {"sqr", "multiply", {"x"}, {}},
      {"sqrt", "sqrt", {"x"}, {}},
      {"rsqrt", "rsqrt", {"x"}, {"epsilon"}},
      {"exp", "exp", {"x"}, {}},
      {"log", "log", {"x"}, {}},
      {"abs", "abs", {"x"}, {}},
      {"neg", "none", {"x"}, {}},
      {"sin", "none", {"x"}, {}},
      {"cos", "none", {"x"}, {}},
      {"elu", "none", {"x"}, {}},
      {"relu", "relu", {"x"}, {}},
      {"relu6", "relu6", {"x"}, {}},
      {"tanh", "tanh", {"x"}, {}},
      {"sigmoid", "sigmoid", {"x"}, {}},
      {"leaky_relu", "leaky_relu", {"x", "alpha"}, {}},
      {"prelu", "prelu", {"x", "scales"}, {}},
      {"swish", "swish", {"x", "beta", "hard"}, {}},
      {"softmax", "softmax", {"x", "axes"}, {}},
      {"quant", "quant", {"x"}, {}},
      {"dequant", "dequant", {"x"}, {}},
      {"add_n", "none", {"values"}, {}},
      // Shape operations and reductions.
      {"concat", "concat", {"values", "axis"}, {}},
      {"reshape", "reshape", {"input"}, {}},
      {"transpose", "shuffle", {"input", "axes"}, {}},
      {"slice", "slice", {"input", "axes", "begin", "end"}, {"strides"}},
      {"pad", "pad", {"input", "head", "tail", "value"}, {"fusible"}},
      {"resize", "resize", {"input", "mode", "align_corners", "half_pixel_centers"}, {}},
      {"mean_reduce", "reduce_mean", {"input", "axes"}, {}},
      {"sum_reduce", "reduce_sum", {"input", "axes"}, {}},
      {"max_reduce", "reduce_max", {"input", "axes"}, {}},
      {"min_reduce", "reduce_min", {"input", "axes"}, {}},
      {"prod_reduce", "reduce_product", {"input", "axes"}, {}},
      // Layers with weights or windows.
      {"conv", "conv2d", {"input", "filter", "dilation", "stride", "groups"},
       {"bias", "activation", "head", "tail"}},
      {"transpose_conv", "deconv2d", {"input", "filter", "stride"},
       {"bias", "activation", "head", "tail"}},
      {"avg_pool", "pool2d", {"input", "size", "stride"}, {"head", "tail"}},
      {"max_pool", "pool2d", {"input", "size", "stride"}, {"head", "tail"}},
      {"batch_normalization", "batchnorm", {"input", "mean", "variance", "offset", "scale", "epsilon"}, {}},
      {"matmul", "matmul", {"A", "B", "transposeA", "transposeB"}, {}},
      {"linear", "linear", {"A", "B", "bias"}, {"activation"}},
      {"dense", "dense", {"A", "B", "bias"}, {"activation"}},
      {"cudnn_gru", "gru", {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"}, {"block"}, false},
      // Emitted, but no writer exists: the exporter reports and skips them.
      {"cast", "", {}, {}},
      {"clip", "", {}, {}},
      {"floor", "", {}, {}},
      {"l2_normalization", "", {}, {}},
      {"space_to_batch", "", {}, {}},
      {"min", "", {}, {}},
      {"max", "", {}, {}},
      {"softsign", "", {}, {}},
      {"stack", "", {}, {}},
      {"unstack", "", {}, {}},
      {"sample", "", {}, {}},
      {"separable_conv", "", {}, {}},
      {"separable_deconv", "", {}, {}},
      {"idn", "", {}, {}},
  };
  return kOps;
}

const OpInfo* find_op(std::string_view op) {
  for (const auto& info : all_ops())
    if (info.op == op) return &info;
  return nullptr;
}

}  // namespace oxa
