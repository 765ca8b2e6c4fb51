// The translator table of the ONNX importer: ONNX op type -> translator. Each op family registers
// its rows in its own file (ops_<family>.cc); the table is built once, in a fixed order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/onnx/protolift.h"

namespace oxa::protolift {

class OpTable {
 public:
  // Adds a row; a type registered twice is a logic error (AssertionError).
  void add(std::string_view op_type, Translator fn);
  Translator find(std::string_view op_type) const;
  const std::vector<TranslatorRow>& rows() const { return rows_; }

 private:
  std::vector<TranslatorRow> rows_;
  std::map<std::string, Translator, std::less<>> index_;
};

void register_elementwise(OpTable& t);  // element-wise arithmetic, activations, Constant

const OpTable& register_all();

}  // namespace oxa::protolift
