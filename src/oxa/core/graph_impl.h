// The inside of Graph, shared by the .cc files that implement it (graph.cc: the nodes and edges
// and their changes; graph_walks.cc: the walks over them). Include nowhere else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"
#include "oxa/core/hash_index.h"

namespace oxa {

namespace graph_detail {

// A vector of trivially copyable elements that keeps the first N inside itself: most nodes have
// one or two neighbours each way, which then need no allocation of their own. The elements kept
// inside and the pointer to those kept outside share their bytes (a graph holds two of these per
// node): the capacity tells which holds.
template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;
  ~SmallVector() {
    if (!inside()) delete[] outside_;
  }

  T* begin() { return inside() ? local_ : outside_; }
  T* end() { return begin() + size_; }
  const T* begin() const { return inside() ? local_ : outside_; }
  const T* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& v) {
    if (size_ == capacity_) {
      if (capacity_ > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("too many neighbours");
      T* bigger = new T[2 * capacity_];
      std::copy(begin(), end(), bigger);
      if (!inside()) delete[] outside_;
      outside_ = bigger;
      capacity_ *= 2;
    }
    begin()[size_++] = v;
  }
  void clear() { size_ = 0; }
  // Removes the element at `at`; the others keep their order.
  void erase(T* at) {
    std::copy(at + 1, end(), at);
    --size_;
  }

 private:
  bool inside() const { return capacity_ == N; }

  union {
    T local_[N];
    T* outside_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
};

}  // namespace graph_detail

struct Graph::Impl final : NodeData::OpWatcher {
  struct Node;
  // An out-edge: its reader and its place in the order edges were added.
  struct Out {
    Node* node;
    uint64_t seq;
  };
  struct Node {
    // First what the walks read, so that a step of a walk reads as few cache lines as it can.
    // Scratch of the walks: `mark` equals the walk's number once the walk has reached the node
    // (a new number per walk, so no walk clears it), `pending` counts in-edges not yet taken by a
    // topological sort, then holds the node's place in its order. Kept in the node, which a walk
    // reads anyway, rather than in a table beside the graph, whose reads miss the cache on large
    // graphs.
    // A graph holds a node record per node, so the record is kept small: counts and positions
    // in 32 bits (a graph holds fewer than 2^32 nodes, see Order::push_back), and the rare set of
    // a wide fan-out beside the graph (Impl::wide_sets) rather than in the record.
    mutable uint64_t mark = 0;
    mutable uint32_t pending = 0;
    uint32_t pos = 0;  // in Order::slots
    // Neighbours in edge-insertion order. Degrees are small in practice: edge lookups scan
    // `succs`, until a node has more than kWide successors, when a set of them (`wide`) keeps
    // add_edge constant-time on wide fan-outs.
    graph_detail::SmallVector<Node*, 2> preds;
    graph_detail::SmallVector<Out, 2> succs;
    std::string name;
    NodeData data;
    // The place in the node order: nodes made later have larger numbers, and the node order
    // never changes otherwise.
    uint64_t seq = 0;
    // Filing by op (see OpFiles): the file of the op as data held it when last filed (none: -1),
    // and the number of that filing. `changed` tells that the node is on the list of nodes whose
    // op may have changed since, through `next_changed`.
    uint64_t filing = 0;
    Node* next_changed = nullptr;
    int32_t op_file = -1;
    bool changed = false;
    bool wide = false;

    void clear() {
      name.clear();
      data = NodeData();
      op_file = -1;
      filing = 0;
      preds.clear();
      succs.clear();
    }
  };

  // The nodes in node order. New nodes go last; a removed node leaves a hole, closed when holes
  // make up half of the slots. Slots of pointers rather than a linked list, so that a walk over
  // the nodes never waits for one node to find the next. The nodes themselves live in chunks,
  // mostly in the order they were made, and a removed node is cleared and made again later.
  struct Order {
    std::vector<Node*> slots;
    std::size_t holes = 0;

    struct iterator {
      Node* const* at;
      Node* const* end;
      Node& operator*() const { return **at; }
      iterator& operator++() {
        do ++at;
        while (at != end && !*at);
        return *this;
      }
      bool operator!=(const iterator& other) const { return at != other.at; }
    };
    iterator begin() const {
      Node* const* b = slots.data();
      Node* const* e = b + slots.size();
      while (b != e && !*b) ++b;
      return {b, e};
    }
    iterator end() const { return {slots.data() + slots.size(), slots.data() + slots.size()}; }
    std::size_t size() const { return slots.size() - holes; }

    Node& push_back() {
      if (slots.size() >= std::numeric_limits<uint32_t>::max()) throw ValueError("too many nodes for one graph");
      Node* n;
      if (!spare.empty()) {
        n = spare.back();
        spare.pop_back();
      } else {
        if (fresh == 0) {
          const std::size_t count = std::min<std::size_t>(1024, std::size_t{16} << std::min<std::size_t>(chunks.size(), 6));
          chunks.push_back({std::make_unique<Node[]>(count), count});
          fresh = count;
        }
        n = &chunks.back().nodes[chunks.back().count - fresh--];
      }
      n->pos = static_cast<uint32_t>(slots.size());
      slots.push_back(n);
      return *n;
    }
    void erase(Node& n) {
      slots[n.pos] = nullptr;
      n.clear();
      spare.push_back(&n);
      if (++holes > 64 && 2 * holes > slots.size()) {
        std::size_t k = 0;
        for (Node* s : slots)
          if (s) {
            s->pos = static_cast<uint32_t>(k);
            slots[k++] = s;
          }
        slots.resize(k);
        holes = 0;
      }
    }

   private:
    struct Chunk {
      std::unique_ptr<Node[]> nodes;
      std::size_t count;
    };
    std::vector<Chunk> chunks;
    std::size_t fresh = 0;     // nodes of the last chunk not handed out yet
    std::vector<Node*> spare;  // removed nodes, cleared
  };
  static constexpr std::size_t kWide = 16;

  // The nodes filed by op, so that a walk for some ops costs what it finds rather than a read of
  // every node. A node is filed anew only when its attribute map says its op may have changed: it
  // then goes on the `changed` list, which the next walk for ops takes first. A file lists
  // (node, filing) entries; an entry whose node has since been filed again (or removed) is
  // stale and dropped by the next walk that reads the file.
  struct OpFile {
    // The node's order is read from the node (`node->seq`): a live entry's node is the one it
    // filed, and a node record made again only takes a later number, so a stale entry never
    // makes a file look sorted when it is not.
    struct Entry {
      Node* node;
      uint64_t filing;
    };
    std::string op;
    std::vector<Entry> entries;
    bool sorted = true;  // entries in node order
  };
  std::vector<OpFile> op_files;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> op_file_of;
  Node* changed = nullptr;  // the head of the list of nodes whose op may have changed
  uint64_t filings = 0;

  Order order;
  HashIndex<Node*, nullptr> index;  // by name
  std::size_t edge_count = 0;
  uint64_t edge_seq = 0;
  uint64_t node_seq = 0;
  mutable uint64_t walks = 0;  // the number of the latest walk (see Node::mark)

  // Starts a walk: the number its marks carry.
  uint64_t new_walk() const { return ++walks; }

  Node* find(std::string_view name) const {
    return index.find(name, index.hash(name), NameMember{});
  }
  Node& get(std::string_view name) const {
    if (Node* n = find(name)) return *n;
    throw KeyError(std::string(name));
  }

  Node& add(const std::string& name) {
    // One hash of the name serves both the lookup and the insertion.
    const std::size_t h = index.hash(name);
    if (Node* n = index.find(name, h, NameMember{})) return *n;
    Node& n = order.push_back();
    n.name = name;
    index.insert(&n, h, NameMember{});
    n.seq = node_seq++;
    n.data.watch_op(this);
    note_change(&n);
    return n;
  }

  // The node whose attribute map is `data` (every watched map is a node's).
  static Node* node_of(NodeData& data) {
    static_assert(std::is_standard_layout_v<Node>, "a node is found from its map by the map's offset");
    return reinterpret_cast<Node*>(reinterpret_cast<char*>(&data) - offsetof(Node, data));
  }

  void op_may_change(NodeData& data) noexcept override { note_change(node_of(data)); }

  void note_change(Node* n) noexcept {
    if (n->changed) return;
    n->changed = true;
    n->next_changed = changed;
    changed = n;
  }

  bool alive(const Node* n) const { return n->pos < order.slots.size() && order.slots[n->pos] == n; }

  // Files the nodes whose op may have changed. Throws as NodeData::op() when one has no op; that
  // node and those not reached yet stay on the list.
  void refile() {
    while (Node* n = changed) {
      changed = n->next_changed;
      n->changed = false;
      n->next_changed = nullptr;
      if (!alive(n)) continue;
      try {
        file(*n);
      } catch (...) {
        note_change(n);
        throw;
      }
    }
  }

  void file(Node& n) {
    const std::string& op = n.data.op();
    if (n.op_file >= 0 && op_files[n.op_file].op == op) return;
    auto it = op_file_of.find(op);
    if (it == op_file_of.end()) {
      op_files.push_back({op, {}, true});
      it = op_file_of.emplace(op, static_cast<int>(op_files.size() - 1)).first;
    }
    OpFile& f = op_files[it->second];
    const uint64_t filing = ++filings;
    if (!f.entries.empty() && f.entries.back().node->seq > n.seq) f.sorted = false;
    f.entries.push_back({&n, filing});
    n.op_file = it->second;
    n.filing = filing;
  }

  // The live entries of a file, in node order.
  const std::vector<OpFile::Entry>& tidy(OpFile& f) {
    std::erase_if(f.entries, [](const OpFile::Entry& e) { return e.node->filing != e.filing; });
    if (!f.sorted) {
      std::sort(f.entries.begin(), f.entries.end(), [](const auto& a, const auto& b) { return a.node->seq < b.node->seq; });
      f.sorted = true;
    }
    return f.entries;
  }

  // The successor sets of the nodes that have more than kWide successors (or had: a set stays
  // once made, kept up to date, until its node goes).
  std::unordered_map<const Node*, std::unordered_set<const Node*>> wide_sets;

  bool linked(const Node& u, const Node& v) const {
    if (u.wide) return wide_sets.at(&u).count(&v) != 0;
    return std::any_of(u.succs.begin(), u.succs.end(), [&](const Out& o) { return o.node == &v; });
  }

  void link(Node& u, Node& v) {
    if (linked(u, v)) return;
    u.succs.push_back({&v, edge_seq++});
    if (u.wide) {
      wide_sets.at(&u).insert(&v);
    } else if (u.succs.size() > kWide) {
      auto& set = wide_sets[&u];
      for (const Out& o : u.succs) set.insert(o.node);
      u.wide = true;
    }
    v.preds.push_back(&u);
    ++edge_count;
  }

  static void drop(graph_detail::SmallVector<Node*, 2>& list, const Node* n) {
    list.erase(std::find(list.begin(), list.end(), n));
  }
  void drop_succ(Node& u, const Node* v) {
    u.succs.erase(std::find_if(u.succs.begin(), u.succs.end(), [&](const Out& o) { return o.node == v; }));
    if (u.wide) wide_sets.at(&u).erase(v);
  }

  void unlink(Node& u, Node& v) {
    drop_succ(u, &v);
    drop(v.preds, &u);
    --edge_count;
  }

  // The nodes in networkx 2.8's topological_sort order: generation by generation, the zero
  // in-degree nodes of each generation in the order they were found. `out` doubles as the queue:
  // the nodes of a generation are those appended while the one before it is taken. `take(node)`
  // sees each node as the walk takes it, while it is at hand; by then every predecessor's
  // `pending` holds that predecessor's position in the order (a node's count of in-edges not yet
  // taken is 0 once it is queued, and nothing counts it down again). ValueError when cyclic.
  template <class Take>
  std::vector<Node*> topological(Take&& take) const {
    std::vector<Node*> out;
    out.reserve(order.size());
    for (auto& n : order) {
      n.pending = static_cast<uint32_t>(n.preds.size());
      if (n.preds.empty()) {
        n.pending = static_cast<uint32_t>(out.size());
        out.push_back(&n);
      }
    }
    for (std::size_t head = 0; head < out.size(); ++head) {
      Node& n = *out[head];
      take(n);
      for (const Out& c : n.succs)
        if (--c.node->pending == 0) {
          c.node->pending = static_cast<uint32_t>(out.size());
          out.push_back(c.node);
        }
    }
    if (out.size() != order.size())
      throw ValueError("Graph contains a cycle or graph changed during iteration");
    return out;
  }

  // Every edge as (sequence number, u, v), in the order the edges were added.
  std::vector<std::tuple<uint64_t, const Node*, const Node*>> edges_by_seq() const {
    std::vector<std::tuple<uint64_t, const Node*, const Node*>> all;
    all.reserve(edge_count);
    for (const auto& n : order)
      for (const Out& s : n.succs) all.emplace_back(s.seq, &n, s.node);
    std::sort(all.begin(), all.end());
    return all;
  }

  void erase(Node& n) {
    for (const Out& s : n.succs)
      if (s.node != &n) drop(s.node->preds, &n);
    for (Node* p : n.preds)
      if (p != &n) drop_succ(*p, &n);
    // A self-loop counts once in both lists.
    const std::size_t self_loops = linked(n, n) ? 1 : 0;
    edge_count -= n.succs.size() + n.preds.size() - self_loops;
    index.erase(&n, index.hash(n.name), NameMember{});
    if (n.wide) {
      wide_sets.erase(&n);
      n.wide = false;
    }
    order.erase(n);
  }
};

}  // namespace oxa
