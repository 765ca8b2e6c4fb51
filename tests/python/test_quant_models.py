"""The quantisation and datatype options on the shared quantised TFLite models: every option
combination converts to a file that passes the Verifier, and the .oxa evaluator runs the
re-quantised and retyped files: they compute what the file converted without the option computes,
within the quantisation steps the option costs."""

import contextlib
import io

import numpy as np
import pytest

import oxa_eval
from test_converted_models_compute import MODELS, agree, random_inputs, references, run_converted

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa import packforge  # noqa: E402

QUANTISED = ["ad01_int8", "hello_world_int8", "kws_ref_model", "micro_speech_quantized",
             "mobilenet_v1_0.25_128_quant", "mobilenet_v2_1.0_224_quant",
             "mobilenet_v2_quantized_1x3x224x224", "person_detect", "pretrainedResnet_quant",
             "vww_96_int8", "str_ww_ref_model"]
OPTIONS = {
    "tensor": dict(quant_tensor=True),
    "channel": dict(quant_channel=True),
    "tensor_channel": dict(quant_tensor=True, quant_channel=True),
    "forced_tensor": dict(quant_tensor=True, force_quant_tensor=True),
    "uint8_io": dict(input_type="uint8", output_type="uint8"),
    "int8_io": dict(input_type="int8", output_type="int8"),
    "float_io": dict(input_type="float32", output_type="float32"),
    "uint8_activations": dict(activation_datatype="uint8"),
}
# Per-channel int8 models: their convolutions carry one filter scale per output channel.
PER_CHANNEL = ["vww_96_int8", "person_detect"]


def _path(models_dir, name):
    path = models_dir / "tflite" / (name + ".tflite")
    if not path.is_file():
        pytest.skip("%s.tflite not found" % name)
    return path


def _data(path, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        return packforge.LumetaExporter(optimizer.LumetaOptimizer(str(path), **options), "m").run()


def _run(model, feeds):
    """The model's outputs in output order, as codes (or floats), on feeds given in input order."""
    return [np.asarray(o) for o in model.run(feeds)]


def _feeds(path, seed):
    return list(random_inputs(path, seed).values())


@pytest.mark.parametrize("option", sorted(OPTIONS))
@pytest.mark.parametrize("name", QUANTISED)
def test_option_files_pass_the_verifier(models_dir, name, option):
    data = _data(_path(models_dir, name), **OPTIONS[option])
    assert data[4:8] == b"OXAx" and packforge._verify_model(data)


@pytest.mark.parametrize("name", PER_CHANNEL)
def test_per_tensor_filters_keep_what_the_model_computes(models_dir, tmp_path, name):
    """The files converted with quant_tensor, and with quant_channel after it, compute what the
    source computes: on each input, the top-1 class of the reference (Arm NN's, or tflite_ref.py
    where test_converted_models_compute says why) and its codes within a few steps. Each filter
    moves by less than a step of its new scale (the test below); through the thirty layers of
    person_detect that comes to up to 7 codes of 256 against the reference on these inputs, 1 on
    vww_96_int8. As a second check the two files stay within a few codes of each other."""
    path = _path(models_dir, name)
    tensor = oxa_eval.OxaModel(_data(path, quant_tensor=True))
    both = oxa_eval.OxaModel(_data(path, quant_tensor=True, quant_channel=True))
    jobs = {"seed%d" % seed: (path, random_inputs(path, seed)) for seed in range(3)}
    refs = references(tmp_path, jobs)
    for seed, (_, feeds) in jobs.items():
        ref = refs[seed]
        assert not isinstance(ref, str), ref
        ours, again = run_converted(tensor, feeds), run_converted(both, feeds)
        assert sorted(ours) == sorted(ref) == sorted(again)
        for k in ref:
            assert agree(ours[k], ref[k], "top1") is None and agree(again[k], ref[k], "top1") is None, k
            codes = {x: v.astype(np.int64) for x, v in (("ref", ref[k]), ("ours", ours[k]), ("again", again[k]))}
            assert np.max(np.abs(codes["ours"] - codes["ref"])) <= 8, k
            assert np.max(np.abs(codes["again"] - codes["ref"])) <= 8, k
            assert np.max(np.abs(codes["again"] - codes["ours"])) <= 4, k


@pytest.mark.parametrize("name", PER_CHANNEL)
def test_requantised_filters_stand_for_the_same_weights(models_dir, name):
    """Every convolution filter of the re-quantised graphs dequantises to the source's weights
    within one step of its new scale, and its codes stay in the int8 range."""
    path = _path(models_dir, name)

    def filters(**options):
        with contextlib.redirect_stdout(io.StringIO()):
            d = optimizer.LumetaOptimizer(str(path), **options)
            d.optimize()
        g, out = d.dz_nx_graph, {}
        for conv, a in g.nodes(data=True):
            if a["op"] != "conv":
                continue
            f = g.nodes[a["filter"]]
            q = np.asarray(d.tensor_dict[a["filter"]])
            scale, zero = np.asarray(f["quant_scale"], np.float64), np.asarray(f["zero_point"], np.int64)
            if scale.size > 1:
                shape = [1] * q.ndim
                shape[3 if a["groups"] == 1 else 2] = scale.size
                scale, zero = scale.reshape(shape), zero.reshape(shape)
            out[conv] = (q, (q.astype(np.int64) - zero) * scale, float(scale.max()))
        return out

    source = filters()
    for options in (dict(quant_tensor=True), dict(quant_channel=True), dict(quant_tensor=True, quant_channel=True)):
        converted = filters(**options)
        assert converted.keys() == source.keys()
        for conv, (q, real, step) in converted.items():
            assert q.dtype == np.int8, conv
            np.testing.assert_allclose(real, source[conv][1], rtol=0, atol=step * 1.0001, err_msg=conv)


@pytest.mark.parametrize("name", ["vww_96_int8", "person_detect", "mobilenet_v1_0.25_128_quant"])
def test_uint8_io_agrees_with_the_source(models_dir, tmp_path, name):
    """The same model with uint8 inputs and outputs, and with int8 ones, computes what the source
    computes (the reference, as test_converted_models_compute holds each model to it) for inputs
    that are the source's inputs moved by 128 where the types differ; and, as a second check, the
    uint8 file's codes are the int8 file's plus 128."""
    path = _path(models_dir, name)
    int8 = oxa_eval.OxaModel(_data(path, input_type="int8", output_type="int8"))
    uint8 = oxa_eval.OxaModel(_data(path, input_type="uint8", output_type="uint8"))
    assert [uint8.layers[i].dtype for i in uint8.inputs + uint8.outputs] == [np.dtype(np.uint8)] * 2
    assert [int8.layers[i].dtype for i in int8.inputs + int8.outputs] == [np.dtype(np.int8)] * 2
    jobs = {"seed%d" % seed: (path, random_inputs(path, seed)) for seed in range(3)}
    refs = references(tmp_path, jobs)

    def shifted(codes, dtype):  # the same real values in the other 8-bit type
        return codes if codes.dtype == dtype else (codes.astype(np.int16) + (128 if dtype == np.uint8 else -128)).astype(dtype)

    for seed, (_, source_feeds) in jobs.items():
        ref = refs[seed]
        assert not isinstance(ref, str), ref
        results = {}
        for model, dtype in ((int8, np.int8), (uint8, np.uint8)):
            # The retyped inputs and outputs are layers of their own names: by position.
            results[dtype] = _run(model, [shifted(v, dtype) for v in source_feeds.values()])
            assert len(results[dtype]) == len(ref)
            for k, ours, r in zip(ref, results[dtype], ref.values()):
                fault = agree(shifted(ours, r.dtype), r, MODELS[name])
                assert fault is None, (np.dtype(dtype).name, k, fault)
        for a, b in zip(results[np.int8], results[np.uint8]):
            np.testing.assert_array_equal(a.astype(np.int16) + 128, b.astype(np.int16))


@pytest.mark.parametrize("name", ["vww_96_int8", "mobilenet_v1_0.25_128_quant"])
def test_uint8_activations_compute_the_same_values(models_dir, name):
    path = _path(models_dir, name)
    ref = oxa_eval.OxaModel(_data(path))
    ours = oxa_eval.OxaModel(_data(path, activation_datatype="uint8"))
    feeds = _feeds(path, 1)
    for i, j, a, b in zip(ref.outputs, ours.outputs, _run(ref, feeds), _run(ours, feeds)):
        np.testing.assert_allclose(ours.real(b, j), ref.real(a, i), rtol=0, atol=1e-6)


def test_update_alt_inputs_follows_the_drivers_renames():
    from lumeta_oxa import _core
    d = optimizer.LumetaOptimizer.__new__(optimizer.LumetaOptimizer)
    d.dz_nx_graph, d.tensor_dict = _core.NxGraph(), _core.TensorDict()
    d.orig_inputs, d.orig_outputs = ["x"], ["p"]
    d.relabeled_names = {"a": "b", "b": "c"}
    g = d.dz_nx_graph
    g.add_node("x", op="external", output_shape=[1, 2, 2, 1], datatype=np.dtype("float32"))
    g.add_node("c", op="relu", x="x", output_shape=[1, 2, 2, 1], datatype=np.dtype("float32"))
    g.add_edge("x", "c")
    g.add_node("p", op="relu", x="c", output_shape=[1, 2, 2, 1], datatype=np.dtype("float32"), alt_input="a")
    g.add_edge("c", "p")
    d.update_alt_inputs()
    assert g.nodes["p"]["alt_input"] == "c"


def _sigmoid_model():
    from tflite_builder import single_operator_model
    return single_operator_model(
        "LOGISTIC", [dict(name="x", shape=[1, 4, 4, 3], type="INT8", quant=dict(scale=[0.05], zero_point=[3]))],
        [dict(name="y", shape=[1, 4, 4, 3], type="INT8", quant=dict(scale=[1 / 256], zero_point=[-128]))])


def _exp_model():
    """int8 x -> DEQUANTIZE -> EXP -> QUANTIZE -> int8 y."""
    from tflite_builder import ModelBuilder
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4, 4, 3], type="INT8", quant=dict(scale=[0.02], zero_point=[-10]))
    f = b.add_tensor("f", [1, 4, 4, 3])
    e = b.add_tensor("e", [1, 4, 4, 3])
    y = b.add_tensor("y", [1, 4, 4, 3], type="INT8", quant=dict(scale=[0.05], zero_point=[-128]))
    b.add_operator("DEQUANTIZE", [x], [f])
    b.add_operator("EXP", [f], [e])
    b.add_operator("QUANTIZE", [e], [y])
    b.inputs, b.outputs = [x], [y]
    return b.build()


@pytest.mark.parametrize("build, layers", [(_sigmoid_model, {"dequant", "multiply", "exp", "add", "divide", "quant"}),
                                           (_exp_model, {"exp"})])
def test_quantised_domain_expansions_agree_with_armnn(tmp_path, build, layers):
    """A quantised sigmoid runs as float operations between a dequantise and its own quantisation;
    an exponential between a dequantise and a quantise runs quantised. Both compute what Arm NN's
    reference computes for the source model, within one code."""
    import armnn_run
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    path = tmp_path / "m.tflite"
    path.write_bytes(build())
    model = oxa_eval.OxaModel(_data(path))
    assert {l.op for l in model.layers} - {"input", "constant"} == layers
    x = np.random.default_rng(2).integers(-128, 128, size=[1, 4, 4, 3]).astype(np.int8)
    ref = armnn_run.run_reference(tmp_path, {"m": (path, {"x": x})})["m"]
    assert not isinstance(ref, str), ref
    ours = _run(model, [x])[0]
    assert np.max(np.abs(ours.astype(np.int64) - ref["y"].astype(np.int64))) <= 1


def test_a_float_input_made_int8_reads_codes_at_one_128th(models_dir):
    """A float model with input_type "int8" computes, for input codes q, what the float model
    computes for q / 128 (the fixed input quantisation)."""
    path = _path(models_dir, "vww_96_float")
    ref = oxa_eval.OxaModel(_data(path))
    ours = oxa_eval.OxaModel(_data(path, input_type="int8"))
    assert ours.layers[ours.inputs[0]].dtype == np.dtype(np.int8)
    q = np.random.default_rng(5).integers(-128, 128, size=ref.layers[ref.inputs[0]].shape).astype(np.int8)
    for a, b in zip(_run(ref, [q.astype(np.float32) / 128]), _run(ours, [q])):
        np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-6)
