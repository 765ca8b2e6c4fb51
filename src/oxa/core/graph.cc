#include "oxa/core/graph.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/errors.h"

namespace oxa {

struct Graph::Impl {
  struct Node {
    std::string name;
    NodeData data;
    // Neighbours in edge-insertion order. Degrees are small in practice; the linear scans on
    // edge removal stay cheap, and a lookup set keeps add_edge constant-time on wide fan-outs.
    std::vector<Node*> preds;
    std::vector<Node*> succs;
    std::unordered_map<const Node*, uint64_t> succ_set;  // successor -> edge sequence number
    std::list<Node>::iterator self;
  };

  std::list<Node> order;
  std::unordered_map<std::string, Node*, StringHash, std::equal_to<>> index;
  std::size_t edge_count = 0;
  uint64_t edge_seq = 0;

  Node* find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }
  Node& get(std::string_view name) const {
    if (Node* n = find(name)) return *n;
    throw KeyError(std::string(name));
  }

  Node& add(const std::string& name) {
    if (Node* n = find(name)) return *n;
    order.emplace_back();
    Node& n = order.back();
    n.name = name;
    n.self = std::prev(order.end());
    index.emplace(name, &n);
    return n;
  }

  void link(Node& u, Node& v) {
    if (u.succ_set.count(&v)) return;
    u.succs.push_back(&v);
    u.succ_set.emplace(&v, edge_seq++);
    v.preds.push_back(&u);
    ++edge_count;
  }

  static void drop(std::vector<Node*>& list, const Node* n) {
    list.erase(std::find(list.begin(), list.end(), n));
  }

  void unlink(Node& u, Node& v) {
    drop(u.succs, &v);
    u.succ_set.erase(&v);
    drop(v.preds, &u);
    --edge_count;
  }

  void erase(Node& n) {
    for (Node* s : n.succs)
      if (s != &n) drop(s->preds, &n);
    for (Node* p : n.preds)
      if (p != &n) {
        drop(p->succs, &n);
        p->succ_set.erase(&n);
      }
    // A self-loop counts once in both lists.
    std::size_t self_loops = n.succ_set.count(&n);
    edge_count -= n.succs.size() + n.preds.size() - self_loops;
    index.erase(index.find(n.name));
    order.erase(n.self);
  }
};

Graph::Graph() : impl_(std::make_unique<Impl>()) {}
Graph::~Graph() = default;

std::unique_ptr<Graph> Graph::copy() const {
  auto g = std::make_unique<Graph>();
  for (const auto& n : impl_->order) g->add_node(n.name, n.data);
  for (const auto& n : impl_->order)
    for (const auto* s : n.succs) g->impl_->link(g->impl_->get(n.name), g->impl_->get(s->name));
  return g;
}

std::size_t Graph::size() const { return impl_->order.size(); }
std::size_t Graph::number_of_edges() const { return impl_->edge_count; }
bool Graph::has_node(std::string_view name) const { return impl_->find(name) != nullptr; }

bool Graph::has_edge(std::string_view u, std::string_view v) const {
  auto* a = impl_->find(u);
  auto* b = impl_->find(v);
  return a && b && a->succ_set.count(b);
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
  if (!a || !b || !a->succ_set.count(b))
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
  std::vector<std::string> out;
  for (const auto& n : impl_->order) {
    const std::string& op = n.data.op();
    if (std::find(ops.begin(), ops.end(), op) != ops.end()) out.push_back(n.name);
  }
  return out;
}

void Graph::visit(void* ctx, Visit fn) const {
  for (auto& n : impl_->order) fn(ctx, n.name, const_cast<NodeData&>(n.data));
}

namespace {
template <class NodeT>
std::vector<std::string> names_of(const std::vector<NodeT*>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto* n : list) out.push_back(n->name);
  return out;
}
}  // namespace

std::vector<std::string> Graph::predecessors(std::string_view name) const {
  return names_of(impl_->get(name).preds);
}
std::vector<std::string> Graph::successors(std::string_view name) const {
  return names_of(impl_->get(name).succs);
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
  for (const auto* s : n.succs) out.emplace_back(n.name, s->name);
  return out;
}

std::vector<std::pair<std::string, std::string>> Graph::edges_in_insertion_order() const {
  std::vector<std::tuple<uint64_t, const Impl::Node*, const Impl::Node*>> all;
  all.reserve(impl_->edge_count);
  for (const auto& n : impl_->order)
    for (const auto& [s, seq] : n.succ_set) all.emplace_back(seq, &n, s);
  std::sort(all.begin(), all.end());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(all.size());
  for (const auto& [seq, u, v] : all) out.emplace_back(u->name, v->name);
  return out;
}

std::vector<std::pair<std::string, std::string>> Graph::edges() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(impl_->edge_count);
  for (const auto& n : impl_->order)
    for (const auto* s : n.succs) out.emplace_back(n.name, s->name);
  return out;
}

namespace {
// Every node reachable from `start` along `next` (start excluded unless on a cycle back to it).
template <class Node, class Next>
std::vector<const Node*> reach(const Node& start, Next next) {
  std::unordered_set<const Node*> seen{&start};
  std::vector<const Node*> stack{&start}, out;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    for (const Node* m : next(*n))
      if (seen.insert(m).second) {
        out.push_back(m);
        stack.push_back(m);
      }
  }
  return out;
}
}  // namespace

bool Graph::has_path(std::string_view u, std::string_view v) const {
  const auto& a = impl_->get(u);
  const auto& b = impl_->get(v);
  if (&a == &b) return true;
  for (const auto* n : reach(a, [](const Impl::Node& x) -> const std::vector<Impl::Node*>& { return x.succs; }))
    if (n == &b) return true;
  return false;
}

std::vector<std::string> Graph::ancestors(std::string_view name) const {
  const auto& start = impl_->get(name);
  std::vector<std::string> out;
  for (const auto* n : reach(start, [](const Impl::Node& x) -> const std::vector<Impl::Node*>& { return x.preds; }))
    if (n != &start) out.push_back(n->name);
  return out;
}

std::unordered_set<std::string> Graph::reaching(const std::vector<std::string>& targets) const {
  std::unordered_set<const Impl::Node*> seen;
  std::vector<const Impl::Node*> stack;
  for (const auto& t : targets)
    if (const Impl::Node* n = impl_->find(t); n && seen.insert(n).second) stack.push_back(n);
  while (!stack.empty()) {
    const Impl::Node* n = stack.back();
    stack.pop_back();
    for (const Impl::Node* p : n->preds)
      if (seen.insert(p).second) stack.push_back(p);
  }
  std::unordered_set<std::string> out;
  out.reserve(seen.size());
  for (const auto* n : seen) out.insert(n->name);
  return out;
}

std::vector<std::string> Graph::descendants(std::string_view name) const {
  const auto& start = impl_->get(name);
  std::vector<std::string> out;
  for (const auto* n : reach(start, [](const Impl::Node& x) -> const std::vector<Impl::Node*>& { return x.succs; }))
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
  // Same walk as generations_order, on the node structures directly.
  std::unordered_map<const Impl::Node*, std::size_t> indegree;
  indegree.reserve(impl_->order.size());
  std::vector<const Impl::Node*> zero;
  for (const auto& n : impl_->order) {
    if (n.preds.empty())
      zero.push_back(&n);
    else
      indegree[&n] = n.preds.size();
  }
  std::vector<std::string> out;
  out.reserve(impl_->order.size());
  while (!zero.empty()) {
    std::vector<const Impl::Node*> generation;
    generation.swap(zero);
    for (const auto* n : generation) {
      for (const auto* c : n->succs)
        if (--indegree[c] == 0) zero.push_back(c);
      out.push_back(n->name);
    }
  }
  if (out.size() != impl_->order.size())
    throw ValueError("Graph contains a cycle or graph changed during iteration");
  return out;
}

void Graph::relabel(const std::string& old_name, const std::string& new_name) {
  relabel({{old_name, new_name}});
}

void Graph::relabel(const std::vector<std::pair<std::string, std::string>>& mapping) {
  // Mapping as a dict: a later entry for the same old name wins.
  std::unordered_map<std::string, std::string> map;
  std::vector<std::string> olds;
  for (const auto& [o, n] : mapping) {
    if (!map.count(o)) olds.push_back(o);
    map[o] = n;
  }
  std::unordered_set<std::string> news;
  for (const auto& [o, n] : map) news.insert(n);
  bool overlap = std::any_of(olds.begin(), olds.end(), [&](const auto& o) { return news.count(o); });

  std::vector<std::string> sequence = olds;
  if (overlap) {
    // Rename in reversed topological order of the mapping graph (self-maps dropped).
    std::vector<std::string> nodes;
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, std::vector<std::string>> succ;
    std::unordered_map<std::string, std::size_t> indeg;
    for (const auto& o : olds) {
      const auto& n = map[o];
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
    const std::string new_name = m->second;
    Impl::Node& n = impl_->add(new_name);
    if (&n == o) continue;
    n.data.update(o->data);
    std::vector<std::pair<Impl::Node*, Impl::Node*>> new_edges;
    for (auto* t : o->succs) new_edges.emplace_back(&n, t == o ? &n : t);
    for (auto* s : o->preds) new_edges.emplace_back(s == o ? &n : s, &n);
    impl_->erase(*o);
    for (auto& [a, b] : new_edges) impl_->link(*a, *b);
  }
}

bool TensorDict::contains(std::string_view name) const { return index_.find(name) != index_.end(); }

const Tensor& TensorDict::at(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) throw KeyError(std::string(name));
  return it->second->second;
}

Tensor& TensorDict::at(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) throw KeyError(std::string(name));
  return it->second->second;
}

const Tensor* TensorDict::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &it->second->second;
}

void TensorDict::set(const std::string& name, Tensor t) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    it->second->second = std::move(t);
    return;
  }
  entries_.emplace_back(name, std::move(t));
  index_.emplace(name, std::prev(entries_.end()));
}

bool TensorDict::erase(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

std::vector<std::string> TensorDict::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace oxa
