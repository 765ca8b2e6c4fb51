"""Seeds whose FlatBuffers tables, vectors and buffers are referenced more than once.

The mutators change bytes; they never make two offsets point at one table, so without such seeds
the targets never meet a model whose tensors share one table (one name for all of them), whose
tensors all view one buffer, or whose layers share one parameter table: the inputs that cost a
conversion far more than their size. Written with the FlatBuffers builder alone (slot numbers of
the TFLite schema and of schema/oxa.fbs), so that the fuzz build needs no package.
"""

import flatbuffers
import numpy as np


def _vector(b, values, kind="int32"):
    return b.CreateNumpyVector(np.asarray(values, dtype=kind))


def _offsets(b, offsets):
    b.StartVector(4, len(offsets), 4)
    for o in reversed(offsets):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def _tflite_tensor(b, name, shape, buffer):
    n, s = b.CreateString(name), _vector(b, shape)
    b.StartObject(5)
    b.PrependUOffsetTRelativeSlot(0, s, 0)
    b.PrependInt8Slot(1, 0, 1)  # FLOAT32, written although it is the default
    b.PrependUint32Slot(2, buffer, 0)
    b.PrependUOffsetTRelativeSlot(3, n, 0)
    return b.EndObject()


def _tflite_model(b, tensors, operators, inputs, outputs, buffers):
    """A model of one subgraph, whose operators are all ADD."""
    b.StartObject(4)
    b.PrependInt32Slot(3, 0, 0)  # ADD
    code = b.EndObject()
    tv, ov = _offsets(b, tensors), _offsets(b, operators)
    iv, outv = _vector(b, inputs), _vector(b, outputs)
    b.StartObject(5)
    b.PrependUOffsetTRelativeSlot(0, tv, 0)
    b.PrependUOffsetTRelativeSlot(1, iv, 0)
    b.PrependUOffsetTRelativeSlot(2, outv, 0)
    b.PrependUOffsetTRelativeSlot(3, ov, 0)
    subgraph = b.EndObject()
    codes, subgraphs, bufs = _offsets(b, [code]), _offsets(b, [subgraph]), _offsets(b, buffers)
    b.StartObject(5)
    b.PrependUint32Slot(0, 3, 0)
    b.PrependUOffsetTRelativeSlot(1, codes, 0)
    b.PrependUOffsetTRelativeSlot(2, subgraphs, 0)
    b.PrependUOffsetTRelativeSlot(4, bufs, 0)
    b.Finish(b.EndObject(), file_identifier=b"TFL3")
    return bytes(b.Output())


def _tflite_buffer(b, data=None):
    vec = None
    if data is not None:
        b.StartVector(1, len(data), 16)
        b.head = b.Head() - len(data)
        b.Bytes[b.Head():b.Head() + len(data)] = data
        vec = b.EndVector()
    b.StartObject(1)
    if vec is not None:
        b.PrependUOffsetTRelativeSlot(0, vec, 0)
    return b.EndObject()


def _operator(b, inputs, outputs):
    iv, ov = (inputs if not isinstance(inputs, list) else _vector(b, inputs)), _vector(b, outputs)
    b.StartObject(3)
    b.PrependUint32Slot(0, 0, 0)
    b.PrependUOffsetTRelativeSlot(1, iv, 0)
    b.PrependUOffsetTRelativeSlot(2, ov, 0)
    return b.EndObject()


def tflite_seeds():
    seeds = []
    # Every tensor entry the same table: one name for all, and an ADD of it with itself.
    b = flatbuffers.Builder(0)
    empty = _tflite_buffer(b)
    t = _tflite_tensor(b, "shared", [1, 4], 0)
    op = _operator(b, [0, 1], [2])
    seeds.append(_tflite_model(b, [t] * 16, [op], [0, 1], [2], [empty]))
    # Constants on one buffer, read by operators that share their inputs vector.
    b = flatbuffers.Builder(0)
    empty, data = _tflite_buffer(b), _tflite_buffer(b, np.arange(64, dtype=np.float32).tobytes())
    tensors = [_tflite_tensor(b, "x", [1, 64], 0)] + [_tflite_tensor(b, f"c{i}", [1, 64], 1) for i in range(8)]
    tensors += [_tflite_tensor(b, f"y{i}", [1, 64], 0) for i in range(8)]
    shared_inputs = _vector(b, [0, 1])
    ops = [_operator(b, shared_inputs, [9 + i]) for i in range(8)]
    seeds.append(_tflite_model(b, tensors, ops, [0], list(range(1, 17)), [empty, data]))
    # One operator table listed many times (each listing writes the same output).
    b = flatbuffers.Builder(0)
    empty = _tflite_buffer(b)
    tensors = [_tflite_tensor(b, n, [1, 4], 0) for n in ("x", "w", "y")]
    op = _operator(b, [0, 1], [2])
    seeds.append(_tflite_model(b, tensors, [op] * 8, [0, 1], [2], [empty]))
    return seeds


def oxa_seeds():
    """Layers of a model file that share one parameter table, one params vector and one name."""
    b = flatbuffers.Builder(0)
    data = _vector(b, np.arange(256), "float32")
    shape = _vector(b, [1, 256])
    b.StartObject(8)
    b.PrependUOffsetTRelativeSlot(1, shape, 0)
    b.PrependUOffsetTRelativeSlot(7, data, 0)
    tensor = b.EndObject()
    params = _offsets(b, [tensor])
    def layer(op, name, inputs=None, params=None):
        b.StartObject(11)
        b.PrependUint16Slot(0, op, 0)
        b.PrependUOffsetTRelativeSlot(1, name, 0)
        b.PrependUOffsetTRelativeSlot(2, shape, 0)
        for slot, vec in ((3, inputs), (4, params)):
            if vec is not None:
                b.PrependUOffsetTRelativeSlot(slot, vec, 0)
        return b.EndObject()

    name = b.CreateString("c")
    layers = []
    for i in range(6):
        own = b.CreateString(f"c{i}") if i % 2 else name
        layers.append(layer(2, own, params=params))  # constant
    inputs, total = _vector(b, [1, 3], "uint32"), b.CreateString("sum")
    layers.append(layer(20, total, inputs=inputs))  # add
    vec = _offsets(b, layers + [layers[1]] * 2)
    b.StartObject(9)
    b.PrependUOffsetTRelativeSlot(0, vec, 0)
    b.Finish(b.EndObject(), file_identifier=b"OXAx")
    return [bytes(b.Output())]
