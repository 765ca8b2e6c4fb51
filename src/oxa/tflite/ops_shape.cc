// TFLite translators: reshape, squeeze, expand dims, transpose, slice, strided slice, split,
// pack, unpack, fill, shape.
// Parameters that TFLite passes as tensors (shapes, axes, permutations, sizes, bounds) are read as
// constant values at import time and become node attributes, not operands. Every check on them
// runs before anything is added to the graph. A constant data operand is folded; these folds
// only move stored values, so they also run on quantised data.
#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "oxa/core/axes.h"
#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/core/quantisation.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/ops_elementwise_frame.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

using frame::Operand;
using frame::Output;

const char* const kImproperReshape = "Improper Reshape";
const char* const kUnequalSplit = "Cannot split node into equal segments.";

// a + b, held at the int64 limits instead of overflowing.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

IntList iota_list(int64_t n) {
  IntList v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The tensor's declared shape, after printing calc_warning_message; ValueError when it has none.
IntList declared_shape(const Flatlift& fl, const Output& out) {
  print_line(fl.calc_warning_message());
  if (!fl.tensor_has_shape(out.index))
    throw ValueError("The output tensor of node " + out.name + " declares no shape to fall back on");
  return fl.tensor_shape(out.index);
}

// A move of stored values: the node that moves them, as the codes table reads it (its op and the
// keys its row reads), and the shape of its result.
struct Move {
  NodeData mover;
  IntList shape;
};

// Whether `to`, the result (node `name`) of moving the stored values of `from` (of shape `shape`;
// operand `pos` of `count` alike ones of the first move) by `moves` in turn, holds them as `from`
// does, so that they move as they are. These are the table's Moves rows: a result that holds the
// quantisation the codes carry to it (codes::carried_keys, a table it makes charged in the name of
// `name`), or that holds none where they hold none, keeps the codes; one that declares a
// quantisation of its own re-reads them. Real numbers move as they are.
bool keeps_stored(const Flatlift& fl, const std::string& name, const NodeData& from, DType stored, const IntList& shape,
                  const std::vector<Move>& moves, const NodeData& to, std::size_t pos = 0, std::size_t count = 1) {
  if (!is_integer(stored)) return true;
  // (scales per entry of an axis are compared where the moves put them: the same table along the
  // same axis index of the result stands for other values where a move took the entries elsewhere)
  const std::optional<Quantisation> q = quantisation_of(from);
  if ((!q || q->entries() == 1) && holds_as(from, to)) return true;
  if (!from.contains("quant_scale") || !to.contains("quant_scale")) return false;
  NodeData held;
  copy_quantisation(from, held);
  std::vector<IntList> operands(count, shape);
  const std::string who = "node '" + name + "' (" + to.op() + ")";
  for (const Move& m : moves) {
    auto keys = codes::carried_keys(m.mover, operands, pos, held, m.shape, codes::TableCharge::required(*fl.budget(), who));
    if (!keys) return false;
    held = std::move(*keys);
    operands.assign(1, m.shape);
    pos = 0;
  }
  return holds_as(held, to);
}

// The bytes a re-reading of a value of `shape` into `dtype` takes: its real values twice (read,
// then moved) and the stored result; -1 past the range of sizes.
int64_t reread_bytes(const IntList& shape, DType dtype) {
  const int64_t real = value_bytes(shape, DType::Float64), stored = value_bytes(shape, dtype);
  if (real < 0 || stored < 0 || real > std::numeric_limits<int64_t>::max() / 4) return -1;
  return 2 * real + stored;
}

// The constant operand's stored values re-read by `to` through `move`: their real values moved,
// then stored as `to` stores them (frame::real_values, frame::stored_values).
template <class MoveFn>
Tensor reread(const Operand& data, const NodeData& to, DType dtype, MoveFn move) {
  return frame::stored_values(to, move(frame::real_values(*data.data, data.value())), dtype);
}

// A reshape-like node: op "reshape", input, datatype, [format], output_shape; the edge, the
// tensor_map entry, the output's quantisation and the reshaped value of a constant input.
void reshape_node(Flatlift& fl, const Output& out, const Operand& data, IntList shape, bool with_format) {
  NodeData attrs{{"op", std::string("reshape")}, {"input", data.name}, {"datatype", out.dtype}};
  if (with_format) attrs.set("format", std::string("none"));
  attrs.set("output_shape", shape);
  NodeData& n = importer::emit(*fl.graph(), out.name, std::move(attrs), {data.name});
  fl.enter(out.index, out.name);
  fl.set_quantization(n, out.index);
  if (!data.constant()) return;
  frame::ConstantFold constant;
  if (!keeps_stored(fl, out.name, *data.data, data.value().dtype(), data.shape(), {{n, shape}}, n)) {
    if (constant.may(*fl.budget(), reread_bytes(shape, out.dtype)))
      frame::store_value(n, reread(data, n, out.dtype, [&](const Tensor& v) { return kernels::reshape(v, shape); }),
                         constant);
    return;
  }
  // A view of the model's bytes is copied on write and may be shared; a buffer that can be
  // written is not, so a later in-place change of one node cannot reach the other.
  Tensor v = kernels::reshape(data.value(), shape);
  if (!v.writable()) {
    if (constant.may(*fl.budget(), 0)) frame::store_value(n, std::move(v), constant);
    return;
  }
  if (constant.may(*fl.budget(), value_bytes(v.shape(), v.dtype()))) frame::store_value(n, v.clone(), constant);
}

// The requested shape with 0 entries copied from the input and one -1 inferred.
IntList resolve_reshape(const IntList& in, const IntList& req) {
  IntList out(req.size());
  int64_t unknown_at = -1;
  for (std::size_t i = 0; i < req.size(); ++i) {
    if (req[i] == 0) {
      if (i >= in.size()) throw ValueError(kImproperReshape);
      out[i] = in[i];
    } else if (req[i] == -1) {
      if (unknown_at >= 0) throw ValueError(kImproperReshape);  // more than one -1
      unknown_at = static_cast<int64_t>(i);
    } else if (req[i] < 0) {
      throw ValueError(kImproperReshape);
    } else {
      out[i] = req[i];
    }
  }
  int64_t in_vol = 1, out_vol = 1;
  bool in_unknown = false;
  for (int64_t d : in) {
    if (d < 0) in_unknown = true;
    else if (__builtin_mul_overflow(in_vol, d, &in_vol)) throw ValueError(kImproperReshape);
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (static_cast<int64_t>(i) != unknown_at) {
      if (out[i] < 0) in_unknown = true;  // an unknown extent copied by a 0
      else if (__builtin_mul_overflow(out_vol, out[i], &out_vol)) throw ValueError(kImproperReshape);
    }
  if (unknown_at >= 0) {
    if (out_vol == 0 || in_vol % out_vol != 0) throw ValueError(kImproperReshape);
    out[unknown_at] = in_vol / out_vol;
  } else if (in_unknown ? (out_vol == 0 || in_vol % out_vol != 0) : in_vol != out_vol) {
    throw ValueError(kImproperReshape);
  }
  return out;
}

void import_RESHAPE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  IntList req;
  if (fl.has_input(op, 1)) {
    const Operand shape = frame::operand(fl, op, 1);
    req = shape.constant() ? frame::const_ints(shape, out.name, "shape") : declared_shape(fl, out);
  } else if (const auto* ns = options<::tflite::ReshapeOptions>(op).new_shape()) {
    req.assign(ns->begin(), ns->end());  // older models keep the shape in the options
  } else {
    req = declared_shape(fl, out);
  }
  reshape_node(fl, out, data, resolve_reshape(data.shape(), req), true);
}

void import_SQUEEZE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const IntList& in = data.shape();
  const auto r = static_cast<int64_t>(in.size());
  Flags drop(in.size(), false);
  const auto* dims = options<::tflite::SqueezeOptions>(op).squeeze_dims();
  if (!dims || dims->size() == 0) {
    for (int64_t i = 0; i < r; ++i) drop[i] = in[i] == 1;
  } else {
    for (int32_t d : *dims) {
      const int64_t a = frame::axis_in(d, r, out.name, "squeeze dimension");
      if (in[a] != 1 && in[a] >= 0)
        throw ValueError("Node " + out.name + " cannot squeeze dimension " + std::to_string(d) + " of shape " +
                         shape_text(in) + ": its extent is not 1");
      drop[a] = true;
    }
  }
  IntList shape;
  for (int64_t i = 0; i < r; ++i)
    if (!drop[i]) shape.push_back(in[i]);
  reshape_node(fl, out, data, std::move(shape), false);
}

void import_EXPAND_DIMS(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const Operand axis_op = frame::operand(fl, op, 1);
  if (!axis_op.constant()) throw ValueError(fill("Cannot determine dimension to expand: %s", out.name));
  const IntList axis = frame::const_ints(axis_op, out.name, "axis");
  if (axis.size() != 1)
    throw ValueError("The axis of node " + out.name + " must hold one value, not " + std::to_string(axis.size()));
  IntList shape = data.shape();
  const auto r = static_cast<int64_t>(shape.size());
  const int64_t a = frame::axis_in(axis[0], r + 1, out.name);
  shape.insert(shape.begin() + a, 1);
  reshape_node(fl, out, data, std::move(shape), true);
}

void import_TRANSPOSE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const Operand perm_op = frame::operand(fl, op, 1);
  if (!perm_op.constant())
    throw ValueError(fill("Unable to retrieve perm values from                 node %s.", perm_op.name));
  const IntList perm = frame::const_ints(perm_op, out.name, "permutation");
  const IntList& in = data.shape();
  const auto r = static_cast<int64_t>(in.size());
  IntList named;  // the entries, those counting from the end made positive
  for (int64_t p : perm) named.push_back(frame::axis_in(p, r, out.name, "permutation entry"));
  if (!axes::is_permutation_of(named, in.size()))
    throw ValueError("The permutation " + shape_text(perm) + " of node " + out.name +
                     " is not a permutation of " + std::to_string(r) + " axes");
  IntList shape = axes::permuted(in, named);
  NodeData& n = importer::emit(*fl.graph(), out.name,
                               {{"op", std::string("transpose")},
                                {"input", data.name},
                                {"axes", perm},
                                {"datatype", out.dtype},
                                {"output_shape", std::move(shape)}},
                               {data.name});
  fl.enter(out.index, out.name);
  fl.set_quantization(n, out.index);
  if (!data.constant()) return;
  frame::ConstantFold constant;
  const NodeData mover{{"op", std::string("transpose")}, {"axes", named}};
  if (!keeps_stored(fl, out.name, *data.data, data.value().dtype(), in, {{mover, n.output_shape()}}, n)) {
    if (constant.may(*fl.budget(), reread_bytes(n.output_shape(), out.dtype)))
      frame::store_value(n, reread(data, n, out.dtype, [&](const Tensor& v) { return kernels::transpose(v, perm); }),
                         constant);
    return;
  }
  if (constant.may(*fl.budget(), value_bytes(data.value().shape(), out.dtype)))
    frame::store_value(n, kernels::transpose(data.value(), perm), constant);
}

// ---- slices ----

// A bound operand: one integer per axis of the data.
IntList bounds(const Operand& o, int64_t r, const std::string& node, const char* what) {
  IntList v = frame::const_ints(o, node, what);
  if (static_cast<int64_t>(v.size()) != r || o.value().ndim() > 1)
    throw ValueError("The " + std::string(what) + " of node " + node + " must list one value per axis of its " +
                     std::to_string(r) + "-dimensional input, not " + shape_text(o.value().shape()));
  return v;
}

struct SliceSpec {
  IntList begin, end, strides, shape;
};

// The quantisation keys of node `name` that moves the codes `held` holds (or with `back`, that its
// reader `mover` moves on as `held` holds them): the table's (codes::carried_keys). Codes whose
// entries lie along no one axis of the other side are refused, naming the node.
NodeData moved_quantisation(const Flatlift& fl, const std::string& name, const NodeData& mover, const std::vector<IntList>& operands,
                            std::size_t pos, const NodeData& held, const IntList& out, bool back) {
  return codes::carried_keys_or_refused(mover, operands, pos, held, out, "node '" + name + "' (" + mover.op() + ")",
                                        *fl.budget(), back);
}

// Adds a slice node under `name` (op, input, axes, begin, end, [strides], datatype, output_shape),
// its edge, and the quantisation of output `quant_from`. `dropped`: the axes of the slice (each of
// extent 1, ascending) that the output drops after it, each a part taken along it (an
// unstacking): the slice holds the output's quantisation carried back through them.
NodeData& slice_node(Flatlift& fl, const std::string& name, const Operand& data, const SliceSpec& s,
                     bool with_strides, DType dtype, int64_t quant_from, const IntList& dropped = {}) {
  NodeData attrs{{"op", std::string("slice")},
                 {"input", data.name},
                 {"axes", iota_list(static_cast<int64_t>(data.shape().size()))},
                 {"begin", s.begin},
                 {"end", s.end}};
  if (with_strides) attrs.set("strides", s.strides);
  attrs.set("datatype", dtype);
  attrs.set("output_shape", s.shape);
  NodeData held;
  fl.set_quantization(held, quant_from);
  IntList shape;  // the output's, the dropped axes put back one by one
  for (std::size_t i = 0; i < s.shape.size(); ++i)
    if (std::find(dropped.begin(), dropped.end(), static_cast<int64_t>(i)) == dropped.end()) shape.push_back(s.shape[i]);
  for (int64_t u : dropped) {
    IntList before = shape;
    before.insert(before.begin() + u, 1);
    const NodeData unstacking{{"op", std::string("unstack")}, {"axis", u}};
    held = moved_quantisation(fl, name, unstacking, {before}, 0, held, shape, true);
    shape = std::move(before);
  }
  attrs.update(held);
  return importer::emit(*fl.graph(), name, std::move(attrs), {data.name});
}

Tensor slice_value(const Tensor& data, const SliceSpec& s) { return folds::slice(data, s.begin, s.end, s.strides); }

// The slice of `data` that `s` gives, for the codes table.
Move slice_move(const Operand& data, const SliceSpec& s) {
  return {NodeData{{"op", std::string("slice")},
                   {"axes", iota_list(static_cast<int64_t>(data.shape().size()))},
                   {"begin", s.begin},
                   {"end", s.end},
                   {"strides", s.strides}},
          s.shape};
}

// The node `n` of the slice `s` of the constant `data`, then `moves` (none, or a reshape to the
// shape `n` holds), holds their value (a fold that the budget allows); the stored values move as
// they are, or `n` re-reads them (keeps_stored).
void fold_slice(Flatlift& fl, const std::string& name, NodeData& n, const Operand& data, const SliceSpec& s,
                DType dtype, const std::vector<Move>& after = {}) {
  if (!data.constant()) return;
  std::vector<Move> moves{slice_move(data, s)};
  moves.insert(moves.end(), after.begin(), after.end());
  const IntList& shape = moves.back().shape;
  auto move = [&](const Tensor& v) { return after.empty() ? slice_value(v, s) : kernels::reshape(slice_value(v, s), shape); };
  frame::ConstantFold constant;
  if (!keeps_stored(fl, name, *data.data, data.value().dtype(), data.shape(), moves, n)) {
    if (constant.may(*fl.budget(), reread_bytes(s.shape, dtype))) frame::store_value(n, reread(data, n, dtype, move), constant);
    return;
  }
  if (constant.may(*fl.budget(), value_bytes(s.shape, data.value().dtype()))) frame::store_value(n, move(data.value()), constant);
}

// The reshape node `out` that follows the slice node `slice_name` of `data` (dropping axes); it
// holds the output's quantisation and, for constant data, the sliced and reshaped value.
void reshape_of_slice(Flatlift& fl, const Output& out, const std::string& slice_name, const Operand& data,
                      const SliceSpec& s, const IntList& shape) {
  NodeData& n = importer::emit(*fl.graph(), out.name,
                               {{"op", std::string("reshape")},
                                {"input", slice_name},
                                {"datatype", out.dtype},
                                {"format", std::string("none")},
                                {"output_shape", shape}},
                               {slice_name});
  fl.enter(out.index, out.name);
  fl.set_quantization(n, out.index);
  fold_slice(fl, out.name, n, data, s, out.dtype, {{NodeData{{"op", std::string("reshape")}}, shape}});
}

void import_SLICE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const IntList& d = data.shape();
  const auto r = static_cast<int64_t>(d.size());
  const IntList begin = bounds(frame::operand(fl, op, 1), r, out.name, "begin");
  const IntList size = bounds(frame::operand(fl, op, 2), r, out.name, "size");
  SliceSpec s;
  for (int64_t i = 0; i < r; ++i) {
    int64_t b = begin[i] < 0 ? sat_add(begin[i], d[i]) : begin[i];
    int64_t e;
    if (d[i] < 0) {  // an unknown extent: nothing to clamp against
      e = size[i] < 0 ? d[i] : sat_add(b, size[i]);
    } else {
      b = std::clamp<int64_t>(b, 0, d[i]);
      e = size[i] < 0 ? d[i] : std::clamp<int64_t>(sat_add(b, size[i]), b, d[i]);
    }
    s.begin.push_back(b);
    s.end.push_back(e);
    s.shape.push_back(d[i] < 0 && size[i] < 0 ? -1 : e - b);
  }
  NodeData& n = slice_node(fl, out.name, data, s, false, out.dtype, out.index);
  fl.enter(out.index, out.name);
  fold_slice(fl, out.name, n, data, s, out.dtype);
}

void import_STRIDED_SLICE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const IntList& d = data.shape();
  const auto r = static_cast<int64_t>(d.size());
  const auto& o = options<::tflite::StridedSliceOptions>(op);
  if (o.ellipsis_mask() != 0 || o.new_axis_mask() != 0)
    throw ValueError("Node " + out.name + ": strided slices with an ellipsis or a new-axis mask are not supported");
  const IntList strides = bounds(frame::operand(fl, op, 3), r, out.name, "strides");
  const IntList begin = bounds(frame::operand(fl, op, 1), r, out.name, "begin");
  const IntList end = bounds(frame::operand(fl, op, 2), r, out.name, "end");
  auto bit = [](int32_t mask, int64_t i) { return i < 31 && ((mask >> i) & 1) != 0; };
  SliceSpec s;
  s.strides = strides;
  IntList kept;     // the shape after the shrunk axes are dropped
  IntList dropped;  // the shrunk axes
  bool shrinks = false;
  for (int64_t i = 0; i < r; ++i) {
    if (strides[i] <= 0)
      throw ValueError("Node " + out.name + ": stride " + std::to_string(strides[i]) + " on axis " +
                       std::to_string(i) + " is not supported (only positive strides are)");
    if (d[i] < 0)
      throw ValueError("Node " + out.name + ": cannot slice axis " + std::to_string(i) + " of unknown extent");
    // The begin bit of the masks starts the axis at 0, a shrunk one too: it then takes index 0.
    int64_t b = bit(o.begin_mask(), i) ? 0 : (begin[i] < 0 ? sat_add(begin[i], d[i]) : begin[i]);
    int64_t e;
    if (bit(o.shrink_axis_mask(), i)) {
      if (b < 0 || b >= d[i])
        throw ValueError("Node " + out.name + ": index " + std::to_string(begin[i]) + " is out of range for axis " +
                         std::to_string(i) + " of extent " + std::to_string(d[i]));
      e = b + 1;
      shrinks = true;
      dropped.push_back(i);
    } else {
      b = std::clamp<int64_t>(b, 0, d[i]);
      // With `offset` the end operand counts from the axis's start, as the begin operand and the
      // mask give it.
      const int64_t e_raw = o.offset() ? sat_add(b, end[i]) : end[i];
      e = bit(o.end_mask(), i) ? d[i] : (e_raw < 0 ? sat_add(e_raw, d[i]) : e_raw);
      e = std::clamp<int64_t>(e, b, d[i]);
    }
    s.begin.push_back(b);
    s.end.push_back(e);
    const int64_t extent = e > b ? 1 + (e - b - 1) / strides[i] : 0;
    s.shape.push_back(extent);
    if (!bit(o.shrink_axis_mask(), i)) kept.push_back(extent);
  }
  if (!shrinks) {
    NodeData& n = slice_node(fl, out.name, data, s, true, out.dtype, out.index);
    fl.enter(out.index, out.name);
    fold_slice(fl, out.name, n, data, s, out.dtype);
    return;
  }
  // A shrunk axis: the slice, then a reshape that drops it.
  const std::string slice_name = fl.names().fresh(*fl.graph(), out.name + "_lx_slice");
  slice_node(fl, slice_name, data, s, true, out.dtype, out.index, dropped);
  reshape_of_slice(fl, out, slice_name, data, s, kept);
}

// ---- split and unpack ----

// One slice node per output, segment k of `lengths` along `axis`. With `unpack`, each slice is
// named after its output plus "_lx_slice" (a fresh name where the model holds that one) and
// followed by a reshape that drops the axis.
void split_outputs(Flatlift& fl, const ::tflite::Operator& op, const Operand& data, int64_t axis,
                   const IntList& lengths, bool unpack) {
  // A copy: a result that is the operand's own tensor overwrites the operand's node below.
  const IntList in = data.shape();
  const int64_t n = static_cast<int64_t>(lengths.size());
  std::vector<Output> outs;
  for (int64_t k = 0; k < n; ++k) outs.push_back(frame::output(fl, op, k));
  IntList dropped = in;
  dropped.erase(dropped.begin() + axis);
  int64_t start = 0;
  for (int64_t k = 0; k < n; ++k) {
    const Output& out = outs[k];
    SliceSpec s;
    s.begin.assign(in.size(), 0);
    s.end = in;
    s.begin[axis] = start;
    s.end[axis] = start + lengths[k];
    s.shape = in;
    s.shape[axis] = lengths[k];
    start += lengths[k];
    const std::string slice_name = unpack ? fl.names().fresh(*fl.graph(), out.name + "_lx_slice") : out.name;
    NodeData& sn = slice_node(fl, slice_name, data, s, false, out.dtype, out.index, unpack ? IntList{axis} : IntList{});
    if (!unpack) {
      fl.enter(out.index, out.name);
      fold_slice(fl, slice_name, sn, data, s, out.dtype);
      continue;
    }
    reshape_of_slice(fl, out, slice_name, data, s, dropped);
  }
}

int64_t known_extent(const IntList& in, int64_t axis, const std::string& node) {
  if (in[axis] < 0)
    throw ValueError("Node " + node + " splits axis " + std::to_string(axis) + ", whose extent is unknown");
  return in[axis];
}

void import_SPLIT(Flatlift& fl, const ::tflite::Operator& op) {
  const std::string node = frame::output(fl, op).name;
  const Operand axis_op = frame::operand(fl, op, 0);
  const Operand data = frame::operand(fl, op, 1);
  const IntList axis_v = frame::const_ints(axis_op, node, "axis");
  if (axis_v.empty()) throw ValueError("The axis of node " + node + " is empty");
  const int64_t axis = frame::axis_in(axis_v[0], static_cast<int64_t>(data.shape().size()), node);
  const int64_t n = static_cast<int64_t>(fl.op_outputs(op).size());
  const int64_t extent = known_extent(data.shape(), axis, node);
  if (extent % n != 0) throw ValueError(kUnequalSplit);
  split_outputs(fl, op, data, axis, IntList(n, extent / n), false);
}

void import_SPLIT_V(Flatlift& fl, const ::tflite::Operator& op) {
  const std::string node = frame::output(fl, op).name;
  const Operand data = frame::operand(fl, op, 0);
  IntList sizes = frame::const_ints(frame::operand(fl, op, 1), node, "sizes");
  const IntList axis_v = frame::const_ints(frame::operand(fl, op, 2), node, "axis");
  if (axis_v.empty()) throw ValueError("The axis of node " + node + " is empty");
  const int64_t axis = frame::axis_in(axis_v[0], static_cast<int64_t>(data.shape().size()), node);
  const int64_t extent = known_extent(data.shape(), axis, node);
  const int64_t n = static_cast<int64_t>(fl.op_outputs(op).size());
  if (static_cast<int64_t>(sizes.size()) != n)
    throw ValueError("Node " + node + " lists " + std::to_string(sizes.size()) + " split sizes for " +
                     std::to_string(n) + " outputs");
  int64_t known = 0, unknown_at = -1;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] == -1 && unknown_at < 0) {
      unknown_at = static_cast<int64_t>(k);
    } else if (sizes[k] < 0) {
      throw ValueError("Node " + node + " has invalid split sizes " + shape_text(sizes));
    } else {
      if (__builtin_add_overflow(known, sizes[k], &known))
        throw ValueError("Node " + node + " has invalid split sizes " + shape_text(sizes));
    }
  }
  if (unknown_at >= 0 && known <= extent) sizes[unknown_at] = extent - known;
  if (std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) != extent || (unknown_at >= 0 && known > extent))
    throw ValueError("The split sizes " + shape_text(sizes) + " of node " + node +
                     " do not add up to the extent " + std::to_string(extent));
  split_outputs(fl, op, data, axis, sizes, false);
}

void import_UNPACK(Flatlift& fl, const ::tflite::Operator& op) {
  const std::string node = frame::output(fl, op).name;
  const Operand data = frame::operand(fl, op, 0);
  const int64_t axis = frame::axis_in(options<::tflite::UnpackOptions>(op).axis(),
                                      static_cast<int64_t>(data.shape().size()), node);
  const int64_t n = static_cast<int64_t>(fl.op_outputs(op).size());
  const int64_t extent = known_extent(data.shape(), axis, node);
  if (extent % n != 0) throw ValueError(kUnequalSplit);
  if (extent != n)
    throw ValueError("Node " + node + " unpacks an axis of extent " + std::to_string(extent) + " into " +
                     std::to_string(n) + " outputs");
  split_outputs(fl, op, data, axis, IntList(n, 1), true);
}

// ---- pack ----

// The reshape node that gives `operand` the unit axis where `stacking` (the pack, a stack layer)
// puts it, holding the operand's codes as the stack holds them (the table's Stack row): the one
// made for the same operand and shape is shared; another gets a fresh name, numbered where a
// node or a tensor of the model holds the name (the importer's per-name counter: no name is
// tried twice).
std::string pack_reshape(Flatlift& fl, const Operand& o, const IntList& shape, const NodeData& stacking) {
  std::string key = o.name;
  key.push_back('\0');
  key += shape_text(shape);
  auto& made = fl.unit_reshapes();
  if (auto it = made.find(key); it != made.end() && fl.graph()->has_node(it->second)) {
    const NodeData& r = fl.graph()->node(it->second);
    const Value* in = r.find("input");
    if (r.get_str("op") == "reshape" && in && std::holds_alternative<std::string>(*in) &&
        std::get<std::string>(*in) == o.name && r.output_shape() == shape)
      return it->second;
  }
  const std::string name = fl.names().fresh(*fl.graph(), o.name + "_lx_pack_reshape");
  NodeData r{{"op", std::string("reshape")},
             {"input", o.name},
             {"datatype", o.data->at("datatype")},
             {"output_shape", shape}};
  if (o.quantised()) r.update(moved_quantisation(fl, name, stacking, {o.shape()}, 0, *o.data, shape, false));
  importer::emit(*fl.graph(), name, std::move(r), {o.name});
  made[key] = name;
  return name;
}

void import_PACK(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const int64_t n = static_cast<int64_t>(fl.op_inputs(op).size());
  if (n == 0) throw ValueError("Node " + out.name + " packs no inputs");
  std::vector<Operand> operands;
  std::vector<IntList> shapes;  // a scalar, held as a one-element array, counts as shape []
  for (int64_t i = 0; i < n; ++i) {
    operands.push_back(frame::operand(fl, op, i));
    const int64_t t = fl.input_index(op, i);
    const bool scalar = fl.tensor_has_shape(t) && fl.tensor_shape(t).empty() && operands.back().shape() == IntList{1};
    shapes.push_back(scalar ? IntList{} : operands.back().shape());
    if (shapes.back() != shapes.front())
      throw ValueError("Node " + out.name + " packs inputs of different shapes " + shape_text(shapes.front()) +
                       " and " + shape_text(shapes.back()));
  }
  const auto r = static_cast<int64_t>(shapes[0].size());
  const int64_t axis = frame::axis_in(options<::tflite::PackOptions>(op).axis(), r + 1, out.name);
  IntList unit = shapes[0], shape = shapes[0];
  unit.insert(unit.begin() + axis, 1);
  shape.insert(shape.begin() + axis, n);
  StrList values;
  std::vector<std::string> distinct;
  std::map<std::string, std::string> reshaped;  // operand -> its reshape node
  const NodeData stacking{{"op", std::string("stack")}, {"axis", axis}};
  for (const auto& o : operands) {
    auto it = reshaped.find(o.name);
    if (it == reshaped.end()) {
      it = reshaped.emplace(o.name, pack_reshape(fl, o, unit, stacking)).first;
      distinct.push_back(it->second);
    }
    values.push_back(it->second);
  }
  NodeData& node = importer::emit(*fl.graph(), out.name,
                                  {{"op", std::string("concat")},
                                   {"values", values},
                                   {"axis", axis},
                                   {"activation", std::string("linear")},
                                   {"datatype", out.dtype},
                                   {"output_shape", shape}},
                                  distinct);
  fl.enter(out.index, out.name);
  fl.set_quantization(node, out.index);
  if (!std::all_of(operands.begin(), operands.end(), [](const Operand& o) { return o.constant(); })) return;
  // Each part moves as it is unless the stack re-reads one (keeps_stored): then every part is
  // read as real values and the stack stores them.
  bool keeps = true;
  for (std::size_t i = 0; i < operands.size() && keeps; ++i)
    keeps = keeps_stored(fl, out.name, *operands[i].data, operands[i].value().dtype(), shapes[i], {{stacking, shape}},
                         node, i, operands.size());
  std::vector<Tensor> parts;
  for (std::size_t i = 0; i < operands.size(); ++i) parts.push_back(operands[i].value().reshaped(shapes[i]));
  // One constant read many times can stack into a value larger than any model holds or than the
  // conversion's budget allows: left to the runtime. (Fewer than 2^31 parts of fewer than 2^31
  // elements each: no overflow.)
  int64_t elements = 0;
  for (const Tensor& p : parts) elements += p.size();
  frame::ConstantFold constant;
  if (!constant.may(*fl.budget(), keeps ? value_bytes({elements}, DType::Float64) : reread_bytes({elements}, out.dtype)))
    return;
  if (keeps) {
    frame::store_value(node, folds::stack(parts, axis), constant);
    return;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = frame::real_values(*operands[i].data, parts[i]);
  frame::store_value(node, frame::stored_values(node, folds::stack(parts, axis), out.dtype), constant);
}

// ---- fill and shape ----

void import_FILL(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand dims = frame::operand(fl, op, 0);
  const Operand value = frame::operand(fl, op, 1);
  const IntList shape = dims.constant() ? frame::const_ints(dims, out.name, "shape") : declared_shape(fl, out);
  if (!value.constant()) throw ValueError(fill("Unable to calculate fill value for node %s.", out.name));
  for (int64_t e : shape)
    if (e < 0) throw ValueError("Node " + out.name + " cannot fill the shape " + shape_text(shape));
  if (!value_fits(shape, out.dtype))
    throw ValueError("Node " + out.name + " cannot fill the shape " + shape_text(shape) +
                     ": the value would be larger than 2 GiB");
  NodeData d{{"op", std::string("constant")}, {"datatype", out.dtype}, {"output_shape", shape}};
  // Codes stand for real values: an output of codes holds its quantisation, and a value of codes
  // (or one filling codes) is read as the real value it stands for and stored as the output
  // stores it (its code re-read where the two quantisations differ).
  if (is_integer(out.dtype) && fl.has_quantization(out.tensor)) fl.set_quantization(d, out.index);
  Tensor v;
  if (keeps_stored(fl, out.name, *value.data, value.value().dtype(), value.shape(), {}, d)) {
    fl.budget()->require(shape, out.dtype, "Node " + out.name + " cannot fill: the value");
    v = folds::full(shape, value.value(), out.dtype);
  } else {
    fl.budget()->require(shape, DType::Float64, "Node " + out.name + " cannot fill: the value");
    v = frame::stored_values(d, folds::full(shape, frame::real_values(*value.data, value.value()), DType::Float64),
                             out.dtype);
  }
  d.set("np_tensor", std::move(v));
  importer::emit(*fl.graph(), out.name, std::move(d), {});
  fl.enter(out.index, out.name);
}

void import_SHAPE(Flatlift& fl, const ::tflite::Operator& op) {
  const Output out = frame::output(fl, op);
  const Operand data = frame::operand(fl, op, 0);
  const IntList& s = data.shape();
  const auto n = static_cast<int64_t>(s.size());
  Tensor v = Tensor::from_vector<int64_t>(s, {n});
  if (out.dtype != DType::Int64) v = kernels::cast(v, out.dtype);
  importer::emit(*fl.graph(), out.name, {{"op", std::string("constant")},
                 {"datatype", out.dtype},
                 {"output_shape", IntList{n}},
                 {"np_tensor", std::move(v)}},
                 {});
  fl.enter(out.index, out.name);
}

}  // namespace

void register_shape(OpTable& t) {
  t.add("RESHAPE", import_RESHAPE);
  t.add("TRANSPOSE", import_TRANSPOSE);
  t.add("SQUEEZE", import_SQUEEZE);
  t.add("STRIDED_SLICE", import_STRIDED_SLICE);
  t.add("SPLIT", import_SPLIT);
  t.add("SLICE", import_SLICE);
  t.add("EXPAND_DIMS", import_EXPAND_DIMS);
  t.add("SHAPE", import_SHAPE);
  t.add("PACK", import_PACK);
  t.add("UNPACK", import_UNPACK);
  t.add("FILL", import_FILL);
  t.add("SPLIT_V", import_SPLIT_V);
}

}  // namespace oxa::tfl
