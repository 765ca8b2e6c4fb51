// Textlift: the NNEF importer. Loads an NNEF model (a directory with graph.nnef and its tensor
// files, or the document alone) through the reader of document.h, turns every operation into
// nodes of the intermediate graph through a translator (a plug-in's, its own, or the
// unsupported-operation fallback) and converts the finished graph from NCHW to NHWC.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/import/attrs.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/names.h"
#include "oxa/import/result.h"
#include "oxa/nnef/document.h"

namespace oxa::nnef {

class Textlift;

// A plug-in object (made by a plug-in module's Textlift factory).
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The model path to load instead of `path`; nullopt when the plug-in offers no process_graph.
  virtual std::optional<std::string> process_graph(const std::string& path) { return std::nullopt; }
  // Runs the plug-in's translator for the operation and returns true, or returns false when it
  // offers none (import_<name>).
  virtual bool translate(const Operation& op) { return false; }
};

using Translator = void (*)(Textlift&, const Operation&);

class Textlift {
 public:
  // Runs the plug-ins' process_graph in order (each gets the previous result), writes the path
  // with forward slashes, loads and checks the model. FileNotFoundError "Could not find input
  // model." when nothing is at the path; ValueError "failed to open <path>: <reason>" when it
  // cannot be read. `setup_logger` gives the log location quoted by import_unknown.
  // `nnef_format` is a value of the driver's option nnef_format, which its check
  // (driver::check_value) gives every class a user constructs: "nchw", or "nhwc".
  Textlift(std::string input_model, std::string nnef_format,
           std::vector<std::shared_ptr<Plugin>> user_ops = {},
           const std::function<std::string()>& setup_logger = {});

  using Result = importer::ImportResult;
  Result run() { return create_nodes(); }
  // Dispatches every operation in document order, runs convert_operations, sets the labels and
  // prints "Model imported successfully".
  Result create_nodes();
  // Plug-in, else the own translator, else import_unknown. An error from an own translator gains
  // " while importing node 'x' (op)"; a plug-in's passes unchanged.
  void dispatch(const Operation& op);

  // ---- Operand lookup ----
  // The operation's operand `param` (KeyError when it has none).
  static const NValue& operand(const Operation& op, std::string_view param);
  // The name of identifier operand `param` (TypeError for a literal).
  static const std::string& operand_name(const Operation& op, std::string_view param);
  // The identifier of result `name` (KeyError when absent, TypeError when it is a list).
  static const std::string& result_name(const Operation& op, std::string_view name);
  // The identifiers of list result `name`.
  static StrList result_names(const Operation& op, std::string_view name);

  // ---- Shared pieces of the translators ----
  // The shape-check protocol: adds `node` without attributes (a node of that name keeps its
  // attributes), an edge from each of `operands` that is a node, and throws ShapePropagationError
  // for `node` whose reason is `message`.
  [[noreturn]] void shape_failure(const std::string& node, const StrList& operands, const std::string& message);
  // The output shape of a two-operand element-wise node: the operands' broadcast shape (aligned
  // at dimension 0, the shorter padded with trailing 1s, per dimension the extent that is not 1).
  // Operands that do not broadcast: shape_failure for node_name with edges from x_name and y_name
  // and the message "Binary operands could not be broadcast together with shapes [..], [..]".
  IntList calc_binary_output(const std::string& node_name, const NodeData& x, const NodeData& y,
                             const std::string& x_name, const std::string& y_name);
  // The check and the shape alone: AssertionError with the message above.
  static IntList define_elementwise_binary_output_shape(const NodeData& x, const NodeData& y);
  // A free name for a node a translator adds beside the document's (usually the operation's
  // result plus a suffix): `hint`, or hint_1, hint_2, … when the document uses it for a tensor of
  // its own or a node holds it.
  std::string fresh_name(const std::string& hint) { return names_.fresh(*graph_, hint); }
  // The name of a tensor operand; a literal first becomes a one-entry constant named after
  // `literal_name` (float64 for a number, int32 for an integer of an integer result, bool for a
  // logical).
  std::string operand_or_literal(const Operation& op, std::string_view param, const std::string& literal_name);
  // ValueError "<op> '<node>' cannot be converted: <why>", for an operation whose meaning the
  // written file cannot hold.
  [[noreturn]] static void cannot_convert(const Operation& op, const std::string& node, const std::string& why);
  // How many operations of the document read the tensor `name`.
  int64_t readers(const std::string& name) const;
  bool is_output(const std::string& name) const;
  // Whether a graph output is computed from the tensor `name` (or is it).
  bool feeds_output(const std::string& name);

  // ---- Sliding windows ----
  // The window attributes of an operation with their defaults: bias (a tensor name, a literal
  // other than 0, else 0.0), border "constant", dilation and stride `length` ones when absent or
  // empty, groups 1, normalize false, padding [] (automatic).
  struct Window {
    Value bias = 0.0;
    std::string border;
    IntList dilation;
    int64_t groups = 1;
    bool normalize = false;
    IntPairList padding;
    IntList stride;
  };
  static Window get_sliding_window_attribs(const Operation& op, int64_t length, const std::string& node);
  // With a filter, its rank must equal the input's and its extents be positive, and padding,
  // stride and dilation cover the spatial dimensions; without one, every dimension. Empty lists
  // pass. A failure follows shape_failure with the edge from input_name.
  void sliding_window_error_check(const IntList& output_shape, const IntPairList& padding, const IntList& stride,
                                  const IntList& dilation, const std::string& node_name, const std::string& input_name,
                                  const IntList* conv_filter = nullptr);
  void sample_error_check(const IntList& output_shape, const IntList& input_shape, const std::string& node_name,
                          const std::string& input_name);

  // ---- Translators that are not rows of the table ----
  void import_conv(const Operation& op, bool is_box = false);
  void import_pool(const Operation& op, const std::string& op_name);
  void import_unknown(const Operation& op);
  void import_unary(const Operation& op, const std::string& op_name);
  void import_binary(const Operation& op, const std::string& op_name);
  void import_reduce(const Operation& op, const std::string& op_name);

  // ---- Layout ----
  // The clean-up: every step of cleanup_steps() in order (the layout pass of layout.cc), which
  // reads the graph and changes it through a rewriter alone.
  void convert_operations();
  // Converts the convolution `node` (a map of the caller's) and, in the graph, its filter.
  void convert_conv(NodeData& node);
  static void convert_variable(NodeData& node);
  // What those two change, computed before anything changes: the keys to set on the node (and
  // on the convolution's filter, a node of `g`); empty when nothing changes.
  static NodeData variable_keys(const NodeData& node);
  struct ConvKeys {
    NodeData conv, filter;
  };
  static ConvKeys conv_keys(const Graph& g, const NodeData& node);
  // The same for the filter `filter` in the document's layout, read by `node` over `input`.
  static ConvKeys conv_keys(const NodeData& filter, const NodeData& input, const NodeData& node);
  static IntList convert_format(const IntList& list, std::string in_format = "nhwc", std::string out_format = "nchw");

  // ---- Utilities for callers holding an importer ----
  // Renames the graph inputs to "input" (or input1, input2, …) and the outputs to "output" (or
  // output1, …), printing one line per output when there are several; returns both maps.
  std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::pair<std::string, std::string>>>
  relabel_input_output();
  // Puts a transpose from NHWC to NCHW in front of a reshape that reads a 4-D tensor.
  void matmul_transpose(const std::string& reshape_name);

  // ---- State ----
  const std::vector<std::shared_ptr<Plugin>>& user_ops() const { return user_ops_; }
  // Whether the model's variables were read from tensor files (false for a document alone).
  bool with_weights() const { return with_weights_; }
  // The parsed document.
  const Document& document() const { return document_; }
  // The graph the import builds.
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::string& nnef_format() const { return nnef_format_; }
  // The labels relabel_input_output gave the graph inputs and outputs (none before it runs).
  const std::optional<StrList>& input_labels() const { return input_labels_; }
  const std::optional<StrList>& output_labels() const { return output_labels_; }
  // Where the log of unsupported operations is written (the setup_logger the constructor got).
  const std::string& log_path() const { return log_path_; }
  // Seed of the random values of variables loaded without tensor data.
  uint64_t random_seed() const { return random_seed_; }
  // The conversion's budget for the values the import generates (core/budget.h), sized by the
  // constructor from the model's files.
  const std::shared_ptr<ValueBudget>& budget() const { return budget_; }

 private:
  // The clean-up's context changes the graph and the document's outputs (layout.cc).
  friend struct Cleanup;

  std::vector<std::shared_ptr<Plugin>> user_ops_;
  bool with_weights_ = false;
  Document document_;
  std::shared_ptr<Graph> graph_;
  std::string nnef_format_;
  std::optional<StrList> input_labels_;
  std::optional<StrList> output_labels_;
  std::string log_path_;
  uint64_t random_seed_ = 0;
  std::shared_ptr<ValueBudget> budget_;
  importer::NameRegistry names_;
  std::unordered_map<std::string, int64_t> readers_;
  std::optional<std::unordered_set<std::string>> feeding_;  // feeds_output, made at its first use
  // The stand-ins of operations left out that no output needs (they keep their input's shape).
  std::unordered_set<std::string> dangling_;
};

// The clean-up steps, in the order convert_operations runs them (layout.cc).
struct Cleanup;
std::span<const importer::CleanupStep<Cleanup>> cleanup_steps();
// The operators outside the vocabulary that a plug-in may make nodes of, each with the op whose
// layout row they share (layout.cc); a test holds them to the vocabulary and the translator table.
std::span<const std::pair<std::string_view, std::string_view>> layout_aliases();

// An operation's attributes as node values, read through the kit's checked readers (errors name
// the result node, the operation and the attribute).
struct OpAttrs {
  OpAttrs(const Operation& op, const std::string& node);
  NodeData data;
  importer::AttrReader read;
  IntPairList pairs(std::string_view key) const;
  bool flag(std::string_view key) const;
};

// Conversions of document values to node values: an Integer to int64, a Scalar to double, a
// Logical to bool, a String or Identifier to a string, an array of integers to an int list, of
// numbers to a float list, of integer pairs to a pair list, of names to a name list.
Value to_value(const NValue& v);

}  // namespace oxa::nnef
