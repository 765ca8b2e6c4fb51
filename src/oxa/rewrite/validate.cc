/*
 * Compares each node's operands with its edges in both directions, then checks constants and
 * output names, collecting problems as text instead of throwing so that one run reports them all.
 */
#include "oxa/rewrite/validate.h"

#include <algorithm>

#include "oxa/rewrite/rewriter.h"

namespace oxa {

std::vector<std::string> validate_graph(const Graph& g, const StrList& outputs, const TensorDict* tensors) {
  std::vector<std::string> problems;
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    const Value* opv = d.find("op");
    const std::string* op = opv ? std::get_if<std::string>(opv) : nullptr;
    // A missing op and one that is no string count alike. The node's other checks are skipped,
    // since they read *op.
    if (!op) {
      problems.push_back("node '" + name + "' has no op");
      return;
    }
    const auto refs = operand_refs(g, name);
    for (const auto& [key, producer] : refs) {
      // Tested before the edge, so an absent producer gives one line, not two.
      if (!g.has_node(producer))
        problems.push_back("node '" + name + "' (" + *op + ") reads '" + producer + "' under '" + key +
                           "', which is no node");
      else if (!g.has_edge(producer, name))
        problems.push_back("node '" + name + "' (" + *op + ") reads '" + producer + "' under '" + key +
                           "', but no edge leads from it");
    }
    // The reverse direction finds an edge that outlived its operand; one operand naming the
    // predecessor is enough.
    for (const auto& p : g.predecessors(name))
      if (std::none_of(refs.begin(), refs.end(), [&](const auto& r) { return r.second == p; }))
        problems.push_back("the edge '" + p + "' -> '" + name + "' (" + *op + ") matches no operand");
    if (*op == "constant") {
      const Value* v = d.find("np_tensor");
      // Once `tensors` is given, a tensor still under "np_tensor" does not count as the value.
      const bool has_value = tensors ? tensors->contains(name) : v && std::holds_alternative<Tensor>(*v);
      if (!has_value)
        problems.push_back("constant '" + name + "' has no value" + (tensors ? " in tensor_dict" : ""));
    }
  });
  for (const auto& o : outputs)
    if (!g.has_node(o)) problems.push_back("the output '" + o + "' is no node");
  return problems;
}

}  // namespace oxa
