// The translator table of the ONNX importer: ONNX op type -> translator. Each op family registers
// its rows in its own file (ops_<family>.cc); register_all() calls them in a fixed order.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/onnx/protolift.h"

namespace oxa::protolift {

using OpTable = importer::OpTable<Translator>;

void register_elementwise(OpTable& t);  // element-wise arithmetic, Cast, activations, Constant
void register_shape(OpTable& t);        // Reshape, Squeeze, Flatten, Transpose, Slice, Concat, Gather, …
void register_weighted(OpTable& t);     // Conv, pools, ReduceMean, BatchNormalization, Gemm, MatMul, Pad
void register_resize(OpTable& t);       // Resize, Upsample
void register_quant(OpTable& t);        // QuantizeLinear, DequantizeLinear, QLinear operators

// The complete table, built once.
const OpTable& register_all();

}  // namespace oxa::protolift
