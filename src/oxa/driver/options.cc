#include "oxa/driver/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/pipeline.h"

namespace oxa::driver {

namespace {

constexpr std::array<std::string_view, 2> kNnefLayouts{"nhwc", "nchw"};
constexpr std::array<std::string_view, 3> kOnnxLayouts{"none", "nchw", "nhwc"};
constexpr std::array<std::string_view, 4> kIoTypes{"none", "float32", "int8", "uint8"};
constexpr std::array<std::string_view, 2> kUint8OrNone{"none", "uint8"};
constexpr std::array<std::string_view, 3> kPanelTargets{"armv7", "armv8", "avx2"};
constexpr std::array<std::string_view, 1> kDefaultSkips{"conv_mul4"};
constexpr std::array<int64_t, 4> kDefaultShape{1, 224, 224, 3};

using O = OptionType;
using D = DriverOptions;

// The constructor's options after `filename`, in its positional order.
constexpr std::array<OptionRow, 19> kOptions{{
    {.name = "nnef_format", .type = O::Choice, .member = &D::nnef_format, .text = "nhwc",
     .accepted = kNnefLayouts, .check = OptionCheck::Refuse,
     .use = kImport, .annotation = "str",
     .help = "How the file takes an NNEF document's 4-D graph inputs. \"nchw\": they are converted, "
             "the file takes NHWC data. \"nhwc\": they are kept as declared; a document that "
             "declares NCHW inputs then takes NCHW data, with a transpose inside the file."},
    {.name = "skip_optimizations", .type = O::SkipKeys, .member = &D::skip_optimizations,
     .keys = kDefaultSkips, .check = OptionCheck::Warn, .use = kPipeline,
     .annotation = "list[str] | None",
     .help = "Skip keys of the passes not to run. None means [\"conv_mul4\"]: the padding of convolution channels to multiples of 4 "
             "stays off; [] runs every pass. The file computes the same values whichever passes "
             "run; a skipped fold leaves more layers in it."},
    {.name = "panel_shuffle", .type = O::Text, .member = &D::panel_shuffle, .accepted = kPanelTargets,
     .check = OptionCheck::Warn, .otherwise = "a true value other than these stores panels of 4",
     .use = kPipeline | kPasses, .annotation = "str | None",
     .help = "Stores convolution filters in panels of output channels for a target: \"armv7\" "
             "(panels of 8 or 4), \"armv8\" (16, 8 or 4), \"avx2\" (32, 16, 8 or 4), True "
             "panels of 4; the largest that divides the channel count is taken. None (or False) "
             "keeps filters in their plain order. Another value warns; a true one stores panels "
             "of 4."},
    {.name = "default_shape", .type = O::Shape, .member = &D::default_shape, .shape = kDefaultShape,
     .use = kImport, .annotation = "list[int] | None",
     .form = "a list of ints, such as [1, 3, 224, 224], or None",
     .help = "The whole shape given to an ONNX graph input whose dimensions the model leaves "
             "open, and the input shape of the TensorFlow, PyTorch, MXNet and Caffe routes. It is "
             "applied in the order given: None means [1, 224, 224, 3] (NHWC: batch, height, "
             "width, channels); an input the model declares NCHW needs its shape in NCHW order, "
             "such as [1, 3, 224, 224]."},
    {.name = "user_ops", .type = O::Object, .object = ObjectDefault::EmptyList, .use = kImport,
     .annotation = "list",
     .help = "Plug-in modules. A module's Textlift, Irlift or Graphlift attribute, called with the "
             "importer, gives translators (import_<op> methods) that come before the importer's "
             "own. The TFLite, ONNX and .oxa importers take none."},
    {.name = "quantize", .type = O::Flag, .member = &D::quantize, .use = kImport, .annotation = "bool",
     .help = "Keras, SavedModel, TF-Hub and frozen TensorFlow graphs only: quantise while "
             "converting to TFLite (needs TensorFlow), calibrated on `samples`."},
    {.name = "input_type", .type = O::Choice, .member = &D::input_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline | kPasses,
     .annotation = "str",
     .help = "Datatype of the file's inputs. \"none\" keeps them as imported. \"int8\" or "
             "\"uint8\": a float input takes 8-bit data with scale 1/128 and zero point 0 (int8) "
             "or 128 (uint8), so real = (q - zero point) / 128, followed by a dequantise layer "
             "(a quantise layer that read it gives its own scale and zero point instead); a "
             "quantised input keeps its scale and moves its zero point by 128 to the other 8-bit "
             "type. \"float32\": a quantised input takes float data, followed by a quantise layer."},
    {.name = "output_type", .type = O::Choice, .member = &D::output_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline | kPasses,
     .annotation = "str",
     .help = "Datatype of the file's outputs. \"int8\" or \"uint8\": an output that dequantises "
             "8-bit data gives that data instead (its zero point moved by 128 for the other "
             "8-bit type), an 8-bit output of the other type gets a quantise layer. An output "
             "computed in float has no scale to quantise with: it stays float, with the line "
             "\"WARNING: We are unable to adjust output <name>. Maintaining as float.\". "
             "\"float32\": an 8-bit output gets a dequantise layer."},
    {.name = "samples", .type = O::Object, .use = kImport, .annotation = "object",
     .help = "Calibration samples for `quantize`: arrays, a .npy or .npz file or a folder of .npy "
             "files; None draws random ones of default_shape."},
    {.name = "num_samples", .type = O::Count, .member = &D::num_samples, .count = 10, .use = kImport,
     .annotation = "int", .help = "How many calibration samples `quantize` uses."},
    {.name = "model_input_type", .type = O::NumpyType, .object = ObjectDefault::Float32, .use = kImport,
     .annotation = "type", .form = "a numpy type, such as numpy.float32",
     .help = "Element type of the model's inputs: of the calibration samples, and of the inputs "
             "of an ONNX graph cut with subgraph_names (int8 and uint8 are kept, any other type "
             "gives float32)."},
    {.name = "subgraph_names", .type = O::Names, .member = &D::subgraph_names, .use = kImport,
     .annotation = "list",
     .form = "[input names, output names], two lists of tensor names such as [['input'], ['output']], "
             "or []",
     .help = "Cuts the model: [input names, output names] (tensor names of the model) converts "
             "only what lies between them; [] converts it whole. TFLite, ONNX and the "
             "TensorFlow routes."},
    {.name = "quant_tensor", .type = O::Flag, .member = &D::quant_tensor, .use = kPipeline,
     .annotation = "bool",
     .help = "Gives the int8 filter of each convolution quantised per channel one scale, the "
             "largest of its channels' (the other channels lose precision)."},
    {.name = "quant_channel", .type = O::Flag, .member = &D::quant_channel, .use = kPipeline,
     .annotation = "bool",
     .help = "Gives the int8 filter of each convolution quantised per tensor one scale per "
             "output channel, each channel spread over the int8 range."},
    {.name = "force_quant_tensor", .type = O::Flag, .member = &D::force_quant_tensor, .use = kPasses,
     .annotation = "bool",
     .help = "With quant_tensor: grouped and depthwise convolutions too, and the scale is "
             "chosen among the channels whose zero point is 0."},
    {.name = "quant_norm", .type = O::Text, .member = &D::quant_norm, .text = "unsigned", .use = kImport,
     .annotation = "str",
     .help = "How calibration samples of 0 to 255 are scaled: \"unsigned\" to 0 to 1, "
             "\"signed\" to -1 to 1."},
    {.name = "activation_datatype", .type = O::Choice, .member = &D::activation_datatype, .text = "none",
     .accepted = kUint8OrNone, .check = OptionCheck::Warn,
     .otherwise = "it changes nothing: only \"uint8\" converts the activations", .use = kPipeline,
     .annotation = "str",
     .help = "\"uint8\": int8 layers that carry an activation field (convolutions, dense "
             "layers …) give uint8 data instead, their zero points moved by 128."},
    {.name = "transpose_conv_filter_datatype", .type = O::Choice,
     .member = &D::transpose_conv_filter_datatype, .text = "none", .accepted = kUint8OrNone,
     .use = kPipeline | kPasses, .annotation = "str",
     .help = "\"uint8\": int8 transpose-convolution filters become uint8, values and zero point "
             "moved by 128. Another value but \"none\" changes nothing and prints \"Cannot adjust "
             "transpose convolution filter to <value> currently.\"."},
    {.name = "onnx_input_format", .type = O::Choice, .member = &D::onnx_input_format, .text = "none",
     .accepted = kOnnxLayouts, .check = OptionCheck::Warn,
     .otherwise = "a 4-D input is then converted from NCHW, as with \"nchw\"", .use = kImport,
     .annotation = "str",
     .help = "Layout of an ONNX model's 4-D graph inputs. \"nchw\": they are converted, the file "
             "takes NHWC data. \"none\" and \"nhwc\": an input read by a convolution, pooling or "
             "other image operator is converted all the same; one read only by element-wise or "
             "shape operators keeps the model's order. The file's input shape says which order "
             "to feed."},
}};

// The exporter's options, in its constructor's positional order. `graph` and `name` have no
// default; the others' defaults are those the signature shows.
constexpr std::array<OptionRow, 14> kExporterOptions{{
    {.name = "graph", .type = O::Driver, .required = true, .annotation = "LumetaOptimizer",
     .form = "a LumetaOptimizer, the driver whose graph is written",
     .help = "The driver whose graph is written; run() calls its optimize() first."},
    {.name = "name", .type = O::String, .required = true, .annotation = "str", .form = "a str",
     .help = "The model's name, stored in the file."},
    {.name = "mem_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .help = "Plans the activations' memory in blocks of 1024 bytes (BlockCount, BlockSize); False "
             "leaves the plan out."},
    {.name = "opt_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .help = "Tries a second placement (largest first), keeps the smaller plan, and prints the "
             "plan's sizes."},
    {.name = "save_map", .type = O::Path, .otherwise = "no memory plan is made, so no image is written",
     .annotation = "str or os.PathLike",
     .form = "the path of the memory-map image to write (a str or os.PathLike), or None", .needs = "mem_map",
     .help = "Writes a PNG image of the memory plan there (a folder: mem_map.png in it); needs mem_map."},
    {.name = "save_layers", .type = O::NameList, .annotation = "list of str",
     .form = "a list of node names, such as ['output'], or None",
     .help = "Outputs that keep their memory for the whole run, to be read afterwards."},
    {.name = "copy_layers", .type = O::NamePairs, .annotation = "list of (source, target)",
     .form = "a list of (source, target) pairs of node names, such as [('output', 'state')], or None",
     .help = "The target becomes a variable layer that a copy layer fills with the source's output on "
             "each run."},
    {.name = "svm", .type = O::Path, .annotation = "str",
     .form = "the folder describing an SVM classifier head (a str or os.PathLike), or None",
     .help = "A folder describing an SVM classifier head, appended after the graph's layers."},
    {.name = "ext_constants", .type = O::Arrays, .annotation = "dict of str to array",
     .form = "a dict of layer names to numpy arrays, or None",
     .help = "Extra constant layers, written first; a name a node already has is skipped with a "
             "warning."},
    {.name = "labels", .type = O::NameList, .annotation = "list of str",
     .form = "a list of str, such as ['cat', 'dog'], or None", .help = "Class labels stored in the file."},
    {.name = "input_names", .type = O::AltNames, .annotation = "list of str",
     .form = "a list of str, one per input (None or '' keeps an input's own name), or None",
     .help = "Other names for the inputs, one per input, in order; a list of another length or "
             "holding a name in use is ignored with a printed line."},
    {.name = "output_names", .type = O::AltNames, .annotation = "list of str",
     .form = "a list of str, one per output (None or '' keeps an output's own name), or None",
     .help = "The same for the outputs."},
    {.name = "user_ops", .type = O::Object, .object = ObjectDefault::EmptyTuple, .annotation = "list of modules",
     .help = "A module's LumetaExporter attribute gives layer writers (export_<op>) that come before "
             "the built-in ones."},
    {.name = "normalization", .type = O::String, .text = "none", .annotation = "str", .form = "a str",
     .help = "Text stored in the file's \"image_normalization\" resource."},
}};

std::string shown(std::string_view value) { return "'" + std::string(value) + "'"; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Python's str.find: the position of the first `ch`, or -1.
std::ptrdiff_t find(const std::string& s, char ch) {
  auto pos = s.find(ch);
  return pos == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

// Python's list indexing: a negative index counts from the end.
std::size_t index(std::ptrdiff_t i, std::size_t size) {
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return static_cast<std::size_t>(i);
}

}  // namespace

DriverOptions::DriverOptions() {
  for (const auto& row : kOptions) {
    if (auto m = std::get_if<std::string D::*>(&row.member)) this->*(*m) = std::string(row.text);
    else if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member))
      this->*(*m) = row.text.empty() ? std::nullopt : std::optional<std::string>(row.text);
    else if (auto m = std::get_if<bool D::*>(&row.member)) this->*(*m) = row.flag;
    else if (auto m = std::get_if<int64_t D::*>(&row.member)) this->*(*m) = row.count;
    else if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member))
      this->*(*m) = std::vector<std::string>(row.keys.begin(), row.keys.end());
    else if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member))
      this->*(*m) = std::vector<int64_t>(row.shape.begin(), row.shape.end());
    else if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member))
      (this->*(*m)).clear();
  }
}

std::span<const OptionRow> driver_options() { return kOptions; }
std::span<const OptionRow> exporter_options() { return kExporterOptions; }

int option_index(std::string_view name) {
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    if (kOptions[i].name == name) return static_cast<int>(i);
  return -1;
}

const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

const OptionRow* find_option(std::string_view name) { return find_option(kOptions, name); }

std::vector<std::string_view> accepted_values(const OptionRow& row) {
  if (row.type != OptionType::SkipKeys) return {row.accepted.begin(), row.accepted.end()};
  std::vector<std::string_view> keys;
  auto add = [&](std::string_view k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  for (const auto& step : pipeline_steps()) {
    add(step.skip_key);
    add(step.ignored_key);
  }
  return keys;
}

std::string quoted_list(std::span<const std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", \"" : "\"") + std::string(values[i]) + "\"";
  return out;
}

std::string shown_default(const OptionRow& row) {
  if (row.required) return {};
  switch (row.type) {
    case OptionType::Choice: return shown(row.text);
    case OptionType::Text: return row.text.empty() ? "None" : shown(row.text);
    case OptionType::Flag: return row.flag ? "True" : "False";
    case OptionType::Count: return std::to_string(row.count);
    case OptionType::SkipKeys:
    case OptionType::Shape: return "None";
    case OptionType::Names: return "[]";
    case OptionType::Object:
    case OptionType::NumpyType:
      switch (row.object) {
        case ObjectDefault::None: return "None";
        case ObjectDefault::EmptyList: return "[]";
        case ObjectDefault::EmptyTuple: return "()";
        case ObjectDefault::Float32: return "numpy.float32";
      }
      return "None";
    case OptionType::String: return shown(row.text);
    case OptionType::Driver:
    case OptionType::Path:
    case OptionType::NameList:
    case OptionType::NamePairs:
    case OptionType::AltNames:
    case OptionType::Arrays: return "None";
  }
  return "None";
}

std::optional<std::string> option_text(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<std::string D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return o.*(*m);
  return std::nullopt;
}

bool option_truth(const DriverOptions& o, const OptionRow& row) {
  if (auto m = std::get_if<bool D::*>(&row.member)) return o.*(*m);
  if (auto m = std::get_if<int64_t D::*>(&row.member)) return o.*(*m) != 0;
  if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member)) return (o.*(*m)).has_value() && !(o.*(*m))->empty();
  if (auto m = std::get_if<std::string D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<int64_t> D::*>(&row.member)) return !(o.*(*m)).empty();
  if (auto m = std::get_if<std::vector<std::vector<std::string>> D::*>(&row.member)) return !(o.*(*m)).empty();
  return false;
}

std::span<const std::string_view> accepted_input_types() { return find_option("input_type")->accepted; }
std::span<const std::string_view> accepted_output_types() { return find_option("output_type")->accepted; }

bool takes(const OptionRow& row, std::string_view value) {
  return std::find(row.accepted.begin(), row.accepted.end(), value) != row.accepted.end();
}

void check_choice(const OptionRow& row, const std::optional<std::string>& value, std::string_view shown) {
  if (row.check == OptionCheck::None || (value && takes(row, *value))) return;
  if (row.check == OptionCheck::Refuse)
    throw ValueError(std::string(row.name) + " must be one of " + quoted_list(row.accepted) + ", not " +
                     std::string(shown));
  print_line("WARNING: " + std::string(row.name) + " should be one of " + quoted_list(row.accepted) + ", not " +
             std::string(shown) + ": " + std::string(row.otherwise));
}

void warn_read_as(const OptionRow& row, std::string_view shown, std::string_view read_as) {
  const std::string_view form = row.type == OptionType::Flag ? "True or False" : row.form;
  print_line("WARNING: " + std::string(row.name) + " takes " + std::string(form) + ", not " + std::string(shown) +
             ": it is read as " + std::string(read_as));
}

void warn_flag(const OptionRow& row, std::string_view shown, bool truth) {
  warn_read_as(row, shown, truth ? "True" : "False");
}

void refuse_form(const OptionRow& row, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + std::string(row.form) + ", not " + std::string(shown));
}

void refuse_item(const OptionRow& row, std::size_t index, std::string_view shown) {
  throw TypeError(std::string(row.name) + " must be " + std::string(row.form) + "; its item " +
                  std::to_string(index) + " is " + std::string(shown));
}

void warn_needs(const OptionRow& row) {
  print_line("WARNING: " + std::string(row.name) + " needs " + std::string(row.needs) +
             ", which is False: " + std::string(row.otherwise));
}

void check_skip_keys(const OptionRow& row, std::span<const GivenKey> keys) {
  const auto known = accepted_values(row);
  std::string all;
  for (auto k : known) all += (all.empty() ? "" : ", ") + std::string(k);
  for (const auto& key : keys) {
    if (key.text && std::find(known.begin(), known.end(), *key.text) != known.end()) continue;
    print_line("WARNING: " + std::string(row.name) + ": " + key.shown +
               " is no skip key, so it skips nothing (the keys: " + all + ")");
  }
}

void warn_skip_keys_string(const OptionRow& row, std::string_view value, std::string_view shown) {
  std::string inside;
  for (auto k : accepted_values(row))
    if (value.find(k) != std::string_view::npos) inside += (inside.empty() ? "" : ", ") + std::string(k);
  print_line("WARNING: " + std::string(row.name) + " is one string, " + std::string(shown) +
             ", not a list: it skips every key found inside it (" + (inside.empty() ? "none" : inside) +
             "); pass a list of keys, such as [" + std::string(shown) + "]");
}

void refuse_skip_keys(const OptionRow& row, std::string_view shown) {
  throw ValueError(std::string(row.name) + " must be a list of skip keys, not " + std::string(shown));
}

void check_options(const DriverOptions& o) {
  for (const auto& row : kOptions) {
    if (auto m = std::get_if<std::string D::*>(&row.member); m && row.type == OptionType::Choice)
      check_choice(row, o.*(*m), shown(o.*(*m)));
    if (auto m = std::get_if<std::optional<std::string> D::*>(&row.member); m && (o.*(*m)) && !row.accepted.empty())
      check_choice(row, o.*(*m), shown(*(o.*(*m))));
    if (auto m = std::get_if<std::vector<std::string> D::*>(&row.member); m && row.type == OptionType::SkipKeys) {
      std::vector<GivenKey> keys;
      for (const auto& k : o.*(*m)) keys.push_back({k, shown(k)});
      check_skip_keys(row, keys);
    }
  }
}

std::vector<std::size_t> convert_format_order(std::size_t size, std::string_view in_format,
                                              std::string_view out_format) {
  const std::string in = lower(in_format), out = lower(out_format);
  const std::ptrdiff_t in_n = find(in, 'n'), in_c = find(in, 'c');
  const std::ptrdiff_t out_n = find(out, 'n'), out_c = find(out, 'c');

  const std::size_t n = index(in_n, size);
  const std::size_t c = index(in_c, size);
  std::vector<std::size_t> sizes;  // the other entries, in order (-1 matches no position)
  for (std::size_t i = 0; i < size; ++i)
    if (static_cast<std::ptrdiff_t>(i) != in_n && static_cast<std::ptrdiff_t>(i) != in_c)
      sizes.push_back(i);

  std::vector<std::optional<std::size_t>> result(size);
  result[index(out_n, size)] = n;
  result[index(out_c, size)] = c;
  std::size_t next = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<std::ptrdiff_t>(i) == out_n || static_cast<std::ptrdiff_t>(i) == out_c) continue;
    if (next >= sizes.size()) throw IndexError("list index out of range");
    result[i] = sizes[next++];
  }
  std::vector<std::size_t> order;
  order.reserve(size);
  for (const auto& r : result) order.push_back(*r);
  return order;
}

}  // namespace oxa::driver
