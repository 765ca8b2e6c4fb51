// Shape inference of the standard NNEF operations. Shapes follow the format's conventions:
// trailing extents of 1 are implied, element-wise operands broadcast aligned at dimension 0, and
// 4-D data is NCHW.
#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include "oxa/core/axes.h"
#include "oxa/core/errors.h"
#include "oxa/import/dispatch.h"
#include "oxa/nnef/document.h"

namespace oxa::nnef {

// Works out the shape of every operation's results from its operands' shapes and attributes, and
// stores it in the document's tensor records. infer_shapes walks the operations in document order;
// for each, infer_shape looks up a rule by operation name and runs it on an Inference, which reads
// shapes from the records and writes the results back. A rule therefore needs its operands' shapes
// recorded first, by earlier operations. Rules hold no state of their own and report a problem by
// throwing Failure, which infer_shape turns into a ValueError naming the operation and its first
// result. The broadcast and slice arithmetic stands outside the rules as plain functions.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()), 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // A missing trailing extent counts as 1, which gives the alignment at dimension 0: [2,3] with
    // [2] yields [2,3], while [2,3] with [3] fails on 2 against 3.
    int64_t x = k < a.size() ? a[k] : 1, y = k < b.size() ? b[k] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    // Taking the side that is not 1 lets an extent of 0 win over 1, so an empty operand gives an
    // empty result.
    out[k] = x == 1 ? y : x;
  }
  return out;
}

// An end of 0 means "up to the end of the axis" only when no stride was given. With a stride, even
// one of 1, it is the index 0.
int64_t slice_end(int64_t extent, int64_t end, bool stride_given) { return end == 0 && !stride_given ? extent : end; }

// Counts the items a slice picks; the result is 0 when the range is empty or runs against the
// stride. The stride must not be 0, which the caller checks. With extent 5, begin 1, end 0 and no
// stride given, the end becomes 5 and the count is 4.
int64_t slice_count(int64_t extent, int64_t begin, int64_t end, int64_t stride, bool stride_given) {
  int64_t b = begin < 0 ? begin + extent : begin;
  int64_t e = slice_end(extent, end, stride_given);
  // Negative ends count from the back, after slice_end has had its say on 0. For a backward step
  // over the whole axis the end must land on -1, one before item 0, so with extent 5 it is written
  // as -6.
  if (e < 0) e += extent;
  // A step backwards starts at the axis' last item at most.
  b = std::clamp<int64_t>(b, stride > 0 ? 0 : -1, stride > 0 ? extent : extent - 1);
  // The end is exclusive, so going backwards it may reach -1, where going forwards it stops at 0.
  e = std::clamp<int64_t>(e, stride > 0 ? 0 : -1, extent);
  // Both branches divide rounding up. Backwards from b = 4 to e = -1 with stride -2 gives (4 + 1 +
  // 2 - 1) / 2 = 3, the items 4, 2 and 0.
  const int64_t n = stride > 0 ? (e - b + stride - 1) / stride : (b - e - stride - 1) / -stride;
  return std::max<int64_t>(n, 0);
}

namespace {

// The largest extent a result may have, 2^40; the rules also hold many attribute values to it
// before calculating with them.
constexpr int64_t kMaxExtent = int64_t{1} << 40;

// Carries only the reason. It does not derive from std::exception, so it has to be caught by its
// own type, as infer_shape does, where the operation's name is added.
struct Failure {
  std::string what;
};
// Marked noreturn so that rules can use it as a guard and go on as if the condition held.
[[noreturn]] void bad(const std::string& what) { throw Failure{what}; }

std::string text(const Shape& s) { return value_repr(Value(s)); }

// The operation at hand, its operands' shapes and the results it fills. The shape rules below
// read through it.
class Inference {
 public:
  // Keeps references only: the document and the operation must outlive this object, which
  // infer_shape builds for a single rule call.
  Inference(Document& doc, const Operation& op) : doc_(doc), op_(op) {}

  const std::string& op_name() const { return op_.name; }
  // The operand must be present, since the lookup's result is dereferenced unchecked. Ask
  // has_input first where an operand is optional.
  const NValue& in(std::string_view name) const { return *find_arg(op_.inputs, name); }
  bool has_input(std::string_view name) const { return find_arg(op_.inputs, name) != nullptr; }
  // Also needs the attribute to be present; sliding_window looks up 'output_shape' itself because
  // only some operations have it.
  const NValue& attr(std::string_view name) const { return *find_arg(op_.attribs, name); }

  // The shape of a tensor operand: an identifier's record, or [] for a literal.
  Shape shape_of(const NValue& v) const {
    // The empty shape of a literal broadcasts with every shape, as its missing extents count as 1.
    if (!v.is_identifier()) return {};
    const auto& rec = doc_.tensors.at(v.text);
    // Reached when an operation is inferred before the one that produces its operand.
    if (!rec.shape) bad("the shape of '" + v.text + "' is unknown");
    return *rec.shape;
  }
  Shape input_shape(std::string_view name) const { return shape_of(in(name)); }

  int64_t int_attr(std::string_view name) const { return attr(name).i; }
  std::vector<int64_t> ints(std::string_view name) const {
    std::vector<int64_t> out;
    for (const auto& v : attr(name).items) out.push_back(v.i);
    return out;
  }
  // Each item must itself hold at least two items, such as the (before, after) pairs of 'padding'.
  std::vector<std::pair<int64_t, int64_t>> pairs(std::string_view name) const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& v : attr(name).items) out.emplace_back(v.items[0].i, v.items[1].i);
    return out;
  }

  // Stores the shape of a result (of each of its tensors when it is a list).
  void set(std::size_t result, const Shape& s) {
    // Checked before anything is stored, so a bad extent leaves the records untouched. An extent
    // of 0 is accepted here, unlike in declared_shape.
    for (int64_t e : s)
      if (e < 0 || e > kMaxExtent) bad("result extent " + std::to_string(e) + " out of range in " + text(s));
    const NValue& r = op_.outputs.at(result).second;
    if (r.is_identifier()) {
      doc_.tensors.at(r.text).shape = s;
    } else {
      for (const auto& item : r.items) doc_.tensors.at(item.text).shape = s;
    }
  }
  // Stores the shape of the k-th tensor of the first result, a list.
  void set_item(std::size_t k, const Shape& s) { doc_.tensors.at(op_.outputs[0].second.items[k].text).shape = s; }
  // The shape stored for the first result, a single tensor.
  Shape result_shape() const { return *doc_.tensors.at(op_.outputs[0].second.text).shape; }
  // Meant for results that are lists; it counts the items of the list.
  std::size_t result_count(std::size_t result) const { return op_.outputs.at(result).second.items.size(); }

  static int64_t volume(const Shape& s) {
    int64_t v = 1;
    for (int64_t e : s) {
      // Tests by division before multiplying, since the product itself could overflow. The test
      // for 0 keeps the division valid.
      if (e != 0 && v > INT64_MAX / e) bad("volume overflows");
      v *= e;
    }
    return v;
  }

  // Reads the 'shape' attribute of operations that declare their result. Zero is refused here, so
  // a declared tensor has at least one item along each axis.
  Shape declared_shape() const {
    Shape s = ints("shape");
    for (int64_t e : s)
      if (e <= 0 || e > kMaxExtent) bad("extent " + std::to_string(e) + " of 'shape' must be positive");
    return s;
  }

  // Folds the operands from left to right, so a failure message shows the shape accumulated so far
  // against the operand that does not fit.
  Shape broadcast(std::initializer_list<std::string_view> names) const {
    Shape out;
    bool have = false;
    for (auto n : names) {
      Shape s = input_shape(n);
      // The first shape is taken as it is instead of being broadcast against an empty start.
      if (!have) { out = s; have = true; continue; }
      auto b = broadcast_shape(out, s);
      if (!b) bad("operands of shapes " + text(out) + " and " + text(s) + " do not broadcast");
      out = *b;
    }
    return out;
  }

  // With `unique` false a repeated axis passes, which suits squeeze, where naming an axis twice
  // changes nothing. Negative axes are not counted from the back but refused.
  void check_axes(const std::vector<int64_t>& axes, std::size_t rank, bool unique) const {
    std::set<int64_t> seen;
    for (int64_t a : axes) {
      if (a < 0 || a >= static_cast<int64_t>(rank)) bad("axis " + std::to_string(a) + " out of range for rank " + std::to_string(rank));
      if (unique && !seen.insert(a).second) bad("axis " + std::to_string(a) + " repeated");
    }
  }

  // Stores its outcome as result 0, with the dimensions before the offset copied from the input;
  // callers that need other channel extents read it back and store it again.
  void sliding_window(bool reverse, std::optional<Shape> filter, std::size_t channel_offset);

 private:
  Document& doc_;
  const Operation& op_;
};

// Output extents of a window operation over the dimensions from `first` on. For convolutions
// (`filter` given) the window lists cover the spatial dimensions, for the others every dimension.
void Inference::sliding_window(bool reverse, std::optional<Shape> filter, std::size_t first) {
  Shape x = input_shape("input");
  std::size_t rank = x.size();
  // Without this the unsigned subtraction below would wrap around to a huge count.
  if (rank < first) bad("input of rank " + std::to_string(rank) + " is too small");
  std::size_t n = rank - first;
  // A filter's first two extents are channels, so its window starts at index 2; the min() keeps
  // the iterator within a filter of lower rank, which then fails the rank check below.
  Shape kernel = filter ? Shape(filter->begin() + std::min(filter->size(), std::size_t{2}), filter->end()) : ints("size");
  if (kernel.size() != n) bad("window of rank " + std::to_string(kernel.size()) + " for " + std::to_string(n) + " dimensions");
  auto stride = ints("stride"), dilation = ints("dilation");
  auto padding = pairs("padding");
  // An empty list stands for the default on all axes: 1 for strides and dilations, and for padding
  // the automatic sizes computed below.
  if (!stride.empty() && stride.size() != n) bad("'stride' must be empty or have " + std::to_string(n) + " entries");
  if (!dilation.empty() && dilation.size() != n) bad("'dilation' must be empty or have " + std::to_string(n) + " entries");
  if (!padding.empty() && padding.size() != n) bad("'padding' must be empty or have " + std::to_string(n) + " entries");
  Shape output_shape;
  if (find_arg(op_.attribs, "output_shape")) output_shape = ints("output_shape");
  Shape out = x;
  for (std::size_t k = 0; k < n; ++k) {
    int64_t X = x[first + k], f = kernel[k];
    int64_t s = stride.empty() ? 1 : stride[k], d = dilation.empty() ? 1 : dilation[k];
    if (f <= 0 || s <= 0 || d <= 0 || f > kMaxExtent || s > kMaxExtent || d > kMaxExtent)
      bad("window extents, strides and dilations must be positive");
    // The span a dilated window covers: f = 3 with d = 2 touches items 0, 2 and 4, so fd = 5.
    int64_t fd = (f - 1) * d + 1;
    int64_t o;
    if (reverse) {
      // An explicit 'output_shape' takes precedence over the padding. It settles an ambiguity:
      // with a window of 3, stride 2 and padding (1, 1), inputs of 31 and 32 both shrink to 16, so
      // 16 alone does not tell which to restore. It lists all dimensions, batch and channels
      // included, hence the index first + k.
      if (!output_shape.empty()) {
        if (output_shape.size() != rank) bad("'output_shape' must have " + std::to_string(rank) + " entries");
        o = output_shape[first + k];
      } else if (!padding.empty()) {
        // The inverse of the padded forward formula, giving the smallest input that fits: X = 16,
        // s = 2, fd = 3 and padding (1, 1) give 15 * 2 + 3 - 2 = 31.
        o = (X - 1) * s + fd - (padding[k].first + padding[k].second);
      } else {
        o = X * s;
      }
    } else if (!padding.empty()) {
      int64_t p = padding[k].first, q = padding[k].second;
      // Negative padding is allowed and crops the input; only its size is limited.
      if (std::abs(p) > kMaxExtent || std::abs(q) > kMaxExtent) bad("padding out of range");
      // Needed before the division, which truncates towards zero: a slightly negative numerator
      // would become 0 and yield one output item for a window that does not fit.
      if (p + X + q < fd) bad("window of extent " + std::to_string(fd) + " exceeds the padded input");
      // Counts whole steps only, so a remainder at the end is dropped: X = 32, p = q = 1, fd = 3
      // and s = 2 give 31 / 2 + 1 = 16.
      o = (p + X + q - fd) / s + 1;
    } else {
      // With automatic padding the extent depends on the stride alone, rounded up: X = 7 with s =
      // 2 gives 4 for any window size.
      o = (X + s - 1) / s;
    }
    out[first + k] = o;
  }
  set(0, out);
}

// ---- Shape rules: one per operation or group of operations that share one ----

using ShapeRule = void (*)(Inference&);
using ShapeTable = importer::OpTable<ShapeRule>;

// Registers one rule under several names. A rule shared by operations that differ in detail tells
// them apart through op_name().
void add_rows(ShapeTable& t, std::initializer_list<const char*> names, ShapeRule rule) {
  for (const char* n : names) t.add(n, rule);
}

// -- tensors: declared, constant, updated

void declared(Inference& i) { i.set(0, i.declared_shape()); }

void constant(Inference& i) {
  Shape s = i.declared_shape();
  std::size_t count = i.attr("value").items.size();
  // A single value fills a tensor of any shape; otherwise there must be exactly one value per
  // item.
  if (count != 1 && static_cast<int64_t>(count) != Inference::volume(s))
    bad("'value' holds " + std::to_string(count) + " items for shape " + text(s));
  i.set(0, s);
}

void update(Inference& i) {
  Shape v = i.input_shape("variable");
  // Compares exactly, with no broadcasting, so [2] and [2,1] count as different here.
  if (i.input_shape("value") != v) bad("'value' must have the variable's shape");
  i.set(0, v);
}

void register_tensor_rules(ShapeTable& t) {
  add_rows(t, {"external", "variable"}, declared);
  t.add("constant", constant);
  t.add("update", update);
}

// -- element-wise

// The input's shape; the operands that parameterise the operation broadcast onto it.
void unary(Inference& i) {
  Shape x = i.input_shape("x");
  for (auto p : {"min", "max", "zero_point", "scale"})
    if (i.has_input(p) && !broadcast_shape(x, i.input_shape(p)))
      bad(std::string("'") + p + "' does not broadcast onto the input");
  i.set(0, x);
}

void binary(Inference& i) { i.set(0, i.broadcast({"x", "y"})); }
void clamp(Inference& i) { i.set(0, i.broadcast({"x", "a", "b"})); }
void select(Inference& i) { i.set(0, i.broadcast({"condition", "true_value", "false_value"})); }

void prelu(Inference& i) {
  Shape x = i.input_shape("x");
  auto b = broadcast_shape(x, i.input_shape("alpha"));
  // Comparing with x as well refuses an 'alpha' that would enlarge the result: x of [1,3] and
  // alpha of [4,3] do broadcast, but to [4,3].
  if (!b || *b != x) bad("'alpha' does not broadcast onto the input");
  i.set(0, x);
}

void cast(Inference& i) { i.set(0, i.input_shape("input")); }

void copy_n(Inference& i) {
  // The result is a list written out in the document, so its length has to agree with 'times';
  // set() then gives each tensor in it the same shape.
  if (i.int_attr("times") != static_cast<int64_t>(i.result_count(0))) bad("'times' does not match the number of results");
  i.set(0, i.input_shape("x"));
}

void add_n(Inference& i) {
  const auto& items = i.in("x").items;
  if (items.empty()) bad("'x' is empty");
  Shape first = i.shape_of(items[0]);
  // No broadcasting among the summands, unlike the binary operations.
  for (const auto& item : items)
    if (i.shape_of(item) != first) bad("operands must have equal shapes");
  i.set(0, first);
}

void register_elementwise_rules(ShapeTable& t) {
  add_rows(t,
           {"copy", "neg", "rcp", "exp", "log", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
            "asinh", "acosh", "atanh", "abs", "sign", "not", "floor", "ceil", "round", "sqr", "sqrt", "rsqr", "rsqrt",
            "log2", "relu", "sigmoid", "softplus", "gelu", "silu", "elu", "selu", "leaky_relu", "softabs",
            "linear_quantize", "logarithmic_quantize", "min_max_linear_quantize", "zero_point_linear_quantize"},
           unary);
  add_rows(t, {"add", "sub", "mul", "div", "pow", "lt", "gt", "le", "ge", "eq", "ne", "and", "or", "min", "max"},
           binary);
  t.add("clamp", clamp);
  t.add("select", select);
  t.add("prelu", prelu);
  t.add("cast", cast);
  t.add("copy_n", copy_n);
  t.add("add_n", add_n);
}

// -- shape and layout

void reshape(Inference& i) {
  Shape x = i.input_shape("input");
  Shape target = i.ints("shape");
  int64_t start = i.int_attr("axis_start"), count = i.int_attr("axis_count");
  int64_t rank = static_cast<int64_t>(x.size());
  if (start < 0 || start > rank) bad("'axis_start' out of range");
  // -1 takes all axes from the start to the last.
  if (count == -1) count = rank - start;
  if (count < 0 || start + count > rank) bad("'axis_count' out of range");
  Shape out(x.begin(), x.begin() + start);
  int64_t fill = -1, known = 1, replaced = 1;
  for (int64_t k = start; k < start + count; ++k) {
    if (x[k] != 0 && replaced > INT64_MAX / x[k]) bad("volume overflows");
    replaced *= x[k];
  }
  for (std::size_t k = 0; k < target.size(); ++k) {
    int64_t e = target[k];
    // A 0 copies the input extent at the same position, counted from 'axis_start' and not from
    // dimension 0.
    if (e == 0) {
      if (start + static_cast<int64_t>(k) >= rank) bad("0 in 'shape' has no input extent to copy");
      e = x[start + k];
    } else if (e == -1) {
      if (fill >= 0) bad("more than one -1 in 'shape'");
      // Remembers the position in `out`, which already holds the kept leading axes, and not the
      // position in `target`.
      fill = static_cast<int64_t>(out.size());
      out.push_back(-1);
      continue;
    } else if (e < -1) {
      bad("negative extent in 'shape'");
    }
    if (e != 0 && known > INT64_MAX / e) bad("volume overflows");
    known *= e;
    out.push_back(e);
  }
  if (fill >= 0) {
    // A known product of 0 is refused first: it would divide by zero, and any extent would fit the
    // gap.
    if (known == 0 || replaced % known != 0) bad("cannot fill -1: " + std::to_string(replaced) + " items do not divide by " + std::to_string(known));
    out[fill] = replaced / known;
  } else if (known != replaced) {
    bad("'shape' " + text(target) + " does not hold the " + std::to_string(replaced) + " items of " + text(x));
  }
  out.insert(out.end(), x.begin() + start + count, x.end());
  i.set(0, out);
}

void squeeze(Inference& i) {
  Shape x = i.input_shape("input");
  auto axes = i.ints("axes");
  i.check_axes(axes, x.size(), false);
  Shape out;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(k)) == axes.end()) out.push_back(x[k]);
  i.set(0, out);
}

void unsqueeze(Inference& i) {
  Shape out = i.input_shape("input");
  // Axes are applied one after another, each to the shape as grown so far, so their order matters:
  // [3,4] with axes [0,3] becomes [1,3,4] and then [1,3,4,1], while [3,0] fails because 3 exceeds
  // the rank of 2.
  for (int64_t a : i.ints("axes")) {
    if (a < 0 || a > static_cast<int64_t>(out.size())) bad("axis " + std::to_string(a) + " out of range");
    out.insert(out.begin() + a, 1);
  }
  i.set(0, out);
}

void transpose(Inference& i) {
  Shape x = i.input_shape("input");
  auto axes = i.ints("axes");
  if (axes.size() > x.size()) bad("permutation longer than the input's rank");
  if (!axes::is_permutation_of(axes, axes.size())) bad("'axes' " + text(axes) + " is not a permutation");
  Shape out = x;
  // The permutation may cover only the leading axes; the rest keep their places because `out`
  // started as a copy of the input.
  for (std::size_t k = 0; k < axes.size(); ++k) out[k] = x[axes[k]];
  i.set(0, out);
}

// concat joins along an existing axis; stack adds one.
void concat_or_stack(Inference& i) {
  const bool stack = i.op_name() == "stack";
  const auto& items = i.in("values").items;
  if (items.empty()) bad("'values' is empty");
  Shape first = i.shape_of(items[0]);
  int64_t axis = i.int_attr("axis");
  // stack may also insert after the last axis, so its limit is one higher.
  int64_t limit = static_cast<int64_t>(first.size()) + (stack ? 1 : 0);
  if (axis < 0 || axis >= limit) bad("axis " + std::to_string(axis) + " out of range");
  Shape out = first;
  int64_t total = 0;
  for (const auto& item : items) {
    Shape s = i.shape_of(item);
    if (s.size() != first.size()) bad("operands of different ranks");
    // For stack all extents must match; for concat the joined axis is exempt, and its extents are
    // summed below.
    for (std::size_t k = 0; k < s.size(); ++k)
      if (s[k] != first[k] && (stack || static_cast<int64_t>(k) != axis))
        bad("operand shapes " + text(first) + " and " + text(s) + " differ");
    if (!stack) total += s[axis];
  }
  if (!stack) out[axis] = total;
  else out.insert(out.begin() + axis, static_cast<int64_t>(items.size()));
  i.set(0, out);
}

void split(Inference& i) {
  Shape x = i.input_shape("value");
  int64_t axis = i.int_attr("axis");
  if (axis < 0 || axis >= static_cast<int64_t>(x.size())) bad("axis out of range");
  auto ratios = i.ints("ratios");
  if (ratios.size() != i.result_count(0)) bad("'ratios' has " + std::to_string(ratios.size()) + " entries for " + std::to_string(i.result_count(0)) + " results");
  int64_t total = 0;
  for (int64_t r : ratios) {
    if (r <= 0 || r > kMaxExtent) bad("'ratios' entries must be positive");
    total += r;
  }
  // An empty 'ratios' leaves the total at 0, which must be caught before the remainder is taken.
  if (total == 0 || x[axis] % total != 0) bad("extent " + std::to_string(x[axis]) + " does not divide by the ratios' sum " + std::to_string(total));
  for (std::size_t k = 0; k < ratios.size(); ++k) {
    Shape s = x;
    // The division is exact after the check above: extent 12 with ratios [1,2,3] has a unit of 12
    // / 6 = 2 and parts of 2, 4 and 6.
    s[axis] = x[axis] / total * ratios[k];
    i.set_item(k, s);
  }
}

void unstack(Inference& i) {
  Shape x = i.input_shape("value");
  int64_t axis = i.int_attr("axis");
  if (axis < 0 || axis >= static_cast<int64_t>(x.size())) bad("axis out of range");
  if (x[axis] != static_cast<int64_t>(i.result_count(0))) bad("extent " + std::to_string(x[axis]) + " at axis for " + std::to_string(i.result_count(0)) + " results");
  x.erase(x.begin() + axis);
  // The results are a list, and set() writes this one shape to each tensor in it.
  i.set(0, x);
}

void slice(Inference& i) {
  Shape x = i.input_shape("input");
  auto axes = i.ints("axes"), begin = i.ints("begin"), end = i.ints("end"), stride = i.ints("stride");
  if (begin.size() != axes.size() || end.size() != axes.size() || (!stride.empty() && stride.size() != axes.size()))
    bad("'axes', 'begin', 'end' (and 'stride') must have equal lengths");
  // Axes must be distinct because each extent is computed from the input and stored in `out`; a
  // second slice of one axis would overwrite the first.
  i.check_axes(axes, x.size(), true);
  Shape out = x;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    int64_t b = begin[k], e = end[k];
    int64_t s = stride.empty() ? 1 : stride[k];
    if (s == 0) bad("'stride' entries must not be 0");
    if (std::abs(b) > kMaxExtent || std::abs(e) > kMaxExtent || std::abs(s) > kMaxExtent) bad("slice bounds out of range");
    // Whether a stride was given is passed separately, since a stride of 1 by default and a
    // written 1 treat an end of 0 differently.
    int64_t o = slice_count(x[axes[k]], b, e, s, !stride.empty());
    if (o <= 0)
      bad("slice of axis " + std::to_string(axes[k]) + " is empty" +
          (e == 0 && !stride.empty() ? " (with 'stride' given, an 'end' of 0 is the index 0; only a slice without "
                                       "'stride' reads it as the end of the axis)"
                                     : ""));
    out[axes[k]] = o;
  }
  i.set(0, out);
}

void pad(Inference& i) {
  Shape x = i.input_shape("input");
  auto p = i.pairs("padding");
  if (p.size() != x.size()) bad("'padding' has " + std::to_string(p.size()) + " pairs for rank " + std::to_string(x.size()));
  for (std::size_t k = 0; k < x.size(); ++k) {
    // Unlike the padding of a sliding window, this one cannot be negative.
    if (p[k].first < 0 || p[k].second < 0 || p[k].first > kMaxExtent || p[k].second > kMaxExtent) bad("padding out of range");
    x[k] += p[k].first + p[k].second;
  }
  i.set(0, x);
}

void tile(Inference& i) {
  Shape x = i.input_shape("input");
  auto r = i.ints("repeats");
  if (r.size() != x.size()) bad("'repeats' must have one entry per dimension");
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (r[k] <= 0 || r[k] > kMaxExtent) bad("'repeats' entries must be positive");
    x[k] *= r[k];
  }
  i.set(0, x);
}

void gather(Inference& i) {
  Shape x = i.input_shape("input"), idx = i.input_shape("indices");
  int64_t axis = i.int_attr("axis");
  if (axis < 0 || axis >= static_cast<int64_t>(x.size())) bad("axis out of range");
  // The indexed axis gives way to all the axes of 'indices': input [5,6,7], axis 1 and indices
  // [2,3] give [5,2,3,7]. Scalar indices simply remove the axis.
  Shape out(x.begin(), x.begin() + axis);
  out.insert(out.end(), idx.begin(), idx.end());
  out.insert(out.end(), x.begin() + axis + 1, x.end());
  i.set(0, out);
}

void register_shape_rules(ShapeTable& t) {
  t.add("reshape", reshape);
  t.add("squeeze", squeeze);
  t.add("unsqueeze", unsqueeze);
  t.add("transpose", transpose);
  add_rows(t, {"concat", "stack"}, concat_or_stack);
  t.add("split", split);
  t.add("unstack", unstack);
  t.add("slice", slice);
  t.add("pad", pad);
  t.add("tile", tile);
  t.add("gather", gather);
}

// -- reductions and normalisations

void reduce(Inference& i) {
  Shape x = i.input_shape("input");
  auto axes = i.ints("axes");
  i.check_axes(axes, x.size(), true);
  // Reduced axes stay as extents of 1, so the rank is unchanged and the result still broadcasts
  // against the input.
  for (int64_t a : axes) x[a] = 1;
  i.set(0, x);
  // moments has two results of the same shape, so the second record must be filled too.
  if (i.op_name() == "moments") i.set(1, x);
}

// The input's shape; `axes` name distinct dimensions of it.
void over_axes(Inference& i, std::string_view operand) {
  Shape x = i.input_shape(operand);
  i.check_axes(i.ints("axes"), x.size(), true);
  i.set(0, x);
}
void softmax(Inference& i) { over_axes(i, "x"); }
void axes_normalization(Inference& i) { over_axes(i, "input"); }

void local_normalization(Inference& i) {
  Shape x = i.input_shape("input");
  if (i.ints("size").size() != x.size()) bad("'size' must have one entry per dimension");
  i.set(0, x);
}

void register_reduce_rules(ShapeTable& t) {
  add_rows(t,
           {"sum_reduce", "max_reduce", "min_reduce", "mean_reduce", "argmax_reduce", "argmin_reduce", "any_reduce",
            "all_reduce", "moments"},
           reduce);
  t.add("softmax", softmax);
  add_rows(t, {"l1_normalization", "l2_normalization"}, axes_normalization);
  add_rows(t,
           {"local_response_normalization", "local_mean_normalization", "local_variance_normalization",
            "local_contrast_normalization"},
           local_normalization);
}

// -- sliding windows and resampling

void conv(Inference& i) {
  const bool forward = i.op_name() == "conv";
  Shape x = i.input_shape("input"), f = i.input_shape("filter");
  if (x.size() < 3 || f.size() != x.size()) bad("filter rank must equal the input rank (at least 3)");
  int64_t groups = i.int_attr("groups");
  if (groups < 0) bad("'groups' must not be negative");
  if (forward) {
    // For conv, 0 groups means one group per input channel. The test for 0 on the next line still
    // matters, as the input may have 0 channels.
    if (groups == 0) groups = x[1];
    // Each filter sees only its group's channels: 8 input channels in 2 groups need f[1] = 4, and
    // f[0] must split evenly between the groups.
    if (groups == 0 || f[1] * groups != x[1] || f[0] % groups != 0) bad("filter " + text(f) + " does not match input channels " + std::to_string(x[1]) + " in " + std::to_string(groups) + " groups");
  } else if (f[0] != x[1]) {
    bad("filter " + text(f) + " does not match input channels " + std::to_string(x[1]));
  }
  // Only the spatial extents it stores are final; the batch and channel extents are set below, and
  // the result is stored a second time.
  i.sliding_window(!forward, f, 2);
  Shape out = i.result_shape();
  out[0] = x[0];
  // The filter's first two extents swap roles for deconv: f[0] matches the input channels, and
  // f[1] counts the output channels per group.
  out[1] = forward ? f[0] : f[1] * (groups == 0 ? 1 : groups);
  auto b = broadcast_shape(out, i.input_shape("bias"));
  if (!b || *b != out) bad("bias does not broadcast onto the output");
  i.set(0, out);
}

void separable_conv(Inference& i) {
  const bool forward = i.op_name() == "separable_conv";
  Shape x = i.input_shape("input"), plane = i.input_shape("plane_filter"), point = i.input_shape("point_filter");
  if (x.size() < 3 || plane.size() != x.size() || point.size() != x.size()) bad("filter ranks must equal the input rank");
  i.sliding_window(!forward, plane, 2);
  Shape out = i.result_shape();
  // The point filter decides the output channels, while the plane filter has only supplied the
  // window. Here 0 groups count as 1 in the transposed case.
  out[1] = forward ? point[0] : point[1] * std::max<int64_t>(1, i.int_attr("groups"));
  i.set(0, out);
}

void pool(Inference& i) {
  const std::string& n = i.op_name();
  // Windows cover all dimensions from 0 on, so 'size' needs entries for batch and channels as
  // well.
  i.sliding_window(n == "debox" || n == "desample", std::nullopt, 0);
  if (n == "max_pool_with_index") i.set(1, i.result_shape());
}

void resample(Inference& i) {
  const bool down = i.op_name() == "nearest_downsample" || i.op_name() == "area_downsample";
  Shape x = i.input_shape("input");
  auto f = i.ints("factor");
  if (x.size() < 2 || f.size() != x.size() - 2) bad("'factor' must have one entry per spatial dimension");
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (f[k] <= 0 || f[k] > kMaxExtent) bad("'factor' entries must be positive");
    if (down) {
      // Downsampling requires an exact multiple, so no partial block is left over; factors apply
      // to the dimensions after batch and channels.
      if (x[k + 2] % f[k]) bad("extent " + std::to_string(x[k + 2]) + " does not divide by " + std::to_string(f[k]));
      x[k + 2] /= f[k];
    } else {
      x[k + 2] *= f[k];
    }
  }
  i.set(0, x);
}

void roi(Inference& i) {
  Shape x = i.input_shape("input"), rois = i.input_shape("rois");
  if (x.size() < 2 || rois.size() != 2) bad("'rois' must be 2-D");
  // One output per region takes the place of the batch extent; the channels come from the input.
  Shape out{rois[0], x[1]};
  for (int64_t e : i.ints("output_size")) out.push_back(e);
  i.set(0, out);
}

void register_window_rules(ShapeTable& t) {
  add_rows(t, {"conv", "deconv"}, conv);
  add_rows(t, {"separable_conv", "separable_deconv"}, separable_conv);
  add_rows(t, {"box", "debox", "argmax_pool", "sample", "desample", "max_pool_with_index", "max_pool", "avg_pool", "rms_pool"},
           pool);
  add_rows(t, {"nearest_downsample", "area_downsample", "nearest_upsample", "multilinear_upsample"}, resample);
  add_rows(t, {"avg_roi_pool", "max_roi_pool", "roi_resample", "avg_roi_align", "max_roi_align"}, roi);
}

// -- linear algebra

void batch_normalization(Inference& i) {
  Shape x = i.input_shape("input");
  for (auto p : {"mean", "variance", "offset", "scale"}) {
    auto b = broadcast_shape(x, i.input_shape(p));
    // A parameter may fill in extents of 1 but not enlarge the input, so the broadcast must come
    // out as the input's own shape. Values per channel have the form [1,C].
    if (!b || *b != x) bad(std::string("'") + p + "' does not broadcast onto the input");
  }
  i.set(0, x);
}

void matmul(Inference& i) {
  Shape a = i.input_shape("A"), b = i.input_shape("B");
  if (a.size() != b.size() || a.size() < 2) bad("operands must have equal ranks of at least 2");
  std::size_t r = a.size();
  bool ta = i.attr("transposeA").b, tb = i.attr("transposeB").b;
  // Transposing swaps the roles of the last two axes only. With no transposition, A of [8,1,2,3]
  // and B of [8,5,3,4] share the inner extent 3; the leading [8,1] and [8,5] broadcast to [8,5],
  // and the result is [8,5,2,4].
  int64_t m = ta ? a[r - 1] : a[r - 2], ka = ta ? a[r - 2] : a[r - 1];
  int64_t kb = tb ? b[r - 1] : b[r - 2], nn = tb ? b[r - 2] : b[r - 1];
  if (ka != kb) bad("inner extents " + std::to_string(ka) + " and " + std::to_string(kb) + " differ");
  auto lead = broadcast_shape(Shape(a.begin(), a.end() - 2), Shape(b.begin(), b.end() - 2));
  if (!lead) bad("leading dimensions do not broadcast");
  Shape out = *lead;
  out.push_back(m);
  out.push_back(nn);
  i.set(0, out);
}

void linear(Inference& i) {
  Shape x = i.input_shape("input"), f = i.input_shape("filter");
  // The filter is laid out as [outputs, inputs], so its second extent must equal the input's.
  if (x.size() != 2 || f.size() != 2 || x[1] != f[1]) bad("input " + text(x) + " and filter " + text(f) + " do not match");
  Shape out{x[0], f[0]};
  auto b = broadcast_shape(out, i.input_shape("bias"));
  if (!b || *b != out) bad("bias does not broadcast onto the output");
  i.set(0, out);
}

void register_linalg_rules(ShapeTable& t) {
  t.add("batch_normalization", batch_normalization);
  t.add("matmul", matmul);
  t.add("linear", linear);
}

// The complete table, built once.
const ShapeTable& shape_rules() {
  // A local static is initialised on the first call, once even if several threads arrive together.
  // A new rule must be registered in one of these groups to be found.
  static const ShapeTable table = [] {
    ShapeTable t;
    register_tensor_rules(t);
    register_elementwise_rules(t);
    register_shape_rules(t);
    register_reduce_rules(t);
    register_window_rules(t);
    register_linalg_rules(t);
    return t;
  }();
  return table;
}

}  // namespace

bool has_shape_rule(std::string_view op) { return shape_rules().find(op) != nullptr; }

// Handles one operation by itself, so it can also run ahead of the full pass for operations
// without operands, as load_graph does for variables before opening their files.
void infer_shape(Document& doc, const Operation& op) {
  try {
    const ShapeRule* rule = shape_rules().find(op.name);
    if (!rule) bad("no shape rule for operation '" + op.name + "'");
    Inference i(doc, op);
    (*rule)(i);
  } catch (const Failure& f) {
    std::string result;
    const NValue& r = op.outputs.at(0).second;
    // A list result is reported by its first tensor, or by an empty name when the list has no
    // items.
    result = r.is_identifier() ? r.text : (r.items.empty() ? "" : r.items[0].text);
    throw ValueError("shape error in '" + op.name + "' producing '" + result + "': " + f.what);
  }
}

void infer_shapes(Document& doc) {
  // Stops at the first error; shapes stored for earlier operations remain in the document.
  for (const auto& op : doc.operations) infer_shape(doc, op);
}

}  // namespace oxa::nnef
