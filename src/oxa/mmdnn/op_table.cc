// The translator table of the MMdnn IR importer, filled once by each family in a fixed order.
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {

const OpTable& register_all() {
  static const OpTable table = [] {
    OpTable t;
    register_graph(t);
    register_elementwise(t);
    register_weighted(t);
    register_shape(t);
    return t;
  }();
  return table;
}

}  // namespace oxa::mmdnn
