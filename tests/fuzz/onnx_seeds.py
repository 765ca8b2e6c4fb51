"""ONNX models of a few hundred bytes that once cost a conversion far more than their size, as seeds
of the ONNX targets: loops over empty values of huge extents (a Gather, Concat and QLinearConcat of
constants [2^40, ..., 0], a Concat of one column with thousands of empty ones), quantisation
scales of two axes (a QLinearConv whose data scale is a column and filter scale a row, with and
without a bias), a chain of additions and products that all read one constant (which the layout
step once copied for each of them), and windows whose paddings, dilations or input extents pass
the 64-bit range in sums (a Conv and a MaxPool padded by 2^62, a Conv dilated by 2^62, an
AveragePool padded and a MaxPool SAME-padded over an extent of 2^63 - 1). The mutators keep their
structure and vary the extents.

Written field by field in the protobuf wire format (the field numbers of onnx.proto), like the
MMdnn IR graph of run.py, so that the fuzz build needs no package.
"""

import numpy as np

FLOAT, UINT8, INT8, INT32, INT64 = 1, 2, 3, 6, 7
_NP = {FLOAT: "<f4", UINT8: "u1", INT8: "i1", INT32: "<i4", INT64: "<i8"}


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not out[-1] & 0x80:
            return bytes(out)


def field(number, payload):
    """A length-delimited protobuf field (a string or an embedded message)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def number(field_number, value):
    """A varint protobuf field."""
    return varint(field_number << 3) + varint(value)


def tensor(name, dims, elem, values=()):
    """TensorProto: dims 1, data_type 2, name 8, raw_data 9."""
    raw = np.asarray(values, _NP[elem]).tobytes()
    return (b"".join(number(1, d) for d in dims) + number(2, elem) + field(8, name.encode()) +
            (field(9, raw) if raw else b""))


def attribute(name, value):
    """AttributeProto: name 1, i 3 (type 20 = INT 2), s 4 (STRING 3) for a text, or ints 8 (INTS 7)
    for a list."""
    if isinstance(value, str):
        return field(1, name.encode()) + field(4, value.encode()) + number(20, 3)
    if isinstance(value, (list, tuple)):
        return field(1, name.encode()) + b"".join(number(8, v) for v in value) + number(20, 7)
    return field(1, name.encode()) + number(3, value) + number(20, 2)


def node(op, inputs, outputs, **attrs):
    """NodeProto: input 1, output 2, op_type 4, attribute 5 (ints, texts and lists of ints)."""
    return (b"".join(field(1, i.encode()) for i in inputs) + b"".join(field(2, o.encode()) for o in outputs) +
            field(4, op.encode()) + b"".join(field(5, attribute(k, v)) for k, v in attrs.items()))


def value_info(name, elem, dims=None):
    """ValueInfoProto: name 1, type 2 (TypeProto.tensor_type 1: elem_type 1, shape 2 of dims 1 of
    dim_value 1)."""
    shape = b"" if dims is None else field(2, b"".join(field(1, number(1, d)) for d in dims))
    return field(1, name.encode()) + field(2, field(1, number(1, elem) + shape))


def model(nodes, initializers, inputs=()):
    """ModelProto (ir_version 1, graph 7, opset_import 8 of version 13) of a graph (node 1, name 2,
    initializer 5, input 11, output 12) whose output is 'y'."""
    graph = (b"".join(field(1, n) for n in nodes) + field(2, b"g") + b"".join(field(5, t) for t in initializers) +
             b"".join(field(11, i) for i in inputs) + field(12, value_info("y", FLOAT)))
    return number(1, 8) + field(7, graph) + field(8, number(2, 13))


def shared_constant_chain(count):
    """A Conv, then `count` Adds and Muls in turn that each read one constant [4, 8, 1]."""
    nodes = [node("Conv", ["x", "w"], ["t0"])]
    for i in range(count):
        nodes.append(node("Add" if i % 2 == 0 else "Mul", [f"t{i}", "c"], [f"t{i + 1}" if i + 1 < count else "y"]))
    return model(nodes, [tensor("w", [4, 1, 1, 1], FLOAT, np.ones(4)), tensor("c", [4, 8, 1], FLOAT, np.ones(32))],
                 [value_info("x", FLOAT, [1, 1, 8, 1])])


def window_seeds():
    """Windows whose arithmetic passes the 64-bit range: paddings of 2^62, a dilation of 2^62, an
    input extent of 2^63 - 1 padded or SAME-padded."""
    big = 2 ** 62
    image = [value_info("x", FLOAT, [1, 1, 8, 8])]
    w = tensor("w", [1, 1, 3, 3], FLOAT, np.ones(9))
    return [
        model([node("Conv", ["x", "w"], ["y"], pads=[big, 0, big, 0])], [w], image),
        model([node("Conv", ["x", "w"], ["y"], dilations=[big, 1])], [w], image),
        model([node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], pads=[0, big, 0, big])], [], image),
        model([node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], pads=[1, 1, 1, 1], count_include_pad=1)], [],
              [value_info("x", FLOAT, [1, 1, 2 ** 63 - 1, 8])]),
        model([node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], auto_pad="SAME_UPPER")], [],
              [value_info("x", FLOAT, [1, 1, 2 ** 63 - 1, 8])]),
    ]


def onnx_seeds():
    huge = 2 ** 40
    scale, zero = tensor("s", [], FLOAT, [0.5]), tensor("z", [], UINT8, [0])
    qconv_inits = [tensor("xs", [2000, 1], FLOAT, np.full(2000, 0.05)), tensor("xz", [], UINT8, [128]),
                   tensor("w", [4, 3, 1, 1], INT8, np.ones(12)), tensor("ws", [1, 2000], FLOAT, np.full(2000, 0.02)),
                   tensor("wz", [], INT8, [0]), tensor("ys", [], FLOAT, [0.1]), tensor("yz", [], UINT8, [100]),
                   tensor("b", [4], INT32, np.zeros(4))]
    qconv_in = [value_info("xq", UINT8, [1, 3, 4, 4])]
    qconv = ["xq", "xs", "xz", "w", "ws", "wz", "ys", "yz"]
    return [
        model([node("Gather", ["c", "i"], ["y"], axis=1)],
              [tensor("c", [huge, 1, 0], FLOAT), tensor("i", [1], INT64, [0])]),
        model([node("Concat", ["c", "c"], ["y"], axis=1)], [tensor("c", [huge, 0], FLOAT)]),
        model([node("QLinearConcat", ["s", "z", "c", "s", "z", "c", "s", "z"], ["y"], axis=1)],
              [tensor("c", [huge, 0], UINT8), scale, zero]),
        model([node("Concat", ["c"] + ["e"] * 4096, ["y"], axis=1)],
              [tensor("c", [4096, 1], FLOAT, np.arange(4096)), tensor("e", [4096, 0], FLOAT)]),
        model([node("QLinearConv", qconv + ["b"], ["y"])], qconv_inits, qconv_in),
        model([node("QLinearConv", qconv, ["y"])], qconv_inits[:-1], qconv_in),
        shared_constant_chain(200),
    ] + window_seeds()
