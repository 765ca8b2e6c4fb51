// TFLite operators that are recognised but not converted: each reports itself and adds nothing.
#include "oxa/core/console.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

// Serves as the shared table entry for the plain names below. It only passes the operator on and
// itself creates no node and no tensor_map entry, so the operator's outputs stay without a node as
// far as this function goes.
void report(Flatlift& fl, const ::tflite::Operator& op) { fl.report_unsupported(op); }

// A custom operator: the name of its first result, then the report.
void import_CUSTOM(Flatlift& fl, const ::tflite::Operator& op) {
  // Printed before the report, so the name is out even if the report ends the import by throwing.
  print_line(fl.tensor_name(fl.output_index(op, 0)));
  fl.report_unsupported(op);
}

}  // namespace

void register_unsupported(OpTable& t) {
  // CUSTOM is left out of this list because it needs its own translator, which prints a name
  // first.
  static const char* const kNames[] = {
      "DEPTH_TO_SPACE", "EMBEDDING_LOOKUP", "HASHTABLE_LOOKUP", "L2_POOL_2D",
      "LOCAL_RESPONSE_NORMALIZATION", "LSH_PROJECTION", "LSTM", "RELU_N1_TO_1", "RNN",
      "SPACE_TO_DEPTH", "SVDF", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "EMBEDDING_LOOKUP_SPARSE",
      "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "UNIDIRECTIONAL_SEQUENCE_LSTM",
      "BIDIRECTIONAL_SEQUENCE_RNN", "TOPK_V2", "LOG_SOFTMAX", "DELEGATE",
      "BIDIRECTIONAL_SEQUENCE_LSTM", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS", "GREATER",
      "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SPARSE_TO_DENSE", "TILE", "EQUAL", "NOT_EQUAL",
      "LOG", "SUM", "RSQRT", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX",
      "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "REDUCE_MIN", "FLOOR_DIV",
      "REDUCE_ANY", "SQUARE", "ZEROS_LIKE", "FLOOR_MOD", "RANGE", "SQUARED_DIFFERENCE",
      "MIRROR_PAD", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND", "WHERE", "RANK",
      "REVERSE_SEQUENCE", "MATRIX_DIAG", "MATRIX_SET_DIAG", "ROUND", "IF", "WHILE",
      "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY",
      "SEGMENT_SUM", "BATCH_MATMUL",
  };
  // The same function pointer goes in for each name, and the comparison in reports_unsupported
  // relies on that.
  for (const char* n : kNames) t.add(n, report);
  t.add("CUSTOM", import_CUSTOM);
}

// Recognises these entries by function address, not by operator name. A further translator that
// only reports has to be added to this test, or it counts as a real conversion.
bool reports_unsupported(Translator fn) { return fn == report || fn == import_CUSTOM; }

}  // namespace oxa::tfl
