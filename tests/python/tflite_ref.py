"""A numpy reading of a TFLite model, for the models that Arm NN's reference backend refuses or
computes wrongly (a quantised PAD filled with code 0 instead of the zero point, per-channel
depthwise filters it does not take, float convolutions whose weights it mistypes, the fused
activations RELU_N1_TO_1 and SIGN_BIT it does not take, a transposed convolution's fused
activation it leaves out).

It knows the few operators of those models. Every tensor is carried as a real number and a
quantised tensor is rounded to its codes after each operator, as the TFLite kernels do up to the
rounding of their fixed-point arithmetic.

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
          TensorType.INT16: np.int16, TensorType.INT32: np.int32, TensorType.INT64: np.int64}
# Fused activations. TFLite's kernels clamp to the range of RELU, RELU_N1_TO_1 and RELU6 and
# clamp to nothing for any other code (SIGN_BIT among them). TANH is read as the schema names it,
# as Arm NN computes it (TFLite's kernels leave it out): see _activate.
_ACTIVATIONS = {0: "linear", 1: "relu", 2: "relu_n1_to_1", 3: "relu6", 4: "tanh", 5: "linear"}


def _activate(y, code, out):
    """The fused activation `code` of an operator's value y. A clamp bounds the codes of a quantised
    output; a TANH reads the value as the quantised output holds it (saturated to its range), as
    Arm NN applies it after the operator."""
    name = _ACTIVATIONS[code]
    if name == "relu_n1_to_1":
        return np.clip(y, -1, 1)
    if name == "tanh" and out.scale is not None:
        y = out.real(out.codes(y))
    return oxa_eval.activation(y, name)


def _options(op, table):
    cls = getattr(importlib.import_module("lumeta_oxa.tflite." + table), table)
    opts, raw = cls(), op.BuiltinOptions()
    if raw is not None:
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
            return np.asarray(real).astype(self.dtype)
        return oxa_eval.quantise(real, *self._q(np.ndim(real)), self.dtype)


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


def run(model, feeds):
    """model: a path or the model's bytes."""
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
    for n in range(g.OperatorsLength()):
        op = g.Operators(n)
        code = model.OperatorCodes(op.OpcodeIndex())
        name = _CODES[max(code.BuiltinCode(), code.DeprecatedBuiltinCode())]
        ins = [op.Inputs(j) for j in range(op.InputsLength())]
        args = [real.get(j) if j >= 0 else None for j in ins]
        out = tensors[op.Outputs(0)]
        y = _KERNELS[name](op, args, out, [tensors[j] if j >= 0 else None for j in ins])
        real[op.Outputs(0)] = out.real(out.codes(y))
    result = {}
    for i in range(g.OutputsLength()):
        t = tensors[g.Outputs(i)]
        result[t.name] = t.codes(real[g.Outputs(i)]) if t.scale is not None else real[g.Outputs(i)].astype(t.dtype)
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
    bias = [args[2]] if len(args) > 2 and args[2] is not None else []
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
        y = y + args[3]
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
    "NEG": lambda op, args, out, ts: -args[0],
}
