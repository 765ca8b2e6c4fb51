#include "oxa/export/exporter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "oxa/core/console.h"
#include "oxa/core/model_bytes.h"
#include "oxa/core/quantisation.h"
#include "oxa/export/writers.h"
#include "oxa/rewrite/uncomputable.h"

namespace oxa {

namespace {

constexpr int64_t kBlockSize = 1024;
using StrOff = flatbuffers::Offset<flatbuffers::String>;
using U32Vec = flatbuffers::Offset<flatbuffers::Vector<uint32_t>>;
using U8Vec = flatbuffers::Offset<flatbuffers::Vector<uint8_t>>;

// Accepts the alternative names when their count matches and none of them is already a node
// key; prints the refusal lines otherwise. `alt` ends as the names used: the graph's own when
// none were given or they were refused (the "outputs" resource lists them).
void apply_alternative_names(const Graph& g, std::vector<std::string>& alt,
                             const std::vector<std::string>& orig, const char* kind,
                             std::vector<std::pair<std::string, std::string>>& rename) {
  if (alt.empty()) {
    alt = orig;
    return;
  }
  bool valid = true;
  if (alt.size() != orig.size()) {
    print_line(std::string("Number of alternative ") + kind + " names does not match number of " +
               kind + " nodes in model. Using default.");
    valid = false;
  }
  for (const auto& n : alt)
    if (g.has_node(n)) {
      print_line(std::string("Alternative ") + kind + " name " + n +
                 " already exists in the model. Using default.");
      valid = false;
      break;
    }
  if (!valid) {
    alt = orig;
    return;
  }
  for (std::size_t i = 0; i < orig.size(); ++i) rename.emplace_back(orig[i], alt[i]);
}

uint32_t uint_vector(ModelBuilder& b, const LayerMap& layers, const std::vector<std::string>& names) {
  std::vector<uint32_t> nums;
  nums.reserve(names.size());
  for (const auto& n : names) nums.push_back(layer_number(layers, n));
  return inputs_vector(b, nums);
}

uint32_t text_resource(ModelBuilder& b, const std::string& name, const std::string& text) {
  uint32_t meta = b.create_string(text);
  uint32_t name_off = b.create_string(name);
  oxax::ResourceBuilder rb(b.fbb());
  rb.add_Name(StrOff(name_off));
  rb.add_Meta(StrOff(meta));
  return rb.Finish().o;
}

}  // namespace

std::string writing_note(std::string_view key, std::string_view op) {
  return "while writing node '" + std::string(key) + "' (" + std::string(op) + ")";
}

uint32_t ExportHost::call_plugin_writer(std::string_view op, ModelBuilder&, const LayerMap&,
                                        const std::string&, const std::string*) {
  throw KeyError("export_" + std::string(op));
}

void ExportHost::write_svm(ModelBuilder& b, DriverData& d, LayerMap& layers_map, uint32_t& layer_index,
                           std::vector<uint32_t>& layers, const std::string& svm) {
  export_svm(b, d, layers_map, layer_index, layers, svm);
}

bool verify_model(std::span<const uint8_t> bytes) {
  // Large models hold far more tables than the verifier's default limit of one million.
  flatbuffers::Verifier v(bytes.data(), bytes.size(), 64, 1u << 30);
  return oxax::VerifyModelBuffer(v);
}

Exporter::Exporter(ExportHost& host, ExportOptions options) : host_(host), opts_(std::move(options)) {}

namespace {

// The scales of one node: none may be NaN or infinite, then none negative (each check over all of
// them, so that a NaN is told before a negative scale).
template <class Scales>
void check_scale_values(const Scales& scales) {
  for (auto s : scales)
    if (!std::isfinite(static_cast<double>(s))) throw ValueError("Model contains NaN/Inf scale values");
  for (auto s : scales)
    if (static_cast<double>(s) < 0) throw ValueError("Model contains negative scale values");
}

// The scales of a node's quant_scale, in whichever form it holds them; returns how many there
// are.
std::size_t check_node_scales(const Value& v) {
  if (auto* t = std::get_if<Tensor>(&v)) {
    const std::vector<double> scales = t->to_doubles();
    check_scale_values(scales);
    return scales.size();
  }
  if (auto* l = std::get_if<FloatList>(&v)) {
    check_scale_values(*l);
    return l->size();
  }
  if (auto* l = std::get_if<IntList>(&v)) {
    check_scale_values(*l);
    return l->size();
  }
  if (auto* x = std::get_if<double>(&v)) {
    check_scale_values(std::span<const double>(x, 1));
    return 1;
  }
  if (auto* x = std::get_if<int64_t>(&v)) {
    check_scale_values(std::span<const int64_t>(x, 1));
    return 1;
  }
  return 0;
}

// How many entries a zero point holds, in whichever form it holds them.
std::size_t zero_count(const Value& v) {
  if (auto* t = std::get_if<Tensor>(&v)) return static_cast<std::size_t>(t->size());
  if (auto* l = std::get_if<IntList>(&v)) return l->size();
  if (auto* l = std::get_if<FloatList>(&v)) return l->size();
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v) ? 1 : 0;
}

// ValueError naming the node when its Scale and Zero would not fit its Shape and Axis as the
// file reads them (one entry, or one per entry of the axis; as many zero points or one).
void check_quantisation_fits(const std::string& name, const NodeData& d, std::size_t scales) {
  const Value* z = d.find("zero_point");
  const Value* s = d.find("output_shape");
  const auto* shape = s ? std::get_if<IntList>(s) : nullptr;
  if (!z || !shape) return;
  std::optional<int64_t> axis;
  if (const Value* a = d.find("quant_axis"))
    if (auto* i = std::get_if<int64_t>(a)) axis = *i;
  const std::string misfit = quantisation_misfit(*shape, static_cast<int64_t>(scales),
                                                 static_cast<int64_t>(zero_count(*z)), axis);
  if (misfit.empty()) return;
  const Value* op = d.find("op");
  const auto* op_name = op ? std::get_if<std::string>(op) : nullptr;
  throw ValueError("The layer '" + name + "'" + (op_name ? " (" + *op_name + ")" : std::string()) + " of shape " +
                   shape_text(*shape) + " cannot hold its quantisation: " + misfit);
}

// validate_model's checks: each node's scales, and whether its quantisation fits the layer it is
// written as (nothing is written before all are checked); returns about the room the scales and
// zero points take in the file (a float and an int per scale, and the two vectors' heads). Every
// node is read: the node's find looks for the key by its key bytes first (most nodes have no
// scales, and then no entry is read), and the scales are read where they are.
std::size_t check_scales(const Graph& g) {
  std::size_t room = 0;
  g.for_each_node([&](const std::string& name, const NodeData& d) {
    const Value* v = d.find("quant_scale");
    if (!v) return;
    std::size_t count = 0;
    try {
      count = check_node_scales(*v);
    } catch (ValueError& e) {
      // The fixed message names no node: the note says whose scales they are.
      const Value* op = d.find("op");
      const auto* op_name = op ? std::get_if<std::string>(op) : nullptr;
      e.add_note("in the quant_scale of node '" + name + "'" +
                 (op_name ? " (" + *op_name + ")" : std::string()));
      throw;
    }
    check_quantisation_fits(name, d, count);
    room += 8 * count + 16;
  });
  return room;
}

}  // namespace

void Exporter::validate_model(const Graph& g) { check_scales(g); }

void Exporter::add_copy(DriverData& d) {
  Graph& g = *d.graph;
  for (const auto& [source, target] : opts_.copy_layers) {
    if (!g.has_node(source)) {
      print_line("Unable to add copy for " + source + ", it does not exist in the graph");
      continue;
    }
    if (!g.has_node(target)) {
      print_line("Unable to add copy for " + target + ", it does not exist in the graph");
      continue;
    }
    NodeData& src = g.node(source);
    NodeData& tgt = g.node(target);
    const std::string& op = tgt.op();
    if (op != "constant" && op != "external") {
      print_line("Unable to add copy for " + target + ", target is not a constant or external");
      continue;
    }
    if (src.output_shape() != tgt.output_shape()) {
      print_line("Unable to add copy for " + source + ", shape mistmatch");
      continue;
    }
    IntList shape = tgt.output_shape();
    tgt.set("op", Value(std::string("variable")));
    d.tensors->set(target, Tensor(DType::Float32, shape));
    if (std::find(opts_.save_layers.begin(), opts_.save_layers.end(), target) == opts_.save_layers.end())
      opts_.save_layers.push_back(target);
    std::string copy = "lx_" + source + "_copy";
    g.add_node(copy, NodeData{{"op", std::string("copy")},
                              {"input", source},
                              {"target", target},
                              {"output_shape", src.output_shape()}});
    g.add_edge(source, copy);
  }
}

void Exporter::keep_copy_targets(const Graph& g) {
  auto& saved = opts_.save_layers;
  g.for_each_node([&](const std::string&, const NodeData& d) {
    const std::string* target = copy_target(d);
    if (target && g.has_node(*target) && std::find(saved.begin(), saved.end(), *target) == saved.end())
      saved.push_back(*target);
  });
}

int64_t Exporter::memory_map(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                             bool opt_map, const std::optional<std::string>& save_map,
                             const std::vector<std::string>& save_layers) {
  if (save_map) check_save_map(*save_map);
  MemoryPlan plan = plan_memory(g, outputs, block_size, opt_map, save_layers);
  if (save_map) host_.draw_memory_map(plan, *save_map);
  return plan.block_count;
}

namespace {

// How an op is written: by a plug-in, by a built-in writer (fn), or not at all.
struct Dispatch {
  std::string op;
  bool plugin = false;
  LayerWriter fn = nullptr;
};

// One run of the export after the memory plan: the driver's state, the builder, and the layers
// written so far with the layer map that numbers them. Its steps run in the order they are
// declared.
class ExportRun {
 public:
  ExportRun(ExportHost& host, ExportOptions& opts, DriverData& d, ModelBuilder& b)
      : host_(host), opts_(opts), d_(d), g_(*d.graph), b_(b) {}

  void reserve_room(std::size_t scale_room);
  void apply_names();
  void write_external_constants();
  void write_nodes(const NodeOrder& order);
  void write_svm();
  void write_model(int64_t block_count);

 private:
  uint32_t last_number() const;
  void number_last(const std::string& key);
  const Dispatch& dispatch_of(std::string_view op);
  std::optional<uint32_t> write_node(const Dispatch& how, const std::string& key, const NodeData& node);
  uint32_t write_labels();
  uint32_t write_meta();

  ExportHost& host_;
  ExportOptions& opts_;
  DriverData& d_;
  Graph& g_;
  ModelBuilder& b_;
  std::vector<uint32_t> layers_;
  LayerMap layers_map_;
  std::vector<std::pair<std::string, std::string>> rename_;
  std::unordered_map<std::string, std::string> rename_map_;
  // How each op is written, found once per op. A graph has a few dozen ops at most, so a short
  // list compared in order costs less per node than hashing the node's op.
  std::vector<Dispatch> dispatch_;
  // The file's bytes, charged to the conversion's budget while this run writes them; they are the
  // caller's once the run is over.
  HeldCharge file_charge_;
};

// Charges the whole file to the conversion's budget and makes room for it in the builder, and
// in the layer lists for every node.
void ExportRun::reserve_room(std::size_t scale_room) {
  {
    // The file holds every constant's bytes, the layers' names, scales and zero points and about
    // a hundred bytes per layer (its table, shape and inputs: 64 for an element-wise layer of a
    // few dimensions); the builder is given room for more, the budget is charged twice the usual
    // size, so that a graph of many small layers is not refused for room it never fills. The values
    // of the graph's constants and variables are most of a large file; each is written once per
    // node that holds it (a float64 one as float32), so a blob that many nodes share costs its
    // bytes once per node.
    std::size_t estimate = 4096 + 512 * g_.size() + scale_room, values = 0;
    std::size_t written = kFileBytes + static_cast<std::size_t>(kLayerFileBytes) * g_.size() + scale_room;
    g_.for_each_node([&](const std::string& key, const NodeData&) { written += key.size(); });
    // The pages of a mapped model file that no value views any more (the passes' changed
    // values, the file's tables) go back before the file's room is taken; the pages of the
    // values still viewed stay, to be read where they lie when they are written.
    const ModelBytes* rested = nullptr;
    d_.tensors->for_each([&](const std::string&, const Tensor& t) {
      if (const auto* file = file_of(t.owner()); file && file != rested) (rested = file)->rest();
      estimate += t.nbytes() + 16;
      if (t.dtype() == DType::Float64) values += t.nbytes() / 2;
      else if (storable_array(t.dtype())) values += t.nbytes();
      written += (t.dtype() == DType::Float64 ? t.nbytes() / 2 : t.nbytes()) + 16;
    });
    if (opts_.ext_constants)
      for (const auto& [name, t] : *opts_.ext_constants) {
        estimate += t.nbytes() + 16;
        written += t.nbytes() + name.size() + 16;
      }
    // What is written is charged before the builder takes its room (the builder's buffer is the
    // file the caller receives).
    const std::shared_ptr<ValueBudget> budget = d_.budget ? d_.budget : ValueBudget::for_values(*d_.tensors);
    file_charge_ = HeldCharge(budget, static_cast<int64_t>(std::min<std::size_t>(written, std::size_t{1} << 62)),
                              "the model file of " + std::to_string(g_.size()) + " layers");
    if (b_.size() == 0 && !b_.nested()) b_.reserve(std::min<std::size_t>(estimate, std::size_t{1} << 30), values);
  }
  layers_.reserve(g_.size());
  layers_map_.reserve(g_.size());
}

// The number of the layer last appended to `layers_`.
uint32_t ExportRun::last_number() const {
  if (layers_.size() > std::numeric_limits<uint32_t>::max()) throw ValueError("too many layers for the model file");
  return static_cast<uint32_t>(layers_.size() - 1);
}

// Enters the layer last appended under `key` and tells the host its number.
void ExportRun::number_last(const std::string& key) {
  const uint32_t number = last_number();
  layers_map_[key] = number;
  host_.layer_numbered(key, number);
}

// The alternative input and output names, where they are accepted: the renames the aliases are
// written for.
void ExportRun::apply_names() {
  apply_alternative_names(g_, opts_.input_names, d_.orig_inputs, "input", rename_);
  apply_alternative_names(g_, opts_.output_names, d_.orig_outputs, "output", rename_);
  for (const auto& [k, v] : rename_) rename_map_[k] = v;  // output entries win
}

// The external constants come first, as layers of their own; one whose name a node has is left
// out.
void ExportRun::write_external_constants() {
  if (!opts_.ext_constants) return;
  for (const auto& [name, array] : *opts_.ext_constants) {
    if (g_.has_node(name)) {
      print_line("WARNING: Unable to add " + name + " to OXA, name already in use.");
      continue;
    }
    layers_.push_back(export_external_constant(b_, name, array));
    number_last(name);
  }
}

const Dispatch& ExportRun::dispatch_of(std::string_view op) {
  auto how = std::find_if(dispatch_.begin(), dispatch_.end(), [&](const Dispatch& x) { return x.op == op; });
  if (how != dispatch_.end()) return *how;
  Dispatch& added = dispatch_.emplace_back(Dispatch{std::string(op)});
  added.plugin = host_.has_plugin_writer(op);
  if (!added.plugin) added.fn = find_writer(op);
  return added;
}

// Writes one node's layer; its offset, or nothing for an op that has no writer (reported).
std::optional<uint32_t> ExportRun::write_node(const Dispatch& how, const std::string& key, const NodeData& node) {
  const std::string* alt_name = nullptr;
  if (!rename_map_.empty())
    if (auto alt = rename_map_.find(key); alt != rename_map_.end()) alt_name = &alt->second;
  if (how.plugin) {
    const uint32_t off = host_.call_plugin_writer(how.op, b_, layers_map_, key, alt_name);
    const std::string what = "export_" + how.op;
    b_.require_idle(what.c_str());
    b_.check_offset(off, what.c_str());
    return off;
  }
  if (LayerWriter fn = how.fn) {
    WriterArgs args{b_, d_, layers_map_, key, node, alt_name};
    try {
      return fn(args);
    } catch (ValueError& e) {
      // 64-bit integer values have no data field in the file. A layer's bias is where they come
      // from (TFLite's int16 convolutions and fully connected layers keep int64 biases): say so.
      const Tensor* value = d_.tensors->find(key);
      if (!value || (value->dtype() != DType::Int64 && value->dtype() != DType::UInt64)) throw;
      std::string whose;
      for (const auto& reader : g_.successors(key)) {
        const NodeData& r = g_.node(reader);
        if (const Value* b = r.find("bias"); b && std::holds_alternative<std::string>(*b) && std::get<std::string>(*b) == key) {
          whose = " It is the bias of the " + std::string(r.op()) + " layer '" + reader + "'.";
          break;
        }
      }
      e.add_note("The constant '" + key + "' holds " + std::string(dtype_name(value->dtype())) +
                 " values, and the model file has no 64-bit constants." + whose);
      throw;
    }
  }
  // A node without a writer has no layer: a value that another layer reads, or that the model
  // outputs, ends the conversion as an operator that was not imported does.
  if (auto refused = unwritable(g_, key, d_.orig_outputs)) throw *refused;
  print_line("WARNING: unsupported op " + how.op);
  return std::nullopt;
}

// The graph's layers in the write order.
void ExportRun::write_nodes(const NodeOrder& order) {
  const std::vector<const std::string*>& write_keys = order.names;
  // The layer map's entry of the node at each position of the write order (kNoEntry for a node
  // without a layer), and the entries of the layers the node at hand reads from: its
  // predecessors' layers, which the layer map compares first when the writer looks them up.
  constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> entry_at(write_keys.size(), kNoEntry);
  std::vector<uint32_t> near;

  // A plug-in writer may change the graph (even remove or rename nodes still to come): before
  // the first one runs, the keys still to come are copied out of the nodes, and from then on
  // each further node is looked up again by its key.
  bool plugin_ran = false;
  std::vector<std::string> keys_left;  // the keys from position keys_from on, once copied
  std::size_t keys_from = 0;
  for (std::size_t i = 0; i < write_keys.size(); ++i) {
    check_interrupt();
    const std::string* key = plugin_ran ? &keys_left[i - keys_from] : write_keys[i];
    const NodeData* found = plugin_ran ? g_.find(*key) : order.nodes[i];
    if (!found) continue;  // removed by a plug-in writer
    if (!plugin_ran) {
      near.clear();
      for (uint32_t p : order.predecessors(i))
        if (entry_at[p] != kNoEntry) near.push_back(entry_at[p]);
      layers_map_.hint(near);
    }
    const NodeData& node = *found;
    // The op as the dispatch list holds it from here on: a plug-in writer may change the node.
    std::string_view op = node.op();
    std::optional<uint32_t> off;
    try {
      const Dispatch& how = dispatch_of(op);
      op = how.op;
      if (how.plugin && !plugin_ran) {
        keys_from = i;
        keys_left.reserve(write_keys.size() - i);
        for (std::size_t k = i; k < write_keys.size(); ++k) keys_left.push_back(*write_keys[k]);
        key = &keys_left.front();
        plugin_ran = true;
        layers_map_.hint({});
      }
      off = write_node(how, *key, node);
    } catch (Error& e) {
      e.add_note(writing_note(*key, op));
      throw;
    }
    if (!off) continue;
    layers_.push_back(*off);
    if (plugin_ran) {
      number_last(*key);
    } else {
      // A node key is entered once: the write order holds each node once, and no external
      // constant takes a node's key.
      const uint32_t number = last_number();
      entry_at[i] = layers_map_.push_new(*key, number);
      host_.layer_numbered(*key, number);
    }
  }
  layers_map_.hint({});
}

// The SVM head's layers, after the graph's.
void ExportRun::write_svm() {
  uint32_t index = static_cast<uint32_t>(layers_.size());
  std::size_t before = layers_.size();
  host_.write_svm(b_, d_, layers_map_, index, layers_, *opts_.svm);
  b_.require_idle("export_svm");
  for (const auto& [key, number] : layers_map_)
    if (number >= before) host_.layer_numbered(key, number);
}

uint32_t ExportRun::write_labels() {
  if (!opts_.labels) return 0;
  std::vector<uint32_t> offs;
  for (const auto& l : *opts_.labels) offs.push_back(b_.create_string(l));
  b_.start_vector(sizeof(uint32_t), offs.size(), alignof(uint32_t));
  for (auto it = offs.rbegin(); it != offs.rend(); ++it) b_.prepend_uoffset(*it);
  return b_.end_vector(offs.size());
}

// The model's resources. File order: the aliases (last output's first), image_normalization,
// outputs.
uint32_t ExportRun::write_meta() {
  std::string joined;
  for (std::size_t i = 0; i < opts_.output_names.size(); ++i)
    joined += (i ? "\n" : "") + opts_.output_names[i];
  uint32_t outputs_res = text_resource(b_, "outputs", joined);
  uint32_t norm_res = text_resource(b_, "image_normalization", opts_.normalization);
  std::vector<uint32_t> aliases;
  if (!rename_.empty())
    for (const auto& out : d_.orig_outputs) {
      uint32_t name_off = b_.create_string("alias_" + out);
      uint32_t number = layer_number(layers_map_, out);
      const uint8_t le[4] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16),
                             uint8_t(number >> 24)};
      uint32_t data = b_.create_vector(le, 4, 1, 1);
      oxax::ResourceBuilder rb(b_.fbb());
      rb.add_Name(StrOff(name_off));
      rb.add_Data(U8Vec(data));
      aliases.push_back(rb.Finish().o);
    }
  std::vector<uint32_t> meta(aliases.rbegin(), aliases.rend());
  meta.push_back(norm_res);
  meta.push_back(outputs_res);
  return params_vector(b_, meta);
}

// The model table around the layers, and the finished file.
void ExportRun::write_model(int64_t block_count) {
  uint32_t model_layers = params_vector(b_, layers_);
  uint32_t model_name = b_.create_string(opts_.name);
  uint32_t model_creator = b_.create_string("LumetaRT " + host_.engine_version() + " for Python");
  uint32_t labels_vec = write_labels();
  uint32_t meta_vec = write_meta();
  uint32_t inputs_vec = uint_vector(b_, layers_map_, d_.orig_inputs);
  uint32_t outputs_vec = uint_vector(b_, layers_map_, d_.orig_outputs);

  std::optional<int32_t> count;
  if (opts_.mem_map) count = checked_int32(block_count, "BlockCount");
  oxax::ModelBuilder mb(b_.fbb());
  mb.add_Layers(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<oxax::Layer>>>(model_layers));
  mb.add_Name(StrOff(model_name));
  mb.add_Creator(StrOff(model_creator));
  if (count) {
    mb.add_BlockCount(*count);
    mb.add_BlockSize(static_cast<int32_t>(kBlockSize));
  }
  if (labels_vec)
    mb.add_Labels(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>(labels_vec));
  mb.add_Meta(flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<oxax::Resource>>>(meta_vec));
  mb.add_Inputs(U32Vec(inputs_vec));
  mb.add_Outputs(U32Vec(outputs_vec));
  uint32_t root = mb.Finish().o;
  b_.finish(root, "OXAx");
}

}  // namespace

void check_save_map(const std::string& path) {
  namespace fs = std::filesystem;
  auto refuse = [&](const std::string& why) {
    throw ValueError("cannot write the memory-map image to '" + path + "': " + why);
  };
  if (path.empty()) refuse("the path is empty");
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_symlink(st)) refuse("it is a symbolic link");
  fs::path folder = fs::path(path).parent_path();
  const bool given_folder = fs::is_directory(st);
  if (given_folder) {
    // A folder receives mem_map.png.
    folder = path;
    const fs::path image = folder / "mem_map.png";
    st = fs::symlink_status(image, ec);
    if (fs::is_symlink(st)) refuse("'" + image.string() + "' is a symbolic link");
  }
  if (folder.empty()) folder = ".";
  if (fs::exists(st) && !fs::is_regular_file(st)) refuse("it is neither a regular file nor a folder");
  if (!fs::is_directory(fs::status(folder, ec))) {
    // The first part of the folder's path that exists, where it is a file (the model's path with
    // the image's name after it): the folder cannot be there.
    fs::path part = folder;
    while (part.has_relative_path() && !fs::exists(fs::symlink_status(part, ec))) part = part.parent_path();
    if (fs::exists(fs::status(part, ec)) && !fs::is_directory(fs::status(part, ec)))
      refuse("its folder '" + folder.string() + "' " +
             (part == folder ? "is a file" : "cannot be, as '" + part.string() + "' is a file") + ", not a folder");
    refuse("its folder '" + folder.string() + "' does not exist");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) refuse("its folder '" + folder.string() + "' cannot be written");
  if (!given_folder) {
    std::string ending = fs::path(path).extension().string();
    for (char& ch : ending) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ending != ".png")
      print_line("WARNING: save_map '" + path + "' does not end in .png: the memory-map image is written there as a "
                 "PNG image");
  }
}

std::shared_ptr<ModelBuilder> Exporter::run(std::shared_ptr<ModelBuilder> builder) {
  // The image's path is checked before the conversion runs, so that a path that cannot take it
  // is told before the work, not after it.
  if (opts_.mem_map && opts_.save_map) check_save_map(*opts_.save_map);
  host_.optimize();
  DriverData d = host_.driver();
  if (!d.graph) throw ValueError("the driver has no graph");
  if (!d.tensors) d.tensors = std::make_shared<TensorDict>();
  Graph& g = *d.graph;
  if (!opts_.copy_layers.empty()) add_copy(d);
  keep_copy_targets(g);
  const std::size_t scale_room = check_scales(g);  // validate_model

  // The write order, shared by the memory plan and the layer loop (the plan adds or removes no
  // node). The plan runs before the builder makes room for the file, so that the plan's working
  // memory and the file's are not held at the same time.
  NodeOrder order;
  int64_t block_count = 0;
  // The plan, kept for the image, which is drawn only once the file is complete (a failed
  // export leaves no image of a plan that was never written). Its layer names are copied: a
  // plug-in writer may rename or remove nodes.
  std::optional<MemoryPlan> drawn;
  std::vector<std::string> drawn_names;
  if (opts_.mem_map) {
    order = write_sequence(g);
    MemoryPlan plan = plan_memory(g, order, d.orig_outputs, kBlockSize, opts_.opt_map, opts_.save_layers);
    block_count = plan.block_count;
    if (opts_.save_map) {
      drawn_names.assign(plan.layers.names.begin(), plan.layers.names.end());
      for (std::size_t i = 0; i < drawn_names.size(); ++i) plan.layers.names[i] = drawn_names[i];
      drawn = std::move(plan);
    }
  }

  if (!builder) builder = std::make_shared<ModelBuilder>();
  ExportRun file(host_, opts_, d, *builder);
  file.reserve_room(scale_room);
  file.apply_names();
  file.write_external_constants();
  if (!opts_.mem_map) order = write_sequence(g);
  file.write_nodes(order);
  if (opts_.svm) file.write_svm();
  file.write_model(block_count);
  if (!verify_model(builder->output()))
    throw ValueError("the written model does not pass verification against the model schema");
  if (drawn) host_.draw_memory_map(*drawn, *opts_.save_map);
  return builder;
}

}  // namespace oxa
