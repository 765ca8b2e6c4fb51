// Graph: the intermediate graph every importer builds, every pass rewrites and the exporter
// reads. A directed graph with string keys that behaves like networkx 2.8's OrderedDiGraph:
//  - node order and each node's predecessor/successor order are insertion order;
//  - add_node on an existing node merges the attributes and keeps its place;
//  - add_edge of an existing edge does nothing (one edge per pair);
//  - removing a node removes its edges;
//  - relabel (in place) moves each renamed node to the end of the node order and re-adds its
//    edges, out-edges first, then in-edges, exactly as networkx.relabel_nodes(copy=False);
//  - topological_sort yields networkx 2.8's order (generation by generation, the zero
//    in-degree nodes of each generation in the order they were found).
// Unlike networkx, add_edge with a missing end is an error (KeyError naming the node).
// Nodes live at stable addresses: a NodeData& stays valid while other nodes come and go.
// Const is not read-only: the walks (has_path, ancestors, descendants, count_ancestors, reaching,
// reachable_from, topological_sort) write scratch marks kept in the nodes, and nodes_with_op
// files nodes by op as it goes. A Graph, const or not, is for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/node_data.h"

namespace oxa {

class ValueBudget;

// Hash for unordered maps keyed by std::string that are looked up with std::string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The nodes in an order, by handle rather than by copied name: each node's name and attribute
// map, at the node's own (stable) address, so valid while the node stays and keeps its name; and
// each node's predecessors as positions in the same order (in predecessors() order), so that a
// walk over it maps neighbours to positions without looking names up.
struct NodeSequence {
  std::vector<const std::string*> names;
  std::vector<NodeData*> nodes;
  // The predecessors of the node at position i are preds[pred_from[i] .. pred_from[i + 1]).
  std::vector<uint32_t> pred_from{0};
  std::vector<uint32_t> preds;

  std::size_t size() const { return nodes.size(); }
  std::span<const uint32_t> predecessors(std::size_t i) const {
    return {preds.data() + pred_from[i], preds.data() + pred_from[i + 1]};
  }
};

class Graph {
 public:
  Graph();
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // A deep copy (attribute maps copied; tensors inside them share their buffers).
  std::unique_ptr<Graph> copy() const;

  std::size_t size() const;  // number of nodes
  std::size_t number_of_edges() const;
  bool has_node(std::string_view name) const;
  bool has_edge(std::string_view u, std::string_view v) const;

  // Adds a node, or merges `attrs` into an existing one (which keeps its place). A new node is
  // charged to the budget of charge_nodes_to first: when it does not allow one more node, the
  // ValueError of ValueBudget::charge_node, and nothing is added.
  NodeData& add_node(const std::string& name, NodeData attrs = {});
  // The conversion's budget that every node added from now on is charged to (ValueBudget::
  // charge_node); null (the default) charges none. Renames move nodes and add none; a copy of
  // the graph charges none.
  void charge_nodes_to(std::shared_ptr<ValueBudget> budget);
  // The attribute map of a node; KeyError(name) when absent.
  NodeData& node(std::string_view name);
  const NodeData& node(std::string_view name) const;
  // nullptr when absent.
  NodeData* find(std::string_view name);
  const NodeData* find(std::string_view name) const;

  // Adds the edge u -> v (v reads u's output). KeyError when u or v is not a node.
  void add_edge(std::string_view u, std::string_view v);
  // Removes the edge; ValueError when absent (networkx raises NetworkXError).
  void remove_edge(std::string_view u, std::string_view v);
  // Removes a node and its edges; KeyError when absent.
  void remove_node(std::string_view name);
  // Removes every listed node that exists (silently skips the others), as remove_nodes_from.
  void remove_nodes(const std::vector<std::string>& names);

  // Node names in insertion order.
  std::vector<std::string> nodes() const;
  // The names of the nodes whose op is one of `ops`, in node order: what nodes() would give with
  // the others filtered out, in one walk. A snapshot, as nodes(): ops that change afterwards do
  // not change it. Throws as NodeData::op() when a node has no op.
  std::vector<std::string> nodes_with_op(std::initializer_list<std::string_view> ops) const;
  // Calls f(name, data) for each node in order. f must not add or remove nodes.
  template <class F>
  void for_each_node(F&& f) const;
  template <class F>
  void for_each_node(F&& f);

  // In edge-insertion order. KeyError when the node is absent.
  std::vector<std::string> predecessors(std::string_view name) const;
  std::vector<std::string> successors(std::string_view name) const;
  std::size_t in_degree(std::string_view name) const;
  std::size_t out_degree(std::string_view name) const;
  // (u, name) for each predecessor u / (name, v) for each successor v.
  std::vector<std::pair<std::string, std::string>> in_edges(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> out_edges(std::string_view name) const;
  // All edges: for each node in order, its out-edges in order (networkx's G.edges order).
  std::vector<std::pair<std::string, std::string>> edges() const;
  // All edges in the order they were added (what rebuilding the graph elsewhere needs to get
  // both successor and predecessor orders right).
  std::vector<std::pair<std::string, std::string>> edges_in_insertion_order() const;

  // Whether a directed path leads from u to v (a node reaches itself). KeyError when either is
  // absent, as networkx's NodeNotFound.
  bool has_path(std::string_view u, std::string_view v) const;
  // Every node from which `name` can be reached (not including it), in no particular order.
  std::vector<std::string> ancestors(std::string_view name) const;
  std::vector<std::string> descendants(std::string_view name) const;
  // ancestors(name).size(), without making the names.
  std::size_t count_ancestors(std::string_view name) const;
  // Every node from which one of `targets` can be reached, the targets included (names that are
  // no nodes are skipped): one reverse walk, whatever the number of targets.
  std::unordered_set<std::string> reaching(const std::vector<std::string>& targets) const;
  // Every node that one of `sources` reaches, the sources included (names that are no nodes are
  // skipped): one forward walk, whatever the number of sources.
  std::unordered_set<std::string> reachable_from(const std::vector<std::string>& sources) const;
  // Nodes without edges, in node order.
  std::vector<std::string> isolates() const;

  // In-place renaming through an ordered mapping old -> new, as networkx.relabel_nodes(G,
  // mapping, copy=False): names not in the graph are skipped; a new name that already exists
  // merges into that node. When old and new names overlap, the order is networkx's (a
  // topological order of the mapping); a cycle in the mapping is a ValueError and changes
  // nothing. Entries that do not overlap are applied in the mapping's order (networkx 2.8 takes
  // them in set order, which is not fixed when there are several).
  void relabel(const std::vector<std::pair<std::string, std::string>>& mapping);
  void relabel(const std::string& old_name, const std::string& new_name);

  // networkx 2.8's topological_sort order. ValueError("Graph contains a cycle …") when cyclic.
  std::vector<std::string> topological_sort() const;
  // The same order as a NodeSequence (no name is copied or looked up). ValueError as
  // topological_sort when cyclic.
  NodeSequence topological_order();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<ValueBudget> node_budget_;
  // Iteration support for for_each_node.
  using Visit = void (*)(void* ctx, const std::string& name, NodeData& data);
  void visit(void* ctx, Visit fn) const;
};

template <class F>
void Graph::for_each_node(F&& f) const {
  visit(&f, [](void* ctx, const std::string& name, NodeData& data) {
    (*static_cast<F*>(ctx))(name, static_cast<const NodeData&>(data));
  });
}

template <class F>
void Graph::for_each_node(F&& f) {
  visit(&f, [](void* ctx, const std::string& name, NodeData& data) {
    (*static_cast<F*>(ctx))(name, data);
  });
}

// The values of constant and variable nodes, by node name, in insertion order. Shared between
// the driver, the passes and the exporter (and, in Python, the `tensor_dict` mapping). A value
// stays at its address until its entry is erased, as the other entries come and go.
class TensorDict {
 public:
  TensorDict();
  ~TensorDict();
  TensorDict(const TensorDict&) = delete;
  TensorDict& operator=(const TensorDict&) = delete;

  bool contains(std::string_view name) const;
  // KeyError(name) when absent.
  const Tensor& at(std::string_view name) const;
  Tensor& at(std::string_view name);
  const Tensor* find(std::string_view name) const;
  // Inserts or replaces (a replaced entry keeps its place).
  void set(const std::string& name, Tensor t);
  bool erase(std::string_view name);
  std::size_t size() const;
  std::vector<std::string> keys() const;
  // Calls f(name, tensor) for each entry in order (entries set meanwhile included).
  template <class F>
  void for_each(F&& f) const {
    visit(&f, [](void* ctx, const std::string& name, const Tensor& t) { (*static_cast<F*>(ctx))(name, t); });
  }

 private:
  struct Store;
  std::unique_ptr<Store> store_;
  using Visit = void (*)(void* ctx, const std::string& name, const Tensor& t);
  void visit(void* ctx, Visit fn) const;
};

}  // namespace oxa
