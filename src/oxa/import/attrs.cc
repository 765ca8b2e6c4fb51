/*
 * Looks attributes up in a map of variant values and turns a missing key or an unaccepted kind
 * into an exception. The required getters fetch the value through at(), test the kinds they take
 * with std::get_if and fall through to wrong_kind(), which throws; the getters with a fallback
 * test presence and then hand over to them. The range and choice checks are separate calls that
 * return their argument, so a caller can wrap a read in one.
 */
#include "oxa/import/attrs.h"

#include "oxa/core/errors.h"

namespace oxa::importer {

void collect_attribute(NodeData& attrs, const std::string& key, Value v) {
  // A quantisation key is dropped without an error, so a later required read of it throws KeyError
  // unless the map already held it.
  if (!is_quant_key(key)) attrs.set(key, std::move(v));
}

AttrReader::AttrReader(const NodeData& attrs, std::string node, std::string op)
    : attrs_(attrs), node_(std::move(node)), op_(std::move(op)) {}

std::string AttrReader::describe(std::string_view key) const {
  return "attribute '" + std::string(key) + "' of node '" + node_ + "' (" + op_ + ")";
}

const Value& AttrReader::at(std::string_view key) const {
  const Value* v = attrs_.find(key);
  if (!v) throw KeyError(std::string(key));
  return *v;
}

void AttrReader::wrong_kind(std::string_view key, const Value& v, const char* wanted) const {
  throw ValueError(describe(key) + " holds a " + value_kind(v) + ", not " + wanted);
}

int64_t AttrReader::get_int(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  // A bool is its own alternative of Value and needs its own test. get_float has no such test, so
  // it refuses a bool.
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  wrong_kind(key, v, "an int");
}

double AttrReader::get_float(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* f = std::get_if<double>(&v)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  wrong_kind(key, v, "a float");
}

const std::string& AttrReader::get_str(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(key, v, "a str");
}

IntList AttrReader::get_ints(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* l = std::get_if<IntList>(&v)) return *l;
  wrong_kind(key, v, "an int list");
}

FloatList AttrReader::get_floats(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* l = std::get_if<FloatList>(&v)) return *l;
  // Integers are widened one by one: [1, 2] reads as [1.0, 2.0], and an empty list stored as
  // integers reads as an empty float list.
  if (const auto* l = std::get_if<IntList>(&v)) return FloatList(l->begin(), l->end());
  wrong_kind(key, v, "a float list");
}

const Tensor& AttrReader::get_tensor(std::string_view key) const {
  const Value& v = at(key);
  if (const auto* t = std::get_if<Tensor>(&v)) return *t;
  wrong_kind(key, v, "a tensor");
}

int64_t AttrReader::get_int(std::string_view key, int64_t fallback) const {
  return has(key) ? get_int(key) : fallback;
}
double AttrReader::get_float(std::string_view key, double fallback) const {
  return has(key) ? get_float(key) : fallback;
}
// Returns a copy, unlike the required read, because the fallback is a view with no std::string to
// refer to.
std::string AttrReader::get_str(std::string_view key, std::string_view fallback) const {
  return has(key) ? get_str(key) : std::string(fallback);
}
IntList AttrReader::get_ints(std::string_view key, const IntList& fallback) const {
  return has(key) ? get_ints(key) : fallback;
}
FloatList AttrReader::get_floats(std::string_view key, const FloatList& fallback) const {
  return has(key) ? get_floats(key) : fallback;
}

int64_t AttrReader::in_range(std::string_view key, int64_t v, int64_t lo, int64_t hi) const {
  // Both bounds are allowed: with [0, 3], 3 passes and 4 throws.
  if (v < lo || v > hi)
    throw ValueError(describe(key) + " is " + std::to_string(v) + ", outside [" + std::to_string(lo) + ", " +
                     std::to_string(hi) + "]");
  return v;
}

// Stops at the first element outside the bounds; an empty list passes. The result refers to the
// argument, so a temporary list from get_ints must be copied within the same expression.
const IntList& AttrReader::in_range(std::string_view key, const IntList& v, int64_t lo, int64_t hi) const {
  for (int64_t x : v)
    if (x < lo || x > hi)
      throw ValueError(describe(key) + " holds " + std::to_string(x) + ", outside [" + std::to_string(lo) + ", " +
                       std::to_string(hi) + "]");
  return v;
}

const std::string& AttrReader::one_of(std::string_view key, const std::string& v,
                                      std::initializer_list<std::string_view> choices) const {
  std::string list;
  for (std::string_view c : choices) {
    if (c == v) return v;
    // The list is complete only when no choice matched, which is the one case that uses it.
    list += (list.empty() ? "" : ", ") + std::string(c);
  }
  throw ValueError(describe(key) + " is '" + v + "', which must be one of " + list);
}

}  // namespace oxa::importer
