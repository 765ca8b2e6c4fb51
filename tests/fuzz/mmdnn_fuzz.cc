// libFuzzer target for the MMdnn IR readers: the first byte chooses the graph reader (and an
// import of what it reads) or the weight-file reader; any input must end in a result or in one
// of the core's exceptions.
//   mmdnn_fuzz -max_len=65536 <corpus dir>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/mmdnn/weight_file.h"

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
  if (size == 0) return 0;
  try {
    if (data[0] & 1) {
      oxa::mmdnn::parse_weight_file(data + 1, size - 1);
    } else {
      oxa::mmdnn::Irlift ir(oxa::mmdnn::parse_graph(data + 1, size - 1), {});
      ir.run();
    }
  } catch (const oxa::Error&) {
  }
  return 0;
}
