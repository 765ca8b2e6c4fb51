// The option table on the Python side: values given from Python described for the core's check of
// each option (the driver's and the exporter's options are checked row by row, before anything
// runs), and the reading of Python values into the options the core reads, each through its row.
// Included only by binding sources.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "oxa/driver/input_select.h"
#include "oxa/driver/options.h"

namespace oxa::pyb {

namespace py = pybind11;

// Checks `value` against its row: driver::check_value, which makes every check of the table, on
// the value described as the core reads it. With `warn` false only refusals are made (a second look
// at values checked and warned about before). Returns the value as the conversion is to read it:
// the value itself, but for a numpy type given by its name, which is read as that type.
py::object check_option(const driver::OptionRow& row, py::handle value, bool warn = true);

// The arguments an importer class of the package is handed that are options of the driver taking
// one of a list of values (the Choice arguments of its row in the importer table, `kind`'s, that
// the driver refuses otherwise), each checked by check_option as the driver checks the option,
// named as the class names its parameter (the row's keyword): so that Protolift(path,
// input_format="banana") is refused as LumetaOptimizer(path, onnx_input_format="banana") is. The
// class's other arguments keep the class's own reading. `given` maps each such parameter to the
// value handed in.
void check_importer_args(driver::InputKind kind, const py::dict& given);

// The default the signature shows for a row (None for an option without one).
py::object default_value(const driver::OptionRow& row);

// The rows as Python sees them, for the documentation and its tests: per row a dict of its name,
// type (the annotation), default (as the signature shows it), whether it is required, the values
// it takes, its form and its help.
py::tuple options_table(std::span<const driver::OptionRow> rows);

// The options the core reads, each read through its row from the Python value `value_of` gives
// for it (None for an option that is not set); the rows `wanted` does not take keep their
// defaults. Python's reading: a skip list by the membership of each skip key (`key in value`), a
// flag by its truth, an optional text by its truth then str(), a text by str() (so that a value
// that is no str equals none of the texts the pipeline compares with), a count as an int, a
// shape by its ints when it is a sequence, names as lists of str.
driver::DriverOptions options_from_python(const std::function<py::object(const driver::OptionRow&)>& value_of,
                                          const std::function<bool(const driver::OptionRow&)>& wanted);

// How a value reads in a message: its repr, shortened (reprlib) when it is long.
std::string shown_value(py::handle value);

// A constructor made from the table, so that help() and inspect show each option with its type,
// default and help: `__init__(self, <leading>, <one parameter per row>)`, which calls
// `impl(self, <leading>, (<the rows' values, in table order>))` with no Python frame of its own
// (lumeta_oxa._core.constructor). A required row has no default;
// the others have default_value(row). The annotations are the rows' `annotation`, Python
// expressions over the builtins, os, numpy and the names of `scope`. The function belongs to
// `module`; `qualname` is the class's name followed by ".__init__"; the docstring is `doc`.
py::object make_init(std::string_view module, std::string_view qualname, const std::vector<std::string>& leading,
                     std::span<const driver::OptionRow> rows, py::object impl, const std::string& doc,
                     py::dict scope = py::dict());

// The options part of such a docstring: per row "name: type = default" (a required row:
// "name: type"), "; one of …" for a Choice, then its help, wrapped and indented (a skip list also
// lists the keys).
std::string options_doc(std::span<const driver::OptionRow> rows);
// `text` wrapped to 96 columns, each line starting with `indent`.
std::string wrapped(const std::string& text, const char* indent);

}  // namespace oxa::pyb
