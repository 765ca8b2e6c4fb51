// MMdnn IR translators for element-wise operations (activations, unary and binary arithmetic),
// softmax, log-softmax and add-n.
#include "oxa/import/untyped.h"
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {
namespace {

// One-operand node: x is input 0; the shape is the producer's.
void unary(Irlift& ir, const NodeDef& node, const char* op, NodeData extra = {}) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  NodeData d{{"op", std::string(op)}, {"x", x}, {"output_shape", shape}};
  d.update(extra);
  importer::emit(*ir.nxgraph, node.name(), std::move(d));
}

// Two-operand node: x and y are inputs 0 and 1; the shape is the one the IR declares.
void binary(Irlift& ir, const NodeDef& node, const char* op) {
  ir.get_node_from_graph(node, 0);
  const std::string x = ir.gen_name(node.input(0));
  ir.get_node_from_graph(node, 1);
  const std::string y = ir.gen_name(node.input(1));
  const IntList shape = Irlift::get_output_shape(node, 0);
  importer::emit(*ir.nxgraph, node.name(), {{"op", std::string(op)}, {"x", x}, {"y", y}, {"output_shape", shape}});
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
OXA_BINARY(Add, "add")
OXA_BINARY(Mul, "mul")
OXA_BINARY(Pow, "pow")
OXA_BINARY(Div, "div")
OXA_BINARY(Sub, "sub")

#undef OXA_UNARY
#undef OXA_BINARY

// The slope is the IR node's alpha; the leaky-relu layer cannot be written without it.
void import_Leaky_relu(Irlift& ir, const NodeDef& node) {
  const double alpha = Attrs(node).read.get_float("alpha");
  unary(ir, node, "leaky_relu", {{"alpha", alpha}});
}

void add_softmax(Irlift& ir, const NodeDef& node, const std::string& name) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  // The axis is the IR node's dim (the last axis when absent), counted from the end when negative.
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t given = Attrs(node).read.get_int("dim", -1);
  int64_t dim = given;
  if (dim < 0) dim += rank;
  if (dim < 0 || dim >= std::max<int64_t>(rank, 1))
    throw ValueError("softmax dim " + std::to_string(given) + " of node '" + node.name() +
                     "' is out of range for an input of rank " + std::to_string(rank));
  importer::emit(*ir.nxgraph, name, {{"op", std::string("softmax")}, {"x", x}, {"output_shape", shape}, {"axes", IntList{dim}}});
}

void import_Log_softmax(Irlift& ir, const NodeDef& node) {
  // The layer's name carries the log, which is what its consumers read; the softmax gets a name
  // of its own.
  const std::string softmax = ir.names.fresh(*ir.nxgraph, node.name() + "_softmax");
  add_softmax(ir, node, softmax);
  const IntList shape = ir.nxgraph->node(softmax).output_shape();
  importer::emit(*ir.nxgraph, node.name(), {{"op", std::string("log")}, {"x", softmax}, {"output_shape", shape}});
}

// How the expansions of the importer kit add nodes to the IR's graph: float32 constants [1],
// generated names.
importer::Expansion expansion(Irlift& ir) {
  return {*ir.nxgraph, [&ir](const std::string& hint) { return ir.names.fresh(*ir.nxgraph, hint); }, {},
          NodeData{{"shape", IntList{1}}, {"dtype", DType::Float32}}, DType::Float32};
}

// The file has no layer type for a sum of n tensors: a chain of additions.
void import_AddN(Irlift& ir, const NodeDef& node) {
  StrList values;
  IntList shape;
  for (int i = 0; i < node.input_size(); ++i) {
    const IntList s = ir.get_node_from_graph(node, i).output_shape();
    if (i == 0) shape = s;
    values.push_back(ir.gen_name(node.input(i)));
  }
  importer::emit_add_n(expansion(ir), node.name(), values, shape);
}

// Nor for Neg and Elu (alpha 1, as the IR's Elu computes): x · (−1), and elu written with relu,
// exp and arithmetic.
void import_Neg(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  importer::emit_neg(expansion(ir), node.name(), ir.gen_name(node.input(0)), shape);
}

void import_Elu(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  importer::emit_elu(expansion(ir), node.name(), ir.gen_name(node.input(0)), shape, 1.0);
}

// Nor for Sin and Cos, which typed layers do not compute exactly.
void import_Sin(Irlift&, const NodeDef& node) { importer::refuse_untyped(node.op(), node.name(), "sin"); }
void import_Cos(Irlift&, const NodeDef& node) { importer::refuse_untyped(node.op(), node.name(), "cos"); }

}  // namespace

void import_Softmax(Irlift& ir, const NodeDef& node) { add_softmax(ir, node, node.name()); }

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
