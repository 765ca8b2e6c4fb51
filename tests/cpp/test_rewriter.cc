#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "oxa/core/budget.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/console.h"
#include "oxa/rewrite/fixpoint.h"
#include "oxa/rewrite/pad_fold.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/validate.h"
#include "graph_snapshot.h"
#include "support.h"

namespace oxa {
namespace {

using test::quant_entry;

using Names = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using ::testing::IsEmpty;

using testing_support::snapshot;

Tensor floats(std::vector<float> v) {
  const auto n = static_cast<int64_t>(v.size());
  return Tensor::from_vector<float>(v, {n});
}

// x -> conv(w, b) -> relu -> sink, all float; w and b constants in `tensors`.
struct Fixture {
  Graph g;
  TensorDict tensors;
  StrList outputs{"sink"};
  Pairs relabeled;
  Rewriter rw{g, &tensors, outputs, &relabeled};

  Fixture() {
    rw.add_node("x", {{"op", std::string("external")}, {"datatype", DType::Float32}});
    tensors.set("w", floats({1, 2}));
    tensors.set("b", floats({0.5}));
    rw.add_node("w", {{"op", std::string("constant")}, {"datatype", DType::Float32}});
    rw.add_node("b", {{"op", std::string("constant")}, {"datatype", DType::Float32}});
    rw.add_node("conv", {{"op", std::string("conv")}, {"input", std::string("x")}, {"filter", std::string("w")},
                         {"bias", std::string("b")}, {"datatype", DType::Float32}});
    rw.add_node("relu", {{"op", std::string("relu")}, {"x", std::string("conv")}, {"datatype", DType::Float32}});
    rw.add_node("sink", {{"op", std::string("sigmoid")}, {"x", std::string("relu")}, {"datatype", DType::Int8}});
  }
  std::vector<std::string> problems() const { return validate_graph(g, outputs, &tensors); }
};

TEST(OpVocabulary, OperandKeysAreKeysTheWriterReads) {
  for (const auto& info : all_ops()) {
    if (!info.has_writer()) continue;
    for (auto k : info.operands) {
      const bool read = std::count(info.required.begin(), info.required.end(), k) +
                        std::count(info.optional.begin(), info.optional.end(), k);
      EXPECT_TRUE(read) << info.op << " " << k;
    }
  }
  EXPECT_TRUE(is_operand_key("conv", "bias"));
  EXPECT_FALSE(is_operand_key("conv", "stride"));
  EXPECT_FALSE(is_operand_key("constant", "x"));
  EXPECT_TRUE(is_operand_key("my_plugin_op", "anything"));  // outside the vocabulary
  EXPECT_FALSE(is_operand_key("my_plugin_op", "op"));
}

TEST(Rewriter, AddNodeWiresOperandsInKeyOrderAndTheFixtureIsSound) {
  Fixture f;
  EXPECT_EQ(f.g.predecessors("conv"), (Names{"x", "w", "b"}));
  EXPECT_EQ(operand_refs(f.g, "conv"), (Pairs{{"input", "x"}, {"filter", "w"}, {"bias", "b"}}));
  EXPECT_THAT(f.problems(), IsEmpty());
  const std::string before = snapshot(f.g);
  EXPECT_THROW(f.rw.add_node("conv", {{"op", std::string("relu")}}), ValueError);
  EXPECT_THROW(f.rw.add_node("r2", {{"op", std::string("relu")}, {"x", std::string("nowhere")}}), KeyError);
  EXPECT_EQ(snapshot(f.g), before);
}

// Every node a graph adds is charged to the budget it was handed: the model's own nodes from what
// require_nodes took in advance, the others as they come; a node past the budget is refused before
// anything changes, naming the graph's count. Merges and renames add no node.
TEST(Rewriter, NodesAreChargedAsTheGraphAddsThem) {
  Fixture f;
  const auto budget = std::make_shared<ValueBudget>(0);
  budget->require_nodes(2, 0);
  const int64_t after_parse = budget->left();
  f.g.charge_nodes_to(budget);
  f.rw.add_node("r1", {{"op", std::string("relu")}, {"x", std::string("sink")}});
  f.rw.add_constant("k", floats({1}));
  EXPECT_EQ(budget->left(), after_parse);  // the two nodes taken in advance
  f.rw.add_node("r2", {{"op", std::string("relu")}, {"x", std::string("r1")}});
  EXPECT_EQ(budget->left(), after_parse - kNodeBytes);
  f.g.add_node("r2", {{"datatype", DType::Float32}});  // a merge
  f.rw.rename("r2", "r3");
  f.rw.commit();
  EXPECT_EQ(budget->left(), after_parse - kNodeBytes);
  ASSERT_TRUE(budget->take(budget->left() - kNodeBytes + 1));
  const std::string before = snapshot(f.g);
  const std::size_t values = f.tensors.size();
  try {
    f.rw.add_constant("k", floats({2}));
    ADD_FAILURE() << "a node past the budget was added";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "the graph's 10 nodes (the last one added: 'k_1') would pass the conversion's "
                                     "memory budget (1023 of " + std::to_string(budget->size()) + " bytes left, 1024 asked)");
  }
  EXPECT_EQ(snapshot(f.g), before);
  EXPECT_EQ(f.tensors.size(), values);
  EXPECT_THROW(f.g.add_node("n", {{"op", std::string("relu")}}), ValueError);
  f.g.charge_nodes_to(nullptr);
  f.g.add_node("n", {{"op", std::string("relu")}});
}

TEST(Rewriter, Guards) {
  Fixture f;
  f.rw.add_node("other", {{"op", std::string("add")}, {"x", std::string("w")}, {"y", std::string("w")}});
  struct Row {
    const char* node;
    bool single, output, constant;
  };
  const Row rows[] = {
      {"x", true, false, false},     {"w", false, false, true},  // w: conv and other
      {"b", true, false, true},      {"relu", true, false, false},
      {"sink", false, true, false},  // no consumer
      {"other", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(f.rw.single_consumer(r.node), r.single) << r.node;
    EXPECT_EQ(f.rw.is_graph_output(r.node), r.output) << r.node;
    EXPECT_EQ(f.rw.is_constant(r.node), r.constant) << r.node;
  }
  EXPECT_EQ(f.rw.consumers("w"), (Names{"conv", "other"}));
  EXPECT_EQ(f.rw.value("b").to_doubles(), (std::vector<double>{0.5}));
  EXPECT_THROW(f.rw.value("x"), KeyError);
}

TEST(Rewriter, SetOperandKeepsAttributeAndEdgeInStep) {
  Fixture f;
  f.rw.add_node("x2", {{"op", std::string("external")}});
  const Names order = f.g.nodes();
  f.rw.set_operand("conv", "input", "x2");
  EXPECT_EQ(f.g.node("conv").get_str("input"), "x2");
  EXPECT_EQ(f.g.node("conv").begin()[1].key(), "input");  // the key keeps its place
  EXPECT_EQ(f.g.predecessors("conv"), (Names{"w", "b", "x2"}));  // networkx appends the new edge
  EXPECT_FALSE(f.g.has_edge("x", "conv"));
  EXPECT_EQ(f.g.nodes(), order);

  // A producer still named under another key keeps its edge.
  f.rw.add_node("sq", {{"op", std::string("mul")}, {"x", std::string("x")}, {"y", std::string("x")}});
  f.rw.set_operand("sq", "y", "x2");
  EXPECT_EQ(f.g.predecessors("sq"), (Names{"x", "x2"}));
  f.rw.set_operand("sq", "x", "x2");
  EXPECT_EQ(f.g.predecessors("sq"), (Names{"x2"}));

  f.rw.remove_operand("conv", "bias");
  EXPECT_FALSE(f.g.node("conv").contains("bias"));
  EXPECT_FALSE(f.g.has_edge("b", "conv"));
  f.rw.add_node("plug", {{"op", std::string("my_plugin_op")}});
  f.rw.set_operand("plug", "source", "x2");  // an op outside the vocabulary takes any key
  EXPECT_EQ(f.g.predecessors("plug"), (Names{"x2"}));
  EXPECT_THAT(validate_graph(f.g, f.outputs, &f.tensors), IsEmpty());

  // Refusals change nothing.
  const std::string before = snapshot(f.g);
  EXPECT_THROW(f.rw.set_operand("conv", "stride", "x"), ValueError);
  EXPECT_THROW(f.rw.set_operand("conv", "input", "nowhere"), KeyError);
  EXPECT_THROW(f.rw.set_operand("nowhere", "input", "x"), KeyError);
  EXPECT_EQ(snapshot(f.g), before);
}

TEST(Rewriter, ListOperandsKeepPositionsAndRepeats) {
  Fixture f;
  f.rw.add_node("cat", {{"op", std::string("concat")}, {"values", StrList{"x", "relu", "x"}}, {"axis", int64_t{0}}});
  EXPECT_EQ(f.g.predecessors("cat"), (Names{"x", "relu"}));
  EXPECT_EQ(f.rw.replace_operand("cat", "x", "w"), 2);
  EXPECT_EQ(f.g.node("cat").get_strs("values"), (StrList{"w", "relu", "w"}));
  EXPECT_EQ(f.g.predecessors("cat"), (Names{"relu", "w"}));
  EXPECT_EQ(f.rw.replace_operand("cat", "x", "w"), 0);
  f.rw.set_operand_list("cat", "values", {"relu", "b"});
  EXPECT_EQ(f.g.predecessors("cat"), (Names{"relu", "b"}));
  EXPECT_THAT(f.problems(), IsEmpty());
}

// Operands changed one at a time through Rewriter::Operands leave the graph, its edges in their
// order and the record of touched nodes as set_operand and set_operand_list leave them, change by
// change: a name that leaves the reader's operands loses its edge, one that comes back gets it
// again after the others.
TEST(Rewriter, OperandsChangedOneAtATimeAsTheWholeListWould) {
  struct Change {
    const char* reader;
    OperandSlot at;
    const char* producer;
  };
  const Change changes[] = {{"cat", {"values", 0}, "b"}, {"cat", {"values", 2}, "b"}, {"cat", {"values", 1}, "x"},
                            {"cat", {"values", 3}, "w"}, {"sq", {"y", -1}, "b"},     {"sq", {"x", -1}, "cat"}};
  auto build = [](Fixture& f, Names& touched) {
    f.rw.add_node("cat", {{"op", std::string("concat")}, {"values", StrList{"x", "relu", "x", "w"}}, {"axis", int64_t{0}}});
    f.rw.add_node("sq", {{"op", std::string("mul")}, {"x", std::string("x")}, {"y", std::string("x")}});
    f.rw.record_touched(&touched);
  };
  Fixture whole, each;
  Names touched_whole, touched_each;
  build(whole, touched_whole);
  build(each, touched_each);
  std::unordered_map<std::string, Rewriter::Operands> ops;
  for (const std::string reader : {"cat", "sq"}) ops.emplace(reader, each.rw.operands(reader));
  EXPECT_EQ(ops.at("cat").naming("x"), (std::vector<OperandSlot>{{"values", 0}, {"values", 2}}));
  EXPECT_EQ(ops.at("sq").naming("x"), (std::vector<OperandSlot>{{"x", -1}, {"y", -1}}));
  for (const Change& c : changes) {
    if (c.at.index < 0) {
      whole.rw.set_operand(c.reader, c.at.key, c.producer);
    } else {
      StrList list = whole.g.node(c.reader).get_strs(c.at.key);
      list[static_cast<std::size_t>(c.at.index)] = c.producer;
      whole.rw.set_operand_list(c.reader, c.at.key, list);
    }
    ops.at(c.reader).set(c.at, c.producer);
    EXPECT_EQ(snapshot(each.g), snapshot(whole.g)) << c.reader << " " << c.at.key << " " << c.at.index;
    EXPECT_EQ(touched_each, touched_whole);
  }
  EXPECT_EQ(each.g.predecessors("cat"), (Names{"w", "b", "x"}));
  EXPECT_EQ(ops.at("cat").naming("b"), (std::vector<OperandSlot>{{"values", 0}, {"values", 2}}));
  EXPECT_TRUE(ops.at("cat").names({"values", 1}, "x"));
  EXPECT_THAT(each.problems(), IsEmpty());
  // Refusals change nothing.
  const std::string before = snapshot(each.g);
  EXPECT_THROW(ops.at("cat").set({"values", 4}, "x"), ValueError);
  EXPECT_THROW(ops.at("cat").set({"axis", -1}, "x"), ValueError);
  EXPECT_THROW(ops.at("cat").set({"values", 0}, "nowhere"), KeyError);
  EXPECT_EQ(snapshot(each.g), before);
  // (the operands of an op outside the vocabulary are not known: none is found or changed)
  each.rw.add_node("plug", {{"op", std::string("my_plugin_op")}, {"source", std::string("x")}});
  auto plug = each.rw.operands("plug");
  EXPECT_THAT(plug.naming("x"), IsEmpty());
  EXPECT_THROW(plug.set({"source", -1}, "w"), ValueError);
}

TEST(Rewriter, RewireOutEdges) {
  Graph g;
  StrList outs;
  Rewriter rw(g, nullptr, outs);
  for (auto n : {"p", "n", "z"}) rw.add_node(n, {{"op", std::string("external")}});
  rw.add_node("both", {{"op", std::string("add")}, {"x", std::string("p")}, {"y", std::string("p")}});
  rw.add_node("list", {{"op", std::string("concat")}, {"values", StrList{"p", "z", "p"}}});
  rw.add_node("fed", {{"op", std::string("sub")}, {"x", std::string("n")}, {"y", std::string("p")}});
  rw.add_node("odd", {{"op", std::string("relu")}, {"x", std::string("p")}});
  g.node("odd").set("activation", std::string("p"));   // not an operand key: no reference
  g.node("odd").set("names", StrList{"p"});             // a list under another key: left alone
  g.add_node("unwired", {{"op", std::string("relu")}, {"x", std::string("p")}});  // no edge: untouched
  g.add_edge("z", "p");

  rw.rewire_out_edges("p", "n");
  EXPECT_EQ(g.node("both").get_str("x"), "n");
  EXPECT_EQ(g.node("both").get_str("y"), "n");
  EXPECT_EQ(g.predecessors("both"), (Names{"n"}));
  EXPECT_EQ(g.node("list").get_strs("values"), (StrList{"n", "z", "n"}));
  EXPECT_EQ(g.predecessors("list"), (Names{"z", "n"}));
  EXPECT_EQ(g.node("fed").get_str("y"), "n");
  EXPECT_EQ(g.predecessors("fed"), (Names{"n"}));
  EXPECT_EQ(g.node("odd").get_str("activation"), "p");
  EXPECT_EQ(g.node("odd").get_str("x"), "n");
  EXPECT_EQ(g.node("odd").get_strs("names"), (StrList{"p"}));
  EXPECT_EQ(g.node("unwired").get_str("x"), "p");
  EXPECT_EQ(g.successors("n"), (Names{"fed", "both", "list", "odd"}));
  EXPECT_TRUE(g.has_node("p"));
  EXPECT_EQ(g.out_degree("p"), 0u);
  EXPECT_EQ(g.predecessors("p"), (Names{"z"}));

  const std::string before = snapshot(g);
  rw.rewire_out_edges("p", "n");  // no consumers left: nothing changes
  EXPECT_EQ(snapshot(g), before);
}

TEST(PadFold, AddsTheAmountsFromTheLastAxisBackAndRefusesListsThatDoNotLineUp) {
  struct Row {
    IntList pad_head, pad_tail, conv_head, conv_tail;
    IntList want_head, want_tail;  // empty: refused, the graph unchanged
    const char* filter = "w";      // "pad": the conv reads the pad as its filter too, and keeps it
  };
  for (const Row& r : {Row{{0, 0, 1, 2}, {0, 0, 3, 4}, {1, 1}, {0, 2}, {2, 3}, {3, 6}},  // NCHW pad, 2 entries
                       Row{{0, 1, 2, 0}, {0, 3, 4, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}, {0, 2, 3, 0}, {0, 3, 4, 0}},
                       Row{{1, 2}, {3, 4}, {0, 1, 1, 0}, {0, 0, 0, 0}, {}, {}},
                       Row{{0, 1, 2, 0}, {0, 3, 4, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}, {}, {}, "pad"}}) {
    Graph g;
    StrList outs{"conv"};
    Rewriter rw(g, nullptr, outs);
    rw.add_node("x", {{"op", std::string("external")}});
    rw.add_node("w", {{"op", std::string("external")}});
    rw.add_node("pad", {{"op", std::string("pad")}, {"input", std::string("x")}, {"head", r.pad_head}, {"tail", r.pad_tail}});
    rw.add_node("conv", {{"op", std::string("conv")}, {"input", std::string("pad")}, {"filter", std::string(r.filter)},
                         {"head", r.conv_head}, {"tail", r.conv_tail}});
    if (r.want_head.empty()) {
      const std::string before = snapshot(g);
      if (std::string(r.filter) == "pad")
        EXPECT_FALSE(fold_pad_into_reader(rw, "pad", "conv"));
      else
        EXPECT_THROW(fold_pad_into_reader(rw, "pad", "conv"), ValueError);
      rw.commit();
      EXPECT_EQ(snapshot(g), before);
      continue;
    }
    EXPECT_TRUE(fold_pad_into_reader(rw, "pad", "conv"));
    rw.commit();
    EXPECT_FALSE(g.has_node("pad"));
    EXPECT_EQ(g.node("conv").get_ints("head"), r.want_head);
    EXPECT_EQ(g.node("conv").get_ints("tail"), r.want_tail);
    EXPECT_EQ(g.node("conv").get_str("input"), "x");
    EXPECT_THAT(validate_graph(g, outs), IsEmpty());
  }
}

TEST(Rewriter, ChangeOpKeepsEveryEdgeNamed) {
  // p: prelu(x = conv, scales = b)
  auto prelu = [](Fixture& f) {
    f.rw.add_node("p", {{"op", std::string("prelu")}, {"x", std::string("conv")}, {"scales", std::string("b")}});
  };
  struct Row {
    const char* what;
    std::function<void(Fixture&)> prepare;
    const char* node;
    const char* op;
    bool refused;
    Names edges_after;  // in-edges of `node` once changed
  };
  const Row rows[] = {
      // relu reads no scales: the edge from b would be named by nothing
      {"an operand the new op does not read", prelu, "p", "relu", true, {}},
      {"that operand removed first",
       [&](Fixture& f) {
         prelu(f);
         f.rw.remove_operand("p", "scales");
       },
       "p", "relu", false, {"conv"}},
      {"a key only the new op reads gets its edge",
       [](Fixture& f) { f.g.node("relu").set("y", std::string("b")); },  // no operand of relu: no edge
       "relu", "add", false, {"conv", "b"}},
  };
  for (const auto& r : rows) {
    Fixture f;
    r.prepare(f);
    const std::string before = snapshot(f.g);
    if (r.refused) {
      EXPECT_THROW(f.rw.change_op(r.node, r.op), ValueError) << r.what;
      EXPECT_EQ(snapshot(f.g), before) << r.what;
      continue;
    }
    EXPECT_TRUE(f.rw.change_op(r.node, r.op)) << r.what;
    EXPECT_EQ(f.g.node(r.node).op(), r.op) << r.what;
    EXPECT_EQ(f.g.predecessors(r.node), r.edges_after) << r.what;
    EXPECT_THAT(f.problems(), IsEmpty()) << r.what;
  }
  Fixture f;
  EXPECT_FALSE(f.rw.change_op("relu", "relu"));
  EXPECT_THROW(f.rw.change_op("nowhere", "relu"), KeyError);
}

TEST(Rewriter, AttributeWritesRefuseOperandKeys) {
  Fixture f;
  f.rw.set_attr("conv", "stride", IntList{1, 1});
  EXPECT_EQ(f.g.node("conv").get_ints("stride"), (IntList{1, 1}));
  EXPECT_TRUE(f.rw.erase_attr("conv", "stride"));
  EXPECT_FALSE(f.rw.erase_attr("conv", "stride"));
  f.rw.add_node("plug", {{"op", std::string("my_plugin_op")}, {"source", std::string("x")}});
  f.rw.set_attr("plug", "label", std::string("no node"));  // outside the vocabulary: names no node
  const std::string before = snapshot(f.g);
  struct Row {
    const char* node;
    const char* key;
    Value v;
    bool erase_refused;
  };
  for (const Row& r : {Row{"conv", "op", std::string("relu"), true}, Row{"conv", "bias", std::string("x"), true},
                       Row{"relu", "x", None{}, true}, Row{"plug", "source", std::string("b"), true},
                       Row{"plug", "label", std::string("b"), false},  // it would name a node
                       // (a key of the quantisation: its own operations write it)
                       Row{"conv", "quant_axis", int64_t{0}, true}, Row{"conv", "zero_point", int64_t{0}, true}}) {
    EXPECT_THROW(f.rw.set_attr(r.node, r.key, r.v), ValueError) << r.node << " " << r.key;
    if (r.erase_refused) {
      EXPECT_THROW(f.rw.erase_attr(r.node, r.key), ValueError) << r.node << " " << r.key;
    }
  }
  EXPECT_EQ(snapshot(f.g), before);
  EXPECT_THROW(f.rw.set_attr("nowhere", "stride", int64_t{1}), KeyError);
}

TEST(Rewriter, ReplaceOutputRenamesEveryEntryOrNone) {
  Fixture f;
  f.outputs = {"sink", "relu", "sink"};
  f.rw.replace_output("sink", "conv");
  EXPECT_EQ(f.outputs, (StrList{"conv", "relu", "conv"}));
  EXPECT_THROW(f.rw.replace_output("x", "conv"), ValueError);     // no output
  EXPECT_THROW(f.rw.replace_output("relu", "nowhere"), KeyError);  // no node
  EXPECT_EQ(f.outputs, (StrList{"conv", "relu", "conv"}));
}

TEST(Rewriter, ManyGraphOutputsFiledByNameFollowReplaceOutput) {
  // Past a few outputs the rewriter files them by name on the first question: the file follows
  // replace_output, repeats and two names made one included.
  Fixture f;
  f.outputs = {"sink", "relu", "sink"};
  for (int i = 0; i < 30; ++i) f.outputs.push_back("o" + std::to_string(i));
  EXPECT_TRUE(f.rw.is_graph_output("sink"));
  EXPECT_FALSE(f.rw.is_graph_output("conv"));
  f.rw.replace_output("sink", "conv");
  EXPECT_FALSE(f.rw.is_graph_output("sink"));
  EXPECT_TRUE(f.rw.is_graph_output("conv"));
  f.rw.replace_output("relu", "conv");
  f.rw.replace_output("conv", "x");
  for (const char* gone : {"sink", "relu", "conv"}) EXPECT_FALSE(f.rw.is_graph_output(gone)) << gone;
  EXPECT_TRUE(f.rw.is_graph_output("x"));
  EXPECT_TRUE(f.rw.is_graph_output("o29"));
  EXPECT_EQ(std::count(f.outputs.begin(), f.outputs.end(), "x"), 3);
}

TEST(Rewriter, RemoveUnnamedEdges) {
  Fixture f;
  f.g.add_edge("b", "relu");  // an edge no operand of relu names
  EXPECT_EQ(f.rw.remove_unnamed_edges("relu"), 1);
  EXPECT_EQ(f.g.predecessors("relu"), (Names{"conv"}));
  EXPECT_EQ(f.rw.remove_unnamed_edges("conv"), 0);
  EXPECT_THAT(f.problems(), IsEmpty());
}

TEST(Rewriter, StripToLeavesANodeThatReadsNothingWithTheKeptKeysInPlace) {
  struct Row {
    const char* name;
    const char* node;                       // in the fixture
    NodeData extra;                         // set on it first (no edge)
    std::vector<std::string> extra_edges;   // producers of edges no operand names
    const char* op;
    std::vector<std::string> keys;          // after, in map order
  };
  const Tensor scale = floats({0.5});
  const Row rows[] = {
      // operands go with their edges, unnamed edges too; the kept keys keep their places
      {"conv to constant", "conv", {quant_entry("quant_scale", scale), {"np_tensor", floats({1})}}, {"relu"}, "constant",
       {"op", "datatype", "quant_scale", "np_tensor"}},
      {"relu to external", "relu", {{"format", std::string("nhwc")}}, {}, "external", {"op", "datatype", "format"}},
      // an op outside the vocabulary: a string naming a node is an operand
      {"plug-in op", "sink", {{"op", std::string("my_op")}, {"other", std::string("w")}, {"note", std::string("x y")}},
       {}, "constant", {"op", "datatype"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.g.node(r.node).update(r.extra);
    if (f.g.node(r.node).contains("other")) f.g.add_edge("w", r.node);
    for (const auto& p : r.extra_edges) f.g.add_edge(p, r.node);
    const Names readers = f.g.successors(r.node);
    f.rw.strip_to(r.node, r.op, {"datatype", "format", "quant_scale", "np_tensor"});
    Names keys;
    for (const auto& [k, v] : f.g.node(r.node)) keys.push_back(k);
    EXPECT_EQ(keys, r.keys);
    EXPECT_EQ(f.g.node(r.node).op(), r.op);
    EXPECT_THAT(f.g.predecessors(r.node), IsEmpty());
    EXPECT_EQ(f.g.successors(r.node), readers);  // out-edges stay
  }
  Fixture f;
  f.g.add_node("bare");
  EXPECT_THROW(f.rw.strip_to("bare", "constant", {}), KeyError);     // no op
  EXPECT_THROW(f.rw.strip_to("nowhere", "constant", {}), KeyError);  // no node
}

// A logger that keeps its debug records.
struct Records : Logger {
  std::vector<std::string> lines;
  void log(LogLevel level, std::string_view message) override {
    if (level == LogLevel::Debug) lines.emplace_back(message);
  }
};

// x -> r1 -> ... -> rn, all reshapes; rn is the graph output.
struct ReshapeChain {
  Graph g;
  StrList outs;
  Rewriter rw{g, nullptr, outs};
  explicit ReshapeChain(int n) {
    rw.add_node("x", {{"op", std::string("external")}});
    std::string prev = "x";
    for (int i = 1; i <= n; ++i) {
      const std::string r = "r" + std::to_string(i);
      rw.add_node(r, {{"op", std::string("reshape")}, {"input", prev}});
      prev = r;
    }
    outs.push_back(prev);
  }
};

// Drops the reshape a reshape reads (and counts the nodes it was tried at).
Rule drop_inner(Names& visited) {
  return [&visited](Rewriter& rw, const std::string& n) {
    visited.push_back(n);
    const NodeData& d = rw.graph().node(n);
    if (d.op() != "reshape") return RuleResult::no_match("no reshape");
    const std::string in = d.get_str("input");
    if (rw.graph().node(in).op() != "reshape") return RuleResult::no_match("reads no reshape");
    rw.set_operand(n, "input", rw.graph().node(in).get_str("input"));
    rw.erase(in);
    return RuleResult::changed();
  };
}

TEST(Fixpoint, TriesAgainAroundEachChangeAndSaysWhyTheLastWalkDidNotMatch) {
  ReshapeChain c(4);
  Names visited;
  auto records = std::make_shared<Records>();
  auto previous = set_logger(records);
  const std::size_t changes =
      run_to_fixpoint(c.rw, "drop_inner", [&] { return c.g.nodes_with_op({"reshape"}); }, drop_inner(visited));
  set_logger(previous);
  EXPECT_EQ(changes, 3u);
  EXPECT_EQ(c.g.nodes(), (Names{"x", "r4"}));
  EXPECT_EQ(c.g.node("r4").get_str("input"), "x");
  // After each change the rewritten reshape is tried again before the next candidate; x, a
  // neighbour of the changes, is tried too (and refused); a last walk over the candidates finds
  // nothing more.
  EXPECT_EQ(visited, (Names{"r1", "r2", "r2", "r3", "r3", "r4", "r4", "x", "r4"}));
  EXPECT_EQ(records->lines, (Names{"drop_inner: rewrote at 'r2'", "drop_inner: rewrote at 'r3'",
                                   "drop_inner: rewrote at 'r4'", "drop_inner: no match at 'r4': reads no reshape"}));
}

TEST(Fixpoint, ChangesComeInTheOrderOfAWalkStartedAgainAfterEach) {
  // a -> b -> c, and d apart. The rule fires at a node marked "go" and marks its producer: the
  // change at c makes b match, which comes before d in the walk, and b's change makes a match.
  Graph g;
  StrList outs;
  Rewriter rw(g, nullptr, outs);
  rw.add_node("a", {{"op", std::string("external")}});
  rw.add_node("b", {{"op", std::string("relu")}, {"x", std::string("a")}});
  rw.add_node("c", {{"op", std::string("relu")}, {"x", std::string("b")}, {"go", true}});
  rw.add_node("d", {{"op", std::string("external")}, {"go", true}});
  Names changed;
  const Rule pass_on = [&](Rewriter& rw, const std::string& n) {
    if (!rw.graph().node(n).contains("go")) return RuleResult::no_match("not marked");
    rw.erase_attr(n, "go");
    for (const auto& p : rw.graph().predecessors(n)) rw.set_attr(p, "go", true);
    changed.push_back(n);
    return RuleResult::changed();
  };
  EXPECT_EQ(run_to_fixpoint(rw, "pass_on", [&] { return g.nodes(); }, pass_on), 4u);
  EXPECT_EQ(changed, (Names{"c", "b", "a", "d"}));
}

TEST(Fixpoint, TriesEachNodeAFewTimesWhateverTheLengthOfTheChain) {
  // A walk started again after each change would try the rule n * n / 2 times here.
  constexpr int n = 2000;
  ReshapeChain c(n);
  Names visited;
  EXPECT_EQ(run_to_fixpoint(c.rw, "drop_inner", [&] { return c.g.nodes_with_op({"reshape"}); }, drop_inner(visited)),
            std::size_t{n - 1});
  EXPECT_EQ(c.g.size(), 2u);
  EXPECT_LE(visited.size(), std::size_t{3 * n});
}

TEST(Fixpoint, ANodeThatGainsAReaderAtEachChangeSendsNoneOfItsOtherReadersBack) {
  // x read by n reshapes a_i, each read by a reshape b_i: each change moves a b_i onto x. The
  // readers x had see what they saw (a rule reads the nodes it reads, not their other readers):
  // trying every one of them again after each change would try the rule n * n / 2 times.
  constexpr int n = 2000;
  Graph g;
  StrList outs;
  Rewriter rw(g, nullptr, outs);
  rw.add_node("x", {{"op", std::string("external")}});
  for (int i = 0; i < n; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    rw.add_node(a, {{"op", std::string("reshape")}, {"input", std::string("x")}});
    rw.add_node(b, {{"op", std::string("reshape")}, {"input", a}});
    outs.push_back(b);
  }
  Names visited;
  EXPECT_EQ(run_to_fixpoint(rw, "drop_inner", [&] { return g.nodes_with_op({"reshape"}); }, drop_inner(visited)),
            std::size_t{n});
  EXPECT_EQ(g.size(), std::size_t{n + 1});
  EXPECT_EQ(g.out_degree("x"), std::size_t{n});
  EXPECT_LE(visited.size(), std::size_t{5 * n});
}

TEST(Fixpoint, ARuleThatNeverSettlesIsAnError) {
  Graph g;
  StrList outs;
  Rewriter rw(g, nullptr, outs);
  rw.add_node("x", {{"op", std::string("external")}});
  int calls = 0;
  const Rule flip = [&](Rewriter& rw, const std::string& n) {
    ++calls;
    rw.set_attr(n, "flag", calls % 2 == 0);
    return RuleResult::changed();
  };
  try {
    run_to_fixpoint(rw, "flip", [&] { return g.nodes(); }, flip, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "flip did not converge: 5 changes made");
  }
  EXPECT_EQ(calls, 6);
}

TEST(Rewriter, FreshNamesAndConstants) {
  Fixture f;
  EXPECT_EQ(f.rw.fresh_name("new"), "new");
  EXPECT_EQ(f.rw.fresh_name("new"), "new_1");  // a name given out is not given again
  f.tensors.set("w_1", floats({0}));           // a tensor_dict key counts as taken
  EXPECT_EQ(f.rw.add_constant("w", floats({3, 4}), {quant_entry("quant_axis", int64_t{0})}), "w_2");
  const NodeData& c = f.g.node("w_2");
  EXPECT_EQ(c.op(), "constant");
  EXPECT_EQ(c.output_shape(), (IntList{2}));
  EXPECT_EQ(c.get_dtype("datatype"), DType::Float32);
  EXPECT_EQ(c.get_int("quant_axis"), 0);
  EXPECT_FALSE(c.contains("np_tensor"));
  EXPECT_EQ(f.tensors.at("w_2").to_doubles(), (std::vector<double>{3, 4}));
  EXPECT_EQ(f.g.nodes().back(), "w_2");

  Graph g;
  StrList outs;
  Rewriter imp(g, nullptr, outs);  // an importer's graph keeps values on the node
  EXPECT_EQ(imp.add_constant("k", floats({1})), "k");
  EXPECT_TRUE(g.node("k").contains("np_tensor"));
  EXPECT_THAT(validate_graph(g, outs), IsEmpty());
}

TEST(Rewriter, FuseIntoKeepsNameAndPlaceWhenTheAbsorbedNodeIsNoOutput) {
  Fixture f;
  f.g.node("conv").set("activation", std::string("relu"));  // the fusion proper, by the pass
  f.rw.fuse_into("conv", "relu");
  EXPECT_TRUE(f.rw.erased("relu"));
  EXPECT_TRUE(f.g.has_node("relu"));  // deferred
  EXPECT_EQ(f.g.predecessors("sink"), (Names{"conv"}));
  f.rw.commit();
  EXPECT_EQ(f.g.nodes(), (Names{"x", "w", "b", "conv", "sink"}));
  EXPECT_EQ(f.relabeled, (Pairs{{"relu", "conv"}}));
  EXPECT_EQ(f.g.node("sink").get_str("x"), "conv");
  EXPECT_FALSE(f.rw.erased("relu"));
  EXPECT_THAT(f.problems(), IsEmpty());
}

TEST(Rewriter, FuseIntoAGraphOutputRenamesTheSurvivorAndItsReaders) {
  Fixture f;
  f.outputs = {"relu"};
  f.rw.add_node("tail", {{"op", std::string("relu")}, {"x", std::string("relu")}});  // an output with readers
  // add(conv, k) with k its sole reader: k goes with it; the shared w stays.
  f.tensors.set("k", floats({1}));
  f.rw.add_node("k", {{"op", std::string("constant")}});
  f.rw.add_node("add", {{"op", std::string("add")}, {"x", std::string("conv")}, {"y", std::string("k")}});
  f.rw.set_operand("relu", "x", "add");
  f.rw.fuse_into("conv", "add", /*record=*/false);
  EXPECT_TRUE(f.rw.erased("k"));
  EXPECT_FALSE(f.rw.erased("w"));
  f.rw.fuse_into("conv", "relu");
  f.rw.commit();
  EXPECT_FALSE(f.g.has_node("conv"));
  EXPECT_FALSE(f.g.has_node("k"));
  EXPECT_TRUE(f.tensors.contains("k"));  // no pass deletes a tensor_dict entry
  EXPECT_EQ(f.g.nodes().back(), "relu");  // the renamed survivor moved to the end
  EXPECT_EQ(f.g.node("relu").op(), "conv");
  EXPECT_EQ(f.g.node("tail").get_str("x"), "relu");
  EXPECT_EQ(f.g.node("sink").get_str("x"), "relu");
  EXPECT_EQ(f.relabeled, (Pairs{{"relu", "conv"}}));
  EXPECT_THAT(f.problems(), IsEmpty());
}

TEST(Rewriter, AConstantGoesWithTheLastOfItsReadersFusedInOneRound) {
  // Two products scaled by one shared constant, each folded into its convolution before the
  // commit: the constant leaves with the second, never stays behind unread.
  Fixture f;
  const auto f32 = [](NodeData d) { d.set("datatype", DType::Float32); return d; };
  f.tensors.set("k", floats({2}));
  f.rw.add_node("k", f32({{"op", std::string("constant")}}));
  f.rw.add_node("conv2", f32({{"op", std::string("conv")}, {"input", std::string("x")}, {"filter", std::string("w")}}));
  f.rw.add_node("m1", f32({{"op", std::string("mul")}, {"x", std::string("conv")}, {"y", std::string("k")}}));
  f.rw.add_node("m2", f32({{"op", std::string("mul")}, {"x", std::string("conv2")}, {"y", std::string("k")}}));
  f.rw.set_operand("relu", "x", "m1");
  f.rw.add_node("both", f32({{"op", std::string("add")}, {"x", std::string("relu")}, {"y", std::string("m2")}}));
  f.rw.set_operand("sink", "x", "both");
  f.rw.fuse_into("conv", "m1", /*record=*/false);
  EXPECT_FALSE(f.rw.erased("k"));  // m2 still reads it
  f.rw.fuse_into("conv2", "m2", /*record=*/false);
  EXPECT_TRUE(f.rw.erased("k"));
  EXPECT_FALSE(f.rw.erased("w"));  // read by both convolutions, which stay
  f.rw.commit();
  EXPECT_FALSE(f.g.has_node("k"));
  EXPECT_EQ(f.g.node("both").get_str("y"), "conv2");
  EXPECT_THAT(f.problems(), IsEmpty());
}

TEST(Rewriter, FusingIntoAGraphOutputIsRefusedUnchanged) {
  for (StrList outs : {StrList{"conv", "relu"}, StrList{"conv"}}) {
    Fixture f;
    f.outputs = outs;
    const std::string before = snapshot(f.g);
    EXPECT_FALSE(f.rw.can_fuse("conv", "relu"));
    EXPECT_THROW(f.rw.fuse_into("conv", "relu"), ValueError);
    EXPECT_EQ(snapshot(f.g), before);
    EXPECT_THAT(f.relabeled, IsEmpty());
    f.rw.commit();
    EXPECT_EQ(snapshot(f.g), before);
  }
  Fixture f;
  EXPECT_TRUE(f.rw.can_fuse("conv", "relu"));
  EXPECT_FALSE(f.rw.can_fuse("conv", "sink"));  // not its consumer
  f.rw.add_node("tap", {{"op", std::string("relu")}, {"x", std::string("conv")}});
  EXPECT_FALSE(f.rw.can_fuse("conv", "relu"));  // two consumers
}

TEST(Rewriter, RecordRelabelReplacesTheEntryOfAName) {
  Fixture f;
  f.relabeled = {{"a", "x"}, {"b", "x"}};  // from earlier passes
  f.rw.record_relabel("c", "y");
  f.rw.record_relabel("a", "z");
  f.relabeled.emplace_back("d", "x");  // appended by someone else meanwhile
  f.rw.record_relabel("d", "w");
  f.rw.record_relabel("c", "v");
  EXPECT_EQ(f.relabeled, (Pairs{{"a", "z"}, {"b", "x"}, {"c", "v"}, {"d", "w"}}));
}

TEST(Rewriter, RecordsTheNodesEachChangeTouchesAndWhetherAnythingChanged) {
  // What the fixpoint driver tries again after a change: the nodes whose attributes, edges or
  // output status changed (the driver adds their neighbours itself), and apart, when asked, those
  // whose readers alone changed (the producer's end of an edge). An operation that leaves
  // everything as it was touches nothing, and the rewriter has then changed nothing.
  struct Row {
    const char* what;
    std::function<void(Rewriter&)> change;
    std::set<std::string> touched;
    std::set<std::string> readers = {};
  };
  const Row rows[] = {
      {"plain attribute", [](Rewriter& rw) { rw.set_attr("conv", "stride", IntList{2, 2}); }, {"conv"}},
      {"attribute set to its value", [](Rewriter& rw) { rw.set_attr("relu", "datatype", DType::Float32); }, {}},
      {"absent attribute erased", [](Rewriter& rw) { rw.erase_attr("conv", "stride"); }, {}},
      {"operand moved", [](Rewriter& rw) { rw.set_operand("relu", "x", "x"); }, {"relu"}, {"conv", "x"}},
      {"operand set to its producer", [](Rewriter& rw) { rw.set_operand("relu", "x", "conv"); }, {}},
      {"output replaced", [](Rewriter& rw) { rw.replace_output("sink", "relu"); }, {"sink", "relu"}},
      {"output replaced by itself", [](Rewriter& rw) { rw.replace_output("sink", "sink"); }, {}},
      {"uses rewired", [](Rewriter& rw) { rw.rewire_out_edges("relu", "conv"); }, {"sink"}, {"relu", "conv"}},
      {"new constant", [](Rewriter& rw) { rw.add_constant("k", floats({1})); }, {"k"}},
      {"a fresh name alone", [](Rewriter& rw) { rw.fresh_name("k"); }, {}},
      {"op changed", [](Rewriter& rw) { rw.change_op("relu", "tanh"); }, {"relu"}},
      {"op kept", [](Rewriter& rw) { rw.change_op("relu", "relu"); }, {}},
      {"alt_input named", [](Rewriter& rw) { rw.set_alt_input("relu", "x"); }, {"relu"}},
      {"quantisation axis set", [](Rewriter& rw) { rw.set_quant_axis("relu", 1); }, {"relu"}},
      {"absent quantisation dropped", [](Rewriter& rw) { rw.drop_quantisation("relu"); }, {}},
      {"removed at commit",
       [](Rewriter& rw) {
         rw.erase("sink");
         rw.erase("relu");
         rw.commit();
       },
       {"relu", "sink"},
       {"relu", "conv"}},
      {"removal still queued", [](Rewriter& rw) { rw.erase("sink"); }, {}},
      {"renamed at commit",
       [](Rewriter& rw) {
         rw.rename("relu", "act");
         rw.commit();
       },
       {"relu", "act"}},
  };
  for (const auto& row : rows)
    for (const bool apart : {false, true}) {
      Fixture f;
      Rewriter rw{f.g, &f.tensors, f.outputs, &f.relabeled};
      std::vector<std::string> touched, readers;
      rw.record_touched(&touched, apart ? &readers : nullptr);
      row.change(rw);
      rw.record_touched(nullptr);
      EXPECT_EQ(rw.changed(), !row.touched.empty() || !row.readers.empty()) << row.what;
      rw.set_attr("x", "seen", true);  // no record once it is unset
      std::set<std::string> all = row.touched;
      all.insert(row.readers.begin(), row.readers.end());
      EXPECT_EQ(std::set<std::string>(touched.begin(), touched.end()), apart ? row.touched : all) << row.what;
      EXPECT_EQ(std::set<std::string>(readers.begin(), readers.end()), apart ? row.readers : std::set<std::string>{})
          << row.what;
    }
}

TEST(Rewriter, RelabelsChangeWhenTheirEntryDoes) {
  Fixture f;
  f.relabeled = {{"gone", "conv"}};
  Rewriter rw{f.g, &f.tensors, f.outputs, &f.relabeled};
  rw.record_relabel("gone", "conv");
  EXPECT_FALSE(rw.changed());
  rw.record_relabel("gone", "relu");
  EXPECT_TRUE(rw.changed());
  EXPECT_EQ(f.relabeled, (Pairs{{"gone", "relu"}}));
}

TEST(Rewriter, EraseRefusesANodeThatANodeLeftBehindStillReads) {
  Fixture f;
  Rewriter rw{f.g, &f.tensors, f.outputs, &f.relabeled};
  const std::string before = snapshot(f.g, &f.tensors);
  rw.erase("relu");
  rw.rename("sink", "out");
  try {
    rw.commit();
    FAIL() << "removed a node that is still read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot remove 'relu': 'sink' still reads it");
  }
  EXPECT_EQ(snapshot(f.g, &f.tensors), before);
  EXPECT_FALSE(rw.changed());
  // The queues are empty again: the next commit does only what was queued after.
  rw.commit();
  EXPECT_EQ(snapshot(f.g, &f.tensors), before);
  // Readers that go in the same commit do not hold a node back.
  rw.erase("relu");
  rw.erase("sink");
  rw.commit();
  EXPECT_EQ(f.g.nodes(), (Names{"x", "w", "b", "conv"}));
}

TEST(Rewriter, AltInputNamesANodeWithoutAnEdgeAndOnlyThroughItsSetter) {
  Fixture f;
  EXPECT_TRUE(f.rw.set_alt_input("sink", "conv"));
  EXPECT_EQ(f.g.node("sink").get_str("alt_input"), "conv");
  EXPECT_EQ(f.g.predecessors("sink"), (Names{"relu"}));  // no edge from conv
  EXPECT_FALSE(f.rw.set_alt_input("sink", "conv"));
  EXPECT_TRUE(f.rw.set_alt_input("sink", "renamed_away"));  // a name alone: not checked
  EXPECT_THAT(f.problems(), IsEmpty());
  EXPECT_THROW(f.rw.set_attr("relu", "alt_input", std::string("x")), ValueError);
  EXPECT_THROW(f.rw.set_alt_input("nowhere", "x"), KeyError);
  EXPECT_TRUE(f.rw.erase_attr("sink", "alt_input"));
}

TEST(Rewriter, RenamesCarryTheGraphInputsAsOneMapping) {
  Graph g;
  StrList inputs{"a", "b", "c"}, outputs;
  Rewriter rw(g, nullptr, outputs, nullptr, &inputs);
  for (const char* n : {"a", "b", "c"}) rw.add_node(n, {{"op", std::string("external")}});
  rw.rename("b", "a");  // one mapping: b takes a's name as a takes d's
  rw.rename("a", "d");
  rw.commit();
  EXPECT_EQ(inputs, (StrList{"d", "a", "c"}));
  EXPECT_EQ(g.nodes(), (Names{"c", "d", "a"}));
}

TEST(Rewriter, DeferredEraseSkipsNamesAlreadyGone) {
  Fixture f;
  f.rw.erase("relu");
  f.rw.erase("relu");
  f.rw.erase("never_there");
  f.g.remove_node("relu");
  f.rw.commit();
  EXPECT_EQ(f.g.nodes(), (Names{"x", "w", "b", "conv", "sink"}));
}

TEST(ValidateGraph, NamesEachBrokenInvariant) {
  struct Row {
    const char* name;
    void (*breakit)(Fixture&);
    const char* problem;
  };
  const Row rows[] = {
      {"dangling operand", [](Fixture& f) {
         f.g.node("relu").set("x", std::string("gone"));
         f.g.remove_edge("conv", "relu");
       },
       "node 'relu' (relu) reads 'gone' under 'x', which is no node"},
      {"operand without edge", [](Fixture& f) { f.g.remove_edge("b", "conv"); },
       "node 'conv' (conv) reads 'b' under 'bias', but no edge leads from it"},
      {"edge without operand", [](Fixture& f) { f.g.add_edge("x", "relu"); },
       "the edge 'x' -> 'relu' (relu) matches no operand"},
      {"missing output", [](Fixture& f) { f.outputs.push_back("nowhere"); }, "the output 'nowhere' is no node"},
      {"constant without value", [](Fixture& f) { f.tensors.erase("w"); },
       "constant 'w' has no value in tensor_dict"},
      {"node without op", [](Fixture& f) { f.g.node("x").erase("op"); }, "node 'x' has no op"},
  };
  for (const auto& r : rows) {
    Fixture f;
    r.breakit(f);
    EXPECT_EQ(f.problems(), (Names{r.problem})) << r.name;
  }
}

}  // namespace
}  // namespace oxa
