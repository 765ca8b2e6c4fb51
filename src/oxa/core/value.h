// Value: what a node attribute holds (see NodeData). Int and float stay distinct: writers choose
// the data field of the model file by the kind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/core/dtype.h"
#include "oxa/core/tensor.h"

namespace oxa {

struct None {
  bool operator==(const None&) const { return true; }
};

using IntList = std::vector<int64_t>;
using FloatList = std::vector<double>;
using StrList = std::vector<std::string>;  // lists of node names
using IntPairList = std::vector<std::pair<int64_t, int64_t>>;

using Value = std::variant<None, std::string, int64_t, double, bool, IntList, FloatList, StrList,
                           IntPairList, Tensor, DType>;

// Name of the kind a value holds ("str", "int", "float", "bool", "int list", …), for messages.
const char* value_kind(const Value& v);

// Equality: same kind and same contents (tensors compare by dtype, shape and bytes).
bool value_equals(const Value& a, const Value& b);

// A short text form for messages and debugging prints, e.g. "[1, 2, 3]" or "'conv1'".
std::string value_repr(const Value& v);

}  // namespace oxa
