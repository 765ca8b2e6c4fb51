// libFuzzer target for the whole road of a TFLite model: bytes -> import -> pipeline -> export.
// Any input must end in one of the core's exceptions or in a model file that passes the
// FlatBuffers verifier; never in a crash, a sanitizer report, a hang or an unverifiable file.
//   convert_fuzz -max_len=65536 <corpus dir of .tflite files>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/driver.h"
#include "oxa/export/exporter.h"

namespace {

class NullConsole : public oxa::Console {
 public:
  void print_line(std::string_view) override {}
  std::string read_line() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = (oxa::set_console(std::make_shared<NullConsole>()), true);
  (void)quiet;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  std::vector<uint8_t> out;
  try {
    oxa::driver::Driver d(bytes);
    d.optimize();
    oxa::StaticHost host(oxa::DriverData{d.graph(), d.tensors(), d.orig_inputs(), d.orig_outputs(), d.budget()});
    oxa::ExportOptions options;
    options.name = "fuzz";
    oxa::Exporter exporter(host, options);
    auto builder = exporter.run();
    auto span = builder->output();
    out.assign(span.begin(), span.end());
  } catch (const oxa::Error&) {
    return 0;
  }
  if (!oxa::verify_model(out)) {
    std::fprintf(stderr, "convert_fuzz: the exported model fails the verifier\n");
    std::abort();
  }
  return 0;
}
