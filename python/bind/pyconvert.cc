/*
 * Converts values between Python and the core in both directions and turns core exceptions into
 * Python ones. Node attributes pass through from_python and to_python, which the mapping and graph
 * converters call for each entry. Tensors cross without a copy where the memory layout allows it,
 * and whichever side borrows the memory keeps its owner alive. Graphs and tensor dictionaries that
 * came from the core are unwrapped and shared, while ones built by the caller are copied entry by
 * entry. The conversions use the Python API and so need the GIL; the deleter that releases a
 * borrowed Python object takes it for itself.
 */
#include "pyconvert.h"

#include <pybind11/stl.h>

#include <filesystem>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/quantisation.h"
#include "oxa/import/left_out.h"

namespace oxa::pyb {

// A missing file or an empty path counts as size 0, so a log that does not exist yet can be
// measured before the import.
std::uintmax_t log_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Prints when the log has grown since before was measured: from 0 to 240 bytes gives the line,
// from 240 to 240 does not. An empty path prints nothing.
void point_at_log(const std::string& path, std::uintmax_t before) {
  if (!path.empty() && log_size(path) > before)
    print_line("WARNING: Unsupported operations are described in the log " + path);
}

// Takes an active recording as the sign that the driver is running the import.
bool run_by_driver() { return importer::recording() != nullptr; }

void import_core() { py::module_::import("lumeta_oxa._core"); }

py::str text_to_python(std::string_view s) {
  // A byte that is not UTF-8 is written as an escape, so 0xff becomes the four characters \xff. An
  // error message with such bytes can then still be shown instead of failing with a second error.
  PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "backslashreplace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

namespace {

// Raises `type`(*args) with the error's notes.
void raise_with(PyObject* type, py::tuple args, const oxa::Error& e) {
  // The exception is created first because add_note is a method of the instance. PyErr_SetObject
  // then leaves it as the pending Python error.
  py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
  for (const auto& note : e.notes()) exc.attr("add_note")(text_to_python(note));
  PyErr_SetObject(type, exc.ptr());
}

// The Python arguments of a core exception: its message, or the forms errors.h describes.
py::tuple args_of(const oxa::Error& e) {
  // An integer argument is passed on as a Python int, so that the exception's args hold the number
  // itself and not its text.
  if (auto key = e.int_argument()) return py::make_tuple(py::int_(*key));
  if (auto dtype = e.dtype_argument()) {
    py::object dt = text_to_python(*dtype);
    try {
      // Turns a name such as float32 into the numpy dtype object, so that callers can compare it
      // with one. The inner e hides the core error just inside the handler; the line after it uses
      // the core error again.
      dt = py::module_::import("numpy").attr("dtype")(dt);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // a name numpy does not know stays a name
    }
    return py::make_tuple(text_to_python(e.text()), dt);
  }
  return py::make_tuple(text_to_python(e.what()));
}

}  // namespace

// Leaves the matching Python error pending and returns normally; a null p does nothing. An
// exception that none of the handlers names leaves this function as a C++ exception. The special
// cases must stay ahead of the oxa::Error handler, which would otherwise take those that derive
// from it.
void raise_python(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const oxa::Interrupted& e) {
    // The exception a signal handler raised (PyInterrupts), as it was raised.
    if (auto* raised = static_cast<py::error_already_set*>(e.cause.get())) raised->restore();
    else PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const oxa::ShapePropagationError& e) {
    py::object type = py::module_::import("lumeta_oxa.errors").attr("ShapePropagationError");
    // With a reason, the new exception gets an AssertionError as its context, so the traceback
    // shows the failed check first.
    if (!e.reason().empty()) {
      // The failed check travels as the AssertionError that was being handled.
      py::object exc = type(graph_to_python(e.graph()), e.node_name());
      for (const auto& note : e.notes()) exc.attr("add_note")(text_to_python(note));
      py::object check = py::reinterpret_borrow<py::object>(PyExc_AssertionError)(text_to_python(e.reason()));
      // PyException_SetContext takes over the reference, hence release(): without it the context
      // would be released twice.
      PyException_SetContext(exc.ptr(), check.release().ptr());
      PyErr_SetObject(type.ptr(), exc.ptr());
      return;
    }
    raise_with(type.ptr(), py::make_tuple(graph_to_python(e.graph()), e.node_name()), e);
  } catch (const oxa::SystemExit& e) {
    raise_with(PyExc_SystemExit, py::make_tuple(e.code()), e);
  } catch (const oxa::Error& e) {
    // The tests run from top to bottom and the first match wins; a kind that matches none is
    // raised as RuntimeError. A class derived from one in this list must be tested before its base
    // to get a type of its own.
    PyObject* type = PyExc_RuntimeError;
    if (dynamic_cast<const oxa::KeyError*>(&e)) type = PyExc_KeyError;
    else if (dynamic_cast<const oxa::ValueError*>(&e)) type = PyExc_ValueError;
    else if (dynamic_cast<const oxa::IndexError*>(&e)) type = PyExc_IndexError;
    else if (dynamic_cast<const oxa::TypeError*>(&e)) type = PyExc_TypeError;
    else if (dynamic_cast<const oxa::FileNotFoundError*>(&e)) type = PyExc_FileNotFoundError;
    else if (dynamic_cast<const oxa::IsADirectoryError*>(&e)) type = PyExc_IsADirectoryError;
    else if (dynamic_cast<const oxa::ImportError*>(&e)) type = PyExc_ImportError;
    else if (dynamic_cast<const oxa::AssertionError*>(&e)) type = PyExc_AssertionError;
    else if (dynamic_cast<const oxa::NotImplementedError*>(&e)) type = PyExc_NotImplementedError;
    else if (dynamic_cast<const oxa::AttributeError*>(&e)) type = PyExc_AttributeError;
    raise_with(type, args_of(e), e);
  }
}

// Accepts whatever has __index__, which includes numpy integers and also bool, and refuses floats,
// even 3.0. Callers that do not want bool test for it first. what names the value in the error
// message.
int64_t int_from_python(py::handle h, std::string_view what) {
  if (!PyIndex_Check(h.ptr()))
    throw oxa::TypeError(std::string(what) + " must be an integer, not " +
                         std::string(py::str(py::type::handle_of(h).attr("__name__"))));
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  // Reports a value outside 64 bits through overflow without setting a Python error: 2**63 gives
  // overflow 1 and ends as the ValueError below.
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow != 0)
    throw oxa::ValueError(std::string(what) + " " + std::string(py::str(i)) + " out of range");
  // -1 is both a valid value and the failure mark, so the pending error has to be checked as well.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::string path_from_python(py::handle path) {
  // os.fsencode takes str, bytes and os.PathLike and raises TypeError for other types. The result
  // is raw file system bytes and need not be UTF-8.
  std::string out = py::bytes(py::module_::import("os").attr("fsencode")(path));
  // C file functions stop at a null byte, so "a\0b" would open the file "a".
  if (out.find('\0') != std::string::npos) throw oxa::ValueError("embedded null byte");
  return out;
}

// The reverse of path_from_python. It uses the file system encoding and not strict UTF-8, so a
// file name with unusual bytes survives the way there and back.
py::object path_to_python(const std::string& path) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

bool is_path(py::handle h) {
  // A str subclass does not count unless its type defines __fspath__, and neither do bytes, which
  // importers may take as the model itself. The test is on the type, as in Python's own path
  // protocol.
  return PyUnicode_CheckExact(h.ptr()) || py::hasattr(py::type::handle_of(h), "__fspath__");
}

py::dtype dtype_to_numpy(DType t) {
  switch (t) {
    // Strings and objects need a case of their own, since numpy is not given the core's names for
    // them. The other types use their core name as the numpy name.
    case DType::String: return py::dtype("U1");
    case DType::Object: return py::dtype("O");
    default: return py::dtype(std::string(dtype_name(t)));
  }
}

DType dtype_from_python(py::handle h) {
  py::object np = py::module_::import("numpy");
  // numpy interprets the argument, so "float32", np.float32 and a dtype object give the same
  // result. A value that is no type raises numpy's own TypeError, which arrives here as
  // error_already_set.
  py::object dt = np.attr("dtype")(h);
  std::string kind = py::str(dt.attr("kind"));
  // Compared by kind because the name of a numpy text type contains its width: dtype U7 is called
  // str224, from 7 characters of 32 bits.
  if (kind == "U" || kind == "S") return DType::String;
  if (kind == "O") return DType::Object;
  std::string name = py::str(dt.attr("name"));
  if (auto t = dtype_from_name(name)) return *t;
  throw TypeError("data type " + name + " is not supported");
}

DType input_dtype_from_python(py::handle h) {
  // The ONNX importer reads this after the whole model was read: the handlers of signals that
  // arrived meanwhile (Ctrl-C, a timer) run here first, and what they raise goes to the caller.
  // Only a refusal of a value that is no type (TypeError) means float32.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // A refusal comes in two forms: numpy's TypeError as error_already_set, and the core's TypeError
  // for a dtype that numpy knows and the core does not. Both lead to float32; other Python errors
  // go on to the caller.
  try {
    return dtype_from_python(h);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  } catch (const TypeError&) {
  }
  return DType::Float32;
}

py::array tensor_to_numpy(const Tensor& t) {
  py::dtype dt = dtype_to_numpy(t.dtype());
  std::vector<py::ssize_t> shape(t.shape().begin(), t.shape().end());
  // A type without data has no memory to share, so the result is a new array with the right shape
  // and dtype.
  if (!has_data(t.dtype())) {
    py::object np = py::module_::import("numpy");
    return np.attr("empty")(py::tuple(py::cast(shape)), dt);
  }
  // The capsule keeps the tensor's owner alive for as long as the array lives.
  auto* keep = new std::shared_ptr<const void>(t.owner());
  py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  // With a base object given, the array refers to the tensor's memory directly; without one
  // pybind11 would copy it. Empty strides mean C order.
  py::array arr(dt, shape, {}, t.raw(), base);
  // pybind11 makes such an array writable, so the tensor's read-only state has to be set on it
  // explicitly.
  if (!t.writable()) arr.attr("flags").attr("writeable") = false;
  return arr;
}

namespace {

// Keeps a Python object alive from C++; releases it under the GIL.
std::shared_ptr<const void> hold(py::object obj) {
  // The reference moves into the shared_ptr, whose last copy may be dropped on a thread that does
  // not hold the GIL, so the deleter acquires it.
  auto* raw = obj.release().ptr();
  return std::shared_ptr<const void>(raw, [](const void* p) {
    // After the interpreter has shut down there is no object left to release, and taking the GIL
    // would fail.
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
}

bool is_numpy_array(py::handle h) {
  return py::isinstance<py::array>(h);
}

bool is_dtype_like(py::handle h) {
  py::object np = py::module_::import("numpy");
  // Accepts a dtype object or a numpy scalar class such as np.float32. Python's own int and float
  // classes do not count.
  if (py::isinstance(h, np.attr("dtype"))) return true;
  if (PyType_Check(h.ptr()))
    return PyObject_IsSubclass(h.ptr(), np.attr("generic").ptr()) == 1;
  return false;
}

}  // namespace

Tensor tensor_from_numpy(py::handle obj) {
  py::object np = py::module_::import("numpy");
  // The cast is unchecked, so h must already be a numpy array; callers with other input go through
  // np.asarray first.
  py::array arr = py::reinterpret_borrow<py::array>(obj);
  DType t = dtype_from_python(arr.attr("dtype"));
  Shape shape(arr.shape(), arr.shape() + arr.ndim());
  // For string and object types just the dtype and shape are taken over, not the elements.
  if (!has_data(t)) return Tensor(t, shape);
  int flags = arr.flags();
  bool contiguous = flags & py::array::c_style;
  bool aligned = flags & 0x0100;  // NPY_ARRAY_ALIGNED
  bool native = py::bool_(arr.attr("dtype").attr("isnative"));
  bool writable = flags & 0x0400;  // NPY_ARRAY_WRITEABLE
  if (!(contiguous && aligned && native)) {
    // ascontiguousarray would hand back an unaligned array unchanged: force a fresh C-order copy.
    arr = np.attr("array")(arr, py::arg("dtype") = arr.attr("dtype").attr("newbyteorder")("="),
                           py::arg("order") = "C", py::arg("copy") = true);
    // The copy belongs to the tensor alone, so it is writable even if the source array was
    // read-only.
    writable = true;
  }
  const void* data = arr.data();
  std::size_t nbytes = static_cast<std::size_t>(arr.nbytes());
  // Without the copy above, the tensor and the caller's array share memory, and a change on one
  // side is seen on the other. hold keeps the array, and with it the memory, alive.
  return Tensor::view(t, std::move(shape), hold(arr), data, nbytes, writable);
}

// Chooses the conversion by the type held in the variant. Sequences come back as lists, so a tuple
// given to from_python does not return as a tuple.
py::object to_python(const Value& v) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, Tensor>) {
          return tensor_to_numpy(x);
        } else if constexpr (std::is_same_v<T, DType>) {
          return dtype_to_numpy(x);
        } else if constexpr (std::is_same_v<T, IntPairList>) {
          py::list l;
          for (const auto& p : x) l.append(py::make_tuple(p.first, p.second));
          return l;
        } else {
          return py::cast(x);
        }
      },
      v);
}

namespace {

enum class ItemKind { Int, Float, Str, Pair, Other };

ItemKind item_kind(py::handle h) {
  py::object np = py::module_::import("numpy");
  // Booleans count as integers inside a list, so [True, 2] becomes the integer list [1, 2].
  if (PyBool_Check(h.ptr()) || py::isinstance(h, np.attr("bool_"))) return ItemKind::Int;
  if (PyLong_Check(h.ptr()) || py::isinstance(h, np.attr("integer"))) return ItemKind::Int;
  if (PyFloat_Check(h.ptr()) || py::isinstance(h, np.attr("floating"))) return ItemKind::Float;
  if (PyUnicode_Check(h.ptr())) return ItemKind::Str;
  // A pair is a list or tuple of exactly two integers: (1, 2) qualifies, while (1, 2, 3) and (1,
  // 2.5) are Other.
  if ((PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) && py::len(h) == 2) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(h);
    if (item_kind(s[0]) == ItemKind::Int && item_kind(s[1]) == ItemKind::Int) return ItemKind::Pair;
  }
  return ItemKind::Other;
}

// An item that item_kind counts as an integer (numpy's bool has no __index__).
int64_t to_int64(py::handle h) {
  if (py::isinstance(h, py::module_::import("numpy").attr("bool_"))) return PyObject_IsTrue(h.ptr());
  return int_from_python(h, "integer");
}

}  // namespace

// Turns a Python attribute value into the core's variant. The tests go from the more specific type
// to the more general, so their order matters, and a value that fits none raises TypeError instead
// of being stored in some other form.
Value from_python(py::handle h) {
  if (h.is_none()) return None{};
  py::object np = py::module_::import("numpy");
  // Before the integer test, because Python's bool is a subclass of int and would otherwise lose
  // its type.
  if (PyBool_Check(h.ptr()) || py::isinstance(h, np.attr("bool_"))) return bool(py::bool_(py::reinterpret_borrow<py::object>(h)));
  if (PyLong_Check(h.ptr()) || py::isinstance(h, np.attr("integer"))) return to_int64(h);
  if (PyFloat_Check(h.ptr()) || py::isinstance(h, np.attr("floating")))
    return double(py::float_(py::reinterpret_borrow<py::object>(h)));
  if (PyUnicode_Check(h.ptr())) return std::string(py::str(h));
  if (PyBytes_Check(h.ptr())) {
    // Held as text: refuse bytes that would not read back.
    std::string s = py::bytes(py::reinterpret_borrow<py::object>(h));
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "strict"));
    if (!text) {
      // The decoding error is cleared because a C++ exception replaces it; a Python error left
      // pending would disturb later API calls.
      PyErr_Clear();
      throw ValueError("a node attribute cannot hold bytes that are not UTF-8 text");
    }
    return s;
  }
  if (is_numpy_array(h)) return tensor_from_numpy(h);
  if (is_dtype_like(h)) return dtype_from_python(h);
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
    // An empty list has no item to tell its type, so it is held as an empty integer list and reads
    // back as [].
    if (py::len(seq) == 0) return IntList{};
    bool all_int = true, all_num = true, all_str = true, all_pair = true;
    for (auto item : seq) {
      ItemKind k = item_kind(item);
      all_int &= k == ItemKind::Int;
      all_num &= k == ItemKind::Int || k == ItemKind::Float;
      all_str &= k == ItemKind::Str;
      all_pair &= k == ItemKind::Pair;
    }
    // Integers are tested before numbers in general: [1, 2] stays integer, [1, 2.5] becomes the
    // floats 1.0 and 2.5, and [1, "a"] is refused. A flat [1, 2] is a list of integers, while [[1,
    // 2], [3, 4]] is a list of pairs.
    if (all_int) {
      IntList out;
      for (auto item : seq) out.push_back(to_int64(item));
      return out;
    }
    if (all_num) {
      FloatList out;
      for (auto item : seq) out.push_back(py::float_(py::reinterpret_borrow<py::object>(item)));
      return out;
    }
    if (all_str) {
      StrList out;
      for (auto item : seq) out.push_back(py::str(item));
      return out;
    }
    if (all_pair) {
      IntPairList out;
      for (auto item : seq) {
        py::sequence p = py::reinterpret_borrow<py::sequence>(item);
        out.emplace_back(to_int64(p[0]), to_int64(p[1]));
      }
      return out;
    }
    throw TypeError("a node attribute cannot hold the list " + std::string(py::repr(h)));
  }
  if (py::isinstance(h, np.attr("generic")))  // other numpy scalars: keep as a 0-d array
    return tensor_from_numpy(np.attr("asarray")(h));
  throw TypeError("a node attribute cannot hold a value of type " +
                  std::string(py::str(py::type::handle_of(h).attr("__name__"))));
}

// Quantisation keys go through functions of their own. Writing and erasing both decide by
// is_quant_key, so code that changes attributes should use these two functions and not NodeData
// directly.
void set_attribute(NodeData& d, const std::string& key, Value v) {
  if (is_quant_key(key)) set_quant_key(d, key, std::move(v));
  else d.set(key, std::move(v));
}

bool erase_attribute(NodeData& d, const std::string& key) {
  return is_quant_key(key) ? erase_quant_key(d, key) : d.erase(key);
}

// None gives empty data. Keys are turned into text, so the key 1 is stored as "1".
NodeData nodedata_from_python(py::handle mapping) {
  NodeData out;
  if (mapping.is_none()) return out;
  py::object items = mapping.attr("items")();
  for (auto kv : items) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    set_attribute(out, std::string(py::str(t[0])), from_python(t[1]));
  }
  return out;
}

py::dict nodedata_to_python(const NodeData& data) {
  py::dict d;
  for (const auto& [k, v] : data) d[py::str(k)] = to_python(v);
  return d;
}

std::shared_ptr<Graph> graph_from_python(py::handle obj) {
  // A graph from the core is shared and not copied, so changes made through the result show in the
  // caller's graph.
  if (py::isinstance<PyGraph>(obj)) return obj.cast<PyGraph&>().graph;
  // A networkx graph built by the caller.
  if (py::hasattr(obj, "nodes") && py::hasattr(obj, "edges")) {
    auto g = std::make_shared<Graph>();
    // Nodes go in before edges, with their attributes, so the edge loop joins nodes that already
    // exist. Names are turned into text on both sides, which keeps node 3 and its edges together
    // as "3".
    for (auto item : obj.attr("nodes")(py::arg("data") = true)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(item);
      g->add_node(py::str(t[0]), nodedata_from_python(t[1]));
    }
    for (auto item : obj.attr("edges")()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(item);
      g->add_edge(std::string(py::str(t[0])), std::string(py::str(t[1])));
    }
    return g;
  }
  throw TypeError("expected a graph, got " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
}

// Wraps the pointer without copying, so graph_from_python on the result gives back the same Graph.
py::object graph_to_python(std::shared_ptr<Graph> g) { return py::cast(PyGraph{std::move(g)}); }

std::shared_ptr<TensorDict> tensor_dict_from_python(py::handle obj) {
  if (py::isinstance<PyTensorDict>(obj)) return obj.cast<PyTensorDict&>().dict;
  auto d = std::make_shared<TensorDict>();
  if (obj.is_none()) return d;
  for (auto kv : obj.attr("items")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    py::object np = py::module_::import("numpy");
    // asarray accepts lists and plain numbers and returns an existing array as it is, so such an
    // array's memory may be shared with the tensor.
    d->set(py::str(t[0]), tensor_from_numpy(np.attr("asarray")(t[1])));
  }
  return d;
}

py::object tensor_dict_to_python(std::shared_ptr<TensorDict> d) {
  return py::cast(PyTensorDict{std::move(d)});
}

py::list strings_to_python(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(py::str(s));
  return out;
}

std::vector<int64_t> ints_from_python(py::handle seq, std::string_view what) {
  std::vector<int64_t> out;
  for (auto item : py::reinterpret_borrow<py::iterable>(seq)) {
    // int_from_python would accept a bool as 0 or 1, so it is refused here before the call.
    if (PyBool_Check(item.ptr())) throw oxa::TypeError(std::string(what) + " must be an integer, not bool");
    out.push_back(int_from_python(item, what));
  }
  return out;
}

std::vector<std::string> strings_from_python(py::handle seq) {
  std::vector<std::string> out;
  if (seq.is_none()) return out;
  // Items are converted with str() and not checked, so a non-string name is stored as its text.
  for (auto item : seq) out.push_back(py::str(item));
  return out;
}

// The result holds either no lists or exactly two. None and an empty sequence give none, a single
// list raises IndexError, and entries after the second are not read.
std::vector<std::vector<std::string>> subgraph_names_from_python(py::handle names) {
  std::vector<std::vector<std::string>> out;
  if (names.is_none()) return out;
  py::sequence seq = py::reinterpret_borrow<py::sequence>(names);
  if (py::len(seq) == 0) return out;
  if (py::len(seq) < 2) throw IndexError("list index out of range");
  out.push_back(strings_from_python(seq[0]));
  out.push_back(strings_from_python(seq[1]));
  return out;
}

}  // namespace oxa::pyb
