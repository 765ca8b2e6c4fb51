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

// Defined in writers_svm.cc.
void export_svm(ModelBuilder& b, DriverData& graph, LayerMap& layers_map, uint32_t& layer_index,
                std::vector<uint32_t>& layers, const std::string& svm_dir);

SvmWriter svm_writer() { return &export_svm; }

}  // namespace oxa
