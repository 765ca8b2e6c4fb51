// Irlift: the importer of MMdnn intermediate-representation graphs. Reads <prefix>.pb (a GraphDef
// message) and the optional weight file <prefix>.npy, hands each IR node to the translator of its
// operation (a plug-in's first, then the importer's own table, then import_unknown), resolves the
// operand references of the IR ("n", "n:k", "n/read", "^n", identity aliases), imports a producer
// on demand when a consumer comes first, and finds the graph's outputs.
//
// The generated protobuf messages stay out of this header: translators include
// "oxa/mmdnn/ir_access.h", which brings them in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/core/hash_index.h"
#include "oxa/import/names.h"
#include "oxa/import/result.h"
#include "oxa/mmdnn/weight_file.h"

class GraphDef;
class NodeDef;
class LiteralTensor;
class TensorShape;

namespace oxa::mmdnn {

class Irlift;
using IrTranslator = void (*)(Irlift&, const NodeDef&);

// Reads and parses <path>: FileNotFoundError when it cannot be opened, ValueError when it is no
// GraphDef message. `weight_bytes`: as parse_graph.
std::shared_ptr<GraphDef> read_graph_file(const std::string& path, int64_t weight_bytes = 0);
// Parses a serialized GraphDef (ValueError when it is none). Its nodes and the references they
// name are counted first, from the bytes, and charged to a budget of a model of these bytes and
// `weight_bytes` of weights, as Irlift charges them (ValueBudget::require_nodes): a graph of more
// nodes than its conversion may hold is refused before it is parsed.
std::shared_ptr<GraphDef> parse_graph(const void* data, std::size_t size, int64_t weight_bytes = 0);
// The bytes of a model's weights, each buffer once.
int64_t weight_bytes(const WeightMap& weights);
std::string serialize_node(const NodeDef& node);
// A NodeDef from its serialized bytes (ValueError when they are none).
std::shared_ptr<NodeDef> parse_node(const void* data, std::size_t size);

// The six weights of a cuDNN GRU memory blob of `num_units` units over `in_units` inputs, in the
// order W_ir, W_h, R_h, b_ir, b_wh, b_rh (see gru_split.cc for the layout). ValueError when the
// blob does not hold 3·N·(I + N) + 6·N values.
std::vector<std::pair<std::string, Tensor>> split_gru_blob(const Tensor& blob, int64_t num_units, int64_t in_units);

class Irlift {
 public:
  // Loads <prefix>.pb and, when present, <prefix>.npy (absent: no weights).
  explicit Irlift(const std::string& prefix);
  // A graph already parsed, with its weights; `weight_file`: they were read from a weight file
  // (a file that holds no entries still counts as one).
  Irlift(std::shared_ptr<GraphDef> graph, WeightMap weights, bool weight_file = false);
  ~Irlift();
  Irlift(const Irlift&) = delete;
  Irlift& operator=(const Irlift&) = delete;

  using Result = importer::ImportResult;
  // create_nodes: translates every IR node once, prunes isolated nodes (graph inputs are kept),
  // finds the outputs, prints "Model imported successfully".
  Result run() { return create_nodes(); }
  Result create_nodes();
  StrList get_output_nodes();
  // The IR nodes whose results no IR node consumes, in stored order (a NoOp and a control input
  // consume nothing). A reference consumes the IR node it names ("n", "n:k", "n/read"), not the
  // producer an alias of that name stands for.
  StrList unconsumed() const;

  // Translates an IR node unless it was translated already: the plug-in's translator, else the
  // table's, else import_unknown. An error escaping it gains "while importing node 'x' (OP)".
  void translate(const NodeDef& node);
  static IrTranslator find_translator(std::string_view op);
  // Names of the operations of the importer's table, in table order.
  static std::vector<std::string> translator_names();
  void import_unknown(const NodeDef& node);
  // After the importer's own translator: every node it made for an output the IR node declares a
  // shape for must have that shape (a declared -1 stands for any extent; [] and [1] are one
  // scalar); ValueError naming the node otherwise.
  void check_declared_shapes(const NodeDef& node);

  // ---- Names and lookups ----
  // The graph name a reference stands for ("n", "n:0", "n/read", "^n" -> n; an alias node -> its
  // x; "n:k" with k >= 1 -> the node "n:k" when the graph has it, else n).
  std::string gen_name(std::string_view ref) const;
  // The node a reference spells, before any alias: "n", "n:k", "n/read", "^n" -> {n, k} (k empty
  // when there is no colon).
  std::pair<std::string, std::string> spelt_node(std::string_view ref) const;
  // The node's attribute map; AssertionError "Graph doesn't contain required node: " + name.
  NodeData& get_node_by_name(std::string_view node_name);
  // The producer of input `idx`, translated on demand when missing; one alias is followed.
  NodeData& get_node_from_graph(const NodeDef& node, int64_t idx);
  static const std::string& get_dnn_node_input(const NodeDef& node, int64_t idx);
  // The shape the IR declares for output `shape_idx` (its _output_shapes entry); IndexError
  // naming the node when it declares none.
  static IntList get_output_shape(const NodeDef& node, int64_t shape_idx);
  // The same, or nullopt when the node declares no such shape.
  static std::optional<IntList> declared_output_shape(const NodeDef& node, int64_t shape_idx);
  // get_output_shape(node, 0), except that one open extent (-1) the IR declares there stands for
  // the extent that gives `count` elements, where the other extents divide `count` (a Flatten
  // declared [-1, P] of a batch of 2 is [2, P]).
  static IntList declared_for_count(const NodeDef& node, int64_t count);
  // Whether `shape` is the shape the IR declares for output `shape_idx` of `node`: the same rank
  // and extents, an open one (the IR's -1) standing for any extent, and [] and [1] alike (one
  // scalar). True when the node declares no shape there, or one of unknown rank.
  static bool fits_declared(const NodeDef& node, int64_t shape_idx, const IntList& shape);
  static IntList tensor_shape_to_list(const TensorShape& shape);
  // The output shape `node` declares at `shape_idx` as the IR writes it, an open extent -1
  // included ("[-1, -1]"), for messages; "none" where it declares none.
  static std::string declared_text(const NodeDef& node, int64_t shape_idx = 0);
  // A constant node holding `tensor` (dtype float32 recorded) and the edge to `op_node` (created
  // bare when missing).
  void add_weight(const std::string& weight_name, const Tensor& tensor, const std::string& op_node);
  // head, tail, a copy of the pad input's output_shape, the pad's input name.
  std::tuple<Value, Value, IntList, std::string> get_pad_input(const NodeData& pad_node);
  // An IR tensor's packed contents, read by its declared element type.
  static std::tuple<Tensor, DType, IntList> get_numpy_from_tf_tensor(const LiteralTensor& t);
  // The value of a small constant expression (get_value_<op>); see const_expr.cc.
  Value get_value(const NodeData& node);

  const GraphDef& ir_graph() const { return *ir_graph_; }
  // The IR node of that name (first in stored order), or nullptr.
  const NodeDef* find_ir_node(std::string_view name) const;
  // Whether an IR node reads `ref` (exactly as it stands in its input list) as an operand.
  bool read_as_operand(std::string_view ref) const;

  // ---- State ----
  const WeightMap& weights() const { return weights_; }
  // Whether a weight file was read. Without one, layers draw random weights; with one, a layer
  // missing from it is refused, also when the file holds no entry at all.
  bool weight_file() const { return weight_file_; }
  // The graph the import builds.
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  // The graph's inputs (an input translator adds one) and outputs.
  const StrList& input_nodes() const { return input_nodes_; }
  void set_input_nodes(StrList names) { input_nodes_ = std::move(names); }
  void add_input_node(const std::string& name) { input_nodes_.push_back(name); }
  const StrList& output_nodes() const { return output_nodes_; }
  void set_output_nodes(StrList names) { output_nodes_ = std::move(names); }
  // Reference -> the node it stands for, for IR nodes that only pass a tensor on (gen_name).
  const std::map<std::string, std::string, std::less<>>& node_alias() const { return node_alias_; }
  void set_node_alias(std::map<std::string, std::string, std::less<>> alias) { node_alias_ = std::move(alias); }
  // The suffix of a variable's read reference ("/read"), which gen_name takes off.
  const std::string& node_name_read() const { return node_name_read_; }
  void set_node_name_read(std::string suffix);
  // Where the log of unsupported operations is written.
  const std::string& log_path() const { return log_path_; }
  void set_log_path(std::string path) { log_path_ = std::move(path); }
  // The conversion's budget for the values the import generates (core/budget.h), sized by the
  // constructor from the graph message and the weights.
  const std::shared_ptr<ValueBudget>& budget() const { return budget_; }
  // Names handed out for the extra nodes of a layer (IR node names are reserved).
  importer::NameRegistry& names() { return names_; }

  // Consulted first by translate: runs a plug-in's translator and returns true, or returns false.
  std::function<bool(const NodeDef&)> translator_override;
  // The SSD post-process builder the detection translator calls (a default is installed); it
  // gives the name of the node of the decoded boxes, which the outputs name.
  std::function<std::string(Irlift&, const std::string& boxes, const IntList& boxes_shape, const std::string& name,
                            const Tensor& anchors, const FloatList& scales)>
      ssd_output;
  // The decoded boxes of the detection post-process, once translated: an output.
  void set_ssd_boxes(std::string name) { ssd_boxes_ = std::move(name); }
  // The cuDNN GRU blob split the GRU translator calls (default: split_gru_blob).
  std::function<std::vector<std::pair<std::string, Tensor>>(const Tensor& blob, int64_t num_units,
                                                            int64_t in_units)>
      gru_split;

 private:
  void install_defaults();
  // Reserves the names the IR's "<w>/read" nodes stand for (w), which import_Identity gives them.
  void reserve_read_names();
  WeightMap weights_;
  bool weight_file_ = false;
  std::shared_ptr<Graph> graph_;
  StrList input_nodes_;
  StrList output_nodes_;
  std::map<std::string, std::string, std::less<>> node_alias_;
  std::string node_name_read_ = "/read";
  std::string log_path_;
  std::string ssd_boxes_;
  std::shared_ptr<ValueBudget> budget_;
  importer::NameRegistry names_;
  std::shared_ptr<GraphDef> ir_graph_;
  // The position in the IR graph of the first node of each name.
  KeyPositions ir_index_;
  // The operand references of the IR nodes, as they stand (read_as_operand); made when first asked.
  mutable std::unique_ptr<std::unordered_set<std::string_view>> operand_refs_;
  std::set<std::string, std::less<>> translated_;
  std::set<std::string, std::less<>> in_progress_;
  int depth_ = 0;
};

// The SSD box decoding the detection translator adds: the nodes <name>_... ending in
// <name>_corner_concat, [ymin, xmin, ymax, xmax] per anchor, whose name it gives (a fresh one where
// the model holds that name).
std::string gen_ssd_output(Irlift& ir, const std::string& boxes, const IntList& boxes_shape, const std::string& name,
                           const Tensor& anchors, const FloatList& scales);

}  // namespace oxa::mmdnn
