// The weighted TFLite translators end to end through Flatlift::run, also under the sanitizer
// build: folded values of constant chains, the dilated convolution in space-to-batch form, seeded
// byte mutations of such models, and real CNNs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "support.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/schema/tflite_generated.h"
#include "oxa/tflite/flatlift.h"

using namespace oxa;
using oxa::tfl::Flatlift;
using Options = std::pair<tflite::BuiltinOptions, std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>>;

namespace {

using oxa::test::Quiet;

// A one-subgraph model: tensors (graph inputs are those without data that no operator writes),
// operators and outputs.
class Net {
 public:
  // The result is the tensor's index in the subgraph, which operators and outputs then use as its
  // handle. Neither this nor the typed helpers below compare the number of values with the shape,
  // so the caller must keep them in step.
  int32_t tensor(const std::string& name, std::vector<int32_t> shape, tflite::TensorType type = tflite::TensorType::FLOAT32,
                 std::vector<uint8_t> data = {}) {
    tensors_.push_back({name, std::move(shape), type, std::move(data)});
    return static_cast<int32_t>(tensors_.size() - 1);
  }
  int32_t floats(const std::string& name, std::vector<int32_t> shape, const std::vector<float>& v) {
    return tensor(name, std::move(shape), tflite::TensorType::FLOAT32, bytes_of(v));
  }
  int32_t ints(const std::string& name, std::vector<int32_t> shape, const std::vector<int32_t>& v) {
    return tensor(name, std::move(shape), tflite::TensorType::INT32, bytes_of(v));
  }
  // An operand of -1 stands for an omitted optional input, such as a bias. Without `opts` the
  // operator gets options type NONE and no options table.
  void op(tflite::BuiltinOperator code, std::vector<int32_t> in, std::vector<int32_t> out, Options opts = {}) {
    ops_.push_back({code, std::move(in), std::move(out), std::move(opts)});
  }
  std::vector<int32_t> outputs;

  // Serializes from the leaves up, because FlatBuffers does not allow a table or vector to be
  // started while another table is still open. The net itself is not changed, so it can be built
  // repeatedly.
  std::shared_ptr<tfl::Bytes> build() const {
    flatbuffers::FlatBufferBuilder fbb;
    // By TFLite convention buffer 0 is the empty one. Tensors without data keep that index, so it
    // must come before the constants' buffers.
    std::vector<flatbuffers::Offset<tflite::Buffer>> buffers = {tflite::CreateBuffer(fbb)};
    std::vector<flatbuffers::Offset<tflite::Tensor>> tensors;
    std::vector<int32_t> written, inputs;
    // Operator outputs are gathered before the tensor loop, since a tensor without data may be an
    // intermediate result rather than a graph input.
    for (const auto& o : ops_) written.insert(written.end(), o.out.begin(), o.out.end());
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
      const auto& t = tensors_[i];
      uint32_t buffer = 0;
      if (!t.data.empty()) {
        // Must directly precede the CreateVector call for the same data: it pads the builder so
        // that the constant starts on a 16-byte boundary in the finished file.
        fbb.ForceVectorAlignment(t.data.size(), 1, 16);
        buffers.push_back(tflite::CreateBuffer(fbb, fbb.CreateVector(t.data)));
        buffer = static_cast<uint32_t>(buffers.size() - 1);
      } else if (std::find(written.begin(), written.end(), static_cast<int32_t>(i)) == written.end()) {
        inputs.push_back(static_cast<int32_t>(i));
      }
      tensors.push_back(tflite::CreateTensorDirect(fbb, &t.shape, t.type, buffer, t.name.c_str()));
    }
    std::vector<tflite::BuiltinOperator> codes;
    std::vector<flatbuffers::Offset<tflite::Operator>> ops;
    for (const auto& o : ops_) {
      // An operator refers to its code by position in `codes`, and repeated codes share one entry.
      // In chain() the indices are FULLY_CONNECTED 0, CONCATENATION 1, SOFTMAX 2, PAD 3, CONV_2D 4
      // and MEAN 5. The iterator is taken anew from insert because growth may invalidate the old
      // one.
      auto it = std::find(codes.begin(), codes.end(), o.code);
      if (it == codes.end()) it = codes.insert(codes.end(), o.code);
      // The options table has to be complete before the operator's own table begins. A null offset
      // leaves the field out.
      auto options = o.opts.second ? o.opts.second(fbb) : flatbuffers::Offset<void>();
      ops.push_back(tflite::CreateOperatorDirect(fbb, static_cast<uint32_t>(it - codes.begin()), &o.in, &o.out,
                                                 o.opts.first, options));
    }
    auto sg = tflite::CreateSubGraphDirect(fbb, &tensors, &inputs, &outputs, &ops);
    std::vector<flatbuffers::Offset<tflite::SubGraph>> sgs = {sg};
    std::vector<flatbuffers::Offset<tflite::OperatorCode>> opcodes;
    // The code goes into both the older one-byte field and the wider one that replaced it, so a
    // reader of either finds it. The cast holds while the codes used here stay below 128.
    for (auto c : codes)
      opcodes.push_back(tflite::CreateOperatorCode(fbb, static_cast<int8_t>(c), 0, 1, c));
    fbb.Finish(tflite::CreateModelDirect(fbb, 3, &opcodes, &sgs, nullptr, &buffers), "TFL3");
    // Copied out because the builder owns its memory and is destroyed on return.
    return std::make_shared<tfl::Bytes>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }

 private:
  template <class V>
  static std::vector<uint8_t> bytes_of(const std::vector<V>& v) {
    // Takes the values in the host's byte order, which agrees with TFLite's little-endian data on
    // a little-endian host.
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return {p, p + v.size() * sizeof(V)};
  }
  struct T {
    std::string name;
    std::vector<int32_t> shape;
    tflite::TensorType type;
    std::vector<uint8_t> data;
  };
  struct Op {
    tflite::BuiltinOperator code;
    std::vector<int32_t> in, out;
    // Held as a function because the table can be created only once build() has a builder.
    Options opts;
  };
  std::vector<T> tensors_;
  std::vector<Op> ops_;
};

using BO = tflite::BuiltinOperator;
using BOpt = tflite::BuiltinOptions;

// With the weights below, the fully connected result is [1, -2, 3, 2] and [0.5, 0, -1, -0.5]. The
// negative entries matter: they show whether RELU was applied after the concatenation.
const std::vector<float> kA = {1, -2, 3, 0.5f, 0, -1};           // [2, 3]
const std::vector<float> kW = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};  // [4, 3]
const std::vector<float> kC = {-9, 1, 2, 3, 4, 5, -6, 7};         // [2, 4]

// Constants: FC -> CONCAT (relu) -> SOFTMAX folds to one constant. Data: PAD -> CONV (no bias) ->
// MEAN keeping dimensions.
Net chain() {
  Net n;
  int a = n.floats("a", {2, 3}, kA), w = n.floats("w", {4, 3}, kW), fc = n.tensor("fc", {2, 4});
  int c2 = n.floats("c2", {2, 4}, kC), cat = n.tensor("cat", {2, 8}), sm = n.tensor("sm", {2, 8});
  n.op(BO::FULLY_CONNECTED, {a, w, -1}, {fc});
  n.op(BO::CONCATENATION, {fc, c2}, {cat}, {BOpt::ConcatenationOptions, [](auto& b) {
         return tflite::CreateConcatenationOptions(b, -1, tflite::ActivationFunctionType::RELU).Union();
       }});
  n.op(BO::SOFTMAX, {cat}, {sm}, {BOpt::SoftmaxOptions, [](auto& b) { return tflite::CreateSoftmaxOptions(b, 1.0f).Union(); }});
  // The pads are (before, after) pairs in NHWC order, so height and width grow from 4 to 6. The
  // VALID 3 x 3 kernel brings them back to 4, which is why folding the padding into the
  // convolution keeps its output shape.
  int x = n.tensor("x", {1, 4, 4, 2}), p = n.ints("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}), pd = n.tensor("pd", {1, 6, 6, 2});
  std::vector<float> k(3 * 3 * 3 * 2, 0.25f);
  int kk = n.floats("k", {3, 3, 3, 2}, k), cv = n.tensor("cv", {1, 4, 4, 3});
  int ax = n.ints("ax", {2}, {1, 2}), m = n.tensor("m", {1, 1, 1, 3});
  n.op(BO::PAD, {x, p}, {pd});
  n.op(BO::CONV_2D, {pd, kk, -1}, {cv}, {BOpt::Conv2DOptions, [](auto& b) {
         return tflite::CreateConv2DOptions(b, tflite::Padding::VALID, 1, 1).Union();
       }});
  n.op(BO::MEAN, {cv, ax}, {m}, {BOpt::ReducerOptions, [](auto& b) { return tflite::CreateReducerOptions(b, true).Union(); }});
  // Both chains end in an output, so neither can be pruned as dead.
  n.outputs = {sm, m};
  return n;
}

// SPACE_TO_BATCH_ND -> DEPTHWISE_CONV_2D -> BATCH_TO_SPACE_ND -> L2_NORMALIZATION: a 3 x 3 kernel at
// rate 2 with SAME padding on 33 x 33 (one row and column filled up to the block and cropped).
Net dilated() {
  Net n;
  int x = n.tensor("x", {1, 33, 33, 4});
  // Each spatial side is 33 + 2 + 3 = 38, and block 2 splits it into 19 with four times the batch.
  // VALID 3 x 3 gives 17, merging gives 34, and the crop of 1 gives 33. The end pad of 3 is 2 of
  // real padding plus 1 of fill, which that crop removes again.
  int block = n.ints("block", {2}, {2, 2}), pads = n.ints("pads", {2, 2}, {2, 3, 2, 3});
  int s2b = n.tensor("s2b", {4, 19, 19, 4});
  int w = n.floats("w", {1, 3, 3, 4}, std::vector<float>(36, 1.0f)), b = n.floats("b", {4}, {0, 0, 0, 0});
  int conv = n.tensor("conv", {4, 17, 17, 4}), crops = n.ints("crops", {2, 2}, {0, 1, 0, 1});
  int y = n.tensor("y", {1, 33, 33, 4}), z = n.tensor("z", {1, 33, 33, 4});
  n.op(BO::SPACE_TO_BATCH_ND, {x, block, pads}, {s2b});
  // The options state stride 1 and depth multiplier 1 and leave the dilation at its default. The
  // rate of 2 exists just in the block shape around this operator.
  n.op(BO::DEPTHWISE_CONV_2D, {s2b, w, b}, {conv}, {BOpt::DepthwiseConv2DOptions, [](auto& f) {
         return tflite::CreateDepthwiseConv2DOptions(f, tflite::Padding::VALID, 1, 1, 1).Union();
       }});
  n.op(BO::BATCH_TO_SPACE_ND, {conv, block, crops}, {y});
  n.op(BO::L2_NORMALIZATION, {y}, {z});
  n.outputs = {z};
  return n;
}

std::vector<float> floats_of(const Tensor& t) {
  auto d = t.to_doubles();
  return {d.begin(), d.end()};
}

}  // namespace

TEST(TfliteWeighted, ConstantChainFoldsAndPadFoldsIntoConvolution) {
  Quiet q;
  auto result = Flatlift(chain().build()).run();
  // A reference into `result`, which therefore has to outlive the checks below.
  Graph& g = *result.graph;
  // softmax(relu(concat(A · Wᵀ, C))) along the last axis
  std::vector<double> expected;
  // Recomputes the constant independently in double precision. RELU is elementwise, so clamping
  // the two halves separately equals clamping their concatenation: row 0 becomes [1, 0, 3, 2, 0,
  // 1, 2, 3] before the softmax.
  for (int r = 0; r < 2; ++r) {
    std::vector<double> row;
    for (int u = 0; u < 4; ++u) {
      double acc = 0;
      for (int k = 0; k < 3; ++k) acc += kA[r * 3 + k] * kW[u * 3 + k];
      row.push_back(std::max(acc, 0.0));
    }
    for (int u = 0; u < 4; ++u) row.push_back(std::max<double>(kC[r * 4 + u], 0.0));
    double sum = 0;
    for (double v : row) sum += std::exp(v);
    for (double v : row) expected.push_back(std::exp(v) / sum);
  }
  const NodeData& sm = g.node("sm");
  EXPECT_EQ(sm.op(), "constant");
  const Tensor& v = sm.get_tensor("np_tensor");
  ASSERT_EQ(v.dtype(), DType::Float32);
  ASSERT_EQ(v.shape(), (Shape{2, 8}));
  auto got = floats_of(v);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
  EXPECT_FALSE(g.has_node("fc_lx_linear_zeros_bias"));  // pruned with the folded producers

  const NodeData& conv = g.node("cv");
  // Reading "x" directly shows that the PAD node is bypassed; its amounts must reappear as the
  // convolution's head and tail.
  EXPECT_EQ(conv.get_str("input"), "x");
  EXPECT_EQ(conv.get_ints("head"), (IntList{0, 1, 1, 0}));
  EXPECT_EQ(conv.get_ints("tail"), (IntList{0, 1, 1, 0}));
  EXPECT_FALSE(conv.contains("bias"));
  // The mean is split in two: a reduction over height and width under a derived name, then a
  // reshape that restores the kept dimensions and carries the original tensor name.
  EXPECT_EQ(g.node("m").op(), "reshape");
  EXPECT_EQ(g.node("m").output_shape(), (IntList{1, 1, 1, 3}));
  EXPECT_EQ(g.node("m_mean_reduction_lx").get_ints("axes"), (IntList{1, 2}));
  EXPECT_EQ(q.console->text.find("not supported"), std::string::npos) << q.console->text;
}

TEST(TfliteWeighted, DilatedDepthwiseConvolutionBecomesOneNode) {
  Quiet q;
  auto result = Flatlift(dilated().build()).run();
  Graph& g = *result.graph;
  EXPECT_FALSE(g.has_node("s2b"));
  const NodeData& conv = g.node("conv");
  EXPECT_EQ(conv.get_str("input"), "x");
  EXPECT_EQ(conv.get_ints("dilation"), (IntList{1, 2, 2, 1}));
  // The tail is 3 - 1 = 2, the end pad less the crop. A 3-wide kernel at rate 2 spans 5, so 2 on
  // either side keeps 33.
  EXPECT_EQ(conv.get_ints("head"), (IntList{0, 2, 2, 0}));
  EXPECT_EQ(conv.get_ints("tail"), (IntList{0, 2, 2, 0}));
  EXPECT_EQ(conv.output_shape(), (IntList{1, 33, 33, 4}));
  EXPECT_EQ(conv.get_int("groups"), 4);
  // The normalization reads the convolution itself, so BATCH_TO_SPACE_ND has gone from the path as
  // well.
  EXPECT_EQ(g.node("z").get_str("x"), "conv");
  EXPECT_EQ(g.predecessors("z"), (std::vector<std::string>{"conv"}));
}

// Seeded byte mutations of the two models above: every outcome is an import or an exception of
// the core, never a crash (the sanitizer build checks the memory accesses).
TEST(TfliteWeighted, MutatedModelsNeverCrash) {
  Quiet q;
  for (const auto& original : {chain().build(), dilated().build()}) {
    // Reseeded for each model, so one model's mutations do not depend on the other's.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<std::size_t> pos(0, original->size() - 1);
    for (int round = 0; round < 1500; ++round) {
      // A fresh copy per round keeps damage from piling up. One to six bytes are written;
      // positions may repeat and a byte may receive the value it already had.
      auto b = std::make_shared<tfl::Bytes>(*original);
      const int n = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) (*b)[pos(rng)] = static_cast<uint8_t>(rng());
      try {
        Flatlift(b).run();
      } catch (const Error&) {
      }
    }
  }
}

TEST(TfliteWeighted, RealCnnsImport) {
  Quiet q;
  const auto dir = oxa::test::shared_models_dir();
  int found = 0;
  for (const char* name : {"person_detect.tflite", "mobilenet_v1_0.25_128_quant.tflite", "kws_ref_model.tflite",
                           "pretrainedResnet.tflite"}) {
    if (!std::filesystem::exists(dir / name)) continue;
    ++found;
    // Cleared so that the messages checked below belong to this model alone.
    q.console->text.clear();
    auto result = Flatlift(Flatlift::read_file((dir / name).string())).run();
    EXPECT_GT(result.graph->size(), 0u) << name;
    for (const char* op : {"CONV_2D", "DEPTHWISE_CONV_2D", "AVERAGE_POOL_2D", "MAX_POOL_2D", "FULLY_CONNECTED",
                           "SOFTMAX", "PAD", "MEAN", "CONCATENATION"})
      EXPECT_EQ(q.console->text.find(std::string("Operation ") + op + " not supported"), std::string::npos)
          << name << ": " << q.console->text;
  }
  // Missing files are passed over one by one; the test is skipped when none exist, so a machine
  // without the models does not report a pass.
  if (!found) GTEST_SKIP() << "shared models not found at " << dir;
}
