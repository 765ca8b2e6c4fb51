// lumeta_oxa._core: the types every extension module shares (graph view, node-data view,
// tensor_dict view), the mapping of core exceptions to Python exceptions, and the console and
// logger that route the core's lines to sys.stdout / sys.stdin and the logging module.
#include <pybind11/stl.h>

#include "oxa/core/budget.h"
#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/pages.h"
#include "oxa/driver/input_select.h"
#include "oxa/rewrite/steps.h"
#include "oxa/rewrite/validate.h"
#include "pyconvert.h"

namespace py = pybind11;
using namespace oxa;
using namespace oxa::pyb;

namespace {

// Runs the handlers of the signals that arrived since the last look (Ctrl-C's KeyboardInterrupt,
// a timer's handler) in the middle of the core's work; what a handler raises ends the work, carried
// through the core as Interrupted and raised again at the boundary (raise_python). The handlers
// run on the main thread only, where the signal module runs them.
class PyInterrupts : public Interrupts {
 public:
  // The core calls this from inside its own work, either with the GIL held (a direct call from
  // Python) or without it. PyGILState_Check tells the two apart, and the signals are looked at
  // only under the GIL. An Interrupted thrown by look() leaves through here to the core's caller.
  void check() override {
    if (PyGILState_Check()) {
      look();
      return;
    }
    // The guard gives the GIL back when check() ends, also when look() throws.
    py::gil_scoped_acquire gil;
    look();
  }

  // Calls `f`, which runs Python code (a line printed, a log record), for the core. The signals
  // pending are handled first, so that what their handler raises comes from this look (its
  // traceback goes from the caller's line to the handler) rather than from inside the module
  // called; and what the call raises (above all a handler's exception, run by the call's code) is
  // carried as Interrupted, which passes through the core unchanged: no failure of its own.
  template <class F>
  static auto calling_python(F&& f) {
    // Declared first, so it is destroyed last: the Python objects that `f` makes are gone before
    // the GIL is given back. It may be taken when the thread already holds the GIL. The result of
    // `f` outlives the guard, so the callbacks here return a plain std::string, a bool or nothing,
    // not a Python object.
    py::gil_scoped_acquire gil;
    // This stands outside the try because look() throws Interrupted itself and needs no
    // translation.
    look();
    try {
      return f();
    } catch (py::error_already_set& e) {
      // Moving the error into shared storage keeps its type, value and traceback together while
      // the core unwinds. Python errors are the only ones wrapped; another C++ exception out of
      // `f` goes on as it is.
      throw Interrupted{std::make_shared<py::error_already_set>(std::move(e))};
    }
  }

 private:
  static void look() {
    // A nonzero result means that a handler raised, and its exception is now the thread's current
    // Python error.
    if (PyErr_CheckSignals() == 0) return;
    // The default constructor of error_already_set fetches that current error and clears the
    // indicator, so no error is left set in the interpreter while the core unwinds.
    throw Interrupted{std::make_shared<py::error_already_set>()};
  }
};

// Looks the streams up in sys at each call instead of keeping them, so a stdout or stdin replaced
// from Python (contextlib.redirect_stdout, a test's capture) is used from the next line on.
class PyConsole : public Console {
 public:
  void print_line(std::string_view line) override {
    PyInterrupts::calling_python([&] {
      py::module_ sys = py::module_::import("sys");
      py::object out = sys.attr("stdout");
      // The text and its newline go out in one write, so another writer to the same stream does
      // not land between them by way of a second call. Flushing is left to the stream.
      out.attr("write")(text_to_python(std::string(line) + "\n"));
    });
  }
  std::string read_line() override {
    return PyInterrupts::calling_python([] {
      py::module_ sys = py::module_::import("sys");
      // readline() gives "\n" for an empty line and "" at the end of the input, and after the next
      // step both come back as an empty string. "yes\n" comes back as "yes".
      std::string line = py::str(sys.attr("stdin").attr("readline")());
      // Takes off one newline at most; a last line that ends without one keeps all its characters.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return line;
    });
  }
};

// Sends the core's records to the Python logger "lumeta_oxa", whose level, handlers and filters
// decide what becomes of them. Both methods run through calling_python, so either can end the work
// with Interrupted, even the mere question whether a level is enabled.
class PyLogger : public Logger {
 public:
  void log(LogLevel level, std::string_view message) override {
    PyInterrupts::calling_python([&] { py_logger().attr("log")(python_level(level), text_to_python(message)); });
  }
  // Asks the Python logger each time and caches nothing here, so a level changed from Python
  // during a conversion counts from the next question on.
  bool enabled(LogLevel level) const override {
    return PyInterrupts::calling_python(
        [&] { return py::bool_(py_logger().attr("isEnabledFor")(python_level(level))).cast<bool>(); });
  }

 private:
  static int python_level(LogLevel level) {
    // The numbers are those of the logging module: DEBUG 10, INFO 20, WARNING 30, ERROR 40. A
    // level that is none of the first three is logged as 40.
    return level == LogLevel::Debug ? 10 : level == LogLevel::Info ? 20 : level == LogLevel::Warning ? 30 : 40;
  }
  // getLogger returns the same object for the same name, so this fetches the logger that Python
  // code configures under it.
  static py::object py_logger() { return py::module_::import("logging").attr("getLogger")("lumeta_oxa"); }
};

// The __init__ of a class whose constructor make_init builds from an option table. `binder` is a
// Python function of the constructor's signature that only returns its arguments as `impl` takes
// them; `impl` is called from here, so no frame of Python code stands between the caller and the
// work: a traceback (of an interruption above all) ends at the caller's line. help() and inspect
// see the binder's signature, and the name and docstring make_init sets.
struct Constructor {
  // `binder` checks and orders the arguments, `impl` does the work; both are held as Python
  // objects for as long as the Constructor lives.
  py::object binder, impl;
};

// Live view of one node's attribute map: reads and writes go to the core's NodeData.
struct NodeDataView {
  // Shared ownership keeps the graph alive while Python still holds the view, even after the graph
  // object it came from is gone.
  std::shared_ptr<Graph> graph;
  // The node is kept by name, not by pointer, and looked up again at each access. A view therefore
  // survives changes to the graph's storage, but once its node is removed or renamed, its accesses
  // fail as for an absent node.
  std::string name;
  // Const for the view but not for the node: the reference can be written through, which the
  // setters below rely on. Use it at once and do not keep it across a change of the graph.
  NodeData& data() const { return graph->node(name); }
};

// What the `nodes` property of a graph returns: a handle on the live graph, not a snapshot, so its
// length and membership follow later changes.
struct NodeView {
  std::shared_ptr<Graph> graph;
};

// Copies the keys out, so a Python loop over them holds no iterator into the NodeData and its body
// may add or delete attributes.
std::vector<std::string> node_keys(const NodeData& d) {
  std::vector<std::string> ks;
  for (const auto& e : d) ks.push_back(e.key());
  return ks;
}

// Turns edges into a Python list of (source, target) tuples, detached from the graph: changing the
// list changes no edge.
py::list pairs(const std::vector<std::pair<std::string, std::string>>& edges) {
  py::list out;
  for (const auto& [u, v] : edges) out.append(py::make_tuple(u, v));
  return out;
}

// The enumerators of the codes table's columns by name (the switches cover each one: -Wswitch).
const char* name_of(codes::Role v) {
  switch (v) {
    case codes::Role::Moves: return "Moves";
    case codes::Role::Reads: return "Reads";
    case codes::Role::Computes: return "Computes";
  }
  // Reached only by a value outside the enumerators; with no `default` in the switch, the compiler
  // can still warn when a new enumerator lacks its case. The overloads below follow the same
  // pattern.
  return "";
}
// These strings are what codes_table() hands to Python, so rewording one changes the output that
// its readers compare against.
const char* name_of(codes::Axes v) {
  using A = codes::Axes;
  switch (v) {
    case A::Same: return "Same";
    case A::Permute: return "Permute";
    case A::Reshape: return "Reshape";
    case A::Slice: return "Slice";
    case A::Pad: return "Pad";
    case A::Join: return "Join";
    case A::Broadcast: return "Broadcast";
    case A::Window: return "Window";
    case A::Resample: return "Resample";
    case A::Stack: return "Stack";
    case A::Unstack: return "Unstack";
  }
  return "";
}
const char* name_of(codes::Change v) {
  switch (v) {
    case codes::Change::None: return "None";
    case codes::Change::Floor: return "Floor";
    case codes::Change::Bounds: return "Bounds";
  }
  return "";
}
const char* name_of(codes::MovesWhen v) {
  switch (v) {
    case codes::MovesWhen::Never: return "Never";
    case codes::MovesWhen::Nearest: return "Nearest";
    case codes::MovesWhen::BroadcastOnes: return "BroadcastOnes";
  }
  return "";
}

}  // namespace

// Runs once, when Python first imports the module. It connects the core to Python (exceptions,
// console, logger, interrupts), then binds the shared types, and last the tables, counts, probes
// and test helpers.
PYBIND11_MODULE(_core, m) {
  m.doc() = "Shared types of lumeta_oxa: graph and tensor views, exceptions, console.";

  // Exceptions such as oxa::KeyError that the bindings below throw become Python exceptions
  // through this translator, which is why the lambdas can throw core types directly.
  py::register_exception_translator(&raise_python);

  // Importing this module is what installs the three Python-backed hooks. They are shared objects
  // handed to the core, so nothing here has to keep them alive.
  set_console(std::make_shared<PyConsole>());
  set_logger(std::make_shared<PyLogger>());
  set_interrupts(std::make_shared<PyInterrupts>());

  // dynamic_attr gives each instance a __dict__, without which Python code could not set a name or
  // docstring on it.
  py::class_<Constructor>(m, "constructor", py::dynamic_attr())
      .def(py::init([](py::object binder, py::object impl) { return Constructor{std::move(binder), std::move(impl)}; }))
      .def("__call__", [](const Constructor& c, py::args args, py::kwargs kwargs) {
        // A call with wrong arguments fails here, in the binder, with Python's usual TypeError,
        // before `impl` starts. The result is taken as a tuple, which the next step unpacks as
        // positional arguments, so the binder's return order must match the parameters of `impl`.
        py::tuple bound = c.binder(*args, **kwargs);
        return c.impl(*bound);
      })
      .def("__get__", [](py::object self, py::object obj, py::object) -> py::object {
        // Python binds a class attribute to an instance through __get__. Read from the class, the
        // object itself comes back; read from an instance, a MethodType does, so that __call__
        // receives the instance as its first argument. Without this, __init__ would be called
        // without self.
        if (obj.is_none()) return self;
        return py::module_::import("types").attr("MethodType")(self, obj);
      }, py::arg("obj"), py::arg("type") = py::none())
      .def_property_readonly("__signature__", [](const Constructor& c) {
        // inspect.signature() prefers a __signature__ attribute where there is one; otherwise it
        // would see the bare (*args, **kwargs) of __call__.
        return py::module_::import("inspect").attr("signature")(c.binder);
      });

  // Gives one node's attributes the interface of a dict. Each operation finds the node again
  // through data(), and values are converted on the way in and out. The keys, values, items and
  // copy methods build new Python containers, so changing those does not add or remove attributes
  // of the node.
  py::class_<NodeDataView>(m, "NodeData")
      .def("__getitem__", [](const NodeDataView& v, const std::string& k) { return to_python(v.data().at(k)); })
      .def("__setitem__", [](NodeDataView& v, const std::string& k, py::handle value) { set_attribute(v.data(), k, from_python(value)); })
      .def("__delitem__", [](NodeDataView& v, const std::string& k) {
        // erase_attribute reports whether the key was there; a missing key raises KeyError, as
        // `del` on a dict does.
        if (!erase_attribute(v.data(), k)) throw oxa::KeyError(k);
      })
      .def("__contains__", [](const NodeDataView& v, const std::string& k) { return v.data().contains(k); })
      .def("__len__", [](const NodeDataView& v) { return v.data().size(); })
      .def("__iter__", [](const NodeDataView& v) { return py::iter(py::cast(node_keys(v.data()))); })
      .def("keys", [](const NodeDataView& v) { return node_keys(v.data()); })
      .def("values", [](const NodeDataView& v) { py::list out; for (const auto& e : v.data()) out.append(to_python(e.value())); return out; })
      .def("items", [](const NodeDataView& v) { py::list out; for (const auto& e : v.data()) out.append(py::make_tuple(e.key(), to_python(e.value()))); return out; })
      .def("get", [](const NodeDataView& v, const std::string& k, py::object dflt) -> py::object {
        // find() gives null for an absent key, so a missing attribute is no exception here and the
        // caller gets the default, None unless given.
        const Value* x = v.data().find(k);
        return x ? to_python(*x) : dflt;
      }, py::arg("key"), py::arg("default") = py::none())
      .def("pop", [](NodeDataView& v, const std::string& k, py::args dflt) -> py::object {
        // The default is taken as *args so that pop(k), which raises on a missing key, can be told
        // from pop(k, None), which returns None.
        const Value* x = v.data().find(k);
        if (!x) {
          if (dflt.empty()) throw oxa::KeyError(k);
          return dflt[0];
        }
        // Converted before the erase, because `x` points into the node's own storage and must not
        // be read once the entry is gone.
        py::object out = to_python(*x);
        erase_attribute(v.data(), k);
        return out;
      })
      .def("setdefault", [](NodeDataView& v, const std::string& k, py::handle dflt) {
        if (!v.data().contains(k)) set_attribute(v.data(), k, from_python(dflt));
        // Read back from the node, so the caller gets the value as the core stores and converts
        // it, not necessarily the object passed as the default.
        return to_python(v.data().at(k));
      }, py::arg("key"), py::arg("default") = py::none())
      .def("update", [](NodeDataView& v, py::handle other, py::kwargs kw) {
        // The mapping goes in first and the keywords second, so a key in both takes the keyword's
        // value: update({"a": 1}, a=2) leaves 2. py::dict also accepts what Python's dict() does,
        // such as a list of pairs. Each half is converted in full before it is applied, so a
        // failing conversion adds nothing of its own half, though the first half stays if the
        // second fails.
        if (!other.is_none()) v.data().update(nodedata_from_python(py::dict(py::reinterpret_borrow<py::object>(other))));
        v.data().update(nodedata_from_python(kw));
      }, py::arg("other") = py::none())
      .def("copy", [](const NodeDataView& v) { return nodedata_to_python(v.data()); })
      .def("__eq__", [](const NodeDataView& v, py::handle other) -> py::object {
        // NotImplemented lets Python try the other operand's comparison and then fall back to
        // identity, so comparing with a string, say, gives False instead of an error.
        if (!py::isinstance<py::dict>(other) && !py::isinstance<NodeDataView>(other))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // Both sides become plain dicts and Python compares them, so the order of the attributes
        // does not matter and a view can equal a dict literal.
        py::dict mine = nodedata_to_python(v.data());
        py::dict theirs = py::isinstance<NodeDataView>(other)
                              ? nodedata_to_python(other.cast<const NodeDataView&>().data())
                              : py::reinterpret_borrow<py::dict>(other);
        return py::bool_(mine.equal(theirs));
      })
      .def("__repr__", [](const NodeDataView& v) { return std::string(py::repr(nodedata_to_python(v.data()))); });

  py::class_<NodeView>(m, "NodeView")
      .def("__call__", [](const NodeView& nv, bool data) {
        py::list out;
        // With data=True each pair carries a live view, not a copy, so assigning through it inside
        // a Python loop changes the graph. The list itself is complete before Python sees it, so
        // that loop may also add or remove nodes.
        nv.graph->for_each_node([&](const std::string& name, const NodeData&) {
          if (data) out.append(py::make_tuple(name, NodeDataView{nv.graph, name}));
          else out.append(py::str(name));
        });
        return out;
      }, py::arg("data") = false)
      .def("__getitem__", [](const NodeView& nv, const std::string& n) {
        // Looked up for the exception alone: a wrong name fails at nodes[n] and not later, at the
        // first use of the view.
        nv.graph->node(n);  // KeyError when absent
        return NodeDataView{nv.graph, n};
      })
      .def("__contains__", [](const NodeView& nv, const std::string& n) { return nv.graph->has_node(n); })
      .def("__len__", [](const NodeView& nv) { return nv.graph->size(); })
      .def("__iter__", [](const NodeView& nv) { return py::iter(strings_to_python(nv.graph->nodes())); })
      .def("__repr__", [](const NodeView& nv) { return "NodeView(" + std::string(py::repr(py::tuple(strings_to_python(nv.graph->nodes())))) + ")"; });

  // Wraps a shared Graph in methods named as in networkx. Names and edges come back as copies,
  // also behind the iterators, so Python code may change the graph while looping over predecessors
  // or nodes. Membership tests with something other than a str give False instead of raising.
  py::class_<PyGraph>(m, "NxGraph")
      .def(py::init([] { return PyGraph{std::make_shared<Graph>()}; }))
      .def_property_readonly("nodes", [](PyGraph& g) { return NodeView{g.graph}; })
      .def("add_node", [](PyGraph& g, const std::string& n, py::kwargs attrs) { g.graph->add_node(n, nodedata_from_python(attrs)); })
      .def("add_edge", [](PyGraph& g, const std::string& u, const std::string& v) { g.graph->add_edge(u, v); })
      .def("add_edges_from", [](PyGraph& g, py::iterable edges) {
        // Edges go in one at a time: if a later item fails, those before it stay in the graph.
        for (auto e : edges) {
          py::sequence s = py::reinterpret_borrow<py::sequence>(e);
          // Reads just the first two items, so a (u, v, data) triple is accepted and its data
          // dropped. Both ends are turned into strings.
          g.graph->add_edge(std::string(py::str(s[0])), std::string(py::str(s[1])));
        }
      })
      .def("remove_node", [](PyGraph& g, const std::string& n) { g.graph->remove_node(n); })
      .def("remove_nodes_from", [](PyGraph& g, py::iterable ns) { g.graph->remove_nodes(strings_from_python(ns)); })
      .def("remove_edge", [](PyGraph& g, const std::string& u, const std::string& v) { g.graph->remove_edge(u, v); })
      .def("has_node", [](PyGraph& g, const std::string& n) { return g.graph->has_node(n); })
      .def("has_edge", [](PyGraph& g, const std::string& u, const std::string& v) { return g.graph->has_edge(u, v); })
      .def("__contains__", [](PyGraph& g, py::handle n) { return PyUnicode_Check(n.ptr()) && g.graph->has_node(std::string(py::str(n))); })
      .def("__len__", [](PyGraph& g) { return g.graph->size(); })
      .def("__iter__", [](PyGraph& g) { return py::iter(strings_to_python(g.graph->nodes())); })
      .def("number_of_nodes", [](PyGraph& g) { return g.graph->size(); })
      .def("number_of_edges", [](PyGraph& g) { return g.graph->number_of_edges(); })
      .def("predecessors", [](PyGraph& g, const std::string& n) { return py::iter(strings_to_python(g.graph->predecessors(n))); })
      .def("successors", [](PyGraph& g, const std::string& n) { return py::iter(strings_to_python(g.graph->successors(n))); })
      .def("in_degree", [](PyGraph& g, const std::string& n) { return g.graph->in_degree(n); })
      .def("out_degree", [](PyGraph& g, const std::string& n) { return g.graph->out_degree(n); })
      .def("in_edges", [](PyGraph& g, py::object n) {
        if (n.is_none()) {
          std::vector<std::pair<std::string, std::string>> all;
          // Walks the nodes in the graph's order and joins the incoming edges of each, so the list
          // is grouped by target. With nodes a, b, c and edges a->c and a->b, a->b comes first.
          for (const auto& name : g.graph->nodes())
            for (auto& e : g.graph->in_edges(name)) all.push_back(e);
          return pairs(all);
        }
        return pairs(g.graph->in_edges(std::string(py::str(n))));
      }, py::arg("nbunch") = py::none())
      .def("out_edges", [](PyGraph& g, py::object n) {
        // Without an argument this is the whole edge list; otherwise `n` is taken as a single node
        // name through str(), not as a collection of nodes.
        if (n.is_none()) return pairs(g.graph->edges());
        return pairs(g.graph->out_edges(std::string(py::str(n))));
      }, py::arg("nbunch") = py::none())
      .def_property_readonly("edges", [](PyGraph& g) { return pairs(g.graph->edges()); })
      .def("topological_sort", [](PyGraph& g) { return strings_to_python(g.graph->topological_sort()); })
      .def("has_path", [](PyGraph& g, const std::string& u, const std::string& v) { return g.graph->has_path(u, v); })
      .def("ancestors", [](PyGraph& g, const std::string& n) { return strings_to_python(g.graph->ancestors(n)); })
      .def("descendants", [](PyGraph& g, const std::string& n) { return strings_to_python(g.graph->descendants(n)); })
      .def("isolates", [](PyGraph& g) { return strings_to_python(g.graph->isolates()); })
      .def("relabel_nodes", [](PyGraph& g, py::dict mapping) {
        // All pairs are collected in the dict's order and handed over in a single relabel call, so
        // the graph sees the mapping as a whole and not one rename after another. Names that are
        // not strings go through str(). This `m` hides the module's `m` inside the lambda.
        std::vector<std::pair<std::string, std::string>> m;
        for (auto kv : mapping) m.emplace_back(py::str(kv.first), py::str(kv.second));
        g.graph->relabel(m);
      })
      .def("copy", [](PyGraph& g) { return PyGraph{std::shared_ptr<Graph>(g.graph->copy())}; })
      .def("to_networkx", [](PyGraph& g) {
        py::module_ nx = py::module_::import("networkx");
        py::object out = nx.attr("OrderedDiGraph")();
        // Nodes go in before edges: add_edge would otherwise create missing ends itself, in edge
        // order, and the node order of the copy would differ.
        g.graph->for_each_node([&](const std::string& name, const NodeData& d) {
          out.attr("add_node")(name, **nodedata_to_python(d));
        });
        // networkx keeps neighbours in the order their edges were added, so replaying the
        // insertion order carries over the order of each node's inputs and outputs.
        for (const auto& [u, v] : g.graph->edges_in_insertion_order()) out.attr("add_edge")(u, v);
        return out;
      })
      .def("__repr__", [](PyGraph& g) { return "<NxGraph with " + std::to_string(g.graph->size()) + " nodes>"; });

  // Gives the shared tensor dictionary the interface of a dict whose values are numpy arrays:
  // tensors are converted at each read and each write. The items and values methods convert every
  // tensor up front into a list.
  py::class_<PyTensorDict>(m, "TensorDict")
      .def(py::init([] { return PyTensorDict{std::make_shared<TensorDict>()}; }))
      .def("__getitem__", [](PyTensorDict& d, const std::string& k) { return tensor_to_numpy(d.dict->at(k)); })
      .def("__setitem__", [](PyTensorDict& d, const std::string& k, py::handle v) {
        py::object np = py::module_::import("numpy");
        // asarray lets the caller assign lists and scalars as well as arrays; an existing array
        // passes through it without a copy.
        d.dict->set(k, tensor_from_numpy(np.attr("asarray")(v)));
      })
      .def("__delitem__", [](PyTensorDict& d, const std::string& k) {
        if (!d.dict->erase(k)) throw oxa::KeyError(k);
      })
      .def("__contains__", [](PyTensorDict& d, py::handle k) { return PyUnicode_Check(k.ptr()) && d.dict->contains(std::string(py::str(k))); })
      .def("__len__", [](PyTensorDict& d) { return d.dict->size(); })
      .def("__iter__", [](PyTensorDict& d) { return py::iter(strings_to_python(d.dict->keys())); })
      .def("keys", [](PyTensorDict& d) { return strings_to_python(d.dict->keys()); })
      .def("items", [](PyTensorDict& d) {
        py::list out;
        d.dict->for_each([&](const std::string& k, const Tensor& t) { out.append(py::make_tuple(k, tensor_to_numpy(t))); });
        return out;
      })
      .def("values", [](PyTensorDict& d) {
        py::list out;
        d.dict->for_each([&](const std::string&, const Tensor& t) { out.append(tensor_to_numpy(t)); });
        return out;
      })
      .def("get", [](PyTensorDict& d, const std::string& k, py::object dflt) -> py::object {
        const Tensor* t = d.dict->find(k);
        // The cast to py::object gives both branches of the conditional one type.
        return t ? py::object(tensor_to_numpy(*t)) : dflt;
      }, py::arg("key"), py::arg("default") = py::none())
      .def("pop", [](PyTensorDict& d, const std::string& k) {
        // at() throws for a missing key, so nothing is erased then. The array is made while the
        // dictionary still holds the tensor.
        py::object out = tensor_to_numpy(d.dict->at(k));
        d.dict->erase(k);
        return out;
      })
      .def("__repr__", [](PyTensorDict& d) { return "<TensorDict with " + std::to_string(d.dict->size()) + " entries>"; });

  // The memory budget of one conversion (core/budget.h): importers keep one sized from their
  // model (their value_budget), and the driver hands it to the passes.
  py::class_<ValueBudget, std::shared_ptr<ValueBudget>>(m, "ValueBudget")
      .def(py::init<int64_t>(), py::arg("model_bytes"),
           "The budget of a model of model_bytes bytes: 4 times its size plus 128 MiB.")
      .def_property_readonly("size", &ValueBudget::size, "The bytes the conversion may spend on computed values.")
      .def_property_readonly("left", &ValueBudget::left, "The bytes not yet spent.")
      .def("__repr__", [](const ValueBudget& b) {
        return "<ValueBudget " + std::to_string(b.left()) + " of " + std::to_string(b.size()) + " bytes left>";
      });

  m.def("release_buffers", [] { return oxa::release_buffers(); },
        "Hands the memory the converter keeps between conversions (its pool of large buffers and the "
        "free top of the heap) back to the system; returns the pooled bytes released.");

  m.def("op_vocabulary", [] {
    py::list out;
    for (const auto& info : all_ops()) {
      py::dict row;
      row["op"] = std::string(info.op);
      row["layer_type"] = std::string(info.layer_type);
      py::list req, opt;
      for (auto k : info.required) req.append(std::string(k));
      for (auto k : info.optional) opt.append(std::string(k));
      py::list operands;
      for (auto k : info.operands) operands.append(std::string(k));
      row["operands"] = operands;
      row["required"] = req;
      row["optional"] = opt;
      row["common"] = info.common;
      out.append(row);
    }
    return out;
  }, "Every op of the vocabulary with its layer type, operand keys, required keys and keys read when present.");

  // The codes table (core/codes.h) for a harness that counts what its models show of each row, as
  // the step list below is read: no copy of it is kept outside the core.
  m.def("codes_table", [] {
    py::list out;
    for (const auto& info : all_ops()) {
      // The row is found by the op's name, not by position, so the two tables need not be in the
      // same order.
      const codes::Row& r = codes::row_of(info.op);
      out.append(py::make_tuple(std::string(r.op), name_of(r.role), name_of(r.axes), name_of(r.change),
                                std::string(r.data), name_of(r.moves_when)));
    }
    return out;
  }, "Every row of the codes table, in the vocabulary's order: (op, role, axis map, change, data operand "
     "key, moves_when), each value by the name of its enumerator.");

  // The named steps that can change the graph (rewrite/steps.h) and what this thread recorded of
  // them, for a harness that counts which steps its conversions fired and declined, and which
  // conditions it saw decide.
  m.def("step_names", [] {
    py::list out;
    for (std::size_t i = 0; i < oxa::steps::kCount; ++i) {
      const auto& row = oxa::steps::kRows[i];
      // A tuple made by size starts with empty slots, so the loop must fill every one before the
      // tuple is handed to Python; both use condition_count() for that reason.
      py::tuple conditions(row.condition_count());
      for (std::size_t k = 0; k < row.condition_count(); ++k) conditions[k] = py::str(std::string(row.conditions[k]));
      // The same key function names the steps in all the functions below, so their results can be
      // joined on it.
      out.append(py::make_tuple(oxa::steps::key({i}), std::string(row.table), conditions));
    }
    return out;
  }, "Every named step as (\"<table>:<name>\", table, its conditions' names: empty when it cannot "
     "decline), in the list's order.");
  m.def("step_counts", [] {
    // Held in a local, so all figures in one result come from the same reading. Position i is the
    // step's index in the list, and steps with no tries appear too, as (0, 0).
    const auto counts = oxa::steps::counts();
    py::dict out;
    for (std::size_t i = 0; i < counts.size(); ++i)
      out[py::str(oxa::steps::key({i}))] = py::make_tuple(counts[i].fired, counts[i].declined);
    return out;
  }, "{\"<table>:<name>\": (times fired, times declined)} of every named step, as this thread "
     "recorded them since reset_step_counts().");
  m.def("condition_counts", [] {
    const auto counts = oxa::steps::condition_counts();
    py::dict out;
    for (std::size_t i = 0; i < oxa::steps::kCount; ++i) {
      const auto& row = oxa::steps::kRows[i];
      // The condition's name is appended after a slash: condition "c" of step "t:n" is listed as
      // "t:n/c". A step without conditions adds no entry.
      for (std::size_t k = 0; k < row.condition_count(); ++k)
        out[py::str(oxa::steps::key({i}) + "/" + std::string(row.conditions[k]))] =
            py::make_tuple(counts[i][k].failed, counts[i][k].alone);
    }
    return out;
  }, "{\"<table>:<name>/<condition>\": (declines where it did not hold, declines it alone decided)} "
     "of every condition of every named step, as this thread recorded them since "
     "reset_step_counts().");
  m.def("unexplained_tries", [] {
    const auto counts = oxa::steps::counts();
    py::dict out;
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (counts[i].unexplained) out[py::str(oxa::steps::key({i}))] = counts[i].unexplained;
    return out;
  }, "{\"<table>:<name>\": tries} of the steps with tries that ended neither fired once their "
     "conditions held nor declined by one that failed, as this thread recorded them since "
     "reset_step_counts(); empty when every try is explained.");
  m.def("reset_step_counts", [] { oxa::steps::reset(); }, "Sets this thread's step counts to zero.");

  // Private: the model-kind probes of the core driver, which the package's utils module offers
  // (a path as path_from_python takes it; the paths found come back as os.fsdecode gives them).
  py::module_ probes = m.def_submodule("_probes", "Model-kind probes on the disk (see lumeta_oxa.utils).");
  probes.def("saved_model", [](py::handle p) { return driver::saved_model_folder(path_from_python(p)); });
  probes.def("nnef", [](py::handle p) { return driver::nnef_model(path_from_python(p)); });
  probes.def("mmdnn_prefix", [](py::handle p) -> py::object {
    // An empty result becomes None, so Python callers can test it directly.
    const auto prefix = driver::mmdnn_prefix(path_from_python(p));
    return prefix ? path_to_python(*prefix) : py::none();
  });
  // Converts an optional pair of paths for both probes below: None when nothing was found, else a
  // tuple of two paths.
  auto pair = [](const std::optional<std::pair<std::string, std::string>>& files) -> py::object {
    if (!files) return py::none();
    return py::make_tuple(path_to_python(files->first), path_to_python(files->second));
  };
  // `pair` is captured by value because the bound functions outlive this initialiser and its
  // locals. The kernels below capture `arr` and `axes_of` by value for the same reason.
  probes.def("mxnet_files", [pair](py::handle p) { return pair(driver::mxnet_files(path_from_python(p))); });
  probes.def("caffe_files", [pair](py::handle p) { return pair(driver::caffe_files(path_from_python(p))); });

  // Private: the tensor kernels, for the tests that pin them against numpy.
  py::module_ k = m.def_submodule("_kernels", "Tensor kernels of the core (for tests).");
  // Going through asarray lets the tests pass nested lists and scalars as well as arrays.
  auto arr = [](py::handle h) { return tensor_from_numpy(py::module_::import("numpy").attr("asarray")(h)); };
  k.def("cast", [arr](py::handle a, py::handle dt) { return tensor_to_numpy(kernels::cast(arr(a), dtype_from_python(dt))); });
  k.def("reshape", [arr](py::handle a, const Shape& s) { return tensor_to_numpy(kernels::reshape(arr(a), s)); });
  k.def("transpose", [arr](py::handle a, const std::vector<int64_t>& p) { return tensor_to_numpy(kernels::transpose(arr(a), p)); },
        py::arg("a"), py::arg("perm") = std::vector<int64_t>{});
  k.def("broadcast_shapes", [](const Shape& a, const Shape& b) { return kernels::broadcast_shapes(a, b); });
  using Binary = Tensor (*)(const Tensor&, const Tensor&);
  // The Binary type gives every entry one signature, so a single loop binds them all and a new
  // kernel of this shape needs only a line here.
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, Binary>>{
           {"add", kernels::add}, {"sub", kernels::sub}, {"mul", kernels::mul},
           {"divide", kernels::divide}, {"floor_divide", kernels::floor_divide},
           {"equal", kernels::equal}, {"not_equal", kernels::not_equal}, {"less", kernels::less},
           {"less_equal", kernels::less_equal}, {"greater", kernels::greater},
           {"greater_equal", kernels::greater_equal}}) {
    // `fn = fn` makes a real copy, since C++17 does not allow a structured binding to be captured
    // by its name alone.
    k.def(name, [arr, fn = fn](py::handle a, py::handle b) { return tensor_to_numpy(fn(arr(a), arr(b))); });
  }
  // Brings the forms of numpy's axis argument to one type: None gives no value, which stays
  // distinct from an empty list; 1 gives {1}; (0, 2) gives {0, 2}.
  auto axes_of = [](py::handle axis) -> std::optional<std::vector<int64_t>> {
    if (axis.is_none()) return std::nullopt;
    if (PyLong_Check(axis.ptr())) return std::vector<int64_t>{int_from_python(axis, "axis")};
    return ints_from_python(axis, "axis");
  };
  k.def("reduce_min", [arr, axes_of](py::handle a, py::handle axis, bool keepdims) {
    return tensor_to_numpy(kernels::reduce_min(arr(a), axes_of(axis), keepdims));
  }, py::arg("a"), py::arg("axis") = py::none(), py::arg("keepdims") = false);
  k.def("reduce_max", [arr, axes_of](py::handle a, py::handle axis, bool keepdims) {
    return tensor_to_numpy(kernels::reduce_max(arr(a), axes_of(axis), keepdims));
  }, py::arg("a"), py::arg("axis") = py::none(), py::arg("keepdims") = false);
  k.def("round", [arr](py::handle a) { return tensor_to_numpy(kernels::round_half_even(arr(a))); });

  // Private: what the core holds, read without going through the Python views (for tests).
  py::module_ t = m.def_submodule("_testing", "Read-backs of core state (for tests).");
  // Reads the stored Value directly, without to_python, so a test can see what the core holds
  // before any conversion.
  t.def("node_value_repr", [](py::handle g, const std::string& node, const std::string& key) {
    return value_repr(graph_from_python(g)->node(node).at(key));
  });
  t.def("tensor_info", [](py::handle d, const std::string& key) {
    // The local keeps the dictionary alive while `x` refers into it.
    auto dict = tensor_dict_from_python(d);
    const Tensor& x = dict->at(key);
    py::object values = py::none();
    // Values are given as doubles, which cannot hold complex numbers; for those, and for dtypes
    // without data, the last item stays None.
    if (!is_complex(x.dtype()) && has_data(x.dtype())) values = py::cast(x.to_doubles());
    // The address goes out as a plain integer, for comparing whether two tensors share a buffer.
    // It keeps nothing alive, so it says nothing once the tensor is gone.
    return py::make_tuple(std::string(dtype_name(x.dtype())), x.shape(),
                          reinterpret_cast<std::uintptr_t>(x.raw()), x.writable(), values);
  });
  t.def("validate_graph", [](py::handle g, py::handle outputs) {
    return validate_graph(*graph_from_python(g), strings_from_python(outputs));
  }, py::arg("graph"), py::arg("outputs"),
     "The broken graph invariants (operands, edges, outputs, constant values), one line each.");
}
