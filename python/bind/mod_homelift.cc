// lumeta_oxa.homelift: class Homelift, the importer of the system's own model files (.oxa).
#include <pybind11/stl.h>

#include "oxa/core/errors.h"
#include "oxa/driver/notes.h"
#include "oxa/homelift/homelift.h"
#include "pyconvert.h"

namespace py = pybind11;
using oxa::homelift::Homelift;

namespace {

struct PyHomelift {
  std::shared_ptr<Homelift> core;
  py::object file_bytes;  // the file as bytes, made when `model` is first asked for
  py::object model;

  py::object get_model() {
    if (model.is_none()) {
      const auto& b = core->bytes();
      file_bytes = py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
      model = py::module_::import("lumeta_oxa.oxax.Model").attr("Model").attr("GetRootAsModel")(file_bytes, 0);
    }
    return model;
  }

  // A layer given as its position, or as a Layer accessor reached through `model`.
  std::size_t layer_index(py::handle layer) {
    if (PyLong_Check(layer.ptr())) {
      const auto out_of_range = [&] {
        return oxa::IndexError("layer index " + std::string(py::str(layer)) + " out of range");
      };
      int64_t i = -1;
      try {
        i = oxa::pyb::int_from_python(layer, "layer index");
      } catch (const oxa::ValueError&) {
        throw out_of_range();  // beyond int64: beyond the model too
      }
      if (i < 0 || static_cast<std::size_t>(i) >= core->layer_count()) throw out_of_range();
      return static_cast<std::size_t>(i);
    }
    if (py::hasattr(layer, "_tab")) {
      py::object tab = layer.attr("_tab");
      if (!file_bytes.is_none() && tab.attr("Bytes").ptr() == file_bytes.ptr()) {
        const int64_t pos = oxa::pyb::int_from_python(tab.attr("Pos"), "Pos");
        for (std::size_t i = 0; i < core->layer_count(); ++i)
          if (static_cast<int64_t>(core->layer_offset(i)) == pos) return i;
      }
    }
    throw oxa::TypeError("layer must be a layer index or a Layer of this importer's model");
  }
};

}  // namespace

PYBIND11_MODULE(homelift, m) {
  oxa::pyb::import_core();
  m.doc() = "Importer of model files of the system's own format.";

  auto cls = py::class_<PyHomelift>(m, "Homelift", "The importer of .oxa model files (see run).")
      .def(py::init([](py::object name) {
             // The file's bytes, given where its path is taken (bytes with a NUL name no file).
             const bool bytes = PyBytes_Check(name.ptr()) != 0;
             if (PyByteArray_Check(name.ptr()) || PyMemoryView_Check(name.ptr()) ||
                 (bytes && std::string_view(PyBytes_AS_STRING(name.ptr()), PyBytes_GET_SIZE(name.ptr())).find('\0') !=
                               std::string_view::npos))
               throw oxa::TypeError("filename must be the path of an .oxa file (a str or os.PathLike), not the file's "
                                    "bytes: give the path the bytes were read from, or write them to a file and give "
                                    "its path");
             const std::string filename = oxa::pyb::path_from_python(name);
             std::shared_ptr<Homelift> core;
             try {
               py::gil_scoped_release nogil;
               core = std::make_shared<Homelift>(filename);
             } catch (oxa::Error& e) {
               // A model of another kind given here: what it looks like, and what converts it.
               try {
                 if (auto note = oxa::driver::own_model_note(filename)) e.add_note(*note);
               } catch (...) {
               }
               throw;
             }
             return PyHomelift{std::move(core), py::none(), py::none()};
           }),
           py::arg("filename"))
      .def_property_readonly("op_dict", [](const PyHomelift&) {
        py::dict d;
        for (const auto& row : oxa::homelift::op_table()) d[py::int_(static_cast<int>(row.code))] = py::str(row.name);
        return d;
      })
      .def_property_readonly("layer_names", [](const PyHomelift& h) {
        py::dict d;
        for (const auto& [k, v] : h.core->layer_names()) d[py::int_(k)] = py::str(v);
        return d;
      })
      .def_property_readonly("nx_graph", [](const PyHomelift& h) { return oxa::pyb::graph_to_python(h.core->graph()); })
      .def_property_readonly("model", [](PyHomelift& h) { return h.get_model(); })
      .def("create_nodes", [](PyHomelift& h) { h.core->create_nodes(); })
      .def("run", [](PyHomelift& h) {
        auto r = h.core->run();
        return py::make_tuple(oxa::pyb::graph_to_python(r.graph), py::cast(r.inputs), py::cast(r.outputs));
      }, oxa::pyb::kImporterRunDoc);

  // The importer's table for a harness that reads it rather than a copy of it: per layer type read,
  // (type code, the name it is read under, whether its reader makes a node), in code order.
  m.def("layer_types", [] {
    py::list out;
    for (const auto& row : oxa::homelift::op_table())
      out.append(py::make_tuple(static_cast<int>(row.code), std::string(row.name), row.makes_node));
    return out;
  }, "Every layer type read back: (its code, the name it is read under (import_<name>), whether its reader "
     "makes a node), in code order.");

  // One reader method per layer type, generated from the importer's table.
  for (const auto& row : oxa::homelift::op_table()) {
    const std::string op = row.name;
    cls.def(("import_" + op).c_str(), [op](PyHomelift& h, py::object layer) {
      h.core->read_layer(op, h.layer_index(layer));
    }, py::arg("layer"));
  }
}
