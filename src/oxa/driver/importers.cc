#include "oxa/driver/importers.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/option_table.h"
#include "oxa/homelift/homelift.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/nnef/textlift.h"
#include "oxa/onnx/protolift.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::driver {

namespace {

consteval ImporterArg positional(std::string_view option) { return {option_row(option)}; }
consteval ImporterArg keyword(std::string_view option, std::string_view as = {}) {
  return {option_row(option), as.empty() ? option_row(option)->name : as};
}

// The arguments after the path.
constexpr std::array kTfliteRoute{positional("quantize"),    positional("subgraph_names"),
                                  positional("samples"),     positional("num_samples"),
                                  positional("model_input_type"), positional("quant_norm")};
constexpr std::array kFrozenGraphRoute{positional("quantize"),    positional("subgraph_names"),
                                       positional("samples"),     positional("num_samples"),
                                       positional("model_input_type"), positional("quant_norm"),
                                       positional("user_ops")};
constexpr std::array kMmdnnRoute{positional("user_ops")};
constexpr std::array kInMemoryRoute{positional("subgraph_names"), positional("user_ops")};
constexpr std::array kFlatlift{keyword("subgraph_names")};
constexpr std::array kProtolift{keyword("onnx_input_format", "input_format"), keyword("default_shape"),
                                keyword("subgraph_names"), keyword("model_input_type")};
constexpr std::array kTextlift{positional("nnef_format"), keyword("user_ops")};

std::unique_ptr<Importer> own_model(const std::string& path, const DriverOptions&) {
  return std::make_unique<LiftImporter<homelift::Homelift>>(path);
}

std::unique_ptr<Importer> tflite(const std::string& path, const DriverOptions& options) {
  return std::make_unique<LiftImporter<tfl::Flatlift>>(tfl::Flatlift::read_file(path), "none", 1,
                                                       options.subgraph_names);
}

std::unique_ptr<Importer> onnx(const std::string& path, const DriverOptions& options) {
  return std::make_unique<LiftImporter<protolift::Protolift>>(protolift::Protolift::read_file(path), path,
                                                              options.onnx_input_format, 1, options.default_shape,
                                                              options.subgraph_names);
}

std::unique_ptr<Importer> nnef_model(const std::string& path, const DriverOptions& options) {
  return std::make_unique<LiftImporter<nnef::Textlift>>(path, options.nnef_format);
}

// An MMdnn IR graph by its prefix or its folder.
std::unique_ptr<Importer> mmdnn_model(const std::string& path, const DriverOptions&) {
  // The probe found the prefix; should it be gone since, the importer says what is missing.
  const std::string prefix = mmdnn_prefix(path).value_or(path);
  warn_without_weights(prefix);
  return std::make_unique<LiftImporter<mmdnn::Irlift>>(prefix);
}

using K = InputKind;

constexpr std::array<ImporterRow, 11> kImporters{{
    {K::Keras, nullptr, {}, "import_keras_model", kTfliteRoute},
    {K::SavedModel, nullptr, {}, "import_saved_model", kTfliteRoute},
    {K::OwnModel, own_model, "lumeta_oxa.homelift", "Homelift", {}},
    {K::FrozenGraph, nullptr, {}, "import_tf_1_x_model", kFrozenGraphRoute},
    {K::TFLite, tflite, "lumeta_oxa.flatlift", "Flatlift", kFlatlift},
    {K::Onnx, onnx, "lumeta_oxa.protolift", "Protolift", kProtolift},
    {K::PyTorch, nullptr, {}, "import_pytorch_model", kMmdnnRoute},
    {K::Nnef, nnef_model, "lumeta_oxa.textlift", "Textlift", kTextlift},
    {K::Mmdnn, mmdnn_model, {}, "import_mmdnn_model", kMmdnnRoute},
    {K::Mxnet, nullptr, {}, "import_mxnet_model", kMmdnnRoute},
    {K::Caffe, nullptr, {}, "import_caffe_model", kMmdnnRoute},
}};

constexpr ImporterRow kInMemory{K::Unknown, nullptr, {}, "import_binary_model", kInMemoryRoute};

}  // namespace

std::span<const ImporterRow> importer_rows() { return kImporters; }

const ImporterRow* importer_row(InputKind kind) {
  for (const auto& row : kImporters)
    if (row.kind == kind) return &row;
  return nullptr;
}

const ImporterRow& in_memory_importer_row() { return kInMemory; }

std::unique_ptr<Importer> tflite_importer(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          const DriverOptions& options) {
  return std::make_unique<LiftImporter<tfl::Flatlift>>(std::move(bytes), "none", 1, options.subgraph_names);
}

void warn_without_weights(const std::string& prefix) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(prefix + ".npy", ec)) return;
  print_line(kNoWeights);
  print_line("WARNING: '" + prefix + ".npy' is missing, so the filters, biases and statistics get random values: "
             "the file has the model's structure, not its values. Put the weight file beside '" + prefix +
             ".pb' to convert the model's weights.");
}

std::unique_ptr<Importer> NoRoutes::route(InputKind kind, const std::string& path, const DriverOptions&) {
  throw ImportError("converting " + std::string(input_kind_name(kind)) + " models (" + path +
                    ") needs the lumeta_oxa Python package and the framework concerned");
}

}  // namespace oxa::driver
