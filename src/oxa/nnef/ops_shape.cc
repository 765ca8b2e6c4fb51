// Shape translators: reshape, squeeze, unsqueeze, transpose, concat, stack, unstack, split,
// slice and pad. Every check runs in every build; a failed one follows the shape-check protocol
// (a bare node, its operand edges, ShapePropagationError carrying the check's message).
#include <algorithm>
#include <numeric>

#include "oxa/core/axes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

const char kElements[] = "Invalid reshape, number of elements in reshape does not match original shape";

// Product of extents, as a real number so that no product overflows.
long double volume(const IntList& s) {
  long double v = 1;
  for (int64_t e : s) v *= static_cast<long double>(e);
  return v;
}

// A reshape node `name` of `in` to `shape`.
void emit_reshape(Textlift& tl, const std::string& name, const std::string& in, const IntList& shape) {
  importer::emit(*tl.graph(), name, NodeData{{"op", std::string("reshape")}, {"input", in}, {"shape", shape}, {"output_shape", shape}},
                 {in});
}

void import_reshape(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList input = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntList target = a.read.get_ints("shape");
  // The shape replaces the input's dimensions start .. start + count - 1 (count -1: to the last);
  // its 0 entries copy the input's extent at the same position.
  const int64_t rank = static_cast<int64_t>(input.size());
  int64_t start = a.read.get_int("axis_start", 0), count = a.read.get_int("axis_count", -1);
  if (count == -1) count = rank - start;
  if (start < 0 || start > rank || count < 0 || count > rank - start)
    tl.shape_failure(n, {in}, "axis_start " + std::to_string(start) + " and axis_count " + std::to_string(count) +
                                  " do not lie within the input's " + std::to_string(rank) + " dimensions");
  IntList out(input.begin(), input.begin() + start);
  for (std::size_t k = 0; k < target.size(); ++k) {
    int64_t at = start + static_cast<int64_t>(k);
    if (target[k] == 0 && at >= rank) {
      print_line(kElements);
      tl.shape_failure(n, {in}, kElements);
    }
    out.push_back(target[k] == 0 ? input[at] : target[k]);
  }
  out.insert(out.end(), input.begin() + start + count, input.end());
  if (std::find(out.begin(), out.end(), -1) != out.end()) {
    long double count = volume(input);
    std::size_t mark = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (out[k] == -1) mark = k;
      else if (out[k] != 0) count /= static_cast<long double>(out[k]);
      else count = 0;
    }
    out[mark] = count >= 0 && count < 9.2e18L ? static_cast<int64_t>(count) : 0;
  }
  if (volume(input) != volume(out) || std::any_of(out.begin(), out.end(), [](int64_t e) { return e < 0; })) {
    print_line(kElements);
    tl.shape_failure(n, {in}, kElements);
  }
  emit_reshape(tl, n, in, out);
}

void import_squeeze(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList input = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes");
  IntList out;
  for (std::size_t k = 0; k < input.size(); ++k)
    if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(k)) == axes.end()) out.push_back(input[k]);
  if (volume(input) != volume(out)) tl.shape_failure(n, {in}, kElements);
  for (int64_t ax : axes)
    if (ax >= static_cast<int64_t>(input.size())) tl.shape_failure(n, {in}, "All items in axes must be less than rank of input");
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("reshape")}, {"input", in}, {"shape", out}, {"output_shape", out}, {"maintain_format", false}},
                 {in});
}

void import_unsqueeze(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList out = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes");
  for (int64_t ax : axes) {
    int64_t size = static_cast<int64_t>(out.size());
    int64_t at = ax < 0 ? std::max<int64_t>(0, ax + size) : std::min(ax, size);
    out.insert(out.begin() + at, 1);
  }
  for (int64_t ax : axes)
    if (ax >= static_cast<int64_t>(out.size())) tl.shape_failure(n, {in}, "All items in axes must be less than rank of output");
  emit_reshape(tl, n, in, out);
}

// The permutation must hold each of 0 … n-1 once, n no more than the input's rank; the
// dimensions from n on keep their place, so the node's axes are the permutation of every
// dimension (a shorter list would be no permutation of the data it moves).
void import_transpose(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList input = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes");
  if (axes.size() > input.size() || !axes::is_permutation_of(axes, axes.size()))
    tl.shape_failure(n, {in}, "Transpose axes " + value_repr(Value(axes)) + " are not a permutation of the input's dimensions");
  for (auto k = static_cast<int64_t>(axes.size()); k < static_cast<int64_t>(input.size()); ++k) axes.push_back(k);
  IntList out = input;
  for (std::size_t k = 0; k < axes.size(); ++k) out[k] = input[axes[k]];
  importer::emit(*tl.graph(), n, NodeData{{"op", std::string("transpose")}, {"input", in}, {"axes", axes}, {"output_shape", out}}, {in});
}

// The names of a list operand (TypeError for a literal entry) and their shapes (KeyError for a
// name that is no node).
std::pair<StrList, std::vector<IntList>> list_operand(Textlift& tl, const Operation& op, std::string_view param) {
  StrList names;
  std::vector<IntList> shapes;
  for (const auto& v : Textlift::operand(op, param).items) {
    if (!v.is_identifier()) throw TypeError("operand '" + std::string(param) + "' of " + op.name + " holds the literal " + repr(v));
    names.push_back(v.text);
  }
  for (const auto& name : names) shapes.push_back(tl.graph()->node(name).output_shape());
  return {names, shapes};
}

void import_concat(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "value");
  auto [names, shapes] = list_operand(tl, op, "values");
  OpAttrs a(op, n);
  int64_t axis = a.read.get_int("axis");
  if (names.empty()) throw IndexError("list index out of range");
  const IntList& first = shapes[0];
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (static_cast<int64_t>(i) == axis) continue;
    for (const auto& s : shapes) {
      if (i >= s.size()) throw IndexError("list index out of range");
      if (s[i] != first[i]) tl.shape_failure(n, names, "The shapes of values[i] for all dimensions other than axis must be the same");
    }
  }
  for (const auto& s : shapes)
    if (s.size() != first.size()) tl.shape_failure(n, names, "The rank of values[i] must all be the same");
  if (axis < 0 || axis >= static_cast<int64_t>(first.size())) tl.shape_failure(n, names, "Invalid concat axis");
  IntList out = first;
  for (std::size_t k = 1; k < shapes.size(); ++k) out[axis] += shapes[k][axis];
  importer::emit(*tl.graph(), n, NodeData{{"op", std::string("concat")}, {"values", names}, {"axis", axis}, {"output_shape", out}}, names);
}

// A stack is the values, each given an axis of extent 1 (a reshape, <value>_<output>_in<k>),
// joined along that axis (a concat).
void import_stack(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "value");
  auto [names, shapes] = list_operand(tl, op, "values");
  OpAttrs a(op, n);
  int64_t axis = a.read.get_int("axis");
  if (names.empty()) throw IndexError("list index out of range");
  IntList out = shapes[0];
  if (axis < 0 || axis > static_cast<int64_t>(out.size())) tl.shape_failure(n, names, "Invalid stack axis");
  for (const auto& s : shapes)
    if (s != shapes[0]) tl.shape_failure(n, names, "The shapes of values[i] must all be the same");
  IntList one = out;
  one.insert(one.begin() + axis, 1);
  out.insert(out.begin() + axis, static_cast<int64_t>(names.size()));
  StrList parts;
  for (std::size_t k = 0; k < names.size(); ++k) {
    parts.push_back(tl.fresh_name(n + "_in" + std::to_string(k)));
    emit_reshape(tl, parts.back(), names[k], one);
  }
  importer::emit(*tl.graph(), n, NodeData{{"op", std::string("concat")}, {"values", parts}, {"axis", axis}, {"output_shape", out}}, parts);
}

// Each result of an unstack is the input's slice at its position along the axis
// (<result>_slice), with that axis removed (a reshape under the result's name).
void import_unstack(Textlift& tl, const Operation& op) {
  StrList results = Textlift::result_names(op, "values");
  const std::string& in = Textlift::operand_name(op, "value");
  IntList input = tl.graph()->node(in).output_shape();
  std::string first = results.empty() ? in + "_unstack" : results[0];
  OpAttrs a(op, first);
  int64_t axis = a.read.get_int("axis");
  if (axis < 0 || axis >= static_cast<int64_t>(input.size())) tl.shape_failure(first, {in}, "Invalid unstack axis");
  if (static_cast<int64_t>(results.size()) != input[axis])
    tl.shape_failure(first, {in}, "Unstack has " + std::to_string(results.size()) + " results for the extent " + std::to_string(input[axis]));
  IntList out = input, one = input;
  out.erase(out.begin() + axis);
  one[axis] = 1;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::string slice = tl.fresh_name(results[k] + "_slice");
    importer::emit(*tl.graph(), slice,
                   NodeData{{"op", std::string("slice")}, {"input", in}, {"axes", IntList{axis}}, {"begin", IntList{static_cast<int64_t>(k)}},
                            {"end", IntList{static_cast<int64_t>(k) + 1}}, {"output_shape", one}},
                   {in});
    emit_reshape(tl, results[k], slice, out);
  }
}

// One "slice" node per result. The ratios must divide the extent at the axis.
void import_split(Textlift& tl, const Operation& op) {
  StrList results = Textlift::result_names(op, "values");
  const std::string& in = Textlift::operand_name(op, "value");
  IntList input = tl.graph()->node(in).output_shape();
  std::string first = results.empty() ? in + "_split" : results[0];
  OpAttrs a(op, first);
  int64_t axis = a.read.get_int("axis");
  IntList ratios = a.read.get_ints("ratios");
  if (axis < 0 || axis >= static_cast<int64_t>(input.size())) tl.shape_failure(first, {in}, "Invalid split axis");
  if (ratios.size() != results.size()) tl.shape_failure(first, {in}, "Split has " + std::to_string(ratios.size()) + " ratios for " + std::to_string(results.size()) + " outputs");
  int64_t total = 0;
  for (int64_t r : ratios) {
    if (r <= 0 || r > (int64_t{1} << 40)) tl.shape_failure(first, {in}, "Split ratios must be positive");
    total += r;
  }
  if (total == 0 || input[axis] % total != 0)
    tl.shape_failure(first, {in}, "Split ratios " + value_repr(Value(ratios)) + " do not divide the extent " + std::to_string(input[axis]));
  int64_t unit = input[axis] / total;
  IntList axes(input.size());
  std::iota(axes.begin(), axes.end(), 0);
  int64_t offset = 0;
  for (std::size_t j = 0; j < results.size(); ++j) {
    IntList begin(input.size(), 0), end = input, out = input;
    begin[axis] = offset;
    end[axis] = offset + unit * ratios[j];
    out[axis] = unit * ratios[j];
    offset += unit * ratios[j];
    importer::emit(*tl.graph(), results[j],
                   NodeData{{"op", std::string("slice")}, {"input", in}, {"axes", axes}, {"begin", begin}, {"end", end}, {"output_shape", out}},
                   {in});
  }
}

// Slice bounds as the format reads them (slice_count): a negative bound counts from the end, an
// end of 0 of a slice without `stride` is the full extent, bounds are clamped to the extent.
// Steps that walk backwards are not converted.
void import_slice(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList input = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes"), begin = a.read.get_ints("begin"), end = a.read.get_ints("end");
  IntList stride = a.read.get_ints("stride", {});
  for (int64_t ax : axes)
    if (ax < 0) tl.shape_failure(n, {in}, "All items in axes must be non-negative");
  for (int64_t ax : axes)
    if (ax >= static_cast<int64_t>(input.size())) tl.shape_failure(n, {in}, "All items in axes must be less than the rank of input");
  if (begin.size() < axes.size() || end.size() < axes.size() || (!stride.empty() && stride.size() < axes.size()))
    throw IndexError("list index out of range");
  const bool stride_given = !stride.empty();
  bool strided = std::any_of(stride.begin(), stride.end(), [](int64_t s) { return s != 1; });
  IntList out = input;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    int64_t x = input[axes[i]], b = begin[i], e = end[i], s = stride_given ? stride[i] : 1;
    if (s <= 0)
      tl.shape_failure(n, {in}, "Slice strides must be positive: the stride " + std::to_string(s) + " along axis " +
                                    std::to_string(axes[i]) +
                                    (s < 0 ? " walks backwards, which is not converted" : " takes no step"));
    if (std::abs(b) > (int64_t{1} << 40) || std::abs(e) > (int64_t{1} << 40)) tl.shape_failure(n, {in}, "Slice bounds out of range");
    // The written slice reads an end of 0 as an index: the node says where the slice ends.
    end[i] = slice_end(x, e, stride_given);
    out[axes[i]] = slice_count(x, b, e, s, stride_given);
  }
  NodeData data{{"op", std::string("slice")}, {"input", in}, {"axes", axes}, {"begin", begin}, {"end", end}, {"output_shape", out}};
  if (strided) data.set("strides", stride);
  importer::emit(*tl.graph(), n, std::move(data), {in});
}

// Constant padding only; the fill value is carried under `value`. head and tail hold one amount
// per dimension, whatever the rank (the layout pass reorders those of 4-D data).
void import_pad(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "output");
  const std::string& in = Textlift::operand_name(op, "input");
  IntList input = tl.graph()->node(in).output_shape();
  OpAttrs a(op, n);
  IntPairList padding = a.pairs("padding");
  std::string border = a.read.get_str("border", "constant");
  if (border != "constant")
    throw ValueError("pad '" + n + "' uses the border '" + border + "'; only 'constant' padding is supported");
  double value = a.read.get_float("value", 0.0);
  if (padding.size() != input.size()) tl.shape_failure(n, {in}, "Dimensions of padding and input do not match");
  IntList head, tail;
  for (const auto& [before, after] : padding) {
    head.push_back(before);
    tail.push_back(after);
  }
  IntList out = input;
  for (std::size_t d = 0; d < input.size(); ++d) {
    if (padding[d].first < 0 || padding[d].second < 0 || padding[d].first > (int64_t{1} << 40) || padding[d].second > (int64_t{1} << 40))
      tl.shape_failure(n, {in}, "Padding must be non-negative");
    out[d] += padding[d].first + padding[d].second;
  }
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("pad")}, {"input", in}, {"padding", padding}, {"head", head}, {"tail", tail},
                          {"value", value}, {"output_shape", out}},
                 {in});
}

}  // namespace

void register_shape(OpTable& t) {
  t.add("concat", import_concat);
  t.add("pad", import_pad);
  t.add("reshape", import_reshape);
  t.add("slice", import_slice);
  t.add("split", import_split);
  t.add("squeeze", import_squeeze);
  t.add("stack", import_stack);
  t.add("transpose", import_transpose);
  t.add("unsqueeze", import_unsqueeze);
  t.add("unstack", import_unstack);
}

}  // namespace oxa::nnef
