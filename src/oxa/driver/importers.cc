/*
 * Ties each kind of model input to the importer that reads it and to the options that importer is
 * handed. The argument lists are built at compile time from the option table; from_args walks one
 * of them, picks the matching members out of DriverOptions and calls an opener function with them,
 * so the order of a list is also the parameter order of its opener. A caller looks up a row by
 * kind and calls its make where it has one, or tflite_importer for bytes in memory, and gets an
 * importer that is constructed but not yet run. The warning functions then compare the options
 * with the chosen row: one needs just the row, the other the graph and input names of the finished
 * import.
 */
#include "oxa/driver/importers.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/tensor.h"
#include "oxa/driver/option_table.h"
#include "oxa/homelift/homelift.h"
#include "oxa/mmdnn/irlift.h"
#include "oxa/nnef/textlift.h"
#include "oxa/onnx/protolift.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::driver {

namespace {

// The keyword stays empty, and that is what marks the argument as positional to a reader of the
// row.
consteval ImporterArg positional(std::string_view option) { return {option_row(option)}; }
// Without `as` the keyword is the option's own name: keyword("default_shape") gives
// "default_shape", while keyword("onnx_input_format", "input_format") looks up the first name and
// hands the value over under the second.
consteval ImporterArg keyword(std::string_view option, std::string_view as = {}) {
  return {option_row(option), as.empty() ? option_row(option)->name : as};
}

// The arguments after the path.
constexpr std::array kTfliteRoute{positional("quantize"),    positional("subgraph_names"),
                                  positional("samples"),     positional("num_samples"),
                                  positional("model_input_type"), positional("quant_norm")};
// The six arguments of kTfliteRoute with user_ops after them. They carry no keywords, so their
// position alone tells the receiver which is which.
constexpr std::array kFrozenGraphRoute{positional("quantize"),    positional("subgraph_names"),
                                       positional("samples"),     positional("num_samples"),
                                       positional("model_input_type"), positional("quant_norm"),
                                       positional("user_ops")};
constexpr std::array kMmdnnRoute{positional("user_ops")};
constexpr std::array kInMemoryRoute{positional("subgraph_names"), positional("user_ops")};
// The type is spelled out because std::array cannot deduce its element type from an empty list.
constexpr std::array<ImporterArg, 0> kHomelift{};
constexpr std::array kFlatlift{keyword("subgraph_names")};
// The core ignores the keywords and passes these by position, so their order has to follow the
// parameters of onnx() below, even though the package could take them in another order.
constexpr std::array kProtolift{keyword("onnx_input_format", "input_format"), keyword("default_shape"),
                                keyword("subgraph_names"), keyword("model_input_type")};
constexpr std::array kTextlift{positional("nnef_format"), keyword("user_ops")};

// The core's side of a row: `open` called with the model's source and the values of the row's
// arguments `kArgs`, in their order, each its option's member of DriverOptions. An option without
// a member is a Python object the core does not hold (plug-ins, calibration samples) and is left
// out; any other must have one, or this does not compile. So the core hands its importer what the
// package hands its own, and an argument `open` does not take (or takes as another type) is an
// error of the build.
template <const auto& kArgs, std::size_t I>
auto argument(const DriverOptions& options) {
  constexpr const OptionRow& row = *kArgs[I].option;
  // An empty tuple adds nothing to the tuple_cat in from_args, so the opener has no parameter for
  // such an option. kInMemoryRoute lists subgraph_names and user_ops, yet tflite_bytes takes just
  // the bytes and subgraph_names.
  if constexpr (std::holds_alternative<std::monostate>(row.member)) {
    static_assert(row.type == OptionType::Object || row.type == OptionType::Modules,
                  "an importer's option needs a member of DriverOptions");
    return std::tuple<>();
  } else {
    // The tuple holds a reference to the member, not a copy, so `options` has to live until the
    // opener returns. The index of the variant is known at compile time and selects the member's
    // type.
    return std::tie(options.*std::get<row.member.index()>(row.member));
  }
}

template <const auto& kArgs, auto open, class Source>
std::unique_ptr<Importer> from_args(Source&& source, const DriverOptions& options) {
  // The index sequence expands to one argument() call per entry of kArgs, in order, after the
  // source. The source keeps its value category, so a shared_ptr passed as an rvalue is moved into
  // the opener's parameter, while a path goes through as a const reference.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::apply(open, std::tuple_cat(std::forward_as_tuple(std::forward<Source>(source)),
                                           argument<kArgs, I>(options)...));
  }(std::make_index_sequence<kArgs.size()>{});
}

// A row's `make`: from_args over the path.
template <const auto& kArgs, auto open>
std::unique_ptr<Importer> make(const std::string& path, const DriverOptions& options) {
  // Each instantiation is a plain function with the signature of ImporterRow::make, which is why a
  // constexpr table can hold its address.
  return from_args<kArgs, open>(path, options);
}

std::unique_ptr<Importer> own_model(const std::string& path) {
  return std::make_unique<LiftImporter<homelift::Homelift>>(path);
}

// Only subgraph_names comes from the options; the two arguments before it are fixed here and in
// tflite_bytes, so a change to one opener usually belongs in the other too.
std::unique_ptr<Importer> tflite(const std::string& path, const std::vector<std::vector<std::string>>& subgraph_names) {
  return std::make_unique<LiftImporter<tfl::Flatlift>>(tfl::Flatlift::read_file(path), "none", 1, subgraph_names);
}

std::unique_ptr<Importer> tflite_bytes(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                       const std::vector<std::vector<std::string>>& subgraph_names) {
  return std::make_unique<LiftImporter<tfl::Flatlift>>(std::move(bytes), "none", 1, subgraph_names);
}

// The four option parameters have four different types, so swapping two of them here without
// swapping them in kProtolift does not compile.
std::unique_ptr<Importer> onnx(const std::string& path, const std::string& input_format,
                               const std::vector<int64_t>& default_shape,
                               const std::vector<std::vector<std::string>>& subgraph_names, DType model_input_type) {
  return std::make_unique<LiftImporter<protolift::Protolift>>(protolift::Protolift::read_file(path), path, input_format,
                                                              1, default_shape, subgraph_names, model_input_type);
}

std::unique_ptr<Importer> nnef_model(const std::string& path, const std::string& nnef_format) {
  return std::make_unique<LiftImporter<nnef::Textlift>>(path, nnef_format);
}

// An MMdnn IR graph by its prefix or its folder.
std::unique_ptr<Importer> mmdnn_model(const std::string& path) {
  // The probe found the prefix; should it be gone since, the importer says what is missing.
  const std::string prefix = mmdnn_prefix(path).value_or(path);
  // Printed before the importer is constructed, so the line appears even if the constructor
  // throws.
  warn_without_weights(prefix);
  return std::make_unique<LiftImporter<mmdnn::Irlift>>(prefix);
}

using K = InputKind;

// The rows follow the order of InputKind. Whether the core can import a kind is told by `make`,
// not by `module`: the Mmdnn row has no module, because the package goes through a route method,
// but it does have a `make`. `what` is filled in just for the rows with a `make`, since only their
// warnings print it.
constexpr std::array<ImporterRow, 11> kImporters{{
    {K::Keras, {}, "import_keras_model", kTfliteRoute},
    {K::SavedModel, {}, "import_saved_model", kTfliteRoute},
    {K::OwnModel, "lumeta_oxa.homelift", "Homelift", kHomelift, make<kHomelift, own_model>, "a converted .oxa model"},
    {K::FrozenGraph, {}, "import_tf_1_x_model", kFrozenGraphRoute},
    {K::TFLite, "lumeta_oxa.flatlift", "Flatlift", kFlatlift, make<kFlatlift, tflite>, "a TFLite model"},
    {K::Onnx, "lumeta_oxa.protolift", "Protolift", kProtolift, make<kProtolift, onnx>, "an ONNX model"},
    {K::PyTorch, {}, "import_pytorch_model", kMmdnnRoute},
    {K::Nnef, "lumeta_oxa.textlift", "Textlift", kTextlift, make<kTextlift, nnef_model>, "an NNEF model"},
    {K::Mmdnn, {}, "import_mmdnn_model", kMmdnnRoute, make<kMmdnnRoute, mmdnn_model>, "an MMdnn IR graph"},
    {K::Mxnet, {}, "import_mxnet_model", kMmdnnRoute},
    {K::Caffe, {}, "import_caffe_model", kMmdnnRoute},
}};

// The package's route for a model in memory; the core reads TFLite bytes (tflite_importer).
constexpr ImporterRow kInMemory{K::Unknown, {}, "import_binary_model", kInMemoryRoute};

}  // namespace

std::span<const ImporterRow> importer_rows() { return kImporters; }

// The pointer leads into a constant table with static storage, so it stays valid for the whole run
// and is not the caller's to free.
const ImporterRow* importer_row(InputKind kind) {
  for (const auto& row : kImporters)
    if (row.kind == kind) return &row;
  return nullptr;
}

// This row is not in kImporters, so importer_row never returns it, and with a null `make` it is
// passed over by warn_options_unread.
const ImporterRow& in_memory_importer_row() { return kInMemory; }

std::unique_ptr<Importer> tflite_importer(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          const DriverOptions& options) {
  return from_args<kInMemoryRoute, tflite_bytes>(std::move(bytes), options);
}

namespace {

// Whether `options` holds the option of `row` at another value than its default.
bool set_otherwise(const OptionRow& row, const DriverOptions& options) {
  // Built once, on the first call. Only values are compared, so an option that the user set
  // explicitly to its default counts as not set.
  static const DriverOptions defaults;
  return std::visit(
      [&](auto member) {
        // An option without a member has no value to compare here; warn_options_unread asks
        // `given` about it instead.
        if constexpr (std::is_same_v<decltype(member), std::monostate>) return false;
        else return !(options.*member == defaults.*member);
      },
      row.member);
}

// "a", "a and b", "a, b and c".
std::string spoken_list(const std::vector<std::string>& items) {
  std::string s;
  // With three items, i = 1 gets ", " and i = 2 gets " and ". The test for i == 0 comes first, so
  // a single item gets no separator although it is also the last.
  for (std::size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return s;
}

// `at` holds positions in a shape, counted from 0, not sizes: {1, 2} gives "extents 1 and 2", {0}
// gives "extent 0".
std::string extents_text(const std::vector<int64_t>& at) {
  std::vector<std::string> items;
  for (int64_t e : at) items.push_back(std::to_string(e));
  return (at.size() == 1 ? "extent " : "extents ") + spoken_list(items);
}

}  // namespace

void warn_options_unread(const ImporterRow& row, const DriverOptions& options,
                         const std::function<bool(const OptionRow&)>& given) {
  if (!row.make) return;
  for (const OptionRow& option : driver_options()) {
    // An option with an empty `applies` is not tied to particular importers, and there would be no
    // text to end the line with.
    if (option.applies.empty()) continue;
    const bool taken = std::any_of(row.args.begin(), row.args.end(), [&](const ImporterArg& a) {
      return a.option->name == option.name;
    });
    // An empty `given` is tested before it is called, since calling an empty std::function throws;
    // such an option then counts as not set. `taken` follows the row's list, so user_ops given for
    // an NNEF model draws no line, as kTextlift names it.
    const bool set = std::holds_alternative<std::monostate>(option.member) ? given && given(option)
                                                                           : set_otherwise(option, options);
    if (set && !taken)
      print_line("WARNING: " + std::string(option.name) + " does nothing for " + std::string(row.what) + ": " +
                 std::string(option.applies));
  }
}

void warn_after_import(const ImporterRow& row, const DriverOptions& options, const Graph& graph,
                       const std::vector<std::string>& inputs, const std::vector<std::string>& defaulted,
                       const std::vector<std::string>& open_batch) {
  // The emptiness test guards the read of subgraph_names[0]. When that first list names tensors,
  // the line is left out.
  if (row.kind == InputKind::Onnx && set_otherwise(*option_row("default_shape"), options) && defaulted.empty() &&
      (options.subgraph_names.empty() || options.subgraph_names[0].empty())) {
    if (open_batch.empty()) {
      print_line("WARNING: default_shape does nothing for this ONNX model: each of its inputs declares its extents "
                 "(an open batch alone takes batch 1), and default_shape gives the shape of an input that leaves "
                 "dimensions open");
    } else {
      // The batch is what the input does not declare: say what sets it.
      std::vector<std::string> names;
      for (const std::string& n : open_batch) names.push_back("'" + n + "'");
      print_line("WARNING: default_shape does nothing for this ONNX model: its inputs declare their extents but the "
                 "batch of " + spoken_list(names) + ", and LumetaOptimizer converts an open batch at 1, whatever "
                 "default_shape's first entry (default_shape gives the shape of an input that leaves dimensions "
                 "after the batch open); to convert another batch, declare it in the model");
    }
  }
  // What follows concerns open extents in TFLite inputs; other kinds are done here.
  if (row.kind != InputKind::TFLite) return;
  for (const std::string& input : inputs) {
    const NodeData* d = graph.find(input);
    if (!d || !d->contains("output_shape")) continue;
    const IntList shape = d->output_shape();
    std::vector<int64_t> open;
    // For a shape of [1, -1, -1, 3] this collects 1 and 2, and the line then says "extents 1 and 2
    // are open". Each input with an open extent gets a line of its own.
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] < 0) open.push_back(static_cast<int64_t>(i));
    if (open.empty()) continue;
    print_line("WARNING: the TFLite model's input '" + input + "' has the shape " + shape_text(shape) + ", whose " +
               extents_text(open) + (open.size() == 1 ? " is" : " are") +
               " open (-1): a TFLite model is converted at the extents its file gives each input, and default_shape "
               "does not apply to it. A TFLite file gives an open extent as -1 in the tensor's shape_signature, "
               "beside the extent to run with in its shape; save the model with the input's shape fixed.");
  }
}

void warn_without_weights(const std::string& prefix) {
  std::error_code ec;
  // The overload with an error code does not throw: a file whose status cannot be read counts as
  // missing and is warned about.
  if (std::filesystem::is_regular_file(prefix + ".npy", ec)) return;
  print_line(std::string(kNoWeights) + " '" + prefix +
             ".npy' is missing, so the filters, biases and statistics get random values: the file has the model's "
             "structure, not its values. Put the weight file beside '" + prefix + ".pb' to convert the model's "
             "weights.");
}

std::unique_ptr<Importer> NoRoutes::route(InputKind kind, const std::string& path, const DriverOptions&) {
  // Throws whatever the kind, so a caller should come here only after finding that the row has no
  // `make`.
  throw ImportError("converting " + std::string(input_kind_name(kind)) + " models (" + path +
                    ") needs the lumeta_oxa Python package and the framework concerned");
}

}  // namespace oxa::driver
