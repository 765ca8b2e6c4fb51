#include <algorithm>
#include <array>

#include "oxa/export/writers.h"

namespace oxa {

namespace {

constexpr WriterRow kRows[] = {
#define OXA_WRITER(op, fn) {op, &fn},
#include "oxa/export/writer_list.inc"
#undef OXA_WRITER
};

}  // namespace

std::span<const WriterRow> writer_table() { return kRows; }

LayerWriter find_writer(std::string_view op) {
  for (const auto& row : kRows)
    if (row.op == op) return row.fn;
  return nullptr;
}

}  // namespace oxa
