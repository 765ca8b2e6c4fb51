// lumeta_oxa._irlift: the binding of the MMdnn IR importer. Class _IrliftBase hands the work to
// oxa::mmdnn::Irlift; the module lumeta_oxa.irlift derives Irlift from it and adds the plug-in
// handling of the constructor. IR messages cross the boundary as the package's generated Python
// messages (lumeta_oxa.mmdnn_ir_pb2), converted through their serialized bytes.
#include <pybind11/stl.h>

#include <filesystem>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/schema/mmdnn_ir.pb.h"
#include "pyconvert.h"

namespace py = pybind11;
using oxa::mmdnn::Irlift;

namespace {

// Imported at each use: a repeat import is only a lookup in sys.modules, and a static handle would
// still hold a reference after the interpreter has shut down.
py::module_ messages() { return py::module_::import("lumeta_oxa.mmdnn_ir_pb2"); }

// The type check goes by the descriptor's unqualified message name, not by Python class, so a
// message from another generated module passes if its name is the same; what the core then reads
// is its serialized bytes.
std::string serialized(py::handle message, const char* type) {
  // The two hasattr tests come first so that a value that is no message, such as an int, gets this
  // TypeError and not an AttributeError from reading DESCRIPTOR.
  if (!py::hasattr(message, "SerializeToString") || !py::hasattr(message, "DESCRIPTOR") ||
      py::str(message.attr("DESCRIPTOR").attr("name")).cast<std::string>() != type)
    throw oxa::TypeError(std::string("an MMdnn IR ") + type + " message is expected");
  return message.attr("SerializeToString")().cast<std::string>();
}

// Callers dereference the result within the call that uses it: the temporary pointer keeps the
// node alive until that full expression ends, so a reference into the node must not outlive it.
std::shared_ptr<NodeDef> node_from_python(py::handle message) {
  const std::string bytes = serialized(message, "NodeDef");
  return oxa::mmdnn::parse_node(bytes.data(), bytes.size());
}

// The Python message is an independent copy, so what a plug-in changes in it does not reach the
// core's node.
py::object node_to_python(const NodeDef& node) {
  return messages().attr("NodeDef").attr("FromString")(py::bytes(oxa::mmdnn::serialize_node(node)));
}

py::list str_list(const oxa::StrList& v) {
  py::list out;
  for (const auto& s : v) out.append(py::str(s));
  return out;
}

// A plug-in's exception on its way through the core: no core error type, so that the importer's
// error context passes it unchanged; the binding raises the original again.
struct PluginError : oxa::Error {
  explicit PluginError(py::error_already_set e) : oxa::Error("plug-in error"), error(std::move(e)) {}
  py::error_already_set error;
};

// Runs `f`, raising a plug-in's exception as it was raised.
template <class F>
decltype(auto) with_plugins(F&& f) {
  try {
    // decltype(auto) passes a reference result on as a reference; get_node_from_graph depends on
    // this, because its node is afterwards identified by address.
    return f();
  } catch (PluginError& e) {
    throw e.error;
  }
}

// The state behind one Python object. `ir` stays null from construction until _load succeeds, and
// methods that need the graph reach it through get(), which turns the null into a ValueError.
struct PyIrlift {
  std::shared_ptr<Irlift> ir;
  py::object graph_message = py::none();  // the Python form of the graph, made on first use

  Irlift& get() {
    if (!ir) throw oxa::ValueError("the importer has no graph loaded");
    return *ir;
  }
};

// While the importer translates, the translators of the plug-in objects in `user_ops` come first
// (the first plug-in that has import_<op> wins), for the main walk and for on-demand imports.
class PluginTranslators {
 public:
  // Installs the hook on the importer for the lifetime of this object, so a caller creates it
  // before translating and keeps it in scope until the work is done.
  PluginTranslators(py::handle self, PyIrlift& s) : s_(s) {
    py::object plugins = py::getattr(self, "user_ops", py::none());
    if (plugins.is_none()) return;
    // A tuple or other iterable is read once into a list, since the hook walks it again for each
    // node; a list is used as it is, without a copy.
    py::list list = py::list(plugins);
    if (py::len(list) == 0) return;
    // The captured list keeps the plug-ins alive as long as the hook. True means that a plug-in
    // has dealt with the node, false leaves it to the core's translators.
    s.get().translator_override = [list](const NodeDef& node) {
      const std::string method = "import_" + node.op();
      for (auto plugin : list) {
        // A plug-in without the method, or with the method set to None, is passed over; the node
        // is converted to Python only once a method is found. For op "Conv" the name looked up is
        // import_Conv.
        py::object fn = py::getattr(plugin, method.c_str(), py::none());
        if (fn.is_none()) continue;
        try {
          fn(node_to_python(node));
        } catch (py::error_already_set& e) {
          throw PluginError(std::move(e));
        }
        return true;
      }
      return false;
    };
  }
  // Runs on failure too, releasing the captured list. The test is needed because without plug-ins
  // the constructor returns before get(), so the scope can exist with no graph loaded.
  ~PluginTranslators() {
    if (s_.ir) s_.ir->translator_override = nullptr;
  }

 private:
  PyIrlift& s_;
};

py::object nodedata_view(Irlift& ir, const std::string& name) {
  ir.graph()->node(name);
  return oxa::pyb::graph_to_python(ir.graph()).attr("nodes")[py::str(name)];
}

// Finds a node's key by visiting the whole graph and comparing addresses, as equal contents would
// not tell two nodes apart. It therefore needs a reference into the graph itself; for a copy it
// returns an empty name.
std::string node_name_of(Irlift& ir, const oxa::NodeData& d) {
  std::string found;
  ir.graph()->for_each_node([&](const std::string& name, const oxa::NodeData& data) {
    if (&data == &d) found = name;
  });
  return found;
}

}  // namespace

PYBIND11_MODULE(_irlift, m) {
  oxa::pyb::import_core();
  m.doc() = "MMdnn IR importer core: class _IrliftBase (see lumeta_oxa.irlift).";

  m.def("split_gru_blob", [](py::handle blob, int64_t num_units, int64_t in_units) {
    py::list out;
    for (auto& [k, t] : oxa::mmdnn::split_gru_blob(oxa::pyb::tensor_from_numpy(blob), num_units, in_units))
      out.append(py::make_tuple(k, oxa::pyb::tensor_to_numpy(t)));
    return out;
  }, py::arg("blob"), py::arg("num_units"), py::arg("in_units"));

  // dynamic_attr gives instances a __dict__, so attributes such as user_ops can be set on them
  // from Python.
  auto cls = py::class_<PyIrlift, std::shared_ptr<PyIrlift>>(m, "_IrliftBase", py::dynamic_attr());
  cls.def(py::init<>());

  // Loads the graph: `source` is a path prefix (<prefix>.pb, and <prefix>.npy when present; a str,
  // bytes or os.PathLike) or a GraphDef message; `weights_prefix` (a path prefix or None) names
  // the weight file of a graph given as a message.
  cls.def("_load", [](PyIrlift& s, py::object source, py::object weights_prefix) {
    // With a path the importer finds its weights by the same prefix, and `weights_prefix` is not
    // looked at.
    if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) || oxa::pyb::is_path(source)) {
      s.ir = std::make_shared<Irlift>(oxa::pyb::path_from_python(source));
      return;
    }
    // Done before the weight file is opened, so a wrong argument is refused without first reading
    // a possibly large file.
    const std::string bytes = serialized(source, "GraphDef");
    oxa::mmdnn::WeightMap weights;
    // Tells a missing weight file from one that was read but holds no arrays; `weights` is empty
    // in both cases.
    bool weight_file = false;
    if (!weights_prefix.is_none()) {
      try {
        // The prefix "model" reads model.npy. Only a missing file is tolerated; any other failure
        // to read it reaches the caller.
        weights = oxa::mmdnn::read_weight_file(oxa::pyb::path_from_python(weights_prefix) + ".npy");
        weight_file = true;
      } catch (const oxa::FileNotFoundError&) {
      }
    }
    // Taken while `weights` still holds the arrays, which the constructor call below moves out.
    const int64_t weight_bytes = oxa::mmdnn::weight_bytes(weights);
    // Assigned only once parsing and construction have succeeded, so a failed load leaves the
    // previous importer in place.
    s.ir = std::make_shared<Irlift>(oxa::mmdnn::parse_graph(bytes.data(), bytes.size(), weight_bytes),
                                    std::move(weights), weight_file);
    // The caller's own object is kept, and `graph` returns it. Later edits to it show there but
    // not in the importer, which has parsed its bytes.
    s.graph_message = source;
  }, py::arg("source"), py::arg("weights_prefix") = py::none());

  // Attributes.
  cls.def_property_readonly("graph", [](PyIrlift& s) {
    if (s.graph_message.is_none()) {
      const std::string bytes = s.get().ir_graph().SerializeAsString();
      s.graph_message = messages().attr("GraphDef").attr("FromString")(py::bytes(bytes));
    }
    return s.graph_message;
  });
  // Both levels of dict are built anew on each read: adding or removing entries does not change
  // the importer, and code that reads this in a loop should keep the result.
  cls.def_property_readonly("weights", [](PyIrlift& s) {
    py::dict out;
    for (const auto& [layer, arrays] : s.get().weights()) {
      py::dict d;
      for (const auto& [k, t] : arrays) d[py::str(k)] = oxa::pyb::tensor_to_numpy(t);
      out[py::str(layer)] = d;
    }
    return out;
  });
  cls.def_property_readonly("nxgraph", [](PyIrlift& s) { return oxa::pyb::graph_to_python(s.get().graph()); });
  // Reads as None before a graph is loaded, where the neighbouring properties raise.
  cls.def_property_readonly("value_budget", [](PyIrlift& s) { return s.ir ? s.ir->budget() : nullptr; });
  // The getter returns a new list, so appending to it has no effect on the importer; assign a
  // whole list to change the names. The same holds for output_nodes.
  cls.def_property(
      "input_nodes", [](PyIrlift& s) { return str_list(s.get().input_nodes()); },
      [](PyIrlift& s, py::handle v) { s.get().set_input_nodes(oxa::pyb::strings_from_python(v)); });
  cls.def_property(
      "output_nodes", [](PyIrlift& s) { return str_list(s.get().output_nodes()); },
      [](PyIrlift& s, py::handle v) { s.get().set_output_nodes(oxa::pyb::strings_from_python(v)); });
  cls.def_property(
      "node_alias",
      [](PyIrlift& s) {
        py::dict d;
        for (const auto& [k, v] : s.get().node_alias()) d[py::str(k)] = py::str(v);
        return d;
      },
      [](PyIrlift& s, py::dict d) {
        std::map<std::string, std::string, std::less<>> alias;
        // Keys and values are turned into text, so {3: "a", "3": "b"} becomes the single entry "3"
        // -> "b", the later one winning. The result replaces the whole alias map.
        for (auto [k, v] : d) alias[py::str(k)] = py::str(v);
        s.get().set_node_alias(std::move(alias));
      });
  cls.def_property(
      "node_name_read", [](PyIrlift& s) { return s.get().node_name_read(); },
      [](PyIrlift& s, std::string v) { s.get().set_node_name_read(std::move(v)); });
  cls.def_property(
      "log_path", [](PyIrlift& s) { return oxa::pyb::path_to_python(s.get().log_path()); },
      [](PyIrlift& s, py::handle v) { s.get().set_log_path(oxa::pyb::path_from_python(v)); });

  // The import. When it logs unsupported operations, a line says where the log is (the driver's
  // own, when it runs the import).
  auto run = [](py::object self) {
    // `self` arrives as a Python object because user_ops is an attribute of that object, not a
    // member of PyIrlift.
    PyIrlift& s = self.cast<PyIrlift&>();
    PluginTranslators scope(self, s);
    const std::string log = oxa::pyb::run_by_driver() ? std::string() : s.get().log_path();
    // Measured before the import, since the log may already hold lines of an earlier run;
    // point_at_log needs the old size to tell whether this run added any.
    const std::uintmax_t logged = oxa::pyb::log_size(log);
    auto say = [&] { oxa::pyb::point_at_log(log, logged); };
    Irlift::Result r;
    try {
      r = with_plugins([&] { return s.get().create_nodes(); });
    } catch (...) {
      // A failed import may have logged operations too, so the line is printed before the
      // exception goes on.
      say();
      throw;
    }
    say();
    return py::make_tuple(oxa::pyb::graph_to_python(r.graph), str_list(r.inputs), str_list(r.outputs));
  };
  cls.def("run", run, oxa::pyb::kImporterRunDoc);
  // Bound to the same function as run, not to a call of it: a subclass that overrides one leaves
  // the other as it was.
  cls.def("create_nodes", run);
  cls.def("get_output_nodes", [](PyIrlift& s) { return str_list(s.get().get_output_nodes()); });

  // Translators, one per IR operation of the table, and the fallback.
  py::list converted;  // the table's operations, for tests that count which ones models reach
  for (const auto& op : Irlift::translator_names()) {
    converted.append(op);
    // Looked up once, at module load. Calling import_<op> directly thus goes straight to the
    // built-in translator for the node given; the plug-in scope inside serves the inputs which
    // that translator imports on demand.
    oxa::mmdnn::IrTranslator fn = Irlift::find_translator(op);
    cls.def(("import_" + op).c_str(), [fn](py::object self, py::handle dnn_node) {
      PyIrlift& s = self.cast<PyIrlift&>();
      PluginTranslators scope(self, s);
      with_plugins([&] { fn(s.get(), *node_from_python(dnn_node)); });
    }, py::arg("dnn_node"));
  }
  m.attr("_converted_operators") = py::tuple(converted);
  cls.def("import_unknown", [](py::object self, py::handle dnn_node) {
    PyIrlift& s = self.cast<PyIrlift&>();
    PluginTranslators scope(self, s);
    with_plugins([&] { s.get().import_unknown(*node_from_python(dnn_node)); });
  }, py::arg("dnn_node"));

  // Names and lookups.
  cls.def("gen_name", [](PyIrlift& s, const std::string& name) { return s.get().gen_name(name); }, py::arg("name"));
  cls.def("get_node_by_name", [](PyIrlift& s, const std::string& node_name) {
    oxa::NodeData& d = s.get().get_node_by_name(node_name);
    // The view is looked up by the key of the node found, not by the argument, so it is right even
    // where the two differ.
    return nodedata_view(s.get(), node_name_of(s.get(), d));
  }, py::arg("node_name"));
  cls.def("get_node_from_graph", [](py::object self, py::handle dnn_node, int64_t idx) {
    PyIrlift& s = self.cast<PyIrlift&>();
    PluginTranslators scope(self, s);
    // The explicit return type is needed: without it the lambda would return a copy, whose address
    // node_name_of could not find in the graph.
    oxa::NodeData& d = with_plugins([&]() -> oxa::NodeData& { return s.get().get_node_from_graph(*node_from_python(dnn_node), idx); });
    return nodedata_view(s.get(), node_name_of(s.get(), d));
  }, py::arg("dnn_node"), py::arg("idx"));
  cls.def_static("get_dnn_node_input", [](py::handle dnn_node, int64_t idx) {
    return Irlift::get_dnn_node_input(*node_from_python(dnn_node), idx);
  }, py::arg("dnn_node"), py::arg("idx"));
  cls.def_static("get_output_shape", [](py::handle dnn_node, int64_t shape_idx) {
    return Irlift::get_output_shape(*node_from_python(dnn_node), shape_idx);
  }, py::arg("dnn_node"), py::arg("shape_idx"));
  cls.def_static("tensor_shape_to_list", [](py::handle shapes) {
    // Only whole nodes are converted between Python and the core, so the shapes travel as an
    // attribute of a throwaway NodeDef and are read out on the other side. CopyFrom refuses a
    // message of another type.
    py::object node = messages().attr("NodeDef")();
    node.attr("attr")["s"].attr("shape").attr("CopyFrom")(shapes);
    auto n = node_from_python(node);
    return Irlift::tensor_shape_to_list(n->attr().at("s").shape());
  }, py::arg("shapes"));
  cls.def_static("get_numpy_from_tf_tensor", [](py::handle tf_tensor) {
    py::object node = messages().attr("NodeDef")();
    node.attr("attr")["t"].attr("tensor").attr("CopyFrom")(tf_tensor);
    // Kept in a named variable because the tensor passed on below is a reference into this node.
    auto n = node_from_python(node);
    auto [t, dt, shape] = Irlift::get_numpy_from_tf_tensor(n->attr().at("t").tensor());
    return py::make_tuple(oxa::pyb::tensor_to_numpy(t), oxa::pyb::dtype_to_numpy(dt), shape);
  }, py::arg("tf_tensor"));
  cls.def("add_weight", [](PyIrlift& s, const std::string& weight_name, py::handle weight_tensor,
                           const std::string& op_node) {
    s.get().add_weight(weight_name, oxa::pyb::tensor_from_numpy(weight_tensor), op_node);
  }, py::arg("weight_name"), py::arg("weight_tensor"), py::arg("op_node"));
  cls.def("get_pad_input", [](PyIrlift& s, py::handle pad_node) {
    auto [head, tail, shape, input] = s.get().get_pad_input(oxa::pyb::nodedata_from_python(pad_node));
    return py::make_tuple(oxa::pyb::to_python(head), oxa::pyb::to_python(tail), shape, input);
  }, py::arg("pad_node"));
  // The seven methods share one body, and the name plays no part in the result: get_value_sub on a
  // reshape node returns what get_value_reshape would.
  for (const char* op : {"constant", "shape_of", "reshape", "sub", "slice", "stack", "concat"}) {
    cls.def(("get_value_" + std::string(op)).c_str(), [](PyIrlift& s, py::handle dnn_node) {
      return oxa::pyb::to_python(s.get().get_value(oxa::pyb::nodedata_from_python(dnn_node)));
    }, py::arg("dnn_node"));
  }
  cls.def("_gen_ssd_output", [](PyIrlift& s, const std::string& boxes, py::handle boxes_shape, const std::string& name,
                                py::handle anchors, std::vector<double> scales) {
    oxa::IntList shape;
    // An entry that is no integer, such as None or 1.5, fails the cast and is not rounded.
    for (auto d : py::reinterpret_borrow<py::iterable>(boxes_shape)) shape.push_back(d.cast<int64_t>());
    return oxa::mmdnn::gen_ssd_output(s.get(), boxes, shape, name, oxa::pyb::tensor_from_numpy(anchors), scales);
  });
}
