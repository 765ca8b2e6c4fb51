// The ONNX importer in the core: a small NCHW model comes out NHWC and sound, and damaged model
// bytes end in the core's errors, never in a crash (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/op_table.h"
#include "oxa/onnx/resize_sampling.h"
#include "oxa/rewrite/validate.h"
#include "support.h"

namespace {

using oxa::protolift::Protolift;

void value_info(::onnx::ValueInfoProto* v, const std::string& name, std::vector<int64_t> dims) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : dims) {
    auto* dim = t->mutable_shape()->add_dim();
    if (d < 0) dim->set_dim_param("N");
    else dim->set_dim_value(d);
  }
}

// x [N, 3, 4, 4] -> Mul(w [1, 3, 1, 1]) -> a -> Relu -> y, with w listed among the inputs too.
std::shared_ptr<const std::vector<uint8_t>> small_model() {
  ::onnx::ModelProto m;
  auto* g = m.mutable_graph();
  value_info(g->add_input(), "x", {-1, 3, 4, 4});
  value_info(g->add_input(), "w", {1, 3, 1, 1});
  value_info(g->add_output(), "y", {});
  auto* w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 3, 1, 1}) w->add_dims(d);
  const float values[] = {1.f, 2.f, 3.f};
  w->set_raw_data(reinterpret_cast<const char*>(values), sizeof(values));
  auto* mul = g->add_node();
  mul->set_op_type("Mul");
  mul->add_input("x");
  mul->add_input("w");
  mul->add_output("a");
  auto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("a");
  relu->add_output("y");
  std::string s = m.SerializeAsString();
  return std::make_shared<std::vector<uint8_t>>(s.begin(), s.end());
}

std::string small_model_text() {
  const auto b = small_model();
  return {b->begin(), b->end()};
}

using oxa::test::Quiet;

TEST(OnnxImport, NchwModelComesOutNhwc) {
  Quiet quiet;
  // The graph outlives its importer: constants that view the model keep it alive.
  Protolift::Result r;
  {
    Protolift p(small_model(), "", "nchw");
    r = p.run();
  }
  EXPECT_EQ(r.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(r.outputs, std::vector<std::string>{"y"});
  EXPECT_EQ(r.graph->node("x").output_shape(), (oxa::IntList{1, 4, 4, 3}));
  EXPECT_EQ(r.graph->node("y").output_shape(), (oxa::IntList{1, 4, 4, 3}));
  EXPECT_EQ(oxa::validate_graph(*r.graph, r.outputs), std::vector<std::string>{});
  const auto& w = r.graph->node(r.graph->node("a").get_str("y")).get_tensor("np_tensor");
  EXPECT_EQ(w.shape(), (oxa::Shape{1, 1, 1, 3}));
  EXPECT_EQ(w.to_doubles(), (std::vector<double>{1, 2, 3}));
}

// The clean-up table holds the thirteen steps in clean_graph's order, each run alone by its name.
TEST(OnnxImport, CleanupStepsRunInTheirFixedOrderOrOneAlone) {
  std::vector<std::string_view> names;
  for (const auto& step : oxa::protolift::cleanup_steps()) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "plan_layouts", "back_propagate_format", "clean_pad", "clean_clip_to_relu6",
                       "clean_expand_mul_to_resize_quant", "clean_nchw_to_nhwc", "clean_transpose", "clean_filters",
                       "clean_reduce_ops", "clean_params", "clean_constants", "clean_quant_dequant",
                       "find_subgraph_inputs", "prune_graph"}));
  Quiet quiet;
  Protolift p(small_model(), "", "nchw");
  p.generate_import_graph();
  p.import_inputs();
  p.import_constants();
  p.import_nodes();
  const std::size_t imported = p.graph()->size();
  p.run_cleanup_step("clean_nchw_to_nhwc");
  EXPECT_EQ(p.graph()->node("a").get_str("format"), "nhwc");
  EXPECT_GT(p.graph()->size(), imported);  // the transposes around it, left for clean_transpose
  EXPECT_EQ(oxa::validate_graph(*p.graph(), p.output_names()), std::vector<std::string>{});
  EXPECT_THROW(p.run_cleanup_step("clean_everything"), oxa::KeyError);
}

TEST(OnnxImport, UndecodableBytesNameTheirSource) {
  auto junk = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x0a, 0xff, 0xff, 0xff});
  try {
    Protolift p(junk, "model.onnx");
    FAIL() << "junk decoded";
  } catch (const oxa::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'model.onnx'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Protolift{junk}, oxa::ValueError);
}

// The default operator set's version decides what the operators mean; another domain's does not.
TEST(OnnxImport, ReadsTheDefaultOperatorSetVersion) {
  const auto bytes = small_model();
  ::onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(Protolift(bytes).opset(), Protolift::kNewestOpset);
  auto with = [&](std::initializer_list<std::pair<const char*, int64_t>> sets) {
    ::onnx::ModelProto c = m;
    for (const auto& [domain, version] : sets) {
      auto* o = c.add_opset_import();
      o->set_domain(domain);
      o->set_version(version);
    }
    const std::string s = c.SerializeAsString();
    return Protolift(std::make_shared<std::vector<uint8_t>>(s.begin(), s.end())).opset();
  };
  EXPECT_EQ(with({{"ai.onnx.ml", 3}, {"", 11}}), 11);
  EXPECT_EQ(with({{"ai.onnx", 9}, {"com.microsoft", 1}}), 9);
}

// The model is parsed in pieces (with a look for interruptions between them): what it reads is
// what parsing the whole reads, for a graph of several pieces, a graph given twice (merged) and an
// empty graph.
TEST(OnnxImport, TheModelParsedInPiecesIsTheModelParsedWhole) {
  ::onnx::ModelProto big;
  ASSERT_TRUE(big.ParseFromArray(small_model()->data(), static_cast<int>(small_model()->size())));
  for (int k = 0; k < 3; ++k) {
    auto* w = big.mutable_graph()->add_initializer();
    w->set_name("big" + std::to_string(k));
    w->set_data_type(::onnx::TensorProto::FLOAT);
    w->add_dims(3 << 20);
    w->set_raw_data(std::string(std::size_t{12} << 20, static_cast<char>(k)));
    big.mutable_graph()->add_node()->CopyFrom(big.graph().node(1));
  }
  ::onnx::ModelProto other;
  other.mutable_graph()->set_name("second");
  value_info(other.mutable_graph()->add_output(), "z", {});
  ::onnx::ModelProto empty;
  empty.mutable_graph();
  empty.set_ir_version(8);
  const std::string cases[] = {big.SerializeAsString(), small_model_text() + other.SerializeAsString(),
                               empty.SerializeAsString()};
  for (const std::string& s : cases) {
    ::onnx::ModelProto whole;
    ASSERT_TRUE(whole.ParseFromString(s));
    const Protolift p(std::make_shared<std::vector<uint8_t>>(s.begin(), s.end()));
    EXPECT_EQ(p.onnx_graph().SerializeAsString(), whole.graph().SerializeAsString());
  }
}

TEST(OnnxImport, DamagedModelsEndInErrors) {
  Quiet quiet;
  const auto good = small_model();
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(*good);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) (*bytes)[rng() % bytes->size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) bytes->resize(rng() % bytes->size());
    try {
      Protolift p(bytes, "", "nchw");
      auto r = p.run();
      for (const auto& n : r.graph->nodes()) (void)r.graph->node(n).size();
    } catch (const oxa::Error&) {
    }
  }
}

std::shared_ptr<const std::vector<uint8_t>> bytes_of(const ::onnx::ModelProto& m) {
  const std::string s = m.SerializeAsString();
  return std::make_shared<std::vector<uint8_t>>(s.begin(), s.end());
}

// One Conv of a 3 x 3 filter or one pool of a 2 x 2 window over x of `dims`, with the integer
// attributes `attrs` (lists of ints).
::onnx::ModelProto window_model(const std::string& op, std::vector<int64_t> dims,
                                const std::vector<std::pair<std::string, std::vector<int64_t>>>& attrs) {
  ::onnx::ModelProto m;
  auto* g = m.mutable_graph();
  value_info(g->add_input(), "x", std::move(dims));
  value_info(g->add_output(), "y", {});
  auto* node = g->add_node();
  node->set_op_type(op);
  node->add_input("x");
  node->add_output("y");
  auto ints = [&](const std::string& name, const std::vector<int64_t>& v) {
    auto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(v.size() == 1 ? ::onnx::AttributeProto::INT : ::onnx::AttributeProto::INTS);
    if (v.size() == 1) a->set_i(v[0]);
    else for (int64_t e : v) a->add_ints(e);
  };
  if (op == "Conv") {
    node->add_input("w");
    auto* w = g->add_initializer();
    w->set_name("w");
    w->set_data_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : {1, 1, 3, 3}) w->add_dims(d);
    const std::vector<float> ones(9, 1.f);
    w->set_raw_data(reinterpret_cast<const char*>(ones.data()), ones.size() * sizeof(float));
  } else {
    ints("kernel_shape", {2, 2});
  }
  for (const auto& [name, v] : attrs) ints(name, v);
  return m;
}

// Window arithmetic on the model's values past the 64-bit range is refused naming the node, and
// never overflows (the sanitizer build runs this too).
TEST(OnnxImport, WindowsPastTheIntegerRangeAreRefusedNamingTheNode) {
  Quiet quiet;
  const int64_t big = int64_t{1} << 62, max = INT64_MAX;
  struct Case {
    const char* op;
    std::vector<int64_t> dims;
    std::vector<std::pair<std::string, std::vector<int64_t>>> attrs;
    const char* refusal;
  };
  const Case cases[] = {
      {"Conv", {1, 1, 8, 8}, {{"pads", {big, 0, big, 0}}}, "attribute 'pads' of node 'y' (Conv) holds 4611686018427387904"},
      {"MaxPool", {1, 1, 8, 8}, {{"pads", {0, big, 0, big}}}, "attribute 'pads' of node 'y' (MaxPool) holds"},
      {"Conv", {1, 1, 8, 8}, {{"dilations", {big, 1}}}, "node 'y' (Conv): its window [3, 3] of strides [1, 1]"},
      {"Conv", {1, 1, max, 8}, {{"pads", {1, 0, 0, 0}}}, "over the input [1, 1, 9223372036854775807, 8] passes"},
      {"AveragePool", {1, 1, max, 8}, {{"pads", {1, 1, 1, 1}}, {"count_include_pad", {1}}}, "(AveragePool): its window"},
      {"MaxPool", {1, 1, max, 8}, {{"ceil_mode", {1}}, {"strides", {2, 2}}}, "(MaxPool): its window"},
      {"MaxPool", {1, 1, max, 8}, {{"strides", {big, 1}}}, nullptr},  // one window: nothing passes the range
  };
  for (const auto& c : cases) {
    std::string refusal = "converted";
    try {
      Protolift p(bytes_of(window_model(c.op, c.dims, c.attrs)), "", "nchw");
      p.run();
    } catch (const oxa::ValueError& e) {
      refusal = e.what();
    }
    if (c.refusal)
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.op << ": " << refusal;
    else
      EXPECT_EQ(refusal, "converted") << c.op;
  }
}

// A model of `n` nodes of one or two outputs, each reading up to three tensors defined before it
// (now and then one defined after it, which can close a cycle), over graph inputs and
// initialisers (one of them listed among the inputs too, as older exporters write the weights).
::onnx::ModelProto random_model(std::mt19937& rng, int n) {
  ::onnx::ModelProto m;
  auto* g = m.mutable_graph();
  std::vector<std::string> tensors;
  for (const char* name : {"in0", "in1", "w0"}) {
    value_info(g->add_input(), name, {1, 4});
    tensors.push_back(name);
  }
  for (const char* name : {"w0", "w1", "w2"}) {
    auto* w = g->add_initializer();
    w->set_name(name);
    w->set_data_type(::onnx::TensorProto::FLOAT);
    if (std::string(name) != "w0") tensors.push_back(name);
  }
  std::vector<std::string> later;
  for (int k = 0; k < n; ++k) later.push_back("t" + std::to_string(k) + "_0");
  for (int k = 0; k < n; ++k) {
    auto* node = g->add_node();
    node->set_op_type("Add");
    const int reads = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < reads; ++r)
      node->add_input(rng() % 16 == 0 ? later[rng() % later.size()] : tensors[rng() % tensors.size()]);
    const int outs = rng() % 4 == 0 ? 2 : 1;
    for (int o = 0; o < outs; ++o) node->add_output("t" + std::to_string(k) + "_" + std::to_string(o));
    for (const auto& o : node->output()) tensors.push_back(o);
  }
  value_info(g->add_output(), tensors.back(), {1, 4});
  return m;
}

// The cuts as generate_import_graph made them with a walk per cut name: the reference its single
// walks are held to.
struct PerNameCuts {
  std::vector<std::string> inputs, outputs, lines;
  std::optional<std::string> error;

  void run(oxa::Graph& s, const ::onnx::GraphProto& g, const std::vector<std::string>& trim_inputs,
           const std::vector<std::string>& trim_outputs) {
    auto all_exist = [&](const std::vector<std::string>& names) {
      return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return s.has_node(n); });
    };
    if (!trim_outputs.empty()) {
      if (!all_exist(trim_outputs)) {
        lines.push_back("output");
      } else {
        outputs = trim_outputs;
        std::unordered_set<std::string> keep(outputs.begin(), outputs.end());
        for (const auto& o : outputs)
          for (auto& a : s.ancestors(o)) keep.insert(std::move(a));
        std::vector<std::string> remove;
        for (const auto& n : s.nodes())
          if (!keep.count(n)) remove.push_back(n);
        s.remove_nodes(remove);
      }
    }
    if (trim_inputs.empty()) return;
    if (!all_exist(trim_inputs)) {
      lines.push_back("input");
      return;
    }
    inputs = trim_inputs;
    const std::unordered_set<std::string> cut(inputs.begin(), inputs.end());
    std::unordered_set<std::string> before;
    for (const auto& i : inputs)
      for (auto& a : s.ancestors(i))
        if (!cut.count(a)) before.insert(std::move(a));
    std::unordered_set<std::string> variable, initialisers;
    for (const auto& i : g.initializer()) initialisers.insert(i.name());
    for (const auto& i : g.input()) {
      if (initialisers.count(i.name()) || !s.has_node(i.name())) continue;
      variable.insert(i.name());
      for (auto& d : s.descendants(i.name())) variable.insert(std::move(d));
    }
    std::unordered_set<std::string> kept;
    for (const auto& n : s.nodes()) {
      if (!before.count(n)) continue;
      bool read_after = false;
      for (const auto& c : s.successors(n))
        if (!before.count(c) && !cut.count(c)) read_after = true;
      if (!read_after) continue;
      if (variable.count(n)) {
        error = n;
        return;
      }
      kept.insert(n);
      for (auto& a : s.ancestors(n)) kept.insert(std::move(a));
    }
    std::vector<std::string> remove;
    for (const auto& n : s.nodes())
      if (before.count(n) && !kept.count(n)) remove.push_back(n);
    s.remove_nodes(remove);
  }
};

// The cuts walk the skeleton once per step, whatever the number of cut names, and keep what the
// walks per name kept: the skeleton (nodes and edges in order), the names, the warnings and the
// refusal of a tensor that the part after the cut reads but a graph input computes.
TEST(OnnxImport, CutsKeepWhatAWalkPerNameKept) {
  std::mt19937 rng(59);
  int refused = 0, warned = 0, cut = 0;
  for (int round = 0; round < 300; ++round) {
    const ::onnx::ModelProto m = random_model(rng, 20 + static_cast<int>(rng() % 60));
    const auto bytes = bytes_of(m);
    std::vector<std::string> names;
    for (const auto& n : m.graph().node())
      for (const auto& o : n.output()) names.push_back(o);
    auto pick = [&](int most) {
      std::vector<std::string> out;
      const int count = static_cast<int>(rng() % (most + 1));
      for (int k = 0; k < count; ++k)
        out.push_back(rng() % 50 == 0 ? std::string("nowhere") : names[rng() % names.size()]);
      return out;
    };
    const std::vector<std::string> trim_inputs = pick(round % 2 ? 30 : 3), trim_outputs = pick(round % 3 ? 30 : 3);
    SCOPED_TRACE("round " + std::to_string(round));

    Quiet quiet;
    Protolift whole(bytes);
    whole.generate_import_graph();
    PerNameCuts expected;
    expected.run(*whole.import_graph(), m.graph(), trim_inputs, trim_outputs);

    Protolift p(bytes, "", "none", 1, std::nullopt, {trim_inputs, trim_outputs});
    const std::size_t printed = quiet.console->text.size();
    try {
      p.generate_import_graph();
      ASSERT_FALSE(expected.error) << "refused " << *expected.error;
    } catch (const oxa::ValueError& e) {
      ASSERT_TRUE(expected.error) << e.what();
      EXPECT_NE(std::string(e.what()).find("Tensor '" + *expected.error + "' "), std::string::npos) << e.what();
      ++refused;
      continue;
    }
    const std::string text = quiet.console->text.substr(printed);
    for (const char* side : {"output", "input"}) {
      const bool said = text.find(std::string("unable to trim ") + side + "s") != std::string::npos;
      EXPECT_EQ(said, std::count(expected.lines.begin(), expected.lines.end(), side) > 0) << side;
      warned += said;
    }
    EXPECT_EQ(p.import_graph()->nodes(), whole.import_graph()->nodes());
    EXPECT_EQ(p.import_graph()->edges_in_insertion_order(), whole.import_graph()->edges_in_insertion_order());
    EXPECT_EQ(p.input_names(), expected.inputs);
    EXPECT_EQ(p.output_names(), expected.outputs);
    cut += !expected.inputs.empty() || !expected.outputs.empty();
  }
  // The cases reach every branch.
  EXPECT_GT(refused, 10);
  EXPECT_GT(warned, 10);
  EXPECT_GT(cut, 50);
}

// The codes rule (carry_codes, at the end of import_nodes) looks for an interruption at each node
// it goes over, as the translation does: a uint8 input moved by `n` Identity nodes and read by a
// DequantizeLinear is looked for at least twice per node, and a pending interruption stops the
// import at the rule's last look.
TEST(OnnxImport, TheCodesRuleLooksForAnInterruptionAtEachNode) {
  constexpr int kMoves = 300;
  ::onnx::ModelProto m;
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  value_info(g->add_input(), "x", {1, 4});
  g->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::UINT8);
  value_info(g->add_output(), "y", {});
  auto* scale = g->add_initializer();
  scale->set_name("s");
  scale->set_data_type(::onnx::TensorProto::FLOAT);
  scale->add_float_data(0.5f);
  auto* zero = g->add_initializer();
  zero->set_name("z");
  zero->set_data_type(::onnx::TensorProto::UINT8);
  zero->add_int32_data(128);
  std::string last = "x";
  for (int i = 0; i < kMoves; ++i) {
    auto* id = g->add_node();
    id->set_op_type("Identity");
    id->add_input(last);
    id->add_output(last = "m" + std::to_string(i));
  }
  auto* dq = g->add_node();
  dq->set_op_type("DequantizeLinear");
  for (const char* in : {last.c_str(), "s", "z"}) dq->add_input(in);
  dq->add_output("y");

  struct Counting : oxa::Interrupts {
    void check() override {
      if (++checks == stop_at) throw oxa::Interrupted{};
    }
    int64_t checks = 0, stop_at = 0;
  };
  Quiet quiet;
  auto counter = std::make_shared<Counting>();
  auto previous = oxa::set_interrupts(counter);
  int64_t looks = 0;
  for (const bool stop : {false, true}) {
    Protolift p(bytes_of(m));
    p.generate_import_graph();
    p.import_inputs();
    p.import_constants();
    counter->checks = 0;
    counter->stop_at = stop ? looks : 0;
    if (!stop) {
      p.import_nodes();
      looks = counter->checks;
      // (the codes rule ran: the input holds the dequantise's reading)
      EXPECT_TRUE(oxa::quantisation_of(p.graph()->node("x")).has_value());
    } else {
      EXPECT_THROW(p.import_nodes(), oxa::Interrupted);
      EXPECT_EQ(counter->checks, looks);
    }
  }
  EXPECT_GE(looks, 2 * (kMoves + 1));
  oxa::set_interrupts(previous);
}

}  // namespace

// The Resize check: which layer flags read the positions the operator defines, exactly at halves,
// on the height and width, and whether it reads the batch and channels in place, as the layer does.
TEST(OnnxImport, ResizeSamplingMatchesTheLayerOrNamesTheAttribute) {
  using oxa::protolift::ResizeAxis;
  struct Row {
    const char* mode;
    const char* transform;
    const char* rounding;
    ResizeAxis axis;            // used for both spatial axes
    int flags;                  // -1: none fits; else align * 2 + half
    const char* attribute;
    ResizeAxis kept = {3, 3};   // the channels (the batch is 1)
  };
  const Row rows[] = {
      {"nearest", "asymmetric", "floor", {4, 8, 2, 1}, 0, ""},
      {"nearest", "half_pixel", "round_prefer_floor", {4, 8, 8, 4}, 1, ""},
      {"nearest", "asymmetric", "round_prefer_floor", {4, 12, 3, 1}, -1, "nearest_mode"},  // i / 3 rounds up at 2
      {"nearest", "align_corners", "round_prefer_floor", {4, 3, 3, 4}, -1, "nearest_mode"},
      {"linear", "half_pixel", "floor", {3, 7, 5, 2}, -1, "scales"},  // 2.5 against out / in = 7 / 3
      {"linear", "half_pixel", "floor", {4, 10, 10, 4}, 1, ""},
      {"linear", "align_corners", "floor", {4, 7, 7, 4}, 2, ""},
      // 1.1 as a float lies below 11 / 10: positions within rounding distance of a boundary may
      // be read either way
      {"nearest", "asymmetric", "floor", {10, 11, 9227469, 8388608, true}, 0, ""},
      // (i + 1/2) / 1 rounded up reads channel i + 1, where halving the height and width fits
      {"nearest", "tf_half_pixel_for_nn", "round_prefer_ceil", {4, 2, 1, 2}, -1, "nearest_mode"},
      {"nearest", "tf_half_pixel_for_nn", "ceil", {4, 2, 1, 2}, -1, "nearest_mode"},
      {"nearest", "tf_half_pixel_for_nn", "round_prefer_ceil", {4, 2, 1, 2}, 1, "", {1, 1}},
      {"nearest", "tf_half_pixel_for_nn", "round_prefer_ceil", {4, 2, 1, 2}, -1, "nearest_mode", {-1, -1}},
      {"nearest", "tf_half_pixel_for_nn", "floor", {4, 2, 1, 2}, 1, "", {-1, -1}},
      // of a scale of 1, two positions show every one: 2^21 channels are checked
      {"nearest", "asymmetric", "floor", {4, 8, 2, 1}, 0, "", {1 << 21, 1 << 21}},
      {"nearest", "tf_half_pixel_for_nn", "ceil", {4, 2, 1, 2}, -1, "nearest_mode", {1 << 21, 1 << 21}},
      // a scale of 1.25 on 3 channels keeps 3 of them, read at 0, 0 and 1
      {"nearest", "asymmetric", "floor", {4, 8, 2, 1}, -1, "scales", {3, 3, 5, 4, true}},
  };
  const auto unbounded = [](int64_t) { return true; };
  for (const auto& r : rows) {
    const auto m = oxa::protolift::match_resize({r.mode, r.transform, r.rounding}, ResizeAxis{1, 1}, r.kept, r.axis,
                                                r.axis, unbounded);
    SCOPED_TRACE(std::string(r.mode) + " " + r.transform + " " + r.rounding);
    if (r.flags < 0) {
      EXPECT_FALSE(m.flags);
      EXPECT_EQ(m.attribute, r.attribute);
      EXPECT_NE(m.reason.find("through its " + std::string(r.attribute)), std::string::npos) << m.reason;
    } else {
      ASSERT_TRUE(m.flags) << m.reason;
      EXPECT_EQ(m.flags->align_corners * 2 + m.flags->half_pixel_centers, r.flags);
    }
  }
  EXPECT_EQ(oxa::protolift::float_ratio(1.1f), std::make_pair(int64_t{9227469}, int64_t{8388608}));
  // The positions compared are asked of the work budget before they are compared: past what it
  // allows, the check gives no flags and says why, whatever the sampling.
  const ResizeAxis large{1 << 19, 1 << 19};
  int64_t left = int64_t{1} << 24;
  const auto m = oxa::protolift::match_resize({"nearest", "asymmetric", "floor"}, ResizeAxis{1, 1}, ResizeAxis{3, 3},
                                              large, large, [&](int64_t ops) {
                                                if (ops > left) return false;
                                                left -= ops;
                                                return true;
                                              });
  EXPECT_FALSE(m.flags);
  EXPECT_EQ(m.attribute, "");
  EXPECT_NE(m.reason.find("524288 rows and 524288 columns would pass the conversion's work budget"), std::string::npos)
      << m.reason;
}

// The rows of the layout plan are held to the translator table: each names an operator the table
// translates and the op of the vocabulary its translator makes, and every operator the table
// translates is either read by the plan or listed here as one whose result the plan takes no
// layout from, so that a new translator is placed in one or the other.
TEST(OnnxImport, LayoutPlanRowsNameTheTranslatorsAndTheOpsTheyMake) {
  const auto& table = oxa::protolift::register_all();
  std::set<std::string_view> planned;
  for (const auto& [onnx, op] : oxa::protolift::layout_plan_rows()) {
    EXPECT_NE(table.find(onnx), nullptr) << onnx << ": the plan reads an operator no translator takes";
    EXPECT_NE(oxa::find_op(op), nullptr) << onnx << ": " << op << " is no op of the vocabulary";
    EXPECT_TRUE(planned.insert(onnx).second) << onnx << " is planned twice";
  }
  // Sources and moves whose layout is the data's as it is (a cast has no layer of its own), the
  // products along the last axis, and the shape operators, which keep the model's order.
  const std::set<std::string_view> unplanned = {"Cast",    "Constant", "Flatten", "Gather",    "Gemm",
                                                "Identity", "MatMul",  "QLinearMatMul", "Reshape", "Shape",
                                                "Squeeze",  "Transpose", "Unsqueeze"};
  for (const auto& [name, translator] : table.rows())
    EXPECT_EQ(planned.count(name) + unplanned.count(name), 1u)
        << name << ": a translator the layout plan neither reads nor leaves out";
  for (std::string_view name : unplanned) EXPECT_NE(table.find(name), nullptr) << name << " is translated no more";
}

namespace {

// One node of ONNX operator `op` over the graph inputs and initialisers it reads, as its
// translator meets it in a model: the model, and the tensors its outputs are.
struct OneNode {
  ::onnx::ModelProto model;
  explicit OneNode(const std::string& op, int64_t opset = 13) {
    model.add_opset_import()->set_version(opset);
    model.mutable_graph()->add_node()->set_op_type(op);
  }
  ::onnx::NodeProto* node() { return model.mutable_graph()->mutable_node(0); }
  // A graph input read by the node.
  OneNode& data(const std::string& name, std::vector<int64_t> dims, int type = ::onnx::TensorProto::FLOAT) {
    auto* g = model.mutable_graph();
    value_info(g->add_input(), name, std::move(dims));
    g->mutable_input(g->input_size() - 1)->mutable_type()->mutable_tensor_type()->set_elem_type(type);
    node()->add_input(name);
    return *this;
  }
  // An initialiser read by the node (its values as floats or integers of the type); "" leaves the
  // input out.
  OneNode& value(const std::string& name, std::vector<int64_t> dims, std::vector<double> values,
                 int type = ::onnx::TensorProto::FLOAT) {
    node()->add_input(name);
    if (name.empty()) return *this;
    auto* t = model.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (int64_t d : dims) t->add_dims(d);
    for (double v : values) {
      if (type == ::onnx::TensorProto::FLOAT) t->add_float_data(static_cast<float>(v));
      else if (type == ::onnx::TensorProto::INT64) t->add_int64_data(static_cast<int64_t>(v));
      else t->add_int32_data(static_cast<int32_t>(v));
    }
    return *this;
  }
  // A scale of one value and an 8-bit zero point.
  OneNode& quantised(const std::string& name, double scale = 0.5, int type = ::onnx::TensorProto::UINT8) {
    return value(name + "_s", {}, {scale}).value(name + "_z", {}, {type == ::onnx::TensorProto::UINT8 ? 128.0 : 0.0}, type);
  }
  OneNode& ints(const std::string& name, std::vector<int64_t> v) {
    auto* a = node()->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INTS);
    for (int64_t e : v) a->add_ints(e);
    return *this;
  }
  OneNode& integer(const std::string& name, int64_t v) {
    auto* a = node()->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INT);
    a->set_i(v);
    return *this;
  }
  OneNode& text(const std::string& name, const std::string& v) {
    auto* a = node()->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::STRING);
    a->set_s(v);
    return *this;
  }
  OneNode& outputs(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      node()->add_output(n);
      value_info(model.mutable_graph()->add_output(), n, {});
    }
    return *this;
  }
};

// A node of each operator whose translator the layout plan reads.
std::map<std::string, OneNode> plan_cases() {
  constexpr int kU8 = ::onnx::TensorProto::UINT8, kI64 = ::onnx::TensorProto::INT64;
  const std::vector<int64_t> image = {1, 2, 4, 4};
  std::map<std::string, OneNode> c;
  auto add = [&](OneNode n) { c.emplace(n.node()->op_type(), std::move(n)); };
  add(OneNode("Conv").data("x", image).value("w", {2, 2, 1, 1}, {1, 0, 0, 1}).outputs({"y"}));
  add(OneNode("QLinearConv").data("x", image, kU8).quantised("x").value("w", {2, 2, 1, 1}, {1, 0, 0, 1}, kU8)
          .quantised("w").quantised("y").outputs({"y"}));
  for (const char* pool : {"AveragePool", "MaxPool"}) add(OneNode(pool).data("x", image).ints("kernel_shape", {2, 2}).outputs({"y"}));
  add(OneNode("GlobalAveragePool").data("x", image).outputs({"y"}));
  add(OneNode("QLinearAveragePool").data("x", image, kU8).quantised("x").quantised("y").ints("kernel_shape", {2, 2})
          .outputs({"y"}));
  add(OneNode("QLinearGlobalAveragePool").data("x", image, kU8).quantised("x").quantised("y").outputs({"y"}));
  add(OneNode("BatchNormalization").data("x", image).value("g", {2}, {1, 2}).value("b", {2}, {0, 1})
          .value("m", {2}, {0, 0}).value("v", {2}, {1, 1}).outputs({"y"}));
  add(OneNode("Resize").data("x", image).value("", {}, {}).value("sc", {4}, {1, 1, 2, 2}).text("mode", "nearest")
          .outputs({"y"}));
  add(OneNode("Upsample", 9).data("x", image).value("sc", {4}, {1, 1, 2, 2}).outputs({"y"}));
  for (const char* op : {"Relu", "Sigmoid", "Tanh", "Exp", "Log", "LeakyRelu", "Softmax"})
    add(OneNode(op).data("x", image).outputs({"y"}));
  // (of float data it is written out as products and a clip, which follow the data as it does)
  add(OneNode("TFL_HARD_SWISH").data("x", image, kU8).outputs({"y"}));
  add(OneNode("Clip").data("x", image).value("lo", {}, {0}).value("hi", {}, {6}).outputs({"y"}));
  add(OneNode("Pad").data("x", image).value("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1}, kI64).outputs({"y"}));
  add(OneNode("Slice").data("x", image).value("b", {1}, {0}, kI64).value("e", {1}, {1}, kI64)
          .value("a", {1}, {1}, kI64).outputs({"y"}));
  add(OneNode("Split").data("x", image).integer("axis", 1).outputs({"y", "y2"}));
  add(OneNode("Expand").data("x", {1, 2, 1, 1}).value("sh", {4}, {1, 2, 4, 4}, kI64).outputs({"y"}));
  add(OneNode("QuantizeLinear").data("x", image).quantised("x").outputs({"y"}));
  add(OneNode("DequantizeLinear").data("x", image, kU8).quantised("x").outputs({"y"}));
  for (const char* op : {"QLinearSigmoid", "QLinearLeakyRelu"})
    add(OneNode(op).data("x", image, kU8).quantised("x").quantised("y").outputs({"y"}));
  add(OneNode("ReduceMean").data("x", image).ints("axes", {1}).outputs({"y"}));
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) add(OneNode(op).data("x", image).data("x2", image).outputs({"y"}));
  for (const char* op : {"QLinearAdd", "QLinearMul"})
    add(OneNode(op).data("x", image, kU8).quantised("x").data("x2", image, kU8).quantised("x2").quantised("y")
            .outputs({"y"}));
  add(OneNode("Concat").data("x", image).data("x2", image).integer("axis", 1).outputs({"y"}));
  add(OneNode("QLinearConcat").quantised("y").data("x", image, kU8).quantised("x").data("x2", image, kU8)
          .quantised("x2").integer("axis", 1).outputs({"y"}));
  return c;
}

}  // namespace

// Each row of the layout plan states the op its operator's translator makes: the translator of a
// node of that operator makes a node of that op under each of its outputs.
TEST(OnnxImport, LayoutPlanRowsStateWhatTheirTranslatorsMake) {
  Quiet quiet;
  auto cases = plan_cases();
  for (const auto& [onnx, op] : oxa::protolift::layout_plan_rows()) {
    const auto it = cases.find(std::string(onnx));
    if (it == cases.end()) {
      ADD_FAILURE() << onnx << ": no node of it is translated here";
      continue;
    }
    Protolift p(bytes_of(it->second.model));
    p.generate_import_graph();
    p.import_inputs();
    p.import_constants();
    p.import_nodes();
    for (const auto& out : it->second.node()->output())
      EXPECT_EQ(p.graph()->node(out).op(), op) << onnx << " makes " << p.graph()->node(out).op() << " of '" << out << "'";
  }
}
