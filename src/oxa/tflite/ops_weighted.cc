// TFLite translators: convolution, transpose convolution, pooling, fully connected, resize,
// pad, space/batch reshuffles, mean, softmax, L2 normalisation, concatenation.
// Each translator adds its nodes to nxgraph and enters the tensors it produces in tensor_map;
// one still to be written reports the operator as not supported, like the stubs.
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

void import_AVERAGE_POOL_2D(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_CONCATENATION(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_FULLY_CONNECTED(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_L2_NORMALIZATION(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_MAX_POOL_2D(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_RESIZE_BILINEAR(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SOFTMAX(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_PAD(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_BATCH_TO_SPACE_ND(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SPACE_TO_BATCH_ND(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_MEAN(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_PADV2(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_TRANSPOSE_CONV(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_RESIZE_NEAREST_NEIGHBOR(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }

void import_CONV_2D(Flatlift& fl, const ::tflite::Operator& op) { import_CONV(fl, op, false); }
void import_DEPTHWISE_CONV_2D(Flatlift& fl, const ::tflite::Operator& op) { import_CONV(fl, op, true); }

}  // namespace

void import_CONV(Flatlift& fl, const ::tflite::Operator& op, bool depthwise) { fl.report_unsupported(op); }

void register_weighted(OpTable& t) {
  t.add("AVERAGE_POOL_2D", import_AVERAGE_POOL_2D);
  t.add("CONCATENATION", import_CONCATENATION);
  t.add("CONV_2D", import_CONV_2D);
  t.add("DEPTHWISE_CONV_2D", import_DEPTHWISE_CONV_2D);
  t.add("FULLY_CONNECTED", import_FULLY_CONNECTED);
  t.add("L2_NORMALIZATION", import_L2_NORMALIZATION);
  t.add("MAX_POOL_2D", import_MAX_POOL_2D);
  t.add("RESIZE_BILINEAR", import_RESIZE_BILINEAR);
  t.add("SOFTMAX", import_SOFTMAX);
  t.add("PAD", import_PAD);
  t.add("BATCH_TO_SPACE_ND", import_BATCH_TO_SPACE_ND);
  t.add("SPACE_TO_BATCH_ND", import_SPACE_TO_BATCH_ND);
  t.add("MEAN", import_MEAN);
  t.add("PADV2", import_PADV2);
  t.add("TRANSPOSE_CONV", import_TRANSPOSE_CONV);
  t.add("RESIZE_NEAREST_NEIGHBOR", import_RESIZE_NEAREST_NEIGHBOR);
}

}  // namespace oxa::tfl
