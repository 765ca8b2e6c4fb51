"""Small TFLite models whose converted .oxa files once computed something else than the model:
each is converted, run by the .oxa evaluator and compared with the numpy reading of the TFLite
model (tflite_ref.py) on random inputs. Also the models the importer must refuse."""

import contextlib
import io

import numpy as np
import pytest

import tflite_ref
from test_converted_models_compute import agree, convert
from test_tflite_weighted import build, const, f32
from tflite_builder import ModelBuilder

Q_IN = dict(scale=[0.05], zero_point=[3])
Q_OUT = dict(scale=[0.1], zero_point=[-2])


def random_feed(shape, quantised, seed=1):
    rng = np.random.default_rng(seed)
    if quantised:
        return rng.integers(-128, 127, size=shape, endpoint=True).astype(np.int8)
    return rng.standard_normal(shape).astype(np.float32)


def converted_agrees(model_bytes, feeds, mode="close"):
    """Runs both; returns the converted model for further checks."""
    oxa = convert(model_bytes)
    ours = oxa.run([feeds[oxa.layers[i].name] for i in oxa.inputs])
    ref = tflite_ref.run(model_bytes, feeds)
    assert [oxa.layers[i].name for i in oxa.outputs] == list(ref)
    for got, (name, want) in zip(ours, ref.items()):
        assert agree(got, want, mode) is None, (name, agree(got, want, mode))
    return oxa


def depthwise_model(channels, multiplier, quantised):
    units = channels * multiplier
    x = dict(shape=[1, 6, 7, channels], type="INT8", quant=Q_IN) if quantised else [1, 6, 7, channels]
    if quantised:
        scales = [0.01 * (i + 1) for i in range(units)]
        w = const(np.random.default_rng(2).integers(-127, 127, [1, 3, 3, units]), "INT8",
                  dict(scale=scales, zero_point=[0] * units, quantized_dimension=3))
        b = const(np.arange(units) * 7 - 20, "INT32", dict(scale=[s * 0.05 for s in scales], zero_point=[0] * units))
        y = dict(shape=[1, 6, 7, units], type="INT8", quant=Q_OUT)
    else:
        w, b, y = const(f32([1, 3, 3, units])), const(f32([units], 3)), [1, 6, 7, units]
    opts = ("DepthwiseConv2DOptions", {"Padding": 0, "StrideH": 1, "StrideW": 1, "DepthMultiplier": multiplier})
    return build({"x": x, "w": w, "b": b, "y": y}, [("DEPTHWISE_CONV_2D", ["x", "w", "b"], ["y"], opts)])


@pytest.mark.parametrize("quantised", [False, True])
@pytest.mark.parametrize("channels, multiplier", [(1, 4), (3, 2), (4, 1)])
def test_depthwise_convolution_computes_the_model(channels, multiplier, quantised):
    oxa = converted_agrees(depthwise_model(channels, multiplier, quantised),
                           {"x": random_feed([1, 6, 7, channels], quantised)})
    conv = next(l for l in oxa.layers if l.op == "conv2d")
    filt = oxa.layers[conv.inputs[1]]
    if channels == 1:
        # one input channel: the ordinary convolution it is, filter [H, W, 1, M], axis on M
        assert (conv.params["groups"], filt.shape) == (1, [3, 3, 1, multiplier])
        assert filt.axis == (3 if quantised else None)
    else:
        assert (conv.params["groups"], filt.shape) == (channels, [3, 3, channels * multiplier, 1])


def pad_model(code, consumer, fill=None):
    """x (int8, zero point 3) padded by PAD or PADV2 (fill: a code), then a 1x1 VALID convolution
    or nothing (the pad is the output)."""
    tensors = {"x": dict(shape=[1, 4, 5, 2], type="INT8", quant=Q_IN),
               "p": const(np.array([[0, 0], [1, 2], [2, 1], [0, 0]], np.int32), "INT32"),
               "xp": dict(shape=[1, 7, 8, 2], type="INT8", quant=Q_IN)}
    ins = ["x", "p"]
    if code == "PADV2":
        tensors["v"] = const(np.array([fill], np.int8), "INT8", Q_IN)
        ins.append("v")
    ops = [(code, ins, ["xp"], None)]
    if consumer:
        tensors.update(w=const(np.array([[[[20, -30]]], [[[5, 40]]]]), "INT8", dict(scale=[0.02], zero_point=[0])),
                       b=const(np.array([10, -10]), "INT32", dict(scale=[0.001], zero_point=[0])),
                       y=dict(shape=[1, 7, 8, 2], type="INT8", quant=Q_OUT))
        ops.append(("CONV_2D", ["xp", "w", "b"], ["y"], ("Conv2DOptions", {"Padding": 1, "StrideH": 1, "StrideW": 1})))
    return build(tensors, ops)


@pytest.mark.parametrize("code, consumer, fill, folded", [
    ("PAD", False, None, False),     # a graph output stays a pad layer, filled with the zero point
    ("PAD", True, None, True),       # a zero pad (its zero point) folds into the convolution
    ("PADV2", True, 3, True),        # so does an explicit fill equal to the zero point
    ("PADV2", True, 0, False),       # code 0 is not a real 0: it stays a pad layer
])
def test_quantised_pad_fills_with_real_zero(code, consumer, fill, folded):
    oxa = converted_agrees(pad_model(code, consumer, fill), {"x": random_feed([1, 4, 5, 2], True)})
    pads = [l for l in oxa.layers if l.op == "pad"]
    assert len(pads) == (0 if folded else 1)
    if pads:
        assert pads[0].params["value"] == (3 if fill is None else fill)


def test_fully_connected_keeps_its_input_dimensions():
    tensors = {"a": [2, 5, 16], "w": const(f32([8, 16])), "b": const(f32([8], 1)), "y": [2, 5, 8]}
    ops = [("FULLY_CONNECTED", ["a", "w", "b"], ["y"], ("FullyConnectedOptions", {"KeepNumDims": True}))]
    oxa = converted_agrees(build(tensors, ops), {"a": random_feed([2, 5, 16], False)})
    assert oxa.layers[oxa.outputs[0]].shape == [2, 5, 8]
    # kept dimensions need rows of exactly the weights' features
    tensors["a"] = [2, 4, 12]
    with pytest.raises(ValueError, match=r"last dimension must be the 16 features"):
        convert(build(tensors, ops))


def test_model_of_tens_of_megabytes_computes_the_model_from_its_bytes_and_its_path(tmp_path):
    # The bytes given, the file read and the file written each lie in buffers large enough to be
    # placed on huge-page boundaries.
    n = 3072
    tensors = {"a": [1, n], "w": const(f32([n, n])), "b": const(f32([n], 1)), "y": [1, n]}
    model = build(tensors, [("FULLY_CONNECTED", ["a", "w", "b"], ["y"], ("FullyConnectedOptions", {}))])
    feeds = {"a": random_feed([1, n], False)}
    converted_agrees(model, feeds)
    path = tmp_path / "large.tflite"
    path.write_bytes(model)
    oxa = convert(path)
    (want,) = tflite_ref.run(model, feeds).values()
    assert agree(oxa.run([feeds["a"]])[0], want, "close") is None


def test_unused_model_input_is_kept():
    """A model input that feeds no output stays an input of the converted model (it is part of
    the model's interface, and callers feed it)."""
    tensors = {"x": [1, 4], "unused": [1, 3], "c": const(f32([1, 4])), "y": [1, 4]}
    model = build(tensors, [("ADD", ["x", "c"], ["y"], ("AddOptions", {}))])
    oxa = converted_agrees(model, {"x": random_feed([1, 4], False), "unused": random_feed([1, 3], False)})
    assert [oxa.layers[i].name for i in oxa.inputs] == ["x", "unused"]


def graph_model(case):
    """x -> ADD(x, c) -> y, made wrong in one way."""
    b = ModelBuilder()
    x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
    c = b.add_tensor("c", [1, 4], data=np.ones([1, 4], np.float32))
    z = b.add_tensor("z", [1, 4])
    add = ("AddOptions", {})
    if case == "input":
        b.add_operator("ADD", [y, c], [x], options=add)
        b.add_operator("ADD", [x, c], [y], options=add)
    elif case == "constant":
        b.add_operator("ADD", [x, x], [c], options=add)
        b.add_operator("ADD", [x, c], [y], options=add)
    elif case == "twice":
        b.add_operator("ADD", [x, c], [y], options=add)
        b.add_operator("ADD", [x, x], [y], options=add)
    elif case == "cycle":
        b.add_operator("ADD", [x, z], [y], options=add)
        b.add_operator("ADD", [y, c], [z], options=add)
    b.inputs, b.outputs = [x], [y]
    return b.build()


@pytest.mark.parametrize("case, message", [
    ("input", r"operator 0 \(ADD\) writes tensor 0 'x', which is a graph input"),
    ("constant", r"operator 0 \(ADD\) writes tensor 2 'c', which is a constant"),
    ("twice", r"operator 1 \(ADD\) writes tensor 1 'y', which operator 0 \(ADD\) writes already"),
    ("cycle", r"operator 0 \(ADD\) reads tensor 3 'z', which operator 1 \(ADD\) writes"),
])
def test_graph_that_overwrites_or_cycles_is_refused_at_read_time(case, message):
    from lumeta_oxa.flatlift import Flatlift
    with pytest.raises(ValueError, match=message):
        Flatlift(graph_model(case)).run()


@pytest.mark.parametrize("case, message, note", [
    # no tensors at all: index 0 is past the table too
    ("empty", "tensor index 0 out of range (0 tensors)", "an operand of operator 0 (RELU)"),
    ("operand", "tensor index 4 out of range (4 tensors)", "an operand of operator 1 (ADD)"),
    ("result", "tensor index 7 out of range (4 tensors)", "a result of operator 0 (ADD)"),
])
def test_index_past_the_tensor_table_is_refused_naming_the_operator(case, message, note):
    from lumeta_oxa.flatlift import Flatlift
    b = ModelBuilder()
    if case == "empty":
        b.add_operator("RELU", [0], [-1])
    else:
        x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
        c, z = b.add_tensor("c", [1, 4], data=np.ones([1, 4], np.float32)), b.add_tensor("z", [1, 4])
        b.add_operator("ADD", [x, c], [z if case == "operand" else 7], options=("AddOptions", {}))
        b.add_operator("ADD", [z, 4 if case == "operand" else c], [y], options=("AddOptions", {}))
        b.inputs, b.outputs = [x], [y]
    with pytest.raises(ValueError) as e:
        Flatlift(b.build()).run()
    assert (str(e.value), e.value.__notes__) == (message, [note])

def no_layer_model(code, reader, quantised=False):
    """x [1, 4, 4, 2] through one operator that the importer takes but the model file has no layer
    for, into tensor t; a `reader` operator (RELU, DEQUANTIZE or None) reads t into y. Quantised:
    x and t are int8 (CAST from int8 to int8)."""
    data = dict(type="INT8", quant=Q_IN) if quantised else {}
    tensors = {"x": dict(shape=[1, 4, 4, 2], **data), "t": dict(shape=[1, 4, 4, 2], **data)}
    ins, opts = ["x"], None
    if code == "CAST" and not quantised:
        tensors["t"] = dict(shape=[1, 4, 4, 2], type="INT32")
    elif code == "SPACE_TO_BATCH_ND":
        tensors.update(block=const(np.array([2, 2], np.int32), "INT32"),
                       pads=const(np.zeros([2, 2], np.int32), "INT32"), t=dict(shape=[4, 2, 2, 2]))
        ins = ["x", "block", "pads"]
    ops = [(code, ins, ["t"], opts)]
    if reader:
        tensors["y"] = dict(shape=tensors["t"]["shape"])
        ops.append((reader, ["t"], ["y"], None))
    return build(tensors, ops)


@pytest.mark.parametrize("code, reader, graph_op, quantised, options", [
    ("FLOOR", "RELU", "floor", False, {}),
    ("FLOOR", None, "floor", False, {}),
    ("L2_NORMALIZATION", "RELU", "l2_normalization", False, {}),
    ("CAST", None, "cast", False, {}),
    ("SPACE_TO_BATCH_ND", "RELU", "space_to_batch", False, {}),   # no convolution reads it
    # an int8 output moved to uint8 takes its producer's quantisation, which such a node lacks
    ("CAST", None, "cast", True, dict(output_type="uint8")),
    ("CAST", "DEQUANTIZE", "cast", True, dict(output_type="uint8")),
    # the output's quantise for output_type is a node of its own: the refusal names the model's output
    ("FLOOR", None, "floor", True, dict(output_type="uint8")),
])
def test_operator_the_file_has_no_layer_for_is_refused_naming_it(code, reader, graph_op, quantised, options):
    from lumeta_oxa import optimizer, packforge
    with pytest.raises(ValueError) as e, contextlib.redirect_stdout(io.StringIO()):
        packforge.LumetaExporter(optimizer.LumetaOptimizer(no_layer_model(code, reader, quantised), **options), "m").run()
    assert str(e.value) == "The output '%s' is computed from operators that were not imported" % ("y" if reader else "t")
    assert "%s (node 't': the model file has no layer for it)" % graph_op in e.value.__notes__[0]


def dilated_model(depthwise=False, after=("b2s",), b2s_block=(2, 2), outputs=None, beside=None):
    """x [1, 6, 6, 2] -> SPACE_TO_BATCH_ND (block 2 x 2) -> a 2 x 2 VALID (DEPTHWISE_)CONV_2D, whose
    result [4, 2, 2, 2] is read by what `after` names: "b2s" a BATCH_TO_SPACE_ND of `b2s_block`
    without crops into y (its shape left unrecorded when the blocks differ), "relu" a RELU into r,
    "conv2" a second convolution of the same batch and its own BATCH_TO_SPACE_ND into y2. `beside`:
    an operator without a translator that reads x first, its result u read by nothing."""
    opts = {"Padding": 1, "StrideH": 1, "StrideW": 1}
    code, table = (("DEPTHWISE_CONV_2D", ("DepthwiseConv2DOptions", dict(opts, DepthMultiplier=1))) if depthwise
                   else ("CONV_2D", ("Conv2DOptions", opts)))
    tensors = {"x": [1, 6, 6, 2], "block": const(np.array([2, 2], np.int32), "INT32"),
               "pads": const(np.zeros([2, 2], np.int32), "INT32"), "s2b": [4, 3, 3, 2],
               "w": const(f32([1, 2, 2, 2] if depthwise else [2, 2, 2, 2], 4)), "b": const(f32([2], 5)),
               "conv": [4, 2, 2, 2], "crops": const(np.zeros([2, 2], np.int32), "INT32")}
    ops = [("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s2b"], None), (code, ["s2b", "w", "b"], ["conv"], table)]
    if beside:
        tensors["u"] = [1, 6, 6, 2]
        ops.insert(0, (beside, ["x"], ["u"], None))
    if "b2s" in after:
        same = list(b2s_block) == [2, 2]
        tensors.update(block2=const(np.array(b2s_block, np.int32), "INT32"),
                       y=[1, 4, 4, 2] if same else dict(shape=None))
        ops.append(("BATCH_TO_SPACE_ND", ["conv", "block2", "crops"], ["y"], None))
    if "relu" in after:
        tensors["r"] = [4, 2, 2, 2]
        ops.append(("RELU", ["conv"], ["r"], None))
    if "conv2" in after:
        tensors.update(w2=const(f32([1, 2, 2, 2] if depthwise else [2, 2, 2, 2], 6)), conv2=[4, 2, 2, 2],
                       y2=[1, 4, 4, 2])
        ops += [(code, ["s2b", "w2", "b"], ["conv2"], table),
                ("BATCH_TO_SPACE_ND", ["conv2", "block", "crops"], ["y2"], None)]
    return build(tensors, ops, outputs or [ops[-1][2][0]])


# id: (model, driver options, None when the file computes the model, else what the refusal's note
# says of the convolution). A convolution reading a space-to-batch result becomes one dilated
# convolution only as the whole triple: any other reader of its result reads the batch.
DILATED_FORMS = {
    "whole triple": (lambda: dilated_model(), {}, None),
    "whole triple, depthwise": (lambda: dilated_model(True), {}, None),
    # (an operator left out on a branch no output needs: the output, carried by the convolution,
    # was taken for one without a node, and the note named that operator)
    "whole triple beside an unused CUSTOM": (lambda: dilated_model(beside="CUSTOM"), {}, None),
    "two triples of one space-to-batch": (lambda: dilated_model(after=("b2s", "conv2"), outputs=["y", "y2"]), {},
                                          None),
    "no batch-to-space": (lambda: dilated_model(after=()), {}, "its result is a graph output"),
    "no batch-to-space, depthwise": (lambda: dilated_model(True, after=()), {}, "its result is a graph output"),
    "convolution also a graph output": (lambda: dilated_model(outputs=["y", "conv"]), {},
                                        "its result is a graph output"),
    "convolution also read by a RELU": (lambda: dilated_model(True, after=("b2s", "relu"), outputs=["y", "r"]), {},
                                        "its result is read 2 times"),
    "cut at the convolution": (lambda: dilated_model(), dict(subgraph_names=[["x"], ["conv"]]),
                               "its result is a graph output"),
    "batch-to-space of another block": (lambda: dilated_model(b2s_block=(1, 1)), {},
                                        "the BATCH_TO_SPACE_ND 'y' has block shape [1, 1] where the "
                                        "SPACE_TO_BATCH_ND has [2, 2]"),
}


@pytest.mark.parametrize("case", list(DILATED_FORMS))
def test_space_to_batch_convolution_folds_only_as_the_whole_triple(case):
    from test_passes_models import convert as convert_with
    make, options, refusal = DILATED_FORMS[case]
    model = make()
    feeds = {"x": random_feed([1, 6, 6, 2], False)}
    if refusal is None:
        oxa = converted_agrees(model, feeds)
        assert [l.params["dilations"] for l in oxa.layers if l.op == "conv2d"] in ([[1, 2, 2, 1]], [[1, 2, 2, 1]] * 2)
        return
    uncomputable = "^The output '[a-z]+' (has no node in the imported graph|is computed from)"
    with pytest.raises(ValueError, match=uncomputable) as e:
        convert_with(model, [], **options)
    code = "DEPTHWISE_CONV_2D" if "depthwise" in case or "RELU" in case else "CONV_2D"
    assert ("%s (node 'conv': it reads the SPACE_TO_BATCH_ND result 's2b', which becomes a dilated convolution "
            "only when one BATCH_TO_SPACE_ND alone reads the convolution's result, but %s)" % (code, refusal)
            in e.value.__notes__[-1])


# A BATCH_TO_SPACE_ND of a graph input x [4, 2, 2, 1], no dilated convolution's: id -> (block shape,
# crops, the shape its result y records (None: none), None where the file computes the model, else
# the refusal). The file takes y to be x, which it is only for a block of ones without crops.
B2S_OUTSIDE = "outside a dilated convolution only a constant block shape of ones without crops is supported, " \
    "and its result records no shape that shows it is one"
B2S_ALONE = {
    "ones, shape recorded": ([1, 1], [0, 0, 0, 0], [4, 2, 2, 1], None),
    "ones, no shape recorded": ([1, 1], [0, 0, 0, 0], None, None),
    "ones, unknown extents recorded": ([1, 1], [0, 0, 0, 0], [-1, 2, -1, 1], None),
    "block 2, shape recorded": ([2, 2], [0, 0, 0, 0], [1, 4, 4, 1],
                                "the model records shape [1, 4, 4, 1], but outside a dilated convolution its input "
                                "'x' has [4, 2, 2, 1]"),
    "block 2, no shape recorded": ([2, 2], [0, 0, 0, 0], None, B2S_OUTSIDE),
    "block 2 along one axis, unknown extents recorded": ([1, 2], [0, 0, 0, 0], [-1, -1, -1, -1], B2S_OUTSIDE),
    "ones with crops, no shape recorded": ([1, 1], [0, 1, 0, 0], None, B2S_OUTSIDE),
}


@pytest.mark.parametrize("case", list(B2S_ALONE))
def test_batch_to_space_outside_a_dilated_convolution_converts_only_as_the_identity(case):
    block, crops, recorded, refusal = B2S_ALONE[case]
    model = build({"x": [4, 2, 2, 1], "block": const(np.array(block, np.int32), "INT32"),
                   "crops": const(np.array(crops, np.int32).reshape(2, 2), "INT32"),
                   "y": dict(shape=recorded), "z": [4, 2, 2, 1]},
                  [("BATCH_TO_SPACE_ND", ["x", "block", "crops"], ["y"], None), ("RELU", ["y"], ["z"], None)])
    if refusal is None:
        converted_agrees(model, {"x": random_feed([4, 2, 2, 1], False)})
        return
    with pytest.raises(ValueError) as e:
        convert(model)
    assert str(e.value) == "BATCH_TO_SPACE_ND 'y': " + refusal
    assert e.value.__notes__ == ["while importing node 'y' (BATCH_TO_SPACE_ND)"]

@pytest.mark.parametrize("code", ["CONV_2D", "DEPTHWISE_CONV_2D"])
@pytest.mark.parametrize("axis", [0, 3, 4, 9, -1])
def test_filter_of_one_scale_computes_the_model_whatever_dimension_it_names(code, axis):
    """One scale runs along no dimension: a filter that names any, within its four or not, is the
    same filter (several scales along a dimension it lacks are refused as the model is read)."""
    q = lambda s, a=0: dict(scale=[s], zero_point=[0], quantized_dimension=a)  # noqa: E731
    w = np.random.default_rng(3).integers(-100, 100, [1, 2, 2, 4] if code == "DEPTHWISE_CONV_2D" else [4, 2, 2, 2])
    options = {"Padding": 1, "StrideH": 1, "StrideW": 1}
    if code == "DEPTHWISE_CONV_2D":
        options["DepthMultiplier"] = 2
    model = build({"x": dict(shape=[1, 4, 4, 2], type="INT8", quant=q(0.05)),
                   "w": const(w.astype(np.int8), "INT8", q(0.004, axis)),
                   "y": dict(shape=[1, 3, 3, 4], type="INT8", quant=q(0.1))},
                  [(code, ["x", "w", None], ["y"], ({"CONV_2D": "Conv2DOptions"}.get(code, "DepthwiseConv2DOptions"),
                                                     options))])
    converted_agrees(model, {"x": random_feed([1, 4, 4, 2], True)})

def multi_output_model(code, read, quantised=False, constant=False):
    """x [3, 4, 6] (a constant with `constant`) -> SPLIT or SPLIT_V on the last axis, or UNPACK
    on the first, into s0, s1, s2; each output k of `read` is added to a constant into y<k>, the
    model's outputs."""
    q = dict(scale=[0.05], zero_point=[3]) if quantised else None
    kind = dict(type="INT8", quant=q) if quantised else {}
    x = const(f32([3, 4, 6], 7)) if constant else [3, 4, 6]
    if code == "UNPACK":
        parts, op = [[4, 6]] * 3, (["x"], ("UnpackOptions", dict(Num=3, Axis=0)))
    elif code == "SPLIT_V":
        parts = [[3, 4, 1], [3, 4, 2], [3, 4, 3]]
        op = (["x", "sizes", "axis"], ("SplitVOptions", dict(NumSplits=3)))
    else:
        parts, op = [[3, 4, 2]] * 3, (["axis", "x"], ("SplitOptions", dict(NumSplits=3)))
    tensors = {"x": dict(shape=x, **kind) if isinstance(x, list) else x,
               "axis": const(np.array(2, np.int32), "INT32"), "sizes": const(np.array([1, 2, 3], np.int32), "INT32"),
               **{"s%d" % k: dict(shape=shape, **kind) for k, shape in enumerate(parts)}}
    ops = [(code, op[0], ["s0", "s1", "s2"], op[1])]
    for k in read:
        c = np.random.default_rng(k).integers(-100, 100, parts[k][-1:]) if quantised else f32(parts[k][-1:], k)
        tensors["c%d" % k] = const(c.astype(np.int8), "INT8", q) if quantised else const(c)
        tensors["y%d" % k] = dict(shape=parts[k], type="INT8", quant=dict(scale=[0.1], zero_point=[-2])) \
            if quantised else parts[k]
        ops.append(("ADD", ["s%d" % k, "c%d" % k], ["y%d" % k], ("AddOptions", {})))
    return build(tensors, ops, ["y%d" % k for k in read])


# id: (model, the outputs of the multi-output operator that are cut inputs, None when the cut file
# computes what the part after the cut computes, else the tensor the refusal names)
MULTI_OUTPUT_CUTS = {
    "SPLIT, its 2nd output": (lambda: multi_output_model("SPLIT", [1]), [1], None),
    "SPLIT_V, its last output": (lambda: multi_output_model("SPLIT_V", [2]), [2], None),
    "UNPACK int8, its 2nd output": (lambda: multi_output_model("UNPACK", [1], quantised=True), [1], None),
    "SPLIT, its 2nd and 1st outputs": (lambda: multi_output_model("SPLIT", [0, 1]), [1, 0], None),
    # the operator still computes the output read after the cut, from its constant operand
    "SPLIT of a constant, its 1st output cut, the 2nd read after": (
        lambda: multi_output_model("SPLIT", [0, 1], constant=True), [0], None),
    # the output read after the cut needs x, which lies before it
    "SPLIT, its 1st output cut, the 3rd read after": (lambda: multi_output_model("SPLIT", [0, 2]), [0], "x"),
    "UNPACK, its 2nd output cut, the 1st read after": (lambda: multi_output_model("UNPACK", [0, 1]), [1], "x"),
}


@pytest.mark.parametrize("case", list(MULTI_OUTPUT_CUTS))
def test_cut_at_any_output_of_a_multi_output_operator(case):
    """A cut input that is a later output of its operator ended in a bare KeyError, and a first
    output cut beside another read after the cut left that other without a node."""
    from test_passes_models import convert as convert_with
    make, cut, refused = MULTI_OUTPUT_CUTS[case]
    model = make()
    cut_names = ["s%d" % k for k in cut]
    outputs = tflite_ref.run(model, {"x": np.zeros([3, 4, 6], np.float32)})
    names = [cut_names, list(outputs)]
    if refused:
        with pytest.raises(ValueError) as e:
            convert_with(model, [], subgraph_names=names)
        assert str(e.value) == ("Tensor '%s' is computed before the subgraph inputs and also read after them; "
                                "name it among the subgraph inputs" % refused)
        return
    oxa = convert_with(model, [], subgraph_names=names)
    assert [oxa.layers[i].name for i in oxa.inputs] == cut_names
    quantised = "int8" in case
    shapes = {name: list(v.shape) for name, v in tflite_ref.run(
        model, {"x": np.zeros([3, 4, 6], np.int8 if quantised else np.float32)}, every=True).items()}
    given = {n: random_feed(shapes[n], quantised, seed=k + 3) for k, n in enumerate(cut_names)}
    # the part after the cut, read by numpy from the model with the cut tensors holding those values
    want = tflite_ref.run(model, {"x": np.zeros([3, 4, 6], np.int8 if quantised else np.float32)}, given=given)
    got = oxa.run([given[n] for n in cut_names])
    assert [oxa.layers[i].name for i in oxa.outputs] == list(want)
    for g, (name, w) in zip(got, want.items()):
        assert agree(g, w, "close") is None, (name, agree(g, w, "close"))


def reshape_plus_input_model():
    """y = reshape(x) + u: x [1, 2, 3] and u [1, 6], both inputs of the model."""
    tensors = {"x": [1, 2, 3], "s": const(np.array([1, 6], np.int32), "INT32"), "r": [1, 6], "u": [1, 6], "y": [1, 6]}
    return build(tensors, [("RESHAPE", ["x", "s"], ["r"], ("ReshapeOptions", dict(NewShape=[1, 6]))),
                           ("ADD", ["r", "u"], ["y"], ("AddOptions", {}))])


# id: (cut input names, the model input the refusal names, or None where the file computes y)
CUTS_READING_A_MODEL_INPUT = {
    "u left out": (["x"], "u"),
    "u named": (["x", "u"], None),
    "u named first": (["u", "x"], None),
}


@pytest.mark.parametrize("case", list(CUTS_READING_A_MODEL_INPUT))
def test_cut_that_leaves_out_a_model_input_the_outputs_read(case):
    """The input cut kept u as an input layer outside the file's inputs, which could not be fed:
    refused, naming it; named among the cut inputs, it is an input of the file."""
    from test_passes_models import convert as convert_with
    cut, refused = CUTS_READING_A_MODEL_INPUT[case]
    model = reshape_plus_input_model()
    if refused:
        with pytest.raises(ValueError) as e:
            convert_with(model, [], subgraph_names=[cut, ["y"]])
        assert str(e.value) == ("Input '%s' of the model is read after the subgraph inputs but is not one of them; "
                                "name it among the subgraph inputs" % refused)
        return
    oxa = convert_with(model, [], subgraph_names=[cut, ["y"]])
    assert [oxa.layers[i].name for i in oxa.inputs] == cut
    assert sum(layer.op == "input" for layer in oxa.layers) == len(cut)
    feeds = {"x": random_feed([1, 2, 3], False), "u": random_feed([1, 6], False, seed=2)}
    (got,) = oxa.run([feeds[n] for n in cut])
    (want,) = tflite_ref.run(model, feeds).values()
    assert agree(got, want, "close") is None, agree(got, want, "close")


def plain_int8_model():
    """x (INT8, no quantisation: plain integers) -> SQUEEZE -> y (INT8, plain)."""
    return build({"x": dict(shape=[1, 6], type="INT8"), "y": dict(shape=[6], type="INT8")},
                 [("SQUEEZE", ["x"], ["y"], ("SqueezeOptions", dict(SqueezeDims=[0])))])


# option -> (its value, the tensor and its side the note names)
PLAIN_INTEGERS = {
    "input_type=float32": ("input_type", "float32", "input 'x'"),
    "input_type=uint8": ("input_type", "uint8", "input 'x'"),
    "output_type=float32": ("output_type", "float32", "output 'y'"),
    "output_type=uint8": ("output_type", "uint8", "output 'y'"),
}


@pytest.mark.parametrize("case", list(PLAIN_INTEGERS))
def test_plain_integers_asked_for_another_type_name_the_tensor_and_the_option(case):
    """A bare KeyError 'quant_scale' named neither; output_type float32 wrote a dequantise layer of
    a layer without quantisation. Asking for the type they have already changes nothing."""
    from test_passes_models import convert as convert_with
    option, value, tensor = PLAIN_INTEGERS[case]
    with pytest.raises(KeyError) as e:
        convert_with(plain_int8_model(), [], **{option: value})
    assert e.value.args == ("quant_scale",)
    assert e.value.__notes__[0] == (
        '%s="%s" cannot give the %s the type %s: it holds int8 values without a scale and zero point (plain '
        'integers), so nothing says what they stand for as %s' % (option, value, tensor, value, value))
    oxa = convert_with(plain_int8_model(), [], **{option: "int8"})
    x = np.arange(-3, 3, dtype=np.int8).reshape(1, 6)
    np.testing.assert_array_equal(oxa.run([x])[0], x.reshape(6))


def input_also_output_model(quantised):
    """x -> RELU -> y, whose outputs are y and x itself; x float32, or int8 at 0.05 and 3."""
    x = dict(shape=[1, 4], type="INT8", quant=Q_IN) if quantised else [1, 4]
    return build({"x": x, "y": x}, [("RELU", ["x"], ["y"], None)], ["y", "x"])


# id: (x quantised, input_type)
INPUT_ALSO_OUTPUT = {
    "float input given as int8": (False, "int8"),
    "float input given as uint8": (False, "uint8"),
    "int8 input given as uint8": (True, "uint8"),
    "int8 input given as float32": (True, "float32"),
}


@pytest.mark.parametrize("case", list(INPUT_ALSO_OUTPUT))
def test_input_that_is_an_output_keeps_the_outputs_type(case):
    """input_type types the input alone: the output x gave the requested type too, where it keeps
    the model's (output_type "none")."""
    from test_passes_models import convert as convert_with
    quantised, input_type = INPUT_ALSO_OUTPUT[case]
    model = input_also_output_model(quantised)
    oxa = convert_with(model, [], input_type=input_type)
    codes = np.array([[-128, -5, 0, 127]])
    if input_type == "float32":     # values on the codes' grid
        fed, real = ((codes - 3) * 0.05).astype(np.float32), (codes - 3) * 0.05
    else:                          # codes of the requested type, read as the file's input reads them
        layer = oxa.layers[oxa.inputs[0]]
        fed = (codes + (128 if input_type == "uint8" else 0)).astype(input_type)
        real = (fed.astype(np.float64) - layer.zero[0]) * layer.scale[0]
    source = {"x": np.clip(np.rint(real / 0.05) + 3, -128, 127).astype(np.int8) if quantised else
              real.astype(np.float32)}
    want = tflite_ref.run(model, source)
    got = oxa.run([fed])
    for index, g, (name, w) in zip(oxa.outputs, got, want.items()):
        assert oxa.layers[index].dtype == w.dtype, (name, oxa.layers[index].dtype)
        assert agree(g, w, "close") is None, (name, agree(g, w, "close"))


def bias_shape_model(code, shape, padded=False):
    """A CONV_2D or TRANSPOSE_CONV of 2 -> 3 channels whose bias of 3 entries is held in `shape`,
    a constant, or (`padded`) a PAD of one by nothing."""
    rng = np.random.default_rng(4)
    t = {"x": [1, 5, 4, 2], "w": const(rng.standard_normal([3, 2, 2, 2]).astype(np.float32)),
         "b": const(rng.standard_normal(3).astype(np.float32).reshape(shape))}
    ops = []
    if padded:
        t.update(b0=t.pop("b"), p=const(np.zeros([len(shape), 2], np.int32), "INT32"), b=list(shape))
        ops.append(("PAD", ["b0", "p"], ["b"], None))
    if code == "CONV_2D":
        t["y"] = [1, 4, 3, 3]
        ops.append(("CONV_2D", ["x", "w", "b"], ["y"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1))))
    else:
        t.update(s=const(np.array([1, 10, 8, 3], np.int32), "INT32"), y=[1, 10, 8, 3])
        ops.append(("TRANSPOSE_CONV", ["s", "w", "x", "b"], ["y"],
                    ("TransposeConvOptions", dict(Padding=0, StrideH=2, StrideW=2))))
    return build(t, ops)


@pytest.mark.parametrize("code, padded", [("CONV_2D", False), ("CONV_2D", True), ("TRANSPOSE_CONV", False)])
def test_a_bias_held_in_another_shape_is_the_layers_one_entry_per_channel(code, padded):
    """TFLite counts a bias's entries only: one of shape [1, 1, 1, 3] (a constant, or a PAD of one)
    computes what the bias of shape [3] does; the file's bias is 1-D, and it was written 4-D (an
    invalid file)."""
    x = random_feed([1, 5, 4, 2], False)
    (ours,) = convert(bias_shape_model(code, [1, 1, 1, 3], padded)).run([x])
    (want,) = tflite_ref.run(bias_shape_model(code, [3]), {"x": x}).values()
    assert agree(ours, want, "close") is None, agree(ours, want, "close")


def test_int16_convolution_names_its_64_bit_bias():
    q16 = dict(scale=[0.01], zero_point=[0])
    tensors = {"x": dict(shape=[1, 3, 3, 2], type="INT16", quant=q16),
               "w": const(np.ones([2, 1, 1, 2], np.int8), "INT8", dict(scale=[0.02], zero_point=[0])),
               "b": const(np.array([5, -5], np.int64), "INT64", dict(scale=[0.0002], zero_point=[0])),
               "y": dict(shape=[1, 3, 3, 2], type="INT16", quant=q16)}
    model = build(tensors, [("CONV_2D", ["x", "w", "b"], ["y"], ("Conv2DOptions", {"StrideH": 1, "StrideW": 1}))])
    with pytest.raises(ValueError, match="^Tensor data is unsupported: int64$") as e:
        convert(model)
    assert ("The constant 'b' holds int64 values, and the model file has no 64-bit constants. "
            "It is the bias of the conv layer 'y'.") in e.value.__notes__


# ---- models checked against Arm NN's reference backend, or against the numpy reading where Arm NN
# computes another thing than TFLite ----

Q_SOFTMAX = dict(scale=[1 / 256], zero_point=[-128])
Q_RELU6 = dict(scale=[6 / 255], zero_point=[-128])


def _q(shape, quant):
    return dict(shape=shape, type="INT8", quant=quant)


def softmax_model(beta, quantised):
    x, y = (_q([1, 10], Q_IN), _q([1, 10], Q_SOFTMAX)) if quantised else ([1, 10], [1, 10])
    return build({"x": x, "y": y}, [("SOFTMAX", ["x"], ["y"], ("SoftmaxOptions", {"Beta": beta}))])


def transpose_conv_model(in_hw, k, stride, out_hw, quantised=False, bias=True):
    """TRANSPOSE_CONV, SAME, 2 -> 3 channels (Arm NN's reader takes no bias operand)."""
    rng = np.random.default_rng(5)
    w, b = rng.standard_normal([3, *k, 2]), rng.standard_normal(3)
    if quantised:
        tensors = {"x": _q([1, *in_hw, 2], Q_IN), "y": _q([1, *out_hw, 3], Q_OUT),
                   "w": const(np.clip(np.round(w * 40), -127, 127).astype(np.int8), "INT8", dict(scale=[0.025], zero_point=[0])),
                   "b": const(np.round(b * 800).astype(np.int32), "INT32", dict(scale=[0.05 * 0.025], zero_point=[0]))}
    else:
        tensors = {"x": [1, *in_hw, 2], "y": [1, *out_hw, 3], "w": const(w.astype(np.float32)),
                   "b": const(b.astype(np.float32))}
    tensors["shape"] = const(np.array([1, *out_hw, 3], np.int32), "INT32")
    opts = ("TransposeConvOptions", {"Padding": 0, "StrideH": stride[0], "StrideW": stride[1]})
    if not bias:
        del tensors["b"]
    return build(tensors, [("TRANSPOSE_CONV", ["shape", "w", "x"] + (["b"] if bias else []), ["y"], opts)])


def conv_then_activation_model(depthwise, activation, conv_q=None, act_q=None):
    """An int8 convolution (its own output quantisation conv_q, the range before the activation),
    then a separate RELU or RELU6 with the activation's output quantisation act_q. By default,
    before RELU6 the convolution's codes reach beyond 6 at a step coarser than the output's (not
    folded: the source rounds to the convolution's step first); before RELU they end below the
    RELU output's largest value, where the source saturates (not folded)."""
    rng = np.random.default_rng(6)
    if depthwise:
        w = const(rng.integers(-127, 127, [1, 3, 3, 3]).astype(np.int8), "INT8", dict(scale=[0.01], zero_point=[0]))
        code, table = "DEPTHWISE_CONV_2D", "DepthwiseConv2DOptions"
        extra = {"DepthMultiplier": 1}
    else:
        w = const(rng.integers(-127, 127, [3, 3, 3, 3]).astype(np.int8), "INT8", dict(scale=[0.01], zero_point=[0]))
        code, table, extra = "CONV_2D", "Conv2DOptions", {}
    tensors = {"x": _q([1, 5, 6, 3], Q_IN), "w": w,
               "b": const(np.array([300, -200, 50], np.int32), "INT32", dict(scale=[0.0005], zero_point=[0])),
               "c": _q([1, 5, 6, 3], conv_q or (dict(scale=[0.03], zero_point=[-100]) if activation == "RELU6"
                                                else dict(scale=[0.08], zero_point=[10]))),
               "y": _q([1, 5, 6, 3], act_q or (Q_RELU6 if activation == "RELU6"
                                               else dict(scale=[0.04], zero_point=[-128])))}
    opts = (table, dict(Padding=0, StrideH=1, StrideW=1, **extra))
    return build(tensors, [(code, ["x", "w", "b"], ["c"], opts), (activation, ["c"], ["y"], None)])


def unary_model(code, quantised):
    if quantised:
        return build({"x": _q([1, 4, 5, 3], Q_IN), "y": _q([1, 4, 5, 3], Q_OUT)}, [(code, ["x"], ["y"], None)])
    return build({"x": [1, 4, 5, 3], "y": [1, 4, 5, 3]}, [(code, ["x"], ["y"], None)])


# Output quantisation of the fused RELU_N1_TO_1 models: a range well beyond [-1, 1], which only
# the activation narrows.
Q_WIDE = dict(scale=[0.05], zero_point=[0])
FUSED_KINDS = ["conv", "depthwise", "transpose_conv", "fully_connected", "add", "sub", "mul", "div", "concat",
               "max_pool", "avg_pool"]


def fused_activation_model(kind, quantised, code=2, out_q=Q_WIDE):
    """x [1, 4, 5, 3] through one operator of `kind` that carries the fused activation `code`
    (a quantised output quantised by out_q)."""
    rng = np.random.default_rng(7)
    x = _q([1, 4, 5, 3], Q_IN) if quantised else [1, 4, 5, 3]

    def out(shape):
        return _q(shape, out_q) if quantised else shape

    def weights(shape):
        w = rng.standard_normal(shape)
        if quantised:
            return const(np.clip(np.round(w * 50), -127, 127).astype(np.int8), "INT8", dict(scale=[0.02], zero_point=[0]))
        return const(w.astype(np.float32))

    def bias(n):
        b = rng.standard_normal(n)
        if quantised:
            return const(np.round(b * 1000).astype(np.int32), "INT32", dict(scale=[0.05 * 0.02], zero_point=[0]))
        return const(b.astype(np.float32))

    def operand(shape, lo=-2, hi=2):
        c = rng.uniform(lo, hi, shape)
        if quantised:
            return const(np.round(c / 0.02).astype(np.int8), "INT8", dict(scale=[0.02], zero_point=[0]))
        return const(c.astype(np.float32))

    act = {"FusedActivationFunction": code}
    window = dict(Padding=1, StrideH=1, StrideW=1, **act)
    tensors = {"x": x}
    if kind in ("conv", "depthwise"):
        depthwise = kind == "depthwise"
        tensors.update(w=weights([1, 3, 3, 3] if depthwise else [2, 3, 3, 3]), b=bias(3 if depthwise else 2),
                       y=out([1, 2, 3, 3 if depthwise else 2]))
        opts = ("DepthwiseConv2DOptions", dict(window, DepthMultiplier=1)) if depthwise else ("Conv2DOptions", window)
        op = ("DEPTHWISE_CONV_2D" if depthwise else "CONV_2D", ["x", "w", "b"], ["y"], opts)
    elif kind == "transpose_conv":
        tensors.update(shape=const(np.array([1, 5, 6, 2], np.int32), "INT32"), w=weights([2, 2, 2, 3]),
                       y=out([1, 5, 6, 2]))
        op = ("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], ("TransposeConvOptions", window))
    elif kind == "fully_connected":
        tensors.update(w=weights([4, 60]), b=bias(4), y=out([1, 4]))
        op = ("FULLY_CONNECTED", ["x", "w", "b"], ["y"], ("FullyConnectedOptions", act))
    elif kind in ("add", "sub", "mul", "div"):
        tensors.update(c=operand([3], 0.5, 2) if kind == "div" else operand([3]), y=out([1, 4, 5, 3]))
        op = (kind.upper(), ["x", "c"], ["y"], (kind.capitalize() + "Options", act))
    elif kind == "concat":
        tensors["y"] = out([1, 4, 5, 6])
        op = ("CONCATENATION", ["x", "x"], ["y"], ("ConcatenationOptions", dict(Axis=3, **act)))
    else:
        tensors["y"] = out([1, 2, 2, 3])
        op = ("MAX_POOL_2D" if kind == "max_pool" else "AVERAGE_POOL_2D", ["x"], ["y"],
              ("Pool2DOptions", dict(Padding=1, StrideH=2, StrideW=2, FilterHeight=2, FilterWidth=2, **act)))
    return build(tensors, [op])


def logistic_model(scale, zero):
    """An int8 LOGISTIC whose input codes stand for values up to about 100 in magnitude."""
    return build({"x": _q([1, 4, 8], dict(scale=[scale], zero_point=[zero])), "y": _q([1, 4, 8], Q_SOFTMAX)},
                 [("LOGISTIC", ["x"], ["y"], None)])


def per_channel_conv_model(depthwise):
    """An int8 convolution whose per-channel filter has a channel of zeros at scale 1 (what
    quantisers give it) beside channels of finer scales; the second one's codes are even, so that
    the first's scale holds it exactly."""
    rng = np.random.default_rng(8)
    codes = [rng.integers(-127, 128, 9), 2 * rng.integers(-63, 64, 9), np.zeros(9, int)]
    scales = [0.02, 0.01, 1.0]
    if depthwise:
        w = np.stack(codes, axis=-1).reshape(1, 3, 3, 3)
        axis, y = 3, _q([1, 3, 4, 3], Q_WIDE)
        op = ("DEPTHWISE_CONV_2D", ["x", "w", "b"], ["y"],
              ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DepthMultiplier=1)))
    else:
        w = np.stack([np.tile(c.reshape(3, 3, 1), (1, 1, 3)) for c in codes])
        axis, y = 0, _q([1, 3, 4, 3], Q_WIDE)
        op = ("CONV_2D", ["x", "w", "b"], ["y"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1)))
    tensors = {"x": _q([1, 5, 6, 3], Q_IN),
               "w": const(w.astype(np.int8), "INT8", dict(scale=scales, zero_point=[0] * 3, quantized_dimension=axis)),
               "b": const(np.array([300, -200, 3], np.int32), "INT32",
                          dict(scale=[0.05 * s for s in scales], zero_point=[0] * 3)),
               "y": y}
    return build(tensors, [op])


def shared_filter_model(other):
    """One filter constant read by a depthwise convolution of two channels and, with `other`
    "one_channel", by a depthwise convolution of one channel (the ordinary convolution it is: the
    filter laid out otherwise), or with "add", by an ADD as data (the model's layout)."""
    rng = np.random.default_rng(9)
    tensors = {"x": [1, 5, 6, 2], "w": const(rng.standard_normal([1, 2, 2, 2]).astype(np.float32)),
               "b": const(f32([2], 4)), "a": [1, 4, 5, 2]}
    ops = [("DEPTHWISE_CONV_2D", ["x", "w", "b"], ["a"],
            ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DepthMultiplier=1)))]
    if other == "one_channel":
        tensors.update(x1=[1, 5, 6, 1], c=[1, 4, 5, 2])
        ops.append(("DEPTHWISE_CONV_2D", ["x1", "w", "b"], ["c"],
                    ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DepthMultiplier=2))))
    else:
        tensors.update(x1=[1, 2, 2, 2], c=[1, 2, 2, 2])
        ops.append(("ADD", ["x1", "w"], ["c"], ("AddOptions", {})))
    return build(tensors, ops, outputs=["a", "c"])


def constant_output_model():
    """An output computed from constants alone, [1, 1, 1, 4], that an ADD also reads."""
    tensors = {"x": [1, 2, 3, 4], "c1": const(f32([1, 1, 1, 4], 5)), "c2": const(f32([1, 1, 1, 4], 6)),
               "k": [1, 1, 1, 4], "y": [1, 2, 3, 4]}
    ops = [("ADD", ["c1", "c2"], ["k"], ("AddOptions", {})), ("ADD", ["x", "k"], ["y"], ("AddOptions", {}))]
    return build(tensors, ops, outputs=["y", "k"])


def concat_upsample_model(q1, q2):
    """An int8 nearest upsampling by 2 written as CONCATENATION of x twice on the channels (stored
    as `q1`), of that twice on the width (`q2`), RESHAPE to twice the height and width (as `q2`)."""
    t = {"x": _q([1, 3, 4, 2], Q_IN), "c1": _q([1, 3, 4, 4], q1), "c2": _q([1, 3, 8, 4], q2),
         "y": _q([1, 6, 8, 2], q2), "s": const(np.array([1, 6, 8, 2], np.int32), "INT32")}
    ops = [("CONCATENATION", ["x", "x"], ["c1"], ("ConcatenationOptions", dict(Axis=3))),
           ("CONCATENATION", ["c1", "c1"], ["c2"], ("ConcatenationOptions", dict(Axis=2))),
           ("RESHAPE", ["c2", "s"], ["y"], ("ReshapeOptions", dict(NewShape=[1, 6, 8, 2])))]
    return build(t, ops)


def constant_concat_model(first, second, quantize=False, activation=0):
    """uint8 constants c1 (quantised as `first`, or a float constant QUANTIZE'd to it; `first`
    None: the float constant itself, of the codes' values at scale 0.01 and zero point 128) and c2
    (as `second`) joined on the last axis at scale 0.02 and zero point 128 under the fused
    `activation`, added to x."""
    def u8(shape, q):
        return dict(shape=shape, type="UINT8", quant=dict(scale=[q[0]], zero_point=[q[1]]))
    result = (0.02, 128)
    c1 = np.array([[200, 50, 128]], np.uint8)
    t = {"x": u8([1, 6], result), "c2": const(np.array([[200, 10, 255]], np.uint8), "UINT8",
                                                dict(scale=[second[0]], zero_point=[second[1]])),
         "cat": u8([1, 6], result), "y": u8([1, 6], (0.04, 128))}
    ops = [("CONCATENATION", ["c1", "c2"], ["cat"],
            ("ConcatenationOptions", dict(Axis=1, FusedActivationFunction=activation))),
           ("ADD", ["x", "cat"], ["y"], ("AddOptions", {}))]
    if first is None:
        t["c1"] = const(((c1.astype(np.float32) - 128) * 0.01).astype(np.float32))
    elif quantize:
        t.update(f=const(((c1.astype(np.float32) - first[1]) * first[0]).astype(np.float32)), c1=u8([1, 3], first))
        ops.insert(0, ("QUANTIZE", ["f"], ["c1"], None))
    else:
        t["c1"] = const(c1, "UINT8", dict(scale=[first[0]], zero_point=[first[1]]))
    return build(t, ops)


def padded_filter_model(depthwise, quantised=False):
    """A convolution (or a depthwise one of one input channel) whose filter is computed: a PAD of a
    constant filter by a row above and a column to the right; quantised, int8 with the filter's
    scales per output channel."""
    rng = np.random.default_rng(11)
    shape, x = ([1, 2, 2, 4], [1, 6, 7, 1]) if depthwise else ([3, 2, 2, 2], [1, 6, 7, 2])
    out = 4 if depthwise else 3
    axis = 3 if depthwise else 0
    t = {"p": const(np.array([[0, 0], [1, 0], [0, 1], [0, 0]], np.int32), "INT32")}
    if quantised:
        scales = [0.01 * (k + 1) for k in range(out)]
        wq = dict(scale=scales, zero_point=[0] * out, quantized_dimension=axis)
        t.update(x=_q(x, Q_IN), w=const(rng.integers(-127, 127, shape), "INT8", wq),
                 f=dict(shape=[shape[0], 3, 3, shape[3]], type="INT8", quant=wq),
                 b=const(np.arange(out) * 30 - 40, "INT32", dict(scale=[s * 0.05 for s in scales], zero_point=[0] * out)),
                 y=_q([1, 4, 5, out], Q_OUT))
    else:
        t.update(x=x, w=const(rng.standard_normal(shape).astype(np.float32)), f=[shape[0], 3, 3, shape[3]],
                 b=const(f32([out], 2)), y=[1, 4, 5, out])
    conv = ("DEPTHWISE_CONV_2D", ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DepthMultiplier=4))) \
        if depthwise else ("CONV_2D", ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1)))
    return build(t, [("PAD", ["w", "p"], ["f"], None), (conv[0], ["x", "f", "b"], ["y"], conv[1])])


def int16_small_elu_model():
    """An int16 model found by the verify harness: a DEQUANTIZE, EXP, QUANTIZE island whose EXP a
    RELU also reads, a SQUEEZE, a SUB of a RELU of the same codes at a scale a little off (so the
    difference is a few steps of the first), an ELU of it at the difference's step of 3e-8, and a
    MEAN of the last two axes without its options. The ELU's exp(x) - 1 lost the digits of those
    small values in float32, two and three codes of the result."""
    def q16(shape, scale):
        return dict(shape=shape, type="INT16", quant=dict(scale=[scale], zero_point=[0]))
    t = {"t1": q16([1, 10, 4, 2], 5.1179697e-05), "t2": [1, 10, 4, 2], "t3": [1, 10, 4, 2], "t4": [1, 10, 4, 2],
         "t5": q16([1, 10, 4, 2], 1.5844684e-04), "t6": q16([10, 4, 2], 1.5844684e-04),
         "t7": q16([10, 4, 2], 1.5930131e-04), "t8": q16([10, 4, 2], 3.051851e-08),
         "t9": q16([10, 4, 2], 3.051851e-08), "p10": const(np.array([-2, -1], np.int32), "INT32"),
         "t11": q16([10], 3.051851e-08)}
    ops = [("DEQUANTIZE", ["t1"], ["t2"], None), ("EXP", ["t2"], ["t3"], None), ("RELU", ["t3"], ["t4"], None),
           ("QUANTIZE", ["t3"], ["t5"], None), ("SQUEEZE", ["t5"], ["t6"], ("SqueezeOptions", {})),
           ("RELU", ["t6"], ["t7"], None), ("SUB", ["t6", "t7"], ["t8"], ("SubOptions", {})),
           ("ELU", ["t8"], ["t9"], None), ("MEAN", ["t9", "p10"], ["t11"], None)]
    return build(t, ops, outputs=["t9", "t11", "t4"])


def int_under_tanh_model(code, reader):
    """x + cast(t) where t is an INT32 ADD or MUL of two constants under a fused TANH, read by a
    CAST to float32 (`reader` "CAST") or by a RESHAPE before it ("RESHAPE"): t holds the tanh of
    the integers as an int32 tensor holds it (truncated toward zero), which the folds that read t
    at import must read too."""
    a, b = np.array([[5, -7, 2, 0]], np.int32), np.array([[3, 2, -6, 4]], np.int32)
    tensors = {"x": [1, 4], "a": const(a, "INT32"), "b": const(b, "INT32"), "t": dict(shape=[1, 4], type="INT32"),
               "r": dict(shape=[4], type="INT32"), "s": const(np.array([4], np.int32), "INT32"),
               "c": dict(shape=[4] if reader == "RESHAPE" else [1, 4], type="FLOAT32"), "y": [1, 4]}
    ops = [(code, ["a", "b"], ["t"], (code.capitalize() + "Options", {"FusedActivationFunction": 4}))]
    if reader == "RESHAPE":
        ops.append(("RESHAPE", ["t", "s"], ["r"], ("ReshapeOptions", dict(NewShape=[4]))))
    ops += [("CAST", ["r" if reader == "RESHAPE" else "t"], ["c"], ("CastOptions", dict(InDataType=2, OutDataType=0))),
            ("ADD", ["x", "c"], ["y"], ("AddOptions", {}))]
    return build(tensors, ops)


# id: (model bytes, skip keys besides "conv_mul4", reference: "armnn" or "numpy"[, driver options])
REFERENCE_CASES = {
    # the softmax layer has no factor: beta is a multiply in front
    "softmax_beta_2": (lambda: softmax_model(2.0, False), [], "armnn"),
    "softmax_beta_half_int8": (lambda: softmax_model(0.5, True), [], "armnn"),
    # SAME with an odd total padding: TFLite cuts the extra row from the back
    "transpose_conv_odd_stride_1": (lambda: transpose_conv_model([5, 4], (2, 2), (1, 1), [5, 4], bias=False), [],
                                    "armnn"),
    "transpose_conv_odd_int8": (lambda: transpose_conv_model([5, 4], (2, 2), (1, 1), [5, 4], True, False), [], "armnn"),
    # (Arm NN halves the padding of a forward convolution over the input, TFLite over the output:
    # they differ for an odd input at stride 2)
    "transpose_conv_odd_stride_2": (lambda: transpose_conv_model([3, 5], (3, 2), (2, 2), [6, 10]), [], "numpy"),
    # the kernel turn cannot be skipped: its key is ignored
    "transpose_conv_turn_not_skipped": (lambda: transpose_conv_model([4, 4], (3, 2), (2, 1), [8, 4]),
                                        ["transpose_conv_rotate"], "numpy"),
    # a folded activation writes its own output quantisation
    "conv_then_relu6_int8": (lambda: conv_then_activation_model(False, "RELU6"), [], "armnn"),
    "depthwise_then_relu_int8": (lambda: conv_then_activation_model(True, "RELU"), [], "armnn"),
    # the file has no layer types for these: typed layers compute them
    # (this Arm NN release reads no ELU)
    "elu": (lambda: unary_model("ELU", False), [], "numpy"),
    "elu_int8": (lambda: unary_model("ELU", True), [], "numpy"),
    "neg": (lambda: unary_model("NEG", False), [], "armnn"),
    # an activation step finer than the convolution's: the source rounds to the convolution's step
    # first (not folded); a coarser one folds
    "conv_then_relu_finer_int8": (lambda: conv_then_activation_model(
        False, "RELU", dict(scale=[0.08], zero_point=[-20]), dict(scale=[0.02], zero_point=[-128])), [], "armnn"),
    "depthwise_then_relu6_finer_int8": (lambda: conv_then_activation_model(
        True, "RELU6", dict(scale=[0.08], zero_point=[-50])), [], "armnn"),
    "conv_then_relu6_coarser_int8": (lambda: conv_then_activation_model(
        False, "RELU6", dict(scale=[0.05], zero_point=[0]), dict(scale=[0.1], zero_point=[-128])), [], "armnn"),
    # an int8 logistic over inputs far beyond the float exponential's range, at both ends
    "logistic_int8_inputs_to_127": (lambda: logistic_model(0.8, -128), [], "armnn"),
    "logistic_int8_inputs_of_both_signs": (lambda: logistic_model(0.8, 0), [], "armnn"),
    # one scale for a per-channel filter with a channel of zeros: the scale of the channels that
    # hold weights
    "quant_tensor_zero_channel": (lambda: per_channel_conv_model(False), [], "armnn", dict(quant_tensor=True)),
    "force_quant_tensor_zero_channel_depthwise": (lambda: per_channel_conv_model(True), [], "numpy",
                                                  dict(quant_tensor=True, force_quant_tensor=True)),
    # the fused activation RELU_N1_TO_1 (which Arm NN's reader does not take) on every operator
    # that carries one, float and int8
    **{"relu_n1_to_1_%s%s" % (kind, "_int8" if q else ""): (lambda k=kind, q=q: fused_activation_model(k, q), [], "numpy")
       for kind in FUSED_KINDS for q in (False, True)},
    # SIGN_BIT, which TFLite's kernels apply as no activation
    "sign_bit_conv": (lambda: fused_activation_model("conv", False, 5), [], "numpy"),
    # a fused TANH reads the convolution's value as the output's codes hold it (here saturated at
    # -1 and 1, as the tanh's range is quantised)
    "tanh_conv_int8": (lambda: fused_activation_model("conv", True, 4, dict(scale=[1 / 128], zero_point=[0])), [],
                       "armnn"),
    "tanh_add_int8": (lambda: fused_activation_model("add", True, 4, dict(scale=[1 / 128], zero_point=[0])), [],
                      "armnn"),
    # a filter read by convolutions that lay it out differently, or by another operator as data:
    # each reader gets the layout it needs
    "filter_shared_by_depthwise_of_one_and_two_channels": (lambda: shared_filter_model("one_channel"), [], "numpy"),
    "filter_also_read_as_data": (lambda: shared_filter_model("add"), [], "numpy"),
    # concatenations that store their values otherwise than the input and the final reshape (a
    # narrower range before a wider one, another scale) saturate and round where one resize would not
    "concat_upsample_narrower_then_wider_int8": (lambda: concat_upsample_model(
        dict(scale=[0.02], zero_point=[0]), dict(scale=[0.08], zero_point=[-5])), [], "numpy"),
    "concat_upsample_requantised_and_back_int8": (lambda: concat_upsample_model(
        dict(scale=[0.02], zero_point=[0]), Q_IN), [], "numpy"),
    # a join of constants stored at other parameters than the result's holds their real values
    "concat_of_constants_of_other_scales_uint8": (lambda: constant_concat_model((0.01, 128), (0.02, 100)), [],
                                                  "armnn"),
    "concat_of_constants_of_other_zero_points_uint8": (lambda: constant_concat_model((0.02, 100), (0.02, 128)), [],
                                                       "armnn"),
    "concat_of_a_quantized_float_constant_uint8": (lambda: constant_concat_model((0.01, 128), (0.02, 100), True),
                                                   [], "armnn"),
    # a computed filter is read in the file's layout: the model's [out, H, W, in] was read as it stood
    "computed_filter": (lambda: padded_filter_model(False), [], "numpy"),
    "computed_filter_depthwise_of_one_channel": (lambda: padded_filter_model(True), [], "numpy"),
    "computed_filter_int8_per_channel": (lambda: padded_filter_model(False, True), [], "numpy"),
    "computed_filter_depthwise_of_one_channel_int8": (lambda: padded_filter_model(True, True), [], "numpy"),
    # a constant that is a graph output keeps its shape (the [4] its reader could take is not its own)
    "output_computed_from_constants_alone": (constant_output_model, [], "numpy"),
    # integers under a fused TANH, read by operators computed at import: they read the tanh (as
    # the integers store it), not the integers before it
    "int32_add_under_tanh_cast": (lambda: int_under_tanh_model("ADD", "CAST"), [], "numpy"),
    "int32_mul_under_tanh_reshaped_then_cast": (lambda: int_under_tanh_model("MUL", "RESHAPE"), [], "numpy"),
}


def test_relu_n1_to_1_gives_its_bounds_for_far_and_infinite_values():
    """The clip is written with relu layers (min(p, 1) = p - relu(p - 1)), whose subtraction loses
    1 beside a large p: 2e8 came out 0, 6e7 came out 2, +inf NaN."""
    from test_passes_models import convert as convert_skipping
    model = fused_activation_model("add", False)
    x = np.linspace(-3, 3, 60, dtype=np.float32).reshape(1, 4, 5, 3)
    x.flat[:6] = [1e8, -1e8, np.inf, -np.inf, 3e7, -2.5e7]
    oxa = convert_skipping(model, ["conv_mul4"])
    with np.errstate(all="ignore"):
        (got,) = oxa.run([x])
        (want,) = tflite_ref.run(model, {"x": x}).values()
    assert np.isfinite(want).all() and np.abs(want).max() == 1
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("first, activation, condition", [
    (None, 0, "same_storage"),             # a float part beside codes
    ((0.01, 128), 1, "quantised_parts"),   # codes under a RELU
])
def test_a_join_of_constants_not_computed_at_import_is_left_to_its_layer(tmp_path, first, activation, condition):
    """The import declines the join for that condition alone, and the file's concat layer computes
    what the model does."""
    from lumeta_oxa import _core
    from test_passes_models import convert as convert_skipping
    from test_converted_models_compute import random_inputs
    model = constant_concat_model(first, (0.02, 100), activation=activation)
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    feeds = random_inputs(path)
    _core.reset_step_counts()
    oxa = convert_skipping(model, ["conv_mul4"])
    alone = {k for k, (_, a) in _core.condition_counts().items() if a and k.startswith("tflite_fold:constant_fold/")}
    assert alone == {"tflite_fold:constant_fold/" + condition}
    assert "concat" in [layer.op for layer in oxa.layers]
    (got,) = oxa.run([feeds[oxa.layers[i].name] for i in oxa.inputs])
    (want,) = tflite_ref.run(model, feeds).values()
    assert agree(got, want, "close") is None, agree(got, want, "close")


@pytest.mark.parametrize("case", sorted(REFERENCE_CASES))
def test_converted_model_computes_the_reference(tmp_path, case):
    import armnn_run
    from test_passes_models import convert as convert_skipping
    make, skip, reference, *options = REFERENCE_CASES[case]
    model = make()
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    from test_converted_models_compute import random_inputs
    feeds = random_inputs(path)
    feeds = {k: v * 3 if v.dtype == np.float32 else v for k, v in feeds.items()}
    if reference == "numpy":
        ref = tflite_ref.run(model, feeds)
    else:
        if not armnn_run.armnn_available():
            pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
        ref = armnn_run.run_reference(tmp_path, {"m": (path, feeds)})["m"]
        assert not isinstance(ref, str), ref
    oxa = convert_skipping(model, ["conv_mul4"] + skip, **(options[0] if options else {}))
    assert all(layer.op != "none" for layer in oxa.layers)
    ours = oxa.run([feeds[oxa.layers[i].name] for i in oxa.inputs])
    for got, (name, want) in zip(ours, ref.items()):
        assert agree(got, want, "close") is None, (name, agree(got, want, "close"))


# Models whose quantised outputs hold the exact value rounded once, as the numpy reading rounds it:
# a layer that lost digits on the way (beyond a tie now and then) is off by a code in many places,
# which the tolerance of one code above lets through. id: (model, feeds of a seed)
ROUNDED_ONCE = {
    "int16_elu_of_small_values": (int16_small_elu_model, lambda rng: {
        "t1": rng.integers(-32768, 32767, [1, 10, 4, 2], endpoint=True).astype(np.int16)}),
}


@pytest.mark.parametrize("case", sorted(ROUNDED_ONCE))
def test_quantised_outputs_round_the_exact_value_once(case):
    from test_passes_models import convert as convert_skipping
    make, draw = ROUNDED_ONCE[case]
    model = make()
    oxa = convert_skipping(model, ["conv_mul4"])
    for seed in range(3):
        feeds = draw(np.random.default_rng(seed))
        ours = oxa.run([feeds[oxa.layers[i].name] for i in oxa.inputs])
        for got, (name, want) in zip(ours, tflite_ref.run(model, feeds).items()):
            off = np.abs(got.astype(np.int64) - want.astype(np.int64))
            assert off.max() <= 1 and np.count_nonzero(off) <= off.size // 10, (name, seed, np.count_nonzero(off))


# ---- codes moved and folded away ----
# Per-channel codes moved by PACK, UNPACK and a shrinking STRIDED_SLICE keep their channels where
# the move puts them; a fold that removes a PAD, PADV2, SPACE_TO_BATCH_ND or BATCH_TO_SPACE_ND
# quantised otherwise than the codes the file keeps in its place (which re-quantises them, and
# saturates) declines.

PER_CHANNEL = [0.01, 0.02, 0.04]


def _codes(shape, scale, zero=0, axis=None):
    """An int8 tensor of one scale, or of one per entry of `axis` (scale a list)."""
    scales = scale if isinstance(scale, list) else [scale]
    q = dict(scale=scales, zero_point=[zero] * len(scales))
    if axis is not None:
        q["quantized_dimension"] = axis
    return dict(shape=shape, type="INT8", quant=q)


def _ints(values):
    return const(np.asarray(values, np.int32), "INT32")


def unpack_model(extents, scales):
    """x [1, 2 or 3, 3, C] quantised per channel (axis 3) unpacked along axis 1: each result keeps
    the channel scales on its axis 2."""
    x = _codes(extents, scales, axis=3)
    outs = ["u%d" % k for k in range(extents[1])]
    t = dict(x=x, **{o: _codes(extents[:1] + extents[2:], scales, axis=2) for o in outs})
    return build(t, [("UNPACK", ["x"], outs, ("UnpackOptions", dict(Num=len(outs), Axis=1)))], outs)


def shrinking_slice_model(extents, scales):
    """The same x, its index 1 of axis 1 taken by a STRIDED_SLICE that shrinks that axis."""
    end = list(extents)
    end[1] = 2
    t = dict(x=_codes(extents, scales, axis=3), b=_ints([0, 1, 0, 0]), e=_ints(end), s=_ints([1, 1, 1, 1]),
             y=_codes(extents[:1] + extents[2:], scales, axis=2))
    return build(t, [("STRIDED_SLICE", ["x", "b", "e", "s"], ["y"], ("StridedSliceOptions", dict(ShrinkAxisMask=2)))])


def shrinking_two_axes_model():
    """x [1, 3, 3, 3] quantised per channel (axis 3), its index 1 of axes 1 and 2 taken by a STRIDED_SLICE
    that shrinks both: y [1, 3] holds the channel scales on its axis 1."""
    t = dict(x=_codes([1, 3, 3, 3], PER_CHANNEL, axis=3), b=_ints([0, 1, 1, 0]), e=_ints([1, 2, 2, 3]),
             s=_ints([1, 1, 1, 1]), y=_codes([1, 3], PER_CHANNEL, axis=1))
    return build(t, [("STRIDED_SLICE", ["x", "b", "e", "s"], ["y"], ("StridedSliceOptions", dict(ShrinkAxisMask=6)))])


def unpack_after_channels_model():
    """x [1, 3, 2] quantised per channel (axis 1) unpacked along its last axis: each result [1, 3]
    keeps the scales on its axis 1."""
    outs = ["u0", "u1"]
    t = dict(x=_codes([1, 3, 2], PER_CHANNEL, axis=1), **{o: _codes([1, 3], PER_CHANNEL, axis=1) for o in outs})
    return build(t, [("UNPACK", ["x"], outs, ("UnpackOptions", dict(Num=2, Axis=2)))], outs)


def bias_in_rows_model():
    """x [1, 4, 4, 2] at 0.02 -> a 1 x 1 CONV_2D of 6 channels whose filter scales repeat every 3, its int32
    bias held [2, 3] with the 3 scales on axis 1: the flat bias of 6 holds them twice over."""
    rng = np.random.default_rng(3)
    fs = PER_CHANNEL * 2
    t = {"x": _codes([1, 4, 4, 2], 0.02),
         "w": const(rng.integers(-100, 100, [6, 1, 1, 2]).astype(np.int8), "INT8",
                    dict(scale=fs, zero_point=[0] * 6, quantized_dimension=0)),
         "b": const(rng.integers(-500, 500, [2, 3]).astype(np.int32), "INT32",
                    dict(scale=[0.02 * s for s in PER_CHANNEL], zero_point=[0] * 3, quantized_dimension=1)),
         "y": _codes([1, 4, 4, 6], 0.05)}
    return build(t, [("CONV_2D", ["x", "w", "b"], ["y"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1)))])


def pack_model(extents, scales, axis):
    """x and z quantised per channel along their last axis, stacked along `axis`."""
    last = len(extents) - 1
    packed = list(extents)
    packed.insert(axis, 2)
    t = dict(x=_codes(extents, scales, axis=last), z=_codes(extents, scales, axis=last),
             y=_codes(packed, scales, axis=last + 1 if axis <= last else last))
    return build(t, [("PACK", ["x", "z"], ["y"], ("PackOptions", dict(ValuesCount=2, Axis=axis)))])


def requantising_pad_model(pad_scale, code="PAD", reader="CONV_2D"):
    """x at scale 0.02 padded (a real 0) into xp at `pad_scale` (0.01: x's values beyond 1.28
    saturate), read by a 1 x 1 VALID CONV_2D or DEPTHWISE_CONV_2D."""
    t = {"x": _codes([1, 4, 5, 2], 0.02), "p": _ints([[0, 0], [1, 2], [2, 1], [0, 0]]),
         "xp": _codes([1, 7, 8, 2], pad_scale), "y": _codes([1, 7, 8, 2], 0.05, -2),
         "b": const(np.array([10, -10], np.int32), "INT32", dict(scale=[0.02 * pad_scale], zero_point=[0]))}
    ins = ["x", "p"]
    if code == "PADV2":
        t["v"] = const(np.array([0], np.int8), "INT8", dict(scale=[pad_scale], zero_point=[0]))
        ins.append("v")
    if reader == "CONV_2D":
        t["w"] = const(np.array([[[[20, -30]]], [[[5, 40]]]], np.int8), "INT8", dict(scale=[0.02], zero_point=[0]))
        options = ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1))
    else:
        t["w"] = const(np.array([[[[20, -30]]]], np.int8), "INT8", dict(scale=[0.02], zero_point=[0]))
        options = ("DepthwiseConv2DOptions", dict(Padding=1, StrideH=1, StrideW=1, DepthMultiplier=1))
    return build(t, [(code, ins, ["xp"], None), (reader, ["xp", "w", "b"], ["y"], options)])


def pad_of_pad_model(first_scale, second_scale):
    """x at scale 0.02 padded into xp at `first_scale`, padded again into y at `second_scale`."""
    t = {"x": _codes([1, 4, 5, 2], 0.02), "p": _ints([[0, 0], [1, 2], [2, 1], [0, 0]]),
         "q": _ints([[0, 0], [1, 0], [0, 1], [0, 0]]), "xp": _codes([1, 7, 8, 2], first_scale),
         "y": _codes([1, 8, 9, 2], second_scale)}
    return build(t, [("PAD", ["x", "p"], ["xp"], None), ("PAD", ["xp", "q"], ["y"], None)])


def quantised_dilated_model(s2b, b2s, columns=False, given_block=False):
    """x [1, 6, 6, 2] at 0.02 -> SPACE_TO_BATCH_ND (block 2 x 2) quantised as `s2b` -> a 2 x 2 VALID
    CONV_2D at (0.03, 0) -> BATCH_TO_SPACE_ND quantised as `b2s`: (scale, zero point). With
    `columns`, x holds a scale per column (axis 2) and the batch declares those 6 scales on its
    axis 2 of 3 columns; with `given_block`, the BATCH_TO_SPACE_ND's block is a graph input."""
    zeros = _ints(np.zeros([2, 2]))
    x = _codes([1, 6, 6, 2], [0.02, 0.025, 0.015, 0.03, 0.02, 0.01], axis=2) if columns else _codes([1, 6, 6, 2], 0.02)
    t = {"x": x, "block": _ints([2, 2]), "pads": zeros,
         "s2b": dict(x, shape=[4, 3, 3, 2]) if columns else _codes([4, 3, 3, 2], *s2b),
         "w": const(np.arange(16).reshape(2, 2, 2, 2).astype(np.int8) - 8, "INT8", dict(scale=[0.02], zero_point=[0])),
         "b": const(np.array([3, -3], np.int32), "INT32", dict(scale=[0.02 * s2b[0]], zero_point=[0])),
         "conv": _codes([4, 2, 2, 2], 0.03), "crops": zeros, "y": _codes([1, 4, 4, 2], *b2s)}
    if given_block:
        t["b2s_block"] = dict(shape=[2], type="INT32")
    return build(t, [("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s2b"], None),
                     ("CONV_2D", ["s2b", "w", "b"], ["conv"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1))),
                     ("BATCH_TO_SPACE_ND", ["conv", "b2s_block" if given_block else "block", "crops"], ["y"], None)])


DILATED_LEAD = ("CONV_2D (node 'conv': it reads the SPACE_TO_BATCH_ND result 's2b', which becomes a dilated "
                "convolution only when one BATCH_TO_SPACE_ND alone reads the convolution's result, but ")

# The importer's fold of a pad into the convolution that reads it declines, and so does the
# pipeline's after it.
BOTH_PAD_FOLDS = {"tflite:fold_padding/same_quantisation", "pipeline:fold_padding_optimization/same_quantisation"}

# id: (model, the refusal's note (None: the file computes the numpy reading), the step conditions
# that alone declined a fold (None: none), the layer ops the file holds of those named)
CODES_KEPT = {
    # the channel scales on axis 2 of the unit-axis slice were read on its height
    "unpack_per_channel": (lambda: unpack_model([1, 3, 3, 3], PER_CHANNEL), None, None, {}),
    # (4 channels: the slice of extent 3 on that axis was refused, "cannot hold its quantisation")
    "unpack_per_channel_of_other_extents": (lambda: unpack_model([1, 2, 3, 4], PER_CHANNEL + [0.03]), None, None,
                                            {}),
    "strided_slice_shrinking_per_channel": (lambda: shrinking_slice_model([1, 3, 3, 3], PER_CHANNEL), None, None,
                                            {}),
    "strided_slice_shrinking_per_channel_of_other_extents": (
        lambda: shrinking_slice_model([1, 2, 3, 4], PER_CHANNEL + [0.03]), None, None, {}),
    # the unit-axis reshape kept axis 3 where the stacked codes have their channels on 4
    "pack_per_channel": (lambda: pack_model([1, 3, 3, 3], PER_CHANNEL, 1), None, None, {}),
    "pack_per_channel_of_other_extents": (lambda: pack_model([1, 2, 4], PER_CHANNEL + [0.03], 0), None, None, {}),
    # (the table's Stack and Unstack rows: axes before the stacked one stay, those after it move one on)
    "strided_slice_shrinking_two_axes_per_channel": (shrinking_two_axes_model, None, None, {}),
    "unpack_after_the_channels": (unpack_after_channels_model, None, None, {}),
    "pack_after_the_channels": (lambda: pack_model([1, 3, 3], PER_CHANNEL, 3), None, None, {}),
    # (its 3 scales were put on axis 0 of the flat bias of 6: refused, "cannot hold its quantisation")
    "conv_bias_in_rows_per_channel": (bias_in_rows_model, None, None, {"conv2d": 1}),
    # a pad of a scale of its own, folded into its reader, re-quantised nothing
    "pad_of_its_own_scale_before_a_conv": (lambda: requantising_pad_model(0.01), None, BOTH_PAD_FOLDS,
                                           {"pad": 1}),
    "padv2_of_zero_of_its_own_scale_before_a_conv": (lambda: requantising_pad_model(0.01, "PADV2"), None,
                                                     BOTH_PAD_FOLDS, {"pad": 1}),
    "pad_of_its_own_scale_before_a_depthwise_conv": (
        lambda: requantising_pad_model(0.01, reader="DEPTHWISE_CONV_2D"), None, BOTH_PAD_FOLDS, {"pad": 1}),
    # the pipeline's fold of a pad into another: the first one's saturation at 1.28 was lost
    "pad_of_its_own_scale_before_a_pad": (lambda: pad_of_pad_model(0.01, 0.02), None,
                                          {"pipeline:fold_padding_optimization/same_quantisation"}, {"pad": 2}),
    # (re-quantised once to the second pad's scale either way: it folds)
    "pad_of_its_own_scale_before_a_pad_of_that_scale": (lambda: pad_of_pad_model(0.01, 0.01), None, None,
                                                        {"pad": 1}),
    # the fold convolved x itself, or gave its result the convolution's quantisation: the file has
    # no layer for the batch of blocks, so the convolution is left out
    "space_to_batch_of_its_own_scale": (
        lambda: quantised_dilated_model((0.01, 0), (0.03, 0)),
        DILATED_LEAD + "the SPACE_TO_BATCH_ND 's2b' re-quantises its input 'x' (scale [0.01] and zero point [0], "
        "where its input holds scale [0.02] and zero point [0]))",
        {"tflite_fold:dilated_conv/space_to_batch_quantisation"}, {}),
    "batch_to_space_of_its_own_quantisation": (
        lambda: quantised_dilated_model((0.02, 0), (0.06, 5)),
        DILATED_LEAD + "the BATCH_TO_SPACE_ND 'y' re-quantises the convolution's result (scale [0.06] and zero "
        "point [5], where the convolution's result holds scale [0.03] and zero point [0]))",
        {"tflite_fold:dilated_conv/batch_to_space_quantisation"}, {}),
    "dilated_convolution_of_the_codes_it_reads": (lambda: quantised_dilated_model((0.02, 0), (0.03, 0)), None, None,
                                                  {"conv2d": 1}),
    # the batch, which no layer holds, declares x's scales per column on its narrower axis 2: that
    # was refused as a misfit before the fold named the reason it declines
    "dilated_convolution_of_codes_per_column_of_a_given_block": (
        lambda: quantised_dilated_model((0.02, 0), (0.03, 0), columns=True, given_block=True),
        DILATED_LEAD + "the block shape of the BATCH_TO_SPACE_ND 'y' is not a constant)",
        {"tflite_fold:dilated_conv/same_block"}, {}),
}


@pytest.mark.parametrize("case", list(CODES_KEPT))
def test_codes_keep_their_quantisation_through_moves_and_folds(tmp_path, case):
    from lumeta_oxa import _core
    from test_converted_models_compute import random_inputs
    make, refusal, conditions, ops = CODES_KEPT[case]
    model = make()
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    _core.reset_step_counts()
    if refusal is None:
        oxa = converted_agrees(model, random_inputs(path))
        held = [layer.op for layer in oxa.layers]
        assert {op: held.count(op) for op in ops} == ops
    else:
        with pytest.raises(ValueError) as e:
            convert(model)
        assert str(e.value) == "The output 'y' has no node in the imported graph (its operator was not imported)"
        assert refusal in e.value.__notes__[-1]
    decided = {k for k, (_, alone) in _core.condition_counts().items() if alone and k.endswith("/same_quantisation")
               or alone and k.startswith("tflite_fold:dilated_conv/")}
    assert decided == (conditions or set())


# Operators of a scalar (rank 0) that the file writes with typed layers and constants: the
# constants of shape [1] widened each layer to [1] (docs/format.md §4.3 calls that file invalid).
# id: (code, quantised, fused activation of an ADD)
SCALAR_EXPANSIONS = {
    "logistic_int8": ("LOGISTIC", True, None),   # the pipeline's sigmoid expansion
    "add_relu_n1_to_1": ("ADD", False, 2),        # the clean-up's clip to [-1, 1]
    "add_relu_n1_to_1_int8": ("ADD", True, 2),
    "neg": ("NEG", False, None),                  # the importer kit's typed expansions
    "elu_int8": ("ELU", True, None),
}


@pytest.mark.parametrize("case", list(SCALAR_EXPANSIONS))
def test_an_expansion_of_a_scalar_keeps_its_rank(case):
    code, quantised, activation = SCALAR_EXPANSIONS[case]
    x = _codes([], 0.05, 3) if quantised else []
    y = (_codes([], 1 / 256, -128) if code == "LOGISTIC" else _codes([], 0.04, -2)) if quantised else []
    t = {"x": x, "y": y}
    if code == "ADD":
        t["z"] = x
        op = ("ADD", ["x", "z"], ["y"], ("AddOptions", {"FusedActivationFunction": activation}))
    else:
        op = (code, ["x"], ["y"], None)
    model = build(t, [op])
    for seed in range(4):   # (a scalar: a few draws)
        feeds = {n: np.asarray(random_feed([], quantised, 2 * seed + k) * (1 if quantised else np.float32(3)))
                 for k, n in enumerate(t) if n != "y"}
        oxa = converted_agrees(model, feeds)
    assert all(layer.shape == [] for layer in oxa.layers if layer.op not in ("input", "constant"))


# ---- small models of faults mended, checked against the numpy reading ----

# Codes of each type, and a quantisation of the result that differs from the constant's.
CODE_TYPES = {"INT8": (np.int8, dict(scale=[0.05], zero_point=[3]), dict(scale=[0.1], zero_point=[-2])),
              "UINT8": (np.uint8, dict(scale=[0.05], zero_point=[128]), dict(scale=[0.08], zero_point=[120])),
              "INT16": (np.int16, dict(scale=[0.001], zero_point=[0]), dict(scale=[0.004], zero_point=[0]))}


def moved_constant_model(code, type_name, per_axis=False):
    """A constant of codes [2, 3, 4] (quantised per entry of its last axis with `per_axis`) moved by
    `code` into a result quantised otherwise (its own per-axis scales along the axis the move puts
    the constant's last one), which is an output beside x + 0."""
    np_type, qc, qr = CODE_TYPES[type_name]
    info = np.iinfo(np_type)
    values = np.random.default_rng(5).integers(max(info.min, -2000), min(info.max, 2000), [2, 3, 4], endpoint=True)
    if per_axis:
        qc = dict(scale=[0.01, 0.02, 0.03, 0.04], zero_point=[0] * 4, quantized_dimension=2)
    t = {"c": const(values.astype(np_type), type_name, qc)}

    def result(shape, axis=None):
        q = dict(qr)
        if per_axis and axis is not None:
            q = dict(scale=[0.015, 0.03, 0.02, 0.05], zero_point=[0] * 4, quantized_dimension=axis)
        return dict(shape=shape, type=type_name, quant=q)

    ops, outs = [], ["r"]
    if code == "RESHAPE":
        t.update(s=_ints([6, 4]), r=result([6, 4], 1))
        ops.append(("RESHAPE", ["c", "s"], ["r"], None))
    elif code == "SQUEEZE":
        t["c"] = const(values[:1].astype(np_type), type_name, qc)
        t.update(r=result([3, 4], 1))
        ops.append(("SQUEEZE", ["c"], ["r"], ("SqueezeOptions", {"SqueezeDims": [0]})))
    elif code == "EXPAND_DIMS":
        t.update(a=_ints([0]), r=result([1, 2, 3, 4], 3))
        ops.append(("EXPAND_DIMS", ["c", "a"], ["r"], None))
    elif code == "TRANSPOSE":
        t.update(p=_ints([2, 0, 1]), r=result([4, 2, 3], 0))
        ops.append(("TRANSPOSE", ["c", "p"], ["r"], None))
    elif code == "SLICE":
        t.update(b=_ints([0, 1, 0]), z=_ints([2, 2, 4]), r=result([2, 2, 4], 2))
        ops.append(("SLICE", ["c", "b", "z"], ["r"], None))
    elif code == "STRIDED_SLICE":
        t.update(b=_ints([1, 0, 0]), e=_ints([2, 3, 4]), s=_ints([1, 2, 1]), r=result([2, 4], 1))
        ops.append(("STRIDED_SLICE", ["c", "b", "e", "s"], ["r"], ("StridedSliceOptions", {"ShrinkAxisMask": 1})))
    elif code in ("SPLIT", "SPLIT_V"):
        outs = ["r", "r2"]
        t.update(r=result([2, 3, 2]), r2=result([2, 3, 2]), a=_ints([2]))
        if code == "SPLIT":
            ops.append(("SPLIT", ["a", "c"], outs, ("SplitOptions", {"NumSplits": 2})))
        else:
            t["v"] = _ints([1, 3])
            t.update(r=result([2, 3, 1]), r2=result([2, 3, 3]))
            ops.append(("SPLIT_V", ["c", "v", "a"], outs, ("SplitVOptions", {"NumSplits": 2})))
    elif code == "UNPACK":
        outs = ["r", "r2"]
        t.update(r=result([3, 4], 1), r2=result([3, 4], 1))
        ops.append(("UNPACK", ["c"], outs, ("UnpackOptions", {"Num": 2, "Axis": 0})))
    elif code == "PACK":
        t["d"] = const(values[::-1].astype(np_type), type_name, qr)
        t.update(r=result([2, 2, 3, 4], 3))
        ops.append(("PACK", ["c", "d"], ["r"], ("PackOptions", {"ValuesCount": 2, "Axis": 0})))
    t.update(x=[1, 4], zero=const(np.zeros([1, 4], np.float32)), y=[1, 4])
    ops.append(("ADD", ["x", "zero"], ["y"], ("AddOptions", {})))
    return build(t, ops, outputs=["y"] + outs)


MOVES = ["RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT", "SPLIT_V", "UNPACK",
         "PACK"]


@pytest.mark.parametrize("per_axis", [False, True], ids=["per_tensor", "per_axis"])
@pytest.mark.parametrize("code, type_name", [(c, list(CODE_TYPES)[k % 3]) for k, c in enumerate(MOVES)])
def test_a_move_of_constant_codes_re_reads_them_at_the_quantisation_of_its_result(code, type_name, per_axis):
    # The same move of a graph input re-reads them in the file's layer; a folded constant holds
    # them re-read (the codes kept under the result's scale and zero point stood for other values).
    oxa = converted_agrees(moved_constant_model(code, type_name, per_axis), {"x": random_feed([1, 4], False)})
    assert {layer.op for layer in oxa.layers} <= {"input", "constant", "add"}


def table_moved_model(code):
    """A constant of int8 codes [3, 3] quantised per entry of axis 1 (scales all alike but one) moved by
    `code` into a result that declares the same table along axis 1: a TRANSPOSE puts the constant's
    entries along axis 0, a RESHAPE to [3, 3] keeps them (its result holds them as they are)."""
    values = np.random.default_rng(7).integers(-120, 121, [3, 3]).astype(np.int8)
    q = dict(scale=[0.02, 0.04, 0.02], zero_point=[0] * 3, quantized_dimension=1)
    t = {"c": const(values, "INT8", q), "r": dict(shape=[3, 3], type="INT8", quant=q),
         "p": _ints([1, 0] if code == "TRANSPOSE" else [3, 3]), "x": [1, 4],
         "zero": const(np.zeros([1, 4], np.float32)), "y": [1, 4]}
    return build(t, [(code, ["c", "p"], ["r"], None), ("ADD", ["x", "zero"], ["y"], ("AddOptions", {}))],
                 outputs=["y", "r"])


@pytest.mark.parametrize("code", ["TRANSPOSE", "RESHAPE"])
def test_a_move_of_constant_codes_compares_their_scales_where_it_puts_them(code):
    # (the same table along the same axis of the result is another quantisation where the move took the
    # entries to another axis: the folded constant holds them re-read, checked by value against the
    # numpy reading of the model, which reads each element with its own scale)
    converted_agrees(table_moved_model(code), {"x": random_feed([1, 4], False)})


def shrink_with_begin_mask_model(type_name):
    """x [3, 2] sliced by begin [2, 0] with the begin bit of axis 0 and that axis shrunk: row 0."""
    x = [3, 2] if type_name == "FLOAT32" else _codes([3, 2], 0.05, 3)
    y = [2] if type_name == "FLOAT32" else _codes([2], 0.05, 3)
    t = dict(x=x, b=_ints([2, 0]), e=_ints([3, 2]), s=_ints([1, 1]), y=y)
    return build(t, [("STRIDED_SLICE", ["x", "b", "e", "s"], ["y"],
                      ("StridedSliceOptions", dict(BeginMask=1, ShrinkAxisMask=1)))])


def fill_model(value_quant, out_quant):
    """FILL of an int8 code (meaning 2.0 at `value_quant`) into [1, 2, 3, 4] at `out_quant`, added to x."""
    code = round(2.0 / value_quant[0]) + value_quant[1]
    t = {"dims": _ints([1, 2, 3, 4]), "v": const(np.array(code, np.int8), "INT8",
                                                  dict(scale=[value_quant[0]], zero_point=[value_quant[1]])),
         "f": _codes([1, 2, 3, 4], *out_quant), "x": _codes([1, 2, 3, 4], 0.05, 3), "y": _codes([1, 2, 3, 4], 0.1, -2)}
    return build(t, [("FILL", ["dims", "v"], ["f"], None), ("ADD", ["x", "f"], ["y"], ("AddOptions", {}))])


def padv2_value_model(value_quant):
    """x (int8 at 0.05, 3) padded by PADV2 with a value meaning 1.0 at `value_quant`; the pad is the output."""
    code = round(1.0 / value_quant[0]) + value_quant[1]
    t = {"x": _codes([1, 2, 3, 2], 0.05, 3), "p": _ints([[0, 0], [1, 0], [0, 2], [0, 0]]),
         "v": const(np.array([code], np.int8), "INT8", dict(scale=[value_quant[0]], zero_point=[value_quant[1]])),
         "y": _codes([1, 3, 5, 2], 0.1, -2)}
    return build(t, [("PADV2", ["x", "p", "v"], ["y"], None)])


def per_axis_pad_model(zeros, code="PAD"):
    """x int8 [1, 2, 3, 2] padded into y quantised per channel with `zeros`, then a 1 x 1 CONV_2D."""
    q = dict(scale=[0.05, 0.1], zero_point=zeros, quantized_dimension=3)
    t = {"x": dict(shape=[1, 2, 3, 2], type="INT8", quant=q), "p": _ints([[0, 0], [1, 1], [1, 0], [0, 0]]),
         "xp": dict(shape=[1, 4, 4, 2], type="INT8", quant=q),
         "w": const(np.array([[[[20, -30]]], [[[5, 40]]]], np.int8), "INT8", dict(scale=[0.02], zero_point=[0])),
         "y": _codes([1, 4, 4, 2], 0.05, -2)}
    ins = ["x", "p"]
    if code == "PADV2":
        t["v"] = const(np.array([zeros[0]], np.int8), "INT8", dict(scale=[0.05], zero_point=[zeros[0]]))
        ins.append("v")
    return build(t, [(code, ins, ["xp"], None),
                     ("CONV_2D", ["xp", "w", None], ["y"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1)))])


def mean_keep_dims_model(axes):
    """x int8 [1, 4, 4, 3] averaged over `axes` into y, its dimensions kept, of a scale per channel."""
    shape = [1 if a in axes else e for a, e in enumerate([1, 4, 4, 3])]
    t = {"x": _codes([1, 4, 4, 3], 0.05, 3), "a": _ints(axes),
         "y": dict(shape=shape, type="INT8", quant=dict(scale=[0.003, 0.01, 0.02], zero_point=[-5, 0, 7],
                                                        quantized_dimension=3))}
    return build(t, [("MEAN", ["x", "a"], ["y"], ("ReducerOptions", dict(KeepDims=True)))])


def reshape_to_scalar_model():
    """x [1] reshaped to a scalar by an empty shape [0] (a buffer of no bytes), then doubled."""
    t = {"x": [1], "s": const(np.zeros([0], np.int32), "INT32"), "r": [], "two": const(np.array(2.0, np.float32)),
         "y": []}
    return build(t, [("RESHAPE", ["x", "s"], ["r"], None), ("MUL", ["r", "two"], ["y"], ("MulOptions", {}))])


def scalar_model(code):
    """A rank-0 x read by PRELU with a rank-0 slope, or added to a rank-0 constant."""
    t = {"x": [], "c": const(np.array(0.25 if code == "PRELU" else 1.5, np.float32)), "y": []}
    options = None if code == "PRELU" else ("AddOptions", {})
    return build(t, [(code, ["x", "c"], ["y"], options)])


def unbiased_conv_model(kind):
    """x int8 [1, 4, 4, 3] quantised per channel, read by a CONV_2D, DEPTHWISE_CONV_2D or
    TRANSPOSE_CONV without a bias, of filter scales per output channel (other than the input's 3)."""
    rng = np.random.default_rng(7)
    q = dict(scale=[0.02, 0.05, 0.03], zero_point=[0, 3, -4], quantized_dimension=3)
    t = {"x": dict(shape=[1, 4, 4, 3], type="INT8", quant=q)}
    if kind == "DEPTHWISE_CONV_2D":   # (of multiplier 2: 6 output channels)
        t["w"] = const(rng.integers(-100, 100, [1, 3, 3, 6]).astype(np.int8), "INT8",
                       dict(scale=[0.01, 0.02, 0.03, 0.04, 0.01, 0.02], zero_point=[0] * 6, quantized_dimension=3))
        t["y"] = _codes([1, 4, 4, 6], 0.1, -2)
        return build(t, [(kind, ["x", "w", None], ["y"],
                          ("DepthwiseConv2DOptions", dict(Padding=0, StrideH=1, StrideW=1, DepthMultiplier=2)))])
    t["w"] = const(rng.integers(-100, 100, [2, 3, 3, 3]).astype(np.int8), "INT8",
                   dict(scale=[0.01, 0.02], zero_point=[0] * 2, quantized_dimension=0))
    t["y"] = _codes([1, 4, 4, 2], 0.1, -2)
    if kind == "CONV_2D":
        return build(t, [(kind, ["x", "w", None], ["y"], ("Conv2DOptions", dict(Padding=0, StrideH=1, StrideW=1)))])
    t["s"] = _ints([1, 4, 4, 2])
    return build(t, [(kind, ["s", "w", "x", None], ["y"], ("TransposeConvOptions", dict(Padding=0, StrideH=1, StrideW=1)))])


# id: (model, its inputs' shapes and whether they are codes)
MENDED_VALUES = {
    # the begin bit of a shrunk axis took begin[0] = 2, not 0
    "strided_slice_shrinking_a_begin_masked_axis": (lambda: shrink_with_begin_mask_model("FLOAT32"),
                                                    {"x": ([3, 2], False)}),
    "strided_slice_shrinking_a_begin_masked_axis_int8": (lambda: shrink_with_begin_mask_model("INT8"),
                                                         {"x": ([3, 2], True)}),
    # the filled code was written without its scale and zero point (a code meaning 2.0 added as 43)
    "fill_of_int8_codes": (lambda: fill_model((0.05, 3), (0.05, 3)), {"x": ([1, 2, 3, 4], True)}),
    "fill_of_int8_codes_at_another_quantisation": (lambda: fill_model((0.05, 3), (0.08, -10)),
                                                   {"x": ([1, 2, 3, 4], True)}),
    # the value's code was written as the pad layer's own
    "padv2_value_of_another_quantisation": (lambda: padv2_value_model((0.02, -7)), {"x": ([1, 2, 3, 2], True)}),
    "padv2_value_of_the_outputs_quantisation": (lambda: padv2_value_model((0.1, -2)), {"x": ([1, 2, 3, 2], True)}),
    # (one zero point for every channel: one code holds each channel's real 0)
    "pad_of_codes_per_channel_of_one_zero_point": (lambda: per_axis_pad_model([4, 4]), {"x": ([1, 2, 3, 2], True)}),
    # the mean without the kept axis, [1, 4, 3], held the channel scales on its axis 3
    "mean_keeping_dims_of_scales_per_channel": (lambda: mean_keep_dims_model([1]), {"x": ([1, 4, 4, 3], True)}),
    # (over height and width it becomes a pool [1, 1, 1, 3], which holds them on axis 3 again)
    "mean_of_an_image_keeping_dims_of_scales_per_channel": (lambda: mean_keep_dims_model([1, 2]),
                                                            {"x": ([1, 4, 4, 3], True)}),
    # KeyError: 2 (the empty shape was no constant)
    "reshape_to_a_scalar_by_an_empty_shape": (reshape_to_scalar_model, {"x": ([1], False)}),
    # a slope [1] under a prelu of shape [], a sum of shape [1]
    "prelu_of_a_scalar": (lambda: scalar_model("PRELU"), {"x": ([], False)}),
    "add_of_a_scalar": (lambda: scalar_model("ADD"), {"x": ([], False)}),
    # refused: the zero bias took the input's scale per input channel times the filter's per output one
    "conv_without_bias_of_codes_per_channel": (lambda: unbiased_conv_model("CONV_2D"), {"x": ([1, 4, 4, 3], True)}),
    "depthwise_conv_without_bias_of_codes_per_channel": (lambda: unbiased_conv_model("DEPTHWISE_CONV_2D"),
                                                         {"x": ([1, 4, 4, 3], True)}),
    "transpose_conv_without_bias_of_codes_per_channel": (lambda: unbiased_conv_model("TRANSPOSE_CONV"),
                                                         {"x": ([1, 4, 4, 3], True)}),
}


@pytest.mark.parametrize("case", list(MENDED_VALUES))
def test_converted_model_computes_the_numpy_reading(case):
    make, inputs = MENDED_VALUES[case]
    for seed in range(2):
        feeds = {n: np.asarray(random_feed(shape, codes, seed)) for n, (shape, codes) in inputs.items()}
        oxa = converted_agrees(make(), feeds)
    if case.endswith("of_a_scalar"):   # (every layer of rank 0, as the model's tensors)
        assert all(layer.shape == [] for layer in oxa.layers)


@pytest.mark.parametrize("code", ["PAD", "PADV2"])
def test_a_pad_of_codes_per_channel_of_other_zero_points_is_refused_naming_it(code):
    # One value fills every channel of the pad layer: no code is each channel's real 0.
    with pytest.raises(ValueError, match=r"%s 'xp' pads codes quantised per channel \(scale \[0.05, 0.1\] and zero "
                                         r"point \[4, -3\] along axis 3\) with the real value 0.0, whose code differs "
                                         r"between channels: the pad layer holds one value" % code):
        convert(per_axis_pad_model([4, -3], code))


# ---- names the importer makes up, held by a tensor of the model ----
# A node the importer adds for an operator is named after the operator's output. A tensor of the
# model may hold that name (a graph input, a constant, the result of an operator before or after
# it): the node then takes a name of its own. The mean of kept dimensions merged with such a tensor
# (the file computed with the tensor's values); the others refused the model.

def made_name_model(code, held, where, quantised=False):
    """x [1, 4, 4, 3] read by `code` into y, whose translation makes up a node named after y: a MEAN
    keeping its dimensions, a float HARD_SWISH, a STRIDED_SLICE that shrinks an axis, an UNPACK into
    y0, y1, y2, a CONV_2D whose bias is held [1, 4]. Beside it a tensor of the model named `held`, of
    x's shape, added to x into z: a graph input, a constant, or a RELU of x translated before or after
    `code` ("relu-before", "relu-after"). The outputs: code's results and z."""
    q = (lambda shape, scale, zero: _codes(shape, scale, zero)) if quantised else (lambda shape, *_: shape)
    t = {"x": q([1, 4, 4, 3], 0.05, 3)}
    outs, options = ["y"], None
    if code == "MEAN":
        t.update(a=_ints([1, 2]), y=q([1, 1, 1, 3], 0.02, -5))
        ins, options = ["x", "a"], ("ReducerOptions", dict(KeepDims=True))
    elif code == "HARD_SWISH":
        t["y"], ins = [1, 4, 4, 3], ["x"]
    elif code == "STRIDED_SLICE":
        t.update(b=_ints([0, 1, 0, 0]), e=_ints([1, 2, 4, 3]), s=_ints([1, 1, 1, 1]), y=[1, 4, 3])
        ins, options = ["x", "b", "e", "s"], ("StridedSliceOptions", dict(ShrinkAxisMask=2))
    elif code == "UNPACK":
        outs = ["y0", "y1", "y2"]
        t.update({o: [1, 4, 4] for o in outs})
        ins, options = ["x"], ("UnpackOptions", dict(Num=3, Axis=3))
    else:
        t.update(w=const(f32([4, 1, 1, 3], 5)), bias=const(f32([1, 4], 6)), y=[1, 4, 4, 4])
        ins, options = ["x", "w", "bias"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1))
    if where == "constant":
        value = np.random.default_rng(7).integers(-100, 100, [1, 4, 4, 3]) if quantised else f32([1, 4, 4, 3], 7)
        t[held] = const(value, "INT8", dict(scale=[0.05], zero_point=[3])) if quantised else const(value)
    else:
        t[held] = q([1, 4, 4, 3], 0.05, 3)
    t["z"] = q([1, 4, 4, 3], 0.1, -2)
    made = (code, ins, outs, options)
    relu = ("RELU", ["x"], [held], None)
    ops = [relu, made] if where == "relu-before" else [made, relu] if where == "relu-after" else [made]
    return build(t, ops + [("ADD", [held, "x"], ["z"], ("AddOptions", {}))], outs + ["z"])


# id: (code, the tensor's name, where it comes from, int8 codes)
MADE_NAMES = {
    **{"mean_keeping_dims_beside_a_%s_of_its_name%s" % (where, "_int8" if q else ""):
       ("MEAN", "y_mean_reduction_lx", where, q)
       for where in ("input", "constant", "relu-before", "relu-after") for q in (False, True)},
    "hard_swish_beside_a_constant_of_the_name_of_its_3": ("HARD_SWISH", "y_lx_3", "constant", False),
    "hard_swish_beside_a_relu_after_of_the_name_of_its_relu6": ("HARD_SWISH", "y_lx_relu6", "relu-after", False),
    "shrinking_strided_slice_beside_a_relu_before_of_its_name": ("STRIDED_SLICE", "y_lx_slice", "relu-before", False),
    "unpack_beside_an_input_of_the_name_of_a_slice": ("UNPACK", "y1_lx_slice", "input", False),
    "conv_of_a_bias_in_rows_beside_a_relu_after_of_its_name": ("CONV_2D", "y_lx_bias", "relu-after", False),
    # (the same beside a tensor of another name)
    **{"%s_beside_a_tensor_of_another_name" % code.lower(): (code, "other", "relu-before", False)
       for code in ("MEAN", "HARD_SWISH", "STRIDED_SLICE", "UNPACK", "CONV_2D")},
    "mean_keeping_dims_beside_a_tensor_of_another_name_int8": ("MEAN", "other", "relu-after", True),
}


@pytest.mark.parametrize("case", list(MADE_NAMES))
def test_a_name_the_importer_makes_up_leaves_the_models_tensor_of_that_name_alone(case):
    code, held, where, quantised = MADE_NAMES[case]
    feeds = {"x": random_feed([1, 4, 4, 3], quantised)}
    if where == "input":
        feeds[held] = random_feed([1, 4, 4, 3], quantised, seed=2)
    converted_agrees(made_name_model(code, held, where, quantised), feeds)


# ---- filters the file reads at run time: cut inputs, graph inputs, computed ----

WEIGHT_SHAPES = {"CONV_2D": [4, 3, 3, 3], "DEPTHWISE_CONV_2D": [1, 3, 3, 6], "TRANSPOSE_CONV": [4, 3, 3, 3],
                 "FULLY_CONNECTED": [4, 75]}


def weighted_model(code, weights, quantised=False):
    """x [1, 5, 5, 3] read by `code` (a depthwise convolution of multiplier 2) without a bias, of
    weights w: a constant, a graph input ("input") or the RELU of a graph input wi ("relu"); int8
    weights quantised per output channel, on the axis TFLite gives them."""
    shape = WEIGHT_SHAPES[code]
    units = shape[3] if code == "DEPTHWISE_CONV_2D" else shape[0]
    axis = 3 if code == "DEPTHWISE_CONV_2D" else 0
    wq = dict(scale=[0.01 * (k + 1) for k in range(units)], zero_point=[0] * units, quantized_dimension=axis)
    t = {"x": _codes([1, 5, 5, 3], 0.05, 3) if quantised else [1, 5, 5, 3]}
    ops = []
    if weights == "constant":
        rng = np.random.default_rng(4)
        t["w"] = const(rng.integers(-100, 100, shape), "INT8", wq) if quantised else const(f32(shape, 4))
    else:
        t["w"] = dict(shape=shape, type="INT8", quant=wq) if quantised else shape
        if weights == "relu":
            t["wi"] = dict(t["w"]) if quantised else shape
            ops.append(("RELU", ["wi"], ["w"], None))
    out = {"CONV_2D": [1, 3, 3, 4], "DEPTHWISE_CONV_2D": [1, 3, 3, 6], "TRANSPOSE_CONV": [1, 7, 7, 4],
           "FULLY_CONNECTED": [1, 4]}[code]
    t["y"] = _codes(out, 0.5, -2) if quantised else out
    if code == "TRANSPOSE_CONV":
        t["s"] = _ints(out)
        ops.append((code, ["s", "w", "x", None], ["y"], ("TransposeConvOptions", dict(Padding=1, StrideH=1, StrideW=1))))
    elif code == "FULLY_CONNECTED":
        ops.append((code, ["x", "w", None], ["y"], ("FullyConnectedOptions", {})))
    else:
        options = dict(Padding=1, StrideH=1, StrideW=1, **(dict(DepthMultiplier=2) if "DEPTH" in code else {}))
        ops.append((code, ["x", "w", None], ["y"], ("%sOptions" % ("DepthwiseConv2D" if "DEPTH" in code else "Conv2D"),
                                                    options)))
    return build(t, ops)


# id: (code, its weights, int8, cut at the weights). A cut that makes the constant weights an input
# of the file gave that input the filter in the file's layout; a TRANSPOSE_CONV whose filter is no
# constant ended in KeyError('w_lx_filter') (CONV_2D's were right).
FILTERS_AT_RUN_TIME = {
    **{"%s_weights_cut%s" % (code.lower(), "_int8" if q else ""): (code, "constant", q, True)
       for code in WEIGHT_SHAPES for q in (False, True)},
    **{"%s_weights_%s%s" % (code.lower(), how, "_int8" if q else ""): (code, how, q, False)
       for code in ("CONV_2D", "TRANSPOSE_CONV") for how in ("input", "relu") for q in (False, True)},
    "depthwise_conv_2d_weights_input": ("DEPTHWISE_CONV_2D", "input", False, False),
}


@pytest.mark.parametrize("case", list(FILTERS_AT_RUN_TIME))
def test_weights_read_at_run_time_are_read_in_the_models_layout(case):
    """The file's inputs take the model's tensors as the model holds them: the part after a cut
    computes, from the values it is fed, what numpy's reading of the model computes with them."""
    from test_passes_models import convert as convert_with
    code, weights, quantised, cut = FILTERS_AT_RUN_TIME[case]
    model = weighted_model(code, weights, quantised)
    shape = WEIGHT_SHAPES[code]
    feeds = {"x": random_feed([1, 5, 5, 3], quantised)}
    given = {}
    if cut:
        given["w"] = random_feed(shape, quantised, seed=5)
    elif weights != "constant":
        feeds["w" if weights == "input" else "wi"] = random_feed(shape, quantised, seed=5)
    oxa = convert_with(model, ["conv_mul4"], **(dict(subgraph_names=[["x", "w"], ["y"]]) if cut else {}))
    fed = dict(feeds, **given)
    assert [oxa.layers[i].name for i in oxa.inputs] == (["x", "w"] if cut else list(feeds))
    (got,) = oxa.run([fed[oxa.layers[i].name] for i in oxa.inputs])
    (want,) = tflite_ref.run(model, feeds, given=given).values()
    assert agree(got, want, "close") is None, agree(got, want, "close")


@pytest.mark.parametrize("code", ["TRANSPOSE_CONV", "CONV_2D"])
def test_input_scales_a_layer_cannot_read_are_refused_naming_the_models_layer(code):
    """x int8 [1, 4, 4, 3] of a scale per entry of axis 1 (4), read by `code` of 2 output channels
    under a fused RELU6, without a bias: its zero bias takes no scale from them. The refusal named the
    transposed convolution by the node its activation moved it to ('y_preact_lx')."""
    rng = np.random.default_rng(3)
    t = {"x": _codes([1, 4, 4, 3], [0.02, 0.03, 0.04, 0.05], axis=1),
         "w": const(rng.integers(-100, 100, [2, 3, 3, 3]), "INT8", dict(scale=[0.01], zero_point=[0])),
         "y": _codes([1, 4, 4, 2], 0.1, -2)}
    if code == "TRANSPOSE_CONV":
        t["s"] = _ints([1, 4, 4, 2])
        op = (code, ["s", "w", "x", None], ["y"],
              ("TransposeConvOptions", dict(Padding=0, StrideH=1, StrideW=1, FusedActivationFunction=3)))
    else:
        op = (code, ["x", "w", None], ["y"],
              ("Conv2DOptions", dict(Padding=0, StrideH=1, StrideW=1, FusedActivationFunction=3)))
    with pytest.raises(ValueError, match=r"^layer 'y': the scale of its input 'x' of shape \[4\] is neither a single "
                                         r"value nor one per channel of 2$"):
        convert(build(t, [op]))


# id: (tensors besides x and y, operators, w's shape): a constant w cut as an input of the file that
# the import folded into what these read (a TRANSPOSE, a MUL by a constant, a RESHAPE), so the file
# computed with the model's values whatever its input w was fed.
CUT_FOLDED = {
    "TRANSPOSE": ({"p": _ints([0, 2, 1])}, [("TRANSPOSE", ["w", "p"], ["wk"], None)], [1, 6, 2]),
    "MUL": ({"k": const(np.full([1], 2, np.float32))}, [("MUL", ["w", "k"], ["wk"], ("MulOptions", {}))], [1, 2, 6]),
    "RESHAPE": ({"s": _ints([1, 2, 6])}, [("RESHAPE", ["w", "s"], ["wk"], None)], [12]),
}


@pytest.mark.parametrize("code", list(CUT_FOLDED))
def test_a_constant_a_cut_makes_an_input_is_never_folded(code):
    """x [1, 2, 6] plus what `code` makes of a constant w, cut with x as the file's inputs: the file
    computes with the values its input w is fed, as numpy's reading of the model does."""
    from test_passes_models import convert as convert_with
    extra, ops, shape = CUT_FOLDED[code]
    model = build(dict(x=[1, 2, 6], w=const(f32(shape, 4)), wk=[1, 2, 6], y=[1, 2, 6], **extra),
                  ops + [("ADD", ["x", "wk"], ["y"], ("AddOptions", {}))])
    x, w = random_feed([1, 2, 6], False), random_feed(shape, False, seed=5)
    oxa = convert_with(model, [], subgraph_names=[["x", "w"], ["y"]])
    assert [oxa.layers[i].name for i in oxa.inputs] == ["x", "w"]
    (got,) = oxa.run([x, w])
    wk = w.transpose(0, 2, 1) if code == "TRANSPOSE" else 2 * w if code == "MUL" else w.reshape(1, 2, 6)
    np.testing.assert_allclose(got, x + wk, rtol=1e-6, atol=1e-6)
