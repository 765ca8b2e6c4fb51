// Textlift: construction, dispatch, operand lookup, the shape-check protocol, the binary
// broadcast shape, the unsupported-operation fallback and the relabelling utilities.
#include "oxa/nnef/textlift.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/import/frame.h"
#include "oxa/import/left_out.h"
#include "oxa/nnef/op_table.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::nnef {

// ---------------------------------------------------------------------------------------------
// Values and attributes

Value to_value(const NValue& v) {
  using K = NValue::Kind;
  switch (v.kind) {
    case K::None: return None{};
    case K::Identifier:
    case K::String: return v.text;
    case K::Integer: return v.i;
    case K::Scalar: return v.f;
    case K::Logical: return v.b;
    case K::Tuple:
    case K::Array: break;
  }
  const auto& items = v.items;
  auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
  if (all([](const NValue& x) { return x.kind == K::Integer; })) {
    IntList out;
    for (const auto& x : items) out.push_back(x.i);
    return out;
  }
  if (all([](const NValue& x) { return x.kind == K::Logical; })) {   // (a logical constant's values: 1 and 0)
    IntList out;
    for (const auto& x : items) out.push_back(x.b ? 1 : 0);
    return out;
  }
  if (all([](const NValue& x) { return x.is_number(); })) {
    FloatList out;
    for (const auto& x : items) out.push_back(x.kind == K::Integer ? double(x.i) : x.f);
    return out;
  }
  if (all([](const NValue& x) {
        return x.kind == K::Tuple && x.items.size() == 2 && x.items[0].kind == K::Integer && x.items[1].kind == K::Integer;
      })) {
    IntPairList out;
    for (const auto& x : items) out.emplace_back(x.items[0].i, x.items[1].i);
    return out;
  }
  if (all([](const NValue& x) { return x.kind == K::Identifier || x.kind == K::String; })) {
    StrList out;
    for (const auto& x : items) out.push_back(x.text);
    return out;
  }
  throw ValueError("cannot hold the value " + repr(v) + " in a node attribute");
}

namespace {
NodeData attribute_map(const Operation& op) {
  NodeData d;
  for (const auto& [k, v] : op.attribs) importer::collect_attribute(d, k, to_value(v));
  return d;
}

// The tensor identifiers among arguments (list entries included), in order.
StrList tensor_names(const ArgList& args) {
  StrList names;
  for (const auto& [key, v] : args) {
    if (v.is_identifier()) names.push_back(v.text);
    for (const auto& item : v.items)
      if (item.is_identifier()) names.push_back(item.text);
  }
  return names;
}

}  // namespace

OpAttrs::OpAttrs(const Operation& op, const std::string& node) : data(attribute_map(op)), read(data, node, op.name) {}

IntPairList OpAttrs::pairs(std::string_view key) const {
  if (!read.has(key)) throw KeyError(std::string(key));
  const Value& v = data.at(key);
  if (const auto* p = std::get_if<IntPairList>(&v)) return *p;
  if (const auto* l = std::get_if<IntList>(&v); l && l->empty()) return {};
  throw ValueError(read.describe(key) + " holds a " + value_kind(v) + ", not a list of integer pairs");
}

bool OpAttrs::flag(std::string_view key) const {
  if (!read.has(key)) throw KeyError(std::string(key));
  const Value& v = data.at(key);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  throw ValueError(read.describe(key) + " holds a " + value_kind(v) + ", not a logical");
}

// ---------------------------------------------------------------------------------------------
// Construction and dispatch

Textlift::Textlift(std::string input_model, std::string nnef_format, std::vector<std::shared_ptr<Plugin>> plugins,
                   const std::function<std::string()>& setup_logger)
    : user_ops_(std::move(plugins)) {
  for (const auto& p : user_ops_)
    if (auto path = p->process_graph(input_model)) input_model = std::move(*path);
  std::replace(input_model.begin(), input_model.end(), '\\', '/');
  std::error_code ec;
  if (!std::filesystem::exists(input_model, ec)) throw FileNotFoundError("Could not find input model.");
  try {
    with_weights_ = std::filesystem::is_directory(input_model, ec);
    if (ec) throw ValueError(ec.message());
    if (!with_weights_)
      print_line("WARNING: Importing without weights (specify a directory as input-model to import with weights): "
                 "the document alone gives the model's structure, and its variables get random values. Pass the "
                 "folder that holds graph.nnef and its .dat tensor files to convert the model's weights.");
    document_ = load_graph(input_model);
    infer_shapes(document_);
  } catch (const SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    ValueError failed("failed to open " + input_model + ": " + e.what());
    // What the reader found out beside its message (that the file did open) goes on as it was.
    if (const auto* error = dynamic_cast<const Error*>(&e))
      for (auto& note : error->notes()) failed.add_note(std::move(note));
    throw failed;
  }
  budget_ = std::make_shared<ValueBudget>(document_.model_bytes);
  // The graph's nodes are charged before it is built (the document's own statements were
  // counted before it was parsed, load_graph).
  int64_t operands = 0;
  for (const auto& op : document_.operations)
    for (const auto& [k, v] : op.inputs) operands += v.is_list() ? static_cast<int64_t>(v.items.size()) : 1;
  budget_->require_nodes(static_cast<int64_t>(document_.operations.size()), operands);
  graph_ = std::make_shared<Graph>();
  // Every node of the graph is charged, those that translators and the layout steps add beyond
  // the document's own too.
  graph_->charge_nodes_to(budget_);
  nnef_format_ = std::move(nnef_format);
  for (const auto& name : document_.tensor_order) names_.reserve(name);
  for (const auto& op : document_.operations) {
    std::set<std::string> read;
    for (const auto& [k, v] : op.inputs) {
      if (v.is_identifier()) read.insert(v.text);
      for (const auto& item : v.items)
        if (item.is_identifier()) read.insert(item.text);
    }
    for (const auto& name : read) ++readers_[name];
  }
  log_path_ = setup_logger ? setup_logger() : std::string();
}

Textlift::Result Textlift::create_nodes() {
  importer::Recording recording;  // the driver's, when it runs the import
  for (const auto& op : document_.operations) dispatch(op);
  convert_operations();
  input_labels_ = document_.inputs;
  output_labels_ = document_.outputs;
  print_line("Model imported successfully");
  importer::report_left_out(recording.record());
  return {graph_, *input_labels_, *output_labels_};
}

void Textlift::dispatch(const Operation& op) {
  importer::DispatchSteps steps;
  steps.plugin = [&] {
    for (const auto& p : user_ops_)
      if (p->translate(op)) return true;
    return false;
  };
  // An operation reading a stand-in that no output needs is needed by none either: it is left out
  // with its results (its operand keeps the shape of the stand-in's input, not the one the
  // document infers, which the operation would be checked against).
  if (const Translator* t = register_all().find(op.name))
    steps.translator = [&, t] {
      const StrList read = tensor_names(op.inputs);
      const auto dangling = std::find_if(read.begin(), read.end(), [&](const std::string& n) { return dangling_.count(n) > 0; });
      if (dangling == read.end()) return (*t)(*this, op);
      const StrList results = tensor_names(op.outputs);
      importer::leave_out({op.name, results.empty() ? std::string() : results[0],
                           "it reads '" + *dangling + "', the result of an operation that was not imported, and no "
                           "output needs it"},
                          results);
    };
  steps.unknown = [&] { import_unknown(op); };
  steps.node_name = [&]() -> std::string {
    StrList results = tensor_names(op.outputs);
    return results.empty() ? "" : results[0];
  };
  // An operation that reads what an operation left out is left out too (with a record installed).
  steps.inputs = [&] { return tensor_names(op.inputs); };
  steps.outputs = [&] { return tensor_names(op.outputs); };
  importer::dispatch(op.name, steps);
}

// ---------------------------------------------------------------------------------------------
// Operands

const NValue& Textlift::operand(const Operation& op, std::string_view param) {
  const NValue* v = find_arg(op.inputs, param);
  if (!v) throw KeyError(std::string(param));
  return *v;
}

const std::string& Textlift::operand_name(const Operation& op, std::string_view param) {
  const NValue& v = operand(op, param);
  if (!v.is_identifier())
    throw TypeError("operand '" + std::string(param) + "' of " + op.name + " is the literal " + repr(v) + ", not a tensor");
  return v.text;
}

const std::string& Textlift::result_name(const Operation& op, std::string_view name) {
  const NValue* v = find_arg(op.outputs, name);
  if (!v) throw KeyError(std::string(name));
  if (!v->is_identifier()) throw TypeError("result '" + std::string(name) + "' of " + op.name + " is a list");
  return v->text;
}

StrList Textlift::result_names(const Operation& op, std::string_view name) {
  const NValue* v = find_arg(op.outputs, name);
  if (!v) throw KeyError(std::string(name));
  if (v->is_identifier()) return {v->text};
  StrList out;
  for (const auto& item : v->items) out.push_back(item.text);
  return out;
}

namespace {
// An integer literal takes the type of the data it meets: int32 beside integer tensors, else a
// real number (the reader accepts `mul(x, 2)` for real x).
Tensor literal_tensor(const NValue& v, bool integer_data) {
  switch (v.kind) {
    case NValue::Kind::Integer:
      if (!integer_data) return Tensor::from_vector<double>({double(v.i)}, {1});
      if (v.i < INT32_MIN || v.i > INT32_MAX) throw ValueError("the integer literal " + repr(v) + " does not fit 32 bits");
      return Tensor::from_vector<int32_t>({static_cast<int32_t>(v.i)}, {1});
    case NValue::Kind::Scalar: return Tensor::from_vector<double>({v.f}, {1});
    case NValue::Kind::Logical: return Tensor::from_vector<bool>({v.b}, {1});
    default: throw TypeError("the literal " + repr(v) + " is not a number or a logical value");
  }
}
}  // namespace

std::string Textlift::operand_or_literal(const Operation& op, std::string_view param, const std::string& literal_name) {
  const NValue& v = operand(op, param);
  if (v.is_identifier()) return v.text;
  bool integer_data = false;
  for (const auto& name : tensor_names(op.outputs))
    if (auto it = document_.tensors.find(name); it != document_.tensors.end()) integer_data = it->second.dtype == "integer";
  Tensor t = literal_tensor(v, integer_data);
  const DType dt = t.dtype() == DType::Float64 ? DType::Float32 : t.dtype();
  const std::string name = fresh_name(literal_name);
  importer::emit(*graph_, name,
                 NodeData{{"op", std::string("constant")},
                          {"shape", IntList{1}},
                          {"output_shape", IntList{1}},
                          {"np_tensor", std::move(t)},
                          {"np_dtype", dt}},
                 {});
  return name;
}

void Textlift::cannot_convert(const Operation& op, const std::string& node, const std::string& why) {
  throw ValueError(op.name + " '" + node + "' cannot be converted: " + why);
}

int64_t Textlift::readers(const std::string& name) const {
  auto it = readers_.find(name);
  return it == readers_.end() ? 0 : it->second;
}

bool Textlift::feeds_output(const std::string& name) {
  if (!feeding_) {
    feeding_.emplace(document_.outputs.begin(), document_.outputs.end());
    for (auto op = document_.operations.rbegin(); op != document_.operations.rend(); ++op) {
      const StrList results = tensor_names(op->outputs);
      if (std::none_of(results.begin(), results.end(), [&](const std::string& r) { return feeding_->count(r) > 0; })) continue;
      for (const auto& in : tensor_names(op->inputs)) feeding_->insert(in);
    }
  }
  return feeding_->count(name) > 0;
}

bool Textlift::is_output(const std::string& name) const {
  return std::find(document_.outputs.begin(), document_.outputs.end(), name) != document_.outputs.end();
}

// ---------------------------------------------------------------------------------------------
// Shape checks

void Textlift::shape_failure(const std::string& node, const StrList& operands, const std::string& message) {
  graph_->add_node(node);
  for (const auto& o : operands)
    if (graph_->has_node(o)) graph_->add_edge(o, node);
  throw ShapePropagationError(node, graph_, message);
}

IntList Textlift::define_elementwise_binary_output_shape(const NodeData& x, const NodeData& y) {
  const IntList& xs = x.output_shape();
  const IntList& ys = y.output_shape();
  auto out = broadcast_shape(xs, ys);
  if (!out)
    throw AssertionError("Binary operands could not be broadcast together with shapes " + value_repr(Value(xs)) +
                         ", " + value_repr(Value(ys)));
  return *out;
}

IntList Textlift::calc_binary_output(const std::string& node_name, const NodeData& x, const NodeData& y,
                                     const std::string& x_name, const std::string& y_name) {
  try {
    return define_elementwise_binary_output_shape(x, y);
  } catch (const AssertionError& e) {
    shape_failure(node_name, {x_name, y_name}, e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Unsupported operations

namespace {
std::string map_text(const ArgList& args) {
  std::string s = "{";
  for (std::size_t k = 0; k < args.size(); ++k) s += (k ? ", " : "") + ("'" + args[k].first + "': ") + repr(args[k].second);
  return s + "}";
}
}  // namespace

// The operation is logged. One that reads a tensor `input` and has a single result `output` gets a
// stand-in: a "reshape" of its input to the result's inferred shape, which keeps the graph connected (for
// plug-ins to replace), recorded as left out so that an output computed from it is refused. Any
// other gets no node: the dispatch records it, with its results, as left out, and the operations
// reading them are left out too.
void Textlift::import_unknown(const Operation& op) {
  const StrList results = tensor_names(op.outputs);
  const std::string node_name = results.empty() ? std::string() : results[0];
  Logger& log = logger();
  log.log(LogLevel::Info, "Unsupported operation: " + op.name);
  log.log(LogLevel::Info, "Generating log for unsupported node: " + node_name + ". Log is located at " + log_path_);
  log.log(LogLevel::Warning, "Attempting to add unsupported node to graph");
  log.log(LogLevel::Info, "Node name: " + node_name);
  log.log(LogLevel::Info, "Operation type: " + op.name);
  log.log(LogLevel::Info, "Input(s): " + map_text(op.inputs));
  log.log(LogLevel::Info, "Attributes: \n" + map_text(op.attribs) + "\n");
  const NValue* input = find_arg(op.inputs, "input");
  const NValue* output = find_arg(op.outputs, "output");
  if (!input || !input->is_identifier() || !output || !output->is_identifier() || results.size() != 1 ||
      !graph_->has_node(input->text)) {
    print_line("WARNING: Unsupported operation " + op.name + " at node " + node_name + " is not imported");
    return;
  }
  print_line("WARNING: Unsupported operation " + op.name + " at node " + node_name +
             " is imported as a reshape of its input");
  const std::string& input_name = input->text;
  // When an output depends on it, the stand-in has the shape the document infers for the result:
  // the readers after it are imported with their own shapes, and the one error the conversion
  // ends in is about the unimported operator. One no output needs keeps its input's shape, so
  // that the file stays valid.
  IntList shape = graph_->node(input_name).output_shape();
  if (!feeds_output(node_name))
    dangling_.insert(node_name);
  else if (auto it = document_.tensors.find(node_name); it != document_.tensors.end() && it->second.shape)
    shape.assign(it->second.shape->begin(), it->second.shape->end());
  importer::emit(*graph_, node_name,
                 NodeData{{"op", std::string("reshape")}, {"input", input_name}, {"shape", shape}, {"output_shape", shape}},
                 {input_name});
  importer::leave_out({op.name, node_name, ""}, {});  // its result has a node: its readers are imported
}

// ---------------------------------------------------------------------------------------------
// Relabelling and the transpose in front of a reshape

namespace {
// Renames the nodes of `mapping` in one step through the rewriter (as Graph::relabel: each moves
// to the end of the node order; a name that is no node is passed over), their readers'
// references following.
void rename_all(importer::CleanupScope& scope, const std::vector<std::pair<std::string, std::string>>& mapping) {
  Rewriter rw = scope.rewriter();
  for (const auto& [from, to] : mapping) rw.rename(from, to);
  rw.commit();
}
}  // namespace

std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::pair<std::string, std::string>>>
Textlift::relabel_input_output() {
  // The document's lists keep the old names.
  importer::CleanupScope scope(*graph_, document_.outputs);
  std::vector<std::pair<std::string, std::string>> in, out;
  for (std::size_t k = 0; k < document_.inputs.size(); ++k)
    in.emplace_back(document_.inputs[k], document_.inputs.size() == 1 ? "input" : "input" + std::to_string(k + 1));
  if (!in.empty()) rename_all(scope, in);
  for (std::size_t k = 0; k < document_.outputs.size(); ++k) {
    out.emplace_back(document_.outputs[k], document_.outputs.size() == 1 ? "output" : "output" + std::to_string(k + 1));
    if (document_.outputs.size() > 1) print_line("Output node '" + out.back().first + "' relabelled to '" + out.back().second + "'");
  }
  if (!out.empty()) rename_all(scope, out);
  return {in, out};
}

}  // namespace oxa::nnef
