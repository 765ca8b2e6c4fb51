"""A numpy reading of a TFLite model, for the models that Arm NN's reference backend refuses or
computes wrongly (a quantised PAD filled with code 0 instead of the zero point, per-channel
depthwise filters it does not take, float convolutions whose weights it mistypes, the fused
activations RELU_N1_TO_1 and SIGN_BIT it does not take, a transposed convolution's fused
activation it leaves out, resize samplings it computes otherwise, and the operators its reader
does not know: ABS, SQRT, ELU, PRELU, FLOOR, CAST, PADV2, EXPAND_DIMS, FILL, SHAPE, SIN, COS, and
int16 and hybrid models).

Every tensor is carried as a real number and a quantised tensor is rounded to its codes after
each operator, as the TFLite reference kernels do up to the rounding of their fixed-point
arithmetic. Operators that read stored values as they are (CAST, SHAPE) read the codes.

    outputs = run(path_or_bytes, {input name: array})   # {output name: array}, codes where quantised
"""

import importlib

import numpy as np

from lumeta_oxa.tflite import Model as tfl_model
from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
from lumeta_oxa.tflite.TensorType import TensorType

import oxa_eval

_CODES = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}
_TYPES = {TensorType.FLOAT32: np.float32, TensorType.INT8: np.int8, TensorType.UINT8: np.uint8,
          TensorType.INT16: np.int16, TensorType.INT32: np.int32, TensorType.INT64: np.int64,
          TensorType.FLOAT16: np.float16, TensorType.FLOAT64: np.float64, TensorType.BOOL: np.bool_}
# Fused activations. TFLite's kernels clamp to the range of RELU, RELU_N1_TO_1 and RELU6 and
# clamp to nothing for any other code (SIGN_BIT among them). TANH is read as the schema names it,
# as Arm NN computes it (TFLite's kernels leave it out): see _activate.
_ACTIVATIONS = {0: "linear", 1: "relu", 2: "relu_n1_to_1", 3: "relu6", 4: "tanh", 5: "linear"}


# Set while run() leaves fused activations out.
_bare = False


def _activate(y, code, out):
    """The fused activation `code` of an operator's value y. A clamp bounds the codes of a quantised
    output; a TANH reads the value as the quantised output holds it (saturated to its range), as
    Arm NN applies it after the operator."""
    name = _ACTIVATIONS[code]
    if _bare:
        return y
    if name == "relu_n1_to_1":
        return np.clip(y, -1, 1)
    if name == "tanh" and out.scale is not None:
        y = out.real(out.codes(y))
    return oxa_eval.activation(y, name)


def _options(op, table):
    """The operator's options table; an operator written without one reads the schema's defaults
    (those of an empty table), as TFLite's parser gives them."""
    module = importlib.import_module("lumeta_oxa.tflite." + table)
    cls = getattr(module, table)
    raw = op.BuiltinOptions()
    if raw is None:
        import flatbuffers
        b = flatbuffers.Builder(16)
        start = getattr(module, "Start", None) or getattr(module, table + "Start")
        end = getattr(module, "End", None) or getattr(module, table + "End")
        start(b)
        b.Finish(end(b))
        return cls.GetRootAs(b.Output(), 0)
    opts = cls()
    opts.Init(raw.Bytes, raw.Pos)
    return opts


class _Tensor:
    def __init__(self, model, t):
        self.name = t.Name().decode()
        self.shape = [int(v) for v in t.ShapeAsNumpy()] if t.ShapeLength() else []
        self.dtype = np.dtype(_TYPES[t.Type()])
        q = t.Quantization()
        self.scale = self.zero = None
        self.axis = 0
        if q is not None and q.ScaleLength() and self.dtype.kind in "iu":
            self.scale = q.ScaleAsNumpy().astype(np.float64)
            self.zero = q.ZeroPointAsNumpy().astype(np.float64)
            self.axis = q.QuantizedDimension()
        buf = model.Buffers(t.Buffer())
        self.data = None
        if buf is not None and buf.DataLength():
            self.data = np.frombuffer(buf.DataAsNumpy().tobytes(), self.dtype).reshape(self.shape)

    def _q(self, rank):
        if len(self.scale) == 1:
            return self.scale[0], self.zero[0]
        shape = [1] * rank
        shape[self.axis if self.axis < rank else 0] = -1    # a bias may name its filter's axis
        return self.scale.reshape(shape), self.zero.reshape(shape)

    def real(self, codes):
        if self.scale is None:
            return np.asarray(codes, np.float64)
        return oxa_eval.dequantise(codes, *self._q(np.ndim(codes)))

    def codes(self, real):
        if self.scale is None:
            real = np.asarray(real)
            if self.dtype.kind in "iu" and real.dtype.kind == "f":   # truncated toward zero, saturated
                info = np.iinfo(self.dtype)
                return np.clip(np.trunc(real), info.min, info.max).astype(self.dtype)
            return real.astype(self.dtype)
        return oxa_eval.quantise(real, *self._q(np.ndim(real)), self.dtype)

    def stored(self, real):
        """The stored values of a tensor of this type holding `real`: what CAST and SHAPE read."""
        return self.codes(real)


def _same(size, k, stride, dil):
    out = -(-size // stride)
    total = max((out - 1) * stride + (k - 1) * dil + 1 - size, 0)
    return total // 2, total - total // 2


def _window_layer(x_shape, k, o, padding):
    """The spatial keys of a sliding-window layer, in the evaluator's terms."""
    head, tail = [0, 0, 0, 0], [0, 0, 0, 0]
    if padding == 0:
        for axis, kk, s, d in ((1, k[0], o["stride"][0], o["dil"][0]), (2, k[1], o["stride"][1], o["dil"][1])):
            head[axis], tail[axis] = _same(x_shape[axis], kk, s, d)
    return head, tail


class _Layer:
    """Stands in for an .oxa layer when a kernel of the evaluator is borrowed."""

    def __init__(self, name, **params):
        self.name, self.params = name, params


def run(model, feeds, every=False, given=None, bare=False):
    """model: a path or the model's bytes. every: the values of every tensor an operator computes
    (and of the inputs), not only the outputs'. given: tensor name -> stored values that operators
    read instead of what this reading computed (each operator on its own, from another
    reference's operands). bare: fused activations left out."""
    global _bare
    _bare = bare
    try:
        return _run(model, feeds, every, given or {})
    finally:
        _bare = False


def _run(model, feeds, every, given):
    data = model if isinstance(model, (bytes, bytearray)) else open(model, "rb").read()
    model = tfl_model.Model.GetRootAs(data, 0)
    g = model.Subgraphs(0)
    tensors = [_Tensor(model, g.Tensors(i)) for i in range(g.TensorsLength())]
    real = {}
    for i in range(g.InputsLength()):
        t = tensors[g.Inputs(i)]
        real[g.Inputs(i)] = t.real(feeds[t.name])
    for i, t in enumerate(tensors):
        if t.data is not None:
            real[i] = t.real(t.data)
    computed = [g.Inputs(i) for i in range(g.InputsLength())]
    unread = {}   # tensor -> the operator this reading does not compute, which it comes from
    for n in range(g.OperatorsLength()):
        op = g.Operators(n)
        code = model.OperatorCodes(op.OpcodeIndex())
        name = _CODES[max(code.BuiltinCode(), code.DeprecatedBuiltinCode())]
        ins = [op.Inputs(j) for j in range(op.InputsLength())]
        args = [(tensors[j].real(given[tensors[j].name]) if tensors[j].name in given else real.get(j)) if j >= 0
                else None for j in ins]
        outs = [op.Outputs(j) for j in range(op.OutputsLength())]
        if name not in _KERNELS or any(j in unread for j in ins):
            # an operator this reading does not compute: only what reads its outputs fails
            origin = name if name not in _KERNELS else next(unread[j] for j in ins if j in unread)
            unread.update((j, origin) for j in outs)
            continue
        out = tensors[outs[0]]
        y = _KERNELS[name](op, args, out, [tensors[j] if j >= 0 else None for j in ins])
        for j, v in zip(outs, y if isinstance(y, list) else [y]):
            real[j] = tensors[j].real(tensors[j].codes(v))
            computed.append(j)
    outputs = [g.Outputs(i) for i in range(g.OutputsLength())]
    for i in outputs:
        if i in unread:
            raise KeyError(unread[i])
    result = {}
    for i in computed if every else outputs:
        t = tensors[i]
        result[t.name] = t.codes(real[i]) if t.scale is not None else np.asarray(real[i]).astype(t.dtype)
    return result


def _conv(op, args, out, ts, depthwise=False):
    table = "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions"
    o = _options(op, table)
    x, w = args[0], args[1]
    spatial = {"stride": (o.StrideH(), o.StrideW()), "dil": (o.DilationHFactor(), o.DilationWFactor())}
    head, tail = _window_layer(x.shape, w.shape[1:3], spatial, o.Padding())
    if depthwise and x.shape[3] == 1:   # one channel: an ordinary convolution, [H, W, 1, M]
        w, groups = w.transpose(1, 2, 0, 3), 1
    elif depthwise:                     # [1, H, W, C*M] -> [H, W, C*M, 1], groups C
        w, groups = w.transpose(1, 2, 3, 0), x.shape[3]
    else:           # [O, H, W, I] -> [H, W, I, O]
        w, groups = w.transpose(1, 2, 3, 0), 1
    layer = _Layer(out.name, groups=groups, strides=[1, *spatial["stride"], 1],
                   dilations=[1, *spatial["dil"], 1], head=head, tail=tail,
                   activation="linear")
    # (TFLite's kernels read a bias as its elements, one per output channel, whatever its shape)
    bias = [np.reshape(args[2], -1)] if len(args) > 2 and args[2] is not None else []
    return _activate(oxa_eval.conv2d(layer, [x, w] + bias, None), o.FusedActivationFunction(), out)


def _pool(op, args, out, ts, kind):
    o = _options(op, "Pool2DOptions")
    x = args[0]
    spatial = {"stride": (o.StrideH(), o.StrideW()), "dil": (1, 1)}
    k = (o.FilterHeight(), o.FilterWidth())
    head, tail = _window_layer(x.shape, k, spatial, o.Padding())
    layer = _Layer(out.name, pooling=kind, strides=[1, *spatial["stride"], 1], ksize=[1, *k, 1], head=head, tail=tail)
    return _activate(oxa_eval.pool2d(layer, [x], None), o.FusedActivationFunction(), out)


def _pad(op, args, out, ts):
    # The fill is real 0 (the zero point of a quantised tensor), or PADV2's constant value.
    fill = float(args[2].reshape(-1)[0]) if len(args) > 2 else 0.0
    return np.pad(args[0], [tuple(int(v) for v in p) for p in ts[1].data], constant_values=fill)


def _binary(fn, table):
    def kernel(op, args, out, ts):
        return _activate(fn(args[0], args[1]), _options(op, table).FusedActivationFunction(), out)
    return kernel


def _fully_connected(op, args, out, ts):
    o = _options(op, "FullyConnectedOptions")
    x, w = args[0], args[1]
    if w.shape[1] == 0:   # no input features: every sum is empty (the model's own rows, as declared)
        y = np.zeros([int(np.prod(out.shape)) // w.shape[0], w.shape[0]])
    else:
        y = x.reshape(-1, w.shape[1]) @ w.T
    if len(args) > 2 and args[2] is not None:
        y = y + args[2]
    return _activate(y, o.FusedActivationFunction(), out).reshape(out.shape)


def _mean(op, args, out, ts):
    axes = tuple(int(a) for a in ts[1].data.reshape(-1))
    return np.mean(args[0], axis=axes, keepdims=bool(_options(op, "ReducerOptions").KeepDims()))


def _softmax(op, args, out, ts):
    beta = _options(op, "SoftmaxOptions").Beta()
    return oxa_eval.softmax(_Layer(out.name, axes=[-1]), [args[0] * beta], None)


def _transpose_conv(op, args, out, ts):
    """TFLite's reference kernel: input cell (y, x) adds filter[o, i, j, c] x[y, x, c] to output cell
    (y * stride - pad + i, x * stride - pad + j) where that lies in the output; pad is (SAME) half,
    rounded down, of the padding a forward convolution over the output would have, else 0."""
    o = _options(op, "TransposeConvOptions")
    x, w = args[2], args[1]
    shape = [int(v) for v in ts[0].data]
    n, oh, ow, co = shape
    _, kh, kw, _ = w.shape
    stride = (o.StrideH(), o.StrideW())
    pad = [_same(size, k, s, 1)[0] if o.Padding() == 0 else 0 for size, k, s in zip((oh, ow), (kh, kw), stride)]
    y = np.zeros(shape)
    for i in range(x.shape[1]):
        for j in range(x.shape[2]):
            for fi in range(kh):
                for fj in range(kw):
                    r, c = i * stride[0] - pad[0] + fi, j * stride[1] - pad[1] + fj
                    if 0 <= r < oh and 0 <= c < ow:
                        y[:, r, c, :] += np.einsum("nc,oc->no", x[:, i, j, :], w[:, fi, fj, :])
    if len(args) > 3 and args[3] is not None:
        y = y + np.reshape(args[3], -1)
    return _activate(y, o.FusedActivationFunction(), out)


def _resize(mode, table):
    def kernel(op, args, out, ts):
        o = _options(op, table)
        layer = _Layer(out.name, mode=mode, align_corners=int(o.AlignCorners()), half_pixel_centers=int(o.HalfPixelCenters()))
        layer.shape = out.shape
        return oxa_eval.resize(layer, [args[0]], None)
    return kernel


def _concatenation(op, args, out, ts):
    o = _options(op, "ConcatenationOptions")
    return _activate(np.concatenate(args, axis=o.Axis()), o.FusedActivationFunction(), out)


def _quantize(op, args, out, ts):
    """QUANTIZE. Of float data TFLite's kernel divides by the scale in float32 and rounds halves
    away from zero: a value that lies just below a half step in float64 may lie on it in float32
    (1 / 0.03508772 is 28.5 in float32) and round up. Of quantised data: the real values, which
    the output's codes round."""
    x = args[0]
    if ts[0].scale is not None or out.scale is None:
        return x
    scale, zero = out._q(np.ndim(x))
    q = (np.asarray(x, np.float32) / np.asarray(scale, np.float32)).astype(np.float64)
    info = np.iinfo(out.dtype)
    return out.real(np.clip(np.sign(q) * np.floor(np.abs(q) + 0.5) + zero, info.min, info.max))


def _ints(t):
    """An int32 parameter tensor's values as a list."""
    return [int(v) for v in np.asarray(t.data).reshape(-1)]


def _l2_normalization(op, args, out, ts):
    # TFLite's kernel: x / max(|x|, 1e-6) along the last axis
    x = args[0]
    norm = np.sqrt(np.sum(x * x, axis=-1, keepdims=True))
    return x / np.maximum(norm, 1e-6)


def _space_to_batch(op, args, out, ts):
    """[N, H, W, C] padded, then each block offset (bh, bw) makes a batch of its own: output batch
    (bh * bw_count + bw) * N + n reads padded[n, y * block_h + bh, x * block_w + bw]."""
    block, pads = _ints(ts[1]), np.asarray(ts[2].data).reshape(-1, 2)
    x = args[0]
    m = len(block)
    x = np.pad(x, [(0, 0)] + [tuple(int(v) for v in p) for p in pads] + [(0, 0)] * (x.ndim - 1 - m))
    n, spatial, rest = x.shape[0], x.shape[1:1 + m], x.shape[1 + m:]
    shape = [n]
    for d, b in zip(spatial, block):
        shape += [d // b, b]
    y = x.reshape(shape + list(rest))
    # [n, d0/b0, b0, d1/b1, b1, ...] -> [b0, b1, ..., n, d0/b0, d1/b1, ...]
    perm = [2 + 2 * k for k in range(m)] + [0] + [1 + 2 * k for k in range(m)] + list(range(1 + 2 * m, y.ndim))
    y = y.transpose(perm)
    return y.reshape([n * int(np.prod(block))] + [d // b for d, b in zip(spatial, block)] + list(rest))


def _batch_to_space(op, args, out, ts):
    block, crops = _ints(ts[1]), np.asarray(ts[2].data).reshape(-1, 2)
    x = args[0]
    m = len(block)
    nb, spatial, rest = x.shape[0], list(x.shape[1:1 + m]), list(x.shape[1 + m:])
    n = nb // int(np.prod(block))
    y = x.reshape(list(block) + [n] + spatial + rest)
    # [b0, b1, ..., n, d0, d1, ...] -> [n, d0, b0, d1, b1, ...]
    perm = [m]
    for k in range(m):
        perm += [m + 1 + k, k]
    perm += list(range(2 * m + 1, y.ndim))
    y = y.transpose(perm).reshape([n] + [d * b for d, b in zip(spatial, block)] + rest)
    index = [slice(None)] + [slice(int(c[0]), y.shape[1 + k] - int(c[1])) for k, c in enumerate(crops)]
    return y[tuple(index)]


def _slice(op, args, out, ts):
    x = args[0]
    begin, size = _ints(ts[1]), _ints(ts[2])
    index = []
    for d, b, s in zip(x.shape, begin, size):
        index.append(slice(b, d if s < 0 else b + s))
    return x[tuple(index)]


def _strided_slice(op, args, out, ts):
    """TFLite's reference kernel with positive strides: a begin or end bit of the masks takes the
    axis's start or end (a shrunk axis's begin bit too: it takes index 0), a negative index counts
    from the end, and indices are clamped to the axis; with `offset` the end counts from the axis's
    start so found; a shrunk axis takes one index and is dropped."""
    o = _options(op, "StridedSliceOptions")
    x = args[0]
    begin, end, strides = _ints(ts[1]), _ints(ts[2]), _ints(ts[3])
    index, shape = [], []
    for i, d in enumerate(x.shape):
        b = 0 if o.BeginMask() >> i & 1 else (begin[i] + d if begin[i] < 0 else begin[i])
        if o.ShrinkAxisMask() >> i & 1:
            index.append(slice(b, b + 1))
            continue
        b = min(max(b, 0), d)
        e_raw = b + end[i] if o.Offset() else end[i]
        e = d if o.EndMask() >> i & 1 else (e_raw + d if e_raw < 0 else e_raw)
        e = min(max(e, b), d)
        index.append(slice(b, e, strides[i]))
        shape.append(len(range(b, e, strides[i])))
    return x[tuple(index)].reshape(shape)


def _split(op, args, out, ts):
    axis = _ints(ts[0])[0]
    x = args[1]
    return list(np.split(x, op.OutputsLength(), axis=axis))


def _split_v(op, args, out, ts):
    x = args[0]
    sizes, axis = _ints(ts[1]), _ints(ts[2])[0]
    if -1 in sizes:
        sizes[sizes.index(-1)] = x.shape[axis] - (sum(sizes) + 1)
    return list(np.split(x, np.cumsum(sizes)[:-1], axis=axis))


def _unpack(op, args, out, ts):
    axis = _options(op, "UnpackOptions").Axis()
    return [np.take(args[0], k, axis=axis) for k in range(args[0].shape[axis])]


def _squeeze(op, args, out, ts):
    dims = list(_options(op, "SqueezeOptions").SqueezeDimsAsNumpy()) if _options(op, "SqueezeOptions").SqueezeDimsLength() \
        else None
    x = args[0]
    if not dims:
        return np.squeeze(x)
    return np.squeeze(x, axis=tuple(int(d) for d in dims))


def _cast(op, args, out, ts):
    # the stored values, converted as the output's type holds them (truncated toward zero)
    return ts[0].stored(args[0]).astype(np.float64)


def _wrapping(fn):
    """NEG or ABS: of integers without quantisation, on the stored values in their own type (the
    most negative value wraps to itself, as the kernels' integer arithmetic leaves it); else on the
    real values."""
    def kernel(op, args, out, ts):
        if ts[0].scale is None and ts[0].dtype.kind == "i":
            return fn(ts[0].stored(args[0])).astype(np.float64)
        return fn(args[0])
    return kernel


def _prelu(op, args, out, ts):
    return np.where(args[0] >= 0, args[0], args[1] * args[0])


_KERNELS = {
    "TRANSPOSE_CONV": _transpose_conv,
    "CONV_2D": _conv,
    "DEPTHWISE_CONV_2D": lambda *a: _conv(*a, depthwise=True),
    "AVERAGE_POOL_2D": lambda *a: _pool(*a, "AVERAGE"),
    "MAX_POOL_2D": lambda *a: _pool(*a, "MAXIMUM"),
    "PAD": _pad,
    "PADV2": _pad,
    "ADD": _binary(np.add, "AddOptions"),
    "SUB": _binary(np.subtract, "SubOptions"),
    "MUL": _binary(np.multiply, "MulOptions"),
    "DIV": _binary(np.divide, "DivOptions"),
    "CONCATENATION": _concatenation,
    "RELU": lambda op, args, out, ts: np.maximum(args[0], 0),
    "RELU6": lambda op, args, out, ts: np.clip(args[0], 0, 6),
    "LOGISTIC": lambda op, args, out, ts: 1 / (1 + np.exp(-args[0])),
    "TANH": lambda op, args, out, ts: np.tanh(args[0]),
    "LEAKY_RELU": lambda op, args, out, ts: np.where(args[0] >= 0, args[0],
                                                     _options(op, "LeakyReluOptions").Alpha() * args[0]),
    "HARD_SWISH": lambda op, args, out, ts: args[0] * np.clip(args[0] + 3, 0, 6) / 6,
    "RESIZE_BILINEAR": _resize(1, "ResizeBilinearOptions"),
    "RESIZE_NEAREST_NEIGHBOR": _resize(0, "ResizeNearestNeighborOptions"),
    "TRANSPOSE": lambda op, args, out, ts: np.transpose(args[0], [int(v) for v in ts[1].data]),
    "RESHAPE": lambda op, args, out, ts: args[0].reshape(out.shape),
    "MEAN": _mean,
    "FULLY_CONNECTED": _fully_connected,
    "SOFTMAX": _softmax,
    "ELU": lambda op, args, out, ts: np.where(args[0] > 0, args[0], np.expm1(np.minimum(args[0], 0))),
    "NEG": _wrapping(np.negative),
    "ABS": _wrapping(np.abs),
    "SQRT": lambda op, args, out, ts: np.sqrt(args[0]),
    "EXP": lambda op, args, out, ts: np.exp(args[0]),
    "FLOOR": lambda op, args, out, ts: np.floor(args[0]),
    "SIN": lambda op, args, out, ts: np.sin(args[0]),
    "COS": lambda op, args, out, ts: np.cos(args[0]),
    "PRELU": _prelu,
    "L2_NORMALIZATION": _l2_normalization,
    # a quantised result is its real value rounded to the output's codes (run() does that)
    "QUANTIZE": _quantize,
    "DEQUANTIZE": lambda op, args, out, ts: args[0],
    "CAST": _cast,
    "SHAPE": lambda op, args, out, ts: np.asarray(args[0].shape, np.float64),
    "FILL": lambda op, args, out, ts: np.full([int(v) for v in np.asarray(args[0]).reshape(-1)],
                                              float(np.asarray(args[1]).reshape(-1)[0])),
    "SPACE_TO_BATCH_ND": _space_to_batch,
    "BATCH_TO_SPACE_ND": _batch_to_space,
    "SLICE": _slice,
    "STRIDED_SLICE": _strided_slice,
    "SPLIT": _split,
    "SPLIT_V": _split_v,
    "PACK": lambda op, args, out, ts: np.stack(args, axis=_options(op, "PackOptions").Axis()),
    "UNPACK": _unpack,
    "SQUEEZE": _squeeze,
    "EXPAND_DIMS": lambda op, args, out, ts: np.expand_dims(args[0], _ints(ts[1])[0]),
}
