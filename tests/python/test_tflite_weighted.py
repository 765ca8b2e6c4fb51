"""TFLite weighted and spatial translators: convolution (also depthwise and in space-to-batch form),
transpose convolution, pooling, fully connected, resize, pad, mean, softmax, L2 normalisation and
concatenation. Each case is a small model written with tflite_builder and imported operator by
operator; shapes are also checked against what the real models record."""
import contextlib
import io
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from lumeta_oxa.flatlift import Flatlift
from tflite_builder import ModelBuilder

B17, B21 = " " * 17, " " * 21
NOT_IMPL = "Calculation not implemented for %s"
Q8 = dict(scale=[0.25], zero_point=[-3], quantized_dimension=0)


def f32(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def build(tensors, ops, outputs=None):
    """Model bytes. tensors: {name: add_tensor keywords, or a shape list}; ops: (code, input names
    (None for an omitted operand), output names, options). A tensor without data that no operator
    writes is a graph input; the outputs default to the last operator's first output."""
    b = ModelBuilder()
    index = {}
    for name, kw in tensors.items():
        kw = dict(shape=kw) if isinstance(kw, list) else dict(kw)
        index[name] = b.add_tensor(name, **kw)
    written = set()
    for code, ins, outs, opts in ops:
        b.add_operator(code, [-1 if i is None else index[i] for i in ins], [index[o] for o in outs], options=opts)
        written.update(outs)
    b.inputs = [index[n] for n, kw in tensors.items()
                if n not in written and (isinstance(kw, list) or kw.get("data") is None)]
    b.outputs = [index[o] for o in (outputs or [ops[-1][2][0]])]
    return b.build()


def imported(tensors, ops, outputs=None):
    """The importer after its operators are translated (no clean-up)."""
    fl = Flatlift(build(tensors, ops, outputs))
    fl.generate_import_graph()
    fl.import_inputs()
    fl.import_constants()
    fl.import_operations()
    return fl


def const(values, type="FLOAT32", quant=None):
    a = np.asarray(values)
    return dict(shape=list(a.shape), type=type, data=a, quant=quant)


def ints(values):
    return const(np.asarray(values, np.int32), "INT32")


def keys(node):
    return list(node.keys())


def edges_into(fl, name):
    return list(fl.nxgraph.predecessors(name))


# ---- convolution ----

def conv_case(x_shape, w_shape, stride=1, dilation=1, padding=0, multiplier=None, act=0, bias=True):
    """One CONV_2D (multiplier None) or DEPTHWISE_CONV_2D with a constant filter and bias."""
    units = w_shape[3] if multiplier else w_shape[0]
    tensors = {"x": x_shape, "w": const(f32(w_shape)), "b": const(f32([units])), "y": [1, 1, 1, units]}
    opts = {"Padding": padding, "StrideH": stride, "StrideW": stride, "DilationHFactor": dilation,
            "DilationWFactor": dilation, "FusedActivationFunction": act}
    if multiplier is None:
        op = ("CONV_2D", ["x", "w", "b" if bias else None], ["y"], ("Conv2DOptions", opts))
    else:
        opts["DepthMultiplier"] = multiplier
        op = ("DEPTHWISE_CONV_2D", ["x", "w", "b" if bias else None], ["y"], ("DepthwiseConv2DOptions", opts))
    if not bias:
        del tensors["b"]
    return tensors, [op]


SAME, VALID = 0, 1


CONV_CASES = [
    ([1, 7, 7, 3], [8, 3, 3, 3], 2, 1, SAME, None, [1, 4, 4, 8], [0, 1, 1, 0], [0, 1, 1, 0], 1),
    ([1, 8, 8, 3], [8, 3, 3, 3], 2, 1, SAME, None, [1, 4, 4, 8], [0, 0, 0, 0], [0, 1, 1, 0], 1),  # odd total: tail
    ([1, 224, 224, 3], [4, 3, 3, 3], 2, 1, SAME, None, [1, 112, 112, 4], [0, 0, 0, 0], [0, 1, 1, 0], 1),
    ([1, 5, 5, 2], [4, 1, 1, 2], 3, 1, SAME, None, [1, 2, 2, 4], [0, 0, 0, 0], [0, 0, 0, 0], 1),  # t = -1
    ([1, 10, 10, 2], [4, 3, 3, 2], 1, 2, SAME, None, [1, 10, 10, 4], [0, 2, 2, 0], [0, 2, 2, 0], 1),
    ([1, 7, 8, 3], [8, 3, 3, 3], 2, 1, SAME, None, [1, 4, 4, 8], [0, 1, 0, 0], [0, 1, 1, 0], 1),  # axes apart
    ([1, 7, 7, 3], [8, 3, 3, 3], 2, 1, VALID, None, [1, 3, 3, 8], [0] * 4, [0] * 4, 1),
    ([1, 10, 10, 2], [4, 3, 3, 2], 1, 2, VALID, None, [1, 6, 6, 4], [0] * 4, [0] * 4, 1),
    ([1, 2, 2, 2], [4, 3, 3, 2], 2, 1, VALID, None, [1, 1, 1, 4], [0] * 4, [0] * 4, 1),  # -0.5 truncates to 0
    ([1, 2, 2, 2], [4, 3, 3, 2], 1, 1, VALID, None, [1, 0, 0, 4], [0] * 4, [0] * 4, 1),
    ([1, 16, 16, 8], [1, 3, 3, 16], 1, 1, SAME, 2, [1, 16, 16, 16], [0, 1, 1, 0], [0, 1, 1, 0], 8),
    ([1, 16, 16, 8], [1, 3, 3, 16], 1, 1, SAME, 4, [1, 16, 16, 16], [0, 1, 1, 0], [0, 1, 1, 0], 4),
    ([1, 9, 9, 8], [1, 3, 3, 8], 2, 1, VALID, 1, [1, 4, 4, 8], [0] * 4, [0] * 4, 8),
    ([1, 9, 9, 8], [1, 5, 5, 8], 2, 1, SAME, 1, [1, 5, 5, 8], [0, 2, 2, 0], [0, 2, 2, 0], 8),
]


@pytest.mark.parametrize("x, w, stride, dil, pad, mult, shape, head, tail, groups", CONV_CASES)
def test_conv_shapes_and_padding(x, w, stride, dil, pad, mult, shape, head, tail, groups, capsys):
    fl = imported(*conv_case(x, w, stride, dil, pad, mult))
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "input", "filter", "bias", "dilation", "stride", "head", "tail", "groups",
                          "activation", "datatype", "format", "output_shape"]
    assert (node["op"], node["input"], node["filter"], node["bias"]) == ("conv", "x", "w", "b")
    assert node["output_shape"] == shape and node["head"] == head and node["tail"] == tail
    assert node["dilation"] == [1, dil, dil, 1] and node["stride"] == [1, stride, stride, 1]
    assert node["groups"] == groups and node["format"] == "nhwc" and node["datatype"] == np.float32
    assert all(type(v) is int for k in ("dilation", "stride", "head", "tail", "output_shape") for v in node[k])
    assert edges_into(fl, "y") == ["x", "w", "b"] and fl.tensor_map[3] == "y"
    assert capsys.readouterr().out == ""


def test_conv_input_shape_list_is_not_shared():
    fl = imported(*conv_case([1, 7, 7, 3], [8, 3, 3, 3], 2))
    fl.nxgraph.nodes["y"]["output_shape"][1] = 99
    assert fl.nxgraph.nodes["x"]["output_shape"] == [1, 7, 7, 3]


@pytest.mark.parametrize("code, name, warned", [(0, "linear", False), (1, "relu", False), (3, "relu6", False),
                                                 (4, "tanh", False), (2, "relu_n1_to_1", False), (5, "linear", True)])
@pytest.mark.parametrize("op", ["conv", "pool", "fc", "concat"])
def test_fused_activation(op, code, name, warned, capsys):
    if op == "conv":
        fl = imported(*conv_case([1, 4, 4, 2], [3, 1, 1, 2], act=code))
    elif op == "pool":
        fl = imported({"x": [1, 4, 4, 2], "y": [1, 2, 2, 2]}, [("MAX_POOL_2D", ["x"], ["y"], ("Pool2DOptions", {
            "FilterHeight": 2, "FilterWidth": 2, "StrideH": 2, "StrideW": 2, "FusedActivationFunction": code}))])
    elif op == "fc":
        fl = imported({"x": [1, 4], "w": const(f32([3, 4])), "y": [1, 3]},
                      [("FULLY_CONNECTED", ["x", "w"], ["y"], ("FullyConnectedOptions", {"FusedActivationFunction": code}))])
    else:
        fl = imported({"x": [1, 4], "z": [1, 2], "y": [1, 6]},
                      [("CONCATENATION", ["x", "z"], ["y"], ("ConcatenationOptions", {"Axis": 1, "FusedActivationFunction": code}))])
    assert fl.nxgraph.nodes["y"]["activation"] == name
    warning = "WARNING: Fused Activation Code %d not supported" % code + B17 + "defaulting to no activation.\n"
    assert capsys.readouterr().out == (warning if warned else "")


@pytest.mark.parametrize("inputs", [["x", "w", None], ["x", "w"]])
def test_conv_without_bias_has_no_bias_key(inputs):
    tensors, ops = conv_case([1, 4, 4, 2], [3, 1, 1, 2], bias=False)
    ops[0] = (ops[0][0], inputs, ops[0][2], ops[0][3])
    fl = imported(tensors, ops)
    assert "bias" not in fl.nxgraph.nodes["y"] and edges_into(fl, "y") == ["x", "w"]


@pytest.mark.parametrize("mult, message", [
    (3, "Improper depth multipler for input channels" + B21 + "8, output channels 16 and depth multiplier 3"),
    (0, "Improper depth multiplier 0"),
    (-2, "Improper depth multiplier -2"),
])
def test_depth_multiplier_refused_before_anything_is_added(mult, message):
    fl = Flatlift(build(*conv_case([1, 16, 16, 8], [1, 3, 3, 16], multiplier=mult)))
    fl.generate_import_graph(), fl.import_inputs(), fl.import_constants()
    before = list(fl.nxgraph.nodes)
    with pytest.raises(ValueError, match=message):
        fl.import_operations()
    assert list(fl.nxgraph.nodes) == before and 3 not in fl.tensor_map


@pytest.mark.parametrize("stride, dil", [(0, 1), (1, 0)])
def test_conv_zero_stride_or_dilation_is_refused(stride, dil):
    with pytest.raises(ValueError, match="must be at least 1"):
        imported(*conv_case([1, 4, 4, 2], [3, 1, 1, 2], stride=stride, dilation=dil))


def test_conv_on_constant_input_reports_and_keeps_node(capsys):
    tensors, ops = conv_case([1, 4, 4, 2], [3, 1, 1, 2])
    tensors["x"] = const(f32([1, 4, 4, 2]))
    fl = imported(tensors, ops)
    assert capsys.readouterr().out == NOT_IMPL % "CONV_2D" + "\n"
    assert fl.nxgraph.nodes["y"]["op"] == "conv" and "np_tensor" not in fl.nxgraph.nodes["y"]


def test_per_channel_int8_convolution_through_clean_up():
    """int8 weights quantised per output channel; the output's quantisation lands on the node and
    the clean-up brings the filter to [H, W, in, out] with its axis."""
    scales = [0.01 * (i + 1) for i in range(8)]
    tensors = {
        "x": dict(shape=[1, 6, 6, 3], type="INT8", quant=Q8),
        "w": const(np.arange(8 * 27).reshape(8, 3, 3, 3) % 100 - 50, "INT8",
                   dict(scale=scales, zero_point=[0] * 8, quantized_dimension=0)),
        "b": const(np.arange(8), "INT32", dict(scale=[s * 0.25 for s in scales], zero_point=[0] * 8)),
        "y": dict(shape=[1, 3, 3, 8], type="INT8", quant=dict(scale=[0.5], zero_point=[4])),
    }
    ops = [("CONV_2D", ["x", "w", "b"], ["y"], ("Conv2DOptions", {"Padding": 0, "StrideH": 2, "StrideW": 2,
                                                                  "FusedActivationFunction": 3}))]
    graph, _, _ = Flatlift(build(tensors, ops)).run()
    y = graph.nodes["y"]
    assert y["datatype"] == np.int8 and y["output_shape"] == [1, 3, 3, 8] and y["activation"] == "relu6"
    assert list(y["quant_scale"]) == [0.5] and list(y["zero_point"]) == [4] and y["quant_axis"] == 0
    assert keys(y)[-3:] == ["quant_scale", "zero_point", "quant_axis"]
    w = graph.nodes["w"]
    assert w["output_shape"] == [3, 3, 3, 8] and w["quant_axis"] == 3 and len(w["quant_scale"]) == 8


def test_per_channel_output_quantisation_and_partial_tables():
    tensors, ops = conv_case([1, 4, 4, 2], [3, 1, 1, 2])
    tensors["y"] = dict(shape=[1, 4, 4, 3], quant=dict(scale=[0.1, 0.2, 0.3], zero_point=[0, 1, 2], quantized_dimension=3))
    node = imported(tensors, ops).nxgraph.nodes["y"]
    assert node["quant_axis"] == 3 and node["quant_scale"].dtype == np.float32 and node["zero_point"].dtype == np.int64
    np.testing.assert_allclose(node["quant_scale"], [0.1, 0.2, 0.3], rtol=1e-6)
    for partial in (dict(scale=[0.1]), dict(zero_point=[1]), dict(min=[0.0], max=[1.0])):
        tensors["y"] = dict(shape=[1, 4, 4, 3], quant=partial)
        node = imported(tensors, ops).nxgraph.nodes["y"]
        assert not {"quant_scale", "zero_point", "quant_axis"} & set(node.keys())


# ---- dilated convolution in space-to-batch form ----

def dilated(x_shape, block, paddings, crops, k=3, padding=VALID, depthwise=True, recorded=None, extra_output=False):
    """SPACE_TO_BATCH_ND -> (DEPTHWISE_)CONV_2D -> BATCH_TO_SPACE_ND, as a converter writes a dilated
    convolution (the paddings and crops are what that converter computes)."""
    n, h, w, c = x_shape
    ph, pw = h + sum(paddings[0]), w + sum(paddings[1])
    inner = [n * block[0] * block[1], ph // block[0], pw // block[1], c]
    inner_out = [inner[0], inner[1] - k + 1, inner[2] - k + 1, c]
    tensors = {"x": x_shape, "block": ints(block), "pads": ints(paddings), "s2b": inner,
               "w": const(f32([1, k, k, c] if depthwise else [c, k, k, c])), "b": const(f32([c])),
               "conv": inner_out, "crops": ints(crops), "y": recorded or [n, h, w, c]}
    opts = {"Padding": padding, "StrideH": 1, "StrideW": 1}
    conv = (("DEPTHWISE_CONV_2D", ("DepthwiseConv2DOptions", dict(opts, DepthMultiplier=1))) if depthwise
            else ("CONV_2D", ("Conv2DOptions", opts)))
    tensors["z"] = tensors["y"]
    ops = [("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s2b"], None),
           (conv[0], ["s2b", "w", "b"], ["conv"], conv[1]),
           ("BATCH_TO_SPACE_ND", ["conv", "block", "crops"], ["y"], None),
           ("L2_NORMALIZATION", ["y"], ["z"], None)]
    return tensors, ops, (["z", "s2b"] if extra_output else None)


DILATED_CASES = [
    # SAME, rate 2, kernel 3: 2 + 2 rows of padding, nothing to crop
    ([1, 32, 32, 16], [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]], True, [32, 32], [0, 2, 2, 0], [0, 2, 2, 0]),
    # SAME on an odd size: one more row to fill the block, cropped again
    ([1, 33, 33, 16], [2, 2], [[2, 3], [2, 3]], [[0, 1], [0, 1]], True, [33, 33], [0, 2, 2, 0], [0, 2, 2, 0]),
    # VALID: the dilated kernel shrinks the output
    ([1, 32, 32, 16], [2, 2], [[0, 0], [0, 0]], [[0, 0], [0, 0]], True, [28, 28], [0] * 4, [0] * 4),
    ([1, 33, 32, 16], [2, 2], [[0, 1], [0, 0]], [[0, 1], [0, 0]], True, [29, 28], [0] * 4, [0] * 4),
    # SAME, rate 4, an ordinary convolution
    ([1, 20, 20, 3], [4, 4], [[4, 4], [4, 4]], [[0, 0], [0, 0]], False, [20, 20], [0, 4, 4, 0], [0, 4, 4, 0]),
]


@pytest.mark.parametrize("x, block, paddings, crops, depthwise, out_hw, head, tail", DILATED_CASES)
def test_dilated_pattern_becomes_one_conv(x, block, paddings, crops, depthwise, out_hw, head, tail):
    n, _, _, c = x
    tensors, ops, _ = dilated(x, block, paddings, crops, depthwise=depthwise, recorded=[n] + out_hw + [c])
    fl = imported(tensors, ops)
    conv = fl.nxgraph.nodes["conv"]
    assert conv["input"] == "x" and conv["dilation"] == [1] + block + [1] and conv["stride"] == [1, 1, 1, 1]
    assert conv["output_shape"] == [n] + out_hw + [c] and conv["head"] == head and conv["tail"] == tail
    assert conv["groups"] == (c if depthwise else 1)
    assert fl.tensor_map[8] == "conv" and "y" not in fl.nxgraph.nodes
    assert fl.nxgraph.has_edge("x", "conv") and not fl.nxgraph.has_edge("s2b", "conv")
    assert fl.nxgraph.nodes["z"]["x"] == "conv"
    graph, _, _ = Flatlift(build(tensors, ops)).run()
    assert "s2b" not in graph.nodes and list(graph.predecessors("z")) == ["conv"]


def test_dilated_pattern_with_inner_same_padding():
    """A convolution inside the pattern that pads itself: its padding counts in block steps."""
    tensors, ops, _ = dilated([1, 12, 12, 4], [2, 2], [[0, 0], [0, 0]], [[0, 0], [0, 0]], padding=SAME)
    tensors["conv"] = [4, 6, 6, 4]
    conv = imported(tensors, ops).nxgraph.nodes["conv"]
    assert conv["head"] == [0, 2, 2, 0] and conv["tail"] == [0, 2, 2, 0] and conv["output_shape"] == [1, 12, 12, 4]


def test_space_to_batch_node_stays_for_other_readers():
    tensors, ops, outputs = dilated([1, 32, 32, 16], [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]], extra_output=True)
    graph, _, _ = Flatlift(build(tensors, ops, outputs)).run()
    s2b = graph.nodes["s2b"]
    assert keys(s2b) == ["op", "input", "dilation", "head", "tail", "datatype", "output_shape"]
    assert s2b["op"] == "space_to_batch" and s2b["dilation"] == [2, 2] and s2b["output_shape"] == [4, 18, 18, 16]
    assert s2b["head"] == [0, 2, 2, 0] and s2b["tail"] == [0, 2, 2, 0] and "quant_scale" not in s2b
    assert list(graph.predecessors("s2b")) == ["x"] and graph.nodes["conv"]["input"] == "x"


def test_dilated_convolution_as_graph_output_takes_the_output_name():
    tensors, ops, _ = dilated([1, 32, 32, 16], [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]])
    graph, _, outs = Flatlift(build(tensors, ops[:3], ["y"])).run()
    assert outs == ["y"] and "conv" not in graph.nodes and "s2b" not in graph.nodes
    y = graph.nodes["y"]
    assert y["op"] == "conv" and y["input"] == "x" and y["output_shape"] == [1, 32, 32, 16]
    assert list(graph.predecessors("y")) == ["x", "w", "b"]


def test_two_convolutions_share_one_space_to_batch():
    tensors, ops, _ = dilated([1, 32, 32, 16], [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]])
    tensors.update({"w2": const(f32([1, 3, 3, 16], 9)), "conv2": [4, 16, 16, 16], "y2": [1, 32, 32, 16],
                    "cat": [1, 32, 32, 32]})
    ops = ops[:3] + [(ops[1][0], ["s2b", "w2", "b"], ["conv2"], ops[1][3]),
                     ("BATCH_TO_SPACE_ND", ["conv2", "block", "crops"], ["y2"], None),
                     ("CONCATENATION", ["y", "y2"], ["cat"], ("ConcatenationOptions", {"Axis": 3}))]
    graph, _, _ = Flatlift(build(tensors, ops)).run()
    for conv in ("conv", "conv2"):
        node = graph.nodes[conv]
        assert node["input"] == "x" and node["dilation"] == [1, 2, 2, 1] and node["output_shape"] == [1, 32, 32, 16]
    assert graph.nodes["cat"]["values"] == ["conv", "conv2"] and "s2b" not in graph.nodes


def test_dilated_pattern_checks_the_recorded_shape():
    tensors, ops, _ = dilated([1, 32, 32, 16], [2, 2], [[2, 2], [2, 2]], [[0, 0], [0, 0]], recorded=[1, 30, 30, 16])
    with pytest.raises(ValueError, match=r"records shape \[1, 30, 30, 16\].*gives \[1, 32, 32, 16\]"):
        imported(tensors, ops)


@pytest.mark.parametrize("change, error, match", [
    (lambda t, o: o.__setitem__(1, (o[1][0], o[1][1], o[1][2], ("DepthwiseConv2DOptions", {
        "StrideH": 2, "StrideW": 2, "DepthMultiplier": 1}))), ValueError, "stride other than 1"),
    (lambda t, o: t.__setitem__("crops", ints([[3, 0], [0, 0]])), ValueError, "exceed the padding"),
    (lambda t, o: t.__setitem__("pads", ints([[1, 0], [0, 0]])), ValueError, "not a multiple of the block"),
    (lambda t, o: t.__setitem__("block", [2]), KeyError, "np_tensor"),
    # the convolution of the batch is checked against the shape the model records for it
    (lambda t, o: t.__setitem__("conv", [4, 15, 15, 16]), ValueError,
     r"^DEPTHWISE_CONV_2D 'conv': the model records shape \[4, 15, 15, 16\], but the convolution of the "
     r"space-to-batch result 's2b' gives \[4, 14, 14, 16\]$"),
    # block times the convolution's own dilation beyond any extent (and int64 arithmetic)
    (lambda t, o: (t.update(x=[1, -1, -1, 16], block=ints([2 ** 31 - 1] * 2)),
                   o.__setitem__(1, (o[1][0], o[1][1], o[1][2], ("DepthwiseConv2DOptions", {
                       "StrideH": 1, "StrideW": 1, "DepthMultiplier": 1,
                       "DilationHFactor": 2 ** 31 - 1, "DilationWFactor": 2 ** 31 - 1})))),
     ValueError, "dilation"),
])
def test_dilated_pattern_refusals(change, error, match):
    tensors, ops, _ = dilated([1, 32, 32, 16], [2, 2], [[0, 0], [0, 0]], [[0, 0], [0, 0]], recorded=[1, 28, 28, 16])
    change(tensors, ops)
    with pytest.raises(error, match=match):
        imported(tensors, ops)


def test_batch_to_space_outside_the_pattern_is_refused():
    tensors = {"x": [4, 8, 8, 3], "block": ints([2, 2]), "crops": ints([[0, 0], [0, 0]]), "y": [1, 16, 16, 3]}
    with pytest.raises(ValueError, match="outside a dilated convolution"):
        imported(tensors, [("BATCH_TO_SPACE_ND", ["x", "block", "crops"], ["y"], None)])


# ---- transpose convolution ----

def tconv_case(data, w, stride, out, padding=SAME, bias_inputs=(), shape_const=True, act=None):
    tensors = {"shape": ints(out) if shape_const else [4], "w": const(f32(w)), "x": data, "y": [1, 9, 9, 9]}
    inputs = ["shape", "w", "x"]
    if bias_inputs:
        tensors["b"] = const(f32([w[0]]))
        inputs += list(bias_inputs)
    opts = {"Padding": padding, "StrideH": stride, "StrideW": stride}
    if act is not None:
        opts["FusedActivationFunction"] = act
    return tensors, [("TRANSPOSE_CONV", inputs, ["y"], ("TransposeConvOptions", opts))]


TCONV_CASES = [
    (3, 2, SAME, 0, 1),     # t = 1: TFLite cuts the odd row from the back
    (4, 2, SAME, 1, 1),
    (2, 2, SAME, 0, 0),
    (1, 2, SAME, 0, -1),    # t = -1: the output is one row larger than the full result
    (3, 2, VALID, 0, 1),    # VALID cuts nothing from the front; the output ends one row early
]


@pytest.mark.parametrize("k, stride, padding, head, tail", TCONV_CASES)
def test_transpose_conv_padding(k, stride, padding, head, tail, capsys):
    fl = imported(*tconv_case([1, 4, 4, 16], [8, k, k, 16], stride, [1, 8, 8, 8], padding))
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "input", "filter", "dilation", "stride", "head", "tail", "activation",
                          "datatype", "format", "output_shape"]
    assert (node["op"], node["input"], node["filter"]) == ("transpose_conv", "x", "w")
    assert node["head"] == [0, head, head, 0] and node["tail"] == [0, tail, tail, 0]
    assert node["output_shape"] == [1, 8, 8, 8] and node["stride"] == [1, stride, stride, 1]
    assert node["dilation"] == [1, 1, 1, 1] and node["activation"] == "linear"
    assert edges_into(fl, "y") == ["x", "w"] and capsys.readouterr().out == ""


def test_transpose_conv_padding_beyond_int64_is_refused():
    # an input extent of 4 * (2^31 - 1) (a concatenation) times a stride of 2^31 - 1
    big = 2 ** 31 - 1
    tensors, ops = tconv_case([1, 1, 1, 16], [8, 3, 3, 16], big, [1, 8, 8, 8])
    tensors.update(x0=[1, big, 1, 16])
    ops = [("CONCATENATION", ["x0"] * 4, ["x"], ("ConcatenationOptions", {"Axis": 1}))] + ops
    with pytest.raises(ValueError, match="too large"):
        imported(tensors, ops)


@pytest.mark.parametrize("bias_inputs, has_bias", [((), False), ((None,), False), (("b",), True)])
def test_transpose_conv_bias(bias_inputs, has_bias):
    fl = imported(*tconv_case([1, 4, 4, 16], [8, 3, 3, 16], 2, [1, 8, 8, 8], bias_inputs=bias_inputs))
    node = fl.nxgraph.nodes["y"]
    assert ("bias" in node) == has_bias
    assert edges_into(fl, "y") == (["x", "w", "b"] if has_bias else ["x", "w"])
    if has_bias:
        assert keys(node)[-1] == "bias" and node["bias"] == "b"


def test_transpose_conv_shape_from_the_model_when_not_constant(capsys):
    fl = imported(*tconv_case([1, 4, 4, 16], [8, 3, 3, 16], 2, None, VALID, shape_const=False))
    assert capsys.readouterr().out == ("WARNING: Calculations are unable to provide" + B17 + "output shape, using "
                                       "tensor shape, which may" + B17 + "be incorrect in specific cases.\n")
    assert fl.nxgraph.nodes["y"]["output_shape"] == [1, 9, 9, 9]


def test_transpose_conv_fused_activation_becomes_its_own_node():
    graph, _, _ = Flatlift(build(*tconv_case([1, 4, 4, 16], [8, 3, 3, 16], 2, [1, 8, 8, 8], act=1))).run()
    assert graph.nodes["y"]["op"] == "relu" and graph.nodes["y"]["x"] == "y_preact_lx"
    assert graph.nodes["y_preact_lx"]["op"] == "transpose_conv"


# ---- pooling ----

POOL_CASES = [
    (7, 3, 2, SAME, 4, 1, 1),
    (8, 3, 2, SAME, 4, 0, 1),
    (8, 2, 2, SAME, 4, 0, 0),
    (8, 1, 2, SAME, 4, 0, 0),   # t = -1: never negative
    (1, 3, 1, SAME, 1, 1, 1),
    (7, 3, 2, VALID, 3, 0, 0),
    (7, 7, 1, VALID, 1, 0, 0),
    (2, 3, 2, VALID, 1, 0, 0),
]


@pytest.mark.parametrize("h, f, s, padding, out, head, tail", POOL_CASES)
def test_pooling(h, f, s, padding, out, head, tail):
    nodes = {}
    for code in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        fl = imported({"x": [2, h, h + 1, 5], "y": [9, 9, 9, 9]}, [(code, ["x"], ["y"], ("Pool2DOptions", {
            "Padding": padding, "FilterHeight": f, "FilterWidth": f, "StrideH": s, "StrideW": s}))])
        nodes[code] = dict(fl.nxgraph.nodes["y"])
    avg, mx = nodes["AVERAGE_POOL_2D"], nodes["MAX_POOL_2D"]
    assert avg.pop("op") == "avg_pool" and mx.pop("op") == "max_pool" and avg == mx
    assert list(avg) == ["input", "size", "stride", "head", "tail", "activation", "datatype", "format", "output_shape"]
    assert avg["size"] == [1, f, f, 1] and avg["stride"] == [1, s, s, 1]
    assert avg["output_shape"][:2] == [2, out] and avg["output_shape"][3] == 5  # batch, channels from the input
    assert avg["head"][:2] == [0, head] and avg["tail"][:2] == [0, tail]


def test_pooling_constant_input_and_bad_window(capsys):
    opts = ("Pool2DOptions", {"FilterHeight": 2, "FilterWidth": 2, "StrideH": 2, "StrideW": 2})
    fl = imported({"x": const(f32([1, 4, 4, 1])), "y": [1, 2, 2, 1]}, [("MAX_POOL_2D", ["x"], ["y"], opts)])
    assert capsys.readouterr().out == NOT_IMPL % "MAX_POOL_2D" + "\n"
    assert "np_tensor" not in fl.nxgraph.nodes["y"]
    with pytest.raises(ValueError, match="at least 1"):
        imported({"x": [1, 4, 4, 1], "y": [1, 2, 2, 1]}, [("AVERAGE_POOL_2D", ["x"], ["y"], ("Pool2DOptions", {}))])


# ---- fully connected ----

@pytest.mark.parametrize("a, b, shape", [
    ([1, 1024], [1000, 1024], [1, 1000]),
    ([4, 7, 7, 64], [10, 3136], [4, 10]),
    ([1, 2, 2, 8], [10, 8], [4, 10]),      # rows = size(A) / B[1], not A[0]
    ([-1, 16], [3, 16], [-1, 3]),          # unknown batch stays unknown
])
def test_fully_connected_shape(a, b, shape):
    fl = imported({"a": a, "w": const(f32(b)), "b": const(f32([b[0]])), "y": shape},
                  [("FULLY_CONNECTED", ["a", "w", "b"], ["y"], None)])
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "A", "B", "bias", "activation", "datatype", "output_shape"]
    assert (node["op"], node["A"], node["B"], node["bias"]) == ("linear", "a", "w", "b")
    assert node["output_shape"] == shape and edges_into(fl, "y") == ["a", "w", "b"]
    assert len(fl.nxgraph.nodes) == 4


# Weights of no features (a graph input, or a slice that takes no column) fit an input only when it
# has no elements either; the file then refuses the empty tensors.
@pytest.mark.parametrize("a, w, features", [
    ([1, 12], const(f32([3, 8])), 8),
    ([2, 4], [3, 0], 0),
    ([1, 2, 2, 3], [3, 0], 0),
])
def test_fully_connected_rows_must_divide(a, w, features):
    with pytest.raises(ValueError, match=r"the input of shape .* cannot be split into rows of %d features" % features):
        imported({"a": a, "w": w, "y": [1, 3]}, [("FULLY_CONNECTED", ["a", "w"], ["y"], None)])


# Weights that are a graph input declare any number of units: no zero bias for a shape that no
# model can hold.
def test_fully_connected_zero_bias_of_a_declared_size():
    with pytest.raises(ValueError, match="zero bias of 2147483647 units"):
        imported({"a": [1, 4], "w": [2 ** 31 - 1, 4], "y": [1, 3]}, [("FULLY_CONNECTED", ["a", "w"], ["y"], None)])


@pytest.mark.parametrize("type, quantised", [("FLOAT32", False), ("FLOAT16", False), ("INT16", False),
                                             ("INT8", True), ("UINT8", True), ("INT32", True)])
@pytest.mark.parametrize("omitted", [[None], []])
def test_fully_connected_zero_bias(type, quantised, omitted):
    fl = imported({"a": dict(shape=[1, 4], type="UINT8"), "w": const(np.ones([5, 4]), type), "y": dict(shape=[1, 5], type=type)},
                  [("FULLY_CONNECTED", ["a", "w"] + omitted, ["y"], None)])
    name = "y_lx_linear_zeros_bias"
    z = fl.nxgraph.nodes[name]
    dt = np.dtype(type.lower())
    assert fl.nxgraph.nodes["y"]["bias"] == name and edges_into(fl, "y") == ["a", "w", name]
    assert z["op"] == "constant" and z["datatype"] == dt and z["output_shape"] == [5]
    assert z["np_tensor"].dtype == dt and not z["np_tensor"].any() and z["np_tensor"].shape == (5,)
    if quantised:
        assert keys(z)[-3:] == ["quant_scale", "zero_point", "quant_axis"] and z["quant_axis"] == 0
        assert z["quant_scale"].dtype == np.float32 and list(z["quant_scale"]) == [1.0]
        assert z["zero_point"].dtype == dt and list(z["zero_point"]) == [0]
    else:
        assert keys(z) == ["op", "datatype", "output_shape", "np_tensor"]
    assert name not in fl.tensor_map.values()


def test_fully_connected_zero_bias_beside_a_tensor_of_its_name():
    # A model tensor that holds the name the zero bias would take keeps its values (another
    # operator reads them); the bias takes a name of its own.
    held = np.full([1, 5], 7, np.float32)
    fl = imported({"a": [1, 4], "w": const(np.ones([5, 4], np.float32)), "y": [1, 5],
                   "y_lx_linear_zeros_bias": const(held), "z": [1, 5]},
                  [("FULLY_CONNECTED", ["a", "w"], ["y"], None), ("ADD", ["y", "y_lx_linear_zeros_bias"], ["z"], None)])
    g = fl.nxgraph
    bias = g.nodes["y"]["bias"]
    assert bias != "y_lx_linear_zeros_bias" and g.nodes[bias]["output_shape"] == [5]
    assert not g.nodes[bias]["np_tensor"].any()
    np.testing.assert_array_equal(g.nodes["y_lx_linear_zeros_bias"]["np_tensor"], held)
    assert g.nodes["z"]["y"] == "y_lx_linear_zeros_bias"


@pytest.mark.parametrize("held", ["y_preact_lx", "y_lx_linear_zeros_bias"])
def test_names_the_import_makes_beside_tensors_of_those_names(held):
    # A fully connected layer without a bias under a fused relu: the importer makes a zero bias
    # and moves the product aside for the relu, each under a name made from the output's. A
    # constant of the model holding that name, which another operator reads, keeps its values.
    value = np.full([1, 5], 7, np.float32)
    graph, _, _ = Flatlift(build({"a": [1, 4], "w": const(np.ones([5, 4], np.float32)), "y": [1, 5],
                                  held: const(value), "z": [1, 5]},
                                 [("FULLY_CONNECTED", ["a", "w"], ["y"],
                                   ("FullyConnectedOptions", {"FusedActivationFunction": 1})),
                                  ("ADD", ["y", held], ["z"], None)])).run()
    assert graph.nodes["z"]["x"] == "y" and graph.nodes["z"]["y"] == held
    assert graph.nodes[held]["op"] == "constant"
    np.testing.assert_array_equal(graph.nodes[held]["np_tensor"], value)
    product = graph.nodes["y"]["x"]
    assert graph.nodes["y"]["op"] == "relu" and product != held and graph.nodes[product]["op"] == "linear"
    assert graph.nodes[product]["bias"] != held


def test_fully_connected_folding(capsys):
    A, Bw, bias = f32([2, 3], 1), f32([4, 3], 2), f32([4], 3)
    folded = imported({"a": const(A), "w": const(Bw), "b": const(bias), "y": [2, 4]},
                      [("FULLY_CONNECTED", ["a", "w", "b"], ["y"], None)]).nxgraph.nodes["y"]
    np.testing.assert_allclose(folded["np_tensor"], A @ Bw.T + bias, rtol=1e-5)
    assert folded["np_tensor"].dtype == np.float32 and folded["op"] == "linear"
    no_bias = imported({"a": const(A), "w": const(Bw), "y": [2, 4]},
                       [("FULLY_CONNECTED", ["a", "w", None], ["y"], None)]).nxgraph.nodes["y"]
    np.testing.assert_allclose(no_bias["np_tensor"], A @ Bw.T, rtol=1e-5)
    # A constant of more than two dimensions folds row by row
    A4 = f32([1, 2, 1, 3], 4)
    rows = imported({"a": const(A4), "w": const(Bw), "y": [2, 4]},
                    [("FULLY_CONNECTED", ["a", "w"], ["y"], None)]).nxgraph.nodes["y"]
    np.testing.assert_allclose(rows["np_tensor"], A4.reshape(2, 3) @ Bw.T, rtol=1e-5)
    # quantised integers, or a non-constant operand: no value, no message
    ints8 = imported({"a": const(np.ones([2, 3]), "INT8"), "w": const(np.ones([4, 3]), "INT8"), "y": dict(shape=[2, 4], type="INT8")},
                     [("FULLY_CONNECTED", ["a", "w"], ["y"], None)]).nxgraph.nodes["y"]
    only_a = imported({"a": const(A), "w": [4, 3], "y": [2, 4]},
                      [("FULLY_CONNECTED", ["a", "w"], ["y"], None)]).nxgraph.nodes["y"]
    # two 80 KB constants whose product would take gigabytes: left to the runtime
    col = f32([20000, 1], 5)
    big = imported({"a": const(col), "w": const(col), "y": [20000, 20000]},
                   [("FULLY_CONNECTED", ["a", "w"], ["y"], None)]).nxgraph.nodes["y"]
    assert "np_tensor" not in ints8 and "np_tensor" not in only_a and "np_tensor" not in big
    assert capsys.readouterr().out == ""


# ---- resize ----

@pytest.mark.parametrize("code, mode, opts, flags", [
    ("RESIZE_BILINEAR", 1, ("ResizeBilinearOptions", {"AlignCorners": True}), (True, False)),
    ("RESIZE_NEAREST_NEIGHBOR", 0, ("ResizeNearestNeighborOptions", {"HalfPixelCenters": True}), (False, True)),
    ("RESIZE_BILINEAR", 1, None, (False, False)),
])
@pytest.mark.parametrize("size, shape", [([20, 20], [1, 20, 20, 3]), ([4, 6], [1, 4, 6, 3]), ([7], [1, 7, 3])])
def test_resize(code, mode, opts, flags, size, shape):
    fl = imported({"x": dict(shape=[1, 10, 10, 3], type="INT8"), "size": ints(size),
                   "y": dict(shape=[9, 9, 9, 9], type="INT8", quant=Q8)}, [(code, ["x", "size"], ["y"], opts)])
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "input", "mode", "align_corners", "half_pixel_centers", "datatype", "output_shape",
                          "quant_scale", "zero_point", "quant_axis"]
    assert (node["op"], node["input"], node["mode"]) == ("resize", "x", mode)
    assert (node["align_corners"], node["half_pixel_centers"]) == flags and node["output_shape"] == shape
    assert edges_into(fl, "y") == ["x"] and fl.tensor_map[2] == "y"


@pytest.mark.parametrize("shape, why", [
    ([3], "has no batch and channel dimensions"),
    ([2, 3], "is not of rank 4"),
    ([1, 2, 3], "is not of rank 4"),
    ([1, 2, 2, 2, 3], "is not of rank 4"),
])
def test_resize_of_another_rank_than_4_is_refused(shape, why):
    # (TFLite resizes [batch, height, width, channels] only)
    text = "RESIZE_NEAREST_NEIGHBOR 'y': the input of shape [%s] %s" % (", ".join(map(str, shape)), why)
    with pytest.raises(ValueError, match=re.escape(text)):
        imported({"x": shape, "size": ints([4, 4]), "y": [1, 4, 4, 3]},
                 [("RESIZE_NEAREST_NEIGHBOR", ["x", "size"], ["y"], None)])

def test_resize_constant_input_and_non_constant_size(capsys):
    fl = imported({"x": const(f32([1, 2, 2, 1])), "size": ints([4, 4]), "y": [1, 4, 4, 1]},
                  [("RESIZE_NEAREST_NEIGHBOR", ["x", "size"], ["y"], None)])
    assert capsys.readouterr().out == NOT_IMPL % "RESIZE_NEAREST_NEIGHBOR" + "\n"
    assert fl.nxgraph.nodes["y"]["input"] == "x"
    with pytest.raises(KeyError):
        imported({"x": [1, 2, 2, 1], "size": dict(shape=[2], type="INT32"), "y": [1, 4, 4, 1]},
                 [("RESIZE_BILINEAR", ["x", "size"], ["y"], None)])
    with pytest.raises(ValueError, match="outside the range of tensor extents"):
        imported({"x": [1, 2, 2, 1], "size": const(np.array([2 ** 40, 4]), "INT64"), "y": [1, 4, 4, 1]},
                 [("RESIZE_BILINEAR", ["x", "size"], ["y"], None)])


# ---- pad ----

@pytest.mark.parametrize("x, paddings, head, tail, shape", [
    ([1, 5, 5, 8], [[0, 0], [1, 2], [3, 4], [0, 0]], [0, 1, 3, 0], [0, 2, 4, 0], [1, 8, 12, 8]),
    ([1, 4, 4, 3], [[0, 0], [0, 0], [0, 0], [2, 3]], [0, 0, 0, 2], [0, 0, 0, 3], [1, 4, 4, 8]),
    ([2, 6], [[0, 0], [1, 1]], [0, 1], [0, 1], [2, 8]),
    ([1, 3, 3, 1], [[0, 0]] * 4, [0] * 4, [0] * 4, [1, 3, 3, 1]),
])
@pytest.mark.parametrize("code, value_const, value", [
    ("PAD", None, 0),
    ("PADV2", const(np.array([-128]), "INT8"), -128),
    ("PADV2", const(np.array([0.5], np.float32)), 0.5),
])
def test_pad(x, paddings, head, tail, shape, code, value_const, value):
    tensors = {"x": x, "p": ints(paddings), "y": shape}
    inputs = ["x", "p"]
    if value_const is not None:
        tensors["v"] = value_const
        inputs.append("v")
    fl = imported(tensors, [(code, inputs, ["y"], None)])
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "input", "head", "tail", "value", "datatype", "output_shape"]
    assert (node["op"], node["input"], node["head"], node["tail"]) == ("pad", "x", head, tail)
    assert node["output_shape"] == shape and node["value"] == value and type(node["value"]) is type(value)
    assert edges_into(fl, "y") == ["x"]


@pytest.mark.parametrize("tensors, error", [
    ({"x": [1, 4, 4, 1], "p": ints([[0, 0], [1, 1], [1, 1]]), "y": [1, 6, 6, 1]}, ValueError),   # rows != rank
    ({"x": [2, 6], "p": ints([[0, 0], [1, 1], [1, 1]]), "y": [2, 8]}, ValueError),
    ({"x": [1, 4, 4, 1], "p": dict(shape=[4, 2], type="INT32"), "y": [1, 6, 6, 1]}, KeyError),   # not a constant
    ({"x": [1, 4, 4, 1], "p": ints([[0, 0], [1, -1], [1, 1], [0, 0]]), "y": [1, 6, 6, 1]}, ValueError),  # negative
    ({"x": [1, 4, 4, 1], "p": const(np.array([[0, 0], [2 ** 62, 2 ** 62], [1, 1], [0, 0]]), "INT64"),
      "y": [1, 6, 6, 1]}, ValueError),                                                      # would overflow
])
def test_pad_refusals(tensors, error):
    with pytest.raises(error):
        imported(tensors, [("PAD", ["x", "p"], ["y"], None)])


def test_pad_folds_into_the_convolution_it_feeds(capsys):
    tensors, ops = conv_case([1, 6, 6, 2], [3, 3, 3, 2], padding=VALID)
    tensors.update({"x0": [1, 4, 4, 2], "p": ints([[0, 0], [1, 1], [1, 1], [0, 0]])})
    graph, _, _ = Flatlift(build(tensors, [("PAD", ["x0", "p"], ["x"], None)] + ops)).run()
    assert "x" not in graph.nodes and graph.nodes["y"]["input"] == "x0"
    assert graph.nodes["y"]["head"] == [0, 1, 1, 0] and graph.nodes["y"]["tail"] == [0, 1, 1, 0]
    fl = imported({"x": const(f32([1, 2])), "p": ints([[0, 0], [1, 1]]), "y": [1, 4]}, [("PAD", ["x", "p"], ["y"], None)])
    assert capsys.readouterr().out.endswith(NOT_IMPL % "PAD" + "\n")


# ---- mean ----

@pytest.mark.parametrize("shape, axes, norm, out", [
    ([1, 7, 7, 64], [1, 2], [1, 2], [1, 64]),
    ([1, 7, 7, 64], [2, 1], [1, 2], [1, 64]),
    ([1, 7, 7, 64], [-3, -2], [1, 2], [1, 64]),
    ([1, 7, 7, 64], [-1], [3], [1, 7, 7]),
    ([1, 7, 7, 64], [1, 2, -3, 2], [1, 2], [1, 64]),   # repeats are dropped
    ([2, 3, 4], [0, 1, 2], [0, 1, 2], []),
])
@pytest.mark.parametrize("keep", [False, True])
def test_mean(shape, axes, norm, out, keep):
    quant = dict(scale=[0.5], zero_point=[1])
    fl = imported({"x": dict(shape=shape, type="INT8", quant=Q8), "axes": ints(axes),
                   "y": dict(shape=[9], type="INT8", quant=quant)},
                  [("MEAN", ["x", "axes"], ["y"], ("ReducerOptions", {"KeepDims": keep}))])
    g = fl.nxgraph
    reduction = "y_mean_reduction_lx" if keep else "y"
    r = g.nodes[reduction]
    assert keys(r) == ["op", "input", "axes", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (r["op"], r["input"], r["axes"], r["output_shape"]) == ("mean_reduce", "x", norm, out)
    assert edges_into(fl, reduction) == ["x"] and not g.out_degree("axes") and fl.tensor_map[2] == "y"
    if keep:
        y = g.nodes["y"]
        assert (y["op"], y["input"], edges_into(fl, "y")) == ("reshape", reduction, [reduction])
        assert y["output_shape"] == [1 if i in norm else v for i, v in enumerate(shape)]
        assert list(y["zero_point"]) == list(r["zero_point"]) == [1] and y["quant_axis"] == r["quant_axis"]
    else:
        assert reduction + "_mean_reduction_lx" not in g.nodes


def test_mean_refusals_and_constant_input(capsys):
    for axes in ([4], [-5]):
        with pytest.raises(ValueError, match="out of range"):
            imported({"x": [1, 2, 2, 3], "axes": ints(axes), "y": [1, 3]}, [("MEAN", ["x", "axes"], ["y"], None)])
    fl = imported({"x": const(f32([1, 2, 2, 3])), "axes": ints([1, 2]), "y": [1, 3]},
                  [("MEAN", ["x", "axes"], ["y"], None)])
    assert capsys.readouterr().out == NOT_IMPL % "MEAN" + "\n"
    assert "quant_scale" not in fl.nxgraph.nodes["y"]


# ---- softmax and L2 normalisation ----

@pytest.mark.parametrize("shape, axes, beta", [([1, 1001], [1], 1.0), ([1, 8, 8, 10], [3], 0.5), ([5], [0], 2.0)])
def test_softmax_node(shape, axes, beta):
    """The softmax layer has no factor: a beta other than 1 is a multiply in front."""
    fl = imported({"x": shape, "y": shape}, [("SOFTMAX", ["x"], ["y"], ("SoftmaxOptions", {"Beta": beta}))])
    node = fl.nxgraph.nodes["y"]
    x = "x" if beta == 1.0 else "y_lx_scaled"
    assert keys(node) == ["op", "x", "axes", "beta", "datatype", "format", "output_shape"]
    assert (node["op"], node["x"], node["axes"], node["beta"]) == ("softmax", x, axes, 1.0)
    assert node["format"] == "none" and node["output_shape"] == shape and edges_into(fl, "y") == [x]
    if beta != 1.0:
        mul = fl.nxgraph.nodes[x]
        assert (mul["op"], mul["x"], mul["y"], mul["output_shape"]) == ("mul", "x", "y_lx_beta", shape)
        assert list(fl.nxgraph.nodes["y_lx_beta"]["np_tensor"]) == [beta]


@pytest.mark.parametrize("values, type, beta", [
    ([[1.0, 2.0, 3.0]], "FLOAT32", 1.0),
    ([[0.0, 1.0]], "FLOAT32", 2.0),
    ([[1.0, 2.0, 3.0], [0.0, 0.0, 5.0]], "FLOAT32", 1.0),
    ([[[1.0, 2.0], [3.0, 3.0]]], "FLOAT16", 1.0),   # folds over the last axis
    ([[1, 2, 3]], "INT32", 1.0),                    # integers give float64
])
def test_softmax_folding(values, type, beta, capsys):
    x = np.asarray(values, np.dtype(type.lower()))
    node = imported({"x": const(x, type), "y": list(x.shape)},
                    [("SOFTMAX", ["x"], ["y"], ("SoftmaxOptions", {"Beta": beta}))]).nxgraph.nodes["y"]
    e = np.exp(beta * x.astype(np.float64))
    expected = e / e.sum(axis=-1, keepdims=True)
    assert node["np_tensor"].dtype == (x.dtype if type.startswith("FLOAT") else np.float64)
    np.testing.assert_allclose(node["np_tensor"], expected, rtol=2e-3 if type == "FLOAT16" else 1e-6)
    assert capsys.readouterr().out == ""


def test_l2_normalization(capsys):
    fl = imported({"x": const(f32([1, 4])), "y": dict(shape=[1, 4], quant=Q8)},
                  [("L2_NORMALIZATION", ["x"], ["y"], ("L2NormOptions", {"FusedActivationFunction": 2}))])
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "x", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert node["op"] == "l2_normalization" and node["output_shape"] == [1, 4]
    assert capsys.readouterr().out == NOT_IMPL % "L2_NORMALIZATION" + "\n"


# ---- concatenation ----

@pytest.mark.parametrize("shapes, axis, stored, out", [
    ([[1, 4, 4, 8], [1, 4, 4, 16]], 3, 3, [1, 4, 4, 24]),
    ([[1, 4, 4, 8], [1, 4, 4, 16]], -1, 3, [1, 4, 4, 24]),
    ([[1, 2, 5, 3], [1, 3, 5, 3], [1, 1, 5, 3]], 1, 1, [1, 6, 5, 3]),
    ([[2, 3]], 0, 0, [2, 3]),
])
def test_concatenation(shapes, axis, stored, out):
    names = ["in%d" % i for i in range(len(shapes))]
    tensors = dict(zip(names, shapes))
    tensors["y"] = out
    fl = imported(tensors, [("CONCATENATION", names, ["y"], ("ConcatenationOptions", {"Axis": axis}))])
    node = fl.nxgraph.nodes["y"]
    assert keys(node) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert (node["op"], node["values"], node["axis"], node["output_shape"]) == ("concat", names, stored, out)
    assert edges_into(fl, "y") == names


def test_concatenation_of_one_tensor_twice():
    fl = imported({"x": [1, 2], "y": [1, 4]}, [("CONCATENATION", ["x", "x"], ["y"], ("ConcatenationOptions", {"Axis": 1}))])
    assert fl.nxgraph.nodes["y"]["values"] == ["x", "x"] and fl.nxgraph.nodes["y"]["output_shape"] == [1, 4]
    assert edges_into(fl, "y") == ["x"]


def test_concatenation_extent_beyond_int64_is_refused():
    # three concatenations of 4096 copies each of a 2^31 - 1 wide input: 2^67 wide
    opts = ("ConcatenationOptions", {"Axis": 1})
    tensors = {"x": [1, 2 ** 31 - 1], "c1": [1, 1], "c2": [1, 1], "y": [1, 1]}
    ops = [("CONCATENATION", ["x"] * 4096, ["c1"], opts), ("CONCATENATION", ["c1"] * 4096, ["c2"], opts),
           ("CONCATENATION", ["c2"] * 4096, ["y"], opts)]
    with pytest.raises(ValueError, match="too large"):
        imported(tensors, ops)


def test_concatenation_folding(capsys):
    fl = imported({"a": const(np.array([[1, 2]], np.int32), "INT32"), "b": const(np.array([[3]], np.int32), "INT32"),
                   "y": dict(shape=[1, 3], type="INT32")},
                  [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": 1}))])
    np.testing.assert_array_equal(fl.nxgraph.nodes["y"]["np_tensor"], [[1, 2, 3]])
    a, b = f32([2, 1, 3], 1), f32([2, 2, 3], 2)
    fl = imported({"a": const(a), "b": const(b), "y": [2, 3, 3]},
                  [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": -2}))])
    np.testing.assert_array_equal(fl.nxgraph.nodes["y"]["np_tensor"], np.concatenate([a, b], axis=1))
    fl = imported({"a": const(a), "x": [2, 2, 3], "y": [2, 3, 3]},
                  [("CONCATENATION", ["a", "x"], ["y"], ("ConcatenationOptions", {"Axis": 1}))])
    assert "np_tensor" not in fl.nxgraph.nodes["y"]
    # parts of different types join in the type they promote to; real numbers keep their values
    # whatever quantisation parameters they carry (the codes beside them are read by theirs)
    half, q = np.array([[1.5, -2.0]], np.float16), dict(scale=[0.5], zero_point=[1])
    for tensors, out in [({"a": const(half, "FLOAT16"), "b": const(np.array([[0.25]], np.float64), "FLOAT64"),
                           "y": [1, 3]}, [[1.5, -2.0, 0.25]]),
                         ({"a": const(np.array([[3, 5]], np.int8), "INT8", q), "b": const(half, "FLOAT16", q),
                           "y": dict(shape=[1, 4], type="INT8", quant=dict(scale=[0.5], zero_point=[0]))}, [[2, 4, 3, -4]])]:
        fl = imported(tensors, [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": 1}))])
        np.testing.assert_array_equal(fl.nxgraph.nodes["y"]["np_tensor"], out)
    # one 256 KiB constant read 12000 times would join into 3 GB: left to the runtime
    fl = imported({"a": const(f32([1, 65536])), "y": [12000, 65536]},
                  [("CONCATENATION", ["a"] * 12000, ["y"], ("ConcatenationOptions", {"Axis": 0}))])
    assert fl.nxgraph.nodes["y"]["output_shape"] == [12000, 65536] and "np_tensor" not in fl.nxgraph.nodes["y"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("act, fn", [(1, lambda v: np.maximum(v, 0)), (3, lambda v: np.clip(v, 0, 6)), (4, np.tanh)])
def test_folded_values_carry_their_fused_activation(act, fn):
    """A later fold reads the activated value: FC (relu6 etc.) -> softmax."""
    A, Bw = 4 * f32([2, 3], 5), f32([4, 3], 6)
    fl = imported({"a": const(A), "w": const(Bw), "fc": [2, 4], "y": [2, 4]},
                  [("FULLY_CONNECTED", ["a", "w"], ["fc"], ("FullyConnectedOptions", {"FusedActivationFunction": act})),
                   ("SOFTMAX", ["fc"], ["y"], ("SoftmaxOptions", {"Beta": 1.0}))])
    fc = fl.nxgraph.nodes["fc"]
    np.testing.assert_allclose(fc["np_tensor"], fn(A @ Bw.T), rtol=1e-5, atol=1e-6)
    assert fc["activation"] == "linear"  # already applied
    e = np.exp(fn(A @ Bw.T))
    np.testing.assert_allclose(fl.nxgraph.nodes["y"]["np_tensor"], e / e.sum(-1, keepdims=True), rtol=1e-5)
    joined = imported({"a": const(A), "b": const(-A), "y": [2, 6]},
                      [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": 1, "FusedActivationFunction": act}))])
    np.testing.assert_allclose(joined.nxgraph.nodes["y"]["np_tensor"], fn(np.concatenate([A, -A], 1)), rtol=1e-6)
    # quantised integers under an activation are not folded
    q = imported({"a": const(np.ones([1, 2]), "INT8", Q8), "b": const(np.ones([1, 2]), "INT8", Q8),
                  "y": dict(shape=[1, 4], type="INT8", quant=Q8)},
                 [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": 1, "FusedActivationFunction": act}))])
    assert "np_tensor" not in q.nxgraph.nodes["y"] and q.nxgraph.nodes["y"]["activation"] != "linear"


@pytest.mark.parametrize("tensors, axis, match", [
    ({"a": [1, 2], "b": [1, 3]}, 2, "axis 2 is out of range"),
    ({"a": [1, 2], "b": [1, 3]}, -3, "axis -3 is out of range"),
    ({"a": [1, 2], "b": [1, 3, 1]}, 1, "has not the 2 dimensions"),
    ({"a": const(f32([1, 2])), "b": const(f32([2, 3]))}, 1, "differ outside the concatenation axis"),
])
def test_concatenation_refusals(tensors, axis, match):
    tensors = dict(tensors, y=[1, 5])
    with pytest.raises(ValueError, match=match):
        imported(tensors, [("CONCATENATION", ["a", "b"], ["y"], ("ConcatenationOptions", {"Axis": axis}))])


# ---- agreement with an independent TFLite reader ----

def armnn_fixtures():
    """(id, tensors, ops, tensors given the shape we compute) for cases of the tables above. Windows
    larger than a VALID input are left out: the extent of such an output is a convention."""
    cases = []
    for i, (x, w, stride, dil, pad, mult, shape, *_) in enumerate(CONV_CASES):
        if pad == SAME or x[1] >= (w[1] - 1) * dil + 1:
            cases.append(("conv%d" % i,) + conv_case(x, w, stride, dil, pad, mult) + (["y"],))
    for i, (x, block, paddings, crops, depthwise, out_hw, *_) in enumerate(DILATED_CASES):
        recorded = x[:1] + out_hw + x[3:]
        cases.append(("dilated%d" % i,) + dilated(x, block, paddings, crops, depthwise=depthwise,
                                                   recorded=recorded)[:2] + (["y", "z"],))
    for i, (k, stride, padding, *_) in enumerate(TCONV_CASES):
        cases.append(("tconv%d" % i,) + tconv_case([1, 4, 4, 16], [8, k, k, 16], stride, [1, 8, 8, 8], padding) + (["y"],))
    for i, (h, f, s, padding, *_) in enumerate(POOL_CASES):
        for code in [] if padding == VALID and h < f else ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
            cases.append(("%s%d" % (code, i), {"x": [2, h, h + 1, 5], "y": [1]}, [(code, ["x"], ["y"], ("Pool2DOptions", {
                "Padding": padding, "FilterHeight": f, "FilterWidth": f, "StrideH": s, "StrideW": s}))], ["y"]))
    single = [
        ("fc", {"a": [1, 2, 2, 8], "w": const(f32([10, 8])), "b": const(f32([10])), "y": [1]},
         ("FULLY_CONNECTED", ["a", "w", "b"], ("FullyConnectedOptions", {}))),
        ("bilinear", {"x": [1, 10, 10, 3], "size": ints([4, 6]), "y": [1]}, ("RESIZE_BILINEAR", ["x", "size"], ("ResizeBilinearOptions", {}))),
        ("nearest", {"x": [1, 10, 10, 3], "size": ints([20, 7]), "y": [1]}, ("RESIZE_NEAREST_NEIGHBOR", ["x", "size"],
                                                                            ("ResizeNearestNeighborOptions", {}))),
        ("pad", {"x": [1, 5, 5, 8], "p": ints([[0, 0], [1, 2], [3, 4], [0, 0]]), "y": [1]}, ("PAD", ["x", "p"], ("PadOptions", {}))),
        ("mean", {"x": [1, 7, 7, 64], "axes": ints([2, 1]), "y": [1]}, ("MEAN", ["x", "axes"], ("ReducerOptions", {}))),
        ("mean_keep", {"x": [1, 7, 7, 64], "axes": ints([1, 2]), "y": [1]},
         ("MEAN", ["x", "axes"], ("ReducerOptions", {"KeepDims": True}))),
        ("softmax", {"x": [1, 8, 8, 10], "y": [1]}, ("SOFTMAX", ["x"], ("SoftmaxOptions", {"Beta": 1.0}))),
        ("concat", {"a": [1, 2, 5, 3], "b": [1, 3, 5, 3], "y": [1]},
         ("CONCATENATION", ["a", "b"], ("ConcatenationOptions", {"Axis": -3}))),
    ]
    cases += [(name, tensors, [(code, ins, ["y"], opts)], ["y"]) for name, tensors, (code, ins, opts) in single]
    return cases


ARMNN_CHECK = r"""
import contextlib, io, json, sys
with contextlib.redirect_stdout(io.StringIO()):
    import pyarmnn as ann
runtime = ann.IRuntime(ann.CreationOptions())
for name, path in json.loads(sys.argv[1]).items():
    try:
        network = ann.ITfLiteParser().CreateNetworkFromBinaryFile(path)
        ann.Optimize(network, [ann.BackendId("CpuRef")], runtime.GetDeviceSpec(), ann.OptimizerOptions())
        verdict = ""
    except Exception as e:
        verdict = str(e) or type(e).__name__
    print(json.dumps([name, verdict]), flush=True)
"""


@pytest.fixture(scope="module")
def armnn_verdicts(tmp_path_factory):
    """Each fixture, written with the shapes we compute, goes through ArmNN's TFLite parser, which
    infers shapes of its own and refuses a network whose recorded shapes differ. ArmNN runs in a
    child process, so that a crash inside it cannot take the test run down."""
    if subprocess.run([sys.executable, "-c", "import pyarmnn"], capture_output=True).returncode:
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    paths = {}
    for name, tensors, ops, checked in armnn_fixtures():
        fl = imported(tensors, ops, [checked[-1]])
        order = list(tensors)
        for t in checked:
            tensors[t] = dict(shape=fl.nxgraph.nodes[fl.tensor_map[order.index(t)]]["output_shape"])
        path = tmp_path_factory.mktemp("armnn") / (name + ".tflite")
        path.write_bytes(build(tensors, ops, [checked[-1]]))
        paths[name] = str(path)
    run = subprocess.run([sys.executable, "-c", ARMNN_CHECK, json.dumps(paths)], capture_output=True, text=True)
    verdicts = dict(json.loads(line) for line in run.stdout.splitlines() if line.startswith("["))
    crash = "ArmNN stopped (exit code %d): %s" % (run.returncode, run.stderr[-300:])
    return {name: verdicts.get(name, crash) for name in paths}


@pytest.mark.parametrize("name", [c[0] for c in armnn_fixtures()])
def test_shapes_agree_with_armnn(name, armnn_verdicts):
    assert armnn_verdicts[name] == ""


# ---- real models ----

WEIGHTED = {"CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "AVERAGE_POOL_2D", "MAX_POOL_2D", "FULLY_CONNECTED",
            "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR", "PAD", "PADV2", "MEAN", "SOFTMAX", "L2_NORMALIZATION",
            "CONCATENATION", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND"}
CNNS = ["person_detect", "vww_96_float", "vww_96_int8", "pretrainedResnet", "pretrainedResnet_quant", "kws_ref_model",
        "kws_ref_model_float32", "mobilenet_v1_0.25_128_quant", "mobilenet_v2_1.0_224_quant",
        "mobilenet_v2_quantized_1x3x224x224", "split_concat"]


@pytest.mark.parametrize("model", CNNS)
def test_real_models_shapes_agree_with_the_model(model, models_dir):
    path = models_dir / "tflite" / (model + ".tflite")
    if not path.exists():
        pytest.skip("%s not found" % path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        fl = Flatlift(str(path))
        fl.generate_import_graph(), fl.import_inputs(), fl.import_constants(), fl.import_operations()
    g, seen = fl.tflite_graph, set()
    for i in range(g.OperatorsLength()):
        op = g.Operators(i)
        name = fl.opcode_dict[op.OpcodeIndex()]
        if name not in WEIGHTED:
            continue
        seen.add(name)
        t = g.Tensors(op.Outputs(0))
        node = fl.nxgraph.nodes[fl.tensor_map[op.Outputs(0)]]
        assert node["output_shape"] == t.ShapeAsNumpy().tolist(), (name, t.Name())
    assert seen
    assert not [line for line in out.getvalue().splitlines()
                if "not supported" in line and any(op in line for op in WEIGHTED)]
    with contextlib.redirect_stdout(io.StringIO()):
        graph, _, _ = Flatlift(str(path)).run()
    assert len(graph) > 0
