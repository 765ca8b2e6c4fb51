// libFuzzer target for the TFLite reader: any input must end in a clean import or in one of the
// core's exceptions, never in a crash, a sanitizer report or a hang.
//   tflite_fuzz -max_len=65536 <corpus dir of .tflite files>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/tflite/flatlift.h"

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
  auto bytes = std::make_shared<oxa::tfl::Bytes>(data, data + size);
  try {
    oxa::tfl::Flatlift fl(bytes);
    fl.run();
  } catch (const oxa::Error&) {
  }
  return 0;
}
