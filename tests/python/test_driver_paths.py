"""Model paths as the file system sees them: a NUL byte, names that are not UTF-8, directories
where a file is expected, and a Keras file on a machine without TensorFlow."""

import os

import numpy as np
import pytest

from lumeta_oxa import packforge
from lumeta_oxa.flatlift import Flatlift
from lumeta_oxa.homelift import Homelift
from lumeta_oxa.optimizer import LumetaOptimizer

from test_driver_fakes import block_module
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
