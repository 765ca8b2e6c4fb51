// Reader of NNEF models: the flat textual document (version 1.0, no fragment definitions), the
// binary tensor files beside it and the shape inference of the standard operations.
//
// Every failure is a ValueError whose text says what is wrong and where (line and column for the
// document, the file name for a tensor file); the importer quotes it in its "failed to open"
// message. Nothing read from a file is trusted: counts, extents and sizes are checked before use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/tensor.h"
#include "oxa/core/value.h"

namespace oxa::nnef {

// A value written in the document. An identifier (a tensor reference) and a string literal are
// different kinds; integers and reals stay apart.
struct NValue {
  enum class Kind { None, Identifier, String, Integer, Scalar, Logical, Array, Tuple };
  Kind kind = Kind::None;
  std::string text;             // Identifier, String
  int64_t i = 0;                // Integer
  double f = 0.0;               // Scalar
  bool b = false;               // Logical
  std::vector<NValue> items;    // Array, Tuple

  static NValue identifier(std::string name);
  static NValue string(std::string s);
  static NValue integer(int64_t v);
  static NValue scalar(double v);
  static NValue logical(bool v);
  static NValue array(std::vector<NValue> items);
  static NValue tuple(std::vector<NValue> items);

  bool is_identifier() const { return kind == Kind::Identifier; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Scalar; }
  bool is_list() const { return kind == Kind::Array || kind == Kind::Tuple; }
  bool operator==(const NValue& o) const;
};

// Text form as written in a document: identifiers bare, strings quoted, [..] and (..).
std::string repr(const NValue& v);

// An ordered map from parameter (or result) name to value, in the operation's declared order.
using ArgList = std::vector<std::pair<std::string, NValue>>;
const NValue* find_arg(const ArgList& args, std::string_view name);

struct Operation {
  std::string name;    // e.g. "conv"
  std::string dtype;   // the generic type written as op<type>, or "" when none
  ArgList inputs;      // tensor parameters
  ArgList attribs;     // every other parameter
  ArgList outputs;     // results: an identifier, or an array of identifiers
};

struct TensorRecord {
  std::string name;
  std::string dtype;                 // "scalar", "integer" or "logical"
  std::optional<Shape> shape;        // filled by infer_shapes (and by external/variable/constant)
  std::optional<Tensor> data;        // variables of a model read from a directory
};

// One entry of a quantisation file: the operation that quantises the tensor (e.g.
// "zero_point_linear_quantize") and its literal parameters.
struct Quantisation {
  std::string op;
  ArgList params;
};

struct Document {
  std::string graph_name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> extensions;
  std::vector<Operation> operations;               // document order
  std::vector<std::string> tensor_order;           // names in order of definition
  std::map<std::string, TensorRecord> tensors;
  // The bytes of the model's files that load_graph read: the document and each tensor file once.
  int64_t model_bytes = 0;
  // The model's quantisation file (graph.quant), by tensor identifier; empty when it has none.
  std::map<std::string, Quantisation> quantisation;
};

// Parses a document. ValueError on any syntax, declaration or typing fault.
Document parse_document(std::string_view text);

// Parses a quantisation file. ValueError on any syntax fault or a tensor given twice.
std::map<std::string, Quantisation> parse_quantisation(std::string_view text);

// Decodes a tensor file (both header generations). The result's element type follows the
// header: float16/32/64, int8..64, uint8..64, bool. `what` names the file in messages. When
// `codes` is given, it is set to whether the items are quantised codes (item types 2 and 3),
// whose real values the model's quantisation file gives. `check_shape`, when given, is handed
// the shape the header records once the header is read, before any item is decoded (a caller
// that expects a shape throws there).
Tensor read_tensor_file(const std::vector<uint8_t>& bytes, std::string_view what = "tensor file", bool* codes = nullptr,
                        const std::function<void(const Shape&)>& check_shape = nullptr);

// The real values of the integer codes `codes` of tensor `name`, by its quantisation entry: a
// linear quantisation (zero_point_linear_quantize, linear_quantize, min_max_linear_quantize) with
// one parameter value for the tensor or one per index of its first axis. ValueError naming the
// tensor for any other.
Tensor dequantised(const Tensor& codes, const Quantisation& q, const std::string& name);

// Loads a model: a directory holding graph.nnef and the variables' <label>.dat files, or a
// document file alone (no tensor data). A variable's declared shape is checked (infer_shape)
// before its tensor file is read.
Document load_graph(const std::string& path);

// Infers the shape of every tensor and checks that the operations agree with their operands.
// ValueError naming the operation when they do not.
void infer_shapes(Document& doc);
// The same for the results of one operation of the document, whose operands' shapes are known.
void infer_shape(Document& doc, const Operation& op);

// The NNEF broadcast of two shapes: aligned at dimension 0, the shorter padded with trailing 1s;
// per dimension equal extents, or one of them 1 (the result takes the other). nullopt when the
// shapes do not broadcast.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b);

// How many elements `slice` takes along an axis of `extent`, from `begin` to `end` in steps of
// `stride` (not 0): a negative bound counts from the end of the axis; an end of 0 stands for the
// extent only when the operation gives no `stride` (`stride_given` false; with one, 0 is the
// index 0); bounds are then held to [-1, extent] ([0, extent] for a positive `stride`), a begin to
// the last index for a negative one. 0 when the slice takes nothing. Shape inference
// and the slice translator read bounds by this one rule.
int64_t slice_count(int64_t extent, int64_t begin, int64_t end, int64_t stride, bool stride_given);
// The end `slice_count` reads: `end`, or `extent` for an end of 0 without `stride`.
int64_t slice_end(int64_t extent, int64_t end, bool stride_given);

// The standard operations the reader knows, sorted.
std::vector<std::string> known_operations();

// Whether infer_shapes has a shape rule for the operation.
bool has_shape_rule(std::string_view op);

}  // namespace oxa::nnef
