// The frame every layer writer shares: what a writer receives, the protocol helpers that build a
// layer's name, shape, parameter and input vectors, the tensor serialiser and the layer assembly
// (generate_layer). Included by the export code only (it pulls in the generated schema).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/export/builder.h"
#include "oxa/export/layer_map.h"
#include "oxa/schema/oxa_generated.h"

namespace oxa {


// What the exporter reads of the driver object.
struct DriverData {
  std::shared_ptr<Graph> graph;        // dz_nx_graph
  std::shared_ptr<TensorDict> tensors;  // tensor_dict
  std::vector<std::string> orig_inputs;
  std::vector<std::string> orig_outputs;
  // The conversion's budget (core/budget.h), charged for the file before it is written; null:
  // one sized from the values.
  std::shared_ptr<ValueBudget> budget = nullptr;
};

// The arguments of one layer writer.
struct WriterArgs {
  ModelBuilder& builder;
  DriverData& graph;
  const LayerMap& layers;
  const std::string& name;   // the node key
  const NodeData& node;
  const std::string* alt_name = nullptr;  // the accepted alternative name, if any
};

// A layer writer returns the offset of its finished Layer table.
using LayerWriter = uint32_t (*)(const WriterArgs&);

// --- tensor serialisation -------------------------------------------------------------------

// numpy dtype -> Datatype code; nullopt for a dtype the format cannot name.
std::optional<oxax::Datatype> datatype_code(DType t);
// Datatype code of a dtype; KeyError naming the dtype when it has none.
oxax::Datatype require_datatype(DType t);
// Whether an array of this dtype can be stored in a Tensor table (int8, uint8, int16, int32,
// float32).
bool storable_array(DType t);
// The Datatype of an array that export_tensor writes; ValueError ("Numpy NDArray has unsupported
// type:", dtype) for an element type the file has no Datatype for (bool, float16 …).
oxax::Datatype array_datatype(DType t);

// One named parameter tensor (Tensor table). `data` is interpreted by kind: None (no data),
// string (text), int64/bool (one int16), double (one float32), StrList (texts), IntList (int16
// list), FloatList (float32 list), Tensor (array). An empty list of any kind is an empty text
// list. `shape` is written as the tensor's Shape for array data and calls without data.
// Everything is checked before anything is written: ints outside int16, shape entries outside
// int32 and arrays of a dtype the format cannot hold are ValueErrors.
uint32_t export_tensor(ModelBuilder& b, std::string_view name, const IntList* shape,
                       const Value& data);

// --- writer protocol helpers ----------------------------------------------------------------

// Step 1: the layer name (alt_name when non-empty, else the node key).
uint32_t layer_name(const WriterArgs& a);
// Step 2: an int32 vector of `shape` (the node's output_shape); ValueError outside int32.
uint32_t shape_vector(ModelBuilder& b, const IntList& shape);
// Step 3: the Params vector of finished Tensor offsets, in file order.
uint32_t params_vector(ModelBuilder& b, std::span<const uint32_t> tensors);
// Step 4: the Inputs vector of layer numbers, in file order.
uint32_t inputs_vector(ModelBuilder& b, std::span<const uint32_t> numbers);
// The layer number of a node; KeyError(name) when it has none.
uint32_t layer_number(const LayerMap& layers, std::string_view name);
// The layer number of the node named under operand key `key`; KeyError when either is missing.
uint32_t operand(const WriterArgs& a, std::string_view key);
// A double narrowed as numpy's astype(float32) does (beyond the range: infinities).
float to_float32(double d);
// A value as int32, ValueError naming `what` when it does not fit.
int32_t checked_int32(int64_t v, std::string_view what);

// The keys most layers read (the layer assembly's, the shape, the usual operands), found in one
// walk over a node's entries instead of one walk per key; nullptr for an absent key. Refers into
// the node: valid while its map is not changed.
struct LayerKeys {
  explicit LayerKeys(const NodeData& node);

  const NodeData& node;
  const Value* output_shape = nullptr;
  const Value* x = nullptr;
  const Value* y = nullptr;
  const Value* block = nullptr;
  const Value* panel = nullptr;
  const Value* datatype = nullptr;
  const Value* quant_axis = nullptr;
  const Value* quant_scale = nullptr;
  const Value* zero_point = nullptr;

  // As NodeData::output_shape().
  const IntList& shape() const;
  // The layer number of the node named under `key`, as operand(a, key).
  uint32_t operand(const LayerMap& layers, std::string_view key) const;
  // The value `v` of the present key `key` as NodeData::get_int gives it.
  int64_t int_of(const Value* v, std::string_view key) const;
};

// Step 5: finishes the Layer table with the node's Block, Datatype, Scale/Zero and Axis.
// Checks the node's keys before it starts anything. 0 means "no inputs" / "no params".
uint32_t generate_layer(ModelBuilder& b, const NodeData& node, oxax::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs = 0, uint32_t params = 0);
// The same with the node's keys already found.
uint32_t generate_layer(ModelBuilder& b, const LayerKeys& keys, oxax::Op op, uint32_t name,
                        uint32_t shape, uint32_t inputs = 0, uint32_t params = 0);

// A layer with Type, Name, Shape, Inputs and, when the node has `block`, Block: nothing else
// (copy and GRU layers). `inputs` are layer numbers in file order.
uint32_t inputs_only_layer(const WriterArgs& a, oxax::Op op, std::span<const uint32_t> inputs);

// The Scale and Zero vectors of a node that has both quant_scale and zero_point (0, 0 when
// it lacks either). Used by generate_layer and the constant writer.
struct QuantVectors {
  uint32_t scale = 0;
  uint32_t zero = 0;
};
QuantVectors quant_vectors(ModelBuilder& b, const NodeData& node);
QuantVectors quant_vectors(ModelBuilder& b, const LayerKeys& keys);

}  // namespace oxa
