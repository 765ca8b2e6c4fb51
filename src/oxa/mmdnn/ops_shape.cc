// MMdnn IR translators of the reshape family: squeeze, expand-dims and transpose. Each checks
// its operands' shapes before it adds its node; a failed check adds the node bare, with the edge
// from its input, and raises ShapePropagationError. Constant operands (an axis, a permutation)
// are read, never removed: a producer that nothing else reads goes with the isolated nodes after
// the import.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "oxa/core/axes.h"
#include "oxa/core/console.h"
#include "oxa/core/flags.h"
#include "oxa/core/folds.h"
#include "oxa/import/left_out.h"
#include "oxa/mmdnn/ir_access.h"
#include "oxa/rewrite/steps.h"

namespace oxa::mmdnn {
namespace {

void import_Squeeze(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  // The axes to drop are squeeze_dims, or axes as other IR writers name them.
  const Attrs at(node);
  const IntList dims = at.read.get_ints("squeeze_dims", at.read.get_ints("axes", {}));
  if (at.read.has("squeeze_dims") && at.read.has("axes") && at.read.get_ints("axes") != dims)
    throw ValueError("Squeeze node '" + n + "' gives squeeze_dims " + value_repr(Value(dims)) + " and axes " +
                     value_repr(Value(at.read.get_ints("axes"))) + ", which differ");
  IntList out;
  if (dims.empty()) {
    for (int64_t d : in_shape)
      if (d != 1) out.push_back(d);
  } else {
    Flags selected(rank, false);
    for (int64_t a : dims) {
      const int64_t axis = a < 0 ? a + rank : a;  // negative axes count from the end
      if (axis < 0 || axis >= rank || in_shape[axis] != 1)
        shape_failure(ir, n, {input},
                      "Cannot select an axis to squeeze which has size not equal to one: axis " + std::to_string(a) +
                          " of the input " + shape_text(in_shape));
      selected[axis] = true;
    }
    for (int64_t i = 0; i < rank; ++i)
      if (!selected[i]) out.push_back(in_shape[i]);
  }
  importer::emit(*ir.graph(), n, {{"op", std::string("reshape")}, {"input", input}, {"shape", out},
                                  {"output_shape", out}, {"maintain_format", false}});
}

void import_ExpandDims(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const Tensor& axis_value = ir.get_node_from_graph(node, 1).get_tensor("np_tensor");
  if (axis_value.size() < 1) throw ValueError("the axis of ExpandDims node '" + n + "' is empty");
  const int64_t axis = axis_value.to_ints()[0];
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (axis < -(rank + 1) || axis > rank) {
    print_line("Invalid axis in Expand Dims");
    shape_failure(ir, n, {input},
                  "Invalid axis in Expand Dims: axis " + std::to_string(axis) + " for an input of rank " +
                      std::to_string(rank));
  }
  shape.insert(shape.begin() + (axis >= 0 ? axis : axis + rank + 1), 1);
  importer::emit(*ir.graph(), n, {{"op", std::string("reshape")}, {"input", input}, {"shape", shape},
                                  {"output_shape", shape}, {"maintain_format", true}});
}

void import_Transpose(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  refuse_attribute_form(node, 1, {"perm"});
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList axes = ir.get_node_from_graph(node, 1).get_tensor("np_tensor").to_ints();
  const int64_t rank = static_cast<int64_t>(in_shape.size());
  // The permutation must name every dimension of the input once (negative entries count from the
  // end).
  IntList named = axes;
  for (int64_t& a : named)
    if (a < 0) a += rank;
  if (!axes::is_permutation_of(named, in_shape.size()))
    shape_failure(ir, n, {input}, "the permutation " + value_repr(Value(axes)) + " does not name each dimension of the input " +
                                      shape_text(in_shape) + " once");
  importer::emit(*ir.graph(), n, {{"op", std::string("transpose")}, {"input", input}, {"axes", axes},
                                  {"output_shape", axes::permuted(in_shape, named)}});
}

// Whether inputs of `shapes` join along `axis` (in range): same rank, same extents off the axis.
bool joins_along(const std::vector<IntList>& shapes, int64_t axis) {
  const int64_t rank = static_cast<int64_t>(shapes[0].size());
  if (axis < 0 || axis >= rank) return false;
  for (const auto& s : shapes) {
    if (static_cast<int64_t>(s.size()) != rank) return false;
    for (int64_t d = 0; d < rank; ++d)
      if (d != axis && s[d] != shapes[0][d]) return false;
  }
  return true;
}

IntList joined(const std::vector<IntList>& shapes, int64_t axis) {
  IntList out = shapes[0];
  for (std::size_t i = 1; i < shapes.size(); ++i) out[axis] += shapes[i][axis];
  return out;
}

// Concat joins its inputs along `axis` (negative counts from the end); every input has the first
// input's rank and its extents off the axis. Without an `axis` attribute the axis is the one along
// which the inputs join into the declared output; a node that declares none, or a shape no axis
// (or more than one) gives, is refused.
void import_Concat(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  std::vector<IntList> shapes;
  StrList values;
  for (int i = 0; i < node.input_size(); ++i) {
    shapes.push_back(ir.get_node_from_graph(node, i).output_shape());
    values.push_back(ir.gen_name(node.input(i)));
  }
  const Attrs at(node);
  const int64_t rank = shapes.empty() ? 0 : static_cast<int64_t>(shapes[0].size());
  int64_t given = 0;
  if (at.read.has("axis")) {
    given = at.read.get_int("axis");
  } else if (!shapes.empty()) {
    const std::optional<IntList> want = Irlift::declared_output_shape(node, 0);
    if (!want)
      throw ValueError("Concat node '" + n + "' has no axis attribute and declares no output shape: the axis it "
                       "joins along is not known");
    IntList fits;
    for (int64_t d = 0; d < rank; ++d)
      if (joins_along(shapes, d) && Irlift::fits_declared(node, 0, joined(shapes, d))) fits.push_back(d);
    // One input joins along any axis into itself.
    if (fits.empty() || (fits.size() > 1 && shapes.size() > 1))
      throw ValueError("Concat node '" + n + "' has no axis attribute, and its inputs join into the declared output " +
                       Irlift::declared_text(node) + " along " + (fits.empty() ? "no axis" : "more than one axis"));
    given = fits[0];
  }
  const int64_t axis = given < 0 ? given + rank : given;
  if (shapes.empty() || !joins_along(shapes, axis)) {
    std::string listed;
    for (const auto& s : shapes) listed += (listed.empty() ? "" : ", ") + shape_text(s);
    shape_failure(ir, n, values,
                  shapes.empty() ? std::string("the node has no inputs")
                                 : "the inputs " + listed + " do not join along axis " + std::to_string(given) +
                                       " (they must have one rank and equal extents off the axis)");
  }
  importer::emit(*ir.graph(), n, {{"op", std::string("concat")}, {"axis", given}, {"values", values},
                                  {"output_shape", joined(shapes, axis)}});
}

// ---- Slicing, splitting, stacking -----------------------------------------------------------

int64_t rank_of(const IntList& shape) { return static_cast<int64_t>(shape.size()); }

// `a` made non-negative against `rank`, or -1 when it lies outside [-rank, rank).
int64_t norm_axis(int64_t a, int64_t rank) {
  const int64_t axis = a < 0 ? a + rank : a;
  return axis >= 0 && axis < rank ? axis : -1;
}

IntList iota(int64_t n) {
  IntList v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Why the bounds of a slice do not fit its input: more begin values than dimensions, or another
// number of `what` values.
std::string bounds_mismatch(const IntList& begin, const IntList& other, const char* what, const IntList& in_shape) {
  if (begin.size() > in_shape.size())
    return "All items in axes must be less than the rank of input: " + std::to_string(begin.size()) +
           " begin values for the input " + shape_text(in_shape);
  return std::to_string(begin.size()) + " begin values and " + std::to_string(other.size()) + " " + what + " values";
}

NodeData slice_node(const std::string& input, const IntList& axes, const IntList& begin, const IntList& end,
                    const IntList& out) {
  return {{"op", std::string("slice")}, {"input", input}, {"axes", axes}, {"begin", begin}, {"end", end},
          {"output_shape", out}};
}

NodeData reshape_node(const std::string& input, const IntList& shape, bool maintain_format = false) {
  return {{"op", std::string("reshape")}, {"input", input}, {"shape", shape}, {"output_shape", shape},
          {"maintain_format", maintain_format}};
}

// Python slicing x[b:e] on each leading axis, with the begin/end masks (a set bit takes the whole
// side of that axis) and the shrink mask (a set bit takes element b and drops the axis). Bounds are
// clamped to the axis; an end before the begin gives an empty extent. Axes past the operands keep
// their extent. Only unit steps are supported.
void import_StridedSlice(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  refuse_attribute_form(node, 1, {"starts", "ends", "strides"});
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList begin_v = ir.get_node_from_graph(node, 1).get_tensor("np_tensor").to_ints();
  const IntList end_v = ir.get_node_from_graph(node, 2).get_tensor("np_tensor").to_ints();
  const IntList strides = ir.get_node_from_graph(node, 3).get_tensor("np_tensor").to_ints();
  for (int64_t s : strides)
    if (s != 1) throw AssertionError("Slice operation uses a stride that is not one, currently unsupported.");
  Attrs a(node);
  if (a.read.get_int("ellipsis_mask", 0) != 0 || a.read.get_int("new_axis_mask", 0) != 0)
    throw ValueError("StridedSlice node '" + n + "' uses the ellipsis or new-axis mask, which are not converted");
  const int64_t begin_mask = a.read.get_int("begin_mask", 0);
  const int64_t end_mask = a.read.get_int("end_mask", 0);
  const int64_t shrink = a.read.get_int("shrink_axis_mask", 0);
  const int64_t rank = rank_of(in_shape);
  const int64_t count = static_cast<int64_t>(begin_v.size());
  if (count > rank || static_cast<int64_t>(end_v.size()) != count)
    shape_failure(ir, n, {input}, bounds_mismatch(begin_v, end_v, "end", in_shape));
  IntList begin(rank, 0), end(in_shape), out(in_shape), kept;
  for (int64_t i = 0; i < rank; ++i) {
    const int64_t d = in_shape[i];
    const bool shrunk = i < count && ((shrink >> i) & 1);
    if (i < count) {
      auto resolve = [d](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + d : v, 0, d); };
      if (shrunk) {
        const int64_t b = begin_v[i] < 0 ? begin_v[i] + d : begin_v[i];
        if (b < 0 || b >= d)
          shape_failure(ir, n, {input},
                        "axis " + std::to_string(i) + " is shrunk to element " + std::to_string(begin_v[i]) +
                            ", outside the input " + shape_text(in_shape));
        begin[i] = b;
        end[i] = b + 1;
      } else {
        begin[i] = ((begin_mask >> i) & 1) ? 0 : resolve(begin_v[i]);
        end[i] = std::max(begin[i], ((end_mask >> i) & 1) ? d : resolve(end_v[i]));
      }
      out[i] = end[i] - begin[i];
    }
    if (!shrunk) kept.push_back(out[i]);
  }
  const IntList axes = iota(rank);
  const bool shrinks = (shrink & ((int64_t{1} << std::min<int64_t>(count, 62)) - 1)) != 0;
  // Every axis shrunk leaves a scalar (shape []), which a Pack stacks as one element.
  if (!shrinks) {
    importer::emit(*ir.graph(), n, slice_node(input, axes, begin, end, out));
    return;
  }
  const std::string sliced = ir.names().fresh(*ir.graph(), n + "_slice");
  importer::emit(*ir.graph(), sliced, slice_node(input, axes, begin, end, out));
  importer::emit(*ir.graph(), n, reshape_node(sliced, kept));
}

// Slice takes `size` elements from `begin` on each leading axis (a size of -1: the rest of the
// axis); the block must lie inside the input.
void import_Slice(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  refuse_attribute_form(node, 1, {"starts", "ends", "strides", "axes"});
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList begin_v = ir.get_node_from_graph(node, 1).get_tensor("np_tensor").to_ints();
  const IntList size_v = ir.get_node_from_graph(node, 2).get_tensor("np_tensor").to_ints();
  const int64_t rank = rank_of(in_shape);
  const int64_t count = static_cast<int64_t>(begin_v.size());
  if (count > rank || static_cast<int64_t>(size_v.size()) != count)
    shape_failure(ir, n, {input}, bounds_mismatch(begin_v, size_v, "size", in_shape));
  IntList begin(rank, 0), end(in_shape), out(in_shape);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t d = in_shape[i], b = begin_v[i], s = size_v[i];
    const int64_t e = s == -1 ? d : b + s;
    if (b < 0 || b > d || s < -1 || e > d)
      shape_failure(ir, n, {input},
                    "the block of begin " + std::to_string(b) + " and size " + std::to_string(s) + " along axis " +
                        std::to_string(i) + " does not lie inside the input " + shape_text(in_shape));
    begin[i] = b;
    end[i] = e;
    out[i] = e - b;
  }
  importer::emit(*ir.graph(), n, slice_node(input, iota(rank), begin, end, out));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string output_name(const std::string& n, int64_t i) { return i == 0 ? n : n + ":" + std::to_string(i); }

// Split cuts the value (input 1) into `num_split` equal parts along the axis that input 0 holds:
// outputs n, n:1, n:2, ...
void import_Split(Irlift& ir, const NodeDef& node) {
  const std::string n = ir.gen_name(node.name());
  refuse_attribute_form(node, 1, {"axis", "split"});
  const IntList in_shape = ir.get_node_from_graph(node, 1).output_shape();
  const std::string value = ir.gen_name(node.input(1));
  const Tensor& axis_value = ir.get_node_from_graph(node, 0).get_tensor("np_tensor");
  if (axis_value.size() < 1) throw ValueError("the axis of Split node '" + n + "' is empty");
  const int64_t rank = rank_of(in_shape);
  const int64_t axis = norm_axis(axis_value.to_ints()[0], rank);
  const int64_t parts = Attrs(node).read.get_int("num_split", 0);
  if (axis < 0 || parts < 1 || in_shape[axis] % parts != 0)
    shape_failure(ir, n, {value},
                  axis < 0 ? "the axis " + std::to_string(axis_value.to_ints()[0]) + " is outside the input " +
                                 shape_text(in_shape)
                           : "the input " + shape_text(in_shape) + " does not split into " + std::to_string(parts) +
                                 " equal parts along axis " + std::to_string(axis));
  const int64_t step = in_shape[axis] / parts;
  IntList out = in_shape;
  out[axis] = step;
  for (int64_t i = 0; i < parts; ++i) {
    IntList begin(rank, 0), end = in_shape;
    begin[axis] = step * i;
    end[axis] = step * (i + 1);
    importer::emit(*ir.graph(), output_name(node.name(), i), slice_node(value, iota(rank), begin, end, out));
  }
}

// Unpack takes the `num` elements along `axis` apart, each output without that axis: a slice of
// one element along the axis, then a reshape that drops it (named n, n:1, ...).
void import_Unpack(Irlift& ir, const NodeDef& node) {
  const std::string& n = node.name();
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string value = ir.gen_name(node.input(0));
  Attrs a(node);
  const int64_t count = a.read.get_int("num", 0);
  const int64_t axis = norm_axis(a.read.get_int("axis", 0), rank_of(in_shape));
  if (axis < 0 || count != in_shape[axis])
    shape_failure(ir, n, {value},
                  "the input " + shape_text(in_shape) + " does not unpack into " + std::to_string(count) +
                      " parts along axis " + std::to_string(a.read.get_int("axis", 0)));
  IntList one = in_shape, out = in_shape;
  one[axis] = 1;
  out.erase(out.begin() + axis);
  if (out.empty()) out = {1};
  for (int64_t i = 0; i < count; ++i) {
    const std::string sliced = ir.names().fresh(*ir.graph(), n + "_slice");
    importer::emit(*ir.graph(), sliced, slice_node(value, {axis}, {i}, {i + 1}, one));
    importer::emit(*ir.graph(), output_name(n, i), reshape_node(sliced, out));
  }
}

// Pack stacks equal-shaped inputs along a new axis (-(rank + 1) to rank): each input is reshaped
// to the first input's shape with a 1 at that axis, then the reshapes are concatenated.
void import_Pack(Irlift& ir, const NodeDef& node) {
  const std::string n = ir.gen_name(node.name());
  std::vector<IntList> shapes;
  StrList inputs;
  for (int i = 0; i < node.input_size(); ++i) {
    shapes.push_back(ir.get_node_from_graph(node, i).output_shape());
    inputs.push_back(ir.gen_name(node.input(i)));
  }
  Attrs a(node);
  const int64_t given_n = a.read.get_int("N", 0);
  const int64_t count = static_cast<int64_t>(inputs.size());
  // A scalar and a one-element vector stack alike (a shrunk slice reads [1] here). Scalars (an
  // Unpack's pieces of a vector, held as [1]) stack into the vector the IR declares.
  auto single = [](const IntList& s) { return s.empty() || s == IntList{1}; };
  const auto declared = Irlift::declared_output_shape(node, 0);
  const bool scalars =
      count > 0 && declared && declared->size() == 1 && std::all_of(shapes.begin(), shapes.end(), single);
  const int64_t rank = scalars || shapes.empty() ? 0 : rank_of(shapes[0]);
  const int64_t axis = norm_axis(a.read.get_int("axis", 0), rank + 1);
  bool ok = count > 0 && axis >= 0 && (given_n == 0 || given_n == count);
  for (const auto& s : shapes) ok = ok && (s == shapes[0] || (single(s) && single(shapes[0])));
  if (!ok) {
    std::string listed;
    for (const auto& s : shapes) listed += (listed.empty() ? "" : ", ") + shape_text(s);
    shape_failure(ir, n, inputs,
                  "the inputs " + listed + " (N " + std::to_string(given_n) + ") do not stack along axis " +
                      std::to_string(a.read.get_int("axis", 0)) +
                      " (they must be as many as N and of one shape, the axis within -(rank + 1) .. rank)");
  }
  IntList lengthened = scalars ? IntList{} : shapes[0];
  lengthened.insert(lengthened.begin() + axis, 1);
  StrList values;
  std::map<std::string, std::string> made;  // one reshape per producer
  for (const auto& in : inputs) {
    auto [it, fresh] = made.try_emplace(in);
    if (fresh) {
      it->second = ir.names().fresh(*ir.graph(), in + "_reshaped");
      importer::emit(*ir.graph(), it->second, reshape_node(in, lengthened));
    }
    values.push_back(it->second);
  }
  IntList out = lengthened;
  out[axis] = count;
  importer::emit(*ir.graph(), n, {{"op", std::string("concat")}, {"axis", axis}, {"values", values},
                                  {"output_shape", out}});
}

// Fill: a constant of the shape its dims operand evaluates to, every element the value operand's,
// of the value's dtype. The operands' producers, and whatever feeds only them, leave the graph.
void import_Fill(Irlift& ir, const NodeDef& node) {
  const std::string n = ir.gen_name(node.name());
  NodeData& dims_node = ir.get_node_from_graph(node, 0);
  const std::string dims_name = ir.gen_name(node.input(0));
  NodeData& value_node = ir.get_node_from_graph(node, 1);
  const std::string value_name = ir.gen_name(node.input(1));
  // Dims or a value computed from an operator the import left out give no constant: its stand-in
  // passes its operand on, which is not what the operator computes. The fill is left out as well,
  // a stand-in reading that operand, so that an output that needs it is refused naming both
  // operators (and one that does not still converts).
  if (const Unimported* record = importer::recording()) {
    for (const std::string& operand : {dims_name, value_name}) {
      const auto above = left_out_above(*ir.graph(), operand, *record);
      if (above.empty()) continue;
      const LeftOut* behind = above.front();
      const IntList shape = Irlift::declared_output_shape(node, 0).value_or(IntList{1});
      importer::emit(*ir.graph(), n, reshape_node(operand, shape));
      importer::leave_out({node.op(), n, std::string("its ") + (operand == dims_name ? "dims are" : "value is") +
                                             " computed from " + behind->op + " node '" + behind->node +
                                             "', which was not imported"},
                          {});
      return;
    }
  }
  const Value dims_value = ir.get_value(dims_node);
  IntList shape;
  if (const Tensor* t = std::get_if<Tensor>(&dims_value)) shape = t->to_ints();
  else if (const IntList* l = std::get_if<IntList>(&dims_value)) shape = *l;
  else throw TypeError("the dims of Fill node '" + n + "' are no integers");
  shape = importer::extents(shape, "the dims of Fill node '" + n + "'");
  const Tensor& fill = value_node.get_tensor("np_tensor");
  if (fill.size() < 1) throw ValueError("the value of Fill node '" + n + "' is empty");
  const Value dtype = value_node.at("dtype");
  const DType* dt = std::get_if<DType>(&dtype);
  if (!dt) throw TypeError("the value of Fill node '" + n + "' has no dtype");
  ir.budget()->require(shape, *dt, "the value of Fill node '" + n + "'");
  const Tensor first = Tensor::copy_of(fill.dtype(), {}, fill.raw(), dtype_size(fill.dtype()));
  Tensor array = folds::full(Shape(shape.begin(), shape.end()), first, *dt);

  // Removed: the two producers and, walking up, every node all of whose consumers are removed:
  // consumers in the graph and IR nodes that read it (they may come later in the walk).
  Graph& g = *ir.graph();
  std::set<std::string> gone;
  // Whether the IR reference `ref` names the node `s` itself (any of its spellings), not what
  // it resolves to.
  auto names = [&](std::string ref, const std::string& s) {
    ref.erase(std::remove(ref.begin(), ref.end(), '^'), ref.end());
    if (ref == s) return true;
    const auto [base, k] = ir.spelt_node(ref);
    return base == s && (k.empty() || k == "0");
  };
  // An Identity of p (an alias node: references to it resolve to p) is no reader of its own: one
  // that an IR node names goes with p (the IR nodes that read it read p, which stays for any of
  // them that stays); one that no IR node names is a result of the graph and stays.
  auto aliases_going = [&](const std::string& p) {
    std::set<std::string> aliases;
    for (const auto& s : g.successors(p)) {
      const Value* op = g.node(s).find("op");
      if (gone.count(s) || g.out_degree(s) != 0 || !op || !std::holds_alternative<std::string>(*op) ||
          std::get<std::string>(*op) != "idn")
        continue;
      const auto named = [&](const NodeDef& other) {
        return std::any_of(other.input().begin(), other.input().end(), [&](const std::string& r) { return names(r, s); });
      };
      if (std::any_of(ir.ir_graph().node().begin(), ir.ir_graph().node().end(), named)) aliases.insert(s);
    }
    return aliases;
  };
  auto only_feeds_removed = [&](const std::string& p) {
    const std::set<std::string> aliases = aliases_going(p);
    for (const auto& s : g.successors(p))
      if (!gone.count(s) && !aliases.count(s)) return false;
    for (const auto& other : ir.ir_graph().node()) {
      if (other.name() == node.name() || gone.count(other.name()) || aliases.count(other.name())) continue;
      for (const auto& ref : other.input())
        if (ir.gen_name(ref) == p) return false;
    }
    gone.insert(aliases.begin(), aliases.end());
    return true;
  };
  const std::set<std::string> inputs(ir.input_nodes().begin(), ir.input_nodes().end());
  std::vector<std::string> todo;
  for (const auto& p : {dims_name, value_name})
    if (g.has_node(p) && !gone.count(p) && !inputs.count(p) && only_feeds_removed(p)) {
      gone.insert(p);
      todo.push_back(p);
    }
  while (!todo.empty()) {
    const std::string cur = todo.back();
    todo.pop_back();
    for (const auto& p : g.predecessors(cur))
      if (!gone.count(p) && !inputs.count(p) && only_feeds_removed(p)) {
        gone.insert(p);
        todo.push_back(p);
      }
  }
  g.remove_nodes(std::vector<std::string>(gone.begin(), gone.end()));
  g.add_node(n, {{"op", std::string("constant")}, {"output_shape", shape}, {"shape", shape}, {"dtype", *dt},
                 {"np_tensor", array}});
}

// ---- Reductions -------------------------------------------------------------------------------

// A reduction over the constant axes of input 1, computed with the reduced dimensions kept as 1s.
// Without keep_dims a reshape named after the IR node drops them, and the reduction takes the
// name plus "_" and the op. A mean or maximum over the spatial axes of an NHWC input is a pooling.
void import_reduce(Irlift& ir, const NodeDef& node, const std::string& op_name) {
  std::string name = node.name();
  refuse_attribute_form(node, 1, {"axes", "keepdims"});
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  const IntList raw = ir.get_node_from_graph(node, 1).get_tensor("np_tensor").to_ints();
  const int64_t rank = rank_of(in_shape);
  std::set<int64_t> axis_set;
  for (int64_t v : raw) {
    const int64_t axis = norm_axis(v, rank);
    if (axis < 0)
      shape_failure(ir, name, {input}, "the axis " + std::to_string(v) + " is outside the input " + shape_text(in_shape));
    axis_set.insert(axis);
  }
  if (std::set<int64_t>(raw.begin(), raw.end()).size() != raw.size())
    shape_failure(ir, name, {input}, "the axes " + value_repr(Value(raw)) + " name an axis twice");
  const IntList axes(axis_set.begin(), axis_set.end());
  Attrs a(node);
  const bool keep = a.flag("keep_dims") || a.flag("keepdims");
  IntList kept = in_shape, dropped;
  for (int64_t i = 0; i < rank; ++i) {
    if (axis_set.count(i)) kept[i] = 1;
    else dropped.push_back(in_shape[i]);
  }
  if (dropped.empty()) dropped = {1};
  const bool reshape = !keep && dropped.size() != kept.size();
  const std::string reduced = reshape ? ir.names().fresh(*ir.graph(), name + "_" + lower(node.op())) : name;
  bool pool = false;
  if (op_name == "mean_reduce" || op_name == "max_reduce") {
    steps::Try<"mmdnn_fold:reduce_to_pool"> fold;
    fold.check("four_d", rank == 4);
    pool = fold.require("spatial_axes", axes == IntList{1, 2});
    if (pool) fold.fired();
  }
  if (pool)
    importer::emit(*ir.graph(), reduced,
                   {{"op", std::string(op_name == "mean_reduce" ? "avg_pool" : "max_pool")}, {"input", input},
                    {"size", IntList{1, in_shape[1], in_shape[2], 1}}, {"stride", IntList{1, 1, 1, 1}},
                    {"dilation", IntList{1, 1, 1, 1}}, {"output_shape", kept}});
  else
    importer::emit(*ir.graph(), reduced,
                   {{"op", op_name}, {"input", input}, {"axes", axes}, {"output_shape", kept}});
  if (reshape) importer::emit(*ir.graph(), name, reshape_node(reduced, dropped));
}

void import_Sum(Irlift& ir, const NodeDef& node) { import_reduce(ir, node, "sum_reduce"); }
void import_Mean(Irlift& ir, const NodeDef& node) { import_reduce(ir, node, "mean_reduce"); }
void import_Max(Irlift& ir, const NodeDef& node) { import_reduce(ir, node, "max_reduce"); }
void import_Min(Irlift& ir, const NodeDef& node) { import_reduce(ir, node, "min_reduce"); }
void import_Prod(Irlift& ir, const NodeDef& node) { import_reduce(ir, node, "prod_reduce"); }

}  // namespace

void register_shape(OpTable& t) {
  t.add("Concat", import_Concat);
  t.add("Squeeze", import_Squeeze);
  t.add("ExpandDims", import_ExpandDims);
  t.add("Transpose", import_Transpose);
  t.add("StridedSlice", import_StridedSlice);
  t.add("Slice", import_Slice);
  t.add("Split", import_Split);
  t.add("Unpack", import_Unpack);
  t.add("Pack", import_Pack);
  t.add("Fill", import_Fill);
  t.add("Sum", import_Sum);
  t.add("Mean", import_Mean);
  t.add("Max", import_Max);
  t.add("Min", import_Min);
  t.add("Prod", import_Prod);
}

}  // namespace oxa::mmdnn
