// What every pass is handed: the graph and its constants to rewrite in place, and the options
// that some passes read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"

namespace oxa::passes {

// Options of the driver that passes read.
struct PassOptions {
  std::string panel_shuffle;  // empty: off
  bool force_quant_tensor = false;
  std::string transpose_conv_filter_datatype = "none";
  std::string input_type = "none";
  std::string output_type = "none";
};

// What a pass rewrites in place.
struct PassContext {
  Graph& graph;
  TensorDict& tensors;
  std::vector<std::string>& orig_inputs;
  std::vector<std::string>& orig_outputs;
  // old node name -> the name that replaced it, in insertion order (a key appears once)
  std::vector<std::pair<std::string, std::string>>& relabeled_names;
  const PassOptions& options;
  // The conversion's budget for the values passes compute (core/budget.h), which the import has
  // drawn on already. Null for a context made outside a conversion: passes then size one from
  // the values in `tensors` on first use (passes::budget).
  std::shared_ptr<ValueBudget> budget = nullptr;
};

}  // namespace oxa::passes
