// Outputs that cannot be computed, and the one error that names them. An output cannot be
// computed when it has no node because the import left its operator out, when its node is
// computed from an operator left out (a stand-in node), or when it is computed from a node the
// model file has no layer for. `Unimported` records what an import leaves out (import/left_out.h
// keeps the record of the import running); the checks here end every conversion, from the
// importers, the passes and the exporter alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"

namespace oxa {

// The error for an output that has no node ("%s" is the output's name).
inline constexpr std::string_view kMissingOutput =
    "The output '%s' has no node in the imported graph (its operator was not imported)";
// The error for an output whose node is computed from an operator that was not imported (a
// stand-in node the importer made for it, or a node the model file cannot hold).
inline constexpr std::string_view kUnimportedOutput =
    "The output '%s' is computed from operators that were not imported";

// An operator an import left out: no translator takes it, a translator found a form it cannot
// express, or it reads a tensor that such an operator would have computed.
struct LeftOut {
  std::string op;      // the operator type, as the model names it
  std::string node;    // the node: the name of its first output
  std::string reason;  // why it was left out; empty for an operator without a translator
  // The model's node, for messages, where the graph names it otherwise (a node the conversion
  // renamed or made for it); empty: `node`.
  std::string shown = {};
};

// What an import leaves out: the operators, and the tensors they leave without a node.
class Unimported {
 public:
  // Records an operator that was left out; its `outputs` have no node.
  void left_out(LeftOut op, const std::vector<std::string>& outputs);
  // When one of `inputs` has no node because of operators left out, records `outputs` as having
  // none for the same operators and returns true: an operator reading them cannot be imported.
  bool follows(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
  // The operators that leave `tensor` without a node, in the order recorded (empty when none do).
  std::vector<const LeftOut*> causes(std::string_view tensor) const;
  const std::vector<LeftOut>& operators() const { return ops_; }
  bool empty() const { return ops_.empty(); }

 private:
  std::vector<LeftOut> ops_;
  // Tensor -> the operators (indices into ops_) that leave it without a node.
  std::unordered_map<std::string, std::vector<std::size_t>, StringHash, std::equal_to<>> missing_;
};

// The operators `record` holds, by type, as the notes of the errors below name them: "Abs (node
// 'y1'), HardSwish (3 nodes: 'a', 'b', 'c')".
std::string left_out_text(const Unimported& record);

// The ValueError kMissingOutput for `output`, with a note naming the operators left out that it
// depends on (all of those recorded when the record cannot tell).
ValueError missing_output(const std::string& output, const Unimported* record);

// An output that cannot be computed: it has no node (kMissingOutput) or its node is computed from
// operators left out (kUnimportedOutput); `ops` are those operators, when they are known.
struct Uncomputable {
  std::string output;
  bool has_node = false;
  std::vector<const LeftOut*> ops;
};

// The one error for every output that cannot be computed, so that one round of changes mends
// them all. Its text is the first output's fixed text; with several, it goes on to name the
// others ("…; 2 other outputs cannot be computed either: 'y2', 'y3'"). One output gets the note
// naming the operators it depends on; several get a note counting the outputs and listing every
// operator behind them, then one note per output naming its own. An output whose operators are
// not known is noted with every operator of `record`.
ValueError uncomputable_outputs(const std::vector<Uncomputable>& outputs, const Unimported* record);

// missing_output for every one of `outputs` (none of which has a node) at once.
ValueError missing_outputs(const std::vector<std::string>& outputs, const Unimported* record);

// Ends an import whose outputs cannot all be computed, with uncomputable_outputs for every output
// that is no node of `g` or is computed from a node that `record` holds as left out (a stand-in
// or a node without a layer).
void require_outputs(const Graph& g, const std::vector<std::string>& outputs, const Unimported* record);

// The operators left out whose stand-ins `node` computes from (itself among them), in the record's
// order.
std::vector<const LeftOut*> left_out_above(const Graph& g, const std::string& node, const Unimported& record);

// What the model file cannot hold reaches the same end as what was not imported: a node whose op
// has no layer writer (the writer list's ops, and a plug-in's ops without their writer) is
// skipped when nothing needs its value; when another node reads it, or it is an output, the
// conversion ends here. The ValueError of uncomputable_outputs for the outputs computed from it,
// naming its op and the node; kUnwritableRead for a reader that no output needs.
// nullopt when nothing reads the node and it is no output.
inline constexpr std::string_view kUnwritableRead = "The node '%s' reads a node that the model file has no layer for";
std::optional<ValueError> unwritable(const Graph& g, const std::string& node, const std::vector<std::string>& outputs);

}  // namespace oxa
