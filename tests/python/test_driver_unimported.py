"""Every route ends a conversion whose output cannot be computed in one error: a ValueError that
names the output, with a note naming the operators that were not imported (the output's own
operator, or one further up)."""
import contextlib
import io
import struct

import pytest

import oxa_eval
from ir_builder import IR
from lumeta_oxa import optimizer
from test_svm_head import graph, run, write_head
from test_textlift import model as nnef_model
from tflite_builder import ModelBuilder


def tflite(tmp_path):
    """x -> LOG_SOFTMAX (reported as not supported) -> RELU -> y."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    t = b.add_tensor("t", [1, 4])
    y = b.add_tensor("y", [1, 4])
    b.add_operator("LOG_SOFTMAX", [x], [t])
    b.add_operator("RELU", [t], [y])
    b.inputs, b.outputs = [x], [y]
    path = tmp_path / "m.tflite"
    path.write_bytes(b.build())
    return str(path), {}


def nnef(tmp_path):
    return nnef_model(tmp_path, """
        x = external(shape = [1, 3, 4, 4]);
        t = argmax_reduce(x, axes = [1]);
        y = relu(t);
    """), {"nnef_format": "nchw"}


def mmdnn(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 4, 3])
    ir.node("t", "Mystery", ["x"])
    ir.node("y", "Relu", ["t"])
    return ir.write(tmp_path / "ir"), {}


def mmdnn_aliased(tmp_path):
    """x -> Mystery -> Enigma -> Identity y: the output is an alias of the second stand-in."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 4, 3])
    ir.node("t", "Mystery", ["x"])
    ir.node("u", "Enigma", ["t"])
    ir.node("y", "Identity", ["u"])
    return ir.write(tmp_path / "ir"), {}


def own_model(tmp_path):
    """An .oxa file whose output layer has a type code that no reader takes (the reader makes no
    stand-in: it refuses the layer)."""
    write_head(tmp_path)
    data = bytearray(run(str(tmp_path), graph()))
    m = oxa_eval.OxaModel(data)
    out = m.outputs[0]
    root = oxa_eval._Table(data, struct.unpack_from("<I", data, 0)[0])
    layer = root.tables(0)[out]
    struct.pack_into("<H", data, layer.t.Pos + layer._off(0), 250)  # its Type
    path = tmp_path / "m.oxa"
    path.write_bytes(bytes(data))
    return str(path), {}


@pytest.mark.parametrize("make, error, message, notes", [
    (tflite, ValueError, "The output 'y' has no node in the imported graph (its operator was not imported)",
     ["It depends on operators that were not imported: LOG_SOFTMAX (node 't')"]),
    (nnef, ValueError, "The output 'y' is computed from operators that were not imported",
     ["It depends on operators that were not imported: argmax_reduce (node 't')"]),
    (mmdnn, ValueError, "The output 'y' is computed from operators that were not imported",
     ["It depends on operators that were not imported: Mystery (node 't')"]),
    (mmdnn_aliased, ValueError, "The output 'y' is computed from operators that were not imported",
     ["It depends on operators that were not imported: Mystery (node 't'), Enigma (node 'u')"]),
    (own_model, KeyError, "250",
     ["layer 1 'output' has type code 250, which no reader takes", "while importing node 'output' (250)"]),
], ids=["tflite", "nnef", "mmdnn", "mmdnn-aliased", "oxa"])
def test_output_that_cannot_be_computed_is_one_error_naming_it(tmp_path, make, error, message, notes):
    path, options = make(tmp_path)
    with pytest.raises(error) as e, contextlib.redirect_stdout(io.StringIO()):
        optimizer.LumetaOptimizer(path, **options)
    assert str(e.value) == message
    assert e.value.__notes__ == notes
