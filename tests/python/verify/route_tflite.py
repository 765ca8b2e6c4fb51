"""TFLite route: random small models written with tflite_builder, compared with Arm NN's reference
backend (CpuRef) through armnn_run, or with the numpy reading of TFLite's reference kernels
(tflite_ref) for the models Arm NN does not read or computes otherwise (see `numpy` in Net).

A model is a graph of one to five operators over one or two inputs of rank 2 to 5 (mostly NHWC
[N, H, W, C], batch 1 to 3). Each operator reads the latest tensor or, now and then, an earlier one,
so that branches meet in operators between two computed tensors (add, sub, mul, concatenation,
pack); several tensors can be outputs. Every translator of the importer's table is drawn:
convolutions (plain, depthwise, dilated, grouped by depth multiplier, with and without bias, in
space-to-batch form), transposed convolutions (with a bias now and then), pooling, fully connected
layers (any input rank, keep_num_dims, without bias), element-wise operators with constants of every rank (either operand
order) and with computed operands, activations (fused, with every code of the schema, or separate),
unary math (abs, neg, exp, sqrt, elu, prelu, floor, sin, cos), softmax with its beta, L2
normalisation, mean, resize (every sampling flag), pad and padv2, concatenation, reshape (shape as
a constant, in the options, or from SHAPE), transpose, squeeze, expand dims, slice, strided slice
(masks, negative bounds, strides), split, split_v, pack, unpack, fill, shape, cast, quantise and
dequantise, and the operators the importer only reports (on a branch no output needs, or feeding
one). A form the file cannot express (floor, cast, sin and cos of computed data, L2
normalisation, a space-to-batch that no convolution reads, the int64 bias of an int16 convolution,
a reported operator an output needs) is a case the converter must refuse, naming the node. Two
models in five keep to the forms Arm NN reads and computes as TFLite does.

Each pattern the converter folds is drawn whole and with one of its conditions broken: the
space-to-batch form of a dilated convolution (a SAME, depthwise or dilated inner convolution;
without its BATCH_TO_SPACE_ND, with another reader or a graph output inside it, a BATCH_TO_SPACE_ND
of another block, either end quantised otherwise than what it reads, or a cut that ends inside it:
refused), a pad before a convolution or pool, a
per-channel multiply and add after a convolution, a nearest upsampling written as concatenations
and reshapes (its concatenations requantising, or joining another tensor of the same shape). An
options table is left out where every field holds the schema's default (LEAKY_RELU's alpha and
SOFTMAX's beta then 0), some convolutions have 8, 16 or 32 output channels (the panels of
panel_shuffle), a float input is read by its QUANTIZE and a float operator. Those draws come
from a generator of their own (Net.extra), so that the models drawn before stay as they were
where no new draw lands; the ones added after them from another (Net.later): a FULLY_CONNECTED
then a RELU or RELU6 quantised coarser or finer, two FULLY_CONNECTED of one weight, a zero PAD
read by another pad, a convolution (or two) of a PAD of a constant filter, DEQUANTIZE, pool and
QUANTIZE around a RESHAPE that scales per channel cannot follow (an input's codes or the
QUANTIZE's quantised per channel), and constants that the file leaves to layers (a join of codes
and real values, or of codes under a fused relu; a division by a zero; integers under a fused
TANH); and the ones added since from a third (Net.since): a CONCATENATION that takes a tensor more
than once, or (drawn apart) one of 17 to 20 tensors, whose codes in a quantised model hold a scale
per entry of its axis (_concat_wide), a TRANSPOSE of a tensor with dimensions of 1 among others
(moving only those, or not); and the latest from a fourth (Net.recent): a FULLY_CONNECTED whose
weights have no input features, over an input without elements or one with some (refused, naming
the node), a second PACK of a tensor along the same axis; and those since from a fifth
(Net.fresh): a DEQUANTIZE of an island that is an output too, a CONV_2D reading a transposed
convolution's filter, and the steps of a requantised upsampling chain each stored as its input, on
its own or as the last RESHAPE (which has its own now and then); and the newest from a sixth
(Net.newer): a SOFTMAX of a constant of real numbers (computed at import) and a PRELU of a
constant, after constant_operands; and the latest from a seventh (Net.latest), on the latest
tensor of two models in three that numpy reads and no pattern or refusal drew: arithmetic of
constants that broadcast (integer and float), constants quantised per entry of any axis, a
FULLY_CONNECTED of constants of several rows in float32, float16 and float64,
and a CONCATENATION with parts of no extent along its axis
(latest_forms); and the newest from an eighth (Net.newest), on the latest tensor of one model in
three of those: a STRIDED_SLICE or SLICE of a constant with bounds from the end or beyond it, a
CONCATENATION of constants of different types, a DEQUANTIZE of a float16 constant that carries
quantisation parameters (alone, or joined to int8 codes) (newest_forms); and, last of all, from a
ninth (apart from the net's), on the latest tensor of one model in three of those: a NEG or ABS of integer
constants of int8, int16, int32 or int64 spread over the whole type (the most negative value
among them now and then), or of int8 or int16 codes, or the shape operand of a RESHAPE
(sign_forms). Every int16 model that
converts gets (from a generator of its own) an int16 CONV_2D, DEPTHWISE_CONV_2D or FULLY_CONNECTED
that a LOGISTIC or TANH alone reads, its range cut inside the curve, out on its flat ends, or
between, where TANH is flat and LOGISTIC is not (int16_curve). Two models in three that numpy
reads and no pattern or refusal drew get (from a generator of their own) an output of their own on
their latest tensor: a SOFTMAX of a constant whose last extent is 1 or more (real logits hundreds
apart now and then), codes under a fused RELU_N1_TO_1 whose scale and zero point range over their
type and beyond, or an operator of constants under a fused activation (fold_forms).
One quantised model in four of those (from a generator of its own) moves its latest tensor by two or
three RESHAPEs, each but the last of codes of its own now and then, some of a narrower range than
their values (reshape_chain).
From a generator of its own (hostile_forms), the file the converter reads holds a model otherwise
than the references read it: in one model of three that converts, constants declared with a -1 the
buffer's element count gives (checked by value); in one of two refused already, a form refused first
in its place: such a -1 that the count does not fill (or beside a 0), operators out of order or
reading their own result, or a dilated convolution's SPACE_TO_BATCH_ND block of 0 or below, a
negative padding, crops beyond its padding before or after either axis or negative.
Two rows of the patterns draw a model whose file has a second writer of a tensor (a copy of
an operator further on, or a later operator writing it in place of its own result; the first
writer operator 0, or any): refused, naming both operators and the tensor.

Two models in three that numpy reads and no pattern or refusal drew get (from a generator of their
own, last of all) a FULLY_CONNECTED whose input, weights and bias each come from a constant, an
operator or a graph input of their own, its bias also left out (fc_operands). Every refused model
that hostile_forms leaves as it is gets, one in two (from another), a refusal met first in its
place, the others keeping their own: a pool of
a window or stride below 1 along either axis, a SPACE_TO_BATCH_ND whose block, paddings and input
do not fit, or a dilated convolution's crops of another shape than [2, 2] (refused_first).
One model in four that numpy reads and no pattern or refusal drew gets (from a generator of its own,
after every other draw) a QUANTIZE of a constant, read back and added to its latest tensor: real
values (float32 or float16, carrying parameters of their own or not) or codes, to codes of one
scale or of one per entry of any axis (quantize_constant). One model in thirteen that converts is
then written (from another) as a file naming tensors it does not hold (no tensor table at all, an
operand, result, graph input or output past it, or an operator code past its table) or resizing an
input of rank 1, 2, 3 or 5: refused, naming the index and the operator (index_forms); one in 24
that still converts (from a third) gives a graph input or a needed constant a quantisation no file
may hold, or a needed constant a buffer past the table, bytes of no whole number of elements, a
scalar's shape over several, the type STRING, data outside the buffer tables, or a shape its
elements do not fill: refused, naming the tensor (quantisation_forms); one in 24 of those left (from
a fourth) reads a graph input of its own first by an operator the converter refuses: a
FULLY_CONNECTED keeping dimensions whose last extent is not its features, a STRIDED_SLICE with an
ellipsis or new-axis mask, a stride of 0 or below, or a shrunk axis at an index past its extent, a
CONCATENATION along an axis its operands lack or of two ranks, a SPLIT_V whose sizes fit neither its
results nor the extent, a dilated convolution in space-to-batch form whose inner convolution
strides, a SQUEEZE, EXPAND_DIMS, TRANSPOSE or MEAN of an axis the input lacks (or a SQUEEZE of an
extent other than 1, a permutation naming an axis twice), a slice's bounds of another count than the
axes, a DEPTHWISE_CONV_2D of a depth multiplier below 1 or not dividing its channels, or a RESHAPE to
a shape that is none (refused_operators). One 8-bit model in three that numpy reads and no pattern
or refusal drew gets (from a generator of its own) a convolution (now and then of a PAD or PADV2 of
its own fill) or a FULLY_CONNECTED whose zero point lies within its type or below it, then a
separate RELU or RELU6 (activation_beyond). One model in four that converts lists its tensors in
another order in the file the converter reads (from a generator of its own, after every other
draw): an operator's result first, a constant first, or the whole table reversed, which means the
same model (tensor_order); one in six of those left (from another, before it) gives a tensor that
is neither a graph input nor an output the name of one before it, now and then a third tensor the
name the converter would give the later one: the converter keeps them apart (shared_names); one in three
with a convolution's constant bias (from another, after it) declares that bias with more
dimensions than one, all of extent 1 but its channels' (shaped_bias). Last of all (from another), two
refused models in three that keep the refusal their own draws met, and one model in 8 that converts (no
pattern's), read first an operator the converter refuses as it reads it, of a graph input of its own
(in a refused model, any that refused_operators draws as well): a FULLY_CONNECTED whose input does not
split into rows of its features, that keeps a scalar's dimensions, or whose weights declare more
units than a zero bias can hold, a dilated convolution whose block has one entry or three, whose
dilation passes 32 bits, whose BATCH_TO_SPACE_ND result is recorded of another shape, or whose
convolution a RELU alone reads, a RESHAPE whose extents overflow, a SPLIT or UNPACK the
extent does not allow, an empty axis or pad value, a PACK of two shapes, a PAD of negative,
misshapen or computed paddings, a FILL, EXPAND_DIMS or TRANSPOSE of a computed value, axis or
permutation, an operator of no operands, bounds held in two dimensions, a RESHAPE with a 0 past
the input's axes, a BATCH_TO_SPACE_ND that no dilated convolution leads to and that is no
identity, a graph input with several scales and no dimension to hold them, an operator of an
extent the file leaves unknown (refused as it is read, or where the input's memory is planned), a
CONCATENATION of constants whose extents off its axis differ, an ELU of integers, or one that
falls back on the shape its result does not declare (refused_reads). One model in four
that numpy reads and no pattern or refusal drew gets (from a generator of its own) a RESHAPE whose
0 keeps the input's extent, one of no shape at all, or a BATCH_TO_SPACE_ND of a block of ones (the
identity; its result's shape recorded, unknown or absent) (reshape_forms); one 8-bit model in four
of those, a FULLY_CONNECTED of a float input of its own quantised per row, or at one scale, that a
RELU reads too (fc_rows). In two float models of three with a constant operand of an ADD, SUB, MUL
or DIV of a computed tensor, every subgraph_names cut takes that constant as an input of the file
too, fed with its values (_cut_constant); in one float model of two that numpy reads (from a
generator of its own, after every other draw), that constant is made of another by a TRANSPOSE,
RESHAPE, MUL or ADD, which the import would fold, and the cuts take the other in its place, ending
past what reads it (cut_folded). One model in four (from a generator of its own, last of all) holds
each operator code below 127 in the 8-bit field of the code table alone, as older models do: the
same model (old_codes); one in three with a convolution's filter (from another) names for that
filter's scale, where it holds one, another dimension than 0, one past its four or below 0: the
same model (one_scale_axis); one in two with a whole dilated convolution in space-to-batch form (from
another) records no shape, or unknown extents, for its BATCH_TO_SPACE_ND's result, its convolution's
or both: the same model (dilated_unrecorded). One float model in six that numpy reads and no pattern
or refusal drew adds to its latest tensor (from a generator of its own) an ELU of a constant, which
the file's layers compute (elu_constant). One model in two with a PACK (from a generator of its own)
gives another tensor the name the converter would give the unit-axis reshape of a PACK's operand:
the converter keeps them apart (pack_names). One float model in three that numpy reads and no pattern
or refusal drew adds to its latest tensor (from a generator of its own, after every other draw) a
PADV2 filled with exactly 1 or -1 and a window reading it (pad_window), before the forms drawn on
the model's tensors. Of the quantised pad_windows drawn whole, one in two (from a generator of
its own) stores the pad's codes at a range of their own, narrower than its input's: the pad
re-quantises, and stays; of the quantised dilated convolutions drawn whole, one in four (from the
same) quantises its SPACE_TO_BATCH_ND or its BATCH_TO_SPACE_ND so: refused. Three models in four
that numpy reads and no pattern or refusal drew (no hybrid or float16 one) get (from a generator
of their own, after every other output's) one operator's operands as its schema allows them, a
strategy per operator drawn by weight from OPERAND_SPACE (operand_space): a PAD or PADV2 whose
codes are its own, read by a convolution, a pool or a second pad (either pad, or both, of its own
codes), or by nothing; codes quantised per channel along any axis (spread, or all alike but the
first, middle or last) through PACK (now and then re-quantised), UNPACK, a shrinking STRIDED_SLICE,
a RESHAPE of unit axes or a TRANSPOSE; codes of rank 0 under LOGISTIC, TANH or a RESHAPE of codes of
their own; and in float models a PRELU of slopes all zero but one (or all zero), a convolution's
filter and bias read by a second convolution while a multiply and an add fold into the first, a
FULLY_CONNECTED's bias read by another while an ADD (of a row or one value) folds into it; and, in
both, a FILL of codes of their own (its value the code of real 0 or 6, or at the type's ends; its
result of another quantisation drawn in relation to the value's), a constant of codes moved by a
RESHAPE, SQUEEZE, EXPAND_DIMS, TRANSPOSE, SLICE, STRIDED_SLICE, SPLIT, SPLIT_V, UNPACK or PACK whose
result declares a quantisation drawn in relation to the constant's (the same scale with the zero
point moved, the scale doubled or halved), a STRIDED_SLICE whose mask bits are set on the axis it
shrinks, a PAD or PADV2 of codes per channel whose zero points differ along their axis, a PADV2
whose value is quantised otherwise than its result, a MEAN that keeps its dimensions of codes per
channel, a convolution (plain, depthwise or transposed) without a bias of codes per channel, PRELU
and ADD of rank 0, a RESHAPE to a scalar through a shape operand of no entries, and an EXPAND_DIMS
then an UNPACK or a SQUEEZE of codes per channel; and, in both, codes whose quantisation is drawn from
another's (the zero point one code up or down, further, or at the type's end, the scale doubled
or halved, the other 8-bit type's 128 apart, per axis all alike but one entry, or one scale):
the result of a RESHAPE (or two), TRANSPOSE, PAD, MAX_POOL_2D, QUANTIZE or PADV2 (its value the
code of real 0 or 6 of a quantisation of its own drawn so too), a RELU, RELU6 or fused
RELU_N1_TO_1 whose bounds' codes lie at the type's ends, one code inside or one past, and in
quantised models a zero PAD quantised in relation to its input read by a convolution or a second
pad (_space_relations). The row is drawn by a race of the rows' weights
(operand_row), so that a row appended takes only the models it wins. A
subgraph_names cut leaves one of the model's inputs out now and then (verify.core: refused naming
it where the part kept reads it).

Models are float, int8 (per-tensor or per-channel weights, or per-channel weights that the
conversion makes per tensor: quant_tensor), uint8, int16 (16-bit activations, int8 weights), int8
with float inputs and outputs (QUANTIZE and DEQUANTIZE at the ends), hybrid (float activations,
int8 weights) or float with float16 weights behind DEQUANTIZE.

A quantised model needs a scale for every tensor: the float twin of the model is run first on a
calibration input (the numpy reading, every tensor kept), and each tensor's scale covers the range
seen there. Some tensors take a narrower range, and the input that is checked is another draw,
wider than the calibration's, so that saturation and fused clamps take part; a relu's or a fused
relu's output mostly takes a range beyond what the activation keeps, so that the clamp is the
activation's and not the codes'. Operators that TFLite runs on codes without re-scaling give
their output the quantisation of their input; the logistic, tanh and softmax have the fixed output
quantisation TFLite requires.

Each converted file is judged layer by layer (`judge`): the reference gives the value of every
tensor, and each layer of the file that holds a tensor of the model (by its name; or, where the
file folded operators into one layer, a tensor after it, or an operator's value before its fused
activation) is compared with it at the tolerance of one operator, on the reference's values of
its operands: one code, plus a step of each tensor the file folded away on the way, carried
through the operators between. A layer without folds computes the reference's codes but at ties:
more than a tenth of its unsaturated codes differing, or its codes drifting one way on average,
is a fault (a filter or a bias off by a little). A convolution's bias that the file holds at
another scale than the model's (quant_tensor) is off by its rounding to the nearest code: a
value within that of a half step is a tie. A quantised output keeps the model's
quantisation. The whole chain is compared at the outputs as well, within the steps of every
tensor on the way."""

import collections
import copy
import re
import zlib

import numpy as np

import armnn_run
import tflite_ref
from tflite_builder import ModelBuilder
from verify import oxa_forms
from verify.core import (EIGHT_BIT, PANEL_TARGETS, Case, Mismatch, Sweep, another_order, apart, case_rng, coded_draw,
                         empty_refusal, on_grid, pick)
from verify.onnx_schema.draws import Draws

ROUTE_ID = 2
# Fused activations, every code of the schema. Arm NN's reader takes no RELU_N1_TO_1 or SIGN_BIT
# (which TFLite's kernels apply as no activation): the numpy reading is their reference.
ACTIVATIONS = {0: "none", 1: "relu", 2: "relu_n1_to_1", 3: "relu6", 4: "tanh", 5: "sign_bit"}
NUMPY_ONLY = {2, 5}
# The operators Arm NN's reader (20.08) takes; a model with any other is read by numpy.
ARMNN_OPS = {"ADD", "AVERAGE_POOL_2D", "BATCH_TO_SPACE_ND", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
             "DEQUANTIZE", "DIV", "EXP", "FULLY_CONNECTED", "HARD_SWISH", "LEAKY_RELU", "LOGISTIC", "MAX_POOL_2D",
             "MEAN", "MUL", "NEG", "PACK", "PAD", "QUANTIZE", "RELU", "RELU6", "RESHAPE", "RESIZE_BILINEAR",
             "RESIZE_NEAREST_NEIGHBOR", "SLICE", "SOFTMAX", "SPACE_TO_BATCH_ND", "SPLIT", "SPLIT_V", "SQUEEZE",
             "STRIDED_SLICE", "SUB", "TANH", "TRANSPOSE", "TRANSPOSE_CONV", "UNPACK"}
# Quantised types: numpy type, TFLite name, weight type.
QTYPES = {"int8": (np.int8, "INT8"), "uint8": (np.uint8, "UINT8"), "int16": (np.int16, "INT16")}
TYPE_NAMES = {name for _, name in QTYPES.values()}
# Output quantisation that TFLite fixes for these operators, per type.
FIXED = {"int8": {"LOGISTIC": (1 / 256, -128), "SOFTMAX": (1 / 256, -128), "TANH": (1 / 128, 0)},
         "uint8": {"LOGISTIC": (1 / 256, 0), "SOFTMAX": (1 / 256, 0), "TANH": (1 / 128, 128)},
         "int16": {"LOGISTIC": (1 / 32768, 0), "SOFTMAX": (1 / 32768, 0), "TANH": (1 / 32768, 0)}}
# Operators that move stored values without computing new ones: their output takes the
# quantisation of their data operand (index in the operator's inputs) and rounds nothing.
SAME_QUANT = {"RESHAPE": 0, "TRANSPOSE": 0, "PAD": 0, "PADV2": 0, "MAX_POOL_2D": 0, "SQUEEZE": 0,
              "EXPAND_DIMS": 0, "SLICE": 0, "STRIDED_SLICE": 0, "SPLIT": 1, "SPLIT_V": 0, "UNPACK": 0, "PACK": 0,
              "SPACE_TO_BATCH_ND": 0, "BATCH_TO_SPACE_ND": 0, "RESIZE_NEAREST_NEIGHBOR": 0}
# Operators whose int8 output TFLite gives its input's quantisation (they round, unlike the above).
SAME_ROUNDED = {"AVERAGE_POOL_2D": 0, "RESIZE_BILINEAR": 0}
MODES = ["float", "float", "int8_tensor", "int8_channel", "int8_channel_to_tensor", "int8_tensor", "int8_channel",
         "uint8", "int16", "float_io", "hybrid", "float16"]


def _qtype(mode):
    """The quantised type of a mode's activations, or None for float activations."""
    if mode.startswith("int8") or mode == "float_io":
        return "int8"
    return mode if mode in ("uint8", "int16") else None


class Net:
    """A TFLite graph in float terms, written as a float or a quantised model by `build`.

    tensors: name -> {"shape", "data" (None for computed tensors and inputs), "role", ...}; role is
    "act" (a computed tensor or an input: quantised in a quantised model unless "type" says
    "FLOAT32" or "INT32"; "quant": "own" (its own range), "same" (its data operand's), "fixed"
    (FIXED), "of" (the tensor "quant_of"'s), "related" (the tensor "related_of"'s changed as "related" says:
    _related_params); "narrow": a factor < 1 its range is narrowed by, so that it saturates; "widen": a
    factor > 1; "signed": a clamped value's range reaching below 0 and past its top; "span": the (lo, hi) its
    own range is, whatever its values), "weight"
    (quantised per tensor or per channel along "axis"; "float16": stored as float16 behind a
    DEQUANTIZE), "bias" (int32, or int64 for int16 models: scale = input scale x weight scale;
    "of" names (input, weight)), "const" (a constant of the activations' type and its own range,
    or "quant_of" a tensor's; "codes": the codes it stores, where they are given so), "int" (an int32
    parameter) or "raw" (a constant of its own "type").
    numpy: why Arm NN is not the reference (empty: it is); refusal: the pattern of the error the
    conversion must end in. bare: the outputs of operators written without their options table
    (every field at the schema's default); keep: tensors that are outputs beside the last
    operator's; cuts_refused: see Case. extra: the generator of the draws added after the models
    were fixed (apart from the model's own, so that the models drawn before stay as they were);
    later, since, recent, fresh, newer, latest, newest: the generators of the draws added after those. A constant
    or a computed tensor of a "type" of codes (INT8, UINT8, INT16) carries its own quantisation,
    "qparams" (scales, zero points, axis), in every model. second: see _second_writer."""

    def __init__(self, mode, extra=None, later=None, since=None, recent=None, fresh=None, newer=None, latest=None,
                 newest=None):
        self.mode = mode
        self.qtype = _qtype(mode)
        self.tensors = {}
        self.ops = []   # (code, inputs, outputs, options)
        self.inputs = []
        self.outputs = []
        self.count = 0
        self.numpy = []
        self.refusal = None
        self.feed_scale = 1.0
        self.unsupported = set()   # outputs of operators the importer only reports
        self.want = None           # an option the first operator is to draw (ROTATION)
        self.bare = set()
        self.keep = []
        self.cuts_refused = {}
        self.cut_inputs_refused = {}
        self.snapped = []          # float inputs fed on the grid of the QUANTIZE that reads them
        self.one_scale = False     # the next convolution's filter has one scale in a per-channel model
        self.extra = extra if extra is not None else np.random.default_rng(0)
        self.later = later if later is not None else np.random.default_rng(1)
        self.since = since if since is not None else np.random.default_rng(2)
        self.recent = recent if recent is not None else np.random.default_rng(3)
        self.fresh = fresh if fresh is not None else np.random.default_rng(4)
        self.newer = newer if newer is not None else np.random.default_rng(5)
        self.latest = latest if latest is not None else np.random.default_rng(6)
        self.newest = newest if newest is not None else np.random.default_rng(7)
        self.wide = np.random.default_rng(8)   # (set apart by generate: _softmax_constant's far logits)
        self.biased = np.random.default_rng(9)   # (set apart by generate: transpose_conv's bias)
        self.filled = np.random.default_rng(10)   # (set apart by generate: a PADV2's fill of exactly 1 or -1)
        self.requantised = np.random.default_rng(12)   # (set apart by generate: codes of a range of their own)
        self.hidden = set()        # tensors no later operator reads (codes of an input quantised per channel)
        self.second = None         # (first writer, second writer, how, tensor): see _second_writer
        self.hostile = {}          # tensor -> what the converter's file holds in place of its shape or data (hostile_forms)
        self.taken_first = []      # results the file lists first in its tensor table (_first_operators)
        self.cut_folded = None     # the constant cut_folded's operator of constants reads (_cut_constant)

    def name(self, prefix):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def add(self, shape, data=None, role="act", **extra):
        n = self.name({"act": "t", "int": "p"}.get(role, "c"))
        self.tensors[n] = dict(shape=[int(d) for d in shape], data=data, role=role, **extra)
        return n

    def op(self, code, inputs, out_shape, options=None, **extra):
        out = self.add(out_shape, **extra)
        self.ops.append((code, inputs, [out], options))
        return out

    def shape(self, n):
        return self.tensors[n]["shape"]

    def downstream(self, n):
        """The tensors computed from `n`, through any number of operators (n itself not among them)."""
        reached = {n}
        for _, ins, outs, _ in self.ops:   # (in the order they compute)
            if reached.intersection(ins):
                reached.update(outs)
        return frozenset(reached - {n})

    def ints(self, values, shape=None):
        values = np.asarray(values, np.int32)
        return self.add(list(values.shape) if shape is None else shape, values, "int")

    def use_numpy(self, why):
        if why not in self.numpy:
            self.numpy.append(why)

    def refuse(self, pattern, at_import=False):
        """Records the error the conversion must end in: the first drawn, except that one the
        importer meets (`at_import`) comes before the exporter's refusal of an int64 bias (the
        exporter writes constants first, so that refusal comes before its other ones)."""
        if self.refusal is None or (self.refusal == INT64_REFUSAL and at_import):
            self.refusal = pattern

    def acts(self):
        return [n for n, t in self.tensors.items() if t["role"] == "act"]

    def quantised_file(self):
        """Whether the file the converter reads is the quantised model (else the float twin)."""
        return self.qtype is not None or self.mode == "hybrid"

    def quantised(self, n):
        t = self.tensors[n]
        return self.qtype is not None and t["role"] in ("act", "const") and t.get("type") is None


def _params(lo, hi, qtype, name=""):
    # (widened a little, by a factor of the tensor's own: ranges of whole numbers, or in whole
    # ratios, would put values on half steps, ties that two implementations may round apart)
    f = 1.0013 + (zlib.crc32(name.encode()) % 997) / 40000.0
    lo, hi = min(float(lo), 0.0) * f, max(float(hi), 0.0) * f
    if hi - lo < 1e-6:
        hi = lo + 1e-3
    if qtype == "int16":
        return max(abs(lo), abs(hi)) / 32767.0, 0
    info = np.iinfo(QTYPES[qtype][0])
    scale = (hi - lo) / 255.0
    zero = int(np.clip(np.round(info.min - lo / scale), info.min, info.max))
    return scale, zero


def quantise(values, scale, zero, dtype=np.int8, axis=None):
    values = np.asarray(values, np.float64)
    if axis is not None:
        shape = [1] * values.ndim
        shape[axis] = -1
        scale = np.reshape(scale, shape)
        zero = np.reshape(zero, shape)
    q = np.floor(np.abs(values / scale) + 0.5) * np.sign(values) + zero
    info = np.iinfo(dtype)
    return np.asarray(np.clip(q, info.min, info.max), dtype=dtype)  # an array also for a scalar


def to_real(codes, q):
    """The real values of codes quantised by q = (scales, zero points, axis): one scale, or one per
    entry of the axis."""
    v = np.asarray(codes, np.float64)
    s, z = np.asarray(q[0], np.float64), np.asarray(q[1], np.float64)
    if len(s) == 1:
        return (v - z[0]) * s[0]
    shape = [1] * v.ndim
    shape[q[2]] = -1
    return (v - z.reshape(shape)) * s.reshape(shape)


def quant_params(net, ranges, per_channel):
    """tensor name -> (scale list, zero list, axis) for the quantised model."""
    q = {}
    qtype = net.qtype
    producer = {o: (code, ins) for code, ins, outs, _ in net.ops for o in outs}

    def act(n):
        t = net.tensors[n]
        if n in q:
            return
        code, ins = producer.get(n, (None, []))
        policy = t.get("quant", "own")
        if policy == "of":   # (stored as another computed tensor, "quant_of", is)
            act(t["quant_of"])
            q[n] = q[t["quant_of"]]
            return
        if policy == "related":   # (drawn from another tensor's: _space_relations)
            act(t["related_of"])
            q[n] = _related_params(q[t["related_of"]], t["related"], qtype)
            return
        if policy == "fixed":
            s, z = FIXED[qtype][code]
        elif policy == "same":
            src = ins[SAME_QUANT.get(code, SAME_ROUNDED.get(code, 0))]
            if net.tensors[src]["role"] == "const":   # (a move of a constant)
                const(src)
            else:
                act(src)
            q[n] = q[src]
            if t.get("axis_to") is not None and len(q[n][0]) > 1:   # (a move's entries of the axis elsewhere)
                q[n] = (q[n][0], q[n][1], t["axis_to"])
            return
        else:
            lo, hi = ranges[n] if n in ranges else (-1.0, 1.0)   # (a tensor without elements has no range)
            lo, hi = t.get("span", (lo, hi))   # (a range given whatever the values: int16_curve)
            if t.get("signed"):   # a clamped value's range reaching past the clamp
                lo, hi = min(lo, -0.5 * hi), hi * 1.25
            f = t.get("narrow", 1.0) * t.get("widen", 1.0)
            s, z = _params(lo * f, hi * f, qtype, n)
            if t.get("zero_at") is not None:   # (a zero point within the type or beyond it: activation_beyond)
                z = _zero_at(t["zero_at"], s, hi, qtype)
        if t.get("per_axis") is not None:
            # scales per entry of an axis, each step a little wider than the range needs
            count = t["shape"][t["per_axis"]]
            q[n] = ([s * (1 + 0.5 * k / count) for k in range(count)], [z] * count, t["per_axis"])
            if t.get("edge") is not None:   # (all alike but one: operand_space)
                q[n] = ([s * (1.7 if k == t["edge"] else 1.0) for k in range(count)], [z] * count, t["per_axis"])
            if t.get("zero_steps") is not None:   # (zero points that differ along the axis: operand_space)
                # (the steps kept whole: held to the type one by one, they could all meet at its end,
                # where real 0 has one code in every channel)
                info, steps = np.iinfo(QTYPES[qtype][0]), t["zero_steps"]
                z = int(np.clip(z, int(info.min) - min(steps), int(info.max) - max(steps)))
                q[n] = (q[n][0], [z + d for d in steps], t["per_axis"])
            return
        q[n] = ([s], [z], 0)

    def const(n):
        t = net.tensors[n]
        if t.get("quant_of"):   # PADV2's value takes its input's quantisation
            act(t["quant_of"])
            q[n] = q[t["quant_of"]]
        else:
            s, z = _params(np.min(t["data"]), np.max(t["data"]), qtype, n)
            q[n] = ([s], [z], 0)

    for n, t in net.tensors.items():
        if net.quantised(n) and t["role"] == "act":
            act(n)
    for n, t in net.tensors.items():
        if t["role"] == "const" and net.quantised(n):
            const(n)
        elif t["role"] == "weight" and not t.get("float16") and (qtype or net.mode == "hybrid"):
            w = np.asarray(t["data"], np.float64)
            axis = t["axis"]
            if qtype == "uint8":
                s, z = _params(w.min(), w.max(), "uint8")
                q[n] = ([s], [z], 0)
            elif per_channel and not t.get("per_tensor"):
                m = np.max(np.abs(np.moveaxis(w, axis, 0).reshape(w.shape[axis], -1)), axis=1)
                # a channel of zeros takes scale 1, as quantisers give it
                q[n] = (list(np.where(m > 0, m / 127.0, 1.0)), [0] * len(m), axis)
            else:
                q[n] = ([max(float(np.max(np.abs(w))), 1e-6) / 127.0], [0], 0)
    # (a file holds its scales in float32: the references compute with the scales it holds)
    q = {n: (_float32s(s), z, axis) for n, (s, z, axis) in q.items()}
    for n, t in net.tensors.items():
        if t["role"] == "bias" and qtype:
            xs, ws = q[t["of"][0]][0][0], q[t["of"][1]][0]
            q[n] = (_float32s([xs * s for s in ws]), [0] * len(ws), 0)
    return q


def _related_params(q, how, qtype):
    """q = (scales, zero points, axis) of codes of `qtype` changed as `how` = (what, by) says: the
    zero points moved by `by` codes (kept within the type), or the scales times `by`."""
    what, by = how
    if what == "zero":
        info = np.iinfo(QTYPES[qtype][0])
        return q[0], [int(np.clip(z + by, info.min, info.max)) for z in q[1]], q[2]
    return [v * by for v in q[0]], q[1], q[2]


def _zero_at(at, s, hi, qtype):
    """The zero point activation_beyond gives a tensor of scale s whose values reach hi: at the
    type's low end ("min"), where it is given ("at"), or ("below", "high") where the low or high end
    of the range its codes hold lies at the given fraction of hi (eight steps at least)."""
    info = np.iinfo(QTYPES[qtype][0])
    how, v = at
    bound = max(8, int(round(v * max(hi, 0.0) / s)))
    return {"min": int(info.min), "at": int(v), "below": int(info.min) - bound,
            "high": max(int(info.min), int(info.max) - bound)}[how]


def _float32s(scales):
    return [float(np.float32(s)) for s in scales]


def _bias_codes(t, q, qtype):
    """The codes the quantised model stores for the bias tensor t of quantisation q (one channel's at
    nine tenths of int32's range where the tensor says so: edge_filters)."""
    codes = quantise(t["data"], np.array(q[0]), 0, np.int64 if qtype == "int16" else np.int32,
                     0 if len(q[0]) > 1 else None)
    if t.get("wide_channel") is not None:
        codes = np.array(codes)
        codes[t["wide_channel"]] = int(0.9 * np.iinfo(np.int32).max) * (1 if codes[t["wide_channel"]] >= 0 else -1)
    return codes


def edge_filters(net, e, forms):
    """(Drawn apart, after every other draw) in one 8-bit model of three whose filters hold one scale,
    a CONV_2D's filter with one output channel of zeros (quant_channel keeps its scale: its codes have
    no magnitude to spread), and, where it has a bias, one channel's bias code at nine tenths of int32's
    range (quant_channel gives that channel no finer a scale than keeps its bias within int32)."""
    if net.qtype not in ("int8", "uint8") or net.refusal or e.integers(3):
        return
    convs = [ins for code, ins, _, _ in net.ops if code == "CONV_2D" and net.tensors[ins[1]]["role"] == "weight" and
             net.tensors[ins[1]]["data"] is not None and net.shape(ins[1])[0] > 1]
    if not convs:
        return
    ins = convs[int(e.integers(len(convs)))]
    w = net.tensors[ins[1]]
    zeroed = int(e.integers(w["shape"][0]))
    w["data"] = np.array(w["data"], copy=True)
    w["data"][zeroed] = 0
    form = dict(kind="edge_filters", zero_channel=zeroed)
    bias = ins[2] if len(ins) > 2 else None
    outsized = any(isinstance(f, dict) and f.get("kind") == "outsized_bias" for f in forms)
    if bias is not None and net.tensors[bias]["role"] == "bias" and not outsized and e.integers(2):
        net.tensors[bias]["wide_channel"] = int(e.integers(w["shape"][0]))
        form["wide_bias_channel"] = net.tensors[bias]["wide_channel"]
        net.use_numpy("Arm NN reads a bias code near int32's end otherwise")
    forms.append(form)


def build(net, quant=None, outputs=None, unsupported=True, written=False, listed=None):
    """Model bytes: the float twin without `quant`, else the model quantised by quant_params.
    outputs: tensor names (default: the net's). unsupported: with the operators the importer only
    reports (a reference computes the model without them). written: the model as the converter
    reads it, with the second writer of a tensor (net.second) that the references leave out.
    listed: the positions of the operators (as written) in the order the file lists them."""
    b = ModelBuilder()
    index = {}
    qtype = net.qtype if quant is not None else None
    # (the file's tensor table in another order: tensor_order)
    order = net.hostile["order"] if written and "order" in net.hostile else list(net.tensors)
    if written and net.taken_first:   # (_first_operators)
        order = net.taken_first + [n for n in order if n not in net.taken_first]
    for n in order:
        t = net.tensors[n]
        kw = dict(shape=t["shape"])
        if t["role"] == "int" or t.get("type") == "INT32":
            kw["type"] = "INT32"
            if t["data"] is not None:
                kw["data"] = np.asarray(t["data"], np.int32)
        elif t["role"] == "weight" and t.get("float16"):
            kw.update(type="FLOAT16", data=np.asarray(t["data"], np.float16))
        elif t["role"] == "raw" or t.get("qparams") is not None or t.get("type") == "FLOAT16":
            kw["type"] = t["type"]
            if t["data"] is not None:
                kw["data"] = np.asarray(t["data"])
            if t.get("qparams") is not None:
                scale, zero, axis = t["qparams"]
                kw["quant"] = dict(scale=list(scale), zero_point=list(zero), quantized_dimension=axis)
        elif n in (quant or {}) and (net.quantised(n) or t["role"] in ("weight", "bias")):
            scale, zero, axis = quant[n]
            kw["quant"] = dict(scale=scale, zero_point=zero, quantized_dimension=axis)
            per = axis if len(scale) > 1 else None
            if t["role"] == "bias":
                kw.update(type="INT64" if qtype == "int16" else "INT32", data=_bias_codes(t, quant[n], qtype))
            else:
                if t["role"] == "weight":
                    np_type, tname = (np.uint8, "UINT8") if qtype == "uint8" else (np.int8, "INT8")
                else:
                    np_type, tname = QTYPES[qtype]
                kw["type"] = tname
                if t.get("codes") is not None:   # (codes given as they are stored)
                    kw["data"] = np.asarray(t["codes"], np_type)
                elif t["data"] is not None:
                    kw["data"] = quantise(t["data"], np.array(scale) if per is not None else scale[0],
                                          np.array(zero) if per is not None else zero[0], np_type, per)
        else:
            kw["type"] = "FLOAT32"
            if t["data"] is not None:
                kw["data"] = np.asarray(t["data"], np.float32)
        kw.update(net.hostile.get(n, {}) if written else {})
        name = kw.pop("name", n)   # (a name the file gives it in place of its own: shared_names)
        if "one_scale_axis" in kw:   # (any dimension named for one scale: one_scale_axis)
            along = kw.pop("one_scale_axis")
            if kw.get("quant") and len(kw["quant"]["scale"]) == 1:
                kw["quant"] = dict(kw["quant"], quantized_dimension=along)
        if "quant_dim" in kw:   # (scales along another dimension of the shape the file gives it: shaped_bias)
            along = kw.pop("quant_dim")
            if kw.get("quant") and len(kw["quant"]["scale"]) > 1:
                kw["quant"] = dict(kw["quant"], quantized_dimension=along)
        if "external" in kw:   # (data kept outside the buffer tables, at an offset of the file: quantisation_forms)
            kw.update(data=None, buffer=b.add_buffer(b""))
            b.external[kw["buffer"]] = kw.pop("external")
        index[n] = b.add_tensor(name, **kw)
    ops = _written_ops(net) if written else net.ops
    for code, ins, outs, options in ops if listed is None else [ops[k] for k in listed]:
        if quant is None and code in ("QUANTIZE", "DEQUANTIZE") and net.tensors[ins[0]]["role"] == "act" and \
                net.tensors[ins[0]].get("qparams") is None and net.tensors[outs[0]].get("qparams") is None:
            # the float twin: both are the identity on real values (codes of their own quantisation
            # stay codes)
            code, options = "RESHAPE", ("ReshapeOptions", {"NewShape": net.shape(outs[0])})
        custom = None
        if outs[0] in net.unsupported:
            if not unsupported:
                continue
            if code.startswith("CUSTOM:"):
                code, custom = "CUSTOM", code[len("CUSTOM:"):]
        opcode = b.add_opcode(code, custom_code=custom) if custom else None
        if outs[0] in net.bare:
            options = None
        b.add_operator(code, [-1 if i is None else index[i] for i in ins], [index[o] for o in outs], options=options,
                       opcode_index=opcode)
    b.inputs = [index[n] for n in net.inputs]
    b.outputs = [index[o] for o in (outputs or net.outputs)]
    if written and net.hostile.get("old_codes"):
        # (every code below 127 in the 8-bit field alone, as models written before the 32-bit one
        # hold them: old_codes)
        b.opcodes = [(0, code, custom) if code < 127 else (code, old, custom) for code, old, custom in b.opcodes]
    for k, entry in (net.hostile.get("codes", {}) if written else {}).items():   # (refused_reads' OPCODE_PAST)
        b.opcodes[k] = entry
    if written and "subgraphs" in net.hostile:   # (the probes' NO_SUBGRAPH)
        b.subgraphs = net.hostile["subgraphs"]
    if written and "indices" in net.hostile:   # (tensors named past the table: index_forms)
        h = net.hostile["indices"]
        b.tensors = [] if h["empty"] else b.tensors
        for op, (ins, outs) in zip(b.operators, h["operators"]):
            op.update(inputs=list(ins), outputs=list(outs))
        for k, entry in h.get("opcodes", {}).items():
            b.operators[k]["opcode"] = entry
        b.inputs, b.outputs = list(h["inputs"]), list(h["outputs"])
    return b.build()


# ---- operators: each takes (rng, net, x) and returns (out, form), ([outs], form) or None ----

def choose(rng, net, options):
    """The option the net wants drawn (see ROTATION), when it is one of them; else one drawn."""
    if net.want in options:
        want, net.want = net.want, None
        return want
    return pick(rng, options)


# The fields of the options tables the generators write, at the schema's defaults (an empty table).
DEFAULTS = {"FusedActivationFunction": 0, "Axis": 0, "KeepDims": False, "AlignCorners": False, "HalfPixelCenters": False,
            "BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0, "SqueezeDims": [], "KeepNumDims": False, "Alpha": 0.0,
            "Beta": 0.0}


def _bare(net, out, form):
    """Writes the operator of `out` without its options table (a quarter of the time) where every
    field the generator gave it is at the schema's default: the converter reads the defaults of an
    empty table. Returns `out`."""
    code, _, _, options = next(op for op in net.ops if out in op[2])
    fields = options[1] if options else {}
    if all(k in DEFAULTS and list(np.atleast_1d(v)) == list(np.atleast_1d(DEFAULTS[k])) for k, v in fields.items()) \
            and net.extra.integers(4) == 0:
        net.bare.add(out)
        net.use_numpy("Arm NN reads no %s without its options" % code)
        form["options"] = "absent"
    return out


def _window_out(n, k, s, d, same):
    eff = (k - 1) * d + 1
    return -(-n // s) if same else (n - eff) // s + 1


def _act(rng, net):
    code = int(pick(rng, [0, 0, 0, 0, 0, 1, 1, 3, 3, 4, 4, 2, 5] if rng.integers(2) else [0, 0, 0, 1, 2, 3, 4, 5]))
    if code in NUMPY_ONLY:
        net.use_numpy("fused activation %s" % ACTIVATIONS[code])
    return code


def _weight(rng, net, shape, axis, scale=0.5, **extra):
    """A filter: quantised with the model, float16 behind a DEQUANTIZE in float16 models."""
    data = rng.standard_normal(shape) * scale
    if net.mode != "float16":
        return net.add(shape, data, "weight", axis=axis, **extra)
    half = net.add(shape, data.astype(np.float16).astype(np.float64), "weight", axis=axis, float16=True)
    return net.op("DEQUANTIZE", [half], shape, type="FLOAT32")


INT64_REFUSAL = r"Tensor data is unsupported: int64"   # the exporter's, of an int16 layer's bias


def _bias(rng, net, n, x, w):
    if net.mode in ("float16", "hybrid"):
        return net.add([n], rng.standard_normal(n) * 2, "raw", type="FLOAT32")
    if net.qtype == "int16":
        net.refuse(INT64_REFUSAL)
    return net.add([n], rng.standard_normal(n) * 2, "bias", of=(x, w))


def _rank4(net, x):
    return len(net.shape(x)) == 4


# The option pairs an operator must hold at 1 or more: (what the converter calls them, the pair).
PAIRS = {"Filter": ("a window of", "FilterHeight", "FilterWidth"), "Stride": ("strides", "StrideH", "StrideW"),
         "Dilation": ("dilation factors", "DilationHFactor", "DilationWFactor")}


def _below_one(code, options, field):
    """The converter's words for operator `code` whose options hold `field` below 1."""
    what, h, w = next(v for k, v in PAIRS.items() if field.startswith(k))
    return "the %s operator has %s %d x %d; both must be at least 1" % (code, what, options[h], options[w])


def _refuse_below_one(net, y, code, options, field):
    """The model refused for operator `code` (its result y) whose options hold `field` below 1."""
    net.unsupported.add(y)   # (the float twin, which calibration runs, leaves it out)
    net.refuse(_below_one(code, options, field), at_import=True)
    net.use_numpy("a form the converter refuses")


def conv(rng, net, x, act=None):
    if not _rank4(net, x):
        return None
    _, h, w, c = net.shape(x)
    n = net.shape(x)[0]
    code = choose(rng, net, ["CONV_2D", "DEPTHWISE_CONV_2D"])
    depthwise = code == "DEPTHWISE_CONV_2D"
    # a filter (and, of real numbers, a bias) another convolution of these input channels reads
    shared = [ins for cd, ins, _, _ in net.ops if cd == code and net.shape(ins[1])[3 if depthwise else 3] ==
              (net.shape(ins[1])[3] if depthwise else c) and (not depthwise or net.shape(ins[1])[3] % c == 0)]
    shared = shared[0] if shared and rng.integers(3) == 0 and not net.one_scale else None
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    if shared:
        kh, kw = net.shape(shared[1])[1:3]
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    dh, dw = (1, 1) if rng.integers(3) else (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    if (dh > 1 or dw > 1) and (sh > 1 or sw > 1):
        sh = sw = 1
    same = bool(rng.integers(2))
    oh, ow = _window_out(h, kh, sh, dh, same), _window_out(w, kw, sw, dw, same)
    if oh < 1 or ow < 1:
        return None
    if act is None:
        act = _act(rng, net)
    if depthwise:
        out = net.shape(shared[1])[3] if shared else c * int(rng.integers(1, 3))
        m = out // c
        wname = shared[1] if shared else _weight(rng, net, [1, kh, kw, out], 3)
        table = "DepthwiseConv2DOptions"
        extra = {"DepthMultiplier": m}
    else:
        out = net.shape(shared[1])[0] if shared else int(rng.integers(2, 7))
        if not shared and net.extra.integers(6) == 0:
            out = int(pick(net.extra, [8, 16, 32]))   # (a filter that panels of 8, 16 and 32 take)
        wname = shared[1] if shared else _weight(rng, net, [out, kh, kw, c], 0,
                                                    **({"per_tensor": True} if net.one_scale else {}))
        table, extra = "Conv2DOptions", {}
    with_bias = rng.integers(5) > 0
    if with_bias and shared and shared[2] is not None and not net.qtype:
        bname = shared[2]
    else:
        bname = _bias(rng, net, out, x, wname) if with_bias else None
    opts = dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw, DilationHFactor=dh, DilationWFactor=dw,
                FusedActivationFunction=act, **extra)
    zero = net.want == "zero" and not net.refusal
    if zero:
        # (asked for, as an output of its own) a stride or dilation factor of 0 or below along one
        # axis, the other kept: an invalid model, refused naming the operator and the pair in the
        # file's order (height, width)
        net.want = None
        field = str(pick(net.extra, ["StrideH", "StrideW", "DilationHFactor", "DilationWFactor"]))
        opts[field] = int(pick(net.extra, [0, 0, -1]))
    y = net.op(code, [x, wname] + ([bname] if with_bias else [None]), [n, oh, ow, out], (table, opts))
    if not with_bias:
        net.use_numpy("Arm NN reads no omitted operand (index -1)")
    form = dict(kind="depthwise" if depthwise else "conv", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw),
                same=same, activation=ACTIVATIONS[act], out=out, bias=bool(with_bias), shared=bool(shared))
    if zero:
        _refuse_below_one(net, y, code, opts, field)
        form["zero"] = field
    return y, form



def to_tensor_convs(rng, net, x):
    """Under quant_tensor (the mode int8_channel_to_tensor): a convolution whose per-channel filter
    the conversion makes one of a single scale, then one that it leaves: a filter of one scale, or
    (without force_quant_tensor) a depthwise one."""
    if not _rank4(net, x):
        return None
    net.want = "CONV_2D"
    made = conv(rng, net, x)
    if made is None:
        return None
    y, first = made
    second = pick(net.extra, ["one_scale", "depthwise"])
    net.want = "DEPTHWISE_CONV_2D" if second == "depthwise" else "CONV_2D"
    net.one_scale = second == "one_scale"
    made = conv(rng, net, y)
    net.want, net.one_scale = None, False
    if made is None:
        return y, dict(first, kind="to_tensor_convs", then=None)
    y, then = made
    return y, dict(first, kind="to_tensor_convs", then=dict(then, left=second))

# A dilated convolution's space-to-batch form with one of its conditions broken (see dilated_conv).
DILATED_BROKEN = ["no_batch_to_space", "conv_read", "conv_output", "space_to_batch_read", "other_block", "crops"]


def _space_to_batch_refusal(s2b):
    return r"space_to_batch \(node '%s': the model file has no layer for it\)" % s2b


def _unfolded_refusal(code, y, s2b, why):
    """The error of a model that needs the convolution `y` of the space-to-batch result `s2b`, which
    does not fold with it into one dilated convolution."""
    return r"%s \(node '%s': it reads the SPACE_TO_BATCH_ND result '%s', which becomes a dilated convolution only " \
        r"when one BATCH_TO_SPACE_ND alone reads the convolution's result, but %s\)" % (code, y, s2b, why)


def dilated_conv(rng, net, x):
    """A dilated convolution as TFLite's converter writes one: SPACE_TO_BATCH_ND, a VALID or SAME
    convolution or depthwise convolution (of dilation 1, or now and then dilated itself, which
    multiplies the block), BATCH_TO_SPACE_ND that crops the padding taken in excess. The file holds
    it as one dilated convolution where the whole pattern stands alone: now and then one of its
    conditions is broken (DILATED_BROKEN: no BATCH_TO_SPACE_ND after the convolution, the
    convolution's result read by another operator as well, or also a graph output, the
    space-to-batch result read by another operator too, a BATCH_TO_SPACE_ND of another block shape
    than the SPACE_TO_BATCH_ND's, crops beyond the padding the convolution takes; drawn apart, of
    codes, the SPACE_TO_BATCH_ND or the BATCH_TO_SPACE_ND quantised otherwise than what it reads),
    a form the file cannot express: the converter must refuse it,
    naming the convolution and the reason (the space-to-batch where only another reader needs it).
    A whole pattern's convolution is the end of a cut the converter must refuse likewise
    (Case.cuts_refused)."""
    if not _rank4(net, x):
        return None
    if net.want == "unclosed":
        # a convolution, then a BATCH_TO_SPACE_ND of block 1 x 1 that crops nothing: no
        # space-to-batch form, so it moves nothing
        net.want = "CONV_2D"
        made = conv(rng, net, x)
        net.want = None
        if made is None:
            return None
        y, form = made
        b2s = net.op("BATCH_TO_SPACE_ND", [y, net.ints([1, 1]), net.ints([[0, 0], [0, 0]])], net.shape(y), quant="same")
        return b2s, dict(form, kind="dilated_conv", broken="unclosed")
    n, h, w, c = net.shape(x)
    e = net.extra
    block = [int(rng.integers(1, 3)), int(rng.integers(2, 4))]
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    inner_same = bool(e.integers(2))
    depthwise = bool(e.integers(3) == 0)
    broken = pick(e, ["whole"] * 6 + DILATED_BROKEN)
    if net.want == "crops":   # (the crops beyond the padding, asked for)
        broken, net.want = "crops", None
    elif net.qtype and broken == "whole" and net.requantised.integers(4) == 0:
        # (drawn apart, Net.requantised) the SPACE_TO_BATCH_ND's or the BATCH_TO_SPACE_ND's codes of a
        # range of their own, narrower than what it reads: it re-quantises, which one convolution cannot
        broken = pick(net.requantised, ["space_to_batch_requantised", "batch_to_space_requantised"])
    own = dict(quant="own", narrow=float(net.requantised.uniform(0.4, 0.9))) if broken.endswith("_requantised") else {}
    # the convolution's own dilation: its window spans (k - 1) * d + 1 batched rows
    inner_dil = [int(pick(e, [1, 1, 2])), int(pick(e, [1, 1, 2]))]
    pads, crops = [], []
    for size, k, b, d in ((h, kh, block[0], inner_dil[0]), (w, kw, block[1], inner_dil[1])):
        if not inner_same:
            # SAME over the dilated filter: total padding (k - 1) * d * b, then up to a multiple of the block
            total = (k - 1) * d * b
            head, tail = total // 2, total - total // 2
            extra = (-(size + head + tail)) % b
            pads.append([head, tail + extra])
            crops.append([0, extra])
        else:
            # the inner convolution pads half of its (k - 1) * d batched rows (the odd one after),
            # b rows each
            head = int(e.integers(0, b + 1))
            tail = (-(size + head)) % b
            span = (k - 1) * d
            inner = (span // 2 * b, (span - span // 2) * b)
            full = size + head + tail
            c0, c1 = int(e.integers(0, head + inner[0] + 1)), int(e.integers(0, tail + inner[1] + 1))
            if full - c0 - c1 < 1:
                c0 = c1 = 0
            pads.append([head, tail])
            crops.append([c0, c1])
    ph, pw = h + sum(pads[0]), w + sum(pads[1])
    s2b = net.op("SPACE_TO_BATCH_ND", [x, net.ints(block), net.ints(pads)],
                 [n * block[0] * block[1], ph // block[0], pw // block[1], c],
                 **(own if broken == "space_to_batch_requantised" else dict(quant="same")))
    out = int(rng.integers(2, 6))
    if depthwise:
        m = int(e.integers(1, 3))
        out = c * m
        wname = _weight(rng, net, [1, kh, kw, out], 3)
        code, opts = "DEPTHWISE_CONV_2D", ("DepthwiseConv2DOptions", {"DepthMultiplier": m})
    else:
        wname = _weight(rng, net, [out, kh, kw, c], 0)
        code, opts = "CONV_2D", ("Conv2DOptions", {})
    bname = _bias(rng, net, out, x, wname)
    bh, bw = ph // block[0], pw // block[1]
    ch, cw = (bh, bw) if inner_same else (bh - (kh - 1) * inner_dil[0], bw - (kw - 1) * inner_dil[1])
    act = _act(rng, net)
    opts[1].update(Padding=0 if inner_same else 1, StrideH=1, StrideW=1, FusedActivationFunction=act,
                   DilationHFactor=inner_dil[0], DilationWFactor=inner_dil[1])
    y = net.op(code, [s2b, wname, bname], [n * block[0] * block[1], ch, cw, out], opts)
    form = dict(kind="dilated_conv", block=block, k=(kh, kw), activation=ACTIVATIONS[act], inner_same=inner_same,
                inner_dilation=inner_dil, depthwise=depthwise, broken=broken)
    if depthwise:
        net.use_numpy("Arm NN folds a depthwise convolution's space-to-batch form otherwise")
    output = _unfolded_refusal(code, y, s2b, "its result is a graph output")
    if broken == "crops":
        # a column cropped beyond the padding (the space-to-batch's and, SAME, the inner
        # convolution's): the convolution would need a negative padding
        limit = pads[1][1] + ((kw - 1) * inner_dil[1] - (kw - 1) * inner_dil[1] // 2) * block[1] if inner_same \
            else pads[1][1]
        beyond = [crops[1][0], limit + 1] if block[1] * cw - crops[1][0] - limit - 1 >= 1 else [0, limit + 1]
        if block[1] * cw - sum(beyond) >= 1:
            crops[1] = beyond
            net.refuse(r"BATCH_TO_SPACE_ND '[^']*': crops \[[-0-9, ]*\] exceed the padding of the convolution '%s'" % y,
                       at_import=True)
            net.use_numpy("a form the converter refuses")
        else:
            broken = form["broken"] = "whole"
    if broken not in ("whole", "crops"):
        # (without a BATCH_TO_SPACE_ND the convolution's result is an output or what follows reads
        # it; an output kept beside the pattern is one, or is read by the operator that gives the
        # model's output type)
        net.refuse({"no_batch_to_space": _unfolded_refusal(code, y, s2b, r"its result is (a graph output|read .*)"),
                    "conv_output": _unfolded_refusal(code, y, s2b, r"its result is (a graph output|read 2 times)"),
                    "conv_read": _unfolded_refusal(code, y, s2b, "its result is read 2 times"),
                    "other_block": _unfolded_refusal(code, y, s2b, r"the BATCH_TO_SPACE_ND '[^']*' has block shape "
                                                                     r"\[[-0-9, ]*\] where the SPACE_TO_BATCH_ND has \[[-0-9, ]*\]"),
                    "space_to_batch_read": _space_to_batch_refusal(s2b),
                    "space_to_batch_requantised": _unfolded_refusal(code, y, s2b, r"the SPACE_TO_BATCH_ND '%s' "
                                                                    r"re-quantises its input '[^']*' \([^)]*\)" % s2b),
                    "batch_to_space_requantised": _unfolded_refusal(code, y, s2b, r"the BATCH_TO_SPACE_ND '[^']*' "
                                                                    r"re-quantises the convolution's result \([^)]*\)")
                    }[broken], at_import=broken != "space_to_batch_read")
        net.use_numpy("a form the converter refuses")
        if broken == "no_batch_to_space":
            return y, form
    b2s_block = block
    if broken == "other_block":
        # the batch regrouped by another block of as many offsets, nothing cropped
        b2s_block = [block[1], block[0]] if block[0] != block[1] else [block[0] * block[1], 1]
        crops = [[0, 0], [0, 0]]
    oh = b2s_block[0] * ch - sum(crops[0])
    ow = b2s_block[1] * cw - sum(crops[1])
    b2s = net.op("BATCH_TO_SPACE_ND", [y, net.ints(b2s_block), net.ints(crops)], [n, oh, ow, out],
                 **(own if broken == "batch_to_space_requantised" else dict(quant="same")))
    if broken == "conv_read":
        net.keep.append(net.op("RELU", [y], net.shape(y)))
    elif broken == "conv_output":
        net.keep.append(y)
    elif broken == "space_to_batch_read":
        net.keep.append(net.op("RELU", [s2b], net.shape(s2b), quant="same"))
    elif broken == "whole":
        net.cuts_refused[y] = output
    return b2s, form


def _armnn_front_cut(n, k, s):
    """What Arm NN cuts from the front of a SAME transpose convolution of input extent n: half the
    padding of a forward convolution over the input. TFLite halves that of one over the output
    (n * s here), so the two differ for an odd input at stride 2: the numpy reading is the
    reference for that form."""
    return ((-(-n // s) - 1) * s + k - n) // 2


def transpose_conv(rng, net, x):
    if not _rank4(net, x):
        return None
    n, h, w, c = net.shape(x)
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    same = bool(rng.integers(2))
    if same and any(_armnn_front_cut(m, k, s) != max(k - s, 0) // 2 for m, k, s in ((h, kh, sh), (w, kw, sw))):
        net.use_numpy("Arm NN cuts another front of this SAME transpose convolution")
    out = int(rng.integers(2, 6))
    oh, ow = (h * sh, w * sw) if same else ((h - 1) * sh + kh, (w - 1) * sw + kw)
    wname = _weight(rng, net, [out, kh, kw, c], 0)
    size = net.ints([n, oh, ow, out])
    act = _act(rng, net)
    if act != 0:
        net.use_numpy("Arm NN leaves out a transpose convolution's activation")
    ins = [size, wname, x]
    if net.qtype != "int16" and net.biased.integers(2) == 0:
        # (drawn apart, Net.biased; not of int16 codes, whose int64 bias the file cannot hold) a bias, the operator's fourth operand, which TFLite adds to every
        # output cell of its channel
        ins.append(_bias(net.biased, net, out, x, wname))
        net.use_numpy("Arm NN reads no bias of a transpose convolution")
    y = net.op("TRANSPOSE_CONV", ins, [n, oh, ow, out],
               ("TransposeConvOptions", dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw,
                                             FusedActivationFunction=act)))
    # the odd total padding of SAME splits unevenly
    odd = same and ((sh * (h - 1) + kh - oh) % 2 or (sw * (w - 1) + kw - ow) % 2)
    form = dict(kind="transpose_conv", k=(kh, kw), stride=(sh, sw), same=same, odd_padding=bool(odd),
                activation=ACTIVATIONS[act], bias=len(ins) > 3)
    if net.fresh.integers(2) == 0:   # (drawn apart, Net.fresh)
        form.update(_filter_shared(net, x, wname))
    return y, form


def _filter_shared(net, x, wname):
    """A CONV_2D that reads the transposed convolution's filter too (the filters of both are [out,
    height, width, in]), of x or of a RELU of x, an output beside: with a bias or without, SAME or
    VALID, strides 1 or 2. The file turns the transposed convolution's filter in a copy of its
    own, so the CONV_2D keeps the filter (and its quantisation) as it was."""
    e = net.fresh
    n, h, w, c = net.shape(x)
    out, kh, kw, _ = net.shape(wname)
    src = net.op("RELU", [x], net.shape(x)) if e.integers(3) == 0 else x
    sh, sw = int(e.integers(1, 3)), int(e.integers(1, 3))
    same = bool(e.integers(2)) or kh > h or kw > w
    oh, ow = _window_out(h, kh, sh, 1, same), _window_out(w, kw, sw, 1, same)
    # (an int16 layer's int64 bias is refused: its convolution goes without)
    with_bias = net.qtype != "int16" and bool(e.integers(2))
    bias = _bias(e, net, out, src, wname) if with_bias else None
    if not with_bias:
        net.use_numpy("Arm NN reads no omitted operand (index -1)")
    opts = dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw, DilationHFactor=1, DilationWFactor=1,
                FusedActivationFunction=0)
    net.keep.append(net.op("CONV_2D", [src, wname, bias], [n, oh, ow, out], ("Conv2DOptions", opts)))
    return dict(filter_shared="conv_2d", of_relu=src != x, shared_bias=with_bias, shared_same=same, shared_out=out)


def pool(rng, net, x):
    if not _rank4(net, x):
        return None
    n, h, w, c = net.shape(x)
    wanted = net.want == "zero"   # (a window or stride of 0, asked for)
    if wanted:
        net.want = None
    kind = choose(rng, net, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    same = bool(rng.integers(2))
    oh, ow = _window_out(h, kh, sh, 1, same), _window_out(w, kw, sw, 1, same)
    if oh < 1 or ow < 1:
        return None
    act = _act(rng, net)
    options = dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw, FilterHeight=kh, FilterWidth=kw,
                   FusedActivationFunction=act)
    form = dict(kind="max_pool" if kind == "MAX_POOL_2D" else "avg_pool", k=(kh, kw), stride=(sh, sw), same=same,
                activation=ACTIVATIONS[act])
    zero = wanted or (net.want is None and not net.refusal and net.extra.integers(16) == 0)
    if zero:
        # (drawn apart) a window or stride of 0 along one axis: an invalid model, refused naming the
        # operator and what must be at least 1
        field = pick(net.extra, ["FilterHeight", "StrideH"] if wanted else
                     ["FilterHeight", "FilterWidth", "StrideH", "StrideW"])
        options[field] = 0
        form["zero"] = field
    # TFLite's quantised pooling keeps its input's quantisation; a fused activation clamps codes
    y = net.op(kind, [x], [n, oh, ow, c], ("Pool2DOptions", options), quant="same")
    if zero:
        _refuse_below_one(net, y, kind, options, field)
    return y, form


def _const_shape(rng, shape):
    """A constant shape that broadcasts against `shape`: rank 0 up to the shape's, aligned at the
    end, each dimension the shape's or 1."""
    r = int(rng.integers(0, len(shape) + 1))
    tail = shape[len(shape) - r:]
    return tuple(d if rng.integers(3) else 1 for d in tail)


def _const(rng, net, cshape, lo=None):
    data = rng.standard_normal(cshape) if cshape else np.asarray(rng.standard_normal())
    if lo is not None:   # a divisor: magnitudes from lo, either sign
        data = np.sign(data + 1e-9) * (lo + np.abs(data))
    return net.add(list(cshape), data, "const")


def elementwise(rng, net, x):
    if net.want is None and net.extra.integers(4) == 0:
        return constant_operands(net, x)   # (drawn apart: a constant computed from constants alone)
    codes = ["ADD", "SUB", "MUL"] + (["DIV"] if net.qtype in (None, "uint8") else [])
    code = choose(rng, net, codes)
    shape = net.shape(x)
    cshape = _const_shape(rng, shape)
    c = _const(rng, net, cshape, 0.5 if code == "DIV" else None)
    # a constant another operator reads, where it fits
    consts = [n for n, t in net.tensors.items() if t["role"] == "const" and not t.get("quant_of") and n != c
              and len(t["shape"]) <= len(shape) and all(d in (1, e) for d, e in zip(t["shape"][::-1], shape[::-1]))
              and (code != "DIV" or np.min(np.abs(t["data"])) >= 0.5)]
    shared = bool(consts) and rng.integers(3) == 0
    if shared:
        del net.tensors[c]
        c = pick(rng, consts)
        cshape = tuple(net.shape(c))
    first = bool(rng.integers(2)) and code != "DIV"
    act = _act(rng, net)
    table = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions"}[code]
    y = net.op(code, [c, x] if first else [x, c], shape, (table, {"FusedActivationFunction": act}))
    form = dict(kind="elementwise", op=code.lower(), const=list(cshape), const_first=first,
                activation=ACTIVATIONS[act], rank=len(shape), shared=bool(shared))
    return _bare(net, y, form), form


def _branch(rng, net, x):
    """A second computed tensor of x's shape: an activation of x, of another range."""
    code = pick(rng, ["RELU", "TANH", "NEG", "ABS"] if net.qtype != "int16" else ["RELU", "TANH"])
    if code in ("NEG", "ABS") and net.qtype:
        net.use_numpy("Arm NN reads no %s" % code)
    if code == "ABS":
        net.use_numpy("Arm NN reads no ABS")
    return net.op(code, [x], net.shape(x), quant="fixed" if code == "TANH" and net.qtype else "own"), code.lower()


def binary_computed(rng, net, x, other=None):
    """ADD, SUB or MUL of two computed tensors: x and another tensor of the graph that broadcasts
    with it, or an activation of x; either operand order."""
    try:
        fits = other is not None and list(np.broadcast_shapes(net.shape(x), net.shape(other))) == net.shape(x)
    except ValueError:
        fits = False
    if not fits:
        other, how = _branch(rng, net, x)
    else:
        how = "earlier"
    code = pick(rng, ["ADD", "SUB", "MUL"] if other != x else ["ADD", "MUL"])
    act = _act(rng, net)
    first = bool(rng.integers(2))
    table = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions"}[code]
    y = net.op(code, [other, x] if first else [x, other], net.shape(x), (table, {"FusedActivationFunction": act}))
    form = dict(kind="binary_computed", op=code.lower(), other=how, activation=ACTIVATIONS[act], rank=len(net.shape(x)))
    return _bare(net, y, form), form


def activation(rng, net, x):
    codes = ["LOGISTIC", "TANH", "RELU", "RELU6", "LEAKY_RELU", "HARD_SWISH"]
    code = choose(rng, net, codes)
    options = None
    form = dict(kind="activation", op=code.lower(), rank=len(net.shape(x)))
    if code == "LEAKY_RELU":
        alpha = float(np.round(rng.uniform(0.05, 0.5), 3))
        if net.extra.integers(4) == 0:
            alpha = None   # left out: the schema's 0
        options = ("LeakyReluOptions", {} if alpha is None else {"Alpha": alpha})
        form["alpha"] = alpha
    quant = "fixed" if code in ("LOGISTIC", "TANH") else pick(rng, ["own", "same"]) if code.startswith("RELU") else "own"
    form["quant"] = quant
    y = net.op(code, [x], net.shape(x), options, quant=quant)
    return (_bare(net, y, form) if options else y), form


def unary_math(rng, net, x):
    """ABS, NEG, EXP, SQRT (of an ABS), ELU, PRELU: operators Arm NN's reader mostly lacks."""
    codes = ["ABS", "NEG", "ELU", "PRELU"] + (["EXP", "SQRT"] if net.qtype is None else ["EXP"])
    code = choose(rng, net, codes)
    shape = net.shape(x)
    form = dict(kind="unary", op=code.lower(), rank=len(shape))
    if code not in ("NEG", "EXP"):
        net.use_numpy("Arm NN reads no %s" % code)
    if code == "EXP" and net.qtype:
        net.use_numpy("Arm NN computes no quantised EXP")
    if code == "SQRT":
        x = net.op("ABS", [x], shape)
        return net.op("SQRT", [x], shape), form
    if code == "EXP":
        # kept within the float range: the operand is scaled down first
        x = net.op("MUL", [x, _const(rng, net, ())], shape, ("MulOptions", {"FusedActivationFunction": 0}))
        return net.op("EXP", [x], shape), form
    if code == "PRELU":
        cshape = tuple(d if rng.integers(3) else 1 for d in shape[1:]) if len(shape) > 1 else shape
        cshape = cshape[int(rng.integers(0, len(cshape))):] if len(cshape) > 1 else cshape
        s = _const(rng, net, cshape)
        form["slopes"] = list(cshape)
        if net.qtype is None and net.newest.integers(2) == 0:
            # (drawn apart) float slopes that carry quantisation parameters, which TFLite's float
            # kernels never read: whole numbers, now and then each its own zero point (never 0:
            # slopes the parameters would make all zero, where the source's are not)
            e = net.newest
            zero = int(pick(e, [-2, -1, 1, 2]))
            own = bool(e.integers(2))
            data = np.full(cshape, zero) if own else e.integers(-2, 3, cshape)
            del net.tensors[s]
            s = net.add(cshape, data.astype(np.float32), "raw", type="FLOAT32", qparams=([0.5], [zero], 0))
            form.update(slopes_params=True, slopes_at_zero=own)
        return net.op("PRELU", [x, s], shape), form
    return net.op(code, [x], shape), form


def softmax(rng, net, x):
    if net.shape(x)[-1] == 1:   # a softmax over one value is 1
        return None
    beta = float(pick(rng, [1.0, 1.0, 0.5, 2.0]))
    if net.extra.integers(6) == 0:
        beta = 0.0   # left out: the schema's 0, every value alike
    form = dict(kind="softmax", beta=beta, rank=len(net.shape(x)))
    y = _bare(net, net.op("SOFTMAX", [x], net.shape(x), ("SoftmaxOptions", {"Beta": beta}), quant="fixed"), form)
    if beta == 0.0 and net.quantised(x):
        # (the file scales codes by beta before its softmax, which only a positive beta can)
        net.refuse(r"SOFTMAX '%s' has beta 0\.0: a quantised softmax input can only be scaled by a positive beta" % y)
    return y, form


def mean(rng, net, x):
    shape = net.shape(x)
    r = len(shape)
    if r < 2:
        return None
    axes = sorted(set(int(a) for a in rng.choice(np.arange(1, r), size=int(rng.integers(1, r)), replace=False)))
    if rng.integers(6) == 0:
        axes = [a - r for a in axes]   # negative axes
    keep = bool(rng.integers(2))
    spatial, net.want = net.want == "spatial" and r == 4, None
    if spatial:   # (over height and width, as a graph output: the file keeps it a mean)
        axes, keep = [1, 2], False
    norm = [a % r for a in axes]
    out = [1 if i in norm else d for i, d in enumerate(shape)] if keep else [d for i, d in enumerate(shape) if i not in norm]
    form = dict(kind="mean", axes=axes, keep_dims=keep, rank=r)
    y = _bare(net, net.op("MEAN", [x, net.ints(axes)], out, ("ReducerOptions", {"KeepDims": keep})), form)
    if spatial:
        net.keep.append(y)
    return y, form


def resize(rng, net, x):
    """Every sampling: bilinear and nearest, plain, with aligned corners or half-pixel centres
    (Arm NN's sampling differs from TFLite's for nearest with either flag and for bilinear with
    half-pixel centres: the numpy reading is their reference)."""
    if not _rank4(net, x):
        return None
    n, h, w, c = net.shape(x)
    bilinear = choose(rng, net, ["RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"]) == "RESIZE_BILINEAR"
    oh, ow = pick(rng, [(2 * h, 2 * w), (h + 1, w + 2), (max(h // 2, 1), w), (3 * h, max(w - 1, 1))])
    flag = pick(rng, ["none", "none", "align_corners", "half_pixel_centers"])
    align, half = flag == "align_corners", flag == "half_pixel_centers"
    if half or (not bilinear and align):
        net.use_numpy("Arm NN samples this resize otherwise")
    code, table = ("RESIZE_BILINEAR", "ResizeBilinearOptions") if bilinear else ("RESIZE_NEAREST_NEIGHBOR",
                                                                                 "ResizeNearestNeighborOptions")
    y = net.op(code, [x, net.ints([oh, ow])], [n, oh, ow, c], (table, {"AlignCorners": align, "HalfPixelCenters": half}),
               quant="same")
    form = dict(kind="resize", mode="bilinear" if bilinear else "nearest", size=(oh, ow), align_corners=align,
                half_pixel_centers=half, upscale=oh >= h and ow >= w)
    return _bare(net, y, form), form


def concat(rng, net, x, other=None):
    """Two or three tensors along any axis: x with an earlier tensor that fits, or with an
    activation of x (another quantisation)."""
    shape = net.shape(x)
    r = len(shape)
    axis = int(rng.integers(-r, r)) if rng.integers(4) == 0 else int(rng.integers(r))
    if net.since.integers(3) == 0:
        return _concat_repeated(rng, net, x, other, axis)
    wide = apart(net.since, 64)
    if wide.integers(4) == 0:
        return _concat_wide(rng, wide, net, x, other, axis)
    parts = [x]
    if _joins(net, x, other, axis):
        parts.append(other)
        how = "earlier"
    else:
        parts.append(_branch(rng, net, x)[0])
        how = "branch"
    if rng.integers(3) == 0:
        parts.append(x)
    return _concatenation(rng, net, parts, axis, dict(kind="concat", axis=axis, inputs=len(parts), other=how))


def _concat_wide(rng, e, net, x, other, axis):
    """(Drawn apart) a CONCATENATION of 17 to 20 tensors, more than the file's concat layer joins at
    once (the converter splits it into partial joins): x, an activation of x and an earlier tensor
    that fits, in a drawn order. In a quantised model its result holds a scale per entry of its axis,
    of which each partial join takes its own entries; no later operator reads those codes (the
    result is an output), and Arm NN reads none."""
    pool = [x, _branch(rng, net, x)[0]] + ([other] if _joins(net, x, other, axis) else [])
    parts = [pool[int(e.integers(len(pool)))] for _ in range(int(e.integers(17, 21)))]
    y, form = _concatenation(rng, net, parts, axis, dict(kind="concat", axis=axis, inputs=len(parts), wide=True))
    if not net.qtype:
        return y, form
    net.tensors[y]["per_axis"] = axis % len(net.shape(y))
    net.hidden.add(y)
    net.keep.append(y)
    net.use_numpy("Arm NN reads no codes quantised per channel")
    return [], dict(form, per_axis=True)


def _joins(net, x, other, axis):
    """Whether `other` can be concatenated with x along `axis`."""
    shape = net.shape(x)
    return other is not None and len(net.shape(other)) == len(shape) and \
        all(d == e for i, (d, e) in enumerate(zip(shape, net.shape(other))) if i != axis % len(shape))


def _concatenation(rng, net, parts, axis, form):
    """The CONCATENATION of `parts` along `axis`, with a fused activation drawn."""
    out = list(net.shape(parts[0]))
    out[axis % len(out)] = sum(net.shape(p)[axis % len(out)] for p in parts)
    act = _act(rng, net)
    form = dict(form, activation=ACTIVATIONS[act], rank=len(out))
    y = net.op("CONCATENATION", parts, out, ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": act}))
    return _bare(net, y, form), form


def _concat_repeated(rng, net, x, other, axis):
    """A CONCATENATION that takes x more than once: x twice or three times, or twice beside another
    tensor that fits (an earlier one, or an activation of x), before or after; or of x alone; along
    any axis of any rank (axis 3 of a 4-D tensor among them). Drawn from the net's generator of
    draws added since (Net.since)."""
    e = net.since
    if len(net.shape(x)) == 4 and e.integers(2):   # (the channels, where a doubling on them begins an upsampling)
        axis = int(pick(e, [3, -1]))
    how = pick(e, ["twice", "twice", "three", "beside", "beside", "alone"])
    parts = [x] * {"three": 3, "alone": 1}.get(how, 2)
    if how == "beside":
        third = other if other != x and _joins(net, x, other, axis) else _branch(rng, net, x)[0]
        parts = [third] + parts if e.integers(2) else parts + [third]
    return _concatenation(rng, net, parts, axis, dict(kind="concat", axis=axis, inputs=len(parts), repeated=how))


def concat_upsample(rng, net, x):
    """A nearest-neighbour upsampling by 2 written with concatenations and reshapes, as frameworks
    export it: CONCATENATION of x twice on the channels, of that twice on the width, RESHAPE to twice
    the height and width (form1); or RESHAPE to [N, H, W, 1, C], CONCATENATION twice on axis 3,
    RESHAPE to [N, H, 1, W, 2, C], CONCATENATION twice on axis 2, RESHAPE to twice the height and
    width (form2). The file makes one resize of the whole chain; drawn with a condition broken:
    a concatenation of the tensor and another that reads it ("other") or that is computed apart
    from it, of the same shape ("twin"), one of another axis ("axis"), a step of the chain also an
    output ("output"), the concatenations quantised otherwise than their input ("requantised"), the
    last RESHAPE to four times the width instead ("shape"). In a quantised model the steps of a
    requantised chain, and now and then of a whole one, take storages drawn apart (_chain_storage).
    A whole chain that an output needs and nothing else reads must fold (_upsampling_folds)."""
    if not _rank4(net, x):
        return None
    e = net.extra
    n, h, w, c = net.shape(x)
    form2 = bool(e.integers(2))
    broken = pick(e, ["none", "none", "none", "other", "twin", "axis", "output", "requantised", "shape"])
    if net.want in ("form1", "form2"):   # the whole chain of that form
        form2, broken, net.want = net.want == "form2", "none", None
    elif net.want == "twin":
        broken, net.want = "twin", None
    elif net.want and net.want.split(":")[-1] in ("other", "axis", "output", "requantised", "shape"):
        # (that condition broken, in the form named, if one is)
        form2 = net.want.startswith("form2") if ":" in net.want else form2
        broken, net.want = net.want.split(":")[-1], None
    quant = "own" if broken == "requantised" else "same"
    steps = []

    def cat(t, axis, twin=None):
        shape = list(net.shape(t))
        shape[axis] *= 2
        y = net.op("CONCATENATION", [t, twin or t], shape, ("ConcatenationOptions", {"Axis": axis}), quant=quant)
        steps.append(y)
        return y

    def reshape_to(t, shape):
        y = net.op("RESHAPE", [t, net.ints(shape)], shape, ("ReshapeOptions", {"NewShape": shape}), quant="same")
        steps.append(y)
        return y

    # ("twin": the concatenation's second operand is a RELU of the input, brought to its shape)
    twin = net.op("RELU", [x], net.shape(x), quant="same") if broken == "twin" else None
    if form2:
        r1 = reshape_to(x, [n, h, w, 1, c])
        c1 = cat(r1, 3, twin and net.op("RESHAPE", [twin, net.ints([n, h, w, 1, c])], [n, h, w, 1, c],
                                         ("ReshapeOptions", {"NewShape": [n, h, w, 1, c]}), quant="same"))
        r2 = reshape_to(c1, [n, h, 1, w, 2 * c] if broken == "axis" else [n, h, 1, w, 2, c])
        c2 = cat(r2, 2, net.op("RELU", [r2], net.shape(r2), quant="same") if broken == "other" else None)
    else:
        c1 = cat(x, 1 if broken == "axis" else 3)
        other = net.op("RELU", [c1], net.shape(c1), quant="same") if broken == "other" else None
        if twin:
            other = net.op("CONCATENATION", [twin, twin], net.shape(c1), ("ConcatenationOptions", {"Axis": 3}),
                           quant=quant)
        c2 = cat(c1, 2, other)
    total = int(np.prod(net.shape(c2)))
    y = reshape_to(c2, [n, h, 4 * w, total // (n * 4 * h * w)] if broken == "shape" else
                   [n, 2 * h, 2 * w, total // (n * 4 * h * w)])
    if broken == "output":   # (the chain's first step half of the time)
        net.keep.append(steps[0] if e.integers(2) else pick(e, steps[:-1]))
    net.use_numpy("Arm NN reads no concatenation of rank 5") if form2 else None
    form = dict(kind="concat_upsample", form=2 if form2 else 1, broken=broken)
    if net.qtype and (broken == "requantised" and net.fresh.integers(4) or broken == "none" and
                      net.fresh.integers(3) == 0):
        form.update(storage=_chain_storage(net, steps))
    form["steps"] = steps   # (see _upsampling_folds; taken out of the form there)
    return y, form


def _upsampling_folds(net, forms):
    """Takes each concat_upsample form's steps out of it, and says which pipeline step must fold a
    chain drawn whole (form["fires"]): one an output needs, whose steps before the last no other
    operator reads and no output names, each stored as the chain's input. The file then holds one
    resize, which only the step's firing shows (the values are alike either way)."""
    live = _needed(net)
    readers = collections.defaultdict(set)
    for _, ins, outs, _ in net.ops:
        for i in ins:
            readers[i].add(outs[0])
    for form in forms:
        steps = form.pop("steps", None) if isinstance(form, dict) and form.get("kind") == "concat_upsample" else None
        if not steps or form["broken"] != "none" or "storage" in form or steps[-1] not in live:
            continue
        if all(s not in net.outputs and readers[s] == {steps[k + 1]} for k, s in enumerate(steps[:-1])):
            form["fires"] = ["pipeline:concat_to_resize_optimization_form%d" % form["form"]]


def _chain_storage(net, steps):
    """(Drawn apart, Net.fresh) the storage of each step of a requantised upsampling chain: the
    last RESHAPE as the step before it or its own; each other step as the one before it ("same"),
    its own (a range narrowed now and then, which saturates) or, where the last RESHAPE has its
    own, the last's ("last"). The file makes the one resize only where no step changes the values:
    each step stored as the input, then from some step on as the last. Returns the storages drawn,
    in order."""
    e = net.fresh
    last = "same" if e.integers(4) == 0 else "own"
    drawn = [pick(e, ["same", "same", "own", "own", "last"] if last == "own" else ["same", "own"])
             for _ in steps[:-1]] + [last]
    for s, how in zip(steps, drawn):
        t = net.tensors[s]
        t["quant"] = "of" if how == "last" else how
        if how == "last":
            t["quant_of"] = steps[-1]
        elif how == "own" and e.integers(2):
            t["narrow"] = float(e.uniform(0.4, 0.8))
    return drawn


def wide_logistic(rng, net, x):
    """A logistic of the model's input, drawn so wide that its int8 codes reach far beyond the
    float exponential's range at both ends (only as the first operator)."""
    if x not in net.inputs or net.ops:
        return None
    net.feed_scale = float(pick(rng, [40.0, 80.0, 150.0]))
    return net.op("LOGISTIC", [x], net.shape(x), quant="fixed"), dict(kind="activation", op="logistic",
                                                                     wide=net.feed_scale)


def int16_curve(e, net, x):
    """An int16 CONV_2D, DEPTHWISE_CONV_2D or FULLY_CONNECTED (without a bias: an int16 layer's int64
    bias is refused) that a LOGISTIC or TANH alone reads. The layer's range ("span") is drawn
    either within [-1, 1] ("cut": its codes saturate well inside what the curve passes on, so the
    pair must stay two layers), far out on the curve's flat ends ("flat", then with the curve's
    output quantised at the fixed step or at one no finer than the layer's, where the curve may
    move into the layer), or between ("between": out where TANH is flat to its last code, short
    of where LOGISTIC is, whose pair must stay two layers; the curve's output at a step of its own
    no finer than the layer's, and the layer's weights larger, so that its values pass the range)."""
    shape = net.shape(x)
    codes = ["FULLY_CONNECTED"] + (["CONV_2D", "DEPTHWISE_CONV_2D"] if len(shape) == 4 else [])
    code = str(pick(e, codes))
    curve = str(pick(e, ["LOGISTIC", "LOGISTIC", "TANH"]))
    how = str(pick(e, ["cut", "cut", "flat", "between"]))
    scale = 2.0 if how == "between" else 0.5
    if code == "FULLY_CONNECTED":
        k, n = int(np.prod(shape[1:])), int(e.integers(6, 13))   # (enough units that not all saturate alike)
        y = net.op(code, [x, _weight(e, net, [n, k], 0, scale)], [shape[0], n],
                   ("FullyConnectedOptions", {"FusedActivationFunction": 0, "KeepNumDims": False}))
    else:
        _, h, w, c = shape
        kh, kw = int(e.integers(1, min(h, 3) + 1)), int(e.integers(1, min(w, 3) + 1))
        same = bool(e.integers(2))
        if code == "CONV_2D":
            out = int(e.integers(2, 7))
            wname, table, extra = _weight(e, net, [out, kh, kw, c], 0, scale), "Conv2DOptions", {}
        else:
            m = int(e.integers(1, 3))
            out = c * m
            wname, table, extra = (_weight(e, net, [1, kh, kw, out], 3, scale), "DepthwiseConv2DOptions",
                                   {"DepthMultiplier": m})
        opts = dict(Padding=0 if same else 1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1,
                    FusedActivationFunction=0, **extra)
        oh, ow = _window_out(h, kh, 1, 1, same), _window_out(w, kw, 1, 1, same)
        y = net.op(code, [x, wname, None], [shape[0], oh, ow, out], (table, opts))
    r = float(e.uniform(*{"cut": (0.2, 0.95), "flat": (11.0, 16.0), "between": (6.0, 9.0)}[how]))
    net.tensors[y]["span"] = (-r, r)
    quant = "fixed" if how == "cut" or how == "flat" and e.integers(2) else "own"
    z = net.op(curve, [y], net.shape(y), quant=quant)
    if quant == "own":
        # (a step no finer than the layer's, each tensor's range widened a little by its own factor)
        net.tensors[z]["span"] = (0.0 if curve == "LOGISTIC" else -1.05 * r, 1.05 * r)
    return z, dict(kind="int16_curve", layer=code, curve=curve.lower(), span=how, out_quant=quant)


def conv_activation(rng, net, x):
    """A convolution, then a separate RELU or RELU6 with a quantisation of its own: finer than the
    convolution's (its range is the part of the convolution's it keeps) or coarser (widened); the
    convolution's result now and then also an output, or with a fused activation of its own (the
    file then keeps the two apart)."""
    wanted, net.want = net.want, None
    # (a fused activation of its own, "fused": two activations stay)
    fused = (net.extra.integers(4) == 0 and wanted is None) or wanted == "fused"
    made = conv(rng, net, x, act=int(pick(net.extra, [1, 3])) if fused else 0)
    if made is None:
        return None
    y, form = made
    code = pick(rng, ["RELU", "RELU6"])
    coarser = bool(rng.integers(2)) if wanted in (None, "fused") else wanted == "coarser"
    r = net.op(code, [y], net.shape(y), widen=3.0 if coarser else 1.0)
    output = net.extra.integers(3) == 0
    if output:
        net.keep.append(y)
    return r, dict(form, then=code.lower(), step="coarser" if coarser else "finer", conv_output=bool(output))


def conv_affine(rng, net, x):
    """A convolution with a fused activation, then a multiply and an add by per-channel constants:
    what a framework's Conv2D(activation=...) followed by batch normalisation exports. The file
    folds the multiply and the add into a float convolution that they alone read: drawn whole and
    with a condition broken (a constant that varies along another axis than the channels, the
    convolution's result also a graph output or read by another operator, a convolution with a
    fused relu or relu6, "activated", that the multiply reads or, "add_only", the add alone)."""
    forms = ["spread", "output", "read", "add_only", "activated"]
    whole, wanted, net.want = net.want == "whole", net.want, None
    e = net.extra
    broken = wanted if wanted in forms else pick(e, ["none", "none", "none"] + forms)
    if whole:   # (a float convolution without an activation: the multiply folds into it)
        broken = "none"
    # (an activation of the convolution's own only where it is the condition broken, or drawn)
    act = 0 if whole or broken in ("spread", "output", "read") else \
        pick(e, [1, 3]) if broken in ("add_only", "activated") else None
    made = conv(rng, net, x, act=act)
    if made is None:
        return None
    y, form = made
    out = net.shape(y)
    c = out[3]
    conv_out = y
    if broken != "add_only":
        mul = _const(rng, net, (c,))
        if broken == "spread":   # (it broadcasts along the width, or over the whole image)
            shape = pick(e, [(out[2], 1), (out[1], out[2], c), (out[2], c)])
            net.tensors[mul].update(shape=list(shape), data=e.standard_normal(shape))
        y = net.op("MUL", [y, mul], out, ("MulOptions", {"FusedActivationFunction": 0}))
    y = net.op("ADD", [y, _const(rng, net, (c,))], out, ("AddOptions", {"FusedActivationFunction": 0}))
    if broken == "output":
        net.keep.append(conv_out)
    elif broken == "read":
        net.keep.append(net.op("RELU", [conv_out], out))
    return y, dict(form, then="mul_add", broken=broken)


def _mark(net):
    """The state of a net before a generator adds operators to it (for _undo)."""
    return len(net.ops), set(net.tensors), net.count, net.want, list(net.numpy), net.refusal, set(net.bare), \
        list(net.keep), dict(net.cuts_refused), set(net.unsupported)


def _undo(net, mark):
    """Takes back what a generator added since `mark` (a generator that found no form that fits),
    the cuts it marked refused among it (their names are given again)."""
    ops, tensors, count, want, numpy, refusal, bare, keep, cuts_refused, unsupported = mark
    del net.ops[ops:]
    for n in set(net.tensors) - tensors:
        del net.tensors[n]
    net.inputs = [i for i in net.inputs if i in tensors]   # (a generator's own graph inputs go with it)
    net.count, net.want, net.numpy, net.refusal, net.bare, net.keep = count, want, numpy, refusal, bare, keep
    # (the names taken back are drawn again for other tensors: nothing may still speak of them)
    net.cuts_refused, net.unsupported = cuts_refused, unsupported


def pad_window(rng, net, x):
    """A PAD or PADV2, then a convolution, a depthwise convolution or a pool reading it: the file
    folds a pad of height and width alone, by zeros (its zero point where quantised), into the
    padding of the convolution that alone reads it. Drawn whole and with each condition broken:
    the channels padded too, another value (PADV2), the pad's result also a graph output or read
    by another operator, a pool reading it (net.want "whole" or "value" asks for one); and (drawn
    apart, Net.requantised) of codes, the pad's codes of a range of their own, narrower than its
    input's, which the fold would not re-quantise."""
    if not _rank4(net, x):
        return None
    e = net.extra
    wanted, net.want = net.want, None
    mark = _mark(net)
    broken = pick(e, ["none", "none", "none", "channels", "value", "output", "read", "pool"])
    if wanted in ("whole", "value", "channels", "output", "read", "ones"):   # (the whole pattern, or that condition broken)
        broken = "none" if wanted == "whole" else "value" if wanted == "ones" else wanted
    elif net.qtype and broken == "none" and e.integers(2) == 0:
        # a PADV2 whose fill is code 0, which is the zero point only where the zero point is 0
        broken = "code 0"
    elif net.qtype and broken == "none" and net.requantised.integers(2) == 0:
        broken = "requantised"
    n, h, w, c = net.shape(x)
    amounts = [[0, 0], [int(e.integers(0, 3)), int(e.integers(0, 3))], [int(e.integers(0, 3)), int(e.integers(0, 3))],
               [0, 0]]
    if broken == "channels":   # (before them, after them, or both)
        amounts[3] = pick(e, [[1, 0], [0, 1], [1, 1]])
    out = [d + a + b for d, (a, b) in zip(net.shape(x), amounts)]
    v2 = broken in ("value", "code 0") or e.integers(3) == 0
    value = float(np.round(e.uniform(0.2, 1.5) * pick(e, [-1, 1]), 2)) if broken == "value" else 0.0
    if broken == "value" and (wanted == "ones" or net.filled.integers(3) == 0):
        # (drawn apart) a fill of exactly 1 or -1, the values a fill compared with a unit apart from 0 takes
        value = float(np.copysign(1.0, value))
    if net.qtype:
        net.use_numpy("Arm NN pads quantised tensors with code 0 and fails the shape of a SAME convolution after a PAD")
    elif amounts[3] != [0, 0]:
        net.use_numpy("Arm NN folds a PAD of the channels into a following convolution wrongly")
    own = dict(quant="own", narrow=float(net.requantised.uniform(0.4, 0.9))) if broken == "requantised" else \
        dict(quant="same")
    if v2:
        net.use_numpy("Arm NN reads no PADV2")
        k = net.add([1], np.asarray([value]), "const", quant_of=x, **({"codes": [0]} if broken == "code 0" else {}))
        p = net.op("PADV2", [x, net.ints(amounts), k], out, **own)
        # (TFLite's kernel pads with the value's code, which a model gives the output's quantisation)
        net.tensors[k]["quant_of"] = p
    else:
        p = net.op("PAD", [x, net.ints(amounts)], out, **own)
    if broken == "pool":
        net.want = pick(e, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
        made = pool(rng, net, p)
    else:
        net.want = pick(e, ["CONV_2D", "DEPTHWISE_CONV_2D"])
        made = conv(rng, net, p)
    net.want = None
    if made is None:
        _undo(net, mark)
        return None
    y, then = made
    if then.get("same") and not net.qtype:
        net.use_numpy("Arm NN fails the shape of a SAME convolution after a PAD")
    if broken == "output":
        net.keep.append(p)
    elif broken == "read":
        net.keep.append(net.op("RELU", [p], out))
    return y, dict(kind="pad_window", padv2=bool(v2), value=value, amounts=amounts, broken=broken, then=then)


def pad_pad(rng, net, x):
    """A PAD of height and width by zeros, then a pad that alone reads it and that the file cannot
    add the first one's padding to: a PADV2 of another value, or a PAD of the channels too."""
    if not _rank4(net, x):
        return None
    first = [[0, 0], [int(rng.integers(0, 3)), 1], [1, int(rng.integers(0, 3))], [0, 0]]
    p = net.op("PAD", [x, net.ints(first)], [d + a + b for d, (a, b) in zip(net.shape(x), first)], quant="same")
    value = "channels" if rng.integers(2) else float(np.round(rng.uniform(0.2, 1.5) * pick(rng, [-1, 1]), 2))
    second = [[0, 0], [1, 0], [0, 1], pick(rng, [[1, 0], [0, 1], [1, 1]]) if value == "channels" else [0, 0]]
    out = [d + a + b for d, (a, b) in zip(net.shape(p), second)]
    if net.qtype:
        net.use_numpy("Arm NN pads quantised tensors with code 0 and fails the shape of a SAME convolution after a PAD")
    if value == "channels":
        net.use_numpy("Arm NN folds a PAD of the channels into a following convolution wrongly")
        y = net.op("PAD", [p, net.ints(second)], out, quant="same")
    else:
        net.use_numpy("Arm NN reads no PADV2")
        y = net.op("PADV2", [p, net.ints(second), net.add([1], np.asarray([value]), "const", quant_of=x)], out,
                   quant="same")
    return y, dict(kind="pad_pad", first=first, second=second, value=value)


def _factor_shape(rng, shape):
    """Another shape of as many elements: the dimensions regrouped, of rank 1 to 5."""
    size = int(np.prod(shape))
    factors = []
    n = size
    p = 2
    while n > 1:
        while n % p == 0:
            factors.append(p)
            n //= p
        p += 1
    rng.shuffle(factors)
    r = int(pick(rng, [1, 2, 2, 3, 3, 4, 4, 4, 5]))
    dims = [1] * r
    for f in factors:
        dims[int(rng.integers(r))] *= f
    return dims


def reshape(rng, net, x):
    shape = net.shape(x)
    if len(shape) == 4 and rng.integers(2):
        n, h, w, c = shape
        target = list(pick(rng, [(n, w, h, c), (n, h * w, 1, c), (n, c, h, w)]))
    else:
        target = _factor_shape(rng, shape)
    how = choose(rng, net, ["tensor", "tensor", "options", "minus_one", "shape_of"])
    opts = ("ReshapeOptions", {"NewShape": target})
    if how == "options":
        ins = [x]
    elif how == "minus_one":
        given = list(target)
        given[int(rng.integers(len(given)))] = -1
        ins = [x, net.ints(given)]
    elif how == "shape_of":
        # the shape of another tensor of the target's shape (a constant here), through SHAPE
        ref = net.add(target, np.zeros(target), "const")
        s = net.op("SHAPE", [ref], [len(target)], ("ShapeOptions", {"OutType": 2}), type="INT32")
        net.use_numpy("Arm NN reads no SHAPE")
        ins = [x, s]
    else:
        ins = [x, net.ints(target)]
    return net.op("RESHAPE", ins, target, opts, quant="same"), dict(kind="reshape", target=target, shape=how,
                                                                   rank=len(shape))


def transpose(rng, net, x):
    if net.since.integers(2) == 0:
        return _transpose_units(net, x)
    shape = net.shape(x)
    perm = [int(p) for p in rng.permutation(len(shape))]
    return (net.op("TRANSPOSE", [x, net.ints(perm)], [shape[i] for i in perm], quant="same"),
            dict(kind="transpose", perm=perm))


def _transpose_units(net, x):
    """A TRANSPOSE of a tensor with dimensions of 1 among others (x, or x reshaped with 1s put in at
    any places, to rank 2 to 5): one that moves only those ("units": the other dimensions keep their
    order, so the elements keep theirs), one that moves a dimension of another size past another
    ("real"), or any permutation. Drawn from the net's generator of draws added since (Net.since)."""
    e = net.since
    shape = list(net.shape(x))
    rank = int(e.integers(max(len(shape), 2), 6))
    for _ in range(rank - len(shape)):
        shape.insert(int(e.integers(len(shape) + 1)), 1)
    if shape != net.shape(x):
        x = net.op("RESHAPE", [x, net.ints(shape)], shape, ("ReshapeOptions", {"NewShape": shape}), quant="same")
    how = pick(e, ["units", "units", "real", "any"])
    real = [i for i, d in enumerate(shape) if d != 1]
    units = [i for i, d in enumerate(shape) if d == 1]
    if how == "units" or (how == "real" and len(real) < 2):
        # the real dimensions in order at places drawn, the units in any order around them
        slots = sorted(int(v) for v in e.choice(rank, len(real), replace=False))
        rest = iter([int(v) for v in e.permutation(units)])
        order = iter(real)
        perm = [next(order) if i in slots else next(rest) for i in range(rank)]
        how = "units"
    elif how == "real":
        perm = [int(v) for v in e.permutation(rank)]
        while [p for p in perm if p in real] == real:
            perm = [int(v) for v in e.permutation(rank)]
    else:
        perm = [int(v) for v in e.permutation(rank)]
    return (net.op("TRANSPOSE", [x, net.ints(perm)], [shape[i] for i in perm], quant="same"),
            dict(kind="transpose", perm=perm, shape=shape, moves=how))


def squeeze_expand(rng, net, x):
    """EXPAND_DIMS at any axis (negative too), or SQUEEZE of unit dimensions (listed, negative, or
    all when none is listed)."""
    shape = net.shape(x)
    r = len(shape)
    units = [i for i, d in enumerate(shape) if d == 1]
    if units and r > 1 and choose(rng, net, ["SQUEEZE", "EXPAND_DIMS"]) == "SQUEEZE":
        dims = [] if rng.integers(3) == 0 else sorted(set(int(i) for i in rng.choice(units, int(rng.integers(1, len(units) + 1)),
                                                                                   replace=False)))
        if dims and rng.integers(4) == 0:
            dims = [d - r for d in dims]
        drop = [d % r for d in dims] if dims else units
        if len(drop) == r:
            return None
        out = [d for i, d in enumerate(shape) if i not in drop]
        form = dict(kind="squeeze", dims=dims, rank=r)
        return _bare(net, net.op("SQUEEZE", [x], out, ("SqueezeOptions", {"SqueezeDims": dims}), quant="same"), form), form
    if r >= 5:
        return None
    axis = int(rng.integers(-r - 1, r + 1))
    out = list(shape)
    out.insert(axis % (r + 1), 1)
    net.use_numpy("Arm NN reads no EXPAND_DIMS")
    return (net.op("EXPAND_DIMS", [x, net.ints([axis])], out, quant="same"),
            dict(kind="expand_dims", axis=axis, rank=r))


def slice_(rng, net, x):
    shape = net.shape(x)
    if choose(rng, net, ["SLICE", "STRIDED_SLICE"]) == "SLICE":
        begin, size = [], []
        for d in shape:
            b = int(rng.integers(0, d))
            s = int(rng.integers(1, d - b + 1))
            if rng.integers(4) == 0:
                s = -1
            begin.append(b)
            size.append(s)
        out = [d - b if s < 0 else s for d, b, s in zip(shape, begin, size)]
        return (net.op("SLICE", [x, net.ints(begin), net.ints(size)], out, quant="same"),
                dict(kind="slice", begin=begin, size=size))
    r = len(shape)
    for _ in range(10):   # (until the slice holds elements)
        made = _strided(rng, shape)
        if made:
            break
    else:
        return None
    begin, end, strides, bmask, emask, shrink, out = made
    opts = ("StridedSliceOptions", {"BeginMask": bmask, "EndMask": emask, "ShrinkAxisMask": shrink})
    if shrink:
        net.use_numpy("Arm NN slices a shrunk axis wrongly")
    form = dict(kind="strided_slice", begin=begin, end=end, strides=strides, begin_mask=bmask, end_mask=emask,
                shrink_axis_mask=shrink, rank=r)
    y = net.op("STRIDED_SLICE", [x, net.ints(begin), net.ints(end), net.ints(strides)], out, opts, quant="same")
    return _bare(net, y, form), form


def _strided(rng, shape):
    """Bounds, strides and masks of a strided slice of `shape`, with its output shape; None when
    the slice holds no element."""
    begin, end, strides = [], [], []
    bmask = emask = shrink = 0
    for i, d in enumerate(shape):
        b = int(rng.integers(-d, d))
        e = int(rng.integers(-d, d + 1))
        s = int(pick(rng, [1, 1, 2, 3]))
        if rng.integers(4) == 0:
            bmask |= 1 << i
        if rng.integers(4) == 0:
            emask |= 1 << i
        if d > 1 and rng.integers(6) == 0:
            shrink |= 1 << i
        begin.append(b)
        end.append(e)
        strides.append(s)
    out = []
    for i, d in enumerate(shape):
        if shrink >> i & 1:
            continue
        b = 0 if bmask >> i & 1 else (begin[i] + d if begin[i] < 0 else begin[i])
        e = d if emask >> i & 1 else (end[i] + d if end[i] < 0 else end[i])
        b = min(max(b, 0), d)
        e = min(max(e, b), d)
        out.append(len(range(b, e, strides[i])))
    if 0 in out or not out:
        return None
    return begin, end, strides, bmask, emask, shrink, out


def split(rng, net, x):
    """SPLIT, SPLIT_V (a size of -1 among them) or UNPACK along an axis whose extent allows it;
    returns every part."""
    shape = net.shape(x)
    r = len(shape)
    axes = [i for i, d in enumerate(shape) if d > 1]
    if net.want == "UNPACK":
        axes = [i for i in axes if shape[i] <= 4] or axes
    if not axes:
        return None
    a = int(pick(rng, axes))
    d = shape[a]
    axis = a - r if rng.integers(6) == 0 else a
    kind = choose(rng, net, ["SPLIT", "SPLIT_V", "UNPACK"] if d <= 4 else ["SPLIT", "SPLIT_V"])
    if kind == "SPLIT":
        n = int(pick(rng, [k for k in range(2, d + 1) if d % k == 0]))
        outs = [list(shape[:a]) + [d // n] + list(shape[a + 1:]) for _ in range(n)]
        ins, opts = [net.ints([axis]), x], ("SplitOptions", {"NumSplits": n})
    elif kind == "SPLIT_V":
        n = int(rng.integers(2, min(d, 4) + 1))
        cuts = sorted(int(c) for c in rng.choice(np.arange(1, d), n - 1, replace=False))
        sizes = list(np.diff([0] + cuts + [d]))
        given = list(sizes)
        if rng.integers(2):
            given[int(rng.integers(n))] = -1
        outs = [list(shape[:a]) + [int(s)] + list(shape[a + 1:]) for s in sizes]
        ins, opts = [x, net.ints(given), net.ints([axis])], ("SplitVOptions", {"NumSplits": n})
    else:
        n = d
        outs = [list(shape[:a]) + list(shape[a + 1:]) for _ in range(n)]
        if not outs[0]:
            return None
        ins, opts = [x], ("UnpackOptions", {"Num": n, "Axis": axis})
    names = [net.add(s, quant="same") for s in outs]
    net.ops.append((kind, ins, names, opts))
    return names, dict(kind=kind.lower(), axis=axis, parts=n, rank=r)


def pack(rng, net, x):
    """PACK of two or three tensors of x's shape (x and activations of x) along any axis."""
    shape = net.shape(x)
    r = len(shape)
    if r >= 5:
        return None
    if net.qtype:
        net.use_numpy("Arm NN corrupts its memory on a quantised PACK")
    parts = [x, net.op("RELU", [x], shape, quant="same")]
    if rng.integers(2):
        parts.append(x)
    axis = int(rng.integers(-r - 1, r + 1)) if rng.integers(4) == 0 else int(rng.integers(r + 1))
    out = list(shape)
    out.insert(axis % (r + 1), len(parts))
    y = net.op("PACK", parts, out, ("PackOptions", {"ValuesCount": len(parts), "Axis": axis}), quant="same")
    form = dict(kind="pack", axis=axis, inputs=len(parts), rank=r)
    if net.recent.integers(3) == 0:
        # (drawn apart, Net.recent) a second PACK of x along the same axis, an output beside: the
        # file gives x the unit axis once for both
        again = [x, x] if net.recent.integers(2) else list(parts)
        twice = list(shape)
        twice.insert(axis % (r + 1), len(again))
        net.keep.append(net.op("PACK", again, twice, ("PackOptions", {"ValuesCount": len(again), "Axis": axis}),
                               quant="same"))
        form["again"] = len(again)
    return y, form


def pad(rng, net, x):
    """PAD or PADV2 of any rank along any axes (a quantised PAD fills with the zero point, PADV2
    with its value's code)."""
    shape = net.shape(x)
    amounts = [[int(rng.integers(0, 3)), int(rng.integers(0, 3))] if rng.integers(3) else [0, 0] for _ in shape]
    out = [d + a + b for d, (a, b) in zip(shape, amounts)]
    p = net.ints(amounts)
    v2 = choose(rng, net, ["PAD", "PAD", "PADV2"]) == "PADV2"
    form = dict(kind="padv2" if v2 else "pad", amounts=amounts, rank=len(shape))
    if net.qtype:
        net.use_numpy("Arm NN pads quantised tensors with code 0 and fails the shape of a SAME convolution after a PAD")
    elif len(shape) > 4:
        net.use_numpy("Arm NN pads tensors of rank 5 wrongly")
    elif len(shape) == 4 and amounts[3] != [0, 0]:
        net.use_numpy("Arm NN folds a PAD of the channels into a following convolution wrongly")
    if v2:
        net.use_numpy("Arm NN reads no PADV2")
        value = float(np.round(rng.standard_normal(), 2)) if rng.integers(2) else 0.0
        form["value"] = value
        c = net.add([1], np.asarray([value]), "const", quant_of=x)
        return net.op("PADV2", [x, p, c], out, quant="same"), form
    return net.op("PAD", [x, p], out, quant="same"), form


# ---- ending operators: their output is 2-D ----

def fully_connected(rng, net, x):
    if net.recent.integers(4) == 0:
        return _fc_featureless(net, x)
    shape = net.shape(x)
    keep = len(shape) > 2 and rng.integers(4) == 0
    k = shape[-1] if keep else int(np.prod(shape[1:]))
    rows = int(np.prod(shape[:-1])) if keep else shape[0]
    n = int(rng.integers(2, 9))
    per_tensor = not rng.integers(3) == 0
    if not per_tensor:
        net.use_numpy("Arm NN aborts on per-channel fully connected weights")
    wname = _weight(rng, net, [n, k], 0, 0.3, per_tensor=per_tensor)
    with_bias = rng.integers(5) > 0
    bname = _bias(rng, net, n, x, wname) if with_bias else None
    act = _act(rng, net)
    out = list(shape[:-1]) + [n] if keep else [rows, n]
    y = net.op("FULLY_CONNECTED", [x, wname] + ([bname] if with_bias else []), out,
               ("FullyConnectedOptions", {"FusedActivationFunction": act, "KeepNumDims": bool(keep)}))
    bare = {}
    _bare(net, y, bare)
    if keep:
        net.use_numpy("Arm NN keeps no dimensions of a fully connected layer")
    if len(shape) not in (2, 4):
        net.use_numpy("Arm NN's fully connected layer takes inputs of rank 2 or 4 only")
    form = dict(kind="fully_connected", n=n, activation=ACTIVATIONS[act], keep_num_dims=bool(keep),
                per_channel=not per_tensor, bias=bool(with_bias), rank=len(shape), **bare)
    after = int(rng.integers(4))
    if after == 0:
        beta = float(pick(rng, [1.0, 0.5, 2.0]))
        y = net.op("SOFTMAX", [y], out, ("SoftmaxOptions", {"Beta": beta}), quant="fixed")
        form["softmax_beta"] = beta
    elif after == 1:
        code = pick(rng, ["LOGISTIC", "TANH"])
        y = net.op(code, [y], out, quant="fixed")
        form["then"] = code.lower()
    return y, form


def _fc_featureless(net, x):
    """A FULLY_CONNECTED whose weights have no input features ([units, 0]: a graph input, or a SLICE
    or STRIDED_SLICE of a constant that takes none of its columns), of an input without elements
    (a graph input, or a SLICE of x, of any rank with a 0 at any axis; the last one under
    keep_num_dims) or of x itself, with or without a bias, under any fused activation. The file
    holds no tensor without elements, and an input that has some fits no rows of 0 features: refused,
    naming the node. Drawn from the net's generator of the draws added most recently (Net.recent)."""
    e = net.recent
    shape = net.shape(x)
    r = len(shape)
    n = int(e.integers(2, 9))
    keep = r > 2 and e.integers(3) == 0
    form = dict(kind="fc_featureless", n=n, keep_num_dims=bool(keep), rank=r)
    net.use_numpy("Arm NN reads no fully connected layer of no input features")
    if e.integers(4) == 0:
        a, form["input"] = x, "filled"
    else:
        empty = list(shape)
        empty[r - 1 if keep else int(e.integers(r))] = 0
        if e.integers(2):
            a, form["input"] = net.add(empty), "graph_input"
            net.inputs.append(a)
        else:
            begin = [int(e.integers(0, d + 1)) if s == 0 else int(e.integers(0, d - s + 1)) for d, s in zip(shape, empty)]
            a = net.op("SLICE", [x, net.ints(begin), net.ints(empty)], empty, quant="same")
            form["input"] = "slice"
    source = pick(e, ["graph_input", "SLICE", "STRIDED_SLICE"])
    form["weights"] = source.lower()
    if source == "graph_input":
        w = net.add([n, 0])
        net.inputs.append(w)
    else:
        k = int(e.integers(1, 5))
        c = net.add([n, k], e.standard_normal([n, k]) * 0.3, "const")
        j = int(e.integers(0, k + 1))
        if source == "SLICE":
            w = net.op(source, [c, net.ints([0, j]), net.ints([n, 0])], [n, 0], quant="same")
        else:
            w = net.op(source, [c, net.ints([0, j]), net.ints([n, j]), net.ints([1, 1])], [n, 0],
                       ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0}), quant="same")
    ins = [a, w]
    if net.qtype != "int16" and e.integers(4):   # (an int16 product's int64 bias is refused first)
        data = e.standard_normal(n)
        ins.append(net.add([n], data, "raw", type="FLOAT32") if net.mode in ("float16", "hybrid") else
                   net.add([n], data, "bias", of=(a, w)))
    form["bias"] = len(ins) == 3
    act = int(pick(e, list(ACTIVATIONS)))
    form["activation"] = ACTIVATIONS[act]
    ashape = net.shape(a)
    out = ashape[:-1] + [n] if keep else [ashape[0], n]
    y = net.op("FULLY_CONNECTED", ins, out, ("FullyConnectedOptions", {"FusedActivationFunction": act,
                                                                       "KeepNumDims": bool(keep)}))
    if form["input"] == "filled":
        net.refuse(r"FULLY_CONNECTED '%s': the input of shape %s cannot be split into rows of 0 features"
                   % (y, re.escape(str(ashape))), at_import=True)
    else:   # (the file's graph inputs come first)
        first = w if source == "graph_input" and form["input"] != "graph_input" else a
        net.refuse(empty_refusal(first, re.escape(str(net.shape(first)))))
    return y, form


def _flat_fc(rng, net, x, n, w=None, act=0):
    """FULLY_CONNECTED of x flattened to rows of its batch, n units, with a bias: of the weight w
    (made when None, one scale per tensor: Arm NN reads no other) and the fused activation act."""
    shape = net.shape(x)
    if w is None:
        w = _weight(rng, net, [n, int(np.prod(shape[1:]))], 0, 0.3, per_tensor=True)
    return net.op("FULLY_CONNECTED", [x, w, _bias(rng, net, n, x, w)], [shape[0], n],
                  ("FullyConnectedOptions", {"FusedActivationFunction": act, "KeepNumDims": False})), w


def fc_activation(rng, net, x):
    """A FULLY_CONNECTED, then a separate RELU or RELU6 that alone reads it, quantised coarser than
    the product ("coarser": its range reaches past the product's, which the product's own codes
    cut before the activation reads them) or finer ("finer": it resolves values that the product's
    rounding put on one code): the file keeps the two apart."""
    wanted, net.want = net.want, None
    y, _ = _flat_fc(rng, net, x, int(rng.integers(2, 9)))
    code = pick(rng, ["RELU", "RELU6"])
    r = net.op(code, [y], net.shape(y), widen=3.0 if wanted == "coarser" else 1.0)
    return r, dict(kind="fc_activation", then=code.lower(), step=wanted)


def fc_shared(rng, net, x):
    """Two FULLY_CONNECTED operators that read one constant weight: one of x, one of a RELU of x;
    their results added. The file keeps each a layer of its own over the shared weight."""
    n = int(rng.integers(2, 9))
    y, w = _flat_fc(rng, net, x, n)
    z, _ = _flat_fc(rng, net, net.op("RELU", [x], net.shape(x)), n, w)
    out = net.op("ADD", [y, z], net.shape(y), ("AddOptions", {"FusedActivationFunction": 0}))
    return out, dict(kind="fc_shared", n=n)


# ---- operands of every provenance, and refused forms met first (drawn apart, generators of their own) ----

def _own_input(net, shape):
    """A graph input of its own, of `shape` (in a float_io model read through its QUANTIZE)."""
    x = net.add(shape)
    net.inputs.append(x)
    if net.mode == "float_io":
        net.tensors[x]["type"] = "FLOAT32"
        x = net.op("QUANTIZE", [x], shape)
    return x


def reshape_forms(e, net, x):
    """(Drawn apart, from a generator of its own, on the latest tensor of one model in four that
    numpy reads and no pattern or refusal drew: an output of its own) a RESHAPE whose shape keeps
    the input's leading extents by a 0 in their place (one or several of them; its other extents
    given, or one of them as -1), or one of no shape operand and no options, which takes the shape
    its result declares; or (of a tensor of rank 4) a BATCH_TO_SPACE_ND that no dilated convolution
    leads to, of a block of ones without crops, its result recorded of its shape, of unknown
    extents or of none: the identity; or a SLICE whose begin counts from the end on some axes (its
    size to the end, or short of it). Checked by value. Returns (out, form)."""
    shape = net.shape(x)
    r = len(shape)
    if r == 4 and e.integers(4) == 0 and x not in net.inputs:
        # (the identity a BATCH_TO_SPACE_ND is outside a dilated convolution: block ones, no crops; its
        # result is the tensor it reads, here no graph input, an output already or not; now and then
        # twice, both results outputs)
        twice = e.integers(3) == 0
        ys = []
        for _ in range(2 if twice else 1):
            ys.append(net.op("BATCH_TO_SPACE_ND", [x, net.ints([1, 1]), net.ints(np.zeros([2, 2], np.int32))], shape,
                             quant="same"))
            recorded = str(pick(e, ["shape", "unknown", "none"]))
            if recorded != "shape":
                net.hostile[ys[-1]] = dict(shape=None if recorded == "none" else [-1] * r)
        if twice:   # (an output of its own beside the one late_output adds)
            net.outputs.append(ys[0] if net.mode != "float_io" else
                               net.op("DEQUANTIZE", [ys[0]], shape, type="FLOAT32"))
        return ys[-1], dict(kind="reshape_b2s_ones", recorded=recorded, twice=bool(twice), output=x in net.outputs)
    if e.integers(5) == 0 and min(shape) > 1:
        # (a SLICE whose begin counts from the end on some axes: to the end, or short of it)
        begin = [-int(e.integers(1, d + 1)) if e.integers(2) else 0 for d in shape]
        a = int(e.integers(r))
        begin[a] = begin[a] or -int(e.integers(1, shape[a] + 1))
        size = [-1 if b == 0 or e.integers(2) or -b == 1 else int(e.integers(1, -b)) for b in begin]
        out = [d - (b % d) if z == -1 else z for d, b, z in zip(shape, begin, size)]
        y = net.op("SLICE", [x, net.ints(begin), net.ints(size)], out, quant="same")
        return y, dict(kind="reshape_slice_from_end", begin=begin, size=size)
    if e.integers(3) == 0 or r < 2:
        target = _factor_shape(e, shape)
        return net.op("RESHAPE", [x], target, quant="same"), dict(kind="reshape_declared", target=target)
    p = int(e.integers(1, r))
    rest = _factor_shape(e, shape[p:])
    target = list(shape[:p]) + (rest if p + len(rest) <= 5 else [int(np.prod(shape[p:]))])
    given = list(target)
    for i in e.choice(p, int(e.integers(1, p + 1)), replace=False):
        given[int(i)] = 0
    if e.integers(2):
        given[int(e.integers(p, len(target)))] = -1
    y = net.op("RESHAPE", [x, net.ints(given)], target, ("ReshapeOptions", {"NewShape": given}), quant="same")
    return y, dict(kind="reshape_copied", given=given, target=target)


def elu_constant(e, net, x):
    """(Drawn apart, from a generator of its own, on the latest tensor of one float model in six that
    numpy reads and no pattern or refusal drew: an output of its own) an ELU of a constant of the
    tensor's shape (or of its last extent), added to it: the converter computes no ELU at import,
    and the file's layers compute it from the constant. Checked by value. Returns (out, form)."""
    shape = net.shape(x)
    cshape = list(shape) if e.integers(2) else shape[-1:]
    c = net.add(cshape, np.round(e.standard_normal(cshape) * 2, 3), "const")
    f = net.op("ELU", [c], cshape)
    y = net.op("ADD", [x, f], shape, ("AddOptions", {"FusedActivationFunction": 0}))
    return y, dict(kind="elu_constant", shape=cshape)


def fc_rows(e, net, x):
    """(Drawn apart, from a generator of its own, in one 8-bit model in four that numpy reads and no
    pattern or refusal drew: an output of its own) a float graph input of its own of a few rows,
    quantised with one scale per row or one for all, read by a FULLY_CONNECTED (with a bias or
    none) and by a RELU beside it, an output too: the file holds those codes as they are, each row
    at its own scale. Checked by value. Returns (out, form)."""
    rows, k = int(e.integers(2, 7)), int(e.integers(1, 6))
    per_row = bool(e.integers(3))
    f = net.add([rows, k], type="FLOAT32")   # (a graph input of its own: the model's tensors keep their readers)
    net.inputs.append(f)
    a = net.op("QUANTIZE", [f], [rows, k], quant="own", per_axis=0 if per_row else None)
    units = int(e.integers(1, 6))
    w = net.add([units, k], e.standard_normal([units, k]) * 0.4, "weight", axis=0, per_tensor=True)
    ins = [a, w] + ([net.add([units], e.standard_normal(units) * 0.2, "bias", of=(a, w))] if e.integers(2) else [])
    net.outputs.append(net.op("RELU", [a], [rows, k], quant="own"))   # (beside the one late_output adds)
    net.use_numpy("Arm NN reads no codes quantised per row")
    y = net.op("FULLY_CONNECTED", ins, [rows, units], ("FullyConnectedOptions", {"FusedActivationFunction": 0}))
    return y, dict(kind="fc_rows", per_row=per_row, rows=rows, features=k, units=units, bias=len(ins) == 3)


# Where an operand of a FULLY_CONNECTED comes from (fc_operands); a bias may also be left out, by
# an operand of -1 ("absent") or by none ("omitted").
FC_SOURCES = ["constant", "constant", "constant", "computed", "graph_input"]
FC_BIASES = ["constant", "computed", "computed", "graph_input", "absent", "omitted"]


def fc_operands(e, net, x):
    """(Drawn apart, from a generator of its own, on the latest tensor of two models in three that
    numpy reads and no pattern or refusal drew: an output of its own) a FULLY_CONNECTED whose input, weights and
    bias each come from a constant, an operator of a graph input ("computed": the input plus a
    constant) or a graph input of its own, the bias also left out (an operand of -1, or none):
    of one to six units and one to five input features, keep_num_dims or not (the input's rows of
    any rank, or, without it, its elements cut into rows across its axes), under any fused
    activation (in a quantised model none). The converter computes at import only what is
    constant whole (input, weights and bias); a quantised model's weights are constants, its bias a
    constant or none. Returns (out, form)."""
    quantised = net.qtype is not None
    units, k = int(e.integers(1, 7)), int(e.integers(1, 6))
    keep = bool(e.integers(2))
    lead = [int(d) for d in e.integers(1, 4, int(e.integers(0, 4)))]
    if quantised:   # (a quantised output of a few codes, saturated by a wide feed, may hold one code alone: no check)
        units, lead = units + 2, lead if np.prod(lead) > 1 else lead + [2]
    rows = int(np.prod(lead))
    ashape = lead + [k] if keep else pick(e, [lead + [k], [rows * k], [k, rows], [1, rows * k, 1]])
    out = lead + [units] if keep else [rows, units]
    sources = dict(input=pick(e, FC_SOURCES), weights=pick(e, FC_SOURCES), bias=pick(e, FC_BIASES))
    if quantised:   # (weights of codes a layer's filter takes; a bias of int32 codes of their scale)
        sources["weights"] = "constant"
        if sources["bias"] in ("computed", "graph_input") or net.qtype == "int16":
            sources["bias"] = pick(e, ["constant", "absent", "omitted"] if net.qtype != "int16" else ["absent", "omitted"])

    def operand(source, shape, constant):
        if source == "constant":
            return constant()
        g = _own_input(net, shape)
        if source == "graph_input":
            return g
        c = net.add(shape, e.standard_normal(shape) * 0.5, "const")
        return net.op("ADD", [g, c], shape, ("AddOptions", {"FusedActivationFunction": 0}))

    a = operand(sources["input"], ashape, lambda: net.add(ashape, e.standard_normal(ashape), "const"))
    w = operand(sources["weights"], [units, k],
                lambda: _weight(e, net, [units, k], 0, 0.5, per_tensor=bool(e.integers(2))))
    ins = [a, w]
    if sources["bias"] in ("constant", "computed", "graph_input"):
        ins.append(operand(sources["bias"], [units], lambda: _bias(e, net, units, a, w)))
    elif sources["bias"] == "absent":
        ins.append(None)
    # (a quantised output none of whose codes differ is no check: one that clamps, none there; the
    # model's own FULLY_CONNECTED draws every activation)
    act = int(pick(e, list(ACTIVATIONS))) if not quantised else 0
    y = net.op("FULLY_CONNECTED", ins, out, ("FullyConnectedOptions", {"FusedActivationFunction": act,
                                                                       "KeepNumDims": keep}))
    return y, dict(kind="fc_operands", units=units, features=k, input_shape=ashape, keep_num_dims=keep,
                   activation=ACTIVATIONS[act], **sources)


# The forms refused_first draws.
FIRST_REFUSED = ["POOL", "POOL", "SPACE_TO_BATCH", "SPACE_TO_BATCH", "CROPS_SHAPE"]
POOL_FIELDS = ["FilterHeight", "FilterWidth", "StrideH", "StrideW"]
# How refused_first's SPACE_TO_BATCH_ND is written as the converter cannot read it.
SPACE_TO_BATCH_FAULTS = ["long", "long", "long", "long", "empty", "paddings", "paddings", "block", "padding", "multiple"]


def refused_first(net, e, forms):
    """(Drawn apart, from a generator of its own, once the model's own draws are done) in the models
    that are refused already and that hostile_forms left as they were, an operator that
    the converter refuses as it reads it, of a graph input of its own, as the file's first operators
    (an output of its own), checked in place of the model's own refusal:
    - POOL: a MAX_POOL_2D or AVERAGE_POOL_2D of a filter height or width, or a stride along either
      axis, of 0 or below (now and then another of them too), under either padding and any fused
      activation: refused, naming the operator and the pair that must be at least 1;
    - SPACE_TO_BATCH: a SPACE_TO_BATCH_ND of an input of rank 1 to 5 whose block has as many entries
      as the input has axes or more, or whose paddings are of another shape than [entries, 2]
      (refused: the three do not fit together), or whose block holds an entry of 0 or below, or
      whose paddings hold a negative one, or whose padded size of an axis is no multiple of its
      block entry, or whose block has no entries (a constant of no elements has no data: the file
      holds a tensor that nothing writes, refused naming it);
    - CROPS_SHAPE: a dilated convolution in space-to-batch form (as hostile_forms draws it) whose
      BATCH_TO_SPACE_ND's crops are of another shape than [2, 2].
    Each refusal names the node the converter stopped at."""
    if not net.refusal or net.hostile or net.second is not None:
        return
    kind = str(pick(e, FIRST_REFUSED))
    if kind == "CROPS_SHAPE":
        made = _crops_shape(net, e)
    else:
        mark = len(net.ops)
        made = (_pool_refused if kind == "POOL" else _space_to_batch_refused)(net, e)
        _first_operators(net, mark)
        net.unsupported.add(made.pop("out"))   # (the float twin, which calibration runs, leaves it out)
    if made:
        forms.append(dict(made, kind="first_refused_" + kind.lower()))


def _first_operators(net, mark):
    """The operators from net.ops[mark] on, first: listed first, and their results first in the
    file's tensor table. The converter takes a model's operators in an order of its own, of those
    whose operands are computed the one whose first result comes first in the tensor table first
    (docs/usage.md), so that it meets these before the model's own."""
    moved = net.ops[mark:]
    net.ops[:] = moved + net.ops[:mark]
    net.taken_first = [o for _, _, outs, _ in moved for o in outs] + net.taken_first


def _importing(y, code):
    """The note of an error met as the importer read the operator writing y."""
    return r"\nwhile importing node '%s' \(%s\)$" % (re.escape(y), code)


def _pool_refused(net, e):
    code = pick(e, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
    shape = [int(e.integers(1, 3)), int(e.integers(1, 6)), int(e.integers(1, 6)), int(e.integers(1, 4))]
    x = _own_input(net, shape)
    fields = {f: int(e.integers(1, 4)) for f in POOL_FIELDS}
    broken = [str(pick(e, POOL_FIELDS))]
    if e.integers(4) == 0:
        broken.append(str(pick(e, [f for f in POOL_FIELDS if f != broken[0]])))
    for f in broken:
        fields[f] = int(pick(e, [0, 0, -1, -3, -2 ** 31]))
    act = int(pick(e, list(ACTIVATIONS)))
    same = bool(e.integers(2))
    y = net.op(code, [x], [shape[0], 1, 1, shape[3]],
               ("Pool2DOptions", dict(fields, Padding=0 if same else 1, FusedActivationFunction=act)), quant="same")
    net.outputs.append(y)
    window = fields["FilterHeight"] < 1 or fields["FilterWidth"] < 1
    net.refusal = r"^ValueError: %s%s" % (_below_one(code, fields, "Filter" if window else "Stride"),
                                          _importing(y, code))
    return dict(out=y, op=code.lower(), broken=broken, same=same, activation=ACTIVATIONS[act])


def _space_to_batch_refused(net, e):
    how = str(pick(e, SPACE_TO_BATCH_FAULTS))
    r = int(e.integers(1, 6)) if how in ("long", "empty") else int(e.integers(2, 6))
    m = r + int(pick(e, [0, 0, 1, 1, 2])) if how == "long" else 0 if how == "empty" else int(e.integers(1, r))
    block = [int(e.integers(1, 4)) for _ in range(m)]
    pads = [[int(e.integers(0, 3)), int(e.integers(0, 3))] for _ in range(m)]
    shape = [int(e.integers(1, 4)) for _ in range(r)]
    for i in range(min(m, r - 1)):   # (each padded extent a multiple of its block entry)
        need = sum(pads[i]) + 1
        shape[1 + i] = block[i] * (-(-need // block[i]) + int(e.integers(0, 2))) - sum(pads[i])
    pshape = [m, 2]
    at = int(e.integers(m)) if m else 0
    if how == "paddings":
        pshape = pick(e, [[m, 1], [m, 3], [m + 1, 2], [2 * m], [2, m] if m != 2 else [3, 2], [1, m, 2]] +
                      ([[m - 1, 2]] if m > 1 else []))
    elif how == "block":
        block[at] = int(pick(e, [0, 0, -1, -2]))
    elif how == "padding":
        pads[at][int(e.integers(2))] = -int(e.integers(1, 3))
    elif how == "multiple":
        block[at] = int(e.integers(2, 4))
        padded = block[at] * int(e.integers(1, 3)) + int(e.integers(1, block[at]))
        pads[at] = [int(e.integers(0, min(padded, 3))), 0]
        after = apart(e, 4)
        if after.integers(2):
            # (drawn apart) padding after the extent too: both paddings make the padded size
            pads[at][1] = int(after.integers(0, min(padded - pads[at][0], 3)))
        shape[1 + at] = padded - sum(pads[at])
    flat = (np.reshape(pads, -1).tolist() + [0] * 8)[:int(np.prod(pshape))]
    x = _own_input(net, shape)
    y = net.op("SPACE_TO_BATCH_ND", [x, net.ints(np.asarray(block, np.int32)), net.ints(np.reshape(flat, pshape))],
               shape, quant="same")
    net.outputs.append(y)
    if how in ("long", "empty", "paddings"):
        why = r"block shape %s, paddings of shape %s and input shape %s do not fit together" % tuple(
            re.escape(_shape_text(s)) for s in (block, pshape, shape))
    elif how == "multiple":
        why = r"padded size %d of dimension %d is not a multiple of the block size %d" % (
            shape[1 + at] + sum(pads[at]), 1 + at, block[at])
    else:
        why = r"block sizes must be positive and paddings not negative"
    net.refusal = r"^ValueError: SPACE_TO_BATCH_ND '%s': %s%s" % (re.escape(y), why, _importing(y, "SPACE_TO_BATCH_ND"))
    return dict(out=y, how=how, rank=r, block=block, paddings=pshape)


def _crops_shape(net, e):
    made = _dilated_hostile(net, e, "CROPS")
    if not made:
        return None
    b2s = next(outs[0] for code, _, outs, _ in net.ops if code == "BATCH_TO_SPACE_ND")
    crops = next(ins[2] for code, ins, _, _ in net.ops if code == "BATCH_TO_SPACE_ND")
    net.hostile.pop(b2s, None)
    cshape = pick(e, [[2, 1], [2, 3], [1, 2], [3, 2], [4], [1, 2, 2], [2]])
    net.hostile[crops] = dict(shape=cshape, data=np.zeros(cshape, np.int32))
    net.refusal = r"^ValueError: BATCH_TO_SPACE_ND '%s': crops of shape %s do not fit a two-dimensional " \
        r"convolution%s" % (re.escape(b2s), re.escape(_shape_text(cshape)), _importing(b2s, "BATCH_TO_SPACE_ND"))
    return dict(crops=cshape, inner_same=made["inner_same"])


def pad_filter(rng, net, x):
    """A CONV_2D whose filter is a PAD of a constant filter: zeros around its height and width (a
    larger window that weighs the border by 0); half the time read by a second CONV_2D too, of a
    RELU of x ("shared"), the two results added."""
    if not _rank4(net, x) or net.qtype or net.mode in ("hybrid", "float16"):
        return None
    n, h, w, c = net.shape(x)
    kh, kw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    amounts = [[0, 0], [int(rng.integers(0, 2)), 1], [1, int(rng.integers(0, 2))], [0, 0]]
    fh, fw = kh + sum(amounts[1]), kw + sum(amounts[2])
    if fh > h or fw > w:
        return None
    out = int(rng.integers(2, 6))
    f = net.add([out, kh, kw, c], rng.standard_normal([out, kh, kw, c]) * 0.5, "raw", type="FLOAT32")
    padded = net.op("PAD", [f, net.ints(amounts)], [out, fh, fw, c], type="FLOAT32")
    y = net.op("CONV_2D", [x, padded, net.add([out], rng.standard_normal(out), "raw", type="FLOAT32")],
               [n, h - fh + 1, w - fw + 1, out],
               ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1,
                                      FusedActivationFunction=0)))
    net.use_numpy("Arm NN reads no computed filter")
    shared = bool(rng.integers(2))
    if shared:   # (another convolution, of a RELU of x, reads the same computed filter)
        z = net.op("CONV_2D", [net.op("RELU", [x], net.shape(x)), padded,
                               net.add([out], rng.standard_normal(out), "raw", type="FLOAT32")], net.shape(y),
                   ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1,
                                          FusedActivationFunction=0)))
        y = net.op("ADD", [y, z], net.shape(y), ("AddOptions", {"FusedActivationFunction": 0}))
    return y, dict(kind="pad_filter", k=(kh, kw), amounts=amounts, shared=shared)


# ---- forms the converter must refuse, and operators computed at import ----

def refused(rng, net, x):
    """An operator the file has no layer for, on computed data: FLOOR, CAST, SIN, COS,
    L2_NORMALIZATION, or a SPACE_TO_BATCH_ND that no convolution reads; or (drawn apart, one time
    in three where no row of the rotation asks for an operator) a FULLY_CONNECTED whose weights
    have no input features (_fc_featureless)."""
    if net.want is None and net.recent.integers(3) == 0:
        return _fc_featureless(net, x)
    shape = net.shape(x)
    codes = ["L2_NORMALIZATION", "CAST"] + (["FLOOR", "SIN", "COS"] if net.qtype is None else [])
    if len(shape) == 4 and shape[1] % 2 == 0:
        codes.append("SPACE_TO_BATCH_ND")
    code = choose(rng, net, codes)
    net.use_numpy("Arm NN reads no %s" % code)
    if code == "SPACE_TO_BATCH_ND":
        n, h, w, c = shape
        y = net.op(code, [x, net.ints([2, 1]), net.ints([[0, 0], [0, 0]])], [2 * n, h // 2, w, c], quant="same")
        net.refuse(r"space_to_batch \(node '%s': the model file has no layer for it\)" % y)
    elif code == "CAST":
        y = net.op(code, [x], shape, ("CastOptions", {"InDataType": 9 if net.qtype == "int8" else 0,
                                                       "OutDataType": 2}), type="INT32")
        net.refuse(r"cast \(node '%s': the model file has no layer for it\)" % y)
    elif code == "L2_NORMALIZATION":
        y = net.op(code, [x], shape, ("L2NormOptions", {"FusedActivationFunction": 0}))
        net.refuse(r"l2_normalization \(node '%s': the model file has no layer for it\)" % y)
    elif code == "FLOOR":
        y = net.op(code, [x], shape)
        net.refuse(r"floor \(node '%s': the model file has no layer for it\)" % y)
    else:
        y = net.op(code, [x], shape)
        net.refuse(r"%s '%s' cannot be converted: the model file has no layer type for %s" % (code, y, code.lower()))
    return y, dict(kind="refused", op=code.lower())


def folded(rng, net, x):
    """An operand computed at import from constants: FLOOR, CAST, SIN, COS, ABS, SQRT, EXP, NEG of
    a constant, FILL of a shape (given, or from SHAPE of x), ADD or MUL of two with a fused
    activation ("ACTIVATED": relu, relu6 and tanh applied to the value computed, RELU_N1_TO_1 left
    to a layer), added to x; now and then, drawn apart, one of the operators of CONSTANT_OPS over
    constants alone (constant_operands). In a quantised model, ADD or MUL of two quantised constants
    ("QUANTISED") is not computed at import: it stays a layer."""
    shape = net.shape(x)
    if net.want is None and net.extra.integers(2) == 0:
        return constant_operands(net, x)
    if net.want in ("ACTIVATED", "QUANTISED"):
        how, net.want = net.want, None
    else:
        how = choose(rng, net, ["FLOOR", "CAST", "SIN", "COS", "ABS", "SQRT", "EXP", "NEG", "FILL", "FILL_SHAPE"])
    if how == "QUANTISED" and not net.qtype:
        return None
    if how not in ("ACTIVATED", "QUANTISED"):
        net.use_numpy("Arm NN reads no %s" % how)
    cshape = _const_shape(rng, shape) or (1,)
    if how in ("ACTIVATED", "QUANTISED"):
        code = pick(rng, ["ADD", "MUL"])
        table = "AddOptions" if code == "ADD" else "MulOptions"
        a, b = rng.standard_normal(cshape) * 2, rng.standard_normal(cshape)
        if how == "QUANTISED":
            c = net.op(code, [net.add(list(cshape), a, "const"), net.add(list(cshape), b, "const")], list(cshape),
                       (table, {"FusedActivationFunction": 0}))
            y = net.op("ADD", [x, c], shape, ("AddOptions", {"FusedActivationFunction": 0}))
            return y, dict(kind="folded", op=code.lower(), const=list(cshape), quantised=True)
        act = int(pick(rng, [1, 3, 4]))
        c = net.op(code, [net.add(list(cshape), a, "raw", type="FLOAT32"), net.add(list(cshape), b, "raw", type="FLOAT32")],
                   list(cshape), (table, {"FusedActivationFunction": act}), type="FLOAT32")
        computed = c
        # then another, clipped to [-1, 1] (RELU_N1_TO_1, which the file computes in layers of its own)
        net.use_numpy("fused activation %s" % ACTIVATIONS[2])
        c = net.op("ADD", [c, net.add(list(cshape), rng.standard_normal(cshape), "raw", type="FLOAT32")], list(cshape),
                   ("AddOptions", {"FusedActivationFunction": 2}), type="FLOAT32")
    elif how.startswith("FILL"):
        value = net.add([], np.asarray(float(np.round(rng.standard_normal(), 2))), "raw", type="FLOAT32")
        if how == "FILL":
            dims = net.ints(list(cshape), [len(cshape)])
        else:
            cshape = tuple(shape)
            dims = net.op("SHAPE", [x], [len(shape)], ("ShapeOptions", {"OutType": 2}), type="INT32")
        c = net.op("FILL", [dims, value], list(cshape), type="FLOAT32")
    elif how == "CAST":
        raw = net.add(list(cshape), np.round(rng.standard_normal(cshape) * 3), "raw", type="INT32")
        c = net.op("CAST", [raw], list(cshape), ("CastOptions", {"InDataType": 2, "OutDataType": 0}), type="FLOAT32")
    else:
        data = rng.standard_normal(cshape) * (3 if how == "FLOOR" else 1)
        if how == "SQRT":
            data = np.abs(data)
        raw = net.add(list(cshape), data, "raw", type="FLOAT32")
        c = net.op(how, [raw], list(cshape), type="FLOAT32")
    if net.qtype:
        # a float operand meets quantised data through a QUANTIZE
        c = net.op("QUANTIZE", [c], list(cshape), quant="own")
    y = net.op("ADD", [x, c], shape, ("AddOptions", {"FusedActivationFunction": 0}))
    # (the import computes it: the file holds it as a constant, see core.computed_at_import)
    form = dict(kind="folded", op=how.lower(), const=list(cshape),
                constant_result=computed if how == "ACTIVATED" else c)
    if how == "ACTIVATED":
        form.update(op=code.lower(), activation=ACTIVATIONS[act])
    return y, form


# The operators drawn over operands that are all constants (constant_operands).
CONSTANT_OPS = ["CONCATENATION", "CONCATENATION", "CONCATENATION", "FULLY_CONNECTED", "PACK", "STRIDED_SLICE",
                "TRANSPOSE", "RESHAPE", "LEAKY_RELU", "HARD_SWISH", "LOGISTIC", "TANH", "RELU6", "SUB", "DIV", "INT_DIV"]


def constant_operands(net, x):
    """An operator whose operands are all constants, its result added to x (along x's last axis):
    a CONCATENATION of one to three constants (in a quantised model each of its own scale and zero
    point, or one of them a QUANTIZE of a float constant), a FULLY_CONNECTED of a constant input, a
    PACK, STRIDED_SLICE, TRANSPOSE or RESHAPE of a constant, an activation of one, a SUB or DIV of
    two, a DIV of two int32 constants that broadcast (rounding toward zero; divisors of either
    sign, -1 among them) cast to float. The import computes them (the file holds a constant:
    form["constant_result"] names it), in a quantised model those that move or join codes alone;
    the others stay layers that compute the value. Drawn from the net's own generator of later
    draws (Net.extra)."""
    e = net.extra
    shape = net.shape(x)
    c = shape[-1]
    code = pick(e, CONSTANT_OPS)
    if code == "DIV" and net.qtype not in (None, "uint8"):
        code = "SUB"
    if code == "FULLY_CONNECTED" and net.qtype == "int16":
        code = "CONCATENATION"
    if net.later.integers(3) == 0:   # (drawn apart: the forms added since)
        code = pick(net.later, ["INT_TANH"] + (["MIXED_CONCAT", "ACTIVE_CONCAT"] if net.qtype else ["DIV_ZERO"]))
    elif net.qtype is None and code != "LEAKY_RELU" and apart(e, 3).integers(4) == 0:
        # (drawn apart) a float LEAKY_RELU of a constant, which the import computes: one form of 16
        # gave it to a few models of thousands
        code = "LEAKY_RELU"

    form = dict(kind="constant_operands", op=code.lower(), quantised=net.qtype is not None)

    def const(cshape, lo=None):
        data = e.standard_normal(cshape) * float(pick(e, [0.5, 1.0, 3.0]))
        if lo is not None:
            data = np.sign(data + 1e-9) * (lo + np.abs(data))
        return net.add(list(cshape), data, "const")

    if code == "CONCATENATION":
        # (one to three parts; one part alone now and then)
        cuts = sorted(int(v) for v in e.choice(np.arange(1, c), size=min(int(e.integers(0, 3)), c - 1), replace=False))
        sizes = [b - a for a, b in zip([0] + cuts, cuts + [c])]
        parts = [const([k]) for k in sizes]
        if net.qtype and e.integers(3) == 0:
            # a part that is a QUANTIZE of a float constant
            k = int(e.integers(len(parts)))
            raw = net.add([sizes[k]], e.standard_normal(sizes[k]), "raw", type="FLOAT32")
            parts[k] = net.op("QUANTIZE", [raw], [sizes[k]], quant="own")
            form["quantize_part"] = k
        # (each part of its own range: in a quantised model its own scale and zero point)
        y = net.op("CONCATENATION", parts, [c], ("ConcatenationOptions", {"Axis": 0, "FusedActivationFunction": 0}))
        form["parts"] = len(parts)
        net.use_numpy("Arm NN reads no CONCATENATION of constants")
    elif code == "FULLY_CONNECTED":
        k = int(e.integers(1, 6))
        a = const([1, k])
        w = _weight(e, net, [c, k], 0, 0.5)
        with_bias = bool(e.integers(2))
        ins = [a, w] + ([_bias(e, net, c, a, w)] if with_bias else [])
        y = net.op("FULLY_CONNECTED", ins, [1, c], ("FullyConnectedOptions", {"FusedActivationFunction": 0}))
        form["bias"] = with_bias
        net.use_numpy("Arm NN reads no FULLY_CONNECTED of a constant")
    elif code == "PACK":
        y = net.op("PACK", [const([c])], [1, c], ("PackOptions", {"ValuesCount": 1, "Axis": 0}), quant="same")
    elif code == "STRIDED_SLICE":
        k = int(pick(e, [1, 2]))
        src = const([c * k + int(e.integers(0, 2))])
        y = net.op("STRIDED_SLICE", [src, net.ints([0]), net.ints([c * k]), net.ints([k])], [c],
                   ("StridedSliceOptions", {}), quant="same")
        form["stride"] = k
    elif code == "TRANSPOSE":
        y = net.op("TRANSPOSE", [const([c, 1]), net.ints([1, 0])], [1, c], quant="same")
    elif code == "RESHAPE":
        y = net.op("RESHAPE", [const([c]), net.ints([1, c])], [1, c], ("ReshapeOptions", {"NewShape": [1, c]}),
                   quant="same")
    elif code == "INT_DIV":
        a = net.add([1, c], np.round(e.standard_normal((1, c)) * 20), "raw", type="INT32")
        bshape = [1, 1] if e.integers(2) else [1, c]
        divisors = e.choice([-7, -3, -2, -1, -1, 1, 2, 3, 5], size=bshape)
        b = net.add(bshape, divisors, "raw", type="INT32")
        q = net.op("DIV", [a, b], [1, c], ("DivOptions", {"FusedActivationFunction": 0}), type="INT32")
        y = net.op("CAST", [q], [1, c], ("CastOptions", {"InDataType": 2, "OutDataType": 0}), type="FLOAT32")
        if net.qtype:
            y = net.op("QUANTIZE", [y], [1, c], quant="own")
        form["divisor"] = bshape
    elif code == "INT_TANH":
        # integers without quantisation under a fused TANH (which the file leaves to a layer of
        # its own), cast to float ("cast"), or read by nothing (the cast reads the first operand)
        a, b = (net.add([1, c], np.round(e.standard_normal((1, c)) * 2), "raw", type="INT32") for _ in range(2))
        op = pick(e, ["ADD", "MUL"])
        t = net.op(op, [a, b], [1, c], (op.capitalize() + "Options", {"FusedActivationFunction": 4}), type="INT32")
        form["read"] = pick(e, ["cast", "none"])
        y = net.op("CAST", [t if form["read"] == "cast" else a], [1, c], ("CastOptions", {"InDataType": 2, "OutDataType": 0}),
                   type="FLOAT32")
        if net.qtype:
            y = net.op("QUANTIZE", [y], [1, c], quant="own")
    elif code == "DIV_ZERO":
        # a divisor that holds a zero: the quotient's entry there is sliced away
        divisor = e.standard_normal(c + 1)
        divisor = np.sign(divisor + 1e-9) * (0.5 + np.abs(divisor))
        divisor[c] = 0.0
        q = net.op("DIV", [const([c + 1]), net.add([c + 1], divisor, "const")], [c + 1],
                   ("DivOptions", {"FusedActivationFunction": 0}))
        y = net.op("SLICE", [q, net.ints([0]), net.ints([c])], [c], quant="same")
    elif code in ("MIXED_CONCAT", "ACTIVE_CONCAT"):
        # quantised parts beside one of real values (a float constant, or integers), or quantised
        # parts under a fused relu or relu6
        k = int(e.integers(1, c)) if c > 1 else 1
        rest = max(c - k, 1)
        if code == "MIXED_CONCAT":
            kind, act = pick(e, ["FLOAT32", "INT32"]), 0
            data = e.standard_normal(rest) * (1.0 if kind == "FLOAT32" else 2.0)
            last = net.add([rest], data if kind == "FLOAT32" else np.round(data), "raw", type=kind)
            form["part"] = kind.lower()
        else:
            last, act = const([rest]), int(pick(e, [1, 3]))
        y = net.op("CONCATENATION", [const([k]), last], [k + rest],
                   ("ConcatenationOptions", {"Axis": 0, "FusedActivationFunction": act}))
        if k + rest != c:
            y = net.op("SLICE", [y, net.ints([0]), net.ints([c])], [c], quant="same")
        form["activation"] = ACTIVATIONS[act]
        net.use_numpy("Arm NN reads no CONCATENATION of constants")
    elif code in ("SUB", "DIV"):
        table = "SubOptions" if code == "SUB" else "DivOptions"
        y = net.op(code, [const([c]), const([c], 0.5 if code == "DIV" else None)], [c],
                   (table, {"FusedActivationFunction": 0}))
    else:
        options = ("LeakyReluOptions", {"Alpha": 0.2}) if code == "LEAKY_RELU" else None
        quant = "fixed" if code in ("LOGISTIC", "TANH") else "own"
        y = net.op(code, [const([c])], [c], options, quant=quant)
    net.use_numpy("Arm NN reads no operator of constants alone")
    # The import computes an operator of constants alone (the file holds its value as a constant),
    # in a quantised model those that move or join codes (their arithmetic it leaves to a layer);
    # not the quotient sliced past its zero divisor, a join of parts stored otherwise or under an
    # activation, nor a hybrid model's product of int8 weights (core.computed_at_import holds the
    # default file to it).
    folds = code not in ("DIV_ZERO", "MIXED_CONCAT", "ACTIVE_CONCAT") and (
        not net.qtype or code in ("CONCATENATION", "INT_DIV", "INT_TANH", "PACK", "RESHAPE", "STRIDED_SLICE",
                                  "TRANSPOSE")) and not (code == "FULLY_CONNECTED" and net.mode == "hybrid")
    form["constant_result"] = y if folds else None
    if form["constant_result"] and apart(e, 41).integers(3) == 0:
        # (drawn apart) moved on by operators of constants alone: reshaped to a column, which a
        # TRANSPOSE lays out as a row again
        col = net.op("RESHAPE", [y, net.ints([c, 1])], [c, 1], ("ReshapeOptions", {"NewShape": [c, 1]}), quant="same")
        y = net.op("TRANSPOSE", [col, net.ints([1, 0])], [1, c], quant="same")
        form.update(moved=True, constant_result=[form["constant_result"], col, y])
    # (a [1, c] constant result broadcasts an x of rank 1 to rank 2)
    shape = [int(v) for v in np.broadcast_shapes(tuple(shape), tuple(net.shape(y)))]
    out = net.op("ADD", [x, y], shape, ("AddOptions", {"FusedActivationFunction": 0}))
    if net.newer.integers(3) == 0:   # (drawn apart, Net.newer: the model's other draws stay)
        y, form["then"] = _constant_activation(net, x)
        out = net.op("ADD", [out, y], shape, ("AddOptions", {"FusedActivationFunction": 0}))
    return out, form


def _constant_activation(net, x):
    """(Drawn apart, Net.newer) a SOFTMAX or a PRELU of a constant, of the shape of a suffix of x's
    (every rank up to x's). The SOFTMAX's constant is of real numbers (computed at import; a
    QUANTIZE in a quantised model), its beta any (or left out: 0) and its rows one or several (a
    constant of one row is drawn with more, then one of them sliced out and reshaped). The PRELU's
    constant is of the activations' type, its slopes of any suffix of its shape: it stays a layer
    (and a constant whose last axis has one value, over which a softmax is 1, is a PRELU's).
    Returns the tensor and its form."""
    e = net.newer
    shape = net.shape(x)
    suffix = list(shape[int(e.integers(len(shape))):])
    code = pick(e, ["SOFTMAX", "PRELU"])
    if suffix[-1] == 1:   # (a softmax over one value is 1)
        code = "PRELU"
    form = dict(op=code.lower(), rank=len(suffix))
    if code == "PRELU":
        c = net.add(suffix, e.standard_normal(suffix) * float(pick(e, [0.5, 1.0, 3.0])), "const")
        k = int(e.integers(len(suffix)))
        slopes = [d if e.integers(3) else 1 for d in suffix[k:]]
        s = net.add(slopes, e.standard_normal(slopes), "const")
        form["slopes"] = slopes
        net.use_numpy("Arm NN reads no PRELU")
        return net.op("PRELU", [c, s], suffix), form
    one_row = int(np.prod(suffix[:-1])) == 1
    whole = [int(e.integers(2, 4))] + suffix if one_row else suffix
    beta = float(pick(e, [1.0, 0.5, 2.0, -1.0, 0.0]))
    c = net.add(whole, e.standard_normal(whole) * float(pick(e, [0.5, 1.0, 3.0])), "raw", type="FLOAT32")
    y = net.op("SOFTMAX", [c], whole, ("SoftmaxOptions", {"Beta": beta}), type="FLOAT32")
    if beta == 0.0 and e.integers(2):
        net.bare.add(y)
        form["options"] = "absent"
    form.update(beta=beta, rows=int(np.prod(whole[:-1])))
    if one_row:
        y = _one_row(net, e, y, suffix)
    if net.qtype:
        y = net.op("QUANTIZE", [y], suffix, quant="own")
    return y, form


def _one_row(net, e, y, suffix):
    """A row (drawn from e) of the FLOAT32 tensor y of shape [rows] + suffix, as a tensor of shape
    suffix: a SLICE, then a RESHAPE."""
    row = int(e.integers(net.shape(y)[0]))
    y = net.op("SLICE", [y, net.ints([row] + [0] * len(suffix)), net.ints([1] + suffix)], [1] + suffix, type="FLOAT32")
    return net.op("RESHAPE", [y, net.ints(suffix)], suffix, ("ReshapeOptions", {"NewShape": suffix}), type="FLOAT32")


# The forms drawn on a model's latest tensor from the net's generator of the latest draws
# (latest_forms).
LATEST_FORMS = ["BROADCAST", "PER_AXIS", "PRODUCT", "EMPTY_JOIN"]
# Types of codes: numpy type, the spread of the codes drawn, the scales' range, the zero points'.
CODE_TYPES = {"INT8": (np.int8, 40, (0.005, 0.05), (-20, 21)), "UINT8": (np.uint8, 40, (0.005, 0.05), (100, 156)),
              "INT16": (np.int16, 6000, (2e-5, 2e-4), (-300, 301))}


def latest_forms(net, x):
    """(Drawn apart, Net.latest, on the latest tensor of a model read by numpy) one of:
    BROADCAST: ADD, SUB, MUL or DIV of two int32 (cast to float) or two float constants that
    broadcast (each axis of either operand full or 1, leading axes of 1 left out), of rank 2 or
    more with an axis of more than 1 before the last, under a fused relu or relu6 or none;
    PER_AXIS: constants quantised per entry of any axis (int8, uint8 or int16 codes, zero points 0
    or not): a DEQUANTIZE of one, a QUANTIZE of a float constant then its DEQUANTIZE, or a
    CONCATENATION of one to three (each quantised per tensor or per entry of any axis, the result
    too) along any axis, then its DEQUANTIZE;
    PRODUCT: a FULLY_CONNECTED of a constant input of several rows (any rank, keep_num_dims or
    not), weights of one to five input features and a bias or none, each float32, float16 or
    float64 (not input and weights both float16: the fold computes that product in float16, numpy's
    result type, and no TFLite kernel fixes another);
    these three are added to x (a row of them sliced out where x's shape has no room for the
    rows). EMPTY_JOIN: a CONCATENATION along any axis of x, a SLICE or STRIDED_SLICE of a
    constant that takes nothing along that axis (first, or elsewhere; once or twice) and now and
    then a constant. The converter computes the constants at import; the file must hold what
    they compute. Returns (out, form)."""
    e = net.latest
    how = pick(e, LATEST_FORMS)
    net.use_numpy("Arm NN reads no operator of constants alone")
    if how == "EMPTY_JOIN":
        return _empty_join(net, x)
    draw = {"BROADCAST": _broadcast_fold, "PER_AXIS": _per_axis, "PRODUCT": _product_fold}[how]
    return _constant_rows(net, e, x, "latest_" + how.lower(), draw)


def _constant_rows(net, e, x, kind, draw):
    """x plus the constants `draw(net, whole, form)` computes, their rows (whole) a trailing part of
    x's shape of rank 2 or more, or one with a leading axis where every axis of that part but its
    last has extent 1 (a row of them sliced out then); quantised in a quantised model. Returns
    (out, form)."""
    shape = net.shape(x)
    suffix = list(shape[int(e.integers(0, max(len(shape) - 1, 1))):])
    whole = suffix if int(np.prod(suffix[:-1])) > 1 else [int(e.integers(2, 5))] + suffix
    form = dict(kind=kind, shape=whole)
    y = draw(net, whole, form)
    if whole != suffix:
        y = _one_row(net, e, y, suffix)
    if net.qtype:
        y = net.op("QUANTIZE", [y], suffix, quant="own")
    return net.op("ADD", [x, y], shape, ("AddOptions", {"FusedActivationFunction": 0})), form


def _broadcast_fold(net, whole, form):
    e = net.latest
    # (an integer DIV most: its fold walks the broadcast itself)
    code, kind = pick(e, ["ADD", "SUB", "MUL", "DIV", "DIV"]), pick(e, ["INT32", "INT32", "FLOAT32"])
    shapes = [[], []]
    for d in whole:
        full = [True, True] if d == 1 else [[True, True], [True, False], [False, True]][int(e.integers(3))]
        for s, f in zip(shapes, full):
            s.append(d if f else 1)
    for s in shapes:   # (leading axes of 1 left out)
        ones = next((k for k, d in enumerate(s) if d != 1), len(s) - 1)
        del s[:int(e.integers(0, ones + 1))]
    if kind == "INT32":
        a = np.round(e.standard_normal(shapes[0]) * 20)
        b = e.choice([-7, -3, -2, -1, 1, 2, 3, 5], size=shapes[1]) if code == "DIV" else \
            np.round(e.standard_normal(shapes[1]) * (3 if code == "MUL" else 20))
    else:
        a = e.standard_normal(shapes[0]) * 2
        b = e.standard_normal(shapes[1])
        if code == "DIV":
            b = np.sign(b + 1e-9) * (0.5 + np.abs(b))
    act = int(pick(e, [0, 0, 1, 3]))
    ins = [net.add(s, v, "raw", type=kind) for s, v in zip(shapes, (a, b))]
    y = net.op(code, ins, whole, (code.capitalize() + "Options", {"FusedActivationFunction": act}), type=kind)
    if kind == "INT32":
        y = net.op("CAST", [y], whole, ("CastOptions", {"InDataType": 2, "OutDataType": 0}), type="FLOAT32")
    form.update(op=code.lower(), type=kind.lower(), operands=shapes, activation=ACTIVATIONS[act])
    return y


def _code_params(e, shape, kind, axis=None):
    """Scales and zero points of codes of `kind` for a tensor of `shape`: one, or (axis not None)
    one per entry of the axis; zero points 0 now and then."""
    _, _, (lo, hi), (zlo, zhi) = CODE_TYPES[kind]
    n = 1 if axis is None else shape[axis]
    zeros = [0] * n if kind != "UINT8" and e.integers(3) == 0 else [int(v) for v in e.integers(zlo, zhi, n)]
    return [float(v) for v in e.uniform(lo, hi, n)], zeros, 0 if axis is None else axis


def _codes(net, shape, kind, qparams):
    np_type, spread, _, _ = CODE_TYPES[kind]
    info = np.iinfo(np_type)
    mid = (int(info.min) + int(info.max) + 1) // 2
    data = np.clip(np.round(net.latest.standard_normal(shape) * spread) + mid, info.min, info.max)
    return net.add(shape, data.astype(np_type), "raw", type=kind, qparams=qparams)


def _per_axis(net, whole, form):
    e = net.latest
    step, kind = pick(e, ["DEQUANTIZE", "QUANTIZE", "CONCATENATION"]), pick(e, list(CODE_TYPES))
    r = len(whole)
    axis = int(e.integers(r))
    form.update(step=step.lower(), type=kind.lower(), axis=axis)
    if step == "DEQUANTIZE":
        c = _codes(net, whole, kind, _code_params(e, whole, kind, axis))
    elif step == "QUANTIZE":
        f = net.add(whole, e.standard_normal(whole) * float(pick(e, [0.5, 1.0, 2.0])), "raw", type="FLOAT32")
        c = net.op("QUANTIZE", [f], whole, type=kind, qparams=_code_params(e, whole, kind, axis))
    else:
        join = int(e.integers(r))
        n = whole[join]
        cuts = sorted(int(v) for v in e.choice(np.arange(1, n), size=min(int(e.integers(0, 3)), n - 1), replace=False))
        parts = []
        for a, b in zip([0] + cuts, cuts + [n]):
            s = list(whole)
            s[join] = b - a
            parts.append(_codes(net, s, kind, _code_params(e, s, kind, int(e.integers(r)) if e.integers(3) else None)))
        per = int(e.integers(r)) if e.integers(3) else None
        c = net.op("CONCATENATION", parts, whole, ("ConcatenationOptions", {"Axis": join, "FusedActivationFunction": 0}),
                   type=kind, qparams=_code_params(e, whole, kind, per))
        form.update(join=join, parts=len(parts), result_axis=per)
    return net.op("DEQUANTIZE", [c], whole, type="FLOAT32")


def _product_fold(net, whole, form):
    e = net.latest
    units, rows = whole[-1], whole[:-1]
    k = int(e.integers(1, 6))
    keep = bool(e.integers(2))
    types = {"FLOAT32": np.float32, "FLOAT16": np.float16, "FLOAT64": np.float64}
    ta, tw = pick(e, list(types)), pick(e, list(types))
    if ta == tw == "FLOAT16":
        tw = pick(e, ["FLOAT32", "FLOAT64"])
    n = int(np.prod(rows))
    ashape = rows + [k] if keep else pick(e, [rows + [k], [n * k], [n, k]])
    a = net.add(ashape, e.standard_normal(ashape).astype(types[ta]), "raw", type=ta)
    w = net.add([units, k], (e.standard_normal([units, k]) * 0.5).astype(types[tw]), "raw", type=tw)
    ins = [a, w]
    tb = pick(e, [None] + list(types))
    if tb:
        ins.append(net.add([units], e.standard_normal(units).astype(types[tb]), "raw", type=tb))
    act = int(pick(e, [0, 0, 1, 3]))
    out = whole if keep else [n, units]
    y = net.op("FULLY_CONNECTED", ins, out, ("FullyConnectedOptions", {"FusedActivationFunction": act,
                                                                       "KeepNumDims": keep}), type="FLOAT32")
    if out != whole:
        y = net.op("RESHAPE", [y, net.ints(whole)], whole, ("ReshapeOptions", {"NewShape": whole}), type="FLOAT32")
    form.update(input=ashape, features=k, keep_num_dims=keep, types=[ta, tw, tb], activation=ACTIVATIONS[act])
    return y


def _empty_join(net, x):
    e = net.latest
    shape = net.shape(x)
    r = len(shape)
    axis = int(e.integers(-r, r)) if e.integers(4) == 0 else int(e.integers(r))
    k = axis % r

    def empty():
        full = list(shape)
        full[k] = int(e.integers(1, 4))
        src = net.add(full, e.standard_normal(full), "const", quant_of=x)
        size = list(full)
        size[k] = 0
        begin = [0] * r
        begin[k] = int(e.integers(0, full[k] + 1))
        if e.integers(2):
            return net.op("SLICE", [src, net.ints(begin), net.ints(size)], size, quant="same")
        end = list(full)
        end[k] = begin[k]
        return net.op("STRIDED_SLICE", [src, net.ints(begin), net.ints(end), net.ints([1] * r)], size,
                      ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0}), quant="same")

    parts = [x]
    if e.integers(3) == 0:
        full = list(shape)
        full[k] = int(e.integers(1, 4))
        parts.insert(int(e.integers(2)), net.add(full, e.standard_normal(full), "const"))
    where = []
    for _ in range(int(pick(e, [1, 1, 2]))):
        at = 0 if e.integers(2) else int(e.integers(len(parts) + 1))
        parts.insert(at, empty())
        where.append(at)
    form = dict(kind="latest_empty_join", axis=axis, rank=r, parts=len(parts), empty_at=where)
    return _concatenation(e, net, parts, axis, form)


# The forms drawn on a model's latest tensor from the net's generator of the newest draws
# (newest_forms).
NEWEST_FORMS = ["BOUNDS", "BOUNDS", "MIXED_TYPES", "HALF_CODES"]
# The types of the constants a MIXED_TYPES join mixes.
JOIN_TYPES = {"FLOAT16": np.float16, "FLOAT32": np.float32, "FLOAT64": np.float64, "INT32": np.int32}


def newest_forms(net, x):
    """(Drawn apart, Net.newest, on the latest tensor of a model read by numpy) one of:
    BOUNDS: a STRIDED_SLICE (any stride, begin and end masks, shrunk axes, offset or not) of a
    constant of any rank, its bounds written from the start or from the end of each axis
    (negative), or beyond it, or a SLICE of one (a size of -1 now and then); the constant's values
    float32, int32 (cast to float) or int8 codes (dequantised);
    MIXED_TYPES: a CONCATENATION along any axis of two or three constants of different types
    (float16, float32, float64, int32: joined in the type they promote to), under a fused relu or
    relu6 or none;
    HALF_CODES: a DEQUANTIZE of a float16 constant that carries quantisation parameters (per
    tensor, or per entry of any axis), or of a quantised CONCATENATION of int8 codes and such a
    constant (either first, along any axis): TFLite reads float16 values as they are, their
    parameters unread;
    each added to x (a row of them sliced out where x's shape has no room for the rows). The
    converter computes the constants at import; the file must hold what they compute. Returns
    (out, form)."""
    e = net.newest
    how = pick(e, NEWEST_FORMS)
    net.use_numpy("Arm NN reads no operator of constants alone")
    draw = {"BOUNDS": _constant_bounds, "MIXED_TYPES": _mixed_join, "HALF_CODES": _half_codes}[how]
    return _constant_rows(net, e, x, "newest_" + how.lower(), draw)


def _bound_axis(e, n, stride):
    """An axis whose slice from `begin` to `end` by `stride` takes n entries: (extent, begin, end);
    the end anywhere within the last step."""
    lead, tail = int(e.integers(0, 3)), int(e.integers(0, 3))
    span = (n - 1) * stride + 1
    d = lead + span + tail
    return d, lead, lead + span + int(e.integers(0, min(stride - 1, tail) + 1))


def _written(e, v, d, low):
    """Index v of an axis of extent d as written: v, v - d (from the end) or, where v is the
    axis's bound `low` (0) or not (d), a value beyond the axis that clamps to it."""
    if v == (0 if low else d) and e.integers(3) == 0:
        return -d - int(e.integers(1, 4)) if low else d + int(e.integers(1, 4))
    if v == d:   # (an end at the axis's end has no form from the end)
        return v
    return v - d if e.integers(2) else v


def _constant_bounds(net, whole, form):
    e = net.newest
    code = pick(e, ["STRIDED_SLICE", "STRIDED_SLICE", "SLICE"])
    kind = pick(e, ["FLOAT32", "FLOAT32", "INT32", "INT8"])
    extents, begin, end, strides = [], [], [], []
    bmask = emask = shrink = 0
    axes = [("kept", n) for n in whole]
    if code == "STRIDED_SLICE" and len(whole) < 5 and e.integers(2):   # (shrunk axes anywhere, up to rank 5)
        for _ in range(int(e.integers(1, 6 - len(whole)))):
            axes.insert(int(e.integers(len(axes) + 1)), ("shrunk", int(e.integers(1, 5))))
    offset = code == "STRIDED_SLICE" and e.integers(4) == 0
    for i, (how, n) in enumerate(axes):
        if how == "shrunk":
            at = int(e.integers(n))
            extents.append(n)
            begin.append(at - n if e.integers(2) else at)
            end.append(int(e.integers(-n, n + 1)))
            strides.append(1)
            shrink |= 1 << i
            continue
        stride = int(pick(e, [1, 1, 2, 3])) if code == "STRIDED_SLICE" else 1
        d, b, f = _bound_axis(e, n, stride)
        extents.append(d)
        strides.append(stride)
        if code == "SLICE":   # (a begin from the start: TFLite's SLICE takes no other)
            begin.append(b)
            end.append(-1 if b + n == d and e.integers(2) else n)   # (the size)
            continue
        if b == 0 and e.integers(3) == 0:
            bmask |= 1 << i
            begin.append(int(e.integers(-d, d + 1)))
        else:
            begin.append(_written(e, b, d, True))
        if f >= d and e.integers(3) == 0:
            emask |= 1 << i
            end.append(int(e.integers(-d, d + 1)))
        else:
            end.append(_written(e, min(f, d), d, False))
        if offset and not emask >> i & 1:
            # (the end then counts from the start the kernel takes: the begin as clamped, or 0 under
            # the begin bit, whatever the begin operand holds)
            end[-1] = f - b
    if kind == "INT8":
        scale, zero = float(e.uniform(0.005, 0.05)), int(e.integers(-20, 21))
        data = np.clip(np.round(e.standard_normal(extents) * 40), -128, 127).astype(np.int8)
        src = net.add(extents, data, "raw", type=kind, qparams=([scale], [zero], 0))
        extra = dict(type=kind, qparams=([scale], [zero], 0))
    else:
        data = e.standard_normal(extents) * (20 if kind == "INT32" else 1)
        src = net.add(extents, np.round(data) if kind == "INT32" else data, "raw", type=kind)
        extra = dict(type=kind)
    if code == "SLICE":
        y = net.op("SLICE", [src, net.ints(begin), net.ints(end)], whole, **extra)
    else:
        y = net.op("STRIDED_SLICE", [src, net.ints(begin), net.ints(end), net.ints(strides)], whole,
                   ("StridedSliceOptions", {"BeginMask": bmask, "EndMask": emask, "ShrinkAxisMask": shrink,
                                            "Offset": bool(offset)}), **extra)
    if kind == "INT32":
        y = net.op("CAST", [y], whole, ("CastOptions", {"InDataType": 2, "OutDataType": 0}), type="FLOAT32")
    elif kind == "INT8":
        y = net.op("DEQUANTIZE", [y], whole, type="FLOAT32")
    form.update(op=code.lower(), type=kind.lower(), source=extents, begin=begin, end=end, strides=strides,
                begin_mask=bmask, end_mask=emask, shrink_axis_mask=shrink, offset=bool(offset))
    return y


def _mixed_join(net, whole, form):
    e = net.newest
    r = len(whole)
    k = int(pick(e, [i for i, d in enumerate(whole) if d > 1]))
    axis = k - r if e.integers(4) == 0 else k
    n = whole[k]
    cuts = sorted(int(v) for v in e.choice(np.arange(1, n), size=min(int(e.integers(1, 3)), n - 1), replace=False))
    types = [pick(e, list(JOIN_TYPES)) for _ in range(len(cuts) + 1)]
    if len(set(types)) == 1:
        types[int(e.integers(len(types)))] = pick(e, [t for t in JOIN_TYPES if t != types[0]])
    parts = []
    for (a, b), kind in zip(zip([0] + cuts, cuts + [n]), types):
        s = list(whole)
        s[k] = b - a
        data = e.standard_normal(s) * (5 if kind == "INT32" else 1)
        parts.append(net.add(s, (np.round(data) if kind == "INT32" else data).astype(JOIN_TYPES[kind]), "raw",
                             type=kind))
    act = int(pick(e, [0, 0, 1, 3]))
    y = net.op("CONCATENATION", parts, whole, ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": act}),
               type="FLOAT32")
    form.update(axis=axis, types=types, activation=ACTIVATIONS[act])
    return y


def _half_codes(net, whole, form):
    e = net.newest
    r = len(whole)
    joined = e.integers(2) == 0 and max(whole) > 1

    def half(shape):
        axis = int(e.integers(r)) if e.integers(2) else None
        count = 1 if axis is None else shape[axis]
        scales = [float(v) for v in e.uniform(0.01, 2.0, count)]
        zeros = [int(v) for v in e.integers(-20, 21, count)] if e.integers(3) else [0] * count
        data = (e.standard_normal(shape) * 2).astype(np.float16)
        form.update(axis=axis, zero=any(zeros))
        return net.add(shape, data, "raw", type="FLOAT16", qparams=(scales, zeros, 0 if axis is None else axis))

    if not joined:
        return net.op("DEQUANTIZE", [half(whole)], whole, type="FLOAT32")
    # (a CONCATENATION of int8 codes and the float16 constant, quantised: the constant's part of
    # the result holds its values as they are)
    k = int(pick(e, [i for i, d in enumerate(whole) if d > 1]))
    cut = int(e.integers(1, whole[k]))
    shapes = [list(whole), list(whole)]
    shapes[0][k], shapes[1][k] = cut, whole[k] - cut
    codes = np.clip(np.round(e.standard_normal(shapes[0]) * 40), -128, 127).astype(np.int8)
    parts = [net.add(shapes[0], codes, "raw", type="INT8", qparams=([float(e.uniform(0.02, 0.05))],
                                                                     [int(e.integers(-20, 21))], 0)),
             half(shapes[1])]
    half_first = bool(e.integers(2))
    if half_first:
        parts.reverse()
    params = ([float(e.uniform(0.02, 0.05))], [int(e.integers(-20, 21))], 0)
    c = net.op("CONCATENATION", parts, whole, ("ConcatenationOptions", {"Axis": k, "FusedActivationFunction": 0}),
               type="INT8", qparams=params)
    form.update(joined=k, half_first=half_first)
    return net.op("DEQUANTIZE", [c], whole, type="FLOAT32")


# Integer types NEG and ABS are drawn over: numpy type, TFLite type (CastOptions' code).
SIGN_TYPES = {"INT8": (np.int8, 9), "INT16": (np.int16, 7), "INT32": (np.int32, 2), "INT64": (np.int64, 4)}


def sign_forms(net, e, x):
    """(Drawn apart from a generator of their own, e, on the latest tensor of a model read by numpy) a NEG or ABS of an
    integer constant, which the converter computes at import:
    VALUES: of int8, int16, int32 or int64 values spread over the whole type (the most negative
    among them now and then: it wraps to itself), cast to float32 and scaled by a power of two
    into [-8, 8], added to x (a row of them sliced out where x's shape has no room for the rows);
    or of int8 or int16 codes (quantised per tensor; int16 with zero points 0), dequantised;
    SHAPE: the shape operand of a RESHAPE of x (int32): a NEG of the extents negated (a -1 among
    them now and then, which the NEG turns into the extent inferred), or an ABS of them of either
    sign; then x's shape again.
    Returns (out, form)."""
    net.use_numpy("Arm NN reads no operator of constants alone")
    if e.integers(3) == 0:
        return _sign_shape(net, e, x)
    return _constant_rows(net, e, x, "signs_values", lambda net, whole, form: _sign_values(net, e, whole, form))


def _sign_values(net, e, whole, form):
    code, kind = pick(e, ["NEG", "ABS"]), pick(e, list(SIGN_TYPES))
    np_type, cast_code = SIGN_TYPES[kind]
    info = np.iinfo(np_type)
    quantised = kind in ("INT8", "INT16") and e.integers(3) == 0
    if kind == "INT64":   # (values the numpy reading, in float64, holds exactly)
        data = e.integers(-(1 << 52), 1 << 52, whole).astype(np.int64) << np.int64(11)
    else:
        data = e.integers(int(info.min), int(info.max), whole, endpoint=True).astype(np_type)
    flat = data.reshape(-1)
    for _ in range(int(pick(e, [0, 1, 1, 2])) if flat.size else 0):
        flat[e.integers(flat.size)] = info.min
    form.update(op=code.lower(), type=kind.lower(), quantised=bool(quantised), most_negative=bool((flat == info.min).any()))
    if quantised:
        def params():
            zero = 0 if kind == "INT16" else int(e.integers(-20, 21))
            return [float(e.uniform(0.005, 0.05) / (256 if kind == "INT16" else 1))], [zero], 0
        # (scales that keep the real values of the codes within [-8, 8])
        c = net.add(whole, data, "raw", type=kind, qparams=params())
        y = net.op(code, [c], whole, type=kind, qparams=params())
        return net.op("DEQUANTIZE", [y], whole, type="FLOAT32")
    c = net.add(whole, data, "raw", type=kind)
    y = net.op(code, [c], whole, role="raw", type=kind)
    y = net.op("CAST", [y], whole, ("CastOptions", {"InDataType": cast_code, "OutDataType": 0}), type="FLOAT32")
    # (a power of two: the product is exact)
    s = net.add([1], np.asarray([2.0 ** (3 - (info.bits - 1))]), "raw", type="FLOAT32")
    return net.op("MUL", [y, s], whole, ("MulOptions", {"FusedActivationFunction": 0}), type="FLOAT32")


def _sign_shape(net, e, x):
    shape = net.shape(x)
    target = _factor_shape(e, shape)
    code = pick(e, ["NEG", "ABS"])
    given = list(target)
    if code == "NEG" and e.integers(3) == 0:
        given[int(e.integers(len(given)))] = -1
    if code == "NEG":
        written = [-v for v in given]
    else:
        written = [v if e.integers(2) else -v for v in given]
    c = net.ints(written)
    s = net.op(code, [c], [len(target)], role="raw", type="INT32")
    y = net.op("RESHAPE", [x, s], target, quant="same")
    y = net.op("RESHAPE", [y, net.ints(shape)], shape, quant="same")
    return y, dict(kind="signs_shape", op=code.lower(), target=target, written=written)


def reshape_chain(e, net, x):
    """(Drawn apart, from e, on the latest tensor x of a quantised model read by numpy) x moved by two
    or three RESHAPEs, each but the last of its own quantisation (a range of its own, now and then
    narrower than its values: its codes re-rounded and cut) or of its input's, the last one back to
    x's shape: a reshape of other codes is no move the converter may drop. Returns (out, form)."""
    net.use_numpy("a reshape of other codes (reshape_chain)")
    shape = net.shape(x)
    y, steps = x, []
    count = int(e.integers(2, 4))
    for k in range(count):
        last = k == count - 1
        target = list(shape) if last else _factor_shape(e, shape)
        own = not last and bool(e.integers(3))
        y = net.op("RESHAPE", [y, net.ints(target)], target, quant="own" if own else "same")
        if own and e.integers(2):
            net.tensors[y]["narrow"] = float(e.uniform(0.3, 0.9))
        steps.append(("own" if own else "same") + ("_narrow" if "narrow" in net.tensors[y] else ""))
    return y, dict(kind="reshape_chain", steps=steps)


# The forms drawn apart, from a generator of their own, on the latest tensor of two models in three
# that numpy reads and no pattern or refusal drew (fold_forms).
FOLD_FORMS = ["SOFTMAX", "CLIP", "CLIP", "ACTIVATED", "ACTIVATED"]
# The types of the constants of fold_forms: numpy type, whether they are codes.
FOLD_TYPES = {"FLOAT32": (np.float32, False), "FLOAT16": (np.float16, False), "INT32": (np.int32, False),
              "INT8": (np.int8, True), "UINT8": (np.uint8, True), "INT16": (np.int16, True)}


def fold_forms(e, net, x):
    """(Drawn apart, from e, on the latest tensor x of a model read by numpy) one of:
    SOFTMAX: a SOFTMAX of a constant of rank 1 up to x's (its last extent 1 half the time), float32
    or float16 (computed at import) or int8, uint8 or int16 codes (a layer), its beta any (or left
    out: 0; a quantised one not positive is refused, naming the node), added to x;
    CLIP: ADD, SUB, MUL, CONCATENATION, MAX_POOL_2D or AVERAGE_POOL_2D of int8, uint8 or int16 codes
    (x quantised to them, a constant of codes) under a fused RELU_N1_TO_1, its output's scale tiny
    to far beyond the type's range and its zero point anywhere (its ends too): an output of its own;
    ACTIVATED: ADD, SUB, MUL, DIV, CONCATENATION, PACK or FULLY_CONNECTED of constants (float32,
    int32, or codes; float16 joined) under every fused activation of the schema, added to x (codes
    added by a layer to x quantised to their type: an output of codes).
    The converter computes the constants at import or keeps them as layers; the file must hold
    what they compute. Returns (out, form), out an output of its own."""
    how = pick(e, FOLD_FORMS)
    net.use_numpy("Arm NN reads no operator of constants alone")
    if how == "CLIP":
        return _clip_codes(e, net, x)
    shape = net.shape(x)
    r = len(shape)
    cshape = [d if e.integers(4) else 1 for d in shape[r - int(e.integers(1, r + 1)):]]
    form = dict(kind="fold_" + how.lower(), shape=cshape)
    draw = _softmax_constant if how == "SOFTMAX" else _activated_constants
    y = draw(e, net, cshape, form)
    kind = net.tensors[y].get("type")
    if kind in TYPE_NAMES:
        # (codes read by a layer: x in codes of the type, plus them)
        t = net.op("QUANTIZE", [x], shape, type=kind, qparams=_fold_params(e, kind, 10 ** e.uniform(-2, 0)))
        return net.op("ADD", [t, y], shape, ("AddOptions", {"FusedActivationFunction": 0}), type=kind,
                      qparams=_fold_params(e, kind, 10 ** e.uniform(-2, 0.5))), form
    if net.qtype:
        y = net.op("QUANTIZE", [y], cshape, quant="own")
    return net.op("ADD", [x, y], shape, ("AddOptions", {"FusedActivationFunction": 0})), form


def _fold_params(e, kind, scale=None):
    """Quantisation of codes of `kind`: the scale given or one drawn over every magnitude (tiny,
    about a unit, or far beyond the type's range), the zero point anywhere in the type (its ends
    too)."""
    info = np.iinfo(FOLD_TYPES[kind][0])
    if scale is None:
        span = float(info.max) - float(info.min)
        scale = float(pick(e, [10 ** e.uniform(-5, -2), 10 ** e.uniform(-2, 0.5), 10 ** e.uniform(0.5, 2),
                               span * e.uniform(1.0, 4.0), span * e.uniform(1.0, 4.0)]))
    zero = int(pick(e, [info.min, info.max, info.max, int(e.integers(info.min, int(info.max) + 1))]))
    return [scale], [zero], 0


def _fold_codes(e, net, shape, kind, qparams=None):
    """A constant of codes of `kind` spread over its type, of quantisation qparams (else drawn)."""
    info = np.iinfo(FOLD_TYPES[kind][0])
    data = e.integers(int(info.min), int(info.max) + 1, shape)
    return net.add(shape, data.astype(FOLD_TYPES[kind][0]), "raw", type=kind,
                   qparams=qparams or _fold_params(e, kind))


def _fold_float(e, net, shape, kind):
    data = e.standard_normal(shape) * float(pick(e, [0.5, 1.0, 3.0, 10.0]))
    return net.add(shape, (np.round(data) if kind == "INT32" else data).astype(FOLD_TYPES[kind][0]), "raw", type=kind)


def _to_float(net, y, shape, kind):
    """y (of `kind`) as float32: a DEQUANTIZE of codes or of float16, a CAST of int32."""
    if kind == "FLOAT32":
        return y
    if kind == "INT32":
        return net.op("CAST", [y], shape, ("CastOptions", {"InDataType": 2, "OutDataType": 0}), type="FLOAT32")
    return net.op("DEQUANTIZE", [y], shape, type="FLOAT32")


def _softmax_constant(e, net, cshape, form):
    kind = pick(e, ["FLOAT32", "FLOAT32", "FLOAT16", "INT8", "UINT8", "INT16"])
    if e.integers(2):
        cshape[-1] = 1
    codes = FOLD_TYPES[kind][1]
    c = _fold_codes(e, net, cshape, kind) if codes else _fold_float(e, net, cshape, kind)
    if not codes and net.wide.integers(2) == 0:
        # (drawn apart, Net.wide) logits hundreds apart: the exponential of their differences
        # passes a double's range unless the row's largest is taken out first
        data = net.wide.standard_normal(cshape) * float(net.wide.uniform(300.0, 1000.0))
        net.tensors[c]["data"] = data.astype(FOLD_TYPES[kind][0])
        form["far"] = True
    beta = float(pick(e, [1.0, 0.5, 2.0, 0.25, -1.0, 0.0] if not codes or e.integers(6) == 0 else [1.0, 0.5, 2.0, 0.25]))
    extra = dict(type=kind, qparams=([FIXED[kind.lower()]["SOFTMAX"][0]], [FIXED[kind.lower()]["SOFTMAX"][1]], 0)) \
        if codes else dict(type=kind)
    y = net.op("SOFTMAX", [c], cshape, ("SoftmaxOptions", {"Beta": beta}), **extra)
    if beta == 0.0 and e.integers(2):
        net.bare.add(y)
        form["options"] = "absent"
    if codes and beta <= 0:
        # (the file scales codes by beta before its softmax, which only a positive beta can)
        net.refuse(r"SOFTMAX '%s' has beta %s: a quantised softmax input can only be scaled by a positive beta"
                   % (y, re.escape(repr(beta))))
    form.update(type=kind.lower(), beta=beta, last=cshape[-1])
    return _to_float(net, y, cshape, kind)


def _activated_constants(e, net, cshape, form):
    code = pick(e, ["ADD", "SUB", "MUL", "DIV", "CONCATENATION", "CONCATENATION", "CONCATENATION", "PACK",
                    "FULLY_CONNECTED"])
    # (float16 joined only: a fold computes float16 arithmetic in float16, and no TFLite kernel
    # fixes another)
    kind = pick(e, ["FLOAT32", "FLOAT32", "FLOAT16", "INT32", "INT8", "INT8", "INT8", "UINT8", "INT16"])
    if code == "FULLY_CONNECTED" or (code == "DIV" and FOLD_TYPES[kind][1]) or \
            (kind == "FLOAT16" and code not in ("CONCATENATION", "PACK")):
        kind = "FLOAT32"
    act = int(pick(e, [0, 0, 0, 1, 2, 3, 4, 5])) if code != "PACK" else 0
    if kind == "INT32":
        # (integers under an activation the fold does not apply stay a layer, whose CAST the file
        # cannot compute: a refusal drawn elsewhere)
        act = int(pick(e, [0, 5] if code == "CONCATENATION" else [0, 1, 3, 5]))
    codes = FOLD_TYPES[kind][1]

    def operand(shape):
        return _fold_codes(e, net, shape, kind) if codes else _fold_float(e, net, shape, kind)

    extra = dict(type=kind, qparams=_fold_params(e, kind)) if codes else dict(type=kind)
    r = len(cshape)
    if code == "CONCATENATION":
        k = int(e.integers(r))
        cuts = sorted(int(v) for v in e.choice(np.arange(1, cshape[k]), size=min(int(e.integers(0, 3)), cshape[k] - 1),
                                               replace=False))
        parts = []
        for a, b in zip([0] + cuts, cuts + [cshape[k]]):
            s = list(cshape)
            s[k] = b - a
            parts.append(operand(s))
        axis = k - r if e.integers(4) == 0 else k
        y = net.op("CONCATENATION", parts, cshape,
                   ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": act}), **extra)
        form.update(axis=axis, parts=len(parts))
    elif code == "PACK":   # (of constants of one shape, along any axis; quantised: of one quantisation)
        k = int(e.integers(r))
        n = cshape[k]
        part = cshape[:k] + cshape[k + 1:]
        params = extra.get("qparams")
        parts = [_fold_codes(e, net, part, kind, params) if codes else _fold_float(e, net, part, kind)
                 for _ in range(n)]
        axis = k - r if e.integers(4) == 0 else k
        y = net.op("PACK", parts, cshape, ("PackOptions", {"ValuesCount": n, "Axis": axis}), **extra)
        form.update(axis=axis, parts=n)
    elif code == "FULLY_CONNECTED":
        units, rows = cshape[-1], int(np.prod(cshape[:-1]))
        k = int(e.integers(1, 6))
        ins = [operand([rows, k]), operand([units, k])] + ([operand([units])] if e.integers(2) else [])
        y = net.op("FULLY_CONNECTED", ins, [rows, units], ("FullyConnectedOptions", {"FusedActivationFunction": act}),
                   **extra)
        y = net.op("RESHAPE", [y, net.ints(cshape)], cshape, ("ReshapeOptions", {"NewShape": cshape}), **extra)
        form.update(features=k, bias=len(ins) == 3)
    else:
        # (each axis full in either operand or both: they broadcast to cshape)
        full = [[True, True], [True, False], [False, True]]
        ends = [full[int(e.integers(3))] for _ in cshape]
        shapes = [[d if f[k] else 1 for d, f in zip(cshape, ends)] for k in range(2)]
        a, b = operand(shapes[0]), operand(shapes[1])
        if code == "DIV":   # (divisors away from zero)
            t = net.tensors[b]
            t["data"] = (np.sign(t["data"] + 1e-9) * (np.abs(t["data"]) + (1 if kind == "INT32" else 0.5))).astype(
                FOLD_TYPES[kind][0])
        y = net.op(code, [a, b], cshape, (code.capitalize() + "Options", {"FusedActivationFunction": act}), **extra)
        form["operands"] = shapes
    if act in NUMPY_ONLY:
        net.use_numpy("fused activation %s" % ACTIVATIONS[act])
    # (the operator that reads the result: a RESHAPE, CAST, DEQUANTIZE or QUANTIZE computes at import)
    read = "reshape" if code == "FULLY_CONNECTED" else "add" if kind == "FLOAT32" and not net.qtype or codes else \
        "quantize" if kind == "FLOAT32" else "cast" if kind == "INT32" else "dequantize"
    form.update(op=code.lower(), type=kind.lower(), fused=ACTIVATIONS[act], read=read)
    return y if codes else _to_float(net, y, cshape, kind)


def _clip_codes(e, net, x):
    kind = pick(e, ["INT8", "INT8", "UINT8", "INT16"])
    shape = net.shape(x)
    code = pick(e, ["ADD", "SUB", "MUL", "CONCATENATION"] + (["MAX_POOL_2D", "AVERAGE_POOL_2D"] if len(shape) == 4 else []))
    out_q = _fold_params(e, kind)
    s = out_q[0][0]
    form = dict(kind="fold_clip", op=code.lower(), type=kind.lower(), scale=s, zero=out_q[1][0])
    # x in codes of the type (a MUL's operand of its own scale: the product spreads over the output's codes)
    in_q = _fold_params(e, kind, 10 ** e.uniform(-2, 0) if code == "MUL" else s * 2 ** e.uniform(-3, 2))
    t = net.op("QUANTIZE", [x], shape, type=kind, qparams=in_q)
    const_q = _fold_params(e, kind, s * e.uniform(0.5, 3.0))
    if code == "CONCATENATION":
        axis = int(e.integers(len(shape)))
        other = list(shape)
        other[axis] = int(e.integers(1, 4))
        c = _fold_codes(e, net, other, kind, const_q)
        out = list(shape)
        out[axis] += other[axis]
        parts = [t, c] if e.integers(2) else [c, t]
        y = net.op("CONCATENATION", parts, out, ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": 2}),
                   type=kind, qparams=out_q)
        form["axis"] = axis
    else:
        c = _fold_codes(e, net, [d if e.integers(3) else 1 for d in shape], kind, const_q)
        first = bool(e.integers(2))
        binary = "ADD" if code.endswith("POOL_2D") else code
        out = shape
        y = net.op(binary, [c, t] if first else [t, c], shape,
                   (binary.capitalize() + "Options", {"FusedActivationFunction": 0 if binary != code else 2}),
                   type=kind, qparams=out_q)
        if binary != code:   # (a pool keeps its operand's quantisation)
            k, stride, same = int(pick(e, [1, 2, 3])), int(pick(e, [1, 2])), bool(e.integers(2))
            if min(shape[1:3]) < k:
                same = True
            out = [shape[0], _window_out(shape[1], k, stride, 1, same), _window_out(shape[2], k, stride, 1, same),
                   shape[3]]
            y = net.op(code, [y], out, ("Pool2DOptions", {"Padding": 0 if same else 1, "StrideH": stride,
                                                          "StrideW": stride, "FilterHeight": k, "FilterWidth": k,
                                                          "FusedActivationFunction": 2}), type=kind, qparams=out_q)
            form.update(window=k, stride=stride, same=same)
        form["const_first"] = first
    net.use_numpy("fused activation %s" % ACTIVATIONS[2])
    return y, form


def requantise(rng, net, x):
    """QUANTIZE of quantised data to another scale, or DEQUANTIZE to float then a float operator
    and QUANTIZE back: a RELU6 (TANH for int16), an EXP or a pool ("EXP", "POOL": the file runs
    these on the codes, where the QUANTIZE alone reads them; drawn so, and with the float result
    also an output (":output"), read by another operator after the QUANTIZE (":read"), or read by a
    RELU that the QUANTIZE reads (":after")); now and then the DEQUANTIZE's result is an output
    as well."""
    if not net.qtype:
        return None
    shape = net.shape(x)
    island, broken = None, "none"
    if net.want and net.want.split(":")[0] in ("EXP", "POOL"):
        island, broken = (net.want.split(":") + ["none"])[:2]
        net.want = "DEQUANTIZE"
    if choose(rng, net, ["QUANTIZE", "DEQUANTIZE"]) == "QUANTIZE":
        return net.op("QUANTIZE", [x], shape, quant="own", narrow=float(rng.uniform(0.6, 1.0))), dict(kind="requantise")
    if island == "POOL" and len(shape) != 4:
        island = None
    f = net.op("DEQUANTIZE", [x], shape, type="FLOAT32")
    form = dict(kind="dequantise_island")
    if island == "EXP":
        g = net.op("EXP", [f], shape, type="FLOAT32")
    elif island == "POOL":
        kind = pick(rng, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
        k = [int(rng.integers(1, min(3, d) + 1)) for d in shape[1:3]]
        out = [shape[0], shape[1] - k[0] + 1, shape[2] - k[1] + 1, shape[3]]
        g = net.op(kind, [f], out, ("Pool2DOptions", dict(Padding=1, StrideH=1, StrideW=1, FilterHeight=k[0],
                                                           FilterWidth=k[1], FusedActivationFunction=0)),
                   type="FLOAT32")
        shape = out
        form.update(pool=kind.lower(), k=k)
    else:
        g = net.op("TANH" if net.qtype == "int16" else "RELU6", [f], shape, type="FLOAT32")
    result = g
    if island:
        if broken == "output":
            net.keep.append(g)
        elif broken == "after":
            g = net.op("RELU", [g], shape, type="FLOAT32")
        form.update(op=island.lower(), broken=broken)
    q = net.op("QUANTIZE", [g], shape, quant="own")
    if island and broken == "read":
        net.keep.append(net.op("RELU", [result], shape, type="FLOAT32"))
    if net.fresh.integers(3) == 0 and net.qtype != "int16":
        # (drawn apart, Net.fresh) the DEQUANTIZE's real values an output too: the file keeps
        # them where the operator after it runs on the codes. (Not in an int16 model: a dequantised
        # output draws output_type, which no int16 output takes, and the conversion refuses it.)
        net.keep.append(f)
        form.update(dequantised_output=True)
    return q, form


def pool_requantised(rng, net, x):
    """Codes read as real values by a DEQUANTIZE, pooled, and quantised again by a QUANTIZE, with a
    RESHAPE on the way whose axes the scales per channel at one end cannot follow: after the pool,
    before a QUANTIZE whose scales run along the axis the RESHAPE makes of the pool's width and
    channels ("pooled_axis", its result an output); or before it, of the graph input's codes
    quantised per channel, regrouped into rows of a length no multiple of the channels, so that no
    axis holds one channel per entry ("codes_axis"; no other operator reads those codes). The file
    keeps the operators apart."""
    wanted, net.want = net.want, None
    if not _rank4(net, x) or not net.qtype or (wanted == "codes_axis" and x not in net.inputs) or net.shape(x)[3] < 2:
        return None
    n, h, w, c = net.shape(x)
    shape = [n, h, w, c]
    if wanted == "codes_axis":
        # rows of k values, k no multiple of the channels: each row and each column holds several
        total = h * w * c
        ks = [k for k in range(2, total) if total % k == 0 and k % c]
        if not ks:
            return None
        net.tensors[x]["per_axis"] = 3
        net.hidden.add(x)
        k = int(pick(rng, ks))
        shape = [n, total // k, k, 1]
    kind = pick(rng, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
    f = net.op("DEQUANTIZE", [x], [n, h, w, c], type="FLOAT32")
    if wanted == "codes_axis":
        f = net.op("RESHAPE", [f, net.ints(shape)], shape, ("ReshapeOptions", {"NewShape": shape}), type="FLOAT32")
    k = [int(rng.integers(1, min(3, d) + 1)) for d in shape[1:3]]
    out = [n, shape[1] - k[0] + 1, shape[2] - k[1] + 1, shape[3]]
    g = net.op(kind, [f], out, ("Pool2DOptions", dict(Padding=1, StrideH=1, StrideW=1, FilterHeight=k[0],
                                                       FilterWidth=k[1], FusedActivationFunction=0)), type="FLOAT32")
    form = dict(kind="pool_requantised", pool=kind.lower(), k=k, axis=wanted)
    net.use_numpy("Arm NN reads no codes quantised per channel")
    if wanted == "pooled_axis":
        merged = [n, out[1], out[2] * out[3]]
        g = net.op("RESHAPE", [g, net.ints(merged)], merged, ("ReshapeOptions", {"NewShape": merged}), type="FLOAT32")
        net.keep.append(net.op("QUANTIZE", [g], merged, quant="own", per_axis=2))
        return [], form
    return net.op("QUANTIZE", [g], out, quant="own"), form


# The operators the importer only reports (a model that needs one is refused).
REPORTED = ["ADD_N", "ARG_MAX", "ARG_MIN", "BATCH_MATMUL", "CEIL", "DEPTH_TO_SPACE", "EQUAL", "FLOOR_DIV",
            "FLOOR_MOD", "GATHER", "GREATER", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION", "LOG", "LOG_SOFTMAX",
            "MAXIMUM", "MINIMUM", "MIRROR_PAD", "POW", "REDUCE_MAX", "REDUCE_MIN", "REDUCE_PROD", "RELU_N1_TO_1",
            "REVERSE_V2", "ROUND", "RSQRT", "SPACE_TO_DEPTH", "SQUARE", "SQUARED_DIFFERENCE", "SUM", "TILE",
            "TOPK_V2", "ZEROS_LIKE", "CUSTOM:Mystery"]


def reported(rng, net, x):
    """An operator the importer only reports: on a branch no output needs (the model converts
    without it), or feeding the outputs (the conversion is refused, naming it)."""
    code = choose(rng, net, REPORTED)
    y = net.op(code, [x], net.shape(x), quant="same")
    net.unsupported.add(y)
    net.use_numpy("Arm NN reads no %s" % code)
    name = code.split(":")[0]
    if rng.integers(2):
        net.refuse(r"%s \(node '%s'\)" % (name, y))
        return y, dict(kind="reported", op=name.lower(), needed=True)
    return [], dict(kind="reported", op=name.lower(), needed=False)


def second_writer(rng, net, x):
    """The first operator of a model in which a later operator writes a tensor that an earlier one
    writes already (_second_writer): an operator of the forms the converter converts."""
    return pick(net.later, SECOND_WRITER_FIRSTS)(rng, net, x)


def _second_writer(net, rng, at_zero):
    """Makes a later operator write what an earlier one writes already: a copy of the earlier one
    further on ("repeat"), or a later operator that writes it in place of its own first result
    ("redirect"); the first writer operator 0 (`at_zero`) or any. Only the file the converter reads
    holds it (_written_ops): the references compute the model as drawn. The converter refuses the
    model, naming the two operators and the tensor."""
    def plain(k):
        return _plain(net, net.ops[k][0])
    firsts = [k for k in range(len(net.ops)) if plain(k)]
    if not firsts:
        return None
    i = 0 if at_zero and plain(0) else int(pick(rng, firsts))
    later = [k for k in range(i + 1, len(net.ops)) if plain(k)]
    how = pick(rng, ["repeat", "redirect"]) if later else "repeat"
    k = int(rng.integers(i + 1, len(net.ops) + 1)) if how == "repeat" else int(pick(rng, later))
    # (a copy writes every result of the first again, the first of them first; a later operator
    # any one of them)
    t = net.ops[i][2][0] if how == "repeat" else str(pick(rng, net.ops[i][2]))
    net.second = (i, k, how, t)
    code_i = net.ops[i][0]
    code_k = code_i if how == "repeat" else net.ops[k][0]
    # (the structure is checked before any operator is read: this is the first error of the model)
    net.refusal = r"operator %d \(%s\) writes tensor %d '%s', which operator %d \(%s\) writes already" % (
        k, code_k, list(net.tensors).index(t), re.escape(t), i, code_i)
    return dict(kind="second_writer", how=how, first=i, second=k, op=code_i.lower())


FILTERED = ["CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV"]
FILTER_SOURCES = ["graph_input", "computed"]


def computed_filter(e, net, x):
    """CONV_2D, DEPTHWISE_CONV_2D or TRANSPOSE_CONV of x whose filter no constant holds: a graph input
    of its own, or what a RELU computes of one (in an 8-bit model, codes of their own quantisation with
    zero point 0), without a bias; an output of its own. The file computes with the filter's values as
    they come at run time, laid out as its layer reads them (FULLY_CONNECTED's: fc_operands)."""
    if not _rank4(net, x) or net.mode in ("float16", "hybrid", "float_io") or not _cuts_kept(net):
        return None
    n, h, w, c = net.shape(x)
    code, source = str(pick(e, FILTERED)), str(pick(e, FILTER_SOURCES))
    kh, kw = int(e.integers(1, 4)), int(e.integers(1, 4))
    out = int(e.integers(2, 5)) if code != "DEPTHWISE_CONV_2D" else c * int(e.integers(1, 3))
    shape = [1, kh, kw, out] if code == "DEPTHWISE_CONV_2D" else [out, kh, kw, c]
    f = _own_input(net, shape)
    if source == "computed":
        f = net.op("RELU", [f], shape)
    if net.qtype is not None:
        net.tensors[f]["zero_at"] = ("at", 0)   # (a filter of zero point 0, as TFLite's kernels take)
    if code == "TRANSPOSE_CONV":
        oh, ow = (h - 1) + kh, (w - 1) + kw
        y = net.op(code, [net.ints([n, oh, ow, out]), f, x], [n, oh, ow, out],
                   ("TransposeConvOptions", dict(Padding=1, StrideH=1, StrideW=1)))
    else:
        oh, ow = h - kh + 1, w - kw + 1
        if oh < 1 or ow < 1:
            return None
        opts = dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1, FusedActivationFunction=0)
        if code == "DEPTHWISE_CONV_2D":
            opts["DepthMultiplier"] = out // c
        y = net.op(code, [x, f, None], [n, oh, ow, out],
                   ("DepthwiseConv2DOptions" if code == "DEPTHWISE_CONV_2D" else "Conv2DOptions", opts))
    net.use_numpy("Arm NN reads no filter computed at run time")
    return y, dict(kind="computed_filter", op=code.lower(), source=source)


# The names the importer makes for nodes of its own from a tensor's name, by what makes them.
HARD_SWISH_NAMES = {False: ["_lx_3", "_lx_plus_3", "_lx_relu6", "_lx_6", "_lx_div6"], True: ["_lx_real", "_lx_exact"]}
CLIP_NAMES = ["_lx_clip_real", "_lx_clip_top", "_lx_clip_negated", "_lx_clip_held"]


def _invented(net):
    """[(tensor, suffix, operator position)]: the names <tensor><suffix> the importer makes for the
    operators of the net (a MEAN that keeps its dimensions reduces into <result>_mean_reduction_lx, a
    FULLY_CONNECTED without a bias adds <result>_lx_linear_zeros_bias, a shrinking STRIDED_SLICE or an
    UNPACK slices into <result>_lx_slice, a HARD_SWISH expands into <result>_lx_3 …, a fused activation
    the layer does not apply moves its operator to <result>_preact_lx and a clip to [-1, 1] expands
    into <result>_lx_clip_…, a PACK reshapes an operand into <operand>_lx_pack_reshape, a constant [1]
    beside a scalar is read as <constant>_lx_scalar, a convolution's filter is laid out as
    <filter>_lx_filter)."""
    found = []
    for k, (code, ins, outs, options) in enumerate(net.ops):
        fields = options[1] if options and isinstance(options[1], dict) else {}
        act = fields.get("FusedActivationFunction", 0)
        quantised = net.quantised(outs[0])
        if code == "MEAN" and fields.get("KeepDims"):
            found.append((outs[0], "_mean_reduction_lx", k))
        if code == "FULLY_CONNECTED":
            bias = ins[2] if len(ins) > 2 else None
            if bias is None:
                found.append((outs[0], "_lx_linear_zeros_bias", k))
            elif len(net.shape(bias)) > 1:
                found.append((outs[0], "_lx_bias", k))
        if code == "STRIDED_SLICE" and fields.get("ShrinkAxisMask") or code == "UNPACK":
            found += [(o, "_lx_slice", k) for o in outs]
        if code == "HARD_SWISH":
            found += [(outs[0], suffix, k) for suffix in HARD_SWISH_NAMES[quantised]]
        if act and (code not in ("CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "TRANSPOSE_CONV") or act == 2 or
                    act == 4 and quantised):
            found.append((outs[0], "_preact_lx", k))
        if act == 2:
            found += [(outs[0], suffix, k) for suffix in CLIP_NAMES]
        if code == "PACK":
            found += [(i, "_lx_pack_reshape", k) for i in ins if i is not None]
        if code in FILTERED:
            found.append((ins[1], "_lx_filter", k))
        if code in ("ADD", "SUB", "MUL", "DIV") and len(ins) == 2 and any(net.shape(i) == [] for i in ins):
            found += [(i, "_lx_scalar", k) for i in ins if net.tensors[i]["data"] is not None and net.shape(i) == [1]]
    return found


CLASH_KINDS = ["graph_input", "computed", "constant"]
# What makes the names invented_names draws, in turn: an operator of the model, or one added for it.
MAKERS = ["MEAN", "FULLY_CONNECTED", "STRIDED_SLICE", "UNPACK", "HARD_SWISH", "ADD", "other"]
MAKER_OF = {"_mean_reduction_lx": "MEAN", "_lx_linear_zeros_bias": "FULLY_CONNECTED", "_lx_bias": "FULLY_CONNECTED",
            "_lx_slice": "STRIDED_SLICE", "_preact_lx": "ADD",
            **{suffix: "HARD_SWISH" for names in HARD_SWISH_NAMES.values() for suffix in names},
            **{suffix: "ADD" for suffix in CLIP_NAMES}}


def _add_maker(e, net, maker):
    """An operator `maker` that makes names of its own (_invented) of the latest tensor the model
    computes in its own type, an output of its own: a MEAN that keeps its dimensions, a FULLY_CONNECTED
    without a bias, a STRIDED_SLICE that shrinks its first axis, an UNPACK of it, a HARD_SWISH, an ADD
    clipped to [-1, 1] (or with another fused activation)."""
    open_ = [t for t in net.acts() if net.tensors[t].get("type") is None and t not in net.unsupported and
             t not in net.hidden and net.shape(t) and 0 not in net.shape(t) and (t in net.inputs or any(
                 t in outs for _, _, outs, _ in net.ops))]
    if not open_:
        return
    x = open_[-1]
    shape = net.shape(x)
    if maker == "MEAN" and len(shape) >= 2:
        y = net.op("MEAN", [x, net.ints([len(shape) - 1])], shape[:-1] + [1], ("ReducerOptions", {"KeepDims": True}))
    elif maker == "FULLY_CONNECTED":
        y = net.op("FULLY_CONNECTED", [x, _weight(e, net, [2, shape[-1]], 0), None], shape[:-1] + [2],
                   ("FullyConnectedOptions", {"FusedActivationFunction": 0, "KeepNumDims": True}))
    elif maker == "STRIDED_SLICE":
        r = len(shape)
        y = net.op("STRIDED_SLICE", [x, net.ints([0] * r), net.ints([1] + shape[1:]), net.ints([1] * r)], shape[1:],
                   ("StridedSliceOptions", {"ShrinkAxisMask": 1}))
    elif maker == "UNPACK":
        outs = [net.add(shape[1:]) for _ in range(shape[0])]
        net.ops.append(("UNPACK", [x], outs, ("UnpackOptions", {"Num": shape[0], "Axis": 0})))
        y = outs[-1]
    elif maker == "HARD_SWISH":
        y = net.op("HARD_SWISH", [x], shape)
    elif maker == "ADD":
        act = int(pick(e, [2, 2, 1, 3]))
        y = net.op("ADD", [x, x], shape, ("AddOptions", {"FusedActivationFunction": act}))
    else:
        return
    net.outputs.append(y)
    net.use_numpy("Arm NN reads no operator that invented_names adds")


def invented_names(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of three that
    converts, a tensor of the model (a graph input, a computed tensor or a constant, before the
    operator or after it) holds a name the importer makes for a node of its own from another
    tensor's name (_invented: <result>_mean_reduction_lx of a MEAN, <filter>_lx_filter of a
    convolution's filter …): the two stay apart, the importer's under another name. Checked by
    value (outputs and the tensors verify reads by name are left as they are)."""
    if net.refusal or net.second is not None or net.hostile or net.cuts_refused or e.integers(3):
        return
    maker = str(pick(e, MAKERS))
    taken = [t for t in _invented(net) if MAKER_OF.get(t[1], "other") == maker]
    if not taken and maker != "other":
        # (no operator of the model makes such a name: one added, an output of its own)
        _add_maker(e, net, maker)
        taken = [t for t in _invented(net) if MAKER_OF.get(t[1], "other") == maker]
    if not taken:
        return
    position = {o: k for k, (_, _, outs, _) in enumerate(net.ops) for o in outs}
    owner, suffix, at = taken[int(e.integers(len(taken)))]
    kind = str(pick(e, CLASH_KINDS))
    kept = set(net.outputs) | set(net.keep) | set(net.unsupported) | {owner}
    pool = [n for n, t in net.tensors.items() if n not in kept and t["role"] != "int" and
            (n in net.inputs if kind == "graph_input" else
             n in position and n not in net.inputs if kind == "computed" else t["data"] is not None)]
    if not pool:
        return
    before = [n for n in pool if position.get(n, -1) < at]
    side = "before" if before and (e.integers(2) or len(before) == len(pool)) else "after"
    pool = before if side == "before" else [n for n in pool if n not in before]
    held = str(pick(e, pool))
    name = owner + suffix
    if name in net.tensors or any(h.get("name") == name for h in net.hostile.values()):
        return
    net.hostile[held] = dict(name=name)
    forms.append(dict(kind="invented_names", suffix=suffix, op=net.ops[at][0], held=kind, side=side))


def _another_order(case):
    """Another order of the written operators of the case's model in which each comes after those
    that write what it reads (verify.core.another_order), or None: where there is none, where a
    tensor has two writers or the file's tables are written otherwise than drawn (Net.hostile)."""
    net = case.net
    ops = _written_ops(net)
    writers = collections.Counter(o for _, _, outs, _ in ops for o in outs)
    if any(n > 1 for n in writers.values()) or {"operators", "indices", "codes", "subgraphs"} & set(net.hostile):
        return None
    return another_order([[i for i in ins if i is not None] for _, ins, _, _ in ops], [list(outs) for _, _, outs, _ in ops],
                         case_rng(case, "node order"))


def _written_ops(net):
    """The operators of the file the converter reads: with net.second's second writer."""
    if "operators" in net.hostile:   # (out of order: hostile_forms)
        return net.hostile["operators"]
    if net.second is None:
        return net.ops
    i, k, how, t = net.second
    ops = list(net.ops)
    if how == "repeat":
        ops.insert(k, ops[i])
    else:
        code, ins, outs, options = ops[k]
        ops[k] = (code, ins, [t] + list(outs[1:]), options)
    return ops



# ---- files that hold a model otherwise than it was drawn (drawn apart, Net.hostile) ----

# The refused forms of hostile_forms, drawn in one model of two that is refused already.
HOSTILE = ["ORDER", "ORDER", "SPACE_TO_BATCH", "SPACE_TO_BATCH", "SPACE_TO_BATCH", "CROPS", "CROPS", "CROPS",
           "INFERRED_REFUSED"]


def hostile_forms(net, e, forms):
    """(Drawn apart, from a generator of its own, once the model's own draws are done) the file the
    converter reads holds the model otherwise than the references read it (Net.hostile). In one
    model of three that converts:
    - INFERRED: constants of the model (any of them: filters, biases, shape and index operands,
      constant operands) declared with a -1 in place of one extent, which the buffer's element count
      gives: checked by value.
    In one model of two that is refused already (a refusal checked in place of its own, so that
    the models checked by value stay as they were), a form refused before anything the model's own
    refusal meets:
    - INFERRED_REFUSED: one such constant whose count the other extents do not divide, or one with a
      0 beside its -1;
    - ORDER: an operator listed before one whose result it reads, an operand replaced by a later
      operator's result (a cycle), or by the operator's own: refused, naming both operators;
    - SPACE_TO_BATCH / CROPS: a dilated convolution in space-to-batch form of a graph input, as the
      first operators (an output of its own), whose SPACE_TO_BATCH_ND has a block of 0 or below, or
      a negative padding, or whose BATCH_TO_SPACE_ND crops more than the padding before or after
      either spatial axis, or a negative amount: refused, naming the operator."""
    if e.integers(3 if not net.refusal else 2):
        return
    kind = "INFERRED" if not net.refusal else str(pick(e, HOSTILE))
    made = {"INFERRED": _inferred, "INFERRED_REFUSED": _inferred_refused, "ORDER": _out_of_order,
            "SPACE_TO_BATCH": _dilated_hostile, "CROPS": _dilated_hostile}[kind](net, e, kind)
    if made:
        forms.append(dict(made, kind="hostile_" + kind.lower()))


# What tensor_order lists first in the file's tensor table.
TENSOR_ORDERS = ["RESULT", "RESULT", "RESULT", "CONSTANT", "REVERSED"]


def tensor_order(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of four that
    converts, the file lists its tensors in another order than the one they were drawn in: the
    table has no order of its own (operators and the graph name tensors by their index), so the
    file means the same model. First in the table: an operator's result (RESULT; a subgraph_names
    cut may then take tensor 0 as its input or its output), a constant (CONSTANT), or the last
    tensor, the whole table reversed (REVERSED). Checked by value."""
    if net.refusal or net.second is not None or "indices" in net.hostile or "operators" in net.hostile or \
            _renamed(net) or e.integers(4):
        return
    how = str(pick(e, TENSOR_ORDERS))
    names = list(net.tensors)
    if how == "REVERSED":
        order = names[::-1]
    else:
        made = {o for _, _, outs, _ in net.ops for o in outs}
        # (a result first whose operator reads another's: a cut there takes away what that operator reads)
        later = [o for _, ins, outs, _ in net.ops if any(i in made for i in ins) for o in outs]
        pool = (later or sorted(made - set(net.inputs), key=names.index)) if how == "RESULT" else \
            [n for n in names if net.tensors[n]["data"] is not None and n not in made]
        if not pool:
            return
        order = _first(names, str(pick(e, pool)))
    net.hostile["order"] = order
    forms.append(dict(kind="tensor_order", how=how.lower(), first=order[0]))


def _renamed(net):
    """The tensors the file gives another name than their own, and those whose name it gives
    another tensor too (shared_names)."""
    renamed = [n for n, h in net.hostile.items() if n in net.tensors and "name" in h]
    return renamed + [net.hostile[n]["name"] for n in renamed]


def shared_names(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of six that
    converts, the file gives a tensor that is neither a graph input nor an output the name of a
    tensor before it (files written by hand or merged from two graphs do so): the converter must
    keep them apart, the later one under a name of its own. Now and then a third tensor holds the
    name that one would take first (the earlier one's name, "_lx_" and the later one's index), so
    that it takes yet another. Where a FULLY_CONNECTED has no bias, one in two of those models gives
    such a tensor the name of the zero bias the converter makes for it instead. Checked by value."""
    if net.refusal or net.second is not None or net.hostile or net.cuts_refused or e.integers(6):
        return
    names = list(net.tensors)
    free = [k for k, n in enumerate(names) if n not in net.inputs and n not in net.outputs and
            n not in net.unsupported and n not in net.keep]
    products = [outs[0] for code, ins, outs, _ in net.ops
                if code == "FULLY_CONNECTED" and (len(ins) < 3 or ins[2] is None)]
    if products and e.integers(2):
        # the name of the zero bias the converter makes for a FULLY_CONNECTED without one
        k = int(pick(e, free))
        net.hostile[names[k]] = dict(name=str(pick(e, products)) + "_lx_linear_zeros_bias")
        forms.append(dict(kind="shared_names", constant=net.tensors[names[k]]["data"] is not None, taken="zero_bias"))
        return
    # (the earlier one neither a graph input nor an output either: verify reads those by name)
    pairs = [(j, k) for j in free for k in free if k > j]
    if not pairs:
        return
    j, k = pairs[int(e.integers(len(pairs)))]
    first = names[j]
    net.hostile[names[k]] = dict(name=first)
    third = [m for m in free if m not in (j, k)]
    taken = None
    if third and e.integers(2):
        taken = "%s_lx_%d" % (first, k)
        net.hostile[names[int(pick(e, third))]] = dict(name=taken)
    forms.append(dict(kind="shared_names", constant=net.tensors[names[k]]["data"] is not None, taken=bool(taken)))


def shaped_bias(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of three that
    converts and has a CONV_2D, DEPTHWISE_CONV_2D or TRANSPOSE_CONV with a constant bias, the file
    declares that bias with more dimensions than one, all of extent 1 but the one holding its
    channels ([1, out], [1, 1, 1, out], [out, 1] ...; its scales, one per channel, along that
    dimension, the first where they are codes): the same values, which the convolution adds per output channel. Checked by value."""
    if net.refusal or net.second is not None or "indices" in net.hostile or "operators" in net.hostile or \
            e.integers(3):
        return
    slot = {"CONV_2D": 2, "DEPTHWISE_CONV_2D": 2, "TRANSPOSE_CONV": 3}
    biases = [ins[slot[code]] for code, ins, _, _ in net.ops if code in slot and len(ins) > slot[code] and
              ins[slot[code]] is not None and net.tensors[ins[slot[code]]]["data"] is not None and
              len(net.shape(ins[slot[code]])) == 1 and ins[slot[code]] not in net.hostile]
    if not biases:
        return
    b = str(pick(e, biases))
    rank = int(e.integers(2, 5))
    # (codes: their channels first, as the quant_channel variant's re-rounding keeps a bias's scales)
    at = 0 if net.qtype else int(e.integers(rank)) if e.integers(3) == 0 else rank - 1
    declared = [1] * rank
    declared[at] = net.shape(b)[0]
    net.hostile[b] = dict(shape=declared, quant_dim=at)
    net.use_numpy("Arm NN reads no bias of more than one dimension")
    forms.append(dict(kind="shaped_bias", declared=declared))


# How the product's range and the curve's step lie in curve_after_layer.
CURVE_FORMS = ["alone", "alone", "finer", "unsaturated"]


def curve_after_layer(e, net, x):
    """(Drawn apart, from e, on the latest tensor x of an 8-bit model read by numpy) a convolution
    (of a 4-D x) or a FULLY_CONNECTED, then a separate TANH or LOGISTIC that alone reads it, of an
    output quantisation of its own (not the one TFLite fixes), now and then read by a RELU:
    - "alone": the product's range reaches where the curve is flat at both ends, and the curve's step
      is coarser than the product's: the fold of the curve into the product keeps the values within
      a code, and only the rule that an 8-bit layer takes no curve as its activation keeps them apart;
    - "finer": the curve's step finer than the product's;
    - "unsaturated": the product's range short of where the curve flattens.
    Returns (out, form)."""
    if len(net.shape(x)) < 2:
        x = net.op("RESHAPE", [x, net.ints([1] + net.shape(x))], [1] + net.shape(x), quant="same")
    made = conv(e, net, x, act=0) if _rank4(net, x) else None
    y = made[0] if made else _flat_fc(e, net, x, int(e.integers(2, 9)))[0]
    how, code = str(pick(e, CURVE_FORMS)), str(pick(e, ["TANH", "LOGISTIC"]))
    reach = float(e.uniform(1.0, 2.5) if how == "unsaturated" else e.uniform(5.0, 8.0))
    step = float(e.uniform(0.3, 0.8) if how == "finer" else e.uniform(1.1, 1.6))
    net.tensors[y]["span"] = (-reach, reach)
    out = net.op(code, [y], net.shape(y), span=(-reach * step, reach * step) if code == "TANH" else (0.0, 2 * reach * step))
    read = bool(e.integers(3) == 0)
    if read:
        out = net.op("RELU", [out], net.shape(out))
    return out, dict(kind="curve_after_layer", layer=made[1]["kind"] if made else "fully_connected", op=code.lower(),
                     how=how, read=read)


# The forms of the model's outputs (output_forms): an output named twice, a graph input named as an
# output, more outputs of computed tensors, operators whose results nothing reads.
OUTPUT_FORMS = ["TWICE", "INPUT", "MORE", "MORE", "DEAD", "DEAD", "DEAD"]
# (the operators of a dead branch: each reads the one before it, the first an open tensor)
DEAD_OPS = ["RELU", "RELU6", "TANH", "LOGISTIC", "ADD", "MUL"]


def outsized_bias(net, e, forms):
    """In one int8 model of two that converts and whose filters hold one scale, a CONV_2D (of a
    filter and a bias it reads alone; no fused activation, or RELU) one output channel of which holds
    weights of 1 or 2 codes at the filter's scale under a bias of 1e3 to 1e5 (positive under RELU):
    spread over the int8 range (quant_channel), that channel's scale shrinks up to 127 times, so
    that its bias codes would pass int32 (they must not saturate: the channel keeps a scale wide
    enough, docs/usage.md)."""
    if net.qtype != "int8" or net.refusal or e.integers(2):
        return
    readers = collections.Counter(i for _, ins, _, _ in net.ops for i in ins)
    convs = [(ins, options) for code, ins, _, options in net.ops
             if code == "CONV_2D" and len(ins) > 2 and ins[2] is not None and
             net.tensors[ins[1]]["role"] == "weight" and net.tensors[ins[2]]["role"] == "bias" and
             readers[ins[1]] == 1 and readers[ins[2]] == 1 and net.tensors[ins[1]]["shape"][0] > 1 and
             options[1].get("FusedActivationFunction", 0) in (0, 1)]
    if not convs:
        return
    ins, options = convs[int(e.integers(len(convs)))]
    w, b = net.tensors[ins[1]], net.tensors[ins[2]]
    c = int(e.integers(w["shape"][0]))
    w["data"] = np.array(w["data"], np.float64)
    b["data"] = np.array(b["data"], np.float64)
    others = np.delete(w["data"], c, axis=0)
    widest = np.max(np.abs(w["data"][c]))
    if widest == 0 or np.max(np.abs(others)) == 0:
        return
    codes = int(e.integers(1, 3))
    w["data"][c] *= codes * np.max(np.abs(others)) / 127.0 / widest
    sign = 1.0 if options[1].get("FusedActivationFunction", 0) == 1 else float(pick(e, [-1.0, 1.0]))
    b["data"][c] = sign * 10.0 ** e.uniform(3, 5)
    forms.append(dict(kind="outsized_bias", channel=c, channels=w["shape"][0], codes=codes))


def output_forms(net, e, open_, forms, numpy_read):
    """(Drawn apart, from a generator of its own, once every other draw is done) the outputs the
    model names. In one model of two refused for an operator the importer only reports that an
    output needs (its refusal comes after the import, so that a form refused at import would come
    first), no output at all: the model computes nothing and is refused for that (so that the models
    checked by value stay as they were). In one model of three that converts, a form of OUTPUT_FORMS
    on the open tensors `open_`:
    - TWICE: an output named again, at another place of the outputs (numpy models);
    - INPUT: a graph input named as an output too (numpy models);
    - MORE: one to three computed tensors named as outputs too, among the others;
    - DEAD: one to three operators, each reading the one before, the first an open tensor, whose
      last result no operator reads and no output names: the file holds none of them (judge)."""
    if net.refusal:
        reported = any(f.get("kind") == "reported" and f.get("needed") for f in forms)
        if reported and not any(f.get("kind", "").startswith(("hostile_", "first_refused_")) for f in forms) \
                and e.integers(2):
            net.outputs = []
            net.refusal = r"'[^']*m\.tflite': the model has no outputs$"
            forms.append(dict(kind="outputs_none"))
        return
    if e.integers(3) or not open_:
        return
    kind = str(pick(e, OUTPUT_FORMS if numpy_read else [k for k in OUTPUT_FORMS if k not in ("TWICE", "INPUT")]))
    at = lambda: int(e.integers(len(net.outputs) + 1))
    if kind == "TWICE":
        named = str(pick(e, net.outputs))
        net.outputs.insert(at(), named)
        forms.append(dict(kind="outputs_twice", index=net.outputs.index(named)))
    elif kind == "INPUT":
        given = [i for i in net.inputs if i not in net.hidden] or net.inputs
        net.outputs.insert(at(), str(pick(e, given)))
        forms.append(dict(kind="outputs_input", count=len(net.outputs)))
    elif kind == "MORE":
        computed = [t for t in open_ if t not in net.inputs and t not in net.outputs]
        chosen = [str(pick(e, computed)) for _ in range(int(e.integers(1, 4)))] if computed else []
        for t in dict.fromkeys(chosen):
            if net.mode == "float_io":   # (float outputs through DEQUANTIZE, as the model's others)
                t = net.op("DEQUANTIZE", [t], net.shape(t), type="FLOAT32")
            net.outputs.insert(at(), t)
        forms.append(dict(kind="outputs_more", count=len(net.outputs)))
    else:
        y, codes = str(pick(e, open_)), []
        for _ in range(int(e.integers(1, 4))):
            code = str(pick(e, DEAD_OPS))
            options = ("AddOptions" if code == "ADD" else "MulOptions", {"FusedActivationFunction": 0}) \
                if code in ("ADD", "MUL") else None
            ins = [y, y] if options else [y]
            y = net.op(code, ins, net.shape(y), options, quant="fixed" if code in ("TANH", "LOGISTIC") else "own")
            codes.append(code)
        forms.append(dict(kind="outputs_dead", ops=codes))


def _needed(net):
    """The tensors the outputs need: the outputs, and what the operators writing them read."""
    writer = {o: k for k, (_, _, outs, _) in enumerate(net.ops) for o in outs}
    needed, todo = set(), list(net.outputs)
    while todo:
        t = todo.pop()
        if t in needed:
            continue
        needed.add(t)
        if t in writer:
            todo.extend(i for i in net.ops[writer[t]][1] if i is not None)
    return needed


def _needed_constants(net):
    """The constants (of rank 1 or more) that the operators the outputs need read, in file order."""
    needed = _needed(net)
    return [n for n, t in net.tensors.items() if n in needed and t["data"] is not None and len(t["shape"]) >= 1]


def _inferred(net, e, kind):
    chosen = []
    for n in _needed_constants(net):
        shape = net.shape(n)
        axes = [a for a in range(len(shape)) if np.prod(shape[:a] + shape[a + 1:]) > 0]
        if axes and e.integers(2):
            declared = list(shape)
            declared[int(pick(e, axes))] = -1
            net.hostile[n] = dict(shape=declared)
            chosen.append(declared)
    return dict(declared=chosen) if chosen else None


def _inferred_refused(net, e, kind):
    constants = _needed_constants(net)
    if not constants:
        return None
    n = str(pick(e, constants))
    count = int(np.prod(net.shape(n)))
    declared = list(net.shape(n))
    how = "zero" if count == 0 or e.integers(3) == 0 else "divides_not"
    # the -1 in place of an extent, and beside it (before or after) a new extent: 0, or one that the
    # extent in place of the -1 is no multiple of
    k = int(e.integers(len(declared)))
    taken, declared[k] = declared[k], -1
    declared.insert(int(e.integers(len(declared) + 1)),
                    0 if how == "zero" else int(pick(e, [m for m in range(2, 6) if taken % m] or [taken + 1])))
    net.hostile[n] = dict(shape=declared)
    net.refusal = r"cannot reshape array of size %d into shape %s\nconstant tensor '%s'" % (
        count, re.escape(_shape_text(declared)), n)
    return dict(how=how, declared=declared)


def _shape_text(shape):
    return "[%s]" % ", ".join(str(int(d)) for d in shape)


def _plain(net, code):
    """Whether an operator of `code` is written under its own code (no custom operator, no QUANTIZE
    or DEQUANTIZE of a float twin, which the file writes as a RESHAPE)."""
    return not code.startswith("CUSTOM") and (net.quantised_file() or code not in ("QUANTIZE", "DEQUANTIZE"))


def _out_of_order(net, e, kind):
    ops = list(net.ops)
    if not all(_plain(net, code) for code, _, _, _ in ops):
        return None
    writer = {o: k for k, (_, _, outs, _) in enumerate(ops) for o in outs}
    moves = [(i, k) for k in range(len(ops)) for i in sorted({writer[t] for t in ops[k][1] if t in writer})]
    how = pick(e, ["moved", "later", "own"] if moves else ["later", "own"] if len(ops) > 1 else ["own"])
    if how == "moved":   # (operator k taken out of its place and put before operator i, whose result it reads)
        i, k = moves[int(e.integers(len(moves)))]
        ops.insert(i, ops.pop(k))
    else:   # (an operand of operator i read from the result of operator k: a later one, or its own)
        i = int(e.integers(len(ops) - (how == "later")))
        k = i if how == "own" else int(e.integers(i + 1, len(ops)))
        code, ins, outs, options = ops[i]
        slots = [s for s, t in enumerate(ins) if t is not None]
        ins = list(ins)
        ins[int(pick(e, slots))] = str(pick(e, ops[k][2]))
        ops[i] = (code, ins, outs, options)
    net.hostile["operators"] = ops
    # the first operator that reads a tensor which it or an operator after it writes
    writer = {o: k for k, (_, _, outs, _) in enumerate(ops) for o in outs}
    r, t = next((r, t) for r, (_, ins, _, _) in enumerate(ops) for t in ins if writer.get(t, -1) >= r)
    w = writer[t]
    names = list(net.tensors)
    if apart(e).integers(2):
        # (drawn apart) the tensor read first in the file's tensor table (tensor_order's way)
        names = net.hostile["order"] = _first(names, t)
    net.refusal = r"operator %d \(%s\) reads tensor %d '%s', which operator %d \(%s\) writes: no operator may read a " \
        r"value computed by itself or by a later operator \(the graph has a cycle or is out of order\)" % (
            r, ops[r][0], names.index(t), re.escape(t), w, ops[w][0])
    return dict(how=how, reader=r, writer=w)


def _dilated_hostile(net, e, kind):
    """A whole dilated convolution in space-to-batch form (dilated_conv, drawn from `e`) of a graph
    input of rank 4, as the model's first operators, its block, paddings or crops written as the
    model cannot have them."""
    xs = [t for t in net.inputs if _rank4(net, t) and net.tensors[t].get("type") is None and t not in net.hidden and
          np.prod(net.shape(t)) > 0]
    if not xs:
        return None
    extra, net.extra, net.want = net.extra, e, None
    for _ in range(10):
        mark = _mark(net)
        made = dilated_conv(e, net, xs[-1])
        if made and made[1]["broken"] == "whole":
            break
        _undo(net, mark)
        made = None
    net.extra = extra
    if made is None:
        return None
    pattern = net.ops[mark[0]:]
    _first_operators(net, mark[0])
    b2s, form = made
    # (a float16 model's filter comes through a DEQUANTIZE between the SPACE_TO_BATCH_ND and the
    # convolution)
    _, (_, block_t, pads_t), (s2b,), _ = next(op for op in pattern if op[0] == "SPACE_TO_BATCH_ND")
    (_, _, (y,), _), (_, (_, _, crops_t), _, _) = pattern[-2:]
    net.cuts_refused.pop(y, None)
    net.outputs.append(b2s)
    block, pads = [int(b) for b in net.tensors[block_t]["data"]], np.asarray(net.tensors[pads_t]["data"]).tolist()
    if kind == "STRIDE":   # (written otherwise by the caller: refused_operators)
        return form
    if kind == "SPACE_TO_BATCH":
        what = pick(e, ["block", "block", "padding"])
        if what == "block":
            block[int(e.integers(2))] = int(pick(e, [0, 0, 0, -1]))
            net.hostile[block_t] = dict(data=np.asarray(block, np.int32))
        else:
            pads[int(e.integers(2))][int(e.integers(2))] = -int(e.integers(1, 3))
            net.hostile[pads_t] = dict(data=np.asarray(pads, np.int32))
        net.refusal = r"SPACE_TO_BATCH_ND '%s': block sizes must be positive and paddings not negative" % s2b
        return dict(form, what=what)
    # the padding each side of an axis holds: the space-to-batch's, and a SAME inner convolution's
    # (k - 1) * d batched rows, the odd one after, b rows each
    k = form["k"]
    c = np.asarray(net.tensors[crops_t]["data"]).tolist()
    room = []
    for a in range(2):
        span = (k[a] - 1) * form["inner_dilation"][a] if form["inner_same"] else 0
        room.append([pads[a][0] + span // 2 * block[a], pads[a][1] + (span - span // 2) * block[a]])
    side, how = int(pick(e, [0, 0, 1])), pick(e, ["beyond", "beyond", "beyond", "negative"])
    beyond = [room[a][side] + int(e.integers(1, 3)) for a in range(2)]
    # (the rows the crops take from: beyond the padding on one axis, the other end of it uncropped
    # where that leaves none)
    length = [block[a] * net.shape(y)[1 + a] for a in range(2)]
    fits = [a for a in range(2) if length[a] - beyond[a] >= 1]
    a = int(pick(e, fits)) if how == "beyond" and fits else int(e.integers(2))
    if how == "beyond" and fits:
        c[a][side] = beyond[a]
        if length[a] - sum(c[a]) < 1:
            c[a][1 - side] = 0
    else:
        how = "negative"
        c[a][side] = -int(e.integers(1, 3))
    shape = list(net.shape(b2s))
    shape[1 + a] = length[a] - sum(c[a])
    net.hostile[crops_t] = dict(data=np.asarray(c, np.int32))
    net.hostile[b2s] = dict(shape=shape)
    net.refusal = r"BATCH_TO_SPACE_ND '%s': crops %s exceed the padding of the convolution '%s'" % (
        b2s, re.escape(_shape_text(np.reshape(c, -1))), y)
    return dict(form, axis=a, side=("head", "tail")[side], how=how)

# ---- files that name tensors past their table, resizes of another rank than 4, QUANTIZE of constants ----

# How index_forms writes the file: EMPTY (no tensors at all), an OPERAND or a RESULT of an operator
# past the table, a GRAPH input or output past it (or below 0), an operator's OPCODE past the operator
# code table, or a RESIZE of another rank than 4.
INDEX_FORMS = ["EMPTY", "EMPTY", "EMPTY", "OPERAND", "RESULT", "GRAPH", "OPCODE", "RESIZE", "RESIZE", "RESIZE"]
# Ranks of the input of index_forms' RESIZE (TFLite resizes rank 4 only).
RESIZE_RANKS = [1, 2, 2, 2, 2, 3, 3, 5]


def index_forms(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of thirteen that
    converts, the file names tensors it does not hold, or resizes a tensor of another rank than 4:
    - EMPTY: the file's tensor table is empty and it has no graph inputs or outputs; its operators
      keep their codes and read index 0 first (then 0, -1 or any index), their results -1 or none,
      now and then one of them an index too: refused at the first index (results before operands);
    - OPERAND / RESULT: one operand or result of one operator is the table's length or beyond;
    - GRAPH: a graph input or output is the table's length or beyond, or below 0;
    - OPCODE: one operator names an entry of the operator code table past its end;
    - RESIZE: a RESIZE_BILINEAR or RESIZE_NEAREST_NEIGHBOR (every sampling flag) of a graph input of
      its own of rank 1, 2, 3 or 5, as the file's first operators (an output of its own).
    Each refusal is checked whole: the index and the table's length, and the operator it names."""
    if net.refusal or net.hostile or net.second is not None or e.integers(13):
        return
    kind = str(pick(e, INDEX_FORMS))
    if kind == "RESIZE":
        made = _resize_rank(net, e)
    elif not all(_plain(net, code) for code, _, _, _ in net.ops):
        return
    elif kind == "OPCODE":
        made = _past_opcodes(net, e)
    else:
        made = _past_table(net, e, kind)
    if made:
        forms.append(dict(made, kind="index_" + kind.lower()))


def _past_table(net, e, kind):
    tensors = len(net.tensors) if kind != "EMPTY" else 0
    names = list(net.tensors)
    ops = [([-1 if t is None else names.index(t) for t in ins], [names.index(o) for o in outs])
           for _, ins, outs, _ in net.ops]
    beyond = lambda: tensors + int(pick(e, [0, 0, 0, 1, 5, 2 ** 31 - 1 - tensors]))   # noqa: E731
    graph = [names.index(t) for t in net.inputs], [names.index(t) for t in net.outputs]
    if kind == "EMPTY":
        ops = [([int(pick(e, [0, 0, -1, int(e.integers(1, 9))])) for _ in ins],
                [] if e.integers(2) else [-1] * len(outs)) for ins, outs in ops]
        ops[0][0][:1] = [0]
        if e.integers(4) == 0:   # (a result past the table too, which is checked before any operand)
            k = int(e.integers(len(ops)))
            ops[k] = (ops[k][0], [int(pick(e, [0, 1, 3]))])
        graph = [], []
    elif kind == "GRAPH":
        side = int(e.integers(2)) if graph[0] else 1
        graph[side][int(e.integers(len(graph[side])))] = beyond() if e.integers(3) else \
            int(pick(e, [-1, -2, -(2 ** 31)]))
    else:
        k = int(e.integers(len(ops)))
        ins, outs = ops[k]
        slots = [s for s, t in enumerate(ins if kind == "OPERAND" else outs) if t >= 0]
        if not slots:
            return None
        (ins if kind == "OPERAND" else outs)[int(pick(e, slots))] = beyond()
    net.hostile["indices"] = dict(empty=kind == "EMPTY", operators=ops, inputs=graph[0], outputs=graph[1])
    # (the converter's order: the graph's inputs and outputs, every operator's results, then every
    # operator's operands)
    bad = lambda k: not 0 <= k < tensors   # noqa: E731
    first = next(((k, None) for k in graph[0] + graph[1] if bad(k)), None) or \
        next(((k, "a result of operator %d" % i) for i, (_, outs) in enumerate(ops) for k in outs
              if k >= 0 and bad(k)), None) or \
        next(((k, "an operand of operator %d" % i) for i, (ins, _) in enumerate(ops) for k in ins
              if k >= 0 and bad(k)), None)
    k, where = first
    note = r"\n%s \(%s\)" % (where, net.ops[int(where.split()[-1])][0]) if where else ""
    net.refusal = r"^ValueError: tensor index %d out of range \(%d tensors\)%s$" % (k, tensors, note)
    return dict(index=k, tensors=tensors, where=where.rsplit(" ", 2)[0] if where else "graph")


def _first(names, name):
    """The tensor table's names with `name` first, the others in their order."""
    return [name] + [n for n in names if n != name]


def _past_opcodes(net, e):
    codes = list(dict.fromkeys(code for code, _, _, _ in net.ops))
    k = int(e.integers(len(net.ops)))
    entry = len(codes) + int(pick(e, [0, 0, 1, 100, 2 ** 31]))
    names = list(net.tensors)
    if apart(e).integers(2):
        # (drawn apart) the operator's result first in the file's tensor table (tensor_order's way)
        names = _first(names, net.ops[k][2][0])
        net.hostile["order"] = names
    ops = [([-1 if t is None else names.index(t) for t in ins], [names.index(o) for o in outs])
           for _, ins, outs, _ in net.ops]
    net.hostile["indices"] = dict(empty=False, operators=ops, inputs=[names.index(t) for t in net.inputs],
                                  outputs=[names.index(t) for t in net.outputs], opcodes={k: entry})
    net.refusal = r"^KeyError: %d\nthe operator writing tensor '%s' names entry %d of the operator code table, " \
        r"which holds %d entries$" % (entry, re.escape(net.ops[k][2][0]), entry, len(codes))
    return dict(operator=k, entry=entry, entries=len(codes))


def _resize_rank(net, e):
    rank = int(pick(e, RESIZE_RANKS))
    shape = [int(e.integers(1, 3))] + [int(e.integers(1, 5)) for _ in range(rank - 1)]
    mark = len(net.ops)
    x = _own_input(net, shape)
    code, table = pick(e, [("RESIZE_BILINEAR", "ResizeBilinearOptions"),
                           ("RESIZE_NEAREST_NEIGHBOR", "ResizeNearestNeighborOptions")])
    size = [int(e.integers(1, 6)), int(e.integers(1, 6))]
    flag = pick(e, ["none", "align_corners", "half_pixel_centers"])
    y = net.op(code, [x, net.ints(size)], [shape[0]] + size + [shape[-1]],
               (table, {"AlignCorners": flag == "align_corners", "HalfPixelCenters": flag == "half_pixel_centers"}),
               quant="same")
    net.outputs.append(y)
    _first_operators(net, mark)
    net.unsupported.add(y)   # (the float twin, which calibration runs, leaves it out)
    why = "has no batch and channel dimensions" if rank < 2 else "is not of rank 4"
    net.refusal = r"^ValueError: %s '%s': the input of shape %s %s%s" % (
        code, re.escape(y), re.escape(_shape_text(shape)), why, _importing(y, code))
    return dict(op=code.lower(), rank=rank, flag=flag)


# How quantisation_forms writes a tensor's quantisation as no file may hold it, or a constant's data.
QUANT_FAULTS = ["SCALE", "SCALE", "ZERO", "COUNT", "AXIS", "EXTENT", "BUFFER", "BYTES", "SCALAR", "STRING",
                "EXTERNAL", "SHAPE"]


def quantisation_forms(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of 24 that
    converts, the file gives a graph input or a constant the outputs need (of any type) a quantisation
    no file may hold: a scale of 0, below 0, infinite or not a number (SCALE); a zero point beyond 32
    bits (ZERO); as many zero points as neither the scales nor 1 (COUNT); several scales along a
    dimension its shape does not have (AXIS) or along one of another extent (EXTENT); or a constant
    naming a buffer past the buffer table (BUFFER), holding bytes that are no whole number of its
    elements (BYTES), declared a scalar over several elements (SCALAR), of type STRING, keeping its
    data outside the buffer tables, at an offset of the file (EXTERNAL), or declared of a shape its
    elements do not fill: another count, an extent below -1, or two -1 (SHAPE). Refused with
    the tensor named, whatever the model's mode."""
    if net.refusal or net.hostile or net.second is not None or e.integers(24):
        return
    candidates = [t for t in net.inputs + _needed_constants(net) if t not in net.hidden]
    if not candidates:
        return
    n = str(pick(e, candidates))
    shape = net.shape(n)
    how = str(pick(e, QUANT_FAULTS))
    if how in ("BUFFER", "BYTES", "SCALAR", "STRING", "EXTERNAL", "SHAPE"):
        constants = [t for t in _needed_constants(net) if how != "SCALAR" or np.prod(net.shape(t)) != 1]
        if not constants:
            return
        n = str(pick(e, constants))
        _constant_fault(net, e, n, how)
        forms.append(dict(kind="constant_" + how.lower(), shape=net.shape(n)))
        return
    if how == "AXIS" and len(shape) < 2:
        how = "EXTENT"
    if how == "EXTENT" and not shape:
        how = "COUNT"
    if how == "SCALE":
        bad = float(pick(e, [0.0, -0.25, -3.0, np.inf, -np.inf, np.nan]))
        quant = dict(scale=[0.05, bad] if e.integers(2) else [bad], zero_point=[0])
        if len(quant["scale"]) == 2:   # (the second of two along an axis of two entries, if it has one)
            quant.update(quantized_dimension=0)
        why = "has scale %s: every scale must be a positive finite number" % {
            0.0: "0", -0.25: "-0.25", -3.0: "-3"}.get(bad, "nan" if bad != bad else "inf" if bad > 0 else "-inf")
    elif how == "ZERO":
        z = int(pick(e, [2 ** 31, 2 ** 40, -2 ** 31 - 1, -2 ** 50]))
        quant, why = dict(scale=[0.05], zero_point=[z]), "has zero point %d, beyond the 32 bits a model file holds" % z
    elif how == "COUNT":
        ns = int(e.integers(1, 4))
        nz = int(pick(e, [k for k in (2, 3, 4) if k != ns]))
        quant = dict(scale=[0.05] * ns, zero_point=[0] * nz, quantized_dimension=0)
        why = "has %d scales and %d zero points" % (ns, nz)
    elif how == "AXIS":
        ns = int(e.integers(2, 5))
        axis = int(pick(e, [len(shape), len(shape) + 3, -1, -2]))
        quant = dict(scale=[0.05] * ns, zero_point=[0], quantized_dimension=axis)
        why = "has %d scales along dimension %d, which its shape %s does not have" % (ns, axis, _shape_text(shape))
    else:
        axis = int(e.integers(len(shape)))
        ns = int(pick(e, [k for k in (2, 3, 5) if k != shape[axis]]))
        quant = dict(scale=[0.05] * ns, zero_point=[0] * int(pick(e, [1, ns])), quantized_dimension=axis)
        why = "has %d scales along dimension %d of %d entries" % (ns, 0 if len(shape) == 1 else axis, shape[axis])
    if len(quant["scale"]) == 2 and how == "SCALE" and not (shape and shape[0] == 2):
        quant.update(scale=[quant["scale"][1]])   # (one scale where no axis has two entries)
    net.hostile[n] = dict(quant=quant)
    net.refusal = r"^ValueError: the quantisation of tensor '%s' %s$" % (re.escape(n), re.escape(why))
    forms.append(dict(kind="quantisation_" + how.lower(), tensor="input" if n in net.inputs else "constant",
                      scales=len(quant["scale"])))


# The operators refused_operators draws, as the file's first ones.
REFUSED_OPERATORS = ["KEEP_DIMS", "MASK", "STRIDE", "STRIDE", "SHRINK", "CONCAT_AXIS", "CONCAT_RANK", "SPLIT_COUNT",
                     "SPLIT_SIZES", "SPLIT_SUM", "S2B_STRIDE", "SQUEEZE", "SQUEEZE", "EXPAND", "TRANSPOSE", "TRANSPOSE",
                     "BOUNDS", "MEAN", "DEPTH_MULTIPLIER", "RESHAPE"]


def refused_operators(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of 24 that
    converts, an operator the converter refuses as it reads it, of a graph input of its own, as the
    file's first operators (an output of its own):
    - KEEP_DIMS: a FULLY_CONNECTED that keeps its input's dimensions, of an input of rank 2 to 4 whose
      elements split into rows of the weights' features but whose last extent is another;
    - MASK: a STRIDED_SLICE with an ellipsis or a new-axis mask (one bit or more of either, or both);
    - STRIDE: a STRIDED_SLICE of a stride of 0 or below on some axis (the axes before it whole);
    - SHRINK: a STRIDED_SLICE that shrinks an axis at an index past its extent (or before its start,
      counted from the end);
    - CONCAT_AXIS / CONCAT_RANK: a CONCATENATION along an axis its operands do not have (past either
      end), or of operands of two ranks;
    - SPLIT_COUNT / SPLIT_SIZES / SPLIT_SUM: a SPLIT_V of more or fewer sizes than results, of a size
      below 0 (other than one -1), or of sizes that do not add up to the extent (now and then one
      -1 among sizes past the extent);
    - S2B_STRIDE: a dilated convolution in space-to-batch form (as hostile_forms draws it) whose inner
      convolution the file gives a stride other than 1 along either axis or both;
    - SQUEEZE: a SQUEEZE of a dimension whose extent is not 1, or of one past either end;
    - EXPAND: an EXPAND_DIMS of an axis operand of two values or none, or of an axis past either end;
    - TRANSPOSE: a TRANSPOSE by a permutation naming an axis twice, of another length, or an axis past
      either end;
    - BOUNDS: a STRIDED_SLICE or SLICE whose begin, end, strides or size list another count of values
      than the input's axes;
    - MEAN: a MEAN over an axis past either end;
    - DEPTH_MULTIPLIER: a DEPTHWISE_CONV_2D whose depth multiplier is 0 or below, or does not divide
      its filter's channels;
    - RESHAPE: a RESHAPE to a shape of two -1, of an extent below -1, or of another element count.
    Each refusal names the operator's node and the reason."""
    if net.refusal or net.hostile or net.second is not None or e.integers(24):
        return
    _refused_operator(net, e, str(pick(e, REFUSED_OPERATORS)), forms)


def _refused_operator(net, e, how, forms):
    """The operator of refused_operators (or of refused_reads, in a refused model) of the form `how`."""
    if how == "S2B_STRIDE":
        made = _dilated_strided(net, e)
        if made:
            forms.append(dict(made, kind="refused_s2b_stride"))
        return
    mark = len(net.ops)
    r = int(e.integers(2, 5))
    if how == "KEEP_DIMS":
        k = int(e.integers(2, 5))
        shape = [int(e.integers(1, 4)) for _ in range(r - 1)]
        shape.append(k * int(e.integers(2, 4)))   # (a multiple of the features, but not them)
        x = _own_input(net, shape)
        units = int(e.integers(1, 5))
        w = net.add([units, k], e.standard_normal([units, k]) * 0.3, "weight", axis=0, per_tensor=True)
        rows = int(np.prod(shape)) // k
        y = net.op("FULLY_CONNECTED", [x, w, None], [rows, units],
                   ("FullyConnectedOptions", {"FusedActivationFunction": 0, "KeepNumDims": True}))
        code = "FULLY_CONNECTED"
        why = r"FULLY_CONNECTED '%s' keeps the dimensions of its input of shape %s, whose last dimension must be " \
            r"the %d features of its weights" % (re.escape(y), re.escape(_shape_text(shape)), k)
        made = dict(shape=shape, features=k)
    elif how == "DEPTH_MULTIPLIER":
        c, mm = int(e.integers(1, 4)), int(e.integers(1, 3))
        shape = [int(e.integers(1, 3)), int(e.integers(2, 6)), int(e.integers(2, 6)), c]
        x = _own_input(net, shape)
        k = int(e.integers(1, 3))
        w = net.add([1, k, k, c * mm], e.standard_normal([1, k, k, c * mm]) * 0.5, "weight", axis=3)
        m = int(pick(e, [0, -1, -3] + [v for v in range(2, 8) if (c * mm) % v]))
        code = "DEPTHWISE_CONV_2D"
        y = net.op(code, [x, w, None], shape[:3] + [c * mm], ("DepthwiseConv2DOptions", dict(
            Padding=0, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1, FusedActivationFunction=0,
            DepthMultiplier=m)))
        why = r"Improper depth multiplier %d: it must be at least 1" % m if m <= 0 else \
            r"Improper depth multipler for input channels {21}%d, output channels %d and depth multiplier %d" % (
                c, c * mm, m)
        made = dict(multiplier=m, channels=c * mm)
    elif how in ("SQUEEZE", "EXPAND", "TRANSPOSE", "BOUNDS", "MEAN", "RESHAPE"):
        y, code, why, made = _shape_refused(net, e, how, r)
    elif how.startswith("CONCAT"):
        shape = [int(e.integers(1, 5)) for _ in range(r)]
        x = _own_input(net, shape)
        other = x
        axis = int(e.integers(r))
        if how == "CONCAT_AXIS":
            axis = int(pick(e, [r, r + 2, -r - 1]))
            why = r"axis %d is out of range for operands of %d dimensions" % (axis, r)
        else:
            other_shape = shape + [2] if e.integers(2) or r == 2 else shape[:-1]
            other = _own_input(net, other_shape)
            why = r"operand '%s' of shape %s has not the %d dimensions of the first" % (
                re.escape(other), re.escape(_shape_text(other_shape)), r)
        out = list(shape)
        code = "CONCATENATION"
        y = net.op(code, [x, other], out, ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": 0}),
                   quant="same")
        why = r"CONCATENATION '%s': %s" % (re.escape(y), why)
        made = dict(axis=axis)
    elif how.startswith("SPLIT"):
        shape = [int(e.integers(2, 6)) for _ in range(r)]
        x = _own_input(net, shape)
        axis = int(e.integers(r))
        d = shape[axis]
        n = int(e.integers(2, 4))
        sizes = [int(v) for v in np.diff([0] + sorted(int(c) for c in e.integers(0, d + 1, n - 1)) + [d])]
        given = list(sizes)
        if how == "SPLIT_COUNT":
            given = given + [0] if e.integers(2) else given[:-1]
        elif how == "SPLIT_SIZES":
            at = int(e.integers(n))
            given[at] = int(pick(e, [-2, -5]))
            if e.integers(2):   # (a second -1: only the first stands for the rest)
                given = [-1] * n
        else:
            given[int(e.integers(n))] += int(pick(e, [1, 2, -1]))
            if min(given) < 0:
                given = [g + 2 for g in given]
            if e.integers(3) == 0:
                # one size left to the rest (-1) where the others pass the extent by 1 already: all of
                # them add up to the extent, but nothing is left for the -1
                at = int(e.integers(n))
                given = list(sizes)
                given[(at + 1) % n] += sizes[at] + 1
                given[at] = -1
        outs = [net.add(shape[:axis] + [max(v, 0)] + shape[axis + 1:], quant="same") for v in sizes]
        code = "SPLIT_V"
        net.ops.append((code, [x, net.ints(given), net.ints([axis])], outs, ("SplitVOptions", {"NumSplits": n})))
        y = outs[0]
        net.unsupported.update(outs[1:])
        if how == "SPLIT_COUNT":
            why = r"Node %s lists %d split sizes for %d outputs" % (re.escape(y), len(given), n)
        elif how == "SPLIT_SIZES":
            why = r"Node %s has invalid split sizes %s" % (re.escape(y), re.escape(_shape_text(given)))
        else:
            why = r"The split sizes %s of node %s do not add up to the extent %d" % (
                re.escape(_shape_text(given)), re.escape(y), d)
        made = dict(sizes=given, extent=d)
    else:
        shape = [int(e.integers(1, 5)) for _ in range(r)]
        x = _own_input(net, shape)
        begin, end, strides = [0] * r, list(shape), [1] * r
        fields = {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0}
        at = int(e.integers(r))
        if how == "MASK":
            which = pick(e, [["EllipsisMask"], ["NewAxisMask"], ["EllipsisMask", "NewAxisMask"]])
            for f in which:
                fields[f] = int(e.integers(1, 2 ** r))
            why = r"strided slices with an ellipsis or a new-axis mask are not supported"
            made = dict(masks={f: fields[f] for f in which})
        elif how == "STRIDE":
            strides[at] = int(pick(e, [0, -1, -2]))
            why = r"stride %d on axis %d is not supported \(only positive strides are\)" % (strides[at], at)
            made = dict(axis=at, stride=strides[at])
        else:
            begin[at] = int(pick(e, [shape[at], shape[at] + 2, -shape[at] - 1]))
            fields["ShrinkAxisMask"] = 1 << at
            why = r"index %d is out of range for axis %d of extent %d" % (begin[at], at, shape[at])
            made = dict(axis=at, index=begin[at])
        code = "STRIDED_SLICE"
        y = net.op(code, [x, net.ints(begin), net.ints(end), net.ints(strides)], shape,
                   ("StridedSliceOptions", fields), quant="same")
        why = r"Node %s: %s" % (re.escape(y), why)
    net.outputs.append(y)
    _first_operators(net, mark)
    net.unsupported.add(y)   # (the float twin, which calibration runs, leaves it out)
    net.refusal = r"^ValueError: %s%s" % (why, _importing(y, code))
    forms.append(dict(made, kind="refused_" + how.lower()))


# The operators refused_reads draws: what each reads that the converter cannot take.
READ_REFUSALS = ["FC_ROWS", "SPLIT_EQUAL", "UNPACK", "UNPACK", "AXIS_EMPTY", "PACK_SHAPES", "PACK_SCALAR",
                 "PADV2_EMPTY", "PAD_NEGATIVE", "PAD_SHAPE", "PAD_COMPUTED", "FILL_VALUE", "FILL_NEGATIVE",
                 "EXPAND_AXIS", "TRANSPOSE_PERM", "NO_OPERANDS", "UNKNOWN_SPLIT", "UNKNOWN_STRIDED",
                 "UNKNOWN_RESHAPE", "UNKNOWN_SQUEEZE", "UNKNOWN_BROADCAST", "DECLARED_FILL", "DECLARED_RESHAPE",
                 "RESHAPE_ZERO", "B2S_ALONE", "B2S_ALONE", "BOUNDS_RANK", "QUANT_RANKLESS", "CONCAT_CONSTANTS",
                 "ELU_INTEGER", "DILATED_BLOCK", "OPCODE_PAST", "FC_SCALAR_KEEP", "FC_UNITS", "DILATED_RANK",
                 "DILATED_HUGE", "DILATED_RECORDED", "DILATED_READ", "RESHAPE_HUGE", "RESHAPE_EMPTY"]
# Those the converter may read whole and refuse only after (where it plans memory, or where an output
# needs what it left out): drawn only where the model converts otherwise.
PLANNED_READS = {"UNKNOWN_RESHAPE", "UNKNOWN_SQUEEZE", "UNKNOWN_BROADCAST", "DILATED_BLOCK", "DILATED_READ"}


def refused_reads(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in two refused models of
    three that keep the refusal their own draws met, and in one model of 8 that converts (no
    pattern's), an operator the converter refuses as it reads it, of a graph input of its own, as
    the file's first operators (an output of its own), checked in place of anything else the model
    holds (in a refused model, any of refused_operators' as well):
    - FC_ROWS: a FULLY_CONNECTED of an input whose elements do not split into rows of its weights'
      features;
    - SPLIT_EQUAL: a SPLIT into a count of results that does not divide the axis's extent;
    - UNPACK: an UNPACK into a count of results that does not divide the axis's extent, or that
      divides it but is not it;
    - AXIS_EMPTY: a SPLIT or SPLIT_V whose axis operand holds no value (a SLICE of a constant that
      takes none of it, computed as the file is read);
    - PACK_SHAPES: a PACK of two inputs of different shapes (now and then of one rank, one extent
      apart); PACK_SCALAR: a PACK of a one-element tensor and a scalar constant, which holds one
      value too but has no axis;
    - PADV2_EMPTY: a PADV2 whose pad value holds no value (a SLICE of a constant, as above);
    - PAD_NEGATIVE: a PAD or PADV2 of a negative amount before or after an axis;
    - PAD_SHAPE: a PAD or PADV2 whose paddings have another shape than [rank, 2];
    - PAD_COMPUTED: a PAD or PADV2 whose paddings are an int32 graph input (not a constant);
    - FILL_VALUE / FILL_NEGATIVE: a FILL whose value is a graph input (not a constant), or whose
      shape holds an extent below 0;
    - EXPAND_AXIS / TRANSPOSE_PERM: an EXPAND_DIMS whose axis, or a TRANSPOSE whose permutation, is
      an int32 graph input (not a constant);
    - NO_OPERANDS: a CONCATENATION or a PACK of no operands at all;
    - UNKNOWN_SPLIT: a SPLIT, SPLIT_V or UNPACK along an axis that the file declares of an unknown
      extent (-1) in the graph input it reads; UNKNOWN_STRIDED: a STRIDED_SLICE of such an axis
      (in a third of the models that convert otherwise, drawn apart, declared of extent 0: the
      input is refused, holding no element);
    - UNKNOWN_RESHAPE: a RESHAPE of such an input to a shape with a -1 whose other extents divide
      the input's known ones or do not, without a -1 (a multiple of them, or them), or with a 0
      that copies the unknown extent; UNKNOWN_SQUEEZE: a SQUEEZE of such an axis (named, or all
      of extent 1); UNKNOWN_BROADCAST: an ADD of such an input (-1, or another extent below 0)
      and another, whose other extents broadcast or do not. What the converter reads is refused
      as it reads it (the shape does not divide; the operands do not broadcast), or else where
      it plans the memory of that input, whose extent no file holds (in a model that converts
      otherwise);
    - BOUNDS_RANK: a SLICE or STRIDED_SLICE whose begin, end, strides or size hold one value per
      axis, but as a tensor of two dimensions ([1, rank] or [rank, 1]);
    - QUANT_RANKLESS: a graph input (read by a RELU) that the file declares a scalar, or of no shape
      at all, with several scales: no dimension holds them (refused as the input is read);
    - CONCAT_CONSTANTS: a CONCATENATION of two or three constants (computed as the file is read) one
      of which differs from the first in an extent off the axis;
    - ELU_INTEGER: an ELU of an int32 graph input, whose values are no real numbers;
    - DILATED_BLOCK: a dilated convolution in space-to-batch form (as hostile_forms draws it) whose
      BATCH_TO_SPACE_ND reads its block shape from an int32 graph input: the convolution does not
      fold, and the output that needs it is refused, naming it and the reason;
    - OPCODE_PAST: the first entry of the operator code table names a builtin code past the last
      operator (both fields negative, or the 32-bit one beyond the table);
    - FC_SCALAR_KEEP: a FULLY_CONNECTED of one feature that keeps the dimensions of a scalar input;
    - FC_UNITS: a FULLY_CONNECTED of no bias whose weights (a graph input) the file declares of more
      units than a zero bias of the output's type can hold, or than the conversion's budget allows;
    - DILATED_RANK / DILATED_HUGE / DILATED_RECORDED / DILATED_READ: a dilated convolution in
      space-to-batch form (as hostile_forms draws it) whose block (and the BATCH_TO_SPACE_ND's) has
      one entry or three, or one of 65536 that the convolution's own dilation takes past 32 bits;
      whose BATCH_TO_SPACE_ND's result (or the convolution's) the file records of another shape
      than the convolution gives; or whose convolution a RELU alone reads in place of its BATCH_TO_SPACE_ND (the output
      that needs it refused, naming the reason);
    - RESHAPE_HUGE / RESHAPE_EMPTY: a RESHAPE to extents whose product passes 64 bits (a -1 among
      them or none), or of an input without elements to a shape with a -1 beside its 0;
    - RESHAPE_ZERO: a RESHAPE to a shape with a 0 (which copies the input's extent there) past the
      input's axes;
    - B2S_ALONE: a BATCH_TO_SPACE_ND that no dilated convolution leads to, of a block other than
      ones or of crops, its result recorded of its shape (which is not the input's), of unknown
      extents, or of none;
    - DECLARED_FILL / DECLARED_RESHAPE: a FILL or a RESHAPE whose shape is an int32 graph input
      (or, for the RESHAPE, given neither as an operand nor in its options), which falls back on
      the shape its result declares: none at all, or (FILL) one with a -1.
    Each refusal names the operator's node and the reason, as the converter words it."""
    if net.hostile or net.second is not None or (e.integers(3) == 0 if net.refusal else e.integers(8)):
        return
    if any(str(f.get("kind", "")).startswith(("first_refused_", "refused_")) for f in forms):
        return   # (the refusal refused_first or refused_operators drew stays the one checked)
    # (a model that converts otherwise draws the forms refused where memory is planned three times as
    # often; a refused one, those of refused_operators too)
    how = str(pick(e, [h for h in READ_REFUSALS if h not in PLANNED_READS] + REFUSED_OPERATORS if net.refusal else
                   READ_REFUSALS + 2 * sorted(PLANNED_READS)))
    _read_refused(net, e, how, forms)


def _read_refused(net, e, how, forms):
    """The operator of refused_reads (or of refused_operators) of the form `how`."""
    if how in REFUSED_OPERATORS:
        own, net.refusal = net.refusal, None   # (met first in place of the model's own)
        _refused_operator(net, e, how, forms)
        net.refusal = net.refusal or own   # (the model's own, where none was drawn)
        return
    if how == "DILATED_BLOCK":
        made = _dilated_block(net, e)
        if made:
            forms.append(dict(made, kind="read_refused_dilated_block"))
        return
    if how.startswith("DILATED_") and how != "DILATED_BLOCK":
        made = _dilated_refused(net, e, how)
        if made:
            forms.append(dict(made, kind="read_refused_" + how.lower()))
        return
    if how == "OPCODE_PAST":
        old = int(pick(e, [-1, -3, -128]))
        code = old if e.integers(3) == 0 else int(pick(e, [210, 255, 1000, 2 ** 31 - 1]))
        net.hostile["codes"] = {0: (code, old if code < 0 else 127, None)}
        net.refusal = r"^KeyError: %d\nentry 0 of the operator code table names builtin code %d, which has no " \
            r"operator$" % (code, code)
        forms.append(dict(kind="read_refused_opcode_past", code=code))
        return
    mark = len(net.ops)
    r = int(e.integers(2, 5))
    shape = [int(e.integers(1, 5)) for _ in range(r)]
    made = dict(rank=r)
    error = None   # (the whole error, where it is no ValueError)
    budget = False   # (the error is the budget's, of bytes the model's size gives)
    if how == "FC_ROWS":
        k = int(e.integers(2, 6))
        count = int(np.prod(shape))
        if count % k == 0:
            shape[-1] += 1
            count = int(np.prod(shape))
            k = next(v for v in range(k, count + 2) if count % v)
        x = _own_input(net, shape)
        units = int(e.integers(1, 5))
        w = net.add([units, k], e.standard_normal([units, k]) * 0.3, "weight", axis=0, per_tensor=True)
        code = "FULLY_CONNECTED"
        y = net.op(code, [x, w, None], [1, units], ("FullyConnectedOptions", {"FusedActivationFunction": 0}))
        why = "FULLY_CONNECTED '{y}': the input of shape %s cannot be split into rows of %d features" % (
            _shape_text(shape), k)
        made.update(shape=shape, features=k)
    elif how in ("SPLIT_EQUAL", "UNPACK", "UNKNOWN_SPLIT", "AXIS_EMPTY"):
        a = int(e.integers(r))
        axis = a - r if e.integers(4) == 0 else a
        kind = "SPLIT" if how == "SPLIT_EQUAL" else "UNPACK" if how == "UNPACK" else \
            str(pick(e, ["SPLIT", "SPLIT_V"] if how == "AXIS_EMPTY" else ["SPLIT", "SPLIT_V", "UNPACK"]))
        if how == "UNPACK":
            n = int(e.integers(2, 5))
            shape[a] = n * int(e.integers(2, 4)) if e.integers(2) else n * int(e.integers(1, 3)) + int(e.integers(1, n))
        elif how == "SPLIT_EQUAL":
            n = int(e.integers(2, 5))
            shape[a] = n * int(e.integers(0, 3)) + int(e.integers(1, n))
        else:
            n = int(e.integers(2, 4))
            shape[a] = n * int(e.integers(1, 3))
        x = _own_input(net, shape)
        part = list(shape)
        part[a] = shape[a] // n
        if kind == "UNPACK":
            part.pop(a)
        outs = [net.add(part, quant="same") for _ in range(n)]
        axis_t = net.ints([axis])
        if how == "AXIS_EMPTY":   # (a constant of no elements has no data: a SLICE of one that takes none)
            axis_t = net.op("SLICE", [axis_t, net.ints([int(e.integers(2))]), net.ints([0])], [0], type="INT32")
            net.unsupported.add(axis_t)
        if kind == "SPLIT":
            ins, opts = [axis_t, x], ("SplitOptions", {"NumSplits": n})
        elif kind == "SPLIT_V":
            ins, opts = [x, net.ints([shape[a] // n] * n), axis_t], ("SplitVOptions", {"NumSplits": n})
        else:
            ins, opts = [x], ("UnpackOptions", {"Num": n, "Axis": axis})
        net.ops.append((kind, ins, outs, opts))
        net.unsupported.update(outs[1:])
        y, code = outs[0], kind
        if how == "UNKNOWN_SPLIT":
            declared = list(shape)
            declared[a] = -1
            net.hostile[net.inputs[-1]] = dict(shape=declared)   # (in a float_io model, before its QUANTIZE)
            why = "Node {y} splits axis %d, whose extent is unknown" % (axis % r)
            made["declared"] = declared
        elif how == "AXIS_EMPTY":
            why = "The axis of node {y} is empty"
        elif shape[a] % n:
            why = "Cannot split node into equal segments."
        else:
            why = "Node {y} unpacks an axis of extent %d into %d outputs" % (shape[a], n)
        made.update(op=kind, axis=axis, extent=shape[a], parts=n)
    elif how in ("PACK_SHAPES", "PACK_SCALAR"):
        if how == "PACK_SCALAR":
            x = _own_input(net, [1])
            c = net.add([], np.asarray(float(np.round(e.standard_normal(), 2))), "const", quant_of=x)
            parts = [x, c] if e.integers(2) else [c, x]
            shapes = [[1] if p == x else [] for p in parts]
        else:
            other = list(shape)
            if e.integers(2):
                other[int(e.integers(r))] += 1
            else:
                other = other + [int(e.integers(1, 4))] if e.integers(2) else other[:-1]
            parts = [_own_input(net, shape), _own_input(net, other)]
            if e.integers(2):
                parts.reverse()
            shapes = [net.shape(p) for p in parts]
        code = "PACK"
        y = net.op(code, parts, [2] + shapes[0], ("PackOptions", {"ValuesCount": 2, "Axis": 0}), quant="same")
        why = "Node {y} packs inputs of different shapes %s and %s" % (_shape_text(shapes[0]), _shape_text(shapes[1]))
        made["shapes"] = shapes
    elif how.startswith("PAD"):
        x = _own_input(net, shape)
        code = "PADV2" if how == "PADV2_EMPTY" or e.integers(2) else "PAD"
        amounts = [[int(e.integers(0, 3)), int(e.integers(0, 3))] for _ in shape]
        if how == "PAD_NEGATIVE":
            amounts[int(e.integers(r))][int(e.integers(2))] = int(pick(e, [-1, -2]))
            why = "%s '{y}': negative paddings %s are not supported" % (
                code, _shape_text([v for p in amounts for v in p]))
        elif how == "PAD_SHAPE":
            amounts = amounts + [[0, 0]] if e.integers(2) else amounts[:-1] if e.integers(2) else \
                [p + [0] for p in amounts]
            why = "%s '{y}': paddings of shape %s do not fit an input of shape %s" % (
                code, _shape_text(np.shape(amounts)), _shape_text(shape))
        elif how == "PADV2_EMPTY":
            why = "PADV2 '{y}': the pad value constant is empty"
        ins = [x, net.ints(amounts)]
        if how == "PAD_COMPUTED":
            ins[1] = net.add([r, 2], type="INT32")
            net.inputs.append(ins[1])
            error = "KeyError: 'np_tensor'\noperand 1 '%s' is not a constant" % ins[1]
        if code == "PADV2":
            v = net.add([1], np.zeros([1]), "const", quant_of=x)
            if how == "PADV2_EMPTY":   # (a constant of no elements has no data: a SLICE of one that takes none)
                v = net.op("SLICE", [v, net.ints([int(e.integers(2))]), net.ints([0])], [0], quant="same")
                net.unsupported.add(v)
            ins.append(v)
        y = net.op(code, ins, shape, quant="same")
        made.update(op=code, amounts=amounts)
    elif how.startswith("FILL"):
        code = "FILL"
        if how == "FILL_VALUE":
            v = _own_input(net, [1])
            why = "Unable to calculate fill value for node {y}."
        else:
            v = net.add([1], np.asarray([float(np.round(e.standard_normal(), 2))]), "const")
            shape[int(e.integers(r))] = int(pick(e, [-1, -3]))
            why = "Node {y} cannot fill the shape %s" % _shape_text(shape)
        y = net.op(code, [net.ints(shape), v], [abs(d) for d in shape], quant="same" if how == "FILL_VALUE" else "own")
        made["shape"] = shape
    elif how in ("EXPAND_AXIS", "TRANSPOSE_PERM"):
        x = _own_input(net, shape)
        p = net.add([1] if how == "EXPAND_AXIS" else [r], type="INT32")
        net.inputs.append(p)
        code = "EXPAND_DIMS" if how == "EXPAND_AXIS" else "TRANSPOSE"
        y = net.op(code, [x, p], [1] + shape if code == "EXPAND_DIMS" else shape, quant="same")
        why = "Cannot determine dimension to expand: {y}" if code == "EXPAND_DIMS" else \
            "Unable to retrieve perm values from                 node %s." % p
    elif how == "BOUNDS_RANK":
        x = _own_input(net, shape)
        which = str(pick(e, ["begin", "end", "strides", "size"]))
        code = "SLICE" if which == "size" or (which == "begin" and e.integers(2)) else "STRIDED_SLICE"
        vals = {"begin": [0] * r, "end": list(shape), "strides": [1] * r, "size": list(shape)}
        held = [1, r] if e.integers(2) else [r, 1]
        keys = ["begin", "size"] if code == "SLICE" else ["begin", "end", "strides"]
        operands = [x] + [net.ints(vals[k], held if k == which else None) for k in keys]
        y = net.op(code, operands, shape, ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0})
                   if code == "STRIDED_SLICE" else None, quant="same")
        why = "The %s of node {y} must list one value per axis of its %d-dimensional input, not %s" % (
            which, r, _shape_text(held))
        made.update(op=code, operand=which, held=held)
    elif how == "QUANT_RANKLESS":
        x = _own_input(net, [1])
        code = "RELU"
        y = net.op(code, [x], [1], quant="same")
        ns, axis = int(e.integers(2, 4)), int(e.integers(2))
        declared = [] if e.integers(2) else None
        net.hostile[net.inputs[-1]] = dict(shape=declared, quant=dict(scale=[0.05] * ns, zero_point=[0],
                                                                      quantized_dimension=axis))
        error = "ValueError: the quantisation of tensor '%s' has %d scales along dimension %d, which its shape %s " \
            "does not have" % (net.inputs[-1], ns, axis, "[]" if declared == [] else "(none)")
        made.update(scales=ns, declared=declared)
    elif how == "CONCAT_CONSTANTS":
        axis = int(e.integers(r))
        off = (axis + int(e.integers(1, r))) % r
        shapes = [list(shape) for _ in range(int(e.integers(2, 4)))]
        for p in shapes[1:]:
            p[axis] = int(e.integers(1, 4))
        at = int(e.integers(1, len(shapes)))
        shapes[at][off] += int(e.integers(1, 3))
        parts = [net.add(p, np.round(e.standard_normal(p), 2), "const") for p in shapes]
        code = "CONCATENATION"
        out = list(shape)
        out[axis] = sum(p[axis] for p in shapes)
        y = net.op(code, parts, out, ("ConcatenationOptions", {"Axis": axis - r if e.integers(3) == 0 else axis,
                                                               "FusedActivationFunction": 0}))
        why = "concatenation '{y}': the extents of constants of shapes %s and %s differ outside the " \
            "concatenation axis" % (_shape_text(shapes[0]), _shape_text(shapes[at]))
        made.update(shapes=shapes, axis=axis)
    elif how == "ELU_INTEGER":
        x = net.add(shape, type="INT32")
        net.inputs.append(x)
        code = "ELU"
        y = net.op(code, [x], shape, type="INT32")
        why = "ELU '{y}' cannot be converted: its data is int32, not real numbers"
    elif how == "FC_SCALAR_KEEP":
        x = _own_input(net, [])
        units = int(e.integers(1, 5))
        w = net.add([units, 1], e.standard_normal([units, 1]) * 0.3, "weight", axis=0, per_tensor=True)
        code = "FULLY_CONNECTED"
        y = net.op(code, [x, w, None], [units], ("FullyConnectedOptions", {"FusedActivationFunction": 0,
                                                                           "KeepNumDims": True}))
        why = "FULLY_CONNECTED '{y}' keeps the dimensions of its input of shape [], whose last dimension must be " \
            "the 1 features of its weights"
    elif how == "FC_UNITS":
        k = int(e.integers(1, 4))
        x = _own_input(net, [1, k])
        w = net.add([2, k])
        net.inputs.append(w)
        code = "FULLY_CONNECTED"
        y = net.op(code, [x, w, None], [1, 2], ("FullyConnectedOptions", {"FusedActivationFunction": 0}))
        wide = not (net.quantised(y) and net.qtype in ("int8", "uint8"))   # (elements of 2 bytes or more)
        units = int(pick(e, [2 ** 30, 2 ** 31 - 1] if wide else [2 ** 30 + 3, 2 ** 31 - 1]))
        net.hostile[w] = dict(shape=[units, k])
        if wide:
            why = "FULLY_CONNECTED '{y}': a zero bias of %d units cannot be made (the weights of shape %s are not a " \
                "size that a model holds)" % (units, _shape_text([units, k]))
        else:   # (8-bit codes: a zero bias of that many bytes fits a model, not the conversion's budget)
            error = "ValueError: FULLY_CONNECTED '%s': a zero bias of %d units of shape [%d] would pass the " \
                "conversion's memory budget (" % (y, units, units)
            budget = True
        made["units"] = units
    elif how in ("RESHAPE_HUGE", "RESHAPE_EMPTY"):
        if how == "RESHAPE_EMPTY":
            shape[int(e.integers(r))] = 0
            target = [0, -1] if shape[0] == 0 else [-1, 0] if len(shape) > 1 and shape[1] == 0 else None
            if target is None:
                shape[0], target = 0, [0, -1]
        else:
            big = 2 ** 31 - 1
            target = pick(e, [[big, big, big], [big, big, big, -1], [-1, big, big, big], [big, 2 ** 30, 2 ** 30]])
        x = _own_input(net, shape)
        code = "RESHAPE"
        y = net.op(code, [x, net.ints(target)], [0], ("ReshapeOptions", {"NewShape": target}), quant="same")
        why = "Improper Reshape"
        made.update(target=target, shape=shape)
    elif how == "RESHAPE_ZERO":
        x = _own_input(net, shape)
        target = [0] * (r + 1) if e.integers(2) else shape + [0] * int(e.integers(1, 3))
        code = "RESHAPE"
        y = net.op(code, [x, net.ints(target)], shape, ("ReshapeOptions", {"NewShape": target}), quant="same")
        why = "Improper Reshape"
        made["target"] = target
    elif how == "B2S_ALONE":
        block = [int(v) for v in pick(e, [(2, 2), (1, 2), (2, 1), (3, 1), (1, 1)])]
        crops = [int(v) for v in e.integers(0, 2, 4)] if block == [1, 1] or e.integers(3) == 0 else [0] * 4
        if block == [1, 1] and not any(crops):
            crops[int(e.integers(4))] = 1
        h, w = int(e.integers(2, 4)), int(e.integers(2, 4))
        shape = [int(e.integers(1, 3)) * block[0] * block[1], h, w, int(e.integers(1, 4))]
        out = [shape[0] // (block[0] * block[1]), h * block[0] - crops[0] - crops[1], w * block[1] - crops[2] - crops[3],
               shape[3]]
        x = _own_input(net, shape)
        code = "BATCH_TO_SPACE_ND"
        y = net.op(code, [x, net.ints(block), net.ints(np.reshape(crops, [2, 2]))], out, quant="same")
        recorded = str(pick(e, ["shape", "unknown", "none"]))
        if recorded == "shape":
            why = "BATCH_TO_SPACE_ND '{y}': the model records shape %s, but outside a dilated convolution its input " \
                "'%s' has %s" % (_shape_text(out), x, _shape_text(shape))
        else:
            # (unknown where it is not the input's extent; where it is, known now and then)
            net.hostile[y] = dict(shape=None if recorded == "none" else
                                  [d if d == k and e.integers(2) else -1 for d, k in zip(out, shape)])
            why = "BATCH_TO_SPACE_ND '{y}': outside a dilated convolution only a constant block shape of ones " \
                "without crops is supported, and its result records no shape that shows it is one"
        made.update(block=block, crops=crops, recorded=recorded)
    elif how.startswith(("UNKNOWN", "DECLARED")):
        y, code, error = _unknown_read(net, e, how, shape)
        made["declared"] = net.hostile.get(net.inputs[-1] if how.startswith("UNKNOWN") else y, {}).get("shape")
    else:
        code = str(pick(e, ["CONCATENATION", "PACK"]))
        y = net.op(code, [], shape, ("ConcatenationOptions", {"Axis": 0, "FusedActivationFunction": 0})
                   if code == "CONCATENATION" else ("PackOptions", {"ValuesCount": 0, "Axis": 0}))
        why = "CONCATENATION '{y}' has no operands" if code == "CONCATENATION" else "Node {y} packs no inputs"
        made["op"] = code
    net.outputs.append(y)
    _first_operators(net, mark)
    net.unsupported.add(y)   # (the float twin, which calibration runs, leaves it out)
    if error is None:
        error = "ValueError: " + why.replace("{y}", y)
    if budget:   # (the bytes left and asked depend on the model's size)
        net.refusal = r"^%s\d+ of \d+ bytes left, \d+ asked\)%s" % (re.escape(error), _importing(y, code))
        forms.append(dict(made, kind="read_refused_" + how.lower()))
        return
    # (met as the file is written, or as the graph inputs are read: no operator's note)
    planned = error.startswith(("ValueError: Found negative value", "ValueError: the quantisation of tensor",
                                "ValueError: The output of node"))
    net.refusal = r"^%s%s" % (re.escape(error), "$" if planned else _importing(y, code))
    forms.append(dict(made, kind="read_refused_" + how.lower()))


def old_codes(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of four, the
    file's operator code table holds each code below 127 in its 8-bit field alone, as models written
    before the 32-bit field existed hold them (that field left at 0): the same model, converted or
    refused as it is."""
    if e.integers(4):
        return
    net.hostile["old_codes"] = True
    forms.append(dict(kind="old_codes"))


def one_scale_axis(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of three that
    converts and has a convolution's, depthwise convolution's or transposed convolution's filter,
    the file names for that filter's scale, where it holds one, a dimension other than 0: another
    of its four, one past them or below 0. One scale runs along no dimension: the same model,
    checked by value."""
    slot = {"CONV_2D": 1, "DEPTHWISE_CONV_2D": 1, "TRANSPOSE_CONV": 1}
    filters = [ins[slot[code]] for code, ins, _, _ in net.ops if code in slot and
               net.tensors[ins[slot[code]]]["role"] == "weight" and not net.tensors[ins[slot[code]]].get("float16")]
    if net.refusal or not filters or not net.quantised_file() or e.integers(3):
        return
    f = str(pick(e, filters))
    along = int(pick(e, [1, 2, 3, 4, 7, -1, -4]))
    net.hostile.setdefault(f, {})["one_scale_axis"] = along
    forms.append(dict(kind="one_scale_axis", axis=along))


def _dilated_refused(net, e, how):
    """refused_reads' DILATED_RANK, DILATED_HUGE, DILATED_RECORDED and DILATED_READ: the whole pattern
    of hostile_forms, written otherwise in the converter's file."""
    made = _dilated_hostile(net, e, "STRIDE")
    if not made:
        return None
    ops = list(net.ops)
    k, (_, (y, b2s_block_t, crops_t), (b2s,), b2s_options) = next(
        (k, op) for k, op in enumerate(ops) if op[0] == "BATCH_TO_SPACE_ND")
    code, (s2b, _, _), _, (table, fields) = ops[k - 1]   # (the convolution: hostile_forms' pattern ends so)
    _, (x, block_t, pads_t), _, _ = next(op for op in ops if op[0] == "SPACE_TO_BATCH_ND")
    block = [int(v) for v in net.tensors[block_t]["data"]]
    pads = np.asarray(net.tensors[pads_t]["data"]).tolist()
    if how == "DILATED_RANK":
        if e.integers(2):
            block, pads = block[:1], pads[:1]
        else:
            block, pads = block + [1], pads + [[0, 0]]
        for t in (block_t, b2s_block_t):
            net.hostile[t] = dict(data=np.asarray(block, np.int32), shape=[len(block)])
        net.hostile[pads_t] = dict(data=np.asarray(pads, np.int32), shape=[len(pads), 2])
        net.refusal = r"^ValueError: the convolution '%s' reads a space-to-batch result with block shape %s; only " \
            r"two spatial dimensions are supported%s" % (y, re.escape(_shape_text(block)), _importing(y, code))
        return dict(made, block=block)
    if how == "DILATED_HUGE":
        # (a block of 65536 along the height, padded up to it, and the convolution's own dilation 32769:
        # the dilation of the one convolution passes 32 bits)
        block[0] = 65536
        pads[0] = [0, 65536 - net.shape(x)[1]]
        for t in (block_t, b2s_block_t):
            net.hostile[t] = dict(data=np.asarray(block, np.int32))
        net.hostile[pads_t] = dict(data=np.asarray(pads, np.int32))
        ops[k - 1] = (code, ops[k - 1][1], ops[k - 1][2], (table, dict(fields, DilationHFactor=32769)))
        net.hostile["operators"] = ops
        net.refusal = r"^ValueError: the convolution '%s' reads a space-to-batch result with block shape %s: its " \
            r"dilation %d is too large%s" % (y, re.escape(_shape_text(block)), 65536 * 32769, _importing(y, code))
        return dict(made, block=block)
    if how == "DILATED_RECORDED" and e.integers(2):   # (the convolution's result recorded otherwise)
        shape = list(net.shape(y))
        ours = list(shape)
        shape[1 + int(e.integers(2))] += 1
        net.hostile[y] = dict(shape=shape)
        net.refusal = r"^ValueError: %s '%s': the model records shape %s, but the convolution of the space-to-batch " \
            r"result '%s' gives %s%s" % (code, y, re.escape(_shape_text(shape)), s2b, re.escape(_shape_text(ours)),
                                         _importing(y, code))
        return dict(made, recorded=shape, of="convolution")
    if how == "DILATED_RECORDED":
        shape = list(net.shape(b2s))
        ours = list(shape)
        shape[1 + int(e.integers(2))] += int(pick(e, [1, 2, -1])) if min(shape[1:3]) > 1 else 1
        net.hostile[b2s] = dict(shape=shape)
        net.refusal = r"^ValueError: BATCH_TO_SPACE_ND '%s': the model records shape %s, but the dilated convolution " \
            r"'%s' gives %s%s" % (b2s, re.escape(_shape_text(shape)), y, re.escape(_shape_text(ours)),
                                  _importing(b2s, "BATCH_TO_SPACE_ND"))
        return dict(made, recorded=shape)
    ops[k] = ("RELU", [y], [b2s], None)   # (DILATED_READ)
    net.hostile["operators"] = ops
    net.refusal = _unfolded_refusal(code, y, s2b, "its result is read by the RELU '%s'" % b2s)
    return made


def dilated_unrecorded(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of two that
    converts and holds a whole dilated convolution in space-to-batch form, the file records no shape
    (or unknown extents) for its BATCH_TO_SPACE_ND's result, its convolution's, or both: the shapes
    the converter computes are the model's. Checked by value."""
    convs = {outs[0]: ins[0] for code, ins, outs, _ in net.ops if code in ("CONV_2D", "DEPTHWISE_CONV_2D")}
    batches = {outs[0] for code, _, outs, _ in net.ops if code == "SPACE_TO_BATCH_ND"}
    # (not one another convolution reads: the quant_tensor variant's reference reads the channels of a
    # convolution's input from the shape its file records)
    pairs = [(ins[0], outs[0]) for code, ins, outs, _ in net.ops
             if code == "BATCH_TO_SPACE_ND" and convs.get(ins[0]) in batches and outs[0] not in convs.values()]
    if net.refusal or not pairs or e.integers(2):
        return
    y, b2s = pairs[int(e.integers(len(pairs)))]
    which = str(pick(e, ["result", "convolution", "both"]))
    for t in ([b2s] if which == "result" else [y] if which == "convolution" else [y, b2s]):
        net.hostile.setdefault(t, {})["shape"] = None if e.integers(2) else [-1] * len(net.shape(t))
        # a cut that starts there has no shape for its input (Case.cut_inputs_refused: see references)
        net.cut_inputs_refused[t] = (r"Subgraph input '%s' has (no shape|unknown extents \[[-1, ]+\]) in the model"
                                     % re.escape(t))
    forms.append(dict(kind="dilated_unrecorded", which=which))


def pack_names(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one model of two that
    converts and has a PACK, the file gives a tensor that is neither a graph input nor an output the
    name the converter would give the unit-axis reshape of a PACK's operand (<operand>_lx_pack_reshape):
    the converter keeps them apart. Checked by value."""
    if net.refusal or net.second is not None or net.hostile or net.cuts_refused or e.integers(2):
        return
    operands = [i for code, ins, _, _ in net.ops if code == "PACK" for i in ins]
    free = [n for n in net.tensors if n not in net.inputs and n not in net.outputs and n not in net.unsupported and
            n not in net.keep and n not in operands]
    if not operands or not free:
        return
    net.hostile[str(pick(e, free))] = dict(name=str(pick(e, operands)) + "_lx_pack_reshape")
    forms.append(dict(kind="pack_names"))


def _dilated_block(net, e):
    """refused_reads' DILATED_BLOCK: the whole pattern of hostile_forms, its BATCH_TO_SPACE_ND's block
    shape an int32 graph input in the converter's file."""
    made = _dilated_hostile(net, e, "STRIDE")
    if not made:
        return None
    ops = list(net.ops)
    k, (_, ins, (b2s,), options) = next((k, op) for k, op in enumerate(ops) if op[0] == "BATCH_TO_SPACE_ND")
    code, _, (y,), _ = ops[k - 1]
    s2b = ops[k - 1][1][0]
    given = net.add([2], type="INT32")
    net.inputs.append(given)
    ops[k] = ("BATCH_TO_SPACE_ND", [ins[0], given, ins[2]], [b2s], options)
    net.hostile["operators"] = ops
    net.refusal = _unfolded_refusal(code, y, s2b, "the block shape of the BATCH_TO_SPACE_ND '%s' is not a constant"
                                    % b2s)
    return dict(depthwise=code == "DEPTHWISE_CONV_2D")


def _unknown_read(net, e, how, shape):
    """The operator of refused_reads that reads an extent the file leaves unknown, or falls back on
    the shape its result declares: (its output, code, the whole error)."""
    r = len(shape)
    a = int(e.integers(r))
    if how == "DECLARED_FILL" or how == "DECLARED_RESHAPE":
        x = None if how == "DECLARED_FILL" else _own_input(net, shape)
        given = net.add([r], type="INT32")
        if how == "DECLARED_RESHAPE" and e.integers(2):
            ins = [x]   # (a RESHAPE given its shape neither as an operand nor in its options)
        else:
            ins = [given, net.add([1], np.asarray([float(np.round(e.standard_normal(), 2))]), "const")] \
                if x is None else [x, given]
            net.inputs.append(given)
        code = "FILL" if x is None else "RESHAPE"
        y = net.op(code, ins, shape, quant="own" if x is None else "same")
        if code == "FILL" and e.integers(2):
            declared = list(shape)
            declared[a] = -1
            net.hostile[y] = dict(shape=declared)
            return y, code, "ValueError: Node %s cannot fill the shape %s" % (y, _shape_text(declared))
        net.hostile[y] = dict(shape=None)
        return y, code, "ValueError: The output tensor of node %s declares no shape to fall back on" % y
    x = _own_input(net, shape)
    raw = net.inputs[-1]   # (in a float_io model, before its QUANTIZE)
    declared = list(shape)
    # (drawn apart, in a model that converts otherwise) a STRIDED_SLICE's axis declared of extent 0,
    # not unknown: the input holds no element, and the file no tensor without one (refused where
    # memory is planned, after what a refused model's own import meets)
    empty = how == "UNKNOWN_STRIDED" and not net.refusal and apart(e, 71).integers(3) == 0
    declared[a] = 0 if empty else -1 if how != "UNKNOWN_BROADCAST" or e.integers(2) else int(pick(e, [-2, -5]))
    net.hostile[raw] = dict(shape=declared)
    planned = "ValueError: Found negative value for output shape in node %s. Check that you are using the " \
        "correct default shape." % raw
    if how == "UNKNOWN_STRIDED":
        code = "STRIDED_SLICE"
        y = net.op(code, [x, net.ints([0] * r), net.ints(shape), net.ints([1] * r)], shape,
                   ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0}), quant="same")
        if empty:
            return y, code, "ValueError: The output of node %s is empty (shape %s): the file cannot hold a tensor " \
                "without elements" % (raw, _shape_text(declared))
        return y, code, "ValueError: Node %s: cannot slice axis %d of unknown extent" % (y, a)
    if how == "UNKNOWN_SQUEEZE":
        shape[a] = 1
        dims = [a] if e.integers(2) else []
        y = net.op("SQUEEZE", [x], [d for d in shape if d != 1] if not dims else shape[:a] + shape[a + 1:],
                   ("SqueezeOptions", {"SqueezeDims": dims}), quant="same")
        return y, "SQUEEZE", planned
    if how == "UNKNOWN_BROADCAST":
        other = list(shape)
        other[a] = int(e.integers(1, 5))
        if other[a] > 1:   # (an extent the unknown one may take)
            shape[a] = other[a]
        fits = r < 2 or e.integers(2)
        if not fits:
            j = (a + int(e.integers(1, r))) % r
            shape[j] = declared[j] = max(shape[j], 2)
            other[j] = shape[j] + 1
        x2 = _own_input(net, other)
        if e.integers(2):
            ins, shapes = [x, x2], (declared, other)
        else:
            ins, shapes = [x2, x], (other, declared)
        y = net.op("ADD", ins, list(np.broadcast_shapes(shape, other)) if fits else shape,
                   ("AddOptions", {"FusedActivationFunction": 0}))
        return y, "ADD", planned if fits else "ValueError: operands could not be broadcast together with shapes " \
            "%s %s at node '%s'" % (_shape_text(shapes[0]), _shape_text(shapes[1]), y)
    known = int(np.prod([d for k, d in enumerate(shape) if k != a]))
    fault = str(pick(e, ["divides", "remainder", "whole", "multiple", "copied"]))
    if fault == "divides":
        target, refused = [int(pick(e, [k for k in range(1, known + 1) if known % k == 0])), -1], False
    elif fault == "remainder":
        target, refused = [known + 1, -1], True
    elif fault in ("whole", "multiple"):
        target, refused = [known * (1 if fault == "whole" else int(e.integers(2, 4)))], fault == "multiple"
    else:
        target, refused = [0 if k == a else d for k, d in enumerate(shape)], False
    y = net.op("RESHAPE", [x, net.ints(target)], [int(np.prod(shape))], ("ReshapeOptions", {"NewShape": target}),
               quant="same")
    return y, "RESHAPE", "ValueError: Improper Reshape" if refused else planned


def _shape_refused(net, e, how, r):
    """An operator of a graph input of its own of rank r that moves axes the input does not have, or
    bounds of another count (refused_operators): (its output, code, the refusal, the form)."""
    shape = [int(e.integers(1, 5)) for _ in range(r)]
    x = _own_input(net, shape)
    past = lambda rank: int(pick(e, [rank, rank + 1, -rank - 1, -rank - 3]))   # noqa: E731
    if how == "SQUEEZE":
        big = [a for a, d in enumerate(shape) if d != 1]
        if big and e.integers(2):
            a = int(pick(e, big))
            dims = [a - r if e.integers(3) == 0 else a]
            why = "cannot squeeze dimension %d of shape %s: its extent is not 1" % (dims[0], _shape_text(shape))
            out = [d for k, d in enumerate(shape) if k != a]
        else:
            dims = [past(r)]
            why = "The squeeze dimension %d of node {y} is out of range for %d dimensions" % (dims[0], r)
            out = shape
        y = net.op("SQUEEZE", [x], out, ("SqueezeOptions", {"SqueezeDims": dims}), quant="same")
        why = "Node {y} " + why if why.startswith("cannot") else why
        code, made = "SQUEEZE", dict(dims=dims)
    elif how == "EXPAND":
        axis = [past(r + 1)] if e.integers(2) else [0, 1] if e.integers(2) else [1, 0, 2]
        out = [1] + shape
        y = net.op("EXPAND_DIMS", [x, net.ints(np.asarray(axis, np.int32), [len(axis)])], out, quant="same")
        why = "The axis of node {y} must hold one value, not %d" % len(axis) if len(axis) != 1 else \
            "The axis %d of node {y} is out of range for %d dimensions" % (axis[0], r + 1)
        code, made = "EXPAND_DIMS", dict(axis=axis)
    elif how == "TRANSPOSE":
        perm = [int(v) for v in e.permutation(r)]
        fault = str(pick(e, ["twice", "length", "past"]))
        if fault == "twice":
            perm[1] = perm[0]
        elif fault == "length":
            perm = perm + [int(e.integers(r))] if e.integers(2) else perm[:-1]
        else:
            perm[int(e.integers(r))] = past(r)
        y = net.op("TRANSPOSE", [x, net.ints(perm)], shape, quant="same")
        # (the converter's order: every entry in range, then each axis once in a list of r entries)
        past = [p for p in perm if not -r <= p < r]
        why = "The permutation entry %d of node {y} is out of range for %d dimensions" % (past[0], r) if past else \
            "The permutation %s of node {y} is not a permutation of %d axes" % (_shape_text(perm), r)
        code, made = "TRANSPOSE", dict(perm=perm, fault=fault)
    elif how == "BOUNDS":
        which = str(pick(e, ["begin", "end", "strides", "size"]))
        count = int(pick(e, [r - 1, r + 1]))
        vals = {"begin": [0] * r, "end": list(shape), "strides": [1] * r, "size": list(shape)}
        vals[which] = (vals[which] + [1, 1])[:count]
        if which == "size" or (which == "begin" and e.integers(2)):
            code = "SLICE"
            operands = [x, net.ints(vals["begin"]), net.ints(vals["size"])]
        else:
            code = "STRIDED_SLICE"
            operands = [x] + [net.ints(vals[k]) for k in ("begin", "end", "strides")]
        y = net.op(code, operands, shape, ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0})
                   if code == "STRIDED_SLICE" else None, quant="same")
        why = "The %s of node {y} must list one value per axis of its %d-dimensional input, not [%d]" % (
            which, r, count)
        made = dict(op=code.lower(), operand=which, count=count)
    elif how == "RESHAPE":
        count = int(np.prod(shape))
        fault = str(pick(e, ["two_unknown", "negative", "count"]))
        target = {"two_unknown": [-1, count, -1], "negative": [count, int(pick(e, [-2, -7]))],
                  "count": [count + int(e.integers(1, 4))] if e.integers(2) else [2, count]}[fault]
        y = net.op("RESHAPE", [x, net.ints(target)], [count], ("ReshapeOptions", {"NewShape": target}), quant="same")
        why = "Improper Reshape"
        code, made = "RESHAPE", dict(target=target, fault=fault)
    else:
        axis = past(r)
        y = net.op("MEAN", [x, net.ints([axis])], shape, ("ReducerOptions", {"KeepDims": True}), quant="same")
        why = "MEAN '{y}': axis %d is out of range for an input of %d dimensions" % (axis, r)
        code, made = "MEAN", dict(axis=axis)
    return y, code, re.escape(why).replace(re.escape("{y}"), re.escape(y)), made


def _dilated_strided(net, e):
    made = _dilated_hostile(net, e, "STRIDE")
    if not made:
        return None
    ops = list(net.ops)
    k, (code, ins, outs, (table, fields)) = next((k, op) for k, op in enumerate(ops) if op[0] in (
        "CONV_2D", "DEPTHWISE_CONV_2D"))
    strides = pick(e, [(2, 1), (1, 2), (2, 2), (3, 1)])
    ops[k] = (code, ins, outs, (table, dict(fields, StrideH=strides[0], StrideW=strides[1])))
    net.hostile["operators"] = ops
    net.refusal = r"^ValueError: the convolution '%s' reads a space-to-batch result with a stride other than 1, " \
        r"which is not supported%s" % (re.escape(outs[0]), _importing(outs[0], code))
    return dict(strides=strides, depthwise=code == "DEPTHWISE_CONV_2D")


def _constant_fault(net, e, n, how):
    """The constant n written as no file may hold it (quantisation_forms)."""
    count = int(np.prod(net.shape(n)))
    if how == "BUFFER":   # (the buffers: the empty one, then one per tensor with data but this one)
        held = 1 + sum(t["data"] is not None for t in net.tensors.values()) - 1
        b = held + int(pick(e, [0, 0, 3, 2 ** 31]))
        net.hostile[n] = dict(data=None, buffer=b)
        why = r"tensor '%s' refers to buffer %d, but the model has %d" % (re.escape(n), b, held)
    elif how == "BYTES":
        width = 1 if _stored_type(net, n) in ("INT8", "UINT8") else 2 if _stored_type(net, n) in ("INT16", "FLOAT16") \
            else 8 if _stored_type(net, n) in ("INT64", "FLOAT64") else 4
        if width == 1:
            return _constant_fault(net, e, n, "SCALAR" if count != 1 else "STRING")
        nbytes = max(count, 1) * width + int(e.integers(1, width))
        net.hostile[n] = dict(data=bytes(nbytes))
        why = r"constant tensor '%s' holds %d bytes, not a multiple of its element size %d" % (
            re.escape(n), nbytes, width)
    elif how == "SCALAR":
        net.hostile[n] = dict(shape=[])
        why = r"constant tensor '%s' is a scalar \(an empty shape\), but its buffer holds %d elements" % (
            re.escape(n), count)
    elif how == "SHAPE":
        shape = list(net.shape(n))
        fault = str(pick(e, ["count", "count", "negative", "two_unknown"]))
        if fault == "count" or not shape:
            declared = shape + [2] if e.integers(2) or not shape else shape[:-1] + [shape[-1] + 1]
        elif fault == "negative":
            declared = list(shape)
            declared[int(e.integers(len(shape)))] = int(pick(e, [-2, -5]))
        else:
            declared = [-1, -1] + shape[1:]
        net.hostile[n] = dict(shape=declared)
        why = r"cannot reshape array of size %d into shape %s\nconstant tensor '%s'" % (
            count, re.escape(_shape_text(declared)), re.escape(n))
    elif how == "EXTERNAL":
        net.hostile[n] = dict(external=(int(pick(e, [2, 64, 2 ** 40])), int(pick(e, [1, 4 * max(count, 1)]))))
        why = r"tensor '%s' keeps its data outside the model's buffers, which is not supported" % re.escape(n)
    else:
        net.hostile[n] = dict(type="STRING", data=bytes(4 * max(count, 1)), quant=None)
        why = r"constant tensor '%s' has type STRING, whose values cannot be imported" % re.escape(n)
    net.refusal = r"^ValueError: %s$" % why


def _stored_type(net, n):
    """The type a constant of the net is written in (build) in the converter's file."""
    t = net.tensors[n]
    if t["role"] == "int" or t.get("type") == "INT32":
        return "INT32"
    if t["role"] == "weight" and t.get("float16"):
        return "FLOAT16"
    if t["role"] == "raw" or t.get("qparams") is not None or t.get("type") == "FLOAT16":
        return t["type"]
    if net.quantised_file() and (net.quantised(n) or t["role"] in ("weight", "bias")):
        if t["role"] == "bias":
            return "INT64" if net.qtype == "int16" else "INT32"
        return "UINT8" if net.qtype == "uint8" else "INT8" if t["role"] == "weight" else QTYPES[net.qtype][1]
    return "FLOAT32"


# Where activation_beyond puts the zero point of the product: within its type (at its low end, or
# high up) or beyond its low end (its codes then hold values above a bound away from 0). (Not at its
# high end or beyond: the activation of values of one sign would collapse to one code.)
BEYOND_ZEROS = ["min", "within", "high", "below", "below", "below"]


def activation_beyond(e, net, x):
    """(Drawn apart, from e, on the latest tensor x of an 8-bit model read by numpy) a CONV_2D or
    DEPTHWISE_CONV_2D of x (of rank 4; half the time of a PAD or PADV2 of x, of height and width
    or of the channels too, filling with x's zero point, left out or given, or with another value)
    or a FULLY_CONNECTED, then a separate RELU or RELU6 that alone reads it, quantised coarser than
    the product (two times in three) or as calibrated; the product's zero point anywhere in its type
    (BEYOND_ZEROS) or below it, where its codes hold values above a bound away from 0 and cut the
    others before the activation reads them. Returns (out, form)."""
    info = np.iinfo(QTYPES[net.qtype][0])
    where = str(pick(e, BEYOND_ZEROS))
    at = {"min": ("min", 0), "within": ("at", int(e.integers(info.min, int(info.max) - 7))),
          "high": ("high", float(e.uniform(0.4, 0.9))), "below": ("below", float(e.uniform(0.1, 0.4)))}[where]
    form = dict(kind="activation_beyond", where=where, at=round(at[1], 2))
    made = None
    if _rank4(net, x):
        src = x
        if e.integers(2):
            src, form["pad"] = _pad_for(e, net, x)
        made = conv(e, net, src, act=0)
    if made is None:
        y, _ = _flat_fc(e, net, x, int(e.integers(4, 13)))
        form["layer"] = "fully_connected"
    else:
        y, made = made
        form["layer"] = made["kind"]
    net.tensors[y]["zero_at"] = at
    code = str(pick(e, ["RELU", "RELU6"]))
    coarser = bool(e.integers(3))
    net.use_numpy("Arm NN reads no operator of constants alone")
    return net.op(code, [y], net.shape(y), widen=3.0 if coarser else 1.0), dict(
        form, then=code.lower(), step="coarser" if coarser else "calibrated")


def _pad_for(e, net, x):
    """A PAD or PADV2 of x of height and width (now and then of the channels too), filling with x's
    zero point (a PAD, or a PADV2 of the value 0) or, in a PADV2, with another value."""
    shape = net.shape(x)
    amounts = [[0, 0], [int(e.integers(0, 3)), int(e.integers(0, 3))], [int(e.integers(0, 3)), int(e.integers(0, 3))],
               [0, 0] if e.integers(4) else [0, 1]]
    out = [d + a + b for d, (a, b) in zip(shape, amounts)]
    fill = str(pick(e, ["left_out", "zero", "other"]))
    if fill == "left_out":
        y = net.op("PAD", [x, net.ints(amounts)], out, quant="same")
    else:
        value = 0.0 if fill == "zero" else float(np.round(e.uniform(-2, 2), 2))
        c = net.add([1], np.asarray([value]), "const", quant_of=x)
        y = net.op("PADV2", [x, net.ints(amounts), c], out, quant="same")
    return y, dict(amounts=amounts, fill=fill)


# The constants QUANTIZE reads in quantize_constant, and the types it writes.
QUANTIZE_FROM = ["FLOAT32", "FLOAT32", "FLOAT32", "FLOAT16", "INT8", "UINT8", "INT16"]
QUANTIZE_TO = ["INT8", "INT8", "UINT8", "INT16"]


def quantize_constant(e, net, x):
    """(Drawn apart, from e, on the latest tensor x of a model read by numpy) a QUANTIZE of a
    constant of any rank up to x's: of real values (float32 or float16, carrying quantisation
    parameters of their own or not, per tensor or per entry of an axis: TFLite reads none of them)
    or of codes (int8, uint8, int16: a requantisation), to int8, uint8 or int16 codes of one scale or
    of one per entry of any axis, their range cutting the values or holding them; read back by a
    DEQUANTIZE and added to x. Returns (out, form), out an output of its own."""
    shape = net.shape(x)
    r = len(shape)
    cshape = [d if e.integers(4) else 1 for d in shape[r - int(e.integers(1, r + 1)):]]
    source, target = str(pick(e, QUANTIZE_FROM)), str(pick(e, QUANTIZE_TO))
    real = e.standard_normal(cshape) * float(pick(e, [0.5, 1.0, 3.0, 20.0]))

    def params(kind, spread):
        info = np.iinfo(FOLD_TYPES[kind][0])
        per_axis = e.integers(3) == 0
        n = cshape[int(e.integers(len(cshape)))] if per_axis else 1
        axis = [a for a, d in enumerate(cshape) if d == n][0] if per_axis else 0
        span = float(info.max) - float(info.min)
        scales = [float(spread / span * 2 ** e.uniform(-1.5, 1.5)) for _ in range(n)]
        middle = int(round((info.min + info.max) / 2))
        zeros = [int(e.integers(info.min, int(info.max) + 1)) if e.integers(2) else middle for _ in range(n)]
        return scales, zeros, axis

    spread = float(np.max(np.abs(real))) * 2 + 1e-3
    if FOLD_TYPES[source][1]:
        qparams = params(source, spread)
        scale, zero, axis = _per(qparams)
        c = net.add(cshape, quantise(real, scale, zero, FOLD_TYPES[source][0], axis), "raw", type=source,
                    qparams=qparams)
    else:
        carried = params("INT8", spread) if e.integers(2) else None
        c = net.add(cshape, real.astype(FOLD_TYPES[source][0]), "raw", type=source, qparams=carried)
    out_q = params(target, spread)
    q = net.op("QUANTIZE", [c], cshape, type=target, qparams=out_q)
    y = net.op("DEQUANTIZE", [q], cshape, type="FLOAT32")
    if net.qtype:
        y = net.op("QUANTIZE", [y], cshape, quant="own")
    form = dict(kind="quantize_constant", source=source.lower(), target=target.lower(), shape=cshape,
                carried=net.tensors[c].get("qparams") is not None, scales=len(out_q[0]), axis=out_q[2])
    net.use_numpy("Arm NN reads no operator of constants alone")
    return net.op("ADD", [x, y], shape, ("AddOptions", {"FusedActivationFunction": 0})), form


def _per(qparams):
    """(scale, zero point) of qparams as quantise takes them: numbers, or arrays along the axis."""
    scales, zeros, axis = qparams
    if len(scales) == 1:
        return scales[0], zeros[0], None
    return np.asarray(scales), np.asarray(zeros), axis


# ---- codes as each operator's schema allows them (operand_space): one strategy per operator ----
#
# Drawn apart (a generator of its own, after every other output's draw), on the latest tensor or
# on a graph input of its own: what the model's own draws give an operator only by the quantisation
# of what it reads. Each strategy draws what its operator's schema lets each operand carry (its own
# scale and zero point on a move's output, codes per channel along any axis, rank 0, int16) and the
# conditions of the folds that read it met at their edges (all entries but one, a constant another
# operator reads too, an operand that broadcasts). Checked by value: tflite_ref re-quantises every
# operator's result to the quantisation its tensor declares.

def _own_codes(e, net):
    """A quantisation of a move's result of its own: narrower or wider than what it reads (another
    scale; the zero point follows the range)."""
    return dict(quant="own", **({"narrow": float(e.uniform(0.4, 0.9))} if e.integers(2) else
                                {"widen": float(e.uniform(1.2, 2.0))}))


def _edge(e, count):
    """Which entry alone breaks a condition over `count` entries: first, middle or last."""
    return int(pick(e, [0, count // 2, count - 1]))


def _space_pad(e, net, x):
    """PAD or PADV2 of height and width whose result has codes of its own, read by a convolution, a
    depthwise convolution or a pool (the pad folds into its padding only where the codes agree), by a
    second pad (the pads merge only where the codes agree; either may hold its own), or by nothing."""
    if not _rank4(net, x):
        return None
    mark = _mark(net)
    code = str(pick(e, ["PAD", "PAD", "PADV2"]))
    amounts = [[0, 0], [int(e.integers(0, 3)), int(e.integers(1, 3))], [int(e.integers(1, 3)), int(e.integers(0, 3))],
               [0, 0]]
    out = [d + a + b for d, (a, b) in zip(net.shape(x), amounts)]
    reader = str(pick(e, ["CONV_2D", "DEPTHWISE_CONV_2D", "AVERAGE_POOL_2D", "MAX_POOL_2D", "PAD", "PAD", "none"]))
    # which pad holds codes of its own where a second pad reads the first: the first, the second or both
    own_at = str(pick(e, ["first", "second", "both", "both"])) if reader == "PAD" else "first"
    net.use_numpy("Arm NN pads quantised tensors with code 0")
    first = _own_codes(e, net) if own_at in ("first", "both") else dict(quant="same")
    if code == "PADV2":
        net.use_numpy("Arm NN reads no PADV2")
        k = net.add([1], np.asarray([0.0]), "const", quant_of=x)
        p = net.op(code, [x, net.ints(amounts), k], out, **first)
        net.tensors[k]["quant_of"] = p   # (a zero of the pad's own codes)
    else:
        p = net.op(code, [x, net.ints(amounts)], out, **first)
    form = dict(kind="operand_space", op=code.lower(), reader=reader.lower(), own=own_at, amounts=amounts,
                mode=net.mode)
    if reader == "none":
        return p, form
    if reader == "PAD":
        second = _second_pads(e)
        return net.op("PAD", [p, net.ints(second)], _padded(out, second),
                      **(_own_codes(e, net) if own_at in ("second", "both") else dict(quant="same"))), form
    return _read_by(e, net, p, reader, mark, form)


def _second_pads(e):
    """The pads of a second PAD after a first: one entry before and up to one after the rows, up to
    one before and one after the columns."""
    return [[0, 0], [1, int(e.integers(0, 2))], [int(e.integers(0, 2)), 1], [0, 0]]


def _padded(shape, pads):
    return [d + a + b for d, (a, b) in zip(shape, pads)]


def _read_by(e, net, p, reader, mark, form):
    """p read by a pool or convolution (of `reader`, "…POOL_2D" or "CONV_2D") drawn to fit it:
    (its result, form with the reader's own form under "then"), or None (the model undone to
    `mark`) where none fits."""
    net.want = reader
    extra, net.extra = net.extra, e
    try:
        made = pool(e, net, p) if reader.endswith("POOL_2D") else conv(e, net, p, act=0)
    finally:
        net.extra, net.want = extra, None
    if made is None:
        _undo(net, mark)
        return None
    return made[0], dict(form, then=made[1])


def _moved_input(e, net, rank):
    """A graph input of its own of `rank`, its codes quantised per channel along an axis drawn (its
    scales spread, or all alike but one), and that axis."""
    shape = [int(e.integers(1, 3))] + [int(e.integers(2, 4)) for _ in range(rank - 1)]
    x = _own_input(net, shape)
    axis = int(pick(e, [a for a, d in enumerate(shape) if d > 1]))
    t = net.tensors[x]
    t.update(per_axis=axis, quant="own")
    if e.integers(2):
        t["edge"] = _edge(e, shape[axis])
    net.use_numpy("Arm NN reads no codes quantised per channel")
    return x, axis


def _channel_move(e, net, code):
    """PACK, UNPACK, a shrinking STRIDED_SLICE, a RESHAPE of unit axes or a TRANSPOSE of codes
    quantised per channel: the result keeps the scales on the axis its entries moved to (a PACK now
    and then re-quantising them to scales of its own along that axis)."""
    if net.mode == "float_io":   # (a graph input of its own is read through a QUANTIZE: one scale)
        return None
    if any(code == "BATCH_TO_SPACE_ND" for code, _, _, _ in net.ops):
        # (an input that reaches no end of a dilated convolution would leave uncut the input side of
        # every cut that starts inside it: dilated_unrecorded's cuts stay as they were)
        return None
    rank = int(e.integers(2, 5))
    x, a = _moved_input(e, net, rank)
    shape = net.shape(x)
    form = dict(kind="operand_space", op=code.lower(), rank=rank, axis=a, edge=net.tensors[x].get("edge"))
    if code == "PACK":
        at = int(e.integers(0, rank + 1))
        moved = a + (a >= at)
        out = list(shape)
        out.insert(at, 2)
        own = dict(_own_codes(e, net), per_axis=moved) if e.integers(3) == 0 else dict(quant="same", axis_to=moved)
        parts = [x, x] if e.integers(2) else [x, net.op("RESHAPE", [x, net.ints(shape)], shape, quant="same")]
        y = net.op("PACK", parts, out, ("PackOptions", {"ValuesCount": 2, "Axis": at}), **own)
        return y, dict(form, at=at, moved=moved, own=own["quant"] == "own")
    if code in ("UNPACK", "STRIDED_SLICE"):
        at = int(pick(e, [k for k in range(rank) if k != a]))
        moved = a - (a > at)
        out = shape[:at] + shape[at + 1:]
        if code == "UNPACK":
            outs = [net.add(out, quant="same", axis_to=moved) for _ in range(shape[at])]
            net.ops.append(("UNPACK", [x], outs, ("UnpackOptions", {"Num": shape[at], "Axis": at})))
            return outs[int(e.integers(len(outs)))], dict(form, at=at, moved=moved)
        k = int(e.integers(shape[at]))
        begin, end = [0] * rank, list(shape)
        begin[at], end[at] = k, k + 1
        y = net.op("STRIDED_SLICE", [x, net.ints(begin), net.ints(end), net.ints([1] * rank)], out,
                   ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 1 << at}),
                   quant="same", axis_to=moved)
        return y, dict(form, at=at, moved=moved, index=k)
    if code == "RESHAPE":
        units = [k for k, d in enumerate(shape) if d == 1 and k != a]
        if units and e.integers(2):   # (a unit axis dropped)
            at = int(pick(e, units))
            out, moved = shape[:at] + shape[at + 1:], a - (a > at)
        else:   # (a unit axis put in)
            at = int(e.integers(0, rank + 1))
            out, moved = shape[:at] + [1] + shape[at:], a + (a >= at)
        y = net.op("RESHAPE", [x, net.ints(out)], out, ("ReshapeOptions", {"NewShape": out}), quant="same",
                   axis_to=moved)
        return y, dict(form, at=at, moved=moved)
    perm = [int(v) for v in e.permutation(rank)]
    y = net.op("TRANSPOSE", [x, net.ints(perm)], [shape[p] for p in perm], quant="same", axis_to=perm.index(a))
    return y, dict(form, perm=perm, moved=perm.index(a))


def _rank0(e, net, x):
    """Codes of rank 0: one entry of x sliced out and reshaped to a scalar (its codes, or its own),
    then a LOGISTIC or TANH of it, or a RESHAPE to another scalar or to [1] at codes of its own."""
    shape = net.shape(x)
    if not shape or 0 in shape:
        return None
    one = net.op("SLICE", [x, net.ints([0] * len(shape)), net.ints([1] * len(shape))], [1] * len(shape),
                 quant="same")
    # (a shape of no entries is given by the options alone: a constant of no elements holds no buffer)
    s = net.op("RESHAPE", [one], [], ("ReshapeOptions", {"NewShape": []}),
               **(_own_codes(e, net) if e.integers(2) else dict(quant="same")))
    then = str(pick(e, ["LOGISTIC", "LOGISTIC", "TANH", "RESHAPE"]))
    if then == "RESHAPE":
        target = [] if e.integers(2) else [1]
        y = net.op("RESHAPE", [s] + ([net.ints(target)] if target else []), target,
                   ("ReshapeOptions", {"NewShape": target}), **_own_codes(e, net))
    else:
        y = net.op(then, [s], [], quant="fixed")
    net.use_numpy("Arm NN reads no tensor of rank 0")
    return y, dict(kind="operand_space", op="rank0", then=then.lower())


def _prelu_edge(e, net, x):
    """A PRELU whose slopes are all 0 but one (first, middle or last), or all 0: a relu only then."""
    shape = net.shape(x)
    c = shape[-1]
    slopes = np.zeros([c])
    at = _edge(e, c) if e.integers(4) else None
    if at is not None:
        slopes[at] = float(np.round(e.uniform(0.1, 0.9), 2))
    s = net.add([c], slopes, "const")
    net.use_numpy("Arm NN reads no PRELU")
    return net.op("PRELU", [x, s], shape), dict(kind="operand_space", op="prelu", edge=at, channels=c)


def _shared_constant(e, net, x):
    """(Float) a fold's constant that another operator reads too: a convolution's filter and bias
    read by a second convolution while a per-channel multiply and add fold into the first; or the
    bias of a FULLY_CONNECTED, which an ADD of a constant folds into, read by another of x's."""
    if net.qtype is not None or net.mode != "float":
        return None
    if _rank4(net, x) and e.integers(2):
        c = net.shape(x)[3]
        out = int(e.integers(2, 5))
        w = _weight(e, net, [out, 1, 1, c], 0)
        b = net.add([out], e.standard_normal(out), "raw", type="FLOAT32")
        opts = ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1,
                                      FusedActivationFunction=0))
        shape = net.shape(x)[:3] + [out]
        y = net.op("CONV_2D", [x, w, b], shape, opts)
        net.keep.append(net.op("CONV_2D", [x, w, b], shape, opts))
        y = net.op("MUL", [y, _const(e, net, (out,))], shape, ("MulOptions", {"FusedActivationFunction": 0}))
        y = net.op("ADD", [y, _const(e, net, (out,))], shape, ("AddOptions", {"FusedActivationFunction": 0}))
        return y, dict(kind="operand_space", op="conv_shared", channels=out)
    rows = net.shape(x)[0]
    k = int(np.prod(net.shape(x)[1:]))
    n = int(e.integers(2, 6))
    b = net.add([n], e.standard_normal(n), "raw", type="FLOAT32")
    opts = ("FullyConnectedOptions", {"FusedActivationFunction": 0, "KeepNumDims": False})
    y = net.op("FULLY_CONNECTED", [x, _weight(e, net, [n, k], 0, 0.3), b], [rows, n], opts)
    net.keep.append(net.op("FULLY_CONNECTED", [x, _weight(e, net, [n, k], 0, 0.3), b], [rows, n], opts))
    # (the added constant a row of n, or one value that broadcasts)
    add = _const(e, net, (n,) if e.integers(2) else (1,))
    y = net.op("ADD", [y, add], [rows, n], ("AddOptions", {"FusedActivationFunction": 0}))
    net.use_numpy("a fold's constant read by another operator")
    return y, dict(kind="operand_space", op="fc_shared_bias", units=n, broadcast=net.shape(add) == [1])


# ---- operands drawn in relation to each other: the same scale with another zero point, a scale
# ---- doubled or halved, fills at the codes of real 0 and 6 and at the type's ends ----

CODE_KINDS = {"INT8": np.int8, "UINT8": np.uint8, "INT16": np.int16}
# Moves of a constant of codes (space_constant_move)
CONSTANT_MOVES = ["RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT", "SPLIT_V",
                  "UNPACK", "PACK"]


def _related(e, q, kind):
    """A quantisation drawn in relation to q = (scales, zero points, axis) of codes of `kind`: the
    same scales with the zero points moved, the scales doubled or halved, (of several entries) all
    alike but one entry, or q itself. Returns (quantisation, how)."""
    info = np.iinfo(CODE_KINDS[kind])
    scales, zeros, axis = [float(v) for v in q[0]], [int(v) for v in q[1]], q[2]
    how = str(pick(e, ["zero", "zero", "double", "half", "same"] + (["one entry"] if len(scales) > 1 else [])))
    if how == "zero":
        step = int(pick(e, [1, -1, 3, -17, 40]))
        zeros = [int(np.clip(z + step, info.min, info.max)) for z in zeros]
        if zeros == [int(v) for v in q[1]]:   # (at the type's end: the other way)
            zeros = [int(np.clip(z - step, info.min, info.max)) for z in zeros]
    elif how in ("double", "half"):
        scales = [s * (2.0 if how == "double" else 0.5) for s in scales]
    elif how == "one entry":
        k = _edge(e, len(scales))
        scales[k] *= 2.0
    return (scales, zeros, axis), how


def _code_of(e, q, kind):
    """A code of `kind` under q: that of real 0 or real 6, one at the type's ends, or any. Returns
    (code, which)."""
    info = np.iinfo(CODE_KINDS[kind])
    which = str(pick(e, ["real 0", "real 6", "real 6", "lowest", "highest", "any"]))
    s, z = float(q[0][0]), int(q[1][0])
    code = {"real 0": z, "real 6": int(np.round(6.0 / s)) + z, "lowest": int(info.min), "highest": int(info.max),
            "any": int(e.integers(int(info.min), int(info.max) + 1))}[which]
    return int(np.clip(code, info.min, info.max)), which


def _space_fill(e, net, x):
    """FILL of codes of a quantisation of their own, its value the code of real 0 or 6, or one at
    the type's ends, its result of the value's quantisation or one drawn in relation to it (re-read
    there), added to x: straight where the model's codes are of its type, else dequantised first."""
    shape = net.shape(x)
    kind = QTYPES[net.qtype][1] if net.qtype and e.integers(3) else str(pick(e, list(CODE_KINDS)))
    vq = _code_params(e, [1], kind)
    code, which = _code_of(e, vq, kind)
    vshape = [] if e.integers(2) else [1]
    v = net.add(vshape, np.full(vshape, code, CODE_KINDS[kind]), "raw", type=kind, qparams=vq)
    oq, how = _related(e, vq, kind)
    f = net.op("FILL", [net.ints(shape), v], shape, type=kind, qparams=oq)
    form = dict(kind="operand_space", op="fill", type=kind.lower(), value=which, result=how)
    net.use_numpy("Arm NN reads no FILL")
    if net.qtype and QTYPES[net.qtype][1] == kind and e.integers(2):
        form["read"] = "codes"
        return net.op("ADD", [x, f], shape, ("AddOptions", {"FusedActivationFunction": 0})), form
    y = net.op("DEQUANTIZE", [f], shape, type="FLOAT32")
    if net.qtype:
        y = net.op("QUANTIZE", [y], shape, quant="own")
    return net.op("ADD", [x, y], shape, ("AddOptions", {"FusedActivationFunction": 0})), form


def _moved_constant(e, net, whole, form):
    """A constant of codes moved by an operator of CONSTANT_MOVES to `whole`, its result declaring a
    quantisation of its own (drawn in relation to the constant's: re-read there), dequantised."""
    kind, code = str(pick(e, list(CODE_KINDS))), str(pick(e, CONSTANT_MOVES))
    r = len(whole)
    a = int(e.integers(r))
    src, after = list(whole), list(whole)
    options, extra, outs = None, [], 1
    if code == "RESHAPE":
        src = [int(np.prod(whole))] if e.integers(2) else whole[::-1]
        options = ("ReshapeOptions", {"NewShape": list(whole)})
        extra = [net.ints(whole)]
    elif code == "SQUEEZE":
        src = whole[:a] + [1] + whole[a:]
        options = ("SqueezeOptions", {"SqueezeDims": [a]})
    elif code == "EXPAND_DIMS":
        at = int(e.integers(r + 1))
        after = whole[:at] + [1] + whole[at:]
        extra = [net.ints([at])]
    elif code == "TRANSPOSE":
        perm = [int(v) for v in e.permutation(r)]
        src = [0] * r
        for i, p in enumerate(perm):
            src[p] = whole[i]
        extra = [net.ints(perm)]
    elif code in ("SLICE", "STRIDED_SLICE"):
        more = int(e.integers(1, 4))
        src[a] += more
        begin = [0] * r
        begin[a] = int(e.integers(0, more + 1))
        if code == "SLICE":
            extra = [net.ints(begin), net.ints(whole)]
        else:
            extra = [net.ints(begin), net.ints([b + d for b, d in zip(begin, whole)]), net.ints([1] * r)]
            options = ("StridedSliceOptions", {"BeginMask": 0, "EndMask": 0, "ShrinkAxisMask": 0})
    elif code == "SPLIT":
        outs = int(e.integers(2, 4))
        src[a] *= outs
        options = ("SplitOptions", {"NumSplits": outs})
    elif code == "SPLIT_V":
        other = int(e.integers(1, 4))
        sizes = [whole[a], other] if e.integers(2) else [other, whole[a]]
        src[a] = sum(sizes)
        outs = 2
        options = ("SplitVOptions", {"NumSplits": 2})
        extra = [net.ints(sizes), net.ints([a])]
    elif code == "UNPACK":
        outs = int(e.integers(1, 4))
        src = whole[:a] + [outs] + whole[a:]
        options = ("UnpackOptions", {"Num": outs, "Axis": a})
    cq = _code_params(e, src, kind)
    rq, how = _related(e, cq, kind)
    info = np.iinfo(CODE_KINDS[kind])

    def constant(shape):
        return net.add(shape, e.integers(int(info.min), int(info.max) + 1, shape).astype(CODE_KINDS[kind]), "raw",
                       type=kind, qparams=cq)
    if code == "PACK":
        n = int(e.integers(1, 4))
        at = int(e.integers(r + 1))
        after = whole[:at] + [n] + whole[at:]
        y = net.op("PACK", [constant(whole) for _ in range(n)], after, ("PackOptions", {"ValuesCount": n, "Axis": at}),
                   type=kind, qparams=rq)
    elif outs > 1 or code == "UNPACK":
        c = constant(src)
        results = [net.add(whole if code != "SPLIT_V" or k == sizes.index(whole[a]) else
                           whole[:a] + [sizes[k]] + whole[a + 1:], type=kind, qparams=rq) for k in range(outs)]
        ins = [net.ints([a]), c] if code == "SPLIT" else [c] + extra
        net.ops.append((code, ins, results, options))
        y = results[sizes.index(whole[a]) if code == "SPLIT_V" else int(e.integers(outs))]
        after = net.shape(y)
    else:
        y = net.op(code, [constant(src)] + extra, after, options, type=kind, qparams=rq)
    y = net.op("DEQUANTIZE", [y], after, type="FLOAT32")
    if after != whole:
        y = net.op("RESHAPE", [y, net.ints(whole)], whole, ("ReshapeOptions", {"NewShape": list(whole)}),
                   type="FLOAT32")
    form.update(op="constant_move", move=code.lower(), type=kind.lower(), result=how)
    return y


def _space_constant_move(e, net, x):
    net.use_numpy("Arm NN reads no operator of constants alone")
    return _constant_rows(net, e, x, "operand_space", lambda net, whole, form: _moved_constant(e, net, whole, form))


def _space_shrunk_masks(e, net, x):
    """STRIDED_SLICE of x that shrinks an axis whose begin mask bit (or end mask bit) is set: the
    shrunk axis takes entry 0 where the begin bit is set, whatever its begin; the end bit is not
    read there. The other axes sliced whole or in part, by their masks or their bounds."""
    shape = net.shape(x)
    r = len(shape)
    if not r or 0 in shape:
        return None
    a = int(e.integers(r))
    begin, end, bmask, emask = [0] * r, list(shape), 0, 0
    for k in range(r):
        if k == a:
            begin[k] = int(pick(e, [shape[k] - 1, -1, 1, 0])) if shape[k] > 1 else 0
            end[k] = begin[k] + 1
            which = str(pick(e, ["begin", "begin", "end", "both"]))
            bmask |= (which in ("begin", "both")) << k
            emask |= (which in ("end", "both")) << k
            continue
        begin[k] = int(e.integers(0, shape[k]))
        end[k] = int(e.integers(begin[k] + 1, shape[k] + 1))
        bmask |= int(e.integers(2)) << k
        emask |= int(e.integers(2)) << k
    out = []
    for k in range(r):
        if k != a:
            b = 0 if bmask >> k & 1 else begin[k]
            out.append((shape[k] if emask >> k & 1 else end[k]) - b)
    y = net.op("STRIDED_SLICE", [x, net.ints(begin), net.ints(end), net.ints([1] * r)], out,
               ("StridedSliceOptions", {"BeginMask": bmask, "EndMask": emask, "ShrinkAxisMask": 1 << a}), quant="same")
    net.use_numpy("a STRIDED_SLICE of masks on a shrunk axis")
    return y, dict(kind="operand_space", op="strided_slice_masks", axis=a, begin=begin[a], begin_mask=bool(bmask >> a & 1),
                   end_mask=bool(emask >> a & 1))


def _cuts_kept(net):
    """Whether a row may add a graph input of its own: not beside a dilated convolution, where an input
    that reaches no end of it would leave uncut the input side of every cut that starts inside it
    (dilated_unrecorded's cuts stay as they were)."""
    return not any(code == "BATCH_TO_SPACE_ND" for code, _, _, _ in net.ops)


def _spread_input(e, net, rank, spread):
    """_moved_input's graph input of codes per channel, its zero points differing along the axis
    where `spread` is drawn (of codes whose type holds them)."""
    x, axis = _moved_input(e, net, rank)
    if spread and net.qtype != "int16":
        n = net.shape(x)[axis]
        steps = [int(v) for v in e.integers(-30, 31, n)]
        steps[_edge(e, n)] += 7
        if len(set(steps)) == 1:   # (never all alike)
            steps[0] += 1
        net.tensors[x]["zero_steps"] = steps
    return x, axis


def _space_pad_zero_points(e, net, x):
    """PAD or PADV2 of a graph input of codes per channel whose zero points differ along its axis
    (or not), padded along its other axes; its result keeps the input's quantisation (a
    PADV2's value quantised of its own): where the zero points differ, real 0 has another code in
    each channel, which the pad layer's one fill cannot give (refused naming the pad)."""
    if net.mode == "float_io" or not _cuts_kept(net):
        return None
    x, a = _spread_input(e, net, int(e.integers(2, 5)), bool(e.integers(4)))
    shape = net.shape(x)
    # (along the other axes alone: the scales of the result run along the axis, one per entry)
    amounts = [[0, 0] if k == a else [int(e.integers(0, 2)), int(e.integers(0, 2))] for k in range(len(shape))]
    if not any(sum(p) for p in amounts):
        amounts[(a + 1) % len(shape)][1] = 1
    code = str(pick(e, ["PAD", "PADV2"]))
    ins = [x, net.ints(amounts)]
    if code == "PADV2":   # (a pad value of its own quantisation: real 0)
        ins.append(net.add([1], np.zeros([1]), "const"))
    out = [d + p + q for d, (p, q) in zip(shape, amounts)]
    y = net.op(code, ins, out, quant="same")
    spread = net.tensors[x].get("zero_steps") is not None
    if spread:   # (the README: the pad layer fills with one code, and real 0 has another in each channel)
        net.refuse(r"^ValueError: %s '%s' pads codes quantised per channel \(scale \[[^]]*\] and zero point \[[^]]*\] "
                   r"along axis %d\) with the real value [-+0-9.e]+, whose code differs between channels" % (code, y, a),
                   at_import=True)
    return y, dict(kind="operand_space", op="pad_zero_points", pad=code.lower(), axis=a, spread=spread)


def _space_padv2_value(e, net, x):
    """PADV2 of x whose pad value is a constant quantised otherwise than x (its own range: real 1,
    0, 6 or any), its result of x's quantisation: the value re-read there."""
    shape = net.shape(x)
    if not shape:
        return None
    which = str(pick(e, ["one", "zero", "six", "any"]))
    value = {"one": 1.0, "zero": 0.0, "six": 6.0, "any": float(np.round(e.standard_normal() * 2, 2))}[which]
    amounts = [[int(e.integers(0, 2)), int(e.integers(0, 3))] for _ in shape]
    out = [d + p + q for d, (p, q) in zip(shape, amounts)]
    v = net.add([1], np.asarray([value]), "const")
    if value == 0.0:   # (a range of its own where it holds 0 alone)
        net.tensors[v]["data"] = np.asarray([0.0])
    y = net.op("PADV2", [x, net.ints(amounts), v], out, quant="same")
    net.use_numpy("Arm NN reads no PADV2")
    return y, dict(kind="operand_space", op="padv2_value", value=which)


def _space_mean_axis(e, net, x):
    """MEAN that keeps its dimensions, of a graph input of codes per channel, its result of codes
    per channel along the same axis (at scales of its own), over axes before that axis or after."""
    if net.mode == "float_io" or not _cuts_kept(net):
        return None
    x, a = _spread_input(e, net, int(e.integers(2, 5)), False)
    shape = net.shape(x)
    others = [k for k in range(len(shape)) if k != a]
    axes = sorted(int(v) for v in e.choice(others, size=int(e.integers(1, len(others) + 1)), replace=False))
    kept = apart(e, 0x3A)
    if len(others) >= 2 and kept.integers(2):
        # (drawn apart) an axis before the channels' reduced and another kept beside them: the mean without
        # its kept axes has two dimensions or more, its channels at another position than the result's
        first = [k for k in others if k < a] or others
        reduced = int(pick(kept, first))
        axes = [reduced] + [k for k in others if k != reduced and k != max(set(others) - {reduced}) and kept.integers(2)]
        axes = sorted(axes)
    out = [1 if k in axes else d for k, d in enumerate(shape)]
    y = net.op("MEAN", [x, net.ints(axes)], out, ("ReducerOptions", {"KeepDims": True}), quant="own", per_axis=a)
    return y, dict(kind="operand_space", op="mean_axis", axis=a, axes=axes)


def _space_conv_channels(e, net, x):
    """A convolution, depthwise convolution or transposed convolution without a bias, of a graph
    input of codes per channel (along its channels)."""
    if net.mode == "float_io" or not _cuts_kept(net):
        return None
    mark = _mark(net)
    x, a = _moved_input(e, net, 4)
    if a != 3:
        _undo(net, mark)
        x = _own_input(net, [int(e.integers(1, 3)), int(e.integers(2, 4)), int(e.integers(2, 4)), int(e.integers(2, 4))])
        net.tensors[x].update(per_axis=3, quant="own")
        net.use_numpy("Arm NN reads no codes quantised per channel")
    n, h, w, c = net.shape(x)
    code = str(pick(e, ["CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV"]))
    k = int(e.integers(1, 3))
    if code == "CONV_2D":
        out = int(e.integers(2, 5))
        y = net.op(code, [x, _weight(e, net, [out, k, k, c], 0), None], [n, h - k + 1, w - k + 1, out],
                   ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1, DilationWFactor=1,
                                          FusedActivationFunction=0)))
    elif code == "DEPTHWISE_CONV_2D":
        m = int(e.integers(1, 3))
        y = net.op(code, [x, _weight(e, net, [1, k, k, c * m], 3), None], [n, h - k + 1, w - k + 1, c * m],
                   ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DilationHFactor=1,
                                                   DilationWFactor=1, FusedActivationFunction=0, DepthMultiplier=m)))
    else:
        out = int(e.integers(2, 5))
        shape = [n, h + k - 1, w + k - 1, out]
        y = net.op(code, [net.ints(shape), _weight(e, net, [out, k, k, c], 0), x], shape,
                   ("TransposeConvOptions", dict(Padding=1, StrideH=1, StrideW=1, FusedActivationFunction=0)))
    return y, dict(kind="operand_space", op="conv_channels", conv=code.lower())


def _space_rank0(e, net, x):
    """PRELU or ADD of rank 0: a graph input of shape [] and a constant of shape [] (or, for ADD, a
    second graph input of shape [])."""
    if not _cuts_kept(net):
        return None
    s = _own_input(net, [])
    code = str(pick(e, ["PRELU", "ADD"]))
    if code == "ADD" and e.integers(2):
        other = _own_input(net, [])
    else:
        other = net.add([], np.asarray(float(np.round(e.uniform(0.1, 0.9) * (1 if code == "PRELU" else 3), 2))),
                        "const")
    y = net.op(code, [s, other], [], ("AddOptions", {"FusedActivationFunction": 0}) if code == "ADD" else None)
    net.use_numpy("Arm NN reads no tensor of rank 0")
    return y, dict(kind="operand_space", op="rank0_" + code.lower(), constant=net.tensors[other]["role"] == "const")


def _space_reshape_empty(e, net, x):
    """RESHAPE of a graph input of one element to a scalar through a shape operand of no entries
    ([0]), its options giving the same or none."""
    if not _cuts_kept(net):
        return None
    s = _own_input(net, [1] * int(e.integers(1, 4)))
    with_options = bool(e.integers(2))
    y = net.op("RESHAPE", [s, net.ints([])], [], ("ReshapeOptions", {"NewShape": []}) if with_options else None,
               quant="same")
    net.use_numpy("Arm NN reads no tensor of rank 0")
    return y, dict(kind="operand_space", op="reshape_empty_shape", options=with_options)


def _space_channel_chain(e, net, x):
    """An EXPAND_DIMS then an UNPACK (or a SQUEEZE) of codes per channel: each move keeps the scales on
    the axis their entries moved to."""
    if net.mode == "float_io" or not _cuts_kept(net):
        return None
    x, a = _moved_input(e, net, int(e.integers(2, 4)))
    shape = net.shape(x)
    at = int(e.integers(len(shape) + 1))
    moved = a + (a >= at)
    wide = shape[:at] + [1] + shape[at:]
    y = net.op("EXPAND_DIMS", [x, net.ints([at])], wide, quant="same", axis_to=moved)
    then = str(pick(e, ["UNPACK", "UNPACK", "SQUEEZE"]))
    u = int(pick(e, [k for k in range(len(wide)) if k != moved]))
    moved2 = moved - (moved > u)
    narrow = wide[:u] + wide[u + 1:]
    if then == "SQUEEZE":
        if wide[u] != 1:
            u = at
            moved2, narrow = moved - (moved > u), wide[:u] + wide[u + 1:]
        z = net.op("SQUEEZE", [y], narrow, ("SqueezeOptions", {"SqueezeDims": [u]}), quant="same", axis_to=moved2)
    else:
        outs = [net.add(narrow, quant="same", axis_to=moved2) for _ in range(wide[u])]
        net.ops.append(("UNPACK", [y], outs, ("UnpackOptions", {"Num": wide[u], "Axis": u})))
        z = outs[int(e.integers(len(outs)))]
    return z, dict(kind="operand_space", op="channel_chain", then=then.lower(), at=at, axis=a, unpacked=u)


# ---- a tensor's quantisation drawn from another's, and bounds at the codes of their own ----

def _relation(e, q, kind, extent, along=0):
    """A quantisation drawn from q = (scales, zero points, axis) of codes of `kind` over a tensor whose
    axis q.axis (of one scale: `along`) has `extent` entries: the zero points one code up or down, moved further, or at the
    type's end; the
    scales doubled or halved; (8-bit) the other 8-bit type's, 128 apart; per axis all alike but one
    entry, or one scale where q's are all alike but one; or q itself. Returns (quantisation, how,
    kind of the result)."""
    info = np.iinfo(CODE_KINDS[kind])
    scales, zeros, axis = [float(v) for v in q[0]], [int(v) for v in q[1]], int(q[2])
    hows = ["zero up", "zero down", "zero moved", "zero at end", "double", "half", "same", "all but one"]
    if kind != "INT16":
        hows.append("128 apart")
    if len(scales) > 1:
        hows.append("one scale")
    how = str(pick(e, hows))
    if how == "same" and apart(e, 0x17).integers(3) == 0:
        # (drawn apart) the scales one float32 unit in the last place up or down: another quantisation,
        # which a comparison within a tolerance would take for the same
        how = "one ulp"
        scales = [float(np.nextafter(np.float32(v), np.float32(np.inf if apart(e, 0x18).integers(2) else 0)))
                  for v in scales]
    if how in ("zero up", "zero down", "zero moved"):
        step = {"zero up": 1, "zero down": -1}.get(how) or int(pick(e, [3, -3, 17, -17, 40, -40]))
        if any(not info.min <= z + step <= info.max for z in zeros):   # (at the type's end: the other way)
            step = -step
        zeros = [z + step for z in zeros]
    elif how == "zero at end":
        zeros = [int(info.min) if e.integers(2) else int(info.max)] * len(zeros)
    elif how in ("double", "half"):
        scales = [s * (2.0 if how == "double" else 0.5) for s in scales]
    elif how == "128 apart":
        other = "UINT8" if kind == "INT8" else "INT8"
        return (scales, [z + (128 if other == "UINT8" else -128) for z in zeros], axis), how, other
    elif how == "all but one":
        if len(scales) == 1:
            scales, axis = [scales[0]] * extent, along
        scales = [scales[0]] * len(scales)
        zeros = [zeros[0]] * len(scales)
        scales[_edge(e, len(scales))] *= 2.0 if e.integers(2) else 0.5
    elif how == "one scale":
        scales, zeros = [scales[0]], [zeros[0]]
    return (scales, zeros, axis), how, kind


def _bounds_params(e, kind, lo, hi):
    """One scale and zero point of codes of `kind` whose codes of the real values lo and hi (lo < hi,
    lo <= 0 <= hi) lie at the type's ends, one code inside them or one past them: the end drawn
    ("low" or "high") exactly so, the other at or past its end. Returns (quantisation, where, by)."""
    info = np.iinfo(CODE_KINDS[kind])
    tmin, tmax = int(info.min), int(info.max)
    by = int(pick(e, [-1, 0, 0, 1]))   # (one inside, at, one past)
    where = "high" if hi > 0 and (lo == 0 or e.integers(2)) else "low"
    if lo == 0:   # (real 0 at the zero point: the low end at the type's least code or one above)
        z = tmin + int(pick(e, [0, 0, 1]))
        where = "high"
        # hi / s lands on tmax + by
        return ([float(hi) / (tmax + by - z)], [z], 0), where, by
    span = tmax - tmin
    k = int(e.integers(-(-(span + 1) // 2), span))   # codes from 0 to +-1: at least half the type
    if where == "high":
        z = tmax + by - k
    else:
        z = tmin - by + k
    return ([1.0 / k], [z], 0), where, by


def _spread_params(e, kind):
    """One scale and zero point of codes of `kind` whose range holds a model's values (about 2 to 8
    each side of 0) over most of the type's codes, the zero point near its middle."""
    info = np.iinfo(CODE_KINDS[kind])
    half = (float(info.max) - float(info.min)) / 2
    mid = (int(info.max) + int(info.min) + 1) // 2
    return [float(e.uniform(2, 8)) / half], [mid + int(np.round(e.uniform(-0.2, 0.2) * half))], 0


def _pad_read(e, net, x, form):
    """(Of x, in a quantised model) a zero PAD of height and width whose codes are quantised in
    relation to x's (the zero point moved by one code or further, the scale doubled or halved, or
    the same), read by a convolution or by a second such pad of the first's quantisation or x's:
    where the pad's codes are quantised otherwise, it re-quantises (and saturates), and a fold that
    takes it for x's loses that."""
    form.pop("type")
    form["entries"] = 0
    mark = _mark(net)
    what = str(pick(e, ["zero", "zero", "zero", "scale", "same"]))
    by = {"zero": int(pick(e, [1, -1, 17, -17, 40, -40])), "scale": float(pick(e, [2.0, 0.5])), "same": 0}[what]
    amounts = [[0, 0], [int(e.integers(0, 2)), int(e.integers(1, 3))], [int(e.integers(1, 3)), int(e.integers(0, 2))],
               [0, 0]]
    out = [d + a + b for d, (a, b) in zip(net.shape(x), amounts)]
    p = net.op("PAD", [x, net.ints(amounts)], out, quant="related", related_of=x,
               related=("zero" if what == "same" else what, by))
    reader = str(pick(e, ["CONV_2D", "CONV_2D", "PAD"]))
    form.update(pad=what, by=by, reader=reader.lower())
    net.use_numpy("Arm NN pads quantised tensors with code 0")
    if reader == "PAD":
        second = _second_pads(e)
        keep = str(pick(e, ["first's", "x's"]))
        form["second"] = keep
        return net.op("PAD", [p, net.ints(second)], _padded(out, second),
                      **(dict(quant="same") if keep == "first's" else dict(quant="of", quant_of=x))), form
    return _read_by(e, net, p, "CONV_2D", mark, form)


def _space_table_axis(e, net, x):
    """A graph input of codes per entry of axis 1 of [1, n, n, c] (scales all alike but one), re-quantised
    by a QUANTIZE (or moved by a PAD of the last axis) to the same table of scales and zero points along
    axis 2, or moved by a TRANSPOSE of axes 1 and 2 to a result that declares the table along axis 1 (its
    entries now along axis 2): another quantisation of each element, which a comparison of the tables
    alone takes for the same. The result is an output of its own."""
    if net.mode in ("float_io", "hybrid", "float16") or not net.qtype or net.qtype == "int16" or not _cuts_kept(net):
        return None
    n = int(e.integers(2, 5))
    shape = [1, n, n, int(e.integers(1, 4))]
    code = str(pick(e, ["QUANTIZE", "PAD", "TRANSPOSE"]))
    constant = bool(apart(e, 0x3C).integers(2))
    net.use_numpy("Arm NN reads no codes quantised per channel")
    if constant:
        # (a constant of codes of its own: its move is folded at import, where the file keeps its codes only
        # where the result holds the quantisation they carry)
        kind = QTYPES[net.qtype][1]
        info = np.iinfo(CODE_KINDS[kind])
        scales = [0.02] * n
        scales[_edge(e, n)] = 0.04
        q = (scales, [int(e.integers(-5, 6)) + (128 if kind == "UINT8" else 0)] * n)
        x = net.add(shape, e.integers(int(info.min), int(info.max) + 1, shape).astype(CODE_KINDS[kind]), "raw",
                    type=kind, qparams=q + (1,))
        made = dict(type=kind, qparams=q + (1 if code == "TRANSPOSE" else 2,))
    else:
        x = _own_input(net, shape)
        net.tensors[x].update(per_axis=1, quant="own", edge=_edge(e, n))
        made = dict(quant="same", axis_to=1 if code == "TRANSPOSE" else 2)
    if code == "QUANTIZE":
        y = net.op("QUANTIZE", [x], shape, **made)
    elif code == "TRANSPOSE":   # (the entries move to axis 2; the result declares the table along axis 1)
        y = net.op("TRANSPOSE", [x, net.ints([0, 2, 1, 3])], [shape[0], shape[2], shape[1], shape[3]], **made)
    else:
        amounts = [[0, 0], [0, 0], [0, 0], [int(e.integers(0, 2)), 1]]
        y = net.op("PAD", [x, net.ints(amounts)], shape[:3] + [shape[3] + sum(amounts[3])], **made)
    if constant:   # (read as real values, which a RESHAPE moves: an output computed from constants)
        y = net.op("DEQUANTIZE", [y], net.shape(y), type="FLOAT32")
        y = net.op("RESHAPE", [y, net.ints(net.shape(y))], net.shape(y), ("ReshapeOptions", {"NewShape": net.shape(y)}),
                   type="FLOAT32")
    return y, dict(kind="operand_space", op="table_axis", move=code.lower(), extent=n, constant=constant)


def _space_relations(e, net, x):
    """Codes of x (re-quantised to a type and quantisation of their own: one scale, or one per entry of
    an axis, all alike but one now and then) read by an operator whose result declares a quantisation
    drawn from theirs (_relation): a RESHAPE, TRANSPOSE, PAD, a RESHAPE read by a second RESHAPE, a
    MAX_POOL_2D, or a QUANTIZE (to the other 8-bit type 128 apart among them); or a RELU or RELU6
    (separate, or fused into an ADD of a constant of real 0, as a RELU_N1_TO_1 too) whose result puts
    the codes of its bounds at its type's ends, one code inside or one past; or a PADV2 whose value is
    the code of real 0 or 6 of a quantisation of its own drawn from theirs (real 6 at the type's end,
    one inside or past). The result is an output of its own."""
    shape = net.shape(x)
    if not shape or int(np.prod(shape)) < 12:   # (few codes hide a shift of one: a graph input of its own)
        if not _cuts_kept(net):
            return None
        x = _own_input(net, [1] + [int(e.integers(2, 5)) for _ in range(3)])
        shape = net.shape(x)
    r = len(shape)
    kind = QTYPES[net.qtype][1] if net.qtype and e.integers(2) else str(pick(e, list(CODE_KINDS)))
    q0 = _spread_params(e, kind)
    axis = int(e.integers(r))
    if shape[axis] > 1 and e.integers(3) == 0:   # (per entry of an axis: all alike, or all alike but one)
        n = shape[axis]
        scales = [q0[0][0]] * n
        if e.integers(3):
            scales[_edge(e, n)] *= float(pick(e, [2.0, 0.5, 1.001]))
        q0 = (scales, [q0[1][0]] * n, axis)
    elif r == 1:
        axis = 0
    form = dict(kind="operand_space", op="relation", type=kind.lower(), entries=len(q0[0]))
    net.use_numpy("codes of a quantisation drawn from another's")
    how = str(pick(e, ["move", "move", "bounds", "fused", "padv2"] +
                   (["pad read"] * 3 if net.qtype and _rank4(net, x) else [])))
    form["form"] = how
    if how == "pad read":
        return _pad_read(e, net, x, form)
    if how in ("move", "padv2"):
        t = net.op("QUANTIZE", [x], shape, type=kind, qparams=q0)
        oq, rel, okind = _relation(e, q0, kind, shape[axis], axis)
        form["result"] = rel
        if how == "padv2":
            okind, oq = kind, (oq if rel != "128 apart" else q0)
            vq, rel_v, _ = _relation(e, ([q0[0][0]], [q0[1][0]], 0), kind, 1)
            vq = (vq[0][:1], vq[1][:1], 0)
            which = str(pick(e, ["real 0", "real 6", "real 6 at end"]))
            if len(oq[0]) > 1:   # (one value for every channel: real 0, the one code of equal zero points)
                which = "real 0"
            info = np.iinfo(CODE_KINDS[kind])
            if which == "real 6 at end":   # (its scale puts real 6 at the type's top, one code inside or past)
                vq, _, by = _bounds_params(e, kind, 0.0, 6.0)
                which += " %+d" % by
            s, z = vq[0][0], vq[1][0]
            code = int(np.clip(z if which == "real 0" else int(np.round(6.0 / s)) + z, info.min, info.max))
            v = net.add([1], np.asarray([code], CODE_KINDS[kind]), "raw", type=kind, qparams=vq)
            # (not along the axis of scales per entry)
            free = [k for k in range(r) if len(oq[0]) == 1 or k != oq[2]] or [None]
            amounts = [[int(e.integers(0, 2)), int(e.integers(0, 2))] if k in free else [0, 0] for k in range(r)]
            at = free[int(e.integers(len(free)))]
            if at is not None:
                amounts[at][1] = 1
            out = [d + a + b for d, (a, b) in zip(shape, amounts)]
            y = net.op("PADV2", [t, net.ints(amounts), v], out, type=kind, qparams=oq)
            form.update(value=which, value_quantisation=rel_v, result=rel if rel != "128 apart" else "same")
            return y, form
        move = str(pick(e, ["RESHAPE", "TRANSPOSE", "PAD", "RESHAPE twice", "QUANTIZE"] +
                        (["MAX_POOL_2D"] if r == 4 else [])))
        if rel == "128 apart":
            move = "QUANTIZE"
        elif len(oq[0]) > 1 and move != "TRANSPOSE":
            # (scales per entry stay on the axis only where the move keeps it)
            move = str(pick(e, ["QUANTIZE", "PAD", "TRANSPOSE"]))
        form["move"] = move.lower()
        if len(oq[0]) > 1 and len(set(oq[0])) > 1 and move in ("QUANTIZE", "PAD") and apart(e, 0x3B).integers(3) == 0:
            # (drawn apart) the result's table of scales the same, along another axis of as many entries: another
            # quantisation, which a comparison of the tables alone would take for the same
            others = [k for k in range(r) if k != oq[2] and shape[k] == len(oq[0])]
            if others:
                oq = (oq[0], oq[1], others[0])
                form["table_axis"] = "other"
        if move == "QUANTIZE":
            y = net.op("QUANTIZE", [t], shape, type=okind, qparams=oq)
        elif move == "TRANSPOSE":
            perm = [int(v) for v in e.permutation(r)]
            if len(oq[0]) > 1:
                oq = (oq[0], oq[1], perm.index(oq[2]))
            y = net.op("TRANSPOSE", [t, net.ints(perm)], [shape[p] for p in perm], type=okind, qparams=oq)
        elif move == "PAD":
            amounts = [[0, 0] if k in (axis, oq[2]) and len(oq[0]) > 1 else [int(e.integers(0, 2)), int(e.integers(0, 2))]
                       for k in range(r)]
            out = [d + a + b for d, (a, b) in zip(shape, amounts)]
            y = net.op("PAD", [t, net.ints(amounts)], out, type=okind, qparams=oq)
        elif move == "MAX_POOL_2D":
            y = net.op("MAX_POOL_2D", [t], shape, ("Pool2DOptions", dict(
                Padding=0, StrideH=1, StrideW=1, FilterHeight=1, FilterWidth=int(pick(e, [1, 2])),
                FusedActivationFunction=0)), type=okind, qparams=oq)
        else:
            flat = [int(np.prod(shape))] if e.integers(2) else shape[::-1]
            # (the first RESHAPE keeps the codes' quantisation, or takes the one drawn; the second the other)
            first, second = (q0, oq) if e.integers(2) else (oq, q0 if e.integers(2) else oq)
            if move == "RESHAPE":
                first = oq
            if len(q0[0]) > 1:
                first = second = oq
            y = net.op("RESHAPE", [t, net.ints(flat)], flat, ("ReshapeOptions", {"NewShape": flat}), type=okind,
                       qparams=first)
            if move == "RESHAPE twice":
                y = net.op("RESHAPE", [y, net.ints(shape)], shape, ("ReshapeOptions", {"NewShape": list(shape)}),
                           type=okind, qparams=second)
                form["second"] = "drawn" if second is oq else "codes'"
        return y, form
    # bounds: the codes of real 0 and 6 (or -1 and 1) at the result type's ends, one inside or past
    act = str(pick(e, ["RELU", "RELU6"] if how == "bounds" else ["RELU", "RELU6", "RELU_N1_TO_1"]))
    lo, hi = {"RELU": (0.0, float(pick(e, [2.0, 6.0]))), "RELU6": (0.0, 6.0), "RELU_N1_TO_1": (-1.0, 1.0)}[act]
    oq, where, by = _bounds_params(e, kind, lo, hi)
    q0 = ([q0[0][0]], [q0[1][0]], 0)
    form["entries"] = 1
    # (the codes read at the result's quantisation, one drawn from it, or their own)
    reading = str(pick(e, ["result's", "related", "own"]))
    if reading == "result's":
        iq = oq
    elif reading == "related":
        iq, rel, _ = _relation(e, oq, kind, 1)
        if rel == "128 apart":
            iq, rel = oq, "same"
        reading = rel
    else:
        iq = q0
    t = net.op("QUANTIZE", [x], shape, type=kind, qparams=iq)
    form.update(activation=act.lower(), end=where, by=by, reading=reading,
                zero=int(oq[1][0]) - int(np.iinfo(CODE_KINDS[kind]).min))
    if how == "bounds":
        return net.op(act, [t], shape, type=kind, qparams=oq), form
    code = {"RELU": 1, "RELU_N1_TO_1": 2, "RELU6": 3}[act]
    zero = net.add(shape, np.full(shape, iq[1][0], CODE_KINDS[kind]), "raw", type=kind, qparams=iq)
    return net.op("ADD", [t, zero], shape, ("AddOptions", {"FusedActivationFunction": code}), type=kind,
                  qparams=oq), form


# One strategy per operator, weighted: (operator, weight, drawer (e, net, x) -> (out, form) or None).
OPERAND_SPACE = [("PAD", 3, _space_pad), ("PACK", 2, lambda e, net, x: _channel_move(e, net, "PACK")),
                 ("UNPACK", 2, lambda e, net, x: _channel_move(e, net, "UNPACK")),
                 ("STRIDED_SLICE", 2, lambda e, net, x: _channel_move(e, net, "STRIDED_SLICE")),
                 ("RESHAPE", 1, lambda e, net, x: _channel_move(e, net, "RESHAPE")),
                 ("TRANSPOSE", 1, lambda e, net, x: _channel_move(e, net, "TRANSPOSE")),
                 ("LOGISTIC", 2, _rank0), ("PRELU", 1, _prelu_edge), ("CONV_2D", 1, _shared_constant),
                 ("FILL", 1, _space_fill), ("constant moves", 2, _space_constant_move),
                 ("STRIDED_SLICE masks", 1, _space_shrunk_masks), ("PAD zero points", 1, _space_pad_zero_points),
                 ("PADV2 value", 1, _space_padv2_value), ("MEAN per axis", 3, _space_mean_axis),
                 ("convolution of channel codes", 1, _space_conv_channels), ("rank0 arithmetic", 1, _space_rank0),
                 ("RESHAPE empty shape", 0.5, _space_reshape_empty), ("channel chain", 1, _space_channel_chain),
                 ("quantisations in relation", 3, _space_relations), ("table on another axis", 3, _space_table_axis)]


# The models each row of OPERAND_SPACE is drawn in: "float", "both", or (a row not named) those of
# codes.
SPACE_MODELS = {"PRELU": "both", "CONV_2D": "float", "FILL": "both", "constant moves": "both",
                "STRIDED_SLICE masks": "both", "rank0 arithmetic": "both", "RESHAPE empty shape": "both",
                "quantisations in relation": "both"}


def operand_row(e, quantised, table=None):
    """The name of the row of `table` (OPERAND_SPACE) that a model draws among those of its models:
    a race of the rows' weights, each row's time drawn by its own name under a key drawn from e
    (Draws.weighted), so that a row appended takes only the models it wins."""
    kind = "codes" if quantised else "float"
    rows = {op: w for op, w, _ in (OPERAND_SPACE if table is None else table)
            if SPACE_MODELS.get(op, "codes") in (kind, "both")}
    return Draws(int(e.integers(1 << 62))).weighted("operand space", rows)


def operand_space(e, net, x):
    """The strategy of one operator drawn from OPERAND_SPACE by weight, on x or an input of its own."""
    op = operand_row(e, net.qtype is not None)
    return next(draw for name, _, draw in OPERAND_SPACE if name == op)(e, net, x)


OPS = [(conv, 4), (conv, 3), (conv_affine, 1), (conv_activation, 1), (dilated_conv, 1), (transpose_conv, 1), (pad_window, 1),
       (concat_upsample, 1),
       (pool, 2), (elementwise, 3), (binary_computed, 2), (activation, 2), (unary_math, 3), (wide_logistic, 1),
       (softmax, 1), (mean, 1), (resize, 2), (concat, 2), (reshape, 2), (transpose, 1), (squeeze_expand, 2),
       (slice_, 2), (split, 2), (pack, 1), (pad, 2), (requantise, 1), (folded, 3), (fully_connected, 1),
       (refused, 3), (reported, 1)]
TABLE = [f for f, w in OPS for _ in range(w)]
# The first operators of consecutive models: one row per translator of the importer's table (and
# the ones it only reports), with the option that draws it.
ROTATION = [(conv, "CONV_2D"), (conv, "DEPTHWISE_CONV_2D"), (transpose_conv, None), (dilated_conv, None),
            (pool, "MAX_POOL_2D"), (pool, "AVERAGE_POOL_2D"), (fully_connected, None), (elementwise, "ADD"),
            (elementwise, "SUB"), (elementwise, "MUL"), (elementwise, "DIV"), (activation, "LOGISTIC"),
            (activation, "TANH"), (activation, "RELU"), (activation, "RELU6"), (activation, "LEAKY_RELU"),
            (activation, "HARD_SWISH"), (unary_math, "ABS"), (unary_math, "NEG"), (unary_math, "EXP"),
            (unary_math, "SQRT"), (unary_math, "ELU"), (unary_math, "PRELU"), (folded, "FLOOR"), (folded, "CAST"),
            (folded, "SIN"), (folded, "COS"), (folded, "FILL"), (folded, "FILL_SHAPE"), (refused, "L2_NORMALIZATION"),
            (refused, "SIN"), (refused, "COS"), (softmax, None), (mean, None), (resize, "RESIZE_BILINEAR"),
            (resize, "RESIZE_NEAREST_NEIGHBOR"), (concat, None), (reshape, None), (transpose, None),
            (squeeze_expand, "SQUEEZE"), (squeeze_expand, "EXPAND_DIMS"), (slice_, "SLICE"),
            (slice_, "STRIDED_SLICE"), (split, "SPLIT"), (split, "SPLIT_V"), (split, "UNPACK"), (pack, None),
            (pad, "PAD"), (pad, "PADV2"), (requantise, "QUANTIZE"), (requantise, "DEQUANTIZE"),
            (reported, "CUSTOM:Mystery"), (reported, None)]
# The patterns the file folds, whole and with a condition broken: on the odd turns of the rotation
# (models len(ROTATION) to 2 len(ROTATION) - 1, and so on), the first rows give their models to
# these, so that the models of the other rows and turns stay as they were. (Row 17 keeps the
# rotation's own, which tflite:14:70 of the harness's tests draws.)
PATTERNS = [(to_tensor_convs, None), (folded, "ACTIVATED"), (folded, "QUANTISED"), (pad_window, "whole"),
            (dilated_conv, "unclosed"), (concat_upsample, "form1"), (concat_upsample, "form2"), (requantise, "EXP"),
            (requantise, "EXP:read"), (requantise, "POOL"), (requantise, "POOL:output"), (conv_affine, "whole"),
            (pad_window, "value"), (concat_upsample, "twin"), (requantise, "EXP:output"), (requantise, "POOL:read"),
            (requantise, "POOL:after"), (unary_math, "ABS"), (conv_affine, "spread"), (conv_affine, "output"),
            (conv_affine, "read"),
            (conv_affine, "add_only"), (concat_upsample, "form1:output"), (concat_upsample, "shape"),
            (concat_upsample, "form1:requantised"), (concat_upsample, "other"), (pad_window, "channels"),
            (pad_window, "output"), (pad_window, "read"), (conv_affine, "activated"), (requantise, "EXP:after"),
            (mean, "spatial"), (concat_upsample, "form2:output"), (concat_upsample, "form2:requantised"),
            (conv_activation, "finer"), (conv_activation, "coarser"), (pad_window, "channels"),
            (conv_activation, "fused"), (dilated_conv, "crops"),
            (pool, "zero"), (fc_activation, "coarser"), (fc_activation, "finer"), (fc_shared, None), (pad_pad, None),
            (pad_filter, None), (pool_requantised, "pooled_axis"), (pool_requantised, "codes_axis"),
            (second_writer, "first"), (second_writer, None)]
# The first operators of a model with a second writer of a tensor: one operator (conv, pool,
# element-wise ...) or several results (split).
SECOND_WRITER_FIRSTS = [conv, pool, elementwise, activation, unary_math, softmax, mean, resize, reshape, transpose,
                        squeeze_expand, slice_, split, pack, pad, fully_connected]


def first_operator(index):
    """(generator, its option) of model k's first operator: ROTATION[k mod its length], or on an
    odd turn of the rotation the pattern of the row, where it has one."""
    turn, row = divmod(index, len(ROTATION))
    return PATTERNS[row] if turn % 2 and row < len(PATTERNS) else ROTATION[row]
RANK4 = {conv, transpose_conv, dilated_conv, pool, resize, pad_window, concat_upsample, to_tensor_convs, conv_affine,
         pad_pad, pad_filter, pool_requantised}
# Operators that read a second computed tensor
TWO = {binary_computed, concat}


def _one_scale_channels(rng, net):
    """Shapes the per-channel filters of the convolutions for a conversion to one scale: every
    channel's largest magnitude is the filter's, one channel (of two or more) holds zeros and
    another (of three or more) a single value. Returns (zero channels, single-value channels)."""
    zero = single = 0
    for code, ins, _, _ in net.ops:
        if code not in ("CONV_2D", "DEPTHWISE_CONV_2D"):
            continue
        t = net.tensors[ins[1]]
        if t["role"] != "weight":
            continue
        w = np.moveaxis(np.asarray(t["data"], np.float64), t["axis"], 0)
        peak = float(np.max(np.abs(w)))
        m = np.max(np.abs(w.reshape(len(w), -1)), axis=1)
        w = w * (peak / np.maximum(m, 1e-12)).reshape([-1] + [1] * (w.ndim - 1))
        order = rng.permutation(len(w))
        if len(w) >= 2:
            w[order[0]] = 0.0
            zero += 1
        if len(w) >= 3:
            w[order[1]] = peak * float(pick(rng, [1.0, -1.0]))
            single += 1
        t["data"] = np.moveaxis(w, 0, t["axis"])
    return zero, single


def _armnn_limits(net, inputs=True):
    """Why Arm NN's reader or reference backend cannot be the reference of the net, beyond what
    the operators' generators say: operators it does not read, tensors of rank 5, axes counted
    from the end, a SLICE size of -1, an input that nothing reads."""
    for code, ins, outs, options in net.ops:
        if code not in ARMNN_OPS:
            net.use_numpy("Arm NN reads no %s" % code)
        if code == "SLICE" and -1 in list(np.asarray(net.tensors[ins[2]]["data"]).reshape(-1)):
            net.use_numpy("Arm NN reads no SLICE size of -1")
        axes = []
        if code in ("MEAN", "SPLIT"):
            axes = list(np.asarray(net.tensors[ins[1 if code == "MEAN" else 0]]["data"]).reshape(-1))
        elif code == "SPLIT_V":
            axes = list(np.asarray(net.tensors[ins[2]]["data"]).reshape(-1))
        elif options and code in ("PACK", "UNPACK", "CONCATENATION"):
            axes = [options[1]["Axis"]]
        elif options and code == "SQUEEZE":
            axes = list(options[1]["SqueezeDims"])
        if any(a < 0 for a in axes):
            net.use_numpy("Arm NN reads no axis counted from the end")
    if any(len(t["shape"]) > 4 for t in net.tensors.values() if t["role"] == "act"):
        net.use_numpy("Arm NN computes tensors of rank 5 wrongly")
    read = {i for _, ins, _, _ in net.ops for i in ins}
    if inputs and any(i not in read for i in net.inputs):
        net.use_numpy("Arm NN takes no input that nothing reads")


def _input_shape(rng, rank4):
    r = int(pick(rng, [4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 3, 3, 5] if not rank4 else [4]))
    n = int(pick(rng, [1, 1, 1, 2, 3]))
    if r == 4:
        return [n, int(rng.integers(3, 12)), int(rng.integers(3, 12)), int(rng.integers(1, 7))]
    return [n] + [int(rng.integers(2, 8)) for _ in range(r - 1)]


def generate(rng, seed, index):
    # The first operator of model k draws ROTATION[k % len(ROTATION)] (on odd turns, a pattern of
    # PATTERNS: first_operator), so that any run of as many models draws every translator; the
    # others are drawn from TABLE. Two models in five keep to what Arm NN reads and computes as
    # TFLite does, so that it is their reference: an operator that would make the numpy reading
    # the reference is drawn again (the first one aside).
    first, want = first_operator(index)
    turn, row = divmod(index, len(ROTATION))
    patterned = turn % 2 and row < len(PATTERNS)
    armnn = rng.integers(5) < 2
    mode = pick(rng, MODES if not armnn else [m for m in MODES if m not in ("int16", "hybrid", "float16")])
    if first is to_tensor_convs:
        mode = "int8_channel_to_tensor"
    elif (first is conv_affine and want) or want == "ACTIVATED":
        mode = "float"
    elif (first is requantise or want in ("QUANTISED", "finer", "coarser")) and not _qtype(mode):
        mode = "int8_tensor"
    elif first in (fc_activation, fc_shared) and mode == "int16":   # (an int16 product's int64 bias is refused)
        mode = "int8_tensor" if first is fc_activation else "int8_channel"
    elif first is pad_filter:
        mode = "float"
    elif first is pool_requantised and mode not in ("int8_tensor", "int8_channel", "int8_channel_to_tensor", "uint8"):
        mode = "int8_tensor"   # (codes of the graph input)
    elif want in ("DIV", "SQRT") or (first is refused and want in ("FLOOR", "SIN", "COS")) or \
            (first in (refused, reported) and mode in ("hybrid", "float16")):
        mode = "float"
    net = Net(mode, np.random.default_rng([seed, ROUTE_ID, index, 1]), np.random.default_rng([seed, ROUTE_ID, index, 8]),
              np.random.default_rng([seed, ROUTE_ID, index, 10]), np.random.default_rng([seed, ROUTE_ID, index, 11]),
              np.random.default_rng([seed, ROUTE_ID, index, 12]), np.random.default_rng([seed, ROUTE_ID, index, 13]),
              np.random.default_rng([seed, ROUTE_ID, index, 14]), np.random.default_rng([seed, ROUTE_ID, index, 15]))
    net.want = want
    net.wide = np.random.default_rng([seed, ROUTE_ID, index, 58])
    net.biased = np.random.default_rng([seed, ROUTE_ID, index, 60])
    net.filled = np.random.default_rng([seed, ROUTE_ID, index, 72])
    net.requantised = np.random.default_rng([seed, ROUTE_ID, index, 81])
    shape = _input_shape(rng, armnn or first in RANK4 or want == "spatial")
    if want == "SQUEEZE":     # (a unit dimension to squeeze, an axis short enough to unpack)
        shape[0] = 1
    elif want == "UNPACK":
        shape[-1] = int(rng.integers(2, 5))
    x = net.add(shape)
    net.inputs.append(x)
    if mode == "float_io":
        net.tensors[x]["type"] = "FLOAT32"
        raw, x = x, net.op("QUANTIZE", [x], shape)
        if net.extra.integers(4) == 0:
            # the float input read by a float operator too, after its QUANTIZE (input_type takes
            # the QUANTIZE's codes for the input: the other reader must still read its values; fed
            # on the QUANTIZE's own grid, those codes hold them)
            net.keep.append(net.op("RELU", [raw], shape, type="FLOAT32"))
            net.snapped.append(raw)
    pool_ = [x]
    if rng.integers(5) == 0:   # a second input, of the first's shape or of one that broadcasts with it
        second = list(shape) if rng.integers(2) else [1] * (len(shape) - 1) + [shape[-1]]
        x2 = net.add(second)
        net.inputs.append(x2)
        if mode == "float_io":
            net.tensors[x2]["type"] = "FLOAT32"
            x2 = net.op("QUANTIZE", [x2], second)
        pool_.append(x2)
    forms = []
    count = int(rng.integers(1, 6))
    for k in range(count):
        for attempt in range(20):
            open_ = [t for t in pool_ if t not in net.hidden] if net.hidden else pool_
            latest = open_[-1] if rng.integers(4) else pick(rng, open_)
            gen = first if k == 0 and attempt < 5 else pick(rng, TABLE)
            if gen in (refused, reported) and (net.refusal or mode in ("hybrid", "float16")):
                continue
            if gen is fully_connected and k < count - 1 and rng.integers(2):
                continue
            other = pick(rng, open_) if gen in TWO else None
            before = copy.deepcopy(net) if armnn and k > 0 else None
            mark = _mark(net) if patterned and k > 0 else None
            made = gen(rng, net, latest, other) if gen in TWO else gen(rng, net, latest)
            if made is not None and mark is not None and net.refusal and not mark[5]:
                # (what follows a pattern is a form the converter converts: the pattern's model is
                # checked by value)
                _undo(net, mark)
                made = None
            if made is not None and before is not None:
                _armnn_limits(net, inputs=False)
                if net.numpy:
                    net, made = before, None
            if made is not None:
                break
        else:
            continue
        outs, form = made
        net.want = None
        armnn = armnn and not net.numpy
        outs = outs if isinstance(outs, list) else [outs]
        pool_.extend(outs)
        forms.append(form)
        if net.refusal:
            break
    if not (net.refusal or patterned or armnn) and first is not second_writer and net.latest.integers(3):
        # (drawn apart, Net.latest, in two models of three that numpy reads and no pattern or
        # refusal drew) a form over constants on the latest tensor
        open_ = [t for t in pool_ if net.tensors[t]["role"] == "act" and net.tensors[t].get("type") is None and
                 t not in net.unsupported and t not in net.hidden]
        if open_:
            out, form = latest_forms(net, open_[-1])
            pool_.append(out)
            forms.append(form)
    live = [outs for _, _, outs, _ in net.ops if outs[0] not in net.unsupported or net.refusal]
    if not live:   # (every operator drawn only reported: the output is computed all the same)
        x0 = pool_[-1]
        live = [[net.op("RELU", [x0], net.shape(x0))]]
        forms.append(dict(kind="activation", op="relu", rank=len(net.shape(x0))))
    # (the latest result of the chain: an operator a form adds beside it, reading a step of its
    # pattern, comes after it and is an output of its own)
    chain = [o for o in live if o[0] in pool_]
    last = list(chain[-1] if chain else live[-1])
    last = last if len(last) <= 3 else last[:2]
    read = {i for _, ins, _, _ in net.ops for i in ins}
    for x2 in pool_[:len(net.inputs)]:
        if x2 not in read and x2 not in last and not net.refusal:   # an input nothing read meets the latest tensor
            y = last[0]
            try:
                fits = list(np.broadcast_shapes(net.shape(y), net.shape(x2))) == net.shape(y)
            except ValueError:
                fits = False
            if fits:
                last[0] = net.op("ADD", [y, x2], net.shape(y), ("AddOptions", {"FusedActivationFunction": 0}))
            else:
                net.outputs.append(net.op("RELU", [x2], net.shape(x2)))
            forms.append(dict(kind="second_input", fits=fits))
    net.outputs += [o for o in last if o not in net.outputs]
    net.outputs += [o for o in net.keep if o not in net.outputs]
    computed = [n for n in pool_ if n not in net.inputs and n not in net.outputs and net.tensors[n].get("type") is None]
    if computed and not net.refusal and rng.integers(4) == 0:
        net.outputs.insert(int(rng.integers(len(net.outputs) + 1)), pick(rng, computed))
    if mode == "float_io":   # float outputs through DEQUANTIZE
        outs = []
        for o in net.outputs:
            outs.append(o if net.tensors[o].get("type") or o in net.unsupported else
                        net.op("DEQUANTIZE", [o], net.shape(o), type="FLOAT32"))
        net.outputs = outs
    _upsampling_folds(net, forms)
    per_channel = mode in ("int8_channel", "int8_channel_to_tensor", "hybrid") or \
        (mode == "int16" and bool(rng.integers(2)))
    if mode in ("int16", "hybrid", "float16"):
        net.use_numpy("Arm NN does not read %s models" % mode)
    _armnn_limits(net)
    for t in net.tensors.values():   # some tensors take a narrower range than calibration saw
        if t["role"] == "act" and t.get("quant", "own") == "own" and rng.integers(4) == 0:
            t["narrow"] = float(rng.uniform(0.5, 0.9))
    for code, ins, outs, options in net.ops:
        # a relu's or relu6's quantised output of a range beyond what it keeps (TFLite's
        # quantisers give it [0, max]: the codes then clamp as the activation does)
        act = options[1].get("FusedActivationFunction", 0) if options and isinstance(options[1], dict) else 0
        t = net.tensors[outs[0]]
        if (code in ("RELU", "RELU6") or act in (1, 3)) and t.get("quant", "own") == "own" and \
                "widen" not in t and rng.integers(5):
            t["signed"] = True
    if not (net.refusal or patterned or armnn) and first is not second_writer and net.newest.integers(3) == 0:
        # (drawn apart, Net.newest, in one model of three that numpy reads and no pattern or
        # refusal drew, once the model's own draws are done, so that they stay as they were) a
        # form over constants added to the latest tensor: an output of its own
        open_ = [t for t in pool_ if net.tensors[t]["role"] == "act" and net.tensors[t].get("type") is None and
                 t not in net.unsupported and t not in net.hidden]
        if open_:
            out, made = newest_forms(net, open_[-1])
            if mode == "float_io":
                out = net.op("DEQUANTIZE", [out], net.shape(out), type="FLOAT32")
            net.outputs.append(out)
            forms.append(made)
    curves = np.random.default_rng([seed, ROUTE_ID, index, 16])
    if mode == "int16" and not net.refusal and first is not second_writer:
        # (drawn apart, after the model's own draws, in every int16 model that converts) an int16
        # layer that a LOGISTIC or TANH alone reads, an output of its own; of the model's input, whose
        # values spread (a computed tensor may hold one value, whose curve would collapse to one code)
        open_ = [t for t in net.inputs if t not in net.hidden and len(net.shape(t)) >= 2]
        if open_:
            out, made = int16_curve(curves, net, open_[-1])
            net.outputs.append(out)
            forms.append(made)
    def late_output(make, untyped_only=False):
        """The output `make` draws on the latest open tensor, once the model's other draws are done
        (in a float_io model dequantised; `untyped_only`: where it holds the model's own codes)."""
        open_ = [t for t in pool_ if net.tensors[t]["role"] == "act" and net.tensors[t].get("type") is None and
                 t not in net.unsupported and t not in net.hidden]
        if open_:
            drawn = make(open_[-1])
            if drawn is None:   # (no form fits the tensor)
                return
            out, made = drawn
            if mode == "float_io" and (not untyped_only or net.tensors[out].get("type") is None):
                out = net.op("DEQUANTIZE", [out], net.shape(out), type="FLOAT32")
            net.outputs.append(out)
            forms.append(made)

    signs = np.random.default_rng([seed, ROUTE_ID, index, 17])
    if not (net.refusal or patterned or armnn) and first is not second_writer and signs.integers(3) == 0:
        # (drawn apart, from a generator of its own, in one model of three that numpy reads and no pattern or refusal
        # drew, after every other draw, so that the names of the model's tensors stay as they were)
        # a NEG or ABS of integer constants, an output of its own
        late_output(lambda x: sign_forms(net, signs, x))
    folds = np.random.default_rng([seed, ROUTE_ID, index, 23])
    if not (net.refusal or patterned or armnn) and first is not second_writer and folds.integers(3):
        # (drawn apart, from a generator of its own, once the model's other draws are done) a form
        # of constants or codes that the fold or the clean-up decides: an output of its own
        late_output(lambda x: fold_forms(folds, net, x), untyped_only=True)
    chains = np.random.default_rng([seed, ROUTE_ID, index, 25])
    if net.qtype and not (net.refusal or patterned or armnn) and first is not second_writer and \
            chains.integers(4) == 0:
        # (drawn apart, from a generator of its own, in one quantised model of four that numpy reads
        # and no pattern or refusal drew, after every other draw) RESHAPEs of codes of their own
        late_output(lambda x: reshape_chain(chains, net, x))
    operands = np.random.default_rng([seed, ROUTE_ID, index, 32])
    if net.numpy and not (net.refusal or patterned) and first is not second_writer and operands.integers(3):
        late_output(lambda x: fc_operands(operands, net, x))   # (drawn apart, after every other draw)
    elus = np.random.default_rng([seed, ROUTE_ID, index, 70])
    if not net.qtype and net.numpy and not (net.refusal or patterned) and first is not second_writer and \
            elus.integers(6) == 0:
        late_output(lambda x: elu_constant(elus, net, x))   # (drawn apart, after every other draw)
    rows = np.random.default_rng([seed, ROUTE_ID, index, 65])
    if net.qtype in ("int8", "uint8") and mode != "float_io" and net.numpy and not (net.refusal or patterned) and \
            first is not second_writer and rows.integers(4) == 0:
        late_output(lambda x: fc_rows(rows, net, x))   # (drawn apart, after every other draw)
    reshapes = np.random.default_rng([seed, ROUTE_ID, index, 64])
    if net.numpy and not (net.refusal or patterned) and first is not second_writer and reshapes.integers(4) == 0:
        late_output(lambda x: reshape_forms(reshapes, net, x))   # (drawn apart, after every other draw)
    if first is second_writer:   # (drawn apart)
        made = _second_writer(net, np.random.default_rng([seed, ROUTE_ID, index, 9]), want == "first")
        forms += [made] if made else []
    if first is not second_writer:   # (drawn apart)
        hostile_forms(net, np.random.default_rng([seed, ROUTE_ID, index, 21]), forms)
    if np.random.default_rng([seed, ROUTE_ID, index, 62]).integers(2):
        # (drawn apart: in one refused model of two, the refusal the model's own draws met is the one checked)
        refused_first(net, np.random.default_rng([seed, ROUTE_ID, index, 31]), forms)
    zeros = np.random.default_rng([seed, ROUTE_ID, index, 74])
    if not (net.refusal or patterned) and first is not second_writer and zeros.integers(12) == 0:
        # (drawn apart, from a generator of its own, once the refusals are drawn, so that none is checked
        # in its place) a convolution with a stride or dilation factor of 0 or below: an output of its
        # own, so that nothing reads it
        def zero_conv(x):
            extra, net.extra, net.want = net.extra, zeros, "zero"
            try:
                return conv(zeros, net, x)
            finally:
                net.extra, net.want = extra, None
        late_output(zero_conv)
    curves8 = np.random.default_rng([seed, ROUTE_ID, index, 43])
    if net.qtype in ("int8", "uint8") and not (net.refusal or patterned or armnn) and first is not second_writer \
            and curves8.integers(4) == 0:
        # (drawn apart, from a generator of its own, in one 8-bit model of four that numpy reads and no
        # pattern or refusal drew, after every other draw) a TANH or LOGISTIC after a product
        late_output(lambda x: curve_after_layer(curves8, net, x))
    if not per_channel:   # (drawn apart, from a generator of its own)
        outsized_bias(net, np.random.default_rng([seed, ROUTE_ID, index, 45]), forms)
    if first is not second_writer:   # (drawn apart, after every other draw)
        output_forms(net, np.random.default_rng([seed, ROUTE_ID, index, 41]), [
            t for t in pool_ if net.tensors[t]["role"] == "act" and net.tensors[t].get("type") is None and
            t not in net.unsupported and t not in net.hidden], forms, bool(net.numpy))
    quantizes = np.random.default_rng([seed, ROUTE_ID, index, 51])
    if net.numpy and not (net.refusal or patterned) and first is not second_writer and quantizes.integers(4) == 0:
        # (drawn apart, from a generator of its own, in one model of four that numpy reads and no pattern
        # or refusal drew, after every other draw) a QUANTIZE of a constant, an output of its own
        late_output(lambda x: quantize_constant(quantizes, net, x))
    beyond = np.random.default_rng([seed, ROUTE_ID, index, 53])
    if net.qtype in ("int8", "uint8") and not (net.refusal or patterned or armnn) and first is not second_writer \
            and beyond.integers(3) == 0:
        # (drawn apart, from a generator of its own, in one 8-bit model of three that numpy reads and no
        # pattern or refusal drew, after every other draw) a product whose zero point may lie beyond its
        # type, then a separate RELU or RELU6
        late_output(lambda x: activation_beyond(beyond, net, x))
    ones = np.random.default_rng([seed, ROUTE_ID, index, 73])
    if net.qtype is None and not (net.refusal or patterned or armnn) and first is not second_writer and \
            ones.integers(3) == 0:
        # (drawn apart, from a generator of its own, in one float model of three that numpy reads and no
        # pattern or refusal drew, after every other output's) a PADV2 of height and width filled with exactly
        # 1 or -1 (a fill a unit from 0), then a convolution, a depthwise convolution or a pool reading it
        def padded(x):
            extra, net.extra, net.want = net.extra, ones, "ones"
            try:
                return pad_window(ones, net, x)
            finally:
                net.extra = extra
        late_output(padded)
    space = np.random.default_rng([seed, ROUTE_ID, index, 90])
    if net.mode != "hybrid" and net.mode != "float16" and not (net.refusal or patterned or armnn) and \
            first is not second_writer and space.integers(4):
        # (drawn apart, from a generator of its own, in three models of four that numpy reads and no pattern
        # or refusal drew, after every other output's) an operator's operands as its schema allows them
        late_output(lambda x: operand_space(space, net, x))
    filters = np.random.default_rng([seed, ROUTE_ID, index, 93])
    if net.mode in ("float", "int8_tensor", "uint8") and not (net.refusal or patterned or armnn) and \
            first is not second_writer and filters.integers(6) == 0:
        # (drawn apart, from a generator of its own, in one model of six that numpy reads and no pattern or
        # refusal drew, after every other output's) a convolution whose filter is computed at run time
        late_output(lambda x: computed_filter(filters, net, x))
    if first is not second_writer:   # (drawn apart, after every other draw)
        index_forms(net, np.random.default_rng([seed, ROUTE_ID, index, 52]), forms)
        quantisation_forms(net, np.random.default_rng([seed, ROUTE_ID, index, 54]), forms)
        refused_operators(net, np.random.default_rng([seed, ROUTE_ID, index, 55]), forms)
        shared_names(net, np.random.default_rng([seed, ROUTE_ID, index, 59]), forms)
        tensor_order(net, np.random.default_rng([seed, ROUTE_ID, index, 57]), forms)
        shaped_bias(net, np.random.default_rng([seed, ROUTE_ID, index, 61]), forms)
        if net.refusal or not patterned:   # (a pattern's model is checked by value)
            refused_reads(net, np.random.default_rng([seed, ROUTE_ID, index, 63]), forms)
        old_codes(net, np.random.default_rng([seed, ROUTE_ID, index, 67]), forms)
        one_scale_axis(net, np.random.default_rng([seed, ROUTE_ID, index, 68]), forms)
        dilated_unrecorded(net, np.random.default_rng([seed, ROUTE_ID, index, 69]), forms)
        pack_names(net, np.random.default_rng([seed, ROUTE_ID, index, 71]), forms)
        invented_names(net, np.random.default_rng([seed, ROUTE_ID, index, 92]), forms)
        edge_filters(net, np.random.default_rng([seed, ROUTE_ID, index, 96]), forms)
        cut_folded(net, np.random.default_rng([seed, ROUTE_ID, index, 97]), forms)
    form = dict(mode=mode, inputs=[net.shape(i) for i in net.inputs], outputs=len(net.outputs), layers=forms,
                reference="numpy" if net.numpy else "armnn", numpy=list(net.numpy))
    options = {}
    convs = [net.shape(outs[0])[-1] for code, _, outs, _ in net.ops if code in ("CONV_2D", "DEPTHWISE_CONV_2D")]
    shared = any(f.get("shared_out") == 4 for f in forms if isinstance(f, dict))
    if net.qtype and convs and np.random.default_rng([seed, ROUTE_ID, index, 6]).integers(
            1 if shared else 2 if set(convs) & {8, 16, 32} else 5) == 0:
        # (drawn apart; in half the models with a convolution of 8, 16 or 32 channels, which the
        # panels take whole, and in every one with a CONV_2D of 4 channels that shares a transposed
        # convolution's filter, which the panels leave plain) filters stored in panels in every
        # variant, so that the variants that re-round them (quant_channel, quant_tensor) write
        # panelled filters
        options["panel_shuffle"] = pick(np.random.default_rng([seed, ROUTE_ID, index, 7]), PANEL_TARGETS)
        form["panel_shuffle"] = options["panel_shuffle"]
    if mode == "int8_channel_to_tensor":
        form["zero_channels"], form["single_value_channels"] = _one_scale_channels(rng, net)
        options.update(quant_tensor=True, force_quant_tensor=bool(rng.integers(2)))
        form["force_quant_tensor"] = options["force_quant_tensor"]
    feeds = {}
    calibration = {}
    # the checked input: another draw, wider than calibration saw, in one quantised model of four
    # (drawn apart) two to four times wider, so that most tensors saturate somewhere
    wider = np.random.default_rng([seed, ROUTE_ID, index, 4])
    widen = float(wider.uniform(2.0, 4.0)) if net.qtype and wider.integers(4) == 0 else 1.3 if net.qtype else 1.0
    if widen > 1.3:
        form["wide_feed"] = round(widen, 2)
    for i in net.inputs:
        s = net.shape(i)
        calibration[i] = (rng.standard_normal(s) * net.feed_scale).astype(np.float32)
        feeds[i] = (rng.standard_normal(s) * net.feed_scale * widen).astype(np.float32)
    # A float model fed on the 8-bit grid now and then (input_type int8 or uint8 then feeds it
    # exactly); not a wide logistic's or a clip's far value.
    float_in = all(net.tensors[i].get("type") == "FLOAT32" or not net.quantised(i) for i in net.inputs)
    coded = float_in and net.feed_scale == 1.0 and not net.refusal and coded_draw(seed, ROUTE_ID, index) and \
        not any(f.get("activation") == "relu_n1_to_1" for f in forms)
    if coded:
        feeds = {i: on_grid(v) for i, v in feeds.items()}
        form["coded"] = True
    if mode == "float" and any(f.get("activation") == "relu_n1_to_1" for f in forms):
        # A float clip to [-1, 1] also meets a value far beyond it (written with subtractions of
        # 1, it would lose the 1 beside it); drawn apart, so the draws of every model stay as they were.
        far = np.random.default_rng([seed, index, 1])
        for i in (i for i in net.inputs if feeds[i].size):   # (an input without elements has none)
            flat = feeds[i].reshape(-1)
            flat[far.integers(flat.size)] = far.choice([-1.0, 1.0]) * 1e8
    case = Case("tflite", seed, index, form, {}, "m.tflite", options, feeds, [], refusal=net.refusal, coded=coded,
                cuts_refused=dict(net.cuts_refused) or None)
    case.net = net
    case.calibration = calibration
    case.per_channel = per_channel
    return case


# The forms the refusal probes draw (runner.probe_failures): every operator refused_operators and
# refused_reads draw, of a graph input of its own, in a model of nothing else (but the operator
# code table's: that of a model's operators), and, of a RELU's model, a file of no subgraph (its
# table empty or absent), an operator naming an entry past the code table (index_forms' OPCODE) or
# reading its own result (hostile_forms' ORDER).
PROBE_FORMS = REFUSED_OPERATORS + [h for h in READ_REFUSALS if h != "OPCODE_PAST"] + ["NO_SUBGRAPH", "OPCODE",
                                                                                    "ORDER"]


def probe(seed, index):
    """The refusal probe beside model `index`: a float or 8-bit model of one form of PROBE_FORMS,
    its choices swept over the run's models (verify.core.Sweep); None where the form drew nothing."""
    own = Sweep([seed, ROUTE_ID, 7], index)
    mode = str(pick(own, ["float", "float", "int8", "uint8"]))
    side = lambda k: np.random.default_rng([seed, ROUTE_ID, index, 7, k])   # noqa: E731
    net = Net(mode, side(1), side(2), side(3), side(4), side(5), side(6), side(7), side(8))
    forms, how = [], str(pick(own, PROBE_FORMS))
    if how in ("NO_SUBGRAPH", "OPCODE", "ORDER"):
        x = _own_input(net, [1, int(own.integers(1, 5))])
        net.outputs.append(net.op("RELU", [x], net.shape(x), quant="same"))
    if how == "NO_SUBGRAPH":
        net.hostile["subgraphs"] = str(pick(own, ["empty", "absent"]))
        net.refusal = r"^ValueError: The TFLite model has no subgraph$"
        forms.append(dict(kind="no_subgraph", table=net.hostile["subgraphs"]))
    elif how == "OPCODE":
        forms.append(dict(_past_opcodes(net, own), kind="index_opcode"))
    elif how == "ORDER":
        forms.append(dict(_out_of_order(net, own, how), kind="hostile_order"))
    else:
        _read_refused(net, own, how, forms)
    if not net.refusal:
        return None
    feed = side(9)
    feeds = {i: (feed.standard_normal(net.shape(i)) * net.feed_scale).astype(np.float32) for i in net.inputs}
    form = dict(mode=mode, inputs=[net.shape(i) for i in net.inputs], outputs=len(net.outputs), layers=forms,
                reference="numpy", numpy=["a refusal probe"])
    case = Case("tflite", seed, index, form, {}, "m.tflite", {}, feeds, [], refusal=net.refusal)
    case.net, case.calibration, case.per_channel = net, dict(feeds), False
    return case


# ---- references ----

def _armnn(workdir, jobs):
    """armnn_run.run_reference, again for the models after one that took Arm NN's process down
    (an abort inside Arm NN ends the batch; that model keeps the "stopped" verdict)."""
    results = {}
    while jobs:
        got = armnn_run.run_reference(workdir, jobs)
        stopped = [k for k in jobs if isinstance(got[k], str) and got[k].startswith("Arm NN stopped")]
        results.update({k: v for k, v in got.items() if k not in stopped[1:]})
        jobs = {k: jobs[k] for k in stopped[1:]}
    return results


def _numpy(jobs):
    """tflite_ref.run on each job (every tensor's value), as _armnn gives its results."""
    results = {}
    for key, (path, feeds) in jobs.items():
        try:
            with np.errstate(all="ignore"):
                results[key] = tflite_ref.run(path, feeds, every=True)
        except Exception as e:  # an operator the numpy reading does not know
            results[key] = "numpy reference: %s: %s" % (type(e).__name__, e)
    return results


# How much an operator's output moves per unit its operand moves (an upper bound), for the slack
# of a tensor the file folds away: operand k of `code`, from the real values around it.
def _gain(net, code, ins, k, out, real, options):
    def value(n):
        t = net.tensors[n]
        return np.asarray(real[n] if n in real else t["data"], np.float64)

    def peak(a):
        return float(np.max(np.abs(a), initial=0.0))

    if code in ("CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED"):
        data = 2 if code == "TRANSPOSE_CONV" else 0
        if k != data:
            return 0.0
        w = value(ins[1])
        axis = 3 if code == "DEPTHWISE_CONV_2D" else 0
        return float(np.max(np.sum(np.abs(np.moveaxis(w, axis, 0).reshape(w.shape[axis], -1)), axis=1)))
    if code == "MUL":
        return peak(value(ins[1 - k]))
    if code == "DIV":
        y = np.abs(value(ins[1]))
        low = max(float(np.min(y, initial=1.0)), 1e-3)
        return 1 / low if k == 0 else peak(value(ins[0])) / low ** 2
    if code == "EXP":
        return peak(value(out))
    if code == "SQRT":
        return 1 / (2 * np.sqrt(max(float(np.min(value(ins[0]), initial=1.0)), 1e-4)))
    if code == "SOFTMAX":
        return 0.5 * float(options[1]["Beta"])
    if code == "PRELU":
        return max(1.0, peak(value(ins[1]))) if k == 0 else peak(value(ins[0]))
    if code in ("HARD_SWISH",):
        return 1.5
    if code in ("LEAKY_RELU",):
        return 1.0
    return 1.0


def _quant_of(net, quant, n):
    """The quantisation of tensor n's codes: the model's, or (codes of a type of their own, in
    every model) its own; None for real values."""
    t = net.tensors.get(n, {})
    if t.get("qparams") is not None and t.get("type") in TYPE_NAMES:
        return t["qparams"]
    return quant.get(n) if quant and net.quantised(n) else None


def _layer_info(net, quant, real, values):
    """tensor name -> what judge needs of each computed tensor: its reference value (codes where
    quantised), its quantisation, the operands it is computed from with the gain of each, and
    whether its operator only moves stored values (rounds nothing)."""
    info = {}
    for code, ins, outs, options in net.ops:
        for o in outs:
            t = net.tensors[o]
            if t["role"] != "act" or o not in values:
                continue
            q = _quant_of(net, quant, o)
            # (a SHAPE reads no value of its operand, only the shape the model fixes: a constant)
            operands = [] if code == "SHAPE" else [i for i in ins if i is not None and net.tensors[i]["role"] == "act"]
            gains = [float(np.nan_to_num(min(_gain(net, code, ins, ins.index(i), o, real, options), 1e4), nan=1e4))
                     for i in operands]
            same = [_quant_of(net, quant, i) == q for i in operands] if q else []
            exact = code in SAME_QUANT or (code in ("RELU", "RELU6", "CONCATENATION", "PACK") and bool(same) and all(same))
            # a tensor computed from constants alone is a constant to the file
            const = all(i in info and info[i]["const"] for i in operands)
            # (the magnitude of the operands: a sum that cancels them is as exact as they are)
            peak = max([float(np.max(np.abs(np.nan_to_num(real[i])), initial=0.0)) for i in operands if i in real] or [0.0])
            # (of scales per entry of an axis, the largest is the tolerance's step)
            info[o] = dict(value=np.asarray(values[o]), scale=None if q is None else float(max(q[0])),
                           zero=None if q is None else int(q[1][0]), quant=q, inputs=operands, gains=gains,
                           exact=exact or const, op=code, const=const, peak=peak)
            bias = ins[2] if code in ("CONV_2D", "DEPTHWISE_CONV_2D") and len(ins) > 2 else None
            if q is not None and bias is not None and net.tensors[bias]["role"] == "bias":
                # the real values the model's bias holds (its codes at the scales the file stores, float32)
                bq = quant[bias]
                info[o]["bias"] = to_real(_bias_codes(net.tensors[bias], bq, net.qtype),
                                          (np.float32(bq[0]), bq[1], bq[2]))
    return info


def _real(info, which="value"):
    """The real values of a tensor, or ("pre") of its operator's value before the fused activation."""
    v = np.asarray(info[which], np.float64)
    return v if info["scale"] is None or which == "pre" else to_real(v, info["quant"])


def _slack(layers, t, present):
    """The real-valued slack of tensor t for the tensors folded away between it and the tensors
    the file holds (`present`): one step of each that rounds, carried to t through the gains."""
    total = 0.0
    stack = [(t, 1.0)] if t in layers else []   # (an input given as an output: no slack)
    while stack:   # (every path: a tensor read along two paths moves t along both)
        n, g = stack.pop()
        for s, gain in zip(layers[n]["inputs"], layers[n]["gains"]):
            if s not in layers or s in present:
                continue
            gg = g * gain
            if not layers[s]["exact"] and layers[s]["scale"] is not None:
                total += layers[s]["scale"] * gg
            stack.append((s, gg))
    return total


def _cut_tensors(net, quant, layers, ref):
    """The reference's values of the model's computed tensors, for a conversion cut at one (the
    subgraph_names variant): tensor -> (values, how to compare), in the order the model computes
    them; not the tensors of a dilated convolution's space-to-batch form, inside it, nor the
    integers of SHAPE and CAST, nor constants, nor a tensor beside which later operators read what
    came before it."""
    inside = {outs[0] for code, ins, outs, _ in net.ops
              if code == "SPACE_TO_BATCH_ND" or (code in ("CONV_2D", "DEPTHWISE_CONV_2D") and
                                                 any(o[0] == "SPACE_TO_BATCH_ND" and ins[0] in o[2] for o in net.ops))}
    # Only a tensor that every later operator reads the past through: a cut input removes what
    # it is computed from, which no operator after it may then need (and a cut takes an operator
    # whole, all its results or none).
    made = {}
    for k, (_, _, outs, _) in enumerate(net.ops):
        made.update((o, k) for o in outs)
    passes = set()
    for k, (_, _, outs, _) in enumerate(net.ops):
        later = {i for _, ins, _, _ in net.ops[k + 1:] for i in ins if i in made and made[i] <= k}
        if len(outs) == 1 and later <= set(outs):
            passes.add(outs[0])
    cut = {}
    for code, ins, outs, _ in net.ops:
        for o in outs:
            if o not in layers or o in inside or o not in passes or o in net.unsupported or layers[o]["const"] or \
                    net.tensors[o].get("type") == "INT32":
                continue
            slack = _slack(layers, o, set())
            q = _quant_of(net, quant, o)
            if q is not None:
                how = ("codes", 1 + int(np.ceil(slack / min(q[0]))))
            else:
                how = ("step", slack) if slack > 0 else ("float",)
            cut[o] = (np.asarray(ref[o]), how)
    return cut


def _arithmetic_constants(net):
    """The constant operands of an ADD, SUB, MUL or DIV (real numbers per element, of one axis or more)
    that no other operator reads; the other operand computed, or a constant."""
    readers = collections.defaultdict(list)
    for code, ins, _, _ in net.ops:
        for i in ins:
            if i is not None:
                readers[i].append((code, ins))
    return [n for n, t in net.tensors.items()
            if t["role"] == "const" and t.get("type") is None and t["data"] is not None and t["shape"] and
            readers[n] and all(code in ("ADD", "SUB", "MUL", "DIV") and len(ins) == 2 for code, ins in readers[n])]


def _cut_constant(net, e):
    """In two float models of three, a constant operand of an ADD, SUB, MUL or DIV (_arithmetic_constants:
    the import would fold it with the other operand were that a constant and it no input), which the
    subgraph_names cuts take as an input of the file besides the graph's; in every model that cut_folded
    drew, the constant its operator of constants reads (Net.cut_folded); else None."""
    if net.mode != "float" or net.hostile:
        return None
    if net.cut_folded is not None:
        return net.cut_folded
    if e.integers(3) == 0:
        return None
    fit = _arithmetic_constants(net)
    return str(pick(e, fit)) if fit else None


# The operators of constants cut_folded makes a constant with: the import computes them (the file holds
# their value) unless what they read is a cut input.
CUT_FOLDS = ["TRANSPOSE", "RESHAPE", "MUL", "ADD"]


def cut_folded(net, e, forms):
    """(Drawn apart, from a generator of its own, after every other draw) in one float model of two that
    numpy reads, converts and holds a constant _cut_constant may take, that constant made (of the same
    values, within a rounding of the ADD) by an operator of constants from another, which the cuts take
    as their input in its place (Net.cut_folded): a TRANSPOSE of any permutation, a RESHAPE (of the elements along one axis, of the
    axes reversed, or of a unit axis put in), a MUL by a power of two, or an ADD of a constant (one value
    or one per element, either operand first). The import would fold it: the file must read the cut
    input, through a layer of that operator (or in the layout the TRANSPOSE gives it)."""
    if net.mode != "float" or net.hostile or net.refusal or not net.numpy or net.second is not None or \
            e.integers(2):
        return
    fit = _arithmetic_constants(net)
    if not fit:
        return
    c = str(pick(e, fit))
    shape, data = net.shape(c), np.asarray(net.tensors[c]["data"], np.float64)
    code = str(pick(e, CUT_FOLDS if len(shape) > 1 else CUT_FOLDS[1:]))   # (no permutation of one axis)
    form = dict(kind="cut_folded", op=code.lower(), rank=len(shape))
    options = None
    if code == "TRANSPOSE":
        perm = [int(v) for v in e.permutation(len(shape))]
        src = np.transpose(data, np.argsort(perm))
        ins = [None, net.ints(perm)]
        form["perm"] = perm
    elif code == "RESHAPE":
        how = str(pick(e, ["elements", "reversed", "unit axis"]))
        src_shape = [data.size] if how == "elements" else shape[::-1] if how == "reversed" else \
            [1] + shape if e.integers(2) else shape + [1]
        src = data.reshape(src_shape)
        ins = [None, net.ints(shape)]
        options = ("ReshapeOptions", {"NewShape": list(shape)})
        form["from"] = how
    else:
        one = bool(e.integers(2))
        if code == "MUL":
            k = np.full([1] if one else shape, float(pick(e, [0.5, 2.0, -2.0, 4.0, 0.25])))
            src = data / k
        else:
            k = e.standard_normal([1] if one else shape)
            src = data - k
        first = bool(e.integers(2))
        other = net.add(list(np.shape(k)), k, "const")
        ins = [None, other] if first else [other, None]
        options = ("MulOptions" if code == "MUL" else "AddOptions", {"FusedActivationFunction": 0})
        form.update(other="one value" if one else "per element", cut_first=first)
    w = net.add(list(np.shape(src)), src, "const")
    ins = [w if i is None else i for i in ins]
    # (the constant's name now that of the operator's result, which its readers read as before)
    net.tensors[c] = dict(shape=list(shape), data=None, role="act")
    at = next(k for k, (_, reads, _, _) in enumerate(net.ops) if c in reads)
    net.ops.insert(at, (code, ins, [c], options))
    net.cut_folded = w
    forms.append(form)


def _cut_weight(net, quant, e):
    """In one model of three, a filter (or a float bias) that a CONV_2D, DEPTHWISE_CONV_2D, TRANSPOSE_CONV
    or FULLY_CONNECTED alone reads, which the subgraph_names cuts take as an input of the file besides
    the graph's: (its name, its values as the model stores them (codes where it holds codes), the
    reader's operator); else None. The file's input has the tensor's shape and layout (docs/usage.md,
    subgraph_names), whatever layout the file's layer reads it in."""
    if _renamed(net) or {"indices", "operators", "subgraphs", "codes"} & set(net.hostile) or \
            net.mode in ("float16", "hybrid") or e.integers(3):
        return None
    readers = collections.defaultdict(list)
    for code, ins, _, _ in net.ops:
        for i in ins:
            if i is not None:
                readers[i].append(code)
    fit = [(n, readers[n][0]) for n, t in net.tensors.items()
           if t["role"] in ("weight", "bias") and t["data"] is not None and len(set(readers[n])) == 1 and
           n not in net.hostile and
           readers[n][0] in FILTERED + ["FULLY_CONNECTED"] and not t.get("float16") and
           (t["role"] == "weight" or net.qtype is None)]
    if not fit:
        return None
    n, code = fit[int(e.integers(len(fit)))]
    t = net.tensors[n]
    values = np.asarray(t["data"], np.float32)
    if quant is not None and n in quant:
        scale, zero, axis = quant[n]
        np_type = np.uint8 if net.qtype == "uint8" else np.int8
        per = axis if len(scale) > 1 else None
        values = quantise(t["data"], np.array(scale) if per is not None else scale[0],
                          np.array(zero) if per is not None else zero[0], np_type, per)
    return n, values, code.lower()


def references(cases, workdir):
    """Two rounds of references for all cases at once: the float twins on the calibration input
    (every tensor kept, for the scales of the quantised models), then the models themselves on
    the checked input (every tensor kept, for judge)."""
    twins = {}
    for case in cases:
        path = "%s/%s-float.tflite" % (workdir, case.key.replace(":", "-"))
        with open(path, "wb") as f:
            f.write(build(case.net, outputs=[o for o in case.net.acts() if o not in case.net.unsupported],
                          unsupported=False))
        twins[case.key] = (path, dict(case.calibration if case.net.qtype else case.feeds))
    ranges = _numpy(twins)
    jobs, models = {}, {}
    for case in cases:
        net = case.net
        seen = ranges[case.key]
        if isinstance(seen, str):
            case.ref_error = seen
            continue
        quant = None
        if net.quantised_file():
            r = {n: (float(np.min(a)), float(np.max(a))) for n, a in seen.items() if np.size(a)}
            endless = [n for n, ends in r.items() if n in net.tensors and net.quantised(n) and not np.all(np.isfinite(ends))]
            if endless:   # (an EXP of an EXP, say: no scale holds it, and the converter refuses it)
                case.ref_error = "the float value of %s reaches infinity: no quantisation holds it" % endless[0]
                continue
            quant = quant_params(net, r, case.per_channel)
        data = build(net, quant, written=True)
        case.files = {"m.tflite": data}
        if case.refusal:
            case.reference = []
            continue
        order = _another_order(case)
        if order is not None:   # (the same model, its operators listed in another valid order)
            case.reordered = {"m.tflite": build(net, quant, written=True, listed=order)}
        feeds = {}
        for i in net.inputs:
            if net.quantised(i):
                s, z, _ = quant[i]
                axis = quant[i][2] if len(s) > 1 else None
                feeds[i] = quantise(case.feeds[i], np.array(s) if axis is not None else s[0],
                                    np.array(z) if axis is not None else z[0], QTYPES[net.qtype][0], axis)
            elif i in net.snapped:
                q = next(outs[0] for code, ins, outs, _ in net.ops if code == "QUANTIZE" and ins[0] == i)
                s, z, _ = quant[q]
                codes = quantise(case.feeds[i], s[0], z[0], QTYPES[net.qtype][0]).astype(np.float64)
                feeds[i] = ((codes - z[0]) * s[0]).astype(np.float32)
                case.coded = False   # (off the 8-bit grid of scale 1/128 now)
            else:
                feeds[i] = case.feeds[i]
        case.feeds = feeds
        every = list(net.outputs) + [n for n in net.acts() if n not in net.outputs and n not in net.inputs
                                     and n not in net.unsupported]
        path = "%s/%s.tflite" % (workdir, case.key.replace(":", "-"))
        with open(path, "wb") as f:
            f.write(build(net, quant, outputs=every, unsupported=False))
        jobs[case.key] = (path, feeds)
        models[case.key] = quant
    numpy_keys = {case.key for case in cases if case.form["reference"] == "numpy"}
    refs = _numpy({k: v for k, v in jobs.items() if k in numpy_keys})
    armnn_jobs = {k: v for k, v in jobs.items() if k not in numpy_keys}
    if armnn_jobs:
        refs.update(_armnn(workdir, armnn_jobs))
    for case in cases:
        if case.key not in refs:
            continue
        ref = refs[case.key]
        if isinstance(ref, str):
            case.ref_error = ref
            continue
        net, quant = case.net, models[case.key]
        real = {}
        for n, v in list(ref.items()) + [(i, case.feeds[i]) for i in net.inputs]:
            q = _quant_of(net, quant, n)
            real[n] = np.asarray(v, np.float64) if q is None else to_real(v, q)
        case.layers = _layer_info(net, quant, real, ref)
        fused = [o for code, ins, outs, options in net.ops if options and isinstance(options[1], dict)
                 and options[1].get("FusedActivationFunction", 0) for o in outs if o in case.layers]
        if fused:
            # what each operator with a fused activation computes before it, from the reference's
            # operands: a file may fold the operator into the one before and keep the activation
            # apart
            with np.errstate(all="ignore"):
                bare = tflite_ref.run(jobs[case.key][0], jobs[case.key][1], every=True, given=ref, bare=True)
            for o in fused:
                q = _quant_of(net, quant, o)
                v = np.asarray(bare[o], np.float64)
                case.layers[o]["pre"] = v if q is None else to_real(v, q)
        for code, ins, outs, options in net.ops:
            # a softmax's factor, which the file applies to its operand first
            if code == "SOFTMAX" and options[1]["Beta"] != 1.0 and outs[0] in case.layers:
                # (a constant operand, of real numbers, is its data)
                x = real[ins[0]] if ins[0] in real else np.asarray(net.tensors[ins[0]]["data"], np.float64)
                case.layers[outs[0]]["pre"] = x * options[1]["Beta"]
        case.outputs_of = list(net.outputs)
        case.reference = [ref[o] for o in net.outputs]
        case.compare = []
        for o, v in zip(net.outputs, case.reference):
            slack = _slack(case.layers, o, set())
            q = _quant_of(net, quant, o)
            if q is not None:
                codes = np.asarray(v)
                if net.quantised(o) and codes.size > 1 and np.all(codes == codes.reshape(-1)[0]):
                    case.ref_error = "the reference's output %r collapses to one code" % o
                step = min(q[0])
                case.compare.append(("codes", 1 + int(np.ceil(slack / step))))
            elif slack > 0:
                case.compare.append(("step", slack))
            else:
                case.compare.append(("float",))
        case.judge = judge
        case.tensors = _cut_tensors(net, quant, case.layers, ref)
        for n in _renamed(net):   # (a cut names the tensors of the file by the names it gives them)
            case.tensors.pop(n, None)
        if set(_renamed(net)) & set(net.inputs):
            case.tensors = {}   # (the file names a graph input otherwise: cuts name the graph's inputs by the model's)
        constant = _cut_constant(net, np.random.default_rng([case.seed, ROUTE_ID, case.index, 66]))
        if constant and case.tensors:
            # (every cut also takes this constant as an input of the file, fed with its values)
            case.tensors[constant] = (np.asarray(net.tensors[constant]["data"], np.float32), ("float",))
            case.cut_inputs = (constant,)
            case.form["cut_constant"] = constant
        weight = _cut_weight(net, quant, np.random.default_rng([case.seed, ROUTE_ID, case.index, 94]))
        ends = [t for t in case.tensors if weight and t in net.downstream(weight[0])]
        if ends:
            # (the cut takes this filter or bias as an input of the file, fed with its values as the model
            # stores them, in its layout, and ends at a tensor computed from it)
            end = ends[int(np.random.default_rng([case.seed, ROUTE_ID, case.index, 95]).integers(len(ends)))]
            case.tensors[weight[0]] = (weight[1], ("float",))
            case.cut = ((tuple(net.inputs) + tuple(case.cut_inputs) + (weight[0],), (end,)), None)
            case.form["cut_weight"] = weight[2]
        elif constant and constant == net.cut_folded and case.tensors:
            # (the cut ends at a tensor computed from the constant cut_folded's operator reads, as from each
            # graph input: else the converter leaves the input side uncut, and the constant a constant)
            cut_in = tuple(net.inputs) + (constant,)
            ends = [t for t in case.tensors if t != constant and all(t in net.downstream(i) for i in cut_in)]
            if ends:
                end = ends[int(np.random.default_rng([case.seed, ROUTE_ID, case.index, 98]).integers(len(ends)))]
                case.cut = ((cut_in, (end,)), None)
        if not net.hostile and net.second is None:   # (a cut that leaves out a graph input: core._omitted_input)
            case.cut_graph = {o: tuple(i for i in ins if i is not None) for _, ins, outs, _ in net.ops for o in outs}
        if net.cut_inputs_refused:
            # (refused at the ends the tensor reaches, where each other input of the cut reaches
            # them too: the converter leaves the input side uncut, with a warning, where one does not)
            reach = [net.downstream(i) for i in list(net.inputs) + list(case.cut_inputs)]
            case.cut_inputs_refused = {
                t: (pattern, frozenset(e for e in net.downstream(t) if all(e in r for r in reach)))
                for t, pattern in net.cut_inputs_refused.items()}
    for case in cases:
        if hasattr(case, "net"):
            # (a tensor the file names otherwise than drawn, Net.hostile, by a name no tensor drawn has: its name
            # there -> its own)
            case.drawn_names = {h["name"]: n for n, h in case.net.hostile.items()
                                if isinstance(h, dict) and "name" in h and h["name"] not in case.net.tensors}
            del case.net
        if hasattr(case, "calibration"):
            del case.calibration


# ---- judging each layer ----

def _candidates(layers, t, present, readers, pre_held=()):
    """The values a file layer named t may hold: tensor t, or (when the file folded operators into
    the one that computes t and kept t's name) a tensor computed from t alone through operators of
    one computed operand each, none of which the file holds, or such an operator's value before its
    fused activation (which the file then applies in a layer of its own; not where the file holds
    that value in a layer of its own, named in `pre_held`). (tensor, "value" or "pre") pairs."""
    chain = [(t, "value")]
    n = t
    while len(readers.get(n, [])) == 1:
        nxt = readers[n][0]
        if [i for i in layers[nxt]["inputs"] if i not in layers or not layers[i]["const"]] != [n]:
            break
        if "pre" in layers[nxt] and nxt not in pre_held:
            chain.append((nxt, "pre"))
        if nxt in present:
            break
        chain.append((nxt, "value"))
        n = nxt
    return chain


PREACT = "_preact_lx"
# A float layer computed from the reference's operands agrees with the reference's value within
# this fraction of its range: float32 arithmetic in another order (the whole chain's outputs get
# verify.core.FLOAT_RTOL, for what the order of a chain's operations adds up to).
LAYER_RTOL = 2e-5


def _own_rounding(layers, candidates, k):
    """The tensor whose rounding a layer holding candidate k stands for, when k itself only moves
    values (the last candidate before it that rounds), else None: the roundings of the others
    before it the file leaves out."""
    if layers[candidates[k][0]]["exact"] and candidates[k][1] == "value":
        rounding = [t for t, _ in candidates[:k] if not layers[t]["exact"]]
        if rounding:
            return rounding[-1]
    return None


def _bias_rounding(model, layer, info):
    """Per output channel, how far the bias of the file's convolution `layer` lies from the model's
    (`info`: the tensor it holds) where it holds the nearest code of a scale of its own: a bias that
    follows a filter re-quantised to one scale (quant_tensor) cannot hold a channel of another scale
    exactly. Else 0. The layer's value moves by as much, so that within it of a half step it may
    round either way (every code of a channel of zero weights at once)."""
    source = info.get("bias")
    if source is None or layer.op != "conv2d" or len(layer.inputs) != 3 or layer.shape[-1:] != [len(source)]:
        return 0.0
    bias = model.layers[layer.inputs[2]]
    if not bias.quantised or bias.params.get("data") is None or bias.shape != [len(source)]:
        return 0.0
    off = np.abs(bias.to_real(bias.params["data"]) - source)
    step = np.broadcast_to(np.asarray(bias.scale, np.float64), off.shape)
    return np.where(off <= 0.5 * step * (1 + 1e-6), off, 0.0)


def judge(model, case):
    """Raises Mismatch unless every layer of the file that holds a tensor of the model computes
    the reference's value of that tensor from the reference's values of its operands (each such
    layer is given the reference's value once judged), and every quantised output keeps the
    model's quantisation."""
    layers = case.layers
    # the tensors an output needs (the file keeps no other) and their readers among them
    live, stack = set(), [o for o in case.outputs_of if o in layers]
    while stack:
        n = stack.pop()
        if n not in live:
            live.add(n)
            stack.extend(i for i in layers[n]["inputs"] if i in layers)
    readers = {}
    for n in live:
        for s in layers[n]["inputs"]:
            readers.setdefault(s, []).append(n)
    faults = []
    judged = {}

    def fits(want, layer):
        return list(np.shape(want)) == layer.shape

    def cut_back(layer):
        # (the slice that cuts a convolution padded to more channels (conv_mul4) back, named after
        # it: that convolution's index, else None)
        if layer.op == "slice" and layer.inputs and layer.name == model.layers[layer.inputs[0]].name + "_slice":
            return layer.inputs[0]
        return None

    # (a tensor the file names otherwise than drawn, Net.hostile, is held under that name)
    drawn_name = {f: n for f, n in getattr(case, "drawn_names", {}).items() if f not in layers}

    def stands_for(layer):
        # (such a slice holds what the convolution's own name says, on the model's channels)
        if cut_back(layer) is not None:
            return model.layers[cut_back(layer)].name
        name = oxa_forms.spliced_from(layer.name) or layer.name
        return drawn_name.get(name, name)

    named, optional = {}, set()
    pre_layers = {layer.name[:-len(PREACT)] for layer in model.layers if layer.name.endswith(PREACT) and
                  stands_for(layer) not in layers}
    for i, layer in enumerate(model.layers):
        # (the importer names the operator of a fused activation it writes apart <t>_preact_lx;
        # folded again, that layer holds t)
        # (a chain the round trip splices after a layer takes its name, and the layer is renamed:
        # it may hold its tensor still, or another value the chain takes back to it (a doubling
        # folded into it): a float one is not judged, nor given a value, since a tolerance that its
        # operands' magnitude widens may pass another value for its tensor's; a quantised one,
        # whose tolerance is a step, is given its tensor's codes where it holds them, so that
        # the chain's last layer moves the codes the reference rounded)
        name = stands_for(layer)
        if oxa_forms.spliced_from(layer.name) not in (None, layer.name):
            optional.add(i)
        name = name[:-len(PREACT)] if name.endswith(PREACT) and name not in layers else name
        if name in layers and layer.op != "input" and not layers[name]["const"]:
            named[i] = name
    present = set(named.values())

    def candidates_of(layer, name):
        # (the operator before its activation, or (folded again) with it)
        if stands_for(layer).endswith(PREACT) and stands_for(layer) not in layers:
            return [(name, "pre")] * ("pre" in layers[name]) + [(name, "value")]
        return _candidates(layers, name, present, readers, pre_layers)

    # A convolution padded to more channels (conv_mul4), which a slice named after it cuts back,
    # holds its tensor beside channels of zeros, whatever tensor of its shape it may stand for.
    padded = {cut_back(layer) for layer in model.layers} - {None}
    for i, name in named.items():
        # A tensor computed from constants alone may be held in another layout (not judged), and
        # a layer of a shape no tensor it may hold has holds another value.
        layer = model.layers[i]
        if i not in padded and (i not in optional or layer.quantised) and any(
                fits(layers[t]["value"], layer) for t, _ in candidates_of(layer, name)):
            judged[i] = name
    present = set(judged.values())
    held = set()   # the tensors whose reference values the layers judged so far were given
    pre_held = set()   # the tensors whose value before their fused activation a layer was given

    def verdict(layer, stored, value, t, which="value", own=None):
        """None when the layer holds tensor t (or its value before its fused activation), else
        what differs. own: a tensor folded into the layer whose rounding is the layer's own."""
        info = layers[t]
        want = _real(info, which)
        if not fits(want, layer):
            return "its shape %s is not the tensor's %s" % (layer.shape, list(want.shape))
        want = want.reshape(layer.shape)
        ours = layer.to_real(stored)
        if layer.quantised and info["scale"] is None and layer.dtype in EIGHT_BIT:
            # a float tensor held in 8 bits by a fold that took a later quantisation for it (a pool
            # moved before the QUANTIZE that reads it): it saturates where that quantisation does
            limits = np.iinfo(layer.dtype)
            want = np.clip(want, layer.to_real(np.full(layer.shape, limits.min, layer.dtype)),
                           layer.to_real(np.full(layer.shape, limits.max, layer.dtype)))
        slack = _slack(layers, t, held | {own})
        if t in pre_held and which == "value" and info["scale"] is not None:
            # the activation of a value the layer before was given: the reference rounded that
            # value itself, and may have broken its ties the other way
            slack += info["scale"]
        finite = np.isfinite(want)
        if not np.array_equal(np.isfinite(ours), finite):
            return "non-finite values differ"
        if info["scale"] is not None or layer.quantised:
            unit = max(info["scale"] or 0.0, float(np.max(layer.scale)) if layer.quantised else 0.0)
            diff = (ours - want)[finite]
            err = float(np.max(np.abs(diff), initial=0.0))
            if err > unit * 1.001 + slack:
                return "differs by %.3g, %.2f steps past a tolerance of 1 step%s" % (
                    err, (err - slack) / unit, " and %.3g for what the file folds" % slack if slack else "")
            if info["scale"] is not None and not slack and which == "value":
                # A right layer computes the reference's codes but where a value lies within a
                # rounding error of a half step (a tie): few of its unsaturated codes differ, and
                # those as often up as down.
                codes = np.asarray(info["value"]).reshape(want.shape)
                limits = np.iinfo(codes.dtype)
                # (a value on a half step, a tie, may round either way)
                tie = np.zeros(want.shape, bool)
                if layer.quantised and len(layer.scale) == 1:
                    q = np.asarray(value, np.float64) / float(layer.scale[0])
                    near = 1e-3 + _bias_rounding(model, layer, info) / float(layer.scale[0])
                    tie = np.abs(np.abs(q - np.floor(q)) - 0.5) < near
                d = ((ours - want) / unit)[(codes > limits.min) & (codes < limits.max) & finite & ~tie]
                off = int(np.sum(np.abs(d) > 0.5))
                if off >= 2 and off > 0.1 * d.size:
                    return "%d of its %d unsaturated codes differ" % (off, d.size)
                if d.size >= 24 and abs(float(np.mean(d))) > 0.3 + 1.5 / np.sqrt(d.size):
                    return "its values drift by %.2f steps on average" % float(np.mean(d))
            return None
        span = max(float(np.ptp(want[finite])) if finite.any() else 0.0,
                   float(np.max(np.abs(want[finite]), initial=0.0)), info["peak"], 1e-6)
        err = float(np.max(np.abs(ours - want)[finite], initial=0.0))
        if err > LAYER_RTOL * span + slack:
            return "differs by %.3g (relative %.3g)" % (err, err / span)
        return None

    def hook(i, layer, stored, value):
        if i not in judged:
            return stored
        name = judged[i]
        candidates = candidates_of(layer, name)
        held_here = [c for k, c in enumerate(candidates)
                     if verdict(layer, stored, value, *c, own=_own_rounding(layers, candidates, k)) is None]

        def distance(c):
            want = _real(layers[c[0]], c[1])
            if not fits(want, layer):
                return np.inf
            want = want.reshape(layer.shape)
            finite = np.isfinite(want)   # (verdict holds the others to the same infinities)
            return float(np.max(np.abs(layer.to_real(stored) - want)[finite], initial=0.0))

        # (a tolerance that the operands' magnitude widens may pass several: the layer holds the
        # nearest, which its readers are then given; of two as near, the later, whose readers the
        # file's are: an add too small to move float32 values of 1e7 leaves the layer as near to
        # the sum as to its operand, and the operand given in its place is off by the add)
        found = min(reversed(held_here), key=distance) if held_here else None
        if found is None and i in optional:
            return stored
        if found is None:
            faults.append("layer %r (%s): %s" % (layer.name, layer.op, verdict(layer, stored, value, name)))
            found = candidates[0]
        want = _real(layers[found[0]], found[1])
        if not fits(want, layer):
            return stored
        (held if found[1] == "value" else pre_held).add(found[0])
        return layer.to_codes(want.reshape(layer.shape))

    feeds = [case.feeds[drawn_name.get(model.layers[i].name, model.layers[i].name)] for i in model.inputs]
    model.run(feeds, hook=hook)
    # (what no output needs the file leaves out: every layer but an input is an output or read)
    read = {j for layer in model.layers for j in layer.inputs}
    faults += ["layer %r (%s): no layer reads it and no output names it" % (layer.name, layer.op)
               for i, layer in enumerate(model.layers)
               if layer.op != "input" and i not in read and i not in model.outputs]
    for k, index in enumerate(model.outputs):
        layer = model.layers[index]
        ref = np.asarray(case.reference[k])
        info = layers.get(layer.name)
        if info is None or info["scale"] is None or not layer.quantised or layer.dtype != ref.dtype:
            continue
        scales, zeros = info["quant"][0], info["quant"][1]
        if len(layer.scale) != len(scales) or not np.allclose(np.asarray(layer.scale, np.float64), scales, rtol=1e-6) \
                or [int(z) for z in np.broadcast_to(layer.zero, len(zeros))] != [int(z) for z in zeros]:
            faults.append("output %r: quantised by scale %s, zero %s, the model's output by %s, %s"
                          % (layer.name, list(layer.scale), list(layer.zero), list(scales), list(zeros)))
    if faults:
        raise Mismatch("layer", "; ".join(faults[:4]))
