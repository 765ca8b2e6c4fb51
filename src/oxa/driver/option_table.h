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

// The nnef_format row refers to this list for its accepted values and repeats one of them, "nhwc",
// as its default text, so a change of spelling here must be made there too. Like the other lists
// before the tables it has static storage, so the rows can refer to it for as long as the program
// runs.
inline constexpr std::array<std::string_view, 2> kNnefLayouts{"nhwc", "nchw"};
// For onnx_input_format. Unlike the NNEF list it has "none", the default; by the row's help,
// "none" and "nhwc" are treated alike and only "nchw" takes every 4-D input as NHWC. The row is
// marked OptionCheck::Refuse, and this list says only which words are accepted, so a word added
// here needs handling in the importer as well.
inline constexpr std::array<std::string_view, 3> kOnnxLayouts{"none", "nchw", "nhwc"};
// input_type and output_type share this list, so a type added or removed changes both. Both rows
// are used by import and pipeline alike, so both stages must know each word. With the scale and
// zero points the input_type help gives, real = (q - zero point) / 128: int8 code 64 with zero
// point 0 and uint8 code 192 with zero point 128 both stand for 0.5. The two types differ by a
// shift of 128, and nothing is rescaled.
inline constexpr std::array<std::string_view, 4> kIoTypes{"none", "float32", "int8", "uint8"};
// Shared by activation_datatype and transpose_conv_filter_datatype, which treat other values
// differently: the first is marked OptionCheck::Warn, while the second sets no check in its row
// and its help describes a printed line instead. "none" leaves int8 layers as they are, so int8
// needs no word of its own. Going to uint8 moves values and zero point by 128 together: -128
// becomes 0, 127 becomes 255 and a zero point of 0 becomes 128, while the real values stay the
// same.
inline constexpr std::array<std::string_view, 2> kUint8OrNone{"none", "uint8"};
// The names panel_shuffle takes besides True, False and None. The panel sizes are not here but in
// the row's help, where the largest size that divides the channel count wins: 48 channels for
// "avx2" pass over 32 and take 16, and 12 channels for "armv7" pass over 8 and take 4. There is no
// "none" as in the datatype lists, since the row's unset value is None. A value outside the list
// brings a warning and, when true, still turns panels on.
inline constexpr std::array<std::string_view, 3> kPanelTargets{"armv7", "armv8", "avx2"};
// The keys in force when skip_optimizations is None. A list given by the user replaces these keys
// and is not added to them: [] runs the padding pass, and so does a list that names other keys
// without "conv_mul4". With the padding on, a convolution of 30 channels goes to 32, the next
// multiple of 4. A key added here turns a pass off for whoever leaves the option alone, and the
// row's help spells the list out, so the two must be changed together.
inline constexpr std::array<std::string_view, 1> kDefaultSkips{"conv_mul4"};
// One image of 224 * 224 * 3 = 150528 values. default_shape_note compares the shape in use with
// this one, calls a match NHWC and reorders it from "nhwc" to "nchw", so the default has to keep
// four entries in that order. The numbers also appear as text in the row's help, which does not
// follow a change made here.
inline constexpr std::array<int64_t, 4> kDefaultShape{1, 224, 224, 3};

// The constructor's options after `filename`, in its positional order.
inline constexpr std::array<OptionRow, 19> kDriverOptions{{
    {.name = "nnef_format", .type = O::Choice, .member = &D::nnef_format, .text = "nhwc",
     .accepted = kNnefLayouts, .check = OptionCheck::Refuse,
     .use = kImport, .annotation = "str",
     .selection = 1,
     .help = "NNEF: \"nchw\" converts the document's 4-D inputs (the file takes NHWC data); \"nhwc\" "
             "keeps them as declared, so a document that declares NCHW inputs takes NCHW data, with a "
             "transpose inside the file.",
     .applies = "it sets the layout of an NNEF model's 4-D inputs"},
    {.name = "skip_optimizations", .type = O::SkipKeys, .member = &D::skip_optimizations,
     .keys = kDefaultSkips, .check = OptionCheck::Warn, .use = kPipeline,
     .annotation = "list[str] | None",
     .kept = 6,
     .help = "Skip keys of the passes not to run. None means [\"conv_mul4\"]: the padding of "
             "convolution channels to multiples of 4 stays off; [] runs every pass. The file computes "
             "the same values whichever passes run; a skipped fold leaves more layers in it. A string "
             "instead of a list skips every key found inside it, with a warning."},
    {.name = "panel_shuffle", .type = O::Text, .member = &D::panel_shuffle, .accepted = kPanelTargets,
     .check = OptionCheck::Warn, .otherwise = "a true value other than these stores panels of 4",
     .use = kPipeline, .annotation = "str | None",
     .pass_member = &P::panel_shuffle, .kept = 7,
     .help = "Convolution filters stored in panels of output channels for a target: 8 or 4 "
             "(\"armv7\"), 16, 8 or 4 (\"armv8\"), 32, 16, 8 or 4 (\"avx2\"), 4 for True; the largest "
             "that divides the channel count is taken. None (or False) keeps filters in their plain "
             "order. Another value warns; a true one stores panels of 4."},
    {.name = "default_shape", .type = O::Shape, .member = &D::default_shape, .shape = kDefaultShape,
     .use = kImport, .annotation = "list[int] | None",
     .form = "a list of ints, such as [1, 3, 224, 224], or None",
     .kept = 1,
     .help = "The whole shape given to an ONNX graph input whose dimensions after the batch the model "
             "leaves open or that declares no shape, and to every input of a cut ONNX graph (`subgraph_names`), in the order the "
             "model declares the input: as many entries as the input has dimensions, each an extent of "
             "at least 1, agreeing with the extents the input declares (the batch aside); one that "
             "does not fit is refused, naming a shape that does. The input shape of the TensorFlow, "
             "PyTorch, MXNet and Caffe routes, in the order given. None means [1, 224, 224, 3] (NHWC: "
             "batch, height, width, channels); an NCHW input needs its shape in NCHW order, such as "
             "[1, 3, 224, 224].",
     .applies = "it gives the shape of an ONNX model's input that leaves dimensions open, and the input "
                "shape of the TensorFlow, PyTorch, MXNet and Caffe routes"},
    {.name = "user_ops", .type = O::Modules, .object = ObjectDefault::EmptyList, .use = kImport,
     .annotation = "list", .form = "a list of plug-in modules, such as [my_plugins]",
     .selection = 2,
     .help = "Plug-in modules (the modules themselves, not their names). A module's `Textlift`, "
             "`Irlift` or `Graphlift` attribute, called with the importer, gives translators "
             "(`import_<op>` methods) that come before the importer's own. The TFLite, ONNX and .oxa "
             "importers take none.",
     .applies = "its plug-ins translate the operators of NNEF, MMdnn IR and TensorFlow models"},
    {.name = "quantize", .type = O::Flag, .member = &D::quantize, .use = kImport, .annotation = "bool",
     .selection = 4, .kept = 2,
     .help = "Keras, SavedModel, TF-Hub and frozen TensorFlow graphs only: quantised while converted "
             "to TFLite (needs TensorFlow), calibrated on `samples`.",
     .applies = "it quantises Keras, SavedModel, TF-Hub and frozen TensorFlow models while they are "
                "converted to TFLite; other models are converted as they are stored"},
    {.name = "input_type", .type = O::Choice, .member = &D::input_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline,
     .annotation = "str",
     .pass_member = &P::input_type, .kept = 3,
     .help = "Datatype of the file's inputs. \"none\" keeps them as imported. \"int8\" or \"uint8\": a "
             "float input takes 8-bit data with scale 1/128 and zero point 0 (int8) or 128 (uint8), so "
             "real = (q - zero point) / 128, followed by a dequantise layer (a quantise layer that "
             "read it gives its own scale and zero point instead); a quantised input keeps its scale "
             "and moves its zero point by 128 to the other 8-bit type. \"float32\": a quantised input "
             "takes float data, followed by a quantise layer."},
    {.name = "output_type", .type = O::Choice, .member = &D::output_type, .text = "none",
     .accepted = kIoTypes, .check = OptionCheck::Refuse, .use = kImport | kPipeline,
     .annotation = "str",
     .pass_member = &P::output_type, .kept = 4,
     .help = "Datatype of the file's outputs. \"int8\" or \"uint8\": an output that dequantises 8-bit "
             "data gives that data instead (its zero point moved by 128 for the other 8-bit type), an "
             "8-bit output of the other type gets a quantise layer. An output computed in float has no "
             "scale to quantise with: it stays float, with the line \"WARNING: We are unable to adjust "
             "output <name>. Maintaining as float.\". ONNX: a DequantizeLinear of computed or fed "
             "8-bit codes counts also when Identity, Reshape, Flatten, Squeeze, Unsqueeze or Transpose "
             "nodes lie between it and the output, each read by the next alone (none of them, nor the "
             "DequantizeLinear, an output itself), and when the layout rule moves the output: the file "
             "moves the codes and dequantises last. Codes of a scale per channel give the output their "
             "scales along the axis the moves take them to (where no one axis of a move's result holds "
             "the channels, the output stays float). \"float32\": an 8-bit output gets a dequantise "
             "layer."},
    {.name = "samples", .type = O::Object, .use = kImport, .annotation = "object",
     .selection = 5,
     .help = "Calibration samples for `quantize`: arrays, a .npy or .npz file or a folder of .npy "
             "files, each holding as many values as default_shape; None draws random images of 0 to "
             "255.",
     .applies = "it calibrates `quantize` (Keras, SavedModel, TF-Hub and frozen TensorFlow models)"},
    {.name = "num_samples", .type = O::Count, .member = &D::num_samples, .count = 10, .use = kImport,
     .annotation = "int", .form = "an int, such as 10", .selection = 6,
     .help = "How many calibration samples `quantize` uses.",
     .applies = "it calibrates `quantize` (Keras, SavedModel, TF-Hub and frozen TensorFlow models)"},
    {.name = "model_input_type", .type = O::NumpyType, .member = &D::model_input_type,
     .object = ObjectDefault::Float32, .use = kImport,
     .annotation = "type", .form = "a numpy type, such as numpy.float32",
     .selection = 7,
     .help = "Element type of the model's inputs: of the calibration samples, which are brought into "
             "its range, and of the inputs of an ONNX graph cut with subgraph_names (int8 and uint8 "
             "are kept, any other type gives float32). A dtype's name (\"float32\") is read as its "
             "numpy type, with a warning.",
     .applies = "it is the element type of the calibration samples of `quantize` and of the inputs of an ONNX "
                "model cut with subgraph_names"},
    {.name = "subgraph_names", .type = O::Names, .member = &D::subgraph_names, .use = kImport,
     .annotation = "list",
     .form = "[input names, output names], two lists of tensor names such as [['input'], ['output']], "
             "or []",
     .selection = 3,
     .help = "Cuts the model (TFLite, ONNX and the TensorFlow routes): [input names, output names], "
             "two lists of tensor names such as [[\"input\"], [\"output\"]], converts only what lies "
             "between them; [] converts it whole. A name the model does not have leaves that side "
             "uncut, with a warning that names it and the tensor names of the model nearest to it. An input "
             "of a cut ONNX graph has the shape `default_shape` gives and the element type "
             "`model_input_type` gives; to cut at 8-bit codes, give their type (numpy.int8 or "
             "numpy.uint8): the input then takes the scale and zero point its readers read it with. An input "
             "of a cut TFLite model has the shape the file records for its tensor: one the file records no "
             "shape (or unknown extents) for is refused, naming it.",
     .applies = "it cuts TFLite, ONNX and TensorFlow models"},
    {.name = "quant_tensor", .type = O::Flag, .member = &D::quant_tensor, .use = kPipeline,
     .annotation = "bool",
     .kept = 8,
     .help = "Gives the int8 filter of each convolution quantised per channel one scale, the largest "
             "of its channels' (the other channels lose precision)."},
    {.name = "quant_channel", .type = O::Flag, .member = &D::quant_channel, .use = kPipeline,
     .annotation = "bool",
     .kept = 10,
     .help = "Gives the int8 filter of each convolution quantised per tensor (one scale, or one zero "
             "point for all its channels, whose channels then spread from their own scales) one scale "
             "per output channel (ordinary convolutions of more than one output channel: not grouped or depthwise "
             "ones, except a depthwise one over a single input channel). Each channel's codes, less "
             "the zero point, spread over the int8 range: its largest magnitude becomes 127 and its "
             "scale the filter's scale times that magnitude / 127 (an all-zero channel keeps the "
             "filter's scale), or no finer than keeps the channel's int32 bias within its range once it "
             "follows; every code is rounded to it, half to even, zero point 0, and an int32 "
             "bias is rounded to the input scale times each channel's scale. The file then computes "
             "with these weights; a layer of another kind that reads the same filter or bias (a "
             "transposed convolution, say) keeps the model's."},
    {.name = "force_quant_tensor", .type = O::Flag, .member = &D::force_quant_tensor,
     .annotation = "bool",
     .pass_member = &P::force_quant_tensor, .kept = 9,
     .help = "With quant_tensor: grouped and depthwise convolutions too, and the scale is chosen among "
             "the channels whose zero point is 0; where more than one channel's zero point is not 0, the "
             "weights of those channels become 0."},
    {.name = "quant_norm", .type = O::Text, .member = &D::quant_norm, .text = "unsigned", .use = kImport,
     .annotation = "str",
     .selection = 8,
     .help = "How calibration samples of a floating-point `model_input_type` are scaled: \"unsigned\" "
             "to 0 to 1, \"signed\" to -1 to 1. Another value leaves them unscaled, without a warning.",
     .applies = "it scales the calibration samples of `quantize` (Keras, SavedModel, TF-Hub and frozen "
                "TensorFlow models)"},
    {.name = "activation_datatype", .type = O::Choice, .member = &D::activation_datatype, .text = "none",
     .accepted = kUint8OrNone, .check = OptionCheck::Warn,
     .otherwise = "it changes nothing: only \"uint8\" converts the activations", .use = kPipeline,
     .annotation = "str",
     .kept = 11,
     .help = "\"uint8\": int8 layers that carry an activation field (convolutions, dense layers …) "
             "give uint8 data instead, their zero points moved by 128."},
    {.name = "transpose_conv_filter_datatype", .type = O::Choice,
     .member = &D::transpose_conv_filter_datatype, .text = "none", .accepted = kUint8OrNone,
     .use = kPipeline, .annotation = "str",
     .pass_member = &P::transpose_conv_filter_datatype, .kept = 12,
     .help = "\"uint8\": int8 transpose-convolution filters become uint8, values and zero point moved "
             "by 128. Another value but \"none\" changes nothing and prints \"Cannot adjust transpose "
             "convolution filter to <value> currently.\"."},
    {.name = "onnx_input_format", .type = O::Choice, .member = &D::onnx_input_format, .text = "none",
     .accepted = kOnnxLayouts, .check = OptionCheck::Refuse, .use = kImport,
     .annotation = "str",
     .kept = 5,
     .help = "Layout of an ONNX model's 4-D graph inputs. \"nchw\" takes every 4-D input as NHWC. "
             "\"none\" and \"nhwc\" take a 4-D input as NHWC when image operators alone read it, and "
             "as the model declares it otherwise. An input read only through one Transpose is taken as "
             "that Transpose gives it. docs/usage.md (\"How an ONNX model's tensors are laid out\") "
             "has the exact rule, for inputs and outputs; the file's input shape says which order to "
             "feed.",
     .applies = "it sets the layout of an ONNX model's 4-D inputs"},
}};

// The exporter's options, in its constructor's positional order. `graph` and `name` have no
// default; the others' defaults are those the signature shows.
inline constexpr std::array<OptionRow, 14> kExporterOptions{{
    {.name = "graph", .type = O::Driver, .required = true, .annotation = "LumetaOptimizer",
     .form = "a LumetaOptimizer, the driver whose graph is written",
     .help = "The driver whose graph is written; `run()` calls its `optimize()` first."},
    {.name = "name", .type = O::String, .required = true, .annotation = "str", .form = "a str",
     .export_member = &E::name,
     .help = "The model's name, stored in the file."},
    {.name = "mem_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .export_member = &E::mem_map,
     .help = "Plans the activations' memory in blocks of 1024 bytes, stored with each layer "
             "(BlockCount and BlockSize in the file); False leaves the plan out."},
    {.name = "opt_map", .type = O::Flag, .flag = true, .annotation = "bool",
     .export_member = &E::opt_map,
     .help = "Tries a second placement of the blocks (largest first), keeps the smaller plan, and "
             "prints the plan's sizes (\"Max Blocks: …\")."},
    {.name = "save_map", .type = O::Path, .otherwise = "no memory plan is made, so no image is written",
     .annotation = "str | os.PathLike | None",
     .form = "the path of the memory-map image to write (a str or os.PathLike), or None", .needs = "mem_map",
     .export_member = &E::save_map,
     .help = "Writes a PNG image of the memory plan there (a folder: mem_map.png in it); needs "
             "matplotlib and mem_map (with mem_map False it warns and writes no image). A plan of more than 768 "
             "layers gets no image, which a line says (a file already there is left as it was)."},
    {.name = "save_layers", .type = O::NameList, .annotation = "list[str] | None",
     .form = "a list of node names, such as ['output'], or None", .empty_list = true,
     .export_member = &E::save_layers,
     .help = "Nodes whose outputs keep their memory for the whole run (never reused), so that the "
             "application can read them afterwards."},
    {.name = "copy_layers", .type = O::NamePairs, .annotation = "list[tuple[str, str]] | None",
     .form = "a list of (source, target) pairs of node names, such as [('output', 'state')], or None",
     .empty_list = true,
     .export_member = &E::copy_layers,
     .help = "(source, target) pairs: the target becomes a variable layer of zeros that a copy layer "
             "fills with the source's output on each run; it keeps its memory for the whole run (as a "
             "saved layer). The target of every copy layer of the graph keeps its memory so, also in a "
             "file read back with `Homelift` and exported again."},
    {.name = "svm", .type = O::Path, .annotation = "str | os.PathLike | None",
     .form = "the folder describing an SVM classifier head (a str or os.PathLike), or None",
     .export_member = &E::svm,
     .help = "A folder describing an SVM classifier head, appended after the graph's layers. Its sizes "
             "must agree: the counts of `nsv.bin` are whole numbers that sum to `L`, and the node "
             "`output` the head reads holds `D` values; otherwise a `ValueError` names the field and "
             "both sizes."},
    {.name = "ext_constants", .type = O::Arrays, .annotation = "dict[str, numpy.ndarray] | None",
     .form = "a dict of layer names to numpy arrays, or None",
     .export_member = &E::ext_constants,
     .help = "Extra constant layers, written first (as float32); a name a node already has is skipped "
             "with a warning. An array without elements, or of text or complex numbers, is refused "
             "with a `ValueError` naming the constant."},
    {.name = "labels", .type = O::NameList, .annotation = "list[str] | None",
     .form = "a list of str, such as ['cat', 'dog'], or None", .export_member = &E::labels,
     .help = "Class labels stored in the file."},
    {.name = "input_names", .type = O::AltNames, .annotation = "list[str | None] | None",
     .form = "a list of str, one per input (None or '' keeps an input's own name), or None",
     .export_member = &E::input_names,
     .help = "Other names for the graph's inputs, one per name of the driver's orig_inputs, in that "
             "order; an entry None or \"\" keeps that input's own name. A list of another length, or "
             "one holding a name a node already has, is ignored: a line says so for each of "
             "the two (its length; the first name a node already has). `run()` sets it "
             "to the graph's names when none were given, and a later `run()` takes those as not given."},
    {.name = "output_names", .type = O::AltNames, .annotation = "list[str | None] | None",
     .form = "a list of str, one per output (None or '' keeps an output's own name), or None",
     .export_member = &E::output_names,
     .help = "The same for the outputs (orig_outputs). The file's \"outputs\" entry lists the names "
             "used: the graph's own when these are ignored."},
    {.name = "user_ops", .type = O::Modules, .object = ObjectDefault::EmptyTuple, .annotation = "list",
     .form = "a list of plug-in modules, such as [my_plugins]",
     .help = "Plug-in modules (the modules themselves, not their names): a module's `LumetaExporter` "
             "attribute, called with this exporter, gives layer writers (`export_<op>` methods) that "
             "come before the built-in ones."},
    {.name = "normalization", .type = O::String, .text = "none", .annotation = "str", .form = "a str",
     .export_member = &E::normalization,
     .help = "Text stored in the file's \"image_normalization\" resource."},
}};

}  // namespace option_rows

using option_rows::kDriverOptions;
using option_rows::kExporterOptions;

// get_importer's parameters after `filename`: the places in the table of the rows with a
// `selection`, in its order. Known where compiled, so that the Python driver's get_importer takes
// as many as the table gives. Places, not addresses: a module outside the library that includes
// this header holds a copy of the table of its own; the library's rows are driver_options()[place].
inline constexpr auto kSelection = [] {
  // The count is worked out in a constant expression of its own because it is the size of the
  // std::array below, and a variable changed by a loop in the enclosing lambda could not serve as
  // a template argument. It comes to 8 for the present table; the other eleven rows, such as
  // default_shape and input_type, have no selection number and are no parameters of get_importer.
  // Giving a row a number therefore lengthens kSelection without an edit here.
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    // The comparison is added as 0 or 1. Adding the selection itself would sum the numbers: 1 to 8
    // give 36, not 8.
    for (const auto& row : kDriverOptions) n += row.selection != 0;
    return n;
  }();
  // Filled by position, not by appending, because the table is in the constructor's order and
  // get_importer's differs: subgraph_names stands twelfth in the table but third here. The
  // selection numbers must be distinct and run from 1 to `count`. A number above `count` would
  // index past the end, which a constant expression may not do, so the build stops; a repeated
  // number would leave some slot at its initial 0, which is the place of nnef_format.
  std::array<std::size_t, count> places{};
  // Selection numbers start at 1, as zero means no parameter, hence the subtraction. nnef_format
  // has number 1 at place 0 and fills places[0] with 0; user_ops has 2 at place 4 and fills
  // places[1] with 4; quantize has 4 at place 5 and fills places[3] with 5. The loop runs over
  // indices because the place itself is what gets stored.
  for (std::size_t i = 0; i < kDriverOptions.size(); ++i)
    if (kDriverOptions[i].selection) places[kDriverOptions[i].selection - 1u] = i;
  // For the present table the result is 0, 4, 11, 5, 8, 9, 10, 15. Inserting a row shifts the
  // places of the rows after it, and the next build works them out again. A module that indexes
  // the library's driver_options() with these places must therefore be compiled against the same
  // table as the library.
  return places;
}();

// The row of that name among the driver's (the exporter's) options. Used where a constant is
// needed, so that a name the table lacks is an error of the build.
consteval const OptionRow* option_row(std::string_view name) {
  // The loop must bind by reference: the address returned has to be that of the element in
  // kDriverOptions, which has static storage. A copy made by the loop would be gone on return, and
  // a consteval result may not point to it. The first match wins, so names must be unique within a
  // table. option_row("default_shape") passes three rows and returns the fourth, whose `shape`
  // default_shape_note reads.
  for (const auto& row : kDriverOptions)
    if (row.name == name) return &row;
  // A name without a match gets here, and a throw cannot be part of a constant expression, so the
  // compiler rejects the call. Nothing is thrown at run time, and callers need no null check. The
  // argument must itself be a constant: a name known only while the program runs has to be looked
  // up through options.h.
  throw "no driver option of that name";
}
// Kept apart from option_row because the two tables share a name: user_ops is in both, with an
// empty list as its default for the driver and an empty tuple for the exporter, and a lookup
// across both would have to choose. Rows found here name their field through export_member, in
// ExportOptions, where driver rows use member; graph and user_ops name no field.
consteval const OptionRow* exporter_option_row(std::string_view name) {
  // string_view compares length and characters, so case counts: "mem_map" is found as the third
  // row, "Mem_map" not at all.
  for (const auto& row : kExporterOptions)
    if (row.name == name) return &row;
  // A driver-only name such as "default_shape" ends here and fails the build, as an exporter-only
  // name does in option_row, so a mix-up of the two tables shows where the call is written.
  // user_ops is the exception, since both functions find a row for it.
  throw "no exporter option of that name";
}

}  // namespace oxa::driver
