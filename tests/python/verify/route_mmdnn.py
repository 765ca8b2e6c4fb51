"""MMdnn IR route: IR graphs (ir_builder) with their weight files, compared with an NHWC numpy
computation of what the graph means (TensorFlow's meanings, which the IR carries).

A model is a chain of one to four layers over an input of rank 2, 3 or 4 (mostly [1, H, W, C]).
Every operation of the importer's table is drawn: Conv (strides, dilations, explicit, zero or
absent pads, with or without bias (stored [C] or [1, C]), its flag set or left out), Pool (MAX, AVG
excluding padded cells, global with a 4-D or an [N, C] output, absent pads, declared with the count
rounded up), MaxPoolWithArgmax (SAME, VALID), BatchNorm (flags set or left out), activations (Elu
with its alpha), Neg, Square and, over positive data, Sqrt, Rsqrt and Log, Softmax and Log_softmax
(dim absent, negative or any axis), element-wise operations (Add, AddV2, BiasAdd, Sub, Mul, Div,
RealDiv, Pow) with a constant of every rank up to the data's, shared by two of them or not, AddN,
Add and Mul of two to four operands, Concat with and without an axis, Transpose, Pad (of any fill
value), StridedSlice (begin, end, shrink and ellipsis masks), Slice, Split (whose parts are joined
again in another order), Unpack and Pack, Pack of whole tensors, ExpandDims and Squeeze (by
squeeze_dims, axes, both or every unit axis), the Sum, Mean, Max, Min and Prod reductions (any axes,
negative ones, keep_dims or keepdims), Fill (its dims a constant or the Shape of the data), the
pass-throughs (Identity, IdentityN, Dropout, Flatten, NoOp), MatMul (of a constant or of two
computed matrices, either transposed); a last layer may be FullyConnected (flattening, declared
[N, units] or [N, 1, 1, units]) or a Reshape. Models of their own: the cuDNN GRU and the SSD box
decoding. The weight file is there when a layer has weights (its arrays float32, or now and then
float16, which the converter widens), or absent, or holding no entry. A dilated Conv in two and
any other in four reads data holding +inf and -inf (an Add of a constant holding them).

A form the file cannot express (a pool whose declared count is rounded up, a strided slice with an
ellipsis, Sin and Cos of computed data, a weighted layer missing from the weight file, Leaky_relu
without its alpha, a BatchNorm of NCHW data; from a generator of its own, past the schedule's first two turns, a
MaxPoolWithArgmax after the last layer of an eighth of the 4-D results, with a padding left out, empty, in another
case than SAME and VALID or another TensorFlow one) is generated too: the converter must refuse it, naming the node and the reason.
So is a weight file the reader does not take (protocol 5's buffers, a big-endian array, a dtype or
ndarray of another module than numpy; from a generator of its own, one entry an object array or of a
dtype whose state is malformed; from one more, the file cut short within its pickle, or (a third of
those, drawn apart) whole with the array's bytes claiming a length gigabytes past its end; and in turn in
one later model in BROKEN_EVERY): it must be refused
naming the file and the reason. Past the schedule's first two turns, half the SSD models (a
generator of their own; and the SSD models among BROKEN's turns) give the post-process a
box input of another count, batch, corner count or rank than the anchors need, anchors not [count,
4], or a scale of 0, each refused with its text; and a third of the Fill layers there (and one more
after the last layer of a quarter of those models) read their dims through a chain of Reshape and
Identity nodes (Graph.chains): where the chain is of Reshape nodes alone, the file must hold no
layer of them or of their source that no output needs (fill_leftovers). A third of all Fill layers
(Graph.cuts) take their dims cut out of a longer vector by a StridedSlice or a Slice (_dims_cut).
From two more generators of their own, past the schedule's first two turns: after the last layer of
an eighth of the 4-D results, a Conv whose filter has no taps (its height, its width or both 0;
conv_no_taps), refused naming it; and in half the weight files the reader takes, each array's
dtype given by a descriptor that carries a byte order, its state left out or numpy's (_ordered):
checked by value, or refused where a big-endian order holds. From two more: after the last layer of
an eighth of the models, a Fill whose dims are cut out of the Shape of a second input declaring an
extent past int32 (refused naming the Shape node and the extent) or int32's largest beside an
extent of 0 (refused past the Shape, naming the input of no elements; fill_wide); and half the weight files' .npy headers spelt otherwise than numpy spells
them (version, key order, quotes, blanks, padding), half of those, where nothing else is
refused, in a form the reader refuses with its text (_spelt); from one more, half the weight files'
pickles spelt by other opcodes the reader takes (_respelt: ints, texts, bytes, tuples, lists,
dictionaries, globals, the memo and frames each in any spelling), half of those, where nothing else
is refused, holding an opcode the reader refuses, and (drawn apart) a third an operation that takes
or reads an object where the stack holds none or a MARK on top, each refused with its text; and
half the pickles not respelt naming the module of the array reconstruction as numpy 2 does
(numpy._core.multiarray).

A third of the images are square; a Conv is followed by a BatchNorm of its result (added to the
normalised one now and then), BatchNorm's epsilon and Conv's dilations are left out at times;
nodes take now and then a name the importer makes up for an earlier layer's weights (MADE_UP);
the result may be read by a NoOp alone, as data or through a control input. Those draws come from
a generator of their own (Graph.extra). Attributes holding the value their operation gives when
they are absent (DEFAULTS) are left out half the time (form["left_out"]), and a float constant is
read now and then through a variable-read node "<name>/read" that declares its shape
(form["read_nodes"]): each from a generator of its own as well. From one more (Graph.named): a node
named now and then by a tail of the read suffix ("read", "ead", "ad", "d"), a variable-read node
between two layers or last (read_node: of the data, of a constant or of the data under a name of
its own, declaring its shape as it is, open, of unknown rank, not at all or, refused, contradicting
it), and a FullyConnected after the last layer (fc_declared: over rows, declaring [N, units], [N,
1, 1, units], the rows in two axes or, refused, an output it does not give). From one more, in a
sixth of the models whose result is a small 4-D one, after the last layer: concat_upsample's chain
whose first Concat joins the data and a Relu, a Neg or a constant of its shape (either side), or
the data twice, the data an output too or not (doubling_twins).

From more generators of their own: every weight file's arrays laid out in Fortran order half the
time, and its dictionary held now and then as a pickle alone (np.save's array or the dictionary
itself, no .npy header) or in an object array of shape [1] or [1, 1] (_laid_out), by value; a
constant given as a list written in its own type's list (float64's, any integer type's) or as one
value filling its shape (Graph._listing), by value; a float constant read now and then as
"<name>/read" where no node has that name (Graph.read_alone), by value; a quarter of the Fill
layers neither cut nor chained take dims a Sub computes (fill), by value. On the odd turns past the
schedule's first two, the GRU models give a blob of fewer values than one unit needs, of a count no
number of units gives, or an input of more features than a GRU takes (GRU_BROKEN), each refused
with its text. In a slot of their own (FAULTS_AT), in turn: a weight file of no NumPy file nor
pickle, an array reconstructed from another thing than numpy's ndarray, of more or fewer bytes than
its shape needs, an object array of another count or of no list, bytes outside Latin-1, a layer or
a root holding no dictionary, a layer or an array named by no string, a dtype descriptor, byte
order or encoding that is no string, a layer's entry lacking an array the layer reads
(WEIGHT_FAULTS, _faulty); after the last layer, a packed Const of another byte count, a Slice of
other bound counts, a cycle, an operation given one operand where it reads two, a Conv dilated past
its data, a FullyConnected of more features than 64 bits count, producers listed after their
consumers nesting past the import's depth (GRAPH_FAULTS, graph_fault; a chain of that depth
converts, by value), a graph whose nodes alone pass the conversion's budget, each refused with its text; and one or two operations no translator takes
(unknown_op), refused naming the output and every operation with its node. A third of the weight files
whose fault is bytes outside Latin-1 hold instead a text of no UTF-8 there (a byte that continues no
sequence, an overlong form), which no reading of the file holds: refused with its text.

From one more (Graph.pools), past the schedule's first two turns, half the reductions of data of three
or five dimensions a mean or maximum over axes 1 and 2, which the file keeps a reduction (a pooling
takes an image's spatial pair alone), by value.

From one more, past the schedule's first two turns, after the last layer of an eighth of the models
not drawn for a fault (late_form): a VariableV2 added to the data or read by nothing (the import
exits, giving the reason and the node: held to that text), a Fill whose dims a Slice cuts out of a
constant of five dimensions (by value) or six (refused), a second input declaring an extent of
int64's most negative value (refused), a Relu declaring it (read as open: by value), and a product
normalised as matmul_bn does whose normalisation or the Reshape before it is also an output (by
value, its weight file one the reader takes), a Fill whose dims a chain of as many Reshape nodes as
the import evaluates computes (by value) or one more (refused), a Fill whose dims a Pack stacks
from scalars, constants or extents of the data's Shape (by value), and an operation of no operand no
translator takes, added to the data (refused naming both) or read by nothing (by value).

From one more, after the last layer of half the models past those the fixed-seed sample pins
(SAMPLED), not drawn for a fault: a layer of data holding a batch of 1, 2 or 3 entries (batched), a
Flatten, Dropout, Reshape (rank 1 to 5) or FullyConnected whose declared shape leaves one extent
open (-1, the extent that keeps the element count) now and then, or a BatchNorm of that data
reshaped to 4, 5 or 6 dimensions, its channels last; by value. From one more, after the last
layer of a sixth of those models (declared_batch): a Conv, a Pool, or a Concat without an axis after
a Relu, over data of a batch of two, declaring its batch as -1 (the input's), as 2 or as another
number: by value, or refused naming the layer where the declared batch contradicts the input's.
From one more, before the first layer of a sixth of those models (open_early): the input of batch 1
read as a batch of two by a Reshape declaring its batch open, negated twice (an extent past the
batch declared open) and reshaped back declaring an extent past the batch open, by value; and from
one more, after the last layer of an eighth of them (shapeless_input): a second input declaring no
extents (of unknown rank, or []), fed one value and added to the data, by value.

Beside each value the generator carries a bound of its float32 rounding, as route_nnef does (and by
its helpers): element-wise where a layer computes it (binary, merge, activation), else an estimate
from its data's bound (carried). A constant added and taken away again (k - (k - x)) gives back
x through values of k's magnitude: there the comparison allows what float32 arithmetic can hold."""

import io
import re

import numpy as np

from ir_builder import IR
from verify.core import Case, Mismatch, apart, coded_draw, empty_refusal, on_grid, pick, statistics_at_edges
from verify.route_nnef import ROUNDED, _binary_bound, _bound, _change, _depth, _magnitude

ROUTE_ID = 5


def _windows(x, kh, kw, sh, sw, dh=1, dw=1):
    oh = (x.shape[1] - (kh - 1) * dh - 1) // sh + 1
    ow = (x.shape[2] - (kw - 1) * dw - 1) // sw + 1
    return [(i, j, x[:, i * dh:i * dh + (oh - 1) * sh + 1:sh, j * dw:j * dw + (ow - 1) * sw + 1:sw])
            for i in range(kh) for j in range(kw)]


# The attributes the IR's operations give a value when a node leaves them out (TensorFlow's
# operation definitions, which the IR carries). An attribute without one here is always written.
REDUCE_DEFAULTS = {"keep_dims": False, "keepdims": False}
DEFAULTS = {"Conv": {"dilations": [1, 1, 1, 1]}, "BatchNorm": {"data_format": "NHWC"},
            "StridedSlice": {"begin_mask": 0, "end_mask": 0, "ellipsis_mask": 0, "new_axis_mask": 0,
                             "shrink_axis_mask": 0},
            "Unpack": {"axis": 0}, "Pack": {"axis": 0}, "Squeeze": {"squeeze_dims": []},
            "MatMul": {"transpose_a": False, "transpose_b": False},
            "Pad": {"mode": "CONSTANT", "constant_values": 0.0}, "Elu": {"alpha": 1.0},
            "Softmax": {"dim": -1}, "Log_softmax": {"dim": -1}, "CudnnRNN": {"rnn_mode": "lstm"},
            **{op: REDUCE_DEFAULTS for op in ("Sum", "Mean", "Max", "Min", "Prod")}}


class Graph:
    def __init__(self, want=None, extra=None, lean=None, reads=None, named=None):
        # `lean`: a generator of its own that leaves attributes holding their default out, half the
        # time each (the names left out, by node, in left_out); `reads`: one that reads a float
        # constant now and then through a variable-read node ("<name>/read", an Identity of it).
        self.ir, self.weights, self.count = IR(self._lean if lean is not None else None), {}, 0
        self.lean, self.reads, self.left_out = lean, reads, {}
        # past the first two turns of the schedule (which draw every translator and pattern into
        # models checked by value): forms the converter refuses may be drawn (see batch_norm)
        self.late = False
        self.want = want   # an IR operation the first layer is to use (see SCHEDULE)
        # Draws added to the generator after its models were fixed, apart from the model's own
        # generator so that the models drawn before stay as they were.
        self.extra = extra
        # `named`: one for the forms added after those (read_node, fc_declared), and for a node named
        # now and then by a tail of the variable-read suffix (READ_TAILS): `tail` is (the count of
        # the name, the name) or None
        self.named, self.tail = named, None
        self.made_up = []     # the names the importer makes up for the weights of the layers so far
        self.taken = []       # those the model's own nodes took (see name)
        self.half = False     # the weight file holds float16 arrays (see stored)
        self.half_consts = False   # the graph's float Const nodes hold float16 values (see held)
        self.outputs = []     # the values of outputs beside the last layer's (Identity nodes nothing reads)
        self.chains = None    # a generator of its own for Fill's dims computed by a chain of nodes (fill)
        self.spellings = np.random.default_rng(0)   # one for how the chain names an Identity (_dims_chain)
        self.refusing = None  # one for the refused forms past the fixed-seed sample's models
        self.cuts = None      # one for Fill's dims cut out of a longer vector (fill, _dims_cut)
        self.lists = None     # one for the lists of constants not packed (see _listing)
        self.listed = []      # the constants it wrote in their type's own list: "name type [one]"
        self.subs = None      # one for Fill's dims a Sub computes (fill)
        self.bare_reads = None   # one for float constants read as "<name>/read" where no node has the name
        self.read_alone = []     # those constants
        self.accent = ""      # a letter past ASCII in every name the model makes (see chain)
        # the rounding bound of the data a layer is given (see route_nnef's text), and the one a
        # layer sets for its result where it computes it (see carried)
        self.m, self.bound = None, None
        # a weight file drawn as ever but read without fault (see late_form)
        self.plain_weights = False
        self.pools = None     # a generator of its own for reductions over axes 1 and 2 of no image (reduce)
        self.joins = None     # one for a Concat of operands of two ranks, refused (concat)

    def choose(self, rng, ops):
        """One of `ops`: the operation wanted when it is among them, else one drawn."""
        drawn = pick(rng, ops)
        return self.want if self.want in ops else drawn

    def name(self, prefix="n"):
        """A new node name; now and then one the importer makes up for an earlier layer's weights
        (MADE_UP), which the model may use as its own."""
        self.count += 1
        free = [n for n in self.made_up if n not in self.taken]
        if free and self.extra is not None and self.extra.integers(5) == 0:
            self.taken.append(pick(self.extra, free))
            return self.taken[-1]
        if self.tail is not None and self.count == self.tail[0]:
            return self.tail[1]
        return "%s%s%d" % (prefix, self.accent, self.count)

    def stored(self, array):
        """A weight as the weight file holds it: float32, or, in a file of float16 arrays, the
        float16 value (which the converter widens) that the reference computes with too."""
        array = np.asarray(array)
        return (array.astype(np.float16) if self.half else array).astype(np.float32)

    def weighted(self, name, op):
        """Notes the names the importer makes up for layer `name`'s weights."""
        self.made_up += [name + suffix for suffix in MADE_UP[op]]

    def held(self, array):
        """Float values as a Const node of the graph holds them: float32, or, in a graph of float16
        Consts, the float16 value (which the converter widens) that the reference computes with too."""
        array = np.asarray(array)
        return array.astype(np.float16).astype(np.float32) if self.half_consts and array.dtype.kind == "f" else array

    def const(self, rng, array, prefix="const"):
        """A constant node holding `array` (float16 in a graph of float16 Consts: see held), packed
        or as a typed list; a float one read now and then through a variable-read node, as
        exporters write weights (the reference returned is then that node's)."""
        n = self.name(prefix)
        array = np.asarray(array)
        if self.half_consts and array.dtype.kind == "f":
            array = array.astype(np.float16)
        # A scalar is given as a list (packed, it has no shape to be read by).
        packed = array.ndim > 0 and bool(rng.integers(4))
        own, one = (False, False) if packed or self.lists is None else self._listing(array)
        if own:
            array = array.astype(own)
            self.listed.append("%s %s%s" % (n, own.name, " one" if one else ""))
        self.ir.const(n, array, packed=packed, own_list=bool(own), one=one)
        if self.reads is not None and array.dtype.kind == "f" and self.reads.integers(5) == 0:
            self.ir.node(n + "/read", "Identity", [n], shape=list(array.shape))
            return n + "/read"
        if self.bare_reads is not None and array.dtype.kind == "f" and self.bare_reads.integers(8) == 0:
            self.read_alone.append(n)
            return n + "/read"   # (a variable read of no node of its own: the constant itself)
        return n

    def _listing(self, array):
        """How a constant given as a list writes its values (drawn from `lists`): half the time as
        ever (float_val, int_val: (False, False)), else in the list of its type's own, of a type
        holding every value (float32 or float64; any integer type, signed or not), and where every
        value is the same now and then only the first, which fills the shape. (the type or False,
        whether one value)"""
        e = self.lists
        if e.integers(2):
            return False, False
        if array.dtype.kind == "f":
            typed = np.dtype(pick(e, [array.dtype.name, "float64"]))
        else:
            lo, hi = int(array.min(initial=0)), int(array.max(initial=0))
            kinds = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
            typed = np.dtype(pick(e, [t for t in kinds if np.iinfo(t).min <= lo and hi <= np.iinfo(t).max]))
        return typed, bool(array.size > 1 and (array == array.flat[0]).all() and e.integers(2))

    def _lean(self, name, op, attrs):
        """`attrs` with each one that holds its default (DEFAULTS) left out half the time."""
        defaults, out, left = DEFAULTS.get(op, {}), {}, []
        for k, v in attrs.items():
            if k in defaults and type(v) is type(defaults[k]) and v == defaults[k] and self.lean.integers(2):
                left.append(k)
            else:
                out[k] = v
        self.left_out[name] = left
        return out


# The names the importer gives a weighted layer's weights, by the layer's operation.
MADE_UP = {"Conv": ["_filter", "_bias"], "FullyConnected": ["_b", "_bias", "_mul", "_reshape"],
           "BatchNorm": ["_mean", "_var", "_eps", "_scale", "_offset"]}


def generic(fn):
    """A layer that takes data of any rank (the others take [N, H, W, C])."""
    fn.generic = True
    return fn


# ---- layers: (rng, g, x, value NHWC) -> (name, value, form) or None ----

def conv(rng, g, x, v, own=None):
    """A Conv; `own` True or False: with padding of its own or without (else drawn), its data read
    as given."""
    _, h, w, c = v.shape
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    dh, dw = (1, 1) if rng.integers(2) else (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    padding = pick(rng, ["given", "given", "zero", "absent"])
    pads = [int(rng.integers(0, kh)), int(rng.integers(0, kw)), int(rng.integers(0, kh)), int(rng.integers(0, kw))]
    if own is False and padding == "given":
        padding = "zero"
    elif own and (padding != "given" or not any(pads)):
        padding, pads[2] = "given", max(pads[2], 1)
    if padding != "given":
        pads = [0, 0, 0, 0]
    o = int(rng.integers(2, 6))
    xp = np.pad(v, [(0, 0), (pads[0], pads[2]), (pads[1], pads[3]), (0, 0)])
    if xp.shape[1] < (kh - 1) * dh + 1 or xp.shape[2] < (kw - 1) * dw + 1:
        return None
    # Half the dilated convolutions and a quarter of the others read data holding +inf and -inf (an
    # Add of a constant that holds them): the file must skip the taps the source skips, not
    # multiply the data there by a zero (0 * inf is NaN).
    infinities = own is None and g.extra is not None and v.size >= 2 and g.extra.integers(2 if (dh, dw) != (1, 1) else 4) == 0
    if infinities:
        k = np.zeros(v.shape, np.float32)
        k.reshape(-1)[g.extra.choice(k.size, 2, replace=False)] = [np.inf, -np.inf]
        kn, a = g.name("infinities"), g.name("add")
        g.ir.const(kn, k)
        g.ir.node(a, "Add", [x, kn], shape=list(v.shape))
        x, v = a, v + k
        xp = np.pad(v, [(0, 0), (pads[0], pads[2]), (pads[1], pads[3]), (0, 0)])
    wt = g.stored(rng.standard_normal((kh, kw, c, o)) * 0.5)
    bias = g.stored(rng.standard_normal(o)) if rng.integers(2) else None
    y = sum(np.tensordot(p, wt[i, j], axes=([3], [0])) for i, j, p in _windows(xp, kh, kw, sh, sw, dh, dw))
    if bias is not None:
        y = y + bias
    n = g.name("conv")
    attrs = dict(kernel_shape=[kh, kw, c, o], strides=[1, sh, sw, 1], dilations=[1, dh, dw, 1])
    if (dh, dw) == (1, 1) and g.extra is not None and g.extra.integers(2):
        del attrs["dilations"]   # (left out: ones)
    if padding != "absent":
        attrs["pads"] = [0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0]
    flag = pick(rng, ["set", "absent"])   # a stored bias means a bias whether or not the flag says so
    if flag == "set":
        attrs["use_bias"] = bias is not None
    g.ir.node(n, "Conv", [x], shape=list(y.shape), **attrs)
    g.weighted(n, "Conv")
    # A quarter of the biases are stored as a [1, C] row (the file's bias is 1-D all the same).
    row = bias is not None and g.extra is not None and g.extra.integers(4) == 0
    g.weights[n] = {"weights": wt} if bias is None else {"weights": wt, "bias": bias.reshape(1, -1) if row else bias}
    return n, y, dict(kind="conv", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw), pads=pads, padding=padding,
                      bias=bias is not None and ("[1, C]" if row else "[C]"), flag=flag, infinities=bool(infinities))


def conv_no_taps(rng, g, x, v):
    """A Conv drawn as conv draws one whose filter then loses its height, its width or both (the
    weight file's array [0, kw, c, o], [kh, 0, c, o] or [0, 0, c, o], kernel_shape saying so): a
    filter of no taps, refused naming the node."""
    made = conv(rng, g, x, v)
    if made is None:
        return None
    n, y, form = made
    held = g.weights[n]["weights"]
    lost = pick(rng, ["height", "width", "width", "both"])
    shape = [0 if (lost, k) in (("height", 0), ("width", 1)) or (lost == "both" and k < 2) else d
             for k, d in enumerate(held.shape)]
    g.weights[n] = dict(g.weights[n], weights=np.zeros(shape, held.dtype))
    node = next(m for m in g.ir.graph.node if m.name == n)
    node.attr["kernel_shape"].list.i[:] = shape
    return n, y, dict(form, kind="conv_no_taps", filter=shape,
                      refused=r"Conv node '%s': the filter %s has no taps" % (re.escape(n), _shape_text(shape)))


def pool(rng, g, x, v):
    _, h, w, c = v.shape
    kind = pick(rng, ["MAX", "AVG", "global"])
    n = g.name("pool")
    if kind == "global":
        kind, flat = pick(rng, ["MAX", "AVG"]), bool(rng.integers(2))
        y = v.max(axis=(1, 2), keepdims=not flat) if kind == "MAX" else v.mean(axis=(1, 2), keepdims=not flat)
        g.ir.node(n, "Pool", [x], shape=list(y.shape), pooling_type=kind, global_pooling=True, kernel_shape=[1, 1, 1, 1],
                  strides=[1, 1, 1, 1], pads=[0] * 8)
        return n, y, dict(kind="global_pool", type=kind, flat=flat)
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    absent = rng.integers(4) == 0
    pads = [0] * 4 if absent else [int(rng.integers(0, kh)), int(rng.integers(0, kw)), int(rng.integers(0, kh)),
                                   int(rng.integers(0, kw))]
    spatial = [(0, 0), (pads[0], pads[2]), (pads[1], pads[3]), (0, 0)]
    if v.shape[1] + pads[0] + pads[2] < kh or v.shape[2] + pads[1] + pads[3] < kw:
        return None
    if kind == "MAX":
        y = np.max([p for _, _, p in _windows(np.pad(v, spatial, constant_values=-np.inf), kh, kw, sh, sw)], axis=0)
        if not np.all(np.isfinite(y)):
            return None
    else:
        count = sum(p for _, _, p in _windows(np.pad(np.ones((1, h, w, 1)), spatial), kh, kw, sh, sw))
        if np.any(count == 0):
            return None
        y = sum(p for _, _, p in _windows(np.pad(v, spatial), kh, kw, sh, sw)) / count
    # A pool that rounds its count up (as Caffe's do) declares one window more than it has: the file
    # cannot express that window, and the converter must refuse the layer.
    shape = list(y.shape)
    ceil = rng.integers(4) == 0
    if ceil:
        shape[1:3] = [-(-(h + pads[0] + pads[2] - kh) // sh) + 1, -(-(w + pads[1] + pads[3] - kw) // sw) + 1]
    attrs = dict(pooling_type=kind, kernel_shape=[1, kh, kw, 1], strides=[1, sh, sw, 1])
    if not absent:
        attrs["pads"] = [0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0]
    g.ir.node(n, "Pool", [x], shape=shape, **attrs)
    form = dict(kind="pool", type=kind, k=(kh, kw), stride=(sh, sw), pads=pads, absent=bool(absent), ceil=bool(ceil))
    if shape != list(y.shape):
        form["refused"] = r"Pool node '%s': the layer declares the output \[.*\] where its input" % n
    return n, y, form


def batch_norm(rng, g, x, v, alone=True):
    """BatchNorm, its flags set or left out, its epsilon given or left out (the IR's 0), with small
    variances now and then (beside which the epsilon counts). A layer of its own (`alone`) of a late
    model (Graph.late) declares now and then (drawn from Graph.lean) its data NCHW, its statistics
    one per entry of axis 1: the file normalises the last axis, and the converter must refuse it."""
    c = v.shape[3]
    w = {"mean": rng.standard_normal(c), "var": rng.uniform(0.3, 2, c), "scale": rng.standard_normal(c),
         "bias": rng.standard_normal(c)}
    eps = 0.001
    if g.extra is not None and g.extra.integers(3) == 0:
        eps = None
        if g.extra.integers(2):
            w["var"] = g.extra.uniform(0.002, 0.02, c)
    edge = "drawn"
    if eps is not None:   # (of the IR's epsilon 0, a dead channel divides by zero)
        w["var"], eps, edge = statistics_at_edges(rng, w["var"], eps)
    w = {k: g.stored(a) for k, a in w.items()}
    n = g.name("bn")
    flags = pick(rng, ["set", "absent"])   # the stored scale and offset are read either way
    layout = "NCHW" if alone and g.late and g.lean.integers(16) == 0 else "NHWC"
    if layout == "NCHW":
        w = {k: g.stored(g.lean.uniform(0.3, 2, v.shape[1])) for k in w}
    g.ir.node(n, "BatchNorm", [x], shape=list(v.shape), data_format=layout,
              **(dict(scale=True, bias=True) if flags == "set" else {}), **({} if eps is None else {"epsilon": eps}))
    g.weighted(n, "BatchNorm")
    g.weights[n] = w
    form = dict(kind="batch_norm", flags=flags, epsilon=eps, statistics=edge)
    if layout == "NCHW":
        return n, v, dict(form, data_format=layout, refused=r"BatchNorm node '%s' has the data_format 'NCHW'" % n)
    return n, (v - w["mean"]) / np.sqrt(w["var"].astype(np.float64) + (eps or 0.0)) * w["scale"] + w["bias"], form


def conv_bn(rng, g, x, v):
    """A Conv then a BatchNorm of its result: the file folds the normalisation into a convolution
    of a square output that it alone reads. On square data mostly; whole, or with the
    convolution's result also added to the normalised one ("read")."""
    made = conv(rng, g, x, v)
    if made is None:
        return None
    c, y, form = made
    n, z, bn = batch_norm(rng, g, c, y, alone=False)
    broken = pick(g.extra, ["none", "none", "read"]) if g.extra is not None else "none"
    if broken == "read":
        a = g.name("add")
        g.ir.node(a, "Add", [n, c], shape=list(z.shape))
        n, z = a, z + y
    return n, z, dict(form, kind="conv_bn", epsilon=bn["epsilon"], broken=broken, square=y.shape[1] == y.shape[2])



def padded_conv(rng, g, x, v):
    """A Pad of the height and width by zeros (its value given or left out), then a Conv of its
    result. A Conv without padding of its own takes the padding over as it is read ("taken"); the
    file folds the pad into one with padding of its own too ("whole"). Drawn so (g.want) and with a
    condition broken: another value ("value"), the channels padded too ("channels": before them or
    after), or the batch ("batch": before it or after)."""
    forms = ["whole", "taken", "value", "channels", "batch"]
    broken = g.want if g.want in forms else pick(g.extra, forms)
    amounts = np.array([[0, 0], [int(rng.integers(0, 3)), int(rng.integers(1, 3))],
                        [int(rng.integers(1, 3)), int(rng.integers(0, 3))], [0, 0]], np.int32)
    if broken in ("channels", "batch"):
        amounts[3 if broken == "channels" else 0] = pick(g.extra, [[0, 1], [1, 0]])
    value = float(np.round(rng.uniform(0.5, 2), 2)) * pick(rng, [-1, 1]) if broken == "value" else \
        pick(rng, [None, 0.0])
    p, n = g.name("paddings"), g.name("pad")
    g.ir.const(p, amounts)
    pv = np.pad(v, amounts, constant_values=value or 0.0)
    g.ir.node(n, "Pad", [x, p], shape=list(pv.shape), mode="CONSTANT",
              **({} if value is None else {"constant_values": value}))
    made = conv(rng, g, n, pv, own=broken == "whole")
    if made is None:
        return None
    c, y, form = made
    fires = {"whole": ["pipeline:fold_padding_optimization"], "taken": ["mmdnn_fold:conv_padding"]}.get(broken, [])
    return c, y, dict(form, kind="padded_conv", amounts=amounts.tolist(), value=value, broken=broken, fires=fires)


@generic
def matmul_bn(rng, g, x, v):
    """MatMul of the data as a matrix [m, c] by a constant [c, n] (stored transposed at times),
    then its columns normalised by a BatchNorm between two Reshapes ([m, 1, 1, n], then [m, n] back),
    as a dense layer's batch normalisation is written: the file folds the normalisation into the
    matrix and a bias. Drawn whole (g.want "whole") and with a condition broken: the last Reshape
    to another shape ("flat", [m n]), the right-hand side the data itself ("computed": read
    transposed; "transposed": a Transpose of it read as it is), the columns normalised as one
    channel ("columns": the first Reshape to [m, 1, n, 1]), the first Reshape or the BatchNorm also
    an output ("output": through an Identity that nothing reads)."""
    forms = ("whole", "flat", "computed", "columns", "transposed", "output")
    broken = g.want if g.want in forms else pick(g.extra, list(forms))
    a, av = x, v
    if v.ndim != 2:
        av = v.reshape(-1, v.shape[-1])
        a = g.name("rows")
        g.ir.node(a, "Reshape", [x], shape=list(av.shape))
    m, c = av.shape
    if broken == "transposed":
        tb, b, bv = False, g.name("transposed"), av.T    # A A^T, its right-hand side a Transpose of A
        g.ir.node(b, "Transpose", [a, g.const(rng, np.asarray([1, 0], np.int32), "perm")], shape=list(bv.shape))
    elif broken == "computed":
        tb, b, bv = True, a, av.T          # A A^T
    else:
        tb = bool(rng.integers(2))
        bv = g.held((rng.standard_normal((c, int(rng.integers(1, 6)))) * 0.5).astype(np.float32))
        b = g.const(rng, np.ascontiguousarray(bv.T if tb else bv), "b")
    y = av @ bv
    if y.size > 4096:
        return None
    mm, r1 = g.name("matmul"), g.name("reshape")
    g.ir.node(mm, "MatMul", [a, b], shape=list(y.shape), transpose_a=False, transpose_b=tb)
    y4 = y.reshape(m, 1, -1, 1) if broken == "columns" else y.reshape(m, 1, 1, -1)
    g.ir.node(r1, "Reshape", [mm], shape=list(y4.shape))
    bn, z, bn_form = batch_norm(rng, g, r1, y4, alone=False)
    form = dict(kind="matmul_bn", transpose_b=tb, epsilon=bn_form["epsilon"], broken=broken,
                fires=["pipeline:matmul_batchnorm_folding_optimization"] if broken == "whole" else [])
    if broken == "output":
        # (the outputs are the nodes nothing reads, in the graph's order: this one comes first)
        form["output"], seen, value = pick(g.extra, [("reshape", r1, y4), ("batch_norm", bn, z)])
        g.ir.node(g.name("identity"), "Identity", [seen], shape=list(value.shape))
        g.outputs.append(value)
    target = [z.size] if broken == "flat" else list(y.shape)
    r2 = g.name("reshape")
    g.ir.node(r2, "Reshape", [bn], shape=target)
    return r2, z.reshape(target), form


@generic
def concat_many(rng, g, x, v):
    """A Concat of 17 to 20 tensors (the data, a Relu of it, constants), more than the file's
    concatenation layer joins: the file joins them in parts of 16."""
    count = int(rng.integers(17, 21))
    axis = int(rng.integers(v.ndim))
    if v.size * count > 4096:
        return None
    relu = g.name("relu")
    g.ir.node(relu, "Relu", [x], shape=list(v.shape))
    parts, values = [], []
    for _ in range(count):
        kind = pick(rng, ["data", "relu", "const"])
        if kind == "const":
            k = g.held(rng.standard_normal(v.shape).astype(np.float32))
            parts.append(g.const(rng, k))
            values.append(k)
        else:
            parts.append(x if kind == "data" else relu)
            values.append(v if kind == "data" else np.maximum(v, 0))
    if relu not in parts:
        g.outputs.append(np.maximum(v, 0))   # (the Relu nothing reads is an output)
    y = np.concatenate(values, axis)
    n = g.name("concat")
    g.ir.node(n, "Concat", parts, shape=list(y.shape), axis=axis)
    return n, y, dict(kind="concat_many", count=count, axis=axis)


def concat_upsample(rng, g, x, v):
    """A nearest upsampling by 2 as Keras writes it in NHWC: Concat of the data twice on the
    channels, of that twice on the width, Reshape to twice the height and width. The file makes
    one resize of it. Drawn whole (g.want "whole") and with a condition broken: the width joined
    first ("axes"), the second Concat of the first and a Relu of it ("other")."""
    broken = g.want if g.want in ("whole", "axes", "other") else pick(g.extra, ["whole", "axes", "other"])
    n, h, w, c = v.shape
    if v.size * 4 > 4096:
        return None
    first, second = (2, 3) if broken == "axes" else (3, 2)
    c1, c2 = g.name("concat"), g.name("concat")
    v1 = np.concatenate([v, v], first)
    g.ir.node(c1, "Concat", [x, x], shape=list(v1.shape), axis=first)
    twin, tv = c1, v1
    if broken == "other":
        twin, tv = g.name("relu"), np.maximum(v1, 0)
        g.ir.node(twin, "Relu", [c1], shape=list(v1.shape))
    v2 = np.concatenate([v1, tv], second)
    g.ir.node(c2, "Concat", [c1, twin], shape=list(v2.shape), axis=second)
    r = g.name("reshape")
    y = v2.reshape(n, 2 * h, 2 * w, c)
    g.ir.node(r, "Reshape", [c2], shape=list(y.shape))
    return r, y, dict(kind="concat_upsample", broken=broken,
                      fires=["pipeline:concat_to_resize_optimization_form1"] if broken == "whole" else [])


def doubling_twins(own, g, x, v):
    """The upsampling chain of concat_upsample whose first Concat joins the data and another tensor
    of its shape on the channels (a Relu or a Neg of it, or a constant; the data first or second),
    or the data twice (whole): only the data twice is one resize of it. The data stays an output
    half the time (kept). Its nodes are named apart (g.name draws from g.extra). (name, value, form)"""
    n, h, w, c = v.shape
    twin = pick(own, ["Relu", "Neg", "const", "whole"])
    order = pick(own, ["data first", "data second"])
    name = lambda what: "doubling_%s" % what   # noqa: E731
    if twin == "whole":
        other, tv = x, v
    elif twin == "const":
        tv = g.held(own.standard_normal(v.shape).astype(np.float32))
        other = name("const")
        g.ir.const(other, tv.astype(np.float16) if g.half_consts else tv)
        tv = tv.astype(np.float64)
    else:
        other, tv = name(twin.lower()), np.maximum(v, 0) if twin == "Relu" else -v
        g.ir.node(other, twin, [x], shape=list(v.shape))
    kept = bool(own.integers(2))
    if kept:   # the data an output too, as it was before the chain (the outputs come in the graph's order)
        g.ir.node(name("kept"), "Identity", [x], shape=list(v.shape))
        g.outputs.append(v)
    parts, values = ([x, other], [v, tv]) if order == "data first" else ([other, x], [tv, v])
    v1 = np.concatenate(values, 3)
    g.ir.node(name("channels"), "Concat", parts, shape=list(v1.shape), axis=3)
    v2 = np.concatenate([v1, v1], 2)
    g.ir.node(name("width"), "Concat", [name("channels")] * 2, shape=list(v2.shape), axis=2)
    y = v2.reshape(n, 2 * h, 2 * w, c)
    g.ir.node(name("reshape"), "Reshape", [name("width")], shape=list(y.shape))
    return name("reshape"), y, dict(kind="doubling_twins", twin=twin, order=order, kept=kept)


@generic
def activation(rng, g, x, v):
    op = g.choose(rng, ["Relu", "Sigmoid", "Tanh", "Leaky_relu", "Abs", "Exp", "Elu", "Neg", "Square", "positive",
                        "positive", "Sin", "Cos"])
    if g.want in ("Sqrt", "Rsqrt", "Log"):
        op = "positive"
    kw, form, m = {}, {}, g.m
    if op == "positive":
        # Sqrt, Rsqrt and Log of |x| + 0.5.
        op = g.choose(rng, ["Sqrt", "Rsqrt", "Log"])
        a, k = g.name("abs"), g.const(rng, np.asarray([0.5], np.float32))
        g.ir.node(a, "Abs", [x], shape=list(v.shape))
        x, v = g.name("shift"), np.abs(v) + 0.5
        m = m + np.abs(v)
        g.ir.node(x, "Add", [a, k], shape=list(v.shape))
        form["positive"] = True
    n = g.name("act")
    if op == "Leaky_relu":
        kw["alpha"] = float(np.round(rng.uniform(0.05, 0.5), 3))
        y = np.where(v >= 0, v, kw["alpha"] * v)
        if g.extra is not None and g.extra.integers(4) == 0:
            # (the slope has no default: the layer cannot be written without it)
            del kw["alpha"]
            form["refused"] = r"('%s'[^\n]*\balpha\b|\balpha\b[^\n]*'%s')" % (n, n)
    elif op == "Elu" and rng.integers(2):
        kw["alpha"] = float(np.round(rng.uniform(0.1, 2.0), 2))
        y = np.where(v > 0, v, kw["alpha"] * np.expm1(np.minimum(v, 0)))
    else:
        y = {"Relu": lambda a: np.maximum(a, 0), "Sigmoid": lambda a: 1 / (1 + np.exp(-a)), "Tanh": np.tanh,
             "Abs": np.abs, "Exp": np.exp, "Elu": lambda a: np.where(a > 0, a, np.exp(a) - 1), "Neg": np.negative,
             "Square": np.square, "Sqrt": np.sqrt, "Rsqrt": lambda a: 1 / np.sqrt(a), "Log": np.log,
             "Sin": np.sin, "Cos": np.cos}[op](v)
    if m is not None:
        # (the change of the operation over its data's rounding interval; Elu's alpha * (exp(x) - 1)
        # rounds exp(x) and 1 below 0)
        alpha = kw.get("alpha", 1.0)
        curve = {"Leaky_relu": lambda a: np.where(a >= 0, a, alpha * a),
                 "Elu": lambda a: np.where(a > 0, a, alpha * np.expm1(np.minimum(a, 0))),
                 "Sin": np.sin, "Cos": np.cos}.get(op) or ROUNDED[{"Square": "sqr"}.get(op, op.lower())]
        with np.errstate(all="ignore"):
            g.bound = _change(curve, [(v, m)]) + np.abs(y) + (np.where(v > 0, 0, 2 * alpha) if op == "Elu" else 0)
    g.ir.node(n, op, [x], shape=list(v.shape), **kw)
    form = dict(kind="activation", op=op, **form, **kw)
    if op in ("Sin", "Cos"):
        form["refused"] = r"%s '%s' cannot be converted: the model file has no layer type for %s" % (op, n, op.lower())
    return n, y, form


@generic
def softmax(rng, g, x, v):
    r = v.ndim
    op = g.choose(rng, ["Softmax", "Softmax", "Log_softmax"])
    dim = pick(rng, [None, -1, r - 1, int(rng.integers(r)), int(rng.integers(-r, 0))])
    n = g.name("softmax")
    kw = {} if dim is None else {"dim": dim}
    axis = -1 if dim is None else dim
    e = np.exp(v - v.max(axis=axis, keepdims=True))
    y = e / e.sum(axis=axis, keepdims=True)
    if op == "Log_softmax":
        y = (v - v.max(axis=axis, keepdims=True)) - np.log(e.sum(axis=axis, keepdims=True))
    g.ir.node(n, op, [x], shape=list(v.shape), **kw)
    return n, y, dict(kind="softmax", op=op, dim=dim)


def _const_shape(rng, shape):
    """A constant's shape that broadcasts against `shape` without growing it: a suffix of it (rank 1
    up to its rank) with some extents set to 1."""
    rank = int(rng.integers(1, len(shape) + 1))
    out = [d if rng.integers(3) else 1 for d in shape[len(shape) - rank:]]
    return tuple(out)


@generic
def binary(rng, g, x, v):
    op = g.choose(rng, ["Add", "AddV2", "BiasAdd", "Sub", "Mul", "Div", "RealDiv", "Pow"])
    square = g.want == "square"
    if square:
        op = "Pow"
    if op == "BiasAdd":
        cshape = (v.shape[-1],)
    else:
        cshape = _const_shape(rng, v.shape)
    first = bool(rng.integers(2)) and op in ("Add", "AddV2", "Sub", "Mul")
    if op in ("Div", "RealDiv"):
        k = (rng.uniform(0.5, 2, cshape) * rng.choice([-1, 1], cshape)).astype(np.float32)
    elif op == "Pow":
        first = bool(rng.integers(2))
        # x ** k of a whole k, or k ** x of a positive k.
        k = (rng.integers(1, 4, cshape) if not first else rng.uniform(0.5, 2, cshape)).astype(np.float32)
        if square:
            # the square, by an exponent of one element: the file computes it as a product
            first, cshape, k = False, (1,), np.full((1,), 2.0, np.float32)
    else:
        k = rng.standard_normal(cshape).astype(np.float32)
    k = g.held(k)
    cn = g.const(rng, k)
    fn = {"Add": np.add, "AddV2": np.add, "BiasAdd": np.add, "Sub": np.subtract, "Mul": np.multiply,
          "Div": np.divide, "RealDiv": np.divide, "Pow": np.power}[op]

    rounded = {"Add": "add", "AddV2": "add", "BiasAdd": "add", "Sub": "sub", "Mul": "mul", "Div": "div",
               "RealDiv": "div", "Pow": "pow"}[op]

    def apply(x, v, m):
        n = g.name(op.lower())
        y = fn(k, v) if first else fn(v, k)
        g.ir.node(n, op, [cn, x] if first else [x, cn], shape=list(y.shape))
        operands = [(k, _magnitude(k)), (v, m)]
        with np.errstate(all="ignore"):
            return n, y, _binary_bound(rounded, *(operands if first else operands[::-1]), y)
    n, y, m = apply(x, v, g.m)
    # A constant that two operations read (k - (k - x) gives x back through a value of k's
    # magnitude: the rounding bound carries it).
    shared = op not in ("Pow",) and rng.integers(3) == 0
    if shared:
        n, y, m = apply(n, y, m)
    g.bound = m
    return n, y, dict(kind="binary", op=op, const=list(cshape), const_first=first, shared=bool(shared))


@generic
def merge(rng, g, x, v):
    """Add or Mul of two to four operands (Keras merge layers), or AddN: the input, a computed
    branch of it and (Add, Mul) constants that broadcast against it, in any order."""
    op = g.choose(rng, ["Add", "Mul", "AddN"])
    names, values, kinds = [x], [v], ["input"]
    for _ in range(int(rng.integers(1, 4))):
        kind = pick(rng, ["input", "branch"] + (["const"] if op != "AddN" else []))
        if kind == "input":
            names.append(x)
            values.append(v)
        elif kind == "branch":
            r = g.name("relu")
            g.ir.node(r, "Relu", [x], shape=list(v.shape))
            names.append(r)
            values.append(np.maximum(v, 0))
        else:
            cshape = _const_shape(rng, v.shape)
            k = g.held(rng.standard_normal(cshape).astype(np.float32))
            names.append(g.const(rng, k))
            values.append(k)
            kind = list(cshape)
        kinds.append(kind)
    order = [int(i) for i in rng.permutation(len(names))]
    bounds = [g.m if kind in ("input", "branch") else _magnitude(value) for kind, value in zip(kinds, values)]
    y, m = values[order[0]], bounds[order[0]]
    for i in order[1:]:
        with np.errstate(all="ignore"):
            z = y * values[i] if op == "Mul" else y + values[i]
            y, m = z, _binary_bound("mul" if op == "Mul" else "add", (y, m), (values[i], bounds[i]), z)
    g.bound = m
    n = g.name(op.lower())
    g.ir.node(n, op, [names[i] for i in order], shape=list(y.shape))
    return n, y, dict(kind="merge", op=op, operands=[kinds[i] for i in order])


@generic
def concat(rng, g, x, v):
    r = v.ndim
    axis = int(rng.integers(-r, r))
    other = pick(rng, ["relu", "input", "const"])
    if other == "relu":
        o, ov = g.name("relu"), np.maximum(v, 0)
        g.ir.node(o, "Relu", [x], shape=list(v.shape))
    elif other == "input":
        o, ov = x, v
    else:
        shape = list(v.shape)
        shape[axis] = int(rng.integers(1, 4))
        ov = g.held(rng.standard_normal(shape).astype(np.float32))
        o = g.const(rng, ov)
    first = bool(rng.integers(2))
    y = np.concatenate([ov, v] if first else [v, ov], axis)
    # Without an axis the declared shape tells it (none when the two join alike along several).
    given = bool(rng.integers(3)) or list(ov.shape) == list(v.shape) == [1] * r
    if r > 2 and other != "input" and g.joins is not None and g.late and g.joins.integers(4) == 0:
        # (drawn apart, past the first turns) the other operand flattened to rows: the two have
        # different ranks and join along no axis, refused naming the node
        rows, n = g.name("rows"), g.name("concat")
        g.ir.node(rows, "Reshape", [o], shape=[ov.shape[0], int(np.prod(ov.shape[1:]))])
        g.ir.node(n, "Concat", [rows, x] if first else [x, rows], shape=list(y.shape), axis=axis)
        return n, y, dict(kind="concat", axis=axis, given=True, other=other, ranks=True,
                          refused=r"Shape propagation failed at node %s\nthe inputs \[.*\] do not join along axis "
                                  r"%d \(they must have one rank and equal extents off the axis\)" % (n, axis))
    n = g.name("concat")
    g.ir.node(n, "Concat", [o, x] if first else [x, o], shape=list(y.shape), **({"axis": axis} if given else {}))
    return n, y, dict(kind="concat", axis=axis, given=given, other=other)


@generic
def transpose(rng, g, x, v):
    perm = [int(a) for a in rng.permutation(v.ndim)]
    if rng.integers(4) == 0:
        perm = [a - v.ndim for a in perm]  # negative entries count from the end
    p = g.const(rng, np.asarray(perm, np.int32), "perm")
    n = g.name("transpose")
    y = v.transpose(perm)
    g.ir.node(n, "Transpose", [x, p], shape=list(y.shape))
    return n, y, dict(kind="transpose", perm=perm)


def pad(rng, g, x, v):
    amounts = np.array([[0, 0], [int(rng.integers(0, 3)), int(rng.integers(0, 3))],
                        [int(rng.integers(0, 3)), int(rng.integers(0, 3))], [0, int(rng.integers(0, 2))]], np.int32)
    value = pick(rng, [None, 0.0, float(np.round(rng.uniform(-2, 2), 2))])
    p = g.name("paddings")
    g.ir.const(p, amounts)
    n = g.name("pad")
    y = np.pad(v, amounts, constant_values=value or 0.0)
    g.ir.node(n, "Pad", [x, p], shape=list(y.shape), mode="CONSTANT",
              **({} if value is None else {"constant_values": value}))
    return n, y, dict(kind="pad", amounts=amounts.tolist(), value=value)


@generic
def strided_slice(rng, g, x, v):
    """x[spec, ...] with one to four specs: ranges whose begin or end may be masked, single
    indices (the shrink mask) and an ellipsis, which the converter does not read: a slice with
    one must be refused."""
    count = int(rng.integers(1, v.ndim + 1))
    ellipsis = int(rng.integers(count)) if count > 1 and rng.integers(3) == 0 else -1
    begin, end, masks, index = [], [], {"begin_mask": 0, "end_mask": 0, "shrink_axis_mask": 0}, []
    for i in range(count):
        if i == ellipsis:
            begin.append(0)
            end.append(0)
            index.append(Ellipsis)
            masks["ellipsis_mask"] = 1 << i
            continue
        d = v.shape[i if ellipsis < 0 or i < ellipsis else v.ndim - (count - i)]
        if rng.integers(4) == 0:
            b = int(rng.integers(-d, d))
            begin.append(b)
            end.append(b + 1)
            masks["shrink_axis_mask"] |= 1 << i
            index.append(b)
            continue
        b, e = int(rng.integers(-d, d + 1)), int(rng.integers(-d, d + 1))
        begin.append(b)
        end.append(e)
        if rng.integers(4) == 0:
            masks["begin_mask"] |= 1 << i
            b = None
        if rng.integers(4) == 0:
            masks["end_mask"] |= 1 << i
            e = None
        index.append(slice(b, e))
    y = v[tuple(index)]
    if y.size == 0:
        return None
    names = []
    for what, values in (("begin", begin), ("end", end), ("strides", [1] * count)):
        names.append(g.name(what))
        g.ir.const(names[-1], np.asarray(values, np.int32))
    n = g.name("slice")
    g.ir.node(n, "StridedSlice", [x] + names, shape=list(y.shape), **masks)
    form = dict(kind="strided_slice", begin=begin, end=end, **masks)
    if ellipsis >= 0:
        form["refused"] = r"StridedSlice node '%s' uses the ellipsis or new-axis mask, which are not converted" % n
    return n, y, form


@generic
def reduce(rng, g, x, v):
    r = v.ndim
    op = g.choose(rng, ["Mean", "Sum", "Max", "Min", "Prod"])
    if r == 4 and rng.integers(3) == 0:
        axes = [1, 2]   # a mean or maximum over the spatial axes is a pooling
    else:
        axes = [int(a) for a in rng.choice(r, size=int(rng.integers(1, r + 1)), replace=False)]
    axes = [a - r if rng.integers(3) == 0 else a for a in axes]
    keep = bool(rng.integers(2))
    key = pick(rng, ["keep_dims", "keepdims"])
    if r in (3, 5) and g.late and g.want is None and g.pools is not None and g.pools.integers(2) == 0:
        # (from a generator of its own) a mean or maximum over axes 1 and 2, in any order and spelling,
        # of data of three or five dimensions: an image's spatial pair over data that is no image,
        # which stays a reduction (a pooling of it would pool other axes)
        op = pick(g.pools, ["Mean", "Max"])
        axes = [int(k) - r if g.pools.integers(3) == 0 else int(k) for k in g.pools.permutation([1, 2])]
    a = g.const(rng, np.asarray(axes, np.int32), "axes")
    n = g.name(op.lower())
    fn = {"Mean": np.mean, "Sum": np.sum, "Max": np.max, "Min": np.min, "Prod": np.prod}[op]
    y = fn(v, axis=tuple(axes), keepdims=keep)
    if y.ndim == 0 or (op == "Prod" and v.size // max(y.size, 1) > 8):
        return None   # (a product of many values is near 0 or far from it: float32 holds it coarsely)
    g.ir.node(n, op, [x, a], shape=list(y.shape), **{key: keep})
    return n, y, dict(kind="reduce", op=op, axes=axes, keep_dims=keep, key=key)


@generic
def slice_(rng, g, x, v):
    count = int(rng.integers(1, v.ndim + 1))
    begin, size = [], []
    for d in v.shape[:count]:
        b = int(rng.integers(0, d))
        begin.append(b)
        size.append(-1 if rng.integers(4) == 0 else int(rng.integers(1, d - b + 1)))
    b, sz = g.const(rng, np.asarray(begin, np.int32), "begin"), g.const(rng, np.asarray(size, np.int32), "size")
    y = v[tuple(slice(bb, None if s == -1 else bb + s) for bb, s in zip(begin, size))]
    n = g.name("slice")
    g.ir.node(n, "Slice", [x, b, sz], shape=list(y.shape))
    return n, y, dict(kind="slice", begin=begin, size=size)


@generic
def split(rng, g, x, v):
    """Split into equal parts, joined again in another order by a Concat along the same axis."""
    axis = int(rng.integers(-v.ndim, v.ndim))
    d = v.shape[axis]
    parts = pick(rng, [p for p in range(1, d + 1) if d % p == 0])
    a = g.const(rng, np.asarray([axis], np.int32), "axis")
    n = g.name("split")
    pieces = np.split(v, parts, axis)
    g.ir.node(n, "Split", [a, x], shapes=[list(p.shape) for p in pieces], num_split=parts)
    order = [int(i) for i in rng.permutation(parts)]
    refs = [n if i == 0 and rng.integers(2) else "%s:%d" % (n, i) for i in order]
    y = np.concatenate([pieces[i] for i in order], axis)
    c = g.name("concat")
    g.ir.node(c, "Concat", refs, shape=list(y.shape), axis=axis)
    return c, y, dict(kind="split", axis=axis, parts=parts, order=order)


@generic
def unpack_pack(rng, g, x, v):
    """Unpack along one axis, then Pack the pieces (in another order) along one axis; now and then
    (drawn apart) of a vector (the data's, or the data of up to 32 values reshaped into one), into
    scalars, which stack into a vector again."""
    r = v.ndim
    if r > 1 and v.size <= 32 and apart(rng, 50).integers(4) == 0:
        flat = g.name("reshape")
        g.ir.node(flat, "Reshape", [x], shape=[v.size])
        x, v, r = flat, v.reshape(-1), 1
    elif r < 2 and not (r == 1 and v.size <= 8 and apart(rng, 49).integers(2)):
        return None
    axis = int(rng.integers(-r, r))
    count = v.shape[axis]
    n = g.name("unpack")
    pieces = [np.take(v, i, axis=axis) for i in range(count)]
    g.ir.node(n, "Unpack", [x], shapes=[list(p.shape) for p in pieces], num=count, axis=axis)
    order = [int(i) for i in rng.permutation(count)]
    refs = [n if i == 0 and rng.integers(2) else "%s:%d" % (n, i) for i in order]
    to = int(rng.integers(-r, r))
    y = np.stack([pieces[i] for i in order], to)
    p = g.name("pack")
    g.ir.node(p, "Pack", refs, shape=list(y.shape), axis=to, **({"N": count} if rng.integers(2) else {}))
    return p, y, dict(kind="unpack_pack", axis=axis, to=to, order=order, **({"vector": True} if r == 1 else {}))


@generic
def pack(rng, g, x, v):
    """Pack of the data with itself or a computed branch along a new axis."""
    r = v.ndim
    axis = int(rng.integers(-r - 1, r + 1))
    count = int(rng.integers(2, 4))
    names, values = [], []
    for _ in range(count):
        if rng.integers(2):
            names.append(x)
            values.append(v)
        else:
            o = g.name("relu")
            g.ir.node(o, "Relu", [x], shape=list(v.shape))
            names.append(o)
            values.append(np.maximum(v, 0))
    y = np.stack(values, axis)
    n = g.name("pack")
    g.ir.node(n, "Pack", names, shape=list(y.shape), axis=axis, N=count)
    return n, y, dict(kind="pack", axis=axis, count=count)


@generic
def expand_squeeze(rng, g, x, v):
    """ExpandDims, and mostly a Squeeze of a unit axis after it (by squeeze_dims, by axes, by both
    holding one list, or of every unit axis)."""
    r = v.ndim
    axis = int(rng.integers(-r - 1, r + 1))
    a = g.const(rng, np.asarray([axis], np.int32), "axis")
    n = g.name("expand")
    y = np.expand_dims(v, axis)
    g.ir.node(n, "ExpandDims", [x, a], shape=list(y.shape))
    form = dict(kind="expand_squeeze", axis=axis)
    if rng.integers(4):
        units = [k for k, d in enumerate(y.shape) if d == 1]
        how = pick(rng, ["squeeze_dims", "axes", "every", "both"])
        if how == "every":
            z, kw = np.squeeze(y), {}
        else:
            chosen = [int(k) for k in rng.choice(units, size=int(rng.integers(1, len(units) + 1)), replace=False)]
            chosen = [k - y.ndim if rng.integers(3) == 0 else k for k in chosen]
            # (both: the one list under either name, as writers that set both spell it)
            z, kw = np.squeeze(y, tuple(chosen)), {"squeeze_dims": chosen, "axes": chosen} if how == "both" else \
                {how: chosen}
        if z.ndim == 0:
            return None
        s = g.name("squeeze")
        g.ir.node(s, "Squeeze", [n], shape=list(z.shape), **kw)
        n, y = s, z
        form["squeeze"] = {how: kw.get(how, kw.get("axes"))}
    return n, y, form


@generic
def passthrough(rng, g, x, v):
    """Identity, IdentityN, Dropout, Flatten, NoOp beside an Identity; drawn apart (Graph.extra):
    an IdentityN of the data and a Tanh of it, one of its results read by a Sigmoid ("results":
    result k is operand k), an Identity listed after the Sigmoid that reads it ("late": a valid
    order, imported on demand)."""
    op = g.choose(rng, ["Identity", "IdentityN", "Dropout", "Flatten", "NoOp"])
    n = g.name(op.lower())
    y = v
    if op == "Flatten":
        y = v.reshape(v.shape[0], -1)
    if op == "NoOp":   # beside an identity
        g.ir.node(n, "NoOp")
        n = g.name("identity")
        op = "Identity"
    form = dict(kind="passthrough", op=op, noop=n.startswith("identity"))
    how = pick(g.extra, ["plain", "plain", "several"]) if op in ("Identity", "IdentityN") else "plain"
    if how == "several" and op == "IdentityN":
        t = g.name("tanh")
        g.ir.node(t, "Tanh", [x], shape=list(v.shape))
        g.ir.node(n, op, [x, t], shapes=[list(v.shape)] * 2)
        k = int(g.extra.integers(2))
        s = g.name("sigmoid")
        g.ir.node(s, "Sigmoid", ["%s:%d" % (n, k)], shape=list(v.shape))
        form.update(results=2, read=k)
        return s, 1 / (1 + np.exp(-(np.tanh(v) if k else v))), form
    g.ir.node(n, op, [x], shape=list(y.shape))
    if how == "several":
        # the Identity listed after the operation that reads it
        s = g.name("sigmoid")
        g.ir.node(s, "Sigmoid", [n], shape=list(y.shape))
        nodes = list(g.ir.graph.node)
        del g.ir.graph.node[:]
        g.ir.graph.node.extend(nodes[:-2] + nodes[-1:] + nodes[-2:-1])
        form.update(late=True)
        return s, 1 / (1 + np.exp(-y)), form
    return n, y, form


@generic
def fill(rng, g, x, v, chained=False):
    """A Fill of the data's shape (dims a constant or the data's Shape), added to or multiplying
    the data; past the schedule's first two turns, in a third of them (or with `chained`) its dims
    read through a chain of nodes (_dims_chain, from Graph.chains); in a quarter of those neither
    cut nor chained (from Graph.subs) the dims a Sub computes: of a constant of the data's shape plus
    an offset (any value, a scalar or a vector) and the offset, or of the data's Shape and zeros. In
    a sixth of them (drawn apart) an Identity that nothing reads shows the value: an output."""
    dims_from = pick(rng, ["shape", "const"])
    cutting = g.cuts is not None and g.cuts.integers(3) == 0
    chaining = chained or (g.late and g.chains is not None and g.chains.integers(3) == 0)
    sub = g.subs is not None and g.subs.integers(4) == 0 and not cutting and not chaining
    offset = (g.subs.integers(0 if dims_from == "shape" else -1, 1 if dims_from == "shape" else 4,
                              pick(g.subs, [(), (1,), (v.ndim,)])) if sub else 0)
    packs, packing = apart(rng), []
    packed = not (sub or cutting) and v.ndim > 1 and packs.integers(3) == 0
    if packed:
        # (drawn apart) the dims packed from scalars, constants and extents of the data's Shape
        # both (a scalar and a one-element vector stack alike)
        dims_from = "packed"
        d, parts, _, packing = _packed_dims(packs, g, x, v, mixed=True)
    elif dims_from == "shape":
        d = g.name("shape")
        g.ir.node(d, "Shape", [x], shape=[v.ndim])
    else:
        d = g.const(rng, np.asarray(np.asarray(v.shape) + offset, np.int32), "dims")
    if sub:
        minuend, d = d, g.name("sub")
        g.ir.node(d, "Sub", [minuend, g.const(g.subs, np.asarray(offset, np.int32), "offset")], shape=[v.ndim])
    value = float(g.held(np.float32(np.round(rng.uniform(-2, 2), 2))))
    filler = np.asarray(value if rng.integers(2) else [value], np.float32)
    k = g.const(rng, filler, "value")
    value_out = apart(rng, 40).integers(6) == 0
    if value_out:
        # (drawn apart) the value also read by an Identity that nothing reads: an output of the
        # graph (the outputs come in the graph's order), which the Fill's removal leaves
        g.ir.node(g.name("shown"), "Identity", [k], shape=list(filler.shape))
        g.outputs.append(filler)
    cut = None
    if cutting:
        d, cut = _dims_cut(g.cuts, g, d, v.ndim)
    steps, removed = [], packing
    if chaining:
        source = d[:-len(READ)] if d.endswith(READ) else d
        d, steps, names = _dims_chain(g.chains, g, d, v.ndim)
        # (the Fill's removal takes the chain and its source whole)
        removed = (packing or [source]) + names
    f = g.name("fill")
    g.ir.node(f, "Fill", [d, k], shape=list(v.shape))
    op = pick(rng, ["Add", "Mul"])
    n = g.name(op.lower())
    g.ir.node(n, op, [x, f], shape=list(v.shape))
    return n, v + value if op == "Add" else v * value, dict(kind="fill", dims=dims_from, op=op,
                                                            **({"chain": steps} if steps else {}),
                                                            **({"sub": np.asarray(offset).tolist()} if sub else {}),
                                                            **({"cut": cut} if cut else {}),
                                                            **({"parts": parts} if packed else {}),
                                                            **({"value_out": True} if value_out else {}),
                                                            **({"removed": removed} if removed else {}))


# Extents an input may declare past int32 (and their negatives, which the importer reads as
# the extent), and the largest that fits.
WIDE = [2 ** 31, 2 ** 31 + 1, 2 ** 32 - 1, 2 ** 32, 2 ** 40 + 3, 2 ** 53 + 1, 2 ** 62, 2 ** 63 - 1]
FITS = 2 ** 31 - 1


def fill_wide(rng, g, x, v):
    """A Fill of the data's shape whose dims a StridedSlice (bounds from the front or the back) or
    a Slice cuts out of the Shape of a second input: that input's shape is the data's with one to
    four extents before it or after it, one of which past int32 (WIDE, declared as itself or
    negated; refused naming the Shape node and the extent) or int32's largest (FITS, as itself or
    negated, beside an extent of 0: the input of no elements is refused naming it, past the Shape,
    as an input that held 2^31 - 1 elements or more could not be fed). (name, value, form)"""
    rank, fits = v.ndim, bool(rng.integers(3) == 0)
    big = (-1 if rng.integers(2) else 1) * (FITS if fits else int(pick(rng, WIDE)))
    pre, post = int(rng.integers(3)), int(rng.integers(3))
    if pre + post < 1 + fits:
        post += 1 + fits - pre - post
    junk = [int(d) for d in rng.integers(1, 4, pre + post)]
    at = rng.permutation(pre + post)
    junk[at[0]] = big
    if fits:
        junk[at[1]] = 0
    declared = junk[:pre] + list(v.shape) + junk[pre:]
    w = g.name("wide")
    g.ir.node(w, "DataInput", shape=declared)
    d = g.name("shape")
    g.ir.node(d, "Shape", [w], shape=[len(declared)])
    n = g.name("cut")
    length = len(declared)
    how = str(pick(rng, ["front", "back", "slice"]))
    if how == "slice":
        b, sz = g.const(rng, np.asarray([pre], np.int32), "begin"), g.const(rng, np.asarray([rank], np.int32), "size")
        g.ir.node(n, "Slice", [d, b, sz], shape=[rank])
    else:
        # (from the back, a cut that runs to the end leaves its end to the mask)
        bounds = (pre, pre + rank) if how == "front" else (pre - length, pre + rank - length)
        names = []
        for what, value in zip(("begin", "end", "strides"), bounds + (1,)):
            names.append(g.name(what))
            g.ir.const(names[-1], np.asarray([value], np.int32))
        g.ir.node(n, "StridedSlice", [d] + names, shape=[rank], end_mask=int(bounds[1] == 0))
    value = float(g.held(np.float32(np.round(rng.uniform(-2, 2), 2))))
    k = g.const(rng, np.asarray(value if rng.integers(2) else [value], np.float32), "value")
    f = g.name("fill")
    g.ir.node(f, "Fill", [n, k], shape=list(v.shape))
    op = pick(rng, ["Add", "Mul"])
    y = g.name(op.lower())
    g.ir.node(y, op, [x, f], shape=list(v.shape))
    form = dict(kind="fill_wide", declared=declared, cut=how)
    if not fits:
        return y, v, dict(form, refused=r"extent %d of the input of Shape node '%s' does not fit int32" % (
            abs(big), re.escape(d)))
    # (the Shape takes the extent; the input, of no elements, is refused where the file is planned)
    return y, v, dict(form, refused=empty_refusal(re.escape(w), _shape_text([abs(e) for e in declared])))


def _dims_cut(rng, g, d, rank):
    """Fill's dims `d` (a vector of `rank` entries) joined between entries that are no extent of
    the data (none to two on each side) and cut out again by a StridedSlice, each bound from the
    front or from the back (negative) or left to its mask, or by a Slice (a size of -1 when it
    runs to the end). (the cut vector, what was drawn)"""
    pre, post = int(rng.integers(3)), int(rng.integers(3))
    parts = ([g.const(rng, rng.integers(1, 6, pre).astype(np.int32), "junk")] if pre else []) + [d] + \
        ([g.const(rng, rng.integers(1, 6, post).astype(np.int32), "junk")] if post else [])
    length = pre + rank + post
    if len(parts) > 1:
        joined = g.name("concat")
        g.ir.node(joined, "Concat", parts, shape=[length], axis=int(pick(rng, [0, -1])))
    else:
        joined = d
    cut = dict(pre=pre, post=post)
    n = g.name("cut")
    if rng.integers(4) == 0:
        size = -1 if post == 0 and rng.integers(2) else rank
        b, sz = g.const(rng, np.asarray([pre], np.int32), "begin"), g.const(rng, np.asarray([size], np.int32), "size")
        g.ir.node(n, "Slice", [joined, b, sz], shape=[rank])
        return n, dict(cut, op="slice", size=size)
    begins = [pre, pre - length] + ([None] if pre == 0 else [])
    ends = [pre + rank] + ([pre + rank - length] if post else [None, pre + rank + int(rng.integers(1, 4))])
    begin, end = pick(rng, begins), pick(rng, ends)
    masks = {"begin_mask": int(begin is None), "end_mask": int(end is None)}
    names = []
    for what, value in (("begin", begin or 0), ("end", 0 if end is None else end), ("strides", 1)):
        names.append(g.name(what))
        g.ir.const(names[-1], np.asarray([value], np.int32))
    g.ir.node(n, "StridedSlice", [joined] + names, shape=[rank], **masks)
    return n, dict(cut, op="strided_slice", begin=begin, end=end)


def _dims_chain(rng, g, d, rank):
    """Fill's dims `d` (a vector of `rank` entries) read through one to three nodes, each a Reshape
    (to [rank], [1, rank] or [rank, 1]) or an Identity of the one before, the last a vector again,
    so that each node the Fill's removal takes reads another it takes. (the reference to the last
    node, what each one is, their names)"""
    steps = [str(pick(rng, ["reshape", "reshape", "identity"])) for _ in range(int(rng.integers(1, 4)))]
    shape, names = [rank], []
    for k, step in enumerate(steps):
        n = g.name(step)
        names.append(n)
        if step == "reshape":
            shape = [rank] if k == len(steps) - 1 else pick(rng, [[rank], [1, rank], [rank, 1]])
            g.ir.node(n, "Reshape", [d], shape=shape)
        else:
            g.ir.node(n, "Identity", [d], shape=shape)
        # (an Identity, an alias of what it reads, named as its result 0 half the time, drawn apart)
        d = n + ":0" if step == "identity" and g.spellings.integers(2) else n
    if shape != [rank]:   # (an Identity of a matrix last)
        n = g.name("reshape")
        g.ir.node(n, "Reshape", [d], shape=[rank])
        d, steps, names = n, steps + ["reshape"], names + [n]
    return d, steps, names


@generic
def matmul(rng, g, x, v):
    """MatMul of the data as a matrix [m, c] by a constant or by itself, either side transposed."""
    a, av = x, v
    if v.ndim != 2:
        av = v.reshape(-1, v.shape[-1])
        a = g.name("rows")
        g.ir.node(a, "Reshape", [x], shape=list(av.shape))
    ta, tb = bool(rng.integers(2)), bool(rng.integers(2))
    lhs = av.T if ta else av
    if rng.integers(2):
        o = int(rng.integers(1, 6))
        bv = g.held((rng.standard_normal((lhs.shape[1], o)) * 0.5).astype(np.float32))
        stored = bv.T if tb else bv
        b, other = g.const(rng, np.ascontiguousarray(stored), "b"), "const"
    else:
        b, other = a, "self"
        bv = av if ta else av.T     # A^T A or A A^T
        stored = av
        tb = not ta
    y = lhs @ bv
    if y.size > 4096:
        return None
    n = g.name("matmul")
    g.ir.node(n, "MatMul", [a, b], shape=list(y.shape), transpose_a=ta, transpose_b=tb)
    return n, y, dict(kind="matmul", transpose_a=ta, transpose_b=tb, other=other)


def max_pool_argmax(rng, g, x, v, bad=False):
    """A MaxPoolWithArgmax; with `bad`, of a padding it does not take (left out, which reads as '',
    empty, another case of SAME or VALID, or another TensorFlow one): refused naming the node and
    the padding it read."""
    _, h, w, c = v.shape
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    padding = pick(rng, ["SAME", "VALID"])
    if padding == "SAME":
        oh, ow = -(-h // sh), -(-w // sw)
        ph, pw = max((oh - 1) * sh + kh - h, 0), max((ow - 1) * sw + kw - w, 0)
        spatial = [(0, 0), (ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)]
    else:
        if h < kh or w < kw:
            return None
        spatial = [(0, 0)] * 4
    y = np.max([p for _, _, p in _windows(np.pad(v, spatial, constant_values=-np.inf), kh, kw, sh, sw)], axis=0)
    n = g.name("argmax_pool")
    form = dict(kind="max_pool_argmax", k=(kh, kw), stride=(sh, sw), padding=padding)
    if bad:
        padding = pick(rng, [None] * 5 + ["", "same", "valid", "Same", "FULL", "EXPLICIT"])
        read = padding or ""
        form.update(padding=padding, refused=r"MaxPoolWithArgmax node '%s' has padding '%s'; SAME or VALID expected"
                    % (n, read))
    g.ir.node(n, "MaxPoolWithArgmax", [x], shapes=[list(y.shape), list(y.shape)], ksize=[1, kh, kw, 1],
              strides=[1, sh, sw, 1], **({} if padding is None else {"padding": padding}))
    if "refused" in form:
        return n, y, form
    if g.extra is not None and g.extra.integers(4) == 0:
        # its argmax result read (drawn apart): the file computes no argmax, so an output computed
        # from it must be refused naming it
        r = g.name("relu")
        g.ir.node(r, "Relu", [n + ":1"], shape=list(y.shape))
        form["refused"] = r"MaxPoolWithArgmax \(node '%s:1': its argmax result \(output 1\) is not computed\)" % n
        return r, y, dict(form, argmax_read=True)
    # (its argmax read by nothing: the file holds no layer for it)
    return n, y, dict(form, unread=[n + ":1"])


@generic
def fully_connected(rng, g, x, v):
    if v.ndim < 2:
        return None
    k = int(np.prod(v.shape[1:]))
    units = int(rng.integers(2, 8))
    wt = g.stored(rng.standard_normal((k, units)) * 0.3)
    b = g.stored(rng.standard_normal(units))
    n = g.name("fc")
    flag = pick(rng, ["set", "absent"])
    spread = v.ndim == 4 and rng.integers(3) == 0   # declared [N, 1, 1, units]
    y = v.reshape(v.shape[0], -1) @ wt + b
    if spread:
        y = y.reshape(v.shape[0], 1, 1, units)
    g.ir.node(n, "FullyConnected", [x], shape=list(y.shape), units=units,
              **({"use_bias": True} if flag == "set" else {}))
    g.weighted(n, "FullyConnected")
    g.weights[n] = {"weights": wt, "bias": b}
    return n, y, dict(kind="fully_connected", units=units, flag=flag, spread=bool(spread))


@generic
def reshape(rng, g, x, v):
    size = v.size
    divisors = [d for d in range(1, size + 1) if size % d == 0]
    a = pick(rng, divisors)
    target = pick(rng, [[1, size], [1, a, size // a], [a, size // a], [1, a, 1, size // a]])
    n = g.name("reshape")
    g.ir.node(n, "Reshape", [x], shape=target)
    return n, v.reshape(target), dict(kind="reshape", target=target)


# The suffix of a variable-read node ("w/read" reads w), and the names it ends in.
READ = "/read"
READ_TAILS = [READ[k:] for k in range(1, len(READ))]


def _shape_text(shape):
    """A shape as the converter's messages write it, as a pattern."""
    return re.escape("[%s]" % ", ".join(str(int(d)) for d in shape))


def read_node(g, x, v):
    """An Identity named "<name>/read" (drawn from Graph.named): of the data ("data": "<x>/read"
    reading x, which the later layers read), of a constant that an Add, Sub or Mul then joins to the
    data ("const": "<k>/read" reading the Const k, of a shape broadcasting against the data, a scalar
    or [1]), or of the data under a name of its own ("other": "<fresh>/read" reading x). It declares
    its shape as it is, with extents left open (-1), of unknown rank or not at all, [] for [1] and
    [1] for a scalar; in a late model also a shape that contradicts its operand's (an extent, an
    axis more or an axis fewer), which the converter must refuse naming the node."""
    e = g.named
    of = pick(e, ["data", "const", "other"])
    if of == "const":
        k = g.held(e.standard_normal(pick(e, [_const_shape(e, v.shape), (), (1,)])).astype(np.float32))
        src = g.name("const")
        g.ir.const(src, k.astype(np.float16) if g.half_consts else k, packed=k.ndim > 0 and bool(e.integers(2)))
        name, shape = src + READ, list(k.shape)
    else:
        src, shape = x, list(v.shape)
        name = (x if of == "data" else g.name("alias")) + READ
    how = pick(e, ["exact", "exact", "open", "unknown", "absent", "scalar"] + (["contradicting"] * 2 if g.late else []))
    declared = list(shape)
    if how == "open":
        declared = [-1 if e.integers(2) else d for d in shape]
    elif how == "scalar":
        declared, how = ([], how) if shape == [1] else ([1], how) if not shape else (shape, "exact")
    elif how == "contradicting":
        change = pick(e, ["extent", "more", "fewer"] if len(shape) > 1 else ["extent", "more"])
        if change == "extent":
            if shape:
                declared[int(e.integers(len(shape)))] += int(e.integers(1, 3))
            else:
                declared = [2]
        elif change == "more":
            declared.insert(int(e.integers(len(shape) + 1)), int(e.integers(2, 4)))
        else:
            del declared[int(e.integers(len(shape)))]
        how = "contradicting " + change
    node = g.ir.node(name, "Identity", [src], shape=None if how in ("unknown", "absent") else declared)
    if how == "unknown":
        node.attr["_output_shapes"].list.shape.add().unknown_rank = True
    form = dict(kind="read_node", of=of, declared=how)
    if how.startswith("contradicting"):
        operand = _shape_text(shape) if shape else r"\[1?\]"
        form["refused"] = r"Identity node '%s' declares the output %s where its operands give %s: a layer of another " \
                          r"shape than the model's is not converted" % (re.escape(name), _shape_text(declared), operand)
    if of != "const":
        return name, v, form
    op, first = pick(e, ["Add", "Sub", "Mul"]), bool(e.integers(2))
    y = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply}[op](*((k, v) if first else (v, k)))
    n = g.name(op.lower())
    g.ir.node(n, op, [name, x] if first else [x, name], shape=list(y.shape))
    return n, y, dict(form, op=op, const=shape)


def fc_declared(g, x, v):
    """A FullyConnected (drawn from Graph.named) of the data, reshaped now and then to rows ([a,
    size / a] or [a, 1, 1, size / a], the layer flattening all but the first axis), its bias stored
    with its flag set or left out, or neither stored nor flagged (its flag false or left out). It
    declares its output [N, units], [N, 1, 1, units], the N rows in two axes ([p, 1, q, units], [p,
    q, 1, units] or [p, q, units], p q = N, q > 1), or of one row its batch left open ([-1, units]);
    in a late model also an output the layer does not give, which the converter must refuse naming
    the node: [N, 1, k, units] or [N, k, 1, units] (k > 1), another count of units or of rows, or
    none at all."""
    e = g.named
    if v.ndim < 2 or e.integers(2):
        size = v.size
        a = pick(e, [d for d in range(2, size + 1) if size % d == 0] or [1])
        target = pick(e, [[a, size // a], [a, 1, 1, size // a]])
        r = g.name("rows")
        g.ir.node(r, "Reshape", [x], shape=target)
        x, v = r, v.reshape(target)
    rows, features = v.shape[0], int(np.prod(v.shape[1:]))
    units = int(e.integers(1, 8))
    wt = g.stored(e.standard_normal((features, units)) * 0.3)
    bias = pick(e, ["set", "absent", "none", "false"])
    b = g.stored(e.standard_normal(units)) if bias in ("set", "absent") else np.zeros(units)
    y = v.reshape(rows, -1) @ wt + b
    folds = [(p, rows // p) for p in range(1, rows) if rows % p == 0]
    how = pick(e, ["matrix", "spread", "folded", "folded", "open"] +
               (["rows 1 k", "rows k 1", "units", "rows", "absent"] if g.late else []))
    k = int(e.integers(2, 4))
    if how == "folded" and folds:
        p, q = pick(e, folds)
        declared = pick(e, [[p, 1, q, units], [p, q, 1, units], [p, q, units]])
    elif how == "open" and rows == 1:
        declared = [-1, units]
    elif how == "spread":
        declared = [rows, 1, 1, units]
    elif how == "rows 1 k":
        declared = [rows, 1, k, units]
    elif how == "rows k 1":
        declared = [rows, k, 1, units]
    elif how == "units":
        other = units + pick(e, [1, -1] if units > 1 else [1])
        declared = pick(e, [[rows, other], [rows, 1, 1, other]])
    elif how == "rows":
        declared = pick(e, [[rows * k, units], [rows + 1, units]])
    elif how == "absent":
        declared = None
    else:
        how, declared = "matrix", [rows, units]
    n = g.name("fc")
    attrs = {"use_bias": True} if bias == "set" else {"use_bias": False} if bias == "false" else {}
    g.ir.node(n, "FullyConnected", [x], shape=declared, units=units, **attrs)
    g.weighted(n, "FullyConnected")
    g.weights[n] = {"weights": wt, **({"bias": b} if bias in ("set", "absent") else {})}
    form = dict(kind="fc_declared", rows=rows, units=units, bias=bias, declared=how)
    if declared is None:
        return n, y, dict(form, refused=r"IndexError: node '%s' \(FullyConnected\) declares no output shape 0" % n)
    if how in ("matrix", "spread", "folded", "open"):
        return n, y.reshape([abs(d) for d in declared]), form
    return n, y, dict(form, refused=r"FullyConnected node '%s': the layer declares the output %s for an input %s and "
                                    r"the layer's %d units" % (n, _shape_text(declared), _shape_text(v.shape), units))


# What batched draws, and how its batch is made.
BATCHED = ["flatten", "reshape", "fully_connected", "batch_norm"]
BATCHES = [1, 2, 2, 3, 3]


def _factors(rng, size, count):
    """`count` extents whose product is `size`, each a divisor of what the ones before leave."""
    out = []
    for _ in range(count - 1):
        d = pick(rng, [d for d in range(1, size + 1) if size % d == 0])
        out.append(d)
        size //= d
    return out + [size]


def _open_one(rng, declared):
    """`declared` with one extent left open (-1), where the IR reads it as the extent that keeps the
    element count; now and then (a fifth of the time) none. (the declared shape, the open axis or None)"""
    if not declared or rng.integers(5) == 0:
        return list(declared), None
    k = int(rng.integers(len(declared)))
    return [-1 if i == k else int(d) for i, d in enumerate(declared)], k


def batched(own, g, x, v):
    """(drawn from a generator of its own, after the last layer) a layer of data holding a batch of
    1, 2 or 3 entries: the data as it is where its first extent is not 1 (an input of a batch of 2
    or 3) or the batch drawn is 1, else joined along axis 0 with its negation (a Concat of [x, -x] or [x, -x, x], the data first flattened to [1, P]
    where it has one dimension). Then one of BATCHED: a Flatten (or a Dropout, which keeps the
    shape) or a Reshape to any extents of the element count (the batch first or not, rank 1 to 5),
    a FullyConnected declaring [N, units], [N, 1, 1, units] or the rows in two axes, or a BatchNorm
    of the data reshaped to 4, 5 or 6 dimensions, the channels last ([N, D, H, W, C]: the
    statistics, like the layer, run along the last axis). A declared shape leaves one extent open (-1) now and
    then, the Reshape before the BatchNorm too: the extent that keeps the element count. By value,
    against numpy's reading of the IR (the -1 numpy's reshape's); the weight file of a weighted one
    is one the reader takes (Graph.plain_weights)."""
    batch = pick(own, BATCHES)
    if v.ndim < 2:
        r = g.name("rows")
        g.ir.node(r, "Reshape", [x], shape=[1, int(v.size)])
        x, v = r, v.reshape(1, -1)
    joined = v.shape[0] == 1 and batch > 1
    if joined:
        neg = g.name("neg")
        g.ir.node(neg, "Neg", [x], shape=list(v.shape))
        parts = [x if k % 2 == 0 else neg for k in range(batch)]
        y = np.concatenate([v if k % 2 == 0 else -v for k in range(batch)], 0)
        j = g.name("batch")
        g.ir.node(j, "Concat", parts, shape=list(y.shape), axis=0)
        x, v = j, y
    n_rows, size = int(v.shape[0]), int(v.size)
    form = dict(kind="batched", batch=n_rows, joined=bool(joined))
    what = pick(own, BATCHED)
    form["what"] = what
    several = apart(own, 0x2D)   # (drawn apart: a declared shape of several extents open)

    def opened(shape):
        declared, at = _open_one(own, shape)
        return _open_more(several, declared, at)
    if what == "flatten":
        op = pick(own, ["Flatten", "Flatten", "Dropout"])
        y = v.reshape(n_rows, -1) if op == "Flatten" else v
        declared, at = opened(y.shape)
        n = g.name(op.lower())
        g.ir.node(n, op, [x], shape=declared)
        return n, y, _declared_open(dict(form, op=op, declared=declared, open=at), op, n)
    if what == "reshape":
        rank = int(own.integers(1, 6))
        keep = rank > 1 and bool(own.integers(2))   # the batch first
        target = [n_rows] + _factors(own, size // n_rows, rank - 1) if keep else _factors(own, size, rank)
        declared, at = opened(target)
        n = g.name("reshape")
        g.ir.node(n, "Reshape", [x], shape=declared)
        return n, v.reshape(target), _declared_open(dict(form, declared=declared, open=at), "Reshape", n)
    if what == "fully_connected":
        features = size // n_rows
        units = int(own.integers(1, 8))
        wt = g.stored(own.standard_normal((features, units)) * 0.3)
        bias = pick(own, ["set", "absent", "none"])
        b = g.stored(own.standard_normal(units)) if bias != "none" else np.zeros(units)
        y = v.reshape(n_rows, -1) @ wt + b
        shapes = [[n_rows, units], [n_rows, 1, 1, units]] + \
            [[p, n_rows // p, units] for p in range(1, n_rows + 1) if n_rows % p == 0 and 1 < p < n_rows]
        shape = pick(own, shapes)
        declared, at = opened(shape)
        n = g.name("fc")
        g.ir.node(n, "FullyConnected", [x], shape=declared, units=units, **({"use_bias": True} if bias == "set" else {}))
        g.weighted(n, "FullyConnected")
        g.weights[n] = {"weights": wt, **({"bias": b} if bias != "none" else {})}
        g.plain_weights = True   # (a weight file the reader takes: the layer's values are what is drawn)
        return n, y.reshape(shape), _declared_open(dict(form, units=units, bias=bias, declared=declared, open=at),
                                                   "FullyConnected", n)
    rank = pick(own, [4, 5, 5, 6])
    channels = pick(own, [d for d in range(2, size // n_rows + 1) if (size // n_rows) % d == 0 and d <= 16] or [1])
    shape = [n_rows] + _factors(own, size // n_rows // channels, rank - 2) + [channels]
    declared, at = opened(shape)
    r = g.name("reshape")
    g.ir.node(r, "Reshape", [x], shape=declared)
    v = v.reshape(shape)
    w = {"mean": own.standard_normal(channels), "var": own.uniform(0.3, 2, channels),
         "scale": own.standard_normal(channels), "bias": own.standard_normal(channels)}
    w = {k: g.stored(a) for k, a in w.items()}
    eps = pick(own, [0.001, 0.01])
    flags = pick(own, ["set", "absent"])
    n = g.name("bn")
    g.ir.node(n, "BatchNorm", [r], shape=shape, data_format="NHWC", epsilon=eps,
              **(dict(scale=True, bias=True) if flags == "set" else {}))
    g.weighted(n, "BatchNorm")
    g.weights[n] = w
    g.plain_weights = True
    y = (v - w["mean"]) / np.sqrt(w["var"].astype(np.float64) + eps) * w["scale"] + w["bias"]
    return n, y, _declared_open(dict(form, shape=shape, declared=declared, open=at, flags=flags), "Reshape", r)


def _open_more(rng, declared, at):
    """In one declared shape of six (drawn from `rng`) that leaves one extent open, a second one (or
    every one) left open too: (the declared shape, the axis open first, or None)."""
    if at is None or len(declared) < 2 or rng.integers(6):
        return declared, at
    every = bool(rng.integers(3) == 0)
    other = int(pick(rng, [k for k in range(len(declared)) if k != at]))
    return [-1 if every or k in (at, other) else d for k, d in enumerate(declared)], at


def _declared_open(form, op, node):
    """The form of a layer whose declared shape leaves several extents open: where the importer finds
    one reading of them it converts, checked by value; where it does not, it may refuse the layer,
    naming it and the shape as the model declares it (its -1s), never a shape of its own making."""
    if sum(1 for d in form["declared"] if d == -1) < 2:
        return form
    text = re.escape("[%s]" % ", ".join(str(d) for d in form["declared"]))
    return dict(form, open_several=True, refusable=r"(node '%s'|at node %s\b)(.|\n)*declare(s the|d) output %s" % (
        re.escape(node), re.escape(node), text))


# What declared_batch draws after a batch of two, and the batch the layer declares (-1: open).
DECLARING = ["conv", "conv", "pool", "concat"]
DECLARED_BATCHES = [-1, -1, -1, 2, 1, 5]


def declared_batch(own, g, x, v):
    """(drawn from a generator of its own, after the last layer) data of a batch of two (the data
    joined with its negation along axis 0 where its batch is 1), then a Conv, a Pool, or a Relu and
    a Concat of it with the data without an axis, whose declared shape gives the batch as -1 (the
    IR's open extent: the input's), as it is, or as another number (1 or 5): the file takes the
    input's batch, and a batch that contradicts it is refused naming the layer."""
    if v.ndim != 4 or v.shape[0] > 2:
        return None
    if v.shape[0] == 1:
        neg, j = g.name("neg"), g.name("batch")
        g.ir.node(neg, "Neg", [x], shape=list(v.shape))
        v = np.concatenate([v, -v], 0)
        g.ir.node(j, "Concat", [x, neg], shape=list(v.shape), axis=0)
        x = j
    _, h, w, c = v.shape
    what, batch = str(pick(own, DECLARING)), int(pick(own, DECLARED_BATCHES))
    form = dict(kind="declared_batch", what=what, declared=batch)
    if what == "conv":
        kh, kw = int(own.integers(1, min(h, 3) + 1)), int(own.integers(1, min(w, 3) + 1))
        o = int(own.integers(1, 5))
        wt = g.stored(own.standard_normal((kh, kw, c, o)) * 0.5)
        y = sum(np.tensordot(p, wt[i, j], axes=([3], [0])) for i, j, p in _windows(v, kh, kw, 1, 1))
        n = g.name("conv")
        g.ir.node(n, "Conv", [x], shape=[batch] + list(y.shape[1:]), kernel_shape=[kh, kw, c, o], strides=[1, 1, 1, 1],
                  pads=[0] * 8)
        g.weighted(n, "Conv")
        g.weights[n] = {"weights": wt}
        g.plain_weights = True
    elif what == "pool":
        kh, kw = int(own.integers(1, min(h, 2) + 1)), int(own.integers(1, min(w, 2) + 1))
        y = np.max([p for _, _, p in _windows(v, kh, kw, 1, 1)], axis=0)
        n = g.name("pool")
        g.ir.node(n, "Pool", [x], shape=[batch] + list(y.shape[1:]), pooling_type="MAX", kernel_shape=[1, kh, kw, 1],
                  strides=[1, 1, 1, 1], pads=[0] * 8)
    else:
        r = g.name("relu")
        g.ir.node(r, "Relu", [x], shape=[-1, h, w, c])
        y = np.concatenate([np.maximum(v, 0), v], 3)
        n = g.name("concat")
        g.ir.node(n, "Concat", [r, x], shape=[batch, h, w, 2 * c])
    if batch not in (-1, 2):
        form["refused"] = r"'%s'[^\n]*(\bbatch\b|declares the output|declared output)" % n
    return n, y, form


def open_early(own, g, x, v):
    """(drawn from a generator of its own, before the first layer) the input of a batch of 1 read as
    a batch of two: a Reshape declaring its batch open (-1) and another extent split in two, a Neg
    of it and a Neg of that (one declaring an extent past the batch open, or its batch), and a
    Reshape back to the input's shape declaring one extent past the batch open (-1, the extent that
    keeps the element count): the same values, by value. None where no extent splits in two."""
    if v.ndim != 4 or v.shape[0] != 1:
        return None
    even = [k for k in (1, 2, 3) if v.shape[k] % 2 == 0]
    if not even:
        return None
    at = int(pick(own, even))
    two = list(v.shape)
    two[0], two[at] = 2, two[at] // 2
    split = g.name("reshape")
    g.ir.node(split, "Reshape", [x], shape=[-1] + two[1:])
    opened = int(own.integers(4))   # (0: the batch open; else that extent)
    neg = g.name("neg")
    g.ir.node(neg, "Neg", [split], shape=[-1 if k == opened else d for k, d in enumerate(two)])
    neg2 = g.name("neg")
    g.ir.node(neg2, "Neg", [neg], shape=two)
    back_open = int(own.integers(1, 4))
    back = g.name("reshape")
    g.ir.node(back, "Reshape", [neg2], shape=[-1 if k == back_open else int(d) for k, d in enumerate(v.shape)])
    return back, v, dict(kind="open_early", split=at, opened=opened, back_open=back_open)


def shapeless_input(own, g, x, v):
    """(drawn from a generator of its own, after the last layer) a second input that declares no
    extents (its shape of unknown rank, or []: the input of rank 0 the IR's reading gives), fed one
    value (on the 8-bit grid), negated, scaled or not, and added to the data: by value. Returns (node, value, form,
    feed)."""
    name = g.name("scalar")
    n = g.ir.node(name, "DataInput")
    declared = str(pick(own, ["unknown rank", "empty"]))
    shape = n.attr["_output_shapes"].list.shape.add()
    if declared == "unknown rank":
        shape.unknown_rank = True
    fed = np.asarray(on_grid(own.standard_normal()), np.float32)   # (held exactly by 8-bit data too: input_type)
    neg = g.name("neg")
    g.ir.node(neg, "Neg", [name], **({} if own.integers(2) else {"shape": []}))
    add = g.name("add")
    g.ir.node(add, "Add", [x, neg] if own.integers(2) else [neg, x], shape=list(v.shape))
    return add, v - float(fed), dict(kind="shapeless_input", declared=declared), (name, fed)


# The forms the README lists as refused that refused_form draws.
REFUSED_FORMS = ["reshape_count", "concat_declared", "addn_shapes", "sub_three", "unpack_num", "fc_units",
                 "matmul_inner", "matmul_3d", "transpose_perm", "pad_negative", "pad_mode", "pool_type", "pool_pads"]


@generic
def refused_form(rng, g, x, v):
    """A form the converter must refuse naming the node and the reason (the README's list): a
    MatMul whose inner extents differ or of operands above two dimensions, a Transpose whose
    permutation names a dimension twice, a Reshape to another element count, a Concat declaring
    another output than its operands give, an AddN of operands of different shapes, a Sub of three
    operands, an Unpack without `num` (over an axis of one element) and a FullyConnected without
    `units` (of one unit), which the IR always gives, a Pad of a negative amount or of another mode than constant, a Pool of another type
    than MAX and AVG or padding the batch axis. Drawn from the graph's generator of later draws."""
    e = g.extra
    what = pick(e, REFUSED_FORMS if v.ndim == 4 else REFUSED_FORMS[:9] if v.ndim > 1 else REFUSED_FORMS[:5])
    shape, r = list(v.shape), v.ndim
    y = g.name("refused")
    if what in ("matmul_inner", "matmul_3d"):
        rows = g.name("rows")
        flat = [int(np.prod(shape[:-1])), shape[-1]]
        g.ir.node(rows, "Reshape", [x], shape=flat if what == "matmul_inner" else [1] + flat)
        inner = shape[-1] + 1 if what == "matmul_inner" else shape[-1]
        b = g.const(e, np.ones((inner, 2) if what == "matmul_inner" else (1, inner, 2), np.float32), "b")
        g.ir.node(y, "MatMul", [rows, b], shape=[flat[0], 2] if what == "matmul_inner" else [1, flat[0], 2])
        pattern = (r"Shape propagation failed at node %s\nthe operands \[.*\] and \[.*\] do not multiply as matrices"
                   if what == "matmul_inner" else r"MatMul node '%s': the operands \[.*\] and \[.*\] are not both "
                   r"matrices: batched products of operands above two dimensions are not converted") % y
    elif what == "transpose_perm":
        perm = list(range(r))
        perm[-1] = perm[0]
        p = g.const(e, np.asarray(perm, np.int32), "perm")
        g.ir.node(y, "Transpose", [x, p], shape=shape)
        pattern = r"Shape propagation failed at node %s\nthe permutation \[.*\] does not name each dimension of the " \
                  r"input \[.*\] once" % y
    elif what == "reshape_count":
        g.ir.node(y, "Reshape", [x], shape=[1, int(np.prod(shape)) + 1])
        pattern = r"Shape propagation failed at node %s\nInvalid reshape, number of elements in reshape does not " \
                  r"match original shape" % y
    elif what == "concat_declared":
        out = list(shape)
        out[-1] = 2 * shape[-1] + 1
        g.ir.node(y, "Concat", [x, x], shape=out, axis=r - 1)
        pattern = r"Concat node '%s' declares the output \[.*\] where its operands give \[.*\]: a layer of another " \
                  r"shape than the model's is not converted" % y
    elif what == "addn_shapes":
        other = list(shape)
        other[-1] = shape[-1] + 1
        c = g.const(e, np.ones(other, np.float32))
        g.ir.node(y, "AddN", [x, c], shape=shape)
        pattern = r"AddN node '%s': operand 1 of shape \[.*\] differs from operand 0 of shape \[.*\]" % y
    elif what == "unpack_num":
        r = g.name("reshape")
        g.ir.node(r, "Reshape", [x], shape=[1] + shape)
        g.ir.node(y, "Unpack", [r], shapes=[shape], axis=0)
        pattern = r"Shape propagation failed at node %s\nthe input \[.*\] does not unpack into 0 parts along axis 0" % y
    elif what == "fc_units":
        k = int(np.prod(shape[1:])) if r > 1 else shape[0]
        g.ir.node(y, "FullyConnected", [x], shape=[shape[0], 1] if r > 1 else [1], use_bias=True)
        g.weighted(y, "FullyConnected")
        g.weights[y] = {"weights": g.stored(e.standard_normal((k, 1))), "bias": g.stored(e.standard_normal(1))}
        pattern = r"FullyConnected node '%s': the weights \[%d, 1\] give 1 units where the layer has 0 units" % (y, k)
    elif what == "sub_three":
        g.ir.node(y, "Sub", [x, x, x], shape=shape)
        pattern = r"Sub node '%s' has 3 operands; it takes two" % y
    elif what in ("pad_negative", "pad_mode"):
        amounts = [[0, 0] for _ in range(r)]
        amounts[1] = [-1, 0] if what == "pad_negative" else [1, 1]
        p = g.const(e, np.asarray(amounts, np.int32), "pads")
        out = list(shape)
        out[1] += sum(amounts[1])
        g.ir.node(y, "Pad", [x, p], shape=out, **({"mode": pick(e, ["reflect", "symmetric"])} if what == "pad_mode"
                                                     else {}))
        pattern = (r"Pad node '%s': the paddings \[.*\] hold a negative amount" if what == "pad_negative" else
                   r"Pad node '%s' uses mode (reflect|symmetric); only constant padding is supported") % y
    elif what == "pool_type":
        # (a pooling_type left out, half the time, is none at all: the note says so)
        kind = pick(e, ["L2", "MIN", None, None])
        g.ir.node(y, "Pool", [x], shape=shape, kernel_shape=[1, 1, 1, 1], strides=[1, 1, 1, 1],
                  **({} if kind is None else {"pooling_type": kind}))
        pattern = (r"Unknown Pooling type\nPool node '%s' has the pooling_type '%s'%s: MAX and AVG are converted"
                   % (y, kind or "", "" if kind else r" \(none given\)"))
    else:
        g.ir.node(y, "Pool", [x], shape=shape, pooling_type="MAX", kernel_shape=[1, 1, 1, 1], strides=[1, 1, 1, 1],
                  pads=[1, 0, 0, 0, 1, 0, 0, 0])
        pattern = r"Pool node '%s': pads \[.*\] is not a \[0, top, left, 0, 0, bottom, right, 0\] list of amounts" % y
    return y, v, dict(kind="refused_form", form=what, refused=pattern)


# Operations no translator of the route takes (each a TensorFlow one an IR may hold)
UNKNOWN_OPS = ["Erf", "Cumsum", "LRN", "ResizeBilinear", "TopKV2", "Atan2", "Selu", "DepthToSpace"]


# What the importer prints, and notes beside its exit, for a graph holding a variable.
VARIABLE = ("Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
            "variables to constants")
INT64_MIN = -2 ** 63
LATE_FORMS = ["variable", "idle variable", "slice rank", "wide input", "open extent", "normalised output", "deep dims",
              "packed dims", "unknown source"]
SOURCES = ["RandomUniform", "TruncatedNormal", "RandomStandardNormal"]   # operations of no operand no translator takes
DEEPEST = 256   # how many nodes deep the dims of a Fill may be computed


def _packed_dims(rng, g, x, v, mixed=False):
    """The data's shape as a Pack of one scalar per extent, each a constant or a StridedSlice of
    the data's Shape shrinking its axis, packed along axis 0 or -1; with `mixed`, the last a
    constant of one element in a vector (which stacks as a scalar does): (the Pack, the kinds,
    its axis, the nodes a Fill's removal takes)."""
    parts, drawn, shape = [], [], None
    for i, extent in enumerate(v.shape):
        drawn.append(str(pick(rng, ["constant", "shape"])))
        if mixed and i == v.ndim - 1 and i > 0:
            drawn[-1] = "vector"
            parts.append(g.const(rng, np.asarray([extent], np.int32), "extent"))
            continue
        if drawn[-1] == "constant":
            parts.append(g.const(rng, np.asarray(extent, np.int32), "extent"))
            continue
        if shape is None:
            shape = g.name("shape")
            g.ir.node(shape, "Shape", [x], shape=[v.ndim])
        names = []
        for key, value in (("begin", i - v.ndim if rng.integers(2) else i), ("end", i + 1), ("strides", 1)):
            names.append(g.name(key))
            g.ir.const(names[-1], np.asarray([value], np.int32))
        parts.append(g.name("extent"))
        g.ir.node(parts[-1], "StridedSlice", [shape] + names, shape=[], shrink_axis_mask=1)
    axis = int(pick(rng, [0, -1]))
    d = g.name("pack")
    g.ir.node(d, "Pack", parts, shape=[v.ndim], axis=axis, N=len(parts))
    return d, drawn, axis, [d] + parts + ([shape] if shape else [])


def late_form(rng, g, x, v):
    """One of LATE_FORMS after the last layer: a VariableV2 of the data's shape added to it or read
    by nothing (an untrained graph: the import ends with an exit that gives the reason); a Fill of
    the data's shape whose dims a Slice cuts out of a constant of five dimensions (by value) or six
    (refused: the importer cuts no constant past its fifth axis) holding them along the last, then a
    Reshape to a vector; a second input declaring an extent of int64's most negative value, which
    has no magnitude (refused naming it); a Relu declaring that extent, which a node's declared
    shape reads as open (by value); matmul_bn's product whose normalisation or the Reshape before it
    is also an output, which the file cannot fold into the product (by value); a Fill of the data's
    shape whose dims a chain of DEEPEST Reshape nodes computes from a constant (by value, the chain
    and the constant no layer of the file) or one more (refused); a Fill whose dims a Pack stacks
    from scalars, each a constant or an extent the Shape of the data gives (a StridedSlice shrinking
    it), as a graph computes a shape it builds (by value, the Pack and what feeds it alone no layer of
    the file); an operation of no operand no translator takes (SOURCES), declaring the data's shape,
    [1], the data's last extent or nothing, added to the data (refused naming the output and the
    operation) or read by nothing (not imported: by value, the data the one output).
    (name, value, form)"""
    what = str(pick(rng, LATE_FORMS))
    if what == "normalised output" and v.size // v.shape[-1] * 5 > 4096:
        what = "open extent"   # (a product of too many rows)
    if what == "normalised output":
        g.want, g.plain_weights = "output", True   # (a weight file the reader takes: the fold is what is drawn)
        y, z, form = matmul_bn(rng, g, x, v)
        g.want = None
        return y, z, dict(form, late_form=what)
    form = dict(kind="late_form", what=what)
    if what == "unknown source":
        op, u = pick(rng, SOURCES), g.name("unknown")
        declared = pick(rng, [list(v.shape), [1], [v.shape[-1]], None])
        g.ir.node(u, op, shape=declared, **pick(rng, [{}, {"seed": 3, "dtype": 1}]))
        form.update(op=op, declared=declared, read=bool(rng.integers(2)))
        if not form["read"]:
            return x, v, form
        y = g.name("add")
        g.ir.node(y, "Add", [x, u], shape=list(v.shape))
        return y, v, dict(form, refused=re.escape(
            "The output '%s' is computed from operators that were not imported\nIt depends on operators that were not "
            "imported: %s (node '%s')" % (y, op, u)))
    if what == "packed dims":
        d, drawn, axis, removed = _packed_dims(rng, g, x, v)
        value = float(g.held(np.float32(np.round(rng.uniform(-2, 2), 2))))
        f, op = g.name("fill"), pick(rng, ["Add", "Mul"])
        g.ir.node(f, "Fill", [d, g.const(rng, np.asarray([value], np.float32), "value")], shape=list(v.shape))
        y = g.name(op.lower())
        g.ir.node(y, op, [x, f], shape=list(v.shape))
        form.update(parts=drawn, axis=axis, removed=removed)
        return y, v + value if op == "Add" else v * value, form
    if what == "deep dims":
        depth = DEEPEST + int(rng.integers(2))
        source = d = g.const(rng, np.asarray(v.shape, np.int32), "dims")
        names = []
        for _ in range(depth):
            names.append(g.name("reshape"))
            g.ir.node(names[-1], "Reshape", [d], shape=[v.ndim])
            d = names[-1]
        value = float(g.held(np.float32(np.round(rng.uniform(-2, 2), 2))))
        f, op = g.name("fill"), pick(rng, ["Add", "Mul"])
        g.ir.node(f, "Fill", [d, g.const(rng, np.asarray([value], np.float32), "value")], shape=list(v.shape))
        y = g.name(op.lower())
        g.ir.node(y, op, [x, f], shape=list(v.shape))
        form.update(depth=depth, removed=[source] + names)
        if depth > DEEPEST:
            form["refused"] = r"a constant expression nests deeper than %d\nwhile importing node '%s' \(Fill\)" % (
                DEEPEST, re.escape(f))
        return y, v + value if op == "Add" else v * value, form
    if what in ("variable", "idle variable"):
        n = g.name("variable")
        g.ir.node(n, "VariableV2", shape=list(v.shape))
        if what == "variable":
            y = g.name("add")
            g.ir.node(y, "Add", [x, n], shape=list(v.shape))
            x = y
        return x, v, dict(form, refused=r"SystemExit: -1\n%s\nwhile importing node '%s' \(VariableV2\)" % (
            re.escape(VARIABLE), re.escape(n)))
    if what == "slice rank":
        rank, high = v.ndim, int(pick(rng, [5, 6]))
        pre, post = int(rng.integers(3)), int(rng.integers(3))
        vector = np.concatenate([rng.integers(1, 6, pre), v.shape, rng.integers(1, 6, post)]).astype(np.int32)
        c = g.const(rng, vector.reshape([1] * (high - 1) + [vector.size]), "dims")
        b = g.const(rng, np.asarray([0] * (high - 1) + [pre], np.int32), "begin")
        size = -1 if post == 0 and rng.integers(2) else rank
        sz = g.const(rng, np.asarray([1] * (high - 1) + [size], np.int32), "size")
        cut, d = g.name("cut"), g.name("reshape")
        g.ir.node(cut, "Slice", [c, b, sz], shape=[1] * (high - 1) + [rank])
        g.ir.node(d, "Reshape", [cut], shape=[rank])
        value = float(g.held(np.float32(np.round(rng.uniform(-2, 2), 2))))
        k = g.const(rng, np.asarray([value], np.float32), "value")
        f, op = g.name("fill"), pick(rng, ["Add", "Mul"])
        g.ir.node(f, "Fill", [d, k], shape=list(v.shape))
        y = g.name(op.lower())
        g.ir.node(y, op, [x, f], shape=list(v.shape))
        form.update(rank=high, pre=pre, post=post, size=size)
        if high == 6:
            form["refused"] = r"Axes goes too high, currently not handled\nwhile importing node '%s' \(Fill\)" % (
                re.escape(f))
        return y, v + value if op == "Add" else v * value, form
    declared = list(v.shape) if what == "open extent" else [int(e) for e in rng.integers(1, 4, int(rng.integers(1, 5)))]
    at = int(rng.integers(len(declared)))
    declared[at] = INT64_MIN
    form.update(declared=declared)
    if what == "wide input":
        w = g.name("wide")
        g.ir.node(w, "DataInput", shape=declared)
        return x, v, dict(form, refused=r"node '%s' declares an output extent out of range\nwhile importing node '%s' "
                          r"\(DataInput\)" % (re.escape(w), re.escape(w)))
    n = g.name("relu")
    g.ir.node(n, "Relu", [x], shape=declared)
    return n, np.maximum(v, 0), form


def unknown_op(own, g, x, v):
    """After the last layer, one or two operations no translator takes (UNKNOWN_OPS), the first
    reading the data, the second the first, each declaring the data's shape, another, one of unknown
    rank or none, holding attributes or not, read by a Relu or an Identity now and then: the output
    cannot be computed, refused naming it and the operations with their nodes."""
    names, ops, y = [], [], x
    shape = list(v.shape)
    for _ in range(int(own.integers(1, 3))):
        op, how = pick(own, UNKNOWN_OPS), pick(own, ["data", "other", "unknown", "none"])
        declared = shape if how == "data" else [int(d) for d in own.integers(1, 5, int(own.integers(1, 5)))] \
            if how == "other" else None
        attrs = pick(own, [{}, {"T": 1}, {"alpha": 0.5, "mode": "SAME"}, {"axis": -1, "exclusive": False}])
        n = g.name("unknown")
        node = g.ir.node(n, op, [y], shape=declared, **attrs)
        if how == "unknown":
            node.attr["_output_shapes"].list.shape.add().unknown_rank = True
        names.append(n)
        ops.append(op)
        y, shape = n, declared or shape
    if own.integers(3) == 0:
        reader = pick(own, ["Relu", "Identity"])
        y = g.name(reader.lower())
        g.ir.node(y, reader, [names[-1]])
    if len(set(ops)) == 1 and len(ops) == 2:
        listed = "%s (2 nodes: '%s', '%s')" % (ops[0], names[0], names[1])
    else:
        listed = ", ".join("%s (node '%s')" % (op, n) for op, n in zip(ops, names))
    pattern = re.escape("The output '%s' is computed from operators that were not imported\nIt depends on operators "
                        "that were not imported: %s" % (y, listed))
    return y, v, dict(kind="unknown_op", ops=ops, refused=pattern)


def unknown_fill(own, g, x, v):
    """After the last layer, a Fill whose dims (an operation no translator takes of the data's
    Shape) or value (one of a constant) such an operation computes, declaring its shape or not, the
    output or added to the data: the fill cannot be computed either (its dims are not known), refused
    naming the output, the operation and the Fill."""
    shape, r = list(v.shape), v.ndim
    which, op = pick(own, ["dims", "value"]), pick(own, UNKNOWN_OPS)
    declared = pick(own, [True, False])
    u = g.name("unknown")
    if which == "dims":
        d = g.name("shape")
        g.ir.node(d, "Shape", [x], shape=[r])
        g.ir.node(u, op, [d], shape=[r] if declared else None)
        operands = [u, g.const(own, np.asarray([1.5], np.float32), "value")]
    else:
        k = g.const(own, np.asarray([1.5], np.float32), "value")
        g.ir.node(u, op, [k], shape=[1] if declared else None)
        operands = [g.const(own, np.asarray(shape, np.int32), "dims"), u]
    f = g.name("fill")
    g.ir.node(f, "Fill", operands, shape=shape if declared else None)
    y = f
    if own.integers(2):
        y = g.name("add")
        g.ir.node(y, "Add", [x, f], shape=shape)
    pattern = re.escape("The output '%s' is computed from operators that were not imported\nIt depends on operators "
                        "that were not imported: %s (node '%s'), Fill (node '%s': its %s computed from %s node '%s', "
                        "which was not imported)" % (y, op, u, f, "dims are" if which == "dims" else "value is", op, u))
    return y, v, dict(kind="unknown_op", ops=[op, "Fill"], fill=which, refused=pattern)


# Graphs the importer refuses, drawn after the last layer (graph_fault)
GRAPH_FAULTS = ["packed size", "slice counts", "cycle", "missing input", "dilation", "wide features", "nesting",
                "many nodes"]
# A chain of this many Relus passes the conversion's budget with its nodes alone (many nodes)
MANY_NODES = 150000
# The refusal of a graph of many nodes, whose counts the whole graph gives (see chain)
COUNTED = "counted"
# Extents an input declares whose product leaves the 64-bit range (wide features)
WIDE_EXTENTS = [[2 ** 32, 2 ** 32, 1], [2 ** 40, 2 ** 30, 4], [2 ** 62, 2, 1], [3, 2 ** 62, 1]]
NESTING = 1000   # how deep producers listed after their consumers may nest
# Operations that read a second operand, each given only the data (missing input)
SECOND_OPERAND = ["Sub", "Mul", "ExpandDims", "Transpose", "MatMul", "Fill", "Pad", "Split", "Mean", "Sum", "Slice",
                  "StridedSlice"]


def _dims(shape):
    """A shape as the converter's messages write it."""
    return "[%s]" % ", ".join(str(int(d)) for d in shape)


def _extent(n, k, d, s):
    """The extent the importer computes for a window of k taps d apart in steps of s over n
    elements: -1 where the reach leaves the 64-bit range."""
    reach = (k - 1) * d
    if reach > 2 ** 63 - 1:
        return -1
    return (n - 1 - reach) // s + 1 if reach < n else 0


def graph_fault(own, g, x, v, what):
    """After the last layer, a graph the importer refuses as `what` (GRAPH_FAULTS) says: a packed
    Const of more or fewer bytes than its shape needs, or of none (of any type), a Slice of more
    begin values than its input has axes or of other sizes than begin values, a cycle (a node reading itself, or
    two or three reading each other), an operation given the data alone where it reads a second
    operand, a Conv whose dilated window reaches past every element (its reach within the 64-bit
    range or past it), a FullyConnected over an input of more features than 64 bits count; or a
    chain of nodes each listed before the one it reads, nesting NESTING deep (by value) or deeper; or
    a chain of MANY_NODES Relus, whose nodes alone pass the conversion's budget.
    (name, value, form), the form holding the pattern of the refusal where there is one."""
    shape, r = list(v.shape), v.ndim
    n = g.name("fault")
    if what == "packed size":
        dtype = np.dtype(pick(own, ["float32", "float16", "float64", "int32", "int64", "uint8"]))
        held = np.ones(shape, dtype)
        c = g.name("const")
        node = g.ir.const(c, held)
        step = int(pick(own, [-1, 1, -dtype.itemsize, dtype.itemsize, -held.nbytes, -held.nbytes]))
        raw = held.tobytes()
        node.attr["value"].tensor.tensor_content = raw + bytes(step) if step > 0 else raw[:len(raw) + step]
        g.ir.node(n, "Add", [x, c], shape=shape)
        size = len(raw) + step
        pattern = re.escape("ValueError: cannot reshape array of size %d into shape %s (%d bytes of %s)\nwhile "
                            "importing node '%s' (Const)" % (size // dtype.itemsize, _dims(shape), size,
                                                             dtype.name, c))
        if size == 0:   # (no bytes: a Const of no values at all, which the import leaves out)
            pattern = re.escape("AssertionError: Graph doesn't contain required node: %s\nwhile importing node '%s' "
                                "(Add)" % (c, n))
        return n, v, dict(kind="graph_fault", what=what, dtype=dtype.name, step=step, refused=pattern)
    if what == "slice counts":
        count = int(own.integers(1, r + 1))
        if own.integers(2):
            begins = sizes = r + int(own.integers(1, 3))
        else:
            begins, sizes = count, count + pick(own, [1, -1] if count > 1 else [1, 2])
        names = [g.const(own, np.zeros(begins, np.int32), "begin"), g.const(own, np.full(sizes, -1, np.int32), "size")]
        g.ir.node(n, "Slice", [x] + names, shape=shape)
        why = ("All items in axes must be less than the rank of input: %d begin values for the input %s" % (
            begins, _dims(shape)) if begins > r else "%d begin values and %d size values" % (begins, sizes))
        pattern = re.escape("Shape propagation failed at node %s\n%s" % (n, why))
        return n, v, dict(kind="graph_fault", what=what, begins=begins, sizes=sizes, refused=pattern)
    if what == "cycle":
        ring = [n] + [g.name("fault") for _ in range(int(own.integers(0, 3)))]
        ops = [pick(own, ["Add", "Mul"])] + [pick(own, ["Relu", "Identity", "Neg"]) for _ in ring[1:]]
        g.ir.node(n, ops[0], [x, ring[-1]], shape=shape)
        for k in range(1, len(ring)):
            g.ir.node(ring[k], ops[k], [ring[k - 1]], shape=shape)
        o = g.name("out")
        g.ir.node(o, "Identity", [n], shape=shape)
        pattern = re.escape("ValueError: the IR graph has a cycle through node '%s' (%s)" % (n, ops[0])) + \
            "".join(re.escape("\nwhile importing node '%s' (%s)" % (m, op)) for m, op in
                    list(zip(ring, ops))[1:] + [(n, ops[0])])
        return o, v, dict(kind="graph_fault", what=what, ring=ops, refused=pattern)
    if what == "wide features":
        wide = g.name("wide")
        extents = [1] + pick(own, WIDE_EXTENTS)
        g.ir.node(wide, "DataInput", shape=extents)
        units = int(own.integers(1, 4))
        g.weights[n] = {"weights": np.ones((4, units), np.float32)}
        g.ir.node(n, "FullyConnected", [wide], shape=[1, units], units=units, use_bias=False)
        pattern = re.escape("ValueError: shape %s has no element count\nwhile importing node '%s' (FullyConnected)" % (
            _dims(extents[1:]), n))
        return x, v, dict(kind="graph_fault", what=what, extents=extents, refused=pattern)
    if what == "many nodes":
        # a chain of MANY_NODES Relus: the graph's nodes and operands alone pass the conversion's
        # budget, refused before the graph is parsed, naming how many there are in all (COUNTED)
        y = x
        for k in range(MANY_NODES):
            y = g.ir.node("%s_%d" % (n, k), "Relu", [y]).name
        return y, np.maximum(v, 0), dict(kind="graph_fault", what=what, count=MANY_NODES, refused=COUNTED)
    if what == "nesting":
        # a chain of nodes each listed before the one it reads: the import nests one level per node,
        # NESTING deep at most (a chain of as many converts, by value)
        count = int(pick(own, [NESTING, NESTING + 1, NESTING + int(own.integers(2, 20))]))
        op = pick(own, ["Identity", "Relu"])
        names = [n] + ["%s_%d" % (n, k) for k in range(1, count)]
        for k in reversed(range(count)):
            g.ir.node(names[k], op, [names[k - 1] if k else x], shape=shape)
        y = np.maximum(v, 0) if op == "Relu" else v
        form = dict(kind="graph_fault", what=what, count=count, op=op)
        if count > NESTING:
            deepest = names[count - 1 - NESTING]
            form["refused"] = re.escape("ValueError: producers listed after their consumers nest deeper than %d at "
                                        "node '%s'" % (NESTING, deepest)) + r"(.|\n)*'%s'" % names[-1]
        return names[-1], y, form
    if what == "missing input":
        op = pick(own, SECOND_OPERAND)
        g.ir.node(n, op, [x], shape=shape)
        pattern = re.escape("AssertionError: Bad index for accessing dnn node %s op input 1\nwhile importing node '%s' "
                            "(%s)" % (n, n, op))
        return n, v, dict(kind="graph_fault", what=what, op=op, refused=pattern)
    # a Conv of a window of k taps, dilated so far that it reaches past every element of the data
    if r != 4:
        y = g.name("image")
        shape = [1, 1, int(v.size), 1]
        g.ir.node(y, "Reshape", [x], shape=shape)
        x = y
    k, axis = int(own.integers(2, 4)), int(own.integers(1, 3))
    d = int(pick(own, [2 ** 62, 2 ** 63 - 1, 2 ** 61 + int(own.integers(1, 9)), 2 ** 40]))
    c, o = shape[3], int(own.integers(1, 3))
    taps = [1, 1, c, o]
    taps[axis - 1] = k
    dilations = [1, 1, 1, 1]
    dilations[axis] = d
    g.weights[n] = {"weights": np.ones(taps, np.float32)}
    g.ir.node(n, "Conv", [x], shape=shape[:3] + [o], kernel_shape=taps, strides=[1, 1, 1, 1], dilations=dilations,
              use_bias=False)
    given = shape[:3] + [o]
    given[axis] = _extent(shape[axis], k, d, 1)
    # (the input as the layer reads it: a zero pad of the height and width before it, folded into
    # the layer's padding, leaves it the pad's input)
    pattern = (re.escape("ValueError: Conv node '%s': the layer declares the output %s where its input "
                         % (n, _dims(shape[:3] + [o]))) + r"\[[0-9, ]+\]" +
               re.escape(", filter, strides, dilations and padding give %s" % _dims(given)))
    return n, v, dict(kind="graph_fault", what=what, taps=taps, dilation=d, refused=pattern)


WEIGHTED = ("Conv", "FullyConnected", "BatchNorm")
LAYERS = [conv, conv, conv_bn, pool, pool, max_pool_argmax, batch_norm, activation, activation, activation, softmax, binary,
          binary, binary, merge, concat, concat, transpose, pad, strided_slice, reduce, reduce, slice_, split,
          unpack_pack, pack, expand_squeeze, passthrough, fill, matmul]
LAST = [fully_connected, reshape]


def translators():
    """The IR operations of the importer's table: what the generator is to draw."""
    from lumeta_oxa.irlift import Irlift
    return sorted(name[len("import_"):] for name in dir(Irlift)
                  if name.startswith("import_") and name not in ("import_unknown",))


def drawn(case):
    """The IR operations a case's graph uses (for the harness's count of translators drawn)."""
    from lumeta_oxa import mmdnn_ir_pb2
    return {n.op for n in mmdnn_ir_pb2.GraphDef.FromString(case.files["m.pb"]).node}


def within_float32(y):
    """Whether a layer's finite values stay well inside float32's range: past it the source's
    float32 arithmetic overflows where the float64 reference does not (an infinity times weights of
    both signs is NaN in the file and in the source, a large finite number in the reference), and
    which values overflow is decided by rounding. The infinities a layer is given on purpose
    (conv's) are not finite values and pass."""
    y = np.asarray(y, np.float64)
    return not np.any(np.abs(y[np.isfinite(y)]) > 1e30)


def carried(g, m, v, y):
    """The rounding bound of a layer's result `y` of data `v` whose bound is `m`: the one the layer
    set (Graph.bound), else an estimate for a layer that moves, selects, sums or scales values: its
    data's largest bound scaled as the layer scales the largest magnitude, and its own rounding of a
    sum of as many terms as the data holds."""
    if g.bound is not None and np.shape(g.bound) == np.shape(y):
        return _bound(g.bound, y)
    top = float(np.max(np.abs(v[np.isfinite(v)]), initial=0))
    out = float(np.max(np.abs(y[np.isfinite(y)]), initial=0))
    m = float(np.max(m[np.isfinite(m)], initial=0))
    return _bound(np.full(np.shape(y), m * (out / top if top > 0 else 1.0) + _depth(v.size) * out), y)


# The models past those the fixed-seed sample pins (tests/python/test_verify_sample.py): forms added
# to every model alike are drawn from here on, so that the sample's models stay as they were.
SAMPLED = 1500


def chain(rng, seed, index, first=None, want=None, broken=None, cycle=0):
    """A chain of layers; `first` (a layer function) is the first layer's, using `want`; `broken`
    ("object array", "dtype state" or one of WEIGHT_FAULTS), where the weight file is there, the
    entry it holds or the file broken; one of GRAPH_FAULTS, "unknown op" or "unknown fill": a graph
    refused, operations no translator takes or a Fill computed from one after the last layer
    (graph_fault, unknown_op, unknown_fill); `cycle`: how many times the fault slot walked its faults
    before (which walks the kinds of some of them in turn)."""
    rank = pick(rng, [4, 4, 4, 4, 2, 3])
    if first is not None and not getattr(first, "generic", False):
        rank = 4
    shape = [1] + [int(rng.integers(2 if rank == 4 else 1, 9)) for _ in range(rank - 2)] + [int(rng.integers(1, 6))]
    if rank == 2:
        shape = [int(rng.integers(1, 4)), int(rng.integers(1, 9))]
    feed = rng.standard_normal(shape).astype(np.float32)
    named = np.random.default_rng([seed, ROUTE_ID, index, 7])
    g = Graph(want, np.random.default_rng([seed, ROUTE_ID, index, 1]), np.random.default_rng([seed, ROUTE_ID, index, 5]),
              np.random.default_rng([seed, ROUTE_ID, index, 6]), named)
    if named.integers(4) == 0:
        g.tail = (int(named.integers(1, 8)), pick(named, READ_TAILS))
    # (drawn apart from both generators, so that every other draw of the model stays as it was)
    g.half = bool(np.random.default_rng([seed, ROUTE_ID, index, 2]).integers(3) == 0)
    g.half_consts = bool(np.random.default_rng([seed, ROUTE_ID, index, 3]).integers(4) == 0)
    g.late = index >= 2 * len(SCHEDULE)
    g.chains = np.random.default_rng([seed, ROUTE_ID, index, 21])
    g.spellings = np.random.default_rng([seed, ROUTE_ID, index, 51])
    g.refusing = np.random.default_rng([seed, ROUTE_ID, index, 52]) if index >= SAMPLED else None
    g.cuts = np.random.default_rng([seed, ROUTE_ID, index, 22])
    g.lists = np.random.default_rng([seed, ROUTE_ID, index, 31])
    g.subs = np.random.default_rng([seed, ROUTE_ID, index, 32])
    g.bare_reads = np.random.default_rng([seed, ROUTE_ID, index, 34])
    g.pools = np.random.default_rng([seed, ROUTE_ID, index, 38])
    g.joins = np.random.default_rng([seed, ROUTE_ID, index, 40])
    if broken in FAULTS:
        # (from one more) the models of the fault slot name their nodes with a Latin-1 letter past
        # ASCII, which a respelt pickle may write in a key as a Python 2 string of Latin-1 bytes
        g.accent = pick(np.random.default_rng([seed, ROUTE_ID, index, 35]), ["é", "ß", "ø", "Ä"])
    if rank == 4 and g.extra.integers(3) == 0:
        shape[2] = shape[1]   # a square image
        feed = feed.reshape(-1)[:int(np.prod(shape))]
        feed = np.resize(feed, shape).astype(np.float32)
    coded = coded_draw(seed, ROUTE_ID, index)
    if coded:
        feed = on_grid(feed)
    g.ir.node("x", "DataInput", shape=[-1] + shape[1:] if shape[0] == 1 and rng.integers(4) == 0 else shape)
    x, v, forms = "x", feed.astype(np.float64), []
    m = _magnitude(v)   # (the rounding bound of v: see carried)

    def run(layer, *args):
        """A layer made of the data (its result or None), given the data's rounding bound."""
        g.m, g.bound = m, None
        return layer(*args)

    def take(made):
        """The data made by a layer (what `run` returned), its bound carried (see carried)."""
        nonlocal x, v, m
        x, y, form = made
        m, v = carried(g, m, v, y), y
        forms.append(form)
        return form
    opening = np.random.default_rng([seed, ROUTE_ID, index, 77])
    if index >= SAMPLED and broken is None and opening.integers(6) == 0:
        # (drawn apart, before the first layer of a sixth of the models past the fixed-seed sample's)
        # the input read as a batch of two and back, its declared extents open past the batch
        made = run(open_early, opening, g, x, v)
        if made is not None:
            take(made)
    count = int(rng.integers(1, 5))
    # A variable-read node before layer `read_at` (count: after the last), drawn apart (read_node).
    read_at = int(named.integers(count + 1)) if named.integers(4) == 0 else None
    for k in range(count + 1):
        if k == read_at:
            form = take(run(read_node, g, x, v))
            if "refused" in form:
                break
        if k == count:
            break
        table = [f for f in LAYERS + (LAST if k == count - 1 else []) if v.ndim == 4 or getattr(f, "generic", False)]
        for attempt in range(20):
            mark, weights, names = len(g.ir.graph.node), dict(g.weights), (g.count, list(g.made_up), list(g.taken),
                                                                             list(g.outputs))
            layer = table[int(rng.integers(len(table)))]
            if k == 0 and first is not None and attempt < 10:
                layer = first
            elif k == count - 1 and attempt == 0 and (g.extra.integers(20) == 0 or (
                    g.refusing is not None and g.refusing.integers(7) == 0)):
                # (drawn apart, as the last layer one time in twenty, and past the fixed-seed
                # sample's models one time in seven of the others)
                layer = refused_form
            made = run(layer, rng, g, x, v)
            if made is not None and made[1].ndim >= 1 and 0 < made[1].size <= 4096 and made[1].ndim <= 5 \
                    and within_float32(made[1]):
                break
            del g.ir.graph.node[mark:]   # a layer drawn but not taken leaves nothing behind
            g.weights, (g.count, g.made_up, g.taken, g.outputs) = weights, names
        else:
            continue
        form = take(made)
        g.want = None
        if "refused" in form:
            break
    if (not forms or "refused" not in forms[-1]) and named.integers(5) == 0:
        take(run(fc_declared, g, x, v))   # (drawn apart, after the last layer now and then)
    doubling = np.random.default_rng([seed, ROUTE_ID, index, 12])
    if forms and "refused" not in forms[-1] and v.ndim == 4 and v.size * 4 <= 4096 and doubling.integers(6) == 0:
        take(run(doubling_twins, doubling, g, x, v))   # (drawn apart, after the last layer now and then)
    paddings = np.random.default_rng([seed, ROUTE_ID, index, 13])
    if forms and "refused" not in forms[-1] and v.ndim == 4 and g.late and paddings.integers(8) == 0:
        # (drawn apart, after the last layer now and then) a MaxPoolWithArgmax of a padding it does not take
        made = run(max_pool_argmax, paddings, g, x, v, True)
        if made is not None:
            take(made)
    taps = np.random.default_rng([seed, ROUTE_ID, index, 23])
    if forms and "refused" not in forms[-1] and v.ndim == 4 and g.late and taps.integers(8) == 0:
        # (drawn apart, after the last layer now and then) a Conv of a filter without taps
        for _ in range(10):
            made = run(conv_no_taps, taps, g, x, v)
            if made is not None:
                take(made)
                break
    if forms and "refused" not in forms[-1] and g.late and g.chains.integers(4) == 0:
        # (drawn apart, after the last layer now and then) a Fill of dims a chain computes
        take(run(fill, g.chains, g, x, v, True))
    wide = np.random.default_rng([seed, ROUTE_ID, index, 26])
    if forms and "refused" not in forms[-1] and g.late and wide.integers(8) == 0:
        # (drawn apart, after the last layer now and then) a Fill of dims cut out of the Shape of a
        # second input that declares an extent past int32 or int32's largest
        take(run(fill_wide, wide, g, x, v))
    late = np.random.default_rng([seed, ROUTE_ID, index, 37])
    if forms and "refused" not in forms[-1] and g.late and broken is None and late.integers(8) == 0:
        # (drawn apart, after the last layer now and then) a form of LATE_FORMS
        take(run(late_form, late, g, x, v))
    batches = np.random.default_rng([seed, ROUTE_ID, index, 53])
    if forms and "refused" not in forms[-1] and index >= SAMPLED and broken is None and v.size <= 1024 and \
            batches.integers(2) == 0:
        # (drawn apart, after the last layer of half the models past the fixed-seed sample's)
        # a layer of data holding a batch, its declared shape open now and then
        take(run(batched, batches, g, x, v))
    declaring = np.random.default_rng([seed, ROUTE_ID, index, 75])
    if forms and "refused" not in forms[-1] and index >= SAMPLED and broken is None and v.size <= 1024 and \
            declaring.integers(6) == 0:
        # (drawn apart, after the last layer of a sixth of the models past the fixed-seed sample's)
        # a layer over a batch of two declaring its batch open, as it is or otherwise
        made = run(declared_batch, declaring, g, x, v)
        if made is not None:
            take(made)
    shapeless = np.random.default_rng([seed, ROUTE_ID, index, 79])
    fed = {}
    if forms and "refused" not in forms[-1] and index >= SAMPLED and broken is None and shapeless.integers(8) == 0:
        # (drawn apart, after the last layer of an eighth of the models past the fixed-seed sample's)
        # a second input that declares no extents, added to the data
        node, y, form, (name, value) = run(shapeless_input, shapeless, g, x, v)
        take((node, y, form))
        fed[name] = value
    if broken in ("unknown op", "unknown fill") or broken in GRAPH_FAULTS:
        # (drawn apart, after the last layer) operations no translator takes, or a graph refused
        if forms and "refused" not in forms[-1]:
            own = np.random.default_rng([seed, ROUTE_ID, index, 33])
            take(run(unknown_op, own, g, x, v) if broken == "unknown op" else run(unknown_fill, own, g, x, v)
                 if broken == "unknown fill" else run(graph_fault, own, g, x, v, broken))
        broken = None
    reader = None
    values = [v]
    if forms and "refused" not in forms[-1] and g.extra.integers(8) == 0:
        # the result read by a NoOp alone, as data or through a control input (or by a node of no
        # operation): it is still the output
        reader = pick(g.extra, ["data", "control"])
        # (drawn apart, now and then) the reader a node that names no operation at all, which
        # reads nothing either
        blank = reader == "data" and np.random.default_rng([seed, ROUTE_ID, index, 39]).integers(3) == 0
        reader = "no op" if blank else reader
        g.ir.node(g.name("noop"), "" if blank else "NoOp", [x if reader != "control" else "^" + x])
    elif forms and "refused" not in forms[-1] and g.extra.integers(16) == 0:
        # the result given as several outputs, each an Identity of it ("side"), of an Identity of
        # it ("forked"), or three of them ("three")
        reader = pick(g.extra, ["side", "forked", "three"])
        src = x
        if reader == "forked":
            src = g.name("identity")
            g.ir.node(src, "Identity", [x], shape=list(v.shape))
        outs = [g.name("out") for _ in range(3 if reader == "three" else 2)]
        for o in outs:
            g.ir.node(o, "Identity", [src], shape=list(v.shape))
        values = [v] * len(outs)
        reader = "identity outputs: " + reader
    values = g.outputs + values
    feeds = {"x": feed, **fed}
    if g.extra.integers(12) == 0:
        # a second input that nothing reads: an input of the file, not an output
        idle = [int(d) for d in g.extra.integers(1, 5, size=int(g.extra.integers(1, 4)))]
        g.ir.node("idle", "DataInput", shape=idle)
        feeds["idle"] = g.extra.standard_normal(idle).astype(np.float32)
    files = {"m.pb": g.ir.graph.SerializeToString()}
    # The weight file: present when a layer has weights; else absent or holding no entry. A model
    # with weights and a file without their entries is refused at the first weighted layer.
    # (a model of PATTERNS draws a fold's conditions: its weight file is never one the reader refuses)
    turn, entry = divmod(index, len(SCHEDULE))
    patterned = bool(turn % 2) and entry < len(PATTERNS) and broken is None
    weight_file = "present" if g.weights else pick(rng, ["absent", "absent", "empty"])
    if g.weights and rng.integers(8) == 0 and not patterned:
        weight_file = "empty"
    if g.plain_weights:
        weight_file = "present"
    # How the weight file is written (drawn apart): the pickle protocol np.save uses (3) or another
    # a reader meets (2, 4), float32 arrays or float64 ones holding the same values; now and then,
    # past the first two turns of the schedule (which draw every translator and pattern into models
    # checked by value), a file the reader must refuse naming it and the reason (protocol 5's
    # buffers, a big-endian array, a dtype or ndarray of another module than numpy).
    side = np.random.default_rng([seed, ROUTE_ID, index, 4])
    protocol, wide = int(pick(side, [3, 3, 3, 2, 4])), bool(side.integers(6) == 0) and not g.half
    odd = pick(side, ["none"] * 18 + ["protocol 5", "big-endian"])
    if odd == "none" and side.integers(19) == 0:
        odd = "%s.%s" % (pick(side, ["builtins", "numpy.ma", "copyreg"]), pick(side, ["dtype", "ndarray"]))
    # (from a generator of its own, so that the other files stay as they were) one entry of the file
    # the reader must refuse: an object array, or a numeric one whose dtype's state is malformed
    entry = np.random.default_rng([seed, ROUTE_ID, index, 16])
    if odd == "none" and entry.integers(6) == 0:
        odd = pick(entry, ["object array", "dtype state"])
    # (from one more) each array's dtype given by a descriptor that carries a byte order, its state
    # (BUILD) left out or numpy's: without a state the descriptor's order holds (see _ordered)
    orders = np.random.default_rng([seed, ROUTE_ID, index, 24])
    if odd == "none" and orders.integers(2) == 0:
        odd = "descriptor order"
    # (from one more) the fault of a file drawn broken as one of WEIGHT_FAULTS (see _faulty); and
    # (from one more) how every file lays out its arrays and holds its dictionary (see _laid_out)
    faults = np.random.default_rng([seed, ROUTE_ID, index, 29])
    layout = np.random.default_rng([seed, ROUTE_ID, index, 28])
    bare = False
    if broken is not None:
        odd = broken
    refusal = forms[-1].get("refused") if forms else None
    counted = refusal == COUNTED
    if counted:
        nodes = g.ir.graph.node
        refusal = r"the graph of the model's %d nodes and %d operands would pass the conversion's memory budget" % (
            len(nodes), sum(len(node.input) for node in nodes))
    if weight_file != "present" or not g.weights or refusal is not None or index < 2 * len(SCHEDULE) or \
            g.plain_weights or patterned:
        odd = "none"
    if weight_file != "absent":
        held = {n: {k: a.astype(np.float16) if g.half else a.astype(np.float64) if wide else a for k, a in w.items()}
                for n, w in g.weights.items()}
        if odd == "big-endian":
            held = {n: {k: a.astype(a.dtype.newbyteorder(">")) for k, a in w.items()} for n, w in held.items()}
        if "." in odd:
            protocol = min(protocol, 3)   # (whose globals are text lines, which another module's name replaces)
        if odd in ("object array", "dtype state"):
            broken = _broken_entry(entry, held, odd)
        # (whether the pickle is respelt and the header spelt otherwise: see below)
        respelt = np.random.default_rng([seed, ROUTE_ID, index, 27])
        spelt = np.random.default_rng([seed, ROUTE_ID, index, 25])
        respelling = index >= 2 * len(SCHEDULE) and odd != "protocol 5" and respelt.integers(2) == 0
        spelling = index >= 2 * len(SCHEDULE) and spelt.integers(2) == 0
        fortran, root = _laid_out(layout, held)
        if root.startswith("bare") and (respelling or spelling):
            root = "npy"   # (a bare pickle has no header to spell, and a respelt one may leave out PROTO)
        bare = root.startswith("bare")
        if odd == "descriptor order":
            broken = _ordered(orders, held)
        replace = None   # (the bytes of a text the file breaks, and what it holds in their place)
        if odd in WEIGHT_FAULTS:
            made, fault, broken = _faulty(faults, held, odd, {n.name: n.op for n in g.ir.graph.node}, cycle)
            replace = broken.pop("_replace", None) if isinstance(broken, dict) else None
            root = "faulty" if odd == "root" else root
        files["m.npy"] = _weight_file(made if root == "faulty" else held if weight_file == "present" else {},
                                      5 if odd == "protocol 5" else protocol,
                                      None if root in ("faulty", "bare dict") else ROOT_SHAPES.get(root, ()))
        if "." in odd:
            module, name = odd.rsplit(".", 1)
            files["m.npy"] = files["m.npy"].replace(b"cnumpy\n%s\n" % name.encode(),
                                                    b"c%s\n%s\n" % (module.encode(), name.encode()))
    first = next((n for n in g.ir.graph.node if n.name in g.weights), None)
    if first is not None and "data_format" in first.attr and first.attr["data_format"].s == b"NCHW":
        pass   # (its layout is refused before its weights are looked up)
    elif weight_file == "empty" and g.weights and not counted:   # (the graph's count is refused first)
        refusal = r"KeyError: '%s'\n%s node '%s' has no entry in the weight file" % (first.name, first.op, first.name)
    elif odd in WEIGHT_FAULTS:
        refusal = fault
    elif odd != "none":
        refusal = None if odd == "descriptor order" and ">" not in broken else r"invalid weight file '[^']*m\.npy': " + (
            "big-endian arrays are not accepted" if odd in ("big-endian", "descriptor order") else
            "malformed dtype state" if odd == "dtype state" else
            re.escape("'%s/%s' is an object array, not a numeric array" % broken[:2]) if odd == "object array" else
            r"the pickle refers to numpy\.[\w.]*_frombuffer; only dictionaries and numpy arrays are accepted"
            if odd == "protocol 5" else
            r"the pickle refers to %s; only dictionaries and numpy arrays are accepted" % re.escape(odd))
    if weight_file != "absent":
        form_file = dict(protocol=protocol, float64=wide, odd=odd, **({"entry": broken[2]} if odd in (
            "object array", "dtype state") else {"orders": broken} if odd == "descriptor order" else
            {"fault": broken} if odd in WEIGHT_FAULTS else {}), fortran=fortran, root=root, bare=bare)
        # (from one more) past the schedule's first two turns, half the pickles spelt by other opcodes
        # the reader takes (see _respelt); half of those, where nothing else is refused and the file
        # is read, holding one it refuses
        # (not the texts of a fault: the respelling may write bytes as a Python 2 string, which the
        # reader takes as text, and writes a text as its Latin-1 bytes)
        if respelling and odd not in ("latin1", "name", "descr", "array state", "call"):
            refused = pick(respelt, REFUSED_OPCODES) if refusal is None and weight_file == "present" and \
                respelt.integers(2) == 0 and not g.plain_weights else None
            if refusal is None and weight_file == "present" and not g.plain_weights and \
                    apart(respelt, 72).integers(3) == 0:
                refused = "UNDERFLOW"   # (drawn apart: an operation reading more than the stack holds)
            made = _respelt(respelt, files["m.npy"], refused, check=refusal is None)
            if made is not None:
                files["m.npy"], form_file["opcodes"], reason = made
                if reason is not None:
                    refusal = r"invalid weight file '[^']*m\.npy': " + re.escape(reason)
        # (from one more) a pickle not respelt that names the array reconstruction's module as numpy 2
        # does (numpy._core.multiarray), half the time: read alike
        core = np.random.default_rng([seed, ROUTE_ID, index, 36])
        if "opcodes" not in form_file and protocol <= 3 and core.integers(2) == 0:
            files["m.npy"] = files["m.npy"].replace(b"cnumpy.core.multiarray\n_reconstruct\n",
                                                    b"cnumpy._core.multiarray\n_reconstruct\n")
            form_file["core"] = "numpy._core"
        # (from one more) past the schedule's first two turns, half the .npy headers spelt otherwise
        # than numpy spells them (see _spelt); half of those, where nothing else is refused, in a
        # form the reader refuses
        if spelling:
            fault = pick(spelt, NPY_FAULTS) if refusal is None and spelt.integers(2) == 0 and not g.plain_weights \
                else None
            files["m.npy"], form_file["header"], reason = _spelt(spelt, files["m.npy"], fault)
            if reason is not None:
                refusal = r"invalid weight file '[^']*m\.npy': " + re.escape(reason)
        if bare:   # the pickle alone
            files["m.npy"] = files["m.npy"][10 + int.from_bytes(files["m.npy"][8:10], "little"):]
        if replace is not None:
            assert files["m.npy"].count(replace[0]) == 1, "the text to break is not in the pickle once"
            files["m.npy"] = files["m.npy"].replace(*replace)
        if odd == "neither":
            files["m.npy"] = _neither(broken, held)
        # (from one more) now and then, where nothing else is refused and the file is read, the file
        # cut short within its pickle, after its header where it has one: the reader runs out of
        # bytes before the pickle's STOP, and must not read on past them
        cut = np.random.default_rng([seed, ROUTE_ID, index, 43])
        if refusal is None and weight_file == "present" and odd == "none" and not g.plain_weights and \
                index >= 2 * len(SCHEDULE) and cut.integers(4) == 0:
            data = files["m.npy"]
            start = 0 if bare else 10 + int.from_bytes(data[8:10], "little") if data[6] == 1 else \
                12 + int.from_bytes(data[8:12], "little")
            # (drawn apart, a third of them) whole, but the length of its longest sized argument
            # (the array's bytes) claiming gigabytes past the file's end
            lying = _length_past_end(data, start) if apart(cut, 44).integers(3) == 0 else None
            if lying is not None:
                files["m.npy"], form_file["length_past_end"] = lying
            else:
                files["m.npy"] = data[:int(cut.integers(start + 1, len(data)))]
                form_file["cut"] = dict(at=len(files["m.npy"]) - start, of=len(data) - start)
            refusal = r"invalid weight file '[^']*m\.npy': the pickle ends early"
    else:
        form_file = {}
    form = dict(input=shape, layers=forms, weight_file=weight_file, made_up_names=list(g.taken), noop_reader=reader,
                weight_pickle=form_file,
                coded=coded, float16_weights=bool(g.half and g.weights and weight_file == "present"),
                float16_consts=g.half_consts, idle_input=len(feeds) > 1, own_lists=g.listed, accent=g.accent,
                left_out=sorted("%s.%s" % (n.name, a) for n in g.ir.graph.node for a in g.left_out.get(n.name, [])),
                read_nodes=[n.name for n in g.ir.graph.node if n.name.endswith("/read")], read_alone=g.read_alone)
    return Case("mmdnn", seed, index, form, files, "m", {}, feeds, [("float",)] * len(values),
                reference=[] if refusal else values, refusal=refusal, coded=coded,
                refusals=tuple(f["refusable"] for f in forms if "refusable" in f),
                bounds=None if refusal else [None] * len(g.outputs) + [m] * (len(values) - len(g.outputs)),
                judge=fill_leftovers if any("removed" in f or "unread" in f for f in forms) else None)


def _length_past_end(data, start):
    """The weight file `data`, its pickle from `start`, with the length of the longest argument
    given with its length (4 or 8 bytes of it) raised to 2^31 - 1 or 2^40 bytes: (file, form), or
    None for a pickle of no such argument."""
    import pickletools
    widths = {"BINBYTES": 4, "BINUNICODE": 4, "BINSTRING": 4, "BINBYTES8": 8, "BINUNICODE8": 8}
    longest = None
    for op, arg, pos in pickletools.genops(data[start:]):
        if op.name in widths and (longest is None or len(arg) > longest[2]):
            longest = (pos, widths[op.name], len(arg))
    if longest is None:
        return None
    pos, width, _ = longest
    claimed = 2 ** 31 - 1 if width == 4 else 2 ** 40
    at = start + pos + 1
    return data[:at] + claimed.to_bytes(width, "little") + data[at + width:], dict(at=pos, claimed=claimed)


def fill_leftovers(model, case):
    """The nodes a Fill's removal takes (form["removed"]: its dims' producers and whatever feeds
    them alone), and the results nothing reads (form["unread"]: a MaxPoolWithArgmax's argmax),
    leave no layer in the file that no output needs."""
    taken = {n for f in case.form["layers"] for n in f.get("removed", []) + f.get("unread", [])}
    needed, todo = set(), list(model.outputs)
    while todo:
        k = todo.pop()
        if k not in needed:
            needed.add(k)
            todo.extend(model.layers[k].inputs)
    idle = [k for k, layer in enumerate(model.layers) if k not in needed and layer.name in taken]
    if idle:
        raise Mismatch("idle", "layers of nodes a Fill's removal takes or results nothing reads, which no output needs: %s" % ", ".join(
            "%d (%s %r)" % (k, model.layers[k].op, model.layers[k].name) for k in idle))


def _weight_file(weights, protocol, shape=()):
    """The .npy bytes np.save writes for a dictionary (a 0-d object array, pickled), pickled with
    `protocol`; with `shape` an object array of another shape of one element holding it (None: the
    object `weights` itself pickled)."""
    import pickle
    buf = io.BytesIO()
    held = weights
    if shape is not None:
        held = np.empty(shape, dtype=object)
        held.reshape(-1)[0] = weights
    shape = held.shape if isinstance(held, np.ndarray) else ()
    np.lib.format.write_array_header_1_0(buf, {"descr": "|O", "fortran_order": False, "shape": shape})
    pickle.dump(held, buf, protocol=protocol)
    return buf.getvalue()


# The opcodes of the pickle machine a weight file may not use, each with a form that would stand in
# for a value of the kind it is drawn for (see _respelt)
REFUSED_OPCODES = ["INT", "LONG", "LONG4", "UNICODE", "STRING", "PUT", "GET", "BINPERSID", "DUP", "EMPTY_SET",
                   "BYTEARRAY8", "NEWOBJ"]
# The operations that take objects off the stack (POP, REDUCE, BUILD, TUPLE1, TUPLE2, APPEND,
# SETITEM, STACK_GLOBAL, STOP) and those that read its top in place (BINPUT, MEMOIZE), one of which
# a refused pickle puts where the stack holds nothing or a MARK on top ("UNDERFLOW", see _respelt)
UNDERFLOWS = [[b"0", b"R", b"b", b"\x85", b"\x86", b"a", b"s", b"\x93", b"."], [b"q\x00", b"\x94"]]


# The names of Latin-1 the reader takes in an encoding of bytes (Python writes the first)
ENCODINGS = ["latin1", "latin-1", "iso-8859-1"]


def _respelt(rng, data, refused=None, check=True):
    """The .npy bytes `data` (a header, then the pickle Python writes) whose pickle spells the same
    objects with opcodes drawn among the spellings the reader takes: no PROTO or any protocol's, the
    opcodes in frames or not; ints by BININT1, BININT2, BININT or LONG1 (of any width that holds
    them); texts by SHORT_BINUNICODE, BINUNICODE or BINUNICODE8, a dictionary's keys by the byte
    strings of the older protocols too (SHORT_BINSTRING, BINSTRING: the key's Latin-1 bytes); bytes
    by SHORT_BINBYTES, BINBYTES, BINBYTES8, SHORT_BINSTRING, BINSTRING or an encoding of their
    Latin-1 text (as protocol 2 writes them; Latin-1 by any name of ENCODINGS); tuples by TUPLE1-3 or
    MARK ... TUPLE; lists and dictionaries built
    empty and filled item by item or in batches, or from a MARK; globals by GLOBAL or STACK_GLOBAL;
    the memo written by MEMOIZE, BINPUT or LONG_BINPUT, in turn or at indices far apart (then read
    back by BINGET or LONG_BINGET), its entries never read back kept or not; now and then an object
    pushed and popped again. With `refused` (one of REFUSED_OPCODES), that opcode where a value of
    its kind stands (or pushed and popped), which the reader refuses; None where no value of its kind
    is written. With "UNDERFLOW", an operation of UNDERFLOWS first or right after a MARK, where the
    stack holds nothing or the mark on top: the reader refuses it. With `check`, the Python
    unpickler must read the respelt pickle as the same objects.
    (the bytes, what was drawn, the reason the reader gives or None)"""
    import pickle
    import pickletools
    start = 10 + int.from_bytes(data[8:10], "little")
    stack, memo, mark = [], {}, object()

    def popped_to_mark():
        k = len(stack) - 1 - stack[::-1].index(mark)
        items = stack[k + 1:]
        del stack[k:]
        return items

    for op, arg, _ in pickletools.genops(data[start:]):
        name = op.name
        if name in ("PROTO", "FRAME"):
            continue
        if name == "STOP":
            root = stack.pop()
            break
        if name == "MARK":
            stack.append(mark)
        elif name in ("BININT", "BININT1", "BININT2", "LONG1"):
            stack.append({"k": "int", "v": arg})
        elif name in ("NONE", "NEWTRUE", "NEWFALSE"):
            stack.append({"k": "atom", "v": name})
        elif name == "BINFLOAT":
            stack.append({"k": "float", "v": arg})
        elif name in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"):
            stack.append({"k": "text", "v": arg})
        elif name in ("SHORT_BINBYTES", "BINBYTES", "BINBYTES8"):
            stack.append({"k": "bytes", "v": bytes(arg)})
        elif name in ("EMPTY_TUPLE", "EMPTY_LIST", "EMPTY_DICT"):
            stack.append({"k": name[6:].lower(), "items": []})
        elif name in ("TUPLE1", "TUPLE2", "TUPLE3"):
            count = int(name[-1])
            items = stack[-count:]
            del stack[-count:]
            stack.append({"k": "tuple", "items": items})
        elif name in ("TUPLE", "LIST", "DICT"):
            stack.append({"k": name.lower(), "items": popped_to_mark()})
        elif name in ("APPEND", "SETITEM"):
            count = 1 if name == "APPEND" else 2
            stack[-count - 1]["items"].extend(stack[-count:])
            del stack[-count:]
        elif name in ("APPENDS", "SETITEMS"):
            items = popped_to_mark()
            stack[-1]["items"].extend(items)
        elif name == "GLOBAL":
            stack.append({"k": "global", "v": arg.split(" ")})
        elif name == "STACK_GLOBAL":
            named = stack[-2:]
            del stack[-2:]
            stack.append({"k": "global", "v": [(i["v"] if i["k"] == "get" else i)["v"] for i in named]})
        elif name in ("REDUCE", "BUILD"):
            node = {"k": name.lower(), "items": stack[-2:]}
            del stack[-2:]
            fn, args = [i["v"] if i["k"] == "get" else i for i in node["items"]]
            if name == "REDUCE" and fn["k"] == "global" and fn["v"] == ["_codecs", "encode"]:
                # (protocol 2's bytes: the encoding of their Latin-1 text)
                first = args["items"][0]
                first = first["v"] if first["k"] == "get" else first
                node = {"k": "bytes", "v": first["v"].encode("latin1")}
            stack.append(node)
        elif name in ("BINPUT", "LONG_BINPUT", "MEMOIZE"):
            at = len(memo) if name == "MEMOIZE" else arg
            memo[at] = stack[-1]
            stack[-1]["memo"] = at
        elif name in ("BINGET", "LONG_BINGET"):
            memo[arg]["read"] = True
            stack.append({"k": "get", "v": memo[arg]})
        else:
            raise AssertionError("the pickle uses %s" % name)

    out = []
    far = bool(rng.integers(3) == 0)   # memo indices far apart (no MEMOIZE then)
    next_index = [int(rng.integers(0, 300)) if far else 0]
    places = {}   # id(node) -> its index in the memo written
    stand_ins = []   # where the refused opcode may stand: (place in out, bytes)

    def chosen(*names):
        return str(pick(rng, list(names)))

    def integer(v):
        forms = ["LONG1"] + (["BININT"] if -2 ** 31 <= v < 2 ** 31 else []) + \
            (["BININT2"] if 0 <= v < 2 ** 16 else []) + (["BININT1"] if 0 <= v < 2 ** 8 else [])
        form = chosen(*forms)
        if form == "LONG1":
            least = 0 if v == 0 else ((v if v > 0 else ~v).bit_length() + 8) // 8
            width = int(rng.integers(least, 9))
            return b"\x8a" + bytes([width]) + v.to_bytes(width, "little", signed=True)
        code, width = {"BININT": (b"J", 4), "BININT2": (b"M", 2), "BININT1": (b"K", 1)}[form]
        return code + v.to_bytes(width, "little", signed=form == "BININT")

    def sized(codes, raw):
        """`raw` by the opcode of codes (1-, 4- and 8-byte lengths) drawn among those holding it."""
        widths = [w for w in (1, 4, 8) if w in codes and (w > 1 or len(raw) < 256)]
        w = int(pick(rng, widths))
        return codes[w] + len(raw).to_bytes(w, "little") + raw

    def text(v, key=False):
        raw = v.encode("utf8")
        if key and all(ord(ch) < 256 for ch in v) and rng.integers(4) == 0:
            return sized({1: b"U", 4: b"T"}, v.encode("latin1"))   # (Python 2's str: Latin-1 bytes)
        return sized({1: b"\x8c", 4: b"X", 8: b"\x8d"}, raw)

    def store(node):
        if "memo" not in node or not (node.get("read") or rng.integers(2)):
            return
        at = next_index[0]
        places[id(node)] = at
        if far:
            next_index[0] += int(rng.integers(1, 300))
            form = "LONG_BINPUT" if at >= 256 else chosen("BINPUT", "LONG_BINPUT")
        else:
            next_index[0] += 1
            form = chosen("MEMOIZE", "BINPUT", "LONG_BINPUT") if at < 256 else chosen("MEMOIZE", "LONG_BINPUT")
        out.append({"MEMOIZE": b"\x94", "BINPUT": b"q" + bytes([at % 256]),
                    "LONG_BINPUT": b"r" + at.to_bytes(4, "little")}[form])
        stand_ins.append(("PUT", len(out) - 1, b"p%d\n" % at, "p"))

    def marked(items, closing, key_at=None):
        out.append(b"(")
        stand_ins.append(("UNDERFLOW", len(out), None, None))
        for i, item in enumerate(items):
            emit(item, key=key_at is not None and i % 2 == key_at)
        out.append(closing)

    def filled(node, one, many, step):
        items = node["items"]
        k = 0
        while k < len(items):
            if rng.integers(2):
                for item in items[k:k + step]:
                    emit(item, key=step == 2 and item is items[k])
                out.append(one)
                k += step
            else:
                count = step * int(rng.integers(1, len(items) // step + 1))
                marked(items[k:k + count], many, 0 if step == 2 else None)
                k += count

    def emit(node, key=False):
        k = node["k"]
        if k == "int":
            out.append(integer(node["v"]))
            stand_ins.append(("INT", len(out) - 1, b"I%d\n" % node["v"], "I"))
            stand_ins.append(("LONG", len(out) - 1, b"L%dL\n" % node["v"], "L"))
            raw = node["v"].to_bytes(max(1, (node["v"].bit_length() + 8) // 8), "little", signed=True)
            stand_ins.append(("LONG4", len(out) - 1, b"\x8b" + len(raw).to_bytes(4, "little") + raw, "\x8b"))
        elif k == "atom":
            out.append({"NONE": b"N", "NEWTRUE": b"\x88", "NEWFALSE": b"\x89"}[node["v"]])
        elif k == "float":
            out.append(b"G" + np.float64(node["v"]).astype(">f8").tobytes())
        elif k == "text":
            out.append(text(node["v"], key))
            stand_ins.append(("UNICODE", len(out) - 1, b"V" + node["v"].encode("raw_unicode_escape") + b"\n", "V"))
        elif k == "bytes":
            raw = node["v"]
            if rng.integers(4) == 0:   # _codecs.encode(raw as Latin-1 text, "latin1" or another name of it)
                emit({"k": "global", "v": ["_codecs", "encode"]})
                out.append(text(raw.decode("latin1")) + text(str(pick(rng, ENCODINGS))) + b"\x86R")
            else:
                out.append(sized({1: b"C", 4: b"B", 8: b"\x8e"}, raw) if rng.integers(3) else
                           sized({1: b"U", 4: b"T"}, raw))
                stand_ins.append(("STRING", len(out) - 1, b"S" + repr(raw.decode("latin1")).encode("latin1") + b"\n", "S"))
                stand_ins.append(("BYTEARRAY8", len(out) - 1, b"\x96" + len(raw).to_bytes(8, "little") + raw, "\x96"))
        elif k == "tuple":
            items = node["items"]
            if len(items) <= 3 and rng.integers(3):
                for item in items:
                    emit(item)
                out.append(b")" if not items else bytes([0x84 + len(items)]))
            else:
                marked(items, b"t")
        elif k in ("list", "dict"):
            one, many, whole, empty = (b"a", b"e", b"l", b"]") if k == "list" else (b"s", b"u", b"d", b"}")
            step = 1 if k == "list" else 2
            if rng.integers(3) == 0:
                marked(node["items"], whole, 0 if step == 2 else None)
                store(node)
                return
            out.append(empty)
            store(node)
            filled(node, one, many, step)
            return
        elif k == "global":
            module, name = node["v"]
            if rng.integers(2):
                out.append(b"c%s\n%s\n" % (module.encode(), name.encode()))
            else:
                out.append(text(module) + text(name) + b"\x93")
        elif k in ("reduce", "build"):
            for item in node["items"]:
                emit(item)
            out.append(b"R" if k == "reduce" else b"b")
        elif k == "get":
            at = places[id(node["v"])]
            out.append(b"h" + bytes([at]) if at < 256 and rng.integers(2) else b"j" + at.to_bytes(4, "little"))
            stand_ins.append(("GET", len(out) - 1, b"g%d\n" % at, "g"))
        store(node)
        if rng.integers(20) == 0:   # an object pushed and popped again
            out.append(integer(int(rng.integers(0, 70000))) + b"0")
        stand_ins.extend([("DUP", len(out), b"20", "2"), ("EMPTY_SET", len(out), b"\x8f0", "\x8f"),
                          ("BINPERSID", len(out), b"NQ0", "Q"), ("NEWOBJ", len(out), b"c_codecs\nencode\n)\x810", "\x81")])

    stand_ins.append(("UNDERFLOW", 0, None, None))
    emit(root)
    out.append(b".")
    reason = None
    if refused == "UNDERFLOW":
        k = 0 if rng.integers(2) else pick(rng, [s[1] for s in stand_ins if s[0] == "UNDERFLOW"])
        spelt = pick(rng, pick(rng, UNDERFLOWS))
        out.insert(k, spelt)
        refused += " %s at %d" % (spelt.hex(), k)
        reason = "the pickle stack underflows"
    elif refused is not None:
        places_of = [s for s in stand_ins if s[0] == refused]
        if not places_of:
            return None
        _, k, spelt, code = places_of[int(rng.integers(len(places_of)))]
        if refused in ("DUP", "EMPTY_SET", "BINPERSID", "NEWOBJ"):   # (pushed and popped after out[k - 1])
            out.insert(k, spelt)
        else:
            out[k] = spelt
        reason = "the pickle uses opcode 0x%02x, which a weight file does not need" % ord(code)
    protocol = pick(rng, [None, 2, 3, 4, 5])
    framed = protocol is not None and protocol >= 4 and rng.integers(3) > 0
    body = b""
    if framed:   # frames of whole opcodes, cut at opcodes drawn
        cuts = sorted(int(c) for c in rng.choice(len(out), size=min(len(out), int(rng.integers(1, 4))), replace=False))
        for a, b in zip([0] + cuts, cuts + [len(out)]):
            if a < b:
                chunk = b"".join(out[a:b])
                body += b"\x95" + len(chunk).to_bytes(8, "little") + chunk
    else:
        body = b"".join(out)
    body = (b"" if protocol is None else b"\x80" + bytes([protocol])) + body
    if refused is None and check:   # (Python reads it as the same objects)
        _same(pickle.loads(body, encoding="latin1"), pickle.loads(data[start:], encoding="latin1"))
    return data[:start] + body, dict(protocol=protocol, framed=bool(framed), far=far, refused=refused), reason


def _same(a, b):
    if isinstance(b, np.ndarray):
        assert isinstance(a, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, (a, b)
        if b.dtype == object:
            for x, y in zip(a.ravel(), b.ravel()):
                _same(x, y)
        else:
            assert a.tobytes() == b.tobytes()
    elif isinstance(b, dict):
        assert isinstance(a, dict) and list(a) == list(b), (a, b)
        for k in b:
            _same(a[k], b[k])
    else:
        assert a == b, (a, b)

# The .npy headers the reader refuses (see _spelt).
NPY_FAULTS = ["no descr", "unclosed", "no colon", "bare", "numeric", "cut", "version"]


def _spelt(rng, data, fault=None):
    """The .npy bytes `data` (a header of version 1 as numpy writes it, then the pickle) with the
    header spelt as another writer may: of version 1, 2 or 3, its keys in any order, each text in
    either quote, blanks after the colons and commas or none, a trailing comma or none, padded to
    a multiple of 64, 16 or not at all, now and then long (past 255 bytes, 64 KiB or 16 MiB), the
    descriptor "|O" or "O", fortran_order either flag (the
    array is 0-d). With `fault` (one of NPY_FAULTS), one the reader refuses: no 'descr' key, its
    value's quote not closed, no colon after it, its value not quoted, a numeric array's (or an
    empty) descriptor, the file ending within the header, or an unknown version. (the bytes, what was
    drawn, the reason the reader gives or None)"""
    payload = data[10 + int.from_bytes(data[8:10], "little"):]
    version = int(pick(rng, [1, 2, 3]))

    def quoted(text, closed=True):
        q = str(pick(rng, ["'", '"']))
        return q + text + (q if closed else "")

    descr = str(pick(rng, ["|O", "O"]))
    key = "descr"
    if fault == "no descr":
        key = str(pick(rng, ["dtype", "Descr", "descr_", "type"]))
    if fault == "numeric":
        descr = str(pick(rng, ["<f4", "<f8", "<i4", "|u1", ">f4", "<U3", "|b1", ""]))
    colons = [str(pick(rng, [": ", ":", " : ", "\t:\t"])) for _ in range(3)]
    items = [quoted(key) + colons[0] + quoted(descr),
             quoted("fortran_order") + colons[1] + str(pick(rng, ["False", "True"])),
             quoted("shape") + colons[2] + "()"]
    if fault == "no colon":
        items[0] = quoted(key) + str(pick(rng, ["", " ", " = "])) + quoted(descr)
    elif fault == "bare":
        items[0] = quoted(key) + colons[0] + descr
    elif fault == "unclosed":
        items[0] = quoted(key) + colons[0] + quoted(descr, closed=False)
    order = [int(k) for k in rng.permutation(3)]
    if fault == "unclosed":   # (last, so that no later quote closes it)
        order.remove(0)
        order.append(0)
    comma = str(pick(rng, [", ", ","]))
    body = comma.join(items[k] for k in order) + ("" if fault == "unclosed" or rng.integers(2) else comma)
    body = "{" + str(pick(rng, ["", " "])) + body + str(pick(rng, ["", " "])) + "}"
    if fault == "no colon" and apart(rng, 35).integers(3) == 0:
        # (drawn apart) the header ending with the key, blanks after it
        body = "{" + quoted(key)
        drawn_end = True
    else:
        drawn_end = False
    align = int(pick(rng, [64, 16, 1]))
    start = 10 if version == 1 else 12
    # now and then a long header, as a writer padding it for an array to be appended in place
    # would leave: of a length that fills the second byte of its size (version 1), or the third
    # (versions 2 and 3: past 64 KiB) and, rarely, the fourth (past 16 MiB)
    long = bool(rng.integers(6) == 0)
    if long:
        least = 256 if version == 1 else 2 ** 24 if rng.integers(8) == 0 else 2 ** 16
        body += " " * int(rng.integers(least, (2 ** 16 - 512 if version == 1 else least + 2 ** 17)))
    body += " " * (-(start + len(body) + 1) % align) + "\n"
    header = body.encode("utf8" if version == 3 else "latin1")
    size = len(header).to_bytes(2 if version == 1 else 4, "little")
    major = version
    if fault == "version":
        major = int(pick(rng, [0, 4, 5, 255]))
    out = b"\x93NUMPY" + bytes([major, 0]) + size + header + payload
    drawn = dict(version=version, header=body.rstrip(), header_size=len(header), fault=fault,
                 **({"ends_with_key": True} if drawn_end else {}))
    reason = {"no descr": "the NumPy header has no 'descr'", "unclosed": "malformed NumPy header",
              "no colon": "malformed NumPy header", "bare": "malformed NumPy header",
              "numeric": "it holds an array of '%s', not a pickled dictionary" % descr,
              "version": "unknown NumPy file version %d" % major}.get(fault)
    if fault == "cut":
        # (within the header, or now and then before its size ends: the magic alone or with part of
        # the version and size)
        out = out[:int(rng.integers(6, start if rng.integers(3) == 0 else start + len(header)))]
        if apart(rng, 36).integers(4) == 0:   # (drawn apart) the magic alone
            out = out[:6]
        drawn["cut"], reason = len(out), "the NumPy header is truncated"
    return out, drawn, reason


class _DType:
    """Pickles as numpy's dtype of `descr` whose state (BUILD) is `state`."""

    def __init__(self, descr, state):
        self.descr, self.state = descr, state

    def __reduce__(self):
        return np.dtype, (self.descr, False, True), self.state


class _Array:
    """Pickles as numpy's array of `values`, its dtype `dtype`."""

    def __init__(self, values, dtype):
        self.values, self.dtype = values, dtype

    def __reduce__(self):
        from numpy.core.multiarray import _reconstruct
        return _reconstruct, (np.ndarray, (0,), b"b"), (1, self.values.shape, self.dtype, False,
                                                      self.values.tobytes())


# The BUILD states of a dtype the reader refuses: a tuple of fewer than two items (the version, the
# byte order, ...), or no tuple at all.
DTYPE_STATES = [(), (3,), ("<",), [3, "<", None, None, None, -1, -1, 0], 3, {"byteorder": "<"}]


def _ordered(rng, held):
    """Gives every array of `held` (layer -> name -> array) in place a dtype whose descriptor carries
    a byte order ('<', '=', '|' or '>'; numpy writes none there) and whose state is left out or is
    numpy's (of the order '<'): the order that holds is the state's, else the descriptor's; the
    array's bytes are in that order. (for each array in turn, the order that holds)"""
    holds = []
    for layer in sorted(held):
        arrays = dict(held[layer])
        for name in sorted(arrays):
            a = arrays[name]
            given, state = pick(rng, ["<", "=", "|", ">"]), rng.integers(2) == 0
            order = "<" if state else {"=": "<", "|": "<"}.get(given, given)
            arrays[name] = _Array(a.astype(a.dtype.newbyteorder(order)),
                                  _DType(given + a.dtype.str[1:], np.dtype("<" + a.dtype.str[1:]).__reduce__()[2]
                                         if state else None))
            holds.append(order)
        held[layer] = arrays
    return "".join(holds)


class _Reduced:
    """Pickles as the call `fn(*args)`, its state (BUILD) `state` where it is not None."""

    def __init__(self, fn, args, state=None):
        self.fn, self.args, self.state = fn, args, state

    def __reduce__(self):
        return (self.fn, self.args) if self.state is None else (self.fn, self.args, self.state)


def _reconstructed(state, made_of=None):
    """numpy's pickle of an array: _reconstruct(ndarray, (0,), b"b") (or of `made_of`, its
    arguments) with the state `state` (version, shape, dtype, is_fortran, data)."""
    from numpy.core.multiarray import _reconstruct
    return _Reduced(_reconstruct, (np.ndarray, (0,), b"b") if made_of is None else made_of, tuple(state))


# How the file holds the dictionary of weights, all read as it: np.save's 0-d object array, the
# array without the .npy header (a bare pickle), the dictionary itself (bare), or an object array of
# another shape of one element
ROOTS = ["npy"] * 4 + ["bare", "bare dict", "(1,)", "(1, 1)"]
ROOT_SHAPES = {"(1,)": (1,), "(1, 1)": (1, 1)}
# Weight files the reader refuses, each with its reason (see _faulty)
WEIGHT_FAULTS = ["neither", "reconstruct", "data size", "object count", "latin1", "layer entry", "root", "name",
                 "descr", "missing array", "array state", "call"]
# How an array's state (BUILD) is malformed ("array state"), and how a call the pickle makes for it is
# ("call"): see _faulty
ARRAY_STATES = ["no tuple", "length", "shape list", "shape entry", "type", "data", "structured", "built"]
CALLS = ["dtype of nothing", "encoding of one", "encoding of bytes", "encoding", "bytes of something", "global",
         "descriptor of one letter", "descriptor of no type"]


def _neither(kind, held):
    """A weight file of no NumPy file nor pickle: empty, the arrays of `held` saved as an .npz (a zip
    file), or the dictionary written as text."""
    if kind == "empty":
        return b""
    if kind == "text":
        return repr({k: {n: a.tolist() for n, a in w.items()} for k, w in held.items()}).encode()
    buf = io.BytesIO()
    np.savez(buf, **{"%s.%s" % (k, n): a for k, w in held.items() for n, a in w.items()})
    return buf.getvalue()


def _laid_out(rng, held):
    """Lays the arrays of `held` (layer -> name -> array) out in place in Fortran order (numpy then
    pickles their bytes column-major, flagged so) half the time; draws how the file holds the
    dictionary (ROOTS). (whether Fortran, the root)"""
    fortran = bool(rng.integers(2))
    if fortran:
        for layer in held:
            held[layer] = {k: np.asfortranarray(a) for k, a in held[layer].items()}
    return fortran, pick(rng, ROOTS)


def _faulty(rng, held, what, ops, cycle=0):
    """Puts into `held` (layer -> name -> array) in place of one entry one the reader refuses, as
    `what` (WEIGHT_FAULTS) says: an array reconstructed from another thing than numpy's ndarray, of
    more or fewer bytes than its shape needs, an object array whose list holds another count than its
    shape or is no list, an array whose bytes are a Latin-1 encoding of a text outside Latin-1, a
    layer whose entry is no dictionary, a layer or an array named by no string, a dtype descriptor,
    an encoding or a byte order that is no string; an array of a malformed state (ARRAY_STATES: no
    tuple, of another length, its shape no tuple or of an entry no count, its type no dtype, its data
    no bytes, a structured dtype, a state given to bytes), or of a call the reader refuses (CALLS: a
    dtype of no descriptor or of a descriptor of one letter or of a type the reader does not read, an
    encoding of one argument, of bytes or of another name than Latin-1's, bytes of arguments, a global
    of another name), the kind the `cycle`-th of its list; or leaves out an array its layer (of the operation
    `ops` gives by name) reads. "neither" and "root" leave `held` as it is: the file is another (bytes
    of no NumPy file nor pickle, or a pickle of no dictionary; see chain). (the root object to pickle
    or None, the pattern of the refusal, what was drawn)"""
    import codecs
    layer = pick(rng, sorted(held))
    name = pick(rng, sorted(held[layer]))
    a = np.ascontiguousarray(held[layer][name])
    state = [1, a.shape, a.dtype, False, a.tobytes()]
    if what == "missing array":
        needed = [k for k in ("weights", "mean", "var") if k in held[layer]]
        if not needed:
            return None, None, None
        name = pick(rng, needed)
        held[layer] = {k: w for k, w in held[layer].items() if k != name}
        return None, re.escape("KeyError: '%s'\n%s node '%s' reads '%s' from its entry in the weight file, which has "
                               "none" % (name, ops[layer], layer, name)), name
    if what == "name":
        kind, key = pick(rng, [("bytes", layer.encode()), ("int", 7), ("tuple", (layer,)), ("none", None)])
        if rng.integers(2):
            held[layer] = {key if k == name else k: w for k, w in held[layer].items()}
            reason = "an array name is not a string"
        else:
            held.update({key: held.pop(layer)})
            reason = "a layer name is not a string"
        return None, _invalid(reason), kind
    if what == "neither":
        return None, _invalid("it is neither a NumPy file nor a pickle"), pick(rng, ["empty", "npz", "text"])
    if what == "root":
        kind = pick(rng, ["numeric", "pair", "none", "list", "tuple", "text"])
        pair = np.empty(2, object)
        pair[0] = held
        root = {"numeric": a, "pair": pair, "none": np.empty(0, object), "list": [held], "tuple": (held,),
                "text": layer}[kind]
        return root, _invalid("it holds %s, not a dictionary" % {"list": "a list", "tuple": "a tuple",
                                                                 "text": "a string"}.get(kind, "an array")), kind
    if what == "layer entry":
        kind = pick(rng, ["array", "list", "none", "int", "tuple", "text"])
        held[layer] = {"array": a, "list": list(held[layer].values()), "none": None, "int": 3,
                       "tuple": tuple(held[layer].values()), "text": name}[kind]
        return None, _invalid("the entry of '%s' is %s, not a dictionary of arrays" % (layer, {
            "array": "an array", "list": "a list", "none": "None", "int": "an integer", "tuple": "a tuple",
            "text": "a string"}[kind])), kind
    if what == "reconstruct":
        # (half the time another global the reader knows: numpy's dtype)
        kind = pick(rng, ["dtype", "dtype", "dtype", "empty", "int", "text"])
        made = _reconstructed(state, {"dtype": (np.dtype, (0,), b"b"), "empty": (), "int": (0, (0,), b"b"),
                                      "text": ("numpy.ndarray", (0,), b"b")}[kind])
        reason = "array reconstruction of something other than numpy.ndarray"
    elif what == "data size":
        step = pick(rng, [-1, 1, -a.itemsize, a.itemsize, -a.nbytes])
        raw = a.tobytes() + bytes(max(step, 0)) if step > 0 else a.tobytes()[:a.nbytes + step]
        state[4], kind = raw, step
        made = _reconstructed(state)
        reason = "array data of %d bytes where its shape needs %d" % (len(raw), a.nbytes)
    elif what == "object count":
        items = [float(e) for e in a.reshape(-1)]
        kind = pick(rng, ["fewer", "more", "tuple"])
        state[2] = np.dtype(object)
        state[4] = items[:-1] if kind == "fewer" else items + [0.0] if kind == "more" else tuple(items)
        made = _reconstructed(state)
        reason = "malformed object array"
    elif what == "array state":
        kind = ARRAY_STATES[cycle % len(ARRAY_STATES)]
        if kind == "no tuple":
            made = _Reduced(_reconstructed(state).fn, _reconstructed(state).args, list(state))
        elif kind == "length":
            made = _reconstructed(pick(rng, [state[1:4], state + [0], state[:2]]))
        elif kind in ("shape list", "shape entry"):
            state[1] = list(a.shape) if kind == "shape list" else a.shape[:-1] + (pick(rng, [-1, "2", 2.0]),)
            made = _reconstructed(state)
        elif kind in ("type", "data"):
            state[2 if kind == "type" else 4] = a.dtype.str if kind == "type" else pick(
                rng, [a.tobytes().decode("latin1"), [float(e) for e in a.reshape(-1)], None])
            made = _reconstructed(state)
        elif kind == "structured":
            state[2] = _DType(a.dtype.str[1:], (3, "<", None, ("f0",), {"f0": (a.dtype, 0)}, -1, -1, 0)[
                :int(rng.integers(4, 9))])
            made = _reconstructed(state)
        else:   # a state given to bytes
            made = _reconstructed(state[:4] + [_Reduced(codecs.encode, (a.tobytes().decode("latin1"), "latin1"),
                                                        (1, 2))])
        reason = {"no tuple": "malformed array state", "length": "malformed array state",
                  "shape list": "malformed array shape", "shape entry": "malformed array shape",
                  "type": "malformed array type", "data": "malformed array data",
                  "structured": "structured array types are not accepted",
                  "built": "state set on an object that takes none"}[kind]
    elif what == "call":
        kind = CALLS[cycle % len(CALLS)]
        reason = {"dtype of nothing": "dtype without a descriptor", "encoding of one": "malformed bytes encoding",
                  "encoding of bytes": "malformed bytes encoding", "bytes of something":
                  "bytes built from arguments in the pickle"}.get(kind)
        text = a.tobytes().decode("latin1")
        if kind == "dtype of nothing":
            state[2] = _Reduced(np.dtype, ())
        elif kind.startswith("descriptor"):
            order, letters = pick(rng, ["", "<", "|", "="]), pick(rng, ["f", "i", "O"]) if kind.endswith(
                "letter") else pick(rng, ["M8", "m8", "V4", "f3", "S2", "c4"])
            state[2] = _Reduced(np.dtype, (order + letters, False, True))
            reason = ("unknown" if kind.endswith("letter") else "unsupported") + " array type '%s'" % letters
        elif kind in ("encoding of one", "encoding of bytes", "encoding"):
            encoding = pick(rng, ["utf8", "ascii", "cp1252", "utf-16"])
            state[4] = _Reduced(codecs.encode, (text,) if kind == "encoding of one" else (
                a.tobytes(), "latin1") if kind == "encoding of bytes" else (text, encoding))
            reason = reason or "unsupported encoding " + encoding
        elif kind == "bytes of something":
            state[4] = _Reduced(bytes, (pick(rng, [a.nbytes, [0] * a.nbytes, text]),))
        else:   # a global of the modules the reader knows, of another name
            import numpy.core.multiarray as multiarray
            fn = pick(rng, [(multiarray.scalar, "numpy.core.multiarray.scalar"), (np.float32, "numpy.float32"),
                            (codecs.decode, "_codecs.decode"), (np.zeros, "numpy.zeros")])
            state[4] = _Reduced(fn[0], (0,))
            reason = "the pickle refers to %s; only dictionaries and numpy arrays are accepted" % fn[1]
        made = _reconstructed(state)
    elif what == "latin1":
        # protocol 2's bytes: _codecs.encode(text, "latin1"), one character of the text past Latin-1
        text = list(a.tobytes().decode("latin1"))
        kind = int(pick(rng, [0x100, 0x7FF, 0x800, 0x20AC, 0xFFFD, 0x1F600]))
        at = int(rng.integers(len(text)))
        text[at] = chr(kind)
        reason, replace = "bytes outside Latin-1 in the pickle", None
        if rng.integers(3) == 0:
            # or a text of no UTF-8 where the character is (a Latin-1 one, whose two bytes the file
            # then breaks: a second byte that continues no sequence, or a first byte of an overlong
            # form), which no reading of the file holds
            text[at], kind = "\u00e9", pick(rng, ["continuation", "overlong"])
            whole = "".join(text).encode("utf-8")
            lead = len("".join(text[:at]).encode("utf-8"))
            broken = bytearray(whole)
            broken[lead + (kind == "continuation")] = 0x41 if kind == "continuation" else 0xC1
            replace, reason = (whole, bytes(broken)), "the text of encoded bytes in the pickle is not valid UTF-8"
        state[4] = _Reduced(codecs.encode, ("".join(text), "latin1"))
        made = _reconstructed(state)
        held[layer] = dict(held[layer], **{name: made})
        return None, _invalid(reason), dict(layer=layer, name=name, kind=kind, **({"_replace": replace} if replace
                                                                                   else {}))
    else:
        # a dtype of a descriptor, or a state of a byte order, or bytes of an encoding, that is no text
        kind = pick(rng, ["descriptor", "byte order", "encoding"])
        if kind == "descriptor":
            state[2] = _Reduced(np.dtype, (pick(rng, [4, 4.0, True]), False, True))
        elif kind == "byte order":
            state[2] = _DType(a.dtype.str[1:], (3, pick(rng, [7, None, 1.5]), None, None, None, -1, -1, 0))
        else:
            state[4] = _Reduced(codecs.encode, (a.tobytes().decode("latin1"), pick(rng, [7, None, 1.5])))
        made = _reconstructed(state)
        reason = "%s is not a string" % {"descriptor": "a dtype descriptor", "byte order": "a byte order",
                                         "encoding": "an encoding"}[kind]
    held[layer] = dict(held[layer], **{name: made})
    return None, _invalid(reason), dict(layer=layer, name=name, kind=kind)


def _invalid(reason):
    """The pattern of the refusal of the weight file for `reason`."""
    return r"invalid weight file '[^']*m\.npy': " + re.escape(reason)


def _broken_entry(rng, held, what):
    """Puts into `held` (layer -> name -> array) in place of one array an entry the reader refuses:
    an object array (of the array's values as Python floats, of None, holding the array itself or
    a 0-d one holding it), or the array under a dtype whose state is one of DTYPE_STATES. (the
    layer, the name, what was drawn)"""
    layer = pick(rng, sorted(held))
    name = pick(rng, sorted(held[layer]))
    a = held[layer][name]
    if what == "object array":
        kind = pick(rng, ["floats", "none", "holding", "0-d"])
        made = np.empty(a.shape if kind in ("floats", "none") else (1,) if kind == "holding" else (), object)
        if kind == "floats":
            made[...] = a.astype(np.float64)   # (Python floats)
        elif kind == "holding":
            made[0] = a
        elif kind == "0-d":
            made[()] = a
        held[layer] = dict(held[layer], **{name: made})
        return layer, name, kind
    state = DTYPE_STATES[int(rng.integers(len(DTYPE_STATES)))]
    held[layer] = dict(held[layer], **{name: _Array(a, _DType(a.dtype.str[1:], state))})
    return layer, name, repr(state)


# What a refused GRU breaks: a blob of fewer values than one unit needs, of a count no number of
# units gives, or an input declaring more features than a GRU takes (past 2^24)
GRU_BROKEN = ["few", "count", "count", "wide"]
WIDE_FEATURES = [2 ** 24 + 1, 2 ** 25, 2 ** 31 - 1, 2 ** 40]


def _gru_units(i, size):
    """The units a blob of `size` values over `i` inputs is read as: the root of
    3 N^2 + (3 i + 6) N = size, rounded down."""
    return int(-0.5 * i - 1.0 + np.sqrt(float(9 * i * i + 36 * i + 36 + 12 * size)) / 6.0)


def _gru_broken(own, blob, i, what):
    """`blob` broken as `what` (GRU_BROKEN) says, and the reason the converter gives."""
    if what == "few":
        blob = blob[:int(own.integers(1, 3 * (i + 1) + 6))]
        return blob, "ValueError: a GRU of 0 units over %d inputs" % i
    if what == "count":
        blob = np.concatenate([blob, blob[:int(own.integers(1, 4))]]) if own.integers(2) else \
            blob[:-int(own.integers(1, 4))]
        n = _gru_units(i, blob.size)
        if n < 1:
            return blob, "ValueError: a GRU of 0 units over %d inputs" % i
        return blob, "ValueError: a cuDNN GRU blob of %d units over %d inputs holds %d values, not %d" % (
            n, i, 3 * n * (i + n) + 6 * n, blob.size)
    return blob, "GRU node 'gru' has input size %d and blob size %d" % (i, blob.size)


def gru(rng, seed, index):
    """A cuDNN GRU over [T, B, I] (time first), its weights one blob of the torch layout (weight_ih,
    weight_hh, bias_ih, bias_hh; gates r, z, n), its initial state absent, a constant or an input.
    Past the schedule's first two turns, on its odd turns, one of GRU_BROKEN in turn (from an offset
    the seed draws; a generator of its own draws how), refused with its reason."""
    t, b, i, units = int(rng.integers(1, 5)), int(rng.integers(1, 3)), int(rng.integers(1, 6)), int(rng.integers(1, 6))
    w_ih, w_hh = rng.standard_normal((3 * units, i)) * 0.5, rng.standard_normal((3 * units, units)) * 0.5
    b_ih, b_hh = rng.standard_normal(3 * units) * 0.5, rng.standard_normal(3 * units) * 0.5
    blob = np.concatenate([w_ih.ravel(), w_hh.ravel(), b_ih, b_hh]).astype(np.float32)
    feed = rng.standard_normal((t, b, i)).astype(np.float32)
    g = Graph()
    g.ir.node("x", "DataInput", shape=[t, b, i])
    state = pick(rng, ["absent", "constant", "input"])
    h0 = np.zeros((1, b, units))
    feeds = {"x": feed}
    if state == "constant":
        h0 = rng.standard_normal((1, b, units)).astype(np.float32)
        g.ir.const("h0", h0)
    elif state == "input":
        h0 = rng.standard_normal((1, b, units)).astype(np.float32)
        g.ir.node("h0", "DataInput", shape=[1, b, units])
        feeds["h0"] = h0
    turn, broken, refusal = index // len(SCHEDULE), None, None
    if index >= 2 * len(SCHEDULE) and turn % 2:
        broken = GRU_BROKEN[(int(np.random.default_rng([seed, ROUTE_ID, 30]).integers(60)) + turn // 2)
                            % len(GRU_BROKEN)]
        own = np.random.default_rng([seed, ROUTE_ID, index, 30])
        if broken == "wide":
            g.ir.graph.node[0].attr["_output_shapes"].list.shape[0].dim[2].size = pick(own, WIDE_FEATURES)
        blob, refusal = _gru_broken(own, blob, g.ir.graph.node[0].attr["_output_shapes"].list.shape[0].dim[2].size,
                                    broken)
        refusal = re.escape(refusal) + r"(.|\n)*'gru'"
    g.ir.const("blob", blob)
    g.ir.node("gru", "CudnnRNN", ["x", "h0", "c0", "blob"], shape=[t, b, units], rnn_mode="gru")
    h, out = h0[0].astype(np.float64), []
    for step in feed.astype(np.float64):
        gi, gh = step @ w_ih.T + b_ih, h @ w_hh.T + b_hh
        r = 1 / (1 + np.exp(-(gi[:, :units] + gh[:, :units])))
        z = 1 / (1 + np.exp(-(gi[:, units:2 * units] + gh[:, units:2 * units])))
        c = np.tanh(gi[:, 2 * units:] + r * gh[:, 2 * units:])
        h = (1 - z) * c + z * h
        out.append(h)
    form = dict(input=[t, b, i], layers=[dict(kind="gru", units=units, state=state, blob=int(blob.size),
                                              **({"broken": broken} if broken else {}))], weight_file="absent")
    return Case("mmdnn", seed, index, form, {"m.pb": g.ir.graph.SerializeToString()}, "m", {}, feeds,
                [] if refusal else [("float",)], reference=[] if refusal else [np.stack(out)], refusal=refusal)


SSD_SCALES = (10.0, 5.0, 4.0, 2.0)  # y, x, w, h
# What a refused post-process breaks: the box input's count, batch, corners or rank, the anchors'
# shape, or a scale (0).
SSD_BROKEN = ["count", "count", "count", "batch", "corners", "rank", "anchors", "scale"]


def ssd(rng, seed, index, broken=False):
    """The SSD box decoding: box offsets [1, A, 4] and class scores (a sigmoid of an input) into the
    detection post-process; its outputs are the scores and the decoded corners."""
    count, classes = int(rng.integers(1, 12)), int(rng.integers(1, 4))
    anchors = rng.uniform(0.2, 0.8, (count, 4)).astype(np.float32)
    boxes = rng.standard_normal((1, count, 4)).astype(np.float32)
    logits = rng.standard_normal((1, count, classes)).astype(np.float32)
    # (from a generator of its own, so that the other models stay as they were) past the first two
    # turns of the schedule, in half the models a box input, anchors or a scale the post-process
    # does not take: refused with its text
    own = np.random.default_rng([seed, ROUTE_ID, index, 17])
    bad = pick(own, SSD_BROKEN) if own.integers(2) == 0 and index >= 2 * len(SCHEDULE) else None
    if broken:
        bad = "count" if own.integers(2) == 0 else pick(own, SSD_BROKEN)
    box_shape, refusal = [1, count, 4], None
    if bad in ("count", "batch", "corners", "rank"):
        k = {"count": 1, "batch": 0, "corners": 2}.get(bad)
        if k is None:   # another rank: one axis fewer or more
            box_shape = pick(own, [[count, 4], [1, 1, count, 4], [1, count, 4, 1]])
        else:
            box_shape[k] = int(pick(own, [e for e in range(1, 13) if e != box_shape[k]]))
        boxes = own.standard_normal(box_shape).astype(np.float32)
        refusal = re.escape("the box input of the detection post-process has shape ") + _shape_text(box_shape) + \
            re.escape(" where [1, %d, 4] is needed" % count)
    elif bad == "anchors":
        anchors = pick(own, [anchors[:, :3], anchors[:, None], anchors.ravel(), np.concatenate([anchors] * 2, 1)])
        refusal = re.escape("the anchors must be a [count, 4] array")
    g = Graph()
    g.ir.node("boxes", "DataInput", shape=box_shape)
    g.ir.node("logits", "DataInput", shape=[1, count, classes])
    g.ir.node("scores", "Sigmoid", ["logits"], shape=[1, count, classes])
    g.ir.const("anchors", anchors)
    y, x, w, h = SSD_SCALES
    if bad == "scale":
        scale = int(own.integers(4))
        y, x, w, h = [0.0 if k == scale else s for k, s in enumerate(SSD_SCALES)]
        refusal = re.escape("a box scale of the detection post-process is 0")
    g.ir.node("TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", ["boxes", "scores", "anchors"],
              y_scale=y, x_scale=x, w_scale=w, h_scale=h)
    form = dict(input=[1, count, 4], layers=[dict(kind="ssd", classes=classes)], weight_file="absent")
    if refusal is not None:
        form["layers"][0].update(refused=bad, boxes=box_shape, anchors=list(anchors.shape))
        return Case("mmdnn", seed, index, form, {"m.pb": g.ir.graph.SerializeToString()}, "m", {},
                    {"boxes": boxes, "logits": logits}, [], reference=[], refusal=refusal)
    ay, ax, ah, aw = anchors.astype(np.float64).T
    box = boxes.astype(np.float64)
    yc, xc = box[0, :, 0] / y * ah + ay, box[0, :, 1] / x * aw + ax
    hh, hw = np.exp(box[0, :, 2] / h) * ah / 2, np.exp(box[0, :, 3] / w) * aw / 2
    corners = np.stack([yc - hh, xc - hw, yc + hh, xc + hw], -1)[None]
    return Case("mmdnn", seed, index, form, {"m.pb": g.ir.graph.SerializeToString()}, "m", {},
                {"boxes": boxes, "logits": logits}, [("float",), ("float",)],
                reference=[1 / (1 + np.exp(-logits.astype(np.float64))), corners])


# What the first layer of model k uses: entry k modulo the length, so that a few dozen models draw
# every operation of the importer's table (the layers after it are drawn freely).
SCHEDULE = [(conv, None), (pool, None), (max_pool_argmax, None), (batch_norm, None), (pad, None),
            (strided_slice, None), (slice_, None), (split, None), (unpack_pack, None), (pack, None),
            (expand_squeeze, None), (fill, None), (matmul, None), (transpose, None), (concat, None),
            (fully_connected, None), (reshape, None)] + \
           [(activation, op) for op in ("Relu", "Sigmoid", "Tanh", "Leaky_relu", "Abs", "Exp", "Elu", "Neg", "Square",
                                        "Sqrt", "Rsqrt", "Log", "Sin", "Cos")] + \
           [(softmax, op) for op in ("Softmax", "Log_softmax")] + \
           [(binary, op) for op in ("Add", "AddV2", "BiasAdd", "Sub", "Mul", "Div", "RealDiv", "Pow")] + \
           [(merge, op) for op in ("Add", "Mul", "AddN")] + \
           [(reduce, op) for op in ("Mean", "Sum", "Max", "Min", "Prod")] + \
           [(passthrough, op) for op in ("Identity", "IdentityN", "Dropout", "Flatten", "NoOp")] + \
           [("gru", None), ("ssd", None)]
# The patterns the file folds, whole and with a condition broken: on the odd turns of the schedule
# (models len(SCHEDULE) to 2 len(SCHEDULE) - 1, and so on), the first entries give their models to
# these, so that the models of the other entries and turns stay as they were.
PATTERNS = [(binary, "square"), (matmul_bn, "whole"), (matmul_bn, "flat"), (matmul_bn, "computed"),
            (padded_conv, "whole"), (padded_conv, "taken"), (padded_conv, "value"), (padded_conv, "channels"),
            (matmul_bn, "columns"), (padded_conv, "channels"), (matmul_bn, "transposed"), (concat_many, None),
            (concat_upsample, "whole"), (concat_upsample, "other"), (matmul_bn, "output"), (padded_conv, "batch")]


# Past the schedule's first two turns, model k with k % BROKEN_EVERY == BROKEN_AT (none of
# route_mmdnn_refused's) draws these in turn: a weight file holding an object array or a dtype of a
# malformed state, an SSD post-process of a box input, anchors or a scale it does not take.
BROKEN_EVERY, BROKEN_AT = 12, 11
BROKEN = ["object array", "dtype state", "ssd"]
# Likewise model k with k % FAULTS_EVERY in FAULTS_AT (none of route_mmdnn_refused's or BROKEN's)
# draws in turn a weight file of each of WEIGHT_FAULTS and, after the last layer, operations no
# translator takes, or a Fill computed from one.
FAULTS_EVERY, FAULTS_AT = 24, (1, 6, 21)
FAULTS = WEIGHT_FAULTS + GRAPH_FAULTS + ["unknown op", "unknown fill"]


def generate(rng, seed, index):
    from verify import route_mmdnn_refused   # (forms drawn in turn in a model of their own now and then)
    if (case := route_mmdnn_refused.draw(seed, index)) is not None:
        return case
    if index >= 2 * len(SCHEDULE) and index % BROKEN_EVERY == BROKEN_AT:
        # a model of its own: a weight file of a broken entry or a post-process of inputs it does not
        # take, in turn (from an offset drawn by the seed)
        turn = int(np.random.default_rng([seed, ROUTE_ID, 19]).integers(60)) + index // BROKEN_EVERY
        what = BROKEN[turn % len(BROKEN)]
        return ssd(rng, seed, index, broken=True) if what == "ssd" else chain(rng, seed, index, conv, None, what)
    if index >= 2 * len(SCHEDULE) and index % FAULTS_EVERY in FAULTS_AT:
        turn = int(np.random.default_rng([seed, ROUTE_ID, 29]).integers(60)) + \
            len(FAULTS_AT) * (index // FAULTS_EVERY) + FAULTS_AT.index(index % FAULTS_EVERY)
        return chain(rng, seed, index, conv, None, FAULTS[turn % len(FAULTS)], turn // len(FAULTS))
    turn, entry = divmod(index, len(SCHEDULE))
    first, want = PATTERNS[entry] if turn % 2 and entry < len(PATTERNS) else SCHEDULE[entry]
    if first == "gru":
        return gru(rng, seed, index)
    if first == "ssd":
        return ssd(rng, seed, index)
    return chain(rng, seed, index, first, want)


def probe(seed, index):
    """The refusal probe beside model `index` (runner.probe_failures): route_mmdnn_refused's."""
    from verify import route_mmdnn_refused
    return route_mmdnn_refused.probe(seed, index)


def references(cases, workdir):
    """The numpy computation was made while generating."""
