// The TFLite importer on damaged input: verification, bounds checks, unaligned constants, and
// seeded byte mutations of real models (run under the sanitizer build as well).
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <random>
#include <set>

#include "support.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/schema/tflite_generated.h"
#include "oxa/tflite/flatlift.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

using namespace oxa;
using oxa::tfl::Flatlift;

namespace {

std::filesystem::path models_dir() { return oxa::test::shared_models_dir(); }

using oxa::test::Quiet;

// The second value is -2^40, whose low 32 bits are all zero, so an import that kept only 32 bits
// of an element would yield 0 and fail the comparison.
const int64_t kValues[2] = {15, -(int64_t(1) << 40)};

// x (input) + c (int64 constant [2]) -> y. The constant's data vector is written without the
// schema's alignment request and `pad` filler bytes further into the buffer, so whether it is
// 8-byte aligned depends on `pad`.
std::shared_ptr<tfl::Bytes> small_model(int pad, int32_t extra_input = 1) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<tflite::Buffer>> buffers;
  // Buffer 0 stays empty. Tensors x and y point at it and so carry no constant data, while c
  // points at buffer 1.
  buffers.push_back(tflite::CreateBuffer(fbb));
  // A byte vector is aligned only for its 32-bit length field, so the int64 payload behind it can
  // start 4 bytes off an 8-byte boundary.
  auto data = fbb.CreateVector(reinterpret_cast<const uint8_t*>(kValues), sizeof(kValues));
  // Written later, placed earlier in the buffer: the filler moves the data away from its start.
  for (int i = 0; i < pad; ++i) fbb.PushElement<uint8_t>(0);
  buffers.push_back(tflite::CreateBuffer(fbb, data));
  std::vector<int32_t> shape = {2};
  std::vector<flatbuffers::Offset<tflite::Tensor>> tensors = {
      tflite::CreateTensorDirect(fbb, &shape, tflite::TensorType::FLOAT32, 0, "x"),
      tflite::CreateTensorDirect(fbb, &shape, tflite::TensorType::INT64, 1, "c"),
      tflite::CreateTensorDirect(fbb, &shape, tflite::TensorType::FLOAT32, 0, "y")};
  // These are indices into the three tensors above. With extra_input = 1 the operator reads x and
  // c; a value past 2 still gives a structurally valid buffer, because the index is a plain
  // integer and not an offset.
  std::vector<int32_t> op_in = {0, extra_input}, op_out = {2}, g_in = {0}, g_out = {0};
  std::vector<flatbuffers::Offset<tflite::Operator>> ops = {
      tflite::CreateOperatorDirect(fbb, 0, &op_in, &op_out)};
  auto sg = tflite::CreateSubGraphDirect(fbb, &tensors, &g_in, &g_out, &ops);
  std::vector<flatbuffers::Offset<tflite::SubGraph>> sgs = {sg};
  std::vector<flatbuffers::Offset<tflite::OperatorCode>> codes = {
      tflite::CreateOperatorCode(fbb, 0, 0, 1, tflite::BuiltinOperator::ADD)};
  fbb.Finish(tflite::CreateModelDirect(fbb, 3, &codes, &sgs, nullptr, &buffers), "TFL3");
  // The bytes are copied out because the builder owns its buffer and frees it on return.
  return std::make_shared<tfl::Bytes>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Imports the model; only the core's exceptions may come out.
void import_quietly(std::shared_ptr<const tfl::Bytes> bytes) {
  // The constructor belongs inside the try, since it already throws on bytes that are not a model.
  // Exceptions from outside the Error hierarchy, such as std::out_of_range, pass through and fail
  // the calling test.
  try {
    Flatlift fl(std::move(bytes));
    fl.run();
  } catch (const Error&) {
  }
}

}  // namespace

TEST(TfliteImport, DispatchTableHasEveryBuiltinNameOnce) {
  const auto& rows = tfl::register_all().rows();
  // The lookups below find a missing name but would not notice a surplus row; the count does. It
  // has to change together with the table.
  EXPECT_EQ(rows.size(), 127u);
  for (int code = 0; code <= tfl::kLastBuiltinCode; ++code) {
    const char* name = tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(code));
    EXPECT_NE(tfl::register_all().find(name), nullptr) << name;
  }
}

TEST(TfliteImport, RejectsWhatIsNotAModel) {
  // The sizes step through the header: nothing at all, less than the 4-byte root offset, a root
  // offset without the identifier that follows it, and a full header whose offset 0xABABABAB
  // points far outside the 64 bytes.
  for (std::size_t n : {0, 3, 4, 64}) {
    auto junk = std::make_shared<tfl::Bytes>(n, 0xAB);
    EXPECT_THROW(Flatlift{junk}, ValueError) << n;
  }
  auto good = small_model(0);
  // The front half keeps the root offset and the "TFL3" identifier, so a look at the header alone
  // could not tell that this model is damaged.
  auto cut = std::make_shared<tfl::Bytes>(good->begin(), good->begin() + good->size() / 2);
  EXPECT_THROW(Flatlift{cut}, ValueError);
}

TEST(TfliteImport, OperandIndexOutOfRangeIsAValueError) {
  Quiet q;
  // Construction stands outside the expectation: index 17 among three tensors must get through it
  // and be refused only when the graph is generated.
  Flatlift fl(small_model(0, 17));
  EXPECT_THROW(fl.generate_import_graph(), ValueError);
}

TEST(TfliteImport, UnalignedConstantIsCopiedAlignedOneIsAView) {
  Quiet q;
  bool seen[2] = {false, false};  // aligned, unaligned
  for (int pad = 0; pad < 8; ++pad) {
    auto bytes = small_model(pad);
    // The stages are called one at a time, in this order, and stop once the constants are in,
    // which is when node c's tensor is examined.
    Flatlift fl(bytes);
    fl.generate_import_graph();
    fl.import_inputs();
    fl.import_constants();
    const auto* stored = fl.tflite_model()->buffers()->Get(1)->data()->data();
    // The actual address decides, not the offset within the model, because the vector's own
    // storage also affects alignment. The result doubles as the index into seen.
    const bool unaligned = reinterpret_cast<uintptr_t>(stored) % alignof(int64_t) != 0;
    seen[unaligned] = true;
    const Tensor& t = fl.graph()->node("c").get_tensor("np_tensor");
    auto v = t.values<int64_t>();
    // This has to be an ASSERT, since the element reads below would run past a shorter result.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], kValues[0]);
    EXPECT_EQ(v[1], kValues[1]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.raw()) % alignof(int64_t), 0u);
    // A view of the model's bytes when aligned (read-only), a copy otherwise.
    EXPECT_EQ(t.raw() == reinterpret_cast<const std::byte*>(stored), !unaligned);
    if (!unaligned) {
      EXPECT_FALSE(t.writable());
    }
  }
  // Without this check the test would pass even if the eight paddings had produced only one of the
  // two cases.
  EXPECT_TRUE(seen[0] && seen[1]);
}

// Seeded mutations of real models: overwritten bytes, truncations and spliced ranges.
TEST(TfliteImport, MutatedRealModelsNeverCrash) {
  Quiet q;
  const char* names[] = {"hello_world_float.tflite", "hello_world_int8.tflite", "split_concat.tflite",
                         "micro_speech_quantized.tflite"};
  int found = 0;
  for (const char* name : names) {
    auto path = models_dir() / name;
    if (!std::filesystem::exists(path)) continue;
    ++found;
    auto original = Flatlift::read_file(path.string());
    // Reseeding for each model keeps its mutations independent of which other models are present,
    // so a failing round can be replayed.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
      auto b = std::make_shared<tfl::Bytes>(original->begin(), original->end());
      // The file must not be empty, as size() - 1 would wrap around to the largest std::size_t.
      std::uniform_int_distribution<std::size_t> pos(0, b->size() - 1);
      // Kinds 0, 1 and 2 overwrite bytes with random values, 0xFF and 0x00; kind 3 truncates. The
      // 400 rounds give 100 of each per model.
      const int kind = round % 4;
      if (kind == 3) {
        // The new length runs from 0 to size - 1, so the result is shorter than the original and
        // may be empty.
        b->resize(pos(rng));
      } else {
        // One to eight writes. Positions may repeat and a byte may receive the value it already
        // had, so a round can leave the model intact.
        int n = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) {
          std::size_t p = pos(rng);
          // Offsets and lengths are little-endian 32-bit words: hitting their low or high byte
          // with extreme values reaches the bounds checks.
          (*b)[p] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0xFF : 0x00;
        }
      }
      // Nothing is asserted about the outcome: a completed import and an Error are both
      // acceptable.
      import_quietly(b);
    }
  }
  // Skips only when none of the models was found; a partial set still counts as a run.
  if (!found) GTEST_SKIP() << "shared models not found at " << models_dir();
}

// SPLIT of x into (x, o): the first result would overwrite the node of the operand being split,
// a graph input. The import refuses it, naming the operator and the tensor.
TEST(TfliteImport, SplitWhoseResultIsItsOwnOperandIsRefused) {
  Quiet q;
  flatbuffers::FlatBufferBuilder fbb;
  const int32_t axis_value = 0;
  auto axis_data = fbb.CreateVector(reinterpret_cast<const uint8_t*>(&axis_value), sizeof(axis_value));
  std::vector<flatbuffers::Offset<tflite::Buffer>> buffers = {tflite::CreateBuffer(fbb),
                                                              tflite::CreateBuffer(fbb, axis_data)};
  std::vector<int32_t> x_shape = {4, 2}, axis_shape = {1}, o_shape = {2, 2};
  std::vector<flatbuffers::Offset<tflite::Tensor>> tensors = {
      tflite::CreateTensorDirect(fbb, &x_shape, tflite::TensorType::FLOAT32, 0, "x"),
      tflite::CreateTensorDirect(fbb, &axis_shape, tflite::TensorType::INT32, 1, "axis"),
      tflite::CreateTensorDirect(fbb, &o_shape, tflite::TensorType::FLOAT32, 0, "o")};
  // SPLIT takes the axis first and the value second, hence {1, 0}. Output 0 is x again, which
  // creates the conflict.
  std::vector<int32_t> op_in = {1, 0}, op_out = {0, 2}, g_in = {0}, g_out = {2};
  std::vector<flatbuffers::Offset<tflite::Operator>> ops = {tflite::CreateOperatorDirect(fbb, 0, &op_in, &op_out)};
  std::vector<flatbuffers::Offset<tflite::SubGraph>> sgs = {
      tflite::CreateSubGraphDirect(fbb, &tensors, &g_in, &g_out, &ops)};
  std::vector<flatbuffers::Offset<tflite::OperatorCode>> codes = {
      tflite::CreateOperatorCode(fbb, 49, 0, 1, tflite::BuiltinOperator::SPLIT)};
  fbb.Finish(tflite::CreateModelDirect(fbb, 3, &codes, &sgs, nullptr, &buffers), "TFL3");
  Flatlift fl(std::make_shared<tfl::Bytes>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
  // A try block is used instead of EXPECT_THROW so that the message can be compared in full.
  try {
    fl.run();
    ADD_FAILURE() << "a model whose operator writes its own graph input was imported";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "operator 0 (SPLIT) writes tensor 0 'x', which is a graph input");
  }
}

// A graph input x with zero point -7 whose int64 vector is only 4-byte aligned, `pad` filler
// bytes away from where the builder would put it.
std::shared_ptr<tfl::Bytes> zero_point_model(int pad) {
  flatbuffers::FlatBufferBuilder fbb;
  const int64_t zp_value = -7;
  uint32_t halves[2];
  std::memcpy(halves, &zp_value, sizeof(halves));
  // The int64 is written as two 32-bit words, so the builder aligns for 4 bytes only. It fills
  // downwards, so the high word goes in first and the low word lands at the lower address, as
  // little-endian order needs: 0xFFFFFFF9, then 0xFFFFFFFF for -7. EndVector(1) records one
  // element, not two.
  fbb.StartVector(1, sizeof(uint32_t));
  fbb.PushElement(halves[1]);
  fbb.PushElement(halves[0]);
  auto zp = flatbuffers::Offset<flatbuffers::Vector<int64_t>>(fbb.EndVector(1));
  for (int i = 0; i < pad; ++i) fbb.PushElement<uint8_t>(0);
  auto scale = fbb.CreateVector(std::vector<float>{0.5f});
  auto quant = tflite::CreateQuantizationParameters(fbb, 0, 0, scale, zp);
  std::vector<int32_t> shape = {2};
  std::vector<flatbuffers::Offset<tflite::Tensor>> tensors = {
      tflite::CreateTensorDirect(fbb, &shape, tflite::TensorType::INT8, 0, "x", quant)};
  // Tensor x is both input and output of a graph without operators.
  std::vector<int32_t> io = {0};
  std::vector<flatbuffers::Offset<tflite::Operator>> ops;
  std::vector<flatbuffers::Offset<tflite::SubGraph>> sgs = {tflite::CreateSubGraphDirect(fbb, &tensors, &io, &io, &ops)};
  std::vector<flatbuffers::Offset<tflite::Buffer>> buffers = {tflite::CreateBuffer(fbb)};
  std::vector<flatbuffers::Offset<tflite::OperatorCode>> codes;
  fbb.Finish(tflite::CreateModelDirect(fbb, 3, &codes, &sgs, nullptr, &buffers), "TFL3");
  return std::make_shared<tfl::Bytes>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(TfliteImport, UnalignedZeroPointVectorIsRead) {
  Quiet q;
  std::set<uintptr_t> alignments;
  for (int pad : {0, 4}) {
    auto bytes = zero_point_model(pad);
    const auto* zp = tflite::GetModel(bytes->data())->subgraphs()->Get(0)->tensors()->Get(0)->quantization()->zero_point();
    // Data() gives a byte pointer, so the offset is found without loading the misaligned int64.
    alignments.insert((zp->Data() - bytes->data()) % 8);
    Flatlift fl(bytes);
    fl.run();
    EXPECT_EQ(fl.graph()->node("x").get_tensor("zero_point").to_ints(), IntList{-7}) << "pad " << pad;
  }
  EXPECT_TRUE(alignments.count(4)) << "no case put the zero point off 8-byte alignment";
}

TEST(TfliteImport, MissingOptionsTableReadsSchemaDefaults) {
  Quiet q;
  Flatlift fl(small_model(0));
  // The operator was built without an options table, so any options type can be requested from it.
  // A dilation of 1 and a true pot_scale_int16 are non-zero defaults, which zero-filled options
  // would not reproduce.
  const auto& conv = tfl::options<tflite::Conv2DOptions>(fl.operator_at(0));
  EXPECT_EQ(conv.dilation_w_factor(), 1);
  EXPECT_EQ(conv.dilation_h_factor(), 1);
  EXPECT_EQ(conv.padding(), tflite::Padding::SAME);
  EXPECT_EQ(tfl::options<tflite::AddOptions>(fl.operator_at(0)).pot_scale_int16(), true);
}

TEST(TfliteImport, FusedActivationWithoutEntryWarnsAndIsLinear) {
  Quiet q;
  Flatlift fl(small_model(0));
  // The codes are passed in directly, so the model's own operator plays no part. The console text
  // is checked after each supported code, which ties the final warning to code 5 alone.
  EXPECT_EQ(fl.fused_activation(3), "relu6");
  EXPECT_EQ(q.console->text, "");
  EXPECT_EQ(fl.fused_activation(2), "relu_n1_to_1");
  EXPECT_EQ(q.console->text, "");
  EXPECT_EQ(fl.fused_activation(5), "linear");
  EXPECT_EQ(q.console->text,
            "WARNING: Fused Activation Code 5 not supported                 defaulting to no activation.\n");
}
