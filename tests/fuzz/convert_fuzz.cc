// libFuzzer target for the core driver's whole road: input -> selection -> import -> pipeline ->
// export. Bytes carrying the TFLite identifier are given as a TFLite model's bytes; an NNEF
// document (it begins with "version") is written to a .nnef file and an MMdnn IR graph (bytes that
// parse as one with at least one node) to <prefix>.pb, and the driver is given the path, so that
// it selects them by its probes as it does a user's model. Anything else is given as TFLite bytes.
// Any input must end in one of the core's exceptions or in a model file that passes the
// FlatBuffers verifier; never in a crash, a sanitizer report, a hang or an unverifiable file.
//   convert_fuzz -max_len=65536 <corpus dir of .tflite files, NNEF documents and IR graphs>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/driver/driver.h"
#include "oxa/export/exporter.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/schema/mmdnn_ir.pb.h"
#include "road.h"

namespace {

namespace fs = std::filesystem;

// The process's folder for the model files it writes, removed at exit.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("convert_fuzz_" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static const Scratch folder;
  return folder.dir;
}

std::string written(const std::string& name, const uint8_t* data, std::size_t size) {
  const fs::path path = scratch() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  return path.string();
}

bool is_ir_graph(const uint8_t* data, std::size_t size) {
  try {
    return oxa::mmdnn::parse_graph(data, size)->node_size() > 0;
  } catch (const oxa::Error&) {
    return false;
  }
}

std::unique_ptr<oxa::driver::Driver> driver_for(const uint8_t* data, std::size_t size) {
  using oxa::driver::Driver;
  if (!oxa::driver::carries_tflite_identifier({data, size})) {
    if (std::string_view(reinterpret_cast<const char*>(data), size).starts_with("version"))
      return std::make_unique<Driver>(written("m.nnef", data, size));
    if (is_ir_graph(data, size)) {
      written("net.pb", data, size);
      return std::make_unique<Driver>((scratch() / "net").string());
    }
  }
  return std::make_unique<Driver>(std::make_shared<const std::vector<uint8_t>>(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  oxa::fuzz::silence();
  std::vector<uint8_t> out;
  try {
    auto d = driver_for(data, size);
    d->optimize();
    oxa::StaticHost host(oxa::DriverData{d->graph(), d->tensors(), d->orig_inputs(), d->orig_outputs(), d->budget()});
    oxa::ExportOptions options;
    options.name = "fuzz";
    oxa::Exporter exporter(host, options);
    auto builder = exporter.run();
    auto span = builder->output();
    out.assign(span.begin(), span.end());
  } catch (const oxa::Error&) {
    return 0;
  }
  if (!oxa::verify_model(out)) {
    std::fprintf(stderr, "convert_fuzz: the exported model fails the verifier\n");
    std::abort();
  }
  return 0;
}
