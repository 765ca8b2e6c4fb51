// What an importer's run gives its caller: the graph and the names of its input and output
// nodes, in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oxa/core/graph.h"

namespace oxa::importer {

struct ImportResult {
  std::shared_ptr<Graph> graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

}  // namespace oxa::importer
