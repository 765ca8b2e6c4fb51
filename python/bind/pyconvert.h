// The boundary between Python and the core: conversions of values, tensors and dtypes, the
// Python-side holders of the graph and tensor_dict, and the console/logger adapters. Included
// only by binding sources (it pulls in pybind11).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "oxa/core/graph.h"
#include "oxa/import/io_names.h"

namespace oxa::pyb {

namespace py = pybind11;

// Python views of core objects. Registered by lumeta_oxa._core as NxGraph and TensorDict; every
// extension module imports _core first (import_core) so the types are known.
struct PyGraph {
  std::shared_ptr<Graph> graph;
};
struct PyTensorDict {
  std::shared_ptr<TensorDict> dict;
};

// Imports lumeta_oxa._core (registers the shared types, exceptions and the console).
void import_core();

// The log of unsupported operations of the NNEF and MMdnn importers (utils.setup_logger, made when
// its first record comes): its size (0 while it is not there), and the line that says where it is,
// printed when it has grown past `before`. An importer run by the driver leaves that line to the
// driver (run_by_driver), which prints it once the conversion is sure to go on and removes a log
// the failed conversion made: the error names every operation left out.
std::uintmax_t log_size(const std::string& path);
void point_at_log(const std::string& path, std::uintmax_t before);
// Whether the import running now is the driver's (it records what the import leaves out).
bool run_by_driver();

// The exception translator of every module (registered once, by lumeta_oxa._core): raises the
// Python form of a core exception (oxa::ValueError -> ValueError, …) with its arguments and its
// notes. Exceptions it does not know are left to pybind11.
void raise_python(std::exception_ptr p);

// A Python integer (anything with __index__, not a bool) as int64_t. `what` names the value in
// the errors: TypeError for another type, ValueError "<what> <value> out of range" beyond int64.
int64_t int_from_python(py::handle h, std::string_view what);

// File system paths: the one way every binding takes a path. A str, bytes or os.PathLike path
// crosses into the core as the bytes the file system sees (os.fsencode), so any name the host can
// hold survives (a str that is not valid UTF-8 carries it as os.fsdecode made it), and comes back
// through os.fsdecode. path_from_python refuses a path holding a NUL byte (ValueError "embedded
// null byte"), which the file system would read as a shorter name, and any other object
// (TypeError).
std::string path_from_python(py::handle path);
py::object path_to_python(const std::string& path);
// Whether `h` is given as a path where an entry also takes the model's bytes: exactly a str, or
// an os.PathLike (bytes are the model itself there).
bool is_path(py::handle h);

// A core message as Python text. Messages are UTF-8, except for the paths in them, which are the
// file system's bytes (path_from_python): a byte that is no UTF-8 shows as \xNN.
py::str text_to_python(std::string_view text);

// Value <-> Python. from_python raises TypeError for objects no attribute can hold.
py::object to_python(const Value& v);
Value from_python(py::handle h);

// numpy dtype <-> DType; dtype_from_python accepts np.dtype objects, numpy scalar types
// (np.float32) and dtype names.
py::dtype dtype_to_numpy(DType t);
DType dtype_from_python(py::handle h);
// The element type a model's inputs are given (model_input_type): dtype_from_python, and float32
// for a value that names no type it knows (a TypeError); any other Python error, a pending
// signal's included, goes to the caller.
DType input_dtype_from_python(py::handle h);

// A numpy array over the tensor's bytes (no copy); read-only when the tensor is.
py::array tensor_to_numpy(const Tensor& t);
// A tensor over the array's bytes when it is C-contiguous, aligned and native-endian (the array
// is kept alive by the tensor); otherwise over a contiguous copy.
Tensor tensor_from_numpy(py::handle obj);

// A key of a node's map written from Python (a plug-in's nodes[name][key]): a key of the node's
// quantisation through its writers (set_quant_key, erase_quant_key of core/quantisation.h), any
// other as NodeData writes it. erase_attribute returns whether the key was there.
void set_attribute(NodeData& d, const std::string& key, Value v);
bool erase_attribute(NodeData& d, const std::string& key);
NodeData nodedata_from_python(py::handle mapping);
py::dict nodedata_to_python(const NodeData& data);

// The graph held by a Python object: an NxGraph, or (for callers that built one themselves) a
// networkx DiGraph, which is converted into a new graph.
std::shared_ptr<Graph> graph_from_python(py::handle obj);
py::object graph_to_python(std::shared_ptr<Graph> g);
// The help of every importer's run(), which returns what graph_to_python gives and the names.
inline constexpr const char* kImporterRunDoc =
    "Imports the model: returns (graph, input names, output names), the intermediate graph as an NxGraph "
    "and its ordered input and output node names.";

// tensor_dict held by a Python object: a TensorDict view, or a plain dict of arrays (converted
// into a new TensorDict that shares the arrays' memory).
std::shared_ptr<TensorDict> tensor_dict_from_python(py::handle obj);
py::object tensor_dict_to_python(std::shared_ptr<TensorDict> d);

// Lists of strings.
std::vector<std::string> strings_from_python(py::handle seq);
py::list strings_to_python(const std::vector<std::string>& v);

// input_names, output_names, trim_input_names and trim_output_names (importer::IoNames) as
// attributes of a binding class whose objects hold the importer at `lift`: lists of str, which a
// caller may set.
template <class Py, class Lift>
void def_io_names(py::class_<Py, std::shared_ptr<Py>>& cls, std::shared_ptr<Lift> Py::*lift) {
  using Get = const StrList& (importer::IoNames::*)() const;
  using Set = void (importer::IoNames::*)(StrList);
  auto property = [&](const char* name, Get get, Set set) {
    cls.def_property(
        name, [lift, get](Py& s) { return strings_to_python(((*(s.*lift)).*get)()); },
        [lift, set](Py& s, py::handle v) { ((*(s.*lift)).*set)(strings_from_python(v)); });
  };
  property("input_names", &importer::IoNames::input_names, &importer::IoNames::set_input_names);
  property("output_names", &importer::IoNames::output_names, &importer::IoNames::set_output_names);
  property("trim_input_names", &importer::IoNames::trim_input_names, &importer::IoNames::set_trim_input_names);
  property("trim_output_names", &importer::IoNames::trim_output_names, &importer::IoNames::set_trim_output_names);
}

// An importer's `subgraph_names`: None or an empty sequence for no cut, otherwise the input names
// and the output names as its first two entries (one entry alone is an IndexError).
std::vector<std::vector<std::string>> subgraph_names_from_python(py::handle names);

// A sequence of Python integers (shape entries and the like) as int64_t; a bool or any other
// type is a TypeError "<what> must be an integer …".
std::vector<int64_t> ints_from_python(py::handle seq, std::string_view what);

}  // namespace oxa::pyb
