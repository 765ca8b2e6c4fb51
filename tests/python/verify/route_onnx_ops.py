"""ONNX operator route: graphs written with onnx.helper and compared with a numpy reading of what
each operator means at the model's opset.

Two families: operators whose meaning (or whose attributes) changed between opsets (Softmax,
ReduceMean, Resize, Split, Pad, Gemm, Unsqueeze), each at the opsets where it differs; and QDQ
models (QuantizeLinear/DequantizeLinear around Conv, MatMul, Add, pooling and Concat, weights per
tensor or per channel), whose float outputs agree with the reference within one quantisation step
of the output."""

import math
from fractions import Fraction

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from verify.core import Case, pick

ROUTE_ID = 3


def _elem(dtype):
    return {np.dtype(np.uint8): TensorProto.UINT8, np.dtype(np.int8): TensorProto.INT8}.get(np.dtype(dtype),
                                                                                           TensorProto.FLOAT)


def _model(nodes, inputs, outputs, initialisers, opset, refs):
    """`inputs`: (name, shape) or (name, shape, numpy dtype) for a non-float input."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(i[0], _elem(i[2]) if len(i) > 2 else
                                                                         TensorProto.FLOAT, list(i[1]))
                                           for i in inputs],
                              [helper.make_tensor_value_info(n, _elem(r.dtype), list(r.shape))
                               for n, r in zip(outputs, refs)],
                              [numpy_helper.from_array(np.asarray(a), n) for n, a in initialisers.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model.SerializeToString()


def _shape4(rng):
    c = int(rng.integers(2, 6))
    h, w = [int(v) for v in rng.choice([v for v in range(3, 9) if v != c], 2, replace=False)]
    return [1, c, h, w]


# ---- the layouts of the converted file's inputs and outputs (docs/usage.md, "How an ONNX model's
# ---- tensors are laid out"), read from the source and the input format alone

NHWC = (0, 2, 3, 1)
IMAGE_OPS = {"Conv", "QLinearConv", "AveragePool", "MaxPool", "GlobalAveragePool", "QLinearAveragePool",
             "BatchNormalization", "Resize", "Upsample"}
UNARY_FOLLOW = {"Relu", "Sigmoid", "Tanh", "Exp", "Log", "LeakyRelu", "Softmax", "Clip", "Pad", "Slice", "Split",
                "Expand", "QuantizeLinear", "DequantizeLinear", "QLinearSigmoid", "QLinearLeakyRelu", "TFL_HARD_SWISH"}


def _attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


def _image(node):
    if node.op_type == "QLinearGlobalAveragePool":
        return _attr(node, "channels_last", 0) == 0
    return node.op_type in IMAGE_OPS


def _data_inputs(node):
    """The inputs of an operator whose result keeps the layout of its data; [] for any other."""
    op, ins = node.op_type, list(node.input)
    if op in UNARY_FOLLOW or (op == "ReduceMean" and _attr(node, "keepdims", 1) != 0):
        picked = ins[:1]
    elif op in ("Add", "Sub", "Mul", "Div", "Pow"):
        picked = ins[:2]
    elif op in ("QLinearAdd", "QLinearMul"):
        picked = ins[0:1] + ins[3:4]
    elif op == "Concat":
        picked = ins
    elif op == "QLinearConcat":
        picked = ins[2::3]
    else:
        picked = []
    return [i for i in picked if i]


def _ranks(model):
    """Rank of every tensor: shape inference where it knows the operator, else the data's rank."""
    ranks = {i.name: len(i.dims) for i in model.graph.initializer}
    try:
        inferred = onnx.shape_inference.infer_shapes(model).graph
    except Exception:
        inferred = model.graph
    for v in list(inferred.input) + list(inferred.value_info) + list(inferred.output):
        if v.type.tensor_type.HasField("shape"):
            ranks[v.name] = len(v.type.tensor_type.shape.dim)
    for n in model.graph.node:
        known = [ranks[i] for i in n.input if i in ranks]
        for o in n.output:
            ranks.setdefault(o, max(known) if known else -1)
    return ranks


def layouts_of(model, input_format):
    """{"inputs": [...], "outputs": [...]} for the graph inputs (initialisers aside) and outputs: "same",
    "nhwc" or a permutation of the source's axes."""
    if isinstance(model, bytes):
        model = onnx.load_from_string(model)
    g = model.graph
    initialisers = {i.name for i in g.initializer}
    inputs = [i.name for i in g.input if i.name not in initialisers]
    ranks = _ranks(model)
    readers = {}
    for n in g.node:
        for i in dict.fromkeys(n.input):
            if i:
                readers.setdefault(i, []).append(n)

    def read_as_image(tensors):
        found = [(n, t) for t in tensors for n in readers.get(t, [])]
        return bool(found) and all(_image(n) and n.input[0] == t for n, t in found)

    layout = {}
    for e in inputs:
        r = ranks[e]
        rd = readers.get(e, [])
        perms = [tuple(_attr(n, "perm", list(range(r))[::-1])) for n in rd if n.op_type == "Transpose"]
        if rd and len(perms) == len(rd) and len(set(perms)) == 1 and sorted(perms[0]) == list(range(r)):
            p = perms[0]
            moved_back = r == 4 and tuple(p[k] for k in NHWC) == (0, 1, 2, 3)
            layout[e] = tuple(range(r)) if moved_back and read_as_image([n.output[0] for n in rd]) else p
        elif r == 4 and (input_format == "nchw" or read_as_image([e])):
            layout[e] = NHWC
        else:
            layout[e] = tuple(range(r))
    nhwc = {e for e, p in layout.items() if p == NHWC}
    for n in g.node:
        if _image(n) or any(ranks.get(i) == 4 and i in nhwc for i in _data_inputs(n)):
            nhwc.update(o for o in n.output if ranks.get(o) == 4)

    def name(p):
        return "same" if p == tuple(range(len(p))) else "nhwc" if p == NHWC else list(p)
    outputs = [name(layout[o.name]) if o.name in layout else "nhwc" if o.name in nhwc else "same" for o in g.output]
    return {"inputs": [name(layout[e]) for e in inputs], "outputs": outputs}


# ---- numpy readings of the operators ----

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


def conv_ref(x, w, b, pads, stride):
    """NCHW convolution, filter [O, I, kh, kw]."""
    x = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    o, _, kh, kw = w.shape
    oh = (x.shape[2] - kh) // stride + 1
    ow = (x.shape[3] - kw) // stride + 1
    y = np.zeros((x.shape[0], o, oh, ow))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, :, i:i + (oh - 1) * stride + 1:stride, j:j + (ow - 1) * stride + 1:stride]
            y += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j])
    return y + b.reshape(1, -1, 1, 1)


# ---- the cases: each takes rng and returns (nodes, inputs, outputs, initialisers, opset, feeds,
# ---- references, form, compare)

def softmax(rng):
    rank = int(pick(rng, [2, 3, 4]))
    shape = _shape4(rng)[4 - rank:] if rank < 4 else _shape4(rng)
    shape = [1] + shape[1:] if rank > 1 else shape
    opset = int(pick(rng, [11, 13, 17]))
    axis = None if rng.integers(4) == 0 else int(rng.integers(-rank, rank))
    attrs = {} if axis is None else {"axis": axis}
    x = rng.standard_normal(shape).astype(np.float32)
    ref = softmax_ref(x.astype(np.float64), (1 if opset < 13 else -1) if axis is None else axis, opset)
    node = helper.make_node("Softmax", ["x"], ["y"], **attrs)
    return [node], [("x", shape)], ["y"], {}, opset, {"x": x}, [ref], dict(kind="softmax", rank=rank, axis=axis), None


def reduce_mean(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [11, 13, 18]))
    axes = pick(rng, [None, [1], [2, 3], [-1], [1, 2, 3]])
    keep = int(rng.integers(2))
    x = rng.standard_normal(shape).astype(np.float32)
    ref = x.astype(np.float64).mean(axis=None if axes is None else tuple(axes), keepdims=bool(keep))
    inits = {}
    if axes is None:
        node = helper.make_node("ReduceMean", ["x"], ["y"], keepdims=keep)
    elif opset >= 18:
        inits["axes"] = np.asarray(axes, np.int64)
        node = helper.make_node("ReduceMean", ["x", "axes"], ["y"], keepdims=keep)
    else:
        node = helper.make_node("ReduceMean", ["x"], ["y"], axes=axes, keepdims=keep)
    if ref.ndim == 0:
        ref = ref.reshape(1)
    return ([node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref],
            dict(kind="reduce_mean", axes=axes, keepdims=keep), None)


# Resize: the operator's sampling read exactly (Fractions), and the resize layer's (docs/format.md
# §5.18) under its four settings. A form converts when one setting reads the same input positions
# on both axes; every other form must be refused, naming the node and the attribute at fault.
# Scales are drawn from values a float holds exactly.

TRANSFORMS = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn"]
ROUNDINGS = ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]
HALF = Fraction(1, 2)


def _onnx_coord(i, n_in, n_out, scale, transform, fractional=False):
    """The operator's source coordinate of output index i; `fractional`: align_corners with the
    resized length taken as n_in x scale, as the operator's own test outputs are made."""
    if transform == "asymmetric":
        return Fraction(i) / scale
    if transform == "tf_half_pixel_for_nn":
        return (i + HALF) / scale
    if transform == "align_corners":
        length = n_in * scale if fractional else Fraction(n_out)
        return Fraction(i) * (n_in - 1) / (length - 1) if n_out > 1 and length > 1 else Fraction(0)
    if transform == "pytorch_half_pixel" and n_out <= 1:
        return Fraction(0)
    return (i + HALF) / scale - HALF


def _onnx_round(c, rounding):
    lo = math.floor(c)
    if rounding == "floor":
        return lo
    if rounding == "ceil":
        return math.ceil(c)
    if c - lo == HALF:
        return lo if rounding == "round_prefer_floor" else lo + 1
    return math.floor(c + HALF)


def _onnx_sources(n_in, n_out, scale, mode, transform, rounding, fractional=False):
    cs = [_onnx_coord(i, n_in, n_out, scale, transform, fractional) for i in range(n_out)]
    if mode == "nearest":
        return [min(max(_onnx_round(c, rounding), 0), n_in - 1) for c in cs]
    return [min(max(c, Fraction(0)), Fraction(n_in - 1)) for c in cs]


def _layer_sources(n_in, n_out, mode, align, half):
    """docs/format.md §5.18: the index (nearest) or the coordinate held within the input (bilinear)."""
    scale = Fraction(n_in - 1, n_out - 1) if align and n_out > 1 else Fraction(n_in, n_out)
    out = []
    for i in range(n_out):
        if mode == "nearest":
            s = (i + HALF * half) * scale
            out.append(min(max(math.floor(s + HALF) if align else math.floor(s), 0), n_in - 1))
        else:
            s = (i + HALF) * scale - HALF if half else i * scale
            out.append(min(max(s, Fraction(0)), Fraction(n_in - 1)))
    return out


def layer_reads_alike(sizes_in, sizes_out, scales, mode, transform, rounding, by_sizes):
    """Whether one setting of the resize layer reads, on every resized axis, the input positions the
    operator reads (cubic: never). With scales under align_corners, also those read with the resized
    length taken as n_in x scale, as the operator's own test outputs are made."""
    if mode == "cubic":
        return False
    doubt = transform == "align_corners" and not by_sizes
    axes = list(zip(sizes_in, sizes_out, scales))
    wanted = [_onnx_sources(n, o, sc, mode, transform, rounding) for n, o, sc in axes]
    other = [_onnx_sources(n, o, sc, mode, transform, rounding, True) if doubt else None for n, o, sc in axes]
    return any(all(_layer_sources(n, o, mode, a, h) == ref and (not doubt or _layer_sources(n, o, mode, a, h) == alt)
                   for (n, o, _), ref, alt in zip(axes, wanted, other))
               for a in (False, True) for h in (False, True))


def _take(x, axis, sources, mode):
    if mode == "nearest":
        return np.take(x, sources, axis=axis)
    src = np.asarray([float(c) for c in sources])
    lo = np.floor(src).astype(int)
    hi = np.minimum(lo + 1, x.shape[axis] - 1)
    f = (src - lo).reshape([-1 if k == axis else 1 for k in range(x.ndim)])
    return np.take(x, lo, axis=axis) * (1 - f) + np.take(x, hi, axis=axis) * f


def resize(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [9, 10, 11, 13, 17]))
    op = "Upsample" if opset == 9 else "Resize"
    mode = pick(rng, ["nearest", "linear", "linear", "nearest", "cubic"]) if opset >= 11 else pick(rng, ["nearest", "linear"])
    transform, rounding = "asymmetric", "floor"
    if opset >= 11:
        transform, rounding = pick(rng, TRANSFORMS), pick(rng, ROUNDINGS)
    by_sizes = opset >= 11 and rng.integers(3) == 0
    hw = shape[2:]
    if by_sizes:
        out_hw = [int(rng.integers(1, 2 * n + 3)) for n in hw]
        scales = [Fraction(o, n) for o, n in zip(out_hw, hw)]
        fscales = None
    else:
        fscales = [float(pick(rng, [0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.0])) for _ in hw]
        if opset == 9:   # Upsample scales are at least 1
            fscales = [float(pick(rng, [1.0, 2.0, 3.0])) for _ in hw]
        out_hw = [int(math.floor(n * f)) for n, f in zip(hw, fscales)]
        if min(out_hw) < 1:
            fscales, out_hw = [2.0, 2.0], [2 * n for n in hw]
        scales = [Fraction(f) for f in fscales]
    x = rng.standard_normal(shape).astype(np.float32)
    # What the operator reads, and whether one setting of the layer reads the same.
    onnx = [_onnx_sources(n, o, sc, mode, transform, rounding) for n, o, sc in zip(hw, out_hw, scales)]
    fits = layer_reads_alike(hw, out_hw, scales, mode, transform, rounding, by_sizes)
    inits = {}
    attrs = {"mode": mode}
    if opset >= 11:
        attrs.update(coordinate_transformation_mode=transform, nearest_mode=rounding)
    if op == "Upsample":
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
        for axis, sources in zip((2, 3), onnx):
            ref = _take(ref, axis, sources, mode)
    else:
        ref = np.zeros(shape[:2] + out_hw)
    form = dict(kind="resize", op=op, mode=mode, coord=transform, nearest_mode=rounding, sizes=bool(by_sizes),
                scales=fscales, out=out_hw, expect="convert" if fits else "refuse")
    return [node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref], form, None


def split(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [11, 13, 18]))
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


def pad(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [11, 13]))
    negative = rng.integers(4) == 0
    pads = [0, 0] + [int(rng.integers(0, 3)) for _ in range(2)] + [0, 0] + [int(rng.integers(0, 3)) for _ in range(2)]
    if negative:
        pads[3], pads[7] = -1, -1
    value = float(pick(rng, [0.0, 0.5]))
    x = rng.standard_normal(shape).astype(np.float32)
    ref = np.pad(x.astype(np.float64), [(max(pads[k], 0), max(pads[k + 4], 0)) for k in range(4)], constant_values=value)
    ref = ref[tuple(slice(-min(pads[k], 0), ref.shape[k] + min(pads[k + 4], 0)) for k in range(4))]
    nodes = [helper.make_node("Pad", ["x", "pads", "value"], ["p"], mode="constant"),
             helper.make_node("Relu", ["p"], ["y"])]
    inits = {"pads": np.asarray(pads, np.int64), "value": np.asarray(value, np.float32)}
    return (nodes, [("x", shape)], ["y"], inits, opset, {"x": x}, [np.maximum(ref, 0)],
            dict(kind="pad", pads=pads, value=value, negative=bool(negative)), None)


def gemm(rng):
    m, k, n = 1, int(rng.integers(2, 9)), int(rng.integers(2, 7))
    trans_b = int(rng.integers(2))
    alpha, beta = float(pick(rng, [1.0, 0.5])), float(pick(rng, [1.0, 2.0]))
    b = rng.standard_normal((n, k) if trans_b else (k, n)).astype(np.float32)
    c = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal((m, k)).astype(np.float32)
    ref = alpha * x.astype(np.float64) @ (b.T if trans_b else b) + beta * c
    node = helper.make_node("Gemm", ["x", "b", "c"], ["y"], alpha=alpha, beta=beta, transB=trans_b)
    return ([node], [("x", [m, k])], ["y"], {"b": b, "c": c}, 13, {"x": x}, [ref],
            dict(kind="gemm", alpha=alpha, beta=beta, trans_b=trans_b), None)


def unsqueeze(rng):
    """Unsqueeze of a computed 1-D tensor on axis 0, then Softmax(axis=0); or, of n >= 1 entries
    (one too), joined on the new axis with a [k, n] input."""
    joined = bool(rng.integers(2))
    n = int(rng.integers(1 if joined else 2, 7))
    opset = int(pick(rng, [11, 13]))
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


# ---- QDQ ----

def _qparams(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = max(hi - lo, 1e-3) / 255.0
    return np.float32(scale), np.int8(np.clip(np.round(-128 - lo / scale), -128, 127))


def qdq(rng):
    shape = _shape4(rng)
    kind = pick(rng, ["conv", "conv", "matmul", "add", "max_pool", "avg_pool", "concat"])
    x = rng.standard_normal(shape).astype(np.float32)
    sx, zx = _qparams(float(x.min()), float(x.max()))
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"])]
    inits = {"sx": sx, "zx": zx}
    xd = dequantize_ref(quantize_ref(x, sx, zx), sx, zx)
    form = dict(kind="qdq_" + kind)
    if kind == "conv":
        o, kk = int(rng.integers(2, 6)), int(pick(rng, [1, 3]))
        per_channel = bool(rng.integers(2))
        w = rng.standard_normal((o, shape[1], kk, kk)).astype(np.float32) * 0.5
        if per_channel:
            sw = (np.abs(w).reshape(o, -1).max(1) / 127).astype(np.float32)
            zw = np.zeros(o, np.int8)
            wq = quantize_ref(w, sw, zw, axis=0)
        else:
            sw = np.float32(np.abs(w).max() / 127)
            zw = np.int8(0)
            wq = quantize_ref(w, sw, zw)
        b = rng.standard_normal(o).astype(np.float32)
        sb = (sx * np.asarray(sw, np.float64)).astype(np.float32) * np.ones(o, np.float32) if per_channel else np.float32(sx * sw)
        bq = np.round(b / sb).astype(np.int32)
        axis = {"axis": 0} if per_channel else {}
        nodes += [helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], ["wd"], **axis),
                  helper.make_node("DequantizeLinear", ["bq", "sb", "zb"], ["bd"], **axis),
                  helper.make_node("Conv", ["xd", "wd", "bd"], ["c"], pads=[kk // 2] * 4)]
        inits.update(wq=wq, sw=sw, zw=zw, bq=bq, sb=sb, zb=np.zeros(o, np.int32) if per_channel else np.int32(0))
        yf = conv_ref(xd, dequantize_ref(wq, sw, zw, 0 if per_channel else None),
                      dequantize_ref(bq, sb, 0, 0 if per_channel else None), [kk // 2] * 4, 1)
        form.update(per_channel=per_channel, k=kk)
    elif kind == "matmul":
        n = int(rng.integers(2, 6))
        per_column = bool(rng.integers(2))
        w = rng.standard_normal((shape[3], n)).astype(np.float32) * 0.5
        if per_column:
            sw = (np.abs(w).max(0) / 127).astype(np.float32)
            zw = np.zeros(n, np.int8)
            wq = quantize_ref(w, sw, zw, axis=1)
            nodes.append(helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], ["wd"], axis=1))
        else:
            sw, zw = np.float32(np.abs(w).max() / 127), np.int8(0)
            wq = quantize_ref(w, sw, zw)
            nodes.append(helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], ["wd"]))
        nodes.append(helper.make_node("MatMul", ["xd", "wd"], ["c"]))
        inits.update(wq=wq, sw=sw, zw=zw)
        yf = xd @ dequantize_ref(wq, sw, zw, 1 if per_column else None)
        form.update(per_column=per_column, square=shape[3] == n)
    elif kind == "add":
        cshape = pick(rng, [(shape[1], 1, 1), (1, shape[1], 1, 1), (shape[3],)])
        c = rng.standard_normal(cshape).astype(np.float32)
        sc, zc = _qparams(float(c.min()), float(c.max()))
        cq = quantize_ref(c, sc, zc)
        nodes += [helper.make_node("DequantizeLinear", ["cq", "sc", "zc"], ["cd"]),
                  helper.make_node("Add", ["xd", "cd"], ["c"])]
        inits.update(cq=cq, sc=sc, zc=zc)
        yf = xd + dequantize_ref(cq, sc, zc)
        form.update(const=list(cshape))
    elif kind in ("max_pool", "avg_pool"):
        op = "MaxPool" if kind == "max_pool" else "AveragePool"
        nodes.append(helper.make_node(op, ["xd"], ["c"], kernel_shape=[2, 2], strides=[2, 2]))
        h, w = shape[2] // 2, shape[3] // 2
        v = xd[:, :, :2 * h, :2 * w].reshape(shape[0], shape[1], h, 2, w, 2)
        yf = v.max(axis=(3, 5)) if kind == "max_pool" else v.mean(axis=(3, 5))
    else:
        nodes.append(helper.make_node("Concat", ["xd", "xd"], ["c"], axis=1))
        yf = np.concatenate([xd, xd], 1)
    sy, zy = _qparams(float(yf.min()), float(yf.max()))
    nodes += [helper.make_node("QuantizeLinear", ["c", "sy", "zy"], ["yq"]),
              helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["y"])]
    inits.update(sy=sy, zy=zy)
    ref = dequantize_ref(quantize_ref(yf, sy, zy), sy, zy)
    return nodes, [("x", shape)], ["y"], inits, 13, {"x": x}, [ref], form, [("step", float(sy))]


def _grouped_conv_ref(x, w, groups):
    ci, co = x.shape[1] // groups, w.shape[0] // groups
    return np.concatenate([conv_ref(x[:, g * ci:(g + 1) * ci], w[g * co:(g + 1) * co], np.zeros(co), [0] * 4, 1)
                           for g in range(groups)], axis=1)


def shared_initialiser(rng):
    """One filter initialiser read by two convolutions of other groupings, by a convolution and an
    Add, or (QDQ) one int8 initialiser behind two DequantizeLinear nodes feeding two convolutions."""
    shape = _shape4(rng)
    c = shape[1]
    kind = pick(rng, ["grouped_and_plain", "conv_and_add", "qdq_two_convs"] if c % 2 == 0 else
                ["conv_and_add", "qdq_two_convs"])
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
        refs = [_grouped_conv_ref(x.astype(np.float64), w, 2), _grouped_conv_ref(x2.astype(np.float64), w, 1)]
        inits = {"w": w}
    elif kind == "conv_and_add":
        w = rng.standard_normal((o, c, k, k)).astype(np.float32)
        x2 = rng.standard_normal(w.shape).astype(np.float32)
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"]), helper.make_node("Add", ["x2", "w"], ["z"])]
        inputs.append(("x2", x2.shape))
        feeds["x2"] = x2
        refs = [_grouped_conv_ref(x.astype(np.float64), w, 1), x2.astype(np.float64) + w]
        inits = {"w": w}
    else:
        wq = rng.integers(-100, 100, size=(o, c, k, k)).astype(np.int8)
        sw = np.linspace(0.005, 0.02, o).astype(np.float32)
        nodes = [helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], [d], axis=0) for d in ("w1", "w2")]
        nodes += [helper.make_node("Conv", ["x", "w1"], ["y"]), helper.make_node("Conv", ["x", "w2"], ["t"]),
                  helper.make_node("Relu", ["t"], ["z"])]
        w = wq.astype(np.float64) * sw.reshape(-1, 1, 1, 1)
        y = _grouped_conv_ref(x.astype(np.float64), w, 1)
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
    nodes += [helper.make_node("Gather", ["c", "i"], ["g"], axis=axis), helper.make_node("Add", ["x", "g"], ["y"])]
    ref = x.astype(np.float64) + np.take(c, idx, axis=axis)
    return nodes, [("x", [a, b])], ["y"], inits, 13, {"x": x}, [ref], dict(kind="gather_scalar", axis=axis,
                                                                           source=source), None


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


CASES = [softmax, softmax, reduce_mean, resize, resize, resize, split, pad, gemm, unsqueeze, qdq, qdq, qdq,
         shared_initialiser, qlinear_matmul, batch_norm_rank3, gather_scalar, constant_attributes]


def _ambiguous(refs):
    """An NCHW output whose NHWC form has the same shape (C = H = W > 1) cannot be told apart."""
    return any(r.ndim == 4 and r.shape[1] == r.shape[2] == r.shape[3] > 1 for r in refs)


def generate(rng, seed, index):
    while True:
        make = CASES[int(rng.integers(len(CASES)))]
        nodes, inputs, outputs, inits, opset, feeds, refs, form, compare = make(rng)
        if not _ambiguous(refs):
            break
    fmt = str(pick(rng, ["none", "nchw"])) if any(len(i[1]) == 4 for i in inputs) else "none"
    options = {} if fmt == "none" else {"onnx_input_format": fmt}
    form = dict(form, opset=opset, input_format=fmt, layers=[dict(form)])
    data = _model(nodes, inputs, outputs, inits, opset, refs)
    if opset <= 17:  # (the onnx package here knows the operators up to opset 17)
        onnx.checker.check_model(onnx.load_from_string(data))
    # A form the file cannot compute must be refused, naming the node and the attribute at fault.
    refusal = None
    if form.get("expect") == "refuse":
        refusal = (r"%s \(node 'y': (its mode 'cubic' has no layer|through its (scales|nearest_mode|"
                   r"coordinate_transformation_mode), it reads other input positions)" % form.get("op", "Resize"))
    return Case("onnx_ops", seed, index, form, {"m.onnx": data}, "m.onnx", options, feeds,
                compare or [("float",)] * len(refs), reference=refs, refusal=refusal, layouts=layouts_of(data, fmt))


def references(cases, workdir):
    """The numpy readings were made while generating."""
