"""Mistakes a new user makes, and what each gets: an option value the option does not take prints a
warning naming the option and the values it takes, and the conversion is otherwise the one the
value is read as (the same bytes); a value that cannot mean anything, and an input the converter
cannot take, end in an error whose note points at the cause. Nothing is left on disk beside the
inputs."""

import contextlib
import io
import os
import re
from typing import NamedTuple, Optional

import numpy as np
import pytest

import oxa_eval
from ir_builder import IR
from test_textlift import model as nnef_model
from tflite_builder import ModelBuilder

onnx = pytest.importorskip("onnx")
from onnx import helper, numpy_helper  # noqa: E402

from lumeta_oxa.optimizer import LumetaOptimizer  # noqa: E402
from lumeta_oxa.packforge import LumetaExporter  # noqa: E402

NO_IMPORTER = r"^Incorrect model format or file not found \(If using SavedModel, please specify directory\)$"
W = np.random.default_rng(3).standard_normal((16, 3, 3, 3)).astype(np.float32)


def onnx_model(nodes, x_shape, inits):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def tflite_model():
    b = ModelBuilder()
    x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.array([[0.5, -1.0, 2.0, -3.0]], np.float32))
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 1}))
    b.inputs, b.outputs = [x], [y]
    return b.build()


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


def src_nnef(d):
    return nnef_model(d, """
        x = external(shape = [1, 3, 8, 8]);
        w = variable(shape = [4, 3, 3, 3], label = 'w');
        y = conv(x, w, 0.0);
    """, tensors={"w": W[:4]}, name="nnef")


def src_onnx_bytes(d):
    return onnx_model([helper.make_node("Relu", ["x"], ["y"])], [1, 4], {})


def src_ir_pb(d):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("y", "Relu", ["x"])
    return ir.write(d / "m") + ".pb"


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
    line: str          # the warning line printed
    same_as: dict      # the options whose conversion gives the same bytes


class Fails(NamedTuple):
    error: type
    message: str       # regex on str(error)
    note: Optional[str] = None  # regex on the notes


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
     Fails(ValueError, r"^skip_optimizations must be a list of skip keys, not 5$")),
    ("onnx layout in capitals", src_onnx_mul, dict(onnx_input_format="NCHW"), {},
     Warns("WARNING: onnx_input_format should be one of \"none\", \"nchw\", \"nhwc\", not 'NCHW': a 4-D input "
           "is then converted from NCHW, as with \"nchw\"", dict(onnx_input_format="nchw"))),
    ("onnx layout misspelt", src_onnx_mul, dict(onnx_input_format="bogus"), {},
     Warns("WARNING: onnx_input_format should be one of \"none\", \"nchw\", \"nhwc\", not 'bogus'",
           dict(onnx_input_format="nchw"))),
    ("nnef layout in capitals", src_nnef, dict(nnef_format="NCHW"), {},
     Fails(ValueError, "^nnef_format must be one of \"nhwc\", \"nchw\", not 'NCHW'$")),
    ("nnef layout misspelt", src_nnef, dict(nnef_format="nwhc"), {},
     Fails(ValueError, "^nnef_format must be one of \"nhwc\", \"nchw\", not 'nwhc'$")),
    ("flag given as text", src_tflite, dict(quant_tensor="False"), {},
     Warns("WARNING: quant_tensor takes True or False, not 'False': it is read as True", dict(quant_tensor=True))),
    ("flag given as a number", src_tflite, dict(quant_channel=0), {},
     Warns("WARNING: quant_channel takes True or False, not 0: it is read as False", dict(quant_channel=False))),
    ("ONNX bytes", src_onnx_bytes, {}, {},
     Fails(ValueError, "not a valid TFLite model",
           r"^Bytes given as the model are read as a TFLite model.*given by its path\.$")),
    ("MMdnn IR given as its .pb", src_ir_pb, {}, {},
     Fails(ImportError, "Graphlift, the TensorFlow GraphDef importer, is not installed",
           r"m\.pb' is an MMdnn IR graph, but a path ending in \.pb is read as a frozen TensorFlow graph: "
           r"give an MMdnn IR graph by its prefix, '.*/m' ")),
    ("folder of no model", src_folder, {}, {},
     Fails(ValueError, NO_IMPORTER, r"^'.*/models' is a folder that holds no model .*\.tflite \(TFLite\)")),
    ("file of no kind", src_capitals, {}, {},
     Fails(ValueError, NO_IMPORTER, r"M\.TFLITE' is a file whose name ends in none of the endings taken\. "
                                    r"A model file is taken by its name's ending, exact and in lower case")),
    ("path that does not exist", src_missing, {}, {},
     Fails(ValueError, NO_IMPORTER, r"^Nothing exists at '.*/no_such_model'\.")),
    ("open NCHW input filled with the NHWC default", src_onnx_open, {}, {},
     Fails(ValueError, r"does not fit input \[1, ?224, ?224, ?3\]",
           r"input 'x' open: default_shape \[1, 224, 224, 3\] was taken as its whole shape, in the order given\..*"
           r"default_shape=\[1, 3, 224, 224\] for an NCHW input")),
    ("memory-map image asked with True", src_tflite, {}, dict(save_map=True), Fails(
        TypeError, r"^save_map is the path of the memory-map image to write \(a str or os\.PathLike\), or None; "
                   r"not True$")),
]


def files(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_size) for p in folder.rglob("*"))


def convert(source, options, export):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        driver = LumetaOptimizer(source, **options)
        data = LumetaExporter(driver, "m", **export).run()
    return driver, data, printed.getvalue()


@pytest.mark.parametrize("source, options, export, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_mistake_warns_or_fails_pointing_at_its_cause(tmp_path, source, options, export, outcome):
    inputs, work = tmp_path / "inputs", tmp_path / "work"
    inputs.mkdir(), work.mkdir()
    given = source(inputs)
    before = files(inputs)
    cwd = os.getcwd()
    os.chdir(work)
    try:
        if isinstance(outcome, Warns):
            driver, data, printed = convert(given, options, export)
            assert outcome.line in printed
            for name, value in options.items():      # the value is kept as given (nnef_format is not kept)
                assert getattr(driver, name, value) == value
            _, same, plain = convert(given, outcome.same_as, export)
            assert data == same and "WARNING: " + list(options)[0] not in plain
        else:
            with pytest.raises(outcome.error) as err:
                convert(given, options, export)
            assert re.search(outcome.message, str(err.value)), str(err.value)
            notes = "\n".join(getattr(err.value, "__notes__", []))
            if outcome.note:
                assert re.search(outcome.note, notes), notes
    finally:
        os.chdir(cwd)
    assert files(inputs) == before and files(work) == []


def test_the_default_shape_the_note_gives_converts_the_model(tmp_path):
    """Following the note, the open NCHW input given its shape in NCHW order converts, and the file
    computes what torch computes."""
    torch = pytest.importorskip("torch")
    path = src_onnx_open(tmp_path)
    with contextlib.redirect_stdout(io.StringIO()):
        data = LumetaExporter(LumetaOptimizer(path, default_shape=[1, 3, 8, 8]), "m").run()
    x = np.random.default_rng(4).standard_normal((1, 3, 8, 8)).astype(np.float32)
    ref = torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(W)).numpy()
    (out,) = oxa_eval.OxaModel(data).run([x.transpose(0, 2, 3, 1)])
    np.testing.assert_allclose(out, ref.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-5)
