// Protolift: construction, element types and tensor decoding, graph inputs and initialisers,
// node dispatch, the run order and the batch substitution.
#include "oxa/onnx/protolift.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/model_names.h"
#include "oxa/import/attrs.h"
#include "oxa/import/cut_names.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/left_out.h"
#include "oxa/import/model_file.h"
#include "oxa/import/node_order.h"
#include "oxa/import/result.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/op_table.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/uncomputable.h"

namespace oxa::protolift {

namespace {

struct TypeEntry {
  int64_t code;
  DType dtype;
};
// In the order of the module table.
constexpr TypeEntry kTypes[] = {
    {1, DType::Float32},    {2, DType::UInt8},      {3, DType::Int8},    {4, DType::UInt16},
    {5, DType::Int16},      {6, DType::Int32},      {7, DType::Int64},   {9, DType::Bool},
    {10, DType::Float16},   {11, DType::Float64},   {14, DType::Complex64}, {15, DType::Complex128},
    {12, DType::UInt32},    {13, DType::UInt64},    {8, DType::Object},
};

DType type_of(int64_t code, const std::string& tensor) { return element_type(code, "tensor '" + tensor + "' has"); }

bool contains(const StrList& l, std::string_view s) { return std::find(l.begin(), l.end(), s) != l.end(); }

template <class T, class Field>
Tensor typed(const Field& field, DType dt) {
  std::vector<T> v(field.begin(), field.end());
  Tensor src = Tensor::from_vector<T>(v, {static_cast<int64_t>(v.size())});
  if (src.dtype() == dt) return src;
  // int8 and uint8 values travel in int32_data: each is converted to its own type.
  Tensor out(dt, {static_cast<int64_t>(v.size())});
  if (dt == DType::Int8) {
    auto o = out.mutable_values<int8_t>();
    for (std::size_t i = 0; i < v.size(); ++i) o[i] = static_cast<int8_t>(v[i]);
  } else {
    auto o = out.mutable_values<uint8_t>();
    for (std::size_t i = 0; i < v.size(); ++i) o[i] = static_cast<uint8_t>(v[i]);
  }
  return out;
}

}  // namespace

std::optional<DType> onnx_type(int64_t code) {
  for (const auto& e : kTypes)
    if (e.code == code) return e.dtype;
  return std::nullopt;
}

DType element_type(int64_t code, const std::string& subject) {
  auto t = onnx_type(code);
  if (!t) {
    const char* name = code == 16 ? " (bfloat16)" : code == 0 ? " (undefined)" : "";
    throw_with_note(KeyError(std::to_string(code)),
                    subject + " ONNX element type " + std::to_string(code) + name + ", which is not read");
  }
  return *t;
}

std::span<const int64_t> onnx_type_codes() {
  static const std::vector<int64_t> codes = [] {
    std::vector<int64_t> c;
    for (const auto& e : kTypes) c.push_back(e.code);
    return c;
  }();
  return codes;
}

Tensor decode_tensor(const ::onnx::TensorProto& t, std::shared_ptr<const void> owner) {
  // Large models keep their tensors in files beside the model; a conversion reads the model alone.
  if (t.data_location() == ::onnx::TensorProto::EXTERNAL)
    throw ValueError("tensor '" + t.name() +
                     "' is stored as external data, which is not read: save the model with its tensors inside it");
  const DType dt = type_of(t.data_type(), t.name());
  Shape dims(t.dims().begin(), t.dims().end());
  Tensor flat;
  if (!t.raw_data().empty()) {
    const std::string& raw = t.raw_data();
    const std::size_t es = dtype_size(dt);
    if (es == 0 || raw.size() % es != 0)
      throw ValueError("tensor '" + t.name() + "': " + std::to_string(raw.size()) +
                       " bytes of raw data are no whole number of " + std::string(dtype_name(dt)) +
                       " elements");
    const Shape n = {static_cast<int64_t>(raw.size() / es)};
    // The model's bytes are viewed where they are aligned for their type (the message keeps
    // them alive), and copied otherwise.
    if (owner && reinterpret_cast<std::uintptr_t>(raw.data()) % es == 0)
      flat = Tensor::view(dt, n, std::move(owner), raw.data(), raw.size(), false);
    else
      flat = Tensor::copy_of(dt, n, raw.data(), raw.size());
  } else {
    switch (dt) {
      case DType::Float32: flat = typed<float>(t.float_data(), dt); break;
      case DType::Float64: flat = typed<double>(t.double_data(), dt); break;
      case DType::Int32:
      case DType::Int8:
      case DType::UInt8: flat = typed<int32_t>(t.int32_data(), dt); break;
      case DType::Int64: flat = typed<int64_t>(t.int64_data(), dt); break;
      case DType::UInt64: flat = typed<uint64_t>(t.uint64_data(), dt); break;
      default:
        throw ValueError("tensor '" + t.name() + "': values of type " + std::string(dtype_name(dt)) +
                         " are read only from raw_data");
    }
  }
  // No dims: a scalar (rank 0) when it holds one value.
  if (dims.empty()) return flat.size() == 1 ? flat.reshaped({}) : flat;
  if (shape_size(dims) != flat.size())
    throw ValueError("tensor '" + t.name() + "': " + std::to_string(flat.size()) +
                     " values do not fill its dims");
  return flat.reshaped(dims);
}

NodeData constant_node(Tensor value) {
  NodeData d;
  d.set("op", std::string("constant"));
  d.set("datatype", value.dtype());
  d.set("format", std::string("none"));
  d.set("output_shape", IntList(value.shape().begin(), value.shape().end()));
  d.set("np_tensor", std::move(value));
  return d;
}

NodeMessage::NodeMessage(std::string_view bytes) : node_(std::make_unique<::onnx::NodeProto>()) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !node_->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw ValueError("Error parsing message: the bytes given did not decode as an ONNX node");
}

NodeMessage::~NodeMessage() = default;

std::string serialize_node(const ::onnx::NodeProto& node) { return node.SerializeAsString(); }
const std::string& node_op_type(const ::onnx::NodeProto& node) { return node.op_type(); }

// ---- construction ----

namespace {

// The nodes, inputs and initialisers of the graph of a serialised model, and the inputs its
// nodes name, counted from the wire format without parsing a message (as far as the bytes read
// as one): parsing a model costs memory per node and per name before its budget can be asked.
struct GraphCount {
  int64_t entries = 0, operands = 0;
};

GraphCount count_graph(const Bytes& bytes) {
  using google::protobuf::io::CodedInputStream;
  using google::protobuf::internal::WireFormatLite;
  CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  GraphCount count;
  // Inside a length-delimited field: its fields, each passed to `field` (false: skip it).
  const auto fields = [&](const auto& field) {
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return false;
    const auto limit = in.PushLimit(static_cast<int>(length));
    while (const uint32_t tag = in.ReadTag())
      if (!field(tag) && !WireFormatLite::SkipField(&in, tag)) break;
    in.PopLimit(limit);
    return true;
  };
  const auto delimited = [](uint32_t tag, int number) {
    return WireFormatLite::GetTagFieldNumber(tag) == number &&
           WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  };
  while (const uint32_t tag = in.ReadTag()) {
    // ModelProto.graph (7); its node (1), initializer (5) and input (11); a node's input (1)
    if (!delimited(tag, 7)) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    const bool read = fields([&](uint32_t field) {
      if (delimited(field, 5) || delimited(field, 11)) ++count.entries;
      if (!delimited(field, 1)) return false;
      ++count.entries;
      return fields([&](uint32_t in_node) {
        if (delimited(in_node, 1)) ++count.operands;
        return false;
      });
    });
    if (!read) break;
  }
  return count;
}

// Merges into `tensor` the TensorProto whose fields are the bytes [from, to), one field after the
// other, its raw_data copied a few MiB at a time with check_interrupt between: one initialiser of
// hundreds of megabytes would otherwise be one copy that no interruption divides. Fields merged in
// their order give the message that parsing them at once gives (raw_data, a single field, is the
// last one given). False where they do not read as fields.
bool parse_tensor(const Bytes& bytes, int from, int to, ::onnx::TensorProto& tensor) {
  using google::protobuf::io::CodedInputStream;
  using google::protobuf::internal::WireFormatLite;
  constexpr int kRawData = 9;
  constexpr int kSlice = 4 << 20;
  CodedInputStream in(bytes.data() + from, to - from);
  for (int at = 0; at < to - from; at = in.CurrentPosition()) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) == kRawData &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length) || length > static_cast<uint32_t>(to - from - in.CurrentPosition())) return false;
      const auto* data = reinterpret_cast<const char*>(bytes.data()) + from + in.CurrentPosition();
      std::string& raw = *tensor.mutable_raw_data();
      raw.clear();
      raw.reserve(length);
      for (uint32_t done = 0; done < length; done += std::min<uint32_t>(kSlice, length - done)) {
        check_interrupt();
        raw.append(data + done, std::min<uint32_t>(kSlice, length - done));
      }
      if (!in.Skip(static_cast<int>(length))) return false;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
    CodedInputStream field(bytes.data() + from + at, in.CurrentPosition() - at);
    // (inside the graph's initialiser: two levels of nesting are taken)
    field.SetRecursionLimit(CodedInputStream::GetDefaultRecursionLimit() - 2);
    if (!tensor.MergeFromCodedStream(&field)) return false;
  }
  return true;
}

// Parses the model one piece after the other, asking check_interrupt between them: a model of a
// gigabyte takes seconds to parse. The pieces are the model's own fields and, inside its graph,
// runs of the graph's fields of about 16 MiB, an initialiser larger than that a piece of its own
// whose fields are merged one by one (parse_tensor); parsed in their order, each merged into what
// came before, they give the message that parsing the whole gives. Bytes whose fields do not read
// as such are parsed whole, so that the parser gives its own verdict. False: not an ONNX model.
bool parse_model(const Bytes& bytes, ::onnx::ModelProto& model) {
  using google::protobuf::io::CodedInputStream;
  using google::protobuf::internal::WireFormatLite;
  constexpr int kPiece = 16 << 20;
  struct Piece {
    int from, to;
    bool in_graph;
    int tensor_from = -1;  // a large initialiser alone: where its TensorProto's fields start
  };
  std::vector<Piece> pieces;
  const int size = static_cast<int>(bytes.size());
  CodedInputStream in(bytes.data(), size);
  // The fields up to `end` (the position where they stop), each recorded by `field`; false when
  // they do not read as fields.
  const auto scan = [&](int end, const auto& field) {
    for (int at = in.CurrentPosition(); at < end; at = in.CurrentPosition()) {
      const uint32_t tag = in.ReadTag();
      if (tag == 0 || !field(at, tag)) return false;
    }
    return in.CurrentPosition() == end;
  };
  const bool fields = scan(size, [&](int at, uint32_t tag) {
    // ModelProto.graph (7), read as its own fields
    if (WireFormatLite::GetTagFieldNumber(tag) != 7 ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      pieces.push_back({at, in.CurrentPosition(), false});
      return true;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > static_cast<uint32_t>(size - in.CurrentPosition())) return false;
    const int end = in.CurrentPosition() + static_cast<int>(length);
    pieces.push_back({in.CurrentPosition(), in.CurrentPosition(), true});  // an empty graph is a graph
    const auto limit = in.PushLimit(static_cast<int>(length));
    const bool read = scan(end, [&](int field_at, uint32_t field) {
      // GraphProto.initializer (5): one larger than a piece is a piece of its own
      if (WireFormatLite::GetTagFieldNumber(field) == 5 &&
          WireFormatLite::GetTagWireType(field) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        CodedInputStream peek(bytes.data() + in.CurrentPosition(), end - in.CurrentPosition());
        uint32_t length = 0;
        if (peek.ReadVarint32(&length) && length > static_cast<uint32_t>(kPiece) &&
            length <= static_cast<uint32_t>(end - in.CurrentPosition() - peek.CurrentPosition())) {
          const int tensor_from = in.CurrentPosition() + peek.CurrentPosition();
          if (!in.Skip(peek.CurrentPosition() + static_cast<int>(length))) return false;
          pieces.push_back({field_at, in.CurrentPosition(), true, tensor_from});
          pieces.push_back({in.CurrentPosition(), in.CurrentPosition(), true});
          return true;
        }
      }
      if (!WireFormatLite::SkipField(&in, field)) return false;
      Piece& last = pieces.back();
      if (last.to - last.from < kPiece) last.to = in.CurrentPosition();
      else pieces.push_back({field_at, in.CurrentPosition(), true});
      return true;
    });
    in.PopLimit(limit);
    return read;
  });
  if (!fields) return model.ParseFromArray(bytes.data(), size);
  model.Clear();
  for (const Piece& piece : pieces) {
    check_interrupt();
    if (piece.tensor_from >= 0) {
      if (!parse_tensor(bytes, piece.tensor_from, piece.to, *model.mutable_graph()->add_initializer())) return false;
      continue;
    }
    CodedInputStream part(bytes.data() + piece.from, piece.to - piece.from);
    // Inside the graph, one level of nesting is already taken.
    if (piece.in_graph) part.SetRecursionLimit(CodedInputStream::GetDefaultRecursionLimit() - 1);
    if (!(piece.in_graph ? model.mutable_graph()->MergeFromCodedStream(&part) : model.MergeFromCodedStream(&part)))
      return false;
  }
  return true;
}

// Where the bytes that did not decode end inside a field of the model: they read as the model's
// fields (each a field of ModelProto, of its wire type) up to one that they cut off, the way a
// file that was not copied or downloaded to its end is cut. A note saying so; nullopt otherwise.
std::optional<std::string> cut_short_note(const Bytes& bytes, const std::string& source) {
  using google::protobuf::io::CodedInputStream;
  using google::protobuf::internal::WireFormatLite;
  const int size = static_cast<int>(bytes.size());
  CodedInputStream in(bytes.data(), size);
  const auto cut = [&](const std::string& where) {
    return source + " ends after " + std::to_string(size) + " bytes, inside " + where +
           ": it looks cut short, as a file is that was not copied or downloaded to its end";
  };
  while (in.CurrentPosition() < size) {
    const int at = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return size - at < 5 ? std::optional(cut("the key of a field")) : std::nullopt;
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    // ModelProto: ir_version (1) and model_version (5) are numbers, the others texts or messages.
    const bool number_field = number == 1 || number == 5;
    const bool message_field = (number >= 2 && number <= 4) || (number >= 6 && number <= 8) || number == 14 ||
                               number == 20 || number == 25;
    if (number_field && type == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t value = 0;
      if (!in.ReadVarint64(&value)) return size - in.CurrentPosition() < 10 ? std::optional(cut("a number")) : std::nullopt;
      continue;
    }
    if (!message_field || type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return std::nullopt;
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return size - in.CurrentPosition() < 5 ? std::optional(cut("a field's length")) : std::nullopt;
    const int left = size - in.CurrentPosition();
    if (length > static_cast<uint32_t>(left))
      return cut(std::string(number == 7 ? "its graph" : "field " + std::to_string(number)) + ", which declares " +
                 std::to_string(length) + " bytes of which " + std::to_string(left) + " are there");
    in.Skip(static_cast<int>(length));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const Bytes> Protolift::read_file(const std::string& path) {
  // Reading and parsing a model takes a fraction of a second per hundred megabytes, before any line of
  // the import is printed: a large one is announced, with its size, so that the wait is no silence.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size >= kLongRead)
    print_line("Reading the ONNX model " + importer::source_text(path) + " (" + std::to_string((size + 500000) / 1000000) +
               " MB); a model of this size takes some seconds to read");
  return importer::read_model_file(path);
}

Protolift::Protolift(std::shared_ptr<const Bytes> bytes, std::string source, std::string input_format,
                     int64_t batch, std::optional<IntList> default_shape,
                     const std::vector<std::vector<std::string>>& subgraph_names, DType model_input_type)
    : graph_(std::make_shared<Graph>()),
      import_graph_(std::make_shared<Graph>()),
      input_format_(std::move(input_format)),
      batch_(batch),
      default_shape_(default_shape ? std::move(*default_shape) : IntList{1, 224, 224, 3}),
      model_input_type_(model_input_type),
      model_(std::make_shared<::onnx::ModelProto>()) {
  source_ = importer::source_text(source);
  if (!bytes || bytes->size() > static_cast<std::size_t>(INT_MAX))
    throw ValueError("Error parsing message: " + source_ + " did not decode as an ONNX model");
  // The graph's nodes are charged before the message that holds them is parsed.
  budget_ = std::make_shared<ValueBudget>(static_cast<int64_t>(bytes->size()));
  const GraphCount count = count_graph(*bytes);
  budget_->require_nodes(count.entries, count.operands);
  // Every node of the graph is charged, those that translators and clean-up steps add beyond the
  // model's own too.
  graph_->charge_nodes_to(budget_);
  if (!parse_model(*bytes, *model_)) {
    ValueError e("Error parsing message: " + source_ + " did not decode as an ONNX model");
    if (auto note = cut_short_note(*bytes, source_)) e.add_note(std::move(*note));
    throw e;
  }
  for (const auto& o : model_->opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") opset_ = o.version();
  if (opset_ < kOldestOpset || opset_ > kNewestOpset)
    print_line("WARNING: the model's default operator set is version " + std::to_string(opset_) + ", and versions " +
               std::to_string(kOldestOpset) + " to " + std::to_string(kNewestOpset) +
               " are known: its operators are read as version " +
               std::to_string(opset_ < kOldestOpset ? kOldestOpset : kNewestOpset) +
               " defines them, which may not be what they mean");
  if (!subgraph_names.empty()) {
    if (subgraph_names.size() < 2) throw IndexError("list index out of range");
    trim_input_names_ = subgraph_names[0];
    trim_output_names_ = subgraph_names[1];
  }
}

Protolift::~Protolift() = default;

const ::onnx::GraphProto& Protolift::onnx_graph() const { return model_->graph(); }

int64_t Protolift::onnx_node_count() const { return onnx_graph().node_size(); }

const ::onnx::NodeProto& Protolift::onnx_node(int64_t k) const {
  if (k < 0 || k >= onnx_node_count())
    throw IndexError("node index " + std::to_string(k) + " out of range (" +
                     std::to_string(onnx_node_count()) + " nodes)");
  return onnx_graph().node(position_.empty() ? static_cast<int>(k) : position_[static_cast<std::size_t>(k)]);
}

const std::string& Protolift::input_name(const ::onnx::NodeProto& node, int k) const {
  if (k < 0 || k >= node.input_size())
    throw ValueError("node '" + (node.output_size() ? node.output(0) : node.name()) + "' (" +
                     node.op_type() + ") has no input " + std::to_string(k));
  return node.input(k);
}

const std::string& Protolift::output_name(const ::onnx::NodeProto& node, int k) const {
  if (k < 0 || k >= node.output_size())
    throw ValueError("node '" + node.name() + "' (" + node.op_type() + ") has no output " + std::to_string(k));
  return node.output(k);
}

const NodeData& Protolift::operand(const ::onnx::NodeProto& node, int k) const {
  return graph_->node(input_name(node, k));
}

const Tensor& Protolift::parameter(const ::onnx::NodeProto& node, int k) const {
  const std::string& name = input_name(node, k);
  const Value* v = graph_->node(name).find("np_tensor");
  const Tensor* t = v ? std::get_if<Tensor>(v) : nullptr;
  if (!t)
    throw ValueError("input '" + name + "' has no value known at import time");
  return *t;
}

Rewriter Protolift::rewriter() { return Rewriter(*graph_, nullptr, output_names_); }

Protolift::ModelNode Protolift::model_node_of(const std::string& name) const {
  std::string n = model_node(*graph_, name);
  // (each name taken is recorded once, and the former name is then no node: the walk ends)
  for (std::size_t left = former_names_.size(); left > 0; --left) {
    const auto it = former_names_.find(n);
    if (it == former_names_.end()) break;
    n = model_node(*graph_, it->second);
  }
  const auto& g = onnx_graph();
  if (computed_by_.empty())
    for (int k = 0; k < g.node_size(); ++k)
      for (const auto& o : g.node(k).output())
        if (!o.empty()) computed_by_.try_emplace(o, k);
  const auto it = computed_by_.find(n);
  if (it == computed_by_.end()) return {n, ""};
  const auto& node = g.node(it->second);
  return {node.output(0), node.op_type()};
}

// ---- run ----

Protolift::Result Protolift::run() {
  importer::Recording recording;
  for (const auto& o : onnx_graph().output()) output_names_.push_back(o.name());
  generate_import_graph();
  // An empty file parses as a model without a graph: nothing would be converted.
  importer::require_model_outputs(
      output_names_, source_, "an ONNX model names its results in graph.output; this one names none (an empty file reads so)");
  import_inputs();
  import_constants();
  import_nodes();
  // Outputs that operators left out leave without a node end the import here, before the
  // clean-up and its counts: nothing after would give them one.
  if (!recording.record().empty()) require_outputs(*graph_, output_names_, &recording.record());
  const auto& g = onnx_graph();
  onnx_nodes_ = g.input_size() + g.initializer_size() + g.node_size();
  print_line("ONNX model has " + std::to_string(onnx_nodes_) + " nodes");
  // That count holds the graph's inputs and initialisers too: the line after says so.
  if (g.input_size() + g.initializer_size() > 0) {
    const auto some = [](int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    print_line("(" + some(g.node_size(), "operator") + ", " + some(g.input_size(), "graph input") + " and " +
               some(g.initializer_size(), "initialiser") + ")");
  }
  orig_nodes_ = static_cast<int64_t>(graph_->size());
  print_line("Imported model has " + std::to_string(orig_nodes_) + " nodes");
  clean_graph();
  if (!trim_input_names_.empty()) importer::require_cut_inputs(*graph_, input_names_);
  opt_nodes_ = static_cast<int64_t>(graph_->size());
  print_line("Cleaned model has " + std::to_string(opt_nodes_) + " nodes");
  set_batch();
  // The model file has no layer for a clip other than relu6 nor for a cast of data computed at run
  // time: the outputs computed from one cannot be converted.
  for (const std::string& n : graph_->nodes_with_op({"clip", "cast"})) {
    const bool clip = graph_->node(n).op() == "clip";
    recording.record().left_out({clip ? "Clip" : "Cast", n,
                                 clip ? "only the bounds 0 and 6 (relu6) have a layer"
                                      : "a cast of data computed at run time has no layer",
                                 model_node_of(n).name},
                                {});
  }
  require_outputs(*graph_, output_names_, &recording.record());
  return {graph_, input_names_, output_names_};
}

namespace {

// What set_batch does, changing the graph through the rewriter alone.
void fill_batch(Cleanup& ctx, int64_t batch) {
  Rewriter rw = ctx.rewriter();
  // Attributes change; no node comes or goes.
  ctx.graph.for_each_node([&](const std::string& name, const NodeData& d) {
    for (const char* key : {"output_shape", "begin", "end"}) {
      const Value* v = d.find(key);
      if (!v) {
        if (std::string_view(key) == "output_shape") throw KeyError(key);
        continue;
      }
      const auto* l = std::get_if<IntList>(v);
      if (!l) continue;
      auto it = std::find(l->begin(), l->end(), -1);
      if (it == l->end()) continue;
      IntList filled = *l;
      filled[static_cast<std::size_t>(it - l->begin())] = batch;
      rw.set_attr(name, key, std::move(filled));
    }
  });
}

}  // namespace

void Protolift::set_batch() {
  Cleanup ctx(*this);
  fill_batch(ctx, batch_);
}

// ---- skeleton and cuts ----

namespace {

// Every tensor has one definition: a graph input (which an initialiser may give a default value,
// as older exporters write the weights), an initialiser or one output of one node. A model that
// defines a tensor twice is refused, naming it.
void check_definitions(const ::onnx::GraphProto& g) {
  constexpr int kInput = -1, kInitialiser = -2;
  auto what = [&](int k) {
    if (k == kInput) return std::string("a graph input");
    if (k == kInitialiser) return std::string("an initialiser");
    const auto& n = g.node(k);
    return "the output of node " + std::to_string(k) + (n.name().empty() ? "" : " '" + n.name() + "'") + " (" +
           n.op_type() + ")";
  };
  // Tensor -> its definition: kInput, kInitialiser or the index of the node that writes it.
  std::unordered_map<std::string_view, int> defined;
  auto define = [&](const std::string& name, int k) {
    auto [it, fresh] = defined.try_emplace(name, k);
    if (!fresh)
      throw ValueError("The model defines tensor '" + name + "' twice: as " + what(it->second) + " and as " + what(k));
  };
  for (const auto& i : g.input()) define(i.name(), kInput);
  std::unordered_set<std::string_view> initialisers;
  for (const auto& i : g.initializer()) {
    if (!initialisers.insert(i.name()).second) define(i.name(), kInitialiser);  // a second initialiser
    defined.try_emplace(i.name(), kInitialiser);
  }
  for (int k = 0; k < g.node_size(); ++k)
    for (const auto& out : g.node(k).output())
      if (!out.empty()) define(out, k);
}

// The tensor skeleton: a node per tensor name (the graph inputs, the initialisers, then each
// ONNX node's outputs, each followed by the node's inputs not seen yet) and an edge from each
// input of an ONNX node to each of its outputs. Every tensor name is checked for UTF-8 once, here
// (it becomes a node name and a Python string), and reserved among the importer's names.
void build_skeleton(Graph& s, const ::onnx::GraphProto& g, importer::NameRegistry& names) {
  auto tensor = [&](const std::string& name) -> const std::string& {
    importer::require_utf8(name, "tensor name '" + name + "'");
    names.reserve(name);
    return name;
  };
  for (const auto& i : g.input()) s.add_node(tensor(i.name()));
  for (const auto& i : g.initializer()) s.add_node(tensor(i.name()));
  for (const auto& n : g.node()) {
    check_interrupt();
    for (const auto& out : n.output()) {
      s.add_node(tensor(out));
      for (const auto& in : n.input()) {
        if (!s.has_node(in)) s.add_node(tensor(in));
        s.add_edge(in, out);
      }
    }
  }
}

// Whether every name of a cut (`side`: "input" or "output") is a tensor of the skeleton; when one
// is not, the warning that this side stays uncut, naming what is missing.
bool cut_names_found(const Graph& s, const ::onnx::GraphProto& g, const StrList& cut, std::string_view side) {
  if (std::all_of(cut.begin(), cut.end(), [&](const std::string& n) { return s.has_node(n); })) return true;
  // The tensors computed or fed at run time, among which a misspelt name is looked for.
  std::unordered_set<std::string_view> weights;
  for (const auto& i : g.initializer()) weights.insert(i.name());
  std::vector<std::string> run_time;
  for (const auto& n : s.nodes())
    if (!weights.count(n)) run_time.push_back(n);
  print_line(importer::cut_not_made(side, cut, [&](const std::string& n) { return s.has_node(n); }, run_time));
  return false;
}

// The output cut: what reaches none of `outputs` goes (one reverse walk from all of them).
void cut_after(Graph& s, const StrList& outputs) {
  const std::unordered_set<std::string> keep = s.reaching(outputs);
  std::vector<std::string> remove;
  for (const auto& n : s.nodes())
    if (!keep.count(n)) remove.push_back(n);
  s.remove_nodes(remove);
}

// The input cut: what lies before the cut inputs (reaches one of them, not being one) goes,
// except what the part after the cut reads as well, with what computes it. A constant (an
// initialiser, or a value computed from constants alone) is kept so; a tensor that depends on a
// graph input cannot be, so the cut is refused, naming the first such tensor in skeleton order.
// Three walks in all, whatever the number of names: back from the cut inputs, forward from the
// graph inputs, back from the tensors kept.
void cut_before(Graph& s, const ::onnx::GraphProto& g, const StrList& inputs) {
  const std::unordered_set<std::string> cut(inputs.begin(), inputs.end());
  std::unordered_set<std::string> before = s.reaching(inputs);
  for (const auto& i : inputs) before.erase(i);
  // What depends on a graph input (one that is no initialiser).
  std::vector<std::string> fed;
  {
    std::unordered_set<std::string_view> initialisers;
    for (const auto& i : g.initializer()) initialisers.insert(i.name());
    for (const auto& i : g.input())
      if (!initialisers.count(i.name()) && s.has_node(i.name())) fed.push_back(i.name());
  }
  const std::unordered_set<std::string> variable = s.reachable_from(fed);
  // The tensors before the cut that the part after it reads.
  std::vector<std::string> read_after;
  for (const auto& n : s.nodes()) {
    if (!before.count(n)) continue;
    const auto readers = s.successors(n);
    const auto after_cut = [&](const std::string& c) { return !before.count(c) && !cut.count(c); };
    if (std::none_of(readers.begin(), readers.end(), after_cut)) continue;
    if (variable.count(n)) throw importer::read_before_cut(n);
    read_after.push_back(n);
  }
  const std::unordered_set<std::string> kept = s.reaching(read_after);
  std::vector<std::string> remove;
  for (const auto& n : s.nodes())
    if (before.count(n) && !kept.count(n)) remove.push_back(n);
  s.remove_nodes(remove);
}

}  // namespace

void Protolift::order_nodes() {
  if (!position_.empty()) return;
  auto& nodes = *model_->mutable_graph()->mutable_node();
  const int n = nodes.size();
  // (each tensor has one definition: check_definitions)
  std::unordered_map<std::string_view, int64_t> producer;
  for (int k = 0; k < n; ++k)
    for (const auto& o : nodes.Get(k).output())
      if (!o.empty()) producer.emplace(o, k);
  const auto producer_of = [&](const std::string& t) -> int64_t {
    const auto it = t.empty() ? producer.end() : producer.find(t);
    return it == producer.end() ? -1 : it->second;
  };
  importer::NodeReads reads;
  for (int k = 0; k < n; ++k) {
    reads.begin_node();
    bool fault = false;
    for (const auto& in : nodes.Get(k).input()) {
      const int64_t p = producer_of(in);
      reads.read(p);
      if (p >= k && !fault) {
        order_faults_.push_back({k, in, static_cast<int>(p)});
        fault = true;
      }
    }
  }
  std::vector<int64_t> roots;
  for (const auto& o : onnx_graph().output()) roots.push_back(producer_of(o.name()));
  // (a node's first result names it; one without a result computes nothing)
  const auto name_of = [&](int64_t k) -> const std::string& {
    static const std::string none;
    for (const auto& o : nodes.Get(static_cast<int>(k)).output())
      if (!o.empty()) return o;
    return none;
  };
  const std::vector<int64_t> order =
      importer::depth_first_order(reads, roots, [&](int64_t a, int64_t b) { return name_of(a) < name_of(b); });
  position_.assign(static_cast<std::size_t>(n), 0);
  std::vector<::onnx::NodeProto*> placed(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) {
    position_[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])] = p;
    placed[static_cast<std::size_t>(p)] = nodes.Mutable(static_cast<int>(order[static_cast<std::size_t>(p)]));
  }
  // (the field's own elements, moved among its places: nothing is copied)
  std::copy(placed.begin(), placed.end(), nodes.pointer_begin());
}

void Protolift::generate_import_graph() {
  Graph& s = *import_graph_;
  check_definitions(onnx_graph());
  order_nodes();
  const auto& g = onnx_graph();
  build_skeleton(s, g, names_);
  if (!trim_output_names_.empty() && cut_names_found(s, g, trim_output_names_, "output")) {
    output_names_ = trim_output_names_;
    cut_after(s, output_names_);
  }
  if (!trim_input_names_.empty() && cut_names_found(s, g, trim_input_names_, "input")) {
    input_cut_ = true;
    input_names_ = trim_input_names_;
    cut_before(s, g, input_names_);
  }
}

// ---- graph inputs and initialisers ----

namespace {

// The node of a graph input, or of an input of a cut subgraph.
NodeData external_node(DType dt, const std::string& format, const IntList& shape) {
  NodeData d;
  d.set("op", std::string("external"));
  d.set("datatype", dt);
  d.set("format", format);
  d.set("output_shape", shape);
  return d;
}

// The shape a graph input declares, its open dimensions by their names ("[n, 3, h, w]"; "?" for
// one without a name).
std::string declared_text(const ::onnx::TensorShapeProto& shape) {
  std::string text = "[";
  for (int i = 0; i < shape.dim_size(); ++i) {
    const auto& d = shape.dim(i);
    text += i ? ", " : "";
    if (d.value_case() == ::onnx::TensorShapeProto_Dimension::kDimValue) text += std::to_string(d.dim_value());
    else text += d.dim_param().empty() ? "?" : d.dim_param();
  }
  return text + "]";
}

// A whole shape for an input that declares `declared` (-1: open), made of what `given` holds: its
// known extents kept, the batch from `given` (else 1), the other open ones filled in order from
// the entries of `given` that its known extents do not take (else 224).
IntList shape_advice(const IntList& declared, const IntList& given) {
  IntList rest;
  for (std::size_t i = 1; i < given.size(); ++i)
    if (given[i] >= 1) rest.push_back(given[i]);
  for (std::size_t i = 1; i < declared.size(); ++i)
    if (auto it = std::find(rest.begin(), rest.end(), declared[i]); declared[i] >= 0 && it != rest.end()) rest.erase(it);
  IntList advice = declared;
  std::size_t next = 0;
  for (std::size_t i = 0; i < advice.size(); ++i) {
    if (advice[i] >= 0) continue;
    if (i == 0) advice[i] = !given.empty() && given[0] >= 1 ? given[0] : 1;
    else advice[i] = next < rest.size() ? rest[next++] : 224;
  }
  return advice;
}

// default_shape against an input whose dimensions after the batch are not all known: it gives
// the input's whole shape, so it has as many entries as the input has dimensions, and its entries
// agree with those the input declares (the batch aside, which it may choose). ValueError naming
// default_shape and the input, with a shape that fits.
void check_default_shape(const std::string& name, const ::onnx::TensorShapeProto& dims, const IntList& declared,
                         const IntList& given) {
  const std::string fits = "; give the input's whole shape in the order the model declares it, such as default_shape=" +
                           shape_text(shape_advice(declared, given));
  const std::string input = "the model's input '" + name + "' " + declared_text(dims);
  if (given.size() != declared.size())
    throw ValueError("default_shape " + shape_text(given) + " has " + std::to_string(given.size()) + " entries, but " +
                     input + " has " + std::to_string(declared.size()) + " dimensions" + fits);
  for (std::size_t i = 1; i < declared.size(); ++i)
    if (declared[i] >= 0 && given[i] != declared[i])
      throw ValueError("default_shape " + shape_text(given) + " does not fit " + input + ": its entry " +
                       std::to_string(i) + " is " + std::to_string(given[i]) + " where the input has " +
                       std::to_string(declared[i]) + fits);
}

}  // namespace

void Protolift::import_inputs() {
  for (const auto& in : onnx_graph().input()) {
    const std::string& name = in.name();
    if (!import_graph_->has_node(name)) continue;
    const auto kind = in.type().value_case();
    if (kind != ::onnx::TypeProto::kTensorType) {
      const char* what = kind == ::onnx::TypeProto::kSequenceType         ? "a sequence"
                         : kind == ::onnx::TypeProto::kOptionalType       ? "an optional value"
                         : kind == ::onnx::TypeProto::kMapType            ? "a map"
                         : kind == ::onnx::TypeProto::kSparseTensorType   ? "a sparse tensor"
                                                                           : "of no type";
      throw ValueError("graph input '" + name + "' is " + what + ": only tensors are converted");
    }
    input_names_.push_back(name);
    const auto& tt = in.type().tensor_type();
    const DType dt = type_of(tt.elem_type(), name);
    IntList shape;
    for (const auto& d : tt.shape().dim())
      // A dimension without a value (symbolic or unset) is unknown.
      shape.push_back(d.value_case() == ::onnx::TensorShapeProto_Dimension::kDimValue ? d.dim_value() : -1);
    // An input that declares no shape has dimensions none of which is known: default_shape gives
    // them all (a declared empty shape is a scalar).
    const bool shapeless = !tt.has_shape();
    if (shapeless) shape.assign(default_shape_.size(), -1);
    const std::string format = shape.size() == 4 ? input_format_ : "none";
    // Open dimensions after the batch: default_shape gives the whole shape (an open batch alone
    // takes the conversion's batch, below).
    if (shapeless || std::find(shape.begin() + (shape.empty() ? 0 : 1), shape.end(), -1) != shape.end()) {
      check_default_shape(name, tt.shape(), shape, default_shape_);
      std::string text;
      for (std::size_t i = 0; i < default_shape_.size(); ++i) text += (i ? "," : "") + std::to_string(default_shape_[i]);
      print_line("The ONNX model does not have a definitive input shape for input " + name +
                 ", using default shape provided of [" + text + "].");
      shape = default_shape_;
      defaulted_inputs_.push_back(name);
    }
    // An open batch takes the conversion's batch before any translator reads the shape: a shape
    // computed from it (a Flatten or Concat across the batch) is then computed from its extent.
    if (!shape.empty() && shape[0] < 0) {
      shape[0] = batch_;
      open_batch_inputs_.push_back(name);
    }
    graph_->add_node(name, external_node(dt, format, shape));
  }
}

std::optional<IntList> Protolift::declared_shape(const std::string& tensor) const {
  const auto& g = onnx_graph();
  for (const auto* infos : {&g.value_info(), &g.output(), &g.input()})
    for (const auto& info : *infos) {
      if (info.name() != tensor) continue;
      if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) return std::nullopt;
      IntList shape;
      for (const auto& d : info.type().tensor_type().shape().dim()) {
        const bool known = d.value_case() == ::onnx::TensorShapeProto_Dimension::kDimValue && d.dim_value() > 0;
        if (!known && !shape.empty()) return std::nullopt;
        shape.push_back(known ? d.dim_value() : batch_);
      }
      return shape;
    }
  return std::nullopt;
}

void Protolift::import_constants() {
  for (const auto& init : onnx_graph().initializer()) {
    check_interrupt();
    const std::string& name = init.name();
    if (!import_graph_->has_node(name)) continue;
    // An element type that is not read is named before the data's location is looked at.
    type_of(init.data_type(), name);
    Tensor value = decode_tensor(init, model_);
    // Older exporters list the weights among the graph inputs as well: such a tensor is a
    // constant with its value, not an input of the converted model. One a cut makes an input stays
    // among the inputs, which the clean-up lays out as it does the model's (plan_layouts).
    const bool cut = cut_input(name);
    auto it = std::find(input_names_.begin(), input_names_.end(), name);
    if (it != input_names_.end() && !cut) input_names_.erase(it);
    graph_->add_node(name, constant_node(std::move(value)));
    // An initialiser a cut makes an input of the file is one from the start, of the type and
    // shape it holds: no translator may fold its values into another constant, which would then
    // not follow what the file's input is fed (as a node's cut outputs: import_nodes).
    if (cut) {
      Rewriter rw = rewriter();
      strip_to_cut_input(rw, name);
    }
  }
}

// ---- nodes ----

// A node whose outputs the part after an input cut reads are all cut inputs stands for those
// inputs: each becomes an input node, whichever output of the node it is, and the node is not
// translated (what it reads lies before the cut). A node that computes other tensors the part
// after the cut reads is translated (its operands are constants the cut kept), and its cut
// outputs become inputs right after, before a reader folds the values computed for them.
bool Protolift::cut_input(std::string_view name) const { return input_cut_ && contains(trim_input_names_, name); }

Protolift::CutRole Protolift::cut_role(const ::onnx::NodeProto& node) const {
  CutRole role;
  role.kept = std::any_of(node.output().begin(), node.output().end(),
                          [&](const std::string& o) { return import_graph_->has_node(o); });
  if (!role.kept || !input_cut_) return role;
  for (const auto& o : node.output()) {
    if (o.empty() || !import_graph_->has_node(o)) continue;
    if (cut_input(o) && !graph_->has_node(o)) role.cut_outputs.push_back(o);
    else role.computes_more = true;
  }
  return role;
}

void Protolift::import_nodes() {
  const auto& g = onnx_graph();
  // ONNX lists a graph's nodes in topological order: the first node the import translates, in the
  // order listed, that reads a tensor a later node computes is refused, naming both, and so is
  // one that reads its own result.
  for (const OrderFault& f : order_faults_) {
    const auto& node = onnx_node(f.node);
    if (!cut_role(node).translated()) continue;
    const std::string reads = "node '" + (node.output_size() ? node.output(0) : node.name()) + "' (" +
                              node.op_type() + ") reads '" + f.tensor + "', ";
    if (f.producer == f.node) throw ValueError(reads + "its own result: the model's nodes form a cycle");
    throw ValueError(reads + "which node " + std::to_string(f.producer) + " (" + onnx_node(f.producer).op_type() +
                     ") computes after it: the model's nodes are not in topological order");
  }
  // The nodes in the order generate_import_graph gave them (order_nodes), not the order listed.
  for (int k = 0; k < g.node_size(); ++k) {
    const auto& node = g.node(k);
    const auto [kept, cut_outputs, computes_more] = cut_role(node);
    if (!kept) continue;
    if (!cut_outputs.empty() && !computes_more) {
      const DType dt = (model_input_type_ == DType::Int8 || model_input_type_ == DType::UInt8)
                           ? model_input_type_
                           : DType::Float32;
      for (const auto& o : cut_outputs) {
        print_line("The cut input " + o + " (subgraph_names) has the shape default_shape gives: " +
                   shape_text(default_shape_) + ".");
        defaulted_inputs_.push_back(o);
        graph_->add_node(o, external_node(dt, input_format_, default_shape_));
      }
      continue;
    }
    dispatch(node);
    if (cut_outputs.empty()) continue;
    Rewriter rw = rewriter();
    for (const auto& o : cut_outputs)
      if (graph_->has_node(o)) strip_to_cut_input(rw, o);
  }
  carry_codes(*this);
}

void Protolift::dispatch(const ::onnx::NodeProto& node) {
  const Translator* fn = register_all().find(node.op_type());
  auto names = [](const auto& list) { return std::vector<std::string>(list.begin(), list.end()); };
  importer::dispatch(node.op_type(), {
      // A translator defined outside the core (a Python method) raises its own exceptions.
      .plugin = translator_override ? std::function<bool()>([&] { return translator_override(node); })
                                    : std::function<bool()>(),
      .translator = fn ? std::function<void()>([&] { (*fn)(*this, node); }) : std::function<void()>(),
      .unknown = [&] { import_unknown(node); },
      .node_name = [&] { return node.output_size() ? node.output(0) : std::string(); },
      .inputs = [&] { return names(node.input()); },
      .outputs = [&] { return names(node.output()); },
  });
}

NodeData Protolift::attributes(const ::onnx::NodeProto& node) {
  NodeData a;
  for (const auto& attr : node.attribute()) {
    const std::string& key = importer::require_utf8(attr.name(), "an attribute name");
    auto type = attr.type();
    if (type == ::onnx::AttributeProto::UNDEFINED) {
      // Early exporters left the kind out: it is the field that holds a value.
      if (attr.has_t()) type = ::onnx::AttributeProto::TENSOR;
      else if (attr.has_s()) type = ::onnx::AttributeProto::STRING;
      else if (attr.has_f()) type = ::onnx::AttributeProto::FLOAT;
      else if (attr.has_i()) type = ::onnx::AttributeProto::INT;
      else if (attr.ints_size()) type = ::onnx::AttributeProto::INTS;
      else if (attr.floats_size()) type = ::onnx::AttributeProto::FLOATS;
      else if (attr.strings_size()) type = ::onnx::AttributeProto::STRINGS;
    }
    Value v;
    switch (type) {
      case ::onnx::AttributeProto::INT: v = int64_t{attr.i()}; break;
      case ::onnx::AttributeProto::FLOAT: v = double{attr.f()}; break;
      case ::onnx::AttributeProto::STRING: v = importer::require_utf8(attr.s(), "attribute '" + key + "'"); break;
      case ::onnx::AttributeProto::INTS: v = IntList(attr.ints().begin(), attr.ints().end()); break;
      case ::onnx::AttributeProto::FLOATS: v = FloatList(attr.floats().begin(), attr.floats().end()); break;
      case ::onnx::AttributeProto::TENSOR: v = decode_tensor(attr.t()); break;
      case ::onnx::AttributeProto::STRINGS: {
        StrList l;
        for (const auto& e : attr.strings()) l.push_back(importer::require_utf8(e, "attribute '" + key + "'"));
        v = std::move(l);
        break;
      }
      default: continue;  // graphs, sparse tensors and type protos are read by no translator
    }
    importer::collect_attribute(a, key, std::move(v));
  }
  return a;
}

void Protolift::import_unknown(const ::onnx::NodeProto& node) {
  // The operator type alone: the error that ends a conversion needing it names it with its node.
  print_line("Unsupported Op Type: " + node.op_type());
}

}  // namespace oxa::protolift
