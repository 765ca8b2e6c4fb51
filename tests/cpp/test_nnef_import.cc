// The NNEF importer end to end in the core: every translator family on one document, the graph
// sound after import (validate_graph), and the dispatch order with plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"
#include "oxa/rewrite/validate.h"
#include "support.h"

using namespace oxa;
using namespace oxa::nnef;
using oxa::test::Quiet;

namespace {

std::filesystem::path write_model(const std::string& name, const std::string& body, const std::string& outs) {
  auto dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "graph.nnef") << "version 1.0;\ngraph g(x) -> (" << outs << ") {\n" << body << "\n}\n";
  return dir;
}

// The layout aliases are for operators only a plug-in makes: none is an op of the vocabulary or an
// operator the translator table takes (whose node would have a layout row of its own), and each
// shares the row of an op of the vocabulary.
TEST(NnefImport, LayoutAliasesNameOperatorsNoTranslatorTakes) {
  const auto& table = oxa::nnef::register_all();
  for (const auto& [alias, shared] : oxa::nnef::layout_aliases()) {
    EXPECT_EQ(oxa::find_op(alias), nullptr) << alias << " is an op of the vocabulary";
    EXPECT_EQ(table.find(alias), nullptr) << alias << " has a translator";
    EXPECT_NE(oxa::find_op(shared), nullptr) << alias << " shares the row of " << shared << ", no op";
  }
}

}  // namespace

TEST(NnefImport, EveryFamilyLeavesASoundGraph) {
  Quiet quiet;
  auto dir = write_model("nnef_families", R"(
    x = external(shape = [1, 4, 6, 6]);
    c = constant(shape = [1, 4, 1, 1], value = [0.5]);
    w = variable(shape = [1, 4], label = 'w');
    a = add(x, c);
    m = mul(a, 2.0);
    p = prelu(m, w);
    k = clamp(p, -1.0, 1.0);
    r = clamp(k, 0.0, 6.0);
    n = add_n([r, r]);
    [s0, s1] = split(n, axis = 1, ratios = [1, 1]);
    j = concat([s1, s0], axis = 1);
    st = stack([s0, s1], axis = 0);
    [u0, u1] = unstack(st, axis = 0);
    sl = slice(j, axes = [2], begin = [1], end = [-1]);
    pd = pad(sl, padding = [(0, 0), (0, 0), (1, 1), (0, 0)], value = 0.5);
    mr = mean_reduce(pd, axes = [2, 3]);
    f = reshape(mr, shape = [1, -1]);
    sq = unsqueeze(f, axes = [2]);
    t = transpose(sq, axes = [0, 2, 1]);
    sm = softmax(u0, axes = [1]);
    y = squeeze(t, axes = [1]);
  )", "y, sm, u1");
  Textlift tl(dir.string() + "/graph.nnef", "nchw");  // without tensor files: w gets random values
  auto r = tl.run();
  EXPECT_EQ(r.outputs, (StrList{"y", "sm", "u1"}));
  auto problems = validate_graph(*r.graph, r.outputs);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(r.graph->node("r").op(), "relu6");
  EXPECT_EQ(r.graph->node("k").op(), "add");  // a + relu(min(x, b) - a): the file has no min or max
  EXPECT_EQ(r.graph->node("f").get_str("input"), "f_tr");
  EXPECT_EQ(r.graph->node("y").output_shape(), (IntList{1, 4}));
  std::filesystem::remove_all(dir);
}

TEST(NnefImport, PluginsComeFirstThenTheTableThenTheFallback) {
  Quiet quiet;
  struct Claims : Plugin {
    std::vector<std::string> seen;
    Textlift* tl = nullptr;
    std::optional<std::string> process_graph(const std::string& path) override { return path + "/graph.nnef"; }
    bool translate(const Operation& op) override {
      if (op.name != "relu") return false;
      seen.push_back(op.name);
      const std::string& x = Textlift::operand_name(op, "x");
      tl->graph()->add_node(Textlift::result_name(op, "y"), NodeData{{"op", std::string("sigmoid")}, {"x", x}, {"output_shape", IntList{1, 2}}});
      tl->graph()->add_edge(x, Textlift::result_name(op, "y"));
      return true;
    }
  };
  auto plugin = std::make_shared<Claims>();
  auto dir = write_model("nnef_plugins", "x = external(shape = [1, 2]); r = relu(x); y = tile(r, repeats = [1, 1]);", "y");
  Textlift tl(dir.string(), "nhwc", {plugin});
  plugin->tl = &tl;
  EXPECT_FALSE(tl.with_weights());  // the plug-in pointed at the document alone
  auto r = tl.run();
  EXPECT_EQ(plugin->seen, StrList{"relu"});
  EXPECT_EQ(r.graph->node("r").op(), "sigmoid");
  EXPECT_EQ(r.graph->node("y").op(), "reshape");  // no translator: the fallback
  std::filesystem::remove_all(dir);
}

TEST(NnefImport, WindowAndLinearAlgebraFamiliesLeaveASoundGraph) {
  Quiet quiet;
  auto dir = write_model("nnef_windows", R"(
    x = external(shape = [1, 3, 8, 8]);
    w = variable(shape = [4, 3, 3, 3], label = 'w');
    b = variable(shape = [1, 4], label = 'b');
    dw = variable(shape = [4, 1, 3, 3], label = 'dw');
    m = variable(shape = [1, 4], label = 'm');
    f = variable(shape = [5, 16], label = 'f');
    k = variable(shape = [6, 5], label = 'k');
    c = conv(x, w, b, dilation = [2, 2]);
    d = conv(c, dw, groups = 0, stride = [2, 2]);
    n = batch_normalization(d, m, m, 0.0, 1.0, epsilon = 0.01);
    p = max_pool(n, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
    a = avg_pool(p, size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
    r = reshape(a, shape = [1, -1]);
    l = linear(r, f, 0.0);
    y = matmul(l, k, transposeB = true);
  )", "y");
  Textlift tl(dir.string() + "/graph.nnef", "nchw");
  auto r = tl.run();
  auto problems = validate_graph(*r.graph, r.outputs);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(r.graph->node("c").get_ints("dilation"), (IntList{2, 2}));  // the filter keeps its taps
  EXPECT_EQ(r.graph->node("w").get_ints("shape"), (IntList{3, 3, 3, 4}));
  EXPECT_EQ(r.graph->node("d").get_int("groups"), 4);
  EXPECT_EQ(r.graph->node("y").output_shape(), (IntList{1, 6}));
  EXPECT_EQ(r.graph->node("k").get_ints("shape"), (IntList{5, 6}));  // its only reader: transposed in place
  std::filesystem::remove_all(dir);
}

// Data in both orders: behind the document's own move to NHWC, read by channel operations, by a
// reshape and by element-wise ones with operands of lower rank; a constant taken in both orders;
// the input itself moved as an output. Every transpose the pass puts in or takes out leaves the
// operands and the edges in step.
TEST(NnefImport, BothOrdersLeaveASoundGraph) {
  Quiet quiet;
  auto dir = write_model("nnef_orders", R"(
    x = external(shape = [1, 3, 6, 5]);
    t = transpose(x, axes = [0, 2, 3, 1]);
    p = max_pool(t, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');
    b = variable(shape = [1, 6], label = 'b');
    n = batch_normalization(t, b, b, 0.0, 1.0, epsilon = 0.01);
    a = add(t, b);
    u = transpose(t, axes = [0, 3, 1, 2]);
    c = variable(shape = [1, 3, 6, 5], label = 'c');
    s = add(u, c);
    q = mul(x, c);
    m = variable(shape = [6, 1, 3, 3], label = 'm');
    d = conv(x, m, groups = 0);
    g = variable(shape = [4, 3, 1, 1], label = 'g');
    e = conv(d, g, groups = 2);
    r0 = mean_reduce(t, axes = [2, 3]);
    r = squeeze(r0, axes = [2, 3]);
    v = sub(t, r);
    f = reshape(p, shape = [1, -1]);
  )", "t, n, a, s, q, e, v, f");
  Textlift tl(dir.string() + "/graph.nnef", "nchw");
  auto res = tl.run();
  auto problems = validate_graph(*res.graph, res.outputs);
  EXPECT_TRUE(problems.empty()) << problems.front();
  const Graph& gr = *res.graph;
  EXPECT_EQ(gr.node("t").op(), "transpose");  // the graph input as an output: a transpose that moves nothing
  EXPECT_EQ(gr.node("t").get_ints("axes"), (IntList{0, 1, 2, 3}));
  EXPECT_EQ(gr.node("p").get_ints("size"), (IntList{1, 2, 2, 1}));
  EXPECT_EQ(gr.node("a").output_shape(), (IntList{1, 6, 5, 3}));  // the document's own order
  EXPECT_EQ(gr.node("d").get_int("groups"), 3);
  EXPECT_EQ(gr.node("m").get_ints("shape"), (IntList{3, 3, 6, 1}));
  EXPECT_EQ(gr.node("e").get_int("groups"), 2);
  EXPECT_EQ(gr.node("g").get_ints("shape"), (IntList{1, 1, 4, 3}));
  std::filesystem::remove_all(dir);
}

// The utilities for callers holding an importer change the graph through the rewriter: the
// relabelled inputs and outputs, a transpose before a reshape and a converted filter leave every
// operand naming a node with its edge.
TEST(NnefImport, CallerUtilitiesLeaveASoundGraph) {
  Quiet quiet;
  auto dir = write_model("nnef_utilities", R"(
    x = external(shape = [1, 2, 4, 4]);
    a = relu(x);
    f = reshape(a, shape = [1, -1]);
    b = sigmoid(x);
  )", "f, b");
  Textlift tl(dir.string() + "/graph.nnef", "nchw");
  auto r = tl.run();
  Graph& g = *r.graph;
  tl.matmul_transpose("f");
  EXPECT_EQ(g.node("f").get_str("input"), g.predecessors("f").front());
  EXPECT_EQ(g.node(g.node("f").get_str("input")).op(), "transpose");
  const auto [in, out] = tl.relabel_input_output();
  EXPECT_EQ(in, (std::vector<std::pair<std::string, std::string>>{{"x", "input"}}));
  EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{{"f", "output1"}, {"b", "output2"}}));
  EXPECT_EQ(g.node("a").get_str("x"), "input");  // the readers follow the new names
  auto problems = validate_graph(g, {"output1", "output2"});
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(tl.document().outputs, (StrList{"f", "b"}));  // the document's lists keep the old names

  g.add_node("w", {{"op", std::string("constant")},
                   {"shape", IntList{4, 2, 1, 1}},
                   {"output_shape", IntList{4, 2, 1, 1}},
                   {"np_tensor", Tensor(DType::Float32, {4, 2, 1, 1})}});
  NodeData conv{{"op", std::string("conv")}, {"input", std::string("a")}, {"filter", std::string("w")},
                {"groups", int64_t{1}}, {"output_shape", IntList{1, 4, 3, 3}}};
  g.node("a").set("output_shape", IntList{1, 4, 4, 2});
  tl.convert_conv(conv);
  EXPECT_EQ(conv.get_ints("output_shape"), (IntList{1, 3, 3, 4}));  // the caller's map
  EXPECT_EQ(g.node("w").get_ints("shape"), (IntList{1, 1, 2, 4}));
  EXPECT_EQ(g.node("w").get_tensor("np_tensor").shape(), (Shape{1, 1, 2, 4}));
  std::filesystem::remove_all(dir);
}
