/*
 * Writes parameter tensors and layers as FlatBuffers tables through a ModelBuilder, passing
 * finished objects around as uint32_t offsets. Strings and vectors are written first and the table
 * that refers to them is opened last, because FlatBuffers does not allow another object to be
 * started while a table is open. Numbers are narrowed through checks that throw, and these checks
 * run before the table is opened. Layer assembly reads a node through LayerKeys, a set of pointers
 * gathered in one walk, and falls back to the node's typed reads for the less common forms.
 */
#include "oxa/export/layer.h"

#include <limits>
#include <type_traits>

namespace oxa {

namespace {

constexpr int64_t kI16Min = std::numeric_limits<int16_t>::min();
constexpr int64_t kI16Max = std::numeric_limits<int16_t>::max();

// The result may be ignored: export_tensor calls this once just to refuse bad values, and
// number_vector calls it again to convert. 32767 passes, 32768 throws.
int16_t checked_int16(int64_t v, std::string_view what) {
  if (v < kI16Min || v > kI16Max)
    throw ValueError("value " + std::to_string(v) + " of '" + std::string(what) +
                     "' does not fit in int16");
  return static_cast<int16_t>(v);
}

// Writes a rank-1 shape holding the element count, so a list of three values gets the shape [3]
// and an empty one [0].
uint32_t one_entry_shape(ModelBuilder& b, int64_t n) {
  int32_t v = checked_int32(n, "shape");
  return b.create_vector(&v, 1, sizeof(int32_t), alignof(int32_t));
}

// Numbers as a vector of T, elements in their given order. Short lists (shapes, a layer's
// scales) are converted on the stack.
template <class T, class Src>
uint32_t number_vector(ModelBuilder& b, const Src& values, std::string_view what) {
  constexpr std::size_t kOnStack = 16;
  T stack[kOnStack];
  std::vector<T> heap;
  T* out = stack;
  if (values.size() > kOnStack) {
    // The heap buffer gets its full size before its address is taken, and it does not grow
    // afterwards, so `out` stays valid through the loop.
    heap.resize(values.size());
    out = heap.data();
  }
  std::size_t n = 0;
  for (const auto& v : values) {
    // The conversion is picked at compile time from T. The last branch casts without a range
    // check; the calls in this file use int16_t, int32_t and float and do not reach it.
    if constexpr (std::is_same_v<T, int16_t>) out[n++] = checked_int16(v, what);
    else if constexpr (std::is_same_v<T, int32_t>) out[n++] = checked_int32(v, what);
    else if constexpr (std::is_same_v<T, float>) out[n++] = to_float32(static_cast<double>(v));
    else out[n++] = static_cast<T>(v);
  }
  return b.create_vector(out, n, sizeof(T), alignof(T));
}

uint32_t string_vector(ModelBuilder& b, const StrList& texts) {
  std::vector<uint32_t> offs;
  offs.reserve(texts.size());
  // Every string must be finished before start_vector, since a string cannot be written inside an
  // open vector. Their offsets are kept here meanwhile.
  for (const auto& s : texts) offs.push_back(b.create_string(s));
  b.start_vector(sizeof(uint32_t), offs.size(), alignof(uint32_t));
  // FlatBuffers fills its buffer from the back, so the offsets go in last to first: for a, b, c
  // the calls are c, b, a, and a reader sees a, b, c.
  for (auto it = offs.rbegin(); it != offs.rend(); ++it) b.prepend_uoffset(*it);
  return b.end_vector(offs.size());
}

// Covers the three list kinds only. An array without elements is not an empty list here and keeps
// its own dtype and shape in export_tensor.
bool is_empty_list(const Value& v) {
  if (auto* l = std::get_if<IntList>(&v)) return l->empty();
  if (auto* l = std::get_if<FloatList>(&v)) return l->empty();
  if (auto* l = std::get_if<StrList>(&v)) return l->empty();
  return false;
}

// Values of a numeric node key (a numpy array, a number or a list of numbers) as doubles.
std::vector<double> numbers_of(const Value& v, std::string_view key) {
  if (auto* t = std::get_if<Tensor>(&v)) return t->to_doubles();
  if (auto* l = std::get_if<FloatList>(&v)) return *l;
  // Each integer becomes a double, which is exact up to 2^53 in magnitude; larger ones may be
  // rounded.
  if (auto* l = std::get_if<IntList>(&v)) return {l->begin(), l->end()};
  if (auto* d = std::get_if<double>(&v)) return {*d};
  if (auto* i = std::get_if<int64_t>(&v)) return {static_cast<double>(*i)};
  throw TypeError("'" + std::string(key) + "' must hold numbers, not a " + value_kind(v));
}

// Floating values are accepted only inside a Tensor, where 2.9 gives 2 and -2.9 gives -2. A plain
// double or a FloatList ends in the TypeError.
std::vector<int64_t> ints_of(const Value& v, std::string_view key) {
  if (auto* t = std::get_if<Tensor>(&v)) {
    if (is_floating(t->dtype())) {  // astype(int32) truncates toward zero
      std::vector<int64_t> out;
      for (double d : t->to_doubles()) {
        // The bounds lie one past the int32 limits and are exclusive because truncation follows:
        // 2147483647.5 passes and becomes 2147483647, while 2147483648.0 throws. The negated form
        // also refuses NaN, for which both comparisons are false.
        if (!(d > -2147483649.0 && d < 2147483648.0))
          throw ValueError("value of '" + std::string(key) + "' does not fit in int32");
        out.push_back(static_cast<int64_t>(d));
      }
      return out;
    }
    // Integer arrays are returned without a range check; quant_vectors checks each value before it
    // writes.
    return t->to_ints();
  }
  if (auto* l = std::get_if<IntList>(&v)) return *l;
  if (auto* i = std::get_if<int64_t>(&v)) return {*i};
  throw TypeError("'" + std::string(key) + "' must hold integers, not a " + value_kind(v));
}

}  // namespace

// The range is tested first because casting a double beyond float's range is undefined behaviour
// in C++. 1e39 gives infinity; NaN fails both comparisons and stays NaN through the cast.
float to_float32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

int32_t checked_int32(int64_t v, std::string_view what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw ValueError("value " + std::to_string(v) + " of '" + std::string(what) +
                     "' does not fit in int32");
  return static_cast<int32_t>(v);
}

// Leaves the choice of error to the callers: for a dtype without a code, require_datatype throws a
// KeyError and array_datatype a ValueError.
std::optional<oxax::Datatype> datatype_code(DType t) {
  switch (t) {
    case DType::Int8: return oxax::Datatype::I8;
    case DType::UInt8: return oxax::Datatype::U8;
    case DType::Int16: return oxax::Datatype::I16;
    case DType::UInt16: return oxax::Datatype::U16;
    case DType::Int32: return oxax::Datatype::I32;
    case DType::UInt32: return oxax::Datatype::U32;
    case DType::Int64: return oxax::Datatype::I64;
    case DType::UInt64: return oxax::Datatype::U64;
    case DType::Float32: return oxax::Datatype::F32;
    case DType::Float64: return oxax::Datatype::F64;
    default: return std::nullopt;
  }
}

oxax::Datatype require_datatype(DType t) {
  auto code = datatype_code(t);
  if (!code) {
    KeyError e("dtype('" + std::string(dtype_name(t)) + "')");
    // The KeyError's own text stays just the dtype; the advice on converting travels with it as a
    // note.
    e.add_note("The .oxa file has no datatype for " + std::string(dtype_name(t)) +
               " values: it holds int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32 and float64. "
               "Convert the model's " + std::string(dtype_name(t)) + " tensors to one of these first.");
    throw e;
  }
  return *code;
}

oxax::Datatype array_datatype(DType t) {
  auto code = datatype_code(t);
  if (!code) throw ValueError("Numpy NDArray has unsupported type:", DTypeArg{dtype_name(t)});
  return *code;
}

// Narrower than datatype_code: uint16, uint32, int64, uint64 and float64 have a code, so a layer
// can name them as its datatype, but their arrays cannot be stored.
bool storable_array(DType t) {
  return t == DType::Int8 || t == DType::UInt8 || t == DType::Int16 || t == DType::Int32 ||
         t == DType::Float32;
}

uint32_t export_tensor(ModelBuilder& b, std::string_view name, const IntList* shape,
                       const Value& data) {
  b.require_idle("export_tensor");
  // Refuse what cannot be written before anything is written.
  const Tensor* array = std::get_if<Tensor>(&data);
  if (array) {
    // Called for its exception alone. It runs before the storable test so that a dtype without any
    // code gets its own message, distinct from that of a dtype such as float64, which has a code
    // but no storage.
    array_datatype(array->dtype());
    if (!storable_array(array->dtype()))
      throw ValueError("Tensor data is unsupported: " + std::string(dtype_name(array->dtype())));
  }
  // Empty integer and float lists count as texts from here on, so the IntList and FloatList
  // branches further down see only lists with elements.
  bool texts = std::holds_alternative<StrList>(data) || is_empty_list(data);
  // Without this test a kind that no branch below handles, such as a DType, would fall through
  // them all and be written as a tensor without data.
  if (!texts && !array && !std::holds_alternative<None>(data) &&
      !std::holds_alternative<std::string>(data) && !std::holds_alternative<int64_t>(data) &&
      !std::holds_alternative<bool>(data) && !std::holds_alternative<double>(data) &&
      !std::holds_alternative<IntList>(data) && !std::holds_alternative<FloatList>(data))
    throw ValueError(std::string("Unsupported data type: ") + value_kind(data));
  // A bool needs no such check, being 0 or 1. Because the integers are tested here, the same
  // checks inside number_vector cannot throw once writing has begun.
  if (auto* i = std::get_if<int64_t>(&data)) checked_int16(*i, name);
  if (auto* l = std::get_if<IntList>(&data))
    for (int64_t v : *l) checked_int16(v, name);
  // For every other kind of data the caller's shape is ignored and replaced by the element count:
  // an IntList of six values passed with the shape {2, 3} is written with the shape [6].
  bool own_shape = shape && (array || std::holds_alternative<None>(data));
  if (own_shape)
    for (int64_t v : *shape) checked_int32(v, name);
  if (array && !shape)
    for (int64_t v : array->shape()) checked_int32(v, name);

  uint32_t name_off = b.create_string(name);
  // Offset 0 stands for "not written"; a finished FlatBuffers object never has it, so even an
  // empty shape vector can be told from a missing one.
  uint32_t shape_off = own_shape ? number_vector<int32_t>(b, *shape, name) : 0;
  uint32_t data_off = 0;
  // Remembers which data field the vector belongs to, because the field can be set only after
  // TensorBuilder is opened, and by then the vector must be finished.
  enum { kNone, kStr, kRaw, kI8, kI16, kI32, kF32 } field = kNone;

  if (texts) {
    const StrList empty;
    // An empty IntList or FloatList arrives here too and holds no StrList, so the local empty list
    // takes its place.
    const StrList& list = std::holds_alternative<StrList>(data) ? std::get<StrList>(data) : empty;
    shape_off = one_entry_shape(b, static_cast<int64_t>(list.size()));
    data_off = string_vector(b, list);
    field = kStr;
  } else if (auto* s = std::get_if<std::string>(&data)) {
    shape_off = one_entry_shape(b, 1);
    data_off = string_vector(b, StrList{*s});
    field = kStr;
  } else if (std::holds_alternative<int64_t>(data) || std::holds_alternative<bool>(data)) {
    int64_t v = std::holds_alternative<bool>(data) ? int64_t(std::get<bool>(data)) : std::get<int64_t>(data);
    shape_off = one_entry_shape(b, 1);
    data_off = number_vector<int16_t>(b, IntList{v}, name);
    field = kI16;
  } else if (auto* d = std::get_if<double>(&data)) {
    shape_off = one_entry_shape(b, 1);
    data_off = number_vector<float>(b, FloatList{*d}, name);
    field = kF32;
  } else if (auto* l = std::get_if<IntList>(&data)) {
    shape_off = one_entry_shape(b, static_cast<int64_t>(l->size()));
    data_off = number_vector<int16_t>(b, *l, name);
    field = kI16;
  } else if (auto* l = std::get_if<FloatList>(&data)) {
    shape_off = one_entry_shape(b, static_cast<int64_t>(l->size()));
    data_off = number_vector<float>(b, *l, name);
    field = kF32;
  } else if (array) {
    // With a caller's shape, shape_off was already filled above; only an array without one falls
    // back to its own dimensions.
    if (!shape) shape_off = number_vector<int32_t>(b, array->shape(), name);
    std::size_t elem = dtype_size(array->dtype());
    // The elements go in as they are held, without conversion, and the element size doubles as the
    // alignment: 1 for int8, 4 for float32.
    data_off = b.create_vector(array->raw(), static_cast<std::size_t>(array->size()), elem, elem);
    switch (array->dtype()) {
      case DType::UInt8: field = kRaw; break;
      case DType::Int8: field = kI8; break;
      case DType::Int16: field = kI16; break;
      case DType::Int32: field = kI32; break;
      // Only Float32 can get here, since storable_array refused every dtype not listed. A newly
      // storable dtype needs a case of its own, or it would be filed as float32.
      default: field = kF32; break;
    }
  }

  auto& fbb = b.fbb();
  oxax::TensorBuilder tb(fbb);
  tb.add_Name(flatbuffers::Offset<flatbuffers::String>(name_off));
  // Missing only when there is neither data nor a caller's shape.
  if (shape_off) tb.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(shape_off));
  switch (field) {
    case kStr: tb.add_DataStr(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>(data_off)); break;
    case kRaw: tb.add_DataRaw(flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(data_off)); break;
    case kI8: tb.add_DataI8(flatbuffers::Offset<flatbuffers::Vector<int8_t>>(data_off)); break;
    case kI16: tb.add_DataI16(flatbuffers::Offset<flatbuffers::Vector<int16_t>>(data_off)); break;
    case kI32: tb.add_DataI32(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(data_off)); break;
    case kF32: tb.add_DataF32(flatbuffers::Offset<flatbuffers::Vector<float>>(data_off)); break;
    case kNone: break;
  }
  return tb.Finish().o;
}

uint32_t layer_name(const WriterArgs& a) {
  const std::string& n = (a.alt_name && !a.alt_name->empty()) ? *a.alt_name : a.name;
  return a.builder.create_string(n);
}

uint32_t shape_vector(ModelBuilder& b, const IntList& shape) {
  return number_vector<int32_t>(b, shape, "output_shape");
}

// Tensor offsets are stored relative to their own place in the buffer, so they go in one by one
// through prepend_uoffset, in reverse as in string_vector.
uint32_t params_vector(ModelBuilder& b, std::span<const uint32_t> tensors) {
  b.start_vector(sizeof(uint32_t), tensors.size(), alignof(uint32_t));
  for (auto it = tensors.rbegin(); it != tensors.rend(); ++it) b.prepend_uoffset(*it);
  return b.end_vector(tensors.size());
}

// Layer numbers are plain integers, not offsets, so the whole array can be written at once and in
// its given order.
uint32_t inputs_vector(ModelBuilder& b, std::span<const uint32_t> numbers) {
  return b.create_vector(numbers.data(), numbers.size(), sizeof(uint32_t), alignof(uint32_t));
}

uint32_t layer_number(const LayerMap& layers, std::string_view name) {
  auto it = layers.find(name);
  if (it == layers.end()) throw KeyError(std::string(name));
  return it->second;
}

uint32_t operand(const WriterArgs& a, std::string_view key) {
  return layer_number(a.layers, a.node.get_str(key));
}

uint32_t inputs_only_layer(const WriterArgs& a, oxax::Op op, std::span<const uint32_t> inputs) {
  const IntList& out_shape = a.node.output_shape();
  std::optional<int32_t> block;
  // Read and checked before the name is written, so a block that is no integer or does not fit
  // int32 throws before this function has added anything.
  if (a.node.contains("block")) block = checked_int32(a.node.get_int("block"), "block");
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, out_shape);
  uint32_t inputs_off = inputs_vector(a.builder, inputs);
  oxax::LayerBuilder lb(a.builder.fbb());
  lb.add_Type(op);
  lb.add_Name(flatbuffers::Offset<flatbuffers::String>(name));
  lb.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(shape));
  // Set even when `inputs` is empty, unlike in generate_layer, where offset 0 leaves the field
  // out.
  lb.add_Inputs(flatbuffers::Offset<flatbuffers::Vector<uint32_t>>(inputs_off));
  if (block) lb.add_Block(*block);
  return lb.Finish().o;
}

// A key is compared only under the case for its exact length, for example 11 for quant_scale and
// 12 for output_shape. A new key placed under a wrong length would never match, and its pointer
// would stay null.
LayerKeys::LayerKeys(const NodeData& node) : node(node) {
  using namespace std::string_view_literals;
  for (const auto& [key, value] : node) {
    const std::string_view k = key;
    // Keys of different lengths differ: one comparison of the length picks the candidates.
    switch (k.size()) {
      case 1:
        if (k[0] == 'x') x = &value;
        else if (k[0] == 'y') y = &value;
        break;
      case 5:
        if (k == "block"sv) block = &value;
        else if (k == "panel"sv) panel = &value;
        break;
      case 8:
        if (k == "datatype"sv) datatype = &value;
        break;
      case 10:
        if (k == "quant_axis"sv) quant_axis = &value;
        else if (k == "zero_point"sv) zero_point = &value;
        break;
      case 11:
        if (k == "quant_scale"sv) quant_scale = &value;
        break;
      case 12:
        if (k == "output_shape"sv) output_shape = &value;
        break;
      default: break;
    }
  }
}

// Each read below takes the common form of the value at once and leaves every other case
// (an absent key, another kind of value) to the node's own typed read, with its conversions and
// errors.
const IntList& LayerKeys::shape() const {
  if (output_shape)
    if (auto* l = std::get_if<IntList>(output_shape)) return *l;
  return node.output_shape();
}

uint32_t LayerKeys::operand(const LayerMap& layers, std::string_view key) const {
  // Only x and y have a pointer to use here. Any other key leaves v null and is read from the node
  // by name.
  const Value* v = key == "x" ? x : key == "y" ? y : nullptr;
  if (v)
    if (auto* s = std::get_if<std::string>(v)) return layer_number(layers, *s);
  return layer_number(layers, node.get_str(key));
}

// `v` must be the value stored under `key`: when it is not an int64_t, the fallback reads the node
// by `key` and does not use `v`.
int64_t LayerKeys::int_of(const Value* v, std::string_view key) const {
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  return node.get_int(key);
}

QuantVectors quant_vectors(ModelBuilder& b, const NodeData& node) {
  // The temporary LayerKeys lives until the call returns, which is long enough for the pointers it
  // holds.
  return quant_vectors(b, LayerKeys(node));
}

QuantVectors quant_vectors(ModelBuilder& b, const LayerKeys& keys) {
  const Value* scale = keys.quant_scale;
  const Value* zero = keys.zero_point;
  if (!scale || !zero) return {};
  std::vector<double> scales = numbers_of(*scale, "quant_scale");
  std::vector<int64_t> zeros = ints_of(*zero, "zero_point");
  // Both lists are converted and all zero points checked before the first vector is written, so a
  // bad value leaves no scale vector without its partner.
  for (int64_t z : zeros) checked_int32(z, "zero_point");
  QuantVectors q;
  q.scale = number_vector<float>(b, scales, "quant_scale");
  q.zero = number_vector<int32_t>(b, zeros, "zero_point");
  return q;
}

uint32_t generate_layer(ModelBuilder& b, const NodeData& node, oxax::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs, uint32_t params) {
  return generate_layer(b, LayerKeys(node), op, name, shape, inputs, params);
}

uint32_t generate_layer(ModelBuilder& b, const LayerKeys& keys, oxax::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs, uint32_t params) {
  // Every check first: a failure leaves no table open.
  std::optional<int32_t> block, axis;
  std::optional<oxax::Datatype> datatype;
  if (keys.block) block = checked_int32(keys.int_of(keys.block, "block"), "block");
  if (keys.quant_axis) axis = checked_int32(keys.int_of(keys.quant_axis, "quant_axis"), "quant_axis");
  if (keys.datatype) {
    auto* t = std::get_if<DType>(keys.datatype);
    datatype = require_datatype(t ? *t : keys.node.get_dtype("datatype"));
  }
  // Must come before LayerBuilder is opened, as it writes two vectors of its own. It is also the
  // last step here that checks node values.
  QuantVectors q = quant_vectors(b, keys);

  auto& fbb = b.fbb();
  oxax::LayerBuilder lb(fbb);
  lb.add_Type(op);
  lb.add_Name(flatbuffers::Offset<flatbuffers::String>(name));
  lb.add_Shape(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(shape));
  if (inputs) lb.add_Inputs(flatbuffers::Offset<flatbuffers::Vector<uint32_t>>(inputs));
  if (params) lb.add_Params(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<oxax::Tensor>>>(params));
  if (block) lb.add_Block(*block);
  if (datatype) lb.add_Datatype(*datatype);
  // Testing the scale alone is enough, because quant_vectors writes both vectors or neither.
  if (q.scale) {
    lb.add_Scale(flatbuffers::Offset<flatbuffers::Vector<float>>(q.scale));
    lb.add_Zero(flatbuffers::Offset<flatbuffers::Vector<int32_t>>(q.zero));
  }
  // Depends on quant_axis only, so an axis is written even for a node without scale and zero
  // point.
  if (axis) lb.add_Axis(*axis);
  return lb.Finish().o;
}

}  // namespace oxa
