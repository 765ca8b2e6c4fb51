// Writers of the layers that hold data or stand at the graph's edges: constants, variables,
// model inputs, layer copies and external constants.
#include "oxa/export/writers.h"

namespace oxa {

namespace {

using StrOff = flatbuffers::Offset<flatbuffers::String>;
using I32Vec = flatbuffers::Offset<flatbuffers::Vector<int32_t>>;
using F32Vec = flatbuffers::Offset<flatbuffers::Vector<float>>;
using ParamVec = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<oxax::Tensor>>>;

// The node's value in tensor_dict; KeyError(name) when it has none.
Tensor& value_of(const WriterArgs& a) {
  // A graph with no tensor dictionary fails with the same error as one that lacks this name.
  if (!a.graph.tensors) throw KeyError(a.name);
  return a.graph.tensors->at(a.name);
}

// A layer with one "data" parameter written from `t`, finished by generate_layer.
uint32_t data_layer(const WriterArgs& a, const Tensor& t, oxax::Op op) {
  // FlatBuffers cannot nest objects, so the string, shape and parameter vector are finished here
  // before the layer table that refers to them is started.
  uint32_t name = a.builder.create_string(a.name);
  uint32_t shape = shape_vector(a.builder, a.node.output_shape());
  uint32_t data = export_tensor(a.builder, "data", nullptr, t);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&data, 1));
  return generate_layer(a.builder, a.node, op, name, shape, 0, params);
}

}  // namespace

// Fills the layer table itself instead of calling generate_layer, because panel, quantisation and
// axis are each written only when the node supplies them.
uint32_t export_constant(const WriterArgs& a) {
  const LayerKeys keys(a.node);
  const IntList& out_shape = keys.shape();
  const Tensor* value = &value_of(a);
  if (value->dtype() == DType::Float64) {
    // The float32 form replaces the driver's value, as later exports expect.
    std::vector<float> f;
    f.reserve(static_cast<std::size_t>(value->size()));
    for (double d : value->values<double>()) f.push_back(to_float32(d));
    // The list f is complete before this call, since value points at the entry being replaced.
    a.graph.tensors->set(a.name, Tensor::from_vector<float>(f, value->shape()));
    // Looked up again so that the datatype and the data below both come from the float32 tensor.
    value = &a.graph.tensors->at(a.name);
  }
  const Tensor& t = *value;
  oxax::Datatype datatype = array_datatype(t.dtype());
  std::optional<int32_t> panel, axis;
  // A missing key, None and 0 all leave panel empty, so no PanelSize is added; a value of 8 is
  // written as 8.
  if (const Value* p = keys.panel; p && !std::holds_alternative<None>(*p)) {
    int64_t v = keys.int_of(p, "panel");
    if (v != 0) panel = checked_int32(v, "panel");
  }
  // Unlike panel, an axis of 0 counts as set, because 0 is a valid dimension index.
  if (keys.quant_axis) axis = checked_int32(keys.int_of(keys.quant_axis, "quant_axis"), "quant_axis");

  uint32_t name = a.builder.create_string(a.name);
  uint32_t shape = shape_vector(a.builder, out_shape);
  uint32_t data = export_tensor(a.builder, "data", nullptr, t);
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&data, 1));
  QuantVectors q = quant_vectors(a.builder, keys);

  // From here to Finish only fields may be added; creating a string or vector while the table is
  // open breaks FlatBuffers' nesting rule.
  oxax::LayerBuilder lb(a.builder.fbb());
  lb.add_Type(oxax::Op::constant);
  lb.add_Name(StrOff(name));
  lb.add_Shape(I32Vec(shape));
  lb.add_Datatype(datatype);
  lb.add_Params(ParamVec(params));
  if (panel) lb.add_PanelSize(*panel);
  // Offset 0 means no quantisation, and the zero points are written only together with the scales.
  if (q.scale) {
    lb.add_Scale(F32Vec(q.scale));
    lb.add_Zero(I32Vec(q.zero));
  }
  if (axis) lb.add_Axis(*axis);
  return lb.Finish().o;
}

uint32_t export_variable(const WriterArgs& a) {
  a.node.output_shape();
  // The value goes out in its stored type, without the float32 narrowing that export_constant
  // does.
  return data_layer(a, value_of(a), oxax::Op::variable);
}

uint32_t export_external(const WriterArgs& a) {
  const IntList& out_shape = a.node.output_shape();
  uint32_t name = layer_name(a);
  uint32_t shape = shape_vector(a.builder, out_shape);
  uint32_t tensor = export_tensor(a.builder, "shape", &out_shape, None{});
  uint32_t params = params_vector(a.builder, std::span<const uint32_t>(&tensor, 1));
  return generate_layer(a.builder, a.node, oxax::Op::input, name, shape, 0, params);
}

uint32_t export_copy(const WriterArgs& a) {
  a.node.output_shape();
  // The source is resolved first although it is written second: source layer 3 and target layer 5
  // give the inputs [5, 3].
  uint32_t source = operand(a, "input");
  uint32_t target = operand(a, "target");
  const uint32_t numbers[2] = {target, source};  // the target comes first
  return inputs_only_layer(a, oxax::Op::copy, numbers);
}

uint32_t export_external_constant(ModelBuilder& b, const std::string& name, const Tensor& array) {
  // Checked before anything is built, so a rejected array adds nothing to the builder.
  if (!has_data(array.dtype()) || is_complex(array.dtype()))
    throw ValueError("Numpy NDArray has unsupported type: " + std::string(dtype_name(array.dtype())));
  std::vector<double> d = array.to_doubles();
  std::vector<float> f;
  f.reserve(d.size());
  // Large integers can lose precision here: 16777217 has no exact float32 form.
  for (double x : d) f.push_back(to_float32(x));
  Tensor as_f32 = Tensor::from_vector<float>(f, array.shape());

  uint32_t name_off = b.create_string(name);
  uint32_t shape = shape_vector(b, array.shape());
  uint32_t data = export_tensor(b, "data", nullptr, as_f32);
  uint32_t params = params_vector(b, std::span<const uint32_t>(&data, 1));

  oxax::LayerBuilder lb(b.fbb());
  lb.add_Type(oxax::Op::constant);
  lb.add_Name(StrOff(name_off));
  lb.add_Shape(I32Vec(shape));
  lb.add_Params(ParamVec(params));
  return lb.Finish().o;
}

}  // namespace oxa
