// lumeta_oxa.dimsmith: output-shape functions for element-wise binary, fully connected, split,
// concat and slice operations. Node arguments are any mapping with an `output_shape` entry.
#include <pybind11/stl.h>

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

Dims shape_of(py::handle node) { return dims(node[py::str("output_shape")]); }

py::list to_list(const Dims& d) { return py::cast(d); }

}  // namespace

PYBIND11_MODULE(dimsmith, m) {
  oxa::pyb::import_core();
  m.doc() = "Output shapes of element-wise binary, fully connected, split, concat and slice ops.";

  m.def("define_elementwise_binary_output_shape", [](py::object x, py::object y) {
    return to_list(oxa::shapes::define_elementwise_binary_output_shape(shape_of(x), shape_of(y)));
  }, py::arg("x"), py::arg("y"),
     "The broadcast output shape of an element-wise binary op on nodes x and y (mappings with an "
     "output_shape entry), by numpy's rule: shapes aligned at their last dimension, a missing or "
     "size-1 dimension takes the other's size. AssertionError when they do not broadcast.");
  m.def("calc_binary_output", [](py::object node_x, py::object node_y) {
    return to_list(oxa::shapes::calc_binary_output(shape_of(node_x), shape_of(node_y)));
  }, py::arg("node_x"), py::arg("node_y"),
     "The same as define_elementwise_binary_output_shape, for nodes node_x and node_y.");
  m.def("fully_connected_shape", [](py::object node_input, py::object node_weights) {
    return to_list(oxa::shapes::fully_connected_shape(shape_of(node_input), shape_of(node_weights)));
  }, py::arg("node_input"), py::arg("node_weights"),
     "The output shape of a fully connected op: node_input's output_shape without its last "
     "dimension, followed by node_weights' without its first. The shapes are not compared.");
  m.def("split_shape", [](py::object begin, py::object end, int64_t split_axis) {
    return to_list(oxa::shapes::split_shape(dims(begin), dims(end), split_axis));
  }, py::arg("begin"), py::arg("end"), py::arg("split_axis"),
     "The shape of one output of a split, from the lists begin and end: end[i] - begin[i] at "
     "split_axis, end[i] elsewhere.");
  m.def("concat_shape", [](py::object nodes, int64_t axis) {
    std::vector<Dims> shapes;
    for (auto n : py::reinterpret_borrow<py::iterable>(nodes)) shapes.push_back(shape_of(n));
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
