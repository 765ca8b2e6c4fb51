#include "oxa/driver/driver.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/notes.h"
#include "oxa/driver/options.h"
#include "oxa/homelift/homelift.h"
#include "oxa/import/unimported.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/nnef/textlift.h"
#include "oxa/onnx/protolift.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::driver {

void run_conversion(ConversionSteps& steps) {
  steps.clean_input();
  steps.check_input();
  steps.choose_importer();
  if (!steps.has_importer()) {
    ValueError e{std::string(kNoImporter)};
    if (std::string note = steps.input_note(); !note.empty()) e.add_note(std::move(note));
    throw e;
  }
  steps.run_importer();
  steps.hand_over();
}

std::unique_ptr<Importer> NoRoutes::route(InputKind kind, const std::string& path,
                                          const DriverOptions&) {
  throw ImportError("converting " + std::string(input_kind_name(kind)) + " models (" + path +
                    ") needs the lumeta_oxa Python package and the framework concerned");
}

std::unique_ptr<Importer> core_importer(InputKind kind, const std::string& path,
                                        const DriverOptions& options) {
  switch (kind) {
    case InputKind::TFLite:
      return std::make_unique<LiftImporter<tfl::Flatlift>>(tfl::Flatlift::read_file(path), "none", 1,
                                                           options.subgraph_names);
    case InputKind::OwnModel: return std::make_unique<LiftImporter<homelift::Homelift>>(path);
    case InputKind::Onnx:
      return std::make_unique<LiftImporter<protolift::Protolift>>(
          protolift::Protolift::read_file(path), path, options.onnx_input_format, 1, options.default_shape,
          options.subgraph_names);
    case InputKind::Nnef: return std::make_unique<LiftImporter<nnef::Textlift>>(path, options.nnef_format);
    case InputKind::Mmdnn: {
      // The probe found the prefix; should it be gone since, the importer says what is missing.
      const std::string prefix = mmdnn_prefix(path).value_or(path);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(prefix + ".npy", ec)) print_line(kNoWeights);
      return std::make_unique<LiftImporter<mmdnn::Irlift>>(prefix);
    }
    default: return nullptr;
  }
}

std::unique_ptr<Importer> tflite_importer(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          const DriverOptions& options) {
  return std::make_unique<LiftImporter<tfl::Flatlift>>(std::move(bytes), "none", 1, options.subgraph_names);
}

passes::PassOptions pass_options(const DriverOptions& o) {
  passes::PassOptions p;
  p.panel_shuffle = o.panel_shuffle.value_or("");
  p.force_quant_tensor = o.force_quant_tensor;
  p.transpose_conv_filter_datatype = o.transpose_conv_filter_datatype;
  p.input_type = o.input_type;
  p.output_type = o.output_type;
  return p;
}

bool OptionsGate::is_skipped(std::string_view key) {
  const auto& keys = options_.skip_optimizations;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool OptionsGate::is_true(std::string_view option) {
  const OptionRow* row = find_option(option);
  return row && option_truth(options_, *row);
}

bool OptionsGate::equals(std::string_view option, std::string_view literal) {
  const OptionRow* row = find_option(option);
  if (!row) return false;
  const auto value = option_text(options_, *row);
  return value && *value == literal;
}

Driver::Driver(std::string path, DriverOptions options, ImporterRoutes* routes)
    : input_(std::move(path)), options_(std::move(options)), routes_(routes) {
  check_options(options_);
  run_conversion(*this);
  routes_ = nullptr;
}

Driver::Driver(std::shared_ptr<const Bytes> tflite, DriverOptions options)
    : input_(std::move(tflite)), options_(std::move(options)) {
  if (!std::get<1>(input_)) throw ValueError("no TFLite bytes given");
  check_options(options_);
  run_conversion(*this);
}

Driver::Driver(std::unique_ptr<Importer> importer, DriverOptions options)
    : options_(std::move(options)), importer_(std::move(importer)) {
  if (!importer_) throw ValueError("no importer given");
  check_options(options_);
  run_conversion(*this);
}

void Driver::clean_input() {
  if (importer_) return;
  if (auto* path = std::get_if<std::string>(&input_)) *path = clean_filename(*path);
}

void Driver::choose_importer() {
  if (importer_) return;
  if (auto* bytes = std::get_if<1>(&input_)) {
    try {
      importer_ = tflite_importer(*bytes, options_);
    } catch (Error& e) {
      if (auto note = bytes_note(**bytes)) e.add_note(*note);
      throw;
    }
    return;
  }
  const std::string& path = std::get<std::string>(input_);
  NoRoutes none;
  ImporterRoutes& routes = routes_ ? *routes_ : none;
  InputKind kind = select_input_kind(path, routes);
  if (kind == InputKind::Unknown) return;
  try {
    importer_ = core_importer(kind, path, options_);
    if (!importer_) importer_ = routes.route(kind, path, options_);
  } catch (Error& e) {
    if (auto note = path_note(kind, path)) e.add_note(*note);
    throw;
  }
}

std::string Driver::input_note() {
  if (auto* path = std::get_if<std::string>(&input_)) return unmatched_input_note(*path);
  return {};
}

void Driver::run_importer() {
  // Every route ends the same way when an output cannot be computed: one error naming the output
  // and the operators that were not imported.
  importer::Recording recording;
  ImportResult r;
  try {
    r = importer_->run();
  } catch (Error& e) {
    if (auto inputs = importer_->defaulted_inputs(); !inputs.empty())
      e.add_note(default_shape_note(inputs, options_.default_shape));
    throw;
  }
  if (!r.graph) throw ValueError("the importer gave no graph");
  importer::require_outputs(*r.graph, r.outputs, &recording.record());
  graph_ = std::move(r.graph);
  orig_inputs_ = std::move(r.inputs);
  orig_outputs_ = std::move(r.outputs);
  budget_ = importer_->budget();
}

void Driver::hand_over() {
  populate_tensors(*graph_, *tensors_);
  if (!budget_) budget_ = ValueBudget::for_values(*tensors_);
}

passes::PassContext Driver::pass_context(const passes::PassOptions& options) {
  return passes::PassContext{*graph_, *tensors_, orig_inputs_, orig_outputs_, relabeled_, options, budget_};
}

void Driver::optimize() {
  if (optimized_) return;
  optimize_network();
  optimized_ = true;
}

void Driver::optimize_network() {
  OptionsGate gate(options_);
  run_pipeline(pipeline_steps(), gate, [&](const PipelineStep& step) {
    passes::PassOptions options = pass_options(options_);
    passes::PassContext ctx = pass_context(options);
    step.fn(ctx);
  });
}

}  // namespace oxa::driver
