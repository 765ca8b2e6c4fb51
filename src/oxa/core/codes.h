// What each layer of the graph does with 8-bit codes: one table, a row per op of the vocabulary.
// Its roles are read by the ONNX importer's codes rule (onnx/codes.cc), the one place that judges
// what a layer does with the codes it meets; its axis maps by every importer and pass that moves a
// quantisation with the data (forward, backward, carried, carried_keys below).
//
// Every layer computes on real values (docs/format.md §2): it reads the real values its operands'
// codes stand for and stores its result in its own quantisation. For codes that matters three ways,
// one per row of the table, by the graph's op (the vocabulary of core/op_vocab.def):
//
//   Moves     the layer moves codes: where its result holds the quantisation of the codes it moves,
//             each entry where the layer puts the entries of its axis (the axis map below), every
//             code of its result is one of its operand's codes, or a fixed one (a pad's fill, the
//             zero point's code a relu floors at, a clip's bounds where they lie on codes). A
//             source operator that moves the codes themselves (an ONNX Reshape of int8 data, a
//             TFLite RESHAPE of a quantised tensor) is such a layer whose result holds that
//             quantisation; one that declares another for its result re-reads them.
//   Reads     the layer reads codes by its own declared quantisation: a quant makes codes of its
//             scale and zero point, a dequant reads them with its own.
//   Computes  the layer computes on real values and its result needs a quantisation of its own.
//             A source operator that computes on real values (TFLite's quantised operators, ONNX's
//             QLinear operators, whose layers read each operand at the quantisation the operator
//             declares for it) is such a layer. One that computes on the integers of codes (an
//             ONNX Add of int8 data, a linear Resize of it) must be converted to what it does on
//             those integers, or refused naming the node: the layer would compute on the values
//             they stand for.
//
// Some rows depend on the node, and say so in their `moves_when` column: a resize moves codes
// when it samples the nearest (mode 0) and computes when it interpolates; a product moves them
// when its other operand is a constant of ones it broadcasts by (kBroadcastOnes), and computes
// otherwise. role() reads that column. What a format reads otherwise stays with its importer,
// which names the ops it concerns: ONNX's own reading of some rows (a Relu of int8 codes, the
// operators that declare a quantisation, a Clip's bounds: onnx/codes.cc), NNEF's operators that
// share an op's layout row (nnef/layout.cc).
//
// Where a layer moves codes, forward() and backward() say where the entries of a quantised axis
// go: from operand `pos` to the result, and back. A quantisation per entry of that axis is then a
// quantisation per entry of the other side's axis, each entry picked as AxisEntries says
// (Quantisation::picked). Nothing here is particular to a source format: an importer or a pass
// asks with the graph's node, the shapes of its operands and of its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/core/node_data.h"
#include "oxa/core/quantisation.h"

namespace oxa::codes {

enum class Role { Moves, Reads, Computes };

// Where the entries of a quantised axis go through a layer that moves codes.
enum class Axes {
  Same,       // element-wise: axis k stays k, of the same extent (relu, clip, copy)
  Permute,    // a transpose by `axes`: axis k of the result is axis axes[k] of the operand
  Reshape,    // the same elements in row-major order (reshaped_axis)
  Slice,      // `begin`, `strides` per axis of `axes`: axis k stays, its entries picked
  Pad,        // `head`, `tail` per axis: axis k stays, the entries added hold no operand's
  Join,       // a concatenation along `axis`: each operand's entries at its offset along it
  Broadcast,  // a product by ones of a wider shape: leading axes added, extents of 1 repeated
  Window,     // a pool over the spatial axes of `format` (`size`, `stride`, `head`, `tail`): axis k
              // stays where the layer keeps its extent and no window mixes entries that differ
  Resample,   // a resize of the spatial axes: axis k stays where the layer keeps its extent
  Stack,      // a stacking of operands along a new axis `axis`
  Unstack,    // the parts of its operand along `axis`, which each result lacks
};

// How the codes a layer moves change, with its result at its operand's quantisation.
enum class Change {
  None,    // each code of the result is a code of its operand (or a pad's fill)
  Floor,   // max(code, the zero point's code): a relu
  Bounds,  // between the codes its bounds (`min`, `max`, real values) stand for: a clip
};

// Where a row's role depends on the node: the condition under which a layer whose row computes
// moves its codes instead.
enum class MovesWhen {
  Never,          // the row's role holds for every node
  Nearest,        // its `mode` is 0: it samples the nearest entry (a resize)
  BroadcastOnes,  // its operand `y` is a constant of ones it broadcasts by (kBroadcastOnes)
};

// One row per op of the vocabulary (core/op_vocab.def), in its order: codes.cc does not compile
// without a row for each op there.
struct Row {
  std::string_view op;
  Role role;
  Axes axes = Axes::Same;
  Change change = Change::None;
  // The operand key of the codes it moves (a list under "values": a join or stack).
  std::string_view data = {};
  MovesWhen moves_when = MovesWhen::Never;
};

// The key (true) on a constant of ones that a product broadcasts its other operand by (an
// Expand): the product moves that operand's codes.
inline constexpr std::string_view kBroadcastOnes = "broadcast_ones";

// The row of graph op `op`. Every op of the vocabulary has one; an op outside it (a plug-in's)
// computes.
const Row& row_of(std::string_view op);
// The role of `node` of `graph`: its row's, or where the row depends on the node (moves_when),
// what the node says.
Role role(const Graph& graph, const NodeData& node);

// Where the entries of a quantisation along axis `axis` of operand `pos` go (forward: into the
// result of `node`, of shape `out`, when the operand holds them) or come from (backward: from the
// result's `axis`, into operand `pos`). `operands`: the shapes of the codes the node moves (its row's
// `data`), in order. `same(i, k)`: whether entries i and k of the given side hold alike. The result
// names the other side's axis and, for each of its entries, the given side's entry it holds (-1:
// none, an entry that side does not hold: a pad's new ones forward, a slice's left out ones
// backward); nullopt when no one axis holds them. An AxisEntries of extent 1 where every entry of
// the other side takes one (a product that repeats an axis of 1, a stacked operand): the caller
// asks whether they are alike.
using Same = std::function<bool(int64_t, int64_t)>;
std::optional<AxisEntries> forward(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                   int64_t axis, const IntList& out, const Same& same);
std::optional<AxisEntries> backward(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                    int64_t axis, const IntList& out, const Same& same);
// backward() for every operand at once: a join's offsets summed once (a join may have thousands).
std::vector<std::optional<AxisEntries>> backward_each(const NodeData& node, const std::vector<IntList>& operands,
                                                      int64_t axis, const IntList& out, const Same& same);

// ---- Layout: how each layer is relaid from NCHW to NHWC ----
//
// ONNX and NNEF order 4-D data NCHW; the graph computes it NHWC, as the file does. Each op of the
// vocabulary has a row saying how a node of it is relaid, one per op in the vocabulary's order
// (codes.cc checks it when it compiles): its kind, and the attributes that name its axes or hold
// entries per axis, each with its form. Both importers read it.

enum class Layout {
  Image,    // defined on NCHW images, computed in NHWC between transposes (convolutions, pools,
            // batch normalisation, resize)
  Follows,  // the same values in either order once its axis attributes are renumbered: it follows
            // the order of the data it reads (element-wise operations and activations, quantise
            // and dequantise, joins, pads, slices, softmax, reductions, casts; the sources, whose
            // value or input is held in either order)
  Keeps,    // depends on the order of the data it reads (a reshape, a product along the last
            // axis, a transpose, a stacking): never converted
};

// The form of an attribute of a layer's axes.
enum class AxisForm {
  Axis,        // one axis: renumbered
  AxisList,    // axes, each renumbered in its place (Sorting::Ascending sorts them)
  SortedList,  // axes the file lists ascending (a reduction's): renumbered, then sorted
  Listed,      // entries for the axes of the list under "axes", one each (a slice's bounds): where
               // the axes are sorted they move with them; a list not one per axis that holds one
               // entry per dimension is then reordered as such
  PerDim,      // one entry per dimension (a pad's head and tail, a window's size and stride):
               // reordered
  Pairs,       // one pair per dimension (NNEF's padding): reordered
};

struct LayoutKey {
  std::string_view key;
  AxisForm form;
};

struct LayoutRow {
  std::string_view op;
  Layout kind;
  std::span<const LayoutKey> keys = {};
};

// The row of graph op `op`; an op outside the vocabulary (a plug-in's) is an image whose attributes
// are read by their names, in the forms the vocabulary's own keys have: `axes` and `axis`, `begin`,
// `end` and `strides` listed along the axes, `head` and `tail` one per dimension.
const LayoutRow& layout_of(std::string_view op);

// Whether an axis list that the file may hold in any order is sorted all the same: ONNX's
// importer writes every one ascending (its slices list every axis, their bounds one per
// dimension), NNEF's keeps the document's order.
enum class Sorting { AsListed, Ascending };

// The attributes of `node` that change when its 4-D data is held in the order `perm` gives (axis
// k of the new order is axis perm[k] of the old; an axis perm does not hold stays), with their new
// values: `row`'s keys where the node has them, by their forms, and the keys every node reads so:
// its quantisation axis ("quant_axis", an axis), its output shape ("output_shape", one entry per
// dimension; "shape", which repeats it), its label ("format", other than "none": the order's
// letters).
NodeData relaid(const NodeData& node, const IntList& perm, const LayoutRow& row, Sorting sorting);

// What a table that a carry makes (its entries picked along the other side's axis: a slice's, a
// reshape's) is charged to before it is made; a table the move keeps in place is shared and
// charges nothing. Every carry names one, so that no caller can forget it.
class TableCharge {
 public:
  // Taken from `budget` (ValueBudget::require): past what is left, a ValueError "the quantisation
  // <who> holds would pass the conversion's memory budget (...)". `who` names the node that holds
  // the table ("node 'x' (reshape)") and must outlive the charge.
  static TableCharge required(ValueBudget& budget, std::string_view who) { return TableCharge(&budget, budget, who, nullptr); }
  // Held to what `budget` has left beside `made`, the bytes of the tables made under it before,
  // which it adds to: a step's check makes its tables so, and takes `made` once its last condition
  // holds (allows before the last require, take after), or drops them. Past it, no table is made,
  // and the carry finds none (nullopt). `made` must outlive the charge.
  static TableCharge checked(const ValueBudget& budget, int64_t& made) { return TableCharge(nullptr, budget, {}, &made); }

  // Whether a table of `bytes` may be made, charged (required) or held to the budget (checked).
  bool pay(int64_t bytes) const;

 private:
  TableCharge(ValueBudget* taken, const ValueBudget& budget, std::string_view who, int64_t* made)
      : taken_(taken), budget_(budget), who_(who), made_(made) {}
  ValueBudget* taken_;  // null: checked
  const ValueBudget& budget_;
  std::string_view who_;
  int64_t* made_;
};

// The quantisation the codes of operand `pos` hold in the result of `node` when they hold `given`
// (carried), or the one operand `pos` must hold for the result's codes to hold `given`
// (carried_back); `operands` and `out` as for forward(). One entry runs along no axis: it is
// `given` as it is. Several: their entries where forward() or backward() puts them (`given` along
// that axis where each stays in its place, else a table made of them, paid for by `charge`),
// read along the only axis of a vector whatever axis `given` names; nullopt where no one axis
// holds them, or an entry there holds none of them (a pad's added entries forward, a slice's left
// out ones backward), or `given` does not fit the side it quantises.
std::optional<Quantisation> carried(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                    const Quantisation& given, const IntList& out, const TableCharge& charge);
std::optional<Quantisation> carried_back(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                         const Quantisation& given, const IntList& out, const TableCharge& charge);

// The quantisation keys of the node `node` that moves the codes of `held` (its operand `pos`, or
// with `back` its result, a node that reads it): copies of held's own keys where they hold one
// entry (its axis as it holds it: one scale runs along none), else those of carried() or
// carried_back(). No keys where `held` holds no quantisation; nullopt where it holds one that no
// one axis of the other side holds.
std::optional<NodeData> carried_keys(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                     const NodeData& held, const IntList& out, const TableCharge& charge,
                                     bool back = false);
// carried_keys, where it finds keys; else a ValueError naming `who`, the node that moves the codes
// ("node 'x' (reshape)"): "<who> cannot hold the quantisation of the codes it moves, <scale and
// zero point>: no one axis of its shape <shape> holds their entries" (backward: "... of the codes
// its reader moves ..." and the operand's shape). A table that fits no axis is refused where it is
// met, never copied on for a later check to find. A table the carry makes is charged to `budget`
// first (TableCharge::required, in the name of `who`).
NodeData carried_keys_or_refused(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                 const NodeData& held, const IntList& out, std::string_view who, ValueBudget& budget,
                                 bool back = false);

}  // namespace oxa::codes
