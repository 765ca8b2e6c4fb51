"""NNEF route: flat NNEF 1.0 documents with their tensor files, converted with nnef_format "nchw" or
"nhwc" and compared with an NCHW numpy computation of what the document means.

A model is a chain of one to three operations over [1, C, H, W]: conv (groups 1, depthwise or
grouped, explicit or automatic padding, strides, dilations, a bias variable or none, a filter of
real values or of int8 codes that a graph.quant entry of a linear quantisation reads), max_pool and
avg_pool (border 'ignore' or 'constant') and box over the spatial axes, element-wise operations
with a variable of any rank 1-4 or a literal, activations, softmax, reductions (which keep the
reduced axes as 1; over no axis they copy), transpose, concat, slice (an end of 0 reaches the end),
pad and batch_normalization, and element-wise operations, prelu, batch_normalization and clamp on
the data reshaped to rank 2 or 3 (with parameters of every lower rank); a last operation may
flatten and apply linear. NNEF broadcasting extends the shorter shape with singleton dimensions at
its end: a [1, C] bias adds per channel, whatever the data's rank.

Some cases hold one operation the file cannot express (a window, stride, padding or dilation of a
pool or box along the batch or channel axis, a dilated pool, a softmax over no axis, a conv whose
filter is a graph input): they must be refused with an error naming the node.

Each case says the layout the README promises for its input and output: under "nchw" the input is
fed NHWC, under "nhwc" as declared; a 4-D output is NHWC unless it is held in the document's own
order (the input kept as declared, the document's own transpose [0, 2, 3, 1] of NHWC-held data, and
what element-wise operations, softmax, reductions, concat, slice and pad compute from such data)."""

import numpy as np

from test_textlift import dat_bytes
from verify.core import Case, draw_groups, pick

ROUTE_ID = 4


class Doc:
    def __init__(self):
        self.lines, self.tensors, self.count = [], {}, 0
        self.quant = {}   # variable -> (item type, its graph.quant entry)

    def name(self, prefix="t"):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def var(self, array):
        n = self.name("v")
        array = np.asarray(array, np.float32)
        self.tensors[n] = array
        self.lines.append("%s = variable(shape = %s, label = '%s');" % (n, list(array.shape), n))
        return n

    def codes(self, codes, entry):
        """A variable stored as signed int8 codes (item type 3) that the graph.quant entry turns
        into real values."""
        n = self.name("v")
        self.tensors[n] = codes
        self.quant[n] = (3, entry)
        self.lines.append("%s = variable(shape = %s, label = '%s');" % (n, list(codes.shape), n))
        return n

    def op(self, text):
        n = self.name()
        self.lines.append("%s = %s;" % (n, text))
        return n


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


# ---- operations: (rng, doc, x, value) -> (name, value, form) or None ----

def _quantised(rng, doc, wt):
    """`wt` stored as int8 codes under one of the document's linear quantisations: the variable's
    name, the real values its codes stand for, and the quantisation's name."""
    form = pick(rng, ["zero_point", "per_channel", "min_max"])
    if form == "zero_point":
        scale, zero = float(np.round(rng.uniform(0.005, 0.02), 4)), int(rng.integers(-10, 11))
        codes = np.clip(np.round(wt / scale) + zero, -128, 127).astype(np.int8)
        real = (codes - float(zero)) * scale
        entry = "zero_point_linear_quantize(zero_point = %d, scale = %r, bits = 8, signed = true, symmetric = false)" \
            % (zero, scale)
    elif form == "per_channel":   # one scale for each output channel, the filter's first axis
        scale = np.round(rng.uniform(0.005, 0.02, wt.shape[0]), 4)
        codes = np.clip(np.round(wt / scale.reshape(-1, 1, 1, 1)), -127, 127).astype(np.int8)
        real = codes * scale.reshape(-1, 1, 1, 1)
        entry = "zero_point_linear_quantize(zero_point = 0, scale = %s, bits = 8, signed = true, symmetric = true)" \
            % [float(s) for s in scale]
    else:                         # codes -127..127 span [min, max]
        lo, hi = float(np.floor(wt.min() * 10) / 10), float(np.ceil(wt.max() * 10) / 10 + 0.1)
        step = (hi - lo) / 254
        codes = (np.clip(np.round((wt - lo) / step), 0, 254) - 127).astype(np.int8)
        real = (codes + 127.0) * step + lo
        entry = "min_max_linear_quantize(min = %r, max = %r, bits = 8, signed = true, symmetric = true)" % (lo, hi)
    return doc.codes(codes, entry), real, form


def conv(rng, doc, x, v):
    _, c, h, w = v.shape
    grouping = draw_groups(rng, c)
    if grouping is None:
        return None
    kind, groups, o = grouping
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    stride = [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    dilation = [1, 1] if rng.integers(2) else [int(rng.integers(1, 3)), int(rng.integers(1, 3))]
    if not np.all(np.isfinite(v)):
        # A dilated convolution is written with a filter whose holes hold zeros, and 0 * inf is NaN
        # where the source skips the tap: data holding an infinity meets undilated filters only.
        dilation = [1, 1]
    auto = bool(rng.integers(2))
    pads = ([_auto_pad(h, kh, stride[0], dilation[0]), _auto_pad(w, kw, stride[1], dilation[1])] if auto else
            [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))])
    if (h + sum(pads[0]) - (kh - 1) * dilation[0] - 1) < 0 or (w + sum(pads[1]) - (kw - 1) * dilation[1] - 1) < 0:
        return None
    wt = rng.standard_normal((o, c // groups, kh, kw)) * 0.5
    bias = rng.standard_normal((1, o)) * 0.5 if rng.integers(2) else None
    quantised = None
    if rng.integers(4) == 0:
        wn, wt, quantised = _quantised(rng, doc, wt)
    else:
        wn = doc.var(wt)
    bn = doc.var(bias) if bias is not None else "0.0"
    padding = "[]" if auto else _pairs(pads)
    name = doc.op("conv(%s, %s, %s, padding = %s, stride = %s, dilation = %s, groups = %d)"
                  % (x, wn, bn, padding, stride, dilation, 0 if kind == "depthwise" else groups))
    y = conv_nchw(v, wt.astype(np.float32), 0.0 if bias is None else bias.astype(np.float32), stride, dilation, pads, groups)
    return name, y, dict(kind="conv", groups=kind, multiplier=o // c if kind == "depthwise" else 1, k=(kh, kw),
                         stride=stride, dilation=dilation, auto_pad=auto, bias=bias is not None,
                         quantised=quantised)


def pool(rng, doc, x, v):
    op = pick(rng, ["max_pool", "avg_pool"])
    border = pick(rng, ["ignore", "constant"])
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    pads = [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))]
    if v.shape[2] + sum(pads[0]) < kh or v.shape[3] + sum(pads[1]) < kw:
        return None
    name = doc.op("%s(%s, size = [1, 1, %d, %d], border = '%s', padding = [(0, 0), (0, 0), %s, %s], stride = [1, 1, %d, %d])"
                  % (op, x, kh, kw, border, tuple(pads[0]), tuple(pads[1]), sh, sw))
    spatial = [(0, 0), (0, 0), pads[0], pads[1]]
    if op == "max_pool":
        fill = -np.inf if border == "ignore" else 0.0
        y = _windows(np.pad(v, spatial, constant_values=fill), kh, kw, sh, sw).max(0)
        if not np.all(np.isfinite(y)):
            return None
    else:
        total = _windows(np.pad(v, spatial), kh, kw, sh, sw).sum(0)
        if border == "ignore":
            count = _windows(np.pad(np.ones((1, 1) + v.shape[2:]), spatial), kh, kw, sh, sw).sum(0)
            if np.any(count == 0):
                return None
            y = total / count
        else:
            y = total / (kh * kw)
    return name, y, dict(kind=op, border=border, k=(kh, kw), stride=(sh, sw), padding=pads)


def box(rng, doc, x, v):
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    pads = [(int(rng.integers(0, kh)), int(rng.integers(0, kh))), (int(rng.integers(0, kw)), int(rng.integers(0, kw)))]
    normalize = bool(rng.integers(2))
    if v.shape[2] + sum(pads[0]) < kh or v.shape[3] + sum(pads[1]) < kw:
        return None
    name = doc.op("box(%s, size = [1, 1, %d, %d], padding = [(0, 0), (0, 0), %s, %s], stride = [1, 1, %d, %d], "
                  "normalize = %s)" % (x, kh, kw, tuple(pads[0]), tuple(pads[1]), sh, sw, str(normalize).lower()))
    y = _windows(np.pad(v, [(0, 0), (0, 0), pads[0], pads[1]]), kh, kw, sh, sw).sum(0)
    return name, y / (kh * kw) if normalize else y, dict(kind="box", k=(kh, kw), stride=(sh, sw), padding=pads,
                                                          normalize=normalize)


def _operand_shape(rng, shape, rank):
    """A shape of `rank` that broadcasts onto `shape` aligned at dimension 0: each extent that of
    the data or 1."""
    return tuple(int(shape[i]) if rng.integers(2) else 1 for i in range(rank))


def _aligned(array, rank):
    """`array` with 1s appended up to `rank`: how the document broadcasts a shorter operand."""
    return array.reshape(array.shape + (1,) * (rank - array.ndim))


def lower_rank(rng, doc, x, v):
    """The data reshaped to rank 2 or 3, one element-wise operation with parameters of a rank at most
    the data's, and reshaped back."""
    _, c, h, w = v.shape
    shape = pick(rng, [[c, h * w], [1, c, h * w], [c, h, w]])
    r = doc.op("reshape(%s, shape = %s)" % (x, shape))
    rv = v.reshape(shape)
    op = pick(rng, ["add", "sub", "mul", "div", "prelu", "batch_normalization", "clamp"])
    rank = int(rng.integers(1, len(shape) + 1))
    pshape = _operand_shape(rng, shape, rank)
    if op in ("add", "sub", "mul", "div"):
        k = rng.standard_normal(pshape)
        if op == "div":
            k = np.sign(k) * (np.abs(k) + 0.5)
        kn = doc.var(k)
        k = _aligned(k.astype(np.float32).astype(np.float64), len(shape))
        first = bool(rng.integers(2))
        a, b, va, vb = (kn, r, k, rv) if first else (r, kn, rv, k)
        with np.errstate(divide="ignore", invalid="ignore"):
            y = {"add": va + vb, "sub": va - vb, "mul": va * vb, "div": va / vb}[op]
        t = doc.op("%s(%s, %s)" % (op, a, b))
        if not np.all(np.isfinite(y)):
            return None
    elif op == "prelu":
        k = rng.uniform(0.05, 0.5, pshape)
        t = doc.op("prelu(%s, %s)" % (r, doc.var(k)))
        y = np.where(rv >= 0, rv, _aligned(k.astype(np.float32).astype(np.float64), len(shape)) * rv)
    elif op == "batch_normalization":
        stats = [rng.standard_normal(pshape), rng.uniform(0.3, 2, pshape), rng.standard_normal(pshape),
                 rng.standard_normal(pshape)]
        names = [doc.var(a) for a in stats]
        m, va, o, sc = [_aligned(a.astype(np.float32).astype(np.float64), len(shape)) for a in stats]
        t = doc.op("batch_normalization(%s, %s, %s, %s, %s, epsilon = 0.01)" % (r, *names))
        y = (rv - m) / np.sqrt(va + 0.01) * sc + o
    else:
        lo, hi = -rng.uniform(0.1, 1, pshape), rng.uniform(0.1, 1, pshape)
        t = doc.op("clamp(%s, %s, %s)" % (r, doc.var(lo), doc.var(hi)))
        y = np.clip(rv, _aligned(lo.astype(np.float32).astype(np.float64), len(shape)),
                    _aligned(hi.astype(np.float32).astype(np.float64), len(shape)))
    back = doc.op("reshape(%s, shape = %s)" % (t, list(v.shape)))
    return back, y.reshape(v.shape), dict(kind="lower_rank", op=op, data=list(shape), operand=list(pshape))


def binary(rng, doc, x, v):
    op = pick(rng, ["add", "sub", "mul", "div"])
    _, c, h, w = v.shape
    form = pick(rng, ["1c11", "1c", "11hw", "1chw", "111w", "1", "1ch", "literal", "integer"])
    if form in ("literal", "integer"):
        k = float(np.round(rng.uniform(0.5, 2.0), 3)) if form == "literal" else int(rng.integers(1, 4))
        return doc.op("%s(%s, %s)" % (op, x, k)), {"add": v + k, "sub": v - k, "mul": v * k, "div": v / k}[op], \
            dict(kind="binary", op=op, operand=form)
    shape = {"1c11": (1, c, 1, 1), "1c": (1, c), "11hw": (1, 1, h, w), "1chw": (1, c, h, w), "111w": (1, 1, 1, w),
             "1": (1,), "1ch": (1, c, h)}[form]
    k = rng.standard_normal(shape)
    if op == "div":
        k = np.sign(k) * (np.abs(k) + 0.5)
    kn = doc.var(k)
    k4 = k.astype(np.float32).astype(np.float64).reshape(shape + (1,) * (4 - len(shape)))  # trailing singletons
    first = bool(rng.integers(2))
    a, b = (kn, x) if first else (x, kn)
    va, vb = (k4, v) if first else (v, k4)
    with np.errstate(divide="ignore", invalid="ignore"):   # (a variable divided by data may meet a 0)
        y = {"add": va + vb, "sub": va - vb, "mul": va * vb, "div": va / vb}[op]
    return doc.op("%s(%s, %s)" % (op, a, b)), y, dict(kind="binary", op=op, operand=form, shape=list(shape),
                                                        variable_first=first)


def activation(rng, doc, x, v):
    op = pick(rng, ["relu", "sigmoid", "tanh", "leaky_relu", "clamp", "exp", "abs", "elu"])
    if op == "leaky_relu":
        alpha = float(np.round(rng.uniform(0.05, 0.5), 3))
        return doc.op("leaky_relu(%s, alpha = %s)" % (x, alpha)), np.where(v >= 0, v, alpha * v), \
            dict(kind="activation", op=op, alpha=alpha)
    if op == "clamp":
        lo, hi = pick(rng, [(0.0, 6.0), (-0.5, 0.5)])
        return doc.op("clamp(%s, %s, %s)" % (x, lo, hi)), np.clip(v, lo, hi), dict(kind="activation", op=op, bounds=(lo, hi))
    if op == "elu":
        alpha = float(pick(rng, [1.0, 0.5]))
        return doc.op("elu(%s, alpha = %s)" % (x, alpha)), np.where(v > 0, v, alpha * (np.exp(v) - 1)), \
            dict(kind="activation", op=op, alpha=alpha)
    fn = {"relu": lambda a: np.maximum(a, 0), "sigmoid": lambda a: 1 / (1 + np.exp(-a)), "tanh": np.tanh,
          "exp": np.exp, "abs": np.abs}[op]
    return doc.op("%s(%s)" % (op, x)), fn(v), dict(kind="activation", op=op)


def softmax(rng, doc, x, v):
    axes = pick(rng, [None, [1], [2, 3], [3], [1, 2, 3]])
    a = tuple(axes or [1])
    e = np.exp(v - v.max(axis=a, keepdims=True))
    text = "softmax(%s)" % x if axes is None else "softmax(%s, axes = %s)" % (x, axes)
    return doc.op(text), e / e.sum(axis=a, keepdims=True), dict(kind="softmax", axes=axes)


def reduce(rng, doc, x, v):
    op = pick(rng, ["mean_reduce", "sum_reduce", "max_reduce", "min_reduce"])
    axes = pick(rng, [[1], [2, 3], [3], [1, 2, 3], []])
    fn = {"mean_reduce": np.mean, "sum_reduce": np.sum, "max_reduce": np.max, "min_reduce": np.min}[op]
    return doc.op("%s(%s, axes = %s)" % (op, x, axes)), fn(v, axis=tuple(axes), keepdims=True), \
        dict(kind="reduce", op=op, axes=axes)


def transpose(rng, doc, x, v):
    perm = pick(rng, [[0, 1, 3, 2], [0, 2, 1, 3], [0, 3, 1, 2], [0, 2, 3, 1]])
    return doc.op("transpose(%s, axes = %s)" % (x, perm)), v.transpose(perm), dict(kind="transpose", perm=perm)


def concat(rng, doc, x, v):
    axis = int(pick(rng, [1, 2, 3]))
    r = doc.op("relu(%s)" % x)
    return doc.op("concat([%s, %s], axis = %d)" % (x, r, axis)), np.concatenate([v, np.maximum(v, 0)], axis), \
        dict(kind="concat", axis=axis)


def slice_(rng, doc, x, v):
    axis = int(pick(rng, [1, 2, 3]))
    n = v.shape[axis]
    if n < 2:
        return None
    begin = int(rng.integers(0, n - 1))
    end = int(rng.integers(begin + 1, n + 1))
    if rng.integers(3) == 0:    # to the end of the axis, from the front or the back
        begin, end = (begin - n if rng.integers(2) else begin), 0
    index = [slice(None)] * 4
    index[axis] = slice(begin, end if end else None)
    return doc.op("slice(%s, axes = [%d], begin = [%d], end = [%d])" % (x, axis, begin, end)), v[tuple(index)], \
        dict(kind="slice", axis=axis, begin=begin, end=end)


def pad(rng, doc, x, v):
    amounts = [(0, 0), (0, 0), (int(rng.integers(0, 3)), int(rng.integers(0, 3))),
               (int(rng.integers(0, 3)), int(rng.integers(0, 3)))]
    value = float(pick(rng, [0.0, 0.5]))
    return doc.op("pad(%s, padding = %s, border = 'constant', value = %s)" % (x, _pairs(amounts), value)), \
        np.pad(v, amounts, constant_values=value), dict(kind="pad", amounts=amounts, value=value)


def batch_norm(rng, doc, x, v):
    c = v.shape[1]
    mean, var, off, sc = (rng.standard_normal((1, c)), rng.uniform(0.3, 2, (1, c)), rng.standard_normal((1, c)),
                          rng.standard_normal((1, c)))
    names = [doc.var(a) for a in (mean, var, off, sc)]
    r = [a.astype(np.float32).astype(np.float64).reshape(1, c, 1, 1) for a in (mean, var, off, sc)]
    y = (v - r[0]) / np.sqrt(r[1] + 0.01) * r[3] + r[2]
    return doc.op("batch_normalization(%s, %s, %s, %s, %s, epsilon = 0.01)" % (x, *names)), y, dict(kind="batch_norm")


def linear(rng, doc, x, v):
    k = int(np.prod(v.shape[1:]))
    n = int(rng.integers(2, 8))
    f = doc.op("reshape(%s, shape = [1, -1])" % x)
    wt, b = rng.standard_normal((n, k)) * 0.3, rng.standard_normal((1, n))
    wn, bn = doc.var(wt), doc.var(b)
    y = v.reshape(1, -1) @ wt.astype(np.float32).astype(np.float64).T + b.astype(np.float32)
    return doc.op("linear(%s, %s, %s)" % (f, wn, bn)), y, dict(kind="linear", n=n)


def _ambiguous(shape):
    return len(shape) == 4 and shape[1] == shape[2] == shape[3] > 1


OPS = [conv, conv, pool, pool, box, binary, binary, activation, activation, softmax, reduce, transpose, concat, slice_,
       pad, batch_norm, lower_rank, lower_rank]
LAST = [linear]

# One operation the file cannot express: (what the document says, the form).
REFUSED = [
    ("max_pool(x, size = [1, 2, 2, 2])", "window on the channel axis"),
    ("avg_pool(x, size = [2, 1, 1, 1])", "window on the batch axis"),
    ("max_pool(x, size = [1, 1, 2, 2], stride = [1, 2, 1, 1])", "stride on the channel axis"),
    ("avg_pool(x, size = [1, 1, 2, 2], padding = [(0, 0), (1, 1), (0, 0), (0, 0)])", "padding on the channel axis"),
    ("max_pool(x, size = [1, 1, 2, 2], dilation = [1, 1, 2, 1])", "dilated pool"),
    ("box(x, size = [1, 1, 2, 2], stride = [1, 2, 1, 1])", "box stride on the channel axis"),
    ("box(x, size = [1, 1, 2, 2], padding = [(0, 0), (0, 1), (0, 0), (0, 0)])", "box padding on the channel axis"),
    ("box(x, size = [1, 2, 2, 2])", "box window on the channel axis"),
    ("softmax(x, axes = [])", "softmax over no axis"),
    ("conv(x, x)", "conv filter that is a graph input"),
]


def next_order(form, order):
    """Where the converted file holds the document's value after an operation: "own" (the
    document's order) or "converted" (4-D data with its channels last), as the README says."""
    kind = form["kind"]
    if kind == "transpose":
        return "own" if order == "converted" and form["perm"] == [0, 2, 3, 1] else "converted"
    if kind in ("binary", "activation", "softmax", "reduce", "concat", "slice", "pad"):
        return order
    return "converted"   # conv, pools, box, batch_norm, a reshape to 4-D, linear


def generate(rng, seed, index):
    c = int(rng.integers(2, 6))
    h, w = [int(v) for v in rng.choice([v for v in range(4, 10) if v != c], 2, replace=False)]
    shape = [1, c, h, w]
    fmt = pick(rng, ["nchw", "nhwc"])
    feed = rng.standard_normal(shape).astype(np.float32)
    doc = Doc()
    if rng.integers(12) == 0:
        text, what = REFUSED[int(rng.integers(len(REFUSED)))]
        body = "version 1.0;\ngraph g(x) -> (y)\n{\nx = external(shape = %s);\ny = %s;\n}\n" % (shape, text)
        return Case("nnef", seed, index, dict(input=shape, format=fmt, refused=what), {"m/graph.nnef": body.encode()},
                    "m", {"nnef_format": fmt}, {"x": feed}, [], reference=[], refusal=r"'y' cannot be converted: ")
    x, v, forms = "x", feed.astype(np.float64), []
    order = "converted" if fmt == "nchw" else "own"
    count = int(rng.integers(1, 4))
    for k in range(count):
        table = OPS + (LAST if k == count - 1 else [])
        for _ in range(20):
            mark, tensors, quant = len(doc.lines), dict(doc.tensors), dict(doc.quant)
            made = table[int(rng.integers(len(table)))](rng, doc, x, v)
            # (C, H and W never all equal: an NCHW result and its NHWC form are told apart by shape)
            if made is not None and made[1].size <= 4096 and not _ambiguous(made[1].shape):
                break
            del doc.lines[mark:]   # an operation drawn but not taken leaves nothing behind
            doc.tensors, doc.quant = tensors, quant
        else:
            continue
        x, v, form = made
        order = next_order(form, order)
        forms.append(form)
    text = "version 1.0;\ngraph g(x) -> (%s)\n{\nx = external(shape = %s);\n%s\n}\n" % (x, shape, "\n".join(doc.lines))
    files = {"m/graph.nnef": text.encode()}
    files.update({"m/%s.dat" % n: dat_bytes(a, doc.quant.get(n, (None,))[0]) for n, a in doc.tensors.items()})
    if doc.quant:
        files["m/graph.quant"] = "".join('"%s": %s;\n' % (n, e) for n, (_, e) in doc.quant.items()).encode()
    layouts = {"inputs": ["nhwc" if fmt == "nchw" else "same"],
               "outputs": ["same" if v.ndim != 4 or order == "own" else "nhwc"]}
    return Case("nnef", seed, index, dict(input=shape, format=fmt, layers=forms), files, "m", {"nnef_format": fmt},
                {"x": feed}, [("float",)], reference=[v], layouts=layouts)


def references(cases, workdir):
    """The numpy computation was made while generating."""
