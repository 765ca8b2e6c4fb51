// The record of what the import running on this thread leaves out. The kit's dispatch records an
// operator that no translator takes, and one that reads a tensor such an operator would have
// computed; a translator that finds a form it cannot express reports it with `leave_out`. The
// record (rewrite/uncomputable.h) lives for one import, installed by `Recording`; the driver
// installs one around every importer it runs, so that every route gives the same error for an
// output that cannot be computed.
#pragma once

#include <string>
#include <vector>

#include "oxa/rewrite/uncomputable.h"

namespace oxa::importer {

// The record of the import running on this thread, or null when none is installed.
Unimported* recording();

// Installs a record for this thread for the life of the object, unless one is installed already:
// an importer run by the driver records into the driver's record.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  Unimported& record() { return *active_; }

 private:
  Unimported own_;
  Unimported* active_;
  Unimported* outer_;
};

// Records `op` in this thread's record, if one is installed.
void leave_out(LeftOut op, const std::vector<std::string>& outputs);

// After an importer's "Model imported successfully", when `record` holds operators left out: a line
// naming them, so that the line before is not read as more than it says (a conversion whose
// outputs are computed from one of them cannot go on).
void report_left_out(const Unimported& record);

}  // namespace oxa::importer
