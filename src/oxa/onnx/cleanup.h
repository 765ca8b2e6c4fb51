// The clean-up of the ONNX importer (internal to src/oxa/onnx): what its steps are handed, the
// steps in the order clean_graph runs them (the table is in cleanup_steps.cc), and reads they
// share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/node_data.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/names.h"

namespace onnx {
class GraphProto;
}  // namespace onnx

namespace oxa::protolift {

class Protolift;

// What a clean-up step reads and changes: the graph, read-only, with the rewriters to change it
// through (importer::CleanupScope; renames carry input_names and trim_input_names), and beside it
// the importer's model, lists and tables the steps read, read-only too, with the one operation
// that changes each list that is not the graph.
struct Cleanup : importer::CleanupScope {
  explicit Cleanup(Protolift& pl);

  const ::onnx::GraphProto& onnx_graph;
  // The tensor skeleton: what the import took of the model.
  const Graph& skeleton;
  const std::string& input_format;
  const StrList& trim_input_names;
  const StrList& trim_output_names;
  // The graph input names, which find_subgraph_inputs replaces by the subgraph's
  // (set_input_names).
  const StrList& input_names;
  // The layouts of the graph inputs and outputs (Protolift::io_layouts): planned by
  // plan_layouts (set_io_layouts), read by the layout steps.
  const std::map<std::string, IntList>& io_layouts;
  // For the values the steps compute, and the names of the nodes they add.
  ValueBudget& budget;
  importer::NameRegistry& names;

  void set_input_names(StrList names) { input_names_ = std::move(names); }
  void set_io_layouts(std::map<std::string, IntList> layouts) { io_layouts_ = std::move(layouts); }
  // Node `node` has taken another's name (an output's), and had the name `former`: a message
  // about it names the model's node by the former (Protolift::model_node_of).
  void took_name(const std::string& node, const std::string& former) { former_names_[node] = former; }

 private:
  StrList& input_names_;
  std::map<std::string, IntList>& io_layouts_;
  std::unordered_map<std::string, std::string>& former_names_;
};

// The rows plan_layouts reads, each an ONNX operator and the graph op its translator makes (whose
// layout row says how its result is laid out): a test holds them to the translator table.
std::vector<std::pair<std::string_view, std::string_view>> layout_plan_rows();

// The steps, in clean_graph's order.
// cleanup_layout.cc: the layouts of the graph inputs and outputs, from the ONNX graph, the input
// format and the graph
void plan_layouts(Cleanup& ctx);
// cleanup_layout.cc
void back_propagate_format(Cleanup& ctx);
// cleanup_fusions.cc
void clean_pad(Cleanup& ctx);
void clean_clip_to_relu6(Cleanup& ctx);
void clean_expand_mul_to_resize_quant(Cleanup& ctx);
// cleanup_layout.cc
void clean_nchw_to_nhwc(Cleanup& ctx);
void clean_transpose(Cleanup& ctx);
// cleanup_params.cc
void clean_filters(Cleanup& ctx);
void clean_reduce_ops(Cleanup& ctx);
void clean_params(Cleanup& ctx);
// cleanup_final.cc
void clean_constants(Cleanup& ctx);
void clean_quant_dequant(Cleanup& ctx);
void find_subgraph_inputs(Cleanup& ctx);
// Whether every input name of the cut is a node: find_subgraph_inputs then makes each one, a
// constant too, an input of the file.
bool cut_inputs_found(const Cleanup& ctx);
void prune_graph(Cleanup& ctx);
// The node `name` becomes an input of the cut graph (op "external"): its operands and value go,
// its type, shape, layout and quantisation stay. Also used while importing, for a cut input that
// a node computes beside tensors the part after the cut reads.
void strip_to_cut_input(Rewriter& rw, const std::string& name);

// Run once the translators are done (codes.cc): integer codes that an operator moves unchanged
// (a reshape, transpose, slice, pad, join, max pool, nearest resize, broadcast, and a Relu at zero
// point 0) keep the quantisation they hold, from their producer to every reader; codes that hold
// none (a graph input's, a cut input's) take the one their first reader declares, and a reader
// that declares another reads them through a re-reading (quantised_reading). ValueError naming
// the node where no one axis holds the entries of a quantisation per channel.
void carry_codes(Protolift& pl);

// int8 or uint8 data.
inline bool is_eight_bit(const NodeData& d) {
  const Value* v = d.find("datatype");
  const DType* t = v ? std::get_if<DType>(v) : nullptr;
  return t && (*t == DType::Int8 || *t == DType::UInt8);
}

// What the constant bounds of clip `d` are (cleanup_fusions.cc): 0 below, 6 above or none (an
// open bound). Of codes whose operand holds `codes` (an integer operand of the clip's; nullopt:
// real values, or integers that hold none), each bound given as an integer is the code its real
// bound quantises to in that quantisation, of one scale and zero point.
struct ClipBounds {
  bool zero_below = false, six_above = false, open_above = false;
};
ClipBounds clip_bounds(const Graph& g, const NodeData& d, const std::optional<Quantisation>& codes);

// The key (true) on the constant of ones that an Expand multiplies by: the multiplication is a
// broadcast, which the upsampling clean-up may fold into a resize.
inline constexpr std::string_view kBroadcastOnes = "broadcast_ones";

// The text under `key`; nullptr when absent or of another kind.
inline const std::string* str_at(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

inline bool is_op(const NodeData& d, std::string_view op) {
  const std::string* o = str_at(d, "op");
  return o && *o == op;
}

}  // namespace oxa::protolift
