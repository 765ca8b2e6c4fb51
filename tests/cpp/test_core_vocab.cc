#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oxa/core/codes.h"
#include "oxa/core/graph.h"
#include "oxa/core/op_vocab.h"
#include "oxa/export/writers.h"
#include "support.h"

namespace oxa {
namespace {

using test::quant_entry;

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
  // (the exporter's dispatch table holds a row for each writer, and no other)
  EXPECT_EQ(static_cast<std::size_t>(writers), writer_table().size());
  for (const auto& info : all_ops()) EXPECT_EQ(find_writer(info.op) != nullptr, info.has_writer()) << info.op;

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
  for (const auto& info : all_ops()) {
    const codes::Row& r = codes::row_of(info.op);
    EXPECT_EQ(r.op, info.op);
    if (r.role != codes::Role::Moves && r.data.empty()) continue;
    EXPECT_NE(std::find(info.operands.begin(), info.operands.end(), r.data), info.operands.end()) << info.op;
  }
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

// How each layer is relaid from NCHW to NHWC: a row per op of the vocabulary (codes.cc checks it
// when it compiles), of its kind.
TEST(LayoutTable, KindsOfTheVocabulary) {
  for (const auto& info : all_ops()) EXPECT_EQ(codes::layout_of(info.op).op, info.op);
  EXPECT_EQ(codes::layout_of("conv").kind, codes::Layout::Image);
  EXPECT_EQ(codes::layout_of("resize").kind, codes::Layout::Image);
  EXPECT_EQ(codes::layout_of("add").kind, codes::Layout::Follows);
  EXPECT_EQ(codes::layout_of("mean_reduce").kind, codes::Layout::Follows);
  EXPECT_EQ(codes::layout_of("reshape").kind, codes::Layout::Keeps);
  EXPECT_EQ(codes::layout_of("matmul").kind, codes::Layout::Keeps);
  EXPECT_EQ(codes::layout_of("Conv").kind, codes::Layout::Image);  // outside the vocabulary
}

// Each form of the attributes, and the keys every node has, moved from NCHW to NHWC: the keys
// set (an attribute that stays as it is is left out) under both sortings.
TEST(LayoutTable, RelaidByEachForm) {
  const auto op = [](const char* o) { return Value(std::string(o)); };
  struct Row {
    const char* what;
    NodeData node;
    NodeData listed;     // as listed (NNEF)
    NodeData ascending;  // every axis list ascending (ONNX)
  };
  const IntPairList pairs = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
  const IntPairList moved_pairs = {{0, 1}, {4, 5}, {6, 7}, {2, 3}};
  const std::vector<Row> rows = {
      {"softmax axes", {{"op", op("softmax")}, {"axes", IntList{1, 2}}}, {{"axes", IntList{3, 1}}},
       {{"axes", IntList{1, 3}}}},
      {"reduction axes, always ascending", {{"op", op("sum_reduce")}, {"axes", IntList{1, 2}}}, {{"axes", IntList{1, 3}}},
       {{"axes", IntList{1, 3}}}},
      {"slice bounds move with their axes where they are sorted",
       {{"op", op("slice")}, {"axes", IntList{1, 2}}, {"begin", IntList{0, 5}}, {"end", IntList{1, 6}}},
       {{"axes", IntList{3, 1}}},
       {{"axes", IntList{1, 3}}, {"begin", IntList{5, 0}}, {"end", IntList{6, 1}}}},
      {"slice of every axis",
       {{"op", op("slice")}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 2, 3}}, {"strides", IntList{1, 2, 3, 4}}},
       {{"axes", IntList{0, 3, 1, 2}}},
       {{"begin", IntList{0, 2, 3, 1}}, {"strides", IntList{1, 3, 4, 2}}}},
      {"sorted slice bounds not one per axis: one per dimension, or left",
       {{"op", op("slice")}, {"axes", IntList{1, 2}}, {"begin", IntList{0, 1, 2, 3}}, {"strides", IntList{1, 1, 1}}},
       {{"axes", IntList{3, 1}}},
       {{"axes", IntList{1, 3}}, {"begin", IntList{0, 2, 3, 1}}}},
      {"slice of no axes listed: bounds one per dimension", {{"op", op("slice")}, {"axes", IntList{}}, {"begin", IntList{0, 1, 2, 3}}},
       {}, {{"begin", IntList{0, 2, 3, 1}}}},
      {"join axis; one the order does not hold stays", {{"op", op("concat")}, {"axis", int64_t{1}}},
       {{"axis", int64_t{3}}}, {{"axis", int64_t{3}}}},
      {"negative join axis", {{"op", op("concat")}, {"axis", int64_t{-1}}}, {}, {}},
      {"pad per dimension and in pairs",
       {{"op", op("pad")}, {"head", IntList{0, 1, 2, 3}}, {"tail", IntList{4, 5, 6}}, {"padding", pairs}},
       {{"head", IntList{0, 2, 3, 1}}, {"padding", moved_pairs}}, {{"head", IntList{0, 2, 3, 1}}, {"padding", moved_pairs}}},
      {"window of four entries; of the spatial two",
       {{"op", op("avg_pool")}, {"size", IntList{1, 1, 3, 3}}, {"stride", IntList{2, 2}}, {"head", IntList{0, 1, 1, 0}}},
       {{"size", IntList{1, 3, 3, 1}}}, {{"size", IntList{1, 3, 3, 1}}}},
      {"quantisation axis, shapes and label",
       {{"op", op("relu")}, quant_entry("quant_axis", int64_t{1}), {"shape", IntList{1, 2, 3, 4}}, {"format", op("nchw")},
        {"output_shape", IntList{1, 2, 3, 4}}},
       {quant_entry("quant_axis", int64_t{3}), {"shape", IntList{1, 3, 4, 2}}, {"output_shape", IntList{1, 3, 4, 2}},
        {"format", op("nhwc")}},
       {quant_entry("quant_axis", int64_t{3}), {"shape", IntList{1, 3, 4, 2}}, {"output_shape", IntList{1, 3, 4, 2}},
        {"format", op("nhwc")}}},
      {"a node of no layout keeps its label", {{"op", op("relu")}, {"format", op("none")}}, {}, {}},
      {"an op outside the vocabulary, by its keys' names",
       {{"op", op("custom")}, {"axis", int64_t{2}}, {"axes", IntList{2, 1}}, {"tail", IntList{0, 1, 2, 3}}, {"size", IntList{1, 1, 3, 3}}},
       {{"axis", int64_t{1}}, {"axes", IntList{1, 3}}, {"tail", IntList{0, 2, 3, 1}}},
       {{"axis", int64_t{1}}, {"axes", IntList{1, 3}}, {"tail", IntList{0, 2, 3, 1}}}},
  };
  const IntList to_nhwc = {0, 2, 3, 1};
  const auto keys = [](const NodeData& d) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : d) out.emplace_back(key, value_repr(value));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Row& r : rows) {
    const codes::LayoutRow& row = codes::layout_of(r.node.op());
    EXPECT_EQ(keys(codes::relaid(r.node, to_nhwc, row, codes::Sorting::AsListed)), keys(r.listed)) << r.what;
    EXPECT_EQ(keys(codes::relaid(r.node, to_nhwc, row, codes::Sorting::Ascending)), keys(r.ascending)) << r.what;
  }
}

// The quantisation carried through a move: entries along the axis the table gives, one scale as it
// is held (its axis without effect), none where an entry of the other side holds none.
TEST(CodesTable, QuantisationCarriedThroughAMove) {
  const auto op = [](const char* o) { return Value(std::string(o)); };
  const Quantisation q{Tensor::from_vector<float>({0.1f, 0.2f, 0.4f}, {3}), Tensor::from_vector<int64_t>({0, 1, 2}, {3}),
                       1};
  ValueBudget budget(0);
  const auto charge = codes::TableCharge::required(budget, "node 'm' (slice)");
  const NodeData transpose{{"op", op("transpose")}, {"axes", IntList{0, 2, 1}}};
  const auto moved = codes::carried(transpose, {{2, 3, 5}}, 0, q, {2, 5, 3}, charge);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->axis, 2);
  EXPECT_EQ(moved->scale.to_doubles(), q.scale.to_doubles());
  const auto back = codes::carried_back(transpose, {{2, 3, 5}}, 0, *moved, {2, 5, 3}, charge);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->axis, 1);
  // a slice picks its entries; a pad adds entries no operand's scale quantises
  const NodeData slice{{"op", op("slice")}, {"axes", IntList{1}}, {"begin", IntList{1}}, {"strides", IntList{1}}};
  const auto picked = codes::carried(slice, {{2, 3}}, 0, q, {2, 2}, charge);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->zero.to_ints(), (std::vector<int64_t>{1, 2}));
  const NodeData pad{{"op", op("pad")}, {"head", IntList{0, 1}}, {"tail", IntList{0, 0}}};
  EXPECT_FALSE(codes::carried(pad, {{2, 3}}, 0, q, {2, 4}, charge));
  // scales that do not fit the axis they name are carried nowhere
  EXPECT_FALSE(codes::carried(transpose, {{2, 4, 5}}, 0, q, {2, 5, 4}, charge));
  // a vector's scales run along its only axis, whatever axis they name
  const NodeData stack{{"op", op("stack")}, {"axis", int64_t{0}}};
  const auto stacked = codes::carried(stack, {{3}}, 0, q.along(4), {1, 3}, charge);
  ASSERT_TRUE(stacked);
  EXPECT_EQ(stacked->axis, 1);
  // keys: one scale keeps the axis it holds; several take the table's
  NodeData one{quant_entry("quant_scale", Tensor::from_vector<float>({0.5f}, {1})),
               quant_entry("zero_point", Tensor::from_vector<int64_t>({3}, {1})),
               quant_entry("quant_axis", int64_t{3})};
  const auto kept = codes::carried_keys(stack, {{2, 3}}, 0, one, {1, 2, 3}, charge);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get_int("quant_axis"), 3);
  const NodeData held = quantisation_keys(q);
  const auto keys = codes::carried_keys(stack, {{2, 3}}, 0, held, {1, 2, 3}, charge);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->get_int("quant_axis"), 2);
  EXPECT_TRUE(codes::carried_keys(stack, {{2, 3}}, 0, NodeData{}, {1, 2, 3}, charge)->empty());
  // a table the move keeps in place is shared, not copied
  EXPECT_TRUE(keys->get_tensor("quant_scale").shares_memory(held.get_tensor("quant_scale")));
  // a table that fits no axis of the other side is refused, naming the node, never copied on
  // (a table it makes, the entries picked along the other side's axis, charged first)
  const NodeData reshape{{"op", op("reshape")}};
  const int64_t left = budget.left();
  EXPECT_EQ(codes::carried_keys_or_refused(reshape, {{2, 3}}, 0, held, {6}, "node 'r' (reshape)", budget)
                .get_int("quant_axis"),
            0);
  EXPECT_EQ(left - budget.left(), q.bytes_for(6));
  try {
    codes::carried_keys_or_refused(reshape, {{2, 3}}, 0, held, {3, 2}, "node 'r' (reshape)", budget);
    FAIL() << "a table that fits no axis was carried";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "node 'r' (reshape) cannot hold the quantisation of the codes it moves, scale [0.1, 0.2, 0.4] and zero "
              "point [0, 1, 2] along axis 1: no one axis of its shape [3, 2] holds their entries");
  }
}

// Every table a carry makes is paid for before it is made: taken from the budget (a ValueError
// naming the node past it), or, for a check, held to what is left beside what the check made
// before (none made past it); a table kept in place costs nothing.
TEST(CodesTable, ATableACarryMakesIsPaidForBeforeItIsMade) {
  const auto op = [](const char* o) { return Value(std::string(o)); };
  const Quantisation q{Tensor::from_vector<float>({0.1f, 0.2f, 0.4f}, {3}), Tensor::from_vector<int64_t>({0, 1, 2}, {3}),
                       1};
  const NodeData slice{{"op", op("slice")}, {"axes", IntList{1}}, {"begin", IntList{1}}, {"strides", IntList{1}}};
  const NodeData transpose{{"op", op("transpose")}, {"axes", IntList{1, 0}}};
  const int64_t table = q.bytes_for(2);
  ValueBudget budget(0);
  ASSERT_TRUE(budget.take(budget.left() - table - table / 2));  // room for one table, not two
  int64_t made = 0;
  const auto check = codes::TableCharge::checked(budget, made);
  EXPECT_TRUE(codes::carried(transpose, {{2, 3}}, 0, q, {3, 2}, check));
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(codes::carried(slice, {{2, 3}}, 0, q, {2, 2}, check));
  EXPECT_EQ(made, table);
  EXPECT_FALSE(codes::carried(slice, {{2, 3}}, 0, q, {2, 2}, check));  // a second would pass what is left
  EXPECT_EQ(made, table);
  EXPECT_EQ(budget.left(), table + table / 2);  // a check takes nothing itself
  const auto charge = codes::TableCharge::required(budget, "node 'm' (slice)");
  EXPECT_TRUE(codes::carried(slice, {{2, 3}}, 0, q, {2, 2}, charge));
  EXPECT_EQ(budget.left(), table / 2);
  try {
    codes::carried(slice, {{2, 3}}, 0, q, {2, 2}, charge);
    FAIL() << "a table past the budget was made";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("the quantisation node 'm' (slice) holds would pass the conversion's memory budget"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace oxa
