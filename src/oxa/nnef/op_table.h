// The translator table of the NNEF importer: NNEF operation name -> translator. Each op family
// registers its rows in its own file (ops_<family>.cc); register_all() (op_table.cc) calls them
// in a fixed order.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

using OpTable = importer::OpTable<Translator>;

void register_tensor(OpTable& t);       // external, constant, variable (ops_tensor.cc)
void register_elementwise(OpTable& t);  // unary and binary arithmetic, activations, clamp (ops_elementwise.cc)
void register_shape(OpTable& t);        // reshape, transpose, concat, split, slice, pad, … (ops_shape.cc)
void register_reduce(OpTable& t);       // sum, mean, min and max reductions, softmax (ops_reduce.cc)
void register_window(OpTable& t);       // convolutions, pooling, sampling (ops_window.cc)
void register_linalg(OpTable& t);       // linear, matmul, batch normalisation (ops_linalg.cc)

// The complete table, built once.
const OpTable& register_all();

}  // namespace oxa::nnef
