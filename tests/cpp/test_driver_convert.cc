// The driver's conversion sequence without Python: real TFLite models converted end to end
// (import, hand-over, pipeline, export, FlatBuffers verifier), an NNEF folder and an MMdnn IR
// graph converted and computed by value, the order of the steps, and the routes the core hands
// the kinds it does not import to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "ir_graph.h"
#include "support.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/driver.h"
#include "oxa/driver/pipeline.h"
#include "oxa/export/exporter.h"
#include "oxa/homelift/homelift.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/left_out.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/schema/oxa_generated.h"
#include "oxa/tflite/flatlift.h"

using namespace oxa;
using namespace oxa::driver;

namespace {

std::filesystem::path models_dir() { return oxa::test::shared_models_dir(); }

using oxa::test::Quiet;

std::vector<uint8_t> export_model(Driver& d, const std::string& name) {
  d.optimize();
  StaticHost host(DriverData{d.graph(), d.tensors(), d.orig_inputs(), d.orig_outputs()});
  ExportOptions options;
  options.name = name;
  Exporter exporter(host, options);
  auto builder = exporter.run();
  auto out = builder->output();
  return {out.begin(), out.end()};
}

TEST(DriverConvert, RealTfliteModelsEndToEnd) {
  Quiet q;
  int found = 0;
  // read_back: the own-model-file importer reads every layer type of the result (it has no reader
  // for the linear layers of the other two).
  const struct {
    const char* model;
    bool read_back;
  } cases[] = {{"hello_world_int8.tflite", false},
               {"mobilenet_v1_0.25_128_quant.tflite", true},
               {"kws_ref_model_float32.tflite", false}};
  for (const auto& [model, read_back] : cases) {
    SCOPED_TRACE(model);
    const auto path = models_dir() / model;
    if (!std::filesystem::is_regular_file(path)) continue;
    ++found;
    Driver d(path.string());
    // Hand-over: constants live in tensor_dict only.
    EXPECT_GT(d.tensors()->size(), 0u);
    d.graph()->for_each_node([&](const std::string& n, const NodeData& data) {
      EXPECT_FALSE(data.contains("np_tensor")) << n;
      if (data.get_str("op") == "constant") {
        EXPECT_TRUE(d.tensors()->contains(n)) << n;
      }
    });
    const auto bytes = export_model(d, "net");
    EXPECT_TRUE(d.optimized());
    ASSERT_TRUE(verify_model(bytes));
    ASSERT_TRUE(oxax::ModelBufferHasIdentifier(bytes.data()));

    // Every node with a writer became one layer, in topological order, and the model's inputs
    // and outputs are the driver's.
    const oxax::Model* m = oxax::GetModel(bytes.data());
    std::vector<std::string> layers;
    for (const auto* l : *m->Layers()) layers.push_back(l->Name()->str());
    std::vector<std::string> nodes;
    for (const auto& n : d.graph()->topological_sort())
      if (std::find(layers.begin(), layers.end(), n) != layers.end()) nodes.push_back(n);
    EXPECT_EQ(layers, nodes);
    std::map<std::string, uint32_t> index;
    for (std::size_t i = 0; i < layers.size(); ++i) index[layers[i]] = static_cast<uint32_t>(i);
    std::vector<uint32_t> inputs, outputs;
    for (const auto& n : d.orig_inputs()) inputs.push_back(index.at(n));
    for (const auto& n : d.orig_outputs()) outputs.push_back(index.at(n));
    EXPECT_EQ(std::vector<uint32_t>(m->Inputs()->begin(), m->Inputs()->end()), inputs);
    EXPECT_EQ(std::vector<uint32_t>(m->Outputs()->begin(), m->Outputs()->end()), outputs);

    // The same model given as bytes converts to the same file.
    Driver from_bytes(importer::read_model_file(path.string()));
    EXPECT_EQ(export_model(from_bytes, "net"), bytes);

    if (!read_back) continue;
    // The own-model-file importer reads the result back, one node per layer.
    const auto written = std::filesystem::path(::testing::TempDir()) / "driver_convert.oxa";
    {
      std::FILE* f = std::fopen(written.string().c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    Driver again(written.string());
    EXPECT_EQ(again.graph()->size(), layers.size());
    for (const auto& n : layers) EXPECT_TRUE(again.graph()->has_node(n)) << n;
    std::filesystem::remove(written);
  }
  if (!found) GTEST_SKIP() << "shared models not found at " << models_dir();
}

// ---- NNEF and MMdnn IR through the core driver ------------------------------------------------

// A folder of its own under the tests' temporary folder, removed with the object.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& name)
      : path(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The values of a layer, in row-major order of its shape.
struct Array {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

const oxax::Tensor* param(const oxax::Layer* l, std::string_view name) {
  if (l->Params())
    for (const auto* p : *l->Params())
      if (p->Name() && p->Name()->string_view() == name) return p;
  return nullptr;
}

std::vector<int64_t> list_param(const oxax::Layer* l, std::string_view name, std::vector<int64_t> otherwise) {
  const auto* p = param(l, name);
  if (!p || !p->Shape()) return otherwise;
  return {p->Shape()->begin(), p->Shape()->end()};
}

// numpy's transpose: output dimension i is input dimension axes[i].
Array shuffled(const Array& x, const std::vector<int64_t>& axes, std::vector<int64_t> shape) {
  const std::size_t rank = x.shape.size();
  std::vector<int64_t> step(rank, 1);
  for (std::size_t k = rank - 1; k > 0; --k) step[k - 1] = step[k] * x.shape[k];
  Array out{std::move(shape), std::vector<double>(x.values.size())};
  std::vector<int64_t> at(rank, 0);  // the output index
  for (double& v : out.values) {
    int64_t from = 0;
    for (std::size_t i = 0; i < rank; ++i) from += at[i] * step[static_cast<std::size_t>(axes[i])];
    v = x.values[static_cast<std::size_t>(from)];
    for (std::size_t i = rank; i-- > 0;) {
      if (++at[i] < out.shape[i]) break;
      at[i] = 0;
    }
  }
  return out;
}

// A conv2d layer of one group: a correlation of the padded NHWC input with the [H, W, in, out]
// filter, the bias, then the activation.
Array convolved(const oxax::Layer* l, const Array& x, const Array& f, const Array* bias, std::vector<int64_t> shape) {
  if (const auto* g = param(l, "groups"); g && g->DataI16()) {
    EXPECT_EQ(g->DataI16()->Get(0), 1) << "only a convolution of one group is computed here";
  }
  const auto s = list_param(l, "strides", {1, 1, 1, 1}), d = list_param(l, "dilations", {1, 1, 1, 1});
  const auto head = list_param(l, "head", {0, 0, 0, 0});
  const std::string activation = param(l, "activation")->DataStr()->Get(0)->str();
  const int64_t H = x.shape[1], W = x.shape[2], C = x.shape[3], KH = f.shape[0], KW = f.shape[1], O = f.shape[3];
  Array out{std::move(shape), {}};
  for (int64_t n = 0; n < out.shape[0]; ++n)
    for (int64_t y = 0; y < out.shape[1]; ++y)
      for (int64_t xo = 0; xo < out.shape[2]; ++xo)
        for (int64_t o = 0; o < O; ++o) {
          double sum = bias ? bias->values[static_cast<std::size_t>(o)] : 0.0;
          for (int64_t i = 0; i < KH; ++i)
            for (int64_t j = 0; j < KW; ++j) {
              const int64_t r = y * s[1] + i * d[1] - head[1], c = xo * s[2] + j * d[2] - head[2];
              if (r < 0 || r >= H || c < 0 || c >= W) continue;
              for (int64_t k = 0; k < C; ++k)
                sum += f.values[static_cast<std::size_t>(((i * KW + j) * C + k) * O + o)] *
                       x.values[static_cast<std::size_t>(((n * H + r) * W + c) * C + k)];
            }
          if (activation == "relu") sum = std::max(sum, 0.0);
          else EXPECT_EQ(activation, "linear");
          out.values.push_back(sum);
        }
  return out;
}

// What a float .oxa file computes (docs/format.md) for the layer types the models below convert
// to (input, constant, shuffle and conv2d): the first output for one input.
std::vector<double> run_file(const std::vector<uint8_t>& bytes, const std::vector<double>& input) {
  const oxax::Model* m = oxax::GetModel(bytes.data());
  std::vector<Array> values;
  for (const auto* l : *m->Layers()) {
    std::vector<int64_t> shape(l->Shape()->begin(), l->Shape()->end());
    auto in = [&](uint32_t k) -> const Array& { return values.at(l->Inputs()->Get(k)); };
    Array out;
    switch (l->Type()) {
      case oxax::Op::input: out = {shape, input}; break;
      case oxax::Op::constant: {
        const auto* data = param(l, "data")->DataF32();
        out = {shape, {data->begin(), data->end()}};
        break;
      }
      case oxax::Op::shuffle: out = shuffled(in(0), list_param(l, "axes", {}), shape); break;
      case oxax::Op::conv2d:
        out = convolved(l, in(0), in(1), l->Inputs()->size() > 2 ? &in(2) : nullptr, shape);
        break;
      default:
        ADD_FAILURE() << "layer " << l->Name()->str() << " of type " << oxax::EnumNameOp(l->Type())
                      << " is not computed here";
        return {};
    }
    EXPECT_EQ(static_cast<int64_t>(out.values.size()), count_of(shape)) << l->Name()->str();
    values.push_back(std::move(out));
  }
  return values.at(m->Outputs()->Get(0)).values;
}

// The models below: a 1x1 convolution of two input channels into three, filter [out, in]
// {{1, 0}, {0, 1}, {1, -1}} and bias {0.5, -1, 0}, on the 2x2 image whose channels are
// {{1, 2}, {3, 4}} and {{-1, 0}, {1, 2}}. Its three channels are x0 + 0.5, x1 - 1 and x0 - x1.
const std::vector<double> kImageNchw{1, 2, 3, 4, -1, 0, 1, 2};
const std::vector<double> kImageNhwc{1, -1, 2, 0, 3, 1, 4, 2};

// An NNEF folder: the convolution (its filter and bias in tensor files), a multiplication of the
// channels by {2, 1, 0.5} and a relu, computed by hand in NHWC order.
TEST(DriverConvert, AnNnefFolderConvertsToWhatItComputes) {
  Quiet q;
  TempFolder folder("driver_nnef");
  std::ofstream(folder.path / "graph.nnef") << R"(version 1.0;
graph g(x) -> (y) {
  x = external(shape = [1, 2, 2, 2]);
  w = variable(shape = [3, 2, 1, 1], label = 'w');
  b = variable(shape = [1, 3], label = 'b');
  s = variable(shape = [1, 3, 1, 1], label = 's');
  c = conv(x, w, b);
  m = mul(c, s);
  y = relu(m);
}
)";
  auto tensor_file = [&](const char* label, std::vector<uint32_t> shape, std::vector<float> v) {
    const auto bytes = oxa::test::nnef_tensor_file(0, 32, std::move(shape), oxa::test::le_bytes(std::move(v)));
    write_file(folder.path / (std::string(label) + ".dat"), bytes.data(), bytes.size());
  };
  tensor_file("w", {3, 2, 1, 1}, {1, 0, 0, 1, 1, -1});
  tensor_file("b", {1, 3}, {0.5f, -1, 0});
  tensor_file("s", {1, 3, 1, 1}, {2, 1, 0.5f});
  // (x0 + 0.5) * 2, relu(x1 - 1), (x0 - x1) * 0.5 at each pixel.
  const std::vector<double> expected{3, 0, 1, 5, 0, 1, 7, 0, 1, 9, 1, 1};
  // "nchw": the file takes the image in NHWC order; "nhwc": as the document declares it.
  for (const auto& [layout, image] : {std::pair{"nchw", kImageNhwc},
                                      std::pair{"nhwc", kImageNchw}}) {
    SCOPED_TRACE(layout);
    DriverOptions options;
    options.nnef_format = layout;
    Driver d(folder.path.string(), options);
    const auto bytes = export_model(d, "net");
    ASSERT_TRUE(verify_model(bytes));
    EXPECT_EQ(run_file(bytes, image), expected);
  }
}

// np.save(f, {"conv": {"weights": np.array([[1, 0], [0, 1], [1, -1]], np.float32).T.reshape(1, 1, 2, 3),
//                      "bias": np.array([0.5, -1, 0], np.float32)}})
const std::vector<uint8_t> kConvWeights = {
    0x93,0x4e,0x55,0x4d,0x50,0x59,0x01,0x00,0x76,0x00,0x7b,0x27,0x64,0x65,0x73,0x63,0x72,0x27,0x3a,
    0x20,0x27,0x7c,0x4f,0x27,0x2c,0x20,0x27,0x66,0x6f,0x72,0x74,0x72,0x61,0x6e,0x5f,0x6f,0x72,0x64,
    0x65,0x72,0x27,0x3a,0x20,0x46,0x61,0x6c,0x73,0x65,0x2c,0x20,0x27,0x73,0x68,0x61,0x70,0x65,0x27,
    0x3a,0x20,0x28,0x29,0x2c,0x20,0x7d,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,
    0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,
    0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,
    0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x20,0x0a,0x80,0x03,0x63,0x6e,0x75,
    0x6d,0x70,0x79,0x2e,0x63,0x6f,0x72,0x65,0x2e,0x6d,0x75,0x6c,0x74,0x69,0x61,0x72,0x72,0x61,0x79,
    0x0a,0x5f,0x72,0x65,0x63,0x6f,0x6e,0x73,0x74,0x72,0x75,0x63,0x74,0x0a,0x71,0x00,0x63,0x6e,0x75,
    0x6d,0x70,0x79,0x0a,0x6e,0x64,0x61,0x72,0x72,0x61,0x79,0x0a,0x71,0x01,0x4b,0x00,0x85,0x71,0x02,
    0x43,0x01,0x62,0x71,0x03,0x87,0x71,0x04,0x52,0x71,0x05,0x28,0x4b,0x01,0x29,0x63,0x6e,0x75,0x6d,
    0x70,0x79,0x0a,0x64,0x74,0x79,0x70,0x65,0x0a,0x71,0x06,0x58,0x02,0x00,0x00,0x00,0x4f,0x38,0x71,
    0x07,0x89,0x88,0x87,0x71,0x08,0x52,0x71,0x09,0x28,0x4b,0x03,0x58,0x01,0x00,0x00,0x00,0x7c,0x71,
    0x0a,0x4e,0x4e,0x4e,0x4a,0xff,0xff,0xff,0xff,0x4a,0xff,0xff,0xff,0xff,0x4b,0x3f,0x74,0x71,0x0b,
    0x62,0x89,0x5d,0x71,0x0c,0x7d,0x71,0x0d,0x58,0x04,0x00,0x00,0x00,0x63,0x6f,0x6e,0x76,0x71,0x0e,
    0x7d,0x71,0x0f,0x28,0x58,0x07,0x00,0x00,0x00,0x77,0x65,0x69,0x67,0x68,0x74,0x73,0x71,0x10,0x68,
    0x00,0x68,0x01,0x4b,0x00,0x85,0x71,0x11,0x68,0x03,0x87,0x71,0x12,0x52,0x71,0x13,0x28,0x4b,0x01,
    0x28,0x4b,0x01,0x4b,0x01,0x4b,0x02,0x4b,0x03,0x74,0x71,0x14,0x68,0x06,0x58,0x02,0x00,0x00,0x00,
    0x66,0x34,0x71,0x15,0x89,0x88,0x87,0x71,0x16,0x52,0x71,0x17,0x28,0x4b,0x03,0x58,0x01,0x00,0x00,
    0x00,0x3c,0x71,0x18,0x4e,0x4e,0x4e,0x4a,0xff,0xff,0xff,0xff,0x4a,0xff,0xff,0xff,0xff,0x4b,0x00,
    0x74,0x71,0x19,0x62,0x88,0x43,0x18,0x00,0x00,0x80,0x3f,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,
    0x00,0x00,0x80,0x3f,0x00,0x00,0x80,0x3f,0x00,0x00,0x80,0xbf,0x71,0x1a,0x74,0x71,0x1b,0x62,0x58,
    0x04,0x00,0x00,0x00,0x62,0x69,0x61,0x73,0x71,0x1c,0x68,0x00,0x68,0x01,0x4b,0x00,0x85,0x71,0x1d,
    0x68,0x03,0x87,0x71,0x1e,0x52,0x71,0x1f,0x28,0x4b,0x01,0x4b,0x03,0x85,0x71,0x20,0x68,0x17,0x89,
    0x43,0x0c,0x00,0x00,0x00,0x3f,0x00,0x00,0x80,0xbf,0x00,0x00,0x00,0x00,0x71,0x21,0x74,0x71,0x22,
    0x62,0x75,0x73,0x61,0x74,0x71,0x23,0x62,0x2e};

// The convolution and a relu as an MMdnn IR graph (NHWC, the filter [H, W, in, out]).
std::string conv_ir() {
  using oxa::test::ir_node;
  using oxa::test::ir_output_shape;
  GraphDef g;
  ir_output_shape(ir_node(g, "x", "DataInput", {}), {-1, 2, 2, 2});
  NodeDef* conv = ir_node(g, "conv", "Conv", {"x"});
  ir_output_shape(conv, {-1, 2, 2, 3});
  auto& attrs = *conv->mutable_attr();
  for (int64_t v : {1, 1, 1, 1}) attrs["strides"].mutable_list()->add_i(v);
  for (int64_t v : {1, 1, 2, 3}) attrs["kernel_shape"].mutable_list()->add_i(v);
  attrs["use_bias"].set_b(true);
  ir_output_shape(ir_node(g, "y", "Relu", {"conv"}), {-1, 2, 2, 3});
  return g.SerializeAsString();
}

// An MMdnn IR graph with its weight file, given by its folder (one <name>.pb beside <name>.json)
// and by its prefix; without a weight file it converts with a warning.
TEST(DriverConvert, AnMmdnnIrGraphConvertsToWhatItComputes) {
  Quiet q;
  TempFolder folder("driver_mmdnn");
  const std::string graph = conv_ir();
  write_file(folder.path / "net.pb", graph.data(), graph.size());
  write_file(folder.path / "net.json", "{}", 2);
  write_file(folder.path / "net.npy", kConvWeights.data(), kConvWeights.size());
  // relu(x0 + 0.5), relu(x1 - 1), relu(x0 - x1) at each pixel.
  const std::vector<double> expected{1.5, 0, 2, 2.5, 0, 2, 3.5, 0, 2, 4.5, 1, 2};
  Driver by_folder(folder.path.string());
  const auto bytes = export_model(by_folder, "net");
  ASSERT_TRUE(verify_model(bytes));
  EXPECT_EQ(run_file(bytes, kImageNhwc), expected);
  Driver by_prefix((folder.path / "net").string());
  EXPECT_EQ(export_model(by_prefix, "net"), bytes);
  EXPECT_EQ(q.console->text.find(kNoWeights), std::string::npos);

  std::filesystem::remove(folder.path / "net.npy");
  Driver without_weights((folder.path / "net").string());
  // one line: the fixed text, then what it means
  EXPECT_NE(q.console->text.find(std::string(kNoWeights) + " '" + (folder.path / "net").string() +
                                 ".npy' is missing, so the filters, biases and statistics get random values"),
            std::string::npos)
      << q.console->text;
  EXPECT_TRUE(without_weights.graph()->has_node("y"));
}

// An importer whose graph still carries its constant on the node.
struct FakeImporter : Importer {
  ImportResult run() override {
    auto g = std::make_shared<Graph>();
    g->add_node("in", {{"op", std::string("external")}, {"output_shape", IntList{1, 2}}});
    g->add_node("w", {{"op", std::string("constant")}, {"output_shape", IntList{2}},
                      {"np_tensor", Tensor::from_vector<float>({1, 2}, {2})}});
    g->add_node("out", {{"op", std::string("add")}, {"x", std::string("in")}, {"y", std::string("w")},
                        {"output_shape", IntList{1, 2}}});
    g->add_edge("in", "out");
    g->add_edge("w", "out");
    return {g, {"in"}, {"out"}};
  }
};

struct FakeRoutes : ImporterRoutes {
  std::set<std::string> saved_models;
  std::vector<std::pair<InputKind, std::string>> routed;
  bool saved_model(std::string_view p) override { return saved_models.count(std::string(p)) > 0; }
  bool nnef(std::string_view) override { return false; }
  bool mmdnn(std::string_view) override { return false; }
  bool mxnet(std::string_view) override { return false; }
  bool caffe(std::string_view) override { return false; }
  std::unique_ptr<Importer> route(InputKind kind, const std::string& path, const DriverOptions&) override {
    routed.emplace_back(kind, path);
    return std::make_unique<FakeImporter>();
  }
};

// A driver whose hooks record their calls into `calls`, as a driver object of another language
// supplies them: an importer is chosen unless `choose` is false; its run is recorded too. The
// step `replaced` of the pipeline is recorded in place of its pass.
struct RecordingDriver : Driver {
  struct RecordingImporter : FakeImporter {
    std::vector<std::string>& calls;
    explicit RecordingImporter(std::vector<std::string>& calls) : calls(calls) {}
    ImportResult run() override {
      calls.push_back("run");
      return FakeImporter::run();
    }
  };

  RecordingDriver(std::vector<std::string>& calls, bool choose = true) : Driver(DriverOptions{}), calls(calls), choose(choose) {
    convert();
  }
  void clean_input() override { calls.push_back("clean"); }
  void check_input() override { calls.push_back("check"); }
  std::unique_ptr<Importer> choose_importer() override {
    calls.push_back("choose");
    if (!choose) return nullptr;
    return std::make_unique<RecordingImporter>(calls);
  }
  std::string input_note() override { return "what the input was"; }
  void imported() override { calls.push_back("imported " + orig_outputs_.front()); }
  void hand_over() override {
    calls.push_back("hand_over");
    Driver::hand_over();
  }
  void run_step(const PipelineStep& step) override {
    if (step.name == "relu6_optimization") {
      calls.push_back("replaced " + std::string(step.name));
      return;
    }
    Driver::run_step(step);
  }
  std::vector<std::string>& calls;
  bool choose;
};

TEST(DriverConvert, StepsRunInOrderAndNoImporterIsRefused) {
  std::vector<std::string> calls;
  RecordingDriver d(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"clean", "check", "choose", "run", "imported out", "hand_over"}));
  EXPECT_EQ(d.tensors()->keys(), std::vector<std::string>{"w"});
  calls.clear();
  d.optimize();
  EXPECT_EQ(calls, std::vector<std::string>{"replaced relu6_optimization"});
  EXPECT_TRUE(d.optimized());

  std::vector<std::string> none;
  try {
    RecordingDriver refused(none, false);
    FAIL() << "no importer was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), kNoImporter);
    EXPECT_EQ(e.notes(), std::vector<std::string>{"what the input was"});
  }
  EXPECT_EQ(none, (std::vector<std::string>{"clean", "check", "choose"}));
}

TEST(DriverConvert, KindsOutsideTheCoreGoToTheRoutes) {
  FakeRoutes routes;
  routes.saved_models = {"exported"};
  Driver saved("exported", {}, &routes);
  Driver torch("net.pth", {}, &routes);
  EXPECT_EQ(routes.routed, (std::vector<std::pair<InputKind, std::string>>{
                               {InputKind::SavedModel, "exported"}, {InputKind::PyTorch, "net.pth"}}));
  // The hand-over moved the constant into tensor_dict.
  EXPECT_EQ(saved.tensors()->keys(), std::vector<std::string>{"w"});
  EXPECT_FALSE(saved.graph()->node("w").contains("np_tensor"));
  EXPECT_EQ(saved.orig_outputs(), std::vector<std::string>{"out"});

  // Without routes those kinds are a clear ImportError, and no rule at all is the refusal.
  EXPECT_THROW(Driver("net.pth"), ImportError);
  EXPECT_THROW(Driver("model.h5"), ImportError);
  // The probes look at the disk as the Python driver's do: a SavedModel folder is one.
  TempFolder saved_model("driver_saved_model");
  write_file(saved_model.path / "saved_model.pb", "", 0);
  EXPECT_THROW(Driver(saved_model.path.string()), ImportError);
  try {
    Driver("no/such/model.TFLITE");
    FAIL() << "an unknown input was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), kNoImporter);
  }
  EXPECT_THROW(Driver("missing.tflite"), FileNotFoundError);
  // ONNX models are imported by the core.
  EXPECT_THROW(Driver("missing.onnx", {}, &routes), FileNotFoundError);
}

// The core constructs its importer from the arguments of the row, as the package does: the ONNX
// row's model_input_type reaches the importer, which gives it to the inputs of a cut (int8 and
// uint8 kept, any other type float32).
TEST(DriverConvert, TheCoreHandsItsImporterTheOptionsOfTheRow) {
  ::onnx::ModelProto m;
  auto* g = m.mutable_graph();
  auto* x = g->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 4}) x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
  g->add_output()->set_name("y");
  for (auto [in, out] : {std::pair{"x", "a"}, std::pair{"a", "y"}}) {
    auto* relu = g->add_node();
    relu->set_op_type("Relu");
    relu->add_input(in);
    relu->add_output(out);
  }
  TempFolder folder("driver_onnx_options");
  const std::string path = (folder.path / "cut.onnx").string();
  const std::string bytes = m.SerializeAsString();
  write_file(path, bytes.data(), bytes.size());
  for (auto [given, taken] : {std::pair{DType::Int8, DType::Int8}, std::pair{DType::UInt8, DType::UInt8},
                              std::pair{DType::Int16, DType::Float32}, std::pair{DType::Float32, DType::Float32}}) {
    SCOPED_TRACE(dtype_name(given));
    DriverOptions o;
    o.subgraph_names = {{"a"}, {"y"}};
    o.model_input_type = given;
    Quiet quiet;
    Driver d(path, o);
    EXPECT_EQ(d.orig_inputs(), std::vector<std::string>{"a"});
    EXPECT_EQ(d.graph()->node("a").get_dtype("datatype"), taken);
  }
  EXPECT_EQ(DriverOptions().model_input_type, DType::Float32);
}

TEST(DriverConvert, OptionsTheModelDoesNotReadAreSaidToDoNothing) {
  // An ONNX model whose one input declares its shape: default_shape fills nothing, and the options
  // of other importers are read by none.
  ::onnx::ModelProto m;
  auto* g = m.mutable_graph();
  auto* x = g->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 4}) x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
  g->add_output()->set_name("y");
  auto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("x");
  relu->add_output("y");
  TempFolder folder("driver_unread_options");
  const std::string path = (folder.path / "fixed.onnx").string();
  const std::string bytes = m.SerializeAsString();
  write_file(path, bytes.data(), bytes.size());
  DriverOptions o;
  o.quantize = true;
  o.nnef_format = "nchw";
  o.default_shape = {1, 3, 224};
  Quiet quiet;
  Driver d(path, o);
  const std::string& text = quiet.console->text;
  const auto at = [&](const std::string& line) { return text.find(line); };
  const auto nnef = at("WARNING: nnef_format does nothing for an ONNX model: it sets the layout of an NNEF model's "
                       "4-D inputs\n");
  const auto quantize = at("WARNING: quantize does nothing for an ONNX model: it quantises Keras");
  const auto shape = at("WARNING: default_shape does nothing for this ONNX model: each of its inputs declares its "
                        "extents");
  ASSERT_NE(nnef, std::string::npos) << text;
  ASSERT_NE(quantize, std::string::npos) << text;
  ASSERT_NE(shape, std::string::npos) << text;
  // The importer's options are told of before the import, default_shape once it has found no input
  // to fill.
  EXPECT_LT(nnef, quantize);
  EXPECT_LT(quantize, at("ONNX model has"));
  EXPECT_GT(shape, at("Cleaned model has"));
}

TEST(DriverConvert, AnImporterGivenByTheCallerIsRunAndHandedOver) {
  Driver d(std::make_unique<FakeImporter>());
  EXPECT_EQ(d.tensors()->keys(), std::vector<std::string>{"w"});
  EXPECT_EQ(d.orig_inputs(), std::vector<std::string>{"in"});
  EXPECT_EQ(d.orig_outputs(), std::vector<std::string>{"out"});
  EXPECT_THROW(Driver(std::unique_ptr<Importer>{}), ValueError);
  DriverOptions bad;
  bad.output_type = "int16";
  EXPECT_THROW(Driver(std::make_unique<FakeImporter>(), bad), ValueError);
}

TEST(DriverConvert, ThePassesDrawOnTheImportersBudget) {
  struct Budgeted : FakeImporter {
    std::shared_ptr<ValueBudget> held = std::make_shared<ValueBudget>(0);
    std::shared_ptr<ValueBudget> budget() override { return held; }
  };
  auto importer = std::make_unique<Budgeted>();
  const auto held = importer->held;
  Driver d(std::move(importer));
  EXPECT_EQ(d.budget(), held);
  passes::PassOptions options;
  EXPECT_EQ(d.pass_context(options).budget, held);
  // An importer that keeps none: one sized from the imported values (two floats).
  Driver plain(std::make_unique<FakeImporter>());
  EXPECT_EQ(plain.budget()->size(), kBudgetFactor * 8 + kBudgetAllowance);
}

// An importer whose model reads x, computes t with an operator no translator takes, and y from t.
struct ImporterLeavingOut : Importer {
  // Outlives the importer, which the refusing driver destroys.
  std::shared_ptr<bool> reader_translated = std::make_shared<bool>(false);
  ImportResult run() override {
    auto g = std::make_shared<Graph>();
    g->add_node("x", {{"op", std::string("external")}, {"output_shape", IntList{1, 4}}});
    auto steps = [](std::string in, std::string out) {
      importer::DispatchSteps s;
      s.node_name = [out] { return out; };
      s.inputs = [in] { return std::vector<std::string>{in}; };
      s.outputs = [out] { return std::vector<std::string>{out}; };
      return s;
    };
    importer::DispatchSteps mystery = steps("x", "t");
    mystery.unknown = [] {};
    importer::dispatch("Mystery", mystery);
    // The reader of t is left out too: its translator never runs.
    importer::DispatchSteps relu = steps("t", "y");
    relu.translator = [flag = reader_translated] { *flag = true; };
    importer::dispatch("Relu", relu);
    return {g, {"x"}, {"y"}};
  }
};

TEST(DriverConvert, AnOutputThatCannotBeComputedIsOneErrorNamingItAndTheOperator) {
  auto leaving_out = std::make_unique<ImporterLeavingOut>();
  const auto reader_translated = leaving_out->reader_translated;
  try {
    Driver d(std::move(leaving_out));
    FAIL() << "a graph without its output was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The output 'y' has no node in the imported graph (its operator was not imported)");
    EXPECT_EQ(e.notes(), std::vector<std::string>{"It depends on operators that were not imported: Mystery (node 't')"});
  }
  EXPECT_FALSE(*reader_translated);
  // Outside an import nothing is recorded.
  EXPECT_EQ(importer::recording(), nullptr);
}

// The refusals keep their texts; a note says what the input was taken for.
TEST(DriverConvert, RefusalsCarryANoteOnTheirCause) {
  auto notes_of = [](auto&& make) -> std::vector<std::string> {
    try {
      make();
    } catch (const Error& e) {
      return e.notes();
    }
    ADD_FAILURE() << "nothing was refused";
    return {};
  };
  auto first = [](const std::vector<std::string>& notes) { return notes.empty() ? std::string() : notes.front(); };
  EXPECT_EQ(first(notes_of([] { Driver d("no/such.model"); })).rfind("Nothing exists at 'no/such.model'.", 0), 0u);
  const auto junk = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(first(notes_of([&] { Driver d(junk); })).rfind("Bytes given as the model are read as a TFLite model", 0), 0u);
  // Bytes that carry the TFLite identifier are a damaged TFLite model: its own error says so, unnoted.
  const auto damaged = std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{16, 0, 0, 0, 'T', 'F', 'L', '3', 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(notes_of([&] { Driver d(damaged); }), std::vector<std::string>{});

  struct Defaulted : FakeImporter {
    ImportResult run() override { throw ValueError("filter does not fit input [1, 224, 224, 3]"); }
    std::vector<std::string> defaulted_inputs() override { return {"x"}; }
  };
  const std::string note = first(notes_of([] { Driver d(std::make_unique<Defaulted>()); }));
  EXPECT_NE(note.find("input 'x' open: default_shape [1, 224, 224, 3] was taken"), std::string::npos) << note;
  EXPECT_NE(note.find("default_shape=[1, 3, 224, 224] for an NCHW input"), std::string::npos) << note;
}

TEST(DriverConvert, OptionsAreCheckedBeforeAnythingRuns) {
  FakeRoutes routes;
  DriverOptions o;
  o.input_type = "int16";
  try {
    Driver("net.onnx", o, &routes);
    FAIL() << "a bad input_type was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "input_type must be one of \"none\", \"float32\", \"int8\", \"uint8\", not 'int16'");
  }
  EXPECT_TRUE(routes.routed.empty());
}

TEST(DriverConvert, ThePipelineFollowsTheOptions) {
  DriverOptions o;
  o.skip_optimizations = {"conv_bn"};
  o.activation_datatype = "uint8";
  o.quant_tensor = true;
  std::vector<std::string> ran;
  run_pipeline(pipeline_steps(), o, [&](const PipelineStep& s) { ran.emplace_back(s.name); });
  auto has = [&](const char* n) { return std::find(ran.begin(), ran.end(), n) != ran.end(); };
  EXPECT_FALSE(has("conv_batchnorm_folding_optimization"));
  EXPECT_TRUE(has("conv_padding_slice_optimization"));  // conv_mul4 is no longer skipped
  EXPECT_TRUE(has("force_activations_to_uint8"));
  EXPECT_TRUE(has("to_tensor_quant"));
  EXPECT_FALSE(has("to_channel_quant"));
  EXPECT_FALSE(has("panel_shuffle_optimization"));
  EXPECT_FALSE(has("adjust_input_type"));
  EXPECT_EQ(ran.back(), "clean_zero_point");
}

}  // namespace

namespace {

// Counts the looks for an interruption and throws at the `stop_at`-th (0: never).
class CountingInterrupts : public Interrupts {
 public:
  void check() override {
    if (++checks == stop_at) throw Interrupted{};
  }
  int64_t checks = 0, stop_at = 0;
};

// x [1, 8, 8, 4] through `n` pairs of a multiplication by a constant and a relu, with an unread
// initialiser of 20 MiB: a file of many slices to read and of several pieces to parse.
std::string chain_model(int n) {
  ::onnx::ModelProto m;
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  auto* x = g->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 8, 8, 4}) x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
  std::string last = "x";
  for (int i = 0; i < n; ++i) {
    auto* c = g->add_initializer();
    c->set_name("c" + std::to_string(i));
    c->set_data_type(::onnx::TensorProto::FLOAT);
    c->add_dims(4);
    const float v[4] = {0.5f, 1.5f, -1.f, 2.f};
    c->set_raw_data(reinterpret_cast<const char*>(v), sizeof(v));
    auto* mul = g->add_node();
    mul->set_op_type("Mul");
    mul->add_input(last);
    mul->add_input(c->name());
    mul->add_output("m" + std::to_string(i));
    auto* relu = g->add_node();
    relu->set_op_type("Relu");
    relu->add_input(mul->output(0));
    relu->add_output(last = "r" + std::to_string(i));
  }
  g->add_output()->set_name(last);
  auto* unread = g->add_initializer();
  unread->set_name("unread");
  unread->set_data_type(::onnx::TensorProto::UINT8);
  unread->add_dims(20 << 20);
  unread->set_raw_data(std::string(std::size_t{20} << 20, '\1'));
  return m.SerializeAsString();
}

}  // namespace

// Each stage of a conversion (reading and importing the model, the pipeline, planning and writing
// the file) looks for an interruption at every step of its work (at least once per node, and per
// slice of the file read), and stops at the look where one is pending: nothing of the stage runs
// on, and the exception leaves it as thrown.
TEST(DriverConvert, AnInterruptionStopsEachStageAtItsNextStep) {
  Quiet quiet;
  constexpr int kPairs = 150;
  TempFolder folder("driver_interrupts");
  const std::string path = (folder.path / "chain.onnx").string();
  const std::string bytes = chain_model(kPairs);
  write_file(path, bytes.data(), bytes.size());
  auto counter = std::make_shared<CountingInterrupts>();
  auto previous = set_interrupts(counter);

  std::unique_ptr<Driver> d;
  std::unique_ptr<StaticHost> host;
  const std::function<void()> stages[] = {
      [&] { d = std::make_unique<Driver>(path); },
      [&] { d->optimize(); },
      [&] {
        host = std::make_unique<StaticHost>(DriverData{d->graph(), d->tensors(), d->orig_inputs(), d->orig_outputs()});
        ExportOptions options;
        options.name = "chain";
        Exporter(*host, options).run();
      }};
  // Uninterrupted: the looks per stage.
  int64_t looks[3];
  for (int s = 0; s < 3; ++s) {
    counter->checks = 0;
    stages[s]();
    looks[s] = counter->checks;
  }
  EXPECT_GE(looks[0], 2 * kPairs + static_cast<int64_t>(bytes.size() >> 18)) << "import";
  EXPECT_GE(looks[1], static_cast<int64_t>(pipeline_steps().size()) / 2) << "pipeline";
  EXPECT_GE(looks[2], 2 * kPairs) << "plan and write";
  for (int s = 0; s < 3; ++s)
    for (int64_t k : {int64_t{1}, looks[s] / 2, looks[s]}) {
      SCOPED_TRACE("stage " + std::to_string(s) + ", look " + std::to_string(k));
      counter->stop_at = 0;
      for (int before = 0; before < s; ++before) stages[before]();
      counter->checks = 0;
      counter->stop_at = k;
      EXPECT_THROW(stages[s](), Interrupted);
      EXPECT_EQ(counter->checks, k);
      if (s == 1) {
        EXPECT_FALSE(d->optimized());
      }
    }
  set_interrupts(previous);
}
