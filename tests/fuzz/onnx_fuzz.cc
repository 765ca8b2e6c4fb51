// libFuzzer target: any bytes given to the ONNX importer end in one of the core's exceptions or
// in a graph, never in a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/onnx/protolift.h"

namespace {
// Printed lines go nowhere: a run prints for every input.
class Silent : public oxa::Console {
 public:
  void print_line(std::string_view) override {}
  std::string read_line() override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto quiet = oxa::set_console(std::make_shared<Silent>());
  try {
    oxa::protolift::Protolift p(std::make_shared<std::vector<uint8_t>>(data, data + size), "", "nchw");
    auto result = p.run();
    for (const auto& name : result.graph->nodes()) (void)result.graph->node(name).size();
  } catch (const oxa::Error&) {
  }
  return 0;
}
