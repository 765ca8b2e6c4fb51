#include "oxa/driver/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"

namespace oxa::driver {

namespace {

constexpr std::array<std::string_view, 4> kIoTypes{"none", "float32", "int8", "uint8"};

std::string listing(std::span<const std::string_view> accepted) {
  std::string out;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + std::string(accepted[i]) + "\"";
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Python's str.find: the position of the first `ch`, or -1.
std::ptrdiff_t find(const std::string& s, char ch) {
  auto pos = s.find(ch);
  return pos == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

// Python's list indexing: a negative index counts from the end.
std::size_t index(std::ptrdiff_t i, std::size_t size) {
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return static_cast<std::size_t>(i);
}

}  // namespace

std::span<const std::string_view> accepted_input_types() { return kIoTypes; }
std::span<const std::string_view> accepted_output_types() { return kIoTypes; }
void warn_inert_activation_datatype(const std::optional<std::string>& value, std::string_view shown) {
  if (value && (*value == "none" || *value == "uint8")) return;
  print_line("WARNING: activation_datatype " + std::string(shown) +
             " changes nothing: only 'uint8' converts the activations");
}

void refuse_choice(std::string_view option, std::string_view shown,
                   std::span<const std::string_view> accepted) {
  throw ValueError(std::string(option) + " must be one of " + listing(accepted) + ", not " +
                   std::string(shown));
}

void check_choice(std::string_view option, std::string_view value, std::string_view shown,
                  std::span<const std::string_view> accepted) {
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end())
    refuse_choice(option, shown, accepted);
}

std::vector<std::size_t> convert_format_order(std::size_t size, std::string_view in_format,
                                              std::string_view out_format) {
  const std::string in = lower(in_format), out = lower(out_format);
  const std::ptrdiff_t in_n = find(in, 'n'), in_c = find(in, 'c');
  const std::ptrdiff_t out_n = find(out, 'n'), out_c = find(out, 'c');

  const std::size_t n = index(in_n, size);
  const std::size_t c = index(in_c, size);
  std::vector<std::size_t> sizes;  // the other entries, in order (-1 matches no position)
  for (std::size_t i = 0; i < size; ++i)
    if (static_cast<std::ptrdiff_t>(i) != in_n && static_cast<std::ptrdiff_t>(i) != in_c)
      sizes.push_back(i);

  std::vector<std::optional<std::size_t>> result(size);
  result[index(out_n, size)] = n;
  result[index(out_c, size)] = c;
  std::size_t next = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<std::ptrdiff_t>(i) == out_n || static_cast<std::ptrdiff_t>(i) == out_c) continue;
    if (next >= sizes.size()) throw IndexError("list index out of range");
    result[i] = sizes[next++];
  }
  std::vector<std::size_t> order;
  order.reserve(size);
  for (const auto& r : result) order.push_back(*r);
  return order;
}

}  // namespace oxa::driver
