// The translator table of the ONNX importer: ONNX op type -> translator. Each op family
// registers its rows in its own file (ops_<family>.cc); register_all() (op_table.cc) calls them
// in a fixed order.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/onnx/protolift.h"

namespace oxa::protolift {

using OpTable = importer::OpTable<Translator>;

void register_elementwise(OpTable& t);  // element-wise arithmetic, Cast, activations, Constant (ops_elementwise.cc)
void register_shape(OpTable& t);        // Reshape, Squeeze, Flatten, Transpose, Slice, Concat, Gather, … (ops_shape.cc)
void register_weighted(OpTable& t);     // Conv, pools, ReduceMean, BatchNormalization, Gemm, MatMul, Pad (ops_weighted.cc)
void register_resize(OpTable& t);       // Resize, Upsample (ops_resize.cc)
void register_quant(OpTable& t);        // QuantizeLinear, DequantizeLinear, QLinear operators (ops_quant.cc)

// The complete table, built once.
const OpTable& register_all();

}  // namespace oxa::protolift
