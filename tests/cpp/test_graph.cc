/*
 * Exercises the ordered graph, the insertion-ordered tensor dictionary and the lookup that leads a
 * made-up name back to its node. Small hand-built graphs fix the exact order of nodes, successors,
 * predecessors and edges after each change, because that order is part of what callers see. Longer
 * runs with fixed random seeds apply the same changes to the container and to a plain model, or
 * recompute the answer from the basic queries, and compare the two. The chain helper builds the
 * small graphs, giving each node its own name as op so that attributes can be followed through
 * renames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"
#include "oxa/core/model_names.h"

namespace oxa {
namespace {

using Names = std::vector<std::string>;

TEST(Graph, KeepsInsertionOrderAndMergesOnReAdd) {
  Graph g;
  g.add_node("a", {{"op", std::string("external")}});
  g.add_node("b");
  // Adding a again only merges the new attribute into its data: the op set first survives and a
  // stays ahead of b.
  g.add_node("a", {{"output_shape", IntList{1, 2}}});
  EXPECT_EQ(g.nodes(), (Names{"a", "b"}));
  EXPECT_EQ(g.node("a").op(), "external");
  EXPECT_EQ(g.node("a").output_shape(), (IntList{1, 2}));
}

TEST(Graph, OneEdgePerPairAndMissingEndIsAnError) {
  Graph g;
  g.add_node("a");
  g.add_node("b");
  g.add_edge("a", "b");
  // The second call adds nothing, so callers need not check for an existing edge first. A missing
  // end node is an error and is not created on the way.
  g.add_edge("a", "b");
  EXPECT_EQ(g.number_of_edges(), 1u);
  EXPECT_THROW(g.add_edge("a", "zz"), KeyError);
}

TEST(Graph, RelabelMovesNodeToEndAndKeepsEdges) {
  Graph g;
  for (auto n : {"a", "b", "c"}) g.add_node(n);
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  g.node("b").set("op", std::string("relu"));
  // The renamed node goes behind c in the node order, while its neighbours on both sides list the
  // new name and its attributes go with it.
  g.relabel("b", "z");
  EXPECT_EQ(g.nodes(), (Names{"a", "c", "z"}));
  EXPECT_EQ(g.successors("a"), (Names{"z"}));
  EXPECT_EQ(g.predecessors("c"), (Names{"z"}));
  EXPECT_EQ(g.node("z").op(), "relu");
  EXPECT_FALSE(g.has_node("b"));
}

TEST(Graph, TopologicalSortFollowsGenerations) {
  Graph g;
  for (auto n : {"d", "a", "b", "c"}) g.add_node(n);
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  g.add_edge("d", "c");
  // d and a have no predecessors and form the first generation in insertion order; b follows, then
  // c once both b and d are out.
  EXPECT_EQ(g.topological_sort(), (Names{"d", "a", "b", "c"}));
  // This closes the cycle a, b, c, so no order exists any more.
  g.add_edge("c", "a");
  EXPECT_THROW(g.topological_sort(), ValueError);
}

}  // namespace
}  // namespace oxa

namespace oxa {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;

// The nodes are added before the edges because add_edge refuses an end that is not there. The
// order of both lists is the insertion order the tests rely on.
Graph& chain(Graph& g, std::initializer_list<const char*> nodes,
             std::initializer_list<std::pair<const char*, const char*>> edges) {
  for (auto n : nodes) g.add_node(n, {{"op", std::string(n)}});
  for (auto [u, v] : edges) g.add_edge(u, v);
  return g;
}

TEST(GraphEdges, RemovedAndReAddedEdgeGoesToTheEndOfBothLists) {
  Graph g;
  chain(g, {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"a", "d"}, {"b", "d"}, {"c", "d"}});
  // d was already the last successor of a, so that list looks unchanged. The move shows in the
  // predecessors of d, where a falls behind b and c, and in the order of the edges.
  g.remove_edge("a", "d");
  g.add_edge("a", "d");
  EXPECT_EQ(g.successors("a"), (Names{"b", "c", "d"}));
  EXPECT_EQ(g.predecessors("d"), (Names{"b", "c", "a"}));
  EXPECT_EQ(g.edges_in_insertion_order(), (Edges{{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}, {"a", "d"}}));
  // Removing an edge that is not there is a ValueError, whether only the direction is wrong or the
  // node itself is missing. add_edge raises KeyError for a missing node instead.
  EXPECT_THROW(g.remove_edge("d", "a"), ValueError);
  EXPECT_THROW(g.remove_edge("a", "zz"), ValueError);
  EXPECT_EQ(g.number_of_edges(), 5u);
}

// One node with 40 successors checks that order and uniqueness hold on a wide node too, through
// removal, re-adding, renaming and copying.
TEST(GraphEdges, WideFanOutKeepsOrderAndOneEdgePerPair) {
  Graph g;
  g.add_node("src");
  Names readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back("r" + std::to_string(i));
    g.add_node(readers.back());
  }
  for (const auto& r : readers) g.add_edge("src", r);
  for (const auto& r : readers) g.add_edge("src", r);  // no second edges
  g.remove_edge("src", "r3");
  g.remove_edge("src", "r30");
  g.add_edge("src", "r3");
  g.add_edge("r5", "r30");
  // Both removed readers leave their places, and only r3 comes back, at the end.
  Names expected = readers;
  expected.erase(std::find(expected.begin(), expected.end(), "r30"));
  expected.erase(std::find(expected.begin(), expected.end(), "r3"));
  expected.push_back("r3");
  EXPECT_EQ(g.successors("src"), expected);
  // 40 edges less the 2 removed, plus src to r3 again and r5 to r30.
  EXPECT_EQ(g.number_of_edges(), 40u);
  EXPECT_FALSE(g.has_edge("src", "r30"));
  EXPECT_TRUE(g.has_edge("src", "r3"));
  const auto edges = g.edges_in_insertion_order();
  EXPECT_EQ(edges.size(), 40u);
  EXPECT_EQ(edges[edges.size() - 2], (std::pair<std::string, std::string>{"src", "r3"}));
  EXPECT_EQ(edges.back(), (std::pair<std::string, std::string>{"r5", "r30"}));
  // Removing a reader must also take it out of the wide node's successors: 39 become 38. The r7
  // added next is a new node, without an edge from src until one is added.
  g.remove_node("r7");
  EXPECT_EQ(g.out_degree("src"), 38u);
  EXPECT_FALSE(g.has_edge("src", "r7"));
  g.add_node("r7");
  g.add_edge("src", "r7");
  EXPECT_EQ(g.successors("src").back(), "r7");
  // The wide node renamed (made again, its edges re-added), copied, then removed: a node made in
  // its place knows none of its edges.
  g.relabel("src", "hub");
  EXPECT_TRUE(g.has_edge("hub", "r3"));
  EXPECT_FALSE(g.has_edge("hub", "r30"));
  // The edge already exists under the new name, so the degree stays at 39: the 38 from before and
  // r7.
  g.add_edge("hub", "r3");
  EXPECT_EQ(g.out_degree("hub"), 39u);
  const auto copy = g.copy();
  EXPECT_EQ(copy->successors("hub"), g.successors("hub"));
  EXPECT_TRUE(copy->has_edge("hub", "r7"));
  // The edges of hub go with it, and a later node must not inherit them: fresh has its own edge to
  // r1 but none to r3.
  g.remove_node("hub");
  g.add_node("fresh");
  g.add_edge("fresh", "r1");
  EXPECT_FALSE(g.has_edge("fresh", "r3"));
  EXPECT_EQ(g.successors("fresh"), Names{"r1"});
  EXPECT_EQ(g.number_of_edges(), 2u);  // r5 -> r30, fresh -> r1
}

TEST(GraphEdges, SelfLoopsCountOnceAndLeaveWithTheirNode) {
  Graph g;
  chain(g, {"a", "b"}, {{"a", "a"}, {"a", "b"}, {"b", "a"}, {"b", "b"}});
  EXPECT_EQ(g.number_of_edges(), 4u);
  // The self-loop counts as one incoming edge of a, beside the one from b.
  EXPECT_EQ(g.in_degree("a"), 2u);
  EXPECT_TRUE(g.isolates().empty());
  g.remove_node("a");
  // Three of the four edges touch a. The self-loop among them must be taken off the count once,
  // not once per direction, to leave 1.
  EXPECT_EQ(g.number_of_edges(), 1u);
  EXPECT_EQ(g.successors("b"), (Names{"b"}));
  EXPECT_EQ(g.predecessors("b"), (Names{"b"}));
  g.remove_edge("b", "b");
  EXPECT_EQ(g.number_of_edges(), 0u);
  // With its self-loop gone b has no edges left, so it now counts as isolated.
  EXPECT_EQ(g.isolates(), (Names{"b"}));
  EXPECT_THROW(g.remove_node("a"), KeyError);
}

TEST(GraphRelabel, ReAddsOutEdgesThenInEdgesAndCarriesSelfLoops) {
  Graph g;
  chain(g, {"p", "x", "s1", "s2"}, {{"x", "s1"}, {"p", "x"}, {"x", "x"}, {"x", "s2"}});
  g.relabel("x", "y");
  EXPECT_EQ(g.nodes(), (Names{"p", "s1", "s2", "y"}));
  // The out-edges are added again in their old order, with the self-loop now pointing at the new
  // name in its old place.
  EXPECT_EQ(g.successors("y"), (Names{"s1", "y", "s2"}));
  EXPECT_EQ(g.predecessors("y"), (Names{"y", "p"}));  // the self-loop came first, as out-edge
  EXPECT_EQ(g.number_of_edges(), 4u);
  // The op is still the old name, which shows that the attributes were carried over.
  EXPECT_EQ(g.node("y").op(), "x");
}

TEST(GraphRelabel, OntoAnExistingNodeMergesAttributesAndEdges) {
  Graph g;
  chain(g, {"a", "b", "c"}, {{"a", "c"}, {"b", "c"}});
  g.node("b").set("axis", int64_t{1});
  g.relabel("a", "b");  // a's attributes win, b keeps its place
  EXPECT_EQ(g.nodes(), (Names{"b", "c"}));
  // Both nodes had an op and the one from a replaces it. The axis was set only on b, so it
  // survives the merge.
  EXPECT_EQ(g.node("b").op(), "a");
  EXPECT_EQ(g.node("b").get_int("axis"), 1);
  EXPECT_EQ(g.successors("b"), (Names{"c"}));
  EXPECT_EQ(g.predecessors("c"), (Names{"b"}));
  // The edge from a to c becomes b to c, which is already there, so the two collapse into one.
  EXPECT_EQ(g.number_of_edges(), 1u);
}

TEST(GraphRelabel, OverlappingMappingRunsInReverseTopologicalOrderOrIsRefused) {
  Graph g;
  chain(g, {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  g.relabel({{"a", "b"}, {"b", "c"}, {"c", "d"}});  // c->d first, then b->c, then a->b
  // After c becomes d the order is a, b, d; after b becomes c it is a, d, c; after a becomes b it
  // is d, c, b. Starting with a would instead have merged it into the b still present.
  EXPECT_EQ(g.nodes(), (Names{"d", "c", "b"}));
  EXPECT_EQ(g.node("d").op(), "c");
  EXPECT_EQ(g.node("b").op(), "a");
  EXPECT_EQ(g.edges(), (Edges{{"c", "d"}, {"b", "c"}}));

  Graph h;
  chain(h, {"a", "b"}, {{"a", "b"}});
  // A swap has no order in which each target name is free first, so the mapping is refused before
  // the first rename.
  EXPECT_THROW(h.relabel({{"a", "b"}, {"b", "a"}}), ValueError);
  EXPECT_EQ(h.nodes(), (Names{"a", "b"}));  // nothing renamed
  h.relabel({{"zz", "a"}, {"b", "b"}});      // absent and identity entries change nothing
  EXPECT_EQ(h.nodes(), (Names{"a", "b"}));
  EXPECT_EQ(h.edges(), (Edges{{"a", "b"}}));
}

TEST(GraphQueries, PathsAncestorsAndDescendants) {
  Graph g;
  // e stands alone and c carries a self-loop, the two special cases for the queries below.
  chain(g, {"a", "b", "c", "d", "e"}, {{"a", "b"}, {"b", "c"}, {"d", "c"}, {"c", "c"}});
  EXPECT_TRUE(g.has_path("a", "c"));
  // A node reaches itself even without an edge, but an unknown name is an error, not false.
  EXPECT_TRUE(g.has_path("e", "e"));
  EXPECT_FALSE(g.has_path("c", "a"));
  EXPECT_FALSE(g.has_path("a", "d"));
  EXPECT_THROW(g.has_path("a", "zz"), KeyError);
  // These queries are compared as sorted names, so the tests do not depend on the order they
  // return.
  auto sorted = [](Names v) { std::sort(v.begin(), v.end()); return v; };
  EXPECT_EQ(sorted(g.ancestors("c")), (Names{"a", "b", "d"}));  // not c, despite its self-loop
  EXPECT_EQ(sorted(g.descendants("a")), (Names{"b", "c"}));
  // The count agrees with the names, on a self-loop, a longer cycle back to the start, and none.
  g.add_edge("c", "a");
  for (const char* n : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(g.count_ancestors(n), g.ancestors(n).size()) << n;
  EXPECT_EQ(g.count_ancestors("a"), 3u);  // b, c, d; not a itself
  // Restores the edges the queries below expect.
  g.remove_edge("c", "a");
  EXPECT_THROW(g.count_ancestors("zz"), KeyError);
  // Unlike ancestors, this takes several nodes at once and keeps them in the result, and it passes
  // over unknown names where has_path raises.
  auto reaching = [&](const Names& targets) {
    auto r = g.reaching(targets);
    return sorted(Names(r.begin(), r.end()));
  };
  EXPECT_EQ(reaching({"b", "e", "zz"}), (Names{"a", "b", "e"}));  // targets included, non-nodes skipped
  EXPECT_EQ(reaching({"c"}), (Names{"a", "b", "c", "d"}));
  EXPECT_EQ(reaching({}), Names{});
  auto reached = [&](const Names& sources) {
    auto r = g.reachable_from(sources);
    return sorted(Names(r.begin(), r.end()));
  };
  EXPECT_EQ(reached({"d", "e", "zz"}), (Names{"c", "d", "e"}));  // sources included, non-nodes skipped
  EXPECT_EQ(reached({"a", "c"}), (Names{"a", "b", "c"}));
  EXPECT_EQ(reached({}), Names{});
  EXPECT_EQ(g.isolates(), (Names{"e"}));
  EXPECT_THROW(g.topological_sort(), ValueError);  // the self-loop is a cycle
  g.remove_edge("c", "c");
  // a, d and e have no predecessors and come first in insertion order, then b, then c.
  EXPECT_EQ(g.topological_sort(), (Names{"a", "d", "e", "b", "c"}));
}

TEST(GraphNodes, DataReferencesStayValidAndCopiesAreIndependent) {
  Graph g;
  // The reference is kept while 200 nodes are added and two removed, then written through. Node
  // data must therefore stay at its address as the graph changes.
  NodeData& a = g.add_node("a", {{"op", std::string("external")}});
  for (int i = 0; i < 200; ++i) g.add_node("n" + std::to_string(i));
  g.remove_nodes({"n3", "n7", "absent"});
  a.set("axis", int64_t{2});
  EXPECT_EQ(g.node("a").get_int("axis"), 2);
  // a and 200 others, less n3 and n7; the absent name is skipped without an error.
  EXPECT_EQ(g.size(), 199u);
  auto c = g.copy();
  // Writing to the copy must leave the original at 2, so the two cannot share node data.
  c->node("a").set("axis", int64_t{5});
  EXPECT_EQ(g.node("a").get_int("axis"), 2);
}

TEST(GraphNodes, LookupsHoldThroughManyRemovalsAndReAdds) {
  Graph g;
  auto name = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < 3000; ++i) g.add_node(name(i), {{"axis", int64_t{i}}});
  for (int i = 0; i < 3000; i += 3) g.remove_node(name(i));
  // Half of the removed nodes come back with their number negated, so a lookup that still found
  // the old data would return the wrong sign.
  for (int i = 0; i < 3000; i += 6) g.add_node(name(i), {{"axis", int64_t{-i}}});
  for (int i = 0; i < 3000; ++i) {
    // Absent are the multiples of 3 that are odd: 9 is gone, while 12 is back and holds -12.
    const bool present = i % 3 != 0 || i % 6 == 0;
    ASSERT_EQ(g.has_node(name(i)), present) << i;
    if (present) {
      EXPECT_EQ(g.node(name(i)).get_int("axis"), i % 6 == 0 ? -i : i);
    }
  }
  // 3000 less 1000 removed, plus 500 added again.
  EXPECT_EQ(g.size(), 2500u);
  EXPECT_FALSE(g.has_node("n3000"));
}

TEST(GraphNodes, NodesWithOpFollowNodeOrderAndCurrentOps) {
  Graph g;
  for (auto [n, op] : {std::pair{"c1", "conv"}, {"r1", "relu"}, {"k", "constant"}, {"c2", "conv"}, {"p", "pad"}})
    g.add_node(n, {{"op", std::string(op)}});
  EXPECT_EQ(g.nodes_with_op({"conv"}), (Names{"c1", "c2"}));
  EXPECT_EQ(g.nodes_with_op({"pad", "conv"}), (Names{"c1", "c2", "p"}));  // node order, not op order
  EXPECT_EQ(g.nodes_with_op({"mul"}), Names{});
  g.relabel("c1", "c9");                       // moves to the end
  g.node("r1").set("op", std::string("conv"));  // ops changed through the nodes' data, each way
  *g.node("p").find("op") = std::string("conv");
  // Replaces the whole data of the node, so the change of op does not go through a call that names
  // the key.
  g.node("k") = NodeData{{"op", std::string("conv")}};
  g.remove_node("c2");
  // c2 is removed and c1 is now c9 at the end. The other three became conv by different routes,
  // and each change must be seen.
  EXPECT_EQ(g.nodes_with_op({"conv"}), (Names{"r1", "k", "p", "c9"}));
  // The op is overwritten through the reference handed out while iterating over the data.
  for (auto& [key, value] : g.node("r1"))
    if (key == "op") value = std::string("relu");
  g.node("p").update(NodeData{{"op", std::string("pad")}});
  // The op is erased and then set afresh; the node must be found under the new op and not under
  // the old one.
  g.node("k").erase("op");
  g.node("k").set("op", std::string("mul"));
  EXPECT_EQ(g.nodes_with_op({"conv"}), (Names{"c9"}));
  EXPECT_EQ(g.nodes_with_op({"relu", "mul"}), (Names{"r1", "k"}));
  g.add_node("bare");
  // One node without an op makes the query fail, even though other nodes match.
  EXPECT_THROW(g.nodes_with_op({"conv"}), KeyError);
}

// Both topological orders against the generation walk done over names, on random acyclic graphs
// whose nodes come, go and are renamed (so the node order has holes and reused places); the
// sequence's predecessor positions name the same nodes as predecessors().
TEST(GraphOrder, TopologicalOrdersFollowGenerationsAndGivePredecessorPositions) {
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Counts the open predecessors of each node and releases it when the count reaches zero. Nodes
  // on a cycle would never be released, which is why the size is compared with the graph's below.
  auto generations = [](const Graph& g) {
    std::unordered_map<std::string, std::size_t> pending;
    Names zero, out;
    for (const auto& n : g.nodes()) {
      pending[n] = g.in_degree(n);
      if (pending[n] == 0) zero.push_back(n);
    }
    while (!zero.empty()) {
      Names generation;
      // The swap leaves zero empty, so nodes released during this pass wait for the next
      // generation and do not join the current one.
      generation.swap(zero);
      for (const auto& n : generation) {
        for (const auto& c : g.successors(n))
          if (--pending[c] == 0) zero.push_back(c);
        out.push_back(n);
      }
    }
    return out;
  };
  for (int round = 0; round < 20; ++round) {
    Graph g;
    int made = 0;
    for (int step = 0; step < 300; ++step) {
      const Names names = g.nodes();
      // Below 10 nodes the graph only grows. After that half of the draws add a node, a quarter
      // remove one and a quarter rename one, so the two later cases always have a name to pick.
      switch (names.size() < 10 ? 0 : pick(4)) {
        case 0:
        case 1: {
          // Edges only into the new node keep the graph acyclic.
          const std::string n = "n" + std::to_string(made++);
          g.add_node(n);
          // The same source may be drawn twice, which still makes one edge, so a new node has at
          // most three predecessors.
          for (int e = 0; e < 3 && !names.empty(); ++e) g.add_edge(names[pick(names.size())], n);
          break;
        }
        case 2: g.remove_node(names[pick(names.size())]); break;
        // The counter never goes back, so the new name is unused and the rename cannot turn into a
        // merge.
        case 3: g.relabel(names[pick(names.size())], "n" + std::to_string(made++)); break;
      }
    }
    const Names expected = generations(g);
    ASSERT_EQ(expected.size(), g.size());
    EXPECT_EQ(g.topological_sort(), expected) << round;
    const NodeSequence seq = g.topological_order();
    ASSERT_EQ(seq.size(), expected.size());
    ASSERT_EQ(seq.names.size(), expected.size());
    for (std::size_t i = 0; i < seq.size(); ++i) {
      ASSERT_EQ(*seq.names[i], expected[i]);
      // The sequence must point at the graph's own node data, not at a copy.
      EXPECT_EQ(seq.nodes[i], &g.node(expected[i]));
      Names preds;
      for (uint32_t q : seq.predecessors(i)) {
        // Each predecessor stands earlier in the sequence, so one forward pass finds the inputs of
        // a node already handled.
        EXPECT_LT(q, i);
        preds.push_back(*seq.names[q]);
      }
      // The order must agree as well as the set, since predecessors() keeps the order in which the
      // edges were added.
      EXPECT_EQ(preds, g.predecessors(expected[i]));
    }
  }
  Graph cyclic;
  chain(cyclic, {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "b"}});
  EXPECT_THROW(cyclic.topological_order(), ValueError);
  Graph empty;
  // An empty graph gives an empty sequence, not an error.
  EXPECT_EQ(empty.topological_order().size(), 0u);
}

// nodes_with_op against a plain filter of nodes() while nodes come, go, are renamed (and so move
// to the end), reuse the places of removed ones and change their ops every way a map allows.
TEST(GraphNodes, NodesWithOpAgreesWithAFilterOfNodesThroughManyChanges) {
  const std::vector<std::string> ops{"conv", "relu", "pad", "mul"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Graph g;
  // Recomputes the answer from the nodes and their current ops. It reads op() on each node, so
  // each of them must have one when this is called.
  auto filter = [&](std::initializer_list<std::string_view> want) {
    Names out;
    for (const auto& n : g.nodes())
      if (std::find(want.begin(), want.end(), g.node(n).op()) != want.end()) out.push_back(n);
    return out;
  };
  int made = 0;
  for (int step = 0; step < 3000; ++step) {
    const Names names = g.nodes();
    const std::string op = ops[pick(ops.size())];
    // The name is empty only when there are no nodes, and then the switch below always adds one.
    const std::string victim = names.empty() ? "" : names[pick(names.size())];
    switch (names.size() < 20 ? 0 : pick(7)) {
      case 0: g.add_node("n" + std::to_string(made++), {{"op", op}}); break;
      case 1: g.remove_node(victim); break;
      case 2: g.relabel(victim, "n" + std::to_string(made++)); break;
      case 3: g.node(victim).set("op", op); break;
      // The new data has to include an op, or the next query would fail on this node.
      case 4: g.node(victim) = NodeData{{"axis", int64_t{1}}, {"op", op}}; break;
      case 5: g.node(victim).at("op") = op; break;
      case 6: g.node(victim).at("op"); break;  // an op reached for writing but left as it was
    }
    // The query runs only every 50 steps, so many changes pile up between two calls, and then
    // after each of the last 49 steps, so single changes are checked too.
    if (step % 50 == 0 || step > 2950) {
      ASSERT_EQ(g.nodes_with_op({"conv"}), filter({"conv"})) << step;
      // The repeated op must not list a node twice, nor may the order of the ops matter.
      ASSERT_EQ(g.nodes_with_op({"mul", "relu", "mul"}), filter({"relu", "mul"})) << step;
    }
  }
  // A node without an op fails every walk for ops until it has one again.
  const std::string some = g.nodes()[0];
  // The error comes whichever op is asked for, and it goes away once the node has an op again.
  g.node(some).erase("op");
  EXPECT_THROW(g.nodes_with_op({"conv"}), KeyError);
  EXPECT_THROW(g.nodes_with_op({"relu"}), KeyError);
  g.node(some).set("op", std::string("relu"));
  EXPECT_EQ(g.nodes_with_op({"relu", "pad"}), filter({"relu", "pad"}));
  auto copy = g.copy();
  EXPECT_EQ(copy->nodes_with_op({"conv", "pad"}), filter({"conv", "pad"}));
}

TEST(TensorDict, KeepsInsertionOrderThroughReplacementsAndErasures) {
  TensorDict d;
  auto value = [&](const std::string& k) { return d.at(k).values<int64_t>()[0]; };
  // Each value starts as the character code of its key, so the 7 and 8 set later can be told apart
  // from it.
  for (const char* k : {"a", "b", "c"}) d.set(k, Tensor::scalar<int64_t>(k[0]));
  d.set("a", Tensor::scalar<int64_t>(7));  // replaced in place
  // erase tells whether the key was there. The operands run from left to right, so the second call
  // for b already finds it gone.
  EXPECT_TRUE(d.erase("b") && !d.erase("b") && !d.erase("zz"));
  d.set("b", Tensor::scalar<int64_t>(8));  // back, at the end
  EXPECT_EQ(d.keys(), (Names{"a", "c", "b"}));
  EXPECT_EQ(value("a"), 7);
  EXPECT_EQ(value("b"), 8);
  EXPECT_THROW(d.at("zz"), KeyError);
  EXPECT_EQ(d.find("zz"), nullptr);
  // A walk sees the entries set during it.
  Names seen;
  d.for_each([&](const std::string& k, const Tensor&) {
    seen.push_back(k);
    // The entry goes in at the end while the walk is under way, and the walk must still reach it.
    // Only the visit to a adds it.
    if (k == "a") d.set("d", Tensor::scalar<int64_t>(9));
  });
  EXPECT_EQ(seen, (Names{"a", "c", "b", "d"}));
}

TEST(TensorDict, AgreesWithAnOrderedModelThroughManyChangesAndKeepsAddresses) {
  TensorDict d;
  // The model follows the same order rules: replacing keeps the place, erasing closes the gap and
  // a key set again goes to the end.
  std::vector<std::pair<std::string, int64_t>> model;
  std::unordered_map<std::string, const Tensor*> address;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const std::string k = "t" + std::to_string(rng() % 700);
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
    // About a third of the steps erase, and the key drawn is often absent, so both answers of
    // erase are tested.
    if (rng() % 3 == 0) {
      EXPECT_EQ(d.erase(k), it != model.end());
      if (it != model.end()) model.erase(it);
      // An entry made again later may live elsewhere, so its old address is dropped.
      address.erase(k);
    } else {
      d.set(k, Tensor::scalar<int64_t>(step));
      if (it != model.end()) it->second = step;
      else model.emplace_back(k, step);
      // try_emplace keeps the address recorded first, so a replacement that moved the value would
      // show up in the check below.
      address.try_emplace(k, &d.at(k));
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(d.size(), model.size());
      Names keys;
      std::size_t i = 0;
      d.for_each([&](const std::string& name, const Tensor& t) {
        keys.push_back(name);
        // A failed assertion here leaves only this call of the lambda, not the test, but it does
        // keep model[i] within bounds.
        ASSERT_LT(i, model.size());
        EXPECT_EQ(name, model[i].first);
        EXPECT_EQ(t.values<int64_t>()[0], model[i].second);
        ++i;
      });
      EXPECT_EQ(d.keys(), keys);
      // Every value is where it was when its entry was made.
      for (const auto& [name, at] : address) EXPECT_EQ(&d.at(name), at) << name;
    }
  }
}

// A name made up for a node of the model (its name, then a suffix with an "lx" part) names that
// node in messages; any other name is its own.
TEST(GraphNames, MadeUpNamesLeadBackToTheModelsNode) {
  Graph g;
  for (const char* n : {"dequan_7", "t10", "a_b", "a", "x_lx"}) g.add_node(n, NodeData{{"op", std::string("relu")}});
  // Both a and a_b are nodes, so a_b_lx_1 shows that the longer name wins. t10_lx_held_lx_codes_1
  // has two such parts and still leads to t10. x_lx is a node as well, yet x_lx_held does not lead
  // to it, because only the name before the suffix counts and x is no node.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"dequan_7_pre_nchw_transpose_lx_x", "dequan_7"},  // the longest name before the suffix that is a node
      {"t10_lx_post_quant", "t10"},
      {"t10_lx_held_lx_codes_1", "t10"},
      {"a_b_lx_1", "a_b"},
      {"a_b", "a_b"},          // no "lx" part: not made up
      {"x_lx_held", "x_lx_held"},  // no node before the suffix
      {"lx_a", "lx_a"},
  };
  for (const auto& [name, model] : rows) EXPECT_EQ(model_node(g, name), model) << name;
}

}  // namespace
}  // namespace oxa
