"""MMdnn IR route, forms drawn in turn: one later model in EVERY gives its place to a row of FORMS,
a small graph over one input built from a generator of its own, so that the route's other models
stay as they were. Each row walks its table of forms in turn (from an offset drawn by the seed).

Rows checked by value: a StridedSlice whose mask attributes are each absent, present holding 0 or
holding bits (an absent one reads as no bits); a Fill whose dims or value (or the Shape or Identity
producing them) another node reads too (a second Fill, or a Mul by the value), which stay for it.
Rows the converter must refuse, naming the node and the reason: a Const whose value is no tensor (a
list, an int, a float, a text, a flag, or no value at all); a StridedSlice with an ellipsis or a
new-axis mask, shrinking an axis at an element past either end, or stepping by another stride than
one; a window list (Conv's strides and dilations, Pool's kernel_shape and strides,
MaxPoolWithArgmax's ksize and strides) that is not [1, h, w, 1] with h and w positive (another
length, another batch or channel entry, a height or width below one) or is absent where the layer
has no value for it; a Conv of groups (depthwise or not); a Conv whose filter, bias, data or
declared output does not fit, a Pool of data not 4-D or of a window in the padding alone, a
MaxPoolWithArgmax of another padding than SAME and VALID."""

import re

import numpy as np

from verify.core import Case, pick
from verify.route_mmdnn import ROUTE_ID, SCHEDULE, Graph, _weight_file

EVERY = 9   # one model in EVERY past the schedule's first two turns gives its place to a row


def _text(values):
    return re.escape("[%s]" % ", ".join(str(int(v)) for v in values))


def _image(rng):
    return [1, int(rng.integers(2, 7)), int(rng.integers(2, 7)), int(rng.integers(1, 4))]


def _any_rank(rng):
    return [int(rng.integers(1, 5)) for _ in range(int(rng.integers(1, 5)))]


def _ints(g, values):
    n = g.name("ints")
    g.ir.const(n, np.asarray(values, np.int32))
    return n


def const_value(rng, g, x, v, turn):
    """A Const whose `value` is not a tensor, read by an Add of the data."""
    held = ["list", "int", "float", "text", "flag", "absent"][turn % 6]
    attrs = {"list": {"value": [int(d) for d in rng.integers(-3, 4, size=int(rng.integers(1, 4)))]},
             "int": {"value": int(rng.integers(-3, 4))}, "float": {"value": float(rng.uniform(-2, 2))},
             "text": {"value": "1"}, "flag": {"value": True}, "absent": {}}[held]
    c = g.name("const")
    g.ir.node(c, "Const", shape=[], **attrs)
    y = g.name("add")
    g.ir.node(y, "Add", [x, c], shape=list(v.shape))
    return None, dict(value=held), r"KeyError: 'value'\n.*'%s'" % c


def _slice_axis(rng, d, masks, i, index, begin, end):
    """Axis i of a slice: a range (its begin or end masked at times) or, now and then, one element."""
    if rng.integers(4) == 0:
        b = int(rng.integers(-d, d))
        begin.append(b)
        end.append(b + 1)
        masks["shrink_axis_mask"] |= 1 << i
        index.append(b)
        return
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


def slice_masks(rng, g, x, v, turn):
    """x[specs] with each mask attribute absent, present holding 0, or holding its bits."""
    for _ in range(20):
        count = int(rng.integers(1, v.ndim + 1))
        masks, index, begin, end = {"begin_mask": 0, "end_mask": 0, "shrink_axis_mask": 0}, [], [], []
        for i in range(count):
            _slice_axis(rng, v.shape[i], masks, i, index, begin, end)
        y = v[tuple(index)]
        if y.size:
            break
    else:
        return None
    masks.update(ellipsis_mask=0, new_axis_mask=0)
    # a mask of no bits is absent or written; one of bits is always written
    given = {k: m for k, m in masks.items() if m or rng.integers(2)}
    names = [_ints(g, begin), _ints(g, end), _ints(g, [1] * count)]
    n = g.name("slice")
    g.ir.node(n, "StridedSlice", [x] + names, shape=list(y.shape), **given)
    return y, dict(begin=begin, end=end, masks=given), None


def slice_refused(rng, g, x, v, turn):
    """A StridedSlice of an ellipsis or new-axis mask (each alone or both), of an axis shrunk at an
    element past the end or before the start, or of a stride other than one."""
    what = ["ellipsis", "new_axis", "both", "shrink_past", "shrink_before", "stride"][turn % 6]
    count = int(rng.integers(1, v.ndim + 1))
    begin, end, strides = [0] * count, list(v.shape[:count]), [1] * count
    masks = {}
    k = int(rng.integers(count))
    n = g.name("slice")
    if what in ("ellipsis", "new_axis", "both"):
        for key in (["ellipsis_mask", "new_axis_mask"] if what == "both" else [what + "_mask"]):
            masks[key] = int(rng.integers(1, 1 << count))
        pattern = r"StridedSlice node '%s' uses the ellipsis or new-axis mask, which are not converted" % n
    elif what == "stride":
        strides[k] = pick(rng, [2, 3, -1, 0])
        pattern = r"Slice operation uses a stride that is not one, currently unsupported\.(.|\n)*'%s'" % n
    else:
        d = v.shape[k]
        begin[k] = int(rng.integers(d, d + 3)) if what == "shrink_past" else int(rng.integers(-d - 3, -d))
        end[k] = begin[k] + 1
        masks["shrink_axis_mask"] = 1 << k
        pattern = r"Shape propagation failed at node %s\naxis %d is shrunk to element %d, outside the input %s" % (
            n, k, begin[k], _text(v.shape))
    names = [_ints(g, begin), _ints(g, end), _ints(g, strides)]
    g.ir.node(n, "StridedSlice", [x] + names, shape=list(v.shape), **masks)
    return None, dict(what=what, axis=k, begin=begin, strides=strides, masks=masks), pattern


def fill_shared(rng, g, x, v, turn):
    """A Fill whose dims or value another node reads too: a second Fill (of the same dims, value or
    both) or a Mul of the data by the value. The dims are a constant, an Identity of one or the
    data's Shape."""
    shared = ["dims", "value", "both", "mul"][turn % 4]
    dims_from = pick(rng, ["const", "identity", "shape"])
    if dims_from == "shape":
        d = g.name("shape")
        g.ir.node(d, "Shape", [x], shape=[v.ndim])
    else:
        d = _ints(g, v.shape)
        if dims_from == "identity":
            g.ir.node(d + "_id", "Identity", [d], shape=[v.ndim])
            d += "_id"
    value = float(np.float32(np.round(rng.uniform(-2, 2), 2)))
    k = g.name("value")
    held = np.asarray(value if rng.integers(2) else [value], np.float32)
    g.ir.const(k, held, packed=held.ndim > 0 and bool(rng.integers(2)))   # (a scalar is given as a list)
    f = g.name("fill")
    g.ir.node(f, "Fill", [d, k], shape=list(v.shape))
    a = g.name("add")
    g.ir.node(a, "Add", [x, f], shape=list(v.shape))
    y = v + value
    if shared == "mul":
        n = g.name("mul")
        g.ir.node(n, "Mul", [a, k], shape=list(v.shape))
        y = y * value
    else:
        other = float(np.float32(np.round(rng.uniform(-2, 2), 2)))
        k2, d2 = k, d
        if shared == "dims":
            k2 = g.name("value")
            g.ir.const(k2, np.asarray([other], np.float32))
        else:
            other = value
        if shared == "value":
            d2 = _ints(g, v.shape)
        f2 = g.name("fill")
        g.ir.node(f2, "Fill", [d2, k2], shape=list(v.shape))
        n = g.name("mul")
        g.ir.node(n, "Mul", [a, f2], shape=list(v.shape))
        y = y * other
    return y, dict(shared=shared, dims=dims_from), None


# The window lists of the layers, by operation.
WINDOW_KEYS = {"Conv": ("strides", "dilations"), "Pool": ("kernel_shape", "strides"),
               "MaxPoolWithArgmax": ("ksize", "strides")}
# The lists a layer cannot do without (Conv's dilations are ones when absent).
ABSENT = [("Conv", "strides"), ("Pool", "kernel_shape"), ("Pool", "strides"), ("MaxPoolWithArgmax", "ksize"),
          ("MaxPoolWithArgmax", "strides")]
WINDOW_FAULTS = ["length", "batch", "channels", "height", "width"]


def _broken(rng, fault):
    """[1, h, w, 1] (h, w positive) broken by `fault`, the other entries left fitting."""
    v = [1, int(rng.integers(1, 3)), int(rng.integers(1, 3)), 1]
    if fault == "length":
        return pick(rng, [v[:3], v[1:3], [v[1]], v + [1]])
    if fault in ("batch", "channels"):
        v[0 if fault == "batch" else 3] = pick(rng, [0, 2, -1])
    else:
        v[1 if fault == "height" else 2] = pick(rng, [0, -1])
    return v


def _window_layer(rng, g, x, v, op, key, bad):
    """A 1 x 1 window layer `op` whose list under `key` is `bad` (None: absent), its other lists fitting."""
    attrs = {k: [1, 1, 1, 1] for k in WINDOW_KEYS[op]}
    del attrs[key]
    if bad is not None:
        attrs[key] = bad
    n = g.name("window")
    c = v.shape[3]
    if op == "Conv":
        o = int(rng.integers(1, 4))
        g.weights[n] = {"weights": rng.standard_normal((1, 1, c, o)).astype(np.float32)}
        g.ir.node(n, "Conv", [x], shape=list(v.shape[:3]) + [o], kernel_shape=[1, 1, c, o], use_bias=False, **attrs)
    elif op == "Pool":
        g.ir.node(n, "Pool", [x], shape=list(v.shape), pooling_type=pick(rng, ["MAX", "AVG"]), **attrs)
    else:
        g.ir.node(n, op, [x], shapes=[list(v.shape)] * 2, padding=pick(rng, ["SAME", "VALID"]), **attrs)
    pattern = r"%s node '%s': %s %s is not a \[1, h, w, 1\] list of positive entries" % (op, n, key, _text(bad or []))
    return None, dict(op=op, key=key, given=bad), pattern


def window(rng, g, x, v, turn):
    """A window layer whose list under one key breaks [1, h, w, 1] one way (the ways in turn)."""
    op = pick(rng, sorted(WINDOW_KEYS))
    key = pick(rng, WINDOW_KEYS[op])
    fault = WINDOW_FAULTS[turn % len(WINDOW_FAULTS)]
    y, drawn, pattern = _window_layer(rng, g, x, v, op, key, _broken(rng, fault))
    return y, dict(drawn, fault=fault), pattern


def window_absent(rng, g, x, v, turn):
    """A window layer without a list it cannot do without (the layers and lists in turn)."""
    op, key = ABSENT[turn % len(ABSENT)]
    return _window_layer(rng, g, x, v, op, key, None)


def conv_group(rng, g, x, v, turn):
    """A Conv of another group than one: depthwise (a group for every input channel) or not."""
    c = v.shape[3]
    group = pick(rng, [c, c, c + 1, 0, -1] if c > 1 else [2, 3, 0, -1])
    n = g.name("conv")
    o = int(rng.integers(1, 4))
    g.weights[n] = {"weights": rng.standard_normal((1, 1, 1, o)).astype(np.float32)}
    g.ir.node(n, "Conv", [x], shape=list(v.shape[:3]) + [o], kernel_shape=[1, 1, 1, o], strides=[1, 1, 1, 1],
              use_bias=False, group=group)
    if group > 1 and group == c:
        pattern = (r"Conv node '%s' is depthwise \(group %d over %d input channels\): grouped and depthwise Conv "
                   r"layers are not converted") % (n, group, c)
    else:
        pattern = (r"Lumeta does not support grouped convolutions that are not depthwise\. \(Conv node '%s' has group "
                   r"%d over %d input channels\)") % (n, group, c)
    return None, dict(group=group, channels=c), pattern


def weighted_checks(rng, g, x, v, turn):
    """A Conv, Pool or MaxPoolWithArgmax that breaks one of its checks: a filter of another rank, of no
    taps, of other input or output channels than the data and the layer, a bias of another count, an
    output declared other than the window gives, data or a declared output not 4-D; a Pool of data
    not 4-D or with a window lying in the padding alone; a MaxPoolWithArgmax of another padding."""
    what = ["filter_rank", "no_taps", "in_channels", "out_channels", "bias_count", "declared", "input_rank",
            "output_rank", "pool_rank", "padding_alone", "argmax_padding"][turn % 11]
    if what in ("input_rank", "pool_rank"):
        r = g.name("reshape")
        g.ir.node(r, "Reshape", [x], shape=list(v.shape[1:]))
        x, v = r, v.reshape(v.shape[1:])
    n = g.name(what)
    shape = list(v.shape)
    if what == "pool_rank":
        g.ir.node(n, "Pool", [x], shape=shape, pooling_type=pick(rng, ["MAX", "AVG"]), kernel_shape=[1, 1, 1, 1],
                  strides=[1, 1, 1, 1])
        return None, dict(what=what), r"Shape propagation failed at node %s\nInput to AvgPool is not 4D: %s" % (
            n, _text(shape))
    if what == "padding_alone":
        head = [0, int(rng.integers(1, 3)), 0, 0] if rng.integers(2) else [0, 0, int(rng.integers(1, 3)), 0]
        out = [shape[0], shape[1] + head[1], shape[2] + head[2], shape[3]]
        g.ir.node(n, "Pool", [x], shape=out, pooling_type=pick(rng, ["MAX", "AVG"]), kernel_shape=[1, 1, 1, 1],
                  strides=[1, 1, 1, 1], pads=head + [0, 0, 0, 0])
        return None, dict(what=what, head=head), (
            r"Pool node '%s': a window of \[1, 1, 1, 1\] over the input %s padded by %s and \[0, 0, 0, 0\] lies in the "
            r"padding alone" % (n, _text(shape), _text(head)))
    if what == "argmax_padding":
        padding = pick(rng, ["", "FULL", "same", "EXPLICIT"])
        g.ir.node(n, "MaxPoolWithArgmax", [x], shapes=[shape] * 2, ksize=[1, 1, 1, 1], strides=[1, 1, 1, 1],
                  **({"padding": padding} if padding else {}))
        return None, dict(what=what, padding=padding), (
            r"MaxPoolWithArgmax node '%s' has padding '%s'; SAME or VALID expected" % (n, padding))
    c, o = shape[-1], int(rng.integers(1, 4))
    filt = {"filter_rank": (1, 1, c), "no_taps": pick(rng, [(0, 1, c, o), (1, 0, c, o)]),
            "in_channels": (1, 1, c + int(rng.integers(1, 3)), o)}.get(what, (1, 1, c, o))
    out = shape[:-1] + [o]
    if what == "out_channels":
        out[-1] = o + int(rng.integers(1, 3))
    elif what == "declared":
        out[int(rng.integers(1, 3))] += pick(rng, [1, -1])
    elif what == "output_rank":
        out = pick(rng, [out[1:], out + [1]])
    g.weights[n] = {"weights": rng.standard_normal(filt).astype(np.float32)}
    bias = what == "bias_count"
    if bias:
        g.weights[n]["bias"] = rng.standard_normal(o + pick(rng, [1, -1])).astype(np.float32)
    g.ir.node(n, "Conv", [x], shape=out, kernel_shape=list(filt), strides=[1, 1, 1, 1], use_bias=bias)
    f = _text(filt)
    pattern = {
        "filter_rank": r"the filter %s is not a 4-D \[H, W, in, out\] array" % f,
        "no_taps": r"the filter %s has no taps" % f,
        "in_channels": r"the filter %s does not match the input %s, which has %d input channels" % (f, _text(shape), c),
        "out_channels": r"the filter %s gives %d output channels where the layer declares the output %s of %d channels"
                        % (f, o, _text(out), out[-1]),
        "bias_count": r"the bias %s does not match the filter's %d output channels" % (
            _text(g.weights[n].get("bias", np.zeros(0)).shape), o),
        "declared": r"the layer declares the output %s where its input %s, filter, strides, dilations and padding give "
                    r"%s" % (_text(out), _text(shape), _text(shape[:-1] + [o])),
        "input_rank": r"the input %s is not a 4-D NHWC shape" % _text(shape),
        "output_rank": r"the declared output %s is not a 4-D NHWC shape" % _text(out)}[what]
    return None, dict(what=what, filter=list(filt), declared=out), r"Conv node '%s': %s" % (n, pattern)


# (form, input shapes it takes), drawn in turn
FORMS = [(const_value, _any_rank), (window, _image), (slice_masks, _any_rank), (window_absent, _image),
         (slice_refused, _any_rank), (fill_shared, _any_rank), (weighted_checks, _image), (window, _image),
         (conv_group, _image), (slice_masks, _any_rank), (window_absent, _image), (slice_refused, _any_rank),
         (fill_shared, _any_rank), (window, _image), (weighted_checks, _image)]


def draw(seed, index):
    """The model `index` of the route when it is one of FORMS' turn, else None."""
    if index < 2 * len(SCHEDULE) or index % EVERY != 4:
        return None
    cycle, place = divmod(index // EVERY, len(FORMS))
    form, shape_of = FORMS[place]
    # how many times the form was drawn before (from an offset of the seed's), which walks its table
    ahead = [f for f, _ in FORMS]
    turn = int(np.random.default_rng([seed, ROUTE_ID, 7]).integers(60)) + cycle * ahead.count(form) + \
        ahead[:place].count(form)
    rng = np.random.default_rng([seed, ROUTE_ID, index, 7])
    for _ in range(20):
        g = Graph()
        shape = shape_of(rng)
        feed = rng.standard_normal(shape).astype(np.float32)
        g.ir.node("x", "DataInput", shape=shape)
        made = form(rng, g, "x", feed.astype(np.float64), turn)
        if made is not None:
            break
    y, drawn, refusal = made
    files = {"m.pb": g.ir.graph.SerializeToString()}
    if g.weights:
        files["m.npy"] = _weight_file(g.weights, 3)
    values = [] if refusal else [y]
    return Case("mmdnn", seed, index, dict(input=shape, layers=[dict(kind=form.__name__, **drawn)],
                                           weight_file="present" if g.weights else "absent"),
                files, "m", {}, {"x": feed}, [("float",)] * len(values), reference=values, refusal=refusal)
