// TFLite translators: binary arithmetic, activations and unary math, hard swish, quantise,
// dequantise, cast.
// Each translator adds its nodes to nxgraph and enters the tensors it produces in tensor_map;
// one still to be written reports the operator as not supported, like the stubs.
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

void import_ADD(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_DEQUANTIZE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_FLOOR(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_LOGISTIC(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_MUL(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_RELU(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_RELU6(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_TANH(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SUB(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_DIV(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_EXP(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_CAST(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_PRELU(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_NEG(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SIN(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_SQRT(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_LEAKY_RELU(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_ABS(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_COS(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_ELU(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_QUANTIZE(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }
void import_HARD_SWISH(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }

}  // namespace

void register_elementwise(OpTable& t) {
  t.add("ADD", import_ADD);
  t.add("DEQUANTIZE", import_DEQUANTIZE);
  t.add("FLOOR", import_FLOOR);
  t.add("LOGISTIC", import_LOGISTIC);
  t.add("MUL", import_MUL);
  t.add("RELU", import_RELU);
  t.add("RELU6", import_RELU6);
  t.add("TANH", import_TANH);
  t.add("SUB", import_SUB);
  t.add("DIV", import_DIV);
  t.add("EXP", import_EXP);
  t.add("CAST", import_CAST);
  t.add("PRELU", import_PRELU);
  t.add("NEG", import_NEG);
  t.add("SIN", import_SIN);
  t.add("SQRT", import_SQRT);
  t.add("LEAKY_RELU", import_LEAKY_RELU);
  t.add("ABS", import_ABS);
  t.add("COS", import_COS);
  t.add("ELU", import_ELU);
  t.add("QUANTIZE", import_QUANTIZE);
  t.add("HARD_SWISH", import_HARD_SWISH);
}

}  // namespace oxa::tfl
