#include "oxa/core/node_data.h"

#include <utility>

#include "oxa/core/errors.h"

namespace oxa {
namespace {

// Whether an entry's key is `key`. Keys are short, and most that differ differ in length or first
// letter: a plain loop over the bytes costs less than a call to memcmp.
bool same_key(const std::string& k, std::string_view key) {
  if (k.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (k[i] != key[i]) return false;
  return true;
}

[[noreturn]] void wrong_kind(std::string_view key, const Value& v, const char* wanted) {
  throw ValueError("attribute '" + std::string(key) + "' holds a " + value_kind(v) + ", not a " +
                   wanted);
}

}  // namespace

NodeData::NodeData(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.key_, e.value_);
}

NodeData& NodeData::operator=(const NodeData& other) {
  entries_ = other.entries_;
  copy_tags(other);
  touch_op();
  return *this;
}

NodeData& NodeData::operator=(NodeData&& other) noexcept {
  entries_ = std::move(other.entries_);
  copy_tags(other);
  touch_op();
  other.touch_op();
  return *this;
}

const Value* NodeData::find(std::string_view key) const {
  const std::size_t n = entries_.size();
  const std::size_t tagged = n < kTagged ? n : kTagged;
  const uint8_t t = tag_of(key);
  for (std::size_t i = 0; i < tagged; ++i)
    if (tags_[i] == t && same_key(entries_[i].key_, key)) return &entries_[i].value_;
  for (std::size_t i = tagged; i < n; ++i)
    if (same_key(entries_[i].key_, key)) return &entries_[i].value_;
  return nullptr;
}

Value* NodeData::find(std::string_view key) {
  if (key == "op") touch_op();
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value& NodeData::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw KeyError(std::string(key));
}

Value& NodeData::at(std::string_view key) {
  if (auto v = find(key)) return *v;
  throw KeyError(std::string(key));
}

void NodeData::set(std::string_view key, Value v) {
  if (auto slot = find(key)) {
    *slot = std::move(v);
    return;
  }
  // Maps hold a handful of keys: growing by two, then by half, wastes fewer entries than doubling.
  if (entries_.size() == entries_.capacity()) {
    const std::size_t n = entries_.size();
    entries_.reserve(n < 8 ? n + 2 : n + n / 2);
  }
  if (entries_.size() < kTagged) tags_[entries_.size()] = tag_of(key);
  entries_.emplace_back(std::string(key), std::move(v));
}

bool NodeData::erase(std::string_view key) {
  if (key == "op") touch_op();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (same_key(it->key_, key)) {
      const std::size_t at = static_cast<std::size_t>(it - entries_.begin());
      entries_.erase(it);
      // The tags of the entries after it move up with them.
      for (std::size_t i = at; i + 1 < kTagged; ++i) tags_[i] = tags_[i + 1];
      if (entries_.size() >= kTagged) tags_[kTagged - 1] = tag_of(entries_[kTagged - 1].key_);
      return true;
    }
  }
  return false;
}

void NodeData::update(const NodeData& other) {
  for (const auto& e : other.entries_) set(e.key_, e.value_);
}

const std::string& NodeData::get_str(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  wrong_kind(key, v, "str");
}

int64_t NodeData::get_int(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  wrong_kind(key, v, "int");
}

double NodeData::get_float(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
  wrong_kind(key, v, "float");
}

bool NodeData::get_bool(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<bool>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return *p != 0;
  wrong_kind(key, v, "bool");
}

const IntList& NodeData::get_ints(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<IntList>(&v)) return *p;
  // An empty list may have been stored as any list kind.
  static const IntList kEmpty;
  if (auto p = std::get_if<FloatList>(&v); p && p->empty()) return kEmpty;
  if (auto p = std::get_if<StrList>(&v); p && p->empty()) return kEmpty;
  wrong_kind(key, v, "int list");
}

FloatList NodeData::get_floats(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<FloatList>(&v)) return *p;
  if (auto p = std::get_if<IntList>(&v)) return FloatList(p->begin(), p->end());
  wrong_kind(key, v, "float list");
}

const StrList& NodeData::get_strs(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<StrList>(&v)) return *p;
  static const StrList kEmpty;
  if (auto p = std::get_if<IntList>(&v); p && p->empty()) return kEmpty;
  wrong_kind(key, v, "list of names");
}

const Tensor& NodeData::get_tensor(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<Tensor>(&v)) return *p;
  wrong_kind(key, v, "array");
}

DType NodeData::get_dtype(std::string_view key) const {
  const Value& v = at(key);
  if (auto p = std::get_if<DType>(&v)) return *p;
  wrong_kind(key, v, "dtype");
}

}  // namespace oxa
