"""Conditions of the converter's folds met at their edges, as patterns of compose.TABLE: a Conv whose
result a Mul, an Add or a BatchNormalization reads (conv_fold), or a product (MatMul, Gemm)
followed by an Add (product_add). (ONNX's PRelu, whose slopes all zero but one are the edge of a
relu, is not converted: the NNEF and TFLite routes draw it.)

- Operands over several entries broken by one entry: a factor or addend that holds one value per
  channel except one entry of the full output (first, middle or last), normalisation parameters
  that leave the values as they are except one entry of one parameter.
- Operands that broadcast instead of holding one entry per channel or unit: [1], [1, 1, 1, 1], a
  scalar, or the full tensor.
- A fold's constant shared: the Conv's filter or bias, the product's weights, its bias or the
  addend, read by another node too (a second Conv or product of the same constant, or an Add of
  the constant and a graph input of its own), whose result is an output: it must see the
  constant as the model gives it.

- Equal scales: a MaxPool of codes quantised per axis (pooled_codes) along an axis its windows run
  along, of scales and zero points all equal, all different, or equal but one entry (first, middle
  or last), or along the channels, which no window takes; the file converts it where every window
  holds codes of one quantisation (which it must) and refuses it, naming the MaxPool, where one
  does not.
- A filter that is the data too: a Conv whose data and filter are one DequantizeLinear of int8
  initialiser codes (conv_of_its_filter), a constant filter the file converts.

Each is checked by value against the numpy reading of the ONNX definition (operators.py)."""

import numpy as np

from verify.onnx_schema.values import FLOAT, INT8, UINT8

# (what follows the Conv, how its other operand is shaped)
CONV_FOLDS = ["Mul", "Mul", "Add", "Add", "BatchNormalization"]
FACTORS = ["channel", "channel3", "one", "ones4", "scalar", "full", "full broken", "spatial"]
# what reads a fold's constant besides the layer: nothing, a second layer, an Add of a graph input
SHARED = ["none", "none", "layer", "add"]


def edge(d, name, n):
    """An entry of n at an edge of a condition over them all: the first, the middle or the last."""
    return d.pick(name, [0, n // 2, n - 1])


def _image(g, d):
    """NCHW float data: a tensor of the model, else a graph input of its own."""
    a = g.data(d.at("image"), (FLOAT,), ranks=(4,))
    if a is not None:
        return a
    e = d.at("input")
    return g.graph_input(e, FLOAT, [e.pick("batch", [1, 1, 2]), e.integer("channels", 1, 5), e.integer("height", 2, 6),
                                    e.integer("width", 2, 6)])


def _operand(g, d, out, shape):
    """The other operand of a Mul or Add after a layer of output `shape` (NCHW, or [rows, units]):
    per channel (unit), broadcasting, the full tensor or the full tensor of per-channel values but
    one entry. (its name, the kind drawn)"""
    four = len(shape) == 4
    kind = d.pick("operand", FACTORS if four else ["unit", "unit", "row", "one", "scalar", "full", "full broken"])
    rng = d.rng("operand values")
    base = rng.uniform(0.5, 1.5, out) * np.where(rng.integers(2, size=out), 1, -1)
    per = base.reshape([1, out, 1, 1] if four else [1, out])
    value = {"channel": per, "unit": base, "row": per, "one": base[:1], "scalar": np.float64(base[0])}.get(kind)
    if kind == "channel3":
        value = per.reshape([out, 1, 1])
    elif kind == "ones4":
        value = base[:1].reshape([1, 1, 1, 1])
    elif kind == "spatial":
        value = rng.uniform(0.5, 1.5, [1, out, shape[2], 1])
    if kind.startswith("full"):
        value = np.broadcast_to(per, shape).copy()
        if kind == "full broken":
            flat = value.reshape(-1)
            flat[edge(d, "broken", flat.size)] += float(d.pick("by", [0.25, -0.5, 1.0]))
    return g.const(None, FLOAT, None, value=np.asarray(value, np.float64)), kind


def _other_reader(g, d, name):
    """A reader of constant `name` beside the fold: an Add of it and a graph input of its shape,
    kept as an output."""
    x = g.graph_input(d.at("beside"), FLOAT, g.val(name).shape)
    g.keep.append(g.node("Add", [x, name] if d.chance("input first", 0.5) else [name, x])[0])


def conv_fold(g, d):
    """A Conv, then a Mul, an Add or a BatchNormalization of its result."""
    a = _image(g, d)
    A = g.val(a)
    c, out = A.shape[1], d.integer("out", 1, 5)
    k = d.pick("kernel", [1, 1, 3])
    attrs = dict(kernel_shape=[k, k], pads=[k // 2] * 4)
    rng = d.rng("filter")
    w = g.const(None, FLOAT, None, value=rng.standard_normal([out, c, k, k]) * 0.5)
    ins = [a, w] + ([g.const(None, FLOAT, None, value=rng.standard_normal(out))] if d.chance("bias", 0.75) else [])
    shared = d.pick("shared", SHARED)
    what = d.pick("shared constant", ["filter", "bias"]) if len(ins) == 3 else "filter"
    y = g.node("Conv", ins, attrs)[0]
    if shared == "layer":   # (the same filter and bias over the data's Relu)
        g.keep.append(g.node("Conv", [g.node("Relu", [a])[0]] + ins[1:], attrs)[0])
    elif shared == "add":
        _other_reader(g, d, ins[1] if what == "filter" else ins[2])
    fold = d.pick("fold", CONV_FOLDS)
    form = dict(edge="conv " + fold.lower(), shared=shared, constant=what if shared == "add" else "both",
                channels=out)
    if fold == "BatchNormalization":
        rng = d.rng("statistics")
        stats = [np.ones(out), np.zeros(out), np.zeros(out), np.ones(out)]   # scale, bias, mean, variance
        if d.chance("identity but one", 0.5):
            at, which = edge(d, "broken", out), d.integer("broken parameter", 0, 4)
            stats[which][at] = rng.uniform(0.5, 2.0) if which in (0, 3) else rng.standard_normal()
            form.update(broken=[which, at])
        else:
            stats = [rng.uniform(0.5, 2.0, out), rng.standard_normal(out), rng.standard_normal(out),
                     rng.uniform(0.3, 2.0, out)]
        g.node("BatchNormalization", [y] + [g.const(None, FLOAT, None, value=s) for s in stats], dict(epsilon=0.0),
               form=form)
        return True
    m, kind = _operand(g, d, out, g.val(y).shape)
    g.node(fold, [y, m] if d.chance("layer first", 0.75) else [m, y], form=dict(form, operand=kind))
    return True


def product_add(g, d):
    """A MatMul or a Gemm (with its bias), then an Add of its result."""
    a = g.data(d.at("rows"), (FLOAT,), ranks=(2,))
    if a is None:
        e = d.at("input")
        a = g.graph_input(e, FLOAT, [e.integer("rows", 1, 4), e.integer("depth", 1, 7)])
    rows, depth = g.val(a).shape
    n = d.integer("units", 1, 6)
    rng = d.rng("weights")
    w = g.const(None, FLOAT, None, value=rng.standard_normal([depth, n]) * 0.5)
    op = d.pick("product", ["MatMul", "Gemm"])
    ins = [a, w] + ([g.const(None, FLOAT, None, value=rng.standard_normal(n))] if op == "Gemm" else [])
    y = g.node(op, ins)[0]
    m, kind = _operand(g, d, n, [rows, n])
    shared = d.pick("shared", SHARED)
    what = d.pick("shared constant", ["weights", "addend"] + (["bias"] if op == "Gemm" else []))
    if shared == "layer":   # (the same weights and bias over the data's Relu)
        g.keep.append(g.node(op, [g.node("Relu", [a])[0]] + ins[1:])[0])
    elif shared == "add":
        _other_reader(g, d, {"weights": w, "addend": m}.get(what, ins[-1]))
    g.node("Add", [y, m] if d.chance("product first", 0.75) else [m, y],
           form=dict(edge=op.lower() + " add", operand=kind, shared=shared,
                     constant=what if shared == "add" else "weights", units=n))
    return True


# (what of the per-axis quantisation differs along the pooled axis, and how)
POOLED_SCALES = ["equal", "equal", "differ", "one breaks", "one breaks"]
POOLED_BREAKS = ["scale", "scale", "zero point", "both"]


def pooled_codes(g, d):
    """A QuantizeLinear per axis of NCHW float data, a MaxPool of its codes that keeps the extent of
    that axis, and a DequantizeLinear that reads the pooled codes as they were made: a window that
    takes codes of other scales or zero points gives the maximum of their codes, which is none of
    their values' (refused naming the MaxPool); windows of codes alike, or the channels' axis, convert."""
    if g.opset < 13:   # (per-axis quantisation; 8-bit MaxPool since 12)
        return False
    a = _image(g, d)
    A = g.val(a)
    axis = d.pick("axis", [2, 2, 3, 3, 1])
    n = A.shape[axis]
    if n < 2:
        return False
    dtype = d.pick("type", [INT8, UINT8])
    info = np.iinfo(dtype)
    span = float(np.max(np.abs(A.x), initial=0)) + 1e-3
    base = np.float32(2 * span / float(info.max - info.min))
    scale, zero = np.full(n, base, np.float32), np.full(n, 0 if dtype == INT8 else 128, np.int64)
    kind = d.pick("scales", POOLED_SCALES)
    rng = d.rng("entries")
    if kind == "differ":
        scale = (base * rng.choice([1.0, 1.5, 2.0, 3.0], n)).astype(np.float32)
        scale[edge(d, "differs", n)] = base * 4     # (at least one entry of another scale)
        zero = zero + rng.integers(-3, 4, n)
    elif kind == "one breaks":
        at, what = edge(d, "broken", n), d.pick("broken", POOLED_BREAKS)
        if what != "zero point":
            scale[at] = base * d.pick("by", [2.0, 0.25, 4.0])
        if what != "scale":
            zero[at] += d.pick("shift", [9, -12, 20])
    q = g.node("QuantizeLinear", [a, g.const(None, FLOAT, None, value=scale),
                                  g.const(None, dtype, None, value=zero.astype(dtype))], dict(axis=axis),
               form=dict(per_axis=axis, dtype=dtype.name))[0]
    # a window along the quantised axis (any over the channels), of stride 1 and padded to keep extents
    kernel = [d.integer("kernel %d" % k, 1, 4) for k in range(2)]
    if axis >= 2:
        kernel[axis - 2] = d.integer("pooled kernel", 2, 4)
    attrs = dict(kernel_shape=kernel)
    if d.chance("auto pad", 0.5):
        attrs["auto_pad"] = d.pick("auto_pad", ["SAME_UPPER", "SAME_LOWER"])
    else:
        head = [d.integer("head %d" % k, 0, kernel[k]) for k in range(2)]
        attrs["pads"] = head + [kernel[k] - 1 - head[k] for k in range(2)]
    if d.chance("strides given", 0.5):
        attrs["strides"] = [1, 1]
    differs = kind != "equal" and axis >= 2 and _window_mixes(attrs, axis, scale, zero)
    pooled = g.node("MaxPool", [q], attrs, form=dict(edge="pooled codes", scales=kind, pooled_axis=axis,
                                                     mixes=differs))[0]
    if differs:
        g.refusable_if(pooled, "pool_window")
    y = g.node("DequantizeLinear", [pooled, g.const(None, FLOAT, None, value=scale),
                                    g.const(None, dtype, None, value=zero.astype(dtype))], dict(axis=axis),
               form=dict(reading="made", per_axis=axis))[0]
    # (the codes no other node reads, which could refuse the model for a reading of their own; the
    # values an output, seen as they are)
    hidden(g, [q, pooled])
    g.keep.append(y)
    return True


def _window_mixes(attrs, axis, scale, zero):
    """Whether a window of a MaxPool of stride 1 that keeps the extents (`attrs`), along `axis` (2 or 3),
    takes codes of entries quantised otherwise than each other (scale and zero point per entry of the
    axis): the file then refuses it; where none does, it converts."""
    k = attrs["kernel_shape"][axis - 2]
    total = k - 1
    head = {"SAME_UPPER": total // 2, "SAME_LOWER": total - total // 2}.get(attrs.get("auto_pad"))
    if head is None:
        head = attrs["pads"][axis - 2]
    n = len(scale)
    for j in range(n):
        lo, hi = max(j - head, 0), min(j - head + k - 1, n - 1)
        if len({(float(s), int(z)) for s, z in zip(scale[lo:hi + 1], zero[lo:hi + 1])}) > 1:
            return True
    return False


def hidden(g, names):
    """Tensors a pattern made that no later node reads (they stay in the graph)."""
    g.recent[:] = [n for n in g.recent if n not in names]


def conv_of_its_filter(g, d):
    """A Conv whose data and filter are one DequantizeLinear of int8 initialiser codes, [n, c, k, k]:
    the data's channels are the filter's, and each image of the data one window of the filter's (or
    more, padded)."""
    n, c, k = d.integer("count", 1, 4), d.integer("channels", 1, 4), d.pick("kernel", [1, 2, 3])
    rng = d.rng("codes")
    shape = [n, c, k, k]
    per_axis = g.opset >= 13 and n > 1 and d.chance("per axis", 0.3)
    scale = rng.uniform(0.005, 0.05, n if per_axis else ()).astype(np.float32)
    w = g.node("DequantizeLinear", [g.const(None, INT8, shape, value=rng.integers(-100, 101, shape)),
                                    g.const(None, FLOAT, None, value=scale),
                                    g.const(None, INT8, None, value=np.zeros(scale.shape, np.int8))],
               dict(axis=0) if per_axis else {}, form=dict(filter=True))[0]
    attrs = dict(kernel_shape=[k, k]) if d.chance("kernel given", 0.5) else {}
    pad = d.pick("pad", [0, 0, 1])
    if pad:
        attrs["pads"] = [pad] * 4
    ins = [w, w] + ([g.const(None, FLOAT, None, value=rng.standard_normal(n))] if d.chance("bias", 0.5) else [])
    y = g.node("Conv", ins, attrs, form=dict(edge="conv of its filter"))[0]
    if d.chance("with data", 0.5):    # (beside data the model computes: an Add of a graph input)
        x = g.graph_input(d.at("beside"), FLOAT, g.val(y).shape)
        y = g.node("Add", [y, x] if d.chance("conv first", 0.5) else [x, y])[0]
    g.keep.append(y)
    return True
