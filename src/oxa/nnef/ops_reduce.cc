// Reductions (sum, mean, min, max) and softmax. Axes are the document's; the layout pass
// renumbers those of the nodes it moves to NHWC.
#include <algorithm>
#include <set>

#include "oxa/core/errors.h"
#include "oxa/import/frame.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"

namespace oxa::nnef {

namespace {

template <const char* Name>
void reduce(Textlift& tl, const Operation& op) {
  tl.import_reduce(op, Name);
}

void import_softmax(Textlift& tl, const Operation& op) {
  const std::string& n = Textlift::result_name(op, "y");
  const std::string& x = Textlift::operand_name(op, "x");
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes", {1});
  if (axes.empty())
    Textlift::cannot_convert(op, n, "its axes are empty (a softmax of each value alone, 1 everywhere), which a softmax layer cannot hold");
  importer::emit(*tl.graph(), n,
                 NodeData{{"op", std::string("softmax")}, {"x", x}, {"axes", axes}, {"output_shape", tl.graph()->node(x).output_shape()}},
                 {x});
}

constexpr char kSum[] = "sum_reduce", kMean[] = "mean_reduce", kMin[] = "min_reduce", kMax[] = "max_reduce";

}  // namespace

// A sum_reduce with `normalize` set is a mean.
void Textlift::import_reduce(const Operation& op, const std::string& op_name) {
  const std::string& n = result_name(op, "output");
  const std::string& in = operand_name(op, "input");
  IntList input = graph_->node(in).output_shape();
  OpAttrs a(op, n);
  IntList axes = a.read.get_ints("axes");
  std::string kind = op_name;
  if (kind == "sum_reduce" && a.read.has("normalize") && a.flag("normalize")) kind = "mean_reduce";
  int64_t rank = static_cast<int64_t>(input.size());
  for (int64_t ax : axes)
    if (ax < 0) shape_failure(n, {in}, "All items in axes must be non-negative");
  for (int64_t ax : axes)
    if (ax >= rank) shape_failure(n, {in}, "All items in axes must be less than the rank of input");
  if (std::set<int64_t>(axes.begin(), axes.end()).size() != axes.size()) shape_failure(n, {in}, "All items in axes must be unique");
  IntList out = input;
  for (int64_t ax : axes) out[ax] = 1;
  // A reduction over no axis leaves every value as it is: a reshape to the input's own shape
  // (a written reduction never has empty axes).
  if (axes.empty()) {
    importer::emit(*graph_, n, NodeData{{"op", std::string("reshape")}, {"input", in}, {"shape", out}, {"output_shape", out}}, {in});
    return;
  }
  importer::emit(*graph_, n, NodeData{{"op", kind}, {"input", in}, {"axes", axes}, {"output_shape", out}}, {in});
}

void register_reduce(OpTable& t) {
  t.add("max_reduce", reduce<kMax>);
  t.add("mean_reduce", reduce<kMean>);
  t.add("min_reduce", reduce<kMin>);
  t.add("softmax", import_softmax);
  t.add("sum_reduce", reduce<kSum>);
}

}  // namespace oxa::nnef
