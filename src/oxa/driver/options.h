// The options of a conversion: one table that gives, for each option of the driver's constructor,
// its name, the member of DriverOptions that holds it, its type, its default, the values it takes
// and its help text, and the same for the exporter's options (driver_options, exporter_options).
// Every consumer reads an option through its row: the core driver's defaults and checks, the
// passes' options (pass_options), the pipeline's switches and the importers' arguments (which name
// their rows, checked when built: option_table.h), the Python driver's signature, docstring,
// checks, attributes and get_importer's parameters, and the Python exporter's checks and the
// options its run reads (ExportOptions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// (check_value), naming the option and the row's `form`.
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

// A value given for an option, as its check reads it: the bindings describe a Python value so
// (pyoptions.cc), check_options a member of DriverOptions. What a value of each form gets is
// check_value's alone, by the value's row.
class GivenValue {
 public:
  // What the value is; several hold at once (a list is iterable and a sequence).
  enum Trait : unsigned {
    kNone = 1u << 0,
    kBool = 1u << 1,         // True or False (a numpy bool too)
    kInt = 1u << 2,          // an integer that is no bool
    kText = 1u << 3,         // a str
    kBytes = 1u << 4,        // bytes or a bytearray: iterable, but by their characters
    kIterable = 1u << 5,
    kIterator = 1u << 6,     // its items are not looked at: that would use it up
    kSequence = 1u << 7,     // a length and items by index
    kTuple = 1u << 8,
    kList = 1u << 9,
    kDict = 1u << 10,
    kItems = 1u << 11,       // has items() (a mapping)
    kContainer = 1u << 12,   // answers `in`
    kPathLike = 1u << 13,    // os.PathLike
    kElementType = 1u << 14, // a numpy type or dtype
    kArray = 1u << 15,       // a numpy array
    kDriver = 1u << 16,      // a driver: has optimize and dz_nx_graph
  };
  virtual ~GivenValue() = default;
  virtual bool is(Trait trait) const = 0;
  virtual std::string repr() const = 0;
  // Its repr, shortened when long.
  virtual std::string shown() const { return repr(); }
  // Its str() (a kText's string).
  virtual std::string text() const = 0;
  virtual bool truth() const = 0;
  // A kInt's value.
  virtual int64_t integer() const = 0;
  // A kSequence's length.
  virtual std::size_t length() const = 0;
  // Calls `each` with its items in order until `each` returns false; entries the same with the
  // (key, value) pairs of a kItems value's items().
  virtual void each(const std::function<bool(const GivenValue&)>& each) const = 0;
  virtual void entries(const std::function<bool(const GivenValue&)>& each) const = 0;
  // The name of the numpy element type a kText names ("float32" for "float32" and "f4"); nullopt
  // when it names none.
  virtual std::optional<std::string> element_type_named() const = 0;
};

// The check of a value given for the option of `row`, made before anything runs; `warn` false
// makes the refusals only (a second look at a value checked and warned about before). Returns,
// for a numpy type given by its name, the name of the type it is read as; nullopt where the value
// is read as it is.
//  - A value of another form than the row's type: TypeError "<name> must be <form>, not <shown>"
//    ("<name> must be <form>; its item <index> is <shown>" for an item of a list).
//  - A Choice (a Text that lists its values) given another string: ValueError "<name> must be one
//    of "a", "b", not <repr>" for a row that refuses it, with the note "did you mean 'a'?" where
//    the value differs from "a" only by case or spaces around it; for a row that warns, the line
//    "WARNING: <name> should be one of "a", "b", not <repr>: <otherwise>", followed by "; did you
//    mean 'a'?" so.
//  - A Flag given another value: "WARNING: <name> takes True or False, not <repr>: it is read as
//    <True|False>"; a numpy type given by its name: "WARNING: <name> takes <form>, not <shown>: it
//    is read as numpy.<type>".
//  - A skip list: a line for each item that names no skip key, listing the keys; one string: the
//    line that names the keys found inside it; a value that is no list of keys at all: TypeError.
//  - A Shape's entries are extents: ValueError "<name> holds extents, each at least 1; its item
//    <index> is <value>" for the first below 1.
std::optional<std::string> check_value(const OptionRow& row, const GivenValue& value, bool warn = true);

// "WARNING: <name> needs <needs>, which is False: <otherwise>": the option does nothing while the
// one it needs is false.
void warn_needs(const OptionRow& row);

// Every check of the table on a DriverOptions (the core driver's constructor): each member read
// as the value given for its row.
void check_options(const DriverOptions& options);

}  // namespace oxa::driver
