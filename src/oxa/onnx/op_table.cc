/*
 * Fills one table from the operator families at first use, then serves it whole or as rows.
 */
#include "oxa/onnx/op_table.h"

namespace oxa::protolift {

const OpTable& register_all() {
  // Concurrent first callers wait here until the lambda has returned the filled table.
  static const OpTable table = [] {
    OpTable t;
    register_elementwise(t);
    register_shape(t);
    register_weighted(t);
    register_resize(t);
    register_quant(t);
    return t;
  }();
  return table;
}

const std::vector<std::pair<std::string, Translator>>& translator_rows() { return register_all().rows(); }

}  // namespace oxa::protolift
