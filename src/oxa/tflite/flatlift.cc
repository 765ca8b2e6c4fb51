// Flatlift: construction, operator codes, tensor services, import of inputs, constants and
// operators, and the run order.
#include "oxa/tflite/flatlift.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/cut_names.h"
#include "oxa/import/left_out.h"
#include "oxa/rewrite/uncomputable.h"
#include "oxa/tflite/op_table.h"
#include "oxa/tflite/tflite_access.h"

namespace oxa::tfl {

namespace {

const char* const kMultipleSubgraphs =
    "WARNING: The Flatlift does not support                 multiple subgraphs, the first "
    "subgraph will be imported";

// Entry i of a table vector of `count` entries; ValueError when out of range or absent.
template <class T>
const T& checked_entry(const flatbuffers::Vector<flatbuffers::Offset<T>>* vec, int64_t i, int64_t count,
                       const char* what) {
  if (i < 0 || i >= count)
    throw ValueError(std::string(what) + " index " + std::to_string(i) + " out of range (" +
                     std::to_string(count) + " " + what + "s)");
  const T* entry = vec->Get(static_cast<flatbuffers::uoffset_t>(i));
  if (!entry) throw ValueError(std::string(what) + " " + std::to_string(i) + " is missing");
  return *entry;
}

}  // namespace

std::optional<DType> tflite_type(int64_t code) {
  switch (code) {
    case 0: return DType::Float32;
    case 1: return DType::Float16;
    case 2: return DType::Int32;
    case 3: return DType::UInt8;
    case 4: return DType::Int64;
    case 5: return DType::Object;
    case 6: return DType::Bool;
    case 7: return DType::Int16;
    case 8: return DType::Complex64;
    case 9: return DType::Int8;
    case 10: return DType::Float64;
    default: return std::nullopt;
  }
}

std::optional<std::string> activation_name(int64_t code) {
  switch (code) {
    case 0: return "linear";
    case 1: return "relu";
    case 3: return "relu6";
    case 4: return "tanh";
    default: return std::nullopt;
  }
}

const std::vector<uint8_t>& empty_table_buffer() {
  static const std::vector<uint8_t> buf = [] {
    flatbuffers::FlatBufferBuilder fbb;
    auto start = fbb.StartTable();
    flatbuffers::Offset<void> table(fbb.EndTable(start));
    fbb.Finish(table);
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }();
  return buf;
}

void TensorMap::set(int64_t index, const std::string& node) {
  if (index < 0) throw ValueError("tensor index " + std::to_string(index) + " is negative");
  if (index >= slots()) state_.resize(static_cast<std::size_t>(index) + 1, kAbsent);
  uint8_t& state = state_[static_cast<std::size_t>(index)];
  if (index < static_cast<int64_t>(names_.size()) && node == names_[static_cast<std::size_t>(index)]) {
    if (state == kOther) others_.erase(index);
    state = kOwnName;
    return;
  }
  // `node` may be the entry being replaced: assigned in place, never erased first.
  others_[index] = node;
  state = kOther;
}

const std::string* TensorMap::carrier(std::string_view name, const Graph& g) const {
  for (int64_t idx = 0; idx < slots() && idx < static_cast<int64_t>(names_.size()); ++idx) {
    const std::string* node = find(idx);
    if (node && names_[static_cast<std::size_t>(idx)] == name && g.has_node(*node)) return node;
  }
  return nullptr;
}

std::shared_ptr<const ModelBytes> Flatlift::read_file(const std::string& path) {
  return importer::map_model_file(path);
}

Flatlift::Flatlift(std::shared_ptr<const Bytes> bytes, std::string input_format, int64_t batch,
                   const std::vector<std::vector<std::string>>& subgraph_names)
    : Flatlift(ModelBytes::of(std::move(bytes)), std::move(input_format), batch, subgraph_names) {}

Flatlift::Flatlift(std::shared_ptr<const ModelBytes> bytes, std::string input_format, int64_t batch,
                   const std::vector<std::vector<std::string>>& subgraph_names)
    : input_format_(std::move(input_format)), batch_(batch), bytes_(std::move(bytes)) {
  if (!bytes_) throw ValueError("no model bytes given");
  budget_ = std::make_shared<ValueBudget>(static_cast<int64_t>(bytes_->size()));
  if (bytes_->size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    throw ValueError("The TFLite model is too large (" + std::to_string(bytes_->size()) + " bytes)");
  flatbuffers::Verifier verifier(bytes_->data(), bytes_->size());
  if (!verifier.VerifyBuffer<::tflite::Model>(nullptr))
    throw ValueError("The input is not a valid TFLite model: the FlatBuffers verification failed");
  tflite_model_ = ::tflite::GetModel(bytes_->data());
  const auto* subgraphs = tflite_model_->subgraphs();
  if (!subgraphs || subgraphs->size() == 0) throw ValueError("The TFLite model has no subgraph");
  if (subgraphs->size() > 1) print_line(kMultipleSubgraphs);
  tflite_graph_ = subgraphs->Get(0);
  if (!tflite_graph_) throw ValueError("The TFLite model's first subgraph is missing");
  graph_ = std::make_shared<Graph>();
  // Every node of the graph is charged as it is added: the translators' and the clean-up's.
  graph_->charge_nodes_to(budget_);
  gen_opcode_dict();
  if (!subgraph_names.empty()) {
    if (subgraph_names.size() < 2) throw IndexError("list index out of range");
    trim_input_names_ = subgraph_names[0];
    trim_output_names_ = subgraph_names[1];
  }
  calc_warning_message_ =
      "WARNING: Calculations are unable to provide                 output shape, using tensor "
      "shape, which may                 be incorrect in specific cases.";
  fuse_act_warning_message_ =
      "WARNING: Fused Activation Code %d not supported                 defaulting to no activation.";
  calc_not_implemented_message_ = "Calculation not implemented for %s";
  op_not_supported_message_ = "Operation %s not supported";
  name_tensors();
}

void Flatlift::gen_opcode_dict() {
  const auto* codes = tflite_model_->operator_codes();
  if (!codes) return;
  for (flatbuffers::uoffset_t i = 0; i < codes->size(); ++i) {
    const auto* c = codes->Get(i);
    // Models written before the 32-bit code field existed keep the code in the 8-bit field; newer
    // ones keep a placeholder there, so the larger of the two is the code.
    int64_t code = c ? std::max<int64_t>(c->deprecated_builtin_code(),
                                         static_cast<int64_t>(c->builtin_code()))
                     : 0;
    const char* name = code >= 0 && code <= static_cast<int64_t>(::tflite::BuiltinOperator::MAX)
                           ? ::tflite::EnumNameBuiltinOperator(static_cast<::tflite::BuiltinOperator>(code))
                           : "";
    if (!name || !*name)
      throw_with_note(KeyError(static_cast<int64_t>(code)),
                      "entry " + std::to_string(i) + " of the operator code table names builtin code " +
                          std::to_string(code) + ", which has no operator");
    opcode_dict_[i] = name;
  }
}

void Flatlift::name_tensors() {
  const auto* tensors = tflite_graph_->tensors();
  const int64_t n = tensors ? tensors->size() : 0;
  // The names are copied out of the model, one per tensor: a model whose tensors share one
  // table (or one name string) would otherwise buy gigabytes of names with a few bytes, so
  // they are charged to the conversion's budget before they are copied.
  int64_t name_bytes = 0;
  for (int64_t i = 0; i < n; ++i)
    if (const auto* t = tensors->Get(i); t && t->name()) name_bytes += static_cast<int64_t>(t->name()->size()) + 1;
  budget_->require(name_bytes, "the names of the model's " + std::to_string(n) + " tensors");
  std::vector<std::string>& names_of = tensor_map_.tensor_names();
  names_of.resize(n);
  tensor_map_.resize(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const auto* t = tensors->Get(i);
    std::string& name = names_of[i];
    if (t && t->name()) name.assign(t->name()->c_str(), t->name()->size());
    if (!importer::valid_utf8(name))
      throw ValueError("The name of tensor " + std::to_string(i) + " is not valid UTF-8");
  }
  // Distinct names, as models have them, are reserved where they are (tensor_map keeps them
  // unchanged for the importer's life), not copied into the name index.
  if (names_.hold(names_of)) return;
  names_.expect(static_cast<std::size_t>(n));
  std::vector<int64_t> repeated;  // tensors whose name an earlier tensor has
  for (int64_t i = 0; i < n; ++i)
    if (!names_.reserve(names_of[i])) repeated.push_back(i);
  // Two tensors of one name would share one node and overwrite each other's values: the later
  // ones get names of their own, which meet no tensor name of the model. The first tensor of
  // each name keeps it, so the map views the names where they are.
  std::unordered_map<std::string_view, int64_t> first;
  for (int64_t i = 0; i < n; ++i) first.try_emplace(names_of[i], i);
  int64_t renamed_bytes = 0;  // each new name, and the warning line that shows it
  for (int64_t i : repeated) renamed_bytes += 3 * static_cast<int64_t>(names_of[i].size()) + 160;
  budget_->require(renamed_bytes, "the new names of " + std::to_string(repeated.size()) + " tensors of repeated names");
  // One line per repeated name, listing the tensors and their new names (the first few of each
  // where many share it).
  struct Shared {
    std::string name;
    std::vector<int64_t> later;
    std::vector<std::string> renamed;
  };
  std::vector<Shared> shared;
  std::unordered_map<std::string_view, std::size_t> group;
  for (int64_t i : repeated) {
    std::string unique = names_of[i] + "_lx_" + std::to_string(i);
    while (names_.reserved(unique)) unique += "_";
    names_.reserve(unique);
    auto [at, added] = group.try_emplace(names_of[first.at(names_of[i])], shared.size());
    if (added) shared.push_back({names_of[i], {}, {}});
    shared[at->second].later.push_back(i);
    shared[at->second].renamed.push_back(unique);
    names_of[i] = std::move(unique);
  }
  for (const Shared& s : shared) {
    constexpr std::size_t kListed = 4;
    auto listed = [&](auto&& item, std::size_t count) {
      std::string out;
      const std::size_t shown = count > kListed ? kListed - 1 : count;
      for (std::size_t k = 0; k < shown; ++k)
        out += (k == 0 ? "" : k + 1 == count ? " and " : ", ") + item(k);
      return count > kListed ? out + ", …" : out;
    };
    const std::size_t n = s.later.size();
    const std::string first_index = std::to_string(first.at(s.name));
    auto index = [&](std::size_t k) { return std::to_string(s.later[k]); };
    auto renamed = [&](std::size_t k) { return "'" + s.renamed[k] + "'"; };
    if (n == 1) {
      print_line("WARNING: Tensors " + first_index + " and " + index(0) + " share the name '" + s.name + "'; tensor " +
                 index(0) + " is imported as " + renamed(0));
    } else if (n < kListed) {
      print_line("WARNING: Tensors " + first_index + ", " + listed(index, n) + " share the name '" + s.name +
                 "'; tensors " + listed(index, n) + " are imported as " + listed(renamed, n));
    } else {
      print_line("WARNING: " + std::to_string(n + 1) + " tensors share the name '" + s.name + "' (tensor " +
                 first_index + " keeps it); the other " + std::to_string(n) + ", tensors " + listed(index, n) +
                 ", are imported as " + listed(renamed, n) + " (the name, _lx_ and the tensor's index)");
    }
  }
}

Flatlift::Result Flatlift::run() {
  importer::Recording recording;  // what is left out, for the error of an output that has no node
  generate_import_graph();
  import_inputs();
  import_constants();
  import_operations();
  // Outputs that operators left out leave without a node end the import here, before the
  // clean-up and the node counts: nothing after would give them one. An output a translator
  // passed through is checked as the node that carries it.
  if (!recording.record().empty()) {
    StrList carried;
    for (const auto& o : output_names_) {
      const std::string* node = graph_->has_node(o) ? nullptr : tensor_map_.carrier(o, *graph_);
      carried.push_back(node ? *node : o);
    }
    require_outputs(*graph_, carried, &recording.record());
  }
  print_line("Imported model has " + std::to_string(graph_->size()) + " nodes");
  clean_graph();
  if (!trim_input_names_.empty()) importer::require_cut_inputs(*graph_, input_names_);
  print_line("Cleaned model has " + std::to_string(graph_->size()) + " nodes");
  // The importer usually lives on beside the converted graph without generating another name:
  // the name index's table is built again if it does.
  names_.release_table();
  bytes_->rest();  // the pages of the tables and of the values changed at import
  return {graph_, input_names_, output_names_};
}

// ---- Services ----

int64_t Flatlift::operator_count() const {
  return tflite_graph_->operators() ? tflite_graph_->operators()->size() : 0;
}

const ::tflite::Operator& Flatlift::operator_at(int64_t i) const {
  return checked_entry(tflite_graph_->operators(), i, operator_count(), "operator");
}

const ::tflite::Operator& Flatlift::operator_at_offset(int64_t pos) const {
  for (int64_t i = 0; i < operator_count(); ++i) {
    const auto& op = operator_at(i);
    if (reinterpret_cast<const uint8_t*>(&op) - bytes_->data() == pos) return op;
  }
  throw ValueError("no operator of the first subgraph is stored at offset " + std::to_string(pos));
}

int64_t Flatlift::tensor_count() const { return static_cast<int64_t>(tensor_map_.tensor_names().size()); }

const ::tflite::Tensor& Flatlift::tensor(int64_t index) const {
  return checked_entry(tflite_graph_->tensors(), index, tensor_count(), "tensor");
}

const std::string& Flatlift::tensor_name(int64_t index) const {
  tensor(index);
  return tensor_map_.tensor_names()[static_cast<std::size_t>(index)];
}

const std::string& Flatlift::op_name(const ::tflite::Operator& op) const {
  auto it = opcode_dict_.find(op.opcode_index());
  if (it == opcode_dict_.end()) {
    const auto* outs = op.outputs();
    std::string which = "an operator";
    if (outs && outs->size() > 0 && outs->Get(0) >= 0 && outs->Get(0) < tensor_count())
      which = "the operator writing tensor '" + tensor_name(outs->Get(0)) + "'";
    throw_with_note(KeyError(static_cast<int64_t>(op.opcode_index())),
                    which + " names entry " + std::to_string(op.opcode_index()) +
                        " of the operator code table, which holds " + std::to_string(opcode_dict_.size()) +
                        " entries");
  }
  return it->second;
}

std::vector<int64_t> Flatlift::op_inputs(const ::tflite::Operator& op) const {
  std::vector<int64_t> out;
  if (op.inputs())
    for (int32_t v : *op.inputs()) out.push_back(v);
  return out;
}

std::vector<int64_t> Flatlift::op_outputs(const ::tflite::Operator& op) const {
  std::vector<int64_t> out;
  if (op.outputs())
    for (int32_t v : *op.outputs()) out.push_back(v);
  return out;
}

bool Flatlift::has_input(const ::tflite::Operator& op, int64_t k) const {
  return op.inputs() && k >= 0 && k < static_cast<int64_t>(op.inputs()->size()) &&
         op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(k)) >= 0;
}

int64_t Flatlift::input_index(const ::tflite::Operator& op, int64_t k) const {
  if (!has_input(op, k))
    throw ValueError("operand " + std::to_string(k) + " of the " + op_name(op) + " operator is not given");
  int64_t idx = op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(k));
  tensor(idx);
  return idx;
}

int64_t Flatlift::output_index(const ::tflite::Operator& op, int64_t j) const {
  if (!op.outputs() || j < 0 || j >= static_cast<int64_t>(op.outputs()->size()))
    throw ValueError("the " + op_name(op) + " operator has no output " + std::to_string(j));
  int64_t idx = op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(j));
  tensor(idx);
  return idx;
}

const std::string& Flatlift::operand_node(const ::tflite::Operator& op, int64_t k) const {
  int64_t idx = input_index(op, k);
  if (const std::string* node = tensor_map_.find(idx)) return *node;
  // An operand the input cut took away: it lies before the cut inputs, and this operator, which
  // stays, reads it too.
  if (input_cut_ && !in_skeleton(idx)) throw importer::read_before_cut(tensor_name(idx));
  // The operand has no node: its producer was not converted (an operator reported as not
  // supported leaves its results without nodes), or nothing produces it at all.
  std::string producer;
  for (int64_t i = 0; i < operator_count() && producer.empty(); ++i) {
    const auto& p = operator_at(i);
    for (int64_t o : op_outputs(p))
      if (o == idx) {
        producer = "its producer, the " + op_name(p) + " operator, was not converted";
        break;
      }
  }
  if (producer.empty()) producer = "no operator produces it and it is neither a graph input nor a constant";
  KeyError e(idx);
  e.add_note("tensor " + std::to_string(idx) + " '" + tensor_name(idx) + "', operand " + std::to_string(k) +
             " of the " + op_name(op) + " operator, has no node: " + producer);
  throw e;
}

DType Flatlift::tensor_dtype(int64_t index) const { return tensor_dtype(tensor(index), index); }

DType Flatlift::tensor_dtype(const ::tflite::Tensor& t, int64_t index) const {
  auto code = static_cast<int64_t>(t.type());
  auto dtype = tflite_type(code);
  if (!dtype)
    throw_with_note(KeyError(static_cast<int64_t>(code)),
                    "tensor " + std::to_string(index) + " '" + tensor_name(index) + "' has type code " +
                        std::to_string(code) + ", which has no element type");
  return *dtype;
}

bool Flatlift::tensor_has_shape(int64_t index) const { return tensor(index).shape() != nullptr; }

IntList Flatlift::tensor_shape(int64_t index) const {
  IntList out;
  if (const auto* s = tensor(index).shape())
    for (int32_t v : *s) out.push_back(v);
  return out;
}

namespace {

// The tensor's quantisation table when it carries parameters, else nullptr. Writers emit empty
// vectors for an unquantised tensor: only non-empty ones count.
const ::tflite::QuantizationParameters* parameters_of(const ::tflite::Tensor& t) {
  const auto* q = t.quantization();
  return q && q->scale() && q->zero_point() && q->scale()->size() != 0 && q->zero_point()->size() != 0 ? q
                                                                                                       : nullptr;
}

}  // namespace

std::size_t Flatlift::keys_to_come(int64_t index) const { return keys_to_come(tensor(index)); }

std::size_t Flatlift::keys_to_come(const ::tflite::Tensor& t) const { return (parameters_of(t) ? 3 : 0) + 1; }

bool Flatlift::has_quantization(const ::tflite::Tensor& t) const { return parameters_of(t) != nullptr; }

void Flatlift::set_quantization(NodeData& data, int64_t index) const { set_quantization(data, tensor(index)); }

void Flatlift::check_quantization(const ::tflite::Tensor& t, const ::tflite::QuantizationParameters& q,
                                  bool fit) const {
  const auto* scale = q.scale();
  const auto* zero = q.zero_point();
  const auto ns = static_cast<int64_t>(scale->size()), nz = static_cast<int64_t>(zero->size());
  const auto refuse = [&](const std::string& what) {
    const auto* name = t.name();
    throw ValueError("the quantisation of tensor '" + (name ? name->str() : std::string()) + "' " + what);
  };
  for (int64_t i = 0; i < ns; ++i) {
    float v;
    std::memcpy(&v, scale->Data() + i * sizeof(float), sizeof v);
    if (!(v > 0) || !std::isfinite(v)) {
      std::ostringstream text;
      text << v;
      refuse("has scale " + text.str() + ": every scale must be a positive finite number");
    }
  }
  for (int64_t i = 0; i < nz; ++i) {
    int64_t v;
    std::memcpy(&v, zero->Data() + i * sizeof(int64_t), sizeof v);
    if (v < INT32_MIN || v > INT32_MAX)
      refuse("has zero point " + std::to_string(v) + ", beyond the 32 bits a model file holds");
  }
  if (nz != ns && nz != 1)
    refuse("has " + std::to_string(ns) + " scales and " + std::to_string(nz) + " zero points");
  if (ns == 1 || !fit) return;
  // Several scales run along one dimension (a vector's only one, whatever axis it names).
  const auto* shape = t.shape();
  const int64_t rank = shape ? static_cast<int64_t>(shape->size()) : -1;
  const int64_t axis = rank == 1 ? 0 : q.quantized_dimension();
  if (rank < 1 || axis < 0 || axis >= rank)
    refuse("has " + std::to_string(ns) + " scales along dimension " + std::to_string(q.quantized_dimension()) +
           ", which its shape " + (shape ? shape_text(IntList(shape->begin(), shape->end())) : std::string("(none)")) +
           " does not have");
  const int64_t extent = shape->Get(static_cast<flatbuffers::uoffset_t>(axis));
  if (extent >= 0 && extent != ns)
    refuse("has " + std::to_string(ns) + " scales along dimension " + std::to_string(axis) + " of " +
           std::to_string(extent) + " entries");
}

void Flatlift::set_declared_quantization(NodeData& data, int64_t index) const {
  set_quantization(data, tensor(index), false);
}

void Flatlift::set_quantization(NodeData& data, const ::tflite::Tensor& t, bool fit) const {
  const auto* q = parameters_of(t);
  if (!q) return;
  check_quantization(t, *q, fit);
  // The verifier checks a vector's length field for alignment, not its 8-byte elements: both
  // are copied out byte-wise, straight into their tensors (FlatBuffers data is little-endian, as
  // this host is), once per table however many tensors name it.
  const auto ns = static_cast<int64_t>(q->scale()->size()), nz = static_cast<int64_t>(q->zero_point()->size());
  const auto bytes = static_cast<int64_t>(ns * sizeof(float) + nz * sizeof(int64_t));
  const auto* name = t.name();
  const std::string what = "the quantisation of tensor '" + (name ? name->str() : std::string()) + "'";
  set_quantisation(data, quant_tables_.made(q, bytes, *budget_, what, [&] {
    return Quantisation{Tensor::copy_of(DType::Float32, {ns}, q->scale()->Data(), ns * sizeof(float)).read_only(),
                        Tensor::copy_of(DType::Int64, {nz}, q->zero_point()->Data(), nz * sizeof(int64_t)).read_only(),
                        static_cast<int64_t>(q->quantized_dimension())};
  }));
}

std::string Flatlift::fused_activation(int64_t code) const {
  if (auto a = activation_name(code)) return *a;
  if (code == 2) return "relu_n1_to_1";
  print_line(fill(fuse_act_warning_message_, std::to_string(code)));
  return "linear";
}

void Flatlift::report_unsupported(const ::tflite::Operator& op) {
  print_line(fill(op_not_supported_message_, op_name(op)));
  const std::vector<std::string> outputs = tensor_names_of(op_outputs(op));
  importer::leave_out({op_name(op), outputs.empty() ? std::string() : outputs.front(), ""}, outputs);
}

std::vector<std::string> Flatlift::tensor_names_of(const std::vector<int64_t>& indices) const {
  std::vector<std::string> names;
  for (int64_t i : indices)
    if (i >= 0) names.push_back(tensor_name(i));
  return names;
}

bool Flatlift::has_data(int64_t index) const { return has_data(tensor(index), index); }

bool Flatlift::has_data(const ::tflite::Tensor& t, int64_t index) const {
  uint32_t b = t.buffer();
  const auto* buffers = tflite_model_->buffers();
  if (!buffers || b >= buffers->size())
    throw ValueError("tensor '" + tensor_name(index) + "' refers to buffer " + std::to_string(b) +
                     ", but the model has " + std::to_string(buffers ? buffers->size() : 0));
  const auto* buf = buffers->Get(b);
  if (!buf) return false;
  if (buf->data() && buf->data()->size() > 0) return true;
  // Data kept outside the FlatBuffers tables (offset and size into the file) is not read: a
  // constant without its values would be wrong.
  if (buf->offset() > 1 && buf->size() > 0)
    throw ValueError("tensor '" + tensor_name(index) +
                     "' keeps its data outside the model's buffers, which is not supported");
  return false;
}

NodeData Flatlift::external_node(int64_t index) const {
  NodeData d;
  d.reserve(3 + keys_to_come(index));
  d.set("op", std::string("external"));
  d.set("datatype", tensor_dtype(index));
  d.set("output_shape", tensor_shape(index));
  set_quantization(d, index);
  return d;
}

// ---- Graph inputs and constants ----

void Flatlift::import_inputs() {
  const auto* inputs = tflite_graph_->inputs();
  if (!inputs) return;
  for (int32_t idx : *inputs) {
    const std::string& name = tensor_name(idx);
    if (!in_skeleton(idx)) continue;
    graph_->add_node(name, external_node(idx));
    enter(idx, name);
  }
}

void Flatlift::import_constants() {
  const auto* buffers = tflite_model_->buffers();
  ValueBlocks copies;
  std::vector<int64_t> writer;  // tensor_writers(), found where a tensor of no elements asks
  // A constant a cut makes an input of the file is one from the start: no translator may fold its
  // values into another constant, which would then not follow what the input is fed.
  const std::unordered_set<std::string_view> cut = cut_inputs();
  for (int64_t i = 0; i < tensor_count(); ++i) {
    if (tensor_map_.contains(i)) continue;
    const auto& t = tensor(i);  // checked once for every step below
    const bool held = has_data(t, i);
    const auto* dims = t.shape();
    const bool empty = !held && dims && std::any_of(dims->begin(), dims->end(), [](int32_t e) { return e == 0; }) &&
                       std::none_of(dims->begin(), dims->end(), [](int32_t e) { return e < 0; });
    if (!held && !empty) continue;
    const std::string& name = tensor_map_.tensor_names()[static_cast<std::size_t>(i)];
    if (!in_skeleton(i)) continue;
    DType dt = tensor_dtype(t, i);
    if (!oxa::has_data(dt))
      throw ValueError("constant tensor '" + name + "' has type STRING, whose values cannot be imported");
    if (empty) {
      // A constant of no elements (a shape [0] that reshapes to a scalar): its buffer holds
      // nothing, as TFLite writes it. A tensor an operator writes is that operator's.
      if (writer.empty()) writer = tensor_writers();
      if (writer[static_cast<std::size_t>(i)] >= 0) continue;
      const IntList shape(dims->begin(), dims->end());
      NodeData d{{"op", std::string("constant")},
                 {"datatype", dt},
                 {"output_shape", shape},
                 {"np_tensor", Tensor(dt, shape)}};
      set_quantization(d, t);
      graph_->add_node(name, std::move(d));
      enter(i, name);
      continue;
    }
    const auto* data = buffers->Get(t.buffer())->data();
    const std::size_t width = dtype_size(dt), nbytes = data->size();
    if (nbytes % width != 0)
      throw ValueError("constant tensor '" + name + "' holds " + std::to_string(nbytes) +
                       " bytes, not a multiple of its element size " + std::to_string(width));
    const auto count = static_cast<int64_t>(nbytes / width);
    IntList shape = t.shape() ? IntList(t.shape()->begin(), t.shape()->end()) : IntList{1};
    if (shape.empty()) {
      // A scalar is held as a one-element array; a buffer of another size is not a scalar.
      if (count != 1)
        throw ValueError("constant tensor '" + name + "' is a scalar (an empty shape), but its buffer holds " +
                         std::to_string(count) + " elements");
      shape = {1};
    }
    // A single -1 is inferred from the element count.
    const auto unfitting = [&] {
      ValueError e("cannot reshape array of size " + std::to_string(count) + " into shape " + shape_text(shape));
      e.add_note("constant tensor '" + name + "'");
      return e;
    };
    int64_t known = 1, unknown_at = -1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (shape[k] == -1 && unknown_at < 0) {
        unknown_at = static_cast<int64_t>(k);
        continue;
      }
      if (shape[k] < 0 || (shape[k] > 0 && known > count / shape[k] + 1))
        throw unfitting();
      known *= shape[k];
    }
    if (unknown_at >= 0) {
      if (known == 0 || count % known != 0)
        throw unfitting();
      shape[unknown_at] = count / known;
    } else if (known != count) {
      throw unfitting();
    }
    const uint8_t* p = data->data();
    // A view of the model's bytes when the elements are aligned for their type, else a copy.
    const std::size_t align = std::min<std::size_t>(width, 8);
    Tensor value = reinterpret_cast<uintptr_t>(p) % align == 0
                       ? bytes_->value(dt, shape, p, nbytes, copies)
                       : Tensor::copy_of(dt, shape, p, nbytes);
    NodeData d;
    d.reserve(4);
    d.set("op", std::string("constant"));
    d.set("datatype", dt);
    d.set("output_shape", std::move(shape));
    d.set("np_tensor", std::move(value));
    set_quantization(d, t);
    graph_->add_node(name, std::move(d));
    enter(i, name);
    if (cut.count(name)) make_cut_input(i);
  }
}

// ---- Operators ----

void Flatlift::import_operations() {
  // The table and its length are read once; each entry is still checked (operator_at's rule).
  const auto* ops = tflite_graph_->operators();
  const int64_t count = operator_count();
  const std::unordered_set<std::string_view> cut = cut_inputs();
  std::vector<int64_t> cut_outputs;
  for (const int64_t i : order_) {
    const auto& op = checked_entry(ops, i, count, "operator");
    if (!selected(op)) continue;
    // An operator whose results the part after the cut keeps are all cut inputs stands for those
    // inputs, whichever of its outputs they are: each becomes an input node and the operator is
    // not translated (what it reads lies before the cut). One that also computes a tensor the
    // part after the cut keeps is translated (it reads what the cut kept), and its cut results
    // become inputs right after, before their readers are translated.
    cut_outputs.clear();
    bool computes_more = false;
    if (!cut.empty() && op.outputs())
      for (int64_t o : *op.outputs()) {
        if (o < 0 || !in_skeleton(o)) continue;
        const std::string& name = tensor_name(o);
        if (!cut.count(name)) computes_more = true;
        else if (!graph_->has_node(name) && std::find(cut_outputs.begin(), cut_outputs.end(), o) == cut_outputs.end())
          cut_outputs.push_back(o);
      }
    if (!cut_outputs.empty() && !computes_more) {
      for (int64_t o : cut_outputs) make_cut_input(o);
      continue;
    }
    dispatch(op);
    for (int64_t o : cut_outputs) make_cut_input(o);
  }
}

std::unordered_set<std::string_view> Flatlift::cut_inputs() const {
  // (an input cut that was not made, a name missing, turns nothing into an input)
  if (!input_cut_) return {};
  return {trim_input_names_.begin(), trim_input_names_.end()};
}

bool Flatlift::selected(const ::tflite::Operator& op) const {
  if (const auto* outs = op.outputs())
    for (int64_t o : *outs)
      if (o >= 0 && in_skeleton(o)) return true;
  return false;
}

std::span<const Flatlift::Use> Flatlift::readers_of(int64_t index) {
  tensor(index);
  if (reader_start_.empty()) {
    // Two passes over the operand lists: the count of uses per tensor, then the uses in place.
    const int64_t ops = operator_count();
    std::vector<int64_t> start(static_cast<std::size_t>(tensor_count()) + 1, 0);
    std::vector<char> chosen(static_cast<std::size_t>(ops), 0);
    for (int64_t i = 0; i < ops; ++i) {
      const auto& op = operator_at(i);
      chosen[static_cast<std::size_t>(i)] = selected(op);
      if (!chosen[static_cast<std::size_t>(i)] || !op.inputs()) continue;
      for (int64_t k : *op.inputs())
        if (k >= 0) ++start[static_cast<std::size_t>(k) + 1];  // in range: check_operators
    }
    for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
    budget_->require(start.back() * static_cast<int64_t>(sizeof(Use)) +
                         static_cast<int64_t>(start.size() * sizeof(int64_t)),
                     "the index of the operators that read each tensor");
    std::vector<Use> uses(static_cast<std::size_t>(start.back()));
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    for (const int64_t i : order_) {
      const auto* ins = operator_at(i).inputs();
      if (!chosen[static_cast<std::size_t>(i)] || !ins) continue;
      for (flatbuffers::uoffset_t s = 0; s < ins->size(); ++s)
        if (const int64_t k = ins->Get(s); k >= 0)
          uses[static_cast<std::size_t>(next[static_cast<std::size_t>(k)]++)] = {static_cast<int32_t>(i),
                                                                                 static_cast<int32_t>(s)};
    }
    reader_start_ = std::move(start);
    reader_uses_ = std::move(uses);
  }
  const auto t = static_cast<std::size_t>(index);
  return {reader_uses_.data() + reader_start_[t], reader_uses_.data() + reader_start_[t + 1]};
}

void Flatlift::dispatch(const ::tflite::Operator& op) {
  const std::string& name = op_name(op);
  const Translator* fn = register_all().find(name);
  // Each step captures one reference, to this frame: small enough for std::function to keep it
  // without allocating.
  struct Frame {
    Flatlift& fl;
    const ::tflite::Operator& op;
    const std::string& name;
    const Translator* fn;
  } f{*this, op, name, fn};
  importer::dispatch(name, {
      // A translator defined outside the core (a Python method) raises its own exceptions.
      .plugin = translator_override ? std::function<bool()>([&f] { return f.fl.translator_override(f.op, f.name); })
                                    : std::function<bool()>(),
      .translator = fn ? std::function<void()>([&f] { (*f.fn)(f.fl, f.op); }) : std::function<void()>(),
      .unknown = [&f] { f.fl.import_unknown(f.op); },
      .node_name = [&f] {
        const auto* outs = f.op.outputs();
        return outs && outs->size() > 0 ? f.fl.tensor_name(outs->Get(0)) : std::string();
      },
      .inputs = [&f] { return f.fl.tensor_names_of(f.fl.op_inputs(f.op)); },
      .outputs = [&f] { return f.fl.tensor_names_of(f.fl.op_outputs(f.op)); },
      .unsupported = fn && reports_unsupported(*fn),
  });
}

IntList Flatlift::calc_binary_shape(const IntList& x, const IntList& y, std::string_view node) {
  // Any negative extent is unknown (-1), and an unknown extent takes the other's.
  const auto normal = [](const IntList& s) { return std::none_of(s.begin(), s.end(), [](int64_t e) { return e < -1; }); };
  std::optional<IntList> out;
  if (normal(x) && normal(y)) {
    out = kernels::broadcast_rule(x, y, true);
  } else {
    IntList a(x), b(y);
    for (auto* s : {&a, &b})
      for (auto& e : *s) e = e < 0 ? -1 : e;
    out = kernels::broadcast_rule(a, b, true);
  }
  if (out) return std::move(*out);
  throw ValueError("operands could not be broadcast together with shapes " + shape_text(x) + " " + shape_text(y) +
                   (node.empty() ? std::string() : " at node '" + std::string(node) + "'"));
}

}  // namespace oxa::tfl
