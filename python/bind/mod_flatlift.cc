// lumeta_oxa.flatlift: the TFLite importer class Flatlift and the module tables tflite_type_map
// and activation_map. The work is done by oxa::tfl::Flatlift; this layer converts arguments and
// results and offers the generated Python accessors (tflite_model, tflite_graph) over the same
// bytes.
#include <pybind11/stl.h>

#include "oxa/core/errors.h"
#include "oxa/tflite/flatlift.h"
#include "oxa/tflite/op_table.h"
#include "pyconvert.h"

namespace py = pybind11;
using oxa::tfl::Flatlift;

namespace {

// Pairs the native importer with the Python views of its bytes. Both Python members must be set to
// None before use: a default py::object is a null handle, for which is_none() is false, so the
// lazy getters would hand back null.
struct PyFlatlift {
  std::shared_ptr<Flatlift> fl;
  py::object model_bytes;  // the bytes the Python accessors read (made on first use for a path)
  py::object model_accessor;

  // Copies the native bytes on the first call and returns that same object afterwards. resolve()
  // compares buffers by identity, so making a fresh bytes object per call would get this
  // importer's own accessors refused.
  py::object bytes_object() {
    if (model_bytes.is_none()) {
      const auto& b = *fl->bytes();
      model_bytes = py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return model_bytes;
  }
  // Cached after the first call. Accessors reached from this root carry the same Bytes object,
  // which is what lets resolve() accept them.
  py::object tflite_model() {
    if (model_accessor.is_none())
      model_accessor = py::module_::import("lumeta_oxa.tflite.Model").attr("Model").attr("GetRootAsModel")(bytes_object(), 0);
    return model_accessor;
  }
  // The operator a translator is called with: its index in the first subgraph, or its generated
  // Python accessor over this importer's bytes.
  const ::tflite::Operator& resolve(py::handle op) {
    // bool is a subclass of int in Python, so without the second test True would pass as operator
    // 1; it ends in the TypeError below instead.
    if (PyIndex_Check(op.ptr()) && !PyBool_Check(op.ptr())) return fl->operator_at(oxa::pyb::int_from_python(op, "operator index"));
    if (py::hasattr(op, "_tab")) {
      py::object tab = op.attr("_tab");
      py::object buf = tab.attr("Bytes");
      // Identity, not equality: Pos means something only within the buffer it was taken from, so
      // an accessor over an equal but separate bytes object is refused as well.
      if (!buf.is(bytes_object()))
        throw oxa::ValueError("the operator accessor does not read this importer's model");
      return fl->operator_at_offset(oxa::pyb::int_from_python(tab.attr("Pos"), "Pos"));
    }
    throw oxa::TypeError("an operator is an operator index or an Operator accessor of tflite_graph");
  }
};

// While a step of a Python subclass runs, its own import_<NAME> methods take precedence over
// the built-in translators, as an attribute lookup on the object would find them.
class SubclassTranslators {
 public:
  // The hook holds borrowed handles and a reference to `s`, so the caller must keep `self` alive
  // for longer than this object. For a plain Flatlift no hook is installed and operators skip the
  // Python lookup.
  SubclassTranslators(py::handle self, PyFlatlift& s) : s_(s) {
    py::handle base = py::type::of<PyFlatlift>();
    py::handle cls = py::type::handle_of(self);
    if (cls.is(base)) return;
    s.fl->translator_override = [self, base, cls, &s](const ::tflite::Operator& op, const std::string& name) {
      std::string method = "import_" + name;
      // Looked up on the classes, not the instance, because an instance would give a new bound
      // method each time. An inherited method is then the same object in both and counts as no
      // override, while a subclass method for a name the base lacks is still called.
      py::object mine = py::getattr(cls, method.c_str(), py::none());
      py::object builtin = py::getattr(base, method.c_str(), py::none());
      if (mine.is_none() || mine.is(builtin)) return false;
      // The operator is a table lying inside the importer's byte buffer, so the address difference
      // is its FlatBuffers position: an operator 64 bytes after the start gets pos 64. resolve()
      // makes the reverse step from Pos.
      int64_t pos = reinterpret_cast<const uint8_t*>(&op) - s.fl->bytes()->data();
      py::object accessor = py::module_::import("lumeta_oxa.tflite.Operator").attr("Operator")();
      // Built over bytes_object() so that an overriding method can pass the accessor on to the
      // built-in import_<NAME>, whose resolve() checks for that very buffer.
      accessor.attr("Init")(s.bytes_object(), pos);
      self.attr(method.c_str())(accessor);
      return true;
    };
  }
  // Runs when the step throws too; otherwise the importer would keep a hook whose handles may no
  // longer be valid.
  ~SubclassTranslators() { s_.fl->translator_override = nullptr; }

 private:
  PyFlatlift& s_;
};

std::shared_ptr<PyFlatlift> construct(py::object input_model, std::string input_format, int64_t batch,
                                      py::object subgraph_names) {
  // The two None values are set before anything else because the lazy getters test for None.
  auto self = std::make_shared<PyFlatlift>();
  self->model_bytes = py::none();
  self->model_accessor = py::none();
  std::shared_ptr<const oxa::ModelBytes> bytes;
  if (oxa::pyb::is_path(input_model)) {
    bytes = Flatlift::read_file(oxa::pyb::path_from_python(input_model));
  } else if (PyObject_CheckBuffer(input_model.ptr())) {
    // `info` keeps the buffer exported until the end of this block, so a bytearray, for one,
    // cannot be resized while it is being copied.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(input_model).request();
    if (info.ndim > 1 && !PyBytes_Check(input_model.ptr()))
      throw oxa::TypeError("the model bytes must be a one-dimensional buffer");
    // The copy below reads the bytes in one run from the buffer's start: a strided (or reversed)
    // view would be read wrongly or beyond its end.
    if (info.ndim == 1 && info.size > 1 && info.strides[0] != info.itemsize)
      throw oxa::TypeError("the model bytes must be a contiguous buffer");
    const auto* p = static_cast<const uint8_t*>(info.ptr);
    // `size` counts items, not bytes: a one-dimensional array of 3 four-byte items copies 3 * 4 =
    // 12 bytes.
    bytes = oxa::ModelBytes::copy_of(p, static_cast<std::size_t>(info.size * info.itemsize));
    // Immutable bytes can be shared with the accessors without a second copy, and accessors the
    // caller built over that object pass resolve(). Other buffers, such as a bytearray that may
    // change later, leave None here and get a bytes copy of the native data on first use.
    if (PyBytes_CheckExact(input_model.ptr())) self->model_bytes = input_model;
  } else {
    throw oxa::TypeError("a TFLite model is given as a path (str or os.PathLike) or as its bytes, not " +
                         std::string(py::str(py::type::handle_of(input_model).attr("__name__"))));
  }
  std::vector<std::vector<std::string>> names = oxa::pyb::subgraph_names_from_python(subgraph_names);
  self->fl = std::make_shared<Flatlift>(std::move(bytes), std::move(input_format), batch, names);
  return self;
}

}  // namespace

PYBIND11_MODULE(flatlift, m) {
  oxa::pyb::import_core();
  m.doc() = "TFLite importer: class Flatlift, tflite_type_map and activation_map.";

  py::module_ np = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  m.attr("np") = np;
  m.attr("Model") = py::module_::import("lumeta_oxa.tflite.Model").attr("Model");
  py::dict type_map;
  // The optional is dereferenced unchecked, so tflite_type must know each code from 0 to 10;
  // extend the range only together with that function.
  for (int64_t code = 0; code <= 10; ++code) {
    oxa::DType t = *oxa::tfl::tflite_type(code);
    type_map[py::int_(code)] = t == oxa::DType::Object ? np.attr("dtype")("O") : oxa::pyb::dtype_to_numpy(t);
  }
  m.attr("tflite_type_map") = type_map;
  py::dict act_map;
  // Code 2 is left out, so looking it up in the Python dict raises KeyError. Each code listed here
  // must have a name, as the result is dereferenced unchecked.
  for (int64_t code : {0, 1, 3, 4}) act_map[py::int_(code)] = *oxa::tfl::activation_name(code);
  m.attr("activation_map") = act_map;

  auto cls = py::class_<PyFlatlift, std::shared_ptr<PyFlatlift>>(
      m, "Flatlift", "The TFLite importer: a model file's path or its bytes, cut to subgraph_names when given (see run).");
  cls.def(py::init(&construct), py::arg("input_model"), py::arg("input_format") = "none",
          py::arg("batch") = 1, py::arg("subgraph_names") = py::none());

  // Attributes.
  cls.def_property_readonly("tflite_model", [](PyFlatlift& s) { return s.tflite_model(); });
  // The first subgraph, the same one that integer operator indices given to import_<NAME> refer
  // to.
  cls.def_property_readonly("tflite_graph", [](PyFlatlift& s) { return s.tflite_model().attr("Subgraphs")(0); });
  cls.def_property_readonly("nxgraph", [](PyFlatlift& s) { return oxa::pyb::graph_to_python(s.fl->graph()); });
  cls.def_property_readonly("import_nxgraph", [](PyFlatlift& s) { return oxa::pyb::graph_to_python(s.fl->import_graph()); });
  oxa::pyb::def_io_names(cls, &PyFlatlift::fl);
  cls.def_property_readonly("input_format", [](PyFlatlift& s) { return s.fl->input_format(); });
  cls.def_property_readonly("value_budget", [](PyFlatlift& s) { return s.fl->budget(); });
  cls.def_property_readonly("batch", [](PyFlatlift& s) { return s.fl->batch(); });
  // A new dict on each access: changing it in Python does not change the importer's table.
  cls.def_property_readonly("opcode_dict", [](PyFlatlift& s) {
    py::dict d;
    for (const auto& [k, v] : s.fl->opcode_dict()) d[py::int_(k)] = v;
    return d;
  });
  cls.def_property_readonly("tensor_map", [](PyFlatlift& s) {
    py::dict d;
    // Slots without a name are skipped, so the keys can have gaps: with 4 slots and names only in
    // 0 and 3, the dict has keys 0 and 3.
    for (int64_t k = 0; k < s.fl->tensor_map().slots(); ++k)
      if (const std::string* v = s.fl->tensor_map().find(k)) d[py::int_(k)] = *v;
    return d;
  });
  using Text = const std::string& (Flatlift::*)() const;
  using SetText = void (Flatlift::*)(std::string);
  // Defines one read-write text property. The member pointers are captured by value because the
  // accessors outlive this call, and the aliases above select the right overload of each getter
  // and setter.
  auto message = [&](const char* name, Text get, SetText set) {
    cls.def_property(
        name, [get](PyFlatlift& s) { return ((*s.fl).*get)(); },
        [set](PyFlatlift& s, std::string v) { ((*s.fl).*set)(std::move(v)); });
  };
  message("calc_warning_message", &Flatlift::calc_warning_message, &Flatlift::set_calc_warning_message);
  message("fuse_act_warning_message", &Flatlift::fuse_act_warning_message, &Flatlift::set_fuse_act_warning_message);
  message("calc_not_implemented_message", &Flatlift::calc_not_implemented_message,
          &Flatlift::set_calc_not_implemented_message);
  message("op_not_supported_message", &Flatlift::op_not_supported_message, &Flatlift::set_op_not_supported_message);

  // Methods, in the order the class defines them.
  cls.def("gen_opcode_dict", [](PyFlatlift& s) { s.fl->gen_opcode_dict(); });
  // Inverts a generated enum class into value to name: a class with ADD = 0 gives dest_dict[0] =
  // "ADD". dir() lists names sorted, so when two share a value the alphabetically later one stays.
  // Entries already in dest_dict are kept unless their key is written again.
  cls.def_static("gen_enum_dict", [](py::object source, py::dict dest_dict) {
    for (auto name : py::module_::import("builtins").attr("dir")(source)) {
      std::string n = py::str(name);
      // Leaves out names such as __module__ and __dict__, which are not enum members.
      if (!n.empty() && n[0] == '_') continue;
      dest_dict[source.attr(name)] = name;
    }
  }, py::arg("source"), py::arg("dest_dict"));
  // Takes the Python object rather than PyFlatlift&, since its Python type is needed to find a
  // subclass's overrides.
  cls.def("run", [](py::object self) {
    PyFlatlift& s = self.cast<PyFlatlift&>();
    SubclassTranslators scope(self, s);
    auto r = s.fl->run();
    return py::make_tuple(oxa::pyb::graph_to_python(r.graph), oxa::pyb::strings_to_python(r.inputs),
                          oxa::pyb::strings_to_python(r.outputs));
  }, oxa::pyb::kImporterRunDoc);
  cls.def("generate_import_graph", [](PyFlatlift& s) { s.fl->generate_import_graph(); });
  cls.def("import_inputs", [](PyFlatlift& s) { s.fl->import_inputs(); });
  cls.def("import_constants", [](PyFlatlift& s) { s.fl->import_constants(); });
  cls.def("import_operations", [](py::object self) {
    PyFlatlift& s = self.cast<PyFlatlift&>();
    // The same scope as in run(), so overrides also apply when a caller goes through the import
    // step by step.
    SubclassTranslators scope(self, s);
    s.fl->import_operations();
  });
  cls.def("clean_graph", [](PyFlatlift& s) { s.fl->clean_graph(); });
  // The instance is ignored: the result depends on the two shapes alone.
  cls.def("calc_binary_shape", [](PyFlatlift&, py::handle x, py::handle y) {
    auto out = Flatlift::calc_binary_shape(oxa::pyb::ints_from_python(x, "shape entry"),
                                     oxa::pyb::ints_from_python(y, "shape entry"));
    return py::cast(out);
  }, py::arg("x"), py::arg("y"));
  const auto& table = oxa::tfl::register_all();
  // One import_<NAME> method per row of the core's table, so a new row gets its Python method
  // without a change here.
  for (const auto& [name, fn] : table.rows()) {
    // An additional entry point beside the row's own import_CONV_2D, with the depthwise choice
    // left to the caller.
    if (name == "CONV_2D")
      cls.def("import_CONV", [](PyFlatlift& s, py::handle op, bool depthwise) {
        oxa::tfl::import_CONV(*s.fl, s.resolve(op), depthwise);
      }, py::arg("operator"), py::arg("depthwise") = false);
    // Copied so that each method holds its own translator once the loop variable is gone.
    oxa::tfl::Translator f = fn;
    cls.def(("import_" + name).c_str(), [f](PyFlatlift& s, py::handle op) { f(*s.fl, s.resolve(op)); },
            py::arg("operator"));
  }
  cls.def("import_unknown", [](PyFlatlift& s, py::handle op) { s.fl->import_unknown(s.resolve(op)); },
          py::arg("operator"));
  // The operators the table converts: its rows less the report-only ones (tests count which of
  // them generated models reach).
  oxa::tfl::OpTable report_only;
  // Filling an otherwise empty table with just these rows turns find() into the membership test
  // used below; the names that remain keep the order of the full table.
  oxa::tfl::register_unsupported(report_only);
  py::list converted;
  for (const auto& row : table.rows())
    if (!report_only.find(row.first)) converted.append(row.first);
  m.attr("_converted_operators") = py::tuple(converted);
  // The clean-up steps, each run alone under its name.
  for (const auto& step : oxa::tfl::cleanup_steps())
    cls.def(std::string(step.name).c_str(), [name = step.name](PyFlatlift& s) { s.fl->run_cleanup_step(name); });
  cls.def("find_subgraph", [](PyFlatlift& s) { s.fl->find_subgraph(); });
}
