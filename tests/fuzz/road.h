// What the fuzz targets share: a silent console, and the conversion road with its options drawn
// from the input, so that the importers' arguments, the pipeline's switches and the exporter are
// fuzzed along with the readers.
//
// A road input is an option head of kHeadSize bytes followed by the model. A head of zero bytes
// is a plain import with the driver's default options; the seeds carry such a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxa/driver/driver.h"
#include "oxa/export/exporter.h"

namespace oxa::fuzz {

// Sends the console's lines nowhere (a conversion prints for every input); call once.
void silence();

inline constexpr std::size_t kHeadSize = 8;

// The options of one road, read from the head.
struct Road {
  driver::DriverOptions options;
  std::string input_format = "none";  // the importer's layout argument
  int64_t batch = 1;
  bool optimize = false;  // run the pipeline
  bool write = false;     // export, and check the written file against the schema
  bool mem_map = true;
  bool opt_map = true;
  // 0: no cut; otherwise 1 + the index (modulo the node count) of the node to cut at.
  uint8_t cut_in = 0;
  uint8_t cut_out = 0;
};

// Reads the head off the input; false when the input is shorter than the head.
bool take_head(const uint8_t*& data, std::size_t& size, Road& road);

// The importer of the model under test, constructed for the road's layout and batch and for
// `cuts` (empty, or the pair of input and output names). An importer that takes no cuts returns
// nullptr for a non-empty `cuts`; the cut is then the exporter's input and output names.
using MakeImporter = std::function<std::unique_ptr<driver::Importer>(
    const Road& road, const std::vector<std::vector<std::string>>& cuts)>;

// Imports (once more with the cut when the head asks for one), runs the pipeline and exports as
// the head asks. The core's exceptions pass to the caller; an exported file that fails the
// verifier aborts.
void drive(const Road& road, const MakeImporter& make);

// drive() for a whole road input, with the core's exceptions caught: the body of a target.
void run_road(const uint8_t* data, std::size_t size, const MakeImporter& make);

// An Importer over any of the core's importers (each returns an importer::ImportResult), which
// hands the importer's budget on to the pipeline.
template <class Lift>
using Adapter = driver::LiftImporter<Lift>;

}  // namespace oxa::fuzz
