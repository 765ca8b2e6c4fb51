// The form of quantisation parameters: plain numbers and lists become arrays at the start of the
// pipeline, int8 layer outputs may move to uint8, every zero point ends as int32, and alt_input
// references follow the renames of fusions.
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// A plain number becomes a one-entry array, a plain list of n numbers an array of shape [1, n],
// cast to `dtype` and set by `set` (the rewriter's setter of that key); an array (of any type and
// shape) stays as it is.
void to_array(Rewriter& rw, const std::string& node, std::string_view key, DType dtype,
              void (Rewriter::*set)(const std::string&, const Tensor&)) {
  const Value* v = rw.graph().node(node).find(key);
  if (!v || std::holds_alternative<Tensor>(*v)) return;
  Tensor t;
  if (const auto* f = std::get_if<double>(v)) t = Tensor::from_vector<double>({*f}, {1});
  else if (const auto* i = std::get_if<int64_t>(v)) t = Tensor::from_vector<int64_t>({*i}, {1});
  else if (const auto* b = std::get_if<bool>(v)) t = Tensor::from_vector<int64_t>({*b ? 1 : 0}, {1});
  else if (const auto* fl = std::get_if<FloatList>(v)) t = Tensor::from_vector<double>(*fl, {1, static_cast<int64_t>(fl->size())});
  else if (const auto* il = std::get_if<IntList>(v)) t = Tensor::from_vector<int64_t>(*il, {1, static_cast<int64_t>(il->size())});
  else throw ValueError(std::string(key) + " of node '" + node + "' is neither a number nor a list of numbers");
  (rw.*set)(node, kernels::cast(t, dtype));
}

}  // namespace

bool scale_zero_to_list(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  ctx.graph.for_each_node([&](const std::string& name, const NodeData&) {
    to_array(rw, name, "quant_scale", DType::Float32, &Rewriter::set_quant_scale);
    to_array(rw, name, "zero_point", DType::Int64, &Rewriter::set_zero_point);
  });
  return steps::fired_if(rw.changed(), steps::step("pipeline:scale_zero_to_list"));
}

bool force_activations_to_uint8(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  ctx.graph.for_each_node([&](const std::string& name, const NodeData& d) {
    // (a layer without a datatype stores float32: a float layer read back from a model file)
    if (!d.contains("activation") || datatype_of(d) != DType::Int8) return;
    Tensor zero = shift_zero_point(required_quant_param(d, "zero_point"), DType::UInt8, name);
    rw.set_attr(name, "datatype", DType::UInt8);
    rw.set_attr(name, "data_format", std::string("UINT8"));
    rw.set_zero_point(name, zero);
  });
  return steps::fired_if(rw.changed(), steps::step("pipeline:force_activations_to_uint8"));
}

bool clean_zero_point(PassContext& ctx) {
  Rewriter rw = ctx.rewriter();
  CastTables cast;  // (a zero point many nodes share is cast once)
  ctx.graph.for_each_node([&](const std::string& name, const NodeData& d) {
    const Value* v = d.find("zero_point");
    if (!v) return;
    const auto* t = std::get_if<Tensor>(v);
    if (!t) throw TypeError("zero_point of node '" + name + "' is not an array");
    rw.set_zero_point(name, cast.cast(*t, DType::Int32, budget(ctx), "the int32 zero point of '" + name + "'"));
  });
  return steps::fired_if(rw.changed(), steps::step("pipeline:clean_zero_point"));
}

bool update_alt_inputs(PassContext& ctx) {
  std::unordered_map<std::string, std::string> renamed(ctx.relabeled_names.begin(), ctx.relabeled_names.end());
  Rewriter rw = ctx.rewriter();
  ctx.graph.for_each_node([&](const std::string& name, const NodeData& d) {
    auto alt = name_under(d, "alt_input");
    if (!alt) return;
    // Follow the chain of renames while the name is no node. A chain that comes back to a name
    // it passed leads nowhere: the reference stays as it was.
    std::string current = *alt;
    std::unordered_set<std::string> seen{current};
    while (!ctx.graph.has_node(current)) {
      auto it = renamed.find(current);
      if (it == renamed.end()) break;
      if (!seen.insert(it->second).second) {
        current = *alt;
        break;
      }
      current = it->second;
    }
    rw.set_alt_input(name, current);
  });
  return rw.changed();
}

}  // namespace oxa::passes
