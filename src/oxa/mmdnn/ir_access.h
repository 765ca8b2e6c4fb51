// What the MMdnn IR translators share: the generated IR messages, typed attribute readers and the
// translator registration of each op family. Included only by the importer's own sources.
#pragma once

#include <string>
#include <string_view>

#include "oxa/core/errors.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/schema/mmdnn_ir.pb.h"

namespace oxa::mmdnn {

// ---- Attribute readers. An absent attribute gives the default; an attribute holding another
// member of the value than the one asked for is a ValueError naming the node and the attribute.
const AttrValue* find_attr(const NodeDef& node, std::string_view key);
int64_t attr_int(const NodeDef& node, std::string_view key, int64_t dflt);
double attr_float(const NodeDef& node, std::string_view key, double dflt);
bool attr_bool(const NodeDef& node, std::string_view key, bool dflt);
// The byte string `s`; empty when absent.
std::string attr_bytes(const NodeDef& node, std::string_view key);
// The integers of `list.i`; empty when absent.
IntList attr_ints(const NodeDef& node, std::string_view key);
// A float that must be present (KeyError naming the attribute otherwise).
double require_float(const NodeDef& node, std::string_view key);

// ---- Op families: each registers its translators in its own file.
struct IrRow {
  std::string_view op;
  IrTranslator fn;
};
void register_graph_ops(std::vector<IrRow>& rows);        // ops_graph.cc
void register_elementwise_ops(std::vector<IrRow>& rows);  // ops_elementwise.cc
void register_weighted_ops(std::vector<IrRow>& rows);     // ops_weighted.cc

// Shared by several families.
void import_Reshape(Irlift& ir, const NodeDef& node);
void import_Softmax(Irlift& ir, const NodeDef& node);

// Raises ShapePropagationError at `node` after adding it bare with edges from `inputs`.
[[noreturn]] void shape_failure(Irlift& ir, const std::string& node, const std::vector<std::string>& inputs);

}  // namespace oxa::mmdnn
