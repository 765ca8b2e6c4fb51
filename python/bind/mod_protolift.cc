// lumeta_oxa.protolift: the ONNX importer class Protolift and the module table onnx_type_map. The
// work is done by oxa::protolift::Protolift; this layer converts arguments and results, and hands
// ONNX node messages across as the onnx package's NodeProto (serialised in between).
#include <pybind11/stl.h>

#include "oxa/core/errors.h"
#include "oxa/onnx/protolift.h"
#include "pyconvert.h"
#include "pyoptions.h"

namespace py = pybind11;
using oxa::protolift::Protolift;

namespace {

py::module_ onnx_module() { return py::module_::import("onnx"); }

// The Python-side state around one core importer. The model bytes are shared with pl, so
// onnx_graph can parse them later without reading the file again. model_input_type stays the
// caller's own object, because the core receives just the DType read from it.
struct PyProtolift {
  std::shared_ptr<Protolift> pl;
  std::shared_ptr<const oxa::protolift::Bytes> bytes;
  py::object model_input_type;
  py::object graph_message;  // the onnx package's GraphProto, made on first use

  // Returns the same message object on later calls. It is parsed separately from what the core
  // works on, so edits made to it in Python do not reach pl.
  py::object onnx_graph() {
    if (graph_message.is_none()) {
      py::bytes b(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      graph_message = onnx_module().attr("ModelProto").attr("FromString")(b).attr("graph");
    }
    return graph_message;
  }
};

// A node as a translator takes it: its index in onnx_graph.node, or an ONNX NodeProto message
// (anything with SerializeToString).
struct NodeArg {
  std::optional<oxa::protolift::NodeMessage> message;
  // Points either at a node owned by pl or into message above. A copy of a NodeArg built from a
  // message would still point into the original, so keep it as a local for the length of the call.
  const ::onnx::NodeProto* node = nullptr;
  NodeArg(PyProtolift& s, py::handle h) {
    // Python's bool also has __index__, so without the second test True would pick node 1.
    if (PyIndex_Check(h.ptr()) && !PyBool_Check(h.ptr())) {
      node = &s.pl->onnx_node(oxa::pyb::int_from_python(h, "node index"));
    } else if (py::hasattr(h, "SerializeToString")) {
      std::string b = py::bytes(h.attr("SerializeToString")());
      message.emplace(b);
      node = &message->get();
    } else {
      throw oxa::TypeError("a node is an index into onnx_graph.node or an ONNX NodeProto message");
    }
  }
  const ::onnx::NodeProto& get() const { return *node; }
};

bool is_translator(const std::string& op_type) {
  for (const auto& row : oxa::protolift::translator_rows())
    if (row.first == op_type) return true;
  return false;
}

// While a step of a Python subclass runs, its own import_<OpType> methods take precedence over
// the built-in translators, as an attribute lookup on the object would find them.
class SubclassTranslators {
 public:
  // An instance of Protolift itself gets no hook and runs the built-in translators directly. For a
  // subclass the hook holds self, base and cls as borrowed handles, so the caller must keep the
  // object alive while this scope exists.
  SubclassTranslators(py::handle self, PyProtolift& s) : s_(s) {
    py::handle base = py::type::of<PyProtolift>();
    py::handle cls = py::type::handle_of(self);
    if (cls.is(base)) return;
    // The hook's result tells the core who handled the node: true when the subclass method ran,
    // false to leave the node to the built-in translator.
    s.pl->translator_override = [self, base, cls](const ::onnx::NodeProto& node) {
      std::string method = "import_" + oxa::protolift::node_op_type(node);
      // The lookup is on the class, so an import_ attribute set on an instance has no effect here.
      // A method that is merely inherited comes back as the same object from cls and base, and the
      // identity test below leaves it to the core.
      py::object mine = py::getattr(cls, method.c_str(), py::none());
      py::object builtin = py::getattr(base, method.c_str(), py::none());
      if (mine.is_none() || mine.is(builtin)) return false;
      // An op type named like one of the importer's own methods (import_binary, import_nodes …)
      // never reaches that method.
      if (!builtin.is_none() && !is_translator(oxa::protolift::node_op_type(node))) return false;
      // The method gets a fresh onnx package message parsed from the serialised node, so changing
      // it leaves the importer's node as it was.
      py::bytes b(oxa::protolift::serialize_node(node));
      self.attr(method.c_str())(onnx_module().attr("NodeProto").attr("FromString")(b));
      return true;
    };
  }
  // Runs on an exception as well, so the borrowed self in the hook cannot be used after the step
  // has ended.
  ~SubclassTranslators() { s_.pl->translator_override = nullptr; }

 private:
  PyProtolift& s_;
};

std::shared_ptr<PyProtolift> construct(py::object input_model, py::object input_format, int64_t batch,
                                       py::object default_shape, py::object subgraph_names,
                                       py::object model_input_type) {
  oxa::pyb::check_importer_args(oxa::driver::InputKind::Onnx, py::dict(py::arg("input_format") = input_format));
  auto self = std::make_shared<PyProtolift>();
  // A default py::object is a null handle, which is_none() does not count as None. Without this
  // line onnx_graph would skip the parse and return the null handle.
  self->graph_message = py::none();
  self->model_input_type = model_input_type;
  std::string source;
  // bytes do not count as a path here: they reach the buffer branch and are read as the model
  // itself.
  if (oxa::pyb::is_path(input_model)) {
    source = oxa::pyb::path_from_python(input_model);
    self->bytes = Protolift::read_file(source);
  } else if (PyObject_CheckBuffer(input_model.ptr())) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(input_model).request();
    // Accepts a buffer whose elements lie side by side. memoryview(b)[::2] over bytes has stride 2
    // and item size 1 and is refused; with one element or none the stride does not matter.
    if (info.ndim > 1 || (info.ndim == 1 && info.size > 1 && info.strides[0] != info.itemsize))
      throw oxa::TypeError("the model bytes must be a contiguous one-dimensional buffer");
    const auto* p = static_cast<const uint8_t*>(info.ptr);
    // The length is in bytes, whatever the element type: 100 items of 4 bytes give 400. The data
    // is copied, so the caller may change or release the buffer afterwards.
    self->bytes = std::make_shared<oxa::protolift::Bytes>(p, p + info.size * info.itemsize);
  } else {
    throw oxa::TypeError("an ONNX model is given as a path (str or os.PathLike) or as its bytes, not " +
                         std::string(py::str(py::type::handle_of(input_model).attr("__name__"))));
  }
  std::optional<oxa::IntList> shape;
  if (!default_shape.is_none()) shape = oxa::pyb::ints_from_python(default_shape, "shape entry");
  std::vector<std::vector<std::string>> names = oxa::pyb::subgraph_names_from_python(subgraph_names);
  // source is empty when the model came as bytes. input_dtype_from_python also runs pending signal
  // handlers, so a Ctrl-C that arrived during the read is raised here, before the importer is
  // built.
  self->pl = std::make_shared<Protolift>(self->bytes, source, input_format.cast<std::string>(), batch, shape, names,
                                         oxa::pyb::input_dtype_from_python(model_input_type));
  return self;
}

}  // namespace

PYBIND11_MODULE(protolift, m) {
  oxa::pyb::import_core();
  m.doc() = "ONNX importer: class Protolift and onnx_type_map.";

  py::module_ np = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  m.attr("np") = np;
  m.attr("TensorProto") = onnx_module().attr("TensorProto");
  m.attr("ModelProto") = onnx_module().attr("ModelProto");
  py::dict type_map;
  for (int64_t code : oxa::protolift::onnx_type_codes()) {
    // The dereference relies on onnx_type having an answer for each code that onnx_type_codes
    // lists.
    oxa::DType t = *oxa::protolift::onnx_type(code);
    type_map[py::int_(code)] = t == oxa::DType::Object ? np.attr("dtype")("O") : oxa::pyb::dtype_to_numpy(t);
  }
  m.attr("onnx_type_map") = type_map;

  auto cls = py::class_<PyProtolift, std::shared_ptr<PyProtolift>>(
      m, "Protolift", "The ONNX importer: a model file's path or its bytes, converted from NCHW to NHWC (see run).");
  cls.def(py::init(&construct), py::arg("input_model"), py::arg("input_format") = "none",
          py::arg("batch") = 1, py::arg("default_shape") = py::none(),
          py::arg("subgraph_names") = py::none(), py::arg("model_input_type") = np.attr("float32"));

  // Attributes.
  cls.def_property_readonly("onnx_graph", [](PyProtolift& s) { return s.onnx_graph(); });
  cls.def_property_readonly("nxgraph", [](PyProtolift& s) { return oxa::pyb::graph_to_python(s.pl->graph()); });
  cls.def_property_readonly("value_budget", [](PyProtolift& s) { return s.pl->budget(); });
  cls.def_property_readonly("import_nxgraph", [](PyProtolift& s) { return oxa::pyb::graph_to_python(s.pl->import_graph()); });
  oxa::pyb::def_io_names(cls, &PyProtolift::pl);
  cls.def_property(
      "defaulted_inputs", [](PyProtolift& s) { return oxa::pyb::strings_to_python(s.pl->defaulted_inputs()); },
      [](PyProtolift& s, py::handle v) { s.pl->set_defaulted_inputs(oxa::pyb::strings_from_python(v)); });
  cls.def_property_readonly("open_batch_inputs",
                            [](PyProtolift& s) { return oxa::pyb::strings_to_python(s.pl->open_batch_inputs()); });
  // The test is whether a shape exists, not how long it is, so None stays distinct from a shape
  // without dimensions.
  cls.def("declared_shape", [](PyProtolift& s, const std::string& tensor) -> py::object {
    auto shape = s.pl->declared_shape(tensor);
    return shape ? py::cast(*shape) : py::none();
  }, py::arg("tensor"));
  // The member pointer is captured by value, since the getter is called long after this function
  // has returned.
  auto int_property = [&](const char* name, int64_t (Protolift::*get)() const) {
    cls.def_property_readonly(name, [get](PyProtolift& s) { return ((*s.pl).*get)(); });
  };
  int_property("onnx_nodes", &Protolift::onnx_nodes);
  int_property("orig_nodes", &Protolift::orig_nodes);
  int_property("opt_nodes", &Protolift::opt_nodes);
  int_property("batch", &Protolift::batch);
  int_property("opset", &Protolift::opset);
  cls.def_property_readonly("input_format", [](PyProtolift& s) { return s.pl->input_format(); });
  cls.def_property_readonly("default_shape", [](PyProtolift& s) { return py::cast(s.pl->default_shape()); });
  cls.def_property_readonly("model_input_type", [](PyProtolift& s) { return s.model_input_type; });

  // Methods.
  cls.def("run", [](py::object self) {
    PyProtolift& s = self.cast<PyProtolift&>();
    SubclassTranslators scope(self, s);
    auto r = s.pl->run();
    return py::make_tuple(oxa::pyb::graph_to_python(r.graph), oxa::pyb::strings_to_python(r.inputs),
                          oxa::pyb::strings_to_python(r.outputs));
  }, oxa::pyb::kImporterRunDoc);
  cls.def("import_nodes", [](py::object self) {
    PyProtolift& s = self.cast<PyProtolift&>();
    SubclassTranslators scope(self, s);
    s.pl->import_nodes();
  });
  using Step = void (Protolift::*)();
  // Called singly, these go straight to the core without a SubclassTranslators scope, unlike run
  // and import_nodes.
  const std::pair<const char*, Step> steps[] = {
      {"generate_import_graph", &Protolift::generate_import_graph},
      {"import_inputs", &Protolift::import_inputs},
      {"import_constants", &Protolift::import_constants},
      {"clean_graph", &Protolift::clean_graph},
      {"set_batch", &Protolift::set_batch},
  };
  // step is captured through an initialiser because the array is local and a structured binding
  // cannot be captured by name in C++17.
  for (const auto& [name, step] : steps)
    cls.def(name, [step = step](PyProtolift& s) { ((*s.pl).*step)(); });
  // The clean-up steps, each run alone under its name.
  for (const auto& step : oxa::protolift::cleanup_steps())
    cls.def(std::string(step.name).c_str(), [name = step.name](PyProtolift& s) { s.pl->run_cleanup_step(name); });

  cls.def("import_unknown", [](PyProtolift& s, py::handle node) {
    // n must be a named local: get() returns a reference that may lead into the message it owns.
    NodeArg n(s, node);
    s.pl->import_unknown(n.get());
  }, py::arg("node"));
  cls.def("import_unary", [](PyProtolift& s, py::handle node, std::string op) {
    NodeArg n(s, node);
    s.pl->import_unary(n.get(), op);
  }, py::arg("node"), py::arg("op"));
  cls.def("import_binary", [](PyProtolift& s, py::handle node, std::string op) {
    NodeArg n(s, node);
    s.pl->import_binary(n.get(), op);
  }, py::arg("node"), py::arg("op"));
  // The core function is static, so the instance is not used; both shapes refuse bools and
  // non-integers through ints_from_python.
  cls.def("calc_binary_shape", [](PyProtolift&, py::handle x, py::handle y) {
    return py::cast(Protolift::calc_binary_shape(oxa::pyb::ints_from_python(x, "shape entry"),
                                     oxa::pyb::ints_from_python(y, "shape entry")));
  }, py::arg("x"), py::arg("y"));
  py::list converted;  // the table's op types, for tests that count which ones models reach
  for (const auto& [op_type, fn] : oxa::protolift::translator_rows()) {
    converted.append(op_type);
    oxa::protolift::Translator f = fn;
    // Calls the table's function directly and not through translator_override. A subclass's
    // import_Conv can therefore call super().import_Conv(node) and get the built-in translator
    // without coming back to itself.
    cls.def(("import_" + op_type).c_str(), [f](PyProtolift& s, py::handle node) {
      NodeArg n(s, node);
      f(*s.pl, n.get());
    }, py::arg("node"));
  }
  m.attr("_converted_operators") = py::tuple(converted);
}
