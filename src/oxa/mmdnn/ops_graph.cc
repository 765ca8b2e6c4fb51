// MMdnn IR translators for graph inputs, constants, shape queries, pass-through operations,
// reshaping and the SSD detection post-process.
#include <cmath>

#include "oxa/core/console.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/mmdnn/ir_access.h"

namespace oxa::mmdnn {
namespace {

// The extents come from the node's own declaration, since an input has no producer in the graph to
// ask. The same list is stored as both shape and output_shape.
void import_DataInput(Irlift& ir, const NodeDef& node) {
  IntList shape = Irlift::get_output_shape(node, 0);
  ir.graph()->add_node(node.name(), {{"op", std::string("external")}, {"shape", shape}, {"output_shape", shape}});
  ir.add_input_node(node.name());
}

// Folds the query into an int32 constant at import time: an input of shape [1, 224, 224, 3] gives
// the values 1, 224, 224, 3 with shape [4].
void import_Shape(Irlift& ir, const NodeDef& node) {
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  std::vector<int32_t> values;
  for (int64_t d : shape) {
    // Tested before the cast, which would otherwise silently turn an extent such as 2147483648
    // into a different number.
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
      throw ValueError("extent " + std::to_string(d) + " of the input of Shape node '" + node.name() +
                       "' does not fit int32");
    values.push_back(static_cast<int32_t>(d));
  }
  const IntList len{static_cast<int64_t>(shape.size())};
  ir.graph()->add_node(node.name(), {{"op", std::string("constant")},
                                     {"np_tensor", Tensor::from_vector<int32_t>(values, {len[0]})},
                                     {"shape", len},
                                     {"output_shape", len},
                                     {"dtype", DType::Int32}});
}

// Emits the alias under the node's name without the read suffix, so readers that resolve to the
// shortened name find it. Only operand 0 is used.
void import_Identity(Irlift& ir, const NodeDef& node) {
  std::string name = node.name();
  // The length test comes first because the subtraction is unsigned and would wrap for a name
  // shorter than the suffix.
  if (name.size() >= ir.node_name_read().size() &&
      name.compare(name.size() - ir.node_name_read().size(), std::string::npos, ir.node_name_read()) == 0)
    name.resize(name.size() - ir.node_name_read().size());
  // The variable-read idiom (w/read reading w) needs no node: references to w/read resolve to w.
  if (node.input_size() > 0 && name == node.input(0)) return;
  const IntList shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string x = ir.gen_name(node.input(0));
  importer::emit(*ir.graph(), name, {{"op", std::string("idn")}, {"x", x}, {"output_shape", shape}});
}

// Result k of an IdentityN is its operand k: result 0 is the alias n (as Identity), each later
// one the alias n:k, which references to n:k reach.
void import_IdentityN(Irlift& ir, const NodeDef& node) {
  import_Identity(ir, node);
  // k numbers the result while operands[k] indexes node.input, so shape and name are both looked
  // up through this list and not with k itself.
  const std::vector<int> operands = operand_positions(node);
  // Starts at 1 because import_Identity has already dealt with operand 0; a node with one operand
  // adds nothing more.
  for (std::size_t k = 1; k < operands.size(); ++k) {
    const IntList shape = ir.get_node_from_graph(node, operands[k]).output_shape();
    const std::string x = ir.gen_name(node.input(operands[k]));
    importer::emit(*ir.graph(), node.name() + ":" + std::to_string(k),
                   {{"op", std::string("idn")}, {"x", x}, {"output_shape", shape}});
  }
}

// Produces no value, so there is nothing to add to the graph; the table entry gives the op a
// translator all the same.
void import_NoOp(Irlift&, const NodeDef&) {}

// The typed list of a LiteralTensor that holds values of type `code`.
std::string own_list(int code) {
  // Used for the error text in list_constant and must agree with the lists that function reads. It
  // is called after unsupported codes have been refused, so the default stands for DT_FLOAT64.
  switch (code) {
    case DT_INT8: case DT_INT16: case DT_INT32: return "int_val";
    case DT_UINT8: case DT_UINT16: case DT_UINT32: return "uint_val";
    case DT_INT64: return "int64_val";
    case DT_UINT64: return "uint64_val";
    case DT_BOOL: return "bool_val";
    case DT_FLOAT16: case DT_FLOAT32: return "float_val";
    default: return "double_val";
  }
}

// A constant given as a typed list: one value fills the shape (and so do too few or too many).
Tensor list_constant(Irlift& ir, const LiteralTensor& t, const IntList& shape, const std::string& name, bool& empty) {
  const int code = t.dtype();
  // Values are gathered in the widest type of their kind, and is_float tells which of the two
  // buffers is filled. The cast to the declared dtype comes at the end.
  std::vector<double> fvals;
  std::vector<int64_t> ivals;
  bool is_float = false;
  DType dt;
  switch (code) {
    case DT_INT8: case DT_INT16: case DT_INT32:
      ivals.assign(t.int_val().begin(), t.int_val().end()); break;
    case DT_UINT8: case DT_UINT16: case DT_UINT32:
      // The elements are read as signed 32-bit, so going through uint32_t restores large values:
      // -1 becomes 4294967295 and not a negative int64.
      for (int32_t v : t.uint_val()) ivals.push_back(static_cast<uint32_t>(v));
      break;
    case DT_INT64: case DT_UINT64:
      ivals.assign(code == DT_INT64 ? t.int64_val().begin() : t.uint64_val().begin(),
                   code == DT_INT64 ? t.int64_val().end() : t.uint64_val().end());
      break;
    case DT_BOOL:
      for (bool b : t.bool_val()) ivals.push_back(b);
      break;
    case DT_FLOAT16: case DT_FLOAT32:
      fvals.assign(t.float_val().begin(), t.float_val().end());
      is_float = true;
      break;
    case DT_FLOAT64:
      fvals.assign(t.double_val().begin(), t.double_val().end());
      is_float = true;
      break;
    default:
      throw ValueError("Type " + std::to_string(code) + " is not currently supported");
  }
  // Unsupported codes have already thrown in the switch above, which is why the default can mean
  // Float64.
  switch (code) {
    case DT_INT8: dt = DType::Int8; break;
    case DT_INT16: dt = DType::Int16; break;
    case DT_INT32: dt = DType::Int32; break;
    case DT_INT64: dt = DType::Int64; break;
    case DT_UINT8: dt = DType::UInt8; break;
    case DT_UINT16: dt = DType::UInt16; break;
    case DT_UINT32: dt = DType::UInt32; break;
    case DT_UINT64: dt = DType::UInt64; break;
    case DT_BOOL: dt = DType::Bool; break;
    case DT_FLOAT16: dt = DType::Float16; break;
    case DT_FLOAT32: dt = DType::Float32; break;
    default: dt = DType::Float64; break;
  }
  const std::size_t n = is_float ? fvals.size() : ivals.size();
  if (n == 0) {
    // Values in a list other than the one the type names are not read as the type's.
    const std::pair<const char*, int> lists[] = {
        {"int_val", t.int_val_size()},       {"uint_val", t.uint_val_size()},   {"int64_val", t.int64_val_size()},
        {"uint64_val", t.uint64_val_size()}, {"float_val", t.float_val_size()}, {"double_val", t.double_val_size()},
        {"bool_val", t.bool_val_size()}};
    // The list that belongs to the type is known to be empty here, so a positive count means the
    // values sit in another one. That is an error and not an empty constant.
    for (const auto& [list, count] : lists)
      if (count > 0)
        throw ValueError("Const node '" + name + "' of type " + std::string(dtype_name(dt)) + " holds its " +
                         std::to_string(count) + " values in " + list + ", where " + own_list(code) +
                         " holds the values of that type");
    print_line("empty const: " + name);
    // Tells import_Const to return without adding a node; the returned tensor carries no meaning
    // then.
    empty = true;
    return {};
  }
  for (int64_t d : shape)
    if (d < 0) throw ValueError("constant '" + name + "' has a negative extent " + std::to_string(d));
  Tensor values = is_float ? Tensor::from_vector<double>(fvals, {static_cast<int64_t>(n)})
                           : Tensor::from_vector<int64_t>(ivals, {static_cast<int64_t>(n)});
  // Asked before the fill below allocates, because the size of the list says little about the
  // result: a single value may stand for a shape of [1000, 1000], a million elements.
  ir.budget()->require(shape, dt, "constant '" + name + "'");
  // For shape [2, 3], six values are kept as listed, while one or four values give six copies of
  // the first. The first element exists because n is at least 1 here.
  if (static_cast<int64_t>(n) != shape_size(shape)) {
    const Tensor first = is_float ? Tensor::from_vector<double>({fvals[0]}, {1}) : Tensor::from_vector<int64_t>({ivals[0]}, {1});
    return folds::full(Shape(shape.begin(), shape.end()), first, dt);
  }
  values = kernels::cast(values, dt);
  // With an empty shape a single value stays a one-element array.
  return shape.empty() ? values : values.reshaped(Shape(shape.begin(), shape.end()));
}

void import_Const(Irlift& ir, const NodeDef& node) {
  const std::string name = ir.gen_name(node.name());
  const AttrValue* v = find_attr(node, "value");
  if (!v || v->value_case() != AttrValue::kTensor)
    throw KeyError("value");
  const LiteralTensor& t = v->tensor();
  Tensor array;
  IntList shape;
  DType dt;
  // A constant has two encodings: packed bytes, which win when present, and a typed list that
  // list_constant expands.
  if (!t.tensor_content().empty()) {
    if (t.tensor_shape().dim_size() == 0)
      throw_with_note(AssertionError("tf_shape is None!"),
                      "Const node '" + name + "' packs its value (tensor_content) with a shape of no dimensions, "
                      "a scalar: packed constants are read with a shape of one dimension or more");
    std::tie(array, dt, shape) = Irlift::get_numpy_from_tf_tensor(t);
  } else {
    shape = Irlift::tensor_shape_to_list(t.tensor_shape());
    bool empty = false;
    array = list_constant(ir, t, shape, name, empty);
    if (empty) return;
  }
  array = widened(ir, array, "constant '" + name + "'");
  // Read back after widened, so that the dtype attribute describes the array actually stored and
  // not the one first decoded.
  dt = array.dtype();
  ir.graph()->add_node(name, {{"op", std::string("constant")},
                              {"np_tensor", array},
                              {"shape", shape},
                              {"dtype", dt},
                              {"output_shape", shape}});
}

void import_TFLite_Detection_PostProcess(Irlift& ir, const NodeDef& node) {
  const Attrs at(node);
  // The scales are passed on by position, in the order y, x, w, h.
  const FloatList scales{at.read.get_float("y_scale"), at.read.get_float("x_scale"), at.read.get_float("w_scale"),
                         at.read.get_float("h_scale")};
  // Input 2 must be a constant, since its values are needed now and not just its name.
  const Tensor anchors = ir.get_node_from_graph(node, 2).get_tensor("np_tensor");
  // The anchors constant is left in place: when nothing else reads it, the import's clean-up
  // removes it with the other isolated nodes.
  const IntList boxes_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string boxes = ir.gen_name(node.input(0));
  // The result is kept on ir through set_ssd_boxes; this function itself adds no node under the
  // node's own name.
  ir.set_ssd_boxes(ir.ssd_output(ir, boxes, boxes_shape, "ssd_post_process", anchors, scales));
}

}  // namespace

// Also serves Flatten and Dropout: the target is the node's declared output shape, and a shape
// operand is not consulted. Only the element count has to match.
void import_Reshape(Irlift& ir, const NodeDef& node) {
  const IntList in_shape = ir.get_node_from_graph(node, 0).output_shape();
  const std::string input = ir.gen_name(node.input(0));
  // Multiplies the extents, giving 24 for [2, 3, 4] and 1 for an empty shape. A negative extent
  // gives -1 and a product beyond int64 gives -2; the zero test keeps the overflow check from
  // dividing by zero.
  auto count = [](const IntList& s) {
    int64_t n = 1;
    for (int64_t d : s) {
      if (d < 0) return int64_t{-1};
      if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return int64_t{-2};
      n *= d;
    }
    return n;
  };
  const int64_t a = count(in_shape);
  const IntList shape = Irlift::declared_for_count(node, a);
  const int64_t b = count(shape);
  // The sign test on a is needed because two shapes that both overflow would compare equal at -2.
  // A negative b alone already differs from a valid a.
  if (a != b || a < 0) {
    const std::string message = "Invalid reshape, number of elements in reshape does not match original shape";
    print_line(message);
    // Raises, so the emit below runs only when the counts agree, as for [2, 3, 4] into [6, 4].
    shape_failure(ir, node.name(), {input},
                  message + ": the input " + shape_text(in_shape) + " and the declared output " +
                      Irlift::declared_text(node));
  }
  importer::emit(*ir.graph(), node.name(), {{"op", std::string("reshape")},
                                     {"input", input},
                                     {"shape", shape},
                                     {"output_shape", shape},
                                     {"maintain_format", false}});
}

void register_graph(OpTable& t) {
  // The list type is spelled out because nested braces give the loop nothing to deduce from, and
  // it converts each function to an IrTranslator.
  for (const auto& [op, fn] : std::initializer_list<std::pair<const char*, IrTranslator>>{
      {"DataInput", import_DataInput},
      {"Shape", import_Shape},
      {"Identity", import_Identity},
      {"IdentityN", import_IdentityN},
      {"Flatten", import_Reshape},
      {"Dropout", import_Reshape},
      {"NoOp", import_NoOp},
      {"Reshape", import_Reshape},
      {"Const", import_Const},
      {"TFLite_Detection_PostProcess", import_TFLite_Detection_PostProcess},
  })
    t.add(op, fn);
}

}  // namespace oxa::mmdnn
