"""MMdnn IR route, forms drawn in turn: one later model in EVERY gives its place to a row of FORMS,
a small graph over one input built from a generator of its own, so that the route's other models
stay as they were. Each row walks its table of forms in turn (from an offset drawn by the seed).

Rows checked by value: the route's StridedSlice over data whose every axis may hold several
elements, its masks of no bits absent or written as 0, the ellipsis and new-axis masks too (an
absent one reads as no bits); a StridedSlice leaving out all its mask attributes, none, or each
alone, over a first axis taken from past its start to before its end, where what an absent mask
reads as decides the values; a Fill whose dims or value (or the Shape or Identity
producing them) another node reads too (a second Fill, or a Mul by the value), which stay for it.
Rows the converter must refuse, naming the node and the reason: a Const whose value is no tensor (a
list, an int, a float, a text, a flag, or no value at all); a StridedSlice with an ellipsis or a
new-axis mask, shrinking an axis at an element past either end, or stepping by another stride than
one; a window list (Conv's strides and dilations, Pool's kernel_shape and strides,
MaxPoolWithArgmax's ksize and strides) that is not [1, h, w, 1] with h and w positive (another
length, another batch or channel entry, a height or width below one) or is absent where the layer
has no value for it; a Conv of groups (depthwise or not); a Conv whose filter, bias, data or
declared output does not fit, a Pool of data not 4-D or of a window in the padding alone, a
MaxPoolWithArgmax of another padding than SAME and VALID; a Split of its part count left out, 0 or
negative, an Unpack of its count left out (split_counts, with a Pack and an Unpack leaving out their
defaulted attributes, by value); a Transpose, StridedSlice, Slice, Split, Pad or reduction given the
list it reads from an operand as attributes (attribute_form); a Conv or Pool whose pads are not
[0, top, left, 0, 0, bottom, right, 0] (window_pads); a graph without its weight file, whose
Conv, FullyConnected or BatchNorm takes random weights, by value where they cannot show (unweighted),
or refused."""

import re

import numpy as np

from verify.core import Case, Mismatch, Sweep, pick
from verify.route_mmdnn import ROUTE_ID, SCHEDULE, Graph, _weight_file, strided_slice

EVERY = 6   # one model in EVERY past the schedule's first two turns gives its place to a row


def _text(values):
    return re.escape("[%s]" % ", ".join(str(int(v)) for v in values))


def _image(rng):
    return [1, int(rng.integers(2, 7)), int(rng.integers(2, 7)), int(rng.integers(1, 4))]


def _any_rank(rng):
    return [int(rng.integers(1, 5)) for _ in range(int(rng.integers(1, 5)))]


def _ints(g, values):
    n = g.name("ints")
    held = np.asarray(values, np.int32)
    g.ir.const(n, held, packed=held.ndim > 0)   # (a scalar is given as a list)
    return n


def _empty(g):
    """An integer value of no elements (a Fill of the dims [0]: a Const of none is not imported)."""
    n = g.name("empty")
    g.ir.node(n, "Fill", [_ints(g, [0]), _ints(g, [1])], shape=[0])
    return n


def const_value(rng, g, x, v, turn):
    """A Const whose `value` is not a tensor, or a tensor of the data's shape holding no values in
    its list (which the importer leaves out, printing "empty const"), read by an Add of the data."""
    held = ["list", "int", "float", "text", "flag", "absent", "no values"][turn % 7]
    c = g.name("const")
    y = g.name("add")
    if held == "no values":
        g.ir.const(c, np.zeros(v.shape, np.float32), packed=False).attr["value"].tensor.ClearField("float_val")
        g.ir.node(y, "Add", [x, c], shape=list(v.shape))
        return None, dict(value=held), r"Graph doesn't contain required node: %s\nwhile importing node '%s'" % (c, y)
    attrs = {"list": {"value": [int(d) for d in rng.integers(-3, 4, size=int(rng.integers(1, 4)))]},
             "int": {"value": int(rng.integers(-3, 4))}, "float": {"value": float(rng.uniform(-2, 2))},
             "text": {"value": "1"}, "flag": {"value": True}, "absent": {}}[held]
    g.ir.node(c, "Const", shape=[], **attrs)
    g.ir.node(y, "Add", [x, c], shape=list(v.shape))
    return None, dict(value=held), r"KeyError: 'value'\n.*'%s'" % c


def slice_masks(rng, g, x, v, turn):
    """The route's StridedSlice over data whose every axis may hold several elements, each mask of
    no bits absent or written as 0 (the graph's generator of lean attributes), the ellipsis and
    new-axis masks absent or written as 0."""
    for _ in range(20):
        made = strided_slice(rng, g, x, v)
        if made is not None and "refused" not in made[2]:
            break
        del g.ir.graph.node[1:]   # (the input alone stays)
    else:
        return None
    n, y, form = made
    node = g.ir.graph.node[-1]
    for key in ("ellipsis_mask", "new_axis_mask"):
        if rng.integers(2):
            node.attr[key].i = 0
    return y, dict(begin=form["begin"], end=form["end"], masks={k: node.attr[k].i for k in sorted(node.attr.keys() - {"_output_shapes"})}), None


# Which mask attributes a StridedSlice leaves out: all, none, or each alone.
MASK_KEYS = ["begin_mask", "end_mask", "shrink_axis_mask", "ellipsis_mask", "new_axis_mask"]
LEFT_OUT = [MASK_KEYS, []] + [[k] for k in MASK_KEYS]


def mask_defaults(rng, g, x, v, turn):
    """A StridedSlice leaving out the mask attributes of LEFT_OUT's entry in turn (the others written,
    holding bits of the axes past the first), whose first axis is taken from an element past its
    start to one before its end, where a mask bit there would take more: what an absent mask reads
    as decides the values."""
    left = LEFT_OUT[turn % len(LEFT_OUT)]
    d = v.shape[0]
    if d < 3:
        return None
    b0 = int(rng.integers(1, d - 1))
    e0 = int(rng.integers(b0 + 1, d))
    begin, end = [pick(rng, [b0, b0 - d])], [pick(rng, [e0, e0 - d])]
    index = [slice(b0, e0)]
    masks = dict.fromkeys(MASK_KEYS, 0)
    kinds = ["range"] + [k for k in ("shrink", "begin", "end") if k + ("_axis_mask" if k == "shrink" else "_mask")
                         not in left]
    for i in range(1, int(rng.integers(1, v.ndim + 1))):
        b, e = int(rng.integers(0, v.shape[i])), int(rng.integers(0, v.shape[i] + 1))
        kind = pick(rng, kinds)
        begin.append(b)
        end.append(b + 1 if kind == "shrink" else e)
        if kind != "range":
            masks["shrink_axis_mask" if kind == "shrink" else kind + "_mask"] |= 1 << i
        index.append(b if kind == "shrink" else slice(None if kind == "begin" else b, None if kind == "end" else e))
    y = v[tuple(index)]
    if y.size == 0:
        return None
    written = {k: m for k, m in masks.items() if k not in left}
    names = [_ints(g, begin), _ints(g, end), _ints(g, [1] * len(begin))]
    n = g.name("slice")
    node = g.ir.node(n, "StridedSlice", [x] + names, shape=list(y.shape), **written)
    return y, dict(left_out=left, begin=begin, end=end, masks={k: node.attr[k].i for k in MASK_KEYS if k in node.attr}), None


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


# How a window layer's pads break [0, top, left, 0, 0, bottom, right, 0] (window_pads)
PADS_FAULTS = ["length", "batch head", "channel head", "batch tail", "channel tail", "negative", "overflow"]


def window_pads(rng, g, x, v, turn):
    """A 1 x 1 Conv or Pool whose pads break [0, top, left, 0, 0, bottom, right, 0] one way (the ways
    in turn): another count of entries, the batch or the channels padded before or after, or a
    spatial amount below zero; or a Conv padded by amounts whose sum with its data's extent leaves the
    64-bit range, refused as declaring another output than the window gives."""
    fault = PADS_FAULTS[turn % len(PADS_FAULTS)]
    pads = [0, int(rng.integers(0, 2)), int(rng.integers(0, 2)), 0, 0, int(rng.integers(0, 2)),
            int(rng.integers(0, 2)), 0]
    if fault == "length":
        pads = pick(rng, [pads[:4], pads[1:3] + pads[5:7], pads + [0], pads[:7]])
    elif fault == "negative":
        pads[pick(rng, [1, 2, 5, 6])] = -int(rng.integers(1, 3))
    elif fault == "overflow":
        axis = int(rng.integers(1, 3))
        pads = [0] * 8
        pads[axis], pads[axis + 4] = 2 ** 62, 2 ** 62
    else:
        pads[{"batch head": 0, "channel head": 3, "batch tail": 4, "channel tail": 7}[fault]] = int(rng.integers(1, 3))
    op = "Conv" if fault == "overflow" else pick(rng, ["Conv", "Pool"])
    n = g.name("window")
    c = v.shape[3]
    if op == "Conv":
        o = int(rng.integers(1, 4))
        g.weights[n] = {"weights": rng.standard_normal((1, 1, c, o)).astype(np.float32)}
        g.ir.node(n, "Conv", [x], shape=list(v.shape[:3]) + [o], kernel_shape=[1, 1, c, o], strides=[1, 1, 1, 1],
                  use_bias=False, pads=pads)
        if fault == "overflow":
            given = list(v.shape[:3]) + [o]
            given[axis] = -1
            return None, dict(op=op, fault=fault, pads=pads), (
                r"Conv node '%s': the layer declares the output %s where its input %s, filter, strides, dilations and "
                r"padding give %s" % (n, _text(list(v.shape[:3]) + [o]), _text(v.shape), _text(given)))
    else:
        g.ir.node(n, "Pool", [x], shape=list(v.shape), pooling_type=pick(rng, ["MAX", "AVG"]),
                  kernel_shape=[1, 1, 1, 1], strides=[1, 1, 1, 1], pads=pads)
    return None, dict(op=op, fault=fault, pads=pads), (
        r"%s node '%s': pads %s is not a \[0, top, left, 0, 0, bottom, right, 0\] list of amounts" % (op, n, _text(pads)))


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
    """A Conv of another group than one: depthwise (a group for every input channel) or not, now and
    then over data of three dimensions."""
    c = v.shape[3]
    group = pick(rng, [c, c, c + 1, 0, -1] if c > 1 else [2, 3, 0, -1])
    n = g.name("conv")
    o = int(rng.integers(1, 4))
    flat = bool(rng.integers(3) == 0)   # over data not 4-D, whose channels the error cannot name
    if flat:
        r = g.name("reshape")
        g.ir.node(r, "Reshape", [x], shape=[1, int(v.size) // c, c])
        x = r
    g.weights[n] = {"weights": rng.standard_normal((1, 1, 1, o)).astype(np.float32)}
    g.ir.node(n, "Conv", [x], shape=list(v.shape[:3]) + [o], kernel_shape=[1, 1, 1, o], strides=[1, 1, 1, 1],
              use_bias=False, group=group)
    if flat:
        pattern = (r"Lumeta does not support grouped convolutions that are not depthwise\. \(Conv node '%s' has group "
                   r"%d\)") % (n, group)
    elif group > 1 and group == c:
        pattern = (r"Conv node '%s' is depthwise \(group %d over %d input channels\): grouped and depthwise Conv "
                   r"layers are not converted") % (n, group, c)
    else:
        pattern = (r"Lumeta does not support grouped convolutions that are not depthwise\. \(Conv node '%s' has group "
                   r"%d over %d input channels\)") % (n, group, c)
    return None, dict(group=group, channels=c, flat=flat), pattern


def weighted_checks(rng, g, x, v, turn):
    """A Conv, Pool or MaxPoolWithArgmax that breaks one of its checks: a filter of another rank, of no
    taps, of other input or output channels than the data and the layer, a bias of another count, an
    output declared other than the window gives, data or a declared output not 4-D; a Pool of data
    not 4-D or with a window lying in the padding alone (ahead of the data or behind it); a MaxPoolWithArgmax of another padding."""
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
        # the first window before the data (padded ahead) or the last one after it (padded behind)
        amounts = [0, int(rng.integers(1, 3)), 0, 0] if rng.integers(2) else [0, 0, int(rng.integers(1, 3)), 0]
        head, tail = (amounts, [0, 0, 0, 0]) if rng.integers(2) else ([0, 0, 0, 0], amounts)
        out = [shape[0], shape[1] + amounts[1], shape[2] + amounts[2], shape[3]]
        g.ir.node(n, "Pool", [x], shape=out, pooling_type=pick(rng, ["MAX", "AVG"]), kernel_shape=[1, 1, 1, 1],
                  strides=[1, 1, 1, 1], pads=head + tail)
        return None, dict(what=what, head=head, tail=tail), (
            r"Pool node '%s': a window of \[1, 1, 1, 1\] over the input %s padded by %s and %s lies in the padding "
            r"alone" % (n, _text(shape), _text(head), _text(tail)))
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


SHAPE_CHECKS = ["squeeze_differ", "squeeze_extent", "expand_empty", "expand_axis", "slice_block", "split_empty",
                "split_parts", "split_axis", "pack_shapes", "pack_count", "reduce_axis", "reduce_twice",
                "strided_count", "strided_ends", "broadcast", "softmax_dim", "concat_unknown",
                "concat_declared", "concat_extents", "concat_none", "concat_suggested", "concat_one", "split_declared",
                "transpose_perm"]


def shape_checks(rng, g, x, v, turn):
    """A shape operation (or an element-wise one, a softmax) whose operands or attributes do not fit
    its input: Squeeze's two lists differing or naming an axis not of one element; ExpandDims of an
    empty axis or of one outside the rank; a Slice block outside the input; Split of an empty axis,
    into parts that do not divide the axis or along an axis outside; Pack of inputs of other shapes
    or another count than N; a reduction over an axis outside or over one twice; a StridedSlice of
    more begin values than axes or of as many ends as begins; an Add of operands that do not broadcast; a softmax dim outside the rank; a Concat without an axis
    that declares no output or one its inputs join into along no axis or several (an operand whose
    extent sums with the data's to the declared one along an axis off which they differ), of inputs
    that do not join along its axis, or of none (with an axis or without); a Split declaring a later
    output of another shape than its part; a Transpose whose permutation is shorter or longer than
    the rank or names a dimension outside it. A Concat of the data alone without an axis, by value."""
    what = SHAPE_CHECKS[turn % len(SHAPE_CHECKS)]
    shape, r = list(v.shape), v.ndim
    n = g.name(what)
    k = int(rng.integers(r))
    failed = r"Shape propagation failed at node %s\n" % n
    if what in ("squeeze_differ", "squeeze_extent"):
        ones = [i for i, d in enumerate(shape) if d == 1]
        if what == "squeeze_differ":
            if not ones:
                return None
            dims, axes = [ones[0]], pick(rng, [[], [ones[0] - r]] if len(ones) == 1 else [[], ones[1:]])
            g.ir.node(n, "Squeeze", [x], shape=[d for i, d in enumerate(shape) if i != ones[0]], squeeze_dims=dims,
                      axes=axes)
            return None, dict(what=what, dims=dims, axes=axes), (
                r"Squeeze node '%s' gives squeeze_dims %s and axes %s, which differ" % (n, _text(dims), _text(axes)))
        a = pick(rng, [i for i, d in enumerate(shape) if d != 1] + [r, -r - 1])
        g.ir.node(n, "Squeeze", [x], shape=shape, **{pick(rng, ["squeeze_dims", "axes"]): [a]})
        return None, dict(what=what, axis=a), failed + (
            r"Cannot select an axis to squeeze which has size not equal to one: axis %d of the input %s" % (a, _text(shape)))
    if what in ("expand_empty", "expand_axis"):
        a = pick(rng, [r + 1, r + 2, -r - 2]) if what == "expand_axis" else None
        axis = _empty(g) if a is None else _ints(g, pick(rng, [[a], a]))
        g.ir.node(n, "ExpandDims", [x, axis], shape=shape + [1])
        return None, dict(what=what, axis=a), (r"the axis of ExpandDims node '%s' is empty" % n if a is None else
                                               failed + r"Invalid axis in Expand Dims: axis %d for an input of rank %d"
                                               % (a, r))
    if what == "slice_block":
        d = shape[k]
        b, size = pick(rng, [(-1, 1), (d + 1, -1), (0, -2), (0, d + 1), (d, 1)])
        begin, sizes = [0] * (k + 1), [-1] * (k + 1)
        begin[k], sizes[k] = b, size
        g.ir.node(n, "Slice", [x, _ints(g, begin), _ints(g, sizes)], shape=shape)
        return None, dict(what=what, axis=k, begin=b, size=size), failed + (
            r"the block of begin %d and size %d along axis %d does not lie inside the input %s" % (b, size, k, _text(shape)))
    if what == "transpose_perm":
        # a permutation of another length than the rank, or naming a dimension outside it
        perm = [int(i) for i in rng.permutation(r)]
        how = pick(rng, ["shorter", "longer", "outside"]) if r > 1 else pick(rng, ["longer", "outside"])
        if how == "shorter":
            perm = [i for i in perm if i != r - 1]
        elif how == "longer":
            perm.append(pick(rng, [0, r]))
        else:
            perm[int(rng.integers(r))] = pick(rng, [r, r + 1, -r - 1])
        g.ir.node(n, "Transpose", [x, _ints(g, perm)], shape=shape)
        return None, dict(what=what, perm=perm), failed + (
            r"the permutation %s does not name each dimension of the input %s once" % (_text(perm), _text(shape)))
    if what == "split_declared":
        # a Split declaring a later output of another shape than its part
        parts = pick(rng, [p for p in range(1, 5) if shape[k] % p == 0])
        if parts < 2:
            return None
        part = list(shape)
        part[k] //= parts
        later = int(rng.integers(1, parts))
        wrong = list(part)
        wrong[k] += 1
        g.ir.node(n, "Split", [_ints(g, [k]), x], shapes=[wrong if i == later else part for i in range(parts)],
                  num_split=parts)
        return None, dict(what=what, parts=parts, later=later), (
            r"Split node '%s' declares the output %d %s where its operands give %s: a layer of another shape than "
            r"the model's is not converted" % (n, later, _text(wrong), _text(part)))
    if what.startswith("split"):
        parts = int(rng.integers(2, 5))
        a = k
        if what == "split_parts":
            divisors = [p for p in range(2, 6) if shape[k] % p]
            parts = pick(rng, divisors)
        elif what == "split_axis":
            a = pick(rng, [r, r + 1, -r - 1])
        axis = _empty(g) if what == "split_empty" else _ints(g, [a])
        g.ir.node(n, "Split", [axis, x], shapes=[shape] * parts, num_split=parts)
        return None, dict(what=what, axis=a, parts=parts), (
            r"the axis of Split node '%s' is empty" % n if what == "split_empty" else failed + (
                r"the input %s does not split into %d equal parts along axis %d" % (_text(shape), parts, k)
                if what == "split_parts" else r"the axis %d is outside the input %s" % (a, _text(shape))))
    if what in ("pack_shapes", "pack_count"):
        other, given = x, 2
        if what == "pack_shapes":
            other = g.name("other")
            g.ir.const(other, np.ones(shape[:-1] + [shape[-1] + 1], np.float32))
        else:
            given = pick(rng, [1, 3])
        g.ir.node(n, "Pack", [x, other], shape=[2] + shape, N=given, axis=0)
        listed = ", ".join(_text(s) for s in [shape, shape if other == x else shape[:-1] + [shape[-1] + 1]])
        return None, dict(what=what, n=given), failed + (
            r"the inputs %s \(N %d\) do not stack along axis 0 \(they must be as many as N and of one shape, the axis "
            r"within -\(rank \+ 1\) \.\. rank\)" % (listed, given))
    if what in ("reduce_axis", "reduce_twice"):
        axes = [pick(rng, [r, -r - 1, r + 2])] if what == "reduce_axis" else pick(rng, [[k, k], [k, k - r]])
        if what == "reduce_twice" and axes[0] == axes[1]:
            pattern = r"the axes %s name an axis twice" % _text(axes)
        elif what == "reduce_twice":
            return None
        else:
            pattern = r"the axis %d is outside the input %s" % (axes[0], _text(shape))
        g.ir.node(n, pick(rng, ["Sum", "Mean", "Max", "Min", "Prod"]), [x, _ints(g, axes)], shape=shape, keep_dims=True)
        return None, dict(what=what, axes=axes), failed + pattern
    if what in ("strided_count", "strided_ends"):
        count = r + 1 if what == "strided_count" else int(rng.integers(1, r + 1))
        ends = count if what == "strided_count" else count + pick(rng, [1, -1] if count > 1 else [1, 2])
        g.ir.node(n, "StridedSlice", [x, _ints(g, [0] * count), _ints(g, [1] * ends), _ints(g, [1] * count)], shape=shape)
        return None, dict(what=what, begins=count, ends=ends), failed + (
            r"All items in axes must be less than the rank of input: %d begin values for the input %s" % (count, _text(shape))
            if what == "strided_count" else r"%d begin values and %d end values" % (count, ends))
    if what == "broadcast":
        other = list(shape)
        other[k] = shape[k] + 1 if shape[k] > 1 else 2
        if shape[k] == 1:
            return None
        c = g.name("other")
        g.ir.const(c, np.ones(other, np.float32))
        op = pick(rng, ["Add", "Sub", "Mul", "RealDiv"])
        g.ir.node(n, op, [x, c], shape=shape)
        return None, dict(what=what, op=op, other=other), (
            r"%s node '%s': operand 1 of shape %s does not broadcast with %s" % (op, n, _text(other), _text(shape)))
    if what.startswith("concat"):
        other = list(shape)
        other[k] += 1
        c = g.name("other")
        g.ir.const(c, np.ones(other, np.float32))
        if what == "concat_unknown":
            g.ir.node(n, "Concat", [x, x])
            return None, dict(what=what), (r"Concat node '%s' has no axis attribute and declares no output shape: the "
                                           r"axis it joins along is not known" % n)
        if what == "concat_declared":
            # the data joined with itself along axis a doubles its extent there; one more on every
            # axis is that along none (but for a single element)
            declared = [d + 1 for d in shape]
            if declared == [2]:
                return None
            g.ir.node(n, "Concat", [x, x], shape=declared)
            return None, dict(what=what, declared=declared), (
                r"Concat node '%s' has no axis attribute, and its inputs join into the declared output %s along no axis"
                % (n, _text(declared)))
        if what == "concat_suggested":
            # an operand whose extent along axis a sums with the data's to the declared output's,
            # where the two differ off that axis (or in rank): no axis joins them
            a = k if r > 1 else 0
            other = list(shape)
            other[a] = int(rng.integers(1, 4))
            if r > 1:
                j = pick(rng, [i for i in range(r) if i != a])
                other[j] += int(rng.integers(1, 3))
            else:
                other.append(int(rng.integers(1, 3)))
            declared = list(shape)
            declared[a] += other[a]
            c = g.name("other")
            g.ir.const(c, np.ones(other, np.float32))
            inputs = [c, x] if rng.integers(4) == 0 else [x, c]
            g.ir.node(n, "Concat", inputs, shape=declared)
            return None, dict(what=what, declared=declared, other=other), (
                r"Concat node '%s' has no axis attribute, and its inputs join into the declared output %s along no axis"
                % (n, _text(declared)))
        if what == "concat_extents":
            axis = pick(rng, [i for i in range(r) if i != k] + [i - r for i in range(r) if i != k]) if r > 1 else None
            if axis is None:
                return None
            g.ir.node(n, "Concat", [x, c], shape=shape, axis=axis)
            return None, dict(what=what, axis=axis, other=other), failed + (
                r"the inputs %s, %s do not join along axis %d \(they must have one rank and equal extents off the "
                r"axis\)" % (_text(shape), _text(other), axis))
        if what == "concat_one":
            # the data alone, without an axis: it joins into itself along any axis, by value
            g.ir.node(n, "Concat", [x], shape=shape)
            return v, dict(what=what), None
        given = bool(rng.integers(2))
        g.ir.node(n, "Concat", [], shape=shape, **({"axis": 0} if given else {}))
        return None, dict(what=what, axis=given), failed + r"the node has no inputs"
    dim = pick(rng, [r, r + 1, -r - 1])
    op = pick(rng, ["Softmax", "Log_softmax"])
    g.ir.node(n, op, [x], shape=shape, dim=dim)
    return None, dict(what=what, op=op, dim=dim), (
        r"softmax dim %d of node '%s' is out of range for an input of rank %d" % (dim, n, r))


# The translators that read a list from a constant operand at input 1 and refuse it given as an
# attribute, with the attributes each refuses (in the order its error names them); the reductions
# share one.
ATTRIBUTE_FORMS = [("Transpose", ["perm"]), ("StridedSlice", ["starts", "ends", "strides"]),
                   ("Slice", ["starts", "ends", "strides", "axes"]), ("Split", ["axis", "split"]), ("Pad", ["pads"]),
                   ("reduction", ["axes", "keepdims"])]


def attribute_form(rng, g, x, v, turn):
    """A Transpose, StridedSlice, Slice, Split, Pad or reduction (in turn) given the list it reads
    from a constant operand as attributes instead (some of them, or one), beside its data, no operand
    or a control input alone (which is no operand): refused, naming the attributes and the operands."""
    op, keys = ATTRIBUTE_FORMS[turn % len(ATTRIBUTE_FORMS)]
    if op == "reduction":
        op = pick(rng, ["Sum", "Mean", "Max", "Min", "Prod"])
    shape, r = list(v.shape), v.ndim
    k = int(rng.integers(r))
    chosen = [a for a in keys if rng.integers(2)] or [pick(rng, keys)]
    values = {"starts": [0] * r, "ends": shape, "strides": [1] * r, "axes": list(range(r)),
              "perm": [int(i) for i in rng.permutation(r)], "axis": k, "split": [shape[k]], "keepdims": True,
              "pads": [0] * (2 * r)}
    inputs = pick(rng, [[x], [x], [], ["^" + x], [x, "^" + x]])
    count = sum(not i.startswith("^") for i in inputs)
    n = g.name("attributes")
    g.ir.node(n, op, inputs, shape=shape, **{a: values[a] for a in chosen})
    given = ", ".join("'%s'" % a for a in chosen)
    return None, dict(op=op, attrs=chosen, inputs=inputs), (
        r"%s node '%s' gives %s as attributes, with %d operand%s: that form is not converted \(the importer reads "
        r"these values from a constant operand at input 1\)" % (op, n, given, count, "" if count == 1 else "s"))


LAYER_CHECKS = ["pad_rows", "pad_flat", "pad_attribute", "fc_weights_rank", "fc_features", "fc_bias", "fc_declared",
                "fc_rank", "matmul_vector", "bn_rank", "fill_value_empty", "const_list", "const_type", "const_extent",
                "rnn_mode", "gru_rank", "const_packed_scalar", "fill_negative", "pad_mode", "matmul_batched",
                "matmul_rank_one", "gru_blob"]


def _listed_const(g, dtype, values, shape, listed):
    """A Const of the type code `dtype` and `shape` whose values are in the list `listed`."""
    c = g.name("const")
    t = g.ir.node(c, "Const").attr["value"].tensor
    t.dtype = dtype
    for d in shape:
        t.tensor_shape.dim.add().size = d
    getattr(t, listed).extend(values)
    return c


def layer_checks(rng, g, x, v, turn):
    """A Pad, FullyConnected, MatMul, BatchNorm, Fill, Const or CudnnRNN that breaks one of its
    checks: paddings of another row count than four (or four for data of other dimensions) or not
    [rank, 2], given as an attribute, or of another mode than constant; a FullyConnected's weights of
    another rank, features or units than its input and its declared output, of another bias count,
    or over data of one dimension; a MatMul transposing a constant vector, of a vector or of a stack
    of matrices; a BatchNorm of data below four dimensions; a Fill of an empty value; a Const holding its
    values in another list than its type's, of a type not read, or of a negative extent; a
    CudnnRNN of another mode than GRU, over data below three dimensions or of a scalar blob; a Const packing a scalar;
    a Fill of a negative extent."""
    from lumeta_oxa import mmdnn_ir_pb2 as pb
    what = LAYER_CHECKS[turn % len(LAYER_CHECKS)]
    shape, r = list(v.shape), v.ndim
    n = g.name(what)
    failed = r"Shape propagation failed at node %s\n" % n
    if what in ("fc_rank", "matmul_vector", "bn_rank", "gru_rank") or (what == "pad_rows" and r == 4):
        rank = {"fc_rank": 1, "matmul_vector": 2, "gru_rank": int(rng.integers(1, 3))}.get(what, int(rng.integers(1, 4)))
        if what == "pad_rows":
            rank = pick(rng, [1, 2, 3, 5])
        flat = [int(v.size)] if rank == 1 else [1] * (rank - 1) + [int(v.size)]
        x, shape, r = g.name("reshape"), flat, rank
        g.ir.node(x, "Reshape", ["x"], shape=flat)
    if what == "pad_rows":
        rows = pick(rng, [r, 4])   # (a row for each dimension of the data, or the four the layer pads)
        g.ir.node(n, "Pad", [x, _ints(g, [[0, 0]] * rows)], shape=shape)
        return None, dict(what=what, rank=r, rows=rows), failed + (
            r"the paddings of %d rows for the input %s \(the pad layer pads 4-D data, one row per dimension\)"
            % (rows, _text(shape)))
    if what == "pad_flat":
        paddings = pick(rng, [[0] * (2 * r), [[0, 0, 0]] * r, [[0]] * r])
        g.ir.node(n, "Pad", [x, _ints(g, paddings)], shape=shape)
        return None, dict(what=what, paddings=paddings), r"the paddings of Pad node '%s' are not a \[rank, 2\] array" % n
    if what == "pad_mode":
        mode = pick(rng, ["REFLECT", "SYMMETRIC", "reflect", "Symmetric", "EDGE"])
        g.ir.node(n, "Pad", [x, _ints(g, [[0, 0]] * r)], shape=shape, mode=mode)
        return None, dict(what=what, mode=mode), r"Pad node '%s' uses mode %s; only constant padding is supported" % (
            n, mode)
    if what in ("matmul_batched", "matmul_rank_one"):
        # a matrix times a stack of matrices, or a vector and a matrix either way round
        k = int(v.size)
        if what == "matmul_batched":
            a_shape, b_shape = [1, k], [1, k, 2]
        else:
            a_shape, b_shape = pick(rng, [([k], [k, 2]), ([1, k], [k])])
        a = g.name("reshape")
        g.ir.node(a, "Reshape", [x], shape=a_shape)
        b = g.name("b")
        g.ir.const(b, np.ones(b_shape, np.float32))
        g.ir.node(n, "MatMul", [a, b], shape=[1, 2])
        texts = (_text(a_shape), _text(b_shape))
        return None, dict(what=what, a=a_shape, b=b_shape), (
            r"MatMul node '%s': the operands %s and %s are not both matrices: batched products of operands above two "
            r"dimensions are not converted" % ((n,) + texts) if what == "matmul_batched" else
            failed + r"the operands %s and %s do not multiply as matrices" % texts)
    if what == "pad_attribute":
        g.ir.node(n, "Pad", [x], shape=shape, pads=[0] * (2 * r))
        return None, dict(what=what), (r"Pad node '%s' gives 'pads' as attributes, with 1 operand: that form is not "
                                       r"converted \(the importer reads these values from a constant operand at "
                                       r"input 1\)" % n)
    if what.startswith("fc_"):
        if r == 1 and what != "fc_rank":
            return None   # (data of one dimension is refused before the weights are read)
        units = int(rng.integers(1, 4))
        features = int(np.prod(shape[1:])) if r > 1 else shape[0]
        weights = (features + (what == "fc_features"), units)
        if what == "fc_weights_rank":
            weights = pick(rng, [(features * units,), (features, units, 1)])
        held = {"weights": rng.standard_normal(weights).astype(np.float32)}
        if what == "fc_bias":
            held["bias"] = rng.standard_normal(units + pick(rng, [1, -1])).astype(np.float32)
        g.weights[n] = held
        declared = [shape[0], units + (what == "fc_declared")]
        if what == "fc_declared" and rng.integers(3) == 0:
            declared = []   # (a scalar: no last extent to hold the units)
        g.ir.node(n, "FullyConnected", [x], shape=declared, units=units, use_bias=what == "fc_bias")
        pattern = {
            "fc_weights_rank": r"the weights %s are not a 2-D \[features, units\] matrix" % _text(weights),
            "fc_features": r"the weights %s do not match the input %s of %d features" % (_text(weights), _text(shape),
                                                                                        features),
            "fc_bias": r"the bias %s does not match the layer's %d units" % (_text(held.get("bias", np.zeros(0)).shape), units),
            "fc_declared": r"the layer declares the output %s for an input %s and the layer's %d units" % (
                _text(declared), _text(shape), units)}.get(what)
        return None, dict(what=what, weights=list(weights), units=units, declared=declared), (
            r"FullyConnected node '%s': %s" % (n, pattern or r"the input %s has 1 dimension; the layer reads data of "
                                                              r"2 or more" % _text(shape)))
    if what == "matmul_vector":
        b = g.name("b")
        g.ir.const(b, np.ones(shape[-1], np.float32))
        g.ir.node(n, "MatMul", [x, b], shape=[shape[0], 1], transpose_b=True)
        return None, dict(what=what), r"ValueError: axes don't match array\nwhile importing node '%s' \(MatMul\)" % n
    if what == "bn_rank":
        g.ir.node(n, "BatchNorm", [x], shape=shape, epsilon=0.001)
        return None, dict(what=what, rank=r), (r"BatchNorm node '%s': the input %s has no channel axis 3; the layer "
                                               r"normalises NHWC data of 4 or more dimensions" % (n, _text(shape)))
    if what == "fill_value_empty":
        g.ir.node(n, "Fill", [_ints(g, shape), _empty(g)], shape=shape)
        return None, dict(what=what), r"the value of Fill node '%s' is empty" % n
    if what == "gru_blob":
        # data of three dimensions, a blob of none (a scalar)
        r3 = g.name("reshape")
        g.ir.node(r3, "Reshape", [x], shape=[1, 1, int(v.size)])
        g.ir.const("blob", np.ones((), np.float32), packed=False)
        g.ir.node(n, "CudnnRNN", [r3, "h0", "c0", "blob"], shape=[1, 1, 1], rnn_mode="gru")
        return None, dict(what=what), r"IndexError: list index out of range\nwhile importing node '%s' \(CudnnRNN\)" % n
    if what in ("rnn_mode", "gru_rank"):
        mode = pick(rng, ["lstm", "rnn_tanh", "rnn_relu", None]) if what == "rnn_mode" else "gru"
        g.ir.const("blob", np.ones(12, np.float32))
        g.ir.node(n, "CudnnRNN", [x, "h0", "c0", "blob"], shape=shape, **({"rnn_mode": mode} if mode else {}))
        return None, dict(what=what, mode=mode), (r"AssertionError: CudnnRNN import only supports GRU\nwhile importing "
                                                  r"node '%s'" % n if what == "rnn_mode" else
                                                  r"IndexError: list index out of range\nwhile importing node '%s' "
                                                  r"\(CudnnRNN\)" % n)
    if what == "fill_negative":
        dims = list(shape)
        dims[int(rng.integers(r))] = int(rng.integers(-3, 0))
        g.ir.node(n, "Fill", [_ints(g, dims), _ints(g, [1])], shape=shape)
        return None, dict(what=what, dims=dims), r"the value of Fill node '%s' has a negative extent in its shape %s" % (
            n, _text(dims))
    count = int(rng.integers(1, 4))
    if what == "const_packed_scalar":
        c = g.name("const")
        g.ir.const(c, np.float32(rng.standard_normal()), packed=True)
        pattern = (r"AssertionError: tf_shape is None!\nConst node '%s' packs its value \(tensor_content\) with a shape "
                   r"of no dimensions, a scalar: packed constants are read with a shape of one dimension or more" % c)
    elif what == "const_list":
        typed, listed, other = pick(rng, [(pb.DT_INT32, "int32", "int_val"), (pb.DT_FLOAT32, "float32", "float_val"),
                                          (pb.DT_INT64, "int64", "int64_val"), (pb.DT_BOOL, "bool", "bool_val")])
        into = pick(rng, [k for k in ("int_val", "float_val", "double_val", "int64_val") if k != other])
        c = _listed_const(g, typed, [1] * count, [count], into)
        pattern = r"Const node '%s' of type %s holds its %d values in %s, where %s holds the values of that type" % (
            c, listed, count, into, other)
    elif what == "const_type":
        code = pick(rng, [pb.DT_UNDEFINED, pb.DT_COMPLEX64, pb.DT_COMPLEX128, pb.DT_STRING, 40])
        c = _listed_const(g, code, [1.0] * count, [count], "float_val")
        pattern = r"ValueError: Type %d is not currently supported\nwhile importing node '%s'" % (code, c)
    else:
        extent = int(rng.integers(-3, 0))
        c = _listed_const(g, pb.DT_FLOAT32, [1.0] * count, [count, extent], "float_val")
        pattern = r"constant '%s' has a negative extent %d" % (c, extent)
    g.ir.node(n, "Add", [x, c], shape=shape)
    return None, dict(what=what), pattern


# Split, Unpack and Pack with their count or axis attributes left out or holding a value their
# input refuses (see split_counts)
SPLIT_COUNTS = ["split_absent", "split_zero", "split_negative", "unpack_absent", "pack_lean", "split_parts",
                "split_axis", "split_empty", "unpack_count", "unpack_lean", "pack_outside"]


def split_counts(rng, g, x, v, turn):
    """A Split of its `num_split` left out (which reads as no parts), 0 or negative, of parts that do
    not divide the axis, along an axis outside its input or of an empty axis operand; an Unpack of
    its `num` left out (no parts) or another count than its axis holds: each refused, naming the
    node. A Pack leaving out N (any count) and axis (0), and an Unpack leaving out axis (0), over
    inputs of any rank, by value."""
    what = SPLIT_COUNTS[turn % len(SPLIT_COUNTS)]
    shape, r = list(v.shape), v.ndim
    n = g.name(what)
    k = int(rng.integers(r))
    failed = r"Shape propagation failed at node %s\n" % n
    if what.startswith("split"):
        a = pick(rng, [k, k - r])
        parts = {"split_absent": None, "split_zero": 0, "split_negative": int(rng.integers(-3, 0))}.get(
            what, int(rng.integers(2, 5)))
        if what == "split_parts":
            divisors = [p for p in range(2, 6) if shape[k] % p]
            parts = pick(rng, divisors)
        elif what == "split_axis":
            a = pick(rng, [r, r + 1, -r - 1, -r - 2])
        axis = _empty(g) if what == "split_empty" else _ints(g, pick(rng, [[a], a]))
        g.ir.node(n, "Split", [axis, x], shapes=[shape] * max(parts or 1, 1),
                  **({} if parts is None else {"num_split": parts}))
        if what == "split_empty":
            pattern = r"the axis of Split node '%s' is empty" % n
        elif what == "split_axis":
            pattern = failed + r"the axis %d is outside the input %s" % (a, _text(shape))
        else:
            pattern = failed + r"the input %s does not split into %d equal parts along axis %d" % (
                _text(shape), parts or 0, k)
        return None, dict(what=what, axis=a, parts=parts), pattern
    if what in ("unpack_absent", "unpack_count"):
        a = pick(rng, [k, k - r, None])   # (left out: axis 0)
        k = 0 if a is None else k
        count = None if what == "unpack_absent" else pick(rng, [c for c in (0, 1, 2, 3, shape[k] + 1) if c != shape[k]])
        g.ir.node(n, "Unpack", [x], shapes=[shape[:k] + shape[k + 1:]] * max(count or 1, 1),
                  **({} if a is None else {"axis": a}), **({} if count is None else {"num": count}))
        return None, dict(what=what, axis=a, num=count), failed + (
            r"the input %s does not unpack into %d parts along axis %d" % (_text(shape), count or 0, a or 0))
    if what == "pack_outside":
        # nothing stacked, or the data twice along an axis outside -(rank + 1) .. rank
        axis = pick(rng, [r + 1, r + 2, -r - 2])
        inputs = [] if rng.integers(2) else [x, x]
        g.ir.node(n, "Pack", inputs, shape=[len(inputs)] + shape, axis=axis, N=len(inputs))
        return None, dict(what=what, axis=axis, count=len(inputs)), failed + (
            r"the inputs %s \(N %d\) do not stack along axis %d \(they must be as many as N and of one shape, the axis "
            r"within -\(rank \+ 1\) \.\. rank\)" % (", ".join([_text(shape)] * len(inputs)), len(inputs), axis))
    if what == "pack_lean":
        count = int(rng.integers(1, 4))
        g.ir.node(n, "Pack", [x] * count, shape=[count] + shape)
        return np.stack([v] * count), dict(what=what, count=count), None
    # an Unpack along axis 0 (left out), its pieces stacked again in another order by a Pack leaving
    # out N and axis
    if r < 2:
        return None
    order = [int(i) for i in rng.permutation(shape[0])]
    g.ir.node(n, "Unpack", [x], shapes=[shape[1:]] * shape[0], num=shape[0])
    p = g.name("pack")
    g.ir.node(p, "Pack", [n if i == 0 and rng.integers(2) else "%s:%d" % (n, i) for i in order], shape=shape)
    return v[order], dict(what=what, order=order), None

# What a graph without its weight file draws (unweighted)
UNWEIGHTED = ["conv", "conv_bias", "fully_connected", "batch_norm", "conv_no_kernel", "conv_bias_rank"]


def unweighted(rng, g, x, v, turn):
    """A graph without its weight file, whose weighted layer (the forms in turn) takes random weights:
    a Conv without or with a bias, a FullyConnected or a BatchNorm of the data times 0, the result
    of those with a random bias or statistics times 0 again, checked by value (zeros of the shape
    the layer declares: a FullyConnected's bias is 0); a Conv without its kernel_shape, or with a
    bias and a declared output of three dimensions, refused naming it."""
    what = UNWEIGHTED[turn % len(UNWEIGHTED)]
    _, h, w, c = v.shape
    zero = g.name("zero")
    g.ir.const(zero, np.zeros([1], np.float32))
    z = g.name("mul")
    g.ir.node(z, "Mul", [x, zero], shape=list(v.shape))
    n = g.name(what)
    kh, kw, o = int(rng.integers(1, h + 1)), int(rng.integers(1, w + 1)), int(rng.integers(1, 4))
    out = [1, h - kh + 1, w - kw + 1, o]
    if what.startswith("conv"):
        bias = what != "conv"
        declared = out[1:] if what == "conv_bias_rank" else out
        g.ir.node(n, "Conv", [z], shape=declared, strides=[1, 1, 1, 1], use_bias=bias,
                  **({} if what == "conv_no_kernel" else {"kernel_shape": [kh, kw, c, o]}))
        if what == "conv_no_kernel":
            return None, dict(what=what), r"Conv node '%s': the filter \[\] is not a 4-D \[H, W, in, out\] array" % n
        if what == "conv_bias_rank":
            return None, dict(what=what), r"IndexError: list index out of range\nwhile importing node '%s' \(Conv\)" % n
    elif what == "fully_connected":
        out = [1, o]
        g.ir.node(n, "FullyConnected", [z], shape=out, units=o, use_bias=bool(rng.integers(2)))
    else:
        out = list(v.shape)
        g.ir.node(n, "BatchNorm", [z], shape=out, epsilon=0.001, scale=bool(rng.integers(2)),
                  bias=bool(rng.integers(2)))
    y = n
    if what in ("conv_bias", "batch_norm"):
        y = g.name("mul")
        g.ir.node(y, "Mul", [n, zero], shape=out)
    return np.zeros(out), dict(what=what, node=n), None


# (form, input shapes it takes), drawn in turn
FORMS = [(const_value, _any_rank), (window, _image), (slice_masks, _any_rank), (window_absent, _image),
         (slice_refused, _any_rank), (fill_shared, _any_rank), (weighted_checks, _image), (window, _image),
         (conv_group, _image), (mask_defaults, _any_rank), (window_absent, _image), (slice_refused, _any_rank),
         (fill_shared, _any_rank), (window, _image), (weighted_checks, _image),
         (shape_checks, _any_rank), (layer_checks, _any_rank), (shape_checks, _any_rank), (layer_checks, _any_rank),
         (mask_defaults, _any_rank), (split_counts, _any_rank), (split_counts, _any_rank),
         (split_counts, _any_rank), (attribute_form, _any_rank), (window_pads, _image),
         (unweighted, _image)]


def draw(seed, index):
    """The model `index` of the route when it is one of FORMS' turn (and its row makes one), else None."""
    if index < 2 * len(SCHEDULE) or index % EVERY != 4:
        return None
    cycle, place = divmod(index // EVERY, len(FORMS))
    form, shape_of = FORMS[place]
    # how many times the form was drawn before (from an offset of the seed's), which walks its table
    ahead = [f for f, _ in FORMS]
    turn = int(np.random.default_rng([seed, ROUTE_ID, 7]).integers(60)) + cycle * ahead.count(form) + \
        ahead[:place].count(form)
    rng = np.random.default_rng([seed, ROUTE_ID, index, 7])
    lean = np.random.default_rng([seed, ROUTE_ID, index, 8])   # (attributes holding their default left out)
    return _row_case(seed, index, form, shape_of, turn, rng, lean)


def _row_case(seed, index, form, shape_of, turn, rng, lean):
    """The model of row `form` at `turn`, drawn by `rng` (`lean`: whether an attribute holding
    its default is left out); None where twenty draws make none."""
    for _ in range(20):
        g = Graph(lean=lean)
        shape = shape_of(rng)
        feed = rng.standard_normal(shape).astype(np.float32)
        g.ir.node("x", "DataInput", shape=shape)
        made = form(rng, g, "x", feed.astype(np.float64), turn)
        if made is not None:
            break
    else:
        return None
    y, drawn, refusal = made
    files = {"m.pb": g.ir.graph.SerializeToString()}
    if g.weights:
        files["m.npy"] = _weight_file(g.weights, 3)
    values = [] if refusal else [y]
    return Case("mmdnn", seed, index, dict(input=shape, layers=[dict(kind=form.__name__, **drawn)],
                                           weight_file="present" if g.weights else "absent"),
                files, "m", {}, {"x": feed}, [("float",)] * len(values), reference=values, refusal=refusal,
                judge=random_weights if drawn.get("what") in ("conv", "fully_connected") else None)


def random_weights(model, case):
    """The random weights a Conv or FullyConnected takes without its weight file are uniform in
    [0, 1) (README): the filter or matrix of the layer holds values there, not one value. (A file
    the round trip rewrote holds the layer under another name, its weights changed with it.)"""
    node = case.form["layers"][0]["node"]
    stored = model.run([np.zeros(model.layers[k].shape, np.float32) for k in model.inputs], upto=True)
    for layer in model.layers:
        if layer.op in ("conv2d", "dense") and layer.name == node:
            w = np.asarray(stored[layer.inputs[1]], np.float64)
            if w.size == 0 or w.min() < 0 or w.max() >= 1 or (w.size > 1 and w.min() == w.max()):
                raise Mismatch("weights", "layer %r: its random weights lie in [%g, %g], not spread over [0, 1)"
                               % (layer.name, w.min(initial=0), w.max(initial=0)))


def probe(seed, index):
    """The refusal probe beside model `index` (runner.probe_failures): a model of a row of FORMS
    that the converter must refuse, the rows, their turns and their choices swept over the run's
    models (verify.core.Sweep); None where a few draws give none."""
    own = Sweep([seed, ROUTE_ID, 7], index)
    lean = np.random.default_rng([seed, ROUTE_ID, index, 9])
    for _ in range(8):
        form, shape_of = pick(own, FORMS)
        case = _row_case(seed, index, form, shape_of, int(own.integers(1 << 16)), own, lean)
        if case is not None and case.refusal:
            return case
    return None
