// lumeta_oxa.optimizer: the converter driver LumetaOptimizer and convert_format.
//
// LumetaOptimizer is a plain Python class whose methods are implemented here; its state lives in
// ordinary instance attributes (dz_nx_graph, tensor_dict, orig_inputs, orig_outputs, the options
// …) that the exporter and callers read. The conversion sequence is the core's (run_conversion in
// src/oxa/driver/driver.h), run here over the object's own methods (clean_filename, get_importer,
// the importer's run, populate_tensors) so that callers can replace any of them; the rules that
// need no Python (input classification, archive clean-up, the pipeline table and its gating, the
// hand-over of constants, convert_format) are the core's too. The routes through outside
// frameworks (TensorFlow, MMdnn and the frameworks it converts from) are the Python module
// lumeta_oxa._routes, whose functions become methods of the class. Importer modules are imported
// only when their kind of input is chosen.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/driver.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/notes.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"
#include "oxa/import/unimported.h"
#include "oxa/passes/passes.h"
#include "oxa/rewrite/rewriter.h"
#include "pyconvert.h"
#include "pyoptions.h"

namespace py = pybind11;
using namespace oxa;
using namespace oxa::pyb;
namespace drv = oxa::driver;

namespace {

// The optimizer module itself (alive for the whole process); its `utils` attribute is the
// package module utils, looked up at each use so that callers can replace it.
py::handle g_module;

py::object utils() { return g_module.attr("utils"); }

// The routes through outside frameworks (an ordinary module of the package).
py::object routes() { return py::module_::import("lumeta_oxa._routes"); }

// Each driver object's budget for computed values (core/budget.h), beside the object rather
// than among its attributes: the importer's when it keeps one, else one sized from the values
// the passes find (made by the first pass).
py::object budgets() { return g_module.attr("_value_budgets"); }

// Keeps `budget` (None: forgets it) for the driver object; an object that cannot be a key (a
// subclass that is not hashable) keeps none, and each pass then sizes its own.
void hold_budget(py::handle self, py::handle budget) {
  try {
    if (budget.is_none()) budgets().attr("pop")(self, py::none());
    else budgets()[self] = budget;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
}

std::shared_ptr<ValueBudget> budget_of(py::handle self, const TensorDict& values) {
  py::object held = py::none();
  try {
    held = budgets().attr("get")(self);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  if (py::isinstance<ValueBudget>(held)) return held.cast<std::shared_ptr<ValueBudget>>();
  auto made = ValueBudget::for_values(values);
  hold_budget(self, py::cast(made));
  return made;
}

bool is_exact_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }
bool is_exact_bytes(py::handle h) { return PyBytes_CheckExact(h.ptr()); }

bool matches(py::error_already_set& e, PyObject* type) { return e.matches(type); }

// `from <module> import <name>`: ImportError when the module or the name is missing. A module
// imported before is taken from sys.modules, as an import statement would.
py::object import_from(const char* module, const char* name) {
  py::object m = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module).ptr()));
  if (!m) {
    if (PyErr_Occurred()) throw py::error_already_set();
    m = py::module_::import(module);
  }
  if (!py::hasattr(m, name))
    throw oxa::ImportError(std::string("cannot import name '") + name + "' from '" + module + "'");
  return m.attr(name);
}

// Python's unpacking of a result into exactly n items.
std::vector<py::object> unpack(py::handle result, std::size_t n) {
  py::iterator it;
  try {
    it = py::iter(result);
  } catch (py::error_already_set& e) {
    if (!matches(e, PyExc_TypeError)) throw;
    throw oxa::TypeError("cannot unpack non-iterable " +
                         std::string(py::str(py::type::handle_of(result).attr("__name__"))) + " object");
  }
  std::vector<py::object> out;
  for (; it != py::iterator::sentinel(); ++it) {
    if (out.size() == n) throw oxa::ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    out.push_back(py::reinterpret_borrow<py::object>(*it));
  }
  if (out.size() < n)
    throw oxa::ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(out.size()) + ")");
  return out;
}

// ---- the option table ----------------------------------------------------------------------------

// The constructor's value of each option of the table, in the table's order.
class GivenOptions {
 public:
  explicit GivenOptions(py::tuple values) : values_(std::move(values)) {}
  py::object operator[](std::string_view name) const {
    const int i = drv::option_index(name);
    if (i < 0) throw std::logic_error("no driver option " + std::string(name));
    return values_[static_cast<std::size_t>(i)];
  }

 private:
  py::tuple values_;
};

// The table's checks on the constructor's values, before anything runs; the values as the
// conversion reads them (a numpy type given by its name becomes that type).
py::tuple check_given(py::tuple values) {
  const auto rows = drv::driver_options();
  py::list checked;
  for (std::size_t i = 0; i < rows.size(); ++i) checked.append(check_option(rows[i], values[i]));
  return py::tuple(checked);
}

// The options the core reads for `use` (OptionUse bits), from the driver object's attributes as
// they hold them now. An absent or None text takes its default; truth is Python's.
drv::DriverOptions options_from_attributes(py::handle self, unsigned use) {
  drv::DriverOptions o;
  for (const auto& row : drv::driver_options()) {
    if (!(row.use & use)) continue;
    py::object v = py::getattr(self, std::string(row.name).c_str(), py::none());
    using D = drv::DriverOptions;
    if (auto m = std::get_if<std::string D::*>(&row.member)) {
      if (!v.is_none()) o.*(*m) = py::str(v);
    } else if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) {
      o.*(*m) = py::bool_(v) ? std::optional<std::string>(py::str(v)) : std::nullopt;
    } else if (auto m = std::get_if<bool D::*>(&row.member)) {
      o.*(*m) = py::bool_(v);
    } else if (auto m = std::get_if<int64_t D::*>(&row.member)) {
      if (!v.is_none()) o.*(*m) = int_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) {
      if (!v.is_none()) o.*(*m) = strings_from_python(v);
    } else if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) {
      if (!v.is_none()) o.*(*m) = ints_from_python(v, row.name);
    } else if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) {
      (o.*(*m)).clear();
      if (!v.is_none())
        for (auto names : v) (o.*(*m)).push_back(strings_from_python(names));
    }
  }
  return o;
}

// ---- importer selection ------------------------------------------------------------------------

// The package's own SavedModel probe (utils.saved_model_exists), which asks the core's.
py::handle g_saved_model_probe;

class UtilsProbes : public drv::ModelProbes {
 public:
  explicit UtilsProbes(py::handle path) : path_(path) {}
  bool saved_model(std::string_view path) override {
    // The package's probe is the core's: asked directly, it costs no call into Python for every
    // model file (this probe comes first).
    py::object probe = utils().attr("saved_model_exists");
    if (probe.is(g_saved_model_probe)) return drv::saved_model_folder(std::string(path));
    return py::bool_(probe(path_));
  }
  bool nnef(std::string_view) override { return ask("nnef_model_exists"); }
  bool mmdnn(std::string_view) override { return ask("mmdnn_model_exists"); }
  bool mxnet(std::string_view) override { return ask("mxnet_model_exists"); }
  bool caffe(std::string_view) override { return ask("caffe_model_exists"); }

 private:
  bool ask(const char* probe) { return py::bool_(utils().attr(probe)(path_)); }
  py::handle path_;
};

void get_importer(py::object self, py::object filename, py::object nnef_format, py::object user_ops,
                  py::object subgraph_names, py::object quantize, py::object samples,
                  py::object num_samples, py::object model_input_type, py::object quant_norm) {
  if (!is_exact_str(filename)) {
    self.attr("import_binary_model")(filename, subgraph_names, user_ops);
    return;
  }
  UtilsProbes probes(filename);
  switch (drv::select_input_kind(py::bytes(py::module_::import("os").attr("fsencode")(filename)), probes)) {
    case drv::InputKind::Keras:
      self.attr("import_keras_model")(filename, quantize, subgraph_names, samples, num_samples,
                                      model_input_type, quant_norm);
      break;
    case drv::InputKind::SavedModel:
      self.attr("import_saved_model")(filename, quantize, subgraph_names, samples, num_samples,
                                      model_input_type, quant_norm);
      break;
    case drv::InputKind::OwnModel:
      self.attr("importer") = import_from("lumeta_oxa.homelift", "Homelift")(filename);
      break;
    case drv::InputKind::FrozenGraph:
      self.attr("import_tf_1_x_model")(filename, quantize, subgraph_names, samples, num_samples,
                                       model_input_type, quant_norm, user_ops);
      break;
    case drv::InputKind::TFLite:
      self.attr("importer") = import_from("lumeta_oxa.flatlift", "Flatlift")(
          filename, py::arg("subgraph_names") = subgraph_names);
      break;
    case drv::InputKind::Onnx:
      self.attr("importer") = import_from("lumeta_oxa.protolift", "Protolift")(
          filename, py::arg("input_format") = self.attr("onnx_input_format"),
          py::arg("default_shape") = self.attr("default_shape"),
          py::arg("subgraph_names") = subgraph_names, py::arg("model_input_type") = model_input_type);
      break;
    case drv::InputKind::PyTorch:
      self.attr("import_pytorch_model")(filename, user_ops);
      break;
    case drv::InputKind::Nnef:
      self.attr("importer") = import_from("lumeta_oxa.textlift", "Textlift")(
          filename, nnef_format, py::arg("user_ops") = user_ops);
      break;
    case drv::InputKind::Mmdnn:
      self.attr("import_mmdnn_model")(filename, user_ops);
      break;
    case drv::InputKind::Mxnet:
      self.attr("import_mxnet_model")(filename, user_ops);
      break;
    case drv::InputKind::Caffe:
      self.attr("import_caffe_model")(filename, user_ops);
      break;
    case drv::InputKind::Unknown:
      break;
  }
}

// In-memory input: TFLite bytes (which never need TensorFlow) or, through the TensorFlow route, a
// GraphDef message.
void import_binary_model(py::object self, py::object filename, py::object subgraph_names,
                         py::object user_ops) {
  if (is_exact_bytes(filename)) {
    self.attr("importer") = import_from("lumeta_oxa.flatlift", "Flatlift")(
        filename, py::arg("subgraph_names") = subgraph_names);
    return;
  }
  routes().attr("import_graph_def")(self, filename, subgraph_names, user_ops);
}

// ---- construction ----------------------------------------------------------------------------------

py::object clean_filename(py::object self, py::object filename) {
  if (!is_exact_str(filename)) return filename;
  // A name holding a NUL byte names no file (the importer refuses it); the file system would
  // take it for the shorter name before the NUL.
  std::string path;
  try {
    path = path_from_python(filename);
  } catch (const oxa::ValueError&) {
    return filename;
  }
  std::string cleaned = drv::clean_filename(path);
  if (cleaned == path) return filename;
  return path_to_python(cleaned);
}

void populate_tensors(py::object self) {
  auto graph = graph_from_python(self.attr("dz_nx_graph"));
  py::object held = self.attr("tensor_dict");
  if (py::isinstance<PyTensorDict>(held)) {
    drv::populate_tensors(*graph, *held.cast<PyTensorDict&>().dict);
    return;
  }
  // A plain dict given by a caller: fill it with arrays over the moved tensors.
  TensorDict moved;
  drv::populate_tensors(*graph, moved);
  moved.for_each([&](const std::string& name, const Tensor& t) { held[py::str(name)] = tensor_to_numpy(t); });
}

// Runs `step`; an error escaping it gains the note `note()` gives (none: nullopt). Finding the
// note never replaces the error.
template <class Step, class Note>
void noting(Step&& step, Note&& note) {
  auto find = [&]() -> std::optional<std::string> {
    try {
      return note();
    } catch (...) {
      return std::nullopt;
    }
  };
  try {
    step();
  } catch (py::error_already_set& e) {
    if (auto n = find()) e.value().attr("add_note")(*n);
    throw;
  } catch (oxa::Error& e) {
    if (auto n = find()) e.add_note(*n);
    throw;
  }
}

// The conversion sequence's steps on the Python driver object: each step is one of its methods
// (which callers and tests may replace) or one group of its attributes, set in the order the
// object lists them.
class PythonSteps : public drv::ConversionSteps {
 public:
  PythonSteps(py::object self, py::object filename, py::tuple selection)
      : self_(std::move(self)), filename_(std::move(filename)), selection_(std::move(selection)) {}

  void clean_input() override { filename_ = self_.attr("clean_filename")(filename_); }
  void check_input() override {
    // Only here is TensorFlow looked for: without it nothing else in memory can be a GraphDef.
    if (!is_exact_str(filename_) && !is_exact_bytes(filename_) &&
        !py::bool_(routes().attr("is_graph_def")(filename_))) {
      oxa::ValueError e(std::string(drv::kBadInput) + std::string(py::str(py::type::handle_of(filename_))));
      e.add_note("A model is given by its path, a str or an os.PathLike; a TFLite model held in memory as "
                 "bytes (a bytearray or memoryview is taken as its bytes); a TensorFlow GraphDef message "
                 "needs TensorFlow.");
      throw e;
    }
  }
  void choose_importer() override {
    // What the input was taken for, when its import fails: bytes are read as TFLite, a path by its
    // ending.
    auto note = [&]() -> std::optional<std::string> {
      try {
        if (is_exact_bytes(filename_)) {
          const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(filename_.ptr()));
          return drv::bytes_note({data, static_cast<std::size_t>(PyBytes_GET_SIZE(filename_.ptr()))});
        }
        if (!is_exact_str(filename_)) return std::nullopt;
        kind_ = drv::select_input_kind(path_from_python(filename_), endings_only_);
        return drv::path_note(kind_, path_from_python(filename_));
      } catch (...) {
        return std::nullopt;  // finding the note never replaces the error
      }
    };
    try {
      self_.attr("get_importer")(filename_, *selection_);
    } catch (py::error_already_set& e) {
      auto n = note();
      // A frozen graph's ImportError (TensorFlow is missing) of a file that is an MMdnn IR graph:
      // the way to convert it comes first.
      if (n && kind_ == drv::InputKind::FrozenGraph && e.matches(PyExc_ImportError)) raise_first(e, *n);
      if (n) e.value().attr("add_note")(*n);
      throw;
    } catch (oxa::Error& e) {
      if (auto n = note()) e.add_note(*n);
      throw;
    }
  }
  bool has_importer() override { return !py::object(self_.attr("importer")).is_none(); }
  std::string input_note() override {
    if (!is_exact_str(filename_)) return {};
    return drv::unmatched_input_note(path_from_python(filename_));
  }
  void run_importer() override {
    // As the core's driver: an output that cannot be computed ends the import with one error
    // naming it and the operators that were not imported, whatever the route.
    oxa::importer::Recording recording;
    py::object importer = self_.attr("importer");
    py::object ran;
    noting([&] { ran = importer.attr("run")(); }, [&]() -> std::optional<std::string> {
      py::object inputs = py::getattr(importer, "defaulted_inputs", py::none());
      if (inputs.is_none() || py::len(inputs) == 0) return std::nullopt;
      return drv::default_shape_note(strings_from_python(inputs),
                                     ints_from_python(self_.attr("default_shape"), "default_shape"));
    });
    auto result = unpack(ran, 3);
    py::object graph = result[0];
    if (!py::isinstance<PyGraph>(graph)) graph = graph_to_python(graph_from_python(graph));
    oxa::importer::require_outputs(*graph_from_python(graph), strings_from_python(result[2]), &recording.record());
    self_.attr("dz_nx_graph") = graph;
    self_.attr("orig_inputs") = result[1];
    self_.attr("orig_outputs") = result[2];
    // The passes go on drawing on the importer's budget.
    py::object budget = py::getattr(self_.attr("importer"), "value_budget", py::none());
    hold_budget(self_, py::isinstance<ValueBudget>(budget) ? budget : py::none());
  }
  void hand_over() override {
    self_.attr("labels") = py::dict();
    self_.attr("tensor_dict") = tensor_dict_to_python(std::make_shared<TensorDict>());
    self_.attr("populate_tensors")();
  }

 private:
  // Raises ImportError `headline`, with `e`'s text as a note and `e` as its cause.
  [[noreturn]] static void raise_first(py::error_already_set& e, const std::string& headline) {
    py::object original = e.value();
    py::object raised = py::module_::import("builtins").attr("ImportError")(headline);
    raised.attr("add_note")("Read as a frozen TensorFlow graph, it needs what this says: " +
                            std::string(py::str(original)));
    raised.attr("__cause__") = original;
    PyErr_SetObject(PyExc_ImportError, raised.ptr());
    throw py::error_already_set();
  }

  // The probes of selection all false: a path's kind by its ending alone (for the notes).
  struct EndingsOnly : drv::ModelProbes {
    bool saved_model(std::string_view) override { return false; }
    bool nnef(std::string_view) override { return false; }
    bool mmdnn(std::string_view) override { return false; }
    bool mxnet(std::string_view) override { return false; }
    bool caffe(std::string_view) override { return false; }
  };

  py::object self_;
  py::object filename_;
  py::tuple selection_;  // get_importer's arguments after the input
  EndingsOnly endings_only_;
  drv::InputKind kind_ = drv::InputKind::Unknown;
};

// The constructor, after its generated signature (make_init): `values` holds the options in the
// table's order.
void init(py::object self, py::object filename, py::tuple values) {
  values = check_given(values);
  const GivenOptions given(values);
  const drv::OptionRow& keys_row = *drv::find_option("skip_optimizations");
  const drv::OptionRow& shape_row = *drv::find_option("default_shape");
  py::object default_shape = given["default_shape"], skip_optimizations = given["skip_optimizations"];
  if (default_shape.is_none()) default_shape = py::cast(std::vector<int64_t>(shape_row.shape.begin(), shape_row.shape.end()));
  if (skip_optimizations.is_none()) {
    py::list keys;
    for (auto k : keys_row.keys) keys.append(py::str(std::string(k)));
    skip_optimizations = keys;
  }
  // Selection and the routes read these from the object.
  self.attr("in_format") = "nhwc";
  self.attr("default_shape") = default_shape;
  self.attr("quantize") = given["quantize"];
  self.attr("input_type") = given["input_type"];
  self.attr("output_type") = given["output_type"];
  self.attr("onnx_input_format") = given["onnx_input_format"];
  self.attr("importer") = py::none();

  // A path given as an os.PathLike goes on as the str os.fsdecode makes of it, as a str path
  // would (bytes stay the model itself); a bytearray or memoryview of a model, as its bytes.
  if (!is_exact_str(filename) && is_path(filename)) filename = path_to_python(path_from_python(filename));
  if (PyByteArray_Check(filename.ptr()) || PyMemoryView_Check(filename.ptr()))
    filename = py::module_::import("builtins").attr("bytes")(filename);
  PythonSteps steps(self, filename,
                    py::make_tuple(given["nnef_format"], given["user_ops"], given["subgraph_names"],
                                   given["quantize"], given["samples"], given["num_samples"],
                                   given["model_input_type"], given["quant_norm"]));
  drv::run_conversion(steps);
  self.attr("optimized") = false;

  self.attr("skip_optimizations") = skip_optimizations;
  self.attr("panel_shuffle") = given["panel_shuffle"];
  self.attr("relabeled_names") = py::dict();
  self.attr("quant_tensor") = given["quant_tensor"];
  self.attr("force_quant_tensor") = given["force_quant_tensor"];
  self.attr("quant_channel") = given["quant_channel"];
  self.attr("activation_datatype") = given["activation_datatype"];
  self.attr("transpose_conv_filter_datatype") = given["transpose_conv_filter_datatype"];
}

// ---- optimisation pipeline -------------------------------------------------------------------------

// The options as the driver's attributes hold them now.
class AttributeGate : public drv::PipelineGate {
 public:
  explicit AttributeGate(py::handle self) : self_(self) {}
  bool is_skipped(std::string_view key) override {
    py::object keys = self_.attr("skip_optimizations");
    int r = PySequence_Contains(keys.ptr(), py::str(std::string(key)).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  bool is_true(std::string_view option) override {
    return py::bool_(py::getattr(self_, std::string(option).c_str(), py::none()));
  }
  bool equals(std::string_view option, std::string_view literal) override {
    const std::string name(option);
    if (!py::hasattr(self_, name.c_str())) return false;
    return py::object(self_.attr(name.c_str())).equal(py::str(std::string(literal)));
  }

 private:
  py::handle self_;
};

// The driver object's state that the passes rewrite (its graph, tensor_dict, orig_inputs,
// orig_outputs, relabeled_names, the options the passes read and its budget), read from its
// attributes once before the first pass and written back into its own list and dict objects only
// where a pass changed them, when Python code is to see them: after a pass called by name, before
// a Python callable that stands in for a step, and at the end of a pipeline run (also when a pass
// fails: the graph keeps what the pass had changed, and the names match it). Python code may
// change any of it, so it is read again before the next pass.
class PassState {
 public:
  explicit PassState(py::handle self) : self_(self) {}
  PassState(const PassState&) = delete;
  PassState& operator=(const PassState&) = delete;

  void run(drv::PassFn fn) {
    if (!held_) read();
    passes::PassContext ctx{*graph_, *tensors_, in_, out_, renamed_, options_, budget_};
    fn(ctx);
  }
  // Hands the state back to the object: what changed is written back, and the next pass reads it
  // again.
  void let_go() {
    if (!held_) return;
    held_ = false;
    if (in_ != in_read_) inputs_[py::slice(0, py::len(inputs_), 1)] = py::cast(in_);
    if (out_ != out_read_) outputs_[py::slice(0, py::len(outputs_), 1)] = py::cast(out_);
    if (renamed_ != renamed_read_) {
      relabeled_.clear();
      for (const auto& [k, v] : renamed_) relabeled_[py::str(k)] = py::str(v);
    }
  }

 private:
  void read() {
    graph_ = graph_from_python(self_.attr("dz_nx_graph"));
    py::object held = self_.attr("tensor_dict");
    tensors_ = tensor_dict_from_python(held);
    if (!py::isinstance<PyTensorDict>(held)) self_.attr("tensor_dict") = tensor_dict_to_python(tensors_);
    inputs_ = self_.attr("orig_inputs");
    outputs_ = self_.attr("orig_outputs");
    relabeled_ = self_.attr("relabeled_names");
    in_read_ = strings_from_python(inputs_);
    out_read_ = strings_from_python(outputs_);
    renamed_read_.clear();
    for (auto kv : relabeled_) renamed_read_.emplace_back(py::str(kv.first), py::str(kv.second));
    in_ = in_read_;
    out_ = out_read_;
    renamed_ = renamed_read_;
    // The object's options as the core driver holds them, handed to the passes as the driver does.
    options_ = drv::pass_options(options_from_attributes(self_, drv::kPasses));
    budget_ = budget_of(self_, *tensors_);
    held_ = true;
  }

  py::handle self_;
  bool held_ = false;
  std::shared_ptr<Graph> graph_;
  std::shared_ptr<TensorDict> tensors_;
  py::list inputs_, outputs_;
  py::dict relabeled_;
  std::vector<std::string> in_, out_, in_read_, out_read_;
  std::vector<std::pair<std::string, std::string>> renamed_, renamed_read_;
  passes::PassOptions options_;
  std::shared_ptr<ValueBudget> budget_;
};

// Runs one pass over the driver's graph and tensors.
void run_pass_on(py::object self, drv::PassFn fn) {
  PassState state(self);
  try {
    state.run(fn);
  } catch (...) {
    state.let_go();
    throw;
  }
  state.let_go();
}

// Each pipeline step's pass name as an interned string and the class body's function of that
// name (the built-in method), made once with the class and kept for the life of the process.
struct BuiltinPass {
  PyObject* name;
  PyObject* function;
};
std::vector<BuiltinPass> g_builtin_passes;

// What stands in for the pass of a step: a callable set on the object itself under the pass's
// name (tests install recorders this way; `own` is the object's __dict__, or None), else a method
// of that name that a subclass or a caller put on the class in place of the built-in one; a null
// object when the built-in pass runs.
py::object stand_in_for(py::handle self, py::handle own, const BuiltinPass& pass) {
  if (PyDict_Check(own.ptr())) {
    PyObject* found = PyDict_GetItemWithError(own.ptr(), pass.name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object on_class = py::reinterpret_steal<py::object>(PyObject_GetAttr(py::type::handle_of(self).ptr(), pass.name));
  if (!on_class) PyErr_Clear();
  else if (on_class.ptr() == pass.function) return py::object();
  return self.attr(pass.name);
}

// The pipeline in one walk of the core's table: the built-in passes share one read of the
// object's state, which goes back to the object only where Python code is to see it.
void optimize_network(py::object self) {
  AttributeGate gate(self);
  PassState state(self);
  py::object own = py::getattr(self, "__dict__", py::none());
  const drv::PipelineStep* first = drv::pipeline_steps().data();
  try {
    drv::run_pipeline(drv::pipeline_steps(), gate, [&](const drv::PipelineStep& step) {
      py::object stand_in = stand_in_for(self, own, g_builtin_passes[static_cast<std::size_t>(&step - first)]);
      if (!stand_in) {
        state.run(step.fn);
        return;
      }
      state.let_go();
      stand_in();
      own = py::getattr(self, "__dict__", py::none());
    });
  } catch (...) {
    state.let_go();
    throw;
  }
  state.let_go();
}

void optimize(py::object self) {
  if (py::bool_(self.attr("optimized"))) return;
  self.attr("optimize_network")();
  self.attr("optimized") = true;
}

void print_network(py::object self, py::object print_constants, py::object print_tensors) {
  py::object print = py::module_::import("builtins").attr("print");
  py::object graph = self.attr("dz_nx_graph");
  py::object tensors = self.attr("tensor_dict");
  const bool constants = py::bool_(print_constants), arrays = py::bool_(print_tensors);
  for (const auto& name : graph_from_python(graph)->topological_sort()) {
    py::object data = graph.attr("nodes")[py::str(name)];
    if (!constants && py::object(data[py::str("op")]).equal(py::str("constant"))) continue;
    print(name);
    print(data);
    if (arrays && tensors.contains(py::str(name))) print(tensors[py::str(name)]);
    print("\n");
    py::object stdin_ = py::module_::import("sys").attr("stdin");
    if (py::str(stdin_.attr("readline")()).equal(py::str("")))
    {
      PyErr_SetString(PyExc_EOFError, "EOF when reading a line");
      throw py::error_already_set();
    }
  }
}

// Hands every consumer of previous_node over to new_node (the rewriter's rewire_out_edges), for
// plug-ins and callers. Unlike the passes, which guarantee the conditions, a caller may get them
// wrong, so they are checked before anything changes: both are nodes (KeyError naming the missing
// one), they differ and new_node does not read previous_node (ValueError); either would leave a
// consumer naming a producer it has no edge from, or a node reading itself.
void rewire_out_edges(py::object self, const std::string& previous_node, const std::string& new_node) {
  auto graph = graph_from_python(self.attr("dz_nx_graph"));
  for (const auto* name : {&previous_node, &new_node})
    if (!graph->has_node(*name)) throw oxa::KeyError(*name);
  if (previous_node == new_node)
    throw oxa::ValueError("cannot rewire the consumers of '" + previous_node + "' to the node itself");
  if (graph->has_edge(previous_node, new_node))
    throw oxa::ValueError("cannot rewire the consumers of '" + previous_node + "' to '" + new_node +
                          "', which reads it");
  StrList no_outputs;
  Rewriter(*graph, nullptr, no_outputs).rewire_out_edges(previous_node, new_node);
}

py::list convert_format(py::object convert_list, py::object in_format, py::object out_format) {
  std::string in = py::str(in_format.attr("lower")()), out = py::str(out_format.attr("lower")());
  py::list result;
  for (std::size_t i : drv::convert_format_order(py::len(convert_list), in, out))
    result.append(convert_list[py::int_(i)]);
  return result;
}

// ---- the class's documentation and its generated constructor --------------------------------

constexpr const char* kClassDoc =
    "The converter driver: imports one model at construction and keeps its graph (dz_nx_graph), "
    "its input and output names (orig_inputs, orig_outputs) and its constant values "
    "(tensor_dict). optimize() runs the optimisation pipeline once; the exporter calls it:\n\n"
    "    driver = LumetaOptimizer(\"model.tflite\")\n"
    "    data = LumetaExporter(graph=driver, name=\"model\").run()   # the .oxa file's bytes\n\n"
    "help(LumetaOptimizer.__init__) lists the options.";

constexpr const char* kInitDoc =
    "Imports `filename` with the options below; an input that cannot be converted raises.";
constexpr const char* kFilenameDoc =
    "A path (a str or an os.PathLike): a .tflite, .onnx or .oxa file; an NNEF model (a folder "
    "holding graph.nnef, or a .nnef document); an MMdnn IR graph by its prefix (\"net\" for net.pb, "
    "with net.npy); a tar archive of a SavedModel (extracted beside it). Frozen TensorFlow graphs "
    "(.pb), Keras (.h5, .hdf5), SavedModel folders, PyTorch (.pth), MXNet and Caffe models need "
    "TensorFlow or MMdnn and their framework. Or bytes, always read as a TFLite model. Or a "
    "TensorFlow GraphDef.";
constexpr const char* kOptionsDoc =
    "Options, by position in this order or by keyword (type = default; the values taken):";

std::string wrapped(const std::string& text, const char* indent) {
  return py::str(py::module_::import("textwrap").attr("fill")(text, py::arg("width") = 96,
                                                                py::arg("initial_indent") = indent,
                                                                py::arg("subsequent_indent") = indent));
}

// The constructor's docstring: each option's type, default, values and help, from the table.
std::string init_doc() {
  std::string doc = std::string(kInitDoc) + "\n\nfilename\n" + wrapped(kFilenameDoc, "    ") + "\n\n" + kOptionsDoc;
  for (const auto& row : drv::driver_options()) {
    doc += "\n\n" + std::string(row.name) + ": " + std::string(row.annotation) + " = " + drv::shown_default(row);
    const auto accepted = drv::accepted_values(row);
    if (row.type == drv::OptionType::Choice) doc += "; one of " + drv::quoted_list(accepted);
    doc += "\n" + wrapped(std::string(row.help), "    ");
    if (row.type == drv::OptionType::SkipKeys) doc += "\n" + wrapped("The keys: " + drv::quoted_list(accepted) + ".", "    ");
  }
  return doc;
}

// __init__ as a Python function with the table's parameters, annotations and defaults (so that
// help() and inspect show them), handing the values to init in the table's order.
py::object make_init(py::object init_fn) {
  std::string params, values;
  py::list defaults;
  const auto rows = drv::driver_options();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name(rows[i].name);
    params += ", " + name + ": " + std::string(rows[i].annotation) + " = _defaults[" + std::to_string(i) + "]";
    values += name + ", ";
    defaults.append(default_value(rows[i]));
  }
  const std::string code = "def __init__(self, filename" + params + "):\n    _init(self, filename, (" + values + "))\n";
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = "lumeta_oxa.optimizer";
  scope["_init"] = init_fn;
  scope["_defaults"] = py::tuple(defaults);
  py::exec(code, scope);
  py::object fn = scope["__init__"];
  fn.attr("__qualname__") = "LumetaOptimizer.__init__";
  fn.attr("__doc__") = init_doc();
  return fn;
}

// When the pipeline runs a pass, from the pipeline table.
std::string pass_doc(std::size_t index, const drv::PipelineStep& step) {
  std::string when;
  if (!step.skip_key.empty()) when = "unless skip_optimizations holds \"" + std::string(step.skip_key) + "\"";
  switch (step.when.test) {
    case drv::SwitchTest::None: break;
    case drv::SwitchTest::Truthy: when = "when " + std::string(step.when.option) + " is true"; break;
    case drv::SwitchTest::Equals:
      when = "when " + std::string(step.when.option) + " is \"" + std::string(step.when.literal) + "\"";
      break;
    case drv::SwitchTest::NotEquals:
      when = "when " + std::string(step.when.option) + " is not \"" + std::string(step.when.literal) + "\"";
      break;
  }
  if (when.empty()) when = "always";
  if (!step.ignored_key.empty())
    when += " (its former skip key \"" + std::string(step.ignored_key) + "\" is ignored, with a warning)";
  return "Runs the pass " + std::string(step.name) + " on dz_nx_graph and tensor_dict. optimize() runs it "
         "as step " + std::to_string(index + 1) + " of " + std::to_string(drv::pipeline_steps().size()) + ", " + when + ".";
}

}  // namespace

PYBIND11_MODULE(optimizer, m) {
  import_core();
  g_module = m.ptr();
  m.doc() = "The converter driver: LumetaOptimizer imports one model and optimises its graph.";
  m.attr("utils") = py::module_::import("lumeta_oxa.utils");
  m.attr("_value_budgets") = py::module_::import("weakref").attr("WeakKeyDictionary")();
  // The model hub's handle prefix, shared by selection and the SavedModel route.
  m.attr("_model_hub_prefix") = py::str(std::string(drv::kModelHubPrefix));
  // The warning for an MMdnn IR graph without weights, shared by the core's route and the MMdnn
  // route.
  m.attr("_no_weights_warning") = py::str(std::string(drv::kNoWeights));
  m.attr("_options") = options_table(drv::driver_options());

  m.def("convert_format", &convert_format, py::arg("convert_list"), py::arg("in_format") = "nhwc",
        py::arg("out_format") = "nchw",
        "The entries of convert_list reordered from the in_format layout to the out_format layout "
        "(only the N and C entries move).");

  // The class body, in the order its methods are defined.
  py::dict body;
  body["__module__"] = "lumeta_oxa.optimizer";
  body["__doc__"] = kClassDoc;
  auto method = [&](const char* name, py::cpp_function f) {
    body[name] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
  };
  body["__init__"] = make_init(py::cpp_function(&init, py::name("_init"), py::arg("self"), py::arg("filename"),
                                                py::arg("values")));
  method("clean_filename", py::cpp_function(&clean_filename, py::name("clean_filename"), py::arg("self"),
                                            py::arg("filename"),
                                            "The name `filename` is imported under: itself, unless it is the path "
                                            "of a tar archive, which is extracted beside it (members that would "
                                            "land outside that folder are refused); then the folder in it that "
                                            "holds saved_model.pb."));
  method("get_importer", py::cpp_function(&get_importer, py::name("get_importer"), py::arg("self"),
                                          py::arg("filename"), py::arg("nnef_format"), py::arg("user_ops"),
                                          py::arg("subgraph_names"), py::arg("quantize"), py::arg("samples"),
                                          py::arg("num_samples") = default_value(*drv::find_option("num_samples")),
                                          py::arg("model_input_type") = default_value(*drv::find_option("model_input_type")),
                                          py::arg("quant_norm") = default_value(*drv::find_option("quant_norm")),
                                          "Chooses the importer for `filename` and constructs it, not yet run, "
                                          "into `importer` (left None when no kind of input matches). Bytes go "
                                          "to import_binary_model; a path by its ending (.h5/.hdf5, .oxa, .pb, "
                                          ".tflite, .onnx, .pth) or, first for a SavedModel and last for NNEF, "
                                          "MMdnn IR, MXNet and Caffe, by what the utils probes find."));
  method("import_binary_model", py::cpp_function(&import_binary_model, py::name("import_binary_model"),
                                                 py::arg("self"), py::arg("filename"),
                                                 py::arg("subgraph_names"), py::arg("user_ops"),
                                                 "The importer of a model held in memory: TFLite bytes go to "
                                                 "Flatlift, a TensorFlow GraphDef to Graphlift."));
  // The routes through outside frameworks are ordinary Python functions.
  py::module_ routes = py::module_::import("lumeta_oxa._routes");
  for (auto name : routes.attr("METHODS")) body[name] = routes.attr(name);
  method("optimize", py::cpp_function(&optimize, py::name("optimize"), py::arg("self"),
                                      "Runs the optimisation pipeline (optimize_network) unless it has run "
                                      "to its end before; the exporter's run calls it."));
  method("print_network", py::cpp_function(&print_network, py::name("print_network"), py::arg("self"),
                                           py::arg("print_constants") = true, py::arg("print_tensors") = true,
                                           "Prints the graph node by node in topological order (name, attributes, "
                                           "and the value when print_tensors), waiting for a line on standard "
                                           "input after each; constants are left out unless print_constants."));
  method("populate_tensors", py::cpp_function(&populate_tensors, py::name("populate_tensors"), py::arg("self"),
                                              "Moves every node's np_tensor value into tensor_dict."));
  const std::string network_doc =
      "Runs the " + std::to_string(drv::pipeline_steps().size()) +
      " passes in their order, each unless its skip key is in skip_optimizations or its option is off (see "
      "each pass's help); unlike optimize, every time it is called.";
  method("optimize_network", py::cpp_function(&optimize_network, py::name("optimize_network"), py::arg("self"),
                                              network_doc.c_str()));
  // Every pass, runnable alone by its name.
  const auto steps = drv::pipeline_steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const drv::PassFn fn = steps[i].fn;
    std::string name(steps[i].name);
    const std::string doc = pass_doc(i, steps[i]);
    method(name.c_str(), py::cpp_function([fn](py::object self) { run_pass_on(self, fn); },
                                          py::name(name.c_str()), py::arg("self"), doc.c_str()));
  }
  // The same table as data, for the tests that run each skip key: (step, skip key, ignored skip
  // key) in run order.
  py::list step_rows;
  for (const auto& step : drv::pipeline_steps())
    step_rows.append(py::make_tuple(py::str(step.name.data(), step.name.size()),
                                py::str(step.skip_key.data(), step.skip_key.size()),
                                py::str(step.ignored_key.data(), step.ignored_key.size())));
  m.attr("_PIPELINE_STEPS") = py::tuple(step_rows);
  method("rewire_out_edges", py::cpp_function(&rewire_out_edges, py::name("rewire_out_edges"), py::arg("self"),
                                              py::arg("previous_node"), py::arg("new_node"),
                                              "Hands every reader of previous_node over to new_node."));
  // Offered to callers after optimize(); no pipeline step.
  method("update_alt_inputs", py::cpp_function([](py::object self) { run_pass_on(self, passes::update_alt_inputs); },
                                               py::name("update_alt_inputs"), py::arg("self"),
                                               "Brings the nodes' alt_input references up to date with "
                                               "relabeled_names (for callers, after optimize())."));

  for (const auto& step : drv::pipeline_steps()) {
    py::str name(std::string(step.name));
    PyObject* interned = name.release().ptr();
    PyUnicode_InternInPlace(&interned);
    py::handle method = body[py::handle(interned)];
    g_builtin_passes.push_back({interned, py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(method.ptr())).release().ptr()});
  }
  g_saved_model_probe = py::object(m.attr("utils").attr("saved_model_exists")).release();
  py::object type = py::module_::import("builtins").attr("type");
  m.attr("LumetaOptimizer") = type("LumetaOptimizer", py::make_tuple(py::module_::import("builtins").attr("object")), body);
}
