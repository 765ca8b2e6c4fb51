// Rewriter: the one way a pass (or an importer's clean-up) changes the graph.
//
// An operand is one fact held in two places: the attribute of the reader that names the producer
// (an operand key of the op vocabulary, or an entry of the list under "values") and the edge from
// the producer to the reader. The rewriter changes both together, so a pass never edits one and
// forgets the other. A pass reads as match, check, rewrite:
//
//   Rewriter rw = ctx.rewriter();                   // a pass's context hands the graph out read-only
//   for (const auto& name : rw.graph().nodes()) {    // a snapshot of the names
//     if (rw.erased(name)) continue;                 // already queued for removal
//     ... match: read attributes, call the guards; `continue` when a check fails ...
//     ... rewrite: change_op / set_attr / set_operand / rewire_out_edges / add_constant /
//         fuse_into / erase / replace_output ...
//   }
//   rw.commit();                                     // removals, then the renames of fusions
//   return rw.changed();                             // whether the pass changed anything
//
// The graph the rewriter works on is read through graph(), which gives it read-only: whoever holds
// only a rewriter (a pass, a rule of the fixpoint driver) changes the graph through the operations
// below or not at all.
//
// Node order. Every operation below says whether the nodes it touches keep their place in the
// node order (which becomes the layer order of the model file). Edges follow networkx's rules:
// a new edge goes after the producer's other out-edges and after the reader's other in-edges, and
// an edge that exists already is not added twice.
#pragma once

#include <compare>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/core/quantisation.h"

namespace oxa {

// What a node reads, as (operand key, producer name) pairs in operand-key order (the entries of a
// "values" list in list order, repeats kept). Keys that are absent or hold no name (None, a
// number) are skipped; a name that is no node is listed all the same. For an op outside the
// vocabulary every string attribute but "op", and every entry of a list, that names a node
// counts. KeyError when the node is absent.
std::vector<std::pair<std::string, std::string>> operand_refs(const Graph& g, std::string_view node);
// The producer names of operand_refs alone.
std::vector<std::string> operand_names(const Graph& g, std::string_view node);

// One operand of a node: its key, and its place in the list under that key (-1: the key names one
// node).
struct OperandSlot {
  std::string key;
  int64_t index = -1;
  auto operator<=>(const OperandSlot&) const = default;
};

class Rewriter {
 public:
  using NamePairs = std::vector<std::pair<std::string, std::string>>;
  class Operands;

  // `tensors`: the constants' values (null while an importer still keeps them under the nodes'
  // "np_tensor"). `outputs`: the graph output names (changed only through replace_output: while
  // the rewriter lives, through its own, for it files them by name when there are many).
  // `relabeled`: where fuse_into records absorbed names (null: not recorded; while the rewriter
  // lives, others may only append to it). `inputs`: the graph input names, which follow the
  // renames of commit() (null: none kept). All must outlive the rewriter.
  Rewriter(Graph& graph, TensorDict* tensors, StrList& outputs, NamePairs* relabeled = nullptr,
           StrList* inputs = nullptr);

  // The graph, to read. Every change goes through the operations below.
  const Graph& graph() const { return graph_; }
  // The names of `names` follow the renames of commit() too, as the graph inputs do (the input
  // names of a cut a caller asked for). `names` must outlive the rewriter.
  void follow_renames(StrList& names) { followers_.push_back(&names); }

  // Whether an operation of this rewriter has changed the graph, a constant's value, the graph
  // inputs or outputs, or the relabeled names. An operation that leaves everything as it was (an
  // attribute set to the value it holds, an operand set to the producer it names) changes
  // nothing, and neither does fresh_name or a rename or erase still queued.
  bool changed() const { return changed_; }

  // ---- Guards (read only) ----
  // The targets of the node's out-edges, in edge order.
  std::vector<std::string> consumers(std::string_view name) const;
  // Exactly one out-edge (a reader naming the node under two keys counts once; no reader fails).
  bool single_consumer(std::string_view name) const;
  // Whether a reader of the node has one of the ops `ops` (the root of a fusion, before its
  // guards).
  bool read_by(std::string_view name, std::initializer_list<std::string_view> ops) const;
  // The first such reader, in edge order; nullopt when none reads it.
  std::optional<std::string> reader_of(std::string_view name, std::initializer_list<std::string_view> ops) const;
  bool is_graph_output(std::string_view name) const;
  // op is "constant".
  bool is_constant(std::string_view name) const;
  // A constant's value: its tensor_dict entry, or its "np_tensor" when there is no tensor_dict.
  // KeyError when it has none.
  const Tensor& value(std::string_view name) const;
  // Whether value(name) would find one.
  bool has_value(std::string_view name) const;

  // Gives a constant a new value (its tensor_dict entry, or its "np_tensor" when there is no
  // tensor_dict) and sets its output_shape to the value's shape. The tensor is replaced, never
  // written into, so the input model's bytes and other holders of the old value are untouched.
  // A value equal to the one held, of the shape the node gives, changes nothing.
  void set_value(const std::string& name, Tensor v);

  // ---- Op and attributes. None of these moves a node in the node order. ----
  // Gives node `name` the op `op` (the attribute keeps its place). Which keys name operands
  // follows the op, so no in-edge may lose its name: every producer the node reads must be named
  // under an operand key of `op` (a pass removes the operands the new op does not read, with
  // remove_operand, before the change). A key that only `op` reads as an operand and that names a
  // node gets its edge, as set_operand would add it. ValueError naming the producer when an edge
  // would lose its name, KeyError when the node is missing; nothing changes then. Returns whether
  // the op changed.
  bool change_op(const std::string& name, std::string_view op);
  // Sets, or removes, an attribute that names no operand. ValueError, before any change, for "op"
  // (change_op), for an operand key of the node's op (set_operand, remove_operand), for a key of
  // its quantisation (the operations below; a literal one does not compile: NodeData::Key) and,
  // for an op outside the vocabulary, for a key whose old or new value names a node; set_attr
  // also for "alt_input" (set_alt_input). A value equal to the one held changes nothing.
  // erase_attr returns whether the key was there.
  void set_attr(const std::string& name, NodeData::Key key, Value v);
  bool erase_attr(const std::string& name, NodeData::Key key);
  // Sets the "alt_input" of node `name`: the name of another node that the engine reads in the
  // layer's place, a reference by name alone (no edge, and the name is not checked: a reference
  // that names no node stays one). KeyError when `name` is missing. Returns whether it changed.
  bool set_alt_input(const std::string& name, const std::string& target);
  // core/quantisation.h's writers of a node's quantisation on node `name` (a key set to the value
  // it holds changes nothing, as for set_attr): copy_quantisation (the keys `from` holds),
  // set_quantisation, set_quant_scale, set_zero_point, set_quant_axis, transpose_quant_axis
  // (false, changing nothing, when `axes` does not hold the node's axis), settle_quant_axis and
  // drop_quantisation.
  void copy_quantisation(const NodeData& from, const std::string& name, QuantCopy which = QuantCopy::Present);
  void set_quantisation(const std::string& name, const Quantisation& q);
  void set_quant_scale(const std::string& name, const Tensor& scale);
  void set_zero_point(const std::string& name, const Tensor& zero);
  void set_quant_axis(const std::string& name, int64_t axis);
  bool transpose_quant_axis(const std::string& name, const IntList& axes);
  void settle_quant_axis(const std::string& name, std::optional<int64_t> only = std::nullopt);
  void drop_quantisation(const std::string& name);

  // ---- Graph outputs ----
  // Every entry `previous` of the graph outputs becomes `next` (positions kept). ValueError when
  // `previous` is no graph output, KeyError when `next` is no node; nothing changes then.
  void replace_output(const std::string& previous, const std::string& next);

  // ---- Operands. None of these moves a node in the node order. ----
  // Sets operand `key` of `reader` to `producer`. The attribute keeps its place in the reader's
  // map (a key it did not have goes last); the edge from the old producer goes unless another
  // operand of the reader still names it; the edge producer -> reader is added (last among the
  // reader's in-edges, as networkx adds it). ValueError when `key` is no operand key of the
  // reader's op, KeyError when a node is missing; nothing changes then.
  void set_operand(const std::string& reader, std::string_view key, const std::string& producer);
  // The same for the list under "values" (or another list operand key): entries in the given
  // order; edges to names no longer listed go, edges to new names are added in list order.
  void set_operand_list(const std::string& reader, std::string_view key, const StrList& producers);
  // Every operand of `reader` that names `old_producer` (keys and list entries, positions kept)
  // names `new_producer` instead; edges as for set_operand. Returns the number of references
  // changed (0: nothing changed).
  int replace_operand(const std::string& reader, const std::string& old_producer,
                      const std::string& new_producer);
  // The operands of `reader`, to change one at a time in time of their own however many the
  // reader has (Operands; of an op outside the vocabulary, none). KeyError when it is missing.
  Operands operands(const std::string& reader);
  // Removes the in-edges of `reader` from producers that none of its operands names (edges an
  // importer made for inputs it keeps under other keys). Returns how many went.
  int remove_unnamed_edges(const std::string& reader);
  // Removes operand `key` (the attribute) and the edge from its producer unless another operand
  // still names it. Nothing happens when the key is absent.
  void remove_operand(const std::string& reader, std::string_view key);
  // Makes `name` a node of op `op` that reads nothing and holds only "op" and the keys of `keep`
  // (a constant made of a folded value, a graph input made of a cut tensor): every other key
  // goes, an operand with its edge (remove_operand), then every in-edge left
  // (remove_unnamed_edges), and the op changes last (change_op). The kept keys keep their places
  // in the attribute map; out-edges stay. KeyError when the node or its op is missing.
  void strip_to(const std::string& name, std::string_view op, std::initializer_list<std::string_view> keep);
  // Replaces every use of `previous` by `next` (rewire_out_edges): for each out-edge of
  // `previous`, in order, adds next -> consumer, rewrites every operand key of the consumer equal
  // to `previous` and every such entry of its "values" list (no other attribute), and removes
  // previous -> consumer. `previous` stays in the graph with its in-edges. Preconditions (not checked, as the
  // passes guarantee them): both are nodes, they differ, and `next` does not read `previous`.
  void rewire_out_edges(const std::string& previous, const std::string& next);

  // ---- New nodes. A new node goes to the end of the node order. ----
  // A name no node, tensor_dict entry or earlier fresh name holds: `hint` itself when free, else
  // hint_1, hint_2, … (a per-hint counter, not a scan of every name).
  std::string fresh_name(std::string_view hint);
  // Adds a constant under fresh_name(hint): op "constant", datatype and output_shape from the
  // tensor, then `extra` (quantisation keys, …). Its value goes into tensor_dict, or under
  // "np_tensor" when there is none. Returns its name.
  std::string add_constant(std::string_view hint, Tensor value, NodeData extra = {});
  // Adds a node named `name` (ValueError when taken) with an edge from each node its operand
  // keys name, in operand-key order. KeyError when an operand is missing; nothing is added then.
  const NodeData& add_node(const std::string& name, NodeData data);

  // ---- Fusion and removal ----
  // The output-aware fusion guard: `absorb` is the single consumer of `keep`, neither is queued
  // for removal, and `keep` is no graph output (it would start to yield the fused result, and
  // when `absorb` is an output too one of the two names would be lost). A fusion that removes a
  // graph output is allowed: the survivor takes the output's name (fuse_into).
  bool can_fuse(std::string_view keep, std::string_view absorb) const;
  // Fuses `absorb` (the single consumer of `keep`, already folded into keep's attributes by the
  // caller) into `keep`: queues `absorb` for removal together with its constant operands that
  // it alone reads, records relabeled[absorb] = keep (when `record`), hands absorb's consumers
  // to keep (rewire_out_edges) and, when absorb is a graph output, queues the rename of keep to
  // absorb's name. `keep` keeps its place in the node order unless it takes the output's name:
  // the rename at commit() moves it to the end (as networkx's in-place relabel does), which
  // changes the layer numbering. ValueError, before any change, when `keep` is a graph output
  // (see can_fuse).
  void fuse_into(const std::string& keep, const std::string& absorb, bool record = true);
  // Queues the rename of `from` to `to`, applied at commit() together with the renames of
  // fusions (as Graph::relabel: the node moves to the end of the node order, its edges are
  // added again) after which its consumers' references follow the new name.
  void rename(const std::string& from, const std::string& to);
  // Records relabeled[removed] = successor (a later entry for the same name replaces it).
  void record_relabel(const std::string& removed, const std::string& successor);
  // Queues a node for removal at commit(); it stays in the graph, with its edges, until then.
  void erase(const std::string& name);
  bool erased(std::string_view name) const;
  // Removes the queued nodes (names no longer in the graph are skipped; tensor_dict entries
  // stay), then applies the queued renames in one step: a renamed node moves to the end of the
  // node order, its consumers' references, the graph inputs and the names of follow_renames
  // follow the new name. Clears both
  // queues. A queued node that a node not queued still reads is not removed: ValueError naming
  // both, before any removal (the queues are cleared all the same).
  void commit();

  // ---- The record of touched nodes ----
  // While a record is set (null: none, the default), every change appends the names of the nodes
  // it touched, repeats kept: the node whose attributes or op it changes, both ends of an edge it
  // adds or removes, both names of a graph output it replaces, a new node; at commit(), each
  // removed node's producers and readers, and each renamed node under its new name. What reads
  // a touched node's neighbours (its readers, its producers) is left to the reader of the record:
  // the fixpoint driver, which tries its rule there again. With `readers_only` given, a node whose
  // readers alone changed (the producer's end of an edge added or removed, a removed node's
  // producers) goes there instead of `into`.
  void record_touched(std::vector<std::string>* into, std::vector<std::string>* readers_only = nullptr) {
    touched_ = into;
    readers_touched_ = readers_only;
  }

 private:
  void check_operand_key(const std::string& reader, std::string_view key) const;
  void check_attribute_key(const std::string& name, std::string_view key, const Value* next) const;
  // The quantisation keys `write` (a writer of core/quantisation.h) sets on a map of them alone,
  // each set on node `name` unless it holds the value already.
  template <class Write>
  void write_quantisation(const std::string& name, Write write);
  bool erase_quant_key(const std::string& name, std::string_view key);
  // Adds producer -> reader (nothing when it exists), touching the producer when it is new.
  void add_edge(const std::string& producer, const std::string& reader);
  // Removes producer -> reader when no operand of the reader names producer any more.
  void drop_edge_if_unnamed(const std::string& producer, const std::string& reader);
  // Every change passes here: it marks the rewriter as having changed something.
  void touch(const std::string& name) {
    changed_ = true;
    if (touched_) touched_->push_back(name);
  }
  // A change of the node's readers alone.
  void touch_readers(const std::string& name) {
    changed_ = true;
    if (touched_) (readers_touched_ ? readers_touched_ : touched_)->push_back(name);
  }

  Graph& graph_;
  TensorDict* tensors_;
  StrList& outputs_;
  NamePairs* relabeled_;
  StrList* inputs_;
  std::vector<StrList*> followers_;
  bool changed_ = false;
  std::vector<std::string> erase_queue_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> queued_;
  NamePairs renames_;
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> next_suffix_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> given_;
  // Where each name of *relabeled_ has its entry, for its first relabel_indexed_ entries.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> relabel_at_;
  std::size_t relabel_indexed_ = 0;
  std::vector<std::string>* touched_ = nullptr;
  std::vector<std::string>* readers_touched_ = nullptr;
  // How many entries of outputs_ hold each name: filed on the first is_graph_output of a long list
  // (empty until then), kept by replace_output.
  mutable std::unordered_map<std::string, int, StringHash, std::equal_to<>> output_count_;
};

// The operands of one reader, counted once (one pass over them), so that those that name a node
// are found, and one is changed, in time that does not grow with their number (a join of
// thousands, read again one operand at a time). Each change is the one set_operand makes, or
// set_operand_list of the list with that one entry changed: the edge from a name that no operand
// names any more goes, one to a name new to the reader comes after its other in-edges. While it is
// in use, the reader's operands change through it alone (or the counts it keeps are wrong); it
// must not outlive its rewriter or the reader.
class Rewriter::Operands {
 public:
  // The operands that name `producer`, in the order of the op's operand keys and of each list.
  std::vector<OperandSlot> naming(const std::string& producer);
  // Whether operand `at` names `producer`.
  bool names(const OperandSlot& at, std::string_view producer) const;
  // Operand `at` names `producer`. ValueError when the reader has no such operand, KeyError when
  // `producer` is no node; nothing changes then.
  void set(const OperandSlot& at, const std::string& producer);

 private:
  friend class Rewriter;
  Operands(Rewriter& rw, const std::string& reader);
  // The name operand `at` holds; null when the reader has no such operand.
  std::string* entry(const OperandSlot& at) const;

  Rewriter& rw_;
  std::string reader_;
  NodeData& d_;
  std::vector<std::string_view> keys_;  // the op's operand keys, in order
  // How many operands name each node, and where (each entry as it was named when counted or set
  // since; naming keeps those that still name it).
  std::unordered_map<std::string, int64_t> count_;
  std::unordered_map<std::string, std::vector<OperandSlot>> at_;
};

}  // namespace oxa
