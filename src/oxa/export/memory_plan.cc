#include "oxa/export/memory_plan.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/hash_index.h"
#include "oxa/export/layer_map.h"

namespace oxa {

using namespace std::string_view_literals;

const std::string* copy_target(const NodeData& d) {
  const Value* op = d.find("op");
  if (!op || !std::holds_alternative<std::string>(*op) || std::get<std::string>(*op) != "copy"sv)
    return nullptr;
  const Value* target = d.find("target");
  if (!target || !std::holds_alternative<std::string>(*target)) return nullptr;
  return &std::get<std::string>(*target);
}

namespace {

constexpr std::size_t kNoPos = KeyPositions::npos;

// Keys that name an operand of some op of the vocabulary (`values` among them, a list of
// names). A layer's read is counted by key alone, whatever its op: any other key whose text
// happens to equal a layer's name is a parameter, not a read.
class OperandKeys {
 public:
  OperandKeys() {
    for (const OpInfo& info : all_ops())
      for (std::string_view k : info.operands)
        if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) {
          keys_.push_back(k);
          longest_ = std::max(longest_, k.size());
        }
  }
  bool contains(std::string_view key) const {
    if (key.empty() || key.size() > longest_) return false;
    for (std::string_view k : keys_)
      if (k.size() == key.size() && k[0] == key[0] && k == key) return true;
    return false;
  }

 private:
  std::vector<std::string_view> keys_;
  std::size_t longest_ = 0;
};

bool is_any_operand_key(std::string_view key) {
  static const OperandKeys keys;
  return keys.contains(key);
}

int64_t ceil_div(int64_t num, int64_t den) { return num / den + (num % den != 0 ? 1 : 0); }

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Node name -> position in a list of distinct names; `name_at(p)` gives the name at p.
template <class NameAt>
class PositionIndex {
 public:
  PositionIndex(std::size_t count, NameAt name_at) : name_at_(name_at) { index_.assign(count, name_at_); }
  // kNoPos when the name is not in the list.
  std::size_t find(std::string_view name) const { return index_.find(name, name_at_); }

 private:
  NameAt name_at_;
  KeyPositions index_;
};

// The write order as positions into a topological order of `data.size()` nodes whose names are
// name_at(p); nothing when it is the topological order itself (no copy waits for its target).
template <class Data, class NameAt>
std::optional<std::vector<std::size_t>> copies_after_targets(NameAt name_at,
                                                             const std::vector<Data*>& data) {
  const std::size_t n = data.size();
  if (std::none_of(data.begin(), data.end(), [](const Data* d) { return copy_target(*d) != nullptr; }))
    return std::nullopt;
  const PositionIndex pos(n, name_at);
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
      if (*t != name_at(i) && target != kNoPos && !seen[target]) {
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

// Puts a node sequence into the order of `positions` (new position -> old), predecessor
// positions included.
void permute(NodeSequence& seq, const std::vector<std::size_t>& positions) {
  permute(seq.names, positions);
  permute(seq.nodes, positions);
  std::vector<uint32_t> now(positions.size());  // old position -> new
  for (std::size_t q = 0; q < positions.size(); ++q) now[positions[q]] = static_cast<uint32_t>(q);
  std::vector<uint32_t> from{0}, preds;
  from.reserve(seq.pred_from.size());
  preds.reserve(seq.preds.size());
  for (std::size_t p : positions) {
    for (uint32_t old = seq.pred_from[p]; old < seq.pred_from[p + 1]; ++old) preds.push_back(now[seq.preds[old]]);
    from.push_back(static_cast<uint32_t>(preds.size()));
  }
  seq.pred_from = std::move(from);
  seq.preds = std::move(preds);
}

// Node name -> position in a node sequence. Most names a plan resolves are those of the reader's
// predecessors, which the sequence gives by position; the others are few (outputs, saved layers,
// reads without an edge). Those go through the graph's own index and a scan of the sequence
// (from the end, where the outputs are), until there have been enough of them to pay for an
// index of the sequence's names.
class Positions {
 public:
  Positions(const Graph& g, const NodeSequence& seq) : g_(g), seq_(seq) {}

  // kNoPos when no node has the name.
  std::size_t find(std::string_view name) {
    if (index_) return index_->find(name);
    if (++scans_ > kScans) {
      index_.emplace(seq_.size(), NameAt{&seq_});
      return index_->find(name);
    }
    const NodeData* d = g_.find(name);
    if (!d) return kNoPos;
    for (std::size_t p = seq_.size(); p-- > 0;)
      if (seq_.nodes[p] == d) return p;
    return kNoPos;
  }
  // The position of `name` when it names a predecessor of the node at `reader`, found among
  // those; else as find.
  std::size_t find(std::string_view name, std::size_t reader) {
    for (uint32_t q : seq_.predecessors(reader))
      if (*seq_.names[q] == name) return q;
    return find(name);
  }

 private:
  static constexpr int kScans = 8;
  struct NameAt {
    const NodeSequence* seq;
    std::string_view operator()(std::size_t p) const { return *seq->names[p]; }
  };
  const Graph& g_;
  const NodeSequence& seq_;
  int scans_ = 0;
  std::optional<PositionIndex<NameAt>> index_;
};

}  // namespace

std::vector<std::string> write_order(const Graph& g) {
  std::vector<std::string> topo = g.topological_sort();
  std::vector<const NodeData*> data;
  data.reserve(topo.size());
  for (const auto& n : topo) data.push_back(&g.node(n));
  auto name_at = [&](std::size_t p) { return std::string_view(topo[p]); };
  if (auto positions = copies_after_targets(name_at, data)) permute(topo, *positions);
  return topo;
}

NodeOrder write_sequence(Graph& g) {
  NodeOrder order = g.topological_order();
  // Whether there is a copy at all, told by the graph's nodes filed by op without reading every
  // node: with none, the write order is the topological order. The filing raises for a node
  // without an op (or whose op is no string); that error may be dropped here, because it only
  // leaves the question open and loses nothing:
  // - the order is then made by the walk below, which reads each node's op without raising
  //   (copy_target), so it is the same order either way;
  // - the node is not let through: the planner and the writer loop read every node's op and
  //   raise for it there, unless a plug-in writer removes or mends the node before the loop
  //   reaches it, which the writer loop allows and an error raised here would forbid.
  bool copies = true;
  try {
    copies = !g.nodes_with_op({"copy"}).empty();
  } catch (const Error&) {
    // the question stays open (see above): every node is read below
  }
  if (!copies) return order;
  auto name_at = [&](std::size_t p) { return std::string_view(*order.names[p]); };
  if (auto positions = copies_after_targets(name_at, order.nodes)) permute(order, *positions);
  return order;
}

MemoryPlan plan_memory(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                       bool opt_map, const std::vector<std::string>& save_layers) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  return plan_memory(g, write_sequence(g), outputs, block_size, opt_map, save_layers);
}

namespace {

constexpr uint32_t kNoRead = std::numeric_limits<uint32_t>::max();

// The first node up a chain of reshapes (through their `input` keys) that is not a reshape, or
// the first name on it that is no node, by its position (kNoPos for no node). Each reshape's
// origin is found once: a chain of reshapes, each asked for, is walked once in all, not once per
// reshape.
class Origins {
 public:
  Origins(const NodeOrder& order, Positions& pos) : order_(order), pos_(pos), origin_(order.size(), kUnknown) {}

  // The origin of the chain that starts at `name`, whose position is `p`.
  std::size_t of(std::string_view name, std::size_t p) {
    std::vector<std::size_t> path;  // the reshapes met whose origin is not known yet
    std::size_t origin = p;
    while (origin != kNoPos) {
      std::size_t& known = origin_[origin];
      if (known == kWalking) throw ValueError("reshape chain through node " + std::string(name) + " forms a cycle");
      if (known != kUnknown) {
        origin = known;
        break;
      }
      const NodeData& d = *order_.nodes[origin];
      if (d.op() != "reshape"sv) break;
      known = kWalking;
      path.push_back(origin);
      name = d.get_str("input");
      origin = pos_.find(name, origin);
    }
    for (std::size_t r : path) origin_[r] = origin;
    return origin;
  }

 private:
  static constexpr std::size_t kUnknown = kNoPos - 1;
  static constexpr std::size_t kWalking = kNoPos - 2;
  const NodeOrder& order_;
  Positions& pos_;
  std::vector<std::size_t> origin_;  // per position: the origin of a reshape's chain, once known
};

// Step 1: the positions of the saved layers that exist (a warning for each that does not), each
// reshape replaced by its origin.
std::vector<std::size_t> saved_positions(Positions& pos, Origins& origins,
                                         const std::vector<std::string>& save_layers) {
  std::vector<std::pair<std::string_view, std::size_t>> found;  // (name, position)
  for (const auto& s : save_layers) {
    const std::size_t p = pos.find(s);
    if (p == kNoPos) {
      print_line("WARNING: specified saved layer '" + s + "' is not in graph");
      continue;
    }
    found.emplace_back(s, p);
  }
  std::vector<std::size_t> out;
  out.reserve(found.size());
  for (const auto& [name, p] : found) out.push_back(origins.of(name, p));
  return out;
}

// What the plan reads of a node, in one walk over its keys: its op, output shape, datatype and
// the entries under operand keys (in key order). A missing key or one of another kind is left
// to the typed read, which raises as it should.
struct NodeKeys {
  const Value* op = nullptr;
  const Value* shape = nullptr;
  const Value* datatype = nullptr;
  std::vector<const NodeData::Entry*> operands;

  void read(const NodeData& d) {
    op = shape = datatype = nullptr;
    operands.clear();
    for (const auto& entry : d) {
      const std::string& key = entry.key();
      if (key == "op"sv) {
        op = &entry.value();
        // Nothing else of a node that is no layer is read.
        if (const auto* s = std::get_if<std::string>(op); s && (*s == "constant"sv || *s == "copy"sv || *s == "reshape"sv))
          break;
      } else if (key == "output_shape"sv) shape = &entry.value();
      else if (key == "datatype"sv) datatype = &entry.value();
      else if (is_any_operand_key(key)) operands.push_back(&entry);
    }
  }
};

// The blocks that the output of layer `n` (its keys read into `keys`) takes: its elements times
// their size (1 byte for int8 and uint8, the type's size above 4 bytes, else 4), rounded up to
// whole blocks. ValueError for an output without elements, a negative extent, or a size past
// the plan's arithmetic.
int64_t output_blocks(const std::string& n, const NodeData& d, const NodeKeys& keys, int64_t block_size) {
  const IntList* shape = keys.shape ? std::get_if<IntList>(keys.shape) : nullptr;
  int64_t volume = 1;
  for (int64_t e : shape ? *shape : d.output_shape()) {
    if (e == 0)
      throw ValueError("The output of node " + n + " is empty (shape " + shape_text(shape ? *shape : d.output_shape()) +
                       "): the file cannot hold a tensor without elements");
    if (e < 0)
      throw ValueError("Found negative value for output shape in node " + n +
                       ". Check that you are using the correct default shape.");
    if (volume > std::numeric_limits<int64_t>::max() / 16 / e) throw ValueError("output of node " + n + " is too large to plan");
    volume *= e;
  }
  int64_t elem = 4;
  if (keys.datatype && std::holds_alternative<DType>(*keys.datatype)) {
    const DType t = std::get<DType>(*keys.datatype);
    if (t == DType::Int8 || t == DType::UInt8) elem = 1;
    else if (dtype_size(t) > 4) elem = static_cast<int64_t>(dtype_size(t));
  }
  return ceil_div(volume * elem, block_size);
}

// What step 2 finds in the write order.
struct LayerScan {
  std::vector<std::size_t> layer_pos;  // per layer: its position in the write order
  std::vector<int> stands_for;         // per position: the layer whose memory it is, or -1
  std::vector<std::size_t> copies;     // the positions of the copies
  // What each layer reads, in the order the steps take it: the names under its operand keys (in
  // key order), then its predecessors; as positions (kNoRead for a name that is no node). Those
  // of layer i are reads[read_from[i] .. read_from[i + 1]). Gathered only when the steps are
  // planned, while the layer's attributes are at hand, so that step 3 need not visit every node
  // a second time.
  std::vector<uint32_t> reads;
  std::vector<uint32_t> read_from{0};

  // The layer whose memory the node at a position stands for, or -1.
  int layer_at(std::size_t p) const { return p == kNoPos ? -1 : stands_for[p]; }
};

// Step 2: the layers and their sizes, in write order, into `plan` (names, blocks and their
// total); with `with_reads`, what each one reads. A constant or a copy is no layer; a reshape
// stands for its origin (an origin that is a constant or a copy stands for nothing).
LayerScan scan_layers(const NodeOrder& order, Positions& pos, Origins& origins, int64_t block_size, bool with_reads,
                      MemoryPlan& plan) {
  const std::size_t n_nodes = order.size();
  LayerScan scan;
  scan.stands_for.assign(n_nodes, -1);
  // At most a layer per node: laid out once rather than grown (a graph of many small layers
  // would otherwise leave the smaller copies behind in the heap).
  scan.layer_pos.reserve(n_nodes);
  plan.layers.names.reserve(n_nodes);
  plan.layers.blocks.reserve(n_nodes);
  std::vector<std::pair<std::size_t, std::size_t>> reshapes;  // (position, origin's position)
  if (with_reads) {
    scan.reads.reserve(order.preds.size() * 2);
    scan.read_from.reserve(n_nodes + 1);
  }
  auto read = [&](std::string_view name, std::size_t reader) {
    const std::size_t p = pos.find(name, reader);
    scan.reads.push_back(p == kNoPos ? kNoRead : static_cast<uint32_t>(p));
  };
  NodeKeys keys;
  for (std::size_t p = 0; p < n_nodes; ++p) {
    check_interrupt();
    const std::string& n = *order.names[p];
    const NodeData& d = *order.nodes[p];
    keys.read(d);
    const std::string* op_str = keys.op ? std::get_if<std::string>(keys.op) : nullptr;
    const std::string_view op = op_str ? *op_str : d.op();
    if (op == "constant"sv) continue;
    if (op == "copy"sv) {
      scan.copies.push_back(p);
      continue;
    }
    if (op == "reshape"sv) {
      reshapes.emplace_back(p, origins.of(n, p));
      continue;
    }
    const int64_t n_blocks = output_blocks(n, d, keys, block_size);
    scan.stands_for[p] = static_cast<int>(plan.layers.names.size());
    scan.layer_pos.push_back(p);
    plan.layers.names.push_back(n);
    plan.layers.blocks.push_back(n_blocks);
    plan.total_blocks += n_blocks;
    if (!with_reads) continue;
    for (const NodeData::Entry* e : keys.operands) {
      if (e->key() == "values"sv) {
        if (auto* list = std::get_if<StrList>(&e->value()))
          for (const auto& v : *list) read(v, p);
      } else if (auto* s = std::get_if<std::string>(&e->value())) {
        read(*s, p);
      }
    }
    for (uint32_t q : order.predecessors(p)) scan.reads.push_back(q);
    scan.read_from.push_back(static_cast<uint32_t>(scan.reads.size()));
  }
  for (auto [p, origin] : reshapes)
    if (origin != kNoPos) scan.stands_for[p] = scan.stands_for[origin];
  return scan;
}

// Step 3 without planned steps: every layer is live from its own step to the last, so that no
// two share a block.
Lifetimes unshared_lifetimes(int n_layers) {
  Lifetimes steps;
  steps.steps = n_layers;
  steps.live.resize(static_cast<std::size_t>(n_layers));
  steps.meet.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) {
    steps.live[static_cast<std::size_t>(l)] = {l, n_layers - 1};
    steps.meet[static_cast<std::size_t>(l)] = l;
  }
  return steps;
}

// Step 3 with planned steps, as each layer's span of steps. Step i lists layer i, what it reads,
// what copies read before the next layer runs, and what a later step lists of the layers written
// up to i: so a layer is live from its own step (or the first step that reads it, for a read that
// no edge orders) to the last step that reads it. The outputs stay live to the last step, the
// saved layers in every step.
Lifetimes planned_lifetimes(const NodeOrder& order, Positions& pos, const LayerScan& scan,
                            const std::vector<std::string>& outputs, const std::vector<std::size_t>& saved) {
  const int n_layers = static_cast<int>(scan.layer_pos.size());
  Lifetimes steps;
  steps.steps = n_layers;
  steps.live.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) steps.live[static_cast<std::size_t>(l)] = {l, l};
  auto read_at = [&](int l, int i) {
    if (l < 0) return;
    auto& [first, last] = steps.live[static_cast<std::size_t>(l)];
    first = std::min(first, i);
    last = std::max(last, i);
  };
  for (int i = 0; i < n_layers; ++i)
    for (uint32_t r = scan.read_from[static_cast<std::size_t>(i)]; r < scan.read_from[static_cast<std::size_t>(i) + 1]; ++r)
      read_at(scan.reads[r] == kNoRead ? -1 : scan.stands_for[scan.reads[r]], i);
  // A copy reads its source before the next layer after it runs, so the source stays live in
  // that layer's step (the last step when none follows).
  if (n_layers > 0)
    for (std::size_t p : scan.copies) {
      const Value* src = order.nodes[p]->find("input");
      if (!src || !std::holds_alternative<std::string>(*src)) continue;
      const int l = scan.layer_at(pos.find(std::get<std::string>(*src), p));
      if (l < 0) continue;
      auto next = std::upper_bound(scan.layer_pos.begin(), scan.layer_pos.end(), p);
      read_at(l, next == scan.layer_pos.end() ? n_layers - 1 : static_cast<int>(next - scan.layer_pos.begin()));
    }
  for (const auto& o : outputs) read_at(scan.layer_at(pos.find(o)), n_layers - 1);
  std::vector<int> save_rank(static_cast<std::size_t>(n_layers), -1);  // per layer: its place among the saved ones
  int rank = 0;
  for (std::size_t p : saved)
    if (const int l = scan.layer_at(p); l >= 0) {
      steps.live[static_cast<std::size_t>(l)] = {0, n_layers - 1};
      if (save_rank[static_cast<std::size_t>(l)] < 0) save_rank[static_cast<std::size_t>(l)] = rank++;
    }
  // The order in which each step lists the layers first live in it: its own layer, the saved
  // ones in the order asked for, then the others.
  steps.meet.resize(static_cast<std::size_t>(n_layers));
  for (int l = 0; l < n_layers; ++l) steps.meet[static_cast<std::size_t>(l)] = l;
  auto meet_key = [&](int l) -> std::pair<int, int64_t> {
    const int first = steps.live[static_cast<std::size_t>(l)].first;
    if (l == first) return {first, -1};
    if (save_rank[static_cast<std::size_t>(l)] >= 0) return {first, save_rank[static_cast<std::size_t>(l)]};
    return {first, int64_t{n_layers} + l};
  };
  std::sort(steps.meet.begin(), steps.meet.end(), [&](int a, int b) { return meet_key(a) < meet_key(b); });
  return steps;
}

// Step 4: the lower bound of any plan, the most blocks live in one step.
int64_t most_live_blocks(const Lifetimes& steps, const std::vector<int64_t>& blocks) {
  const auto n_layers = static_cast<std::size_t>(steps.steps);
  std::vector<int64_t> change(n_layers + 1, 0);
  for (std::size_t l = 0; l < n_layers; ++l) {
    change[static_cast<std::size_t>(steps.live[l].first)] += blocks[l];
    change[static_cast<std::size_t>(steps.live[l].second) + 1] -= blocks[l];
  }
  int64_t live = 0, most = 0;
  for (std::size_t i = 0; i < n_layers; ++i) most = std::max(most, live += change[i]);
  return most;
}

// The work the largest-first heuristic may do for one plan (comparisons of a layer with the
// layers placed before it), a few seconds of CPU.
constexpr int64_t kLargestFirstWork = int64_t{1} << 31;

// Step 5: the placement. The greedy plan first. With planned steps, the largest-first plan too,
// taken when it holds fewer blocks; it is not made when the greedy plan reaches the lower bound
// (no plan holds fewer), nor past a bound on its work (a few seconds): on a graph of many layers
// live for long (thousands of outputs among thousands of other layers) it grows with the square
// of the layers, and the greedy plan stands.
void place_layers(MemoryPlan& plan, bool planned_steps) {
  const std::vector<int64_t>& blocks = plan.layers.blocks;
  plan.starts = greedy_step_map(plan.steps, blocks, plan.total_blocks);
  plan.block_count = placement_size(plan.starts, blocks);
  if (!planned_steps || plan.block_count <= plan.opt_min_blocks) return;
  std::optional<Placement> large = largest_first_map(plan.steps, blocks, plan.total_blocks, kLargestFirstWork);
  if (!large) return;
  const int64_t large_count = placement_size(*large, blocks);
  if (large_count >= plan.block_count) return;
  plan.starts = std::move(*large);
  plan.block_count = large_count;
  plan.used_large = true;
}

// Step 6: the header's blocks (128 bytes per node of the graph and 128 more) come first; each
// layer's node gets its first block after them as `block`.
void write_blocks(MemoryPlan& plan, const NodeOrder& order, const LayerScan& scan, std::size_t graph_nodes,
                  int64_t block_size) {
  plan.offset_blocks = ceil_div((static_cast<int64_t>(graph_nodes) + 1) * 128, block_size);
  for (auto [l, s] : plan.starts)
    order.nodes[scan.layer_pos[static_cast<std::size_t>(l)]]->set("block", Value(int64_t(s + plan.offset_blocks)));
}

// Step 7: the statistics lines, each with its unit: blocks of block_size bytes, percentages.
void print_statistics(const MemoryPlan& plan, int64_t block_size) {
  const std::string blocks = " blocks of " + std::to_string(block_size) + " bytes";
  print_line(plan.used_large ? "Used Largest First Planning" : "Used Greedy Planning");
  print_line("Max Blocks: " + std::to_string(plan.total_blocks) + blocks + " (every output in blocks of its own)");
  print_line("Min Blocks: " + std::to_string(plan.opt_min_blocks) + blocks + " (the most live at one step)");
  print_line("Current Blocks: " + std::to_string(plan.block_count) + blocks + " (this plan)");
  const double saved = plan.total_blocks == 0
                           ? 0.0
                           : double(plan.total_blocks - plan.block_count) / double(plan.total_blocks) * 100.0;
  const double above =
      plan.opt_min_blocks == 0 ? 0.0 : double(plan.block_count) / double(plan.opt_min_blocks) * 100.0 - 100.0;
  print_line("Memory Saved: " + fmt2(saved) + " % of Max Blocks");
  print_line("Percent Above Min: " + fmt2(above) + " % above Min Blocks");
}

}  // namespace

MemoryPlan plan_memory(Graph& g, const NodeOrder& order, const std::vector<std::string>& outputs,
                       int64_t block_size, bool opt_map, const std::vector<std::string>& save_layers) {
  if (block_size <= 0) throw ValueError("block size must be positive");
  MemoryPlan plan;
  Positions pos(g, order);
  Origins origins(order, pos);
  // 1. The saved layers.
  const std::vector<std::size_t> saved = saved_positions(pos, origins, save_layers);
  // 2. The layers, their sizes and (to plan the steps) what each reads.
  const LayerScan scan = scan_layers(order, pos, origins, block_size, opt_map, plan);
  // 3. The steps, as each layer's span of steps; without opt_map no two layers share blocks.
  plan.steps = opt_map ? planned_lifetimes(order, pos, scan, outputs, saved)
                       : unshared_lifetimes(static_cast<int>(scan.layer_pos.size()));
  // 4. The lower bound.
  plan.opt_min_blocks = most_live_blocks(plan.steps, plan.layers.blocks);
  // 5. The placement.
  place_layers(plan, opt_map);
  // 6. The blocks written into the layers' nodes.
  write_blocks(plan, order, scan, g.size(), block_size);
  // 7. The statistics.
  if (opt_map) print_statistics(plan, block_size);
  return plan;
}

}  // namespace oxa
