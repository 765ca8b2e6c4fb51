#include "oxa/export/memory_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/export/layer_map.h"

namespace oxa {

namespace {

using Range = std::pair<int64_t, int64_t>;  // first and last block, both inclusive
using Ranges = std::vector<Range>;

constexpr std::size_t kNoPos = NameIndex::npos;

// Node keys that name an operand (besides `values`, a list of them). Any other key whose text
// happens to equal a layer's name is a parameter, not a read.
constexpr std::string_view kOperandKeys[] = {
    "x", "y", "input", "filter", "bias", "A", "B", "scales", "mean", "variance", "offset",
    "scale", "epsilon", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"};

bool is_operand_key(std::string_view key) {
  if (key.empty() || key.size() > 8) return false;
  for (std::string_view k : kOperandKeys)
    if (k.size() == key.size() && k[0] == key[0] && k == key) return true;
  return false;
}

// Removes the blocks of a placed layer from the first free range that holds them.
void cut_out(Ranges& open, int64_t start, int64_t n) {
  int64_t end = start + n - 1;
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto [a, b] = open[i];
    if (a <= start && end <= b) {
      if (a != start && b != end) {
        open[i].second = start - 1;
        open.insert(open.begin() + static_cast<std::ptrdiff_t>(i) + 1, Range{end + 1, b});
      } else if (a != start) {
        open[i].second = start - 1;
      } else if (b != end) {
        open[i].first = end + 1;
      } else {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
}

// Block counts and the total must leave room for the range arithmetic (end + 1, start + n).
void check_block_counts(const std::vector<int64_t>& blocks, int64_t total_blocks) {
  constexpr int64_t kLimit = int64_t(1) << 62;
  if (total_blocks >= kLimit)
    throw ValueError("memory plan: a total of " + std::to_string(total_blocks) + " blocks is too large");
  for (int64_t n : blocks)
    if (n >= kLimit) throw ValueError("memory plan: a layer of " + std::to_string(n) + " blocks is too large");
}

int64_t ceil_div(int64_t num, int64_t den) { return num / den + (num % den != 0 ? 1 : 0); }

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Node name -> position in a list of distinct names.
class PositionIndex {
 public:
  explicit PositionIndex(const std::vector<std::string>& names) : names_(names) {
    index_.assign(names.size(), key_at());
  }
  // kNoPos when the name is not in the list.
  std::size_t find(std::string_view name) const { return index_.find(name, key_at()); }

 private:
  struct KeyAt {
    const std::vector<std::string>* names;
    std::string_view operator()(std::size_t p) const { return (*names)[p]; }
  };
  KeyAt key_at() const { return KeyAt{&names_}; }
  const std::vector<std::string>& names_;
  NameIndex index_;
};

// Whether a node is a copy that names its target, and that target.
const std::string* copy_target(const NodeData& d) {
  const Value* op = d.find("op");
  if (!op || !std::holds_alternative<std::string>(*op) || std::get<std::string>(*op) != "copy")
    return nullptr;
  const Value* target = d.find("target");
  if (!target || !std::holds_alternative<std::string>(*target)) return nullptr;
  return &std::get<std::string>(*target);
}

// The write order as positions into the topological order `topo` (whose attribute maps are
// `data`); nothing when it is the topological order itself (no copy waits for its target).
template <class Data>
std::optional<std::vector<std::size_t>> copies_after_targets(const std::vector<std::string>& topo,
                                                             const std::vector<Data*>& data) {
  const std::size_t n = topo.size();
  if (std::none_of(data.begin(), data.end(), [](const Data* d) { return copy_target(*d) != nullptr; }))
    return std::nullopt;
  const PositionIndex pos(topo);
  std::vector<std::size_t> out;
  out.reserve(n);
  std::vector<char> seen(n, 0);
  // Copies waiting for their target, by the target's position.
  std::unordered_map<std::size_t, std::vector<std::size_t>> waiting;
  auto emit = [&](std::size_t i, auto&& self) -> void {
    out.push_back(i);
    seen[i] = 1;
    auto it = waiting.find(i);
    if (it == waiting.end()) return;
    std::vector<std::size_t> ready = std::move(it->second);
    waiting.erase(it);
    for (std::size_t c : ready) self(c, self);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* t = copy_target(*data[i])) {
      std::size_t target = pos.find(*t);
      if (*t != topo[i] && target != kNoPos && !seen[target]) {
        waiting[target].push_back(i);
        continue;
      }
    }
    emit(i, emit);
  }
  // Copies whose target never came (a target waiting on its own copy): in topological order.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i]) {
      out.push_back(i);
      seen[i] = 1;
    }
  return out;
}

template <class T>
void permute(std::vector<T>& v, const std::vector<std::size_t>& positions) {
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t p : positions) out.push_back(std::move(v[p]));
  v = std::move(out);
}

}  // namespace

int64_t placement_size(const Placement& p, const std::vector<int64_t>& blocks) {
  int64_t size = 0;
  for (auto [l, s] : p) size = std::max(size, s + blocks[static_cast<std::size_t>(l)]);
  return size;
}

Placement greedy_step_map(const std::vector<std::vector<int>>& steps,
                          const std::vector<int64_t>& blocks, int64_t total_blocks) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  std::vector<int64_t> start(blocks.size(), -1);
  Ranges open, next;
  std::vector<int> unmapped;
  for (const auto& step : steps) {
    open.assign(1, Range{0, total_blocks});
    unmapped.clear();
    for (int l : step) {
      if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      else if (std::find(unmapped.begin(), unmapped.end(), l) == unmapped.end()) unmapped.push_back(l);
    }
    while (!unmapped.empty()) {
      bool placed = false;
      next.clear();
      for (auto [a, b] : open) {
        int64_t size = b - a + 1;
        int best = -1;
        for (std::size_t k = 0; k < unmapped.size(); ++k) {
          int64_t n = blocks[static_cast<std::size_t>(unmapped[k])];
          if (n <= size && (best < 0 || n > blocks[static_cast<std::size_t>(unmapped[best])]))
            best = static_cast<int>(k);
        }
        if (best < 0) {
          next.emplace_back(a, b);
          continue;
        }
        int l = unmapped[static_cast<std::size_t>(best)];
        int64_t n = blocks[static_cast<std::size_t>(l)];
        start[static_cast<std::size_t>(l)] = a;
        out.emplace_back(l, a);
        unmapped.erase(unmapped.begin() + best);
        placed = true;
        if (a + n - 1 != b) next.emplace_back(a + n, b);
      }
      open.swap(next);
      if (!placed)
        throw ValueError("memory plan: no free range can hold a layer of " +
                         std::to_string(blocks[static_cast<std::size_t>(unmapped.front())]) +
                         " blocks");
    }
  }
  return out;
}

Placement largest_first_map(const std::vector<std::vector<int>>& steps,
                            const std::vector<int64_t>& blocks, int64_t total_blocks) {
  check_block_counts(blocks, total_blocks);
  Placement out;
  const std::size_t n_layers = blocks.size();
  std::vector<int64_t> start(n_layers, -1);
  // The steps that list each layer: those of layer l are steps_of[first[l] .. first[l + 1]).
  std::vector<std::size_t> first(n_layers + 1, 0);
  std::vector<int> last_step(n_layers, -1);
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (int l : steps[i])
      if (last_step[static_cast<std::size_t>(l)] != static_cast<int>(i)) {
        last_step[static_cast<std::size_t>(l)] = static_cast<int>(i);
        ++first[static_cast<std::size_t>(l) + 1];
      }
  for (std::size_t l = 0; l < n_layers; ++l) first[l + 1] += first[l];
  std::vector<int> steps_of(first[n_layers]);
  {
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    std::fill(last_step.begin(), last_step.end(), -1);
    for (std::size_t i = 0; i < steps.size(); ++i)
      for (int l : steps[i])
        if (last_step[static_cast<std::size_t>(l)] != static_cast<int>(i)) {
          last_step[static_cast<std::size_t>(l)] = static_cast<int>(i);
          steps_of[fill[static_cast<std::size_t>(l)]++] = static_cast<int>(i);
        }
  }
  // Largest first, the lower index first among equals; layers of no blocks are not placed.
  std::vector<int> order;
  for (std::size_t l = 0; l < n_layers; ++l)
    if (blocks[l] > 0) order.push_back(static_cast<int>(l));
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return blocks[a] > blocks[b]; });
  std::vector<Ranges> step_blocks;  // the free ranges of each step of the layer being placed
  std::vector<int64_t> candidates;
  for (int largest : order) {
    const int64_t largest_blocks = blocks[static_cast<std::size_t>(largest)];
    const std::size_t from = first[static_cast<std::size_t>(largest)];
    const std::size_t count = first[static_cast<std::size_t>(largest) + 1] - from;
    if (step_blocks.size() < count) step_blocks.resize(count);
    candidates.clear();
    for (std::size_t k = 0; k < count; ++k) {
      Ranges& open = step_blocks[k];
      open.assign(1, Range{0, total_blocks});
      for (int l : steps[static_cast<std::size_t>(steps_of[from + k])])
        if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      for (auto [a, b] : open)
        if (b - a + 1 > largest_blocks &&
            std::find(candidates.begin(), candidates.end(), a) == candidates.end())
          candidates.push_back(a);
    }
    std::sort(candidates.begin(), candidates.end());
    int64_t chosen = -1;
    if (candidates.size() == 1) {
      chosen = candidates.front();
    } else {
      for (int64_t p : candidates) {
        bool fits = std::all_of(step_blocks.begin(), step_blocks.begin() + static_cast<std::ptrdiff_t>(count),
                                [&](const Ranges& open) {
          return std::any_of(open.begin(), open.end(), [&](const Range& r) {
            return r.first <= p && p + largest_blocks - 1 <= r.second;
          });
        });
        if (fits) {
          chosen = p;
          break;
        }
      }
    }
    if (chosen < 0)
      throw ValueError("memory plan: no free range can hold a layer of " +
                       std::to_string(largest_blocks) + " blocks");
    start[static_cast<std::size_t>(largest)] = chosen;
    out.emplace_back(largest, chosen);
  }
  return out;
}

std::vector<std::string> write_order(const Graph& g) {
  std::vector<std::string> topo = g.topological_sort();
  std::vector<const NodeData*> data;
  data.reserve(topo.size());
  for (const auto& n : topo) data.push_back(&g.node(n));
  if (auto positions = copies_after_targets(topo, data)) permute(topo, *positions);
  return topo;
}

NodeOrder write_sequence(Graph& g) {
  NodeOrder order;
  order.names = g.topological_sort();
  order.nodes.reserve(order.names.size());
  for (const auto& n : order.names) order.nodes.push_back(&g.node(n));
  if (auto positions = copies_after_targets(order.names, order.nodes)) {
    permute(order.names, *positions);
    permute(order.nodes, *positions);
  }
  return order;
}

MemoryPlan plan_memory(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                       bool opt_map, const std::vector<std::string>& save_layers) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  return plan_memory(g, write_sequence(g), outputs, block_size, opt_map, save_layers);
}

MemoryPlan plan_memory(Graph& g, const NodeOrder& order, const std::vector<std::string>& outputs,
                       int64_t block_size, bool opt_map,
                       const std::vector<std::string>& save_layers_in) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  MemoryPlan plan;
  const std::size_t n_nodes = order.names.size();
  const PositionIndex pos(order.names);
  auto position_of = [&](std::string_view name) { return pos.find(name); };

  // The first node up a chain of reshapes (through their `input` keys) that is not a reshape,
  // or the first name on it that is no node; with its position (kNoPos for no node).
  auto origin_of = [&](std::string_view name) -> std::pair<std::string_view, std::size_t> {
    std::string_view cur = name;
    std::unordered_set<std::size_t> visited;
    while (true) {
      std::size_t p = position_of(cur);
      if (p == kNoPos) return {cur, p};
      const NodeData& d = *order.nodes[p];
      if (d.op() != "reshape") return {cur, p};
      if (!visited.insert(p).second)
        throw ValueError("reshape chain through node " + std::string(cur) + " forms a cycle");
      cur = d.get_str("input");
    }
  };

  // 1. Saved layers that exist, each reshape replaced by its origin.
  std::vector<std::string_view> save_layers;
  for (const auto& s : save_layers_in) {
    if (position_of(s) == kNoPos) {
      print_line("WARNING: specified saved layer '" + s + "' is not in graph");
      continue;
    }
    save_layers.push_back(s);
  }
  for (auto& s : save_layers) s = origin_of(s).first;

  // 2. Layers and their sizes, in write order.
  auto& names = plan.layers.names;
  auto& blocks = plan.layers.blocks;
  std::vector<std::size_t> layer_pos;  // per layer: its position in the write order
  std::vector<int> stands_for(n_nodes, -1);  // per position: the layer whose memory it is, or -1
  std::vector<std::pair<std::size_t, std::size_t>> reshapes;  // (position, origin's position)
  std::vector<std::size_t> copies;                            // positions of the copies
  // What each layer reads, in the order the steps take it: the names under its operand keys
  // (in key order), then its predecessors; as positions (kNoPos for a name that is no node).
  // Those of layer i are reads[read_from[i] .. read_from[i + 1]). Gathered while the layer's
  // attributes are at hand, so that the steps need not visit every node a second time.
  std::vector<std::size_t> reads;
  std::vector<std::size_t> read_from{0};
  for (std::size_t p = 0; p < n_nodes; ++p) {
    const std::string& n = order.names[p];
    const NodeData& d = *order.nodes[p];
    const std::string& op = d.op();
    if (op == "constant") continue;
    if (op == "copy") {
      copies.push_back(p);
      continue;
    }
    if (op == "reshape") {
      reshapes.emplace_back(p, origin_of(n).second);
      continue;
    }
    int64_t volume = 1;
    for (int64_t e : d.output_shape()) {
      if (e <= 0)
        throw ValueError("Found negative value for output shape in node " + n +
                         ". Check that you are using the correct default shape.");
      if (volume > std::numeric_limits<int64_t>::max() / 16 / e)
        throw ValueError("output of node " + n + " is too large to plan");
      volume *= e;
    }
    int64_t elem = 4;
    if (const Value* dt = d.find("datatype"); dt && std::holds_alternative<DType>(*dt)) {
      DType t = std::get<DType>(*dt);
      if (t == DType::Int8 || t == DType::UInt8) elem = 1;
      else if (dtype_size(t) > 4) elem = static_cast<int64_t>(dtype_size(t));
    }
    int64_t n_blocks = ceil_div(volume * elem, block_size);
    stands_for[p] = static_cast<int>(names.size());
    layer_pos.push_back(p);
    names.push_back(n);
    blocks.push_back(n_blocks);
    plan.total_blocks += n_blocks;
    if (opt_map) {
      for (const auto& [key, value] : d) {
        if (key == "op") continue;
        if (key == "values") {
          if (auto* list = std::get_if<StrList>(&value))
            for (const auto& v : *list) reads.push_back(position_of(v));
        } else if (is_operand_key(key)) {
          if (auto* s = std::get_if<std::string>(&value)) reads.push_back(position_of(*s));
        }
      }
      for (const auto& pred : g.predecessors(n)) reads.push_back(position_of(pred));
      read_from.push_back(reads.size());
    }
  }
  // A reshape stands for its origin (an origin that is a constant or a copy stands for nothing).
  for (auto [p, origin] : reshapes)
    if (origin != kNoPos) stands_for[p] = stands_for[origin];
  const int n_layers = static_cast<int>(names.size());

  // The layer whose memory a name stands for, or -1.
  auto layer_of = [&](std::string_view name) -> int {
    std::size_t p = position_of(name);
    return p == kNoPos ? -1 : stands_for[p];
  };

  // Steps, cumulative so far: step i lists layers 0..i.
  auto& steps = plan.steps;
  steps.resize(static_cast<std::size_t>(n_layers));

  if (!opt_map) {
    for (int i = 0; i < n_layers; ++i)
      for (int l = 0; l <= i; ++l) steps[static_cast<std::size_t>(i)].push_back(l);
  } else {
    // Reads made by copies: a copy reads its source before the next layer after it runs, so
    // the source stays live in that layer's step (the last step when none follows).
    std::vector<std::vector<int>> copy_reads(static_cast<std::size_t>(n_layers));
    if (n_layers > 0) {
      for (std::size_t p : copies) {
        const Value* src = order.nodes[p]->find("input");
        if (!src || !std::holds_alternative<std::string>(*src)) continue;
        int l = layer_of(std::get<std::string>(*src));
        if (l < 0) continue;
        auto next = std::upper_bound(layer_pos.begin(), layer_pos.end(), p);
        int step = next == layer_pos.end() ? n_layers - 1 : static_cast<int>(next - layer_pos.begin());
        copy_reads[static_cast<std::size_t>(step)].push_back(l);
      }
    }
    std::vector<int> save_idx, out_idx;
    for (const auto& s : save_layers)
      if (int l = layer_of(s); l >= 0) save_idx.push_back(l);
    for (const auto& o : outputs)
      if (int l = layer_of(o); l >= 0) out_idx.push_back(l);

    for (int i = n_layers - 1; i >= 0; --i) {
      std::vector<int> keep;
      keep.reserve(4);  // a layer, its operands and whatever stays live past it, as a rule
      keep.push_back(i);
      auto add = [&](int l) {
        if (l >= 0 && std::find(keep.begin(), keep.end(), l) == keep.end()) keep.push_back(l);
      };
      for (std::size_t r = read_from[static_cast<std::size_t>(i)]; r < read_from[static_cast<std::size_t>(i) + 1]; ++r)
        add(reads[r] == kNoPos ? -1 : stands_for[reads[r]]);
      for (int l : copy_reads[static_cast<std::size_t>(i)]) add(l);
      if (i + 1 < n_layers) {
        for (int l : steps[static_cast<std::size_t>(i + 1)])
          if (l <= i) add(l);
      } else {
        for (int l : out_idx) add(l);
      }
      for (int l : save_idx) add(l);
      steps[static_cast<std::size_t>(i)] = std::move(keep);
    }
  }
  // 4. Lower bound.
  for (const auto& step : steps) {
    int64_t sum = 0;
    for (int l : step) sum += blocks[static_cast<std::size_t>(l)];
    plan.opt_min_blocks = std::max(plan.opt_min_blocks, sum);
  }

  // 5. Plans.
  Placement large;
  int64_t large_count = 0;
  if (opt_map) {
    large = largest_first_map(steps, blocks, plan.total_blocks);
    large_count = placement_size(large, blocks);
  }
  plan.starts = greedy_step_map(steps, blocks, plan.total_blocks);
  plan.block_count = placement_size(plan.starts, blocks);
  if (opt_map && plan.block_count > large_count) {
    plan.starts = std::move(large);
    plan.block_count = large_count;
    plan.used_large = true;
  }

  // 6. Header blocks: 128 bytes per node and 128 more.
  plan.offset_blocks = ceil_div((static_cast<int64_t>(g.size()) + 1) * 128, block_size);
  for (auto [l, s] : plan.starts)
    order.nodes[layer_pos[static_cast<std::size_t>(l)]]->set("block", Value(int64_t(s + plan.offset_blocks)));

  // 7. Statistics.
  if (opt_map) {
    print_line(plan.used_large ? "Used Largest First Planning" : "Used Greedy Planning");
    print_line("Max Blocks: " + std::to_string(plan.total_blocks));
    print_line("Min Blocks: " + std::to_string(plan.opt_min_blocks));
    print_line("Current Blocks: " + std::to_string(plan.block_count));
    double saved = plan.total_blocks == 0 ? 0.0
                   : double(plan.total_blocks - plan.block_count) / double(plan.total_blocks) * 100.0;
    double above = plan.opt_min_blocks == 0 ? 0.0
                   : double(plan.block_count) / double(plan.opt_min_blocks) * 100.0 - 100.0;
    print_line("Memory Saved: " + fmt2(saved));
    print_line("Percent Above Min: " + fmt2(above));
  }
  return plan;
}

}  // namespace oxa
