// The NNEF reader: documents, tensor files, model directories and shape inference. Tensor files
// are written here byte by byte, independently of the reader's own writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "oxa/core/errors.h"
#include "oxa/nnef/document.h"
#include "support.h"

using namespace oxa;
using namespace oxa::nnef;
using oxa::test::le_bytes;
using oxa::test::nnef_tensor_file;

namespace {

// The indices used in the tests depend on the order of these eight operations: conv is 3, mul 5,
// split 6 and concat 7. The labels contain a folder, so loading from a directory looks for
// conv1/filter.dat and conv1/bias.dat. Both quote styles appear, and so do operations with and
// without <scalar>.
const char* kModel = R"(version 1.0;
# a small network
graph net( data ) -> ( prob )
{
    data = external<scalar>(shape = [1, 3, 8, 8]);
    w = variable(shape = [4, 3, 3, 3], label = 'conv1/filter');
    b = variable<scalar>(shape = [1, 4], label = "conv1/bias");
    c = conv(data, w, b, padding = [(1, 1), (1, 1)], border = 'constant');
    r = relu(c);
    s = mul(r, 2.0);
    [p, q] = split(s, axis = 1, ratios = [1, 1]);
    prob = concat([p, q], axis = 1);
}
)";


// Tensor file headers carry their parameters as 32-bit words, so a float goes in by its bit
// pattern and not by conversion: 1.0f becomes 0x3F800000, not 1. memcpy does this without breaking
// the aliasing rules.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Turns a refusal into its message, so tests can search it for the expected words. Only ValueError
// is caught: an exception of another type escapes and fails the test. The closing text holds none
// of the expected fragments, so input that is wrongly accepted fails the search too, and tests
// that want success compare with it exactly.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(NnefDocument, RecordsKeepOrderDefaultsAndValueKinds) {
  Document d = parse_document(kModel);
  EXPECT_EQ(d.graph_name, "net");
  EXPECT_EQ(d.inputs, std::vector<std::string>{"data"});
  EXPECT_EQ(d.outputs, std::vector<std::string>{"prob"});
  ASSERT_EQ(d.operations.size(), 8u);
  const Operation& conv = d.operations[3];
  EXPECT_EQ(conv.name, "conv");
  // tensor parameters in declared order, attributes in declared order with defaults filled
  ASSERT_EQ(conv.inputs.size(), 3u);
  // The call passes data, w and b by position; the record pairs each with the name of its declared
  // parameter.
  EXPECT_EQ(conv.inputs[0].first, "input");
  EXPECT_TRUE(conv.inputs[0].second.is_identifier());
  EXPECT_EQ(conv.inputs[2].first, "bias");
  std::vector<std::string> attr_names;
  for (const auto& [k, v] : conv.attribs) attr_names.push_back(k);
  // The call writes padding before border, yet border comes first here: the order is that of the
  // declaration. The call leaves out stride, dilation and groups, which are present through their
  // defaults.
  EXPECT_EQ(attr_names, (std::vector<std::string>{"border", "padding", "stride", "dilation", "groups"}));
  EXPECT_EQ(find_arg(conv.attribs, "border")->kind, NValue::Kind::String);
  EXPECT_EQ(find_arg(conv.attribs, "groups")->i, 1);
  EXPECT_EQ(repr(*find_arg(conv.attribs, "padding")), "[(1, 1), (1, 1)]");
  // a label is a string literal, never an identifier; the dtype of <scalar> is kept
  EXPECT_EQ(find_arg(d.operations[1].attribs, "label")->kind, NValue::Kind::String);
  EXPECT_EQ(d.operations[2].dtype, "scalar");
  // literal operands keep their kind
  EXPECT_EQ(find_arg(d.operations[5].inputs, "y")->kind, NValue::Kind::Scalar);
  // array results
  EXPECT_EQ(repr(d.operations[6].outputs[0].second), "[p, q]");
  // Tensors inside a list operand are items of one array value, so "values" is a single input
  // whose second item names q.
  EXPECT_EQ(find_arg(d.operations[7].inputs, "values")->items[1].text, "q");
  // softmax's default axes
  Document s = parse_document("version 1.0; graph g(x) -> (y) { x = external(shape = [2, 3]); y = softmax(x); }");
  EXPECT_EQ(repr(*find_arg(s.operations[1].attribs, "axes")), "[1]");
}

// The two directions of one rule: a quoted name can't stand for a tensor, and a bare word can't
// stand for a string attribute.
TEST(NnefDocument, StringAndIdentifierStayApart) {
  // 'x' as a tensor operand is a type error; x as an attribute is one too.
  EXPECT_NE(error_of([] { parse_document("version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu('x'); }"); })
                .find("wrong type"), std::string::npos);
  EXPECT_NE(error_of([] { parse_document("version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = pad(x, padding = [(0, 0)], border = constant); }"); })
                .find("wrong type"), std::string::npos);
}

// Each document has one fault, with the rest well formed, so the message found belongs to that
// fault. The expected text is a fragment, which leaves the rest of the message free to change.
TEST(NnefDocument, FaultsAreClearErrors) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"version 1.0; extension KHR_enable_fragment_definitions; graph g(x) -> (x) { x = external(shape = [1]); }", "only flat documents"},
      {"version 1.0; fragment f(x: tensor) -> (y: tensor); graph g(x) -> (x) { x = external(shape = [1]); }", "fragment definitions are not supported"},
      {"version 2.0; graph g(x) -> (x) { x = external(shape = [1]); }", "unsupported version"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = frobnicate(x); }", "unknown operation 'frobnicate'"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(z); }", "'z' is used before it is defined"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x); y = relu(x); }", "assigned more than once"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); }", "graph output 'y' is never assigned"},
      {"version 1.0; graph g(x) -> (y) { y = external(shape = [1]); }", "not the result of an 'external'"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x, x); }", "too many arguments"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = leaky_relu(x); }", "missing argument 'alpha'"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x, beta = 1.0); }", "has no parameter 'beta'"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = mul(x, inf); }", "'inf' is used before it is defined"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = split(x, axis = 0, ratios = [1]); }", "must be written as a list"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [99999999999999999999]); }", "integer literal out of range"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x) }", "expected ';'"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = concat([x, x], axis = 0, 'a'); }", "positional argument after a named one"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x); } 'tail", "unterminated string"},
      {"version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = relu(x); \x01 }", "unexpected byte 0x01"},
  };
  // The document is parsed a second time only when the check fails, to show the message that came
  // instead.
  for (const auto& c : cases)
    EXPECT_NE(error_of([&] { parse_document(c.text); }).find(c.expect), std::string::npos) << c.text << "\n-> " << error_of([&] { parse_document(c.text); });
  // deep nesting is refused, not a stack overflow
  std::string deep = "version 1.0; graph g(x) -> (x) { x = external(shape = " + std::string(100000, '[') + "); }";
  // The brackets are never closed, so the depth limit has to act on the way down, before the end
  // of the text is reached and before recursion uses up the stack.
  EXPECT_NE(error_of([&] { parse_document(deep); }).find("nested too deeply"), std::string::npos);
}

TEST(NnefTensorFile, BothHeaderGenerations) {
  // current generation: item-type codes
  Tensor f = read_tensor_file(nnef_tensor_file(0, 32, {2, 2}, le_bytes<float>({1.5f, -2, 3, 4})));
  EXPECT_EQ(f.dtype(), DType::Float32);
  EXPECT_EQ(f.shape(), (Shape{2, 2}));
  EXPECT_EQ(f.to_doubles(), (std::vector<double>{1.5, -2, 3, 4}));
  // The item type code and the bit width choose the dtype together: code 0 gives Float32 at 32
  // bits and Float64 at 64.
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(0, 64, {1}, le_bytes<double>({0.25}))).dtype(), DType::Float64);
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(4, 64, {2}, le_bytes<int64_t>({-5, 7}))).to_ints(), (std::vector<int64_t>{-5, 7}));
  // The same two bytes are read under code 4 as signed and under code 1 as unsigned, so the code
  // alone decides between Int8 and UInt8.
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(4, 8, {2}, {0xFF, 3})).dtype(), DType::Int8);
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(1, 8, {2}, {0xFF, 3})).dtype(), DType::UInt8);
  // Ten one-bit items need two bytes. The first byte sets items 0 and 2, the second holds items 8
  // and 9 in its top two bits and sets item 9; its last six bits are padding.
  Tensor bits = read_tensor_file(nnef_tensor_file(5, 1, {10}, {0b10100000, 0b01000000}));  // first item in the top bit
  EXPECT_EQ(bits.dtype(), DType::Bool);
  EXPECT_EQ(bits.to_ints(), (std::vector<int64_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  // A logical item stored in a whole byte is true for any non-zero value, so 9 reads as 1.
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(5, 8, {2}, {0, 9})).to_ints(), (std::vector<int64_t>{0, 1}));
  // early generation: integer with parameter word 0 set is signed; linear-quantised codes
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(1, 32, {1}, le_bytes<int32_t>({-3}), float_bits(1.0f))).to_ints(), std::vector<int64_t>{-3});
  // The two parameter words are the minimum and maximum of the range, and the codes come back as
  // real values, hence Float32 and not an 8-bit dtype.
  Tensor q = read_tensor_file(nnef_tensor_file(0x10, 8, {3}, {0, 255, 51}, float_bits(-1.0f), float_bits(1.0f)));
  EXPECT_EQ(q.dtype(), DType::Float32);
  auto qv = q.to_doubles();
  EXPECT_FLOAT_EQ(qv[0], -1.0);
  EXPECT_FLOAT_EQ(qv[1], 1.0);
  // Code 51 of 255 over [-1, 1] is -1 + 51 * 2 / 255 = -0.6.
  EXPECT_FLOAT_EQ(qv[2], -0.6);
  // rank 0 holds one item
  EXPECT_EQ(read_tensor_file(nnef_tensor_file(0, 32, {}, le_bytes<float>({7}))).shape(), Shape{});
}

// Most rows start from a well-formed file and spoil one thing, so that an earlier check doesn't
// answer for the one meant. The four extents of 65536 multiply to 2^64, which wraps to 0 in 64
// bits and would then agree with the empty payload; the overflow has to be noticed during the
// multiplication.
TEST(NnefTensorFile, MalformedHeadersAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* expect;
  } cases[] = {
      {std::vector<uint8_t>(100, 0), "shorter than"},
      {[] { auto b = nnef_tensor_file(0, 32, {1}, le_bytes<float>({1})); b[1] = 0; return b; }(), "bad magic"},
      {[] { auto b = nnef_tensor_file(0, 32, {1}, le_bytes<float>({1})); b[2] = 2; return b; }(), "version 2.0"},
      {nnef_tensor_file(0, 32, {2}, le_bytes<float>({1})), "does not match"},
      {[] { auto b = nnef_tensor_file(0, 32, {1}, le_bytes<float>({1})); b.push_back(0); return b; }(), "header says"},
      {nnef_tensor_file(0, 12, {1}, {0, 0}), "12-bit items"},
      {nnef_tensor_file(0x11, 8, {1}, {0}), "logarithmically"},
      {nnef_tensor_file(0x10000, 32, {1}, le_bytes<float>({1})), "vendor-defined"},
      {nnef_tensor_file(9, 32, {1}, le_bytes<float>({1})), "unknown item type"},
      {nnef_tensor_file(0, 32, {65536, 65536, 65536, 65536}, {}), "overflow"},
  };
  for (const auto& c : cases) EXPECT_NE(error_of([&] { read_tensor_file(c.bytes, "t.dat"); }).find(c.expect), std::string::npos) << c.expect;
  // rank above 8
  auto b = nnef_tensor_file(0, 32, {1}, le_bytes<float>({1}));
  // Byte 8 is the low byte of the rank in the header. The rank has to be checked before that many
  // extents are read.
  b[8] = 9;
  EXPECT_NE(error_of([&] { read_tensor_file(b); }).find("exceeds 8"), std::string::npos);
}

TEST(NnefShapes, InferenceFillsShapesAndRefusesDisagreement) {
  Document d = parse_document(kModel);
  // Parsing leaves the shapes open; this call fills them in on the document's own tensor table.
  infer_shapes(d);
  // With one row of padding on each side and a 3-wide filter at stride 1, the extent is 8 + 2 - 3
  // + 1 = 8; the 4 channels come from the filter's first extent.
  EXPECT_EQ(*d.tensors.at("c").shape, (Shape{1, 4, 8, 8}));
  // Ratios 1 and 1 share the 4 channels equally, 2 for each part; the concat below puts them back
  // to 4.
  EXPECT_EQ(*d.tensors.at("q").shape, (Shape{1, 2, 8, 8}));
  EXPECT_EQ(*d.tensors.at("prob").shape, (Shape{1, 4, 8, 8}));
  EXPECT_EQ(d.tensors.at("w").dtype, "scalar");

  // broadcasting aligns at dimension 0
  EXPECT_EQ(broadcast_shape({1, 16, 8, 8}, {1, 16}), (Shape{1, 16, 8, 8}));
  EXPECT_EQ(broadcast_shape({1, 4, 1, 1}, {1, 1, 5, 5}), (Shape{1, 4, 5, 5}));
  // Aligned at the first dimension, 2 meets 3 and nothing fits, though aligning at the last one
  // would accept the pair. The function reports this with nullopt and doesn't throw.
  EXPECT_EQ(broadcast_shape({2, 3}, {3}), std::nullopt);
  // Two scalars give the empty shape, which is a valid result and differs from nullopt.
  EXPECT_EQ(broadcast_shape({}, {}), Shape{});

  // Each body is placed after an x of shape [1, 3, 5, 5], so the expected faults follow from that
  // shape: 3 channels don't split in two, and 75 items can't fill [7, -1]. In [0, -1] the 0 keeps
  // the extent 1 and the -1 becomes 75.
  struct Case {
    const char* body;
    const char* expect;  // "" = fine
  } cases[] = {
      {"y = add(x, 1.0);", ""},
      {"c = variable(shape = [1, 5], label = 'c'); y = add(x, c);", "do not broadcast"},
      {"[a, b] = split(x, axis = 1, ratios = [1, 1]);", "does not divide"},
      {"y = reshape(x, shape = [0, -1, -1]);", "more than one -1"},
      {"y = reshape(x, shape = [7, -1]);", "cannot fill -1"},
      {"y = reshape(x, shape = [0, -1]);", ""},
      {"y = transpose(x, axes = [0, 0, 1, 2]);", "not a permutation"},
      {"y = sum_reduce(x, axes = [1, 1]);", "repeated"},
      {"y = slice(x, axes = [2], begin = [3], end = [2]);", "is empty"},
      {"y = pad(x, padding = [(0, 0), (1, 1)]);", "pairs for rank 4"},
      {"y = concat([x, x], axis = 4);", "out of range"},
      {"y = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);", ""},
      {"y = external(shape = [0]);", ""},
  };
  for (const auto& c : cases) {
    // The graph's output is x itself, so a body may name its results freely and needn't produce a
    // particular output.
    std::string text = std::string("version 1.0; graph g(x) -> (x) { x = external(shape = [1, 3, 5, 5]); ") + c.body + " }";
    // This body declares a second external, so the whole text is replaced by one that also lists y
    // as a graph input. The body then serves only to recognise the row.
    if (std::string(c.body).rfind("y = external", 0) == 0) text = "version 1.0; graph g(x, y) -> (x) { x = external(shape = [1, 3, 5, 5]); y = external(shape = [0]); }";
    std::string err = error_of([&] {
      Document doc = parse_document(text);
      infer_shapes(doc);
    });
    // The row's expected text is empty, which would otherwise mean success, so it is handled ahead
    // of the general branches: an extent of 0 has to be refused.
    if (std::string(c.body) == "y = external(shape = [0]);") {
      EXPECT_NE(err.find("must be positive"), std::string::npos) << err;
    } else if (*c.expect) {
      EXPECT_NE(err.find(c.expect), std::string::npos) << c.body << " -> " << err;
    } else {
      EXPECT_EQ(err, "<no error>") << c.body;
    }
  }
  Document p = parse_document("version 1.0; graph g(x) -> (y) { x = external(shape = [1, 3, 5, 5]); y = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]); }");
  infer_shapes(p);
  // Pooling 5 with padding 1 and 1, size 3 and stride 2 gives (5 + 2 - 3) / 2 + 1 = 3; the
  // channels stay at 3 because size and stride are 1 there.
  EXPECT_EQ(*p.tensors.at("y").shape, (Shape{1, 3, 3, 3}));
}

// An operation the reader accepts but shape inference has no rule for would refuse every model
// that uses it.
// The count of a slice along one axis is Python's for the same bounds (an end of 0 without a stride
// standing for the extent): a step backwards from past the axis starts at its last item.
TEST(NnefShapes, SliceCountsAsPythonSlices) {
  struct Case {
    int64_t extent, begin, end, stride;
    // Tells whether a stride was written. It matters for an end of 0: with bounds 0 and 0 on an
    // extent of 5, the count is 5 when no stride is given and 0 when a stride of 1 is.
    bool given;
    int64_t count;  // len(range(extent)[begin:end:stride])
  } cases[] = {
      {5, 5, 0, -1, true, 4},  {5, 7, 0, -1, true, 4},   {5, 5, -6, -1, true, 5}, {5, 9, -9, -2, true, 3},
      {5, 4, 0, -1, true, 4},  {5, -1, -6, -1, true, 5}, {5, -1, -6, -2, true, 3}, {5, 0, 0, 1, false, 5},
      {5, -2, 0, 1, false, 2}, {5, 0, 0, 1, true, 0},    {5, 1, 9, 2, true, 2},   {5, -9, 9, 1, true, 5},
      {1, 3, -5, -1, true, 1},
  };
  // Going backwards, an end before the axis lets item 0 in: bounds 9 and -9 with stride -2 visit
  // 4, 2 and 0, a count of 3, while an end of 0 with stride -1 stops at item 1 and counts 4.
  for (const auto& c : cases)
    EXPECT_EQ(slice_count(c.extent, c.begin, c.end, c.stride, c.given), c.count)
        << c.extent << " [" << c.begin << ":" << c.end << ":" << c.stride << "]";
}

TEST(NnefShapes, EveryKnownOperationHasAShapeRule) {
  const auto ops = known_operations();
  // Without a lower bound, an empty list would let the loop below pass with nothing checked.
  EXPECT_GT(ops.size(), 100u);
  for (const auto& op : ops) EXPECT_TRUE(has_shape_rule(op)) << op;
  // Shows that the query can say no, so the loop above isn't satisfied by a function that accepts
  // every name.
  EXPECT_FALSE(has_shape_rule("no_such_operation"));
}

TEST(NnefLoad, DirectoryReadsTensorFilesAndRefusesEscapingLabels) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folders; the
  // removal that follows clears what an aborted run with the same id left behind.
  fs::path dir = fs::temp_directory_path() / ("nnef_load_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "conv1");
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // bytes are in place before the next load.
  auto write = [&](const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::ofstream(dir / "graph.nnef") << kModel;
  std::vector<float> w(4 * 3 * 3 * 3, 0.5f);
  write(dir / "conv1" / "filter.dat", nnef_tensor_file(0, 32, {4, 3, 3, 3}, le_bytes(w)));
  write(dir / "conv1" / "bias.dat", nnef_tensor_file(0, 64, {1, 4}, le_bytes<double>({1, 2, 3, 4})));
  Document d = load_graph(dir.string());
  // Stops the test here if there is no data, since the lines below dereference it.
  ASSERT_TRUE(d.tensors.at("b").data);
  // The dtype is the one stored in the file: the document says only <scalar>, and the 64-bit items
  // aren't narrowed.
  EXPECT_EQ(d.tensors.at("b").data->dtype(), DType::Float64);
  EXPECT_EQ(d.tensors.at("w").data->shape(), (Shape{4, 3, 3, 3}));
  // a document alone carries no data
  Document alone = load_graph((dir / "graph.nnef").string());
  // Given the path of the document instead of its folder, the loader leaves the variables without
  // data, even though the tensor files lie beside it.
  EXPECT_FALSE(alone.tensors.at("w").data);
  // a file whose extents differ from the declared shape
  write(dir / "conv1" / "bias.dat", nnef_tensor_file(0, 64, {4}, le_bytes<double>({1, 2, 3, 4})));
  // Four items fit either way; the extents themselves have to agree, so [4] isn't taken for [1,
  // 4].
  EXPECT_NE(error_of([&] { load_graph(dir.string()); }).find("declares [1, 4]"), std::string::npos);
  // labels that leave the directory
  std::ofstream(dir / "graph.nnef") << "version 1.0; graph g(x) -> (w) { x = external(shape = [1]); w = variable(shape = [1], label = 'a/../../x'); }";
  EXPECT_NE(error_of([&] { load_graph(dir.string()); }).find("leaves the model directory"), std::string::npos);
  fs::remove_all(dir);
}

// A label names a file below the model directory, opened without following any link: a leading
// '/' is dropped, an absolute label or '.' or '..' components are refused, and so is a link
// anywhere on the way, whether it leads outside, inside or nowhere; a FIFO is refused, not
// waited for.
TEST(NnefLoad, LabelsStayInsideTheModelDirectory) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("nnef_labels_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // The outside folder is a sibling of the model, so both a path upwards and a link can reach it.
  fs::path dir = base / "model", outside = base / "outside";
  fs::create_directories(dir / "inner");
  fs::create_directories(dir / "etc");
  fs::create_directories(outside);
  auto write = [&](const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const auto data = nnef_tensor_file(0, 32, {1, 2}, le_bytes<float>({1, 2}));
  // The outside file is valid and has the declared shape. A loader that followed a link to it
  // would succeed, and the missing error would fail the test.
  write(outside / "secret.dat", data);
  write(dir / "inner" / "w.dat", data);
  write(dir / "etc" / "passwd.dat", data);
  fs::create_symlink(outside / "secret.dat", dir / "linked.dat");
  fs::create_symlink(outside / "missing.dat", dir / "dangling.dat");
  fs::create_symlink(outside, dir / "folder");
  fs::create_symlink(dir / "inner" / "w.dat", dir / "alias.dat");
  fs::create_symlink(dir / "inner", dir / "alias_dir");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.dat").c_str(), 0600), 0);
  // Rewrites the document around one label and loads the folder again; the other files stay as
  // they are between cases.
  auto load = [&](const std::string& label) {
    std::ofstream(dir / "graph.nnef") << "version 1.0; graph g(x) -> (w) { x = external(shape = [1]); w = variable(shape = [1, 2], label = '" + label + "'); }";
    return error_of([&] { load_graph(dir.string()); });
  };
  const std::string secret = (outside / "secret").generic_string();
  const std::string missing = (outside / "missing").generic_string();
  // The outside paths are already absolute, so the added '/' makes two: one is dropped and the
  // label is still absolute. Paths and links to a missing target expect the same message as those
  // to an existing one, so the answer doesn't reveal what exists outside. Labels omit the .dat
  // that the loader appends.
  const std::pair<std::string, const char*> cases[] = {
      {"/" + secret, "leaves the model directory"},
      {"/" + missing, "leaves the model directory"},
      {"inner/./w", "leaves the model directory"},
      {"/./inner/w", "leaves the model directory"},
      {"linked", "'linked.dat' is a link"},
      {"dangling", "'dangling.dat' is a link"},
      {"folder/secret", "'folder' is a link"},
      {"folder/missing", "'folder' is a link"},
      {"alias", "'alias.dat' is a link"},
      {"alias_dir/w", "'alias_dir' is a link"},
      {"inner/nothing", "tensor file 'inner/nothing.dat' not found"},
      {"pipe", "tensor file 'pipe.dat' is not a regular file"},
  };
  for (const auto& [label, expect] : cases) {
    std::string err = load(label);
    EXPECT_NE(err.find(expect), std::string::npos) << label << " -> " << err;
  }
  // ('/etc/passwd' is <dir>/etc/passwd.dat)
  for (const char* label : {"inner/w", "/inner/w", "/etc/passwd"}) {
    EXPECT_EQ(load(label), "<no error>") << label;
  }
  fs::remove_all(base);
}

// One tensor file named by many variables is read and decoded once, and they share its values.
TEST(NnefLoad, AFileNamedByManyVariablesIsReadOnce) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("nnef_shared_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto data = nnef_tensor_file(0, 32, {1, 2}, le_bytes<float>({1, 2}));
  std::ofstream(dir / "w.dat", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::string doc = "version 1.0; graph g(x) -> (v0) { x = external(shape = [1]);";
  // All fifty variables carry the same label, so they name a single w.dat.
  for (int k = 0; k < 50; ++k) doc += " v" + std::to_string(k) + " = variable(shape = [1, 2], label = 'w');";
  std::ofstream(dir / "graph.nnef") << doc << " }";
  Document d = load_graph(dir.string());
  for (int k = 1; k < 50; ++k) EXPECT_TRUE(d.tensors.at("v0").data->shares_memory(*d.tensors.at("v" + std::to_string(k)).data));
  // Shared values are read-only; otherwise a write through one variable would change the other
  // forty-nine.
  EXPECT_FALSE(d.tensors.at("v0").data->writable());
  // The file's size is added once to that of the document, not fifty times.
  EXPECT_EQ(d.model_bytes, static_cast<int64_t>(fs::file_size(dir / "graph.nnef") + data.size()));
  fs::remove_all(dir);
}

// A tensor file of many read slices (300,000 floats, 1.2 MB) holds every value where it belongs.
TEST(NnefLoad, ALargeTensorFileKeepsEveryValueInPlace) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("nnef_large_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<float> w(300000);
  // Each item holds its own index, so a slice that is misplaced, repeated or lost shows up.
  // Integers up to 2^24 are exact in a float, well above 299,999.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  const auto data = nnef_tensor_file(0, 32, {300000}, le_bytes(w));
  std::ofstream(dir / "w.dat", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  std::ofstream(dir / "graph.nnef") << "version 1.0; graph g(x) -> (w) { x = external(shape = [1]);"
                                       " w = variable(shape = [300000], label = 'w'); }";
  const Document d = load_graph(dir.string());
  const Tensor& t = *d.tensors.at("w").data;
  // This has to stop the test on a mismatch: the std::equal below takes no end for the tensor and
  // would read past a shorter one.
  ASSERT_EQ(t.shape(), (Shape{300000}));
  EXPECT_TRUE(std::equal(w.begin(), w.end(), t.values<float>().begin()));
  fs::remove_all(dir);
}

// A folder of the model swapped for a link to one outside, over and over while the model loads,
// never makes the loader read the outside file: each load reads the inside one or is refused.
TEST(NnefLoad, AFolderSwappedForALinkIsNeverFollowed) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("nnef_race_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "model" / "inner");
  fs::create_directories(base / "outside");
  auto write = [&](const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  write(base / "model" / "inner" / "w.dat", nnef_tensor_file(0, 32, {1, 2}, le_bytes<float>({1, 2})));
  // Same shape as the inside file but other values, so a load that followed the link would succeed
  // and only the values would give it away.
  write(base / "outside" / "w.dat", nnef_tensor_file(0, 32, {1, 2}, le_bytes<float>({9, 9})));
  std::ofstream(base / "model" / "graph.nnef")
      << "version 1.0; graph g(x) -> (w) { x = external(shape = [1]); w = variable(shape = [1, 2], label = 'inner/w'); }";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The error code overloads keep a failed step from throwing, since an exception leaving the
    // thread's function would end the process.
    std::error_code ec;
    while (!stop) {
      // Within one pass, inner is the real folder, then absent, then a link to the outside, then
      // absent, then the real folder again. The link must go before the folder can return to its
      // name; remove deletes the link itself and not what it points to.
      fs::rename(base / "model" / "inner", base / "model" / "kept", ec);
      fs::create_symlink(base / "outside", base / "model" / "inner", ec);
      fs::remove(base / "model" / "inner", ec);
      fs::rename(base / "model" / "kept", base / "model" / "inner", ec);
    }
  });
  int read = 0;
  for (int k = 0; k < 400; ++k) {
    // A refusal is a valid outcome when the load meets the link or the gap, so a ValueError is
    // passed over; a load that succeeds must hold the inside values.
    try {
      Document d = load_graph((base / "model").string());
      EXPECT_EQ(d.tensors.at("w").data->to_doubles(), (std::vector<double>{1, 2}));
      ++read;
    } catch (const ValueError&) {
    }
  }
  // The swapper has to end before the folder is deleted, or it would go on creating and renaming
  // entries during the removal.
  stop = true;
  swapper.join();
  fs::remove_all(base);
  // How many loads succeed depends on timing, so the count is recorded for the reader and not
  // checked.
  RecordProperty("loads_read", read);
}

// Quantisation entries: literal parameters by name; a parameter broadcast onto the codes aligned
// at their first axis; faults named by the tensor.
TEST(NnefQuantisation, EntriesGiveTheRealValuesOfCodes) {
  // The entries are keyed by tensor name, whichever quotes surround it, and comments are skipped.
  auto q = parse_quantisation("# weights\n'w': zero_point_linear_quantize(zero_point = [[1], [2]], scale = 0.5, bits = 8,"
                              " signed = true, symmetric = false);\n\"a\": linear_quantize(min = -1.0, max = 1.0, bits = 2);");
  ASSERT_EQ(q.size(), 2u);
  Tensor codes = Tensor::from_vector<int8_t>({3, 5, 7, 4, 6, 8}, {2, 3});
  // The zero points have shape [2, 1], one for each row: the first row gives (3 - 1) * 0.5 = 1 and
  // the second (4 - 2) * 0.5 = 1, so both rows decode to 1, 2, 3.
  EXPECT_EQ(dequantised(codes, q.at("w"), "w").to_doubles(), (std::vector<double>{1, 2, 3, 1, 2, 3}));
  // two bits: codes 0..3 over [-1, 1]
  Tensor small = Tensor::from_vector<uint8_t>({0, 1, 2, 3}, {4});
  auto v = dequantised(small, q.at("a"), "a").to_doubles();
  for (std::size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], -1.0 + 2.0 * double(k) / 3.0, 1e-6);
  // All rows are tried on the same codes of shape [2, 3]. The zero point of shape [3] would fit
  // the last axis, but alignment starts at the first one, where 3 meets 2.
  const std::pair<const char*, const char*> faults[] = {
      {"'w': linear_quantize(min = 0.0, max = 1.0, bits = 8); 'w': linear_quantize(min = 0.0, max = 1.0, bits = 8);",
       "tensor 'w' is quantised twice"},
      {"'w': linear_quantize(min = m, max = 1.0, bits = 8);", "must be a literal"},
      {"'w': linear_quantize(min = 0.0, max = 1.0);", "variable 'w' holds quantised codes that cannot be read: linear_quantize needs 'bits'"},
      {"'w': zero_point_linear_quantize(zero_point = [1, 2, 3], scale = 0.5);", "'zero_point' of shape [3] does not broadcast onto [2, 3]"},
      {"'w': zero_point_linear_quantize(zero_point = [[1, 2], [3]], scale = 0.5);", "'zero_point' holds a ragged array"},
      // an item nested deeper than the ones before it
      {"'w': zero_point_linear_quantize(zero_point = [1, [2]], scale = 0.5);", "'zero_point' holds a ragged array"},
      {"'w': zero_point_linear_quantize(zero_point = 1, scale = [[0.5], [[0.5, 0.25]]]);", "'scale' holds a ragged array"},
      {"'w': zero_point_linear_quantize(zero_point = [[[1]]], scale = 0.5);", "'zero_point' has more dimensions than the tensor"},
      {"'w': linear_quantize(min = [0.0, 0.5], max = 1.0, bits = 8);", "'min' and 'max' differ in shape"},
      {"'w': min_max_linear_quantize(min = 0.0, max = 1.0, bits = 8, signed = 1);", "'signed' is not a logical value"},
  };
  for (const auto& [text, expect] : faults) {
    // Parsing and decoding run in one closure, so a fault may come from either step.
    std::string err = error_of([&] { (void)dequantised(codes, parse_quantisation(text).at("w"), "w"); });
    EXPECT_NE(err.find(expect), std::string::npos) << text << " -> " << err;
  }
}

// Codes of no items read nothing, however many leading indices their parameters run along (no
// loop over them: 2^32 - 1 and 2^40 such indices).
TEST(NnefQuantisation, EmptyCodesAreReadAtOnce) {
  const std::pair<Shape, const char*> cases[] = {{{4294967295, 0}, "[0.5]"},
                                                  {{int64_t{1} << 20, int64_t{1} << 20, 0}, "[[0.5]]"}};
  for (const auto& [shape, scale] : cases) {
    auto q = parse_quantisation(std::string("'w': zero_point_linear_quantize(zero_point = 0, scale = ") + scale +
                                ", bits = 8, signed = true, symmetric = false);");
    const Tensor real = dequantised(Tensor(DType::Int8, shape), q.at("w"), "w");
    // The result keeps the full shape, including the huge leading extents, though it holds no
    // items.
    EXPECT_EQ(real.shape(), shape);
    EXPECT_EQ(real.dtype(), DType::Float32);
  }
}

// Byte mutations of a valid document and of a valid tensor file end in a ValueError or a result.
TEST(NnefReader, MutatedInputsNeverCrash) {
  // The fixed seed makes every run try the same mutations, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::string doc = kModel;
  std::vector<uint8_t> file = nnef_tensor_file(0, 32, {2, 3}, le_bytes<float>({1, 2, 3, 4, 5, 6}));
  const char alphabet[] = "[]()<>=,;:-'\"#0123456789.eE_xab \n\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string m = doc;
    // Rounds take 1, 2, 3 and 4 edits in turn, each starting from a fresh copy, so damage doesn't
    // pile up from one round to the next.
    int edits = 1 + round % 4;
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % m.size();
      switch (rng() % 3) {
        // The - 1 leaves out the terminating zero of the array. The alphabet is mostly characters
        // the format uses, which lets many mutations get past the first tokens, plus two bytes
        // outside ASCII.
        case 0: m[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
      // An erase can empty the text, and the next edit would then take a remainder by zero.
      if (m.empty()) m = "v";
    }
    try {
      Document d = parse_document(m);
      // Mutations that still parse go on to shape inference, so odd but well-formed values reach
      // it too.
      infer_shapes(d);
    } catch (const ValueError&) {
    }
    std::vector<uint8_t> b = file;
    for (int e = 0; e < edits; ++e) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // Every seventh round also cuts the file short, possibly to nothing, which tests lengths that
    // disagree with the header.
    if (round % 7 == 0) b.resize(rng() % b.size());
    try {
      (void)read_tensor_file(b).to_doubles();
    } catch (const ValueError&) {
    }
  }
}
