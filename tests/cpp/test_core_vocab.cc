#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
       {{"op", op("relu")}, {"quant_axis", int64_t{1}}, {"shape", IntList{1, 2, 3, 4}}, {"format", op("nchw")},
        {"output_shape", IntList{1, 2, 3, 4}}},
       {{"quant_axis", int64_t{3}}, {"shape", IntList{1, 3, 4, 2}}, {"output_shape", IntList{1, 3, 4, 2}}, {"format", op("nhwc")}},
       {{"quant_axis", int64_t{3}}, {"shape", IntList{1, 3, 4, 2}}, {"output_shape", IntList{1, 3, 4, 2}}, {"format", op("nhwc")}}},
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

// The rows reproduce the importers' own sets and attribute rules exactly, for the nodes each
// importer makes. (Scaffolding while the importers move onto the table: the old rules, copied.)
namespace old_rules {

const IntList kToNhwc = {0, 2, 3, 1};

int64_t nhwc_axis(int64_t a) {
  const auto it = std::find(kToNhwc.begin(), kToNhwc.end(), a);
  return it == kToNhwc.end() ? a : it - kToNhwc.begin();
}
IntList nhwc(const IntList& v) { return IntList{v[0], v[2], v[3], v[1]}; }

// The keys that change (as relaid gives them).
struct Out {
  const NodeData& node;
  NodeData changed;
  void set(const char* key, Value v) {
    if (const Value* held = node.find(key); !held || !value_equals(*held, v)) changed.set(key, std::move(v));
  }
};

// onnx/cleanup_layout.cc: value_to_nhwc's axis and attributes_to_nhwc.
NodeData onnx(const NodeData& d) {
  Out out{d, {}};
  if (const Value* qa = d.find("quant_axis"); qa && std::holds_alternative<int64_t>(*qa))
    out.set("quant_axis", nhwc_axis(std::get<int64_t>(*qa)));
  if (const Value* v = d.find("axes"); v && std::holds_alternative<IntList>(*v)) {
    IntList axes;
    for (int64_t a : std::get<IntList>(*v)) axes.push_back(nhwc_axis(a));
    std::sort(axes.begin(), axes.end());
    out.set("axes", axes);
  }
  if (const Value* v = d.find("axis"); v && std::holds_alternative<int64_t>(*v)) out.set("axis", nhwc_axis(std::get<int64_t>(*v)));
  for (const char* key : {"begin", "end", "strides", "head", "tail"})
    if (const Value* v = d.find(key); v && std::holds_alternative<IntList>(*v) && std::get<IntList>(*v).size() == 4)
      out.set(key, nhwc(std::get<IntList>(*v)));
  out.set("format", std::string("nhwc"));
  out.set("output_shape", nhwc(d.output_shape()));
  return out.changed;
}

// nnef/layout.cc: convert_attributes.
NodeData nnef(const NodeData& node) {
  const std::string op = node.op();
  static const std::set<std::string, std::less<>> size_ops = {"avg_pool", "local_response_normalization", "max_pool",
                                                               "max_pool_with_index"};
  static const std::set<std::string, std::less<>> stride_ops = {
      "avg_pool", "conv", "deconv", "max_pool", "max_pool_with_index", "planewise_conv", "separable_conv"};
  static const std::set<std::string, std::less<>> reduce_ops = {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce"};
  Out out{node, {}};
  const IntList shape = nhwc(node.output_shape());
  out.set("output_shape", shape);
  if (op == "concat") {
    int64_t axis = node.get_int("axis");
    if (axis > 0) out.set("axis", nhwc_axis(axis));
  }
  if (node.contains("shape")) out.set("shape", shape);
  if (size_ops.count(op)) out.set("size", nhwc(node.get_ints("size")));
  if (stride_ops.count(op)) out.set("stride", nhwc(node.get_ints("stride")));
  if (op == "slice" || op == "softmax" || reduce_ops.count(op)) {
    IntList axes = node.get_ints("axes");
    for (auto& a : axes) a = nhwc_axis(a);
    if (reduce_ops.count(op)) std::sort(axes.begin(), axes.end());
    out.set("axes", axes);
  }
  if (op == "pad") {
    out.set("head", nhwc(node.get_ints("head")));
    out.set("tail", nhwc(node.get_ints("tail")));
    if (const auto* pairs = std::get_if<IntPairList>(node.find("padding")); pairs && pairs->size() == 4) {
      IntPairList p = *pairs;
      out.set("padding", IntPairList{p[0], p[2], p[3], p[1]});
    }
  }
  return out.changed;
}

const std::set<std::string, std::less<>> kEitherOrder = {
    "abs", "add", "add_n", "concat", "cos", "div", "elu", "exp", "leaky_relu", "log", "max", "max_reduce",
    "mean_reduce", "min", "min_reduce", "mul", "neg", "pad", "pow", "prelu", "relu", "relu6", "rsqrt",
    "sigmoid", "sin", "slice", "softmax", "softsign", "sqr", "sqrt", "sub", "sum_reduce", "swish", "tanh"};

}  // namespace old_rules

TEST(LayoutTable, ReproducesTheImportersRules) {
  const auto op = [](const char* o) { return Value(std::string(o)); };
  const auto keys = [](const NodeData& d) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : d) out.emplace_back(key, value_repr(value));
    std::sort(out.begin(), out.end());
    return out;
  };
  const IntList nchw = {1, 2, 3, 4};
  const IntList to_nhwc = {0, 2, 3, 1};
  // Nodes as the ONNX translators make them (labelled).
  std::vector<NodeData> onnx = {
      {{"op", op("conv")}, {"stride", IntList{2, 2}}, {"dilation", IntList{1, 1}}, {"head", IntList{1, 0}},
       {"tail", IntList{0, 1}}, {"groups", int64_t{1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("avg_pool")}, {"size", IntList{2, 2}}, {"stride", IntList{2, 1}}, {"head", IntList{1, 0}},
       {"tail", IntList{0, 1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("max_pool")}, {"size", IntList{3, 2}}, {"stride", IntList{1, 1}}, {"head", IntList{0, 0}},
       {"tail", IntList{0, 0}}, {"format", op("nwhc")}, {"output_shape", nchw}},
      {{"op", op("pad")}, {"head", IntList{0, 1, 2, 3}}, {"tail", IntList{3, 2, 1, 0}}, {"value", 0.0},
       {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 0, 2}}, {"end", IntList{1, 2, 3, 4}},
       {"strides", IntList{1, 1, 2, 1}}, {"format", op("nchw")}, {"quant_axis", int64_t{1}}, {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 0, 2}}, {"end", IntList{1, 2, 3, 4}},
       {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{1, 2}}, {"begin", IntList{0, 1, 2, 3}}, {"end", IntList{1, 2, 3, 4}},
       {"strides", IntList{1, 1, 1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("softmax")}, {"axes", IntList{1, 2, 3}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("softmax")}, {"axes", IntList{1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("softmax")}, {"axes", IntList{2}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("mean_reduce")}, {"axes", IntList{1, 2}}, {"keep_dims", true}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("concat")}, {"values", StrList{"a", "b"}}, {"axis", int64_t{1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("concat")}, {"values", StrList{"a", "b"}}, {"axis", int64_t{3}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("resize")}, {"mode", int64_t{0}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("batch_normalization")}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("quant")}, {"quant_axis", int64_t{1}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("dequant")}, {"quant_axis", int64_t{0}}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("constant")}, {"format", op("nchw")}, {"output_shape", nchw}},
      {{"op", op("custom")}, {"axes", IntList{3, 1}}, {"axis", int64_t{2}}, {"begin", IntList{0, 1, 2, 3}},
       {"head", IntList{0, 1, 2, 3}}, {"size", IntList{0, 1, 2, 3}}, {"format", op("nchw")}, {"output_shape", nchw}},
  };
  for (const char* o : {"add", "sub", "mul", "div", "pow", "exp", "log", "relu", "relu6", "sigmoid", "tanh",
                        "leaky_relu", "swish", "clip", "cast"})
    onnx.push_back({{"op", op(o)}, {"format", op("nchw")}, {"output_shape", nchw}});
  for (const NodeData& d : onnx)
    EXPECT_EQ(keys(codes::relaid(d, to_nhwc, codes::layout_of(d.op()), codes::Sorting::Ascending)), keys(old_rules::onnx(d)))
        << d.op();
  // Nodes as the NNEF translators make them, and plug-ins' nodes of the NNEF operators outside
  // the vocabulary (through the alias list).
  const std::map<std::string, std::string, std::less<>> aliases = {
      {"deconv", "transpose_conv"}, {"planewise_conv", "conv"}, {"max_pool_with_index", "max_pool"},
      {"local_response_normalization", "avg_pool"}};
  const IntPairList pairs = {{0, 0}, {1, 2}, {3, 4}, {5, 6}};
  std::vector<NodeData> nnef = {
      {{"op", op("avg_pool")}, {"size", IntList{1, 1, 3, 2}}, {"border", op("ignore")}, {"stride", IntList{1, 1, 2, 1}},
       {"dilation", IntList{1, 1, 1, 1}}, {"head", IntList{0, 1, 2, 0}}, {"tail", IntList{0, 1, 0, 0}}, {"output_shape", nchw}},
      {{"op", op("max_pool")}, {"size", IntList{1, 2, 3, 2}}, {"border", op("ignore")}, {"stride", IntList{1, 2, 2, 1}},
       {"dilation", IntList{1, 1, 1, 1}}, {"head", IntList{0, 1, 2, 0}}, {"tail", IntList{0, 1, 0, 0}}, {"output_shape", nchw}},
      {{"op", op("pad")}, {"padding", pairs}, {"head", IntList{0, 1, 3, 5}}, {"tail", IntList{0, 2, 4, 6}}, {"value", 0.0},
       {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{1, 2}}, {"begin", IntList{0, 1}}, {"end", IntList{2, 3}}, {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{2, 1}}, {"begin", IntList{0, 1, 4}}, {"end", IntList{2, 3, 5}},
       {"strides", IntList{1, 2}}, {"output_shape", nchw}},
      {{"op", op("slice")}, {"axes", IntList{0, 1, 2, 3}}, {"begin", IntList{0, 1, 2, 3}}, {"end", IntList{1, 2, 3, 4}},
       {"output_shape", nchw}},
      {{"op", op("softmax")}, {"axes", IntList{1, 2}}, {"output_shape", nchw}},
      {{"op", op("softmax")}, {"axes", IntList{2, 3, 1}}, {"output_shape", nchw}},
      {{"op", op("concat")}, {"values", StrList{"a"}}, {"axis", int64_t{1}}, {"output_shape", nchw}},
      {{"op", op("concat")}, {"values", StrList{"a"}}, {"axis", int64_t{0}}, {"output_shape", nchw}},
      {{"op", op("concat")}, {"values", StrList{"a"}}, {"axis", int64_t{-1}}, {"output_shape", nchw}},
      {{"op", op("batch_normalization")}, {"output_shape", nchw}},
      {{"op", op("leaky_relu")}, {"alpha", 0.5}, {"output_shape", nchw}},
      {{"op", op("prelu")}, {"scales", op("s")}, {"output_shape", nchw}},
      {{"op", op("deconv")}, {"stride", IntList{1, 1, 2, 2}}, {"output_shape", nchw}},
      {{"op", op("planewise_conv")}, {"stride", IntList{1, 1, 2, 1}}, {"output_shape", nchw}},
      {{"op", op("max_pool_with_index")}, {"size", IntList{1, 1, 2, 2}}, {"stride", IntList{1, 1, 2, 1}}, {"output_shape", nchw}},
      {{"op", op("local_response_normalization")}, {"size", IntList{1, 3, 1, 1}}, {"output_shape", nchw}},
      {{"op", op("separable_conv")}, {"stride", IntList{1, 1, 2, 1}}, {"output_shape", nchw}},
      {{"op", op("relu")}, {"shape", nchw}, {"output_shape", nchw}},
  };
  for (const char* o : {"sum_reduce", "mean_reduce", "min_reduce", "max_reduce"})
    nnef.push_back({{"op", op(o)}, {"axes", IntList{3, 1}}, {"output_shape", nchw}});
  for (const char* o : {"add", "sub", "mul", "div", "pow", "abs", "exp", "log", "relu", "relu6", "rsqrt", "sigmoid",
                        "softsign", "sqr", "sqrt", "tanh"})
    nnef.push_back({{"op", op(o)}, {"output_shape", nchw}});
  const auto nnef_row = [&](std::string_view o) -> const codes::LayoutRow& {
    auto it = aliases.find(o);
    return codes::layout_of(it == aliases.end() ? o : std::string_view(it->second));
  };
  for (const NodeData& d : nnef)
    EXPECT_EQ(keys(codes::relaid(d, to_nhwc, nnef_row(d.op()), codes::Sorting::AsListed)), keys(old_rules::nnef(d)))
        << d.op();
  // Which ops follow their data: NNEF's set, but for ops it meets on its own branches (the
  // sources) or never makes (plug-ins' alone).
  const std::set<std::string_view> follows_too = {"external", "constant", "variable", "copy", "quant", "dequant",
                                                   "cast", "clip", "floor", "idn", "prod_reduce"};
  for (const auto& info : all_ops()) {
    const bool follows = codes::layout_of(info.op).kind == codes::Layout::Follows;
    EXPECT_EQ(follows, old_rules::kEitherOrder.count(info.op) > 0 || follows_too.count(info.op) > 0) << info.op;
  }
  for (const auto& [name, row] : aliases) EXPECT_EQ(nnef_row(name).kind, codes::Layout::Image) << name;
  // ONNX: the model's order is kept by reshapes and products (and transposes, whose labels it reads
  // on their own rule); the other ops of that kind no ONNX translator makes.
  const std::set<std::string_view> keeps_too = {"transpose", "linear", "dense", "cudnn_gru", "l2_normalization",
                                                "stack", "unstack"};
  for (const auto& info : all_ops()) {
    const bool keeps = codes::layout_of(info.op).kind == codes::Layout::Keeps;
    EXPECT_EQ(keeps, info.op == "reshape" || info.op == "matmul" || keeps_too.count(info.op) > 0) << info.op;
  }
}

}  // namespace
}  // namespace oxa
