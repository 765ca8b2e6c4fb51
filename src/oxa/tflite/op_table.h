// The translator table of the TFLite importer: builtin operator name -> translator. Each op
// family registers its rows in its own file (ops_<family>.cc); register_all() (op_table.cc) calls
// them in a fixed order. A translator receives the importer and the operator; it adds its nodes
// to the graph and enters the tensors it produces in tensor_map.
#pragma once

#include "oxa/import/dispatch.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::tfl {

using Translator = void (*)(Flatlift&, const ::tflite::Operator&);

using OpTable = importer::OpTable<Translator>;

void register_conv(OpTable& t);          // convolution, dilated convolution, transpose convolution (ops_conv.cc)
void register_pool(OpTable& t);          // average and max pooling, mean (ops_pool.cc)
void register_dense(OpTable& t);         // fully connected (ops_dense.cc)
void register_resize_pad(OpTable& t);    // resize and pad (ops_resize_pad.cc)
void register_normalize(OpTable& t);     // softmax, L2 normalisation (ops_normalize.cc)
void register_concat(OpTable& t);        // concatenation (ops_concat.cc)
void register_elementwise(OpTable& t);  // arithmetic, activations, quantisation (ops_elementwise.cc)
void register_shape(OpTable& t);        // reshape, transpose, slice, split, pack, … (ops_shape.cc)
void register_unsupported(OpTable& t);  // report-only stubs and CUSTOM (ops_unsupported.cc)
// Whether `fn` is one of those stubs: it reports the operator as not supported and imports nothing.
bool reports_unsupported(Translator fn);

// The complete table, built once.
const OpTable& register_all();

// The shared convolution translator (CONV_2D and DEPTHWISE_CONV_2D).
void import_CONV(Flatlift& fl, const ::tflite::Operator& op, bool depthwise);

}  // namespace oxa::tfl
