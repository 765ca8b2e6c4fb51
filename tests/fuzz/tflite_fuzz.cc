// libFuzzer target for the road of a TFLite model: option head + model bytes -> import (layout,
// batch and cuts from the head) -> pipeline -> export, as the head asks (see road.h). Any input
// ends in one of the core's exceptions or in a file that passes the verifier.
//   tflite_fuzz -max_len=65536 <corpus dir of headed .tflite files>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/tflite/flatlift.h"
#include "road.h"

using TfliteImporter = oxa::fuzz::Adapter<oxa::tfl::Flatlift, oxa::tfl::Flatlift::Result>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < oxa::fuzz::kHeadSize) return 0;
  auto model = std::make_shared<const oxa::tfl::Bytes>(data + oxa::fuzz::kHeadSize, data + size);
  oxa::fuzz::run_road(data, size, [&](const oxa::fuzz::Road& road, const auto& cuts) -> std::unique_ptr<oxa::driver::Importer> {
    return std::make_unique<TfliteImporter>(model, road.input_format, road.batch, cuts);
  });
  return 0;
}
