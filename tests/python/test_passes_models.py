"""The structural passes on the shared TFLite models: every model that converts still converts with
them on, the file computes what the source computes (the reference of
test_converted_models_compute, to the same tolerance), and, as a second check, the .oxa evaluator
computes the same outputs with the passes as without them."""

import contextlib
import io

import numpy as np
import pytest

import oxa_eval
from test_converted_models_compute import MODELS as REFERENCE_MODES, agree, random_inputs, references, run_converted

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa import packforge  # noqa: E402

# The skip keys of the structural passes (with the default "conv_mul4"): skipping them all leaves
# the graph as the importer made it, apart from the two passes that have no key.
PASS_KEYS = ["const_combine", "shared_const_split", "prelu_relu", "relu6", "rsqrt_eps", "mm_bn", "conv_mul",
             "conv_bias", "conv_bn", "conv_activ", "bn_remove", "matmul_dense", "pow_to_mul", "fold_pad",
             "quant_pool", "concatN", "conv_mul4"]
PASSES = ["const_unary_binary_optimization", "squish_constants_optimization", "shared_filter_split_optimization",
          "shared_bias_split_optimization", "conv_add_zero_bias", "prelu_to_relu_optimization",
          "relu6_optimization", "rsqrt_eps_optimization", "matmul_batchnorm_folding_optimization",
          "conv_mul_fold_optimization", "conv_add_bias_optimization", "conv_batchnorm_folding_optimization",
          "conv_activation_folding_optimization", "batchnorm_removal_optimization",
          "matmul_activation_folding_optimization", "pow_to_mult_optimization", "fold_padding_optimization",
          "panel_shuffle_optimization", "transpose_conv_rotation_optimization", "conv_padding_slice_optimization",
          "matmul_add_optimization", "matmul_add_zero_bias", "linear_to_dense_optimization",
          "mean_reduce_to_avg_pool_optimization", "quantize_pool", "concat_to_resize_optimization_form1",
          "concat_to_resize_optimization_form2", "replace_transpose_reshape_optimization",
          "remove_additional_reshape_optimization", "concat_n_split_optimization"]
# skip list and panel target of the runs with passes: the defaults, and every pass on (channel
# padding too) with filters re-laid in panels of up to 32
CONFIGS = {"defaults": (["conv_mul4"], None), "all_with_panels": ([], "avx2")}
# The shared models that convert today (the others stop at operators the importer does not know).
MODELS = ["ad01_fp32", "ad01_int8", "hello_world_float", "hello_world_int8", "kws_ref_model",
          "kws_ref_model_float32", "micro_speech_quantized", "mobilenet_v1_0.25_128_quant",
          "mobilenet_v2_1.0_224_quant", "mobilenet_v2_quantized_1x3x224x224", "person_detect", "pretrainedResnet",
          "pretrainedResnet_quant", "simple_add_model", "split_concat", "str_ww_ref_model", "vww_96_float",
          "vww_96_int8"]


def convert(model, skip, panel_shuffle=None, **options):
    """The .oxa file of a model (a path, or TFLite bytes) converted with `skip` (and further driver
    options), ready to run."""
    source = model if isinstance(model, bytes) else str(model)
    with contextlib.redirect_stdout(io.StringIO()):
        d = optimizer.LumetaOptimizer(source, skip_optimizations=skip, panel_shuffle=panel_shuffle, **options)
        return oxa_eval.OxaModel(packforge.LumetaExporter(d, "m").run())


def test_every_pass_is_a_method_of_the_driver():
    for name in PASSES:
        assert callable(getattr(optimizer.LumetaOptimizer, name)), name


@pytest.fixture(scope="module")
def sources(models_dir, tmp_path_factory):
    """name -> (path, feeds, the reference's outputs or an error text), for the models found."""
    import armnn_run
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    paths = {name: models_dir / "tflite" / (name + ".tflite") for name in MODELS}
    jobs = {name: (p, random_inputs(p)) for name, p in paths.items() if p.is_file()}
    refs = references(tmp_path_factory.mktemp("armnn"), jobs)
    return {name: (p, feeds, refs[name]) for name, (p, feeds) in jobs.items()}


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("name", MODELS)
def test_passes_keep_what_the_model_computes(name, config, sources):
    if name not in sources:
        pytest.skip("%s.tflite not found" % name)
    path, feeds, source = sources[name]
    assert not isinstance(source, str), source
    with_passes = convert(path, *CONFIGS[config])
    ours = run_converted(with_passes, feeds)
    assert sorted(ours) == sorted(source)
    faults = {k: agree(ours[k], source[k], REFERENCE_MODES[name]) for k in source}
    assert not any(faults.values()), faults
    # The same file without the passes computes the same.
    without = convert(path, PASS_KEYS)
    if config == "defaults":
        assert len(with_passes.layers) <= len(without.layers)
    ref = run_converted(without, feeds)
    faults = {k: agree(ours[k], ref[k], "close") for k in ref}
    assert not any(faults.values()), faults


def test_activations_fold_into_dense_layers(models_dir):
    """ad01 holds dense layers each followed by a relu: the passes fold the relus away."""
    path = models_dir / "tflite" / "ad01_fp32.tflite"
    if not path.is_file():
        pytest.skip("ad01_fp32.tflite not found")
    with_passes, without = convert(path, ["conv_mul4"]), convert(path, PASS_KEYS)
    assert len(with_passes.layers) < len(without.layers)
    feeds = random_inputs(path, seed=3)
    ours, ref = run_converted(with_passes, feeds), run_converted(without, feeds)
    for k in ref:
        np.testing.assert_allclose(ours[k], ref[k], rtol=1e-5, atol=1e-6)


def _folding_model(tmp_path):
    """x -> conv -> mul k -> add a -> relu6 -> pad -> depthwise conv -> y, float32, with
    per-channel constants: every fold of the passes has something to do."""
    from tflite_builder import ModelBuilder
    rng = np.random.default_rng(5)
    b = ModelBuilder()
    f32 = lambda a: np.asarray(a, np.float32)  # noqa: E731
    x = b.add_tensor("x", [1, 6, 6, 3])
    w1 = b.add_tensor("w1", [4, 3, 3, 3], data=f32(rng.standard_normal([4, 3, 3, 3]) * 0.5))
    b1 = b.add_tensor("b1", [4], data=f32(rng.standard_normal(4)))
    c1 = b.add_tensor("c1", [1, 4, 4, 4])
    b.add_operator("CONV_2D", [x, w1, b1], [c1], options=("Conv2DOptions", {"Padding": 1, "StrideW": 1, "StrideH": 1}))
    k = b.add_tensor("k", [4], data=f32(rng.uniform(0.5, 2, 4)))
    m = b.add_tensor("m", [1, 4, 4, 4])
    b.add_operator("MUL", [c1, k], [m], options=("MulOptions", {}))
    a = b.add_tensor("a", [4], data=f32(rng.uniform(-1, 1, 4)))
    s = b.add_tensor("s", [1, 4, 4, 4])
    b.add_operator("ADD", [m, a], [s], options=("AddOptions", {}))
    r6 = b.add_tensor("r6", [1, 4, 4, 4])
    b.add_operator("RELU6", [s], [r6])
    pads = b.add_tensor("pads", [4, 2], type="INT32", data=np.array([[0, 0], [1, 1], [1, 1], [0, 0]], np.int32))
    p = b.add_tensor("p", [1, 6, 6, 4])
    b.add_operator("PAD", [r6, pads], [p])
    w2 = b.add_tensor("w2", [1, 3, 3, 4], data=f32(rng.standard_normal([1, 3, 3, 4])))
    b2 = b.add_tensor("b2", [4], data=f32(rng.standard_normal(4)))
    y = b.add_tensor("y", [1, 4, 4, 4])
    b.add_operator("DEPTHWISE_CONV_2D", [p, w2, b2], [y],
                   options=("DepthwiseConv2DOptions", {"Padding": 1, "StrideW": 1, "StrideH": 1, "DepthMultiplier": 1}))
    b.inputs, b.outputs = [x], [y]
    path = tmp_path / "folds.tflite"
    path.write_bytes(b.build())
    return path


def test_folds_of_a_built_model_agree_with_armnn(tmp_path):
    import armnn_run
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    path = _folding_model(tmp_path)
    feeds = random_inputs(path)
    ref = armnn_run.run_reference(tmp_path, {"folds": (path, feeds)})["folds"]
    assert not isinstance(ref, str), ref
    with_passes, without = convert(path, ["conv_mul4"]), convert(path, PASS_KEYS)
    # mul, add and relu6 go into the first convolution
    assert len(without.layers) - len(with_passes.layers) >= 3
    for model in (with_passes, without):
        ours = run_converted(model, feeds)
        faults = {k: agree(ours[k], ref[k], "close") for k in ref}
        assert not any(faults.values()), faults


def _batchnorm_driver():
    """A constructed-looking driver whose graph is x -> batch normalisation "bn", the output."""
    from lumeta_oxa import _core
    d = optimizer.LumetaOptimizer.__new__(optimizer.LumetaOptimizer)
    d.dz_nx_graph, d.tensor_dict = _core.NxGraph(), _core.TensorDict()
    d.orig_inputs, d.orig_outputs, d.relabeled_names = ["x"], ["bn"], {}
    d.optimized, d.skip_optimizations, d.panel_shuffle = False, ["conv_mul4"], None
    d.input_type = d.output_type = d.activation_datatype = d.transpose_conv_filter_datatype = "none"
    d.quant_tensor = d.quant_channel = d.force_quant_tensor = False
    g, f32 = d.dz_nx_graph, np.dtype("float32")
    g.add_node("x", op="external", output_shape=[1, 2, 2, 2], datatype=f32)
    params = {"mean": [1, 2], "variance": [3, 8], "scale": [4, 3], "offset": [1, 1], "epsilon": [1]}
    for key, v in params.items():
        d.tensor_dict["bn_" + key] = np.array(v, np.float32)
        g.add_node("bn_" + key, op="constant", output_shape=[len(v)], datatype=f32)
    g.add_node("bn", op="batch_normalization", input="x", output_shape=[1, 2, 2, 2], datatype=f32,
               **{k: "bn_" + k for k in params})
    for producer in ["x"] + ["bn_" + k for k in params]:
        g.add_edge(producer, "bn")
    return d


def test_a_pass_run_by_name_writes_back_into_the_drivers_own_objects():
    """The driver's graph, tensor_dict, orig_outputs list and relabeled_names dict are the objects a
    pass changes (other code holds references to them)."""
    d = _batchnorm_driver()
    outputs, relabeled, g = d.orig_outputs, d.relabeled_names, d.dz_nx_graph
    d.batchnorm_removal_optimization()
    # the output keeps its name, borne by the addition that now yields its value
    assert d.orig_outputs is outputs and outputs == ["bn"]
    assert d.relabeled_names is relabeled and relabeled == {"bn": "bn_add"}
    assert g.nodes["bn_mul"]["op"] == "mul" and g.nodes["bn"]["op"] == "add" and g.nodes["bn"]["y"] == "bn_offset"
    np.testing.assert_allclose(d.tensor_dict["bn_scale"], [2, 1])
    np.testing.assert_allclose(d.tensor_dict["bn_offset"], [-1, -1])
    assert "bn_mean" not in g and "bn_mean" in d.tensor_dict and "bn_add" not in g
    assert list(g.predecessors("bn_mul")) == ["x", "bn_scale"] and set(g.predecessors("bn")) == {"bn_mul", "bn_offset"}


def test_the_pipeline_and_python_stand_ins_see_each_others_changes():
    """The built-in passes of one pipeline run share one read of the driver's state: a Python
    callable standing in for a step sees, in the driver's own objects, what the passes before it
    changed, and the passes after it see what it changed (here a new relabeled_names dict)."""
    d = _batchnorm_driver()
    outputs, seen = d.orig_outputs, []

    def before():   # step 14, before the batch-normalisation removal
        d.relabeled_names = {"earlier": "renamed"}

    def after():    # step 18
        seen.append((list(d.orig_outputs), dict(d.relabeled_names)))
    d.conv_activation_folding_optimization, d.matmul_add_optimization = before, after
    d.optimize()
    renamed = {"earlier": "renamed", "bn": "bn_add"}
    assert seen == [(["bn"], renamed)]
    assert d.orig_outputs is outputs and d.relabeled_names == renamed
    assert d.dz_nx_graph.nodes["bn"]["op"] == "add"


def test_batchnorm_removal_with_one_constant_for_all_four_parameters():
    """mean, variance, offset and scale all name one constant: the factor and the addend are
    distinct values, and x * factor + addend is what the normalisation computes."""
    from lumeta_oxa import _core
    d = optimizer.LumetaOptimizer.__new__(optimizer.LumetaOptimizer)
    d.dz_nx_graph, d.tensor_dict = _core.NxGraph(), _core.TensorDict()
    d.orig_inputs, d.orig_outputs, d.relabeled_names = ["x"], ["bn"], {}
    g, f32 = d.dz_nx_graph, np.dtype("float32")
    c, eps = np.array([2, 3], np.float32), np.array([0.5], np.float32)
    g.add_node("x", op="external", output_shape=[1, 2, 2, 2], datatype=f32)
    d.tensor_dict["c"], d.tensor_dict["eps"] = c, eps
    g.add_node("c", op="constant", output_shape=[2], datatype=f32)
    g.add_node("eps", op="constant", output_shape=[1], datatype=f32)
    g.add_node("bn", op="batch_normalization", input="x", output_shape=[1, 2, 2, 2], datatype=f32,
               mean="c", variance="c", offset="c", scale="c", epsilon="eps")
    for producer in ["x", "c", "eps"]:
        g.add_edge(producer, "bn")
    d.batchnorm_removal_optimization()
    x = np.random.default_rng(3).standard_normal([1, 2, 2, 2]).astype(np.float32)
    factor = np.asarray(d.tensor_dict[g.nodes["bn_mul"]["y"]])
    addend = np.asarray(d.tensor_dict[g.nodes["bn"]["y"]])
    np.testing.assert_allclose(x * factor + addend, c * (x - c) / np.sqrt(c + eps) + c, rtol=1e-5, atol=1e-6)
    assert "c" not in g and set(g.predecessors("bn")) == {"bn_mul", g.nodes["bn"]["y"]}


def _transpose_conv_model(tmp_path, padding, with_bias=True, k=3):
    """x [1, 3, 4, 2] -> TRANSPOSE_CONV (stride 2, a k x k kernel that is not symmetric, 3 output
    channels, a bias unless `with_bias` is false) -> y; `padding` 0 is SAME (output [1, 6, 8, 3]),
    1 VALID. Returns the path, the weights [out, H, W, in] and the bias."""
    from tflite_builder import ModelBuilder
    rng = np.random.default_rng(11)
    weights = rng.standard_normal([3, k, k, 2]).astype(np.float32)
    bias_v = rng.standard_normal(3).astype(np.float32)
    b = ModelBuilder()
    out_hw = [6, 8] if padding == 0 else [2 * 2 + k, 2 * 3 + k]
    x = b.add_tensor("x", [1, 3, 4, 2])
    shape = b.add_tensor("shape", [4], type="INT32", data=np.array([1] + out_hw + [3], np.int32))
    w = b.add_tensor("w", [3, k, k, 2], data=weights)
    operands = [shape, w, x]
    if with_bias:
        operands.append(b.add_tensor("bias", [3], data=bias_v))
    y = b.add_tensor("y", [1] + out_hw + [3])
    b.add_operator("TRANSPOSE_CONV", operands, [y],
                   options=("TransposeConvOptions", {"Padding": padding, "StrideW": 2, "StrideH": 2}))
    b.inputs, b.outputs = [x], [y]
    path = tmp_path / ("tconv%d.tflite" % padding)
    path.write_bytes(b.build())
    return path, weights, bias_v


def _scatter(x, w, bias, stride):
    """A transpose convolution without padding, as its definition reads: every input pixel adds
    its weighted kernel (weights [out, H, W, in]) into the output at `stride`."""
    n, h, wd, _ = x.shape
    co, kh, kw, _ = w.shape
    full = np.zeros((n, (h - 1) * stride + kh, (wd - 1) * stride + kw, co))
    for i in range(h):
        for j in range(wd):
            full[:, i * stride:i * stride + kh, j * stride:j * stride + kw, :] += np.einsum("nc,okjc->nkjo", x[:, i, j, :], w)
    return full + bias


def test_transpose_conv_filters_reach_the_file_turned(tmp_path):
    """The file holds transpose-convolution kernels turned by half a turn, so the evaluator
    computes the transpose convolution (a kernel that is not symmetric), also when the caller asks
    to skip the turn: that key is ignored (with a warning, test_optimizer_pipeline.py)."""
    path, w, bias = _transpose_conv_model(tmp_path, 1)
    feeds = random_inputs(path)
    ref = _scatter(np.asarray(feeds["x"], np.float64), w, bias, 2)
    for skip in (["conv_mul4"], ["conv_mul4", "transpose_conv_rotate"]):
        (out,) = run_converted(convert(path, skip), feeds).values()
        np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)


def test_a_padded_transpose_conv_agrees_with_armnn(tmp_path):
    import armnn_run
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    # Its parser takes no bias operand. A 4 x 4 kernel leaves the same amount to cut at either end
    # (for an odd amount, this Arm NN release and the TFLite kernels put the extra row at different
    # ends).
    path, _, _ = _transpose_conv_model(tmp_path, 0, with_bias=False, k=4)
    feeds = random_inputs(path)
    ref = armnn_run.run_reference(tmp_path, {"tconv": (path, feeds)})["tconv"]
    if isinstance(ref, str):
        pytest.skip("Arm NN's reference backend does not run it: " + ref)
    ours = run_converted(convert(path, ["conv_mul4"]), feeds)
    faults = {k: agree(ours[k], ref[k], "close") for k in ref}
    assert not any(faults.values()), faults


def _onnx_model(nodes, x_shape, out_shape, initializers=()):
    from onnx import TensorProto, helper
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
                              initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def _channel_shuffle(groups=2, c=8):
    """x [1, c, 4, 4] -> Reshape [1, groups, c / groups, 4, 4] -> Transpose [0, 2, 1, 3, 4] -> Reshape
    back: the channel shuffle between the branches of a ShuffleNet block."""
    from onnx import helper, numpy_helper
    shapes = [numpy_helper.from_array(np.array([1, groups, c // groups, 4, 4], np.int64), "s5"),
              numpy_helper.from_array(np.array([1, c, 4, 4], np.int64), "s4")]
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Reshape", ["r", "s5"], ["a"]),
             helper.make_node("Transpose", ["a"], ["t"], perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["t", "s4"], ["y"])]
    return _onnx_model(nodes, [1, c, 4, 4], [1, c, 4, 4], shapes), \
        lambda x: np.maximum(x, 0).reshape(1, groups, c // groups, 4, 4).transpose(0, 2, 1, 3, 4).reshape(1, c, 4, 4)


def _wide_concat(n=37):
    """x [1, 2, 4, 4] times n constants, joined on the channels: the concatenation of a DenseNet block."""
    from onnx import helper, numpy_helper
    factors = [numpy_helper.from_array(np.array(i + 1, np.float32), "k%d" % i) for i in range(n)]
    nodes = [helper.make_node("Mul", ["x", "k%d" % i], ["m%d" % i]) for i in range(n)]
    nodes.append(helper.make_node("Concat", ["m%d" % i for i in range(n)], ["y"], axis=1))
    return _onnx_model(nodes, [1, 2, 4, 4], [1, 2 * n, 4, 4], factors), \
        lambda x: np.concatenate([x * (i + 1) for i in range(n)], axis=1)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("build", [_channel_shuffle, _wide_concat], ids=["channel_shuffle", "wide_concat"])
def test_onnx_shuffles_and_wide_concats_keep_their_values(build, config, tmp_path):
    pytest.importorskip("lumeta_oxa.protolift")
    model, reference = build()
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    skip, panels = CONFIGS[config]
    with contextlib.redirect_stdout(io.StringIO()):
        d = optimizer.LumetaOptimizer(str(path), skip_optimizations=skip, panel_shuffle=panels,
                                      onnx_input_format="nchw")
        converted = oxa_eval.OxaModel(packforge.LumetaExporter(d, "m").run())
    assert all(len(layer.inputs) <= 16 for layer in converted.layers if layer.op == "concat")
    x = np.random.default_rng(4).standard_normal([d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim])
    ref = reference(x)
    (out,) = converted.run([x.transpose(0, 2, 3, 1).astype(np.float32)])
    # The importer keeps an output that no layout-aware layer produces in the model's NCHW order.
    expected = ref if list(out.shape) == list(ref.shape) else ref.transpose(0, 2, 3, 1)
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-5)


# ---- Small TFLite models on which a fold once changed what the model computes ----

Q8 = oxa_eval.quantise


def _conv_relu_mul_add():
    """CONV_2D with a fused RELU, then MUL and ADD by per-channel constants (what a convolution
    with an activation followed by a batch normalisation exports): the MUL's negative factors
    must act after the RELU."""
    from test_tflite_weighted import build, const, f32
    w, b = f32([4, 3, 3, 3], 1) * 0.5, f32([4], 2)
    k, a = np.array([-2, 0.5, -1, 3], np.float32), f32([4], 3)
    tensors = {"x": [1, 6, 6, 3], "w": const(w), "b": const(b), "c": [1, 4, 4, 4], "k": const(k),
               "m": [1, 4, 4, 4], "a": const(a), "y": [1, 4, 4, 4]}
    ops = [("CONV_2D", ["x", "w", "b"], ["c"], ("Conv2DOptions", {"Padding": 1, "StrideH": 1, "StrideW": 1,
                                                                 "FusedActivationFunction": 1})),
           ("MUL", ["c", "k"], ["m"], ("MulOptions", {})), ("ADD", ["m", "a"], ["y"], ("AddOptions", {}))]

    def reference(x):
        win = np.lib.stride_tricks.sliding_window_view(x, (3, 3), axis=(1, 2))  # [1, 4, 4, 3, 3, 3]
        conv = np.einsum("nhwcij,oijc->nhwo", win, w) + b
        return np.maximum(conv, 0) * k + a
    return build(tensors, ops), {"x": f32([1, 6, 6, 3], 4)}, lambda f: reference(f["x"].astype(np.float64))


def _mul_by_a_height_constant():
    """MUL of a [1, 4, 4, 4] tensor by a constant [1, 4, 1, 1], which broadcasts along the height."""
    from test_tflite_weighted import build, const, f32
    k = np.arange(1, 5, dtype=np.float32).reshape(1, 4, 1, 1)
    tensors = {"x": [1, 4, 4, 4], "k": const(k), "y": [1, 4, 4, 4]}
    ops = [("MUL", ["x", "k"], ["y"], ("MulOptions", {}))]
    return build(tensors, ops), {"x": f32([1, 4, 4, 4], 5)}, lambda f: f["x"] * k


def _int8_dense_then_sigmoid():
    """int8 FULLY_CONNECTED (output scale 0.004) then int8 LOGISTIC (scale 1/256, zero point -128):
    the sigmoid's range is not the dense layer's."""
    from test_tflite_weighted import build, const
    rng = np.random.default_rng(6)
    wq, bq = rng.integers(-127, 128, [6, 8]), rng.integers(-300, 300, [6])
    qx, qw, qfc, qy = (0.01, 3), (0.002, 0), (0.004, 0), (1 / 256, -128)
    tensors = {"x": dict(shape=[1, 8], type="INT8", quant=dict(scale=[qx[0]], zero_point=[qx[1]])),
               "w": const(wq, "INT8", dict(scale=[qw[0]], zero_point=[0])),
               "b": const(bq, "INT32", dict(scale=[qx[0] * qw[0]], zero_point=[0])),
               "fc": dict(shape=[1, 6], type="INT8", quant=dict(scale=[qfc[0]], zero_point=[qfc[1]])),
               "y": dict(shape=[1, 6], type="INT8", quant=dict(scale=[qy[0]], zero_point=[qy[1]]))}
    ops = [("FULLY_CONNECTED", ["x", "w", "b"], ["fc"], ("FullyConnectedOptions", {})),
           ("LOGISTIC", ["fc"], ["y"], None)]

    def reference(f):
        x = (f["x"].astype(np.float64) - qx[1]) * qx[0]
        fc = Q8(x @ (wq * qw[0]).T + bq * qx[0] * qw[0], qfc[0], qfc[1], np.int8)
        return Q8(1 / (1 + np.exp(-(fc - qfc[1]) * qfc[0])), qy[0], qy[1], np.int8)
    x = np.random.default_rng(7).integers(-128, 128, [1, 8]).astype(np.int8)
    return build(tensors, ops), {"x": x}, reference


def _pool_between_reshapes_in_float():
    """int8 x -> DEQUANTIZE -> RESHAPE -> AVERAGE_POOL_2D -> RESHAPE -> QUANTIZE: the pool and
    both reshapes can run on the codes."""
    from test_tflite_weighted import build, ints
    qx, qy = (0.5, 1), (0.25, -3)
    tensors = {"x": dict(shape=[1, 4, 4, 2], type="INT8", quant=dict(scale=[qx[0]], zero_point=[qx[1]])),
               "f": [1, 4, 4, 2], "s1": ints([1, 4, 2, 4]), "r1": [1, 4, 2, 4], "p": [1, 2, 1, 4],
               "s2": ints([1, 8]), "r2": [1, 8],
               "y": dict(shape=[1, 8], type="INT8", quant=dict(scale=[qy[0]], zero_point=[qy[1]]))}
    ops = [("DEQUANTIZE", ["x"], ["f"], None), ("RESHAPE", ["f", "s1"], ["r1"], None),
           ("AVERAGE_POOL_2D", ["r1"], ["p"], ("Pool2DOptions", {"FilterHeight": 2, "FilterWidth": 2,
                                                                 "StrideH": 2, "StrideW": 2, "Padding": 1})),
           ("RESHAPE", ["p", "s2"], ["r2"], None), ("QUANTIZE", ["r2"], ["y"], None)]

    def reference(f):
        r = ((f["x"].astype(np.float64) - qx[1]) * qx[0]).reshape(1, 4, 2, 4)
        pooled = r.reshape(1, 2, 2, 1, 2, 4).mean(axis=(2, 4))
        return Q8(pooled.reshape(1, 8), qy[0], qy[1], np.int8)
    x = np.random.default_rng(8).integers(-128, 128, [1, 4, 4, 2]).astype(np.int8)
    return build(tensors, ops), {"x": x}, reference


def _pool_runs_on_codes(model):
    (pool,) = [layer for layer in model.layers if layer.op == "pool2d"]
    return pool.quantised


@pytest.mark.parametrize("build, check", [
    (_conv_relu_mul_add, None),
    (_mul_by_a_height_constant, None),
    (_int8_dense_then_sigmoid, None),
    (_pool_between_reshapes_in_float, _pool_runs_on_codes),
], ids=["conv_relu_mul_add", "mul_by_a_height_constant", "int8_dense_then_sigmoid", "pool_between_reshapes"])
def test_small_models_keep_their_values_through_the_passes(build, check):
    """Converted with the default passes and run by the .oxa evaluator, each model computes its
    numpy meaning (codes within one step for quantised outputs)."""
    model_bytes, feeds, reference = build()
    converted = convert(model_bytes, ["conv_mul4"])
    (out,) = run_converted(converted, feeds).values()
    assert agree(out, reference(feeds), "close") is None, agree(out, reference(feeds), "close")
    if check:
        assert check(converted)


@pytest.mark.parametrize("call", [
    lambda d: d.rewire_out_edges("s", "x"),
    lambda d: d.rewire_out_edges(new_node="x", previous_node="s"),
], ids=["by_position", "by_keyword"])
def test_rewire_out_edges_hands_the_consumers_over(call):
    """x -> ADD(x, c) = s -> RELU = y; handing s's consumers to x leaves y = relu(x), which the
    converted file computes."""
    from test_tflite_weighted import build, const, f32
    c = f32([1, 4], 9)
    model = build({"x": [1, 4], "c": const(c), "s": [1, 4], "y": [1, 4]},
                  [("ADD", ["x", "c"], ["s"], ("AddOptions", {})), ("RELU", ["s"], ["y"], None)])
    with contextlib.redirect_stdout(io.StringIO()):
        d = optimizer.LumetaOptimizer(model)
        assert call(d) is None
        g = d.dz_nx_graph
        assert g.nodes["y"]["x"] == "x" and list(g.successors("s")) == [] and "s" in g
        x = f32([1, 4], 10)
        (out,) = oxa_eval.OxaModel(packforge.LumetaExporter(d, "m").run()).run([x])
    np.testing.assert_allclose(out, np.maximum(x, 0), rtol=1e-6)


def test_rewire_out_edges_refuses_what_would_break_the_graph():
    from lumeta_oxa import _core
    d = optimizer.LumetaOptimizer.__new__(optimizer.LumetaOptimizer)
    d.dz_nx_graph = g = _core.NxGraph()
    g.add_node("x", op="external", output_shape=[2])
    g.add_node("r", op="relu", x="x", output_shape=[2])
    g.add_edge("x", "r")
    with pytest.raises(KeyError, match="nope"):
        d.rewire_out_edges("x", "nope")
    with pytest.raises(ValueError, match="to the node itself"):
        d.rewire_out_edges("x", "x")
    with pytest.raises(ValueError, match="which reads it"):
        d.rewire_out_edges(previous_node="x", new_node="r")
    assert g.nodes["r"]["x"] == "x" and list(g.successors("x")) == ["r"]
