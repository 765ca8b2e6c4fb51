#include "oxa/onnx/op_table.h"

#include "oxa/core/errors.h"

namespace oxa::protolift {

void OpTable::add(std::string_view op_type, Translator fn) {
  auto [it, inserted] = index_.emplace(std::string(op_type), fn);
  if (!inserted) throw AssertionError("translator for " + std::string(op_type) + " registered twice");
  rows_.push_back({it->first, fn});
}

Translator OpTable::find(std::string_view op_type) const {
  auto it = index_.find(op_type);
  return it == index_.end() ? nullptr : it->second;
}

const OpTable& register_all() {
  static const OpTable table = [] {
    OpTable t;
    register_elementwise(t);
    return t;
  }();
  return table;
}

std::span<const TranslatorRow> translator_rows() { return register_all().rows(); }
Translator find_translator(std::string_view op_type) { return register_all().find(op_type); }

}  // namespace oxa::protolift
