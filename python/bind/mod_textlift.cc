// lumeta_oxa.textlift: the NNEF importer class Textlift, the operation record type Operation and
// the identifier type Identifier (a str subclass, so that a tensor reference and a string literal
// stay apart). The work is done by oxa::nnef::Textlift; this layer converts records and values,
// makes the plug-in objects and calls their process_graph and translators.
#include <pybind11/stl.h>

#include "oxa/core/errors.h"
#include "oxa/nnef/op_table.h"
#include "oxa/nnef/textlift.h"
#include "pyconvert.h"
#include "pyoptions.h"

namespace py = pybind11;
using oxa::nnef::NValue;
using oxa::nnef::Operation;
using oxa::nnef::Textlift;

namespace {

// Looked up at each call instead of being kept in a C++ static, which could outlive the
// interpreter. It works once the module initialisation below has set Identifier.
py::object identifier_type() {
  return py::module_::import("lumeta_oxa.textlift").attr("Identifier");
}

// The counterpart of from_py. Identifiers come back as the Identifier class and literals as plain
// str, so a value taken from an attribute keeps its kind when it is passed in again.
py::object to_py(const NValue& v) {
  using K = NValue::Kind;
  switch (v.kind) {
    case K::None: return py::none();
    case K::Identifier: return identifier_type()(v.text);
    case K::String: return py::str(v.text);
    case K::Integer: return py::int_(v.i);
    case K::Scalar: return py::float_(v.f);
    case K::Logical: return py::bool_(v.b);
    case K::Array: {
      py::list l;
      for (const auto& item : v.items) l.append(to_py(item));
      return l;
    }
    case K::Tuple: {
      py::list l;
      for (const auto& item : v.items) l.append(to_py(item));
      return py::tuple(l);
    }
  }
  // Reached for a kind outside the cases above, which reads as None.
  return py::none();
}

// `names`: a text is a tensor reference (inputs and results), else only an Identifier is.
NValue from_py(py::handle h, bool names, int depth = 0) {
  // Stops a list that contains itself from recursing without end. The outermost value has depth 0,
  // so a number inside 64 nested lists is accepted and one inside 65 is refused.
  if (depth > 64) throw oxa::ValueError("value nested too deeply");
  // Must come before the str test, as Identifier is a str subclass: with names false it would
  // otherwise turn into a string literal.
  if (py::isinstance(h, identifier_type())) return NValue::identifier(py::str(h));
  // Must come before the integer test, because Python's bool is a subclass of int and True would
  // become 1.
  if (PyBool_Check(h.ptr())) return NValue::logical(h.cast<bool>());
  // Takes Python ints that fit 64 bits; a larger one makes the cast throw. A numpy integer is not
  // a Python int and ends at the TypeError below, while numpy's float64 is a Python float and
  // passes the next test.
  if (PyLong_Check(h.ptr())) return NValue::integer(h.cast<int64_t>());
  if (PyFloat_Check(h.ptr())) return NValue::scalar(h.cast<double>());
  if (PyUnicode_Check(h.ptr())) return names ? NValue::identifier(py::str(h)) : NValue::string(py::str(h));
  if (h.is_none()) return NValue{};
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
    std::vector<NValue> items;
    for (auto item : py::reinterpret_borrow<py::sequence>(h)) items.push_back(from_py(item, names, depth + 1));
    // List and tuple stay distinct, so to_py can give back the type that came in.
    return PyTuple_Check(h.ptr()) ? NValue::tuple(std::move(items)) : NValue::array(std::move(items));
  }
  throw oxa::TypeError("an operation value cannot be a " + std::string(py::str(py::type::handle_of(h).attr("__name__"))));
}

py::dict args_to_py(const oxa::nnef::ArgList& args) {
  py::dict d;
  // ArgList is a sequence of pairs and a dict has unique keys, so if a name occurs twice the later
  // value stays.
  for (const auto& [k, v] : args) d[py::str(k)] = to_py(v);
  return d;
}
// Keeps the mapping's order, and None gives an empty list. names is passed on to from_py for the
// values; the keys are plain text either way.
oxa::nnef::ArgList args_from_py(py::handle mapping, bool names) {
  oxa::nnef::ArgList out;
  if (mapping.is_none()) return out;
  for (auto kv : mapping.attr("items")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    out.emplace_back(py::str(t[0]), from_py(t[1], names));
  }
  return out;
}

// An operation given by a caller: an Operation, or any object with name, inputs, attribs and
// outputs.
std::shared_ptr<Operation> operation_from_py(py::handle h) {
  // A real Operation is shared and not copied. Other objects are read once into a new record, so
  // later changes to them have no effect on it.
  if (py::isinstance<Operation>(h)) return h.cast<std::shared_ptr<Operation>>();
  auto op = std::make_shared<Operation>();
  op->name = py::str(h.attr("name"));
  // A plain str here names a tensor, so inputs={"x": "a"} refers to tensor a. In attribs the same
  // str is a literal, and a reference there has to be an Identifier.
  op->inputs = args_from_py(h.attr("inputs"), true);
  // attribs and dtype may be missing, but an object without name, inputs or outputs raises
  // AttributeError.
  op->attribs = args_from_py(py::getattr(h, "attribs", py::none()), false);
  op->outputs = args_from_py(h.attr("outputs"), true);
  py::object dt = py::getattr(h, "dtype", py::none());
  if (!dt.is_none()) op->dtype = py::str(dt);
  return op;
}

// Lets the core offer an operation to a Python plug-in object. An operation named conv goes to the
// object's import_conv if there is one. The adapter holds a reference, so the object lives at
// least as long as the adapter.
class PyPlugin : public oxa::nnef::Plugin {
 public:
  explicit PyPlugin(py::object obj) : obj_(std::move(obj)) {}
  bool translate(const Operation& op) override {
    py::object method = py::getattr(obj_, ("import_" + op.name).c_str(), py::none());
    // false tells the core that this plug-in does not translate the operation.
    if (method.is_none()) return false;
    // The method gets its own copy, which it may keep after the call whatever happens to op. Its
    // return value is ignored, and a Python exception passes through to the caller.
    method(std::make_shared<Operation>(op));
    return true;
  }

 private:
  py::object obj_;
};

// The state behind a Python Textlift. Plug-ins receive a handle to it before tl exists, which is
// why the methods reach the importer through core(). log_path stays None until the core asks for a
// log.
struct PyTextlift {
  std::shared_ptr<Textlift> tl;
  py::list plugin_objects;
  py::object log_path = py::none();
  py::object graph_record = py::none();

  Textlift& core() {
    // Reached when a plug-in's constructor or process_graph uses the handle too early; it gets a
    // ValueError instead of a null dereference.
    if (!tl) throw oxa::ValueError("the importer is still being constructed");
    return *tl;
  }
  py::object nodes() { return oxa::pyb::graph_to_python(core().graph()).attr("nodes"); }

  // The parsed model: operations, inputs, outputs and tensors (name, dtype, shape, data).
  py::object graph() {
    // Built once, so later reads return the same record, including any changes a caller made to
    // it.
    if (!graph_record.is_none()) return graph_record;
    py::object ns = py::module_::import("types").attr("SimpleNamespace");
    const auto& doc = core().document();
    py::list ops;
    // Copies, so the record's operations stay valid independently of the importer's document.
    for (const auto& op : doc.operations) ops.append(std::make_shared<Operation>(op));
    py::dict tensors;
    // tensor_order fixes the order of the dict, and at() throws if a listed name has no entry in
    // tensors.
    for (const auto& name : doc.tensor_order) {
      const auto& r = doc.tensors.at(name);
      py::object shape = r.shape ? py::cast(*r.shape) : py::none();
      // The array shares the tensor's memory instead of copying it. A tensor without loaded data
      // has None here and can still have a shape.
      py::object data = r.data ? py::object(oxa::pyb::tensor_to_numpy(*r.data)) : py::none();
      tensors[py::str(name)] = ns(py::arg("name") = name, py::arg("dtype") = r.dtype, py::arg("shape") = shape,
                                  py::arg("data") = data);
    }
    graph_record = ns(py::arg("name") = doc.graph_name, py::arg("operations") = ops, py::arg("inputs") = py::cast(doc.inputs),
                      py::arg("outputs") = py::cast(doc.outputs), py::arg("tensors") = tensors);
    return graph_record;
  }
};

// Runs `f` on a copy of a Python node mapping and writes the changed entries back.
template <class F>
void on_mapping(py::handle mapping, F&& f) {
  // Conversion in both directions is needed because the core works on NodeData and the caller
  // holds a Python mapping. If f throws, nothing has been written to the mapping.
  oxa::NodeData data = oxa::pyb::nodedata_from_python(mapping);
  f(data);
  for (const auto& [k, v] : data) mapping.attr("__setitem__")(py::str(k), oxa::pyb::to_python(v));
}

// None means that no labels are set, which differs from an empty list.
py::object labels(const std::optional<oxa::StrList>& v) { return v ? py::cast(*v) : py::none(); }

}  // namespace

PYBIND11_MODULE(textlift, m) {
  oxa::pyb::import_core();
  m.doc() = "NNEF importer: class Textlift and the operation records it reads.";
  m.attr("logging") = py::module_::import("logging");
  m.attr("math") = py::module_::import("math");
  m.attr("os") = py::module_::import("os");
  m.attr("np") = py::module_::import("numpy");
  py::module_ utils = py::module_::import("lumeta_oxa.utils");
  m.attr("pad_kernel") = utils.attr("pad_kernel");
  m.attr("setup_logger") = utils.attr("setup_logger");
  py::object builtins = py::module_::import("builtins");
  py::dict ns;
  // Set by hand because type() would otherwise take the module name from the calling Python frame,
  // and pickle finds a class by its module and name.
  ns["__module__"] = "lumeta_oxa.textlift";
  ns["__doc__"] = "A tensor reference of an NNEF document (a str; a string literal is a plain str).";
  // Made by calling type(name, bases, namespace), since py::class_ cannot derive a class from the
  // built-in str.
  m.attr("Identifier") = builtins.attr("type")("Identifier", py::make_tuple(builtins.attr("str")), ns);

  py::class_<Operation, std::shared_ptr<Operation>>(m, "Operation")
      .def(py::init([](std::string name, py::object inputs, py::object attribs, py::object outputs, std::string dtype) {
             // Follows the same rule as operation_from_py: a plain str is a tensor reference in
             // inputs and outputs and a literal in attribs.
             auto op = std::make_shared<Operation>();
             op->name = std::move(name);
             op->inputs = args_from_py(inputs, true);
             op->attribs = args_from_py(attribs, false);
             op->outputs = args_from_py(outputs, true);
             op->dtype = std::move(dtype);
             return op;
           }),
           py::arg("name"), py::arg("inputs") = py::dict(), py::arg("attribs") = py::dict(), py::arg("outputs") = py::dict(),
           py::arg("dtype") = "")
      .def_property_readonly("name", [](const Operation& o) { return o.name; })
      .def_property_readonly("dtype", [](const Operation& o) -> py::object { return o.dtype.empty() ? py::object(py::none()) : py::object(py::str(o.dtype)); })
      .def_property_readonly("inputs", [](const Operation& o) { return args_to_py(o.inputs); })
      .def_property_readonly("attribs", [](const Operation& o) { return args_to_py(o.attribs); })
      .def_property_readonly("outputs", [](const Operation& o) { return args_to_py(o.outputs); })
      .def("__repr__", [](const Operation& o) { return "Operation(" + o.name + ")"; });

  auto cls = py::class_<PyTextlift, std::shared_ptr<PyTextlift>>(
      m, "Textlift",
      "The NNEF importer: a folder holding graph.nnef and its .dat tensor files, or a .nnef document alone (its "
      "variables then get random values; see run).");
  // input_model: a path (str, bytes or os.PathLike), as each process_graph hook returns one.
  cls.def(py::init([](py::object input_model, py::object nnef_format, py::object user_ops) {
            oxa::pyb::check_importer_args(oxa::driver::InputKind::Nnef, py::dict(py::arg("nnef_format") = nnef_format));
            auto self = std::make_shared<PyTextlift>();
            // Shares this PyTextlift, so a plug-in that keeps the handle can use the importer once
            // tl is set below.
            py::object handle = py::cast(self);  // what the plug-in factories receive
            std::vector<std::shared_ptr<oxa::nnef::Plugin>> plugins;
            if (!user_ops.is_none()) {
              for (auto module : user_ops) {
                // A module without a Textlift attribute is skipped and takes no place in user_ops.
                if (!py::hasattr(module, "Textlift")) continue;
                py::object obj = module.attr("Textlift")(handle);
                py::object hook = py::getattr(obj, "process_graph", py::none());
                // The hooks form a chain in the order of user_ops: with two plug-ins, the second
                // receives the path that the first returned. A hook therefore has to return a path
                // even when it changes nothing.
                if (!hook.is_none()) input_model = hook(input_model);
                self->plugin_objects.append(obj);
                plugins.push_back(std::make_shared<PyPlugin>(obj));
              }
            }
            const std::string path = oxa::pyb::path_from_python(input_model);
            // The callback runs when the core wants a log. setup_logger is looked up on the module
            // at that moment, so a replacement assigned there is used, and the path is kept for
            // log_path and for the message in run.
            self->tl = std::make_shared<Textlift>(path, nnef_format.cast<std::string>(), std::move(plugins), [&self] {
              self->log_path = py::module_::import("lumeta_oxa.textlift").attr("setup_logger")();
              return oxa::pyb::path_from_python(self->log_path);
            });
            return self;
          }),
          py::arg("input_model"), py::arg("nnef_format"), py::arg("user_ops") = py::list());

  cls.def_property_readonly("user_ops", [](PyTextlift& s) { return s.plugin_objects; });
  cls.def_property_readonly("with_weights", [](PyTextlift& s) { return s.core().with_weights(); });
  // Tests tl itself instead of calling core(), so during construction this reads as None and does
  // not raise.
  cls.def_property_readonly("value_budget", [](PyTextlift& s) { return s.tl ? s.tl->budget() : nullptr; });
  cls.def_property_readonly("graph", [](PyTextlift& s) { return s.graph(); });
  cls.def_property_readonly("nxgraph", [](PyTextlift& s) { return oxa::pyb::graph_to_python(s.core().graph()); });
  cls.def_property_readonly("nnef_format", [](PyTextlift& s) { return s.core().nnef_format(); });
  cls.def_property_readonly("input_labels", [](PyTextlift& s) { return labels(s.core().input_labels()); });
  cls.def_property_readonly("output_labels", [](PyTextlift& s) { return labels(s.core().output_labels()); });
  cls.def_property_readonly("log_path", [](PyTextlift& s) { return s.log_path; });

  // Wraps the core's result as the tuple (graph, inputs, outputs).
  auto result = [](const Textlift::Result& r) {
    return py::make_tuple(oxa::pyb::graph_to_python(r.graph), py::cast(r.inputs), py::cast(r.outputs));
  };
  // The import. When it logs unsupported operations, a line says where the log is (the driver's
  // own, when it runs the import).
  auto run = [result](PyTextlift& s) {
    // An empty path switches the message off. That is the case when the driver runs the import or
    // when no log was set up.
    const std::string log = oxa::pyb::run_by_driver() || s.log_path.is_none() ? std::string()
                                                                              : oxa::pyb::path_from_python(s.log_path);
    // Taken before the import, so lines already in the log from earlier do not trigger the
    // message.
    const std::uintmax_t logged = oxa::pyb::log_size(log);
    // The message is printed on both ways out, so a failed import also says where its unsupported
    // operations are described. The exception then goes on unchanged.
    try {
      py::tuple r = result(s.core().run());
      oxa::pyb::point_at_log(log, logged);
      return r;
    } catch (...) {
      oxa::pyb::point_at_log(log, logged);
      throw;
    }
  };
  cls.def("run", run, oxa::pyb::kImporterRunDoc);
  // The same function under a second name, with the same result and log message.
  cls.def("create_nodes", run);
  cls.def("get_node_from_graph", [](PyTextlift& s, py::handle operation, std::string name) -> py::object {
    auto op = operation_from_py(operation);
    const NValue& v = Textlift::operand(*op, name);
    // A tensor reference gives the graph node's mapping; a literal operand has no node and is
    // returned as its Python value.
    if (v.is_identifier()) {
      s.core().graph()->node(v.text);  // KeyError when no node has that name
      return s.nodes()[py::str(v.text)];
    }
    return to_py(v);
  }, py::arg("operation"), py::arg("name"));
  cls.def("import_unknown", [](PyTextlift& s, py::handle op) { s.core().import_unknown(*operation_from_py(op)); }, py::arg("operation"));
  // The three share one signature, so a single lambda picks the core method by the name stored
  // with it.
  for (const char* shared : {"import_unary", "import_binary", "import_reduce"}) {
    std::string which = shared;
    cls.def(shared, [which](PyTextlift& s, py::handle op, std::string op_name) {
      auto o = operation_from_py(op);
      if (which == "import_unary") s.core().import_unary(*o, op_name);
      else if (which == "import_binary") s.core().import_binary(*o, op_name);
      else s.core().import_reduce(*o, op_name);
    }, py::arg("operation"), py::arg("op_name"));
  }
  cls.def("import_conv", [](PyTextlift& s, py::handle op, bool is_box) { s.core().import_conv(*operation_from_py(op), is_box); },
          py::arg("operation"), py::arg("is_box") = false);
  cls.def("import_pool", [](PyTextlift& s, py::handle op, std::string op_name) { s.core().import_pool(*operation_from_py(op), op_name); },
          py::arg("operation"), py::arg("op_name"));
  cls.def_static("get_sliding_window_attribs", [](py::handle operation, int64_t length, std::vector<std::string> attribs) {
    auto op = operation_from_py(operation);
    // The attributes are computed together, and attribs just selects what is returned.
    auto w = Textlift::get_sliding_window_attribs(*op, length, "");
    auto wanted = [&](const char* n) { return std::find(attribs.begin(), attribs.end(), n) != attribs.end(); };
    py::list out;
    // The output order is fixed by these tests and not by the request: asking for ["stride",
    // "bias"] gives the bias first. An unknown name adds nothing, so the result can be shorter
    // than attribs.
    if (wanted("bias")) out.append(oxa::pyb::to_python(w.bias));
    if (wanted("border")) out.append(w.border);
    if (wanted("dilation")) out.append(py::cast(w.dilation));
    if (wanted("groups")) out.append(w.groups);
    if (wanted("normalize")) out.append(w.normalize);
    if (wanted("padding")) out.append(oxa::pyb::to_python(w.padding));
    if (wanted("stride")) out.append(py::cast(w.stride));
    return out;
  }, py::arg("operation"), py::arg("length"), py::arg("attribs"));
  cls.def("sliding_window_error_check", [](PyTextlift& s, const oxa::IntList& output_shape, py::handle padding, const oxa::IntList& stride,
                                           const oxa::IntList& dilation, std::string node_name, std::string input_name, py::object conv_filter) {
    // Takes one pair for each dimension: [(1, 1), (0, 2)] gives two entries. Items past the second
    // within a pair are not read.
    oxa::IntPairList pads;
    for (auto p : padding) {
      py::sequence pair = py::reinterpret_borrow<py::sequence>(p);
      pads.emplace_back(pair[0].cast<int64_t>(), pair[1].cast<int64_t>());
    }
    std::optional<oxa::IntList> filter;
    if (!conv_filter.is_none()) filter = conv_filter.cast<oxa::IntList>();
    // A null pointer stands for no filter. The pointer leads into the local optional, so it is
    // valid just for this call.
    s.core().sliding_window_error_check(output_shape, pads, stride, dilation, node_name, input_name, filter ? &*filter : nullptr);
  }, py::arg("output_shape"), py::arg("padding"), py::arg("stride"), py::arg("dilation"), py::arg("node_name"),
     py::arg("input_name"), py::arg("conv_filter") = py::none());
  cls.def("sample_error_check", [](PyTextlift& s, const oxa::IntList& output_shape, const oxa::IntList& input_shape, std::string node_name,
                                   std::string input_name) { s.core().sample_error_check(output_shape, input_shape, node_name, input_name); },
          py::arg("output_shape"), py::arg("input_shape"), py::arg("node_name"), py::arg("input_name"));
  py::list converted;  // the table's operations, for tests that count which ones models reach
  for (const auto& [name, fn] : oxa::nnef::register_all().rows()) {
    // Recorded before the conv test, so conv is listed too although it is bound separately.
    converted.append(name);
    if (name == "conv") continue;  // import_conv above, with its is_box switch
    // The table's function is called directly, so this does not ask the plug-ins first, and a
    // plug-in can use it to fall back on the built-in translation.
    oxa::nnef::Translator f = fn;
    cls.def(("import_" + name).c_str(), [f](PyTextlift& s, py::handle op) { f(s.core(), *operation_from_py(op)); },
            py::arg("operation"));
  }
  m.attr("_converted_operators") = py::tuple(converted);
  // Works on copies of the two node mappings and, unlike convert_conv, writes nothing back to
  // them.
  cls.def("calc_binary_output", [](PyTextlift& s, std::string node_name, py::handle x, py::handle y, std::string x_name, std::string y_name) {
    return py::cast(s.core().calc_binary_output(node_name, oxa::pyb::nodedata_from_python(x), oxa::pyb::nodedata_from_python(y), x_name, y_name));
  }, py::arg("node_name"), py::arg("node_x"), py::arg("node_y"), py::arg("x_name"), py::arg("y_name"));
  cls.def("define_elementwise_binary_output_shape", [](PyTextlift&, py::handle x, py::handle y) {
    return py::cast(Textlift::define_elementwise_binary_output_shape(oxa::pyb::nodedata_from_python(x), oxa::pyb::nodedata_from_python(y)));
  }, py::arg("x"), py::arg("y"));
  cls.def("convert_operations", [](PyTextlift& s) { s.core().convert_operations(); });
  cls.def("convert_conv", [](PyTextlift& s, py::handle node) {
    // Changes the caller's mapping in place through on_mapping and returns None.
    on_mapping(node, [&](oxa::NodeData& d) { s.core().convert_conv(d); });
  }, py::arg("node"));
  cls.def_static("convert_variable", [](py::handle node) { on_mapping(node, [](oxa::NodeData& d) { Textlift::convert_variable(d); }); },
                 py::arg("node"));
  cls.def_static("convert_format", [](const oxa::IntList& l, std::string in_format, std::string out_format) {
    return Textlift::convert_format(l, std::move(in_format), std::move(out_format));
  }, py::arg("convert_list"), py::arg("in_format") = "nhwc", py::arg("out_format") = "nchw");
  cls.def("relabel_input_output", [](PyTextlift& s) {
    auto [in, out] = s.core().relabel_input_output();
    py::dict a, b;
    for (const auto& [k, v] : in) a[py::str(k)] = v;
    for (const auto& [k, v] : out) b[py::str(k)] = v;
    return py::make_tuple(a, b);
  });
  // The node argument is accepted but not read; reshape_name alone reaches the core.
  cls.def("matmul_transpose", [](PyTextlift& s, py::handle, std::string reshape_name) { s.core().matmul_transpose(reshape_name); },
          py::arg("node_reshape"), py::arg("reshape_name"));
}
