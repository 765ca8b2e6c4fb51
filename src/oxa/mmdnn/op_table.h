// The translator table of the MMdnn IR importer: IR operation name -> translator. Each op family
// registers its rows in its own file (ops_<family>.cc); register_all() (op_table.cc) calls them
// in a fixed order.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/mmdnn/irlift.h"

namespace oxa::mmdnn {

using OpTable = importer::OpTable<IrTranslator>;

void register_graph(OpTable& t);        // inputs, constants, identities, reshapes, detection (ops_graph.cc)
void register_elementwise(OpTable& t);  // arithmetic, activations, softmax (ops_elementwise.cc)
void register_weighted(OpTable& t);     // convolution, pad, pools, dense, batch norm, GRU (ops_weighted.cc)
void register_shape(OpTable& t);        // concatenation, slices, split, pack, reductions, … (ops_shape.cc)

// The complete table, built once.
const OpTable& register_all();

}  // namespace oxa::mmdnn
