/*
 * Turns the driver's option rows into Python signatures, defaults and help text, and turns Python
 * values given for those rows into checked values and a DriverOptions. make_init generates a
 * constructor from the rows, with defaults from default_value. check_option wraps a value in
 * PyGiven, through which the core's check_value can question it without touching Python itself.
 * options_from_python picks each conversion by the type of the field a row points at. Everything
 * here handles Python objects, so the caller must hold the GIL.
 */
#include "pyoptions.h"

#include <pybind11/eval.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/driver/importers.h"
#include "pyconvert.h"

namespace oxa::pyb {

namespace drv = oxa::driver;

namespace {

// Python counts str, bytes and bytearray as sequences, so a sequence test alone lets them through:
// b"\x02\x03" would read as the integers 2 and 3.
bool is_characters(py::handle h) {
  return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr());
}

// A Python value as the option checks of the core read it (driver::check_value).
class PyGiven final : public drv::GivenValue {
 public:
  // Takes its own reference, so the value stays alive as long as this object, even when it came
  // from a loop's temporary.
  explicit PyGiven(py::handle value) : v_(py::reinterpret_borrow<py::object>(value)) {}

  // Traits overlap, so a caller must ask in a deliberate order: a str is kText but also kIterable,
  // kSequence and kContainer.
  bool is(Trait t) const override {
    PyObject* p = v_.ptr();
    switch (t) {
      case kNone: return v_.is_none();
      // numpy's bool_ does not derive from Python's bool, so it needs its own test.
      case kBool: return PyBool_Check(p) || py::isinstance(v_, numpy().attr("bool_"));
      // bool is a subclass of int and has __index__, so True must be ruled out first. numpy
      // integers pass, since the test is for __index__ and not for int.
      case kInt: return !PyBool_Check(p) && PyIndex_Check(p);
      case kText: return PyUnicode_Check(p);
      case kBytes: return PyBytes_Check(p) || PyByteArray_Check(p);
      // The second test admits objects that have __getitem__ but no __iter__, which Python can
      // still iterate.
      case kIterable: return py::hasattr(v_, "__iter__") || PySequence_Check(p);
      case kIterator: return PyIter_Check(p);
      case kSequence: return PySequence_Check(p);
      case kTuple: return PyTuple_Check(p);
      case kList: return PyList_Check(p);
      case kDict: return PyDict_Check(p);
      case kItems: return py::hasattr(v_, "items");
      case kContainer: return py::hasattr(v_, "__contains__");
      case kPathLike: return py::hasattr(v_, "__fspath__");
      // Holds for any class at all, not just numpy's scalar types; whether it names an element
      // type is settled by element_type_named.
      case kElementType: return PyType_Check(p) || py::isinstance(v_, numpy().attr("dtype"));
      case kArray: return py::isinstance(v_, numpy().attr("ndarray"));
      case kDriver: return py::hasattr(v_, "optimize") && py::hasattr(v_, "dz_nx_graph");
    }
    return false;
  }
  std::string repr() const override { return py::repr(v_); }
  std::string shown() const override { return shown_value(v_); }
  std::string text() const override { return py::str(v_); }
  bool truth() const override { return py::bool_(v_); }
  int64_t integer() const override { return int_from_python(v_, "an option's item"); }
  std::size_t length() const override { return py::len(v_); }
  // Stops as soon as f returns false. Each PyGiven is a temporary, so f must not keep a reference
  // to it, and walking an iterator uses it up.
  void each(const std::function<bool(const GivenValue&)>& f) const override {
    for (auto item : v_)
      if (!f(PyGiven(item))) return;
  }
  // Like each, over the value's items(): for a dict every entry is a (key, value) tuple wrapped as
  // one value.
  void entries(const std::function<bool(const GivenValue&)>& f) const override {
    for (auto entry : v_.attr("items")())
      if (!f(PyGiven(entry))) return;
  }
  // Lets numpy decide: "float32" goes through numpy.dtype to the class numpy.float32, whose name
  // "float32" is returned. The class is kept in type_, which is mutable because this method is
  // const.
  std::optional<std::string> element_type_named() const override {
    try {
      type_ = numpy().attr("dtype")(v_).attr("type");
    } catch (py::error_already_set& e) {
      // Only a TypeError means that the value names no type; anything else, such as
      // KeyboardInterrupt, must reach the caller.
      if (!e.matches(PyExc_TypeError)) throw;
      return std::nullopt;
    }
    return std::string(py::str(type_.attr("__name__")));
  }
  // The type element_type_named found.
  py::object element_type() const { return type_; }

 private:
  static py::module_ numpy() { return py::module_::import("numpy"); }
  py::object v_;
  mutable py::object type_;
};

}  // namespace

// Builds a new object on each call. An empty default becomes None for a Text row but stays an
// empty str for Choice and String.
py::object default_value(const drv::OptionRow& row) {
  using T = drv::OptionType;
  switch (row.type) {
    case T::Choice:
    case T::String: return py::str(std::string(row.text));
    case T::Text: return row.text.empty() ? py::object(py::none()) : py::str(std::string(row.text));
    case T::Flag: return py::bool_(row.flag);
    case T::Count: return py::int_(row.count);
    case T::Names: return py::list();
    case T::Object:
    case T::Modules:
    case T::NumpyType:
      switch (row.object) {
        case drv::ObjectDefault::None: return py::none();
        case drv::ObjectDefault::EmptyList: return py::list();
        case drv::ObjectDefault::EmptyTuple: return py::tuple();
        case drv::ObjectDefault::Float32: return py::module_::import("numpy").attr("float32");
      }
      return py::none();
    case T::SkipKeys:
    case T::Shape:
    case T::Driver:
    case T::Path:
    case T::NameList:
    case T::NamePairs:
    case T::AltNames:
    case T::Arrays: return py::none();
  }
  return py::none();
}

// The default here is the display text from shown_default, not the object that default_value
// builds.
py::tuple options_table(std::span<const drv::OptionRow> rows) {
  py::list out;
  for (const auto& row : rows) {
    py::dict r;
    r["name"] = std::string(row.name);
    r["type"] = std::string(row.annotation);
    r["default"] = drv::shown_default(row);
    r["required"] = row.required;
    py::list accepted;
    for (auto v : drv::accepted_values(row)) accepted.append(std::string(v));
    r["accepted"] = accepted;
    r["form"] = std::string(row.form);
    r["help"] = std::string(row.help);
    out.append(r);
  }
  return py::tuple(out);
}

// Rows without a field in DriverOptions, and rows that wanted turns down, are skipped before
// value_of is called, so their fields keep the values DriverOptions starts with.
drv::DriverOptions options_from_python(const std::function<py::object(const drv::OptionRow&)>& value_of,
                                       const std::function<bool(const drv::OptionRow&)>& wanted) {
  using D = drv::DriverOptions;
  D o;
  for (const auto& row : drv::driver_options()) {
    if (std::holds_alternative<std::monostate>(row.member) || !wanted(row)) continue;
    const py::object v = value_of(row);
    if (auto m = std::get_if<std::string D::*>(&row.member)) {
      o.*(*m) = py::str(v);
    } else if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) {
      // Decided by Python truth, so None and an empty str both leave the option unset.
      o.*(*m) = py::bool_(v) ? std::optional<std::string>(py::str(v)) : std::nullopt;
    } else if (auto m = std::get_if<bool D::*>(&row.member)) {
      o.*(*m) = py::bool_(v);
    } else if (auto m = std::get_if<int64_t D::*>(&row.member)) {
      // None keeps the field's initial number.
      if (!v.is_none()) o.*(*m) = int_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) {
      // The skip keys the value holds, as membership finds them.
      std::vector<std::string> keys;
      for (auto key : drv::accepted_values(row)) {
        // Runs Python's `in` for each accepted key, so lists, tuples, sets and dict keys all work.
        // The result follows the order of the accepted keys, has no repeats from the value and
        // drops items that are not accepted. In a str, `in` finds substrings.
        const int r = PySequence_Contains(v.ptr(), py::str(key.data(), key.size()).ptr());
        // A negative result means that Python has an exception pending, for instance when the
        // value does not support `in`; it must be thrown on.
        if (r < 0) throw py::error_already_set();
        if (r == 1) keys.emplace_back(key);
      }
      o.*(*m) = std::move(keys);
    } else if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) {
      // An iterator is not read: the importers that take the shape would find it used up.
      if (py::isinstance<py::sequence>(v) && !is_characters(v)) o.*(*m) = ints_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) {
      (o.*(*m)).clear();
      // The field was cleared just before, so None gives an empty list. Otherwise each item is
      // itself a sequence of names.
      if (!v.is_none())
        for (auto names : v) (o.*(*m)).push_back(strings_from_python(names));
    } else if (auto m = std::get_if<DType D::*>(&row.member)) {
      o.*(*m) = input_dtype_from_python(v);
    }
  }
  return o;
}

// The width of 96 includes the indent. textwrap.fill makes one paragraph, so line breaks within
// the text become spaces.
std::string wrapped(const std::string& text, const char* indent) {
  return py::str(py::module_::import("textwrap").attr("fill")(text, py::arg("width") = 96,
                                                                py::arg("initial_indent") = indent,
                                                                py::arg("subsequent_indent") = indent));
}

// Each row opens with a blank line, so the result can be appended directly to a summary.
std::string options_doc(std::span<const drv::OptionRow> rows) {
  std::string doc;
  for (const auto& row : rows) {
    doc += "\n\n" + std::string(row.name) + ": " + std::string(row.annotation);
    if (!row.required) doc += " = " + drv::shown_default(row);
    const auto accepted = drv::accepted_values(row);
    if (row.type == drv::OptionType::Choice) doc += "; one of " + drv::quoted_list(accepted);
    doc += "\n" + wrapped(std::string(row.help), "    ");
    if (row.type == drv::OptionType::SkipKeys) doc += "\n" + wrapped("The keys: " + drv::quoted_list(accepted) + ".", "    ");
  }
  return doc;
}

// Generates and runs Python source, so argument binding and its TypeErrors are Python's own. With
// leading {"model"}, a required row a and an optional row b, the function takes (self, model, a, b
// = _defaults[1]) and returns (self, model, (a, b, )). Names must be valid identifiers and
// annotations valid expressions, and required rows must precede optional ones, or the source does
// not compile.
py::object make_init(std::string_view module, std::string_view qualname, const std::vector<std::string>& leading,
                     std::span<const drv::OptionRow> rows, py::object impl, const std::string& doc, py::dict scope) {
  std::string params, passed, values;
  for (const auto& name : leading) {
    params += ", " + name;
    passed += ", " + name;
  }
  py::list defaults;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name(rows[i].name);
    params += ", " + name + ": " + std::string(rows[i].annotation);
    if (!rows[i].required) params += " = _defaults[" + std::to_string(i) + "]";
    // The trailing comma matters with a single row: "(a, )" is a tuple, while "(a)" would be the
    // bare value.
    values += name + ", ";
    // Required rows get a None placeholder, so that index i in _defaults still matches row i.
    defaults.append(rows[i].required ? py::object(py::none()) : default_value(rows[i]));
  }
  const std::string code = "def __init__(self" + params + "):\n    return (self" + passed + ", (" + values + "))\n";
  scope["__builtins__"] = py::module_::import("builtins");
  // A function takes its __module__ from the __name__ of its globals, and that value is copied to
  // the finished constructor below.
  scope["__name__"] = py::str(std::string(module));
  scope["os"] = py::module_::import("os");
  scope["numpy"] = py::module_::import("numpy");
  // Must be in scope before the exec, because Python evaluates default expressions while running
  // the def.
  scope["_defaults"] = py::tuple(defaults);
  py::exec(code, scope);
  py::object binder = scope["__init__"];
  binder.attr("__qualname__") = std::string(qualname);
  py::object fn = py::module_::import("lumeta_oxa._core").attr("constructor")(binder, impl);
  // Gives the wrapper the binder's identity, so it has to come after __qualname__ is set on the
  // binder.
  for (const char* key : {"__module__", "__name__", "__qualname__"}) py::setattr(fn, key, binder.attr(key));
  fn.attr("__doc__") = doc;
  return fn;
}

// reprlib shortens long strings and containers, so a huge value cannot flood a message.
std::string shown_value(py::handle value) { return py::str(py::module_::import("reprlib").attr("repr")(value)); }

// Returns the element type found by element_type_named when check_value answers true, otherwise
// the value itself. A true answer is therefore only valid once that lookup has succeeded on this
// same object.
py::object check_option(const drv::OptionRow& row, py::handle value, bool warn) {
  const PyGiven given(value);
  if (drv::check_value(row, given, warn)) return given.element_type();
  return py::reinterpret_borrow<py::object>(value);
}

// Checks just the Choice arguments whose rows are marked Refuse, and passes over the importer's
// other arguments.
void check_importer_args(drv::InputKind kind, const py::dict& given) {
  const drv::ImporterRow* row = drv::importer_row(kind);
  if (!row) throw std::logic_error("no importer of that kind");
  for (const drv::ImporterArg& arg : row->args) {
    if (arg.option->type != drv::OptionType::Choice || arg.option->check != drv::OptionCheck::Refuse) continue;
    // Works on a copy, so that messages can use the importer's own keyword while the shared option
    // row keeps its name.
    drv::OptionRow named = *arg.option;
    if (!arg.keyword.empty()) named.name = arg.keyword;
    const py::str parameter(std::string(named.name));
    // A missing key is a mistake in the calling binding, not in the user's input, hence
    // logic_error.
    if (!given.contains(parameter))
      throw std::logic_error("the importer's parameter " + std::string(named.name) + " is not handed to its check");
    check_option(named, given[parameter]);
  }
}

}  // namespace oxa::pyb
