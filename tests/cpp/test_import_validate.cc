// Every importer leaves a sound graph: validate_graph holds after the import of each shared
// model, after the driver's hand-over of the constants, and after the own-model-file importer
// reads a converted model back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/driver.h"
#include "oxa/export/exporter.h"
#include "oxa/homelift/homelift.h"
#include "oxa/rewrite/validate.h"
#include "oxa/tflite/flatlift.h"

namespace oxa {
namespace {

using ::testing::IsEmpty;

std::filesystem::path models_dir() { return test::shared_models_dir(); }

using test::Quiet;

std::vector<std::filesystem::path> shared_tflite_models() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(models_dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == ".tflite") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImportValidate, EveryImportOfTheSharedModelsLeavesASoundGraph) {
  Quiet q;
  const auto models = shared_tflite_models();
  if (models.empty()) GTEST_SKIP() << "shared models not found at " << models_dir();
  std::size_t imported = 0;
  for (const auto& path : models) {
    SCOPED_TRACE(path.string());
    // The importer alone (constants still under np_tensor). A model with an operator the
    // importer does not convert is refused as a whole; it has no graph to check.
    tfl::Flatlift::Result result;
    try {
      result = tfl::Flatlift(tfl::Flatlift::read_file(path.string())).run();
    } catch (const Error&) {
      continue;
    }
    ++imported;
    EXPECT_THAT(validate_graph(*result.graph, result.outputs), IsEmpty());
    // The driver's import and hand-over (constants in tensor_dict).
    driver::Driver d(path.string());
    EXPECT_THAT(validate_graph(*d.graph(), d.orig_outputs(), d.tensors().get()), IsEmpty());
  }
  EXPECT_GE(imported, models.size() / 2);
}

TEST(ImportValidate, ModelReadBackByTheOwnFileImporterIsSound) {
  Quiet q;
  const auto path = models_dir() / "mobilenet_v1_0.25_128_quant.tflite";
  if (!std::filesystem::is_regular_file(path)) GTEST_SKIP() << "shared models not found at " << models_dir();
  driver::Driver d(path.string());
  d.optimize();
  StaticHost host(DriverData{d.graph(), d.tensors(), d.orig_inputs(), d.orig_outputs()});
  ExportOptions options;
  options.name = "net";
  Exporter exporter(host, options);
  auto builder = exporter.run();
  auto out = builder->output();
  auto result = homelift::Homelift(std::vector<uint8_t>(out.begin(), out.end())).run();
  EXPECT_THAT(validate_graph(*result.graph, result.outputs), IsEmpty());
}

}  // namespace
}  // namespace oxa
