// The translator table of the NNEF importer, filled once by each family in a fixed order.
#include "oxa/nnef/op_table.h"

namespace oxa::nnef {

const OpTable& register_all() {
  static const OpTable table = [] {
    OpTable t;
    register_tensor(t);
    register_elementwise(t);
    register_shape(t);
    register_reduce(t);
    register_window(t);
    register_linalg(t);
    return t;
  }();
  return table;
}

}  // namespace oxa::nnef
