#include "oxa/driver/driver.h"

#include <algorithm>

#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/options.h"
#include "oxa/homelift/homelift.h"
#include "oxa/import/unimported.h"
#include "oxa/onnx/protolift.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::driver {

void run_conversion(ConversionSteps& steps) {
  steps.clean_input();
  steps.check_input();
  steps.choose_importer();
  if (!steps.has_importer()) throw ValueError(std::string(kNoImporter));
  steps.run_importer();
  steps.hand_over();
}

namespace {

// A choice option as the Python driver shows it in its refusal (the value's repr).
std::string shown(std::string_view value) { return "'" + std::string(value) + "'"; }

}  // namespace

void check_options(const DriverOptions& o) {
  check_choice("input_type", o.input_type, shown(o.input_type), accepted_input_types());
  check_choice("output_type", o.output_type, shown(o.output_type), accepted_output_types());
  warn_inert_activation_datatype(o.activation_datatype, shown(o.activation_datatype));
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
  if (option == "panel_shuffle") return options_.panel_shuffle && !options_.panel_shuffle->empty();
  if (option == "quant_tensor") return options_.quant_tensor;
  if (option == "quant_channel") return options_.quant_channel;
  if (option == "force_quant_tensor") return options_.force_quant_tensor;
  if (option == "quantize") return options_.quantize;
  return false;
}

bool OptionsGate::equals(std::string_view option, std::string_view literal) {
  const std::string* value = nullptr;
  if (option == "input_type") value = &options_.input_type;
  else if (option == "output_type") value = &options_.output_type;
  else if (option == "activation_datatype") value = &options_.activation_datatype;
  else if (option == "transpose_conv_filter_datatype") value = &options_.transpose_conv_filter_datatype;
  else if (option == "onnx_input_format") value = &options_.onnx_input_format;
  else if (option == "nnef_format") value = &options_.nnef_format;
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
    importer_ = tflite_importer(*bytes, options_);
    return;
  }
  const std::string& path = std::get<std::string>(input_);
  NoRoutes none;
  ImporterRoutes& routes = routes_ ? *routes_ : none;
  InputKind kind = select_input_kind(path, routes);
  if (kind == InputKind::Unknown) return;
  importer_ = core_importer(kind, path, options_);
  if (!importer_) importer_ = routes.route(kind, path, options_);
}

void Driver::run_importer() {
  // Every route ends the same way when an output cannot be computed: one error naming the output
  // and the operators that were not imported.
  importer::Recording recording;
  ImportResult r = importer_->run();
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
