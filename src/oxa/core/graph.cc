#include "oxa/core/graph.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/errors.h"
#include "oxa/core/hash_index.h"

namespace oxa {

namespace {

// A vector of trivially copyable elements that keeps the first N inside itself: most nodes have
// one or two neighbours each way, which then need no allocation of their own.
template <class T, std::size_t N>
class SmallVector {
 public:
  SmallVector() = default;
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;
  ~SmallVector() {
    if (data_ != local_) delete[] data_;
  }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& v) {
    if (size_ == capacity_) {
      if (capacity_ > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("too many neighbours");
      T* bigger = new T[2 * capacity_];
      std::copy(begin(), end(), bigger);
      if (data_ != local_) delete[] data_;
      data_ = bigger;
      capacity_ *= 2;
    }
    data_[size_++] = v;
  }
  void clear() { size_ = 0; }
  // Removes the element at `at`; the others keep their order.
  void erase(T* at) {
    std::copy(at + 1, end(), at);
    --size_;
  }

 private:
  T local_[N];
  T* data_ = local_;
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
};

}  // namespace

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
    mutable uint64_t mark = 0;
    mutable std::size_t pending = 0;
    // Neighbours in edge-insertion order. Degrees are small in practice: edge lookups scan
    // `succs`, until a node has more than kWide successors, when a set of them keeps add_edge
    // constant-time on wide fan-outs.
    SmallVector<Node*, 2> preds;
    SmallVector<Out, 2> succs;
    std::string name;
    NodeData data;
    // The place in the node order: nodes made later have larger numbers, and the node order
    // never changes otherwise.
    uint64_t seq = 0;
    // Filing by op (see OpFiles): the file of the op as data held it when last filed (none: -1),
    // and the number of that filing. `changed` tells that the node is on the list of nodes whose
    // op may have changed since, through `next_changed`.
    int op_file = -1;
    bool changed = false;
    uint64_t filing = 0;
    Node* next_changed = nullptr;
    std::unique_ptr<std::unordered_set<const Node*>> wide;
    std::size_t pos = 0;  // in Order::slots

    void clear() {
      name.clear();
      data = NodeData();
      op_file = -1;
      filing = 0;
      preds.clear();
      succs.clear();
      wide.reset();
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
      n->pos = slots.size();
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
            s->pos = k;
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
  // (node, order, filing) entries; an entry whose node has since been filed again (or removed) is
  // stale and dropped by the next walk that reads the file.
  struct OpFile {
    struct Entry {
      Node* node;
      uint64_t seq;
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
    n.data.watch_op(this, &n);
    op_may_change(&n);
    return n;
  }

  void op_may_change(void* tag) noexcept override {
    Node* n = static_cast<Node*>(tag);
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
        op_may_change(n);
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
    if (!f.entries.empty() && f.entries.back().seq > n.seq) f.sorted = false;
    f.entries.push_back({&n, n.seq, filing});
    n.op_file = it->second;
    n.filing = filing;
  }

  // The live entries of a file, in node order.
  const std::vector<OpFile::Entry>& tidy(OpFile& f) {
    std::erase_if(f.entries, [](const OpFile::Entry& e) { return e.node->filing != e.filing; });
    if (!f.sorted) {
      std::sort(f.entries.begin(), f.entries.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
      f.sorted = true;
    }
    return f.entries;
  }

  static bool linked(const Node& u, const Node& v) {
    if (u.wide) return u.wide->count(&v) != 0;
    return std::any_of(u.succs.begin(), u.succs.end(), [&](const Out& o) { return o.node == &v; });
  }

  void link(Node& u, Node& v) {
    if (linked(u, v)) return;
    u.succs.push_back({&v, edge_seq++});
    if (u.wide) {
      u.wide->insert(&v);
    } else if (u.succs.size() > kWide) {
      u.wide = std::make_unique<std::unordered_set<const Node*>>();
      for (const Out& o : u.succs) u.wide->insert(o.node);
    }
    v.preds.push_back(&u);
    ++edge_count;
  }

  static void drop(SmallVector<Node*, 2>& list, const Node* n) {
    list.erase(std::find(list.begin(), list.end(), n));
  }
  static void drop_succ(Node& u, const Node* v) {
    u.succs.erase(std::find_if(u.succs.begin(), u.succs.end(), [&](const Out& o) { return o.node == v; }));
    if (u.wide) u.wide->erase(v);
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
      n.pending = n.preds.size();
      if (n.preds.empty()) {
        n.pending = out.size();
        out.push_back(&n);
      }
    }
    for (std::size_t head = 0; head < out.size(); ++head) {
      Node& n = *out[head];
      take(n);
      for (const Out& c : n.succs)
        if (--c.node->pending == 0) {
          c.node->pending = out.size();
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
    order.erase(n);
  }
};

Graph::Graph() : impl_(std::make_unique<Impl>()) {}
Graph::~Graph() = default;

std::unique_ptr<Graph> Graph::copy() const {
  auto g = std::make_unique<Graph>();
  // The copy of each node, by the node's place in the order.
  std::vector<Impl::Node*> twin(impl_->order.slots.size());
  for (const auto& n : impl_->order) {
    Impl::Node& c = g->impl_->add(n.name);
    c.data = n.data;
    twin[n.pos] = &c;
  }
  // As networkx's copy: the out-edges of each node in node order.
  for (const auto& n : impl_->order)
    for (const auto& s : n.succs) g->impl_->link(*twin[n.pos], *twin[s.node->pos]);
  return g;
}

std::size_t Graph::size() const { return impl_->order.size(); }
std::size_t Graph::number_of_edges() const { return impl_->edge_count; }
bool Graph::has_node(std::string_view name) const { return impl_->find(name) != nullptr; }

bool Graph::has_edge(std::string_view u, std::string_view v) const {
  auto* a = impl_->find(u);
  auto* b = impl_->find(v);
  return a && b && Impl::linked(*a, *b);
}

NodeData& Graph::add_node(const std::string& name, NodeData attrs) {
  auto& n = impl_->add(name);
  if (n.data.empty())
    n.data = std::move(attrs);
  else
    n.data.update(attrs);
  return n.data;
}

NodeData& Graph::node(std::string_view name) { return impl_->get(name).data; }
const NodeData& Graph::node(std::string_view name) const { return impl_->get(name).data; }

NodeData* Graph::find(std::string_view name) {
  auto* n = impl_->find(name);
  return n ? &n->data : nullptr;
}
const NodeData* Graph::find(std::string_view name) const {
  auto* n = impl_->find(name);
  return n ? &n->data : nullptr;
}

void Graph::add_edge(std::string_view u, std::string_view v) {
  impl_->link(impl_->get(u), impl_->get(v));
}

void Graph::remove_edge(std::string_view u, std::string_view v) {
  auto* a = impl_->find(u);
  auto* b = impl_->find(v);
  if (!a || !b || !Impl::linked(*a, *b))
    throw ValueError("The edge " + std::string(u) + "-" + std::string(v) + " is not in the graph");
  impl_->unlink(*a, *b);
}

void Graph::remove_node(std::string_view name) { impl_->erase(impl_->get(name)); }

void Graph::remove_nodes(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (auto* node = impl_->find(n)) impl_->erase(*node);
}

std::vector<std::string> Graph::nodes() const {
  std::vector<std::string> out;
  out.reserve(impl_->order.size());
  for (const auto& n : impl_->order) out.push_back(n.name);
  return out;
}

std::vector<std::string> Graph::nodes_with_op(std::initializer_list<std::string_view> ops) const {
  impl_->refile();
  std::vector<int> files;
  for (std::string_view op : ops)
    if (auto it = impl_->op_file_of.find(op); it != impl_->op_file_of.end())
      if (std::find(files.begin(), files.end(), it->second) == files.end()) files.push_back(it->second);
  std::vector<std::string> out;
  if (files.size() == 1) {
    const auto& entries = impl_->tidy(impl_->op_files[files[0]]);
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.node->name);
    return out;
  }
  // Several files: their entries merged back into node order.
  std::vector<Impl::OpFile::Entry> all;
  for (int f : files) {
    const auto& entries = impl_->tidy(impl_->op_files[f]);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  out.reserve(all.size());
  for (const auto& e : all) out.push_back(e.node->name);
  return out;
}

void Graph::visit(void* ctx, Visit fn) const {
  for (auto& n : impl_->order) fn(ctx, n.name, const_cast<NodeData&>(n.data));
}

std::vector<std::string> Graph::predecessors(std::string_view name) const {
  const auto& n = impl_->get(name);
  std::vector<std::string> out;
  out.reserve(n.preds.size());
  for (const auto* p : n.preds) out.push_back(p->name);
  return out;
}
std::vector<std::string> Graph::successors(std::string_view name) const {
  const auto& n = impl_->get(name);
  std::vector<std::string> out;
  out.reserve(n.succs.size());
  for (const auto& s : n.succs) out.push_back(s.node->name);
  return out;
}
std::size_t Graph::in_degree(std::string_view name) const { return impl_->get(name).preds.size(); }
std::size_t Graph::out_degree(std::string_view name) const { return impl_->get(name).succs.size(); }

std::vector<std::pair<std::string, std::string>> Graph::in_edges(std::string_view name) const {
  auto& n = impl_->get(name);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* p : n.preds) out.emplace_back(p->name, n.name);
  return out;
}

std::vector<std::pair<std::string, std::string>> Graph::out_edges(std::string_view name) const {
  auto& n = impl_->get(name);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : n.succs) out.emplace_back(n.name, s.node->name);
  return out;
}

std::vector<std::pair<std::string, std::string>> Graph::edges_in_insertion_order() const {
  const auto all = impl_->edges_by_seq();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(all.size());
  for (const auto& [seq, u, v] : all) out.emplace_back(u->name, v->name);
  return out;
}

std::vector<std::pair<std::string, std::string>> Graph::edges() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(impl_->edge_count);
  for (const auto& n : impl_->order)
    for (const auto& s : n.succs) out.emplace_back(n.name, s.node->name);
  return out;
}

namespace {
// Every node reachable from `start` (start excluded unless on a cycle back to it), in the order
// found. neighbours(node, f) calls f on each neighbour of a node that the walk follows.
template <class Node, class Neighbours>
std::vector<const Node*> reach(const Node& start, uint64_t walk, Neighbours neighbours) {
  start.mark = walk;
  std::vector<const Node*> stack{&start}, out;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    neighbours(*n, [&](const Node* m) {
      if (m->mark != walk) {
        m->mark = walk;
        out.push_back(m);
        stack.push_back(m);
      }
    });
  }
  return out;
}

template <class Node, class F>
void each_pred(const Node& n, F&& f) {
  for (const Node* p : n.preds) f(p);
}
template <class Node, class F>
void each_succ(const Node& n, F&& f) {
  for (const auto& s : n.succs) f(static_cast<const Node*>(s.node));
}
}  // namespace

bool Graph::has_path(std::string_view u, std::string_view v) const {
  const auto& a = impl_->get(u);
  const auto& b = impl_->get(v);
  if (&a == &b) return true;
  // Depth first from u, until v turns up.
  const uint64_t walk = impl_->new_walk();
  a.mark = walk;
  std::vector<const Impl::Node*> stack{&a};
  while (!stack.empty()) {
    const Impl::Node* n = stack.back();
    stack.pop_back();
    for (const auto& s : n->succs) {
      if (s.node == &b) return true;
      if (s.node->mark != walk) {
        s.node->mark = walk;
        stack.push_back(s.node);
      }
    }
  }
  return false;
}

std::vector<std::string> Graph::ancestors(std::string_view name) const {
  const auto& start = impl_->get(name);
  std::vector<std::string> out;
  for (const auto* n : reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_pred(x, f); }))
    if (n != &start) out.push_back(n->name);
  return out;
}

std::size_t Graph::count_ancestors(std::string_view name) const {
  const auto& start = impl_->get(name);
  const auto found = reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_pred(x, f); });
  return found.size() - static_cast<std::size_t>(std::count(found.begin(), found.end(), &start));
}

std::unordered_set<std::string> Graph::reaching(const std::vector<std::string>& targets) const {
  const uint64_t walk = impl_->new_walk();
  std::vector<const Impl::Node*> stack, found;
  for (const auto& t : targets)
    if (const Impl::Node* n = impl_->find(t); n && n->mark != walk) {
      n->mark = walk;
      stack.push_back(n);
    }
  found = stack;
  while (!stack.empty()) {
    const Impl::Node* n = stack.back();
    stack.pop_back();
    for (const Impl::Node* p : n->preds)
      if (p->mark != walk) {
        p->mark = walk;
        stack.push_back(p);
        found.push_back(p);
      }
  }
  std::unordered_set<std::string> out;
  out.reserve(found.size());
  for (const auto* n : found) out.insert(n->name);
  return out;
}

std::vector<std::string> Graph::descendants(std::string_view name) const {
  const auto& start = impl_->get(name);
  std::vector<std::string> out;
  for (const auto* n : reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_succ(x, f); }))
    if (n != &start) out.push_back(n->name);
  return out;
}

std::vector<std::string> Graph::isolates() const {
  std::vector<std::string> out;
  for (const auto& n : impl_->order)
    if (n.preds.empty() && n.succs.empty()) out.push_back(n.name);
  return out;
}

namespace {

// networkx 2.8's topological_sort over an adjacency given as ordered lists: generation by
// generation; zero in-degree nodes in node order, later ones in the order they reach zero.
template <class Key>
std::vector<Key> generations_order(const std::vector<Key>& nodes,
                                   const std::unordered_map<Key, std::vector<Key>>& succ,
                                   std::unordered_map<Key, std::size_t> indegree) {
  std::vector<Key> zero, out;
  for (const auto& n : nodes)
    if (indegree[n] == 0) zero.push_back(n);
  while (!zero.empty()) {
    std::vector<Key> generation;
    generation.swap(zero);
    for (const auto& n : generation) {
      auto it = succ.find(n);
      if (it != succ.end())
        for (const auto& c : it->second)
          if (--indegree[c] == 0) zero.push_back(c);
      out.push_back(n);
    }
  }
  if (out.size() != nodes.size()) throw ValueError("Graph contains a cycle or graph changed during iteration");
  return out;
}

}  // namespace

std::vector<std::string> Graph::topological_sort() const {
  const std::vector<Impl::Node*> sorted = impl_->topological([](const Impl::Node&) {});
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (const auto* n : sorted) out.push_back(n->name);
  return out;
}

NodeSequence Graph::topological_order() {
  NodeSequence out;
  out.names.reserve(impl_->order.size());
  out.nodes.reserve(impl_->order.size());
  out.pred_from.reserve(impl_->order.size() + 1);
  out.preds.reserve(impl_->edge_count);
  impl_->topological([&](Impl::Node& n) {
    out.names.push_back(&n.name);
    out.nodes.push_back(&n.data);
    for (const Impl::Node* p : n.preds) out.preds.push_back(static_cast<uint32_t>(p->pending));
    out.pred_from.push_back(static_cast<uint32_t>(out.preds.size()));
  });
  return out;
}

void Graph::relabel(const std::string& old_name, const std::string& new_name) {
  relabel({{old_name, new_name}});
}

void Graph::relabel(const std::vector<std::pair<std::string, std::string>>& mapping) {
  // Mapping as a dict: a later entry for the same old name wins. Names are views of `mapping`.
  std::unordered_map<std::string_view, std::string_view> map;
  map.reserve(mapping.size());
  std::vector<std::string_view> olds;
  for (const auto& [o, n] : mapping) {
    auto [it, fresh] = map.try_emplace(o, n);
    if (fresh)
      olds.push_back(o);
    else
      it->second = n;
  }
  std::unordered_set<std::string_view> news;
  news.reserve(map.size());
  for (const auto& [o, n] : map) news.insert(n);
  bool overlap = std::any_of(olds.begin(), olds.end(), [&](const auto& o) { return news.count(o); });

  std::vector<std::string_view> sequence = olds;
  if (overlap) {
    // Rename in reversed topological order of the mapping graph (self-maps dropped).
    std::vector<std::string_view> nodes;
    std::unordered_set<std::string_view> seen;
    std::unordered_map<std::string_view, std::vector<std::string_view>> succ;
    std::unordered_map<std::string_view, std::size_t> indeg;
    for (const auto& o : olds) {
      const auto& n = map.at(o);
      for (const auto* k : {&o, &n})
        if (seen.insert(*k).second) nodes.push_back(*k);
      if (o != n) {
        succ[o].push_back(n);
        ++indeg[n];
      }
    }
    try {
      sequence = generations_order(nodes, succ, indeg);
    } catch (const ValueError&) {
      throw ValueError(
          "The node label sets are overlapping and no ordering can resolve the mapping. Use "
          "copy=True.");
    }
    std::reverse(sequence.begin(), sequence.end());
  }

  for (const auto& old : sequence) {
    auto m = map.find(old);
    if (m == map.end()) continue;
    Impl::Node* o = impl_->find(old);
    if (!o) continue;
    const std::string new_name(m->second);
    Impl::Node& n = impl_->add(new_name);
    if (&n == o) continue;
    // The old node goes below: a new node takes its attributes over instead of copying them.
    if (n.data.empty())
      n.data = std::move(o->data);
    else
      n.data.update(o->data);
    std::vector<std::pair<Impl::Node*, Impl::Node*>> new_edges;
    for (const auto& t : o->succs) new_edges.emplace_back(&n, t.node == o ? &n : t.node);
    for (auto* s : o->preds) new_edges.emplace_back(s == o ? &n : s, &n);
    impl_->erase(*o);
    for (auto& [a, b] : new_edges) impl_->link(*a, *b);
  }
}

// The entries live in a deque, which keeps them where they are, with no allocation of their own;
// an erased entry is cleared and used again by a later one. The order is a vector of entry
// pointers whose erased slots are holes, closed when holes make up half of it.
struct TensorDict::Store {
  struct Entry {
    std::string name;
    Tensor tensor;
    std::size_t pos = 0;  // in slots
  };
  std::deque<Entry> entries;
  std::vector<Entry*> spare;
  std::vector<Entry*> slots;
  std::size_t holes = 0;
  HashIndex<Entry*, nullptr> index;  // by name

  Entry* find(std::string_view name) const { return index.find(name, index.hash(name), NameMember{}); }
  Entry& get(std::string_view name) const {
    if (Entry* e = find(name)) return *e;
    throw KeyError(std::string(name));
  }
};

TensorDict::TensorDict() : store_(std::make_unique<Store>()) {}
TensorDict::~TensorDict() = default;

std::size_t TensorDict::size() const { return store_->slots.size() - store_->holes; }

bool TensorDict::contains(std::string_view name) const { return store_->find(name) != nullptr; }

const Tensor& TensorDict::at(std::string_view name) const { return store_->get(name).tensor; }
Tensor& TensorDict::at(std::string_view name) { return store_->get(name).tensor; }

const Tensor* TensorDict::find(std::string_view name) const {
  const Store::Entry* e = store_->find(name);
  return e ? &e->tensor : nullptr;
}

void TensorDict::set(const std::string& name, Tensor t) {
  Store& s = *store_;
  const std::size_t h = s.index.hash(name);
  if (Store::Entry* e = s.index.find(name, h, NameMember{})) {
    e->tensor = std::move(t);
    return;
  }
  Store::Entry* e;
  if (!s.spare.empty()) {
    e = s.spare.back();
    s.spare.pop_back();
  } else {
    e = &s.entries.emplace_back();
  }
  e->name = name;
  e->tensor = std::move(t);
  e->pos = s.slots.size();
  s.slots.push_back(e);
  s.index.insert(e, h, NameMember{});
}

bool TensorDict::erase(std::string_view name) {
  Store& s = *store_;
  Store::Entry* e = s.find(name);
  if (!e) return false;
  s.index.erase(e, s.index.hash(e->name), NameMember{});
  s.slots[e->pos] = nullptr;
  e->name.clear();
  e->tensor = Tensor();
  s.spare.push_back(e);
  if (++s.holes > 64 && 2 * s.holes > s.slots.size()) {
    std::size_t k = 0;
    for (Store::Entry* x : s.slots)
      if (x) {
        x->pos = k;
        s.slots[k++] = x;
      }
    s.slots.resize(k);
    s.holes = 0;
  }
  return true;
}

std::vector<std::string> TensorDict::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Store::Entry* e : store_->slots)
    if (e) out.push_back(e->name);
  return out;
}

void TensorDict::visit(void* ctx, Visit fn) const {
  // By position, read afresh each step: an entry set by `fn` goes last and is visited too.
  const auto& slots = store_->slots;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (const Store::Entry* e = slots[i]) fn(ctx, e->name, e->tensor);
}

}  // namespace oxa
