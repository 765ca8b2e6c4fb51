// The layer writers against the op vocabulary: every op with a layer type has a writer and every
// writer an op; a node holding only the keys the vocabulary requires is written with the
// vocabulary's layer type; dropping any one required key is a KeyError naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oxa/core/console.h"
#include "oxa/core/op_vocab.h"
#include "oxa/export/writers.h"
#include "writer_nodes.h"

using namespace oxa;

namespace {

using testing_nodes::frame_op;
using testing_nodes::required_node;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_console(console_); }
  void TearDown() override { set_console(previous_); }

  // Writes `node` with the writer of its op and returns the finished layer's type name.
  std::string write(const NodeData& node) {
    ModelBuilder b;
    DriverData driver;
    LayerMap layers{{"p", 7}};
    const std::string name = "n";
    LayerWriter fn = find_writer(node.op());
    if (!fn) throw std::logic_error("no writer for " + node.op());
    uint32_t off = fn(WriterArgs{b, driver, layers, name, node});
    b.finish(off, "OXAx");
    auto* layer = flatbuffers::GetRoot<oxax::Layer>(b.output().data());
    if (layer->Inputs()) {
      for (uint32_t n : *layer->Inputs()) EXPECT_EQ(n, 7u) << node.op();
    }
    return oxax::EnumNameOp(layer->Type());
  }

  std::shared_ptr<CapturingConsole> console_ = std::make_shared<CapturingConsole>();
  std::shared_ptr<Console> previous_;
};

TEST_F(WriterTest, VocabularyAndWriterTableAgree) {
  for (const OpInfo& info : all_ops())
    EXPECT_EQ(find_writer(info.op) != nullptr, info.has_writer()) << info.op;
  for (const WriterRow& row : writer_table()) {
    const OpInfo* info = find_op(row.op);
    ASSERT_NE(info, nullptr) << row.op;
    EXPECT_TRUE(info->has_writer()) << row.op;
  }
}

TEST_F(WriterTest, RequiredKeysSufficeAndEachIsNeeded) {
  for (const OpInfo& info : all_ops()) {
    if (!info.has_writer() || frame_op(info.op)) continue;
    NodeData node = required_node(info);
    EXPECT_EQ(write(node), info.layer_type) << info.op;
    for (auto key : info.required) {
      NodeData without = node;
      without.erase(key);
      try {
        write(without);
        ADD_FAILURE() << info.op << " was written without " << key;
      } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()), key) << info.op;
      }
    }
  }
}

TEST_F(WriterTest, UntypedLayersWarnOnce) {
  for (const char* op : {"sin", "cos", "neg", "elu", "add_n"}) {
    console_->text.clear();
    EXPECT_EQ(write(required_node(*find_op(op))), "none");
    EXPECT_EQ(console_->text, "WARNING: layer n (op " + std::string(op) +
                                  ") has no layer type of its own and is written as type none; the "
                                  "engine cannot run it\n");
  }
}

// The SVM head reads its description whole before writing: a short array file leaves the
// builder, the layer list and the map as they were; a good one adds ten layers after "output".
TEST_F(WriterTest, SvmHeadReadsAndChecksItsDescription) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("oxa_svm_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "kld.json") << R"({"K": 3, "L": 2, "D": 2})";
  auto write = [&](const char* key, std::size_t count) {
    std::vector<float> v(count, 1.5f);
    std::ofstream(dir / (std::string(key) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  };
  // K = 3 classes, L = 2 support vectors, D = 2 features, P = 3 pairs.
  for (auto [key, count] : {std::pair{"alpha", 4}, {"a", 3}, {"b", 3}, {"sv", 4}, {"nsv", 3}, {"rho", 3}, {"label", 2}})
    write(key, static_cast<std::size_t>(count));

  ModelBuilder b;
  DriverData driver;
  LayerMap map{{"output", 0}};
  std::vector<uint32_t> layers{0};
  uint32_t index = 1;
  EXPECT_THROW(export_svm(b, driver, map, index, layers, dir.string()), ValueError);  // label: 2 of 3
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(layers.size(), 1u);
  EXPECT_EQ(map.size(), 1u);

  write("label", 3);
  EXPECT_THROW(export_svm(b, driver, map, index, layers, dir.string()), ValueError);  // counts of 1.5 vectors
  EXPECT_EQ(b.size(), 0u);
  const float counts[] = {1, 1, 0};  // per class, summing to L
  std::ofstream(dir / "nsv.bin", std::ios::binary).write(reinterpret_cast<const char*>(counts), sizeof counts);
  export_svm(b, driver, map, index, layers, dir.string() + "/");
  EXPECT_EQ(layers.size(), 11u);
  EXPECT_EQ(index, 11u);
  EXPECT_EQ(map.at("svm_label"), 7u);
  EXPECT_EQ(map.at("svm_output"), 10u);
  fs::remove_all(dir);
}

}  // namespace
