"""ONNX operator route: graphs written with onnx.helper and compared with a numpy reading of what
each operator means at the model's opset (7 to 18).

Families: operators whose meaning (or whose attributes) changed between opsets (Softmax,
ReduceMean, Resize and Upsample, Split, Pad, Gemm, Unsqueeze), each at the opsets where it
differs; QDQ chains (QuantizeLinear/DequantizeLinear, uint8 or int8, around one to three of Conv,
MatMul, Add, pooling, Concat and Relu; weights per tensor or per channel) and QLinear chains (one to
three QLinear operators, some reading their operand with a scale and zero point of their own),
whose outputs agree with the reference within one quantisation step or code; the other float
operators over their attributes (Cast, Expand, Identity, Log, LeakyRelu, Squeeze, Shape, Flatten, Gather,
Gemm, Conv and pools with auto_pad, …; Conv and the pools drawn by the ONNX schema route's strategies
under the model's named draws, _by_strategy; an operand or a cast constant computed from two
initialisers, which the importer computes at once); and the forms the file cannot express, which must be
refused with an error naming the node and the reason. Each case's input and output layouts come
from the source by the rule of docs/usage.md (layouts_of). A QDQ or QLinear model gives two of its
8-bit tensors for the subgraph_names variant (_cut_tensors), which may cut the model at the first,
taken as an input of its type (model_input_type) and shape (default_shape). Every translator of
the ONNX op table is drawn within a few hundred models: the float and QLinear families take their
forms in turn.

Attributes that hold their ONNX default are left out half the time (_lean). The patterns the
converter folds or fuses are drawn whole and with a condition broken: Conv then
BatchNormalization (square images and others, a bias or none, the convolution's result also an
output or read by another node, its filter shared, a Relu between), QDQ activations per channel,
codes moved by Slice, Split, Concat, Pad, Transpose or Reshape before a DequantizeLinear of the
same or other parameters, padded pools behind a DequantizeLinear, the quantised upsampling chain
(Reshape, DequantizeLinear, Expand, Reshape, QuantizeLinear) with other factors and parameters.
Each model races the families of FAMILIES by their weights, by name (Draws.weighted: a family
added takes only the models it wins), and a family that takes its forms in turn takes the turn of
a draw of its own. step_forms draws a form that makes a condition of the converter's
steps decide alone. split_forms: Split at each of its
opsets over its whole attribute space, shape operands computed from two initialisers, and a Slice
of attributes without its starts or ends (refused). fold_forms:
a Slice of a constant (steps 1 to 3, or backward) read as a shape operand or as a value,
Concat without its axis (joined on axis 0), and an operator that broadcasts meeting an extent 0
(refused). axis_forms: Squeeze at each of its operator sets
with its axes left out, given, empty, out of range or of an extent other than 1 (refused), and
QLinearConcat of rank 1 to 5 along any axis or without its axis (its first part, of constant
codes, of extent 0 along it now and then). bound_forms: an
axis just beyond its operand's axes for each operator that reads one (refused), a graph input
left shapeless or with dimensions open under a default_shape that fits it or contradicts it
(refused, with the shape that fits), and a model whose own text fields read as a graph's fields.
boundary_forms: Pad of codes quantised per axis, padding along their axis or not, read as codes or
dequantised, nearest Resize under every rounding and transform, converted or refused with the first
position read otherwise, and a Conv reading one value as its data and its filter. meet_forms:
codes joined by Concat along the axis of their reader's scales or
another (graph inputs, constants, one of extent 0, QuantizeLinear results per axis or per tensor;
re-read per axis, refused), and MatMul of every rank pair, Gemm and QLinearMatMul, their inner
extents alike or not (refused). misfit_forms: a Pad, Conv,
QLinearMatMul, Split, pool or Resize whose operands or attributes do not fit, each refused naming
the node. edge_forms: Shape over every span of its input, Reshape
targets that copy and infer extents or fit no shape, ReduceMean over no axes, Resize keeping its
aspect ratio, the upsampling chain with a link read twice or an Expand of other extents (by value,
or refused), readers meeting an extent their input declares unknown, initialisers written by hand,
operands known only at run time or malformed, and a model cut short inside its graph's length
(refused). codes_read_twice: codes of a graph input read by two to four DequantizeLinear,
QLinearSigmoid and QLinearLeakyRelu nodes, the first declaring one quantisation and the others one
drawn in relation to it (the same scale with the zero point moved, the scale doubled or halved).
transpose_pair_output: a pair of Transposes that cancel (or the identity pair) after a Conv or a
graph input, ending in a graph output that a Sigmoid may read too (the file's inputs and outputs
keep their names). batch_norm_elements: BatchNormalization at operator set 7 with per-element
statistics (spatial=0; by value, or refused naming the node and the attribute). clip_lower_bound:
Clip of the lower bound 0 alone, of real values or of codes at their zero point (a relu).
conv_fold_panelled: a Conv of 8 to 16 output channels (stored in panels under panel_shuffle), then a
BatchNormalization or a Mul per channel that folds into it.
reach_forms: a cut at one result of a Split beside
others, codes read per channel on an axis an Expand repeats (one quantisation repeated, or entries
that differ: refused), and a nearest Resize at the bounds of the extents and scales whose sampling
the importer checks (refused past them)."""

import math
import re
from fractions import Fraction

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from verify.core import (Case, Mismatch, Sweep, apart, coded_draw, empty_refusal, on_grid, pick, rng_for,
                         statistics_at_edges)
from verify.onnx_reading import (HALF, NHWC, avg_pool, conv_any, element_type, float_above, layer_reads_alike,
                                 layer_sources, layouts_of, linear_miss, max_pool, onnx_coord, onnx_round, onnx_sources,
                                 same_pads, sub_model, take)
from verify.onnx_schema import refusals
from verify.onnx_schema.compose import built
from verify.onnx_schema.draws import Draws
from verify.onnx_schema.graph import Graph
from verify.onnx_schema.operators import OPERATORS
from verify.onnx_schema.values import FLOAT

ROUTE_ID = 3


def _model(nodes, inputs, outputs, initialisers, opset, refs, double=False):
    """`inputs`: (name, shape) or (name, shape, numpy dtype) for a non-float input; `double`: the
    float inputs and outputs are float64 (else float32, whatever the reference's type)."""
    floats = TensorProto.DOUBLE if double else TensorProto.FLOAT

    def elem(dtype):
        return floats if np.dtype(dtype).kind == "f" else element_type(dtype)
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(i[0], elem(i[2]) if len(i) > 2 else floats,
                                                                         list(i[1]))
                                           for i in inputs],
                              [helper.make_tensor_value_info(n, elem(r.dtype), list(r.shape))
                               for n, r in zip(outputs, refs)],
                              [numpy_helper.from_array(np.asarray(a), n) for n, a in initialisers.items()])
    domains = sorted({n.domain for n in nodes if n.domain})
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)] +
                              [helper.make_opsetid(d, 1) for d in domains])
    model.ir_version = 8
    return model.SerializeToString()


def _shape4(rng):
    c = int(rng.integers(2, 6))
    h, w = [int(v) for v in rng.choice([v for v in range(3, 9) if v != c], 2, replace=False)]
    return [_batch(), c, h, w]


# A generator of the draws added after the models were fixed (the batch, the families drawn in
# place of others), apart from the model's own, so that the models drawn before stay as they were
# where no new draw lands; set by generate() for each model.
_SIDE = [None]


def _batch():
    """A batch of 1, now and then 2 or 3 (a Flatten's default axis, a pool's or a reshape's
    leading extent then count)."""
    return int(pick(_SIDE[0], [1, 1, 1, 2, 3])) if _SIDE[0] is not None else 1


def _lean(rng, attrs, defaults, form=None):
    """`attrs` with each attribute that holds its ONNX default (`defaults`) left out half the time:
    the converter must read the default. The names left out go to form["left_out"]."""
    out, left = {}, []
    for k, v in attrs.items():
        if k in defaults and np.array_equal(np.asarray(v), np.asarray(defaults[k])) and rng.integers(2):
            left.append(k)
        else:
            out[k] = v
    if form is not None and left:
        form["left_out"] = sorted(set(form.get("left_out", [])) | set(left))
    return out


# Input data, on the 8-bit grid for a model that generate() draws so (Case.coded); see _data.
_GRID = [False]


def _data(rng, shape, scale=1.0):
    """A float input of `shape`: standard normal values times `scale`, on the 8-bit grid (times
    0.4) where the model is fed so."""
    x = (rng.standard_normal(shape) * scale).astype(np.float32)
    return on_grid(x) if _GRID[0] else x


# ---- the layouts of the converted file's inputs and outputs (docs/usage.md, "How an ONNX model's
# ---- tensors are laid out"), read from the source and the input format alone

def softmax_ref(x, axis, opset):
    axis %= x.ndim
    if opset < 13:
        flat = x.reshape(int(np.prod(x.shape[:axis])), -1)
        e = np.exp(flat - flat.max(1, keepdims=True))
        return (e / e.sum(1, keepdims=True)).reshape(x.shape)
    e = np.exp(x - x.max(axis, keepdims=True))
    return e / e.sum(axis, keepdims=True)


def quantize_ref(x, scale, zero, axis=None, dtype=np.int8):
    """QuantizeLinear: round half to even, saturate."""
    if axis is not None:
        shape = [1] * x.ndim
        shape[axis] = -1
        scale, zero = np.reshape(scale, shape), np.reshape(zero, shape)
    info = np.iinfo(dtype)
    return np.clip(np.rint(x / scale) + zero, info.min, info.max).astype(dtype)


def dequantize_ref(q, scale, zero, axis=None):
    if axis is not None:
        shape = [1] * q.ndim
        shape[axis] = -1
        scale, zero = np.reshape(scale, shape), np.reshape(zero, shape)
    return (q.astype(np.float64) - zero) * scale


# ---- the cases: each takes rng and returns (nodes, inputs, outputs, initialisers, opset, feeds,
# ---- references, form, compare)

def softmax(rng):
    rank = int(pick(rng, [2, 3, 4]))
    shape = _shape4(rng)[4 - rank:] if rank < 4 else _shape4(rng)
    shape = [1] + shape[1:] if rank > 1 else shape
    # (drawn apart: a batch of 2 or 3 a third of the time, where a normalisation over every axis
    # from 0 would mix the batch's entries)
    later = apart(rng)
    if rank > 1 and later.integers(3) == 0:
        shape[0] = int(later.integers(2, 4))
    opset = int(pick(rng, [7, 8, 11, 13, 14, 15, 16, 17]))
    axis = None if rng.integers(4) == 0 else int(rng.integers(-rank, rank))
    # (drawn apart) below operator set 13 the axis left out a third of the time more, and then a
    # batch of 2 half the time more: the default axis 1 keeps the batch's entries apart, which any
    # other default mixes or splits
    if opset < 13 and apart(rng, 57).integers(3) == 0:
        axis = None
    if axis is None and opset < 13 and rank > 1 and shape[0] == 1 and apart(rng, 58).integers(2):
        shape[0] = 2
    attrs = {} if axis is None else {"axis": axis}
    x = _data(rng, shape)
    ref = softmax_ref(x.astype(np.float64), (1 if opset < 13 else -1) if axis is None else axis, opset)
    node = helper.make_node("Softmax", ["x"], ["y"], **attrs)
    return [node], [("x", shape)], ["y"], {}, opset, {"x": x}, [ref], dict(kind="softmax", rank=rank, axis=axis,
                                                                                 batch=shape[0]), None


def reduce_mean(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [7, 8, 11, 13, 14, 15, 16, 18]))
    axes = pick(rng, [None, [1], [2, 3], [-1], [1, 2, 3]])
    if opset < 11 and axes == [-1]:   # negative axes from operator set 11
        axes = [3]
    keep = int(rng.integers(2))
    x = rng.standard_normal(shape).astype(np.float32)
    ref = x.astype(np.float64).mean(axis=None if axes is None else tuple(axes), keepdims=bool(keep))
    inits = {}
    form = dict(kind="reduce_mean", axes=axes, keepdims=keep)
    if keep:
        # (a mean that keeps its axes becomes one that drops them and a reshape back: the same values)
        form["fires"] = ["onnx:clean_reduce_ops"]
    kept = _lean(rng, {"keepdims": keep}, {"keepdims": 1}, form)
    if axes is None:
        node = helper.make_node("ReduceMean", ["x"], ["y"], **kept)
    elif opset >= 18:
        inits["axes"] = np.asarray(axes, np.int64)
        node = helper.make_node("ReduceMean", ["x", "axes"], ["y"], **kept)
    else:
        node = helper.make_node("ReduceMean", ["x"], ["y"], axes=axes, **kept)
    # (every axis reduced without keepdims: a scalar, which the file gives as one of rank 0)
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None


# Resize: the operator's sampling read exactly (Fractions), and the resize layer's (docs/format.md
# §5.18) under its four settings. A form converts when one setting reads the same input positions
# on both axes; every other form must be refused, naming the node and the attribute at fault.
# Scales are drawn from values a float holds exactly.

TRANSFORMS = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn"]
ROUNDINGS = ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]
def resize(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [7, 8, 9, 9, 10, 11, 13, 17]))
    op = "Upsample" if opset <= 9 else "Resize"
    mode = pick(rng, ["nearest", "linear", "linear", "nearest", "cubic"]) if opset >= 11 else pick(rng, ["nearest", "linear"])
    transform, rounding = "asymmetric", "floor"
    if opset >= 11:
        transform, rounding = pick(rng, TRANSFORMS), pick(rng, ROUNDINGS)
    by_sizes = opset >= 11 and rng.integers(3) == 0
    hw = shape[2:]
    inexact = False
    if by_sizes:
        out_hw = [int(rng.integers(1, 2 * n + 3)) for n in hw]
        scales = [Fraction(o, n) for o, n in zip(out_hw, hw)]
        fscales = None
    else:
        fscales = [float(pick(rng, [0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.0])) for _ in hw]
        if opset <= 9:   # Upsample scales are at least 1
            fscales = [float(pick(rng, [1.0, 2.0, 3.0])) for _ in hw]
        # (drawn apart) a linear one's scales in a third of them: the least float32 at or above an
        # output over input ratio, which the layer reads within its slack
        ratio = apart(rng, 67)
        inexact = opset >= 10 and mode == "linear" and ratio.integers(3) == 0
        if inexact:
            fscales = [float_above(int(ratio.integers(1, 2 * n + 3)), n) for n in hw]
        out_hw = [int(math.floor(n * Fraction(f))) for n, f in zip(hw, fscales)]
        if min(out_hw) < 1:
            fscales, out_hw = [2.0, 2.0], [2 * n for n in hw]
        scales = [Fraction(f) for f in fscales]
    x = rng.standard_normal(shape).astype(np.float32)
    # What the operator reads, and whether one setting of the layer reads the same. The transform
    # and rounding apply to the batch and channels (of scale 1) too, which the layer keeps in place.
    onnx = [onnx_sources(n, o, sc, mode, transform, rounding) for n, o, sc in zip(hw, out_hw, scales)]
    kept = [onnx_sources(n, n, Fraction(1), mode, transform, rounding) for n in shape[:2]]
    fits = (layer_reads_alike(hw, out_hw, scales, mode, transform, rounding, by_sizes)
            and all(sources == list(range(n)) for n, sources in zip(shape[:2], kept)))
    inits = {}
    attrs = {"mode": mode}
    if opset >= 11:
        attrs.update(coordinate_transformation_mode=transform, nearest_mode=rounding)
    left = {}
    attrs = _lean(rng, attrs, {"mode": "nearest", "coordinate_transformation_mode": "half_pixel",
                               "nearest_mode": "round_prefer_floor"}, left)
    if op == "Upsample" and opset < 9:   # scales as an attribute
        node = helper.make_node("Upsample", ["x"], ["y"], scales=[1.0, 1.0] + fscales, **attrs)
    elif op == "Upsample":
        node = helper.make_node("Upsample", ["x", "scales"], ["y"], **attrs)
        inits["scales"] = np.asarray([1.0, 1.0] + fscales, np.float32)
    elif opset == 10:
        node = helper.make_node("Resize", ["x", "scales"], ["y"], **attrs)
        inits["scales"] = np.asarray([1.0, 1.0] + fscales, np.float32)
    elif by_sizes:
        # (operator set 11 needs the roi and scales inputs named, empty)
        node = helper.make_node("Resize", ["x", "roi", "scales", "sizes"], ["y"], **attrs)
        inits.update(roi=np.zeros(0, np.float32), scales=np.zeros(0, np.float32),
                     sizes=np.asarray(shape[:2] + out_hw, np.int64))
    else:
        node = helper.make_node("Resize", ["x", "roi", "scales"], ["y"], **attrs)
        inits.update(roi=np.zeros(0, np.float32), scales=np.asarray([1.0, 1.0] + fscales, np.float32))
    ref = x.astype(np.float64)
    if mode != "cubic":
        for axis, sources in enumerate(kept + onnx):
            ref = take(ref, axis, sources, mode)
    else:
        ref = np.zeros(shape[:2] + out_hw)
    form = dict(kind="resize", op=op, mode=mode, coord=transform, nearest_mode=rounding, sizes=bool(by_sizes),
                scales=fscales, out=out_hw, expect="convert" if fits else "refuse", **left)
    if inexact:
        form["inexact"] = True
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None


def split(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [7, 8, 11, 13, 14, 15, 16, 18]))
    axis = int(pick(rng, [1, 2, 3]))
    n = shape[axis]
    x = rng.standard_normal(shape).astype(np.float32)
    inits = {}
    if opset >= 18 and n >= 3 and rng.integers(2):
        parts = int(pick(rng, [2, 3]))
        size = -(-n // parts)
        sizes = [min(size, n - k * size) for k in range(parts) if n - k * size > 0]
        parts = len(sizes)   # 4 into 3 leaves no third part: the model has as many outputs as parts
        outs = ["y%d" % k for k in range(len(sizes))]
        node = helper.make_node("Split", ["x"], outs, axis=axis, num_outputs=parts)
        form = dict(kind="split", axis=axis, num_outputs=parts, sizes=sizes)
    elif n % 2 == 0 and rng.integers(3) == 0:
        # the sizes left out: equal parts, one per output
        sizes = [n // 2, n // 2]
        outs = ["y0", "y1"]
        node = helper.make_node("Split", ["x"], outs, axis=axis)
        form = dict(kind="split", axis=axis, sizes=sizes, left_out=["split"])
    else:
        first = int(rng.integers(1, n)) if n > 1 else 1
        sizes = [first, n - first] if n > 1 else [1]
        outs = ["y%d" % k for k in range(len(sizes))]
        if opset >= 13:
            inits["split"] = np.asarray(sizes, np.int64)
            node = helper.make_node("Split", ["x", "split"], outs, axis=axis)
        else:
            node = helper.make_node("Split", ["x"], outs, axis=axis, split=sizes)
        form = dict(kind="split", axis=axis, sizes=sizes)
    refs = np.split(x.astype(np.float64), np.cumsum(sizes)[:-1], axis=axis)
    # each part goes through a Relu so that every output is computed by a layer of its own
    nodes = [node] + [helper.make_node("Relu", [o], [o + "r"]) for o in outs]
    return (nodes, [("x", shape)], [o + "r" for o in outs], inits, opset, {"x": x},
            [np.maximum(r, 0) for r in refs], form, None)


# The forms of split_forms in turn: Split over its opsets and attributes, a shape operand computed
# from two constants, and a Slice of attributes whose starts or ends are left out.
SPLIT_FORMS = ["split", "operand", "slice_attributes", "split", "operand", "split"]
# Split's opset and how its sizes are given, in turn: "given" (an attribute, or an input from 13),
# "equal" parts left out, or from 18 left out with num_outputs or without ("neither").
SPLIT_DRAWS = [(1, "given"), (18, "neither"), (2, "given"), (11, "equal"), (18, "given"), (13, "given"),
               (7, "equal"), (18, "neither"), (1, "equal"), (11, "given"), (18, "num_outputs"), (2, "equal"),
               (13, "equal"), (7, "given")]
OPERAND_READERS = ["Reshape", "Expand", "Slice", "Split", "Unsqueeze", "Squeeze", "Pad", "Pow"]


def _split_form(rng, draw):
    """Split at an opset of each of its definitions (1, 2, 11, 13, 18; below 7 read as 7 defines
    it), its axis of any rank given, negative (from 11) or left out (0: then the batch, of 2 to
    4), its sizes given (an attribute, or an input from 13 and at 1) or left out: equal parts, one
    per output, which from 18 need not divide the extent (the last part shorter), with num_outputs
    or without (then the outputs count the parts). `draw`: the opset and sizes (SPLIT_DRAWS)."""
    opset, sizes_by = draw
    rank = int(rng.integers(1, 5))
    shape = [int(v) for v in rng.integers(2, 7, rank)]
    left_axis = rng.integers(3) == 0
    if left_axis:
        axis, written = 0, None
        shape[0] = int(rng.integers(2, 5))
    else:
        axis = int(rng.integers(rank))
        written = axis - rank if opset >= 11 and rng.integers(2) else axis
    n = shape[axis]
    attrs = {} if written is None else {"axis": written}
    inputs, inits = ["x"], {}
    given = sizes_by == "given"
    if given:
        parts = int(rng.integers(1, min(n, 4) + 1))
        cuts = sorted(int(v) for v in rng.choice(np.arange(1, n), parts - 1, replace=False))
        sizes = list(np.diff([0] + cuts + [n]).astype(int))
        if opset >= 13 or (opset == 1 and rng.integers(2)):
            inits["split"] = np.asarray(sizes, np.int64)
            inputs.append("split")
        else:
            attrs["split"] = [int(v) for v in sizes]
    else:
        if opset < 18:
            parts = int(pick(rng, [p for p in (1, 2, 3) if n % p == 0]))
        else:
            parts = int(rng.integers(1, min(n, 4) + 1))
        size = -(-n // parts)
        sizes = [min(size, n - k * size) for k in range(parts) if n - k * size > 0]
        if sizes_by == "num_outputs":
            attrs["num_outputs"] = len(sizes)
    outs = ["y%d" % k for k in range(len(sizes))]
    x = rng.standard_normal(shape).astype(np.float32)
    refs = np.split(x.astype(np.float64), np.cumsum(sizes)[:-1], axis=axis)
    nodes = [helper.make_node("Split", inputs, outs, **attrs)]
    nodes += [helper.make_node("Relu", [o], [o + "r"]) for o in outs]
    form = dict(kind="split_forms", form="split", rank=rank, axis=written, sizes=[int(v) for v in sizes],
                sizes_given="input" if "split" in inits else "attribute" if given else None,
                num_outputs="num_outputs" in attrs)
    return (nodes, [("x", shape)], [o + "r" for o in outs], inits, opset, {"x": x},
            [np.maximum(r, 0) for r in refs], form, None)


def _computed(rng, name, value, inits, nodes):
    """`value` as the result of an Add, Sub, Mul or Div of two initialisers (the importer computes
    it at once, so that what reads it as a shape operand finds it)."""
    value = np.asarray(value, np.int64)
    op = pick(rng, ["Add", "Add", "Add", "Sub", "Mul", "Div"])
    if op == "Mul":
        a, b = value, np.ones_like(value)
        if np.all(value % 2 == 0):
            a, b = value // 2, np.full_like(value, 2)
    elif op == "Div":
        # (integers: a dividend of at least 0, whose quotient toward zero and floor agree)
        b = np.full_like(value, int(pick(rng, [1, 2, 3])))
        a = value * b
        if np.any(value < 0):
            op, a, b = "Add", value - 1, np.ones_like(value)
    else:
        part = rng.integers(-3, 4, value.shape).astype(value.dtype)
        a, b = (value - part, part) if op == "Add" else (value + part, part)
    inits.update({name + "_a": a.astype(value.dtype), name + "_b": b.astype(value.dtype)})
    nodes.append(helper.make_node(op, [name + "_a", name + "_b"], [name]))
    return op


def _operand_form(rng, reader):
    """`reader` reading an operand the importer must know (a shape, starts, sizes, pads, axes)
    computed from two initialisers; or (Pow) a float operand that is the power of two
    initialisers."""
    shape = [_batch()] + [int(v) for v in rng.integers(2, 6, 3)]
    # (at most rank 4 after an Unsqueeze or before a Squeeze)
    rank = int(rng.integers(2, 4 if reader in ("Unsqueeze", "Squeeze") else 5))
    shape = shape[:rank]
    x = rng.standard_normal(shape).astype(np.float32)
    xf = x.astype(np.float64)
    nodes, inits, opset = [], {}, 13
    if reader == "Reshape":
        target = list(pick(rng, [[-1], [shape[0], -1], [0, -1], list(reversed(shape)), [int(np.prod(shape))]]))
        op = _computed(rng, "t", target, inits, nodes)
        nodes.append(helper.make_node("Reshape", ["x", "t"], ["r"]))
        out = xf.reshape([s if t == 0 else t for s, t in zip(shape + [0] * 4, target)])
        opset = _opset(rng, 7)
    elif reader == "Expand":
        target = [int(pick(rng, [1, 2, 3]))] + shape[1:]
        shape[0] = 1
        x, xf = x[:1], xf[:1]
        op = _computed(rng, "t", target, inits, nodes)
        nodes.append(helper.make_node("Expand", ["x", "t"], ["r"]))
        out, opset = xf * np.ones(target), _opset(rng, 8)
    elif reader == "Slice":
        axis = int(pick(rng, [a for a in range(-rank, rank) if shape[a] > 1]))
        n = shape[axis]
        start, end = int(rng.integers(0, n - 1)), int(pick(rng, [n, -1, n + 3]))
        step = int(pick(rng, [1, 2]))
        values = {"st": [start], "en": [end], "ax": [axis], "sp": [step]}
        which = pick(rng, ["st", "en", "ax", "sp"])
        for k, v in values.items():
            if k != which:
                inits[k] = np.asarray(v, np.int64)
        op = _computed(rng, which, values[which], inits, nodes)
        nodes.append(helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["r"]))
        idx = [slice(None)] * rank
        idx[axis] = slice(start, end, step)
        out, opset = xf[tuple(idx)], _opset(rng, 11)
    elif reader == "Split":
        axis = int(pick(rng, [a for a in range(-rank, rank) if shape[a] > 1]))
        n = shape[axis]
        first = int(rng.integers(1, n))
        op = _computed(rng, "s", [first, n - first], inits, nodes)
        nodes.append(helper.make_node("Split", ["x", "s"], ["p", "q"], axis=axis))
        nodes.append(helper.make_node("Add", ["q", "q"], ["q2"]))
        nodes.append(helper.make_node("Concat", ["p", "q2"], ["r"], axis=axis))
        p, q = np.split(xf, [first], axis=axis)
        out = np.concatenate([p, 2 * q], axis)
    elif reader in ("Unsqueeze", "Squeeze"):
        if reader == "Squeeze":
            at = int(rng.integers(rank + 1))
            shape.insert(at, 1)
            x = x.reshape(shape)
            xf = x.astype(np.float64)
            axis = at - len(shape) if rng.integers(2) else at
            out = np.squeeze(xf, at)
        else:
            axis = int(rng.integers(-rank - 1, rank + 1))
            out = np.expand_dims(xf, axis)
        op = _computed(rng, "a", [axis], inits, nodes)
        nodes.append(helper.make_node(reader, ["x", "a"], ["r"]))
    elif reader == "Pad":
        pads = [int(v) for v in rng.integers(0, 3, 2 * rank)]
        op = _computed(rng, "p", pads, inits, nodes)
        nodes.append(helper.make_node("Pad", ["x", "p"], ["r"]))
        out, opset = np.pad(xf, list(zip(pads[:rank], pads[rank:]))), _opset(rng, 11)
    else:
        base = rng.uniform(0.5, 2.0, shape[-1:]).astype(np.float32)
        power = pick(rng, [2.0, 3.0, 0.5, -1.0])
        inits.update(pb=base, pe=np.asarray(power, np.float32))
        nodes.append(helper.make_node("Pow", ["pb", "pe"], ["pw"]))
        nodes.append(helper.make_node("Add", ["x", "pw"], ["r"]))
        op, out, opset = "Pow", xf + np.power(base.astype(np.float64), power), _opset(rng)
    nodes.append(helper.make_node("Relu", ["r"], ["y"]))
    form = dict(kind="split_forms", form="operand", reader=reader, computed_by=op, rank=len(shape))
    return nodes, [("x", list(x.shape))], ["y"], inits, opset, {"x": x}, [np.maximum(out, 0)], form, None


def _slice_attributes(rng):
    """Slice of opset 1 (read as 7 defines it) to 9, its starts or its ends left out: each is
    required, so the counts do not match, and the node must be refused naming them."""
    rank = int(rng.integers(1, 5))
    shape = [int(v) for v in rng.integers(2, 6, rank)]
    k = int(rng.integers(1, rank + 1))
    axes = [int(v) for v in sorted(rng.choice(rank, k, replace=False))]
    attrs = {"starts": [1] * k, "ends": [shape[a] for a in axes]}
    left = pick(rng, ["starts", "starts", "ends"])
    del attrs[left]
    with_axes = rng.integers(2) == 0
    if with_axes:
        attrs["axes"] = axes
    n_axes = k if with_axes else (0 if left == "starts" else k)
    counts = (0, k) if left == "starts" else (k, 0)
    refusal = r"node 'y' \(Slice\): %d starts, %d ends, %d axes and %d steps do not match" % (counts + (n_axes, n_axes))
    x = rng.standard_normal(shape).astype(np.float32)
    form = dict(kind="split_forms", form="slice_attributes", left_out=[left], rank=rank, axes=with_axes,
                refused="slice_attributes", refusal=refusal)
    nodes = [helper.make_node("Slice", ["x"], ["y"], **attrs)]
    return nodes, [("x", shape)], ["y"], {}, int(pick(rng, [1, 7, 9])), {"x": x}, [np.zeros(1)], form, None


def split_forms(rng, turn=None):
    """A form of SPLIT_FORMS, in turn where a turn is given: Split over its opsets and attributes
    (_split_form), a shape operand computed from two initialisers (_operand_form, its readers in
    turn), a Slice of attributes without its starts or ends (_slice_attributes)."""
    k = int(rng.integers(1000)) if turn is None else turn
    what = SPLIT_FORMS[k % len(SPLIT_FORMS)]
    if what == "split":
        j = k // len(SPLIT_FORMS) * SPLIT_FORMS.count("split") + SPLIT_FORMS[:k % len(SPLIT_FORMS)].count("split")
        return _split_form(rng, SPLIT_DRAWS[j % len(SPLIT_DRAWS)])
    if what == "operand":
        return _operand_form(rng, OPERAND_READERS[k // len(SPLIT_FORMS) % len(OPERAND_READERS)])
    return _slice_attributes(rng)


# What reads a Pad's result (pad): a Relu, or a Conv, which takes a pad of height and width by
# zeros as padding of its own ("conv", the pad's value then 0) and cannot take another ("conv_value",
# its value then 0.5). The pad family takes them in turn.
PAD_READERS = ["conv", "conv_value", "relu", "conv_channels", "conv_output", "conv_read"]


def pad(rng, turn=None):
    """Pad of the height and width (an amount of -1 crops, from opset 11), by a value given or left
    out, read by a Relu or a Conv (PAD_READERS, in turn). The file folds a zero pad of the height
    and width into the Conv that alone reads it: drawn so, and with a condition broken (another
    value, the channels padded before or after too, the padded data also an output or read by a
    Relu after the Conv)."""
    shape = _shape4(rng)
    opset = int(pick(rng, [7, 8, 11, 13, 14, 15, 16]))
    negative = opset >= 11 and rng.integers(4) == 0
    pads = [0, 0] + [int(rng.integers(0, 3)) for _ in range(2)] + [0, 0] + [int(rng.integers(0, 3)) for _ in range(2)]
    if negative:
        pads[3], pads[7] = -1, -1
    value = float(pick(rng, [0.0, 0.5]))
    reader = pick(rng, PAD_READERS) if turn is None else PAD_READERS[turn % len(PAD_READERS)]
    if reader != "relu":
        value = 0.5 if reader == "conv_value" else 0.0
    if reader == "conv_channels":
        pads[int(pick(rng, [1, 5]))] = 1
    x = rng.standard_normal(shape).astype(np.float32)
    ref = np.pad(x.astype(np.float64), [(max(pads[k], 0), max(pads[k + 4], 0)) for k in range(4)], constant_values=value)
    ref = ref[tuple(slice(-min(pads[k], 0), ref.shape[k] + min(pads[k + 4], 0)) for k in range(4))]
    form = dict(kind="pad", pads=pads, value=value, negative=bool(negative), reader=reader)
    if opset < 11:   # amounts and value as attributes
        attrs = _lean(rng, dict(mode="constant", pads=pads, value=value), {"mode": "constant", "value": 0.0}, form)
        nodes, inits = [helper.make_node("Pad", ["x"], ["p"], **attrs)], {}
    else:
        attrs = _lean(rng, dict(mode="constant"), {"mode": "constant"}, form)
        inits = {"pads": np.asarray(pads, np.int64)}
        if value == 0.0 and rng.integers(2):   # the value left out: 0
            nodes = [helper.make_node("Pad", ["x", "pads"], ["p"], **attrs)]
            form["left_out"] = form.get("left_out", []) + ["value"]
        else:
            nodes = [helper.make_node("Pad", ["x", "pads", "value"], ["p"], **attrs)]
            inits["value"] = np.asarray(value, np.float32)
    if reader == "relu":
        nodes.append(helper.make_node("Relu", ["p"], ["y"]))
        return nodes, [("x", shape)], ["y"], inits, opset, {"x": x}, [np.maximum(ref, 0)], form, None
    k, o = [int(pick(rng, [1, 2, 3])) for _ in range(2)], int(rng.integers(2, 5))
    k = [min(a, e) for a, e in zip(k, ref.shape[2:])]
    own = [int(rng.integers(0, 2)) for _ in range(4)]   # the Conv's own padding
    inits["w"] = w = (rng.standard_normal([o, ref.shape[1]] + k) * 0.5).astype(np.float32)
    nodes.append(helper.make_node("Conv", ["p", "w"], ["y"], kernel_shape=k, pads=own))
    form.update(k=k, conv_pads=own)
    outputs, refs = ["y"], [conv_any(ref, w, None, own, [1, 1], [1, 1], 1)]
    if reader == "conv_output":
        outputs, refs = ["y", "p"], refs + [ref]
    elif reader == "conv_read":
        nodes.append(helper.make_node("Relu", ["p"], ["r"]))
        outputs, refs = ["y", "r"], refs + [np.maximum(ref, 0)]
    return nodes, [("x", shape)], outputs, inits, opset, {"x": x}, refs, form, None


def gemm(rng):
    """Gemm (C added per unit), or a MatMul by a constant then an Add or a Relu with a condition of
    their folds broken (the constant of the product's whole shape, the product also an output)."""
    after = pick(rng, ["gemm", "gemm", "add_full", "add_output", "relu_output"])
    if after != "gemm":
        m, k, n = (int(v) for v in rng.integers(2, 6, size=3))
        x, w = _data(rng, [m, k]), (rng.standard_normal((k, n)) * 0.5).astype(np.float32)
        product = x.astype(np.float64) @ w
        inits = {"w": w}
        nodes = [helper.make_node("MatMul", ["x", "w"], ["p"])]
        if after.startswith("add"):
            inits["c"] = cv = rng.standard_normal([m, n] if after == "add_full" else [n]).astype(np.float32)
            nodes.append(helper.make_node("Add", ["p", "c"], ["y"]))
            ref = product + cv
        else:
            nodes.append(helper.make_node("Relu", ["p"], ["y"]))
            ref = np.maximum(product, 0)
        outputs, refs = (["y", "p"], [ref, product]) if after.endswith("_output") else (["y"], [ref])
        return (nodes, [("x", [m, k])], outputs, inits, int(pick(rng, [7, 8, 11, 13, 17])), {"x": x}, refs,
                dict(kind="matmul", after=after), None)
    m, k, n = 1, int(rng.integers(2, 9)), int(rng.integers(2, 7))
    trans_b = int(rng.integers(2))
    alpha, beta = float(pick(rng, [1.0, 0.5])), float(pick(rng, [1.0, 2.0]))
    b = rng.standard_normal((n, k) if trans_b else (k, n)).astype(np.float32)
    c = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal((m, k)).astype(np.float32)
    ref = alpha * x.astype(np.float64) @ (b.T if trans_b else b) + beta * c
    form = dict(kind="gemm", alpha=alpha, beta=beta, trans_b=trans_b)
    attrs = _lean(rng, dict(alpha=alpha, beta=beta, transB=trans_b), {"alpha": 1.0, "beta": 1.0, "transB": 0}, form)
    node = helper.make_node("Gemm", ["x", "b", "c"], ["y"], **attrs)
    return ([node], [("x", [m, k])], ["y"], {"b": b, "c": c}, int(pick(rng, [7, 8, 11, 13, 17])), {"x": x}, [ref],
            form, None)


def unsqueeze(rng):
    """Unsqueeze of a computed 1-D tensor on axis 0, then Softmax(axis=0); or, of n >= 1 entries
    (one too), joined on the new axis with a [k, n] input."""
    joined = bool(rng.integers(2))
    n = int(rng.integers(1 if joined else 2, 7))
    opset = int(pick(rng, [7, 8, 11, 13, 14, 15, 16]))
    x = rng.standard_normal(n).astype(np.float32)
    inits = {}
    if opset >= 13:
        inits["axes"] = np.asarray([0], np.int64)
        un = helper.make_node("Unsqueeze", ["r", "axes"], ["u"])
    else:
        un = helper.make_node("Unsqueeze", ["r"], ["u"], axes=[0])
    if joined:
        x2 = rng.standard_normal((int(rng.integers(1, 4)), n)).astype(np.float32)
        nodes = [helper.make_node("Relu", ["x"], ["r"]), un, helper.make_node("Concat", ["u", "x2"], ["y"], axis=0)]
        ref = np.concatenate([np.maximum(x.astype(np.float64), 0)[None], x2])
        return (nodes, [("x", [n]), ("x2", list(x2.shape))], ["y"], inits, opset, {"x": x, "x2": x2}, [ref],
                dict(kind="unsqueeze_1d_concat", n=n), None)
    nodes = [helper.make_node("Relu", ["x"], ["r"]), un, helper.make_node("Softmax", ["u"], ["y"], axis=0)]
    # from opset 13 a softmax over the new axis of one entry (ones); before, over everything from
    # axis 0 on: all n values
    r = np.maximum(x.astype(np.float64), 0)
    ref = np.ones((1, n)) if opset >= 13 else (np.exp(r - r.max()) / np.exp(r - r.max()).sum()).reshape(1, n)
    return nodes, [("x", [n])], ["y"], inits, opset, {"x": x}, [ref], dict(kind="unsqueeze_1d"), None


# ---- quantised models: QDQ chains and QLinear chains, codes read as ONNX defines them ----

def _qparams(lo, hi, dtype=np.int8, rng=None):
    """Scale and zero point of `dtype` that cover [lo, hi]; with `rng`, a scale up to a third wider
    (so that ratios of scales are rarely simple and values rarely fall on halves); now and then,
    drawn apart (_SIDE), a range narrower than [lo, hi], so that the codes saturate."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    if _SIDE[0] is not None and _SIDE[0].integers(8) == 0:
        # (now and then a range two to four times narrower than the values: they saturate)
        narrow = float(_SIDE[0].uniform(2.0, 4.0))
        lo, hi = lo / narrow, hi / narrow
    info = np.iinfo(dtype)
    scale = max(hi - lo, 1e-3) / float(info.max - info.min)
    if rng is not None:
        scale *= float(rng.uniform(1.0, 1.33))
    zero = np.clip(np.round(info.min - lo / scale), info.min, info.max)
    return np.float32(scale), np.asarray(zero).astype(dtype)[()]


class _Chain:
    """A quantised model being written: its nodes, initialisers and, per tensor, the codes with the
    scale and zero point they were made with."""

    def __init__(self, rng, dtype):
        self.rng, self.dtype = rng, dtype
        self.nodes, self.inits, self.codes = [], {}, {}
        self.n = 0
        # The results of a hard swish of codes, which declares no quantisation of them (name -> real
        # values), until their first reader declares one; and the pattern of the error expected for
        # the first whose codes no reader declares one for.
        self.pending, self.refusal = {}, None
        self.swished = set()   # (their names: no cut ends at one, where no reader is left to declare)
        # draws added after the models were fixed, apart from `rng`
        self.apart = apart(rng)

    def name(self, stem):
        self.n += 1
        return "%s%d" % (stem, self.n)

    def param(self, stem, value):
        n = self.name(stem)
        self.inits[n] = np.asarray(value)
        return n

    def quantise(self, real, dtype=None):
        """Scale and zero point for `real`'s range, and its codes."""
        dtype = dtype or self.dtype
        s, z = _qparams(float(real.min()), float(real.max()), dtype, self.rng)
        return s, z, quantize_ref(real, s, z, dtype=dtype)

    def reading(self, t, other):
        """The scale and zero point a reader declares for tensor `t`: its own, or (`other`) others."""
        _, s, z = self.codes[t]
        if other:
            info = np.iinfo(self.dtype)
            s, z = np.float32(s * self.rng.uniform(0.5, 2.0)), np.asarray(
                np.clip(int(z) + int(self.rng.integers(-20, 21)), info.min, info.max)).astype(self.dtype)[()]
        self.settle(t, (s, z))
        return s, z

    def settle(self, t, declared):
        """Codes `t` read by a reader that declares the scale and zero point `declared` (None: one
        that declares none, which computes on them or gives them as codes). The converter gives the
        codes of a hard swish the quantisation its first reader declares; where that reader
        declares none, the file cannot say what they stand for, and the swish is refused, naming it."""
        if t not in self.pending:
            return
        real = self.pending.pop(t)
        if declared is None:
            self.refusal = self.refusal or (
                r"node '%s' \(TFL_HARD_SWISH\) computes on codes quantised with scale \[[^]]+\] and zero point "
                r"\[[^]]+\] and declares no quantisation for its result$" % t)
            return
        s, z = declared
        self.codes[t] = (quantize_ref(real, s, z, dtype=self.dtype), s, z)

    def read(self, t, other):
        """(name of the scale, name of the zero point, real values) of `t` as a reader declares them."""
        s, z = self.reading(t, other)
        return self.param("s", s), self.param("z", z), dequantize_ref(self.codes[t][0], s, z)

    def computed(self):
        """The 8-bit tensors the model computes (not its initialisers): name -> codes, in the order
        the model computes them."""
        return {n: q for n, (q, _, _) in self.codes.items() if n not in self.inits and n not in self.swished}

    def output(self, t):
        """Codes `t` as the graph output "y": dequantised, or the codes themselves (drawn). Returns
        (the reference, how it compares)."""
        dequantised = bool(self.rng.integers(2))
        self.settle(t, self.codes[t][1:] if dequantised else None)
        q, s, z = self.codes[t]
        if dequantised:
            self.nodes.append(helper.make_node("DequantizeLinear", [t, self.param("s", s), self.param("z", z)], ["y"]))
            return dequantize_ref(q, s, z), [("step", float(s))]
        self.nodes.append(helper.make_node("Identity", [t], ["y"]))
        return q, [("codes", 1)]

    def emit(self, op, inputs, real, stem, **attrs):
        """A QLinear node whose output takes scale and zero point from `real`'s range."""
        s, z, q = self.quantise(real)
        out = self.name(stem)
        self.nodes.append(helper.make_node(op, inputs + [self.param("s", s), self.param("z", z)], [out],
                                           domain="com.microsoft", **attrs))
        self.codes[out] = (q, s, z)
        return out


def _qlinear_step(c, t, kind, other, form):
    """One QLinear operator reading tensor `t` (codes of `c.codes[t]`): the name of its output."""
    rng = c.rng
    x = c.codes[t][0]
    if kind == "conv":
        ch = x.shape[1]
        group = ch if rng.integers(3) == 0 else 1
        o = ch * int(rng.integers(1, 3)) if group > 1 else int(rng.integers(2, 6))
        k = (int(rng.integers(1, 4)), int(rng.integers(1, 4)))
        strides, dilations = [int(rng.integers(1, 3)) for _ in range(2)], [int(rng.integers(1, 3)) for _ in range(2)]
        attrs = dict(group=group, kernel_shape=list(k), strides=strides, dilations=dilations)
        auto_pad = pick(rng, ["NOTSET", "NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"])
        if auto_pad == "NOTSET":
            pads = [int(rng.integers(0, kk)) for kk in k] * 2 if rng.integers(2) else [0, 0, 0, 0]
            attrs["pads"] = pads
        else:
            attrs["auto_pad"] = auto_pad
            pads = [0] * 4 if auto_pad == "VALID" else same_pads(x.shape[2:], k, strides, dilations, auto_pad)
        span = [(kk - 1) * d + 1 for kk, d in zip(k, dilations)]
        if any(x.shape[2 + i] + pads[i] + pads[2 + i] < span[i] for i in range(2)):
            return None
        w = rng.integers(-100, 101, size=(o, ch // group) + k).astype(np.int8)
        per_channel = bool(rng.integers(2))
        ws = (rng.uniform(0.002, 0.02, o) if per_channel else np.asarray(rng.uniform(0.002, 0.02))).astype(np.float32)
        sx, zx, real = c.read(t, other)
        # (drawn apart, in one per-tensor filter of two) a zero point other than 0
        wz = np.int8(0) if per_channel or c.apart.integers(2) else np.int8(pick(c.apart, [-8, -3, 2, 5]))
        inputs = [t, sx, zx, c.param("w", w), c.param("ws", ws), c.param("wz", np.zeros(o, np.int8) if per_channel
                                                                            else wz)]
        bias = None
        if rng.integers(2):
            bias = rng.integers(-500, 501, size=o).astype(np.int32)
        yr = conv_any(real, w.astype(np.float64) * np.reshape(ws, (-1, 1, 1, 1)) if per_channel
                       else (w.astype(np.float64) - int(wz)) * float(ws),
                       None if bias is None else bias * (float(c.inits[sx]) * ws.astype(np.float64)),
                       pads, strides, dilations, group)
        s, z, q = c.quantise(yr)
        out = c.name("conv")
        inputs += [c.param("s", s), c.param("z", z)] + ([c.param("b", bias)] if bias is not None else [])
        attrs = _lean(rng, attrs, {"group": 1, "strides": [1, 1], "dilations": [1, 1], "auto_pad": "NOTSET",
                                   "pads": [0, 0, 0, 0]}, form)
        c.nodes.append(helper.make_node("QLinearConv", inputs, [out], **attrs))
        c.codes[out] = (q, s, z)
        form.update(group=group, k=list(k), auto_pad=auto_pad, per_channel=per_channel, bias=bias is not None,
                    **({"weight_zero": int(wz)} if wz else {}))
        return out
    if kind == "twin_conv":
        # Two QLinearConv nodes sharing one filter and one bias initialiser, each reading them with
        # scales of its own, joined by QLinearAdd.
        ch, o = x.shape[1], int(rng.integers(2, 5))
        w = rng.integers(-100, 101, size=(o, ch, 1, 1)).astype(np.int8)
        bias = rng.integers(-300, 301, size=o).astype(np.int32)
        wn, bn = c.param("w", w), c.param("b", bias)
        outs = []
        for _ in range(2):
            ws = np.float32(rng.uniform(0.002, 0.02))
            sx, zx, real = c.read(t, other)
            yr = conv_any(real, w * float(ws), bias * (float(c.inits[sx]) * float(ws)), [0] * 4, [1, 1], [1, 1], 1)
            s, z, q = c.quantise(yr)
            out = c.name("conv")
            c.nodes.append(helper.make_node("QLinearConv", [t, sx, zx, wn, c.param("ws", ws), c.param("wz", np.int8(0)),
                                                            c.param("s", s), c.param("z", z), bn], [out]))
            c.codes[out] = (q, s, z)
            outs.append(out)
        sa, za, ra = c.read(outs[0], False)
        sb, zb, rb = c.read(outs[1], False)
        return c.emit("QLinearAdd", [outs[0], sa, za, outs[1], sb, zb], ra + rb, "add")
    if kind in ("add", "mul", "concat"):
        # The other operand: a constant, or a second quantisation of the model's input.
        if kind == "concat" or rng.integers(2) or x.shape != c.input_real.shape:
            other_shape = list(x.shape)
            axis = int(rng.integers(-x.ndim, x.ndim)) if kind == "concat" else None
            if axis is not None:
                other_shape[axis] = int(rng.integers(1, 4))
            elif rng.integers(2):
                other_shape = pick(rng, [[x.shape[1], 1, 1], [x.shape[-1]], [1]]) if x.ndim == 4 else [x.shape[-1]]
            real2 = rng.standard_normal(other_shape)
            s2, z2, q2 = c.quantise(real2)
            u = c.param("c", q2)
            c.codes[u] = (q2, s2, z2)
        else:
            u = c.name("q")
            s2, z2, q2 = c.quantise(c.input_real)
            c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s2), c.param("z", z2)], [u]))
            c.codes[u] = (q2, s2, z2)
        sa, za, ra = c.read(t, other)
        sb, zb, rb = c.read(u, other and rng.integers(2))
        if kind == "concat":
            axis = axis if axis is not None else 1
            yr = np.concatenate([ra, rb], axis)
            s, z, q = c.quantise(yr)
            out = c.name("concat")
            c.nodes.append(helper.make_node("QLinearConcat", [c.param("s", s), c.param("z", z), t, sa, za, u, sb, zb],
                                            [out], domain="com.microsoft", axis=axis))
            c.codes[out] = (q, s, z)
            form.update(axis=axis)
            return out
        form.update(other=list(c.codes[u][0].shape))
        operands = [t, sa, za, u, sb, zb]
        if apart(rng, 21).integers(4) == 0:
            # (drawn apart) the other operand first: a result's layout follows x's for QLinearAdd
            # when x has the result's shape, and for QLinearMul when x has a layout at all
            operands = operands[3:] + operands[:3]
            form.update(other_first=True)
        return c.emit("QLinear" + kind.capitalize(), operands, ra + rb if kind == "add" else ra * rb, kind)
    if kind == "sigmoid" and c.apart.integers(3) == 0:
        # (drawn apart, in a third of the sigmoids) the custom hard swish of the codes, which
        # declares no quantisation of its result: its codes are those of the one its first reader
        # declares (Chain.settle)
        c.settle(t, None)
        q, s, z = c.codes[t]
        out = c.name("hswish")
        c.nodes.append(helper.make_node("TFL_HARD_SWISH", [t], [out], domain="custom"))
        real = dequantize_ref(q, s, z)
        real = real * np.clip(real + 3, 0, 6) / 6
        s, z = _qparams(float(real.min()), float(real.max()), c.dtype, c.apart)
        c.codes[out] = (quantize_ref(real, s, z, dtype=c.dtype), s, z)
        c.pending[out] = real
        c.swished.add(out)
        form.update(kind="hard_swish")
        return out
    sx, zx, real = c.read(t, other)
    if kind == "sigmoid":
        return c.emit("QLinearSigmoid", [t, sx, zx], 1 / (1 + np.exp(-real)), kind)
    if kind == "leaky_relu":
        alpha = float(pick(rng, [0.01, 0.1, 0.3]))
        form.update(alpha=alpha)
        return c.emit("QLinearLeakyRelu", [t, sx, zx], np.where(real < 0, alpha * real, real), kind,
                      **_lean(rng, {"alpha": alpha}, {"alpha": 0.01}, form))
    if kind == "avg_pool":
        k = [int(rng.integers(1, 4)) for _ in range(2)]
        strides = [int(rng.integers(1, 3)) for _ in range(2)]
        pads = [int(rng.integers(0, kk // 2 + 1)) for kk in k] * 2
        counted = int(rng.integers(2))
        if any(x.shape[2 + i] + 2 * pads[i] < k[i] for i in range(2)):
            return None
        form.update(k=k, strides=strides, pads=pads, count_include_pad=counted)
        return c.emit("QLinearAveragePool", [t, sx, zx], avg_pool(real, k, strides, pads, counted), kind, kernel_shape=k,
                      **_lean(rng, dict(strides=strides, pads=pads, count_include_pad=counted),
                              {"strides": [1, 1], "pads": [0, 0, 0, 0], "count_include_pad": 0}, form))
    if kind == "global_pool":
        last = int(rng.integers(2))
        form.update(channels_last=last)
        return c.emit("QLinearGlobalAveragePool", [t, sx, zx], real.mean(axis=(1, 2) if last else (2, 3), keepdims=True),
                      kind, **_lean(rng, {"channels_last": last}, {"channels_last": 0}, form))
    # matmul: B constant per tensor or per column
    n = int(rng.integers(2, 6))
    b = rng.integers(-100, 101, size=(x.shape[-1], n)).astype(np.int8)
    per_column = bool(rng.integers(2))
    sb = (rng.uniform(0.002, 0.02, n) if per_column else np.asarray(rng.uniform(0.002, 0.02))).astype(np.float32)
    zb = np.zeros(n, np.int8) if per_column else np.int8(0)
    real_b = (b.astype(np.float64) - zb) * sb
    s, z, q = c.quantise(real @ real_b)
    out = c.name("matmul")
    c.nodes.append(helper.make_node("QLinearMatMul", [t, sx, zx, c.param("b", b), c.param("sb", sb), c.param("zb", zb),
                                                      c.param("s", s), c.param("z", z)], [out]))
    c.codes[out] = (q, s, z)
    form.update(per_column=per_column)
    return out


QLINEAR_FIRST = ["conv", "concat", "avg_pool", "sigmoid", "global_pool", "matmul", "add", "mul", "leaky_relu",
                 "twin_conv"]


def qlinear_chain(rng, turn=None):
    """x -> QuantizeLinear (uint8 or int8) -> one to three QLinear operators, each reading its operand
    with the producer's scale and zero point or (now and then) with others of its own -> codes, or
    DequantizeLinear. The reference reads every operator in numpy on the codes. `turn` picks the
    first operator (in turn over QLINEAR_FIRST), else it is drawn."""
    dtype = pick(rng, [np.uint8, np.int8])
    first = None if turn is None else QLINEAR_FIRST[turn % len(QLINEAR_FIRST)]
    four = first not in ("matmul", None) or (first is None and rng.integers(4) != 0)
    if first in ("add", "mul", "sigmoid", "leaky_relu", "concat"):
        four = bool(rng.integers(4) != 0)
    shape = _shape4(rng) if four else [int(rng.integers(1, 5)), int(rng.integers(2, 7))]
    kinds = (["conv", "conv", "twin_conv", "add", "mul", "sigmoid", "leaky_relu", "avg_pool", "global_pool", "concat"]
             if four
             else ["matmul", "matmul", "add", "mul", "sigmoid", "leaky_relu", "concat"])
    c = _Chain(rng, dtype)
    x = rng.uniform(-3, 3, shape).astype(np.float32)
    c.input_real = x.astype(np.float64)
    s, z, q = c.quantise(c.input_real)
    t = "xq"
    c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], [t]))
    c.codes[t] = (q, s, z)
    steps = []
    for k in range(int(rng.integers(1, 4))):
        for attempt in range(10):
            kind = first if k == 0 and attempt == 0 and first else pick(rng, kinds)
            step = dict(kind=kind, other_scale=bool(rng.integers(3) == 0))
            out = _qlinear_step(c, t, kind, step["other_scale"], step)
            if out is not None:
                break
        else:
            continue
        steps.append(step)
        t = out
    ref, compare = c.output(t)
    form = dict(kind="qlinear_chain", dtype=np.dtype(dtype).name, steps=steps,
                **({"refusal": c.refusal} if c.refusal else {}))
    return c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [ref], form, compare, c.computed()


# Operators that move 8-bit codes between a QuantizeLinear and its DequantizeLinear in a QDQ chain.
MOVES = ["slice", "split", "concat", "pad", "transpose", "reshape", "identity", "flatten"]


def _move_codes(c, q, codes, rng, form):
    """An operator that moves the codes `codes` of tensor `q` (4-D): (its output's name, the moved
    codes). Flatten gives [N, C H W] and is drawn only where a matrix may follow."""
    move = form["move"]
    out = c.name(move)
    n, ch, h, w = codes.shape
    if move == "slice":
        axis = int(pick(rng, [2, 3]))
        extent = codes.shape[axis]
        start = int(rng.integers(0, max(extent - 2, 0) + 1))
        end = int(rng.integers(min(start + 2, extent), extent + 1))
        node = helper.make_node("Slice", [q, c.param("st", np.asarray([start], np.int64)),
                                          c.param("en", np.asarray([end], np.int64)),
                                          c.param("ax", np.asarray([axis], np.int64))], [out])
        moved = np.take(codes, np.arange(start, end), axis=axis)
        form.update(axis=axis, start=start, end=end)
    elif move == "split":
        axis = int(pick(rng, [1, 2, 3]))
        extent = codes.shape[axis]
        if extent < 2:
            axis, extent = 2, h
        first = int(rng.integers(1, extent)) if extent > 1 else 1
        sizes = [first, extent - first] if extent > 1 else [1]
        # the part read: the first, or the last (a later output of the node)
        last = len(sizes) > 1 and (bool(rng.integers(2)) or form.get("part") == "last")
        outs = [c.name("rest") for _ in sizes[1:]] + [out] if last else [out] + [c.name("rest") for _ in sizes[1:]]
        node = helper.make_node("Split", [q, c.param("sp", np.asarray(sizes, np.int64))], outs, axis=axis)
        moved = np.take(codes, np.arange(first, extent) if last else np.arange(first), axis=axis)
        form.update(axis=axis, sizes=sizes, part="last" if last else "first")
    elif move == "concat":
        axis = int(pick(rng, [1, 2]))
        node = helper.make_node("Concat", [q, q], [out], axis=axis)
        moved = np.concatenate([codes, codes], axis)
        form.update(axis=axis)
    elif move == "pad":
        pads = [0, 0, int(rng.integers(0, 2)), int(rng.integers(1, 3)), 0, 0, int(rng.integers(0, 3)),
                int(rng.integers(0, 2))]
        fill = pick(rng, ["zero_point", "code 0", "left out"])
        code = int(c.codes[q][2]) if fill == "zero_point" else 0
        ins = [q, c.param("p", np.asarray(pads, np.int64))]
        if fill != "left out":
            ins.append(c.param("v", np.asarray(code).astype(codes.dtype)[()]))
        node = helper.make_node("Pad", ins, [out])
        moved = np.pad(codes, [(pads[k], pads[k + 4]) for k in range(4)], constant_values=code)
        form.update(pads=pads, fill=fill)
    elif move == "transpose":
        node = helper.make_node("Transpose", [q], [out], perm=[0, 1, 3, 2])
        moved = codes.transpose(0, 1, 3, 2)
    elif move == "reshape":
        node = helper.make_node("Reshape", [q, c.param("sh", np.asarray([n, ch, w, h], np.int64))], [out])
        moved = codes.reshape(n, ch, w, h)
    elif move == "flatten":
        node = helper.make_node("Flatten", [q], [out])
        moved = codes.reshape(n, -1)
    else:
        node = helper.make_node("Identity", [q], [out])
        moved = codes
    c.nodes.append(node)
    return out, moved


def qdq(rng, turn=None):
    """x -> Q/DQ -> one to three float operators (Conv, MatMul, Add, pools, Concat, Relu), each
    followed by Q/DQ, activations uint8 or int8; weights int8 per tensor or per channel (axis 0 for
    filters, 1 for matrices). Now and then an activation is quantised per channel (axis 1), or its
    codes are moved (MOVES: sliced, split, joined, padded, transposed, reshaped) before the
    DequantizeLinear, which reads them with the QuantizeLinear's parameters or with others; the
    pools take windows of 2 or 3, padded or not, the average counting the padding or not. Every
    third turn the input's codes are split and the last part read (a later output of the Split,
    where a cut may take its input)."""
    shape = _shape4(rng)
    dtype = pick(rng, [np.int8, np.int8, np.uint8])
    x = _data(rng, shape)
    c = _Chain(rng, dtype)
    nodes, inits = c.nodes, c.inits

    def qdq_of(src, real, matrix_next=False, split=False):
        """Q/DQ of `real`; now and then the DequantizeLinear reads the codes with a scale and zero
        point of its own, per channel, or after an operator that moves them (`split`: the last part
        of a Split)."""
        q, d = c.name("q"), c.name("d")
        how = dict(per_channel=False, move=None, other=False)
        if real.ndim == 4 and real.shape[1] > 1 and rng.integers(6) == 0 and not split:
            how["per_channel"] = True
            sz = [_qparams(float(real[:, k].min()), float(real[:, k].max()), dtype, rng) for k in range(real.shape[1])]
            s = np.asarray([a for a, _ in sz], np.float32)
            z = np.asarray([b for _, b in sz]).astype(dtype)
            codes = quantize_ref(real, s, z, axis=1, dtype=dtype)
            sn, zn = c.param("s", s), c.param("z", z)
            c.codes[q] = (codes, s, z)
            axis = _lean(rng, {"axis": 1}, {"axis": 1}, how)
            nodes.extend([helper.make_node("QuantizeLinear", [src, sn, zn], [q], **axis),
                          helper.make_node("DequantizeLinear", [q, sn, zn], [d], **axis)])
            hows.append(how)
            return d, dequantize_ref(codes, s, z, axis=1), float(s.max())
        s, z = _qparams(float(real.min()), float(real.max()), dtype, rng)
        sn, zn = c.param("s", s), c.param("z", z)
        codes = quantize_ref(real, s, z, dtype=dtype)
        c.codes[q] = (codes, s, z)
        nodes.append(helper.make_node("QuantizeLinear", [src, sn, zn], [q]))
        read = q
        if real.ndim == 4 and (rng.integers(4) == 0 or split):
            how["move"] = pick(rng, MOVES if matrix_next else MOVES[:-1])
            if split:
                how.update(move="split", part="last")
            read, codes = _move_codes(c, q, codes, rng, how)
            c.codes[read] = (codes, s, z)
        other = bool(rng.integers(2) if how["move"] else rng.integers(8) == 0)
        how["other"] = other
        ds, dz = c.reading(q, other)
        nodes.append(helper.make_node("DequantizeLinear", [read, c.param("s", ds), c.param("z", dz)] if other
                                      else [read, sn, zn], [d]))
        hows.append(how)
        return d, dequantize_ref(codes, ds, dz), float(ds)

    hows = []

    count = int(rng.integers(1, 4))
    plan = [pick(rng, ["conv", "conv", "matmul", "add", "max_pool", "avg_pool", "concat", "relu"]) for _ in range(count)]
    t, xd, step = qdq_of("x", x.astype(np.float64), plan[0] == "matmul", turn is not None and turn % 3 == 0)
    kinds, pools = [], []
    for k in range(count):
        kind = plan[k]
        if kind in ("max_pool", "avg_pool", "conv", "add", "concat") and xd.ndim != 4:
            kind = "relu"
        if kind in ("max_pool", "avg_pool") and min(xd.shape[2:]) < 2:
            kind = "relu"
        out = c.name(kind)
        if kind == "conv":
            o, kk = int(rng.integers(2, 6)), int(pick(rng, [1, 3]))
            per_channel = bool(rng.integers(2))
            w = rng.standard_normal((o, xd.shape[1], kk, kk)).astype(np.float32) * 0.5
            if per_channel:
                sw = (np.abs(w).reshape(o, -1).max(1) / 127).astype(np.float32)
                zw = np.zeros(o, np.int8)
                wq = quantize_ref(w, sw, zw, axis=0)
            else:
                sw, zw = np.float32(np.abs(w).max() / 127), np.int8(0)
                wq = quantize_ref(w, sw, zw)
            sx = np.asarray(c.inits[nodes[-1].input[1]]).reshape(-1)[0]
            b = rng.standard_normal(o).astype(np.float32)
            sb = (float(sx) * np.asarray(sw, np.float64)).astype(np.float32)
            bq = np.round(b / sb).astype(np.int32)
            axis = {"axis": 0} if per_channel else {}
            wd, bd = c.name("wd"), c.name("bd")
            nodes += [helper.make_node("DequantizeLinear", [c.param("w", wq), c.param("s", sw), c.param("z", zw)], [wd],
                                       **axis),
                      helper.make_node("DequantizeLinear", [c.param("b", bq), c.param("s", sb),
                                                            c.param("z", np.zeros(o, np.int32) if per_channel
                                                                    else np.int32(0))], [bd], **axis),
                      helper.make_node("Conv", [t, wd, bd], [out], pads=[kk // 2] * 4)]
            yf = conv_any(xd, dequantize_ref(wq, sw, zw, 0 if per_channel else None),
                          dequantize_ref(bq, sb, 0, 0 if per_channel else None), [kk // 2] * 4, [1, 1], [1, 1], 1)
        elif kind == "matmul":
            n = int(rng.integers(2, 6))
            per_column = bool(rng.integers(2))
            w = rng.standard_normal((xd.shape[-1], n)).astype(np.float32) * 0.5
            if per_column:
                sw, zw = (np.abs(w).max(0) / 127).astype(np.float32), np.zeros(n, np.int8)
                wq = quantize_ref(w, sw, zw, axis=1)
            else:
                sw, zw = np.float32(np.abs(w).max() / 127), np.int8(0)
                wq = quantize_ref(w, sw, zw)
            wd = c.name("wd")
            nodes += [helper.make_node("DequantizeLinear", [c.param("w", wq), c.param("s", sw), c.param("z", zw)], [wd],
                                       **({"axis": 1} if per_column else {})),
                      helper.make_node("MatMul", [t, wd], [out])]
            yf = xd @ dequantize_ref(wq, sw, zw, 1 if per_column else None)
        elif kind == "add":
            cshape = pick(rng, [(xd.shape[1], 1, 1), (1, xd.shape[1], 1, 1), (xd.shape[3],)])
            cv = rng.standard_normal(cshape).astype(np.float32)
            sc, zc = _qparams(float(cv.min()), float(cv.max()), dtype)
            cq = quantize_ref(cv, sc, zc, dtype=dtype)
            cd = c.name("cd")
            nodes += [helper.make_node("DequantizeLinear", [c.param("c", cq), c.param("s", sc), c.param("z", zc)], [cd]),
                      helper.make_node("Add", [t, cd], [out])]
            yf = xd + dequantize_ref(cq, sc, zc)
        elif kind in ("max_pool", "avg_pool"):
            kernel = [int(pick(rng, [2, 2, 3])) for _ in range(2)]
            kernel = [min(kk, e) for kk, e in zip(kernel, xd.shape[2:])]
            strides = [int(pick(rng, [2, 2, 1])) for _ in range(2)]
            pads = [int(rng.integers(0, kk // 2 + 1)) if rng.integers(2) else 0 for kk in kernel] * 2
            counted = int(rng.integers(2)) if kind == "avg_pool" else 0
            attrs = dict(kernel_shape=kernel, strides=strides, pads=pads)
            if kind == "avg_pool":
                attrs["count_include_pad"] = counted
            attrs = _lean(rng, attrs, {"pads": [0, 0, 0, 0], "count_include_pad": 0})
            nodes.append(helper.make_node("MaxPool" if kind == "max_pool" else "AveragePool", [t], [out], **attrs))
            yf = max_pool(xd, kernel, strides, pads) if kind == "max_pool" else \
                avg_pool(xd, kernel, strides, pads, counted)
            pools.append(dict(kind=kind, k=kernel, strides=strides, pads=pads, count_include_pad=counted))
        elif kind == "concat":
            nodes.append(helper.make_node("Concat", [t, t], [out], axis=1))
            yf = np.concatenate([xd, xd], 1)
        else:
            nodes.append(helper.make_node("Relu", [t], [out]))
            yf = np.maximum(xd, 0)
        kinds.append(kind)
        t, xd, step = qdq_of(out, yf, k + 1 < count and plan[k + 1] == "matmul")
    nodes.append(helper.make_node("Identity", [t], ["y"]))
    # (hows[k]: how the tensor read by steps[k] was quantised; the last, the output's)
    form = dict(kind="qdq", steps=kinds, dtype=np.dtype(dtype).name, other_scales=[h["other"] for h in hows],
                quantised=hows, pools=pools)
    return nodes, [("x", shape)], ["y"], inits, 13, {"x": x}, [xd], form, [("step", step)], c.computed()


# Where the codes a reader reads come from (codes_moved): a graph input of 8-bit codes, a
# QuantizeLinear of the float input, or that QuantizeLinear's output taken as a cut input; and what
# moves them before they are read (every operator ONNX defines over 8-bit data that moves values
# without computing new ones, and Relu, which computes max(c, 0) on the codes themselves).
CODE_SOURCES = ["input", "input", "quantize", "cut"]
CODE_MOVES = ["identity", "transpose", "reshape", "flatten", "squeeze", "unsqueeze", "slice", "split", "concat", "pad",
              "expand", "max_pool", "resize", "relu"]
CODE_READERS = ["same", "other", "channel", "qlinear_conv"]


def _moved_codes(rng, c, q, codes, move, form):
    """An operator `move` over the 8-bit codes `codes` [N, C, H, W] of tensor `q`: (its output's
    name, the codes it gives, the axis that holds the C channels after it or None)."""
    out = c.name(move)
    n, ch, h, w = codes.shape
    axis = 1
    if move == "transpose":
        perm = pick(rng, [[0, 1, 3, 2], [0, 2, 3, 1], [1, 0, 2, 3]])
        node, moved, axis = helper.make_node("Transpose", [q], [out], perm=perm), codes.transpose(perm), perm.index(1)
        form.update(perm=perm)
    elif move == "reshape":
        target = pick(rng, [[n, ch, w, h], [n, ch, h * w, 1], [n * ch, h, w], [n, ch * h, w], [n, ch, h, w]])
        moved = codes.reshape(target)
        axis = 1 if target[1] == ch and target[0] == n else None
        form.update(same_shape=target == [n, ch, h, w])
        node = helper.make_node("Reshape", [q, c.param("sh", np.asarray(target, np.int64))], [out])
        form.update(target=target)
    elif move == "flatten":
        # (the default axis 1 keeps the batch: [N, C H W])
        attrs = _lean(rng, {"axis": 1}, {"axis": 1}, form) if rng.integers(3) else {"axis": 2}
        a = attrs.get("axis", 1)
        moved, axis = codes.reshape(int(np.prod(codes.shape[:a])), -1), 0 if a == 2 and n == 1 else None
        node = helper.make_node("Flatten", [q], [out], **attrs)
        form.update(axis=a)
    elif move == "squeeze":
        node = helper.make_node("Squeeze", [q, c.param("ax", np.asarray([0], np.int64))], [out])
        moved, axis = codes[0], 0
    elif move == "unsqueeze":
        node = helper.make_node("Unsqueeze", [q, c.param("ax", np.asarray([2], np.int64))], [out])
        moved = codes[:, :, None]
    elif move == "slice":
        # (codes quantised per channel are sliced across their channels one time in two, half of
        # those down to one channel: its one scale still lies along the axis)
        a = int(pick(rng, [1, 1, 2, 3] if form["per_channel"] else [1, 2, 3]))
        extent = codes.shape[a]
        start = int(rng.integers(0, extent))
        end = int(rng.integers(start + 1, extent + 1))
        if form["per_channel"] and a == 1 and (start + end) % 2 == 0:
            end = start + 1
        node = helper.make_node("Slice", [q, c.param("st", np.asarray([start], np.int64)),
                                          c.param("en", np.asarray([end], np.int64)),
                                          c.param("ax", np.asarray([a], np.int64))], [out])
        moved = np.take(codes, np.arange(start, end), axis=a)
        axis = 1 if a != 1 else None
        form.update(slice_axis=a, start=start, end=end)
    elif move == "split":
        first = int(rng.integers(1, w)) if w > 1 else None
        sizes = [first, w - first] if first else [w]
        last = len(sizes) > 1 and bool(rng.integers(2))
        outs = [c.name("rest"), out] if last else [out] + [c.name("rest") for _ in sizes[1:]]
        node = helper.make_node("Split", [q, c.param("sp", np.asarray(sizes, np.int64))], outs, axis=3)
        moved = codes[..., first:] if last else codes[..., :sizes[0]]
        form.update(part="last" if last else "first")
    elif move == "concat":
        # with itself, or with constant codes (an initialiser), along the width
        other = pick(rng, ["itself", "constant"])
        k = q if other == "itself" else c.param("cc", rng.integers(np.iinfo(codes.dtype).min, np.iinfo(codes.dtype).max,
                                                                     size=codes.shape).astype(codes.dtype))
        node = helper.make_node("Concat", [q, k] if rng.integers(2) else [k, q], [out], axis=3)
        first_q = node.input[0] == q
        kv = codes if other == "itself" else c.inits[k]
        moved = np.concatenate([codes, kv] if first_q else [kv, codes], 3)
        form.update(other=other)
    elif move == "pad":
        pads = [0, 0, int(rng.integers(0, 2)), int(rng.integers(1, 3)), 0, 0, int(rng.integers(0, 3)), 0]
        fill = pick(rng, ["zero_point", "code 0", "left out", "other"])
        code = {"zero_point": int(form["zero"]), "code 0": 0, "left out": 0,
                "other": int(form["zero"]) + pick(rng, [-3, 5])}[fill]
        code = int(np.clip(code, np.iinfo(codes.dtype).min, np.iinfo(codes.dtype).max))
        ins = [q, c.param("p", np.asarray(pads, np.int64))]
        if fill != "left out":
            ins.append(c.param("v", np.asarray(code).astype(codes.dtype)[()]))
        node = helper.make_node("Pad", ins, [out])
        moved = np.pad(codes, [(pads[k], pads[k + 4]) for k in range(4)], constant_values=code)
        form.update(fill=fill, fill_is_zero_point=code == int(form["zero"]))
    elif move == "expand":
        target = [n, ch, 3, w]   # (over codes of height 1)
        node = helper.make_node("Expand", [q, c.param("e", np.asarray(target, np.int64))], [out])
        moved = np.broadcast_to(codes, target).copy()
        form.update(target=target)
    elif move == "max_pool":
        k = [int(pick(rng, [1, 2])), 2]
        pads = [0, 0, 0, 0] if rng.integers(2) else [0, 1, 0, 1]
        node = helper.make_node("MaxPool", [q], [out], kernel_shape=k, strides=[1, 2], pads=pads)
        moved = max_pool(codes.astype(np.float64), k, [1, 2], pads).astype(codes.dtype)
        form.update(k=k, pads=pads)
    elif move == "resize":
        node = helper.make_node("Resize", [q, "", c.param("sc", np.asarray([1, 1, 2, 2], np.float32))], [out],
                                mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")
        moved = codes.repeat(2, 2).repeat(2, 3)
    elif move == "relu":
        node = helper.make_node("Relu", [q], [out])
        moved = np.maximum(codes, 0).astype(codes.dtype)
    else:
        node, moved = helper.make_node("Identity", [q], [out]), codes
    c.nodes.append(node)
    return out, moved, axis


def codes_moved(rng, turn=None):
    """8-bit codes that enter as a graph input, come from a QuantizeLinear (per tensor or per
    channel) or enter at a cut, moved by one operator (CODE_MOVES), then read by a
    DequantizeLinear with the scale and zero point they were made with, with others, per channel,
    or by a QLinearConv. A graph input, and a cut input, takes the scale and zero point its readers
    read it with (docs/usage.md); computed codes (a Relu's, of a graph input's codes too) read per
    channel with other scales than they were made with are refused, naming the reader and both
    scales. Batches of one to three. In turn over
    the moves where a turn is given."""
    dtype = pick(rng, [np.int8, np.uint8])
    info = np.iinfo(dtype)
    source = pick(rng, CODE_SOURCES)
    move = pick(rng, CODE_MOVES) if turn is None else CODE_MOVES[turn % len(CODE_MOVES)]
    reader = pick(rng, CODE_READERS)
    shape = _shape4(rng)
    shape[0] = int(pick(rng, [1, 1, 2, 3]))
    if move == "squeeze":
        shape[0] = 1
    if move == "expand":
        shape[2] = 1
    channels = apart(rng, 3)
    per_channel = source == "quantize" and rng.integers(3) == 0
    if source == "quantize" and not per_channel and channels.integers(2) == 0:
        # (drawn apart) per channel in half the models left: per-channel codes were drawn in 10
        # models of 3000
        per_channel = True
    large = apart(rng)
    if per_channel and move != "expand" and large.integers(3):
        # (drawn apart) an image of a thousand pixels or more: the channel axis then repeats over
        # periods of thousands of elements, which the search for the axis that holds the channels
        # after a move walks in runs
        shape[2], shape[3] = int(pick(large, [32, 40])), int(pick(large, [32, 33]))
    c = _Chain(rng, dtype)
    form = dict(kind="codes_moved", source=source, move=move, reader=reader, dtype=np.dtype(dtype).name,
                batch=shape[0], per_channel=bool(per_channel), pixels=shape[2] * shape[3])
    if source == "input":
        codes = rng.integers(info.min, info.max + 1, size=shape).astype(dtype)
        s = np.float32(rng.uniform(0.01, 0.1))
        z = np.asarray(int(rng.integers(info.min + 20, info.max - 19))).astype(dtype)[()]
        q, feeds, inputs = "x", {"x": codes}, [("x", shape, dtype)]
    else:
        x = _data(rng, shape, 2.0)
        q = c.name("q")
        if per_channel:
            sz = [_qparams(float(x[:, k].min()), float(x[:, k].max()), dtype, rng) for k in range(shape[1])]
            s, z = np.asarray([a for a, _ in sz], np.float32), np.asarray([b for _, b in sz]).astype(dtype)
            codes = quantize_ref(x.astype(np.float64), s, z, axis=1, dtype=dtype)
        else:
            s, z, codes = c.quantise(x.astype(np.float64))
        c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], [q]))
        feeds, inputs = {"x": x}, [("x", shape)]
    c.codes[q] = (codes, s, z)
    form["zero"] = int(np.asarray(z).reshape(-1)[0])
    m, moved, axis = _moved_codes(rng, c, q, codes, move, form)
    if per_channel:
        # read on the axis the channels moved to; an output where no single axis holds them
        reader = "channel" if axis is not None and moved.ndim >= 2 else "output"
    elif reader == "channel" and (axis is None or moved.ndim < 2 or (move == "relu" and source != "input")):
        reader = "other"
    elif reader == "qlinear_conv" and moved.ndim != 4:
        reader = "same"
    form["reader"] = reader
    refusal = None
    if reader == "output":
        c.nodes.append(helper.make_node("Identity", [m], ["y"]))
        opset = 14 if move == "relu" else 13
        return c.nodes, inputs, ["y"], c.inits, opset, feeds, [moved], form, [("codes", 0)], {}
    if reader == "channel":
        extent = moved.shape[axis]
        if per_channel:
            ds, dz = s, z   # the scales they were made with, on the axis the channels moved to
            if move == "relu" and dtype == np.int8 and np.any(np.asarray(z) != 0):
                # (the Relu reads the codes at zero point 0, a re-reading per channel of other
                # parameters than they were made with)
                refusal = r"reads '[^']*' as codes of scale .* holds codes of scale .*: reading computed codes " \
                          r"with other scales per channel is not converted"
        else:
            ds = (float(s) * rng.uniform(0.5, 2.0, extent)).astype(np.float32)
            dz = np.clip(int(z) + rng.integers(-10, 11, extent), info.min, info.max).astype(dtype)
            # (codes a Relu computes, int8 ones, are computed codes too, whatever their source,
            # unless every zero point they are read with is 0: the Relu's zero then)
            if source != "input" or (move == "relu" and dtype == np.int8 and np.any(dz != 0)):
                refusal = r"reads '[^']*' as codes of scale .* holds codes of scale .*: reading computed codes with " \
                          r"other scales per channel is not converted"
        attrs = _lean(rng, {"axis": axis}, {"axis": 1}, form)
        d = c.name("d")
        c.nodes.append(helper.make_node("DequantizeLinear", [m, c.param("s", ds), c.param("z", dz)], [d], **attrs))
        real = dequantize_ref(moved, ds, dz, axis)
        if per_channel and not refusal and source != "cut" and apart(rng, 1).integers(3) == 0:
            # (drawn apart) the values dequantised per channel are the output: under output_type of
            # the other 8-bit type the file gives their codes, per channel along the axis they moved to
            # (under "nchw" the file dequantises NHWC codes and moves them before it dequantises)
            c.nodes[-1].output[0] = "y"
            form.update(reader="channel_output")
            return (c.nodes, inputs, ["y"], c.inits, 14 if move == "relu" else 13, feeds, [real], form,
                    [("step", float(np.max(ds)))], {})
    else:
        c.codes[m] = (moved, s, z)
        if reader == "qlinear_conv":
            step_form = dict(kind="conv")
            y8 = _qlinear_step(c, m, "conv", bool(rng.integers(2)), step_form)
            if y8 is None:
                reader = form["reader"] = "same"
            else:
                form["conv"] = step_form
        if reader != "qlinear_conv":
            ds, dz = c.reading(m, reader == "other")
            d = c.name("d")
            c.nodes.append(helper.make_node("DequantizeLinear", [m, c.param("s", ds), c.param("z", dz)], [d]))
            real = dequantize_ref(moved, ds, dz)
    if reader == "qlinear_conv":
        q2, s2, z2 = c.codes[y8]
    else:
        # the dequantised values through a Relu, quantised again: codes a cut may end at
        r = c.name("relu")
        s2, z2, q2 = c.quantise(np.maximum(real, 0))
        y8 = c.name("q")
        c.nodes += [helper.make_node("Relu", [d], [r]),
                    helper.make_node("QuantizeLinear", [r, c.param("s", s2), c.param("z", z2)], [y8])]
    c.codes[y8] = (q2, s2, z2)
    ref, compare = c.output(y8)
    opset = 14 if move == "relu" else 13
    if refusal:
        form["refusal"] = refusal
        return c.nodes, inputs, ["y"], c.inits, opset, feeds, [ref], form, compare, {}
    # a cut at q takes it as an input that the move alone reads ([x] -> [q], [x] -> [y8], [x, q] -> [y8])
    cut = _Cut({q: (codes, ("codes", 1), None), y8: (q2, ("codes", 1), None)}) if source == "cut" else {}
    return c.nodes, inputs, ["y"], c.inits, opset, feeds, [ref], form, compare, cut


# Clip's bounds in turn: 0 and 6 (relu6), each of them moved, one left open, both open, a bound
# computed at run time ("input": a graph input).
CLIP_BOUNDS = [(0.0, 6.0), (-1.0, 6.0), (0.0, 4.0), (0.0, 6.0), (0.5, 6.0), (0.0, 6.5), (None, 6.0), (0.0, None),
               (None, None), ("input", 6.0), (0.0, "input")]


def clip(rng, turn=None):
    """Clip of the data or of a convolution's result, its bounds given as inputs (scalars or
    one-element vectors; from operator set 11) or as attributes (before it), or left open. Only the
    bounds 0 and 6 (relu6, folded into the convolution) and the lower bound 0 alone (relu) have a
    layer; any other, a bound computed
    at run time, and a constant bound of several entries (0 or 6 first), is refused naming the
    node and the reason."""
    lo, hi = pick(rng, CLIP_BOUNDS) if turn is None else CLIP_BOUNDS[turn % len(CLIP_BOUNDS)]
    # (drawn apart, in a quarter of the models) the bounds 0 and 6 as constants, one of them of
    # several entries, the first of them the bound, the others that bound or not: the operator's
    # bounds are scalars, so it is refused however its first entry reads
    wide = apart(rng, 61)
    widened = str(pick(wide, ["lo", "hi"])) if wide.integers(4) == 0 else None
    if widened:
        lo, hi = 0.0, 6.0
    attrs_form = widened is None and "input" not in (lo, hi) and rng.integers(3) == 0
    opset = int(pick(rng, [6, 9])) if attrs_form else int(pick(rng, [11, 13]))
    shape = _shape4(rng)
    x = _data(rng, shape, 4.0)
    nodes, inits, inputs, feeds = [], {}, [("x", shape)], {"x": x}
    src, real = "x", x.astype(np.float64)
    conv = rng.integers(2)
    if conv:
        o = int(rng.integers(2, 6))
        w = (rng.standard_normal((o, shape[1], 1, 1)) * 2).astype(np.float32)
        b = (rng.standard_normal(o) * 2).astype(np.float32)
        inits.update(w=w, b=b)
        nodes.append(helper.make_node("Conv", ["x", "w", "b"], ["c"]))
        src, real = "c", conv_any(real, w, b, [0] * 4, [1, 1], [1, 1], 1)
    form = dict(kind="clip", low=lo, high=hi, attributes=bool(attrs_form), conv=bool(conv))
    if attrs_form:
        attrs = {k: v for k, v in (("min", lo), ("max", hi)) if v is not None}
        nodes.append(helper.make_node("Clip", [src], ["y"], **attrs))
    else:
        ins = [src]
        for name, v in (("lo", lo), ("hi", hi)):
            if v == "input":
                bound = np.asarray(pick(rng, [0.0, 6.0]), np.float32)
                inputs.append((name, []))
                feeds[name] = bound
            elif v is not None:
                inits[name] = np.asarray(v if rng.integers(2) else [v], np.float32)
                if name == widened:
                    k = int(wide.integers(2, 5))
                    rest = [v] * (k - 1) if wide.integers(2) else list(v + wide.uniform(0.5, 2.0, k - 1))
                    inits[name] = np.asarray([v] + rest, np.float32)
                    form.update(vector_bound=name, entries=k, same=bool(rest[0] == v))
            ins.append(name if v is not None else "")
        while ins[-1] == "":
            ins.pop()
        nodes.append(helper.make_node("Clip", ins, ["y"]))
    low = -np.inf if lo is None else float(feeds["lo"]) if lo == "input" else lo
    high = np.inf if hi is None else float(feeds["hi"]) if hi == "input" else hi
    ref = np.clip(real, low, high)
    if (lo, hi) not in ((0.0, 6.0), (0.0, None)) or "vector_bound" in form:
        form["refusal"] = r"Clip \(node 'y': only the bounds 0 and 6 \(relu6\) have a layer\)"
    return nodes, inputs, ["y"], inits, opset, feeds, [ref], form, None


# The forms the README lists as refused, each with the error it ends in (the node and the reason).
REFUSED_FORMS = ["computed_filter", "gemm_alpha", "computed_starts", "pool_indices", "training", "dilated_pool",
                 "pool_1d", "conv_1d", "conv_3d", "empty_slice", "unsorted", "edge_pad", "missing_input"]


def refused_forms(rng, turn=None):
    """A form the file cannot express, over data of a drawn shape: a convolution whose filter is a
    graph input, Gemm with alpha other than 1 and a B computed at run time, Slice starts computed at
    run time, MaxPool whose indices are read, training-mode BatchNormalization, dilated pooling,
    pools and convolutions of 1-D and 3-D images, a Slice that takes nothing, nodes out of
    topological order or reading their own result, edge padding, an operator without an input it
    needs (a malformed node), a constant of float16, bool or complex values as the output, a QLinear
    operator's scale or zero point of no value.
    Each must be refused with an error naming the node and the reason. In turn where a turn is
    given."""
    what = pick(rng, REFUSED_FORMS) if turn is None else REFUSED_FORMS[turn % len(REFUSED_FORMS)]
    if apart(rng, 9).integers(len(REFUSED_FORMS) + 1) == 0:
        # (drawn apart, as one form more) a constant of a type the file holds no constant of
        what = "constant_type"
    elif apart(rng, 74).integers(len(REFUSED_FORMS) + 1) == 0:
        # (drawn apart, as one form more) a QLinear operator's scale or zero point holding no value
        what = "empty_parameter"
    shape = _shape4(rng)
    x = rng.standard_normal(shape).astype(np.float32)
    inputs, feeds, inits, opset = [("x", shape)], {"x": x}, {}, 13
    c = shape[1]
    if what == "computed_filter":
        w = rng.standard_normal((2, c, 1, 1)).astype(np.float32)
        # (drawn apart) a Conv's filter given as a graph input, a QLinearConv's, or a Conv's read through a
        # DequantizeLinear of a graph input's codes: each a filter computed at run time
        how = str(pick(apart(rng, 75), ["plain", "qlinear", "dequantised"]))
        filtered = "w"
        if how == "plain":
            inputs.append(("w", list(w.shape)))
            feeds["w"] = w
            nodes = [helper.make_node("Conv", ["x", "w"], ["y"])]
        else:
            codes = rng.integers(-100, 101, w.shape).astype(np.int8)
            inputs.append(("w", list(w.shape), np.int8))
            feeds["w"] = codes
            inits.update(sw=np.float32(0.02), zw=np.int8(0))
            if how == "qlinear":
                inputs[0] = ("x", shape, np.uint8)
                feeds["x"] = rng.integers(0, 256, shape).astype(np.uint8)
                inits.update(sx=np.float32(0.05), zx=np.uint8(128), sy=np.float32(0.1), zy=np.uint8(128))
                nodes = [helper.make_node("QLinearConv", ["x", "sx", "zx", "w", "sw", "zw", "sy", "zy"], ["y"])]
            else:
                filtered = "wd"
                nodes = [helper.make_node("DequantizeLinear", ["w", "sw", "zw"], ["wd"]),
                         helper.make_node("Conv", ["x", "wd"], ["y"])]
        refusal = r"Unable to transpose quantized filter\.\nconvolution 'y' reads its filter '%s' as computed at run " \
                  r"time; the filter must be a constant" % filtered
    elif what == "gemm_alpha":
        m, k, n = int(rng.integers(1, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))
        inputs, feeds = [("x", [m, k]), ("b", [k, n])], {"x": rng.standard_normal((m, k)).astype(np.float32),
                                                         "b": rng.standard_normal((k, n)).astype(np.float32)}
        nodes = [helper.make_node("Gemm", ["x", "b"], ["y"], alpha=float(pick(rng, [0.5, 2.0])))]
        refusal = r"node 'y' \(Gemm\): alpha other than 1 needs a constant float B"
    elif what == "computed_starts":
        inputs.append(("st", [1], np.int64))
        feeds["st"] = np.asarray([1], np.int64)
        inits.update(en=np.asarray([shape[3]], np.int64), ax=np.asarray([3], np.int64))
        nodes = [helper.make_node("Slice", ["x", "st", "en", "ax"], ["y"])]
        refusal = r"Slice \(node 'y': its starts are not known at import time\)"
    elif what == "pool_indices":
        nodes = [helper.make_node("MaxPool", ["x"], ["p", "i"], kernel_shape=[2, 2]),
                 helper.make_node("Cast", ["i"], ["y"], to=TensorProto.FLOAT)]
        refusal = r"tensor 'i' read by node 'y' \(Cast\) is no node of the graph \(its producer was not imported\)"
    elif what == "training":
        inits.update({k: np.ones(c, np.float32) for k in ("sc", "bi", "mu", "va")})
        nodes = [helper.make_node("BatchNormalization", ["x", "sc", "bi", "mu", "va"], ["y"], training_mode=1)]
        opset = 15
        refusal = r"attribute 'training_mode' of node 'y' \(BatchNormalization\) is 1; only inference with the stored " \
                  r"statistics is supported"
    elif what == "dilated_pool":
        nodes = [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, int(pick(rng, [1, 2]))])]
        refusal = r"attribute 'dilations' of node 'y' \(MaxPool\) is \[2, [12]\]; dilated pooling is not supported"
    elif what in ("pool_1d", "conv_1d", "conv_3d"):
        shape = shape[:3] if what != "conv_3d" else shape + [3]
        x = rng.standard_normal(shape).astype(np.float32)
        inputs, feeds = [("x", shape)], {"x": x}
        if what == "pool_1d":
            nodes = [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2])]
        else:
            inits["w"] = np.ones([2, c] + [1] * (len(shape) - 2), np.float32)
            nodes = [helper.make_node("Conv", ["x", "w"], ["y"])]
        refusal = r"node 'y' \(%s\) reads 'x' of shape \[[0-9, ]*\]; only 2-D images \[N, C, H, W\] are supported" \
                  % nodes[0].op_type
    elif what == "empty_slice":
        start = shape[3] + int(rng.integers(0, 3))
        inits.update(st=np.asarray([start], np.int64), en=np.asarray([start + 2], np.int64), ax=np.asarray([3], np.int64))
        nodes = [helper.make_node("Slice", ["x", "st", "en", "ax"], ["y"])]
        refusal = empty_refusal("y", r"\[[0-9, ]*\]")
    elif what == "unsorted" and apart(rng, 69).integers(3) == 0:
        # (drawn apart) a node that reads its own result, first or last of the graph
        if rng.integers(2):
            nodes, looped = [helper.make_node("Add", ["x", "r"], ["r"]), helper.make_node("Relu", ["r"], ["y"])], "r"
        else:
            nodes, looped = [helper.make_node("Relu", ["x"], ["y0"]), helper.make_node("Add", ["y0", "y"], ["y"])], "y"
        refusal = r"node '%s' \(Add\) reads '%s', its own result: the model's nodes form a cycle" % (looped, looped)
    elif what == "unsorted":
        nodes = [helper.make_node("Sigmoid", ["r"], ["y"]), helper.make_node("Relu", ["x"], ["r"])]
        refusal = r"node 'y' \(Sigmoid\) reads 'r', which node 1 \(Relu\) computes after it: the model's nodes are not " \
                  r"in topological order"
    elif what == "constant_type":
        # (README: the writer's ValueError, naming the constant in a note)
        dtype = np.dtype(pick(rng, [np.float16, np.bool_, np.complex64, np.complex128]))
        inits["c"] = np.array([1, 0], dtype)
        nodes = [helper.make_node("Identity", ["c"], ["y"])]
        refusal = r"\('Numpy NDArray has unsupported type:', dtype\('%s'\)\)\nwhile writing node 'y' \(constant\)" \
            % dtype.name
    elif what == "empty_parameter":
        # (x quantised, then read by the operator: where its scales and zero points stand)
        op, operands, at = pick(rng, [
            ("QLinearAdd", ["q", "s", "z", "q", "s", "z", "s", "z"], range(1, 8)),
            ("QLinearMul", ["q", "s", "z", "q", "s", "z", "s", "z"], range(1, 8)),
            ("QLinearSigmoid", ["q", "s", "z", "s", "z"], range(1, 5)),
            ("QLinearLeakyRelu", ["q", "s", "z", "s", "z"], range(1, 5)),
            ("QLinearGlobalAveragePool", ["q", "s", "z", "s", "z"], range(1, 5)),
            ("QLinearConcat", ["s", "z", "q", "s", "z", "q", "s", "z"], [0, 1, 3, 4, 6, 7])])
        k = int(pick(rng, [a for a in at if operands[a] != "q"]))
        operands[k] = {"s": "e", "z": "ez"}[operands[k]]
        dtype = pick(rng, [np.uint8, np.int8])
        inits.update(s=np.float32(0.05), z=np.zeros([], dtype), e=np.zeros([0], np.float32), ez=np.zeros([0], dtype))
        nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
                 helper.make_node(op, operands, ["y"], domain="com.microsoft",
                                  **({"axis": 1} if op == "QLinearConcat" else {}))]
        refusal = r"node 'y' \(%s\): the %s '%s' of shape \[0\] holds no value" % (
            op, "scale" if operands[k] == "e" else "zero point", operands[k])
    elif what == "missing_input":
        op = pick(rng, ["Conv", "Add", "Mul", "Reshape", "MatMul", "Div"])
        nodes = [helper.make_node(op, ["x"], ["y"])]
        refusal = r"node 'y' \(%s\) has no input 1" % op
    else:
        inits["p"] = np.asarray([0, 0, 1, 1, 0, 0, 1, 1], np.int64)
        nodes = [helper.make_node("Pad", ["x", "p"], ["y"], mode="edge")]
        refusal = r"Unable to support pad type edge\.\nwhile importing node 'y' \(Pad\)"
    form = dict(kind="refused_form", refused=what, refusal=refusal)
    return nodes, inputs, ["y"], inits, opset, feeds, [np.zeros(1)], form, None


# The forms of conv_bn in turn: whole (a square output, a bias), then each condition broken.
CONV_BN_TURNS = ["shared", "output", "none", "read", "relu", "oblong", "grouped", "computed_bias", "bias_read",
                 "mul:none", "mul:read", "mul:output", "mul:shared", "mul:grouped", "mul:computed_bias",
                 "add:none", "add:read", "add:output", "add:computed_bias", "add:bias_read", "shared_computed"]
# What reads the convolution, besides BatchNormalization: a Mul or an Add of per-channel constants
# ("mul:", "add:" turns), which the file folds into a float convolution that alone reads it too.
CONV_THEN = ["bn", "bn", "mul", "add"]


def conv_bn(rng, turn=None):
    """Conv (a bias or none) then BatchNormalization (its epsilon given or left out): the file folds
    the normalisation into a float convolution whose output is square and that it alone reads.
    Square images (mostly with windows alike along both axes) and others; the pattern whole or
    with a condition broken (`broken`): the convolution's result also a graph output, read by a
    Relu that is one too, its filter read by a second convolution, a Relu between the two, a
    convolution of two groups, its bias computed (a Relu of an initialiser; also the one two
    convolutions share, "shared_computed"), its bias also read by an Add of a second input. In turn
    (CONV_BN_TURNS): whole, with a square output and a bias, then each condition broken, an output
    that is not square ("oblong") among them; then a Mul or an Add of per-channel constants instead
    of the normalisation, whole and with the conditions that concern them broken (drawn, not in
    turn: CONV_THEN)."""
    turned = None if turn is None else CONV_BN_TURNS[turn % len(CONV_BN_TURNS)]
    then = pick(rng, CONV_THEN) if turned is None else (turned.split(":")[0] if ":" in turned else "bn")
    turned = turned.split(":")[-1] if turned else turned
    c = int(rng.integers(2, 6))
    h = int(rng.integers(3, 9))
    w = h if rng.integers(3) else int(rng.integers(3, 9))
    if turned in ("none", "shared"):   # (a square output and a bias: the whole pattern)
        w = h
    elif turned == "oblong" and w == h:
        w = h + 1
    if c == h == w:
        c += 1
    groups = 2 if turned == "grouped" else 1
    if groups == 2:   # (two input channels at least in each group: no depthwise filter)
        c = max(4, c + c % 2)
    shape = [1, c, h, w]
    x = _data(rng, shape)
    # (of five to seven channels with a computed bias: a convolution the file would widen to eight)
    o = int(rng.integers(5, 8)) if turned == "computed_bias" else int(rng.integers(2, 6)) * groups
    k = int(pick(rng, [1, 3, 3, 2]))
    kernel = [k, k] if rng.integers(4) else [k, int(pick(rng, [1, 2, 3]))]
    stride = int(pick(rng, [1, 1, 2]))
    pads = [kk // 2 for kk in kernel] * 2
    if min(h + 2 * pads[0], w + 2 * pads[1]) < max(kernel):
        kernel, pads = [1, 1], [0] * 4
    if turned in ("none", "shared"):   # windows alike along both axes
        kernel, pads = [kernel[0]] * 2, [kernel[0] // 2] * 4
    wt = (rng.standard_normal([o, c // groups] + kernel) * 0.5).astype(np.float32)
    with_bias = rng.integers(2) or turned in ("computed_bias", "bias_read", "shared_computed")
    bias = rng.standard_normal(o).astype(np.float32) if with_bias else None
    sc, bi, mu = (rng.standard_normal(o).astype(np.float32) for _ in range(3))
    var = (rng.uniform(0.3, 2.0, o) if rng.integers(3) else rng.uniform(0.002, 0.02, o)).astype(np.float32)
    eps = float(pick(rng, [1e-5, 1e-3]))
    var, eps, edge = statistics_at_edges(rng, var, eps)
    broken = pick(rng, ["none", "none", "none", "output", "read", "shared", "relu"])
    if turned is not None:
        broken = "none" if turned == "oblong" else turned
    if turned in ("none", "shared") and bias is None:
        bias = rng.standard_normal(o).astype(np.float32)
    form = dict(kind="conv_bn", bias=bias is not None, kernel=kernel, stride=stride, broken=broken, then=then,
                statistics=edge)
    if turned in ("none", "shared"):
        form["fires"] = [{"bn": "pipeline:conv_batchnorm_folding_optimization", "mul": "pipeline:conv_mul_fold_optimization",
                          "add": "pipeline:conv_add_bias_optimization"}[then]]
    inits = dict(w=wt)
    inits.update(dict(sc=sc, bi=bi, mu=mu, var=var) if then == "bn" else dict(f=sc.reshape(1, -1, 1, 1)))
    nodes, b_in = [], "b"
    if bias is not None:
        inits["b"] = bias
        if broken in ("computed_bias", "shared_computed"):
            # (its bias the Relu of an initialiser, computed at run time; shared, by both)
            inits["b"] = np.where(bias > 0, bias, -bias).astype(np.float32) * pick(rng, [1, -1])
            bias = np.maximum(inits["b"], 0)
            nodes.append(helper.make_node("Relu", ["b"], ["br"]))
            b_in = "br"
    attrs = _lean(rng, dict(kernel_shape=kernel, strides=[stride, stride], pads=pads),
                  {"strides": [1, 1], "pads": [0, 0, 0, 0]}, form)
    if groups > 1:
        attrs["group"] = groups
    nodes.append(helper.make_node("Conv", ["x", "w"] + ([b_in] if bias is not None else []), ["c"], **attrs))
    yc = conv_any(x.astype(np.float64), wt, bias, pads, [stride] * 2, [1, 1], groups)
    col = lambda v: v.astype(np.float64).reshape(1, -1, 1, 1)  # noqa: E731
    bn_in, src = (np.maximum(yc, 0), "r") if broken == "relu" else (yc, "c")
    if broken == "relu":
        nodes.append(helper.make_node("Relu", ["c"], ["r"]))
    if then == "bn":
        nodes.append(helper.make_node("BatchNormalization", [src, "sc", "bi", "mu", "var"], ["y"],
                                      **_lean(rng, {"epsilon": eps}, {"epsilon": 1e-5}, form)))
        y = (bn_in - col(mu)) / np.sqrt(col(var) + eps) * col(sc) + col(bi)
    else:
        nodes.append(helper.make_node("Mul" if then == "mul" else "Add", [src, "f"], ["y"]))
        y = bn_in * col(sc) if then == "mul" else bn_in + col(sc)
    outputs, refs, inputs, feeds = ["y"], [y], [("x", shape)], {"x": x}
    if broken == "output":
        outputs, refs = ["y", "c"], [y, yc]
    elif broken == "read":
        nodes.append(helper.make_node("Relu", ["c"], ["cr"]))
        outputs, refs = ["y", "cr"], [y, np.maximum(yc, 0)]
    elif broken in ("shared", "shared_computed"):
        x2 = _data(rng, shape)
        nodes.append(helper.make_node("Conv", ["x2", "w"] + ([b_in] if bias is not None else []), ["c2"], **attrs))
        outputs, refs = ["y", "c2"], [y, conv_any(x2.astype(np.float64), wt, bias, pads, [stride] * 2, [1, 1], groups)]
        inputs.append(("x2", shape))
        feeds["x2"] = x2
    elif broken == "bias_read":   # (the bias initialiser also read by an Add of a second input)
        z = _data(rng, [o])
        nodes.append(helper.make_node("Add", ["z", "b"], ["zb"]))
        outputs, refs = ["y", "zb"], [y, z.astype(np.float64) + inits["b"]]
        inputs.append(("z", [o]))
        feeds["z"] = z
    form.update(square=y.shape[2] == y.shape[3])
    return nodes, inputs, outputs, inits, _opset(rng, 11), feeds, refs, form, None


# The Expand's factors of an upsampling chain: 2 x 2 is a nearest resize; 4 x 1 and 1 x 4, reshaped
# to twice the height and width as well, tile rows (each output row holds an input row twice);
# the others upsample by their own factors.
UPSAMPLE_FACTORS = [(2, 2), (2, 2), (2, 2), (4, 1), (1, 4), (2, 3), (3, 1), (1, 2)]


# The upsampling chains in turn: whole, then each condition broken (other factors, the codes read
# with other parameters, a Mul by an Expand of constants, the dequantised values also an output).
UPSAMPLE_TURNS = [((2, 2), "none"), ((4, 1), "none"), ((2, 2), "other"), ((2, 2), "ones"), ((2, 3), "none"),
                  ((2, 2), "output"), ((2, 2), "scaled")]


def upsample_chain(rng, turn=None, variant=None):
    """Codes upsampled by the chain an exporter writes for a nearest resize: Reshape to [N, C, H, 1,
    W, 1], DequantizeLinear, Expand to [1, 1, 1, fh, 1, fw], Reshape to [N, C, fh H, fw W],
    QuantizeLinear, then DequantizeLinear to the output. The file fuses a 2 x 2 chain into a
    resize layer; drawn with other factors (UPSAMPLE_FACTORS), its codes from a QuantizeLinear of
    the input or from a QLinearConv, the DequantizeLinear reading them with other parameters
    ("other"), a Mul by an Expand of a constant of ones ("ones") or of other values ("scaled") in
    place of the Expand, the dequantised values also an output ("output"); in turn (UPSAMPLE_TURNS)
    where a turn is given, with and without the QLinearConv and under either input format. A
    `variant` of UPSAMPLE_VARIANTS (whole 2 x 2 otherwise) breaks the chain as an exporter may too:
    a link also read by another node, or an Expand to other extents than the factors."""
    dtype = pick(rng, [np.uint8, np.int8])
    shape = _shape4(rng)
    c = _Chain(rng, dtype)
    x = _data(rng, shape)
    c.input_real = x.astype(np.float64)
    s, z, q = c.quantise(c.input_real)
    t = "xq"
    c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], [t]))
    c.codes[t] = (q, s, z)
    form = dict(kind="upsample_chain", dtype=np.dtype(dtype).name)
    with_conv = rng.integers(2)
    if turn is not None:
        # each form of UPSAMPLE_TURNS in turn with and without the QLinearConv, then so again over
        # data of the other input format
        rounds = turn // len(UPSAMPLE_TURNS)
        with_conv = rounds % 2
        form["input_format"] = ["none", "nchw"][rounds // 2 % 2]
    if with_conv:
        step = dict(kind="conv")
        out = _qlinear_step(c, t, "conv", False, step)
        if out is not None:
            t = out
            form["conv"] = step
    codes = c.codes[t][0]
    n, ch, h, w = codes.shape
    fh, fw = pick(rng, UPSAMPLE_FACTORS)
    broken = pick(rng, ["none", "none", "none", "other", "ones", "scaled", "output"])
    if turn is not None:   # whole by 2 x 2, then with a condition broken
        (fh, fw), broken = UPSAMPLE_TURNS[turn % len(UPSAMPLE_TURNS)]
    if variant is not None:
        (fh, fw), broken = pick(rng, UPSAMPLE_FACTORS), "none"
        form["variant"] = variant
    form.update(factors=[fh, fw], broken=broken)
    if (fh, fw) == (2, 2) and broken == "none" and variant is None:
        form["fires"] = ["onnx:clean_expand_mul_to_resize_quant"]
    r1 = c.name("r")
    c.nodes.append(helper.make_node("Reshape", [t, c.param("sh", np.asarray([n, ch, h, 1, w, 1], np.int64))], [r1]))
    c.codes[r1] = (codes.reshape(n, ch, h, 1, w, 1),) + c.codes[t][1:]
    ds, dz, real = c.read(t, broken == "other")
    dq = c.name("dq")
    c.nodes.append(helper.make_node("DequantizeLinear", [r1, ds, dz], [dq]))
    real = real.reshape(n, ch, h, 1, w, 1)
    one = 1.0 if broken != "scaled" else float(pick(rng, [1.5, -1.0, 0.5]))
    m = c.name("m")
    times = [1, 1, 1, fh, 1, fw]
    if variant == "rank7" or (variant == "other_extent" and n > 1):
        times = [2 if variant == "other_extent" else 1] + times
    elif variant == "other_extent":
        times[0] = 2
    target = c.param("e", np.asarray(times, np.int64))
    if broken in ("ones", "scaled"):
        ones = c.name("ones")
        c.nodes += [helper.make_node("Expand", [c.param("one", np.asarray([one], np.float32)), target], [ones]),
                    helper.make_node("Mul", [dq, ones], [m])]
    else:
        c.nodes.append(helper.make_node("Expand", [dq, target], [m]))
    target = [n, ch, 2 * h, 2 * w] if fh * fw == 4 else [n, ch, h * fh, w * fw]
    expanded = real * np.full((1, 1, 1, fh, 1, fw), one)
    if variant is not None:
        expanded = real * np.ones(times)
        target = [int(expanded.size) // (ch * h * fh * w * fw), ch, h * fh, w * fw]
    up = expanded.reshape(target)
    r2 = c.name("r")
    c.nodes.append(helper.make_node("Reshape", [m, c.param("sh", np.asarray(target, np.int64))], [r2]))
    s2, z2, q2 = c.quantise(up)
    qn = c.name("q")
    c.nodes.append(helper.make_node("QuantizeLinear", [r2, c.param("s", s2), c.param("z", z2)], [qn]))
    c.codes[qn] = (q2, s2, z2)
    c.nodes.append(helper.make_node("DequantizeLinear", [qn, c.param("s", s2), c.param("z", z2)], ["y"]))
    outputs, refs, compare = ["y"], [dequantize_ref(q2, s2, z2)], [("step", float(s2))]
    if broken == "output":
        c.nodes.append(helper.make_node("Identity", [dq], ["d"]))
        outputs.append("d")
        refs.append(real)
        compare.append(("float",))
    if variant in ("codes_read", "expanded_read", "upsampled_read"):
        # (a second reader of a link: the codes reshaped, read again by a DequantizeLinear of their
        # own, the expanded values or the upsampled ones, read by an Identity)
        if variant == "codes_read":
            c.nodes.append(helper.make_node("DequantizeLinear", [r1, ds, dz], ["d"]))
        else:
            c.nodes.append(helper.make_node("Identity", [m if variant == "expanded_read" else r2], ["d"]))
        outputs.append("d")
        refs.append({"codes_read": real, "expanded_read": expanded, "upsampled_read": up}[variant])
        compare.append(("float",))
    return c.nodes, [("x", shape)], outputs, c.inits, 13, {"x": x}, refs, form, compare, c.computed()


# The ways an upsampling chain is broken beside those of UPSAMPLE_TURNS: a link read by another node
# (the codes reshaped, the expanded values, the upsampled ones), an Expand of rank 7, or one that
# repeats another axis than the unit axes
UPSAMPLE_VARIANTS = ["codes_read", "expanded_read", "upsampled_read", "rank7", "other_extent"]


def _upsample_variant(rng, form):
    """The upsampling chain of upsample_chain broken by a variant of UPSAMPLE_VARIANTS (drawn): the
    file computes what the chain does, fused or not (by value)."""
    variant = pick(rng, UPSAMPLE_VARIANTS)
    made = upsample_chain(rng, None, variant)
    made[7].update(form)
    return made


# The forms of shared_initialiser in turn.
SHARED_TURNS = ["convs_and_add", "grouped_and_plain", "conv_and_add", "qdq_two_convs"]


def shared_initialiser(rng, turn=None):
    """One filter initialiser read by two convolutions of other groupings, by a convolution and an
    Add, or (QDQ) one int8 initialiser behind two DequantizeLinear nodes feeding two convolutions;
    or a filter and a bias that two convolutions read, the bias read by an Add too (the file gives
    each convolution its own copy where nothing else reads them). In turn (SHARED_TURNS) where a
    turn is given."""
    shape = _shape4(rng)
    c = shape[1]
    kind = pick(rng, ["grouped_and_plain", "conv_and_add", "qdq_two_convs"] if c % 2 == 0 else
                ["conv_and_add", "qdq_two_convs"])
    if turn is not None:
        kind = SHARED_TURNS[turn % len(SHARED_TURNS)]
        if kind == "grouped_and_plain" and c % 2:
            shape[1] = c = c + 1
    k = int(pick(rng, [1, 3]))
    x = rng.standard_normal(shape).astype(np.float32)
    o = int(rng.integers(2, 5)) * 2
    inputs, feeds = [("x", shape)], {"x": x}
    if kind == "grouped_and_plain":
        w = rng.standard_normal((o, c // 2, k, k)).astype(np.float32)
        x2 = rng.standard_normal([1, c // 2] + shape[2:]).astype(np.float32)
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"], group=2), helper.make_node("Conv", ["x2", "w"], ["z"])]
        inputs.append(("x2", x2.shape))
        feeds["x2"] = x2
        refs = [conv_any(x.astype(np.float64), w, None, [0] * 4, [1, 1], [1, 1], 2),
                conv_any(x2.astype(np.float64), w, None, [0] * 4, [1, 1], [1, 1], 1)]
        inits = {"w": w}
    elif kind == "convs_and_add":
        w = rng.standard_normal((o, c, k, k)).astype(np.float32)
        b = rng.standard_normal(o).astype(np.float32)
        v = rng.standard_normal(o).astype(np.float32)
        nodes = [helper.make_node("Conv", ["x", "w", "b"], ["y"]),
                 helper.make_node("Conv", ["x", "w", "b"], ["z"], strides=[2, 2], pads=[k // 2] * 4),
                 helper.make_node("Add", ["v", "b"], ["s"])]
        inputs.append(("v", [o]))
        feeds["v"] = v
        x64 = x.astype(np.float64)
        refs = [conv_any(x64, w, b, [0] * 4, [1, 1], [1, 1], 1), conv_any(x64, w, b, [k // 2] * 4, [2, 2], [1, 1], 1),
                v.astype(np.float64) + b]
        return nodes, inputs, ["y", "z", "s"], {"w": w, "b": b}, 13, feeds, refs, \
            dict(kind="shared_initialiser", shared=kind, k=k), None
    elif kind == "conv_and_add":
        w = rng.standard_normal((o, c, k, k)).astype(np.float32)
        x2 = rng.standard_normal(w.shape).astype(np.float32)
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"]), helper.make_node("Add", ["x2", "w"], ["z"])]
        inputs.append(("x2", x2.shape))
        feeds["x2"] = x2
        refs = [conv_any(x.astype(np.float64), w, None, [0] * 4, [1, 1], [1, 1], 1), x2.astype(np.float64) + w]
        inits = {"w": w}
    else:
        wq = rng.integers(-100, 100, size=(o, c, k, k)).astype(np.int8)
        sw = np.linspace(0.005, 0.02, o).astype(np.float32)
        nodes = [helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], [d], axis=0) for d in ("w1", "w2")]
        nodes += [helper.make_node("Conv", ["x", "w1"], ["y"]), helper.make_node("Conv", ["x", "w2"], ["t"]),
                  helper.make_node("Relu", ["t"], ["z"])]
        w = wq.astype(np.float64) * sw.reshape(-1, 1, 1, 1)
        y = conv_any(x.astype(np.float64), w, None, [0] * 4, [1, 1], [1, 1], 1)
        refs = [y, np.maximum(y, 0)]
        inits = {"wq": wq, "sw": sw, "zw": np.zeros(o, np.int8)}
    return nodes, inputs, ["y", "z"], inits, 13, feeds, refs, dict(kind="shared_initialiser", shared=kind, k=k), None


def qlinear_matmul(rng):
    """QLinearMatMul with B per column (K = N drawn too) and A per tensor or per row, 2-D or 3-D."""
    k, n = int(rng.integers(2, 7)), int(rng.integers(2, 7))
    if rng.integers(3) == 0:
        n = k
    rank = int(pick(rng, [2, 3]))
    rows = int(rng.integers(1, 5))
    a_shape = [rows, k] if rank == 2 else [int(rng.integers(1, 3)), rows, k]
    per_row = bool(rng.integers(2))
    a = rng.integers(0, 256, size=a_shape).astype(np.uint8)
    b = rng.integers(-100, 101, size=(k, n)).astype(np.int8)
    sa = (np.linspace(0.01, 0.03, rows) if per_row else np.asarray(0.02)).astype(np.float32)
    za = (rng.integers(100, 150, size=rows) if per_row else np.asarray(128)).astype(np.uint8)
    sb = np.linspace(0.004, 0.02, n).astype(np.float32)
    zb = rng.integers(-3, 4, size=n).astype(np.int8)
    ra = (a.astype(np.float64) - np.reshape(za, [-1, 1])) * np.reshape(sa, [-1, 1])
    rb = (b.astype(np.float64) - zb) * sb
    real = ra @ rb
    sy = np.float32(max(float(np.ptp(real)), 1e-3) / 255)
    zy = np.uint8(np.clip(np.round(-real.min() / sy), 0, 255))
    ref = np.clip(np.rint(real / sy) + zy, 0, 255).astype(np.uint8)
    node = helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])
    inits = {"sa": sa, "za": za, "b": b, "sb": sb, "zb": zb, "sy": sy, "zy": zy}
    form = dict(kind="qlinear_matmul", rank=rank, per_row=per_row, k=k, n=n)
    return [node], [("a", a_shape, np.uint8)], ["y"], inits, 13, {"a": a}, [ref], form, [("codes", 1)]


def batch_norm_rank3(rng):
    """BatchNormalization of [N, C, L]: the statistics run along C (L = C drawn too)."""
    c = int(rng.integers(2, 7))
    length = c if rng.integers(3) == 0 else int(rng.integers(1, 9))
    shape = [int(rng.integers(1, 3)), c, length]
    x = rng.standard_normal(shape).astype(np.float32)
    s, b, mu = (rng.standard_normal(c).astype(np.float32) for _ in range(3))
    var = rng.uniform(0.3, 2.0, c).astype(np.float32)
    col = lambda v: v.astype(np.float64).reshape(-1, 1)  # noqa: E731
    ref = (x - col(mu)) / np.sqrt(col(var) + 1e-5) * col(s) + col(b)
    node = helper.make_node("BatchNormalization", ["x", "s", "b", "mu", "var"], ["y"])
    return ([node], [("x", shape)], ["y"], {"s": s, "b": b, "mu": mu, "var": var}, 13, {"x": x}, [ref],
            dict(kind="batch_norm_rank3", square=length == c), None)


def gather_scalar(rng):
    """x + Gather(constant, scalar index): the gathered axis goes (the index from an initialiser or
    a Constant's value_int, negative too)."""
    a, b, k = (int(v) for v in rng.integers(2, 6, size=3))
    axis = int(pick(rng, [0, 1, 2]))
    # (drawn apart) the first axis in a quarter of the models more, and three times in four it is
    # left out: the converter must read the default (other forms of Gather leave it out rarely)
    axis = 0 if apart(rng, 51).integers(4) == 0 else axis
    bare = axis == 0 and apart(rng, 52).integers(4) > 0
    cshape = [a, b]
    cshape.insert(axis, k)
    c = rng.standard_normal(cshape).astype(np.float32)
    idx = int(rng.integers(-k, k))
    source = pick(rng, ["initialiser", "value_int"])
    x = rng.standard_normal((a, b)).astype(np.float32)
    nodes, inits = [], {"c": c}
    if source == "value_int":
        nodes.append(helper.make_node("Constant", [], ["i"], value_int=idx))
    else:
        inits["i"] = np.asarray(idx, np.int64)
    nodes += [helper.make_node("Gather", ["c", "i"], ["g"], **({} if bare else {"axis": axis})),
              helper.make_node("Add", ["x", "g"], ["y"])]
    ref = x.astype(np.float64) + np.take(c, idx, axis=axis)
    form = dict(kind="gather_scalar", axis=axis, source=source, **({"left_out": ["axis"]} if bare else {}))
    return nodes, [("x", [a, b])], ["y"], inits, 13, {"x": x}, [ref], form, None


def constant_attributes(rng):
    """Constants given as value_float, value_floats and value_ints (operator set 12 on): x[a, b] times
    a scalar plus a vector of b entries, reshaped to a shape given by value_ints."""
    a, b = int(rng.integers(1, 5)), int(rng.integers(1, 6))
    x = rng.standard_normal((a, b)).astype(np.float32)
    f = float(np.float32(rng.uniform(-2, 2)))
    v = rng.standard_normal(b).astype(np.float32)
    shape = [int(e) for e in pick(rng, [[a * b], [b, a], [1, a * b], [a, 1, b]])]
    nodes = [helper.make_node("Constant", [], ["f"], value_float=f),
             helper.make_node("Constant", [], ["v"], value_floats=[float(e) for e in v]),
             helper.make_node("Constant", [], ["s"], value_ints=shape),
             helper.make_node("Mul", ["x", "f"], ["m"]), helper.make_node("Add", ["m", "v"], ["p"]),
             helper.make_node("Reshape", ["p", "s"], ["y"])]
    ref = (x.astype(np.float64) * f + v).reshape(shape)
    opset = int(pick(rng, [12, 13, 17]))
    return nodes, [("x", [a, b])], ["y"], {}, opset, {"x": x}, [ref], dict(kind="constant_attributes", shape=shape), None


# ---- the other float operators, their attributes and operator sets, and the forms refused ----

ALL_OPSETS = [7, 8, 11, 13, 14, 15, 16, 17]


def _opset(rng, low=7, high=17):
    return int(pick(rng, [o for o in ALL_OPSETS if low <= o <= high]))


# The model's named draws (Draws under its key; set by generate() and probe()) and the count of forms
# the schema route's strategies drew for it so far: a form drawn again takes draws of its own.
_DRAWS = [None, 0]


def _by_strategy(op, opset, shape):
    """Node `op` drawn by the schema route's strategy (onnx_schema.operators.OPERATORS) at `opset`,
    reading one float NCHW graph input of `shape`, under the model's named draws; the strategy
    draws again under a key of its own where its draws give nothing it can build. Returns (nodes,
    inputs, outputs, initialisers, feeds, references, form): the node's result is the output, and
    the form names the attributes given and what the strategy drew, with the refusals the model may
    end in where the strategy drew a form the README lists as refused (onnx_schema.refusals)."""
    d, count = _DRAWS
    _DRAWS[1] += 1
    for attempt in range(40):
        e = d.at(op, count, attempt)
        g = Graph(opset, _GRID[0])
        x = g.graph_input(e.at("input"), FLOAT, shape)
        if built(g, OPERATORS[op].build, e) and g.nodes[-1].op_type == op:
            break
    else:
        raise RuntimeError("the %s strategy drew nothing over %s at operator set %d" % (op, shape, opset))
    node, layer = g.nodes[-1], g.layers[-1]
    if op in ("Conv", "MaxPool", "AveragePool") and all(a.name != "auto_pad" for a in node.attribute) and \
            e.chance("auto_pad written", 0.5):
        # (the default padding named: auto_pad NOTSET beside the pads, which the strategy leaves out)
        given = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        node.ClearField("attribute")
        node.attribute.extend(helper.make_attribute(k, v) for k, v in sorted(dict(given, auto_pad="NOTSET").items()))
    form = {k: v for k, v in layer.items() if k not in ("kind", "name", "types", "out", "ranks", "codes", "made")}
    form["attributes"] = sorted(a.name for a in node.attribute)
    if op == "Conv":
        form["filter"] = next((n.op_type for n in g.nodes if n.output[0] == node.input[1]), "initialiser")
    if g.refusable:
        form["refusals"] = tuple(refusals.allowed(g, g.layers))
    y = node.output[0]
    return (g.nodes, [(x, shape)], [y], g.inits, g.feeds(), [g.val(y).x], form)


FLOAT_KINDS = ["log", "cast", "expand", "identity", "squeeze", "shape", "flatten", "hard_swish", "gather", "gemm",
               "conv", "pool", "binary", "slice", "concat", "refused", "transpose", "reshape", "unsqueeze", "matmul",
               "batch_norm", "weight_cut", "leaky_relu", "leaky_relu"]


class _Cut:
    """What a family gives subgraph_names where it names the cut tensors itself (Case.tensors and
    Case.cut_inputs)."""

    def __init__(self, tensors, inputs=()):
        self.tensors, self.inputs = tensors, tuple(inputs)


def float_ops(rng, turn=None):
    """One of the float operators no other case draws, over its attributes, at an operator set where
    its form is defined; the forms the file cannot express must be refused naming the reason.
    `turn` picks the form (in turn over FLOAT_KINDS), else it is drawn."""
    kind = pick(rng, FLOAT_KINDS) if turn is None else FLOAT_KINDS[turn % len(FLOAT_KINDS)]
    # (drawn apart) a LeakyRelu without its alpha in place of another form now and then: the
    # form's own draws give it in a few models of thousands
    bare_leak = kind != "leaky_relu" and apart(rng, 2).integers(4) == 0
    kind = "leaky_relu" if bare_leak else kind
    inits, form, refusal = {}, dict(kind="float_ops", op=kind), None
    f32 = lambda *sh: rng.standard_normal(sh).astype(np.float32)  # noqa: E731
    if kind == "log":
        shape = _shape4(rng)[:int(rng.integers(1, 5))]
        x = rng.uniform(0.1, 3.0, shape).astype(np.float32)
        nodes, ref, opset = [helper.make_node("Log", ["x"], ["y"])], np.log(x.astype(np.float64)), _opset(rng)
    elif kind == "cast":
        # A constant of another type, cast to float and added.
        shape = _shape4(rng)
        x = f32(*shape)
        src = pick(rng, [np.int64, np.int32, np.float16, np.float64, np.uint8, np.int8])
        cv = (rng.integers(-5, 6, shape[-1:]) if np.issubdtype(src, np.integer) else rng.standard_normal(shape[-1:]))
        if src == np.uint8:
            cv = np.abs(cv)
        cv = cv.astype(src)
        inits["c"] = cv
        nodes = [helper.make_node("Cast", ["c"], ["cf"], to=TensorProto.FLOAT), helper.make_node("Add", ["x", "cf"], ["y"])]
        if src in (np.int64, np.int32):
            # The constant itself the sum of two initialisers (the importer computes it at once).
            part = rng.integers(-5, 6, cv.shape).astype(src)
            inits.update(c=(cv - part).astype(src), c2=part)
            nodes.insert(0, helper.make_node("Add", ["c", "c2"], ["cs"]))
            nodes[1] = helper.make_node("Cast", ["cs"], ["cf"], to=TensorProto.FLOAT)
            form.update(computed_source=True)
        ref, opset = x.astype(np.float64) + cv.astype(np.float32), _opset(rng)
        form.update(source=np.dtype(src).name)
    elif kind == "expand":
        a, b = int(rng.integers(2, 5)), int(rng.integers(2, 5))
        shape = pick(rng, [[a, 1], [1, b], [a, b], [b]])
        target = pick(rng, [[a, b], [3, a, b], [1, a, b]]) if len(shape) == 2 else pick(rng, [[a, b], [2, 1, b]])
        x = f32(*shape)
        inits["t"] = np.asarray(target, np.int64)
        nodes = [helper.make_node("Expand", ["x", "t"], ["e"]), helper.make_node("Relu", ["e"], ["y"])]
        ref, opset = np.maximum(x.astype(np.float64) * np.ones(target), 0), _opset(rng, 8)
        form.update(shape=shape, target=target)
    elif kind == "identity":
        shape = _shape4(rng)
        x, cv = f32(*shape), f32(shape[-1])
        inits["c"] = cv
        nodes = [helper.make_node("Identity", ["x"], ["i"]), helper.make_node("Identity", ["c"], ["ci"]),
                 helper.make_node("Add", ["i", "ci"], ["y"])]
        ref, opset = x.astype(np.float64) + cv, _opset(rng)
    elif kind == "squeeze":
        a, b = int(rng.integers(2, 5)), int(rng.integers(2, 5))
        shape = pick(rng, [[a, 1, b, 1], [1, a, b], [a, b, 1], [1, 1, a]])
        x = f32(*shape)
        ones = [k for k, e in enumerate(shape) if e == 1]
        axes = pick(rng, [None, ones, [ones[-1] - len(shape)], ones[:1]])
        opset = _opset(rng)
        if axes is None:
            node = helper.make_node("Squeeze", ["x"], ["s"])
        elif opset >= 13:
            inits["axes"] = np.asarray(axes, np.int64)
            node = helper.make_node("Squeeze", ["x", "axes"], ["s"])
        else:
            node = helper.make_node("Squeeze", ["x"], ["s"], axes=axes)
        nodes = [node, helper.make_node("Relu", ["s"], ["y"])]
        ref = np.maximum(np.squeeze(x.astype(np.float64), axis=None if axes is None else tuple(axes)), 0)
        form.update(shape=shape, axes=axes)
    elif kind == "shape":
        # Reshape to a shape computed by Shape (from operator set 15 a slice of it by start and end,
        # before that picked by Gather) joined with -1.
        shape = _shape4(rng)
        x = f32(*shape)
        opset = _opset(rng)
        inits["rest"] = np.asarray([-1], np.int64)
        if opset >= 15:
            start, end = pick(rng, [(0, 1), (0, 2), (-4, -3), (0, -2)])
            kept = shape[start:end]
            nodes = [helper.make_node("Shape", ["x"], ["sh"], start=start, end=end),
                     helper.make_node("Concat", ["sh", "rest"], ["target"], axis=0)]
        else:
            kept = shape[:2]
            inits["idx"] = np.asarray([0, 1], np.int64)
            nodes = [helper.make_node("Shape", ["x"], ["sh"]), helper.make_node("Gather", ["sh", "idx"], ["sk"], axis=0),
                     helper.make_node("Concat", ["sk", "rest"], ["target"], axis=0)]
        nodes += [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "target"], ["y"])]
        ref = np.maximum(x.astype(np.float64), 0).reshape(list(kept) + [-1])
        form.update(kept=len(kept))
    elif kind == "flatten":
        shape = _shape4(rng)[:int(rng.integers(2, 5))]
        x = f32(*shape)
        axis = int(rng.integers(-len(shape), len(shape) + 1))
        a = axis + len(shape) if axis < 0 else axis
        opset = _opset(rng, 11) if axis < 0 else _opset(rng)
        nodes = [helper.make_node("Flatten", ["x"], ["y"], **_lean(rng, {"axis": axis}, {"axis": 1}, form))]
        ref = x.astype(np.float64).reshape(int(np.prod(shape[:a])), -1)
        form.update(rank=len(shape), axis=axis)
    elif kind == "leaky_relu":
        # (its alpha, given or left out, scales the negative values)
        shape = _shape4(rng)[:int(rng.integers(1, 5))]
        x = f32(*shape)
        alpha = 0.01 if bare_leak else float(pick(rng, [0.01, 0.01, 0.01, 0.2, 1.5]))
        attrs = {} if bare_leak else _lean(rng, {"alpha": alpha}, {"alpha": 0.01}, form)
        if bare_leak:
            form["left_out"] = ["alpha"]
        nodes = [helper.make_node("LeakyRelu", ["x"], ["y"], **attrs)]
        x64 = x.astype(np.float64)
        ref, opset = np.where(x64 < 0, np.float32(alpha) * x64, x64), _opset(rng)
        form.update(alpha=alpha, rank=len(shape))
    elif kind == "hard_swish":
        shape = _shape4(rng)
        x = (f32(*shape) * 4).astype(np.float32)
        nodes = [helper.make_node("TFL_HARD_SWISH", ["x"], ["y"], domain="custom")]
        ref, opset = x * np.clip(x.astype(np.float64) + 3, 0, 6) / 6, _opset(rng)
    elif kind == "gather":
        a, b, k = (int(v) for v in rng.integers(2, 5, size=3))
        axis = int(pick(rng, [0, 1, -1]))
        data = f32(*([k, a, b] if axis == 0 else [a, k, b] if axis == 1 else [a, b, k]))
        idx = rng.integers(-k, k, size=pick(rng, [[2], [1], [2, 2]])).astype(np.int64)
        g = np.take(data, np.where(idx < 0, idx + k, idx), axis=axis)
        x = f32(*g.shape)
        inits.update(data=data, idx=idx)
        nodes = [helper.make_node("Gather", ["data", "idx"], ["g"], **_lean(rng, {"axis": axis}, {"axis": 0}, form)),
                 helper.make_node("Add", ["x", "g"], ["y"])]
        ref, opset = x.astype(np.float64) + g, _opset(rng)
        form.update(axis=axis, indices=list(idx.shape))
    elif kind == "gemm":
        m, k, n = int(rng.integers(1, 4)), int(rng.integers(2, 6)), int(rng.integers(2, 6))
        ta, tb = int(rng.integers(2)), int(rng.integers(2))
        x = f32(*((k, m) if ta else (m, k)))
        b = f32(*((n, k) if tb else (k, n)))
        cv = f32(*pick(rng, [[n], [1, n], [m, n]]))
        opset = _opset(rng)
        with_c = opset < 11 or bool(rng.integers(2))
        inits["b"] = b
        ins = ["x", "b"]
        if with_c:
            inits["c"] = cv
            ins.append("c")
        nodes = [helper.make_node("Gemm", ins, ["y"], **_lean(rng, dict(transA=ta, transB=tb), {"transA": 0, "transB": 0},
                                                              form))]
        ref = (x.T if ta else x).astype(np.float64) @ (b.T if tb else b) + (cv if with_c else 0)
        form.update(trans_a=ta, trans_b=tb, c=list(cv.shape) if with_c else None)
    elif kind == "conv":
        # (the schema route's Conv strategy, over an image of the route's shapes)
        opset = _opset(rng)
        nodes, inputs, outputs, inits, feeds, refs, layer = _by_strategy("Conv", opset, _shape4(rng))
        form.update(layer)
        return nodes, inputs, outputs, inits, opset, feeds, refs, form, None
    elif kind == "pool":
        # (the schema route's pooling strategies, over an image of the route's shapes)
        ops = ["GlobalAveragePool", "MaxPool", "AveragePool"]
        op = pick(rng, ops) if turn is None else ops[turn // len(FLOAT_KINDS) % 3]
        opset = _opset(rng)
        nodes, inputs, outputs, inits, feeds, refs, layer = _by_strategy(op, opset, _shape4(rng))
        form.update(layer, pool=op)
        return nodes, inputs, outputs, inits, opset, feeds, refs, form, None
    elif kind == "binary":
        # Two computed operands that broadcast.
        ops = ["Sigmoid", "Add", "Sub", "Mul", "Div", "Pow", "Tanh", "LeakyRelu", "Exp"]
        op = pick(rng, ops) if turn is None else ops[turn // len(FLOAT_KINDS) % len(ops)]
        shape = _shape4(rng)
        x = _data(rng, shape)
        other = pick(rng, [list(shape), [shape[0], shape[1], 1, 1], [shape[3]], [1, 1, shape[2], shape[3]]])
        x2 = rng.uniform(0.5, 1.5, other).astype(np.float32) if op in ("Div", "Pow") else f32(*other)
        if op == "Pow":
            x = (np.abs(x) + np.float32(0.1)).astype(np.float32)
        opset = _opset(rng)
        if op in ("Tanh", "Sigmoid", "LeakyRelu", "Exp"):
            alpha = pick(rng, [0.2, 0.01])
            attrs = _lean(rng, {"alpha": alpha}, {"alpha": 0.01}, form) if op == "LeakyRelu" else {}
            nodes = [helper.make_node(op, ["x"], ["u"], **attrs), helper.make_node("Add", ["u", "x2"], ["y"])]
            xf = x.astype(np.float64)
            u = {"Tanh": np.tanh, "Sigmoid": lambda v: 1 / (1 + np.exp(-v)), "Exp": np.exp,
                 "LeakyRelu": lambda v: np.where(v < 0, alpha * v, v)}[op](xf)
            ref = u + x2
        else:
            nodes = [helper.make_node(op, ["x", "x2"], ["y"])]
            a, b2 = x.astype(np.float64), x2.astype(np.float64)
            ref = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide, "Pow": np.power}[op](a, b2)
        if op in ("Add", "Sub", "Mul", "Div") and rng.integers(4):
            # The other operand computed from two initialisers (the importer computes it at once).
            inner = pick(rng, ["Add", "Sub", "Mul", "Div"])
            c2 = rng.uniform(0.5, 1.5, other).astype(np.float32)
            c1 = {"Add": x2 - c2, "Sub": x2 + c2, "Mul": x2 / c2, "Div": x2 * c2}[inner].astype(np.float32)
            x2 = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}[inner](c1, c2)
            inits.update(c1=c1, c2=c2)
            nodes.insert(0, helper.make_node(inner, ["c1", "c2"], ["x2"]))
            ref = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}[op](
                x.astype(np.float64), x2.astype(np.float64))
            form.update(binary=op, other=other, computed_other=inner)
            return nodes, [("x", list(x.shape))], ["y"], inits, opset, {"x": x}, [ref], form, None
        form.update(binary=op, other=other)
        return (nodes, [("x", list(x.shape)), ("x2", other)], ["y"], inits, opset, {"x": x, "x2": x2}, [ref], form,
                None)
    elif kind == "slice":
        shape = _shape4(rng)[:int(rng.integers(2, 5))]
        x = f32(*shape)
        axis = int(rng.integers(-len(shape), len(shape)))
        n = shape[axis]
        start = int(rng.integers(-n, n))
        end = int(pick(rng, [n, -1, n + 5, int(rng.integers(-n, n + 1))]))
        step = int(pick(rng, [1, 2, 3]))
        idx = [slice(None)] * len(shape)
        idx[axis] = slice(start, end, step)
        ref = x.astype(np.float64)[tuple(idx)]
        if ref.size == 0:
            start, end = 0, n
            idx[axis] = slice(start, end, step)
            ref = x.astype(np.float64)[tuple(idx)]
        opset = _opset(rng)
        if opset >= 10:
            inits.update(st=np.asarray([start], np.int64), en=np.asarray([end], np.int64),
                         ax=np.asarray([axis], np.int64), sp=np.asarray([step], np.int64))
            node = helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["s"])
        else:
            if axis < 0:
                axis += len(shape)
            step = 1
            idx[axis] = slice(start, end)
            ref = x.astype(np.float64)[tuple(idx)]
            if ref.size == 0:
                start, end = 0, n
                ref = x.astype(np.float64)
            node = helper.make_node("Slice", ["x"], ["s"], starts=[start], ends=[end], axes=[axis])
        nodes = [node, helper.make_node("Relu", ["s"], ["y"])]
        ref = np.maximum(ref, 0)
        form.update(rank=len(shape), axis=axis, step=step)
    elif kind == "concat":
        rank = int(rng.integers(1, 5))
        shape = _shape4(rng)[4 - rank:]
        axis = int(rng.integers(-rank, rank))
        other = list(shape)
        other[axis] = int(rng.integers(1, 4))
        x, x2 = f32(*shape), f32(*other)
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Concat", ["r", "x2"], ["y"], axis=axis)]
        ref, opset = np.concatenate([np.maximum(x.astype(np.float64), 0), x2], axis), _opset(rng, 11)
        form.update(rank=rank, axis=axis)
        return nodes, [("x", shape), ("x2", other)], ["y"], inits, opset, {"x": x, "x2": x2}, [ref], form, None
    elif kind == "transpose":
        rank = int(rng.integers(2, 5))
        shape = _shape4(rng)[4 - rank:]
        x = f32(*shape)
        perm = None if rng.integers(4) == 0 else [int(v) for v in rng.permutation(rank)]
        attrs = {} if perm is None else {"perm": perm}
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Transpose", ["r"], ["t"], **attrs),
                 helper.make_node("Sigmoid", ["t"], ["y"])]
        ref = 1 / (1 + np.exp(-np.maximum(x.astype(np.float64), 0).transpose(perm)))
        opset = _opset(rng)
        form.update(rank=rank, perm=perm)
    elif kind == "reshape":
        shape = _shape4(rng)
        x = f32(*shape)
        size = int(np.prod(shape))
        target = pick(rng, [[0, -1], [0, 0, -1], [-1, shape[3]], [0, shape[1] * shape[2], shape[3]], [size],
                            [1, -1, 1], [0, shape[1], 0, 0]])
        out = [shape[k] if e == 0 else e for k, e in enumerate(target)]
        inits["s"] = np.asarray(target, np.int64)
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "s"], ["m"]),
                 helper.make_node("Tanh", ["m"], ["y"])]
        ref, opset = np.tanh(np.maximum(x.astype(np.float64), 0).reshape(out)), _opset(rng)
        form.update(target=target)
    elif kind == "unsqueeze":
        rank = int(rng.integers(1, 4))
        shape = _shape4(rng)[4 - rank:]
        x = f32(*shape)
        out_rank = rank + int(rng.integers(1, 3))
        axes = sorted(int(a) for a in rng.choice(out_rank, out_rank - rank, replace=False))
        axes = [a - out_rank if rng.integers(2) else a for a in axes]
        opset = _opset(rng, 11)
        if opset >= 13:
            inits["axes"] = np.asarray(axes, np.int64)
            node = helper.make_node("Unsqueeze", ["r", "axes"], ["u"])
        else:
            node = helper.make_node("Unsqueeze", ["r"], ["u"], axes=axes)
        nodes = [helper.make_node("Relu", ["x"], ["r"]), node, helper.make_node("Sigmoid", ["u"], ["y"])]
        ref = 1 / (1 + np.exp(-np.expand_dims(np.maximum(x.astype(np.float64), 0), tuple(axes))))
        form.update(rank=rank, axes=axes)
    elif kind == "matmul":
        m, k, n, b = (int(v) for v in rng.integers(2, 5, size=4))
        a_shape = pick(rng, [[m, k], [b, m, k], [1, b, m, k], [k]])
        b_shape = pick(rng, [[k, n], [b, k, n], [k]]) if len(a_shape) > 1 else [k, n]
        x, w = f32(*a_shape), f32(*b_shape)
        computed = bool(rng.integers(2))
        if computed:
            nodes = [helper.make_node("MatMul", ["x", "w"], ["y"])]
            return (nodes, [("x", a_shape), ("w", b_shape)], ["y"], inits, _opset(rng), {"x": x, "w": w},
                    [np.matmul(x.astype(np.float64), w)], dict(form, a=a_shape, b=b_shape, computed=True), None)
        inits["w"] = w
        nodes = [helper.make_node("MatMul", ["x", "w"], ["y"])]
        ref, opset = np.matmul(x.astype(np.float64), w), _opset(rng)
        form.update(a=a_shape, b=b_shape, computed=False)
        # A matrix product then an Add of a constant (the file folds one per unit into its bias) or a
        # Relu (folded into the layer): the constant per unit, or one of the product's whole shape,
        # the product also an output.
        after = pick(rng, [None, None, "add", "add_full", "add_output", "relu_output"]) \
            if len(a_shape) == 2 and len(b_shape) == 2 else None
        if after:
            nodes[0] = helper.make_node("MatMul", ["x", "w"], ["p"])
            product = ref
            if after.startswith("add"):
                inits["c"] = cv = f32(*(ref.shape if after == "add_full" else ref.shape[-1:]))
                nodes.append(helper.make_node("Add", ["p", "c"], ["y"]))
                ref = product + cv
            else:
                nodes.append(helper.make_node("Relu", ["p"], ["y"]))
                ref = np.maximum(product, 0)
            form.update(after=after)
            if after.endswith("_output"):
                return (nodes, [("x", a_shape)], ["y", "p"], inits, opset, {"x": x}, [ref, product], form, None)
    elif kind == "weight_cut":
        # x + w, then a Relu, cut at the sum with the initialiser w taken as an input of the file
        # (fed with its values) beside x
        shape = [int(rng.integers(1, 4)), int(rng.integers(2, 7))]
        x, w = _data(rng, shape), f32(shape[1])
        inits["w"] = w
        nodes = [helper.make_node(pick(rng, ["Add", "Mul"]), ["x", "w"], ["a"]), helper.make_node("Relu", ["a"], ["y"])]
        a = (x.astype(np.float64) + w) if nodes[0].op_type == "Add" else x.astype(np.float64) * w
        ref, opset = np.maximum(a, 0), _opset(rng)
        form.update(operator=nodes[0].op_type)
        cut = _Cut({"w": (w, ("float",), "same"), "a": (a, ("float",), "same")}, ["w"])
        return nodes, [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None, cut
    elif kind == "batch_norm":
        rank = int(rng.integers(2, 5))
        shape = _shape4(rng)[:rank]
        x = _data(rng, shape)
        ch = shape[1]
        sc, bi, mu = f32(ch), f32(ch), f32(ch)
        # (small variances now and then, beside which the epsilon, given or left out, counts)
        var = (rng.uniform(0.3, 2.0, ch) if rng.integers(3) else rng.uniform(0.002, 0.02, ch)).astype(np.float32)
        eps = float(pick(rng, [1e-5, 1e-3]))
        var, eps, edge = statistics_at_edges(rng, var, eps)
        inits.update(sc=sc, bi=bi, mu=mu, var=var)
        opset = _opset(rng)
        attrs = _lean(rng, {"epsilon": eps}, {"epsilon": 1e-5}, form)
        if opset < 9:
            attrs["spatial"] = 1
        nodes = [helper.make_node("BatchNormalization", ["x", "sc", "bi", "mu", "var"], ["y"], **attrs)]
        col = lambda v: v.astype(np.float64).reshape([-1] + [1] * (rank - 2))  # noqa: E731
        ref = (x - col(mu)) / np.sqrt(col(var) + eps) * col(sc) + col(bi)
        form.update(rank=rank, epsilon=eps, statistics=edge)
    else:
        # Forms the file cannot express: each refused with its reason.
        what = pick(rng, ["cast_of_data", "gather_of_data", "reflect_pad", "clip_bounds"])
        shape = _shape4(rng)
        x = f32(*shape)
        opset = 13
        if what == "cast_of_data":
            nodes = [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT32)]
            refusal = r"Cast \(node 'y': a cast of data computed at run time has no layer\)"
        elif what == "gather_of_data":
            inits["i"] = np.asarray([0], np.int64)
            nodes = [helper.make_node("Gather", ["x", "i"], ["y"], axis=1)]
            refusal = r"^ValueError: Unable to determine Gather op output\.\n.*node 'y' \(Gather\)"
        elif what == "reflect_pad":
            inits["p"] = np.asarray([0, 0, 1, 1, 0, 0, 1, 1], np.int64)
            nodes = [helper.make_node("Pad", ["x", "p"], ["y"], mode="reflect")]
            refusal = r"^ValueError: Unable to support pad type reflect\.\n.*node 'y' \(Pad\)"
        else:
            inits.update(lo=np.float32(-1.0), hi=np.float32(2.0))
            nodes = [helper.make_node("Clip", ["x", "lo", "hi"], ["y"])]
            refusal = r"Clip \(node 'y': only the bounds 0 and 6 \(relu6\) have a layer\)"
        form.update(refused=what)
        return nodes, [("x", shape)], ["y"], inits, opset, {"x": x}, [np.zeros(1)], dict(form, refusal=refusal), None
    return nodes, [("x", list(x.shape))], ["y"], inits, opset, {"x": x}, [ref], form, None


# ---- forms drawn for conditions of the converter's steps that the families above never make
# ---- decide alone, in turn (STEP_FORMS); each checked by value like any other model

STEP_FORMS = ["curve_after_conv", "curve_after_matmul", "float64_product_then_add", "upsample_per_channel",
              "transposes_that_cancel", "dequantised_then_moved_twice", "constant_codes_dequantised"]


def _curve_after_layer(rng, matrix):
    """An 8-bit QLinearConv (or QLinearMatMul) whose output scale is wide enough for the curve to be
    flat at the ends of its range and no finer than the curve's step, read by a QLinearSigmoid of
    scale 0.1 and zero point 0: the file keeps the curve a layer of its own after the 8-bit one."""
    dtype = pick(rng, [np.uint8, np.int8])
    info = np.iinfo(dtype)
    c = _Chain(rng, dtype)
    shape = [int(rng.integers(1, 5)), int(rng.integers(2, 7))] if matrix else _shape4(rng)
    x = rng.uniform(-3, 3, shape).astype(np.float32)
    s, z, q = c.quantise(x.astype(np.float64))
    sx, zx = c.param("s", s), c.param("z", z)
    c.nodes.append(helper.make_node("QuantizeLinear", ["x", sx, zx], ["xq"]))
    real = dequantize_ref(q, s, z)
    o, k = int(rng.integers(2, 6)), int(pick(rng, [1, 3]))
    w = rng.integers(-100, 101, size=(shape[1], o) if matrix else (o, shape[1], k, k)).astype(np.int8)
    # (a weight step that spreads the layer's real values over a few units)
    ws = np.float32(0.02 / np.sqrt(shape[1] * (1 if matrix else k * k)))
    wf = w.astype(np.float64) * float(ws)
    yr = real @ wf if matrix else conv_any(real, wf, None, [k // 2] * 4, [1, 1], [1, 1], 1)
    sy = np.float32(rng.uniform(0.03, 0.09))
    zy = np.asarray((int(info.min) + int(info.max) + 1) // 2).astype(dtype)[()]
    operands = ["xq", sx, zx, c.param("w", w), c.param("ws", ws), c.param("wz", np.int8(0)), c.param("s", sy),
                c.param("z", zy)]
    c.nodes.append(helper.make_node("QLinearMatMul", operands, ["l"]) if matrix else
                   helper.make_node("QLinearConv", operands, ["l"], pads=[k // 2] * 4))
    qy = quantize_ref(yr, sy, zy, dtype=dtype)
    za = np.asarray(0).astype(dtype)[()]
    qa = quantize_ref(1 / (1 + np.exp(-dequantize_ref(qy, sy, zy))), np.float32(0.1), za, dtype=dtype)
    sa, zan = c.param("s", np.float32(0.1)), c.param("z", za)
    c.nodes += [helper.make_node("QLinearSigmoid", ["l", operands[6], operands[7], sa, zan], ["a"],
                                 domain="com.microsoft"),
                helper.make_node("DequantizeLinear", ["a", sa, zan], ["y"])]
    form = dict(layer="matmul" if matrix else "conv", dtype=np.dtype(dtype).name)
    return c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [dequantize_ref(qa, 0.1, za)], form, [("step", 0.1)]


def step_forms(rng, turn=None):
    """A form that makes a condition of the converter's steps decide alone, checked by value (in
    turn over STEP_FORMS where a turn is given): an 8-bit convolution or matrix product read by a
    sigmoid alone, which its fused activation cannot take; a float64 matrix product read by an Add
    of a constant, which the file keeps apart (its bias would be float32); the quantised upsampling
    chain with its codes quantised and dequantised per channel; two Transposes that cancel, the
    second an output and the first one's input an output too; dequantised codes moved by two
    Reshapes or Transposes, the first also read by a Relu or an output itself; the dequantised
    codes of an initialiser or of an int32 input, reshaped to the output."""
    what = pick(rng, STEP_FORMS) if turn is None else STEP_FORMS[turn % len(STEP_FORMS)]
    form = dict(kind="step_forms", drawn=what)
    if what in ("curve_after_conv", "curve_after_matmul"):
        made = _curve_after_layer(rng, what == "curve_after_matmul")
        return made[:7] + (dict(form, **made[7]),) + made[8:]
    if what == "float64_product_then_add":
        m, k, n = (int(v) for v in rng.integers(1, 6, size=3))
        x, w = rng.standard_normal((m, k)), rng.standard_normal((k, n))
        cv = rng.standard_normal(pick(rng, [[n], [1, n]]))
        nodes = [helper.make_node("MatMul", ["x", "w"], ["p"]), helper.make_node("Add", ["p", "c"], ["y"])]
        return (nodes, [("x", [m, k], np.float64)], ["y"], {"w": w, "c": cv}, 13, {"x": x}, [x @ w + cv],
                dict(form, addend=list(cv.shape), float64=True), None)
    if what == "transposes_that_cancel":
        rank = int(rng.integers(2, 5))
        shape = _shape4(rng)[4 - rank:]
        x = _data(rng, shape)
        perm = [int(v) for v in rng.permutation(rank)]
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Transpose", ["r"], ["t"], perm=perm),
                 helper.make_node("Transpose", ["t"], ["y"], perm=[int(v) for v in np.argsort(perm)])]
        r = np.maximum(x.astype(np.float64), 0)
        # (in the model's order: under "nchw" the layout's own transposes take the pair's place)
        return (nodes, [("x", shape)], ["r", "y"], {}, _opset(rng), {"x": x}, [r, r],
                dict(form, perm=perm, input_format="none"), None)
    dtype = pick(rng, [np.uint8, np.int8])
    c = _Chain(rng, dtype)
    if what == "upsample_per_channel":
        # (the chain of upsample_chain, its codes quantised and dequantised per channel: the file
        # keeps it apart, its resize reads one scale)
        shape = _shape4(rng)
        n, ch, h, w = shape
        x = _data(rng, shape)
        sz = [_qparams(float(x[:, k].min()), float(x[:, k].max()), dtype, rng) for k in range(ch)]
        s, z = np.asarray([a for a, _ in sz], np.float32), np.asarray([b for _, b in sz]).astype(dtype)
        q = quantize_ref(x.astype(np.float64), s, z, axis=1, dtype=dtype)
        sn, zn = c.param("s", s), c.param("z", z)
        fh, fw = pick(rng, [(2, 2), (2, 2), (1, 2), (3, 1)])
        target = [n, ch, fh * h, fw * w]
        unit_axes = c.param("sh", np.asarray([n, ch, h, 1, w, 1], np.int64))
        c.nodes += [helper.make_node("QuantizeLinear", ["x", sn, zn], ["xq"], axis=1),
                    helper.make_node("Reshape", ["xq", unit_axes], ["r"]),
                    helper.make_node("DequantizeLinear", ["r", sn, zn], ["d"], axis=1),
                    helper.make_node("Expand", ["d", c.param("e", np.asarray([1, 1, 1, fh, 1, fw], np.int64))], ["m"]),
                    helper.make_node("Reshape", ["m", c.param("sh", np.asarray(target, np.int64))], ["u"])]
        up = np.broadcast_to(dequantize_ref(q, s, z, axis=1).reshape(n, ch, h, 1, w, 1),
                             [n, ch, h, fh, w, fw]).reshape(target)
        s2, z2, q2 = c.quantise(up)
        c.nodes += [helper.make_node("QuantizeLinear", ["u", c.param("s", s2), c.param("z", z2)], ["uq"]),
                    helper.make_node("DequantizeLinear", ["uq", c.param("s", s2), c.param("z", z2)], ["y"])]
        return (c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [dequantize_ref(q2, s2, z2)],
                dict(form, factors=[fh, fw], dtype=np.dtype(dtype).name), [("step", float(s2))])
    if what == "dequantised_then_moved_twice":
        shape = [int(rng.integers(1, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))]
        x = _data(rng, shape)
        s, z, q = c.quantise(x.astype(np.float64))
        c.nodes += [helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], ["xq"]),
                    helper.make_node("DequantizeLinear", ["xq", c.param("s", s), c.param("z", z)], ["d"])]
        # (not two Transposes: reversing the axes twice, they cancel, and the output is the
        # dequantise's, which verify takes as moved: see known.py, "onnx-ops-moved-output-cancels")
        moves = pick(rng, [["Reshape", "Reshape"], ["Reshape", "Transpose"], ["Transpose", "Reshape"]])
        first = pick(rng, ["read", "read", "output"])
        v, t, outputs, refs = dequantize_ref(q, s, z), "d", [], []
        for k, move in enumerate(moves):
            out = "m" if k == 0 else "y"
            if move == "Reshape":
                target = [v.shape[0], -1] if v.ndim == 3 else [v.shape[0], 1, v.shape[1]]
                c.nodes.append(helper.make_node("Reshape", [t, c.param("sh", np.asarray(target, np.int64))], [out]))
                v = v.reshape(target)
            else:
                c.nodes.append(helper.make_node("Transpose", [t], [out], perm=list(range(v.ndim))[::-1]))
                v = v.transpose()
            t = out
            if k == 0 and first == "read":
                c.nodes.append(helper.make_node("Relu", ["m"], ["mr"]))
                outputs, refs = ["mr"], [np.maximum(v, 0)]
            elif k == 0:
                outputs, refs = ["m"], [v]
        return (c.nodes, [("x", shape)], ["y"] + outputs, c.inits, 13, {"x": x}, [v] + refs,
                dict(form, moves=moves, first=first, dtype=np.dtype(dtype).name), [("step", float(s))] * 2)
    # constant_codes_dequantised: codes of an initialiser (beside a Relu of the input, which the
    # file needs to have an input), or an int32 graph input, dequantised and reshaped
    source = pick(rng, ["initialiser", "int32_input"])
    shape = [int(rng.integers(1, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))]
    target = [shape[0], shape[1] * shape[2]]
    s = np.float32(rng.uniform(0.01, 0.05))
    nodes = [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]),
             helper.make_node("Reshape", ["d", "sh"], ["y"])]
    inits = {"s": s, "sh": np.asarray(target, np.int64)}
    if source == "initialiser":
        info = np.iinfo(dtype)
        q = rng.integers(info.min, info.max + 1, size=shape).astype(dtype)
        z = np.asarray(int(rng.integers(info.min + 20, info.max - 19))).astype(dtype)[()]
        x = _data(rng, target)
        inits.update(q=q, z=z)
        nodes.append(helper.make_node("Relu", ["x"], ["r"]))
        return (nodes, [("x", target)], ["y", "r"], inits, 13, {"x": x},
                [dequantize_ref(q, s, z).reshape(target), np.maximum(x.astype(np.float64), 0)],
                dict(form, source=source, dtype=np.dtype(dtype).name), [("step", float(s)), ("float",)])
    q = rng.integers(-3000, 3001, size=shape).astype(np.int32)
    inits["z"] = np.int32(0)
    return (nodes, [("q", shape, np.int32)], ["y"], inits, 13, {"q": q}, [dequantize_ref(q, s, 0).reshape(target)],
            dict(form, source=source), [("step", float(s))])


# The forms of more_forms (a family of FAMILIES), in turn.
MORE_FORMS = ["qlinear_concat", "codes_expanded", "pad_axes", "constant", "resize_extent", "expanded_codes_read",
              "resize_positions", "crop_and_resize", "codes_sliced", "filter_zero_points", "filter_zero_points",
              "channels_widened", "channels_widened"]


def _qlinear_concat(rng, form, ranks=(3, 4, 4, 4, 5), left_out=False):
    """QLinearConcat of two to five parts of rank 3 to 5 (of `ranks`) along any axis (negative ones
    too; axis 0 `left_out`, which the importer reads so), each part computed by a QLinearConv (rank
    4: NHWC in the file), quantised from a graph input of its own, or constant codes; at rank 4 a
    later part is a convolution's and the first one seldom is, so that the result is NHWC through a
    later part alone. A first part of constant codes is of extent 0 along the axis in a third of
    them (drawn apart): the join's extent counts from the parts after it."""
    empty_first = apart(rng, 66).integers(3) == 0
    dtype = pick(rng, [np.uint8, np.int8])
    c = _Chain(rng, dtype)
    rank = int(pick(rng, list(ranks)))
    count = int(rng.integers(2, 6))
    axis = 0 if left_out else int(rng.integers(-rank, rank))
    a = axis % rank
    if rank == 4:
        kinds = [pick(rng, ["constant", "constant", "input", "conv"])] + \
                [pick(rng, ["conv", "input", "constant"]) for _ in range(count - 1)]
        if "conv" not in kinds[1:]:
            kinds[int(rng.integers(1, count))] = "conv"
    else:
        kinds = [pick(rng, ["input", "constant"]) for _ in range(count)]
    shape = [int(rng.integers(1, 4)) for _ in range(rank)]
    inputs, feeds, parts = [], {}, []
    if "conv" in kinds:
        xs = list(shape)
        xs[1] = int(rng.integers(1, 5))
        if a >= 2:
            xs[a] += int(rng.integers(0, 3))
        x = _data(rng, xs)
        s, z, q = c.quantise(x.astype(np.float64))
        c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], ["xq"]))
        c.codes["xq"] = (q, s, z)
        inputs.append(("x", xs))
        feeds["x"] = x
        real_x = dequantize_ref(q, s, z)
    for k, kind in enumerate(kinds):
        part = list(shape)
        if kind == "conv":
            kernel = [1, 1]
            o = shape[1]
            if a == 1:
                o = int(rng.integers(1, 5))
            elif a >= 2:
                kernel[a - 2] = int(rng.integers(1, min(3, xs[a]) + 1))
            w = rng.integers(-100, 101, size=(o, xs[1]) + tuple(kernel)).astype(np.int8)
            ws = np.float32(rng.uniform(0.002, 0.02))
            yr = conv_any(real_x, w * float(ws), None, [0] * 4, [1, 1], [1, 1], 1)
            s, z, q = c.quantise(yr)
            t = c.name("conv")
            c.nodes.append(helper.make_node("QLinearConv", ["xq", c.param("s", c.codes["xq"][1]),
                                                            c.param("z", c.codes["xq"][2]), c.param("w", w),
                                                            c.param("ws", ws), c.param("wz", np.int8(0)),
                                                            c.param("s", s), c.param("z", z)], [t],
                                            kernel_shape=kernel))
        else:
            part[a] = int(rng.integers(1, 4))
            real = _data(rng, part) if kind == "input" else rng.standard_normal(part)
            s, z, q = c.quantise(real.astype(np.float64))
            if k == 0 and kind == "constant" and empty_first:
                part[a] = 0
                q = np.zeros(part, dtype)
                form["empty_first"] = True
            if kind == "input":
                name = "x%d" % k
                inputs.append((name, part))
                feeds[name] = real
                t = c.name("q")
                c.nodes.append(helper.make_node("QuantizeLinear", [name, c.param("s", s), c.param("z", z)], [t]))
            else:
                t = c.param("c", q)
        c.codes[t] = (q, s, z)
        parts.append(t)
    operands, reals = [], []
    for t in parts:
        st, zt, rt = c.read(t, rng.integers(4) == 0)
        operands += [t, st, zt]
        reals.append(rt)
    s, z, q = c.quantise(np.concatenate(reals, a))
    out = c.name("concat")
    c.nodes.append(helper.make_node("QLinearConcat", [c.param("s", s), c.param("z", z)] + operands, [out],
                                    domain="com.microsoft", **({} if left_out else dict(axis=axis))))
    c.codes[out] = (q, s, z)
    ref, compare = c.output(out)
    form.update(rank=rank, axis=axis, parts=kinds, dtype=np.dtype(dtype).name)
    if left_out:
        form["left_out"] = ["axis"]
    return c.nodes, inputs, ["y"], c.inits, 13, feeds, [ref], form, compare


def _expanded_codes(rng, form, read, repeated=None):
    """8-bit codes of rank 2 to 4 (extents of 1 among them) expanded to one or two more leading
    axes (and over their extents of 1): quantised per channel from a float input along any axis of
    extent two or more and read per channel on the axis it moved to, or left as the output codes;
    or (`read`) codes of a graph input read per channel after the Expand, on an axis of the input's
    or (one scale repeated) on a leading or broadcast one. `repeated` reads them on a leading or
    broadcast axis always: "same" with one scale and zero point repeated, "scales" or "zeros" with
    entries that differ there, which no one quantisation of the input's codes holds (refused)."""
    dtype = pick(rng, [np.uint8, np.int8])
    info = np.iinfo(dtype)
    rank = int(rng.integers(2, 5))
    shape = [int(pick(rng, [1, 2, 3, 4])) for _ in range(rank)]
    channel = int(rng.integers(rank))
    shape[channel] = int(rng.integers(2, 5))
    lead = int(rng.integers(1, 3))
    target = [int(rng.integers(1, 4)) for _ in range(lead)] + \
             [int(pick(rng, [2, 3])) if e == 1 and rng.integers(2) else int(pick(rng, [e, e, 1])) for e in shape]
    if repeated is not None:
        # (a leading axis of two or more entries, on which the reader's entries are repeated)
        target[0] = max(target[0], 2)
    out_shape = list(np.broadcast_shapes(tuple(shape), tuple(target)))
    moved = channel + lead
    neg = bool(rng.integers(2))
    form.update(shape=shape, target=target, channel=channel, lead=lead, negative_axis=neg, dtype=np.dtype(dtype).name)
    c = _Chain(rng, dtype)
    if not read:
        x = _data(rng, shape, 2.0)
        xm = np.moveaxis(x, channel, 0)
        sz = [_qparams(float(v.min()), float(v.max()), dtype, rng) for v in xm]
        s, z = np.asarray([p for p, _ in sz], np.float32), np.asarray([p for _, p in sz]).astype(dtype)
        codes = quantize_ref(x.astype(np.float64), s, z, axis=channel, dtype=dtype)
        c.nodes.append(helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], ["q"],
                                        axis=channel - rank if neg else channel))
        inputs, feeds = [("x", shape)], {"x": x}
        ds, dz, axis = s, z, moved
        out_codes = bool(rng.integers(2))
    else:
        codes = rng.integers(info.min, info.max + 1, size=shape).astype(dtype)
        inputs, feeds = [("x", shape, dtype)], {"x": codes}
        # (an axis the input holds, or one the Expand makes: the scale then repeated)
        axes = [k for k in range(len(out_shape)) if out_shape[k] > 1]
        if repeated is None:
            axis = moved if rng.integers(3) else int(pick(rng, axes))
        else:
            axis = int(pick(rng, [k for k in axes if k < lead or shape[k - lead] != out_shape[k]]))
        same = axis < lead or shape[axis - lead] != out_shape[axis]
        extent = out_shape[axis]
        ds = (np.float32(rng.uniform(0.01, 0.1)) * (np.ones(extent) if same else rng.uniform(0.5, 2.0, extent)))
        ds = ds.astype(np.float32)
        dz = (np.full(extent, int(rng.integers(info.min + 20, info.max - 19))) if same else
              rng.integers(info.min + 20, info.max - 19, extent)).astype(dtype)
        if repeated == "scales":
            ds[int(rng.integers(extent))] *= np.float32(pick(rng, [0.5, 2.0]))
        elif repeated == "zeros":
            dz[int(rng.integers(extent))] += 1 if dz[0] < info.max - 20 else -1
        form.update(read_axis=axis, repeated=bool(same))
        if repeated in ("scales", "zeros"):
            form.update(differ=repeated, refusal=r"node 'm' \(Expand\) moves codes read with scale \[[^]]*\] and "
                        r"zero point \[[^]]*\] along axis %d of %s, which no one axis of %s holds" % (
                            axis, re.escape(str(out_shape)), re.escape(str(shape))))
            c.nodes.append(helper.make_node("Expand", ["x", c.param("e", np.asarray(target, np.int64))], ["m"]))
            c.nodes.append(helper.make_node("DequantizeLinear", ["m", c.param("s", ds), c.param("z", dz)], ["y"],
                                            axis=axis - len(out_shape) if neg else axis))
            return c.nodes, inputs, ["y"], c.inits, 13, feeds, [np.zeros(1)], form, None
        out_codes = False
    c.nodes.append(helper.make_node("Expand", ["q" if not read else "x", c.param("e", np.asarray(target, np.int64))],
                                    ["m"]))
    expanded = np.broadcast_to(codes, out_shape).copy()
    form["output"] = "codes" if out_codes else "dequantised"
    if out_codes:
        c.nodes.append(helper.make_node("Identity", ["m"], ["y"]))
        return c.nodes, inputs, ["y"], c.inits, 13, feeds, [expanded], form, [("codes", 0)]
    attrs = {"axis": axis - len(out_shape) if neg else axis}
    c.nodes.append(helper.make_node("DequantizeLinear", ["m", c.param("s", ds), c.param("z", dz)], ["y"], **attrs))
    return (c.nodes, inputs, ["y"], c.inits, 13, feeds, [dequantize_ref(expanded, ds, dz, axis)], form,
            [("step", float(np.max(ds)))])


def _pad_axes(rng, form):
    """Pad of operator set 18 with its axes input: one to all axes of data of rank 1 to 5, in any
    order, negative ones too, begin and end amounts apart (an amount of -1 crops), the value given,
    left out or its input named empty; edge and reflect padding are refused."""
    rank = int(rng.integers(1, 6))
    shape = _shape4(rng) if rank == 4 else [int(rng.integers(1, 5)) for _ in range(rank)]
    x = _data(rng, shape)
    chosen = [int(v) for v in rng.permutation(rank)[:int(rng.integers(1, rank + 1))]]
    begin = [int(rng.integers(-1 if shape[k] > 1 else 0, 3)) for k in chosen]
    end = [int(rng.integers(-1 if shape[k] > 1 and b >= 0 else 0, 3)) for k, b in zip(chosen, begin)]
    axes = [k - rank if rng.integers(2) else k for k in chosen]
    mode = pick(rng, ["constant", "constant", "constant", "edge", "reflect"])
    value = float(pick(rng, [0.0, 0.5, -1.5]))
    inits = {"pads": np.asarray(begin + end, np.int64), "axes": np.asarray(axes, np.int64)}
    given = pick(rng, ["value", "empty"]) if value == 0.0 else "value"
    if given == "value":
        inits["value"] = np.asarray(value, np.float32)
    attrs = _lean(rng, {"mode": mode}, {"mode": "constant"}, form)
    reader = pick(rng, ["output", "relu"])
    nodes = [helper.make_node("Pad", ["x", "pads", "value" if given == "value" else "", "axes"],
                              ["y" if reader == "output" else "p"], **attrs)]
    full = [[0, 0] for _ in range(rank)]
    for k, b, e in zip(chosen, begin, end):
        full[k] = [b, e]
    ref = np.pad(x.astype(np.float64), [(max(b, 0), max(e, 0)) for b, e in full], constant_values=value)
    ref = ref[tuple(slice(-min(b, 0), ref.shape[k] + min(e, 0)) for k, (b, e) in enumerate(full))]
    if reader == "relu":
        nodes.append(helper.make_node("Relu", ["p"], ["y"]))
        ref = np.maximum(ref, 0)
    form.update(rank=rank, axes=axes, pads=begin + end, mode=mode, value=value, given=given, reader=reader)
    if mode != "constant":
        form["refusal"] = r"Unable to support pad type %s\.\nwhile importing node '%s' \(Pad\)" % (mode, nodes[0].output[0])
        ref = np.zeros(1)
    return nodes, [("x", shape)], ["y"], inits, 18, {"x": x}, [ref], form, None


def _constant(rng, form):
    """A Constant node under each attribute it may hold its value in: the numbers (value as a float
    or int64 tensor, value_float, value_floats, value_int, value_ints), added to the input, the
    entry of a constant it indexes added, or its shape taken by a Reshape; a string, strings or a
    sparse tensor (refused, naming the node and the attribute) or no value at all (refused)."""
    key = pick(rng, ["value", "value_float", "value_floats", "value_int", "value_ints", "value", "value_string",
                     "value_strings", "sparse_value", "none"])
    a, b = int(rng.integers(1, 5)), int(rng.integers(1, 6))
    x = _data(rng, [a, b])
    xf = x.astype(np.float64)
    opset = int(pick(rng, [12, 13, 17])) if key != "value" else _opset(rng)
    use = None
    if key == "value":
        use = pick(rng, ["add", "reshape"])
        if use == "add":
            v = np.asarray(rng.standard_normal(pick(rng, [[], [b], [a, b], [1, b]])), np.float32)
            attrs, ref = {"value": numpy_helper.from_array(v)}, xf + v
        else:
            target = np.asarray(pick(rng, [[a * b], [b, a], [1, a * b], [a, 1, b], [-1, a]]), np.int64)
            attrs, ref = {"value": numpy_helper.from_array(target)}, xf.reshape(target)
    elif key == "value_float":
        f = float(np.float32(rng.uniform(-2, 2)))
        attrs, ref, use = {key: f}, xf + f, "add"
    elif key == "value_floats":
        v = rng.standard_normal(b).astype(np.float32)
        attrs, ref, use = {key: [float(e) for e in v]}, xf + v, "add"
    elif key == "value_int":
        # (an index into a constant: Gather takes its data constant)
        k = int(rng.integers(-b, b))
        d = rng.standard_normal(b).astype(np.float32)
        attrs, ref, use = {key: k}, xf + d[k], "gather"
    elif key == "value_ints":
        target = [int(e) for e in pick(rng, [[a * b], [b, a], [a, 1, b], [-1]])]
        attrs, ref, use = {key: target}, xf.reshape(target), "reshape"
    elif key == "value_string":
        attrs = {key: "text"}
    elif key == "value_strings":
        attrs = {key: ["a", "bc"]}
    elif key == "sparse_value":
        values = numpy_helper.from_array(np.asarray([1.5], np.float32), "v")
        indices = numpy_helper.from_array(np.asarray([int(rng.integers(b))], np.int64), "i")
        attrs, use = {key: helper.make_sparse_tensor(values, indices, [b])}, "add"
    else:
        attrs = {}
    nodes, inits = [helper.make_node("Constant", [], ["k"], **attrs)], {}
    if use is None:
        nodes.append(helper.make_node("Relu", ["x"], ["y"]))
    else:
        if use == "gather":
            nodes += [helper.make_node("Gather", ["d", "k"], ["g"]), helper.make_node("Add", ["x", "g"], ["y"])]
            inits["d"] = d
        else:
            nodes.append(helper.make_node({"add": "Add", "reshape": "Reshape"}[use], ["x", "k"], ["y"]))
    form.update(key=key, use=use)
    if key in ("value_string", "value_strings", "sparse_value"):
        form["refusal"] = r"node 'k' \(Constant\) holds its value under %s, which is not converted: only numbers " \
                          r"are" % key
    elif key == "none":
        form["refusal"] = r"KeyError: 'value'\nnode 'k' \(Constant\) has none of the attributes value, value_float, " \
                          r"value_floats, value_int and value_ints"
    if form.get("refusal"):
        return nodes, [("x", [a, b])], ["y"], inits, opset, {"x": x}, [np.zeros(1)], form, None
    return nodes, [("x", [a, b])], ["y"], inits, opset, {"x": x}, [ref], form, None


def _resize_extent(rng, form):
    """Resize (operator sets 10 to 18) or Upsample (7, 9) whose scale of one axis makes an extent of
    2^31 or more, or of less than nothing: refused, naming the node, the scale and the extent."""
    shape = _shape4(rng)
    opset = int(pick(rng, [7, 9, 10, 11, 13, 18]))
    op = "Upsample" if opset <= 9 else "Resize"
    axis = int(rng.integers(4))
    how = pick(rng, ["exact", "exact", "past", "negative"])
    if how == "exact":
        shape[axis] = int(pick(rng, [1, 2, 4, 8]))
        scale = float(2 ** 31 // shape[axis])
    elif how == "past":
        scale = float(pick(rng, [2.0 ** 30 * 3, 2.0 ** 31, 1e10, 2.0 ** 29 * 5]))
    else:
        scale = float(pick(rng, [-1.0, -0.5, -2.0]))
    scales = [1.0] * 4
    scales[axis] = scale
    shape = [int(e) for e in shape]
    mode = pick(rng, ["nearest", "linear"])
    x = _data(rng, shape)
    inits = {"sc": np.asarray(scales, np.float32)}
    if opset == 7:
        node = helper.make_node("Upsample", ["x"], ["y"], scales=scales, mode=mode)
        inits = {}
    elif opset in (9, 10):
        node = helper.make_node(op, ["x", "sc"], ["y"], mode=mode)
    else:
        inits["roi"] = np.zeros(0, np.float32)
        node = helper.make_node("Resize", ["x", "roi", "sc"], ["y"], mode=mode)
    form.update(op=op, axis=axis, scale=scale, how=how, extent=shape[axis], mode=mode,
                refusal=r"node 'y' \(%s\): scale %s gives no size for an extent of %d" % (op, re.escape("%f" % scale),
                                                                                           shape[axis]))
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [np.zeros(1)], form, None


def _resize_positions(rng, form):
    """A bilinear Resize (operator sets 11 to 18) by scales or sizes that no setting of the layer
    reads as the operator does: refused, the reason naming the attribute at fault, the first output
    row or column read otherwise and both source coordinates (fractions among them)."""
    opset = int(pick(rng, [11, 13, 18]))
    for _ in range(50):
        shape = _shape4(rng)
        transform = pick(rng, TRANSFORMS)
        by_sizes = not rng.integers(3)
        hw = shape[2:]
        if by_sizes:
            out_hw = [int(rng.integers(1, 2 * n + 3)) for n in hw]
            scales = [Fraction(o, n) for o, n in zip(out_hw, hw)]
        else:
            fscales = [float(pick(rng, [0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5, 3.0])) for _ in hw]
            out_hw = [int(math.floor(n * f)) for n, f in zip(hw, fscales)]
            scales = [Fraction(f) for f in fscales]
        if min(out_hw) >= 1 and not layer_reads_alike(hw, out_hw, scales, "linear", transform, None, by_sizes):
            break
    inexact = not by_sizes

    def differs(axis, sc, align, half):
        return linear_miss(hw[axis], out_hw[axis], sc, transform, align, half, inexact)

    natural = {"align_corners": (True, False), "asymmetric": (False, False)}.get(transform, (False, True))
    ratio = [Fraction(o, n) for o, n in zip(out_hw, hw)]
    fits_by_ratio = any(differs(0, ratio[0], al, h) is None and differs(1, ratio[1], al, h) is None
                        for al in (False, True) for h in (False, True))
    attribute = "scales" if fits_by_ratio else "coordinate_transformation_mode"
    on_height = differs(0, scales[0], *natural) is not None
    axis = 0 if on_height else 1
    i, c, l = differs(axis, scales[axis], *natural)
    what = "row" if on_height else "column"
    reason = ("through its %s, it reads other input positions than the resize layer can (mode 'linear', "
              "coordinate_transformation_mode '%s'): output %s %d reads input %s %s, the layer would read %s"
              % (attribute, transform, what, i, what, "%.4g" % float(c), "%.4g" % float(l)))
    attrs = {"mode": "linear", "coordinate_transformation_mode": transform}
    attrs = _lean(rng, attrs, {"coordinate_transformation_mode": "half_pixel"}, form)
    inits = {"roi": np.zeros(0, np.float32)}
    if by_sizes:
        inits.update(sc=np.zeros(0, np.float32), sizes=np.asarray(shape[:2] + out_hw, np.int64))
        node = helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["y"], **attrs)
    else:
        inits["sc"] = np.asarray([1.0, 1.0] + fscales, np.float32)
        node = helper.make_node("Resize", ["x", "roi", "sc"], ["y"], **attrs)
    form.update(coord=transform, sizes=bool(by_sizes), out=out_hw, shape=shape,
                refusal=re.escape("Resize (node 'y': %s)" % reason))
    return [node], [("x", shape)], ["y"], inits, opset, {"x": _data(rng, shape)}, [np.zeros(1)], form, None


def _crop_and_resize(rng, form):
    """Resize under coordinate_transformation_mode tf_crop_and_resize (any mode, by scales or sizes),
    its roi reaching past the input on some axes so that points are extrapolated, the
    extrapolation_value given or left out: the file has no crop, and the node is refused."""
    shape = _shape4(rng)
    opset = int(pick(rng, [11, 13, 18]))
    lo = [0.0, 0.0] + [float(pick(rng, [-0.25, 0.0, 0.1])) for _ in range(2)]
    hi = [1.0, 1.0] + [float(pick(rng, [1.25, 1.0, 0.9])) for _ in range(2)]
    if lo[2:] == [0.0, 0.0] and hi[2:] == [1.0, 1.0]:
        lo[2] = -0.5
    attrs = {"mode": pick(rng, ["nearest", "linear", "cubic"]), "coordinate_transformation_mode": "tf_crop_and_resize"}
    if rng.integers(2):
        attrs["extrapolation_value"] = float(pick(rng, [0.0, 1.0, -2.5]))
    inits = {"roi": np.asarray(lo + hi, np.float32)}
    if rng.integers(3):
        inits["sc"] = np.asarray([1.0, 1.0] + [float(pick(rng, [0.5, 1.0, 2.0])) for _ in range(2)], np.float32)
        node = helper.make_node("Resize", ["x", "roi", "sc"], ["y"], **attrs)
    else:
        inits.update(sc=np.zeros(0, np.float32),
                     sizes=np.asarray(shape[:2] + [int(rng.integers(1, 7)) for _ in range(2)], np.int64))
        node = helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["y"], **attrs)
    form.update(roi=lo + hi, mode=attrs["mode"], extrapolation_value=attrs.get("extrapolation_value"),
                sizes="sizes" in inits, refusal=re.escape("Resize (node 'y': crop and resize is not supported)"))
    return [node], [("x", shape)], ["y"], inits, opset, {"x": _data(rng, shape)}, [np.zeros(1)], form, None


def _codes_sliced(rng, form):
    """Codes quantised per channel, sliced across their channels (down to one channel one time in
    two: its one scale still lies along the axis), given as codes or dequantised per channel."""
    dtype = pick(rng, [np.int8, np.uint8])
    shape = _shape4(rng)
    shape[1] = max(shape[1], 2)
    c = _Chain(rng, dtype)
    x = _data(rng, shape, 2.0)
    sz = [_qparams(float(x[:, k].min()), float(x[:, k].max()), dtype, rng) for k in range(shape[1])]
    s, z = np.asarray([a for a, _ in sz], np.float32), np.asarray([b for _, b in sz]).astype(dtype)
    codes = quantize_ref(x.astype(np.float64), s, z, axis=1, dtype=dtype)
    q, m = c.name("q"), c.name("slice")
    start = int(rng.integers(0, shape[1]))
    end = start + 1 if rng.integers(2) else int(rng.integers(start + 1, shape[1] + 1))
    read = pick(rng, ["codes", "dequantised"])
    c.nodes += [helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], [q]),
                helper.make_node("Slice", [q, c.param("st", np.asarray([start], np.int64)),
                                           c.param("en", np.asarray([end], np.int64)),
                                           c.param("ax", np.asarray([1], np.int64))], [m])]
    moved = codes[:, start:end]
    form.update(dtype=np.dtype(dtype).name, channels=shape[1], start=start, end=end, read=read)
    if read == "codes":
        c.nodes.append(helper.make_node("Identity", [m], ["y"]))
        return c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [moved], form, [("codes", 0)], {}
    ds, dz = s[start:end], z[start:end]
    c.nodes.append(helper.make_node("DequantizeLinear", [m, c.param("s", ds), c.param("z", dz)], ["y"], axis=1))
    return (c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [dequantize_ref(moved, ds, dz, 1)], form,
            [("step", float(ds.max()))], {})


def more_forms(rng, turn=None):
    """Forms that decide a step of their own, in turn over MORE_FORMS where a turn is given: a
    QLinearConcat of several parts whose later parts alone are NHWC (_qlinear_concat); per-channel
    codes moved by an Expand to a higher rank, quantised before it or read after it
    (_expanded_codes); Pad with its axes input (_pad_axes); Constant under each of its attributes
    (_constant); Resize scales that give no size (_resize_extent); bilinear sampling the layer
    cannot read, refused with the coordinates (_resize_positions); crop and resize, refused
    (_crop_and_resize); per-channel codes sliced across their channels (_codes_sliced); a filter of
    zero points other than 0 in some of its channels (_filter_zero_points); a convolution of a channel
    count the file widens (_channels_widened)."""
    return _in_turn(rng, turn, "more_forms", MORE_FORMS, {
        "qlinear_concat": _qlinear_concat, "pad_axes": _pad_axes, "constant": _constant,
        "resize_extent": _resize_extent, "crop_and_resize": _crop_and_resize, "codes_sliced": _codes_sliced,
        "resize_positions": _resize_positions, "filter_zero_points": _filter_zero_points,
        "channels_widened": _channels_widened,
        "codes_expanded": lambda r, f: _expanded_codes(r, f, False),
        "expanded_codes_read": lambda r, f: _expanded_codes(r, f, True)})


def _in_turn(rng, turn, kind, names, makers):
    """The form of `names` drawn by rng, or the turn-th in turn, made by its entry of `makers`."""
    what = pick(rng, names) if turn is None else names[turn % len(names)]
    return makers[what](rng, dict(kind=kind, drawn=what))


# ---- the forms of a family of FAMILIES, in turn ----

LAYOUT_FORMS = ["folded_image_input", "pad_axes", "cancelled_output_pair", "graph_over_budget"]
FOLDED_SOURCES = ["initialiser", "constant", "add", "mul"]
FOLDED_READERS = ["conv", "max_pool", "avg_pool", "global_pool"]
PAIR_OTHERS = ["none", "reader", "second_pair", "shared_first"]


def _folded_image_input(rng, form):
    """An image operator (Conv, MaxPool, AveragePool, GlobalAveragePool) whose data is a 4-D value
    known at import time: an initialiser, a Constant node, or the sum or product of two
    initialisers, which the importer computes. The layout step lays the value out NHWC with its
    reader; the result is added to a graph input, so that the model has one."""
    source, reader = pick(rng, FOLDED_SOURCES), pick(rng, FOLDED_READERS)
    shape = _shape4(rng)
    k = rng.standard_normal(shape).astype(np.float32)
    nodes, inits = [], {}
    if source == "initialiser":
        inits["k"] = k
    elif source == "constant":
        nodes.append(helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(k, "k")))
    else:
        other = rng.standard_normal(shape).astype(np.float32)
        inits.update(a=k, b=other)
        nodes.append(helper.make_node("Add" if source == "add" else "Mul", ["a", "b"], ["k"]))
        k = k + other if source == "add" else k * other
    kd = k.astype(np.float64)
    kernel = [int(rng.integers(1, min(3, shape[2]) + 1)), int(rng.integers(1, min(3, shape[3]) + 1))]
    strides = [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    pads = [int(rng.integers(0, kernel[i % 2])) for i in range(4)]
    if reader == "conv":
        out = int(rng.integers(1, 5))
        w = (rng.standard_normal([out, shape[1]] + kernel) * 0.5).astype(np.float32)
        b = rng.standard_normal(out).astype(np.float32)
        inits.update(w=w, bias=b)
        nodes.append(helper.make_node("Conv", ["k", "w", "bias"], ["r"], kernel_shape=kernel, pads=pads,
                                      strides=strides))
        ref = conv_any(kd, w.astype(np.float64), b.astype(np.float64), pads, strides, [1, 1], 1)
    elif reader == "max_pool":
        nodes.append(helper.make_node("MaxPool", ["k"], ["r"], kernel_shape=kernel, pads=pads, strides=strides))
        ref = max_pool(kd, kernel, strides, pads)
    elif reader == "avg_pool":
        nodes.append(helper.make_node("AveragePool", ["k"], ["r"], kernel_shape=kernel, pads=pads, strides=strides,
                                      count_include_pad=1))
        ref = avg_pool(kd, kernel, strides, pads, True)
    else:
        nodes.append(helper.make_node("GlobalAveragePool", ["k"], ["r"]))
        ref = kd.mean(axis=(2, 3), keepdims=True)
    x = _data(rng, list(ref.shape))
    nodes.append(helper.make_node("Add", ["r", "x"], ["y"]))
    form.update(source=source, reader=reader, shape=shape)
    return nodes, [("x", list(ref.shape))], ["y"], inits, 13, {"x": x}, [ref + x], form, None


def _cancelled_output_pair(rng, form):
    """A tensor i (a graph input, or a Relu's result) moved by two Transposes that cancel, the
    second a graph output, at rank 2 to 5 and any permutation: i read by nothing else, by another
    node that gives a second output, by a second cancelling pair that gives one, or the first
    Transpose read by a second one that undoes it (a second output too). The file cancels the
    pairs; each output keeps its values. In half the models (drawn apart) the pair's second
    Transpose is no output but read by a Sigmoid that gives it, of a graph input read by a Sigmoid
    or a second pair too: that pair cancels though the input keeps its name (the input taken as
    declared), so its conversion must fire onnx:clean_transpose."""
    rank = int(rng.integers(2, 6))
    shape = _shape4(rng) if rank == 4 else [int(rng.integers(1, 5)) for _ in range(rank)]
    producer, others = pick(rng, ["input", "relu"]), pick(rng, PAIR_OTHERS)
    own = apart(rng, 62)
    inner = bool(own.integers(2))
    if inner:
        producer, others = "input", str(pick(own, ["reader", "second_pair"]))
    x = _data(rng, shape)
    i = "x" if producer == "input" else "i"
    nodes = [] if producer == "input" else [helper.make_node("Relu", ["x"], ["i"])]
    value = x.astype(np.float64) if producer == "input" else np.maximum(x, 0).astype(np.float64)

    def perm():
        p = [int(v) for v in rng.permutation(rank)]
        return p if p != list(range(rank)) else p[1:] + p[:1]
    p = perm()
    nodes += [helper.make_node("Transpose", [i], ["t"], perm=p),
              helper.make_node("Transpose", ["t"], ["v" if inner else "y"], perm=[int(v) for v in np.argsort(p)])]
    outputs, refs = ["y"], [value]
    if inner:
        nodes.append(helper.make_node("Sigmoid", ["v"], ["y"]))
        refs = [1 / (1 + np.exp(-value))]
        form.update(inner=True, input_format="none", fires=["onnx:clean_transpose"])
    if others == "reader":
        nodes.append(helper.make_node("Sigmoid", [i], ["z"]))
        refs.append(1 / (1 + np.exp(-value)))
    elif others == "second_pair":
        q = perm()
        nodes += [helper.make_node("Transpose", [i], ["u"], perm=q),
                  helper.make_node("Transpose", ["u"], ["z"], perm=[int(v) for v in np.argsort(q)])]
        refs.append(value)
    elif others == "shared_first":
        nodes.append(helper.make_node("Transpose", ["t"], ["z"], perm=[int(v) for v in np.argsort(p)]))
        refs.append(value)
    if len(refs) > 1:
        outputs.append("z")
        if rng.integers(2):
            outputs, refs = outputs[::-1], refs[::-1]
    form.update(rank=rank, perm=p, producer=producer, others=others, names_judged=True)
    return nodes, [("x", shape)], outputs, {}, 13, {"x": x}, refs, form, None


def _varint(v):
    out = bytearray()
    while True:
        out.append((v & 0x7f) | (0x80 if v > 0x7f else 0))
        v >>= 7
        if not v:
            return bytes(out)


def _field(number, payload):
    """A length-delimited protobuf field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _graph_over_budget(rng, form):
    """A chain of Relu (or Identity) nodes too long for the conversion's memory budget (four times
    the model and 128 MiB, each node charged before the model is parsed): refused before parsing,
    naming the nodes and operands counted and the bytes asked. The chain after the first node is
    written as a second graph field of the model, which the parser merges into the first."""
    op = pick(rng, ["Relu", "Identity"])
    count = int(rng.integers(90_000, 120_001))
    x = _data(rng, [1, 4])
    nodes = [helper.make_node("Relu", ["x"], ["y"])]
    names = ["y"] + [np.base_repr(k, 36) for k in range(count)]
    tail = b"".join(_field(1, _field(1, a.encode()) + _field(2, b.encode()) + _field(4, op.encode()))
                    for a, b in zip(names, names[1:]))
    form.update(op=op, nodes=count + 1, appended=_field(7, tail))
    return nodes, [("x", [1, 4])], ["y"], {}, 13, {"x": x}, [np.zeros(1)], form, None


def _budget_refusal(data, nodes, operands):
    """The error of a model of `data` bytes whose graph counts `nodes` entries (nodes, inputs and
    initialisers) and `operands` node inputs, when it passes the budget (core/budget.cc)."""
    size = 4 * len(data) + (128 << 20)
    graph = nodes * (384 + 1024) + operands * 128
    asked = graph + 4096 + nodes * 128 + len(data)
    assert asked > size
    return re.escape("the graph of the model's %d nodes and %d operands would pass the conversion's memory budget "
                     "(%d of %d bytes left, %d asked)" % (nodes, operands, size, size, asked))


def _broadcast_image_result(rng, form):
    """A Conv's result (NHWC data in the file) that an Add, Sub or Mul reads as its first operand
    and broadcasts to another shape: a batch of 2 or 3 (of one image), or a fifth axis in front,
    of a second operand that is an initialiser or a graph input. The arithmetic computes in the
    model's order (its result is not the Conv's shape), the Conv in NHWC between transposes."""
    shape = _shape4(rng)
    widen = str(pick(rng, ["batch", "fifth_axis"]))
    if widen == "batch":
        shape[0] = 1
    x = _data(rng, shape)
    o = int(rng.integers(1, 5))
    w = (rng.standard_normal((o, shape[1], 1, 1)) * 0.5).astype(np.float32)
    c = conv_any(x.astype(np.float64), w.astype(np.float64), np.zeros(o), [0] * 4, [1, 1], [1, 1], 1)
    n = int(rng.integers(2, 4))
    other = [n, o, shape[2], shape[3]] if widen == "batch" else [n, 1, o, shape[2], shape[3]]
    if rng.integers(2):   # (its extents of 1 broadcast too)
        k = int(rng.integers(len(other) - 3, len(other)))
        other[k] = 1
    y = _data(rng, other)
    op = str(pick(rng, ["Add", "Sub", "Mul"]))
    source = str(pick(rng, ["initialiser", "graph_input"]))
    inits, inputs, feeds = {"w": w}, [("x", shape)], {"x": x}
    if source == "initialiser":
        inits["y"] = y
    else:
        inputs.append(("y", other))
        feeds["y"] = y
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node(op, ["c", "y"], ["r"])]
    yd = y.astype(np.float64)
    ref = c + yd if op == "Add" else c - yd if op == "Sub" else c * yd
    form.update(op=op, widen=widen, other=other, source=source)
    return nodes, inputs, ["r"], inits, 13, feeds, [ref], form, None


def layout_forms(rng, turn=None):
    """Forms of the layout and import steps that the families above leave out, in turn over
    LAYOUT_FORMS where a turn is given: an image operator reading a value known at import time
    (_folded_image_input); Pad with its axes input (_pad_axes); Transpose pairs that cancel before
    an output (_cancelled_output_pair); a graph over the memory budget, refused
    (_graph_over_budget); and (a quarter, drawn apart) a Conv's result broadcast to another shape
    by the arithmetic that reads it (_broadcast_image_result)."""
    if apart(rng, 63).integers(4) == 0:
        return _broadcast_image_result(rng, dict(kind="layout_forms", drawn="broadcast_image_result"))
    return _in_turn(rng, turn, "layout_forms", LAYOUT_FORMS, {
        "folded_image_input": _folded_image_input, "pad_axes": _pad_axes,
        "cancelled_output_pair": _cancelled_output_pair, "graph_over_budget": _graph_over_budget})


# ---- the forms of a family of FAMILIES, in turn ----

FOLD_FORMS = ["sliced_operand", "concat_axis_left_out", "empty_operand", "sliced_value"]
EMPTY_READERS = ["Add", "Sub", "Mul", "Div", "Pow", "Expand", "MatMul"]


def _sliced_source(rng, name, value, nodes, inits):
    """`value` held by an initialiser or a Constant node named `name`."""
    if rng.integers(2):
        inits[name] = value
    else:
        nodes.append(helper.make_node("Constant", [], [name], value=numpy_helper.from_array(value)))


def _slice_bounds(rng, n, want, step):
    """A start and an end, as written, that take `want` entries of an extent `n` with a forward
    `step` from a start drawn within reach: the start now and then counted from the end, the end
    one past the last entry taken, up to a step past it, counted from the end, or past the extent
    (a bound the slice holds within it)."""
    start = int(rng.integers(0, n - (want - 1) * step))
    last = start + (want - 1) * step
    ends = list(range(last + 1, min(last + step, n) + 1))
    written = [e - n for e in ends if e < n]
    if last + step >= n:
        written += [n + 5, 2 ** 63 - 1]
    end = int(pick(rng, ends + written))
    return (start - n if rng.integers(3) == 0 else start), end


def _slice_node(rng, data, out, starts, ends, axes, steps, opset, inits):
    """A Slice of `data` by inputs (from operator set 10, steps given or left out where all are 1),
    or by attributes below it; axes left out now and then where they are the leading ones in order
    (an empty name in their place where steps follow)."""
    lead = axes == list(range(len(axes)))
    if opset < 10:
        attrs = dict(starts=starts, ends=ends)
        if not lead or rng.integers(2):
            attrs["axes"] = axes
        return helper.make_node("Slice", [data], [out], **attrs)
    names = [data, out + "_st", out + "_en"]
    inits.update({out + "_st": np.asarray(starts, np.int64), out + "_en": np.asarray(ends, np.int64)})
    given_steps = any(s != 1 for s in steps) or rng.integers(2)
    if not lead or rng.integers(2):
        names.append(out + "_ax")
        inits[out + "_ax"] = np.asarray(axes, np.int64)
    if given_steps:
        if len(names) == 3:
            names.append("")
        names.append(out + "_sp")
        inits[out + "_sp"] = np.asarray(steps, np.int64)
    return helper.make_node("Slice", names, [out])


def _sliced_operand(rng, form):
    """A Slice of a 1-D int64 constant (an initialiser or a Constant) whose result, of 2 to 8
    entries, a Reshape, Expand, Pad or Unsqueeze reads as its shape operand: the importer cuts it
    out at import time. Steps 1 to 3 (where the operator set has them), starts counted from the end,
    ends past the extent."""
    reader = pick(rng, ["Reshape", "Expand", "Pad", "Unsqueeze", "Reshape"])
    # (Unsqueeze takes its axes as an input from operator set 13)
    opset = _opset(rng, {"Expand": 8, "Pad": 11, "Unsqueeze": 13}.get(reader, 7))
    rank = int(rng.integers(2, 5)) if reader != "Unsqueeze" else int(rng.integers(1, 4))
    shape = [int(v) for v in rng.integers(2, 5, rank)]
    x = _data(rng, shape)
    xf = x.astype(np.float64)
    if reader == "Reshape":
        target = pick(rng, [[int(np.prod(shape))], list(reversed(shape)), [shape[0], -1], [0, -1] + [1] * (rank - 2)])
        target = [int(v) for v in target]
        if len(target) == 1:
            target = [-1, 1] if rng.integers(2) else target + [1]
        out = xf.reshape([s if t == 0 else t for s, t in zip(shape + [0] * 4, target)])
    elif reader == "Expand":
        shape[0] = 1
        x, xf = x[:1], xf[:1]
        target = [int(pick(rng, [2, 3]))] + shape[1:]
        out = xf * np.ones(target)
    elif reader == "Pad":
        target = [int(v) for v in rng.integers(0, 3, 2 * rank)]
        out = np.pad(xf, list(zip(target[:rank], target[rank:])))
    else:
        target = sorted(int(v) for v in rng.choice(rank + 2, 2, replace=False))
        out = np.expand_dims(xf, target)
    step = int(pick(rng, [1, 2, 3])) if opset >= 10 else 1
    want = len(target)
    n = (want - 1) * step + 1 + int(rng.integers(0, 4))
    start, end = _slice_bounds(rng, n, want, step)
    source = rng.integers(-9, 9, n).astype(np.int64)
    begin = start + n if start < 0 else start
    source[begin:begin + (want - 1) * step + 1:step] = target
    nodes, inits = [], {}
    _sliced_source(rng, "c", source, nodes, inits)
    nodes.append(_slice_node(rng, "c", "t", [start], [end], [0], [step], opset, inits))
    nodes += [helper.make_node(reader, ["x", "t"], ["r"]), helper.make_node("Relu", ["r"], ["y"])]
    form.update(reader=reader, step=step, rank=rank, entries=want)
    return nodes, [("x", list(x.shape))], ["y"], inits, opset, {"x": x}, [np.maximum(out, 0)], form, None


def _sliced_value(rng, form):
    """A Slice of a float constant of rank 1 to 4 (an initialiser or a Constant) along any of its
    axes, each with a step of 1 to 3 and bounds as written (negative, past the extent), added to or
    multiplying the input: the importer cuts the value out at import time. Now and then the first
    axis is taken whole backward (a step of -1 from -1 to before the first entry)."""
    rank = int(rng.integers(1, 5))
    opset = _opset(rng)
    out_shape = [int(v) for v in rng.integers(1, 4, rank)]
    k = int(rng.integers(1, rank + 1))
    axes = [int(v) for v in rng.permutation(rank)[:k]]
    in_shape, starts, ends, steps, index = list(out_shape), [], [], [], [slice(None)] * rank
    backward = opset >= 10 and rng.integers(6) == 0
    for a in axes:
        step = int(pick(rng, [1, 2, 3])) if opset >= 10 else 1
        want = out_shape[a]
        n = (want - 1) * step + 1 + int(rng.integers(0, 3))
        start, end = _slice_bounds(rng, n, want, step)
        in_shape[a] = n
        begin = start + n if start < 0 else start
        index[a] = slice(begin, begin + (want - 1) * step + 1, step)
        starts.append(start), ends.append(end), steps.append(step)
    if backward:
        steps[0] = -1
        starts[0], ends[0] = -1, -in_shape[axes[0]] - 1
        out_shape[axes[0]] = in_shape[axes[0]]
        index[axes[0]] = slice(None, None, -1)
    written = [a - rank if opset >= 11 and rng.integers(3) == 0 else a for a in axes]
    value = rng.standard_normal(in_shape).astype(np.float32)
    nodes, inits = [], {}
    _sliced_source(rng, "c", value, nodes, inits)
    nodes.append(_slice_node(rng, "c", "s", starts, ends, written, steps, opset, inits))
    op = pick(rng, ["Add", "Mul"])
    nodes.append(helper.make_node(op, ["x", "s"] if rng.integers(2) else ["s", "x"], ["y"]))
    x = _data(rng, out_shape)
    part = value.astype(np.float64)[tuple(index)]
    ref = x + part if op == "Add" else x * part
    form.update(rank=rank, axes=written, steps=steps, op=op)
    return nodes, [("x", out_shape)], ["y"], inits, opset, {"x": x}, [ref], form, None


def _concat_axis_left_out(rng, form):
    """Concat without its axis (required from operator set 4): the importer joins on axis 0. Two
    to four operands of rank 1 to 4 whose extents differ along axis 0 (graph inputs, initialisers
    or Relus of inputs), the joined value then read by a Relu or an output itself."""
    rank = int(rng.integers(1, 5))
    rest = [int(v) for v in rng.integers(2, 5, rank - 1)]
    parts = int(rng.integers(2, 5))
    firsts = [int(v) for v in rng.integers(1, 4, parts)]
    if len(set(firsts)) == 1:
        firsts[0] += 1
    nodes, inits, inputs, feeds, names, values = [], {}, [], {}, [], []
    for k, n in enumerate(firsts):
        v = _data(rng, [n] + rest)
        how = "input" if k == 0 else pick(rng, ["input", "initialiser", "relu"])
        name = "p%d" % k
        if how == "initialiser":
            inits[name] = v
        else:
            inputs.append(("x%d" % k, [n] + rest))
            feeds["x%d" % k] = v
            if how == "relu":
                nodes.append(helper.make_node("Relu", ["x%d" % k], [name]))
                v = np.maximum(v, 0)
            else:
                name = "x%d" % k
        names.append(name)
        values.append(v.astype(np.float64))
    joined = np.concatenate(values, 0)
    read = rng.integers(2)
    nodes.append(helper.make_node("Concat", names, ["j" if read else "y"]))
    if read:
        nodes.append(helper.make_node("Relu", ["j"], ["y"]))
        joined = np.maximum(joined, 0)
    form.update(rank=rank, parts=parts, extents=firsts, left_out=["axis"])
    return nodes, inputs, ["y"], inits, _opset(rng), feeds, [joined], form, None


def _empty_operand(rng, form):
    """An operator that broadcasts (Add, Sub, Mul, Div, Pow, Expand, the batch of MatMul) meeting an
    extent 0: an initialiser of that extent (or one computed from two, or a Slice that takes nothing)
    against the input's 1 there (or a lower rank), or an Expand to a target that holds a 0. The
    result holds no elements, which the file cannot hold: refused, naming the node and its shape."""
    reader = pick(rng, EMPTY_READERS)
    rank = int(rng.integers(3 if reader == "MatMul" else 1, 5))
    shape = [int(v) for v in rng.integers(2, 5, rank)]
    at = int(rng.integers(rank - 2 if reader == "MatMul" else rank))
    empty = list(shape)
    empty[at] = 0
    # the input's rank: the whole, or fewer leading axes (the empty one among them, or not)
    lead = int(rng.integers(0, rank)) if reader not in ("Expand", "MatMul") and rng.integers(2) else 0
    x_shape = list(shape[lead:])
    if at >= lead:
        x_shape[at - lead] = 1
    nodes, inits, named = [], {}, "y"
    if reader == "Expand":
        inits["t"] = np.asarray(empty, np.int64)
        nodes.append(helper.make_node("Expand", ["x", "t"], ["y"]))
        out = empty
    elif reader == "MatMul":
        m, k, n = shape[-2], shape[-1], int(rng.integers(2, 5))
        inits["w"] = np.zeros(empty[:-2] + [k, n], np.float32)
        nodes.append(helper.make_node("MatMul", ["x", "w"], ["y"]))
        out = empty[:-2] + [m, n]
    else:
        # the empty operand an initialiser, computed from two (one of them empty), or a Slice of the
        # input that takes nothing (then itself the first empty result, named so)
        source = pick(rng, ["initialiser", "initialiser", "computed", "sliced"] if lead == 0 else
                      ["initialiser", "computed"])
        data = "x"
        if source == "initialiser":
            inits["c"] = np.zeros(empty, np.float32)
        elif source == "computed":
            other = list(empty)
            other[at] = 1
            inits.update(c0=np.zeros(empty, np.float32), c1=np.ones(other, np.float32))
            nodes.append(helper.make_node(pick(rng, ["Add", "Sub", "Mul"]), ["c0", "c1"] if rng.integers(2)
                                          else ["c1", "c0"], ["c"]))
        else:
            start = int(rng.integers(1, 4))
            inits.update(st=np.asarray([start], np.int64), en=np.asarray([start + 2], np.int64),
                         ax=np.asarray([at], np.int64), c=rng.standard_normal(x_shape).astype(np.float32))
            nodes.append(helper.make_node("Slice", ["x", "st", "en", "ax"], ["e"]))
            data, named = "e", "e"
            form["opset_low"] = 10
        nodes.append(helper.make_node(reader, [data, "c"] if rng.integers(2) else ["c", data], ["y"]))
        form["source"] = source
        out = empty
    x = _data(rng, x_shape)
    # (a 4-D result of NHWC data is named in that order, or held so by a node of its name before the
    # transpose back to the model's)
    shapes = {str(out)} | ({str([out[d] for d in NHWC])} if len(out) == 4 else set())
    form.update(reader=reader, rank=rank, empty_axis=at, input_rank=len(x_shape),
                refusal=empty_refusal(named + "(_lx_held)?", "(%s)" % "|".join(re.escape(v) for v in sorted(shapes))))
    low = form.pop("opset_low", 8 if reader == "Expand" else 7)
    return nodes, [("x", x_shape)], ["y"], inits, _opset(rng, low), {"x": x}, [np.zeros(1)], form, None


def fold_forms(rng, turn=None):
    """Values and shapes the importer computes itself, in turn over FOLD_FORMS where a turn is
    given: a Slice of a constant read as a shape operand (_sliced_operand) or as a value
    (_sliced_value), Concat without its axis (_concat_axis_left_out), an operator that broadcasts
    meeting an extent 0, refused (_empty_operand)."""
    return _in_turn(rng, turn, "fold_forms", FOLD_FORMS, {
        "sliced_operand": _sliced_operand, "sliced_value": _sliced_value,
        "concat_axis_left_out": _concat_axis_left_out, "empty_operand": _empty_operand})


# ---- the forms of a family of FAMILIES, in turn ----

AXIS_FORMS = ["squeeze_axes", "qlinear_concat_axis"]


def _axes_input(rng, axes, nodes, inits, inputs):
    """`axes` as the operator's second input "axes": an initialiser or (drawn) a Constant."""
    value = np.asarray(axes, np.int64)
    if rng.integers(2):
        inits["axes"] = value
    else:
        nodes.append(helper.make_node("Constant", [], ["axes"], value=numpy_helper.from_array(value)))
    inputs.append("axes")


def _squeeze_axes(rng, form):
    """Squeeze of an input of rank 2 to 5 holding extents of 1 (and others; its batch now and then
    2 or 3) at any operator set: axes left out (every extent of 1 goes), given (some or all extents
    of 1, in any order, from operator set 11 negative or not) as the attribute or, from operator set 13, as an input (an
    initialiser or a Constant), an empty axes input (nothing goes), or an axis out of range or of
    an extent other than 1 (refused, naming the node and the shape). The result is the output or
    read by a Relu."""
    rank = int(rng.integers(2, 6))
    shape = [int(pick(rng, [1, 1, 2, 3, 4])) for _ in range(rank)]
    shape[int(rng.integers(rank))] = 1
    if all(e == 1 for e in shape):
        shape[int(rng.integers(rank))] = int(rng.integers(2, 5))
    ones = [k for k, e in enumerate(shape) if e == 1]
    how = pick(rng, ["left_out", "given", "empty", "empty", pick(rng, ["out_of_range", "not_one"])])
    opset = _opset(rng, 13) if how == "empty" else _opset(rng)
    x = _data(rng, shape)
    axes = None
    if how != "left_out":
        picked = [int(a) for a in rng.permutation(ones)[:int(rng.integers(1, len(ones) + 1))]]
        # (negative axes count from the back from operator set 11)
        axes = [a - rank if opset >= 11 and rng.integers(2) else a for a in picked] if how != "empty" else []
    if how == "out_of_range":
        bad = int(pick(rng, [rank, rank + 1] + ([-rank - 1, -rank - 2] if opset >= 11 else [])))
        axes.insert(int(rng.integers(len(axes) + 1)), bad)
    elif how == "not_one":
        bad = int(pick(rng, [k for k, e in enumerate(shape) if e != 1]))
        axes.insert(int(rng.integers(len(axes) + 1)), bad - rank if opset >= 11 and rng.integers(2) else bad)
    read = bool(rng.integers(2))
    nodes, inits = [], {}
    inputs = ["x"]
    if axes is not None and opset >= 13:
        _axes_input(rng, axes, nodes, inits, inputs)
    attrs = {} if axes is None or opset >= 13 else dict(axes=axes)
    nodes.append(helper.make_node("Squeeze", inputs, ["s" if read else "y"], **attrs))
    xf = x.astype(np.float64)
    ref = np.squeeze(xf) if axes is None else xf if not axes else \
        np.squeeze(xf, tuple(axes)) if how in ("given", "left_out") else np.zeros(1)
    if read:
        nodes.append(helper.make_node("Relu", ["s"], ["y"]))
        ref = np.maximum(ref, 0)
    form.update(shape=shape, axes=axes, axes_given=how, read=read)
    if how == "empty":
        form["axes_input"] = "empty"
    elif axes is None:
        form["left_out"] = ["axes"]
    if how in ("out_of_range", "not_one"):
        shapes = "|".join(re.escape(v) for v in sorted({str(shape)} | ({str([shape[d] for d in NHWC])}
                                                                        if rank == 4 else set())))
        form["refusal"] = r"node '%s' \(Squeeze\): axis %s" % ("s" if read else "y", (
            r"%d is out of range for shape (%s)" % (bad, shapes) if how == "out_of_range" else
            r"%d of shape (%s) has extent %d, and only an extent of 1 squeezes" % (bad, shapes, shape[bad])))
    return nodes, [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None


def axis_forms(rng, turn=None):
    """The axes an operator takes left out, given or empty, in turn over AXIS_FORMS where a turn
    is given: Squeeze at each of its operator sets (_squeeze_axes), and QLinearConcat of rank 1 to
    5 along any axis or without its axis (joined on axis 0)."""
    return _in_turn(rng, turn, "axis_forms", AXIS_FORMS, {
        "squeeze_axes": _squeeze_axes,
        "qlinear_concat_axis": lambda r, f: _qlinear_concat(r, f, (1, 2, 3, 4, 5), bool(r.integers(2)))})


# ---- the forms of a family of FAMILIES, in turn ----

BOUND_FORMS = ["axis_beyond", "open_input", "model_fields"]
# The operators that read an axis, each drawn with one just beyond its axes on either side, in turn
BOUND_OPS = ["Squeeze", "Unsqueeze", "Split", "Flatten", "Concat", "Gather", "Softmax", "ReduceMean"]


def _shape_pattern(shape):
    """The shape as an error shows it: as the model declares it, or (rank 4) in NHWC order."""
    texts = {str(list(shape))} | ({str([shape[d] for d in NHWC])} if len(shape) == 4 else set())
    return "(%s)" % "|".join(re.escape(t) for t in sorted(texts))


def _axis_beyond(rng, form, turn, op=None, below=None):
    """An operator of BOUND_OPS (in turn) whose axis lies just beyond the axes of its operand (one
    past the last, or from operator set 11 one before the first counted from the back; Flatten's
    axis may be the rank itself) among axes within them, as an attribute or, where the operator set
    reads it so (Squeeze and Unsqueeze from 13, ReduceMean from 18), as an input (an initialiser or a
    Constant): refused with the converter's error, naming the node and the bounds. `op` and `below`
    (the side) given, that operator on that side."""
    # (Squeeze one past the last axis every other turn, one before the first every fourth; the
    # others drawn)
    if op is None:
        op = BOUND_OPS[0] if turn % 4 != 3 else pick(rng, BOUND_OPS[1:])
        below = turn % 4 == 1 if turn % 4 != 3 else bool(rng.integers(2))
    opset = _opset(rng, 11) if below else _opset(rng)
    if op == "ReduceMean" and opset == 17 and rng.integers(2):
        opset = 18
    rank = int(rng.integers(1, 6))
    shape = [int(pick(rng, [1, 2, 3, 4])) for _ in range(rank)]
    # (Unsqueeze counts its axes among the output's: one, or two with one within them)
    more = int(rng.integers(2)) if op == "Unsqueeze" else 0
    out_rank = rank + (op == "Unsqueeze") + more
    bad = -out_rank - 1 if below else out_rank + (op == "Flatten")
    name = "y0" if op == "Split" else "y"
    nodes, inits, inputs = [], {}, ["x"]
    attrs = {}
    if op in ("Squeeze", "Unsqueeze", "ReduceMean"):
        ok = [k for k in range(out_rank) if op != "Squeeze" or shape[k] == 1]
        count = more if op == "Unsqueeze" else int(rng.integers(0, len(ok) + 1))
        axes = [int(a) - (out_rank if opset >= 11 and rng.integers(2) else 0) for a in rng.permutation(ok)[:count]]
        axes.insert(int(rng.integers(len(axes) + 1)), bad)
        if opset >= (18 if op == "ReduceMean" else 13):
            _axes_input(rng, axes, nodes, inits, inputs)
        else:
            attrs["axes"] = axes
        form["axes"] = axes
    else:
        attrs["axis"] = bad
    outputs = [name]
    if op == "Split":
        outputs = ["y0", "y1"]
    elif op == "Concat":
        inits["other"] = _data(rng, shape)
        inputs.append("other")
    elif op == "Gather":
        # (its data is a constant, the indices too; their values are added to the input)
        inits["data"], inits["indices"] = _data(rng, shape), np.asarray(0, np.int64)
        inputs = ["data", "indices"]
        outputs = ["g"]
        name = "g"
    nodes.append(helper.make_node(op, inputs, outputs, **attrs))
    if op == "Gather":
        nodes.append(helper.make_node("Add", ["x", "g"], ["y"]))
        outputs = ["y"]
    x = _data(rng, shape)
    if op in ("Squeeze", "Unsqueeze"):
        tail = "for shape " + _shape_pattern(shape) if op == "Squeeze" else "for %d dimensions" % out_rank
        refusal = r"node '%s' \(%s\): axis %d is out of range %s" % (name, op, bad, tail)
    else:
        key = "axes" if op == "ReduceMean" else "axis"
        bounds = r"\[-%d, %d\]" % (rank, rank) if op == "Flatten" else \
            "the axes of " + _shape_pattern(shape) if op == "Split" else "the %d axes of its operand" % rank
        refusal = r"attribute '%s' of node '%s' \(%s\) is %d, outside %s" % (key, name, op, bad, bounds)
    form.update(op=op, shape=shape, axis=bad, refusal=refusal)
    return nodes, [("x", shape)], outputs, inits, opset, {"x": x}, [np.zeros(1)] * len(outputs), form, None


def shape_advice(declared, given):
    """The whole shape the converter suggests for an input that declares `declared` (-1: open) when
    default_shape `given` does not fit it: its known extents kept, the batch from `given` (else 1),
    its other open extents in order from the entries of `given` after the batch that its known
    extents do not take (else 224)."""
    rest = [g for g in given[1:] if g >= 1]
    for d in declared[1:]:
        if d >= 0 and d in rest:
            rest.remove(d)
    advice = list(declared)
    for i, d in enumerate(advice):
        if d < 0:
            advice[i] = (given[0] if given and given[0] >= 1 else 1) if i == 0 else rest.pop(0) if rest else 224
    return advice


def _open_input(rng, form, turn):
    """A graph input of rank 0 to 5 whose shape is left out, or of rank 2 to 5 with dimensions
    left open (by a name or unset) at the batch and after it, and default_shape that gives its whole
    shape (converted, by value: a scalar input takes an empty default_shape) or contradicts it
    (fewer or more entries, an extent other than one the input declares): refused, naming
    default_shape and the input as the model declares it, with the shape that fits."""
    # (every other turn shapeless of rank 0; the others drawn)
    how = "shapeless" if turn % 2 == 0 else pick(rng, ["contradicts", "contradicts", "fits", "shapeless"])
    rank = int(rng.integers(2, 6)) if how != "shapeless" else 0 if turn % 2 == 0 else int(rng.integers(6))
    shape = [_batch()] + [int(rng.integers(1, 6)) for _ in range(rank - 1)] if rank else []
    dims = list(shape)
    if how != "shapeless":
        for k in [int(rng.integers(1, rank))] + [k for k in range(rank) if rng.integers(3) == 0]:
            dims[k] = pick(rng, ["n", "d%d" % k, None])
    declared = [d if isinstance(d, int) else -1 for d in dims]
    given = list(shape)
    refusal = None
    if how == "contradicts":
        known = [k for k in range(1, rank) if declared[k] >= 0]
        change = pick(rng, ["fewer", "more"] + (["extent"] if known else []))
        if change == "fewer":
            given = given[:int(rng.integers(rank))]
        elif change == "more":
            given += [int(rng.integers(1, 6)) for _ in range(int(rng.integers(1, 3)))]
        else:
            given[int(pick(rng, known))] += int(rng.integers(1, 3))
        text = "[%s]" % ", ".join(str(d) if isinstance(d, int) else d or "?" for d in dims)
        where = "the model's input 'x' %s" % text
        if len(given) != rank:
            told = "has %d entries, but %s has %d dimensions" % (len(given), where, rank)
        else:
            k = next(k for k in range(1, rank) if declared[k] >= 0 and given[k] != declared[k])
            told = "does not fit %s: its entry %d is %d where the input has %d" % (where, k, given[k], declared[k])
        refusal = re.escape("default_shape %s %s; give the input's whole shape in the order the model declares it, "
                            "such as default_shape=%s" % (given, told, shape_advice(declared, given))) + "(\n|$)"
        form.update(change=change)
    x = _data(rng, shape)
    nodes = [helper.make_node(pick(rng, ["Relu", "Tanh", "Sigmoid"]), ["x"], ["y"])]
    ref = {"Relu": np.maximum(x, 0), "Tanh": np.tanh(x.astype(np.float64)),
           "Sigmoid": 1 / (1 + np.exp(-x.astype(np.float64)))}[nodes[0].op_type]

    def declare(data):
        model = onnx.load_from_string(data)
        t = model.graph.input[0].type.tensor_type
        if how == "shapeless":
            t.ClearField("shape")
        else:
            for d, v in zip(t.shape.dim, dims):
                if not isinstance(v, int):
                    d.Clear()
                    if v:
                        d.dim_param = v
        return model.SerializeToString()
    form.update(how=how, declared=[d if isinstance(d, int) else d or "?" for d in dims] if how != "shapeless" else None,
                default_shape=given, refusal=refusal, edit=declare, options=dict(default_shape=given))
    return nodes, [("x", shape)], ["y"], {}, _opset(rng), {"x": x}, [ref], form, None


# A model's text fields (written before its graph)
MODEL_TEXTS = ["producer_name", "producer_version", "domain", "doc_string"]


def _model_fields(rng, form, turn):
    """A model whose own text fields (producer, domain, doc string, metadata) hold text, now and
    then text whose bytes read as fields of a graph (an output naming the tensor the model computes
    first, a node, a name): the model's graph is its graph field alone, so the file has the model's
    outputs and computes them (by value)."""
    x = _data(rng, [_batch(), int(rng.integers(1, 6))])
    nodes = [helper.make_node("Relu", ["x"], ["s"]), helper.make_node("Tanh", ["s"], ["y"])]
    ref = np.tanh(np.maximum(x, 0).astype(np.float64))
    looks = [_field(12, _field(1, b"s")), _field(1, _field(1, b"x") + _field(2, b"z") + _field(4, b"Relu")),
             _field(2, b"graph"), b"converted for the engine"]
    # (each field left out or holding a text drawn; the doc string an output every other turn)
    texts = {f: pick(rng, looks) for f in MODEL_TEXTS if rng.integers(3)}
    texts["doc_string"] = looks[0] if turn is not None and turn % 2 == 0 else pick(rng, looks)
    note = pick(rng, looks) if rng.integers(2) else None

    def fields(data):
        model = onnx.load_from_string(data)
        for f, text in texts.items():
            setattr(model, f, text.decode())
        if note is not None:
            helper.set_model_props(model, {"note": note.decode()})
        return model.SerializeToString()
    form.update(texts={f: t.decode() for f, t in texts.items()}, edit=fields)
    return nodes, [("x", list(x.shape))], ["y"], {}, _opset(rng), {"x": x}, [ref], form, None


def bound_forms(rng, turn=None):
    """Bounds of what a model may hold, in turn over BOUND_FORMS where a turn is given: an axis just
    beyond its operand's axes (_axis_beyond), a graph input with its dimensions open and
    default_shape (_open_input), a model's text fields that read as a graph's (_model_fields)."""
    k = None if turn is None else turn // len(BOUND_FORMS)
    return _in_turn(rng, turn, "bound_forms", BOUND_FORMS, {
        "axis_beyond": lambda r, f: _axis_beyond(r, f, int(r.integers(4)) if k is None else k),
        "open_input": lambda r, f: _open_input(r, f, int(r.integers(4)) if k is None else k),
        "model_fields": lambda r, f: _model_fields(r, f, k)})


# ---- the forms of boundary_forms (a family of FAMILIES), in turn ----

# Where a Pad of per-axis codes pads along their axis: not at all (other axes only), at its head,
# its tail, both ends, or cropping only (negative amounts); the two that keep the axis twice.
PAD_ALONG = ["none", "head", "crop", "tail", "none", "both", "crop"]
PADDED_CODE_READERS = ["codes", "dequantised", "other", "codes"]


def _codes_padded(rng, form, turn):
    """Codes quantised per axis (rank 3 to 5, any axis) padded by a Pad of operator set 13 or 18
    (its axes input given now and then), in turn over where it pads along their axis (PAD_ALONG)
    and how they are read (PADDED_CODE_READERS): as codes (an output: refused where the pad adds entries
    along their axis, which hold no known scale), dequantised per axis with the scales they were
    made with (any for the entries the pad adds), or with other ones (refused: computed codes read
    per axis with other scales, naming the reader). Constant mode, its value a code or left out;
    edge and reflect are refused."""
    along = PAD_ALONG[turn % len(PAD_ALONG)]
    read = PADDED_CODE_READERS[turn // len(PAD_ALONG) % len(PADDED_CODE_READERS)]
    dtype = pick(rng, [np.int8, np.uint8])
    info = np.iinfo(dtype)
    rank = int(pick(rng, [3, 4, 4, 5]))
    shape = [int(rng.integers(2, 5)) for _ in range(rank)]
    axis = int(rng.integers(-rank, rank))
    a = axis % rank
    x = _data(rng, shape, 2.0)
    moved = np.moveaxis(x, a, 0).reshape(shape[a], -1)
    sz = [_qparams(float(v.min()), float(v.max()), dtype, rng) for v in moved]
    s, z = np.asarray([p for p, _ in sz], np.float32), np.asarray([p for _, p in sz]).astype(dtype)
    codes = quantize_ref(x.astype(np.float64), s, z, axis=a, dtype=dtype)
    head, tail = [0] * rank, [0] * rank
    for k in range(rank):
        if k != a and rng.integers(2):
            head[k], tail[k] = int(rng.integers(-1, 3)), int(rng.integers(-1, 3))
            if shape[k] + min(head[k], 0) + min(tail[k], 0) < 1:
                tail[k] = 0   # (every extent kept)
    h, t = {"none": (0, 0), "head": (int(rng.integers(1, 3)), int(rng.integers(-1, 1))),
            "tail": (int(rng.integers(-1, 1)), int(rng.integers(1, 3))),
            "both": (int(rng.integers(1, 3)), int(rng.integers(1, 3))),
            "crop": pick(rng, [(-1, 0), (0, -1)] + [(-1, -1)] * (shape[a] > 2))}[along]
    head[a], tail[a] = h, t
    if along == "none" and not any(head + tail):
        head[(a + 1) % rank] = 1   # (a pad of nothing at all is no pad)
    mode = pick(rng, ["constant"] * 6 + ["edge", "reflect"])
    value = None if rng.integers(3) == 0 else int(rng.integers(info.min, info.max + 1))
    opset = int(pick(rng, [13, 13, 18]))
    c = _Chain(rng, dtype)
    q, p = c.name("q"), c.name("p")
    pads = head + tail
    ins = [q, None, "" if value is None else c.param("v", np.asarray(value).astype(dtype)[()])]
    if opset == 18 and rng.integers(2):
        # the axes input: the padded axes (and the quantised one), negative ones too, in any order
        named = [k for k in rng.permutation(rank) if head[k] or tail[k] or k == a]
        pads = [head[k] for k in named] + [tail[k] for k in named]
        ins.append(c.param("ax", np.asarray([k - rank if rng.integers(2) else k for k in named], np.int64)))
    ins[1] = c.param("pads", np.asarray(pads, np.int64))
    while ins[-1] == "":
        ins.pop()
    attrs = {} if mode == "constant" and rng.integers(2) else {"mode": mode}
    c.nodes += [helper.make_node("QuantizeLinear", ["x", c.param("s", s), c.param("z", z)], [q], axis=axis),
                helper.make_node("Pad", ins, [p], **attrs)]
    crop = tuple(slice(max(-hk, 0), n - max(-tk, 0)) for hk, tk, n in zip(head, tail, shape))
    padded = np.pad(codes[crop], [(max(hk, 0), max(tk, 0)) for hk, tk in zip(head, tail)],
                    constant_values=0 if value is None else value)
    form.update(dtype=np.dtype(dtype).name, shape=shape, axis=axis, along=along, read=read, mode=mode,
                pads=head + tail, value=value, opset_pad=opset)
    refusal = None
    n_out = padded.shape[a]
    # the entry of the codes' axis each entry of the result holds (-1: one the pad adds)
    source = [j - h if 0 <= j - h < shape[a] else -1 for j in range(n_out)]
    kept = [k for k in source if k >= 0]
    adds = -1 in source
    # The pad holds the quantisation of what it reads unless it adds entries along their axis to
    # more than one (one entry holds for all); else its reader's declared one goes back through it.
    carried = len(kept) == 1 or not adds
    form.update(adds=adds, one_entry=len(kept) == 1)
    if read == "codes":
        c.nodes.append(helper.make_node("Identity", [p], ["y"]))
        ref, compare = padded, [("codes", 0)]
        if not carried:
            refusal = re.escape("node '%s' (Pad) moves codes quantised with scale %s and zero point %s along axis %d "
                                "of %s to %s, where no one axis holds their entries" % (
                                    p, _numbers(s[kept]), _numbers(z[kept]), a,
                                    [n - max(-hk, 0) - max(-tk, 0) for hk, tk, n in zip(head, tail, shape)],
                                    list(padded.shape)))
    else:
        ds = np.asarray([s[k] if k >= 0 else rng.uniform(0.01, 0.05) for k in source], np.float32)
        dz = np.asarray([z[k] if k >= 0 else rng.integers(info.min, info.max + 1) for k in source]).astype(dtype)
        if read == "other":
            ds = (ds * rng.uniform(0.5, 2.0, n_out)).astype(np.float32)
            if n_out > 1 and not (adds and len(kept) == 1):
                # computed codes re-read per axis: by the dequantisation, of the pad's codes, or (where
                # the pad adds entries along their axis, which it leaves to its reader) by the pad, of
                # its operand's (one entry re-read with another is converted)
                refusal = (r"^ValueError: node 'y' \(DequantizeLinear\) reads '%s'" % p if carried else
                           r"^ValueError: node '%s' \(Pad\) reads '[^']*'" % p) + \
                    r" as codes of scale .* holds codes of scale .*: reading computed codes with other scales per " \
                    r"channel is not converted"
        c.nodes.append(helper.make_node("DequantizeLinear", [p, c.param("s", ds), c.param("z", dz)], ["y"],
                                        axis=axis))
        ref, compare = dequantize_ref(padded, ds, dz, a), [("step", float(ds.max()))]
    if mode != "constant":
        refusal = r"Unable to support pad type %s\.\nwhile importing node '%s' \(Pad\)" % (mode, p)
    if refusal:
        form["refusal"] = refusal
    return c.nodes, [("x", shape)], ["y"], c.inits, opset, {"x": x}, [ref], form, compare, {}


def _numbers(values):
    """A list of numbers as the converter's messages write them (C++ stream defaults: %g)."""
    return "[%s]" % ", ".join("%g" % float(v) for v in values)


# Nearest Resize: the exact scales drawn (a float holds each), under and over 1.
NEAREST_SCALES = [0.5, 0.625, 0.75, 0.875, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0]
NEAREST_ROUNDINGS = ["ceil", "ceil", "ceil", "floor", "round_prefer_floor", "round_prefer_ceil"]
RESIZE_AXES = [[2, 3], [3, 2], [-2, -1], [2], [3], [-1], [0, 1, 2, 3]]


def _nearest_pairs(n_in, n_out, scale, transform, rounding, inexact, fractional):
    """Per output index, the input indices a converter may take the operator to read: the one it
    reads, or (a scale given as a float) those within the float slack (|c| + 1) / 2^20 of its
    source coordinate c, unless c lies on a boundary of the rounding."""
    pairs = []
    for i in range(n_out):
        c = onnx_coord(i, n_in, n_out, scale, transform, fractional)

        def index(v):
            return min(max(onnx_round(v, rounding), 0), n_in - 1)
        boundary = (c + HALF if rounding.startswith("round") else c).denominator == 1
        eps = (abs(c) + 1) / Fraction(2 ** 20)
        pairs.append((index(c), index(c)) if not inexact or boundary else (index(c - eps), index(c + eps)))
    return pairs


def _nearest_difference(n_in, n_out, scale, transform, rounding, inexact, flags):
    """The first output index the layer (flags align, half) reads other than the operator:
    (index, the operator's input index, the layer's), or None (align_corners by a float scale: the
    resized length taken as n_out and as n_in x scale)."""
    layer = layer_sources(n_in, n_out, "nearest", *flags)
    for fractional in (False, True) if transform == "align_corners" and inexact else (False,):
        for i, ((lo, hi), l) in enumerate(zip(_nearest_pairs(n_in, n_out, scale, transform, rounding, inexact,
                                                             fractional), layer)):
            if l not in (lo, hi):
                return i, lo, l
    return None


def _resize_nearest(rng, form):
    """A nearest Resize (operator sets 11, 13, 18) under every coordinate transform and rounding
    (ceil most), by exact scales or by sizes (at 18 over a subset of the axes, or under an aspect
    ratio policy), up and down by fractions: converted where one setting of the layer reads on both
    axes the input positions the operator reads and the operator reads the batch and channels (of
    scale 1, which the layer keeps) in place, checked by value; else refused, the reason naming the
    attribute at fault and the first output row or column (or batch index or channel, where the
    height and width fit) read otherwise."""
    opset = int(pick(rng, [11, 13, 18, 18]))
    rounding = pick(rng, NEAREST_ROUNDINGS)
    # converted forms (two in three) and refused ones: the transform, extents and scales are drawn
    # again (up to 50 times) until one setting of the layer reads what the operator reads on the
    # height and width, or none does (of the first, those that read the batch or channels one on are
    # refused: tf_half_pixel_for_nn rounding halves up)
    want_fit = bool(rng.integers(3))

    def differences(r, flags):
        return [_nearest_difference(n, o, sc, transform, r, ie, flags)
                for n, o, sc, ie in zip(hw, out_hw, scales, inexact)]

    def fits_hw(r):
        return any(differences(r, f) == [None, None] for f in [natural] + [(a, h) for a in (False, True)
                                                                          for h in (False, True)])

    def moved(r):
        """The first batch or channel position (scale 1, kept in place by the layer) that the
        operator's transform and rounding read elsewhere: (axis named, index, source), or None."""
        for what, n in (("batch index", shape[0]), ("channel", shape[1])):
            for i, s in enumerate(onnx_sources(n, n, Fraction(1), "nearest", transform, r)):
                if s != i:
                    return what, i, s
        return None

    def fits(r):
        return fits_hw(r) and moved(r) is None

    for _ in range(50):
        transform = pick(rng, TRANSFORMS)
        shape = _shape4(rng)
        hw = shape[2:]
        axes = [int(v) for v in pick(rng, RESIZE_AXES)] if opset == 18 and rng.integers(2) else None
        listed = [2, 3] if axes is None or len(axes) == 4 else [a % 4 for a in axes]
        by_sizes = bool(rng.integers(3))   # (sizes give exact ratios: positions on every fraction)
        # (a policy over the height and width alone: over the batch and channels it resizes them too)
        policy = pick(rng, ["stretch", "not_larger", "not_smaller"]) \
            if by_sizes and axes is not None and len(axes) < 4 and rng.integers(2) else None
        for _ in range(50):
            scales, out_hw = [Fraction(1)] * 2, list(hw)
            if by_sizes:
                wanted = {k: int(rng.integers(1, 2 * shape[k] + 3)) for k in listed}
                # (the sizes the model gives)
                given = [wanted[k] if k in wanted else shape[k] for k in range(4)]
                ratio = {k: Fraction(wanted[k], shape[k]) for k in listed}
                if policy in ("not_larger", "not_smaller"):
                    pick_k = listed[0]
                    for k in listed[1:]:
                        if (ratio[k] < ratio[pick_k]) == (policy == "not_larger"):
                            pick_k = k
                    ratio = {k: ratio[pick_k] for k in listed}
                    wanted = {k: int(round(float(ratio[pick_k]) * shape[k])) for k in listed}
                for k in listed:
                    scales[k - 2], out_hw[k - 2] = ratio[k], wanted[k]
            else:
                given = [1.0] * 4
                for k in listed:
                    given[k] = float(pick(rng, NEAREST_SCALES))
                    scales[k - 2], out_hw[k - 2] = Fraction(given[k]), int(math.floor(shape[k] * given[k]))
            if min(out_hw) >= 1:
                break
        inexact = [not by_sizes and k + 2 in listed for k in range(2)]
        natural = {"align_corners": (True, False), "asymmetric": (False, False)}.get(transform, (False, True))
        if fits_hw(rounding) == want_fit:
            break
    attrs = {"mode": "nearest", "coordinate_transformation_mode": transform, "nearest_mode": rounding}
    attrs = _lean(rng, attrs, {"mode": "nearest", "coordinate_transformation_mode": "half_pixel",
                               "nearest_mode": "round_prefer_floor"}, form)
    if axes is not None:
        attrs["axes"] = axes
    if policy is not None:
        attrs["keep_aspect_ratio_policy"] = policy
    inits = {"roi": np.zeros(0, np.float32)}
    order = [a % 4 for a in axes] if axes is not None else list(range(4))
    if by_sizes:
        inits.update(sc=np.zeros(0, np.float32), sizes=np.asarray([given[k] for k in order], np.int64))
        node = helper.make_node("Resize", ["x", "roi", "sc", "sizes"], ["y"], **attrs)
    else:
        inits["sc"] = np.asarray([given[k] for k in order], np.float32)
        node = helper.make_node("Resize", ["x", "roi", "sc"], ["y"], **attrs)
    x = _data(rng, shape)
    form.update(coord=transform, nearest_mode=rounding, sizes=by_sizes, axes=axes, policy=policy, shape=shape,
                out=out_hw, scales=[str(s) for s in scales])
    if fits(rounding):
        ref = x.astype(np.float64)
        for axis, n, o, sc in zip((2, 3), hw, out_hw, scales):
            ref = take(ref, axis, onnx_sources(n, o, sc, "nearest", transform, rounding), "nearest")
        return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None
    if fits_hw(rounding):
        # (the height and width fit: the batch or channels are read one position on, which a
        # rounding down would read in place)
        what, i, lo = moved(rounding)
        l = i
        attribute = "nearest_mode" if moved("floor") is None or moved("round_prefer_floor") is None \
            else "coordinate_transformation_mode"
    else:
        attribute = "nearest_mode" if fits_hw("floor") or fits_hw("round_prefer_ceil") \
            else "coordinate_transformation_mode"
        d = differences(rounding, natural)
        what = "row" if d[0] is not None else "column"
        i, lo, l = d[0] if d[0] is not None else d[1]
    reason = ("through its %s, it reads other input positions than the resize layer can (mode 'nearest', "
              "coordinate_transformation_mode '%s', nearest_mode '%s'): output %s %d reads input %s %d, the layer "
              "would read %d" % (attribute, transform, rounding, what, i, what, lo, l))
    form["refusal"] = re.escape("Resize (node 'y': %s)" % reason)
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [np.zeros(1)], form, None


def _conv_same_operand(rng, form):
    """A Conv that reads one value as both its data and its filter (an initialiser, or the
    DequantizeLinear of int8 codes per tensor or per output channel), [a, a, h, w] so that it fits,
    pads drawn; now and then the same value is the filter of a second Conv of a graph input, in one
    group or two: the filter's axes are laid out for the second without moving them under the
    first's data."""
    a, h, w = int(rng.integers(1, 4)), int(rng.integers(1, 4)), int(rng.integers(1, 4))
    source = pick(rng, ["initialiser", "initialiser", "dequantised", "dequantised_per_channel"])
    pads = [int(v) for v in rng.integers(0, 2, size=4)] if rng.integers(2) else [0, 0, 0, 0]
    nodes, inits = [], {}
    if source == "initialiser":
        real = rng.standard_normal((a, a, h, w)).astype(np.float32)
        inits["xw"] = real
    else:
        codes = rng.integers(-100, 101, size=(a, a, h, w)).astype(np.int8)
        per_channel = source == "dequantised_per_channel"
        s = rng.uniform(0.005, 0.02, a).astype(np.float32) if per_channel else np.float32(rng.uniform(0.005, 0.02))
        z = np.zeros(a if per_channel else (), np.int8)
        inits.update(c=codes, s=s, z=z)
        nodes.append(helper.make_node("DequantizeLinear", ["c", "s", "z"], ["xw"],
                                      **({"axis": 0} if per_channel else {})))
        real = dequantize_ref(codes, s, z, 0 if per_channel else None).astype(np.float32)
    attrs = {"pads": pads} if any(pads) or rng.integers(2) else {}
    nodes.append(helper.make_node("Conv", ["xw", "xw"], ["y"], **attrs))
    outputs, refs, inputs, feeds = ["y"], [conv_any(real.astype(np.float64), real.astype(np.float64), None, pads,
                                                     [1, 1], [1, 1], 1)], [], {}
    second = bool(rng.integers(2))
    group = int(rng.integers(1, 3)) if second else 1
    if second:
        shape = [1, a * group, h + int(rng.integers(0, 3)), w + int(rng.integers(0, 3))]
        x = _data(rng, shape)
        # (a grouped second convolution needs its output channels a multiple of its groups)
        if a % group:
            group = 1
            shape[1] = a
            x = _data(rng, shape)
        nodes.append(helper.make_node("Conv", ["x", "xw"], ["y2"], group=group))
        inputs, feeds = [("x", shape)], {"x": x}
        outputs.append("y2")
        refs.append(conv_any(x.astype(np.float64), real.astype(np.float64), None, [0] * 4, [1, 1], [1, 1], group))
    form.update(source=source, extent=[a, a, h, w], pads=pads, second=second, group=group)
    return nodes, inputs, outputs, inits, 13, feeds, refs, form, None


BOUNDARY_FORMS = ["codes_padded", "resize_nearest", "codes_padded", "resize_nearest", "conv_same_operand",
                  "codes_padded", "resize_nearest"]


def boundary_forms(rng, turn=None):
    """Forms at the edge of a rule of the converter, in turn over BOUNDARY_FORMS where a turn is
    given (each form's own turns in order): Pad of codes quantised per axis (_codes_padded), nearest
    Resize under every rounding (_resize_nearest), and a Conv reading one value as its data and its
    filter (_conv_same_operand)."""
    if turn is None:
        turn = int(rng.integers(1000))
    what = BOUNDARY_FORMS[turn % len(BOUNDARY_FORMS)]
    own = turn // len(BOUNDARY_FORMS) * BOUNDARY_FORMS.count(what) + \
        BOUNDARY_FORMS[:turn % len(BOUNDARY_FORMS)].count(what)
    form = dict(kind="boundary_forms", drawn=what)
    if what == "codes_padded":
        return _codes_padded(rng, form, own)
    if what == "conv_same_operand":
        return _conv_same_operand(rng, form)
    return _resize_nearest(rng, form)


# ---- the forms of a family of FAMILIES, in turn ----

MEET_FORMS = ["codes_joined", "matmul_ranks"]
JOIN_SOURCES = ["input", "constant", "quantize", "quantize", "quantize_tensor"]


def _codes_joined(rng, form):
    """Codes joined by a Concat (operator set 13) and read by a DequantizeLinear per axis: two or
    three operands of rank 1 to 5, each a graph input of codes, constant codes or a QuantizeLinear's
    (per axis, or one scale for its entries), joined along the axis of the reader's scales (each
    operand then holds the scales at its offset along it; a constant of extent 0 there holds none)
    or along another (each holds them all); the axes written negative now and then. A
    QuantizeLinear's codes hold the scales the reader declares for them, or (one model in five)
    others per axis: computed codes re-read per axis, refused naming the node that reads them (the
    reader where the join holds its operands' scales, else the join)."""
    dtype = pick(rng, [np.int8, np.uint8])
    info = np.iinfo(dtype)
    rank = int(pick(rng, [1, 2, 3, 4, 4, 5]))
    axis = int(rng.integers(rank))
    along = rank == 1 or rng.integers(4) > 0
    qa = axis if along else int(pick(rng, [k for k in range(rank) if k != axis]))
    count = int(pick(rng, [2, 2, 3]))
    shape = [int(rng.integers(1, 4)) for _ in range(rank)]
    extents = [int(rng.integers(1, 5)) for _ in range(count)]
    sources = [pick(rng, JOIN_SOURCES) if along else pick(rng, ["input", "constant", "quantize"]) for _ in extents]
    if rng.integers(3) == 0:
        # (an operand of extent 0 along the join: constant codes, the one form that holds none)
        k = int(rng.integers(count))
        extents[k], sources[k] = 0, "constant"
    computed = [s.startswith("quantize") for s in sources]
    if all(computed) and along:
        # (operands that all hold a scale for all of their entries are joined by the reader's scales
        # only where one holds several along the join)
        k = int(rng.integers(count))
        sources[k], extents[k] = "quantize", max(extents[k], 2)
    offsets = np.cumsum([0] + extents)
    out_shape = list(shape)
    out_shape[axis] = int(offsets[-1])
    n = out_shape[qa]
    ds = rng.uniform(0.01, 0.1, n).astype(np.float32)
    dz = rng.integers(info.min + 20, info.max - 19, n).astype(dtype)
    for k, s in enumerate(sources):
        if s == "quantize_tensor":
            ds[offsets[k]:offsets[k + 1]], dz[offsets[k]:offsets[k + 1]] = ds[offsets[k]], dz[offsets[k]]
    # one computed operand holding other scales per axis than the reader declares for it
    several = [k for k, s in enumerate(sources) if s == "quantize" and (extents[k] if along else n) > 1]
    other = int(pick(rng, several)) if several and rng.integers(5) == 0 else None
    c = _Chain(rng, dtype)
    inputs, feeds, names, parts, made = [], {}, [], [], {}
    for k, (s, e) in enumerate(zip(sources, extents)):
        part = list(shape)
        part[axis] = e
        lo, hi = (offsets[k], offsets[k + 1]) if along else (0, n)
        if s == "input":
            codes = rng.integers(info.min, info.max + 1, size=part).astype(dtype)
            name = "a%d" % k
            inputs.append((name, part, dtype))
            feeds[name] = codes
        elif s == "constant":
            codes = rng.integers(info.min, info.max + 1, size=part).astype(dtype)
            name = c.param("k", codes)
        else:
            x = _data(rng, part, 2.0)
            xn = "x%d" % k
            inputs.append((xn, part))
            feeds[xn] = x
            ss, zz = ds[lo:hi], dz[lo:hi]
            if k == other:
                ss = (ss * rng.uniform(0.5, 2.0, hi - lo)).astype(np.float32)
            if s == "quantize_tensor":
                ss, zz, attrs = ss[0], zz[0], {}
            else:
                attrs = {"axis": qa - rank if rng.integers(2) else qa}
            codes = quantize_ref(x.astype(np.float64), ss, zz, axis=None if s == "quantize_tensor" else qa,
                                 dtype=dtype)
            name = c.name("q")
            c.nodes.append(helper.make_node("QuantizeLinear", [xn, c.param("s", ss), c.param("z", zz)], [name],
                                            **attrs))
            made[name] = (ss, zz, lo, hi)
        names.append(name)
        parts.append(codes)
    joined = np.concatenate(parts, axis)
    c.nodes.append(helper.make_node("Concat", names, ["c"], axis=axis - rank if rng.integers(2) else axis))
    attrs = _lean(rng, {"axis": qa - rank if rng.integers(3) == 0 else qa}, {"axis": 1}, form)
    c.nodes.append(helper.make_node("DequantizeLinear", ["c", c.param("s", ds), c.param("z", dz)], ["y"], **attrs))
    ref = dequantize_ref(joined, ds, dz, qa)
    form.update(dtype=np.dtype(dtype).name, rank=rank, axis=axis, quant_axis=qa, sources=sources, extents=extents,
                shape=shape, other=other)
    if other is not None:
        q = names[other]
        ss, zz, lo, hi = made[q]
        if all(computed):
            # the join holds its operands' scales, joined along its axis or the first's
            held = [made[p] for p in names]
            hs = np.concatenate([np.broadcast_to(h[0], [h[3] - h[2]]) for h in held]) if along else held[0][0]
            hz = np.concatenate([np.broadcast_to(h[1], [h[3] - h[2]]) for h in held]) if along else held[0][1]
            if along or other == 0 and len(names) == 1:
                reader, read, want, has = "y' \\(DequantizeLinear\\)", "c", (ds, dz), (hs, hz)
            elif other == 0:
                # (the join holds the first's scales, which the others, the reader's, do not)
                q = names[1]
                reader, read, want, has = "c' \\(Concat\\)", q, (hs, hz), made[q][:2]
            else:
                reader, read, want, has = "c' \\(Concat\\)", q, (hs, hz), (ss, zz)
        else:
            reader, read, want, has = "c' \\(Concat\\)", q, (ds[lo:hi], dz[lo:hi]), (ss, zz)
        form["refusal"] = r"^ValueError: node '%s reads '%s' as codes of scale %s and zero point %s, but '%s' " \
                          r"holds codes of scale %s and zero point %s: reading computed codes with other scales " \
                          r"per channel is not converted" % (
                              reader, read, re.escape(_numbers(want[0])), re.escape(_numbers(want[1])), read,
                              re.escape(_numbers(has[0])), re.escape(_numbers(has[1])))
    compare = [("step", float(ds.max()))] if any(computed) else [("float",)]
    return c.nodes, inputs, ["y"], c.inits, 13, feeds, [ref], form, compare, {}


MATMUL_OPS = ["MatMul", "MatMul", "MatMul", "Gemm", "QLinearMatMul"]


def _matmul_ranks(rng, form):
    """MatMul of operands of every rank pair from 1 to 5 (a vector on either side gains an axis the
    result drops; batch axes broadcast, their extents 1 on either side), B an initialiser or a
    graph input, at operator sets 7 to 17; Gemm of matrices (from operator set 11, without C),
    each transposed or not (one in four of
    an operand of another rank: refused, naming both shapes); half with inner extents that
    differ, refused naming the node and both shapes (QLinearMatMul, which shares MatMul's rule, is
    drawn for that refusal alone)."""
    op = pick(rng, MATMUL_OPS)
    differ = bool(rng.integers(2) == 0) or op == "QLinearMatMul"
    m, k, n = (int(v) for v in rng.integers(1, 5, 3))
    kb = int(pick(rng, [e for e in range(1, 6) if e != k])) if differ else k
    attrs, refusal = {}, None
    if op == "Gemm":
        ta, tb = int(rng.integers(2)), int(rng.integers(2))
        a_shape, b_shape = [k, m] if ta else [m, k], [n, kb] if tb else [kb, n]
        attrs = _lean(rng, {"transA": ta, "transB": tb}, {"transA": 0, "transB": 0}, form)
        if rng.integers(4) == 0:
            # (an operand of another rank)
            lifted = pick(rng, ["a", "b"])
            extra = int(pick(rng, [-1, 1, 2]))
            grow = lambda s: s[1:] if extra < 0 else [1] * extra + s
            a_shape, b_shape = (grow(a_shape), b_shape) if lifted == "a" else (a_shape, grow(b_shape))
            refusal = r"^ValueError: node 'y' \(Gemm\) multiplies %s by %s; both must be matrices" % (
                re.escape(str(a_shape)), re.escape(str(b_shape)))
        elif differ:
            refusal = r"^ValueError: node 'y' \(Gemm\): inner extents of %s and %s differ" % (
                re.escape(str(a_shape)), re.escape(str(b_shape)))
        form.update(transposed=[ta, tb])
    else:
        ra, rb = int(rng.integers(1, 6)), int(rng.integers(1, 6))
        batch = [int(v) for v in rng.integers(2, 4, max(ra, rb, 2) - 2)]

        def batch_of(r):
            own = batch[len(batch) - (r - 2):] if r > 2 else []
            return [1 if rng.integers(3) == 0 else e for e in own]
        a_shape = batch_of(ra) + [m, k] if ra > 1 else [k]
        b_shape = batch_of(rb) + [kb, n] if rb > 1 else [kb]
        if differ:
            # (the vector operands as the rule reads them: [1, k] and [k, 1]; a 4-D operand named in
            # NHWC order too)
            def shapes(s, vector):
                held = {str(vector)} if len(s) == 1 else \
                    {str(s)} | ({str([s[d] for d in NHWC])} if len(s) == 4 else set())
                return "(%s)" % "|".join(re.escape(v) for v in sorted(held))
            refusal = r"^ValueError: node 'y' \(%s\): inner extents of %s and %s differ" % (
                op, shapes(a_shape, [1] + a_shape), shapes(b_shape, b_shape + [1]))
    a = _data(rng, a_shape)
    b = _data(rng, b_shape)
    b_given = bool(rng.integers(2)) and op != "QLinearMatMul"
    inputs, feeds, inits = [("a", a_shape)], {"a": a}, {}
    if op == "QLinearMatMul":
        inputs, feeds = [("a", a_shape, np.uint8)], {"a": rng.integers(0, 256, size=a_shape).astype(np.uint8)}
        inits = {"sa": np.float32(0.02), "za": np.uint8(128), "b": rng.integers(-100, 101, b_shape).astype(np.int8),
                 "sb": np.float32(0.01), "zb": np.int8(0), "sy": np.float32(0.05), "zy": np.uint8(128)}
        node = helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])
        opset = 13
    else:
        if b_given:
            inputs.append(("b", b_shape))
            feeds["b"] = b
        else:
            inits["b"] = b
        node = helper.make_node(op, ["a", "b"], ["y"], **attrs)
        opset = _opset(rng, 11 if op == "Gemm" else 7)   # (Gemm's C is optional from 11)
    ref = np.zeros(1, np.uint8 if op == "QLinearMatMul" else np.float64)
    if refusal is None:
        af, bf = a.astype(np.float64), b.astype(np.float64)
        ref = np.matmul(af.T if attrs.get("transA") else af, bf.T if attrs.get("transB") else bf)
    else:
        form["refusal"] = refusal
    form.update(op=op, a_shape=a_shape, b_shape=b_shape, b_given=b_given, differ=differ)
    compare = [("codes", 1)] if op == "QLinearMatMul" else None
    return [node], inputs, ["y"], inits, opset, feeds, [ref], form, compare


def meet_forms(rng, turn=None):
    """Extents that meet, in turn over MEET_FORMS where a turn is given: codes joined along the
    axis of their scales or another (_codes_joined), and MatMul of every rank pair, its inner
    extents alike or not (_matmul_ranks)."""
    return _in_turn(rng, turn, "meet_forms", MEET_FORMS, {
        "codes_joined": _codes_joined, "matmul_ranks": _matmul_ranks})


# ---- the forms of a family of FAMILIES, in turn ----

MISFIT_FORMS = ["pad_misfit", "conv_misfit", "qlinear_matmul_misfit", "split_misfit", "pool_misfit", "resize_misfit"]
PAD_MISFITS = ["amounts_for_axes", "axis_outside", "amounts_for_rank", "value_computed", "crops_more"]
CONV_MISFITS = ["filter_rank", "groups", "kernel_shape"]
QLINEAR_MATMUL_MISFITS = ["row_scale_of_vector", "row_scale_count", "column_scale_count", "zero_count",
                          "output_scale"]


def _shapes_named(shape):
    """A pattern of `shape` as a message names it: a 4-D one in NHWC order too."""
    held = {str(list(shape))} | ({str([shape[d] for d in NHWC])} if len(shape) == 4 else set())
    return "(%s)" % "|".join(re.escape(v) for v in sorted(held))


def _pad_misfit(rng, form):
    """A Pad whose amounts do not fit its input (refused, naming the node and what does not fit), in
    turn over PAD_MISFITS by the model's draw: amounts of another count than twice the axes input
    names (operator set 18), an axis outside the input, amounts of another count than twice the
    rank, a pad value computed at run time, negative amounts that crop more than an extent holds."""
    what = pick(rng, PAD_MISFITS)
    rank = int(rng.integers(1, 5))
    shape = [int(v) for v in rng.integers(2, 5, rank)]
    x = _data(rng, shape)
    pads = [int(v) for v in rng.integers(0, 3, 2 * rank)]
    inputs, feeds, inits, opset = [("x", shape)], {"x": x}, {}, int(pick(rng, [13, 18]))
    names = ["x", "pads"]
    if what == "amounts_for_axes":
        axes = sorted(int(a) for a in rng.permutation(rank)[:int(rng.integers(1, rank + 1))])
        pads = [int(v) for v in rng.integers(0, 3, 2 * len(axes) + int(pick(rng, [-1, 1])))]
        inits["axes"] = np.asarray(axes, np.int64)
        names += ["", "axes"]
        opset = 18
        refusal = r"node 'y' \(Pad\): %d pad amounts for the %d axes %s" % (len(pads), len(axes), re.escape(str(axes)))
    elif what == "axis_outside":
        bad = int(pick(rng, [rank, rank + 1, -rank - 1]))
        axes = [bad] if rng.integers(2) else [int(rng.integers(rank)), bad]
        pads = [int(v) for v in rng.integers(0, 3, 2 * len(axes))]
        inits["axes"] = np.asarray(axes, np.int64)
        names += ["", "axes"]
        opset = 18
        refusal = r"node 'y' \(Pad\): axis %d is outside %s" % (bad, _shapes_named(shape))
    elif what == "amounts_for_rank":
        pads = pads + [int(v) for v in rng.integers(0, 3, 2)] if rng.integers(2) else pads[:-1]
        refusal = r"node 'y' \(Pad\): %d pad amounts for %d axes" % (len(pads), rank)
    elif what == "value_computed":
        inputs.append(("v", []))
        feeds["v"] = np.asarray(rng.standard_normal(), np.float32)
        names.append("v")
        refusal = r"node 'y' \(Pad\): the pad value 'v' is not known at import time"
    else:
        k = int(rng.integers(rank))
        pads[k], pads[k + rank] = -int(rng.integers(1, shape[k] + 1)), -shape[k]
        refusal = r"node 'y' \(Pad\): amounts %s crop more than %s" % (re.escape(str(pads)), _shapes_named(shape))
    inits["pads"] = np.asarray(pads, np.int64)
    form.update(misfit=what, rank=rank, opset_pad=opset, refusal="^ValueError: " + refusal)
    node = helper.make_node("Pad", names, ["y"])
    return [node], inputs, ["y"], inits, opset, feeds, [np.zeros(1)], form, None


def _conv_misfit(rng, form):
    """A Conv whose filter does not fit (refused, naming the node and both shapes), by the model's
    draw over CONV_MISFITS: a filter of fewer axes than 4, one whose input channels times the
    group count are not the input's (or whose outputs the groups do not divide), a kernel_shape
    other than the filter's window."""
    what = pick(rng, CONV_MISFITS)
    shape = _shape4(rng)
    c = shape[1]
    k = [int(v) for v in rng.integers(1, 3, 2)]
    groups = int(pick(rng, [1, 1, c]))
    attrs = {"group": groups} if groups > 1 or rng.integers(2) else {}
    w_shape = [int(rng.integers(1, 4)) * groups, c // groups] + k
    if what == "filter_rank":
        # (of fewer axes: one of more than its input's crashes the onnx package's shape inference,
        # which layouts_of reads)
        w_shape = w_shape[:int(pick(rng, [2, 3]))]
        refusal = r"filter 'w' of node 'y' has shape %s, not \[O, I, kH, kW\]" % re.escape(str(w_shape))
    elif what == "groups":
        if groups > 1 and rng.integers(2):
            w_shape[0] = groups + 1   # (outputs the groups do not divide)
        else:
            w_shape[1] = w_shape[1] + int(pick(rng, [-1, 1])) if w_shape[1] > 1 else 2
        refusal = r"node 'y' \(Conv\): filter %s in %d groups does not fit input %s" % (
            re.escape(str(w_shape)), groups, _shapes_named(shape))
    else:
        given = [k[0] + 1, k[1]] if rng.integers(2) else [k[0], k[1] + 1]
        attrs["kernel_shape"] = given
        refusal = r"attribute 'kernel_shape' of node 'y' \(Conv\) is %s, but its filter 'w' of shape %s has the " \
                  r"window %s" % (re.escape(str(given)), re.escape(str(w_shape)), re.escape(str(k)))
    x = _data(rng, shape)
    inits = {"w": rng.standard_normal(w_shape).astype(np.float32)}
    form.update(misfit=what, groups=groups, filter=w_shape, refusal="^ValueError: " + refusal)
    node = helper.make_node("Conv", ["x", "w"], ["y"], **attrs)
    return [node], [("x", shape)], ["y"], inits, _opset(rng, 7), {"x": x}, [np.zeros(1)], form, None


def _qlinear_matmul_misfit(rng, form):
    """A QLinearMatMul whose scales or zero points do not fit its operands (refused, naming the node
    and the operand), by the model's draw over QLINEAR_MATMUL_MISFITS: A a vector given a scale per
    row, A's scales per row or B's per column of another count than its rows or columns, a zero
    point of another count than its scales, an output scale of several entries."""
    what = pick(rng, QLINEAR_MATMUL_MISFITS)
    rows, k, n = (int(v) for v in rng.integers(2, 5, 3))
    a_shape = [k] if what == "row_scale_of_vector" else [int(rng.integers(1, 3))] * int(rng.integers(2)) + [rows, k]
    sa, za = np.float32(0.02), np.uint8(128)
    sb, zb = np.float32(0.01), np.int8(0)
    sy, zy = np.float32(0.05), np.uint8(128)
    if what == "row_scale_of_vector":
        sa = np.full(int(rng.integers(2, 4)), 0.02, np.float32)
        refusal = r"the row scale 'sa' has %d entries, but its operand %s has no such axis" % (
            sa.size, re.escape(str(a_shape)))
    elif what == "row_scale_count":
        # (of several entries: one is a scale per tensor)
        sa = np.full(int(pick(rng, [e for e in (2, 3, 5) if e != rows])), 0.02, np.float32)
        refusal = r"the row scale 'sa' and zero point 'za' have %d and 1 entries for the %d rows of %s" % (
            sa.size, rows, re.escape(str(a_shape)))
    elif what == "column_scale_count":
        sb = np.full(n + 1, 0.01, np.float32)
        refusal = r"the column scale 'sb' and zero point 'zb' have %d and 1 entries for the %d columns of %s" % (
            sb.size, n, re.escape(str([k, n])))
    elif what == "zero_count":
        sb, zb = np.full(n, 0.01, np.float32), np.zeros(int(pick(rng, [e for e in (2, 3, 5) if e != n])), np.int8)
        refusal = r"the column scale 'sb' and zero point 'zb' have %d and %d entries for the %d columns of %s" % (
            n, zb.size, n, re.escape(str([k, n])))
    else:
        sy = np.full(2, 0.05, np.float32)
        refusal = r"the output scale 'sy' and zero point 'zy' must be single values"
    inits = {"sa": sa, "za": za, "b": rng.integers(-100, 101, [k, n]).astype(np.int8), "sb": sb, "zb": zb,
             "sy": sy, "zy": zy}
    a = rng.integers(0, 256, size=a_shape).astype(np.uint8)
    form.update(misfit=what, a_shape=a_shape, refusal=r"^ValueError: node 'y' \(QLinearMatMul\): " + refusal)
    node = helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])
    return [node], [("a", a_shape, np.uint8)], ["y"], inits, 13, {"a": a}, [np.zeros(1, np.uint8)], form, \
        [("codes", 1)]


SPLIT_MISFITS = ["equal_parts", "num_outputs", "size_count", "sizes_beyond"]


def _split_misfit(rng, form):
    """A Split whose parts do not fit its input (refused, naming the node), by the model's draw over
    SPLIT_MISFITS: equal parts that do not divide the extent before operator set 18, a num_outputs
    other than the outputs named (operator set 18), part sizes of another count than the outputs,
    part sizes that pass the extent or are negative; and (a fifth, drawn apart) equal parts from
    operator set 18 whose last is empty (an extent of 2 or 4 in three: the file holds no tensor
    without elements). Its first output is the graph's (the empty one, the last)."""
    what = pick(rng, SPLIT_MISFITS)
    if apart(rng, 46).integers(5) == 0:
        what = "empty_part"
    rank = int(rng.integers(1, 5))
    shape = [int(v) for v in rng.integers(2, 6, rank)]
    axis = int(rng.integers(rank))
    n = int(rng.integers(2, 4))
    attrs, names, inits = {"axis": axis - rank if rng.integers(2) else axis}, ["x"], {}
    opset = _opset(rng, 13)
    if what == "equal_parts":
        while shape[axis] % n == 0:
            shape[axis] += 1
        opset = 13
        refusal = r"node 'y' \(Split\): %d equal parts do not divide %s along axis %d" % (n, _shapes_named(shape), axis)
    elif what == "empty_part":
        opset, n = 18, 3
        shape[axis] = int(pick(apart(rng, 47), [2, 4]))
        if apart(rng, 48).integers(2):
            attrs["num_outputs"] = n
        refusal = empty_refusal("y", r"\[[^\]]*\]")
    elif what == "num_outputs":
        opset = 18
        attrs["num_outputs"] = n + int(pick(rng, [-1, 1]))
        refusal = r"attribute 'num_outputs' of node 'y' \(Split\) is %d for %d outputs" % (attrs["num_outputs"], n)
    else:
        if what == "size_count":
            sizes = [1] * (n + int(pick(rng, [-1, 1])))
            refusal = r"node 'y' \(Split\): %d part sizes for %d outputs" % (len(sizes), n)
        else:
            sizes = [int(v) for v in rng.integers(1, 3, n)]
            k = int(rng.integers(n))
            sizes[k] = -1 if rng.integers(3) == 0 else shape[axis] + 1
            refusal = r"node 'y' \(Split\): parts %s do not fit %s" % (re.escape(str(sizes)), _shapes_named(shape))
        inits["sizes"] = np.asarray(sizes, np.int64)
        names.append("sizes")
    x = _data(rng, shape)
    outs = ["y"] + ["part%d" % k for k in range(1, n)]
    node = helper.make_node("Split", names, outs[1:] + outs[:1] if what == "empty_part" else outs, **attrs)
    form.update(misfit=what, rank=rank, parts=n, refusal="^ValueError: " + refusal)
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [np.zeros(1)], form, None


def _slice_rereads(rng, form):
    """8-bit codes of a graph input read per channel by a DequantizeLinear, and through a Slice of
    two or more of its channels (of other zero points) by another one per channel, this one first
    in the model, whose scales differ from the first reader's at the first channel the Slice takes
    (half the time there alone): the input takes its first reader's (the one that reads it itself), the Slice moves them,
    and reading the moved codes with other scales per channel is refused, naming the second reader,
    the scales it reads them with and those the Slice holds."""
    dtype = pick(rng, [np.int8, np.uint8])
    info = np.iinfo(dtype)
    c = int(rng.integers(3, 6))
    shape = [1, c, int(rng.integers(2, 4)), int(rng.integers(2, 4))]
    begin = int(rng.integers(0, c - 1))
    end = int(rng.integers(begin + 2, c + 1))
    steps = [0.0625, 0.125, 0.25, 0.5]
    s1 = np.asarray([pick(rng, steps) for _ in range(c)], np.float32)
    z1 = np.asarray([int(rng.integers(info.min, info.max + 1)) // 16 * 8 for _ in range(c)]).astype(dtype)
    if z1[begin + 1] == z1[begin]:
        # (codes the Slice holds alike in every channel would be re-read as one scale)
        z1[begin + 1] += 8
    s2 = s1[begin:end].copy()
    s2[0] = pick(rng, [v for v in steps if v != s1[begin]])
    alone = bool(rng.integers(2))
    if not alone:
        s2[1:] *= 2
    inits = {"s1": s1, "z1": z1, "s2": s2, "z2": z1[begin:end].copy(), "b": np.asarray([begin], np.int64),
             "e": np.asarray([end], np.int64), "ax": np.asarray([1], np.int64)}
    nodes = [helper.make_node("Slice", ["x", "b", "e", "ax"], ["sl"]),
             helper.make_node("DequantizeLinear", ["sl", "s2", "z2"], ["y2"], axis=1),
             helper.make_node("DequantizeLinear", ["x", "s1", "z1"], ["y"], axis=1)]
    zeros = re.escape(_numbers(z1[begin:end]))
    refusal = r"node 'y2' \(DequantizeLinear\) reads 'sl' as codes of scale %s and zero point %s, but 'sl' holds codes " \
              r"of scale %s and zero point %s: reading computed codes with other scales per channel is not converted" \
              % (re.escape(_numbers(s2)), zeros, re.escape(_numbers(s1[begin:end])), zeros)
    x = rng.integers(info.min, info.max + 1, shape).astype(dtype)
    form.update(misfit="slice_rereads", channels=c, taken=[begin, end], alone=alone, refusal=refusal)
    return nodes, [("x", shape, dtype)], ["y", "y2"], inits, 13, {"x": x}, [np.zeros(1), np.zeros(1)], form, None


def _pool_misfit(rng, form):
    """A MaxPool or AveragePool (ceil mode or not) whose window is longer than its padded input
    along the height or the width: refused, naming the node."""
    op = pick(rng, ["MaxPool", "AveragePool"])
    shape = _shape4(rng)
    k = [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    a = int(rng.integers(2))
    pads = [int(rng.integers(0, 2)) for _ in range(4)]
    k[a] = shape[2 + a] + pads[a] + pads[a + 2] + int(rng.integers(1, 3))
    pads = [min(p, kk // 2) for p, kk in zip(pads, k + k)]
    attrs = dict(kernel_shape=k, pads=pads, ceil_mode=int(rng.integers(2)))
    x = _data(rng, shape)
    form.update(misfit="window", op=op, window=k, refusal=r"^ValueError: node 'y': the window is larger than its "
                                                           r"padded input")
    return [helper.make_node(op, ["x"], ["y"], **attrs)], [("x", shape)], ["y"], {}, 13, {"x": x}, [np.zeros(1)], \
        form, None


def _resize_misfit(rng, form):
    """A nearest Resize (operator set 13) that scales more than the height and width of an NCHW
    tensor: the batch or the channels of 4-D data, or data of 3 or 5 axes (left out, and the output
    needing it refused with the reason), or given sizes of another count than its input's axes
    (refused, naming the node and both counts)."""
    rank = int(pick(rng, [3, 4, 4, 5]))
    shape = [int(v) for v in rng.integers(1, 4, rank)]
    scales = [1.0] * (rank - 2) + [2.0, float(pick(rng, [1.0, 2.0, 3.0]))]
    if rank == 4:
        scales[int(rng.integers(2))] = 2.0
    out = [int(math.floor(n * s)) for n, s in zip(shape, scales)]
    sizes = rng.integers(2) == 0
    inits = {}
    if sizes and rng.integers(2):
        # (sizes of another count than the input's axes)
        given = out[:-1] if rng.integers(2) else out + [1]
        inits["sizes"] = np.asarray(given, np.int64)
        refusal = r"^ValueError: node 'y' \(Resize\): %d sizes or scales for %d axes" % (len(given), rank)
    else:
        if sizes:
            inits["sizes"] = np.asarray(out, np.int64)
        else:
            inits["scales"] = np.asarray(scales, np.float32)
        refusal = r"Resize \(node 'y': only the height and width of an NCHW tensor are resized, not %s to %s\)" % (
            re.escape(str(shape)), re.escape(str(out)))
    names = ["x", "", "scales" if "scales" in inits else ""] + (["sizes"] if "sizes" in inits else [])
    x = _data(rng, shape)
    form.update(misfit="resize_axes", rank=rank, by_sizes=bool(sizes), refusal=refusal)
    return [helper.make_node("Resize", names, ["y"], mode="nearest")], [("x", shape)], ["y"], inits, 13, {"x": x}, \
        [np.zeros(1)], form, None


def misfit_forms(rng, turn=None):
    """Operands and attributes that do not fit, refused naming the node and the misfit, in turn
    over MISFIT_FORMS where a turn is given: Pad (_pad_misfit), Conv (_conv_misfit),
    QLinearMatMul (_qlinear_matmul_misfit), Split (_split_misfit), the pools (_pool_misfit) and
    Resize (_resize_misfit); and (a quarter, drawn apart) codes read through a Slice with other
    scales per channel than the input holds (_slice_rereads)."""
    if apart(rng, 60).integers(4) == 0:
        # (drawn apart) a quarter of the time, codes read per channel through a Slice with scales
        # other than those the input holds
        return _slice_rereads(rng, dict(kind="misfit_forms", drawn="slice_rereads"))
    return _in_turn(rng, turn, "misfit_forms", MISFIT_FORMS, {
        "pad_misfit": _pad_misfit, "conv_misfit": _conv_misfit, "qlinear_matmul_misfit": _qlinear_matmul_misfit,
        "split_misfit": _split_misfit, "pool_misfit": _pool_misfit, "resize_misfit": _resize_misfit})


# ---- the forms of a family of FAMILIES, in turn ----

EDGE_FORMS = ["shape_span", "unknown_extent", "reshape_target", "resize_aspect", "unknown_extent", "reduce_all",
              "graph_cut_short", "resize_aspect", "upsample_variant", "tensor_data", "operand_misfit",
              "operand_misfit", "qlinear_pool_last", "default_shape_default"]
# Where a Shape's span starts and ends: left out (None), inside, at or past either end, counted from
# the back; each left out one time in three.
SHAPE_STARTS = [None, 1, 2, None, -1, -2, None, 3, 5, -5, 0, 1]
SHAPE_ENDS = [None, 1, 2, None, 3, -1, None, -2, 0, 5, -5, 2]


def _shape_span(rng, form):
    """Reshape to a shape computed by Shape (operator set 15 on) over a span of its input's
    extents from start to end, each left out, inside the rank, at or past either end or counted
    from the back, joined with -1: the file reshapes
    as the model does whatever span the attributes give (by value)."""
    rank = int(rng.integers(1, 6))
    shape = [_batch()] + [int(rng.integers(1, 5)) for _ in range(rank - 1)]
    x = _data(rng, shape)
    start, end = pick(rng, SHAPE_STARTS), pick(rng, SHAPE_ENDS)
    attrs = {k: v for k, v in (("start", start), ("end", end)) if v is not None}
    kept = shape[slice(start, end)]
    nodes = [helper.make_node("Shape", ["x"], ["sh"], **attrs),
             helper.make_node("Concat", ["sh", "rest"], ["target"], axis=0),
             helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "target"], ["y"])]
    ref = np.maximum(x.astype(np.float64), 0).reshape(list(kept) + [-1])
    form.update(shape=shape, start=start, end=end, kept=len(kept))
    return nodes, [("x", shape)], ["y"], {"rest": np.asarray([-1], np.int64)}, int(pick(rng, [15, 16, 17, 18])), \
        {"x": x}, [ref], form, None


def _graph_cut_short(rng, form):
    """A model whose last field, a graph, is cut short: its length passes the end of the bytes, or
    the length itself is cut off after a byte that says more follow (a file copied in part): refused,
    the file named as one that does not decode."""
    x = _data(rng, [_batch(), int(rng.integers(1, 6))])
    nodes = [helper.make_node("Relu", ["x"], ["y"])]
    how = pick(rng, ["length_past_end", "length_cut_off"])
    body = _field(1, _field(1, b"x") + _field(2, b"y") + _field(4, b"Relu"))
    tail = _varint(7 << 3 | 2) + (_varint(len(body) + int(rng.integers(1, 1 << 20))) + body if how == "length_past_end"
                                  else bytes([0x80 | int(rng.integers(1, 128))]))
    form.update(how=how, edit=lambda data: data + tail,
                refusal=r"^ValueError: Error parsing message: '[^']*m\.onnx' did not decode as an ONNX model")
    return nodes, [("x", list(x.shape))], ["y"], {}, _opset(rng), {"x": x}, [np.zeros(1)], form, None


# The readers that need to know an extent of their input, each meeting an input that declares that
# extent unknown (negative): the pools over the whole image (also quantised, either layout), a window
# padded SAME, Slice, Split and Pad (cropping) along that axis, Resize keeping its aspect ratio, an
# operand of lower rank broadcast against NHWC data, and Concat along that axis or a pool (its padded
# cells counted or not) before a global pool
UNKNOWN_READERS = ["GlobalAveragePool", "QLinearGlobalAveragePool", "auto_pad", "Slice", "Split", "Pad",
                   "keep_aspect_ratio", "broadcast", "Concat", "pool"]


# The readers of UNKNOWN_READERS that an input of extent 0 reaches whole (no window or crop of it
# is refused first, nor a broadcast of 0 against another extent)
EMPTIED_READERS = ["GlobalAveragePool", "QLinearGlobalAveragePool", "Slice", "Split", "Concat"]


def _unknown_extent(rng, form, turn):
    """A reader of UNKNOWN_READERS (in turn) that needs to know an extent of its input, whose graph
    input declares that extent unknown (negative; a declared -1 is an open dimension, which
    default_shape fills), its others known: refused, naming the node and what it needs. (A Concat
    joins the unknown extent into an unknown one, and a pool pools it into one, which the global
    pool after it needs.) In a third of those that an input of extent 0 reaches whole
    (EMPTIED_READERS), drawn apart, the extent is declared 0: refused naming the input, which holds
    no element."""
    reader = UNKNOWN_READERS[turn % len(UNKNOWN_READERS)]
    shape = _shape4(rng)
    unknown = -int(rng.integers(2, 5))
    axis = int(rng.integers(2, 4))
    inputs, inits, opset, x_name = [("x", shape)], {}, 13, "x"
    op = reader
    if reader == "GlobalAveragePool":
        nodes = [helper.make_node(op, ["x"], ["y"])]
        refusal = r"node 'y' \(GlobalAveragePool\) needs a known input extent"
    elif reader == "QLinearGlobalAveragePool":
        last = int(rng.integers(2))
        axis -= last
        inputs = [("x", shape, np.uint8)]
        inits = {"sx": np.float32(0.02), "zx": np.uint8(128), "sy": np.float32(0.01), "zy": np.uint8(128)}
        nodes = [helper.make_node(op, ["x", "sx", "zx", "sy", "zy"], ["y"], domain="com.microsoft",
                                  **_lean(rng, {"channels_last": last}, {"channels_last": 0}, form))]
        refusal = r"node 'y' \(QLinearGlobalAveragePool\) needs a known input extent"
        form.update(channels_last=last)
    elif reader == "auto_pad":
        op = pick(rng, ["Conv", "MaxPool", "AveragePool"])
        k = [int(v) for v in rng.integers(1, 4, 2)]
        attrs = dict(auto_pad=pick(rng, ["SAME_UPPER", "SAME_LOWER"]), strides=[int(v) for v in rng.integers(1, 3, 2)])
        names = ["x"]
        if op == "Conv":
            inits["w"] = rng.standard_normal([int(rng.integers(1, 4)), shape[1]] + k).astype(np.float32)
            names.append("w")
        else:
            attrs["kernel_shape"] = k
        nodes = [helper.make_node(op, names, ["y"], **attrs)]
        refusal = r"attribute 'auto_pad' of node 'y' \(%s\) needs a known input extent" % op
        form.update(auto_pad=attrs["auto_pad"])
    elif reader == "Slice":
        axis = int(rng.integers(1, 4))
        inits = {"starts": np.asarray([int(rng.integers(0, 2))], np.int64), "ends": np.asarray([-1], np.int64),
                 "axes": np.asarray([axis - 4 if rng.integers(2) else axis], np.int64)}
        nodes = [helper.make_node(op, ["x", "starts", "ends", "axes"], ["y"])]
        refusal = r"node 'y' \(Slice\) cuts dimension %d of unknown extent" % axis
    elif reader == "Split":
        axis = int(rng.integers(1, 4))
        opset = int(pick(rng, [13, 18]))
        attrs = {"axis": axis} if opset < 18 else {"axis": axis, "num_outputs": 2}
        nodes = [helper.make_node(op, ["x"], ["y", "part1"], **attrs)]
        refusal = r"node 'y' \(Split\) splits a dimension of unknown extent"
    elif reader == "Pad":
        axis = int(rng.integers(1, 4))
        pads = [0] * 8
        cropped = axis + 4 * int(rng.integers(2))
        pads[cropped] = -1
        pads[int(pick(rng, [k for k in range(8) if k != cropped]))] = int(rng.integers(0, 2))
        inits["pads"] = np.asarray(pads, np.int64)
        nodes = [helper.make_node(op, ["x", "pads"], ["y"])]
        refusal = r"node 'y' \(Pad\) crops dimension %d of unknown extent" % axis
        form.update(pads=pads)
    elif reader == "keep_aspect_ratio":
        op, opset = "Resize", 18
        policy = pick(rng, ["not_larger", "not_smaller"])
        inits["sizes"] = np.asarray(shape[:2] + [2 * e for e in shape[2:]], np.int64)
        nodes = [helper.make_node(op, ["x", "", "", "sizes"], ["y"], keep_aspect_ratio_policy=policy)]
        declared = list(shape)
        declared[axis] = unknown
        refusal = r"attribute 'keep_aspect_ratio_policy' of node 'y' \(Resize\) needs known extents, not %s" % \
            re.escape(str(declared))
        form.update(policy=policy)
    elif reader == "broadcast":
        # (an operand of the last two or three axes of x, of its own extents or 1, through a Conv's
        # NCHW result, which the file computes in NHWC; its first axis is its batch, which an
        # unknown extent does not reach: the conversion's batch takes its place)
        rank = int(rng.integers(2, 4))
        b_shape = [e if rng.integers(2) else 1 for e in shape[4 - rank:]]
        axis = int(rng.integers(1, rank))
        b_shape[axis] = shape[4 - rank + axis]
        declared_b = list(b_shape)
        declared_b[axis] = unknown
        inits["w"] = rng.standard_normal([shape[1], shape[1], 1, 1]).astype(np.float32)
        inputs = [("x", shape), ("b", b_shape)]
        nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Add", ["c", "b"], ["y"])]
        refusal = r"operand 'b' of node 'y' has shape %s with unknown extents; it cannot be aligned with the NHWC " \
                  r"data it meets" % re.escape(str(declared_b))
        x_name = "b"
        form.update(b_shape=b_shape)
    elif reader == "pool":
        op = pick(rng, ["MaxPool", "AveragePool"])
        k = [int(v) for v in rng.integers(1, 3, 2)]
        attrs = dict(kernel_shape=k, pads=[int(rng.integers(0, e // 2 + 1)) for e in k + k])
        if op == "AveragePool":
            attrs["count_include_pad"] = int(rng.integers(2))
        nodes = [helper.make_node(op, ["x"], ["p"], **attrs), helper.make_node("GlobalAveragePool", ["p"], ["y"])]
        refusal = r"node 'y' \(GlobalAveragePool\) needs a known input extent"
        form.update(pool=attrs)
    else:
        other = [e if k != axis else int(rng.integers(1, 4)) for k, e in enumerate(shape)]
        inputs.append(("o", other))
        parts = ["x", "o"] if rng.integers(2) else ["o", "x"]
        nodes = [helper.make_node(op, parts, ["j"], axis=axis), helper.make_node("GlobalAveragePool", ["j"], ["y"])]
        refusal = r"node 'y' \(GlobalAveragePool\) needs a known input extent"
    feeds = {i[0]: (rng.integers(0, 256, i[1]).astype(np.uint8) if len(i) > 2 else _data(rng, i[1])) for i in inputs}
    where = [i[0] for i in inputs].index(x_name)
    if reader in EMPTIED_READERS and apart(rng, 70).integers(3) == 0:
        # (drawn apart) the extent declared 0: the input holds no element, and the file no tensor
        # without one; the input is named, its reader's checks of an unknown extent left alone
        unknown = 0
        refusal = empty_refusal(x_name, r"\[[0-9, ]*\]")

    def declare(data):
        model = onnx.load_from_string(data)
        model.graph.input[where].type.tensor_type.shape.dim[axis].dim_value = unknown
        return model.SerializeToString()
    form.update(reader=reader, op=op, axis=axis, extent=unknown, edit=declare, refusal="^ValueError: " + refusal)
    return nodes, inputs, ["y"], inits, opset, feeds, [np.zeros(1)], form, None


# How a Reshape's target is drawn: entries of 0 that copy the input's, with one -1 (by value), and
# targets no shape fits (refused): an entry below -1, a 0 past the input's axes, a volume that does
# not divide the input's, one past the 64-bit range, -1 twice
RESHAPE_TARGETS = ["copies", "below_open", "copy_beyond", "copies", "volume", "past_range", "open_twice"]


def _reshape_target(rng, form):
    """A Reshape of a computed value to a target of RESHAPE_TARGETS (drawn): one that copies extents
    by 0 and infers one by -1, converted by value, or one that fits no shape, refused naming the
    reason."""
    what = pick(rng, RESHAPE_TARGETS)
    rank = int(rng.integers(1, 5))
    shape = [_batch()] + [int(rng.integers(1, 5)) for _ in range(rank - 1)]
    x = _data(rng, shape)
    refusal, ref = r"^ValueError: Improper Reshape", np.zeros(1)
    if what == "copies":
        # (a 1 put in somewhere, so that a 0 may copy another extent than the one at its place)
        size = int(np.prod(shape))
        target = list(shape)
        target.insert(int(rng.integers(rank + 1)), 1)
        target = [0 if k < rank and rng.integers(2) else e for k, e in enumerate(target)]
        full = [shape[k] if t == 0 else t for k, t in enumerate(target)]
        open_at = int(rng.integers(len(target)))
        rest = int(np.prod([e for k, e in enumerate(full) if k != open_at]))
        if target[open_at] == 0 or size % rest:
            target, full = [e if e else 1 for e in target], None
            rest = int(np.prod([e for k, e in enumerate(target) if k != open_at]))
        if rng.integers(2) or int(np.prod(full or target)) != size:
            target[open_at] = -1
        full = [shape[k] if t == 0 else size // rest if t == -1 else t for k, t in enumerate(target)]
        ref, refusal = np.maximum(x.astype(np.float64), 0).reshape(full), None
    elif what == "below_open":
        target = shape[:-1] + [-int(rng.integers(2, 4))]
    elif what == "copy_beyond":
        target = [0] * (rank + 1)
        refusal = r"^ValueError: node 'y' \(Reshape\): entry %d of the target copies a dimension that %s does not " \
                  r"have" % (rank, re.escape(str(shape)))
    elif what == "volume":
        size = int(np.prod(shape))
        target = [int(pick(rng, [e for e in range(2, 8) if size % e])), -1]
    elif what == "past_range":
        target = [1 << 40, 1 << 40, -1]
    else:
        target = [-1, -1] + shape[2:]
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "target"], ["y"])]
    form.update(target_drawn=what, shape=shape, target=target, refusal=refusal)
    return nodes, [("x", shape)], ["y"], {"target": np.asarray(target, np.int64)}, _opset(rng, 7), {"x": x}, [ref], \
        form, None


def _reduce_all(rng, form):
    """ReduceMean at operator set 18 without axes, or with an empty axes input: with
    noop_with_empty_axes 1 the input itself, else (0, or left out) the mean over every axis, kept or
    not (by value)."""
    rank = int(rng.integers(1, 5))
    shape = [_batch()] + [int(rng.integers(1, 5)) for _ in range(rank - 1)]
    x = _data(rng, shape)
    noop, keep = int(rng.integers(2)), int(rng.integers(2))
    names, inits = ["x"], {}
    if rng.integers(2):
        names.append("axes")
        inits["axes"] = np.zeros(0, np.int64)
    attrs = _lean(rng, {"noop_with_empty_axes": noop, "keepdims": keep}, {"noop_with_empty_axes": 0, "keepdims": 1},
                  form)
    xf = x.astype(np.float64)
    ref = xf if noop else xf.mean(axis=tuple(range(rank)), keepdims=bool(keep))
    form.update(shape=shape, noop=noop, keepdims=keep, axes_input=len(names) > 1)
    return [helper.make_node("ReduceMean", names, ["y"], **attrs)], [("x", shape)], ["y"], inits, 18, {"x": x}, \
        [np.asarray(ref)], form, None


def _default_shape_default(rng, form):
    """A graph input that leaves its height and width open (or declares no shape at all) and no
    default_shape given: the conversion takes docs/usage.md's default, [1, 224, 224, 3], read by
    an operator that keeps the model's layout (by value)."""
    shape = [1, 224, 224, 3]
    x = _data(rng, shape)
    op = str(pick(rng, ["Relu", "Sigmoid", "Tanh"]))
    declared = str(pick(rng, ["open", "none"]))
    ref = {"Relu": lambda v: np.maximum(v, 0), "Sigmoid": lambda v: 1 / (1 + np.exp(-v)), "Tanh": np.tanh}[op](
        x.astype(np.float64))
    form.update(op=op, declared=declared, input_format="none")
    if declared == "none":
        def shapeless(data):
            model = onnx.load_from_string(data)
            model.graph.input[0].type.tensor_type.ClearField("shape")
            return model.SerializeToString()
        form["edit"] = shapeless
    return [helper.make_node(op, ["x"], ["y"])], [("x", [1, "h", "w", 3])], ["y"], {}, _opset(rng), {"x": x}, \
        [np.asarray(ref)], form, None


def _round_even(v):
    """A Fraction rounded to the nearest whole number (ties do not occur where it is used)."""
    return int(math.floor(v + HALF))


def _resize_aspect(rng, form):
    """Resize by sizes at operator set 18 under keep_aspect_ratio_policy: every axis covered takes
    one ratio of its size to its extent, the smallest (not_larger) or the largest (not_smaller), and
    is rounded to it; the axes attribute names the height and width (in either order, counted from
    either end) or is left out (the batch and channels covered too, of ratio 1). Converted by value
    where the layer reads the positions the operator reads, refused naming the attribute
    otherwise, or naming the axes where the batch or channels change. With antialias, a linear
    resize that shrinks is refused; sizes computed at run time are refused."""
    shape = _shape4(rng)
    mode = pick(rng, ["nearest", "linear"])
    transform, rounding = pick(rng, TRANSFORMS), pick(rng, ROUNDINGS)
    policy = pick(rng, ["not_larger", "not_smaller", "not_larger", "not_smaller", "stretch"])
    axes = pick(rng, [[2, 3], [3, 2], [-2, -1], None])
    covered = list(range(4)) if axes is None else [a % 4 for a in axes]
    while True:
        wanted = [int(rng.integers(1, 2 * shape[a] + 3)) if a >= 2 else shape[a] for a in covered]
        ratios = [Fraction(w, shape[a]) for w, a in zip(wanted, covered)]
        common = (min if policy == "not_larger" else max)(ratios) if policy != "stretch" else None
        # (no tie to round, and no extent rounded to 0: a resize to no elements is not drawn here)
        if common is None or all((common * shape[a]) % 1 != HALF and _round_even(common * shape[a]) >= 1
                                 for a in covered):
            break
    out = list(shape)
    for w, a in zip(wanted, covered):
        out[a] = _round_even(common * shape[a]) if common is not None else w
    scales = [common if common is not None else Fraction(out[a], shape[a]) for a in (2, 3)]
    lead_scale = common if axes is None and common is not None else Fraction(1)
    antialias = int(rng.integers(4) == 0)
    computed = rng.integers(6) == 0
    x = _data(rng, shape)
    attrs = dict(mode=mode, coordinate_transformation_mode=transform, nearest_mode=rounding,
                 **_lean(rng, {"keep_aspect_ratio_policy": policy, "antialias": antialias},
                         {"keep_aspect_ratio_policy": "stretch", "antialias": 0}, form))
    if axes is not None:
        attrs["axes"] = axes
    inputs, feeds, inits = [("x", shape)], {"x": x}, {}
    sizes = np.asarray(wanted, np.int64)
    if computed:
        inputs.append(("sizes", [len(wanted)], np.int64))
        feeds["sizes"] = sizes
    else:
        inits["sizes"] = sizes
    node = helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], **attrs)
    ref, refusal = np.zeros(1), None
    shrinks = any(o < n for o, n in zip(out, shape))
    if computed:
        refusal = r"Resize \(node 'y': its sizes are not known at import time"
    elif antialias and mode == "linear" and shrinks:
        # (before the axes: the converter leaves a shrinking antialiased resize out as it reads it)
        refusal = r"Resize \(node 'y': antialiased downsampling is not supported"
    elif out[:2] != shape[:2]:
        refusal = r"Resize \(node 'y': only the height and width of an NCHW tensor are resized, not %s to %s" % (
            re.escape(str(shape)), re.escape(str(out)))
    elif not layer_reads_alike(shape[2:], out[2:], scales, mode, transform, rounding, True) or any(
            onnx_sources(n, n, lead_scale, mode, transform, rounding)
            != onnx_sources(n, n, Fraction(1), mode, "asymmetric", rounding) for n in shape[:2]):
        # (the operator's transform and rounding read the batch and channels too, with the axes
        # attribute or without: at ratio 1 tf_half_pixel_for_nn rounding halves up reads each one
        # on, which the layer, keeping them in place, cannot; without the axes attribute the policy
        # gives them the common ratio, which their extents round back to)
        form["expect"] = "refuse"
    else:
        ref = x.astype(np.float64)
        for a, sc in zip((2, 3), scales):
            ref = take(ref, a, onnx_sources(shape[a], out[a], sc, mode, transform, rounding), mode)
    form.update(shape=shape, mode=mode, coord=transform, nearest_mode=rounding, policy=policy, axes=axes,
                sizes=wanted, out=out, antialias=antialias, computed=bool(computed), refusal=refusal)
    return [node], inputs, ["y"], inits, 18, feeds, [ref], form, None


# How an initialiser's values are given: in its typed list rather than as raw bytes (by value); kept
# in an external file, raw bytes of no whole number of elements, values that do not fill the dims,
# float16 values outside raw data (refused, naming the tensor)
TENSOR_DATA = ["listed", "external", "raw_bytes", "short", "listed", "float16_list"]


def _tensor_data(rng, form, turn):
    """x + w, w an initialiser given as TENSOR_DATA says (in turn; written by hand, as other exporters
    write it): the file adds its values (by value), or the conversion is refused naming the tensor
    and what its data lacks."""
    what = TENSOR_DATA[turn % len(TENSOR_DATA)]
    n = int(rng.integers(2, 6))
    shape = [_batch(), n]
    x = _data(rng, shape)
    w = rng.standard_normal(n).astype(np.float32)
    t = TensorProto(name="w", data_type=TensorProto.FLOAT)
    ref, refusal = x.astype(np.float64) + w, None
    if what == "listed":
        t.dims.extend([n])
        t.float_data.extend(w.tolist())
    elif what == "external":
        t.dims.extend([n])
        t.data_location = TensorProto.EXTERNAL
        t.external_data.add(key="location", value="w.bin")
        refusal = r"tensor 'w' is stored as external data, which is not read: save the model with its tensors inside it"
    elif what == "raw_bytes":
        t.dims.extend([n])
        cut = int(rng.integers(1, 4))
        t.raw_data = w.tobytes()[:-cut]
        refusal = r"tensor 'w': %d bytes of raw data are no whole number of float32 elements" % (4 * n - cut)
    elif what == "short":
        t.dims.extend([n + 1])
        t.float_data.extend(w.tolist())
        refusal = r"tensor 'w': %d values do not fill its dims" % n
    else:
        t.data_type = TensorProto.FLOAT16
        t.dims.extend([n])
        t.int32_data.extend(int(v) for v in w.astype(np.float16).view(np.uint16))
        refusal = r"tensor 'w': values of type float16 are read only from raw_data"

    def given(data):
        model = onnx.load_from_string(data)
        (drawn,) = [k for k, i in enumerate(model.graph.initializer) if i.name == "w"]
        model.graph.initializer[drawn].CopyFrom(t)
        return model.SerializeToString()
    form.update(data=what, refusal=None if refusal is None else "^ValueError: " + refusal, edit=given)
    nodes = [helper.make_node("Add", ["x", "w"], ["y"])]
    return nodes, [("x", shape)], ["y"], {"w": w}, _opset(rng, 7), {"x": x}, [ref], form, None


# Operands known only at run time where an operator needs them at import (refused, naming the node
# and the operand), and malformed operand lists (refused, naming the node and the lists)
OPERAND_MISFITS = ["pads_computed", "slice_ends", "slice_axes", "slice_steps", "slice_step_zero",
                   "slice_axes_twice", "slice_counts", "quant_scale_computed", "qlinear_concat_empty",
                   "qlinear_concat_ranks", "conv_groups", "upsample_scales", "expand_negative", "gather_data",
                   "gather_indices", "gather_beyond", "concat_ranks", "matmul_scalar"]


def _operand_misfit(rng, form, turn):
    """An operator of OPERAND_MISFITS (in turn) whose operands it cannot read: Pad's amounts computed
    at run time, a Slice's ends,
    axes or steps computed (left out, the output refused), a step of 0, an axis twice or lists of
    other lengths (refused), a QuantizeLinear scale computed at run time, a QLinearConcat of no
    values or of values of another rank, a Conv of 0 groups, Upsample scales of another count than
    the axes, an Expand to a negative extent, a Gather of computed data or indices or of an index
    past its axis, a Concat of another rank, a MatMul of a scalar."""
    what = OPERAND_MISFITS[turn % len(OPERAND_MISFITS)]
    shape = _shape4(rng)
    x = _data(rng, shape)
    inputs, feeds, inits, opset, ref = [("x", shape)], {"x": x}, {}, 13, np.zeros(1)
    refusal = None
    if what == "pads_computed":
        inputs.append(("p", [8], np.int64))
        feeds["p"] = np.zeros(8, np.int64)
        nodes = [helper.make_node("Pad", ["x", "p"], ["y"])]
        refusal = r"^ValueError: Cannot get pad shapes for node y\."
    elif what.startswith("slice_"):
        names = ["x", "st", "en", "ax", "sp"]
        inits.update(st=np.asarray([0], np.int64), en=np.asarray([2], np.int64), ax=np.asarray([2], np.int64),
                     sp=np.asarray([1], np.int64))
        computed = {"slice_ends": "en", "slice_axes": "ax", "slice_steps": "sp"}.get(what)
        if computed:
            inputs.append((computed, [1], np.int64))
            feeds[computed] = inits.pop(computed)
            refusal = r"Slice \(node 'y': its %s are not known at import time\)" % {
                "en": "ends", "ax": "axes", "sp": "steps"}[computed]
        elif what == "slice_step_zero":
            inits["sp"] = np.asarray([0], np.int64)
            refusal = r"^ValueError: node 'y' \(Slice\): a step of 0"
        elif what == "slice_axes_twice":
            axes = [2, int(pick(rng, [2, -2]))]
            inits.update(st=np.asarray([0, 1], np.int64), en=np.asarray([2, 3], np.int64),
                         ax=np.asarray(axes, np.int64), sp=np.asarray([1, 1], np.int64))
            refusal = r"^ValueError: node 'y' \(Slice\): axes %s are no distinct axes of %s" % (
                re.escape(str(axes)), re.escape(str(shape)))
        else:
            longer = pick(rng, ["st", "en", "sp"])
            inits[longer] = np.asarray([0, 1], np.int64)
            counts = [2 if k == longer else 1 for k in ("st", "en", "ax", "sp")]
            refusal = r"^ValueError: node 'y' \(Slice\): %d starts, %d ends, %d axes and %d steps do not match" % \
                tuple(counts)
        nodes = [helper.make_node("Slice", names, ["y"])]
    elif what == "quant_scale_computed":
        inputs.append(("s", []))
        feeds["s"] = np.asarray(0.05, np.float32)
        inits["z"] = np.uint8(128)
        nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
                 helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"])]
        refusal = r"^ValueError: Cannot retrieve scale for node q\."
    elif what.startswith("qlinear_concat"):
        inputs, feeds = [("x", shape, np.uint8)], {"x": rng.integers(0, 256, shape).astype(np.uint8)}
        inits.update(sy=np.float32(0.02), zy=np.uint8(128), sx=np.float32(0.02), zx=np.uint8(128))
        if what == "qlinear_concat_empty":
            names = ["sy", "zy"]
            refusal = r"^ValueError: node 'y' \(QLinearConcat\) joins no values"
        else:
            inits.update(o=rng.integers(0, 256, shape[:3]).astype(np.uint8))
            names = ["sy", "zy", "x", "sx", "zx", "o", "sx", "zx"]
            refusal = r"^ValueError: node 'y' \(QLinearConcat\): '[^']*' of shape %s has another rank" % \
                re.escape(str(shape[:3]))
        nodes = [helper.make_node("QLinearConcat", names, ["y"], axis=1, domain="com.microsoft")]
    elif what == "conv_groups":
        inits["w"] = rng.standard_normal([2, shape[1], 1, 1]).astype(np.float32)
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"], group=0)]
        refusal = r"^ValueError: attribute 'group' of node 'y' \(Conv\) is 0"
    elif what == "upsample_scales":
        scales = [1.0, 1.0, 2.0, 2.0][:int(pick(rng, [2, 3]))] if rng.integers(2) else [1.0, 1.0, 2.0, 2.0, 1.0]
        inits["sc"] = np.asarray(scales, np.float32)
        nodes, opset = [helper.make_node("Upsample", ["x", "sc"], ["y"])], 9
        refusal = r"^ValueError: node 'y' \(Upsample\): %d scales for %s" % (len(scales), re.escape(str(shape)))
    elif what == "expand_negative":
        target = list(shape)
        target[int(rng.integers(4))] = -int(rng.integers(1, 3))
        inits["t"] = np.asarray(target, np.int64)
        nodes = [helper.make_node("Expand", ["x", "t"], ["y"])]
        refusal = r"^ValueError: node 'y' \(Expand\): target shape %s has a negative extent" % re.escape(str(target))
    elif what.startswith("gather_"):
        n = int(rng.integers(2, 5))
        inputs, feeds = [("x", [shape[0], n])], {"x": _data(rng, [shape[0], n])}
        data, index = _data(rng, [n, n]), int(rng.integers(n))
        if what == "gather_data":
            inputs.append(("d", [n, n]))
            feeds["d"], inits["i"] = data, np.asarray(index, np.int64)
            told = "its data 'd' must be a constant, not computed at run time"
        elif what == "gather_indices":
            inputs.append(("i", [], np.int64))
            feeds["i"], inits["d"] = np.asarray(index, np.int64), data
            told = "its indices 'i' must be a constant, not computed at run time"
        else:
            index = int(pick(rng, [n, n + 1, -n - 1]))
            inits["d"], inits["i"] = data, np.asarray(index, np.int64)
        nodes = [helper.make_node("Gather", ["d", "i"], ["g"]), helper.make_node("Add", ["x", "g"], ["y"])]
        refusal = r"^ValueError: node 'g' \(Gather\): index %d is out of range for an axis of %d" % (index, n) \
            if what == "gather_beyond" else r"^ValueError: Unable to determine Gather op output\.\nnode 'g' \(Gather\): " + \
            re.escape(told)
    elif what == "concat_ranks":
        inputs.append(("o", shape[:3]))
        feeds["o"] = _data(rng, shape[:3])
        nodes = [helper.make_node("Concat", ["x", "o"], ["y"], axis=1)]
        refusal = r"^ValueError: node 'y' \(Concat\): 'o' of shape %s has another rank" % re.escape(str(shape[:3]))
    else:
        inits["s"] = np.float32(rng.standard_normal())
        nodes = [helper.make_node("MatMul", ["x", "s"] if rng.integers(2) else ["s", "x"], ["y"])]
        refusal = r"^ValueError: node 'y' \(MatMul\) multiplies a scalar"
    form.update(misfit=what, refusal=refusal)
    return nodes, inputs, ["y"], inits, opset, feeds, [ref], form, None


def _qlinear_pool_last(rng, form):
    """QLinearAveragePool of channels-last codes [N, H, W, C] (channels_last 1), over a window with
    strides and pads, counting the padded cells or not: the file pools the height and width of the
    layout the model gives (codes within one of the reference's)."""
    n, c, h, w = _shape4(rng)
    x = rng.integers(0, 256, [n, h, w, c]).astype(np.uint8)
    sx, zx = np.float32(0.02), np.uint8(int(rng.integers(100, 156)))
    k = [int(rng.integers(1, min(3, h) + 1)), int(rng.integers(1, min(3, w) + 1))]
    strides = [int(v) for v in rng.integers(1, 3, 2)]
    pads = [int(rng.integers(0, k[i % 2] // 2 + 1)) for i in range(4)]
    counted = int(rng.integers(2))
    real = dequantize_ref(x, sx, zx).transpose(0, 3, 1, 2).astype(np.float64)
    pooled = avg_pool(real, k, strides, pads, counted).transpose(0, 2, 3, 1)
    sy, zy = _qparams(float(pooled.min()), float(pooled.max()), np.uint8, rng)
    attrs = dict(channels_last=1, kernel_shape=k, **_lean(rng, dict(strides=strides, pads=pads, count_include_pad=counted),
                                                           {"strides": [1, 1], "pads": [0, 0, 0, 0],
                                                            "count_include_pad": 0}, form))
    inits = {"sx": sx, "zx": zx, "sy": sy, "zy": zy}
    node = helper.make_node("QLinearAveragePool", ["x", "sx", "zx", "sy", "zy"], ["y"], domain="com.microsoft", **attrs)
    form.update(shape=[n, h, w, c], k=k, strides=strides, pads=pads, count_include_pad=counted)
    return [node], [("x", [n, h, w, c], np.uint8)], ["y"], inits, 13, {"x": x}, \
        [quantize_ref(pooled, sy, zy, dtype=np.uint8)], form, [("codes", 1)]


def edge_forms(rng, turn=None):
    """Forms at the edges of what a translator or the model's reader takes, in turn over EDGE_FORMS
    where a turn is given: Shape over every span of its input (_shape_span), an operator meeting an
    extent its input declares unknown (_unknown_extent), Reshape targets (_reshape_target), Resize
    keeping its aspect ratio (_resize_aspect), ReduceMean over no axes (_reduce_all), a model cut
    short inside its graph's length (_graph_cut_short), the upsampling chain broken otherwise
    (_upsample_variant), initialiser data given by hand (_tensor_data), operands an operator cannot
    read (_operand_misfit), QLinearAveragePool of channels-last codes (_qlinear_pool_last), an open
    input shape without default_shape (_default_shape_default). Those with
    kinds of their own take them in turn too."""
    # (the sub-turn of a form: how many times it came before in the rounds of EDGE_FORMS)
    sub = None
    if turn is not None:
        what = EDGE_FORMS[turn % len(EDGE_FORMS)]
        sub = turn // len(EDGE_FORMS) * EDGE_FORMS.count(what) + EDGE_FORMS[:turn % len(EDGE_FORMS)].count(what)

    def in_turn(make, kinds):
        return lambda r, f: make(r, f, int(r.integers(len(kinds))) if sub is None else sub)
    return _in_turn(rng, turn, "edge_forms", EDGE_FORMS, {
        "shape_span": _shape_span, "graph_cut_short": _graph_cut_short, "reshape_target": _reshape_target,
        "reduce_all": _reduce_all, "resize_aspect": _resize_aspect, "upsample_variant": _upsample_variant,
        "tensor_data": in_turn(_tensor_data, TENSOR_DATA), "operand_misfit": in_turn(_operand_misfit, OPERAND_MISFITS),
        "unknown_extent": in_turn(_unknown_extent, UNKNOWN_READERS), "qlinear_pool_last": _qlinear_pool_last,
        "default_shape_default": _default_shape_default})

# ---- the forms of a family of FAMILIES, in turn ----

REACH_FORMS = ["split_cut", "expanded_codes_repeated", "resize_bounds", "opset_domain", "axis_outside",
               "ceil_window", "model_misfit", "codes_unknown_extent"]
REPEATED_READS = ["same", "scales", "zeros"]


def _split_cut(rng, form):
    """Split into two or three parts, one of them (the first, the last or one between) read by a
    Relu and then alone or beside a sibling part into t, the siblings also read apart: the
    subgraph_names variant cuts at that part, kept while its siblings are cut away, or past it
    (taken as an input of the file, the other results of its node computed beside it or not)."""
    rank = int(rng.integers(2, 5))
    parts = int(rng.integers(2, 4))
    shape = [int(rng.integers(1, 4)) for _ in range(rank)]
    axis = int(rng.integers(rank))
    shape[axis] = parts * int(rng.integers(1, 3))
    x = _data(rng, shape)
    names = ["s%d" % i for i in range(parts)]
    values = np.split(x.astype(np.float64), parts, axis)
    kept = int(pick(rng, [0, parts - 1, int(rng.integers(parts))]))
    beside = pick(rng, ["alone", "sibling"])
    opset = int(pick(rng, [11, 13]))
    sizes = np.full(parts, shape[axis] // parts, np.int64)
    written = axis - rank if rng.integers(2) else axis
    if opset >= 13:
        nodes, inits = [helper.make_node("Split", ["x", "sizes"], names, axis=written)], {"sizes": sizes}
    else:
        nodes, inits = [helper.make_node("Split", ["x"], names, axis=written, split=[int(v) for v in sizes])], {}
    c = names[kept]
    r = np.maximum(values[kept], 0)
    nodes.append(helper.make_node("Relu", [c], ["r"]))
    if beside == "alone":
        inits["k"] = np.float32(pick(rng, [0.5, 2.0, -1.5]))
        nodes.append(helper.make_node("Mul", ["r", "k"], ["t"]))
        t = r * inits["k"]
        sibling = None
    else:
        sibling = int(pick(rng, [i for i in range(parts) if i != kept]))
        nodes.append(helper.make_node("Add", ["r", names[sibling]], ["t"]))
        t = r + values[sibling]
    nodes.append(helper.make_node("Sigmoid", ["t"], ["y"]))
    outputs, refs = ["y"], [1 / (1 + np.exp(-t))]
    for i in range(parts):
        if i != kept and i != sibling:
            nodes.append(helper.make_node("Tanh", [names[i]], ["o%d" % i]))
            outputs.append("o%d" % i)
            refs.append(np.tanh(values[i]))
    form.update(shape=shape, axis=written, parts=parts, kept=kept, beside=beside, input_format="none")
    cut = _Cut({c: (values[kept].astype(np.float32), ("float",), "same"), "t": (t.astype(np.float32), ("float",), "same")})
    return nodes, [("x", shape)], outputs, inits, opset, {"x": x}, refs, form, None, cut


RESIZE_BOUNDS = ["out_zero", "out_beyond", "in_one", "in_beyond", "scale_finest", "scale_too_fine"]


def _resize_bounds(rng, form, bound):
    """A nearest Resize (asymmetric, rounding down) at the bounds of the extents and scales whose
    sampling the importer checks, on the height or the width: an output extent of 0 (refused), one
    past 2^20 or an input extent past it (refused), an input extent of 1 (by value), a scale of
    2^-40, the finest checked (its output extent of 0 refused so), and of 2^-41 (refused as too
    fine)."""
    on = int(rng.integers(2))
    shape = [1, 1, int(rng.integers(2, 4)), int(rng.integers(2, 4))]
    scales = [1.0, 1.0, float(pick(rng, [1.0, 2.0])), float(pick(rng, [1.0, 2.0]))]
    sizes = None
    k = 2 + on
    if bound == "out_zero":
        shape[k], scales[k] = int(pick(rng, [2, 3])), 0.25
    elif bound == "out_beyond":
        shape[k], scales[k] = int(pick(rng, [17, 20])), 65536.0
    elif bound == "in_one":
        shape[k], scales[k] = 1, float(pick(rng, [1.0, 2.0, 3.0]))
    elif bound == "in_beyond":
        shape, scales = [1, 1, 1, 1], [1.0, 1.0, 1.0, 1.0]
        shape[k] = (1 << 20) + 1
        sizes = [1, 1, 1, 1]
        sizes[k] = 2
    else:
        shape[k], scales[k] = int(pick(rng, [2, 3])), 2.0 ** (-40 if bound == "scale_finest" else -41)
    out = sizes or [int(math.floor(n * np.float32(f))) for n, f in zip(shape, scales)]
    x = _data(rng, shape)
    attrs = dict(mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    if sizes:
        node = helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], **attrs)
        inits = {"sizes": np.asarray(sizes, np.int64)}
    else:
        node = helper.make_node("Resize", ["x", "", "scales"], ["y"], **attrs)
        inits = {"scales": np.asarray(scales, np.float32)}
    form.update(bound=bound, on="width" if on else "height", shape=shape, out=out)
    if bound == "scale_too_fine":
        form["refusal"] = (r"Resize \(node 'y': its scales cannot be checked: a scale of the height or width lies "
                           r"outside \[2\^-16, 2\^16\]\)")
    elif min(out[2:]) < 1 or max(out[2:] + shape[2:]) > 1 << 20:
        form["refusal"] = (r"Resize \(node 'y': its sampling cannot be checked for extents %d -> %d \(known extents "
                           r"up to 2\^20 are\)\)" % (shape[k], out[k]))
    if form.get("refusal"):
        return [node], [("x", shape)], ["y"], inits, 13, {"x": x}, [np.zeros(1)], form, None
    ref = x.astype(np.float64)
    for a in (2, 3):
        ref = take(ref, a, onnx_sources(shape[a], out[a], Fraction(scales[a]), "nearest", "asymmetric", "floor"),
                    "nearest")
    return [node], [("x", shape)], ["y"], inits, 13, {"x": x}, [ref], form, None


def _opset_domain(rng, form):
    """Softmax of rank 3 or 4 along an axis before its last, whose meaning changed at operator set
    13 (before, the axes from it on are flattened into one), in a model that names its default
    operator set by the domain "ai.onnx" rather than the empty one: the converter must read the
    version given there."""
    rank = int(rng.integers(3, 5))
    shape = [int(rng.integers(1, 4))] + [int(rng.integers(2, 5)) for _ in range(rank - 1)]
    axis = int(pick(rng, [a for a in range(-rank, rank - 1) if a != -1]))
    opset = int(pick(rng, [7, 8, 11, 12, 13]))
    # (drawn apart) below operator set 13, half the time the axis is 1 and left out: the default the
    # version gives, which keeps a batch's entries apart
    bare = opset < 13 and bool(apart(rng, 59).integers(2))
    axis = 1 if bare else axis
    x = _data(rng, shape)

    def named(data):
        model = onnx.load_from_string(data)
        for o in model.opset_import:
            if o.domain == "":
                o.domain = "ai.onnx"
        return model.SerializeToString()
    form.update(shape=shape, axis=axis, edit=named, **({"left_out": ["axis"]} if bare else {}))
    return [helper.make_node("Softmax", ["x"], ["y"], **({} if bare else {"axis": axis}))], [("x", shape)], ["y"], {}, \
        opset, {"x": x}, [softmax_ref(x.astype(np.float64), axis, opset)], form, None


AXIS_OUTSIDE = ["Split", "Concat", "Gather", "Softmax", "Flatten", "QLinearConcat", "Split", "QLinearConcat"]


def _axis_outside(rng, form, turn):
    """An operator's axis one before the first counted from the back or one past the last (in turn
    over AXIS_OUTSIDE, each side in turn), QLinearConcat's too: refused naming the node and the
    bounds."""
    op, below = AXIS_OUTSIDE[turn % len(AXIS_OUTSIDE)], turn // len(AXIS_OUTSIDE) % 2 == 0
    if op != "QLinearConcat":
        return _axis_beyond(rng, form, turn, op, below)
    rank = int(rng.integers(1, 5))
    shape = [int(pick(rng, [1, 2, 3])) for _ in range(rank)]
    bad = -rank - 1 if below else rank
    x = rng.integers(0, 256, size=shape).astype(np.uint8)
    inits = {"s0": np.float32(0.05), "z0": np.uint8(128), "s1": np.float32(0.04), "z1": np.uint8(120),
             "c": rng.integers(0, 256, size=shape).astype(np.uint8), "sy": np.float32(0.1), "zy": np.uint8(128)}
    node = helper.make_node("QLinearConcat", ["sy", "zy", "x", "s0", "z0", "c", "s1", "z1"], ["y"],
                            domain="com.microsoft", axis=bad)
    form.update(op=op, shape=shape, axis=bad, refusal=r"attribute 'axis' of node 'y' \(QLinearConcat\) is %d, "
                                                      r"outside the axes of %s" % (bad, _shape_pattern(shape)))
    return [node], [("x", shape, np.uint8)], ["y"], inits, 13, {"x": x}, [np.zeros(shape, np.uint8)], form, None


def _ceil_window(rng, form, turn):
    """A MaxPool or AveragePool in ceil mode whose window is longer than its padded input on both
    axes, by less than its stride: one output, of every cell of the input (by value); on the other
    turns longer by the stride on one axis, which leaves no output (refused)."""
    op = pick(rng, ["MaxPool", "AveragePool"])
    shape = _shape4(rng)
    strides = [int(rng.integers(2, 4)), int(rng.integers(2, 4))]
    pads = [int(rng.integers(0, 2)) for _ in range(4)]
    over = [int(rng.integers(1, strides[a])) for a in range(2)]
    refused = turn % 2 == 1
    if refused:
        a = int(rng.integers(2))
        over[a] = strides[a]
    k = [shape[2 + a] + pads[a] + pads[a + 2] + over[a] for a in range(2)]
    attrs = dict(kernel_shape=k, strides=strides, pads=pads, ceil_mode=1)
    x = _data(rng, shape)
    form.update(op=op, shape=shape, window=k, strides=strides, pads=pads, over=over)
    if refused:
        form["refusal"] = r"^ValueError: node 'y': the window is larger than its padded input"
        ref = np.zeros(1)
    else:
        reduce = np.max if op == "MaxPool" else np.mean
        ref = reduce(x.astype(np.float64), axis=(2, 3), keepdims=True)
    return [helper.make_node(op, ["x"], ["y"], **attrs)], [("x", shape)], ["y"], {}, 13, {"x": x}, [ref], form, None


MODEL_MISFITS = ["defined_twice", "input_kind", "untyped_attributes", "element_type", "quantise_unsigned",
                 "relu_unsigned", "gemm_beta", "window_overflow", "cut_name_unknown", "axis_of_one_scale"]


def _map_type(value):
    """The type of a map from int64 keys to values of type `value`."""
    t = onnx.TypeProto()
    t.map_type.key_type = TensorProto.INT64
    t.map_type.value_type.CopyFrom(value)
    return t


def _model_misfit(rng, form, turn):
    """What a model's own fields say, in turn over MODEL_MISFITS: a tensor defined twice (by two
    nodes, a node and a graph input or an initialiser, or two initialisers), a graph input that is
    no tensor or of an element type not read (each refused, naming the tensor); attributes written
    without their type, read by the field that holds the value; QuantizeLinear without its zero
    point (uint8 codes of zero point 0) and a Relu of uint8 codes (max(c, 0) = c), by value; Gemm
    whose beta other than 1 scales a C computed at run time (refused, naming the node and C); a Conv
    whose dilated window passes the 64-bit range (refused, naming what it was given); subgraph_names
    naming a tensor the model does not have among its inputs or its outputs, which leaves that side
    uncut (the whole model, by value); QuantizeLinear and DequantizeLinear of one scale whose axis
    lies outside their operand's axes, which one scale has no use for (by value)."""
    what = MODEL_MISFITS[turn % len(MODEL_MISFITS)]
    sub = turn // len(MODEL_MISFITS)
    shape = [_batch(), int(rng.integers(2, 4)), int(rng.integers(2, 4)), int(rng.integers(2, 5))]
    x = _data(rng, shape)
    form.update(misfit=what)
    if what == "defined_twice":
        how = ["nodes", "named_nodes", "input", "initialiser", "initialisers"][sub % 5]
        nodes = [helper.make_node("Relu", ["x"], ["r"], name="first" if how == "named_nodes" else ""),
                 helper.make_node("Tanh", ["r"], ["t"], name="second" if how == "named_nodes" else ""),
                 helper.make_node("Add", ["t", "w"], ["y"])]
        inits = {"w": _data(rng, shape[1:])}
        twice = {"nodes": ("r", "the output of node 0 \\(Relu\\)", "the output of node 1 \\(Tanh\\)"),
                 "named_nodes": ("r", "the output of node 0 'first' \\(Relu\\)",
                                 "the output of node 1 'second' \\(Tanh\\)"),
                 "input": ("x", "a graph input", "the output of node 1 \\(Tanh\\)"),
                 "initialiser": ("w", "an initialiser", "the output of node 1 \\(Tanh\\)"),
                 "initialisers": ("w", "an initialiser", "an initialiser")}[how]

        def twice_defined(data):
            model = onnx.load_from_string(data)
            if how == "initialisers":
                model.graph.initializer.append(model.graph.initializer[0])
            else:
                model.graph.node[1].output[0] = twice[0]
                model.graph.node[2].input[0] = twice[0]
            return model.SerializeToString()
        form.update(how=how, edit=twice_defined, refusal=r"^ValueError: The model defines tensor '%s' twice: as %s and "
                                                         r"as %s" % twice)
        return nodes, [("x", shape)], ["y"], inits, 13, {"x": x}, [np.zeros(1)], form, None
    if what == "input_kind":
        kind = ["sequence", "optional value", "map", "sparse tensor"][sub % 4]
        elem = helper.make_tensor_type_proto(TensorProto.FLOAT, shape)
        given = {"sequence": lambda: helper.make_sequence_type_proto(elem),
                 "optional value": lambda: helper.make_optional_type_proto(elem),
                 "map": lambda: _map_type(elem),
                 "sparse tensor": lambda: helper.make_sparse_tensor_type_proto(TensorProto.FLOAT, shape)}[kind]()

        def retyped(data):
            model = onnx.load_from_string(data)
            model.graph.input[0].type.CopyFrom(given)
            return model.SerializeToString()
        form.update(kind_given=kind, edit=retyped, refusal=r"^ValueError: graph input 'x' is %s %s: only tensors are "
                                                          r"converted" % ("an" if kind[0] == "o" else "a", kind))
        return [helper.make_node("Relu", ["x"], ["y"])], [("x", shape)], ["y"], {}, 13, {"x": x}, [np.zeros(1)], \
            form, None
    if what == "element_type":
        code, name = [(16, " \\(bfloat16\\)"), (0, " \\(undefined\\)"), (int(pick(rng, [17, 18, 19, 20])), "")][sub % 3]

        def retyped(data):
            model = onnx.load_from_string(data)
            model.graph.input[0].type.tensor_type.elem_type = code
            return model.SerializeToString()
        form.update(code=code, edit=retyped, refusal=r"tensor 'x' has ONNX element type %d%s, which is not read" % (
            code, name))
        return [helper.make_node("Relu", ["x"], ["y"])], [("x", shape)], ["y"], {}, 13, {"x": x}, [np.zeros(1)], \
            form, None
    if what == "untyped_attributes":
        # Add of a Constant (a tensor), LeakyRelu (a float), Pad (ints, a string, a float), Upsample
        # (floats, a string), Softmax (an int), at operator set 7 or 8
        opset = int(pick(rng, [7, 8]))
        c = _data(rng, shape[1:])
        alpha = float(pick(rng, [0.1, 0.25, 0.5]))
        pads = [0, 0, int(rng.integers(0, 2)), int(rng.integers(0, 2)), 0, 0, int(rng.integers(0, 2)), 1]
        value = float(pick(rng, [0.0, 0.5, -1.0]))
        scales = [1.0, 1.0, float(pick(rng, [1.0, 2.0])), float(pick(rng, [2.0, 3.0]))]
        nodes = [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(c)),
                 helper.make_node("Add", ["x", "c"], ["a"]),
                 helper.make_node("LeakyRelu", ["a"], ["l"], alpha=alpha),
                 helper.make_node("Pad", ["l"], ["p"], pads=pads, mode="constant", value=value),
                 helper.make_node("Upsample", ["p"], ["u"], scales=scales, mode="nearest"),
                 helper.make_node("Softmax", ["u"], ["y"], axis=1)]
        a = x.astype(np.float64) + c
        v = np.where(a >= 0, a, alpha * a)
        v = np.pad(v, [(pads[k], pads[k + 4]) for k in range(4)], constant_values=value)
        v = np.repeat(np.repeat(v, int(scales[2]), 2), int(scales[3]), 3)

        def untyped(data):
            model = onnx.load_from_string(data)
            for n in model.graph.node:
                for at in n.attribute:
                    at.type = onnx.AttributeProto.UNDEFINED
            return model.SerializeToString()
        form.update(edit=untyped, alpha=alpha, pads=pads, value=value, scales=scales)
        return nodes, [("x", shape)], ["y"], {}, opset, {"x": x}, [softmax_ref(v, 1, opset)], form, None
    if what == "gemm_beta":
        m, k, n = int(rng.integers(1, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))
        inits = {"b": _data(rng, [k, n])}
        feeds = {"x": _data(rng, [m, k]), "c": _data(rng, [m, n])}
        alpha = {} if sub % 2 else {"alpha": 1.0}
        node = helper.make_node("Gemm", ["x", "b", "c"], ["y"], beta=float(pick(rng, [0.5, 2.0, -1.0])), **alpha)
        form.update(refusal=r"node 'y' \(Gemm\): beta other than 1 needs a constant float C")
        return [node], [("x", [m, k]), ("c", [m, n])], ["y"], inits, 13, feeds, [np.zeros(1)], form, None
    if what == "window_overflow":
        dilations = [1, 1]
        dilations[sub % 2] = int(pick(rng, [1 << 62, (1 << 63) - 1]))
        # (a height and width the window of 3 fits undilated)
        shape[2:] = [int(rng.integers(3, 6)), int(rng.integers(3, 6))]
        x = _data(rng, shape)
        w = _data(rng, [2, shape[1], 3, 3])
        # (drawn apart: pads of four other amounts half the time, which the message gives in their order)
        pads = [int(v) for v in apart(rng, 33).permutation(4)] if apart(rng, 34).integers(2) else [0, 0, 0, 0]
        form.update(dilations=dilations, pads=pads, refusal=r"^ValueError: node 'y' \(Conv\): its window \[3, 3\] of "
                    r"strides \[1, 1\], dilations \[%d, %d\] and pads \[%d, %d, %d, %d\] over the input \[[0-9, ]+\] "
                    r"passes the 64-bit integer range" % tuple(dilations + pads))
        return [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], dilations=dilations,
                                 **({"pads": pads} if any(pads) else {}))], \
            [("x", shape)], ["y"], {"w": w}, 13, {"x": x}, [np.zeros(1)], form, None
    if what == "cut_name_unknown":
        side = sub % 2
        names = [["x"], ["y"]]
        names[side].insert(int(rng.integers(2)), "nowhere")
        form.update(side="outputs" if side else "inputs", options={"subgraph_names": names})
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Tanh", ["r"], ["y"])]
        return nodes, [("x", shape)], ["y"], {}, 13, {"x": x}, [np.tanh(np.maximum(x.astype(np.float64), 0))], \
            form, None
    s = np.float32(pick(rng, [0.02, 0.05, 0.1]))
    if what == "axis_of_one_scale":
        z = np.int8(pick(rng, [-10, 0, 7]))
        beyond = [len(shape) + int(rng.integers(0, 3)), -len(shape) - 1 - int(rng.integers(0, 3))]
        if sub % 2:
            beyond.reverse()
        q = quantize_ref(x.astype(np.float64), s, z, dtype=np.int8)
        nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=beyond[0]),
                 helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=beyond[1])]
        form.update(axes=beyond)
        return nodes, [("x", shape)], ["y"], {"s": s, "z": z}, 13, {"x": x}, [dequantize_ref(q, s, z)], form, \
            [("step", float(s))]
    if what == "quantise_unsigned":
        q = quantize_ref(x.astype(np.float64), s, 0, dtype=np.uint8)
        nodes = [helper.make_node("QuantizeLinear", ["x", "s"], ["q"])]
        if sub % 2:
            nodes.append(helper.make_node("DequantizeLinear", ["q", "s"], ["y"]))
            return nodes, [("x", shape)], ["y"], {"s": s}, 13, {"x": x}, [dequantize_ref(q, s, 0)], form, \
                [("step", float(s))]
        nodes.append(helper.make_node("Identity", ["q"], ["y"]))
        return nodes, [("x", shape)], ["y"], {"s": s}, 13, {"x": x}, [q], form, [("codes", 1)]
    z = np.uint8(pick(rng, [0, 100, 128, 200]))
    q = quantize_ref(x.astype(np.float64), s, z, dtype=np.uint8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]), helper.make_node("Relu", ["q"], ["r"]),
             helper.make_node("DequantizeLinear", ["r", "s", "z"], ["y"])]
    form.update(zero=int(z))
    return nodes, [("x", shape)], ["y"], {"s": s, "z": z}, 13, {"x": x}, [dequantize_ref(q, s, z)], form, \
        [("step", float(s))]


UNKNOWN_MOVERS = ["Slice", "Concat", "Pad", "Transpose"]


def _codes_unknown_extent(rng, form, turn):
    """uint8 codes of a graph input whose extent along one axis is declared unknown, moved by a
    Slice, Concat or Pad along another axis or by a Transpose, then read by a DequantizeLinear per
    channel along that axis: no one axis of the input holds the reader's entries, refused naming
    the node that moves them."""
    mover = UNKNOWN_MOVERS[turn % len(UNKNOWN_MOVERS)]
    shape = [1, int(rng.integers(2, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))]
    unknown = -int(rng.integers(2, 5))
    axis = int(rng.integers(1, 4))
    other = int(pick(rng, [a for a in (1, 2, 3) if a != axis]))
    entries = shape[axis]
    inits = {"s": rng.uniform(0.01, 0.1, entries).astype(np.float32),
             "z": rng.integers(100, 156, entries).astype(np.uint8)}
    declared = list(shape)
    declared[axis] = unknown
    moved = list(declared)
    if mover == "Slice":
        inits.update(st=np.asarray([0], np.int64), en=np.asarray([1], np.int64), ax=np.asarray([other], np.int64))
        node = helper.make_node("Slice", ["x", "st", "en", "ax"], ["m"])
        moved[other] = 1
    elif mover == "Concat":
        node = helper.make_node("Concat", ["x", "x"], ["m"], axis=other)
        moved[other] *= 2
    elif mover == "Pad":
        pads = [0] * 8
        pads[other + 4] = 1
        inits["p"] = np.asarray(pads, np.int64)
        node = helper.make_node("Pad", ["x", "p"], ["m"])
        moved[other] += 1
    else:
        perm = [0, 1, 2, 3]
        perm[axis], perm[other] = perm[other], perm[axis]
        node = helper.make_node("Transpose", ["x"], ["m"], perm=perm)
        moved = [declared[p] for p in perm]
        axis = other

    def declare(data):
        model = onnx.load_from_string(data)
        model.graph.input[0].type.tensor_type.shape.dim[declared.index(unknown)].dim_value = unknown
        return model.SerializeToString()
    form.update(mover=mover, shape=declared, axis=axis, edit=declare,
                refusal=r"^ValueError: node 'm' \(%s\) moves codes read with scale \[[^]]*\] and zero point "
                        r"\[[^]]*\] along axis %d of %s, which no one axis of %s holds" % (
                            mover, axis, re.escape(str(moved)), re.escape(str(declared))))
    x = rng.integers(0, 256, size=shape).astype(np.uint8)
    return [node, helper.make_node("DequantizeLinear", ["m", "s", "z"], ["y"], axis=axis)], \
        [("x", shape, np.uint8)], ["y"], inits, 13, {"x": x}, [np.zeros(1)], form, None


def reach_forms(rng, turn=None):
    """Forms at the reach of the importer's rules, in turn over REACH_FORMS where a turn is given: a
    cut at one result of a Split beside others (_split_cut), codes of a graph input read per
    channel after an Expand on an axis it repeats, with one quantisation repeated or entries that
    differ (refused), a nearest Resize at the bounds of the extents and scales it checks
    (_resize_bounds), Softmax in a model that names its operator set by the domain "ai.onnx"
    (_opset_domain), an axis outside its operand's on either side (_axis_outside), a pool in ceil
    mode whose window passes its padded input (_ceil_window), what a model's own fields say
    (_model_misfit), codes of an unknown extent read per channel along it (_codes_unknown_extent)."""
    sub = None if turn is None else turn // len(REACH_FORMS)

    def in_turn(make, kinds):
        return lambda r, f: make(r, f, kinds[int(r.integers(len(kinds))) if sub is None else sub % len(kinds)])
    return _in_turn(rng, turn, "reach_forms", REACH_FORMS, {
        "split_cut": _split_cut,
        "expanded_codes_repeated": in_turn(lambda r, f, k: _expanded_codes(r, f, True, k), REPEATED_READS),
        "resize_bounds": in_turn(_resize_bounds, RESIZE_BOUNDS), "opset_domain": _opset_domain,
        "axis_outside": lambda r, f: _axis_outside(r, f, int(r.integers(16)) if sub is None else sub),
        "ceil_window": lambda r, f: _ceil_window(r, f, int(r.integers(2)) if sub is None else sub),
        "model_misfit": lambda r, f: _model_misfit(r, f, int(r.integers(60)) if sub is None else sub),
        "codes_unknown_extent": lambda r, f: _codes_unknown_extent(r, f, int(r.integers(4)) if sub is None else sub)})


# ---- codes read by several readers, transpose pairs at an output, BatchNormalization of per-element
# ---- statistics (families of FAMILIES) ----

# How the later readers of codes_read_twice declare the codes, beside the first reader's quantisation.
READINGS = ["zero", "zero", "double", "half", "zero and scale", "same"]
TWICE_READERS = ["DequantizeLinear", "QLinearSigmoid", "QLinearSigmoid", "QLinearLeakyRelu"]


def codes_read_twice(rng, turn=None):
    """8-bit codes of a graph input (or a Reshape of them) read by two to four readers: the first
    declares one quantisation, the others one drawn in relation to it (the same scale with the zero
    point moved, the scale doubled or halved, both, or the same), each a DequantizeLinear, a
    QLinearSigmoid or a QLinearLeakyRelu: every reader reads the codes as it declares them,
    whatever the order."""
    dtype = np.dtype(pick(rng, [np.uint8, np.uint8, np.int8]))
    info = np.iinfo(dtype)
    shape = [int(rng.integers(1, 4)) for _ in range(int(rng.integers(1, 4)))]
    codes = rng.integers(int(info.min), int(info.max) + 1, shape).astype(dtype)
    c = _Chain(rng, dtype)
    s0 = np.float32(pick(rng, [0.02, 0.05, 0.1]))
    z0 = int(rng.integers(int(info.min) + 48, int(info.max) - 47))
    reading = str(pick(rng, READINGS))
    s1, z1 = s0, z0
    if "zero" in reading:
        z1 = z0 + int(pick(rng, [1, -1, 3, 40]))
    if reading in ("double", "zero and scale"):
        s1 = np.float32(s0 * 2)
    elif reading == "half":
        s1 = np.float32(s0 / 2)
    n = int(rng.integers(2, 5))
    readers = [str(pick(rng, TWICE_READERS)) for _ in range(n)]
    src = "x"
    if rng.integers(3) == 0:   # (through a move of the codes)
        flat = [int(np.prod(shape))]
        c.nodes.append(helper.make_node("Reshape", ["x", c.param("shape", np.asarray(flat, np.int64))], ["m"]))
        src, codes = "m", codes.reshape(flat)
    outputs, refs, compare = [], [], []
    for k, op in enumerate(readers):
        s, z = (s0, z0) if k == 0 else (s1, z1)
        zero = np.asarray(z).astype(dtype)[()]
        real = dequantize_ref(codes, s, zero)
        out = "r%d" % k
        ins = [src, c.param("s", np.float32(s)), c.param("z", zero)]
        if op == "DequantizeLinear":
            c.nodes.append(helper.make_node(op, ins, [out]))
            refs.append(real)
            compare.append(("step", float(s)))
        else:
            alpha = float(pick(rng, [0.01, 0.1, 0.3]))
            value = 1 / (1 + np.exp(-real)) if op == "QLinearSigmoid" else np.where(real < 0, alpha * real, real)
            ys, yz, q = c.quantise(value)
            c.nodes.append(helper.make_node(op, ins + [c.param("s", ys), c.param("z", yz)], [out], domain="com.microsoft",
                                            **({"alpha": alpha} if op == "QLinearLeakyRelu" else {})))
            refs.append(q)
            compare.append(("codes", 1))
        outputs.append(out)
    form = dict(kind="codes_read_twice", readers=readers, reading=reading, dtype=dtype.name, moved=src == "m")
    return c.nodes, [("x", shape, dtype)], outputs, c.inits, 13, {"x": codes.reshape(shape)}, refs, form, compare


# The moves and readers of constant_codes_moved.
CODE_MOVERS = ["Transpose", "Transpose", "Reshape", "Squeeze", "Identity"]
CODE_READERS = ["QLinearAveragePool", "QLinearGlobalAveragePool", "MaxPool", "QLinearConv", "DequantizeLinear"]


def constant_codes_moved(rng, turn=None):
    """8-bit codes of an initialiser (a graph input in a quarter of the models, whose file is right)
    moved by a Transpose of any permutation, a Reshape, a Squeeze or an Identity into an image [N, C,
    H, W] that a reader reads with a quantisation of its own: QLinearAveragePool,
    QLinearGlobalAveragePool, MaxPool then DequantizeLinear, QLinearConv, or DequantizeLinear then
    Conv; in half the models a DequantizeLinear reads the initialiser as well, at another scale or
    zero point (an output of its own). The file reads the constant's codes as each reader declares
    them, through the move."""
    dtype = np.dtype(pick(rng, [np.uint8, np.int8]))
    info = np.iinfo(dtype)
    c = _Chain(rng, dtype)
    target = [int(rng.integers(1, 3)), int(rng.integers(1, 4)), int(rng.integers(2, 5)), int(rng.integers(2, 5))]
    mover, reader = str(pick(rng, CODE_MOVERS)), str(pick(rng, CODE_READERS))
    source = list(target)
    attrs, extra = {}, []
    if mover == "Transpose":
        # (the one that lays NHWC data out as NCHW, which the layout step's own transpose before an image
        # reader cancels; one that swaps the channels and height; or any)
        perm = [int(v) for v in pick(rng, [[0, 3, 1, 2], [0, 2, 1, 3], rng.permutation(4)])]
        source = [0] * 4
        for k, p in enumerate(perm):
            source[p] = target[k]
        attrs["perm"] = perm
    elif mover == "Reshape":
        source = pick(rng, [[target[0] * target[1], target[2], target[3]], [target[0], target[1] * target[2] * target[3]],
                            [int(np.prod(target))]])
        extra = [c.param("shape", np.asarray(target, np.int64))]
    elif mover == "Squeeze":
        at = int(rng.integers(5))
        source = target[:at] + [1] + target[at:]
        extra = [c.param("axes", np.asarray([at], np.int64))]
    codes = rng.integers(int(info.min) + 10, int(info.max) - 9, source).astype(dtype)
    moved_codes = codes.transpose(attrs["perm"]) if mover == "Transpose" else codes.reshape(target)
    constant = rng.integers(4) > 0
    if constant:
        c.inits["k"] = codes
    c.nodes.append(helper.make_node(mover, ["k"] + extra, ["m"], **attrs))
    s0 = np.float32(pick(rng, [0.02, 0.05, 0.1]))
    z0 = np.asarray(int(rng.integers(int(info.min) + 40, int(info.max) - 39))).astype(dtype)[()]
    real = dequantize_ref(moved_codes, s0, z0)
    sx, zx = c.param("s", s0), c.param("z", z0)
    outputs, refs, compare = [], [], []
    form = dict(kind="constant_codes_moved", dtype=dtype.name, mover=mover, reader=reader, constant=bool(constant),
                perm=attrs.get("perm"))
    if reader == "QLinearAveragePool":
        k = [int(rng.integers(1, min(3, target[2]) + 1)), int(rng.integers(1, min(3, target[3]) + 1))]
        value = avg_pool(real, k, [1, 1], [0, 0, 0, 0], 0)
        ys, yz, q = c.quantise(value)
        c.nodes.append(helper.make_node(reader, ["m", sx, zx, c.param("s", ys), c.param("z", yz)], ["y"],
                                        domain="com.microsoft", kernel_shape=k))
        refs.append(q)
        compare.append(("codes", 1))
    elif reader == "QLinearGlobalAveragePool":
        value = real.mean(axis=(2, 3), keepdims=True)
        ys, yz, q = c.quantise(value)
        c.nodes.append(helper.make_node(reader, ["m", sx, zx, c.param("s", ys), c.param("z", yz)], ["y"],
                                        domain="com.microsoft", channels_last=0))
        refs.append(q)
        compare.append(("codes", 1))
    elif reader == "MaxPool":
        k = [int(rng.integers(1, min(3, target[2]) + 1)), int(rng.integers(1, min(3, target[3]) + 1))]
        pooled = max_pool(moved_codes.astype(np.float64), k, [1, 1], [0, 0, 0, 0])
        c.nodes += [helper.make_node("MaxPool", ["m"], ["p"], kernel_shape=k),
                    helper.make_node("DequantizeLinear", ["p", sx, zx], ["y"])]
        refs.append(dequantize_ref(pooled.astype(dtype), s0, z0))
        compare.append(("step", float(s0)))
    elif reader == "QLinearConv":
        o = int(rng.integers(1, 4))
        w = rng.integers(-100, 101, (o, target[1], 1, 1)).astype(np.int8)
        ws = np.float32(pick(rng, [0.01, 0.02]))
        value = conv_any(real, dequantize_ref(w, ws, np.int8(0)), None, [0] * 4, [1, 1], [1, 1], 1)
        ys, yz, q = c.quantise(value)
        c.nodes.append(helper.make_node(reader, ["m", sx, zx, c.param("w", w), c.param("s", ws), c.param("z", np.int8(0)),
                                                 c.param("s", ys), c.param("z", yz)], ["y"]))
        refs.append(q)
        compare.append(("codes", 1))
    else:
        o = int(rng.integers(1, 4))
        w = (rng.standard_normal((o, target[1], 1, 1)) * 0.5).astype(np.float32)
        c.nodes += [helper.make_node("DequantizeLinear", ["m", sx, zx], ["d"]),
                    helper.make_node("Conv", ["d", c.param("w", w)], ["y"])]
        refs.append(conv_any(real, w, None, [0] * 4, [1, 1], [1, 1], 1))
        compare.append(("float",))
    outputs.append("y")
    if rng.integers(2):
        # (a second reader of the constant's codes, at another quantisation)
        s1 = np.float32(s0 * pick(rng, [2.0, 0.5, 1.0]))
        z1 = np.asarray(int(np.clip(int(z0) + int(pick(rng, [0, 3, -7, 20])), info.min, info.max))).astype(dtype)[()]
        if s1 == s0 and z1 == z0:
            z1 = np.asarray(int(z0) + 1).astype(dtype)[()]
        c.nodes.append(helper.make_node("DequantizeLinear", ["k", c.param("s", s1), c.param("z", z1)], ["r"]))
        outputs.append("r")
        refs.append(dequantize_ref(codes, s1, z1))
        compare.append(("step", float(s1)))
        form["second_reader"] = True
    inputs = [] if constant else [("k", source, dtype)]
    feeds = {} if constant else {"k": codes}
    return c.nodes, inputs, outputs, c.inits, 13, feeds, refs, form, compare


# The pairs of Transposes that cancel: axes 0 and 1 swapped, the first and last, any, or the identity.
PAIR_PERMS = ["swap", "ends", "any", "identity"]


def transpose_pair_output(rng, turn=None):
    """A Conv's result (or a graph input) moved by two Transposes that cancel (axes 0 and 1 swapped,
    the first and the last, any permutation, or the identity), the second a graph output that a
    Sigmoid reads too (another output) or not: the file cancels the pair, its outputs keep their
    values and names and its input its name."""
    shape = _shape4(rng)
    x = _data(rng, shape)
    producer, how, read = str(pick(rng, ["conv", "input"])), str(pick(rng, PAIR_PERMS)), bool(rng.integers(2))
    p = {"swap": [1, 0, 2, 3], "ends": [3, 1, 2, 0], "identity": [0, 1, 2, 3]}.get(how)
    if p is None:
        p = [int(v) for v in rng.permutation(4)]
    nodes, inits, value = [], {}, x.astype(np.float64)
    i = "x"
    if producer == "conv":
        o = int(rng.integers(2, 5))
        w = (rng.standard_normal((o, shape[1], 1, 1)) * 0.5).astype(np.float32)
        inits["w"] = w
        nodes.append(helper.make_node("Conv", ["x", "w"], ["c"]))
        i, value = "c", conv_any(value, w, None, [0] * 4, [1, 1], [1, 1], 1)
    nodes += [helper.make_node("Transpose", [i], ["t1"], perm=p),
              helper.make_node("Transpose", ["t1"], ["t2"], perm=[int(v) for v in np.argsort(p)])]
    outputs, refs = ["t2"], [value]
    if read:
        nodes.append(helper.make_node("Sigmoid", ["t2"], ["s"]))
        outputs.append("s")
        refs.append(1 / (1 + np.exp(-value)))
        if rng.integers(2):
            outputs, refs = outputs[::-1], refs[::-1]
    form = dict(kind="transpose_pair_output", producer=producer, pair=how, perm=p, read=read, names_judged=True,
                inputs_judged=True)
    return nodes, [("x", shape)], outputs, inits, 13, {"x": x}, refs, form, None


def batch_norm_elements(rng, turn=None):
    """BatchNormalization at operator set 7 with spatial=0 (statistics per element, of shape
    [C, H, W]) or spatial=1 (per channel, [C]), of an image: the file computes the normalisation of
    each element, or refuses naming the node and the attribute."""
    shape = _shape4(rng)
    n, ch, h, w = shape
    x = _data(rng, shape)
    spatial = int(pick(rng, [0, 0, 1]))
    stat = [ch, h, w] if spatial == 0 else [ch]
    scale = rng.uniform(0.5, 1.5, stat).astype(np.float32)
    bias = rng.standard_normal(stat).astype(np.float32)
    mean = rng.standard_normal(stat).astype(np.float32)
    var = rng.uniform(0.5, 2.0, stat).astype(np.float32)
    var, eps, edge = statistics_at_edges(rng, var, 1e-5)
    node = helper.make_node("BatchNormalization", ["x", "scale", "bias", "mean", "var"], ["y"], epsilon=eps,
                            spatial=spatial)
    b = (lambda v: np.asarray(v, np.float64).reshape([1] + stat + [1] * (3 - len(stat))))
    ref = (x - b(mean)) / np.sqrt(b(var) + np.float32(eps)) * b(scale) + b(bias)
    form = dict(kind="batch_norm_elements", spatial=spatial, statistics=edge)
    if spatial == 0:
        form["refusals"] = (r"BatchNormalization \(node 'y'.*spatial",)
    return ([node], [("x", shape)], ["y"], dict(scale=scale, bias=bias, mean=mean, var=var), 7, {"x": x}, [ref], form,
            None)


def clip_lower_bound(rng, turn=None):
    """Clip of the lower bound 0 alone (a relu): clip's form of those bounds; or (half the models)
    Clip of 8-bit codes of a graph input whose lower bound is the code of real 0 (their zero point)
    and whose upper bound is left out, read by a DequantizeLinear of that quantisation."""
    if rng.integers(2):
        return clip(rng, CLIP_BOUNDS.index((0.0, None)))
    dtype = np.dtype(pick(rng, [np.uint8, np.int8]))
    info = np.iinfo(dtype)
    shape = [int(rng.integers(1, 4)) for _ in range(int(rng.integers(1, 4)))]
    codes = rng.integers(int(info.min), int(info.max) + 1, shape).astype(dtype)
    s, z = np.float32(pick(rng, [0.02, 0.05])), np.asarray(int(rng.integers(int(info.min) + 40, int(info.max) - 39)),
                                                            dtype)
    opset = int(pick(rng, [11, 13]))
    nodes = [helper.make_node("Clip", ["x", "lo"], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"])]
    ref = dequantize_ref(np.maximum(codes, z), s, z)
    form = dict(kind="clip_lower_bound", codes=dtype.name)
    return nodes, [("x", shape, dtype)], ["y"], dict(lo=z, s=s, z=z), opset, {"x": codes}, [ref], form, \
        [("step", float(s))]


def conv_fold_panelled(rng, turn=None):
    """A Conv of 8, 12 or 16 output channels (filters the panel_shuffle file stores in panels) on an
    image, square or not, then a BatchNormalization or a Mul by a constant per channel that folds
    into it: the file of panel_shuffle, read again, folds into the filter as stored (in panels)."""
    shape = _shape4(rng)
    x = _data(rng, shape)
    o = int(pick(rng, [8, 12, 12, 16]))
    k = int(pick(rng, [1, 3]))
    pads = [k // 2] * 4
    w = (rng.standard_normal((o, shape[1], k, k)) * 0.5).astype(np.float32)
    b = rng.standard_normal(o).astype(np.float32)
    inits = dict(w=w, b=b)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=pads)]
    value = conv_any(x.astype(np.float64), w, b, pads, [1, 1], [1, 1], 1)
    then = str(pick(rng, ["bn", "bn", "mul"]))
    if then == "bn":
        s, t = rng.uniform(0.5, 1.5, o).astype(np.float32), rng.standard_normal(o).astype(np.float32)
        m, v = rng.standard_normal(o).astype(np.float32), rng.uniform(0.5, 2.0, o).astype(np.float32)
        inits.update(s=s, t=t, m=m, v=v)
        nodes.append(helper.make_node("BatchNormalization", ["c", "s", "t", "m", "v"], ["y"]))
        c = (lambda a: np.asarray(a, np.float64).reshape(1, -1, 1, 1))
        ref = (value - c(m)) / np.sqrt(c(v) + 1e-5) * c(s) + c(t)
    else:
        f = rng.uniform(0.5, 2.0, (1, o, 1, 1)).astype(np.float32)
        inits["f"] = f
        nodes.append(helper.make_node("Mul", ["c", "f"], ["y"]))
        ref = value * f
    form = dict(kind="conv_fold_panelled", out=o, k=k, then=then, square=shape[2] == shape[3])
    return nodes, [("x", shape)], ["y"], inits, 13, {"x": x}, [ref], form, None


# The families a model that cannot be told apart from its NHWC form draws again from (_case).
CASES = [softmax, qlinear_chain, reduce_mean, resize, qlinear_chain, resize, split, pad, qlinear_chain, gemm, unsqueeze,
         qdq, qdq, qdq, shared_initialiser, qlinear_matmul, batch_norm_rank3, gather_scalar, constant_attributes,
         conv_bn, upsample_chain, softmax, resize, float_ops, float_ops, float_ops, float_ops, float_ops, float_ops,
         float_ops, float_ops, conv_bn, pad, conv_bn]


def _ambiguous(refs):
    """An NCHW output whose NHWC form has the same shape (C = H = W > 1) cannot be told apart."""
    return any(r.ndim == 4 and r.shape[1] == r.shape[2] == r.shape[3] > 1 for r in refs)


# Families that take their form in turn: model k of a seed gives each its turns in order, so that a
# few hundred models draw every translator.
IN_TURN = (float_ops, qlinear_chain, pad, conv_bn, upsample_chain, shared_initialiser, qdq, codes_moved, clip,
           refused_forms, step_forms, more_forms, layout_forms, split_forms, fold_forms, axis_forms, bound_forms)
IN_TURN += (boundary_forms, meet_forms, misfit_forms, edge_forms, reach_forms)


# ---- a cut at 8-bit tensors (the subgraph_names variant): docs/usage.md, subgraph_names,
# ---- model_input_type and default_shape

def _cut_tensors(data, fmt, computed, rng):
    """For the subgraph_names variant: two 8-bit tensors c and t the model computes, t from c, with
    the codes the source computes for them (within one code) and the layout docs/usage.md promises
    for each, the same whichever cut the variant draws: [x] -> [c], [x] -> [t] or [x, c] -> [t] (c
    then an input of c's type, which model_input_type gives, of c's shape, which default_shape
    gives). Only a c that the part after it reads the past through alone (the graph input aside:
    the cut keeps it), so that [x, c] cuts the model there, and that every reader reads with a scale
    and zero point of its own (docs/usage.md: a cut input of codes takes those its readers read it
    with; codes an Identity or a Reshape moves first have none). {} when no such pair is found."""
    from verify import sources
    model = onnx.load_from_string(data)
    g = model.graph
    producer = {o: n for n in g.node for o in n.output}
    graph_inputs = [v.name for v in g.input]
    initialisers = {i.name for i in g.initializer}

    def before(name):
        found, stack = set(), [name]
        while stack:
            n = producer.get(stack.pop())
            for i in (n.input if n is not None else []):
                if i and i not in found:
                    found.add(i)
                    stack.append(i)
        return found

    outputs = {v.name for v in g.output}
    names = [n for n in computed if n not in outputs]
    # (a later output of its node first: a cut there takes the tensor the node computes beside others)
    later_output = {o for n in g.node for o in list(n.output)[1:]}
    for k in sorted(rng.permutation(len(names)), key=lambda k: names[k] not in later_output):
        c = names[k]
        readers = [(n.op_type, list(n.input).index(c)) for n in g.node if c in n.input]
        if not readers or any(r not in sources.ONNX_INPUT_QUANT for r in readers):
            continue
        past = before(c) - set(graph_inputs) - initialisers
        later = [t for t in names[k + 1:] if c in before(t)]
        if not later:
            continue
        t = later[int(rng.integers(len(later)))]
        after = sub_model(model, dict({i: None for i in graph_inputs}, **{c: computed[c]}), t)
        if any(i in past for n in after.graph.node for i in n.input):
            continue
        layouts = _pair_layouts(model, fmt, c, t, computed[c])
        if layouts is None:
            continue
        return {c: (computed[c], ("codes", 1), layouts[0]), t: (computed[t], ("codes", 1), layouts[1])}
    return {}


def _pair_layouts(model, fmt, c, t, codes):
    """The layouts docs/usage.md promises for cut tensors c and t (t computed from c, c holding
    `codes`), the same whichever cut takes them: None where the cut [x, c] -> [t] lays them out
    otherwise than [x] -> [c] and [x] -> [t] do."""
    free = {v.name: None for v in model.graph.input}
    to_c, to_t = layouts_of(sub_model(model, free, c), fmt), layouts_of(sub_model(model, free, t), fmt)
    cut = layouts_of(sub_model(model, dict(free, **{c: codes}), t), fmt)
    if cut["inputs"] != layouts_of(model, fmt)["inputs"] + to_c["outputs"] or cut["outputs"] != to_t["outputs"]:
        return None
    return to_c["outputs"][0], to_t["outputs"][0]


# The families of the route and their weights: each model races them by name (Draws.weighted), so
# that a family added takes only the models it wins and every other keeps its draws.
FAMILIES = {
    "reach_forms": (17, reach_forms), "more_forms": (7, more_forms), "step_forms": (6.4, step_forms),
    "split_forms": (6.2, split_forms), "fold_forms": (5.4, fold_forms), "edge_forms": (5.3, edge_forms),
    "bound_forms": (5.2, bound_forms), "meet_forms": (5.2, meet_forms), "layout_forms": (4, layout_forms),
    "axis_forms": (4, axis_forms), "qlinear_chain": (3.4, qlinear_chain), "conv_bn": (3.4, conv_bn),
    "qdq": (3.3, qdq), "boundary_forms": (2.6, boundary_forms), "pad": (2.3, pad), "misfit_forms": (2.1, misfit_forms),
    "float_ops": (2, float_ops), "codes_moved": (1.7, codes_moved), "softmax": (1.2, softmax),
    "qlinear_matmul": (1.1, qlinear_matmul), "reduce_mean": (1.1, reduce_mean), "gemm": (1.1, gemm),
    "shared_initialiser": (1.1, shared_initialiser), "upsample_chain": (1.1, upsample_chain),
    "unsqueeze": (1.1, unsqueeze), "constant_attributes": (1.1, constant_attributes),
    "gather_scalar": (1.1, gather_scalar), "resize": (1, resize), "batch_norm_rank3": (1, batch_norm_rank3),
    "clip": (0.7, clip), "refused_forms": (0.7, refused_forms), "split": (0.4, split),
    "codes_read_twice": (1.5, codes_read_twice), "transpose_pair_output": (1, transpose_pair_output),
    "batch_norm_elements": (0.7, batch_norm_elements), "clip_lower_bound": (0.7, clip_lower_bound),
    "conv_fold_panelled": (0.7, conv_fold_panelled), "constant_codes_moved": (3, constant_codes_moved),
}


def generate(rng, seed, index):
    # The family by a race of FAMILIES' weights, and the form of a family that takes its forms in
    # turn by a draw of its own; a model that cannot be told apart from its NHWC form is drawn again.
    # A model drawn again from its generator (the sample avoids a known form: runner.generate) races
    # under a key drawn from it.
    d = Draws(seed, ROUTE_ID, index)
    if rng.bit_generator.state != rng_for(ROUTE_ID, seed, index).bit_generator.state:
        d = d.at("again", int(rng.integers(1 << 62)))
    family = d.weighted("family", {name: w for name, (w, _) in FAMILIES.items()})
    make = FAMILIES[family][1]
    turn = d.integer("turn", 0, 1 << 20) if make in IN_TURN else None
    coded = _GRID[0] = coded_draw(seed, ROUTE_ID, index)
    _SIDE[0] = np.random.default_rng([seed, ROUTE_ID, index, 5])
    _DRAWS[:] = [d, 0]
    return _case(rng, seed, index, make, turn, coded)


def _ignored_axis(data, rng, form):
    """(Drawn apart) one QuantizeLinear or DequantizeLinear of one scale given an axis its data does
    not have (its rank, two past it, or one below -rank): ONNX ignores the axis of one scale, and
    so must the converter."""
    model = onnx.load_from_string(data)
    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:   # (a model shape inference does not take keeps its axes)
        return data
    values = list(inferred.graph.input) + list(inferred.graph.value_info) + list(inferred.graph.output)
    ranks = {v.name: len(v.type.tensor_type.shape.dim) for v in values if v.type.tensor_type.HasField("shape")}
    inits = {i.name: i for i in model.graph.initializer}
    fits = [n for n in model.graph.node if n.op_type in ("QuantizeLinear", "DequantizeLinear") and not n.domain
            and all(a.name != "axis" for a in n.attribute) and n.input[1] in inits
            and int(np.prod(inits[n.input[1]].dims)) == 1 and ranks.get(n.input[0], 0) > 0]
    if not fits:
        return data
    node = fits[int(rng.integers(len(fits)))]
    r = ranks[node.input[0]]
    axis = int(pick(rng, [r, r + 2, -r - 1]))
    node.attribute.append(helper.make_attribute("axis", axis))
    form["ignored_axis"] = dict(op=node.op_type, axis=axis, rank=r)
    return model.SerializeToString()


def _case(rng, seed, index, make, turn, coded):
    """The model `index` of family `make` (at `turn` where it draws its forms in turn)."""
    while True:
        args = (turn,) if make in IN_TURN else ()
        nodes, inputs, outputs, inits, opset, feeds, refs, form, compare, *computed = make(rng, *args)
        if not _ambiguous(refs):
            break
        make = CASES[int(rng.integers(len(CASES)))]
        turn = None if make not in IN_TURN else int(rng.integers(1000))
    appended = form.pop("appended", b"")
    refusals = form.pop("refusals", ())   # (refusals a form may end in instead of a file)
    edit, given_options = form.pop("edit", None), form.pop("options", {})   # (the model's own fields and options)
    fmt = str(pick(rng, ["none", "nchw"])) if any(len(i[1]) == 4 for i in inputs) else "none"
    fmt = form.pop("input_format", fmt)   # (a family that takes the input format in turn)
    options = {} if fmt == "none" else {"onnx_input_format": fmt}
    options.update(given_options)
    form = dict(form, opset=opset, input_format=fmt, layers=[dict(form)], ops=sorted({n.op_type for n in nodes}))
    data = _model(nodes, inputs, outputs, inits, opset, refs, double=form.get("float64", False))
    if opset <= 17 and form.get("refused") not in ("unsorted", "missing_input", "slice_attributes") and \
            form.get("drawn") != "concat_axis_left_out":
        # (the onnx package here knows the operators up to opset 17; it refuses nodes out of order,
        # and a Concat without its axis)
        onnx.checker.check_model(onnx.load_from_string(data))
    if not (form.get("refusal") or form.get("expect")) and \
            np.random.default_rng([seed, ROUTE_ID, index, 7]).integers(6) == 0:
        # (drawn apart) the graph inputs of batch 1 declare their batch open: the file takes batch 1
        model = onnx.load_from_string(data)
        for v in model.graph.input:
            dims = v.type.tensor_type.shape.dim
            if len(dims) > 1 and dims[0].HasField("dim_value") and dims[0].dim_value == 1:
                dims[0].dim_param = "batch"
                form["open_batch"] = True
        data = model.SerializeToString()
    if not (form.get("refusal") or form.get("expect")) and opset >= 13:
        axes = np.random.default_rng([seed, ROUTE_ID, index, 19])
        if axes.integers(4) == 0:
            data = _ignored_axis(data, axes, form)
    io_layouts = layouts_of(data, fmt)
    data = edit(data) if edit else data
    if appended:
        # (a graph field of its own after the model's: the file holds the nodes of both, counted
        # before it is parsed, each with one input)
        data += appended
        form["refusal"] = _budget_refusal(data, form["nodes"] + len(inputs) + len(inits), form["nodes"])
    # A form the file cannot compute must be refused, naming the node and the attribute at fault.
    refusal = form.get("refusal")
    if form.get("expect") == "refuse":
        refusal = (r"%s \(node 'y': (its mode 'cubic' has no layer|through its (scales|nearest_mode|"
                   r"coordinate_transformation_mode), it reads other input positions)" % form.get("op", "Resize"))
    cut_inputs = ()
    if computed and isinstance(computed[0], _Cut):
        tensors, cut_inputs = computed[0].tensors, computed[0].inputs
        if any(v[2] is None for v in tensors.values()):
            # (a family that names the pair of cut tensors and leaves their layouts to the rule)
            (c, cv), (t, tv) = tensors.items()
            layouts = _pair_layouts(onnx.load_from_string(data), fmt, c, t, cv[0])
            tensors = {} if layouts is None else {c: cv[:2] + (layouts[0],), t: tv[:2] + (layouts[1],)}
    else:
        tensors = _cut_tensors(data, fmt, computed[0], rng) if computed and refusal is None else {}
    if tensors:
        # A cut input takes the element type model_input_type names and the shape default_shape
        # gives (in the model's order); neither changes a conversion that cuts nothing.
        first = next(iter(tensors.values()))[0]
        options.update(model_input_type=first.dtype.type, default_shape=list(first.shape))
    # (a family that draws its inputs by _data feeds them on the 8-bit grid)
    coded = coded and all(np.array_equal(on_grid(v, 1.0), v) for v in feeds.values() if v.dtype.kind == "f")
    _GRID[0] = False
    _SIDE[0] = None
    _DRAWS[:] = [None, 0]
    form["coded"] = coded
    return Case("onnx_ops", seed, index, form, {"m.onnx": data}, "m.onnx", options, feeds,
                compare or [("float",)] * len(refs), reference=refs, refusal=refusal, layouts=io_layouts,
                tensors=tensors, coded=coded, cut_inputs=cut_inputs, refusals=refusals,
                judge=(io_names_kept if form.get("inputs_judged") else names_kept) if form.get("names_judged") else None)


# The families the refusal probes draw from (runner.probe_failures): those that draw forms the
# converter must refuse, the forms the README lists as refused most.
PROBE_FAMILIES = [refused_forms, refused_forms, refused_forms, refused_forms, clip, codes_moved, edge_forms,
                  misfit_forms, bound_forms, boundary_forms, meet_forms, axis_forms, fold_forms, split_forms, more_forms,
                  step_forms, reach_forms, layout_forms]


def probe(seed, index):
    """The refusal probe beside model `index`: a refused model of a family of PROBE_FAMILIES, its
    choices swept over the run's models (verify.core.Sweep); None where a few draws give none."""
    own = Sweep([seed, ROUTE_ID, 7], index)
    for _ in range(12):
        make = pick(own, PROBE_FAMILIES)
        turn = int(own.integers(1 << 16))
        _GRID[0], _SIDE[0] = False, np.random.default_rng([seed, ROUTE_ID, index, 17])
        _DRAWS[:] = [Draws(seed, ROUTE_ID, index, "probe", turn), 0]
        case = _case(own, seed, index, make, turn, False)
        if case.refusal:
            return case
    return None


def names_kept(model, case):
    """docs/usage.md: the file's outputs keep the model's tensor names."""
    want = [v.name for v in onnx.load_from_string(case.files[case.source]).graph.output]
    held = [model.layers[i].name for i in model.outputs]
    if held != want:
        raise Mismatch("io", "the file's outputs are named %s, the model's %s" % (held, want))


def io_names_kept(model, case):
    """docs/usage.md: the file's inputs and outputs keep the model's tensor names."""
    names_kept(model, case)
    source = onnx.load_from_string(case.files[case.source]).graph
    inits = {i.name for i in source.initializer}
    want = [v.name for v in source.input if v.name not in inits]
    held = [model.layers[i].name for i in model.inputs]
    if held != want:
        raise Mismatch("io", "the file's inputs are named %s, the model's %s" % (held, want))


def references(cases, workdir):
    """The numpy readings were made while generating."""


# ---- int8 filters of a zero point per output channel (a form of MORE_FORMS) ----

# How many of a filter's channels have a zero point other than 0.
ZERO_POINT_SPREADS = ["one", "several", "all", "none", "several", "one"]
# The sign of one of its channels' scales.
FILTER_SCALE_SIGNS = ["positive", "positive", "positive", "negative", "zero", "positive", "nan"]


def _filter_zero_points(rng, form):
    """QLinearConv (ordinary, or depthwise now and then) of an int8 filter of one scale and one zero
    point per output channel, one, several, all or none of those zero points other than 0, its
    weights read less that zero point: a filter quantised by a trainer that left channels
    ill-conditioned. Converted as it is, the file computes those weights; under quant_tensor the
    converter re-rounds it to one scale, and with force_quant_tensor it chooses that scale among the
    channels of zero point 0 and sets the weights of the others to 0 where more than one has one
    (verify/requantised.py, tensor_codes). Now and then a channel's scale is 0 (quant_tensor must
    refuse the filter: requantised.refusal), below 0 or not a number (converted with quant_tensor,
    refused). A third of them hold a scale or zero point of a shape the operator does not take
    (form["misshapen"]), refused naming it."""
    dtype = pick(rng, [np.uint8, np.int8])
    c = _Chain(rng, dtype)
    shape = _shape4(rng)
    ch = shape[1]
    x = rng.uniform(-3, 3, shape).astype(np.float32)
    s, z, q = c.quantise(x.astype(np.float64))
    sx, zx = c.param("s", s), c.param("z", z)
    c.nodes.append(helper.make_node("QuantizeLinear", ["x", sx, zx], ["xq"]))
    real = dequantize_ref(q, s, z)
    depthwise = rng.integers(3) == 0
    group = ch if depthwise else 1
    o = ch * int(rng.integers(1, 3)) if depthwise else int(rng.integers(2, 6))
    k = int(pick(rng, [1, 3]))
    w = rng.integers(-90, 91, size=(o, ch // group, k, k)).astype(np.int8)
    ws = rng.uniform(0.002, 0.02, o).astype(np.float32)
    sign = pick(rng, FILTER_SCALE_SIGNS)
    if sign in ("negative", "zero"):
        # (a channel's scale of 0 or below: the file computes with it as given; quant_tensor refuses it)
        ws[int(rng.integers(o))] = 0.0 if sign == "zero" else -ws[0]
    spread = pick(rng, ZERO_POINT_SPREADS)
    count = {"one": 1, "several": int(rng.integers(2, o + 1)), "all": o, "none": 0}[spread]
    wz = np.zeros(o, np.int8)
    at = rng.choice(o, count, replace=False)
    wz[at] = rng.choice([v for v in range(-20, 21) if v != 0], count)
    if 0 < count < o and sign == "positive":
        # (the largest scale a channel's of zero point other than 0: force_quant_tensor takes
        # another, and that channel saturates)
        ws[at[0]] = np.float32(ws.max() * rng.uniform(4.0, 8.0))
    if rng.integers(2) and o > 1:
        # (a channel that holds nothing but its zero point: no weight)
        e = int(rng.integers(o))
        w[e] = wz[e]
    bias = rng.integers(-400, 401, size=o).astype(np.int32) if rng.integers(2) else None
    wf = (w.astype(np.float64) - wz.reshape(-1, 1, 1, 1)) * ws.astype(np.float64).reshape(-1, 1, 1, 1)
    yr = conv_any(real, wf, None if bias is None else bias * (float(s) * ws.astype(np.float64)),
                   [k // 2] * 4, [1, 1], [1, 1], group)
    sy, zy, qy = c.quantise(yr)
    operands = ["xq", sx, zx, c.param("w", w), c.param("ws", ws), c.param("wz", wz), c.param("s", sy),
                c.param("z", zy)] + ([c.param("b", bias)] if bias is not None else [])
    # (drawn apart, a third) one of its scales or zero points of a shape the operator does not
    # take: of no entry, the data's or the output's of two, the filter's of one more than its
    # channels or laid out in two axes; refused naming the node and the operand, before any other check
    misshapen = apart(rng, 73)
    if misshapen.integers(3) == 0:
        at = int(pick(misshapen, [1, 2, 4, 5, 6, 7]))
        held = np.asarray(c.inits[operands[at]])
        if misshapen.integers(4) == 0:
            bad, why = np.resize(held, 0), "holds no value"
        elif at in (4, 5):
            bad = np.resize(held, o + 1) if misshapen.integers(2) else np.resize(held, (1, o))
            why = "is neither a single value nor one per channel of %d" % o
        else:
            bad, why = np.resize(held, 2), "is not a single value"
        operands[at] = c.param("bad", bad.astype(held.dtype))
        form["misshapen"] = dict(operand=at, shape=list(bad.shape))
        form["refusal"] = re.escape("node 'l' (QLinearConv): the %s '%s' of shape %s %s" % (
            "scale" if at in (1, 4, 6) else "zero point", operands[at], list(bad.shape), why))
    c.nodes.append(helper.make_node("QLinearConv", operands, ["l"], pads=[k // 2] * 4,
                                    **({"group": group} if depthwise else {})))
    c.codes["l"] = (qy, sy, zy)
    ref, compare = c.output("l")
    form.update(dtype=np.dtype(dtype).name, depthwise=bool(depthwise), out=o, spread=spread, scale=sign,
                zero_points=[int(v) for v in wz], bias=bias is not None)
    if "misshapen" in form:
        pass
    elif sign == "nan":
        # (a channel's scale not a number, converted with quant_tensor and force_quant_tensor: the
        # filter is refused before the file is written, which takes no such scale either)
        c.inits[operands[4]][int(rng.integers(o))] = np.nan
        form["options"] = dict(quant_tensor=True, force_quant_tensor=True)
        form["refusal"] = (r"^ValueError: Model contains NaN/Inf scale values\nin the quant_scale of node '%s' "
                           r"\(constant\), the filter of convolution 'l'$") % operands[3]
    elif sign == "negative":
        # (converted with quant_tensor, now and then with force_quant_tensor: the filter is refused
        # before the file is written, where the conversion takes it; a depthwise one it leaves
        # reaches the file, which takes no negative scale either)
        force = bool(rng.integers(2))
        form["options"] = dict(quant_tensor=True, force_quant_tensor=force)
        form["refusal"] = (r"^ValueError: Model contains Negative/Zero scale values\nin the quant_scale of node '%s' "
                           r"\(constant\), the filter of convolution 'l'$" if force or not depthwise else
                           r"^ValueError: Model contains negative scale values\nin the quant_scale of node '%s' "
                           r"\(constant\)$") % operands[3]
    return c.nodes, [("x", shape)], ["y"], c.inits, 13, {"x": x}, [ref], form, compare, c.computed()


# ---- a convolution of an output channel count the file widens (a form of MORE_FORMS) ----

# What reads the convolution: a pool alone (the file slices the channels back after the pool), a
# pool beside another reader, the graph output itself, or a Relu.
WIDENED_READERS = ["max_pool", "avg_pool", "pool_and_relu", "output", "max_pool", "avg_pool", "relu"]
# The convolution's grouping: grouped ones read their filter per group, depthwise ones lay it out
# otherwise; both keep their channels.
WIDENED_GROUPINGS = ["plain", "grouped", "depthwise", "plain", "grouped"]


def _channels_widened(rng, form):
    """A Conv of 5, 6, 7, 9, 10 or 11 output channels (not a multiple of 4: the file widens an
    ordinary one to the next multiple and slices the extra channels off behind it, or behind a pool
    that alone reads it), plain, grouped or depthwise, float or 8-bit (QLinearConv, its filter of one
    scale, or of a scale per channel with one zero point or one per channel), then what WIDENED_READERS
    draws. The channels the file computes must be the model's, and the extra ones never seen."""
    grouping, reader = pick(rng, WIDENED_GROUPINGS), pick(rng, WIDENED_READERS)
    out = int(pick(rng, [5, 6, 7, 9, 10, 11]))
    if grouping == "grouped":
        groups = int(pick(rng, [g for g in (2, 3, 5) if out % g == 0] or [out]))
        # (now and then each group reads as many channels as the convolution gives: its filter, laid
        # out [H, W, out, in / groups], then ends in the output's extent too)
        ch = groups * int(pick(rng, [1, 2] + ([out] * 2 if groups * out <= 30 else [])))
    elif grouping == "depthwise":
        ch = groups = out
    else:
        groups, ch = 1, int(rng.integers(1, 6))
    n, h, w = _batch(), int(rng.integers(3, 8)), int(rng.integers(3, 8))
    k = int(pick(rng, [1, 3]))
    quantised = rng.integers(3) == 0
    x = _data(rng, [n, ch, h, w])
    wf = rng.standard_normal((out, ch // groups, k, k)) * 0.5
    b = rng.standard_normal(out) * 0.5 if rng.integers(3) else None
    pads = [k // 2] * 4
    inits, nodes = {}, []
    if quantised:
        dtype = pick(rng, [np.uint8, np.int8])
        c = _Chain(rng, dtype)
        s, z, q = c.quantise(x.astype(np.float64))
        sx, zx = c.param("s", s), c.param("z", z)
        c.nodes.append(helper.make_node("QuantizeLinear", ["x", sx, zx], ["xq"]))
        spread = pick(rng, ["tensor", "channel", "channel_one_zero"])
        wq = np.clip(np.rint(wf * 100), -127, 127).astype(np.int8)
        ws = (rng.uniform(0.002, 0.01, out) if spread != "tensor" else np.asarray(rng.uniform(0.002, 0.01))).astype(
            np.float32)
        wz = np.zeros(out, np.int8) if spread == "channel" else np.int8(0)
        bias = None if b is None else np.rint(b / (float(s) * ws.astype(np.float64))).astype(np.int32) * np.ones(
            out, np.int32)
        real_w = wq.astype(np.float64) * np.reshape(ws, (-1, 1, 1, 1) if spread != "tensor" else ())
        yr = conv_any(dequantize_ref(q, s, z), real_w,
                       None if bias is None else bias * (float(s) * ws.astype(np.float64)), pads, [1, 1], [1, 1], groups)
        sy, zy, qy = c.quantise(yr)
        operands = ["xq", sx, zx, c.param("w", wq), c.param("ws", ws), c.param("wz", wz), c.param("s", sy),
                    c.param("z", zy)] + ([c.param("b", bias)] if bias is not None else [])
        c.nodes.append(helper.make_node("QLinearConv", operands, ["conv"], pads=pads, group=groups))
        c.codes["conv"] = (qy, sy, zy)
        nodes, inits = c.nodes, c.inits
        # (the reader works on the codes: a MaxPool of them, or of their real values for the others)
        y, step = dequantize_ref(qy, sy, zy), float(sy)
        form.update(dtype=np.dtype(dtype).name, spread=spread)
    else:
        inits["w"] = wf.astype(np.float32)
        operands = ["x", "w"] + (["b"] if b is not None else [])
        if b is not None:
            inits["b"] = b.astype(np.float32)
        nodes.append(helper.make_node("Conv", operands, ["conv"], pads=pads, group=groups))
        y = conv_any(x.astype(np.float64), inits["w"].astype(np.float64),
                      None if b is None else inits["b"].astype(np.float64), pads, [1, 1], [1, 1], groups)
        step = None
    outputs, refs = [], []
    source = "conv"
    if quantised:
        nodes.append(helper.make_node("DequantizeLinear", ["conv", c.nodes[-1].input[6], c.nodes[-1].input[7]], ["d"]))
        source = "d"
    if reader in ("max_pool", "avg_pool", "pool_and_relu"):
        kp = [int(rng.integers(1, min(3, h) + 1)), int(rng.integers(1, min(3, w) + 1))]
        if reader == "avg_pool":
            nodes.append(helper.make_node("AveragePool", [source], ["y"], kernel_shape=kp))
            outputs, refs = ["y"], [avg_pool(y, kp, [1, 1], [0] * 4, 0)]
        else:
            nodes.append(helper.make_node("MaxPool", [source], ["y"], kernel_shape=kp))
            outputs, refs = ["y"], [max_pool(y, kp, [1, 1], [0] * 4)]
        if reader == "pool_and_relu":
            nodes.append(helper.make_node("Relu", [source], ["r"]))
            outputs, refs = outputs + ["r"], refs + [np.maximum(y, 0)]
        form.update(pool=kp)
    elif reader == "relu":
        nodes.append(helper.make_node("Relu", [source], ["y"]))
        outputs, refs = ["y"], [np.maximum(y, 0)]
    else:
        nodes.append(helper.make_node("Identity", [source], ["y"]))
        outputs, refs = ["y"], [y]
    form.update(grouping=grouping, groups=groups, out=out, reader=reader, quantised=bool(quantised), bias=b is not None)
    compare = [("step", step)] * len(refs) if step else None
    return nodes, [("x", [n, ch, h, w])], outputs, inits, 13, {"x": x}, refs, form, compare
