// The options of a conversion that passes read. The driver fills them from its option table:
// each of these fields is the pass side of one row (driver/options.h, `pass_member`).
#pragma once

#include <string>

namespace oxa::passes {

struct PassOptions {
  std::string panel_shuffle;  // empty: off
  bool force_quant_tensor = false;
  std::string transpose_conv_filter_datatype = "none";
  std::string input_type = "none";
  std::string output_type = "none";
};

}  // namespace oxa::passes
