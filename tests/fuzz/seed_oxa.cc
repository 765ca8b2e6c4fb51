// Writes the .oxa files the fuzz targets start from: each model given is converted with the
// default options into <out dir>/<index>.oxa; models the core refuses are passed over.
//   seed_oxa <out dir> <model>...
#include <cstdio>
#include <fstream>
#include <string>

#include "oxa/core/errors.h"
#include "road.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: seed_oxa <out dir> <model>...\n");
    return 2;
  }
  oxa::fuzz::silence();
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    try {
      oxa::driver::Driver d{std::string(argv[i])};
      d.optimize();
      oxa::StaticHost host(oxa::DriverData{d.graph(), d.tensors(), d.orig_inputs(), d.orig_outputs(), d.budget()});
      oxa::ExportOptions options;
      options.name = "seed";
      oxa::Exporter exporter(host, options);
      auto builder = exporter.run();
      auto out = builder->output();
      std::ofstream(std::string(argv[1]) + "/" + std::to_string(i - 2) + ".oxa", std::ios::binary)
          .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
      ++written;
    } catch (const oxa::Error&) {
    }
  }
  std::printf("seed_oxa: %d of %d models written\n", written, argc - 2);
  return 0;
}
