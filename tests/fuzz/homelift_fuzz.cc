// libFuzzer target for the road of an .oxa model: option head + model bytes -> import ->
// pipeline -> export, as the head asks (see road.h). Any input ends in one of the core's
// exceptions or in a file that passes the verifier; never in a crash or a sanitizer report.
//   homelift_fuzz -dict=tests/fuzz/oxa.dict <corpus dir>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxa/homelift/homelift.h"
#include "road.h"

using HomeliftImporter = oxa::fuzz::Adapter<oxa::homelift::Homelift, oxa::homelift::ImportResult>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  oxa::fuzz::run_road(data, size, [&](const oxa::fuzz::Road&, const auto& cuts) -> std::unique_ptr<oxa::driver::Importer> {
    if (!cuts.empty()) return nullptr;
    return std::make_unique<HomeliftImporter>(std::vector<uint8_t>(data + oxa::fuzz::kHeadSize, data + size));
  });
  return 0;
}
