"""Mistakes a new user makes, and what each gets: an option value the option does not take prints a
warning naming the option and the values it takes, and the conversion is otherwise the one the
value is read as (the same bytes); a value of a form the option does not take, a value that cannot
mean anything, and an input the converter cannot take end in an error that names the option or
whose note points at the cause; a model whose outputs cannot be computed names every one of them
and every operator behind them at once. Nothing is left on disk beside the inputs."""

import contextlib
import io
import json
import logging
import os
import pathlib
import re
import tempfile
from typing import Callable, NamedTuple, Optional

import numpy as np
import pytest

import oxa_eval
from ir_builder import IR
from test_textlift import model as nnef_model
from tflite_builder import ModelBuilder

onnx = pytest.importorskip("onnx")
from onnx import helper, numpy_helper  # noqa: E402

from lumeta_oxa import utils  # noqa: E402
from lumeta_oxa.optimizer import LumetaOptimizer  # noqa: E402
from lumeta_oxa.packforge import LumetaExporter  # noqa: E402

NO_IMPORTER = r"^Incorrect model format or file not found \(If using SavedModel, please specify directory\)$"
W = np.random.default_rng(3).standard_normal((16, 3, 3, 3)).astype(np.float32)


def onnx_model(nodes, x_shape, inits, opset=13):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()


def tflite_model():
    b = ModelBuilder()
    x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.array([[0.5, -1.0, 2.0, -3.0]], np.float32))
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 1}))
    b.inputs, b.outputs = [x], [y]
    return b.build()


def three_outputs_onnx(ops):
    graph = helper.make_graph([helper.make_node(op, ["x"], [f"y{i}"]) for i, op in enumerate(ops, 1)], "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(f"y{i}", onnx.TensorProto.FLOAT, None)
                               for i in range(1, len(ops) + 1)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]).SerializeToString()


# Each source is made in the inputs folder; the value is what LumetaOptimizer is given.
def src_tflite(d):
    (d / "m.tflite").write_bytes(tflite_model())
    return str(d / "m.tflite")


def src_onnx_mul(d):
    """Element-wise only: its input keeps the model's order unless it is labelled NCHW."""
    (d / "mul.onnx").write_bytes(onnx_model([helper.make_node("Mul", ["x", "w"], ["y"])], [1, 3, 4, 5],
                                            {"w": np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1)}))
    return str(d / "mul.onnx")


def src_onnx_open(d):
    """A convolution over an NCHW input whose batch, height and width are left open."""
    (d / "open.onnx").write_bytes(onnx_model([helper.make_node("Conv", ["x", "w"], ["y"])], ["n", 3, "h", "w"],
                                             {"w": W}))
    return str(d / "open.onnx")


def src_onnx_open_batch(d):
    """A convolution over an NCHW input whose batch alone is open."""
    (d / "batch.onnx").write_bytes(onnx_model([helper.make_node("Conv", ["x", "w"], ["y"])], ["n", 3, 8, 8], {"w": W}))
    return str(d / "batch.onnx")


def src_nnef(d):
    return nnef_model(d, """
        x = external(shape = [1, 3, 8, 8]);
        w = variable(shape = [4, 3, 3, 3], label = 'w');
        y = conv(x, w, 0.0);
    """, tensors={"w": W[:4]}, name="nnef")


def src_nnef_syntax(d):
    """An NNEF model whose document misses a closing parenthesis."""
    (d / "nnef").mkdir()
    (d / "nnef" / "graph.nnef").write_text("version 1.0;\ngraph g( x ) -> ( y )\n{\n  x = external(shape = [1, 3]);\n"
                                           "  y = relu(x;\n}\n")
    return str(d / "nnef")


def src_onnx_shapeless(d):
    """A convolution over an input that declares no shape at all."""
    (d / "shapeless.onnx").write_bytes(onnx_model([helper.make_node("Conv", ["x", "w"], ["y"])], None, {"w": W}))
    return str(d / "shapeless.onnx")


def src_onnx_opset(opset):
    def source(d):
        (d / "relu.onnx").write_bytes(onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {}, opset))
        return str(d / "relu.onnx")
    return source


def src_tflite_feats(d):
    """A chain of 30 RELUs whose 31 tensors are feat_0 … feat_30."""
    b = ModelBuilder()
    t = [b.add_tensor(f"feat_{i}", [1, 4]) for i in range(31)]
    for a, c in zip(t, t[1:]):
        b.add_operator("RELU", [a], [c])
    b.inputs, b.outputs = [t[0]], [t[-1]]
    (d / "feats.tflite").write_bytes(b.build())
    return str(d / "feats.tflite")


def src_onnx_conv(d):
    """A convolution of 16 output channels, which panel_shuffle stores in panels."""
    (d / "conv.onnx").write_bytes(onnx_model([helper.make_node("Conv", ["x", "w"], ["y"])], [1, 3, 8, 8], {"w": W}))
    return str(d / "conv.onnx")


def src_onnx_relu_conv(d):
    """A Relu of the input, then a convolution of 16 output channels over 3."""
    (d / "relu_conv.onnx").write_bytes(onnx_model([helper.make_node("Relu", ["x"], ["r"]),
                                                   helper.make_node("Conv", ["r", "w"], ["y"])], [1, 3, 8, 8], {"w": W}))
    return str(d / "relu_conv.onnx")


W32 = np.random.default_rng(6).standard_normal((32, 3, 3, 3)).astype(np.float32)
W16 = np.random.default_rng(7).standard_normal((16, 32, 3, 3)).astype(np.float32)


def src_onnx_cut_at_32(d):
    """x [1, 3, 8, 8] -> Conv of 32 output channels -> Relu r -> Conv of 16 -> y, with the shapes
    ONNX's shape inference gives each tensor (r: [1, 32, 6, 6])."""
    model = onnx.load_from_string(onnx_model([helper.make_node("Conv", ["x", "w1"], ["c"]),
                                              helper.make_node("Relu", ["c"], ["r"]),
                                              helper.make_node("Conv", ["r", "w2"], ["y"])], [1, 3, 8, 8],
                                             {"w1": W32, "w2": W16}))
    (d / "cut32.onnx").write_bytes(onnx.shape_inference.infer_shapes(model).SerializeToString())
    return str(d / "cut32.onnx")


def src_tflite_unnamed(d):
    """A chain of 8 RELUs whose input is x and whose 8 results (its output too) have no name."""
    b = ModelBuilder()
    t = [b.add_tensor("x", [1, 4])] + [b.add_tensor("", [1, 4]) for _ in range(8)]
    for a, c in zip(t, t[1:]):
        b.add_operator("RELU", [a], [c])
    b.inputs, b.outputs = [t[0]], [t[-1]]
    (d / "unnamed.tflite").write_bytes(b.build())
    return str(d / "unnamed.tflite")


def src_onnx_three(d):
    """Three outputs, each computed by an operator the ONNX importer has no translator for."""
    (d / "three.onnx").write_bytes(three_outputs_onnx(["Abs", "Erf", "HardSwish"]))
    return str(d / "three.onnx")


def src_tflite_three(d):
    """Three outputs, each computed by an operator the TFLite importer does not support."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    ys = [b.add_tensor(f"y{i}", [1, 4]) for i in (1, 2, 3)]
    for op, y in zip(["SQUARE", "LOG_SOFTMAX", "CEIL"], ys):
        b.add_operator(op, [x], [y])
    b.inputs, b.outputs = [x], ys
    (d / "three.tflite").write_bytes(b.build())
    return str(d / "three.tflite")


def src_onnx_chain(d):
    """One chain of operators the ONNX importer has no translator for, two of them twice."""
    ops = [("Relu", "r"), ("HardSigmoid", "a"), ("Mul", "b"), ("HardSwish", "c"), ("HardSwish", "d"), ("Erf", "e"),
           ("HardSigmoid", "y")]
    nodes, last = [], "x"
    for op, out in ops:
        nodes.append(helper.make_node(op, [last, "r"] if op == "Mul" else [last], [out]))
        last = out
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)])
    (d / "chain.onnx").write_bytes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]).SerializeToString())
    return str(d / "chain.onnx")


def src_tflite_chain(d):
    """One chain of operators the TFLite importer does not support."""
    b = ModelBuilder()
    x, a, y = b.add_tensor("x", [1, 4]), b.add_tensor("a", [1, 4]), b.add_tensor("y", [1, 4])
    b.add_operator("SQUARE", [x], [a])
    b.add_operator("CEIL", [a], [y])
    b.inputs, b.outputs = [x], [y]
    (d / "chain.tflite").write_bytes(b.build())
    return str(d / "chain.tflite")


def src_onnx_long_chain(d):
    """125,000 Relus one after the other, a few bytes each: a graph whose file the budget cannot hold."""
    nodes = [helper.make_node("Relu", [f"t{i}"], [f"t{i + 1}"]) for i in range(125000)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("t0", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("t125000", onnx.TensorProto.FLOAT, None)])
    (d / "long.onnx").write_bytes(helper.make_model(graph).SerializeToString())
    return str(d / "long.onnx")


def src_onnx_conv_chain(d):
    """20,000 Convs of a one-element filter each, a Relu after each (1.6 MB): its graph, with the
    transposes the layout step puts around each Conv, passes what its size allows."""
    nodes, inits, last = [], [], "x"
    for i in range(20000):
        nodes += [helper.make_node("Conv", [last, f"w{i}"], [f"c{i}"]), helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        inits.append(numpy_helper.from_array(np.full((1, 1, 1, 1), 0.5, np.float32), f"w{i}"))
        last = f"r{i}"
    nodes[-1].output[0] = "y"
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 1, 8, 8])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)], inits)
    (d / "convs.onnx").write_bytes(helper.make_model(graph).SerializeToString())
    return str(d / "convs.onnx")


def src_onnx_large(d):
    """A Relu model of 64 MiB: a field no reader looks at holds the bytes beyond its small graph
    (written a block at a time, so that the test holds no copy of them)."""
    block = bytes(1 << 20)
    with open(d / "large.onnx", "wb") as f:
        f.write(onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {}))
        f.write(b"\xc2\x3e\x80\x80\x80\x20")   # field 1000, length-delimited, 64 MiB long
        for _ in range(64):
            f.write(block)
    return str(d / "large.onnx")


def src_tflite_open(d):
    """A TFLite model whose input's shape holds -1, an open batch."""
    b = ModelBuilder()
    x, y = b.add_tensor("x", [-1, 4]), b.add_tensor("y", [-1, 4])
    b.add_operator("RELU", [x], [y])
    b.inputs, b.outputs = [x], [y]
    (d / "open.tflite").write_bytes(b.build())
    return str(d / "open.tflite")


def src_onnx_cut_short(d):
    """The first half of an ONNX model's bytes, as a copy that did not finish leaves it."""
    whole = onnx_model([helper.make_node("Conv", ["x", "w"], ["y"])], [1, 3, 8, 8], {"w": W})
    (d / "half.onnx").write_bytes(whole[:len(whole) // 2])
    return str(d / "half.onnx")


def src_onnx_as_tflite(d):
    (d / "net.tflite").write_bytes(onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {}))
    return str(d / "net.tflite")


def named(name, make):
    """A source whose model `make` gives, in a file of that name."""
    def source(d):
        (d / name).write_bytes(make())
        return str(d / name)
    return source


def src_empty_tflite(d):
    (d / "empty.tflite").write_bytes(b"")
    return str(d / "empty.tflite")


def src_bytearray(d):
    return bytearray(tflite_model())


def src_memoryview(d):
    return memoryview(tflite_model())


def src_number(d):
    return 5


def src_none(d):
    return None


def src_pb_with_weights(d):
    """A net.pb that reads as no IR graph, with the weight file of one beside it."""
    (d / "net.pb").write_bytes(b"not a graph")
    np.save(d / "net.npy", np.zeros(2))
    return str(d / "net.pb")


def src_onnx_bytes(d):
    return onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {})


def src_ir_pb(d):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("y", "Relu", ["x"])
    return ir.write(d / "m") + ".pb"


def src_ir_without_weights(d):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 8, 8, 3])
    ir.node("y", "Conv", ["x"], shape=[1, 8, 8, 4], kernel_shape=[1, 1, 3, 4], strides=[1, 1, 1, 1],
            pads=[0, 0, 0, 0, 0, 0, 0, 0], use_bias=True)
    return ir.write(d / "m")


def src_ir_weights(d):
    """The weight file of an MMdnn IR graph, given where the graph's prefix is meant."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("y", "Relu", ["x"])
    (d / "ir").mkdir()
    return ir.write(d / "ir" / "net", weights={}) + ".npy"


def src_tar_of_onnx(d):
    """A tar archive of an ONNX model, given as if it were a SavedModel's."""
    import tarfile
    src_onnx_conv(d)
    with tarfile.open(d / "conv.tar.gz", "w:gz") as tar:
        tar.add(d / "conv.onnx", "conv/conv.onnx")
    (d / "conv.onnx").unlink()
    return str(d / "conv.tar.gz")


def src_folder(d):
    (d / "models").mkdir()
    (d / "models" / "notes.txt").write_text("no model here")
    return str(d / "models")


def src_capitals(d):
    (d / "M.TFLITE").write_bytes(tflite_model())
    return str(d / "M.TFLITE")


def src_missing(d):
    return str(d / "no_such_model")


class Warns(NamedTuple):
    line: Optional[str]  # the warning line printed (None: no line begins with "WARNING")
    same_as: dict        # the options whose conversion gives the same bytes, printing no such line
    export: Optional[dict] = None  # the exporter's options of that conversion (None: the same)
    source: Optional[Callable] = None  # its source (None: the same)


class Fails(NamedTuple):
    error: object      # the exception type (or types)
    message: str       # regex on str(error)
    note: Optional[str] = None  # regex on the notes
    printed: Optional[str] = None  # what is printed before the error, exactly (None: not looked at)


class Prints(NamedTuple):
    """The conversion goes through and prints what the user must know."""
    line: str                 # regex on the printed lines (multiline)
    writes: tuple = ()        # the files it writes in the working folder, PNG images


class RunsTwice(NamedTuple):
    """run() called twice on one exporter: the same bytes, and nothing printed but what the first
    run printed."""


NODES_NOTE = (r"(?m)^What limits it is the count of nodes for the model's size: a conversion may spend 4 times the "
              r"model's bytes and 128 MiB besides \(\d+ bytes for a model of \d+ bytes\), .* A model of more nodes "
              r"than its size allows converts in parts: cut it with subgraph_names")
PER_OUTPUT_NOTES = r"\n'y1' depends on {0} \(node 'y1'\)\n'y2' depends on {1} \(node 'y2'\)\n'y3' depends on {2}"
INPUT_NAMES_FORM = "a list of str, one per input (None or '' keeps an input's own name), or None"

# id, source, driver options, exporter options, outcome
CASES = [
    ("unknown skip key", src_tflite, dict(skip_optimizations=["relu6", "no_such_pass"]), {},
     Warns("WARNING: skip_optimizations: 'no_such_pass' is no skip key, so it skips nothing (the keys: "
           "const_combine, shared_const_split, ", dict(skip_optimizations=["relu6"]))),
    ("skip keys given as one string", src_tflite, dict(skip_optimizations="conv_mul4"), {},
     Warns("WARNING: skip_optimizations is one string, 'conv_mul4', not a list: it skips every key found "
           "inside it (conv_mul, conv_mul4); pass a list of keys, such as ['conv_mul4']",
           dict(skip_optimizations=["conv_mul", "conv_mul4"]))),
    ("skip list that is no list", src_tflite, dict(skip_optimizations=5), {},
     Fails(TypeError, r"^skip_optimizations must be a list of skip keys, not 5$")),
    # A layout the option does not take is refused, as nnef_format refuses one: taken as "nchw" it
    # would be neither what it says nor what it resembles.
    ("onnx layout in capitals", src_onnx_mul, dict(onnx_input_format="NCHW"), {},
     Fails(ValueError, "^onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not 'NCHW'$",
           r"^did you mean 'nchw'\?$", printed="")),
    ("onnx layout in capitals, the other one", src_onnx_mul, dict(onnx_input_format="NHWC"), {},
     Fails(ValueError, "^onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not 'NHWC'$",
           r"^did you mean 'nhwc'\?$")),
    ("onnx layout with a space", src_onnx_mul, dict(onnx_input_format="nhwc "), {},
     Fails(ValueError, "^onnx_input_format must be one of .*, not 'nhwc '$", r"^did you mean 'nhwc'\?$")),
    ("onnx layout misspelt", src_onnx_mul, dict(onnx_input_format="nhcw"), {},
     Fails(ValueError, "^onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not 'nhcw'$")),
    # A value that is no string where a string is taken: a TypeError naming the option, before
    # anything is printed or imported.
    ("onnx layout None", src_onnx_mul, dict(onnx_input_format=None), {},
     Fails(TypeError, "^onnx_input_format must be one of \"none\", \"nchw\", \"nhwc\", not None$", printed="")),
    ("onnx layout given as a number", src_onnx_mul, dict(onnx_input_format=1), {},
     Fails(TypeError, "^onnx_input_format must be one of .*, not 1$", printed="")),
    ("input type None", src_tflite, dict(input_type=None), {},
     Fails(TypeError, "^input_type must be one of \"none\", \"float32\", \"int8\", \"uint8\", not None$")),
    ("NNEF layout given as a number", src_nnef, dict(nnef_format=4), {},
     Fails(TypeError, "^nnef_format must be one of \"nhwc\", \"nchw\", not 4$", printed="")),
    ("activation type in capitals", src_tflite, dict(activation_datatype="UINT8"), {},
     Warns("WARNING: activation_datatype should be one of \"none\", \"uint8\", not 'UINT8': it changes nothing: "
           "only \"uint8\" converts the activations; did you mean 'uint8'?", {})),
    ("nnef layout in capitals", src_nnef, dict(nnef_format="NCHW"), {},
     Fails(ValueError, "^nnef_format must be one of \"nhwc\", \"nchw\", not 'NCHW'$")),
    ("nnef layout misspelt", src_nnef, dict(nnef_format="nwhc"), {},
     Fails(ValueError, "^nnef_format must be one of \"nhwc\", \"nchw\", not 'nwhc'$")),
    ("flag given as text", src_tflite, dict(quant_tensor="False"), {},
     Warns("WARNING: quant_tensor takes True or False, not 'False': it is read as True", dict(quant_tensor=True))),
    ("flag given as a number", src_tflite, dict(quant_channel=0), {},
     Warns("WARNING: quant_channel takes True or False, not 0: it is read as False", dict(quant_channel=False))),
    ("panel target that is none", src_onnx_conv, dict(panel_shuffle="armv9"), {},
     Warns("WARNING: panel_shuffle should be one of \"armv7\", \"armv8\", \"avx2\", not 'armv9': a true value "
           "other than these stores panels of 4", dict(panel_shuffle=True))),
    ("panel target in capitals", src_onnx_conv, dict(panel_shuffle="AVX2"), {},
     Warns("WARNING: panel_shuffle should be one of \"armv7\", \"armv8\", \"avx2\", not 'AVX2': a true value "
           "other than these stores panels of 4; did you mean 'avx2'?", dict(panel_shuffle=True))),
    ("plug-in given by its name", src_tflite, dict(user_ops="mymod"), {},
     Fails(TypeError, r"^user_ops must be a list of plug-in modules, such as \[my_plugins\], not 'mymod'$")),
    ("plug-ins given as a number", src_tflite, dict(user_ops=42), {},
     Fails(TypeError, r"^user_ops must be a list of plug-in modules, such as \[my_plugins\], not 42$")),
    ("plug-ins given by their names", src_tflite, dict(user_ops=["mymod"]), {},
     Fails(TypeError, r"^user_ops must be a list of plug-in modules, such as \[my_plugins\]; its item 0 is 'mymod'$")),
    ("numpy type given by its name", src_onnx_mul, dict(model_input_type="float32"), {},
     Warns("WARNING: model_input_type takes a numpy type, such as numpy.float32, not 'float32': it is read as "
           "numpy.float32", dict(model_input_type=np.float32))),
    ("shape given as text", src_onnx_open, dict(default_shape="1,3,32,32"), {},
     Fails(TypeError, r"^default_shape must be a list of ints, such as \[1, 3, 224, 224\], or None, not '1,3,32,32'$")),
    ("subgraph names in one flat list", src_tflite, dict(subgraph_names=["x", "y"]), {},
     Fails(TypeError, r"^subgraph_names must be \[input names, output names\], two lists of tensor names such as "
                      r"\[\['input'\], \['output'\]\], or \[\], not \['x', 'y'\]$")),
    # One line says that a side of the cut is not made, and why.
    ("subgraph name the model lacks", src_tflite, dict(subgraph_names=[["x"], ["nope", "y"]]), {},
     Warns("WARNING: Provided output names do not exist in the graph, unable to trim outputs. No tensor of the graph "
           "is named 'nope' (its 3 tensors: 'x', 'y', 'w')\n", {})),
    ("subgraph name misspelt among 31 tensors", src_tflite_feats, dict(subgraph_names=[["feat_0"], ["feat_25x"]]), {},
     Warns("WARNING: Provided output names do not exist in the graph, unable to trim outputs. No tensor of the graph "
           "is named 'feat_25x' (its 31 tensors; the nearest: 'feat_25', 'feat_2', 'feat_5', 'feat_12', 'feat_15', "
           "'feat_20', 'feat_21', 'feat_22', …)", {})),
    ("TFLite tensors of one name", src_tflite_unnamed, {}, {},
     Prints(r"\AWARNING: 8 tensors share the name '' \(tensor 1 keeps it\); the other 7, tensors 2, 3, 4, …, are "
            r"imported as '_lx_2', '_lx_3', '_lx_4', … \(the name, _lx_ and the tensor's index\)\n(?!WARNING)")),
    # An ONNX model cut inside: its cut input takes default_shape, which a line says, and an
    # error it leads to names the cut and default_shape.
    ("ONNX cut inside, its input shaped by default_shape", src_onnx_relu_conv, dict(
        subgraph_names=[["r"], ["y"]], default_shape=[1, 3, 8, 8]), {},
     Prints(r"^The cut input r \(subgraph_names\) has the shape default_shape gives: \[1, 3, 8, 8\]\.$")),
    ("ONNX cut inside, its input shaped by the default default_shape", src_onnx_relu_conv, dict(
        subgraph_names=[["r"], ["y"]]), {},
     Fails(ValueError, r"does not fit input \[1, 224, 224, 3\]",
           r"The cut at 'r' \(subgraph_names\) makes it an input of the file: default_shape \[1, 224, 224, 3\] was "
           r"taken as its whole shape, in the order given\. That is the default, in NHWC order \(batch, height, width, "
           r"channels\)\. Give the shape of the tensor cut at with default_shape, in the model's order\.$",
           printed="The cut input r (subgraph_names) has the shape default_shape gives: [1, 224, 224, 3].\n")),
    # Where the model gives the tensor cut at its shape (value_info), the note suggests it.
    ("ONNX cut inside at 32 channels the model gives", src_onnx_cut_at_32, dict(subgraph_names=[["r"], ["y"]]), {},
     Fails(ValueError, r"filter \[16, 32, 3, 3\] in 1 groups does not fit input \[1, 224, 224, 3\]",
           r"That is the default, in NHWC order \(batch, height, width, channels\)\. The model gives 'r' the shape "
           r"\[1, 32, 6, 6\]: give it with default_shape=\[1, 32, 6, 6\]\.$")),
    # Options that change nothing for the model given.
    ("default shape for an ONNX model of fixed inputs", src_onnx_mul, dict(default_shape=[1, 3, 224]), {},
     Warns("WARNING: default_shape does nothing for this ONNX model: each of its inputs declares its extents (an "
           "open batch alone takes batch 1), and default_shape gives the shape of an input that leaves dimensions "
           "open", {})),
    ("default shape of another batch for an ONNX input of an open batch", src_onnx_open_batch,
     dict(default_shape=[4, 3, 8, 8]), {},
     Warns("WARNING: default_shape does nothing for this ONNX model: its inputs declare their extents but the batch "
           "of 'x', and LumetaOptimizer converts an open batch at 1, whatever default_shape's first entry "
           "(default_shape gives the shape of an input that leaves dimensions after the batch open); to convert "
           "another batch, declare it in the model", {})),
    ("quantize for a TFLite file", src_tflite, dict(quantize=True), {},
     Warns("WARNING: quantize does nothing for a TFLite model: it quantises Keras, SavedModel, TF-Hub and frozen "
           "TensorFlow models while they are converted to TFLite; other models are converted as they are stored", {})),
    ("ONNX layout for a TFLite file", src_tflite, dict(onnx_input_format="nchw"), {},
     Warns("WARNING: onnx_input_format does nothing for a TFLite model: it sets the layout of an ONNX model's 4-D "
           "inputs", {})),
    ("NNEF layout for an ONNX file", src_onnx_mul, dict(nnef_format="nchw"), {},
     Warns("WARNING: nnef_format does nothing for an ONNX model: it sets the layout of an NNEF model's 4-D inputs",
           {})),
    ("TFLite input of an open extent, with a default shape", src_tflite_open, dict(default_shape=[1, 4]), {},
     Fails(ValueError, r"^Found negative value for output shape in node x\. Check that you are using the correct "
                       r"default shape\.$",
           printed="WARNING: default_shape does nothing for a TFLite model: it gives the shape of an ONNX model's "
                   "input that leaves dimensions open, and the input shape of the TensorFlow, PyTorch, MXNet and Caffe "
                   "routes\nImported model has 2 nodes\nCleaned model has 2 nodes\nWARNING: the TFLite model's input "
                   "'x' has the shape [-1, 4], whose extent 0 is open (-1): a TFLite model is converted at the "
                   "extents its file gives each input, and default_shape does not apply to it. A TFLite file gives "
                   "an open extent as -1 in the tensor's shape_signature, beside the extent to run with in its "
                   "shape; save the model with the input's shape fixed.\n")),
    ("count given as text", src_tflite, dict(num_samples="10"), {},
     Fails(TypeError, r"^num_samples must be an int, such as 10, not '10'$")),
    ("ONNX input that declares no shape", src_onnx_shapeless, dict(default_shape=[1, 3, 8, 8]), {},
     Prints(r"^The ONNX model does not have a definitive input shape for input x, using default shape provided of "
            r"\[1,3,8,8\]\.$")),
    ("ONNX model that takes seconds to read", src_onnx_large, {}, {},
     Prints(r"\AReading the ONNX model '.*/large\.onnx' \(67 MB\); a model of this size takes some seconds to "
            r"read\nONNX model has 2 nodes$")),
    ("ONNX node count that holds inputs and initialisers", src_onnx_conv, {}, {},
     Prints(r"^ONNX model has 3 nodes\n\(1 operator, 1 graph input and 1 initialiser\)\nImported model has")),
    ("ONNX operator set newer than known", src_onnx_opset(21), {}, {},
     Prints(r"^WARNING: the model's default operator set is version 21, and versions 7 to 18 are known: its operators "
            r"are read as version 18 defines them, which may not be what they mean$")),
    ("ONNX operator set older than known", src_onnx_opset(6), {}, {},
     Prints(r"^WARNING: the model's default operator set is version 6, and versions 7 to 18 are known: its operators "
            r"are read as version 7 defines them, which may not be what they mean$")),
    ("PyTorch model without MMdnn", named("net.pth", lambda: b"PK\x03\x04 a saved PyTorch model"), {}, {},
     Fails(ImportError, r"^converting a PyTorch model \(\.pth\) needs MMdnn, which turns it into an MMdnn IR graph: "
                        r"install it with 'pip install mmdnn' \(MMdnn reads models of PyTorch 0\.4\.0\)$")),
    ("three ONNX operators not imported", src_onnx_three, {}, {},
     Fails(ValueError, r"^The output 'y1' has no node in the imported graph \(its operator was not imported\); "
                       r"2 other outputs cannot be computed either: 'y2', 'y3'$",
           r"^3 outputs cannot be computed, from 3 operators that were not imported: Abs \(node 'y1'\), Erf "
           r"\(node 'y2'\), HardSwish \(node 'y3'\)" + PER_OUTPUT_NOTES.format("Abs", "Erf", "HardSwish"))),
    ("three TFLite operators not imported", src_tflite_three, {}, {},
     Fails(ValueError, r"^The output 'y1' has no node in the imported graph \(its operator was not imported\); "
                       r"2 other outputs cannot be computed either: 'y2', 'y3'$",
           r"^3 outputs cannot be computed, from 3 operators that were not imported: SQUARE \(node 'y1'\), "
           r"LOG_SOFTMAX \(node 'y2'\), CEIL \(node 'y3'\)" + PER_OUTPUT_NOTES.format("SQUARE", "LOG_SOFTMAX", "CEIL"))),
    ("chain of ONNX operators not imported", src_onnx_chain, {}, {},
     Fails(ValueError, r"^The output 'y' has no node in the imported graph \(its operator was not imported\)$",
           r"^It depends on operators that were not imported: HardSigmoid \(2 nodes: 'a', 'y'\), HardSwish "
           r"\(2 nodes: 'c', 'd'\), Erf \(node 'e'\)$", printed="Unsupported Op Type: HardSigmoid\n")),
    ("chain of TFLite operators not imported", src_tflite_chain, {}, {},
     Fails(ValueError, r"^The output 'y' has no node in the imported graph \(its operator was not imported\)$",
           r"^It depends on operators that were not imported: SQUARE \(node 'a'\), CEIL \(node 'y'\)$",
           printed="Operation SQUARE not supported\n")),
    # The budget's refusals of many nodes for a model's size: a note says what limits them and what
    # a user can do.
    ("ONNX chain of 125,000 nodes", src_onnx_long_chain, {}, {},
     Fails(ValueError, r"^the graph of the model's 125001 nodes and 125000 operands would pass the conversion's "
                       r"memory budget \(\d+ of \d+ bytes left, \d+ asked\)$", NODES_NOTE, printed="")),
    ("ONNX chain of 20,000 convolutions", src_onnx_conv_chain, {}, {},
     Fails(ValueError, r"^the graph's \d+ nodes \(the last one added: '.*'\) would pass the conversion's memory "
                       r"budget", NODES_NOTE)),
    ("ONNX file cut short", src_onnx_cut_short, {}, {},
     Fails(ValueError, r"^Error parsing message: '.*/half\.onnx' did not decode as an ONNX model$",
           r"^'.*/half\.onnx' ends after \d+ bytes, inside its graph, which declares \d+ bytes of which \d+ are "
           r"there: it looks cut short, as a file is that was not copied or downloaded to its end$")),
    ("ONNX bytes", src_onnx_bytes, {}, {},
     Fails(ValueError, "not a valid TFLite model",
           r"^Bytes given as the model are read as a TFLite model, and these look like an ONNX model: give it by "
           r"its path, a file named with \.onnx\.$")),
    ("ONNX model named .tflite", src_onnx_as_tflite, {}, {},
     Fails(ValueError, "not a valid TFLite model",
           r"^'.*/net\.tflite' is read as a TFLite model, by its ending; this looks like an ONNX model: name it \.onnx\.$")),
    ("TFLite model named .pb", named("net.pb", tflite_model), {}, {},
     Fails(ImportError, r"^converting a frozen TensorFlow graph \(\.pb\) needs TensorFlow: install it with 'pip install "
                        r"tensorflow'$",
           r"^'.*/net\.pb' is read as a frozen TensorFlow graph, by its ending; this looks like a TFLite model: "
           r"name it \.tflite\.$")),
    ("TFLite model named .nnef", named("net.nnef", tflite_model), {}, {},
     Fails(ValueError, r"^failed to open .*/net\.nnef: ",
           r"^'.*/net\.nnef' was opened and read; what fails is its text, which is no NNEF document the reader "
           r"takes\n'.*/net\.nnef' is read as an NNEF document, by its ending; this looks like a TFLite model: "
           r"name it \.tflite\.$")),
    ("NNEF document of a syntax error", src_nnef_syntax, {}, {},
     Fails(ValueError, r"^failed to open .*/nnef: line 5, column 13: expected ',', found ';'$",
           r"^'.*/nnef/graph\.nnef' was opened and read; what fails is its text, which is no NNEF document the "
           r"reader takes$")),
    ("ONNX model named .oxa", named("net.oxa", lambda: onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {})),
     {}, {},
     Fails(ValueError, r"^not a valid model file",
           r"^'.*/net\.oxa' is read as a converted \.oxa model, by its ending; this looks like an ONNX model: "
           r"name it \.onnx\.$")),
    ("empty .tflite file", src_empty_tflite, {}, {},
     Fails(ValueError, "not a valid TFLite model",
           r"^'.*/empty\.tflite' is read as a TFLite model, by its ending, and the file is empty\.$")),
    ("model in a bytearray", src_bytearray, {}, {}, Warns(None, {}, source=src_tflite)),
    ("model in a memoryview", src_memoryview, {}, {}, Warns(None, {}, source=src_tflite)),
    ("model given as a number", src_number, {}, {},
     Fails(ValueError, r"^filename parameter must be a string, GraphDef, or TFLite flatbuffer: <class 'int'>$",
           r"given by its path, a str or an os\.PathLike; .* bytes \(a bytearray or memoryview is taken")),
    ("model given as None", src_none, {}, {},
     Fails(TypeError, r"^filename parameter must be a string, GraphDef, or TFLite flatbuffer: <class 'NoneType'>$",
           r"given by its path, a str or an os\.PathLike")),
    ("MMdnn IR given as its .pb", src_ir_pb, {}, {},
     Fails(ImportError, r"^'.*/m\.pb' is an MMdnn IR graph, but a path ending in \.pb is read as a frozen TensorFlow "
                        r"graph: give an MMdnn IR graph by its prefix, '.*/m' ",
           r"^Read as a frozen TensorFlow graph, it needs what this says: converting a frozen TensorFlow graph "
           r"\(\.pb\) needs TensorFlow")),
    ("a .pb beside an MMdnn weight file", src_pb_with_weights, {}, {},
     Fails(ImportError, r"^'.*/net\.pb' has '.*/net\.npy' beside it, as an MMdnn IR graph has its weights, but a "
                        r"path ending in \.pb is read as a frozen TensorFlow graph: if it is an MMdnn IR graph, give "
                        r"an MMdnn IR graph by its prefix, '.*/net'\.$")),
    ("MMdnn IR without its weight file", src_ir_without_weights, {}, {},
     Prints(r"^Warning! No weights were found\. Converting without weights\. '.*/m\.npy' is missing, so the "
            r"filters, biases and statistics get random values: the file has the model's structure, not its values\. "
            r"Put the weight file beside '.*/m\.pb' to convert the model's weights\.$")),
    ("MMdnn IR given as its weight file", src_ir_weights, {}, {},
     Fails(ValueError, NO_IMPORTER, r"^'.*/ir/net\.npy' is the weight file of the MMdnn IR graph '.*/ir/net\.pb': give "
                                    r"the graph by its prefix, '.*/ir/net', and its weights are read from this file\. ")),
    ("tar archive that is no SavedModel", src_tar_of_onnx, {}, {},
     Fails(ValueError, r"^Unable to located 'saved_model\.pb' file within the provided tarfile\. Please manually unzip "
                       r"and convert using the directory that contains 'saved_model\.pb'$",
           r"^The archive holds no saved_model\.pb \(neither in '.*/conv' or '.*/conv/.*/conv/saved_model' nor in any "
           r"other of its folders\), so it is no SavedModel; what its extraction wrote is removed again\.$")),
    ("folder of no model", src_folder, {}, {},
     Fails(ValueError, NO_IMPORTER, r"^'.*/models' is a folder that holds no model .*\.tflite \(TFLite\)")),
    ("file of no kind", src_capitals, {}, {},
     Fails(ValueError, NO_IMPORTER, r"M\.TFLITE' is a file whose name ends in none of the endings taken\. "
                                    r"A model file is taken by its name's ending, exact and in lower case")),
    ("path that does not exist", src_missing, {}, {},
     Fails(ValueError, NO_IMPORTER, r"^Nothing exists at '.*/no_such_model'\.")),
    ("open NCHW input filled with the NHWC default", src_onnx_open, {}, {},
     Fails(ValueError, r"^default_shape \[1, 224, 224, 3\] does not fit the model's input 'x' \[n, 3, h, w\]: its entry 1 "
                       r"is 224 where the input has 3; give the input's whole shape in the order the model declares "
                       r"it, such as default_shape=\[1, 3, 224, 224\]$")),
    ("default shape of another rank", src_onnx_open, dict(default_shape=[1, 3, 224]), {},
     Fails(ValueError, r"^default_shape \[1, 3, 224\] has 3 entries, but the model's input 'x' \[n, 3, h, w\] has 4 "
                       r"dimensions; give the input's whole shape in the order the model declares it, such as "
                       r"default_shape=\[1, 3, 224, 224\]$")),
    ("default shape holding 0", src_onnx_open, dict(default_shape=[1, 3, 0, 224]), {},
     Fails(ValueError, r"^default_shape holds extents, each at least 1; its item 2 is 0$")),
    ("default shape holding -1", src_onnx_open, dict(default_shape=[1, 3, -1, 224]), {},
     Fails(ValueError, r"^default_shape holds extents, each at least 1; its item 2 is -1$")),
    # The exporter's options.
    ("exporter given a path", src_tflite, {}, dict(graph="model.tflite"),
     Fails(TypeError, r"^graph must be a LumetaOptimizer, the driver whose graph is written, not 'model\.tflite'$",
           r"LumetaExporter\(LumetaOptimizer\('model\.tflite'\), name\)")),
    ("model name given as a number", src_tflite, {}, dict(name=5), Fails(TypeError, r"^name must be a str, not 5$")),
    ("exporter plug-in given by its name", src_tflite, {}, dict(user_ops="mymod"),
     Fails(TypeError, r"^user_ops must be a list of plug-in modules, such as \[my_plugins\], not 'mymod'$")),
    ("memory-map image asked with True", src_tflite, {}, dict(save_map=True), Fails(
        TypeError, r"^save_map must be the path of the memory-map image to write \(a str or os\.PathLike\), or None, "
                   r"not True$")),
    ("memory-map image without a memory plan", src_tflite, {}, dict(mem_map=False, save_map="map.png"),
     Warns("WARNING: save_map needs mem_map, which is False: no memory plan is made, so no image is written", {},
           export=dict(mem_map=False))),
    ("memory-map image named .jpg", src_tflite, {}, dict(save_map="m.jpg"),
     Prints(r"^WARNING: save_map 'm\.jpg' does not end in \.png: the memory-map image is written there as a PNG "
            r"image$", writes=("m.jpg",))),
    ("memory-map image into a folder", src_tflite, {}, dict(save_map="."),
     Prints(r"\A(?![\s\S]*WARNING)", writes=("mem_map.png",))),
    ("memory-map image of a name that is no UTF-8", src_tflite, {}, dict(save_map="map\udcff.png"),
     Prints(r"^Saved$", writes=("map\udcff.png",))),
    ("memory-map image where no file can be", src_tflite, {}, dict(save_map="/proc/map.png"),
     Fails((OSError, ValueError), r"'/proc/map\.png'")),
    ("SVM head folder that does not exist", src_tflite, {}, dict(svm="nonexistent_svm"),
     Fails(FileNotFoundError, r"^No such file: 'nonexistent_svm/kld\.json'$",
           r"^svm: 'nonexistent_svm' does not exist; svm names the folder that holds the SVM head's description, "
           r"kld\.json, and its \.bin arrays$")),
    ("saved layers given as one name", src_tflite, {}, dict(save_layers="y"),
     Fails(TypeError, r"^save_layers must be a list of node names, such as \['output'\], or None, not 'y'$")),
    ("copies given as one flat pair", src_tflite, {}, dict(copy_layers=("y", "x")),
     Fails(TypeError, r"^copy_layers must be a list of \(source, target\) pairs of node names, such as "
                      r"\[\('output', 'state'\)\], or None; its item 0 is 'y'$")),
    ("copies given as triples", src_tflite, {}, dict(copy_layers=[("y", "x", "w")]),
     Fails(TypeError, r"^copy_layers must be .*; its item 0 is \('y', 'x', 'w'\)$")),
    ("labels given as one string", src_tflite, {}, dict(labels="cat,dog"),
     Fails(TypeError, r"^labels must be a list of str, such as \['cat', 'dog'\], or None, not 'cat,dog'$")),
    ("labels given as numbers", src_tflite, {}, dict(labels=[1, 2]),
     Fails(TypeError, r"^labels must be a list of str, .*; its item 0 is 1$")),
    ("input name None", src_tflite, {}, dict(input_names=[None]), Warns(None, {}, export=dict(input_names=[""]))),
    # Names of another length, one of them a node's: ignored, a line for each of the two.
    ("input names of another length, one taken", src_tflite, {}, dict(input_names=["x", "b"]),
     Prints(r"^Number of alternative input names does not match number of input nodes in model\. Using default\.\n"
            r"Alternative input name x already exists in the model\. Using default\.\n(?!Alternative)")),
    ("input name given as a number", src_tflite, {}, dict(input_names=[1]),
     Fails(TypeError, "^input_names must be " + re.escape(INPUT_NAMES_FORM) + "; its item 0 is 1$")),
    ("external constants given as a list", src_tflite, {}, dict(ext_constants=[np.zeros(2)]),
     Fails(TypeError, r"^ext_constants must be a dict of layer names to numpy arrays, or None, not \[array")),
    ("run twice", src_tflite, {}, {}, RunsTwice()),
]


def files(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_size) for p in folder.rglob("*"))


def convert(source, options, export, twice=False, printed=None):
    printed = io.StringIO() if printed is None else printed
    with contextlib.redirect_stdout(printed):
        driver = LumetaOptimizer(source, **options)
        exporter = LumetaExporter(**{"graph": driver, "name": "m", **export})
        data = exporter.run()
        first = printed.getvalue()
        if twice:
            again = exporter.run()
            assert again == data and printed.getvalue()[len(first):] == first[first.index("Used Greedy"):]
    return driver, data, first


def warnings_in(printed):
    return [line for line in printed.splitlines() if line.startswith("WARNING")]


@pytest.mark.parametrize("source, options, export, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_mistake_warns_or_fails_pointing_at_its_cause(tmp_path, source, options, export, outcome):
    inputs, work = tmp_path / "inputs", tmp_path / "work"
    inputs.mkdir(), work.mkdir()
    given = source(inputs)
    before = files(inputs)
    cwd = os.getcwd()
    os.chdir(work)
    try:
        if isinstance(outcome, RunsTwice):
            convert(given, options, export, twice=True)
        elif isinstance(outcome, Prints):
            _, _, printed = convert(given, options, export)
            assert re.search(outcome.line, printed, re.MULTILINE), printed
            for name in outcome.writes:
                assert (work / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
                (work / name).unlink()
        elif isinstance(outcome, Warns):
            driver, data, printed = convert(given, options, export)
            if outcome.line is None:
                assert warnings_in(printed) == []
            else:
                assert outcome.line in printed
            for name, value in options.items():      # the value is kept as given (nnef_format is not kept)
                assert getattr(driver, name, value) == value
            like = given if outcome.source is None else outcome.source(tmp_path)
            _, same, plain = convert(like, outcome.same_as, export if outcome.export is None else outcome.export)
            assert data == same and warnings_in(plain) == []
        else:
            printed = io.StringIO()
            with pytest.raises(outcome.error) as err:
                convert(given, options, export, printed=printed)
            assert re.search(outcome.message, str(err.value)), str(err.value)
            notes = "\n".join(getattr(err.value, "__notes__", []))
            if outcome.note:
                assert re.search(outcome.note, notes), notes
            if outcome.printed is not None:
                assert printed.getvalue() == outcome.printed
    finally:
        os.chdir(cwd)
    assert files(inputs) == before and files(work) == []


@pytest.mark.parametrize("given", [None, [1, 3, 8]])
def test_the_default_shape_the_error_gives_converts_the_model(tmp_path, given):
    """Following the error's advice, the open NCHW input given its whole shape converts, and the
    file computes what torch computes."""
    torch = pytest.importorskip("torch")
    path = src_onnx_open(tmp_path)
    with pytest.raises(ValueError) as err, contextlib.redirect_stdout(io.StringIO()):
        LumetaOptimizer(path, default_shape=given)
    shape = json.loads(re.search(r"such as default_shape=(\[[\d, ]+\])$", str(err.value)).group(1))
    with contextlib.redirect_stdout(io.StringIO()):
        data = LumetaExporter(LumetaOptimizer(path, default_shape=shape), "m").run()
    x = np.random.default_rng(4).standard_normal(shape).astype(np.float32)
    ref = torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(W)).numpy()
    (out,) = oxa_eval.OxaModel(data).run([x.transpose(0, 2, 3, 1)])
    np.testing.assert_allclose(out, ref.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-5)


def test_the_shape_a_cut_note_gives_converts_the_cut(tmp_path):
    """Following the note of a cut at a tensor the model gives a shape, the part after the cut
    converts, and the file computes what torch computes of it."""
    torch = pytest.importorskip("torch")
    path = src_onnx_cut_at_32(tmp_path)
    with pytest.raises(ValueError) as err, contextlib.redirect_stdout(io.StringIO()):
        LumetaOptimizer(path, subgraph_names=[["r"], ["y"]])
    shape = json.loads(re.search(r"give it with default_shape=(\[[\d, ]+\])\.$", err.value.__notes__[-1]).group(1))
    with contextlib.redirect_stdout(io.StringIO()):
        data = LumetaExporter(LumetaOptimizer(path, subgraph_names=[["r"], ["y"]], default_shape=shape), "m").run()
    r = np.random.default_rng(8).standard_normal(shape).astype(np.float32)
    ref = torch.nn.functional.conv2d(torch.from_numpy(r), torch.from_numpy(W16)).numpy()
    (out,) = oxa_eval.OxaModel(data).run([r.transpose(0, 2, 3, 1)])
    np.testing.assert_allclose(out, ref.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-4)


def test_an_option_set_on_the_driver_applies_until_the_pipeline_ran_and_is_named_after():
    """The options are the driver's attributes: one set before the exporter's run() converts as if
    given to the constructor; the pipeline runs once per driver, so one set after it changes
    nothing, and each later run() names it with both values rather than keep silent."""
    given = convert(tflite_model(), dict(input_type="uint8"), {})[1]
    driver = LumetaOptimizer(tflite_model())
    driver.input_type = "uint8"
    with contextlib.redirect_stdout(io.StringIO()):
        assert LumetaExporter(driver, "m").run() == given
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        driver = LumetaOptimizer(tflite_model())
        exporter = LumetaExporter(driver, "m")
        first = exporter.run()
        driver.input_type = "uint8"
        driver.quant_tensor = True
        assert exporter.run() == first != given
    later = printed.getvalue().split("Percent Above Min")[1]
    assert warnings_in(later) == [
        "WARNING: input_type is 'uint8' now, and was 'none' when optimize() ran the pipeline, which runs once per "
        "driver: the graph, and so the file, keep what the pipeline made with 'none'; make a new LumetaOptimizer with "
        "input_type='uint8' to convert with it",
        "WARNING: quant_tensor is True now, and was False when optimize() ran the pipeline, which runs once per driver: "
        "the graph, and so the file, keep what the pipeline made with False; make a new LumetaOptimizer with "
        "quant_tensor=True to convert with it"]


@pytest.fixture
def fresh_log(tmp_path, monkeypatch):
    """The temporary folder the log of unsupported operations goes to, before any log is set up."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    monkeypatch.setattr(utils, "_log_path", None)
    logger = logging.getLogger("lumeta_oxa")
    handlers = list(logger.handlers)
    yield folder
    for handler in logger.handlers[len(handlers):]:
        handler.close()
        logger.removeHandler(handler)


def test_a_log_of_unsupported_operations_is_left_only_by_a_conversion_that_goes_on(tmp_path, fresh_log):
    """NNEF and MMdnn conversions that meet no unsupported operation leave no log file. One whose
    output is computed from an operation it could not import says so right after the line that the
    model was imported, and fails naming it; it leaves no log, as its error names every such
    operation. One that goes on without the operation (no output reads it) names its log, which
    holds it."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("y", "Relu", ["x"])
    clean = [src_nnef(tmp_path), ir.write(tmp_path / "ok")]
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("t", "Mystery", ["x"])
    ir.node("y", "Relu", ["t"])
    odd = ir.write(tmp_path / "odd")
    spare = nnef_model(tmp_path, """
        x = external(shape = [1, 4]);
        t = sin(x);
        y = relu(x);
    """, name="spare")
    with contextlib.redirect_stdout(io.StringIO()):
        for path in clean:
            LumetaExporter(LumetaOptimizer(path), "m").run()
    assert list(fresh_log.iterdir()) == []
    printed = io.StringIO()
    with pytest.raises(ValueError, match="computed from operators that were not imported"), \
            contextlib.redirect_stdout(printed):
        LumetaOptimizer(odd)
    assert list(fresh_log.iterdir()) == []
    assert ("Model imported successfully\nWARNING: 1 operation was not imported, Mystery (node 't'): an output "
            "computed from it cannot be converted\n") in printed.getvalue()
    assert "described in the log" not in printed.getvalue()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        LumetaExporter(LumetaOptimizer(spare), "m").run()
    (log,) = fresh_log.iterdir()
    assert f"WARNING: Unsupported operations are described in the log {log}\n" in printed.getvalue()
    assert "Unsupported operation: sin" in log.read_text()


def oxa_file():
    with contextlib.redirect_stdout(io.StringIO()):
        return LumetaExporter(LumetaOptimizer(tflite_model()), "m").run()


def homelift_of_bytes():
    from lumeta_oxa.homelift import Homelift
    Homelift(oxa_file())


def homelift_of_tflite():
    from lumeta_oxa.homelift import Homelift
    with tempfile.TemporaryDirectory() as d:
        Homelift(src_tflite(pathlib.Path(d)))


def shapes_given_as_lists():
    from lumeta_oxa import dimsmith
    dimsmith.define_elementwise_binary_output_shape([2, 1], [1, 3])


# Entries besides the driver: id, the call, the error, its message and its note (regexes).
OTHER_ENTRIES = [
    ("Homelift given the file's bytes", homelift_of_bytes, TypeError,
     r"^filename must be the path of an \.oxa file \(a str or os\.PathLike\), not the file's bytes: give the path "
     r"the bytes were read from, or write them to a file and give its path$", None),
    ("Homelift given a TFLite file", homelift_of_tflite, ValueError, r"^not a valid model file",
     r"^'.*/m\.tflite' is read as a converted \.oxa model \(Homelift reads no other kind\); this looks like a TFLite "
     r"model, which LumetaOptimizer converts \(as a file named with \.tflite\)\.$"),
    ("shape helper given shapes", shapes_given_as_lists, TypeError, r"^list indices must be integers",
     r"^x is a node's attribute map with an 'output_shape' entry, such as \{'output_shape': \[2, 1\]\}, not the "
     r"shape itself$"),
]


@pytest.mark.parametrize("call, error, message, note", [c[1:] for c in OTHER_ENTRIES], ids=[c[0] for c in OTHER_ENTRIES])
def test_a_mistake_at_another_entry_names_what_it_takes(call, error, message, note):
    with pytest.raises(error) as err:
        call()
    assert re.search(message, str(err.value)), str(err.value)
    if note:
        notes = "\n".join(getattr(err.value, "__notes__", []))
        assert re.search(note, notes), notes


def test_a_memory_map_image_that_cannot_be_written_keeps_the_converted_file(tmp_path, monkeypatch):
    """A full disk while the image is drawn: the error names save_map and the path, the complete
    .oxa file's bytes are on it, and no part of the image is left."""
    import errno
    from matplotlib.figure import Figure

    def full_disk(self, out, **kwargs):
        out.write(b"\x89PNG")
        raise OSError(errno.ENOSPC, "No space left on device")

    path = tmp_path / "map.png"
    with contextlib.redirect_stdout(io.StringIO()):
        expected = LumetaExporter(LumetaOptimizer(src_tflite(tmp_path)), "m").run()
        monkeypatch.setattr(Figure, "savefig", full_disk)
        with pytest.raises(OSError) as err:
            LumetaExporter(LumetaOptimizer(src_tflite(tmp_path)), "m", save_map=str(path)).run()
    assert err.value.errno == errno.ENOSPC and err.value.filename == str(path)
    assert err.value.__notes__ == [f"save_map: the memory-map image could not be written to '{path}'; the .oxa file "
                                   "is complete, and its bytes are this exception's oxa_bytes attribute"]
    assert err.value.oxa_bytes == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.tflite"]
