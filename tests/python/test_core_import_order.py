"""onnx and the package's extension modules share one process in either import order."""
import os
import pathlib
import subprocess
import sys

import pytest

import lumeta_oxa

PACKAGE = pathlib.Path(lumeta_oxa.__file__).parent
EXTENSIONS = sorted("lumeta_oxa." + p.name.split(".")[0] for p in PACKAGE.glob("*.so")
                    if not p.name.startswith("lib"))

USE_ONNX = """
import onnx
from onnx import helper, TensorProto, checker, shape_inference
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"])
m = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]))
checker.check_model(m)
m2 = onnx.load_from_string(m.SerializeToString())
assert shape_inference.infer_shapes(m2).graph.output[0].type.tensor_type.shape.dim[1].dim_value == 3
"""
USE_CORE = """
import importlib
for name in {names!r}:
    importlib.import_module(name)
from lumeta_oxa import _core
g = _core.NxGraph()
g.add_node("a", op="external", output_shape=[1, 3])
assert g.nodes["a"]["output_shape"] == [1, 3]
"""


@pytest.mark.parametrize("onnx_first", [True, False], ids=["onnx-first", "package-first"])
def test_onnx_and_extensions_load_in_either_order(onnx_first):
    pytest.importorskip("onnx")
    core = USE_CORE.format(names=EXTENSIONS)
    code = (USE_ONNX + core) if onnx_first else (core + USE_ONNX)
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "lumeta_oxa._core" in EXTENSIONS
