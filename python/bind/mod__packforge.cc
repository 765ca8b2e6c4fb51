// lumeta_oxa._packforge: the binding of the model-file writer. BetterBuilder (the FlatBuffers
// Python Builder API over the core's checked builder, so plug-in writers write into the exporter's
// own buffer), the tables type_flags and dtype_flags, and LumetaExporter: its constructor made
// from the option table, and its methods (_ExporterBase), whose work is done by the core's
// Exporter; this file adapts the driver object, the plug-ins, the memory-map image and the engine
// version to it. python/lumeta_oxa/packforge.py re-exports them.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "oxa/core/pages.h"
#include "oxa/export/exporter.h"
#include "oxa/driver/option_table.h"
#include "oxa/export/writers.h"
#include "pyconvert.h"
#include "pyoptions.h"

namespace py = pybind11;
using namespace oxa;
using namespace oxa::pyb;

namespace {

// --- BetterBuilder ------------------------------------------------------------------------------

struct PyBuilder {
  std::shared_ptr<ModelBuilder> b;
};

template <class T>
T checked_number(py::handle h, const char* what) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>());
  } else {
    if (!PyLong_Check(h.ptr()) && !py::isinstance(h, py::module_::import("numpy").attr("integer")))
      throw TypeError(std::string(what) + ": an integer is required");
    const auto out_of_range = [&] {
      return ValueError(std::string(what) + ": " + std::string(py::str(h)) + " is out of range");
    };
    if constexpr (std::is_same_v<T, bool>) {
      return PyObject_IsTrue(h.ptr()) == 1;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      // The one kind whose range reaches beyond int64.
      py::int_ i(py::reinterpret_borrow<py::object>(h));
      unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();
        throw out_of_range();
      }
      return static_cast<T>(v);
    } else {
      int64_t v;
      try {
        v = int_from_python(h, what);
      } catch (const ValueError&) {
        throw out_of_range();
      }
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        throw out_of_range();
      return static_cast<T>(v);
    }
  }
}

int64_t offset_arg(py::handle h, const char* what) { return checked_number<int64_t>(h, what); }

std::string bytes_of(py::handle s, const std::string& encoding, const std::string& errors) {
  if (PyUnicode_Check(s.ptr()))
    return py::bytes(s.attr("encode")(encoding, errors)).cast<std::string>();
  if (PyBytes_Check(s.ptr()) || PyByteArray_Check(s.ptr()))
    return py::bytes(py::reinterpret_borrow<py::object>(s)).cast<std::string>();
  throw TypeError("CreateString: a str or bytes is required");
}

template <class T>
void def_prepend(py::class_<PyBuilder>& cls, const char* name) {
  std::string n(name);
  cls.def(("Prepend" + n).c_str(), [n](PyBuilder& self, py::handle x) {
    self.b->prepend<T>(checked_number<T>(x, ("Prepend" + n).c_str()));
  });
  cls.def(("Prepend" + n + "Slot").c_str(), [n](PyBuilder& self, py::handle slot, py::handle x, py::handle) {
    // The default is ignored: every scalar a writer sets is stored.
    self.b->prepend_slot<T>(checked_number<int64_t>(slot, "slot"),
                            checked_number<T>(x, ("Prepend" + n + "Slot").c_str()));
  }, py::arg("slot"), py::arg("x"), py::arg("d") = py::none());
}

void bind_builder(py::module_& m) {
  py::class_<PyBuilder> cls(m, "BetterBuilder",
      "FlatBuffers builder of the model file: the FlatBuffers Python Builder API, finishing with "
      "a 4-character file identifier.");
  cls.def(py::init([](py::handle initial) {
        int64_t n = checked_number<int64_t>(initial, "initialSize");
        if (n < 0 || n > (int64_t(1) << 31)) throw ValueError("initialSize out of range");
        return PyBuilder{std::make_shared<ModelBuilder>(static_cast<std::size_t>(n))};
      }), py::arg("initialSize") = 1024)
      .def("StartObject", [](PyBuilder& s, py::handle n) { s.b->start_object(checked_number<int64_t>(n, "StartObject")); })
      .def("EndObject", [](PyBuilder& s) { return s.b->end_object(); })
      .def("StartVector", [](PyBuilder& s, py::handle elem, py::handle count, py::handle align) {
        int64_t e = checked_number<int64_t>(elem, "StartVector"), c = checked_number<int64_t>(count, "StartVector"),
                a = checked_number<int64_t>(align, "StartVector");
        if (e <= 0 || c < 0 || a <= 0) throw ValueError("StartVector: sizes must be positive");
        s.b->start_vector(static_cast<std::size_t>(e), static_cast<std::size_t>(c), static_cast<std::size_t>(a));
      }, py::arg("elemSize"), py::arg("numElems"), py::arg("alignment"))
      .def("EndVector", [](PyBuilder& s, py::object count) {
        std::optional<std::size_t> n;
        if (!count.is_none()) n = checked_number<uint32_t>(count, "EndVector");
        return s.b->end_vector(n);
      }, py::arg("vectorNumElems") = py::none())
      .def("CreateString", [](PyBuilder& s, py::handle str, const std::string& encoding, const std::string& errors) {
        return s.b->create_string(bytes_of(str, encoding, errors));
      }, py::arg("s"), py::arg("encoding") = "utf-8", py::arg("errors") = "strict")
      .def("CreateByteVector", [](PyBuilder& s, py::handle x) {
        std::string bytes = bytes_of(x, "utf-8", "strict");
        return s.b->create_vector(bytes.data(), bytes.size(), 1, 1);
      })
      .def("CreateNumpyVector", [](PyBuilder& s, py::handle x) {
        py::object np = py::module_::import("numpy");
        if (!py::isinstance(x, np.attr("ndarray"))) throw TypeError("CreateNumpyVector: a numpy array is required");
        Tensor t = tensor_from_numpy(x);
        if (!has_data(t.dtype()) || is_complex(t.dtype()))
          throw TypeError("CreateNumpyVector: numpy arrays of numbers only");
        std::size_t elem = dtype_size(t.dtype());
        return s.b->create_vector(t.raw(), static_cast<std::size_t>(t.size()), elem, elem);
      })
      .def("PrependUOffsetTRelative", [](PyBuilder& s, py::handle off) { s.b->prepend_uoffset(offset_arg(off, "PrependUOffsetTRelative")); })
      .def("PrependSOffsetTRelative", [](PyBuilder& s, py::handle off) { s.b->prepend_soffset(offset_arg(off, "PrependSOffsetTRelative")); })
      .def("PrependUOffsetTRelativeSlot", [](PyBuilder& s, py::handle slot, py::handle off, py::handle) {
        s.b->prepend_uoffset_slot(checked_number<int64_t>(slot, "slot"), offset_arg(off, "PrependUOffsetTRelativeSlot"));
      }, py::arg("slot"), py::arg("x"), py::arg("d") = py::none())
      .def("ForceDefaults", [](PyBuilder&, bool) {}, "Scalars are always stored; kept for API compatibility.")
      .def("Offset", [](PyBuilder& s) { return s.b->size(); })
      .def("Finish", [](PyBuilder& s, py::handle root, py::handle fid) {
        std::string id;
        if (!fid.is_none()) id = bytes_of(fid, "utf-8", "strict");
        if (!fid.is_none() && id.size() != 4) throw ValueError("fid must be 4 chars");
        s.b->finish(static_cast<uint32_t>(offset_arg(root, "Finish")), id);
      }, py::arg("rootTable"), py::arg("file_identifier") = py::none())
      .def("FinishWithFileIdentifierx", [](PyBuilder& s, py::handle root, py::handle fid) {
        if (fid.is_none() || !PyUnicode_Check(fid.ptr()) || py::len(fid) != 4) throw ValueError("fid must be 4 chars");
        std::string bytes = py::str(fid);
        int64_t r = offset_arg(root, "FinishWithFileIdentifierx");
        s.b->check_offset(r, "FinishWithFileIdentifierx");
        s.b->finish(static_cast<uint32_t>(r), bytes);
      }, py::arg("root_table"), py::arg("fid"))
      .def("Output", [](PyBuilder& s) {
        auto out = s.b->output();
        return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
      });
  def_prepend<bool>(cls, "Bool");
  def_prepend<uint8_t>(cls, "Byte");
  def_prepend<uint8_t>(cls, "Uint8");
  def_prepend<uint16_t>(cls, "Uint16");
  def_prepend<uint32_t>(cls, "Uint32");
  def_prepend<uint64_t>(cls, "Uint64");
  def_prepend<int8_t>(cls, "Int8");
  def_prepend<int16_t>(cls, "Int16");
  def_prepend<int32_t>(cls, "Int32");
  def_prepend<int64_t>(cls, "Int64");
  def_prepend<float>(cls, "Float32");
  def_prepend<double>(cls, "Float64");
}

ModelBuilder& builder_of(py::handle h) {
  if (!py::isinstance<PyBuilder>(h)) throw TypeError("builder must be a BetterBuilder");
  return *h.cast<PyBuilder&>().b;
}

// --- layers_map ---------------------------------------------------------------------------------

// The run's map from node key to layer number, as plug-in writers see it (read-only, live).
struct PyLayersMap {
  std::shared_ptr<LayerMap> map;
  std::shared_ptr<std::vector<std::string>> order;  // keys in the order they were numbered
};

void bind_layers_map(py::module_& m) {
  py::class_<PyLayersMap>(m, "LayersMap", "Node key -> layer number of the layers written so far.")
      .def("__getitem__", [](const PyLayersMap& v, const std::string& k) { return layer_number(*v.map, k); })
      .def("__contains__", [](const PyLayersMap& v, py::handle k) {
        return PyUnicode_Check(k.ptr()) && v.map->count(std::string(py::str(k))) > 0;
      })
      .def("__len__", [](const PyLayersMap& v) { return v.map->size(); })
      .def("__iter__", [](const PyLayersMap& v) { return py::iter(py::cast(*v.order)); })
      .def("keys", [](const PyLayersMap& v) { return *v.order; })
      .def("get", [](const PyLayersMap& v, const std::string& k, py::object d) -> py::object {
        auto it = v.map->find(k);
        return it == v.map->end() ? d : py::int_(it->second);
      }, py::arg("key"), py::arg("default") = py::none())
      .def("items", [](const PyLayersMap& v) {
        py::list out;
        for (const auto& k : *v.order) out.append(py::make_tuple(k, v.map->at(k)));
        return out;
      });
}

// A layer map from what a caller passed: the run's view, or any mapping of name -> number.
LayerMap layers_from_python(py::handle h, std::shared_ptr<LayerMap>& keep) {
  if (py::isinstance<PyLayersMap>(h)) {
    keep = h.cast<PyLayersMap&>().map;
    return {};
  }
  LayerMap out;
  for (auto kv : h.attr("items")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
    out[std::string(py::str(t[0]))] = checked_number<uint32_t>(t[1], "layer number");
  }
  return out;
}

// --- the driver object --------------------------------------------------------------------------

// The driver's graph and tensor_dict as the core sees them. A plain dict tensor_dict is
// converted; sync() writes back the entries the exporter replaced or added.
struct DriverBinding {
  py::object driver;
  py::object dict;  // the driver's tensor_dict when it is a plain dict, else None
  DriverData data;
  // The bytes each converted entry had: an entry still on them was not replaced. (A text or
  // object array converts to a tag and a strided one to a copy: neither may be written back.)
  std::unordered_map<std::string, const std::byte*> converted;

  explicit DriverBinding(py::object drv, bool with_names) : driver(std::move(drv)) {
    if (py::hasattr(driver, "dz_nx_graph")) data.graph = graph_from_python(driver.attr("dz_nx_graph"));
    if (py::hasattr(driver, "tensor_dict")) {
      py::object td = driver.attr("tensor_dict");
      data.tensors = tensor_dict_from_python(td);
      if (!py::isinstance<PyTensorDict>(td) && !td.is_none()) {
        dict = td;
        data.tensors->for_each([&](const std::string& k, const Tensor& t) { converted[k] = t.raw(); });
      }
    } else {
      data.tensors = std::make_shared<TensorDict>();
    }
    if (with_names) {
      data.orig_inputs = strings_from_python(driver.attr("orig_inputs"));
      data.orig_outputs = strings_from_python(driver.attr("orig_outputs"));
    }
  }
  void sync() {
    if (!dict) return;
    data.tensors->for_each([&](const std::string& k, const Tensor& t) {
      py::str key(k);
      if (dict.contains(key)) {
        auto was = converted.find(k);
        if (was != converted.end() && was->second == t.raw()) return;
        py::object cur = dict[key];
        if (py::isinstance<py::array>(cur) && py::array(cur).data() == static_cast<const void*>(t.raw())) return;
      }
      dict[key] = tensor_to_numpy(t);
    });
  }
};

// The budget the driver object's conversion draws on (kept by the optimizer module beside the
// object), or null: the exporter then sizes one from the values.
std::shared_ptr<ValueBudget> driver_budget(py::handle driver) {
  try {
    py::object held = py::module_::import("lumeta_oxa.optimizer").attr("_value_budgets").attr("get")(driver);
    if (py::isinstance<ValueBudget>(held)) return held.cast<std::shared_ptr<ValueBudget>>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  return nullptr;
}

// --- plug-ins, image and version: the host of one run --------------------------------------------

py::bytes take_output(ModelBuilder& b);

class PyHost : public ExportHost {
 public:
  PyHost(py::object self, py::object builder) : self_(std::move(self)), builder_(std::move(builder)) {}

  void optimize() override { self_.attr("graph").attr("optimize")(); }
  DriverData driver() override {
    binding_ = std::make_unique<DriverBinding>(self_.attr("graph"), true);
    binding_->data.budget = driver_budget(self_.attr("graph"));
    // Only plug-in writers see the layer numbers through the host; without plug-ins there is
    // nothing to keep.
    py::object plugins = self_.attr("user_ops");
    Py_ssize_t count = PyObject_Length(plugins.ptr());
    if (count < 0) {  // no length: ask the plug-ins as they come
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    with_plugins_ = count != 0;
    return binding_->data;
  }
  void sync() {
    if (binding_) binding_->sync();
  }
  py::object plugin_method(std::string_view op) {
    std::string name = "export_" + std::string(op);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    py::object found = py::none();
    for (auto plugin : self_.attr("user_ops"))
      if (py::hasattr(plugin, name.c_str())) {
        found = plugin.attr(name.c_str());
        break;
      }
    cache_[name] = found;
    return found;
  }
  void layer_numbered(const std::string& key, uint32_t number) override {
    if (!with_plugins_) return;
    (*layers_view_)[key] = number;
    order_->push_back(key);
  }
  bool has_plugin_writer(std::string_view op) override {
    return with_plugins_ && !plugin_method(op).is_none();
  }
  uint32_t call_plugin_writer(std::string_view op, ModelBuilder&, const LayerMap& layers,
                              const std::string& name, const std::string* alt_name) override {
    py::object fn = plugin_method(op);
    py::object view = py::cast(PyLayersMap{layers_view_, order_});
    py::object graph = self_.attr("graph");
    py::object node = graph.attr("dz_nx_graph").attr("nodes")[py::str(name)];
    py::object result;
    try {
      result = alt_name ? fn(builder_, graph, view, name, node, *alt_name)
                        : fn(builder_, graph, view, name, node);
    } catch (py::error_already_set& e) {
      e.value().attr("add_note")(writing_note(name, op));  // as the core's writers' errors carry
      throw;
    }
    if (result.is_none()) throw TypeError("export_" + std::string(op) + " returned None instead of a layer offset");
    return static_cast<uint32_t>(checked_number<uint32_t>(result, ("export_" + std::string(op)).c_str()));
  }
  void draw_memory_map(const MemoryPlan& plan, const std::string& path) override {
    const auto& names = plan.layers.names;
    py::module_ image = py::module_::import("lumeta_oxa._memory_map_image");
    py::list steps;
    // The image shows a bounded number of layers (it tells when there are more), so the steps
    // are listed only for a plan it draws.
    const bool drawn = py::int_(image.attr("MAX_LAYERS")).cast<std::size_t>() >= names.size();
    if (drawn)
      for (std::span<const int> step : plan.steps.step_list()) {
        py::list s;
        for (int l : step) s.append(names[static_cast<std::size_t>(l)]);
        steps.append(s);
      }
    py::dict blocks, starts;
    for (std::size_t i = 0; i < names.size(); ++i) blocks[py::str(names[i])] = plan.layers.blocks[i];
    for (auto [l, s] : plan.starts) starts[py::str(names[static_cast<std::size_t>(l)])] = s;
    try {
      image.attr("draw_memory_map")(path_to_python(path), steps, blocks, starts, plan.block_count);
    } catch (py::error_already_set& e) {
      // The image is drawn once the file is complete: a failed image (a full disk) keeps the
      // file's bytes on the error, so that the conversion is not lost with it.
      e.value().attr("oxa_bytes") = take_output(builder_of(builder_));
      e.value().attr("add_note")(text_to_python(
          "save_map: the memory-map image could not be written to '" + path + "'; the .oxa file is complete, "
          "and its bytes are this exception's oxa_bytes attribute"));
      throw;
    }
  }
  // The SVM head goes through the exporter's own export_svm method (a subclass may replace it),
  // with the run's state in the Python forms that method takes: the layer map as a dict, the
  // counter of layer numbers, the list of layer offsets. What it adds is taken back.
  void write_svm(ModelBuilder&, DriverData&, LayerMap& layers_map, uint32_t& layer_index,
                 std::vector<uint32_t>& layers, const std::string& svm) override {
    py::dict map;
    std::vector<std::pair<uint32_t, std::string>> numbered;
    for (const auto& [key, number] : layers_map) numbered.emplace_back(number, key);
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [number, key] : numbered) map[py::str(key)] = number;
    py::list offsets;
    for (uint32_t off : layers) offsets.append(off);
    py::object counter = py::module_::import("itertools").attr("count")(layer_index);
    self_.attr("export_svm")(builder_, self_.attr("graph"), map, counter, offsets, path_to_python(svm));
    for (std::size_t i = layers.size(); i < static_cast<std::size_t>(py::len(offsets)); ++i)
      layers.push_back(checked_number<uint32_t>(offsets[i], "export_svm layer offset"));
    for (auto kv : map) {
      std::string key = py::str(kv.first);
      if (!layers_map.count(key)) layers_map[key] = checked_number<uint32_t>(kv.second, "export_svm layer number");
    }
    layer_index = static_cast<uint32_t>(layers.size());
  }
  std::string engine_version() override {
    return py::str(py::module_::import("lumeta_oxa._engine").attr("version")());
  }

 private:
  py::object self_;
  py::object builder_;
  std::unique_ptr<DriverBinding> binding_;
  bool with_plugins_ = true;
  std::unordered_map<std::string, py::object> cache_;
  // The run's layer numbers as plug-ins see them, kept up to date by layer_numbered.
  std::shared_ptr<LayerMap> layers_view_ = std::make_shared<LayerMap>();
  std::shared_ptr<std::vector<std::string>> order_ = std::make_shared<std::vector<std::string>>();
};

// The exporter's base: the methods of LumetaExporter that the binding supplies.
struct ExporterBase {};

// --- options ------------------------------------------------------------------------------------

std::vector<std::string> names_or_empty(py::handle h) {
  if (h.is_none()) return {};
  return strings_from_python(h);
}

namespace drv = oxa::driver;

// The exporter's option of `row` as its attribute holds it now, checked against the row (refusals
// only: the warnings were given when the exporter was made).
py::object option_value(py::handle self, const drv::OptionRow& row) {
  return check_option(row, self.attr(std::string(row.name).c_str()), false);
}

// A path option: a str, bytes or os.PathLike; None for none.
std::optional<std::string> path_or_none(py::handle path) {
  if (path.is_none()) return std::nullopt;
  return path_from_python(path);
}

// The path of the memory-map image.
std::optional<std::string> map_path(py::handle save_map) {
  check_option(*drv::exporter_option_row("save_map"), save_map, false);
  return path_or_none(save_map);
}

// The alternative names that run() itself put into input_names (output_names) when none were
// given, kept beside them: a later run that finds them there, unchanged, takes them as not given,
// rather than as names already in use.
std::string names_of_run(const drv::OptionRow& row) { return "_" + std::string(row.name) + "_of_run"; }

std::vector<std::string> alternative_names(py::handle self, const drv::OptionRow& row, py::handle names) {
  if (names.is_none()) return {};
  py::object own = py::getattr(self, names_of_run(row).c_str(), py::none());
  if (!own.is_none() && names.is(py::tuple(own)[0]) && names.equal(py::tuple(own)[1])) return {};
  std::vector<std::string> out;
  // None (or "") keeps the node's own name, as an empty alternative name does.
  for (auto n : names) out.push_back(n.is_none() ? std::string() : std::string(py::str(n)));
  return out;
}

// Reads a value of its row's form into its field.
struct FieldReader {
  py::handle self;
  const drv::OptionRow& row;
  const py::object& v;
  ExportOptions& o;

  void operator()(std::monostate) const {}
  void operator()(std::string ExportOptions::*m) const { o.*m = py::str(v); }
  void operator()(bool ExportOptions::*m) const { o.*m = py::bool_(v); }
  void operator()(std::optional<std::string> ExportOptions::*m) const { o.*m = path_or_none(v); }
  void operator()(std::vector<std::string> ExportOptions::*m) const {
    o.*m = row.type == drv::OptionType::AltNames ? alternative_names(self, row, v) : names_or_empty(v);
  }
  void operator()(std::optional<std::vector<std::string>> ExportOptions::*m) const {
    if (!v.is_none()) o.*m = strings_from_python(v);
  }
  void operator()(std::vector<std::pair<std::string, std::string>> ExportOptions::*m) const {
    if (v.is_none()) return;
    for (auto pair : v) {
      py::sequence p = py::reinterpret_borrow<py::sequence>(pair);
      (o.*m).emplace_back(py::str(p[0]), py::str(p[1]));
    }
  }
  void operator()(std::optional<std::vector<std::pair<std::string, Tensor>>> ExportOptions::*m) const {
    if (v.is_none()) return;
    (o.*m).emplace();
    for (auto kv : v.attr("items")()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      (o.*m)->emplace_back(py::str(t[0]), tensor_from_numpy(t[1]));
    }
  }
};

// The options as the exporter's attributes hold them now, each read through its row into its
// field (the driver is only checked; the plug-ins were made by the constructor).
ExportOptions options_of(py::handle self) {
  ExportOptions o;
  for (const auto& row : drv::exporter_options()) {
    if (row.type == drv::OptionType::Object) continue;
    const py::object v = option_value(self, row);
    std::visit(FieldReader{self, row, v, o}, row.export_member);
  }
  return o;
}

// The exporter's constructor, after its generated signature (make_init): `values` holds the
// options in the table's order. Each is checked against its row before anything is kept (a value
// of another form is refused, naming the option); then they are stored, None kept as a new empty
// list where the row says so, and last the plug-ins are made, each module's LumetaExporter called
// with the exporter, so that a plug-in's constructor can read the other options.
void exporter_init(py::object self, py::tuple values) {
  // Rows are told apart by name: this module holds a copy of the table of its own.
  static constexpr std::string_view kPlugins = drv::exporter_option_row("user_ops")->name;
  const auto rows = drv::exporter_options();
  for (std::size_t i = 0; i < rows.size(); ++i) check_option(rows[i], values[i]);
  py::type::of<ExporterBase>().attr("__init__")(self);
  py::object modules;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    py::object value = values[i];
    if (rows[i].name == kPlugins) {
      modules = value;
      continue;
    }
    if (rows[i].empty_list && value.is_none()) value = py::list();
    self.attr(std::string(rows[i].name).c_str()) = value;
  }
  py::list plugins;
  self.attr("user_ops") = plugins;
  for (auto module : modules)
    if (py::hasattr(module, "LumetaExporter")) plugins.append(module.attr("LumetaExporter")(self));
}

// An option that does nothing while the option it needs is false says so, on each run.
void warn_unneeded(py::handle self) {
  for (const auto& row : drv::exporter_options())
    if (!row.needs.empty() && !py::object(self.attr(std::string(row.name).c_str())).is_none() &&
        !py::bool_(self.attr(std::string(row.needs).c_str())))
      drv::warn_needs(row);
}

// What run leaves on the exporter: the alternative names it chose where none were given, and the
// saved layers copies added.
void write_back(py::handle self, const ExportOptions& before, const ExportOptions& after) {
  for (const auto& row : drv::exporter_options()) {
    if (row.type != drv::OptionType::AltNames) continue;
    const auto member = std::get<std::vector<std::string> ExportOptions::*>(row.export_member);
    if (!(before.*member).empty()) continue;
    py::list names = py::cast(after.*member);
    self.attr(std::string(row.name).c_str()) = names;
    self.attr(names_of_run(row).c_str()) = py::make_tuple(names, py::list(names));
  }
  py::object saved = self.attr("save_layers");
  for (std::size_t i = before.save_layers.size(); i < after.save_layers.size(); ++i) {
    if (saved.is_none() || !py::hasattr(saved, "append")) {
      self.attr("save_layers") = py::cast(after.save_layers);
      break;
    }
    saved.attr("append")(after.save_layers[i]);
  }
}

// --- export_tensor's data kinds -----------------------------------------------------------------

[[noreturn]] void raise_value_error(const char* text, py::handle what) {
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text, what);
  PyErr_SetObject(PyExc_ValueError, err.ptr());
  throw py::error_already_set();
}

Value tensor_data_from_python(py::handle data) {
  py::object np = py::module_::import("numpy");
  if (data.is_none()) return None{};
  if (PyUnicode_Check(data.ptr())) return std::string(py::str(data));
  if (PyBool_Check(data.ptr())) return bool(data.ptr() == Py_True);
  if (PyLong_Check(data.ptr())) return int_from_python(data, "value");
  if (PyFloat_Check(data.ptr())) return PyFloat_AsDouble(data.ptr());
  if (py::isinstance(data, np.attr("ndarray"))) {
    py::dtype dt = py::reinterpret_borrow<py::array>(data).dtype();
    // Only native-order dtypes of the ten of type_flags are accepted.
    py::dict flags = py::module_::import("lumeta_oxa._packforge").attr("type_flags");
    if (!flags.contains(dt)) raise_value_error("Numpy NDArray has unsupported type:", dt);
    return tensor_from_numpy(data);
  }
  py::object sequence = py::module_::import("collections.abc").attr("Sequence");
  if (py::isinstance(data, sequence) && !PyBytes_Check(data.ptr())) {
    std::vector<py::object> items;
    for (auto item : data) items.push_back(py::reinterpret_borrow<py::object>(item));
    auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
    if (all([](const py::object& i) { return PyUnicode_Check(i.ptr()); })) {
      StrList out;
      for (auto& i : items) out.push_back(py::str(i));
      return out;
    }
    if (all([](const py::object& i) { return PyLong_Check(i.ptr()); })) {
      IntList out;
      for (auto& i : items) out.push_back(int_from_python(i, "value"));
      return out;
    }
    if (all([](const py::object& i) { return PyFloat_Check(i.ptr()); })) {
      FloatList out;
      for (auto& i : items) out.push_back(PyFloat_AsDouble(i.ptr()));
      return out;
    }
    raise_value_error("Sequence has inconsistent or unsupported data:", py::type::handle_of(data));
  }
  raise_value_error("Unsupported data type:", py::type::handle_of(data));
}

// --- LumetaExporter ------------------------------------------------------------------------------

// The builder's buffers of kPoolKeepsBelow bytes or more as bytes objects, so that a large file
// becomes the bytes object run() returns without a second buffer of its size (the C library maps a
// buffer that large afresh each time: a second one would double the fresh pages and the peak).
// Used with the GIL held (run() never releases it).
//
// Each gets two huge pages more room and asks for huge pages (core/pages.h). The builder writes
// from its buffer's end down, so the buffer is placed to end on a huge-page boundary; take() moves
// the file to the bytes object's start, all of it in huge pages but the part before the first
// huge-page boundary.
class BytesBuffers : public LargeBuffers {
 public:
  ~BytesBuffers() override {
    for (auto& [p, held] : live_) Py_DECREF(held.object);
  }
  uint8_t* allocate(std::size_t size) override {
    const std::size_t huge = huge_page_size();
    const std::size_t room = size + 2 * huge;
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
    if (!o) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    auto* start = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(o));
    uint8_t* p = start;
    if (huge) {
      // The last huge-page boundary in the room, with the buffer below it.
      const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + room) & ~(uintptr_t{huge} - 1);
      p = start + (end - size - reinterpret_cast<uintptr_t>(start));
      prefer_huge_pages(start, start + room);
    }
    live_[p] = {o, static_cast<std::size_t>(p - start)};
    return p;
  }
  void deallocate(uint8_t* p) override {
    auto it = live_.find(p);
    if (it == live_.end()) return;
    Py_DECREF(it->second.object);
    live_.erase(it);
  }
  // The bytes object of a buffer the builder released, cut down to the file: `size` bytes that
  // start `offset` bytes in.
  py::bytes take(uint8_t* p, std::size_t offset, std::size_t size) {
    auto it = live_.find(p);
    if (it == live_.end()) throw ValueError("the builder's buffer is not a bytes object");
    auto [o, lead] = it->second;
    live_.erase(it);
    try {
      ModelBuilder::move_to_front(p - lead, lead + offset, size);  // may be interrupted
    } catch (...) {
      Py_DECREF(o);
      throw;
    }
    if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(o);
  }

 private:
  struct Held {
    PyObject* object;
    std::size_t lead;  // where the buffer starts in the bytes object
  };
  std::unordered_map<uint8_t*, Held> live_;
};

// The finished model file as a bytes object of its exact size: a large file's own bytes object,
// else a copy out of the builder's pooled buffer (which goes back to the pool).
py::bytes take_output(ModelBuilder& b) {
  if (b.in_large_buffer()) {
    std::size_t reserved = 0, offset = 0;
    uint8_t* raw = b.release_raw(reserved, offset);
    return static_cast<BytesBuffers*>(b.large_buffers())->take(raw, offset, reserved - offset);
  }
  const std::size_t size = b.output().size();
  PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!o) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(o);
  b.copy_out(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(o)));
  return bytes;
}

// Runs a built-in writer called from Python; a failure with an object open makes the builder
// unusable rather than corrupt.
template <class F>
auto guarded(ModelBuilder& b, F&& f) {
  try {
    return f();
  } catch (...) {
    if (b.nested()) b.poison();
    throw;
  }
}

Graph& graph_of_driver(py::handle self, std::shared_ptr<Graph>& keep) {
  keep = graph_from_python(self.attr("graph").attr("dz_nx_graph"));
  return *keep;
}

void bind_exporter(py::module_& m) {
  py::class_<ExporterBase> cls(m, "_ExporterBase", py::dynamic_attr());
  cls.def(py::init<>());

  cls.def("run", [](py::object self) {
    ExportOptions before = options_of(self);
    warn_unneeded(self);
    auto builder = std::make_shared<ModelBuilder>(1024, std::make_unique<BytesBuffers>());
    PyHost host(self, py::cast(PyBuilder{builder}));
    Exporter ex(host, before);
    try {
      ex.run(builder);
    } catch (...) {
      host.sync();
      write_back(self, before, ex.options());
      throw;
    }
    host.sync();
    write_back(self, before, ex.options());
    return take_output(*builder);
  }, "Optimises the driver's graph (once: the driver's optimize), plans memory, writes every layer "
     "and returns the bytes of the .oxa model file. Printed lines report what was left out (a "
     "node whose op has no writer, a rejected alternative name) and the memory plan's sizes.");

  cls.def("export_tensor", [](py::object, py::handle builder, py::handle name, py::handle shape, py::handle data) {
    ModelBuilder& b = builder_of(builder);
    Value v = tensor_data_from_python(data);
    std::optional<IntList> s;
    if (!shape.is_none()) {
      s.emplace();
      for (auto e : shape) s->push_back(checked_number<int64_t>(e, "shape"));
    }
    return guarded(b, [&] { return export_tensor(b, std::string(py::str(name)), s ? &*s : nullptr, v); });
  }, py::arg("builder"), py::arg("name"), py::arg("shape") = py::none(), py::arg("data") = py::none());

  cls.def("generate_layer", [](py::object, py::handle builder, py::handle node, py::handle op, py::handle name,
                               py::handle shape, py::handle inputs, py::handle params) {
    ModelBuilder& b = builder_of(builder);
    NodeData d = nodedata_from_python(node);
    auto code = static_cast<oxax::Op>(checked_number<uint16_t>(op, "op"));
    auto off = [&](py::handle h, const char* what) -> uint32_t {
      if (h.is_none()) return 0;
      int64_t o = offset_arg(h, what);
      if (o == 0) return 0;
      b.check_offset(o, what);
      return static_cast<uint32_t>(o);
    };
    uint32_t n = off(name, "name"), s = off(shape, "shape"), i = off(inputs, "inputs"), p = off(params, "params");
    return guarded(b, [&] { return generate_layer(b, d, code, n, s, i, p); });
  }, py::arg("builder"), py::arg("node"), py::arg("op"), py::arg("name"), py::arg("shape"),
     py::arg("inputs") = py::none(), py::arg("params") = py::none());

  for (const auto& row : writer_table()) {
    LayerWriter fn = row.fn;
    std::string method = "export_" + std::string(row.op);
    cls.def(method.c_str(), [fn](py::object, py::handle builder, py::handle graph, py::handle layers,
                                 py::handle name, py::handle node, py::handle alt_name) {
      ModelBuilder& b = builder_of(builder);
      DriverBinding drv(py::reinterpret_borrow<py::object>(graph), false);
      std::shared_ptr<LayerMap> shared;
      LayerMap own = layers_from_python(layers, shared);
      NodeData d = nodedata_from_python(node);
      std::string key = py::str(name);
      std::optional<std::string> alt;
      if (!alt_name.is_none()) alt = std::string(py::str(alt_name));
      WriterArgs args{b, drv.data, shared ? *shared : own, key, d, alt ? &*alt : nullptr};
      uint32_t out = guarded(b, [&] { return fn(args); });
      drv.sync();
      return out;
    }, py::arg("builder"), py::arg("graph"), py::arg("layers"), py::arg("name"), py::arg("node"),
       py::arg("alt_name") = py::none());
  }

  // The SVM head (run calls it when the svm option is set): its layers are written into the
  // builder, their offsets appended to `layers` and their names entered into `layers_map` with
  // the next values of the counter `layer_index`.
  cls.def("export_svm", [](py::object, py::handle builder, py::handle graph, py::handle layers_map,
                           py::handle layer_index, py::list layers, py::handle svm) {
    ModelBuilder& b = builder_of(builder);
    DriverBinding drv(py::reinterpret_borrow<py::object>(graph), false);
    std::shared_ptr<LayerMap> shared;
    LayerMap map = layers_from_python(layers_map, shared);
    LayerMap& numbers = shared ? *shared : map;
    std::vector<uint32_t> offsets;
    for (auto off : layers) offsets.push_back(checked_number<uint32_t>(off, "layer offset"));
    const std::size_t before = offsets.size();
    py::object next_of = py::module_::import("builtins").attr("next");
    uint32_t first = PyIndex_Check(layer_index.ptr())
                         ? checked_number<uint32_t>(layer_index, "layer_index")
                         : checked_number<uint32_t>(next_of(layer_index), "layer_index");
    uint32_t next = first;
    const std::string svm_dir = path_from_python(svm);
    guarded(b, [&] { export_svm(b, drv.data, numbers, next, offsets, svm_dir); });
    drv.sync();
    // The counter has given `first`; it gives one more value for each further layer.
    if (!PyIndex_Check(layer_index.ptr()))
      for (uint32_t i = first + 1; i < next; ++i) next_of(layer_index);
    for (std::size_t i = before; i < offsets.size(); ++i) layers.append(offsets[i]);
    for (const auto& [key, number] : numbers)
      if (number >= first) layers_map[py::str(key)] = number;
  }, py::arg("builder"), py::arg("graph"), py::arg("layers_map"), py::arg("layer_index"),
     py::arg("layers"), py::arg("svm"));

  cls.def("export_external_constant", [](py::object, py::handle builder, const std::string& name, py::handle array) {
    ModelBuilder& b = builder_of(builder);
    if (!py::isinstance(array, py::module_::import("numpy").attr("ndarray")))
      throw TypeError("external constant " + name + " must be a numpy array");
    Tensor t = tensor_from_numpy(array);
    return guarded(b, [&] { return export_external_constant(b, name, t); });
  }, py::arg("builder"), py::arg("name"), py::arg("np_array"));

  cls.def("add_copy", [](py::object self) {
    ExportOptions o = options_of(self);
    ExportOptions before = o;
    DriverBinding drv(self.attr("graph"), false);
    if (!drv.data.graph) throw ValueError("the driver has no graph");
    PyHost host(self, py::none());
    Exporter ex(host, o);
    ex.add_copy(drv.data);
    drv.sync();
    write_back(self, before, ex.options());
  });

  cls.def("validate_model", [](py::object self) {
    std::shared_ptr<Graph> keep;
    Exporter::validate_model(graph_of_driver(self, keep));
  });

  cls.def("memory_map", [](py::object self, py::handle graph, py::handle block_size, py::handle opt_map,
                           py::handle save_map, py::handle save_layers) {
    std::shared_ptr<Graph> g = graph_from_python(graph);
    std::vector<std::string> outputs = strings_from_python(self.attr("graph").attr("orig_outputs"));
    const std::optional<std::string> path = map_path(save_map);
    PyHost host(self, py::none());
    Exporter ex(host, ExportOptions{});
    return ex.memory_map(*g, outputs, checked_number<int64_t>(block_size, "block_size"),
                         PyObject_IsTrue(opt_map.ptr()) == 1, path, names_or_empty(save_layers));
  }, py::arg("graph"), py::arg("block_size"), py::arg("opt_map"), py::arg("save_map"), py::arg("save_layers"));

  auto placement = [](bool largest) {
    return [largest](py::object, py::handle steps, py::handle blocks_in, py::handle total) {
      std::vector<std::string> names;
      std::vector<int64_t> blocks;
      std::unordered_map<std::string, int> index;
      for (auto kv : blocks_in.attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        index[py::str(t[0])] = static_cast<int>(names.size());
        names.push_back(py::str(t[0]));
        int64_t n = checked_number<int64_t>(t[1], "block count");
        if (n < 1) throw ValueError("block counts must be at least 1");
        blocks.push_back(n);
      }
      std::vector<std::vector<int>> s;
      for (auto step : steps) {
        s.emplace_back();
        for (auto l : step) {
          auto it = index.find(py::str(l));
          if (it == index.end()) throw KeyError(std::string(py::str(l)));
          s.back().push_back(it->second);
        }
      }
      int64_t tb = checked_number<int64_t>(total, "total_blocks");
      const Lifetimes lifetimes = lifetimes_of(s, blocks.size());
      Placement p = largest ? largest_first_map(lifetimes, blocks, tb) : greedy_step_map(lifetimes, blocks, tb);
      py::dict out;
      for (auto [l, st] : p) out[py::str(names[static_cast<std::size_t>(l)])] = st;
      return out;
    };
  };
  cls.def("greedy_step_map", placement(false), py::arg("layer_steps"), py::arg("layer_blocks"), py::arg("total_blocks"));
  cls.def("largest_first_map", placement(true), py::arg("layer_steps"), py::arg("layer_blocks"), py::arg("total_blocks"));
}

void bind_tables(py::module_& m) {
  py::object np = py::module_::import("numpy");
  py::object nt = py::none();
  try {
    nt = py::module_::import("flatbuffers.number_types");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  const std::pair<const char*, const char*> kinds[] = {
      {"int8", "Int8Flags"},   {"uint8", "Uint8Flags"},   {"int16", "Int16Flags"},
      {"uint16", "Uint16Flags"}, {"int32", "Int32Flags"},   {"uint32", "Uint32Flags"},
      {"int64", "Int64Flags"},   {"uint64", "Uint64Flags"}, {"float32", "Float32Flags"},
      {"float64", "Float64Flags"}};
  py::dict type_flags, dtype_flags;
  for (const auto& [dt, flags] : kinds) {
    py::object key = np.attr("dtype")(dt);
    type_flags[key] = nt.is_none() ? py::object(py::str(flags)) : nt.attr(flags);
    dtype_flags[key] = static_cast<int>(require_datatype(*dtype_from_name(dt)));
  }
  m.attr("type_flags") = type_flags;
  m.attr("dtype_flags") = dtype_flags;
}

constexpr const char* kExporterDoc =
    "Writes the driver's graph as one .oxa model file:\n\n"
    "    driver = LumetaOptimizer(\"model.tflite\")\n"
    "    data = LumetaExporter(graph=driver, name=\"model\").run()   # the file's bytes\n"
    "    open(\"model.oxa\", \"wb\").write(data)\n\n"
    "The constructor only keeps the options (help(LumetaExporter.__init__) lists them); run() "
    "optimises the driver's graph (once), plans memory, writes the file and returns its bytes.";
constexpr const char* kExporterInitDoc =
    "Keeps the export options; nothing is converted before run(). A value of another form than an "
    "option takes (a path for graph, a str for a list, labels that are no strings …) is refused "
    "here with a TypeError naming the option and the form it takes.";

// LumetaExporter: the binding's methods (_ExporterBase) and a constructor made from the option
// table, with its parameters, annotations, defaults and help.
void make_exporter_class(py::module_& m) {
  py::dict scope;
  scope["LumetaOptimizer"] = py::module_::import("lumeta_oxa.optimizer").attr("LumetaOptimizer");
  const std::string doc = std::string(kExporterInitDoc) + "\n\n" +
                          wrapped("Options, by position in this order or by keyword (type = default):", "") +
                          options_doc(drv::exporter_options());
  py::dict body;
  body["__module__"] = "lumeta_oxa.packforge";
  body["__doc__"] = kExporterDoc;
  body["__init__"] = make_init("lumeta_oxa.packforge", "LumetaExporter.__init__", {}, drv::exporter_options(),
                               py::cpp_function(&exporter_init, py::name("_init"), py::arg("self"),
                                                py::arg("values")),
                               doc, scope);
  py::object type = py::module_::import("builtins").attr("type");
  m.attr("LumetaExporter") = type("LumetaExporter", py::make_tuple(m.attr("_ExporterBase")), body);
}

}  // namespace

PYBIND11_MODULE(_packforge, m) {
  import_core();
  m.doc() = "The .oxa model-file writer's binding: BetterBuilder, the exporter's methods "
            "(_ExporterBase), type_flags, dtype_flags.";
  bind_tables(m);
  bind_builder(m);
  bind_layers_map(m);
  bind_exporter(m);
  m.attr("_options") = options_table(oxa::driver::exporter_options());
  make_exporter_class(m);
  m.def("_verify_model", [](py::bytes data) {
    std::string_view bytes = data;
    return verify_model({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }, "Whether bytes are a model file that passes the FlatBuffers verifier (for tests).");
}
