"""The reference of a quant_channel conversion.

docs/usage.md, quant_channel: the int8 filter of each ordinary convolution (more than one output
channel; not grouped or depthwise, but for a depthwise one over a single input channel) that is
quantised per tensor (one scale, or one zero point for every channel: each channel then spreads
from its own scale) gets one scale per output channel. Each channel's codes, less the zero point,
are spread over the int8 range: the largest magnitude becomes 127, the channel's scale the
tensor's scale times that magnitude / 127 (an all-zero channel keeps the tensor's), and every code
is rounded to it (half to even), zero point 0; an integer bias follows to the input scale times
each channel's scale (a channel's scale no finer than keeps its bias within int32). The file then
computes with other weights than the source, by design: it must compute what the source computes
with the weights re-rounded so.

quant_tensor gives each per-channel filter one scale instead (tensor_codes): the largest of its
channels', among those that hold a weight, every code rounded to it, the bias following.

reference(case, workdir) writes the source again with its filters re-rounded by that rule, from the
source's own codes (for the convolution alone where another operator reads the filter too, as the
file re-rounds the convolution's own copy), and computes it with the route's outside reference:
Arm NN or the numpy reading of TFLite's kernels (tflite_ref) for TFLite models, as the case's form
names it (the numpy reading where a depthwise filter becomes per channel, which Arm NN does not
take); a numpy reading of the QLinear operators for ONNX graphs. Each must first give the case's own reference for the source as
it is. (A QDQ convolution is a float one in the file: its filter is dequantised there.)"""

import collections
import re
import struct

import numpy as np

INT8 = np.iinfo(np.int8)


class NoReference(Exception):
    """The re-rounded source has no reference here: the text says why."""


def channel_codes(q, scale, zero, axis, bias=None):
    """int8 codes `q` re-quantised per channel along `axis`, as usage.md says: (codes, float32
    scales). `scale` and `zero`: one, or one per channel (a filter quantised per channel in one of
    them spreads each channel from its own). `bias`: the int32 bias codes that follow the scales,
    whose channels keep a scale at which they stay within int32."""
    shape = [1] * np.ndim(q)
    shape[axis] = -1
    count = np.shape(q)[axis]
    zero = np.broadcast_to(np.asarray(zero, np.int64).reshape(-1), (count,))
    centred = np.asarray(q, np.int64) - zero.reshape(shape)
    moved = np.moveaxis(centred, axis, 0)
    scale = np.broadcast_to(np.asarray(scale, np.float32).astype(np.float64).reshape(-1), (count,))
    real = centred * scale.reshape(shape)
    widest = np.abs(moved.reshape(moved.shape[0], -1)).max(axis=1)
    scales = np.where(widest > 0, scale * widest / 127.0, scale)
    if bias is not None:
        held = np.abs(np.asarray(bias, np.float64).reshape(-1))
        scales = np.maximum(scales, scale * held / float(np.iinfo(np.int32).max) * (1 + 1e-6))
    scales = scales.astype(np.float32)
    codes = np.clip(np.rint(real / scales.astype(np.float64).reshape(shape)), INT8.min, INT8.max)
    return codes.astype(np.int8), scales


def tensor_codes(q, scales, zeros, axis, force=False):
    """int8 codes `q` of one scale and zero point per channel along `axis` re-quantised to one
    scale, as usage.md says for quant_tensor: the largest of the channels' scales, taken among the
    channels that hold a weight (a code other than their zero point; all of them where none does:
    an all-zero channel's scale means nothing), every code rounded to it (half to even, saturated),
    zero point 0. With force_quant_tensor (`force`) the scale is taken among the channels whose zero
    point is 0 (where the zero points are given per channel and some are 0), and where more than one
    channel has a zero point other than 0 their weights are pruned: their codes become 0. (codes,
    the float32 scale, the channel whose scale it is)."""
    moved = np.moveaxis(np.asarray(q, np.int64), axis, 0)
    count = moved.shape[0]
    s = np.broadcast_to(np.asarray(scales, np.float32).astype(np.float64).reshape(-1), (count,))
    given = np.asarray(zeros, np.int64).reshape(-1)
    z = np.broadcast_to(given, (count,))
    off = np.flatnonzero(given)
    counts = np.ones(count, bool)
    if force and given.size == count and off.size < given.size:
        counts[off] = False
    holds = (moved.reshape(count, -1) != z[:, None]).any(axis=1)
    among = counts & (holds if (counts & holds).any() else True)
    k = int(np.flatnonzero(among)[np.argmax(s[among])])
    shape = [1] * np.ndim(q)
    shape[axis] = -1
    real = (np.asarray(q, np.int64) - z.reshape(shape)) * s.reshape(shape)
    codes = np.clip(np.rint(real / s[k]), INT8.min, INT8.max)
    if force and off.size > 1:
        codes = np.moveaxis(codes, axis, 0)
        codes[off] = 0
        codes = np.moveaxis(codes, 0, axis)
    return codes.astype(np.int8), np.float32(s[k]), k


def tensor_bias(b, old_scales, old_zeros, k, filter_scales, scale):
    """An integer bias of scales `old_scales` (one, or one per channel) that follows a filter moved
    from `filter_scales` to the one `scale` (tensor_codes, channel `k`): its scale the filter's
    ratio applied to channel k's, its codes rounded to it (half to even, saturated to int32), zero
    point 0. (codes, float32 scale)."""
    count = np.size(b)
    old = np.broadcast_to(np.asarray(old_scales, np.float32).astype(np.float64).reshape(-1), (count,))
    zero = np.broadcast_to(np.asarray(old_zeros, np.int64).reshape(-1), (count,))
    fs = np.broadcast_to(np.asarray(filter_scales, np.float32).astype(np.float64).reshape(-1), (count,))
    new = np.float32(old[k] * float(scale) / fs[k])
    real = (np.asarray(b, np.int64).reshape(-1) - zero) * old
    info = np.iinfo(np.int32)
    return np.clip(np.rint(real / np.float64(new)), info.min, info.max).astype(np.int32), new


def bias_codes(b, old_scale, new_scale):
    """An int32 bias of scale `old_scale` rounded to the per-channel `new_scale`."""
    return np.rint(np.asarray(b, np.int64) * np.float64(old_scale) / new_scale.astype(np.float64)).astype(np.int32)


# ---- TFLite: the model's bytes, patched -----------------------------------------------------------

def _field(table, slot):
    """The absolute position of a table's field (0 when absent)."""
    o = table.Offset(slot)
    return table.Pos + o if o else 0


def _quantisation(scales, zeros, axis):
    """A finished flatbuffer holding one QuantizationParameters table: (bytes, the table's
    position in them)."""
    import flatbuffers
    from lumeta_oxa.tflite import QuantizationParameters as qp
    b = flatbuffers.Builder(64)
    qp.StartScaleVector(b, len(scales))
    for v in reversed(scales):
        b.PrependFloat32(float(v))
    sv = b.EndVector()
    qp.StartZeroPointVector(b, len(zeros))
    for v in reversed(zeros):
        b.PrependInt64(int(v))
    zv = b.EndVector()
    qp.Start(b)
    qp.AddScale(b, sv)
    qp.AddZeroPoint(b, zv)
    qp.AddQuantizedDimension(b, axis)
    b.Finish(qp.End(b))
    out = bytes(b.Output())
    return out, int.from_bytes(out[:4], "little")


# Scalar fields (slot: struct format) of the tables _own_operands copies; every other field is an
# offset, which the copy keeps pointing at the same object.
_MODEL_SCALARS = {0: "<I"}
_SUBGRAPH_SCALARS = {5: "<i"}
_TENSOR_SCALARS = {1: "<b", 2: "<I", 5: "<B", 8: "<B", 10: "<I"}


def _fields(buf, pos):
    """Slot -> absolute position of each field present in the table at `pos`."""
    vtable = pos - struct.unpack_from("<i", buf, pos)[0]
    size = struct.unpack_from("<H", buf, vtable)[0]
    slots = (struct.unpack_from("<H", buf, vtable + 4 + 2 * k)[0] for k in range((size - 4) // 2))
    return {k: pos + o for k, o in enumerate(slots) if o}


def _target(buf, field):
    return field + struct.unpack_from("<I", buf, field)[0]


def _copy_table(b, buf, end, pos, scalars, replaced):
    """A copy of the table at `pos` of `buf` (whose objects lie `end` bytes before the builder's
    end), its fields `replaced` (slot -> value or builder offset) given anew."""
    import flatbuffers.number_types as N
    flags = {"<I": N.Uint32Flags, "<i": N.Int32Flags, "<b": N.Int8Flags, "<B": N.Uint8Flags}
    fields = _fields(buf, pos)
    b.StartObject(max(list(fields) + list(replaced)) + 1)
    for k in sorted(set(fields) | set(replaced)):
        if k in scalars:
            value = replaced[k] if k in replaced else struct.unpack_from(scalars[k], buf, fields[k])[0]
            b.PrependSlot(flags[scalars[k]], k, value, None)
        else:
            b.PrependUOffsetTRelativeSlot(k, replaced[k] if k in replaced else end - _target(buf, fields[k]), 0)
    return b.EndObject()


def _own_operands(data):
    """The model with the filter and bias of every convolution given tensors and buffers of their
    own where another operator, another operand or another tensor reads them too: the convolution's
    are re-rounded, and what else reads them keeps the model's values (the converter re-rounds a
    convolution's own copy). The model as it is when nothing is shared. The first subgraph's
    tensors and the buffers are new vectors ahead of the model's bytes, which stay as they are."""
    import flatbuffers
    from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
    from lumeta_oxa.tflite.Model import Model
    buf = bytearray(data) + bytes(-len(data) % 16)
    model = Model.GetRootAsModel(buf, 0)
    graph = model.Subgraphs(0)
    codes = [max(model.OperatorCodes(k).BuiltinCode(), model.OperatorCodes(k).DeprecatedBuiltinCode())
             for k in range(model.OperatorCodesLength())]
    reads = collections.Counter(list(graph.InputsAsNumpy()) + list(graph.OutputsAsNumpy()))
    for k in range(graph.OperatorsLength()):
        reads.update(int(i) for i in graph.Operators(k).InputsAsNumpy())
    holders = collections.Counter(graph.Tensors(t).Buffer() for t in range(graph.TensorsLength()))
    own = []                  # (position of the operand's index, the tensor read there)
    for k in range(graph.OperatorsLength()):
        op = graph.Operators(k)
        if codes[op.OpcodeIndex()] not in (BuiltinOperator.CONV_2D, BuiltinOperator.DEPTHWISE_CONV_2D):
            continue
        for slot in (1, 2)[:max(0, op.InputsLength() - 1)]:
            t = op.Inputs(slot)
            if t < 0 or not model.Buffers(graph.Tensors(t).Buffer()).DataLength():
                continue
            if reads[t] > 1 or holders[graph.Tensors(t).Buffer()] > 1:
                own.append((op._tab.Vector(op._tab.Offset(6)) + 4 * slot, t))
    if not own:
        return data
    tensors, buffers = graph.TensorsLength(), model.BuffersLength()
    for n, (at, _) in enumerate(own):
        struct.pack_into("<i", buf, at, tensors + n)
    end = len(buf)
    b = flatbuffers.Builder(0)
    b.Bytes, b.head, b.minalign = bytearray(buf), 0, 16
    old = lambda table: end - table.Pos   # noqa: E731 (a table of the model's bytes, for the builder)
    added_buffers, added_tensors = [], []
    for n, (_, t) in enumerate(own):
        tensor = graph.Tensors(t)
        values = model.Buffers(tensor.Buffer()).DataAsNumpy().tobytes()
        b.StartVector(1, len(values), 16)
        b.head -= len(values)
        b.Bytes[b.head:b.head + len(values)] = values
        vector = b.EndVector()
        b.StartObject(1)
        b.PrependUOffsetTRelativeSlot(0, vector, 0)
        added_buffers.append(b.EndObject())
        name = b.CreateString(tensor.Name().decode() + "_own%d" % n)
        added_tensors.append(_copy_table(b, buf, end, tensor._tab.Pos, _TENSOR_SCALARS,
                                         {2: buffers + n, 3: name}))

    def vector_of(tables):
        b.StartVector(4, len(tables), 4)
        for off in reversed(tables):
            b.PrependUOffsetTRelative(off)
        return b.EndVector()

    tensor_vector = vector_of([old(graph.Tensors(t)._tab) for t in range(tensors)] + added_tensors)
    buffer_vector = vector_of([old(model.Buffers(k)._tab) for k in range(buffers)] + added_buffers)
    subgraph = _copy_table(b, buf, end, graph._tab.Pos, _SUBGRAPH_SCALARS, {0: tensor_vector})
    subgraphs = vector_of([subgraph] + [old(model.Subgraphs(k)._tab) for k in range(1, model.SubgraphsLength())])
    root = _copy_table(b, buf, end, model._tab.Pos, _MODEL_SCALARS, {2: subgraphs, 4: buffer_vector})
    b.Finish(root, file_identifier=bytes(data[4:8]) if data[4:8] == b"TFL3" else None)
    return bytes(b.Output())


def tflite(data, rule="channel", made=None):
    """The model with every ordinary int8 convolution filter of one scale re-quantised per output
    channel (and its integer bias), or with rule "tensor" every one of a scale per channel
    re-quantised to one scale (tensor_codes; rule "force": depthwise ones too), and whether a
    per-channel depthwise one is among them; None when it has none. The codes keep their places
    (a filter or bias other readers share first gets a copy of its own, _own_operands); the new
    quantisation tables are appended, and the tensors point to them. `made` (a dict), when given,
    gets what each filter re-quantised per channel becomes (channel_filters), under the name of a
    filter the convolution alone reads and no other tensor of the model bears."""
    from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
    from lumeta_oxa.tflite.Model import Model
    from lumeta_oxa.tflite.TensorType import TensorType
    source = Model.GetRootAsModel(data, 0).Subgraphs(0)
    names = collections.Counter(source.Tensors(t).Name() for t in range(source.TensorsLength()))
    buf = bytearray(_own_operands(data))
    model = Model.GetRootAsModel(buf, 0)
    graph = model.Subgraphs(0)
    codes = [max(model.OperatorCodes(k).BuiltinCode(), model.OperatorCodes(k).DeprecatedBuiltinCode())
             for k in range(model.OperatorCodesLength())]
    patches = []              # (position of a tensor's quantization field, its scales, its axis)
    depthwise = False
    for k in range(graph.OperatorsLength()):
        op = graph.Operators(k)
        code = codes[op.OpcodeIndex()]
        ins = list(op.InputsAsNumpy())
        if code not in (BuiltinOperator.CONV_2D, BuiltinOperator.DEPTHWISE_CONV_2D) or len(ins) < 2:
            continue
        x, w = graph.Tensors(ins[0]), graph.Tensors(ins[1])
        wshape = list(w.ShapeAsNumpy())
        if -1 in wshape and w.Type() == TensorType.INT8 and not isinstance(model.Buffers(w.Buffer()).DataAsNumpy(), int):
            # (a shape with one extent left to the buffer's element count)
            wshape = list(model.Buffers(w.Buffer()).DataAsNumpy().reshape(wshape).shape)
        # (a depthwise convolution over one input channel is an ordinary one; a CONV_2D whose
        # filter reads fewer channels than its input holds is grouped)
        channels = x.ShapeAsNumpy()[-1]
        axis = 3 if code == BuiltinOperator.DEPTHWISE_CONV_2D else 0
        if (channels != 1 and rule != "force") if axis == 3 else (wshape[3] != channels):
            continue
        wq = w.Quantization()
        wbuf = model.Buffers(w.Buffer()).DataAsNumpy()
        if rule in ("tensor", "force"):
            if w.Type() != TensorType.INT8 or wq is None or max(wq.ScaleLength(), wq.ZeroPointLength()) <= 1 or \
                    isinstance(wbuf, int) or any(p[0] == _field(w._tab, 12) for p in patches):
                continue
            zeros = wq.ZeroPointAsNumpy() if wq.ZeroPointLength() else 0
            new, scale, k = tensor_codes(wbuf.view(np.int8).reshape(wshape), wq.ScaleAsNumpy(), zeros, axis,
                                         rule == "force")
            wbuf[:] = new.reshape(-1).view(np.uint8)
            patches.append((_field(w._tab, 12), [scale], 0))
            if len(ins) > 2 and ins[2] >= 0:
                b = graph.Tensors(ins[2])
                bq = b.Quantization()
                bbuf = model.Buffers(b.Buffer()).DataAsNumpy()
                kind = {TensorType.INT32: np.int32, TensorType.INT64: np.int64}.get(b.Type())
                if kind is not None and bq is not None and bq.ScaleLength() and not isinstance(bbuf, int) and \
                        all(p[0] != _field(b._tab, 12) for p in patches):
                    held, bscale = tensor_bias(bbuf.view(kind), bq.ScaleAsNumpy(),
                                                bq.ZeroPointAsNumpy() if bq.ZeroPointLength() else 0, k,
                                                wq.ScaleAsNumpy(), scale)
                    bbuf[:] = held.astype(kind).view(np.uint8)
                    patches.append((_field(b._tab, 12), [bscale], 0))
            continue
        if w.Type() != TensorType.INT8 or wq is None or wq.ScaleLength() != 1 or wshape[axis] == 1 or \
                isinstance(wbuf, int) or any(p[0] == _field(w._tab, 12) for p in patches):
            continue
        q = wbuf.view(np.int8).reshape(wshape)
        zero = int(wq.ZeroPointAsNumpy()[0]) if wq.ZeroPointLength() else 0
        follows = None   # (the bias that follows the filter's scales: tensor, parameters, buffer, type)
        if len(ins) > 2 and ins[2] >= 0:
            b = graph.Tensors(ins[2])
            bq = b.Quantization()
            bbuf = model.Buffers(b.Buffer()).DataAsNumpy()
            kind = {TensorType.INT32: np.int32, TensorType.INT64: np.int64}.get(b.Type())
            if kind is not None and bq is not None and bq.ScaleLength() == 1 and not isinstance(bbuf, int) and \
                    x.Quantization() is not None and all(p[0] != _field(b._tab, 12) for p in patches):
                follows = b, bq, bbuf, kind
        new, scales = channel_codes(q, wq.ScaleAsNumpy()[0], zero, axis,
                                    None if follows is None else follows[2].view(follows[3]))
        wbuf[:] = new.reshape(-1).view(np.uint8)
        patches.append((_field(w._tab, 12), scales, axis))
        depthwise = depthwise or axis == 3
        if made is not None and w.Name() and names[w.Name()] == 1 and ins[1] < source.TensorsLength():
            # (a depthwise filter over one input channel, [1, h, w, out], as an ordinary one)
            made[w.Name().decode()] = np.moveaxis(new, axis, 0).reshape([wshape[axis]] + wshape[1:3] + [-1]), scales
        if follows is not None:
            b, bq, bbuf, kind = follows
            bscales = (float(x.Quantization().ScaleAsNumpy()[0]) * scales.astype(np.float64)).astype(np.float32)
            bbuf[:] = bias_codes(bbuf.view(kind), bq.ScaleAsNumpy()[0], bscales).astype(kind).view(np.uint8)
            patches.append((_field(b._tab, 12), bscales, 0))
    if not patches:
        return None
    out = buf + bytes(-len(buf) % 16)
    for field, scales, axis in patches:
        out += bytes(-len(out) % 16)
        table, pos = _quantisation(scales, np.zeros(len(scales), np.int64), axis)
        out[field:field + 4] = (len(out) + pos - field).to_bytes(4, "little")
        out += table
    return bytes(out), depthwise


# ---- ONNX: the graph with new initialisers, and a numpy reading of its operators ------------------

def _inits(graph):
    from onnx import numpy_helper
    return {t.name: numpy_helper.to_array(t) for t in graph.initializer}


def _attr(node, name, default=None):
    from verify.onnx_reading import attr
    return attr(node, name, default)


def onnx(data, rule="channel", made=None):
    """The graph with the int8 filter of one scale of every ordinary QLinearConv re-quantised per
    output channel (and its int32 bias), or with rule "tensor" every one of a scale per channel
    re-quantised to one scale (tensor_codes; rule "force": grouped and depthwise ones too), or None
    when it has none. Each convolution gets
    initialisers of its own (two may share codes and read them with other scales). (A QDQ Conv
    is a float convolution: the file dequantises its filter, which keeps its codes.) `made` (a
    dict), when given, gets what each filter re-quantised per channel becomes (channel_filters), under
    the name of an initialiser the convolution alone reads, once, and that nothing else bears."""
    import onnx as onnx_
    from onnx import numpy_helper
    model = onnx_.load_from_string(data)
    g = model.graph
    inits = _inits(g)
    changed = False
    reads = collections.Counter([i for n in g.node for i in n.input] + [o.name for o in g.output])
    names = collections.Counter([t.name for t in g.initializer] + [o for n in g.node for o in n.output] +
                                [i.name for i in g.input if i.name not in inits])

    def add(stem, value):
        name = "%s_%d" % (stem, len(g.initializer))
        g.initializer.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    for node in g.node:
        if node.op_type != "QLinearConv":
            continue
        x_s, w, w_s, w_z = (inits.get(n) for n in (node.input[1], node.input[3], node.input[4], node.input[5]))
        if _attr(node, "group", 1) != 1 and rule != "force":
            # (force_quant_tensor takes grouped filters too, depthwise ones and those of several
            # input channels per group: [out, in / groups, h, w], the output channels first)
            continue
        if rule in ("tensor", "force"):
            if w is None or w.dtype != np.int8 or w_s is None or max(w_s.size, 1 if w_z is None else w_z.size) <= 1:
                continue
            new, scale, k = tensor_codes(w, w_s, 0 if w_z is None else w_z, 0, rule == "force")
            node.input[3], node.input[4] = add(node.input[3], new), add(node.input[4], scale)
            node.input[5] = add(node.input[5], np.int8(0))
            if len(node.input) > 8 and node.input[8] in inits:
                # (the bias's scale is the input's times the filter's: it follows the filter's)
                xs = np.float64(np.asarray(x_s, np.float32).reshape(-1)[0])
                node.input[8] = add(node.input[8], bias_codes(inits[node.input[8]], xs * w_s.astype(np.float64),
                                                              xs * np.float64(scale)))
            changed = True
            continue
        # (one scale, or one zero point: a filter of a scale per channel and one zero point
        # spreads each channel from its own scale)
        if w is None or w.dtype != np.int8 or w_s is None or w.shape[0] == 1 or \
                (w_s.size != 1 and not (w_z is None or w_z.size == 1)):
            continue
        bias = inits[node.input[8]] if len(node.input) > 8 and node.input[8] in inits else None
        new, scales = channel_codes(w, w_s.reshape(-1), 0 if w_z is None else w_z.reshape(-1), 0, bias)
        if made is not None and w.ndim == 4 and reads[node.input[3]] == 1 and names[node.input[3]] == 1:
            made[node.input[3]] = new.transpose(0, 2, 3, 1), scales
        node.input[3], node.input[4] = add(node.input[3], new), add(node.input[4], scales)
        node.input[5] = add(node.input[5], np.zeros(len(scales), np.int8))
        if len(node.input) > 8 and node.input[8] in inits:
            xs = float(x_s.reshape(-1)[0])
            node.input[8] = add(node.input[8], bias_codes(inits[node.input[8]],
                                                          xs * w_s.astype(np.float32).astype(np.float64).reshape(-1),
                                                          xs * scales.astype(np.float64)))
        changed = True
    if not changed:
        return None
    return model.SerializeToString()


def _q(real, scale, zero, axis=None):
    """QuantizeLinear (and the QLinear operators' own output): round half to even, saturate; of
    one scale and zero point, or of one per entry along `axis`."""
    from verify.route_onnx_ops import quantize_ref
    dtype = np.asarray(zero).dtype
    if np.size(scale) == 1:
        return quantize_ref(real, np.asarray(scale).reshape(-1)[0], np.asarray(zero).reshape(-1)[0], dtype=dtype)
    zero = np.broadcast_to(np.asarray(zero).reshape(-1), (np.size(scale),))
    return quantize_ref(real, np.asarray(scale).reshape(-1), zero, axis, dtype=dtype)


def _dq(codes, scale, zero, axis=None):
    from verify.route_onnx_ops import dequantize_ref
    if np.size(scale) == 1:
        return dequantize_ref(codes, np.asarray(scale).reshape(-1)[0], np.asarray(zero).reshape(-1)[0])
    return dequantize_ref(codes, scale, zero, axis)


def _pads(node, x, k):
    from verify.onnx_reading import same_pads
    auto = _attr(node, "auto_pad", b"NOTSET")
    auto = auto.decode() if isinstance(auto, bytes) else auto
    strides, dilations = _attr(node, "strides", [1, 1]), _attr(node, "dilations", [1, 1])
    if auto in ("SAME_UPPER", "SAME_LOWER"):
        return same_pads(x.shape[2:], k, strides, dilations, auto), strides, dilations
    return list(_attr(node, "pads", [0, 0, 0, 0])), strides, dilations


def _conv(node, x, w, b):
    from verify.onnx_reading import conv_any
    pads, strides, dilations = _pads(node, x, w.shape[2:])
    return conv_any(x, w, b, pads, strides, dilations, _attr(node, "group", 1))


def _pool(node, x):
    from verify.onnx_reading import avg_pool
    k = list(_attr(node, "kernel_shape"))
    pads, strides, _ = _pads(node, x, k)
    return avg_pool(x, k, strides, pads, _attr(node, "count_include_pad", 0))


def run_onnx(data, feeds, dequantised=np.float64):
    """A numpy reading of an ONNX graph of QLinear operators between QuantizeLinear and
    DequantizeLinear: {output name: value}, a DequantizeLinear's values of type `dequantised`. An
    operator it does not read raises NoReference."""
    import onnx as onnx_
    model = onnx_.load_from_string(data)
    v = dict(_inits(model.graph))
    v.update({k: np.asarray(a) for k, a in feeds.items()})
    for node in model.graph.node:
        op, a = node.op_type, [v[i] if i else None for i in node.input]
        if op == "QuantizeLinear":
            y = _q(np.asarray(a[0], np.float64), a[1], a[2] if len(a) > 2 and a[2] is not None else np.uint8(0),
                   _attr(node, "axis", 1))
        elif op == "DequantizeLinear":
            y = _dq(a[0], a[1], a[2] if len(a) > 2 and a[2] is not None else 0,
                    _attr(node, "axis", 1)).astype(dequantised)
        elif op == "Identity":
            y = a[0]
        elif op == "Transpose":
            perm = _attr(node, "perm")
            y = np.transpose(a[0], None if perm is None else list(perm))
        elif op == "QLinearConv":
            w = _dq(a[3], a[4], a[5], 0)
            bias = None if len(a) < 9 else a[8].astype(np.float64) * (float(np.asarray(a[1]).reshape(-1)[0]) *
                                                                       np.asarray(a[4], np.float64).reshape(-1))
            y = _q(_conv(node, _dq(a[0], a[1], a[2]), w, bias), a[6], a[7])
        elif op in ("QLinearAdd", "QLinearMul"):
            x1, x2 = _dq(a[0], a[1], a[2]), _dq(a[3], a[4], a[5])
            y = _q(x1 + x2 if op == "QLinearAdd" else x1 * x2, a[6], a[7])
        elif op == "QLinearSigmoid":
            y = _q(1 / (1 + np.exp(-_dq(a[0], a[1], a[2]))), a[3], a[4])
        elif op == "QLinearLeakyRelu":
            x = _dq(a[0], a[1], a[2])
            y = _q(np.where(x < 0, _attr(node, "alpha", 0.01) * x, x), a[3], a[4])
        elif op == "QLinearConcat":
            parts = [_dq(a[k], a[k + 1], a[k + 2]) for k in range(2, len(a), 3)]
            y = _q(np.concatenate(parts, _attr(node, "axis")), a[0], a[1])
        elif op == "QLinearAveragePool":
            y = _q(_pool(node, _dq(a[0], a[1], a[2])), a[3], a[4])
        elif op == "QLinearGlobalAveragePool":
            axes = (1, 2) if _attr(node, "channels_last", 0) else (2, 3)
            y = _q(_dq(a[0], a[1], a[2]).mean(axis=axes, keepdims=True), a[3], a[4])
        elif op == "QLinearMatMul":
            y = _q(_dq(a[0], a[1], a[2]) @ _dq(a[3], a[4], a[5], 1), a[6], a[7])
        elif op == "Relu":
            y = np.maximum(a[0], 0)
        elif op in ("MaxPool", "AveragePool") and not _attr(node, "ceil_mode", 0) and \
                list(_attr(node, "dilations", [1, 1])) == [1, 1]:
            # (the real values a DequantizeLinear gives, pooled)
            from verify.onnx_reading import max_pool
            k = list(_attr(node, "kernel_shape"))
            pads, strides, _ = _pads(node, a[0], k)
            y = max_pool(a[0], k, strides, pads) if op == "MaxPool" else _pool(node, a[0])
        else:
            raise NoReference("the numpy reading of ONNX reads no %s" % op)
        v[node.output[0]] = y
    return {o.name: v[o.name] for o in model.graph.output}


# ---- the reference -------------------------------------------------------------------------------

def _tflite_outputs(case, models, workdir):
    """Each TFLite model's outputs on the case's feeds, from the case's engine (the numpy reading
    for all when `models` holds a per-channel depthwise filter): [{name: array}]."""
    import tflite_ref
    import armnn_run
    data, depthwise = models[-1]
    if case.form.get("reference") == "armnn" and not depthwise:
        import pathlib
        work = pathlib.Path(workdir)
        jobs = {}
        for k, (data, _) in enumerate(models):
            (work / ("channels%d.tflite" % k)).write_bytes(data)
            jobs["channels%d" % k] = (work / ("channels%d.tflite" % k), case.feeds)
        got = armnn_run.run_reference(work, jobs)
        for v in got.values():
            if isinstance(v, str):
                raise NoReference(v)
        return [got["channels%d" % k] for k in range(len(models))]
    # (an input the file names otherwise than drawn is fed under the file's name)
    feeds = dict(case.feeds, **{f: case.feeds[n] for f, n in getattr(case, "drawn_names", {}).items()
                                if n in case.feeds})
    with np.errstate(all="ignore"):
        return [tflite_ref.run(data, feeds) for data, _ in models]


def reference(case, workdir, rule="channel"):
    """The case's outputs (as case.reference holds them) computed from the re-rounded source; None
    when the rule changes nothing in it. Raises NoReference where no outside reference computes it,
    or where the reference does not give the case's own values for the source as it is."""
    from verify.core import source_info
    sources = [(n, d) for n, d in case.files.items() if n.endswith((".tflite", ".onnx"))]
    if len(sources) != 1:
        raise NoReference("no source of this route holds int8 filters of one scale")
    name, data = sources[0]
    if name.endswith(".tflite"):
        new = tflite(data, rule)
        if new is None:
            return None
        again, got = _tflite_outputs(case, [(data, new[1]), new], workdir)
    else:
        new = onnx(data, rule)
        if new is None:
            return None
        # (the schema route's reference gives a DequantizeLinear's values in float32, as the
        # operator's schema does; the operator route's numpy reading keeps them in float64)
        dequantised = np.float32 if case.route == "onnx_schema" else np.float64
        with np.errstate(all="ignore"):
            try:
                again, got = run_onnx(data, case.feeds, dequantised), run_onnx(new, case.feeds, dequantised)
            except OverflowError as e:
                # (a value past float's range that the reading must round to codes: it has no
                # rounding of its own for infinities)
                raise NoReference("the numpy reading of the QLinear graph meets an infinity it rounds to codes "
                                  "(%s)" % e) from None
    _, (_, outputs) = source_info(case)
    if not all(np.array_equal(again[o], r, equal_nan=np.asarray(r).dtype.kind == "f")
               for o, r in zip(outputs, case.reference)):
        raise NoReference("the reference does not give the case's values for its source")
    return [np.asarray(got[o]) for o in outputs]


def channel_filters(case):
    """What each int8 filter of one scale of the case's source (a TFLite or ONNX model) becomes
    under quant_channel, by the name of the source's filter: {name: (codes [out, h, w, in], float32
    scales)}, for the filters one convolution alone reads under a name nothing else bears (tflite,
    onnx: `made`)."""
    made = {}
    for name, data in case.files.items():
        if name.endswith(".tflite"):
            tflite(data, "channel", made)
        elif name.endswith(".onnx"):
            onnx(data, "channel", made)
    return made


# ---- the filters quant_tensor refuses ----------------------------------------------------------------

def refusal(case, force=False):
    """The error a quant_tensor conversion of the case's ONNX source must end in (a pattern of its
    whole text), or None: the first QLinearConv in the graph's order whose int8 filter it takes
    (ungrouped, or any with force_quant_tensor) and whose scales are not all finite, or not all
    above 0, is refused so, whether it holds one scale or one per channel."""
    import onnx as onnx_
    sources = [d for n, d in case.files.items() if n.endswith(".onnx")]
    if len(sources) != 1:
        return None
    g = onnx_.load_from_string(sources[0]).graph
    inits = _inits(g)
    for node in g.node:
        if node.op_type != "QLinearConv" or (_attr(node, "group", 1) != 1 and not force):
            continue
        w, scale = inits.get(node.input[3]), inits.get(node.input[4])
        if w is None or scale is None or w.dtype != np.int8:
            continue
        scale = np.asarray(scale, np.float64).reshape(-1)
        # (the note names the filter and the convolution, whose node keeps the output's name)
        whose = r"\nin the quant_scale of node '%s' \(constant\), the filter of convolution '%s'$" % (
            re.escape(node.input[3]), re.escape(node.output[0]))
        if not np.isfinite(scale).all():
            return r"^ValueError: Model contains NaN/Inf scale values" + whose
        if (scale <= 0).any():
            return r"^ValueError: Model contains Negative/Zero scale values" + whose
    return None
