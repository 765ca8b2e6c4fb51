"""A small numpy evaluator of .oxa model files, for tests.

It computes what docs/format.md says a file means, layer by layer; each kernel below cites the
section it follows ("format.md §n"). Where this evaluator and that document disagree, the
evaluator is wrong; a file the document calls invalid raises EvalError here.

It reads the file with the plain FlatBuffers runtime and the field numbers of the format (of the
package it uses only the layer type codes the schema defines, its generated lumeta_oxa.oxax.Op;
none of the converter's code) and runs the layers in file order on numpy inputs. Every value is
carried as a real number; a quantised layer stores its output as codes,
code = clamp(round_half_away(real / scale) + zero), and its readers see (code - zero) * scale
(format.md §2). That is what a quantised layer computes up to the rounding of the engine's
fixed-point arithmetic, so a converted model and its source agree within one code.

    model = OxaModel(data)
    outputs = model.run([x])          # codes for quantised outputs, float arrays otherwise
    model.real(outputs[0], model.outputs[0])   # the real values an output's codes stand for

Every layer's result is checked against the layer's Shape (format.md §1.3); a difference raises
EvalError.
"""

import struct

import numpy as np
from flatbuffers import number_types as nt
from flatbuffers.table import Table
from lumeta_oxa.oxax.Op import Op

# Op codes of the format, by code: the schema's (its generated Op class).
OPS = {code: name for name, code in vars(Op).items() if not name.startswith("_")}
DATATYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
             np.float32, np.float64]
# Tensor data fields by field number: DataRaw, DataI8, DataI16, DataI32, DataF32.
TENSOR_DATA = {3: nt.Uint8Flags, 4: nt.Int8Flags, 5: nt.Int16Flags, 6: nt.Int32Flags, 7: nt.Float32Flags}


class EvalError(Exception):
    pass


def quantise(real, scale, zero, dtype):
    """clamp(round_half_away(real / scale) + zero) as dtype; scale and zero broadcast (format.md
    §2.2)."""
    q = np.asarray(real) / scale
    q = np.sign(q) * np.floor(np.abs(q) + 0.5) + zero
    info = np.iinfo(dtype)
    return np.clip(q, info.min, info.max).astype(dtype)


def dequantise(codes, scale, zero):
    return (np.asarray(codes, np.float64) - zero) * scale


class _Table:
    """One FlatBuffers table; fields are addressed by their number in the schema."""

    def __init__(self, buf, pos):
        self.t = Table(buf, pos)

    def _off(self, field):
        return self.t.Offset(4 + 2 * field)

    def scalar(self, field, flags):
        o = self._off(field)
        return self.t.Get(flags, self.t.Pos + o) if o else None

    def string(self, field):
        o = self._off(field)
        return self.t.String(self.t.Pos + o).decode() if o else None

    def array(self, field, flags):
        o = self._off(field)
        return None if not o else self.t.GetVectorAsNumpy(flags, o)

    def _items(self, field):
        o = self._off(field)
        if not o:
            return None
        start = self.t.Vector(o)
        return [start + 4 * j for j in range(self.t.VectorLen(o))]

    def tables(self, field):
        items = self._items(field)
        return None if items is None else [_Table(self.t.Bytes, self.t.Indirect(p)) for p in items]

    def strings(self, field):
        items = self._items(field)
        return None if items is None else [self.t.String(p).decode() for p in items]


def _param(t):
    """A Tensor table as a Python value: a list parameter (Shape, no data) as a list of ints, a
    text as str, a one-element number as int or float, an array as a numpy array of its shape."""
    shape = t.array(1, nt.Int32Flags)
    shape = [] if shape is None else [int(v) for v in shape]
    text = t.strings(2)
    if text is not None:
        return text[0] if len(text) == 1 else text
    for field, flags in TENSOR_DATA.items():
        data = t.array(field, flags)
        if data is not None:
            if shape == [1] and data.size == 1 and field in (5, 7):
                return float(data[0]) if field == 7 else int(data[0])
            return data.reshape(shape)
    return shape


class Layer:
    def __init__(self, t):
        self.op = OPS.get(t.scalar(0, nt.Uint16Flags) or 0, "unknown")
        self.name = t.string(1)
        shape = t.array(2, nt.Int32Flags)
        self.shape = [] if shape is None else [int(v) for v in shape]
        inputs = t.array(3, nt.Uint32Flags)
        self.inputs = [] if inputs is None else [int(v) for v in inputs]
        self.params = {}
        for p in t.tables(4) or []:
            self.params[p.string(0)] = _param(p)
        dt = t.scalar(6, nt.Uint8Flags)
        self.dtype = None if dt is None else np.dtype(DATATYPES[dt])
        self.scale = t.array(7, nt.Float32Flags)
        self.zero = t.array(8, nt.Int32Flags)
        self.axis = t.scalar(9, nt.Int32Flags)
        self.panel = t.scalar(10, nt.Int32Flags)

    @property
    def quantised(self):
        return (self.dtype is not None and self.dtype.kind in "iu" and self.scale is not None
                and self.zero is not None and len(self.scale) > 0)

    def _qparams(self, shape):
        """Scale and Zero shaped to broadcast over a value of this shape (format.md §2.3, §2.4)."""
        rank = len(shape)
        scale = self.scale.astype(np.float64)
        zero = self.zero.astype(np.float64)
        if len(zero) not in (1, len(scale)):
            raise EvalError("layer %r: %d zero points for %d scales" % (self.name, len(zero), len(scale)))
        if len(scale) == 1:
            # (one scale for every element: a scalar stays a scalar)
            return scale[0], zero[0]
        if len(scale) > 1:
            # A 1-D layer's scales run along its only dimension, whatever Axis says (a bias may
            # carry its filter's axis); any other rank needs Axis.
            if rank == 1:
                axis = 0
            elif self.axis is None or not 0 <= self.axis < rank:
                raise EvalError("layer %r: %d scales need an Axis in 0..%d, the file has %s"
                                % (self.name, len(scale), rank - 1, self.axis))
            else:
                axis = self.axis
            if shape[axis] != len(scale):
                raise EvalError("layer %r: %d scales along dimension %d of shape %s"
                                % (self.name, len(scale), axis, list(shape)))
            along = [1] * rank
            along[axis] = len(scale)
            scale = scale.reshape(along)
            zero = zero.reshape(along) if len(zero) > 1 else zero[0]
        return scale, zero

    def to_codes(self, real):
        """Real values to this layer's stored form (format.md §2)."""
        if self.quantised:
            return quantise(real, *self._qparams(np.shape(real)), self.dtype)
        if self.dtype is not None and self.dtype.kind in "iu":
            # No quantisation: truncated toward zero and saturated (format.md §2.5).
            info = np.iinfo(self.dtype)
            return np.clip(np.trunc(np.asarray(real, np.float64)), info.min, info.max).astype(self.dtype)
        # A float layer past float32's range holds inf, as the engine's float32 arithmetic does.
        with np.errstate(over="ignore"):
            if self.dtype is not None:
                return np.asarray(real).astype(self.dtype)
            return np.asarray(real, dtype=np.float32)

    def to_real(self, codes):
        codes = np.asarray(codes)
        if self.quantised:
            return dequantise(codes, *self._qparams(codes.shape))
        return codes.astype(np.float64)


class OxaModel:
    def __init__(self, data):
        data = bytes(data)
        if data[4:8] != b"OXAx":
            raise EvalError("not an .oxa file")
        root = _Table(bytearray(data), struct.unpack_from("<I", data, 0)[0])
        self.layers = [Layer(t) for t in root.tables(0) or []]
        self.name = root.string(1)
        self.inputs, self.outputs = ([] if v is None else [int(k) for k in v]    # an absent list reads as empty
                                     for v in (root.array(7, nt.Uint32Flags), root.array(8, nt.Uint32Flags)))

    def real(self, codes, index):
        return self.layers[index].to_real(codes)

    def run(self, feeds, upto=None, hook=None):
        """Runs the model on one array per model input (in the model's input order; codes for a
        quantised input). Returns one array per model output, codes for quantised outputs. With
        `upto`, returns the stored values of every layer instead (a list in layer order). With
        `hook`, hook(index, layer, stored, value) is called after each layer (value: the real
        values it computed before storing them) and its result is what the layer stores (a check
        that judges each layer by itself gives it the reference's values)."""
        if len(feeds) != len(self.inputs):
            raise EvalError("%d inputs given, the model has %d" % (len(feeds), len(self.inputs)))
        given = dict(zip(self.inputs, feeds))
        real, stored = [], []
        for i, layer in enumerate(self.layers):
            if layer.op == "input":  # format.md §5.1
                if i not in given:
                    raise EvalError("input layer %r is not a model input" % layer.name)
                value = layer.to_real(np.asarray(given[i]))
            else:
                try:
                    fn = KERNELS[layer.op]
                except KeyError:  # "none" among them (format.md §5.5) and the SVM head (§5.27)
                    raise EvalError("layer %r: op %s is not evaluated" % (layer.name, layer.op)) from None
                args = [real[j] for j in layer.inputs]
                if any(j >= i for j in layer.inputs):
                    raise EvalError("layer %r reads a later layer" % layer.name)
                value = fn(layer, args, [self.layers[j] for j in layer.inputs])
            value = np.asarray(value, dtype=np.float64)
            if list(value.shape) != layer.shape and value.size == int(np.prod(layer.shape)) \
                    and layer.op in ("reshape", "dense", "linear", "reduce_sum", "reduce_min",
                                     "reduce_max", "reduce_mean", "reduce_product"):
                value = value.reshape(layer.shape)
            if list(value.shape) != layer.shape:
                raise EvalError("layer %r (%s): computed shape %s, the file says %s"
                                % (layer.name, layer.op, list(value.shape), layer.shape))
            codes = layer.to_codes(value)
            if hook is not None:
                codes = hook(i, layer, codes, value)
            stored.append(codes)
            real.append(layer.to_real(codes))
        if upto is not None:
            return stored
        return [stored[j] for j in self.outputs]


# ---- kernels: each takes (layer, real operand values, operand layers) and returns real values ----

def activation(x, name):
    """The fused activation of conv2d, deconv2d, dense and linear (format.md §5.19)."""
    if name in (None, "linear", "none"):
        return x
    if name == "relu":
        return np.maximum(x, 0)
    if name == "relu6":
        return np.clip(x, 0, 6)
    if name == "tanh":
        return np.tanh(x)
    if name == "sigmoid":
        return 1 / (1 + np.exp(-x))
    raise EvalError("unknown activation %r" % name)


def _spatial(layer, key, default):
    """A 4-entry NHWC list of a window layer (format.md §5.19-§5.21)."""
    v = layer.params.get(key)
    v = default if v is None else [int(a) for a in v]
    if len(v) != 4:
        raise EvalError("%s %r: %s %s is not a 4-entry NHWC list" % (layer.op, layer.name, key, v))
    return v


def _windows(x, kh, kw, strides, dilations):
    """Yields (i, j, patch): the input seen by kernel tap (i, j) at every output position."""
    _, h, w, _ = x.shape
    sh, sw = strides[1], strides[2]
    dh, dw = dilations[1], dilations[2]
    oh = (h - (kh - 1) * dh - 1) // sh + 1
    ow = (w - (kw - 1) * dw - 1) // sw + 1
    if oh <= 0 or ow <= 0:
        raise EvalError("window larger than the padded input")
    for i in range(kh):
        for j in range(kw):
            yield i, j, x[:, i * dh: i * dh + (oh - 1) * sh + 1: sh, j * dw: j * dw + (ow - 1) * sw + 1: sw, :]


def _pad_spatial(x, layer, fill=0.0):
    head = _spatial(layer, "head", [0, 0, 0, 0])
    tail = _spatial(layer, "tail", [0, 0, 0, 0])
    return np.pad(x, [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)], constant_values=fill)


def _bias(layer, bias, channels):
    """The bias of conv2d, deconv2d, dense and linear: 1-D, one entry per output channel
    (format.md §5.19, §5.20, §5.22); any other shape makes the file invalid."""
    if bias.shape != (channels,):
        raise EvalError("%s %r: a bias of shape %s for %d output channels (it is 1-D, one entry per output "
                        "channel)" % (layer.op, layer.name, list(bias.shape), channels))
    return bias


def _finite(*arrays):
    return all(np.isfinite(a).all() for a in arrays)


def _dot(a, b, finite=None):
    """a's last axis times the matrix b, as IEEE arithmetic computes it: the BLAS numpy calls skips
    a factor of 0, so that NaN or an infinity times 0 would add nothing where it adds NaN. BLAS
    computes it where a and b are `finite` (what a layer's operands are, checked once per layer
    rather than per window; None: a and b themselves)."""
    if _finite(a, b) if finite is None else finite:
        return np.tensordot(a, b, axes=([a.ndim - 1], [0]))
    return np.einsum("...k,kn->...n", a, b)


def _matmul(a, b):
    """a @ b, as _dot computes it."""
    if _finite(a, b) or min(a.ndim, b.ndim) < 2:
        return a @ b
    return np.einsum("...ij,...jk->...ik", a, b)


def conv2d(layer, args, _):
    """format.md §5.19."""
    x, w = args[0], args[1]
    groups = int(layer.params.get("groups", 1))
    strides = _spatial(layer, "strides", [1, 1, 1, 1])
    dilations = _spatial(layer, "dilations", [1, 1, 1, 1])
    x = _pad_spatial(x, layer)
    cin = x.shape[3]
    kh, kw = w.shape[:2]
    if groups == 1:
        if w.shape[2] != cin:
            raise EvalError("conv2d %r: filter %s for %d input channels" % (layer.name, list(w.shape), cin))
        finite = _finite(x, w)
        out = sum(_dot(p, w[i, j], finite) for i, j, p in _windows(x, kh, kw, strides, dilations))
    else:
        cout, cin_g = w.shape[2], w.shape[3]
        if cin_g * groups != cin or cout % groups:
            raise EvalError("conv2d %r: filter %s with groups %d for %d input channels"
                            % (layer.name, list(w.shape), groups, cin))
        cout_g = cout // groups
        if cin_g == 1:
            src = np.arange(cout) // cout_g
            out = sum(p[..., src] * w[i, j, :, 0] for i, j, p in _windows(x, kh, kw, strides, dilations))
        else:
            finite = _finite(x, w)
            out = np.concatenate([
                sum(_dot(p[..., g * cin_g:(g + 1) * cin_g], w[i, j, g * cout_g:(g + 1) * cout_g, :].T, finite)
                    for i, j, p in _windows(x, kh, kw, strides, dilations))
                for g in range(groups)], axis=3)
    if len(args) > 2:
        out = out + _bias(layer, args[2], out.shape[3])
    return activation(out, layer.params.get("activation"))


def deconv2d(layer, args, _):
    """format.md §5.20."""
    x, w = args[0], args[1]
    strides = _spatial(layer, "strides", [1, 1, 1, 1])
    kh, kw, cin, _ = w.shape
    if x.shape[3] != cin:
        raise EvalError("deconv2d %r: filter %s for %d input channels" % (layer.name, list(w.shape), x.shape[3]))
    n, h, wd, _ = x.shape
    sh, sw = strides[1], strides[2]
    spread = np.zeros((n, (h - 1) * sh + 1, (wd - 1) * sw + 1, cin))
    spread[:, ::sh, ::sw, :] = x
    spread = np.pad(spread, [(0, 0), (kh - 1, kh - 1), (kw - 1, kw - 1), (0, 0)])
    finite = _finite(x, w)
    full = sum(_dot(p, w[i, j], finite) for i, j, p in _windows(spread, kh, kw, [1, 1, 1, 1], [1, 1, 1, 1]))
    head = _spatial(layer, "head", [0, 0, 0, 0])
    tail = _spatial(layer, "tail", [0, 0, 0, 0])
    # A negative amount adds zero rows instead of cutting.
    full = np.pad(full, [(0, 0), (max(-head[1], 0), max(-tail[1], 0)), (max(-head[2], 0), max(-tail[2], 0)), (0, 0)])
    out = full[:, max(head[1], 0): full.shape[1] - max(tail[1], 0), max(head[2], 0): full.shape[2] - max(tail[2], 0), :]
    if len(args) > 2:
        out = out + _bias(layer, args[2], out.shape[3])
    return activation(out, layer.params.get("activation"))


def pool2d(layer, args, _):
    """format.md §5.21: padded cells take no part, in a maximum or in an average."""
    x = args[0]
    strides = _spatial(layer, "strides", [1, 1, 1, 1])
    ksize = _spatial(layer, "ksize", [1, 1, 1, 1])
    if strides[0] != 1 or strides[3] != 1 or ksize[0] != 1 or ksize[3] != 1:
        raise EvalError("pool2d %r: ksize %s and strides %s are not [1, h, w, 1]" % (layer.name, ksize, strides))
    ones = [1, 1, 1, 1]
    count = _pad_spatial(np.ones(x.shape[:3] + (1,)), layer)
    n = sum(p for _, _, p in _windows(count, ksize[1], ksize[2], strides, ones))
    if np.any(n == 0):
        raise EvalError("pool2d %r: a window lies entirely in the padding" % layer.name)
    if layer.params["pooling"] == "MAXIMUM":
        xp = _pad_spatial(x, layer, -np.inf)
        return np.max([p for _, _, p in _windows(xp, ksize[1], ksize[2], strides, ones)], axis=0)
    if layer.params["pooling"] != "AVERAGE":
        raise EvalError("pool2d %r: pooling %r" % (layer.name, layer.params["pooling"]))
    xp = _pad_spatial(x, layer)
    total = sum(p for _, _, p in _windows(xp, ksize[1], ksize[2], strides, ones))
    return total / n


def fully_connected(transposed):
    """dense (B is [K, N]) and linear (B is [N, K]), format.md §5.22."""
    def kernel(layer, args, _):
        a, b, bias = args
        if b.ndim != 2:
            raise EvalError("%s %r: B of shape %s is not a matrix" % (layer.op, layer.name, list(b.shape)))
        k, n = b.shape[::-1] if transposed else b.shape
        out = _dot(a.reshape(-1, k), b.T if transposed else b) + _bias(layer, bias, n)
        return activation(out, layer.params.get("activation"))
    return kernel


def matmul(layer, args, _):
    """format.md §5.23."""
    a, b = args
    if layer.params.get("transpose_a") == "true":
        a = np.swapaxes(a, -1, -2)
    if layer.params.get("transpose_b") == "true":
        b = np.swapaxes(b, -1, -2)
    return _matmul(a, b)


def pad(layer, args, _):
    """format.md §5.16."""
    x = args[0]
    head, tail = layer.params["head"], layer.params["tail"]
    if len(head) != x.ndim or len(tail) != x.ndim or min(list(head) + list(tail) + [0]) < 0:
        raise EvalError("pad %r: head %s and tail %s for an operand of rank %d (amounts are one per "
                        "dimension and never negative)" % (layer.name, head, tail, x.ndim))
    value = float(np.asarray(layer.params["value"]).reshape(-1)[0])
    if layer.quantised:
        # A quantised pad's value is a code of its output (per channel, a real value per channel).
        filled = layer.to_real(np.full([n + h + t for n, h, t in zip(x.shape, head, tail)], value))
        filled[tuple(slice(h, h + n) for h, n in zip(head, x.shape))] = x
        return filled
    return np.pad(x, list(zip(head, tail)), constant_values=value)


def slice_(layer, args, _):
    """format.md §5.17: numpy's slicing along each listed axis."""
    x = args[0]
    index = [slice(None)] * x.ndim
    p = layer.params
    strides = p.get("strides") or [1] * len(p["axes"])
    if not len(p["axes"]) == len(p["head"]) == len(p["tail"]) == len(strides) or 0 in strides:
        raise EvalError("slice %r: axes %s, head %s, tail %s, strides %s"
                        % (layer.name, p["axes"], p["head"], p["tail"], strides))
    for axis, begin, end, step in zip(p["axes"], p["head"], p["tail"], strides):
        index[axis] = slice(begin, end, step)
    return x[tuple(index)]


def resize(layer, args, _):
    """format.md §5.18."""
    x = args[0]
    mode = int(layer.params.get("mode", 0))
    align = bool(layer.params.get("align_corners", 0))
    half = bool(layer.params.get("half_pixel_centers", 0))
    if mode not in (0, 1) or x.ndim != 4:
        raise EvalError("resize %r: mode %d on a rank-%d operand" % (layer.name, mode, x.ndim))
    out = x
    for axis in (1, 2):
        n_in, n_out = x.shape[axis], layer.shape[axis]
        scale = (n_in - 1) / (n_out - 1) if align and n_out > 1 else n_in / n_out
        i = np.arange(n_out)
        if mode == 0:
            src = (i + 0.5 * half) * scale
            src = np.floor(src + 0.5) if align else np.floor(src)   # halves away from zero (src >= 0)
            out = np.take(out, np.clip(src.astype(int), 0, n_in - 1), axis=axis)
        else:
            src = (i + 0.5) * scale - 0.5 if half else i * scale
            lo = np.floor(src)
            frac = src - lo
            lo_i = np.clip(lo.astype(int), 0, n_in - 1)
            hi_i = np.minimum(np.ceil(src).astype(int), n_in - 1)
            hi_i = np.maximum(hi_i, 0)
            shape = [1] * out.ndim
            shape[axis] = n_out
            frac = frac.reshape(shape)
            out = np.take(out, lo_i, axis=axis) * (1 - frac) + np.take(out, hi_i, axis=axis) * frac
    return out


def _axes(layer, rank):
    """A softmax's or reduction's `axes`: never empty, each within the rank (a negative one counts
    from the end), none twice (format.md §5.11, §5.12, decisions 1 and 2)."""
    axes = layer.params.get("axes")
    if not isinstance(axes, list) or not axes:
        raise EvalError("%s %r: axes %r (an empty list has no meaning)" % (layer.op, layer.name, axes))
    if any(not -rank <= a < rank for a in axes) or len({a % rank for a in axes}) != len(axes):
        raise EvalError("%s %r: axes %s for an operand of rank %d" % (layer.op, layer.name, axes, rank))
    return tuple(a % rank for a in axes)


def softmax(layer, args, _):
    """format.md §5.11: one softmax jointly over all listed axes."""
    x = args[0]
    axes = _axes(layer, x.ndim)
    e = np.exp(x - np.max(x, axis=axes, keepdims=True))
    return e / np.sum(e, axis=axes, keepdims=True)


def reduce(fn):
    """format.md §5.12."""
    def kernel(layer, args, _):
        return fn(args[0], axis=_axes(layer, args[0].ndim), keepdims=bool(layer.params.get("keep_dims", 0)))
    return kernel


def swish(layer, args, _):
    """format.md §5.9."""
    x = args[0]
    if layer.params.get("hard"):
        return x * np.clip(x + 3, 0, 6) / 6
    return x / (1 + np.exp(-float(layer.params.get("beta", 1)) * x))


def batchnorm(layer, args, _):
    """format.md §5.24; the statistics broadcast by §4."""
    x, mean, var, offset, scale, eps = args
    try:
        np.broadcast_shapes(x.shape, mean.shape, var.shape, offset.shape, scale.shape)
    except ValueError:
        raise EvalError("batchnorm %r: statistics of shapes %s do not broadcast over %s" % (
            layer.name, [list(a.shape) for a in (mean, var, offset, scale)], list(x.shape))) from None
    return (x - mean) / np.sqrt(var + eps) * scale + offset


def unary(fn):
    return lambda layer, args, _: fn(args[0])


def stored(layer):
    """The values (codes, for a quantised one) a constant or variable stores, in its Shape where
    they fill it, read out of the panel layout of PanelSize (format.md §5.2)."""
    data = np.asarray(layer.params["data"])
    if layer.panel:
        p, shape = layer.panel, layer.shape
        if len(shape) != 4 or shape[3] % p or data.size != int(np.prod(shape)):
            raise EvalError("constant %r: panel size %d for shape %s" % (layer.name, p, shape))
        rows = shape[0] * shape[1] * shape[2]
        data = data.reshape(shape[3] // p, rows, p).transpose(1, 0, 2).reshape(shape)
    return data.reshape(layer.shape) if data.size == int(np.prod(layer.shape)) else data


def _constant(layer, args, _):
    """constant and variable (format.md §5.2)."""
    return layer.to_real(stored(layer))


def _broadcast(fn):
    """Element-wise operands broadcast as numpy does, aligned at the last dimension (format.md §4)."""
    def kernel(layer, args, _):
        try:
            shape = np.broadcast_shapes(args[0].shape, args[1].shape)
        except ValueError:
            raise EvalError("%s %r: operands of shapes %s and %s do not broadcast"
                            % (layer.op, layer.name, list(args[0].shape), list(args[1].shape))) from None
        if list(shape) != layer.shape:
            raise EvalError("%s %r: operands of shapes %s and %s broadcast to %s, the file says %s"
                            % (layer.op, layer.name, list(args[0].shape), list(args[1].shape), list(shape), layer.shape))
        return fn(args[0], args[1])
    return kernel


def _concat(layer, args, _):
    """format.md §5.15."""
    axis = int(layer.params["axis"])
    if not -args[0].ndim <= axis < args[0].ndim:
        raise EvalError("concat %r: axis %d for rank %d" % (layer.name, axis, args[0].ndim))
    return np.concatenate(args, axis=axis)


def _shuffle(layer, args, _):
    """format.md §5.14: output dimension i is input dimension axes[i]."""
    axes = layer.params["axes"]
    if sorted(a % max(args[0].ndim, 1) for a in axes) != list(range(args[0].ndim)):
        raise EvalError("shuffle %r: axes %s are no permutation of rank %d" % (layer.name, axes, args[0].ndim))
    return np.transpose(args[0], axes)


def gru(layer, args, _):
    """format.md §5.26: the state runs over the time axis of [T, B, I] from h; every step's state is
    the result's row."""
    x, h, w_ir, b_ir, w_h, b_wh, r_h, b_rh = args
    n = r_h.shape[0]
    # (finite operands keep every state finite: sigmoid and tanh are bounded)
    finite = _finite(*args)
    h, out = np.broadcast_to(h.reshape(-1, n), (x.shape[1], n)), []
    for step in x:
        ru = 1 / (1 + np.exp(-(_dot(np.concatenate([step, h], axis=1), w_ir, finite) + b_ir)))
        r, u = ru[:, :n], ru[:, n:]
        c = np.tanh(_dot(step, w_h, finite) + b_wh + r * (_dot(h, r_h, finite) + b_rh))
        h = u * h + (1 - u) * c
        out.append(h)
    return np.stack(out)


# Layer type -> kernel; the comment of each group names the section of docs/format.md it follows.
KERNELS = {
    # §5.2, §5.3
    "constant": _constant,
    "variable": _constant,
    "copy": lambda layer, args, _: args[1],
    "pad": pad,
    "concat": _concat,
    "slice": slice_,
    "shuffle": _shuffle,
    "resize": resize,
    # §5.6
    "add": _broadcast(np.add),
    "subtract": _broadcast(np.subtract),
    "multiply": _broadcast(np.multiply),
    "divide": _broadcast(np.divide),
    "pow": _broadcast(np.power),
    # §5.4, §5.10
    "abs": unary(np.abs),
    "sqrt": unary(np.sqrt),
    "rsqrt": lambda layer, args, _: 1 / np.sqrt(np.maximum(args[0], float(layer.params.get("epsilon", 0.0)))),
    "exp": unary(np.exp),
    "log": unary(np.log),
    "sigmoid": unary(lambda x: 1 / (1 + np.exp(-x))),
    "tanh": unary(np.tanh),
    "relu": unary(lambda x: np.maximum(x, 0)),
    "relu6": unary(lambda x: np.clip(x, 0, 6)),
    "softmax": softmax,
    # §5.7, §5.8
    "prelu": _broadcast(lambda x, a: np.where(x >= 0, x, a * x)),
    "leaky_relu": lambda layer, args, _: np.where(args[0] >= 0, args[0], float(layer.params["alpha"]) * args[0]),
    "swish": swish,
    "matmul": matmul,
    "dense": fully_connected(False),
    "linear": fully_connected(True),
    "conv2d": conv2d,
    "deconv2d": deconv2d,
    "pool2d": pool2d,
    "reduce_sum": reduce(np.sum),
    "reduce_min": reduce(np.min),
    "reduce_max": reduce(np.max),
    "reduce_mean": reduce(np.mean),
    "reduce_product": reduce(np.prod),
    # §5.25: the value passes; the layer's own storage rounds it
    "quant": unary(lambda x: x),
    "dequant": unary(lambda x: x),
    # §5.13: row-major order, no axis moves
    "reshape": lambda layer, args, _: args[0].reshape(layer.shape),
    "batchnorm": batchnorm,
    "gru": gru,
}
