"""The package's stand-ins for outside modules: utils probes and aids, TensorFlow shims,
graphlift and Dataset."""

import importlib
import logging

import numpy as np
import pytest

from lumeta_oxa import dataset, tf_shims, utils

from test_driver_fakes import block_module, install_module

PROBES = [utils.saved_model_exists, utils.nnef_model_exists, utils.mmdnn_model_exists,
          utils.mxnet_model_exists, utils.caffe_model_exists]


@pytest.mark.parametrize("path", [None, 3, b"/tmp", b"\xff/nowhere", "/no/such/path", "", "bad\0name", ["x"]])
def test_probes_never_raise(path):
    assert [bool(p(path)) for p in PROBES] == [False] * 5


def test_each_probe_recognises_its_kind_only(tmp_path):
    layout = {
        "saved": ["saved_model.pb"], "nnef": ["graph.nnef", "conv.dat"], "ir": ["net.pb", "net.json", "net.npy"],
        "mx": ["net-symbol.json", "net-0000.params", "net-0003.params"],
        "caffe": ["deploy.prototxt", "solver.prototxt", "net.caffemodel"], "empty": [],
    }
    for d, files in layout.items():
        (tmp_path / d).mkdir()
        for f in files:
            (tmp_path / d / f).write_bytes(b"")
    hits = {d: [p.__name__ for p in PROBES if p(str(tmp_path / d))] for d in layout}
    assert hits == {"saved": ["saved_model_exists"], "nnef": ["nnef_model_exists"],
                    "ir": ["mmdnn_model_exists"], "mx": ["mxnet_model_exists"],
                    "caffe": ["caffe_model_exists"], "empty": []}
    assert utils.mmdnn_model_exists(str(tmp_path / "ir" / "net"))       # the prefix itself
    assert utils.get_mmdnn_model(str(tmp_path / "ir")) == str(tmp_path / "ir" / "net")
    assert utils.get_mxnet_model(str(tmp_path / "mx")) == (
        str(tmp_path / "mx" / "net-0003.params"), str(tmp_path / "mx" / "net-symbol.json"))
    assert utils.get_mxnet_model(str(tmp_path / "mx" / "net"))[1] == str(tmp_path / "mx" / "net-symbol.json")
    assert utils.get_caffe_model(str(tmp_path / "caffe")) == (
        str(tmp_path / "caffe" / "deploy.prototxt"), str(tmp_path / "caffe" / "net.caffemodel"))
    with pytest.raises(ValueError):
        utils.get_caffe_model(str(tmp_path / "empty"))


# The finer rules of the probes (the core's, which the driver without Python asks too): files in
# `layout` (a trailing "/" makes a folder, "->" a link), the path asked relative to the folder
# (the test runs in it), and the answer of get_mmdnn_model / get_mxnet_model / get_caffe_model
# or of the probe that returns no paths.
PROBE_RULES = [
    ("hidden IR graph", [".net.pb", ".net.json"], ".", "mmdnn", None),
    ("two IR graphs", ["a.pb", "a.json", "b.pb", "b.json"], ".", "mmdnn", None),
    ("IR graph without its description", ["a.pb", "b.json"], ".", "mmdnn", None),
    ("IR folder with a trailing slash", ["ir/net.pb", "ir/net.json", "ir/x.pb"], "ir/", "mmdnn", "ir/net"),
    ("IR prefix whose .pb is a folder", ["net.pb/"], "net", "mmdnn", None),
    ("IR folder through a link", ["ir/net.pb", "ir/net.json", "to_ir->ir"], "to_ir", "mmdnn", "to_ir/net"),
    ("NNEF document", ["m.nnef"], "m.nnef", "nnef", True),
    ("folder named like a document", ["m.nnef/"], "m.nnef", "nnef", False),
    ("SavedModel as text", ["sm/saved_model.pbtxt"], "sm", "saved_model", True),
    ("checkpoint prefix in the working folder", ["net-symbol.json", "net-0002.params", "net-0010.params"], "net",
     "mxnet", ("./net-0010.params", "net-symbol.json")),
    ("checkpoint prefix without a symbol file", ["net-0002.params"], "net", "mxnet", None),
    ("checkpoint prefix in a folder named twice", ["sub/net-symbol.json", "sub/net-0001.params"], "sub//net",
     "mxnet", ("sub/net-0001.params", "sub//net-symbol.json")),
    ("MXNet folder with two symbol files", ["mx/a-symbol.json", "mx/b-symbol.json", "mx/a-0001.params"], "mx",
     "mxnet", None),
    ("MXNet folder with one plain .json", ["mx/a.json", "mx/a-0001.params"], "mx", "mxnet",
     ("mx/a-0001.params", "mx/a.json")),
    ("Caffe folder with two models", ["c/a.prototxt", "c/solver.prototxt", "c/a.caffemodel", "c/b.caffemodel"], "c",
     "caffe", None),
    ("Caffe folder with a hidden second model", ["c/a.prototxt", "c/a.caffemodel", "c/.b.caffemodel"], "c", "caffe",
     ("c/a.prototxt", "c/a.caffemodel")),
]


@pytest.mark.parametrize("layout, path, kind, expected", [r[1:] for r in PROBE_RULES], ids=[r[0] for r in PROBE_RULES])
def test_probe_rules(tmp_path, monkeypatch, layout, path, kind, expected):
    for entry in layout:
        if "->" in entry:
            link, target = entry.split("->")
            (tmp_path / link).symlink_to(tmp_path / target)
        elif entry.endswith("/"):
            (tmp_path / entry).mkdir(parents=True)
        else:
            (tmp_path / entry).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / entry).write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    probe = getattr(utils, kind + "_exists" if kind == "saved_model" else kind + "_model_exists")
    if kind in ("nnef", "saved_model"):
        assert probe(path) is expected
        return
    get = getattr(utils, f"get_{kind}_model")
    assert probe(path) is (expected is not None)
    if expected is None:
        with pytest.raises(ValueError):
            get(path)
    else:
        assert get(path) == expected


def dilate_reference(k, dh, dw):
    """Dilation of an [H, W, …] kernel by explicit index arithmetic."""
    h, w = k.shape[:2]
    out = np.zeros(((h - 1) * dh + 1, (w - 1) * dw + 1) + k.shape[2:], k.dtype)
    for i in range(h):
        for j in range(w):
            out[i * dh, j * dw] = k[i, j]
    return out


@pytest.mark.parametrize("dh, dw", [(2, 2), (1, 3), (3, 1), (1, 1)])
def test_pad_kernel_in_both_layouts(dh, dw):
    k = np.arange(2 * 3 * 3 * 4, dtype=np.float32).reshape(3, 4, 2, 3) + 1   # [H, W, in, out]
    want = dilate_reference(k, dh, dw)
    np.testing.assert_array_equal(utils.pad_kernel(k, dh, dw, layout="hwio"), want)
    oihw = k.transpose(3, 2, 0, 1)
    np.testing.assert_array_equal(utils.pad_kernel(oihw, dh, dw), want.transpose(3, 2, 0, 1))
    with pytest.raises(ValueError):
        utils.pad_kernel(k, 0, 2)


def test_setup_logger_sends_records_to_its_file():
    path = utils.setup_logger()
    assert utils.setup_logger() == path
    logging.getLogger("lumeta_oxa").warning("Generating log for unsupported node: x. Log is located at %s", path)
    for h in logging.getLogger("lumeta_oxa").handlers:
        h.flush()
    with open(path, encoding="utf-8") as f:
        assert "unsupported node: x" in f.read()


def test_conversions_without_their_framework_raise_clear_import_errors(monkeypatch):
    for name in ("tensorflow", "tensorflow_hub", "mmdnn", "mmdnn.conversion", "mmdnn.conversion._script"):
        block_module(monkeypatch, name)
    with pytest.raises(ImportError, match="pip install tensorflow"):
        utils.graph_def_from_saved_model([1, 2, 2, 3], "dir")
    with pytest.raises(ImportError, match="pip install tensorflow"):
        utils.graph_def_from_tfhub_model([1, 2, 2, 3], "https://tfhub.dev/x")
    with pytest.raises(ImportError, match="pip install mmdnn"):
        utils.convert_to_mmdnn([1, 2, 2, 3], "caffe", "a.prototxt", "b.caffemodel")
    for shim in (lambda: tf_shims.keras_models_load_model("m.h5", False, {}),
                 lambda: tf_shims.tflite_converter_from_keras_model(None),
                 lambda: tf_shims.tflite_converter_from_keras_model_file("m.h5"),
                 lambda: tf_shims.tflite_converter_from_frozen_graph("g.pb", ["a"], ["b"], {})):
        with pytest.raises(ImportError, match="pip install tensorflow"):
            shim()


@pytest.mark.parametrize("tensorflow, message", [
    (False, r"^converting a frozen TensorFlow graph \(\.pb\) needs TensorFlow: install it with 'pip install tensorflow'$"),
    (True, r"^a frozen TensorFlow graph \(\.pb\) converts here only through TFLite: give quantize=True and "
           r"subgraph_names=\[\[input names\], \[output names\]\] \(the TensorFlow GraphDef importer"),
])
def test_graphlift_is_absent_naming_what_is_missing(monkeypatch, tensorflow, message):
    """Without TensorFlow the error names TensorFlow; with it, the conversion TensorFlow alone does."""
    monkeypatch.delitem(__import__("sys").modules, "lumeta_oxa.graphlift", raising=False)
    if tensorflow:
        install_module(monkeypatch, "tensorflow")
    else:
        block_module(monkeypatch, "tensorflow")
    with pytest.raises(ImportError, match=message):
        importlib.import_module("lumeta_oxa.graphlift")


def test_dataset_yields_batches_of_the_default_shape(tmp_path):
    gen = dataset.Dataset(None, [1, 4, 4, 3], "unsigned", 3, np.float32).generator()
    batches = list(gen())
    assert len(batches) == 3 and all(b[0].shape == (1, 4, 4, 3) and b[0].dtype == np.float32 for b in batches)
    assert all(0.0 <= b[0].min() and b[0].max() <= 1.0 for b in batches)
    np.save(tmp_path / "a.npy", np.full([4, 4, 3], 255.0))
    signed = list(dataset.Dataset(str(tmp_path), [1, 4, 4, 3], "signed", 10, np.float32).generator()())
    assert len(signed) == 1 and np.allclose(signed[0][0], 1.0)
    with pytest.raises(ValueError):
        dataset.Dataset(str(tmp_path / "a.txt"), [1, 4, 4, 3], "unsigned", 1, np.float32).generator()
