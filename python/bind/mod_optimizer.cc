// lumeta_oxa.optimizer: the converter driver LumetaOptimizer and convert_format.
//
// LumetaOptimizer is a plain Python class whose methods are implemented here; its state lives in
// ordinary instance attributes (dz_nx_graph, tensor_dict, orig_inputs, orig_outputs, the options
// …) that the exporter and callers read. The conversion is the core's Driver (src/oxa/driver/
// driver.h): the sequence, the run of the importer, the pipeline's walk and its switches. The
// object supplies only the Driver's hooks (ObjectDriver below), each one of its own methods so
// that callers can replace any of them: clean_filename, get_importer (which chooses from the
// core's importer table), populate_tensors, and the passes. The rules that need no Python (input
// classification, archive clean-up, the hand-over of constants, convert_format) are the core's
// too. The routes through outside frameworks (TensorFlow, MMdnn and the frameworks it converts
// from) are the Python module lumeta_oxa._routes, whose functions become methods of the class.
// Importer modules are imported only when their kind of input is chosen.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/layout_letters.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/driver.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/importers.h"
#include "oxa/driver/input_select.h"
#include "oxa/driver/notes.h"
#include "oxa/driver/option_table.h"
#include "oxa/driver/options.h"
#include "oxa/driver/pipeline.h"
#include "oxa/import/result.h"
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

// The constructor's value of each option, found by its row (the values are in the table's order).
class GivenOptions {
 public:
  explicit GivenOptions(py::tuple values) : values_(std::move(values)) {}
  py::object operator[](const drv::OptionRow& row) const {
    return values_[static_cast<std::size_t>(&row - drv::driver_options().data())];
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

// The value an option the object keeps gets: the given one; a new list of the row's default for
// None where None stands for one (skip_optimizations, default_shape).
py::object kept_value(const drv::OptionRow& row, const GivenOptions& given) {
  py::object v = given[row];
  if (!v.is_none()) return v;
  if (row.type == drv::OptionType::SkipKeys) {
    py::list keys;
    for (auto k : row.keys) keys.append(py::str(k.data(), k.size()));
    return keys;
  }
  if (row.type == drv::OptionType::Shape) return py::cast(std::vector<int64_t>(row.shape.begin(), row.shape.end()));
  return v;
}

// Which of its options the core reads from the driver object: for the import, those the object
// holds when the import starts (the import reads them from the object); for the pipeline, those
// its switches and passes read; for a pass run by its name, those the passes read.
bool read_by_import(const drv::OptionRow& row) { return row.kept && (row.use & drv::kImport); }
bool read_by_pipeline(const drv::OptionRow& row) {
  return (row.use & drv::kPipeline) || !std::holds_alternative<std::monostate>(row.pass_member);
}
bool read_by_passes(const drv::OptionRow& row) { return !std::holds_alternative<std::monostate>(row.pass_member); }

// The object's options as its attributes of their names hold them now. An absent one reads as
// None, but for the skip list, which the pipeline reads as the attribute itself.
drv::DriverOptions options_of(py::handle self, bool (*wanted)(const drv::OptionRow&)) {
  return options_from_python(
      [&](const drv::OptionRow& row) -> py::object {
        const std::string name(row.name);
        if (row.type == drv::OptionType::SkipKeys) return self.attr(name.c_str());
        return py::getattr(self, name.c_str(), py::none());
      },
      wanted);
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

// Where the built-in get_importer notes the row of the importer table it chose, for the driver
// whose import calls it (null: no driver listens).
const drv::ImporterRow** g_chosen_row = nullptr;

void note_chosen(const drv::ImporterRow& row) {
  if (g_chosen_row) *g_chosen_row = &row;
}

// The importer of the table's `row` for `filename`: the package's class constructed with it, or
// the driver's route method called with it, and the row's arguments. An argument is the value of
// get_importer's parameter of its option (`params`, in their order), or the driver's attribute of
// that name for an option get_importer does not take.
void import_by_row(py::object self, const drv::ImporterRow& row, py::object filename, py::tuple params) {
  py::object make = row.module.empty() ? self.attr(std::string(row.name).c_str())
                                       : import_from(std::string(row.module).c_str(), std::string(row.name).c_str());
  py::list positional;
  positional.append(filename);
  py::dict keywords;
  for (const auto& arg : row.args) {
    const drv::OptionRow& option = *arg.option;
    py::object value = option.selection ? py::object(params[option.selection - 1u])
                                        : py::object(self.attr(std::string(option.name).c_str()));
    if (arg.keyword.empty()) positional.append(value);
    else keywords[py::str(arg.keyword.data(), arg.keyword.size())] = value;
  }
  note_chosen(row);  // (a route may note the row it hands the model to in its place)
  py::object made = make(*positional, **keywords);
  if (!row.module.empty()) self.attr("importer") = made;
}

// The rules of the importer table: a model held in memory goes to import_binary_model; a path
// goes by select_input_kind (asking the utils probes) to its kind's row. `params`: the values of
// get_importer's parameters after `filename`.
void get_importer(py::object self, py::object filename, py::tuple params) {
  if (!is_exact_str(filename)) {
    import_by_row(self, drv::in_memory_importer_row(), filename, params);
    return;
  }
  UtilsProbes probes(filename);
  const drv::InputKind kind =
      drv::select_input_kind(py::bytes(py::module_::import("os").attr("fsencode")(filename)), probes);
  if (const drv::ImporterRow* row = drv::importer_row(kind)) import_by_row(self, *row, filename, params);
}

// get_importer's parameters after `filename` are the options of the rows with a selection, one
// each, by name, in their order; from the sixth on they have the rows' defaults.
constexpr std::size_t kFirstWithDefault = 5;

template <std::size_t I>
auto selection_parameter() {
  const drv::OptionRow& row = drv::driver_options()[drv::kSelection[I]];
  py::arg param(row.name.data());
  if constexpr (I < kFirstWithDefault) return param;
  else return param = default_value(row);
}

template <std::size_t... I>
py::cpp_function get_importer_method(std::index_sequence<I...>) {
  return py::cpp_function(
      [](py::object self, py::object filename, std::conditional_t<true, py::object, decltype(I)>... params) {
        get_importer(std::move(self), std::move(filename), py::make_tuple(std::move(params)...));
      },
      py::name("get_importer"), py::arg("self"), py::arg("filename"), selection_parameter<I>()...,
      "Chooses the importer for `filename` and constructs it, not yet run, into `importer` (left None when no "
      "kind of input matches). Bytes go to import_binary_model; a path by its ending (.h5/.hdf5, .oxa, .pb, "
      ".tflite, .onnx, .pth) or, first for a SavedModel and last for NNEF, MMdnn IR, MXNet and Caffe, by what "
      "the utils probes find.");
}

// In-memory input: TFLite bytes (which never need TensorFlow) or, through the TensorFlow route, a
// GraphDef message.
void import_binary_model(py::object self, py::object filename, py::object subgraph_names,
                         py::object user_ops) {
  if (is_exact_bytes(filename)) {
    self.attr("importer") = import_from("lumeta_oxa.flatlift", "Flatlift")(
        filename, py::arg("subgraph_names") = subgraph_names);
    note_chosen(*drv::importer_row(drv::InputKind::TFLite));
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

// ---- the driver object as the core's driver ----------------------------------------------------

// The importer that get_importer left in `importer`, run through the core's driver. Its run()
// gives the graph (an NxGraph, or a networkx graph, taken into a new one) and the name lists,
// which the object keeps as run() gave them.
class ObjectImporter : public drv::Importer {
 public:
  explicit ObjectImporter(py::object importer) : importer_(std::move(importer)) {}

  drv::ImportResult run() override {
    // The log of unsupported operations (NNEF, MMdnn IR), as it is before the import.
    try {
      py::object path = py::getattr(importer_, "log_path", py::none());
      if (!path.is_none()) log_ = path_from_python(path);
    } catch (...) {
      log_.clear();  // no log of a form it can name
    }
    std::error_code ec;
    log_existed_ = !log_.empty() && std::filesystem::exists(log_, ec);
    log_before_ = log_size(log_);
    auto items = unpack(importer_.attr("run")(), 3);
    graph = items[0];
    if (!py::isinstance<PyGraph>(graph)) graph = graph_to_python(graph_from_python(graph));
    inputs = items[1];
    outputs = items[2];
    return {graph_from_python(graph), strings_from_python(inputs), strings_from_python(outputs)};
  }
  std::shared_ptr<ValueBudget> budget() override {
    py::object held = py::getattr(importer_, "value_budget", py::none());
    return py::isinstance<ValueBudget>(held) ? held.cast<std::shared_ptr<ValueBudget>>() : nullptr;
  }
  // Asked for the note of a failed run: finding it never replaces the error.
  std::vector<std::string> defaulted_inputs() override { return names_held("defaulted_inputs"); }
  std::vector<std::string> open_batch_inputs() override { return names_held("open_batch_inputs"); }
  std::optional<std::vector<int64_t>> declared_shape(const std::string& tensor) override {
    try {
      py::object shape_of = py::getattr(importer_, "declared_shape", py::none());
      if (!shape_of.is_none())
        if (py::object shape = shape_of(text_to_python(tensor)); !shape.is_none())
          return ints_from_python(shape, "shape entry");
    } catch (...) {
    }
    return std::nullopt;
  }

  void kept() override { point_at_log(log_, log_before_); }
  // A log the failed import made goes again; one that held records before it stays as it is.
  void dropped() noexcept override {
    std::error_code ec;
    if (log_.empty() || log_existed_ || !std::filesystem::exists(log_, ec)) return;
    try {
      py::object discard = py::getattr(utils(), "_discard_log", py::none());
      if (!discard.is_none()) discard(path_to_python(log_));
    } catch (...) {
    }
  }

  py::object graph, inputs, outputs;

 private:
  // The importer's list of input names `attribute` (none where it has no such list).
  std::vector<std::string> names_held(const char* attribute) {
    try {
      py::object inputs = py::getattr(importer_, attribute, py::none());
      if (!inputs.is_none()) return strings_from_python(inputs);
    } catch (...) {
    }
    return {};
  }

  py::object importer_;
  std::string log_;
  bool log_existed_ = false;
  std::uintmax_t log_before_ = 0;
};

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
  if (!on_class) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else if (on_class.ptr() == pass.function) return py::object();
  return self.attr(pass.name);
}

// The Python driver object (LumetaOptimizer) as the core's driver sees it. Its options and state
// are the object's attributes and each hook is one of its methods, which callers and tests may
// replace: clean_filename, get_importer, populate_tensors and the passes. The conversion sequence,
// the run of the importer and the walk of the pipeline are the core's.
//
// For the passes, the state the passes rewrite (dz_nx_graph, tensor_dict, orig_inputs,
// orig_outputs, relabeled_names and the budget) is read from the attributes when a pass is to
// run, and goes back to the object's own list and dict objects, where a pass changed them, when
// Python code is to see it: before a callable that stands in for a step, after a pass run by its
// name and at the end of a pipeline run (also when a pass fails: the graph keeps what the pass
// had changed, and the names match it). The graph and tensor_dict are shared, never copied.
class ObjectDriver final : public drv::Driver {
 public:
  // The import: the object with the options it holds when the import starts, the input and
  // get_importer's arguments after it; `given`, every option as the constructor was given it
  // (for the lines on options that do nothing), and the values of those the core does not hold.
  ObjectDriver(py::object self, py::object filename, py::tuple selection, drv::DriverOptions given,
               std::function<bool(const drv::OptionRow&)> given_object)
      : Driver(options_of(self, read_by_import)), self_(std::move(self)), filename_(std::move(filename)),
        selection_(std::move(selection)), given_(std::move(given)), given_object_(std::move(given_object)) {}
  // Passes on what the object holds: the options `wanted` reads, read again after Python code ran.
  ObjectDriver(py::object self, bool (*wanted)(const drv::OptionRow&))
      : Driver(options_of(self, wanted)), self_(std::move(self)), wanted_(wanted) {}

  void import() { convert(); }

  // The pipeline, or one pass; the state goes back to the object whether they end or fail.
  void optimize_network_held() { holding([&] { optimize_network(); }); }
  void run_pass_held(drv::PassFn fn) {
    holding([&] {
      if (!held_) hold();
      run_pass(fn);
    });
  }

 protected:
  void clean_input() override { filename_ = self_.attr("clean_filename")(filename_); }

  void check_input() override {
    // Only here is TensorFlow looked for: without it nothing else in memory can be a GraphDef.
    if (!is_exact_str(filename_) && !is_exact_bytes(filename_) &&
        !py::bool_(routes().attr("is_graph_def")(filename_))) {
      // A ValueError of its fixed text that is a TypeError too, as any value of another form.
      py::object e = py::module_::import("lumeta_oxa.errors").attr("ModelFormError")(
          std::string(drv::kBadInput) + std::string(py::str(py::type::handle_of(filename_))));
      e.attr("add_note")("A model is given by its path, a str or an os.PathLike; a TFLite model held in memory "
                         "as bytes (a bytearray or memoryview is taken as its bytes); a TensorFlow GraphDef "
                         "message needs TensorFlow.");
      PyErr_SetObject(py::type::handle_of(e).ptr(), e.ptr());
      throw py::error_already_set();
    }
  }

  // The object's get_importer, with the note on what the input was taken for when it fails.
  std::unique_ptr<drv::Importer> choose_importer() override {
    // Bytes are read as TFLite, a path by its ending.
    auto note = [&]() -> std::optional<std::string> {
      try {
        if (is_exact_bytes(filename_)) {
          const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(filename_.ptr()));
          return drv::bytes_note({data, static_cast<std::size_t>(PyBytes_GET_SIZE(filename_.ptr()))});
        }
        if (!is_exact_str(filename_)) return std::nullopt;
        const std::string path = path_from_python(filename_);
        kind_ = drv::select_input_kind(path, endings_only_);
        if (kind_ == drv::InputKind::FrozenGraph)
          if (auto ir = drv::ir_graph_note(path)) {
            ir_graph_ = true;
            return ir;
          }
        return drv::path_note(kind_, path);
      } catch (...) {
        return std::nullopt;  // finding the note never replaces the error
      }
    };
    // The built-in get_importer says which row it chose (one put in its place says nothing).
    const drv::ImporterRow* chosen = nullptr;
    struct Listen {
      const drv::ImporterRow** outer;
      explicit Listen(const drv::ImporterRow** slot) : outer(std::exchange(g_chosen_row, slot)) {}
      ~Listen() { g_chosen_row = outer; }
    } listen(&chosen);
    try {
      self_.attr("get_importer")(filename_, *selection_);
    } catch (py::error_already_set& e) {
      auto n = note();
      // A frozen graph's ImportError (TensorFlow is missing) of a file that is an MMdnn IR graph:
      // the way to convert it comes first.
      if (n && ir_graph_ && e.matches(PyExc_ImportError)) raise_first(e, *n);
      if (n) e.value().attr("add_note")(*n);
      throw;
    } catch (oxa::Error& e) {
      if (auto n = note()) e.add_note(*n);
      throw;
    }
    py::object made = self_.attr("importer");
    if (made.is_none()) return nullptr;
    chosen_ = chosen;
    auto importer = std::make_unique<ObjectImporter>(made);
    ran_ = importer.get();
    return importer;
  }

  std::string input_note() override {
    if (!is_exact_str(filename_)) return {};
    return drv::unmatched_input_note(path_from_python(filename_));
  }

  std::string source_text() const override {
    if (is_exact_str(filename_)) return oxa::importer::source_text(path_from_python(filename_));
    if (is_exact_bytes(filename_)) return oxa::importer::source_text({});
    return "the model given";
  }

  void imported() override {
    self_.attr("dz_nx_graph") = ran_->graph;
    self_.attr("orig_inputs") = ran_->inputs;
    self_.attr("orig_outputs") = ran_->outputs;
    // The passes go on drawing on the importer's budget.
    hold_budget(self_, budget_ ? py::cast(budget_) : py::none());
  }

  void hand_over() override {
    self_.attr("labels") = py::dict();
    self_.attr("tensor_dict") = tensor_dict_to_python(std::make_shared<TensorDict>());
    self_.attr("populate_tensors")();
  }

  void run_step(const drv::PipelineStep& step) override {
    const drv::PipelineStep* first = drv::pipeline_steps().data();
    py::object stand_in = stand_in_for(self_, own_, g_builtin_passes[static_cast<std::size_t>(&step - first)]);
    if (!stand_in) {
      if (!held_) hold();
      Driver::run_step(step);
      return;
    }
    let_go();
    stand_in();
    own_ = py::getattr(self_, "__dict__", py::none());
    options_ = options_of(self_, wanted_);
  }

  void note_exception(const std::string& note) override {
    try {
      throw;
    } catch (py::error_already_set& e) {
      e.value().attr("add_note")(note);
    } catch (...) {
      Driver::note_exception(note);
    }
  }

  const drv::DriverOptions& given_options() const override { return given_; }
  bool given_object(const drv::OptionRow& row) const override { return given_object_ && given_object_(row); }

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

  template <class Run>
  void holding(Run&& run) {
    try {
      run();
    } catch (...) {
      let_go();
      throw;
    }
    let_go();
  }

  // Reads the state from the object's attributes.
  void hold() {
    graph_ = graph_from_python(self_.attr("dz_nx_graph"));
    py::object held = self_.attr("tensor_dict");
    tensors_ = tensor_dict_from_python(held);
    if (!py::isinstance<PyTensorDict>(held)) self_.attr("tensor_dict") = tensor_dict_to_python(tensors_);
    inputs_ = self_.attr("orig_inputs");
    outputs_ = self_.attr("orig_outputs");
    relabeled_names_ = self_.attr("relabeled_names");
    inputs_read_ = strings_from_python(inputs_);
    outputs_read_ = strings_from_python(outputs_);
    relabeled_read_.clear();
    for (auto kv : relabeled_names_) relabeled_read_.emplace_back(py::str(kv.first), py::str(kv.second));
    orig_inputs_ = inputs_read_;
    orig_outputs_ = outputs_read_;
    relabeled_ = relabeled_read_;
    budget_ = budget_of(self_, *tensors_);
    held_ = true;
  }

  // Hands the state back to the object: what changed is written back, and the next pass reads it
  // again.
  void let_go() {
    if (!held_) return;
    held_ = false;
    if (orig_inputs_ != inputs_read_) inputs_[py::slice(0, py::len(inputs_), 1)] = py::cast(orig_inputs_);
    if (orig_outputs_ != outputs_read_) outputs_[py::slice(0, py::len(outputs_), 1)] = py::cast(orig_outputs_);
    if (relabeled_ != relabeled_read_) {
      relabeled_names_.clear();
      for (const auto& [k, v] : relabeled_) relabeled_names_[py::str(k)] = py::str(v);
    }
  }

  // A path's kind by its ending alone (for the notes): the probes of selection all false, but that
  // of an NNEF document, which is a name's ending too.
  struct EndingsOnly : drv::ModelProbes {
    bool saved_model(std::string_view) override { return false; }
    bool nnef(std::string_view path) override { return path.ends_with(".nnef"); }
    bool mmdnn(std::string_view) override { return false; }
    bool mxnet(std::string_view) override { return false; }
    bool caffe(std::string_view) override { return false; }
  };

  py::object self_;
  // The import.
  py::object filename_;
  py::tuple selection_;  // get_importer's arguments after the input
  drv::DriverOptions given_;
  std::function<bool(const drv::OptionRow&)> given_object_;
  EndingsOnly endings_only_;
  drv::InputKind kind_ = drv::InputKind::Unknown;
  bool ir_graph_ = false;  // the note says the .pb file is an MMdnn IR graph
  ObjectImporter* ran_ = nullptr;
  // The passes.
  bool (*wanted_)(const drv::OptionRow&) = read_by_passes;
  py::object own_ = py::getattr(self_, "__dict__", py::none());
  bool held_ = false;
  py::list inputs_, outputs_;
  py::dict relabeled_names_;
  std::vector<std::string> inputs_read_, outputs_read_;
  std::vector<std::pair<std::string, std::string>> relabeled_read_;
};

// The constructor, after its generated signature (make_init): `values` holds the options in the
// table's order. The attributes are set in the order the object lists them.
void init(py::object self, py::object filename, py::tuple values) {
  const GivenOptions given(check_given(values));
  const std::vector<const drv::OptionRow*> kept = drv::kept_options();
  // Selection and the routes read these from the object: they come before the import.
  self.attr("in_format") = "nhwc";
  for (const auto* row : kept)
    if (row->use & drv::kImport) self.attr(std::string(row->name).c_str()) = kept_value(*row, given);
  self.attr("importer") = py::none();

  // A path given as an os.PathLike goes on as the str os.fsdecode makes of it, as a str path
  // would (bytes stay the model itself); a bytearray or memoryview of a model, as its bytes.
  if (!is_exact_str(filename) && is_path(filename)) filename = path_to_python(path_from_python(filename));
  if (PyByteArray_Check(filename.ptr()) || PyMemoryView_Check(filename.ptr()))
    filename = py::module_::import("builtins").attr("bytes")(filename);
  py::list selection;
  for (std::size_t place : drv::kSelection) selection.append(given[drv::driver_options()[place]]);
  // An option the core does not hold counts as given when it is not None and not empty (plug-ins,
  // calibration samples).
  auto given_object = [&given](const drv::OptionRow& row) {
    py::object v = given[row];
    if (v.is_none()) return false;
    const Py_ssize_t n = py::isinstance<py::str>(v) ? -1 : PyObject_Length(v.ptr());
    if (n < 0) PyErr_Clear();  // no length (a scalar, a 0-d array): given all the same
    return n != 0;
  };
  ObjectDriver(self, filename, py::tuple(selection),
               options_from_python([&](const drv::OptionRow& row) { return kept_value(row, given); },
                                   [](const drv::OptionRow&) { return true; }),
               given_object)
      .import();
  self.attr("optimized") = false;

  // The options the pipeline and the passes read; relabeled_names (the passes' record of renamed
  // nodes) comes after panel_shuffle.
  // (By name: the rows of `kept` are the core's, this module holds a copy of the table.)
  static constexpr std::string_view before_renames = drv::option_row("panel_shuffle")->name;
  for (const auto* row : kept) {
    if (row->use & drv::kImport) continue;
    self.attr(std::string(row->name).c_str()) = kept_value(*row, given);
    if (row->name == before_renames) self.attr("relabeled_names") = py::dict();
  }
}

// ---- optimisation pipeline -------------------------------------------------------------------------

// Runs one pass over the driver object's graph and tensors.
void run_pass_on(py::object self, drv::PassFn fn) { ObjectDriver(self, read_by_passes).run_pass_held(fn); }

void optimize_network(py::object self) { ObjectDriver(self, read_by_pipeline).optimize_network_held(); }

// The options the pipeline reads, as the object holds them now (copies: a list changed in place
// later is a change).
py::dict pipeline_options(py::handle self) {
  py::dict held;
  py::object copy = py::module_::import("copy").attr("deepcopy");
  for (const auto& row : drv::driver_options())
    if (row.kept && read_by_pipeline(row)) {
      const std::string name(row.name);
      held[name.c_str()] = copy(py::getattr(self, name.c_str(), py::none()));
    }
  return held;
}

// The pipeline runs once per object (optimize): an option of the pipeline set otherwise since it
// ran changes nothing, which a line says each time the exporter's run meets it, rather than
// write the file as if it had applied. The options it ran with are kept beside the object, as its
// budget is (none for an object that cannot be a key).
void say_options_changed(py::handle self) {
  py::object ran;
  try {
    ran = g_module.attr("_pipeline_options").attr("get")(self);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return;
  }
  if (ran.is_none()) return;
  for (auto [key, then] : py::reinterpret_borrow<py::dict>(ran)) {
    const std::string name = py::str(key);
    py::object now = py::getattr(self, name.c_str(), py::none());
    bool same = true;
    try {
      same = now.equal(then);
    } catch (py::error_already_set&) {
      // values that do not compare (an array): taken as unchanged
    }
    if (same) continue;
    const std::string was = py::repr(then), is = py::repr(now);
    print_line("WARNING: " + name + " is " + is + " now, and was " + was + " when optimize() ran the pipeline, which "
               "runs once per driver: the graph, and so the file, keep what the pipeline made with " + was +
               "; make a new LumetaOptimizer with " + name + "=" + is + " to convert with it");
  }
}

void optimize(py::object self) {
  if (py::bool_(self.attr("optimized"))) {
    say_options_changed(self);
    return;
  }
  py::dict options = pipeline_options(self);
  self.attr("optimize_network")();
  self.attr("optimized") = true;
  try {
    g_module.attr("_pipeline_options")[self] = options;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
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
  for (std::size_t i : oxa::axes::letter_order(py::len(convert_list), in, out))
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

// The constructor's docstring: each option's type, default, values and help, from the table.
std::string init_doc() {
  return std::string(kInitDoc) + "\n\nfilename\n" + wrapped(kFilenameDoc, "    ") + "\n\n" + kOptionsDoc +
         options_doc(drv::driver_options());
}

// When the pipeline runs a pass, from the pipeline table.
std::string pass_doc(std::size_t index, const drv::PipelineStep& step) {
  std::string when;
  if (!step.skip_key.empty()) when = "unless skip_optimizations holds \"" + std::string(step.skip_key) + "\"";
  switch (step.when.test) {
    case drv::SwitchTest::None: break;
    case drv::SwitchTest::Truthy: when = "when " + std::string(step.when.option->name) + " is true"; break;
    case drv::SwitchTest::Equals:
      when = "when " + std::string(step.when.option->name) + " is \"" + std::string(step.when.literal) + "\"";
      break;
    case drv::SwitchTest::NotEquals:
      when = "when " + std::string(step.when.option->name) + " is not \"" + std::string(step.when.literal) + "\"";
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
  m.attr("_pipeline_options") = py::module_::import("weakref").attr("WeakKeyDictionary")();
  // The model hub's handle prefix, shared by selection and the SavedModel route.
  m.attr("_model_hub_prefix") = py::str(std::string(drv::kModelHubPrefix));
  // The warning for an MMdnn IR graph without weights, shared by the core's importer and the MMdnn
  // route.
  m.def("_warn_without_weights", [](py::handle prefix) { drv::warn_without_weights(path_from_python(prefix)); },
        py::arg("prefix"), "Prints the warning when the MMdnn IR graph `prefix` has no weight file beside it.");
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
  body["__init__"] = make_init("lumeta_oxa.optimizer", "LumetaOptimizer.__init__", {"filename"}, drv::driver_options(),
                               py::cpp_function(&init, py::name("_init"), py::arg("self"), py::arg("filename"),
                                                py::arg("values")),
                               init_doc());
  method("clean_filename", py::cpp_function(&clean_filename, py::name("clean_filename"), py::arg("self"),
                                            py::arg("filename"),
                                            "The name `filename` is imported under: itself, unless it is the path "
                                            "of a tar archive, which is extracted beside it (members that would "
                                            "land outside that folder are refused); then the folder in it that "
                                            "holds saved_model.pb."));
  method("get_importer", get_importer_method(std::make_index_sequence<drv::kSelection.size()>{}));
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
