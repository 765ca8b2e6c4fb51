// lumeta_oxa.dimsmith: output-shape functions for element-wise binary, fully connected, split,
// concat and slice operations. Node arguments are any mapping with an `output_shape` entry.
#include <pybind11/stl.h>

#include <cmath>

#include "oxa/core/errors.h"
#include "oxa/shapes/shapes.h"
#include "pyconvert.h"

namespace py = pybind11;
using oxa::shapes::Dims;

namespace {

std::vector<double> number_list(py::handle seq) {
  std::vector<double> out;
  for (auto item : py::reinterpret_borrow<py::iterable>(seq)) {
    if (!PyNumber_Check(item.ptr()) || PyUnicode_Check(item.ptr()))
      throw oxa::TypeError("slice bounds must be numbers");
    out.push_back(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(item))));
  }
  return out;
}

Dims dims(py::handle seq) { return oxa::pyb::ints_from_python(seq, "shape entry"); }

// The output_shape of a node argument (`param`). A shape given where the node is taken fails as
// the lookup of a key in a list fails, with a note showing the form taken.
Dims shape_of(py::handle node, const char* param) {
  try {
    return dims(node[py::str("output_shape")]);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) && (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr())))
      e.value().attr("add_note")(std::string(param) + " is a node's attribute map with an 'output_shape' entry, "
                                 "such as {'output_shape': " + std::string(py::repr(node)) + "}, not the shape itself");
    throw;
  }
}

py::list to_list(const Dims& d) { return py::cast(d); }

// A split bound: an integer, or a float that holds a whole number (8.0 is taken as 8). A fraction
// is no bound of a part: ValueError naming it.
int64_t whole_number(py::handle item, const char* what) {
  if (PyIndex_Check(item.ptr()) || !PyNumber_Check(item.ptr()))
    return oxa::pyb::ints_from_python(py::make_tuple(item), what).front();
  const double v = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(item)));
  if (!(v == std::trunc(v) && std::fabs(v) < 9.2e18))
    throw oxa::ValueError(std::string(what) + " entry " + std::string(py::repr(item)) + " is not a whole number");
  return static_cast<int64_t>(v);
}

// split_shape's arguments: every entry of `end`, and the entry of `begin` at split_axis, the only
// one read (begin holds zeros elsewhere).
Dims split_shape_of(py::handle begin, py::handle end, int64_t split_axis) {
  Dims e;
  for (auto item : py::reinterpret_borrow<py::iterable>(end)) e.push_back(whole_number(item, "end"));
  Dims b;
  if (split_axis >= 0 && static_cast<uint64_t>(split_axis) < e.size()) {
    b.assign(static_cast<std::size_t>(split_axis) + 1, 0);
    b.back() = whole_number(py::object(begin[py::int_(split_axis)]), "begin");
  }
  return oxa::shapes::split_shape(b, e, split_axis);
}

}  // namespace

PYBIND11_MODULE(dimsmith, m) {
  oxa::pyb::import_core();
  m.doc() = "Output shapes of element-wise binary, fully connected, split, concat and slice ops.";

  m.def("define_elementwise_binary_output_shape", [](py::object x, py::object y) {
    const Dims a = shape_of(x, "x");  // x first: its note is the one shown
    return to_list(oxa::shapes::define_elementwise_binary_output_shape(a, shape_of(y, "y")));
  }, py::arg("x"), py::arg("y"),
     "The broadcast output shape of an element-wise binary op on nodes x and y (mappings with an "
     "output_shape entry), by numpy's rule: shapes aligned at their last dimension, a missing or "
     "size-1 dimension takes the other's size ([2, 1] and [1, 3] give [2, 3], not the whole shape "
     "of the operand with more elements). AssertionError when they do not broadcast.");
  m.def("calc_binary_output", [](py::object node_x, py::object node_y) {
    const Dims a = shape_of(node_x, "node_x");
    return to_list(oxa::shapes::calc_binary_output(a, shape_of(node_y, "node_y")));
  }, py::arg("node_x"), py::arg("node_y"),
     "The same as define_elementwise_binary_output_shape, for nodes node_x and node_y.");
  m.def("fully_connected_shape", [](py::object node_input, py::object node_weights) {
    const Dims a = shape_of(node_input, "node_input");
    return to_list(oxa::shapes::fully_connected_shape(a, shape_of(node_weights, "node_weights")));
  }, py::arg("node_input"), py::arg("node_weights"),
     "The output shape of a fully connected op: node_input's output_shape without its last "
     "dimension, followed by node_weights' without its first. The shapes are not compared.");
  m.def("split_shape", [](py::object begin, py::object end, int64_t split_axis) {
    return to_list(split_shape_of(begin, end, split_axis));
  }, py::arg("begin"), py::arg("end"), py::arg("split_axis"),
     "The shape of one output of a split, from the lists begin and end: end[i] - begin[i] at "
     "split_axis, end[i] elsewhere. Entries are integers or whole floats (8.0 gives 8); "
     "ValueError for a fraction, or for a begin past its end at split_axis.");
  m.def("concat_shape", [](py::object nodes, int64_t axis) {
    std::vector<Dims> shapes;
    for (auto n : py::reinterpret_borrow<py::iterable>(nodes)) shapes.push_back(shape_of(n, "each entry of nodes"));
    return to_list(oxa::shapes::concat_shape(shapes, axis));
  }, py::arg("nodes"), py::arg("axis"),
     "The output shape of a concatenation of nodes (mappings with an output_shape entry) along "
     "axis (negative counts from the end): the first shape, its entry at axis summed over all.");
  m.def("slice_shape", [](py::object input_shape, py::object axes, py::object begin, py::object end) {
    return to_list(oxa::shapes::slice_shape(dims(input_shape), py::len(axes), number_list(begin),
                                            number_list(end)));
  }, py::arg("input_shape"), py::arg("axes"), py::arg("begin"), py::arg("end"),
     "The output shape of a slice: input_shape with entry i, for i below len(axes), replaced by "
     "int(end[i] - begin[i]) when that is positive. Only len(axes) is read from axes: the slice "
     "is taken to cover the first len(axes) dimensions, whatever axes names.");
}
