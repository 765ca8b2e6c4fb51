// libFuzzer target: any bytes given to the NNEF reader, as a document (then shape inference) or
// as a tensor file, end in a ValueError or in a result, never in a crash, a hang or an
// out-of-bounds read. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/nnef/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    if (data[0] & 1) {
      auto doc = oxa::nnef::parse_document(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      oxa::nnef::infer_shapes(doc);
    } else {
      auto t = oxa::nnef::read_tensor_file(std::vector<uint8_t>(data + 1, data + size));
      (void)t.to_doubles();
    }
  } catch (const oxa::Error&) {
  }
  return 0;
}
