#include "oxa/driver/handover.h"

#include <optional>
#include <string>
#include <vector>

#include "oxa/core/errors.h"

namespace oxa::driver {

namespace {

// numpy.asarray of a node value.
std::optional<Tensor> as_array(const Value& v) {
  if (const auto* t = std::get_if<Tensor>(&v)) return *t;
  if (const auto* i = std::get_if<int64_t>(&v)) return Tensor::scalar<int64_t>(*i);
  if (const auto* d = std::get_if<double>(&v)) return Tensor::scalar<double>(*d);
  if (const auto* b = std::get_if<bool>(&v)) {
    Tensor t(DType::Bool, {});
    t.mutable_values<bool>()[0] = *b;
    return t;
  }
  if (const auto* il = std::get_if<IntList>(&v))
    return Tensor::from_vector<int64_t>(*il, {static_cast<int64_t>(il->size())});
  if (const auto* fl = std::get_if<FloatList>(&v))
    return Tensor::from_vector<double>(*fl, {static_cast<int64_t>(fl->size())});
  return std::nullopt;
}

}  // namespace

void populate_tensors(Graph& graph, TensorDict& tensors) {
  // Every value is checked before anything moves. Nodes stay where they are meanwhile, so each
  // is remembered by its name and attributes rather than looked up again.
  struct Moved {
    const std::string* name;
    NodeData* data;
    Tensor value;
  };
  std::vector<Moved> moved;
  graph.for_each_node([&](const std::string& name, NodeData& data) {
    const Value* v = data.find("np_tensor");
    if (!v) return;
    auto t = as_array(*v);
    if (!t)
      throw TypeError("np_tensor of node " + name + " holds a " + value_kind(*v) +
                      ", which is not an array");
    moved.push_back({&name, &data, std::move(*t)});
  });
  for (auto& m : moved) {
    tensors.set(*m.name, std::move(m.value));
    m.data->erase("np_tensor");
  }
}

}  // namespace oxa::driver
