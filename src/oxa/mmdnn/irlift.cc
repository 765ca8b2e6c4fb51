#include "oxa/mmdnn/irlift.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/folds.h"
#include "oxa/core/kernels.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/left_out.h"
#include "oxa/import/model_file.h"
#include "oxa/mmdnn/ir_access.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/steps.h"

namespace oxa::mmdnn {

namespace {

// On-demand imports nest as deep as a chain of producers listed after their consumers; deeper
// chains are refused rather than exhausting the stack.
constexpr int kMaxNesting = 1000;

constexpr std::string_view kVariableMessage =
    "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
    "variables to constants";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits "n:k" into n and k (k empty when there is no colon).
std::pair<std::string, std::string> split_output(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// Whether `k` names an output after the first ("1", "2", …).
bool later_output(const std::string& k) {
  if (k.empty() || k.size() > 9) return false;
  if (!std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoll(k) >= 1;
}

std::string py_list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "[";
  for (int i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items.Get(i) + "'";
  return out + "]";
}

std::string attr_text(const NodeDef& node) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.attr()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) out += k + " { " + node.attr().at(k).ShortDebugString() + " }\n";
  return out;
}

DType ir_dtype(int code) {
  switch (code) {
    case DT_INT8: return DType::Int8;
    case DT_INT16: return DType::Int16;
    case DT_INT32: return DType::Int32;
    case DT_INT64: return DType::Int64;
    case DT_UINT8: return DType::UInt8;
    case DT_UINT16: return DType::UInt16;
    case DT_UINT32: return DType::UInt32;
    case DT_UINT64: return DType::UInt64;
    case DT_FLOAT16: return DType::Float16;
    case DT_FLOAT32: return DType::Float32;
    case DT_FLOAT64: return DType::Float64;
    case DT_COMPLEX64: return DType::Complex64;
    case DT_COMPLEX128: return DType::Complex128;
    case DT_BOOL: return DType::Bool;
    default: throw ValueError("Type " + std::to_string(code) + " is not currently supported");
  }
}

}  // namespace

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// The nodes of a serialised GraphDef and the references they name, counted from the wire format
// without parsing a message (as far as the bytes read as one): parsing costs memory per node and
// per reference before the graph's budget can be asked.
struct GraphCount {
  int64_t nodes = 0, references = 0;
};

GraphCount count_graph(const void* data, std::size_t size) {
  using google::protobuf::io::CodedInputStream;
  using google::protobuf::internal::WireFormatLite;
  CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(size));
  const auto delimited = [](uint32_t tag, int number) {
    return WireFormatLite::GetTagFieldNumber(tag) == number &&
           WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  };
  GraphCount count;
  // GraphDef.node (1); a node's input (3)
  while (const uint32_t tag = in.ReadTag()) {
    uint32_t length = 0;
    if (!delimited(tag, 1)) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    if (!in.ReadVarint32(&length)) break;
    ++count.nodes;
    const auto limit = in.PushLimit(static_cast<int>(length));
    while (const uint32_t field = in.ReadTag()) {
      if (delimited(field, 3)) ++count.references;
      if (!WireFormatLite::SkipField(&in, field)) break;
    }
    in.PopLimit(limit);
  }
  return count;
}

}  // namespace

int64_t weight_bytes(const WeightMap& weights) {
  // (an array the weight file refers to from several layers counts once)
  HeldBytes held;
  for (const auto& [layer, w] : weights)
    for (const auto& [key, t] : w) held.add(t);
  return held.total();
}

std::shared_ptr<GraphDef> parse_graph(const void* data, std::size_t size, int64_t weight_bytes) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ValueError("The input is not a valid MMdnn IR graph: the GraphDef message could not be parsed");
  // The graph's nodes are charged before the message that holds them is parsed (Irlift charges
  // its own budget the same again).
  const GraphCount count = count_graph(data, size);
  ValueBudget(static_cast<int64_t>(size) + weight_bytes).require_nodes(count.nodes, count.references);
  auto g = std::make_shared<GraphDef>();
  if (!g->ParseFromArray(data, static_cast<int>(size)))
    throw ValueError("The input is not a valid MMdnn IR graph: the GraphDef message could not be parsed");
  return g;
}

std::shared_ptr<GraphDef> read_graph_file(const std::string& path, int64_t weight_bytes) {
  auto bytes = importer::read_model_file(path);
  return parse_graph(bytes->data(), bytes->size(), weight_bytes);
}

std::string serialize_node(const NodeDef& node) { return node.SerializeAsString(); }

std::shared_ptr<NodeDef> parse_node(const void* data, std::size_t size) {
  auto n = std::make_shared<NodeDef>();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) || !n->ParseFromArray(data, static_cast<int>(size)))
    throw ValueError("not a valid MMdnn IR node");
  return n;
}

// ---- Attribute readers --------------------------------------------------------------------------

const AttrValue* find_attr(const NodeDef& node, std::string_view key) {
  auto it = node.attr().find(std::string(key));
  return it == node.attr().end() ? nullptr : &it->second;
}


namespace {
Value attr_value(const AttrValue& a) {
  switch (a.value_case()) {
    case AttrValue::kI: return a.i();
    case AttrValue::kF: return static_cast<double>(a.f());
    case AttrValue::kB: return a.b();
    case AttrValue::kS: return a.s();
    case AttrValue::kType: return static_cast<int64_t>(a.type());
    case AttrValue::kList: {
      const auto& l = a.list();
      if (l.f_size() > 0) return FloatList(l.f().begin(), l.f().end());
      if (l.s_size() > 0) return StrList(l.s().begin(), l.s().end());
      if (l.b_size() > 0) return IntList(l.b().begin(), l.b().end());
      return IntList(l.i().begin(), l.i().end());
    }
    default: return None{};
  }
}
}  // namespace

Attrs::Attrs(const NodeDef& node) : read(data, node.name(), node.op()) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.attr()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    Value v = attr_value(node.attr().at(k));
    if (!std::holds_alternative<None>(v)) importer::collect_attribute(data, k, std::move(v));
  }
}

std::vector<int> operand_positions(const NodeDef& node) {
  std::vector<int> at;
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i).empty() || node.input(i)[0] != '^') at.push_back(i);
  return at;
}

void refuse_attribute_form(const NodeDef& node, int index, std::initializer_list<std::string_view> attrs) {
  const int operands = static_cast<int>(operand_positions(node).size());
  if (operands > index) return;
  std::string given;
  for (std::string_view a : attrs)
    if (find_attr(node, a)) given += (given.empty() ? "'" : ", '") + std::string(a) + "'";
  if (given.empty()) return;
  throw ValueError(node.op() + " node '" + node.name() + "' gives " + given + " as attributes, with " +
                   std::to_string(operands) + " operand" + (operands == 1 ? "" : "s") +
                   ": that form is not converted (the importer reads these values from a constant operand " +
                   "at input " + std::to_string(index) + ")");
}

Tensor widened(Irlift& ir, const Tensor& t, const std::string& what) {
  if (t.dtype() != DType::Float16) return t;
  ir.budget()->require(IntList(t.shape().begin(), t.shape().end()), DType::Float32, what);
  return kernels::cast(t, DType::Float32);
}

void shape_failure(Irlift& ir, const std::string& node, const std::vector<std::string>& inputs,
                   const std::string& reason) {
  ir.graph()->add_node(node);
  for (const auto& i : inputs)
    if (ir.graph()->has_node(i)) ir.graph()->add_edge(i, node);
  throw ShapePropagationError(node, ir.graph(), reason);
}

// ---- The importer ------------------------------------------------------------------------------

Irlift::Irlift(const std::string& prefix) : graph_(std::make_shared<Graph>()) {
  // The graph is parsed after the weights are read: its nodes are charged to a budget that counts
  // them (parse_graph).
  const auto bytes = importer::read_model_file(prefix + ".pb");
  try {
    weights_ = read_weight_file(prefix + ".npy");
    weight_file_ = true;
  } catch (const FileNotFoundError&) {
    weights_.clear();
  }
  ir_graph_ = parse_graph(bytes->data(), bytes->size(), weight_bytes(weights_));
  install_defaults();
}

Irlift::Irlift(std::shared_ptr<GraphDef> graph, WeightMap w, bool from_file)
    : weights_(std::move(w)), weight_file_(from_file || !weights_.empty()), graph_(std::make_shared<Graph>()),
      ir_graph_(std::move(graph)) {
  if (!ir_graph_) throw ValueError("no MMdnn IR graph given");
  install_defaults();
}

Irlift::~Irlift() = default;

void Irlift::install_defaults() {
  // The model is the graph message and the weights; its nodes are charged before the graph is
  // built, as the ONNX and NNEF importers charge theirs.
  budget_ = std::make_shared<ValueBudget>(static_cast<int64_t>(ir_graph_->ByteSizeLong()) + weight_bytes(weights_));
  int64_t references = 0;
  for (const auto& n : ir_graph_->node()) references += n.input_size();
  budget_->require_nodes(ir_graph_->node_size(), references);
  // Every node of the graph is charged, those that translators add beyond the model's own too.
  graph_->charge_nodes_to(budget_);
  // Names the translators make up must not meet a name of the IR graph.
  const auto& nodes = ir_graph_->node();
  const auto key_at = [&](std::size_t p) -> std::string_view { return nodes.Get(static_cast<int>(p)).name(); };
  for (int p = 0; p < nodes.size(); ++p) {
    names_.reserve(nodes.Get(p).name());
    const std::size_t h = KeyPositions::hash(nodes.Get(p).name());
    if (ir_index_.find(nodes.Get(p).name(), h, key_at) == KeyPositions::npos)
      ir_index_.push(static_cast<std::size_t>(p) + 1, h, key_at);
  }
  reserve_read_names();
  ssd_output = gen_ssd_output;
  gru_split = split_gru_blob;
}

void Irlift::reserve_read_names() {
  for (const auto& n : ir_graph_->node())
    if (ends_with(n.name(), node_name_read_))
      names_.reserve(std::string_view(n.name()).substr(0, n.name().size() - node_name_read_.size()));
}

void Irlift::set_node_name_read(std::string suffix) {
  node_name_read_ = std::move(suffix);
  reserve_read_names();
}

const NodeDef* Irlift::find_ir_node(std::string_view name) const {
  const auto& nodes = ir_graph_->node();
  const std::size_t p =
      ir_index_.find(name, [&](std::size_t q) -> std::string_view { return nodes.Get(static_cast<int>(q)).name(); });
  return p == KeyPositions::npos ? nullptr : &nodes.Get(static_cast<int>(p));
}

bool Irlift::read_as_operand(std::string_view ref) const {
  if (!operand_refs_) {
    operand_refs_ = std::make_unique<std::unordered_set<std::string_view>>();
    for (const auto& n : ir_graph_->node())
      if (!n.op().empty() && n.op() != "NoOp")
        for (const auto& r : n.input()) operand_refs_->insert(r);
  }
  return operand_refs_->count(ref) > 0;
}

namespace {

// What a clean-up step reads: the graph, read-only, with the rewriters to change it through
// (importer::CleanupScope over the graph outputs found so far), and the graph inputs.
struct Cleanup : importer::CleanupScope {
  Cleanup(Irlift& ir, StrList& outputs, StrList kept = {})
      : importer::CleanupScope(*ir.graph(), outputs),
        inputs(ir.input_nodes().begin(), ir.input_nodes().end()),
        kept(kept.begin(), kept.end()) {}
  const std::unordered_set<std::string> inputs;
  // Nodes without edges that stay beside the inputs: results that nothing consumes.
  const std::unordered_set<std::string> kept;
};

// Nodes left without edges go, except the graph's inputs (the model keeps its declared inputs)
// and the results kept.
void drop_isolated_nodes(Cleanup& ctx) {
  Rewriter rw = ctx.rewriter();
  for (auto& n : ctx.graph.isolates())
    if (!ctx.inputs.count(n) && !ctx.kept.count(n)) rw.erase(n);
  rw.commit();
  steps::fired_if(rw.changed(), steps::step("mmdnn:drop_isolated_nodes"));
}

// Each graph output (ctx.outputs) that is an identity alias gives way. The first alias of a node
// has that node take the output's name; an alias of a graph input, of another graph output or of
// a node an earlier alias renamed already (two aliases of one producer, a forked chain of them)
// becomes a copy of it (a reshape to its own shape), and the node keeps its name.
// Whether `node` stands for an operator the import left out: the record of what was left out names
// it, so it keeps its name.
bool stand_in(const std::string& node) {
  const Unimported* record = importer::recording();
  return record && std::any_of(record->operators().begin(), record->operators().end(),
                               [&](const LeftOut& op) { return op.node == node; });
}

void settle_output_aliases(Cleanup& ctx) {
  const Graph& g = ctx.graph;
  Rewriter rw = ctx.rewriter();
  std::unordered_set<std::string> renamed;
  for (const auto& n : ctx.outputs) {
    const NodeData& d = g.node(n);
    const Value* op = d.find("op");
    if (!op || !std::holds_alternative<std::string>(*op) || std::get<std::string>(*op) != "idn") continue;
    steps::Try<"mmdnn:settle_output_aliases"> t;
    const std::string producer = d.get_str("x");
    if (!t.require("producer_known", g.has_node(producer))) continue;
    if (ctx.inputs.count(producer) || rw.is_graph_output(producer) || renamed.count(producer) || stand_in(producer)) {
      const IntList shape = d.output_shape();
      rw.set_attr(n, "input", producer);
      rw.change_op(n, "reshape");
      rw.erase_attr(n, "x");
      rw.set_attr(n, "shape", shape);
      rw.set_attr(n, "maintain_format", false);
    } else {
      rw.fuse_into(producer, n, false);
      renamed.insert(producer);
    }
    t.fired();
  }
  rw.commit();
}

// The clean-up, in the order the import runs it: create_nodes drops the isolated nodes once every
// IR node is translated, get_output_nodes settles the outputs it finds.
constexpr std::array<importer::CleanupStep<Cleanup>, 2> kSteps{{
    {"drop_isolated_nodes", drop_isolated_nodes},
    {"settle_output_aliases", settle_output_aliases},
}};
static_assert(steps::lists_table(kSteps, "mmdnn"), "the clean-up's steps are the named steps of rewrite/steps.h");

}  // namespace

Irlift::Result Irlift::create_nodes() {
  importer::Recording recording;  // the driver's, when it runs the import
  for (const auto& node : ir_graph_->node())
    if (!node.op().empty()) translate(node);
  // The outputs are found afterwards among the nodes that stay (get_output_nodes), so none is
  // known yet; the removal does not consult them. A result the IR computes from other nodes that
  // nothing consumes stays, also when the import folded it to a constant without edges (a Shape,
  // a Fill): it is an output.
  StrList no_outputs_yet, kept;
  for (const auto& c : unconsumed()) {
    if (!graph_->has_node(c) || graph_->in_degree(c) > 0 || graph_->out_degree(c) > 0) continue;
    const NodeDef* made_by = find_ir_node(c);
    if (made_by && !operand_positions(*made_by).empty()) kept.push_back(c);
  }
  Cleanup ctx(*this, no_outputs_yet, std::move(kept));
  importer::step_row(kSteps, "drop_isolated_nodes").run(ctx);
  output_nodes_ = get_output_nodes();
  print_line("Model imported successfully");
  importer::report_left_out(recording.record());
  return {graph_, input_nodes_, output_nodes_};
}

StrList Irlift::unconsumed() const {
  const auto& nodes = ir_graph_->node();
  // How often each IR node is consumed, by the position of the first node of its name: a name
  // consumed k times is no candidate at its first k nodes.
  std::vector<int64_t> consumed(static_cast<std::size_t>(nodes.size()), 0);
  const auto key_at = [&](std::size_t p) -> std::string_view { return nodes.Get(static_cast<int>(p)).name(); };
  const auto position = [&](std::string_view name) { return ir_index_.find(name, key_at); };
  for (const auto& n : nodes) {
    // A NoOp reads no value, and a control input ("^n") only orders the nodes: neither consumes
    // the result it names.
    if (n.op().empty() || n.op() == "NoOp") continue;
    for (const auto& r : n.input()) {
      if (!r.empty() && r[0] == '^') continue;
      // A reference to any output of a node ("n", "n:k", "n/read") consumes that node, also where
      // the node is an alias of another.
      std::string_view name = r;
      if (auto it = node_alias_.find(name); it != node_alias_.end()) name = it->second;
      name = name.substr(0, name.find(':'));
      std::size_t p = position(name);
      if (p == KeyPositions::npos && ends_with(name, node_name_read_))
        p = position(name.substr(0, name.size() - node_name_read_.size()));
      if (p != KeyPositions::npos) ++consumed[p];
    }
  }
  StrList candidates;
  for (const auto& n : nodes) {
    if (n.op().empty()) continue;
    int64_t& left = consumed[position(n.name())];
    if (left > 0) {
      --left;
      continue;
    }
    candidates.push_back(n.name());
  }
  return candidates;
}

StrList Irlift::get_output_nodes() {
  const StrList candidates = unconsumed();
  StrList result;
  const std::unordered_set<std::string_view> inputs(input_nodes_.begin(), input_nodes_.end());
  for (std::string c : candidates) {
    // A variable read that nothing reads ("w/read") is w's result under w's name; of a graph input,
    // an alias of it under its own name (which settle_output_aliases makes a copy of the input).
    if (!graph_->has_node(c) && ends_with(c, node_name_read_)) {
      std::string base = c.substr(0, c.size() - node_name_read_.size());
      if (inputs.count(base) && graph_->has_node(base))
        importer::emit(*graph_, c,
                       {{"op", std::string("idn")}, {"x", base}, {"output_shape", graph_->node(base).output_shape()}});
      else
        c = std::move(base);
    }
    // A graph input that feeds nothing is kept as an input, not reported as an output.
    const bool idle_input = inputs.count(c) && graph_->has_node(c) && graph_->out_degree(c) == 0;
    if (graph_->has_node(c) && !idle_input) result.push_back(c);
  }
  for (const auto& c : candidates) {
    if (c != "TFLite_Detection_PostProcess") continue;
    const NodeDef* det = find_ir_node(c);
    result = {gen_name(get_dnn_node_input(*det, 1)),
              ssd_boxes_.empty() ? std::string("ssd_post_process_corner_concat") : ssd_boxes_};
    break;
  }
  Cleanup ctx(*this, result);
  importer::step_row(kSteps, "settle_output_aliases").run(ctx);
  return result;
}

void Irlift::translate(const NodeDef& node) {
  const std::string& name = node.name();
  if (translated_.count(name)) return;
  if (in_progress_.count(name))
    throw ValueError("the IR graph has a cycle through node '" + name + "' (" + node.op() + ")");
  if (depth_ >= kMaxNesting)
    throw ValueError("producers listed after their consumers nest deeper than " + std::to_string(kMaxNesting) +
                     " at node '" + name + "'");
  in_progress_.insert(name);
  ++depth_;
  struct Leave {
    Irlift& ir;
    const std::string& name;
    ~Leave() {
      ir.in_progress_.erase(name);
      --ir.depth_;
    }
  } leave{*this, name};
  const IrTranslator fn = find_translator(node.op());
  importer::DispatchSteps steps;
  steps.plugin = [&] { return translator_override && translator_override(node); };
  if (fn)
    steps.translator = [&] {
      fn(*this, node);
      check_declared_shapes(node);
    };
  steps.unknown = [&] { import_unknown(node); };
  steps.node_name = [&] { return name; };
  importer::dispatch(node.op(), steps);
  translated_.insert(name);
}

IrTranslator Irlift::find_translator(std::string_view op) {
  const IrTranslator* fn = register_all().find(op);
  return fn ? *fn : nullptr;
}

std::vector<std::string> Irlift::translator_names() {
  std::vector<std::string> out;
  for (const auto& row : register_all().rows()) out.push_back(row.first);
  return out;
}

void Irlift::check_declared_shapes(const NodeDef& node) {
  const AttrValue* a = find_attr(node, "_output_shapes");
  if (!a || !a->has_list()) return;
  std::string base = node.name();
  if (ends_with(base, node_name_read_)) base.resize(base.size() - node_name_read_.size());
  for (int i = 0; i < a->list().shape_size(); ++i) {
    const TensorShape& declared = a->list().shape(i);
    if (declared.unknown_rank()) continue;
    // Output i of a node with a node per output (split, unpack) is "name:i".
    const NodeData* made = graph_->find(i == 0 ? base : base + ":" + std::to_string(i));
    const Value* s = made ? made->find("output_shape") : nullptr;
    if (!s || !std::holds_alternative<IntList>(*s)) continue;
    const IntList& computed = std::get<IntList>(*s);
    if (fits_declared(node, i, computed)) continue;
    throw ValueError(node.op() + " node '" + node.name() + "' declares the output " +
                     (i == 0 ? "" : std::to_string(i) + " ") + declared_text(node, i) +
                     " where its operands give " + shape_text(computed) +
                     ": a layer of another shape than the model's is not converted");
  }
}

void Irlift::import_unknown(const NodeDef& node) {
  Logger& log = logger();
  log.log(LogLevel::Info, "Unsupported operation: " + node.op());
  log.log(LogLevel::Info, "Generating log for unsupported node: " + node.name() + ". Log is located at " + log_path_);
  log.log(LogLevel::Warning, "Attempting to add unsupported node to graph");
  log.log(LogLevel::Info, "Node name: " + node.name());
  log.log(LogLevel::Info, "Operation type: " + node.op());
  log.log(LogLevel::Info, "Input(s): " + py_list(node.input()));
  log.log(LogLevel::Info, "Attributes: \n" + attr_text(node) + "\n");
  if (node.op() == "VariableV2") {
    print_line(kVariableMessage);
    // The exit's code is all its text: the reason goes with it too, for a caller whose standard
    // output went elsewhere.
    SystemExit exit(-1);
    exit.add_note(std::string(kVariableMessage));
    throw exit;
  }
  // The stand-in takes the shape the IR declares for the operation when it declares one, so that
  // its consumers import and the conversion ends in the one error for what was not imported,
  // rather than in a shape check of a consumer that met the input's shape.
  if (node.input_size() > 0) {
    const NodeData& producer = get_node_from_graph(node, 0);
    const Value* s = producer.find("output_shape");
    IntList shape = s && std::holds_alternative<IntList>(*s) ? std::get<IntList>(*s) : IntList{};
    if (std::optional<IntList> declared = declared_output_shape(node, 0)) shape = std::move(*declared);
    const std::string in = gen_name(node.input(0));
    graph_->add_node(node.name(), {{"op", std::string("reshape")}, {"input", in}, {"shape", shape}, {"output_shape", shape}});
    graph_->add_edge(in, node.name());
  } else {
    const IntList shape = declared_output_shape(node, 0).value_or(IntList{1});
    graph_->add_node(node.name(), {{"shape", shape}, {"output_shape", shape}, {"op", std::string("reshape")}});
  }
}

// ---- Names ------------------------------------------------------------------------------------

std::string Irlift::gen_name(std::string_view ref) const {
  std::string name(ref);
  if (auto it = node_alias_.find(name); it != node_alias_.end()) name = it->second;
  std::string k;
  std::tie(name, k) = spelt_node(name);
  // A later output of a node that has a node per output (split, unpack, an alias of IdentityN) is
  // that node.
  if (later_output(k) && graph_->has_node(name + ":" + k)) name += ":" + k;
  if (const NodeData* d = graph_->find(name)) {
    const Value* op = d->find("op");
    const Value* x = d->find("x");
    if (op && std::holds_alternative<std::string>(*op) && std::get<std::string>(*op) == "idn" && x &&
        std::holds_alternative<std::string>(*x))
      return std::get<std::string>(*x);
  }
  return name;
}

std::pair<std::string, std::string> Irlift::spelt_node(std::string_view ref) const {
  auto [name, k] = split_output(ref);
  if (ends_with(name, node_name_read_)) name.resize(name.size() - node_name_read_.size());
  if (!name.empty() && name[0] == '^') name.erase(std::remove(name.begin(), name.end(), '^'), name.end());
  return {std::move(name), std::move(k)};
}

NodeData& Irlift::get_node_by_name(std::string_view node_name) {
  std::string name(node_name);
  if (ends_with(name, node_name_read_)) name.resize(name.size() - node_name_read_.size());
  if (auto it = node_alias_.find(name); it != node_alias_.end()) name = it->second;
  NodeData* d = graph_->find(name);
  if (!d) throw AssertionError("Graph doesn't contain required node: " + name);
  return *d;
}

NodeData& Irlift::get_node_from_graph(const NodeDef& node, int64_t idx) {
  // References, not structured bindings: clang 14 (the fuzz build) cannot capture those.
  auto split = split_output(get_dnn_node_input(node, idx));
  std::string& ref = split.first;
  const std::string& k = split.second;
  if (ends_with(ref, node_name_read_)) ref.resize(ref.size() - node_name_read_.size());
  auto lookup = [&]() -> NodeData& {
    if (later_output(k))
      if (NodeData* d = graph_->find(ref + ":" + k)) return *d;
    return get_node_by_name(ref);
  };
  NodeData* found = nullptr;
  try {
    found = &lookup();
  } catch (const AssertionError&) {
    if (const NodeDef* producer = find_ir_node(ref); producer && !producer->op().empty()) translate(*producer);
    found = &lookup();
  }
  const Value* op = found->find("op");
  if (op && std::holds_alternative<std::string>(*op) && std::get<std::string>(*op) == "idn")
    return get_node_by_name(found->get_str("x"));
  return *found;
}

const std::string& Irlift::get_dnn_node_input(const NodeDef& node, int64_t idx) {
  if (idx < 0 || idx >= node.input_size())
    throw AssertionError("Bad index for accessing dnn node " + node.name() + " op input " + std::to_string(idx));
  return node.input(static_cast<int>(idx));
}

IntList Irlift::get_output_shape(const NodeDef& node, int64_t shape_idx) {
  std::optional<IntList> shape = declared_output_shape(node, shape_idx);
  if (!shape)
    throw IndexError("node '" + node.name() + "' (" + node.op() + ") declares no output shape " +
                     std::to_string(shape_idx));
  return std::move(*shape);
}

std::optional<IntList> Irlift::declared_output_shape(const NodeDef& node, int64_t shape_idx) {
  const AttrValue* a = find_attr(node, "_output_shapes");
  if (!a || !a->has_list() || shape_idx < 0 || shape_idx >= a->list().shape_size()) return std::nullopt;
  IntList out;
  for (const auto& d : a->list().shape(static_cast<int>(shape_idx)).dim()) {
    if (d.size() == std::numeric_limits<int64_t>::min())
      throw ValueError("node '" + node.name() + "' declares an output extent out of range");
    out.push_back(d.size() < 0 ? -d.size() : d.size());
  }
  return out;
}

std::string Irlift::declared_text(const NodeDef& node, int64_t shape_idx) {
  const AttrValue* a = find_attr(node, "_output_shapes");
  if (!a || !a->has_list() || shape_idx < 0 || shape_idx >= a->list().shape_size()) return "none";
  return shape_text(tensor_shape_to_list(a->list().shape(static_cast<int>(shape_idx))));
}

IntList Irlift::declared_for_count(const NodeDef& node, int64_t count) {
  IntList shape = get_output_shape(node, 0);
  if (count <= 0) return shape;
  const auto& dims = find_attr(node, "_output_shapes")->list().shape(0).dim();
  int open = -1;
  int64_t rest = 1;
  for (int d = 0; d < dims.size(); ++d) {
    const int64_t e = shape[static_cast<std::size_t>(d)];
    if (dims.Get(d).size() == -1 && open < 0) open = d;
    else if (dims.Get(d).size() == -1 || e <= 0 || e > count / rest) return shape;  // no one reading
    else rest *= e;
  }
  if (open >= 0 && count % rest == 0) shape[static_cast<std::size_t>(open)] = count / rest;
  return shape;
}

bool Irlift::fits_declared(const NodeDef& node, int64_t shape_idx, const IntList& shape) {
  const AttrValue* a = find_attr(node, "_output_shapes");
  if (!a || !a->has_list() || shape_idx < 0 || shape_idx >= a->list().shape_size()) return true;
  const TensorShape& declared = a->list().shape(static_cast<int>(shape_idx));
  if (declared.unknown_rank()) return true;
  const auto& dims = declared.dim();
  bool same = static_cast<std::size_t>(dims.size()) == shape.size();
  for (int d = 0; same && d < dims.size(); ++d) same = dims.Get(d).size() < 0 || dims.Get(d).size() == shape[d];
  // A scalar is held as [1].
  return same || (dims.empty() && shape == IntList{1}) || (shape.empty() && dims.size() == 1 && dims.Get(0).size() == 1);
}

IntList Irlift::tensor_shape_to_list(const TensorShape& shape) {
  IntList out;
  for (const auto& d : shape.dim()) out.push_back(d.size());
  return out;
}

void Irlift::add_weight(const std::string& weight_name, const Tensor& tensor, const std::string& op_node) {
  IntList shape(tensor.shape().begin(), tensor.shape().end());
  graph_->add_node(weight_name, {{"op", std::string("constant")},
                                  {"shape", shape},
                                  {"dtype", DType::Float32},
                                  {"np_tensor", tensor},
                                  {"output_shape", shape}});
  if (!graph_->has_node(op_node)) graph_->add_node(op_node);
  graph_->add_edge(weight_name, op_node);
}

std::tuple<Value, Value, IntList, std::string> Irlift::get_pad_input(const NodeData& pad_node) {
  const std::string& input = pad_node.get_str("input");
  IntList shape = get_node_by_name(input).output_shape();
  return {pad_node.at("head"), pad_node.at("tail"), shape, input};
}

std::tuple<Tensor, DType, IntList> Irlift::get_numpy_from_tf_tensor(const LiteralTensor& t) {
  const DType dt = ir_dtype(t.dtype());
  IntList shape = tensor_shape_to_list(t.tensor_shape());
  if (shape.empty()) throw AssertionError("tf_shape is None!");
  for (int64_t d : shape)
    if (d < 0) throw ValueError("a constant's shape has a negative extent " + std::to_string(d));
  const int64_t count = shape_size(shape);
  const std::string& raw = t.tensor_content();
  if (static_cast<uint64_t>(count) * dtype_size(dt) != raw.size())
    throw ValueError("cannot reshape array of size " + std::to_string(raw.size() / dtype_size(dt)) +
                     " into shape " + value_repr(Value(shape)) + " (" + std::to_string(raw.size()) + " bytes of " +
                     std::string(dtype_name(dt)) + ")");
  return {Tensor::copy_of(dt, shape, raw.data(), raw.size()), dt, shape};
}

}  // namespace oxa::mmdnn
