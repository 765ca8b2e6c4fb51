"""MMdnn IR route: IR graphs (ir_builder) with their weight files, compared with an NHWC numpy
computation of what the graph means (TensorFlow's meanings, which the IR carries).

A model is a chain of one to three layers over [1, H, W, C]: Conv (strides, dilations, explicit,
zero or absent pads, with or without bias, its flag set or left out), Pool (MAX, AVG excluding
padded cells, global with a 4-D or an [N, C] output, absent pads, declared with the count rounded
up), BatchNorm (flags set or left out), activations (Elu with its alpha), Softmax, element-wise
operations with a constant of every rank up to 4, Add and Mul of two to four operands, Concat,
Transpose, Pad (of any fill value), StridedSlice (begin, end, shrink and ellipsis masks), Mean over
constant axes; a last layer may be FullyConnected (flattening) or a Reshape.

A form the file cannot express (a pool whose declared count is rounded up, a strided slice with an
ellipsis) is generated too: the converter must refuse it, naming the node."""

import numpy as np

from ir_builder import IR
from verify.core import Case, pick

ROUTE_ID = 5


def _windows(x, kh, kw, sh, sw, dh=1, dw=1):
    oh = (x.shape[1] - (kh - 1) * dh - 1) // sh + 1
    ow = (x.shape[2] - (kw - 1) * dw - 1) // sw + 1
    return [(i, j, x[:, i * dh:i * dh + (oh - 1) * sh + 1:sh, j * dw:j * dw + (ow - 1) * sw + 1:sw])
            for i in range(kh) for j in range(kw)]


class Graph:
    def __init__(self):
        self.ir, self.weights, self.count = IR(), {}, 0

    def name(self, prefix="n"):
        self.count += 1
        return "%s%d" % (prefix, self.count)


# ---- layers: (rng, g, x, value NHWC) -> (name, value, form) or None ----

def conv(rng, g, x, v):
    _, h, w, c = v.shape
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    dh, dw = (1, 1) if rng.integers(2) else (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    padding = pick(rng, ["given", "given", "zero", "absent"])
    pads = [int(rng.integers(0, kh)), int(rng.integers(0, kw)), int(rng.integers(0, kh)), int(rng.integers(0, kw))]
    if padding != "given":
        pads = [0, 0, 0, 0]
    o = int(rng.integers(2, 6))
    xp = np.pad(v, [(0, 0), (pads[0], pads[2]), (pads[1], pads[3]), (0, 0)])
    if xp.shape[1] < (kh - 1) * dh + 1 or xp.shape[2] < (kw - 1) * dw + 1:
        return None
    wt = (rng.standard_normal((kh, kw, c, o)) * 0.5).astype(np.float32)
    bias = rng.standard_normal(o).astype(np.float32) if rng.integers(2) else None
    y = sum(np.tensordot(p, wt[i, j], axes=([3], [0])) for i, j, p in _windows(xp, kh, kw, sh, sw, dh, dw))
    if bias is not None:
        y = y + bias
    n = g.name("conv")
    attrs = dict(kernel_shape=[kh, kw, c, o], strides=[1, sh, sw, 1], dilations=[1, dh, dw, 1])
    if padding != "absent":
        attrs["pads"] = [0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0]
    flag = pick(rng, ["set", "absent"])   # a stored bias means a bias whether or not the flag says so
    if flag == "set":
        attrs["use_bias"] = bias is not None
    g.ir.node(n, "Conv", [x], shape=list(y.shape), **attrs)
    g.weights[n] = {"weights": wt} if bias is None else {"weights": wt, "bias": bias}
    return n, y, dict(kind="conv", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw), pads=pads, padding=padding,
                      bias=bias is not None, flag=flag)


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
        form["refused"] = r"Pool node '%s': the layer declares the output" % n
    return n, y, form


def batch_norm(rng, g, x, v):
    c = v.shape[3]
    w = {"mean": rng.standard_normal(c), "var": rng.uniform(0.3, 2, c), "scale": rng.standard_normal(c),
         "bias": rng.standard_normal(c)}
    w = {k: a.astype(np.float32) for k, a in w.items()}
    n = g.name("bn")
    flags = pick(rng, ["set", "absent"])   # the stored scale and offset are read either way
    g.ir.node(n, "BatchNorm", [x], shape=list(v.shape), epsilon=0.001, data_format="NHWC",
              **(dict(scale=True, bias=True) if flags == "set" else {}))
    g.weights[n] = w
    return n, (v - w["mean"]) / np.sqrt(w["var"].astype(np.float64) + 0.001) * w["scale"] + w["bias"], \
        dict(kind="batch_norm", flags=flags)


def activation(rng, g, x, v):
    op = pick(rng, ["Relu", "Sigmoid", "Tanh", "Leaky_relu", "Abs", "Exp", "Elu"])
    n = g.name("act")
    kw = {}
    if op == "Leaky_relu":
        kw["alpha"] = float(np.round(rng.uniform(0.05, 0.5), 3))
        y = np.where(v >= 0, v, kw["alpha"] * v)
    elif op == "Elu" and rng.integers(2):
        kw["alpha"] = float(np.round(rng.uniform(0.1, 2.0), 2))
        y = np.where(v > 0, v, kw["alpha"] * np.expm1(np.minimum(v, 0)))
    else:
        y = {"Relu": lambda a: np.maximum(a, 0), "Sigmoid": lambda a: 1 / (1 + np.exp(-a)), "Tanh": np.tanh,
             "Abs": np.abs, "Exp": np.exp, "Elu": lambda a: np.where(a > 0, a, np.exp(a) - 1)}[op](v)
    g.ir.node(n, op, [x], shape=list(v.shape), **kw)
    return n, y, dict(kind="activation", op=op, **kw)


def softmax(rng, g, x, v):
    dim = pick(rng, [None, -1, 3, 1])
    n = g.name("softmax")
    kw = {} if dim is None else {"dim": dim}
    axis = -1 if dim is None else dim
    e = np.exp(v - v.max(axis=axis, keepdims=True))
    g.ir.node(n, "Softmax", [x], shape=list(v.shape), **kw)
    return n, e / e.sum(axis=axis, keepdims=True), dict(kind="softmax", dim=dim)


def binary(rng, g, x, v):
    op = pick(rng, ["Add", "Sub", "Mul"])
    _, h, w, c = v.shape
    cshape = tuple(pick(rng, [(c,), (1, 1, 1, c), (w, c), (h, 1, 1), (1, h, 1, 1), (w, 1), (h, w, c), (1,)]))
    k = rng.standard_normal(cshape).astype(np.float32)
    cn = g.name("const")
    g.ir.const(cn, k)
    first = bool(rng.integers(2))
    n = g.name(op.lower())
    a, b = (k, v) if first else (v, k)
    y = {"Add": a + b, "Sub": a - b, "Mul": a * b}[op]
    g.ir.node(n, op, [cn, x] if first else [x, cn], shape=list(y.shape))
    return n, y, dict(kind="binary", op=op, const=list(cshape), const_first=first)


def merge(rng, g, x, v):
    """Add or Mul of two to four operands (Keras merge layers): the input, a computed branch of it
    and constants that broadcast against it, in any order."""
    op = pick(rng, ["Add", "Mul"])
    _, h, w, c = v.shape
    names, values, kinds = [x], [v], ["input"]
    for _ in range(int(rng.integers(1, 4))):
        kind = pick(rng, ["input", "branch", "const"])
        if kind == "input":
            names.append(x)
            values.append(v)
        elif kind == "branch":
            r = g.name("relu")
            g.ir.node(r, "Relu", [x], shape=list(v.shape))
            names.append(r)
            values.append(np.maximum(v, 0))
        else:
            cshape = tuple(pick(rng, [(c,), (1, 1, 1, c), (w, c), (h, 1, 1), (1,), (1, h, w, c)]))
            k = rng.standard_normal(cshape).astype(np.float32)
            cn = g.name("const")
            g.ir.const(cn, k)
            names.append(cn)
            values.append(k)
            kind = list(cshape)
        kinds.append(kind)
    order = [int(i) for i in rng.permutation(len(names))]
    y = values[order[0]]
    for i in order[1:]:
        y = y + values[i] if op == "Add" else y * values[i]
    n = g.name(op.lower())
    g.ir.node(n, op, [names[i] for i in order], shape=list(y.shape))
    return n, y, dict(kind="merge", op=op, operands=[kinds[i] for i in order])


def concat(rng, g, x, v):
    axis = int(pick(rng, [1, 2, 3, -1]))
    r = g.name("relu")
    g.ir.node(r, "Relu", [x], shape=list(v.shape))
    y = np.concatenate([v, np.maximum(v, 0)], axis)
    n = g.name("concat")
    g.ir.node(n, "Concat", [x, r], shape=list(y.shape), axis=axis)
    return n, y, dict(kind="concat", axis=axis)


def transpose(rng, g, x, v):
    perm = pick(rng, [[0, 2, 1, 3], [0, 3, 1, 2], [0, 1, 3, 2], [0, 3, 2, 1]])
    p = g.name("perm")
    g.ir.const(p, np.asarray(perm, np.int32))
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


def strided_slice(rng, g, x, v):
    """x[spec, ...] with one to four specs: ranges whose begin or end may be masked, single
    indices (the shrink mask) and an ellipsis, which the converter does not read: a slice with
    one must be refused."""
    count = int(rng.integers(1, 5))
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
        form["refused"] = r"StridedSlice node '%s' declares the output|Shape propagation failed at node %s" % (n, n)
    return n, y, form


def mean(rng, g, x, v):
    axes = pick(rng, [[1, 2], [3], [1], [2]])
    keep = bool(rng.integers(2))
    a = g.name("axes")
    g.ir.const(a, np.asarray(axes, np.int32))
    n = g.name("mean")
    y = v.mean(axis=tuple(axes), keepdims=keep)
    g.ir.node(n, "Mean", [x, a], shape=list(y.shape), keep_dims=keep)
    return n, y, dict(kind="mean", axes=axes, keep_dims=keep)


def fully_connected(rng, g, x, v):
    k = int(np.prod(v.shape[1:]))
    units = int(rng.integers(2, 8))
    wt = (rng.standard_normal((k, units)) * 0.3).astype(np.float32)
    b = rng.standard_normal(units).astype(np.float32)
    n = g.name("fc")
    flag = pick(rng, ["set", "absent"])
    g.ir.node(n, "FullyConnected", [x], shape=[1, units], units=units, **({"use_bias": True} if flag == "set" else {}))
    g.weights[n] = {"weights": wt, "bias": b}
    return n, v.reshape(1, -1) @ wt + b, dict(kind="fully_connected", units=units, flag=flag)


def reshape(rng, g, x, v):
    _, h, w, c = v.shape
    target = pick(rng, [[1, h * w * c], [1, h * w, c], [1, w, h, c]])
    n = g.name("reshape")
    g.ir.node(n, "Reshape", [x], shape=target)
    return n, v.reshape(target), dict(kind="reshape", target=target)


LAYERS = [conv, conv, pool, pool, batch_norm, activation, activation, softmax, binary, binary, merge, concat,
          transpose, pad, pad, strided_slice, mean]
LAST = [fully_connected, reshape]


def generate(rng, seed, index):
    c = int(rng.integers(1, 6))
    h, w = int(rng.integers(3, 9)), int(rng.integers(3, 9))
    shape = [1, h, w, c]
    feed = rng.standard_normal(shape).astype(np.float32)
    g = Graph()
    g.ir.node("x", "DataInput", shape=shape)
    x, v, forms = "x", feed.astype(np.float64), []
    count = int(rng.integers(1, 4))
    for k in range(count):
        table = LAYERS + (LAST if k == count - 1 else [])
        for _ in range(20):
            mark, weights = len(g.ir.graph.node), dict(g.weights)
            made = table[int(rng.integers(len(table)))](rng, g, x, v)
            if made is not None and made[1].ndim >= 2 and made[1].size <= 4096:
                break
            del g.ir.graph.node[mark:]   # a layer drawn but not taken leaves nothing behind
            g.weights = weights
        else:
            continue
        x, v, form = made
        forms.append(form)
        if v.ndim != 4 or "refused" in form:
            break
    files = {"m.pb": g.ir.graph.SerializeToString()}
    if g.weights:
        import io
        buf = io.BytesIO()
        np.save(buf, g.weights)
        files["m.npy"] = buf.getvalue()
    refusal = forms[-1].get("refused") if forms else None
    return Case("mmdnn", seed, index, dict(input=shape, layers=forms), files, "m", {}, {"x": feed}, [("float",)],
                reference=[] if refusal else [v], refusal=refusal)


def references(cases, workdir):
    """The numpy computation was made while generating."""
