"""One strategy per ONNX operator: a builder that draws the operator's attributes and operands over
its schema at the model's operator set (element types from the schema's type constraints, graph.
schema_types), and a reference that computes what the ONNX definition gives, with the bound of
values.py.

A builder is `build(g, d)`: g the graph being drawn (graph.Graph), d its draws (draws.Draws, each
named); it adds its node with g.node and returns True, or returns False where the graph holds no
operand it can read. A reference is `reference(ins, attrs, opset)`: the operand values (values.Val,
None for an optional operand left out), the attributes as given to the node and the operator set,
and returns one Val per result; values.Unfit where the definition gives no one value for the draw.

A new operator is a row of OPERATORS (operator()) with its builder and reference, and a weight in
compose.TABLE; see docs/extending.md."""

import dataclasses
import math
from fractions import Fraction

import numpy as np
from onnx import TensorProto

from verify.core import statistics_at_edges
from verify.onnx_reading import conv_any, same_pads
from verify.onnx_schema import values as V
from verify.onnx_schema.graph import code_values, schema_types
from verify.onnx_schema.values import FLOAT, INT8, INT32, UINT8, Unfit, integers, real


@dataclasses.dataclass
class Operator:
    name: str
    build: object
    reference: object


OPERATORS = {}


def operator(name, reference):
    """Registers `reference` and the decorated builder as operator `name`'s strategy."""
    def register(build):
        OPERATORS[name] = Operator(name, build, reference)
        return build
    return register


def _lean(d, attrs, defaults):
    """`attrs` with each one that holds its ONNX default left out half the time (drawn by its name):
    the converter must read the default."""
    def default(k, v):
        return k in defaults and np.array_equal(np.asarray(v), np.asarray(defaults[k]))
    return {k: v for k, v in attrs.items() if not (default(k, v) and d.chance("lean " + k, 0.5))}


def _axis(d, name, rank, negative=True):
    """An axis of a tensor of `rank`, counted from the end half the time where `negative`."""
    a = d.integer(name, 0, rank)
    return a - rank if negative and d.chance(name + " from end", 0.5) else a


# ---- element-wise arithmetic: Add, Sub, Mul, Div, Pow ----

def broadcast_shape(d, shape):
    """A shape that broadcasts with `shape`: the same, a scalar, [1], a tail of it, a tail with some
    extents 1, the same rank with some 1, an axis more in front (widening the result), or [C, 1, 1]
    and [1, C, 1, 1] along the channels of NCHW data."""
    r = len(shape)
    kinds = ["same", "same", "scalar", "one", "tail", "ones", "lead"] + (["channels", "channels4"] if r == 4 else [])
    kind = d.pick("broadcast", kinds)
    if kind == "scalar":
        return []
    if kind == "one":
        return [1]
    if kind == "tail" and r:
        return list(shape[d.integer("tail", 0, r):])
    if kind == "ones" and r:
        rng = d.rng("ones")
        return [1 if rng.integers(2) else n for n in shape]
    if kind == "lead" and r < 5:
        return [d.integer("lead", 2, 4)] + list(shape)
    if kind == "channels":
        return [shape[1], 1, 1]
    if kind == "channels4":
        return [1, shape[1], 1, 1]
    return list(shape)


def _binary_ref(op):
    def reference(ins, attrs, opset):
        a, b = ins
        x, y, ea, eb = a.x, b.x, a.bound, b.bound
        if a.is_float:
            if op == "Add":
                return [real(x + y, ea + eb, np.abs(x) + np.abs(y))]
            if op == "Sub":
                return [real(x - y, ea + eb, np.abs(x) + np.abs(y))]
            if op == "Mul":
                return [real(x * y, np.abs(x) * eb + np.abs(y) * ea + ea * eb)]
            if np.any(np.abs(y) <= eb + 1e-3):
                raise Unfit("a divisor within its bound of 0")
            return [real(x / y, (np.abs(x) * eb + np.abs(y) * ea) / (np.abs(y) * (np.abs(y) - eb)))]
        # integers: exact arithmetic of the element type; a result beyond it is Unfit (values.integers)
        if op == "Add":
            return [integers(x + y, a.dtype, ea + eb)]
        if op == "Sub":
            return [integers(x - y, a.dtype, ea + eb)]
        if op == "Mul":
            return [integers(x * y, a.dtype, np.abs(x) * eb + np.abs(y) * ea + ea * eb)]
        if np.any(np.abs(y) <= eb):
            raise Unfit("an integer divisor within its bound of 0")
        # (integer division truncates toward zero, as C and the runtimes do)
        q = np.trunc(x / np.where(y == 0, 1, y)).astype(np.int64)
        moved = (np.abs(x) * eb + np.abs(y) * ea) / (np.abs(y) * (np.abs(y) - eb))
        return [integers(q, a.dtype, np.where(moved > 0, np.ceil(moved) + 1, 0))]
    return reference


def _divisor_values(rng, shape, dtype):
    """Divisors away from 0: reals of magnitude 0.5 to 3, integers 1 to 9 of either sign (uint8:
    positive)."""
    sign = np.where(rng.integers(2, size=shape), 1, -1)
    if dtype.kind == "f":
        return sign * rng.uniform(0.5, 3.0, size=shape)
    magnitude = rng.integers(1, 10, size=shape)
    return magnitude if dtype == UINT8 else sign * magnitude


def _arithmetic(op):
    def build(g, d):
        a = g.data(d.at("a"), schema_types(op, g.opset, 0))
        if a is None:
            return False
        A = g.val(a)
        shape = broadcast_shape(d, A.shape)
        spread = int(d.pick("spread", [3, 10, 30]))

        def codes(rng, shape, dtype):
            # (integers that keep the result within the type: small ones, factors of -2 to 2)
            if op == "Mul":
                return rng.integers(0 if dtype == UINT8 else -2, 3, size=shape)
            return code_values(rng, shape, dtype, spread)
        values = _divisor_values if op == "Div" else codes if A.is_codes else None
        itself = shape == A.shape and d.chance("itself", 0.1) and op != "Div"
        b = a if itself else g.operand(d.at("b"), A.dtype, shape, values)
        first = d.chance("data first", 0.75) or op == "Div"
        name = g.node(op, [a, b] if first else [b, a], form=dict(operand=list(shape), first=first))[0]
        if A.is_codes:
            g.refusable_if(name, "integer_codes")
        return True
    return build


for _op in ("Add", "Sub", "Mul", "Div"):
    operator(_op, _binary_ref(_op))(_arithmetic(_op))


def _power(x, e, p):
    """x ** p and its bound over [x - e, x + e] (0 inside it taken where p is even)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        y, lo, hi = x ** p, (x - e) ** p, (x + e) ** p
    ends = [np.abs(lo - y), np.abs(hi - y)]
    if float(p).is_integer() and p > 0 and int(p) % 2 == 0:
        ends.append(np.where((x - e <= 0) & (x + e >= 0), np.abs(y), 0))
    return y, np.maximum.reduce(ends)


def _pow_ref(ins, attrs, opset):
    a, b = ins
    if np.any(b.bound):
        raise Unfit("a computed exponent")
    p = np.broadcast_to(b.x, np.broadcast_shapes(a.x.shape, b.x.shape))
    x, e = np.broadcast_to(a.x, p.shape), np.broadcast_to(a.bound, p.shape)
    if np.any((p != np.round(p)) & (x - e < 0)) or np.any((p < 0) & (np.abs(x) <= e + 0.1)):
        raise Unfit("a power outside its domain")
    y = np.zeros(p.shape)
    bound = np.zeros(p.shape)
    for value in np.unique(p):
        at = p == value
        y[at], bound[at] = _power(x[at], e[at], float(value))
    return [real(y, bound)]


@operator("Pow", _pow_ref)
def build_pow(g, d):
    a = g.data(d.at("a"), schema_types("Pow", g.opset, 0))
    if a is None:
        return False
    A = g.val(a)
    shape = d.pick("exponent shape", [[], [1], A.shape[-1:]])
    types = [t for t in schema_types("Pow", g.opset, 1) if t in (FLOAT, INT8, UINT8)]
    dtype = d.pick("exponent type", types)
    powers = [2, 3, 1] if dtype.kind != "f" else [2.0, 3.0, 0.5, -1.0, 1.5]
    b = g.const(d.at("exponent"), dtype, shape, lambda rng, shape, t: rng.choice(powers, size=shape))
    g.node("Pow", [a, b], form=dict(exponent=dtype.name))
    return True


# ---- unary: Relu, LeakyRelu, Sigmoid, Tanh, Exp, Log, Clip, Softmax, Cast ----

def _relu_ref(ins, attrs, opset):
    v = ins[0]
    if v.is_float:
        return [V.interval(lambda x: np.maximum(x, 0), v)]
    return [integers(np.maximum(v.x, 0), v.dtype, v.bound)]


@operator("Relu", _relu_ref)
def build_relu(g, d):
    a = g.data(d, schema_types("Relu", g.opset, 0))
    if a is None:
        return False
    g.node("Relu", [a])
    return True


def _leaky_ref(ins, attrs, opset):
    alpha = attrs.get("alpha", 0.01)
    return [V.interval(lambda x: np.where(x >= 0, x, alpha * x), ins[0])]


@operator("LeakyRelu", _leaky_ref)
def build_leaky_relu(g, d):
    a = g.data(d, schema_types("LeakyRelu", g.opset, 0))
    if a is None:
        return False
    alpha = float(d.pick("alpha", [0.01, 0.1, 0.2, 0.5]))
    g.node("LeakyRelu", [a], _lean(d, dict(alpha=alpha), dict(alpha=0.01)))
    return True


UNARY = {"Sigmoid": (lambda x: 1 / (1 + np.exp(-x)), None), "Tanh": (np.tanh, None), "Exp": (np.exp, None),
         "Log": (np.log, 0.0)}


def _unary_ref(op):
    f, domain = UNARY[op]

    def reference(ins, attrs, opset):
        v = ins[0]
        if op == "Exp" and np.any(v.x + v.bound > 60):
            raise Unfit("an exponent near float32's range")
        return [V.interval(f, v, domain)]
    return reference


def _unary(op):
    def build(g, d):
        a = g.data(d, schema_types(op, g.opset, 0))
        if a is None:
            return False
        g.node(op, [a])
        return True
    return build


for _op in UNARY:
    operator(_op, _unary_ref(_op))(_unary(_op))


def _clip_ref(ins, attrs, opset):
    v = ins[0]
    lo = attrs.get("min", -np.inf) if opset < 11 else (ins[1].x if len(ins) > 1 and ins[1] is not None else None)
    hi = attrs.get("max", np.inf) if opset < 11 else (ins[2].x if len(ins) > 2 and ins[2] is not None else None)
    x = v.x
    if lo is not None:
        x = np.maximum(x, lo)
    if hi is not None:
        x = np.minimum(x, hi)
    if v.is_float:
        return [real(x, v.bound)]
    return [integers(x, v.dtype, v.bound)]


# (the bounds 0 and 6 most: the file has a layer for no other clip of real values)
CLIP_BOUNDS = [(0.0, 6.0)] * 5 + [(0.0, None), (None, 6.0), (-1.0, 1.0), (None, None), "drawn"]


@operator("Clip", _clip_ref)
def build_clip(g, d):
    a = g.data(d, schema_types("Clip", g.opset, 0))
    if a is None:
        return False
    A = g.val(a)
    bounds = d.pick("bounds", CLIP_BOUNDS)
    if bounds == "drawn":
        if A.is_codes:
            info = np.iinfo(A.dtype)
            lo = d.integer("low", int(info.min), int(info.max))
            bounds = (lo, d.integer("high", lo, int(info.max) + 1))
        else:
            lo = d.uniform("low", -2, 1)
            bounds = (lo, lo + d.uniform("width", 0.1, 3))
    inputs = [a]
    for k, bound in enumerate(bounds):
        if bound is not None:
            inputs += [""] * (k + 1 - len(inputs) + 1)
            inputs[k + 1] = g.const(None, A.dtype, [], value=np.asarray(bound).astype(A.dtype))
    while inputs[-1] == "":
        inputs.pop()
    name = g.node("Clip", inputs, form=dict(bounds=[None if b is None else float(b) for b in bounds]))[0]
    if not (A.is_float and tuple(bounds) == (0.0, 6.0)):
        g.refusable_if(name, "clip")
    return True


def _softmax_ref(ins, attrs, opset):
    v = ins[0]
    axis = attrs.get("axis", 1 if opset < 13 else -1) % max(v.rank, 1)
    if opset < 13:
        rows = v.x.reshape(int(np.prod(v.shape[:axis], dtype=np.int64)), -1)
        e = v.bound.reshape(rows.shape).max(axis=1, keepdims=True)
        p = np.exp(rows - rows.max(1, keepdims=True))
        p = p / p.sum(1, keepdims=True)
        return [real(p.reshape(v.shape), (p * np.expm1(2 * e)).reshape(v.shape))]
    e = v.bound.max(axis=axis, keepdims=True)
    p = np.exp(v.x - v.x.max(axis, keepdims=True))
    p = p / p.sum(axis, keepdims=True)
    return [real(p, p * np.expm1(2 * e))]


@operator("Softmax", _softmax_ref)
def build_softmax(g, d):
    a = g.data(d, schema_types("Softmax", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    r = g.val(a).rank
    # (the default axis, 1 before operator set 13, must be one of the operand's)
    attrs = {} if d.chance("axis left out", 0.3) and (g.opset >= 13 or r > 1) else dict(axis=_axis(d, "axis", r))
    g.node("Softmax", [a], attrs)
    return True


def _cast_ref(ins, attrs, opset):
    v = ins[0]
    return [real(v.x.astype(np.float64), v.bound * (1 if v.is_float else 1.0))]


@operator("Cast", _cast_ref)
def build_cast(g, d):
    a = g.data(d, (FLOAT, INT8, UINT8))
    if a is None:
        return False
    name = g.node("Cast", [a], dict(to=TensorProto.FLOAT))[0]
    g.refusable_if(name, "cast")
    if g.val(a).is_codes:
        g.refusable_if(name, "integer_codes")
    return True


# ---- moves: Identity, Transpose, Reshape, Flatten, Squeeze, Unsqueeze, Slice, Split, Concat,
# ---- Pad, Expand ----

def _identity_ref(ins, attrs, opset):
    return [V.moved(ins[0], lambda x: x.copy())]


@operator("Identity", _identity_ref)
def build_identity(g, d):
    a = g.data(d, schema_types("Identity", g.opset, 0))
    if a is None:
        return False
    g.node("Identity", [a])
    return True


def _transpose_ref(ins, attrs, opset):
    v = ins[0]
    perm = attrs.get("perm", list(range(v.rank))[::-1])
    return [V.moved(v, lambda x: np.transpose(x, perm))]


@operator("Transpose", _transpose_ref)
def build_transpose(g, d):
    a = g.data(d, schema_types("Transpose", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    r = g.val(a).rank
    perm = [int(p) for p in d.rng("perm").permutation(r)]
    attrs = {} if d.chance("perm left out", 0.2) else dict(perm=perm)
    g.node("Transpose", [a], attrs)
    return True


def _reshape_ref(ins, attrs, opset):
    v, shape = ins[0], [int(s) for s in ins[1].x]
    allow = attrs.get("allowzero", 0)
    out = [v.shape[k] if s == 0 and not allow else s for k, s in enumerate(shape)]
    if -1 in out:
        known = int(np.prod([s for s in out if s != -1], dtype=np.int64))
        out[out.index(-1)] = v.x.size // known
    return [V.moved(v, lambda x: x.reshape(out))]


def regrouped(d, shape):
    """Another shape of as many elements: two axes merged, one split in two, every axis in one, the
    extents in another order, axes of 1 added or left out."""
    total = int(np.prod(shape, dtype=np.int64))
    kind = d.pick("regroup", ["merge", "split", "flat", "order", "ones", "drop"])
    out = list(shape)
    if kind == "merge" and len(out) > 1:
        k = d.integer("at", 0, len(out) - 1)
        out[k:k + 2] = [out[k] * out[k + 1]]
    elif kind == "split":
        splittable = [k for k, n in enumerate(out) if any(n % f == 0 for f in range(2, n))]
        if splittable and len(out) < 5:
            k = d.pick("at", splittable)
            f = d.pick("factor", [f for f in range(2, out[k]) if out[k] % f == 0])
            out[k:k + 1] = [f, out[k] // f]
        elif len(out) < 5:
            out.insert(d.integer("at", 0, len(out) + 1), 1)
    elif kind == "flat":
        out = [total] if total != 1 or d.chance("scalar", 0.5) is False else []
    elif kind == "order":
        out = [int(n) for n in d.rng("order").permutation(out)]
    elif kind == "ones" and len(out) < 5:
        out.insert(d.integer("at", 0, len(out) + 1), 1)
    elif kind == "drop":
        out = [n for n in out if n != 1]
    return out


@operator("Reshape", _reshape_ref)
def build_reshape(g, d):
    a = g.data(d, schema_types("Reshape", g.opset, 0))
    if a is None:
        return False
    A = g.val(a)
    out = regrouped(d, A.shape)
    target = list(out)
    if target and d.chance("inferred", 0.4):
        target[d.integer("inferred at", 0, len(target))] = -1
    copies = [k for k, n in enumerate(target) if k < A.rank and n == A.shape[k] and n != -1]
    if copies and d.chance("copied", 0.4):
        target[d.pick("copied at", copies)] = 0
    attrs = {}
    if g.opset >= 14 and d.chance("allowzero given", 0.3):
        attrs["allowzero"] = 0
    g.node("Reshape", [a, g.ints(target)], attrs, form=dict(target=target))
    return True


def _flatten_ref(ins, attrs, opset):
    v = ins[0]
    axis = attrs.get("axis", 1)
    axis = axis + v.rank if axis < 0 else axis
    rows = int(np.prod(v.shape[:axis], dtype=np.int64))
    return [V.moved(v, lambda x: x.reshape(rows, -1) if x.size else x.reshape(rows, 0))]


@operator("Flatten", _flatten_ref)
def build_flatten(g, d):
    a = g.data(d, schema_types("Flatten", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    r = g.val(a).rank
    axis = d.integer("axis", 0, r + 1)
    if axis and d.chance("from end", 0.3):
        axis -= r
    g.node("Flatten", [a], _lean(d, dict(axis=axis), dict(axis=1)))
    return True


def _axes_of(ins, attrs, opset, at=1):
    if opset >= 13:
        return None if len(ins) <= at or ins[at] is None else [int(a) for a in ins[at].x]
    return attrs.get("axes")


def _squeeze_ref(ins, attrs, opset):
    v = ins[0]
    axes = _axes_of(ins, attrs, opset)
    axes = [k for k, n in enumerate(v.shape) if n == 1] if axes is None else [a % v.rank for a in axes]
    return [V.moved(v, lambda x: np.squeeze(x, axis=tuple(axes)))]


@operator("Squeeze", _squeeze_ref)
def build_squeeze(g, d):
    a = g.data(d, schema_types("Squeeze", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    A = g.val(a)
    ones = [k for k, n in enumerate(A.shape) if n == 1]
    if not ones:
        return False
    chosen = [k for k in ones if d.chance("axis %d" % k, 0.7)] or ones[:1]
    axes = [k - A.rank if d.chance("from end %d" % k, 0.3) else k for k in chosen]
    left_out = d.chance("axes left out", 0.25)
    if g.opset >= 13:
        g.node("Squeeze", [a] if left_out else [a, g.ints(axes)])
    else:
        g.node("Squeeze", [a], {} if left_out else dict(axes=axes))
    return True


def _unsqueeze_ref(ins, attrs, opset):
    v = ins[0]
    axes = _axes_of(ins, attrs, opset)
    rank = v.rank + len(axes)
    axes = sorted(a % rank for a in axes)

    def move(x):
        for a in axes:
            x = np.expand_dims(x, a)
        return x
    return [V.moved(v, move)]


@operator("Unsqueeze", _unsqueeze_ref)
def build_unsqueeze(g, d):
    a = g.data(d, schema_types("Unsqueeze", g.opset, 0), ranks=range(0, 5))
    if a is None:
        return False
    r = g.val(a).rank
    count = 1 if r == 4 else d.integer("count", 1, min(3, 6 - r))
    rank = r + count
    axes = [int(k) for k in d.rng("axes").choice(rank, count, replace=False)]
    axes = [k - rank if d.chance("from end %d" % k, 0.3) else k for k in axes]
    if g.opset >= 13:
        g.node("Unsqueeze", [a, g.ints(axes)])
    else:
        g.node("Unsqueeze", [a], dict(axes=axes))
    return True


INT64_MAX, INT64_MIN = 2 ** 63 - 1, -2 ** 63


def slice_indices(n, start, end, step):
    """The positions ONNX's Slice takes of an axis of extent n."""
    start, end = start + n if start < 0 else start, end + n if end < 0 else end
    if step > 0:
        start, end = min(max(start, 0), n), min(max(end, 0), n)
    else:
        start, end = min(max(start, 0), n - 1), min(max(end, -1), n - 1)
    return list(range(start, end, step))


def _slice_ref(ins, attrs, opset):
    v = ins[0]
    starts, ends = [int(s) for s in ins[1].x], [int(e) for e in ins[2].x]
    axes = [int(a) % v.rank for a in ins[3].x] if len(ins) > 3 and ins[3] is not None else list(range(len(starts)))
    steps = [int(s) for s in ins[4].x] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
    picks = {a: slice_indices(v.shape[a], s, e, t) for a, s, e, t in zip(axes, starts, ends, steps)}
    if any(not p for p in picks.values()):
        raise Unfit("a slice that takes nothing")

    def move(x):
        for a, p in picks.items():
            x = np.take(x, p, axis=a)
        return x
    return [V.moved(v, move)]


@operator("Slice", _slice_ref)
def build_slice(g, d):
    a = g.data(d, schema_types("Slice", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    A = g.val(a)
    axes = [k for k in range(A.rank) if d.chance("axis %d" % k, 0.5)] or [d.integer("axis", 0, A.rank)]
    axes = d.order("axes order", axes)
    starts, ends, steps = [], [], []
    for k in axes:
        n, e = A.shape[k], d.at("axis", k)
        step = e.pick("step", [1] * 8 + [2, 3, -1])
        for _ in range(4):
            start = e.pick("start", list(range(-n - 1, n + 1)) + [INT64_MIN if step < 0 else 0])
            end = e.pick("end", list(range(-n - 1, n + 2)) + [INT64_MAX if step > 0 else INT64_MIN])
            if slice_indices(n, start, end, step):
                break
            e = e.at("again")
        else:
            start, end = (0, n) if step > 0 else (n - 1, INT64_MIN)
        starts.append(start)
        ends.append(end)
        steps.append(step)
    inputs = [a, g.ints(starts), g.ints(ends)]
    given = d.chance("axes given", 0.7) or axes != list(range(len(axes)))
    stepped = any(s != 1 for s in steps) or d.chance("steps given", 0.3)
    if given or stepped:
        inputs.append(g.ints([k - A.rank if d.chance("from end %d" % k, 0.3) else k for k in axes]))
    if stepped:
        inputs.append(g.ints(steps))
    g.node("Slice", inputs, form=dict(axes=axes, steps=steps))
    return True


def _split_ref(ins, attrs, opset):
    v = ins[0]
    axis = attrs.get("axis", 0) % v.rank
    sizes = attrs.get("split") if opset < 13 else (None if len(ins) < 2 or ins[1] is None else list(ins[1].x))
    n = v.shape[axis]
    if sizes is None:
        parts = attrs["_parts"]
        sizes = [n // parts] * parts
    bounds = np.cumsum([0] + [int(s) for s in sizes])
    return [V.moved(v, lambda x, lo=lo, hi=hi: np.take(x, range(lo, hi), axis=axis))
            for lo, hi in zip(bounds[:-1], bounds[1:])]


@operator("Split", _split_ref)
def build_split(g, d):
    a = g.data(d, schema_types("Split", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    A = g.val(a)
    axes = [k for k in range(A.rank) if A.shape[k] > 1]
    if not axes:
        return False
    k = d.pick("axis", axes)
    n = A.shape[k]
    attrs = _lean(d, dict(axis=k - A.rank if d.chance("from end", 0.3) else k), dict(axis=0))
    equal = [p for p in (2, 3) if n % p == 0]
    if equal and d.chance("equal", 0.3):
        parts, sizes = d.pick("parts", equal), None
    else:
        cuts = sorted(set(int(c) for c in d.rng("cuts").choice(range(1, n), min(n - 1, d.integer("count", 1, 3)),
                                                               replace=False)))
        sizes = list(np.diff([0] + cuts + [n]))
        parts = len(sizes)
    inputs = [a]
    if sizes is not None and g.opset >= 13:
        inputs.append(g.ints(sizes))
    elif sizes is not None:
        attrs["split"] = [int(s) for s in sizes]
    # (_parts: the count of results, which the node's outputs give; no attribute of the model)
    outs = g.node("Split", inputs, dict(attrs, _parts=parts), outputs=parts, form=dict(parts=parts))
    # (a later part read first now and then: the node's other results)
    if d.chance("later part", 0.5):
        g.recent.remove(outs[-1])
        g.recent.append(outs[-1])
    return True


def _concat_ref(ins, attrs, opset):
    axis = attrs["axis"] % ins[0].rank
    return [V.joined(ins, lambda xs: np.concatenate(xs, axis=axis))]


@operator("Concat", _concat_ref)
def build_concat(g, d):
    a = g.data(d, schema_types("Concat", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    A = g.val(a)
    axis = d.integer("axis", 0, A.rank)
    parts = [a]
    for k in range(d.integer("others", 1, 3)):
        e = d.at("part", k)
        shape = list(A.shape)
        how = e.pick("part", ["same", "constant", "tensor", "input", "constant"])
        if how == "same":
            parts.append(a)
            continue
        shape[axis] = e.integer("extent", 1, 4)
        if how == "tensor":
            pool = [n for n in g.recent if g.val(n).dtype == A.dtype and g.val(n).rank == A.rank and n != a and all(
                g.val(n).shape[j] == A.shape[j] for j in range(A.rank) if j != axis)]
            if pool:
                parts.append(e.pick("tensor", pool))
                continue
        parts.append(g.operand(e, A.dtype, shape, sources=("input",) if how == "input" else ("constant",)))
    parts = d.order("parts order", parts) if d.chance("reordered", 0.3) else parts
    g.node("Concat", parts, dict(axis=axis - A.rank if d.chance("from end", 0.3) else axis),
           form=dict(parts=len(parts)))
    return True


def _pad_ref(ins, attrs, opset):
    v = ins[0]
    pads = [int(p) for p in ins[1].x]
    r = v.rank
    head, tail = pads[:r], pads[r:]
    fill = ins[2].x.item() if len(ins) > 2 and ins[2] is not None else 0
    mode = attrs.get("mode", "constant")
    if isinstance(mode, bytes):
        mode = mode.decode()

    def move(x, value):
        x = x[tuple(slice(max(-h, 0), x.shape[k] - max(-t, 0)) for k, (h, t) in enumerate(zip(head, tail)))]
        width = [(max(h, 0), max(t, 0)) for h, t in zip(head, tail)]
        if mode == "constant":
            return np.pad(x, width, constant_values=value)
        return np.pad(x, width, mode="edge" if mode == "edge" else "reflect")
    return [V.moved(v, move, fill=0.0, value_fill=fill)]


@operator("Pad", _pad_ref)
def build_pad(g, d):
    a = g.data(d, schema_types("Pad", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    A = g.val(a)
    head, tail = [], []
    for k, n in enumerate(A.shape):
        e = d.at("axis", k)
        padded = e.chance("padded", 0.5)
        h = e.pick("head", [0, 1, 2, -1]) if padded else 0
        t = e.pick("tail", [0, 1, 2, -1]) if padded else 0
        while n + min(h, 0) + min(t, 0) < 1:
            h, t = max(h, 0), max(t, 0)
        head.append(h)
        tail.append(t)
    mode = d.pick("mode", ["constant"] * 12 + ["edge", "reflect"])
    if mode == "reflect" and any(max(h, t) >= n for h, t, n in zip(head, tail, A.shape)):
        mode = "edge"
    inputs = [a, g.ints(head + tail)]
    fill = None
    if mode == "constant" and d.chance("value given", 0.6):
        if A.is_codes:
            made = V.made_quantisation(A)
            zero = made[2] if made and made[0] == "tensor" else 0
            fill = d.pick("code", [zero, zero, 0, int(np.iinfo(A.dtype).min), 5])
        else:
            fill = d.pick("value", [0.0, 0.0, 1.5, -2.0])
        inputs.append(g.const(None, A.dtype, [], value=np.asarray(fill).astype(A.dtype)))
    attrs = _lean(d, dict(mode=mode), dict(mode="constant"))
    name = g.node("Pad", inputs, attrs, form=dict(head=head, tail=tail, mode=mode, fill=fill))[0]
    if mode != "constant":
        g.refusable_if(name, "pad_mode")
    return True


def _expand_ref(ins, attrs, opset):
    v, shape = ins[0], [int(s) for s in ins[1].x]
    out = list(np.broadcast_shapes(tuple(v.shape), tuple(shape)))
    return [V.moved(v, lambda x: np.broadcast_to(x, out).copy())]


@operator("Expand", _expand_ref)
def build_expand(g, d):
    a = g.data(d, schema_types("Expand", g.opset, 0), ranks=range(0, 5))
    if a is None:
        return False
    A = g.val(a)
    lead = d.integer("lead", 0, min(2, 5 - A.rank) + 1)
    target = [d.integer("lead %d" % k, 1, 4) for k in range(lead)]
    for k, n in enumerate(A.shape):
        target.append(d.pick("extent %d" % k, [1, 2, 3]) if n == 1 else d.pick("kept %d" % k, [n, n, 1]))
    if int(np.prod(np.broadcast_shapes(tuple(A.shape), tuple(target)), dtype=np.int64)) > 2000:
        return False
    g.node("Expand", [a, g.ints(target)], form=dict(target=target))
    return True


# ---- windows: MaxPool, AveragePool, GlobalAveragePool, Conv ----

def _image(g, d, op, index=0):
    """The NCHW data of an image operator (rank 4; now and then rank 3 or 5, which the file does
    not convert)."""
    ranks = (4,) if not d.chance("other rank", 0.05) else (3, 5)
    return g.data(d.at("image"), schema_types(op, g.opset, index), ranks=ranks)


def window_sizes(n, kernel, stride, dilation, head, tail, ceil):
    """The count of windows of an axis of extent n (ONNX: output = floor or ceil of (n + pads - reach)
    / stride + 1); None where ceil mode would start a window in the tail padding (where
    definitions differ) or no window fits."""
    reach = (kernel - 1) * dilation + 1
    span = n + head + tail - reach
    if span < 0:
        return None
    out = (-(-span // stride) if ceil else span // stride) + 1
    if ceil and (out - 1) * stride >= n + head:
        return None
    return out


def pool(x, kind, kernel, strides, pads, dilations, ceil, count_pad=0):
    """Max or average pooling of NCHW x over its last two axes; pads [top, left, bottom, right].
    Padding takes no part in a maximum; an average counts it where count_pad (within the padded
    extent only). None where no window count is defined (window_sizes)."""
    n, c, h, w = x.shape
    outs = [window_sizes(s, k, st, dl, pads[i], pads[i + 2], ceil)
            for i, (s, k, st, dl) in enumerate(zip((h, w), kernel, strides, dilations))]
    if None in outs:
        return None
    y = np.zeros((n, c) + tuple(outs))
    for i in range(outs[0]):
        for j in range(outs[1]):
            rows = [i * strides[0] - pads[0] + a * dilations[0] for a in range(kernel[0])]
            cols = [j * strides[1] - pads[1] + b * dilations[1] for b in range(kernel[1])]
            inside_r = [r for r in rows if 0 <= r < h]
            inside_c = [q for q in cols if 0 <= q < w]
            if not inside_r or not inside_c:
                return None
            win = x[:, :, inside_r][:, :, :, inside_c]
            if kind == "max":
                y[:, :, i, j] = win.max(axis=(2, 3))
            else:
                count = len(inside_r) * len(inside_c)
                if count_pad:
                    count = sum(1 for r in rows if -pads[0] <= r < h + pads[2]) * \
                        sum(1 for q in cols if -pads[1] <= q < w + pads[3])
                y[:, :, i, j] = win.sum(axis=(2, 3)) / count
    return y


def _pads(attrs, shape, kernel, strides, dilations):
    auto = attrs.get("auto_pad", "NOTSET")
    if isinstance(auto, bytes):
        auto = auto.decode()
    if auto in ("SAME_UPPER", "SAME_LOWER"):
        return same_pads(shape, kernel, strides, dilations, auto)
    if auto == "VALID":
        return [0, 0, 0, 0]
    return list(attrs.get("pads", [0, 0, 0, 0]))


def _window(attrs):
    kernel = list(attrs["kernel_shape"])
    return kernel, list(attrs.get("strides", [1, 1])), list(attrs.get("dilations", [1, 1]))


def _pool_ref(kind):
    def reference(ins, attrs, opset):
        v = ins[0]
        if v.rank != 4:
            raise Unfit("pooling of rank %d" % v.rank)
        kernel, strides, dilations = _window(attrs)
        pads = _pads(attrs, v.shape[2:], kernel, strides, dilations)
        ceil = attrs.get("ceil_mode", 0)
        count = attrs.get("count_include_pad", 0)
        y = pool(v.x, kind, kernel, strides, pads, dilations, ceil, count)
        if y is None:
            raise Unfit("no window count the definitions agree on")
        e = pool(v.bound, kind, kernel, strides, pads, dilations, ceil, count)
        if kind == "max" and not v.is_float:
            return [integers(y, v.dtype, e)]
        return [real(y, e, pool(np.abs(v.x), kind, kernel, strides, pads, dilations, ceil, count))]
    return reference


def _draw_window(g, d, shape, dilated):
    """kernel_shape, strides, pads or auto_pad, dilations and ceil_mode of a window over `shape`
    (H, W): a dict of attributes."""
    kernel = [d.integer("kernel %d" % k, 1, min(4, n + 1)) for k, n in enumerate(shape)]
    attrs = dict(kernel_shape=kernel)
    strides = [d.pick("stride %d" % k, [1, 1, 2, 3]) for k in range(2)]
    attrs["strides"] = strides
    auto = d.pick("auto_pad", ["NOTSET"] * 4 + ["SAME_UPPER", "SAME_LOWER", "VALID"])
    if auto == "NOTSET":
        attrs["pads"] = [d.integer("pad %d" % k, 0, kernel[k % 2]) for k in range(4)]
    else:
        attrs["auto_pad"] = auto
    if dilated and g.opset >= 10:
        attrs["dilations"] = [d.pick("dilation %d" % k, [1] * 9 + [2]) for k in range(2)]
    if g.opset >= 10:
        attrs["ceil_mode"] = d.pick("ceil", [0, 0, 1])
    return attrs


@operator("MaxPool", _pool_ref("max"))
def build_max_pool(g, d):
    a = _image(g, d, "MaxPool")
    if a is None:
        return False
    A = g.val(a)
    if A.rank != 4:
        return _refused_rank(g, "MaxPool", a)
    attrs = _draw_window(g, d, A.shape[2:4], True)
    if g.opset >= 8 and d.chance("storage order", 0.2):     # (an attribute of operator set 8 on)
        attrs["storage_order"] = d.integer("storage", 0, 2)
    lean = _lean(d, attrs, dict(strides=[1, 1], pads=[0, 0, 0, 0], auto_pad="NOTSET", dilations=[1, 1], ceil_mode=0,
                                storage_order=0))
    name = g.node("MaxPool", [a], lean, form=dict(dilated=attrs.get("dilations", [1, 1]) != [1, 1]))[0]
    if A.is_codes:
        g.refusable_if(name, "pool_window")
    if attrs.get("dilations", [1, 1]) != [1, 1]:
        g.refusable_if(name, "dilated_pool")
    return True


def _refused_rank(g, op, a, attrs=None):
    """An image operator of NCHW data of rank 3 or 5, which the file does not convert (README): the
    model must be refused naming it (its value is not computed)."""
    attrs = dict(kernel_shape=[1] * (g.val(a).rank - 2)) if attrs is None else attrs
    g.unconverted(op, [a], attrs, "image_rank", dict(rank=g.val(a).rank))
    return True


@operator("AveragePool", _pool_ref("avg"))
def build_average_pool(g, d):
    a = _image(g, d, "AveragePool")
    if a is None:
        return False
    A = g.val(a)
    if A.rank != 4:
        return _refused_rank(g, "AveragePool", a)
    attrs = _draw_window(g, d, A.shape[2:4], False)
    attrs["count_include_pad"] = d.integer("count pad", 0, 2)
    g.node("AveragePool", [a], _lean(d, attrs, dict(strides=[1, 1], pads=[0, 0, 0, 0], auto_pad="NOTSET",
                                                    ceil_mode=0, count_include_pad=0)))
    return True


def _global_ref(ins, attrs, opset):
    v = ins[0]
    axes = tuple(range(2, v.rank))
    return [real(v.x.mean(axis=axes, keepdims=True), v.bound.mean(axis=axes, keepdims=True),
                 np.abs(v.x).mean(axis=axes, keepdims=True))]


@operator("GlobalAveragePool", _global_ref)
def build_global_pool(g, d):
    a = _image(g, d, "GlobalAveragePool")
    if a is None:
        return False
    if g.val(a).rank != 4:
        return _refused_rank(g, "GlobalAveragePool", a, {})
    g.node("GlobalAveragePool", [a])
    return True


def _conv_ref(ins, attrs, opset):
    v, w = ins[0], ins[1]
    if np.any(w.bound):
        raise Unfit("a filter of computed values")
    kernel = list(attrs.get("kernel_shape", w.shape[2:]))
    strides, dilations = list(attrs.get("strides", [1, 1])), list(attrs.get("dilations", [1, 1]))
    pads = _pads(attrs, v.shape[2:], kernel, strides, dilations)
    group = attrs.get("group", 1)
    bias = ins[2].x if len(ins) > 2 and ins[2] is not None else None
    y = conv_any(v.x, w.x, bias, pads, strides, dilations, group)
    e = conv_any(v.bound, np.abs(w.x), None, pads, strides, dilations, group)
    m = conv_any(np.abs(v.x), np.abs(w.x), None if bias is None else np.abs(bias), pads, strides, dilations, group)
    return [real(y, e, m)]


@operator("Conv", _conv_ref)
def build_conv(g, d):
    a = _image(g, d, "Conv")
    if a is None:
        return False
    A = g.val(a)
    if A.rank != 4:
        w = g.const(None, FLOAT, None, value=np.ones([1, A.shape[1]] + [1] * (A.rank - 2), np.float32))
        g.unconverted("Conv", [a, w], {}, "image_rank", dict(rank=A.rank), [A.shape[0], 1] + A.shape[2:])
        return True
    c = A.shape[1]
    grouping = d.pick("grouping", ["plain", "plain", "depthwise", "grouped"])
    divisors = [k for k in range(2, c) if c % k == 0]
    group = c if grouping == "depthwise" else d.pick("groups", divisors) if grouping == "grouped" and divisors else 1
    out = group * d.integer("per group", 1, 3) if group > 1 else d.integer("out", 1, 6)
    if group == 1 and d.chance("panelled", 0.15):
        out = d.pick("panel", [8, 16, 32])     # (a filter that panels of 8, 16 and 32 take: panel_shuffle)
    attrs = _draw_window(g, d, A.shape[2:4], False)
    attrs.pop("ceil_mode", None)     # (drawn from operator set 10)
    attrs["dilations"] = [d.pick("dilation %d" % k, [1, 1, 2]) for k in range(2)]
    kernel = attrs["kernel_shape"]
    pads = _pads(attrs, A.shape[2:], kernel, attrs["strides"], attrs["dilations"])
    if any(window_sizes(n, k, s, dl, pads[i], pads[i + 2], False) is None for i, (n, k, s, dl) in
           enumerate(zip(A.shape[2:], kernel, attrs["strides"], attrs["dilations"]))):
        return False
    attrs["group"] = group
    shape = [out, c // group] + kernel
    rng = d.rng("filter")
    if g.opset >= 10 and d.chance("quantised filter", 0.4):    # (DequantizeLinear is of operator set 10)
        codes = rng.integers(-100, 101, size=shape)
        per_channel = g.opset >= 13 and d.chance("per channel", 0.5)
        scale = rng.uniform(0.002, 0.02, size=out if per_channel else ()).astype(np.float32)
        zero = np.zeros(out if per_channel else (), np.int8)
        ins = [g.const(None, INT8, shape, value=codes), g.const(None, FLOAT, None, value=scale),
               g.const(None, INT8, None, value=zero)]
        w = g.node("DequantizeLinear", ins, dict(axis=0) if per_channel else {}, form=dict(filter=True))[0]
    else:
        w = g.const(None, FLOAT, shape, value=rng.standard_normal(shape) * 0.5)
    inputs = [a, w]
    if d.chance("bias", 0.6):
        inputs.append(g.const(None, FLOAT, [out], value=rng.standard_normal(out)))
    if d.chance("kernel left out", 0.3):
        del attrs["kernel_shape"]
    g.node("Conv", inputs, _lean(d, attrs, dict(strides=[1, 1], pads=[0, 0, 0, 0], auto_pad="NOTSET",
                                                 dilations=[1, 1], group=1)),
           form=dict(group=group, grouping=grouping))
    return True


def _batch_norm_ref(ins, attrs, opset):
    v, scale, bias, mean, var = ins[:5]
    eps = attrs.get("epsilon", 1e-5)
    shape = [1, -1] + [1] * (v.rank - 2)
    factor = (scale.x / np.sqrt(var.x + np.float32(eps))).reshape(shape)
    y = (v.x - mean.x.reshape(shape)) * factor + bias.x.reshape(shape)
    return [real(y, v.bound * np.abs(factor), np.abs(v.x * factor) + np.abs(mean.x.reshape(shape) * factor) +
                 np.abs(bias.x.reshape(shape)))]


@operator("BatchNormalization", _batch_norm_ref)
def build_batch_norm(g, d):
    a = g.data(d, schema_types("BatchNormalization", g.opset, 0), ranks=(2, 3, 4))
    if a is None:
        return False
    c = g.val(a).shape[1]
    rng = d.rng("statistics")
    stats = [rng.uniform(0.5, 2.0, c), rng.standard_normal(c), rng.standard_normal(c), rng.uniform(0.3, 2.0, c)]
    attrs = dict(epsilon=float(d.pick("epsilon", [1e-5, 1e-3, 0.1])))
    stats[3], attrs["epsilon"], edge = statistics_at_edges(d.rng("statistics at edges"), stats[3], attrs["epsilon"])
    if d.chance("momentum", 0.3):
        attrs["momentum"] = 0.9
    if g.opset >= 14 and d.chance("training given", 0.3):
        attrs["training_mode"] = 0
    g.node("BatchNormalization", [a] + [g.const(None, FLOAT, [c], value=s) for s in stats],
           _lean(d, attrs, dict(epsilon=1e-5, training_mode=0)), form=dict(statistics=edge))
    return True


# ---- products and reductions: MatMul, Gemm, ReduceMean ----

def _product(a, b, ea, eb):
    with np.errstate(over="ignore", invalid="ignore"):
        y = np.matmul(a, b)
        e = np.matmul(ea, np.abs(b)) + np.matmul(np.abs(a), eb) + np.matmul(ea, eb)
        m = np.matmul(np.abs(a), np.abs(b))
    return y, e, m


def _matmul_ref(ins, attrs, opset):
    a, b = ins
    return [real(*_product(a.x, b.x, a.bound, b.bound))]


@operator("MatMul", _matmul_ref)
def build_matmul(g, d):
    a = g.data(d, schema_types("MatMul", g.opset, 0), ranks=range(1, 5))
    if a is None:
        return False
    A = g.val(a)
    k = A.shape[-1]
    n = d.integer("columns", 1, 6)
    lead = A.shape[:-2]
    shape = d.pick("B", [[k, n], [k, n], [k], list(lead[-1:]) + [k, n], [2] + [k, n] if A.rank == 1 else [k, n]])
    b = g.operand(d.at("B"), FLOAT, shape, lambda rng, s, t: rng.standard_normal(s) * 0.5,
                  sources=("constant",) * 5 + ("tensor", "input"))
    g.node("MatMul", [a, b], form=dict(B=list(shape), computed=not g.val(b).const))
    return True


def _gemm_ref(ins, attrs, opset):
    a, b = ins[:2]
    c = ins[2] if len(ins) > 2 else None
    A, EA = (a.x.T, a.bound.T) if attrs.get("transA", 0) else (a.x, a.bound)
    B, EB = (b.x.T, b.bound.T) if attrs.get("transB", 0) else (b.x, b.bound)
    alpha, beta = attrs.get("alpha", 1.0), attrs.get("beta", 1.0)
    y, e, m = _product(A, B, EA, EB)
    y, e, m = alpha * y, abs(alpha) * e, abs(alpha) * m
    if c is not None:
        y, e, m = y + beta * c.x, e + abs(beta) * c.bound, m + abs(beta * c.x)
    return [real(y, e, m)]


@operator("Gemm", _gemm_ref)
def build_gemm(g, d):
    a = g.data(d, schema_types("Gemm", g.opset, 0), ranks=(2,))
    if a is None:
        return False
    A = g.val(a)
    trans_a, trans_b = d.integer("transA", 0, 2), d.integer("transB", 0, 2)
    m, k = A.shape[::-1] if trans_a else A.shape
    n = d.integer("columns", 1, 6)
    b = g.operand(d.at("B"), FLOAT, [n, k] if trans_b else [k, n], lambda rng, s, t: rng.standard_normal(s) * 0.5,
                  sources=("constant",) * 6 + ("input",))
    attrs = dict(transA=trans_a, transB=trans_b, alpha=float(d.pick("alpha", [1.0, 1.0, 0.5, 2.0])),
                 beta=float(d.pick("beta", [1.0, 1.0, 0.5])))
    inputs = [a, b]
    if d.chance("C", 0.7):
        inputs.append(g.const(d.at("C"), FLOAT, d.pick("C shape", [[n], [1, n], [m, n], [], [m, 1]])))
    name = g.node("Gemm", inputs, _lean(d, attrs, dict(transA=0, transB=0, alpha=1.0, beta=1.0)),
                  form=dict(computed=not g.val(b).const, alpha=attrs["alpha"], beta=attrs["beta"]))[0]
    if not g.val(b).const and (attrs["alpha"] != 1.0 or attrs["beta"] != 1.0):
        g.refusable_if(name, "gemm_scalars")
    return True


def _reduce_mean_ref(ins, attrs, opset):
    v = ins[0]
    axes = tuple(a % v.rank for a in attrs.get("axes", range(v.rank)))
    keep = bool(attrs.get("keepdims", 1))
    return [real(v.x.mean(axis=axes, keepdims=keep), v.bound.mean(axis=axes, keepdims=keep),
                 np.abs(v.x).mean(axis=axes, keepdims=keep))]


@operator("ReduceMean", _reduce_mean_ref)
def build_reduce_mean(g, d):
    a = g.data(d, schema_types("ReduceMean", g.opset, 0), ranks=range(1, 6))
    if a is None:
        return False
    r = g.val(a).rank
    axes = [k for k in range(r) if d.chance("axis %d" % k, 0.4)] or [d.integer("axis", 0, r)]
    attrs = dict(keepdims=d.integer("keepdims", 0, 2))
    if not d.chance("axes left out", 0.15):
        attrs["axes"] = [k - r if d.chance("from end %d" % k, 0.3) else k for k in axes]
    g.node("ReduceMean", [a], _lean(d, attrs, dict(keepdims=1)), form=dict(keepdims=attrs["keepdims"]))
    return True


# ---- Resize ----

RESIZE_TRANSFORMS = ["half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn"]
RESIZE_ROUNDINGS = ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"]


def _resize_ref(ins, attrs, opset):
    from verify.onnx_reading import onnx_sources, take
    v = ins[0]
    mode = attrs.get("mode", "nearest")
    transform = attrs.get("coordinate_transformation_mode", "half_pixel" if opset >= 11 else "asymmetric")
    rounding = attrs.get("nearest_mode", "round_prefer_floor")
    if opset < 11:
        transform, rounding = "asymmetric", "floor"
    sizes = ins[3].x if len(ins) > 3 and ins[3] is not None else None
    scales = ins[2].x if sizes is None else None
    if mode not in ("nearest", "linear"):
        raise Unfit("no reference of mode %s" % mode)
    x, e = v.x.astype(np.float64), v.bound
    for axis in range(v.rank):
        n = v.shape[axis]
        if sizes is not None:
            out, scale = int(sizes[axis]), Fraction(int(sizes[axis]), n)
        else:
            scale = Fraction(float(np.float32(scales[axis])))
            out = int(math.floor(n * scale))
        if out < 1:
            raise Unfit("a resize to no entry")
        src = onnx_sources(n, out, scale, mode, transform, rounding)
        x, e = take(x, axis, src, mode), take(e, axis, src, mode)
    if v.is_float:
        return [real(x, e)]
    if mode == "linear":
        # (integers interpolated: a runtime rounds them one way or another)
        info = np.iinfo(v.dtype)
        return [integers(np.clip(np.rint(x), info.min, info.max), v.dtype, e + 1)]
    return [integers(x, v.dtype, e)]


@operator("Resize", _resize_ref)
def build_resize(g, d):
    from verify.onnx_reading import layer_reads_alike, onnx_sources
    a = g.data(d.at("image"), schema_types("Resize", g.opset, 0), ranks=(4,))
    if a is None:
        return False
    A = g.val(a)
    n, c, h, w = A.shape
    mode = d.pick("mode", ["nearest"] * 5 + ["linear"] * 5 + ["cubic"])
    transform, rounding = d.pick("transform", RESIZE_TRANSFORMS), d.pick("rounding", RESIZE_ROUNDINGS)
    by_sizes = d.chance("sizes", 0.3)
    kept = [1, 1]
    if d.chance("batch or channels", 0.08):
        kept = [1, d.pick("channel scale", [2, 0.5])] if c > 1 else [2, 1]
    if by_sizes:
        out = [int(n * kept[0]), int(c * kept[1])] + [d.integer("size %d" % k, 1, 2 * s + 3)
                                                      for k, s in enumerate((h, w))]
        scales = [Fraction(o, s) for o, s in zip(out, A.shape)]
    else:
        fscales = [float(kept[0]), float(kept[1])] + [float(d.pick("scale %d" % k, [0.5, 0.75, 1.0, 1.5, 2.0, 3.0]))
                                                      for k in range(2)]
        out = [int(math.floor(s * Fraction(f))) for s, f in zip(A.shape, fscales)]
        scales = [Fraction(f) for f in fscales]
    if min(out) < 1 or int(np.prod(out)) > 3000:
        return False
    attrs = _lean(d, dict(mode=mode, coordinate_transformation_mode=transform, nearest_mode=rounding),
                  dict(mode="nearest", coordinate_transformation_mode="half_pixel", nearest_mode="round_prefer_floor"))
    if g.opset >= 13 and by_sizes:
        inputs = [a, "", "", g.ints(out)]
    elif by_sizes:
        inputs = [a, g.const(None, FLOAT, None, value=np.zeros(0, np.float32)),
                  g.const(None, FLOAT, None, value=np.zeros(0, np.float32)), g.ints(out)]
    elif g.opset >= 13 and d.chance("roi left out", 0.6):
        inputs = [a, "", g.const(None, FLOAT, None, value=np.asarray(fscales, np.float32))]
    else:
        inputs = [a, g.const(None, FLOAT, None, value=np.zeros(0, np.float32)),
                  g.const(None, FLOAT, None, value=np.asarray(fscales, np.float32))]
    fits = mode != "cubic" and out[:2] == [n, c] and \
        layer_reads_alike([h, w], out[2:], scales[2:], mode, transform, rounding, by_sizes) and \
        all(onnx_sources(s, s, Fraction(1), mode, transform, rounding) == list(range(s)) for s in (n, c))
    if mode == "cubic":
        g.unconverted("Resize", inputs, attrs, "resize", dict(mode=mode), [n, c] + out[2:])
        return True
    name = g.node("Resize", inputs, attrs, form=dict(mode=mode, transform=transform, rounding=rounding,
                                                      sizes=by_sizes, fits=bool(fits)))[0]
    if not fits:
        g.refusable_if(name, "resize")
    if A.is_codes and mode == "linear":
        g.refusable_if(name, "integer_codes")
    return True


# ---- QuantizeLinear, DequantizeLinear ----

def _quant_params(ins, attrs, rank):
    """(scale, zero point, axis) of a quantise's or dequantise's inputs: arrays along the axis for
    several scales, else one number each and no axis."""
    scale = ins[1].x
    zero = ins[2].x if len(ins) > 2 and ins[2] is not None else np.zeros(scale.shape, np.int64)
    if scale.size > 1:
        return scale.reshape(-1), zero.reshape(-1), attrs.get("axis", 1) % rank
    return float(scale.reshape(-1)[0]), int(np.asarray(zero).reshape(-1)[0]), None


def _quantize_ref(ins, attrs, opset):
    v = ins[0]
    dtype = ins[2].dtype if len(ins) > 2 and ins[2] is not None else UINT8
    scale, zero, axis = _quant_params(ins, attrs, max(v.rank, 1))
    return [V.quantise(v, scale, zero, axis, dtype)]


def _dequantize_ref(ins, attrs, opset):
    v = ins[0]
    scale, zero, axis = _quant_params(ins, attrs, max(v.rank, 1))
    return [V.dequantise(v, scale, zero, axis)]


def _range_params(lo, hi, dtype, widen):
    """A scale and zero point of `dtype` that cover [lo, hi] (0 among them), the range `widen` times
    wider (below 1: narrower, so that codes saturate)."""
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    info = np.iinfo(dtype)
    scale = np.float32(max(hi - lo, 1e-3) * widen / float(info.max - info.min))
    zero = int(np.clip(np.round(info.min - lo / float(scale)), info.min, info.max))
    return scale, zero


def _params(g, d, scale, zero, dtype, axis, rank):
    """The scale and zero point inputs of a quantise or dequantise (a scalar or a vector of one for one
    scale, drawn; a zero point of 0 of uint8 left out now and then), and its attributes."""
    per_axis = np.ndim(scale) > 0
    shape = [len(scale)] if per_axis else d.pick("one scale", [[], [1]])
    inputs = [g.const(None, FLOAT, None, value=np.asarray(scale, np.float32).reshape(shape))]
    if not (dtype == UINT8 and not np.any(zero) and d.chance("zero left out", 0.4)):
        inputs.append(g.const(None, dtype, None, value=np.asarray(zero).astype(dtype).reshape(shape)))
    attrs = {}
    if per_axis:
        attrs["axis"] = axis - rank if d.chance("axis from end", 0.3) else axis
        if attrs["axis"] == 1 and d.chance("axis left out", 0.5):
            del attrs["axis"]
    elif g.opset >= 13 and rank and d.chance("axis of one scale", 0.1):
        attrs["axis"] = d.integer("ignored axis", 0, rank)
    return inputs, attrs


@operator("QuantizeLinear", _quantize_ref)
def build_quantize(g, d):
    a = g.data(d, (FLOAT,))
    if a is None:
        return False
    A = g.val(a)
    dtype = d.pick("type", [INT8, UINT8])
    widen = d.pick("range", [1.0, 1.0, 1.15, 1.33, 0.4])
    reuse = _reading_of_source(g, a) if d.chance("as read before", 0.3) else None
    if reuse is not None and reuse[2].dtype == dtype:
        scale, zero, axis = reuse[0], reuse[1], reuse[3]
    elif g.opset >= 13 and A.rank and d.chance("per axis", 0.5):
        axis = d.integer("axis", 0, A.rank)
        pairs = [_range_params(float(np.min(s)), float(np.max(s)), dtype, widen)
                 for s in np.moveaxis(A.x, axis, 0)]
        scale, zero, = np.asarray([p[0] for p in pairs], np.float32), np.asarray([p[1] for p in pairs])
    else:
        axis = None
        scale, zero = _range_params(float(np.min(A.x)), float(np.max(A.x)), dtype, widen)
    inputs, attrs = _params(g, d, scale, zero, dtype, axis, A.rank)
    g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=axis, dtype=dtype.name, widen=widen,
                                                            zero_left_out=len(inputs) == 1))
    return True


def _reading_of_source(g, a):
    """(scale, zero, codes Val, axis) of the DequantizeLinear that computed float tensor `a`, if one did
    (a quantise of it then makes those codes again)."""
    for node in g.nodes:
        if node.output[0] == a and node.op_type == "DequantizeLinear" and len(node.input) > 1:
            made = V.made_quantisation(g.val(node.input[0]))
            codes = g.val(node.input[0])
            if made is None or not codes.is_codes:
                return None
            if made[0] == "tensor":
                return np.float32(made[1]), made[2], codes, None
            return made[2].astype(np.float32), made[3], codes, made[1]
    return None


DEQUANTISE_READINGS = ["made", "made", "made", "scale", "zero", "both", "fresh", "axis", "axis"]


@operator("DequantizeLinear", _dequantize_ref)
def build_dequantize(g, d):
    a = g.data(d, schema_types("DequantizeLinear", g.opset, 0), codes_first=1.0)
    if a is None or not g.val(a).is_codes:
        return False
    A = g.val(a)
    info = np.iinfo(A.dtype)
    reading = d.pick("reading", DEQUANTISE_READINGS)
    made = V.made_quantisation(A)
    if made is not None and made[0] == "axis" and g.opset < 13:
        made = None
    axis, rng = None, d.rng("entries")
    if reading == "axis" and g.opset >= 13 and A.rank:
        axis = d.integer("axis", 0, A.rank)
        count = A.shape[axis]
        scale = (rng.uniform(0.005, 0.05, count)).astype(np.float32)
        zero = rng.integers(info.min // 4 if info.min else 0, info.max // 4 + 1, count)
        if made is not None and made[0] == "tensor" and d.chance("around made", 0.5):
            scale = (made[1] * rng.choice([1.0, 1.0, 0.5, 2.0], count)).astype(np.float32)
            zero = np.full(count, made[2]) + rng.choice([0, 0, 1, -3], count)
            zero = np.clip(zero, info.min, info.max)
    elif made is None or reading == "fresh" or reading == "axis":
        scale, zero = np.float32(rng.uniform(0.005, 0.05)), int(rng.integers(info.min // 2, info.max // 2 + 1))
        reading = "fresh"
    elif made[0] == "axis":
        axis, scale, zero = made[1], made[2].astype(np.float32), made[3]
        other_axes = [k for k in range(A.rank) if k != axis and A.shape[k] == A.shape[axis]]
        if reading == "made" and other_axes and len(np.unique(scale)) > 1 and d.chance("other axis", 0.2):
            # (the made table along another axis of as many entries: another reading, which a comparison of the
            # tables alone would take for the made one)
            reading, axis = "table on another axis", d.pick("table axis", other_axes)
        if reading == "made" and d.chance("one ulp", 0.1):
            # (one entry's scale one float32 unit in the last place off the made one's: another reading)
            reading = "one ulp"
            scale = scale.copy()
            at = d.integer("ulp entry", 0, scale.size)
            scale[at] = np.nextafter(scale[at], np.float32(np.inf))
        if reading in ("scale", "both"):
            scale = (scale * d.pick("factor", [0.5, 2.0, 1.25])).astype(np.float32)
        if reading in ("zero", "both"):
            zero = np.clip(zero + d.pick("shift", [1, -2, 7]), info.min, info.max)
    else:
        scale, zero = np.float32(made[1]), made[2]
        if reading == "made" and d.chance("one ulp", 0.1):
            # (the scale one float32 unit in the last place off the made one: another reading)
            reading = "one ulp"
            scale = np.nextafter(scale, np.float32(np.inf if d.chance("ulp up", 0.5) else 0))
        if reading in ("scale", "both"):
            scale = np.float32(scale * d.pick("factor", [0.5, 2.0, 1.25]))
        if reading in ("zero", "both"):
            zero = int(np.clip(zero + d.pick("shift", [1, -2, 7]), info.min, info.max))
    inputs, attrs = _params(g, d, scale, zero, A.dtype, axis, A.rank)
    g.node("DequantizeLinear", [a] + inputs, attrs, form=dict(reading=reading, per_axis=axis,
                                                              zero_left_out=len(inputs) == 1))
    return True


# ---- QLinearConv, QLinearMatMul: codes read by the scale and zero point each operand declares ----

def _qlinear_real(kind, x, xs, xz, w, ws, wz, bias, attrs, opset):
    """What QLinearConv or QLinearMatMul computes before its result is quantised: the operation of the
    operands' codes read with the scales and zero points the node declares (the filter's or B's per
    output channel or column too), plus the int32 bias at the input scale times the filter's."""
    real_x = V.dequantise(x, float(xs.x.reshape(-1)[0]), int(xz.x.reshape(-1)[0]), None)
    per = ws.x.size > 1
    real_w = V.dequantise(w, ws.x.reshape(-1) if per else float(ws.x.reshape(-1)[0]),
                          wz.x.reshape(-1) if wz.x.size > 1 else int(wz.x.reshape(-1)[0]),
                          (0 if kind == "conv" else 1) if per else None)
    if kind == "matmul":
        return real(*_product(real_x.x, real_w.x, real_x.bound, real_w.bound))
    operands = [real_x, real_w]
    if bias is not None:
        operands.append(V.dequantise(bias, float(xs.x.reshape(-1)[0]) * ws.x.reshape(-1).astype(np.float64), 0,
                                     0 if per else None))
    return _conv_ref(operands, attrs, opset)[0]


def _qlinear_ref(kind):
    def reference(ins, attrs, opset):
        bias = ins[8] if len(ins) > 8 else None
        y = _qlinear_real(kind, *ins[:6], bias, attrs, opset)
        ys, yz = ins[6], ins[7]
        return [V.quantise(y, float(ys.x.reshape(-1)[0]), int(yz.x.reshape(-1)[0]), None, yz.dtype)]
    return reference


def _declared(g, d, codes):
    """The scale and zero point inputs a QLinear operator declares for `codes`: as they were made (one
    scale), or another scale or zero point now and then, or fresh."""
    made = V.made_quantisation(g.val(codes))
    info = np.iinfo(g.val(codes).dtype)
    rng = d.rng("declared")
    if made is not None and made[0] == "tensor" and d.chance("as made", 0.7):
        scale, zero = made[1], made[2]
        if d.chance("otherwise", 0.3):
            scale *= float(rng.choice([0.5, 1.25, 2.0]))
            zero = int(np.clip(zero + int(rng.choice([0, 1, -3])), info.min, info.max))
    else:
        scale, zero = float(rng.uniform(0.005, 0.05)), int(rng.integers(info.min // 2, info.max // 2 + 1))
    dtype = g.val(codes).dtype
    return [g.const(None, FLOAT, None, value=np.float32(scale)),
            g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))]


def _output_params(g, d, real_values, dtype):
    lo, hi = float(np.min(real_values)), float(np.max(real_values))
    scale, zero = _range_params(lo, hi, dtype, d.pick("range", [1.0, 1.15, 0.5]))
    return [g.const(None, FLOAT, None, value=scale), g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))]


@operator("QLinearConv", _qlinear_ref("conv"))
def build_qlinear_conv(g, d):
    a = g.data(d.at("image"), schema_types("QLinearConv", g.opset, 0), ranks=(4,), codes_first=1.0)
    if a is None:
        return False
    A = g.val(a)
    c = A.shape[1]
    depthwise = c > 1 and d.chance("depthwise", 0.3)
    group = c if depthwise else 1
    out = c if depthwise else d.integer("out", 1, 6)
    attrs = _draw_window(g, d, A.shape[2:4], False)
    attrs.pop("ceil_mode", None)     # (drawn from operator set 10)
    kernel = attrs["kernel_shape"]
    pads = _pads(attrs, A.shape[2:], kernel, attrs["strides"], [1, 1])
    if any(window_sizes(n, k, s, 1, pads[i], pads[i + 2], False) is None for i, (n, k, s) in
           enumerate(zip(A.shape[2:], kernel, attrs["strides"]))):
        return False
    attrs["group"] = group
    shape = [out, c // group] + kernel
    rng = d.rng("filter")
    wtype = d.pick("filter type", [INT8, INT8, UINT8])
    per_channel = d.chance("per channel", 0.5)
    codes = rng.integers(-100, 101, size=shape) + (128 if wtype == UINT8 else 0)
    scale = rng.uniform(0.002, 0.02, size=out if per_channel else ()).astype(np.float32)
    zero = np.full(out if per_channel else (), 128 if wtype == UINT8 else 0)
    inputs = [a] + _declared(g, d, a) + [g.const(None, wtype, shape, value=codes),
                                         g.const(None, FLOAT, None, value=scale),
                                         g.const(None, wtype, None, value=zero.astype(wtype))]
    bias = g.const(None, INT32, [out], value=rng.integers(-300, 301, size=out)) if d.chance("bias", 0.5) else None
    real_y = _qlinear_real("conv", *[g.val(i) for i in inputs], None if bias is None else g.val(bias), attrs, g.opset)
    ytype = d.pick("result type", [A.dtype, INT8, UINT8])
    inputs += _output_params(g, d, real_y.x, ytype) + ([bias] if bias is not None else [])
    g.node("QLinearConv", inputs, _lean(d, attrs, dict(strides=[1, 1], pads=[0, 0, 0, 0], auto_pad="NOTSET",
                                                        group=1)),
           form=dict(per_channel=per_channel, group=group))
    return True


@operator("QLinearMatMul", _qlinear_ref("matmul"))
def build_qlinear_matmul(g, d):
    a = g.data(d, schema_types("QLinearMatMul", g.opset, 0), ranks=(2,), codes_first=1.0)
    if a is None:
        return False
    A = g.val(a)
    k, n = A.shape[-1], d.integer("columns", 1, 6)
    rng = d.rng("B")
    btype = d.pick("B type", [INT8, INT8, UINT8])
    per_column = d.chance("per column", 0.4)
    codes = rng.integers(-100, 101, size=(k, n)) + (128 if btype == UINT8 else 0)
    scale = rng.uniform(0.002, 0.02, size=n if per_column else ()).astype(np.float32)
    zero = np.full(n if per_column else (), 128 if btype == UINT8 else 0)
    inputs = [a] + _declared(g, d, a) + [g.const(None, btype, [k, n], value=codes),
                                         g.const(None, FLOAT, None, value=scale),
                                         g.const(None, btype, None, value=zero.astype(btype))]
    real_y = _qlinear_real("matmul", *[g.val(i) for i in inputs], None, {}, g.opset)
    ytype = d.pick("result type", [A.dtype, INT8, UINT8])
    inputs += _output_params(g, d, real_y.x, ytype)
    g.node("QLinearMatMul", inputs, form=dict(per_column=per_column))
    return True
