// The rows of the option table (the driver's and the exporter's), for the sources that name a
// row where they are compiled: the pipeline's switches and the importers' arguments say
// option_row("name"), which does not compile for a name the table lacks. Everything else reads
// the table through options.h (driver_options, exporter_options, find_option). Included by a few
// sources of this folder only (it brings the exporter's header), and by bindings for its
// constants (kSelection), never for the address of a row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "oxa/driver/options.h"
#include "oxa/export/exporter.h"
#include "oxa/passes/pass_options.h"

namespace oxa::driver {

namespace option_rows {

using O = OptionType;
using D = DriverOptions;
using P = passes::PassOptions;
using E = ExportOptions;

inline constexpr std::array<std::string_view, 2> kNnefLayouts{"nhwc", "nchw"};
inline constexpr std::array<std::string_view, 3> kOnnxLayouts{"none", "nchw", "nhwc"};
inline constexpr std::array<std::string_view, 4> kIoTypes{"none", "float32", "int8", "uint8"};
inline constexpr std::array<std::string_view, 2> kUint8OrNone{"none", "uint8"};
inline constexpr std::array<std::string_view, 3> kPanelTargets{"armv7", "armv8", "avx2"};
inline constexpr std::array<std::string_view, 1> kDefaultSkips{"conv_mul4"};
inline constexpr std::array<int64_t, 4> kDefaultShape{1, 224, 224, 3};

// The constructor's options after `filename`, in its positional order.
inline constexpr std::array<OptionRow, 19> kDriverOptions{{
    {.name = "nnef_format", .type = O::Choice, .member = &D::nnef_format, .text = "nhwc",
     .accepted = kNnefLayouts, .check = OptionCheck::Refuse,
     .use = kImport, .annotation = "str",
     .selection = 1,
     .help = "How the file takes an NNEF document's 4-D graph inputs. \"nchw\": they are converted, "
             "the file takes NHWC data. \"nhwc\": they are kept as declared; a document that "
             "declares NCHW inputs then takes NCHW data, with a transpose inside the file."},
    {.name = "skip_optimizations", .type = O::SkipKeys, .member = &D::skip_optimizations,
     .keys = kDefaultSkips, .check = OptionCheck::Warn, .use = kPipeline,
     .annotation = "list[str] | None",
     .kept = 6,
     .help = "Skip keys of the passes not to run. None means [\"conv_mul4\"]: the padding of convolution channels to multiples of 4 "
             "stays off; [] runs every pass. The file computes the same values whichever passes "
             "run; a skipped fold leaves more layers in it."},
    {.name = "panel_shuffle", .type = O::Text, .member = &D::panel_shuffle, .accepted = kPanelTargets,
     .check = OptionCheck::Warn, .otherwise = "a true value other than these stores panels of 4",
     .use = kPipeline, .annotation = "str | None",
     .pass_member = &P::panel_shuffle, .kept = 7,
     .help = "Stores convolution filters in panels of output channels for a target: \"armv7\" "
             "(panels of 8 or 4), \"armv8\" (16, 8 or 4), \"avx2\" (32, 16, 8 or 4), True "
             "panels of 4; the largest that divides the channel count is taken. None (or False) "
             "keeps filters in their plain order. Another value warns; a true one stores panels "
             "of 4."},
    {.name = "default_shape", .type = O::Shape, .member = &D::default_shape, .shape = kDefaultShape,
     .use = kImport, .annotation = "list[int] | None",
     .form = "a list of ints, such as [1, 3, 224, 224], or None",
     .kept = 1,
     .help = "The whole shape given to an ONNX graph input whose dimensions the model leaves "
             "open, and the input shape of the TensorFlow, PyTorch, MXNet and Caffe routes. It is "
             "applied in the order given: None means [1, 224, 224, 3] (NHWC: batch, height, "
             "width, channels); an input the model declares NCHW needs its shape in NCHW order, "
             "such as [1, 3, 224, 224]."},
    {.name = "user_ops", .type = O::Object, .object = ObjectDefault::EmptyList, .use = kImport,
     .annotation = "list",
     .selection = 2,
     .help = "Plug-in modules. A module's Textlift, Irlift or Graphlift attribute, called with the "
             "importer, gives translators (import_<op> methods) that come before the importer's "
             "own. The TFLite, ONNX and .oxa importers take none."},
    {.name = "quantize", .type = O::Flag, .member = &D::quantize, .use = kImport, .annotation = "bool",
     .selection = 4, .kept = 2,
     .help = "Keras, SavedModel, TF-Hub and frozen TensorFlow graphs only: quantise while "
             "converting to TFLite (needs TensorFlow), calibrated on `samples`."},
    {.name = "input_type", .type = O::Choice, .member = &D::input_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline,
     .annotation = "str",
     .pass_member = &P::input_type, .kept = 3,
     .help = "Datatype of the file's inputs. \"none\" keeps them as imported. \"int8\" or "
             "\"uint8\": a float input takes 8-bit data with scale 1/128 and zero point 0 (int8) "
             "or 128 (uint8), so real = (q - zero point) / 128, followed by a dequantise layer "
             "(a quantise layer that read it gives its own scale and zero point instead); a "
             "quantised input keeps its scale and moves its zero point by 128 to the other 8-bit "
             "type. \"float32\": a quantised input takes float data, followed by a quantise layer."},
    {.name = "output_type", .type = O::Choice, .member = &D::output_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline,
     .annotation = "str",
     .pass_member = &P::output_type, .kept = 4,
     .help = "Datatype of the file's outputs. \"int8\" or \"uint8\": an output that dequantises "
             "8-bit data gives that data instead (its zero point moved by 128 for the other "
             "8-bit type), an 8-bit output of the other type gets a quantise layer. An output "
             "computed in float has no scale to quantise with: it stays float, with the line "
             "\"WARNING: We are unable to adjust output <name>. Maintaining as float.\". "
             "\"float32\": an 8-bit output gets a dequantise layer."},
    {.name = "samples", .type = O::Object, .use = kImport, .annotation = "object",
     .selection = 5,
     .help = "Calibration samples for `quantize`: arrays, a .npy or .npz file or a folder of .npy "
             "files; None draws random ones of default_shape."},
    {.name = "num_samples", .type = O::Count, .member = &D::num_samples, .count = 10, .use = kImport,
     .annotation = "int", .selection = 6,
     .help = "How many calibration samples `quantize` uses."},
    {.name = "model_input_type", .type = O::NumpyType, .member = &D::model_input_type,
     .object = ObjectDefault::Float32, .use = kImport,
     .annotation = "type", .form = "a numpy type, such as numpy.float32",
     .selection = 7,
     .help = "Element type of the model's inputs: of the calibration samples, and of the inputs "
             "of an ONNX graph cut with subgraph_names (int8 and uint8 are kept, any other type "
             "gives float32)."},
    {.name = "subgraph_names", .type = O::Names, .member = &D::subgraph_names, .use = kImport,
     .annotation = "list",
     .form = "[input names, output names], two lists of tensor names such as [['input'], ['output']], "
             "or []",
     .selection = 3,
     .help = "Cuts the model: [input names, output names] (tensor names of the model) converts "
             "only what lies between them; [] converts it whole. TFLite, ONNX and the "
             "TensorFlow routes."},
    {.name = "quant_tensor", .type = O::Flag, .member = &D::quant_tensor, .use = kPipeline,
     .annotation = "bool",
     .kept = 8,
     .help = "Gives the int8 filter of each convolution quantised per channel one scale, the "
             "largest of its channels' (the other channels lose precision)."},
    {.name = "quant_channel", .type = O::Flag, .member = &D::quant_channel, .use = kPipeline,
     .annotation = "bool",
     .kept = 10,
     .help = "Gives the int8 filter of each convolution quantised per tensor one scale per "
             "output channel, each channel spread over the int8 range."},
    {.name = "force_quant_tensor", .type = O::Flag, .member = &D::force_quant_tensor,
     .annotation = "bool",
     .pass_member = &P::force_quant_tensor, .kept = 9,
     .help = "With quant_tensor: grouped and depthwise convolutions too, and the scale is "
             "chosen among the channels whose zero point is 0."},
    {.name = "quant_norm", .type = O::Text, .member = &D::quant_norm, .text = "unsigned", .use = kImport,
     .annotation = "str",
     .selection = 8,
     .help = "How calibration samples of 0 to 255 are scaled: \"unsigned\" to 0 to 1, "
             "\"signed\" to -1 to 1."},
    {.name = "activation_datatype", .type = O::Choice, .member = &D::activation_datatype, .text = "none",
     .accepted = kUint8OrNone, .check = OptionCheck::Warn,
     .otherwise = "it changes nothing: only \"uint8\" converts the activations", .use = kPipeline,
     .annotation = "str",
     .kept = 11,
     .help = "\"uint8\": int8 layers that carry an activation field (convolutions, dense "
             "layers …) give uint8 data instead, their zero points moved by 128."},
    {.name = "transpose_conv_filter_datatype", .type = O::Choice,
     .member = &D::transpose_conv_filter_datatype, .text = "none", .accepted = kUint8OrNone,
     .use = kPipeline, .annotation = "str",
     .pass_member = &P::transpose_conv_filter_datatype, .kept = 12,
     .help = "\"uint8\": int8 transpose-convolution filters become uint8, values and zero point "
             "moved by 128. Another value but \"none\" changes nothing and prints \"Cannot adjust "
             "transpose convolution filter to <value> currently.\"."},
    {.name = "onnx_input_format", .type = O::Choice, .member = &D::onnx_input_format, .text = "none",
     .accepted = kOnnxLayouts, .check = OptionCheck::Warn,
     .otherwise = "a 4-D input is then converted from NCHW, as with \"nchw\"", .use = kImport,
     .annotation = "str",
     .kept = 5,
     .help = "Layout of an ONNX model's 4-D graph inputs. \"nchw\": they are converted, the file "
             "takes NHWC data. \"none\" and \"nhwc\": an input read by a convolution, pooling or "
             "other image operator is converted all the same; one read only by element-wise or "
             "shape operators keeps the model's order. The file's input shape says which order "
             "to feed."},
}};

// The exporter's options, in its constructor's positional order. `graph` and `name` have no
// default; the others' defaults are those the signature shows.
inline constexpr std::array<OptionRow, 14> kExporterOptions{{
    {.name = "graph", .type = O::Driver, .required = true, .annotation = "LumetaOptimizer",
     .form = "a LumetaOptimizer, the driver whose graph is written",
     .help = "The driver whose graph is written; run() calls its optimize() first."},
    {.name = "name", .type = O::String, .required = true, .annotation = "str", .form = "a str",
     .export_member = &E::name,
     .help = "The model's name, stored in the file."},
    {.name = "mem_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .export_member = &E::mem_map,
     .help = "Plans the activations' memory in blocks of 1024 bytes (BlockCount, BlockSize); False "
             "leaves the plan out."},
    {.name = "opt_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .export_member = &E::opt_map,
     .help = "Tries a second placement (largest first), keeps the smaller plan, and prints the "
             "plan's sizes."},
    {.name = "save_map", .type = O::Path, .otherwise = "no memory plan is made, so no image is written",
     .annotation = "str or os.PathLike",
     .form = "the path of the memory-map image to write (a str or os.PathLike), or None", .needs = "mem_map",
     .export_member = &E::save_map,
     .help = "Writes a PNG image of the memory plan there (a folder: mem_map.png in it); needs mem_map."},
    {.name = "save_layers", .type = O::NameList, .annotation = "list of str",
     .form = "a list of node names, such as ['output'], or None",
     .export_member = &E::save_layers,
     .help = "Outputs that keep their memory for the whole run, to be read afterwards."},
    {.name = "copy_layers", .type = O::NamePairs, .annotation = "list of (source, target)",
     .form = "a list of (source, target) pairs of node names, such as [('output', 'state')], or None",
     .export_member = &E::copy_layers,
     .help = "The target becomes a variable layer that a copy layer fills with the source's output on "
             "each run."},
    {.name = "svm", .type = O::Path, .annotation = "str",
     .form = "the folder describing an SVM classifier head (a str or os.PathLike), or None",
     .export_member = &E::svm,
     .help = "A folder describing an SVM classifier head, appended after the graph's layers."},
    {.name = "ext_constants", .type = O::Arrays, .annotation = "dict of str to array",
     .form = "a dict of layer names to numpy arrays, or None",
     .export_member = &E::ext_constants,
     .help = "Extra constant layers, written first; a name a node already has is skipped with a "
             "warning."},
    {.name = "labels", .type = O::NameList, .annotation = "list of str",
     .form = "a list of str, such as ['cat', 'dog'], or None", .export_member = &E::labels,
     .help = "Class labels stored in the file."},
    {.name = "input_names", .type = O::AltNames, .annotation = "list of str",
     .form = "a list of str, one per input (None or '' keeps an input's own name), or None",
     .export_member = &E::input_names,
     .help = "Other names for the inputs, one per input, in order; a list of another length or "
             "holding a name in use is ignored with a printed line."},
    {.name = "output_names", .type = O::AltNames, .annotation = "list of str",
     .form = "a list of str, one per output (None or '' keeps an output's own name), or None",
     .export_member = &E::output_names,
     .help = "The same for the outputs."},
    {.name = "user_ops", .type = O::Object, .object = ObjectDefault::EmptyTuple, .annotation = "list of modules",
     .help = "A module's LumetaExporter attribute gives layer writers (export_<op>) that come before "
             "the built-in ones."},
    {.name = "normalization", .type = O::String, .text = "none", .annotation = "str", .form = "a str",
     .export_member = &E::normalization,
     .help = "Text stored in the file's \"image_normalization\" resource."},
}};

}  // namespace option_rows

using option_rows::kDriverOptions;

// get_importer's parameters after `filename`: the places in the table of the rows with a
// `selection`, in its order. Known where compiled, so that the Python driver's get_importer takes
// as many as the table gives. Places, not addresses: a module outside the library that includes
// this header holds a copy of the table of its own; the library's rows are driver_options()[place].
inline constexpr auto kSelection = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& row : kDriverOptions) n += row.selection != 0;
    return n;
  }();
  std::array<std::size_t, count> places{};
  for (std::size_t i = 0; i < kDriverOptions.size(); ++i)
    if (kDriverOptions[i].selection) places[kDriverOptions[i].selection - 1u] = i;
  return places;
}();

// The row of that name. Used where a constant is needed, so that a name the table lacks is an
// error of the build.
consteval const OptionRow* option_row(std::string_view name) {
  for (const auto& row : kDriverOptions)
    if (row.name == name) return &row;
  throw "no driver option of that name";
}

}  // namespace oxa::driver
