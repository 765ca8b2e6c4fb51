// The structural passes that re-lay filters, form fully connected layers, rewrite pooling and
// clean up shape operations, each run alone on tiny graphs: one case table per family, a
// positive row and a negative twin for each guard that matters, the reference evaluator
// comparing the graph's outputs before and after.
#include "oxa/core/kernels.h"
#include "oxa/rewrite/steps.h"
#include "pass_eval.h"
#include "support.h"

namespace oxa {
namespace {

using test::quant_entry;

using namespace testing_support;  // NOLINT: the pass-test vocabulary

// Consecutive values make positions traceable: after a pass reorders an array, each number in the
// expected list tells which index it came from. iota(6, 1) gives 1 to 6 and iota(4) gives 0 to 3;
// a count of zero gives an empty vector.
Doubles iota(int64_t n, double from = 0) {
  Doubles v(static_cast<std::size_t>(n));
  for (auto& e : v) e = from++;
  return v;
}

// Quantisation keys for an int8 filter with one scale per channel along `axis`. The zero point is
// 3 for each channel rather than 0, so that padding with real zero (code 3) can be told from
// padding with the bare code 0.
NodeData per_channel_int8(Doubles scales, int64_t axis) {
  // The count is taken before the scales are moved: a braced list is evaluated left to right, so
  // by the time the zero points are sized the vector has already been given away.
  const auto n = static_cast<int64_t>(scales.size());
  return {quant_entry("quant_scale", f32(std::move(scales))),
          quant_entry("zero_point", Tensor::from_vector<int64_t>(std::vector<int64_t>(static_cast<std::size_t>(n), 3), {n})),
          quant_entry("quant_axis", axis)};
}

// ---- Filter layout ----

// x [1,2,2,cin] -> conv(w [1,1,cin,cout]) -> out; `target` is the panel_shuffle option.
void panel_net(Net& n, int64_t cin, int64_t cout, const char* target, int64_t kh = 1) {
  // The option is set per net because the pass picks its panel size from it. In the rows below, 64
  // output channels give 32 for "avx2" and 8 for "armv7", while "AVX2" is not recognised and ends
  // up with 4.
  n.options.panel_shuffle = target;
  // The input grows with the kernel so that the output stays 2 by 2 without padding: a 3 by 3
  // kernel gets a 4 by 4 input, and 4 - 3 + 1 = 2.
  n.input("x", nhwc(2 + kh - 1, 2 + kh - 1, cin));
  n.constant("w", random_f32({kh, kh, cin, cout}, 1));
  n.conv("conv", "x", "w", "", nhwc(2, 2, cout));
  n.outputs = {"conv"};
}

// A row holds the test's name, the pass, a builder for the net, whether the pass is expected to
// change the graph, and a check run on the result; later tables add the expected console text and
// evaluation options. The "Stays" rows expect no change and mostly differ from a positive row in
// one condition, so that the guard they name is what stops the pass.
const Case kPanelCases[] = {
    {"Armv8TakesTheLargestSizeThatDivides", "panel_shuffle_optimization",
     [](Net& n) { panel_net(n, 16, 24, "armv8", 3); }, true,
     [](Net& n) {
       // 24 channels are not a multiple of 16, so the panel falls to 8, and 24 = 3 panels of 8.
       // The size is recorded on the constant, while its declared shape stays the logical one:
       // only the order of the stored data changes.
       EXPECT_EQ(n.at("w").get_int("panel"), 8);
       EXPECT_EQ(n.at("w").output_shape(), (IntList{3, 3, 16, 24}));
     }},
    {"Avx2", "panel_shuffle_optimization", [](Net& n) { panel_net(n, 8, 64, "avx2"); }, true,
     [](Net& n) { EXPECT_EQ(n.at("w").get_int("panel"), 32); }},
    {"Armv7", "panel_shuffle_optimization", [](Net& n) { panel_net(n, 8, 64, "armv7"); }, true,
     [](Net& n) { EXPECT_EQ(n.at("w").get_int("panel"), 8); }},
    {"TargetNamesAreCaseSensitive", "panel_shuffle_optimization", [](Net& n) { panel_net(n, 8, 64, "AVX2"); }, true,
     [](Net& n) { EXPECT_EQ(n.at("w").get_int("panel"), 4); }},
    {"PanelsOfFourOverTwoRows", "panel_shuffle_optimization",
     [](Net& n) {
       panel_net(n, 2, 8, "none");
       // The random filter is replaced by 0 to 15 so the new order can be read off. The input
       // channel 0 row is 0..7 and the channel 1 row is 8..15; panels of four store output
       // channels 0-3 of both rows first (0..3, 8..11), then channels 4-7 of both (4..7, 12..15).
       n.t.set("w", f32(iota(16), {1, 1, 2, 8}));
     },
     true,
     [](Net& n) { EXPECT_EQ(n.value("w"), (Doubles{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15})); }},
    {"TwoConvsShareOneRelaidFilter", "panel_shuffle_optimization",
     [](Net& n) {
       // Both convolutions name the same constant, so it has to be re-laid once and stay shared. A
       // second shuffle on behalf of conv2 would scramble data that is already in panels.
       panel_net(n, 2, 8, "none");
       n.conv("conv2", "x", "w", "", nhwc(2, 2, 8));
       n.outputs = {"conv", "conv2"};
     },
     true, [](Net& n) { EXPECT_EQ(n.g.successors("w"), (Names{"conv", "conv2"})); }},
    {"DepthwiseFilterStays", "panel_shuffle_optimization",
     [](Net& n) {
       depthwise_net(n);
       n.options.panel_shuffle = "avx2";
       n.outputs = {"conv"};
     },
     false, {}},
    {"SixChannelsStay", "panel_shuffle_optimization", [](Net& n) { panel_net(n, 2, 6, "none"); }, false, {}},
    {"AFilterAnotherNodeReadsStays", "panel_shuffle_optimization",
     [](Net& n) {
       panel_net(n, 2, 8, "none");
       // The relu reads the filter as a plain tensor and knows nothing of panels, so re-laying the
       // data in place would change the values of the output "tap".
       n.unary("tap", "relu", "w", {1, 1, 2, 8});
       n.outputs = {"conv", "tap"};
     },
     false, {}},
    {"AConstantReadAsInputStays", "panel_shuffle_optimization",
     [](Net& n) {
       // Here the constant "w" arrives as the convolution's data and not as its filter, and the
       // real filter "f" is a grouped one with 8 groups. Having a convolution as reader is
       // therefore not enough to make a constant a candidate.
       n.constant("w", random_f32({1, 2, 2, 8}, 3));
       n.constant("f", random_f32({1, 1, 8, 1}, 1));
       n.conv("conv", "w", "f", "", nhwc(2, 2, 8), 8);
       // The convolution's data is a constant, so the evaluator has no graph input to feed.
       n.inputs = {};
       n.outputs = {"conv"};
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Panel, PassCase, rows(kPanelCases), case_name);

// A filter without the four axes of a convolution kernel cannot be cut into panels. The pass has
// to say so, naming the constant, the layer and the shape, and go on without throwing and without
// touching the graph.
TEST(PanelShuffle, AFilterOfThreeAxesIsReportedAndStays) {
  Net n;
  n.input("x", nhwc(1, 1, 3));
  n.constant("w", random_f32({3, 3, 16}, 1));
  n.node("conv", {{"op", S("conv")}, {"input", S("x")}, {"filter", S("w")}, {"output_shape", nhwc(1, 1, 16)}});
  n.options.panel_shuffle = "armv8";
  const std::string before = snapshot(n.g, &n.t);
  // The console is captured from here on, so this object has to exist before the pass runs for its
  // message to be seen.
  test::Quiet p;
  n.run("panel_shuffle_optimization");
  EXPECT_EQ(p.console->text, "Cannot panel optimize constant w for layer {'op': 'conv', 'input': 'x', 'filter': 'w', "
                         "'output_shape': [1, 1, 1, 16]} which has shape [3, 3, 16]\n");
  EXPECT_EQ(snapshot(n.g, &n.t), before);
}

// The re-quantisation of filters, which runs after the panel shuffle, addresses filters by their
// channels: on a filter stored in panels it must give what it gives on the filter in logical order,
// stored in panels afterwards.
TEST(PanelShuffle, FilterRequantisationSeesTheLogicalOrder) {
  // Both directions are tried because each has to find the channel axis in its own way, one
  // merging scales per channel into one and the other splitting one scale into several.
  for (const char* pass : {"to_tensor_quant", "to_channel_quant"}) {
    SCOPED_TRACE(pass);
    auto build = [&](Net& n) {
      n.input("x", nhwc(1, 1, 2));
      set_quant_key(n.g.node("x"), "quant_scale", f32({0.5}));
      // Each pass starts from the form it has to convert: eight different channel scales for the
      // pass to one scale per tensor, a single scale for the pass to scales per channel. With the
      // forms swapped there could be nothing to convert, and the comparison would prove little.
      Doubles scales = std::string(pass) == "to_tensor_quant" ? Doubles{0.5, 0.25, 0.125, 0.5, 1, 0.25, 0.5, 0.75}
                                                              : Doubles{0.25};
      std::vector<int8_t> codes(16);
      // The codes run from -50 to 15 * 7 - 50 = 55: sixteen different values inside the int8
      // range, so a code that ends up under the wrong channel shows in the comparison.
      for (int i = 0; i < 16; ++i) codes[static_cast<std::size_t>(i)] = static_cast<int8_t>(i * 7 - 50);
      n.constant("w", Tensor::from_vector<int8_t>(codes, {1, 1, 2, 8}),
                 {quant_entry("quant_scale", f32(scales)),
                  quant_entry("zero_point", Tensor::from_vector<int64_t>(std::vector<int64_t>(scales.size(), 0),
                                                              {static_cast<int64_t>(scales.size())})),
                  quant_entry("quant_axis", int64_t{3}), {"datatype", DType::Int8}});
      n.constant("b", Tensor::from_vector<int32_t>({1, 2, 3, 4, 5, 6, 7, 8}, {8}),
                 {quant_entry("quant_scale", f32({0.25})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0}, {1})),
                  quant_entry("quant_axis", int64_t{0})});
      n.conv("conv", "x", "w", "b", nhwc(1, 1, 8), 1, {{"datatype", DType::Int8}});
      n.outputs = {"conv"};
    };
    // Two nets from the same builder differ only in the order of the two passes. If
    // re-quantisation took the stored order for the logical one, it would apply the scales to the
    // wrong codes in the first net, and the two would drift apart.
    Net shuffled_first, logical_first;
    build(shuffled_first);
    build(logical_first);
    shuffled_first.run("panel_shuffle_optimization");
    shuffled_first.run(pass);
    logical_first.run(pass);
    logical_first.run("panel_shuffle_optimization");
    // This keeps the comparison from passing emptily: if the shuffle had declined in both nets,
    // they would agree without any panels having been involved. Eight channels under the default
    // option give panels of 4.
    EXPECT_EQ(shuffled_first.at("w").get_int("panel"), 4);
    EXPECT_EQ(snapshot(shuffled_first.g, &shuffled_first.t), snapshot(logical_first.g, &logical_first.t));
    // The bias is compared along with the filter, since its scale has to keep matching when the
    // filter's scales change.
    for (const char* c : {"w", "b"}) {  // the snapshot shows the arrays' shapes, not their values
      EXPECT_EQ(shuffled_first.value(c), logical_first.value(c)) << c;
      EXPECT_EQ(shuffled_first.at(c).get_tensor("quant_scale").to_doubles(),
                logical_first.at(c).get_tensor("quant_scale").to_doubles()) << c;
    }
  }
}

// x -> transpose_conv(w) [-> second transpose_conv(w)]; with `computed`, w is a graph input of
// that shape read through a relu.
void transpose_conv_net(Net& n, Tensor w, bool second, bool computed = false) {
  n.input("x", nhwc(2, 2, 1));
  // With stride 1 a transposed convolution without cropping grows each side by kernel size minus
  // one: a 2 by 3 kernel on the 2 by 2 input gives 3 by 4. The shape has to be read here, before
  // `w` is moved into the constant below.
  const IntList out = nhwc(2 + w.shape()[0] - 1, 2 + w.shape()[1] - 1, 1);
  std::string filter = "w";
  if (computed) {
    const IntList ws(w.shape().begin(), w.shape().end());
    n.input("w", ws).unary("wr", "relu", "w", ws);
    filter = "wr";
  } else {
    n.constant("w", std::move(w));
  }
  for (const char* name : {"tc", "tc2"}) {
    if (!second && std::string(name) == "tc2") break;
    n.node(name, {{"op", S("transpose_conv")}, {"input", S("x")}, {"filter", filter}, {"output_shape", out},
                  {"stride", IntList{1, 1, 1, 1}}});
  }
  n.outputs = second ? StrList{"tc", "tc2"} : StrList{"tc"};
}

// Before the pass the evaluator reads the kernels as they are, after it as the file holds them.
const Case kRotationCases[] = {
    {"KernelsTurnByHalfATurn", "transpose_conv_rotation_optimization",
     [](Net& n) { transpose_conv_net(n, f32(iota(6, 1), {2, 3, 1, 1}), false); }, true,
     [](Net& n) { EXPECT_EQ(n.value("w"), (Doubles{6, 5, 4, 3, 2, 1})); }, "", {.turned_kernels = true},
     /*settles=*/false},
    {"AOnePixelKernelIsItsOwnTurn", "transpose_conv_rotation_optimization",
     [](Net& n) { transpose_conv_net(n, f32({1, 2}, {1, 1, 1, 2}), false); }, false,
     [](Net&) { expect_decided_by("pipeline:transpose_conv_rotation_optimization", "turn_differs"); }, "",
     {.turned_kernels = true}},
    {"AKernelAlikeEitherWayRoundIsItsOwnTurn", "transpose_conv_rotation_optimization",
     [](Net& n) { transpose_conv_net(n, f32({1, 2, 1}, {3, 1, 1, 1}), false); }, false, {}, "", {.turned_kernels = true}},
    {"AFilterOfOneAxisStays", "transpose_conv_rotation_optimization",
     [](Net& n) {
       // The net is built with a four-axis filter first, because transpose_conv_net reads two axes
       // of the shape to size the output. Only afterwards is the stored value swapped for one with
       // a single axis.
       transpose_conv_net(n, f32({1, 2}, {1, 1, 1, 2}), false);
       n.rw.set_value("w", f32({1, 2}, {2}));
     },
     false,
     [](Net&) {
       // (it declined for it; turn_differs, which asks for the turn, is not evaluated)
       constexpr steps::Step s = steps::step("pipeline:transpose_conv_rotation_optimization");
       // The counter is looked up by the step's index and the condition's position within it, so
       // the row fails if the pass declines for any reason other than the missing axes.
       EXPECT_EQ(steps::condition_counts()[s.index][steps::condition(s, "two_axes")].failed, 1);
     },
     "", {.evaluates = false}},
};
INSTANTIATE_TEST_SUITE_P(Rotation, PassCase, rows(kRotationCases), case_name);

// A filter the file computes is turned there, once for all its readers: a slice walking the
// kernel's axes backwards. (Run again, the pass turns it again: no row of the table.)
TEST(TransposeConvRotation, AComputedFilterTurnsThroughASliceOfItsOwn) {
  // The filter is computed at run time, so there is no stored array to reverse. The two readers
  // are there to show that one slice serves both.
  Net n;
  transpose_conv_net(n, f32(iota(6, 1), {2, 3, 1, 1}), true, true);
  bool changed = false;
  // The step counters outlive a single net. Clearing them first makes the counts below speak of
  // this one run alone.
  steps::reset();
  // Besides running the pass, this compares the outputs under the convention of turned kernels,
  // and reports through `changed` whether the pass did anything; without that flag a pass that did
  // nothing could not be told from one that worked.
  expect_same_outputs(n, "transpose_conv_rotation_optimization", {.turned_kernels = true}, &changed);
  EXPECT_TRUE(changed);
  // (its try fired with every condition of the step held: none is left unexplained)
  constexpr steps::Step rotation = steps::step("pipeline:transpose_conv_rotation_optimization");
  // One firing although two layers read the filter: the first visit redirects both of them to the
  // new slice.
  EXPECT_EQ(steps::counts()[rotation.index].fired, 1);
  EXPECT_EQ(steps::counts()[rotation.index].unexplained, 0);
  const std::string turned = n.at("tc").get_str("filter");
  EXPECT_EQ(n.at("tc2").get_str("filter"), turned);
  const NodeData& s = n.at(turned);
  EXPECT_EQ(s.op(), "slice");
  EXPECT_EQ(s.get_str("input"), "wr");
  // Strides are given for the first two axes only, the kernel's height and width. Walking the
  // channel axes backwards too would swap kernels or inputs.
  EXPECT_EQ(s.get_ints("strides"), (IntList{-1, -1}));
}

// A half turn undoes itself when applied twice. Turning once for each reader would leave the
// shared filter as 1..9, which is why the same expectation is checked with one reader and with
// two.
TEST(TransposeConvRotation, KernelsTurnByHalfATurnOncePerFilter) {
  for (bool second : {false, true}) {
    Net n;
    transpose_conv_net(n, f32(iota(9, 1), {3, 3, 1, 1}), second);
    n.run("transpose_conv_rotation_optimization");
    EXPECT_EQ(n.value("w"), (Doubles{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  }
  Net n;
  // A kernel that is not square tells a half turn from a transpose: the element at row 0, column 0
  // has to come from row 1, column 2, which holds 6.
  transpose_conv_net(n, f32({1, 2, 3, 4, 5, 6}, {2, 3, 1, 1}), false);
  n.run("transpose_conv_rotation_optimization");
  EXPECT_EQ(n.value("w"), (Doubles{6, 5, 4, 3, 2, 1}));
}

TEST(TransposeConvRotation, EachKernelOfAFilterTurnsOnItsOwn) {
  Net n;
  // The last axis varies fastest, so kernel 0 is 0, 2, 4, 6 and kernel 1 is 1, 3, 5, 7. Turned
  // separately they are 6, 4, 2, 0 and 7, 5, 3, 1, interleaved again as 6, 7, 4, 5 and so on.
  // Reversing the whole array would begin 7, 6 and exchange the two kernels.
  transpose_conv_net(n, f32(iota(8), {2, 2, 1, 2}), false);  // two kernels, interleaved
  n.run("transpose_conv_rotation_optimization");
  EXPECT_EQ(n.value("w"), (Doubles{6, 7, 4, 5, 2, 3, 0, 1}));
}

TEST(TransposeConvRotation, AFilterAnotherNodeReadsIsTurnedInACopy) {
  Net n;
  transpose_conv_net(n, f32(iota(4), {2, 2, 1, 1}), true);
  n.unary("tap", "relu", "w", {2, 2, 1, 1});
  n.outputs.push_back("tap");
  n.run("transpose_conv_rotation_optimization");
  // The relu still needs the kernel the way it was, so the original is left alone and only the
  // transposed convolutions move to the copy.
  EXPECT_EQ(n.value("w"), (Doubles{0, 1, 2, 3}));
  const std::string copy = n.at("tc").get_str("filter");
  EXPECT_NE(copy, "w");
  // Both layers share a single copy; a copy for each would compute the same result but store the
  // filter twice.
  EXPECT_EQ(n.at("tc2").get_str("filter"), copy);
  EXPECT_EQ(n.value(copy), (Doubles{3, 2, 1, 0}));
}

// x [1,4,4,2] -> conv(w [1,1,2,c], b [c]) -> out (relu), `c` output channels
void wide_conv(Net& n, int64_t c, Tensor w = Tensor(), NodeData wq = {}) {
  n.input("x", nhwc(4, 4, 2));
  // An empty tensor, the default, stands for "use a random filter". A caller's own filter has to
  // have shape [1,1,2,c] to fit the two input channels, and `wq` adds its quantisation keys.
  n.constant("w", w.size() > 0 ? std::move(w) : random_f32({1, 1, 2, c}, 1), std::move(wq));
  n.constant("b", random_f32({c}, 2));
  n.conv("conv", "x", "w", "b", nhwc(4, 4, c));
  n.unary("out", "relu", "conv", nhwc(4, 4, c));
  n.outputs = {"out"};
}

// wide_conv(6) with a pool of `op` between the convolution and its relu.
void pooled_wide_conv(Net& n, const char* op) {
  wide_conv(n, 6);
  n.node("pool", {{"op", S(op)}, {"input", S("conv")}, {"size", IntList{1, 2, 2, 1}}, {"stride", IntList{1, 2, 2, 1}},
                  {"output_shape", nhwc(2, 2, 6)}, {"datatype", DType::Float32}});
  // The operand is changed through the rewriter and not with a plain set, so that the edge from
  // the convolution moves to the pool together with the name.
  n.rw.set_operand("out", "x", "pool");
  // The relu was built for the 4 by 4 result; a 2 by 2 window moving by 2 halves both sides, so
  // its declared shape has to follow.
  n.g.node("out").set("output_shape", nhwc(2, 2, 6));
}

// The convolution widens from 6 to 8 channels, and the slice right behind it cuts the two extra
// ones off again, so the pool never sees them. Had the pool been moved in front of the slice, its
// own output shape would have had to change to 8 channels.
void check_pool_kept(Net& n) {
  EXPECT_EQ(n.at("conv").output_shape(), nhwc(4, 4, 8));
  EXPECT_EQ(n.at("conv_slice").get_str("input"), "conv");
  EXPECT_EQ(n.at("conv_slice").output_shape(), nhwc(4, 4, 6));
  EXPECT_EQ(n.at("pool").get_str("input"), "conv_slice");
  EXPECT_EQ(n.at("pool").output_shape(), nhwc(2, 2, 6));
}

// Output channels are rounded up to a multiple of four: 5 and 6 become 8, while 4 and 8 are left
// alone. A slice behind the convolution restores the old count, which is what keeps later readers
// unaffected.
const Case kPaddingCases[] = {
    {"SixChannelsBecomeEightWithASliceBehind", "conv_padding_slice_optimization", [](Net& n) { wide_conv(n, 6); }, true,
     [](Net& n) {
       EXPECT_EQ(n.at("w").output_shape(), (IntList{1, 1, 2, 8}));
       EXPECT_EQ(n.value("b").size(), 8u);
       // The bias grows with the filter. Its added entries are zero, so the padded channels add
       // nothing before the slice drops them.
       EXPECT_EQ(n.value("b")[7], 0);
       EXPECT_EQ(n.at("conv").output_shape(), nhwc(4, 4, 8));
       const NodeData& s = n.at("conv_slice");
       EXPECT_EQ(s.get_str("input"), "conv");
       EXPECT_EQ(s.get_ints("begin"), (IntList{0, 0, 0, 0}));
       EXPECT_EQ(s.get_ints("end"), nhwc(4, 4, 6));  // exclusive ends: the whole of the first three axes
       EXPECT_EQ(s.output_shape(), nhwc(4, 4, 6));
       EXPECT_EQ(s.get_dtype("datatype"), DType::Float32);
       EXPECT_EQ(n.at("out").get_str("x"), "conv_slice");
     }},
    {"AnInt8FilterKeepsItsTypeAndItsChannelScales", "conv_padding_slice_optimization",
     [](Net& n) {
       // Five channels need three added ones. With the rows 1..5 and 6..10 known, the padded first
       // row has to read 1, 2, 3, 4, 5, 3, 3, 3.
       wide_conv(n, 5, Tensor::from_vector<int8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 1, 2, 5}),
                 per_channel_int8({0.1, 0.2, 0.3, 0.4, 0.5}, 3));
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.t.at("w").dtype(), DType::Int8);
       // The scales are per channel, so their number has to grow from 5 to 8 with the axis they
       // describe; otherwise the added channels would have no scale.
       EXPECT_EQ(n.at("w").get_tensor("quant_scale").size(), 8);
       EXPECT_EQ(n.t.at("w").to_ints()[7], 3);  // the zero point: real zero
     }},
    // A pool alone reads the convolution: it pools the channels it had, read through the slice
    // (its own shape is the tensor it holds).
    {"APoolThatAloneReadsTheConvKeepsItsShape", "conv_padding_slice_optimization",
     [](Net& n) { pooled_wide_conv(n, "max_pool"); }, true, check_pool_kept},
    {"AnAveragePoolThatAloneReadsTheConvKeepsItsShape", "conv_padding_slice_optimization",
     [](Net& n) { pooled_wide_conv(n, "avg_pool"); }, true, check_pool_kept},
    {"AGraphOutputHandsItsNameToTheSlice", "conv_padding_slice_optimization",
     [](Net& n) {
       // The convolution's own result is asked for by name, and a caller still expects 6 channels
       // under that name. So the slice takes over "conv", the widened layer is renamed
       // "conv_wide", and the relu, which reads "conv", needs no change.
       wide_conv(n, 6);
       n.outputs = {"out", "conv"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("conv").op(), "slice");
       EXPECT_EQ(n.at("conv").output_shape(), nhwc(4, 4, 6));
       EXPECT_EQ(n.at("conv_wide").op(), "conv");
       EXPECT_EQ(n.at("out").get_str("x"), "conv");
     }},
    {"AConcatListingTheConvTwiceReadsTheSliceTwice", "conv_padding_slice_optimization",
     [](Net& n) {
       wide_conv(n, 6);
       // The join adds up to 6 + 2 + 6 = 14 channels. If just the first mention of the convolution
       // were redirected, the second would bring 8 channels and the declared shape would no longer
       // hold.
       n.node("cat", {{"op", S("concat")}, {"values", StrList{"conv", "x", "conv"}}, {"axis", int64_t{3}},
                      {"output_shape", nhwc(4, 4, 14)}});
       n.outputs = {"out", "cat"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("cat").get_strs("values"), (StrList{"conv_slice", "x", "conv_slice"})); }},
    {"ASharedFilterIsCopiedNotWidenedTwice", "conv_padding_slice_optimization",
     [](Net& n) {
       wide_conv(n, 6);
       // Both layers use the same filter and bias. Padding those constants in place on behalf of
       // each would add two channels twice, 6 to 8 to 10, so each layer has to end up with 8
       // channels of its own.
       n.conv("conv2", "x", "w", "b", nhwc(4, 4, 6));
       n.unary("out2", "relu", "conv2", nhwc(4, 4, 6));
       n.outputs = {"out", "out2"};
     },
     true,
     [](Net& n) {
       for (const char* c : {"conv", "conv2"}) {
         EXPECT_EQ(n.at(n.at(c).get_str("filter")).output_shape(), (IntList{1, 1, 2, 8})) << c;
         EXPECT_EQ(n.at(n.at(c).get_str("bias")).output_shape(), (IntList{8})) << c;
       }
       EXPECT_NE(n.at("conv").get_str("filter"), n.at("conv2").get_str("filter"));
     }},
    {"FourChannelsStay", "conv_padding_slice_optimization", [](Net& n) { wide_conv(n, 4); }, false, {}},
    {"EightChannelsStay", "conv_padding_slice_optimization", [](Net& n) { wide_conv(n, 8); }, false, {}},
    {"AGroupedConvStays", "conv_padding_slice_optimization",
     [](Net& n) {
       // Six channels would be widened in an ordinary convolution, so only the six groups can
       // explain why this one stays: in a grouped layer the output channels are tied to the input
       // channels.
       n.input("x", nhwc(4, 4, 6));
       n.constant("w", random_f32({3, 3, 6, 1}, 1));
       n.constant("b", random_f32({6}, 2));
       n.conv("conv", "x", "w", "b", nhwc(2, 2, 6), 6);
       n.outputs = {"conv"};
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Padding, PassCase, rows(kPaddingCases), case_name);

// ---- Dense layers ----

// x [1,4] -> matmul(B [4,3] or [3,4] transposed) -> add(c) -> out (relu)
void matmul_add(Net& n, bool transposeB = false, Tensor c = random_f32({3}, 3), NodeData mm_extra = {}) {
  n.input("x", {1, 4});
  // B is stored already transposed when `transposeB` is set, so the product is [1,3] either way
  // and the rest of the net stays the same.
  n.constant("B", transposeB ? random_f32({3, 4}, 1) : random_f32({4, 3}, 1));
  n.constant("c", std::move(c));
  NodeData d{{"op", S("matmul")}, {"A", S("x")}, {"B", S("B")}, {"transposeA", false}, {"transposeB", transposeB},
             {"output_shape", IntList{1, 3}}, {"datatype", DType::Float32}};
  // Applied last, so a caller can override the defaults: rows below pass an int8 datatype,
  // `transposeA`, or even another op to start from a dense.
  d.update(mm_extra);
  n.node("mm", std::move(d));
  n.binary("add", "add", "mm", "c", {1, 3});
  n.unary("out", "relu", "add", {1, 3});
  n.outputs = {"out"};
}

// The table covers three passes that hand over to each other: a matmul becomes a dense or a linear
// and takes a constant addend as its bias, a dense without a bias then gets one of zeros, and a
// linear turns into a dense by transposing its weight.
const Case kDenseCases[] = {
    {"MatmulAndConstantAddBecomeADense", "matmul_add_optimization", [](Net& n) { matmul_add(n); }, true,
     [](Net& n) {
       EXPECT_EQ(n.at("mm").op(), "dense");
       EXPECT_EQ(n.at("mm").get_str("bias"), "c");
       EXPECT_FALSE(n.g.has_node("add"));
       EXPECT_THAT(n.relabeled, IsEmpty());
     }},
    {"TransposedBMakesALinear", "matmul_add_optimization", [](Net& n) { matmul_add(n, true); }, true,
     [](Net& n) { EXPECT_EQ(n.at("mm").op(), "linear"); }},
    {"AnAddThatIsAnOutputLendsItsName", "matmul_add_optimization",
     [](Net& n) {
       // With the relu gone the add is what the caller asks for. The merged layer therefore takes
       // the add's name instead of keeping "mm", or the requested output would vanish.
       matmul_add(n);
       n.g.remove_node("out");
       n.outputs = {"add"};
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("add").op(), "dense");
       EXPECT_FALSE(n.g.has_node("mm"));
     }},
    {"AnOwnBiasIsSummedWithTheAddend", "matmul_add_optimization",
     [](Net& n) {
       matmul_add(n);
       // a matmul's bias is no operand of its own: it names the constant without an edge
       n.constant("b0", f32({1, 2, 3}));
       // The check only asks that the add is gone. That the new bias is really b0 plus c shows in
       // the compared outputs, which would be off by one of the two otherwise.
       n.g.node("mm").set("bias", S("b0"));
     },
     true, [](Net& n) { EXPECT_FALSE(n.g.has_node("add")); }},
    {"AOneElementAddendIsSpreadOverTheUnits", "matmul_add_optimization", [](Net& n) { matmul_add(n, false, f32({0.5})); },
     true,
     [](Net& n) {
       // A dense needs one bias entry per unit, so 0.5 becomes three times 0.5. The spread value
       // goes into a new constant and "c" keeps its single element, as other nodes might read it.
       const std::string b = n.at("mm").get_str("bias");
       EXPECT_NE(b, "c");
       EXPECT_EQ(n.value(b), (Doubles{0.5, 0.5, 0.5}));
       EXPECT_EQ(n.value("c"), (Doubles{0.5}));
     }},
    // (its zero bias is the next step's, matmul_add_zero_bias: ZeroBiasOfAUint8DenseHoldsInt32)
    {"AnInt8MatmulBecomesADenseAndKeepsItsAddition", "matmul_add_optimization",
     [](Net& n) {
       matmul_add(n, false, f32({0.25}), {{"datatype", DType::Int8}});
       set_quant_key(n.g.node("x"), "quant_scale", f32({0.5}));
       n.g.node("B").update({quant_entry("quant_scale", f32({0.1})), quant_entry("zero_point", Tensor::from_vector<int64_t>({0}, {1}))});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("mm").op(), "dense");
       // The conversion to a dense and the folding of the addend are separate decisions: a
       // quantised product changes its op, but the addition stays a node of its own and no bias is
       // set.
       EXPECT_FALSE(n.at("mm").contains("bias"));
       EXPECT_TRUE(n.g.has_node("add"));
     }},
    {"AnAddOfAVariableLeavesADenseWithoutBias", "matmul_add_optimization",
     [](Net& n) {
       matmul_add(n);
       n.input("y", {1, 3});
       n.inputs = {"x", "y"};
       // The addend is now a graph input whose values are not known in advance, so it cannot
       // become a bias. The constant it replaces is removed, since nothing reads it any more.
       n.rw.set_operand("add", "y", "y");
       n.g.remove_node("c");
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("mm").op(), "dense");
       EXPECT_FALSE(n.at("mm").contains("bias"));
     }},
    {"TwoReadersKeepTheMatmul", "matmul_add_optimization",
     [](Net& n) {
       matmul_add(n);
       // The second reader wants the product before the addition. Folding the add into the layer
       // would hand it the sum instead.
       n.unary("tap", "relu", "mm", {1, 3});
       n.outputs = {"out", "tap"};
     },
     false, {}},
    {"ATransposedAKeepsTheMatmul", "matmul_add_optimization", [](Net& n) { matmul_add(n, false, random_f32({3}, 3), {{"transposeA", true}}); },
     false, {}},
    {"ABatchedProductKeepsTheMatmul", "matmul_add_optimization",
     [](Net& n) {
       // Both operands carry a batch axis of 2, so each batch entry has a weight matrix of its
       // own, which a dense with one two-axis weight cannot express.
       n.input("x", {2, 1, 4});
       n.constant("B", random_f32({2, 4, 3}, 1));
       n.node("mm", {{"op", S("matmul")}, {"A", S("x")}, {"B", S("B")}, {"transposeA", false}, {"transposeB", false},
                     {"output_shape", IntList{2, 1, 3}}});
       n.unary("out", "relu", "mm", {2, 1, 3});
       n.outputs = {"out"};
     },
     false, {}},
    {"ZeroBiasForADense", "matmul_add_zero_bias",
     [](Net& n) {
       matmul_add(n);
       n.g.node("mm").set("op", S("dense"));
       // A bias that is present but None has to count as no bias, just like a missing key.
       n.g.node("mm").set("bias", None{});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("mm").get_str("bias"), "mm_zero_bias");
       EXPECT_EQ(n.value("mm_zero_bias"), (Doubles{0, 0, 0}));
     }},
    {"ZeroBiasOfAUint8DenseHoldsInt32", "matmul_add_zero_bias",
     [](Net& n) {
       // The op is overridden to dense straight away, so the zero-bias pass is tested without the
       // matmul pass having run before it.
       matmul_add(n, false, random_f32({3}, 3), {{"datatype", DType::UInt8}, {"op", S("dense")}});
       set_quant_key(n.g.node("x"), "quant_scale", f32({0.5}));
       n.g.node("B").update({quant_entry("quant_scale", f32({0.1, 0.2, 0.3})),
                             quant_entry("zero_point", Tensor::from_vector<int64_t>({0, 0, 0}, {3})),
                             quant_entry("quant_axis", int64_t{1})});
     },
     true,
     [](Net& n) {
       const NodeData& b = n.at("mm_zero_bias");
       // The node's datatype and the type of the stored array differ on purpose: the node carries
       // the layer's uint8, while the array holds int32. The three zero points match the three
       // channel scales of the weight.
       EXPECT_EQ(b.get_dtype("datatype"), DType::UInt8);
       EXPECT_EQ(n.t.at("mm_zero_bias").dtype(), DType::Int32);
       EXPECT_EQ(b.get_tensor("zero_point").to_ints(), (std::vector<int64_t>{0, 0, 0}));
     }},
    {"ADenseWithABiasKeepsIt", "matmul_add_zero_bias",
     [](Net& n) {
       matmul_add(n);
       n.g.node("mm").set("op", S("dense"));
       n.rw.set_operand("mm", "bias", "c");
     },
     false, {}},
    {"ADenseOfNoOutputShapeGetsNoBias", "matmul_add_zero_bias",
     [](Net& n) {
       matmul_add(n);
       // The bias is sized by the last axis of the output. With an empty shape there is no unit
       // count to read, so the pass has to decline instead of guessing a length.
       n.g.node("mm").update({{"op", S("dense")}, {"bias", None{}}, {"output_shape", IntList{}}});
     },
     false, [](Net&) { expect_decided_by("pipeline:matmul_add_zero_bias", "channel_count"); }, "", {.evaluates = false}},
    {"LinearWithItsOwnWeightBecomesDense", "linear_to_dense_optimization",
     [](Net& n) {
       matmul_add(n, true);
       n.g.node("mm").set("op", S("linear"));
       // The units lie along axis 0 of the [3,4] weight. Transposing it to [4,3] moves them to
       // axis 1, and an axis left at 0 would apply the scales along the inputs instead.
       set_quant_key(n.g.node("B"), "quant_axis", int64_t{0});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("mm").op(), "dense");
       EXPECT_EQ(n.at("B").output_shape(), (IntList{4, 3}));
       EXPECT_EQ(n.at("B").get_int("quant_axis"), 1);  // the units' axis, now the second
     }},
    {"ALinearOfOneConstantAsDataAndWeightsTransposesACopy", "linear_to_dense_optimization",
     [](Net& n) {
       // One square constant serves as data and as weight. Transposing it in place would turn the
       // data as well, and with a 3 by 3 shape no shape check would notice.
       n.constant("W", random_f32({3, 3}, 4));
       n.node("mm", {{"op", S("linear")}, {"A", S("W")}, {"B", S("W")}, {"output_shape", IntList{3, 3}},
                     {"datatype", DType::Float32}});
       n.outputs = {"mm"};
     },
     true,
     [](Net& n) {
       const std::string b = n.at("mm").get_str("B");
       EXPECT_EQ(n.at("mm").get_str("A"), "W");
       // A hard stop, because the two value comparisons below contradict each other if data and
       // weight are still the same constant.
       ASSERT_NE(b, "W");
       EXPECT_TRUE(n.t.at("W").equals(random_f32({3, 3}, 4)));  // the data keeps its values
       EXPECT_TRUE(n.t.at(b).equals(kernels::transpose(random_f32({3, 3}, 4), {1, 0})));
     }},
    {"ALinearWhoseWeightIsNoConstantStays", "linear_to_dense_optimization",
     [](Net& n) {
       matmul_add(n, true);
       n.g.node("mm").set("op", S("linear"));
       n.input("B2", {3, 4});
       n.inputs = {"x", "B2"};
       // The weight becomes a graph input, so there are no stored values to transpose. The layer
       // stays a linear and the pass prints its warning.
       n.rw.set_operand("mm", "B", "B2");
     },
     false, {}, "WARNING: Currently unable to modify linear to dense for filters that are shared or are not constants.\n"},
};
INSTANTIATE_TEST_SUITE_P(Dense, PassCase, rows(kDenseCases), case_name);

TEST(LinearToDense, ASharedWeightStaysAndIsReportedPerLayer) {
  Net n;
  matmul_add(n, true);
  n.g.node("mm").set("op", S("linear"));
  // The second linear shares B with the first. Transposing it for one layer would break the other,
  // so neither is converted, and each is reported on its own: the same line is expected twice.
  n.node("mm2", {{"op", S("linear")}, {"A", S("x")}, {"B", S("B")}, {"output_shape", IntList{1, 3}}});
  n.outputs = {"out", "mm2"};
  test::Quiet p;
  n.run("linear_to_dense_optimization");
  const std::string line =
      "WARNING: Currently unable to modify linear to dense for filters that are shared or are not constants.\n";
  EXPECT_EQ(p.console->text, line + line);
  EXPECT_EQ(n.at("mm").op(), "linear");
}

TEST(MatmulAdd, AnAddThatDoesNotNameTheMatmulIsAnError) {
  Net n;
  matmul_add(n);
  // A plain set changes the attribute but not the edge. The graph still lists the add as a reader
  // of "mm" while the add itself names "c" twice, which is the inconsistency the pass has to
  // report.
  n.g.node("add").set("x", S("c"));
  auto c = n.ctx();
  try {
    driver::run_pass("matmul_add_optimization", c);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Node mm does not exist as an input to the add node add");
  }
  // The error has to come before the layer is edited: the matmul must not be left half converted.
  EXPECT_EQ(n.at("mm").op(), "matmul");
}

// A quantised product becomes a layer, and its zero bias, at the product of its operands' scales,
// is refused where they have none, leaving the layer as it was.
TEST(MatmulAdd, AQuantisedDenseWithoutScalesIsRefusedItsZeroBiasUnchanged) {
  Net n;
  matmul_add(n, false, f32({0.25}), {{"datatype", DType::Int8}});  // x and B carry no quant_scale
  auto c = n.ctx();
  EXPECT_TRUE(driver::run_pass("matmul_add_optimization", c));
  EXPECT_EQ(n.at("mm").op(), "dense");
  // Taken between the two passes, so the comparison at the end covers just the one that throws;
  // the first pass has legitimately changed the graph.
  const std::string before = snapshot(n.g, &n.t);
  EXPECT_THROW(driver::run_pass("matmul_add_zero_bias", c), KeyError);
  EXPECT_EQ(snapshot(n.g, &n.t), before);  // a dense without a bias still
}

// ---- Pooling ----

// x [1,3,3,4] -> mean_reduce(axes) -> out (relu)
void mean_net(Net& n, IntList axes = {1, 2}, IntList out = {1, 4}) {
  n.input("x", nhwc(3, 3, 4));
  // The default axes are height and width, and the [1,4] output has dropped them. A pooling layer
  // keeps four axes, so the rewrite has to add a reshape to get back to this shape.
  n.node("mean", {{"op", S("mean_reduce")}, {"input", S("x")}, {"axes", axes}, {"output_shape", out},
                  {"datatype", DType::Float32}});
  n.unary("out", "relu", "mean", out);
  n.outputs = {"out"};
}

// The datatype is a separate argument because a dequantise carries the parameters of the codes it
// reads while its own result is float32.
NodeData q_keys(double scale, int64_t zero, DType dt) {
  return {quant_entry("quant_scale", f32({scale})), quant_entry("zero_point", Tensor::from_vector<int64_t>({zero}, {1})),
          quant_entry("quant_axis", int64_t{0}), {"datatype", dt}};
}

// Scales per channel of `d` along `axis`, zero point 0.
void per_channel(NodeData& d, Doubles scales, int64_t axis) {
  // The scales are per channel but the zero point is a single element that holds for all of them.
  // The axis refers to the shape of the node that carries the keys.
  set_quant_key(d, "quant_scale", f32(std::move(scales)));
  set_quant_key(d, "zero_point", Tensor::from_vector<int64_t>({0}, {1}));
  set_quant_key(d, "quant_axis", axis);
}

// x (int8) -> dequant -> [reshape ->] pool [-> reshape] -> quant -> out
void quant_pool_net(Net& n, bool reshapes) {
  n.input("x", nhwc(4, 4, 2));
  n.g.node("x").update(q_keys(0.5, 1, DType::Int8));
  NodeData dq{{"op", S("dequant")}, {"x", S("x")}, {"output_shape", nhwc(4, 4, 2)}, {"datatype", DType::Float32}};
  dq.update(q_keys(0.5, 1, DType::Float32));
  n.node("dq", std::move(dq));
  std::string in = "dq";
  if (reshapes) {
    // The reshapes change the shape but not the order of the elements: [1,4,4,2] becomes
    // [1,4,2,4], 32 elements both times. The pool turns that into [1,2,1,4], and the second
    // reshape flattens it to [1,8].
    n.node("r1", {{"op", S("reshape")}, {"input", S("dq")}, {"output_shape", IntList{1, 4, 2, 4}}, {"datatype", DType::Float32}});
    in = "r1";
  }
  n.node("pool", {{"op", S("avg_pool")}, {"input", in}, {"size", IntList{1, 2, 2, 1}}, {"stride", IntList{1, 2, 2, 1}},
                  {"output_shape", reshapes ? IntList{1, 2, 1, 4} : nhwc(2, 2, 2)}, {"datatype", DType::Float32}});
  std::string last = "pool";
  if (reshapes) {
    n.node("r2", {{"op", S("reshape")}, {"input", S("pool")}, {"output_shape", IntList{1, 8}}, {"datatype", DType::Float32}});
    last = "r2";
  }
  NodeData q{{"op", S("quant")}, {"x", last}, {"output_shape", reshapes ? IntList{1, 8} : nhwc(2, 2, 2)}};
  // The output parameters, 0.25 and -3, differ from the input's 0.5 and 1, so a check can tell
  // which of the two sets a node has taken over.
  q.update(q_keys(0.25, -3, DType::Int8));
  n.node("q", std::move(q));
  n.unary("out", "relu", "q", n.at("q").output_shape());
  n.outputs = {"out"};
}

const Case kPoolingCases[] = {
    {"SpatialMeanBecomesAvgPoolAndReshape", "mean_reduce_to_avg_pool_optimization", [](Net& n) { mean_net(n); }, true,
     [](Net& n) {
       const NodeData& p = n.at("mean");
       EXPECT_EQ(p.op(), "avg_pool");
       EXPECT_EQ(p.get_ints("size"), (IntList{1, 3, 3, 1}));
       // The window covers the whole 3 by 3 image, so each channel leaves a single value, in the
       // shape [1,1,1,4]; the added reshape then removes the two axes of size one for the reader.
       EXPECT_EQ(p.output_shape(), nhwc(1, 1, 4));
       EXPECT_FALSE(p.contains("axes"));
       EXPECT_EQ(n.at("mean_lx_avg_reshape").output_shape(), (IntList{1, 4}));
       EXPECT_EQ(n.at("out").get_str("x"), "mean_lx_avg_reshape");
     }},
    {"AxesInAnotherOrderStay", "mean_reduce_to_avg_pool_optimization", [](Net& n) { mean_net(n, {2, 1}); }, false, {}},
    {"KeptDimensionsStay", "mean_reduce_to_avg_pool_optimization", [](Net& n) { mean_net(n, {1, 2}, nhwc(1, 1, 4)); },
     false, {}},
    {"DequantPoolQuantRunsQuantised", "quantize_pool", [](Net& n) { quant_pool_net(n, false); }, true,
     [](Net& n) {
       // The quantise and the dequantise are both gone. The pool reads the codes of x directly and
       // stores its result with the parameters the quantise had, hence the zero point -3.
       EXPECT_EQ(n.ops(), (Names{"x:external", "pool:avg_pool", "out:relu"}));
       EXPECT_EQ(n.at("pool").get_str("input"), "x");
       EXPECT_EQ(n.at("pool").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(n.at("pool").get_tensor("zero_point").to_ints(), (std::vector<int64_t>{-3}));
       EXPECT_EQ(n.at("out").get_str("x"), "pool");
     }},
    {"WithReshapesOnBothSides", "quantize_pool", [](Net& n) { quant_pool_net(n, true); }, true,
     [](Net& n) {
       EXPECT_EQ(n.at("r1").get_str("input"), "x");
       EXPECT_EQ(n.at("r1").get_dtype("datatype"), DType::Int8);  // it passes the int8 codes on
       // The reshape before the pool describes the input's codes (0.5) and the one behind it the
       // output's (0.25). Swapping them would give each the wrong real values with the codes
       // unchanged. The tolerance allows for scales held as float32.
       EXPECT_NEAR(n.at("r1").get_tensor("quant_scale").to_doubles()[0], 0.5, 1e-7);
       EXPECT_NEAR(n.at("r2").get_tensor("quant_scale").to_doubles()[0], 0.25, 1e-7);
       EXPECT_FALSE(n.g.has_node("dq"));
       EXPECT_FALSE(n.g.has_node("q"));
     }},
    {"ReshapesAfterADequantThatLeavesItsParametersToItsInput", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, true);
       drop_quantisation(n.g.node("dq"));
       // The scale 0.75 replaces the builder's 0.5, so finding it on the reshape shows that the
       // parameters were taken from x once the dequantise no longer had any.
       set_quant_key(n.g.node("x"), "quant_scale", f32({0.75}));
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("r1").get_str("input"), "x");
       EXPECT_EQ(n.at("r1").get_dtype("datatype"), DType::Int8);
       EXPECT_NEAR(n.at("r1").get_tensor("quant_scale").to_doubles()[0], 0.75, 1e-7);
       EXPECT_EQ(n.at("pool").get_dtype("datatype"), DType::Int8);
     }},
    {"ADequantThatFeedsAnotherNodeStays", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, false);
       n.unary("tap", "relu", "dq", nhwc(4, 4, 2));
       n.outputs = {"out", "tap"};
     },
     true,
     [](Net& n) {
       // The dequantise has to survive for its other reader, but this does not stop the rewrite:
       // the pool is moved to x and just its edge from "dq" disappears.
       EXPECT_EQ(n.g.successors("dq"), (Names{"tap"}));
       EXPECT_EQ(n.at("pool").get_str("input"), "x");
     }},
    {"AQuantThatIsAnOutputLendsItsName", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, false);
       // With the relu removed the quantise is the graph's output, so the quantised pool has to
       // appear under the name "q".
       n.g.remove_node("out");
       n.outputs = {"q"};
     },
     true, [](Net& n) { EXPECT_EQ(n.ops(), (Names{"x:external", "q:avg_pool"})); }},
    {"APoolWithTwoReadersStays", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, false);
       // This reader takes the pool's float result. Once quantised, the pool would hand it int8
       // codes.
       n.unary("tap", "relu", "pool", nhwc(2, 2, 2));
       n.outputs = {"out", "tap"};
     },
     false, {}},
    {"APoolThatIsAnOutputStays", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, false);
       n.outputs = {"out", "pool"};
     },
     false, {}},
    // Scales per channel go where the reshape between the pool and its quantise puts their
    // channels; where no axis of the pool holds them, or of the reshape before it the codes', the
    // pool stays.
    {"PerChannelScalesAfterAReshapeThatKeepsTheirAxis", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, true);
       // The [1,8] result comes from [1,2,1,4], so position i is row i / 4, channel i % 4. The
       // scales repeat after four entries and so depend on the channel alone: positions 1 and 5
       // are both channel 1 and both have 0.2. They can therefore be written as four scales on
       // axis 3 of the pool.
       per_channel(n.g.node("q"), {0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4}, 1);
     },
     true,
     [](Net& n) {
       const Doubles scales = n.at("pool").get_tensor("quant_scale").to_doubles();
       ASSERT_EQ(scales.size(), 4u);
       for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(scales[c], 0.1 * static_cast<double>(c + 1), 1e-7);
       EXPECT_EQ(n.at("pool").get_int("quant_axis"), 3);
     }},
    {"PerChannelScalesThatNoAxisOfThePoolHoldsStay", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, true);
       // Eight different scales depend on the row as well: channel 1 has 0.2 at position 1 but 0.6
       // at position 5. No single axis of [1,2,1,4] can carry them.
       per_channel(n.g.node("q"), {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, 1);
     },
     false, [](Net&) { expect_decided_by("pipeline:quantize_pool", "pooled_axis"); }},
    {"CodesPerChannelThatTheReshapeSpreadsOverTwoAxesStay", "quantize_pool",
     [](Net& n) {
       quant_pool_net(n, true);
       // The scales follow the width of [1,4,4,2]. After the reshape to [1,4,2,4], column w lands
       // at w / 2 on axis 2 and starts at 2 * (w % 2) on axis 3, so a column is picked out by two
       // axes together. x and the dequantise both get the scales, to keep them in agreement.
       for (const char* m : {"x", "dq"}) per_channel(n.g.node(m), {0.5, 0.25, 0.75, 1.0}, 2);
     },
     false, [](Net&) { expect_decided_by("pipeline:quantize_pool", "codes_axis"); }},
};
INSTANTIATE_TEST_SUITE_P(Pooling, PassCase, rows(kPoolingCases), case_name);

TEST(MeanToAvgPool, AMeanWithoutReaderOrThatIsAnOutputIsReported) {
  for (bool reader : {false, true}) {
    Net n;
    mean_net(n);
    if (!reader) n.g.remove_node("out");
    // The mean is the graph's output in both rounds, once with nothing behind it and once with the
    // relu still reading it; a reader does not make the rewrite acceptable.
    n.outputs = {"mean"};
    const std::string before = snapshot(n.g, &n.t);
    test::Quiet p;
    n.run("mean_reduce_to_avg_pool_optimization");
    // The long run of blanks belongs to the message, and the comparison is exact.
    EXPECT_EQ(p.console->text, "WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.\n");
    EXPECT_EQ(snapshot(n.g, &n.t), before);
  }
}

// ---- Concat to resize ----

NodeData concat_of(const std::string& a, int64_t axis, IntList out) {
  // Joining a tensor with itself repeats it along the axis, which is how the chains below build a
  // doubling.
  return {{"op", S("concat")}, {"values", StrList{a, a}}, {"axis", axis}, {"output_shape", std::move(out)},
          {"datatype", DType::Float32}};
}
NodeData reshape_of(const std::string& a, IntList out) {
  return {{"op", S("reshape")}, {"input", a}, {"output_shape", std::move(out)}, {"datatype", DType::Float32}};
}

// x [1,2,3,4] -> concat axis 3 -> concat axis 2 -> reshape [1,4,6,4] -> out
void form1(Net& n, int64_t axis1 = 3, int64_t axis2 = 2, IntList last = nhwc(4, 6, 4)) {
  // Why this is a resize by two: the first concat repeats each pixel's channels, so a row p0 p1 p2
  // becomes p0p0 p1p1 p2p2 once read as four-channel pixels. The second repeats that whole row,
  // and the reshape splits the 48 values into two equal rows of six pixels. The axes and the last
  // shape are parameters so that the negative rows can disturb one at a time.
  n.input("x", nhwc(2, 3, 4));
  n.node("c1", concat_of("x", axis1, nhwc(2, 3, 8)));
  n.node("c2", concat_of("c1", axis2, nhwc(2, 6, 8)));
  n.node("r", reshape_of("c2", last));
  n.unary("out", "relu", "r", last);
  n.outputs = {"out"};
}

// x [1,2,3,4] -> reshape [1,2,3,1,4] -> concat 3 -> reshape [1,2,1,3,2,4] -> concat 2 -> reshape [1,4,6,4]
void form2(Net& n) {
  // The same doubling with explicit axes of size one: the first concat fills the axis behind the
  // width, repeating each pixel, and the second fills the axis behind the height, repeating each
  // row. The last reshape merges each pair, 2 * 2 = 4 rows and 3 * 2 = 6 columns.
  n.input("x", nhwc(2, 3, 4));
  n.node("r1", reshape_of("x", {1, 2, 3, 1, 4}));
  n.node("c1", concat_of("r1", 3, {1, 2, 3, 2, 4}));
  n.node("r2", reshape_of("c1", {1, 2, 1, 3, 2, 4}));
  n.node("c2", concat_of("r2", 2, {1, 2, 2, 3, 2, 4}));
  n.node("r3", reshape_of("c2", nhwc(4, 6, 4)));
  n.outputs = {"r3"};
}

// The nodes of a chain stored as int8 of the given scale and zero point each (x first).
void int8_steps(Net& n, std::vector<std::pair<std::string, std::pair<double, int64_t>>> steps) {
  for (auto& [name, q] : steps)
    n.g.node(name).update({{"datatype", DType::Int8}, quant_entry("quant_scale", f32({q.first})),
                           quant_entry("zero_point", Tensor::from_vector<int64_t>({q.second}, {1}))});
}

// As int8 ranges, kInput holds about -6.55 to 6.2, kNarrow -2.56 to 2.54 and kWide -9.84 to 10.56.
// A step stored as kNarrow therefore clips values that the two others can hold.
const std::pair<double, int64_t> kInput{0.05, 3}, kNarrow{0.02, 0}, kWide{0.08, -5};

const Case kResizeCases[] = {
    {"TwoConcatsAndAReshapeAreANearestResize", "concat_to_resize_optimization_form1", [](Net& n) { form1(n); }, true,
     [](Net& n) {
       // The resize takes the place and name of the last node of the chain, so the relu goes on
       // reading "r".
       EXPECT_EQ(n.ops(), (Names{"x:external", "r:resize", "out:relu"}));
       const NodeData& r = n.at("r");
       EXPECT_EQ(r.get_str("input"), "x");
       EXPECT_EQ(r.get_int("mode"), 0);
       EXPECT_FALSE(r.get_bool("align_corners"));
       EXPECT_FALSE(r.get_bool("half_pixel_centers"));
     }},
    {"TwoChainsAreBothReplaced", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       // The second chain starts from the same x, so a source with several readers must not block
       // the match, and replacing the first chain must not end the search.
       n.node("d1", concat_of("x", 3, nhwc(2, 3, 8)));
       n.node("d2", concat_of("d1", 2, nhwc(2, 6, 8)));
       n.node("s", reshape_of("d2", nhwc(4, 6, 4)));
       n.outputs = {"out", "s"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("s").op(), "resize"); }},
    {"OtherShapeStays", "concat_to_resize_optimization_form1", [](Net& n) { form1(n, 3, 2, nhwc(4, 3, 8)); }, false, {}},
    {"NegativeChannelAxisStays", "concat_to_resize_optimization_form1", [](Net& n) { form1(n, -1); }, false, {}},
    {"SecondConcatOnHeightStays", "concat_to_resize_optimization_form1", [](Net& n) { form1(n, 3, 1); }, false, {}},
    {"AFirstConcatWithTwoReadersStays", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       // The relu needs the half-finished result of the first concat, which would no longer exist
       // after the rewrite.
       n.unary("tap", "relu", "c1", nhwc(2, 3, 8));
       n.outputs = {"out", "tap"};
     },
     false, {}},
    {"AnInnerConcatThatIsAnOutputStays", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       n.outputs = {"out", "c2"};
     },
     false, {}},
    // The resize stores as the reshape does: steps that store as x or as the reshape change nothing
    // it would not, a narrower or other step does (its saturation or rounding would be lost).
    {"StepsStoredAsTheInputThenAsTheReshapeAreAResize", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       // The clipping to the narrow range happens on the second concat, and a resize that stores
       // like the last reshape clips the same values, so nothing is lost by skipping the steps
       // between.
       int8_steps(n, {{"x", kInput}, {"c1", kInput}, {"c2", kNarrow}, {"r", kNarrow}});
     },
     true, [](Net& n) { EXPECT_EQ(n.at("r").op(), "resize"); }},
    {"ANarrowerConcatBeforeAWiderOneStays", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       // A value of 4.0 in x is clipped to 2.54 by the first concat and stays there. A resize
       // straight into the wide range would give about 4.0.
       int8_steps(n, {{"x", kInput}, {"c1", kNarrow}, {"c2", kWide}, {"r", kWide}});
     },
     false, {}},
    {"AConcatStoredOtherwiseThanBothEndsStays", "concat_to_resize_optimization_form1",
     [](Net& n) {
       form1(n);
       // Both ends agree here, yet the step between them clips to the narrow range, so comparing
       // the ends alone would not be enough.
       int8_steps(n, {{"x", kInput}, {"c1", kNarrow}, {"c2", kInput}, {"r", kInput}});
     },
     false, {}},
    {"AFirstReshapeStoredOtherwiseStays", "concat_to_resize_optimization_form2",
     [](Net& n) {
       form2(n);
       // A reshape moves no data but still stores it anew in its own codes, so it can clip and
       // round just as a concat can.
       int8_steps(n, {{"x", kInput}, {"r1", kNarrow}, {"c1", kInput}, {"r2", kInput}, {"c2", kInput}, {"r3", kInput}});
     },
     false, {}},
    {"ThreeReshapesAndTwoConcatsAreANearestResize", "concat_to_resize_optimization_form2", [](Net& n) { form2(n); },
     true, [](Net& n) { EXPECT_EQ(n.ops(), (Names{"x:external", "r3:resize"})); }},
    {"AMiddleReshapeWithTwoReadersStays", "concat_to_resize_optimization_form2",
     [](Net& n) {
       form2(n);
       n.unary("tap", "relu", "r2", {1, 2, 1, 3, 2, 4});
       n.outputs = {"r3", "tap"};
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Resize, PassCase, rows(kResizeCases), case_name);

// ---- Reshape, transpose and concat clean-ups ----

void transpose_net(Net& n, IntList in, IntList axes) {
  IntList out;
  // Output axis i takes the size of input axis axes[i]: [1,1,1,5] with {0,3,1,2} gives [1,5,1,1].
  // The order of the elements survives as long as the axes wider than one keep their order among
  // themselves, and that decides whether a reshape can stand in.
  for (auto a : axes) out.push_back(in[static_cast<std::size_t>(a)]);
  n.input("x", in);
  n.node("t", {{"op", S("transpose")}, {"input", S("x")}, {"axes", axes}, {"output_shape", out}});
  n.unary("out", "relu", "t", out);
  n.outputs = {"out"};
}

// x [1,2,3,4] -> reshape a [1,24] -> reshape b [4,6] -> reshape c [24] -> out
void reshapes(Net& n) {
  n.input("x", nhwc(2, 3, 4));
  n.node("a", reshape_of("x", {1, 24}));
  n.node("b", reshape_of("a", {4, 6}));
  n.node("c", reshape_of("b", {24}));
  n.unary("out", "relu", "c", {24});
  n.outputs = {"out"};
}

// reshapes() of int8 codes of scale 0.5 whose reshape "a" holds codes of scale `a_scale`
void quantised_reshapes(Net& n, double a_scale) {
  reshapes(n);
  // One builder serves both rows. With 0.25 on "a" and 0.5 elsewhere, code 100 (50.0) would need
  // code 200 and is clipped to 127 (31.75), so dropping the reshape would change the result; with
  // 0.5 throughout the codes pass unchanged.
  for (const char* k : {"x", "a", "b", "c"})
    n.g.node(k).update({{"datatype", DType::Int8}, quant_entry("quant_scale", f32({std::string(k) == "a" ? a_scale : 0.5})),
                        quant_entry("zero_point", Tensor::from_vector<int32_t>({0}, {1}))});
}

// `count` inputs in_0 .. of [1,2,2,2] -> concat "c" on `axis`
void wide_concat(Net& n, int count, int64_t axis = 3) {
  StrList values;
  // The list is rebuilt by hand in the order the concat names its inputs; a row that later drops
  // the last input can then simply pop the last entry.
  n.inputs.clear();
  for (int i = 0; i < count; ++i) {
    values.push_back("in_" + std::to_string(i));
    n.input(values.back(), nhwc(2, 2, 2));
    n.inputs.push_back(values.back());
  }
  n.node("c", {{"op", S("concat")}, {"values", values}, {"axis", axis}, {"output_shape", nhwc(2, 2, 2 * count)}});
  n.outputs = {"c"};
}

const Case kCleanupCases[] = {
    {"IdentityTransposeIsAReshape", "replace_transpose_reshape_optimization",
     [](Net& n) { transpose_net(n, nhwc(2, 3, 4), {0, 1, 2, 3}); }, true,
     [](Net& n) {
       EXPECT_EQ(n.at("t").op(), "reshape");
       EXPECT_FALSE(n.at("t").contains("axes"));
       EXPECT_EQ(n.at("t").output_shape(), nhwc(2, 3, 4));
     }},
    {"OneWideDimensionMovingAmongOnesIsAReshape", "replace_transpose_reshape_optimization",
     [](Net& n) { transpose_net(n, {1, 1, 1, 5}, {0, 3, 1, 2}); }, true, {}},
    {"TwoWideDimensionsMovingStay", "replace_transpose_reshape_optimization",
     [](Net& n) { transpose_net(n, {1, 2, 3, 1}, {0, 2, 1, 3}); }, false, {}},
    {"AWideDimensionPassingAnotherThatStaysStays", "replace_transpose_reshape_optimization",
     [](Net& n) { transpose_net(n, {1, 1, 3, 4}, {0, 3, 2, 1}); }, false, {}},
    {"AReshapeChainCollapsesToItsLast", "remove_additional_reshape_optimization", [](Net& n) { reshapes(n); }, true,
     [](Net& n) {
       EXPECT_EQ(n.ops(), (Names{"x:external", "c:reshape", "out:relu"}));
       EXPECT_EQ(n.at("c").get_str("input"), "x");
     }},
    {"AReshapeBeforeATransposeStays", "remove_additional_reshape_optimization",
     [](Net& n) {
       n.input("x", nhwc(2, 3, 4));
       n.node("a", reshape_of("x", {1, 6, 4}));
       // The reader is a transpose, which depends on the shape it is given, so the reshape in
       // front of it cannot be skipped.
       n.node("t", {{"op", S("transpose")}, {"input", S("a")}, {"axes", IntList{0, 2, 1}}, {"output_shape", IntList{1, 4, 6}}});
       n.outputs = {"t"};
     },
     false, {}},
    {"AReshapeWithTwoReshapeReadersStays", "remove_additional_reshape_optimization",
     [](Net& n) {
       n.input("x", nhwc(2, 3, 4));
       n.node("a", reshape_of("x", {1, 24}));
       n.node("b", reshape_of("a", {4, 6}));
       // Two reshapes read "a"; the pass merges a reshape only into a single reader.
       n.node("b2", reshape_of("a", {6, 4}));
       n.outputs = {"b", "b2"};
     },
     false, {}},
    {"AReshapeThatIsAnOutputStays", "remove_additional_reshape_optimization",
     [](Net& n) {
       n.input("x", nhwc(2, 3, 4));
       n.node("a", reshape_of("x", {1, 24}));
       n.node("b", reshape_of("a", {4, 6}));
       n.outputs = {"a", "b"};
     },
     false, {}},
    // (a reshape whose codes stand for other values re-rounds and saturates them: it stays; one of
    // the same codes goes)
    {"AReshapeQuantisedOtherwiseThanItsInputStays", "remove_additional_reshape_optimization",
     [](Net& n) { quantised_reshapes(n, 0.25); }, false, {}},
    {"AReshapeOfTheSameCodesCollapses", "remove_additional_reshape_optimization",
     [](Net& n) { quantised_reshapes(n, 0.5); }, true,
     [](Net& n) { EXPECT_EQ(n.ops(), (Names{"x:external", "c:reshape", "out:relu"})); }},
    {"SixteenInputsStay", "concat_n_split_optimization", [](Net& n) { wide_concat(n, 16); }, false, {}},
    // (each group of inputs becomes a concat of its own: along an axis they have, of one rank)
    {"AJoinAxisPastTheInputsStays", "concat_n_split_optimization", [](Net& n) { wide_concat(n, 17, 4); }, false,
     [](Net&) { expect_decided_by("pipeline:concat_n_split_optimization", "axis_in_range"); }, "", {.evaluates = false}},
    {"InputsOfTwoRanksStay", "concat_n_split_optimization",
     [](Net& n) {
       wide_concat(n, 17);
       // Joining needs equal numbers of axes, and a group holding this three-axis input could not
       // form a valid concat of its own.
       n.g.node("in_5").set("output_shape", IntList{2, 2, 2});
     },
     false, [](Net&) { expect_decided_by("pipeline:concat_n_split_optimization", "same_rank"); }, "",
     {.evaluates = false}},
    {"SeventeenInputsMakeOnePartialConcat", "concat_n_split_optimization", [](Net& n) { wide_concat(n, 17); }, true,
     [](Net& n) {
       // The first sixteen inputs go into a partial concat, 16 * 2 = 32 channels. The seventeenth
       // is left alone and is listed directly, as a concat of one input would do nothing.
       EXPECT_EQ(n.at("c").get_strs("values"), (StrList{"c_split_0", "in_16"}));
       EXPECT_EQ(n.at("c_split_0").get_strs("values").size(), 16u);
       EXPECT_EQ(n.at("c_split_0").output_shape(), nhwc(2, 2, 32));
       // The order follows the edges' age: the one from in_16 was there before, the one from the
       // partial concat was added by the pass.
       EXPECT_EQ(n.g.predecessors("c"), (Names{"in_16", "c_split_0"}));
     }},
    {"FortyInputsMakeThreeParts", "concat_n_split_optimization",
     [](Net& n) {
       // 40 inputs make groups of 16, 16 and 8, so 32, 32 and 16 channels, which add up to the 80
       // of the whole. The axis is given as -1 to show that the parts keep it as written.
       wide_concat(n, 40, -1);
       n.g.node("c").update({{"datatype", DType::Int8}, quant_entry("quant_scale", f32({0.5})),
                             quant_entry("zero_point", Tensor::from_vector<int64_t>({2}, {1})), quant_entry("quant_axis", int64_t{0})});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("c").get_strs("values"), (StrList{"c_split_0", "c_split_1", "c_split_2"}));
       EXPECT_EQ(n.at("c_split_1").output_shape(), nhwc(2, 2, 32));
       EXPECT_EQ(n.at("c_split_2").output_shape(), nhwc(2, 2, 16));
       EXPECT_EQ(n.at("c").output_shape(), nhwc(2, 2, 80));
       const NodeData& p = n.at("c_split_2");
       EXPECT_EQ(p.size(), 8u);  // op, values, axis, output_shape, datatype and the three quantisation keys
       EXPECT_EQ(p.get_int("axis"), -1);
       EXPECT_EQ(p.get_dtype("datatype"), DType::Int8);
     }},
    {"ATakenNameGetsTheSuffixAgain", "concat_n_split_optimization",
     [](Net& n) {
       wide_concat(n, 17);
       // An unrelated constant already holds the name the pass would choose, so the new concat has
       // to find a free one instead of overwriting it.
       n.constant("c_split_0", f32({1}));
     },
     true, [](Net& n) { EXPECT_EQ(n.at("c").get_strs("values").front(), "c_split_0_split_0"); }},
    {"AnInputListedTwiceKeepsItsEdges", "concat_n_split_optimization",
     [](Net& n) {
       wide_concat(n, 17);
       StrList v = n.at("c").get_strs("values");
       v[16] = "in_3";  // in_3 in the first group and alone at the end
       // The list is replaced before in_16 is removed, so the concat does not name a missing node.
       // Afterwards in_3 feeds both the partial concat and the final one, and taking it into the
       // group must not cost it the direct edge.
       n.rw.set_operand_list("c", "values", v);
       n.g.remove_node("in_16");
       n.inputs.pop_back();
     },
     true, [](Net& n) { EXPECT_EQ(n.at("c").get_strs("values"), (StrList{"c_split_0", "in_3"})); }},
};
INSTANTIATE_TEST_SUITE_P(Cleanup, PassCase, rows(kCleanupCases), case_name);

// 257 inputs make 16 full groups and one left over, which is 17 entries and still more than 16.
// The pass has to go over its own result again and gather the 16 partial concats into another one.
TEST(ConcatSplit, MoreThan256InputsSplitTwice) {
  Net n;
  wide_concat(n, 257);
  n.run("concat_n_split_optimization");
  const StrList& top = n.at("c").get_strs("values");
  // the second split finds c_split_0 taken
  EXPECT_EQ(top, (StrList{"c_split_0_split_0", "in_256"}));
  EXPECT_EQ(n.at("c_split_0_split_0").get_strs("values").front(), "c_split_0");
  // The upper partial concat covers 16 * 16 = 256 inputs of two channels each, so 512 channels;
  // in_256 brings the last two.
  EXPECT_EQ(n.at("c_split_0_split_0").output_shape(), nhwc(2, 2, 512));
}

}  // namespace
}  // namespace oxa
