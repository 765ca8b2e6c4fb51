// What several C++ tests share: a console that keeps what the code prints, where the shared
// real models are, NNEF tensor files written byte by byte, and entries of a node's quantisation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/quantisation.h"

namespace oxa::test {

// Silences and keeps what the code under test prints, for the life of the object.
struct Quiet {
  std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
  std::shared_ptr<Console> previous = set_console(console);
  ~Quiet() { set_console(previous); }
};

// The folder of the shared models of one format ("tflite", …): in the folder LUMETA_OXA_MODELS
// names, where it is set (as for the Python tests and make demo), else in shared/models beside the
// project.
inline std::filesystem::path shared_models_dir(const std::string& format = "tflite") {
  if (const char* given = std::getenv("LUMETA_OXA_MODELS"); given && *given) return std::filesystem::path(given) / format;
  return std::filesystem::path(OXA_SOURCE_DIR).parent_path() / "shared" / "models" / format;
}

// An NNEF tensor file: the 128-byte header (magic, version 1.0, the payload's length, the rank,
// the extents, the bits per item, the item code and its two parameters), then the payload.
inline std::vector<uint8_t> nnef_tensor_file(uint32_t code, uint32_t bits, std::vector<uint32_t> shape,
                                             const std::vector<uint8_t>& payload, uint32_t param0 = 0,
                                             uint32_t param1 = 0) {
  std::vector<uint8_t> h(128, 0);
  auto put = [&](std::size_t at, uint32_t v) { for (int k = 0; k < 4; ++k) h[at + k] = uint8_t(v >> (8 * k)); };
  h[0] = 0x4E;
  h[1] = 0xEF;
  h[2] = 1;
  put(4, static_cast<uint32_t>(payload.size()));
  put(8, static_cast<uint32_t>(shape.size()));
  for (std::size_t k = 0; k < shape.size(); ++k) put(12 + 4 * k, shape[k]);
  put(44, bits);
  put(48, code);
  put(52, param0);
  put(56, param1);
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

// The values' bytes in memory order (the test machines are little-endian).
template <class T>
std::vector<uint8_t> le_bytes(std::vector<T> v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// An entry of a node's quantisation, for a map a test makes whole, as core's writer makes it (an
// entry of such a key written otherwise does not compile: NodeData::Key).
inline NodeData::Entry quant_entry(std::string_view key, Value v) {
  NodeData d;
  set_quant_key(d, key, std::move(v));
  return *std::as_const(d).begin();
}

}  // namespace oxa::test
