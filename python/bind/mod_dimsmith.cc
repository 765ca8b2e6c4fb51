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
  }, py::arg("x"), py::arg("y"));
  m.def("calc_binary_output", [](py::object node_x, py::object node_y) {
    return to_list(oxa::shapes::calc_binary_output(shape_of(node_x), shape_of(node_y)));
  }, py::arg("node_x"), py::arg("node_y"));
  m.def("fully_connected_shape", [](py::object node_input, py::object node_weights) {
    return to_list(oxa::shapes::fully_connected_shape(shape_of(node_input), shape_of(node_weights)));
  }, py::arg("node_input"), py::arg("node_weights"));
  m.def("split_shape", [](py::object begin, py::object end, int64_t split_axis) {
    return to_list(oxa::shapes::split_shape(dims(begin), dims(end), split_axis));
  }, py::arg("begin"), py::arg("end"), py::arg("split_axis"));
  m.def("concat_shape", [](py::object nodes, int64_t axis) {
    std::vector<Dims> shapes;
    for (auto n : py::reinterpret_borrow<py::iterable>(nodes)) shapes.push_back(shape_of(n));
    return to_list(oxa::shapes::concat_shape(shapes, axis));
  }, py::arg("nodes"), py::arg("axis"));
  m.def("slice_shape", [](py::object input_shape, py::object axes, py::object begin, py::object end) {
    return to_list(oxa::shapes::slice_shape(dims(input_shape), py::len(axes), number_list(begin),
                                            number_list(end)));
  }, py::arg("input_shape"), py::arg("axes"), py::arg("begin"), py::arg("end"));
}
