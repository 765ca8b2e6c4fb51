// libFuzzer target for the road of an ONNX model: option head + model bytes -> import (layout,
// batch and cuts from the head) -> pipeline -> export, as the head asks (see road.h). Any input
// ends in one of the core's exceptions or in a file that passes the verifier.
//   onnx_fuzz -dict=tests/fuzz/onnx.dict <corpus dir>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/onnx/protolift.h"
#include "road.h"

using OnnxImporter = oxa::fuzz::Adapter<oxa::protolift::Protolift, oxa::protolift::Protolift::Result>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < oxa::fuzz::kHeadSize) return 0;
  auto model = std::make_shared<const std::vector<uint8_t>>(data + oxa::fuzz::kHeadSize, data + size);
  oxa::fuzz::run_road(data, size, [&](const oxa::fuzz::Road& road, const auto& cuts) -> std::unique_ptr<oxa::driver::Importer> {
    return std::make_unique<OnnxImporter>(model, "", road.input_format, road.batch,
                                          road.options.default_shape, cuts);
  });
  return 0;
}
