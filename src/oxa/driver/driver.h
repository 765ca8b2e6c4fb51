// The conversion sequence of the driver and its state: clean the input, choose the importer,
// import, hand the constant values over to tensor_dict, and (once, on request) run the
// optimisation pipeline.
//
// run_conversion holds the order of the steps and the refusal when no importer is chosen; the
// steps are ConversionSteps. Driver implements them for C++ callers (tests, fuzz targets,
// benchmarks), which convert a model end to end without an interpreter; the Python driver
// (LumetaOptimizer) implements them with its own overridable methods.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/import/result.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"

namespace oxa::driver {

// The constructor's refusals.
inline constexpr std::string_view kBadInput =
    "filename parameter must be a string, GraphDef, or TFLite flatbuffer: ";
inline constexpr std::string_view kNoImporter =
    "Incorrect model format or file not found (If using SavedModel, please specify directory)";
// Printed when an MMdnn IR graph has no weight file beside it.
inline constexpr std::string_view kNoWeights = "Warning! No weights were found. Converting without weights.";

// The steps of a conversion, in the order run_conversion calls them.
class ConversionSteps {
 public:
  virtual ~ConversionSteps() = default;
  // Replaces the input by the name it is imported under (an archive is extracted).
  virtual void clean_input() = 0;
  // Refuses an input of a type the driver does not take (kBadInput).
  virtual void check_input() = 0;
  // Chooses and constructs the importer (not yet run); leaves none when no rule holds.
  virtual void choose_importer() = 0;
  virtual bool has_importer() = 0;
  // Runs the importer once and keeps its graph and input and output names.
  virtual void run_importer() = 0;
  // Moves every node's np_tensor into tensor_dict.
  virtual void hand_over() = 0;
  // What the input is and which kinds are taken, noted on the refusal when no importer was
  // chosen (empty: no note).
  virtual std::string input_note() { return {}; }
};

// clean, check, choose; ValueError kNoImporter (with the input's note) when no importer was
// chosen; run; hand over.
void run_conversion(ConversionSteps& steps);

// What an importer gives the driver.
using importer::ImportResult;

// An importer chosen for the input, constructed and not yet run.
class Importer {
 public:
  virtual ~Importer() = default;
  virtual ImportResult run() = 0;
  // The budget the importer draws on (sized from its model), which the conversion's passes go
  // on drawing on; null for an importer that keeps none.
  virtual std::shared_ptr<ValueBudget> budget() { return nullptr; }
  // The graph inputs whose open dimensions the importer filled with default_shape.
  virtual std::vector<std::string> defaulted_inputs() { return {}; }
};

// An importer of the core behind the driver's interface: built from the importer's own
// constructor arguments, its result and its budget handed over as the driver's.
template <class Lift>
class LiftImporter : public Importer {
 public:
  template <class... Args>
  explicit LiftImporter(Args&&... args) : lift_(std::forward<Args>(args)...) {}
  ImportResult run() override { return lift_.run(); }
  std::shared_ptr<ValueBudget> budget() override {
    if constexpr (requires { lift_.budget; }) return lift_.budget;
    else return nullptr;
  }
  std::vector<std::string> defaulted_inputs() override {
    if constexpr (requires { lift_.defaulted_inputs; }) return lift_.defaulted_inputs;
    else return {};
  }

 private:
  Lift lift_;
};

// The kinds of input the core does not import by itself: those converted through an outside
// framework (TensorFlow, MMdnn …) and those whose importer lives outside the core. The probes
// decide the kinds that need a look at the disk.
class ImporterRoutes : public ModelProbes {
 public:
  // The importer for `path` of `kind` (never TFLite or an own model file).
  virtual std::unique_ptr<Importer> route(InputKind kind, const std::string& path,
                                          const DriverOptions& options) = 0;
};

// Routes of a process without outside frameworks: the probes look at the disk as the package's
// do (FileProbes), and a kind that needs a route is an ImportError naming it.
class NoRoutes : public ImporterRoutes {
 public:
  bool saved_model(std::string_view path) override { return files_.saved_model(path); }
  bool nnef(std::string_view path) override { return files_.nnef(path); }
  bool mmdnn(std::string_view path) override { return files_.mmdnn(path); }
  bool mxnet(std::string_view path) override { return files_.mxnet(path); }
  bool caffe(std::string_view path) override { return files_.caffe(path); }
  std::unique_ptr<Importer> route(InputKind kind, const std::string& path,
                                  const DriverOptions& options) override;

 private:
  FileProbes files_;
};

// The importers of the core, constructed for a path of their kind (nullptr for any other kind)
// or for TFLite bytes held in memory: TFLite, ONNX and own model files; an NNEF folder or
// document (in options.nnef_format); an MMdnn IR graph by its prefix or its folder (mmdnn_prefix),
// with kNoWeights printed when the prefix has no .npy weight file.
std::unique_ptr<Importer> core_importer(InputKind kind, const std::string& path,
                                        const DriverOptions& options);
std::unique_ptr<Importer> tflite_importer(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          const DriverOptions& options);

// The options as passes read them: the one way the core driver and the Python binding make them.
passes::PassOptions pass_options(const DriverOptions& options);

// Opens the pipeline's steps by the options of a DriverOptions, each read through its row of the
// option table (an option the table does not have is false and equals nothing).
class OptionsGate : public PipelineGate {
 public:
  explicit OptionsGate(const DriverOptions& options) : options_(options) {}
  bool is_skipped(std::string_view key) override;
  bool is_true(std::string_view option) override;
  bool equals(std::string_view option, std::string_view literal) override;

 private:
  const DriverOptions& options_;
};

// One conversion: construction imports the model; optimize() runs the pipeline once.
class Driver : private ConversionSteps {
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
  // Runs every step the options open, in order; an exception ends it at that step.
  void optimize_network();
  // The context a pass rewrites.
  passes::PassContext pass_context(const passes::PassOptions& options);

 private:
  void clean_input() override;
  void check_input() override {}
  void choose_importer() override;
  bool has_importer() override { return importer_ != nullptr; }
  void run_importer() override;
  void hand_over() override;
  std::string input_note() override;

  std::variant<std::string, std::shared_ptr<const Bytes>> input_;
  DriverOptions options_;
  ImporterRoutes* routes_ = nullptr;
  std::unique_ptr<Importer> importer_;
  std::shared_ptr<Graph> graph_;
  std::shared_ptr<TensorDict> tensors_ = std::make_shared<TensorDict>();
  std::vector<std::string> orig_inputs_;
  std::vector<std::string> orig_outputs_;
  std::vector<std::pair<std::string, std::string>> relabeled_;
  std::shared_ptr<ValueBudget> budget_;
  bool optimized_ = false;
};

}  // namespace oxa::driver
