// Exporter: turns the driver's graph into the bytes of one .oxa model file (run), with the
// layer copies, scale validation and memory planning that come before the layers are written.
// What needs the outside world (the driver's optimize, plug-in writers, the memory-map image,
// the engine's version) goes through ExportHost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/export/layer.h"
#include "oxa/export/memory_plan.h"

namespace oxa {

struct ExportOptions {
  std::string name;
  bool mem_map = true;
  bool opt_map = true;
  std::optional<std::string> save_map;
  std::vector<std::string> save_layers;
  std::vector<std::pair<std::string, std::string>> copy_layers;  // (source, target)
  std::optional<std::string> svm;
  std::optional<std::vector<std::pair<std::string, Tensor>>> ext_constants;
  std::optional<std::vector<std::string>> labels;
  std::vector<std::string> input_names;   // empty: the graph's names
  std::vector<std::string> output_names;  // empty: the graph's names
  std::string normalization = "none";
};

class ExportHost {
 public:
  virtual ~ExportHost() = default;
  // The driver's optimize().
  virtual void optimize() {}
  // The driver's graph, tensor_dict and input/output names, read after optimize().
  virtual DriverData driver() = 0;
  // Whether a plug-in offers a writer for `op`, and the call of that writer (which returns the
  // offset of the finished Layer table it wrote into `b`).
  virtual bool has_plugin_writer(std::string_view op) { return false; }
  virtual uint32_t call_plugin_writer(std::string_view op, ModelBuilder& b, const LayerMap& layers,
                                      const std::string& name, const std::string* alt_name);
  // Called each time run() gives a layer its number (plug-ins see the numbers through it).
  virtual void layer_numbered(const std::string& key, uint32_t number) {}
  // Writes the SVM head after the graph's layers: appends each layer's offset to `layers` and
  // numbers it into `layers_map` with `layer_index` (the next layer number, advanced per layer).
  // By default the built-in head; the Python exporter calls its own export_svm method.
  virtual void write_svm(ModelBuilder& b, DriverData& d, LayerMap& layers_map, uint32_t& layer_index,
                         std::vector<uint32_t>& layers, const std::string& svm);
  // Draws the memory-map image to `path` (the Python side does this).
  virtual void draw_memory_map(const MemoryPlan& plan, const std::string& path) {}
  // The inference engine's version text for the creator string.
  virtual std::string engine_version() { return "unknown"; }
};

// A host for a driver whose state is fixed (C++ callers and tests).
class StaticHost : public ExportHost {
 public:
  explicit StaticHost(DriverData d) : data_(std::move(d)) {}
  DriverData driver() override { return data_; }

 private:
  DriverData data_;
};

class Exporter {
 public:
  Exporter(ExportHost& host, ExportOptions options);

  ExportOptions& options() { return opts_; }
  const ExportOptions& options() const { return opts_; }

  // Runs the export; the returned builder is finished and its output verified against the
  // schema. `builder` (when given) is the builder to write into; plug-ins see the same one.
  std::shared_ptr<ModelBuilder> run(std::shared_ptr<ModelBuilder> builder = nullptr);

  // Turns each (source, target) pair into a copy node and a zero-filled variable target.
  void add_copy(DriverData& d);
  // Adds the target of every copy node of the graph to the saved layers, as add_copy does for
  // the copies it makes: a copy writes its target on each run and the application reads it on
  // the next, so no other layer may take its memory. A graph read back from a model file holds
  // copies that no add_copy of this run made.
  void keep_copy_targets(const Graph& g);
  // ValueError when a quant_scale holds a NaN, an infinity or a negative scale.
  static void validate_model(const Graph& g);
  // Plans memory, sets `block` keys, prints statistics and draws the image when `save_map`
  // (checked first, check_save_map).
  int64_t memory_map(Graph& g, const std::vector<std::string>& outputs, int64_t block_size,
                     bool opt_map, const std::optional<std::string>& save_map,
                     const std::vector<std::string>& save_layers);

 private:
  ExportHost& host_;
  ExportOptions opts_;
};

// ValueError unless the memory-map image can be written at `path` (a file, or a folder that
// receives mem_map.png): neither it nor mem_map.png in it is a symbolic link or anything but a
// regular file, and its folder exists and can be written. The exporter checks this before it
// runs anything. The image is a PNG image: a file name that does not end in ".png" (any case)
// is written all the same, after the line "WARNING: save_map '<path>' does not end in .png: the
// memory-map image is written there as a PNG image".
void check_save_map(const std::string& path);

// The note every error of a layer writer carries: "while writing node 'x' (op)". A host adds it
// to what a plug-in writer raises in its own terms (the run adds it to the core's errors).
std::string writing_note(std::string_view key, std::string_view op);

// Whether bytes are a model file that passes the FlatBuffers verifier for the schema.
bool verify_model(std::span<const uint8_t> bytes);

}  // namespace oxa
