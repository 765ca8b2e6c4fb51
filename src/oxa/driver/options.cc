/*
 * Serves a table of options: it fills a DriverOptions with the table's defaults, reads its members
 * back through their rows, and checks given values against the same rows. The member pointer held
 * in a row's variant tells which field to touch, so one loop handles options of every type.
 * check_value is the single place where a value is judged, and it sees the value through the
 * GivenValue interface. For the C++ side, check_options wraps the members as Literal objects and
 * sends them through that same check. Refusals are thrown as TypeError or ValueError, while
 * warnings are printed and the run goes on.
 */
#include "oxa/driver/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/option_table.h"
#include "oxa/driver/pipeline.h"
#include "oxa/passes/pass_options.h"

namespace oxa::driver {

namespace {

using D = DriverOptions;

std::string single_quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative arguments other than EOF, and a plain char may be
  // signed, so each byte goes through unsigned char first.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// The bool, integer and DType members have no initializers in the struct, so a member that no row
// points at would stay indeterminate. Adding a member therefore means adding its row too.
DriverOptions::DriverOptions() {
  // The type of the member pointer, not row.type, decides which default field of the row is read:
  // text, flag, count, keys or shape. A row whose member is monostate matches no branch and is
  // passed over.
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

// The span views the table itself, so its rows have the same addresses as those that
// find_option(name) returns.
std::span<const OptionRow> driver_options() { return kDriverOptions; }
std::span<const OptionRow> exporter_options() { return option_rows::kExporterOptions; }

// The comparison is exact, case included, and the first match wins.
int option_index(std::string_view name) {
  for (std::size_t i = 0; i < kDriverOptions.size(); ++i)
    if (kDriverOptions[i].name == name) return static_cast<int>(i);
  return -1;
}

// The pointer leads into the storage behind `rows`, so it is valid just as long as that storage
// is.
const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

const OptionRow* find_option(std::string_view name) { return find_option(kDriverOptions, name); }

std::vector<std::string_view> accepted_values(const OptionRow& row) {
  if (row.type != OptionType::SkipKeys) return {row.accepted.begin(), row.accepted.end()};
  // A step can give two keys, skip_key before ignored_key. Empty ones are left out and a key
  // shared by several steps stays at its first place; the linear search keeps table order, which a
  // sorted set would lose.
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
  // The separator carries the opening quote: for a and b, the first turn adds "a" and the second
  // adds , "b", giving "a", "b". An empty span gives an empty string.
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", \"" : "\"") + std::string(values[i]) + "\"";
  return out;
}

std::string shown_default(const OptionRow& row) {
  if (row.required) return {};
  // There is no default label, so a compiler with switch warnings on can point out a new
  // OptionType that has no case here.
  switch (row.type) {
    case OptionType::Choice: return single_quoted(row.text);
    // An empty text means None here just as it does in the DriverOptions constructor, which stores
    // nullopt for it; the two have to agree.
    case OptionType::Text: return row.text.empty() ? "None" : single_quoted(row.text);
    case OptionType::Flag: return row.flag ? "True" : "False";
    case OptionType::Count: return std::to_string(row.count);
    // The constructor fills these members from row.keys and row.shape, so the None shown stands
    // for that list and not for an empty one.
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
    case OptionType::String: return single_quoted(row.text);
    case OptionType::Driver:
    case OptionType::Path:
    case OptionType::NameList:
    case OptionType::NamePairs:
    case OptionType::AltNames:
    case OptionType::Arrays: return "None";
  }
  return "None";
}

// An unset optional and a row that holds no text both give nullopt, so a caller that must tell
// them apart has to look at the row.
std::optional<std::string> option_text(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<std::string D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return o.*(*m);
  return std::nullopt;
}

bool option_truth(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<bool D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<int64_t D::*>(&row.member)) return o.*(*m) != 0;
  // An optional that is set to an empty string counts as false, the same as an unset one.
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return (o.*(*m)).has_value() && !(o.*(*m))->empty();
  if (auto m = std::get_if<std::string D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) return !(o.*(*m)).empty();
  // Rows with no member and DType members end here.
  return false;
}

passes::PassOptions pass_options(const DriverOptions& o) {
  passes::PassOptions p;
  // The type of the target field picks the reading, not the type of the option. A bool field can
  // thus be fed by a text or a list: an optional text set to "x" gives true, and an unset one
  // gives false. Rows without a pass_member leave PassOptions as it was constructed.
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
  // With places 2, 0 and 1 in three rows, the first and third are collected and come out as third,
  // first. Place 0 means absent, so numbering has to start at 1.
  std::vector<const OptionRow*> rows;
  for (const auto& row : kDriverOptions)
    if (row.*place) rows.push_back(&row);
  // std::sort is not stable, so two rows sharing a place would come out in no fixed order; places
  // should be distinct.
  std::sort(rows.begin(), rows.end(), [&](const OptionRow* a, const OptionRow* b) { return a->*place < b->*place; });
  return rows;
}

}  // namespace

std::vector<const OptionRow*> selection_options() {
  std::vector<const OptionRow*> rows;
  // The entries of kSelection are used as zero-based positions in kDriverOptions and are already
  // in the wanted order, so nothing is filtered or sorted here.
  for (std::size_t place : kSelection) rows.push_back(&kDriverOptions[place]);
  return rows;
}
std::vector<const OptionRow*> kept_options() { return by_place(&OptionRow::kept); }

// The row is dereferenced at once, so renaming this option in the table means changing the name
// here too.
std::span<const std::string_view> accepted_input_types() { return option_row("input_type")->accepted; }
std::span<const std::string_view> accepted_output_types() { return option_row("output_type")->accepted; }

namespace {

using V = GivenValue;

// The match is exact: with "nhwc" accepted, "NHWC" is not taken and goes on to not_taken, which
// can suggest the right spelling.
bool takes(const OptionRow& row, std::string_view value) {
  return std::find(row.accepted.begin(), row.accepted.end(), value) != row.accepted.end();
}

// Strings and bytes are iterable, so without this test the list checks would take a single name
// for a list of its characters.
bool is_characters(const V& v) { return v.is(V::kText) || v.is(V::kBytes); }

// The accepted value that `text` means but for its case or the spaces around it; empty for none.
std::string_view resembled(const OptionRow& row, std::string_view text) {
  // For " NHWC " first is 1 and the last kept position is 4, so 4 characters are cut out and
  // lowered to "nhwc". A text of spaces alone gives npos, which substr would answer with an
  // exception, hence the separate empty case.
  const auto first = text.find_first_not_of(" \t\n");
  const std::string stripped = lower(first == std::string_view::npos
                                         ? std::string_view()
                                         : text.substr(first, text.find_last_not_of(" \t\n") - first + 1));
  // The accepted values are compared as written, so just the lower-case ones can be suggested.
  for (auto accepted : row.accepted)
    if (stripped == accepted) return accepted;
  return {};
}

// The form an option's refusal names: the row's, or what its type takes.
std::string form_of(const OptionRow& row) {
  // A row's own form comes first. Types other than Choice and Flag need one, since the last line
  // would otherwise describe them as True or False.
  if (!row.form.empty()) return std::string(row.form);
  if (row.type == OptionType::Choice) return "one of " + quoted_list(row.accepted);
  return "True or False";  // a Flag
}

// Being noreturn lets callers carry on as if the condition held, as check_value does when it
// dereferences the type name after this call.
[[noreturn]] void refuse_form(const OptionRow& row, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + form_of(row) + ", not " + std::string(shown));
}

// The index counts from 0, as a Python caller would index the list.
[[noreturn]] void refuse_item(const OptionRow& row, std::size_t index, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + form_of(row) + "; its item " + std::to_string(index) +
                  " is " + std::string(shown));
}

void warn_read_as(const OptionRow& row, std::string_view shown, std::string_view read_as) {
  print_line("WARNING: " + std::string(row.name) + " takes " + form_of(row) + ", not " + std::string(shown) +
             ": it is read as " + std::string(read_as));
}

// A string `text` (nullopt: a value that is no string) that the row does not take: refused, or a
// warning naming what it does instead.
void not_taken(const OptionRow& row, const std::optional<std::string>& text, std::string_view shown, bool warn) {
  if (row.check == OptionCheck::None) return;
  // A value that is no string gets no suggestion, even if its printed form looks like an accepted
  // value.
  const std::string_view like = text ? resembled(row, *text) : std::string_view();
  if (row.check == OptionCheck::Refuse) {
    ValueError e(std::string(row.name) + " must be one of " + quoted_list(row.accepted) + ", not " +
                 std::string(shown));
    // The note has to be added before the throw, because the throw copies the exception.
    if (!like.empty()) e.add_note("did you mean '" + std::string(like) + "'?");
    throw e;
  }
  // This stands after the refusal so that a second look with warn false still refuses what it must
  // and just stays quiet about the rest.
  if (!warn) return;
  print_line("WARNING: " + std::string(row.name) + " should be one of " + quoted_list(row.accepted) + ", not " +
             std::string(shown) + ": " + std::string(row.otherwise) +
             (like.empty() ? "" : "; did you mean '" + std::string(like) + "'?"));
}

// The items of a list option, each checked by `item_takes` (refused at the first it does not
// take); a value that is no list at all is refused whole. An iterator's items are not looked at.
template <class Takes>
void check_items(const OptionRow& row, const V& value, Takes&& item_takes) {
  // A dict iterates over its keys and would pass for a list of them, so it is turned away along
  // with strings and bytes.
  if (is_characters(value) || !value.is(V::kIterable) || value.is(V::kDict)) refuse_form(row, value.shown());
  if (value.is(V::kIterator)) return;
  std::size_t i = 0;
  value.each([&](const V& item) {
    // refuse_item throws straight out of each(), so the index still belongs to the item it names.
    if (!item_takes(item)) refuse_item(row, i, item.shown());
    ++i;
    return true;
  });
}

// A list of tensor names: an iterable of str that is no str itself.
bool is_name_list(const V& v) {
  // An iterator is turned down here, unlike in check_items, because its items cannot be confirmed
  // as names without using it up.
  if (is_characters(v) || !v.is(V::kIterable) || v.is(V::kIterator)) return false;
  bool names = true;
  // The assignment is also the return value: the first item that is no string sets `names` to
  // false and ends the walk. An empty list calls nothing and counts as a name list.
  v.each([&](const V& item) { return names = item.is(V::kText); });
  return names;
}

// A pair of node names: a tuple or list of two str.
bool is_name_pair(const V& v) {
  // The type test comes first because length() has a meaning just for sequences.
  if (!(v.is(V::kTuple) || v.is(V::kList)) || v.length() != 2) return false;
  bool names = true;
  v.each([&](const V& item) { return names = item.is(V::kText); });
  return names;
}

// Run this after check_items has found every item to be an integer, since integer() is defined for
// those alone. For [1, 0, 3] it reports item 1 is 0.
void check_extents(const OptionRow& row, const V& shape) {
  std::size_t i = 0;
  shape.each([&](const V& extent) {
    if (extent.integer() < 1)
      throw ValueError(std::string(row.name) + " holds extents, each at least 1; its item " + std::to_string(i) +
                       " is " + std::to_string(extent.integer()));
    ++i;
    return true;
  });
}

// A skip list as membership will read it: one string matches by parts (a warning), bytes and
// objects without membership cannot mean anything; the items of an iterable that is not an
// iterator are checked, a line for each that names no skip key.
void check_skip_keys(const OptionRow& row, const V& value, bool warn) {
  const auto known = accepted_values(row);
  if (value.is(V::kText)) {
    if (!warn) return;
    const std::string text = value.text();
    std::string inside;
    // This mirrors how `in` works on a string, by substring: with keys "a" and "ab", the string
    // "ab" is reported as skipping both.
    for (auto k : known)
      if (text.find(k) != std::string::npos) inside += (inside.empty() ? "" : ", ") + std::string(k);
    print_line("WARNING: " + std::string(row.name) + " is one string, " + value.repr() +
               ", not a list: it skips every key found inside it (" + (inside.empty() ? "none" : inside) +
               "); pass a list of keys, such as [" + value.repr() + "]");
    return;
  }
  // Either iterating or answering `in` is enough to pass. This refusal does not depend on `warn`.
  if (value.is(V::kBytes) || (!value.is(V::kIterable) && !value.is(V::kContainer)))
    throw TypeError(std::string(row.name) + " must be a list of skip keys, not " + value.repr());
  // A value that answers `in` but cannot be iterated has no items to list, so it is accepted
  // without a look inside.
  if (!warn || !value.is(V::kIterable) || value.is(V::kIterator)) return;
  std::string all;
  for (auto k : known) all += (all.empty() ? "" : ", ") + std::string(k);
  value.each([&](const V& key) {
    // The string test has to come first: text() gives the str() of an object, so another kind of
    // object that prints like a key would otherwise be taken for one.
    if (!key.is(V::kText) || std::find(known.begin(), known.end(), key.text()) == known.end())
      print_line("WARNING: " + std::string(row.name) + ": " + key.repr() +
                 " is no skip key, so it skips nothing (the keys: " + all + ")");
    return true;
  });
}

// ext_constants: a mapping whose items() are (name, array) pairs.
void check_arrays(const OptionRow& row, const V& value) {
  // Strings are excluded apart from the items() test, and this has to pass before entries() is
  // called.
  if (!value.is(V::kItems) || is_characters(value)) refuse_form(row, value.shown());
  value.entries([&](const V& entry) {
    // (anything but a pair is named, not unpacked)
    if (!entry.is(V::kTuple) || entry.length() != 2)
      throw TypeError(std::string(row.name) + " entry " + entry.repr() + " is not a (name, array) pair");
    std::string name;
    bool array = false;
    std::size_t k = 0;
    entry.each([&](const V& part) {
      // k is 0 for the name and 1 for the array. The length of 2 was checked above, so the second
      // part is always reached and sets `array`.
      if (k++ == 0) name = part.text();
      else array = part.is(V::kArray);
      return true;
    });
    if (!array) throw TypeError("external constant " + name + " must be a numpy array");
    return true;
  });
}

}  // namespace

std::optional<std::string> check_value(const OptionRow& row, const GivenValue& value, bool warn) {
  using T = OptionType;
  // Cases that break out return nullopt, meaning the value is read as given; NumpyType alone can
  // return a name.
  switch (row.type) {
    case T::Choice:
      // What is no str at all: of another form where the option refuses a value it does not take;
      // where it warns instead, a value it does not take, which it reads as its str.
      if (!value.is(V::kText)) {
        if (row.check == OptionCheck::Refuse) refuse_form(row, value.repr());
        // The nullopt says there is no string to compare, so the warning comes without a
        // suggestion.
        not_taken(row, std::nullopt, value.repr(), warn);
      } else if (!takes(row, value.text())) {
        not_taken(row, value.text(), value.repr(), warn);
      }
      break;
    case T::Text:
      // Without a list of values, anything (read as its str); with one, those, None and the
      // truth values.
      if (row.accepted.empty() || value.is(V::kNone) || value.is(V::kBool) ||
          (value.is(V::kText) && takes(row, value.text())))
        break;
      not_taken(row, value.is(V::kText) ? std::optional<std::string>(value.text()) : std::nullopt, value.repr(),
                warn);
      break;
    case T::Flag:
      // A Flag is not refused, whatever the value: a 1 is read as True and an empty list as False,
      // with a warning for both.
      if (warn && !value.is(V::kBool)) warn_read_as(row, value.repr(), value.truth() ? "True" : "False");
      break;
    case T::SkipKeys:
      if (!value.is(V::kNone)) check_skip_keys(row, value, warn);
      break;
    case T::Shape:
      if (value.is(V::kNone)) break;
      // kInt excludes bools, so [True, 3] is refused at item 0.
      check_items(row, value, [](const V& item) { return item.is(V::kInt); });
      // check_items lets an iterator through unread, and walking it here would use it up before
      // the real reader gets it.
      if (!value.is(V::kIterator)) check_extents(row, value);
      break;
    case T::Names: {
      if (value.is(V::kNone)) break;
      const bool sequence = !is_characters(value) && value.is(V::kSequence) && !value.is(V::kDict);
      // An empty sequence is the valid "no cut" value, so it has to leave before the test for
      // exactly two sides.
      if (sequence && value.length() == 0) break;
      // `sequence` is tested first so that length() is not asked of a value without one.
      if (!sequence || value.length() != 2) refuse_form(row, value.shown());
      value.each([&](const V& side) {
        // The refusal shows the whole value, not the side at fault, because the form describes the
        // pair.
        if (!is_name_list(side)) refuse_form(row, value.shown());
        return true;
      });
      break;
    }
    case T::NumpyType: {
      if (value.is(V::kElementType)) break;
      if (!value.is(V::kText)) refuse_form(row, value.shown());
      // The lookup may fail, and the refusal below does not return, so *type is set when it is
      // read.
      std::optional<std::string> type = value.element_type_named();
      if (!type) refuse_form(row, value.shown());
      if (warn) warn_read_as(row, value.shown(), "numpy." + *type);
      return type;
    }
    case T::Driver:
      if (!value.is(V::kDriver)) {
        TypeError e(std::string(row.name) + " must be " + form_of(row) + ", not " + value.shown());
        // A string or path here suggests a model file given in place of the driver built from it,
        // so the note shows how to wrap that same value.
        if (value.is(V::kText) || value.is(V::kPathLike))
          e.add_note("The exporter writes a driver's graph: make the driver from the model first, "
                     "LumetaExporter(LumetaOptimizer(" + value.repr() + "), name).");
        throw e;
      }
      break;
    case T::String:
      if (!value.is(V::kText)) refuse_form(row, value.shown());
      break;
    case T::Path:
      // Bytes pass as well as strings, through is_characters.
      if (!value.is(V::kNone) && (value.is(V::kBool) || !(is_characters(value) || value.is(V::kPathLike))))
        refuse_form(row, value.shown());
      break;
    case T::NameList:
      // A single name is refused by check_items as characters, so "conv1" is not read as five
      // one-letter names.
      if (!value.is(V::kNone)) check_items(row, value, [](const V& item) { return item.is(V::kText); });
      break;
    case T::NamePairs:
      if (!value.is(V::kNone)) check_items(row, value, is_name_pair);
      break;
    case T::AltNames:
      if (!value.is(V::kNone))
        check_items(row, value, [](const V& item) { return item.is(V::kNone) || item.is(V::kText); });
      break;
    case T::Arrays:
      if (!value.is(V::kNone)) check_arrays(row, value);
      break;
    // Unlike the optional lists above, None has no way out here: it is not iterable, so
    // check_items refuses it.
    case T::Modules:
      // The modules themselves: a module's name (a str) is not one.
      check_items(row, value, [](const V& item) { return !is_characters(item); });
      break;
    case T::Count:
      // A bool is no kInt, so True is refused as a count.
      if (!value.is(V::kInt)) refuse_form(row, value.shown());
      break;
    case T::Object: break;
  }
  return std::nullopt;
}

// This just prints: the caller has to establish that the needed option is false, and the row must
// have `needs` and `otherwise` filled.
void warn_needs(const OptionRow& row) {
  print_line("WARNING: " + std::string(row.name) + " needs " + std::string(row.needs) +
             ", which is False: " + std::string(row.otherwise));
}

namespace {

// A value of the C++ driver's options, as its row's check reads it.
class Literal final : public GivenValue {
 public:
  using Items = std::vector<Literal>;
  using Held = std::variant<std::monostate, bool, int64_t, std::string, Items>;
  explicit Literal(Held v) : v_(std::move(v)) {}

  bool is(Trait t) const override {
    // The case numbers are the positions of the alternatives in Held, here and in the methods
    // below, so reordering Held means changing them all. A string reports the same iterable and
    // sequence traits as a Python str, which is why the checks rule out characters first.
    switch (v_.index()) {
      case 0: return t == kNone;
      case 1: return t == kBool;
      case 2: return t == kInt;
      case 3: return t == kText || t == kIterable || t == kSequence || t == kContainer;
      default: return t == kIterable || t == kSequence || t == kList || t == kContainer;
    }
  }
  std::string repr() const override {
    switch (v_.index()) {
      case 0: return "None";
      case 1: return std::get<bool>(v_) ? "True" : "False";
      case 2: return std::to_string(std::get<int64_t>(v_));
      case 3: return single_quoted(std::get<std::string>(v_));
      default: {
        std::string out = "[";
        // A size above 1 means something follows the opening bracket, so a comma is due: 1 and 2
        // give [1, 2], and no items give [].
        for (const auto& item : std::get<Items>(v_)) out += (out.size() > 1 ? ", " : "") + item.repr();
        return out + "]";
      }
    }
  }
  std::string text() const override { return v_.index() == 3 ? std::get<std::string>(v_) : repr(); }
  bool truth() const override {
    switch (v_.index()) {
      case 0: return false;
      case 1: return std::get<bool>(v_);
      case 2: return std::get<int64_t>(v_) != 0;
      case 3: return !std::get<std::string>(v_).empty();
      default: return !std::get<Items>(v_).empty();
    }
  }
  // The 0 for other kinds is a filler; callers test kInt before they rely on the number.
  int64_t integer() const override { return v_.index() == 2 ? std::get<int64_t>(v_) : 0; }
  std::size_t length() const override {
    if (auto* items = std::get_if<Items>(&v_)) return items->size();
    return v_.index() == 3 ? std::get<std::string>(v_).size() : 0;
  }
  void each(const std::function<bool(const GivenValue&)>& f) const override {
    // A string yields no items although it reports kIterable. The checks divert strings before
    // they call each(), so they do not depend on this.
    if (auto* items = std::get_if<Items>(&v_))
      for (const auto& item : *items)
        if (!f(item)) return;
  }
  // No Literal reports kItems, so check_arrays refuses it before it would get here.
  void entries(const std::function<bool(const GivenValue&)>&) const override {}
  std::optional<std::string> element_type_named() const override { return std::nullopt; }

 private:
  Held v_;
};

template <class T>
Literal::Items items_of(const std::vector<T>& values) {
  Literal::Items items;
  for (const auto& v : values) {
    // The branch has to be chosen at compile time, since a vector of strings is no alternative of
    // Held and could not be converted directly. Nested lists recurse once: {{"a"}, {"b"}} becomes
    // a list of two lists of strings.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) items.emplace_back(items_of(v));
    else items.emplace_back(Literal::Held(v));
  }
  return items;
}

// The member of `row` as a given value; nullopt for a row whose member holds no value from a
// caller (a numpy type, which the C++ driver holds as its element type).
std::optional<Literal> literal_of(const DriverOptions& o, const OptionRow& row) {
  // The lambda is instantiated for every alternative of OptionMember, so a new member type has to
  // fit one of these branches or the build fails.
  return std::visit(
      [&](auto m) -> std::optional<Literal> {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, DType D::*>) {
          return std::nullopt;
        } else {
          // `v` is a reference to const, so the type is decayed before it is compared with the
          // plain types below.
          const auto& v = o.*m;
          using Held = std::decay_t<decltype(v)>;
          // An unset optional becomes the None of the Python side, so both sides meet the same
          // rule in check_value.
          if constexpr (std::is_same_v<Held, std::optional<std::string>>)
            return v ? Literal(*v) : Literal(std::monostate{});
          else if constexpr (std::is_same_v<Held, std::string> || std::is_same_v<Held, bool> ||
                             std::is_same_v<Held, int64_t>)
            return Literal(v);
          else
            return Literal(items_of(v));
        }
      },
      row.member);
}

}  // namespace

void check_options(const DriverOptions& o) {
  // Warnings are on, and the first refusal leaves the loop by exception, so later rows go
  // unchecked. The returned type name can be dropped because a DType member gives no value to
  // check.
  for (const auto& row : kDriverOptions)
    if (auto value = literal_of(o, row)) check_value(row, *value);
}

}  // namespace oxa::driver
