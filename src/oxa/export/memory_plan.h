// Memory-block planning: every layer's output gets a first block in an arena of fixed-size
// blocks such that outputs live at the same time never share a block.
//
// A layer is a node whose op is none of constant, copy and reshape; a reshape shares the memory
// of its origin (the first node up its chain of `input` keys that is not a reshape). Steps
// follow the write order; step i lists the layers live while the i-th layer is computed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/core/graph.h"

namespace oxa {

// Layers in a fixed order with their block counts; steps and placements refer to them by index.
struct PlanLayers {
  std::vector<std::string> names;
  std::vector<int64_t> blocks;
};

// Start block of each placed layer, in placement order: (layer index, start).
using Placement = std::vector<std::pair<int, int64_t>>;

// The two placement heuristics. `total_blocks` must be at least the sum of all block counts;
// a pass or iteration that cannot place a layer raises ValueError instead of looping or
// leaving the layer without memory.
Placement greedy_step_map(const std::vector<std::vector<int>>& steps,
                          const std::vector<int64_t>& blocks, int64_t total_blocks);
Placement largest_first_map(const std::vector<std::vector<int>>& steps,
                            const std::vector<int64_t>& blocks, int64_t total_blocks);

// Largest start + block count over a placement (0 when empty).
int64_t placement_size(const Placement& p, const std::vector<int64_t>& blocks);

struct MemoryPlan {
  PlanLayers layers;
  std::vector<std::vector<int>> steps;
  int64_t total_blocks = 0;
  int64_t opt_min_blocks = 0;
  Placement starts;  // the chosen plan, starts without the header blocks
  int64_t block_count = 0;
  int64_t offset_blocks = 0;
  bool used_large = false;
};

// The order in which the exporter writes the graph's nodes: topological order, except that a
// copy node comes only after the node named by its `target` (no edge orders them).
std::vector<std::string> write_order(const Graph& g);

// The write order with each node's attributes, looked up once for the planner and the writer.
// The pointers stay valid while no node is removed.
struct NodeOrder {
  std::vector<std::string> names;
  std::vector<NodeData*> nodes;
};
NodeOrder write_sequence(Graph& g);

// Plans the graph's memory, sets `block` on every layer of the chosen plan and, when
// `opt_map`, prints the statistics lines. Layers named in `save_layers` stay live in every step.
// `outputs` are the graph's output names (live to the last step).
MemoryPlan plan_memory(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                       bool opt_map, const std::vector<std::string>& save_layers);
// The same over the graph's write sequence, computed beforehand by the caller.
MemoryPlan plan_memory(Graph& g, const NodeOrder& order, const std::vector<std::string>& outputs,
                       int64_t block_size, bool opt_map,
                       const std::vector<std::string>& save_layers);

}  // namespace oxa
