// The quantisation and datatype passes, each run alone through the pipeline table on tiny graphs:
// a table of rows per pass, positive rows and negative twins (a twin leaves the graph exactly as it
// was), validate_graph after every run. The re-quantisations are held to the real values the
// filter and bias stood for before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "support.h"
#include "pass_net.h"

namespace oxa {
namespace {

using test::quant_entry;

using namespace testing_support;  // NOLINT: the pass-test vocabulary
using Ints = std::vector<int64_t>;

// An empty shape means one dimension as long as v, so a scalar cannot be made here. The numbers go
// through an int64 tensor and are then cast, and callers keep them within -128 to 127 so that the
// stored codes are the numbers written in the row.
Tensor i8(const Ints& v, Shape shape = {}) {
  if (shape.empty()) shape = {static_cast<int64_t>(v.size())};
  return kernels::cast(Tensor::from_vector<int64_t>(v, shape), DType::Int8);
}
// The result has one dimension, and the caller picks the type, so the same zero points, such as 0
// and 255, can be written as uint8 in one row and int32 in the next.
Tensor typed(const Ints& v, DType t) {
  return kernels::cast(Tensor::from_vector<int64_t>(v, {static_cast<int64_t>(v.size())}), t);
}
// std::get throws when the value holds something other than a Tensor, so reading a key this way
// also checks that the pass stored an array and not a plain number.
Ints ints(const Value& v) { return std::get<Tensor>(v).to_ints(); }
Doubles reals(const Value& v) { return std::get<Tensor>(v).to_doubles(); }

// quant_scale (float32), zero_point (int64) and, when given, quant_axis.
NodeData quant(const Doubles& scale, const Ints& zero, std::optional<int64_t> axis = std::nullopt) {
  // The scale is held as float32. That is why rows compare 0.1, 0.02 or 0.05 with
  // static_cast<float> of the number, while 0.5 and 0.25 are exact in binary and are compared
  // directly.
  NodeData d{quant_entry("quant_scale", f32(scale)),
             quant_entry("zero_point", Tensor::from_vector<int64_t>(zero, {static_cast<int64_t>(zero.size())}))};
  // Without an axis the key is absent rather than zero. real() then reads several scales along
  // axis 0, so a filter with one scale per output has to name its axis.
  if (axis) set_quant_key(d, "quant_axis", *axis);
  return d;
}

// An int8 tensor node of the given type and quantisation.
Net& q_node(Net& n, const std::string& name, const char* op, IntList shape, DType t, NodeData q,
            NodeData operands = {}) {
  NodeData d{{"op", S(op)}, {"output_shape", shape}, {"datatype", t}};
  d.update(operands);
  d.update(q);
  return n.node(name, std::move(d));
}

// x (int8, scale 0.5) -> conv(w [1, 1, cin, cout] int8 with `wq`, b int32 with `bq`) -> out
void int8_conv(Net& n, const Tensor& w, const NodeData& wq, const Tensor* b, const NodeData& bq, int64_t groups = 1) {
  // The filter layout depends on groups. An ordinary filter ends in [inputs, outputs]; a grouped
  // one ends in [outputs, inputs per group]. For [1, 1, 4, 2] with 2 groups this gives 4 outputs
  // from axis 2, and x gets 2 * 2 = 4 channels. A row that passes the wrong group count builds a
  // net whose shapes disagree.
  const int64_t cout = groups == 1 ? w.shape()[3] : w.shape()[2];
  q_node(n, "x", "external", nhwc(2, 2, groups == 1 ? w.shape()[2] : groups * w.shape()[3]), DType::Int8,
         quant({0.5}, {0}));
  n.constant("w", w, wq);
  std::string bias;
  // b may be null. The convolution is then built without a bias name and bq is ignored.
  if (b) {
    n.constant("b", *b, bq);
    bias = "b";
  }
  // The output is fixed at int8, scale 0.25 and zero point 0, so the rows vary just the filter,
  // its bias and the groups.
  n.conv("conv", "x", "w", bias, nhwc(2, 2, cout), groups,
         {{"datatype", DType::Int8}, quant_entry("quant_scale", f32({0.25})),
          quant_entry("zero_point", Tensor::from_vector<int64_t>({0}, {1}))});
  n.outputs = {"conv"};
}

// The real values of a quantised constant (per tensor, or per index of quant_axis).
Doubles real(const Net& n, const std::string& c) {
  const NodeData& d = n.at(c);
  const Tensor s = d.get_tensor("quant_scale");
  // The axis matters only with more than one scale. If quant_axis is missing then, axis 0 is
  // taken, which fits a bias but not a filter with its outputs on axis 3. The values come back as
  // float64, so the comparison adds no float32 rounding of its own.
  const int64_t axis = s.size() > 1 ? (d.contains("quant_axis") ? d.get_int("quant_axis") : 0) : 0;
  return folds::dequantize(n.t.at(c), s, d.get_tensor("zero_point"), axis, DType::Float64).to_doubles();
}
// The largest entry of a node's quant_scale.
double step(const Net& n, const std::string& c) {
  // Taking the largest entry gives one tolerance that covers every channel; channels with a
  // smaller scale are therefore held less tightly than their own step. The scale must have at
  // least one entry, since the result of max_element is dereferenced.
  const Doubles s = n.at(c).get_tensor("quant_scale").to_doubles();
  return *std::max_element(s.begin(), s.end());
}

// ---- Quantisation parameters ----

const Case kParamCases[] = {
    {"PlainNumbersBecomeOneEntryArrays", "scale_zero_to_list",
     [](Net& n) {
       // Both keys hold plain values here, not tensors. The checks below want arrays of one entry,
       // float32 for the scale and int64 for the zero point.
       n.node("x", {{"op", S("external")}, {"output_shape", IntList{1}}, quant_entry("quant_scale", 0.5),
                    quant_entry("zero_point", int64_t{0})});
     },
     true,
     [](Net& n) {
       const Tensor& s = n.at("x").get_tensor("quant_scale");
       EXPECT_EQ(s.dtype(), DType::Float32);
       EXPECT_EQ(s.shape(), (Shape{1}));
       EXPECT_EQ(s.to_doubles(), (Doubles{0.5}));
       EXPECT_EQ(n.at("x").get_tensor("zero_point").dtype(), DType::Int64);
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{0}));
     }},
    {"APlainListBecomesOneRow", "scale_zero_to_list",
     [](Net& n) { n.node("x", {{"op", S("external")}, {"output_shape", IntList{1}}, quant_entry("quant_scale", FloatList{0.5, 0.25})}); },
     true,
     [](Net& n) {
       // A list of two entries becomes shape [1, 2], two dimensions, whereas the single number in
       // the row above becomes shape [1]. The zero point was never given, and the pass must not
       // invent one.
       EXPECT_EQ(n.at("x").get_tensor("quant_scale").shape(), (Shape{1, 2}));
       EXPECT_FALSE(n.at("x").contains("zero_point"));
     }},
    {"ArraysKeepTheirTypeAndShape", "scale_zero_to_list",
     [](Net& n) {
       // A float64 array and an int32 scalar are both unusual forms, yet they are arrays already,
       // so the pass changes neither their type nor their rank.
       n.node("x", {{"op", S("external")}, {"output_shape", IntList{1}},
                    quant_entry("quant_scale", Tensor::from_vector<double>({0.5}, {1})),
                    quant_entry("zero_point", Tensor::scalar<int32_t>(3))});
     },
     false, {}},
    {"IntEightLayerOutputMovesToUint8", "force_activations_to_uint8",
     [](Net& n) {
       n.input("x", nhwc(1, 1, 1));
       // The activation key is present although it says linear. Together with the int8 type that
       // is enough for the pass to act on this node.
       q_node(n, "c", "relu", nhwc(1, 1, 1), DType::Int8, quant({0.1}, {-5}), {{"x", S("x")}, {"activation", S("linear")}});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("c").get_dtype("datatype"), DType::UInt8);
       EXPECT_EQ(n.at("c").get_str("data_format"), "UINT8");
       // Type and zero point move together: -5 + 128 = 123. A real value is (code - zero point) *
       // scale, so with code and zero point both raised by 128 the scale stays 0.1 and the real
       // values are the same.
       EXPECT_EQ(ints(n.at("c").at("zero_point")), (Ints{123}));
       EXPECT_EQ(reals(n.at("c").at("quant_scale")), (Doubles{static_cast<float>(0.1)}));
     }},
    {"NoActivationOrNoInt8StaysAsItIs", "force_activations_to_uint8",
     [](Net& n) {
       n.input("x", nhwc(1, 1, 1));
       // Each node misses one of the two conditions: q is int8 but has no activation key, and u
       // has the key but is uint8 already. Together they show that neither condition is enough by
       // itself.
       q_node(n, "q", "quant", nhwc(1, 1, 1), DType::Int8, quant({0.1}, {-5}), {{"x", S("x")}});
       q_node(n, "u", "relu", nhwc(1, 1, 1), DType::UInt8, quant({0.1}, {5}), {{"x", S("q")}, {"activation", S("relu")}});
     },
     false, {}},
    {"ZeroPointsEndAsInt32WithTheirValues", "clean_zero_point",
     [](Net& n) {
       // 255 is the telling value: read as a signed byte on the way to int32 it would end as -1.
       // Node y covers the other sign, and a scalar that has to stay a scalar.
       n.node("x", {{"op", S("external")}, {"output_shape", IntList{2}}, quant_entry("zero_point", typed({0, 255}, DType::UInt8))});
       n.node("y", {{"op", S("external")}, {"output_shape", IntList{1}}, quant_entry("zero_point", Tensor::scalar<int8_t>(-7))});
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("x").get_tensor("zero_point").dtype(), DType::Int32);
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{0, 255}));
       EXPECT_EQ(n.at("y").get_tensor("zero_point").shape(), (Shape{}));
       EXPECT_EQ(ints(n.at("y").at("zero_point")), (Ints{-7}));
     }},
    {"Int32ZeroPointsStay", "clean_zero_point",
     [](Net& n) {
       n.node("x", {{"op", S("external")}, {"output_shape", IntList{2}}, quant_entry("zero_point", typed({0, 255}, DType::Int32))});
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Params, PassCase, rows(kParamCases), case_name);

// The pass is called directly, not through run_pass, because its return value is under test. It
// follows a name through relabeled until the name is a node of the graph; a name that leads to no
// node is left as it was.
TEST(UpdateAltInputs, FollowsRenamesUntilANodeOrACycle) {
  Net n;
  n.input("x", {1});
  n.input("c", {1});
  n.input("out", {1});
  // Each reader takes x as its real operand and carries the name under test in alt_input, which
  // need not name a node: a, b, d and p do not exist in this graph.
  auto reader = [&](const std::string& name, const std::string& alt) {
    n.node(name, {{"op", S("relu")}, {"x", S("x")}, {"output_shape", IntList{1}}, {"alt_input", alt}});
  };
  reader("r_a", "a");      // a -> b -> c
  reader("r_b", "b");
  reader("r_d", "d");      // no rename
  reader("r_p", "p");      // p -> q -> p: a cycle leaves it
  reader("r_out", "out");  // fused output: out names its survivor again
  // The entry for out leads to conv, which is no node here, while out itself is one. A lookup that
  // followed the map before asking the graph would turn a good name into a dangling one.
  n.relabeled = {{"a", "b"}, {"b", "c"}, {"p", "q"}, {"q", "p"}, {"out", "conv"}};
  for (int i = 0; i < 2; ++i) {  // a second call changes nothing, and says so
    auto c = n.ctx();
    EXPECT_EQ(passes::update_alt_inputs(c), i == 0);
    EXPECT_EQ(n.at("r_a").get_str("alt_input"), "c");
    EXPECT_EQ(n.at("r_b").get_str("alt_input"), "c");
    EXPECT_EQ(n.at("r_d").get_str("alt_input"), "d");
    EXPECT_EQ(n.at("r_p").get_str("alt_input"), "p");
    EXPECT_EQ(n.at("r_out").get_str("alt_input"), "out");
  }
}

// ---- Transpose-convolution filters ----

// x -> transpose_conv(w int8 [1, 1, 4, 1] holding -128, -1, 0, 127) [-> t2 sharing w]
void transpose_net(Net& n, bool second, bool conv_reads_too = false) {
  // The target type is set to uint8 here, so a row that wants another target has to set the option
  // after calling this helper.
  n.options.transpose_conv_filter_datatype = "uint8";
  n.input("x", nhwc(1, 1, 1));
  n.constant("w", i8({-128, -1, 0, 127}, {1, 1, 4, 1}), quant({0.5}, {0}));
  NodeData t{{"op", S("transpose_conv")}, {"input", S("x")}, {"filter", S("w")}, {"output_shape", nhwc(1, 1, 4)},
             {"datatype", DType::Float32}};
  n.node("t", t);
  // t2 is built from the same data as t, so both name the one constant w as their filter.
  if (second) n.node("t2", t);
  if (conv_reads_too) n.conv("c", "x", "w", "", nhwc(1, 1, 1));
}

const Case kTransposeCases[] = {
    {"IntEightFilterBecomesUint8", "adjust_transpose_conv_filter_datatype", [](Net& n) { transpose_net(n, false); }, true,
     [](Net& n) {
       EXPECT_EQ(n.t.at("w").dtype(), DType::UInt8);
       // Each code rises by 128: -128 becomes 0, -1 becomes 127, 0 becomes 128 and 127 becomes
       // 255. The zero point goes from 0 to 128, so the first weight is still (0 - 128) * 0.5 =
       // -64.
       EXPECT_EQ(n.value("w"), (Doubles{0, 127, 128, 255}));
       EXPECT_EQ(n.at("w").get_dtype("datatype"), DType::UInt8);
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{128}));
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{0.5}));
     }},
    {"ASharedFilterShiftsOnce", "adjust_transpose_conv_filter_datatype", [](Net& n) { transpose_net(n, true); }, true,
     [](Net& n) {
       // Two nodes read w, but the constant may be shifted just once. A second shift would ask for
       // a zero point of 256 and a largest code of 383, beyond uint8.
       EXPECT_EQ(n.value("w"), (Doubles{0, 127, 128, 255}));
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{128}));
     }},
    {"AConvolutionReadingTheFilterKeepsInt8", "adjust_transpose_conv_filter_datatype",
     [](Net& n) { transpose_net(n, false, true); }, true,
     [](Net& n) {
       EXPECT_EQ(n.value("w"), (Doubles{-128, -1, 0, 127}));
       // The convolution still needs the int8 codes, so w must stay as it is and the transpose
       // convolution gets its own shifted constant. The name of that copy is read from the node,
       // so the row does not depend on how it is spelt.
       const std::string copy = n.at("t").get_str("filter");
       EXPECT_NE(copy, "w");
       EXPECT_EQ(n.value(copy), (Doubles{0, 127, 128, 255}));
       // Exact equality is right here: the shift cancels in integers before the same scale is
       // applied, so nothing is rounded.
       EXPECT_EQ(real(n, copy), real(n, "w"));
     }},
    {"AnotherTargetOnlyPrints", "adjust_transpose_conv_filter_datatype",
     [](Net& n) {
       transpose_net(n, false);
       // This must come after transpose_net, which sets the option to uint8. The row expects the
       // message and an untouched graph, not an exception.
       n.options.transpose_conv_filter_datatype = "int8";
     },
     false, {}, "Cannot adjust transpose convolution filter to int8 currently.\n"},
    {"AFloatFilterStays", "adjust_transpose_conv_filter_datatype",
     [](Net& n) {
       n.input("x", nhwc(1, 1, 1));
       n.constant("w", f32({1, 2}, {1, 1, 2, 1}));
       n.node("t", {{"op", S("transpose_conv")}, {"input", S("x")}, {"filter", S("w")}, {"output_shape", nhwc(1, 1, 2)}});
       // The target is the one the pass can handle, so the float type of the filter is what keeps
       // it unchanged.
       n.options.transpose_conv_filter_datatype = "uint8";
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(TransposeFilter, PassCase, rows(kTransposeCases), case_name);

// ---- Inputs ----

// x (float32 [1, 2, 2, 1]) -> first reader, optionally a second float reader
void float_input(Net& n, const char* want, std::function<void(Net&)> readers) {
  // The input starts as float32, and want is the type the pass has to give it. The readers are
  // added afterwards, in the order the row lists them, so a row decides which reader of x comes
  // first.
  n.input("x", nhwc(2, 2, 1));
  n.options.input_type = want;
  readers(n);
}
void relu_of(Net& n, const std::string& name, const std::string& x) {
  n.node(name, {{"op", S("relu")}, {"x", x}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Float32}});
}
// The scale is always 0.02 on axis 0. Rows that expect x to take over the node's quantisation look
// for that number, which cannot be confused with the fixed 0.0078125.
void quant_of(Net& n, const std::string& name, const std::string& x, DType t, Ints zero) {
  q_node(n, name, "quant", nhwc(2, 2, 1), t, quant({0.02}, std::move(zero), 0), {{"x", x}});
}

const Case kInputCases[] = {
    {"FloatInputTakesFixedInt8WithADequantiseNode", "adjust_input_type",
     [](Net& n) { float_input(n, "int8", [](Net& n) { relu_of(n, "r", "x"); }); }, true,
     [](Net& n) {
       // With no quantise node to copy from, the input takes scale 1/128 and zero point 0: code
       // -128 stands for -1 and code 127 for 0.9921875. The float reader must not see codes, so it
       // is moved to a dequantise node, while the graph input keeps its name x.
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(reals(n.at("x").at("quant_scale")), (Doubles{0.0078125}));
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{0}));
       EXPECT_EQ(n.at("x").get_int("quant_axis"), 0);
       EXPECT_EQ(n.at("r").get_str("x"), "x_lx_post_dequant");
       EXPECT_EQ(n.at("x_lx_post_dequant").op(), "dequant");
       EXPECT_EQ(n.at("x_lx_post_dequant").output_shape(), nhwc(2, 2, 1));
       EXPECT_EQ(n.inputs, (StrList{"x"}));
     }},
    {"FloatInputTakesFixedUint8", "adjust_input_type",
     [](Net& n) { float_input(n, "uint8", [](Net& n) { relu_of(n, "r", "x"); }); }, true,
     [](Net& n) {
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::UInt8);
       // 128 is the int8 zero point of 0 moved up by 128, so real zero sits at code 128.
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{128}));
     }},
    {"InputWithoutReadersIsRetyped", "adjust_input_type", [](Net& n) { float_input(n, "int8", [](Net&) {}); }, true,
     [](Net& n) {
       // Nothing reads x, so there is nobody to dequantise for and the graph still has a single
       // node.
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(n.g.size(), 1U);
     }},
    {"QuantOfTheSameTypeIsAbsorbed", "adjust_input_type",
     [](Net& n) {
       float_input(n, "int8", [](Net& n) {
         quant_of(n, "q", "x", DType::Int8, {-3});
         n.node("r", {{"op", S("relu")}, {"x", S("q")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Int8}});
       });
     },
     true,
     [](Net& n) {
       // The quantise node already yields the requested type, so x takes its scale and zero point
       // and the node goes. Its reader r is moved to x and sees the same int8 codes as before.
       EXPECT_FALSE(n.g.has_node("q"));
       EXPECT_EQ(n.at("r").get_str("x"), "x");
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{-3}));
       EXPECT_EQ(reals(n.at("x").at("quant_scale")), (Doubles{static_cast<float>(0.02)}));
     }},
    {"Int8QuantStaysBehindAUint8Input", "adjust_input_type",
     [](Net& n) { float_input(n, "uint8", [](Net& n) { quant_of(n, "q", "x", DType::Int8, {-3}); }); }, true,
     [](Net& n) {
       // The types differ, so q cannot go. x takes q's scale with the zero point shifted, -3 + 128
       // = 125, and q now turns uint8 codes into int8 ones. It reads x directly, with no
       // dequantise node between them.
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::UInt8);
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{125}));
       EXPECT_EQ(n.at("q").get_str("x"), "x");
       EXPECT_EQ(ints(n.at("q").at("zero_point")), (Ints{-3}));
     }},
    {"Uint8QuantStaysBehindAnInt8Input", "adjust_input_type",
     [](Net& n) { float_input(n, "int8", [](Net& n) { quant_of(n, "q", "x", DType::UInt8, {130}); }); }, true,
     [](Net& n) {
       // The shift goes the other way here: 130 - 128 = 2.
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{2}));
       EXPECT_TRUE(n.g.has_node("q"));
     }},
    {"OtherFloatReadersOfAnAbsorbedQuantGetDequantisedValues", "adjust_input_type",
     [](Net& n) {
       float_input(n, "int8", [](Net& n) {
         quant_of(n, "q", "x", DType::Int8, {-3});
         n.node("r", {{"op", S("relu")}, {"x", S("q")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Int8}});
         relu_of(n, "f", "x");
       });
     },
     true,
     [](Net& n) {
       // Absorbing q leaves x holding int8 codes. r expected codes and reads x; f expected floats
       // and must get them through the dequantise node.
       EXPECT_FALSE(n.g.has_node("q"));
       EXPECT_EQ(n.at("r").get_str("x"), "x");
       EXPECT_EQ(n.at("f").get_str("x"), "x_lx_post_dequant");
       EXPECT_EQ(n.at("x_lx_post_dequant").get_str("x"), "x");
     }},
    {"AnInt16QuantIsNotAbsorbed", "adjust_input_type",
     [](Net& n) { float_input(n, "int8", [](Net& n) { quant_of(n, "q", "x", DType::Int16, {0}); }); }, true,
     [](Net& n) {
       // The int16 quantisation is not copied to the int8 input, which takes the fixed scale of
       // 1/128 instead. q still expects float values, so it reads them from the dequantise node.
       EXPECT_EQ(reals(n.at("x").at("quant_scale")), (Doubles{0.0078125}));
       EXPECT_EQ(n.at("q").get_str("x"), "x_lx_post_dequant");
     }},
    {"QuantisedInputBecomesFloatBeforeAQuantiseNode", "adjust_input_type",
     [](Net& n) {
       // r is an int8 node that reads the codes of x. When x becomes float32, something must still
       // produce those codes, with the same scale and zero point 5.
       q_node(n, "x", "external", nhwc(2, 2, 1), DType::Int8, quant({0.02}, {5}, 0));
       n.node("r", {{"op", S("relu")}, {"x", S("x")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Int8}});
       n.options.input_type = "float32";
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::Float32);
       // A float input must carry none of the quantisation keys; all of them move to the quantise
       // node placed in front of r.
       for (auto k : kQuantKeys) EXPECT_FALSE(n.at("x").contains(k)) << k;
       EXPECT_EQ(n.at("r").get_str("x"), "x_lx_quant");
       EXPECT_EQ(n.at("x_lx_quant").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(ints(n.at("x_lx_quant").at("zero_point")), (Ints{5}));
     }},
    {"Int8InputShiftsToUint8", "adjust_input_type",
     [](Net& n) {
       q_node(n, "x", "external", nhwc(2, 2, 1), DType::Int8, quant({0.02}, {-128}, 0));
       relu_of(n, "r", "x");
       n.options.input_type = "uint8";
     },
     true,
     [](Net& n) {
       EXPECT_EQ(n.at("x").get_dtype("datatype"), DType::UInt8);
       // The lowest int8 zero point lands on the lowest uint8 one: -128 + 128 = 0. The inserted
       // node goes back to -128, so r reads the codes it read before.
       EXPECT_EQ(ints(n.at("x").at("zero_point")), (Ints{0}));
       EXPECT_EQ(ints(n.at("x_lx_quant").at("zero_point")), (Ints{-128}));
     }},
    {"AnInputOfTheRequestedTypeStays", "adjust_input_type",
     [](Net& n) { float_input(n, "float32", [](Net& n) { relu_of(n, "r", "x"); }); }, false, {}},
};
INSTANTIATE_TEST_SUITE_P(Inputs, PassCase, rows(kInputCases), case_name);

// A zero point beyond int8's own range (a source may hold one) has no uint8 counterpart: saturated,
// the codes would stand for other values.
TEST(ForceActivationsToUint8, AZeroPointBeyondInt8IsRefusedNamingTheLayer) {
  // The two values miss on either side: -149 + 128 = -21 is below 0 and 130 + 128 = 258 is above
  // 255. Zero points from -128 to 127 map exactly onto 0 to 255.
  for (int64_t zero : {-149, 130}) {
    Net n;
    n.input("x", nhwc(1, 1, 1));
    q_node(n, "c", "relu", nhwc(1, 1, 1), DType::Int8, quant({0.1}, {zero}), {{"x", S("x")}, {"activation", S("linear")}});
    // The snapshot takes in the graph and its tensors, so the comparison at the end also catches a
    // node that was half changed before the exception.
    const std::string before = snapshot(n.g, &n.t);
    auto c = n.ctx();
    // The message itself is compared, so the exception is caught by hand. If nothing is thrown,
    // ADD_FAILURE records it and the loop goes on to the next zero point.
    try {
      driver::run_pass("force_activations_to_uint8", c);
      ADD_FAILURE() << "zero point " << zero << " moved";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "node 'c': its zero point " + std::to_string(zero) + " moves to " +
                                           std::to_string(zero + 128) + ", which uint8 cannot hold");
    }
    EXPECT_EQ(snapshot(n.g, &n.t), before);
  }
}

// An input that is already int16 is refused with a ValueError, unlike an int16 quantise node
// behind a float input, which the table above accepts. The snapshot shows that the refusal comes
// before any change.
TEST(AdjustInputType, AnInt16InputIsRefusedUnchanged) {
  Net n;
  q_node(n, "x", "external", nhwc(2, 2, 1), DType::Int16, quant({0.001}, {0}, 0));
  relu_of(n, "r", "x");
  n.options.input_type = "int8";
  const std::string before = snapshot(n.g, &n.t);
  auto c = n.ctx();
  EXPECT_THROW(driver::run_pass("adjust_input_type", c), ValueError);
  EXPECT_EQ(snapshot(n.g, &n.t), before);
}

// ---- Outputs ----

// conv-like int8 producer p (scale 0.05, zero -10) -> dequant d (the output)
void dequant_output(Net& n, const char* want, bool d_has_reader = false) {
  n.input("x", nhwc(2, 2, 1));
  q_node(n, "p", "quant", nhwc(2, 2, 1), DType::Int8, quant({0.05}, {-10}, 0), {{"x", S("x")}});
  n.node("d", {{"op", S("dequant")}, {"x", S("p")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Float32}});
  // r is added as a float reader of d but not as an output. It decides whether d may be removed or
  // retyped.
  if (d_has_reader) relu_of(n, "r", "d");
  n.outputs = {"d"};
  n.options.output_type = want;
}
// Here the quantised node is itself the output, with no dequantise node behind it. t and zero
// describe what it yields now, and want what the caller asks for.
void quantised_output(Net& n, const char* want, DType t, Ints zero) {
  n.input("x", nhwc(2, 2, 1));
  q_node(n, "p", "quant", nhwc(2, 2, 1), t, quant({0.05}, std::move(zero), 0), {{"x", S("x")}});
  n.outputs = {"p"};
  n.options.output_type = want;
}

const Case kOutputCases[] = {
    {"DequantOutputGivesWayToItsProducer", "adjust_output_type", [](Net& n) { dequant_output(n, "int8"); }, true,
     [](Net& n) {
       // p already yields int8, so the output moves back to it and d, which nobody else reads, is
       // removed. The output's name changes with it, so the row switches off the check on names.
       EXPECT_EQ(n.outputs, (StrList{"p"}));
       EXPECT_FALSE(n.g.has_node("d"));
     }, "", {.same_names = false}},
    {"ADequantWithReadersStaysForThem", "adjust_output_type", [](Net& n) { dequant_output(n, "int8", true); }, true,
     [](Net& n) {
       // The output moves to p just as before, but r still reads d for its float values, so d has
       // to remain.
       EXPECT_EQ(n.outputs, (StrList{"p"}));
       EXPECT_EQ(n.at("r").get_str("x"), "d");
     }, "", {.same_names = false}},
    {"DequantOutputBecomesAUint8Quant", "adjust_output_type", [](Net& n) { dequant_output(n, "uint8"); }, true,
     [](Net& n) {
       // The node keeps the name d and becomes a quantise node, so the output name does not
       // change. The zero point is that of p shifted, -10 + 128 = 118, at the same scale.
       EXPECT_EQ(n.outputs, (StrList{"d"}));
       EXPECT_EQ(n.at("d").op(), "quant");
       EXPECT_EQ(n.at("d").get_dtype("datatype"), DType::UInt8);
       EXPECT_EQ(ints(n.at("d").at("zero_point")), (Ints{118}));
       EXPECT_EQ(reals(n.at("d").at("quant_scale")), (Doubles{static_cast<float>(0.05)}));
     }},
    {"FloatReadersOfADequantOutputKeepFloatValues", "adjust_output_type",
     [](Net& n) { dequant_output(n, "uint8", true); }, true,
     [](Net& n) {
       // Retyping d would hand uint8 codes to r, which wants floats. So d stays a dequantise node,
       // and a new node reading p directly becomes the output under a new name.
       EXPECT_EQ(n.at("d").op(), "dequant");
       EXPECT_EQ(n.outputs, (StrList{"d_lx_post_quant"}));
       EXPECT_EQ(n.at("d_lx_post_quant").get_str("x"), "p");
       EXPECT_EQ(ints(n.at("d_lx_post_quant").at("zero_point")), (Ints{118}));
     }, "", {.same_names = false}},
    {"QuantisedOutputGetsADequantiseNode", "adjust_output_type",
     [](Net& n) { quantised_output(n, "float32", DType::UInt8, {128}); }, true,
     [](Net& n) {
       // The uint8 node stays as it is and the float output is a new node behind it, so the output
       // name changes.
       EXPECT_EQ(n.outputs, (StrList{"p_lx_post_dequant"}));
       EXPECT_EQ(n.at("p_lx_post_dequant").get_str("x"), "p");
       EXPECT_EQ(n.at("p_lx_post_dequant").get_dtype("datatype"), DType::Float32);
     }, "", {.same_names = false}},
    {"Uint8OutputGetsAnInt8QuantiseNode", "adjust_output_type",
     [](Net& n) { quantised_output(n, "int8", DType::UInt8, {128}); }, true,
     [](Net& n) {
       EXPECT_EQ(n.outputs, (StrList{"p_lx_post_quant"}));
       // 128 - 128 = 0 for the new node. p keeps 128, since only the added node carries the
       // requested type.
       EXPECT_EQ(ints(n.at("p_lx_post_quant").at("zero_point")), (Ints{0}));
       EXPECT_EQ(n.at("p_lx_post_quant").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(ints(n.at("p").at("zero_point")), (Ints{128}));
     }, "", {.same_names = false}},
    {"AFloatOutputThatIsNoDequantStaysFloat", "adjust_output_type",
     [](Net& n) {
       n.input("x", nhwc(2, 2, 1));
       n.unary("sm", "softmax", "x", nhwc(2, 2, 1));
       // A softmax that yields floats has no quantised producer from which to take a scale. The
       // pass warns and leaves the output float rather than failing.
       n.g.node("sm").set("axes", IntList{3});
       n.outputs = {"sm"};
       n.options.output_type = "uint8";
     },
     false, {}, "WARNING: We are unable to adjust output sm. Maintaining as float.\n"},
    {"ADequantOfAnInt16ProducerStaysFloat", "adjust_output_type",
     [](Net& n) {
       dequant_output(n, "int8");
       // The helper builds p as int8, so its type is changed afterwards. The output d is a
       // dequantise node as in the first row; the int16 type behind it is what makes the pass give
       // up with a warning.
       n.g.node("p").set("datatype", DType::Int16);
     },
     false, {}, "WARNING: We are unable to adjust output d. Maintaining as float.\n"},
    {"AnOutputOfTheRequestedTypeStays", "adjust_output_type",
     [](Net& n) { quantised_output(n, "uint8", DType::UInt8, {128}); }, false, {}},
};
INSTANTIATE_TEST_SUITE_P(Outputs, PassCase, rows(kOutputCases), case_name);

// Compare the int16 producer behind a dequantise node in the table: there the output is a valid
// float and a warning is enough. Here the output itself is int16, and asking for int8 throws.
TEST(AdjustOutputType, AnInt16OutputIsRefusedUnchanged) {
  Net n;
  quantised_output(n, "int8", DType::Int16, {0});
  const std::string before = snapshot(n.g, &n.t);
  auto c = n.ctx();
  EXPECT_THROW(driver::run_pass("adjust_output_type", c), ValueError);
  EXPECT_EQ(snapshot(n.g, &n.t), before);
}

// ---- Re-quantisation of filters ----

// The real values of a re-quantised constant agree with `before` within one step of its new scale.
void expect_same_reals(const Doubles& before, const Net& n, const std::string& c, const char* what) {
  const Doubles after = real(n, c);
  // The sizes are checked with ASSERT because the loop indexes both lists. A failure leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(before.size(), after.size());
  const double tol = step(n, c);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(before[i], after[i], tol) << what << " " << i;
}

// The filter has no quantisation keys at all. Both re-quantisation tables use this net as a
// negative row.
void float_conv(Net& n) {
  n.input("x", nhwc(2, 2, 2));
  n.constant("w", random_f32({1, 1, 2, 3}, 1));
  n.conv("conv", "x", "w", "", nhwc(2, 2, 3));
}

// A per-channel filter [1, 1, 2, 2]: channel 0 holds 10, -3 (scale 0.5), channel 1 7, 5 (scale
// 0.25); its bias 100, 7 at scales 0.1, 0.05.
void per_channel_conv(Net& n, Ints zero = {0, 0}) {
  // The last axis is the output channel, so the codes lie interleaved: 10 and 7 are the first
  // input's weights for channels 0 and 1, and -3 and 5 the second input's.
  const Tensor w = i8({10, 7, -3, 5}, {1, 1, 2, 2});
  const Tensor b = Tensor::from_vector<int32_t>({100, 7}, {2});
  int8_conv(n, w, quant({0.5, 0.25}, std::move(zero), 3), &b, quant({0.1, 0.05}, {0, 0}, 0));
}
// At one scale of 0.5 for per_channel_conv's filter each of channel 1's weights moves by up to a
// quarter, on two inputs in [-1, 1]: its outputs by up to half.
constexpr Compare kOneStepOfHalf{.tol = 0.5};

const Case kTensorCases[] = {
    {"PerChannelFilterAndBiasTakeOneScale", "to_tensor_quant", [](Net& n) { per_channel_conv(n); }, true,
     [](Net& n) {
       // The new scale is the larger of 0.5 and 0.25. Channel 0 keeps its codes; channel 1 is
       // rewritten as 7 * 0.25 / 0.5 = 3.5 and 5 * 0.25 / 0.5 = 2.5 before rounding.
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{0.5}));
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{0}));
       EXPECT_EQ(n.value("w"), (Doubles{10, 4, -3, 2}));  // 3.5 and 2.5 round to even
       EXPECT_EQ(reals(n.at("b").at("quant_scale")), (Doubles{static_cast<float>(0.1)}));
       // The bias takes its own largest scale, 0.1: 100 stays, and 7 * 0.05 / 0.1 = 3.5 rounds to
       // 4.
       EXPECT_EQ(n.value("b"), (Doubles{100, 4}));
       EXPECT_EQ(n.t.at("b").dtype(), DType::Int32);
     }, "", kOneStepOfHalf},
    {"ANonZeroZeroPointIsSubtractedFirst", "to_tensor_quant", [](Net& n) { per_channel_conv(n, {0, 4}); }, true,
     [](Net& n) {
       // channel 1: (7 - 4) * 0.25 = 0.75 and (5 - 4) * 0.25 = 0.25 at scale 0.5
       EXPECT_EQ(n.value("w"), (Doubles{10, 2, -3, 0}));
       // The subtraction has folded the old zero point into the codes, so the new one must be 0;
       // keeping 4 would subtract it twice. At the new scale the two weights are 1.5 and 0.5,
       // which round to even as 2 and 0.
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{0}));
     }, "", kOneStepOfHalf},
    // A quantiser gives a channel of zeros scale 1: taken as the filter's, it would round every
    // other weight to zero.
    {"AnAllZeroChannelTakesNoPartInTheScale", "to_tensor_quant",
     [](Net& n) {
       const Tensor b = Tensor::from_vector<int32_t>({100, 7}, {2});
       int8_conv(n, i8({10, 0, -3, 0}, {1, 1, 2, 2}), quant({0.5, 1.0}, {0, 0}, 3), &b, quant({0.25, 0.5}, {0, 0}, 0));
     },
     true,
     [](Net& n) {
       // The bias leaves out the same channel as the filter: its scale becomes 0.25, that of
       // channel 0, although 0.5 is larger.
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{0.5}));
       EXPECT_EQ(n.value("w"), (Doubles{10, 0, -3, 0}));
       EXPECT_EQ(n.value("b"), (Doubles{100, 14}));  // 7 at 0.5 is 14 at 0.25
     }},
    {"AnAllZeroDepthwiseChannelTakesNoPartWithForce", "to_tensor_quant",
     [](Net& n) {
       // Depthwise with 3 channels on axis 2. Channel 0 is all zeros and its scale of 1.0 is
       // ignored, leaving 0.02 as the largest: 40 * 0.01 / 0.02 = 20, and -20 keeps its code.
       int8_conv(n, i8({0, 40, -20}, {1, 1, 3, 1}), quant({1.0, 0.01, 0.02}, {0, 0, 0}, 2), nullptr, {}, 3);
       // Without this option a depthwise filter keeps its per-channel scales, as a row further
       // down shows.
       n.options.force_quant_tensor = true;
     },
     true,
     [](Net& n) {
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{static_cast<float>(0.02)}));
       EXPECT_EQ(n.value("w"), (Doubles{0, 20, -20}));
     }},
    {"AnAllZeroFilterKeepsTheLargestScale", "to_tensor_quant",
     [](Net& n) { int8_conv(n, i8({0, 0, 0, 0}, {1, 1, 2, 2}), quant({0.5, 1.0}, {0, 0}, 3), nullptr, {}); }, true,
     [](Net& n) { EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{1.0})); }},
    {"PerTensorFilterStays", "to_tensor_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 1, 2}), quant({0.5}, {0}), nullptr, {}); }, false, {}},
    {"DepthwiseFilterStaysWithoutForce", "to_tensor_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 2, 1}), quant({0.5, 0.25}, {0, 0}, 2), nullptr, {}, 2); }, false, {}},
    {"DepthwiseFilterWithForceIsPrunedAlongItsChannels", "to_tensor_quant",
     [](Net& n) {
       // zero points 0, 2, 5, 0: both lines are printed and channels 1 and 2 become zeros
       int8_conv(n, i8({8, 9, 10, 11}, {1, 1, 4, 1}), quant({0.5, 1.0, 2.0, 0.25}, {0, 2, 5, 0}, 2), nullptr, {}, 4);
       n.options.force_quant_tensor = true;
     },
     true,
     [](Net& n) {
       // The scale comes from channels 0 and 3, whose zero point is 0; the larger scales 1.0 and
       // 2.0 are passed over. Merely rescaled, channels 1 and 2 would hold (9 - 2) * 1.0 / 0.5 =
       // 14 and (10 - 5) * 2.0 / 0.5 = 20, so the zeros below do come from pruning.
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{0.5}));
       EXPECT_EQ(n.value("w"), (Doubles{8, 0, 0, 6}));  // 11 * 0.25 / 0.5 = 5.5 -> 6
     },
     "[warning] irregular per-channel weights observed, might due to insufficient training for QAT\n"
     "Trying to convert (pruning) ill-conditioned weights w\n", {.values = false}},
    {"AGroupedFilterWithForceTakesOneScaleAlongItsOutputs", "to_tensor_quant",
     [](Net& n) {
       // 2 groups of 2 inputs: [1, 1, 4 outputs, 2 inputs], one scale per output (axis 2)
       int8_conv(n, i8({10, -3, 7, 5, 20, 4, 6, -8}, {1, 1, 4, 2}), quant({0.5, 0.25, 1.0, 0.5}, {0, 0, 0, 0}, 2),
                 nullptr, {}, 2);
       n.options.force_quant_tensor = true;
     },
     true,
     [](Net& n) {
       // The largest of the four output scales is 1.0, at output 2, whose codes 20 and 4 stay.
       // Output 0 becomes 10 * 0.5 = 5 and -1.5, output 1 becomes 7 * 0.25 = 1.75 and 1.25, output
       // 3 becomes 3 and -4.
       EXPECT_EQ(reals(n.at("w").at("quant_scale")), (Doubles{1.0}));
       EXPECT_EQ(n.value("w"), (Doubles{5, -2, 2, 1, 20, 4, 3, -4}));  // -1.5 and 1.25 round to -2 and 1
     }, "", {.tol = 1.0}},
    {"AChannelLeftOutOfTheScaleSaturates", "to_tensor_quant",
     [](Net& n) {
       // channel 1 (zero point 1) takes no part in the scale; 101 - 1 at four times the scale
       int8_conv(n, i8({100, 101}, {1, 1, 1, 2}), quant({0.5, 2.0}, {0, 1}, 3), nullptr, {});
       // Channel 1 stands for (101 - 1) * 2.0 = 200, which at scale 0.5 needs code 400 and is held
       // at 127. Its real value is therefore lost, and the row does not compare outputs.
       n.options.force_quant_tensor = true;
     },
     true, [](Net& n) { EXPECT_EQ(n.value("w"), (Doubles{100, 127})); }, "", {.values = false}},
    {"AFloatFilterStays", "to_tensor_quant", float_conv, false, {}},
    {"ABiasThatCannotFollowKeepsTheFilterToo", "to_tensor_quant",
     [](Net& n) {
       per_channel_conv(n);
       // The zero point is spoilt after the net is built. Filter and bias must change together or
       // not at all, so a bias with 3 zero points for 2 channels has to leave the filter per
       // channel as well. The row does not evaluate the graph.
       set_quant_key(n.g.node("b"), "zero_point", Tensor::from_vector<int64_t>({0, 0, 0}, {3}));  // 3 for 2 channels
     },
     false, {}, "", {.evaluates = false}},
    {"ASharedFilterIsCopiedForEachConvolution", "to_tensor_quant",
     [](Net& n) {
       per_channel_conv(n);
       // The second convolution shares the filter but has its own bias, so each filter and bias
       // pair has to be converted for its own convolution.
       n.constant("b2", Tensor::from_vector<int32_t>({50, 9}, {2}), quant({0.1, 0.05}, {0, 0}, 0));
       n.conv("conv2", "x", "w", "b2", nhwc(2, 2, 2), 1, {{"datatype", DType::Int8}});
     },
     true,
     [](Net& n) {
       // The constants' names are read from each convolution, since at least one of them now reads
       // a copy. Each must end with one scale for its filter and one for its bias.
       for (const char* c : {"conv", "conv2"}) {
         const std::string w = n.at(c).get_str("filter"), b = n.at(c).get_str("bias");
         EXPECT_EQ(n.at(w).get_tensor("quant_scale").size(), 1) << c;
         EXPECT_EQ(n.at(b).get_tensor("quant_scale").size(), 1) << c;
       }
       EXPECT_NE(n.at("conv").get_str("filter"), n.at("conv2").get_str("filter"));
     }, "", kOneStepOfHalf},
};
INSTANTIATE_TEST_SUITE_P(PerTensor, PassCase, rows(kTensorCases), case_name);

// The rows also fix the order of the checks: with both NaN and 0 present, NaN is the one reported.
// The last row has a single scale, so even a per-tensor filter, which would otherwise be left
// alone, has its scale checked.
TEST(ToTensorQuant, InvalidScalesAreRefused) {
  struct Row {
    Doubles scale;
    const char* message;
  };
  const double nan = std::nan("");
  for (const Row& r : {Row{{0.5, nan}, "Model contains NaN/Inf scale values"},
                       Row{{nan, 0.0}, "Model contains NaN/Inf scale values"},
                       Row{{0.5, 0.0}, "Model contains Negative/Zero scale values"},
                       Row{{-0.5, 0.5}, "Model contains Negative/Zero scale values"},
                       Row{{nan}, "Model contains NaN/Inf scale values"}}) {
    Net n;
    // One zero point per scale keeps the two arrays the same length, so the scale is the only
    // thing wrong with the filter.
    const Ints zero(r.scale.size(), 0);
    int8_conv(n, i8({1, 2}, {1, 1, 1, 2}), quant(r.scale, zero, 3), nullptr, {});
    const std::string before = snapshot(n.g, &n.t);
    auto c = n.ctx();
    try {
      driver::run_pass("to_tensor_quant", c);
      ADD_FAILURE() << r.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), r.message);
      // (the fixed message names no node: the note names the filter and its convolution)
      EXPECT_EQ(e.notes(), std::vector<std::string>{"in the quant_scale of node 'w' (constant), the filter of convolution 'conv'"});
    }
    EXPECT_EQ(snapshot(n.g, &n.t), before);
  }
}

// x -> conv(w [1, 1, 3, cout] per tensor at 0.02, zero point z, bias at 0.5 * 0.02)
void per_tensor_conv(Net& n, const Ints& w, int64_t cout, int64_t zero = 0) {
  std::vector<int32_t> b(static_cast<std::size_t>(cout));
  // The cast comes before the subtraction because i is unsigned: 1000 * 0 - 777 in std::size_t
  // would wrap to a huge number. For four channels the bias is -777, 223, 1223, 2223.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int32_t>(1000 * i) - 777;
  const Tensor bias = Tensor::from_vector<int32_t>(b, {cout});
  // The bias scale of 0.01 is the input scale 0.5 times the filter scale 0.02, the relation that
  // the first row checks again for each channel after the pass.
  int8_conv(n, i8(w, {1, 1, 3, cout}), quant({0.02}, {zero}), &bias, quant({0.01}, {0}));
}

const Case kChannelCases[] = {
    {"EachChannelSpreadsToTheInt8Range", "to_channel_quant",
     // channels: (-50, -10, 0), (100, 0, -20), (0, 0, 0), (3, 1, 2)
     [](Net& n) { per_tensor_conv(n, {-50, 100, 0, 3, -10, 0, 0, 1, 0, -20, 0, 2}, 4); }, true,
     [](Net& n) {
       // Each channel is divided by its largest magnitude and spread to 127. In channel 0, -50
       // becomes -127 and -10 * 127 / 50 = -25.4 becomes -25; in channel 3, 3 becomes 127, 1
       // becomes 42.33 and so 42, and 2 becomes 84.67 and so 85.
       EXPECT_EQ(n.value("w"), (Doubles{-127, 127, 0, 127, -25, 0, 0, 42, 0, -25, 0, 85}));
       const Doubles s = reals(n.at("w").at("quant_scale"));
       ASSERT_EQ(s.size(), 4U);
       // The scale shrinks by as much as the codes grow: 0.02 * 50 / 127 is about 0.00787, and
       // -127 at that scale is again -1.0, the same as -50 at 0.02.
       EXPECT_FLOAT_EQ(s[0], 0.02F * 50 / 127);
       EXPECT_FLOAT_EQ(s[1], 0.02F * 100 / 127);
       EXPECT_FLOAT_EQ(s[2], 0.02F);  // an all-zero channel keeps a usable scale
       // The pass writes its new zero points as int16, one 0 per channel, and not in the int64
       // type the net was built with.
       EXPECT_EQ(n.at("w").get_tensor("zero_point").dtype(), DType::Int16);
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{0, 0, 0, 0}));
       EXPECT_EQ(n.at("w").get_int("quant_axis"), 3);
       // the bias follows each channel: input scale 0.5 times the channel's filter scale
       const Doubles bs = reals(n.at("b").at("quant_scale"));
       ASSERT_EQ(bs.size(), 4U);
       for (std::size_t c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(bs[c], 0.5F * static_cast<float>(s[c]));
       EXPECT_EQ(n.at("b").get_int("quant_axis"), 0);
     }, "", {.tol = 0.01}},
    {"ANonZeroZeroPointIsSubtractedFirst", "to_channel_quant",
     [](Net& n) { per_tensor_conv(n, {13, -3, 3, 3, 7, 3}, 2, 3); }, true,
     [](Net& n) {
       // channels (10, 0, 4) and (-6, 0, 0) around the zero point 3
       EXPECT_EQ(n.value("w"), (Doubles{127, -127, 0, 0, 51, 0}));
       // With 3 taken off first, channel 0 spans 10 and 4 * 127 / 10 = 50.8 rounds to 51, while -6
       // becomes -127. The offset is then gone from the codes, so both zero points are 0.
       EXPECT_EQ(ints(n.at("w").at("zero_point")), (Ints{0, 0}));
     }},
    {"ABiasKeepsItsChannelScaleWideEnoughForInt32", "to_channel_quant",
     [](Net& n) {
       // channel 0's weights span 4 codes: spread to 127 its bias of 2e9 codes would pass int32
       const Tensor bias = Tensor::from_vector<int32_t>({2000000000, -5}, {2});
       // The first bias is 2e9 * 0.01 = 2e7. Spreading weight 4 to 127 would give a filter scale
       // of about 0.00063 and a bias scale of 0.000315, so the bias would need some 6.3e10 codes;
       // int32 ends at 2147483647.
       int8_conv(n, i8({4, 100}, {1, 1, 1, 2}), quant({0.02}, {0}), &bias, quant({0.01}, {0}));
     },
     true,
     [](Net& n) {
       const Doubles s = reals(n.at("w").at("quant_scale")), b = real(n, "b");
       // The channel scale stops where the bias just fits: 2e7 / 2147483647 for the bias, divided
       // by the input scale 0.5, is about 0.0186. Channel 1 has a small bias and gets its full
       // spread.
       EXPECT_NEAR(s[0], 0.02 * 2e9 / 2147483647.0, 1e-6);
       EXPECT_FLOAT_EQ(s[1], 0.02F * 100 / 127);
       // The tolerance is relative, one part in a million, because the value is 2e7 and its scale
       // is subject to float32 rounding.
       EXPECT_NEAR(b[0], 2e7, 2e7 * 1e-6);
       EXPECT_NEAR(b[1], -0.05, 0.5 * 0.01 * 100 / 127);  // within half the new step
     }, "", {.tol = 0.01}},
    {"PerChannelFilterStays", "to_channel_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 1, 2}), quant({0.5, 0.25}, {0, 0}, 3), nullptr, {}); }, false, {}},
    {"OneOutputChannelStays", "to_channel_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 2, 1}), quant({0.5}, {0}), nullptr, {}); }, false, {}},
    {"DepthwiseFilterStays", "to_channel_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 2, 1}), quant({0.5}, {0}), nullptr, {}, 2); }, false, {}},
    {"AFilterWithoutZeroPointStays", "to_channel_quant",
     [](Net& n) { int8_conv(n, i8({1, 2}, {1, 1, 1, 2}), {quant_entry("quant_scale", f32({0.5}))}, nullptr, {}); }, false, {}},
    {"AFloatFilterStays", "to_channel_quant", float_conv, false, {}},
    {"ABiasThatCannotFollowKeepsTheFilterToo", "to_channel_quant",
     [](Net& n) {
       per_tensor_conv(n, {-50, 100, 0, 3, -10, 0, 0, 1, 0, -20, 0, 2}, 4);
       // Overwriting the scale after building gives a bias whose 2 scales fit neither one for all
       // nor one for each of the 4 channels. The filter must then stay per tensor, so that the two
       // never disagree.
       set_quant_key(n.g.node("b"), "quant_scale", f32({0.01, 0.01}));  // 2 for 4 channels
     },
     false, {}, "", {.evaluates = false}},
};
INSTANTIATE_TEST_SUITE_P(PerChannel, PassCase, rows(kChannelCases), case_name);

// Random filters through both re-quantisations, alone and one after the other: at each step the
// real values of filter and bias stay within a step of the new scales.
TEST(Requantisation, RealValuesStayWithinAStep) {
  // The seed is fixed, but the standard leaves the algorithm of the distributions to each library,
  // so the numbers may differ between platforms. The checks therefore compare values before and
  // after and expect no particular code.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<double> scale(0.001, 0.05);
  for (const auto& passes : {StrList{"to_tensor_quant"}, StrList{"to_channel_quant"},
                             StrList{"to_tensor_quant", "to_channel_quant"}}) {
    for (int trial = 0; trial < 4; ++trial) {
      Net n;
      Ints w(3 * 3 * 4 * 5);
      for (auto& v : w) v = code(gen);
      Doubles ws(5), bs(5);
      // Each bias scale is the input's 0.5 times the filter scale of its channel, as int8_conv
      // fixes the scale of x.
      for (std::size_t c = 0; c < 5; ++c) ws[c] = scale(gen), bs[c] = 0.5 * ws[c];
      // Each pass needs the form it converts from: to_channel_quant alone starts with one scale,
      // while the other two lists start with one per channel. In the last list the first pass
      // produces the single scale that the second one needs.
      const bool per_tensor = passes.front() == "to_channel_quant";
      if (per_tensor) ws = {ws[0]}, bs = {bs[0]};
      std::vector<int32_t> b{-30000, -5, 0, 17, 41000};
      const Tensor bias = Tensor::from_vector<int32_t>(b, {5});
      int8_conv(n, i8(w, {3, 3, 4, 5}), quant(ws, Ints(ws.size(), 0), 3), &bias, quant(bs, Ints(bs.size(), 0), 0));
      for (const auto& p : passes) {
        SCOPED_TRACE(p);
        // The real values are taken again before each pass, so every step is judged against its
        // own starting point and the rounding of an earlier pass does not use up the tolerance of
        // the next.
        const Doubles wr = real(n, "w"), br = real(n, "b");
        n.run(p);
        expect_same_reals(wr, n, "w", "filter");
        expect_same_reals(br, n, "b", "bias");
      }
    }
  }
}

// ---- Quantised-domain expansions ----

void quant_sigmoid(Net& n, const std::string& s, const std::string& x) {
  // Scale 1/256 with zero point -128 covers the sigmoid's range: code -128 is 0 and code 127 is
  // 255/256.
  q_node(n, s, "sigmoid", nhwc(2, 2, 1), DType::Int8, quant({1.0 / 256}, {-128}, 0), {{"x", x}});
}

const Case kExpansionCases[] = {
    {"QuantisedSigmoidExpands", "sigmoid_expansion_optimization",
     [](Net& n) {
       q_node(n, "a", "external", nhwc(2, 2, 1), DType::Int8, quant({0.1}, {0}, 0));
       quant_sigmoid(n, "s", "a");
       n.outputs = {"s"};
     },
     true,
     [](Net& n) {
       // The node keeps the name s and becomes the quantise node at the end of the expansion, with
       // its old scale and zero point, so readers and outputs that name s need no change.
       EXPECT_EQ(n.at("s").op(), "quant");
       EXPECT_EQ(n.at("s").get_str("x"), "s_lx_sig_expand_div");
       EXPECT_EQ(ints(n.at("s").at("zero_point")), (Ints{-128}));
       // 1 / (1 + e^-d): no step overflows at either end of the input's range
       const auto edges = n.g.edges_in_insertion_order();
       // The list is compared without regard to order. The constant one appears twice because the
       // addition and the division share it, and neg takes the constant -1 as its second operand.
       const std::vector<std::pair<std::string, std::string>> want{
           {"a", "s_lx_sig_expand_dequant"},          {"s_lx_sig_expand_dequant", "s_lx_sig_expand_neg"},
           {"s_lx_sig_expand_minus_one", "s_lx_sig_expand_neg"}, {"s_lx_sig_expand_neg", "s_lx_sig_expand_exp"},
           {"s_lx_sig_expand_exp", "s_lx_sig_expand_add"}, {"s_lx_sig_expand_one", "s_lx_sig_expand_add"},
           {"s_lx_sig_expand_one", "s_lx_sig_expand_div"}, {"s_lx_sig_expand_add", "s_lx_sig_expand_div"},
           {"s_lx_sig_expand_div", "s"}};
       EXPECT_THAT(edges, ::testing::UnorderedElementsAreArray(want));
       EXPECT_EQ(n.value("s_lx_sig_expand_one"), (Doubles{1.0}));
       EXPECT_EQ(n.value("s_lx_sig_expand_minus_one"), (Doubles{-1.0}));
       // The edges do not tell which operand comes first. The dividend must be the constant 1; the
       // other way round the result would be 1 + e^-d.
       EXPECT_EQ(n.at("s_lx_sig_expand_div").get_str("x"), "s_lx_sig_expand_one");
       // The inner nodes work in float32 and must carry no scale; only the final quantise node
       // returns to int8 codes.
       for (auto suffix : {"dequant", "neg", "exp", "add", "div"}) {
         const NodeData& d = n.at(std::string("s_lx_sig_expand_") + suffix);
         EXPECT_EQ(d.get_dtype("datatype"), DType::Float32);
         EXPECT_FALSE(d.contains("quant_scale"));
       }
     }},
    {"TwoSigmoidsInAChainBothExpand", "sigmoid_expansion_optimization",
     [](Net& n) {
       q_node(n, "a", "external", nhwc(2, 2, 1), DType::Int8, quant({0.1}, {0}, 0));
       quant_sigmoid(n, "s1", "a");
       // s2 reads s1, which is itself rewritten in the same run. Since s1 keeps its name and still
       // yields int8 codes, the second expansion can read it as before.
       quant_sigmoid(n, "s2", "s1");
       n.outputs = {"s2"};
     },
     true, [](Net& n) { EXPECT_EQ(n.at("s2_lx_sig_expand_dequant").get_str("x"), "s1"); }},
    {"FloatSigmoidStays", "sigmoid_expansion_optimization",
     [](Net& n) {
       n.input("x", {2});
       n.unary("s", "sigmoid", "x", {2});
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Sigmoid, PassCase, rows(kExpansionCases), case_name);

// a (int8) -> dequant d -> exp e (float32) -> quant q (the output) [-> d also feeds f]
void exp_chain(Net& n, bool d_feeds_other = false, DType exp_type = DType::Float32) {
  // d and q each have one reader or none, which is what lets the pass fold them into e. The flags
  // break that: d_feeds_other adds f as a second reader of d and a second output, and exp_type
  // makes e something other than a float node.
  q_node(n, "a", "external", nhwc(2, 2, 1), DType::Int8, quant({0.1}, {0}, 0));
  n.node("d", {{"op", S("dequant")}, {"x", S("a")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Float32}});
  n.node("e", {{"op", S("exp")}, {"x", S("d")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", exp_type}});
  quant_of(n, "q", "e", DType::Int8, {-100});
  n.outputs = {"q"};
  if (d_feeds_other) {
    relu_of(n, "f", "d");
    n.outputs.push_back("f");
  }
}

const Case kExpCases[] = {
    {"ExpRunsQuantised", "quantize_dequant_ops_optimization", [](Net& n) { exp_chain(n); }, true,
     [](Net& n) {
       // e takes the place of both neighbours: it reads a directly and carries the scale, zero
       // point and type of q. Since q was the output, e becomes the output under its own name.
       EXPECT_EQ(n.outputs, (StrList{"e"}));
       EXPECT_FALSE(n.g.has_node("d"));
       EXPECT_FALSE(n.g.has_node("q"));
       EXPECT_EQ(n.at("e").get_str("x"), "a");
       EXPECT_EQ(n.at("e").get_dtype("datatype"), DType::Int8);
       EXPECT_EQ(ints(n.at("e").at("zero_point")), (Ints{-100}));
       EXPECT_EQ(n.at("e").get_int("quant_axis"), 0);
       // The row also pins that this removal of q leaves no entry in the rename table.
       EXPECT_THAT(n.relabeled, IsEmpty());
     }, "", {.same_names = false}},
    {"ADequantWithOtherReadersStays", "quantize_dequant_ops_optimization", [](Net& n) { exp_chain(n, true); }, true,
     [](Net& n) {
       // e can still run quantised, because it reads a and no longer needs d. d remains for f
       // alone, and the order of the two outputs is kept.
       EXPECT_EQ(n.at("f").get_str("x"), "d");
       EXPECT_EQ(n.at("e").get_str("x"), "a");
       EXPECT_EQ(n.outputs, (StrList{"e", "f"}));
     }, "", {.same_names = false}},
    {"AnInt8ExpStays", "quantize_dequant_ops_optimization", [](Net& n) { exp_chain(n, false, DType::Int8); }, false, {}},
    {"AnExpWithTwoReadersStays", "quantize_dequant_ops_optimization",
     [](Net& n) {
       exp_chain(n);
       // g reads the float result of e. With e turned to int8, g would receive codes in place of
       // real values, so the whole chain stays.
       relu_of(n, "g", "e");
     },
     false, {}},
};
INSTANTIATE_TEST_SUITE_P(Exp, PassCase, rows(kExpCases), case_name);

TEST(QuantizeDequantOps, AQuantWithoutItsKeysIsRefusedBeforeAnyChange) {
  Net n;
  // A pass that rewrote chains as it met them would change this one before it reached the bad one
  // and threw. The snapshot then shows whether all chains are checked first.
  exp_chain(n);  // a sound chain first in the node order
  q_node(n, "a2", "external", nhwc(2, 2, 1), DType::Int8, quant({0.1}, {0}, 0));
  n.node("d2", {{"op", S("dequant")}, {"x", S("a2")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Float32}});
  n.node("e2", {{"op", S("exp")}, {"x", S("d2")}, {"output_shape", nhwc(2, 2, 1)}, {"datatype", DType::Float32}});
  quant_of(n, "q2", "e2", DType::Int8, {0});
  // The key is removed after building, so q2 is a complete quantise node but for its zero point.
  // The lookup that fails raises KeyError.
  erase_quant_key(n.g.node("q2"), "zero_point");
  n.outputs = {"q", "q2"};
  const std::string before = snapshot(n.g, &n.t);
  auto c = n.ctx();
  EXPECT_THROW(driver::run_pass("quantize_dequant_ops_optimization", c), KeyError);
  EXPECT_EQ(snapshot(n.g, &n.t), before);
  // The outputs are compared separately, because snapshot is given only the graph and the tensors.
  EXPECT_EQ(n.outputs, (StrList{"q", "q2"}));
}

}  // namespace
}  // namespace oxa
