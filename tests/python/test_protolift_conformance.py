"""ONNX backend tests (Debian's libonnx-testdata) that the importer must take: one name per line in
onnx_conformance.txt. Shapes before clean-up are held against onnx's own shape inference, and
every import leaves a sound graph."""
import pathlib

import numpy as np
import onnx
import onnx.numpy_helper
import onnx.shape_inference
import pytest

from lumeta_oxa import _core
from lumeta_oxa.protolift import Protolift

BACKEND = pathlib.Path("/usr/share/libonnx-testdata/data/node")
LIST = pathlib.Path(__file__).with_name("onnx_conformance.txt")
NAMES = [n.strip() for n in LIST.read_text().splitlines() if n.strip() and not n.startswith("#")]


def inferred_shapes(model):
    """Tensor name -> shape (None for an unknown dimension) from onnx's shape inference."""
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.output) + list(inferred.graph.input):
        if not vi.type.tensor_type.HasField("shape"):
            continue
        shapes[vi.name] = [d.dim_value if d.HasField("dim_value") else None
                           for d in vi.type.tensor_type.shape.dim]
    return shapes


@pytest.mark.parametrize("name", NAMES)
def test_backend_model_imports(name, capsys):
    path = BACKEND / name / "model.onnx"
    if not path.exists():
        pytest.skip(f"{path} not installed")
    model = onnx.load(str(path))
    expected = inferred_shapes(model)

    p = Protolift(str(path))
    p.output_names = [o.name for o in model.graph.output]
    p.generate_import_graph()
    p.import_inputs()
    p.import_constants()
    p.import_nodes()
    assert "Unsupported Op Type" not in capsys.readouterr().out
    g = p.nxgraph
    for node in model.graph.node:
        for out in node.output:
            assert out in g, f"{out} ({node.op_type}) was not imported"
            got = g.nodes[out]["output_shape"]
            want = expected.get(out)
            if want is None:
                continue
            # A scalar is held as a one-element list.
            want = want or [1]
            assert len(got) == len(want), (out, got, want)
            for a, b in zip(got, want):
                assert b is None or a == b, (out, got, want)

    p.clean_graph()
    p.set_batch()
    assert _core._testing.validate_graph(p.nxgraph, p.output_names) == []

    # Outputs computed at import time hold the test's expected values.
    for k, out in enumerate(p.output_names):
        d = p.nxgraph.nodes[out]
        if d["op"] != "constant":
            continue
        t = onnx.TensorProto()
        t.ParseFromString((path.parent / "test_data_set_0" / f"output_{k}.pb").read_bytes())
        np.testing.assert_array_equal(d["np_tensor"].reshape(-1), onnx.numpy_helper.to_array(t).reshape(-1))


def test_every_listed_test_exists():
    assert NAMES == sorted(set(NAMES))
    missing = [n for n in NAMES if not (BACKEND / n / "model.onnx").exists()]
    if BACKEND.exists():
        assert missing == []
