#include <gtest/gtest.h>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"

namespace oxa {
namespace {

using Names = std::vector<std::string>;

TEST(Graph, KeepsInsertionOrderAndMergesOnReAdd) {
  Graph g;
  g.add_node("a", {{"op", std::string("external")}});
  g.add_node("b");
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
  EXPECT_EQ(g.topological_sort(), (Names{"d", "a", "b", "c"}));
  g.add_edge("c", "a");
  EXPECT_THROW(g.topological_sort(), ValueError);
}

}  // namespace
}  // namespace oxa
