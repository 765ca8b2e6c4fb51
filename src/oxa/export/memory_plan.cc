#include "oxa/export/memory_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"

namespace oxa {

namespace {

using Range = std::pair<int64_t, int64_t>;  // first and last block, both inclusive
using Ranges = std::vector<Range>;

// Node keys that name an operand (besides `values`, a list of them). Any other key whose text
// happens to equal a layer's name is a parameter, not a read.
const std::unordered_set<std::string_view> kOperandKeys = {
    "x", "y", "input", "filter", "bias", "A", "B", "scales", "mean", "variance", "offset",
    "scale", "epsilon", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"};

// Removes the blocks of a placed layer from the first free range that holds them.
void cut_out(Ranges& open, int64_t start, int64_t n) {
  int64_t end = start + n - 1;
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto [a, b] = open[i];
    if (a <= start && end <= b) {
      Ranges repl;
      if (a != start) repl.emplace_back(a, start - 1);
      if (b != end) repl.emplace_back(end + 1, b);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      open.insert(open.begin() + static_cast<std::ptrdiff_t>(i), repl.begin(), repl.end());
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
  for (const auto& step : steps) {
    Ranges open{{0, total_blocks}};
    std::vector<int> unmapped;
    for (int l : step) {
      if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      else if (std::find(unmapped.begin(), unmapped.end(), l) == unmapped.end()) unmapped.push_back(l);
    }
    while (!unmapped.empty()) {
      bool placed = false;
      Ranges next;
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
      open = std::move(next);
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
  std::vector<int64_t> start(blocks.size(), -1);
  // The steps that list each layer.
  std::vector<std::vector<int>> steps_of(blocks.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (int l : steps[i]) {
      auto& v = steps_of[static_cast<std::size_t>(l)];
      if (v.empty() || v.back() != static_cast<int>(i)) v.push_back(static_cast<int>(i));
    }
  // Largest first, the lower index first among equals; layers of no blocks are not placed.
  std::vector<int> order;
  for (std::size_t l = 0; l < blocks.size(); ++l)
    if (blocks[l] > 0) order.push_back(static_cast<int>(l));
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return blocks[a] > blocks[b]; });
  for (int largest : order) {
    const int64_t largest_blocks = blocks[static_cast<std::size_t>(largest)];
    std::vector<Ranges> step_blocks;
    std::vector<int64_t> candidates;
    for (int si : steps_of[static_cast<std::size_t>(largest)]) {
      Ranges open{{0, total_blocks}};
      for (int l : steps[static_cast<std::size_t>(si)])
        if (start[static_cast<std::size_t>(l)] >= 0) cut_out(open, start[l], blocks[l]);
      for (auto [a, b] : open)
        if (b - a + 1 > largest_blocks &&
            std::find(candidates.begin(), candidates.end(), a) == candidates.end())
          candidates.push_back(a);
      step_blocks.push_back(std::move(open));
    }
    std::sort(candidates.begin(), candidates.end());
    int64_t chosen = -1;
    if (candidates.size() == 1) {
      chosen = candidates.front();
    } else {
      for (int64_t p : candidates) {
        bool fits = std::all_of(step_blocks.begin(), step_blocks.end(), [&](const Ranges& open) {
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
  std::vector<std::string> out;
  out.reserve(topo.size());
  std::unordered_set<std::string> seen;
  // Copies waiting for their target, by target name.
  std::unordered_map<std::string, std::vector<std::string>> waiting;
  auto emit = [&](const std::string& n, auto&& self) -> void {
    out.push_back(n);
    seen.insert(n);
    auto it = waiting.find(n);
    if (it == waiting.end()) return;
    std::vector<std::string> ready = std::move(it->second);
    waiting.erase(it);
    for (const auto& c : ready) self(c, self);
  };
  for (const auto& n : topo) {
    const NodeData& d = g.node(n);
    const Value* op = d.find("op");
    const Value* target = d.find("target");
    if (op && std::holds_alternative<std::string>(*op) && std::get<std::string>(*op) == "copy" &&
        target && std::holds_alternative<std::string>(*target)) {
      const std::string& t = std::get<std::string>(*target);
      if (t != n && g.has_node(t) && !seen.count(t)) {
        waiting[t].push_back(n);
        continue;
      }
    }
    emit(n, emit);
  }
  // Copies whose target never came (a target waiting on its own copy): in topological order.
  for (const auto& n : topo)
    if (!seen.count(n)) {
      out.push_back(n);
      seen.insert(n);
    }
  return out;
}

MemoryPlan plan_memory(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                       bool opt_map, const std::vector<std::string>& save_layers_in) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  MemoryPlan plan;

  // 1. Saved layers that exist, each reshape replaced by its origin.
  std::vector<std::string> save_layers;
  for (const auto& s : save_layers_in) {
    if (!g.has_node(s)) {
      print_line("WARNING: specified saved layer '" + s + "' is not in graph");
      continue;
    }
    save_layers.push_back(s);
  }
  auto origin_of = [&](const std::string& name) {
    std::string cur = name;
    std::unordered_set<std::string> visited;
    while (true) {
      const NodeData* d = g.find(cur);
      if (!d || d->op() != "reshape") return cur;
      if (!visited.insert(cur).second)
        throw ValueError("reshape chain through node " + cur + " forms a cycle");
      cur = d->get_str("input");
    }
  };
  for (auto& s : save_layers) s = origin_of(s);

  // 2. Layers and their sizes, in write order.
  std::vector<std::string> order = write_order(g);
  std::unordered_map<std::string, int> index;           // layer name -> layer index
  std::unordered_map<std::string, std::string> reshape;  // reshape name -> origin
  std::vector<int> copy_sources;                         // per position in `order`
  std::vector<int> layer_at;                             // per position: layer index or -1
  auto& names = plan.layers.names;
  auto& blocks = plan.layers.blocks;
  for (const auto& n : order) {
    const NodeData& d = g.node(n);
    const std::string& op = d.op();
    layer_at.push_back(-1);
    if (op == "constant" || op == "copy") continue;
    if (op == "reshape") {
      reshape[n] = origin_of(n);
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
    index[n] = static_cast<int>(names.size());
    layer_at.back() = static_cast<int>(names.size());
    names.push_back(n);
    blocks.push_back(n_blocks);
    plan.total_blocks += n_blocks;
  }
  const int n_layers = static_cast<int>(names.size());

  // The layer whose memory a name stands for, or -1.
  auto layer_of = [&](const std::string& name) -> int {
    auto r = reshape.find(name);
    const std::string& o = r == reshape.end() ? name : r->second;
    auto it = index.find(o);
    return it == index.end() ? -1 : it->second;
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
      for (std::size_t pos = 0; pos < order.size(); ++pos) {
        const NodeData& d = g.node(order[pos]);
        if (d.op() != "copy") continue;
        const Value* src = d.find("input");
        if (!src || !std::holds_alternative<std::string>(*src)) continue;
        int l = layer_of(std::get<std::string>(*src));
        if (l < 0) continue;
        int step = n_layers - 1;
        for (std::size_t q = pos + 1; q < order.size(); ++q)
          if (layer_at[q] >= 0) {
            step = layer_at[q];
            break;
          }
        copy_reads[static_cast<std::size_t>(step)].push_back(l);
      }
    }
    std::vector<int> save_idx, out_idx;
    for (const auto& s : save_layers)
      if (int l = layer_of(s); l >= 0) save_idx.push_back(l);
    for (const auto& o : outputs)
      if (int l = layer_of(o); l >= 0) out_idx.push_back(l);

    for (int i = n_layers - 1; i >= 0; --i) {
      std::vector<int> keep{i};
      auto add = [&](int l) {
        if (l >= 0 && std::find(keep.begin(), keep.end(), l) == keep.end()) keep.push_back(l);
      };
      const NodeData& d = g.node(names[static_cast<std::size_t>(i)]);
      for (const auto& [key, value] : d) {
        if (key == "op") continue;
        if (key == "values") {
          if (auto* list = std::get_if<StrList>(&value))
            for (const auto& v : *list) add(layer_of(v));
        } else if (kOperandKeys.count(key)) {
          if (auto* s = std::get_if<std::string>(&value)) add(layer_of(*s));
        }
      }
      for (const auto& p : g.predecessors(names[static_cast<std::size_t>(i)])) add(layer_of(p));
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
    g.node(names[static_cast<std::size_t>(l)]).set("block", Value(int64_t(s + plan.offset_blocks)));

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
