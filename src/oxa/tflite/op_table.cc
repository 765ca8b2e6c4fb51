// The operator dispatch table: every builtin operator name from ADD (code 0) to BATCH_MATMUL
// (code 126) has one row, a translator or a report-only stub.
#include "oxa/tflite/op_table.h"

namespace oxa::tfl {

const OpTable& register_all() {
  static const OpTable table = [] {
    OpTable t;
    register_conv(t);
    register_pool(t);
    register_dense(t);
    register_resize_pad(t);
    register_normalize(t);
    register_concat(t);
    register_elementwise(t);
    register_shape(t);
    register_unsupported(t);
    return t;
  }();
  return table;
}

}  // namespace oxa::tfl
