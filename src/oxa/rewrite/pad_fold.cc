/*
 * Adds a pad's amounts to its reader's own head and tail lists, making both checks before the
 * first edit to the graph.
 */
#include "oxa/rewrite/pad_fold.h"

#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"

namespace oxa {

bool reads_only_as_input(const Graph& g, const std::string& pad, const std::string& reader) {
  bool input = false;
  for (const auto& [key, producer] : operand_refs(g, reader)) {
    if (producer != pad) continue;
    if (key != "input") return false;
    input = true;
  }
  return input;
}

bool fold_pad_into_reader(Rewriter& rw, const std::string& pad, const std::string& reader) {
  const Graph& g = rw.graph();
  if (!reads_only_as_input(g, pad, reader)) return false;
  const NodeData& p = g.node(pad);
  const NodeData& r = g.node(reader);
  const IntList& pad_head = p.get_ints("head");
  const IntList& pad_tail = p.get_ints("tail");
  IntList head = r.get_ints("head"), tail = r.get_ints("tail");
  // A reader list longer than the pad's would make the unsigned skip below wrap around.
  if (pad_tail.size() != pad_head.size() || tail.size() != head.size() || head.size() > pad_head.size())
    throw ValueError("pad '" + pad + "' cannot fold into the padding of '" + reader + "': their head and tail lists differ in length");
  // With four pad entries and two reader entries, skip is 2: pad_head[2] and pad_head[3] are added
  // to head[0] and head[1].
  const std::size_t skip = pad_head.size() - head.size();
  for (std::size_t i = 0; i < head.size(); ++i) {
    head[i] += pad_head[skip + i];
    tail[i] += pad_tail[skip + i];
  }
  // Copied out of the pad's node, which is erased below.
  const std::string source = p.get_str("input");
  rw.set_attr(reader, "head", std::move(head));
  rw.set_attr(reader, "tail", std::move(tail));
  rw.set_operand(reader, "input", source);
  rw.erase(pad);
  return true;
}

}  // namespace oxa
