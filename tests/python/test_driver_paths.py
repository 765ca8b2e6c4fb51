"""Model paths as the file system sees them: a NUL byte, names that are not UTF-8 (given as bytes,
str and os.PathLike to every importer and the driver, and a temporary folder, where the log of
unsupported operations goes), directories where a file is expected, and a Keras file on a machine
without TensorFlow."""

import ast
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from onnx import TensorProto, helper

from lumeta_oxa import packforge
from lumeta_oxa.flatlift import Flatlift
from lumeta_oxa.homelift import Homelift
from lumeta_oxa.irlift import Irlift
from lumeta_oxa.optimizer import LumetaOptimizer
from lumeta_oxa.protolift import Protolift
from lumeta_oxa.textlift import Textlift

from ir_builder import IR
from test_driver_fakes import block_module
from test_textlift import dat_bytes
from tflite_builder import ModelBuilder


def tflite_model():
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.arange(4, dtype=np.float32).reshape(1, 4))
    y = b.add_tensor("y", [1, 4])
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 0}))
    b.inputs, b.outputs = [x], [y]
    return b.build()


@pytest.fixture
def models(tmp_path):
    """m.tflite and m.oxa in tmp_path, and the graph nodes the TFLite model imports to."""
    (tmp_path / "m.tflite").write_bytes(tflite_model())
    d = LumetaOptimizer(str(tmp_path / "m.tflite"))
    nodes = list(d.dz_nx_graph.nodes)
    (tmp_path / "m.oxa").write_bytes(packforge.LumetaExporter(d, "m", mem_map=False).run())
    return tmp_path, nodes


def test_a_nul_byte_is_refused_not_cut_short(models):
    # The file system reads a name only up to a NUL: "m.tflite\0.tflite" would open m.tflite.
    tmp, _ = models
    for path, make in [(tmp / "m.tflite", Flatlift), (tmp / "m.tflite", LumetaOptimizer),
                       (tmp / "m.oxa", Homelift), (tmp / "m.oxa", LumetaOptimizer)]:
        with pytest.raises(ValueError, match="embedded null byte"):
            make(f"{path}\0{path.suffix}")


def test_a_name_that_is_not_utf8_imports_like_any_other(models):
    tmp, nodes = models
    name = os.fsdecode(b"mod\xe8le.tflite")  # Latin-1 bytes: a lone surrogate in the str
    os.rename(tmp / "m.tflite", tmp / name)
    assert list(LumetaOptimizer(str(tmp / name)).dz_nx_graph.nodes) == nodes
    os.rename(tmp / "m.oxa", tmp / os.fsdecode(b"mod\xe8le.oxa"))
    assert list(LumetaOptimizer(str(tmp / os.fsdecode(b"mod\xe8le.oxa"))).dz_nx_graph.nodes)
    # A missing one is reported with its name readable, not as a decoding failure.
    with pytest.raises(FileNotFoundError, match=r"gone\\xff"):
        Flatlift(str(tmp / os.fsdecode(b"gone\xff.tflite")))


@pytest.mark.parametrize("suffix", [".tflite", ".oxa"])
def test_a_directory_named_like_a_model_is_a_directory_error(tmp_path, suffix):
    (tmp_path / f"dir{suffix}").mkdir()
    with pytest.raises(IsADirectoryError):
        LumetaOptimizer(str(tmp_path / f"dir{suffix}"))


def test_keras_file_without_tensorflow_says_what_to_install(monkeypatch, tmp_path):
    block_module(monkeypatch, "tensorflow")
    with pytest.raises(ImportError, match="pip install tensorflow tensorflow-hub") as e:
        LumetaOptimizer(str(tmp_path / "m.h5"))
    assert e.value.name == "tensorflow"


# ---- one way to take a path -------------------------------------------------------------------

def onnx_model():
    c = helper.make_tensor("c", TensorProto.FLOAT, [1, 2, 1, 1], [1.0, 2.0])
    g = helper.make_graph([helper.make_node("Add", ["x", "c"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 2, 2])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 2, 2])], [c])
    return helper.make_model(g).SerializeToString()


def write_nnef(folder):
    os.mkdir(folder)
    with open(os.path.join(folder, b"graph.nnef"), "w") as f:
        f.write("version 1.0;\ngraph g(x) -> (y) {\n  x = external(shape = [1, 2, 2, 2]);\n"
                "  c = variable(shape = [1, 2, 1, 1], label = 'c');\n  y = add(x, c);\n}\n")
    with open(os.path.join(folder, b"c.dat"), "wb") as f:
        f.write(dat_bytes(np.array([1, 2], np.float32).reshape(1, 2, 1, 1)))


def write_ir(prefix):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 2, 2, 2])
    ir.const("c", np.array([1, 2], np.float32))
    ir.node("y", "Add", ["x", "c"], shape=[-1, 2, 2, 2])
    ir.write(os.fsdecode(prefix), weights={})


def write_file(data):
    def write(path):
        with open(path, "wb") as f:
            f.write(data)
    return write


# The kinds of model by the ending of their name (an NNEF folder and an MMdnn IR prefix have none).
KINDS = {"tflite": b".tflite", "onnx": b".onnx", "nnef": b"", "mmdnn": b"", "oxa": b".oxa"}
STEM = b"m\xff"  # not valid UTF-8: os.fsdecode gives a str holding a lone surrogate


@pytest.fixture(scope="module")
def named_models(tmp_path_factory):
    """Each kind of model twice, in two folders: under a plain name and under STEM; the paths as
    bytes, by kind."""
    plain, odd = (os.fsencode(tmp_path_factory.mktemp(n)) for n in ("plain", "odd"))
    tflite = tflite_model()
    writers = {"tflite": write_file(tflite), "onnx": write_file(onnx_model()), "nnef": write_nnef,
               "mmdnn": write_ir}
    writers["oxa"] = write_file(bytes(packforge.LumetaExporter(LumetaOptimizer(tflite), "m", mem_map=False).run()))
    paths = {}
    for kind, ending in KINDS.items():
        paths[kind] = tuple(os.path.join(folder, stem + ending) for folder, stem in ((plain, b"m"), (odd, STEM)))
        for p in paths[kind]:
            writers[kind](p)
    return paths


FORMS = {"bytes": lambda p: p, "str": os.fsdecode, "Path": lambda p: pathlib.Path(os.fsdecode(p))}

# Every entry that takes a path, the kind of model it reads, and the forms of path it takes: where
# bytes are the model itself (Flatlift, Protolift and the driver), a path is a str or a Path.
ENTRIES = [
    ("Flatlift", "tflite", lambda p: Flatlift(p).run(), ("str", "Path")),
    ("Protolift", "onnx", lambda p: Protolift(p).run(), ("str", "Path")),
    ("Textlift", "nnef", lambda p: Textlift(p, "nchw").run(), ("bytes", "str", "Path")),
    ("Irlift", "mmdnn", lambda p: Irlift(p).run(), ("bytes", "str", "Path")),
    ("Homelift", "oxa", lambda p: Homelift(p).run(), ("bytes", "str", "Path")),
]


def imported(result):
    graph, inputs, outputs = result
    return list(graph.nodes), list(inputs), list(outputs)


@pytest.mark.parametrize("entry, kind, run, forms", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_every_importer_takes_a_name_that_is_not_utf8_in_every_form(named_models, entry, kind, run, forms, capsys):
    plain, odd = named_models[kind]
    expected = imported(run(os.fsdecode(plain)))
    for form in forms:
        assert imported(run(FORMS[form](odd))) == expected, form


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_driver_converts_every_kind_under_a_name_that_is_not_utf8(named_models, kind, capsys):
    plain, odd = named_models[kind]

    def converted(path):
        return bytes(packforge.LumetaExporter(LumetaOptimizer(path), "m", mem_map=False).run())

    expected = converted(os.fsdecode(plain))
    for form in ("str", "Path"):
        assert converted(FORMS[form](odd)) == expected, form


@pytest.mark.parametrize("make", [Flatlift, Protolift, Homelift, LumetaOptimizer,
                                  lambda p: Textlift(p, "nchw"), Irlift])
def test_a_path_like_holding_a_nul_byte_is_refused(tmp_path, make):
    with pytest.raises(ValueError, match="embedded null byte"):
        make(tmp_path / "m\0.tflite")


# Converts an NNEF document that holds an unsupported operation no output reads, then an MMdnn IR
# graph whose output one computes (which fails); the log of unsupported operations goes to the
# temporary folder. Prints the lines the conversions printed, then the log's path and what it
# holds, as repr().
CONVERT_UNSUPPORTED = textwrap.dedent("""
    import contextlib, io, os, tempfile
    from ir_builder import IR
    from lumeta_oxa.optimizer import LumetaOptimizer
    from lumeta_oxa.utils import setup_logger

    folder = tempfile.mkdtemp()
    nnef = os.path.join(folder, "m.nnef")
    with open(nnef, "w") as f:
        f.write("version 1.0;\\ngraph g(x) -> (y) {\\n  x = external(shape = [1, 3]);\\n"
                "  t = tile(x, repeats = [1, 1]);\\n  y = relu(x);\\n}\\n")
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("t", "Mystery", ["x"])
    ir.node("y", "Relu", ["t"])
    prefix = ir.write(os.path.join(folder, "ir"))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        for model in (nnef, prefix):
            try:
                LumetaOptimizer(model)
            except ValueError:  # the IR graph's output needs what was not imported
                pass
    log = setup_logger()
    with open(log, encoding="utf-8") as f:
        print(repr((printed.getvalue(), log, f.read())))
""")


def test_the_log_of_unsupported_operations_goes_to_a_temporary_folder_not_named_in_utf8(tmp_path):
    tmp = os.path.join(os.fsencode(tmp_path), b"tmp\xff")
    os.mkdir(tmp)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, TMPDIR=os.fsdecode(tmp),
               PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", CONVERT_UNSUPPORTED], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    printed, log, logged = ast.literal_eval(done.stdout)
    assert os.path.dirname(os.fsencode(log)) == tmp
    assert "Unsupported operation: tile" in logged and "Unsupported operation: Mystery" in logged
    # The line names the log: a byte that is no UTF-8 shows as \xff.
    shown = os.fsencode(log).decode("utf-8", "backslashreplace")
    assert f"WARNING: Unsupported operations are described in the log {shown}\n" in printed
