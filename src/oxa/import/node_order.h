// The order in which an importer translates a model's nodes (operators). Layer numbers, the names
// the import makes up and the decisions that go by "the first" of several all follow the order in
// which the nodes are translated, so it is computed from the graph alone, never taken from the
// order the file lists them in: a model whose nodes are listed in another valid (topological)
// order gives the same file. Both orders below are topological orders of an acyclic graph, and
// the order in which the exporters of the format commonly write a model, so that such a model is
// translated in the order it is listed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace oxa::importer {

// The model's nodes by what they read, numbered in the order the model lists them: node k reads
// the results of producers(k), in operand order (-1 for an operand that no node computes: a graph
// input, a constant, an omitted operand).
class NodeReads {
 public:
  // Begins the next node; the producers read() gives from here on are its operands.
  void begin_node() { start_.push_back(static_cast<int64_t>(producers_.size())); }
  void read(int64_t producer) { producers_.push_back(producer); }
  int64_t size() const { return static_cast<int64_t>(start_.size()); }
  std::span<const int64_t> producers(int64_t node) const;

 private:
  std::vector<int64_t> start_, producers_;
};

// Depth first from the graph's outputs: every node after the nodes that compute its operands,
// these taken in operand order, starting from the producers of the graph outputs in their declared
// order (`roots`; -1 for an output no node computes). An exporter tracing a forward pass writes
// the nodes so. The nodes that reach no output follow, walked the same way from each node whose
// results no node reads, taken in the order `sink_before` gives (a strict order the graph alone
// decides: by the names of their results, say; nodes it leaves equal keep the order listed). Nodes
// no walk reaches (on a cycle: a model the importer refuses) come last, in the order listed. Each
// node once; linear in the nodes and operands besides the sort of those nodes that reach no
// output; no recursion (chains of any length).
std::vector<int64_t> depth_first_order(const NodeReads& reads, std::span<const int64_t> roots,
                                       const std::function<bool(int64_t, int64_t)>& sink_before);

// The topological order that takes, of the nodes whose operands are all computed, the one of the
// lowest `rank` first (rank: one per node, such as the index of the first tensor it writes, the
// order in which a TFLite converter writes its operators; equal ranks in the order listed). Nodes
// on a cycle come last, in the order listed. n log n in the nodes, linear in the operands.
std::vector<int64_t> ranked_order(const NodeReads& reads, std::span<const int64_t> rank);

}  // namespace oxa::importer
