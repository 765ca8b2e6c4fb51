#include "oxa/core/graph.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/hash_index.h"

namespace oxa {

// The entries live in a deque, which keeps them where they are, with no allocation of their own;
// an erased entry is cleared and used again by a later one. The order is a vector of entry
// pointers whose erased slots are holes, closed when holes make up half of it.
struct TensorDict::Store {
  struct Entry {
    std::string name;
    Tensor tensor;
    std::size_t pos = 0;  // in slots
  };
  std::deque<Entry> entries;
  std::vector<Entry*> spare;
  std::vector<Entry*> slots;
  std::size_t holes = 0;
  HashIndex<Entry*, nullptr> index;  // by name

  Entry* find(std::string_view name) const { return index.find(name, index.hash(name), NameMember{}); }
  Entry& get(std::string_view name) const {
    if (Entry* e = find(name)) return *e;
    throw KeyError(std::string(name));
  }
};

TensorDict::TensorDict() : store_(std::make_unique<Store>()) {}
TensorDict::~TensorDict() = default;

std::size_t TensorDict::size() const { return store_->slots.size() - store_->holes; }

bool TensorDict::contains(std::string_view name) const { return store_->find(name) != nullptr; }

const Tensor& TensorDict::at(std::string_view name) const { return store_->get(name).tensor; }
Tensor& TensorDict::at(std::string_view name) { return store_->get(name).tensor; }

const Tensor* TensorDict::find(std::string_view name) const {
  const Store::Entry* e = store_->find(name);
  return e ? &e->tensor : nullptr;
}

void TensorDict::set(const std::string& name, Tensor t) {
  Store& s = *store_;
  const std::size_t h = s.index.hash(name);
  if (Store::Entry* e = s.index.find(name, h, NameMember{})) {
    e->tensor = std::move(t);
    return;
  }
  Store::Entry* e;
  if (!s.spare.empty()) {
    e = s.spare.back();
    s.spare.pop_back();
  } else {
    e = &s.entries.emplace_back();
  }
  e->name = name;
  e->tensor = std::move(t);
  e->pos = s.slots.size();
  s.slots.push_back(e);
  s.index.insert(e, h, NameMember{});
}

bool TensorDict::erase(std::string_view name) {
  Store& s = *store_;
  Store::Entry* e = s.find(name);
  if (!e) return false;
  s.index.erase(e, s.index.hash(e->name), NameMember{});
  s.slots[e->pos] = nullptr;
  e->name.clear();
  e->tensor = Tensor();
  s.spare.push_back(e);
  if (++s.holes > 64 && 2 * s.holes > s.slots.size()) {
    std::size_t k = 0;
    for (Store::Entry* x : s.slots)
      if (x) {
        x->pos = k;
        s.slots[k++] = x;
      }
    s.slots.resize(k);
    s.holes = 0;
  }
  return true;
}

std::vector<std::string> TensorDict::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Store::Entry* e : store_->slots)
    if (e) out.push_back(e->name);
  return out;
}

void TensorDict::visit(void* ctx, Visit fn) const {
  // By position, read afresh each step: an entry set by `fn` goes last and is visited too.
  const auto& slots = store_->slots;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (const Store::Entry* e = slots[i]) fn(ctx, e->name, e->tensor);
}

}  // namespace oxa
