// What every pass is handed: the graph and its constants to rewrite in place (through the
// rewriter), and the options that some passes read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/passes/pass_options.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::passes {

// What a pass rewrites in place. The pass reads the graph, its constants, inputs, outputs and
// relabeled names here, and changes them through rewriter() alone: the references below are
// read-only, so a direct write is refused by the compiler.
class PassContext {
 public:
  using NamePairs = std::vector<std::pair<std::string, std::string>>;

  PassContext(Graph& graph, TensorDict& tensors, std::vector<std::string>& orig_inputs,
              std::vector<std::string>& orig_outputs, NamePairs& relabeled_names, const PassOptions& options,
              std::shared_ptr<ValueBudget> budget = nullptr)
      : graph(graph), tensors(tensors), orig_inputs(orig_inputs), orig_outputs(orig_outputs),
        relabeled_names(relabeled_names), options(options), budget(std::move(budget)), graph_(graph),
        tensors_(tensors), inputs_(orig_inputs), outputs_(orig_outputs), relabeled_(relabeled_names) {}

  // A rewriter over all of it: fusions record their relabels, renames carry the graph inputs.
  Rewriter rewriter() { return Rewriter(graph_, &tensors_, outputs_, &relabeled_, &inputs_); }

  const Graph& graph;
  const TensorDict& tensors;
  const std::vector<std::string>& orig_inputs;
  const std::vector<std::string>& orig_outputs;
  // old node name -> the name that replaced it, in insertion order (a key appears once)
  const NamePairs& relabeled_names;
  const PassOptions& options;
  // The conversion's budget for the values passes compute (core/budget.h), which the import has
  // drawn on already. Null for a context made outside a conversion: passes then size one from
  // the values in `tensors` on first use (passes::budget).
  std::shared_ptr<ValueBudget> budget = nullptr;

 private:
  Graph& graph_;
  TensorDict& tensors_;
  std::vector<std::string>& inputs_;
  std::vector<std::string>& outputs_;
  NamePairs& relabeled_;
};

}  // namespace oxa::passes
