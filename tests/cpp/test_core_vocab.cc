#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oxa/core/codes.h"
#include "oxa/core/graph.h"
#include "oxa/core/op_vocab.h"

namespace oxa {
namespace {

TEST(OpVocabulary, OneRowPerOpWithItsWriterContract) {
  std::set<std::string_view> names;
  int writers = 0;
  for (const auto& info : all_ops()) {
    EXPECT_TRUE(names.insert(info.op).second) << info.op;
    writers += info.has_writer();
    if (!info.has_writer()) {
      EXPECT_TRUE(info.required.empty() && info.optional.empty()) << info.op;
    }
  }
  EXPECT_EQ(writers, 50);
  EXPECT_EQ(all_ops().size(), 64u);

  const OpInfo* conv = find_op("conv");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->layer_type, "conv2d");
  EXPECT_EQ(conv->required, (std::vector<std::string_view>{"input", "filter", "dilation", "stride", "groups"}));
  EXPECT_TRUE(conv->common);
  EXPECT_EQ(find_op("transpose")->layer_type, "shuffle");
  EXPECT_EQ(find_op("neg")->layer_type, "none");  // a writer whose layer type is "none"
  EXPECT_FALSE(find_op("constant")->common);
  EXPECT_FALSE(find_op("cast")->has_writer());
  EXPECT_EQ(find_op("Conv"), nullptr);
  EXPECT_EQ(common_layer_keys().size(), 5u);
}

// What each layer does with 8-bit codes: one row for every op of the vocabulary, in its order; a
// layer that moves codes names an operand key of its own.
TEST(CodesTable, OneRowPerOpOfTheVocabulary) {
  std::size_t moves = 0;
  for (const auto& info : all_ops()) {
    const codes::Row& r = codes::row_of(info.op);
    EXPECT_EQ(r.op, info.op);
    if (r.role != codes::Role::Moves && r.data.empty()) continue;
    moves += r.role == codes::Role::Moves;
    EXPECT_NE(std::find(info.operands.begin(), info.operands.end(), r.data), info.operands.end()) << info.op;
  }
  EXPECT_EQ(moves, 12u);  // (and resize, mul by the node: role())
  EXPECT_EQ(codes::row_of("Conv").role, codes::Role::Computes);  // outside the vocabulary
  // Rows that depend on the node: a nearest resize moves codes, a bilinear one computes; a product
  // moves them where its other operand is a broadcast of ones.
  Graph g;
  g.add_node("ones", {{"op", std::string("constant")}, {std::string(codes::kBroadcastOnes), true}});
  g.add_node("other", {{"op", std::string("constant")}});
  const NodeData nearest{{"op", std::string("resize")}, {"mode", int64_t{0}}};
  const NodeData bilinear{{"op", std::string("resize")}, {"mode", int64_t{1}}};
  EXPECT_EQ(codes::role(g, nearest), codes::Role::Moves);
  EXPECT_EQ(codes::role(g, bilinear), codes::Role::Computes);
  EXPECT_EQ(codes::role(g, {{"op", std::string("mul")}, {"y", std::string("ones")}}), codes::Role::Moves);
  EXPECT_EQ(codes::role(g, {{"op", std::string("mul")}, {"y", std::string("other")}}), codes::Role::Computes);
}

// Where the entries of a quantised axis go through each kind of move, forward from operand `pos`
// into the result and backward from the result into it: the other side's axis and the entry each
// of its entries holds (-1: none), or no axis.
TEST(CodesTable, EntriesGoWhereTheLayerPutsThem) {
  struct Row {
    const char* what;
    NodeData node;
    std::vector<IntList> operands;
    std::size_t pos;
    int64_t axis;
    IntList out;
    bool back;
    std::vector<int> alike;  // a class per entry of the given axis (empty: all differ)
    std::optional<int64_t> to;
    IntList from;
  };
  const auto op = [](const char* o) { return Value(std::string(o)); };
  const std::vector<Row> rows = {
      {"transpose", {{"op", op("transpose")}, {"axes", IntList{0, 2, 3, 1}}}, {{1, 3, 4, 5}}, 0, 1, {1, 4, 5, 3},
       false, {}, 3, {0, 1, 2}},
      {"transpose back", {{"op", op("transpose")}, {"axes", IntList{0, 2, 3, 1}}}, {{1, 3, 4, 5}}, 0, 3, {1, 4, 5, 3},
       true, {}, 1, {0, 1, 2}},
      {"slice", {{"op", op("slice")}, {"axes", IntList{0, 1}}, {"begin", IntList{0, 1}}, {"strides", IntList{1, 2}}},
       {{2, 6}}, 0, 1, {2, 3}, false, {}, 1, {1, 3, 5}},
      {"slice back", {{"op", op("slice")}, {"axes", IntList{0, 1}}, {"begin", IntList{0, 1}}, {"strides", IntList{1, 2}}},
       {{2, 6}}, 0, 1, {2, 3}, true, {}, 1, {-1, 0, -1, 1, -1, 2}},
      {"pad", {{"op", op("pad")}, {"head", IntList{0, 1}}, {"tail", IntList{0, 0}}}, {{2, 2}}, 0, 1, {2, 3}, false, {},
       1, {-1, 0, 1}},
      {"pad back", {{"op", op("pad")}, {"head", IntList{0, 1}}, {"tail", IntList{0, 0}}}, {{2, 2}}, 0, 1, {2, 3}, true,
       {}, 1, {1, 2}},
      {"join back, second operand", {{"op", op("concat")}, {"axis", int64_t{1}}}, {{1, 2}, {1, 3}}, 1, 1, {1, 5}, true,
       {}, 1, {2, 3, 4}},
      {"join forward, second operand", {{"op", op("concat")}, {"axis", int64_t{1}}}, {{1, 2}, {1, 3}}, 1, 1, {1, 5},
       false, {}, 1, {-1, -1, 0, 1, 2}},
      {"reshape", {{"op", op("reshape")}}, {{1, 2, 3}}, 0, 1, {1, 6}, false, {}, 1, {0, 0, 0, 1, 1, 1}},
      {"broadcast", {{"op", op("mul")}}, {{3, 1}}, 0, 0, {2, 3, 4}, false, {}, 1, {0, 1, 2}},
      {"broadcast back of a repeated axis", {{"op", op("mul")}}, {{1, 4}}, 0, 0, {3, 4}, true, {7, 7, 7}, 0, {0}},
      {"broadcast back of repeated entries that differ", {{"op", op("mul")}}, {{1, 4}}, 0, 0, {3, 4}, true, {}, {},
       {}},
      {"window across the quantised axis",
       {{"op", op("max_pool")}, {"format", op("nchw")}, {"size", IntList{3, 1}}, {"stride", IntList{1, 1}},
        {"head", IntList{1, 0}}, {"tail", IntList{1, 0}}},
       {{1, 3, 4, 5}}, 0, 2, {1, 3, 4, 5}, false, {}, {}, {}},
      {"window across alike entries",
       {{"op", op("max_pool")}, {"format", op("nchw")}, {"size", IntList{3, 1}}, {"stride", IntList{1, 1}},
        {"head", IntList{1, 0}}, {"tail", IntList{1, 0}}},
       {{1, 3, 4, 5}}, 0, 2, {1, 3, 4, 5}, false, {0, 0, 0, 0}, 2, {0, 1, 2, 3}},
      {"window beside the quantised axis",
       {{"op", op("max_pool")}, {"format", op("nchw")}, {"size", IntList{3, 3}}, {"stride", IntList{1, 1}},
        {"head", IntList{1, 1}}, {"tail", IntList{1, 1}}},
       {{1, 3, 4, 5}}, 0, 1, {1, 3, 4, 5}, false, {}, 1, {0, 1, 2}},
      {"stack", {{"op", op("stack")}, {"axis", int64_t{1}}}, {{2, 3}, {2, 3}}, 1, 1, {2, 2, 3}, false, {}, 2, {0, 1, 2}},
      {"stack back along the stacked axis", {{"op", op("stack")}, {"axis", int64_t{1}}}, {{2, 3}, {2, 3}}, 1, 1,
       {2, 2, 3}, true, {}, 0, {1}},
      {"unstack of the parted axis", {{"op", op("unstack")}, {"axis", int64_t{0}}}, {{2, 3}}, 0, 0, {3}, false, {}, 0,
       {0}},
      {"unstack", {{"op", op("unstack")}, {"axis", int64_t{0}}}, {{2, 3}}, 0, 1, {3}, false, {}, 0, {0, 1, 2}},
  };
  for (const Row& r : rows) {
    const codes::Same same = [&](int64_t i, int64_t k) {
      return !r.alike.empty() && r.alike[static_cast<std::size_t>(i)] == r.alike[static_cast<std::size_t>(k)];
    };
    const auto e = r.back ? codes::backward(r.node, r.operands, r.pos, r.axis, r.out, same)
                          : codes::forward(r.node, r.operands, r.pos, r.axis, r.out, same);
    ASSERT_EQ(e.has_value(), r.to.has_value()) << r.what;
    if (!e) continue;
    EXPECT_EQ(e->axis, *r.to) << r.what;
    IntList from;
    for (int64_t j = 0; j < e->extent; ++j) from.push_back(e->from(j));
    EXPECT_EQ(from, r.from) << r.what;
  }
  // A join's entries backward for all its operands at once.
  const auto each = codes::backward_each({{"op", op("concat")}, {"axis", int64_t{0}}}, {{2}, {1}, {3}}, 0, {6},
                                         [](int64_t, int64_t) { return false; });
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each[2]->from(0), 3);
}

}  // namespace
}  // namespace oxa
