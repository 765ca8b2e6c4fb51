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

Each is checked by value against the numpy reading of the ONNX definition (operators.py)."""

import numpy as np

from verify.onnx_schema.values import FLOAT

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
