#include "pyoptions.h"

#include <pybind11/eval.h>

#include <optional>
#include <string>
#include <vector>

#include "oxa/core/errors.h"
#include "pyconvert.h"

namespace oxa::pyb {

namespace drv = oxa::driver;

namespace {

bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }
bool is_int(py::handle h) { return !PyBool_Check(h.ptr()) && PyIndex_Check(h.ptr()); }
bool is_bool(py::handle h) {
  return PyBool_Check(h.ptr()) || py::isinstance(h, py::module_::import("numpy").attr("bool_"));
}
// Text or bytes: iterable, but by their characters, which no list option means.
bool is_characters(py::handle h) {
  return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr());
}
bool is_iterable(py::handle h) { return py::hasattr(h, "__iter__") || PySequence_Check(h.ptr()); }
// A pair of node names: a tuple or list of two str.
bool is_name_pair(py::handle h) {
  if (!(PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) || py::len(h) != 2) return false;
  py::sequence pair = py::reinterpret_borrow<py::sequence>(h);
  return is_text(pair[0]) && is_text(pair[1]);
}
// A list of tensor names: an iterable of str that is no str itself.
bool is_name_list(py::handle h) {
  if (is_characters(h) || !is_iterable(h) || PyIter_Check(h.ptr())) return false;
  for (auto item : h)
    if (!is_text(item)) return false;
  return true;
}

// The items of a list option, each checked by `takes` (refuse_item for the first it does not);
// a value that is no list at all is refused whole. An iterator's items are not looked at:
// iterating it would use it up.
template <class Takes>
void check_items(const drv::OptionRow& row, py::handle value, Takes&& takes) {
  if (is_characters(value) || !is_iterable(value) || py::isinstance<py::dict>(value)) drv::refuse_form(row, shown_value(value));
  if (PyIter_Check(value.ptr())) return;
  std::size_t i = 0;
  for (auto item : value) {
    if (!takes(item)) drv::refuse_item(row, i, shown_value(item));
    ++i;
  }
}

// A skip list as membership will read it: one string matches by parts (a warning), bytes and
// objects without membership cannot mean anything (TypeError); the items of a list, tuple, set
// or other iterable that is not an iterator are checked.
void check_skip_list(const drv::OptionRow& row, py::handle value, bool warn) {
  const std::string shown = py::repr(value);
  if (PyUnicode_Check(value.ptr())) {
    if (warn) drv::warn_skip_keys_string(row, std::string(py::str(value)), shown);
    return;
  }
  const bool iterable = is_iterable(value);
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
      (!iterable && !py::hasattr(value, "__contains__")))
    drv::refuse_skip_keys(row, shown);
  if (!warn || !iterable || PyIter_Check(value.ptr())) return;
  std::vector<drv::GivenKey> keys;
  for (auto item : value)
    keys.push_back({PyUnicode_Check(item.ptr()) ? std::optional<std::string>(py::str(item)) : std::nullopt,
                    std::string(py::repr(item))});
  drv::check_skip_keys(row, keys);
}

// A numpy element type: a type or a dtype; a dtype's name is read as its type, with a warning.
py::object numpy_type(const drv::OptionRow& row, py::handle value, bool warn) {
  py::object np = py::module_::import("numpy");
  if (PyType_Check(value.ptr()) || py::isinstance(value, np.attr("dtype")))
    return py::reinterpret_borrow<py::object>(value);
  if (!is_text(value)) drv::refuse_form(row, shown_value(value));
  py::object type;
  try {
    type = np.attr("dtype")(value).attr("type");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    drv::refuse_form(row, shown_value(value));
  }
  if (warn) drv::warn_read_as(row, shown_value(value), "numpy." + std::string(py::str(type.attr("__name__"))));
  return type;
}

// ext_constants: a mapping whose items() are (name, array) pairs.
void check_arrays(const drv::OptionRow& row, py::handle value) {
  if (!py::hasattr(value, "items") || is_characters(value)) drv::refuse_form(row, shown_value(value));
  py::object ndarray = py::module_::import("numpy").attr("ndarray");
  for (auto kv : value.attr("items")()) {
    // items() of a mapping gives (name, value) tuples; anything else is named, not unpacked.
    if (!py::isinstance<py::tuple>(kv) || py::len(kv) != 2)
      throw TypeError("ext_constants entry " + std::string(py::repr(kv)) + " is not a (name, array) pair");
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    if (!py::isinstance(t[1], ndarray))
      throw TypeError("external constant " + std::string(py::str(t[0])) + " must be a numpy array");
  }
}

}  // namespace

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
      o.*(*m) = py::bool_(v) ? std::optional<std::string>(py::str(v)) : std::nullopt;
    } else if (auto m = std::get_if<bool D::*>(&row.member)) {
      o.*(*m) = py::bool_(v);
    } else if (auto m = std::get_if<int64_t D::*>(&row.member)) {
      if (!v.is_none()) o.*(*m) = int_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) {
      // The skip keys the value holds, as membership finds them.
      std::vector<std::string> keys;
      for (auto key : drv::accepted_values(row)) {
        const int r = PySequence_Contains(v.ptr(), py::str(key.data(), key.size()).ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) keys.emplace_back(key);
      }
      o.*(*m) = std::move(keys);
    } else if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) {
      // An iterator is not read: the importers that take the shape would find it used up.
      if (py::isinstance<py::sequence>(v) && !is_characters(v)) o.*(*m) = ints_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) {
      (o.*(*m)).clear();
      if (!v.is_none())
        for (auto names : v) (o.*(*m)).push_back(strings_from_python(names));
    } else if (auto m = std::get_if<DType D::*>(&row.member)) {
      o.*(*m) = input_dtype_from_python(v);
    }
  }
  return o;
}

std::string wrapped(const std::string& text, const char* indent) {
  return py::str(py::module_::import("textwrap").attr("fill")(text, py::arg("width") = 96,
                                                                py::arg("initial_indent") = indent,
                                                                py::arg("subsequent_indent") = indent));
}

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
    values += name + ", ";
    defaults.append(rows[i].required ? py::object(py::none()) : default_value(rows[i]));
  }
  const std::string code = "def __init__(self" + params + "):\n    return (self" + passed + ", (" + values + "))\n";
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = py::str(std::string(module));
  scope["os"] = py::module_::import("os");
  scope["numpy"] = py::module_::import("numpy");
  scope["_defaults"] = py::tuple(defaults);
  py::exec(code, scope);
  py::object binder = scope["__init__"];
  binder.attr("__qualname__") = std::string(qualname);
  py::object fn = py::module_::import("lumeta_oxa._core").attr("constructor")(binder, impl);
  for (const char* key : {"__module__", "__name__", "__qualname__"}) py::setattr(fn, key, binder.attr(key));
  fn.attr("__doc__") = doc;
  return fn;
}

std::string shown_value(py::handle value) { return py::str(py::module_::import("reprlib").attr("repr")(value)); }

py::object check_option(const drv::OptionRow& row, py::handle value, bool warn) {
  using T = drv::OptionType;
  const py::object same = py::reinterpret_borrow<py::object>(value);
  switch (row.type) {
    case T::Choice: {
      std::optional<std::string> text;
      if (is_text(value)) text = py::str(value);
      if (row.check != drv::OptionCheck::None && !(text && drv::takes(row, *text)) &&
          (warn || row.check == drv::OptionCheck::Refuse))
        drv::check_choice(row, text, std::string(py::repr(value)));  // the repr only when it is shown
      break;
    }
    case T::Text:
      // Besides its values, a Text that lists them takes None and the truth values.
      if (warn && !row.accepted.empty() && !value.is_none() && !is_bool(value) &&
          !(is_text(value) && drv::takes(row, std::string(py::str(value)))))
        drv::check_choice(row, is_text(value) ? std::optional<std::string>(py::str(value)) : std::nullopt,
                          std::string(py::repr(value)));
      break;
    case T::Flag:
      if (warn && !is_bool(value)) drv::warn_flag(row, std::string(py::repr(value)), py::bool_(same));
      break;
    case T::SkipKeys:
      if (!value.is_none()) check_skip_list(row, value, warn);
      break;
    case T::Shape:
      if (value.is_none()) break;
      check_items(row, value, is_int);
      // An iterator's items are not read (it would be used up).
      if (!PyIter_Check(value.ptr())) drv::check_extents(row, ints_from_python(value, row.name));
      break;
    case T::Names: {
      if (value.is_none()) break;
      const bool sequence = !is_characters(value) && PySequence_Check(value.ptr()) && !py::isinstance<py::dict>(value);
      if (sequence && py::len(value) == 0) break;
      if (!sequence || py::len(value) != 2) drv::refuse_form(row, shown_value(value));
      py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
      if (!is_name_list(pair[0]) || !is_name_list(pair[1])) drv::refuse_form(row, shown_value(value));
      break;
    }
    case T::NumpyType: return numpy_type(row, value, warn);
    case T::Driver:
      if (!py::hasattr(value, "optimize") || !py::hasattr(value, "dz_nx_graph")) {
        try {
          drv::refuse_form(row, shown_value(value));
        } catch (Error& e) {
          if (is_text(value) || py::hasattr(value, "__fspath__"))
            e.add_note("The exporter writes a driver's graph: make the driver from the model first, "
                       "LumetaExporter(LumetaOptimizer(" + std::string(py::repr(value)) + "), name).");
          throw;
        }
      }
      break;
    case T::String:
      if (!is_text(value)) drv::refuse_form(row, shown_value(value));
      break;
    case T::Path:
      if (!value.is_none() && (PyBool_Check(value.ptr()) ||
                               !(is_text(value) || PyBytes_Check(value.ptr()) || py::hasattr(value, "__fspath__"))))
        drv::refuse_form(row, shown_value(value));
      break;
    case T::NameList:
      if (!value.is_none()) check_items(row, value, is_text);
      break;
    case T::NamePairs:
      if (!value.is_none()) check_items(row, value, is_name_pair);
      break;
    case T::AltNames:
      if (!value.is_none()) check_items(row, value, [](py::handle h) { return h.is_none() || is_text(h); });
      break;
    case T::Arrays:
      if (!value.is_none()) check_arrays(row, value);
      break;
    case T::Modules:
      // The modules themselves: a module's name (a str) is not one.
      check_items(row, value, [](py::handle h) { return !is_characters(h); });
      break;
    case T::Count:
      if (!is_int(value)) drv::refuse_form(row, shown_value(value));
      break;
    case T::Object: break;
  }
  return same;
}

}  // namespace oxa::pyb
