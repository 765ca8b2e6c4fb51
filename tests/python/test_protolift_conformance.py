"""ONNX backend tests (Debian's libonnx-testdata) that the importer must take: one name per line in
onnx_conformance.txt (a node test's name, or a path under the data folder such as
pytorch-converted/<name>). Shapes before clean-up are held against onnx's own shape inference, and
every import leaves a sound graph."""
import pathlib

import numpy as np
import onnx
import onnx.numpy_helper
import onnx.shape_inference
import pytest

from lumeta_oxa import _core
from lumeta_oxa.protolift import Protolift

DATA = pathlib.Path("/usr/share/libonnx-testdata/data")
BACKEND = DATA / "node"
LIST = pathlib.Path(__file__).with_name("onnx_conformance.txt")
NAMES = [n.strip() for n in LIST.read_text().splitlines() if n.strip() and not n.startswith("#")]


def data_dir(name):
    return DATA / name if "/" in name else BACKEND / name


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
    path = data_dir(name) / "model.onnx"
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
    missing = [n for n in NAMES if not (data_dir(n) / "model.onnx").exists()]
    if BACKEND.exists():
        assert missing == []


# Listed tests that import but do not convert end to end yet, by prefix, with the reason.
NOT_EVALUATED = {
    "test_shape": "the exporter does not write int64 constants",
    "test_transpose": "a transpose of a graph input is folded into the input, which then takes the permuted layout",
}
# Listed tests whose operator has no layer in the model file (a cast of data computed at run time,
# a clip other than relu6): the conversion is refused naming the output.
REFUSED = ("test_cast", "test_castlike", "test_clip")


def _tensor(path):
    t = onnx.TensorProto()
    t.ParseFromString(path.read_bytes())
    return onnx.numpy_helper.to_array(t)


@pytest.mark.parametrize("name", NAMES)
def test_backend_model_computes_its_expected_outputs(name):
    """The converted .oxa file, run by the numpy evaluator on the test's inputs, gives its outputs
    (within 1e-4 of the output's range). 4-D models are imported as NCHW and
    take and give NHWC data."""
    reason = next((r for prefix, r in NOT_EVALUATED.items() if name.startswith(prefix)), None)
    if reason:
        pytest.skip(reason)
    d = data_dir(name)
    if not d.exists():
        pytest.skip("backend test data not installed")
    if name.startswith(REFUSED):
        with pytest.raises(ValueError, match="^The output '.*' is computed from operators that were not imported$"):
            check_computes(d, onnx.load(str(d / "model.onnx")), d / "model.onnx")
        return
    check_computes(d, onnx.load(str(d / "model.onnx")), d / "model.onnx")


# Backend tests whose second and later inputs are shapes, axes, indices, weights or quantisation
# parameters, which the importer needs as constants: with those inputs made initialisers holding
# the values of test_data_set_0, the model converts and computes the test's outputs.
FROZEN = [
    "test_basic_conv_with_padding", "test_basic_conv_without_padding", "test_constant_pad",
    "test_conv_with_autopad_same", "test_conv_with_strides_and_asymmetric_padding", "test_conv_with_strides_no_padding",
    "test_conv_with_strides_padding", "test_dequantizelinear", "test_dequantizelinear_axis",
    "test_expand_dim_changed", "test_expand_dim_unchanged", "test_gemm_all_attributes", "test_gemm_alpha",
    "test_gemm_beta", "test_qlinearconv", "test_qlinearmatmul_2D", "test_qlinearmatmul_3D", "test_quantizelinear",
    "test_quantizelinear_axis", "test_reshape_extended_dims", "test_reshape_negative_dim",
    "test_reshape_negative_extended_dims", "test_reshape_one_dim", "test_reshape_reduced_dims",
    "test_reshape_reordered_all_dims", "test_reshape_reordered_last_dims", "test_reshape_zero_and_negative_dim",
    "test_reshape_zero_dim", "test_resize_downsample_scales_nearest", "test_resize_upsample_scales_linear",
    "test_resize_upsample_scales_linear_align_corners", "test_resize_upsample_scales_nearest",
    "test_resize_upsample_sizes_nearest", "test_slice", "test_slice_default_axes", "test_slice_default_steps",
    "test_slice_end_out_of_bounds", "test_slice_neg", "test_slice_negative_axes", "test_split_variable_parts_1d",
    "test_split_variable_parts_2d", "test_split_variable_parts_default_axis", "test_squeeze", "test_squeeze_negative_axes",
    "test_unsqueeze_axis_0",
    "test_unsqueeze_axis_1", "test_unsqueeze_axis_2", "test_unsqueeze_negative_axes", "test_unsqueeze_three_axes", "test_unsqueeze_two_axes",
    "test_unsqueeze_unsorted_axes", "test_upsample_nearest",
]


@pytest.mark.parametrize("name", FROZEN)
def test_backend_model_with_constant_operands_computes_its_expected_outputs(name, tmp_path):
    d = BACKEND / name
    if not d.exists():
        pytest.skip("backend test data not installed")
    check_computes(d, *frozen(d, tmp_path))


def frozen(d, tmp_path):
    """The backend test's model with its second and later inputs made initialisers holding the
    values of test_data_set_0, and the path it is saved under."""
    model = onnx.load(str(d / "model.onnx"))
    for k, vi in enumerate(model.graph.input[1:], 1):
        model.graph.initializer.append(onnx.numpy_helper.from_array(_tensor(d / "test_data_set_0" / f"input_{k}.pb"),
                                                                    vi.name))
    del model.graph.input[1:]
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    return model, path


# The other Resize backend tests sample in ways the resize layer cannot (docs/format.md §5.18): each
# is refused, naming the node and the attribute at fault.
RESIZE_REFUSED = {
    "test_resize_downsample_scales_cubic": "its mode 'cubic' has no layer",
    "test_resize_downsample_scales_cubic_A_n0p5_exclude_outside": "its mode 'cubic' has no layer",
    "test_resize_downsample_scales_cubic_align_corners": "its mode 'cubic' has no layer",
    "test_resize_downsample_scales_linear": "through its scales,",
    # the test's outputs take the resized length as 4 x 0.6 = 2.4, the definition as 2
    "test_resize_downsample_scales_linear_align_corners": "through its scales,",
    "test_resize_downsample_sizes_cubic": "its mode 'cubic' has no layer",
    "test_resize_downsample_sizes_linear_pytorch_half_pixel": "through its coordinate_transformation_mode,",
    "test_resize_downsample_sizes_nearest": "through its nearest_mode,",
    "test_resize_downsample_sizes_nearest_tf_half_pixel_for_nn": "through its nearest_mode,",
    "test_resize_tf_crop_and_resize": "crop and resize is not supported",
    "test_resize_upsample_scales_cubic": "its mode 'cubic' has no layer",
    "test_resize_upsample_scales_cubic_A_n0p5_exclude_outside": "its mode 'cubic' has no layer",
    "test_resize_upsample_scales_cubic_align_corners": "its mode 'cubic' has no layer",
    "test_resize_upsample_scales_cubic_asymmetric": "its mode 'cubic' has no layer",
    "test_resize_upsample_sizes_cubic": "its mode 'cubic' has no layer",
    "test_resize_upsample_sizes_nearest_ceil_half_pixel": "through its nearest_mode,",
    "test_resize_upsample_sizes_nearest_floor_align_corners": "through its nearest_mode,",
    "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric": "through its nearest_mode,",
}


def test_every_resize_backend_test_is_converted_or_refused():
    names = {p.name for p in BACKEND.glob("test_resize_*")}
    if BACKEND.exists():
        assert names == set(RESIZE_REFUSED) | {n for n in FROZEN if n.startswith("test_resize_")}


@pytest.mark.parametrize("name", list(RESIZE_REFUSED))
def test_resize_backend_test_the_layer_cannot_compute_is_refused(name, tmp_path):
    d = BACKEND / name
    if not d.exists():
        pytest.skip("backend test data not installed")
    with pytest.raises(ValueError, match="^The output 'Y' has no node in the imported graph") as e:
        check_computes(d, *frozen(d, tmp_path))
    assert "Resize (node 'Y': " + RESIZE_REFUSED[name] in e.value.__notes__[0]


def check_computes(d, model, path):
    import contextlib
    import io

    import oxa_eval
    from lumeta_oxa import optimizer, packforge

    four = any(len(vi.type.tensor_type.shape.dim) == 4 for vi in model.graph.input)
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format="nchw" if four else "none")
        g = opt.dz_nx_graph
        converted = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    initialisers = {i.name for i in model.graph.initializer}
    feeds = {}
    for k, vi in enumerate(v for v in model.graph.input if v.name not in initialisers):
        a = _tensor(d / "test_data_set_0" / f"input_{k}.pb")
        shape = g.nodes[vi.name]["output_shape"]
        if a.ndim == 4 and list(a.shape) != shape:
            a = a.transpose(0, 2, 3, 1)
        assert list(a.shape) == shape
        feeds[vi.name] = a
    outputs = converted.run([feeds[converted.layers[i].name] for i in converted.inputs])
    got = {converted.layers[i].name: o for i, o in zip(converted.outputs, outputs)}
    for k, vi in enumerate(model.graph.output):
        ref = _tensor(d / "test_data_set_0" / f"output_{k}.pb")
        if ref.ndim == 4 and g.nodes[vi.name]["format"] == "nhwc":
            ref = ref.transpose(0, 2, 3, 1)
        ours = np.asarray(got[vi.name]).reshape(ref.shape).astype(np.float64)
        tol = 1e-4 * max(float(np.ptp(ref)), float(np.abs(ref).max()), 1e-6) if ref.size else 0
        assert np.max(np.abs(ours - ref), initial=0) <= tol, vi.name
