#include "oxa/core/op_vocab.h"

#include <algorithm>
#include <unordered_map>

#include "oxa/core/quantisation.h"

namespace oxa {

std::span<const std::string_view> common_layer_keys() {
  static const std::string_view kKeys[] = {kQuantKeys[0], kQuantKeys[1], kQuantKeys[2], "block", "datatype"};
  return kKeys;
}

std::span<const OpInfo> all_ops() {
  // {op, layer type, operand keys, required keys, keys read when present, reads the common keys}
  static const std::vector<OpInfo> kOps = {
      // Graph inputs, constants and exporter-made ops.
      {"external", "input", {}, {}, {}},
      {"constant", "constant", {}, {}, {kQuantKeys[0], kQuantKeys[1], kQuantKeys[2], "panel"}, false},
      {"variable", "variable", {}, {}, {}},
      {"copy", "copy", {"input", "target"}, {"input", "target"}, {"block"}, false},
      // Element-wise operations and activations.
      {"add", "add", {"x", "y"}, {"x", "y"}, {}},
      {"sub", "subtract", {"x", "y"}, {"x", "y"}, {}},
      {"mul", "multiply", {"x", "y"}, {"x", "y"}, {}},
      {"div", "divide", {"x", "y"}, {"x", "y"}, {}},
      {"pow", "pow", {"x", "y"}, {"x", "y"}, {}},
      {"sqr", "multiply", {"x"}, {"x"}, {}},
      {"sqrt", "sqrt", {"x"}, {"x"}, {}},
      {"rsqrt", "rsqrt", {"x"}, {"x"}, {"epsilon"}},
      {"exp", "exp", {"x"}, {"x"}, {}},
      {"log", "log", {"x"}, {"x"}, {}},
      {"abs", "abs", {"x"}, {"x"}, {}},
      {"neg", "none", {"x"}, {"x"}, {}},
      {"sin", "none", {"x"}, {"x"}, {}},
      {"cos", "none", {"x"}, {"x"}, {}},
      {"elu", "none", {"x"}, {"x"}, {}},
      {"relu", "relu", {"x"}, {"x"}, {}},
      {"relu6", "relu6", {"x"}, {"x"}, {}},
      {"tanh", "tanh", {"x"}, {"x"}, {}},
      {"sigmoid", "sigmoid", {"x"}, {"x"}, {}},
      {"leaky_relu", "leaky_relu", {"x"}, {"x", "alpha"}, {}},
      {"prelu", "prelu", {"x", "scales"}, {"x", "scales"}, {}},
      {"swish", "swish", {"x"}, {"x", "beta", "hard"}, {}},
      {"softmax", "softmax", {"x"}, {"x", "axes"}, {}},
      {"quant", "quant", {"x"}, {"x"}, {}},
      {"dequant", "dequant", {"x"}, {"x"}, {}},
      {"add_n", "none", {"values"}, {"values"}, {}},
      // Shape operations and reductions.
      {"concat", "concat", {"values"}, {"values", "axis"}, {}},
      {"reshape", "reshape", {"input"}, {"input"}, {}},
      {"transpose", "shuffle", {"input"}, {"input", "axes"}, {}},
      {"slice", "slice", {"input"}, {"input", "axes", "begin", "end"}, {"strides"}},
      {"pad", "pad", {"input"}, {"input", "head", "tail", "value"}, {"fusible"}},
      {"resize", "resize", {"input"}, {"input", "mode", "align_corners", "half_pixel_centers"}, {}},
      {"mean_reduce", "reduce_mean", {"input"}, {"input", "axes"}, {}},
      {"sum_reduce", "reduce_sum", {"input"}, {"input", "axes"}, {}},
      {"max_reduce", "reduce_max", {"input"}, {"input", "axes"}, {}},
      {"min_reduce", "reduce_min", {"input"}, {"input", "axes"}, {}},
      {"prod_reduce", "reduce_product", {"input"}, {"input", "axes"}, {}},
      // Layers with weights or windows.
      {"conv", "conv2d", {"input", "filter", "bias"}, {"input", "filter", "dilation", "stride", "groups"},
       {"bias", "activation", "head", "tail"}},
      {"transpose_conv", "deconv2d", {"input", "filter", "bias"}, {"input", "filter", "stride"},
       {"bias", "activation", "head", "tail"}},
      {"avg_pool", "pool2d", {"input"}, {"input", "size", "stride"}, {"head", "tail"}},
      {"max_pool", "pool2d", {"input"}, {"input", "size", "stride"}, {"head", "tail"}},
      {"batch_normalization", "batchnorm", {"input", "mean", "variance", "offset", "scale", "epsilon"},
       {"input", "mean", "variance", "offset", "scale", "epsilon"}, {}},
      {"matmul", "matmul", {"A", "B"}, {"A", "B", "transposeA", "transposeB"}, {}},
      {"linear", "linear", {"A", "B", "bias"}, {"A", "B", "bias"}, {"activation"}},
      {"dense", "dense", {"A", "B", "bias"}, {"A", "B", "bias"}, {"activation"}},
      {"cudnn_gru", "gru", {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"},
       {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"}, {"block"}, false},
      // Emitted, but no writer exists: the exporter reports and skips them.
      {"cast", "", {"x"}, {}, {}},
      {"clip", "", {"x", "input", "min", "max"}, {}, {}},
      {"floor", "", {"x"}, {}, {}},
      {"l2_normalization", "", {"x"}, {}, {}},
      {"space_to_batch", "", {"input"}, {}, {}},
      {"min", "", {"x", "y"}, {}, {}},
      {"max", "", {"x", "y"}, {}, {}},
      {"softsign", "", {"x"}, {}, {}},
      {"stack", "", {"values"}, {}, {}},
      {"unstack", "", {"input"}, {}, {}},
      {"sample", "", {"input"}, {}, {}},
      {"separable_conv", "", {"input", "filter", "bias"}, {}, {}},
      {"separable_deconv", "", {"input", "filter", "bias"}, {}, {}},
      {"idn", "", {"x"}, {}, {}},
  };
  return kOps;
}

const OpInfo* find_op(std::string_view op) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const OpInfo*> m;
    for (const auto& info : all_ops()) m.emplace(info.op, &info);
    return m;
  }();
  auto it = index.find(op);
  return it == index.end() ? nullptr : it->second;
}

bool is_operand_key(std::string_view op, std::string_view key) {
  const OpInfo* info = find_op(op);
  if (!info) return key != "op";
  return std::find(info->operands.begin(), info->operands.end(), key) != info->operands.end();
}

}  // namespace oxa
