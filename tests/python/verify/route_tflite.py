"""TFLite route: random small models written with tflite_builder, compared with Arm NN's reference
backend (CpuRef) through armnn_run, or with the numpy reading of TFLite's kernels (tflite_ref) for
the models Arm NN computes otherwise: the fused activations RELU_N1_TO_1 and SIGN_BIT, which its
reader does not take, and a transposed convolution's fused activation, which it leaves out.

A model is a chain of one to three operators over an NHWC tensor [1, H, W, C]: convolutions
(plain, depthwise, dilated, transposed), pooling, fully connected, element-wise operators with a
constant of every rank from 0 to 4 (either operand order), activations (fused, with every code of
the schema, or separate; a separate relu after a convolution at a step finer or coarser than the
convolution's), a logistic over inputs of a wide range, softmax with its beta, mean, resize,
concatenation, reshape, transpose and pad. A quarter of the models are float; the others are int8
with per-tensor or per-channel weights, or per-channel weights that the conversion makes per
tensor (quant_tensor): their channels share one largest magnitude, one channel holds zeros (which
quantisers give scale 1) and another a single value, so that one scale holds every channel
exactly.

An int8 model needs a scale for every tensor: the float model is run first (Arm NN, every tensor
made an output), and each tensor's scale covers the range seen there. Operators that TFLite runs
on codes without re-scaling (reshape, transpose, pad, pooling, concatenation, resize) give their
output the quantisation of their input; logistic, tanh and softmax have the fixed output
quantisation TFLite requires."""

import numpy as np

import armnn_run
import tflite_ref
from tflite_builder import ModelBuilder
from verify.core import Case, pick

ROUTE_ID = 2
# Fused activations, every code of the schema. Arm NN's reader takes no RELU_N1_TO_1 or SIGN_BIT
# (which TFLite's kernels apply as no activation): the numpy reading is their reference.
ACTIVATIONS = {0: "none", 1: "relu", 2: "relu_n1_to_1", 3: "relu6", 4: "tanh", 5: "sign_bit"}
NUMPY_ONLY = {2, 5}
# Output quantisation that TFLite fixes for these operators (int8).
FIXED = {"LOGISTIC": (1 / 256, -128), "SOFTMAX": (1 / 256, -128), "TANH": (1 / 128, 0)}
# Operators whose int8 output takes its first input's quantisation.
# (RELU too, so that both operands of a concatenation share one quantisation.)
SAME_QUANT = {"RESHAPE", "TRANSPOSE", "PAD", "MAX_POOL_2D", "AVERAGE_POOL_2D", "CONCATENATION",
              "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR", "RELU"}


class Net:
    """A TFLite graph in float terms, written as a float or an int8 model by `build`.

    tensors: name -> {"shape", "data" (None for computed tensors), "role"}; role is "act" (a
    computed or input tensor; "own_quant": its own range even after an operator that passes its
    input's on, "widen": that range widened by the factor), "weight" (quantised per tensor or per
    channel along "axis"), "bias" (int32, scale = input scale x weight scale; "of" names (input,
    weight)), "const" (an int8 constant of its own range) or "int" (an int32 parameter).
    numpy_reference: Arm NN computes the model otherwise. feed_scale: the input's values are
    drawn this much wider."""

    def __init__(self, shape):
        self.tensors = {"x": dict(shape=list(shape), data=None, role="act")}
        self.ops = []   # (code, inputs, outputs, options)
        self.count = 0
        self.numpy_reference = False
        self.feed_scale = 1.0

    def name(self, prefix):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def add(self, shape, data=None, role="act", **extra):
        n = self.name({"act": "t", "int": "p"}.get(role, "c"))
        self.tensors[n] = dict(shape=list(shape), data=data, role=role, **extra)
        return n

    def op(self, code, inputs, out_shape, options=None):
        out = self.add(out_shape)
        self.ops.append((code, inputs, [out], options))
        return out

    def acts(self):
        return [n for n, t in self.tensors.items() if t["role"] == "act" and n != "x"]


def _params(lo, hi):
    lo, hi = min(float(lo), 0.0), max(float(hi), 0.0)
    if hi - lo < 1e-6:
        hi = lo + 1e-3
    scale = (hi - lo) / 255.0
    zero = int(np.clip(np.round(-128 - lo / scale), -128, 127))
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


def _symmetric(lo, hi):
    scale = max(abs(float(lo)), abs(float(hi)), 1e-3) / 127.0
    return scale, 0


def _pad_roots(net):
    """The tensors whose quantisation a PAD's input takes (through operators that keep their
    input's): Arm NN fills a quantised PAD with code 0, not its zero point, so these get zero
    point 0 and both readings agree."""
    producer = {outs[0]: (code, ins) for code, ins, outs, _ in net.ops}
    roots = set()
    for code, ins, _, _ in net.ops:
        if code == "PAD":
            n = ins[0]
            while n in producer and producer[n][0] in SAME_QUANT and not net.tensors[n].get("own_quant"):
                n = producer[n][1][0]
            roots.add(n)
    return roots


def quant_params(net, ranges, per_channel):
    """tensor name -> (scale list, zero list, axis) for the int8 model; None when Arm NN cannot
    compute the model's quantised form (a PAD whose input has a fixed non-zero zero point)."""
    q = {}
    symmetric = _pad_roots(net)
    fixed_outputs = {outs[0] for code, _, outs, _ in net.ops if code in FIXED}
    if symmetric & fixed_outputs:
        return None
    for code, ins, outs, _ in net.ops:
        for n in [i for i in ins if i is not None] + outs:
            t = net.tensors[n]
            if n in q or t["role"] == "int":
                continue
            if t["role"] == "act":
                if n in outs and code in FIXED:
                    s, z = FIXED[code]
                elif n in outs and code in SAME_QUANT and not t.get("own_quant"):
                    q[n] = q[ins[0]]
                    continue
                else:
                    lo, hi = ranges[n]
                    widen = t.get("widen", 1.0)
                    s, z = (_symmetric if n in symmetric else _params)(lo * widen, hi * widen)
                q[n] = ([s], [z], 0)
            elif t["role"] == "weight":
                w = t["data"]
                axis = t["axis"]
                if per_channel and not t.get("per_tensor"):
                    m = np.max(np.abs(np.moveaxis(w, axis, 0).reshape(w.shape[axis], -1)), axis=1)
                    # a channel of zeros takes scale 1, as quantisers give it
                    q[n] = (list(np.where(m > 0, m / 127.0, 1.0)), [0] * len(m), axis)
                else:
                    q[n] = ([max(float(np.max(np.abs(w))), 1e-6) / 127.0], [0], 0)
            elif t["role"] == "bias":
                xs, ws = q[t["of"][0]][0][0], q[t["of"][1]][0]
                q[n] = ([xs * s for s in ws], [0] * len(ws), 0)
            elif t["role"] == "const":
                s, z = _params(t["data"].min(), t["data"].max())
                q[n] = ([s], [z], 0)
    return q


def build(net, quant=None, outputs=None):
    """Model bytes: float, or int8 with `quant` from quant_params. outputs: tensor names (default:
    the last operator's output)."""
    b = ModelBuilder()
    index = {}
    for n, t in net.tensors.items():
        kw = dict(shape=t["shape"])
        if t["role"] == "int":
            kw.update(type="INT32", data=np.asarray(t["data"], np.int32))
        elif quant is None:
            kw.update(type="FLOAT32")
            if t["data"] is not None:
                kw["data"] = np.asarray(t["data"], np.float32)
        else:
            scale, zero, axis = quant[n]
            kw["quant"] = dict(scale=scale, zero_point=zero, quantized_dimension=axis)
            if t["role"] == "bias":
                kw.update(type="INT32", data=quantise(t["data"], np.array(scale), 0, np.int32, 0 if len(scale) > 1 else None))
            else:
                kw["type"] = "INT8"
                if t["data"] is not None:
                    per = axis if len(scale) > 1 else None
                    kw["data"] = quantise(t["data"], np.array(scale) if per is not None else scale[0],
                                          np.array(zero) if per is not None else zero[0], np.int8, per)
        index[n] = b.add_tensor(n, **kw)
    for code, ins, outs, options in net.ops:
        b.add_operator(code, [-1 if i is None else index[i] for i in ins], [index[o] for o in outs], options=options)
    b.inputs = [index["x"]]
    b.outputs = [index[o] for o in (outputs or [net.ops[-1][2][0]])]
    return b.build()


# ---- operators: each takes (rng, net, x, shape [1, H, W, C]) and returns (out, form) or None ----

def _window_out(n, k, s, d, same):
    eff = (k - 1) * d + 1
    return -(-n // s) if same else (n - eff) // s + 1


def _act(rng, net):
    code = int(pick(rng, [0, 0, 0, 1, 2, 3, 4, 5]))
    net.numpy_reference = net.numpy_reference or code in NUMPY_ONLY
    return code


def conv(rng, net, x, shape, act=None):
    _, h, w, c = shape
    depthwise = bool(rng.integers(2))
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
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
        m = int(rng.integers(1, 3))
        out = c * m
        wname = net.add([1, kh, kw, out], rng.standard_normal((1, kh, kw, out)) * 0.5, "weight", axis=3)
        code, table = "DEPTHWISE_CONV_2D", "DepthwiseConv2DOptions"
        extra = {"DepthMultiplier": m}
    else:
        out = int(rng.integers(2, 7))
        wname = net.add([out, kh, kw, c], rng.standard_normal((out, kh, kw, c)) * 0.5, "weight", axis=0)
        code, table, extra = "CONV_2D", "Conv2DOptions", {}
    bname = net.add([out], rng.standard_normal(out) * 0.5, "bias", of=(x, wname))
    opts = dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw, DilationHFactor=dh, DilationWFactor=dw,
                FusedActivationFunction=act, **extra)
    y = net.op(code, [x, wname, bname], [1, oh, ow, out], (table, opts))
    return y, dict(kind="depthwise" if depthwise else "conv", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw),
                   same=same, activation=ACTIVATIONS[act], out=out)


def _armnn_front_cut(n, k, s):
    """What Arm NN cuts from the front of a SAME transpose convolution of input extent n: half the
    padding of a forward convolution over the input. TFLite halves that of one over the output
    (n * s here), so the two differ for an odd input at stride 2: no reference for that form."""
    return ((-(-n // s) - 1) * s + k - n) // 2


def transpose_conv(rng, net, x, shape):
    _, h, w, c = shape
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    same = bool(rng.integers(2))
    if same and any(_armnn_front_cut(n, k, s) != max(k - s, 0) // 2 for n, k, s in ((h, kh, sh), (w, kw, sw))):
        return None
    out = int(rng.integers(2, 6))
    oh, ow = (h * sh, w * sw) if same else ((h - 1) * sh + kh, (w - 1) * sw + kw)
    wname = net.add([out, kh, kw, c], rng.standard_normal((out, kh, kw, c)) * 0.5, "weight", axis=0)
    size = net.add([4], [1, oh, ow, out], "int")
    act = _act(rng, net)
    net.numpy_reference = net.numpy_reference or act != 0   # Arm NN leaves the activation out
    y = net.op("TRANSPOSE_CONV", [size, wname, x], [1, oh, ow, out],
                ("TransposeConvOptions", dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw,
                                              FusedActivationFunction=act)))
    # the odd total padding of SAME splits unevenly
    odd = same and ((sh * (h - 1) + kh - oh) % 2 or (sw * (w - 1) + kw - ow) % 2)
    return y, dict(kind="transpose_conv", k=(kh, kw), stride=(sh, sw), same=same, odd_padding=bool(odd),
                   activation=ACTIVATIONS[act])


def pool(rng, net, x, shape):
    _, h, w, c = shape
    kind = pick(rng, ["MAX_POOL_2D", "AVERAGE_POOL_2D"])
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    same = bool(rng.integers(2))
    oh, ow = _window_out(h, kh, sh, 1, same), _window_out(w, kw, sw, 1, same)
    if oh < 1 or ow < 1:
        return None
    act = _act(rng, net)
    y = net.op(kind, [x], [1, oh, ow, c], ("Pool2DOptions", dict(Padding=0 if same else 1, StrideH=sh, StrideW=sw,
                                                                   FilterHeight=kh, FilterWidth=kw,
                                                                   FusedActivationFunction=act)))
    return y, dict(kind="max_pool" if kind == "MAX_POOL_2D" else "avg_pool", k=(kh, kw), stride=(sh, sw), same=same,
                   activation=ACTIVATIONS[act])


def _const_shape(rng, shape):
    """A constant shape that broadcasts against [1, H, W, C]: rank 0 to 4, aligned at the end."""
    _, h, w, c = shape
    return tuple(pick(rng, [(), (1,), (c,), (1, c), (w, c), (w, 1), (h, 1, 1), (h, w, c), (1, 1, 1, c), (1, h, 1, 1),
                             (1, 1, w, 1), (1, h, w, 1), (1, h, w, c)]))


def elementwise(rng, net, x, shape):
    code = pick(rng, ["ADD", "SUB", "MUL"])
    cshape = _const_shape(rng, shape)
    c = net.add(list(cshape), rng.standard_normal(cshape) if cshape else np.asarray(rng.standard_normal()), "const")
    first = bool(rng.integers(2))
    act = _act(rng, net)
    table = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions"}[code]
    y = net.op(code, [c, x] if first else [x, c], shape, (table, {"FusedActivationFunction": act}))
    return y, dict(kind="elementwise", op=code.lower(), const=list(cshape), const_first=first,
                   activation=ACTIVATIONS[act])


def activation(rng, net, x, shape):
    code = pick(rng, ["LOGISTIC", "TANH", "RELU", "RELU6", "LEAKY_RELU", "HARD_SWISH"])
    options = None
    form = dict(kind="activation", op=code.lower())
    if code == "LEAKY_RELU":
        alpha = float(np.round(rng.uniform(0.05, 0.5), 3))
        options = ("LeakyReluOptions", {"Alpha": alpha})
        form["alpha"] = alpha
    return net.op(code, [x], shape, options), form


def softmax(rng, net, x, shape):
    beta = float(pick(rng, [1.0, 1.0, 0.5, 2.0]))
    return net.op("SOFTMAX", [x], shape, ("SoftmaxOptions", {"Beta": beta})), dict(kind="softmax", beta=beta,
                                                                                  rank=len(shape))


def mean(rng, net, x, shape):
    axes = list(pick(rng, [(1, 2), (3,), (1,), (2,)]))
    keep = bool(rng.integers(2))
    out = [1 if i in axes else d for i, d in enumerate(shape)] if keep else [d for i, d in enumerate(shape) if i not in axes]
    a = net.add([len(axes)], axes, "int")
    return (net.op("MEAN", [x, a], out, ("ReducerOptions", {"KeepDims": keep})),
            dict(kind="mean", axes=axes, keep_dims=keep))


def resize(rng, net, x, shape):
    """Arm NN's sampling differs from TFLite's for nearest with either flag and for bilinear with
    half-pixel centres (there is no reference for them): bilinear plain or with aligned corners,
    nearest plain."""
    _, h, w, c = shape
    bilinear = bool(rng.integers(2))
    oh, ow = pick(rng, [(2 * h, 2 * w), (h + 1, w + 2), (max(h // 2, 1), w)])
    align = bilinear and bool(rng.integers(2))
    half = False
    size = net.add([2], [oh, ow], "int")
    code, table = ("RESIZE_BILINEAR", "ResizeBilinearOptions") if bilinear else ("RESIZE_NEAREST_NEIGHBOR",
                                                                                 "ResizeNearestNeighborOptions")
    y = net.op(code, [x, size], [1, oh, ow, c], (table, {"AlignCorners": align, "HalfPixelCenters": half}))
    return y, dict(kind="resize", mode="bilinear" if bilinear else "nearest", size=(oh, ow), align_corners=align,
                   half_pixel_centers=half, upscale=oh >= h and ow >= w)


def concat(rng, net, x, shape):
    axis = int(pick(rng, [1, 2, 3, -1]))
    r = net.op("RELU", [x], shape)
    out = list(shape)
    out[axis] *= 2
    act = _act(rng, net)
    return (net.op("CONCATENATION", [x, r], out, ("ConcatenationOptions", {"Axis": axis, "FusedActivationFunction": act})),
            dict(kind="concat", axis=axis, activation=ACTIVATIONS[act]))


def wide_logistic(rng, net, x, shape):
    """A logistic of the model's input, drawn so wide that its int8 codes reach far beyond the
    float exponential's range at both ends (only as the first operator)."""
    if x != "x":
        return None
    net.feed_scale = float(pick(rng, [40.0, 80.0, 150.0]))
    return net.op("LOGISTIC", [x], shape), dict(kind="activation", op="logistic", wide=net.feed_scale)


def conv_activation(rng, net, x, shape):
    """A convolution, then a separate RELU or RELU6 with a quantisation of its own: finer than the
    convolution's (its range is the part of the convolution's it keeps) or coarser (widened)."""
    made = conv(rng, net, x, shape, act=0)
    if made is None:
        return None
    y, form = made
    code = pick(rng, ["RELU", "RELU6"])
    coarser = bool(rng.integers(2))
    r = net.op(code, [y], net.tensors[y]["shape"])
    net.tensors[r].update(own_quant=True, widen=3.0 if coarser else 1.0)
    return r, dict(form, then=code.lower(), step="coarser" if coarser else "finer")


def reshape(rng, net, x, shape):
    _, h, w, c = shape
    target = list(pick(rng, [(1, w, h, c), (1, h * w, 1, c), (1, c, h, w)]))
    s = net.add([4], target, "int")
    return net.op("RESHAPE", [x, s], target, ("ReshapeOptions", {"NewShape": target})), dict(kind="reshape", target=target)


def transpose(rng, net, x, shape):
    perm = list(pick(rng, [(0, 2, 1, 3), (0, 3, 1, 2), (0, 1, 3, 2), (0, 3, 2, 1)]))
    p = net.add([4], perm, "int")
    return net.op("TRANSPOSE", [x, p], [shape[i] for i in perm]), dict(kind="transpose", perm=perm)


def pad(rng, net, x, shape):
    """Spatial padding only: Arm NN folds a PAD into a following convolution and computes a wrong
    result when the PAD pads the channels."""
    amounts = [[0, 0]] + [[int(rng.integers(0, 3)), int(rng.integers(0, 3))] for _ in range(2)] + [[0, 0]]
    p = net.add([4, 2], amounts, "int")
    out = [d + a + b for d, (a, b) in zip(shape, amounts)]
    return net.op("PAD", [x, p], out), dict(kind="pad", amounts=amounts)


# Ending operators: their output is 2-D.
def fully_connected(rng, net, x, shape):
    k = int(np.prod(shape[1:]))
    n = int(rng.integers(2, 9))
    # (per tensor always: Arm NN aborts on per-channel fully connected weights)
    wname = net.add([n, k], rng.standard_normal((n, k)) * 0.3, "weight", axis=0, per_tensor=True)
    bname = net.add([n], rng.standard_normal(n) * 0.5, "bias", of=(x, wname))
    act = _act(rng, net)
    y = net.op("FULLY_CONNECTED", [x, wname, bname], [1, n], ("FullyConnectedOptions", {"FusedActivationFunction": act}))
    form = dict(kind="fully_connected", n=n, activation=ACTIVATIONS[act])
    after = int(rng.integers(4))
    if after == 0:
        beta = float(pick(rng, [1.0, 0.5, 2.0]))
        y = net.op("SOFTMAX", [y], [1, n], ("SoftmaxOptions", {"Beta": beta}))
        form["softmax_beta"] = beta
    elif after == 1:
        code = pick(rng, ["LOGISTIC", "TANH"])
        y = net.op(code, [y], [1, n])
        form["then"] = code.lower()
    return y, form


def conv_affine(rng, net, x, shape):
    """A convolution with a fused activation, then a multiply and an add by per-channel constants:
    what a framework's Conv2D(activation=...) followed by batch normalisation exports."""
    made = None
    while made is None:
        made = conv(rng, net, x, shape)
    y, form = made
    out = net.tensors[y]["shape"]
    c = out[3]
    m = net.add([c], rng.standard_normal(c), "const")
    y = net.op("MUL", [y, m], out, ("MulOptions", {"FusedActivationFunction": 0}))
    a = net.add([c], rng.standard_normal(c), "const")
    y = net.op("ADD", [y, a], out, ("AddOptions", {"FusedActivationFunction": 0}))
    return y, dict(form, then="mul_add")


OPS = [conv, conv, conv, conv_affine, conv_activation, transpose_conv, pool, pool, elementwise, elementwise, elementwise,
       activation, wide_logistic, softmax, resize, concat, reshape, transpose, pad]
LAST = [fully_connected, mean]


def _one_scale_channels(rng, net):
    """Shapes the per-channel filters of the convolutions for a conversion to one scale: every
    channel's largest magnitude is the filter's, one channel (of two or more) holds zeros and
    another (of three or more) a single value. Returns (zero channels, single-value channels)."""
    zero = single = 0
    for code, ins, _, _ in net.ops:
        if code not in ("CONV_2D", "DEPTHWISE_CONV_2D"):
            continue
        t = net.tensors[ins[1]]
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


def generate(rng, seed, index):
    c = int(rng.integers(1, 6))
    h, w = int(rng.integers(3, 10)), int(rng.integers(3, 10))
    shape = [1, h, w, c]
    net = Net(shape)
    x, forms = "x", []
    count = int(rng.integers(1, 4))
    for k in range(count):
        table = OPS + (LAST if k == count - 1 else [])
        for _ in range(20):
            made = table[int(rng.integers(len(table)))](rng, net, x, shape)
            if made is not None:
                break
        else:
            continue
        x, form = made
        shape = net.tensors[x]["shape"]
        forms.append(form)
        if form.get("step") == "coarser":
            # The relu folds into its convolution, rounding once where the source rounds twice: a
            # code of each channel may move by one, which a later weighted operator would sum over
            # its taps past any tolerance that still tells a fault. Such a fold ends the chain.
            break
    mode = pick(rng, ["float", "per_tensor", "per_channel", "per_channel_to_tensor"])
    feed = (rng.standard_normal([1, h, w, c]) * net.feed_scale).astype(np.float32)
    form = dict(quant=mode, input=[1, h, w, c], layers=forms, reference="numpy" if net.numpy_reference else "armnn")
    options = {}
    if mode == "per_channel_to_tensor":
        form["zero_channels"], form["single_value_channels"] = _one_scale_channels(rng, net)
        options = dict(quant_tensor=True, force_quant_tensor=bool(rng.integers(2)))
        form["force_quant_tensor"] = options["force_quant_tensor"]
    # (each quantised operator may round its codes one way or the other, and a later one may carry
    # that difference on, scaled by its weights: a few codes for a chain, counted in operators, as a
    # form may hold several; references() widens it where the output's step is finer)
    case = Case("tflite", seed, index, form, {}, "m.tflite", options, {"x": feed},
                [("float",) if mode == "float" else ("codes", 1 if len(net.ops) == 1 else max(5, 2 * len(net.ops) - 1))])
    case.net = net
    return case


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
    """tflite_ref.run on each job, as _armnn gives its results."""
    results = {}
    for key, (path, feeds) in jobs.items():
        try:
            with np.errstate(over="ignore"):
                results[key] = tflite_ref.run(path, feeds)
        except Exception as e:  # an operator the numpy reading does not know
            results[key] = "numpy reference: %s: %s" % (type(e).__name__, e)
    return results


def _run(workdir, jobs, cases):
    """The references of `jobs`: Arm NN in one process for the cases it computes, the numpy reading
    for the others."""
    numpy_keys = {case.key for case in cases if case.form["reference"] == "numpy"}
    results = _numpy({k: v for k, v in jobs.items() if k in numpy_keys})
    armnn_jobs = {k: v for k, v in jobs.items() if k not in numpy_keys}
    if armnn_jobs:
        results.update(_armnn(workdir, armnn_jobs))
    return results


def references(cases, workdir):
    """Two rounds of references for all cases at once: the float models (every tensor an output,
    for the scales of the int8 ones), then the models themselves."""
    float_jobs = {}
    for case in cases:
        path = "%s/%s-float.tflite" % (workdir, case.key.replace(":", "-"))
        with open(path, "wb") as f:
            f.write(build(case.net, outputs=["x"] + case.net.acts()))
        float_jobs[case.key] = (path, {"x": case.feeds["x"]})
    ranges = _run(workdir, float_jobs, cases)
    jobs = {}
    for case in cases:
        seen = ranges[case.key]
        if isinstance(seen, str):
            case.ref_error = seen
            continue
        if case.form["quant"] == "float":
            data = build(case.net)
            last = case.net.ops[-1][2][0]
            case.reference = [seen[last]]
            case.tensors = {n: (seen[n], ("float",)) for n in case.net.acts()}   # (for subgraph_names cuts)
        else:
            r = {n: (float(a.min()), float(a.max())) for n, a in seen.items()}
            quant = quant_params(case.net, r, case.form["quant"].startswith("per_channel"))
            if quant is None:
                case.ref_error = "Arm NN pads quantised tensors with code 0: no reference for a PAD after " \
                                 "an operator of fixed non-zero zero point"
                continue
            data = build(case.net, quant)
            # A code an earlier operator rounds otherwise moves the output by that operator's step,
            # which is many of the output's where the output's scale is finer (a small difference
            # after a relu, a mean), and more where a later multiply by a constant widens it: the
            # tolerance covers one such step of each, carried through those multiplies.
            last = case.net.ops[-1][2][0]
            upstream = 0.0
            for k, (code, ins, outs, _) in enumerate(case.net.ops):
                if code == "MUL":
                    upstream *= max([1.0] + [float(np.max(np.abs(case.net.tensors[i]["data"]))) for i in ins
                                             if case.net.tensors[i]["role"] == "const"])
                if k < len(case.net.ops) - 1:
                    upstream += quant[outs[0]][0][0]
            upstream /= quant[last][0][0]
            case.compare = [("codes", max(case.compare[0][1], int(np.ceil(upstream)) + 1))]
            s, z, _ = quant["x"]
            case.feeds = {"x": quantise(case.feeds["x"], s[0], z[0])}
            path = "%s/%s.tflite" % (workdir, case.key.replace(":", "-"))
            with open(path, "wb") as f:
                f.write(data)
            jobs[case.key] = (path, {"x": case.feeds["x"]})
        case.files = {"m.tflite": data}
        del case.net
    if jobs:
        refs = _run(workdir, jobs, cases)
        for case in cases:
            if case.key in refs:
                ref = refs[case.key]
                if isinstance(ref, str):
                    case.ref_error = ref
                else:
                    case.reference = [next(iter(ref.values()))]
