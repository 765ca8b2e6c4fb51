// A pad moved into the padding of the layer that reads it: what the importers' clean-ups and the
// padding pass do once each has decided that the layer pads as the pad does.
#pragma once

#include <string>

#include "oxa/rewrite/rewriter.h"

namespace oxa {

// Whether `reader` reads `pad` under "input", and under no other key (as its filter too).
bool reads_only_as_input(const Graph& g, const std::string& pad, const std::string& reader);

// Folds `pad` into `reader`, its only reader, which reads it under "input": the pad's head and
// tail amounts are added to the reader's, entry by entry from the last axis back (the reader's
// lists may cover only the pad's last axes, as an NCHW convolution's two spatial entries do),
// the reader reads the pad's input instead, and the pad is erased. The caller has checked that
// the reader pads with the pad's fill value and that the pad pads no axis the reader's lists
// leave out, and that the reader reads the pad only so (reads_only_as_input): nothing changes
// otherwise, and the result is false.
bool fold_pad_into_reader(Rewriter& rw, const std::string& pad, const std::string& reader);

}  // namespace oxa
