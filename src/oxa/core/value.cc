/*
 * Names, compares and prints the variant that holds a node attribute. All three functions dispatch
 * on the alternative held, so a new alternative needs a name in the table here and a printer in
 * value_repr; the helpers above them build the text for lists and floats.
 */
#include "oxa/core/value.h"

#include <sstream>

namespace oxa {
namespace {

// Merges lambdas into one overload set, so std::visit picks the printer by the alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Commas go before all but the first element, so an empty list gives "[]".
template <class T, class F>
std::string join(const std::vector<T>& v, F&& f) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += f(v[i]);
  }
  return s + "]";
}

std::string float_text(double d) {
  std::ostringstream os;
  // 17 significant digits let a double be read back exactly; 0.1 therefore prints as
  // 0.10000000000000001.
  os.precision(17);
  os << d;
  std::string s = os.str();
  // Keeps floats apart from ints in text: 5 becomes "5.0", while "1e+20", "inf" and "nan" (caught
  // by the "n") stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

const char* value_kind(const Value& v) {
  // Indexed by the variant's index, so the order must match the alternatives of Value.
  static const char* const kNames[] = {"None",     "str",        "int",           "float",
                                       "bool",     "int list",   "float list",    "str list",
                                       "int pair list", "array", "dtype"};
  return kNames[v.index()];
}

bool value_equals(const Value& a, const Value& b) {
  // Int 1 and float 1.0 differ here; past this check std::get<T>(b) cannot throw.
  if (a.index() != b.index()) return false;
  if (auto ta = std::get_if<Tensor>(&a)) return ta->equals(std::get<Tensor>(b));
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Tensor>) {
          return false;  // handled above
        } else {
          // Floats compare by ==, so a NaN is unequal even to itself.
          return x == std::get<T>(b);
        }
      },
      a);
}

std::string value_repr(const Value& v) {
  return std::visit(
      Overloaded{
          [](const None&) -> std::string { return "None"; },
          [](const std::string& s) -> std::string { return "'" + s + "'"; },
          [](int64_t i) -> std::string { return std::to_string(i); },
          [](double d) -> std::string { return float_text(d); },
          [](bool b) -> std::string { return b ? "True" : "False"; },
          [](const IntList& l) { return join(l, [](int64_t i) { return std::to_string(i); }); },
          [](const FloatList& l) { return join(l, [](double d) { return float_text(d); }); },
          [](const StrList& l) { return join(l, [](const std::string& s) { return "'" + s + "'"; }); },
          [](const IntPairList& l) {
            return join(l, [](const auto& p) {
              return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
            });
          },
          [](const Tensor& t) -> std::string {
            std::string s = "array(shape=[";
            for (std::size_t i = 0; i < t.shape().size(); ++i)
              s += (i ? ", " : "") + std::to_string(t.shape()[i]);
            return s + "], dtype=" + std::string(dtype_name(t.dtype())) + ")";
          },
          [](DType d) -> std::string { return "dtype('" + std::string(dtype_name(d)) + "')"; },
      },
      v);
}

}  // namespace oxa
