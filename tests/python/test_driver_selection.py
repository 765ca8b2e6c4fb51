"""Importer selection: the twelve rules in their order, with real files where they exist."""

import pathlib

import numpy as np
import pytest

from lumeta_oxa import optimizer
from lumeta_oxa.optimizer import LumetaOptimizer

from test_driver_fakes import install_graph_def, install_importer, install_module, block_module

ONNX_MODEL = pathlib.Path("/usr/share/libonnx-testdata/data/node/test_abs/model.onnx")
ROUTES = ["import_keras_model", "import_saved_model", "import_tf_1_x_model", "import_pytorch_model",
          "import_mmdnn_model", "import_mxnet_model", "import_caffe_model", "import_binary_model"]


def bare_driver():
    """A driver with the attributes the constructor sets before selection, and every route
    replaced by a recorder."""
    d = LumetaOptimizer.__new__(LumetaOptimizer)
    d.default_shape = [1, 224, 224, 3]
    d.onnx_input_format = "none"
    d.input_type = d.output_type = "none"
    d.importer = None
    d.calls = []
    for route in ROUTES:
        setattr(d, route, lambda *a, _r=route, **k: d.calls.append((_r, a, k)))
    return d


def real_flatlift_or_fake(monkeypatch):
    try:
        from lumeta_oxa.flatlift import Flatlift
        return Flatlift
    except ImportError:
        return install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift")


@pytest.fixture
def tree(tmp_path):
    """One directory per model kind, laid out as its probe expects."""
    def touch(rel):
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
        return p
    touch("saved/saved_model.pb")
    touch("keras_dir.h5/saved_model.pb")       # a SavedModel whose name ends in .h5
    touch("nnef/graph.nnef")
    touch("ir/net.pb"), touch("ir/net.json")
    touch("mx/net-symbol.json"), touch("mx/net-0001.params")
    touch("caffe/deploy.prototxt"), touch("caffe/net.caffemodel")
    return tmp_path


SEVEN = (False, "subs", None, 10, np.float32, "unsigned")  # after filename: quantize … quant_norm


@pytest.mark.parametrize("rule, path, route, args", [
    (2, "model.h5", "import_keras_model", SEVEN),
    (2, "model.hdf5", "import_keras_model", SEVEN),
    (2, "{tree}/keras_dir.h5", "import_keras_model", SEVEN),   # rule 2 precedes the probe
    (3, "{tree}/saved", "import_saved_model", SEVEN),
    (3, "https://tfhub.dev/google/imagenet/mobilenet_v2/4", "import_saved_model", SEVEN),
    (5, "frozen.pb", "import_tf_1_x_model", SEVEN + ("ops",)),
    (8, "model.pth", "import_pytorch_model", ("ops",)),
    (10, "{tree}/ir", "import_mmdnn_model", ("ops",)),
    (11, "{tree}/mx", "import_mxnet_model", ("ops",)),
    (12, "{tree}/caffe", "import_caffe_model", ("ops",)),
])
def test_route_rules(tree, rule, path, route, args):
    d = bare_driver()
    path = path.format(tree=tree)
    d.get_importer(path, "nhwc", "ops", "subs", False, None)
    assert d.calls == [(route, (path,) + args, {})]
    assert d.importer is None


def test_importer_rules_construct_without_running(tree, monkeypatch, models_dir):
    homelift = install_importer(monkeypatch, "lumeta_oxa.homelift", "Homelift")
    protolift = install_importer(monkeypatch, "lumeta_oxa.protolift", "Protolift")
    textlift = install_importer(monkeypatch, "lumeta_oxa.textlift", "Textlift")
    flatlift = real_flatlift_or_fake(monkeypatch)

    d = bare_driver()
    d.get_importer("m.oxa", "nhwc", ["plugin"], [], False, None)
    assert type(d.importer) is homelift and d.importer.args == ("m.oxa",) and d.importer.kwargs == {}

    tflite = str(models_dir / "tflite" / "simple_add_model.tflite")
    d = bare_driver()
    d.get_importer(tflite, "nhwc", ["plugin"], [], False, None)
    assert type(d.importer) is flatlift

    if not ONNX_MODEL.exists():
        pytest.skip("libonnx-testdata is not installed")
    d = bare_driver()
    d.onnx_input_format, d.default_shape = "nchw", [1, 3, 8, 8]
    d.get_importer(str(ONNX_MODEL), "nhwc", ["plugin"], [["x"], ["y"]], False, None, 10, np.int8)
    assert type(d.importer) is protolift and d.importer.args == (str(ONNX_MODEL),)
    assert d.importer.kwargs == {"input_format": "nchw", "default_shape": [1, 3, 8, 8],
                                 "subgraph_names": [["x"], ["y"]], "model_input_type": np.int8}

    d = bare_driver()
    d.get_importer(str(tree / "nnef"), "nchw", ["plugin"], [], False, None)
    assert type(d.importer) is textlift
    assert d.importer.args == (str(tree / "nnef"), "nchw") and d.importer.kwargs == {"user_ops": ["plugin"]}
    assert not any(m.runs for m in homelift.made + protolift.made + textlift.made)
    assert d.calls == []


def test_in_memory_rule(monkeypatch, models_dir):
    flatlift = real_flatlift_or_fake(monkeypatch)
    data = (models_dir / "tflite" / "simple_add_model.tflite").read_bytes()
    block_module(monkeypatch, "tensorflow")              # TFLite bytes never need TensorFlow
    block_module(monkeypatch, "tensorflow.core.framework.graph_pb2")
    d = bare_driver()
    del d.import_binary_model                              # the real rule, not the recorder
    d.get_importer(data, "nhwc", [], [], False, None)
    assert type(d.importer) is flatlift

    monkeypatch.undo()
    graph_def = install_graph_def(monkeypatch)
    graphlift = install_importer(monkeypatch, "lumeta_oxa.graphlift", "Graphlift")
    d = bare_driver()
    del d.import_binary_model
    message = graph_def()
    d.get_importer(message, "nhwc", ["plugin"], [], False, None)
    assert type(d.importer) is graphlift and d.importer.args == (message,)
    assert d.importer.kwargs == {"default_shape": [1, 224, 224, 3], "user_ops": ["plugin"],
                                 "subgraph_names": []}

    class SubGraphDef(graph_def):
        pass
    d = bare_driver()
    del d.import_binary_model
    d.import_binary_model(SubGraphDef(), [], [])          # exact types only
    assert d.importer is None


class RecordingUtils:
    """A utils module whose probes record their calls and hold for the names in `true`."""

    def __init__(self, true=()):
        self.asked = []
        for kind in ("saved", "nnef", "mmdnn", "mxnet", "caffe"):
            name = kind + "_model_exists"
            setattr(self, name, lambda p, _n=name: self.asked.append(_n) or _n in true)


@pytest.mark.parametrize("path, asked", [
    ("x.onnx", ["saved_model_exists"]),
    ("x.h5", []),
    ("x.TFLITE", ["saved_model_exists", "nnef_model_exists", "mmdnn_model_exists",
                  "mxnet_model_exists", "caffe_model_exists"]),
])
def test_probes_run_only_when_earlier_rules_failed(monkeypatch, path, asked):
    fake = RecordingUtils()
    monkeypatch.setattr(optimizer, "utils", fake)
    install_importer(monkeypatch, "lumeta_oxa.protolift", "Protolift")
    d = bare_driver()
    assert d.get_importer(path, "nhwc", [], [], False, None) is None
    assert fake.asked == asked


def test_probe_order_decides_between_kinds(monkeypatch):
    fake = RecordingUtils(true=("mmdnn_model_exists", "caffe_model_exists"))
    monkeypatch.setattr(optimizer, "utils", fake)
    d = bare_driver()
    d.get_importer("somewhere", "nhwc", [], [], False, None)
    assert [c[0] for c in d.calls] == ["import_mmdnn_model"]


def test_no_rule_matches_gives_the_constructor_error(tmp_path):
    for path in (str(tmp_path / "MODEL.TFLITE"), str(tmp_path / "missing")):
        with pytest.raises(ValueError, match=r"^Incorrect model format or file not found \(If using "
                                             r"SavedModel, please specify directory\)$"):
            LumetaOptimizer(path)


def test_selection_loads_only_the_importer_it_uses(monkeypatch, tree):
    for name in ("homelift", "protolift", "textlift", "irlift", "graphlift"):
        block_module(monkeypatch, "lumeta_oxa." + name)
    install_importer(monkeypatch, "lumeta_oxa.protolift", "Protolift")
    d = bare_driver()
    d.get_importer("m.onnx", "nhwc", [], [], False, None)   # the other importers stay unloaded
    assert type(d.importer).__name__ == "Protolift"
    with pytest.raises(ImportError):
        bare_driver().get_importer("m.oxa", "nhwc", [], [], False, None)
