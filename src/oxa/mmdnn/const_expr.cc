// Evaluation of small constant expressions over graph nodes (shape arithmetic feeding a fill):
// a node's value by its op, its operands evaluated the same way.
#include "oxa/core/flags.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {
namespace {

constexpr int kMaxDepth = 256;
// What one evaluation of an operation takes from the budget at least, so that an expression that
// reads the same operand many times (its evaluations double at each level) ends even when its
// values are empty.
constexpr int64_t kEvaluationBytes = 64;

Tensor as_tensor(const Value& v) {
  if (const Tensor* t = std::get_if<Tensor>(&v)) return *t;
  if (const IntList* l = std::get_if<IntList>(&v)) return Tensor::from_vector<int64_t>(*l, {static_cast<int64_t>(l->size())});
  if (const FloatList* l = std::get_if<FloatList>(&v)) return Tensor::from_vector<double>(*l, {static_cast<int64_t>(l->size())});
  throw TypeError(std::string("a constant expression has a value of kind ") + value_kind(v));
}

Value evaluate(Irlift& ir, const NodeData& node, std::string_view name, int depth);

Value operand(Irlift& ir, const std::string& name, int depth) {
  return evaluate(ir, ir.get_node_by_name(name), name, depth + 1);
}

// Takes the room for the value of an operation of the expression (`name`; empty for the root,
// which the caller names) from the conversion's budget.
void pay(Irlift& ir, std::string_view name, const std::string& op, const Shape& shape, DType dt) {
  const int64_t bytes = value_bytes(shape, dt);
  const std::string what = name.empty() ? "the value of a constant expression (" + op + ")"
                                        : "the value of " + op + " node '" + std::string(name) + "'";
  if (bytes < 0) throw ValueError(what + " of shape " + shape_text(shape) + " is too large");
  ir.budget()->require(std::max(bytes, kEvaluationBytes), what + " of shape " + shape_text(shape));
}

Value evaluate(Irlift& ir, const NodeData& node, std::string_view name, int depth) {
  if (depth > kMaxDepth) throw ValueError("a constant expression nests deeper than " + std::to_string(kMaxDepth));
  const std::string& op = node.op();
  if (op == "constant") return node.at("np_tensor");
  if (op == "shape_of") return node.at("output_shape");
  if (op == "reshape") {
    // Taken to the node's shape when it has one that holds the value (a packed scalar becomes
    // [1], ready to be joined); otherwise the value as it is.
    Value value = operand(ir, node.get_str("input"), depth);
    const Value* shape = node.find("shape");
    const IntList* dims = shape ? std::get_if<IntList>(shape) : nullptr;
    if (dims && std::holds_alternative<Tensor>(value)) {
      const Tensor& t = std::get<Tensor>(value);
      if (shape_size(*dims) == t.size()) return t.reshaped(Shape(dims->begin(), dims->end()));
    }
    return value;
  }
  if (op == "sub") {
    const Tensor x = as_tensor(operand(ir, node.get_str("x"), depth));
    const Tensor y = as_tensor(operand(ir, node.get_str("y"), depth));
    pay(ir, name, op, kernels::broadcast_shapes(x.shape(), y.shape()), promote_types(x.dtype(), y.dtype()));
    return kernels::sub(x, y);
  }
  if (op == "slice") {
    const Tensor value = as_tensor(operand(ir, node.get_str("input"), depth));
    const IntList& axes = node.get_ints("axes");
    const IntList& begin = node.get_ints("begin");
    const IntList& end = node.get_ints("end");
    if (begin.size() < axes.size() || end.size() < axes.size())
      throw ValueError("a slice needs one begin and one end per axis");
    const int64_t rank = value.ndim();
    std::vector<int64_t> b(rank, 0), e(value.shape().begin(), value.shape().end());
    Flags cut(rank, false);
    for (std::size_t k = 0; k < axes.size(); ++k) {
      int64_t axis = axes[k] < 0 ? axes[k] + rank : axes[k];
      if (axis >= 5) throw ValueError("Axes goes too high, currently not handled");
      if (axis < 0 || axis >= rank) throw ValueError("slice axis " + std::to_string(axes[k]) + " is out of range");
      if (cut[axis]) continue;  // the first occurrence of an axis counts
      cut[axis] = true;
      b[axis] = begin[k];
      e[axis] = end[k];
    }
    Tensor part = folds::slice(value, b, e);  // no larger than its operand
    pay(ir, name, op, part.shape(), part.dtype());
    return part;
  }
  // A stack lists its producers under _values; a concat (what Pack and Concat become) under values.
  if (op == "stack" || op == "concat") {
    const char* key = op == "stack" ? "_values" : "values";
    const StrList* names = std::get_if<StrList>(&node.at(key));
    if (!names) throw TypeError(std::string(key) + " of a " + op + " node must list producer names");
    std::vector<Tensor> parts;
    for (const auto& name : *names) parts.push_back(as_tensor(operand(ir, name, depth)));
    const int64_t axis = node.get_int("axis");
    int64_t elements = 0;
    for (const Tensor& p : parts) elements += p.size();
    pay(ir, name, op, {elements}, parts.empty() ? DType::Float64 : parts.front().dtype());
    return op == "stack" ? folds::stack(parts, axis) : folds::concatenate(parts, axis);
  }
  throw AttributeError("'Irlift' object has no attribute 'get_value_" + op + "'");
}

}  // namespace

Value Irlift::get_value(const NodeData& node) { return evaluate(*this, node, {}, 0); }

}  // namespace oxa::mmdnn
