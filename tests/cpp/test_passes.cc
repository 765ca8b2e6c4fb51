// The structural passes, each run alone through the pipeline table on tiny graphs: one table of
// rows per pass, a positive row and a negative twin for each guard that matters. A row that must
// not fire leaves the graph exactly as it was; every row leaves a graph validate_graph accepts;
// the numeric folds are compared with the unfused graph on a random input by a small reference
// evaluator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/driver/pipeline.h"
#include "oxa/passes/toolkit.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"
#include "oxa/rewrite/validate.h"
#include "graph_snapshot.h"
#include "pass_net.h"
#include "pass_eval.h"
#include "support.h"

namespace oxa {
namespace {

using test::quant_entry;

using namespace testing_support;  // NOLINT: the pass-test vocabulary

// ---- Constant folding and squeezing ----

const Case kConstantCases[] = {
    {"ChainFoldsInOneRun", "const_unary_binary_optimization",
     [](Net& n) {
       // The external x is what stops the folding at out. Everything before it is constant: rsqrt
       // of 4 and 16 gives 0.5 and 0.25, and subtracting 1 and 2 leaves -0.5 and -1.75. The sub
       // becomes foldable only once r1 has turned into a constant, so this row also shows that a
       // single run follows such a chain to its end.
       n.input("x", {2});
       n.constant("c", f32({4, 16}));
       n.unary("r1", "rsqrt", "c", {2});
       n.constant("k", f32({1, 2}));
       n.binary("s", "sub", "r1", "k", {2});
       n.binary("out", "add", "x", "s", {2});
       n.outputs = {"out"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "s:constant", "out:add"}));
       EXPECT_EQ(n.value("s"), (Doubles{-0.5, -1.75}));
       EXPECT_TRUE(n.t.contains("c"));  // removed constants keep their values
     }},
    {"RsqrtFoldBoundsItsOperandByTheEpsilon", "const_unary_binary_optimization",
     [](Net& n) {
       // The epsilon of 1 lies above the first operand and below the other two. So 0.25 is raised
       // to 1 and gives 1, while 4 and 16 give 0.5 and 0.25 as usual. A fold that ignored the
       // epsilon would give 2 for the first value.
       n.input("x", {3});
       n.constant("c", f32({0.25, 4, 16}));
       n.unary("r", "rsqrt", "c", {3});
       n.g.node("r").set("epsilon", 1.0);  // 1 / sqrt(max(x, epsilon))
       n.binary("out", "add", "x", "r", {3});
       n.outputs = {"out"};
     },
     true, [](Net& n) { EXPECT_EQ(n.value("r"), (Doubles{1, 0.5, 0.25})); }},
    {"SharedOperandStaysForItsOtherReader", "const_unary_binary_optimization",
     [](Net& n) {
       // The constant c has two readers, the foldable m and the add called other, while the row of
       // ones y is read by m alone. Folding m may therefore remove y but has to leave c with its
       // remaining reader. The fold also broadcasts y over c, so the result keeps the shape [2,
       // 3].
       n.input("x", {2, 3});
       n.constant("c", f32({1, 2, 3, 4, 5, 6}, {2, 3}));
       n.constant("y", f32({1, 1, 1}));
       n.binary("m", "mul", "c", "y", {2, 3});
       n.binary("out", "add", "x", "m", {2, 3});
       n.binary("other", "add", "x", "c", {2, 3});
       n.outputs = {"out", "other"};
     },
     true,
     [](Net& n) {
       EXPECT_TRUE(n.g.has_node("c"));
       EXPECT_FALSE(n.g.has_node("y"));
       EXPECT_EQ(n.g.successors("c"), (Names{"other"}));
       EXPECT_EQ(n.at("m").output_shape(), (IntList{2, 3}));
       EXPECT_FALSE(n.at("m").contains("x"));  // a constant reads nothing
     }},
    {"NonConstantOperandStays", "const_unary_binary_optimization",
     [](Net& n) {
       // One constant operand is not enough: x is fed at run time, so the sum has no value the
       // pass could store.
       n.input("x", {2});
       n.constant("c", f32({1, 2}));
       n.binary("out", "add", "x", "c", {2});
       n.outputs = {"out"};
     },
     false, {}},
    {"QuantisedConstantsAreNotFoldedAsIntegers", "const_unary_binary_optimization",
     [](Net& n) {
       n.input("x", {2});
       // With scale 0.5 and zero point 3 the codes of a stand for -1 and -0.5, those of b for 1
       // and 1.5, and the real sums are 0 and 1. Adding the stored codes would give 6 and 8
       // instead, which is why two constant operands do not suffice here.
       NodeData q{quant_entry("quant_scale", f32({0.5})), quant_entry("zero_point", Tensor::from_vector<int64_t>({3}, {1}))};
       n.constant("a", Tensor::from_vector<int8_t>({1, 2}, {2}), q);
       n.constant("b", Tensor::from_vector<int8_t>({5, 6}, {2}), q);
       n.binary("s", "add", "a", "b", {2});
       n.binary("out", "add", "x", "s", {2});
       n.outputs = {"out"};
     },
     false, {}},
    {"BroadcastPastTheBudgetIsLeftToTheRuntime", "const_unary_binary_optimization",
     [](Net& n) {
       n.input("x", {2, 3});
       // Two small constants can make a larger one: 2 and 3 floats broadcast to 2 by 3, that is 6
       // floats or 24 bytes. The budget set below is one byte short of that, so the row sits right
       // at the limit and would notice a comparison that is off by one.
       n.constant("c", f32({1, 2}, {2, 1}));
       n.constant("k", f32({1, 2, 3}, {1, 3}));
       n.binary("m", "add", "c", "k", {2, 3});
       n.binary("out", "add", "x", "m", {2, 3});
       n.outputs = {"out"};
       n.budget_left(23);  // the fold takes 24 bytes
     },
     false, {}},
    {"DivIsNotFolded", "const_unary_binary_optimization",
     [](Net& n) {
       n.input("x", {1});
       // Both operands are constant and the quotient would be 0.5, so nothing but the operator
       // itself keeps this node from folding. The row pins that div is outside the operators the
       // pass evaluates.
       n.constant("a", f32({1}));
       n.constant("b", f32({2}));
       n.binary("d", "div", "a", "b", {1});
       n.binary("out", "add", "x", "d", {1});
       n.outputs = {"out"};
     },
     false, {}},
    {"SqueezeAConstantOfElementwiseArithmetic", "squish_constants_optimization",
     [](Net& n) {
       // Three of the axes of k have length 1, so [4] broadcasts against the channels of x just as
       // [1, 1, 1, 4] did. The quantisation axis counts the axes of the constant and has to move
       // with them: axis 3 of the old shape is axis 0 of the new one. Left at 3 it would point
       // past the end of a one-dimensional constant.
       n.input("x", nhwc(1, 1, 4));
       n.constant("k", f32({1, 2, 3, 4}, {1, 1, 1, 4}), {quant_entry("quant_axis", int64_t{3})});
       n.binary("out", "mul", "x", "k", nhwc(1, 1, 4));
       n.outputs = {"out"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("k").output_shape(), (IntList{4}));
       EXPECT_EQ(n.t.at("k").shape(), (Shape{4}));
       EXPECT_EQ(n.at("k").get_int("quant_axis"), 0);
     }},
    {"NoSqueezeOfAConstantAConvAlsoReads", "squish_constants_optimization",
     [](Net& n) {
       // The mul on its own would allow the squeeze, as in the firing row above. But the constant
       // is one node with one shape for all its readers, so a squeeze made for the mul would also
       // take the four-dimensional filter away from the conv.
       n.input("x", nhwc(4, 4, 1));
       n.constant("k", f32({1, 2, 3}, {1, 1, 1, 3}));  // the conv's filter is no squeeze candidate
       n.conv("conv", "x", "k", "", nhwc(4, 4, 3));
       n.binary("out", "mul", "conv", "k", nhwc(4, 4, 3));
       n.outputs = {"out"};
     },
     false, {}},
    {"NoSqueezeOfAConstantAlongTheHeight", "squish_constants_optimization",
     [](Net& n) {
       n.input("x", nhwc(4, 4, 4));
       n.constant("k", f32({1, 2, 3, 4}, {1, 4, 1, 1}));  // as [4] it would scale the channels
       n.binary("out", "mul", "x", "k", nhwc(4, 4, 4));
       n.outputs = {"out"};
     },
     false, {}},
    {"NoSqueezeOfAConstantThatWidensLowerRankData", "squish_constants_optimization",
     [](Net& n) {
       n.input("x", {5, 3});
       n.constant("k", f32({1, 2, 3}, {1, 1, 1, 3}));  // as [3] the sum would be [5, 3]
       n.binary("out", "add", "x", "k", {1, 1, 5, 3});
       n.outputs = {"out"};
     },
     false, {}},
    {"NoSqueezeOfAScalarThatAScalarMeets", "squish_constants_optimization",
     [](Net& n) {
       n.input("x", {});
       n.constant("k", Tensor::from_vector<float>({-1.0F}, {}));  // as [1] the product would be [1]
       n.binary("out", "mul", "x", "k", {});
       n.outputs = {"out"};
     },
     false, {}},
    {"NoSqueezeOfAConstantThatIsAlsoAnOutput", "squish_constants_optimization",
     [](Net& n) {
       n.input("x", nhwc(1, 1, 4));
       n.constant("k", f32({1, 2, 3, 4}, {1, 1, 1, 4}));  // read as [1, 1, 1, 4] from the file
       n.binary("out", "mul", "x", "k", nhwc(1, 1, 4));
       n.outputs = {"out", "k"};
     },
     false, {}},
    {"NoSqueezeOfAConstantNothingReads", "squish_constants_optimization",
     [](Net& n) {
       // Here mul reads x twice and k hangs in the graph without a reader. The squeeze is
       // justified by the element-wise arithmetic that reads a constant, and with no reader there
       // is nothing to justify it.
       n.input("x", nhwc(1, 1, 4));
       n.constant("k", f32({1, 2, 3, 4}, {1, 1, 1, 4}));
       n.binary("out", "mul", "x", "x", nhwc(1, 1, 4));
       n.outputs = {"out"};
     },
     false, {}},
    {"NoSqueezeOfTwoWideAxes", "squish_constants_optimization",
     [](Net& n) {
       // Both axes of k are longer than 1, so there is no one-dimensional shape that holds its
       // four values and still broadcasts over [2, 2] in the same way.
       n.input("x", {2, 2});
       n.constant("k", f32({1, 2, 3, 4}, {2, 2}));
       n.binary("out", "add", "x", "k", {2, 2});
       n.outputs = {"out"};
     },
     false, {}},
};
// The first argument prefixes the names of the generated tests. GoogleTest needs it to differ
// between the instantiations of one suite, so a new table in this file needs a prefix of its own
// beside Constants, Split, Elementwise and the others.
INSTANTIATE_TEST_SUITE_P(Constants, PassCase, rows(kConstantCases), case_name);

// ---- Shared filters and biases ----

// x [4, 4, 2] -> conv [4, 4, 8] of a filter w [1, 1, 2, 8] stored in two panels of 4 (as a file
// converted with panel_shuffle holds it; the evaluator reads it from its panels) and a bias b.
void panelled_conv_net(Net& n) {
  // The network is left without outputs, because callers go on to add a second conv, a mul or a
  // batch norm and then name the outputs themselves. The filter has 8 output channels in panels of
  // 4; the panel entry on its node is what tells a reader how the values are laid out, so the
  // values and that entry must travel together.
  n.input("x", nhwc(4, 4, 2));
  n.constant("w", passes::to_panels(random_f32({1, 1, 2, 8}, 1), 4), {{"panel", int64_t{4}}});
  n.constant("b", random_f32({8}, 2));
  n.conv("conv", "x", "w", "b", nhwc(4, 4, 8));
}

// Two convs read the same filter w and the same bias b, which is the pattern both split passes
// look for. The quantised form adds what a bias copy is computed from: the scale of x, and one
// scale per output channel for the filter (axis 3) and for the bias (axis 0). The bias codes 100
// and 2000 at 0.05 and 0.1 stand for 5 and 200.
void two_convs_sharing(Net& n, bool quantised) {
  n.input("x", nhwc(1, 1, 2));
  NodeData wq, bq;
  if (quantised) {
    set_quant_key(n.g.node("x"), "quant_scale", f32({0.5}));
    wq = {quant_entry("quant_scale", f32({0.2, 0.4})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0}, {2})),
          quant_entry("quant_axis", int64_t{3})};
    bq = {quant_entry("quant_scale", f32({0.05, 0.1})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0}, {2})),
          quant_entry("quant_axis", int64_t{0})};
  }
  n.constant("w", quantised ? Tensor::from_vector<int8_t>({1, 2, 3, 4}, {1, 1, 2, 2}) : random_f32({1, 1, 2, 2}, 1), wq);
  n.constant("b", quantised ? Tensor::from_vector<int32_t>({100, 2000}, {2}) : random_f32({2}, 2), bq);
  n.conv("c1", "x", "w", "b", nhwc(1, 1, 2));
  n.conv("c2", "x", "w", "b", nhwc(1, 1, 2));
  n.constant("w_copy1", random_f32({1}, 3));  // a name the copies must avoid
  n.outputs = {"c1", "c2"};
}

const Case kSplitCases[] = {
    {"FilterCopiesSkipTakenNames", "shared_filter_split_optimization",
     [](Net& n) { two_convs_sharing(n, false); }, true,
     [](Net& n) {
       // The first conv keeps the original and the second gets the copy. The name w_copy1 is
       // already taken, so the numbering has to move on to 2 instead of overwriting that constant.
       // Separate memory matters because the point of the split is that one filter's values can
       // then change without changing the other's.
       EXPECT_EQ(n.at("c2").get_str("filter"), "w_copy2");
       EXPECT_EQ(n.g.successors("w"), (Names{"c1"}));
       EXPECT_FALSE(n.t.at("w_copy2").shares_memory(n.t.at("w")));
     }},
    {"QuantisedBiasCopyIsRequantised", "shared_bias_split_optimization",
     [](Net& n) {
       two_convs_sharing(n, true);
       set_quant_key(n.g.node("w"), "quant_scale", f32({0.2, 0.4}));
       // c2 reads another filter of scales [0.1, 0.05]: its bias scale is [0.05, 0.025].
       n.constant("w2", Tensor::from_vector<int8_t>({1, 2, 3, 4}, {1, 1, 2, 2}),
                  {quant_entry("quant_scale", f32({0.1, 0.05})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0}, {2})),
                   quant_entry("quant_axis", int64_t{3})});
       // The operand is changed with set_operand and not by setting the key on the node: the relu6
       // error test further down shows that a key set directly leaves the old edge in place, and
       // then edges and keys disagree.
       n.rw.set_operand("c2", "filter", "w2");
     },
     true,
     [](Net& n) {
       // No b_copy1 exists beforehand, so the first number is free. The scales are compared with a
       // tolerance because they are products of 32-bit floats, and 0.1 and 0.05 have no exact
       // binary form. The codes are compared exactly: they are rounded to integers. The last check
       // shows that b itself, still read by c1, keeps its codes.
       const std::string copy = n.at("c2").get_str("bias");
       EXPECT_EQ(copy, "b_copy1");
       const Doubles scale = n.at(copy).get_tensor("quant_scale").to_doubles();
       EXPECT_NEAR(scale[0], 0.05, 1e-7);
       EXPECT_NEAR(scale[1], 0.025, 1e-7);
       // 100 * 0.05 / 0.05 = 100; 2000 * 0.1 / 0.025 = 8000.
       EXPECT_EQ(n.t.at(copy).to_ints(), (std::vector<int64_t>{100, 8000}));
       EXPECT_EQ(n.t.at(copy).dtype(), DType::Int32);
       EXPECT_EQ(n.value("b"), (Doubles{100, 2000}));
     }},
    // (a copy that lost the panel size would be read in the logical order)
    {"APanelledFilterIsCopiedInItsPanels", "shared_filter_split_optimization",
     [](Net& n) {
       // The second conv gives the panelled filter another reader, so the pass has something to
       // split. The row then follows the filter name of c2 to its copy and checks the panel size
       // there, whatever that copy is called.
       panelled_conv_net(n);
       n.conv("c2", "x", "w", "b", nhwc(4, 4, 8));
       n.outputs = {"conv", "c2"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at(n.at("c2").get_str("filter")).get_int("panel"), 4); }},
    {"FilterCopiesPastTheBudgetStayShared", "shared_filter_split_optimization",
     [](Net& n) {
       two_convs_sharing(n, false);
       n.budget_left(15);  // one copy of 16 bytes
     },
     false, {}},
    {"AConstantAlsoReadByAnotherOpStaysShared", "shared_filter_split_optimization",
     [](Net& n) {
       // The relu makes w a constant with three readers, one of which is no convolution. The
       // expected result is that nothing is split at all, not even between the two convs.
       two_convs_sharing(n, false);
       n.unary("tap", "relu", "w", {1, 1, 2, 2});
     },
     false, {}},
    // A copy's bias scale is its input's scale times its filter's: without the input's, no copy.
    {"AQuantisedBiasWhoseInputHasNoScaleStaysShared", "shared_bias_split_optimization",
     [](Net& n) {
       two_convs_sharing(n, true);
       erase_quant_key(n.g.node("x"), "quant_scale");
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Split, PassCase, rows(kSplitCases), case_name);

// ---- Element-wise patterns ----

NodeData quantised_scalar(double scale, int64_t zero) {
  // The real value of a code is (code - zero) * scale. The rows below rely on it: code 130 at
  // scale 0.05 and zero point 10 is 6, so it makes a relu6, whereas a stored 6 at 0.05 and zero
  // point 0 is just 0.3 and must not. Only the quantisation entries are returned; the code itself
  // is in the tensor given to the constant.
  return {quant_entry("quant_scale", f32({scale})), quant_entry("zero_point", Tensor::from_vector<int64_t>({zero}, {1}))};
}

// The sigmoid behind the min gives the min a reader and keeps it from being a graph output, so a
// fold has to redirect that reader to the relu. Callers that test outputs replace the list
// afterwards. The limit and its quantisation are parameters because the pass has to judge the
// limit by its real value.
void relu_min(Net& n, Tensor six, NodeData q = {}) {
  n.input("x", {4});
  n.unary("relu", "relu", "x", {4});
  n.constant("six", std::move(six), q);
  n.binary("min", "min", "relu", "six", {4});
  n.unary("out", "sigmoid", "min", {4});
  n.outputs = {"out"};
}

// int8 codes of `scale` (zero point 0).
NodeData int8_codes(const char* op, IntList shape, double scale) {
  // The node comes back without operands; the caller sets x, and y where there is one, before
  // adding it to the graph. An operand left unset would give a node that reads nothing.
  NodeData d{{"op", S(op)}, {"output_shape", shape}, {"datatype", DType::Int8}};
  d.update(quantised_scalar(scale, 0));
  set_quant_key(d, "quant_axis", int64_t{0});
  return d;
}

// x (int8 at 0.1) -> relu (at 0.1) -> min with 6, its codes at `scale`.
void quantised_relu_min(Net& n, double scale) {
  n.node("x", int8_codes("external", {8}, 0.1));
  NodeData relu = int8_codes("relu", {8}, 0.1);
  relu.set("x", S("x"));
  n.node("relu", std::move(relu));
  // The limit stays a plain float while the nodes around it hold int8 codes, so the scale of the
  // min's own output is the one thing that differs between the row that folds and the row that
  // stays.
  n.constant("six", f32({6}));
  NodeData min = int8_codes("min", {8}, scale);
  min.set("x", S("relu"));
  min.set("y", S("six"));
  n.node("min", std::move(min));
  n.outputs = {"min"};
}

// x (int8 at 0.1) -> max with 0.25, its codes at `scale` -> rsqrt.
void quantised_max_rsqrt(Net& n, double scale) {
  // As in the relu case above, just the scale of the max varies between the callers. At 0.1 it
  // equals that of x and the rsqrt can read x directly; at 0.05 the same code would stand for half
  // the value.
  n.node("x", int8_codes("external", {8}, 0.1));
  n.constant("eps", f32({0.25}));
  NodeData max = int8_codes("max", {8}, scale);
  max.set("x", S("x"));
  max.set("y", S("eps"));
  n.node("max", std::move(max));
  n.unary("r", "rsqrt", "max", {8});
  n.outputs = {"r"};
}

// Rows of this table that must not fire differ from a firing row in one point where possible, so a
// failure points at one guard. Where a negative row also calls expect_decided_by, it names the
// step and the condition that has to be the one declining: without that, the row would still pass
// if some unrelated condition had stopped the fold first.
const Case kElementwiseCases[] = {
    {"ZeroSlopesMakeARelu", "prelu_to_relu_optimization",
     [](Net& n) {
       // A prelu passes positive values on and multiplies negative ones by the slope, so with
       // slopes of 0 it gives what a relu gives. The node keeps its name p, being the graph
       // output, and changes its operator in place; the slopes lose their last reader and leave
       // the graph.
       n.input("x", {3});
       n.constant("a", f32({0, 0, 0}));
       n.node("p", {{"op", S("prelu")}, {"x", S("x")}, {"scales", S("a")}, {"output_shape", IntList{3}}});
       n.outputs = {"p"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "p:relu"}));
       EXPECT_FALSE(n.at("p").contains("scales"));
     }},
    {"QuantisedSlopesAreComparedDequantised", "prelu_to_relu_optimization",
     [](Net& n) {
       // The stored slopes are zeros, yet they stand for (0 + 5) * 0.1 = 0.5. A test on the raw
       // codes would turn this prelu into a relu and lose the negative half of its output.
       n.input("x", {2});
       n.constant("a", Tensor::from_vector<int8_t>({0, 0}, {2}), quantised_scalar(0.1, -5));  // real 0.5
       n.node("p", {{"op", S("prelu")}, {"x", S("x")}, {"scales", S("a")}, {"output_shape", IntList{2}}});
       n.outputs = {"p"};
     },
     false, {}},
    // -0 where a relu gives +0: a division by it gives the other infinity (which the reference
    // evaluator does not compare)
    {"ZeroSlopesWhoseZerosADivisionTakesStay", "prelu_to_relu_optimization",
     [](Net& n) {
       n.input("x", {3});
       n.constant("a", f32({0, 0, 0}));
       n.node("p", {{"op", S("prelu")}, {"x", S("x")}, {"scales", S("a")}, {"output_shape", IntList{3}}});
       n.constant("one", f32({1, 1, 1}));
       n.binary("d", "div", "one", "p", {3});
       n.outputs = {"d"};
     },
     false, [](Net&) { expect_decided_by("pipeline:prelu_to_relu_optimization", "zero_sign_unread"); }, "",
     {.evaluates = false}},
    {"ReluMinSixIsRelu6", "relu6_optimization", [](Net& n) { relu_min(n, f32({6})); }, true,
     [](Net& n) {
       // The relu is the node that survives, under its own name, because the min is not an output
       // here. The pair in relabeled gives the name that went away first and then the node that
       // now yields its values.
       EXPECT_EQ(n.ops(), (Names{"x:external", "relu:relu6", "out:sigmoid"}));
       EXPECT_EQ(n.relabeled, (Pairs{{"min", "relu"}}));
     }},
    {"QuantisedSixIsItsRealValue", "relu6_optimization",
     [](Net& n) { relu_min(n, Tensor::from_vector<uint8_t>({130}, {1}), quantised_scalar(0.05, 10)); }, true,
     [](Net& n) { EXPECT_EQ(n.at("relu").op(), "relu6"); }},
    {"StoredSixOfAnotherRealValue", "relu6_optimization",
     [](Net& n) { relu_min(n, Tensor::from_vector<uint8_t>({6}, {1}), quantised_scalar(0.05, 0)); }, false, {}},
    {"MinAsGraphOutputNamesTheRelu6", "relu6_optimization",
     [](Net& n) {
       // An output has to keep its name, since that is how its value is asked for. So the
       // surviving relu6 is called min here, and the reader behind it goes on naming min, in
       // contrast to the first relu6 row where relu is the name that stays.
       relu_min(n, f32({6}));
       n.outputs = {"out", "min"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("min").op(), "relu6");
       EXPECT_FALSE(n.g.has_node("relu"));
       EXPECT_EQ(n.at("out").get_str("x"), "min");
     }},
    {"ReluAsGraphOutputIsNotRetyped", "relu6_optimization",
     [](Net& n) {
       // Whoever reads the output relu expects its unclipped values: for an input of 7 that is 7,
       // while a relu6 in its place would give 6.
       relu_min(n, f32({6}));
       n.outputs = {"out", "relu"};
     },
     false, {}},
    {"SixOfShape1x1DoesNotMatch", "relu6_optimization", [](Net& n) { relu_min(n, f32({6}, {1, 1})); }, false, {}},
    // (no importer writes a min: the fold is checked here by value, on values that reach the clip)
    {"Relu6ClipsWhatTheMinClipped", "relu6_optimization",
     [](Net& n) {
       // The multiplication by 20 is needed for the row to prove something. Inputs between -1 and
       // 1 would stay far below 6, and a relu and a relu6 would agree on them whether or not the
       // fold was right.
       n.input("x", {8});
       n.constant("span", f32({20}));
       n.binary("wide", "mul", "x", "span", {8});  // [-20, 20]
       n.unary("relu", "relu", "wide", {8});
       n.constant("six", f32({6}));
       n.binary("min", "min", "relu", "six", {8});
       n.outputs = {"min"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("min").op(), "relu6"); }},
    // A min quantised otherwise than the relu re-rounds it, and saturates at its own range (2.54
    // here): the relu6 would keep the relu's codes where the min's were.
    {"MinOfAnotherQuantisationStays", "relu6_optimization",
     [](Net& n) { quantised_relu_min(n, 0.02); }, false,
     [](Net&) { expect_decided_by("pipeline:relu6_optimization", "same_quantisation"); }},
    {"MinOfTheReluQuantisationFolds", "relu6_optimization", [](Net& n) { quantised_relu_min(n, 0.1); }, true,
     [](Net& n) { EXPECT_EQ(n.ops(), (Names{"x:external", "min:relu6"})); }},
    {"MaxEpsilonBecomesTheRsqrtEpsilon", "rsqrt_eps_optimization",
     [](Net& n) {
       // The rsqrt already bounds its operand from below by its epsilon, so max(x, 0.001) followed
       // by rsqrt is the same as one rsqrt of x with an epsilon of 0.001. The epsilon is checked
       // with a tolerance because the constant was a 32-bit float, which misses 0.001 by about
       // 5e-11.
       n.input("x", {3});
       n.constant("eps", f32({1e-3}));
       n.binary("max", "max", "x", "eps", {3});
       n.unary("r", "rsqrt", "max", {3});
       n.outputs = {"r"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "r:rsqrt"}));
       EXPECT_NEAR(n.at("r").get_float("epsilon"), 1e-3, 1e-9);
       EXPECT_EQ(n.at("r").get_str("x"), "x");
     }},
    // (no importer writes a max either: half the inputs lie below the guard, which must hold them)
    {"EpsilonGuardsWhatTheMaxGuarded", "rsqrt_eps_optimization",
     [](Net& n) {
       // For an x of 0.04 the max gives 0.25 and the rsqrt 2; without the guard it would be 5. The
       // comparison with the unfused graph therefore fails if the epsilon is dropped in the fold.
       n.input("x", {8});
       n.constant("eps", f32({0.25}));
       n.binary("max", "max", "x", "eps", {8});
       n.unary("r", "rsqrt", "max", {8});
       n.outputs = {"r"};
     },
     true, {}},
    // The rsqrt would read x's codes where it read the max's, of another scale.
    {"MaxOfAnotherQuantisationStays", "rsqrt_eps_optimization",
     [](Net& n) { quantised_max_rsqrt(n, 0.05); }, false,
     [](Net&) { expect_decided_by("pipeline:rsqrt_eps_optimization", "same_quantisation"); }},
    {"MaxOfTheInputQuantisationFolds", "rsqrt_eps_optimization", [](Net& n) { quantised_max_rsqrt(n, 0.1); }, true,
     [](Net& n) { EXPECT_EQ(n.at("r").get_str("x"), "x"); }},
    {"MaxThatIsAGraphOutputStays", "rsqrt_eps_optimization",
     [](Net& n) {
       // The fold removes the max node, but here its values are asked for by name. This differs
       // from the firing row in the list of outputs alone.
       n.input("x", {3});
       n.constant("eps", f32({1e-3}));
       n.binary("max", "max", "x", "eps", {3});
       n.unary("r", "rsqrt", "max", {3});
       n.outputs = {"r", "max"};
     },
     false, {}},
    {"PowOfTwoIsASquare", "pow_to_mult_optimization",
     [](Net& n) {
       n.input("x", {3});
       // Code 12 at scale 0.25 and zero point 4 stands for (12 - 4) * 0.25 = 2, so the exponent is
       // recognised by its real value and not by the stored 12.
       n.constant("two", Tensor::from_vector<int8_t>({12}, {1}), quantised_scalar(0.25, 4));
       n.binary("p", "pow", "x", "two", {3});
       n.outputs = {"p"};
     },
     true,
     [](Net& n) {
       // The multiplication reads x as both operands, yet x appears once among its predecessors:
       // two keys that name the same node share one edge. The exponent has no reader left and is
       // gone.
       EXPECT_EQ(n.ops(), (Names{"x:external", "p:mul"}));
       EXPECT_EQ(n.at("p").get_str("y"), "x");
       EXPECT_EQ(n.g.predecessors("p"), (Names{"x"}));
     }},
    {"PowOfThreeStays", "pow_to_mult_optimization",
     [](Net& n) {
       // A cube is no product of x with itself, so the exponent is what stops the rewrite here;
       // the shapes are those of the firing row.
       n.input("x", {3});
       n.constant("three", f32({3}));
       n.binary("p", "pow", "x", "three", {3});
       n.outputs = {"p"};
     },
     false, {}},
    // x [] squared by [2] gives [1]: x * x would be of shape [].
    {"SquareWidenedByItsExponentStays", "pow_to_mult_optimization",
     [](Net& n) {
       n.input("x", {});
       n.constant("two", f32({2}));
       n.binary("p", "pow", "x", "two", {1});
       n.outputs = {"p"};
     },
     false, [](Net&) { expect_decided_by("pipeline:pow_to_mult_optimization", "square"); }},
};
INSTANTIATE_TEST_SUITE_P(Elementwise, PassCase, rows(kElementwiseCases), case_name);

// The copy's codes are the bias codes divided by the copy's scale. With 1.0 for the bias and 0.5 *
// 0.001 = 0.0005 for c2, 2147483000 becomes about 4.3e12, far outside 32 bits. It has to stop at
// the limits of the type and not wrap round. The starting codes lie a little inside those limits,
// so codes merely copied over would be told apart from saturated ones.
TEST(SharedBiasSplit, ARequantisedCopySaturatesToInt32) {
  Net n;
  two_convs_sharing(n, true);
  n.t.set("b", Tensor::from_vector<int32_t>({-2147483000, 2147483000}, {2}));
  set_quant_key(n.g.node("b"), "quant_scale", f32({1.0, 1.0}));
  set_quant_key(n.g.node("w"), "quant_scale", f32({0.001, 0.001}));  // c2's bias scale 0.0005: far beyond int32
  n.run("shared_bias_split_optimization");
  EXPECT_EQ(n.t.at("b_copy1").to_ints(), (std::vector<int64_t>{-2147483648, 2147483647}));
  EXPECT_EQ(n.t.at("b").to_ints(), (std::vector<int64_t>{-2147483000, 2147483000}));
}

// The scale of a layer's bias is its input's scale times its filter's; each is one value or one
// per output channel. Any other shape is refused, naming the layer, before the product (a column
// times a row of scales is their product's size) and before the graph changes.
struct ScaleShapeRow {
  const char* name;
  const char* pass;
  std::function<void(Net&)> build;
  // This is compared as a whole, not by a part of it, so a row fixes which layer and which operand
  // are named, the shape that was found and the channel count that was wanted. Rewording a message
  // in the pass means changing it here too.
  const char* message;
};

// The two scales are passed in so that callers can give them shapes that do not fit the conv's 2
// output channels. The filter and its zero points stay regular, which leaves the scale as the sole
// reason for a refusal. The bias entry holds the number 0.0 and not the name of a constant, so the
// zero bias pass has work to do.
void quantised_conv_without_bias(Net& n, Tensor x_scale, Tensor w_scale) {
  n.input("x", nhwc(1, 1, 2));
  set_quant_key(n.g.node("x"), "quant_scale", std::move(x_scale));
  n.constant("w", Tensor::from_vector<int8_t>({1, 2, 3, 4}, {1, 1, 2, 2}),
             {quant_entry("quant_scale", std::move(w_scale)), quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0}, {2})),
              quant_entry("quant_axis", int64_t{3})});
  n.conv("conv", "x", "w", "", nhwc(1, 1, 2), 1, {{"datatype", DType::Int8}, {"bias", 0.0}});
  n.outputs = {"conv"};
}

// The rows cover three ways to be wrong. A column [3, 1] times a row [2] would multiply out to [3,
// 2], six scales for two channels. Three filter scales do not match two channels. And [1, 2] holds
// the right number of values but in two dimensions, which is refused as well: the shape is judged,
// not the count.
const ScaleShapeRow kScaleShapeRows[] = {
    {"ZeroBiasOfAColumnOfInputScales", "conv_add_zero_bias",
     [](Net& n) { quantised_conv_without_bias(n, f32({0.5, 0.5, 0.5}, {3, 1}), f32({0.1, 0.2})); },
     "layer 'conv': the scale of its input 'x' of shape [3, 1] is neither a single value nor one per channel of 2"},
    {"ZeroBiasOfFilterScalesOfAnotherCount", "conv_add_zero_bias",
     [](Net& n) { quantised_conv_without_bias(n, f32({0.5}), f32({0.1, 0.2, 0.3})); },
     "layer 'conv': the scale of its filter 'w' of shape [3] is neither a single value nor one per channel of 2"},
    {"SharedBiasCopyOfARowOfFilterScales", "shared_bias_split_optimization",
     [](Net& n) {
       two_convs_sharing(n, true);
       set_quant_key(n.g.node("w"), "quant_scale", f32({0.2, 0.4}, {1, 2}));
     },
     "layer 'c2': the scale of its filter 'w' of shape [1, 2] is neither a single value nor one per channel of 2"},
};

TEST(ScaleShapes, AScaleOfAnotherShapeIsRefusedNamingTheLayerBeforeAnyChange) {
  for (const auto& row : kScaleShapeRows) {
    SCOPED_TRACE(row.name);
    Net n;
    row.build(n);
    // The snapshot covers the nodes and the constant values. Comparing it after the exception
    // shows that the pass checked the scales before it touched anything, so a refused conversion
    // leaves no half-changed graph behind.
    const std::string before = snapshot(n.g, &n.t);
    try {
      n.run(row.pass);
      // ADD_FAILURE records the failure and carries on, whereas FAIL would return from the test
      // and skip both the snapshot comparison of this row and the rows after it. An exception of
      // another type is not caught here and fails the test.
      ADD_FAILURE() << "the pass multiplied the scales out";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
    EXPECT_EQ(snapshot(n.g, &n.t), before);
  }
}

// Most budget rows expect a pass to leave an optional fold undone and say nothing. The zero bias
// has no such way out, so running short is an error the user has to see. Three channels of 4 bytes
// need 12, one more than is left. The message is checked up to the total budget, whose value the
// test does not fix.
TEST(PassBudget, DataALayerCannotDoWithoutIsRefusedPastTheBudgetNamingIt) {
  Net n;
  conv_net(n, "");
  n.outputs = {"conv"};
  n.budget_left(11);  // the zero bias takes 12 bytes
  const std::string before = snapshot(n.g, &n.t);
  try {
    n.run("conv_add_zero_bias");
    FAIL() << "a bias past the budget was made";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("the zero bias of 'conv' of shape [3] would pass the conversion's "
                                                "memory budget (11 of "));
  }
  EXPECT_EQ(snapshot(n.g, &n.t), before);
}

// The 9 floats of the network take 36 bytes, and the budget is a multiple of that plus a fixed
// allowance. The second check compares addresses: later calls have to return the same budget,
// because a freshly sized one would forget what earlier folds had already taken from it.
TEST(PassBudget, AContextWithoutOneSizesItFromItsValuesOnce) {
  Net n;
  conv_net(n);  // 6 + 3 floats
  auto c = n.ctx();
  ValueBudget& b = passes::budget(c);
  EXPECT_EQ(b.size(), kBudgetFactor * 36 + kBudgetAllowance);
  EXPECT_EQ(&passes::budget(c), &b);
}

TEST(Relu6, AMinThatDoesNotNameTheReluIsAnError) {
  Net n;
  relu_min(n, f32({6}));
  // After this, both operands of the min name the constant, while the graph still has the edge
  // from the relu. The extra entry set next mentions the relu under a key that is no operand, so
  // the error also has to come when the name occurs somewhere in the node but not as x or y.
  n.g.node("min").set("x", S("six"));  // the edge relu -> min stays, the keys disagree with it
  n.g.node("min").set("note", S("relu"));
  auto c = n.ctx();
  try {
    driver::run_pass("relu6_optimization", c);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node relu does not exist as an input to the min node min");
  }
}

// ---- Convolution biases and folds ----

const Case kConvCases[] = {
    {"ZeroBiasForAFloatConv", "conv_add_zero_bias", [](Net& n) { conv_net(n, ""); n.outputs = {"conv"}; }, true,
     [](Net& n) {
       // The bias is sized by the output channels, 3 here, and its name is derived from the
       // conv's. The shape is checked on the node as well as through the values, since the two are
       // stored apart and have to agree.
       EXPECT_EQ(n.at("conv").get_str("bias"), "conv_zero_bias");
       EXPECT_EQ(n.value("conv_zero_bias"), (Doubles{0, 0, 0}));
       EXPECT_EQ(n.at("conv_zero_bias").get_ints("shape"), (IntList{3}));
     }},
    {"ZeroBiasOfAnInt8ConvAtInputTimesFilterScale", "conv_add_zero_bias",
     [](Net& n) {
       // A bias is added to products of input and filter codes, so its scale is the product of
       // theirs: 0.5 * 0.1 = 0.05 and 0.5 * 0.2 = 0.1, one per channel along axis 0. The values
       // are held in 32 bits although the datatype on the node says Int8 like the conv's; code
       // that reads this bias must take the width from the tensor.
       n.input("x", nhwc(1, 1, 2));
       set_quant_key(n.g.node("x"), "quant_scale", f32({0.5}));
       n.constant("w", Tensor::from_vector<int8_t>({1, 2, 3, 4}, {1, 1, 2, 2}),
                  {quant_entry("quant_scale", f32({0.1, 0.2})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0}, {2})),
                   quant_entry("quant_axis", int64_t{3})});
       n.conv("conv", "x", "w", "", nhwc(1, 1, 2), 1, {{"datatype", DType::Int8}, {"bias", 0.0}});
       n.outputs = {"conv"};
     },
     true,
     [](Net& n) {
       const NodeData& b = n.at("conv_zero_bias");
       EXPECT_EQ(b.get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(n.t.at("conv_zero_bias").dtype(), DType::Int32);
       EXPECT_NEAR(b.get_tensor("quant_scale").to_doubles()[1], 0.1, 1e-7);
       EXPECT_EQ(b.get_tensor("zero_point").to_ints(), (std::vector<int64_t>{0, 0}));
       EXPECT_EQ(b.get_int("quant_axis"), 0);
     }},
    {"ANamedBiasIsKept", "conv_add_zero_bias",
     [](Net& n) {
       conv_net(n);
       n.outputs = {"conv"};
     },
     false, {}},
    // (an output of no shape has no channel count to size a bias by)
    {"AConvOfNoOutputShapeGetsNoBias", "conv_add_zero_bias",
     [](Net& n) {
       conv_net(n, "");
       n.g.node("conv").set("output_shape", IntList{});
       n.outputs = {"conv"};
     },
     false, [](Net&) { expect_decided_by("pipeline:conv_add_zero_bias", "channel_count"); }, "", {.evaluates = false}},
    {"MulFoldScalesFilterAndBias", "conv_mul_fold_optimization",
     [](Net& n) {
       // Multiplying a conv's output per channel equals multiplying its filter and its bias by the
       // same factors: (w * x + b) * m = (w * m) * x + b * m. Scaling just the filter would leave
       // the bias wrong, which the comparison on random input would show. Nothing is expected in
       // relabeled here, unlike in the add fold further down.
       conv_net(n);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.unary("out", "relu", "mul", nhwc(4, 4, 3));
       n.outputs = {"out"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "w:constant", "b:constant", "conv:conv", "out:relu"}));
       EXPECT_THAT(n.relabeled, IsEmpty());
     }},
    {"MulFoldIntoADepthwiseConvAsGraphOutput", "conv_mul_fold_optimization",
     [](Net& n) {
       // Two things differ from the plain row: the factors are the left operand of the mul, and
       // they come as [1, 1, 1, 3] instead of [3]. In a depthwise filter the channels also lie
       // along another axis than in an ordinary one, so the factors have to be applied there.
       depthwise_net(n);
       n.constant("m", random_f32({1, 1, 1, 3}, 5));
       n.binary("mul", "mul", "m", "conv", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("mul").op(), "conv"); }},
    {"MulByOneValueScalesEveryChannel", "conv_mul_fold_optimization",
     [](Net& n) {
       conv_net(n);
       n.constant("m", f32({2.5}));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     true, {}},
    {"SharedBiasIsCopiedNotChanged", "conv_mul_fold_optimization",
     [](Net& n) {
       // The bias has a second reader that must go on seeing the unscaled values. The fold still
       // goes ahead, but the scaled bias has to be a constant of its own, and the old b is left
       // with other as its one reader.
       conv_net(n);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.unary("other", "relu", "b", {3});
       n.outputs = {"mul", "other"};
     },
     true,
     [](Net& n) {
       EXPECT_NE(n.at("mul").get_str("bias"), "b");
       EXPECT_EQ(n.g.successors("b"), (Names{"other"}));
     }},
    // The factors scale the filter's channels, not the columns of its panels.
    {"MulFoldIntoAFilterStoredInPanels", "conv_mul_fold_optimization",
     [](Net& n) {
       panelled_conv_net(n);
       n.constant("m", random_f32({8}, 5, 0.5, 2));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 8));
       n.outputs = {"mul"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("w").get_int("panel"), 4); }},
    {"MulFoldPastTheBudgetStays", "conv_mul_fold_optimization",
     [](Net& n) {
       conv_net(n);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
       n.budget_left(64);
     },
     false, {}},
    {"MulNotPerChannel", "conv_mul_fold_optimization",
     [](Net& n) {
       // These factors vary with the position as well as the channel. A filter is shared by all
       // positions, so no change to it could give the same result.
       conv_net(n);
       n.constant("m", random_f32({4, 4, 3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     false, {}},
    {"MulIntoAGroupedConvWhoseColumnsAreNoChannels", "conv_mul_fold_optimization",
     [](Net& n) {
       // There are 4 output channels and 4 factors, but the last axis of the filter has length 2,
       // because each column serves both groups. Scaling a column would scale two output channels
       // by one factor.
       n.input("x", nhwc(4, 4, 4));
       n.constant("w", random_f32({1, 1, 4, 2}, 1));  // 2 groups of 2 inputs; not [H, W, C, 1]
       n.constant("b", random_f32({4}, 2));
       n.conv("conv", "x", "w", "b", nhwc(4, 4, 4), 2);
       n.constant("m", random_f32({4}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 4));
       n.outputs = {"mul"};
     },
     false, {}},
    {"MulIntoAQuantisedConv", "conv_mul_fold_optimization",
     [](Net& n) {
       // Only the datatype differs from the firing row. With integer codes the factors would have
       // to go into the scales or be rounded into the codes, so the float fold does not apply.
       conv_net(n);
       n.g.node("conv").set("datatype", DType::Int8);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     false, {}},
    {"MulWhenTheConvHasTwoReaders", "conv_mul_fold_optimization",
     [](Net& n) {
       // The tap reads the conv before the multiplication. If the factors went into the filter, it
       // would receive scaled values.
       conv_net(n);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.unary("tap", "relu", "conv", nhwc(4, 4, 3));
       n.outputs = {"mul", "tap"};
     },
     false, {}},
    {"MulWhenTheConvIsAGraphOutput", "conv_mul_fold_optimization",
     [](Net& n) {
       conv_net(n);
       n.constant("m", random_f32({3}, 5));
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul", "conv"};
     },
     false, {}},
    {"MulAfterAFusedRelu", "conv_mul_fold_optimization",
     [](Net& n) {
       // The conv already applies a relu, and the order of relu and factor matters once a factor
       // is negative. For z = 1 and m = -2 the graph gives relu(1) * -2 = -2, while a fold into
       // the filter would give relu(-2) = 0.
       conv_net(n);
       n.g.node("conv").set("activation", S("relu"));
       n.constant("m", f32({-2, 0.5, -1}));  // relu(z) * m is not relu(z * m)
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     false, {}},
    {"MulByANonConstant", "conv_mul_fold_optimization",
     [](Net& n) {
       // The factors arrive at run time, so there is nothing to multiply into the filter now. Both
       // external nodes are listed as inputs, so m is fed like x.
       conv_net(n);
       n.input("m", {3});
       n.inputs = {"x", "m"};
       n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
       n.outputs = {"mul"};
     },
     false, {}},
    {"AddFoldsIntoTheBias", "conv_add_bias_optimization",
     [](Net& n) {
       // The constant is the left operand of the add, so the pass has to find the conv on either
       // side. Adding a value per channel to the output is the same as adding it to the bias, and
       // the filter is not touched.
       conv_net(n);
       n.constant("a", random_f32({3}, 6));
       n.binary("add", "add", "a", "conv", nhwc(4, 4, 3));
       n.unary("out", "relu", "add", nhwc(4, 4, 3));
       n.outputs = {"out"};
     },
     true, [](Net& n) { EXPECT_EQ(n.relabeled, (Pairs{{"add", "conv"}})); }},
    {"AddOfANonChannelConstant", "conv_add_bias_optimization",
     [](Net& n) {
       // The addend differs from row to row of the image, while a bias holds a single value per
       // channel for all positions.
       conv_net(n);
       n.constant("a", random_f32({4, 1, 3}, 6));
       n.binary("add", "add", "conv", "a", nhwc(4, 4, 3));
       n.outputs = {"add"};
     },
     false, {}},
    {"AddAfterAFusedRelu6", "conv_add_bias_optimization",
     [](Net& n) {
       // The clip comes before the addition here. For z = 5 and a = 2 the graph gives relu6(5) + 2
       // = 7, whereas with the 2 in the bias it would be relu6(7) = 6.
       depthwise_net(n);
       n.g.node("conv").set("activation", S("relu6"));
       n.constant("a", random_f32({3}, 6));
       n.binary("add", "add", "conv", "a", nhwc(4, 4, 3));
       n.outputs = {"add"};
     },
     false, {}},
    {"AddToAQuantisedConv", "conv_add_bias_optimization",
     [](Net& n) {
       conv_net(n);
       n.g.node("conv").set("datatype", DType::UInt8);
       n.constant("a", random_f32({3}, 6));
       n.binary("add", "add", "conv", "a", nhwc(4, 4, 3));
       n.outputs = {"add"};
     },
     false, {}},
    {"BatchNormFoldsIntoConvWithItsBias", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       // With its parameters constant, batch normalisation is one factor and one offset per
       // channel, so it can go into the filter and the bias like a mul followed by an add. The
       // existing bias has to be scaled too, before the offset is added to it.
       conv_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.outputs = {"bn"};
     },
     true,
     [](Net& n) {
       // The pair in relabeled says that the values of bn now come from conv, but the node is then
       // found under the name bn, because that is the graph output. So relabeled records the step
       // of the pass and not the final name; look a node up by its output name in such a case.
       EXPECT_EQ(n.at("bn").op(), "conv");
       EXPECT_FALSE(n.g.has_node("conv"));
       EXPECT_FALSE(n.g.has_node("bn_mean"));
       EXPECT_EQ(n.relabeled, (Pairs{{"bn", "conv"}}));
     }},
    {"BatchNormFoldsIntoDepthwiseConv", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       depthwise_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.unary("out", "relu", "bn", nhwc(4, 4, 3));
       n.outputs = {"out"};
     },
     true, {}},
    {"BatchNormParameterReadElsewhereStays", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       // A second reader of a parameter does not block the fold, since the parameter is read and
       // not changed. It just has to survive the clean-up: bn_offset stays in the graph for other,
       // and its edge to the batch norm is gone.
       conv_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.unary("other", "relu", "bn_offset", {3});
       n.outputs = {"bn", "other"};
     },
     true, [](Net& n) { EXPECT_EQ(n.g.successors("bn_offset"), (Names{"other"})); }},
    {"BatchNormFoldsIntoAFilterStoredInPanels", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       panelled_conv_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 8), 8, 10);
       n.outputs = {"bn"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("w").get_int("panel"), 4); }},
    {"BatchNormAfterANonSquareOutput", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       // The output is 4 high and 2 wide, where the firing rows have 4 by 4. The filter, bias and
       // parameters are otherwise of the usual form, so the row pins the shape as what keeps this
       // batch norm in place.
       n.input("x", nhwc(4, 2, 2));
       n.constant("w", random_f32({1, 1, 2, 3}, 1));
       n.constant("b", random_f32({3}, 2));
       n.conv("conv", "x", "w", "b", nhwc(4, 2, 3));
       n.bn("bn", "conv", nhwc(4, 2, 3), 3, 10);
       n.outputs = {"bn"};
     },
     false, {}},
    {"BatchNormAfterAConvWithTwoReaders", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       conv_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.unary("tap", "relu", "conv", nhwc(4, 4, 3));
       n.outputs = {"bn", "tap"};
     },
     false, {}},
    {"BatchNormAfterAFusedRelu", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       // The relu runs before the normalisation here. Folding would run it afterwards, and
       // subtracting a mean or scaling by a negative factor first changes which values it cuts
       // off.
       conv_net(n);
       n.g.node("conv").set("activation", S("relu"));
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.outputs = {"bn"};
     },
     false, {}},
    {"BatchNormAfterAQuantisedConv", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       conv_net(n);
       n.g.node("conv").set("datatype", DType::Int8);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.outputs = {"bn"};
     },
     false, {}},
    {"BatchNormAfterAConvWithASharedFilter", "conv_batchnorm_folding_optimization",
     [](Net& n) {
       // The relu reads the filter itself, so scaling it in place would change that output.
       // Compare the shared bias of the mul fold, which is copied: here a shared filter stops the
       // fold.
       conv_net(n);
       n.bn("bn", "conv", nhwc(4, 4, 3), 3, 10);
       n.unary("tap", "relu", "w", {1, 1, 2, 3});
       n.outputs = {"bn", "tap"};
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Conv, PassCase, rows(kConvCases), case_name);

// ---- Batch normalisation elsewhere ----

void matmul_bn_net(Net& n) {
  // The batch norm wants four dimensions, so the [2, 3] product is reshaped to [2, 1, 1, 3] and
  // back again around it. The pass has to recognise the whole chain of matmul, reshape, batch norm
  // and reshape; the rows below break it at one point at a time. The 3 columns of B are the
  // channels, so a factor per channel scales a column.
  n.input("x", {2, 4});
  n.constant("B", random_f32({4, 3}, 1));
  n.node("mm", {{"op", S("matmul")}, {"A", S("x")}, {"B", S("B")}, {"transposeA", false}, {"transposeB", false},
                {"output_shape", IntList{2, 3}}, {"datatype", DType::Float32}});
  n.node("r1", {{"op", S("reshape")}, {"input", S("mm")}, {"shape", IntList{2, 1, 1, 3}},
                {"output_shape", IntList{2, 1, 1, 3}}});
  n.bn("bn", "r1", {2, 1, 1, 3}, 3, 20);
  n.node("r2", {{"op", S("reshape")}, {"input", S("bn")}, {"shape", IntList{2, 3}}, {"output_shape", IntList{2, 3}}});
  n.outputs = {"r2"};
}

const Case kBatchNormCases[] = {
    {"MatmulBatchNormBecomesWeightsAndBias", "matmul_batchnorm_folding_optimization", matmul_bn_net, true,
     [](Net& n) {
       // The normalisation has become scaled weights B followed by an addition of mm_bias. The
       // addition takes over the node r2, because that name is the graph output, and so it must
       // drop the shape entry that belonged to the reshape.
       EXPECT_EQ(n.ops(), (Names{"x:external", "B:constant", "mm:matmul", "r2:add", "mm_bias:constant"}));
       EXPECT_FALSE(n.at("r2").contains("shape"));
     }},
    {"MatmulBatchNormWithAGraphOutputInside", "matmul_batchnorm_folding_optimization",
     [](Net& n) {
       matmul_bn_net(n);
       n.outputs = {"r2", "bn"};
     },
     false, {}},
    {"MatmulBatchNormWithTransposedWeights", "matmul_batchnorm_folding_optimization",
     [](Net& n) {
       // The new value of B is [3, 4], so the product still has the shape [2, 3] and the graph
       // stays valid; what changes is that the channels now lie along the rows of B. Factors laid
       // over its columns would scale the wrong values, and with 4 columns there would not even be
       // enough of them.
       matmul_bn_net(n);
       n.g.node("mm").set("transposeB", true);
       n.rw.set_value("B", random_f32({3, 4}, 1));
     },
     false, {}},
    {"MatmulBatchNormWithASecondReaderInside", "matmul_batchnorm_folding_optimization",
     [](Net& n) {
       // The tap reads the product before it is normalised. Folding the factors into B would
       // change what it sees and would remove the reshape it reads.
       matmul_bn_net(n);
       n.unary("tap", "relu", "r1", {2, 1, 1, 3});
       n.outputs = {"r2", "tap"};
     },
     false, {}},
    {"BatchNormBecomesMulAndAdd", "batchnorm_removal_optimization",
     [](Net& n) {
       // The batch norm has no conv in front, so it is split into a multiplication and an
       // addition. It is read in two ways, through the list of values of the concat and through
       // the single operand of the relu, and is an output as well, so each of these references has
       // to end at the addition and not at the multiplication.
       n.input("x", nhwc(2, 2, 3));
       n.bn("bn", "x", nhwc(2, 2, 3), 3, 30);
       n.node("cat", {{"op", S("concat")}, {"values", StrList{"x", "bn"}}, {"axis", int64_t{3}},
                      {"output_shape", nhwc(2, 2, 6)}});
       n.unary("out", "relu", "bn", nhwc(2, 2, 3));
       n.outputs = {"out", "bn"};
     },
     true,
     [](Net& n) {
       // The graph output keeps its name, now borne by the addition; the multiplication is renamed.
       EXPECT_EQ(n.at("bn").op(), "add");
       EXPECT_EQ(n.at("bn").get_str("x"), "bn_mul");
       EXPECT_EQ(n.at("bn_mul").op(), "mul");
       EXPECT_EQ(n.at("cat").get_strs("values"), (StrList{"x", "bn"}));
       EXPECT_EQ(n.at("out").get_str("x"), "bn");
       EXPECT_EQ(n.relabeled, (Pairs{{"bn", "bn_add"}}));
       EXPECT_FALSE(n.g.has_node("bn_mean"));
       EXPECT_FALSE(n.g.has_node("bn_add"));
     }},
    {"BatchNormPastTheBudgetStays", "batchnorm_removal_optimization",
     [](Net& n) {
       n.input("x", nhwc(2, 2, 3));
       n.bn("bn", "x", nhwc(2, 2, 3), 3, 30);
       n.outputs = {"bn"};
       n.budget_left(64);
     },
     false, {}},
    {"BatchNormThatIsNoOutputIsFollowedByItsAdd", "batchnorm_removal_optimization",
     [](Net& n) {
       n.input("x", nhwc(2, 2, 3));
       n.bn("bn", "x", nhwc(2, 2, 3), 3, 30);
       n.unary("out", "relu", "bn", nhwc(2, 2, 3));
       n.outputs = {"out"};
     },
     true,
     [](Net& n) {
       // With no output to protect, the names fall the other way round from the row above: the
       // multiplication keeps the name bn and the addition is the new bn_add. The reader has to be
       // moved to bn_add, for if it still read bn it would miss the offset.
       EXPECT_EQ(n.at("bn").op(), "mul");
       EXPECT_EQ(n.at("out").get_str("x"), "bn_add");
     }},
};
INSTANTIATE_TEST_SUITE_P(BatchNorm, PassCase, rows(kBatchNormCases), case_name);

// ---- Activations and padding ----

void conv_act(Net& n, const char* act, DType dt = DType::Float32) {
  // The conv and the activation get the same datatype, since a difference between them blocks the
  // fold; the row on another datatype changes one of them afterwards. The relu at the end gives
  // the activation a reader and keeps it from being a graph output.
  conv_net(n);
  n.g.node("conv").set("datatype", dt);
  n.unary("act", act, "conv", nhwc(4, 4, 3));
  n.g.node("act").set("datatype", dt);
  n.unary("out", "relu", "act", nhwc(4, 4, 3));
  n.outputs = {"out"};
}

// x -> pad -> conv; with `pad_before`, x -> pad0 -> pad -> conv (pad0 first in node order).
void pad_conv(Net& n, NodeData pad_extra = {}, bool pad_before = false) {
  // The amounts are listed per axis as batch, height, width and channel. The pad adds a row above
  // and below and a column on the left, which makes 5 by 4 of 3 by 3. The conv has padding of its
  // own, so a fold has to add the amounts up and cannot simply overwrite them.
  n.input("x", nhwc(3, 3, 2));
  if (pad_before)
    n.node("pad0", {{"op", S("pad")}, {"input", S("x")}, {"head", IntList{0, 1, 0, 0}},
                    {"tail", IntList{0, 0, 2, 0}}, {"output_shape", nhwc(4, 5, 2)}});
  NodeData p{{"op", S("pad")}, {"input", S(pad_before ? "pad0" : "x")}, {"head", IntList{0, 1, 1, 0}}, {"tail", IntList{0, 1, 0, 0}},
             {"value", int64_t{0}}, {"output_shape", nhwc(5, 4, 2)}, {"datatype", DType::Float32}};
  // The extra entries are applied last, so a caller can override any default, such as the fill
  // value, the amounts or the output shape, or add a quantisation.
  p.update(pad_extra);
  n.node("pad", std::move(p));
  n.constant("w", random_f32({3, 3, 2, 3}, 1));
  n.constant("b", random_f32({3}, 2));
  n.conv("conv", "pad", "w", "b", nhwc(3, 3, 3), 1, {{"head", IntList{0, 0, 1, 0}}, {"tail", IntList{0, 0, 1, 0}}});
  n.outputs = {"conv"};
}

// pad_conv of int8 codes: x at `x_scale`, the pad at `pad_scale`, both of zero point -3, the pad
// filled with it (a real 0).
// With `first_scale`, pad_conv's pad reads another such pad (pad0) of that scale.
void quantised_pad_conv(Net& n, double x_scale, double pad_scale, std::optional<double> first_scale = {}) {
  // The same set of entries serves the pads and x, so that the scale is the one thing that varies.
  // The fill value is a code as well: -3 is the zero point and so a real 0, where a stored 0 would
  // be 3 steps above it. It is taken out again for x, which is an input and fills nothing.
  const auto codes = [](double scale) {
    return NodeData{{"datatype", DType::Int8}, quant_entry("quant_scale", f32({scale})),
                    quant_entry("zero_point", Tensor::from_vector<int64_t>({-3}, {1})), quant_entry("quant_axis", int64_t{0}),
                    {"value", int64_t{-3}}};
  };
  pad_conv(n, codes(pad_scale), first_scale.has_value());
  if (first_scale) n.g.node("pad0").update(codes(*first_scale));
  NodeData x = codes(x_scale);
  x.erase("value");
  n.g.node("x").update(x);
}

const Case kActivationCases[] = {
    {"ReluFoldsIntoTheConv", "conv_activation_folding_optimization", [](Net& n) { conv_act(n, "relu"); }, true,
     [](Net& n) {
       // The activation's node is gone and its name now leads to the conv, which applies it
       // itself. The conv keeps its own name because neither of the two is an output.
       EXPECT_EQ(n.at("conv").get_str("activation"), "relu");
       EXPECT_EQ(n.relabeled, (Pairs{{"act", "conv"}}));
     }},
    {"SigmoidFoldsIntoAFloatConv", "conv_activation_folding_optimization", [](Net& n) { conv_act(n, "sigmoid"); },
     true, {}},
    {"SigmoidStaysAfterAnInt8Conv", "conv_activation_folding_optimization",
     [](Net& n) { conv_act(n, "sigmoid", DType::Int8); }, false, {}},
    {"Relu6FoldsIntoAUint8Conv", "conv_activation_folding_optimization",
     [](Net& n) {
       conv_act(n, "relu6", DType::UInt8);
     },
     true, [](Net& n) { EXPECT_EQ(n.at("conv").get_str("activation"), "relu6"); }},
    // The fused layer writes the activation's output: its codes are at the activation's scale
    // and zero point, not at those of the values before it.
    {"Relu6FoldedIntoAnInt8ConvTakesItsQuantisation", "conv_activation_folding_optimization",
     [](Net& n) {
       // The conv's codes are fine enough and reach far enough for the fold to be harmless: its
       // step of 0.05 is below the activation's 0.1, and its top code stands for 127 * 0.05 =
       // 6.35, above the 6 at which the relu6 clips. The two rows after this one break one of
       // these conditions each.
       conv_act(n, "relu6", DType::Int8);
       n.g.node("conv").update({quant_entry("quant_scale", f32({0.05f})),
                                quant_entry("zero_point", Tensor::from_vector<int64_t>({0}, {1})),
                                quant_entry("quant_axis", int64_t{0})});
       n.g.node("act").update({quant_entry("quant_scale", f32({0.1f})),
                               quant_entry("zero_point", Tensor::from_vector<int64_t>({-128}, {1}))});
     },
     true,
     [](Net& n) {
       const NodeData& c = n.at("conv");
       EXPECT_EQ(c.get_str("activation"), "relu6");
       // An exact comparison is fine here: the expected value is the same 32-bit 0.1 widened to
       // double, and the scale is taken over rather than calculated. The axis entry has to go
       // because it belonged to the conv's former quantisation and the activation has none.
       EXPECT_EQ(c.get_tensor("quant_scale").to_doubles(), std::vector<double>{0.1f});
       EXPECT_EQ(c.get_tensor("zero_point").to_doubles(), std::vector<double>{-128});
       EXPECT_FALSE(c.contains("quant_axis"));
     }},
    // The activation's step is finer than the conv's: the source rounds to the conv's step first,
    // which the fused layer would not (several of the activation's codes apart).
    {"Relu6StaysWhereItsStepIsFinerThanTheConvs", "conv_activation_folding_optimization",
     [](Net& n) {
       // The conv's step of 0.1 is over 4 times the activation's 6 / 255, about 0.0235. Saturation
       // is ruled out as the cause: with zero point 5 the conv reaches (127 - 5) * 0.1 = 12.2,
       // well above 6.
       conv_act(n, "relu6", DType::Int8);
       n.g.node("conv").update({quant_entry("quant_scale", f32({0.1f})),
                                quant_entry("zero_point", Tensor::from_vector<int64_t>({5}, {1}))});
       n.g.node("act").update({quant_entry("quant_scale", f32({6.0f / 255})),
                               quant_entry("zero_point", Tensor::from_vector<int64_t>({-128}, {1}))});
     },
     false, {}},
    // The conv's codes end at 2.54, below the RELU6 output's 6: the source saturates there first.
    {"Relu6StaysWhereTheConvSaturatesFirst", "conv_activation_folding_optimization",
     [](Net& n) {
       // Here the conv's step of 0.02 is finer than the activation's 0.0235, so the condition of
       // the row above holds and the range alone decides. A conv output of 5 is stored as 2.54 in
       // the source graph, but a fused layer would give 5.
       conv_act(n, "relu6", DType::Int8);
       n.g.node("conv").update({quant_entry("quant_scale", f32({0.02f})),
                                quant_entry("zero_point", Tensor::from_vector<int64_t>({0}, {1}))});
       n.g.node("act").update({quant_entry("quant_scale", f32({6.0f / 255})),
                               quant_entry("zero_point", Tensor::from_vector<int64_t>({-128}, {1}))});
     },
     false, {}},
    {"ActivationOfAnotherDatatypeStays", "conv_activation_folding_optimization",
     [](Net& n) {
       conv_act(n, "relu", DType::Int8);
       n.g.node("act").set("datatype", DType::Float32);
     },
     false, {}},
    {"ConvWithAnActivationTakesNoSecond", "conv_activation_folding_optimization",
     [](Net& n) {
       // A layer has one activation entry. Writing relu6 over the relu would happen to lose little
       // here, but the rule does not look at which two functions meet.
       conv_act(n, "relu6");
       n.g.node("conv").set("activation", S("relu"));
     },
     false, {}},
    {"ConvWithTwoReaders", "conv_activation_folding_optimization",
     [](Net& n) {
       conv_act(n, "relu");
       n.unary("tap", "sigmoid", "conv", nhwc(4, 4, 3));
       n.outputs = {"out", "tap"};
     },
     false, {}},
    {"LeakyReluIsNoFusedActivation", "conv_activation_folding_optimization",
     [](Net& n) {
       // The slope alpha would have no place in the fused layer, whose entry is just the name of a
       // function.
       conv_act(n, "leaky_relu");
       n.g.node("act").set("alpha", 0.2);
     },
     false, {}},
    {"ConvThatIsAGraphOutput", "conv_activation_folding_optimization",
     [](Net& n) {
       conv_act(n, "relu");
       n.outputs = {"out", "conv"};
     },
     false, {}},
    {"ActivationThatIsAGraphOutputNamesTheConv", "conv_activation_folding_optimization",
     [](Net& n) {
       // The conv takes over the name act, since that is the output asked for. The relu behind it
       // is no output in this row but stays in the graph, and its operand still names act, which
       // is now the conv.
       conv_act(n, "relu");
       n.outputs = {"act"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("act").op(), "conv");
       EXPECT_EQ(n.at("out").get_str("x"), "act");
     }},
    {"ZeroPadFoldsIntoTheConv", "fold_padding_optimization", [](Net& n) { pad_conv(n); }, true,
     [](Net& n) {
       // The amounts are sums per axis of the pad's and the conv's own: the head is [0, 1, 1, 0] +
       // [0, 0, 1, 0] = [0, 1, 2, 0], and the tail [0, 1, 0, 0] + [0, 0, 1, 0] = [0, 1, 1, 0]. The
       // conv now reads x directly.
       EXPECT_EQ(n.at("conv").get_ints("head"), (IntList{0, 1, 2, 0}));
       EXPECT_EQ(n.at("conv").get_ints("tail"), (IntList{0, 1, 1, 0}));
       EXPECT_EQ(n.at("conv").get_str("input"), "x");
       EXPECT_FALSE(n.g.has_node("pad"));
     }},
    {"QuantisedPadOfItsZeroPointFolds", "fold_padding_optimization",
     [](Net& n) { quantised_pad_conv(n, 0.1, 0.1); }, true, {}},
    // The convolution would read x's codes where the pad re-quantised them.
    {"PadOfAScaleOfItsOwnStays", "fold_padding_optimization", [](Net& n) { quantised_pad_conv(n, 0.1, 0.05); }, false,
     {}},
    // A pad re-quantising x read by a pad of x's scale: the second would read x's codes.
    {"PadOfAScaleOfItsOwnStaysBeforeAnotherPad", "fold_padding_optimization",
     [](Net& n) { quantised_pad_conv(n, 0.1, 0.1, 0.05); }, false, {}},
    // Read by a pad of its own scale, it re-quantises as that pad then does: it folds into it, which
    // then stays before the convolution.
    {"PadOfAScaleOfItsOwnFoldsIntoAPadOfThatScale", "fold_padding_optimization",
     [](Net& n) { quantised_pad_conv(n, 0.1, 0.05, 0.05); }, true,
     [](Net& n) {
       // Just the first pad goes. Both pads write codes at 0.05 while x has 0.1, so the remaining
       // one still does the change of scale, and the conv has to go on reading the pad and not x.
       EXPECT_FALSE(n.g.has_node("pad0"));
       EXPECT_EQ(n.at("pad").get_str("input"), "x");
       EXPECT_EQ(n.at("conv").get_str("input"), "pad");
     }},
    {"PadIntoAnotherZeroPad", "fold_padding_optimization",
     [](Net& n) {
       // The first pad turns 3 by 3 into 4 by 5, the second makes that 6 by 6, so the shapes of
       // the pad and the conv have to be given anew. The first pad has no fill value entry at all,
       // and the row expects that to count as a zero.
       pad_conv(n, {{"output_shape", nhwc(6, 6, 2)}}, true);
       n.g.node("conv").set("output_shape", nhwc(4, 6, 3));
     },
     true,
     [](Net& n) {
       EXPECT_FALSE(n.g.has_node("pad0"));
       EXPECT_FALSE(n.g.has_node("pad"));
       // The conv ends up with the sum of three paddings. For the head that is [0, 1, 0, 0] + [0,
       // 1, 1, 0] + [0, 0, 1, 0], and for the tail [0, 0, 2, 0] + [0, 1, 0, 0] + [0, 0, 1, 0].
       // Both pads fold in one run, whichever comes first in node order.
       EXPECT_EQ(n.at("conv").get_ints("head"), (IntList{0, 2, 2, 0}));
       EXPECT_EQ(n.at("conv").get_ints("tail"), (IntList{0, 1, 3, 0}));
     }},
    {"PadWithTwoReadersStays", "fold_padding_optimization",
     [](Net& n) {
       pad_conv(n);
       // The relu needs the padded values themselves, so the pad has to stay for it.
       n.unary("tap", "relu", "pad", nhwc(5, 4, 2));
       n.outputs = {"conv", "tap"};
     },
     false, {}},
    {"PadOfANonZeroValueStays", "fold_padding_optimization", [](Net& n) { pad_conv(n, {{"value", 1.5}}); }, false,
     {}},
    {"PadOfTheChannelAxisStays", "fold_padding_optimization",
     [](Net& n) { pad_conv(n, {{"tail", IntList{0, 1, 0, 1}}}); }, false, {}},
    {"PadBeforeAPoolStays", "fold_padding_optimization",
     [](Net& n) {
       // The pad's zeros take part in the maximum, and where the data under the window are all
       // negative they win it, so they are not the same as padding inside the pool. The conv is
       // moved to x, which makes the pool the pad's one reader: the row would otherwise be decided
       // by the second reader.
       pad_conv(n);
       n.node("pool", {{"op", S("max_pool")}, {"input", S("pad")}, {"head", IntList{0, 0, 0, 0}},
                       {"tail", IntList{0, 0, 0, 0}}, {"size", IntList{1, 2, 2, 1}}, {"stride", IntList{1, 1, 1, 1}},
                       {"output_shape", nhwc(4, 3, 2)}});
       n.rw.set_operand("conv", "input", "x");
       n.outputs = {"conv", "pool"};
     },
     false, {}},
    {"PadThatIsAGraphOutputStays", "fold_padding_optimization",
     [](Net& n) {
       pad_conv(n);
       n.outputs = {"conv", "pad"};
     },
     false, {}},
    // Folded, the pad would be gone while the conv still named it as its filter.
    {"PadThatIsAlsoTheFilterStays", "fold_padding_optimization",
     [](Net& n) {
       pad_conv(n);
       n.rw.set_operand("conv", "filter", "pad");
     },
     false, {}, "", {.evaluates = false}},
};
INSTANTIATE_TEST_SUITE_P(Activation, PassCase, rows(kActivationCases), case_name);

// x -> dense (of `dt`) -> act, the graph output
void dense_act(Net& n, const char* act, DType dt) {
  // The activation is itself the graph output, so after a fold the dense layer has to carry the
  // name s. The datatype is set on both nodes, which leaves the kind of activation and the width
  // as what the rows vary.
  n.input("x", {1, 4});
  n.constant("B", random_f32({4, 2}, 1));
  n.constant("b", random_f32({2}, 2));
  n.node("d", {{"op", S("dense")}, {"A", S("x")}, {"B", S("B")}, {"bias", S("b")}, {"output_shape", IntList{1, 2}},
               {"datatype", dt}});
  n.unary("s", act, "d", {1, 2});
  n.g.node("s").set("datatype", dt);
  n.outputs = {"s"};
}

const Case kMatmulActivationCases[] = {
    {"SigmoidFoldsIntoAFloatDense", "matmul_activation_folding_optimization",
     [](Net& n) { dense_act(n, "sigmoid", DType::Float32); }, true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "B:constant", "b:constant", "s:dense"}));
       EXPECT_EQ(n.at("s").get_str("activation"), "sigmoid");
     }},
    {"Relu6FoldsIntoAnInt8Dense", "matmul_activation_folding_optimization",
     [](Net& n) { dense_act(n, "relu6", DType::Int8); }, true,
     [](Net& n) { EXPECT_EQ(n.at("s").get_str("activation"), "relu6"); }},
    // After an 8-bit layer tanh and sigmoid stay layers of their own (the quantised values are
    // checked on a converted model).
    {"SigmoidStaysAfterAnInt8Dense", "matmul_activation_folding_optimization",
     [](Net& n) { dense_act(n, "sigmoid", DType::Int8); }, false, {}},
};
INSTANTIATE_TEST_SUITE_P(MatmulActivation, PassCase, rows(kMatmulActivationCases), case_name);

// The folds in their pipeline order turn conv, mul, add, batch norm and relu into one conv.
TEST(PassChain, ConvMulAddBatchNormReluBecomeOneConv) {
  // The conv starts without a bias on purpose. The order of the passes matters: the zero bias
  // comes first so that the later folds have a bias to write to, and the activation comes last
  // because a fused relu blocks the mul, add and batch norm folds, as the rows above show.
  Net n;
  conv_net(n, "");
  n.constant("m", random_f32({3}, 5));
  n.binary("mul", "mul", "conv", "m", nhwc(4, 4, 3));
  n.constant("a", random_f32({3}, 6));
  n.binary("add", "add", "mul", "a", nhwc(4, 4, 3));
  n.bn("bn", "add", nhwc(4, 4, 3), 3, 40);
  n.unary("out", "relu", "bn", nhwc(4, 4, 3));
  n.outputs = {"out"};
  std::map<std::string, Tensor> feeds{{"x", random_f32({1, 4, 4, 2}, 9)}};
  const Doubles before = evaluate(n, feeds).at("out").to_doubles();
  for (auto pass : {"conv_add_zero_bias", "conv_mul_fold_optimization", "conv_add_bias_optimization",
                    "conv_batchnorm_folding_optimization", "conv_activation_folding_optimization"})
    n.run(pass);
  // The factors, the addend and the batch norm's parameters have all been absorbed into the filter
  // and the bias. The one conv left is called out, the name of the graph output, though it began
  // as conv.
  EXPECT_EQ(n.ops(), (Names{"x:external", "w:constant", "conv_zero_bias:constant", "out:conv"}));
  const Doubles after = evaluate(n, feeds).at("out").to_doubles();
  // The sizes are asserted first, so the test stops here if they differ and the loop below cannot
  // read past the end of the shorter list. The values may differ slightly because the folded
  // filter and bias were rounded to 32-bit floats on the way.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(before[i], after[i], 1e-4);
}

// Each step of the pipeline has, among every table's rows, one that fires and one that must not.
TEST(PassTables, EveryPipelineStepHasARowThatFiresAndOneThatMustNot) {
  // This test looks at the tables and runs nothing. A step added to the pipeline therefore fails
  // here until it has a row that fires and one that stays. The gaps are gathered in a list and
  // checked once at the end, so one run reports them all.
  std::set<std::string> fires, stays;
  for (const Case* c : all_rows()) (c->fires ? fires : stays).insert(c->pass);
  std::vector<std::string> missing;
  for (const auto& step : driver::pipeline_steps()) {
    const std::string name(step.name);
    if (!fires.count(name)) missing.push_back(name + ": no row that fires");
    if (!stays.count(name)) missing.push_back(name + ": no row that must not fire");
  }
  EXPECT_THAT(missing, IsEmpty());
}

// The rows, run together, see every step of the passes fire, and every one with conditions
// decline: each records what it does where its pattern is present, and every try ends fired once
// its conditions held or declined by one that failed.
TEST(PassTables, EveryStepOfThePassesIsSeenFiringAndEachWithConditionsDeclining) {
  test::Quiet console;
  // The counts are shared by all tests in the process. Without the reset, a step fired by an
  // earlier test would pass for one that the rows had reached.
  steps::reset();
  for (const Case* c : all_rows()) {
    Net n;
    // Each row gets a new network, and its own check is not called here: whether the result is
    // right is tested by the parameterised suites, and this loop is there to fill the counts.
    c->build(n);
    n.run(c->pass);
  }
  const auto counts = steps::counts();
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < steps::kCount; ++i) {
    const steps::Row& row = steps::kRows[i];
    // The table of steps also holds rows of other kinds, which these passes need not reach; only
    // those listed under pipeline or pass are held to the rules below.
    if (row.table != "pipeline" && row.table != "pass") continue;
    const std::string key = steps::key({i});
    // A step has to have fired at least once. One with conditions also has to have declined, or no
    // row shows that its guards do anything. One listed without conditions must not decline, since
    // its entry would then be out of date. An unexplained try means the step neither fired with
    // its conditions holding nor named a condition that failed.
    if (!counts[i].fired) missing.push_back(key + ": never fired");
    if (row.has_conditions() && !counts[i].declined) missing.push_back(key + ": never declined");
    if (!row.has_conditions() && counts[i].declined) missing.push_back(key + ": declined, but is listed without conditions");
    if (counts[i].unexplained) missing.push_back(key + ": a try its conditions do not explain");
  }
  EXPECT_THAT(missing, IsEmpty());
}

}  // namespace
}  // namespace oxa
