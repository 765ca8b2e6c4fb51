// TFLite translators: reshape, transpose, slice, strided slice, split, pack, unpack, expand,
// squeeze, fill, shape.
// Each translator adds its nodes to nxgraph and enters the tensors it produces in tensor_map;
// one still to be written reports the operator as not supported, like the stubs.
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

void import_RESHAPE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_TRANSPOSE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SQUEEZE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_STRIDED_SLICE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SPLIT(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SLICE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_EXPAND_DIMS(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SHAPE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_PACK(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_UNPACK(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_FILL(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SPLIT_V(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }

}  // namespace

void register_shape(OpTable& t) {
  t.add("RESHAPE", import_RESHAPE);
  t.add("TRANSPOSE", import_TRANSPOSE);
  t.add("SQUEEZE", import_SQUEEZE);
  t.add("STRIDED_SLICE", import_STRIDED_SLICE);
  t.add("SPLIT", import_SPLIT);
  t.add("SLICE", import_SLICE);
  t.add("EXPAND_DIMS", import_EXPAND_DIMS);
  t.add("SHAPE", import_SHAPE);
  t.add("PACK", import_PACK);
  t.add("UNPACK", import_UNPACK);
  t.add("FILL", import_FILL);
  t.add("SPLIT_V", import_SPLIT_V);
}

}  // namespace oxa::tfl
