// The clean-up phase of an importer: what runs on the graph once the translators have built it.
// Each importer lists its clean-up steps in one table, in their fixed order and under their names
// (as the pipeline lists its passes), so that the importer runs them all and a test or a caller
// runs one alone. A step is handed the graph read-only and changes it through a rewriter alone, as
// a pass is: a step that wrote the graph directly would not compile.
//
//   struct Cleanup : importer::CleanupScope { ... what the steps read besides ... };
//   void clean_pad(Cleanup& ctx) {
//     Rewriter rw = ctx.rewriter();
//     for (const std::string& name : ctx.graph.nodes()) ... match, check, rewrite through rw ...
//     rw.commit();
//   }
//   constexpr importer::CleanupStep<Cleanup> kSteps[] = {{"clean_pad", clean_pad}, ...};
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/graph.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::importer {

// What every clean-up step is handed (an importer's own context adds what its steps read
// besides): the graph and its outputs to read, and rewriters to change them through.
class CleanupScope {
 public:
  // `outputs`: the graph output names (changed only through replace_output). `inputs`: the graph
  // input names, and `cut_inputs` the input names of the cut a caller asked for, which follow the
  // renames of the rewriters' commit() (null: none do). All, and the graph, must outlive the scope.
  CleanupScope(Graph& graph, StrList& outputs, StrList* inputs = nullptr, StrList* cut_inputs = nullptr)
      : graph(graph), outputs(outputs), graph_(graph), outputs_(outputs), inputs_(inputs), cut_inputs_(cut_inputs) {}

  // A rewriter over the graph (the constants' values are still under "np_tensor"), its outputs
  // and its inputs (the cut's among them).
  Rewriter rewriter() {
    Rewriter rw(graph_, nullptr, outputs_, nullptr, inputs_);
    if (cut_inputs_) rw.follow_renames(*cut_inputs_);
    return rw;
  }

  const Graph& graph;
  const StrList& outputs;

 private:
  Graph& graph_;
  StrList& outputs_;
  StrList* inputs_;
  StrList* cut_inputs_;
};

// A row of an importer's clean-up table: the step's name (its method name in Python) and the step.
template <class Context>
struct CleanupStep {
  std::string_view name;
  void (*run)(Context&);
};

// The row named `name` of a table, found when the code compiles: a name the table lacks does not
// compile. For an importer that runs its rows at different points of its import.
template <class Context, std::size_t N>
consteval const CleanupStep<Context>& step_row(const std::array<CleanupStep<Context>, N>& steps,
                                               std::string_view name) {
  for (const auto& step : steps)
    if (step.name == name) return step;
  throw "the table has no step of that name";
}

// The steps of a table, for the context the caller hands them (the table converts to it).
template <class Context>
using CleanupSteps = std::span<const CleanupStep<std::type_identity_t<Context>>>;

// Runs every step of `steps`, in the table's order, looking for an interruption before each.
template <class Context>
void run_cleanup(CleanupSteps<Context> steps, Context& ctx) {
  for (const auto& step : steps) {
    check_interrupt();
    step.run(ctx);
  }
}

// Runs the step named `name` alone. KeyError naming it when the table has no such step.
template <class Context>
void run_cleanup_step(CleanupSteps<Context> steps, std::string_view name, Context& ctx) {
  for (const auto& step : steps)
    if (step.name == name) return step.run(ctx);
  throw KeyError(std::string(name));
}

}  // namespace oxa::importer
