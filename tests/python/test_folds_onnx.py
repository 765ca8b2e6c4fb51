"""Import-time folds against the ONNX backend tests' expected outputs: each test's inputs become
the constants of a one-operator TFLite model, and the folded value of every output must equal the
test's output (to float tolerance for the transcendental functions, exactly otherwise)."""
import glob
import os

import numpy as np
import pytest

from lumeta_oxa.flatlift import Flatlift
from tflite_builder import single_operator_model

onnx = pytest.importorskip("onnx")
from onnx import numpy_helper  # noqa: E402

NODE_DATA = "/usr/share/libonnx-testdata/data/node"

# Backend tests whose semantics the TFLite operator shares.
CASES = [
    *["transpose_all_permutations_%d" % i for i in range(6)],
    "reshape_extended_dims", "reshape_negative_dim", "reshape_negative_extended_dims", "reshape_one_dim",
    "reshape_reduced_dims", "reshape_reordered_all_dims", "reshape_reordered_last_dims",
    "reshape_zero_and_negative_dim", "reshape_zero_dim",
    "squeeze", "squeeze_negative_axes",
    "unsqueeze_axis_0", "unsqueeze_axis_1", "unsqueeze_axis_2", "unsqueeze_axis_3", "unsqueeze_negative_axes",
    "slice", "slice_default_axes", "slice_default_steps", "slice_end_out_of_bounds", "slice_neg",
    "slice_negative_axes", "slice_start_out_of_bounds",
    "split_equal_parts_1d", "split_equal_parts_2d", "split_equal_parts_default_axis",
    "split_variable_parts_1d", "split_variable_parts_2d", "split_variable_parts_default_axis",
    "hardswish", "dequantizelinear", "dequantizelinear_axis",
    "exp", "exp_example", "abs", "floor", "floor_example", "tanh", "tanh_example", "sigmoid", "sigmoid_example",
    "add_bcast", "mul_bcast", "div_bcast",
]

TYPES = {np.dtype(np.float32): "FLOAT32", np.dtype(np.uint8): "UINT8", np.dtype(np.int8): "INT8",
         np.dtype(np.int32): "INT32", np.dtype(np.int64): "INT64"}
UNARY = {"Exp": "EXP", "Abs": "ABS", "Floor": "FLOOR", "Tanh": "TANH", "Sigmoid": "LOGISTIC", "HardSwish": "HARD_SWISH"}
BINARY = {"Add": ("ADD", "AddOptions"), "Mul": ("MUL", "MulOptions"), "Div": ("DIV", "DivOptions")}


def const(name, a, quant=None):
    a = np.asarray(a)
    return dict(name=name, shape=list(a.shape), type=TYPES[a.dtype], data=a, quant=quant)


def ints(name, values):
    return const(name, np.clip(np.asarray(values, np.int64), -2**31, 2**31 - 1).astype(np.int32))


def tflite_operator(node, ins):
    """(operator code, input tensors, options) standing for the ONNX node on inputs `ins`."""
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
    x = ins[0]
    if node.op_type in UNARY:
        return UNARY[node.op_type], [const("x", x)], None
    if node.op_type in BINARY:
        code, table = BINARY[node.op_type]
        return code, [const("x", x), const("y", ins[1])], (table, {"FusedActivationFunction": 0})
    if node.op_type == "Transpose":
        return "TRANSPOSE", [const("x", x), ints("perm", attrs["perm"])], None
    if node.op_type == "Reshape":
        return "RESHAPE", [const("x", x), ints("shape", ins[1])], None
    if node.op_type == "Squeeze":
        return "SQUEEZE", [const("x", x)], ("SqueezeOptions", {"SqueezeDims": [int(a) for a in ins[1]]})
    if node.op_type == "Unsqueeze":
        return "EXPAND_DIMS", [const("x", x), ints("axis", ins[1] if len(ins) > 1 else attrs["axes"])], None
    if node.op_type == "Slice":
        r = x.ndim
        axes = [a % r for a in (ins[3] if len(ins) > 3 else range(len(ins[1])))]
        steps = ins[4] if len(ins) > 4 else [1] * len(axes)
        begin, end, strides = [0] * r, list(x.shape), [1] * r
        for a, b, e, s in zip(axes, ins[1], ins[2], steps):
            begin[a], end[a], strides[a] = b, e, s
        return "STRIDED_SLICE", [const("x", x), ints("begin", begin), ints("end", end), ints("strides", strides)], \
            ("StridedSliceOptions", {})
    if node.op_type == "Split":
        axis = attrs.get("axis", 0)
        if len(ins) > 1:
            return "SPLIT_V", [const("x", x), ints("sizes", ins[1]), ints("axis", [axis])], None
        return "SPLIT", [ints("axis", [axis]), const("x", x)], None
    if node.op_type == "DequantizeLinear":
        scale, zp = np.atleast_1d(ins[1]), np.atleast_1d(ins[2])
        quant = dict(scale=list(scale), zero_point=list(zp.astype(np.int64)),
                     quantized_dimension=attrs.get("axis", 1) if scale.size > 1 else 0)
        return "DEQUANTIZE", [const("x", x, quant)], None
    raise AssertionError(node.op_type)


@pytest.mark.parametrize("case", CASES)
def test_fold_matches_backend_test(case):
    d = os.path.join(NODE_DATA, "test_" + case)
    if not os.path.isdir(d):
        pytest.skip("ONNX backend test data not installed (libonnx-testdata)")
    node = onnx.load(os.path.join(d, "model.onnx")).graph.node[0]
    load = lambda kind: [numpy_helper.to_array(onnx.load_tensor(f))
                         for f in sorted(glob.glob(os.path.join(d, "test_data_set_0", kind + "_*.pb")))]
    ins, expected = load("input"), load("output")
    code, inputs, options = tflite_operator(node, ins)
    outputs = [dict(name="out%d" % k, shape=list(e.shape), type=TYPES[e.dtype]) for k, e in enumerate(expected)]
    fl = Flatlift(single_operator_model(code, inputs, outputs, options))
    graph, _, out_names = fl.run()
    assert out_names == [o["name"] for o in outputs]
    for name, e in zip(out_names, expected):
        node_data = graph.nodes[name]
        assert node_data["op"] == "constant"
        got = node_data["np_tensor"]
        assert got.dtype == e.dtype and got.shape == e.shape and list(node_data["output_shape"]) == list(e.shape)
        if e.dtype.kind == "f" and code not in ("TRANSPOSE", "RESHAPE", "SQUEEZE", "EXPAND_DIMS",
                                                 "STRIDED_SLICE", "SPLIT", "SPLIT_V", "ABS", "FLOOR"):
            np.testing.assert_allclose(got, e, rtol=2e-6, atol=1e-7)
        else:
            np.testing.assert_array_equal(got, e)
