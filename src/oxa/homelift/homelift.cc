#include "oxa/homelift/homelift.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>

#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/frame.h"
#include "oxa/import/model_file.h"
#include "oxa/schema/oxa_generated.h"

namespace oxa::homelift {

namespace fb = flatbuffers;
using oxax::Layer;
using TensorTable = oxax::Tensor;

struct Homelift::Readers {
  static void import_external(Homelift& h, const Layer& layer, const char* op);
  static void import_constant(Homelift& h, const Layer& layer, const char* op);
  static void import_nothing(Homelift& h, const Layer& layer, const char* op);
  static void import_copy(Homelift& h, const Layer& layer, const char* op);
  static void import_binary(Homelift& h, const Layer& layer, const char* op);
  static void import_unary(Homelift& h, const Layer& layer, const char* op);
  static void import_rsqrt(Homelift& h, const Layer& layer, const char* op);
  static void import_batch_normalization(Homelift& h, const Layer& layer, const char* op);
  static void import_pad(Homelift& h, const Layer& layer, const char* op);
  static void import_concat(Homelift& h, const Layer& layer, const char* op);
  static void import_slice(Homelift& h, const Layer& layer, const char* op);
  static void import_transpose(Homelift& h, const Layer& layer, const char* op);
  static void import_softmax(Homelift& h, const Layer& layer, const char* op);
  static void import_reduce(Homelift& h, const Layer& layer, const char* op);
  static void import_reshape(Homelift& h, const Layer& layer, const char* op);
  static void import_conv(Homelift& h, const Layer& layer, const char* op);
  static void import_pool(Homelift& h, const Layer& layer, const char* op);
  static void import_matmul(Homelift& h, const Layer& layer, const char* op);

  // The node of a one-operand layer: `op`, the operand under `operand_key`, the keys that
  // `params` sets (in its order), `output_shape`; then the edge from the operand.
  static void read_one_input(Homelift& h, const Layer& layer, const char* op, const char* operand_key,
                             const std::function<void(NodeData&, const std::string&)>& params);
};

namespace {

// The re-import of every row of the op list (core/op_vocab.def), in its order: the layer type,
// the op, and how a layer of that type is read back (no reader: not read).
struct ListedRow {
  oxax::Op code;
  std::string_view op;
  Reader reader;
  Keys keys;
  std::string_view read_as;  // the name it is read under, when not the op's
  std::string_view reader_name;  // the reader's own name (compile-time checks compare names, not
                                 // function addresses, which are not constants in every build)
  constexpr std::string_view name() const { return read_as.empty() ? op : read_as; }
};

constexpr ListedRow kListed[] = {
#define READ(reader) &Homelift::Readers::reader, Keys::Output, {}, #reader
#define READ_AS(name, reader) &Homelift::Readers::reader, Keys::Output, #name, #reader
#define READ_OWN(reader) &Homelift::Readers::reader, Keys::Own, {}, #reader
#define NOT_READ nullptr, Keys::Own, {}, {}
#define OXA_LAYER(op, type, operands, required, optional, layer_keys, read_back) {oxax::Op::type, #op, read_back},
#define OXA_LAYER_WITHOUT_OP(type) {oxax::Op::type, #type, &Homelift::Readers::import_nothing, Keys::Own, {}, "import_nothing"},
#include "oxa/core/op_vocab.def"
#undef READ
#undef READ_AS
#undef READ_OWN
#undef NOT_READ
};

// Rows of one layer type read it the same way (or all leave it unread): a type code has one reader.
constexpr bool rows_of_a_type_agree() {
  for (const ListedRow& a : kListed)
    for (const ListedRow& b : kListed)
      if (a.code == b.code && (a.reader_name != b.reader_name ||
                               (!a.reader_name.empty() && (a.keys != b.keys || a.name() != b.name()))))
        return false;
  return true;
}
static_assert(rows_of_a_type_agree(), "op_vocab.def: rows of one layer type must read it back the same way");

}  // namespace

const std::vector<OpRow>& op_table() {
  static const std::vector<OpRow> rows = [] {
    std::vector<OpRow> t;
    for (const ListedRow& row : kListed) {
      const bool seen = std::any_of(t.begin(), t.end(), [&](const OpRow& r) { return r.code == row.code; });
      // The name views a string literal of the list, so it ends in a null.
      if (row.reader && !seen)
        t.push_back({row.code, row.name().data(), row.reader, row.keys, row.reader != &Homelift::Readers::import_nothing});
    }
    std::sort(t.begin(), t.end(), [](const OpRow& a, const OpRow& b) { return a.code < b.code; });
    return t;
  }();
  return rows;
}

namespace {

// A string of the file as text; ValueError when it is absent or not UTF-8.
std::string text(const fb::String* s, const std::string& what) {
  if (!s) throw ValueError(what + " is missing");
  std::string out = s->str();
  return importer::require_utf8(out, what);
}

// An int32 vector as an integer list (an absent vector is an empty list).
IntList int_list(const fb::Vector<int32_t>* v) {
  IntList out;
  if (v) out.assign(v->begin(), v->end());
  return out;
}

std::string param_label(const TensorTable& p, const std::string& layer_name) {
  std::string name = p.Name() ? p.Name()->str() : std::string();
  if (!importer::valid_utf8(name)) name = "?";
  return "parameter '" + name + "' of layer '" + layer_name + "'";
}

int64_t param_i16(const TensorTable& p, const std::string& layer_name) {
  const auto* v = p.DataI16();
  if (!v || v->size() == 0) throw ValueError(param_label(p, layer_name) + " holds no integer");
  return v->Get(0);
}

// A scalar written from an int (int16 data) or a float (float32 data), kept as the same kind so
// that writing the node again stores it in the same field.
Value param_number(const TensorTable& p, const std::string& layer_name) {
  if (const auto* v = p.DataI16(); v && v->size() > 0) return int64_t{v->Get(0)};
  if (const auto* v = p.DataF32(); v && v->size() > 0) return double{v->Get(0)};
  throw ValueError(param_label(p, layer_name) + " holds no number");
}

std::string param_str(const TensorTable& p, const std::string& layer_name) {
  const auto* v = p.DataStr();
  if (!v || v->size() == 0) throw ValueError(param_label(p, layer_name) + " holds no string");
  return text(v->Get(0), param_label(p, layer_name));
}

// Parameter k of a layer, by position.
const TensorTable& param_at(const Layer& layer, std::size_t k, const std::string& layer_name) {
  const auto* params = layer.Params();
  if (!params || k >= params->size())
    throw ValueError("layer '" + layer_name + "' has no parameter " + std::to_string(k));
  return *params->Get(static_cast<fb::uoffset_t>(k));
}

std::string layer_name(const Layer& layer) { return text(layer.Name(), "a layer's name"); }

std::string_view param_name(const TensorTable& p) {
  return p.Name() ? std::string_view(p.Name()->c_str(), p.Name()->size()) : std::string_view();
}

// Element count of a shape, or nullopt when an entry is negative or the count overflows.
std::optional<int64_t> element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

const char* datatype_name(oxax::Datatype t) {
  const char* name = oxax::EnumNameDatatype(t);
  return name && *name ? name : "unknown";
}

// The element type a Datatype code names.
DType element_type(oxax::Datatype t, const std::string& layer_name) {
  switch (t) {
    case oxax::Datatype::I8: return DType::Int8;
    case oxax::Datatype::U8: return DType::UInt8;
    case oxax::Datatype::I16: return DType::Int16;
    case oxax::Datatype::U16: return DType::UInt16;
    case oxax::Datatype::I32: return DType::Int32;
    case oxax::Datatype::U32: return DType::UInt32;
    case oxax::Datatype::I64: return DType::Int64;
    case oxax::Datatype::U64: return DType::UInt64;
    case oxax::Datatype::F32: return DType::Float32;
    case oxax::Datatype::F64: return DType::Float64;
  }
  throw ValueError("layer '" + layer_name + "' has an unknown datatype " +
                   std::to_string(static_cast<int>(t)));
}

// The keys that describe how a layer's output is stored: `datatype` from Datatype,
// `quant_scale` and `zero_point` from Scale and Zero (both or neither, as the writer stores
// them) and `quant_axis` from Axis. Without them a model written again would compute in float
// where the file computes in integers, and would plan four times the memory.
// ValueError naming the layer unless its Scale, Zero and Axis fit each other and its Shape: scales
// and zero points both present and not empty, a zero point per scale or one for all, several
// scales one per entry of a 1-D layer's dimension or of the dimension Axis names, and an Axis of a
// layer of rank > 1 one of its dimensions (a 1-D layer, a bias, may carry its filter's axis).
void check_quantisation(const Layer& layer, const std::string& layer_name) {
  const auto* s = layer.Scale();
  const auto* z = layer.Zero();
  const IntList shape = int_list(layer.Shape());
  const auto rank = static_cast<int64_t>(shape.size());
  const std::string what = "layer '" + layer_name + "' of shape " + shape_text(shape);
  const auto count = [](const auto* v) { return v ? static_cast<int64_t>(v->size()) : int64_t{0}; };
  const int64_t scales = count(s), zeros = count(z);
  const auto counted = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string both = counted(scales, "scale", "scales") + " and " + counted(zeros, "zero point", "zero points");
  std::string fault;
  if ((s || z) && (scales == 0 || zeros == 0))
    fault = both + ": a quantised layer carries both";
  else if (zeros > 1 && zeros != scales)
    fault = both + ": one zero point per scale, or one for all";
  else if (layer.Axis().has_value() && rank > 1 && (*layer.Axis() < 0 || *layer.Axis() >= rank))
    fault = "Axis " + std::to_string(*layer.Axis()) + ", which its " + std::to_string(rank) +
            " dimensions do not have";
  else if (scales > 1 && rank == 0)
    fault = std::to_string(scales) + " scales for one value";
  else if (scales > 1 && rank > 1 && !layer.Axis().has_value())
    fault = std::to_string(scales) + " scales and no Axis they run along";
  else if (scales > 1) {
    const int64_t axis = rank == 1 ? 0 : *layer.Axis();
    if (shape[static_cast<std::size_t>(axis)] != scales)
      fault = std::to_string(scales) + " scales along dimension " + std::to_string(axis) + " of " +
              counted(shape[static_cast<std::size_t>(axis)], "entry", "entries");
  }
  if (!fault.empty()) throw ValueError(what + " carries " + fault);
}

// The scales and zero points are views of the file's bytes (`file`), as constants are: layers
// that share one vector of the file share its bytes, however many they are.
NodeData output_type_keys(const Layer& layer, const std::string& layer_name, const std::shared_ptr<const void>& file) {
  NodeData d;
  if (layer.Datatype().has_value()) d.set("datatype", element_type(layer.Datatype().value(), layer_name));
  check_quantisation(layer, layer_name);
  if (layer.Scale() && layer.Zero()) {
    const auto* s = layer.Scale();
    const auto* z = layer.Zero();
    set_quant_scale(d, Tensor::view(DType::Float32, {static_cast<int64_t>(s->size())}, file, s->Data(),
                                    s->size() * sizeof(float), /*writable=*/false));
    set_zero_point(d, Tensor::view(DType::Int32, {static_cast<int64_t>(z->size())}, file, z->Data(),
                                   z->size() * sizeof(int32_t), /*writable=*/false));
  }
  if (layer.Axis().has_value()) set_quant_axis(d, int64_t{layer.Axis().value()});
  return d;
}

// The row of a layer type, by its code; null for a code no row has.
const OpRow* row_of(oxax::Op type) {
  static const std::vector<const OpRow*> by_code = [] {
    std::vector<const OpRow*> t(static_cast<std::size_t>(oxax::Op::MAX) + 1, nullptr);
    for (const OpRow& row : op_table()) t[static_cast<std::size_t>(row.code)] = &row;
    return t;
  }();
  const auto code = static_cast<std::size_t>(type);
  return code < by_code.size() ? by_code[code] : nullptr;
}

}  // namespace

Homelift::Homelift(const std::string& filename) : graph_(std::make_shared<Graph>()) {
  if (filename.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(filename, ec)) {
    if (!std::filesystem::exists(filename, ec))
      throw FileNotFoundError("[Errno 2] No such file or directory: '" + filename + "'");
    if (std::filesystem::is_directory(filename, ec))
      throw IsADirectoryError("[Errno 21] Is a directory: '" + filename + "'");
    throw ValueError("not a model file: '" + filename + "'");
  }
  // One read into one buffer, which every value taken from the file then refers to.
  auto data = importer::read_model_file(filename, FLATBUFFERS_MAX_BUFFER_SIZE - 1);
  bytes_ = std::move(data);
  open();
}

Homelift::Homelift(std::vector<uint8_t> bytes)
    : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      graph_(std::make_shared<Graph>()) {
  open();
}

Homelift::~Homelift() = default;

void Homelift::open() {
  const auto& b = *bytes_;
  // The identifier at bytes 4-7 is deliberately not checked: a file that carries another one is
  // read all the same.
  if (b.size() < 2 * sizeof(fb::uoffset_t) || b.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    throw ValueError("not a valid model file: the buffer fails verification");
  fb::Verifier verifier(b.data(), b.size());
  if (!verifier.VerifyBuffer<oxax::Model>(nullptr))
    throw ValueError("not a valid model file: the buffer fails verification");
  model_ = fb::GetRoot<oxax::Model>(b.data());
}

std::size_t Homelift::layer_count() const { return model_->Layers() ? model_->Layers()->size() : 0; }

const Layer& Homelift::layer_at(std::size_t index) const {
  if (index >= layer_count())
    throw IndexError("layer index " + std::to_string(index) + " out of range");
  return *model_->Layers()->Get(static_cast<fb::uoffset_t>(index));
}

std::size_t Homelift::layer_offset(std::size_t index) const {
  return static_cast<std::size_t>(reinterpret_cast<const uint8_t*>(&layer_at(index)) - bytes_->data());
}

std::string Homelift::layer_name_of(int64_t number) const {
  auto it = layer_names_.find(number);
  if (it == layer_names_.end())
    throw_with_note(KeyError(static_cast<int64_t>(number)),
                    "layer number " + std::to_string(number) + " is not among the " +
                        std::to_string(layer_names_.size()) + " layers read so far");
  return it->second;
}

std::string Homelift::operand(const Layer& layer, std::size_t position) const {
  const auto* inputs = layer.Inputs();
  if (!inputs || position >= inputs->size()) {
    throw ValueError("layer '" + layer_name(layer) + "' has no input " +
                     std::to_string(position));
  }
  try {
    return layer_name_of(inputs->Get(static_cast<fb::uoffset_t>(position)));
  } catch (KeyError& e) {
    e.add_note("input " + std::to_string(position) + " of layer '" + layer_name(layer) + "'");
    throw;
  }
}

NodeData& Homelift::emit(const std::string& name, NodeData data, const std::vector<std::string>& operands) {
  // An operand whose layer made no node (a type read without effect) becomes a bare node.
  return importer::emit(*graph_, name, std::move(data), operands, importer::MissingOperand::Bare);
}

void Homelift::create_nodes() {
  const std::size_t n = layer_count();
  // The file refers to layers by number, the graph by name: a layer named as an earlier one would
  // take that one's place for every later reader.
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    const Layer& layer = layer_at(i);
    const std::string& name = layer_names_[static_cast<int64_t>(i)] =
        text(layer.Name(), "the name of layer " + std::to_string(i));
    if (const auto [at, added] = first.emplace(name, i); !added)
      throw ValueError("layer " + std::to_string(i) + " is named '" + name + "', as layer " +
                       std::to_string(at->second) + " is: each layer of a model file needs a name of its own");
    const int code = static_cast<int>(layer.Type());
    const OpRow* row = row_of(layer.Type());
    // A layer type the file defines but no reader takes is named in words; a code no type has, by
    // its number.
    const char* type_name = oxax::EnumNameOp(layer.Type());
    const std::string type = type_name && *type_name ? type_name : std::to_string(code);
    // An error of a reader keeps its message and gains the note "while importing node 'x' (op)".
    importer::dispatch(row ? std::string(row->name) : type,
                       {.plugin = {},
                        .translator = row ? [&] { read(*row, layer); } : std::function<void()>(),
                        .unknown =
                            [&] {
                              const std::string which = "layer " + std::to_string(i) + " '" + layer_name(layer) + "'";
                              throw_with_note(KeyError(static_cast<int64_t>(code)),
                                              (type_name && *type_name
                                                   ? which + " is a " + type + " layer (type code " +
                                                         std::to_string(code) + ")"
                                                   : which + " has type code " + std::to_string(code)) +
                                                  ", which no reader takes");
                            },
                        .node_name = [&] { return layer_name(layer); }});
  }
}

void Homelift::read(const OpRow& row, const Layer& layer) {
  const bool typed = row.keys == Keys::Output;
  NodeData keys;
  if (typed) keys = output_type_keys(layer, layer_name(layer), bytes_);
  row.reader(*this, layer, row.name);
  if (typed && !keys.empty()) {
    graph_->node(layer_name(layer)).update(keys);
  }
}

void Homelift::read_layer(std::string_view op_name, std::size_t index) {
  static const importer::OpTable<const OpRow*> by_name = [] {
    importer::OpTable<const OpRow*> t;
    for (const OpRow& row : op_table()) t.add(row.name, &row);
    return t;
  }();
  const OpRow* const* row = by_name.find(op_name);
  if (!row) throw KeyError(std::string(op_name));
  read(**row, layer_at(index));
}

ImportResult Homelift::run() {
  create_nodes();
  // A layer the model names twice as an output stays two outputs (the file was written with one
  // entry per output of its source); inputs are taken once each.
  auto pick = [&](const fb::Vector<uint32_t>* layers, const char* what) {
    const bool outputs = std::string_view(what) == "outputs";
    std::vector<std::string> names;
    if (!layers) return names;
    for (uint32_t number : *layers) {
      auto it = layer_names_.find(number);
      if (it == layer_names_.end())
        throw ValueError(std::string("the model's ") + what + " name layer " + std::to_string(number) +
                         ", which the file does not hold");
      const NodeData* node = graph_->find(it->second);
      if (node && node->contains("op") &&
          (outputs || std::find(names.begin(), names.end(), it->second) == names.end()))
        names.push_back(it->second);
    }
    return names;
  };
  ImportResult result{graph_, pick(model_->Inputs(), "inputs"), pick(model_->Outputs(), "outputs")};
  if (result.inputs.empty() || result.outputs.empty()) {
    std::vector<std::string> externals, sinks;
    graph_->for_each_node([&](const std::string& name, const NodeData& data) {
      const Value* op = data.find("op");
      if (!op) return;
      if (const auto* s = std::get_if<std::string>(op); s && *s == "external") externals.push_back(name);
      if (graph_->out_degree(name) == 0) sinks.push_back(name);
    });
    if (result.inputs.empty()) result.inputs = std::move(externals);
    if (result.outputs.empty()) result.outputs = std::move(sinks);
  }
  return result;
}

// ---- Graph inputs, constants, variables and the types read without effect. ----

void Homelift::Readers::import_external(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  h.graph_->add_node(name, NodeData{{"op", std::string(op)}, {"shape", shape}, {"output_shape", shape}});
}

// The values of a constant or variable: parameter 0's data, shaped like the layer. A constant's
// data lies in the field that its Datatype names (or, without a Datatype, in the one data field
// present). A variable's Datatype is that of the values the runtime writes into it, while its
// initial data is whatever array the driver held (float32 zeros for a copy target), so it is
// taken from the one field present. Then the layer's datatype, quantisation and panel size.
void Homelift::Readers::import_constant(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const std::string what = std::string(op) + " layer '" + name + "'";
  const IntList shape = int_list(layer.Shape());
  const auto* params = layer.Params();
  if (!params || params->size() == 0) throw ValueError(what + " holds no data parameter");
  const TensorTable& p = *params->Get(0);

  struct Field {
    oxax::Datatype type;
    DType dtype;
    const fb::VectorOfAny* data;
  };
  const Field fields[] = {
      {oxax::Datatype::U8, DType::UInt8, reinterpret_cast<const fb::VectorOfAny*>(p.DataRaw())},
      {oxax::Datatype::I8, DType::Int8, reinterpret_cast<const fb::VectorOfAny*>(p.DataI8())},
      {oxax::Datatype::I16, DType::Int16, reinterpret_cast<const fb::VectorOfAny*>(p.DataI16())},
      {oxax::Datatype::I32, DType::Int32, reinterpret_cast<const fb::VectorOfAny*>(p.DataI32())},
      {oxax::Datatype::F32, DType::Float32, reinterpret_cast<const fb::VectorOfAny*>(p.DataF32())},
  };
  const Field* chosen = nullptr;
  const bool by_datatype = layer.Datatype().has_value() && std::string_view(op) == "constant";
  if (by_datatype) {
    const oxax::Datatype t = layer.Datatype().value();
    for (const auto& f : fields)
      if (f.type == t) chosen = &f;
    if (!chosen)
      throw ValueError(what + " has datatype " + datatype_name(t) + ", which a model file cannot hold");
    if (!chosen->data)
      throw ValueError(what + " has datatype " + datatype_name(t) + " but no data of that type");
  } else {
    for (const auto& f : fields)
      if (f.data) {
        if (chosen) throw ValueError(what + " holds more than one data field");
        chosen = &f;
      }
    if (!chosen) throw ValueError(what + " holds no array data");
  }
  NodeData types = output_type_keys(layer, name, h.bytes_);

  // The layer's Shape is what the runtime makes of the data (and what a model written from this
  // graph claims again): data of another element count is not the constant the file describes,
  // whatever shape the data parameter itself records.
  const auto count = static_cast<int64_t>(chosen->data->size());
  if (element_count(shape) != count)
    throw ValueError(what + " holds " + std::to_string(count) + " values, which do not fit its shape " +
                     shape_text(shape));
  const std::size_t nbytes = static_cast<std::size_t>(count) * dtype_size(chosen->dtype);
  Tensor values = Tensor::view(chosen->dtype, shape, std::shared_ptr<const void>(h.bytes_),
                               chosen->data->Data(), nbytes, /*writable=*/false);

  NodeData data{{"op", std::string(op)},
                {"shape", shape},
                {"np_tensor", std::move(values)},
                {"output_shape", shape},
                {"dtype", chosen->dtype}};
  data.update(types);
  // The filter panel size the panel shuffle left; the runtime needs it to read the values.
  if (layer.PanelSize().has_value()) data.set("panel", int64_t{layer.PanelSize().value()});
  h.graph_->add_node(name, std::move(data));
}

void Homelift::Readers::import_nothing(Homelift&, const Layer&, const char*) {}

// A copy layer stores [target, source]: the runtime copies the source's output into the target
// variable. As the exporter made it, the node has an edge from its source only.
void Homelift::Readers::import_copy(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string target = h.operand(layer, 0), input = h.operand(layer, 1);
  h.emit(name, NodeData{{"op", std::string(op)}, {"input", input}, {"target", target}, {"output_shape", shape}},
         {input});
}

// ---- Element-wise, activation and batch-normalisation layers. ----

void Homelift::Readers::import_binary(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string x = h.operand(layer, 0), y = h.operand(layer, 1);
  h.emit(name, NodeData{{"op", std::string(op)}, {"x", x}, {"y", y}, {"output_shape", shape}}, {x, y});
}

void Homelift::Readers::read_one_input(Homelift& h, const Layer& layer, const char* op, const char* operand_key,
                                       const std::function<void(NodeData&, const std::string&)>& params) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string input = h.operand(layer, 0);
  NodeData data{{"op", std::string(op)}, {operand_key, input}};
  if (params) params(data, name);
  data.set("output_shape", shape);
  h.emit(name, std::move(data), {input});
}

void Homelift::Readers::import_unary(Homelift& h, const Layer& layer, const char* op) {
  read_one_input(h, layer, op, "x", nullptr);
}

void Homelift::Readers::import_rsqrt(Homelift& h, const Layer& layer, const char* op) {
  read_one_input(h, layer, op, "x", [&](NodeData& d, const std::string& name) {
    d.set("epsilon", param_number(param_at(layer, 0, name), name));
  });
}

void Homelift::Readers::import_batch_normalization(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  static const char* const keys[] = {"input", "mean", "variance", "offset", "scale", "epsilon"};
  std::vector<std::string> operands;
  for (std::size_t k = 0; k < 6; ++k) operands.push_back(h.operand(layer, k));
  NodeData data{{"op", std::string(op)}};
  for (std::size_t k = 0; k < 6; ++k) data.set(keys[k], operands[k]);
  data.set("output_shape", shape);
  h.emit(name, std::move(data), operands);
}

// ---- Shape and reduction layers: params by position, in the writer's order. ----

void Homelift::Readers::import_pad(Homelift& h, const Layer& layer, const char* op) {
  read_one_input(h, layer, op, "input", [&](NodeData& d, const std::string& name) {
    d.set("head", int_list(param_at(layer, 0, name).Shape()));
    d.set("tail", int_list(param_at(layer, 1, name).Shape()));
    d.set("value", param_number(param_at(layer, 2, name), name));
  });
  // A fourth parameter marks a pad that a later convolution may absorb.
  if (layer.Params()->size() == 4) h.graph_->node(layer_name(layer)).set("fusible", int64_t{1});
}

void Homelift::Readers::import_concat(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  StrList values;
  const std::size_t n = layer.Inputs() ? layer.Inputs()->size() : 0;
  for (std::size_t i = 0; i < n; ++i) values.push_back(h.operand(layer, i));
  const int64_t axis = param_i16(param_at(layer, 0, name), name);
  h.emit(name, NodeData{{"op", std::string(op)}, {"values", values}, {"axis", axis}, {"output_shape", shape}}, values);
}

void Homelift::Readers::import_slice(Homelift& h, const Layer& layer, const char* op) {
  // The strides (a fourth parameter) are kept: a slice written again with strides of 1 would
  // take other elements.
  read_one_input(h, layer, op, "input", [&](NodeData& d, const std::string& name) {
    d.set("axes", int_list(param_at(layer, 0, name).Shape()));
    d.set("begin", int_list(param_at(layer, 1, name).Shape()));
    d.set("end", int_list(param_at(layer, 2, name).Shape()));
    if (layer.Params()->size() > 3) d.set("strides", int_list(param_at(layer, 3, name).Shape()));
  });
}

void Homelift::Readers::import_transpose(Homelift& h, const Layer& layer, const char* op) {
  read_one_input(h, layer, op, "input", [&](NodeData& d, const std::string& name) {
    d.set("axes", int_list(param_at(layer, 0, name).Shape()));
  });
}

void Homelift::Readers::import_softmax(Homelift& h, const Layer& layer, const char* op) {
  read_one_input(h, layer, op, "x", [&](NodeData& d, const std::string& name) {
    d.set("axes", int_list(param_at(layer, 0, name).Shape()));
  });
}

void Homelift::Readers::import_reduce(Homelift& h, const Layer& layer, const char* op) {
  // Stored as [keep_dims, axes].
  read_one_input(h, layer, op, "input", [&](NodeData& d, const std::string& name) {
    d.set("axes", int_list(param_at(layer, 1, name).Shape()));
    d.set("keep_dims", param_i16(param_at(layer, 0, name), name));
  });
}

void Homelift::Readers::import_reshape(Homelift& h, const Layer& layer, const char* op) {
  // The target shape is the layer's own shape; its parameter is not read.
  read_one_input(h, layer, op, "input",
                 [&](NodeData& d, const std::string&) { d.set("shape", int_list(layer.Shape())); });
}

// ---- Convolution, pooling and matmul layers: params by name. ----

void Homelift::Readers::import_conv(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string input = h.operand(layer, 0), filter = h.operand(layer, 1);
  std::optional<std::string> bias;
  if (layer.Inputs()->size() == 3) bias = h.operand(layer, 2);
  NodeData node{{"op", std::string(op)}, {"input", input}, {"filter", filter}, {"output_shape", shape}};
  if (const auto* params = layer.Params()) {
    for (const TensorTable* p : *params) {
      const std::string_view key = param_name(*p);
      if (key == "activation") {
        node.set("activation", param_str(*p, name));
      } else if (key == "groups") {
        node.set("groups", param_i16(*p, name));
      } else if (key == "strides") {
        // Stored as [1, sh, sw, 1]; the node keeps the two spatial strides.
        const IntList s = int_list(p->Shape());
        node.set("stride", IntList(s.begin() + std::min<std::size_t>(1, s.size()),
                                   s.begin() + std::min<std::size_t>(3, s.size())));
      } else if (key == "dilations") {
        // Stored as [1, dh, dw, 1], the form the conv writer takes back as it is.
        node.set("dilation", int_list(p->Shape()));
      } else if (key == "tail" || key == "head") {
        node.set(key, int_list(p->Shape()));
      } else if (key == "alt_input") {
        node.set("alt_input", h.layer_name_of(param_i16(*p, name)));
      }
    }
  }
  std::vector<std::string> operands{input, filter};
  if (bias) {
    node.set("bias", *bias);
    operands.push_back(*bias);
  }
  h.emit(name, std::move(node), operands);
}

void Homelift::Readers::import_pool(Homelift& h, const Layer& layer, const char*) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string input = h.operand(layer, 0);
  Value size = None{}, stride = None{};
  std::optional<Tensor> tail, head;
  std::optional<std::string> alt_input;
  std::string pooling;
  auto spatial = [](const TensorTable& p) {
    const auto* v = p.Shape();
    const int64_t n = v ? static_cast<int64_t>(v->size()) : 0;
    return n ? Tensor::copy_of(DType::Int32, {n}, v->Data(), static_cast<std::size_t>(n) * sizeof(int32_t))
             : Tensor(DType::Int32, {0});
  };
  if (const auto* params = layer.Params()) {
    for (const TensorTable* p : *params) {
      const std::string_view key = param_name(*p);
      if (key == "ksize") size = int_list(p->Shape());
      else if (key == "strides") stride = int_list(p->Shape());
      else if (key == "pooling") pooling = param_str(*p, name);
      else if (key == "tail") tail = spatial(*p);
      else if (key == "head") head = spatial(*p);
      else if (key == "alt_input") alt_input = h.layer_name_of(param_i16(*p, name));
    }
  }
  NodeData node{{"input", input}, {"size", size}, {"stride", stride}, {"output_shape", shape}};
  node.set("op", std::string(pooling == "MAXIMUM" ? "max_pool" : "avg_pool"));
  if (tail && tail->size() > 0) node.set("tail", *tail);
  if (head && head->size() > 0) node.set("head", *head);
  if (alt_input && !alt_input->empty()) node.set("alt_input", *alt_input);
  h.emit(name, std::move(node), {input});
}

void Homelift::Readers::import_matmul(Homelift& h, const Layer& layer, const char* op) {
  const std::string name = layer_name(layer);
  const IntList shape = int_list(layer.Shape());
  const std::string a = h.operand(layer, 0), b = h.operand(layer, 1);
  bool transpose_a = false, transpose_b = false;
  if (const auto* params = layer.Params()) {
    for (const TensorTable* p : *params) {
      transpose_a |= param_name(*p) == "transpose_a";
      transpose_b |= param_name(*p) == "transpose_b";
    }
  }
  h.emit(name,
       NodeData{{"op", std::string(op)}, {"A", a}, {"B", b}, {"transposeA", transpose_a},
                {"transposeB", transpose_b}, {"output_shape", shape}},
       {a, b});
}

}  // namespace oxa::homelift
