// Operations that the model file has no layer type for. Their writers write the type `none`,
// which tells the engine nothing (format.md §5.5), so an importer never hands them on: it writes
// the ones that typed layers compute exactly with those layers, through the expansions below, and
// refuses the others (sin, cos) with refuse_untyped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "oxa/core/graph.h"

namespace oxa::importer {

// How an importer adds the nodes of an expansion.
struct Expansion {
  Graph& g;
  // A free node name for a hint, by the importer's own rule for the names it makes up.
  std::function<std::string(const std::string&)> name;
  // Keys every computed node carries besides op, its operands and output_shape (a datatype …).
  NodeData node_keys;
  // Keys every constant carries besides op, output_shape and np_tensor.
  NodeData constant_keys;
  // The element type of the constants.
  DType constant_dtype = DType::Float32;
};

// Each expansion adds its nodes in order, the last one named `out` (with output_shape `shape`,
// that of x), reading x under the operand keys of its op.

// neg(x) = x · (−1).
void emit_neg(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape);

// elu(x) = relu(x) + alpha · (exp(m) − 1) with m = min(x, 0) = −relu(−x), the last term written
// 2 alpha · tanh(m / 2) / (1 − tanh(m / 2)), which keeps the digits of a small m.
void emit_elu(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape, double alpha);

// hard_swish(x) = x · relu6(x + 3) / 6 (names <out>_lx_3, _lx_plus_3, _lx_relu6, _lx_6, _lx_div6
// for the steps before the last).
void emit_hard_swish(const Expansion& e, const std::string& out, const std::string& x, const IntList& shape);

// add_n(v0, v1, …, vn) = ((v0 + v1) + …) + vn; a single operand is v0 + 0. ValueError for none.
void emit_add_n(const Expansion& e, const std::string& out, const StrList& values, const IntList& shape);

// ValueError "<op> '<node>' cannot be converted: the model file has no layer type for <what>, and
// typed layers do not compute it exactly", for an operation no expansion writes.
[[noreturn]] void refuse_untyped(std::string_view op, std::string_view node, std::string_view what);

}  // namespace oxa::importer
