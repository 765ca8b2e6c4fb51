// The option table's checks on values given from Python: the driver's and the exporter's options
// are checked here, row by row, before anything runs. Included only by binding sources.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

#include "oxa/driver/options.h"

namespace oxa::pyb {

namespace py = pybind11;

// Checks `value` against its row. A value of another form than the row's type is refused
// (driver::refuse_form / refuse_item: TypeError naming the option and the form it takes); a value
// of its form that the option does not take gets the row's warning or refusal (a Choice outside
// its values, a Flag that is no bool, unknown skip keys …). With `warn` false only refusals are
// made (a second look at values checked and warned about before). Returns the value as the
// conversion is to read it: the value itself, but for a numpy type given by its name, which is
// read as that type.
py::object check_option(const driver::OptionRow& row, py::handle value, bool warn = true);

// The default the signature shows for a row (None for an option without one).
py::object default_value(const driver::OptionRow& row);

// The rows as Python sees them, for the documentation and its tests: per row a dict of its name,
// type (the annotation), default (as the signature shows it), whether it is required, the values
// it takes, its form and its help.
py::tuple options_table(std::span<const driver::OptionRow> rows);

// How a value reads in a message: its repr, shortened (reprlib) when it is long.
std::string shown_value(py::handle value);

}  // namespace oxa::pyb
