// The steps that the TFLite translators share: the output tensor and its node name (Output, for
// every family), and for the element-wise and shape translators operand lookup, checked reads of
// constant parameter operands, generated names, and the storing of folded values (the layers with
// weights or windows add their own in ops_weighted_frame.h). Include only from
// src/oxa/tflite/ops_*.cc.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/node_data.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::tfl::frame {

// Output tensor j of the operator: its index, node name and element type.
struct Output {
  int64_t index;
  const std::string& name;  // the importer's name of the tensor, which outlives every translator
  DType dtype;
  const ::tflite::Tensor& tensor;  // the model's tensor, found once
};
Output output(const Flatlift& fl, const ::tflite::Operator& op, int64_t j = 0);

// Operand k: the node that holds it and that node's attributes, and, for a constant, the value
// its readers read (importer::read_value: a fused activation still on the node applied).
struct Operand {
  std::string name;
  NodeData* data;
  Tensor read = {};
  bool constant() const { return data->contains("np_tensor"); }
  bool quantised() const { return data->contains("quant_scale"); }
  const Tensor& value() const { return read; }
  const IntList& shape() const { return data->output_shape(); }
};
Operand operand(Flatlift& fl, const ::tflite::Operator& op, int64_t k);

// The operand's constant value flattened to ints; ValueError naming `node` and `what` when the
// operand holds no value or holds non-integer data.
IntList const_ints(const Operand& o, std::string_view node, std::string_view what);

// An axis from -rank to rank - 1 made non-negative; ValueError naming the node otherwise.
int64_t axis_in(int64_t axis, int64_t rank, std::string_view node, std::string_view what = "axis");

// A value computed here from operands that are all constants (the importer kit's constant fold,
// a step of this importer), and the storing of it on the node, converted to the node's datatype
// (store_folded also applies the node's fused activation to it).
class ConstantFold : public importer::ConstantFold<"tflite_fold:constant_fold"> {
  using Kit = importer::ConstantFold<"tflite_fold:constant_fold">;

 public:
  // The kit's conditions (Kit::may); those of a join of constants hold.
  bool may(ValueBudget& budget, int64_t bytes, bool real = true, bool divides = true, int64_t work = 0) {
    return may_join(budget, bytes, true, true, real, divides, work);
  }
  // A join of constant parts (a concatenation's): besides the kit's conditions, `same_storage`,
  // every part is stored as the result is (codes of a quantisation, or real values), and
  // `quantised_parts`, parts that are codes are joined under no activation.
  bool may_join(ValueBudget& budget, int64_t bytes, bool same_storage, bool quantised_parts, bool real = true,
                bool divides = true, int64_t work = 0) {
    check("same_storage", same_storage);
    check("quantised_parts", quantised_parts);
    return Kit::may(budget, bytes, real, divides, work);
  }
};
using importer::store_value;
void store_folded(NodeData& node, Tensor value, ConstantFold& fold);

// The real values, in float64, that the stored values `stored` of node `n` stand for: codes of its
// quantisation read as (code - zero point) * scale, anything else as it is (TFLite reads no
// parameters for real numbers).
Tensor real_values(const NodeData& n, const Tensor& stored);
// Real values as node `n` of element type `dtype` stores them (docs/format.md §2): codes of its
// quantisation (halves rounded away from zero, as TFLite rounds, and saturated), or the values
// themselves (an integer type truncates toward zero and saturates).
Tensor stored_values(const NodeData& n, const Tensor& real, DType dtype);

// Prints calc_not_implemented_message with the operator's name.
void not_implemented(const Flatlift& fl, const ::tflite::Operator& op);

// Whether a value-changing fold may run on operands that are all constants: `fold` may go on
// (ConstantFold::may) for a value of `bytes`, its operands and the node carrying no quantisation
// parameters (a fold on stored integers would ignore their scales), and `divides` (a division
// computed as the operator does). When it may not, prints the not-implemented line.
bool may_compute(const Flatlift& fl, const ::tflite::Operator& op, ConstantFold& fold, const NodeData& node,
                 std::initializer_list<const Operand*> operands, int64_t bytes, bool divides = true);


}  // namespace oxa::tfl::frame
