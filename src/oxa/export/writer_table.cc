#include "oxa/export/writers.h"

namespace oxa {

namespace {

// One row per writer of the op list (core/op_vocab.def), in its order.
constexpr WriterRow kRows[] = {
#define OXA_LAYER(op, type, ...) {#op, &export_##op, oxax::Op::type},
#include "oxa/core/op_vocab.def"
};

}  // namespace

std::span<const WriterRow> writer_table() { return kRows; }

LayerWriter find_writer(std::string_view op) {
  for (const auto& row : kRows)
    if (row.op == op) return row.fn;
  return nullptr;
}

}  // namespace oxa
