#include "oxa/driver/handover.h"

#include <optional>
#include <string>
#include <vector>

#include "oxa/core/errors.h"

namespace oxa::driver {

namespace {

// numpy.asarray of a node value; a tensor is moved out (it shares its buffer either way).
std::optional<Tensor> as_array(Value& v) {
  if (auto* t = std::get_if<Tensor>(&v)) return std::move(*t);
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

bool is_array_like(const Value& v) {
  return std::holds_alternative<Tensor>(v) || std::holds_alternative<int64_t>(v) ||
         std::holds_alternative<double>(v) || std::holds_alternative<bool>(v) ||
         std::holds_alternative<IntList>(v) || std::holds_alternative<FloatList>(v);
}

}  // namespace

void populate_tensors(Graph& graph, TensorDict& tensors) {
  // Every value is checked before anything moves. Nodes stay where they are meanwhile, so each
  // is remembered by its name and value rather than looked up again.
  struct Held {
    const std::string* name;
    NodeData* data;
    Value* value;
  };
  std::vector<Held> held;
  graph.for_each_node([&](const std::string& name, NodeData& data) {
    Value* v = data.find("np_tensor");
    if (!v) return;
    if (!is_array_like(*v))
      throw TypeError("np_tensor of node " + name + " holds a " + value_kind(*v) +
                      ", which is not an array");
    held.push_back({&name, &data, v});
  });
  for (auto& h : held) {
    tensors.set(*h.name, std::move(*as_array(*h.value)));
    h.data->erase("np_tensor");
  }
}

}  // namespace oxa::driver
