// The conversion sequence of the driver and its state: clean the input, choose the importer,
// import, hand the constant values over to tensor_dict, and (once, on request) run the
// optimisation pipeline.
//
// Driver holds the order of the steps, the refusal when no importer is chosen, the run of the
// importer (its notes, the check of its outputs, its budget) and the walk of the pipeline. C++
// callers (tests, fuzz targets, benchmarks) convert a model end to end with it, without an
// interpreter. A driver object of another language (the Python LumetaOptimizer, whose callers may
// replace its methods) derives from it and supplies only the hooks below: where its input comes
// from and how it is cleaned and checked, the importer factory, where the results are kept, the
// hand-over, and the step a caller replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/driver/importers.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"

namespace oxa::driver {

// The constructor's refusals.
inline constexpr std::string_view kBadInput =
    "filename parameter must be a string, GraphDef, or TFLite flatbuffer: ";
inline constexpr std::string_view kNoImporter =
    "Incorrect model format or file not found (If using SavedModel, please specify directory)";

// One conversion: construction imports the model; optimize() runs the pipeline once.
class Driver {
 public:
  using Bytes = std::vector<uint8_t>;
  // A model file, model directory or tar archive. `routes` (kept for the constructor only)
  // answers the probes and converts the kinds the core does not import; without it, NoRoutes.
  Driver(std::string path, DriverOptions options = {}, ImporterRoutes* routes = nullptr);
  // The bytes of a TFLite model.
  Driver(std::shared_ptr<const Bytes> tflite, DriverOptions options = {});
  // An importer the caller constructed (not yet run), for C++ callers that set importer
  // arguments the driver does not pass on (layout, batch) or hold the model in memory.
  Driver(std::unique_ptr<Importer> importer, DriverOptions options = {});
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const DriverOptions& options() const { return options_; }
  DriverOptions& options() { return options_; }
  // dz_nx_graph, tensor_dict, orig_inputs, orig_outputs.
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::shared_ptr<TensorDict>& tensors() const { return tensors_; }
  std::vector<std::string>& orig_inputs() { return orig_inputs_; }
  std::vector<std::string>& orig_outputs() { return orig_outputs_; }
  std::vector<std::pair<std::string, std::string>>& relabeled_names() { return relabeled_; }
  bool optimized() const { return optimized_; }
  // The conversion's budget for computed values: the importer's, or one sized from the imported
  // values when the importer keeps none. Null before the import.
  const std::shared_ptr<ValueBudget>& budget() const { return budget_; }

  // Runs the pipeline unless it has run to its end before.
  void optimize();
  // Runs every step the options leave on, in order (run_step); an exception ends it at that
  // step. The options are read anew at each step.
  void optimize_network();
  // Runs one pass on the state, with the options as passes read them; whether it changed
  // anything.
  bool run_pass(PassFn fn);
  // The context a pass rewrites.
  passes::PassContext pass_context(const passes::PassOptions& options);

 protected:
  // A driver whose input a derived class holds: nothing runs here. Its constructor calls
  // convert() to import (the options are those it was given), or fills the state itself to run
  // passes on what it already holds.
  explicit Driver(DriverOptions options);

  // The conversion: clean_input, check_input, choose_importer (unless an importer was given);
  // ValueError kNoImporter, with input_note(), when none was chosen; the lines on options the
  // chosen importer does not take (warn_options_unread); the run of the importer (an error gains
  // the note on the inputs default_shape filled; an output that cannot be computed is one error
  // naming it); the lines on what the import found an option to do nothing for
  // (warn_after_import); imported(); hand_over().
  void convert();

  // ---- the hooks, each the core's own unless a derived class supplies it (the public
  // constructors run the core's own) ----
  // Replaces the input by the name it is imported under (an archive is extracted).
  virtual void clean_input();
  // Refuses an input of a type the driver does not take (kBadInput).
  virtual void check_input() {}
  // The importer factory: chooses and constructs the importer (not yet run); null when no rule
  // holds. The core's: TFLite bytes, or a path by select_input_kind and the importer table
  // (its `make`, else the routes); an error gains a note on what the input was taken for.
  virtual std::unique_ptr<Importer> choose_importer();
  // What the input is and which kinds are taken, noted on the refusal when no importer was
  // chosen (empty: no note).
  virtual std::string input_note();
  // How messages name the input: its path in quotes, "the bytes given" for bytes in memory
  // (importer::source_text), "the model given" for an importer given as it is.
  virtual std::string source_text() const;
  // Called when the import's result is in graph_, orig_inputs_, orig_outputs_ and budget_.
  virtual void imported() {}
  // Moves every node's np_tensor into tensor_dict; the budget, when the importer kept none, is
  // sized from them.
  virtual void hand_over();
  // Runs one step of the pipeline: the core's runs its pass on the state (run_pass); a derived
  // class runs, in its place, a step its caller replaced.
  virtual void run_step(const PipelineStep& step);
  // Adds `note` to the exception being handled (called from inside a handler): the core's
  // errors; a derived class adds it to the kinds of errors its own code raises too.
  virtual void note_exception(const std::string& note);
  // The options as the caller gave them, for the lines on options that do nothing (options_ may
  // hold only those a derived class hands the import), and whether an option the core does not
  // hold (plug-ins, calibration samples) was given.
  virtual const DriverOptions& given_options() const { return options_; }
  virtual bool given_object(const OptionRow&) const { return false; }

  DriverOptions options_;
  std::unique_ptr<Importer> importer_;
  std::shared_ptr<Graph> graph_;
  std::shared_ptr<TensorDict> tensors_ = std::make_shared<TensorDict>();
  std::vector<std::string> orig_inputs_;
  std::vector<std::string> orig_outputs_;
  std::vector<std::pair<std::string, std::string>> relabeled_;
  std::shared_ptr<ValueBudget> budget_;
  // The importer table's row of the importer choose_importer chose (null: not known, an importer
  // given as it is, or one a derived class's own selection made).
  const ImporterRow* chosen_ = nullptr;

 private:
  void run_importer();

  std::variant<std::string, std::shared_ptr<const Bytes>> input_;
  ImporterRoutes* routes_ = nullptr;
  bool optimized_ = false;
};

}  // namespace oxa::driver
