"""Numpy readings of ONNX that both ONNX operator routes take (route_onnx_ops and onnx_schema): the
layouts docs/usage.md promises a model's inputs and outputs (layouts_of), the part of a model a cut
computes (sub_model), Resize's source positions as the operator reads them and as the resize layer
does (onnx_sources, layer_sources, layer_reads_alike, take), and the windows of Conv and the pools:
the padding auto_pad gives (same_pads), a grouped convolution (conv_any) and max and average
pooling without ceil mode (max_pool, avg_pool)."""

import math
from fractions import Fraction

import numpy as np
import onnx
from onnx import TensorProto, helper


def element_type(dtype):
    return {np.dtype(np.uint8): TensorProto.UINT8, np.dtype(np.int8): TensorProto.INT8,
            np.dtype(np.int32): TensorProto.INT32, np.dtype(np.int64): TensorProto.INT64}.get(np.dtype(dtype),
                                                                                               TensorProto.FLOAT)


NHWC = (0, 2, 3, 1)
IMAGE_OPS = {"Conv", "QLinearConv", "AveragePool", "MaxPool", "GlobalAveragePool", "QLinearAveragePool",
             "BatchNormalization", "Resize", "Upsample"}
UNARY_FOLLOW = {"Relu", "Sigmoid", "Tanh", "Exp", "Log", "LeakyRelu", "Softmax", "Clip", "Pad", "Slice", "Split",
                "Expand", "QuantizeLinear", "DequantizeLinear", "QLinearSigmoid", "QLinearLeakyRelu", "TFL_HARD_SWISH"}


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


def image_op(node):
    if node.op_type in ("QLinearGlobalAveragePool", "QLinearAveragePool"):
        return attr(node, "channels_last", 0) == 0
    return node.op_type in IMAGE_OPS


def data_inputs(node):
    """The inputs of an operator whose result keeps the layout of its data; [] for any other."""
    op, ins = node.op_type, list(node.input)
    if op in UNARY_FOLLOW or (op == "ReduceMean" and attr(node, "keepdims", 1) != 0):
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


def ranks_of(model):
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


def layouts_of(model, input_format, known=None):
    """{"inputs": [...], "outputs": [...]} for the graph inputs (initialisers aside) and outputs: "same",
    "nhwc" or a permutation of the source's axes. `known`: the ranks of tensors a generator knows,
    over those shape inference gives (which leaves some out: a Squeeze without axes before operator
    set 13, say)."""
    if isinstance(model, bytes):
        model = onnx.load_from_string(model)
    g = model.graph
    initialisers = {i.name for i in g.initializer}
    inputs = [i.name for i in g.input if i.name not in initialisers]
    ranks = dict(ranks_of(model), **(known or {}))
    readers = {}
    for n in g.node:
        for i in dict.fromkeys(n.input):
            if i:
                readers.setdefault(i, []).append(n)

    def read_as_image(tensors):
        found = [(n, t) for t in tensors for n in readers.get(t, [])]
        return bool(found) and all(image_op(n) and n.input[0] == t for n, t in found)

    layout = {}
    for e in inputs:
        r = ranks[e]
        rd = readers.get(e, [])
        perms = [tuple(attr(n, "perm", list(range(r))[::-1])) for n in rd if n.op_type == "Transpose"]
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
        if image_op(n) or any(ranks.get(i) == 4 and i in nhwc for i in data_inputs(n)):
            nhwc.update(o for o in n.output if ranks.get(o) == 4)

    def name(p):
        return "same" if p == tuple(range(len(p))) else "nhwc" if p == NHWC else list(p)
    outputs = [name(layout[o.name]) if o.name in layout else "nhwc" if o.name in nhwc else "same" for o in g.output]
    return {"inputs": [name(layout[e]) for e in inputs], "outputs": outputs}


# ---- numpy readings of the operators ----


HALF = Fraction(1, 2)


def onnx_coord(i, n_in, n_out, scale, transform, fractional=False):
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


def float_above(num, den):
    """The least float32 at or above num / den (as a Python float): a scale that gives num outputs
    of den inputs, held inexactly where the ratio has no float."""
    f = np.float32(num / den)
    if Fraction(float(f)) < Fraction(num, den):
        f = np.nextafter(f, np.float32(np.inf))
    return float(f)


def onnx_round(c, rounding):
    lo = math.floor(c)
    if rounding == "floor":
        return lo
    if rounding == "ceil":
        return math.ceil(c)
    if c - lo == HALF:
        return lo if rounding == "round_prefer_floor" else lo + 1
    return math.floor(c + HALF)


def onnx_sources(n_in, n_out, scale, mode, transform, rounding, fractional=False):
    cs = [onnx_coord(i, n_in, n_out, scale, transform, fractional) for i in range(n_out)]
    if mode == "nearest":
        return [min(max(onnx_round(c, rounding), 0), n_in - 1) for c in cs]
    return [min(max(c, Fraction(0)), Fraction(n_in - 1)) for c in cs]


def layer_sources(n_in, n_out, mode, align, half):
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
    if mode == "linear":   # (coordinates within the float slack of the scales read alike)
        return any(all(linear_miss(n, o, sc, transform, a, h, not by_sizes) is None
                       for n, o, sc in zip(sizes_in, sizes_out, scales))
                   for a in (False, True) for h in (False, True))
    doubt = transform == "align_corners" and not by_sizes
    axes = list(zip(sizes_in, sizes_out, scales))
    wanted = [onnx_sources(n, o, sc, mode, transform, rounding) for n, o, sc in axes]
    other = [onnx_sources(n, o, sc, mode, transform, rounding, True) if doubt else None for n, o, sc in axes]
    return any(all(layer_sources(n, o, mode, a, h) == ref and (not doubt or layer_sources(n, o, mode, a, h) == alt)
                   for (n, o, _), ref, alt in zip(axes, wanted, other))
               for a in (False, True) for h in (False, True))


def take(x, axis, sources, mode):
    if mode == "nearest":
        return np.take(x, sources, axis=axis)
    src = np.asarray([float(c) for c in sources])
    lo = np.floor(src).astype(int)
    hi = np.minimum(lo + 1, x.shape[axis] - 1)
    f = (src - lo).reshape([-1 if k == axis else 1 for k in range(x.ndim)])
    return np.take(x, lo, axis=axis) * (1 - f) + np.take(x, hi, axis=axis) * f


def same_pads(sizes, kernel, strides, dilations, mode):
    """The padding auto_pad SAME_UPPER or SAME_LOWER (`mode`) gives a window over spatial extents
    `sizes`: [top, left, bottom, right] (for 2-D; heads then tails for any count of axes). The odd
    one of an uneven total goes to the tail under SAME_UPPER and to the head under SAME_LOWER."""
    head, tail = [], []
    for n, k, st, d in zip(sizes, kernel, strides, dilations):
        total = max((-(-n // st) - 1) * st + (k - 1) * d + 1 - n, 0)
        small, big = total // 2, total - total // 2
        head.append(big if mode == "SAME_LOWER" else small)
        tail.append(small if mode == "SAME_LOWER" else big)
    return head + tail


def max_pool(x, kernel, strides, pads):
    """MaxPool of NCHW x without ceil mode or dilations; pads [top, left, bottom, right] take no part
    in a maximum."""
    xp = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])], constant_values=-np.inf)
    oh, ow = [(xp.shape[2 + i] - kernel[i]) // strides[i] + 1 for i in range(2)]
    return np.stack([np.stack([xp[:, :, i * strides[0]:i * strides[0] + kernel[0],
                                  j * strides[1]:j * strides[1] + kernel[1]].max(axis=(2, 3))
                               for j in range(ow)], -1) for i in range(oh)], -2)


def avg_pool(x, kernel, strides, pads, count_include_pad):
    """AveragePool of NCHW x without ceil mode; pads [top, left, bottom, right]. A window's count is
    the whole kernel where `count_include_pad`, else the elements of x it covers."""
    inside = np.pad(np.ones_like(x), [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    xp = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    oh = (xp.shape[2] - kernel[0]) // strides[0] + 1
    ow = (xp.shape[3] - kernel[1]) // strides[1] + 1
    y = np.zeros(x.shape[:2] + (oh, ow))
    for i in range(oh):
        for j in range(ow):
            win = (slice(None), slice(None), slice(i * strides[0], i * strides[0] + kernel[0]),
                   slice(j * strides[1], j * strides[1] + kernel[1]))
            count = kernel[0] * kernel[1] if count_include_pad else inside[win].sum(axis=(2, 3))
            y[:, :, i, j] = xp[win].sum(axis=(2, 3)) / count
    return y


def conv_any(x, w, b, pads, strides, dilations, group):
    """NCHW convolution of `group` groups, filter [O, C/group, kh, kw], pads [top, left, bottom, right]."""
    xp = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    o, cg, kh, kw = w.shape
    oh = (xp.shape[2] - ((kh - 1) * dilations[0] + 1)) // strides[0] + 1
    ow = (xp.shape[3] - ((kw - 1) * dilations[1] + 1)) // strides[1] + 1
    y = np.zeros((x.shape[0], o, oh, ow))
    og = o // group
    for g in range(group):
        xs = xp[:, g * cg:(g + 1) * cg]
        for i in range(kh):
            for j in range(kw):
                r0, c0 = i * dilations[0], j * dilations[1]
                patch = xs[:, :, r0:r0 + (oh - 1) * strides[0] + 1:strides[0], c0:c0 + (ow - 1) * strides[1] + 1:strides[1]]
                y[:, g * og:(g + 1) * og] += np.einsum("nchw,oc->nohw", patch, w[g * og:(g + 1) * og, :, i, j])
    return y if b is None else y + np.reshape(b, (1, -1, 1, 1))


def linear_difference(n_in, n_out, scale, transform, align, half, fractional):
    """The first output index whose linear source coordinate the layer (flags align, half) reads
    otherwise than the operator (more than its float slack apart): (index, operator's, layer's), or None."""
    onnx_c = onnx_sources(n_in, n_out, scale, "linear", transform, None, fractional)
    layer_c = layer_sources(n_in, n_out, "linear", align, half)
    for i, (c, l) in enumerate(zip(onnx_c, layer_c)):
        if abs(c - l) > Fraction(n_in + 1, 2 ** 20):
            return i, c, l
    return None


def linear_miss(n_in, n_out, scale, transform, align, half, inexact):
    """linear_difference; under align_corners with a scale given as a float (`inexact`), also with
    the resized length taken as n_in x scale."""
    d = linear_difference(n_in, n_out, scale, transform, align, half, False)
    if d is None and transform == "align_corners" and inexact:
        d = linear_difference(n_in, n_out, scale, transform, align, half, True)
    return d


def sub_model(model, inputs, output):
    """The part of `model` that computes `output` from graph `inputs` (name -> (codes or None for
    a graph input of the model)): a model of its own, as a cut there would read it."""
    g = model.graph
    producer = {o: n for n in g.node for o in n.output}
    declared = {v.name: v for v in g.input}
    initialisers = {i.name: i for i in g.initializer}
    needed, stack = [], [output]
    seen = set()
    while stack:
        name = stack.pop()
        if name in seen or name in inputs or name in initialisers:
            continue
        seen.add(name)
        node = producer[name]
        needed.append(node)
        stack.extend(i for i in node.input if i)
    nodes = [n for n in g.node if any(n is m for m in needed)]
    read = {i for n in nodes for i in n.input}
    ins = [declared[n] if codes is None else helper.make_tensor_value_info(n, element_type(codes.dtype), list(codes.shape))
           for n, codes in inputs.items()]
    graph = helper.make_graph(nodes, "cut", ins, [helper.make_tensor_value_info(output, TensorProto.FLOAT, None)],
                              [initialisers[i] for i in initialisers if i in read and i not in inputs])
    return helper.make_model(graph, opset_imports=list(model.opset_import))
