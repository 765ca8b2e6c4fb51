// The importers of the driver: the interface an importer is run through, and one table that says
// for each kind of input how it is imported. A row names the package's importer (its importer
// class, or the driver's route method that converts the model through an outside framework
// first) and the options it is handed, its arguments; and, where the core imports that kind
// itself (TFLite, ONNX, NNEF, MMdnn IR and own model files), the core's importer, constructed
// from the path and the same arguments, each its option's member of DriverOptions. The core
// driver constructs the latter, the Python driver's get_importer the former: both choose from the
// same rows and hand over the same options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/import/result.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"

namespace oxa::driver {

// Printed when an MMdnn IR graph has no weight file beside it.
inline constexpr std::string_view kNoWeights = "Warning! No weights were found. Converting without weights.";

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
  // The graph inputs that left only their batch open, which took the importer's batch.
  virtual std::vector<std::string> open_batch_inputs() { return {}; }
  // The shape the model gives `tensor`, every extent known (a cut input's, for the note of a failed
  // import); nullopt where it gives none.
  virtual std::optional<std::vector<int64_t>> declared_shape(const std::string& tensor) { return std::nullopt; }
  // The end of the import, once its graph is taken (kept) or not (the run or the driver's checks
  // of its outputs failed): an importer that keeps a log of the operations it could not import
  // says where it is, or removes the log that the failed import made (the error names them all).
  virtual void kept() {}
  virtual void dropped() noexcept {}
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
    if constexpr (requires { lift_.budget(); }) return lift_.budget();
    else return nullptr;
  }
  std::vector<std::string> defaulted_inputs() override {
    if constexpr (requires { lift_.defaulted_inputs(); }) return lift_.defaulted_inputs();
    else return {};
  }
  std::vector<std::string> open_batch_inputs() override {
    if constexpr (requires { lift_.open_batch_inputs(); }) return lift_.open_batch_inputs();
    else return {};
  }
  std::optional<std::vector<int64_t>> declared_shape(const std::string& tensor) override {
    if constexpr (requires { lift_.declared_shape(tensor); }) return lift_.declared_shape(tensor);
    else return std::nullopt;
  }

 private:
  Lift lift_;
};

// An option handed to the package's importer: by position (no keyword), or by a keyword, which is
// the option's name unless the importer calls it otherwise.
struct ImporterArg {
  const OptionRow* option = nullptr;
  std::string_view keyword = {};
};

struct ImporterRow {
  InputKind kind;
  // The package's importer: class `name` of module `module`, constructed with the path and
  // `args`; without a module, the driver's route method `name`, called with the path and `args`.
  std::string_view module;
  std::string_view name;
  std::span<const ImporterArg> args;
  // The core's importer for a path of this kind, not yet run, made from the path and the values
  // of `args` (importers.cc, from_args); null when only a route converts it.
  std::unique_ptr<Importer> (*make)(const std::string& path, const DriverOptions& options) = nullptr;
  // The model, as the lines about it say: "a TFLite model".
  std::string_view what = {};
};

// The rows of the kinds of a path, in the order of InputKind; and the row of `kind` (Unknown has
// none: nullptr).
std::span<const ImporterRow> importer_rows();
const ImporterRow* importer_row(InputKind kind);
// The row for a model held in memory: the package's route for bytes (read as TFLite) and a
// TensorFlow GraphDef. The core reads bytes with tflite_importer.
const ImporterRow& in_memory_importer_row();

// The core's importer of TFLite bytes held in memory, handed the arguments of the in-memory row
// that the core holds.
std::unique_ptr<Importer> tflite_importer(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          const DriverOptions& options);

// Options that change nothing for the model at hand, each said in one line. Judged for the kinds
// the core imports (the rows with `make`): a route through an outside framework reads options of
// its own.
//  - warn_options_unread, once the importer is chosen: an option that only some importers read
//    (its row's `applies`), set otherwise than its default (or, for an option the core does not
//    hold, plug-ins or calibration samples, where `given` says it was given), that the importer of
//    `row` does not take: "WARNING: quantize does nothing for a TFLite model: it quantises …".
//  - warn_after_import, once the import has ended: default_shape given to an ONNX model none of
//    whose inputs it was applied to (`defaulted` is empty: each input declares its extents, or
//    leaves only its batch open, `open_batch`, which the line names with what sets the batch); a
//    TFLite model whose input's shape holds an open extent (-1), which the line names with what a
//    TFLite file allows (`inputs`: the graph's inputs).
void warn_options_unread(const ImporterRow& row, const DriverOptions& options,
                         const std::function<bool(const OptionRow&)>& given = {});
void warn_after_import(const ImporterRow& row, const DriverOptions& options, const Graph& graph,
                       const std::vector<std::string>& inputs, const std::vector<std::string>& defaulted,
                       const std::vector<std::string>& open_batch);

// Prints kNoWeights when the MMdnn IR graph `prefix` has no weight file (a regular file
// <prefix>.npy) beside it, on one line with what follows: the weights are then random values.
// The core's MMdnn importer and the Python package's MMdnn route say it alike.
void warn_without_weights(const std::string& prefix);

// The kinds of input the core does not import by itself: those converted through an outside
// framework (TensorFlow, MMdnn …), whose rows have no `make`. The probes decide the kinds that
// need a look at the disk.
class ImporterRoutes : public ModelProbes {
 public:
  // The importer for `path` of `kind` (a kind whose row has no `make`).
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

}  // namespace oxa::driver
