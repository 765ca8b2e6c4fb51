// Homelift on model files built here: the layers it reads, every layer type the writers write, and
// damaged files.
#include <gtest/gtest.h>

#include <random>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/export/writers.h"
#include "oxa/homelift/homelift.h"
#include "oxa/rewrite/validate.h"
#include "oxa/schema/oxa_generated.h"
#include "writer_nodes.h"

using namespace oxa;
using homelift::Homelift;
namespace fb = flatbuffers;

namespace {

// A small model: input, per-channel int8 filter, int32 bias, conv (with dilation), relu,
// average pool, an SVM layer (read without effect) and a concat that reads it.
std::vector<uint8_t> seed_model(const char* ident = "OXAx") {
  fb::FlatBufferBuilder b;
  auto list = [&](const char* name, std::vector<int32_t> v) { return oxax::CreateTensorDirect(b, name, &v); };
  std::vector<fb::Offset<oxax::Layer>> layers;
  auto layer = [&](oxax::Op op, const char* name, std::vector<int32_t> shape, std::vector<uint32_t> ins,
                   std::vector<fb::Offset<oxax::Tensor>> params) {
    layers.push_back(oxax::CreateLayerDirect(b, op, name, &shape, ins.empty() ? nullptr : &ins,
                                             params.empty() ? nullptr : &params));
  };
  layer(oxax::Op::input, "in", {1, 4, 4, 2}, {}, {list("shape", {1, 4, 4, 2})});
  {
    std::vector<int8_t> w = {1, -2, 3, -4, 5, -6, 7, -8};
    std::vector<int32_t> shape = {2, 2, 1, 2};
    std::vector<fb::Offset<oxax::Tensor>> params = {oxax::CreateTensorDirect(b, "data", &shape, nullptr, nullptr, &w)};
    std::vector<float> scale = {0.5f, 0.25f};
    std::vector<int32_t> zero = {0, 0};
    layers.push_back(oxax::CreateLayerDirect(b, oxax::Op::constant, "w", &shape, nullptr, &params, fb::nullopt,
                                             oxax::Datatype::I8, &scale, &zero, 3));
  }
  {
    std::vector<int32_t> bias = {10, -10}, shape = {2};
    std::vector<fb::Offset<oxax::Tensor>> params = {
        oxax::CreateTensorDirect(b, "data", &shape, nullptr, nullptr, nullptr, nullptr, &bias)};
    layers.push_back(oxax::CreateLayerDirect(b, oxax::Op::constant, "b", &shape, nullptr, &params, fb::nullopt,
                                             oxax::Datatype::I32));
  }
  std::vector<int16_t> one = {1};
  auto act = b.CreateString("relu");
  std::vector<fb::Offset<fb::String>> acts = {act};
  layer(oxax::Op::conv2d, "conv", {1, 4, 4, 2}, {0, 1, 2},
        {oxax::CreateTensorDirect(b, "activation", nullptr, &acts),
         oxax::CreateTensorDirect(b, "groups", nullptr, nullptr, nullptr, nullptr, &one),
         list("dilations", {1, 2, 2, 1}), list("strides", {1, 1, 1, 1})});
  layer(oxax::Op::relu, "relu", {1, 4, 4, 2}, {3}, {});
  layer(oxax::Op::pool2d, "pool", {1, 2, 2, 2}, {4}, {list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1})});
  layer(oxax::Op::svm_decision_stats, "svm", {1, 2, 2, 2}, {5}, {});
  std::vector<int16_t> axis = {3};
  layer(oxax::Op::concat, "cat", {1, 2, 2, 4}, {5, 6},
        {oxax::CreateTensorDirect(b, "axis", nullptr, nullptr, nullptr, nullptr, &axis)});
  std::vector<uint32_t> inputs = {0}, outputs = {7};
  b.Finish(oxax::CreateModelDirect(b, &layers, "seed", "test", fb::nullopt, fb::nullopt, nullptr, nullptr,
                                   &inputs, &outputs),
           ident);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

TEST(Homelift, ReadsSeedModel) {
  Homelift h(seed_model());
  auto r = h.run();
  EXPECT_EQ(r.inputs, std::vector<std::string>{"in"});
  EXPECT_EQ(r.outputs, std::vector<std::string>{"cat"});
  const Graph& g = *r.graph;
  EXPECT_EQ(g.nodes(), (std::vector<std::string>{"in", "w", "b", "conv", "relu", "pool", "cat", "svm"}));

  const NodeData& w = g.node("w");
  const Tensor& t = w.get_tensor("np_tensor");
  EXPECT_EQ(t.dtype(), DType::Int8);
  EXPECT_EQ(t.shape(), (Shape{2, 2, 1, 2}));
  EXPECT_EQ(t.values<int8_t>()[7], -8);
  EXPECT_FALSE(t.writable());  // a view of the file's bytes, copied only when written
  EXPECT_EQ(w.get_dtype("dtype"), DType::Int8);
  EXPECT_EQ(w.get_tensor("quant_scale").to_doubles(), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(w.get_tensor("zero_point").dtype(), DType::Int32);
  EXPECT_EQ(w.get_int("quant_axis"), 3);
  EXPECT_FALSE(g.node("b").contains("quant_axis"));

  const NodeData& conv = g.node("conv");
  EXPECT_EQ(conv.get_ints("dilation"), (IntList{1, 2, 2, 1}));
  EXPECT_EQ(conv.get_ints("stride"), (IntList{1, 1}));
  EXPECT_EQ(conv.get_str("activation"), "relu");
  EXPECT_EQ(conv.get_int("groups"), 1);
  EXPECT_EQ(conv.get_str("bias"), "b");
  EXPECT_EQ(g.node("pool").op(), "avg_pool");
  EXPECT_FALSE(g.node("pool").contains("head"));
  EXPECT_TRUE(g.node("svm").empty());
  EXPECT_EQ(g.node("cat").get_strs("values"), (StrList{"pool", "svm"}));
  EXPECT_EQ(g.predecessors("cat"), (std::vector<std::string>{"pool", "svm"}));
  // The bare node the SVM layer's operand leaves is the one node without an op.
  EXPECT_EQ(validate_graph(g, r.outputs), (std::vector<std::string>{"node 'svm' has no op"}));
}

TEST(Homelift, IdentifierIsNotCheckedButStructureIs) {
  EXPECT_NO_THROW(Homelift(seed_model("ABCD")).run());
  const auto good = seed_model();
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{8}, good.size() / 2})
    EXPECT_THROW(Homelift(std::vector<uint8_t>(good.begin(), good.begin() + n)), ValueError) << n;
  EXPECT_THROW(Homelift("/nonexistent/model.oxa"), FileNotFoundError);
}

// Damaged files end in one of the core's exceptions, never in a crash or a read outside the
// buffer (this test also runs under AddressSanitizer and UndefinedBehaviorSanitizer).
TEST(Homelift, ByteMutationsNeverCrash) {
  const auto good = seed_model();
  std::mt19937 rng(20261212);
  int failures = 0, successes = 0;
  for (int round = 0; round < 4000; ++round) {
    auto m = good;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) m.resize(rng() % m.size());
    try {
      Homelift h(std::move(m));
      auto r = h.run();
      for (const auto& name : r.graph->nodes()) (void)r.graph->node(name).size();
      ++successes;
    } catch (const Error&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

namespace {

// A model file of two layers: the input "p" and the node "n" (whose operands name "p"), each
// written by the writer of its op, as the exporter writes them.
std::vector<uint8_t> two_layer_model(DriverData& driver, const NodeData& node) {
  ModelBuilder b;
  const std::string p = "p", n = "n";
  const NodeData input{{"op", std::string("external")}, {"output_shape", IntList{1, 4, 4, 2}}};
  LayerMap numbers;
  std::vector<fb::Offset<oxax::Layer>> layers;
  layers.push_back(export_external(WriterArgs{b, driver, numbers, p, input}));
  numbers[p] = 0;
  LayerWriter write = find_writer(node.op());
  if (!write) throw std::logic_error("no writer for " + node.op());
  layers.push_back(write(WriterArgs{b, driver, numbers, n, node}));
  b.finish(oxax::CreateModelDirect(b.fbb(), &layers, "m", "test").o, "OXAx");
  return {b.output().begin(), b.output().end()};
}

}  // namespace

// The op list (core/op_vocab.def) says of every writer's layer type whether the re-import reads
// it back, and as what. For each writer: a layer written from a node that holds the keys the
// vocabulary requires (and a datatype and quantisation) has the list's layer type; a type the
// list leaves unread is refused with its code; otherwise it reads back as the same op (or the
// op the list reads the type as), with an edge for each operand, unless its reader makes no
// node (the GRU's); and that node, written again, gives the same file byte for byte.
TEST(Homelift, EveryWrittenLayerTypeReadsBackAsTheOpListSays) {
  auto console = std::make_shared<CapturingConsole>();  // the untyped layers' warnings
  auto previous = set_console(console);
  for (const WriterRow& row : writer_table()) {
    SCOPED_TRACE(std::string(row.op));
    NodeData node = testing_nodes::required_node(*find_op(row.op));
    node.set("datatype", DType::Int8);
    set_quant_key(node, "quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
    set_quant_key(node, "zero_point", Tensor::from_vector<int32_t>({-3}, {1}));
    set_quant_key(node, "quant_axis", int64_t{0});
    DriverData driver;
    driver.tensors = std::make_shared<TensorDict>();
    driver.tensors->set("n", Tensor::from_vector<float>(std::vector<float>(32, 0.25f), {1, 4, 4, 2}));
    const std::vector<uint8_t> file = two_layer_model(driver, node);
    const oxax::Model& model = *flatbuffers::GetRoot<oxax::Model>(file.data());
    EXPECT_EQ(model.Layers()->Get(1)->Type(), row.type);

    const auto& table = homelift::op_table();
    const auto read = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.code == row.type; });
    Homelift h{std::vector<uint8_t>(file)};
    if (read == table.end()) {
      EXPECT_THROW(h.run(), KeyError);
      continue;
    }
    const auto result = h.run();
    const Graph& g = *result.graph;
    // The GRU's layer is read without effect.
    ASSERT_EQ(g.has_node("n"), row.op != "cudnn_gru");
    if (!g.has_node("n")) continue;
    const NodeData& back = g.node("n");
    EXPECT_TRUE(back.op() == row.op || back.op() == read->name) << back.op();
    EXPECT_EQ(validate_graph(g, {"n"}), std::vector<std::string>{});
    EXPECT_EQ(two_layer_model(driver, back), file);
  }
  set_console(previous);
}
