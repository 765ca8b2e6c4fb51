/*
 * Converts loosely typed node attributes into the integers, truth values and layer numbers that
 * layer writers work with. The readers test which alternative a Value holds, convert the forms
 * they accept, and throw an error naming the key for the rest. Floats bound for an integer,
 * whether alone, in a list or in an array, pass through one range-checked truncation, so they are
 * treated alike. The functions keep no state between calls and can be used in any order.
 */
#include "oxa/export/writer_values.h"

#include <charconv>
#include <cmath>
#include <string>

namespace oxa {

namespace {

int64_t truncated(double d, std::string_view key) {
  // The cast below is undefined for NaN, infinities and values outside int64_t, so they are
  // refused first. The upper test needs >= because 2^63 is a double but one more than INT64_MAX.
  if (!std::isfinite(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0)
    throw ValueError("'" + std::string(key) + "' holds " + std::to_string(d) +
                     ", which has no integer value");
  return static_cast<int64_t>(d);  // toward zero, as int() does
}

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

IntList int_list(const NodeData& node, std::string_view key) {
  const Value& v = node.at(key);
  if (auto* l = std::get_if<IntList>(&v)) return *l;
  if (auto* l = std::get_if<FloatList>(&v)) {
    IntList out;
    out.reserve(l->size());
    // Each element is cut separately, so {2.9, -1.7} gives {2, -1}; one NaN or out-of-range
    // element fails the whole list.
    for (double d : *l) out.push_back(truncated(d, key));
    return out;
  }
  if (auto* t = std::get_if<Tensor>(&v)) {
    if (t->ndim() == 0)
      throw TypeError("'" + std::string(key) + "' must be a list of integers, not a 0-d array");
    if (is_integer(t->dtype()) || t->dtype() == DType::Bool) return t->to_ints();
    if (is_floating(t->dtype())) {
      IntList out;
      for (double d : t->to_doubles()) out.push_back(truncated(d, key));
      return out;
    }
    throw TypeError("'" + std::string(key) + "' must be a list of integers, not an array of " +
                    std::string(dtype_name(t->dtype())));
  }
  throw TypeError("'" + std::string(key) + "' must be a list of integers, not a " +
                  std::string(value_kind(v)));
}

int64_t int_value(const Value& v, std::string_view key) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v)) return truncated(*d, key);
  if (auto* t = std::get_if<Tensor>(&v)) {
    // Only the element count matters here, not the rank: shapes {} and {1, 1} both qualify. Arrays
    // of another size or type drop through to the TypeError at the end.
    if (t->size() == 1 && (is_integer(t->dtype()) || t->dtype() == DType::Bool)) return t->to_ints()[0];
    if (t->size() == 1 && is_floating(t->dtype())) return truncated(t->to_doubles()[0], key);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string text = trimmed(*s);
    // std::from_chars accepts a minus sign but not a leading plus, so the plus is removed first: "
    // +12 " is trimmed to "+12" and parsed as 12.
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Parsing must consume the whole text, so "12x" and "3.0" are refused although they begin with
    // digits; a number too large for int64_t fails through ec.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return out;
    throw ValueError("'" + std::string(key) + "' holds the text '" + *s +
                     "', which is not an integer");
  }
  throw TypeError("'" + std::string(key) + "' must have an integer form, not a " +
                  std::string(value_kind(v)));
}

bool truth_value(const Value& v, std::string_view key) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          // NaN compares unequal to zero and therefore counts as true, while -0.0 is false.
          return x != 0;
        } else if constexpr (std::is_same_v<T, Tensor>) {
          if (x.size() > 1)
            throw ValueError("The truth value of an array with more than one element is ambiguous ('" +
                             std::string(key) + "')");
          if (x.size() == 0) return false;
          if (!is_integer(x.dtype()) && !is_floating(x.dtype()) && x.dtype() != DType::Bool)
            throw TypeError("'" + std::string(key) + "' holds an array of " +
                            std::string(dtype_name(x.dtype())) + " without a truth value");
          return x.to_doubles()[0] != 0;
        } else if constexpr (std::is_same_v<T, DType>) {
          return true;
        } else {
          return !x.empty();  // strings and lists
        }
      },
      v);
}

Value plain_scalar(const Value& v) {
  auto* t = std::get_if<Tensor>(&v);
  if (!t || t->ndim() != 0 || t->size() != 1) return v;
  if (t->dtype() == DType::Bool) return t->to_ints()[0] != 0;
  if (is_integer(t->dtype())) {
    if (t->dtype() == DType::UInt64) {
      uint64_t u = t->values<uint64_t>()[0];
      // A uint64 above INT64_MAX would not fit the int64_t alternative, so it stays wrapped in its
      // array and keeps its value.
      if (u > static_cast<uint64_t>(INT64_MAX)) return v;
    }
    return t->to_ints()[0];
  }
  if (is_floating(t->dtype())) return t->to_doubles()[0];
  return v;
}

std::vector<uint32_t> operand_list(const WriterArgs& a, std::string_view key) {
  const Value& v = a.node.at(key);
  std::vector<uint32_t> out;
  if (auto* names = std::get_if<StrList>(&v)) {
    out.reserve(names->size());
    for (const auto& n : *names) out.push_back(layer_number(a.layers, n));
    return out;
  }
  // An empty list has no elements to show its type and may be held as an IntList, so that form
  // means no operands; a non-empty IntList is a TypeError.
  if (auto* l = std::get_if<IntList>(&v); l && l->empty()) return out;
  throw TypeError("'" + std::string(key) + "' must be a list of node names, not a " +
                  std::string(value_kind(v)));
}

uint32_t list_param(ModelBuilder& b, std::string_view name, const IntList& values) {
  return export_tensor(b, name, &values, None{});
}

bool has_value(const NodeData& node, std::string_view key) {
  // Uses find rather than at, so an absent key gives false instead of throwing.
  const Value* v = node.find(key);
  return v && !std::holds_alternative<None>(*v);
}

}  // namespace oxa
