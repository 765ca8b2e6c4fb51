// Protolift: the ONNX importer. Parses an ONNX model (protobuf, read through Debian's libonnx
// messages), builds the tensor skeleton of its graph, cuts it to the requested input and output
// names, imports graph inputs, initialisers and nodes into the intermediate graph, converts the
// NCHW parts of the graph to NHWC and cleans the result.
//
// The generated ONNX messages stay out of this header (protobuf headers are heavy): only
// translators and the importer's own sources include "oxa/onnx/onnx_access.h".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/io_names.h"
#include "oxa/import/names.h"
#include "oxa/import/result.h"

namespace onnx {
class ModelProto;
class GraphProto;
class NodeProto;
class TensorProto;
}  // namespace onnx

namespace oxa {
class Rewriter;
}  // namespace oxa

namespace oxa::protolift {

using Bytes = std::vector<uint8_t>;

// onnx_type_map: ONNX element-type number -> element type (15 entries; STRING is Object).
std::optional<DType> onnx_type(int64_t code);
// The element type of an ONNX element-type number; KeyError of the number, with the note
// "<subject> ONNX element type <n>, which is not read", for a number without an entry (bfloat16
// among them).
DType element_type(int64_t code, const std::string& subject);
// The element-type numbers of onnx_type_map in the table's order.
std::span<const int64_t> onnx_type_codes();

// Turns an ONNX TensorProto into a tensor: raw_data when not empty (little-endian elements),
// else the typed list of its element type; reshaped to dims; without dims a scalar (rank 0) for
// one value, flat ([n]) for n.
// ValueError for an element type without an entry or without a typed list, a byte count that is
// no multiple of the element size, or an element count that does not match dims. With an `owner`
// that keeps `t` alive, aligned raw data is viewed in place (read-only) instead of copied.
Tensor decode_tensor(const ::onnx::TensorProto& t, std::shared_ptr<const void> owner = nullptr);

// The node of a value known at import time (an initialiser, a Constant, a value a translator
// computes): op "constant", the value's datatype, format "none", its shape as output_shape and
// the value under np_tensor, in that order.
NodeData constant_node(Tensor value);

// An ONNX node message held by its own (how the bindings hand one to a translator): parsed from
// its serialised bytes, ValueError when they do not decode.
class NodeMessage {
 public:
  explicit NodeMessage(std::string_view bytes);
  ~NodeMessage();
  const ::onnx::NodeProto& get() const { return *node_; }

 private:
  std::unique_ptr<::onnx::NodeProto> node_;
};
// The serialised bytes of a node message, and its op type.
std::string serialize_node(const ::onnx::NodeProto& node);
const std::string& node_op_type(const ::onnx::NodeProto& node);

class Protolift : public importer::IoNames {
 public:
  // Parses `bytes`. `source` names the file they came from (empty for bytes given in memory); a
  // model that does not decode is a ValueError naming it. `subgraph_names` is empty (no cut) or
  // a pair (cut input names, cut output names). `model_input_type` is the element type given to
  // the inputs of a cut subgraph (Int8 and UInt8 are kept, anything else gives Float32).
  // `input_format` is a value of the driver's option onnx_input_format, which its check
  // (driver::check_value) gives every class a user constructs: "none", "nchw" or "nhwc".
  Protolift(std::shared_ptr<const Bytes> bytes, std::string source = "",
            std::string input_format = "none", int64_t batch = 1,
            std::optional<IntList> default_shape = std::nullopt,
            const std::vector<std::vector<std::string>>& subgraph_names = {},
            DType model_input_type = DType::Float32);
  ~Protolift();
  Protolift(const Protolift&) = delete;
  Protolift& operator=(const Protolift&) = delete;

  // Reads a whole file (the importer kit's reading); FileNotFoundError when it cannot be opened.
  // A file of kLongRead bytes or more is announced first: "Reading the ONNX model '…' (898 MB); …".
  static constexpr std::uintmax_t kLongRead = std::uintmax_t{64} << 20;
  static std::shared_ptr<const Bytes> read_file(const std::string& path);

  using Result = importer::ImportResult;
  // The import in its fixed order: graph outputs, skeleton and cuts, inputs, initialisers,
  // nodes, the three node counts around clean_graph, set_batch.
  Result run();

  // ---- Steps of run, public so that tests and callers can run them one by one ----
  // Checks that every tensor has one definition, puts the model's nodes in the order they are
  // translated in (order_nodes), and builds the skeleton and the cuts.
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes();
  // The clean-up: every step of cleanup_steps() in order, the first of which plans the layouts
  // of the graph inputs and outputs (io_layouts). The steps read the graph and change it through
  // a rewriter alone (cleanup.h).
  void clean_graph();
  // Runs the clean-up step named `name` alone; KeyError when there is none.
  void run_cleanup_step(std::string_view name);
  // The first unknown extent (-1) of every output_shape, and of every begin and end list, becomes
  // `batch`.
  void set_batch();

  // ---- Dispatch ----
  // A translator defined outside the core first (translator_override), then the table, then
  // import_unknown. An error escaping a built-in translator gains the node and its op type.
  void dispatch(const ::onnx::NodeProto& node);
  // Prints "Unsupported Op Type: <op_type>"; adds nothing.
  void import_unknown(const ::onnx::NodeProto& node);

  // ---- Shared element-wise translators ----
  void import_unary(const ::onnx::NodeProto& node, const std::string& op);
  void import_binary(const ::onnx::NodeProto& node, const std::string& op);
  // numpy's broadcast shape of two operand shapes (-1 is unknown; against n > 1 it gives n).
  // ValueError when they cannot broadcast.
  static IntList calc_binary_shape(const IntList& x, const IntList& y);

  // ---- Services for translators ----
  // The node's attributes by name (a later one of the same name replacing an earlier one): int
  // from i, float from f, text from s (UTF-8), int and float lists, a tensor from t (decoded),
  // text lists from strings. Read them through importer::AttrReader.
  static NodeData attributes(const ::onnx::NodeProto& node);
  // The producer node of input k (KeyError naming the tensor when it is no node; ValueError
  // when the node has no input k).
  const NodeData& operand(const ::onnx::NodeProto& node, int k) const;
  // The value of input k, a parameter operand (target shape, axes, …) read at import time:
  // the np_tensor of its node. ValueError naming the tensor when it has none.
  const Tensor& parameter(const ::onnx::NodeProto& node, int k) const;
  const std::string& input_name(const ::onnx::NodeProto& node, int k) const;
  const std::string& output_name(const ::onnx::NodeProto& node, int k = 0) const;
  // The ONNX graph message, its nodes in the order they are translated in once
  // generate_import_graph has run (order_nodes), and the node the model lists k-th
  // (bounds-checked), which is onnx_graph.node[k] of the Python class, whatever the order.
  const ::onnx::GraphProto& onnx_graph() const;
  int64_t onnx_node_count() const;
  const ::onnx::NodeProto& onnx_node(int64_t k) const;

  // Consulted by dispatch before the table: runs a translator defined outside the core (a
  // method of a Python subclass) and returns true, or returns false to use the table.
  std::function<bool(const ::onnx::NodeProto&)> translator_override;

  // The oldest and the newest version of the default operator set whose meanings the translators
  // know; a model of another version is read by the nearer one, after a warning.
  static constexpr int64_t kOldestOpset = 7, kNewestOpset = 18;

  // ---- State ----
  // The version of the default operator set (domain "" or "ai.onnx") the model imports, which
  // decides what its operators mean; a model that imports none is read by kNewestOpset.
  int64_t opset() const { return opset_; }
  // The graph the import builds. Its input and output names, and the cut's, are those of
  // importer::IoNames.
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  // The tensor skeleton generate_import_graph makes: what the import takes of the model.
  const std::shared_ptr<Graph>& import_graph() const { return import_graph_; }
  const std::string& input_format() const { return input_format_; }
  // Whether tensor `name` is an input of the input cut, where the cut is made.
  bool cut_input(std::string_view name) const;
  // The graph inputs whose open dimensions default_shape filled (the driver's note on a failure).
  const StrList& defaulted_inputs() const { return defaulted_inputs_; }
  void set_defaulted_inputs(StrList names) { defaulted_inputs_ = std::move(names); }
  // The graph inputs that leave only their batch open, which takes the importer's batch (the
  // driver's line on a default_shape that does nothing).
  const StrList& open_batch_inputs() const { return open_batch_inputs_; }
  // The shape the model gives `tensor` (among its graph's value_info, outputs and inputs), every
  // extent known but the batch, which takes the importer's; nullopt where it gives none. The
  // driver's note suggests it for a cut input.
  std::optional<IntList> declared_shape(const std::string& tensor) const;
  // The node counts run prints: of the ONNX graph, imported, cleaned.
  int64_t onnx_nodes() const { return onnx_nodes_; }
  int64_t orig_nodes() const { return orig_nodes_; }
  int64_t opt_nodes() const { return opt_nodes_; }
  int64_t batch() const { return batch_; }
  const IntList& default_shape() const { return default_shape_; }
  DType model_input_type() const { return model_input_type_; }
  // Every tensor name of the model, so that names a translator or a pass makes up never meet
  // one (fresh names come from here).
  importer::NameRegistry& names() { return names_; }
  // The layout in which the converted file takes each graph input and gives each 4-D graph
  // output, by the rule docs/usage.md states: a permutation p of the model's axes (the file's
  // axis k is the model's axis p[k]). The layout passes make the file so; a name without an entry
  // (a graph built by hand) is left as they make it.
  const std::map<std::string, IntList>& io_layouts() const { return io_layouts_; }
  // The conversion's budget for the values the import computes (core/budget.h), sized from the
  // model's bytes.
  const std::shared_ptr<ValueBudget>& budget() const { return budget_; }
  // A rewriter over the graph and its outputs, for a translator that changes nodes it has made.
  Rewriter rewriter();
  // The readings QLinear operators made of codes that held no quantisation of their own when the
  // first of them read them (quantised_reading): its node, the codes, the quantisation it declares
  // for them, and (`via`) the re-reading it reads instead where it met the quantisation an earlier
  // claim gave them. The first claim gives the codes its quantisation, for the translators that
  // look at what they read; every reading is recorded, and carry_codes decides from all of them
  // what the codes hold (codes that enter the graph take their first reader's, which need not be
  // the first claim).
  struct Claim {
    std::string reader, codes;
    Quantisation want;
    std::string via;
  };
  const std::vector<Claim>& claims() const { return claims_; }
  void claim(Claim c) {
    claimed_.insert(c.codes);
    claims_.push_back(std::move(c));
  }
  // Whether the quantisation codes `name` hold is a claim's.
  bool claimed(const std::string& name) const { return claimed_.count(name) > 0; }
  // The model's node behind node `name` of the graph, for messages: the ONNX node whose result it
  // computes or stands for, named by its first output (as the graph names a node), and its op
  // type. Taken back to it are the names made up for a node (model_node's suffixes), the name of
  // an output a node took in the clean-up (a transpose pair that cancels hands its output's name
  // to what it read) and a later result of a node of several (the part of a Split a slice
  // computes). The op type is empty where no node of the model gives the name (a graph input, an
  // initialiser, a node made up for none).
  struct ModelNode {
    std::string name;
    std::string op_type;
  };
  ModelNode model_node_of(const std::string& name) const;

 private:
  // The clean-up's context reads and changes the state above (cleanup.h).
  friend struct Cleanup;

  // Puts the graph message's nodes in the order the import translates them in: depth first from
  // the graph outputs (importer::depth_first_order), the nodes that reach none after, from those
  // whose results nothing reads, by the name of their first result. A function of the graph
  // alone, so that every step that goes over the nodes (translation, the layout plan, the codes
  // rule) goes in one order whatever order the model lists them in. Once. Records the nodes that
  // the order listed puts before a tensor they read (order_faults_).
  void order_nodes();
  // What node `node` is to the cut: whether the import takes it (one of its results is in the
  // skeleton), and of its results those that are inputs of an input cut (cut_outputs) and whether
  // it computes others (computes_more). One that computes cut inputs alone stands for them and is
  // not translated.
  struct CutRole {
    bool kept = false;
    StrList cut_outputs;
    bool computes_more = false;
    bool translated() const { return kept && (cut_outputs.empty() || computes_more); }
  };
  CutRole cut_role(const ::onnx::NodeProto& node) const;

  int64_t opset_ = kNewestOpset;
  std::shared_ptr<Graph> graph_;
  std::shared_ptr<Graph> import_graph_;
  std::string input_format_;
  int64_t onnx_nodes_ = 0;
  int64_t orig_nodes_ = 0;
  int64_t opt_nodes_ = 0;
  int64_t batch_;
  IntList default_shape_;
  StrList defaulted_inputs_;
  StrList open_batch_inputs_;
  DType model_input_type_;
  importer::NameRegistry names_;
  std::map<std::string, IntList> io_layouts_;
  std::shared_ptr<ValueBudget> budget_;
  std::vector<Claim> claims_;
  std::unordered_set<std::string> claimed_;
  // Node -> the name it had before it took an output's name in the clean-up (model_node_of).
  std::unordered_map<std::string, std::string> former_names_;
  // The model's nodes by the tensors they compute (indices into the graph's nodes), built by the
  // first model_node_of.
  mutable std::unordered_map<std::string_view, int> computed_by_;
  // The place in the graph message of the node the model lists k-th, once order_nodes has run.
  std::vector<int> position_;
  // Whether the input cut was made (every cut input name is a tensor of the model): only then do
  // import_constants and import_nodes turn the initialisers and nodes it names into inputs.
  bool input_cut_ = false;
  // Each node, in the order listed, that reads a tensor which it or a node listed after it
  // computes, with the first such operand and that node (listed places): import_nodes refuses
  // the first the import translates.
  struct OrderFault {
    int node;
    std::string tensor;
    int producer;
  };
  std::vector<OrderFault> order_faults_;
  // Shared with the constants that view its raw data.
  std::shared_ptr<::onnx::ModelProto> model_;
  // What the model was read from, for messages: the path in quotes, or "the bytes given".
  std::string source_;
};

// The clean-up steps, in the order clean_graph runs them (cleanup_steps.cc).
struct Cleanup;
std::span<const importer::CleanupStep<Cleanup>> cleanup_steps();

// The translator table: ONNX op type (as the model spells it) -> translator.
using Translator = void (*)(Protolift&, const ::onnx::NodeProto&);
// Every row, in a fixed order.
const std::vector<std::pair<std::string, Translator>>& translator_rows();

}  // namespace oxa::protolift
