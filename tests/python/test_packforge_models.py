"""Real TFLite models through the driver and the exporter: the file computes what the source
computes (the reference of test_converted_models_compute), it verifies, every graph node with a
writer becomes one layer in write order, constants keep their bytes, and the memory plan gives
every computing layer a block inside the arena."""

import contextlib
import io
import math

import numpy as np
import pytest

import armnn_run
import oxa_eval
from lumeta_oxa import packforge
from lumeta_oxa.oxax import Model as oxax_model
from lumeta_oxa.oxax.Op import Op

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from test_converted_models_compute import MODELS, agree, random_inputs, references, run_converted  # noqa: E402

DATA_FIELDS = ("DataRaw", "DataI8", "DataI16", "DataI32", "DataF32")


@pytest.mark.parametrize("model", ["mobilenet_v1_0.25_128_quant.tflite", "kws_ref_model_float32.tflite"])
def test_real_model_exports_consistently(models_dir, tmp_path, model):
    path = models_dir / "tflite" / model
    if not path.is_file():
        pytest.skip(f"{path} not found")
    with contextlib.redirect_stdout(io.StringIO()):
        driver = optimizer.LumetaOptimizer(str(path))
        data = packforge.LumetaExporter(driver, "net").run()
    assert data[4:8] == b"OXAx" and packforge._verify_model(data)
    if armnn_run.armnn_available():
        feeds = random_inputs(path)
        ref = references(tmp_path, {"m": (path, feeds)})["m"]
        assert not isinstance(ref, str), ref
        ours = run_converted(oxa_eval.OxaModel(data), feeds)
        assert sorted(ours) == sorted(ref)
        faults = {k: agree(ours[k], ref[k], MODELS[path.stem]) for k in ref}
        assert not any(faults.values()), faults
    m = oxax_model.Model.GetRootAs(data, 0)
    g = driver.dz_nx_graph
    layers = [m.Layers(i) for i in range(m.LayersLength())]
    names = [l.Name().decode() for l in layers]
    assert names == [n for n in g.topological_sort() if n in names]
    assert len(names) == len(set(names))
    index = {n: i for i, n in enumerate(names)}
    assert list(m.InputsAsNumpy()) == [index[n] for n in driver.orig_inputs]
    assert list(m.OutputsAsNumpy()) == [index[n] for n in driver.orig_outputs]

    header = math.ceil((len(g) + 1) * 128 / 1024)
    for layer, name in zip(layers, names):
        node = g.nodes[name]
        assert list(layer.ShapeAsNumpy()) == list(node["output_shape"])
        for j in range(layer.InputsLength()):
            assert layer.Inputs(j) < index[name]
        if layer.Type() == Op.constant:
            assert layer.Block() is None
            value = np.ascontiguousarray(driver.tensor_dict[name])
            t = layer.Params(0)
            field = next(f for f in DATA_FIELDS if not getattr(t, f + "IsNone")())
            assert getattr(t, f"{field}AsNumpy")().tobytes() == value.tobytes()
        elif node["op"] != "reshape":
            assert header <= layer.Block() < header + m.BlockCount()
