"""Patterns of compose.TABLE led by the converter's own tables, and quantisations drawn in relation
to each other.

- A row of the converter's codes table as the target (codes_row): the entry to show, one of
  verify/coverage.py codes_entries that an ONNX operator reaches (graph.CODES_ROW), drawn in a race
  (append-stable: a row the table gains takes only the models it wins), and the form that shows it
  built through the operators' own builders (operators.py), tried until the node shows it:
  - forward: float data quantised per axis with scales that differ, the operator moving its codes,
    and a DequantizeLinear that reads them as they were made;
  - backward: 8-bit codes of no quantisation (a graph input's, a constant's), the operator moving
    them, and a DequantizeLinear per axis with scales that differ, which the codes take back through
    the move;
  - refused: codes quantised per axis with scales that differ, read by an operator that computes on
    their integers (an Add, a Cast, a linear Resize …): the file computes on real values, so the
    model must be refused naming the node.
- Quantisations drawn from one another (related): per axis, entries that differ only by a factor of
  two, equal but one entry (its scale doubled or halved, or its zero point moved), the same scale
  with zero points moved; and for one quantisation read after another, the same scale with the zero
  point moved, the other 8-bit type 128 codes apart, the scale doubled or halved.
- Codes padded and convolved (padded_codes): a QuantizeLinear, a Pad of its codes filled with the
  code of real 0 of their own quantisation (or of another value, or the pad's default 0), and a
  QLinearConv that reads the padded codes with a quantisation drawn from the pad's (or, before the
  pad, the codes re-quantised to one drawn from the first, which the pad holds): the pad folds into
  the convolution only where the fill stands for 0 in the quantisation the convolution reads and
  the pad holds the quantisation of the codes it reads (drawn whole, the clean-up must fold it).
- Codes clipped at codes of their own (clipped_codes): a Clip of int8 or uint8 codes whose bounds are
  the codes of real 0 and 6 of the codes' own quantisation, one code off, or the raw codes 0 and 6:
  the bounds mean real values only through that quantisation; now and then a clip no output needs,
  which the clean-up meets before the unneeded nodes go."""

import numpy as np

from verify.onnx_schema import values as V
from verify.onnx_schema.graph import CODES_ROW
from verify.onnx_schema.values import FLOAT, INT8, UINT8, Unfit

# How the entries of a per-axis quantisation relate (related_axis)
AXIS_RELATIONS = ["independent", "doubled", "one scale doubled", "one scale halved", "one zero point moved",
                  "zero points moved"]
# How a quantisation read after another relates to it (related_reading)
READING_RELATIONS = ["same", "zero point moved", "other type", "scale doubled", "scale halved"]


def _edge(d, name, n):
    return d.pick(name, [0, n // 2, n - 1])


def related_axis(d, base_scale, base_zero, n, dtype, independent=None):
    """Scales and zero points of n entries of `dtype`, drawn in relation to one (base_scale,
    base_zero): (scales, zero points, the relation). `independent` gives the pair of entries drawn on
    their own (one per entry), where that relation is drawn."""
    info = np.iinfo(dtype)
    how = d.pick("relation", AXIS_RELATIONS)
    scale, zero = np.full(n, base_scale, np.float64), np.full(n, int(base_zero), np.int64)
    if how == "independent" and independent is not None:
        scale, zero = (np.asarray(e, np.float64) for e in independent)
    elif how == "independent":
        rng = d.rng("entries")
        scale = base_scale * rng.choice([0.5, 1.0, 1.5, 2.0, 3.0], n)
        zero = zero + rng.integers(-3, 4, n)
    elif how == "doubled":
        scale = base_scale * np.where(np.arange(n) % 2, 2.0, 1.0)
    elif how.startswith("one scale"):
        scale[_edge(d, "entry", n)] *= 2.0 if how.endswith("doubled") else 0.5
        if d.chance("one ulp", 0.25):
            # (the entry one float32 unit in the last place from the others instead: scales alike but one,
            # which a comparison within a tolerance would take for one scale)
            how = "one scale one ulp off"
            scale = np.full(n, base_scale, np.float64)
            at = _edge(d, "entry", n)
            scale[at] = float(np.nextafter(np.float32(base_scale), np.float32(np.inf)))
    elif how == "one zero point moved":
        zero[_edge(d, "entry", n)] += d.pick("shift", [1, -1, 9, -12])
    else:
        zero = zero + np.arange(n) * d.pick("step", [1, -2, 5])
    return scale.astype(np.float32), np.clip(zero, info.min, info.max), how


def related_reading(d, scale, zero, dtype):
    """A quantisation drawn from (scale, zero) of `dtype` (one entry each, or arrays along one axis),
    for codes read after it: (scale, zero, dtype, the relation). "other type" reads the same real
    values as codes of the other 8-bit type (zero points 128 apart)."""
    how = d.pick("reading relation", READING_RELATIONS)
    scale, zero = np.asarray(scale, np.float64), np.asarray(zero, np.int64)
    if how == "same" and d.chance("one ulp", 0.3):
        # (the scale one float32 unit in the last place up or down: another quantisation, which a
        # comparison within a tolerance would take for the same)
        how = "scale one ulp " + d.pick("ulp way", ["up", "down"])
        scale = np.nextafter(scale.astype(np.float32), np.float32(np.inf if how.endswith("up") else 0)).astype(np.float64)
    if how == "zero point moved":
        zero = zero + d.pick("zero shift", [1, -1, 3, -7])
    elif how == "other type":
        dtype = UINT8 if dtype == INT8 else INT8
        zero = zero + (128 if dtype == UINT8 else -128)
    elif how.startswith("scale"):
        scale = scale * (2.0 if how.endswith("doubled") else 0.5)
    info = np.iinfo(dtype)
    return scale.astype(np.float32), np.clip(zero, info.min, info.max), dtype, how


# ---- a row of the codes table as the target ----

def _onnx_targets():
    """{entry of the codes line: the ONNX operators whose node can show it}."""
    from verify.coverage import codes_entries
    out = {}
    for entry in codes_entries():
        row, kind = entry.split("/")[0], entry.split("/")[-1]
        if kind not in ("forward", "backward", "refused"):
            continue
        ops = sorted(op for op, r in CODES_ROW.items() if r == row and op not in ("QuantizeLinear", "DequantizeLinear"))
        # (a product moves codes by broadcast ones alone, an Expand; a Mul of codes computes)
        ops = [op for op in ops if (op == "Expand") == (row == "mul" and kind != "refused")]
        if ops:
            out[entry] = ops
    return out


def _float_source(g, d, op):
    """Float data for the operator `op` to read once quantised: NCHW images for the image operators,
    else a tensor of the model or a graph input of rank 1 to 4."""
    from verify.onnx_schema.compose import input_shape
    ranks = (4,) if op in ("MaxPool", "Resize") else (1, 2, 3, 4)
    a = g.data(d.at("source"), (FLOAT,), ranks=ranks)
    if a is not None and g.val(a).x.size > 1 and d.chance("of the model", 0.5):
        return a
    e = d.at("input")
    return g.graph_input(e, FLOAT, input_shape(e, 4 if op in ("MaxPool", "Resize") else e.pick("rank", [1, 2, 3, 4])))


def _quantise_per_axis(g, d, a):
    """A QuantizeLinear of float `a` per axis, its scales and zero points drawn in relation
    (related_axis), along an axis of two entries or more where `a` has one."""
    from verify.onnx_schema.operators import _params, _range_params
    A = g.val(a)
    axes = [k for k, n in enumerate(A.shape) if n > 1]
    if not axes:
        return None
    axis = d.pick("axis", axes)
    dtype = d.pick("type", [INT8, UINT8])
    pairs = [_range_params(float(np.min(s)), float(np.max(s)), dtype, d.pick("range", [1.0, 1.15]))
             for s in np.moveaxis(A.x, axis, 0)]
    base = max(p[0] for p in pairs)
    scale, zero, how = related_axis(d, base, pairs[0][1], A.shape[axis], dtype,
                                    independent=([p[0] for p in pairs], [p[1] for p in pairs]))
    inputs, attrs = _params(g, d.at("parameters"), scale, zero, dtype, axis, A.rank)
    return g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=axis, dtype=dtype.name,
                                                                     relation=how))[0]


def _codes_source(g, d):
    """8-bit codes of no quantisation: a graph input of int8 or uint8, or a constant (a quarter of the
    time), of rank 1 to 4 (NCHW images for the image operators)."""
    from verify.onnx_schema.compose import input_shape
    dtype = d.pick("type", [INT8, UINT8])
    shape = input_shape(d.at("shape"), d.pick("rank", [1, 2, 3, 4, 4]))
    if d.chance("constant", 0.25):
        return g.const(d.at("constant"), dtype, shape)
    return g.graph_input(d.at("input"), dtype, shape)


def _dequantise_per_axis(g, d, t):
    """A DequantizeLinear of codes `t` per axis, of scales that differ drawn in relation (related_axis)."""
    from verify.onnx_schema.operators import _params
    T = g.val(t)
    axes = [k for k, n in enumerate(T.shape) if n > 1]
    if not axes or g.opset < 13:
        return None
    axis = d.pick("axis", axes)
    info = np.iinfo(T.dtype)
    base_zero = 0 if info.min < 0 else 128
    scale, zero, how = related_axis(d, d.uniform("scale", 0.005, 0.05), base_zero + d.integer("zero", -5, 6),
                                    T.shape[axis], T.dtype)
    inputs, attrs = _params(g, d.at("parameters"), scale, zero, T.dtype, axis, T.rank)
    return g.node("DequantizeLinear", [t] + inputs, attrs, form=dict(reading="fresh", per_axis=axis,
                                                                      relation=how))[0]


def _read_as_made(g, d, t):
    """A DequantizeLinear of codes `t` read with the quantisation they were made with, where they hold
    one; else one the DequantizeLinear builder draws."""
    from verify.onnx_schema.compose import built
    from verify.onnx_schema.operators import OPERATORS, _params
    T = g.val(t)
    made = V.made_quantisation(T)
    if made is None or (made[0] == "axis" and g.opset < 13):
        g.focus = t
        try:
            return built(g, OPERATORS["DequantizeLinear"].build, d.at("drawn"))
        finally:
            g.focus = None
    if made[0] == "axis":
        inputs, attrs = _params(g, d.at("parameters"), made[2].astype(np.float32), made[3], T.dtype, made[1], T.rank)
    else:
        inputs, attrs = _params(g, d.at("parameters"), np.float32(made[1]), made[2], T.dtype, None, T.rank)
    g.node("DequantizeLinear", [t] + inputs, attrs, form=dict(reading="made", per_axis=made[1] if made[0] == "axis"
                                                              else None))
    return True


def codes_row(g, d):
    """One entry of the codes table as the target (see the top of this file): the form that shows it,
    or nothing where six tries of the operator's builder do not."""
    from verify.onnx_schema.compose import built, hidden
    from verify.onnx_schema.graph import since
    from verify.onnx_schema.operators import OPERATORS
    if g.opset < 13:   # (per-axis quantisation)
        return False
    targets = _onnx_targets()
    entry = d.weighted("target", {e: 1.0 for e in targets})
    kind = entry.split("/")[-1]
    ops = [op for op in targets[entry] if since(op, g.opset) is not None]
    if not ops:
        return False
    op = d.weighted("operator", {o: 1.0 for o in ops})
    for attempt in range(6):
        e = d.at(op, attempt)
        mark = g.mark()
        try:
            if kind == "backward":
                codes = _codes_source(g, e.at("codes"))
            else:
                codes = _quantise_per_axis(g, e.at("quantise"), _float_source(g, e, op))
            if codes is None:
                raise Unfit("no axis of two entries or more")
            before = len(g.nodes)
            g.focus = codes
            try:
                moved = built(g, OPERATORS[op].build, e.at(op))
            finally:
                g.focus = None
            node = g.nodes[before] if moved and len(g.nodes) > before else None
            if node is None or node.input[0] != codes:
                raise Unfit("the operator did not read the codes")
            out = [t for t in node.output if g.val(t).is_codes] or list(node.output[:1])
            if kind == "backward":
                ok = _dequantise_per_axis(g, e.at("dequantise"), out[0]) is not None
            else:
                ok = _read_as_made(g, e.at("dequantise"), out[0]) if g.val(out[0]).is_codes else True
            if ok and [entry, node.output[0]] in g.codes_rows():
                g.layers[before]["codes_target"] = entry
                hidden(g, [codes] + list(node.output))   # (read by the pattern alone)
                g.keep.append(g.recent[-1])
                return True
        except Unfit:
            pass
        g.reset(mark)
    return False


# ---- quantisations meeting at a fold ----

def padded_codes(g, d):
    """A QuantizeLinear of NCHW float data, a Pad of its codes along height and width filled with the
    code of real 0 of their own quantisation (or another code, or none given: code 0), and a
    QLinearConv that reads the padded codes with a quantisation drawn from the pad's
    (related_reading): the file folds the pad into the convolution only where its fill is the code of
    real 0 in the quantisation the convolution reads, and the pad holds the quantisation it keeps."""
    from verify.onnx_schema.compose import hidden
    from verify.onnx_schema.edges import _image
    from verify.onnx_schema.operators import _output_params, _qlinear_real, _range_params
    if g.opset < 11:
        return False
    a = _image(g, d)
    A = g.val(a)
    dtype = d.pick("type", [INT8, UINT8])
    scale, zero = _range_params(float(np.min(A.x)), float(np.max(A.x)), dtype, d.pick("range", [1.0, 1.15]))
    q = g.node("QuantizeLinear", [a, g.const(None, FLOAT, None, value=scale),
                                  g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))],
               form=dict(per_axis=None, dtype=dtype.name))[0]
    before = d.chance("related before the pad", 0.4)
    if before:
        # (the codes the pad reads re-quantised from the first ones: a quantisation of theirs drawn in
        # relation, which the pad holds and the convolution reads as made)
        real_values = g.node("DequantizeLinear", [q, g.const(None, FLOAT, None, value=scale),
                                                  g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))],
                             form=dict(reading="made", per_axis=None))[0]
        scale, zero, dtype, how = related_reading(d.at("before"), scale, zero, dtype)
        q = g.node("QuantizeLinear", [real_values, g.const(None, FLOAT, None, value=scale),
                                      g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))],
                   form=dict(per_axis=None, dtype=dtype.name, relation=how))[0]
    head = [0, 0, d.integer("top", 0, 3), d.integer("left", 0, 3)]
    tail = [0, 0, d.integer("bottom", 0, 3), d.integer("right", 0, 3)]
    if d.chance("channels padded", 0.1):
        tail[1] = 1
    fill = d.pick("fill", ["real zero", "real zero", "code 0", "other", "left out"])
    info = np.iinfo(dtype)
    code = {"real zero": zero, "code 0": 0, "other": int(np.clip(zero + 5, info.min, info.max))}.get(fill)
    inputs = [q, g.ints(head + tail)] + ([] if code is None else [g.const(None, dtype, None,
                                                                           value=np.asarray(code).astype(dtype))])
    p = g.node("Pad", inputs, form=dict(head=head, tail=tail, mode="constant", fill=fill))[0]
    xs, xz, xtype, how = related_reading(d, scale, zero, dtype) if not before else (scale, zero, dtype, "same")
    if xtype != dtype:
        # (another type is no reading of these codes by the convolution: a DequantizeLinear and a
        # QuantizeLinear of the other type, which makes the same real values 128 codes apart)
        real_values = g.node("DequantizeLinear", [p, g.const(None, FLOAT, None, value=scale),
                                                  g.const(None, dtype, None, value=np.asarray(zero).astype(dtype))],
                             form=dict(reading="made", per_axis=None))[0]
        p = g.node("QuantizeLinear", [real_values, g.const(None, FLOAT, None, value=xs),
                                      g.const(None, xtype, None, value=np.asarray(xz).astype(xtype))],
                   form=dict(per_axis=None, dtype=xtype.name, relation=how))[0]
    P = g.val(p)
    c, out = P.shape[1], d.integer("out", 1, 5)
    k = d.pick("kernel", [1, 2, 3])
    if min(P.shape[2:]) < k:
        raise Unfit("a window past the padded image")
    rng = d.rng("filter")
    wtype = d.pick("filter type", [INT8, UINT8])
    shape = [out, c, k, k]
    per_channel = d.chance("per channel", 0.5)
    wscale = rng.uniform(0.002, 0.02, size=out if per_channel else ()).astype(np.float32)
    wzero = np.full(out if per_channel else (), 128 if wtype == UINT8 else 0)
    inputs = [p, g.const(None, FLOAT, None, value=np.float32(xs)),
              g.const(None, xtype, None, value=np.asarray(xz).astype(xtype)),
              g.const(None, wtype, shape, value=rng.integers(-100, 101, size=shape) + (128 if wtype == UINT8 else 0)),
              g.const(None, FLOAT, None, value=wscale), g.const(None, wtype, None, value=wzero.astype(wtype))]
    attrs = dict(kernel_shape=[k, k])
    real_y = _qlinear_real("conv", *[g.val(i) for i in inputs], None, attrs, g.opset)
    ytype = d.pick("result type", [INT8, UINT8])
    inputs += _output_params(g, d, real_y.x, ytype)
    # (the pattern whole: a fill of real 0 in the quantisation the convolution reads, which the pad holds,
    # along height and width alone, the pad read by the convolution alone; the clean-up must fold it)
    whole = fill == "real zero" and how == "same" and tail[1] == 0
    if whole:
        hidden(g, [p])
    y = g.node("QLinearConv", inputs, attrs, form=dict(per_channel=per_channel, group=1, padded=fill, reading=how,
                                                        related_before=before,
                                                        **(dict(fires=["onnx:clean_pad"]) if whole else {})))[0]
    g.keep.append(y)
    return True


def clipped_codes(g, d):
    """A QuantizeLinear of float data, a Clip of its codes whose bounds are codes drawn from the codes'
    own quantisation (the codes of real 0 and 6, one code off, the raw codes 0 and 6, or one bound
    alone), and a DequantizeLinear that reads the clipped codes as they were made. A scale that divides
    6 puts real 6 on a code."""
    from verify.onnx_schema.compose import hidden
    from verify.onnx_schema.operators import _params
    if g.opset < 12:   # (8-bit Clip)
        return False
    a = g.data(d.at("data"), (FLOAT,))
    if a is None:
        e = d.at("input")
        from verify.onnx_schema.compose import input_shape
        a = g.graph_input(e, FLOAT, input_shape(e, e.pick("rank", [1, 2, 4])),
                          values=lambda rng, shape, dtype: rng.uniform(-3.0, 9.0, shape))
    dtype = d.pick("type", [INT8, UINT8])
    info = np.iinfo(dtype)
    steps = d.pick("codes per unit", [8, 10, 16, 20])      # (6 lies on a code: 6 * steps codes)
    scale = np.float32(1.0 / steps)
    zero = int(np.clip(d.pick("zero", [0, -20, -128, 0, 128, 3]) + (128 if dtype == UINT8 else 0), info.min,
                       info.max - 6 * steps))
    inputs, attrs = _params(g, d.at("quantise"), scale, zero, dtype, None, g.val(a).rank)
    q = g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=None, dtype=dtype.name))[0]
    bounds = d.pick("bounds", ["real 0 and 6", "real 0 and 6", "one code off", "raw 0 and 6", "real 0 alone",
                               "real 6 alone"])
    lo, hi = zero, zero + 6 * steps
    if bounds == "one code off":
        lo, hi = (lo + d.pick("low off", [1, -1, 0]), hi + d.pick("high off", [0, 1, -1]))
    elif bounds == "raw 0 and 6":
        lo, hi = 0, 6
    lo, hi = int(np.clip(lo, info.min, info.max)), int(np.clip(hi, info.min, info.max))
    given = {"real 0 alone": (lo, None), "real 6 alone": (None, hi)}.get(bounds, (lo, hi))
    ins = [q]
    for k, bound in enumerate(given):
        if bound is not None:
            ins += [""] * (k + 1 - len(ins) + 1)
            ins[k + 1] = g.const(None, dtype, [], value=np.asarray(bound).astype(dtype))
    while ins[-1] == "":
        ins.pop()
    # (a clip no output needs now and then: the clean-up meets it before the unneeded nodes go, so that
    # a clip it leaves declined does not end the model in a refusal; the codes are read unclipped)
    unread = d.chance("unread", 0.3)
    clipped = g.node("Clip", ins, form=dict(bounds=[None if b is None else float(b) for b in given],
                                            drawn=bounds, zero_point=zero, unread=unread))[0]
    if bounds not in ("real 0 and 6", "real 0 alone"):   # (a relu6 or a relu of the values, which convert)
        g.refusable_if(clipped, "clip")
    # (the codes read by the pattern alone: a cut that starts at them would have them enter the graph
    # without a quantisation, whose clip the file cannot read as real bounds)
    hidden(g, [q] + ([clipped] if unread else []))
    inputs, attrs = _params(g, d.at("dequantise"), scale, zero, dtype, None, g.val(a).rank)
    y = g.node("DequantizeLinear", [q if unread else clipped] + inputs, attrs, form=dict(reading="made",
                                                                                        per_axis=None))[0]
    g.keep.append(y)
    return True
