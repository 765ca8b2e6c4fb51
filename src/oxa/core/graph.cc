/*
 * Keeps the graph's nodes, edges and orders, with string names at the interface and Impl's linked
 * node records beneath. A call resolves each name once, through find where absence is an ordinary
 * answer or get where it is a KeyError, and then works on pointers: link, unlink and erase change
 * edges and nodes, while queries read a node's preds and succs and copy names out. Listings are
 * therefore snapshots that later edits do not change. Renaming is built from the same steps: it
 * adds or finds the target node, moves attributes and edges over, then erases the old node.
 */
#include "oxa/core/graph.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/errors.h"
#include "oxa/core/graph_impl.h"

namespace oxa {

Graph::Graph() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Graph::~Graph() = default;

// Because edges are relinked by source node, the copy's predecessor order can differ from the
// original's. With nodes a, b, c and edges added as b-c then a-c, c has predecessors b, a here but
// a, b in the copy.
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

// Nodes already present are not charged afterwards, but they do count: with 10 nodes in the graph,
// the next new one is charged as number 11.
void Graph::charge_nodes_to(std::shared_ptr<ValueBudget> budget) { node_budget_ = std::move(budget); }

std::size_t Graph::size() const { return impl_->order.size(); }
std::size_t Graph::number_of_edges() const { return impl_->edge_count; }
bool Graph::has_node(std::string_view name) const { return impl_->find(name) != nullptr; }

bool Graph::has_edge(std::string_view u, std::string_view v) const {
  auto* a = impl_->find(u);
  auto* b = impl_->find(v);
  return a && b && impl_->linked(*a, *b);
}

NodeData& Graph::add_node(const std::string& name, NodeData attrs) {
  // Charged before anything is inserted, so a refusal leaves the graph as it was. Merging into an
  // existing node costs nothing.
  if (node_budget_ && !impl_->find(name)) node_budget_->charge_node(static_cast<int64_t>(size()) + 1, name);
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
  // Both ends are resolved before link runs, so a missing one throws with no edge made.
  impl_->link(impl_->get(u), impl_->get(v));
}

void Graph::remove_edge(std::string_view u, std::string_view v) {
  auto* a = impl_->find(u);
  auto* b = impl_->find(v);
  // A missing end gives the same ValueError as a missing edge, not the KeyError that get would
  // raise.
  if (!a || !b || !impl_->linked(*a, *b))
    throw ValueError("The edge " + std::string(u) + "-" + std::string(v) + " is not in the graph");
  impl_->unlink(*a, *b);
}

void Graph::remove_node(std::string_view name) { impl_->erase(impl_->get(name)); }

void Graph::remove_nodes(const std::vector<std::string>& names) {
  // Each name is looked up just before its erase, so a name listed twice is simply not found the
  // second time.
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
  // Ops can change through the NodeData references handed out, so the files are brought up to date
  // before any is read.
  impl_->refile();
  std::vector<int> files;
  // Collects the distinct files of the requested ops. An op with no file adds nothing, and one
  // given twice counts once; otherwise its nodes would be listed twice.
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
  // Files are appended one after another, so seq restores node order: files holding seqs 1, 4 and
  // 2, 3 arrive as 1, 4, 2, 3 and leave as 1, 2, 3, 4.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.node->seq < b.node->seq; });
  out.reserve(all.size());
  for (const auto& e : all) out.push_back(e.node->name);
  return out;
}

void Graph::visit(void* ctx, Visit fn) const {
  // The const for_each_node adds const back before calling its function, so only the non-const
  // overload hands out writable data.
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
  // The in-degrees are taken by value because the walk counts them down. A node without an entry
  // reads as 0 and so starts in the first generation.
  std::vector<Key> zero, out;
  for (const auto& n : nodes)
    if (indegree[n] == 0) zero.push_back(n);
  while (!zero.empty()) {
    std::vector<Key> generation;
    // Emptying zero here makes the nodes freed by this generation wait for the next one.
    generation.swap(zero);
    for (const auto& n : generation) {
      auto it = succ.find(n);
      if (it != succ.end())
        for (const auto& c : it->second)
          if (--indegree[c] == 0) zero.push_back(c);
      out.push_back(n);
    }
  }
  // Nodes on a cycle, or reachable only through one, never drop to 0 and are missing from out. For
  // a to b and b to a, out stays empty against 2 nodes.
  if (out.size() != nodes.size()) throw ValueError("Graph contains a cycle or graph changed during iteration");
  return out;
}

}  // namespace

void Graph::relabel(const std::string& old_name, const std::string& new_name) {
  relabel({{old_name, new_name}});
}

void Graph::relabel(const std::vector<std::pair<std::string, std::string>>& mapping) {
  // Mapping as a dict: a later entry for the same old name wins. Names are views of `mapping`.
  std::unordered_map<std::string_view, std::string_view> map;
  // olds keeps the place of an old name's first entry while map keeps its last target: (a, b), (c,
  // d), (a, e) gives the order a, c with a going to e.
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
  // A self-map such as a to a also counts as overlap, since a is then both an old and a new name.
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
    // The order is settled before any node is touched, so a cycle such as swapping a and b throws
    // with the graph unchanged.
    try {
      sequence = generations_order(nodes, succ, indeg);
    } catch (const ValueError&) {
      throw ValueError(
          "The node label sets are overlapping and no ordering can resolve the mapping. Use "
          "copy=True.");
    }
    // Targets must be vacated first. For a to b and b to c, the reversed order is c, b, a: b
    // becomes c, then a becomes b. Taken forwards, a would merge into the old b and both would end
    // up as c.
    std::reverse(sequence.begin(), sequence.end());
  }

  for (const auto& old : sequence) {
    auto m = map.find(old);
    // The sorted sequence also holds names that are only targets, like c above; they have nothing
    // to rename.
    if (m == map.end()) continue;
    Impl::Node* o = impl_->find(old);
    if (!o) continue;
    const std::string new_name(m->second);
    // Goes to Impl directly, past add_node, so a rename is not charged to the budget. An existing
    // target is returned as it stands and becomes the merge destination.
    Impl::Node& n = impl_->add(new_name);
    // A self-map stops here and keeps its place; going on would erase the very node being kept.
    if (&n == o) continue;
    // The old node goes below: a new node takes its attributes over instead of copying them.
    if (n.data.empty())
      n.data = std::move(o->data);
    else
      n.data.update(o->data);
    // Collected before the erase, which takes the old node's lists with it. Every mention of o is
    // replaced by n, so no pair is left pointing at the erased node. A self-loop appears twice as
    // n to n, and the second link does nothing; an edge between o and an existing target becomes a
    // self-loop on the target.
    std::vector<std::pair<Impl::Node*, Impl::Node*>> new_edges;
    for (const auto& t : o->succs) new_edges.emplace_back(&n, t.node == o ? &n : t.node);
    for (auto* s : o->preds) new_edges.emplace_back(s == o ? &n : s, &n);
    impl_->erase(*o);
    for (auto& [a, b] : new_edges) impl_->link(*a, *b);
  }
}

}  // namespace oxa
