// The driver's rules that need no interpreter: input classification, the pipeline table and its
// gating, the option and importer tables, the hand-over of constants, convert_format and the
// archive target name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/layout_letters.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/driver.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/importers.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"
#include "oxa/export/exporter.h"
#include "oxa/passes/pass_options.h"
#include "support.h"

using namespace oxa;
using namespace oxa::driver;

namespace {

struct FakeProbes : ModelProbes {
  std::set<std::string> holds;
  std::vector<std::string> asked;
  bool ask(const char* kind) {
    asked.push_back(kind);
    return holds.count(kind) > 0;
  }
  bool saved_model(std::string_view) override { return ask("saved_model"); }
  bool nnef(std::string_view) override { return ask("nnef"); }
  bool mmdnn(std::string_view) override { return ask("mmdnn"); }
  bool mxnet(std::string_view) override { return ask("mxnet"); }
  bool caffe(std::string_view) override { return ask("caffe"); }
};

TEST(InputSelection, RulesInOrder) {
  struct Case {
    const char* path;
    std::set<std::string> holds;
    InputKind kind;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all{"saved_model", "nnef", "mmdnn", "mxnet", "caffe"};
  const std::vector<Case> cases{
      {"m.h5", {"saved_model"}, InputKind::Keras, {}},
      {"m.hdf5", {}, InputKind::Keras, {}},
      {"dir", {"saved_model", "nnef"}, InputKind::SavedModel, {"saved_model"}},
      {"https://tfhub.dev/google/model/1", {}, InputKind::SavedModel, {"saved_model"}},
      {"m.oxa", {}, InputKind::OwnModel, {"saved_model"}},
      {"m.pb", {}, InputKind::FrozenGraph, {"saved_model"}},
      {"a.onnx.tflite", {}, InputKind::TFLite, {"saved_model"}},
      {"m.onnx", {}, InputKind::Onnx, {"saved_model"}},
      {"m.pth", {}, InputKind::PyTorch, {"saved_model"}},
      {"dir", {"nnef", "caffe"}, InputKind::Nnef, {"saved_model", "nnef"}},
      {"dir", {"mmdnn"}, InputKind::Mmdnn, {"saved_model", "nnef", "mmdnn"}},
      {"dir", {"mxnet", "caffe"}, InputKind::Mxnet, {"saved_model", "nnef", "mmdnn", "mxnet"}},
      {"dir", {"caffe"}, InputKind::Caffe, all},
      {"m.TFLITE", {}, InputKind::Unknown, all},
      {"m.tflite.bak", {}, InputKind::Unknown, all},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    probes.holds = c.holds;
    EXPECT_EQ(select_input_kind(c.path, probes), c.kind) << c.path;
    EXPECT_EQ(probes.asked, c.asked) << c.path;
  }
}

// A TFLite file is known by its first 8 bytes: a root offset inside the file, then "TFL3". A gzip
// stream whose time stamp spells the identifier still fails the offset test; what is no regular
// file (a FIFO is not waited for) or cannot be opened is none.
TEST(InputSelection, TfliteIdentifierIsReadFromTheFileStart) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("oxa_tflite_id_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string tail(12, 'x');
  const std::vector<std::pair<std::string, bool>> cases{
      {std::string("\x10\0\0\0TFL3", 8) + tail, true},
      {std::string("\x14\0\0\0TFL3", 8) + tail, false},  // the root at the file's end
      {std::string("\x04\0\0\0TFL3", 8) + tail, false},  // the root inside the header
      {std::string("\x10\0\0\0TFL2", 8) + tail, false},
      {std::string("\x10\0\0\0TFL", 7), false},
      {std::string("\x1f\x8b\x08\0TFL3", 8) + tail, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir / ("m" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << cases[i].first;
    EXPECT_EQ(has_tflite_identifier(file.string()), cases[i].second) << i;
  }
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), dir.string(), (dir / "missing").string(),
                                  (dir / "m0").string() + std::string("\0x", 2)})
    EXPECT_FALSE(has_tflite_identifier(path)) << path;
  const fs::path shared = oxa::test::shared_models_dir() / "hello_world_float.tflite";
  if (fs::exists(shared)) {
    EXPECT_TRUE(has_tflite_identifier(shared.string()));
  }
  fs::remove_all(dir);
}

TEST(PipelineTable, FortyStepsWithTheirKeysAndSwitches) {
  auto steps = pipeline_steps();
  ASSERT_EQ(steps.size(), 40u);
  std::set<std::string_view> names, keys;
  int keyed = 0, switched = 0, always = 0;
  for (const auto& s : steps) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_FALSE(!s.skip_key.empty() && s.when.test != SwitchTest::None) << s.name;
    if (!s.skip_key.empty()) ++keyed, keys.insert(s.skip_key);
    else if (s.when.test != SwitchTest::None) ++switched;
    else ++always;
    EXPECT_EQ(find_step(s.name), &s);
  }
  EXPECT_EQ(keyed, 22);
  EXPECT_EQ(switched, 7);
  EXPECT_EQ(always, 11);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(steps.front().name, "const_unary_binary_optimization");
  EXPECT_EQ(steps.back().name, "clean_zero_point");
  EXPECT_EQ(find_step("no_such_pass"), nullptr);
}

bool is_driver_option(const OptionRow* row) {
  const auto rows = driver_options();
  return row && row >= rows.data() && row < rows.data() + rows.size();
}

// Every switch of the pipeline is a row of the option table that says the pipeline reads it, and
// compares with a value the option takes; every row the pipeline reads is the skip list or the
// option of a switch.
TEST(OptionTable, EveryPipelineSwitchIsARow) {
  std::set<const OptionRow*> switched;
  for (const auto& step : pipeline_steps()) {
    if (step.when.test == SwitchTest::None) {
      EXPECT_EQ(step.when.option, nullptr) << step.name;
      continue;
    }
    ASSERT_TRUE(is_driver_option(step.when.option)) << step.name;
    const OptionRow& row = *step.when.option;
    EXPECT_TRUE(row.use & kPipeline) << step.name << ": " << row.name;
    if (step.when.test == SwitchTest::Truthy) {
      EXPECT_TRUE(step.when.literal.empty()) << step.name;
    } else {
      const auto values = accepted_values(row);
      EXPECT_NE(std::find(values.begin(), values.end(), step.when.literal), values.end())
          << step.name << ": " << step.when.literal;
      EXPECT_EQ(row.type, OptionType::Choice) << step.name;
    }
    switched.insert(&row);
  }
  EXPECT_EQ(switched.size(), 7u);
  for (const auto& row : driver_options()) {
    if (row.use & kPipeline) {
      EXPECT_TRUE(row.type == OptionType::SkipKeys || switched.count(&row)) << row.name;
    }
  }
}

// The passes read their options through the rows: each row that fills a field of PassOptions
// carries the option's value there, and the table's defaults are the passes' own.
TEST(OptionTable, PassOptionsComeFromTheirRows) {
  const passes::PassOptions plain = pass_options(DriverOptions{});
  const passes::PassOptions defaults;
  EXPECT_EQ(plain.panel_shuffle, defaults.panel_shuffle);
  EXPECT_EQ(plain.force_quant_tensor, defaults.force_quant_tensor);
  EXPECT_EQ(plain.transpose_conv_filter_datatype, defaults.transpose_conv_filter_datatype);
  EXPECT_EQ(plain.input_type, defaults.input_type);
  EXPECT_EQ(plain.output_type, defaults.output_type);

  DriverOptions o;
  o.panel_shuffle = "armv7";
  o.force_quant_tensor = true;
  o.transpose_conv_filter_datatype = "uint8";
  o.input_type = "int8";
  o.output_type = "float32";
  const passes::PassOptions p = pass_options(o);
  EXPECT_EQ(p.panel_shuffle, "armv7");
  EXPECT_TRUE(p.force_quant_tensor);
  EXPECT_EQ(p.transpose_conv_filter_datatype, "uint8");
  EXPECT_EQ(p.input_type, "int8");
  EXPECT_EQ(p.output_type, "float32");
  int filled = 0;
  for (const auto& row : driver_options()) filled += !std::holds_alternative<std::monostate>(row.pass_member);
  EXPECT_EQ(filled, 5);
}

// get_importer's parameters and the attributes of the Python driver, in the orders the object
// has them.
TEST(OptionTable, SelectionParametersAndKeptAttributes) {
  auto names = [](const std::vector<const OptionRow*>& rows) {
    std::vector<std::string_view> out;
    for (const auto* row : rows) out.push_back(row->name);
    return out;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(names(selection_options()), (V{"nnef_format", "user_ops", "subgraph_names", "quantize", "samples",
                                           "num_samples", "model_input_type", "quant_norm"}));
  EXPECT_EQ(names(kept_options()),
            (V{"default_shape", "quantize", "input_type", "output_type", "onnx_input_format", "skip_optimizations",
               "panel_shuffle", "quant_tensor", "force_quant_tensor", "quant_channel", "activation_datatype",
               "transpose_conv_filter_datatype"}));
  // Every option is passed to get_importer or kept: none is dropped.
  for (const auto& row : driver_options()) EXPECT_TRUE(row.selection || row.kept) << row.name;
}

// One row per kind of a path, in the order of the kinds. An argument of the package's importer
// is a parameter of get_importer or an attribute the object holds when the import starts.
TEST(ImporterTable, ARowPerKindWithArgumentsTheDriverHolds) {
  const auto rows = importer_rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(InputKind::Unknown));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ImporterRow& row = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(importer_row(row.kind), &row);
    EXPECT_FALSE(row.name.empty());
    // The core imports what the package imports with a class of its own, and MMdnn IR graphs.
    EXPECT_EQ(row.make != nullptr, !row.module.empty() || row.kind == InputKind::Mmdnn) << row.name;
    for (const auto& arg : row.args) {
      ASSERT_TRUE(is_driver_option(arg.option)) << row.name;
      EXPECT_TRUE(arg.option->selection || (arg.option->kept && (arg.option->use & kImport)))
          << row.name << ": " << arg.option->name;
      // The routes are methods of the driver, called by position.
      if (row.module.empty()) {
        EXPECT_TRUE(arg.keyword.empty()) << row.name;
      }
    }
  }
  EXPECT_EQ(importer_row(InputKind::Unknown), nullptr);
  for (const auto& arg : in_memory_importer_row().args) EXPECT_TRUE(arg.option->selection) << arg.option->name;
}

// The exporter's run reads each option but the driver and the plug-ins through its row, each
// into a field of its own.
TEST(OptionTable, TheExportersOptionsFillTheirFields) {
  ExportOptions o;
  std::set<const void*> fields;
  for (const auto& row : exporter_options()) {
    const bool fills = !std::holds_alternative<std::monostate>(row.export_member);
    EXPECT_EQ(fills, row.type != OptionType::Driver && row.type != OptionType::Modules) << row.name;
    std::visit([&](auto m) {
      if constexpr (!std::is_same_v<decltype(m), std::monostate>) fields.insert(&(o.*m));
    }, row.export_member);
  }
  EXPECT_EQ(fields.size(), 12u);
}

std::vector<std::string> run(DriverOptions& options, const std::function<void(const PipelineStep&)>& extra = {}) {
  std::vector<std::string> ran;
  run_pipeline(pipeline_steps(), options, [&](const PipelineStep& s) {
    ran.emplace_back(s.name);
    if (extra) extra(s);
  });
  return ran;
}

bool contains(const std::vector<std::string>& v, const char* name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

TEST(PipelineGating, DefaultsAndGroups) {
  DriverOptions options;
  auto ran = run(options);
  EXPECT_EQ(ran.size(), 32u);
  EXPECT_FALSE(contains(ran, "conv_padding_slice_optimization"));
  EXPECT_EQ(ran.back(), "clean_zero_point");

  options.skip_optimizations = {"matmul_dense", "shared_const_split"};
  ran = run(options);
  for (const char* n : {"matmul_add_optimization", "matmul_add_zero_bias",
                        "matmul_activation_folding_optimization", "shared_filter_split_optimization",
                        "shared_bias_split_optimization"})
    EXPECT_FALSE(contains(ran, n)) << n;
  EXPECT_TRUE(contains(ran, "conv_padding_slice_optimization"));
}

// The options are read at each step, a group's key once, at its first step.
TEST(PipelineGating, SkipListChangesDuringTheRun) {
  DriverOptions options;
  options.skip_optimizations.clear();
  auto ran = run(options, [&](const PipelineStep& s) {
    if (s.name == "shared_filter_split_optimization") options.skip_optimizations.push_back("shared_const_split");
    if (s.name == "const_unary_binary_optimization") options.skip_optimizations.push_back("relu6");
    if (s.name == "fold_padding_optimization") options.activation_datatype = "uint8";
  });
  EXPECT_TRUE(contains(ran, "shared_bias_split_optimization"));  // same group: read once
  EXPECT_FALSE(contains(ran, "relu6_optimization"));             // read anew at its own step
  EXPECT_TRUE(contains(ran, "force_activations_to_uint8"));      // a switch, read at its step
}

TEST(PipelineGating, TheKeyOfTheKernelTurnIsIgnoredWithAWarning) {
  // Without the turn a transpose convolution in the file means another convolution.
  test::Quiet quiet;
  DriverOptions options;
  options.skip_optimizations.clear();
  auto ran = run(options);
  EXPECT_TRUE(contains(ran, "transpose_conv_rotation_optimization"));
  EXPECT_EQ(quiet.console->text, "");
  options.skip_optimizations = {"transpose_conv_rotate"};
  EXPECT_EQ(run(options), ran);
  EXPECT_EQ(quiet.console->text,
            "WARNING: the skip key transpose_conv_rotate is ignored: transpose_conv_rotation_optimization always "
            "runs, as the model file needs what it does\n");
}

TEST(PipelineGating, OptionSwitchesCompareExactly) {
  DriverOptions options;
  options.activation_datatype = "int8";
  options.output_type = "None";
  options.panel_shuffle = "avx2";
  options.quant_channel = true;
  // What the Python driver reads for a value that is no str (None, or no attribute at all).
  options.transpose_conv_filter_datatype = "None";
  auto ran = run(options);
  EXPECT_FALSE(contains(ran, "force_activations_to_uint8"));
  EXPECT_FALSE(contains(ran, "adjust_input_type"));
  EXPECT_TRUE(contains(ran, "adjust_output_type"));
  EXPECT_TRUE(contains(ran, "adjust_transpose_conv_filter_datatype"));
  EXPECT_TRUE(contains(ran, "panel_shuffle_optimization"));
  EXPECT_FALSE(contains(ran, "to_tensor_quant"));
  EXPECT_TRUE(contains(ran, "to_channel_quant"));
  options.activation_datatype = "uint8";
  options.panel_shuffle = "";
  ran = run(options);
  EXPECT_TRUE(contains(ran, "force_activations_to_uint8"));
  EXPECT_FALSE(contains(ran, "panel_shuffle_optimization"));
}

TEST(PipelineGating, AnExceptionEndsTheRun) {
  DriverOptions options;
  std::vector<std::string> ran;
  EXPECT_THROW(run_pipeline(pipeline_steps(), options,
                            [&](const PipelineStep& s) {
                              ran.emplace_back(s.name);
                              if (s.name == "relu6_optimization") throw ValueError("boom");
                            }),
               ValueError);
  EXPECT_EQ(ran.back(), "relu6_optimization");
  EXPECT_EQ(ran.size(), 7u);
}

TEST(Pipeline, RunPassByName) {
  Graph g;
  TensorDict t;
  std::vector<std::string> in, out;
  std::vector<std::pair<std::string, std::string>> renamed;
  passes::PassOptions options;
  passes::PassContext ctx{g, t, in, out, renamed, options};
  EXPECT_THROW(run_pass("no_such_pass", ctx), KeyError);
  for (const auto& s : pipeline_steps()) EXPECT_NE(s.fn, nullptr) << s.name;
}

TEST(Handover, PopulateTensorsMovesValuesAndDeletesTheKey) {
  Graph g;
  Tensor w = Tensor::from_vector<float>({1, 2}, {2});
  g.add_node("w", {{"op", std::string("constant")}, {"np_tensor", w}});
  g.add_node("l", {{"op", std::string("constant")}, {"np_tensor", IntList{1, 2, 3}}});
  g.add_node("x", {{"op", std::string("external")}});
  TensorDict t;
  t.set("w", Tensor::from_vector<int32_t>({7}, {1}));
  populate_tensors(g, t);
  EXPECT_TRUE(t.at("w").shares_memory(w));
  EXPECT_EQ(t.at("l").dtype(), DType::Int64);
  EXPECT_EQ(t.at("l").shape(), (Shape{3}));
  EXPECT_FALSE(t.contains("x"));
  EXPECT_FALSE(g.node("w").contains("np_tensor"));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"w", "l"}));

  Graph bad;
  bad.add_node("a", {{"np_tensor", Tensor::scalar<float>(1)}});
  bad.add_node("s", {{"np_tensor", std::string("text")}});
  TensorDict none;
  EXPECT_THROW(populate_tensors(bad, none), TypeError);
  EXPECT_EQ(none.size(), 0u);  // nothing moved
  EXPECT_TRUE(bad.node("a").contains("np_tensor"));
}

TEST(ConvertFormat, Orders) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(axes::letter_order(4, "nhwc", "nchw"), (V{0, 3, 1, 2}));
  EXPECT_EQ(axes::letter_order(4, "NCHW", "nhwc"), (V{0, 2, 3, 1}));
  EXPECT_EQ(axes::letter_order(5, "nhwc", "nchw"), (V{0, 3, 1, 2, 4}));
  EXPECT_EQ(axes::letter_order(4, "nhwc", "nhwc"), (V{0, 1, 2, 3}));
  EXPECT_THROW(axes::letter_order(3, "nhwc", "nchw"), IndexError);
}

TEST(Options, ChoicesListTheAcceptedValues) {
  DriverOptions o;
  o.input_type = "uint8";
  EXPECT_NO_THROW(check_options(o));
  o.output_type = "int16";
  try {
    check_options(o);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "output_type must be one of \"none\", \"float32\", \"int8\", \"uint8\", not 'int16'");
  }
}

// The C++ driver refuses what the Python one refuses: a default shape holding no extent.
TEST(Options, ADefaultShapeHoldsExtents) {
  DriverOptions o;
  EXPECT_NO_THROW(check_options(o));
  o.default_shape = {1, 3, 0, 224};
  try {
    check_options(o);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "default_shape holds extents, each at least 1; its item 2 is 0");
  }
}

// The defaults of a DriverOptions are the table's, and the gate reads each option through its row.
TEST(Options, DefaultsAndTheGateComeFromTheTable) {
  const DriverOptions o;
  EXPECT_EQ(o.nnef_format, "nhwc");
  EXPECT_EQ(o.skip_optimizations, std::vector<std::string>{"conv_mul4"});
  EXPECT_EQ(o.default_shape, (std::vector<int64_t>{1, 224, 224, 3}));
  EXPECT_FALSE(o.panel_shuffle.has_value());
  EXPECT_EQ(o.num_samples, 10);
  EXPECT_EQ(o.quant_norm, "unsigned");
  EXPECT_FALSE(o.quant_tensor || o.quant_channel || o.force_quant_tensor || o.quantize);
  EXPECT_EQ(o.onnx_input_format, "none");
  EXPECT_EQ(driver_options().size(), 19u);
  EXPECT_EQ(option_index("onnx_input_format"), 18);
  // Every skip key of the pipeline is accepted, the ignored one too, each once.
  const auto keys = accepted_values(*find_option("skip_optimizations"));
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "transpose_conv_rotate"), keys.end());

  DriverOptions on;
  on.panel_shuffle = "armv8";
  on.activation_datatype = "uint8";
  auto switch_of = [](const char* step) { return find_step(step)->when; };
  EXPECT_TRUE(switched_on(switch_of("panel_shuffle_optimization"), on));
  EXPECT_FALSE(switched_on(switch_of("to_tensor_quant"), on));
  EXPECT_TRUE(switched_on(switch_of("force_activations_to_uint8"), on));
  EXPECT_FALSE(switched_on(switch_of("adjust_input_type"), on));
}

TEST(Options, MistakesWarnAndTheValueStays) {
  test::Quiet quiet;
  DriverOptions o;
  o.activation_datatype = "UINT8";
  o.skip_optimizations = {"relu6", "no_such_pass"};
  o.panel_shuffle = "armv9";
  EXPECT_NO_THROW(check_options(o));
  const std::string out = quiet.console->text;
  EXPECT_NE(out.find("WARNING: panel_shuffle should be one of \"armv7\", \"armv8\", \"avx2\", not 'armv9'"),
            std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: activation_datatype should be one of \"none\", \"uint8\", not 'UINT8': it changes "
                     "nothing: only \"uint8\" converts the activations; did you mean 'uint8'?"),
            std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: skip_optimizations: 'no_such_pass' is no skip key"), std::string::npos) << out;
  EXPECT_EQ(out.find("'relu6'"), std::string::npos) << out;
  EXPECT_EQ(o.activation_datatype, "UINT8");
}

TEST(Options, AValueThatMeansNothingIsRefused) {
  test::Quiet quiet;
  struct Case {
    std::string DriverOptions::*member;
    std::string value, error, note;
  };
  const Case cases[] = {
      {&DriverOptions::nnef_format, "nwhc", "nnef_format must be one of \"nhwc\", \"nchw\", not 'nwhc'", ""},
      // A layout in capitals or with a space is refused too (taking it as "nchw" would be a third
      // meaning), with the value it resembles.
      {&DriverOptions::onnx_input_format, "NHWC ",
       "onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not 'NHWC '", "did you mean 'nhwc'?"},
      {&DriverOptions::onnx_input_format, "nhcw", "onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not 'nhcw'",
       ""},
  };
  for (const auto& c : cases) {
    DriverOptions o;
    o.*c.member = c.value;
    try {
      check_options(o);
      ADD_FAILURE() << c.value << " was taken";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.notes().empty() ? "" : e.notes().front(), c.note) << c.value;
    }
  }
}

TEST(Archive, TargetDirectoryName) {
  EXPECT_EQ(archive_target_dir("mobilenet.tar.gz"), "mobilenet");
  EXPECT_EQ(archive_target_dir("models/mobilenet.tgz"), "models/mobilenet");
  EXPECT_EQ(archive_target_dir("backup.tarball.tar"), "backupball");
  EXPECT_EQ(archive_target_dir("a.tar.xz.d/b.tar.bz2"), "a.d/b");
  EXPECT_EQ(archive_target_dir("model.pack"), "model.pack");
}

}  // namespace
