// What the MMdnn IR translators share: the generated IR messages, typed attribute readers and the
// translator table (op_table.h). Included only by the importer's own sources.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/import/attrs.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/mmdnn/op_table.h"
#include "oxa/schema/mmdnn_ir.pb.h"

namespace oxa::mmdnn {

// ---- Attributes. The IR attribute map of a node as a NodeData (i -> int, f -> float, b -> bool,
// s -> str holding the bytes, list -> the list of its filled member), read through the importer
// kit's checked reader. Shapes and tensors stay in the message (find_attr).
const AttrValue* find_attr(const NodeDef& node, std::string_view key);
struct Attrs {
  explicit Attrs(const NodeDef& node);
  Attrs(const Attrs&) = delete;
  NodeData data;
  importer::AttrReader read;
  bool flag(std::string_view key) const { return read.get_int(key, 0) != 0; }
};

// Shared by several families.
void import_Reshape(Irlift& ir, const NodeDef& node);
void import_Softmax(Irlift& ir, const NodeDef& node);

// The positions of a node's operands: its inputs other than control inputs ("^n").
std::vector<int> operand_positions(const NodeDef& node);

// The IR's attribute form of an operation whose operand at input `index` (an axis list, a
// permutation, padding amounts …) this importer reads from a constant input: when the node has no
// operand there and carries one of `attrs`, a ValueError naming the node and the attributes.
void refuse_attribute_form(const NodeDef& node, int index, std::initializer_list<std::string_view> attrs);

// A float16 value (a weight, a constant) as float32, exactly: the model file holds no float16
// values. Other values come back as they are. `what` names the value for the conversion's budget.
Tensor widened(Irlift& ir, const Tensor& t, const std::string& what);

// Raises ShapePropagationError at `node` after adding it bare with edges from `inputs`; `reason`
// says which check failed (the error's note and the check's AssertionError).
[[noreturn]] void shape_failure(Irlift& ir, const std::string& node, const std::vector<std::string>& inputs,
                                const std::string& reason);

}  // namespace oxa::mmdnn
