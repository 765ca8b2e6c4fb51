// MMdnn IR translators for element-wise operations (activations, unary and binary arithmetic),
// softmax, log-softmax and add-n.
#include "oxa/core/kernels.h"
#include "oxa/import/typed_expansions.h"
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {
namespace {

// One-operand node: x is input 0; the shape is the producer's.
void unary(Irlift& ir, const NodeDef& node, const char* op, NodeData extra = {}) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  NodeData d{{"op", std::string(op)}, {"x", x}, {"output_shape", shape}};
  d.update(extra);
  importer::emit(*ir.graph(), node.name(), std::move(d));
}

// Two-operand node: x and y are the first two operands; the shape is the broadcast shape of the
// two (which the frame holds against the declared one). Keras merge layers add or multiply any
// number of tensors (`chains`): the operands are combined left to right, each node with the
// broadcast shape of its two operands, the last one named after the layer. Other operations take
// two operands.
void binary(Irlift& ir, const NodeDef& node, const char* op, bool chains = false) {
  std::vector<int> at = operand_positions(node);
  if (at.size() < 2) at = {0, 1};  // the lookup names the missing input
  if (at.size() > 2 && !chains)
    throw ValueError(node.op() + " node '" + node.name() + "' has " + std::to_string(at.size()) +
                     " operands; it takes two");
  StrList names;
  std::vector<IntList> shapes;
  for (int i : at) {
    shapes.push_back(ir.get_node_from_graph(node, i).output_shape());
    names.push_back(ir.gen_name(node.input(i)));
  }
  Irlift::get_output_shape(node, 0);  // the IR declares the node's shape
  std::string sum = names[0];
  IntList sum_shape = shapes[0];
  for (std::size_t k = 1; k < names.size(); ++k) {
    const bool last = k + 1 == names.size();
    const auto joined = kernels::broadcast_rule(sum_shape, shapes[k], false);
    if (!joined)
      throw ValueError(node.op() + " node '" + node.name() + "': operand " + std::to_string(k) + " of shape " +
                       shape_text(shapes[k]) + " does not broadcast with " + shape_text(sum_shape));
    const IntList out = *joined;
    std::string name = node.name();
    if (!last) name = ir.names().fresh(*ir.graph(), node.name() + "_" + op + std::to_string(k));
    importer::emit(*ir.graph(), name, {{"op", std::string(op)}, {"x", sum}, {"y", names[k]}, {"output_shape", out}});
    sum = name;
    sum_shape = out;
  }
}

#define OXA_UNARY(IR, OP) \
  void import_##IR(Irlift& ir, const NodeDef& node) { unary(ir, node, OP); }
#define OXA_BINARY(IR, OP) \
  void import_##IR(Irlift& ir, const NodeDef& node) { binary(ir, node, OP); }

OXA_UNARY(Abs, "abs")
OXA_UNARY(Exp, "exp")
OXA_UNARY(Log, "log")
OXA_UNARY(Relu, "relu")
OXA_UNARY(Rsqrt, "rsqrt")
OXA_UNARY(Sigmoid, "sigmoid")
OXA_UNARY(Square, "sqr")
OXA_UNARY(Sqrt, "sqrt")
OXA_UNARY(Tanh, "tanh")
OXA_BINARY(Pow, "pow")
OXA_BINARY(Div, "div")
OXA_BINARY(Sub, "sub")

#undef OXA_UNARY
#undef OXA_BINARY

void import_Add(Irlift& ir, const NodeDef& node) { binary(ir, node, "add", true); }
void import_Mul(Irlift& ir, const NodeDef& node) { binary(ir, node, "mul", true); }

// The slope is the IR node's alpha; the leaky-relu layer cannot be written without it, and the IR
// defines none for a node that leaves it out.
void import_Leaky_relu(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  if (!at.read.has("alpha"))
    throw_with_note(KeyError("alpha"), "Leaky_relu node '" + node.name() +
                                           "' has no alpha: its slope below zero is not known, and the leaky-relu "
                                           "layer is not written without one");
  const double alpha = at.read.get_float("alpha");
  unary(ir, node, "leaky_relu", {{"alpha", alpha}});
}

// The axis of a softmax: the IR node's dim (the last axis when absent), counted from the end when
// negative.
int64_t softmax_dim(const NodeDef& node, const IntList& shape) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t given = Attrs(node).read.get_int("dim", -1);
  int64_t dim = given;
  if (dim < 0) dim += rank;
  if (dim < 0 || dim >= std::max<int64_t>(rank, 1))
    throw ValueError("softmax dim " + std::to_string(given) + " of node '" + node.name() +
                     "' is out of range for an input of rank " + std::to_string(rank));
  return dim;
}

// log(softmax(x)) as (x − m) − log(sum(exp(x − m))), m the maximum along the axis: a softmax
// that underflows to 0 (logits more than about 87 below the largest) would make its log −inf.
void import_Log_softmax(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  const int64_t dim = softmax_dim(node, shape);
  IntList kept = shape;
  if (!kept.empty()) kept[dim] = 1;
  auto fresh = [&](const char* suffix) { return ir.names().fresh(*ir.graph(), node.name() + suffix); };
  const std::string max = fresh("_max"), shifted = fresh("_shifted"), exp = fresh("_exp"), sum = fresh("_sum"),
                    log = fresh("_log_sum");
  const std::string& n = node.name();
  importer::emit(*ir.graph(), max, {{"op", std::string("max_reduce")}, {"input", x}, {"axes", IntList{dim}},
                                    {"output_shape", kept}});
  importer::emit(*ir.graph(), shifted, {{"op", std::string("sub")}, {"x", x}, {"y", max}, {"output_shape", shape}});
  importer::emit(*ir.graph(), exp, {{"op", std::string("exp")}, {"x", shifted}, {"output_shape", shape}});
  importer::emit(*ir.graph(), sum, {{"op", std::string("sum_reduce")}, {"input", exp}, {"axes", IntList{dim}},
                                    {"output_shape", kept}});
  importer::emit(*ir.graph(), log, {{"op", std::string("log")}, {"x", sum}, {"output_shape", kept}});
  importer::emit(*ir.graph(), n, {{"op", std::string("sub")}, {"x", shifted}, {"y", log}, {"output_shape", shape}});
}

// How the expansions of the importer kit add nodes to the IR's graph: float32 constants [1],
// generated names.
importer::Expansion expansion(Irlift& ir) {
  return {*ir.graph(), [&ir](const std::string& hint) { return ir.names().fresh(*ir.graph(), hint); }, {},
          NodeData{{"shape", IntList{1}}, {"dtype", DType::Float32}}, DType::Float32};
}

// The file has no layer type for a sum of n tensors: a chain of additions.
void import_AddN(Irlift& ir, const NodeDef& node) {
  StrList values;
  IntList shape;
  for (int i = 0; i < node.input_size(); ++i) {
    const IntList s = ir.get_node_from_graph(node, i).output_shape();
    if (i == 0) shape = s;
    // Its operands have one shape: every addition of the chain has it.
    else if (s != shape)
      throw ValueError("AddN node '" + node.name() + "': operand " + std::to_string(i) + " of shape " + shape_text(s) +
                       " differs from operand 0 of shape " + shape_text(shape));
    values.push_back(ir.gen_name(node.input(i)));
  }
  importer::emit_add_n(expansion(ir), node.name(), values, shape);
}

// Nor for Neg and Elu: x · (−1), and elu written with relu, exp and arithmetic. Elu's slope below
// zero is its alpha (1 when the IR node has none).
void import_Neg(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  importer::emit_neg(expansion(ir), node.name(), ir.gen_name(node.input(0)), shape);
}

void import_Elu(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const double alpha = Attrs(node).read.get_float("alpha", 1.0);
  importer::emit_elu(expansion(ir), node.name(), ir.gen_name(node.input(0)), shape, alpha);
}

// Nor for Sin and Cos, which typed layers do not compute exactly.
void import_Sin(Irlift&, const NodeDef& node) { importer::refuse_untyped(node.op(), node.name(), "sin"); }
void import_Cos(Irlift&, const NodeDef& node) { importer::refuse_untyped(node.op(), node.name(), "cos"); }

}  // namespace

void import_Softmax(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  const int64_t dim = softmax_dim(node, shape);
  importer::emit(*ir.graph(), node.name(),
                 {{"op", std::string("softmax")}, {"x", x}, {"output_shape", shape}, {"axes", IntList{dim}}});
}

void register_elementwise(OpTable& t) {
  for (const auto& [op, fn] : std::initializer_list<std::pair<const char*, IrTranslator>>{
      {"Abs", import_Abs},         {"Cos", import_Cos},       {"Elu", import_Elu},
      {"Exp", import_Exp},         {"Leaky_relu", import_Leaky_relu},
      {"Log", import_Log},         {"Neg", import_Neg},       {"Relu", import_Relu},
      {"Rsqrt", import_Rsqrt},     {"Sigmoid", import_Sigmoid}, {"Sin", import_Sin},
      {"Square", import_Square},   {"Sqrt", import_Sqrt},     {"Tanh", import_Tanh},
      {"Add", import_Add},         {"AddV2", import_Add},     {"BiasAdd", import_Add},
      {"Mul", import_Mul},         {"Pow", import_Pow},       {"RealDiv", import_Div},
      {"Div", import_Div},         {"Sub", import_Sub},
      {"Softmax", import_Softmax}, {"Log_softmax", import_Log_softmax}, {"AddN", import_AddN},
  })
    t.add(op, fn);
}

}  // namespace oxa::mmdnn
