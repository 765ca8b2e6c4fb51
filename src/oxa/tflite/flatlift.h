// Flatlift: the TFLite importer. Reads a TFLite model (FlatBuffers) from its bytes, builds the
// tensor skeleton of the first subgraph, cuts it to the requested input and output names, imports
// graph inputs, constants and operators into the intermediate graph and cleans the result.
//
// The generated TFLite accessors stay out of this header (they are large): translators include
// "oxa/tflite/tflite_access.h", which brings them in together with the options helper.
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

#include "oxa/core/graph.h"
#include "oxa/core/model_bytes.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/import/io_names.h"
#include "oxa/import/model_file.h"
#include "oxa/import/names.h"
#include "oxa/import/result.h"

namespace tflite {
struct Model;
struct SubGraph;
struct Operator;
struct Tensor;
struct QuantizationParameters;
}  // namespace tflite

namespace oxa::tfl {

using importer::Bytes;
// The importer kit's fold guard, used throughout the translators.
using importer::kMaxValueBytes;
using importer::value_fits;

// tflite_type_map: TFLite tensor-type code -> element type (codes 0..10; STRING is Object).
std::optional<DType> tflite_type(int64_t code);
// activation_map: fused-activation code -> activation name (0, 1, 3, 4).
std::optional<std::string> activation_name(int64_t code);
// The highest builtin operator code that has a translator or a report-only stub.
inline constexpr int64_t kLastBuiltinCode = 126;

// Tensor index -> the node that carries the tensor, for the tensors imported so far, beside the
// tensors' own node names. One slot per tensor of the subgraph (a lookup is an index, not a
// search), visited in index order. A tensor is nearly always carried by the node of its own name:
// such an entry is a mark beside that name rather than a second copy of it, and only the other
// entries keep a name of their own.
class TensorMap {
 public:
  // The node names of the tensors (one per tensor of the subgraph; Flatlift::name_tensors fills
  // them before anything is entered, and they do not change afterwards: the importer's name
  // index refers to them where they are).
  const std::vector<std::string>& tensor_names() const { return names_; }
  // Room for the tensors 0 .. count - 1 (more are added as needed).
  void resize(std::size_t count) { state_.resize(count, kAbsent); }
  // nullptr when the tensor has no node. The name stays valid until the tensor's entry changes.
  const std::string* find(int64_t index) const {
    if (index < 0 || index >= slots()) return nullptr;
    switch (state_[static_cast<std::size_t>(index)]) {
      case kOwnName: return &names_[static_cast<std::size_t>(index)];
      case kOther: return &others_.find(index)->second;
      default: return nullptr;
    }
  }
  bool contains(int64_t index) const { return find(index) != nullptr; }
  // The node of `g` that carries the tensor named `name`: its own node, or the node of the
  // operand a translator passed it through as (a dilated convolution's BATCH_TO_SPACE_ND).
  // nullptr when none does.
  const std::string* carrier(std::string_view name, const Graph& g) const;
  // Enters the tensor (a second entry replaces the first). ValueError for a negative index.
  void set(int64_t index, const std::string& node);
  // The number of slots: every entered index is below it.
  int64_t slots() const { return static_cast<int64_t>(state_.size()); }

 private:
  friend class Flatlift;  // fills the names once, in name_tensors
  std::vector<std::string>& tensor_names() { return names_; }

  enum : uint8_t { kAbsent, kOwnName, kOther };
  std::vector<std::string> names_;
  std::vector<uint8_t> state_;
  std::unordered_map<int64_t, std::string> others_;
};

class Flatlift : public importer::IoNames {
 public:
  // Parses `bytes` (kept alive for the life of the importer and of every constant that views
  // them). The whole buffer passes the FlatBuffers verifier first; a buffer that fails it, or a
  // model without subgraphs, is a ValueError. `subgraph_names` is empty (no cut) or a pair
  // (cut input names, cut output names); one entry only is an IndexError.
  Flatlift(std::shared_ptr<const ModelBytes> bytes, std::string input_format = "none", int64_t batch = 1,
           const std::vector<std::vector<std::string>>& subgraph_names = {});
  Flatlift(std::shared_ptr<const Bytes> bytes, std::string input_format = "none", int64_t batch = 1,
           const std::vector<std::vector<std::string>>& subgraph_names = {});
  // The bytes of a model file (the importer kit's map_model_file); FileNotFoundError when it
  // cannot be opened.
  static std::shared_ptr<const ModelBytes> read_file(const std::string& path);
  // The name index holds the tensor names of tensor_map where they are: an importer stays where
  // it was made.
  Flatlift(const Flatlift&) = delete;
  Flatlift& operator=(const Flatlift&) = delete;

  using Result = importer::ImportResult;
  // generate_import_graph, import_inputs, import_constants, import_operations, clean_graph.
  Result run();

  // Steps of run, public so that tests and callers can run them one by one.
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_operations();
  // The clean-up: every step of cleanup_steps() in order (cleanup.cc). The steps read the graph
  // and change it through a rewriter alone.
  void clean_graph();
  // Runs the clean-up step named `name` alone; KeyError when there is none.
  void run_cleanup_step(std::string_view name);
  // Offered to callers, run by no step: the cut input names become graph inputs (the clean-up
  // step make_graph_inputs) and the cut output names the graph outputs, on the finished graph (a
  // warning, and nothing changes, when one is no node).
  void find_subgraph();
  // Fills opcode_dict from the model's operator-code table (done by the constructor).
  void gen_opcode_dict();

  // The broadcast shape of two operand shapes (numpy's rule; a negative extent is unknown and
  // stays -1 unless the other operand fixes it). ValueError naming `node` when they cannot
  // broadcast.
  static IntList calc_binary_shape(const IntList& x, const IntList& y, std::string_view node = "");

  // Calls the translator of the operator's name (or import_unknown); an error escaping it gains
  // "while importing node 'x' (OP)".
  void dispatch(const ::tflite::Operator& op);
  // Prints op_not_supported_message with the operator's name.
  void report_unsupported(const ::tflite::Operator& op);
  void import_unknown(const ::tflite::Operator& op) { report_unsupported(op); }

  // ---- Services for translators. Every index is bounds-checked (ValueError). ----
  int64_t operator_count() const;
  const ::tflite::Operator& operator_at(int64_t i) const;
  // The operator stored at byte offset `pos` of the model buffer (what a Python accessor's
  // position gives); ValueError when none is.
  const ::tflite::Operator& operator_at_offset(int64_t pos) const;
  int64_t tensor_count() const;
  const ::tflite::Tensor& tensor(int64_t index) const;
  // The node name of a tensor: its name, made unique when two tensors share one.
  const std::string& tensor_name(int64_t index) const;
  // The operator's builtin name from opcode_dict (KeyError for an unknown index).
  const std::string& op_name(const ::tflite::Operator& op) const;
  // Raw operand / result tensor indices (-1 marks an omitted optional operand).
  std::vector<int64_t> op_inputs(const ::tflite::Operator& op) const;
  std::vector<int64_t> op_outputs(const ::tflite::Operator& op) const;
  // The node names of the tensors at `indices`, omitted operands (-1) left out.
  std::vector<std::string> tensor_names_of(const std::vector<int64_t>& indices) const;
  // Whether operand k is given (present with an index of 0 or more).
  bool has_input(const ::tflite::Operator& op, int64_t k) const;
  // Tensor index of operand k / result j; ValueError when absent or -1.
  int64_t input_index(const ::tflite::Operator& op, int64_t k) const;
  int64_t output_index(const ::tflite::Operator& op, int64_t j) const;
  // The node carrying operand k (tensor_map lookup). KeyError when it has none, naming the
  // operand tensor and the operator that produces it (not converted), if any.
  const std::string& operand_node(const ::tflite::Operator& op, int64_t k) const;
  // Element type of a tensor (KeyError for a type code outside tflite_type_map).
  DType tensor_dtype(int64_t index) const;
  // The tensor's stored shape ([] when it has none).
  IntList tensor_shape(int64_t index) const;
  bool tensor_has_shape(int64_t index) const;
  // Sets quant_scale, zero_point and quant_axis when the tensor has non-empty scale and
  // zero-point vectors.
  void set_quantization(NodeData& data, int64_t index) const;
  // Whether set_quantization gives the tensor's node quantisation keys.
  bool has_quantization(const ::tflite::Tensor& t) const;
  // The keys a node of the tensor gains after its translator lays it out: the quantisation keys,
  // and the memory block the exporter's plan gives every node that takes memory. A translator
  // that reserves its keys reserves these too, so that the map is not laid out again for them.
  std::size_t keys_to_come(int64_t index) const;
  // tensor_dtype, set_quantization and keys_to_come on tensor `index` already found (t is
  // tensor(index)), for steps that look each tensor up once.
  DType tensor_dtype(const ::tflite::Tensor& t, int64_t index) const;
  void set_quantization(NodeData& data, const ::tflite::Tensor& t) const { set_quantization(data, t, true); }
  // set_quantization without the check that several scales run along a dimension of the tensor's
  // extent (its scales and zero points still checked): what a tensor that becomes no layer
  // declares (a space-to-batch result that a dilated convolution folds away, which then reads
  // the codes of the space-to-batch input as they are).
  void set_declared_quantization(NodeData& data, int64_t index) const;
  std::size_t keys_to_come(const ::tflite::Tensor& t) const;
  // The activation name for a fused-activation code: the entry of activation_map, or
  // "relu_n1_to_1" for RELU_N1_TO_1 (2), which no layer of the file applies itself
  // (expand_activations writes it with typed layers after every operator). Any other code prints
  // fuse_act_warning_message and gives "linear" (SIGN_BIT, 5, which TFLite's kernels apply as no
  // activation).
  std::string fused_activation(int64_t code) const;
  // Enters a produced tensor in tensor_map.
  void enter(int64_t tensor_index, const std::string& node) { tensor_map_.set(tensor_index, node); }
  // The bytes of the model.
  const std::shared_ptr<const ModelBytes>& bytes() const { return bytes_; }
  // The tensor skeleton generate_import_graph makes: a node per tensor (the graph inputs first),
  // an edge from each operand of an operator to each of its results, cut to the requested input
  // and output names. The import steps and the cuts need no graph (the tensors kept are marked
  // by index), so it is built on the first call here; empty before generate_import_graph.
  const std::shared_ptr<Graph>& import_graph();
  // Whether the skeleton holds tensor `index` (a lookup of its name once the graph is built).
  bool in_skeleton(int64_t index) const;
  // Whether import_operations translates the operator: one of its results is in the skeleton.
  bool selected(const ::tflite::Operator& op) const;
  // An operand slot that reads a tensor: the operator's position in the operator table and the
  // slot.
  struct Use {
    int32_t op;
    int32_t slot;
  };
  // The slots that read tensor `index`, of the operators import_operations translates, in the
  // order it translates them. The index behind it is built on the first call, from the skeleton
  // as it is then (after generate_import_graph).
  std::span<const Use> readers_of(int64_t index);

  // Consulted by dispatch before the table: runs a translator defined outside the core (a
  // method of a Python subclass) and returns true, or returns false to use the table.
  std::function<bool(const ::tflite::Operator&, const std::string& name)> translator_override;

  // ---- State ----
  const ::tflite::Model* tflite_model() const { return tflite_model_; }
  const ::tflite::SubGraph* tflite_graph() const { return tflite_graph_; }
  // The graph the import builds. Its input and output names, and the cut's, are those of
  // importer::IoNames.
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::string& input_format() const { return input_format_; }
  int64_t batch() const { return batch_; }
  // Operator-code index -> builtin name (gen_opcode_dict).
  const std::map<int64_t, std::string>& opcode_dict() const { return opcode_dict_; }
  // Tensor index -> the node that carries it (enter).
  const TensorMap& tensor_map() const { return tensor_map_; }
  // The model's tensor names (as imported) and the names translators generated: a generated
  // name must meet neither.
  importer::NameRegistry& names() { return names_; }
  const importer::NameRegistry& names() const { return names_; }
  // `conv` nodes made from a depthwise convolution of a one-channel input. They are the ordinary
  // convolutions they compute (groups 1, M outputs): clean_filters turns their filter
  // [1, H, W, M] into [H, W, 1, M].
  const std::unordered_set<std::string>& single_channel_depthwise() const { return single_channel_depthwise_; }
  void add_single_channel_depthwise(const std::string& node) { single_channel_depthwise_.insert(node); }
  // The reshapes that give a PACK's operand its unit axis, by operand and shape (key: the operand's
  // name, a NUL, the shape's text), so that every PACK of that operand and shape reads the one
  // made first, found without trying names.
  std::unordered_map<std::string, std::string>& unit_reshapes() { return unit_reshapes_; }
  // The printed messages, templates with one slot (fill); a caller may set its own.
  const std::string& calc_warning_message() const { return calc_warning_message_; }
  void set_calc_warning_message(std::string text) { calc_warning_message_ = std::move(text); }
  const std::string& fuse_act_warning_message() const { return fuse_act_warning_message_; }
  void set_fuse_act_warning_message(std::string text) { fuse_act_warning_message_ = std::move(text); }
  const std::string& calc_not_implemented_message() const { return calc_not_implemented_message_; }
  void set_calc_not_implemented_message(std::string text) { calc_not_implemented_message_ = std::move(text); }
  const std::string& op_not_supported_message() const { return op_not_supported_message_; }
  void set_op_not_supported_message(std::string text) { op_not_supported_message_ = std::move(text); }
  // The conversion's budget for the values the import computes or generates (core/budget.h),
  // sized from the model by the constructor.
  const std::shared_ptr<ValueBudget>& budget() const { return budget_; }

 private:
  void name_tensors();
  // ValueError naming the tensor for quantisation parameters that mean nothing: a scale that is
  // not a positive finite number, a zero point beyond 32 bits, as many zero points as neither
  // the scales nor one, or several scales that do not run along a dimension of that extent.
  // `fit` false: the last of these left out.
  void check_quantization(const ::tflite::Tensor& t, const ::tflite::QuantizationParameters& q, bool fit) const;
  void set_quantization(NodeData& data, const ::tflite::Tensor& t, bool fit) const;
  // Steps of generate_import_graph. The operator that writes each tensor (-1 for none), after
  // refusing a tensor written twice or read before it is written, a graph input or a constant
  // that is written, and an output index out of range.
  std::vector<int64_t> tensor_writers() const;
  // KeyError for an operator code without an entry, ValueError for an operand index out of range.
  void check_operators() const;
  // order_, from the writers of the tensors (tensor_writers).
  void order_operators(const std::vector<int64_t>& writer);
  // ValueError when the subgraph has no tensor `index`.
  void check_tensor_index(int64_t index) const;
  // The indices of the skeleton's tensors of a cut's names (`side`: "input" or "output"); empty,
  // after the warning that this side is left uncut, when one is not in the skeleton.
  std::vector<int64_t> cut_indices(const StrList& names, std::string_view side) const;
  // Per tensor: whether one of `targets` can be reached from it in the skeleton (the targets
  // included), walking from a tensor to the operands of its writer, each operator once.
  std::vector<char> upstream_of(const std::vector<int64_t>& targets, const std::vector<int64_t>& writer) const;
  // The output cut, then the input cut, on skeleton_kept_ (each a warning when a name is missing).
  void cut_to_outputs(const std::vector<int64_t>& writer);
  void cut_to_inputs(const std::vector<int64_t>& writer);
  // Adds the skeleton's nodes and edges (those of the tensors kept) to `g`.
  void fill_skeleton(Graph& g) const;
  bool has_data(int64_t tensor_index) const;
  // has_data on a tensor already found (import_constants looks each one up once).
  bool has_data(const ::tflite::Tensor& t, int64_t tensor_index) const;
  // A node for a graph input or cut input: op "external", datatype, shape, quantisation.
  NodeData external_node(int64_t index) const;
  // A cut input that the translation of its operator computed (the operator computes other
  // results the part after the cut reads), or a constant: its node becomes an input at once,
  // before a reader folds the value computed for it (cleanup.cc).
  void make_cut_input(int64_t index);
  // The cut input names, where the input cut was made (else none: the inputs stay the model's).
  std::unordered_set<std::string_view> cut_inputs() const;

  // The clean-up's context reads and changes the state above (cleanup.cc).
  friend struct Cleanup;

  const ::tflite::Model* tflite_model_ = nullptr;
  const ::tflite::SubGraph* tflite_graph_ = nullptr;
  std::shared_ptr<Graph> graph_;
  std::string input_format_;
  int64_t batch_;
  std::map<int64_t, std::string> opcode_dict_;
  TensorMap tensor_map_;
  importer::NameRegistry names_;
  std::unordered_set<std::string> single_channel_depthwise_;
  std::unordered_map<std::string, std::string> unit_reshapes_;
  std::string calc_warning_message_;
  std::string fuse_act_warning_message_;
  std::string calc_not_implemented_message_;
  std::string op_not_supported_message_;
  std::shared_ptr<ValueBudget> budget_;
  // The quantisation made from each table of the model, once (set_quantization).
  mutable FileTables quant_tables_;
  std::shared_ptr<const ModelBytes> bytes_;
  // See import_graph: null until built or asked for. skeleton_kept_ marks the tensors of the
  // skeleton by index (empty before generate_import_graph); a graph handed out is what
  // in_skeleton reads, so that a caller's change to it counts.
  std::shared_ptr<Graph> import_graph_;
  std::vector<char> skeleton_kept_;
  // The operators in the order the import translates them in, from the graph alone (whatever the
  // order of the model's operator table): each after the operators that write its operands, of
  // those ready the one whose first result has the lowest tensor index first, the order in which
  // converters write a model. Empty before generate_import_graph.
  std::vector<int64_t> order_;
  // readers_of: the uses of tensor t are reader_uses_[reader_start_[t] .. reader_start_[t + 1]);
  // both empty until the first call.
  std::vector<int64_t> reader_start_;
  std::vector<Use> reader_uses_;
  // Whether the input cut was made (every cut input name is a tensor the output cut kept): only
  // then do import_constants and import_operations turn the constants and operators that write
  // cut inputs into graph inputs.
  bool input_cut_ = false;
};

// The clean-up steps, in the order clean_graph runs them (cleanup.cc).
struct Cleanup;
std::span<const importer::CleanupStep<Cleanup>> cleanup_steps();

}  // namespace oxa::tfl
