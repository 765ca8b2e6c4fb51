// Translators of the operations that bring tensors into the model: external (a graph input),
// constant (values written in the document) and variable (values in a tensor file).
#include <random>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

IntList declared_shape(const Operation& op, const std::string& node) {
  OpAttrs a(op, node);
  return a.read.get_ints("shape");
}

void import_external(Textlift& tl, const Operation& op) {
  const std::string& name = Textlift::result_name(op, "output");
  IntList shape = declared_shape(op, name);
  importer::emit(*tl.graph(), name, NodeData{{"op", std::string("external")}, {"shape", shape}, {"output_shape", shape}}, {});
}

// A constant's values fill an array of its declared shape: one value fills every item, a full
// list is taken in row-major order. The element type follows the operation's type (scalar:
// float32, integer: int32, logical: bool).
void import_constant(Textlift& tl, const Operation& op) {
  const std::string& name = Textlift::result_name(op, "output");
  OpAttrs a(op, name);
  IntList shape = a.read.get_ints("shape");
  const NValue* value = find_arg(op.attribs, "value");
  if (!value) throw KeyError("value");
  DType dt = op.dtype == "integer" ? DType::Int32 : op.dtype == "logical" ? DType::Bool : DType::Float32;
  tl.budget()->require(shape, dt, "the value of '" + name + "'");
  Tensor t(dt, Shape(shape.begin(), shape.end()));
  const auto& items = value->items;
  if (items.empty() || (items.size() != 1 && static_cast<int64_t>(items.size()) != t.size()))
    throw ValueError("constant '" + name + "' holds " + std::to_string(items.size()) + " values for shape " +
                     value_repr(Value(shape)));
  IntList listed;
  for (int64_t k = 0; k < t.size(); ++k) {
    const NValue& v = items[items.size() == 1 ? 0 : k];
    double d = v.kind == NValue::Kind::Integer ? double(v.i) : v.kind == NValue::Kind::Logical ? double(v.b) : v.f;
    if (v.kind == NValue::Kind::String) throw ValueError("constant '" + name + "' holds a string");
    if (dt == DType::Float32) t.mutable_values<float>()[k] = static_cast<float>(d);
    else if (dt == DType::Int32) {
      if (v.kind != NValue::Kind::Integer || v.i < INT32_MIN || v.i > INT32_MAX)
        throw ValueError("constant '" + name + "' holds " + repr(v) + ", not a 32-bit integer");
      t.mutable_values<int32_t>()[k] = static_cast<int32_t>(v.i);
    } else {
      t.raw_mutable()[k] = std::byte{d != 0.0 ? uint8_t{1} : uint8_t{0}};
    }
  }
  importer::emit(*tl.graph(), name,
                 NodeData{{"op", std::string("constant")},
                          {"shape", shape},
                          {"value", to_value(*value)},
                          {"output_shape", shape},
                          {"np_dtype", dt},
                          {"np_tensor", t}},
                 {});
}

// A variable's data, narrowed from 64-bit to 32-bit element types and float16 widened to float32
// (exactly: the file holds no float16 values), the integer items of a real variable taken as the
// float32 values they are; without tensor data random values of the declared type, drawn from a
// generator with a fixed seed.
void import_variable(Textlift& tl, const Operation& op) {
  const std::string& name = Textlift::result_name(op, "output");
  OpAttrs a(op, name);
  std::string label = a.read.get_str("label");
  IntList shape = a.read.get_ints("shape");
  const TensorRecord& record = tl.document().tensors.at(name);
  Tensor t;
  if (tl.with_weights()) {
    if (!record.data) throw ValueError("variable '" + name + "' has no tensor data");
    DType dt = record.data->dtype();
    const bool real_items = record.dtype == "scalar" && is_integer(dt);  // a real variable's integer items
    DType narrow = dt == DType::Float64 || dt == DType::Float16 || real_items ? DType::Float32
                   : dt == DType::Int64                                       ? DType::Int32
                   : dt == DType::UInt64                                      ? DType::UInt32
                                                                              : dt;
    t = narrow == dt ? *record.data : kernels::cast(*record.data, narrow);  // (shared by variables of one file)
  } else {
    const std::string& kind = record.dtype;
    if (kind != "integer" && kind != "logical" && kind != "scalar") throw AssertionError("Unknown nnef dtype: " + kind);
    DType dt = kind == "integer" ? DType::Int32 : kind == "logical" ? DType::Bool : DType::Float32;
    tl.budget()->require(shape, dt, "the value of '" + name + "'");
    std::mt19937_64 rng(tl.random_seed() ^ std::hash<std::string>{}(name));
    t = Tensor(dt, Shape(shape.begin(), shape.end()));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int32_t> small(0, 254);
    for (int64_t k = 0; k < t.size(); ++k) {
      if (dt == DType::Int32) t.mutable_values<int32_t>()[k] = small(rng);
      else if (dt == DType::Float32) t.mutable_values<float>()[k] = unit(rng);
      else t.raw_mutable()[k] = std::byte{unit(rng) > 0.5f ? uint8_t{1} : uint8_t{0}};
    }
  }
  if (shape.empty()) {
    shape = {1};
    t = t.reshaped({1});
  }
  DType dt = t.dtype();
  importer::emit(*tl.graph(), name,
                 NodeData{{"op", std::string("constant")},
                          {"label", label},
                          {"shape", shape},
                          {"np_dtype", dt},
                          {"np_tensor", t},
                          {"output_shape", shape}},
                 {});
}

}  // namespace

void register_tensor(OpTable& t) {
  t.add("constant", import_constant);
  t.add("external", import_external);
  t.add("variable", import_variable);
}

}  // namespace oxa::nnef
