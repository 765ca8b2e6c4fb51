// The hand-over of an imported graph to the driver.
#pragma once

#include "oxa/core/graph.h"

namespace oxa::driver {

// Moves every node's "np_tensor" into `tensors` under the node's name (replacing an entry of that
// name), in node order, and deletes the key from the node. A tensor value is moved as it is
// (sharing its buffer); a number or a list of numbers becomes the array numpy would infer for it
// (int64, float64 or bool). TypeError, before anything moves, for any other value.
void populate_tensors(Graph& graph, TensorDict& tensors);

}  // namespace oxa::driver
