/*
 * Works out the index order that turns one layout string into another, looking only at the letters
 * n and c. letter_order finds both letters in each string, places those two entries, then fills
 * the other positions with the remaining entries in input order. Letter positions go through
 * list_index, so a missing letter (-1) selects the last entry and a position past the end throws.
 */
#include "oxa/core/layout_letters.h"

#include <cctype>
#include <optional>
#include <string>

#include "oxa/core/errors.h"

namespace oxa::axes {

namespace {

// The position of the first `letter` in `format`, either case; -1 when there is none.
std::ptrdiff_t find_letter(std::string_view format, char letter) {
  for (std::size_t i = 0; i < format.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(format[i])) == letter) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// A list index: a negative one counts from the end.
std::size_t list_index(std::ptrdiff_t i, std::size_t size) {
  const auto n = static_cast<std::ptrdiff_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return static_cast<std::size_t>(i);
}

}  // namespace

// Element i of the result is the input index that goes to output position i. With size 4, "NCHW"
// to "NHWC" places 0 first and 1 last, then fills in 2 and 3: {0, 2, 3, 1}.
std::vector<std::size_t> letter_order(std::size_t size, std::string_view in_format, std::string_view out_format) {
  const std::ptrdiff_t in_n = find_letter(in_format, 'n'), in_c = find_letter(in_format, 'c');
  const std::ptrdiff_t out_n = find_letter(out_format, 'n'), out_c = find_letter(out_format, 'c');

  const std::size_t n = list_index(in_n, size);
  const std::size_t c = list_index(in_c, size);
  std::vector<std::size_t> sizes;  // the other entries, in order (-1 matches no position)
  for (std::size_t i = 0; i < size; ++i)
    if (static_cast<std::ptrdiff_t>(i) != in_n && static_cast<std::ptrdiff_t>(i) != in_c) sizes.push_back(i);

  std::vector<std::optional<std::size_t>> result(size);
  result[list_index(out_n, size)] = n;
  result[list_index(out_c, size)] = c;
  std::size_t next = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<std::ptrdiff_t>(i) == out_n || static_cast<std::ptrdiff_t>(i) == out_c) continue;
    if (next >= sizes.size()) throw IndexError("list index out of range");
    result[i] = sizes[next++];
  }
  std::vector<std::size_t> order;
  order.reserve(size);
  // Every position was set by a letter or by the loop, which throws if entries run out, so r holds
  // a value.
  for (const auto& r : result) order.push_back(*r);
  return order;
}

}  // namespace oxa::axes
