"""NNEF route: flat NNEF 1.0 documents with their tensor files, converted with nnef_format "nchw" or
"nhwc" and compared with a numpy computation of what the document means (4-D data NCHW).

A model has one or two graph inputs (rank 4 mostly, else 2, 3 or 5; a second input has the first
one's shape) and one to four operations, each reading the last result or an earlier one, so that a
tensor may have several readers; its outputs are the last result and at times earlier ones (the
other parts of a split or unstack, an intermediate). Every translator of the importer's table is
drawn over the attribute space the document allows:

- windows over 4-D data: conv (groups 1, depthwise with a multiplier, grouped; explicit or
  automatic padding; strides; dilations; a bias variable, a literal (1.0 and integers among them)
  or none; a filter of real values
  or of int8 codes under a graph.quant entry, at times read by a second conv, of the same grouping
  or of another (a plain and a grouped one); any border where the
  window stays inside its input), separable_conv (a bias variable, a literal or none), max_pool and avg_pool (border 'ignore' or
  'constant', any where nothing is padded), box (normalised or not, dilated);
- element-wise operations at every rank: the unary ones (log, sqrt and rsqrt of absolute values),
  add, sub, mul, div and pow with an operand that is a variable of any rank up to the data's (each
  extent the data's or 1, aligned at dimension 0 as the document broadcasts), a literal (real or
  integer), a `constant` operation, a variable of quantised codes (zero point, min and max,
  linear_quantize) or other data; clamp (literal bounds, 0 and 6, 0 and 5, -0.5 and 6 among them,
  variable and computed bounds, a literal 0 and a computed one), prelu (of zero slopes too, read
  by a div as its divisor, a pow or an rsqrt), leaky_relu, elu, add_n;
- softmax, the reductions (sum with normalize), concat, slice (negative begins, an end of 0,
  strides), pad of every rank, split, stack, unstack, squeeze, unsqueeze, reshape (axis_start and
  axis_count), transpose, batch_normalization (statistics of any rank up to the data's);
- linear (one to seven units; its filter real or quantised, a [1, 1] or [1, n] bias, a literal (a
  real number, or drawn apart 0.0, 0 or 2) or none) and matmul (2-D and batched 3-D, a variable on
  either side, transposeA and transposeB, data by data), whose [1, n] operands the document keeps
  2-D;
- variables read by several operations (a variable of a shape drawn before is drawn again at times),
  variables read as data (a [1, n] one mostly), quantised codes for any variable whose values are
  free.

Arguments at the document's defaults are left out now and then (a conv's padding, stride,
dilation, groups, bias and border, a pool's padding, border and stride, box's normalize, border,
stride and dilation, separable_conv's bias, padding, stride and dilation, pad's border and value,
elu's alpha, softmax's axes, reshape's axis_start, linear's bias; form["left_out"] names them);
images are square in a third of the models (conv windows alike along both axes), a
conv is followed by batch_normalization of its result (read by another operation too, or also an
output, or with statistics along the height or width), transposes may list the leading axes alone, and a slice's end of 0 may come with a
stride of one. Those draws come from generators of their own (Gen.extra; Gen.lean for the
arguments left out since), so the models' other draws stay as they were.

Some cases hold one operation the file cannot express (a window, stride, padding or dilation of a
pool or box along the batch or channel axis, a dilated pool, a softmax over no axis, a conv whose
filter is a graph input, a conv or pool of rank 3, sample, separable_deconv, a matmul of 4-D data,
a border the written layer cannot compute): they must be refused with an error naming the node and
the reason. Now and then (a generator of its own) a model also holds a `constant` it cannot hold,
its value list of neither one item nor its shape's count or an integer one outside 32 bits: it
must be refused naming the constant.

Operations no translator takes (tile, gather, nearest_upsample, multilinear_upsample,
nearest_downsample, area_downsample; each over its attributes: repeats on every axis, gather's axis
and indices of rank 0 to 2, factors per spatial axis, every method and border) come in two ways,
each from a generator of its own: in a third of the refusal models, read by an output through a
reader that takes the shape the document infers for them exactly (a concat with a variable of that
shape, a reshape to it), refused with the error naming the operation and its node; and in a sixth
of the models that convert, with a result no output needs, the outputs checked by value as before.
The refusal models also draw a tile whose repeats do not match its input's rank, a gather axis
outside its input's, a downsampling factor that does not divide its extent, and a quantised
variable whose graph.quant entry gives a parameter of another extent along its first axis: each
refused with the document's own error.

Later still, a generator of its own draws in a quarter of the refusal models a transpose whose
axes are no permutation (an entry negative, repeated or past the rank, one that skips 0, a list
longer than the rank) or a reshape whose shape the document rejects (a volume past 64 bits, two
-1s, a negative extent, another count of items, a -1 the rest do not divide, a 0 past the rank,
axis_start or axis_count out of range), each refused with the document's own error; in a fifth of
the variables whose values are free, a tensor file of integer items (unsigned, signed by code or
by the flag early writers set; 8 to 64 bits) or of its own linear quantisation (8, 16 or 32 bits),
and in a quarter of the quantised variables codes held as plain integer items;
and in a fifth of the models that convert
one more form beside their outputs: a reshape to 4-D that changes its data's shape, read by
reshapes that change it again and itself an output, or read also by a relu (before, between or
after them); or a clamp whose bounds are equal everywhere or in some channels (literal, from 0,
variables), of the data or of exp(100 x), which float32 takes to infinity.

Later again, each from a generator of its own: in a sixth of the refusal models, an operation whose
arguments the document rejects or no translator reads (a real where an integer, a logical or a
string is declared, a string, a logical or a list where a real is, an argument without a default
left out, an operation of real literals alone: a unary one, clamp, softmax, reshape, unsqueeze,
max_pool, add_n or stack; the reals written in every form the document allows: a trailing point,
exponents, -0.0), refused with the error naming the argument or operand and quoting the value as
the shortest text that reads back as it; and in a quarter of all the models, comments in the document (a line of
their own before the version or between statements, after a statement or a tab, a bare '#', and
one on the last line with no line end), which change nothing (form["comments"]). Past the first
two turns of FOCUS, a generator of its own puts in a quarter of the refusal models an argument's
value nested in lists and tuples below, at or past the deepest the document holds, or a result
list so nested (_nested): refused as nested too deeply past it, else with the error of the value's
type or of the result.

Later yet, past the first two turns of FOCUS (_refused_yet, _later_yet): refusal models with a
tensor file of another version than 1.0, a graph.quant 'bits' outside 1..32 (or no integer, or
left out), or a slice whose lists differ in length, whose axes lie outside or repeat, or whose
stride is 0 or negative; in the models that convert, a slice over any axes in any order (bounds past
the axis) and variables of codes of 1 to 32 bits under linear_quantize or min_max_linear_quantize.
Later on (_refused_on, _later_on): refusal models with a tensor file whose items are of a width no
item type takes (or their own type does not), or logical, or a graph.quant parameter given as a
ragged array; in the models that convert, variables held in every item a tensor file takes for real
values, and codes whose quantisation's parameters are nested arrays that broadcast.
Then, past the first two turns of FOCUS (a generator of its own, _bad_split, _later_split):
refusal models with a split the document rejects, one fault alone (its axis below 0 or past the
rank, a count of ratios other than the results', a ratio of 0, negative or past the largest extent,
ratios whose sum does not divide the extent), refused with the document's error naming its first
result; in the models that convert, a split of any rank along any axis into one to four parts, the
ratios drawn by value, its parts outputs. Likewise for unstack (_bad_unstack, _later_unstack):
refusal models with an unstack whose axis lies below 0 or past the rank, or whose results are not
as many as the extent, refused with the document's error naming its first result; in the models
that convert, an unstack of any rank along any axis (one of extent 1 among them: a single result),
at times one of its results unstacked again down to rank 1, whose results are scalars. Among
those refusal models also a max_pool_with_index, whose two results no translator takes, either of
them read by the output: refused naming the operation's node by its first result.

Then, past the first 25 turns of FOCUS, two thirds of the refusal models come from a generator of
their own (_refused_more, _inferred_more): operations no translator takes read through a reader of the shape
the document infers for them (deconv, debox and desample with output_shape, padding or neither,
strides, dilations, groups and biases; argmax_pool, cast, select of broadcast operands and a
logical condition, copy_n, update, the region pools and aligns, the local normalisations), each of
any rank it takes; their arguments and windows of shapes the document rejects (a window, stride or
dilation of 0, negative or past 2^40, groups or a deconv filter that do not fit the channels, an
output_shape, rois, times, value or size of another count or shape), refused with the document's
error; and forms the translators refuse (a box or pool moving, striding, padding or dilating along
the batch or channel axis, a conv filter computed or of integers or logicals, windows of rank other
than 4, borders the layer cannot compute, explicit or automatic padding, and every form of
REFUSED), statements the grammar rejects and variables the files cannot give (a label of a
character no label takes, empty or leading out of the folder, a tensor file of another shape,
codes under no graph.quant entry, a graph.quant entry the grammar rejects), each refused with its exact error; in a sixth of the
refusal models left, a tensor file cut short, running past its data or whose header gives another
data length (_refused_bytes), and in an eighth of those left an extension named after the version
(_refused_extension). Past them too, a sixth of the models that convert add a clamp whose
bounds are drawn apart (_clamp_mixed: literals, variables of broadcast shapes, computed from the data
or from a variable, in any mix), and another sixth a 2-D variable read transposed as a product's
right-hand side and read again by another product (_matmul_shared). Past the first two turns,
a sixth of them add a convolution whose filter variable a reshape reads as well (_filter_read_otherwise).
In a third of every model that converts, a generator of its own adds a fold's pattern on the
graph's input whose conditions are met at their edges (_fold_edges): a conv then a mul or add of
one value per channel, one that broadcasts ([1], [1, 1, 1, 1], a literal), the full tensor, or the
full tensor of per-channel values but one entry (first, middle or last), or a batch_normalization
whose parameters leave the values as they are but one entry; a linear or a matmul of its weights
transposed, over the batch's rows or more, then such an add; the conv's filter or bias, the
product's weights or bias, read by a second conv or product or by a reshape that is an output, which
must see the variable as the document gives it; a prelu whose slopes are all 0 but one, or all 0.

Past the first 25 turns too, a third of the refusal models, and two thirds of those that
_refused_more leaves, come from generators of their own (_refused_late): a tensor file whose header
the reader refuses (shorter than the header or the header alone, a wrong magic byte, a rank past 8,
or of 8 and another shape than declared, extents whose count of items or of bits overflows 64 bits,
an extent of 0, a vendor's item type, logical items of 16 to 64 bits); a window whose lists the
document rejects (a size, stride, dilation or padding of another count, a padding past 2^40, a
window wider than its padded input); a conv, linear, matmul (vectors among them), concat, stack,
resampling, pad or add_n whose operands' shapes, factors, padding or axis it rejects; a statement
the grammar or the document's checks reject (UNGRAMMATICAL, an 'external' beside the graph's inputs,
an output never assigned, a fragment, a graph.quant of UNQUOTED); a stride or dilation of 2^31 or
past it, a padding past 2^31 (_window_huge); or a slice of _bad_slice: each refused with its exact
error. And a sixth of the models that convert add a product of a 2-D variable by itself, one side
read transposed (_self_product).

The forms drawn past the first 25 turns are drawn before them too, past the first two, from
generators of their own whose keys keep the fixed sample's models as they were: a third of the
refusal models left by those below come from _refused_late, _refused_more, _inferred_more,
_refused_bytes or _refused_extension, and a sixth of the models that convert each add the form of
_clamp_mixed, _matmul_shared and _self_product, so that a run of every route (600 NNEF models)
meets them.

Past the first two turns of FOCUS, generators of their own draw first, in an eighth of the refusal
models, an extent or operand the reader rejects (_extent_fault): a pad or tile that takes an extent
past 2^40 (a tile of 2^40 taken, and refused as no translator takes it), repeats that are not
positive, slopes of a prelu that do not broadcast onto its input or widen it, an integer literal
past 32 bits in an operation of integer results (after one at 32 bits' edge, taken), a graph.quant
entry whose min and max differ in shape, one of whose parameters has more dimensions than the
codes, is left out or (a flag) is no logical value; in a twelfth of those left, a document whose
version is no number or another than 1.0, whose graph body is left open or followed by text, or
whose byte-order mark is cut short, doubled or inside the text, each refused with its error at its
place (_frame_fault); and in a twelfth of those left, a slice of _bad_slice, or one walking
backwards along some of its axes (begun at the axis' end, past it or before its front) read by a
stack with a variable of another shape, whose error gives the slice's shape as Python slices the
same bounds, or refused as empty (_backward_read). A tenth of the models that convert begin with a
byte-order mark, which changes nothing (form["bom"]), and one model in fifty is a document given
alone, without its folder (_alone): its variables get random values, and the model adds to its
input what is 0 exactly when the real ones lie in [0, 1) and span more than a half; beside them an
integer variable, or a variable of strings or a logical one, each refused with its exact error.
Past the first two turns of FOCUS too, generators of their own draw codes over the whole value
space of their quantisation (zero_point_linear_quantize, linear_quantize or
min_max_linear_quantize of 1 to 8 bits mostly, else 16, 32 or a width between; signed or not,
symmetric or not; parameters one value or one per index of the first axis; the codes held in
items of 8 to 64 bits, quantised or plain): in a twelfth of the refusal models a variable of codes
one or more of which lie past what the bits make, refused with the file's own error naming the
first (_codes_past), and in a sixth of the models that convert an addition of a variable whose
codes span every code the bits make, the lowest and the highest among them (_later_codes).

Each case says the layout the README promises for its inputs and outputs: under "nchw" a 4-D input
is fed NHWC, under "nhwc" as declared; a 4-D output is NHWC unless it is held in the document's own
order (an input kept as declared, the document's own transpose [0, 2, 3, 1] of NHWC-held data, and
what element-wise operations, softmax, reductions, concat, slice, split, pad and add_n compute from
such data). A form's `ops` lists the NNEF operations its document holds.

Beside each value the generator carries a bound of its float32 rounding (T.m, Case.bounds): at each
element the magnitudes that float32 arithmetic rounds in computing it, each operation adding its
own result's (and a sum's, times the depth of its additions) to what its derivative makes of its
operands' bounds; rsqrt, log, sqrt, div and pow take the largest change over their operands'
rounding intervals, infinite where one reaches a pole. Where an output is ill-conditioned (the
rsqrt of a sum that nearly cancels) the comparison allows core.ROUNDING times the bound; elsewhere
the bound lies far below the float tolerance and changes nothing."""

import json
import re
import struct

import numpy as np

from test_textlift import dat_bytes
from verify.core import ROUNDING, Case, Sweep, apart, coded_draw, draw_groups, on_grid, pick, statistics_at_edges

ROUTE_ID = 4


def f64(array):
    """What a float32 tensor file holds, as float64."""
    return np.asarray(array, np.float32).astype(np.float64)


class T:
    """A tensor of the document: its name, its value, where the file holds it when 4-D ("own":
    the document's order, "converted": NHWC), and the bound of its float32 rounding (see the
    module's text; a value given as it is, an input or a variable, rounds its own magnitude)."""

    def __init__(self, name, value, order=None, m=None):
        self.name, self.v, self.order = name, value, order
        self.m = _magnitude(value) if m is None else m

    @property
    def rank(self):
        return self.v.ndim


class Doc:
    def __init__(self, rng, paths=None):
        self.rng = rng
        # (a generator of its own: whether a variable's label is a path into a folder)
        self.paths = paths if paths is not None else np.random.default_rng(0)
        self.labels = {}     # variable -> its label, where it is not the variable's name
        self.lines, self.tensors, self.count = [], {}, 0
        self.quant = {}      # variable -> (item type, its graph.quant entry)
        self.shared = {}     # variable -> its real values, for variables any value fits
        self.ops = set()
        self.floats = np.dtype(np.float32)   # the item type of the tensor files of real values
        # (a generator of its own: whether a variable whose values are free is held as integers or
        # as the tensor file's own linear quantisation, ITEMS; the files written so, by variable)
        self.items = np.random.default_rng(0)
        self.files = {}
        # (a generator of its own where the document holds comments, else None; the places they took)
        self.notes, self.comments = None, []
        self.extensions = []   # extension statements after the version
        self.quant_text = None   # graph.quant's text where it is not the entries of `quant` (a fault in it)
        # a change made to the document's whole text at last (a fault in it), else None; it puts the
        # error the text is refused with, at its place, in `error`
        self.rewrite, self.error = None, None
        self.bom = b""   # the bytes before the text: a byte-order mark (or a fault in one)

    def name(self, prefix="t"):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def var(self, array, shared=True, quantised=False):
        """A variable holding `array`: (its name, the real values the document gives it). With
        `shared`, a variable of the same shape drawn before is read again at times; with
        `quantised`, the tensor file holds int8 or uint8 codes that a graph.quant entry reads."""
        array = np.asarray(array, np.float64)
        if shared and self.rng.integers(4) == 0:
            same = [n for n, v in self.shared.items() if v.shape == array.shape]
            if same:
                n = pick(self.rng, same)
                return n, self.shared[n]
        n = self.name("v")
        quantised = quantised or (shared and self.rng.integers(8) == 0)
        if quantised:
            codes, real, item, entry = _quantised(self.rng, array)
            if self.items.integers(4) == 0:   # plain integer items, which the graph.quant entry reads all the same
                item = {2: 1, 3: 4}[item]
            self.tensors[n] = codes
            self.quant[n] = (item, entry)
        elif shared and self.items.integers(5) == 0:
            self.tensors[n], real, self.files[n] = _items(self.items, array)
        else:
            # (float16 or float64 items where the document's files hold them so: the reference
            # computes with the values they hold)
            self.tensors[n] = array.astype(self.floats)
            real = f64(self.tensors[n]) if self.floats.itemsize <= 4 else array
        label = n
        if self.paths.integers(4) == 0:   # a label that is a path: its tensor file lies in a folder
            label = self.labels[n] = "%s/%s" % (pick(self.paths, ["w", "layer_1/weights"]), n)
        self.lines.append("%s = variable(shape = %s, label = '%s');" % (n, list(array.shape), label))
        self.ops.add("variable")
        if shared:
            self.shared[n] = real
        return n, real

    def const(self, array):
        """A `constant` operation holding `array` (one value filling it, or every value)."""
        array = np.asarray(array, np.float32)
        one = bool(self.rng.integers(2))
        if one:
            array = np.full(array.shape, array.flat[0], np.float32)
        values = [float(array.flat[0])] if one else [float(a) for a in array.flat]
        n = self.name("c")
        self.lines.append("%s = constant(shape = %s, value = [%s]);"
                          % (n, list(array.shape), ", ".join(repr(v) for v in values)))
        self.ops.add("constant")
        return n, f64(array)

    def op(self, text, results=1):
        """An operation; its result's name (a list of `results` names for array results)."""
        self.ops.add(re.match(r"\s*(\w+)", text).group(1))
        if results == 1:
            n = self.name()
            self.lines.append("%s = %s;" % (n, text))
            return n
        names = [self.name() for _ in range(results)]
        self.lines.append("[%s] = %s;" % (", ".join(names), text))
        return names


def _quantised(rng, real):
    """`real` stored as codes under one of the document's linear quantisations: (codes, the real
    values they stand for, the tensor file's item type, the graph.quant entry)."""
    forms = ["zero_point", "min_max", "linear"] + (["per_channel"] if real.ndim > 1 and real.shape[0] > 1 else [])
    form = pick(rng, forms)
    if form == "zero_point":
        scale, zero = float(np.round(rng.uniform(0.005, 0.02), 4)), int(rng.integers(-10, 11))
        codes = np.clip(np.round(real / scale) + zero, -128, 127).astype(np.int8)
        entry = "zero_point_linear_quantize(zero_point = %d, scale = %r, bits = 8, signed = true, symmetric = false)" \
            % (zero, scale)
        return codes, (codes - float(zero)) * scale, 3, entry
    if form == "per_channel":   # one scale for each index of the leading axis
        scale = np.round(rng.uniform(0.005, 0.02, real.shape[0]), 4)
        s = scale.reshape((-1,) + (1,) * (real.ndim - 1))
        codes = np.clip(np.round(real / s), -127, 127).astype(np.int8)
        entry = "zero_point_linear_quantize(zero_point = 0, scale = %s, bits = 8, signed = true, symmetric = true)" \
            % [float(v) for v in scale]
        return codes, codes * s, 3, entry
    lo, hi = float(np.floor(real.min() * 10) / 10), float(np.ceil(real.max() * 10) / 10 + 0.1)
    if form == "min_max":       # signed codes -127..127 span [min, max]
        step = (hi - lo) / 254
        codes = (np.clip(np.round((real - lo) / step), 0, 254) - 127).astype(np.int8)
        entry = "min_max_linear_quantize(min = %r, max = %r, bits = 8, signed = true, symmetric = true)" % (lo, hi)
        return codes, (codes + 127.0) * step + lo, 3, entry
    step = (hi - lo) / 255      # linear_quantize: unsigned codes 0..255 span [min, max]
    codes = np.clip(np.round((real - lo) / step), 0, 255).astype(np.uint8)
    return codes, codes / 255.0 * (hi - lo) + lo, 2, "linear_quantize(min = %r, max = %r, bits = 8)" % (lo, hi)


# The tensor files' other items for real values: integers, unsigned (code 1), signed (code 1 with
# its first parameter word set, or code 4), and codes of the file's own linear quantisation (code
# 0x10, its min and max in the first two parameter words): (name, numpy type, code, width in bits).
ITEMS = [("unsigned", np.uint8, 1, 8), ("unsigned", np.uint16, 1, 16), ("unsigned", np.uint32, 1, 32),
         ("signed_flag", np.int16, 1, 16), ("signed_flag", np.int32, 1, 32), ("signed", np.int8, 4, 8),
         ("signed", np.int32, 4, 32), ("signed", np.int64, 4, 64), ("linear", np.uint8, 0x10, 8),
         ("linear", np.uint16, 0x10, 16), ("linear", np.uint32, 0x10, 32)]


def _items(rng, array, item=None):
    """`array` held in one of ITEMS (`item`, else drawn; its values rounded to integers, of their
    absolute values for unsigned items): (the items, the real values the file gives, the file's
    bytes)."""
    form, dtype, code, bits = item or ITEMS[int(rng.integers(len(ITEMS)))]
    params = b""
    if form == "linear":
        lo, hi = np.float32(array.min()), np.float32(array.max() + 0.5)
        top = 2.0 ** bits - 1
        items = np.round((array - float(lo)) / (float(hi) - float(lo)) * top).astype(dtype)
        real = f64(items.astype(np.float64) / top * (float(hi) - float(lo)) + float(lo))
        params = struct.pack("<ff", lo, hi)
    else:
        # (+ 0.0: an integer item holds no negative zero, which rounding a small negative value gives)
        real = np.round(np.abs(array) * 2 if form == "unsigned" else array * 2) + 0.0
        items = real.astype(dtype)
        if form == "signed_flag":
            params = struct.pack("<f", 1.0)   # (early writers put 1.0f there)
    return items, real, _tensor_file(items, code, params)


def _tensor_file(items, code, params=b"", bits=None):
    """A tensor file of `items` under the item type `code`, its parameter words `params`; logical
    items of `bits` 1 are packed a bit each, the first in a byte's highest bit."""
    payload = np.packbits(items.ravel()).tobytes() if bits == 1 else \
        items.astype(items.dtype.newbyteorder("<")).tobytes()
    header = struct.pack("<BBBBII8III", 0x4E, 0xEF, 1, 0, len(payload), items.ndim,
                         *(list(items.shape) + [0] * (8 - items.ndim)), bits or items.dtype.itemsize * 8, code) + params
    return header + b"\0" * (128 - len(header)) + payload


def _pairs(p):
    return "[%s]" % ", ".join("(%d, %d)" % tuple(a) for a in p)


def _auto_pad(n, k, s, d):
    out = -(-n // s)
    t = max((out - 1) * s + (k - 1) * d + 1 - n, 0)
    return (t // 2, t - t // 2)


def conv_nchw(x, w, b, stride, dilation, pads, groups):
    """Correlation of NCHW data with an [O, C / groups, kh, kw] filter."""
    x = np.pad(x, [(0, 0), (0, 0), pads[0], pads[1]])
    o, ipg, kh, kw = w.shape
    oh = (x.shape[2] - (kh - 1) * dilation[0] - 1) // stride[0] + 1
    ow = (x.shape[3] - (kw - 1) * dilation[1] - 1) // stride[1] + 1
    y = np.zeros((x.shape[0], o, oh, ow))
    opg = o // groups
    with np.errstate(invalid="ignore"):
        for i in range(kh):
            for j in range(kw):
                patch = x[:, :, i * dilation[0]: i * dilation[0] + (oh - 1) * stride[0] + 1: stride[0],
                          j * dilation[1]: j * dilation[1] + (ow - 1) * stride[1] + 1: stride[1]]
                for g in range(groups):
                    y[:, g * opg:(g + 1) * opg] += np.einsum("nchw,oc->nohw", patch[:, g * ipg:(g + 1) * ipg],
                                                             w[g * opg:(g + 1) * opg, :, i, j])
    return y + np.reshape(b, (1, -1, 1, 1))


def _windows(x, kh, kw, sh, sw):
    oh = (x.shape[2] - kh) // sh + 1
    ow = (x.shape[3] - kw) // sw + 1
    return np.stack([x[:, :, i:i + (oh - 1) * sh + 1:sh, j:j + (ow - 1) * sw + 1:sw]
                     for i in range(kh) for j in range(kw)])


def _magnitude(value):
    """The rounding bound of a value given as it is: its magnitude."""
    return np.abs(np.where(np.isfinite(value), value, 0)).astype(np.float64)


def _bound(m, value):
    """A computed rounding bound, kept where `value` is finite (a non-finite value compares by its
    kind, and its bound carries nothing further) and infinite where it is unknown."""
    m = np.asarray(m, np.float64)
    return np.where(np.isfinite(value), np.where(np.isnan(m), np.inf, m), 0.0)


def _depth(n):
    """The additions a sum of n terms rounds through, pairwise."""
    return 1 + int(np.ceil(np.log2(max(n, 1))))


def _change(f, operands, poles=None):
    """The largest change of f(*values) over its operands' rounding intervals (value, bound pairs),
    in units of ROUNDING: f taken at the intervals' ends (f monotonic in each); infinite where
    `poles`, given the intervals' (low, high) ends, says an interval reaches a pole."""
    ends = [(v - ROUNDING * m, v + ROUNDING * m) for v, m in operands]
    with np.errstate(all="ignore"):
        at = f(*[v for v, _ in operands])
        worst = np.zeros(np.shape(at))
        for pick_ in np.ndindex(*(2,) * len(ends)):
            worst = np.fmax(worst, np.abs(f(*[e[k] for e, k in zip(ends, pick_)]) - at))
        if poles is not None:
            worst = np.where(poles(*ends), np.inf, worst)
        return worst / ROUNDING


def _aligned(array, rank):
    """`array` with 1s appended up to `rank`: how the document broadcasts a shorter operand."""
    return array.reshape(array.shape + (1,) * (rank - array.ndim))


def _operand_shape(rng, shape, rank):
    """A shape of `rank` that broadcasts onto `shape` aligned at dimension 0: each extent that of
    the data or 1."""
    return tuple(int(shape[i]) if rng.integers(2) else 1 for i in range(rank))


def _follow(*operands):
    """Where an element-wise result is held: converted when a 4-D data operand is."""
    return "converted" if any(t.order == "converted" for t in operands if t.rank == 4) else "own"


def _reshaped_order(before, after):
    """A reshape to 4-D gives NHWC, unless it keeps the shape (a copy follows its data)."""
    return before.order if before.v.shape == after.shape else "converted"


class Gen:
    """The state of one model's generation: the document and the tensors operations may read."""

    def __init__(self, rng, doc, fmt, extra=None, lean=None, later=None):
        self.rng, self.doc, self.fmt, self.pool = rng, doc, fmt, []
        # the draws added after the models were fixed, apart from the model's own generator
        self.extra = extra if extra is not None else np.random.default_rng(0)
        # whether an argument at the document's default is left out (for the arguments Gen.extra
        # does not draw so), apart from both
        self.lean = lean if lean is not None else np.random.default_rng(0)
        # the literal biases of the windows (1 and integers among them), apart from all three
        self.later = later if later is not None else np.random.default_rng(0)
        self.keep = []   # results that are outputs beside the last one
        self.left_out = set()   # "operation.argument" of every argument left out at its default

    def leaves(self, op, arg, rng=None, when=1):
        """Whether the argument `arg` of `op`, which holds the document's default, is left out:
        half the time, when `rng` (Gen.lean by default) draws `when` of 0 and 1; recorded in
        left_out."""
        out = int((self.lean if rng is None else rng).integers(2)) == when
        if out:
            self.left_out.add("%s.%s" % (op, arg))
        return out

    def add(self, name, value, order=None, m=None):
        """A result of the document; `m`, its rounding bound, is left out only for a value given as
        it is (an input, a variable read as data)."""
        value = np.asarray(value, np.float64)
        t = T(name, value, order if np.ndim(value) == 4 else None, None if m is None else _bound(m, value))
        self.pool.append(t)
        return t

    def relu(self, t):
        return self.add(self.doc.op("relu(%s)" % t.name), np.maximum(t.v, 0), t.order, t.m)

    def partner(self, t, shape=None):
        """Other data of `t`'s shape (or `shape`): an earlier tensor, else relu(t)."""
        shape = t.v.shape if shape is None else tuple(shape)
        others = [p for p in self.pool if p is not t and p.v.shape == shape]
        if others and self.rng.integers(3):
            return pick(self.rng, others)
        return self.relu(t) if shape == t.v.shape else None

    def operand(self, shape, rank, positive=False, away=False, kind=None):
        """A non-data operand for `shape` data: (its text, its value aligned to the data's rank, its
        kind, "converted" where it is 4-D data computed from a variable, which the layout holds
        converted, else None). A variable of rank 1..rank (each extent the data's or 1), of quantised codes at times,
        or (drawn apart, one variable in four) computed from one by abs or neg, a constant operation,
        or a literal."""
        rng, doc = self.rng, self.doc
        kind = kind or pick(rng, ["variable", "variable", "variable", "quantised", "constant", "literal", "integer"])
        if kind == "variable" and self.extra.integers(4) == 0:
            # (computed data of lower rank than the data: held in the layout computed 4-D data takes)
            kind = "computed"
        if kind in ("literal", "integer"):
            k = float(np.round(rng.uniform(0.5, 2.0), 3)) if kind == "literal" else int(rng.integers(1, 4))
            if not positive and not away and rng.integers(2):
                k = -k
            return str(k), np.full((1,) * rank, float(k)), kind, None
        pshape = _operand_shape(rng, shape, int(rng.integers(1, rank + 1)))
        k = rng.uniform(0.5, 2.0, pshape) if positive else rng.standard_normal(pshape)
        if away:
            k = np.sign(k) * (np.abs(k) + 0.5)
        if kind == "constant":
            n, real = doc.const(k)
        elif kind == "computed":
            v, real = doc.var(k, shared=False)
            op = "abs" if positive else pick(self.extra, ["abs", "neg"])
            n, real = doc.op("%s(%s)" % (op, v)), np.abs(real) if op == "abs" else -real
        else:
            n, real = doc.var(k, shared=not (positive or away), quantised=kind == "quantised")
            if (positive or away) and np.any(np.abs(real) < 0.25):
                n, real = doc.var(k, shared=False)
        return n, _aligned(real, rank), kind, "converted" if kind == "computed" and len(pshape) == 4 else None


# ---- operations: (gen, t) -> (results, form) or None ----

def _conv_window(rng, h, w, alike=False):
    """A convolution's window over h x w: (kh, kw, stride, dilation, automatic padding?, the
    padding pairs), or None when it does not fit; `alike`: the same along both axes."""
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    stride = [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    dilation = [1, 1] if rng.integers(2) else [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    if alike:
        kw, stride, dilation = kh, [stride[0]] * 2, [dilation[0]] * 2
    auto = bool(rng.integers(2))
    pads = ([_auto_pad(h, kh, stride[0], dilation[0]), _auto_pad(w, kw, stride[1], dilation[1])] if auto else
            [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))])
    if alike and not auto:
        pads[1] = pads[0]
    if (h + sum(pads[0]) - (kh - 1) * dilation[0] - 1) < 0 or (w + sum(pads[1]) - (kw - 1) * dilation[1] - 1) < 0:
        return None
    return kh, kw, stride, dilation, auto, pads


def _window_text(g, padding, stride, dilation, groups, border=""):
    """The window attributes of a conv, each at its default (padding [], stride and dilation of
    ones, groups 1) left out half the time: the converter reads the document's defaults."""
    parts = []
    for name, value, default in (("padding", padding, "[]"), ("stride", stride, [1, 1]),
                                 ("dilation", dilation, [1, 1]), ("groups", groups, 1)):
        if value != default or not g.leaves("conv", name, g.extra, when=0):
            parts.append("%s = %s" % (name, value))
    return "".join(", " + p for p in parts) + border


def _literal_bias(g, bias):
    """A window's literal bias: `bias`, else (drawn by Gen.later) 1.0 or an integer from -2 to 2.
    (its value, its text)"""
    form = int(g.later.integers(4))
    if form == 0:
        return 1.0, "1.0"
    if form == 1:
        k = int(g.later.integers(-2, 3))
        return float(k), str(k)
    return bias, repr(bias)


def conv(g, t):
    if t.rank != 4:
        return None
    rng, doc, v = g.rng, g.doc, t.v
    _, c, h, w = v.shape
    grouping = draw_groups(rng, c)
    if grouping is None:
        return None
    kind, groups, o = grouping
    window = _conv_window(rng, h, w, h == w and g.extra.integers(4) > 0)
    if window is None:
        return None
    kh, kw, stride, dilation, auto, pads = window
    quantised = rng.integers(4) == 0
    wn, wt = doc.var(rng.standard_normal((o, c // groups, kh, kw)) * 0.5, quantised=quantised)
    bias_form = pick(rng, ["variable", "variable", "literal", "none"])
    if bias_form == "variable":
        bn, bias = doc.var(rng.standard_normal((1, o)) * 0.5)
    elif bias_form == "literal":
        bias = float(np.round(rng.uniform(-1, 1), 3))
        bias, bn = _literal_bias(g, bias)
    else:
        bn, bias = "0.0", 0.0
        if g.leaves("conv", "bias", g.extra):
            bias_form = "left out"   # (the default 0.0)
    # a border other than zeros is what the document asks only where the window reaches into it
    unpadded = all(p == (0, 0) for p in pads)
    border = pick(rng, ["", ", border = 'constant'"] + ([", border = 'reflect'", ", border = 'replicate'"] if unpadded
                                                        else []))
    if not border:
        g.left_out.add("conv.border")
    padding = "[]" if auto else _pairs(pads)
    text = "conv(%s, %s%s%s)"
    bn = "" if bias_form == "left out" else ", " + bn
    name = doc.op(text % (t.name, wn, bn, _window_text(g, padding, stride, dilation,
                                                       0 if kind == "depthwise" else groups, border)))
    # (each output sums kh * kw * c / groups products)
    depth = _depth(kh * kw * c // groups)

    y = conv_nchw(v, wt, bias, stride, dilation, pads, groups)
    results = [g.add(name, y, "converted",
                     depth * conv_nchw(t.m, np.abs(wt), np.abs(bias), stride, dilation, pads, groups) + np.abs(y))]
    twice = rng.integers(5) == 0
    regrouped = twice and g.extra.integers(2) and (groups > 1 or o % 2 == 0)
    if regrouped:
        # the filter read again by a convolution of another grouping: a plain one over the first
        # c / groups channels of the data, or (after a plain one) a grouped one over twice the
        # channels (the data beside its relu), two groups
        cg = c // groups
        if groups > 1:
            groups2 = 1
            other = g.add(doc.op("slice(%s, axes = [1], begin = [0], end = [%d])" % (t.name, cg)), v[:, :cg],
                          t.order, t.m[:, :cg])
        else:
            groups2 = 2
            r = g.relu(t)
            other = g.add(doc.op("concat([%s, %s], axis = 1)" % (t.name, r.name)), np.concatenate([v, r.v], 1),
                          t.order, np.concatenate([t.m, r.m], 1))
        pads2 = [_auto_pad(h, kh, 1, 1), _auto_pad(w, kw, 1, 1)]
        y2 = conv_nchw(other.v, wt, bias, [1, 1], [1, 1], pads2, groups2)
        results.append(g.add(doc.op(text % (other.name, wn, bn, _window_text(g, "[]", [1, 1], [1, 1], groups2))),
                             y2, "converted",
                             _depth(kh * kw * cg) * conv_nchw(other.m, np.abs(wt), np.abs(bias), [1, 1], [1, 1], pads2,
                                                              groups2) + np.abs(y2)))
    elif twice:   # the filter read again, by a convolution of other data with its own window attributes
        other = g.relu(t)
        stride2 = [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
        dilation2 = [1, 1] if rng.integers(2) else [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
        pads2 = [_auto_pad(h, kh, stride2[0], dilation2[0]), _auto_pad(w, kw, stride2[1], dilation2[1])]
        y2 = conv_nchw(other.v, wt, bias, stride2, dilation2, pads2, groups)
        results.append(g.add(doc.op(text % (other.name, wn, bn, _window_text(g, "[]", stride2, dilation2,
                                                                              0 if kind == "depthwise" else groups))),
                             y2, "converted",
                             depth * conv_nchw(other.m, np.abs(wt), np.abs(bias), stride2, dilation2, pads2, groups)
                             + np.abs(y2)))
    return results, dict(
        kind="conv", groups=kind, multiplier=o // c if kind == "depthwise" else 1, k=(kh, kw), stride=stride,
        dilation=dilation, auto_pad=auto, bias=bias_form, quantised=bool(quantised), border=border[12:-1] or None,
        twice=bool(twice), regrouped=bool(regrouped))


def separable_conv(g, t):
    if t.rank != 4:
        return None
    rng, doc, v = g.rng, g.doc, t.v
    _, c, h, w = v.shape
    m, o = int(rng.integers(1, 3)), int(rng.integers(2, 6))
    window = _conv_window(rng, h, w)
    if window is None:
        return None
    kh, kw, stride, dilation, auto, pads = window
    pn, plane = doc.var(rng.standard_normal((c * m, 1, kh, kw)) * 0.5)
    qn, point = doc.var(rng.standard_normal((o, c * m, 1, 1)) * 0.5)
    bias = 0.0
    bn = "0.0"
    if rng.integers(2):
        bn, bias = doc.var(rng.standard_normal((1, o)) * 0.5)
    elif g.later.integers(3) == 0:
        bias, bn = _literal_bias(g, float(np.round(g.later.uniform(-1, 1), 3)))
    padding = "[]" if auto else _pairs(pads)
    # (a bias of 0.0, padding [] and strides and dilations of ones: the defaults, left out now and then)
    args = [t.name, pn, qn] + ([] if bn == "0.0" and g.leaves("separable_conv", "bias") else [bn])
    for arg, value, default in (("padding", padding, "[]"), ("stride", stride, [1, 1]), ("dilation", dilation, [1, 1])):
        if value != default or not g.leaves("separable_conv", arg):
            args.append("%s = %s" % (arg, value))
    name = doc.op("separable_conv(%s)" % ", ".join(args))
    d = conv_nchw(v, plane, 0.0, stride, dilation, pads, c)
    y = conv_nchw(d, point, bias, (1, 1), (1, 1), [(0, 0), (0, 0)], 1)
    md = _depth(kh * kw) * conv_nchw(t.m, np.abs(plane), 0.0, stride, dilation, pads, c) + np.abs(d)
    my = _depth(c * m) * conv_nchw(md, np.abs(point), np.abs(bias), (1, 1), (1, 1), [(0, 0), (0, 0)], 1) + np.abs(y)
    return [g.add(name, y, "converted", my)], dict(kind="separable_conv", multiplier=m, k=(kh, kw), stride=stride,
                                               dilation=dilation, auto_pad=auto, bias=bn != "0.0")


def pool(g, t, what=None):
    if t.rank != 4:
        return None
    rng, v = g.rng, t.v
    op = what or pick(rng, ["max_pool", "avg_pool"])
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    pads = [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))]
    if rng.integers(4) == 0:
        pads = [(0, 0), (0, 0)]
    auto = g.extra.integers(4) == 0
    if auto:   # padding left out: the document's automatic padding of every axis
        g.left_out.add("%s.padding" % op)
        pads = [_auto_pad(v.shape[2], kh, sh, 1), _auto_pad(v.shape[3], kw, sw, 1)]
    # a window that stays inside its input reads no border, whatever its mode
    border = pick(rng, ["ignore", "constant"] + (["reflect", "replicate"] if pads == [(0, 0), (0, 0)] else []))
    if v.shape[2] + sum(pads[0]) < kh or v.shape[3] + sum(pads[1]) < kw:
        return None
    spatial = [(0, 0), (0, 0), pads[0], pads[1]]
    if op == "max_pool":
        fill = 0.0 if border == "constant" else -np.inf
        y = _windows(np.pad(v, spatial, constant_values=fill), kh, kw, sh, sw).max(0)
        if np.any(y == -np.inf):
            return None
        m = _windows(np.pad(t.m, spatial), kh, kw, sh, sw).max(0)   # (a selection rounds nothing)
    else:
        total = _windows(np.pad(v, spatial), kh, kw, sh, sw).sum(0)
        m = _depth(kh * kw) * _windows(np.pad(t.m, spatial), kh, kw, sh, sw).sum(0)
        if border != "constant":
            count = _windows(np.pad(np.ones((1, 1) + v.shape[2:]), spatial), kh, kw, sh, sw).sum(0)
            if np.any(count == 0):
                return None
            y, m = total / count, m / count
        else:
            y, m = total / (kh * kw), m / (kh * kw)
        m = m + np.abs(y)
    e = g.extra
    # (border 'constant' and stride of ones are the defaults: left out half the time)
    attrs = ["border = '%s'" % border] if border != "constant" or not g.leaves(op, "border", e, when=0) else []
    if not auto:
        attrs.append("padding = [(0, 0), (0, 0), %s, %s]" % (tuple(pads[0]), tuple(pads[1])))
    if (sh, sw) != (1, 1) or not g.leaves(op, "stride", e, when=0):
        attrs.append("stride = [1, 1, %d, %d]" % (sh, sw))
    name = g.doc.op("%s(%s, size = [1, 1, %d, %d]%s)" % (op, t.name, kh, kw, "".join(", " + a for a in attrs)))
    return [g.add(name, y, "converted", m)], dict(kind=op, border=border, k=(kh, kw), stride=(sh, sw), padding=pads,
                                                 auto_pad=bool(auto))


def box(g, t):
    if t.rank != 4:
        return None
    rng, v = g.rng, t.v
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    pads = [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))]
    normalize = bool(rng.integers(2))
    dh, dw = (1, 1) if rng.integers(2) else (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    # (a sum leaves an 'ignore'd border out as it leaves zeros out)
    border = "constant" if normalize or rng.integers(2) else "ignore"
    fh, fw = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    if v.shape[2] + sum(pads[0]) < fh or v.shape[3] + sum(pads[1]) < fw:
        return None
    # (normalize false and border 'constant' are the defaults: left out half the time)
    tail = "" if not normalize and g.leaves("box", "normalize", g.extra) else ", normalize = %s" % str(normalize).lower()
    tail += "" if border == "constant" and g.leaves("box", "border", g.extra) else ", border = '%s'" % border
    # (strides and dilations of ones: the defaults, left out now and then)
    window = "" if (sh, sw) == (1, 1) and g.leaves("box", "stride") else ", stride = [1, 1, %d, %d]" % (sh, sw)
    window += "" if (dh, dw) == (1, 1) and g.leaves("box", "dilation") else ", dilation = [1, 1, %d, %d]" % (dh, dw)
    name = g.doc.op("box(%s, size = [1, 1, %d, %d], padding = [(0, 0), (0, 0), %s, %s]%s%s)"
                    % (t.name, kh, kw, tuple(pads[0]), tuple(pads[1]), window, tail))
    def summed(a):
        return conv_nchw(np.pad(a, [(0, 0), (0, 0), pads[0], pads[1]]), np.ones((v.shape[1], 1, kh, kw)), 0.0,
                         (sh, sw), (dh, dw), [(0, 0), (0, 0)], v.shape[1]) / (kh * kw if normalize else 1)
    y = summed(v)
    return [g.add(name, y, "converted", _depth(kh * kw) * summed(t.m) + np.abs(y))], dict(
        kind="box", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw), padding=pads, normalize=normalize, border=border)


# (softsign has a translator but is no operation of the document: see verify/known.py)
UNARY = {"relu": lambda a: np.maximum(a, 0), "sigmoid": lambda a: 1 / (1 + np.exp(-a)), "tanh": np.tanh,
         "exp": np.exp, "abs": np.abs, "neg": np.negative, "sqr": np.square, "log": np.log, "sqrt": np.sqrt,
         "rsqrt": lambda a: 1 / np.sqrt(a + 0.0)}   # (+inf at either zero: docs/format.md §5.10)


# (log, sqrt and rsqrt read absolute values: below 0 their rounding interval ends at 0)
ROUNDED = dict(UNARY, log=lambda a: np.log(np.maximum(a, 0)), sqrt=lambda a: np.sqrt(np.maximum(a, 0)),
               rsqrt=lambda a: 1 / np.sqrt(np.maximum(a, 0)))


def unary(g, t, what=None):
    rng, doc = g.rng, g.doc
    op = what or pick(rng, sorted(UNARY) + ["leaky_relu", "elu"])
    x, v = t.name, t.v
    if op in ("log", "sqrt", "rsqrt"):   # of absolute values
        x, v = doc.op("abs(%s)" % x), np.abs(v)
    if op == "exp" and np.nanmax(v, initial=0) > 30:
        return None
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if op == "leaky_relu":
            alpha = float(np.round(rng.uniform(0.05, 0.5), 3))
            y = np.where(v >= 0, v, alpha * v)
            return [g.add(doc.op("leaky_relu(%s, alpha = %s)" % (x, alpha)), y, t.order, t.m + np.abs(y))], \
                dict(kind="unary", op=op, alpha=alpha)
        if op == "elu":
            alpha = float(pick(rng, [1.0, 0.5]))
            if alpha == 1.0 and g.leaves("elu", "alpha", g.extra):   # left out: the default 1.0
                alpha = None

            def elu(a):
                return np.where(a > 0, a, alpha * np.expm1(np.minimum(a, 0)))
            # (below 0 the document's alpha * (exp(x) - 1) rounds exp(x) and 1)
            text = "elu(%s)" % x if alpha is None else "elu(%s, alpha = %s)" % (x, alpha)
            form = dict(kind="unary", op=op, alpha=alpha)
            alpha = 1.0 if alpha is None else alpha
            y = elu(v)
            m = _change(elu, [(v, t.m)]) + np.abs(y) + np.where(v > 0, 0, 2 * alpha)
            return [g.add(doc.op(text), y, t.order, m)], form
        y = UNARY[op](v)
        m = t.m if op in ("relu", "abs", "neg") else _change(ROUNDED[op], [(v, t.m)])
        return [g.add(doc.op("%s(%s)" % (op, x)), y, t.order, m + np.abs(y))], dict(kind="unary", op=op)


def clamp(g, t):
    rng, doc, v = g.rng, g.doc, t.v
    form = pick(rng, ["relu6", "literal", "variables", "computed", "relu6_low", "relu6_high"])
    if form in ("relu6", "literal", "relu6_low", "relu6_high"):
        # (from 0 to 5: a relu6 scaled; from -0.5 to 6: no relu6)
        lo, hi = {"relu6": (0.0, 6.0), "literal": (-0.5, 0.5), "relu6_low": (0.0, 5.0), "relu6_high": (-0.5, 6.0)}[form]
        if form == "literal" and apart(rng, 38).integers(3) == 0:
            # (drawn apart) a lower bound above zero, which no relu6 computes, under 1.5 or (drawn
            # apart again, half of them) under 6
            lo, hi, form = 1.0, 6.0 if apart(rng, 45).integers(2) else 1.5, "literal_above"
        # (a relu6's bounds are folded into one: nnef_fold:clamp_relu6)
        return [g.add(doc.op("clamp(%s, %s, %s)" % (t.name, lo, hi)), np.clip(v, lo, hi), t.order, t.m)], \
            dict(kind="clamp", bounds=form, **({"fires": ["nnef_fold:clamp_relu6"]} if form == "relu6" else {}))
    if form == "variables":
        pshape = _operand_shape(rng, v.shape, int(rng.integers(1, t.rank + 1)))
        (ln, lo), (hn, hi) = doc.var(-rng.uniform(0.1, 1, pshape), shared=False), doc.var(rng.uniform(0.1, 1, pshape),
                                                                                          shared=False)
        lo, hi = _aligned(lo, t.rank), _aligned(hi, t.rank)
    else:
        a = doc.op("abs(%s)" % t.name)
        if g.extra.integers(2):   # from a literal 0 (no relu6: the upper bound is computed)
            form, ln, lo = "zero_computed", "0.0", np.zeros_like(v)
        else:
            ln, lo = doc.op("neg(%s)" % a), -np.abs(v)
        hn, hi = doc.op("mul(%s, 0.5)" % a), 0.5 * np.abs(v)
    # (computed bounds: a reduction over the two operands, of a batch above 1 through rows, whose
    # 4-D result is NHWC)
    order = "converted" if form in ("computed", "zero_computed") and v.shape[0] != 1 else t.order
    with np.errstate(invalid="ignore"):
        y = np.maximum(np.minimum(v, hi), lo)
    # (a clamp moves no value further than its data's and its bounds' rounding; computed bounds
    # are the data's own magnitude)
    return [g.add(doc.op("clamp(%s, %s, %s)" % (t.name, ln, hn)), y, order, t.m + np.abs(y))], \
        dict(kind="clamp", bounds=form)


def prelu(g, t, what=None):
    """prelu with a literal slope or a variable of slopes; `what` "zero": slopes that are all zero
    (a relu, as the file computes it); "zero_read": so, its result also read where the sign of a
    zero counts (`reader`, an output: a div taking it as its divisor, a pow of a negative odd
    exponent, for which the prelu's -0 gives the other infinity than a relu's +0, or an rsqrt, which
    gives +inf at either zero)."""
    rng, doc, v = g.rng, g.doc, t.v
    slopes_out = False
    if what in ("zero", "zero_read"):
        pshape = _operand_shape(rng, v.shape, int(rng.integers(1, t.rank + 1)))
        an, a = doc.var(np.zeros(pshape), shared=False)
        if len(pshape) != 4 and apart(rng, 31).integers(4) == 0:
            # (drawn apart) the slopes an output too, which the relu that replaces the prelu no longer reads
            g.keep.append(g.add(an, np.zeros(pshape)))
            slopes_out = True
        a = _aligned(a, t.rank)
    elif rng.integers(3) == 0:
        alpha = float(np.round(rng.uniform(0.05, 0.5), 3))
        an, a = repr(alpha), alpha
    else:
        pshape = _operand_shape(rng, v.shape, int(rng.integers(1, t.rank + 1)))
        an, a = doc.var(rng.uniform(0.05, 0.5, pshape))
        a = _aligned(a, t.rank)
    y = np.where(v >= 0, v, a * v)
    p = g.add(doc.op("prelu(%s, %s)" % (t.name, an)), y, t.order, t.m * np.maximum(1, np.abs(a)) + np.abs(y))
    form = dict(kind="prelu", alpha=np.shape(a) != () and list(np.shape(a)), **({"slopes_out": True} if slopes_out else {}),
                **({"zero": True} if not np.any(np.asarray(a) != 0) else {}))   # (slopes the document holds as 0)
    reader = pick(rng, ["div", "pow", "rsqrt"]) if what == "zero_read" else "none"
    with np.errstate(divide="ignore", invalid="ignore"):
        if reader == "div":
            z = v / y
            g.keep.append(g.add(doc.op("div(%s, %s)" % (t.name, p.name)), z, _follow(t, p),
                                _binary_bound("div", (v, t.m), (y, p.m), z)))
        elif reader == "pow":
            k = float(pick(rng, [-1, -3]))
            z = np.power(y, k)
            g.keep.append(g.add(doc.op("pow(%s, %s)" % (p.name, k)), z, p.order,
                                _binary_bound("pow", (y, p.m), (np.full_like(y, k), np.zeros_like(y)), z)))
        elif reader == "rsqrt":
            z = UNARY["rsqrt"](y)
            g.keep.append(g.add(doc.op("rsqrt(%s)" % p.name), z, p.order, _change(ROUNDED["rsqrt"], [(y, p.m)]) +
                                np.abs(z)))
    if what == "zero_read":
        form["reader"] = reader
    return [p], form


BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "pow": np.power}
# (a base below 0 is the end of an absolute value's rounding interval: 0)
ROUNDED_BINARY = dict(BINARY, pow=lambda x, y: np.power(np.maximum(x, 0), y))


def _binary_bound(op, a, b, z):
    """The rounding bound of `op` of operands a and b ((value, bound) pairs) giving z: a division
    whose divisor's interval holds 0 is unbounded there."""
    poles = (lambda _, e: (e[0] <= 0) & (e[1] >= 0)) if op == "div" else None
    return _change(ROUNDED_BINARY[op], [a, b], poles) + np.abs(z)


def binary(g, t, what=None, kind=None):
    rng, doc, v = g.rng, g.doc, t.v
    op = what or pick(rng, ["add", "sub", "mul", "div", "pow"])
    if kind is None and rng.integers(4) == 0:      # between two tensors of data
        other = g.partner(t)
        a, b = (t, other) if rng.integers(2) else (other, t)
        if op == "pow":
            an = doc.op("abs(%s)" % a.name)
            x, y, names = np.abs(a.v), b.v, (an, b.name)
        else:
            x, y, names = a.v, b.v, (a.name, b.name)
        with np.errstate(all="ignore"):
            z = BINARY[op](x, y)
        if op == "pow" and np.any(np.abs(z[np.isfinite(z)]) > 1e6):
            return None
        return [g.add(doc.op("%s(%s, %s)" % ((op,) + names)), z, _follow(t, other),
                      _binary_bound(op, (x, a.m), (y, b.m), z))], dict(kind="binary", op=op, operand="data")
    first = bool(rng.integers(2))   # the operand first
    x, xv = t.name, t.v
    if op == "pow":   # a positive base: the operand, or the data's absolute values
        if first and np.max(np.abs(t.v)) > 8:
            return None
        if not first:
            x, xv = doc.op("abs(%s)" % t.name), np.abs(t.v)
        text, k, kind, held = g.operand(v.shape, t.rank, positive=True, kind=kind)
    else:
        text, k, kind, held = g.operand(v.shape, t.rank, away=op == "div" and not first, kind=kind)
    a, b, va, vb = (text, x, k, xv) if first else (x, text, xv, k)
    ma, mb = (_magnitude(k), t.m) if first else (t.m, _magnitude(k))
    with np.errstate(all="ignore"):
        z = BINARY[op](va, vb)
    # (the result follows an operand held converted)
    order = held or t.order
    return [g.add(doc.op("%s(%s, %s)" % (op, a, b)), z, order, _binary_bound(op, (va, ma), (vb, mb), z))], \
        dict(kind="binary", op=op, operand=kind, shape=list(np.shape(k)), operand_first=first)


def add_n(g, t):
    values = [t, g.relu(t)] + ([g.partner(t)] if g.rng.integers(2) else []) + ([t] if g.rng.integers(3) == 0 else [])
    y = sum(p.v for p in values)
    return [g.add(g.doc.op("add_n([%s])" % ", ".join(p.name for p in values)), y, _follow(*values),
                  _depth(len(values)) * sum(p.m for p in values) + np.abs(y))], dict(kind="add_n", count=len(values))


def softmax(g, t):
    rng, v = g.rng, t.v
    choices = [None] if t.rank >= 2 else []
    choices += [sorted(set(int(a) for a in rng.choice(t.rank, int(rng.integers(1, t.rank + 1)), replace=False)))]
    choices += [[t.rank - 1], [1]] if t.rank >= 2 else [[0]]
    axes = pick(rng, choices)
    a = tuple(axes or [1])
    e = np.exp(v - v.max(axis=a, keepdims=True))
    # (axes [1]: the default, left out when drawn so and now and then when listed)
    left = axes is None or (axes == [1] and g.leaves("softmax", "axes"))
    if left:
        g.left_out.add("softmax.axes")
    text = "softmax(%s)" % t.name if left else "softmax(%s, axes = %s)" % (t.name, axes)
    with np.errstate(invalid="ignore"):
        y = e / e.sum(axis=a, keepdims=True)
    # (y_i moves by y_i (dx_i - sum_j y_j dx_j); the exponentials, their sum and the division round)
    n = int(np.prod([v.shape[k] for k in a]))
    m = np.abs(y) * (t.m + t.m.max(axis=a, keepdims=True)) + (2 + _depth(n)) * np.abs(y)
    return [g.add(g.doc.op(text), y, t.order, m)], dict(kind="softmax", axes=axes, rank=t.rank)


def reduce(g, t, what=None):
    rng, v = g.rng, t.v
    op = what or pick(rng, ["mean_reduce", "sum_reduce", "max_reduce", "min_reduce", "sum_normalize"])
    axes = sorted(set(int(a) for a in rng.choice(t.rank, int(rng.integers(0, t.rank + 1)), replace=False)))
    if rng.integers(3) == 0 and t.rank == 4:
        axes = pick(rng, [[1], [2, 3], [3], [1, 2, 3]])
    fn = {"mean_reduce": np.mean, "sum_reduce": np.sum, "max_reduce": np.max, "min_reduce": np.min,
          "sum_normalize": np.mean}[op]
    text = "sum_reduce(%s, axes = %s, normalize = true)" % (t.name, axes) if op == "sum_normalize" else \
        "%s(%s, axes = %s)" % (op, t.name, axes)
    # (over no axis each value stays as it is: numpy's sum adds it to 0, which turns -0 into +0)
    y = fn(v, axis=tuple(axes), keepdims=True) if axes else np.array(v, copy=True)
    if op in ("max_reduce", "min_reduce"):   # a selection rounds nothing
        m = np.max(t.m, axis=tuple(axes), keepdims=True)
    else:
        m = _depth(v.size // max(y.size, 1)) * fn(t.m, axis=tuple(axes), keepdims=True) + np.abs(y)
    return [g.add(g.doc.op(text), y, t.order, m)], dict(kind="reduce", op=op, axes=axes, rank=t.rank)


# The transposes of 4-D data that move nothing where the file holds the data: from the order it is
# held in (T.order), to the other.
UNMOVED = {"converted": [0, 2, 3, 1], "own": [0, 3, 1, 2]}


def transpose(g, t, what=None):
    """A permutation of the axes; now and then of the leading ones alone (`axes` shorter than the
    rank: the others stay where they are). Of 4-D data, `what` "unmoved": one that moves nothing
    where the file holds the data (UNMOVED), "moved": one that does."""
    if t.rank < 2:
        return None
    rng = g.rng
    if t.rank == 4:
        perm = pick(rng, [[0, 1, 3, 2], [0, 2, 1, 3], [0, 3, 1, 2], [0, 2, 3, 1], [0, 2, 3, 1]])
        if what == "unmoved":
            perm = UNMOVED[t.order]
        elif what == "moved" and perm == UNMOVED[t.order]:
            perm = [0, 1, 3, 2]
    else:
        perm = [int(a) for a in rng.permutation(t.rank)]
    given = perm
    if g.extra.integers(4) == 0:
        # the axes after the last that moves left out
        moved = [k for k in range(t.rank) if perm[k] != k]
        given = perm[:max(moved, default=0) + 1]
    if t.rank == 4:
        order = "own" if t.order == "converted" and perm == [0, 2, 3, 1] else "converted"
    else:
        order = None
    return [g.add(g.doc.op("transpose(%s, axes = %s)" % (t.name, given)), t.v.transpose(perm), order,
                  t.m.transpose(perm))], \
        dict(kind="transpose", perm=perm, rank=t.rank, short=len(given) < t.rank)


def concat(g, t):
    rng, doc, v = g.rng, g.doc, t.v
    axis = int(rng.integers(t.rank))
    parts, data = [t], [t]
    for _ in range(int(rng.integers(1, 3))):
        form = pick(rng, ["data", "variable", "constant"])
        shape = list(v.shape)
        shape[axis] = int(rng.integers(1, 4))
        if form == "data":
            p = g.partner(t)
            parts.append(p)
            data.append(p)
            continue
        n, k = doc.var(rng.standard_normal(shape)) if form == "variable" else doc.const(rng.standard_normal(shape))
        parts.append(T(n, k))
    if rng.integers(4) == 0:   # the same tensor twice
        parts.append(t)
    if rng.integers(2):
        parts = parts[1:] + parts[:1]
    y = np.concatenate([p.v for p in parts], axis)
    return [g.add(doc.op("concat([%s], axis = %d)" % (", ".join(p.name for p in parts), axis)), y, _follow(*data),
                  np.concatenate([p.m for p in parts], axis))], \
        dict(kind="concat", axis=axis, count=len(parts), rank=t.rank)


def slice_(g, t):
    rng, v = g.rng, t.v
    axes = [a for a in range(t.rank) if v.shape[a] >= 2]
    if not axes:
        return None
    axes = sorted(set(int(a) for a in rng.choice(axes, int(rng.integers(1, min(2, len(axes)) + 1)), replace=False)))
    strided = rng.integers(4) == 0
    begin, end, stride, index = [], [], [], [slice(None)] * t.rank
    for a in axes:
        n = v.shape[a]
        b = int(rng.integers(0, n - 1))
        e = int(rng.integers(b + 1, n + 1))
        s = int(rng.integers(1, 3)) if strided else 1
        if not strided and rng.integers(3) == 0:   # to the end of the axis, from the front or the back
            b, e = (b - n if rng.integers(2) else b), 0
        elif rng.integers(3) == 0:                 # counted from the end
            b -= n
            if e < n and rng.integers(2):
                e -= n
        begin.append(b)
        end.append(e)
        stride.append(s)
        index[a] = slice(b, e if e else None, s)
    # Strides of one given too: an end of 0 is then the index 0, so the end of the axis is written
    # as its extent.
    ones = not strided and g.extra.integers(4) == 0
    if ones:
        end = [v.shape[a] if e == 0 else e for a, e in zip(axes, end)]
    text = "slice(%s, axes = %s, begin = %s, end = %s%s)" % (t.name, axes, begin, end,
                                                              ", stride = %s" % stride if strided or ones else "")
    return [g.add(g.doc.op(text), v[tuple(index)], t.order, t.m[tuple(index)])], dict(kind="slice", axes=axes,
                                                                                      begin=begin, end=end,
                                                                    stride=stride, rank=t.rank,
                                                                    given_stride=bool(strided or ones))


def pad(g, t):
    rng = g.rng
    amounts = [(0, 0)] * t.rank
    for a in rng.choice(t.rank, int(rng.integers(1, t.rank + 1)), replace=False):
        amounts[int(a)] = (int(rng.integers(0, 3)), int(rng.integers(0, 3)))
    if t.rank == 4 and rng.integers(2):          # the spatial axes only, as images are padded
        amounts[0] = amounts[1] = (0, 0)
    value = float(pick(rng, [0.0, 0.5]))
    border = ", border = 'constant'" if rng.integers(2) else ""
    if not border:
        g.left_out.add("pad.border")
    given = "" if value == 0.0 and g.leaves("pad", "value", g.extra) else ", value = %s" % value   # (0.0: the default)
    return [g.add(g.doc.op("pad(%s, padding = %s%s%s)" % (t.name, _pairs(amounts), border, given)),
                  np.pad(t.v, amounts, constant_values=value), t.order, np.pad(t.m, amounts))], \
        dict(kind="pad", amounts=amounts, value=value, rank=t.rank)


def split(g, t):
    rng, v = g.rng, t.v
    axes = [a for a in range(t.rank) if v.shape[a] >= 2]
    if not axes:
        return None
    axis = int(pick(rng, axes))
    n = v.shape[axis]
    unit = int(pick(rng, [u for u in range(1, n // 2 + 1) if n % u == 0]))
    total = n // unit
    cuts = sorted(int(c) for c in rng.choice(np.arange(1, total), int(rng.integers(1, min(3, total - 1) + 1)),
                                             replace=False))
    ratios = np.diff([0] + cuts + [total]).tolist()
    names = g.doc.op("split(%s, axis = %d, ratios = %s)" % (t.name, axis, ratios), results=len(ratios))
    cuts = np.cumsum([r * unit for r in ratios])[:-1]
    results = [g.add(n_, p, t.order, m) for n_, p, m in zip(names, np.split(v, cuts, axis), np.split(t.m, cuts, axis))]
    rng.shuffle(results)
    return results, dict(kind="split", axis=axis, ratios=ratios, rank=t.rank)


def stack(g, t):
    if t.rank >= 5:
        return None
    rng = g.rng
    axis = int(rng.integers(0, t.rank + 1))
    values = [t, g.partner(t)] + ([g.relu(t)] if rng.integers(3) == 0 else [])
    y = np.stack([p.v for p in values], axis)
    return [g.add(g.doc.op("stack([%s], axis = %d)" % (", ".join(p.name for p in values), axis)), y, "converted",
                  np.stack([p.m for p in values], axis))], \
        dict(kind="stack", axis=axis, count=len(values), rank=t.rank)


def unstack(g, t):
    axes = [a for a in range(t.rank) if 2 <= t.v.shape[a] <= 5]
    if t.rank < 2 or not axes:
        return None
    axis = int(pick(g.rng, axes))
    names = g.doc.op("unstack(%s, axis = %d)" % (t.name, axis), results=t.v.shape[axis])
    results = [g.add(n, np.take(t.v, k, axis), "converted", np.take(t.m, k, axis)) for k, n in enumerate(names)]
    g.rng.shuffle(results)
    return results, dict(kind="unstack", axis=axis, rank=t.rank)


def squeeze(g, t):
    units = [a for a in range(t.rank) if t.v.shape[a] == 1]
    if not units or len(units) == t.rank:
        return None
    axes = sorted(int(a) for a in g.rng.choice(units, int(g.rng.integers(1, len(units) + 1)), replace=False))
    if len(axes) == t.rank:
        axes = axes[1:]
    y = np.squeeze(t.v, tuple(axes))
    return [g.add(g.doc.op("squeeze(%s, axes = %s)" % (t.name, axes)), y, _reshaped_order(t, y),
                  t.m.reshape(y.shape))], \
        dict(kind="squeeze", axes=axes, rank=t.rank)


def unsqueeze(g, t):
    if t.rank >= 5:
        return None
    rng = g.rng
    count = int(rng.integers(1, min(2, 5 - t.rank) + 1))
    axes = sorted(int(a) for a in rng.choice(t.rank + count, count, replace=False))
    y = t.v
    for a in axes:
        y = np.expand_dims(y, a)
    return [g.add(g.doc.op("unsqueeze(%s, axes = %s)" % (t.name, axes)), y, _reshaped_order(t, y),
                  t.m.reshape(y.shape))], \
        dict(kind="unsqueeze", axes=axes, rank=t.rank)


def reshape(g, t, what=None):
    """A reshape of one of its forms; `what` "twice": reshaped again, the first result also read
    by a relu that is an output (the file drops a reshape only another reshape reads)."""
    if what == "twice":
        made = reshape(g, t)
        if made is None:
            return None
        (r1,), form = made
        again = reshape(g, r1)
        if again is None:
            return None
        g.keep.append(g.relu(r1))
        return again[0], dict(form, kind="reshape_twice", then=again[1])
    rng, v = g.rng, t.v
    form = pick(rng, ["flatten", "split_axis", "same", "range"])
    if form == "flatten" and t.rank >= 2:
        text, y = "reshape(%s, shape = [0, -1])" % t.name, v.reshape(v.shape[0], -1)
    elif form == "same":
        text, y = "reshape(%s, shape = %s)" % (t.name, [0] * t.rank), v
    elif form == "range" and t.rank >= 2:   # dimensions 1 .. rank - 1 into one
        text, y = "reshape(%s, shape = [-1], axis_start = 1)" % t.name, v.reshape(v.shape[0], -1)
    else:                                   # one dimension into two, where it divides
        axes = [a for a in range(t.rank) if v.shape[a] % 2 == 0 and v.shape[a] > 2]
        if not axes or t.rank >= 5:
            return None
        a = int(pick(rng, axes))
        start = "" if a == 0 and g.leaves("reshape", "axis_start") else ", axis_start = %d" % a   # (0: the default)
        text = "reshape(%s, shape = [2, -1]%s, axis_count = 1)" % (t.name, start)
        y = v.reshape(v.shape[:a] + (2, v.shape[a] // 2) + v.shape[a + 1:])
    return [g.add(g.doc.op(text), y, _reshaped_order(t, y), t.m.reshape(y.shape))], \
        dict(kind="reshape", form=form, rank=t.rank, shape=list(y.shape))


def batch_norm(g, t, per_channel=False, shape=None):
    """batch_normalization with statistics [1, C] (`per_channel`), of `shape`, or drawn."""
    if t.rank < 2:
        return None
    rng, doc, v = g.rng, g.doc, t.v
    c = v.shape[1]
    if shape is not None:
        pshape = tuple(shape)
    elif rng.integers(2) or per_channel:
        pshape = (1, c)
    else:
        pshape = _operand_shape(rng, v.shape, int(rng.integers(1, t.rank + 1)))
    mean = doc.var(rng.standard_normal(pshape))
    at_edges, eps, edge = statistics_at_edges(rng, rng.uniform(0.3, 2, pshape), 0.01)
    var = doc.var(at_edges, shared=False)
    if rng.integers(4) == 0:
        off, sc = ("0.0", 0.0), ("1.0", 1.0)
    else:
        off, sc = doc.var(rng.standard_normal(pshape)), doc.var(rng.standard_normal(pshape))
    computed = apart(rng, 6).integers(4) == 0
    if computed:
        # (drawn apart) the mean computed from its variable (plus 0.0), not read from it: statistics
        # of lower rank than the data are then laid out as computed data
        mean = (doc.op("add(%s, 0.0)" % mean[0]), mean[1])
    m, va, o, s = [_aligned(np.asarray(a[1], np.float64), t.rank) for a in (mean, var, off, sc)]
    y = (v - m) / np.sqrt(va + eps) * s + o
    # (the difference, the division by the rounded root, the product and the sum round)
    bound = 2 * (t.m + np.abs(m)) / np.sqrt(va + eps) * np.abs(s) + np.abs(o) + np.abs(y)
    name = doc.op("batch_normalization(%s, %s, %s, %s, %s, epsilon = %r)" % (t.name, mean[0], var[0], off[0], sc[0],
                                                                            eps))
    return [g.add(name, y, "converted", bound)], dict(kind="batch_norm", shape=list(pshape), rank=t.rank,
                                                    statistics=edge, **({"computed_mean": True} if computed else {}))


def conv_bn(g, t, broken=None):
    """A conv, then batch_normalization of its result with statistics [1, C]: the file folds the
    normalisation into a convolution of a square output that it alone reads. Drawn whole and
    with a condition broken (`broken`): the conv's result also read by a relu that is an output
    ("read") or itself an output ("output"), statistics that run along the height or width too
    ("statistics": [1, C, H], [1, 1, H, W] or [1, C, H, W]; `broken` says which to draw, else
    it is drawn)."""
    made = conv(g, t)
    if made is None:
        return None
    results, form = made
    y = results[0]
    broken = broken or pick(g.extra, ["none", "none", "read", "output"])
    _, c, h, w = y.v.shape
    shape = pick(g.extra, [(1, c, h), (1, 1, h, w), (1, c, h, w)]) if broken == "statistics" else None
    made = batch_norm(g, y, per_channel=True, shape=shape)
    if made is None:
        return None
    if broken == "read":
        g.keep.append(g.relu(y))
    elif broken == "output":
        g.keep.append(y)
    return made[0], dict(form, kind="conv_bn", broken=broken, square=y.v.shape[2] == y.v.shape[3],
                         twice=len(results) > 1)


def conv_or_bn(g, t):
    """conv, a quarter of the time followed by batch_normalization (conv_bn)."""
    return conv_bn(g, t) if g.extra.integers(4) == 0 else conv(g, t)


def lower_rank(g, t):
    """4-D data reshaped to rank 2 or 3 (the operations after it work at that rank)."""
    if t.rank != 4:
        return None
    n, c, h, w = t.v.shape
    shape = pick(g.rng, [[n * c, h * w], [n, c, h * w], [n * c, h, w]])
    return [g.add(g.doc.op("reshape(%s, shape = %s)" % (t.name, shape)), t.v.reshape(shape), None,
                  t.m.reshape(shape))], \
        dict(kind="reshape", form="lower", shape=shape)


def _flat(g, t):
    """`t` as [rows, features]: itself when 2-D, else flattened after its first axis."""
    if t.rank == 2:
        return t
    return g.add(g.doc.op("reshape(%s, shape = [0, -1])" % t.name), t.v.reshape(t.v.shape[0], -1), None,
                 t.m.reshape(t.v.shape[0], -1))


def linear(g, t):
    rng, doc = g.rng, g.doc
    x = _flat(g, t)
    k = x.v.shape[1]
    if k > 256:
        return None
    n = int(rng.integers(1, 8))
    wn, wt = doc.var(rng.standard_normal((n, k)) * 0.3, quantised=rng.integers(4) == 0)
    form = pick(rng, ["row", "row", "one", "literal", "none"])
    if form in ("row", "one"):
        bn, b = doc.var(rng.standard_normal((1, n if form == "row" else 1)))
        text = "linear(%s, %s, %s)" % (x.name, wn, bn)
    elif form == "literal":
        b = float(np.round(rng.uniform(-1, 1), 3))
        spelt, lit = repr(b), apart(rng, 65)
        if lit.integers(3) == 0:   # (drawn apart) the default, as a real or an integer, or another integer
            spelt = pick(lit, ["0.0", "0", "2"])
            b = float(spelt)
            form = "literal " + spelt
        text = "linear(%s, %s, %s)" % (x.name, wn, spelt)
    else:
        b = 0.0
        text = "linear(%s, %s)" % (x.name, wn)   # (the default 0.0)
        g.left_out.add("linear.bias")
    y = x.v @ wt.T + b
    return [g.add(doc.op(text), y, None, _depth(k) * (x.m @ np.abs(wt).T) + np.abs(b) + np.abs(y))], \
        dict(kind="linear", n=n, bias=form)


def matmul(g, t, what=None):
    """matmul of data by a variable on either side or by other data, either side transposed;
    `what` "computed_B": a variable by the data transposed (the right-hand side read transposed,
    but computed)."""
    rng, doc = g.rng, g.doc
    if t.rank not in (2, 3):
        if t.rank != 4 or rng.integers(2):
            return None
        t = g.add(doc.op("reshape(%s, shape = [0, 0, -1])" % t.name), t.v.reshape(t.v.shape[0], t.v.shape[1], -1), None,
                  t.m.reshape(t.v.shape[0], t.v.shape[1], -1))
    ta, tb = bool(rng.integers(2)), bool(rng.integers(2))
    side = pick(rng, ["A", "B", "data"])
    if what == "computed_B":
        side, tb = "B", True
    batch = t.v.shape[:-2]
    rows, cols = t.v.shape[-2:]
    m = int(rng.integers(1, 5))

    def enter(a, flag):
        return np.swapaxes(a, -1, -2) if flag else a

    if side == "data":                            # t by other data of its own shape
        other = g.partner(t)
        a, b = t, other
        if rows != cols:   # the inner extents must meet
            ta, tb = pick(rng, [(False, True), (True, False)])
        (va, ma), (vb, mb) = (a.v, a.m), (b.v, b.m)
        names = (a.name, b.name)
    else:
        lead = tuple(int(e) if rng.integers(2) else 1 for e in batch)
        own = enter(t.v, ta if side == "A" else tb)
        if side == "A":                           # t @ variable
            shape = lead + ((m, own.shape[-1]) if tb else (own.shape[-1], m))
        else:                                     # variable @ t
            shape = lead + ((own.shape[-2], m) if ta else (m, own.shape[-2]))
        vn, wv = doc.var(rng.standard_normal(shape) * 0.5)
        names = (t.name, vn) if side == "A" else (vn, t.name)
        data, variable = (t.v, t.m), (wv, _magnitude(wv))
        (va, ma), (vb, mb) = (data, variable) if side == "A" else (variable, data)
    y = enter(va, ta) @ enter(vb, tb)
    # (each output sums the inner extent's products)
    bound = _depth(enter(va, ta).shape[-1]) * (enter(ma, ta) @ enter(np.abs(vb), tb) + enter(np.abs(va), ta) @
                                                enter(mb, tb)) + np.abs(y)
    flags = "".join([", transposeA = true" if ta else "", ", transposeB = true" if tb else ""])
    return [g.add(doc.op("matmul(%s, %s%s)" % (names + (flags,))), y, None, bound)], \
        dict(kind="matmul", variable=side, transposeA=ta, transposeB=tb, rank=t.rank)


def _focus():
    """Model k of a seed starts with the translator FOCUS[k % len(FOCUS)] (a name of the importer's
    table, or "refused" for a form the file cannot express), so that any run of len(FOCUS) models
    or more draws every translator: (name, operation, its keyword arguments, whether it needs 4-D
    data)."""
    table = [(n, unary, {"what": n}, False) for n in sorted(UNARY) + ["leaky_relu", "elu"]]
    table += [(n, binary, {"what": n}, False) for n in ["add", "sub", "mul", "div", "pow"]]
    table += [(n, reduce, {"what": n}, False) for n in ["sum_reduce", "mean_reduce", "min_reduce", "max_reduce"]]
    table += [(n, pool, {"what": n}, True) for n in ["max_pool", "avg_pool"]]
    table += [("constant", binary, {"kind": "constant"}, False), ("variable", binary, {"kind": "quantised"}, False)]
    table += [(f.__name__.strip("_"), f, {}, f in (conv, separable_conv, box, lower_rank))
              for f in (conv, separable_conv, box, clamp, prelu, add_n, softmax, transpose, concat, slice_, pad, split,
                        stack, unstack, squeeze, unsqueeze, reshape, batch_norm, lower_rank, linear, matmul)]
    table += [("sample", None, {}, True), ("separable_deconv", None, {}, True)] + [("refused", None, {}, True)] * 8
    return table


FOCUS = _focus()
# The patterns the file folds, whole and with a condition broken, in FOCUS's form: on the odd turns
# of FOCUS (models len(FOCUS) to 2 len(FOCUS) - 1, and so on), the first entries give their models
# to these, so that the models of the other entries and turns stay as they were.
PATTERNS = [("transpose", transpose, {"what": "unmoved"}, True), ("transpose", transpose, {"what": "moved"}, True),
            ("prelu", prelu, {"what": "zero"}, False), ("matmul", matmul, {"what": "computed_B"}, False),
            ("reshape", reshape, {"what": "twice"}, False), ("prelu", prelu, {"what": "zero_read"}, False),
            ("conv", conv_bn, {"broken": "statistics"}, True)]


def _ambiguous(shape):
    return len(shape) == 4 and shape[1] == shape[2] == shape[3] > 1


# (operation, weight): what may follow on data of any rank; each returns None where it does not apply
OPS = [(conv_or_bn, 3), (separable_conv, 1), (pool, 2), (box, 1), (unary, 3), (clamp, 1), (prelu, 1), (binary, 4),
       (add_n, 1), (softmax, 1), (reduce, 1), (transpose, 1), (concat, 1), (slice_, 1), (pad, 1), (split, 1),
       (stack, 1), (unstack, 1), (squeeze, 1), (unsqueeze, 1), (reshape, 1), (batch_norm, 1), (lower_rank, 1),
       (linear, 1), (matmul, 1)]


# ---- forms the file cannot express: (builder of the document's operation, the error expected) ----

def _refused_window(text, why):
    return lambda doc, x, shape: (doc.op(text % x), why)


def _refused_rank3(op):
    def build(doc, x, shape):
        r = doc.op("reshape(%s, shape = [%d, %d, -1])" % (x, shape[0], shape[1]))
        if op == "conv":
            w, _ = doc.var(np.ones((2, shape[1], 2)), shared=False)
            return doc.op("conv(%s, %s)" % (r, w)), \
                "conv '%s' cannot be converted: its input is 3-D, and convolutions of rank other than 4"
        return doc.op("max_pool(%s, size = [1, 1, 2])" % r), \
            "max_pool '%s' cannot be converted: its input is 3-D, and pools of rank other than 4"
    return build


def _refused_conv_border(doc, x, shape):
    w, _ = doc.var(np.ones((2, shape[1], 3, 1)), shared=False)
    return doc.op("conv(%s, %s, border = 'reflect', padding = [(1, 1), (0, 0)])" % (x, w)), \
        "conv '%s' cannot be converted: its window reaches into the border 'reflect'"


def _refused_sample(doc, x, shape):
    out = [shape[0], shape[1], -(-shape[2] // 2), -(-shape[3] // 2)]
    doc.lines.append("i = variable<integer>(shape = %s, label = 'i');" % out)
    doc.tensors["i"] = np.zeros(out, np.int32)
    return doc.op("sample(%s, i, size = [1, 1, 2, 2], stride = [1, 1, 2, 2])" % x), \
        "sample '%s' cannot be converted: the file has no layer that takes a window's values by index"


def _refused_separable_deconv(doc, x, shape):
    pn, _ = doc.var(np.ones((shape[1], 1, 2, 2)), shared=False)
    qn, _ = doc.var(np.ones((shape[1], 2, 1, 1)), shared=False)
    why = "cannot be converted: the NNEF importer makes no transposed convolutions"
    if shape[1] % 2 == 0:
        # (of an even channel count) in two groups, read by a convolution of the 4 channels that
        # gives it: the document's shapes hold, and the refusal names the separable_deconv (the
        # %.0s takes the convolution's name, which the refusal does not give)
        d = doc.op("separable_deconv(%s, %s, %s, groups = 2)" % (x, pn, qn))
        w, _ = doc.var(np.ones((3, 4, 1, 1)), shared=False)
        return doc.op("conv(%s, %s)" % (d, w)), "separable_deconv '%s'%%.0s %s" % (d, why)
    return doc.op("separable_deconv(%s, %s, %s)" % (x, pn, qn)), "separable_deconv '%s' " + why


REFUSED = [
    (_refused_window("max_pool(%s, size = [1, 2, 2, 2])", "max_pool '%s' cannot be converted: its window spans the "
                     "batch or channel axis"), "window on the channel axis"),
    (_refused_window("avg_pool(%s, size = [2, 1, 1, 1])", "avg_pool '%s' cannot be converted: its window spans the "
                     "batch or channel axis"), "window on the batch axis"),
    (_refused_window("max_pool(%s, size = [1, 1, 2, 2], stride = [1, 2, 1, 1])", "max_pool '%s' cannot be converted: "
                     "it strides along the channel axis"), "stride on the channel axis"),
    (_refused_window("avg_pool(%s, size = [1, 1, 2, 2], padding = [(0, 0), (1, 1), (0, 0), (0, 0)])",
                     "avg_pool '%s' cannot be converted: it pads the channel axis"), "padding on the channel axis"),
    (_refused_window("max_pool(%s, size = [1, 1, 2, 2], dilation = [1, 1, 2, 1])", "max_pool '%s' cannot be "
                     "converted: its window is dilated"), "dilated pool"),
    (_refused_window("box(%s, size = [1, 1, 2, 2], stride = [1, 2, 1, 1])", "box '%s' cannot be converted: it strides "
                     "along the channel axis"), "box stride on the channel axis"),
    (_refused_window("box(%s, size = [1, 1, 2, 2], padding = [(0, 0), (0, 1), (0, 0), (0, 0)])", "box '%s' cannot be "
                     "converted: it pads the channel axis"), "box padding on the channel axis"),
    (_refused_window("box(%s, size = [1, 2, 2, 2])", "box '%s' cannot be converted: its window spans the batch or "
                     "channel axis"), "box window on the channel axis"),
    (_refused_window("box(%s, size = [1, 1, 3, 3], border = 'reflect')", "box '%s' cannot be converted: its window "
                     "reaches into the border 'reflect'"), "box border the layer cannot compute"),
    (_refused_window("avg_pool(%s, size = [1, 1, 3, 3], border = 'replicate')", "avg_pool '%s' cannot be converted: "
                     "its window reaches into the border 'replicate'"), "pool border the layer cannot compute"),
    (_refused_window("softmax(%s, axes = [])", "softmax '%s' cannot be converted: its axes are empty"),
     "softmax over no axis"),
    (_refused_window("conv(%s, %s)" % ("%s", "x"), "conv '%s' cannot be converted: its filter 'x' is a graph input"),
     "conv filter that is a graph input"),
    (_refused_window("matmul(%s, x, transposeB = true)", "matmul '%s' cannot be converted: its operands are 4-D"),
     "matmul of 4-D data"),
    (_refused_window("pad(%s, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'reflect')",
                     "pad '%s' uses the border 'reflect'; only 'constant' padding is supported"), "pad border"),
    (_refused_window("slice(%s, axes = [2], begin = [1], end = [0], stride = [1])",
                     "shape error in 'slice' producing '%s': slice of axis 2 is empty (with 'stride' given, an 'end' "
                     "of 0 is the index 0"), "slice to an end of 0 with a stride given"),
    (_refused_conv_border, "conv border the layer cannot compute"),
    (_refused_rank3("conv"), "conv of rank 3"),
    (_refused_rank3("pool"), "pool of rank 3"),
    (_refused_sample, "sample"),
    (_refused_separable_deconv, "separable_deconv"),
]


def _bad_constant(rng, doc):
    """A `constant` the document cannot hold, put among its operations (it reads nothing): its
    value list of neither one item nor its shape's count, or an integer one holding a value
    outside 32 bits. (the pattern of the error naming it, what it is)"""
    n = doc.name("c")
    what = pick(rng, ["count", "count", "below", "below", "above"])
    if what == "count":
        size = int(rng.integers(3, 7))
        count = int(pick(rng, [0, 2, size - 1, size + 1]))
        line = "%s = constant(shape = [1, %d], value = [%s]);" % (n, size, ", ".join("0.5" for _ in range(count)))
        # (the document's shape check or the constant's own)
        pattern = r"('constant' producing '%s': 'value' holds %d items|constant '%s' holds %d values) for shape \[1, %d\]" \
            % (n, count, n, count, size)
    else:
        value = -2 ** 31 - int(rng.integers(1, 3)) if what == "below" else 2 ** 31 + int(rng.integers(0, 2))
        line = "%s = constant<integer>(shape = [1], value = [%d]);" % (n, value)
        pattern = r"constant '%s' holds %d, not a 32-bit integer" % (n, value)
    doc.lines.insert(int(rng.integers(len(doc.lines) + 1)), line)
    return pattern, "constant value " + what


# ---- operations no translator takes (tile, gather, the resamplings): the document still infers
# the shapes of their results, and a reader that takes its operand's shape exactly (a concat with
# a variable of the shape inferred, a reshape to it) checks them; an output computed from one is
# refused, naming it. Drawn in a third of the refusal models by a generator of their own (the
# others stay as they were), beside the shapes they cannot take and the quantised variables whose
# graph.quant entry does not fit their shape; and, with a result no output needs, in a sixth of
# the models that convert (_dangling). ----

RESAMPLE = ["nearest_upsample", "multilinear_upsample", "nearest_downsample", "area_downsample"]
UNTRANSLATED = ["tile", "gather"] + RESAMPLE


def _untranslated(rng, doc, x, shape, op):
    """`op` reading `x` of `shape`, drawn over its attributes: (its result, the shape the document
    infers for it, the form)."""
    rank = len(shape)
    if op == "tile":   # one to three repeats of every axis, at least one above 1
        repeats = [int(rng.integers(1, 4)) for _ in shape]
        if all(r == 1 for r in repeats):
            repeats[int(rng.integers(rank))] = int(rng.integers(2, 4))
        return doc.op("tile(%s, repeats = %s)" % (x, repeats)), [s * r for s, r in zip(shape, repeats)], \
            dict(repeats=repeats)
    if op == "gather":   # indices of rank 0 to 2: a literal or a variable of integers
        axis = int(rng.integers(rank))
        ishape = [int(rng.integers(1, 4)) for _ in range(int(rng.integers(3)))]
        literal = not ishape and bool(rng.integers(2))
        if literal:
            indices = str(int(rng.integers(shape[axis])))
        else:
            indices = doc.name("i")
            doc.lines.append("%s = variable<integer>(shape = %s, label = '%s');" % (indices, ishape, indices))
            doc.tensors[indices] = rng.integers(0, shape[axis], ishape).astype(np.int32)
            doc.ops.add("variable")
        given = "" if axis == 0 and rng.integers(2) else ", axis = %d" % axis   # (0: the default)
        return doc.op("gather(%s, %s%s)" % (x, indices, given)), shape[:axis] + ishape + shape[axis + 1:], \
            dict(axis=axis, indices=ishape, literal=literal)
    down = op.endswith("downsample")
    # factors 1 to 4 along each spatial axis, at least one above 1 (dividing the extents downwards)
    choices = [[f for f in range(1, 5) if not down or s % f == 0] for s in shape[2:]]
    factors = [int(pick(rng, c)) for c in choices]
    if all(f == 1 for f in factors):
        k = int(pick(rng, [k for k, c in enumerate(choices) if len(c) > 1]))
        factors[k] = int(pick(rng, choices[k][1:]))
    out = shape[:2] + [s // f if down else s * f for s, f in zip(shape[2:], factors)]
    tail = ""
    if op == "multilinear_upsample":   # ('symmetric' and 'replicate': the defaults, left out at times)
        method = pick(rng, ["symmetric", "asymmetric", "aligned"])
        border = pick(rng, ["replicate", "constant"])
        tail += "" if method == "symmetric" and rng.integers(2) else ", method = '%s'" % method
        tail += "" if border == "replicate" and rng.integers(2) else ", border = '%s'" % border
    return doc.op("%s(%s, factor = %s%s)" % (op, x, factors, tail)), out, dict(factors=factors)


def _dangling(rng, doc, t, read):
    """An operation no translator takes reading `t`, whose result no output needs (a sixth of the
    models that convert, by a generator of its own): the file computes the outputs as before. With
    `read`, its result is read by a reshape to the shape inferred for it, itself read by nothing,
    where that changes the count of its values: needed by no output either, it is left out too."""
    shape = [int(e) for e in t.v.shape]
    ops = ["tile", "gather"] + ([op for op in RESAMPLE if not op.endswith("downsample") or
                                 any(e % f == 0 for e in shape[2:] for f in range(2, 5))] if t.rank >= 3 else [])
    op = pick(rng, ops)
    u, out, form = _untranslated(rng, doc, t.name, shape, op)
    read = read and int(np.prod(out)) != t.v.size
    if read:
        doc.op("reshape(%s, shape = %s)" % (u, out))
    return dict(form, kind="dangling", op=op, rank=t.rank, reader="reshape" if read else None)


def _misquantised(rng, doc, shape):
    """A variable of a shape that broadcasts onto `shape`, whose graph.quant entry gives one
    parameter another extent along its first axis (aligned there with the codes), read by an
    addition of the input: (the output, the error, the form)."""
    vshape = [int(shape[0]) if rng.integers(2) else 1]
    vshape += [int(s) if rng.integers(2) else 1 for s in shape[1:int(rng.integers(1, len(shape) + 1))]]
    wrong = int(pick(rng, [e for e in range(2, 6) if e != vshape[0]]))
    # nested ([[...], ...]) at times, its second axis fitting
    pshape = [wrong] + ([int(pick(rng, [vshape[1], 1]))] if len(vshape) > 1 and rng.integers(2) else [])

    def param(value):
        return str(np.full(pshape, value).tolist())
    form = pick(rng, ["zero_point", "min_max", "linear"])
    keys = {"zero_point": ["zero_point", "scale"], "min_max": ["min", "max"], "linear": ["min", "max"]}[form]
    key = pick(rng, keys)
    right = {"zero_point": 0, "scale": 0.01, "min": -1.0, "max": 1.0}
    given = {k: param(right[k]) if k == key else repr(right[k]) for k in keys}
    if form != "zero_point" and key == "min" and rng.integers(2):   # (a max of the same shape: 'min' is read first)
        given["max"] = param(1.0)
    n = doc.name("v")
    codes = rng.integers(0, 256, vshape).astype(np.uint8) if form == "linear" else \
        rng.integers(-127, 128, vshape).astype(np.int8)
    item = 2 if form == "linear" else 3
    args = ", ".join("%s = %s" % (k, given[k]) for k in keys)
    entry = {"zero_point": "zero_point_linear_quantize(%s, bits = 8, signed = true, symmetric = false)",
             "min_max": "min_max_linear_quantize(%s, bits = 8, signed = true, symmetric = true)",
             "linear": "linear_quantize(%s, bits = 8)"}[form] % args
    doc.tensors[n] = codes
    doc.quant[n] = (item, entry)
    doc.lines.append("%s = variable(shape = %s, label = '%s');" % (n, vshape, n))
    doc.ops.add("variable")
    y = doc.op("add(x, %s)" % n)
    return y, "variable '%s' holds quantised codes that cannot be read: '%s' of shape %s does not broadcast onto %s" \
        % (n, key, pshape, vshape), dict(kind="quantised", quantisation=form, key=key, param=pshape, shape=vshape)


def _untranslated_case(rng, doc):
    """A refusal model: an operation no translator takes (UNTRANSLATED) read by an output, one
    given a shape it cannot take, or a quantised variable whose entry does not fit it (the input's
    shape, the output, the error's text, the form)."""
    what = pick(rng, UNTRANSLATED * 2 + ["tile_repeats", "gather_axis", "quantised", "quantised"] +
                ["downsample_extent"] * 3)
    op = {"tile_repeats": "tile", "gather_axis": "gather",
          "downsample_extent": pick(rng, ["nearest_downsample", "area_downsample"])}.get(what, what)
    rank = int(rng.integers(3, 6)) if op in RESAMPLE else int(rng.integers(1, 6))
    shape = [int(rng.integers(1, 4)) for _ in range(rank)]
    if op in RESAMPLE:   # spatial extents that factors up to 4 divide
        shape[2:] = [int(pick(rng, [2, 3, 4, 6, 8, 12])) for _ in shape[2:]]
    if what == "quantised":
        return (shape,) + _misquantised(rng, doc, shape)
    if what == "tile_repeats":   # repeats for a rank other than the input's
        repeats = [int(rng.integers(1, 4)) for _ in range(int(pick(rng, [k for k in range(1, 7) if k != rank])))]
        y = doc.op("tile(x, repeats = %s)" % repeats)
        return shape, y, "shape error in 'tile' producing '%s': 'repeats' must have one entry per dimension" % y, \
            dict(kind="tile", repeats=repeats, rank=rank)
    if what == "downsample_extent":   # a factor that does not divide its spatial extent
        k = int(rng.integers(rank - 2))
        factors = [1] * (rank - 2)
        factors[k] = int(pick(rng, [f for f in range(2, 8) if shape[k + 2] % f]))
        y = doc.op("%s(x, factor = %s)" % (op, factors))
        return shape, y, "shape error in '%s' producing '%s': extent %d does not divide by %d" % (
            op, y, shape[k + 2], factors[k]), dict(kind=op, factors=factors, rank=rank)
    if what == "gather_axis":    # an axis outside the input's range
        axis = int(pick(rng, [-1, -rank, rank, rank + 1]))
        y = doc.op("gather(x, 0, axis = %d)" % axis)
        return shape, y, "shape error in 'gather' producing '%s': axis out of range" % y, \
            dict(kind="gather", axis=axis, rank=rank)
    u, out, form = _untranslated(rng, doc, "x", shape, op)
    y, reader = _read_inferred(rng, doc, u, out)
    return shape, y, _unimported(y, op, u, True), dict(form, kind=op, rank=rank, reader=reader)


def _read_inferred(rng, doc, u, out):
    """An output reading `u` through a reader that takes the shape `out` the document infers for
    `u` exactly (a concat with a variable of that shape, a reshape to it, a transpose of it): (the
    output, the reader)."""
    reader = pick(rng, ["concat", "reshape"]) if out else "reshape"
    if len(out or []) == 4 and apart(rng).integers(3) == 0:
        # (drawn apart, a third of the 4-D ones) a transpose to NHWC, which moves nothing where the
        # result is held converted
        reader = "transpose"
    if reader == "transpose":
        y = doc.op("transpose(%s, axes = [0, 2, 3, 1])" % u)
    elif reader == "concat":
        p, _ = doc.var(rng.standard_normal(out), shared=False)
        y = doc.op("concat([%s, %s], axis = 0)" % (u, p))
    else:
        y = doc.op("reshape(%s, shape = %s)" % (u, out or [1]))
    return y, reader


def _unimported(y, op, u, stand_in):
    """The error for the output `y` computed from `u`, the result of `op` that no translator takes:
    one that reads a tensor 'input' into a result 'output' has a stand-in node (`stand_in`) that
    the output is computed from; any other leaves its result, and what reads it, without a node."""
    stem = "The output '%s' is computed from operators that were not imported" if stand_in else \
        "The output '%s' has no node in the imported graph (its operator was not imported)"
    return (stem % y) + "\nIt depends on operators that were not imported: %s (node '%s')" % (op, u)


# ---- forms drawn after the models were fixed, by a generator of their own ([seed, ROUTE_ID,
# index, 10]): in a fifth of the models that convert, one of them is added to the outputs after
# every other draw of the model, and a sixth of the refusal models are transposes whose axes are
# no permutation; the models' other draws stay as they were ----

def _four_d_shapes(size, avoid):
    """The 4-D shapes of batch 1 holding `size` values, but `avoid` and the ambiguous ones."""
    return [(1, c, h, size // (c * h)) for c in range(1, size + 1) for h in range(1, size // c + 1)
            if size % (c * h) == 0 and (1, c, h, size // (c * h)) != tuple(avoid) and
            not _ambiguous((1, c, h, size // (c * h)))]


def _reshape_read(own, g):
    """A reshape to 4-D that changes its data's shape, read by one or two reshapes that change its
    shape again (to rank 2, 3, 5 or another 4-D shape): itself an output too ("output"), or read
    also by a relu that is an output, before, between or after the reshapes ("read"). The file
    holds it NHWC unless it is no output and reshapes that change its shape alone read it.
    (outputs, form)"""
    sources = [p for p in g.pool if p.v.size <= 512 and _four_d_shapes(p.v.size, p.v.shape)]
    if not sources:
        return [], None
    t = pick(own, sources)
    shape = pick(own, _four_d_shapes(t.v.size, t.v.shape))
    y = t.v.reshape(shape)
    r = g.add(g.doc.op("reshape(%s, shape = %s)" % (t.name, list(shape))), y, _reshaped_order(t, y),
              t.m.reshape(shape))
    what = pick(own, ["output", "read"])
    count = int(own.integers(1, 3))
    readers = ["reshape"] * count
    if what == "read":
        readers.insert(int(own.integers(count + 1)), "relu")
    outputs, shapes = [r] if what == "output" else [], []
    c = r.v.shape[1]
    for reader in readers:
        if reader == "relu":
            outputs.append(g.relu(r))
            continue
        rank = int(pick(own, [2, 3, 4, 5]))
        if rank == 4:
            after = pick(own, _four_d_shapes(r.v.size, r.v.shape) or [(r.v.size, 1, 1, 1)])
        else:
            after = (1,) * (rank - 2) + (c, r.v.size // c)
        z = r.v.reshape(after)
        outputs.append(g.add(g.doc.op("reshape(%s, shape = %s)" % (r.name, list(after))), z, _reshaped_order(r, z),
                             r.m.reshape(after)))
        shapes.append(list(after))
    return outputs, dict(kind="reshape_read", what=what, shape=list(shape), readers=readers, shapes=shapes)


def _clamp_equal(own, g):
    """clamp whose bounds are equal (a span of 0) everywhere or in some channels: literal bounds
    (0 and 0, a and a), variables from 0 up to bounds some of which are 0, or from any values up
    to the same ones (the same variable, or another whose values are equal in some channels); of
    the data or of exp(100 x), which float32 takes to infinity for x above 0.89. (outputs, form)"""
    doc = g.doc
    t = pick(own, g.pool)
    v, m, data = t.v, t.m, t.name
    if own.integers(2):
        with np.errstate(over="ignore"):
            m = _change(np.exp, [(100 * v, 100 * t.m + np.abs(100 * v))])
            v = np.exp(100 * v)
        data = doc.op("exp(%s)" % doc.op("mul(%s, 100.0)" % t.name))
    bounds = pick(own, ["zero", "literal", "from_zero", "equal", "same"])
    if bounds in ("zero", "literal"):
        a = 0.0 if bounds == "zero" else float(pick(own, [0.5, -1.0, 2.0]))
        ln, hn, lo, hi = str(a), str(a), np.full((1,) * t.rank, a), np.full((1,) * t.rank, a)
    else:
        pshape = _operand_shape(own, v.shape, int(own.integers(1, t.rank + 1)))
        span = np.where(own.integers(2, size=pshape) == 1, own.uniform(0.1, 1, pshape), 0.0)
        span.flat[int(own.integers(span.size))] = 0.0
        base = np.zeros(pshape) if bounds == "from_zero" else own.uniform(-1, 1, pshape)
        ln, lo = doc.var(base, shared=False)
        hn, hi = (ln, lo) if bounds == "same" else doc.var(lo + span, shared=False)
        lo, hi = _aligned(lo, t.rank), _aligned(hi, t.rank)
    y = np.maximum(np.minimum(v, hi), lo)
    # (a value at a bound is the bound as given)
    bound = np.where((v >= hi) | (v <= lo), np.abs(y), m + np.abs(y))
    return [g.add(doc.op("clamp(%s, %s, %s)" % (data, ln, hn)), y, t.order, bound)], \
        dict(kind="clamp_equal", bounds=bounds, overflow=data != t.name, rank=t.rank)


def _later(own, g):
    """One of the forms above for a model that converts, in a fifth of them: (outputs, forms)."""
    if own.integers(5):
        return [], []
    outputs, form = pick(own, [_reshape_read, _clamp_equal])(own, g)
    return outputs, [form] if form else []


def _bad_transpose(own, doc):
    """A refusal model: a transpose whose axes are no permutation of its input's dimensions (an
    entry negative, repeated or past the rank, a list of axes that skips one, or longer than the
    rank), refused with the document's own error. (the input's shape, the output, the error, the
    form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    what = pick(own, ["negative", "repeated", "past", "skips", "longer"])
    if what == "longer":
        axes = [int(a) for a in own.permutation(rank + int(own.integers(1, 3)))]
    elif what == "skips":   # 1 .. n for n up to the rank - 1, 0 left out
        axes = [int(a) + 1 for a in own.permutation(int(own.integers(1, rank))) ] if rank > 1 else [1]
    else:
        axes = [int(a) for a in own.permutation(rank)]
        k = int(own.integers(rank))
        if what == "negative":
            axes[k] = -int(own.integers(1, rank + 1))
        elif what == "past":
            axes[k] = rank + int(own.integers(3))
        elif rank > 1:
            axes[k] = axes[int(pick(own, [j for j in range(rank) if j != k]))]
        else:
            axes = [0, 0]
    y = doc.op("transpose(x, axes = %s)" % axes)
    why = "permutation longer than the input's rank" if len(axes) > rank else \
        "'axes' %s is not a permutation" % axes
    return shape, y, "shape error in 'transpose' producing '%s': %s" % (y, why), \
        dict(kind="transpose_axes", what=what, axes=axes, rank=rank)


def _bad_reshape(own, doc):
    """A refusal model: a reshape whose shape the document rejects (a volume past 64 bits, with a
    -1 or without, two -1s, a negative extent, a count of items other than the input's, a -1 the
    rest do not divide, a 0 past the input's rank, axis_start or axis_count out of range), refused
    with the document's own error. (the input's shape, the output, the error, the form)"""
    rank = int(own.integers(1, 5))
    shape = [int(own.integers(2, 5)) for _ in range(rank)]
    size = int(np.prod(shape))
    what = pick(own, ["overflow", "overflow_fill", "two_fills", "negative", "count", "divide", "zero", "start",
                      "count_axes"])
    big = 2 ** int(own.integers(32, 40))
    extra = ""
    if what == "overflow":
        target = [big, big]
    elif what == "overflow_fill":
        target = [-1, big, big]
    elif what == "two_fills":
        target = [-1, -1]
    elif what == "negative":
        target = [size, -int(own.integers(2, 4))]
    elif what == "count":
        target = [size + int(own.integers(1, 4))]
    elif what == "divide":
        target = [-1, size + 1]
    elif what == "zero":
        target = [0] * (rank + 1)
    elif what == "start":
        target, extra = [-1], ", axis_start = %d" % int(pick(own, [-1, rank + 1]))
    else:
        target, extra = [-1], ", axis_count = %d" % (rank + 1)
    y = doc.op("reshape(x, shape = %s%s)" % (target, extra))
    why = {"overflow": "volume overflows", "overflow_fill": "volume overflows",
           "two_fills": "more than one -1 in 'shape'", "negative": "negative extent in 'shape'",
           "count": "'shape' %s does not hold the %d items of %s" % (target, size, shape),
           "divide": "cannot fill -1: %d items do not divide by %d" % (size, size + 1),
           "zero": "0 in 'shape' has no input extent to copy", "start": "'axis_start' out of range",
           "count_axes": "'axis_count' out of range"}[what]
    return shape, y, "shape error in 'reshape' producing '%s': %s" % (y, why), \
        dict(kind="reshape_shape", what=what, shape=target, rank=rank)


# ---- forms drawn later still, by a generator of their own ([seed, ROUTE_ID, index, 20]): in a
# sixth of the refusal models a quantisation operation (no translator takes one) read by an output,
# one whose parameter does not broadcast onto its input, a reshape whose axis_start or
# axis_count lies out of range, or (drawn apart) a batch_normalization whose statistics broadcast
# the input to a larger shape, each refused with its own error; in a sixth of the models that
# convert, beside their outputs, a quantisation operation whose result no output needs (the file
# computes the outputs as before) or a reshape of a span of axes drawn over axis_start and
# axis_count, itself an output. The models' other draws stay as they were. ----

# The quantisation operations: (the operation, its parameters, whether it takes 'signed' and
# 'symmetric'); QUANTISE_ORDER: the order in which the document checks that the parameters
# broadcast onto the input.
QUANTISE = [("linear_quantize", ["min", "max"], False), ("logarithmic_quantize", ["max"], False),
            ("min_max_linear_quantize", ["min", "max"], True),
            ("zero_point_linear_quantize", ["zero_point", "scale"], True)]
QUANTISE_ORDER = ["min", "max", "zero_point", "scale"]
QUANTISE_VALUES = {"min": (-1.0, -0.1), "max": (0.1, 1.0), "zero_point": (-8, 9), "scale": (0.01, 0.1)}


def _quantise_param(own, doc, x, shape, param, fits):
    """The parameter `param` of a quantisation of `x` of `shape`: (its text, its form). One that
    broadcasts onto the input (`fits`): a literal, a variable of one value, of one per channel
    ([1, C] and 1s after it), of each extent the input's or 1 up to its rank, of its shape, or of its
    shape and 1s after it, a `constant` operation, or data of the input's shape (itself or its
    absolute values); else a variable whose extent along an axis where the input's is above 1 is
    neither 1 nor the input's."""
    rank = len(shape)
    lo, hi = QUANTISE_VALUES[param]
    form = "wrong" if not fits else \
        pick(own, ["literal", "one", "channel", "partial", "full", "longer", "constant", "data"])
    if form == "literal":
        return repr(int(own.integers(lo, hi)) if param == "zero_point" else float(np.round(own.uniform(lo, hi), 3))), \
            form
    if form == "data":
        return (doc.op("abs(%s)" % x) if own.integers(2) else x), form
    if form == "wrong":
        axes = [a for a in range(rank) if shape[a] > 1]
        pshape = list(_operand_shape(own, shape, int(own.integers(max(axes) + 1, rank + 1))))
        a = int(pick(own, axes))
        pshape[a] = int(pick(own, [e for e in range(2, shape[a] + 3) if e != shape[a]]))
    elif form == "one":
        pshape = [1]
    elif form == "channel" and rank > 1:
        pshape = [1, shape[1]] + [1] * int(own.integers(3))
    elif form == "full":
        pshape = list(shape)
    elif form == "longer":
        pshape = list(shape) + [1] * int(own.integers(1, 3))
    else:
        pshape = list(_operand_shape(own, shape, int(own.integers(1, rank + 1))))
    values = own.integers(lo, hi, pshape).astype(np.float64) if param == "zero_point" else \
        np.round(own.uniform(lo, hi, pshape), 3)
    if form == "constant":
        n = doc.name("c")
        doc.lines.append("%s = constant(shape = %s, value = [%s]);" % (n, pshape, ", ".join(repr(float(v))
                                                                                          for v in values.flat)))
        doc.ops.add("constant")
        return n, form
    return doc.var(values, shared=False)[0], form


def _quantise(own, doc, x, shape, wrong=False):
    """A quantisation of `x` of `shape` drawn over its arguments: the operation, each parameter as
    _quantise_param draws it (given by name at times), bits 1 to 32, signed and symmetric true or
    false; with `wrong`, one or more parameters that do not broadcast onto the input. (its result,
    the operation, the first parameter the document finds not broadcasting or None, the form)"""
    op, params, flags = QUANTISE[int(own.integers(len(QUANTISE)))]
    bad = [p for p in params if own.integers(2)] or [pick(own, params)] if wrong else []
    named = bool(own.integers(2))
    args, forms = [x], {}
    for p in params:
        text, forms[p] = _quantise_param(own, doc, x, shape, p, p not in bad)
        args.append("%s = %s" % (p, text) if named else text)
    bits = int(own.integers(1, 33))
    args.append("bits = %d" % bits)
    if flags:
        args += ["%s = %s" % (f, pick(own, ["true", "false"])) for f in ("signed", "symmetric")]
    u = doc.op("%s(%s)" % (op, ", ".join(args)))
    first = next((p for p in QUANTISE_ORDER if p in bad), None)
    return u, op, first, dict(kind="quantise", op=op, params=forms, bits=bits, named=named, rank=len(shape))


def _quantise_refused(own, doc):
    """A refusal model: a quantisation of the input read by an output (itself, or a reader that
    takes its shape exactly), refused as an operation no translator takes (it has no stand-in: its
    operand is no tensor 'input'), or one whose parameter does not broadcast onto the input,
    refused with the document's error. (the input's shape, the output, the error, the form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    wrong = own.integers(3) == 0
    if wrong and max(shape) == 1:
        shape[int(own.integers(rank))] = int(own.integers(2, 5))
    u, op, first, form = _quantise(own, doc, "x", shape, wrong)
    if first:
        return shape, u, "shape error in '%s' producing '%s': '%s' does not broadcast onto the input" % (op, u, first), \
            dict(form, refused=first)
    y, reader = (u, None) if own.integers(3) == 0 else _read_inferred(own, doc, u, shape)
    return shape, y, _unimported(y, op, u, False), dict(form, reader=reader)


def _reshape_range(own, doc):
    """A refusal model: a reshape whose axis_start lies below 0 or past the input's rank (its
    axis_count anything), or whose axis_count lies below -1 or past the axes from axis_start on,
    refused with the document's error. (the input's shape, the output, the error, the form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    what = pick(own, ["start_below", "start_past", "count_below", "count_past"])
    if what == "start_below":
        start = -int(own.integers(1, 6))
    elif what == "start_past":
        start = rank + int(own.integers(1, 4))
    else:
        start = int(own.integers(rank + 1))
    if what == "count_below":
        count = -int(own.integers(2, 6))
    elif what == "count_past":
        count = rank - start + int(own.integers(1, 4))
    else:
        count = int(own.integers(-5, rank + 3))
    target = pick(own, [[-1], [], [1, -1], [int(np.prod(shape))]])
    y = doc.op("reshape(x, shape = %s, axis_start = %d, axis_count = %d)" % (target, start, count))
    arg = "axis_start" if what.startswith("start") else "axis_count"
    return shape, y, "shape error in 'reshape' producing '%s': '%s' out of range" % (y, arg), \
        dict(kind="reshape_range", what=what, start=start, count=count, rank=rank)


def _bn_broadcast(own, doc):
    """A refusal model: a batch_normalization of the input one of whose statistics broadcasts with it
    to a larger shape (an extent of 2 where the input has 1, or a dimension more), refused with the
    document's error naming it (the others broadcast onto the input). (as _quantise_refused)"""
    rank = int(own.integers(2, 5))
    shape = [int(own.integers(1, 4)) for _ in range(rank)]
    shape[1] = int(own.integers(2, 5))
    params = [list(_operand_shape(own, shape, int(own.integers(1, rank + 1)))) for _ in range(4)]
    first = int(own.integers(4))
    ones = [i for i, e in enumerate(shape) if e == 1]
    if ones and own.integers(2):
        axis = int(pick(own, ones))
        wide = params[first] + [1] * (axis + 1 - len(params[first]))
        wide[axis] = 2
        what = "extent"
    else:
        wide, what = shape + [2], "rank"
    params[first] = wide
    names = [doc.var(own.uniform(0.3, 2, p) if k == 1 else own.standard_normal(p), shared=False)[0]
             for k, p in enumerate(params)]
    y = doc.op("batch_normalization(x, %s, epsilon = 0.01)" % ", ".join(names))
    p = ["mean", "variance", "offset", "scale"][first]
    return shape, y, "shape error in 'batch_normalization' producing '%s': '%s' does not broadcast onto the input" \
        % (y, p), dict(kind="batch_norm_broadcast", param=p, what=what, rank=rank)


def _refused_still(own, doc, seed, index, fmt):
    """The refusal model of _quantise_refused or _reshape_range, or (drawn apart, a third of the
    time) of _bn_broadcast."""
    build = pick(own, [_quantise_refused, _reshape_range])
    shape, y, error, form = (_bn_broadcast if apart(own, 54).integers(3) == 0 else build)(own, doc)
    text = _document(doc, ["x"], [y], [shape])
    return Case("nnef", seed, index, dict(input=[shape], format=fmt, refused=form["kind"], layers=[form],
                                          ops=sorted(doc.ops | {"external"}), comments=doc.comments),
                _files(doc, text), "m", {"nnef_format": fmt}, {"x": own.standard_normal(shape).astype(np.float32)},
                [], reference=[], refusal=re.escape(error))


def _reshape_span(own, g):
    """A reshape of a span of a result's axes, itself an output: axis_start any of 0 to the rank (0
    left out at times), axis_count left out, -1 or any of 0 to the axes from axis_start on, and for
    the span a shape that merges its extents, splits one, inserts a 1, drops its 1s or keeps it,
    some of its extents written 0 (the input's extent copied) or -1 (the rest filled); for a span of
    one value, an empty shape at times. (outputs, form)"""
    sources = [p for p in g.pool if p.name not in g.doc.tensors]
    if not sources:
        return [], None
    t = pick(own, sources)
    shape, rank = [int(e) for e in t.v.shape], t.rank
    for _ in range(10):
        start = int(own.integers(rank + 1))
        given = pick(own, ["left_out", "minus_one", "count", "count"])
        count = rank - start
        if given == "count":   # (an empty span a quarter of the time)
            count = 0 if count == 0 or own.integers(4) == 0 else int(own.integers(1, count + 1))
        span = shape[start:start + count]
        how = pick(own, ["merge", "split", "unit", "drop", "keep"])
        if how == "merge":
            ext = [] if int(np.prod(span)) == 1 and own.integers(2) else [int(np.prod(span))]
        elif how == "split":
            parts = [(k, f) for k, e in enumerate(span) for f in range(2, e) if e % f == 0]
            if not parts:
                continue
            k, f = pick(own, parts)
            ext = span[:k] + [f, span[k] // f] + span[k + 1:]
        elif how == "unit":
            k = int(own.integers(len(span) + 1))
            ext = span[:k] + [1] + span[k:]
        elif how == "drop":
            ext = [e for e in span if e != 1]
        else:
            ext = list(span)
        out = shape[:start] + ext + shape[start + count:]
        if 1 <= len(out) <= 5 and not _ambiguous(out):
            break
    else:
        return [], None
    written = [0 if k < count and e == shape[start + k] and own.integers(3) == 0 else e for k, e in enumerate(ext)]
    fill = [k for k, e in enumerate(written) if e != 0]
    if fill and own.integers(2):
        written[int(pick(own, fill))] = -1
    args = [t.name, "shape = %s" % written]
    if start or own.integers(2):
        args.append("axis_start = %d" % start)
    if given != "left_out":
        args.append("axis_count = %d" % (count if given == "count" else -1))
    y = t.v.reshape(out)
    r = g.add(g.doc.op("reshape(%s)" % ", ".join(args)), y, _reshaped_order(t, y), t.m.reshape(out))
    return [r], dict(kind="reshape_span", start=start, count=given if given != "count" else count, how=how,
                     shape=written, rank=rank)


def _later_still(own, g):
    """One of the forms above for a model that converts, in a sixth of them: a quantisation of a
    result that no output needs, or _reshape_span. (outputs, forms)"""
    if own.integers(6):
        return [], []
    if own.integers(3) == 0:
        t = pick(own, g.pool)
        return [], [dict(_quantise(own, g.doc, t.name, [int(e) for e in t.v.shape])[3], reader=None)]
    outputs, form = _reshape_span(own, g)
    return outputs, [form] if form else []


# ---- forms drawn later again, each by a generator of its own: in a sixth of the refusal models
# ([seed, ROUTE_ID, index, 13]) an operation whose arguments the document rejects or no translator
# can read, refused with the error that names the argument and the value it holds; in a quarter of
# all the models ([seed, ROUTE_ID, index, 14]) comments in the document ----

# Real literals as a document writes them, and as an error quotes them (the shortest text that
# reads back as the same double, with ".0" where it would read as an integer).
REALS = [("2.0", "2.0"), ("0.5", "0.5"), ("-1.5", "-1.5"), ("3.", "3.0"), ("2.50", "2.5"), ("-0.0", "-0.0"),
         ("1e-5", "1e-05"), ("1.5e3", "1500.0"), ("100000.0", "1e+05"), ("1E+20", "1e+20"), ("7e0", "7.0"),
         ("0.1234567890123", "0.1234567890123"), ("123456789.0", "123456789.0")]

# An argument given a value of another type than declared: (the operation with {} where the value
# goes, the argument as the error names it, the declared type). An integer list's items and a
# padding's pairs are checked item by item, so the error quotes the item.
MISTYPED = [("transpose(x, axes = [0, {}, 2, 3])", "transpose.axes", "integer"),
            ("reshape(x, shape = [{}, -1])", "reshape.shape", "integer"),
            ("reshape(x, shape = [-1], axis_start = {})", "reshape.axis_start", "integer"),
            ("softmax(x, axes = [{}])", "softmax.axes", "integer"),
            ("sum_reduce(x, axes = [1, {}])", "sum_reduce.axes", "integer"),
            ("concat([x, x], axis = {})", "concat.axis", "integer"),
            ("unsqueeze(x, axes = [{}])", "unsqueeze.axes", "integer"),
            ("max_pool(x, size = [1, 1, {}, 2])", "max_pool.size", "integer"),
            ("avg_pool(x, size = [1, 1, 2, 2], stride = [1, 1, {}, 1])", "avg_pool.stride", "integer"),
            ("pad(x, padding = [(0, 0), (0, 0), ({}, 1), (0, 0)])", "pad.padding", "integer"),
            ("slice(x, axes = [2], begin = [{}], end = [1])", "slice.begin", "integer"),
            ("box(x, size = [1, 1, 2, 2], normalize = {})", "box.normalize", "logical"),
            ("matmul(x, x, transposeB = {})", "matmul.transposeB", "logical"),
            ("pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = {})", "pad.border", "string"),
            ("max_pool(x, size = [1, 1, 2, 2], border = {})", "max_pool.border", "string"),
            ("elu(x, alpha = {})", "elu.alpha", "scalar"), ("leaky_relu(x, alpha = {})", "leaky_relu.alpha", "scalar"),
            ("pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], value = {})", "pad.value", "scalar")]

# An operation leaving out an argument that has no default: (the operation, the argument).
UNGIVEN = [("leaky_relu(x)", "alpha"), ("prelu(x)", "alpha"), ("max_pool(x, border = 'ignore')", "size"),
           ("avg_pool(x)", "size"), ("box(x, normalize = true)", "size"), ("reshape(x, axis_start = 1)", "shape"),
           ("transpose(x)", "axes"), ("pad(x, border = 'replicate')", "padding"), ("tile(x)", "repeats"),
           ("clamp(x, 0.0)", "b"), ("conv(x)", "filter"), ("squeeze(x)", "axes"), ("concat([x, x])", "axis")]


def _unreadable(own, doc):
    """A refusal model: an argument given a value of another type than declared (MISTYPED: a real
    where an integer, a logical or a string is declared; a string, a logical or a list where a real
    is), an argument without a default left out (UNGIVEN), or a real literal where a translator
    reads a tensor by name (LITERAL); each refused with the error that names the argument or the
    node and quotes the value. (the input's shape, the output, the error's pattern, the form)"""
    shape = [1, int(own.integers(2, 5)), int(own.integers(2, 6)), int(own.integers(2, 6))]
    what = pick(own, ["mistyped"] * 3 + ["ungiven", "ungiven", "literal"])
    written, quoted = REALS[int(own.integers(len(REALS)))]
    where = r"line \d+, column \d+: "
    if what == "mistyped":
        text, arg, declared = MISTYPED[int(own.integers(len(MISTYPED)))]
        if declared == "scalar":   # (an integer is a real here: a string, a logical or a list of reals)
            written, quoted = pick(own, [("'%s'" % written, "'%s'" % written), ("true", "true"),
                                         ("false", "false"), ("[%s]" % written, "[%s]" % quoted)])
        y = doc.op(text.format(written))
        return shape, y, where + re.escape("wrong type for %s: %s" % (arg, quoted)), \
            dict(kind="mistyped", argument=arg, declared=declared, value=written)
    if what == "ungiven":
        text, arg = UNGIVEN[int(own.integers(len(UNGIVEN)))]
        op = text.split("(")[0]
        y = doc.op(text)
        return shape, y, where + re.escape("missing argument '%s' of '%s'" % (arg, op)), \
            dict(kind="ungiven", operation=op, argument=arg)
    # an operation of literals alone, which the document takes and no translator reads (the result
    # a rank-0 tensor): refused naming the node and the operand
    text, error = pick(own, LITERAL)
    others = [w for w, _ in REALS]
    y = doc.op(text.format(written, *(pick(own, others) for _ in range(2))))
    op = text.split("(")[0]
    return shape, y, re.escape(error.format(quoted) + "\nwhile importing node '%s' (%s)" % (y, op)), \
        dict(kind="literal", operation=op, value=written)


# An operation whose operand is a real literal where the translator reads a tensor by name: (the
# operation with {0} where the literal goes and {1}, {2} where others may, the error).
LITERAL = [("%s({0})" % op, "operand 'x' of %s is the literal {}, not a tensor" % op) for op in sorted(UNARY)] + [
    ("elu({0})", "operand 'x' of elu is the literal {}, not a tensor"),
    ("leaky_relu({0}, alpha = {1})", "operand 'x' of leaky_relu is the literal {}, not a tensor"),
    ("clamp({0}, {1}, {2})", "operand 'x' of clamp is the literal {}, not a tensor"),
    ("softmax({0}, axes = [])", "operand 'x' of softmax is the literal {}, not a tensor"),
    ("reshape({0}, shape = [1])", "operand 'input' of reshape is the literal {}, not a tensor"),
    ("unsqueeze({0}, axes = [0])", "operand 'input' of unsqueeze is the literal {}, not a tensor"),
    ("max_pool({0}, size = [])", "operand 'input' of max_pool is the literal {}, not a tensor"),
    ("add_n([{0}])", "add_n operands must be tensors, not the literal {}"),
    ("add_n([{0}, {1}, {2}])", "add_n operands must be tensors, not the literal {}"),
    ("stack([{0}, {1}], axis = 0)", "operand 'values' of stack holds the literal {}")]


# The deepest a value or a result list nests in a document: its brackets, counted from the
# argument's (or the statement's) own.
NESTING = 64

# Where a nested value goes: (the operation with {} where it goes, the argument as the error names
# it, how deep {} itself lies, the item beside a tuple's first, the innermost value).
NESTED = [("reshape(x, shape = {})", "reshape.shape", 0, "0", "1"),
          ("transpose(x, axes = [0, {}, 2, 3])", "transpose.axes", 1, "0", "1"),
          ("pad(x, padding = [(0, 0), (0, 0), ({}, 1), (0, 0)])", "pad.padding", 2, "0", "1"),
          ("concat({}, axis = 1)", "concat.values", 0, "x", "x"),
          ("max_pool(x, size = [1, 1, 2, 2], border = {})", "max_pool.border", 0, "'ignore'", "'ignore'"),
          ("elu(x, alpha = {})", "elu.alpha", 0, "1.0", "1.0")]


def _nesting(own, depth, beside, inner):
    """`inner` inside `depth` brackets, each a list "[...]" or a tuple "(..., beside)" (a tuple
    holds two items at least): its text, the text of the value one level in."""
    texts = [inner]
    for _ in range(depth):
        texts.append("[%s]" % texts[-1] if own.integers(2) else "(%s, %s)" % (texts[-1], beside))
    return texts[-1], texts[-2]


def _nested(own, doc):
    """A refusal model: an argument's value nested in brackets (lists and tuples) below, at or past
    the deepest a document holds (NESTING), or a result list so nested: past it refused as nested
    too deeply, else with the error that the value's type or the result gives, quoting it. (the
    input's shape, the output, the error's pattern, the form)"""
    shape = [1, int(own.integers(2, 5)), int(own.integers(2, 6)), int(own.integers(2, 6))]
    where = r"line \d+, column \d+: "
    deepest = int(pick(own, [2, NESTING - 1, NESTING, NESTING + 1, NESTING + 1, NESTING + 2, NESTING + 2, 200]))
    if own.integers(4) == 0:   # the result list of a relu
        y = doc.name()
        text, _ = _nesting(own, deepest, doc.name(), y)
        doc.lines.append("%s = relu(x);" % text)
        doc.ops.add("relu")
        error = "result list nested too deeply" if deepest > NESTING else "result 'y' of 'relu' must be one name"
        return shape, y, where + re.escape(error), dict(kind="nested", argument="result", depth=deepest)
    op, arg, at, beside, inner = NESTED[int(own.integers(len(NESTED)))]
    deepest = max(deepest, at + 1)
    text, within = _nesting(own, deepest - at, beside, inner)
    y = doc.op(op.format(text))
    # (a list where a list is declared is checked item by item: the error quotes the item)
    quoted = within if arg in ("reshape.shape", "concat.values") and text.startswith("[") else text
    error = "values nested too deeply" if deepest > NESTING else "wrong type for %s: %s" % (arg, quoted)
    return shape, y, where + re.escape(error), dict(kind="nested", argument=arg, depth=deepest)


# The places a comment takes in a document (see _commented).
COMMENTS = ["header", "line", "end", "empty", "tab", "last"]


def _commented(own, text):
    """`text` with comments in one to three of the places COMMENTS names (a line of its own before
    the version or between statements, one after a statement or after a tab, a '#' alone on its
    line, and one on the last line with no line end after it; their text holds '#', ';', quotes and
    brackets too): (the text, the places)."""
    places = sorted({str(pick(own, COMMENTS)) for _ in range(int(own.integers(1, 4)))})
    words = ["# %s" % pick(own, ["a comment", "y = relu(x);", "'quoted' \"twice\"", "## [1, 2] -> (3)", "}"])
             for _ in range(len(places))]
    lines = text.rstrip("\n").split("\n")
    for place, note in zip(places, words):
        body = [k for k, line in enumerate(lines) if line.rstrip().endswith(";") and not line.lstrip().startswith("#")]
        k = int(pick(own, body))
        if place == "header":
            lines.insert(0, note)
        elif place == "line":
            lines.insert(k + 1, "  " + note)
        elif place == "end":
            lines[k] += " " + note
        elif place == "tab":
            lines[k] += "\t" + note
        elif place == "empty":
            lines.insert(k + 1, "#")
    text = "\n".join(lines) + "\n"
    if "last" in places:
        text += words[places.index("last")]
    return text, places


# ---- forms drawn later yet, past the first two turns of FOCUS (the models before stay as they
# were), by a generator of their own ([seed, ROUTE_ID, index, 21]): in a quarter of the refusal
# models left to REFUSED, a variable whose tensor file holds another version than 1.0, a
# quantisation entry whose 'bits' lie outside 1..32 (or are no integer, or left out), or a slice
# whose lists differ in length, whose axes lie outside its input's or repeat, or whose stride is 0
# or walks backwards, each refused with its own error; in a sixth of the models that convert,
# beside their outputs, a slice over any of its data's axes (in any order, the stride given or not,
# bounds counted from either end and past it) or an addition of a variable of codes of 1 to 32
# bits. ----

# The integer items that hold codes of up to 8, 16 or 32 bits: (unsigned, signed).
CODE_ITEMS = [(8, np.uint8, np.int8), (16, np.uint16, np.int16), (32, np.uint32, np.int32)]


def _quantised_bits(rng, real):
    """`real` as codes of any width from 1 to 32 bits (32 in a quarter of the draws) under
    linear_quantize or min_max_linear_quantize (signed or not, symmetric or not; a flag at false
    left out at times): (codes, the real values they stand for, the item type, the graph.quant
    entry). A symmetric signed 1-bit code spans no range, so it is not drawn."""
    bits = 32 if rng.integers(4) == 0 else int(rng.integers(1, 33))
    op = pick(rng, ["linear_quantize", "min_max_linear_quantize"])
    signed = op != "linear_quantize" and bool(rng.integers(2))
    symmetric = op != "linear_quantize" and bool(rng.integers(2)) and not (signed and bits == 1)
    lo, hi = float(np.floor(real.min() * 10) / 10), float(np.ceil(real.max() * 10) / 10 + 0.1)
    top = 2.0 ** bits - 1 - float(signed and symmetric)
    offset = 2.0 ** (bits - 1) - float(symmetric) if signed else 0.0
    steps = np.clip(np.round((real - lo) / (hi - lo) * top), 0, top)
    dtype = next(s if signed else u for width, u, s in CODE_ITEMS if bits <= width)
    codes = (steps - offset).astype(dtype)
    real = f64((codes.astype(np.float64) + offset) * ((hi - lo) / top) + lo)
    args = ["min = %r" % lo, "max = %r" % hi, "bits = %d" % bits]
    if op != "linear_quantize":
        args += ["%s = %s" % (f, "true" if on else "false") for f, on in (("signed", signed), ("symmetric", symmetric))
                 if on or rng.integers(2)]
    return codes, real, 3 if signed else 2, "%s(%s)" % (op, ", ".join(args))


def _code_variable(doc, codes, item, entry):
    """A variable holding `codes` in a tensor file of the item type `item`, read through the
    graph.quant entry `entry`: its name."""
    n = _file_variable(doc, codes, _tensor_file(codes, item))
    doc.quant[n] = (item, entry)
    return n


def _file_variable(doc, values, data, typed=""):
    """A variable (of the type `typed` names, as "<logical>") holding `values` in the tensor file
    `data`: its name."""
    n = doc.name("v")
    doc.tensors[n], doc.files[n] = values, data
    doc.lines.append("%s = variable%s(shape = %s, label = '%s');" % (n, typed, list(values.shape), n))
    doc.ops.add("variable")
    return n


def _bad_version(own, doc):
    """A refusal model: a variable read by an addition of the input, whose tensor file (of any of
    the items a variable is drawn with) holds another version than 1.0: the major one, the minor
    one or both other. (the input's shape, the output, the error's pattern, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    n, _ = doc.var(own.standard_normal(vshape), shared=bool(own.integers(2)), quantised=own.integers(4) == 0)
    data = bytearray(doc.files[n] if n in doc.files else dat_bytes(doc.tensors[n], doc.quant.get(n, (None,))[0]))
    what = pick(own, ["major", "minor", "both"])
    major = 1 if what == "minor" else int(pick(own, [0, 2, 3, int(own.integers(4, 256))]))
    minor = 0 if what == "major" else int(own.integers(1, 256))
    data[2:4] = bytes([major, minor])
    doc.files[n] = bytes(data)
    y = doc.op("add(x, %s)" % n)
    return shape, y, re.escape("%s.dat: unsupported tensor file version %d.%d" % (doc.labels.get(n, n), major, minor)), \
        dict(kind="tensor_version", version=[major, minor], shape=vshape)


def _bad_bits(own, doc):
    """A refusal model: a variable of codes read by an addition of the input, whose linear_quantize
    or min_max_linear_quantize entry gives 'bits' outside 1..32 (0, negative, 33 or more), a real,
    a logical or a string, or leaves it out. (the input's shape, the output, the error's pattern,
    the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    codes, _, item, entry = _quantised_bits(own, own.standard_normal(vshape))
    given = pick(own, ["0", "-1", "33", "64", str(int(own.integers(34, 1000))), "8.0", "32.0", "true", "'8'", None])
    entry = re.sub(r", bits = \d+", "" if given is None else ", bits = %s" % given, entry)
    n = _code_variable(doc, codes, item, entry)
    y = doc.op("add(x, %s)" % n)
    op = entry.split("(")[0]
    return shape, y, re.escape("variable '%s' holds quantised codes that cannot be read: %s needs 'bits' between 1 "
                               "and 32" % (n, op)), dict(kind="quantise_bits", op=op, bits=given, shape=vshape)


def _slice_count(n, b, e, s, given):
    """The extent a slice of an axis of `n` keeps, as the document counts it."""
    b, e = b + n if b < 0 else b, n if e == 0 and not given else e
    e = e + n if e < 0 else e
    lo = 0 if s > 0 else -1
    b, e = min(max(b, lo), n), min(max(e, lo), n)
    return max((e - b + s - 1) // s if s > 0 else (b - e - s - 1) // -s, 0)


def _bad_slice(own, doc):
    """A refusal model: a slice of the input whose 'stride' (not empty) is shorter than 'axes', with
    'begin' and 'end' shorter too at times; whose lists differ in length otherwise; one of whose
    axes is negative, past the rank or repeated; or whose stride is 0 or negative (along an axis
    its bounds walk backwards over). Each refused with the document's error, or for a stride that
    walks backwards, the importer's. (the input's shape, the output, the error's pattern, the form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 6)) for _ in range(rank)]
    what = pick(own, ["stride_short", "stride_short", "lists", "axis_out", "axis_repeated", "stride_zero",
                      "stride_negative", "backward_read"])
    if what == "backward_read":
        return _backward_read(own, doc, shape)
    if rank == 1 and what in ("stride_short", "axis_repeated"):
        rank, shape = 2, shape + [int(own.integers(1, 6))]
    k = int(own.integers(2 if what in ("stride_short", "axis_repeated") else 1, rank + 1))
    axes = [int(a) for a in own.permutation(rank)[:k]]
    begin = [int(own.integers(0, shape[a])) for a in axes]
    end = [int(own.integers(b + 1, shape[a] + 1)) for a, b in zip(axes, begin)]
    stride = [1] * k
    at = int(own.integers(k))
    if what == "stride_short":
        stride = [int(own.integers(1, 3)) for _ in range(int(own.integers(1, k)))]
        if own.integers(2):
            begin = begin[:int(own.integers(k + 1))]
        if own.integers(2):
            end = end[:int(own.integers(k + 1))]
    elif what == "lists":
        lists = [begin, end] + ([stride] if own.integers(2) else [])
        for j in [j for j in range(len(lists)) if own.integers(2)] or [int(own.integers(len(lists)))]:
            lists[j][:] = lists[j][:int(own.integers(k))] if own.integers(2) else lists[j] + [1] * int(own.integers(1, 3))
        if not stride and len(begin) == len(end) == k:   # (an empty stride alone is the default: no fault)
            stride[:] = [1] * (k + 1)
    elif what == "axis_out":
        axes[at] = -int(own.integers(1, rank + 1)) if own.integers(2) else rank + int(own.integers(3))
    elif what == "axis_repeated":
        at = max(at, 1)
        axes[at] = axes[int(own.integers(at))]
    elif what == "stride_zero":
        stride[at] = 0
    else:   # backwards, from the axis' last item or one counted from the end, to its front or past it
        n = shape[axes[at]]
        stride[at] = -int(own.integers(1, 4))
        begin[at] = pick(own, [n - 1, -1, -int(own.integers(1, n + 1))])
        end[at] = pick(own, [-n - 1, -n - int(own.integers(1, 4))] + ([0] if _slice_count(n, begin[at], 0, -1, True) else []))
    given = what != "lists" or len(stride) != k or stride != [1] * k or own.integers(2)
    y = doc.op("slice(x, axes = %s, begin = %s, end = %s%s)" % (axes, begin, end, ", stride = %s" % stride if given else ""))
    if what in ("stride_short", "lists"):
        error = "'axes', 'begin', 'end' (and 'stride') must have equal lengths"
    elif what == "axis_out":
        error = "axis %d out of range for rank %d" % (axes[at], rank)
    elif what == "axis_repeated":
        error = "axis %d repeated" % axes[at]
    elif what == "stride_zero":
        error = "'stride' entries must not be 0"
    form = dict(kind="slice_refused", what=what, axes=axes, begin=begin, end=end, stride=stride, rank=rank)
    if what != "stride_negative":
        return shape, y, re.escape("shape error in 'slice' producing '%s': %s" % (y, error)), form
    error = "Slice strides must be positive: the stride %d along axis %d walks backwards, which is not converted" \
        % (stride[at], axes[at])
    return shape, y, r"Shape propagation failed at node %s\n%s" % (re.escape(y), re.escape(error)), form


def _backward_slice(own, doc):
    """A refusal model of _backward_read, its input of rank 1 to 5."""
    return _backward_read(own, doc, [int(own.integers(1, 6)) for _ in range(int(own.integers(1, 6)))])


def _backward_read(own, doc, shape):
    """A slice walking backwards along one of its axes or more (its bounds anywhere, past the axis
    on either side among them), read by a stack with a variable of another shape: the document's
    error gives the slice's shape, which Python's slicing of the same bounds gives; or, in a third,
    one that takes nothing along one of those axes (begun before the axis' front among them), refused
    as empty. (as _bad_slice)"""
    rank = len(shape)
    axes = [int(a) for a in own.permutation(rank)[:int(own.integers(1, rank + 1))]]
    backward = [int(a) for a in own.choice(axes, int(own.integers(1, len(axes) + 1)), replace=False)]
    empty = backward[0] if own.integers(3) == 0 else None
    begin, end, stride, index = [], [], [], [slice(None)] * rank
    for a in axes:
        n = shape[a]
        for _ in range(50):
            s = -int(pick(own, [1, 1, 2, 3])) if a in backward else int(own.integers(1, 4))
            b, e = int(own.integers(-n - 2, n + 3)), int(own.integers(-n - 3, n + 3))
            if a in backward and own.integers(2):   # (from the axis' end or past it)
                b = n + int(own.integers(-1, 3))
            if a == empty and own.integers(3):   # (from before the axis' front, to before it or to 0)
                b, e = -n - int(own.integers(1, 3)), pick(own, [-n - int(own.integers(1, 4)), 0, e])
            if (len(range(n)[b:e:s]) == 0) == (a == empty):
                break
        else:
            b, e, s = (-n - 1, 0, -1) if a == empty else (n - 1, -n - 1, -1) if a in backward else (0, n, 1)
        begin.append(b)
        end.append(e)
        stride.append(s)
        index[a] = slice(b, e, s)
    form = dict(kind="slice_refused", what="backward_read", axes=axes, begin=begin, end=end, stride=stride, rank=rank,
                empty=empty)
    u = doc.op("slice(x, axes = %s, begin = %s, end = %s, stride = %s)" % (axes, begin, end, stride))
    if empty is not None:
        hint = " (with 'stride' given, an 'end' of 0 is the index 0; only a slice without 'stride' reads it as the " \
            "end of the axis)" if end[axes.index(empty)] == 0 else ""
        return shape, u, re.escape("shape error in 'slice' producing '%s': slice of axis %d is empty%s" % (u, empty, hint)), \
            form
    sliced = list(np.empty(shape)[tuple(index)].shape)
    other = list(sliced)
    other[int(own.integers(rank))] += 1
    v, _ = doc.var(own.standard_normal(other), shared=False)
    y = doc.op("stack([%s, %s], axis = 0)" % (u, v))
    return shape, y, re.escape("shape error in 'stack' producing '%s': operand shapes %s and %s differ" % (y, sliced, other)), \
        form


def _slice_any(own, g):
    """A slice of a result, itself an output: over any of its axes (one to all of them, in any order,
    extents of 1 among them), its stride left out, given as ones or of steps 1 to 3, each bound
    counted from the front or the end, past the axis at times, an end of 0 where no stride is given.
    (outputs, form)"""
    data = [p for p in g.pool if p.name not in g.doc.tensors]
    t = pick(own, data)
    v, rank = t.v, t.rank
    axes = [int(a) for a in own.permutation(rank)[:int(own.integers(1, rank + 1))]]
    given = pick(own, ["none", "ones", "steps"])
    begin, end, stride, index = [], [], [], [slice(None)] * rank
    for a in axes:
        n = int(v.shape[a])
        s = int(own.integers(1, 4)) if given == "steps" else 1
        for _ in range(20):
            b, e = int(own.integers(-n - 2, n + 1)), int(own.integers(-n - 2, n + 3))
            if _slice_count(n, b, e, s, given != "none"):
                break
        else:
            b, e = 0, n
        begin.append(b)
        end.append(e)
        stride.append(s)
        index[a] = slice(b, None if e == 0 and given == "none" else e, s)
    y = v[tuple(index)]
    if y.size > 4096 or _ambiguous(y.shape):
        return [], None
    text = "slice(%s, axes = %s, begin = %s, end = %s%s)" % (t.name, axes, begin, end,
                                                              "" if given == "none" else ", stride = %s" % stride)
    return [g.add(g.doc.op(text), y, t.order, t.m[tuple(index)])], \
        dict(kind="slice_any", axes=axes, begin=begin, end=end, stride=given, rank=rank)


def _added(g, t, n, real):
    """An addition of the result `t` and the variable `n` of the real values `real`, itself an
    output: [its result]."""
    k = _aligned(real, t.rank)
    z = t.v + k
    return [g.add(g.doc.op("add(%s, %s)" % (t.name, n)), z, t.order, _binary_bound("add", (t.v, t.m), (k, _magnitude(k)), z))]


def _wide_codes(own, g):
    """An addition of a result and a variable of codes of 1 to 32 bits (_quantised_bits, held at
    times as plain integer items), of any rank up to the result's, each extent the result's or 1,
    itself an output. (outputs, form)"""
    t = pick(own, [p for p in g.pool if p.name not in g.doc.tensors])
    vshape = list(_operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1))))
    codes, real, item, entry = _quantised_bits(own, own.standard_normal(vshape))
    if own.integers(4) == 0:
        item = {2: 1, 3: 4}[item]
    doc = g.doc
    n = _code_variable(doc, codes, item, entry)
    return _added(g, t, n, real), dict(kind="wide_codes", entry=entry, item=item, shape=vshape)


def _later_yet(own, g):
    """One of _slice_any and _wide_codes for a model that converts, in a sixth of them: (outputs,
    forms)."""
    if own.integers(6):
        return [], []
    outputs, form = pick(own, [_slice_any, _wide_codes])(own, g)
    return outputs, [form] if form else []


def _refused_yet(own, doc):
    """The refusal model of _bad_version, _bad_bits or _bad_slice."""
    return pick(own, [_bad_version, _bad_version, _bad_bits, _bad_slice])(own, doc)


# ---- forms drawn later on, past the first two turns of FOCUS (the models before stay as they
# were), by a generator of their own ([seed, ROUTE_ID, index, 22]): in three quarters of the
# refusal models left to REFUSED, a variable whose tensor file gives its items a width no item type
# takes (0, 2 to 7, 12, 24, 65 and more) or one its item type does not take, whose tensor file
# holds logical items (a byte or a bit each), which the written file has no type for, or whose
# graph.quant entry gives a parameter as a ragged array (a number where the items before hold
# arrays, an array where they hold numbers, an array of another length, an item nested deeper than
# the first or the first deeper than the rest), each refused with its own error; in a sixth of the
# models that convert, beside their outputs, an addition of a variable held in items of any width
# and type a tensor file takes for real values, or of a variable of codes whose quantisation gives
# its parameters as nested arrays that broadcast onto the codes. ----

# Every item a tensor file holds for a real variable, as ITEMS gives them: (form, numpy type, item
# type code, width in bits). LOGICAL: the logical items, in bytes or packed a bit each (code 5, or
# code 1 at 1 bit as early writers wrote booleans): (code, width in bits).
EVERY_ITEM = [("float", np.float16, 0, 16), ("float", np.float32, 0, 32), ("float", np.float64, 0, 64)] + \
    [("unsigned", t, 1, b) for t, b in ((np.uint8, 8), (np.uint16, 16), (np.uint32, 32), (np.uint64, 64))] + \
    [("signed_flag", t, 1, b) for t, b in ((np.int8, 8), (np.int16, 16), (np.int32, 32), (np.int64, 64))] + \
    [("signed", t, 4, b) for t, b in ((np.int8, 8), (np.int16, 16), (np.int32, 32), (np.int64, 64))] + \
    [("linear", t, 0x10, b) for t, b in ((np.uint8, 8), (np.uint16, 16), (np.uint32, 32))]
LOGICAL = [(5, 8), (5, 1), (1, 1)]


def _every_item(own, array):
    """`array` held in one of EVERY_ITEM: (the real values the file gives, the file's bytes, the
    item)."""
    item = EVERY_ITEM[int(own.integers(len(EVERY_ITEM)))]
    if item[0] == "float":
        items = array.astype(item[1])
        return f64(items), _tensor_file(items, item[2]), item
    _, real, data = _items(own, array, item)
    return real, data, item


def _item_widths(own, g):
    """An addition of a result and a variable held in any item of EVERY_ITEM, of any rank up to
    the result's, each extent the result's or 1, itself an output. (outputs, form)"""
    t = pick(own, [p for p in g.pool if p.name not in g.doc.tensors])
    vshape = list(_operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1))))
    real, data, (form, _, code, bits) = _every_item(own, own.standard_normal(vshape))
    n = _file_variable(g.doc, real, data)
    return _added(g, t, n, real), dict(kind="item_width", item=form, code=code, bits=bits, shape=vshape)


def _nest(values, integer=False):
    """The text of an array (or a number) as nested lists; integers written as such or as reals."""
    if isinstance(values, list):
        return "[%s]" % ", ".join(_nest(v, integer) for v in values)
    return "%d" % values if integer else repr(float(values))


def _ragged(value):
    """Whether nested lists differ in depth or length where they should agree."""
    def shape(v):
        return () if not isinstance(v, list) else (len(v),) + shape(v[0])
    def fits(v, s):
        if not isinstance(v, list):
            return not s
        return bool(s) and len(v) == s[0] and all(fits(i, s[1:]) for i in v)
    return not fits(value, shape(value))


def _nested_entry(own, vshape, ragged=None):
    """Codes of `vshape` under a quantisation whose parameters are nested arrays of any rank up to
    the codes' (each extent the codes' or 1; one of them a scalar at times): zero_point with scale,
    or min with max under linear_quantize or min_max_linear_quantize (signed or not, symmetric or
    not, 1 to 32 bits). With `ragged` (a way to break the nesting), one parameter, drawn, holds a
    ragged array instead. (codes, the real values, the item type, the entry, the parameter broken)"""
    op = pick(own, ["zero_point_linear_quantize", "linear_quantize", "min_max_linear_quantize"])
    rank = len(vshape)
    def pshape():
        """A parameter's shape: a bare number's at times, [1], else of rank 1 up to the codes'."""
        at = int(own.integers(8))
        return [] if at == 0 else [1] if at == 1 else list(_operand_shape(own, vshape, int(own.integers(1, rank + 1))))
    if op == "zero_point_linear_quantize":
        bits, signed, symmetric = 8, bool(own.integers(2)), False
        codes = own.integers(-128 if signed else 0, 128 if signed else 256, vshape).astype(np.int8 if signed else np.uint8)
        zero = own.integers(-10, 11, pshape()).astype(np.float64)
        scale = np.round(own.uniform(0.005, 0.05, pshape()), 4)
        params = {"zero_point": zero, "scale": scale}
        real = (codes.astype(np.float64) - _aligned(zero, rank)) * _aligned(scale, rank)
        args = ["bits = 8", "signed = %s" % ("true" if signed else "false"), "symmetric = false"]
    else:
        bits = 32 if own.integers(4) == 0 else int(own.integers(1, 33))
        signed = op != "linear_quantize" and bool(own.integers(2))
        symmetric = op != "linear_quantize" and bool(own.integers(2)) and not (signed and bits == 1)
        top = 2.0 ** bits - 1 - float(signed and symmetric)
        offset = 2.0 ** (bits - 1) - float(symmetric) if signed else 0.0
        s = pshape()
        lo = np.round(own.uniform(-2.0, 0.0, s), 1)
        hi = np.round(lo + np.round(own.uniform(0.5, 3.0, s), 1), 1)
        steps = np.floor(own.uniform(0.0, 1.0, vshape) * (top + 1)).clip(0, top)
        dtype = next(st if signed else u for width, u, st in CODE_ITEMS if bits <= width)
        codes = (steps - offset).astype(dtype)
        params = {"min": lo, "max": hi}
        real = (codes.astype(np.float64) + offset) * ((_aligned(hi, rank) - _aligned(lo, rank)) / top) + _aligned(lo, rank)
        args = ["bits = %d" % bits] + (
            ["%s = %s" % (f, "true" if on else "false") for f, on in (("signed", signed), ("symmetric", symmetric))]
            if op != "linear_quantize" else [])
    texts = {k: v.tolist() for k, v in params.items()}
    broken = pick(own, list(params)) if ragged else None
    if broken:
        texts[broken] = _break(own, texts[broken], ragged)
    integer = op == "zero_point_linear_quantize" and bool(own.integers(2))   # zero points as integers
    given = ["%s = %s" % (k, _nest(v, integer and k == "zero_point")) for k, v in texts.items()]
    item = (3 if signed else 2) if own.integers(4) else (4 if signed else 1)
    return codes, f64(real), item, "%s(%s)" % (op, ", ".join(given + args)), broken


# The ways a parameter's nested arrays are drawn ragged.
RAGGED = ["number_for_array", "array_for_number", "length", "deeper_later", "deeper_first"]


def _break(own, value, how):
    """Nested lists `value` (or a number) made ragged in the way `how` (RAGGED) names: the top holds
    two items at least (the value repeated along it where it held one), and one item is changed
    where others at its depth stay as they were."""
    v = value if isinstance(value, list) else [value]
    v = v * 2 if len(v) < 2 else v
    if how in ("number_for_array", "length") and not isinstance(v[0], list):
        k = int(own.integers(1, 3))
        v = [[i] * k for i in v]
    v = json.loads(json.dumps(v))   # (a copy of every level)
    def below(x, at=()):
        """(path, item) of every item below the top, in the order they are read."""
        for k, i in enumerate(x):
            yield at + (k,), i
            if isinstance(i, list):
                yield from below(i, at + (k,))
    items = list(below(v))
    if how == "number_for_array":
        at, _ = pick(own, [(a, i) for a, i in items if isinstance(i, list)])
        item = float(np.round(own.uniform(0.1, 1.0), 2))
    elif how == "array_for_number":
        at, i = pick(own, [(a, i) for a, i in items if not isinstance(i, list)])
        item = [i] * int(own.integers(1, 3))
    elif how == "length":
        at, i = pick(own, [(a, i) for a, i in items if isinstance(i, list)])
        item = i[:-1] if len(i) > 1 and own.integers(2) else i + i[-1:] * int(own.integers(1, 3))
    else:
        at, i = pick(own, [(a, i) for a, i in items if any(a) == (how == "deeper_later")])
        item = [i]
    holder = v
    for k in at[:-1]:
        holder = holder[k]
    holder[at[-1]] = item
    assert _ragged(v), (value, how, v)
    return v


def _nested_codes(own, g):
    """An addition of a result and a variable of codes whose quantisation gives its parameters as
    nested arrays (_nested_entry), of any rank up to the result's, each extent the result's or 1,
    itself an output. (outputs, form)"""
    t = pick(own, [p for p in g.pool if p.name not in g.doc.tensors])
    vshape = list(_operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1))))
    codes, real, item, entry, _ = _nested_entry(own, vshape)
    doc = g.doc
    n = _code_variable(doc, codes, item, entry)
    return _added(g, t, n, real), dict(kind="nested_codes", entry=entry, item=item, shape=vshape)


# Widths no tensor file item takes (beside ones drawn from the ranges between those it takes).
NO_WIDTH = [0, 2, 3, 4, 5, 6, 7, 12, 24, 48, 65, 128, 0xFFFFFFFF]
# Widths a tensor file takes, given to an item type that does not: (item type code, width, error).
WRONG_WIDTH = [(0, 1, "1-bit floats are not supported"), (0, 8, "8-bit floats are not supported")] + \
    [(c, 1, "1-bit integers are not supported") for c in (2, 3, 4)] + \
    [(5, b, "booleans must be 1 or 8 bits wide") for b in (16, 32, 64)] + \
    [(0x10, b, "%d-bit linear-quantised codes are not supported" % b) for b in (1, 64)]


def _bad_width(own, doc):
    """A refusal model: a variable read by an addition of the input, whose tensor file (of any of
    the items a variable is drawn with, its item type kept or another) gives its items a width no
    item type takes, or gives an item type a width another type takes (WRONG_WIDTH), its data
    length that of the width. (the input's shape, the output, the error's pattern, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    n, _ = doc.var(own.standard_normal(vshape), shared=bool(own.integers(2)), quantised=own.integers(4) == 0)
    data = bytearray(doc.files[n] if n in doc.files else dat_bytes(doc.tensors[n], doc.quant.get(n, (None,))[0]))
    if own.integers(4):
        width = int(pick(own, NO_WIDTH + [int(own.integers(lo, hi)) for lo, hi in ((9, 16), (17, 32), (33, 64),
                                                                                    (65, 4096))]))
        code = int(pick(own, [0, 1, 2, 3, 4, 5, 0x10])) if own.integers(2) else struct.unpack("<I", data[48:52])[0]
        error = "%d-bit items are not supported" % width
    else:
        code, width, error = WRONG_WIDTH[int(own.integers(len(WRONG_WIDTH)))]
    length = (int(np.prod(vshape)) * width + 7) // 8
    if length < 1 << 16:
        data = data[:128] + bytearray(own.bytes(length))
        data[4:8] = struct.pack("<I", length)
    data[44:48] = struct.pack("<I", width)
    data[48:52] = struct.pack("<I", code)
    doc.files[n] = bytes(data)
    y = doc.op("add(x, %s)" % n)
    return shape, y, re.escape("%s.dat: %s" % (doc.labels.get(n, n), error)), \
        dict(kind="item_width_refused", bits=width, code=code, shape=vshape)


def _logical_items(own, doc):
    """A refusal model: a variable whose tensor file holds logical items (LOGICAL), declared real
    and read by an addition of the input, or declared logical (or real) beside an output no one of
    them reads: the written file has no type for them, refused naming the variable. (the input's
    shape, the output, the error's pattern, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    code, bits = LOGICAL[int(own.integers(len(LOGICAL)))]
    items = own.integers(2, size=vshape).astype(bool)
    how = pick(own, ["read", "logical", "unread"])
    n = _file_variable(doc, items, _tensor_file(items, code, bits=bits), "<logical>" if how == "logical" else "")
    y = doc.op("add(x, %s)" % n if how == "read" else "%s(x)" % pick(own, ["abs", "relu", "neg"]))
    return shape, y, re.escape("ValueError: ('Numpy NDArray has unsupported type:', dtype('bool'))\n"
                               "while writing node '%s' (constant)" % n), \
        dict(kind="logical_items", code=code, bits=bits, shape=vshape, declared=how)


def _bad_nesting(own, doc):
    """A refusal model: a variable of codes read by an addition of the input, one of whose
    quantisation's parameters holds a ragged array in one of the ways RAGGED names. (the input's
    shape, the output, the error's pattern, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    how = pick(own, RAGGED)
    codes, _, item, entry, broken = _nested_entry(own, vshape, how)
    n = _code_variable(doc, codes, item, entry)
    y = doc.op("add(x, %s)" % n)
    return shape, y, re.escape("variable '%s' holds quantised codes that cannot be read: '%s' holds a ragged array"
                               % (n, broken)), dict(kind="ragged_param", how=how, param=broken, entry=entry)


def _later_on(own, g):
    """One of _item_widths and _nested_codes for a model that converts, in a sixth of them:
    (outputs, forms)."""
    if own.integers(6):
        return [], []
    outputs, form = pick(own, [_item_widths, _nested_codes])(own, g)
    return outputs, [form]


def _refused_on(own, doc):
    """The refusal model of _bad_width, _logical_items or _bad_nesting."""
    return pick(own, [_bad_width, _bad_width, _bad_width, _logical_items, _bad_nesting, _bad_nesting])(own, doc)


def _input_shape(rng, rank):
    c = int(rng.integers(2, 6))
    if rank == 4:
        h, w = [int(v) for v in rng.choice([v for v in range(4, 10) if v != c], 2, replace=False)]
        return [1, c, h, w]
    if rank == 2:
        return [int(rng.integers(1, 4)), int(rng.integers(2, 13))]
    if rank == 3:
        return [int(rng.integers(1, 3)), c, int(rng.integers(2, 9))]
    return [1, c, int(rng.integers(2, 5)), int(rng.integers(2, 5)), int(rng.integers(2, 4))]


# ---- split over its attribute space, drawn by a generator of its own ([seed, ROUTE_ID, index, 23])
# past the first two turns of FOCUS: in a sixth of the refusal models a split the document rejects,
# one fault alone (an axis below 0 or past the input's, a count of ratios other than the results',
# a ratio of 0, negative or past the largest extent, ratios whose sum does not divide the extent),
# refused with the document's own error naming the split's first result; in a sixth of the models
# that convert, beside their outputs, a split of a result along any of its axes into one to four
# parts, the ratios drawn by value (their sum any divisor of the extent), its parts outputs. The
# models' other draws stay as they were. ----

def _listed(doc, text, count):
    """An operation of array results, written as a list even for one: their names."""
    doc.ops.add(re.match(r"(\w+)", text).group(1))
    names = [doc.name() for _ in range(count)]
    doc.lines.append("[%s] = %s;" % (", ".join(names), text))
    return names


def _split_ratios(own, extent, count):
    """`count` positive ratios whose sum divides `extent` (any such sum, any such ratios)."""
    total = int(pick(own, [d for d in range(count, extent + 1) if extent % d == 0]))
    cuts = sorted(int(c) for c in own.choice(np.arange(1, total), count - 1, replace=False)) if count > 1 else []
    return np.diff([0] + cuts + [total]).tolist()


def _split_op(doc, value, axis, ratios, count):
    """A split of `value` with `count` results, written as a list even for one: their names."""
    return _listed(doc, "split(%s, axis = %d, ratios = %s)" % (value, axis, ratios), count)


def _split_parts(own, g):
    """A split of a result (an input at times) along any of its axes into one to four parts, the
    ratios drawn by value, some or all of its parts outputs. (outputs, form)"""
    t = pick(own, [p for p in g.pool if p.name not in g.doc.tensors])
    wide = [a for a in range(t.rank) if t.v.shape[a] >= 2]   # (an axis of extent 1 a sixth of the time)
    axis = int(pick(own, wide)) if wide and own.integers(6) else int(own.integers(t.rank))
    extent = t.v.shape[axis]
    count = int(pick(own, [c for c in [1, 2, 2, 3, 3, 4, 4] if c <= extent]))
    ratios = _split_ratios(own, extent, count)
    unit = extent // sum(ratios)
    cuts = np.cumsum([r * unit for r in ratios])[:-1]
    values, bounds = np.split(t.v, cuts, axis), np.split(t.m, cuts, axis)
    if any(_ambiguous(v.shape) for v in values):
        return [], None
    names = _split_op(g.doc, t.name, axis, ratios, count)
    parts = [g.add(n, v, t.order, m) for n, v, m in zip(names, values, bounds)]
    kept = [p for p in parts if own.integers(3)] or [pick(own, parts)]
    return kept, dict(kind="split_parts", axis=axis, ratios=ratios, outputs=len(kept), rank=t.rank)


def _in_a_sixth(draw):
    """`draw` (own, g) -> (outputs, form or None) for a model that converts, in a sixth of them:
    (own, g) -> (outputs, forms)."""
    def later(own, g):
        if own.integers(6):
            return [], []
        outputs, form = draw(own, g)
        return outputs, [form] if form else []
    return later


_later_split = _in_a_sixth(_split_parts)


def _bad_split(own, doc):
    """A refusal model: a split with one fault the document rejects (its axis, the count of its
    ratios, a ratio of 0, negative or past the largest extent, ratios that do not divide the
    extent), refused with the document's own error. (the input's shape, the outputs, the error as a
    pattern, the form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 7)) for _ in range(rank)]
    what = pick(own, ["axis_below", "axis_past", "count", "zero", "negative", "huge", "divide"])
    axis = int(own.integers(rank))
    extent = shape[axis]
    results = int(own.integers(1, min(4, extent) + 1))
    ratios = _split_ratios(own, extent, results)
    if what == "axis_below":
        axis = -int(own.integers(1, rank + 2))
    elif what == "axis_past":
        axis = rank + int(own.integers(0, 3))
    elif what == "count":
        results = int(pick(own, [c for c in range(1, 6) if c != len(ratios)]))
    elif what in ("zero", "negative", "huge"):
        bad = {"zero": 0, "negative": -int(own.integers(1, 4)), "huge": 2 ** 40 + int(own.integers(1, 4))}[what]
        ratios = _split_ratios(own, extent, results - 1) if results > 1 else []
        ratios.insert(int(own.integers(len(ratios) + 1)), bad)
    else:
        shape[axis] = extent = int(own.integers(2, 9))
        while True:
            ratios = [int(r) for r in own.integers(1, 5, results)]
            if extent % sum(ratios):
                break
    names = _split_op(doc, "x", axis, ratios, results)
    why = {"axis_below": "axis out of range", "axis_past": "axis out of range",
           "count": "'ratios' has %d entries for %d results" % (len(ratios), results),
           "zero": "'ratios' entries must be positive", "negative": "'ratios' entries must be positive",
           "huge": "'ratios' entries must be positive",
           "divide": "extent %d does not divide by the ratios' sum %d" % (extent, sum(ratios))}[what]
    return shape, ", ".join(names), re.escape("shape error in 'split' producing '%s': %s" % (names[0], why)), \
        dict(kind="split_refused", what=what, axis=axis, ratios=ratios, results=results, rank=rank)



# ---- unstack over its attribute space, drawn by a generator of its own ([seed, ROUTE_ID, index, 31])
# past the first two turns of FOCUS: in half the refusal models left to draw a window
# refused (FOCUS's 'refused' entries) an unstack the document
# rejects, one fault alone (an axis below 0 or past the input's, a count of results other than the
# extent), refused with the document's own error naming the unstack's first result, or (a third of
# them) a max_pool_with_index of any rank whose output or index an output reads, refused as not
# imported, naming its node by its first result; in a sixth of
# the models that convert, beside their outputs, an unstack of a result along any of its axes (one
# of extent 1 among them: a single result), at times one of its results unstacked again, down to
# rank 1 (whose results are scalars), its results outputs. The models' other draws stay as they
# were. ----

def _unstack_op(doc, value, axis, count):
    """An unstack of `value` with `count` results, written as a list even for one: their names."""
    return _listed(doc, "unstack(%s, axis = %d)" % (value, axis), count)


def _unstack_parts(own, g):
    """An unstack of a result (an input at times) along any of its axes, an axis of extent 1 (a
    single result) a third of the time, and now and then one of its results unstacked again, down
    to scalars; some or all of the last one's results outputs. (outputs, forms)"""
    t = pick(own, [p for p in g.pool if p.name not in g.doc.tensors])
    forms = []
    while True:
        ones = [a for a in range(t.rank) if t.v.shape[a] == 1]
        axes = [a for a in range(t.rank) if t.v.shape[a] <= 12]
        axis = int(pick(own, ones)) if ones and own.integers(3) == 0 else int(pick(own, axes)) if axes else None
        if axis is None:
            break
        values = [np.take(t.v, k, axis) for k in range(t.v.shape[axis])]
        bounds = [np.take(t.m, k, axis) for k in range(t.v.shape[axis])]
        if any(_ambiguous(v.shape) for v in values):
            break
        names = _unstack_op(g.doc, t.name, axis, len(values))
        parts = [g.add(n, v, "converted", m) for n, v, m in zip(names, values, bounds)]
        forms.append(dict(kind="unstack_parts", axis=axis, rank=t.rank, results=len(parts)))
        if parts[0].rank == 0 or own.integers(2):
            break
        t = pick(own, parts)
    if not forms:
        return [], []
    kept = [p for p in parts if own.integers(3)] or [pick(own, parts)]
    return kept, forms


def _later_unstack(own, g):
    """_unstack_parts for a model that converts, in a sixth of them. (outputs, forms)"""
    if own.integers(6):
        return [], []
    return _unstack_parts(own, g)


def _bad_unstack(own, doc):
    """A refusal model: an unstack with one fault the document rejects (its axis below 0 or past the
    rank, a count of results other than the extent), refused with the document's own error.
    (the input's shape, the outputs, the error as a pattern, the form)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 7)) for _ in range(rank)]
    what = pick(own, ["axis_below", "axis_past", "count"])
    axis = int(own.integers(rank))
    results = shape[axis]
    if what == "axis_below":
        axis = -int(own.integers(1, rank + 2))
    elif what == "axis_past":
        axis = rank + int(own.integers(0, 3))
    else:
        results = int(pick(own, [c for c in range(1, 8) if c != shape[axis]]))
    names = _unstack_op(doc, "x", axis, results)
    why = "axis out of range" if what != "count" else "extent %d at axis for %d results" % (shape[axis], results)
    return shape, ", ".join(names), re.escape("shape error in 'unstack' producing '%s': %s" % (names[0], why)), \
        dict(kind="unstack_refused", what=what, axis=axis, results=results, rank=rank)


def _pool_with_index(own, doc):
    """A refusal model: max_pool_with_index, of two results that no translator takes, one of them
    (either) read by the output through a reader of the shape the document infers for it: refused
    naming the operation's node by its first result. (as _bad_unstack)"""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 7)) for _ in range(rank)]
    size = [int(own.integers(1, e + 1)) for e in shape]
    border = "" if own.integers(2) else ", border = '%s'" % pick(own, ["constant", "ignore"])
    first, second = doc.name(), doc.name()
    doc.ops.add("max_pool_with_index")
    doc.lines.append("%s, %s = max_pool_with_index(x, size = %s%s);" % (first, second, size, border))
    read = int(own.integers(2))
    y, reader = _read_inferred(own, doc, [first, second][read], shape)
    return shape, y, re.escape(_unimported(y, "max_pool_with_index", first, False)), \
        dict(kind="pool_with_index_refused", read=["output", "index"][read], reader=reader, rank=rank)


def _bad_results(own, doc):
    """The refusal model of _bad_unstack (twice in three) or _pool_with_index."""
    return pick(own, [_bad_unstack, _bad_unstack, _pool_with_index])(own, doc)

# ---- drawn by a generator of its own ([seed, ROUTE_ID, index, 41]) in two thirds of the refusal
# models past the first LATEST turns of FOCUS (the models before, the fixed sample's among them,
# and the models' other draws stay as they were): in three of five,
# more operations no translator takes, each read by the output through a reader that takes the
# shape the document infers for it exactly (as _untranslated_case), over its attributes, or given
# arguments whose shapes the document rejects (one fault alone), refused with the document's error
# naming its first result; in two of five, forms a translator refuses (_refused_more), among them
# any of REFUSED, which the refusal models reach seldom since the later forms took them. ----

LATEST = 25
REVERSED = ["deconv", "debox", "desample"]
ROI = ["avg_roi_pool", "max_roi_pool", "roi_resample", "avg_roi_align", "max_roi_align"]
LOCAL = ["local_response_normalization", "local_mean_normalization", "local_variance_normalization",
         "local_contrast_normalization"]
# the ones with a tensor 'input' read into a result 'output', which have a stand-in node
STAND_IN = set(REVERSED + ["cast"] + ROI + LOCAL)


def _int_var(doc, values):
    """A variable of integers holding `values`: its name."""
    n = doc.name("i")
    doc.lines.append("%s = variable<integer>(shape = %s, label = '%s');" % (n, list(values.shape), n))
    doc.tensors[n] = values.astype(np.int32)
    doc.ops.add("variable")
    return n


def _window_args(own, n, reverse, fault=None):
    """The window arguments of an operation over `n` dimensions, each left out at times: (their
    text, stride, dilation, padding or None, output_shape or None; the caller fills the last).
    `fault` ("stride" or "dilation") gives that argument a value the document rejects."""
    stride = [int(own.integers(1, 4)) for _ in range(n)]
    dilation = [int(own.integers(1, 3)) for _ in range(n)]
    text = ""
    for name, values in (("stride", stride), ("dilation", dilation)):
        if fault == name:
            values[int(own.integers(n))] = int(pick(own, [0, -1, -int(own.integers(2, 4)), 2 ** 40 + 1]))
        if fault == name or any(v != 1 for v in values) or own.integers(2):
            text += ", %s = %s" % (name, values)
    padding = None
    mode = pick(own, ["none", "padding", "output_shape"] if reverse else ["none", "padding"])
    if mode == "padding":
        padding = [(int(own.integers(0, 3)), int(own.integers(0, 3))) for _ in range(n)]
    return text, stride, dilation, padding, mode


def _windowed(x, kernel, stride, dilation, padding, mode, reverse):
    """The extents a window operation gives data of extents `x` (the caller's rule for the
    output_shape given)."""
    out = []
    for k, (e, f) in enumerate(zip(x, kernel)):
        s, d = stride[k], dilation[k]
        fd = (f - 1) * d + 1
        if reverse:
            out.append((e - 1) * s + fd - sum(padding[k]) if padding else e * s)
        else:
            out.append((sum(padding[k]) + e - fd) // s + 1 if padding else -(-e // s))
    return out


def _fit_padding(x, kernel, stride, dilation, padding, reverse):
    """`padding` with the ends that would leave an extent below 1 set to 0."""
    for k in range(len(x)):
        got = _windowed([x[k]], [kernel[k]], [stride[k]], [dilation[k]], [padding[k]], "padding", reverse)[0]
        if got < 1 or (not reverse and sum(padding[k]) + x[k] < (kernel[k] - 1) * dilation[k] + 1):
            padding[k] = (0, 0)
    return padding


def _window_op(own, doc, op, shape, fault=None):
    """`op` (deconv, debox, desample, argmax_pool, or with `fault` also max_pool, avg_pool, rms_pool,
    box or conv) reading x of `shape`, over its window arguments: (its result, the shape the document
    infers, the form). `fault` names the argument given a value the document rejects."""
    rank = len(shape)
    reverse = op in REVERSED
    conv_like = op in ("conv", "deconv")
    first = 2 if conv_like else 0
    n = rank - first
    kernel = [int(own.integers(1, 4)) for _ in range(n)]
    text, stride, dilation, padding, mode = _window_args(own, n, reverse, fault)
    if not reverse:   # (a window the input holds, dilated; a dilation the document rejects aside)
        kernel = [min(f, (e - 1) // d + 1) if 0 < d <= e else 1 for f, e, d in zip(kernel, shape[first:], dilation)]
    if fault == "size":
        kernel[int(own.integers(n))] = int(pick(own, [0, -1, -int(own.integers(2, 4)), 2 ** 40 + 1]))
    if padding and not fault:   # (a window that fits does with any padding drawn)
        padding = _fit_padding(shape[first:], kernel, stride, dilation, padding, reverse)
    inferred = list(shape)
    inferred[first:] = _windowed(shape[first:], kernel, stride, dilation, padding, mode, reverse) if not fault else \
        shape[first:]
    form = dict(op=op, kernel=kernel, mode=mode, rank=rank)
    head = ""
    if conv_like:
        channels = shape[1]
        groups = int(pick(own, [1, 1, 0, 2, 3])) if op == "deconv" else 1
        outs = int(own.integers(1, 4))
        fshape = [channels, outs] + kernel if op == "deconv" else [outs, channels] + kernel
        f, _ = doc.var(own.standard_normal(fshape), shared=False)
        head = "%s" % f
        inferred[1] = outs * max(groups, 1) if op == "deconv" else outs
        if groups != 1 or own.integers(4) == 0:
            text += ", groups = %d" % groups
        bias = pick(own, ["none", "literal", "variable"])
        if bias == "literal":
            head += ", %s" % pick(own, ["0.5", "1.0", "-2.0", "0.0"])
        elif bias == "variable":
            head += ", %s" % doc.var(own.standard_normal([1, inferred[1]]), shared=False)[0]
        head = ", " + head
        form.update(groups=groups, bias=bias, filter=fshape)
    elif op == "desample":
        head = ", " + _int_var(doc, own.integers(0, 4, shape))
    if not conv_like:
        text = ", size = %s" % kernel + text
    if padding:
        text += ", padding = %s" % [tuple(p) for p in padding]
    if mode == "output_shape":
        wanted = [int(own.integers(1, 9)) for _ in range(n)]
        inferred[first:] = wanted
        text += ", output_shape = %s" % inferred
    if op == "debox" and own.integers(2):
        text += ", normalize = %s" % pick(own, ["true", "false"])
    if own.integers(4) == 0:
        text += ", border = '%s'" % pick(own, ["constant", "ignore"])
    y = doc.op("%s(x%s%s)" % (op, head, text))
    return y, inferred, form


def _broadcast_shapes(own, rank):
    """Three shapes that broadcast together aligned at dimension 0 (each extent a full one or 1):
    the first of `rank`, the others of any rank up to it."""
    full = [int(own.integers(1, 5)) for _ in range(rank)]
    shapes = [[e if own.integers(2) else 1 for e in full[:int(own.integers(1, rank + 1))]] for _ in range(3)]
    shapes[0] = [e if own.integers(3) else 1 for e in full]
    return shapes


def _broadcast(shapes):
    """The shape `shapes` broadcast to, aligned at dimension 0."""
    rank = max(len(s) for s in shapes)
    return [max([s[k] if k < len(s) else 1 for s in shapes]) for k in range(rank)]


def _inferred_op(own, doc, op):
    """`op` (of REVERSED, ROI, LOCAL, argmax_pool, cast, select, copy_n or update) reading x over its attributes: (the input's shape, its result as read, the
    name of its node, the shape the document infers for what is read, the form)."""
    if op in REVERSED or op == "argmax_pool":
        rank = int(own.integers(3, 6)) if op == "deconv" else int(own.integers(1, 6))
        shape = [int(own.integers(1, 3))] + [int(own.integers(1, 7)) for _ in range(rank - 1)]
        y, out, form = _window_op(own, doc, op, shape)
        return shape, y, y, out, form
    if op == "select":
        rank = int(own.integers(1, 6))
        shape, cshape, fshape = _broadcast_shapes(own, rank)
        condition = pick(own, ["literal", "constant"])
        if condition == "literal":   # (of no extent)
            c, cshape = pick(own, ["true", "false"]), []
        else:
            count = int(np.prod(cshape))
            values = [pick(own, ["true", "false"]) for _ in range(1 if own.integers(2) else count)]
            c = doc.name("c")
            doc.lines.append("%s = constant<logical>(shape = %s, value = [%s]);" % (c, cshape, ", ".join(values)))
            doc.ops.add("constant")
        other, _ = doc.var(own.standard_normal(fshape), shared=False)
        operands = ["x", other] if own.integers(2) else [other, "x"]
        y = doc.op("select(%s, %s, %s)" % (c, operands[0], operands[1]))
        return shape, y, y, _broadcast([shape, cshape, fshape]), \
            dict(op=op, condition=condition, shapes=[shape, cshape, fshape])
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    if op == "cast":
        y = doc.op("cast(x)")
        return shape, y, y, shape, dict(op=op, rank=rank)
    if op == "copy_n":
        times = int(own.integers(1, 5))
        names = _listed(doc, "copy_n(x, times = %d)" % times, times)
        return shape, pick(own, names), names[0], shape, dict(op=op, times=times, rank=rank)
    if op == "update":
        v, _ = doc.var(own.standard_normal(shape), shared=False)
        y = doc.op("update(%s, x)" % v)
        return shape, y, y, shape, dict(op=op, rank=rank)
    if op in LOCAL:
        size = [int(own.integers(1, e + 2)) for e in shape]
        extra = {"local_response_normalization": ["alpha = 0.5", "beta = 0.75", "bias = 2.0"],
                 "local_variance_normalization": ["bias = 1.0", "epsilon = 0.001"],
                 "local_contrast_normalization": ["bias = 1.0", "epsilon = 0.001"]}.get(op, [])
        tail = "".join(", " + a for a in extra if own.integers(2))
        y = doc.op("%s(x, size = %s%s)" % (op, size, tail))
        return shape, y, y, shape, dict(op=op, size=size, rank=rank)
    # the region operations: rois [R, 4] and their batch indices, an output_size per spatial axis
    rank = int(own.integers(3, 6))
    shape = [int(own.integers(1, 3))] + [int(own.integers(1, 7)) for _ in range(rank - 1)]
    count = int(own.integers(1, 4))
    rois, _ = doc.var(own.uniform(0, 1, [count, 4]), shared=False)
    index = _int_var(doc, own.integers(0, shape[0], [count]))
    size = [int(own.integers(1, 4)) for _ in range(rank - 2)]
    tail = ""
    if op.endswith("align"):
        tail += ", sampling_rate = %s" % [int(own.integers(1, 3)) for _ in size]
    if op != "avg_roi_pool" and op != "max_roi_pool" and own.integers(2):
        tail += ", %s = '%s'" % ("method" if op == "roi_resample" else "resize_method",
                                  pick(own, ["symmetric", "asymmetric", "aligned"]))
    y = doc.op("%s(x, %s, %s, output_size = %s%s)" % (op, rois, index, size, tail))
    return shape, y, y, [count, shape[1]] + size, dict(op=op, rois=count, output_size=size, rank=rank)


def _inferred_mistake(own, doc):
    """An operation whose arguments' shapes the document rejects, one fault alone: (the input's
    shape, its first result, the operation, the document's error, the form)."""
    what = pick(own, ["window", "window", "groups", "deconv_filter", "output_shape", "rois", "copy_n", "update",
                      "local"])
    if what == "window":
        op = pick(own, ["max_pool", "avg_pool", "rms_pool", "box", "argmax_pool", "debox", "conv", "deconv"])
        fault = pick(own, ["stride", "dilation"] + ([] if op in ("conv", "deconv") else ["size"]))
        rank = 4 if op in ("conv", "deconv") else int(own.integers(1, 6))
        shape = [int(own.integers(1, 5)) for _ in range(rank)]
        y, _, form = _window_op(own, doc, op, shape, fault)
        return shape, y, op, "window extents, strides and dilations must be positive", dict(form, fault=fault)
    if what in ("groups", "deconv_filter"):
        shape = [1, int(own.integers(1, 7)), int(own.integers(2, 6)), int(own.integers(2, 6))]
        c = shape[1]
        if what == "groups":   # groups the filter does not fit, one way alone (0: one per channel)
            how = pick(own, ["zero", "inputs", "outputs"])
            if how == "outputs":   # (channels in groups, outputs of another count)
                groups, fin = int(own.integers(2, 5)), int(own.integers(1, 3))
                c = shape[1] = groups * fin
                fout = int(pick(own, [o for o in range(1, 9) if o % groups]))
            else:
                choices = [(g, i, o) for g in range(0, 5) for i in range(1, 5) for o in range(1, 7)
                           if ((g == 0 and i != 1) if how == "zero" else (g > 0 and i * g != c and o % g == 0))]
                groups, fin, fout = choices[int(own.integers(len(choices)))]
            fshape = [fout, fin, 1, 1]
            f, _ = doc.var(own.standard_normal(fshape), shared=False)
            y = doc.op("conv(x, %s%s)" % (f, "" if groups == 1 and own.integers(2) else ", groups = %d" % groups))
            return shape, y, "conv", "filter %s does not match input channels %d in %d groups" % (fshape, c, groups or c), \
                dict(groups=groups, filter=fshape)
        fshape = [int(pick(own, [e for e in range(1, 8) if e != c])), int(own.integers(1, 4)), 1, 1]
        f, _ = doc.var(own.standard_normal(fshape), shared=False)
        y = doc.op("deconv(x, %s)" % f)
        return shape, y, "deconv", "filter %s does not match input channels %d" % (fshape, c), dict(filter=fshape)
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    if what == "output_shape":
        op = pick(own, ["deconv", "debox", "desample"])
        if op == "deconv":
            rank = int(own.integers(3, 6))
            shape = [1, int(own.integers(1, 4))] + [int(own.integers(1, 5)) for _ in range(rank - 2)]
            f, _ = doc.var(own.standard_normal([shape[1], 1] + [1] * (rank - 2)), shared=False)
            head = ", " + f
        elif op == "desample":
            head = ", %s, size = %s" % (_int_var(doc, own.integers(0, 2, shape)), [1] * rank)
        else:
            head = ", size = %s" % ([1] * rank)
        wrong = [int(own.integers(1, 5)) for _ in range(int(pick(own, [k for k in range(1, 7) if k != rank])))]
        y = doc.op("%s(x%s, output_shape = %s)" % (op, head, wrong))
        return shape, y, op, "'output_shape' must have %d entries" % rank, dict(output_shape=wrong)
    if what == "rois":
        rshape = pick(own, [[4], [int(own.integers(1, 4)), 4, 1], [1, 1, 1, 4]])
        small = own.integers(3) == 0   # (an input of rank 1 is refused alike)
        if small:
            shape = [int(own.integers(1, 5))]
            rshape = [int(own.integers(1, 4)), 4]
        rois, _ = doc.var(own.uniform(0, 1, rshape), shared=False)
        index = _int_var(doc, np.zeros([rshape[0]]))
        op = pick(own, ROI)
        tail = ", sampling_rate = [1]" if op.endswith("align") else ""
        y = doc.op("%s(x, %s, %s, output_size = [1]%s)" % (op, rois, index, tail))
        return shape, y, op, "'rois' must be 2-D", dict(rois=rshape)
    if what == "copy_n":
        count = int(own.integers(1, 5))
        times = int(pick(own, [t for t in range(0, 6) if t != count]))
        names = _listed(doc, "copy_n(x, times = %d)" % times, count)
        return shape, names[0], "copy_n", "'times' does not match the number of results", \
            dict(times=times, results=count)
    if what == "update":
        vshape = list(shape)
        k = int(own.integers(rank + 1))
        if k == rank:
            vshape.append(int(own.integers(1, 4)))
        else:
            vshape[k] += int(own.integers(1, 3))
        v, _ = doc.var(own.standard_normal(vshape), shared=False)
        y = doc.op("update(%s, x)" % v)
        return shape, y, "update", "'value' must have the variable's shape", dict(variable=vshape)
    op = pick(own, LOCAL)
    size = [1] * int(pick(own, [k for k in range(0, 7) if k != rank]))
    y = doc.op("%s(x, size = %s)" % (op, size))
    return shape, y, op, "'size' must have one entry per dimension", dict(size=size)


WINDOW_AXIS = {"size": "its window spans the batch or channel axis, which a %s cannot",
               "stride": "it strides along the %s axis, which a written window cannot",
               "padding": "it pads the %s axis, which a written window cannot",
               "dilation": "it dilates along the %s axis, which a written window cannot"}
BORDERS = ["reflect", "replicate", "reflect-even", "ignore"]
COMPUTED = {"relu": "relu", "abs": "abs", "exp": "exp", "tanh": "tanh", "neg": "mul"}   # (the node each becomes)


def _refused_axis(own, doc):
    """A box or pool of 4-D data that moves, strides, pads or dilates along the batch or channel
    axis (one of them), its other entries drawn over height and width: (shape, its result, the
    error, the form)."""
    op = pick(own, ["box", "max_pool", "avg_pool"])
    what = pick(own, sorted(WINDOW_AXIS))
    axis = int(own.integers(2))
    shape = [int(own.integers(1, 3)), int(own.integers(1, 5)), int(own.integers(2, 7)), int(own.integers(2, 7))]
    if what == "size":
        shape[axis] = max(shape[axis], 2)
    size = [1, 1] + [int(own.integers(1, e + 1)) for e in shape[2:]]
    stride, dilation, padding = [1, 1] + [int(own.integers(1, 3)) for _ in range(2)], [1] * 4, [(0, 0)] * 4
    if op == "box":
        dilation[2:] = [int(own.integers(1, 3)) if (f - 1) * 2 + 1 <= e else 1 for f, e in zip(size[2:], shape[2:])]
    padding[2:] = [(int(own.integers(0, 2)), int(own.integers(0, 2))) for _ in range(2)]
    if what == "size":
        size[axis] = int(own.integers(2, shape[axis] + 1))
    elif what == "stride":
        stride[axis] = int(own.integers(2, 4))
    elif what == "dilation":
        dilation[axis] = int(own.integers(2, 4))
    else:
        padding[axis] = pick(own, [(1, 0), (0, 1), (1, 2)])
    text = "%s(x, size = %s, stride = %s, dilation = %s, padding = %s)" % (op, size, stride, dilation,
                                                                          [tuple(p) for p in padding])
    y = doc.op(text)
    kind = "convolution's window" if op == "box" else "pooling layer's window"
    why = WINDOW_AXIS[what] % (kind if what == "size" else ["batch", "channel"][axis])
    return shape, y, "%s '%s' cannot be converted: %s" % (op, y, why), dict(op=op, what=what, axis=axis)


def _refused_filter(own, doc):
    """A conv whose filter is computed, or of integer or logical values: (as _refused_axis)."""
    shape = [1, int(own.integers(1, 5)), int(own.integers(2, 7)), int(own.integers(2, 7))]
    fshape = [int(own.integers(1, 4)), shape[1], int(own.integers(1, 3)), int(own.integers(1, 3))]
    what = pick(own, ["computed", "integer_variable", "integer_constant", "logical_constant"])
    if what == "computed":
        v, _ = doc.var(own.standard_normal(fshape), shared=False)
        source = pick(own, sorted(COMPUTED))
        f = doc.op("%s(%s)" % (source, v))
        why = "is computed (%s), and a written convolution takes a constant filter" % COMPUTED[source]
    elif what == "integer_variable":
        f = _int_var(doc, own.integers(-3, 4, fshape))
        why = "holds int32 values; a written convolution takes a float32 filter"
    else:
        f = doc.name("c")
        count = 1 if own.integers(2) else int(np.prod(fshape))
        values = [str(int(v)) for v in own.integers(-3, 4, count)] if what == "integer_constant" else \
            [pick(own, ["true", "false"]) for _ in range(count)]
        doc.lines.append("%s = constant<%s>(shape = %s, value = [%s]);" % (f, what.split("_")[0], fshape,
                                                                           ", ".join(values)))
        doc.ops.add("constant")
        why = "holds %s values; a written convolution takes a float32 filter" % ("int32" if what == "integer_constant"
                                                                                  else "bool")
    y = doc.op("conv(x, %s)" % f)
    return shape, y, "conv '%s' cannot be converted: its filter '%s' %s" % (y, f, why), dict(what=what, filter=fshape)


def _refused_rank(own, doc):
    """A conv, box or pool of data of a rank other than 4 (1 to 5 for pools, 3 or 5 for the
    others): (as _refused_axis)."""
    op = pick(own, ["conv", "box", "max_pool", "avg_pool"])
    rank = int(pick(own, [3, 5] if op == "conv" else [1, 2, 3, 5]))
    shape = [int(own.integers(1, 4)) for _ in range(rank)]
    if op == "conv":
        f, _ = doc.var(own.standard_normal([2, shape[1]] + [1] * (rank - 2)), shared=False)
        y = doc.op("conv(x, %s)" % f)
    else:
        y = doc.op("%s(x, size = %s)" % (op, [1] * rank))
    kind = "convolutions" if op in ("conv", "box") else "pools"
    return shape, y, "%s '%s' cannot be converted: its input is %d-D, and %s of rank other than 4 are not converted" \
        % (op, y, rank, kind), dict(op=op, rank=rank)


def _refused_border(own, doc):
    """A conv, box, pool or pad reaching into a border the written layer cannot compute (any such
    border; 'ignore' only where the layer leaves its border out), padded explicitly or, for the
    windows, automatically: (as _refused_axis)."""
    op = pick(own, ["conv", "box", "max_pool", "avg_pool", "pad"])
    shape = [1, int(own.integers(1, 5)), int(own.integers(3, 7)), int(own.integers(3, 7))]
    normalize = op == "box" and bool(own.integers(2))
    kept = op in ("max_pool", "avg_pool") or (op == "box" and not normalize)
    border = pick(own, [b for b in BORDERS if not (kept and b == "ignore") and not (op == "pad" and b == "ignore")])
    if op == "pad":
        padding = [(0, 0), (0, 0)] + [(int(own.integers(0, 3)), int(own.integers(0, 3))) for _ in range(2)]
        padding[int(own.integers(2, 4))] = (1, 1)
        y = doc.op("pad(x, padding = %s, border = '%s')" % (padding, border))
        return shape, y, "pad '%s' uses the border '%s'; only 'constant' padding is supported" % (y, border), \
            dict(op=op, border=border)
    k = [int(own.integers(2, 4)), int(own.integers(1, 4))]
    k = k if own.integers(2) else k[::-1]
    auto = bool(own.integers(2))
    # (one side padded by 1, drawn, and, one time in three, each other side by 0 or 1, else none)
    sides = [int(own.integers(0, 2)) for _ in range(4)] if own.integers(3) == 0 else [0] * 4
    sides[int(own.integers(4))] = 1
    pads = "" if auto else ", padding = %s" % (([] if op == "conv" else [(0, 0), (0, 0)]) +
                                               [(sides[0], sides[1]), (sides[2], sides[3])])
    if op == "conv":
        f, _ = doc.var(own.standard_normal([int(own.integers(1, 4)), shape[1]] + k), shared=False)
        y = doc.op("conv(x, %s, border = '%s'%s)" % (f, border, pads))
    else:
        tail = ", normalize = true" if normalize else ""
        y = doc.op("%s(x, size = %s, border = '%s'%s%s)" % (op, [1, 1] + k, border, pads, tail))
    only = "'constant' and 'ignore'" if kept else "'constant'"
    return shape, y, "%s '%s' cannot be converted: its window reaches into the border '%s', which the written layer " \
        "cannot compute (only %s borders are converted)" % (op, y, border, only), \
        dict(op=op, border=border, auto=auto, normalize=normalize)


UNNAMED = [("leaky_relu(x, %s)", "0.5", "alpha"), ("softmax(x, %s)", "[1]", "axes"), ("reshape(x, %s)", "[-1]", "shape"),
           ("transpose(x, %s)", "[0, 1, 2, 3]", "axes"), ("pad(x, %s)", "[(0, 0), (0, 0), (1, 1), (0, 0)]", "padding"),
           ("max_pool(x, %s)", "[1, 1, 2, 2]", "size"), ("sum_reduce(x, %s)", "[1]", "axes")]
NO_PARAMETER = [("relu(x, %s = 1.0)", ["alpha", "axis", "size"]), ("softmax(x, %s = [1])", ["axis", "dims"]),
                ("max_pool(x, size = [1, 1, 1, 1], %s = [1, 1, 1, 1])", ["kernel", "strides", "pads"]),
                ("concat([x, x], %s = 1)", ["dim", "axes"])]
MULTIPLE = [("moments(x, axes = [1])", "moments", 2), ("max_pool_with_index(x, size = [1, 1, 1, 1])",
                                                       "max_pool_with_index", 2)]
LISTED = [("split(x, axis = 1, ratios = [1])", "split", "values"), ("unstack(x, axis = 0)", "unstack", "values"),
          ("copy_n(x, times = 1)", "copy_n", "y")]


def _refused_syntax(own, doc):
    """A statement the document's grammar rejects (a malformed number, a character or byte no token
    takes, no type name after '<', a parameter the operation does not have, an attribute given by
    position, results written otherwise than the operation's count or a list): (as _refused_axis,
    the error a pattern, its line left open: comments may come before it)."""
    what = pick(own, ["number", "character", "type", "parameter", "position", "results", "list"])
    y = doc.name()
    head = "%s = " % y
    if what == "number":
        number = pick(own, ["2", "10", "1.5", "0.25"]) + pick(own, list("abcdfgxz_"))
        body = pick(own, ["leaky_relu(x, alpha = %s)", "reshape(x, shape = [%s])", "max_pool(x, size = [1, 1, %s, 1])"])
        at, why = body.index("%s"), "malformed number '%s'" % number
        body %= number
    elif what == "character":
        c = pick(own, list("$@!%&*+^|~`\\") + ["\x01", "\x1b", "\x7f"])
        body = "relu(x)" + c
        at = len(body) - 1
        why = "unexpected character '%s'" % c if " " < c < "\x7f" else "unexpected byte 0x%02X" % ord(c)
    elif what == "type":
        bad = pick(own, ["float", "int", "bool", "tensor", "real", "1"])
        body = "constant<%s>(shape = [1], value = [1.0])" % bad
        at, why = body.index("<") + 1, "expected a type name after '<'"
    elif what == "parameter":
        form, names = NO_PARAMETER[int(own.integers(len(NO_PARAMETER)))]
        name = pick(own, names)
        at, body = form.index("%s"), form % name
        why = "operation '%s' has no parameter '%s'" % (form.split("(")[0], name)
    elif what == "position":
        form, value, name = UNNAMED[int(own.integers(len(UNNAMED)))]
        at, body = form.index("%s"), form % value
        why = "attribute '%s' of '%s' must be given by name" % (name, form.split("(")[0])
    elif what == "results":
        body, op, count = MULTIPLE[int(own.integers(len(MULTIPLE)))]
        names = [doc.name() for _ in range(int(pick(own, [1, 3])))]
        head = ", ".join(names) + " = " if len(names) > 1 else "%s = " % names[0]
        y, at, why = names[0], -len(head), "'%s' has %d results" % (op, count)
    else:
        body, op, result = LISTED[int(own.integers(len(LISTED)))]
        at, why = -len(head), "result '%s' of '%s' must be written as a list [a, b, ...]" % (result, op)
    doc.ops.add(re.match(r"\w+", body).group(0))
    doc.lines.append(head + body + ";")
    return [1, 2, 3, 3], y, r"line \d+, column %d: %s" % (len(head) + at + 1, re.escape(why)), dict(what=what)


LABEL_CHARACTERS = list(" :*?<>|\"#$%&()+,;=@[]^`{}~!") + ["\u00e9"]


def _refused_files(own, doc):
    """A variable the files cannot give: its label holding a character no label takes (anywhere
    in it, after a leading '/' at times), empty or leading out of the model's folder, its tensor file of another shape than it declares, its
    codes under no graph.quant entry, or a graph.quant entry the grammar rejects (a tensor
    quantised twice, a parameter given twice, an identifier for a parameter): (as _refused_axis;
    the error of the last a pattern, its column exact)."""
    what = pick(own, ["label", "shape", "codes", "entry"])
    shape = [int(own.integers(1, 4)) for _ in range(int(own.integers(1, 5)))]
    vshape = [e if own.integers(2) else 1 for e in shape[:int(own.integers(1, len(shape) + 1))]]
    if what == "entry":
        n, _ = doc.var(own.standard_normal(vshape), shared=False, quantised=True)
        item, entry = doc.quant[n]
        line = '"%s": ' % n
        how = pick(own, ["twice", "parameter", "identifier"])
        if how == "twice":   # (on the next line)
            doc.quant[n] = (item, entry + ';\n"%s": %s' % (n, entry))
            where, why = "line 2, column 1", "tensor '%s' is quantised twice" % n
        elif how == "parameter":   # (refused at its second value)
            key = pick(own, re.findall(r"(\w+) =", entry))
            entry = entry[:-1] + ", %s = 1)" % key
            doc.quant[n] = (item, entry)
            where = "line 1, column %d" % (len(line) + entry.rindex(key + " =") + len(key) + 4)
            why = "parameter '%s' given twice" % key
        else:   # (refused at the token after it)
            key = pick(own, re.findall(r"(\w+) = [^\[]", entry))
            ident = pick(own, ["x", n, "scale", "true_value"])
            entry = re.sub(r"(%s = )([^,)]+)" % key, lambda m: m.group(1) + ident, entry, count=1)
            doc.quant[n] = (item, entry)
            where = "line 1, column %d" % (len(line) + entry.index(key + " = " + ident) + len(key) + len(ident) + 4)
            why = "parameter '%s' must be a literal, not the identifier %s" % (key, ident)
        y = doc.op("add(x, %s)" % n)
        return shape, y, re.escape("graph.quant: %s: %s" % (where, why)), dict(what=what, how=how)
    n = doc.name("v")
    label, declared = n, vshape
    values = own.standard_normal(vshape).astype(np.float32)
    fault = pick(own, ["character", "empty", "leaves"]) if what == "label" else None
    if fault == "character":
        c = pick(own, LABEL_CHARACTERS)
        at = int(own.integers(len(n) + 1))
        label = ("/" if own.integers(4) == 0 else "") + n[:at] + c + n[at:]
        why = "invalid character in variable label '%s'" % label
    elif fault == "empty":   # (nothing, or a '/' alone, which is dropped)
        label, why = pick(own, ["", "/"]), "empty variable label"
    elif fault == "leaves":   # (a part '..' or '.', or a '/' left after the one dropped)
        label = pick(own, ["../%s", "w/../%s", "w/../../%s", "./%s", "w/./%s", "//%s", "/../%s"]) % n
        why = "variable label '%s' leaves the model directory" % label
    elif what == "shape":
        declared = pick(own, [list(reversed(vshape)) if len(set(vshape)) > 1 else vshape + [1], vshape + [1], vshape[1:],
                              [int(np.prod(vshape))] + [1] * (len(vshape) - 1), vshape[:-1] + [vshape[-1] + 1]])
        if declared == vshape:
            declared = vshape + [1]
        why = "tensor file '%s.dat' holds shape %s, variable '%s' declares %s" % (n, vshape, n, declared)
    else:
        codes = own.integers(-127, 128, vshape).astype(np.int8) if own.integers(2) else \
            own.integers(0, 256, vshape).astype(np.uint8)
        doc.files[n] = dat_bytes(codes, 3 if codes.dtype == np.int8 else 2)
        why = "tensor file '%s.dat' holds quantised codes of variable '%s', and graph.quant gives no quantisation " \
            "for it" % (n, n)
        if own.integers(2):   # (beside a variable that has one)
            other, _ = doc.var(own.standard_normal(vshape), shared=False, quantised=True)
            doc.op("add(x, %s)" % other)
    if what != "label":
        doc.tensors[n] = values
    doc.lines.append("%s = variable(shape = %s, label = '%s');" % (n, declared, label))
    doc.ops.add("variable")
    y = doc.op("add(x, %s)" % n)
    return shape, y, re.escape(why), dict(what=what, shape=vshape, declared=declared, label=label, fault=fault)


def _refused_bytes(own, doc):
    """A variable whose tensor file's data is cut short or runs past what its header says, or whose
    header gives a data length other than its shape and item width make: (as _refused_axis)."""
    shape = [int(own.integers(1, 4)) for _ in range(int(own.integers(1, 5)))]
    vshape = [e if own.integers(2) else 1 for e in shape[:int(own.integers(1, len(shape) + 1))]]
    values = own.standard_normal(vshape).astype(pick(own, [np.float32, np.float16, np.float64]))
    data = bytearray(dat_bytes(values))
    length = values.nbytes
    what = pick(own, ["short", "long", "length"])
    n = doc.name("v")
    if what == "short":
        data = data[:len(data) - int(own.integers(1, length + 1))]
        why = "file holds %d data bytes, header says %d" % (len(data) - 128, length)
    elif what == "long":
        data += bytes(int(own.integers(1, 9)))
        why = "file holds %d data bytes, header says %d" % (len(data) - 128, length)
    else:
        wrong = int(pick(own, [k for k in (0, 1, length - 1, length + 1, 2 * length, 2 ** 32 - 1) if k != length]))
        data[4:8] = struct.pack("<I", wrong)
        why = "data length %d does not match %d bytes of the shape and item width" % (wrong, length)
    doc.tensors[n], doc.files[n] = values, bytes(data)
    doc.lines.append("%s = variable(shape = %s, label = '%s');" % (n, vshape, n))
    doc.ops.add("variable")
    y = doc.op("add(x, %s)" % n)
    return shape, y, re.escape("%s.dat: %s" % (n, why)), dict(kind="refused_bytes", what=what, shape=vshape)


EXTENSIONS = ["KHR_enable_fragment_definitions", "KHR_enable_operator_expressions", "KHR_enable_fragments",
              "tensor_compression", "x"]


def _refused_extension(own, doc):
    """A document that names an extension after its version (the two that allow fragments or
    operator expressions, or one nobody defines), the statement alone or among others: refused at
    the token after its name. (as _refused_axis; the error a pattern, its line left open)"""
    ext = pick(own, EXTENSIONS)
    doc.extensions.append("extension %s;" % ext)
    if ext.startswith("KHR_enable_f") and ext != "KHR_enable_fragments" or ext.endswith("expressions"):
        why = "extension %s is not supported: only flat documents (no fragments, no operator expressions) are read" % ext
    else:
        why = "unknown extension %s" % ext
    y = doc.op("relu(x)")
    return [1, 3, 2, 2], y, r"line \d+, column %d: %s" % (len("extension ") + len(ext) + 1, re.escape(why)), \
        dict(kind="refused_extension", extension=ext)


def _refused_listed(own, doc):
    """A form of REFUSED, any of them: (as _refused_axis)."""
    shape = _input_shape(own, 4)
    build, what = REFUSED[int(own.integers(len(REFUSED)))]
    y, pattern = build(doc, "x", shape)
    return shape, y, pattern % y, dict(what=what)


def _refused_more(own, doc, draws=None):
    """A refusal model: a form a translator refuses (_refused_axis, _filter, _rank, _border or one
    of REFUSED), refused with its error naming the node, or a statement the grammar rejects
    (_refused_syntax) or a variable the files cannot give (_refused_files), refused with its error
    naming its place; or one of `draws`. (as _inferred_more)"""
    draw = pick(own, draws or [_refused_axis, _refused_filter, _refused_rank, _refused_border, _refused_syntax,
                               _refused_files, _refused_listed, _refused_listed])
    shape, y, error, form = draw(own, doc)
    patterned = draw in (_refused_syntax, _refused_files)
    return shape, y, error if patterned else re.escape(error), dict(form, kind=draw.__name__.strip("_"))


def _clamp_bound(own, g, t, side):
    """A bound of a clamp of `t` (`side` "lo" or "hi"), drawn over what the document allows: a
    literal (real or integer), a variable of a shape that broadcasts onto the data's, computed
    from the data, or computed from such a variable: (its text, its value aligned to the data's
    rank, its kind, the variable's shape or None)."""
    kind = pick(own, ["literal", "variable", "computed", "computed_variable"])
    sign = -1 if side == "lo" else 1
    if kind == "literal":
        text = pick(own, ["-1", "-0.5", "0", "0.0"] if side == "lo" else ["1", "0.5", "2", "0.25"])
        return text, np.full([1] * t.rank, float(text)), kind, None
    pshape = _operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1)))
    if kind == "variable":
        n, value = g.doc.var(sign * own.uniform(0.1, 1, pshape), shared=False)
        return n, _aligned(value, t.rank), kind, list(pshape)
    if kind == "computed":
        a = g.doc.op("abs(%s)" % t.name)
        return (g.doc.op("neg(%s)" % a), -np.abs(t.v), kind, None) if side == "lo" else \
            (g.doc.op("mul(%s, 0.5)" % a), 0.5 * np.abs(t.v), kind, None)
    n, value = g.doc.var(own.standard_normal(pshape), shared=False)
    a = g.doc.op("abs(%s)" % n)
    return (g.doc.op("neg(%s)" % a) if side == "lo" else a), _aligned(sign * np.abs(value), t.rank), kind, list(pshape)


def _clamp_mixed(own, g):
    """A clamp of a result whose bounds are drawn apart (_clamp_bound: literals, variables of
    broadcast shapes, computed ones, in any mix), itself an output. (outputs, form)"""
    ts = [p for p in g.pool if p.name not in g.doc.tensors and p.rank]
    if not ts:
        return [], None
    t = pick(own, ts)
    (ln, lo, lk, ls), (hn, hi, hk, hs) = _clamp_bound(own, g, t, "lo"), _clamp_bound(own, g, t, "hi")
    with np.errstate(invalid="ignore"):
        y = np.maximum(np.minimum(t.v, hi), lo)
    # (computed bounds: a reduction, whose 4-D result of a batch above 1 is NHWC; a bound computed
    # from a variable is no data held in the document's order, so the result is NHWC)
    computed = "computed" in lk or "computed" in hk
    order = "converted" if (computed and t.v.shape[0] != 1) or "computed_variable" in (lk, hk) else t.order
    out = g.add(g.doc.op("clamp(%s, %s, %s)" % (t.name, ln, hn)), y, order, t.m + np.abs(y))
    return [out], dict(kind="clamp_mixed", bounds=[lk, hk], shapes=[ls, hs], data=list(t.v.shape))


_later_clamp = _in_a_sixth(_clamp_mixed)


def _product(g, a, b, flags):
    """A matmul of the T `a` by the T `b` (each entered transposed where its flag is): its T."""
    ta, tb = flags
    va, ma, vb, mb = [np.swapaxes(x, -1, -2) if f else x for x, f in ((a.v, ta), (a.m, ta), (b.v, tb), (b.m, tb))]
    y = va @ vb
    bound = _depth(va.shape[-1]) * (ma @ np.abs(vb) + np.abs(va) @ mb) + np.abs(y)
    text = "".join([", transposeA = true" if ta else "", ", transposeB = true" if tb else ""])
    return g.add(g.doc.op("matmul(%s, %s%s)" % (a.name, b.name, text)), y, None, bound)


def _matmul_shared(own, g):
    """A 2-D variable read transposed as a product's right-hand side and read again by another
    product (as it is, transposed again, or transposed on the left), before or after: the file
    turns a right-hand side read transposed once, and the other reader reads the variable as the
    document gives it. (outputs, form)"""
    ts = [p for p in g.pool if p.name not in g.doc.tensors and p.rank and p.v.size <= 512]
    if not ts:
        return [], None
    t = _flat(g, pick(own, ts))
    k, n = t.v.shape[1], int(own.integers(1, 5))
    vn, value = g.doc.var(own.standard_normal([n, k]) * 0.5, shared=False)
    v = T(vn, value)
    how = pick(own, ["plain", "again", "left"])
    late = bool(own.integers(2))   # (the other reader first)
    first = None
    if not late and how == "again":
        first = _product(g, t, v, (False, True))
    y1 = _product(g, t, v, (False, True))                                # [rows, n]
    if how == "plain":
        y2 = _product(g, y1, v, (False, False))                          # [rows, k]
    elif how == "again":
        y2 = first or _product(g, t, v, (False, True))
    else:
        y2 = _product(g, v, y1, (True, True))                            # [k, rows]
    outputs = [y2] + ([y1] if own.integers(2) else [])
    return outputs, dict(kind="matmul_shared", how=how, late=late, rows=t.v.shape[0], k=k, n=n)


_later_matmul = _in_a_sixth(_matmul_shared)


def _filter_read_otherwise(own, g):
    """A convolution's filter variable read as well by an operation that is no convolution (a
    reshape flattening it, before or after the convolution in the document): the file converts the
    filter for the convolution, and the other reader reads the value the document gives. (outputs,
    form)"""
    # (the graph's input as data: a reader added to a computed tensor would change what folds it)
    ts = [p for p in g.pool[:2] if p.name in ("x", "x2") and p.rank == 4 and p.v.size <= 4096]
    if not ts:
        return [], None
    t = pick(own, ts)
    _, c, h, w = t.v.shape
    o, kh, kw = int(own.integers(1, 4)), int(own.integers(1, min(h, 3) + 1)), int(own.integers(1, min(w, 3) + 1))
    wn, wt = g.doc.var(own.standard_normal((o, c, kh, kw)) * 0.5, shared=False)
    late = bool(own.integers(2))   # (the reshape after the convolution)

    def flat():
        return g.add(g.doc.op("reshape(%s, shape = [%d, -1])" % (wn, o)), wt.reshape(o, -1))
    first = None if late else flat()
    pads = [_auto_pad(h, kh, 1, 1), _auto_pad(w, kw, 1, 1)]
    y = conv_nchw(t.v, wt, 0.0, [1, 1], [1, 1], pads, 1)
    made = g.add(g.doc.op("conv(%s, %s)" % (t.name, wn)), y, "converted",
                 _depth(kh * kw * c) * conv_nchw(t.m, np.abs(wt), 0.0, [1, 1], [1, 1], pads, 1) + np.abs(y))
    other = first or flat()
    return [made, other], dict(kind="filter_read_otherwise", late=late, k=(kh, kw), o=o)


_later_filter = _in_a_sixth(_filter_read_otherwise)


def _edge(own, n):
    """An entry of n at an edge of a condition over them all: the first, the middle or the last."""
    return int(pick(own, [0, n // 2, n - 1]))


def _edge_operand(own, g, out, shape):
    """The other operand of a mul or add after a layer of output `shape` (NCHW, or [rows, units]):
    one entry per channel (unit), one that broadcasts ([1], [1, 1, 1, 1], a literal), the full
    tensor, or the full tensor of per-channel values but one entry (first, middle or last).
    (its text, its value at the data's rank, the kind drawn)"""
    four = len(shape) == 4
    kind = pick(own, ["channel", "one", "ones", "literal", "full", "full_broken"] + (["spatial"] if four else []))
    base = own.uniform(0.5, 1.5, out) * np.where(own.integers(2, size=out), 1, -1)
    if kind == "literal":
        k = float(np.round(base[0], 3))
        return repr(k), np.full((1,) * len(shape), k), kind
    if kind in ("full", "full_broken"):
        value = np.broadcast_to(base.reshape((1, out) + (1,) * (len(shape) - 2)), shape).copy()
        if kind == "full_broken":
            flat = value.reshape(-1)
            flat[_edge(own, flat.size)] += float(pick(own, [0.25, -0.5, 1.0]))
    elif kind == "spatial":
        value = own.uniform(0.5, 1.5, (1, out, shape[2]))
    else:
        value = {"channel": base.reshape(1, out), "one": base[:1], "ones": base[:1].reshape((1,) * len(shape))}[kind]
    n, real = g.doc.var(value, shared=False)
    return n, _aligned(real, len(shape)), kind


def _edge_conv(own, g, t):
    """A conv of the input, then a mul, add or batch_normalization of its result, the conv's filter
    or bias read as well at times. (outputs, form)"""
    _, c, h, w = t.v.shape
    o, k = int(own.integers(1, 5)), int(pick(own, [1, 1, 3]))
    if _ambiguous((1, o, h, w)):   # (an output the harness could not tell NHWC from NCHW)
        o -= 1
    wn, wt = g.doc.var(own.standard_normal((o, c, k, k)) * 0.5, shared=False)
    bn, bias = g.doc.var(own.standard_normal((1, o)), shared=False)
    pads = [_auto_pad(h, k, 1, 1), _auto_pad(w, k, 1, 1)]

    def conv_of(x):
        y = conv_nchw(x.v, wt, bias, [1, 1], [1, 1], pads, 1)
        return g.add(g.doc.op("conv(%s, %s, %s)" % (x.name, wn, bn)), y, "converted",
                     _depth(k * k * c) * conv_nchw(x.m, np.abs(wt), np.abs(bias), [1, 1], [1, 1], pads, 1) + np.abs(y))
    shared = pick(own, ["none", "none", "conv", "reshape"])
    what = pick(own, ["filter", "bias"])
    outputs = []
    y = conv_of(t)
    if shared == "conv":   # (the same filter and bias over the input's relu)
        outputs.append(conv_of(g.relu(t)))
    elif shared == "reshape":
        value = wt if what == "filter" else bias
        outputs.append(g.add(g.doc.op("reshape(%s, shape = [%d, -1])" % (wn if what == "filter" else bn,
                                                                           value.shape[0])),
                             value.reshape(value.shape[0], -1)))
    fold = pick(own, ["mul", "mul", "add", "add", "batch_normalization"])
    form = dict(kind="edges", fold="conv " + fold, shared=shared, constant=what if shared == "reshape" else "both",
                channels=o)
    if fold == "batch_normalization":
        stats = [np.zeros(o), np.ones(o), np.zeros(o), np.ones(o)]   # mean, variance, offset, scale
        if own.integers(2):
            at, which = _edge(own, o), int(own.integers(4))
            stats[which][at] = own.uniform(0.5, 2.0) if which in (1, 3) else own.standard_normal()
            form["broken"] = [which, at]
        else:
            stats = [own.standard_normal(o), own.uniform(0.3, 2.0, o), own.standard_normal(o), own.standard_normal(o)]
        names = [g.doc.var(s.reshape(1, o), shared=False) for s in stats]
        m, va, off, sc = [_aligned(r, 4) for _, r in names]
        z = (y.v - m) / np.sqrt(va + 0.01) * sc + off
        bound = 2 * (y.m + np.abs(m)) / np.sqrt(va + 0.01) * np.abs(sc) + np.abs(off) + np.abs(z)
        text = "batch_normalization(%s, %s, epsilon = 0.01)" % (y.name, ", ".join(n for n, _ in names))
        return [g.add(g.doc.op(text), z, "converted", bound)] + outputs, form
    text, value, kind = _edge_operand(own, g, o, y.v.shape)
    first = bool(own.integers(4))
    z = BINARY[fold](y.v, value)
    order = "converted" if kind in ("full", "full_broken") else y.order
    names = (y.name, text) if first else (text, y.name)
    return [g.add(g.doc.op("%s(%s, %s)" % ((fold,) + names)), z, order,
                  _binary_bound(fold, (y.v, y.m), (value, _magnitude(value)), z))] + outputs, \
        dict(form, operand=kind, layer_first=first)


def _edge_linear(own, g, t):
    """A linear layer (or a matmul of its weights transposed) of the input's rows, then an add of a
    row, one value, the full tensor or the full tensor but one entry; its bias or weights read as
    well at times. (outputs, form)"""
    if int(np.prod(t.v.shape[1:])) > 512:
        return [], None
    if own.integers(2) or t.rank == 2:
        x = _flat(g, t)
    else:   # (rows of the data's last axis: more rows than the batch's)
        shape = [-1, t.v.shape[-1]]
        x = g.add(g.doc.op("reshape(%s, shape = %s)" % (t.name, shape)), t.v.reshape(shape), None, t.m.reshape(shape))
    rows, k = x.v.shape
    n = int(own.integers(1, 6))
    wn, wt = g.doc.var(own.standard_normal((n, k)) * 0.3, shared=False)
    product = pick(own, ["linear", "matmul"])   # (a matmul's right-hand side read transposed, no bias)
    bn, b = g.doc.var(own.standard_normal((1, n)), shared=False) if product == "linear" else ("", 0.0)
    bias = b

    def linear_of(d):
        y = d.v @ wt.T + b
        text = "linear(%s, %s, %s)" % (d.name, wn, bn) if product == "linear" else \
            "matmul(%s, %s, transposeB = true)" % (d.name, wn)
        return g.add(g.doc.op(text), y, None, _depth(k) * (d.m @ np.abs(wt).T) + np.abs(b) + np.abs(y))
    y = linear_of(x)
    shared = pick(own, ["none", "none", "linear", "reshape"])
    what = pick(own, ["weights", "bias"]) if product == "linear" else "weights"
    outputs = []
    if shared == "linear":
        outputs.append(linear_of(g.relu(x)))
    elif shared == "reshape":
        value = wt if what == "weights" else bias
        outputs.append(g.add(g.doc.op("reshape(%s, shape = [-1])" % (wn if what == "weights" else bn)),
                             value.reshape(-1)))
    text, value, kind = _edge_operand(own, g, n, y.v.shape)
    z = y.v + value
    first = bool(own.integers(4))
    names = (y.name, text) if first else (text, y.name)
    return [g.add(g.doc.op("add(%s, %s)" % names), z, None,
                  _binary_bound("add", (y.v, y.m), (value, _magnitude(value)), z))] + outputs, \
        dict(kind="edges", fold=product + " add", shared=shared, constant=what if shared == "reshape" else "both",
             units=n, operand=kind, layer_first=first)


def _edge_prelu(own, g, t):
    """A prelu of the input whose slopes, one per channel, are all 0 but one (first, middle or last),
    or all 0. (outputs, form)"""
    c = t.v.shape[1]
    slopes = np.zeros(c)
    at = _edge(own, c) if own.integers(4) else None
    if at is not None:
        slopes[at] = float(np.round(own.uniform(0.1, 0.9), 2))
    sn, real = g.doc.var(slopes.reshape(1, c), shared=False)
    a = _aligned(real, t.rank)
    y = np.where(t.v >= 0, t.v, a * t.v)
    return [g.add(g.doc.op("prelu(%s, %s)" % (t.name, sn)), y, t.order, t.m * np.maximum(1, np.abs(a)) + np.abs(y))], \
        dict(kind="edges", fold="prelu", broken=at, channels=c)


def _fold_edges(own, g):
    """A fold's pattern whose conditions are met at their edges, on the graph's input: a conv then a
    mul, add or batch_normalization, a linear layer then an add, or a prelu of slopes all 0 but one
    (_edge_conv, _edge_linear, _edge_prelu). (outputs, form)"""
    # (the graph's input as data: a reader added to a computed tensor would change what folds it)
    ts = [p for p in g.pool[:2] if p.name in ("x", "x2") and p.rank >= 2 and p.v.size <= 4096]
    if not ts:
        return [], None
    t = pick(own, ts)
    draw = pick(own, [_edge_conv, _edge_conv, _edge_linear, _edge_prelu])
    if draw is _edge_conv and t.rank != 4:
        draw = _edge_linear
    return draw(own, g, t)


def _later_edges(own, g):
    """_fold_edges in a third of the models that convert. (outputs, forms)"""
    if own.integers(3):
        return [], []
    outputs, form = _fold_edges(own, g)
    return outputs, [form] if form else []


def _inferred_more(own, doc):
    """A refusal model: an operation no translator takes read by the output through a reader of the shape
    the document infers for it (two in three), or one whose arguments' shapes the document rejects.
    (the input's shape, the output, the error as a pattern, the form)"""
    if own.integers(3) == 0:
        shape, y, op, why, form = _inferred_mistake(own, doc)
        return shape, y, re.escape("shape error in '%s' producing '%s': %s" % (op, y, why)), \
            dict(form, kind="shape_refused", op=op)
    op = pick(own, ["deconv"] * 3 + ["debox", "desample"] * 2 + ["argmax_pool", "cast", "select", "copy_n", "update"] +
              ["roi"] * 2 + ["local"] * 2)
    op = pick(own, ROI) if op == "roi" else pick(own, LOCAL) if op == "local" else op
    shape, u, node, out, form = _inferred_op(own, doc, op)
    y, reader = _read_inferred(own, doc, u, out)
    return shape, y, re.escape(_unimported(y, op, node, op in STAND_IN)), \
        dict(form, kind="inferred", reader=reader)


# ---- forms drawn past the first LATEST turns of FOCUS by generators of their own: in two thirds of
# the refusal models _refused_more leaves ([seed, ROUTE_ID, index, 47], _refused_late), a tensor file
# whose header the reader refuses, an operation whose shapes or arguments the document rejects, a
# statement the grammar rejects, or a slice walking backwards, each refused with its exact error; in
# a sixth of the models that convert ([seed, ROUTE_ID, index, 48], _later_late), a product of a
# variable by itself transposed. The models' other draws stay as they were. ----

def _header_fault(own, doc):
    """A variable whose tensor file's header the reader refuses, one fault alone: the file shorter
    than the header or the header alone, a wrong magic byte, a rank past 8 (or of 8, which the
    reader takes, of another shape than declared), extents whose count overflows 64 bits or one
    of 0, a vendor's item type, a data size past 64 bits, a logical item of another width than 1
    or 8: (as _refused_axis; the error a pattern)."""
    shape = [int(own.integers(1, 4)) for _ in range(int(own.integers(1, 5)))]
    vshape = [e if own.integers(2) else 1 for e in shape[:int(own.integers(1, len(shape) + 1))]]
    values = own.standard_normal(vshape).astype(np.float32)
    data = bytearray(dat_bytes(values))
    n = doc.name("v")
    what = pick(own, ["short", "bare", "magic", "rank", "rank8", "overflow", "fits", "zero", "vendor", "size", "logical"])
    header = lambda rank, extents, bits, code, length: bytearray(   # noqa: E731
        struct.pack("<BBBBII8III", 0x4E, 0xEF, 1, 0, length, rank, *(list(extents) + [0] * (8 - len(extents))), bits,
                    code) + bytes(128 - 52))
    declared = "variable '%s' declares %s" % (n, vshape)
    if what == "short":
        data = data[:int(pick(own, [0, 1, 2, 64, 127, int(own.integers(128))]))]
        why = "shorter than the 128-byte header"
    elif what == "bare":
        data = data[:128]
        why = "file holds 0 data bytes, header says %d" % values.nbytes
    elif what == "magic":
        at = int(own.integers(2))
        data[at] = int(pick(own, [b for b in (0, 0x4D, 0x4F, 0xEE, 0xFF, 0x4E, 0xEF) if b != data[at]]))
        why = "not a tensor file (bad magic)"
    elif what == "rank":
        rank = int(pick(own, [9, 10, 16, 2 ** 32 - 1]))
        data[8:12] = struct.pack("<I", rank)
        why = "rank %d exceeds 8" % rank
    elif what == "rank8":   # (8 dimensions are read; their shape is not the declared one)
        eight = [1] * 7 + [int(values.size)]
        data = header(8, eight, 32, 0, values.nbytes) + values.tobytes()
        why = "tensor file '%s.dat' holds shape %s, %s" % (n, eight, declared)
    elif what == "overflow":   # (the count of items past 64 bits at the last extent)
        extents = [2 ** 32 - 1, 2 ** 32 - 1, int(pick(own, [2, 3, 2 ** 32 - 1]))]
        data = header(len(extents), extents, 32, 0, 0)
        why = "extents overflow"
    elif what == "fits":   # (a count of exactly 2^64 - 1 items: the count fits, the count of bits does not)
        data = header(3, [65535, 42009217, 6700417], 32, 0, 0)
        why = "data size overflows"
    elif what == "zero":   # (a count of 0 items, beside the largest extent at times)
        extents = [2 ** 32 - 1] if own.integers(2) else list(vshape)
        extents.insert(int(own.integers(len(extents) + 1)), 0)
        data = header(len(extents), extents, 32, 0, 0)
        why = "tensor file '%s.dat' holds shape %s, %s" % (n, extents, declared)
    elif what == "vendor":
        vendor = int(pick(own, [1, 2, 0x8000, 0xFFFF]))
        data[48:52] = struct.pack("<I", vendor << 16)
        why = "vendor-defined item type %d is not supported" % vendor
    elif what == "size":   # (the count fits 64 bits, the count of bits does not)
        bits = int(pick(own, [16, 32, 64]))
        extents = [2 ** 31, 2 ** 32 - 1] if bits > 16 else [2 ** 32 - 1, 2 ** 31 - 1, 2]
        data = header(len(extents), extents, bits, 0, 0)
        why = "data size overflows"
    else:
        bits = int(pick(own, [16, 32, 64]))
        count = int(np.prod(vshape))
        data = header(len(vshape), vshape, bits, 5, count * bits // 8) + bytes(count * bits // 8)
        why = "booleans must be 1 or 8 bits wide"
    doc.tensors[n], doc.files[n] = values, bytes(data)
    doc.lines.append("%s = variable(shape = %s, label = '%s');" % (n, vshape, n))
    doc.ops.add("variable")
    y = doc.op("add(x, %s)" % n)
    if not why.startswith("tensor file"):
        why = "%s.dat: %s" % (n, why)
    return shape, y, re.escape(why), dict(kind="header_fault", what=what, shape=vshape)


def _window_shape(own, doc):
    """A window the document rejects by its shape, one fault alone: a pool's or box's size of
    another count than the input's rank, a stride, dilation or padding list neither empty nor of
    the window's count (a conv's too), a padding past 2^40 either way, or a window wider than its
    padded input: (the input's shape, its result, the operation, the document's error, the form)."""
    rank = int(own.integers(1, 6))
    shape = [int(own.integers(1, 5)) for _ in range(rank)]
    conv = own.integers(4) == 0
    op = "conv" if conv else pick(own, ["max_pool", "avg_pool", "rms_pool", "box", "argmax_pool"])
    if conv:
        rank, shape = 4, [1, int(own.integers(1, 4)), int(own.integers(2, 6)), int(own.integers(2, 6))]
    n = rank - 2 if conv else rank
    size = [1] * n
    lists = {"stride": [1] * n, "dilation": [1] * n, "padding": [(0, 0)] * n}
    what = pick(own, ["size", "stride", "dilation", "padding", "range", "wide"] if not conv else
                ["stride", "dilation", "padding", "range", "wide"])
    dilated = False
    if what == "size":
        size = [1] * int(pick(own, [k for k in range(0, 7) if k != n]))
        why = "window of rank %d for %d dimensions" % (len(size), n)
    elif what in lists:
        count = int(pick(own, [k for k in range(1, 7) if k != n]))
        lists[what] = [(0, 0)] * count if what == "padding" else [1] * count
        why = "'%s' must be empty or have %d entries" % (what, n)
    elif what == "range":
        at = int(own.integers(n))
        big = int(pick(own, [2 ** 40 + 1, 2 ** 41, 2 ** 62]))
        pair = [0, 0]
        pair[int(own.integers(2))] = big if own.integers(2) else -big
        lists["padding"][at] = tuple(pair)
        why = "padding out of range"
    else:
        at = int(own.integers(n))
        extent = shape[(2 if conv else 0) + at]
        p, q = int(own.integers(-1, 2)), int(own.integers(-1, 2))
        if conv:
            size = [1] * n
        size[at] = max(1, extent + p + q + 1)
        lists["padding"][at] = (p, q)
        dilated = own.integers(3) == 0 and size[at] > 1
        if dilated:   # (a window of fewer taps, dilated past the input)
            size[at] = max(2, size[at] // 2 + 1)
            lists["dilation"][at] = 2
        why = "window of extent %d exceeds the padded input" % ((size[at] - 1) * lists["dilation"][at] + 1)
    needed = {"stride": {"stride"}, "dilation": {"dilation"}, "padding": {"padding"}, "range": {"padding"},
              "wide": {"padding", "dilation"} if dilated else {"padding"}}.get(what, set())
    args = ["%s = %s" % (k, [tuple(v) for v in lists[k]] if k == "padding" else lists[k])
            for k in ("stride", "dilation", "padding") if k in needed or own.integers(2)]
    if conv:
        w, _ = doc.var(own.standard_normal([2, shape[1]] + size), shared=False)
        y = doc.op("conv(x, %s%s)" % (w, "".join(", " + a for a in args)))
    else:
        y = doc.op("%s(x, size = %s%s)" % (op, size, "".join(", " + a for a in args)))
    return shape, y, op, why, dict(what=what, size=size, rank=rank)


def _window_huge(own, doc):
    """A conv, box or pool of 4-D data whose stride or dilation along the height or width is 2^31
    (the document and the importer take it, the file's 32-bit field cannot), or past it, or whose
    padding there lies past 2^31 either way, on one side or both (the importer refuses both; the
    document takes up to 2^40): (as _refused_axis; the error a pattern)."""
    shape = [1, int(own.integers(1, 4)), int(own.integers(2, 6)), int(own.integers(2, 6))]
    op = pick(own, ["conv", "box", "max_pool", "avg_pool"])
    what = pick(own, ["stride", "dilation", "padding"])
    at = int(own.integers(2))
    exact = what != "padding" and own.integers(2) == 0
    big = 2 ** 31 if exact else 2 ** 31 + int(pick(own, [1, 2, 2 ** 20] + ([2 ** 39] if what != "padding" else [])))
    n = 2 if op == "conv" else 4
    values = [(0, 0)] * n if what == "padding" else [1] * n
    # (a padding past 2^31 on one side, or on both, one of them negative: the window still fits)
    pair = pick(own, [(big, 0), (0, big), (big, -big), (-big, big)])
    values[n - 2 + at] = pair if what == "padding" else big
    text = "%s = %s" % (what, values)
    if op == "conv":
        w, _ = doc.var(own.standard_normal([2, shape[1], 1, 1]), shared=False)
        y = doc.op("conv(x, %s, %s)" % (w, text))
    else:
        y = doc.op("%s(x, size = [1, 1, 1, 1], %s)" % (op, text))
    if exact and what == "dilation" and op != "conv" and op != "box":
        error = "%s '%s' cannot be converted: its window is dilated" % (op, y)
    elif exact:
        error = "value %d of '%ss' does not fit in int32" % (big, what)
    else:
        error = "Shape propagation failed at node %s\n%s" % (y, {"stride": "Strides must be positive",
                                                              "dilation": "Dilations must be positive",
                                                              "padding": "Padding out of range"}[what])
    return shape, y, re.escape(error), dict(what=what, op=op, exact=exact, value=big)


def _operand_shapes(own, doc):
    """A conv, linear, matmul, concat, stack, resample, pad or add_n whose operands' shapes (or its
    factors, padding or axis) the document rejects, one fault alone: (as _window_shape)."""
    op = pick(own, ["conv", "conv", "linear", "matmul", "matmul", "concat", "resample", "pad", "add_n"])
    c = int(own.integers(1, 4))
    shape = [1, c, int(own.integers(2, 6)), int(own.integers(2, 6))]
    var = lambda s: doc.var(own.standard_normal(s), shared=False)[0]   # noqa: E731
    if op == "conv":
        what = pick(own, ["rank", "filter", "groups", "bias"])
        if what == "rank":   # (an input of rank 2, its filter of rank 2)
            shape = shape[:2]
            y = doc.op("conv(x, %s)" % var([2, c]))
            why = "filter rank must equal the input rank (at least 3)"
        elif what == "filter":
            fshape = pick(own, [[2, c, 1], [2, c, 1, 1, 1], [2, c]])
            y = doc.op("conv(x, %s)" % var(fshape))
            why = "filter rank must equal the input rank (at least 3)"
        elif what == "groups":
            y = doc.op("conv(x, %s, groups = %d)" % (var([c, 1, 1, 1]), -int(own.integers(1, 4))))
            why = "'groups' must not be negative"
        else:
            out = int(own.integers(1, 4))
            bshape = pick(own, [[1, out + 1], [out + 1], [2, out], [1, out, 1, 1, 2]])
            y = doc.op("conv(x, %s, %s)" % (var([out, c, 1, 1]), var(bshape)))
            why = "bias does not broadcast onto the output"
        return shape, y, op, why, dict(what=what)
    if op == "linear":
        k, units = int(own.integers(2, 5)), int(own.integers(1, 4))
        what = pick(own, ["input", "filter", "inner", "bias"])
        shape = [int(own.integers(1, 3)), k] if what != "input" else pick(own, [[k], [1, k, 1], [1, 1, k, 1]])
        fshape = [units, k] if what in ("input", "bias") else ([units, k, 1] if what == "filter" else [units, k + 1])
        bias = ", " + var(pick(own, [[1, units + 1], [shape[0] + 1, units], [1, units, 2]])) if what == "bias" else ""
        y = doc.op("linear(x, %s%s)" % (var(fshape), bias))
        why = "bias does not broadcast onto the output" if what == "bias" else \
            "input %s and filter %s do not match" % (shape, fshape)
        return shape, y, op, why, dict(what=what)
    if op == "matmul":
        what = pick(own, ["rank1", "ranks", "inner", "leading"])
        k = int(own.integers(2, 5))
        if what == "rank1":   # (a product of vectors, either operand or both)
            shape = [k]
            other = pick(own, ["x", var([k]), var([k])])
            y = doc.op("matmul(%s)" % (", ".join(["x", other] if own.integers(2) else [other, "x"])))
            why = "operands must have equal ranks of at least 2"
        elif what == "ranks":
            shape = [2, k] if own.integers(2) else [1, 2, k]
            y = doc.op("matmul(x, %s, transposeB = true)" % var([1, 3, k] if len(shape) == 2 else [3, k]))
            why = "operands must have equal ranks of at least 2"
        elif what == "inner":
            shape = [2, k]
            y = doc.op("matmul(x, %s)" % var([k + 1, 3]))
            why = "inner extents %d and %d differ" % (k, k + 1)
        else:
            shape = [2, 3, k]
            y = doc.op("matmul(x, %s)" % var([4, k, 2]))
            why = "leading dimensions do not broadcast"
        return shape, y, op, why, dict(what=what)
    if op == "concat":
        what = pick(own, ["empty", "axis", "ranks", "shapes"])
        which = pick(own, ["concat", "stack"])
        if what == "empty":
            y, why = doc.op("%s([], axis = 0)" % which), "'values' is empty"
        elif what == "axis":
            # (the first axis past the last a stack can add, or a concat join, half the time)
            axis = int(pick(own, [-1, -2, 4 + (which == "stack"), 4 + (which == "stack"), 4 + (which == "stack"), 6]))
            y, why = doc.op("%s([x, x], axis = %d)" % (which, axis)), "axis %d out of range" % axis
        elif what == "ranks":
            y = doc.op("%s([x, %s], axis = 1)" % (which, var(shape[:3])))
            why = "operands of different ranks"
        else:
            other = list(shape)
            at = int(pick(own, [0, 2, 3] if which == "concat" else [0, 1, 2, 3]))
            other[at] += 1
            y = doc.op("%s([x, %s], axis = 1)" % (which, var(other)))
            why = "operand shapes %s and %s differ" % (shape, other)
        return shape, y, which, why, dict(what=what)
    if op == "resample":
        which = pick(own, RESAMPLE)
        what = pick(own, ["count", "factor", "divide"] if "down" in which else ["count", "factor"])
        factor = [1, 1]
        if what == "count":
            factor = [1] * int(pick(own, [0, 1, 3]))
            why = "'factor' must have one entry per spatial dimension"
        elif what == "factor":
            factor[int(own.integers(2))] = int(pick(own, [0, -1, -2, 2 ** 40 + 1]))
            why = "'factor' entries must be positive"
        else:
            at = int(own.integers(2))
            shape[2 + at] = int(pick(own, [3, 5, 7]))
            factor[at] = 2
            why = "extent %d does not divide by 2" % shape[2 + at]
        y = doc.op("%s(x, factor = %s)" % (which, factor))
        return shape, y, which, why, dict(what=what, factor=factor)
    if op == "pad":
        what = pick(own, ["count", "negative", "large"])
        padding = [(0, 0)] * 4
        if what == "count":
            padding = [(0, 0)] * int(pick(own, [0, 2, 3, 5]))
            why = "'padding' has %d pairs for rank 4" % len(padding)
        else:
            pair = [0, 0]
            pair[int(own.integers(2))] = -int(own.integers(1, 3)) if what == "negative" else 2 ** 40 + 1
            padding[int(own.integers(4))] = tuple(pair)
            why = "padding out of range"
        y = doc.op("pad(x, padding = %s)" % [tuple(p) for p in padding])
        return shape, y, op, why, dict(what=what)
    what = pick(own, ["empty", "shapes"])
    if what == "empty":
        y, why = doc.op("add_n([])"), "'x' is empty"
    else:
        other = list(shape)
        other[int(own.integers(4))] += 1
        y, why = doc.op("add_n([x, %s])" % var(other)), "operands must have equal shapes"
    return shape, y, "add_n", why, dict(what=what)


# Statements the grammar or the document's checks reject: (the statement, "{y}" for its result
# and "|" where the error is given: a named argument's name, a positional one's value, the token
# after a value the grammar rejects, the start of a statement whose results are wrong; the error).
UNGRAMMATICAL = [
    ("{y} = |frobnicate(x);", "unknown operation 'frobnicate'"),
    ("|{y} = relu(x2);", "'x2' is used before it is defined"),
    ("|x = relu(x);", "'x' is assigned more than once"),
    ("{y} = clamp(x, a = 0.0, |1.0);", "positional argument after a named one"),
    ("{y} = relu(x, |x);", "too many arguments to 'relu'"),
    ("{y} = add(x, |x = x);", "parameter 'x' given twice"),
    ("{y} = softmax(x, axes = [1], |axes = [1]);", "parameter 'axes' given twice"),
    ("{y} = mul(x, |1e999);", "real literal out of range: 1e999"),
    ("{y} = mul(x, |99999999999999999999);", "integer literal out of range: 99999999999999999999"),
    ("{y} = mul(x, -|x);", "'-' must be followed by a number in a flat document"),
    ("{y} = pad(x, padding = [(1)|, (0, 0), (0, 0), (0, 0)]);", "a tuple needs at least two items"),
    ("{y} = relu(|'x');", "wrong type for relu.x: 'x'"),
    ("{y} = add(x, |[1.0]);", "wrong type for add.y: [1.0]"),
    ("{y} = pad(x, |padding = [(0, 0), (0, 0, 0), (0, 0), (0, 0)]);", "wrong type for pad.padding: (0, 0, 0)"),
    ("{y} = pad(x, |padding = 1);", "wrong type for pad.padding: 1"),
    ("{y} = pad(x, |padding = [1, 1, 1, 1]);", "wrong type for pad.padding: 1"),
    ("{y} = box(x, size = [1, 1, 2, 2], |normalize = 1);", "wrong type for box.normalize: 1"),
    ("{y} = max_pool(x, size = [1, 1, 2, 2], |border = 0);", "wrong type for max_pool.border: 0"),
    ("{y} = reshape(x, |shape = 4);", "wrong type for reshape.shape: 4"),
    ("{y} = constant(shape = [1], |value = [(1, 2)]);", "wrong type for constant.value: (1, 2)"),
    ("|[{y}] = relu(x);", "result 'y' of 'relu' must be one name"),
    ("|[[{y}]] = split(x, axis = 0, ratios = [1]);", "nested result lists are not supported"),
    ("|{y} = split(x, axis = 0, ratios = [1]);", "result 'values' of 'split' must be written as a list [a, b, ...]"),
    ("{y} = mul(x, |3x);", "malformed number '3x'"), ("{y} = mul(x, |2e+x);", "malformed number '2e'"),
    ("{y} = mul(x, |2.5e-);", "malformed number '2.5e'"), ("{y} = mul(x, |4E_);", "malformed number '4E'"),
    ("{y} = mul(x, |5_);", "malformed number '5_'"),
    ("{y} = pad(x, padding = [(0, 0), (0, 0), (0, 0), (0, 0)], border = |'con\nstant');",
     "line break inside a string literal"),
    ("{y} = relu(x)|$;", "unexpected character '$'"), ("{y} = relu(x)|\x7f;", "unexpected byte 0x7F"),
    ("{y} = relu(x)|\x1f;", "unexpected byte 0x1F"), ("{y} = relu(x)|\u00e9;", "unexpected byte 0xC3"),
]

# A graph.quant the grammar rejects, for a quantised variable 'v': (its text, the error, where the
# error is given: a column, or None for the end of the text). It may end in a number or a '-', or
# inside a quoted name, with no line break after it.
UNQUOTED = [
    ('v: linear_quantize(min = 0.0, max = 1.0, bits = 8);', "expected a quoted tensor name, found 'v'", 1),
    ('"v": linear_quantize(min = 0.0, max = 1.0, bits = 8', "expected ',', found end of document", None),
    ('"v": linear_quantize(min = 0.0, max = 1.5', "expected ',', found end of document", None),
    ('"v": linear_quantize(min = 0.0, max = 1.', "expected ',', found end of document", None),
    ('"v": linear_quantize(min = 0.0, max = 1e1', "expected ',', found end of document", None),
    ('"v": linear_quantize(min = 0.0, max = 1e', "malformed number '1e'", -2),
    ('"v": linear_quantize(min = 0.0, max = 12e+', "malformed number '12e'", -4),
    ('"v": linear_quantize(min = -', "'-' must be followed by a number in a flat document", None),
    ('"v', "unterminated string literal", 1),
    ('"v": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n"v', "unterminated string literal", 1),
]


def _ungrammatical(own, doc):
    """A statement of UNGRAMMATICAL, refused with its error at its place (its line left open:
    comments may come before it); an 'external' beside the graph's inputs, or a graph output never
    assigned, refused by the document's checks: (as _refused_axis; the error a pattern)."""
    shape = [1, 2, 3, 3]
    what = int(own.integers(len(UNGRAMMATICAL) + 2))
    if what >= len(UNGRAMMATICAL):
        y = doc.op("relu(x)")
        if what == len(UNGRAMMATICAL):
            doc.lines.append("x3 = external(shape = [1]);")
            return shape, y, re.escape("'external' result 'x3' is not a declared graph input"), dict(what="external")
        y = doc.name("u")
        return shape, y, re.escape("graph output '%s' is never assigned" % y), dict(what="unassigned")
    text, why = UNGRAMMATICAL[what]
    y = doc.name()
    text = text.replace("{y}", y)
    doc.ops.add("relu")
    doc.lines.append(text.replace("|", ""))
    return shape, y, r"line \d+, column %d: %s" % (text.index("|") + 1, re.escape(why)), dict(what=why)


def _unquoted(own, doc):
    """A quantised variable whose graph.quant the grammar rejects (UNQUOTED), or a document that
    defines a fragment: (as _refused_axis; the error a pattern)."""
    shape = [1, 2, 3, 3]
    if own.integers(len(UNQUOTED) + 1) == 0:
        doc.extensions.append("fragment f( x: tensor<scalar> ) -> ( y: tensor<scalar> );")
        y = doc.op("relu(x)")
        return shape, y, re.escape("fragment definitions are not supported: only flat documents are read"), \
            dict(what="fragment")
    text, why, at = UNQUOTED[int(own.integers(len(UNQUOTED)))]
    n, _ = doc.var(own.standard_normal([1, 2]), shared=False, quantised=True)
    y = doc.op("add(x, %s)" % n)
    text = text.replace('"v', '"%s' % n).replace("v:", "%s:" % n).replace("'v'", "'%s'" % n)
    why = why.replace("'v'", "'%s'" % n)
    last = text.split("\n")[-1]
    column = len(last) + 1 if at is None else (len(last) + 1 + at if at < 0 else at)
    doc.quant_text = text
    return shape, y, re.escape("graph.quant: line %d, column %d: %s" % (text.count("\n") + 1, column, why)), \
        dict(what=why)


def _refused_late(own, doc):
    """A refusal model: _header_fault, _window_shape or _window_huge, _operand_shapes, _ungrammatical
    or _unquoted, or a slice of _bad_slice. (the input's shape, the output, the error's pattern, the
    form)"""
    draw = pick(own, ["header", "header", "window", "window", "operands", "operands", "grammar", "slice"])
    if draw == "header":
        shape, y, error, form = _header_fault(own, doc)
    elif draw == "window" and own.integers(3) == 0:
        shape, y, error, form = _window_huge(own, doc)
    elif draw in ("window", "operands"):
        shape, y, op, why, form = (_window_shape if draw == "window" else _operand_shapes)(own, doc)
        error = re.escape("shape error in '%s' producing '%s': %s" % (op, y, why))
        form = dict(form, op=op)
    elif draw == "grammar":
        shape, y, error, form = (_ungrammatical if own.integers(4) else _unquoted)(own, doc)
    else:
        shape, y, error, form = _bad_slice(own, doc)
    return shape, y, error, dict(form, kind="late_" + draw)


def _self_product(own, g):
    """A 2-D variable read as both operands of a product, the right-hand one transposed (the file
    turns a copy of it, so that the left-hand one keeps its values), added to a result of that
    shape or an output of its own. (outputs, form)"""
    rows, k = int(own.integers(1, 5)), int(own.integers(1, 6))
    vn, value = g.doc.var(own.standard_normal([rows, k]) * 0.5, shared=False)
    v = T(vn, value)
    flags = pick(own, [(False, True), (False, True), (True, False)] + ([(True, True)] if rows == k else []))
    y = _product(g, v, v, flags)
    same = [p for p in g.pool if p.name not in g.doc.tensors and p.v.shape == y.v.shape and p is not y]
    if same and own.integers(2):
        t = pick(own, same)
        y = g.add(g.doc.op("add(%s, %s)" % (t.name, y.name)), t.v + y.v, t.order, t.m + y.m + np.abs(t.v + y.v))
    return [y], dict(kind="self_product", flags=list(flags), rows=rows, k=k)


_later_late = _in_a_sixth(_self_product)


# ---- a document given alone, without its folder (a generator of its own, [seed, ROUTE_ID, index,
# 91], past the first two turns of FOCUS, one model in fifty): its variables get random values, uniform in [0, 1)
# for real ones (README). The model adds to its input what is 0 exactly when they are: the
# amounts by which the largest value reaches 1 and the smallest falls below 0, and by which their
# range falls short of a half (a few dozen values drawn uniformly span more), scaled by 2^24 so that
# a value of 1 itself shows. An integer variable beside them (which no real output may read) is
# drawn too; in a sixth of those models a variable of strings, refused as of no type the document
# gives, and in another sixth a logical one, which the written file has no type for: each refused
# with its exact error. ----

def _alone(own, seed, index, fmt):
    """A Case whose source is the document alone."""
    rank = int(pick(own, [2, 3, 4, 4]))
    shape = _input_shape(own, rank)
    doc = Doc(own)
    vrank = int(own.integers(1, min(rank, 3) + 1))
    vshape = [1] * vrank
    vshape[int(own.integers(vrank))] = int(own.integers(32, 97))
    typed = pick(own, ["", "<scalar>"])
    doc.lines.append("f = variable%s(shape = %s, label = 'f');" % (typed, vshape))
    axes = list(range(vrank))
    doc.lines += ["hi = max_reduce(f, axes = %s);" % axes, "lo = min_reduce(f, axes = %s);" % axes,
                  "span = sub(hi, lo);", "short = sub(0.5, span);", "t1 = relu(short);",
                  "over = sub(hi, 0.99999994);", "t2 = relu(over);", "under = neg(lo);", "t3 = relu(under);",
                  "t = add_n([t1, t2, t3]);"]
    ops = {"variable", "max_reduce", "min_reduce", "sub", "relu", "neg", "add_n", "mul", "add", "external"}
    form = dict(kind="alone", shape=vshape, typed=typed)
    if own.integers(2):   # a variable of rank 0, which the file holds as [1]
        doc.lines += ["g = variable(shape = [], label = 'g');", "gover = sub(g, 0.99999994);", "g1 = relu(gover);",
                      "gunder = neg(g);", "g2 = relu(gunder);", "g3 = add(g1, g2);", "u = add(t, g3);"]
        form["scalar"] = True
    if own.integers(2):
        doc.lines.append("i = variable<integer>(shape = %s, label = 'i');" % list(vshape))
        form["integer"] = True
    doc.lines += ["s = mul(%s, 16777216.0);" % ("u" if form.get("scalar") else "t"), "y = add(x, s);"]
    refused = pick(own, [None] * 4 + ["string", "logical"])
    if refused:
        doc.lines.insert(int(own.integers(len(doc.lines) + 1)),
                         "w = variable<%s>(shape = [1], label = 'w');" % refused)
    text = _document(doc, ["x"], ["y"], [shape])
    feeds = {"x": own.standard_normal(shape).astype(np.float32)}
    files = {"m/graph.nnef": text.encode()}
    if refused:
        error = "Unknown nnef dtype: string" if refused == "string" else \
            "ValueError: ('Numpy NDArray has unsupported type:', dtype('bool'))\nwhile writing node 'w' (constant)"
        return Case("nnef", seed, index, dict(input=[shape], format=fmt, refused="alone_" + refused, layers=[form],
                                              ops=sorted(ops)), files, "m/graph.nnef", {"nnef_format": fmt}, feeds,
                    [], reference=[], refusal=re.escape(error))
    four = rank == 4 and fmt == "nchw"
    return Case("nnef", seed, index, dict(input=[shape], format=fmt, layers=[form], outputs=1, ops=sorted(ops)),
                files, "m/graph.nnef", {"nnef_format": fmt}, feeds, [("float",)], reference=[f64(feeds["x"])],
                layouts={"inputs": ["nhwc" if four else "same"], "outputs": ["nhwc" if four else "same"]})


# ---- extents and operands the reader rejects (a generator of its own, [seed, ROUTE_ID, index, 118],
# past the first two turns of FOCUS, in an eighth of the refusal models): a pad whose paddings,
# each within 2^40, together take an extent past it, a tile whose repeats are not positive or take
# an extent past 2^40 (one of 2^40 taken, refused as no translator takes it), a prelu whose slopes do not broadcast onto its input (or widen it), an
# integer literal past 32 bits in an operation of integer results, a graph.quant entry whose min
# and max differ in shape, one of whose parameters has more dimensions than the codes, is left out
# or (a flag) no logical value, a constant declaring an extent of 0, below it or past 2^40: each
# refused with its exact error. ----

def _extent_fault(own, doc):
    """A refusal model of one of the faults above: (the input's shape, the output, the error's
    pattern, the form)."""
    c = int(own.integers(1, 4))
    shape = [1, c, int(own.integers(2, 5)), int(own.integers(2, 5))]
    what = pick(own, ["pad", "tile", "tile", "tile_wide", "prelu", "prelu", "literal", "literal", "quant", "quant",
                      "declared"])
    big = 2 ** 40
    shaped = "shape error in '%s' producing '%s': %s"
    if what == "declared":   # (a constant declaring an extent of 0, below 0 or past the largest taken)
        extent = int(pick(own, [0, -1, big + 1, 2 ** 62]))
        declared = [1, c, shape[2], shape[3]]
        declared[int(own.integers(4))] = extent
        n = doc.name("c")
        doc.lines.append("%s = constant(shape = %s, value = [0.5]);" % (n, declared))
        doc.ops.add("constant")
        y = doc.op("add(x, %s)" % n)
        return shape, y, re.escape(shaped % ("constant", n, "extent %d of 'shape' must be positive" % extent)), \
            dict(kind="extent_fault", what=what, declared=declared)
    if what == "pad":
        at = int(own.integers(4))
        pair = pick(own, [(big, big), (big, 1), (0, big), (big - 1, 2)])
        if shape[at] + sum(pair) <= big:
            pair = (big, big)
        padding = [(0, 0)] * 4
        padding[at] = pair
        y = doc.op("pad(x, padding = %s)" % [tuple(p) for p in padding])
        out = list(shape)
        out[at] += sum(pair)
        return shape, y, re.escape(shaped % ("pad", y, "result extent %d out of range in %s" % (out[at], out))), \
            dict(kind="extent_fault", what=what, padding=padding)
    if what in ("tile", "tile_wide"):
        repeats = [int(own.integers(1, 3)) for _ in shape]
        at = int(own.integers(4))
        if what == "tile" and own.integers(3) == 0:   # (the largest repeat of an extent of 1: taken)
            shape[at], repeats[at] = 1, big
            y = doc.op("tile(x, repeats = %s)" % repeats)
            return shape, y, re.escape(_unimported(y, "tile", y, True)), dict(kind="extent_fault", what="tile_edge")
        if what == "tile":
            repeats[at] = int(pick(own, [0, -1, -3, big + 1]))
            why = "'repeats' entries must be positive"
        else:   # (the largest repeat taken, on an extent of 2 or more)
            shape[at] = max(shape[at], 2)
            repeats[at] = big
            out = [e * r for e, r in zip(shape, repeats)]
            why = "result extent %d out of range in %s" % (out[at], out)
        y = doc.op("tile(x, repeats = %s)" % repeats)
        return shape, y, re.escape(shaped % ("tile", y, why)), dict(kind="extent_fault", what=what, repeats=repeats)
    if what == "prelu":   # (slopes of another channel count, or of a wider shape than the input's)
        ashape = pick(own, [[1, c + 1], [c + 1], [2, c], [1, c, shape[2], shape[3], 2], [1, c, shape[2] + 1]])
        if own.integers(2) and shape[2] > 1:
            shape[2], ashape = 1, [1, c, 2]
        a, _ = doc.var(own.uniform(0, 1, ashape), shared=False)
        y = doc.op("prelu(x, %s)" % a)
        return shape, y, re.escape(shaped % ("prelu", y, "'alpha' does not broadcast onto the input")), \
            dict(kind="extent_fault", what=what, alpha=ashape)
    if what == "literal":   # (an integer variable added to a literal past 32 bits: an integer result)
        k = int(pick(own, [2 ** 31, -2 ** 31 - 1, 2 ** 40, -2 ** 62]))
        i = _int_var(doc, own.integers(0, 5, [1, c]))
        if own.integers(2):   # (before it, one of 32 bits' edges, taken, in a result no output needs)
            doc.op("%s<integer>(%s, %d)" % (pick(own, ["add", "sub", "mul"]), i, pick(own, [2 ** 31 - 1, -2 ** 31])))
        u = doc.op("%s<integer>(%s, %d)" % (pick(own, ["add", "sub", "mul"]), i, k))
        y = doc.op("add(x, %s)" % u)
        return shape, y, re.escape("the integer literal %d does not fit 32 bits" % k), \
            dict(kind="extent_fault", what=what, literal=k)
    # (a graph.quant entry: min and max of other shapes, a parameter of more dimensions than the
    # codes, a flag that is no logical value, a parameter left out)
    fault = pick(own, ["differ", "differ", "deeper", "flag", "missing"])
    codes = own.integers(0, 128, [2, 2]).astype(np.uint8)
    if fault == "differ":
        lo, hi = pick(own, [([0.0], [1.0, 2.0]), ([[0.0], [0.5]], [1.0]), (0.0, [1.0]), ([[0.0, 0.1]], [1.0, 2.0])])
        entry, why = "linear_quantize(min = %s, max = %s, bits = 8)" % (lo, hi), "'min' and 'max' differ in shape"
    elif fault == "deeper":
        key = pick(own, ["min", "max"])
        deep = {"min": "[[[0.0]]]", "max": "[[[1.0, 2.0]]]"}[key]
        entry = "linear_quantize(min = %s, max = %s, bits = 8)" % (deep if key == "min" else "0.0",
                                                                   deep if key == "max" else "1.0")
        why = "'%s' has more dimensions than the tensor" % key
    elif fault == "flag":
        key, value = pick(own, ["signed", "symmetric"]), pick(own, ["1", "0", "1.0", "'true'"])
        flags = {"signed": "false", "symmetric": "false"}
        flags[key] = value
        entry = "min_max_linear_quantize(min = 0.0, max = 1.0, bits = 8, signed = %s, symmetric = %s)" \
            % (flags["signed"], flags["symmetric"])
        why = "'%s' is not a logical value" % key
    else:
        op, params = pick(own, [("zero_point_linear_quantize", ["zero_point = 0", "scale = 0.5", "bits = 8"]),
                                ("linear_quantize", ["min = 0.0", "max = 1.0", "bits = 8"])])
        gone = int(own.integers(2))
        key = params[gone].split(" ")[0]
        entry = "%s(%s)" % (op, ", ".join(p for k, p in enumerate(params) if k != gone))
        why = "%s gives no '%s'" % (op, key)
    n = _code_variable(doc, codes, 2, entry)
    y = doc.op("add(x, %s)" % n)
    shape[1] = 2
    return shape, y, re.escape("variable '%s' holds quantised codes that cannot be read: %s" % (n, why)), \
        dict(kind="extent_fault", what=what, fault=fault, entry=entry)


# ---- the document's frame (a generator of its own, [seed, ROUTE_ID, index, 123], past the first
# two turns of FOCUS): in a twelfth of the refusal models, a version that is no number or another
# than 1.0, a graph body left open, text after it, or a byte-order mark cut short, doubled or
# inside the text, each refused with its error at its place; in a tenth of the models that convert,
# a byte-order mark before the text, which changes nothing. ----

VERSIONS = [("1", "expected a version number"), ("one", "expected a version number"),
            ("'1.0'", "expected a version number"), ("2.0", "unsupported version 2.0 (only 1.0 is read)"),
            ("1.00", "unsupported version 1.00 (only 1.0 is read)"), ("1.1", "unsupported version 1.1 (only 1.0 is read)"),
            ("0.0", "unsupported version 0.0 (only 1.0 is read)"), ("1e0", "unsupported version 1e0 (only 1.0 is read)")]
AFTER = ["x", "graph", ";", "}", "1.0", "'s'"]


def _frame_fault(own, doc):
    """A refusal model: a relu of the input in a document whose frame the reader refuses (see
    above). (the input's shape, the output, the error's pattern, the form)"""
    shape = [1, int(own.integers(1, 4)), int(own.integers(2, 5)), int(own.integers(2, 5))]
    y = doc.op("%s(x)" % pick(own, ["relu", "abs", "neg"]))
    what = pick(own, ["version", "version", "open", "after", "bom"])

    def place(text, line, column, why):
        doc.error = "line %d, column %d: %s" % (line, column, why)
        return text

    if what == "version":
        version, why = VERSIONS[int(own.integers(len(VERSIONS)))]

        def rewrite(text):
            lines = text.split("\n")
            # (a comment may follow the version on its line)
            k = next(k for k, line in enumerate(lines) if line.startswith("version 1.0;"))
            lines[k] = "version %s;" % version + lines[k][len("version 1.0;"):]
            return place("\n".join(lines), k + 1, 9, why)
    elif what == "open":   # (the closing brace left out: the text ends inside the body)
        def rewrite(text):
            lines = text.split("\n")
            del lines[len(lines) - 1 - lines[::-1].index("}")]
            text = "\n".join(lines)
            last = text.split("\n")
            return place(text, len(last), len(last[-1]) + 1, "unexpected end of document inside the graph body")
    elif what == "after":
        extra, gap = pick(own, AFTER), pick(own, ["", " ", "\n"])
        if gap == "" and extra[0].isalnum():
            gap = " "

        def rewrite(text):
            lines = text.split("\n")
            k = len(lines) - 1 - lines[::-1].index("}")
            lines[k] += gap + extra
            text = "\n".join(lines)
            line, column = (k + 2, 1) if gap == "\n" else (k + 1, 2 + len(gap))
            return place(text, line, column, "unexpected text after the graph body")
    else:   # a byte-order mark cut short or doubled at the start, or at the start of a statement
        how = pick(own, ["half", "twice", "inside"])

        doc.bom = {"half": b"\xef\xbb", "twice": b"\xef\xbb\xbf" * 2, "inside": b""}[how]

        def rewrite(text):
            if how != "inside":   # (the mark's first byte, past a whole one counted as three columns)
                return place(text, 1, 1 if how == "half" else 4, "unexpected byte 0xEF")
            lines = text.split("\n")
            k = next(k for k, line in enumerate(lines) if line.startswith(y + " = "))
            lines[k] = "\ufeff" + lines[k]
            return place("\n".join(lines), k + 1, 1, "unexpected byte 0xEF")
        what = "bom_" + how
    doc.rewrite = rewrite
    return shape, y, None, dict(kind="frame_fault", what=what)


# ---- codes over the whole value space of their quantisation (generators of their own, past the
# first two turns of FOCUS, keys no other takes): in a twelfth of the refusal models, drawn first
# ([seed, ROUTE_ID, index, 268], _codes_past), a variable of codes one or more of which lie past
# the codes its graph.quant entry's bits make, refused with the file's own error naming the first
# of them; in a sixth of the models that convert ([seed, ROUTE_ID, index, 227], _later_codes), an
# addition of a variable whose codes span every code its bits make, the lowest and the highest
# among them, checked by value. The quantisation is zero_point_linear_quantize, linear_quantize or
# min_max_linear_quantize of 1 to 8 bits mostly, else 16, 32 or any width between (signed or not,
# symmetric or not), its parameters one value or one per index of the codes' first axis; the codes
# are held in items of their signedness, quantised or plain, as narrow as hold them or wider
# (unsigned codes at times in signed items that hold them). ----

# The integer item types by width: (width, unsigned, signed).
CODE_WIDTHS = [(8, np.uint8, np.int8), (16, np.uint16, np.int16), (32, np.uint32, np.int32), (64, np.uint64, np.int64)]


def _code_range(op, bits, signed, symmetric):
    """The codes a quantisation of `bits` makes: (lowest, highest, the offset a code takes before
    its step, the steps its range spans); offset and steps None for zero_point_linear_quantize."""
    if op == "zero_point_linear_quantize":
        return (-2 ** (bits - 1), 2 ** (bits - 1) - 1, None, None) if signed else (0, 2 ** bits - 1, None, None)
    top = 2 ** bits - 1 - int(signed and symmetric)
    offset = 2 ** (bits - 1) - int(symmetric) if signed else 0
    return -offset, top - offset, offset, top


def _coded_items(own, lowest, highest, past):
    """The numpy item type that holds codes of [lowest, highest]: of their signedness (unsigned
    codes in signed items at times), as narrow as holds them or (a third of the draws) wider; with
    `past`, one with room outside them."""
    signed = lowest < 0 or own.integers(6) == 0

    def fits(t):
        info = np.iinfo(t)
        return info.min <= lowest and highest <= info.max and (not past or info.min < lowest or highest < info.max)
    fit = [s if signed else u for _, u, s in CODE_WIDTHS if fits(s if signed else u)]
    return fit[0] if own.integers(3) else pick(own, fit)


def _code_space(own, vshape, past=False, one_step=False):
    """Codes of `vshape` under a linear quantisation drawn over its whole value space (see the
    section's text); with `past`, one code or more outside the codes its bits make (with `one_step`,
    one code, one step past the lowest or the highest where the items have room there). (codes, the
    real values they stand for, the item type, the graph.quant entry, the error of the first code past
    them or None, the form)"""
    op = pick(own, ["zero_point_linear_quantize", "linear_quantize", "min_max_linear_quantize"])
    at = int(own.integers(10))
    bits = int(own.integers(1, 9)) if at < 7 else 16 if at == 7 else 32 if at == 8 else int(own.integers(9, 32))
    signed = op != "linear_quantize" and bool(own.integers(2))
    symmetric = op == "min_max_linear_quantize" and bool(own.integers(2)) and not (signed and bits == 1)
    lowest, highest, offset, top = _code_range(op, bits, signed, symmetric)
    count, rank = int(np.prod(vshape, dtype=np.int64)), len(vshape)
    codes = own.integers(lowest, highest + 1, count, dtype=np.int64).astype(object)
    spots = list(own.permutation(count))
    for edge in (lowest, highest):   # (the edges of the range, where the codes have room for them)
        if spots:
            codes[spots.pop()] = edge
    error = None
    if past:
        for _ in range(1 if one_step or own.integers(3) else int(own.integers(2, 4))):
            k = int(own.integers(count))
            codes[k] = None   # (drawn below, once the items are)
    dtype = _coded_items(own, lowest, highest, past)
    info = np.iinfo(dtype)
    if past:
        for k in [k for k in range(count) if codes[k] is None]:
            # (just past an edge, a little further, or the items' own extreme)
            if one_step:
                ways = ([highest + 1] if highest < info.max else []) + ([lowest - 1] if info.min < lowest else [])
            else:
                ways = ([highest + 1, min(highest + int(own.integers(2, 1000)), info.max), info.max]
                        if highest < info.max else []) + \
                    ([lowest - 1, max(lowest - int(own.integers(2, 1000)), info.min), info.min]
                     if info.min < lowest else [])
            codes[k] = pick(own, ways)
        first = next(k for k in range(count) if not lowest <= codes[k] <= highest)
        # (the code as the reader widens it, to float64, and prints it whole)
        error = "its code %.0f (entry %d) lies outside %d to %d, the codes %s of %d bits makes" \
            % (float(codes[first]), first, lowest, highest, op, bits)
    codes = np.array([int(c) for c in codes], dtype=dtype).reshape(vshape)
    wide = codes.astype(np.float64)
    # one value for the codes, or one per index of their first axis
    pshape = [vshape[0]] if vshape and vshape[0] > 1 and own.integers(3) == 0 else []
    if op == "zero_point_linear_quantize":
        span = float(highest - lowest + 1)
        zero = own.integers(lowest, highest + 1, pshape or None, dtype=np.int64)
        scale = np.round(own.uniform(1.0, 6.0, pshape or None) / span, 12)
        zero, scale = np.asarray(zero, np.float64), np.asarray(scale, np.float64)
        real = (wide - _aligned(zero, rank)) * _aligned(scale, rank)
        integer = bool(own.integers(2))
        args = ["zero_point = %s" % _nest(zero.tolist(), integer), "scale = %s" % _nest(scale.tolist()),
                "bits = %d" % bits, "signed = %s" % ("true" if signed else "false"), "symmetric = false"]
    else:
        lo = np.round(own.uniform(-2.0, 0.0, pshape or None), 1)
        hi = np.round(lo + np.round(own.uniform(0.5, 3.0, pshape or None), 1), 1)
        lo, hi = np.asarray(lo, np.float64), np.asarray(hi, np.float64)
        real = (wide + offset) * ((_aligned(hi, rank) - _aligned(lo, rank)) / top) + _aligned(lo, rank)
        args = ["min = %s" % _nest(lo.tolist()), "max = %s" % _nest(hi.tolist()), "bits = %d" % bits]
        if op != "linear_quantize":   # (a flag at false left out at times)
            args += ["%s = %s" % (f, "true" if on else "false")
                     for f, on in (("signed", signed), ("symmetric", symmetric)) if on or own.integers(3)]
    item = (3 if info.min < 0 else 2) if own.integers(4) else (4 if info.min < 0 else 1)
    form = dict(op=op, bits=bits, signed=signed, symmetric=symmetric, item=item, width=info.bits,
                per_axis=bool(pshape), shape=list(vshape))
    return codes, f64(real), item, "%s(%s)" % (op, ", ".join(args)), error, form


def _codes_past(own, doc):
    """A refusal model: a variable of codes read by an addition of the input, one code or more of
    which lie past the codes its quantisation's bits make (_code_space), refused with the file's
    own error naming the first. (the input's shape, the output, the error, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    codes, _, item, entry, error, form = _code_space(own, vshape, past=True)
    n = _code_variable(doc, codes, item, entry)
    y = doc.op("add(x, %s)" % n)
    return shape, y, "variable '%s' holds quantised codes that cannot be read: %s" % (n, error), \
        dict(form, kind="codes_past")


def _later_codes(own, g):
    """In a sixth of the models that convert, an addition of a result and a variable of codes
    spanning their quantisation's whole value space (_code_space), of any rank from 1 up to the
    result's, each extent the result's or 1, itself an output: (outputs, forms)."""
    held = [p for p in g.pool if p.name not in g.doc.tensors and p.rank]
    if own.integers(6) or not held:
        return [], []
    t = pick(own, held)
    vshape = list(_operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1))))
    codes, real, item, entry, _, form = _code_space(own, vshape)
    n = _code_variable(g.doc, codes, item, entry)
    return _added(g, t, n, real), [dict(form, kind="code_space")]


# ---- quantisations drawn in relation, and codes at the edges of their range (generators of their
# own, past the first two turns of FOCUS, keys no other takes, chosen so that the fixed sample's
# models stay as they were): in a sixth of the models that convert ([seed, ROUTE_ID, index, 233],
# _later_related), an addition of a result and a variable of codes whose quantisation's parameters
# run along the leading axes the document broadcasts them over (one value, the first axis, the first
# two, the first three; each extent the codes' or 1), their entries drawn from one another (equal but
# one entry, doubled every other one, moved by a code per entry, or equal), its codes spanning the
# range its bits make, the codes of real 0 and 6 among them; in a
# twelfth of the refusal models left ([seed, ROUTE_ID, index, 239], _codes_one_past), a variable of
# codes one step past the lowest or the highest its bits make, refused with the file's error. ----

# How the entries of a parameter relate (_related_entries)
RELATIONS = ["equal but one", "equal but one", "doubled", "stepped", "equal"]


def _leading_shape(own, vshape):
    """The shape of a parameter along the leading axes of codes of `vshape`: [] (one value) or one to
    three of its first axes, each extent the codes' or 1."""
    lead = min(len(vshape), pick(own, [0, 1, 1, 2, 2, 2, 3]))
    return [int(vshape[k]) if own.integers(4) else 1 for k in range(lead)]


def _related_entries(own, base, pshape, relation, integer=False):
    """Entries of shape `pshape` drawn from one value `base` by `relation`: scales (doubled or halved at
    one entry, doubled every other entry, a quarter more per entry) or zero points (moved by a code at
    one entry, by one code per entry)."""
    n = int(np.prod(pshape, dtype=np.int64))
    values = np.full(n, base, np.float64)
    if n > 1 and relation == "equal but one":
        at = pick(own, [0, n // 2, n - 1])
        values[at] = base + pick(own, [1, -1, 3]) if integer else base * pick(own, [2.0, 0.5])
    elif n > 1 and relation == "doubled" and not integer:
        values *= np.where(np.arange(n) % 2, 2.0, 1.0)
    elif n > 1 and relation == "stepped":
        values = base + np.arange(n) if integer else base * (1.0 + 0.25 * np.arange(n))
    return values.reshape(pshape)


def _related_codes(own, vshape):
    """Codes of `vshape` under zero_point_linear_quantize of 8 bits (signed or not) whose scales and zero
    points run along leading axes in relation (_related_entries), spanning every code its bits make,
    the codes of real 0 and 6 of each entry's own quantisation among them where they lie in the range:
    (codes, their real values, the item type, the graph.quant entry, the form)."""
    signed = bool(own.integers(2))
    lowest, highest = (-128, 127) if signed else (0, 255)
    rank = len(vshape)
    pshape = _leading_shape(own, vshape)
    relation, by = pick(own, RELATIONS), pick(own, ["scale", "zero point", "both"])
    per_unit = int(pick(own, [4, 8, 16]))      # (codes per unit: 6 lies on a code)
    base_zero = int(own.integers(lowest, highest - 6 * per_unit + 1))
    scale = _related_entries(own, 1.0 / per_unit, pshape, relation if by != "zero point" else "equal")
    zero = _related_entries(own, base_zero, pshape, relation if by != "scale" else "equal", integer=True)
    zero = np.clip(zero, lowest, highest)
    count = int(np.prod(vshape, dtype=np.int64))
    codes = own.integers(lowest, highest + 1, count, dtype=np.int64)
    z = np.broadcast_to(_aligned(zero, rank), vshape).reshape(-1)
    s = np.broadcast_to(_aligned(scale, rank), vshape).reshape(-1)
    spots = list(own.permutation(count))
    for edge in ("real 0", "real 6", lowest, highest):   # (where the codes have room for them)
        if spots:
            k = spots.pop()
            code = z[k] if edge == "real 0" else z[k] + round(6.0 / s[k]) if edge == "real 6" else edge
            codes[k] = min(max(int(code), lowest), highest)
    codes = codes.astype(np.int8 if signed else np.uint8).reshape(vshape)
    real = (codes.astype(np.float64) - _aligned(zero, rank)) * _aligned(scale, rank)
    integer = bool(own.integers(2))
    entry = "zero_point_linear_quantize(zero_point = %s, scale = %s, bits = 8, signed = %s, symmetric = false)" % (
        _nest(zero.tolist(), integer), _nest(scale.tolist()), "true" if signed else "false")
    item = 3 if signed else 2
    return codes, f64(real), item, entry, dict(kind="related_codes", relation=relation, by=by, parameters=pshape,
                                               shape=list(vshape), signed=signed)


def _later_related(own, g):
    """In a sixth of the models that convert, an addition of a result and a variable of codes drawn by
    _related_codes, of any rank from 1 up to the result's (each extent the result's or 1), itself an
    output: (outputs, forms)."""
    held = [p for p in g.pool if p.name not in g.doc.tensors and p.rank]
    if own.integers(6) or not held:
        return [], []
    t = pick(own, held)
    vshape = list(_operand_shape(own, t.v.shape, int(own.integers(1, t.rank + 1))))
    codes, real, item, entry, form = _related_codes(own, vshape)
    n = _code_variable(g.doc, codes, item, entry)
    return _added(g, t, n, real), [form]


def _codes_one_past(own, doc):
    """A refusal model: a variable of codes read by an addition of the input, one code of which lies
    one step past the lowest or the highest code its quantisation's bits make (_code_space), refused
    with the file's own error naming it. (the input's shape, the output, the error, the form)"""
    shape = [int(own.integers(1, 5)) for _ in range(int(own.integers(1, 6)))]
    vshape = list(_operand_shape(own, shape, int(own.integers(1, len(shape) + 1))))
    codes, _, item, entry, error, form = _code_space(own, vshape, past=True, one_step=True)
    n = _code_variable(doc, codes, item, entry)
    y = doc.op("add(x, %s)" % n)
    return shape, y, "variable '%s' holds quantised codes that cannot be read: %s" % (n, error), \
        dict(form, kind="codes_one_past")


def _document(doc, inputs, outputs, shapes):
    declared = "\n".join("%s = external(shape = %s);" % (n, s) for n, s in zip(inputs, shapes))
    text = "version 1.0;\n%sgraph g(%s) -> (%s)\n{\n%s\n%s\n}\n" % ("".join(e + "\n" for e in doc.extensions),
                                                                    ", ".join(inputs), ", ".join(outputs), declared,
                                                                    "\n".join(doc.lines))
    if doc.notes is not None:   # (comments: see _commented)
        text, doc.comments = _commented(doc.notes, text)
    if doc.rewrite is not None:
        text = doc.rewrite(text)
    return text


def _files(doc, text):
    files = {"m/graph.nnef": doc.bom + text.encode()}
    files.update({"m/%s.dat" % doc.labels.get(n, n): doc.files[n] if n in doc.files else
                  dat_bytes(a, doc.quant.get(n, (None,))[0]) for n, a in doc.tensors.items()})
    if doc.quant_text is not None:
        files["m/graph.quant"] = doc.quant_text.encode()
    elif doc.quant:
        files["m/graph.quant"] = "".join('"%s": %s;\n' % (n, e) for n, (_, e) in doc.quant.items()).encode()
    return files


def _refused_case(seed, index, fmt, doc, drawn, build):
    """The refusal model of `build` (one of the refusal forms: (own, doc) -> (input shape, result,
    the error's pattern or None for the document's own error, form)), drawn by `drawn`."""
    shape, y, pattern, form = build(drawn, doc)
    text = _document(doc, ["x"], [y], [shape])
    if pattern is None:   # (an error at the place the text gives it)
        pattern = re.escape(doc.error)
    return Case("nnef", seed, index, dict(input=[shape], format=fmt, refused=form["kind"], layers=[form],
                                          ops=sorted(doc.ops | {"external"}), comments=doc.comments),
                _files(doc, text), "m", {"nnef_format": fmt},
                {"x": drawn.standard_normal(shape).astype(np.float32)}, [], reference=[], refusal=pattern)


def _escaped(build):
    """A refusal form that gives its error as text, as _refused_case takes forms."""
    def escaped(own, doc):
        shape, y, error, form = build(own, doc)
        return shape, y, re.escape(error), form
    escaped.__name__ = build.__name__
    return escaped


def _more(build):
    """A form of _refused_more's alone."""
    def more(own, doc):
        return _refused_more(own, doc, [build])
    more.__name__ = build.__name__
    return more


# The refusal forms the probes draw (runner.probe_failures), each of which the route's refusal
# models draw too, now and then: a probe beside every model walks them in turn over a run.
PROBES = [_extent_fault, _frame_fault, _bad_slice, _backward_slice, _refused_late, _refused_more, _inferred_more,
          _refused_bytes, _refused_extension, _bad_split, _nested, _unreadable, _refused_yet, _refused_on, _bad_results,
          _more(_refused_border), _more(_refused_axis), _more(_refused_filter), _more(_refused_rank),
          _more(_refused_syntax), _more(_refused_files), _more(_refused_listed), _escaped(_bad_transpose), _escaped(_bad_reshape), _escaped(_untranslated_case)]


def probe(seed, index):
    """The refusal probe beside model `index`: a form of PROBES, its choices swept over the run's
    models (verify.core.Sweep)."""
    own = Sweep([seed, ROUTE_ID, 7], index)
    fmt = pick(own, ["nchw", "nhwc"])
    doc = Doc(np.random.default_rng([seed, ROUTE_ID, index, 9]), np.random.default_rng([seed, ROUTE_ID, index, 10]))
    return _refused_case(seed, index, fmt, doc, own, pick(own, PROBES))


def _refused_focus(rng, doc, seed, index, fmt, focus):
    """The refusal model of a FOCUS entry that draws a form of REFUSED: one of that entry's forms (any,
    for the entry "refused")."""
    shape = _input_shape(rng, 4)
    choices = [r for r in REFUSED if r[1] == focus] or REFUSED
    build, what = choices[int(rng.integers(len(choices)))]
    y, pattern = build(doc, "x", shape)
    text = _document(doc, ["x"], [y], [shape])
    feed = rng.standard_normal(shape).astype(np.float32)
    return Case("nnef", seed, index, dict(input=[shape], format=fmt, refused=what, ops=sorted(doc.ops | {"external"}),
                                          comments=doc.comments),
                _files(doc, text), "m", {"nnef_format": fmt}, {"x": feed}, [], reference=[],
                refusal=re.escape(pattern % y))


def generate(rng, seed, index):
    fmt = pick(rng, ["nchw", "nhwc"])
    alone = np.random.default_rng([seed, ROUTE_ID, index, 91])
    if index >= 2 * len(FOCUS) and alone.integers(50) == 0:
        return _alone(alone, seed, index, fmt)
    doc = Doc(rng, np.random.default_rng([seed, ROUTE_ID, index, 2]))
    # the tensor files of real values hold float32 items, now and then float16 or float64 ones (drawn apart)
    doc.floats = np.dtype(pick(np.random.default_rng([seed, ROUTE_ID, index, 5]),
                               [np.float32] * 6 + [np.float16, np.float64]))
    doc.items = np.random.default_rng([seed, ROUTE_ID, index, 12])
    notes = np.random.default_rng([seed, ROUTE_ID, index, 14])
    if notes.integers(4) == 0:
        doc.notes = notes
    turn, entry = divmod(index, len(FOCUS))
    patterned = turn % 2 and entry < len(PATTERNS)
    focus, first, kwargs, four = PATTERNS[entry] if patterned else FOCUS[entry]
    if first is None:
        # (FOCUS's entries of the translators that refuse every form they are given, sample and
        # separable_deconv: in half their models, from a generator of their own, the form itself, which
        # the refusal forms drawn below would otherwise take nearly every time past the first turns)
        translator = np.random.default_rng([seed, ROUTE_ID, index, 301])
        direct = focus in ("sample", "separable_deconv") and translator.integers(2) == 0
        if direct:
            return _refused_focus(rng, doc, seed, index, fmt, focus)
        still = np.random.default_rng([seed, ROUTE_ID, index, 20])
        if still.integers(6) == 0:
            return _refused_still(still, doc, seed, index, fmt)
        own = np.random.default_rng([seed, ROUTE_ID, index, 8])
        later = np.random.default_rng([seed, ROUTE_ID, index, 10])
        unreadable = np.random.default_rng([seed, ROUTE_ID, index, 13])
        def refused(drawn, build):
            return _refused_case(seed, index, fmt, doc, drawn, build)
        # (generators of their own, drawn first past the first two turns of FOCUS: in an eighth of the
        # refusal models, an extent or operand the reader rejects, _extent_fault; in a twelfth of those
        # left, a fault in the document's frame, _frame_fault; in a twelfth of those left, a slice the
        # document rejects or one walking backwards, _bad_slice, or one walking backwards read by a
        # stack, _backward_slice; their keys chosen so that the fixed sample's models stay as they were)
        for key, share, builds in ((118, 8, [_extent_fault]), (123, 12, [_frame_fault]),
                                   (143, 12, [_bad_slice, _backward_slice, _backward_slice]),
                                   (268, 12, [_escaped(_codes_past)]), (239, 12, [_escaped(_codes_one_past)])):
            first_drawn = np.random.default_rng([seed, ROUTE_ID, index, key])
            if index >= 2 * len(FOCUS) and first_drawn.integers(share) == 0:
                return refused(first_drawn, builds[0] if len(builds) == 1 else pick(first_drawn, builds))
        # (a generator of its own, past the first two turns of FOCUS and before the first LATEST: in a
        # third of the refusal models left, the forms drawn past them below; its key chosen so that the
        # fixed sample's models stay as they were)
        sooner = np.random.default_rng([seed, ROUTE_ID, index, 8182])
        if 2 * len(FOCUS) <= index < LATEST * len(FOCUS) and sooner.integers(3) == 0:
            return refused(sooner, pick(sooner, [_refused_late] * 3 + [_refused_more] * 2 + [_inferred_more] * 3 +
                                        [_refused_bytes, _refused_extension]))
        # (a generator of its own, drawn first past the first LATEST turns of FOCUS: in a sixth of the
        # refusal models, a window reaching into a border its layer cannot compute, two in three of
        # them padded on one side alone, or another form a translator refuses)
        window = np.random.default_rng([seed, ROUTE_ID, index, 151])
        if index >= LATEST * len(FOCUS) and window.integers(6) == 0:
            return refused(window, lambda drawn, d: _refused_more(drawn, d, [_refused_border] * 3 + [
                _refused_axis, _refused_filter, _refused_rank]))
        # (from a generator of its own, drawn first past the first LATEST turns of FOCUS: in a third of
        # the refusal models, the forms of _refused_late below)
        early = np.random.default_rng([seed, ROUTE_ID, index, 83])
        if index >= LATEST * len(FOCUS) and early.integers(3) == 0:
            return refused(early, _refused_late)
        # (a generator of its own, drawn next past the first LATEST turns of FOCUS: in two thirds of
        # the refusal models left, a form a translator refuses (two in five), or an operation no
        # translator takes or whose arguments' shapes the document rejects)
        more = np.random.default_rng([seed, ROUTE_ID, index, 41])
        if index >= LATEST * len(FOCUS) and more.integers(3):
            return refused(more, _refused_more if more.integers(5) < 2 else _inferred_more)
        # (past them, from a generator of its own: in two thirds of the refusal models left, a tensor
        # file's header, a shape or a statement the reader rejects, _refused_late)
        late = np.random.default_rng([seed, ROUTE_ID, index, 47])
        if index >= LATEST * len(FOCUS) and late.integers(3):
            return refused(late, _refused_late)
        # (generators of their own past the first LATEST turns of FOCUS: in a sixth of the refusal
        # models left, a tensor file whose data and header disagree; in an eighth of those left, an
        # extension named)
        cut = np.random.default_rng([seed, ROUTE_ID, index, 43])
        if index >= LATEST * len(FOCUS) and cut.integers(6) == 0:
            return refused(cut, _refused_bytes)
        named = np.random.default_rng([seed, ROUTE_ID, index, 45])
        if index >= LATEST * len(FOCUS) and named.integers(8) == 0:
            return refused(named, _refused_extension)
        # (from a generator of its own, drawn before, so that the models it leaves stay as they were:
        # past the first two turns of FOCUS, in a quarter of the refusal models, a value or a result
        # list nested around the document's deepest)
        # (a generator of its own, drawn before the forms below past the first two turns of FOCUS: in
        # a sixth of the refusal models, a split the document rejects)
        splits = np.random.default_rng([seed, ROUTE_ID, index, 23])
        if index >= 2 * len(FOCUS) and splits.integers(6) == 0:
            return refused(splits, _bad_split)
        nested = np.random.default_rng([seed, ROUTE_ID, index, 65])
        if index >= 2 * len(FOCUS) and nested.integers(4) == 0:
            return refused(nested, _nested)
        if unreadable.integers(6) == 0:
            return refused(unreadable, _unreadable)
        bad = later.integers(4) == 0
        if bad or own.integers(3) == 0:
            shape, y, error, form = pick(later, [_bad_transpose, _bad_reshape])(later, doc) if bad else \
                _untranslated_case(own, doc)
            text = _document(doc, ["x"], [y], [shape])
            return Case("nnef", seed, index, dict(input=[shape], format=fmt, refused=form["kind"], layers=[form],
                                                  ops=sorted(doc.ops | {"external"}), comments=doc.comments),
                        _files(doc, text), "m", {"nnef_format": fmt}, {"x": own.standard_normal(shape).astype(np.float32)},
                        [], reference=[], refusal=re.escape(error))
        # (past the first two turns of FOCUS, a quarter of the forms left: _refused_yet)
        yet = np.random.default_rng([seed, ROUTE_ID, index, 21])
        if index >= 2 * len(FOCUS) and yet.integers(4) == 0:
            return refused(yet, _refused_yet)
        # (past the first two turns of FOCUS, three quarters of the forms left: _refused_on)
        onward = np.random.default_rng([seed, ROUTE_ID, index, 22])
        if index >= 2 * len(FOCUS) and onward.integers(4):
            return refused(onward, _refused_on)
        # (past the first two turns of FOCUS, in half the models left of FOCUS's "refused"
        # entries, from a generator of its own: an unstack the document rejects or a
        # max_pool_with_index read by the output)
        unstacks = np.random.default_rng([seed, ROUTE_ID, index, 31])
        if index >= 2 * len(FOCUS) and focus == "refused" and unstacks.integers(2) == 0:
            return refused(unstacks, _bad_results)
        return _refused_focus(rng, doc, seed, index, fmt, focus)
    rank = 4 if four else int(pick(rng, [4, 4, 4, 4, 4, 4, 4, 2, 2, 3, 3, 5]))
    shape = _input_shape(rng, rank)
    extra = np.random.default_rng([seed, ROUTE_ID, index, 1])
    if rank == 4 and (extra.integers(3) == 0 or first is conv_bn):
        shape[3] = shape[2]   # a square image (always for the normalisation folded: its output is square)
    g = Gen(rng, doc, fmt, extra, np.random.default_rng([seed, ROUTE_ID, index, 6]),
            np.random.default_rng([seed, ROUTE_ID, index, 11]))
    inputs = ["x"] + (["x2"] if rng.integers(5) == 0 else [])
    feeds = {n: rng.standard_normal(shape).astype(np.float32) for n in inputs}
    coded = coded_draw(seed, ROUTE_ID, index)
    if coded:
        feeds = {n: on_grid(v) for n, v in feeds.items()}
    entry = "converted" if fmt == "nchw" else "own"
    ins = [g.add(n, feeds[n].astype(np.float64), entry) for n in inputs]
    t, forms = ins[0], []
    if rng.integers(6) == 0 and not patterned:
        # a variable read as data (a [1, n] one mostly): its axes are the document's (a pattern
        # reads the input's data)
        vshape = pick(rng, [[1, int(rng.integers(2, 9))], [1, int(rng.integers(2, 9))], [int(rng.integers(2, 5))],
                            [int(rng.integers(2, 4)), int(rng.integers(2, 6))], [1, int(rng.integers(2, 4)), 3]])
        n, real = doc.var(rng.standard_normal(vshape))
        t = g.add(n, real)
        forms.append(dict(kind="variable_data", shape=vshape))
    count = int(rng.integers(1, 5))
    ops, weights = zip(*OPS)
    weights = np.array(weights, float) / sum(weights)
    for step in range(count):
        if len(g.pool) > 1 and rng.integers(4) == 0:   # an earlier result is read again
            t = pick(rng, g.pool)
        for attempt in range(20):
            mark = (len(doc.lines), dict(doc.tensors), dict(doc.quant), dict(doc.shared), set(doc.ops), list(g.pool),
                    list(g.keep), set(g.left_out))
            if step == 0 and attempt < 10:
                made = first(g, t, **kwargs)
            else:
                made = ops[int(rng.choice(len(ops), p=weights))](g, t)
            if made is not None and all(0 < r.v.size <= 4096 and not _ambiguous(r.v.shape) and
                                        not np.any(np.abs(r.v[np.isfinite(r.v)]) > 1e15) for r in made[0]):
                break
            # an operation drawn but not taken leaves nothing behind
            del doc.lines[mark[0]:]
            doc.tensors, doc.quant, doc.shared, doc.ops, g.pool, g.keep, g.left_out = mark[1:]
        else:
            continue
        results, form = made
        forms.append(form)
        t = results[0]
    if t in ins or t.name in doc.tensors:   # (an output is computed)
        return generate(rng, seed, index)
    outputs = [t] + [k for k in g.keep if k is not t]
    extra = [p for p in g.pool if p not in ins and p not in outputs and p.name not in doc.tensors]
    for p in list(rng.permutation(len(extra)))[:int(pick(rng, [0, 0, 0, 1, 2]))]:
        outputs.append(extra[int(p)])
    for p in ins:   # every input is read
        if not any(p.name in re.findall(r"\w+", line.split("=", 1)[1]) for line in doc.lines):
            outputs.append(g.add(doc.op("abs(%s)" % p.name), np.abs(p.v), p.order, p.m))
    dangling = np.random.default_rng([seed, ROUTE_ID, index, 9])
    if dangling.integers(6) == 0:
        # (whether a reshape reads its result: the model's generator, which draws nothing after it,
        # so that a model drawn again where that form is avoided may leave it out)
        forms.append(_dangling(dangling, doc, pick(dangling, g.pool), rng.integers(16) == 0))
    # (each from a generator of its own; the next four past the first two turns of FOCUS, the last
    # past the first LATEST)
    later = [(10, _later), (20, _later_still)] + ([(21, _later_yet), (22, _later_on), (23, _later_split),
                                                   (31, _later_unstack)]
                                                  if index >= 2 * len(FOCUS) else []) + \
        ([(42, _later_clamp), (44, _later_matmul), (48, _later_late)] if index >= LATEST * len(FOCUS) else
         # (the same before them, from generators whose keys keep the fixed sample's models as they were)
         [(206, _later_clamp), (208, _later_matmul), (213, _later_late)] if index >= 2 * len(FOCUS) else [])
    if index >= 2 * len(FOCUS):
        later.append((217, _later_filter))
    later.append((219, _later_edges))
    if index >= 2 * len(FOCUS):
        later.append((227, _later_codes))
        later.append((233, _later_related))
    for key, draw in later:
        added, drawn = draw(np.random.default_rng([seed, ROUTE_ID, index, key]), g)
        outputs += added
        forms += drawn
    marked = np.random.default_rng([seed, ROUTE_ID, index, 96])
    if index >= 2 * len(FOCUS) and marked.integers(10) == 0:   # (see _frame_fault)
        doc.bom = b"\xef\xbb\xbf"
    text = _document(doc, inputs, [o.name for o in outputs], [shape] * len(inputs))
    layouts = {"inputs": ["nhwc" if rank == 4 and fmt == "nchw" else "same"] * len(inputs),
               "outputs": ["nhwc" if o.rank == 4 and o.order == "converted" else "same" for o in outputs]}
    form = dict(input=[shape] * len(inputs), format=fmt, layers=forms, outputs=len(outputs),
                ops=sorted(doc.ops | {"external"}), coded=coded, float_items=doc.floats.name,
                items=sorted({(int(doc.files[n][48]), int(doc.files[n][44])) for n in doc.tensors if n in doc.files}),
                left_out=sorted(g.left_out), comments=doc.comments, bom=bool(doc.bom))
    bad = np.random.default_rng([seed, ROUTE_ID, index, 7])
    if bad.integers(30) == 0:
        # the model with a constant it cannot hold: refused naming the constant
        pattern, form["refused"] = _bad_constant(bad, doc)
        text = _document(doc, inputs, [o.name for o in outputs], [shape] * len(inputs))
        form["comments"] = doc.comments
        return Case("nnef", seed, index, form, _files(doc, text), "m", {"nnef_format": fmt}, feeds, [], reference=[],
                    refusal=pattern)
    return Case("nnef", seed, index, form, _files(doc, text), "m", {"nnef_format": fmt}, feeds,
                [("float",)] * len(outputs), reference=[o.v for o in outputs], layouts=layouts,
                bounds=[o.m for o in outputs], coded=coded)


def references(cases, workdir):
    """The numpy computation was made while generating."""
