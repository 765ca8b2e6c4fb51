// The options of a conversion: one table that gives, for each option of the driver's constructor,
// its name, the member of DriverOptions that holds it, its type, its default, the values it takes
// and its help text, and the same for the exporter's options (driver_options, exporter_options).
// Every consumer reads an option through its row: the core driver's defaults and checks, the
// passes' options (pass_options), the pipeline's switches and the importers' arguments (which name
// their rows, checked when built: option_table.h), the Python driver's signature, docstring,
// checks, attributes and get_importer's parameters, and the Python exporter's checks and the
// options its run reads (ExportOptions). Also the layout reordering offered to callers
// (convert_format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/core/dtype.h"

namespace oxa {
struct ExportOptions;
class Tensor;
namespace passes {
struct PassOptions;
}
}  // namespace oxa

namespace oxa::driver {

// The options of one conversion. A default-constructed one holds every option at its default.
struct DriverOptions {
  DriverOptions();

  std::string nnef_format;
  std::vector<std::string> skip_optimizations;
  std::optional<std::string> panel_shuffle;  // none: the panel-shuffle pass is off
  std::vector<int64_t> default_shape;
  bool quantize;
  std::string input_type;
  std::string output_type;
  int64_t num_samples;
  // Empty (no cut) or the pair (input names, output names).
  std::vector<std::vector<std::string>> subgraph_names;
  bool quant_tensor;
  bool quant_channel;
  bool force_quant_tensor;
  std::string quant_norm;
  std::string activation_datatype;
  std::string transpose_conv_filter_datatype;
  std::string onnx_input_format;
  // The element type of the model's inputs (a numpy type in Python).
  DType model_input_type;
};

// What kind of value an option takes: its form. A value of another form is refused
// (refuse_form), naming the option and the row's `form`.
enum class OptionType {
  Choice,     // a string, one of `accepted`
  Text,       // any string, or None; with `accepted`: one of those, None or a bool
  Flag,       // True or False
  SkipKeys,   // a list of skip keys (those of the pipeline table)
  Shape,      // a list of ints, or None
  Names,      // [] or the pair [input names, output names], each a list of tensor names
  Count,      // an int
  Object,     // a Python object the core does not read
  Modules,    // plug-in modules: a list (or another iterable that is no str) of objects, none a str
  NumpyType,  // a numpy element type (numpy.float32); a dtype name is read as its type
  // The exporter's forms.
  Driver,     // the driver object (LumetaOptimizer)
  String,     // a str
  Path,       // a str or os.PathLike, or None
  NameList,   // a list of node names, or None
  NamePairs,  // a list of (source, target) pairs of node names, or None
  AltNames,   // a list of names, each a str or None (None or "" keeps the node's own), or None
  Arrays,     // a dict of names to numpy arrays, or None
};

// What a value outside `accepted` (or of another type) gets when the driver is constructed.
enum class OptionCheck {
  None,    // nothing
  Warn,    // a warning line naming the option and the values it takes; the value is kept
  Refuse,  // ValueError naming the option and the values it takes
};
// Whatever the check, a value of another form than the option's type is refused (TypeError).

// The default of an Object or Modules option, which only the Python side holds.
enum class ObjectDefault { None, EmptyList, EmptyTuple, Float32 };

using OptionMember =
    std::variant<std::monostate, std::string DriverOptions::*, std::optional<std::string> DriverOptions::*,
                 bool DriverOptions::*, int64_t DriverOptions::*, std::vector<std::string> DriverOptions::*,
                 std::vector<int64_t> DriverOptions::*, std::vector<std::vector<std::string>> DriverOptions::*,
                 DType DriverOptions::*>;

// The field of PassOptions that a row fills (pass_options): an option the passes read.
using PassMember =
    std::variant<std::monostate, std::string passes::PassOptions::*, bool passes::PassOptions::*>;

// The field of ExportOptions that an exporter row fills: what the exporter's run reads of it.
using ExportMember =
    std::variant<std::monostate, std::string ExportOptions::*, bool ExportOptions::*,
                 std::optional<std::string> ExportOptions::*, std::vector<std::string> ExportOptions::*,
                 std::optional<std::vector<std::string>> ExportOptions::*,
                 std::vector<std::pair<std::string, std::string>> ExportOptions::*,
                 std::optional<std::vector<std::pair<std::string, Tensor>>> ExportOptions::*>;

// Where an option is read besides the constructor (the passes: its pass_member).
enum OptionUse : unsigned {
  kImport = 1,    // by importer selection or an importer
  kPipeline = 2,  // by the pipeline's switches (a step's `when`, or the skip keys)
};

struct OptionRow {
  std::string_view name;
  OptionType type;
  OptionMember member = {};  // monostate: an Object option (a Python object the core does not hold)
  // A value must be given (the exporter's graph and name): the row has no default.
  bool required = false;
  // The default: for Choice the value, for Text the value (empty: None); for a Flag `flag`, for
  // a Count `count`; for SkipKeys and Shape the list that None stands for (the signature shows
  // None); Names default to []; Object and Modules options to `object`.
  std::string_view text = {};
  bool flag = false;
  int64_t count = 0;
  std::span<const std::string_view> keys = {};
  std::span<const int64_t> shape = {};
  ObjectDefault object = ObjectDefault::None;
  // The values a Choice takes (SkipKeys: the pipeline's keys, see accepted_values).
  std::span<const std::string_view> accepted = {};
  OptionCheck check = OptionCheck::None;
  // For a Choice (or Text) that warns: what another value does; for an option that `needs`
  // another: what it does while that one is false.
  std::string_view otherwise = {};
  unsigned use = 0;  // OptionUse bits
  // The Python type the signature shows.
  std::string_view annotation = {};
  // What the option takes, as its refusal of another form says it: "a list of node names, or None".
  std::string_view form = {};
  // A Flag option of the same table without which this one does nothing (save_map needs mem_map).
  std::string_view needs = {};
  // The exporter keeps None as a new empty list (save_layers, copy_layers).
  bool empty_list = false;
  PassMember pass_member = {};
  ExportMember export_member = {};
  // The Python driver: the option's place among get_importer's parameters after `filename` (1
  // first; 0: not one of them), and its place among the options the object keeps as attributes
  // of their names, in the order its constructor sets them (1 first; 0: not kept).
  uint8_t selection = 0;
  uint8_t kept = 0;
  std::string_view help = {};
  // An option that only some importers read: what it does, for the line that says it does
  // nothing for a model whose importer does not take it ("it sets the layout of an ONNX model's
  // 4-D inputs"; warn_options_unread, importers.h).
  std::string_view applies = {};
};

// The 19 options of the constructor, in its positional order (after `filename`).
std::span<const OptionRow> driver_options();
// The 14 options of the exporter's constructor, in its positional order (`graph` and `name`
// first; their values are required).
std::span<const OptionRow> exporter_options();
// The row of that name among the driver's options (or `rows`), or nullptr.
const OptionRow* find_option(std::string_view name);
const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view name);
// The position of the row of that name in driver_options(); -1 when there is none.
int option_index(std::string_view name);
// The values an option takes: a Choice's `accepted`; for SkipKeys every skip key of the pipeline
// table, in table order; empty for the other types.
std::vector<std::string_view> accepted_values(const OptionRow& row);
// Values as the messages and the documentation list them: "a", "b", "c".
std::string quoted_list(std::span<const std::string_view> values);
// How the Python signature and the documentation show the default: 'nhwc', None, False, 10, [],
// numpy.float32; empty for a required option.
std::string shown_default(const OptionRow& row);

// An option of `options` read through its row: its text (a Choice, or a Text that is set;
// nullopt otherwise) and its truth (a Flag's value; a text is true when not empty; a list when
// not empty).
std::optional<std::string> option_text(const DriverOptions& options, const OptionRow& row);
bool option_truth(const DriverOptions& options, const OptionRow& row);

// The options as passes read them: each row's pass_member filled from its option (a text's
// value, empty when unset; a flag's truth).
passes::PassOptions pass_options(const DriverOptions& options);

// The rows among the driver's options that get_importer takes, in its parameters' order (after
// `filename`), and those the Python driver keeps as attributes, in the order it sets them.
std::vector<const OptionRow*> selection_options();
std::vector<const OptionRow*> kept_options();

// The values each choice option accepts (the rows' `accepted`).
std::span<const std::string_view> accepted_input_types();   // input_type
std::span<const std::string_view> accepted_output_types();  // output_type

// The checks of the table for a value, made before the conversion starts. `shown` is how the
// caller's value reads (its repr).
//  - check_choice: `value` (nullopt: the value is no string) against a Choice's accepted values:
//    ValueError "<name> must be one of "a", "b", not <shown>" for a Refuse row, the line
//    "WARNING: <name> should be one of "a", "b", not <shown>: <otherwise>" for a Warn row,
//    followed by "; did you mean 'a'?" when the value differs from "a" only by case.
//  - warn_flag: a Flag given a value that is not a bool, read as `truth`: "WARNING: <name> takes
//    True or False, not <shown>: it is read as <True|False>"; warn_read_as the same for any row,
//    with its form.
//  - check_skip_keys: a line for each key that names no skip key (`text` nullopt: an item that
//    is no string), naming it and listing the keys.
//  - warn_skip_keys_string: the value is one string; membership finds every key inside it, and
//    the line names the keys it so skips.
//  - refuse_skip_keys: TypeError for a value that is no list of keys at all.
//  - refuse_form: TypeError "<name> must be <form>, not <shown>" for a value of another form;
//    refuse_item the same for a list one of whose items has another form: "<name> must be
//    <form>; its item <index> is <shown>".
//  - warn_needs: "WARNING: <name> needs <needs>, which is False: <otherwise>".
void check_choice(const OptionRow& row, const std::optional<std::string>& value, std::string_view shown);
// Whether a Choice takes `value` (check_choice has nothing to say about it).
bool takes(const OptionRow& row, std::string_view value);
void warn_flag(const OptionRow& row, std::string_view shown, bool truth);
void warn_read_as(const OptionRow& row, std::string_view shown, std::string_view read_as);
[[noreturn]] void refuse_form(const OptionRow& row, std::string_view shown);
[[noreturn]] void refuse_item(const OptionRow& row, std::size_t index, std::string_view shown);
// A Shape's entries are extents: ValueError "<name> holds extents, each at least 1; its item
// <index> is <shown>" for the first below 1 (nothing for a shape of extents).
void check_extents(const OptionRow& row, std::span<const int64_t> shape);
void warn_needs(const OptionRow& row);
struct GivenKey {
  std::optional<std::string> text;
  std::string shown;
};
void check_skip_keys(const OptionRow& row, std::span<const GivenKey> keys);
void warn_skip_keys_string(const OptionRow& row, std::string_view value, std::string_view shown);
[[noreturn]] void refuse_skip_keys(const OptionRow& row, std::string_view shown);

// Every check of the table on a DriverOptions (the core driver's constructor).
void check_options(const DriverOptions& options);

// convert_format: for a list of `size` entries in the `in_format` layout, the position in that list
// of each entry of the result in the `out_format` layout. Only the N and C entries move; the
// others keep their order. Format letters are matched case-insensitively; a format without "n" or
// "c" gives position -1, which addresses the last entry. IndexError "list index out of range"
// when a position lies beyond the list.
std::vector<std::size_t> convert_format_order(std::size_t size, std::string_view in_format,
                                              std::string_view out_format);

}  // namespace oxa::driver
