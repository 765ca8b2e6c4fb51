// The driver's conversion sequence without Python: real TFLite models converted end to end
// (import, hand-over, pipeline, export, FlatBuffers verifier), the order of the steps, and the
// routes the core hands the kinds it does not import to.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "support.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/driver.h"
#include "oxa/export/exporter.h"
#include "oxa/homelift/homelift.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/unimported.h"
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

// Records the steps; an importer is chosen unless `choose` is false.
struct RecordingSteps : ConversionSteps {
  bool choose = true;
  bool chosen = false;
  std::vector<std::string> calls;
  void clean_input() override { calls.push_back("clean"); }
  void check_input() override { calls.push_back("check"); }
  void choose_importer() override {
    calls.push_back("choose");
    chosen = choose;
  }
  bool has_importer() override { return chosen; }
  void run_importer() override { calls.push_back("run"); }
  void hand_over() override { calls.push_back("hand_over"); }
};

TEST(DriverConvert, StepsRunInOrderAndNoImporterIsRefused) {
  RecordingSteps steps;
  run_conversion(steps);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"clean", "check", "choose", "run", "hand_over"}));

  RecordingSteps none;
  none.choose = false;
  try {
    run_conversion(none);
    FAIL() << "no importer was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), kNoImporter);
  }
  EXPECT_EQ(none.calls, (std::vector<std::string>{"clean", "check", "choose"}));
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

TEST(DriverConvert, GateFollowsTheOptions) {
  DriverOptions o;
  o.skip_optimizations = {"conv_bn"};
  o.activation_datatype = "uint8";
  o.quant_tensor = true;
  OptionsGate gate(o);
  std::vector<std::string> ran;
  run_pipeline(pipeline_steps(), gate, [&](const PipelineStep& s) { ran.emplace_back(s.name); });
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
