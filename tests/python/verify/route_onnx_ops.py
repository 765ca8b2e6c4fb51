"""ONNX operator route: graphs written with onnx.helper and compared with a numpy reading of what
each operator means at the model's opset.

Two families: operators whose meaning (or whose attributes) changed between opsets (Softmax,
ReduceMean, Resize, Split, Pad, Gemm, Unsqueeze), each at the opsets where it differs; and QDQ
models (QuantizeLinear/DequantizeLinear around Conv, MatMul, Add, pooling and Concat, weights per
tensor or per channel), whose float outputs agree with the reference within one quantisation step
of the output."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from verify.core import Case, pick

ROUTE_ID = 3


def _model(nodes, inputs, outputs, initialisers, opset, refs):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s))
                                           for n, s in inputs],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(r.shape))
                               for n, r in zip(outputs, refs)],
                              [numpy_helper.from_array(np.asarray(a), n) for n, a in initialisers.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model.SerializeToString()


def _shape4(rng):
    c = int(rng.integers(2, 6))
    h, w = [int(v) for v in rng.choice([v for v in range(3, 9) if v != c], 2, replace=False)]
    return [1, c, h, w]


# ---- numpy readings of the operators ----

def softmax_ref(x, axis, opset):
    axis %= x.ndim
    if opset < 13:
        flat = x.reshape(int(np.prod(x.shape[:axis])), -1)
        e = np.exp(flat - flat.max(1, keepdims=True))
        return (e / e.sum(1, keepdims=True)).reshape(x.shape)
    e = np.exp(x - x.max(axis, keepdims=True))
    return e / e.sum(axis, keepdims=True)


def _source_coord(i, n_in, n_out, scale, mode):
    if mode == "asymmetric":
        return i / scale
    if mode == "half_pixel":
        return (i + 0.5) / scale - 0.5
    if mode == "pytorch_half_pixel":
        return (i + 0.5) / scale - 0.5 if n_out > 1 else np.zeros_like(i, dtype=np.float64)
    if mode == "align_corners":
        return i * (n_in - 1) / (n_out - 1) if n_out > 1 else np.zeros_like(i, dtype=np.float64)
    raise ValueError(mode)


def resize_ref(x, scales, mode, coord, nearest_mode="floor"):
    out = x.astype(np.float64)
    for axis in range(x.ndim):
        if scales[axis] == 1:
            continue
        n_in = out.shape[axis]
        n_out = int(np.floor(n_in * scales[axis]))
        s = _source_coord(np.arange(n_out, dtype=np.float64), n_in, n_out, scales[axis], coord)
        if mode == "nearest":
            idx = np.floor(s) if nearest_mode == "floor" else np.ceil(s - 0.5)
            out = np.take(out, np.clip(idx.astype(int), 0, n_in - 1), axis=axis)
        else:
            lo = np.floor(s)
            f = (s - lo).reshape([-1 if k == axis else 1 for k in range(x.ndim)])
            a = np.take(out, np.clip(lo.astype(int), 0, n_in - 1), axis=axis)
            b = np.take(out, np.clip(lo.astype(int) + 1, 0, n_in - 1), axis=axis)
            out = a * (1 - f) + b * f
    return out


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


def resize(rng):
    shape = _shape4(rng)
    opset = int(pick(rng, [10, 11, 13]))
    mode = pick(rng, ["nearest", "linear"])
    factor = pick(rng, [(2.0, 2.0), (2.0, 3.0), (3.0, 1.0)])
    scales = np.asarray([1.0, 1.0] + list(factor), np.float32)
    x = rng.standard_normal(shape).astype(np.float32)
    if opset == 10:
        coord, nearest_mode = "asymmetric", "floor"
        node = helper.make_node("Resize", ["x", "scales"], ["y"], mode=mode)
        inits = {"scales": scales}
    else:
        coord = pick(rng, ["asymmetric", "half_pixel", "pytorch_half_pixel", "align_corners"])
        nearest_mode = "floor"
        if mode == "nearest" and coord != "asymmetric":
            coord = "asymmetric"   # other nearest samplings are a documented limit
        node = helper.make_node("Resize", ["x", "roi", "scales"], ["y"], mode=mode,
                                coordinate_transformation_mode=coord, nearest_mode=nearest_mode)
        inits = {"roi": np.zeros(0, np.float32), "scales": scales}
    ref = resize_ref(x, scales, mode, coord, nearest_mode)
    return ([node], [("x", shape)], ["y"], inits, opset, {"x": x}, [ref],
            dict(kind="resize", mode=mode, coord=coord, factor=factor), None)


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
    """Unsqueeze of a computed 1-D tensor on axis 0, then Softmax(axis=0)."""
    n = int(rng.integers(2, 7))
    opset = int(pick(rng, [11, 13]))
    x = rng.standard_normal(n).astype(np.float32)
    inits = {}
    if opset >= 13:
        inits["axes"] = np.asarray([0], np.int64)
        un = helper.make_node("Unsqueeze", ["r", "axes"], ["u"])
    else:
        un = helper.make_node("Unsqueeze", ["r"], ["u"], axes=[0])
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


CASES = [softmax, softmax, reduce_mean, resize, resize, split, pad, gemm, unsqueeze, qdq, qdq, qdq]


def _ambiguous(refs):
    """An NCHW output whose NHWC form has the same shape (C = H = W > 1) cannot be told apart."""
    return any(r.ndim == 4 and r.shape[1] == r.shape[2] == r.shape[3] > 1 for r in refs)


def generate(rng, seed, index):
    while True:
        make = CASES[int(rng.integers(len(CASES)))]
        nodes, inputs, outputs, inits, opset, feeds, refs, form, compare = make(rng)
        if not _ambiguous(refs):
            break
    fmt = str(pick(rng, ["none", "nchw"])) if any(len(s) == 4 for _, s in inputs) else "none"
    options = {} if fmt == "none" else {"onnx_input_format": fmt}
    form = dict(form, opset=opset, input_format=fmt, layers=[dict(form)])
    data = _model(nodes, inputs, outputs, inits, opset, refs)
    if opset <= 17:  # (the onnx package here knows the operators up to opset 17)
        onnx.checker.check_model(onnx.load_from_string(data))
    return Case("onnx_ops", seed, index, form, {"m.onnx": data}, "m.onnx", options, feeds,
                compare or [("float",)] * len(refs), reference=refs)


def references(cases, workdir):
    """The numpy readings were made while generating."""
