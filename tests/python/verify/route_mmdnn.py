"""MMdnn IR route: IR graphs (ir_builder) with their weight files, compared with an NHWC numpy
computation of what the graph means (TensorFlow's meanings, which the IR carries).

A model is a chain of one to three layers over [1, H, W, C]: Conv (strides, dilations, explicit
pads, with or without bias), Pool (MAX, AVG excluding padded cells, global), BatchNorm, activations,
Softmax, element-wise operations with a constant of every rank up to 4, Concat, Transpose, Pad,
Mean over constant axes; a last layer may be FullyConnected (flattening) or a Reshape."""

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
    pads = [int(rng.integers(0, kh)), int(rng.integers(0, kw)), int(rng.integers(0, kh)), int(rng.integers(0, kw))]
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
    g.ir.node(n, "Conv", [x], shape=list(y.shape), kernel_shape=[kh, kw, c, o], strides=[1, sh, sw, 1],
              dilations=[1, dh, dw, 1], pads=[0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0], use_bias=bias is not None)
    g.weights[n] = {"weights": wt} if bias is None else {"weights": wt, "bias": bias}
    return n, y, dict(kind="conv", k=(kh, kw), stride=(sh, sw), dilation=(dh, dw), pads=pads, bias=bias is not None)


def pool(rng, g, x, v):
    _, h, w, c = v.shape
    kind = pick(rng, ["MAX", "AVG", "global"])
    n = g.name("pool")
    if kind == "global":
        y = v.mean(axis=(1, 2), keepdims=True)
        g.ir.node(n, "Pool", [x], shape=list(y.shape), pooling_type="AVG", global_pooling=True, kernel_shape=[1, 1, 1, 1],
                  strides=[1, 1, 1, 1], pads=[0] * 8)
        return n, y, dict(kind="global_pool")
    kh, kw = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    sh, sw = int(rng.integers(1, 3)), int(rng.integers(1, 3))
    pads = [int(rng.integers(0, kh)), int(rng.integers(0, kw)), int(rng.integers(0, kh)), int(rng.integers(0, kw))]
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
    g.ir.node(n, "Pool", [x], shape=list(y.shape), pooling_type=kind, kernel_shape=[1, kh, kw, 1],
              strides=[1, sh, sw, 1], pads=[0, pads[0], pads[1], 0, 0, pads[2], pads[3], 0])
    return n, y, dict(kind="pool", type=kind, k=(kh, kw), stride=(sh, sw), pads=pads)


def batch_norm(rng, g, x, v):
    c = v.shape[3]
    w = {"mean": rng.standard_normal(c), "var": rng.uniform(0.3, 2, c), "scale": rng.standard_normal(c),
         "bias": rng.standard_normal(c)}
    w = {k: a.astype(np.float32) for k, a in w.items()}
    n = g.name("bn")
    g.ir.node(n, "BatchNorm", [x], shape=list(v.shape), scale=True, bias=True, epsilon=0.001, data_format="NHWC")
    g.weights[n] = w
    return n, (v - w["mean"]) / np.sqrt(w["var"].astype(np.float64) + 0.001) * w["scale"] + w["bias"], dict(kind="batch_norm")


def activation(rng, g, x, v):
    op = pick(rng, ["Relu", "Sigmoid", "Tanh", "Leaky_relu", "Abs", "Exp", "Elu"])
    n = g.name("act")
    kw = {}
    if op == "Leaky_relu":
        kw["alpha"] = float(np.round(rng.uniform(0.05, 0.5), 3))
        y = np.where(v >= 0, v, kw["alpha"] * v)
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
    p = g.name("paddings")
    g.ir.const(p, amounts)
    n = g.name("pad")
    y = np.pad(v, amounts)
    g.ir.node(n, "Pad", [x, p], shape=list(y.shape), mode="CONSTANT")
    return n, y, dict(kind="pad", amounts=amounts.tolist())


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
    g.ir.node(n, "FullyConnected", [x], shape=[1, units], units=units, use_bias=True)
    g.weights[n] = {"weights": wt, "bias": b}
    return n, v.reshape(1, -1) @ wt + b, dict(kind="fully_connected", units=units)


def reshape(rng, g, x, v):
    _, h, w, c = v.shape
    target = pick(rng, [[1, h * w * c], [1, h * w, c], [1, w, h, c]])
    n = g.name("reshape")
    g.ir.node(n, "Reshape", [x], shape=target)
    return n, v.reshape(target), dict(kind="reshape", target=target)


LAYERS = [conv, conv, pool, pool, batch_norm, activation, activation, softmax, binary, binary, concat, transpose,
          pad, mean]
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
        if v.ndim != 4:
            break
    files = {"m.pb": g.ir.graph.SerializeToString()}
    if g.weights:
        import io
        buf = io.BytesIO()
        np.save(buf, g.weights)
        files["m.npy"] = buf.getvalue()
    return Case("mmdnn", seed, index, dict(input=shape, layers=forms), files, "m", {}, {"x": feed}, [("float",)],
                reference=[v])


def references(cases, workdir):
    """The numpy computation was made while generating."""
