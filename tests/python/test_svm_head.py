"""The SVM classifier head: ten layers appended after the network from a description directory
("kld.json" plus raw float32 arrays), and every bad description refused before anything is
written."""
import json

import numpy as np
import pytest

from lumeta_oxa import _core

packforge = pytest.importorskip("lumeta_oxa.packforge")
from lumeta_oxa.oxax.Model import Model  # noqa: E402
from lumeta_oxa.oxax.Op import Op  # noqa: E402
from fake_driver import FakeDriver

ARRAYS = ("alpha", "a", "b", "sv", "nsv", "rho", "label")


def shapes(K, L, D):
    P = K * (K - 1) // 2
    return {"alpha": (K - 1, L), "a": (P, 1), "b": (P, 1), "sv": (L, D), "nsv": (K, 1), "rho": (P, 1), "label": (K, 1)}


def write_head(path, K=4, L=10, D=3, nsv=None, **extra):
    """A description whose arrays hold distinct values; the support-vector counts per class (nsv)
    share out the L vectors unless given."""
    path.mkdir(exist_ok=True)
    (path / "kld.json").write_text(json.dumps({"K": K, "L": L, "D": D, "comment": "ignored", **extra}))
    arrays = {}
    for i, (key, shape) in enumerate(shapes(K, L, D).items()):
        arrays[key] = (np.arange(np.prod(shape), dtype=np.float32) + 100 * i).reshape(shape)
        if key == "nsv":
            counts = np.diff(np.linspace(0, L, K + 1).round()) if nsv is None else nsv
            arrays[key] = np.asarray(counts, np.float32).reshape(shape)
        arrays[key].astype("<f4").tofile(path / f"{key}.bin")
    return arrays


def graph(head_name="output", extra=None):
    g = _core.NxGraph()
    g.add_node("in", op="external", output_shape=[1, 3])
    g.add_node(head_name, op="relu", x="in", output_shape=[1, 3])
    g.add_edge("in", head_name)
    if extra:
        g.add_node(extra, op="relu", x="in", output_shape=[1, 3])
        g.add_edge("in", extra)
    return g


def run(svm, g=None, outputs=("output",)):
    g = graph() if g is None else g
    return bytes(packforge.LumetaExporter(FakeDriver(g, _core.TensorDict(), ["in"], list(outputs)), "svm", mem_map=False, svm=svm).run())


@pytest.mark.parametrize("trailing", ["", "/"])
def test_head_layers(tmp_path, trailing):
    arrays = write_head(tmp_path / "head")
    m = Model.GetRootAs(run(str(tmp_path / "head") + trailing), 0)
    layers = [m.Layers(i) for i in range(m.LayersLength())]
    names = [l.Name().decode() for l in layers]
    assert names == ["in", "output"] + [f"svm_{k}" for k in ARRAYS] + ["svm_kernel", "svm_decision", "svm_output"]
    for key, layer in zip(ARRAYS, layers[2:9]):
        assert layer.Type() == Op.constant and layer.InputsIsNone() and layer.Datatype() is None
        assert list(layer.ShapeAsNumpy()) == list(arrays[key].shape)
        data = layer.Params(0)
        assert layer.ParamsLength() == 1 and data.Name() == b"data"
        assert list(data.ShapeAsNumpy()) == list(arrays[key].shape)
        np.testing.assert_array_equal(data.DataF32AsNumpy(), arrays[key].ravel())
    computing = {names[i]: layers[i] for i in range(9, 12)}
    expected = {"svm_kernel": (Op.svm_update_kernel, [4, 10], [1, 5, 6]),
                "svm_decision": (Op.svm_decision_stats, [6, 1], [9, 2, 7]),
                "svm_output": (Op.svm_soft_probability, [4, 1], [10, 3, 4])}
    for name, (code, shape, inputs) in expected.items():
        layer = computing[name]
        assert (layer.Type(), list(layer.ShapeAsNumpy()), list(layer.InputsAsNumpy())) == (code, shape, inputs)
        assert layer.ParamsIsNone() and layer.Block() is None
    assert list(m.OutputsAsNumpy()) == [1]


def test_head_reads_output_even_when_not_a_graph_output(tmp_path):
    write_head(tmp_path, K=2, L=1, D=3)
    g = graph(extra="last")
    m = Model.GetRootAs(run(str(tmp_path), g, outputs=["last"]), 0)
    names = [m.Layers(i).Name().decode() for i in range(m.LayersLength())]
    kernel = m.Layers(names.index("svm_kernel"))
    assert kernel.InputsAsNumpy()[0] == names.index("output")
    assert list(m.Layers(names.index("svm_decision")).ShapeAsNumpy()) == [1, 1]  # K = 2: one pair


def kld(K=4, L=10, D=3):
    return json.dumps({"K": K, "L": L, "D": D})


# (case, file replaced, its new content or None to remove it, error, text the message names)
BAD = [
    ("K=1", "kld.json", kld(K=1), ValueError, '"K"'),
    ("K float", "kld.json", kld(K=4.0), ValueError, '"K"'),
    ("K text", "kld.json", kld(K="4"), ValueError, '"K"'),
    ("K bool", "kld.json", kld(K=True), ValueError, '"K"'),
    ("L=0", "kld.json", kld(L=0), ValueError, '"L"'),
    ("D negative", "kld.json", kld(D=-3), ValueError, '"D"'),
    ("D huge", "kld.json", kld(D=10 ** 20), ValueError, '"D"'),
    ("not json", "kld.json", "{K: 4", ValueError, "kld.json"),
    ("not an object", "kld.json", "[4, 10, 3]", ValueError, "kld.json"),
    ("missing D", "kld.json", '{"K": 4, "L": 10}', KeyError, "D"),
    ("missing json", "kld.json", None, FileNotFoundError, "kld.json"),
    ("one value too many", "sv.bin", np.zeros(31, np.float32).tobytes(), ValueError, "sv.bin"),
    ("one value too few", "rho.bin", np.zeros(5, np.float32).tobytes(), ValueError, "rho.bin"),
    ("ragged bytes", "label.bin", b"\0" * 17, ValueError, "label.bin"),
    ("missing array", "nsv.bin", None, FileNotFoundError, "nsv.bin"),
]


@pytest.mark.parametrize("file,content,error,text", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_description_is_refused(tmp_path, file, content, error, text):
    write_head(tmp_path)
    if content is None:
        (tmp_path / file).unlink()
    else:
        (tmp_path / file).write_bytes(content.encode() if isinstance(content, str) else content)
    with pytest.raises(error) as e:
        run(str(tmp_path))
    assert text in str(e.value)


# Sizes that disagree: (description, the feature input's shape, the message's text).
SIZES = {
    "D against the feature": (dict(D=7), [1, 4], """the SVM head's "D" is 7, but its feature input 'output' has """
                                                  "shape [1, 4], 4 values"),
    "counts against L": (dict(L=5, nsv=[3, 3, 3, 3]), [1, 3], 'the support-vector counts per class sum to 12, but "L"'),
    "count not whole": (dict(nsv=[2.5, 2.5, 2, 3]), [1, 3], "count of class 0 is 2.5, not a whole number"),
}


@pytest.mark.parametrize("head, feature, text", SIZES.values(), ids=SIZES.keys())
def test_sizes_that_disagree_are_refused(tmp_path, head, feature, text):
    write_head(tmp_path, **head)
    g = graph()
    g.nodes["output"]["output_shape"] = feature
    with pytest.raises(ValueError) as e:
        run(str(tmp_path), g)
    assert text in str(e.value)


def test_head_names_and_feature_input_are_checked(tmp_path):
    write_head(tmp_path)
    with pytest.raises(ValueError, match="svm_kernel"):
        run(str(tmp_path), graph(extra="svm_kernel"))
    with pytest.raises(KeyError, match="output"):
        run(str(tmp_path), graph(head_name="features"), outputs=["features"])
    with pytest.raises(IndexError):
        run("")


def test_run_calls_the_exporters_own_export_svm(tmp_path):
    """export_svm is a method of the exporter: run hands it the builder, the driver, the layer map,
    the counter of layer numbers, the list of layer offsets and the description, and a subclass
    that replaces it is what run calls."""
    write_head(tmp_path / "head")
    seen = []

    class Recording(packforge.LumetaExporter):
        def export_svm(self, builder, graph, layers_map, layer_index, layers, svm):
            seen.append((dict(layers_map), len(layers), svm, graph is driver))
            super().export_svm(builder, graph, layers_map, layer_index, layers, svm)
            seen.append((dict(layers_map), len(layers), next(layer_index)))

    driver = FakeDriver(graph(), _core.TensorDict(), ["in"], ["output"])
    data = bytes(Recording(driver, "svm", mem_map=False, svm=str(tmp_path / "head")).run())
    head = {f"svm_{k}": 2 + i for i, k in enumerate(ARRAYS + ("kernel", "decision", "output"))}
    assert seen == [({"in": 0, "output": 1}, 2, str(tmp_path / "head"), True),
                    ({"in": 0, "output": 1, **head}, 12, 12)]
    assert data == run(str(tmp_path / "head"))
    assert "export_svm" in dir(packforge.LumetaExporter)

    class Skipping(packforge.LumetaExporter):
        def export_svm(self, *args):
            pass

    m = Model.GetRootAs(bytes(Skipping(driver, "svm", mem_map=False, svm="unused").run()), 0)
    assert m.LayersLength() == 2
