// The driver's option checks and the layout reordering offered to callers (convert_format).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::driver {

// The values each choice option accepts.
std::span<const std::string_view> accepted_input_types();        // input_type
std::span<const std::string_view> accepted_output_types();       // output_type

// ValueError naming the option and listing `accepted` unless `value` is one of them. `shown` is
// how the caller's value reads in the message (its repr).
void check_choice(std::string_view option, std::string_view value, std::string_view shown,
                  std::span<const std::string_view> accepted);
// The same for a value that is not a string at all: always refused.
[[noreturn]] void refuse_choice(std::string_view option, std::string_view shown,
                                std::span<const std::string_view> accepted);

// activation_datatype takes any value; only "uint8" switches its step on. For any other value
// but "none", prints "WARNING: activation_datatype <shown> changes nothing: only 'uint8' converts
// the activations". `value` is nullopt for a value that is no string; `shown` is how the value
// reads (its repr).
void warn_inert_activation_datatype(const std::optional<std::string>& value, std::string_view shown);

// convert_format: for a list of `size` entries in the `in_format` layout, the position in that list
// of each entry of the result in the `out_format` layout. Only the N and C entries move; the
// others keep their order. Format letters are matched case-insensitively; a format without "n" or
// "c" gives position -1, which addresses the last entry. IndexError "list index out of range"
// when a position lies beyond the list.
std::vector<std::size_t> convert_format_order(std::size_t size, std::string_view in_format,
                                              std::string_view out_format);

}  // namespace oxa::driver
