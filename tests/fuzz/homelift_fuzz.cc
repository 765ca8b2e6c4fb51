// libFuzzer target: any bytes given to the .oxa importer end in one of the core's exceptions or
// in a graph, never in a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/homelift/homelift.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    oxa::homelift::Homelift h(std::vector<uint8_t>(data, data + size));
    auto result = h.run();
    for (const auto& name : result.graph->nodes()) (void)result.graph->node(name).size();
  } catch (const oxa::Error&) {
  }
  return 0;
}
