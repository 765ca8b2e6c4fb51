// The operator dispatch table: every builtin operator name from ADD (code 0) to BATCH_MATMUL
// (code 126) has one row, a translator or a report-only stub.
#include "oxa/tflite/op_table.h"

#include "oxa/core/errors.h"

namespace oxa::tfl {

void OpTable::add(std::string_view name, Translator fn) {
  auto [it, fresh] = index_.emplace(std::string(name), fn);
  if (!fresh) throw AssertionError("operator " + std::string(name) + " registered twice");
  rows_.emplace_back(std::string(name), fn);
}

Translator OpTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

const OpTable& register_all() {
  static const OpTable table = [] {
    OpTable t;
    register_weighted(t);
    register_elementwise(t);
    register_shape(t);
    register_unsupported(t);
    return t;
  }();
  return table;
}

}  // namespace oxa::tfl
