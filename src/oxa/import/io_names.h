// The names of an import's graph inputs and outputs, and of the cut a caller asked for
// (subgraph_names: the inputs and outputs of the part to import; empty when there is none). The
// importer fills them as it reads the model; callers may set them.
#pragma once

#include <utility>

#include "oxa/core/value.h"

namespace oxa::importer {

class IoNames {
 public:
  const StrList& input_names() const { return input_names_; }
  void set_input_names(StrList names) { input_names_ = std::move(names); }
  const StrList& output_names() const { return output_names_; }
  void set_output_names(StrList names) { output_names_ = std::move(names); }
  const StrList& trim_input_names() const { return trim_input_names_; }
  void set_trim_input_names(StrList names) { trim_input_names_ = std::move(names); }
  const StrList& trim_output_names() const { return trim_output_names_; }
  void set_trim_output_names(StrList names) { trim_output_names_ = std::move(names); }

 protected:
  StrList input_names_;
  StrList output_names_;
  StrList trim_input_names_;
  StrList trim_output_names_;
};

}  // namespace oxa::importer
