#include "oxa/driver/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/option_table.h"
#include "oxa/driver/pipeline.h"
#include "oxa/passes/pass_options.h"

namespace oxa::driver {

namespace {

using D = DriverOptions;

std::string shown(std::string_view value) { return "'" + std::string(value) + "'"; }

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

DriverOptions::DriverOptions() {
  for (const auto& row : kDriverOptions) {
    if (auto m = std::get_if<std::string D::*>(&row.member)) this->*(*m) = std::string(row.text);
    else if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member))
      this->*(*m) = row.text.empty() ? std::nullopt : std::optional<std::string>(row.text);
    else if (auto m = std::get_if<bool D::*>(&row.member)) this->*(*m) = row.flag;
    else if (auto m = std::get_if<int64_t D::*>(&row.member)) this->*(*m) = row.count;
    else if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member))
      this->*(*m) = std::vector<std::string>(row.keys.begin(), row.keys.end());
    else if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member))
      this->*(*m) = std::vector<int64_t>(row.shape.begin(), row.shape.end());
    else if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member))
      (this->*(*m)).clear();
    else if (auto m = std::get_if<DType D::*>(&row.member))
      this->*(*m) = DType::Float32;  // ObjectDefault::Float32, the one default of a numpy type
  }
}

std::span<const OptionRow> driver_options() { return kDriverOptions; }
std::span<const OptionRow> exporter_options() { return option_rows::kExporterOptions; }

int option_index(std::string_view name) {
  for (std::size_t i = 0; i < kDriverOptions.size(); ++i)
    if (kDriverOptions[i].name == name) return static_cast<int>(i);
  return -1;
}

const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

const OptionRow* find_option(std::string_view name) { return find_option(kDriverOptions, name); }

std::vector<std::string_view> accepted_values(const OptionRow& row) {
  if (row.type != OptionType::SkipKeys) return {row.accepted.begin(), row.accepted.end()};
  std::vector<std::string_view> keys;
  auto add = [&](std::string_view k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  for (const auto& step : pipeline_steps()) {
    add(step.skip_key);
    add(step.ignored_key);
  }
  return keys;
}

std::string quoted_list(std::span<const std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", \"" : "\"") + std::string(values[i]) + "\"";
  return out;
}

std::string shown_default(const OptionRow& row) {
  if (row.required) return {};
  switch (row.type) {
    case OptionType::Choice: return shown(row.text);
    case OptionType::Text: return row.text.empty() ? "None" : shown(row.text);
    case OptionType::Flag: return row.flag ? "True" : "False";
    case OptionType::Count: return std::to_string(row.count);
    case OptionType::SkipKeys:
    case OptionType::Shape: return "None";
    case OptionType::Names: return "[]";
    case OptionType::Object:
    case OptionType::Modules:
    case OptionType::NumpyType:
      switch (row.object) {
        case ObjectDefault::None: return "None";
        case ObjectDefault::EmptyList: return "[]";
        case ObjectDefault::EmptyTuple: return "()";
        case ObjectDefault::Float32: return "numpy.float32";
      }
      return "None";
    case OptionType::String: return shown(row.text);
    case OptionType::Driver:
    case OptionType::Path:
    case OptionType::NameList:
    case OptionType::NamePairs:
    case OptionType::AltNames:
    case OptionType::Arrays: return "None";
  }
  return "None";
}

std::optional<std::string> option_text(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<std::string D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return o.*(*m);
  return std::nullopt;
}

bool option_truth(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<bool D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<int64_t D::*>(&row.member)) return o.*(*m) != 0;
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return (o.*(*m)).has_value() && !(o.*(*m))->empty();
  if (auto m = std::get_if<std::string D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) return !(o.*(*m)).empty();
  return false;
}

passes::PassOptions pass_options(const DriverOptions& o) {
  passes::PassOptions p;
  for (const auto& row : kDriverOptions) {
    if (auto m = std::get_if<std::string passes::PassOptions::*>(&row.pass_member))
      p.*(*m) = option_text(o, row).value_or("");
    else if (auto m = std::get_if<bool passes::PassOptions::*>(&row.pass_member))
      p.*(*m) = option_truth(o, row);
  }
  return p;
}

namespace {

// The rows with a place in `place`, in the order of their places.
std::vector<const OptionRow*> by_place(uint8_t OptionRow::*place) {
  std::vector<const OptionRow*> rows;
  for (const auto& row : kDriverOptions)
    if (row.*place) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [&](const OptionRow* a, const OptionRow* b) { return a->*place < b->*place; });
  return rows;
}

}  // namespace

std::vector<const OptionRow*> selection_options() {
  std::vector<const OptionRow*> rows;
  for (std::size_t place : kSelection) rows.push_back(&kDriverOptions[place]);
  return rows;
}
std::vector<const OptionRow*> kept_options() { return by_place(&OptionRow::kept); }

std::span<const std::string_view> accepted_input_types() { return option_row("input_type")->accepted; }
std::span<const std::string_view> accepted_output_types() { return option_row("output_type")->accepted; }

bool takes(const OptionRow& row, std::string_view value) {
  return std::find(row.accepted.begin(), row.accepted.end(), value) != row.accepted.end();
}

void check_choice(const OptionRow& row, const std::optional<std::string>& value, std::string_view shown) {
  if (row.check == OptionCheck::None || (value && takes(row, *value))) return;
  if (row.check == OptionCheck::Refuse)
    throw ValueError(std::string(row.name) + " must be one of " + quoted_list(row.accepted) + ", not " +
                     std::string(shown));
  // A value that differs from an accepted one only by case is read as the row says all the same;
  // the line names the value it resembles.
  std::string resembles;
  if (value)
    for (auto accepted : row.accepted)
      if (lower(*value) == accepted) resembles = "; did you mean '" + std::string(accepted) + "'?";
  print_line("WARNING: " + std::string(row.name) + " should be one of " + quoted_list(row.accepted) + ", not " +
             std::string(shown) + ": " + std::string(row.otherwise) + resembles);
}

void warn_read_as(const OptionRow& row, std::string_view shown, std::string_view read_as) {
  const std::string_view form = row.type == OptionType::Flag ? "True or False" : row.form;
  print_line("WARNING: " + std::string(row.name) + " takes " + std::string(form) + ", not " + std::string(shown) +
             ": it is read as " + std::string(read_as));
}

void warn_flag(const OptionRow& row, std::string_view shown, bool truth) {
  warn_read_as(row, shown, truth ? "True" : "False");
}

void refuse_form(const OptionRow& row, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + std::string(row.form) + ", not " + std::string(shown));
}

void refuse_item(const OptionRow& row, std::size_t index, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + std::string(row.form) + "; its item " +
                  std::to_string(index) + " is " + std::string(shown));
}

void check_extents(const OptionRow& row, std::span<const int64_t> shape) {
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] < 1)
      throw ValueError(std::string(row.name) + " holds extents, each at least 1; its item " + std::to_string(i) +
                       " is " + std::to_string(shape[i]));
}

void warn_needs(const OptionRow& row) {
  print_line("WARNING: " + std::string(row.name) + " needs " + std::string(row.needs) +
             ", which is False: " + std::string(row.otherwise));
}

void check_skip_keys(const OptionRow& row, std::span<const GivenKey> keys) {
  const auto known = accepted_values(row);
  std::string all;
  for (auto k : known) all += (all.empty() ? "" : ", ") + std::string(k);
  for (const auto& key : keys) {
    if (key.text && std::find(known.begin(), known.end(), *key.text) != known.end()) continue;
    print_line("WARNING: " + std::string(row.name) + ": " + key.shown +
               " is no skip key, so it skips nothing (the keys: " + all + ")");
  }
}

void warn_skip_keys_string(const OptionRow& row, std::string_view value, std::string_view shown) {
  std::string inside;
  for (auto k : accepted_values(row))
    if (value.find(k) != std::string_view::npos) inside += (inside.empty() ? "" : ", ") + std::string(k);
  print_line("WARNING: " + std::string(row.name) + " is one string, " + std::string(shown) +
             ", not a list: it skips every key found inside it (" + (inside.empty() ? "none" : inside) +
             "); pass a list of keys, such as [" + std::string(shown) + "]");
}

void refuse_skip_keys(const OptionRow& row, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be a list of skip keys, not " + std::string(shown));
}

void check_options(const DriverOptions& o) {
  for (const auto& row : kDriverOptions) {
    if (auto m = std::get_if<std::string D::*>(&row.member); m && row.type == OptionType::Choice)
      check_choice(row, o.*(*m), shown(o.*(*m)));
    if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member); m && (o.*(*m)) && !row.accepted.empty())
      check_choice(row, o.*(*m), shown(*(o.*(*m))));
    if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member); m && row.type == OptionType::Shape)
      check_extents(row, o.*(*m));
    if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member); m && row.type == OptionType::SkipKeys) {
      std::vector<GivenKey> keys;
      for (const auto& k : o.*(*m)) keys.push_back({k, shown(k)});
      check_skip_keys(row, keys);
    }
  }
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
