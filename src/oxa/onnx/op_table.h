// The translator table of the ONNX importer: ONNX op type -> translator. Each op family
// registers its rows in its own file (ops_<family>.cc); register_all() (op_table.cc) calls them
// in a fixed order.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/onnx/protolift.h"

namespace oxa::protolift {

using OpTable = importer::OpTable<Translator>;

void register_elementwise(OpTable& t);  // element-wise arithmetic, activations, Constant (ops_elementwise.cc)
void register_shape(OpTable& t);        // Reshape, Squeeze, Unsqueeze, Shape, Transpose (ops_shape.cc)
void register_weighted(OpTable& t);     // Conv, pools, BatchNormalization, Gemm, MatMul, Pad (ops_weighted.cc)
void register_quant(OpTable& t);        // QuantizeLinear, QLinear element-wise and concatenation (ops_quant.cc)
void register_tensor(OpTable& t);       // Concat, Flatten, Gather, Expand, Cast, Clip, Softmax, … (ops_tensor.cc)

// The complete table, built once.
const OpTable& register_all();

}  // namespace oxa::protolift
