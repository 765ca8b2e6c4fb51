// MMdnn IR translators of the reshape family: squeeze, expand-dims and transpose. Each checks
// its operands' shapes before it adds its node; a failed check adds the node bare, with the edge
// from its input, and raises ShapePropagationError. Constant operands (an axis, a permutation)
// are read, never removed: a producer that nothing else reads goes with the isolated nodes after
// the import.
#include <algorithm>

#include "oxa/core/console.h"
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {
namespace {

void import_Squeeze(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  const IntList dims = Attrs(node).read.get_ints("squeeze_dims", {});
  IntList out;
  if (dims.empty()) {
    for (int64_t d : in_shape)
      if (d != 1) out.push_back(d);
  } else {
    std::vector<bool> selected(rank, false);
    for (int64_t a : dims) {
      const int64_t axis = a < 0 ? a + rank : a;  // negative axes count from the end
      if (axis < 0 || axis >= rank || in_shape[axis] != 1) shape_failure(ir, n, {input});
      selected[axis] = true;
    }
    for (int64_t i = 0; i < rank; ++i)
      if (!selected[i]) out.push_back(in_shape[i]);
  }
  importer::emit(*ir.nxgraph, n, {{"op", std::string("reshape")}, {"input", input}, {"shape", out},
                                  {"output_shape", out}, {"maintain_format", false}});
}

void import_ExpandDims(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const Tensor& axis_value = ir.get_node_from_graph(node, 1).get_tensor("np_tensor");
  if (axis_value.size() < 1) throw ValueError("the axis of ExpandDims node '" + n + "' is empty");
  const int64_t axis = axis_value.to_ints()[0];
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (axis < -(rank + 1) || axis > rank) {
    print_line("Invalid axis in Expand Dims");
    shape_failure(ir, n, {input});
  }
  shape.insert(shape.begin() + (axis >= 0 ? axis : axis + rank + 1), 1);
  importer::emit(*ir.nxgraph, n, {{"op", std::string("reshape")}, {"input", input}, {"shape", shape},
                                  {"output_shape", shape}, {"maintain_format", true}});
}

void import_Transpose(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList axes = ir.get_node_from_graph(node, 1).get_tensor("np_tensor").to_ints();
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  // The permutation must name every dimension of the input once (negative entries count from the
  // end).
  IntList out;
  std::vector<bool> seen(rank, false);
  if (static_cast<int64_t>(axes.size()) != rank) shape_failure(ir, n, {input});
  for (int64_t a : axes) {
    const int64_t axis = a < 0 ? a + rank : a;
    if (axis < 0 || axis >= rank || seen[axis]) shape_failure(ir, n, {input});
    seen[axis] = true;
    out.push_back(in_shape[axis]);
  }
  importer::emit(*ir.nxgraph, n, {{"op", std::string("transpose")}, {"input", input}, {"axes", axes},
                                  {"output_shape", out}});
}

}  // namespace

void register_shape_ops(IrTable& t) {
  t.add("Squeeze", import_Squeeze);
  t.add("ExpandDims", import_ExpandDims);
  t.add("Transpose", import_Transpose);
}

}  // namespace oxa::mmdnn
