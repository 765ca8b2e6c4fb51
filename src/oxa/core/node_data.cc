#include "oxa/core/node_data.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "oxa/core/errors.h"
#include "oxa/core/hash_index.h"

namespace oxa {
namespace {

// The keys of every map, each kept once for the process, at a fixed address: maps hold a few keys
// out of a vocabulary of a few hundred, and a graph holds tens of thousands of maps. Filed in a
// HashIndex under a lock; in front of it, the keys met lately, one per slot of `recent`, by hash,
// read without the lock: a slot only ever holds a key of the table (which never moves or changes),
// so a reader sees either nothing, an older key or the newer one, and compares the text anyway.
// The table stops growing at kMaxKeys (a stream of files whose attribute names are all new must
// not make it grow without end): a key met after that is the entry's own.
class KeyTable {
 public:
  static KeyTable& instance() {
    static KeyTable* const table = new KeyTable;  // kept to the end: entries point into it
    return *table;
  }

  // The table's copy of `key`, or nullptr when the table is full and has none.
  const std::string* find(std::string_view key) {
    const std::size_t h = Index::hash(key);
    std::atomic<const std::string*>& slot = recent_[(h >> 7) & (kRecent - 1)];
    if (const std::string* k = slot.load(std::memory_order_acquire); k && *k == key) return k;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string* k = index_.find(key, h, Text{});
    if (!k) {
      if (index_.size() >= kMaxKeys) return nullptr;
      k = &keys_.emplace_back(key);
      index_.insert(k, h, Text{});
    }
    slot.store(k, std::memory_order_release);
    return k;
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  static constexpr std::size_t kRecent = 1024;
  struct Text {
    std::string_view operator()(const std::string* k) const { return *k; }
  };
  using Index = HashIndex<const std::string*, nullptr>;

  std::atomic<const std::string*> recent_[kRecent] = {};
  std::mutex mutex_;
  std::deque<std::string> keys_;
  Index index_;
};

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

void NodeData::Key::refuse() const {
  throw ValueError("'" + std::string(text_) + "' is part of a node's quantisation, written through its own writers");
}

NodeData::Entry::Entry(std::string_view key, Value value, Admitted) : value_(std::move(value)) {
  if (const std::string* k = KeyTable::instance().find(key))
    key_ = reinterpret_cast<uintptr_t>(k);
  else
    key_ = reinterpret_cast<uintptr_t>(new std::string(key)) | kOwnKey;
}

uintptr_t NodeData::Entry::copy_key(uintptr_t k) {
  if (!(k & kOwnKey)) return k;
  return reinterpret_cast<uintptr_t>(new std::string(*reinterpret_cast<const std::string*>(k & ~kOwnKey))) | kOwnKey;
}

uintptr_t NodeData::Entry::no_key() noexcept {
  static const std::string empty;
  return reinterpret_cast<uintptr_t>(&empty);
}

NodeData::NodeData(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set_like(e, e.value_);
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
    if (tags_[i] == t && same_key(entries_[i].key(), key)) return &entries_[i].value_;
  for (std::size_t i = tagged; i < n; ++i)
    if (same_key(entries_[i].key(), key)) return &entries_[i].value_;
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

void NodeData::grow() {
  // Maps hold a handful of keys: growing by two, then by half, wastes fewer entries than doubling.
  if (entries_.size() == entries_.capacity()) {
    const std::size_t n = entries_.size();
    entries_.reserve(n < 8 ? n + 2 : n + n / 2);
  }
}

void NodeData::put(std::string_view key, Value v) {
  if (auto slot = find(key)) {
    *slot = std::move(v);
    return;
  }
  grow();
  if (entries_.size() < kTagged) tags_[entries_.size()] = tag_of(key);
  entries_.push_back(Entry(key, std::move(v), Entry::Admitted{}));
}

void NodeData::set_like(const Entry& keyed, const Value& v) {
  const std::string& key = keyed.key();
  if (auto slot = find(key)) {
    *slot = v;
    return;
  }
  grow();
  if (entries_.size() < kTagged) tags_[entries_.size()] = tag_of(key);
  entries_.push_back(Entry(keyed, v));
}

bool NodeData::remove(std::string_view key) {
  if (key == "op") touch_op();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (same_key(it->key(), key)) {
      const std::size_t at = static_cast<std::size_t>(it - entries_.begin());
      entries_.erase(it);
      // The tags of the entries after it move up with them.
      for (std::size_t i = at; i + 1 < kTagged; ++i) tags_[i] = tags_[i + 1];
      if (entries_.size() >= kTagged) tags_[kTagged - 1] = tag_of(entries_[kTagged - 1].key());
      return true;
    }
  }
  return false;
}

void NodeData::update(const NodeData& other) {
  for (const auto& e : other.entries_) set_like(e, e.value_);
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
