"""Converted shared TFLite models compute what their sources compute.

Each model is converted to .oxa, run by the numpy evaluator of tests/python/oxa_eval.py and, on the
same random inputs, by Arm NN's reference backend on the TFLite file. Float outputs agree within
1e-4 of the output's range; quantised outputs within one code for models of a few layers and in
their top-1 class for deep ones. Where Arm NN refuses a model or computes it wrongly, the numpy
TFLite reader of tflite_ref.py is the reference instead (it says which and why)."""

import contextlib
import io

import numpy as np
import pytest

import armnn_run
import oxa_eval
import tflite_ref

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa import packforge  # noqa: E402
from lumeta_oxa.tflite import Model as tfl_model  # noqa: E402
from lumeta_oxa.tflite.TensorType import TensorType  # noqa: E402

_TYPES = {TensorType.FLOAT32: np.float32, TensorType.INT8: np.int8, TensorType.UINT8: np.uint8,
          TensorType.INT16: np.int16, TensorType.INT32: np.int32}

# model file -> how its outputs must agree: "close" (float within 1e-4 of the range, codes within
# one), "top1" (the same class). Shared models left out: trained_lstm, dtln_noise_suppression,
# keyword_scrambled and audio_preprocessor_float hold operators that neither the importer nor Arm NN
# takes (sequence LSTM, SVDF, a custom operator); the int16 seanet conv and transpose_conv models
# carry int64 biases, which a .oxa file cannot hold; the seanet quantize models have unnamed
# tensors.
MODELS = {
    "hello_world_float": "close",
    "hello_world_int8": "close",
    "simple_add_model": "close",
    "split_concat": "close",
    "micro_speech_quantized": "close",
    "ad01_fp32": "close",
    "ad01_int8": "close",
    "pretrainedResnet": "close",
    "pretrainedResnet_quant": "close",
    "vww_96_float": "close",
    "vww_96_int8": "close",
    "kws_ref_model": "close",
    "kws_ref_model_float32": "close",       # numpy reference, see NUMPY_REFERENCE
    "str_ww_ref_model": "close",
    "person_detect": "top1",
    "mobilenet_v1_0.25_128_quant": "top1",
    "mobilenet_v2_1.0_224_quant": "top1",
    "mobilenet_v2_quantized_1x3x224x224": "top1",
}
# Models whose reference is tflite_ref.py, and why Arm NN is not.
NUMPY_REFERENCE = {
    "kws_ref_model_float32": "Arm NN refuses its float convolutions (input and weights types mismatched)",
    "person_detect": "Arm NN refuses the per-channel quantised bias of its depthwise convolution",
    "mobilenet_v2_quantized_1x3x224x224": "Arm NN fills a quantised PAD with code 0, not the zero point",
}
# Models that both references run: the numpy reference is held against Arm NN on them.
BOTH = ["pretrainedResnet", "pretrainedResnet_quant", "vww_96_int8", "mobilenet_v1_0.25_128_quant"]
SEANET = ["add", "leaky_relu", "pad", "strided_slice", "sub"]


def _io(path):
    data = path.read_bytes()
    g = tfl_model.Model.GetRootAs(data, 0).Subgraphs(0)
    ins = [g.Tensors(g.Inputs(i)) for i in range(g.InputsLength())]
    return [(t.Name().decode(), list(t.ShapeAsNumpy()), _TYPES[t.Type()]) for t in ins]


def random_inputs(path, seed=0):
    rng = np.random.default_rng(seed)
    feeds = {}
    for name, shape, dtype in _io(path):
        if np.issubdtype(dtype, np.integer):
            info = np.iinfo(dtype)
            feeds[name] = rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)
        else:
            feeds[name] = rng.standard_normal(shape).astype(dtype)
    return feeds


def convert(model):
    """The .oxa file of a TFLite model (a path or the model's bytes), ready to run."""
    source = model if isinstance(model, bytes) else str(model)
    with contextlib.redirect_stdout(io.StringIO()):
        return oxa_eval.OxaModel(packforge.LumetaExporter(optimizer.LumetaOptimizer(source), "m").run())


def references(workdir, jobs):
    """jobs: name -> (TFLite path, feeds). Returns name -> {output tensor name: array}, or an error
    text: Arm NN's reference backend runs the models, tflite_ref.py those NUMPY_REFERENCE names."""
    refs = armnn_run.run_reference(workdir, {k: job for k, job in jobs.items() if job[0].stem not in NUMPY_REFERENCE})
    for k, (path, feeds) in jobs.items():
        if path.stem in NUMPY_REFERENCE:
            try:
                refs[k] = tflite_ref.run(path, feeds)
            except Exception as e:
                refs[k] = "numpy reference: %r" % e
    return refs


def run_converted(model, feeds):
    names = [model.layers[i].name for i in model.inputs]
    outputs = model.run([feeds[n] for n in names])
    return {model.layers[i].name: out for i, out in zip(model.outputs, outputs)}


def agree(ours, ref, mode):
    """None when the arrays agree, else a text saying how they differ."""
    if list(ours.shape) != list(ref.shape):
        return "shape %s, reference %s" % (list(ours.shape), list(ref.shape))
    if mode == "top1":
        # A class the reference ranks first (random inputs give ties between the top codes).
        ours, ref = ours.reshape(ours.shape[0], -1), ref.reshape(ref.shape[0], -1)
        picked = ref[np.arange(len(ref)), np.argmax(ours, 1)]
        if np.any(picked != ref.max(1)):
            return "top-1 class %s, the reference's %s" % (np.argmax(ours, 1).tolist(), np.argmax(ref, 1).tolist())
        return None
    if np.issubdtype(ref.dtype, np.floating):
        # The range of a one-element output is its magnitude.
        tol = 1e-4 * max(float(ref.max() - ref.min()), float(np.abs(ref).max()), 1e-6)
        err = float(np.max(np.abs(ours.astype(np.float64) - ref)))
        return None if err <= tol else "max difference %g over a tolerance of %g" % (err, tol)
    err = int(np.max(np.abs(ours.astype(np.int64) - ref.astype(np.int64))))
    return None if err <= 1 else "codes differ by up to %d" % err


@pytest.fixture(scope="module")
def cases(models_dir, tmp_path_factory):
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    paths = {name: models_dir / "tflite" / (name + ".tflite") for name in MODELS}
    for family in SEANET:
        for p in sorted((models_dir / "tflite" / "seanet" / family).glob("*.tflite")):
            paths["seanet_" + p.stem] = p
    paths = {k: p for k, p in paths.items() if p.is_file()}
    jobs = {k: (p, random_inputs(p)) for k, p in paths.items()}
    refs = references(tmp_path_factory.mktemp("armnn"), jobs)
    return {k: (paths[k], jobs[k][1], refs[k]) for k in paths}


def check(case, mode):
    path, feeds, ref = case
    assert not isinstance(ref, str), ref
    ours = run_converted(convert(path), feeds)
    assert sorted(ours) == sorted(ref)
    faults = {name: agree(ours[name], ref[name], mode) for name in ref}
    assert not any(faults.values()), faults


@pytest.mark.parametrize("name", list(MODELS))
def test_converted_model_agrees_with_armnn(name, cases):
    if name not in cases:
        pytest.skip("%s.tflite not found" % name)
    check(cases[name], MODELS[name])


@pytest.mark.parametrize("family", SEANET)
def test_converted_int16_layers_agree_with_armnn(family, cases):
    names = [k for k in cases if k.startswith("seanet_" + family)]
    if not names:
        pytest.skip("seanet %s models not found" % family)
    for name in names:
        check(cases[name], "close")


@pytest.mark.parametrize("name", BOTH)
def test_numpy_reference_agrees_with_armnn(name, cases):
    if name not in cases:
        pytest.skip("%s.tflite not found" % name)
    path, feeds, ref = cases[name]
    assert not isinstance(ref, str), ref
    ours = tflite_ref.run(path, feeds)
    faults = {k: agree(ours[k], ref[k], MODELS[name]) for k in ref}
    assert not any(faults.values()), faults
