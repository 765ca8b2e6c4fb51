"""Conversion routes (TFLite through TensorFlow or utils, MMdnn IR through utils) with fake
frameworks in sys.modules."""

import types

import numpy as np
import pytest

from lumeta_oxa import optimizer
from lumeta_oxa.optimizer import LumetaOptimizer

from test_driver_fakes import block_module, install_graph_def, install_importer, install_module

MULTI = ("This converter can only convert a single ConcreteFunction. Converting multiple functions "
         "is under development.")
NEED_NAMES = "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and output names"


class Converter:
    """A TFLite converter whose first `fail` conversions raise."""

    def __init__(self, fail=0):
        self.fail, self.seen = fail, []

    def convert(self):
        self.seen.append({k: v for k, v in vars(self).items() if k not in ("fail", "seen")})
        if len(self.seen) <= self.fail:
            raise RuntimeError("conversion failed")
        return b"tflite-bytes"


class KerasLayer:
    pass


class Dataset:
    made = []

    def __init__(self, *args):
        Dataset.made.append(args)

    def generator(self):
        return "GEN"


@pytest.fixture
def env(monkeypatch):
    """Fake TensorFlow 2, TensorFlow Hub, shims, Dataset and Flatlift; returns a namespace."""
    Dataset.made = []
    lite = types.SimpleNamespace(Optimize=types.SimpleNamespace(DEFAULT="DEFAULT"),
                                 OpsSet=types.SimpleNamespace(SELECT_TF_OPS="SELECT_TF_OPS"))
    ns = types.SimpleNamespace(converter=Converter(), calls=[])
    tf = install_module(monkeypatch, "tensorflow", __version__="2.4.1", lite=lite,
                        int8="tf.int8", uint8="tf.uint8")
    install_module(monkeypatch, "tensorflow_hub", KerasLayer=KerasLayer)

    def shim(name, result):
        return lambda *a, **k: (ns.calls.append((name, a, k)), result() if callable(result) else result)[1]
    install_module(
        monkeypatch, "lumeta_oxa.tf_shims",
        keras_models_load_model=shim("load", "MODEL"),
        tflite_converter_from_keras_model=shim("from_model", lambda: ns.converter),
        tflite_converter_from_keras_model_file=shim("from_file", lambda: ns.converter),
        tflite_converter_from_frozen_graph=shim("from_frozen", lambda: ns.converter))
    install_module(monkeypatch, "lumeta_oxa.dataset", Dataset=Dataset)
    ns.flatlift = install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift")
    ns.tf = tf
    return ns


def driver(**attrs):
    d = LumetaOptimizer.__new__(LumetaOptimizer)
    d.default_shape, d.input_type, d.output_type, d.importer = [1, 8, 8, 3], "none", "none", None
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


ARGS = ("samples", 4, np.float32, "signed")  # samples, num_samples, model_input_type, quant_norm


def test_keras_without_quantisation_retries_without_the_new_converter(env):
    env.converter = Converter(fail=1)
    d = driver()
    assert d.import_keras_model("m.h5", False, "subs", *ARGS) is None
    assert env.calls == [("load", ("m.h5", False, {"KerasLayer": KerasLayer}), {}),
                         ("from_model", ("MODEL",), {})]
    assert env.converter.seen == [{}, {"experimental_new_converter": False}]
    assert Dataset.made == []
    assert d.importer.args == (b"tflite-bytes",) and d.importer.kwargs == {"subgraph_names": "subs"}


def test_keras_quantised_sets_the_converter_and_retries_without_the_new_quantizer(env):
    env.converter = Converter(fail=1)
    d = driver(output_type="uint8")
    d.import_keras_model("m.h5", True, [], *ARGS)
    first, second = env.converter.seen
    assert first == {"optimizations": ["DEFAULT", "SELECT_TF_OPS"], "representative_dataset": "GEN",
                     "inference_output_type": "tf.uint8"}
    assert second == dict(first, experimental_new_quantizer=False)
    assert Dataset.made == [("samples", [1, 8, 8, 3], "signed", 4, np.float32)]


def test_a_second_failure_reaches_the_caller(env):
    env.converter = Converter(fail=2)
    d = driver()
    with pytest.raises(RuntimeError, match="conversion failed"):
        d.import_keras_model("m.h5", False, [], *ARGS)
    assert d.importer is None


def test_keras_with_tensorflow_1_uses_the_file_converter_but_needs_hub(env, monkeypatch):
    env.tf.__version__ = "1.15.0"
    d = driver(input_type="int8")
    d.import_keras_model("m.hdf5", True, [], *ARGS)
    assert env.calls == [("from_file", ("m.hdf5",), {})]
    assert env.converter.seen[0]["inference_input_type"] == "tf.int8"
    block_module(monkeypatch, "tensorflow_hub")
    with pytest.raises(ImportError):
        driver().import_keras_model("m.hdf5", False, [], *ARGS)


@pytest.fixture
def fake_utils(monkeypatch):
    ns = types.SimpleNamespace(calls=[], saved_error=None)

    def saved(*a, **k):
        ns.calls.append(("saved", a, k))
        if ns.saved_error:
            raise ns.saved_error
        return b"saved-bytes"

    def hub(*a, **k):
        ns.calls.append(("hub", a, k))
        return b"hub-bytes"
    monkeypatch.setattr(optimizer, "utils", types.SimpleNamespace(
        graph_def_from_saved_model=saved, graph_def_from_tfhub_model=hub))
    return ns


def test_saved_model_route(env, fake_utils, tmp_path):
    d = driver(input_type="int8", output_type="uint8")
    d.import_saved_model(str(tmp_path), False, "subs", *ARGS)
    kw = {"quantize": False, "model_input_type": np.float32, "input_type": "int8",
          "output_type": "uint8", "dataset_gen": None}
    assert fake_utils.calls == [("saved", ([1, 8, 8, 3], str(tmp_path)), kw)]
    assert d.importer.args == (b"saved-bytes",) and Dataset.made == []

    fake_utils.calls.clear()
    fake_utils.saved_error = ValueError(MULTI)
    d.import_saved_model(str(tmp_path), True, "subs", *ARGS)
    hub_kw = {"quantize": True, "input_type": "int8", "output_type": "uint8", "dataset_gen": "GEN"}
    assert [c[0] for c in fake_utils.calls] == ["saved", "hub"]
    assert fake_utils.calls[1] == ("hub", ([1, 8, 8, 3], str(tmp_path)), hub_kw)
    assert d.importer.args == (b"hub-bytes",)


@pytest.mark.parametrize("error", [ValueError("other"), ValueError(), TypeError(MULTI)])
def test_saved_model_other_errors_pass_through(env, fake_utils, tmp_path, error):
    fake_utils.saved_error = error
    with pytest.raises((type(error), IndexError)):
        driver().import_saved_model(str(tmp_path), False, [], *ARGS)
    assert [c[0] for c in fake_utils.calls] == ["saved"]


def test_hub_handles_and_hub_modules_go_to_the_hub_converter(env, fake_utils, tmp_path):
    (tmp_path / "tfhub_module.pb").write_bytes(b"")
    for path in ("https://tfhub.dev/google/model/1", str(tmp_path)):
        driver().import_saved_model(path, False, [], *ARGS)
    assert [(c[0], c[1][1]) for c in fake_utils.calls] == [
        ("hub", "https://tfhub.dev/google/model/1"), ("hub", str(tmp_path))]
    assert all("model_input_type" in c[2] for c in fake_utils.calls)


@pytest.mark.parametrize("names", [[], [[], ["out"]], [["in"], []]])
def test_frozen_graph_quantised_needs_names_before_tensorflow(monkeypatch, names):
    block_module(monkeypatch, "tensorflow")
    with pytest.raises(ValueError) as err:
        driver().import_tf_1_x_model("g.pb", True, names, *ARGS, [])
    assert str(err.value) == NEED_NAMES


def test_frozen_graph_quantised(env):
    env.converter = Converter(fail=1)
    d = driver(input_type="uint8")
    d.import_tf_1_x_model("g.pb", True, [["a", "b"], ["out"]], *ARGS, ["plugin"])
    assert env.calls == [("from_frozen", ("g.pb", ["a", "b"], ["out"], {"a": d.default_shape}), {})]
    assert env.calls[0][1][3]["a"] is d.default_shape
    first, second = env.converter.seen
    assert first == {"optimizations": ["DEFAULT"], "representative_dataset": "GEN",
                     "experimental_new_converter": True, "inference_input_type": "tf.uint8"}
    assert second["experimental_new_converter"] is False
    assert d.importer.args == (b"tflite-bytes",)


def test_frozen_graph_without_quantisation_goes_to_graphlift(monkeypatch, tmp_path):
    install_graph_def(monkeypatch)
    graphlift = install_importer(monkeypatch, "lumeta_oxa.graphlift", "Graphlift")
    (tmp_path / "g.pb").write_bytes(b"graph bytes")
    d = driver()
    d.import_tf_1_x_model(str(tmp_path / "g.pb"), False, [], *ARGS, ["plugin"])
    assert type(d.importer) is graphlift and d.importer.args[0].parsed == b"graph bytes"
    assert d.importer.kwargs == {"default_shape": [1, 8, 8, 3], "user_ops": ["plugin"], "subgraph_names": []}


def test_frozen_graph_without_graphlift_is_a_clear_import_error(monkeypatch, tmp_path):
    with pytest.raises(ImportError, match="needs TensorFlow"):
        driver().import_tf_1_x_model(str(tmp_path / "g.pb"), False, [], *ARGS, [])


# ---- MMdnn routes ----------------------------------------------------------------------------

@pytest.fixture
def mmdnn(monkeypatch):
    ns = types.SimpleNamespace(calls=[])
    ns.irlift = install_importer(monkeypatch, "lumeta_oxa.irlift", "Irlift")
    install_module(monkeypatch, "mmdnn")

    def rec(name, result):
        return lambda *a: (ns.calls.append((name, a)), result)[1]
    ns.utils = types.SimpleNamespace(
        convert_to_mmdnn=rec("convert", "/ir/prefix"), get_mxnet_model=rec("mx", ("p.params", "s.json")),
        get_caffe_model=rec("caffe", ("d.prototxt", "n.caffemodel")), get_mmdnn_model=rec("mm", "/nowhere/net"))
    monkeypatch.setattr(optimizer, "utils", ns.utils)
    return ns


@pytest.mark.parametrize("route, framework, message", [
    ("import_pytorch_model", "torch", "^torch module not found, please install PyTorch 0.4 by running "
                                      "pip install torch===0.4.0 torchvision===0.2.1 -f https://"),
    ("import_mxnet_model", "mxnet", "^mxnet module not found, please install mxnet by using 'pip install mxnet'$"),
    ("import_caffe_model", "caffe", "^caffe module not found, please install caffe. Consult https://.* for help.$"),
])
def test_missing_frameworks(mmdnn, monkeypatch, route, framework, message):
    block_module(monkeypatch, framework)
    with pytest.raises(ImportError, match=message):
        getattr(driver(), route)("model", [])
    assert mmdnn.calls == []


def test_pytorch_without_mmdnn_names_mmdnn_before_the_version(mmdnn, monkeypatch):
    install_module(monkeypatch, "torch", __version__="2.1.0")
    block_module(monkeypatch, "mmdnn")
    with pytest.raises(ImportError, match=r"^converting a PyTorch model \(\.pth\) needs MMdnn, .*'pip install mmdnn'"):
        driver().import_pytorch_model("m.pth", [])
    assert mmdnn.calls == []


@pytest.mark.parametrize("version", ["1.0.0", "0.4.0+cu90"])
def test_pytorch_version_is_asserted(mmdnn, monkeypatch, version):
    install_module(monkeypatch, "torch", __version__=version)
    with pytest.raises(AssertionError, match="^MMdnn only supports PyTorch 0.4.0"):
        driver().import_pytorch_model("m.pth", [])
    assert mmdnn.calls == []


@pytest.mark.parametrize("route, framework, calls", [
    ("import_pytorch_model", "torch", [("convert", ([1, 8, 8, 3], "pytorch", "model", ""))]),
    ("import_mxnet_model", "mxnet", [("mx", ("model",)), ("convert", ([1, 8, 8, 3], "mxnet", "s.json", "p.params"))]),
    ("import_caffe_model", "caffe", [("caffe", ("model",)), ("convert", ([1, 8, 8, 3], "caffe", "d.prototxt", "n.caffemodel"))]),
])
def test_converting_routes(mmdnn, monkeypatch, route, framework, calls):
    install_module(monkeypatch, framework, __version__="0.4.0")
    d = driver()
    assert getattr(d, route)("model", ["plugin"]) is None
    assert mmdnn.calls == calls
    assert type(d.importer) is mmdnn.irlift and d.importer.runs == 0
    assert d.importer.args == ("/ir/prefix",)
    assert d.importer.kwargs == {"default_shape": [1, 8, 8, 3], "user_ops": ["plugin"]}


def test_mmdnn_ir_without_weights_warns_and_goes_on(mmdnn, capsys, tmp_path):
    (tmp_path / "net.npy").mkdir()                     # a directory is no weight file
    mmdnn.utils.get_mmdnn_model = lambda p: str(tmp_path / "net")
    d = driver()
    d.import_mmdnn_model("ir", [])
    prefix = tmp_path / "net"
    assert capsys.readouterr().out == (
        f"Warning! No weights were found. Converting without weights. '{prefix}.npy' is missing, so the filters, biases and statistics get random values: the file "
        f"has the model's structure, not its values. Put the weight file beside '{prefix}.pb' to convert the "
        "model's weights.\n")
    assert d.importer.args == (str(tmp_path / "net"),)


def test_irlift_is_needed_before_the_framework(monkeypatch, mmdnn):
    block_module(monkeypatch, "lumeta_oxa.irlift")
    install_module(monkeypatch, "torch", __version__="0.4.0")
    with pytest.raises(ImportError):
        driver().import_pytorch_model("m.pth", [])


def test_result_of_get_mxnet_model_must_be_a_pair(mmdnn, monkeypatch):
    install_module(monkeypatch, "mxnet")
    mmdnn.utils.get_mxnet_model = lambda p: ("a", "b", "c")
    with pytest.raises(ValueError, match="too many values to unpack"):
        driver().import_mxnet_model("m", [])
