// What an importer's run gives its caller: the graph and the names of its input and output
// nodes, in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/graph.h"

namespace oxa::importer {

struct ImportResult {
  std::shared_ptr<Graph> graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// How messages name what a model was read from: the path in quotes, or "the bytes given" for an
// empty path (bytes in memory).
std::string source_text(std::string_view path);

// ValueError "<source>: the model has no outputs" when `outputs` is empty, `source` as
// source_text gives it: a model that computes nothing would convert to a file without layers,
// inputs or outputs, reported as a success. The one check of every route (the driver makes it
// after each import); `note`, when given, is added to the error.
void require_model_outputs(const std::vector<std::string>& outputs, std::string_view source,
                           std::string_view note = {});

}  // namespace oxa::importer
