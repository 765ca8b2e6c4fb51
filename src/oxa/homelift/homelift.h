// Homelift: reads a model file of the system's own format (.oxa) back into the intermediate
// graph, one node per layer, so that a converted model can be optimised and exported again.
// Every layer's datatype and quantisation (Datatype, Scale, Zero, Axis), slice strides, a
// constant's panel size, and scalar params in the kind they were stored (an integer pad value
// stays an integer) are read: exporting the graph again gives the same layers, so the model
// computes what it computed before. Variables and the copy layers that write them are read too.
//
// The file is read whole into one buffer and passes the FlatBuffers verifier before any field is
// read (the file identifier is not checked); every count and index taken from it is checked, so a
// malformed file ends in ValueError (or KeyError where a layer names an unknown type code or a
// layer not read yet), never in a read outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/import/result.h"

namespace oxax {
struct Model;
struct Layer;
enum class Op : uint16_t;  // the layer types of the schema
}  // namespace oxax

namespace oxa::homelift {

class Homelift;
// A reader adds the node of one layer to the importer's graph; `op` is the op name it was called
// by.
using Reader = void (*)(Homelift& h, const oxax::Layer& layer, const char* op);

// Where a layer's datatype and quantisation go: the node the reader made gets them (Output), or
// the reader reads them itself (constants and variables) or makes no node (Own).
enum class Keys { Output, Own };

// One row of the layer-type table: the layer type, op name (the reader is "import_" + name).
struct OpRow {
  oxax::Op code;
  const char* name;
  Reader reader;
  Keys keys = Keys::Output;
  // Whether the reader makes a node: a type read without effect (the SVM head's, a GRU) makes none.
  bool makes_node = true;
};

// The 37 layer types this importer reads, in ascending code order: one row per layer type that
// the op list (core/op_vocab.def) says is read back.
const std::vector<OpRow>& op_table();

using importer::ImportResult;

class Homelift {
 public:
  // Reads the file at `filename` (FileNotFoundError when absent, ValueError when it is no
  // model file).
  explicit Homelift(const std::string& filename);
  // Reads a model held in memory (the bytes are taken over).
  explicit Homelift(std::vector<uint8_t> bytes);
  ~Homelift();
  Homelift(const Homelift&) = delete;
  Homelift& operator=(const Homelift&) = delete;

  // Reads every layer (create_nodes) and returns the graph with its input and output node names.
  // The inputs and outputs are the model's Inputs and Outputs layers that became nodes, in
  // order; a file without them gives the `external` nodes and the nodes nothing reads.
  ImportResult run();
  // Walks the layers in file order: records each layer's name, then calls the reader of its
  // type code (KeyError with the code for a code without a reader).
  void create_nodes();
  // Calls the reader `op_name` ("add", "conv", …) on layer `index`. KeyError for an unknown op
  // name, IndexError for a layer index the model does not hold.
  void read_layer(std::string_view op_name, std::size_t index);

  std::size_t layer_count() const;
  // The byte offset of layer `index`'s table inside the file (to match outside accessors).
  std::size_t layer_offset(std::size_t index) const;
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  const std::map<int64_t, std::string>& layer_names() const { return layer_names_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }

  // The readers that the op list names (several rows may share one), all in homelift.cc.
  struct Readers;

 private:
  void open();
  // Calls the row's reader on the layer and gives the node it made the layer's datatype and
  // quantisation.
  void read(const OpRow& row, const oxax::Layer& layer);
  const oxax::Layer& layer_at(std::size_t index) const;
  std::string operand(const oxax::Layer& layer, std::size_t position) const;
  std::string layer_name_of(int64_t number) const;
  // Adds the node of a layer with an edge from each operand (the importer kit's emit).
  NodeData& emit(const std::string& name, NodeData data, const std::vector<std::string>& operands);

  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  const oxax::Model* model_ = nullptr;
  std::map<int64_t, std::string> layer_names_;
  std::shared_ptr<Graph> graph_;
};

}  // namespace oxa::homelift
