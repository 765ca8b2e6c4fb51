/*
 * Adds a translated node to the graph together with the edges from its operands, and checks
 * constants used as extents. The emit overloads differ in where the operand names come from, and
 * all end in add_with_edges, which holds the rules on order and on missing operands.
 */
#include "oxa/import/frame.h"

#include <cstdint>

#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"

namespace oxa::importer {

namespace {

template <class Names>
NodeData& add_with_edges(Graph& g, const std::string& name, NodeData data, const Names& operands,
                         MissingOperand missing) {
  // A separate pass before any change, so a KeyError leaves the graph as it was.
  if (missing == MissingOperand::Refuse)
    for (const auto& o : operands)
      if (!g.has_node(o)) throw KeyError(std::string(o));
  // Added before its operands, so a bare operand comes later in node order. The reference is
  // returned after more nodes may have been added, which relies on the graph keeping it valid.
  NodeData& added = g.add_node(name, std::move(data));
  for (const auto& o : operands) {
    // Refused operands were all found above; present ones are known to be nodes.
    if (missing == MissingOperand::Bare && !g.has_node(o)) g.add_node(std::string(o));
    g.add_edge(o, name);
  }
  return added;
}

}  // namespace

NodeData& emit(Graph& g, const std::string& name, NodeData data, const std::vector<std::string>& operands,
               MissingOperand missing) {
  return add_with_edges(g, name, std::move(data), operands, missing);
}

NodeData& emit(Graph& g, const std::string& name, NodeData data, std::initializer_list<std::string_view> operands,
               MissingOperand missing) {
  return add_with_edges(g, name, std::move(data), operands, missing);
}

NodeData& emit(Graph& g, const std::string& name, NodeData data, const std::vector<std::string>& operands) {
  return emit(g, name, std::move(data), operands, MissingOperand::Refuse);
}

// The names are copied out of `data` first, because the final call moves `data` away.
NodeData& emit(Graph& g, const std::string& name, NodeData data) {
  std::vector<std::string> operands;
  auto take = [&](const Value& v, bool any_name) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (any_name || g.has_node(*s)) operands.push_back(*s);
    } else if (const auto* l = std::get_if<StrList>(&v)) {
      for (const auto& s : *l)
        if (any_name || g.has_node(s)) operands.push_back(s);
    }
  };
  const Value* op = data.find("op");
  const auto* op_name = op ? std::get_if<std::string>(op) : nullptr;
  if (const OpInfo* info = op_name ? find_op(*op_name) : nullptr) {
    operands.reserve(info->operands.size());
    // Names are taken here without asking whether they are nodes, so a missing operand gets the
    // KeyError instead of silently losing its edge. In the other branch a string such as "same"
    // counts only if a node has that name.
    for (std::string_view key : info->operands)
      if (const Value* v = data.find(key)) take(*v, true);
  } else {
    // An op outside the vocabulary (a plug-in's): every name of a node it holds is an operand.
    for (const auto& [key, v] : data)
      if (key != "op") take(v, false);
  }
  return emit(g, name, std::move(data), operands);
}

IntList extents(const IntList& values, const std::string& what) {
  // Both ends are allowed: 2147483647 passes and 2147483648 is refused. Negative values such as -1
  // pass too, so callers needing a sign check make their own.
  for (int64_t x : values)
    if (x < INT32_MIN || x > INT32_MAX)
      throw ValueError(what + " holds " + std::to_string(x) + ", outside the range of tensor extents");
  return values;
}

IntList extents(const Tensor& value, const std::string& what) { return extents(value.to_ints(), what); }

}  // namespace oxa::importer
