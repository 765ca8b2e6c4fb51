// The table of layer writers (one per OXA_LAYER row of core/op_vocab.def) and the writers that
// run() calls outside that table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/export/layer.h"

namespace oxa {

// export_<op> of every writer row, each defined in the writers_<family>.cc of its family.
#define OXA_LAYER(op, ...) uint32_t export_##op(const WriterArgs& a);
#include "oxa/core/op_vocab.def"

struct WriterRow {
  std::string_view op;
  LayerWriter fn;
  oxax::Op type;  // the layer type the list gives the op (the writer's tests hold it to it)
};

// Every row, in the list's order.
std::span<const WriterRow> writer_table();
// The writer of an op; nullptr when the op has none.
LayerWriter find_writer(std::string_view op);

// An extra constant layer from a caller's array (written as float32), named `name`.
uint32_t export_external_constant(ModelBuilder& b, const std::string& name, const Tensor& array);

// The SVM classifier head: appends its layers to `layers`, numbering each into `layers_map`
// with `layer_index` (the next layer number, advanced per layer).
void export_svm(ModelBuilder& b, DriverData& graph, LayerMap& layers_map, uint32_t& layer_index,
                std::vector<uint32_t>& layers, const std::string& svm_dir);

}  // namespace oxa
