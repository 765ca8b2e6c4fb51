/*
 * Says what an op does with quantised codes and with the order of its axes, from two constant
 * tables of one row per op, both checked against the vocabulary when compiled. entries() follows
 * one axis through a layer in either direction. carry() uses it to move a quantisation table, once
 * a TableCharge has agreed to the bytes of a new one, and the carried functions wrap carry() for
 * quantisations and for node keys. relaid() reads the second table and returns just the attributes
 * that a permutation of the axes changes.
 */
#include "oxa/core/codes.h"

#include <algorithm>
#include <array>
#include <string>

#include "oxa/core/axes.h"
#include "oxa/core/errors.h"

namespace oxa::codes {

namespace {

using enum Role;

// One row per op of the vocabulary (core/op_vocab.def), in its order (checked below).
constexpr std::array kRows = {
    // Sources: the codes they hold are read with the quantisation they are given.
    Row{"external", Reads},
    Row{"constant", Reads},
    Row{"variable", Reads},
    Row{"copy", Moves, Axes::Same, Change::None, "input"},
    // Element-wise arithmetic and activations compute, but for a relu, which floors codes at the
    // zero point's code, and a product by broadcast ones.
    Row{"add", Computes},
    Row{"sub", Computes},
    Row{"mul", Computes, Axes::Broadcast, Change::None, "x", MovesWhen::BroadcastOnes},
    Row{"div", Computes},
    Row{"pow", Computes},
    Row{"sqr", Computes},
    Row{"sqrt", Computes},
    Row{"rsqrt", Computes},
    Row{"exp", Computes},
    Row{"log", Computes},
    Row{"abs", Computes},
    Row{"neg", Computes},
    Row{"sin", Computes},
    Row{"cos", Computes},
    Row{"elu", Computes},
    Row{"relu", Moves, Axes::Same, Change::Floor, "x"},
    // (6 lies on a code only where the scale divides it)
    Row{"relu6", Computes},
    Row{"tanh", Computes},
    Row{"sigmoid", Computes},
    Row{"leaky_relu", Computes},
    Row{"prelu", Computes},
    Row{"swish", Computes},
    Row{"softmax", Computes},
    Row{"quant", Reads},
    Row{"dequant", Reads},
    Row{"add_n", Computes},
    // Shapes and windows.
    Row{"concat", Moves, Axes::Join, Change::None, "values"},
    Row{"reshape", Moves, Axes::Reshape, Change::None, "input"},
    Row{"transpose", Moves, Axes::Permute, Change::None, "input"},
    Row{"slice", Moves, Axes::Slice, Change::None, "input"},
    Row{"pad", Moves, Axes::Pad, Change::None, "input"},
    Row{"resize", Computes, Axes::Resample, Change::None, "input", MovesWhen::Nearest},
    Row{"mean_reduce", Computes},
    Row{"sum_reduce", Computes},
    Row{"max_reduce", Computes},
    Row{"min_reduce", Computes},
    Row{"prod_reduce", Computes},
    Row{"conv", Computes},
    Row{"transpose_conv", Computes},
    Row{"avg_pool", Computes},
    Row{"max_pool", Moves, Axes::Window, Change::None, "input"},
    Row{"batch_normalization", Computes},
    Row{"matmul", Computes},
    Row{"linear", Computes},
    Row{"dense", Computes},
    Row{"cudnn_gru", Computes},
    Row{"cast", Computes},
    Row{"clip", Moves, Axes::Same, Change::Bounds, "input"},
    Row{"floor", Computes},
    Row{"l2_normalization", Computes},
    Row{"space_to_batch", Computes},
    Row{"min", Computes},
    Row{"max", Computes},
    Row{"softsign", Computes},
    Row{"stack", Moves, Axes::Stack, Change::None, "values"},
    Row{"unstack", Moves, Axes::Unstack, Change::None, "input"},
    Row{"sample", Computes},
    Row{"separable_conv", Computes},
    Row{"separable_deconv", Computes},
    Row{"idn", Moves, Axes::Same, Change::None, "x"},
};

// An op the table does not list counts as computing its result, so role() never says that it moves
// codes.
constexpr Row kOutside{"", Computes};

// The vocabulary's ops, in its order: each has its row in kRows and in the layout table below.
constexpr std::string_view kVocabulary[] = {
#define OXA_LAYER(op, ...) #op,
#define OXA_UNWRITTEN_OP(op, operands) #op,
#include "oxa/core/op_vocab.def"
};

// Whether `rows` holds one row per op of the vocabulary, in its order.
template <class Rows>
constexpr bool one_row_per_op(const Rows& rows) {
  // The sizes are compared first, so the loop never reads past the end of kVocabulary; a missing
  // row is then a compile error and not a wrong lookup.
  if (std::size(rows) != std::size(kVocabulary)) return false;
  for (std::size_t k = 0; k < std::size(rows); ++k)
    if (rows[k].op != kVocabulary[k]) return false;
  return true;
}
static_assert(one_row_per_op(kRows), "one codes row per op of the vocabulary (core/op_vocab.def), in its order");

// Null both for an absent key and for a value of another type, so callers fall back to the layer's
// default in either case.
const IntList* ints_at(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? std::get_if<IntList>(v) : nullptr;
}

int64_t int_at(const NodeData& d, std::string_view key, int64_t fallback) {
  const Value* v = d.find(key);
  const auto* i = v ? std::get_if<int64_t>(v) : nullptr;
  return i ? *i : fallback;
}

// Entry j of `list` (`fallback` when it has none).
int64_t entry_of(const IntList* list, std::size_t j, int64_t fallback) {
  // A list shorter than the rank is accepted: the entries it lacks take the fallback.
  return list && j < list->size() ? (*list)[j] : fallback;
}

// An axis read as the layer reads it, in a tensor of `rank` dimensions (negative from the end).
int64_t normal(int64_t axis, std::size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// Where dimension `axis` of a tensor of `extent` entries along it lies among the layer's listed
// `axes` (a slice's): its position, or -1 when the layer leaves it whole.
int64_t listed(const NodeData& d, int64_t axis, std::size_t rank) {
  // With axes = {2, -1} in rank 4, dimension 3 is found at position 1, so its begin and stride are
  // entry 1 of their lists; dimension 0 gives -1.
  const IntList* axes = ints_at(d, "axes");
  if (!axes) return axis;  // (one entry per dimension)
  for (std::size_t j = 0; j < axes->size(); ++j)
    if (normal((*axes)[j], rank) == axis) return static_cast<int64_t>(j);
  return -1;
}

// The spatial axes of a 4-D window or resize layer: height and width of its format.
std::array<int64_t, 2> spatial(const NodeData& d) {
  // A missing format, or one other than "nhwc", is read as NCHW, with the spatial axes at 2 and 3.
  const Value* f = d.find("format");
  const auto* s = f ? std::get_if<std::string>(f) : nullptr;
  return s && *s == "nhwc" ? std::array<int64_t, 2>{1, 2} : std::array<int64_t, 2>{2, 3};
}

// The plain case, entry i for entry i. carry() recognises this form (start 0, step 1) and then
// changes the axis alone.
AxisEntries same_entries(int64_t axis, int64_t extent, int64_t count) {
  return {.axis = axis, .extent = extent, .form = AxisEntries::Form::Picks, .start = 0, .step = 1, .count = count};
}

// One entry of the given side for the whole of the other side: its entry `at`.
AxisEntries one_entry(int64_t at, int64_t count) {
  return {.axis = 0, .extent = 1, .form = AxisEntries::Form::Picks, .start = at, .step = 1, .count = count};
}

// Whether a window layer over axis `axis` (of `extent` entries, kept) finds entries alike in each
// window, and alike with the entry of its own index: each entry of the result holds one of them.
bool windows_alike(const NodeData& d, std::size_t w, int64_t extent, const Same& same) {
  const int64_t size = entry_of(ints_at(d, "size"), w, 1);
  const int64_t stride = entry_of(ints_at(d, "stride"), w, 1);
  const int64_t head = entry_of(ints_at(d, "head"), w, 0);
  // A window of one entry that neither strides nor shifts passes each entry through, so nothing
  // needs comparing.
  if (size == 1 && stride == 1 && head == 0) return true;
  // Runs of alike entries: a window holds alike entries when it begins and ends in one run.
  std::vector<int64_t> run(static_cast<std::size_t>(extent), 0);
  // Run numbers never fall along the axis, so two positions with one number have only alike
  // entries between them. Entries a a b b give runs 0 0 1 1.
  for (int64_t i = 1; i < extent; ++i)
    run[static_cast<std::size_t>(i)] = run[static_cast<std::size_t>(i - 1)] + (same(i - 1, i) ? 0 : 1);
  for (int64_t j = 0; j < extent; ++j) {
    // Window positions in the padding lie outside the axis and are clamped to its nearest entry,
    // which keeps the indexes below in range.
    const int64_t lo = std::clamp<int64_t>(j * stride - head, 0, extent - 1);
    const int64_t hi = std::clamp<int64_t>(j * stride - head + size - 1, 0, extent - 1);
    const int64_t first = run[static_cast<std::size_t>(lo)];
    // With runs 0 0 1 1, size 2 and stride 2, window 1 covers entries 2 and 3 (run 1), but entry 1
    // is in run 0: the result's entry 1 would be read with the wrong scale, so the axis is
    // refused.
    if (first != run[static_cast<std::size_t>(hi)] || first != run[static_cast<std::size_t>(j)]) return false;
  }
  return true;
}

// forward() and backward(), operand `pos` starting at `offset` along a join's axis.
std::optional<AxisEntries> entries(const NodeData& d, const std::vector<IntList>& operands, std::size_t pos,
                                   int64_t axis, const IntList& out, const Same& same, bool back, int64_t offset) {
  // given is the side whose axis is known and other the side where it is looked for. The answer
  // describes other's entries in terms of the given ones, which is why back swaps the two and the
  // cases mostly share their code.
  const Row& r = row_of(d.op());
  if (pos >= operands.size()) return std::nullopt;
  const IntList& in = operands[pos];
  const IntList& given = back ? out : in;
  const IntList& other = back ? in : out;
  // The axis must already count from the front: a negative one is refused here, not read from the
  // end.
  if (axis < 0 || axis >= static_cast<int64_t>(given.size())) return std::nullopt;
  const auto k = static_cast<std::size_t>(axis);
  const int64_t count = given[k];
  const bool same_rank = in.size() == out.size();
  // The axis stays, of the same extent.
  auto stays = [&]() -> std::optional<AxisEntries> {
    // Equal ranks are tested first, since k is known to lie only within the given side.
    if (!same_rank || in[k] != out[k]) return std::nullopt;
    return same_entries(axis, other[k], count);
  };
  switch (r.axes) {
    case Axes::Same:
      return stays();
    case Axes::Permute: {
      const IntList* p = ints_at(d, "axes");
      if (!p) return std::nullopt;
      // With axes {0, 2, 3, 1}, forward axis 1 goes to its position in the list, 3; backward axis
      // 3 reads entry 3 of the list, 1.
      const int64_t to = back ? entry_of(p, k, -1) : axes::moved_axis(axis, *p);
      if (to < 0 || to >= static_cast<int64_t>(other.size())) return std::nullopt;
      return same_entries(to, count, count);
    }
    case Axes::Reshape:
      // A reshape has no attribute to follow, so the axis is found from the two shapes and from
      // which entries are alike.
      return reshaped_axis(given, axis, other, same);
    case Axes::Slice:
    case Axes::Pad: {
      // Backward the operand's extent becomes the size of the answer, so it must be known.
      if (!same_rank || (back && in[k] < 0)) return std::nullopt;
      const bool slice = r.axes == Axes::Slice;
      int64_t start = 0, step = 1;
      if (slice) {
        const int64_t j = listed(d, axis, in.size());
        // A dimension the slice does not list passes whole, so its extent must be the same on both
        // sides.
        if (j < 0) return stays();
        start = entry_of(ints_at(d, "begin"), static_cast<std::size_t>(j), 0);
        // A begin counted from the end needs the extent: -3 along 10 entries starts at 7. With an
        // unknown extent it stays negative.
        if (start < 0 && in[k] >= 0) start += in[k];
        step = entry_of(ints_at(d, "strides"), static_cast<std::size_t>(j), 1);
        if (step == 0) return std::nullopt;
      } else {
        // The operand's entry i is the result's i + head.
        start = entry_of(ints_at(d, "head"), k, 0);
        // Padding elsewhere leaves this axis as it is, and stays() then gives the plain form,
        // which costs no new table.
        if (!back && start == 0 && entry_of(ints_at(d, "tail"), k, 0) == 0) return stays();
      }
      // Forward a slice picks, a pad spreads; backward the other way round.
      const bool picks = slice != back;
      return AxisEntries{.axis = axis, .extent = other[k], .form = picks ? AxisEntries::Form::Picks
                                                                         : AxisEntries::Form::Spreads,
                         .start = start, .step = step, .count = count};
    }
    case Axes::Join: {
      if (!same_rank || (back && in[k] < 0)) return std::nullopt;
      // Along the other axes a join leaves the entries where they are, so the operand's place in
      // the join does not matter.
      if (axis != normal(int_at(d, "axis", 0), out.size())) return back ? same_entries(axis, in[k], count) : stays();
      // A negative offset means that the caller has not summed the operands before this one.
      // backward_each passes its running sum, so a join of many operands is not summed again for
      // each of them.
      if (offset < 0) {
        offset = 0;
        for (std::size_t i = 0; i < pos; ++i) offset += operands[i].at(k);
      }
      // For operands of 3 and 5 entries, operand 1 has offset 3: backward it picks the result's
      // entries 3 to 7, forward its own entries spread to those places.
      return AxisEntries{.axis = axis, .extent = other[k],
                         .form = back ? AxisEntries::Form::Picks : AxisEntries::Form::Spreads, .start = offset,
                         .step = 1, .count = count};
    }
    case Axes::Broadcast: {
      if (out.size() < in.size()) return std::nullopt;
      // Shapes are aligned at their last axes: an operand {8} in a result {2, 8} has lead 1, so
      // its axis 0 is the result's axis 1.
      const auto lead = static_cast<int64_t>(out.size() - in.size());
      if (!back) {
        const int64_t to = axis + lead;
        // An operand's axis of 1 that is repeated in the result does not match its extent and is
        // refused in this direction.
        if (out[static_cast<std::size_t>(to)] != in[k]) return std::nullopt;
        return same_entries(to, count, count);
      }
      if (axis < lead || in[static_cast<std::size_t>(axis - lead)] != out[k]) {
        // Entries repeated from one: the operand holds one for all of them.
        for (int64_t j = 1; j < count; ++j)
          if (!same(0, j)) return std::nullopt;
        return one_entry(0, count);
      }
      return same_entries(axis - lead, count, count);
    }
    case Axes::Window:
    case Axes::Resample: {
      const auto s = spatial(d);
      // For an axis that is not spatial, find gives the end and w is 2, which the next test sends
      // to stays().
      const auto w = static_cast<std::size_t>(std::find(s.begin(), s.end(), axis) - s.begin());
      // A resize reaches stays() even on a spatial axis: one whose extent changes is refused, one
      // that keeps its extent passes.
      if (in.size() != 4 || w >= s.size() || r.axes == Axes::Resample) return stays();
      // The extent must be the same before the windows are compared, since windows_alike looks up
      // entry j of the given side for entry j of the result.
      if (!stays() || !windows_alike(d, w, count, same)) return std::nullopt;
      return stays();
    }
    case Axes::Stack:
    case Axes::Unstack: {
      // The stacked axis, of the stacked (wider) side.
      const bool stacking = r.axes == Axes::Stack;
      // wide is the side that has the stacked axis: a stack's result or an unstack's operand. The
      // axis attribute is counted in that side's rank.
      const IntList& wide = stacking ? out : in;
      const int64_t s = normal(int_at(d, "axis", 0), wide.size());
      // The wide side must have exactly one dimension more than the other.
      if (in.size() + (stacking ? 1 : 0) != out.size() + (stacking ? 0 : 1)) return std::nullopt;
      // Given the wide side along the stacked axis: operand (or result) `pos` takes its entry pos.
      if (stacking == back && axis == s) return one_entry(static_cast<int64_t>(pos), count);
      // stacking == back means that the wide side is given, so axes after the stacked one move
      // down by one, else up by one. With s = 1, wide axis 2 is narrow axis 1, and narrow axis 1
      // is wide axis 2.
      const int64_t to = stacking == back ? (axis < s ? axis : axis - 1) : (axis < s ? axis : axis + 1);
      return same_entries(to, count, count);
    }
  }
  return std::nullopt;
}

// carried() and carried_back().
std::optional<Quantisation> carry(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                  const Quantisation& given, const IntList& out, bool back, const TableCharge& charge) {
  // A single entry holds for the whole tensor, whatever becomes of its axes, so it passes before
  // the operand's position or shape is looked at.
  if (given.entries() == 1) return given;
  if (pos >= operands.size()) return std::nullopt;
  const IntList& side = back ? out : operands[pos];
  // A tensor of one dimension has one axis its entries can lie along, so the axis the quantisation
  // names is not consulted.
  const int64_t axis = side.size() == 1 ? 0 : given.axis;
  // The table must have one entry per element of the axis; an extent of another size, or an
  // unknown one, leaves nothing to follow.
  if (axis < 0 || axis >= static_cast<int64_t>(side.size()) || side[static_cast<std::size_t>(axis)] != given.entries())
    return std::nullopt;
  const auto e = entries(node, operands, pos, axis, out, [&](int64_t i, int64_t k) { return given.same_entry(i, k); },
                         back, -1);
  if (!e || !e->whole()) return std::nullopt;
  // The entries stay in order and in number, so only the axis is renumbered, and nothing is
  // charged.
  if (e->form == AxisEntries::Form::Picks && e->start == 0 && e->step == 1 && e->extent == given.entries())
    return given.along(e->axis);
  // Paid before picked() builds the table, so that a refusal comes before the memory is used.
  if (!charge.pay(given.bytes_for(e->extent))) return std::nullopt;
  return given.picked(*e);
}

}  // namespace

// A linear search by name; an op without a row gets kOutside, so the reference returned is valid
// in either case.
const Row& row_of(std::string_view op) {
  for (const Row& r : kRows)
    if (r.op == op) return r;
  return kOutside;
}

Role role(const Graph& graph, const NodeData& node) {
  const Row& r = row_of(node.op());
  switch (r.moves_when) {
    case MovesWhen::Never:
      return r.role;
    case MovesWhen::Nearest:
      // A node without an integer mode reads as -1 and keeps the row's role; mode 0 alone makes
      // the layer move codes.
      return int_at(node, "mode", -1) == 0 ? Moves : r.role;
    case MovesWhen::BroadcastOnes: {
      const Value* y = node.find("y");
      const auto* name = y ? std::get_if<std::string>(y) : nullptr;
      // The product moves codes only if y names a node of this graph that has kBroadcastOnes set
      // to true. Otherwise the row's role stands, so an unmarked operand is treated as arithmetic.
      const Value* ones = name && graph.has_node(*name) ? graph.node(*name).find(kBroadcastOnes) : nullptr;
      return ones && std::holds_alternative<bool>(*ones) && std::get<bool>(*ones) ? Moves : r.role;
    }
  }
  return r.role;
}

std::optional<AxisEntries> forward(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                   int64_t axis, const IntList& out, const Same& same) {
  return entries(node, operands, pos, axis, out, same, false, -1);
}

std::optional<AxisEntries> backward(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                    int64_t axis, const IntList& out, const Same& same) {
  return entries(node, operands, pos, axis, out, same, true, -1);
}

// Gives one answer per operand, in operand order, with an empty optional where the axis cannot be
// followed. The offset is the sum of the extents before the operand, and only a join reads it.
std::vector<std::optional<AxisEntries>> backward_each(const NodeData& node, const std::vector<IntList>& operands,
                                                      int64_t axis, const IntList& out, const Same& same) {
  std::vector<std::optional<AxisEntries>> each;
  int64_t offset = 0;
  // A negative axis becomes a very large index here: entries() refuses it, and the test on the
  // operand's size below keeps it from being read.
  const auto k = static_cast<std::size_t>(axis);
  for (std::size_t pos = 0; pos < operands.size(); ++pos) {
    each.push_back(entries(node, operands, pos, axis, out, same, true, offset));
    if (k < operands[pos].size()) offset += operands[pos][k];
  }
  return each;
}

// ---- Layout ----

namespace {

using F = AxisForm;
constexpr Layout kImage = Layout::Image, kFollows = Layout::Follows, kKeeps = Layout::Keeps;

constexpr LayoutKey kSoftmaxKeys[] = {{"axes", F::AxisList}};
constexpr LayoutKey kReduceKeys[] = {{"axes", F::SortedList}};
constexpr LayoutKey kJoinKeys[] = {{"axis", F::Axis}};
// "axes" must come before the Listed keys: relaid() goes through the keys in this order, and the
// sorting it finds at "axes" is what it applies to begin, end and strides.
constexpr LayoutKey kSliceKeys[] = {{"axes", F::AxisList}, {"begin", F::Listed}, {"end", F::Listed}, {"strides", F::Listed}};
constexpr LayoutKey kPadKeys[] = {{"head", F::PerDim}, {"tail", F::PerDim}, {"padding", F::Pairs}};
// A window's head and tail are not listed: they hold its spatial axes alone (ONNX), or NHWC's
// four from the start (NNEF's pools).
constexpr LayoutKey kPoolKeys[] = {{"size", F::PerDim}, {"stride", F::PerDim}, {"dilation", F::PerDim}};
constexpr LayoutKey kConvKeys[] = {{"stride", F::PerDim}, {"dilation", F::PerDim}};
// For ops outside the vocabulary, whose attributes are recognised by name alone. "axes" stands
// first here for the same reason as in kSliceKeys.
constexpr LayoutKey kByName[] = {{"axes", F::AxisList}, {"axis", F::Axis},     {"begin", F::Listed}, {"end", F::Listed},
                                 {"strides", F::Listed}, {"head", F::PerDim}, {"tail", F::PerDim}};

// One row per op of the vocabulary, in its order.
constexpr LayoutRow kLayouts[] = {
    {"external", kFollows},
    {"constant", kFollows},
    {"variable", kFollows},
    {"copy", kFollows},
    {"add", kFollows},
    {"sub", kFollows},
    {"mul", kFollows},
    {"div", kFollows},
    {"pow", kFollows},
    {"sqr", kFollows},
    {"sqrt", kFollows},
    {"rsqrt", kFollows},
    {"exp", kFollows},
    {"log", kFollows},
    {"abs", kFollows},
    {"neg", kFollows},
    {"sin", kFollows},
    {"cos", kFollows},
    {"elu", kFollows},
    {"relu", kFollows},
    {"relu6", kFollows},
    {"tanh", kFollows},
    {"sigmoid", kFollows},
    {"leaky_relu", kFollows},
    {"prelu", kFollows},
    {"swish", kFollows},
    {"softmax", kFollows, kSoftmaxKeys},
    {"quant", kFollows},
    {"dequant", kFollows},
    {"add_n", kFollows},
    {"concat", kFollows, kJoinKeys},
    {"reshape", kKeeps},
    {"transpose", kKeeps},
    {"slice", kFollows, kSliceKeys},
    {"pad", kFollows, kPadKeys},
    {"resize", kImage},
    {"mean_reduce", kFollows, kReduceKeys},
    {"sum_reduce", kFollows, kReduceKeys},
    {"max_reduce", kFollows, kReduceKeys},
    {"min_reduce", kFollows, kReduceKeys},
    {"prod_reduce", kFollows, kReduceKeys},
    {"conv", kImage, kConvKeys},
    {"transpose_conv", kImage, kConvKeys},
    {"avg_pool", kImage, kPoolKeys},
    {"max_pool", kImage, kPoolKeys},
    {"batch_normalization", kImage},
    {"matmul", kKeeps},
    {"linear", kKeeps},
    {"dense", kKeeps},
    {"cudnn_gru", kKeeps},
    {"cast", kFollows},
    {"clip", kFollows},
    {"floor", kFollows},
    {"l2_normalization", kKeeps},  // (along the last axis)
    {"space_to_batch", kImage},
    {"min", kFollows},
    {"max", kFollows},
    {"softsign", kFollows},
    {"stack", kKeeps},
    {"unstack", kKeeps},
    {"sample", kImage},
    {"separable_conv", kImage, kConvKeys},
    {"separable_deconv", kImage, kConvKeys},
    {"idn", kFollows},
};

constexpr LayoutRow kOutsideLayout{"", kImage, kByName};

static_assert(one_row_per_op(kLayouts), "one layout row per op of the vocabulary (core/op_vocab.def), in its order");

// Where axis `a` goes: its place in `perm`, or itself where perm does not hold it.
int64_t renumbered(int64_t a, const IntList& perm) {
  const int64_t moved = axes::moved_axis(a, perm);
  return moved < 0 ? a : moved;
}

// Entry k of the result is v[perm[k]], for lists of numbers and of pairs alike. at() throws when v
// is too short, so callers compare the sizes first.
template <class List>
List reordered(const List& v, const IntList& perm) {
  List out;
  for (int64_t a : perm) out.push_back(v.at(static_cast<std::size_t>(a)));
  return out;
}

const IntList* list_at(const NodeData& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? std::get_if<IntList>(v) : nullptr;
}

}  // namespace

const LayoutRow& layout_of(std::string_view op) {
  for (const LayoutRow& r : kLayouts)
    if (r.op == op) return r;
  return kOutsideLayout;
}

// The node itself is left as it is: the result holds the changed attributes for the caller to
// apply. A join on axis 1 under perm {0, 2, 3, 1} gives just axis = 3.
NodeData relaid(const NodeData& node, const IntList& perm, const LayoutRow& row, Sorting sorting) {
  NodeData changed;
  const std::size_t rank = perm.size();
  // (a value that stays as it was is left out)
  struct Changes {
    const NodeData& node;
    NodeData& changed;
    void set(std::string_view key, Value v) {
      if (const Value* held = node.find(key); held && value_equals(*held, v)) return;
      // Quantisation keys have a setter of their own, so the "quant_axis" set further down goes
      // through it too.
      if (is_quant_key(key)) set_quant_key(changed, key, std::move(v));
      else changed.set(key, std::move(v));
    }
  } out{node, changed};
  // The order the axes under "axes" are put in when they are sorted (empty: kept as listed).
  IntList order;
  for (const LayoutKey& k : row.keys) {
    const Value* v = node.find(k.key);
    if (!v) continue;
    switch (k.form) {
      case F::Axis:
        if (const auto* a = std::get_if<int64_t>(v)) out.set(k.key, renumbered(*a, perm));
        break;
      case F::AxisList:
      case F::SortedList:
        if (const auto* list = std::get_if<IntList>(v)) {
          IntList moved;
          for (int64_t a : *list) moved.push_back(renumbered(a, perm));
          if (k.form == F::SortedList || sorting == Sorting::Ascending) {
            // What is sorted is the positions, not the axes, so that the Listed keys can be put in
            // the same order afterwards. Slice axes {1, 2} under {0, 2, 3, 1} become {3, 1}; the
            // order {1, 0} makes them {1, 3}, and begin {5, 7} becomes {7, 5}.
            order = axes::identity_of(moved.size());
            std::stable_sort(order.begin(), order.end(), [&](int64_t i, int64_t j) {
              return moved[static_cast<std::size_t>(i)] < moved[static_cast<std::size_t>(j)];
            });
            moved = reordered(moved, order);
          }
          out.set(k.key, std::move(moved));
        }
        break;
      case F::Listed:
        if (const auto* list = std::get_if<IntList>(v)) {
          const IntList* axes = list_at(node, "axes");
          // Entry j belongs to axes[j]. Where the axes were renumbered but not sorted, the pairing
          // still holds and the list stays as it is.
          if (axes && list->size() == axes->size()) {
            if (!order.empty()) out.set(k.key, reordered(*list, order));
          } else if (sorting == Sorting::Ascending && list->size() == rank) {
            // Without a matching "axes" the list has one entry per dimension and is permuted like
            // a shape.
            out.set(k.key, reordered(*list, perm));
          }
        }
        break;
      case F::PerDim:
        // A list of another length, such as two entries for the spatial axes, does not count the
        // dimensions and is left alone.
        if (const auto* list = std::get_if<IntList>(v); list && list->size() == rank) out.set(k.key, reordered(*list, perm));
        break;
      case F::Pairs:
        if (const auto* pairs = std::get_if<IntPairList>(v); pairs && pairs->size() == rank)
          out.set(k.key, reordered(*pairs, perm));
        break;
    }
  }
  // Handled outside the row's keys because a node of any op may hold it.
  if (const Value* q = node.find("quant_axis"))
    if (const auto* a = std::get_if<int64_t>(q)) out.set("quant_axis", renumbered(*a, perm));
  if (const IntList* shape = list_at(node, "output_shape"); shape && shape->size() == rank) {
    const IntList moved = reordered(*shape, perm);
    // "shape" is rewritten only where the node already has it, and takes the permuted output
    // shape, so the two agree afterwards.
    if (node.contains("shape")) out.set("shape", moved);
    out.set("output_shape", moved);
  }
  if (const Value* f = node.find("format"))
    if (const auto* label = std::get_if<std::string>(f); label && *label != "none" && rank == 4) {
      // The letters are always taken from NCHW, whatever label the node holds, so perm must count
      // axes from that order: {0, 2, 3, 1} spells "nhwc".
      const std::string letters = "nchw";
      std::string moved;
      for (int64_t a : perm) moved += letters.at(static_cast<std::size_t>(a));
      out.set("format", moved);
    }
  return changed;
}

// Without taken_ this only adds up what the tables would cost and answers whether the budget has
// room. With taken_ the bytes are really taken, and a refusal is a ValueError, never false.
bool TableCharge::pay(int64_t bytes) const {
  if (!taken_) {
    // Subtracting from what is left avoids an overflowing sum. With 100 left and 60 made, 50 more
    // is refused, and made stays at 60.
    if (bytes < 0 || *made_ < 0 || *made_ > budget_.left() || bytes > budget_.left() - *made_) return false;
    *made_ += bytes;
    return true;
  }
  taken_->require(bytes, "the quantisation " + std::string(who_) + " holds");
  return true;
}

std::optional<Quantisation> carried(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                    const Quantisation& given, const IntList& out, const TableCharge& charge) {
  return carry(node, operands, pos, given, out, false, charge);
}

std::optional<Quantisation> carried_back(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                         const Quantisation& given, const IntList& out, const TableCharge& charge) {
  return carry(node, operands, pos, given, out, true, charge);
}

std::optional<NodeData> carried_keys(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                     const NodeData& held, const IntList& out, const TableCharge& charge, bool back) {
  NodeData keys;
  const std::optional<Quantisation> q = quantisation_of(held);
  // A node without a quantisation, or with a single entry, has its keys copied as they are, with
  // no charge and no look at the shapes.
  if (!q || q->entries() == 1) {
    copy_quantisation(held, keys);
    return keys;
  }
  const std::optional<Quantisation> moved = carry(node, operands, pos, *q, out, back, charge);
  // Empty means that the entries have no axis on the other side, or that the charge was declined;
  // the caller cannot tell which.
  if (!moved) return std::nullopt;
  return quantisation_keys(*moved);
}

NodeData carried_keys_or_refused(const NodeData& node, const std::vector<IntList>& operands, std::size_t pos,
                                 const NodeData& held, const IntList& out, std::string_view who, ValueBudget& budget,
                                 bool back) {
  // The charge is a required one, so a lack of budget throws inside this call. An empty result
  // then means only that the axis could not be followed, which is what the message below says.
  if (auto keys = carried_keys(node, operands, pos, held, out, TableCharge::required(budget, who), back))
    return std::move(*keys);
  // The shape shown is that of the side that was to receive the table. pos may lie past the
  // operands, which is itself a cause of refusal, so an empty shape stands in.
  const IntList& side = back ? (pos < operands.size() ? operands[pos] : IntList{}) : out;
  // quantisation_of(held) has a value here: without one, carried_keys would have returned the
  // copied keys.
  throw ValueError(std::string(who) + " cannot hold the quantisation of the codes " +
                   (back ? "its reader moves, " : "it moves, ") + quantisation_text(*quantisation_of(held)) +
                   ": no one axis of its shape " + shape_text(side) + " holds their entries");
}

}  // namespace oxa::codes
