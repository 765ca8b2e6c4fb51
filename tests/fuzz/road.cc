/*
 * Turns a fuzz input into one run of the driver: the leading option bytes become a Road, and the
 * rest is the model that the caller's importer factory reads. run_road silences the console,
 * decodes the head and calls drive, which imports, optionally cuts and optimizes, then exports and
 * verifies. The core's own errors end a run quietly, while a file that fails the verifier aborts
 * the process.
 */
#include "road.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"

namespace oxa::fuzz {

namespace {

class NullConsole : public Console {
 public:
  void print_line(std::string_view) override {}
  // Answers at once with an empty line, so a prompt cannot stall the fuzzer on standard input.
  std::string read_line() override { return {}; }
};

// The modulo makes any index valid, but the list must not be empty.
std::string pick(std::span<const std::string_view> list, unsigned index) {
  return std::string(list[index % list.size()]);
}

// The pipeline's skip keys, each once, in table order.
const std::vector<std::string>& skip_keys() {
  // Duplicates are dropped so that one head bit governs one key; a repeated key could be flipped
  // twice and end up unchanged.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& step : driver::pipeline_steps()) {
      std::string key(step.skip_key);
      if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
  }();
  return keys;
}

}  // namespace

void silence() {
  static const bool done = (set_console(std::make_shared<NullConsole>()), true);
  (void)done;
}

// On success `data` and `size` are moved past the head; on a short input they and `road` stay
// untouched.
bool take_head(const uint8_t*& data, std::size_t& size, Road& road) {
  if (size < kHeadSize) return false;
  const uint8_t* h = data;
  data += kHeadSize;
  size -= kHeadSize;

  static constexpr std::string_view kFormats[] = {"none", "nhwc", "nchw", "none"};
  static constexpr std::string_view kFilterTypes[] = {"none", "uint8", "int8", "float32"};
  auto& o = road.options;
  road.optimize = h[0] & 1;
  road.write = h[0] & 2;
  o.quantize = h[0] & 4;
  o.quant_tensor = h[0] & 8;
  o.quant_channel = h[0] & 16;
  o.force_quant_tensor = h[0] & 32;
  if (h[0] & 64) o.activation_datatype = "uint8";
  if (h[0] & 128) o.panel_shuffle = "1";
  o.input_type = pick(driver::accepted_input_types(), h[1] & 15);
  o.output_type = pick(driver::accepted_output_types(), h[1] >> 4);
  road.input_format = pick(kFormats, h[2] & 3);
  o.onnx_input_format = road.input_format;
  o.nnef_format = (h[2] & 4) ? "nchw" : "nhwc";
  o.transpose_conv_filter_datatype = pick(kFilterTypes, (h[2] >> 3) & 3);
  // Inverted, so an all-zero head leaves both maps on.
  road.mem_map = !(h[2] & 32);
  road.opt_map = !(h[2] & 64);
  road.batch = 1 + (h[3] & 3);
  // Each set bit flips one skip key's membership in the default list.
  const auto& keys = skip_keys();
  // For example h[4] = 5 and h[5] = 1 give 0x105, which flips keys 0, 2 and 8.
  const unsigned mask = h[4] | (h[5] << 8);
  for (std::size_t i = 0; i < keys.size() && i < 16; ++i) {
    if (!(mask >> i & 1)) continue;
    auto& list = o.skip_optimizations;
    auto it = std::find(list.begin(), list.end(), keys[i]);
    if (it == list.end()) list.push_back(keys[i]);
    else list.erase(it);
  }
  road.cut_in = h[6];
  road.cut_out = h[7];
  return true;
}

void drive(const Road& road, const MakeImporter& make) {
  // The first import is uncut because the cut points are chosen from the names of its nodes.
  auto d = std::make_unique<driver::Driver>(make(road, {}), road.options);
  std::vector<std::vector<std::string>> export_cuts;
  if (road.cut_in || road.cut_out) {
    const auto names = d->graph()->nodes();
    if (names.empty()) return;
    auto at = [&](uint8_t cut, const std::vector<std::string>& whole) {
      // Zero keeps the whole model's ends. Otherwise, with 3 nodes, a cut of 5 picks index (5 - 1)
      // % 3 = 1.
      return cut ? std::vector<std::string>{names[(cut - 1) % names.size()]} : whole;
    };
    std::vector<std::vector<std::string>> cuts{at(road.cut_in, d->orig_inputs()),
                                               at(road.cut_out, d->orig_outputs())};
    // A null importer means the cut is not made at import, so the names are handed to the exporter
    // instead.
    if (auto cut = make(road, cuts)) {
      auto options = road.options;
      options.subgraph_names = cuts;
      d = std::make_unique<driver::Driver>(std::move(cut), options);
    } else {
      export_cuts = std::move(cuts);
    }
  }
  if (road.optimize) d->optimize();
  if (!road.write) return;
  StaticHost host(DriverData{d->graph(), d->tensors(), d->orig_inputs(), d->orig_outputs(), d->budget()});
  ExportOptions options;
  options.name = "fuzz";
  options.mem_map = road.mem_map;
  options.opt_map = road.opt_map;
  if (!export_cuts.empty()) {
    options.input_names = export_cuts[0];
    options.output_names = export_cuts[1];
  }
  Exporter exporter(host, options);
  auto builder = exporter.run();
  if (!verify_model(builder->output())) {
    std::fprintf(stderr, "fuzz: the exported model fails the verifier\n");
    // Aborts rather than throws, since run_road would swallow a core error.
    std::abort();
  }
}

void run_road(const uint8_t* data, std::size_t size, const MakeImporter& make) {
  silence();
  Road road;
  // Moves just this function's copies of the pointer and size; the factories capture their
  // caller's and skip the head themselves.
  if (!take_head(data, size, road)) return;
  try {
    drive(road, make);
  } catch (const Error&) {
  }
}

}  // namespace oxa::fuzz
