// Memory-block planning: every layer's output gets a first block in an arena of fixed-size
// blocks such that outputs live at the same time never share a block.
//
// A layer is a node whose op is none of constant, copy and reshape; a reshape shares the memory
// of its origin (the first node up its chain of `input` keys that is not a reshape). Steps
// follow the write order; step i lists the layers live while the i-th layer is computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/export/block_placement.h"

namespace oxa {

// Layers in a fixed order with their block counts; steps and placements refer to them by index.
// The names are views of the graph's node names (valid while those nodes stay).
struct PlanLayers {
  std::vector<std::string_view> names;
  std::vector<int64_t> blocks;
};

struct MemoryPlan {
  PlanLayers layers;
  Lifetimes steps;
  int64_t total_blocks = 0;
  int64_t opt_min_blocks = 0;
  Placement starts;  // the chosen plan, starts without the header blocks
  int64_t block_count = 0;
  int64_t offset_blocks = 0;
  bool used_large = false;
};

// The target of a copy node (the variable it writes), or null for another node.
const std::string* copy_target(const NodeData& d);

// The order in which the exporter writes the graph's nodes: topological order, except that a
// copy node comes only after the node named by its `target` (no edge orders them).
std::vector<std::string> write_order(const Graph& g);

// The write order with each node's name, attributes and predecessors (see NodeSequence), taken
// once for the planner and the writer. The handles stay valid while no node is removed or renamed.
using NodeOrder = NodeSequence;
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
