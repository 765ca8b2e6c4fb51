"""Real TFLite models through the driver and the exporter: the file computes what the source
computes (the reference of test_converted_models_compute), it verifies, every graph node with a
writer becomes one layer in write order, constants keep their bytes, and the memory plan gives
every computing layer a block inside the arena. Then what the exporter refuses, on a small
graph: each refusal names the node or constant at fault, and refused alternative output names
leave the graph's own names listed in the file."""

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
from test_packforge import meta_of, model_driver, model_of  # noqa: E402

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


class RaisingPlugin:
    class LumetaExporter:
        def __init__(self, exporter):
            pass

        def export_add(self, *args):
            raise RuntimeError("out of paper")


# (what the driver's node 's' (add) carries, exporter options, the error, its message, the note
# that names what is at fault, or None where the message names it itself)
REFUSALS = {
    "NaN scale": ({"quant_scale": np.array([0.5, np.nan], np.float32)}, {}, ValueError,
                  "Model contains NaN/Inf scale values", "in the quant_scale of node 's' (add)"),
    "negative scale": ({"quant_scale": [0.5, -0.25]}, {}, ValueError,
                       "Model contains negative scale values", "in the quant_scale of node 's' (add)"),
    "text constant": ({}, {"ext_constants": {"names": np.array(["a", "b"])}}, ValueError,
                      "Numpy NDArray has unsupported type: str", "while writing the external constant 'names'"),
    "complex constant": ({}, {"ext_constants": {"c": np.array([1j])}}, ValueError,
                         "Numpy NDArray has unsupported type: complex128", "while writing the external constant 'c'"),
    "constant without elements": ({}, {"ext_constants": {"e": np.zeros((2, 0))}}, ValueError,
                                  "the external constant 'e' has shape [2, 0], which holds no elements: the model "
                                  "file cannot hold a tensor without elements", None),
    "plug-in writer raises": ({}, {"user_ops": [RaisingPlugin]}, RuntimeError, "out of paper",
                              "while writing node 's' (add)"),
}


@pytest.mark.parametrize("keys, options, error, message, note", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_name_what_they_refuse(keys, options, error, message, note):
    d = model_driver()
    d.dz_nx_graph.nodes["s"].update(keys)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(error) as e:
        packforge.LumetaExporter(d, "net", **options).run()
    assert str(e.value) == message
    assert getattr(e.value, "__notes__", []) == ([note] if note else [])


@pytest.mark.parametrize("names", [["in", "y1"], ["y0"]], ids=["a name in use", "a count that differs"])
def test_refused_output_names_leave_the_graphs_names_listed(capsys, names):
    m = model_of(packforge.LumetaExporter(model_driver(), "net", output_names=names).run())
    assert "Using default." in capsys.readouterr().out
    assert [m.Layers(i).Name() for i in range(m.LayersLength())] == [b"in", b"w", b"s", b"out"]
    assert meta_of(m)[-1] == ("outputs", "out\ns", None)
