// The walks over a Graph: reachability and the topological orders. Their marks are scratch kept
// in the nodes (see Graph::Impl::Node), which is why const walks write.
#include "oxa/core/graph.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "oxa/core/graph_impl.h"

namespace oxa {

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

// The names of `found`, `start` left out.
template <class Node>
std::vector<std::string> names_other_than(const Node& start, const std::vector<const Node*>& found) {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const Node* n : found)
    if (n != &start) out.push_back(n->name);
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
  return names_other_than(start, reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_pred(x, f); }));
}

std::size_t Graph::count_ancestors(std::string_view name) const {
  const auto& start = impl_->get(name);
  const auto found = reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_pred(x, f); });
  return found.size() - static_cast<std::size_t>(std::count(found.begin(), found.end(), &start));
}

namespace {
// The names of every node reachable from one of `starts` (names that are no nodes skipped), the
// starts included: one walk over the neighbours each_next gives, whatever the number of starts.
template <class Impl, class Next>
std::unordered_set<std::string> reach_from_all(const Impl& impl, const std::vector<std::string>& starts,
                                               Next each_next) {
  using Node = typename Impl::Node;
  const uint64_t walk = impl.new_walk();
  std::vector<const Node*> stack, found;
  for (const auto& t : starts)
    if (const Node* n = impl.find(t); n && n->mark != walk) {
      n->mark = walk;
      stack.push_back(n);
    }
  found = stack;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    each_next(*n, [&](const Node* m) {
      if (m->mark != walk) {
        m->mark = walk;
        stack.push_back(m);
        found.push_back(m);
      }
    });
  }
  std::unordered_set<std::string> out;
  out.reserve(found.size());
  for (const auto* n : found) out.insert(n->name);
  return out;
}
}  // namespace

std::unordered_set<std::string> Graph::reaching(const std::vector<std::string>& targets) const {
  return reach_from_all(*impl_, targets, [](const Impl::Node& x, auto&& f) { each_pred(x, f); });
}

std::unordered_set<std::string> Graph::reachable_from(const std::vector<std::string>& sources) const {
  return reach_from_all(*impl_, sources, [](const Impl::Node& x, auto&& f) { each_succ(x, f); });
}

std::vector<std::string> Graph::descendants(std::string_view name) const {
  const auto& start = impl_->get(name);
  return names_other_than(start, reach(start, impl_->new_walk(), [](const Impl::Node& x, auto&& f) { each_succ(x, f); }));
}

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

}  // namespace oxa
