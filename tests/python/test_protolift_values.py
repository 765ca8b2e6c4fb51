"""ONNX forms whose meaning depends on the operator set version, on a per-channel axis, on the NCHW
layout of an operator or on an unusual operand, converted end to end: each model is written with
onnx.helper, converted to .oxa, run by the numpy evaluator of oxa_eval.py and compared with what
numpy or torch computes from the same inputs by the ONNX definition of the operators. Models that
cannot be converted end in one error that names the tensor and the reason."""
import contextlib
import io
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import oxa_eval
from lumeta_oxa import optimizer, packforge

torch = pytest.importorskip("torch")

RNG = np.random.default_rng(34)


def f32(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def vi(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def init(name, value, dtype=None):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def model(nodes, inputs, outputs, inits=(), opset=13):
    """A model of default-domain operator set `opset`; `inputs` maps names to arrays (their shapes
    declared), `outputs` lists names."""
    g = helper.make_graph(nodes, "g", [vi(n, list(a.shape)) for n, a in inputs.items()],
                          [vi(o, None) for o in outputs], list(inits))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])


def convert(tmp_path, m, input_format="none", **options):
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format=input_format, **options)
        return oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())


def nhwc(a):
    return a.transpose(0, 2, 3, 1)


def laid_out(a, shape):
    """`a` (in the ONNX layout) as the .oxa file holds it: as it is, or NHWC when the file's shape
    is the NHWC one."""
    if list(a.shape) == list(shape) or a.ndim != 4:
        return a
    assert list(nhwc(a).shape) == list(shape), (a.shape, shape)
    return nhwc(a)


def run_converted(om, feeds):
    """The .oxa model's outputs in the model's order (real values and the file's shape), each input
    fed by name and laid out as the file wants it."""
    ins = [laid_out(feeds[om.layers[i].name], om.layers[i].shape) for i in om.inputs]
    return [(om.real(o, i), om.layers[i].shape) for i, o in zip(om.outputs, om.run(ins))]


# ---- references: the ONNX definitions in numpy and torch ----

def softmax(x, axes):
    e = np.exp(x - x.max(axis=axes, keepdims=True))
    return e / e.sum(axis=axes, keepdims=True)


def resize_linear(x, out_hw, coordinate):
    """Bilinear resize of the last two axes; `coordinate(i, n_in, n_out)` gives the source position
    of output index i; positions are held within the input, as ONNX does for linear sampling."""
    for axis, n_out in ((2, out_hw[0]), (3, out_hw[1])):
        n_in = x.shape[axis]
        src = np.clip(coordinate(np.arange(n_out, dtype=np.float64), n_in, n_out), 0, n_in - 1)
        lo = np.floor(src).astype(int)
        hi = np.minimum(lo + 1, n_in - 1)
        shape = [1] * x.ndim
        shape[axis] = n_out
        frac = (src - lo).reshape(shape)
        x = np.take(x, lo, axis=axis) * (1 - frac) + np.take(x, hi, axis=axis) * frac
    return x


def asymmetric(i, n_in, n_out):
    return i * n_in / n_out


def fake_quant(x, scale, zero, axis):
    shape = [1] * x.ndim
    shape[axis] = -1
    s, z = scale.reshape(shape), zero.reshape(shape).astype(np.float64)
    return (np.clip(np.rint(x / s) + z, 0, 255) - z) * s


def torch_conv(x, w, groups=1, padding=0):
    return torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(w), groups=groups,
                                      padding=padding).numpy()


# ---- the cases: (model, feeds, reference outputs by name, input format) ----

def softmax_case(opset, axis, shape):
    x = f32(*shape)
    attrs = {} if axis is None else {"axis": axis}
    m = model([helper.make_node("Softmax", ["x"], ["y"], **attrs)], {"x": x}, ["y"], opset=opset)
    if opset < 13:
        a = 1 if axis is None else axis % len(shape)
        ref = softmax(x.reshape(int(np.prod(shape[:a])), -1), (1,)).reshape(shape)
    else:
        ref = softmax(x, (-1 if axis is None else axis,))
    return m, {"x": x}, {"y": ref}


def reduce_mean_18(axes, noop):
    x = f32(1, 4, 3, 5)
    ins = ["x"] + (["axes"] if axes is not None else [])
    inits = [] if axes is None else [init("axes", axes, np.int64)]
    m = model([helper.make_node("ReduceMean", ins, ["y"], noop_with_empty_axes=noop)], {"x": x}, ["y"], inits, 18)
    ref = x if axes is None and noop else x.mean(axis=None if axes is None else tuple(axes), keepdims=True)
    return m, {"x": x}, {"y": ref}


def resize_10_linear():
    x = f32(1, 2, 3, 4)
    m = model([helper.make_node("Resize", ["x", "s"], ["y"], mode="linear")], {"x": x}, ["y"],
              [init("s", [1, 1, 2, 2], np.float32)], 10)
    return m, {"x": x}, {"y": resize_linear(x.astype(np.float64), (6, 8), asymmetric)}


def resize_pytorch_half_pixel():
    x = f32(1, 2, 3, 4)
    m = model([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="linear",
                                coordinate_transformation_mode="pytorch_half_pixel")],
              {"x": x}, ["y"], [init("sz", [1, 2, 5, 7], np.int64)], 13)
    ref = torch.nn.functional.interpolate(torch.from_numpy(x), size=(5, 7), mode="bilinear", align_corners=False)
    return m, {"x": x}, {"y": ref.numpy()}


def upsample(opset):
    x = f32(1, 2, 3, 4)
    scales = [1, 1, 2, 3]
    if opset < 9:
        node, inits = helper.make_node("Upsample", ["x"], ["y"], scales=[float(s) for s in scales]), []
    else:
        node, inits = helper.make_node("Upsample", ["x", "s"], ["y"]), [init("s", scales, np.float32)]
    ref = x.repeat(2, axis=2).repeat(3, axis=3)
    return model([node], {"x": x}, ["y"], inits, opset), {"x": x}, {"y": ref}


def split_18_uneven():
    x = f32(2, 7)
    m = model([helper.make_node("Split", ["x"], ["a", "b", "c"], axis=1, num_outputs=3)], {"x": x}, ["a", "b", "c"],
              opset=18)
    return m, {"x": x}, {"a": x[:, :3], "b": x[:, 3:6], "c": x[:, 6:]}


def pad_18_axes():
    x = f32(1, 2, 4, 5)
    m = model([helper.make_node("Pad", ["x", "p", "v", "ax"], ["y"])], {"x": x}, ["y"],
              [init("p", [1, 2, 0, 3], np.int64), init("v", 0.5, np.float32), init("ax", [2, -1], np.int64)], 18)
    return m, {"x": x}, {"y": np.pad(x, [(0, 0), (0, 0), (1, 0), (2, 3)], constant_values=0.5)}


def qdq_2d_axis_1():
    x = f32(4, 6)
    s, z = np.linspace(0.01, 0.06, 6).astype(np.float32), np.arange(120, 126).astype(np.uint8)
    m = model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
               helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)], {"x": x}, ["y"],
              [init("s", s), init("z", z)])
    return m, {"x": x}, {"y": fake_quant(x, s, z, 1)}


def qdq_matmul_per_column(k, n):
    x = f32(2, k)
    w = RNG.integers(-100, 100, size=[k, n]).astype(np.int8)
    s = np.linspace(0.5, 2.0, n).astype(np.float32)
    m = model([helper.make_node("DequantizeLinear", ["w", "s", "z"], ["wd"], axis=1),
               helper.make_node("MatMul", ["x", "wd"], ["y"])], {"x": x}, ["y"],
              [init("w", w), init("s", s), init("z", np.zeros(n, np.int8))])
    return m, {"x": x}, {"y": x @ (w * s)}


def pool_of_unlabelled_input(op):
    x = f32(1, 3, 6, 8)
    attrs = {} if op == "GlobalAveragePool" else {"kernel_shape": [2, 2], "strides": [2, 2]}
    m = model([helper.make_node(op, ["x"], ["y"], **attrs)], {"x": x}, ["y"])
    t = torch.from_numpy(x)
    ref = {"MaxPool": lambda: torch.nn.functional.max_pool2d(t, 2),
           "AveragePool": lambda: torch.nn.functional.avg_pool2d(t, 2),
           "GlobalAveragePool": lambda: t.mean(dim=(2, 3), keepdim=True)}[op]()
    return m, {"x": x}, {"y": ref.numpy()}


def pool_after_reshape():
    x, w = f32(1, 3, 8, 6), f32(4, 3, 1, 1)
    m = model([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Reshape", ["c", "s"], ["r"]),
               helper.make_node("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], {"x": x}, ["y"],
              [init("w", w), init("s", [1, 8, 4, 6], np.int64)])
    r = torch.from_numpy(torch_conv(x, w).reshape(1, 8, 4, 6))
    return m, {"x": x}, {"y": torch.nn.functional.max_pool2d(r, 2).numpy()}, "nchw"


def resize_of_unlabelled_input():
    x = f32(1, 3, 4, 5)
    m = model([helper.make_node("Resize", ["x", "", "sc"], ["y"], mode="nearest")], {"x": x}, ["y"],
              [init("sc", [1, 1, 2, 2], np.float32)])
    return m, {"x": x}, {"y": x.repeat(2, axis=2).repeat(2, axis=3)}


def batchnorm_of_unlabelled_input():
    x = f32(1, 3, 4, 5)
    s, b, mu, var = f32(3), f32(3), f32(3), np.abs(f32(3)) + 0.5
    m = model([helper.make_node("BatchNormalization", ["x", "s", "b", "mu", "var"], ["y"])], {"x": x}, ["y"],
              [init("s", s), init("b", b), init("mu", mu), init("var", var)])
    c = lambda v: v.reshape(1, 3, 1, 1)  # noqa: E731
    return m, {"x": x}, {"y": (x - c(mu)) / np.sqrt(c(var) + 1e-5) * c(s) + c(b)}


def unsqueeze_vector():
    x = f32(5)
    m = model([helper.make_node("Unsqueeze", ["x", "a"], ["u"]), helper.make_node("Softmax", ["u"], ["y"], axis=0)],
              {"x": x}, ["y"], [init("a", [0], np.int64)])
    return m, {"x": x}, {"y": np.ones([1, 5])}


def slice_huge_step():
    x = f32(2, 6)
    big = np.iinfo(np.int64).max
    m = model([helper.make_node("Slice", ["x", "b", "e", "a", "st"], ["y"])], {"x": x}, ["y"],
              [init("b", [1], np.int64), init("e", [big], np.int64), init("a", [1], np.int64),
               init("st", [big], np.int64)])
    return m, {"x": x}, {"y": x[:, 1::big]}


def grouped_conv():
    x, w, b = f32(1, 4, 6, 5), f32(6, 2, 3, 3), f32(6)
    m = model([helper.make_node("Conv", ["x", "w", "b"], ["y"], group=2, pads=[1, 1, 1, 1])], {"x": x}, ["y"],
              [init("w", w), init("b", b)])
    return m, {"x": x}, {"y": torch_conv(x, w, 2, 1) + b.reshape(1, 6, 1, 1)}, "nchw"


def negative_pad(pads):
    x = f32(1, 3, 8, 7)
    m = model([helper.make_node("Pad", ["x", "p"], ["y"])], {"x": x}, ["y"], [init("p", pads, np.int64)])
    head, tail = pads[:4], pads[4:]
    crop = tuple(slice(max(-h, 0), x.shape[k] - max(-t, 0)) for k, (h, t) in enumerate(zip(head, tail)))
    ref = np.pad(x[crop], [(max(h, 0), max(t, 0)) for h, t in zip(head, tail)])
    return m, {"x": x}, {"y": ref}


def filter_from(how):
    x, w = f32(1, 3, 6, 5), f32(4, 3, 3, 3)
    nodes, inits = {
        "Identity": ([helper.make_node("Identity", ["w0"], ["w"])], [init("w0", w)]),
        "Cast": ([helper.make_node("Cast", ["w0"], ["w"], to=TensorProto.FLOAT)], [init("w0", w.astype(np.float16))]),
        "Mul": ([helper.make_node("Mul", ["w0", "two"], ["w"])], [init("w0", w / 2), init("two", 2.0, np.float32)]),
    }[how]
    if how == "Cast":
        w = w.astype(np.float16).astype(np.float32)
    m = model(nodes + [helper.make_node("Conv", ["x", "w"], ["y"])], {"x": x}, ["y"], inits)
    return m, {"x": x}, {"y": torch_conv(x, w)}, "nchw"


def unused_input():
    x, u = f32(2, 3), f32(2, 3)
    m = model([helper.make_node("Relu", ["x"], ["y"])], {"x": x, "unused": u}, ["y"])
    return m, {"x": x, "unused": u}, {"y": np.maximum(x, 0)}


def initialiser_as_output():
    x, c = f32(2, 3), f32(2, 3)
    m = model([helper.make_node("Relu", ["x"], ["y"])], {"x": x}, ["c"], [init("c", c)])
    return m, {"x": x}, {"c": c}


def lower_rank_constant(shape, quantised=False):
    """Data converted to NHWC (the input is labelled NCHW) meets a constant of lower rank, which
    lines up with the trailing NCHW axes."""
    x, c = f32(1, 3, 4, 5), f32(*shape)
    if not quantised:
        m = model([helper.make_node("Add", ["x", "c"], ["y"])], {"x": x}, ["y"], [init("c", c)])
        return m, {"x": x}, {"y": x + c}, "nchw"
    # int8 per channel along the constant's first axis
    s = np.linspace(0.01, 0.03, shape[0]).astype(np.float32)
    q = RNG.integers(-100, 100, size=shape).astype(np.int8)
    m = model([helper.make_node("DequantizeLinear", ["q", "s", "z"], ["c"], axis=0),
               helper.make_node("Add", ["x", "c"], ["y"])], {"x": x}, ["y"],
              [init("q", q), init("s", s), init("z", np.zeros(shape[0], np.int8))])
    return m, {"x": x}, {"y": x + q * s.reshape([-1] + [1] * (len(shape) - 1))}, "nchw"


def ceil_mode_pool(op, size, kernel, stride, pads):
    x = f32(1, 3, size, size)
    attrs = dict(kernel_shape=[kernel] * 2, strides=[stride] * 2, pads=[pads] * 4, ceil_mode=1)
    if op == "AveragePool":
        attrs["count_include_pad"] = 1
    m = model([helper.make_node(op, ["x"], ["y"], **attrs)], {"x": x}, ["y"])
    t = torch.from_numpy(x)
    ref = (torch.nn.functional.avg_pool2d(t, kernel, stride, pads, ceil_mode=True, count_include_pad=True)
           if op == "AveragePool" else torch.nn.functional.max_pool2d(t, kernel, stride, pads, ceil_mode=True))
    return m, {"x": x}, {"y": ref.numpy()}


def pool_after_input_transpose():
    x = f32(1, 3, 6, 8)
    m = model([helper.make_node("Transpose", ["x"], ["t"], perm=[0, 2, 3, 1]),
               helper.make_node("MaxPool", ["t"], ["y"], kernel_shape=[2, 2], strides=[2, 1])], {"x": x}, ["y"])
    t = torch.from_numpy(x).permute(0, 2, 3, 1)
    return m, {"x": x}, {"y": torch.nn.functional.max_pool2d(t, 2, (2, 1)).numpy()}, "nchw"


def matmul_before_conv():
    x, b, w = f32(1, 3, 4, 6), f32(6, 5), f32(2, 3, 1, 1)
    m = model([helper.make_node("MatMul", ["x", "b"], ["p"]), helper.make_node("Conv", ["p", "w"], ["y"])],
              {"x": x}, ["y"], [init("b", b), init("w", w)])
    return m, {"x": x}, {"y": torch_conv(x @ b, w)}, "nchw"


def transposes_undone_twice():
    """A Transpose of a Relu's result read by two Transposes that undo it, each a graph output: the
    first pair cancels, and the file gives both outputs (it refused the model, naming the first
    output as having no node)."""
    x = f32(2, 3, 4)
    nodes = [helper.make_node("Relu", ["x"], ["i"]), helper.make_node("Transpose", ["i"], ["t"], perm=[1, 2, 0]),
             helper.make_node("Transpose", ["t"], ["y"], perm=[2, 0, 1]),
             helper.make_node("Transpose", ["t"], ["z"], perm=[2, 0, 1])]
    ref = np.maximum(x, 0)
    return model(nodes, {"x": x}, ["y", "z"]), {"x": x}, {"y": ref, "z": ref}


CASES = {
    # Operator set versions.
    "softmax-11-flattens-from-axis": lambda: softmax_case(11, 1, [2, 3, 4, 5]),
    "softmax-11-default-axis-1": lambda: softmax_case(11, None, [2, 3, 4]),
    "softmax-13-default-axis-last": lambda: softmax_case(13, None, [2, 3, 4]),
    "reducemean-18-axes-input": lambda: reduce_mean_18([2, 3], 0),
    "reducemean-18-noop-with-empty-axes": lambda: reduce_mean_18(None, 1),
    "resize-10-asymmetric": resize_10_linear,
    "resize-pytorch-half-pixel": resize_pytorch_half_pixel,
    "upsample-7-scales-attribute": lambda: upsample(7),
    "upsample-9-scales-input": lambda: upsample(9),
    "split-18-num-outputs-uneven": split_18_uneven,
    "pad-18-axes-input": pad_18_axes,
    # Per-channel quantisation axes.
    "qdq-2d-axis-1": qdq_2d_axis_1,
    "qdq-matmul-per-column-square": lambda: qdq_matmul_per_column(4, 4),
    "qdq-matmul-per-column": lambda: qdq_matmul_per_column(3, 5),
    # Operators defined on NCHW whatever their operand's label.
    "maxpool-of-unlabelled-input": lambda: pool_of_unlabelled_input("MaxPool"),
    "averagepool-of-unlabelled-input": lambda: pool_of_unlabelled_input("AveragePool"),
    "globalaveragepool-of-unlabelled-input": lambda: pool_of_unlabelled_input("GlobalAveragePool"),
    "maxpool-after-4d-reshape": pool_after_reshape,
    "resize-of-unlabelled-input": resize_of_unlabelled_input,
    "batchnorm-of-unlabelled-input": batchnorm_of_unlabelled_input,
    # The conversion of NCHW data to NHWC.
    "constant-c-h-w-meets-converted-data": lambda: lower_rank_constant((3, 4, 5)),
    "constant-c-1-1-meets-converted-data": lambda: lower_rank_constant((3, 1, 1)),
    "constant-w-meets-converted-data": lambda: lower_rank_constant((5,)),
    "per-channel-constant-c-1-1-meets-converted-data": lambda: lower_rank_constant((3, 1, 1), quantised=True),
    "maxpool-after-input-transpose": pool_after_input_transpose,
    "matmul-before-conv": matmul_before_conv,
    "transpose-undone-by-two-outputs": transposes_undone_twice,
    # Ceil mode: a last window that would start in the trailing padding is dropped; a window
    # longer than the input still gives one output.
    "averagepool-ceil-drops-window-in-padding": lambda: ceil_mode_pool("AveragePool", 7, 2, 2, 1),
    "maxpool-ceil-window-longer-than-input": lambda: ceil_mode_pool("MaxPool", 2, 3, 2, 0),
    # Shapes and operands.
    "unsqueeze-of-a-vector": unsqueeze_vector,
    "slice-with-a-huge-step": slice_huge_step,
    "grouped-convolution": grouped_conv,
    "negative-pad-crops": lambda: negative_pad([0, 0, -1, -1, 0, 0, -1, -1]),
    "negative-and-positive-pad": lambda: negative_pad([0, 0, 2, -2, 0, 0, -1, 1]),
    "filter-through-identity": lambda: filter_from("Identity"),
    "filter-through-cast-from-float16": lambda: filter_from("Cast"),
    "filter-through-mul-of-constants": lambda: filter_from("Mul"),
    "unused-graph-input": unused_input,
    "initialiser-as-graph-output": initialiser_as_output,
}


def check_case(tmp_path, m, feeds, refs, fmt="none", atol=None, options=None):
    """`atol`: the tolerance of a quantised output (one step of its scale); `options`: further
    options of the conversion."""
    om = convert(tmp_path, m, fmt, **(options or {}))
    got = run_converted(om, feeds)
    assert len(got) == len(refs)
    for (value, shape), (out, ref) in zip(got, refs.items()):
        ref = laid_out(np.asarray(ref, np.float64), shape)
        assert list(value.shape) == list(ref.shape), out
        tol = atol if atol is not None else 1e-4 * max(1.0, float(np.abs(ref).max()))
        np.testing.assert_allclose(value, ref, rtol=1e-4, atol=tol)
    # Every softmax states its axes: an empty list would leave their meaning to the reader.
    assert all(layer.params.get("axes") for layer in om.layers if layer.op == "softmax")


@pytest.mark.parametrize("name", list(CASES))
def test_converted_model_computes_the_onnx_definition(tmp_path, name):
    check_case(tmp_path, *CASES[name]())


# ---- transposes that cancel on the way to graph outputs: every output keeps its name and its node,
# ---- and the graph input keeps its own

def transpose_chain(start, perms, outputs, read_last):
    """x [1, 2, 4, 5] (or a Conv or Relu of it) -> Transposes t1, t2 … by `perms`; the graph's
    outputs are the t_k of `outputs` and, with `read_last`, a Sigmoid 's' of the last one."""
    x = f32(1, 2, 4, 5)
    nodes, inits, v = [], [], x
    src = "x"
    if start == "conv":
        w = f32(3, 2, 1, 1)
        nodes.append(helper.make_node("Conv", ["x", "w"], ["c"]))
        inits.append(init("w", w))
        src, v = "c", torch_conv(x, w)
    elif start == "relu":
        nodes.append(helper.make_node("Relu", ["x"], ["c"]))
        src, v = "c", np.maximum(x, 0)
    refs = {}
    for k, perm in enumerate(perms, 1):
        nodes.append(helper.make_node("Transpose", [src], ["t%d" % k], perm=perm))
        src, v = "t%d" % k, v.transpose(perm)
        if k in outputs:
            refs[src] = v
    if read_last:
        nodes.append(helper.make_node("Sigmoid", [src], ["s"]))
        refs["s"] = sigmoid(v)
    return model(nodes, {"x": x}, list(refs), inits), {"x": x}, refs


TO_NHWC, TO_NCHW = [0, 2, 3, 1], [0, 3, 1, 2]
# name -> (start, perms, the links that are outputs, a Sigmoid reads the last)
TRANSPOSE_CHAINS = {
    "conv-pair-to-an-output-a-sigmoid-reads": ("conv", [[1, 0, 2, 3]] * 2, [2], True),
    "conv-pair-3120-to-an-output-a-sigmoid-reads": ("conv", [[3, 1, 2, 0]] * 2, [2], True),
    "conv-identity-pair-to-an-output-a-sigmoid-reads": ("conv", [[0, 1, 2, 3]] * 2, [2], True),
    "conv-pair-whose-middle-is-an-output": ("conv", [TO_NHWC, TO_NCHW], [1, 2], True),
    "conv-two-pairs-to-an-output": ("conv", [TO_NHWC, TO_NCHW] * 2, [4], True),
    "conv-two-pairs-each-to-an-output": ("conv", [TO_NHWC, TO_NCHW] * 2, [2, 4], False),
    "relu-triple-to-an-output": ("relu", [TO_NHWC, TO_NCHW, TO_NHWC], [3], True),
    "input-identity-pair-to-an-output": ("input", [[0, 1, 2, 3]] * 2, [2], False),
    "input-pair-to-an-output-a-sigmoid-reads": ("input", [TO_NHWC, TO_NCHW], [2], True),
    "input-pair-whose-middle-is-an-output": ("input", [TO_NHWC, TO_NCHW], [1, 2], False),
    "input-triple-to-an-output": ("input", [TO_NHWC, TO_NCHW, TO_NHWC], [3], False),
}


@pytest.mark.parametrize("name", list(TRANSPOSE_CHAINS))
def test_transposes_that_cancel_keep_the_models_input_and_output_names(tmp_path, name):
    m, feeds, refs = transpose_chain(*TRANSPOSE_CHAINS[name])
    check_case(tmp_path, m, feeds, refs)
    om = convert(tmp_path, m)
    assert [om.layers[i].name for i in om.inputs] == ["x"]
    assert [om.layers[i].name for i in om.outputs] == list(refs)


# ---- forms that converted to wrong values or invalid files: shared filters, quantisation axes of
# ---- QLinearMatMul, statistics of a rank-3 batch norm, scalars, Resize sampling, Constant forms

def shared_filter(reader):
    """One filter initialiser read by two convolutions of other groupings, or by a convolution and
    an Add."""
    x, w = f32(1, 4, 5, 6), f32(4, 2, 3, 3) if reader == "grouped" else f32(3, 3, 3, 3)
    if reader == "grouped":
        x2 = f32(1, 2, 5, 6)
        m = model([helper.make_node("Conv", ["x", "w"], ["y"], group=2), helper.make_node("Conv", ["x2", "w"], ["z"])],
                  {"x": x, "x2": x2}, ["y", "z"], [init("w", w)])
        return m, {"x": x, "x2": x2}, {"y": torch_conv(x, w, 2), "z": torch_conv(x2, w)}, "nchw"
    # (an Add of computed data: one of two constants is computed at import, before any layout)
    x, x2 = f32(1, 3, 5, 6), f32(3, 3, 3, 3)
    m = model([helper.make_node("Conv", ["x", "w"], ["y"]), helper.make_node("Add", ["x2", "w"], ["z"])],
              {"x": x, "x2": x2}, ["y", "z"], [init("w", w)])
    return m, {"x": x, "x2": x2}, {"y": torch_conv(x, w), "z": x2 + w}


def qdq_shared_weight():
    """One int8 initialiser behind two DequantizeLinear nodes feeding two convolutions."""
    x = f32(1, 3, 5, 6)
    wq = RNG.integers(-100, 100, size=[4, 3, 3, 3]).astype(np.int8)
    s = np.linspace(0.01, 0.04, 4).astype(np.float32)
    nodes = [helper.make_node("DequantizeLinear", ["wq", "s", "z"], [d], axis=0) for d in ("w1", "w2")]
    nodes += [helper.make_node("Conv", ["x", "w1"], ["y"]), helper.make_node("Conv", ["x", "w2"], ["t"]),
              helper.make_node("Relu", ["t"], ["u"])]
    m = model(nodes, {"x": x}, ["y", "u"], [init("wq", wq), init("s", s), init("z", np.zeros(4, np.int8))])
    w = (wq * s.reshape(4, 1, 1, 1)).astype(np.float32)
    return m, {"x": x}, {"y": torch_conv(x, w), "u": np.maximum(torch_conv(x, w), 0)}, "nchw"


def qlinear_matmul(a_shape, n, per_row=False):
    """QLinearMatMul with B per column (and A per row), read as the operator defines it."""
    k = a_shape[-1]
    a = RNG.integers(0, 255, size=a_shape).astype(np.uint8)
    b = RNG.integers(-100, 100, size=[k, n]).astype(np.int8)
    rows = a_shape[-2]
    sa = np.linspace(0.01, 0.03, rows).astype(np.float32) if per_row else np.float32(0.02)
    za = np.arange(120, 120 + rows).astype(np.uint8) if per_row else np.uint8(128)
    sb, zb = np.linspace(0.005, 0.02, n).astype(np.float32), np.arange(-2, n - 2).astype(np.int8)
    sy, zy = np.float32(0.05), np.uint8(100)
    m = model([helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])], {}, ["y"],
              [init("sa", sa), init("za", za), init("b", b), init("sb", sb), init("zb", zb), init("sy", sy),
               init("zy", zy)])
    m.graph.input.append(vi("a", a_shape, TensorProto.UINT8))
    ra = (a.astype(np.float64) - np.reshape(za, [-1, 1])) * np.reshape(sa, [-1, 1])
    rb = (b.astype(np.float64) - zb) * sb
    y = np.clip(np.rint(ra @ rb / sy) + zy, 0, 255)
    return m, {"a": a}, {"y": (y - float(zy)) * sy}, "none", float(sy) * 1.01


def batchnorm_rank3(length):
    """BatchNormalization of [N, C, L] (a 1-D batch norm): the statistics run along C."""
    x = f32(2, 4, length)
    s, b, mu, var = f32(4), f32(4), f32(4), np.abs(f32(4)) + 0.5
    m = model([helper.make_node("BatchNormalization", ["x", "s", "b", "mu", "var"], ["y"])], {"x": x}, ["y"],
              [init("s", s), init("b", b), init("mu", mu), init("var", var)])
    ref = torch.nn.functional.batch_norm(torch.from_numpy(x), torch.from_numpy(mu), torch.from_numpy(var),
                                         torch.from_numpy(s), torch.from_numpy(b), eps=1e-5)
    return m, {"x": x}, {"y": ref.numpy()}


def batchnorm_per_element(shape, conv=False, opset=7):
    """BatchNormalization of operator set `opset` with spatial 0: statistics per element, each of
    the data's shape after the batch ([C, H, W] of NCHW data), read by ONNX's broadcast. With
    `conv`, the data is a Conv's result (computed in NHWC)."""
    x = f32(*shape)
    nodes, inits, src, v = [], [], "x", x.astype(np.float64)
    if conv:
        w = f32(shape[1], shape[1], 1, 1)
        nodes.append(helper.make_node("Conv", ["x", "w"], ["c"]))
        inits.append(init("w", w))
        src, v = "c", torch_conv(x, w).astype(np.float64)
    each = list(shape[1:])
    s, b, mu, var = f32(*each), f32(*each), f32(*each), np.abs(f32(*each)) + 0.5
    nodes.append(helper.make_node("BatchNormalization", [src, "s", "b", "mu", "var"], ["y"], spatial=0, epsilon=1e-3))
    inits += [init("s", s), init("b", b), init("mu", mu), init("var", var)]
    ref = (v - mu) / np.sqrt(var.astype(np.float64) + np.float32(1e-3)) * s + b
    return model(nodes, {"x": x}, ["y"], inits, opset), {"x": x}, {"y": ref}


def batchnorm_of_opset(opset, statistics=(3,), outputs=("y",), computed=False, **attrs):
    """BatchNormalization of x [1, 3, 2, 2] at operator set `opset`, its statistics of shape
    `statistics` (or, `computed`, its scale a graph input), with `attrs` and the outputs named."""
    x = f32(1, 3, 2, 2)
    stats = [init(n, f32(*statistics) if n != "var" else np.abs(f32(*statistics)) + 0.5)
             for n in ("s", "b", "mu", "var") if not (computed and n == "s")]
    m = model([helper.make_node("BatchNormalization", ["x", "s", "b", "mu", "var"], list(outputs), **attrs)],
              {"x": x, **({"s": f32(*statistics)} if computed else {})}, ["y"], stats, opset)
    return m


def gather_scalar_index(constant_node):
    """Gather with a rank-0 index drops the axis: x[4, 6] + c[4, 5, 6][:, 2]."""
    x, c = f32(4, 6), f32(4, 5, 6)
    if constant_node:
        nodes = [helper.make_node("Constant", [], ["i"], value_int=2)]
        inits = [init("c", c)]
    else:
        nodes, inits = [], [init("c", c), init("i", 2, np.int64)]
    nodes += [helper.make_node("Gather", ["c", "i"], ["g"], axis=1), helper.make_node("Add", ["x", "g"], ["y"])]
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": x + c[:, 2]}


def unsqueeze_of_one_then_concat():
    """A real [1] input unsqueezed at axis 0 is [1, 1]: a Concat with a [2, 1] tensor is valid."""
    x, y = f32(1), f32(2, 1)
    m = model([helper.make_node("Unsqueeze", ["x", "a"], ["u"]), helper.make_node("Concat", ["u", "y"], ["z"], axis=0)],
              {"x": x, "y": y}, ["z"], [init("a", [0], np.int64)])
    return m, {"x": x, "y": y}, {"z": np.concatenate([x[None], y])}


def resize_tf_half_pixel_for_nn():
    """Nearest from (i + 0.5) / scale, rounded down, halving: the layer's half-pixel sampling."""
    x = f32(1, 2, 4, 6)
    m = model([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="nearest", nearest_mode="floor",
                                coordinate_transformation_mode="tf_half_pixel_for_nn")], {"x": x}, ["y"],
              [init("sz", [1, 2, 2, 3], np.int64)])
    idx = lambda n, m_: np.floor((np.arange(m_) + 0.5) * n / m_).astype(int)  # noqa: E731
    return m, {"x": x}, {"y": x[:, :, idx(4, 2)][:, :, :, idx(6, 3)]}


def nearest_by_definition(x, sizes, transform, nearest_mode):
    """numpy's reading of ONNX's nearest Resize to `sizes`: the coordinate transform and rounding
    apply to every axis, those of scale 1 too."""
    for axis, n_out in enumerate(sizes):
        n, i = x.shape[axis], np.arange(n_out, dtype=np.float64)
        c = {"tf_half_pixel_for_nn": (i + 0.5) * n / n_out, "asymmetric": i * n / n_out}[transform]
        half = c - np.floor(c) == 0.5
        r = {"floor": np.floor(c), "ceil": np.ceil(c),
             "round_prefer_ceil": np.where(half, np.ceil(c), np.floor(c + 0.5))}[nearest_mode]
        x = np.take(x, np.clip(r, 0, n - 1).astype(int), axis=axis)
    return x


def resize_rounding_up(shape, sizes, nearest_mode="round_prefer_ceil"):
    """tf_half_pixel_for_nn with halves rounded up, which halving the height and width reads as
    the layer's half-pixel sampling does."""
    x = f32(*shape)
    m = model([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="nearest", nearest_mode=nearest_mode,
                                coordinate_transformation_mode="tf_half_pixel_for_nn")], {"x": x}, ["y"],
              [init("sz", sizes, np.int64)])
    return m, {"x": x}, {"y": nearest_by_definition(x, sizes, "tf_half_pixel_for_nn", nearest_mode)}


def resize_nearest(shape, out_hw, transform, scales=None):
    """Nearest Resize with the default round_prefer_floor, by the ONNX definition: the source
    position of each output index, halves rounded down, held within the input."""
    x = f32(*shape)
    if scales is None:
        m = model([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="nearest",
                                    coordinate_transformation_mode=transform)], {"x": x}, ["y"],
                  [init("sz", list(shape[:2]) + list(out_hw), np.int64)])
    else:
        m = model([helper.make_node("Resize", ["x", "", "sc"], ["y"], mode="nearest",
                                    coordinate_transformation_mode=transform)], {"x": x}, ["y"],
                  [init("sc", [1, 1] + scales, np.float32)])

    def index(n, o, scale):
        i = np.arange(o, dtype=np.float64)
        c = {"half_pixel": (i + 0.5) / scale - 0.5, "align_corners": i * (n - 1) / max(o - 1, 1)}[transform]
        r = np.where(c - np.floor(c) == 0.5, np.floor(c), np.floor(c + 0.5))
        return np.clip(r, 0, n - 1).astype(int)
    sh = scales or [o / n for o, n in zip(out_hw, shape[2:])]
    return m, {"x": x}, {"y": x[:, :, index(shape[2], out_hw[0], sh[0])][:, :, :, index(shape[3], out_hw[1], sh[1])]}


def constant_forms():
    """Constant's value_float, value_floats, value_int and value_ints (operator set 12 on)."""
    x = f32(2, 6)
    nodes = [helper.make_node("Constant", [], ["a"], value_float=2.5),
             helper.make_node("Constant", [], ["b"], value_floats=[1.0, -1.0, 0.5, 2.0, 3.0, -2.0]),
             helper.make_node("Constant", [], ["s"], value_ints=[3, 4]),
             helper.make_node("Mul", ["x", "a"], ["m"]), helper.make_node("Add", ["m", "b"], ["p"]),
             helper.make_node("Reshape", ["p", "s"], ["y"])]
    b = np.array([1.0, -1.0, 0.5, 2.0, 3.0, -2.0], np.float32)
    return model(nodes, {"x": x}, ["y"]), {"x": x}, {"y": (x * 2.5 + b).reshape(3, 4)}


def expand(shape, target):
    """Expand of a computed operand: the operand broadcast with the target shape (its ones are
    filled in place, one element copied over the rest). A target of the higher rank is the backend
    tests' expand_dim_changed."""
    x = f32(*shape)
    m = model([helper.make_node("Expand", ["x", "s"], ["y"])], {"x": x}, ["y"], [init("s", target, np.int64)])
    return m, {"x": x}, {"y": x * np.ones(target, np.float32)}


def quantize(x, scale, zero):
    """QuantizeLinear: halves to even, saturated to the zero point's type."""
    info = np.iinfo(np.asarray(zero).dtype)
    return np.clip(np.rint(x / scale) + zero, info.min, info.max).astype(np.asarray(zero).dtype)


def dequantize(q, scale, zero):
    return (q.astype(np.float64) - np.float64(zero)) * np.float64(scale)


def with_input(m, name, shape, elem):
    m.graph.input.append(vi(name, shape, elem))
    return m


def qlinear_average_pool_counting_pads(dtype):
    """QLinearAveragePool whose pads count (count_include_pad 1): a padded cell is a real 0, the
    code of the input's zero point."""
    info = np.iinfo(dtype)
    x = RNG.integers(info.min, info.max + 1, size=[1, 3, 5, 6]).astype(dtype)
    xs, xz, ys, yz = np.float32(0.05), dtype(info.min + 100), np.float32(0.03), dtype(info.min + 120)
    node = helper.make_node("QLinearAveragePool", ["x", "xs", "xz", "ys", "yz"], ["y"], domain="com.microsoft",
                            kernel_shape=[3, 3], strides=[1, 2], pads=[1, 2, 1, 0], count_include_pad=1)
    m = model([node], {}, ["y"], [init("xs", xs), init("xz", xz), init("ys", ys), init("yz", yz)])
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    padded = np.pad(dequantize(x, xs, xz), [(0, 0), (0, 0), (1, 1), (2, 0)])
    avg = np.stack([np.stack([padded[:, :, i:i + 3, j:j + 3].mean(axis=(2, 3)) for j in range(0, 6, 2)], -1)
                    for i in range(5)], -2)
    elem = TensorProto.UINT8 if dtype == np.uint8 else TensorProto.INT8
    return (with_input(m, "x", [1, 3, 5, 6], elem), {"x": x}, {"y": dequantize(quantize(avg, ys, yz), ys, yz)}, "none",
            float(ys) * 1.01)


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def qlinear_reading_other_scale(reader):
    """Codes of a QuantizeLinear (scale 0.05, zero 128) read by QLinear operators that declare
    other scales and zero points for them: each reads the codes, not the values they stand for."""
    x = (RNG.uniform(-6, 6, size=[2, 8])).astype(np.float32)
    q = quantize(x, np.float32(0.05), np.uint8(128))
    ys, yz = np.float32(1 / 256), np.uint8(0)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q"])]
    inits = [init("s1", 0.05, np.float32), init("z1", 128, np.uint8), init("s2", 0.02, np.float32),
             init("z2", 100, np.uint8), init("s3", 0.1, np.float32), init("z3", 128, np.uint8),
             init("ys", ys), init("yz", yz), init("ls", 0.04, np.float32), init("lz", 128, np.uint8)]
    refs = {}
    if reader in ("sigmoid", "two-readers"):
        nodes += [helper.make_node("QLinearSigmoid", ["q", "s2", "z2", "ys", "yz"], ["a"], domain="com.microsoft"),
                  helper.make_node("DequantizeLinear", ["a", "ys", "yz"], ["y"])]
        refs["y"] = dequantize(quantize(sigmoid(dequantize(q, 0.02, 100)), ys, yz), ys, yz)
    if reader == "two-readers":
        nodes += [helper.make_node("QLinearLeakyRelu", ["q", "s3", "z3", "ls", "lz"], ["b"], domain="com.microsoft",
                                   alpha=0.1),
                  helper.make_node("DequantizeLinear", ["b", "ls", "lz"], ["z"])]
        r = dequantize(q, 0.1, 128)
        refs["z"] = dequantize(quantize(np.where(r < 0, 0.1 * r, r), np.float32(0.04), np.uint8(128)), 0.04, 128)
    if reader == "concat":
        # The second part comes from a QuantizeLinear of its own (scale 0.1, zero 128).
        x2 = (RNG.uniform(-6, 6, size=[2, 3])).astype(np.float32)
        nodes += [helper.make_node("QuantizeLinear", ["x2", "s3", "z3"], ["q2"]),
                  helper.make_node("QLinearConcat", ["ls", "lz", "q", "s2", "z2", "q2", "s3", "z3"], ["c"],
                                   domain="com.microsoft", axis=1),
                  helper.make_node("DequantizeLinear", ["c", "ls", "lz"], ["y"])]
        joined = np.concatenate([dequantize(q, 0.02, 100), dequantize(quantize(x2, np.float32(0.1), np.uint8(128)),
                                                                      0.1, 128)], 1)
        refs["y"] = dequantize(quantize(joined, np.float32(0.04), np.uint8(128)), 0.04, 128)
        m = model(nodes, {"x": x, "x2": x2}, list(refs), inits)
        return m, {"x": x, "x2": x2}, refs, "none", 0.04 * 1.01
    if reader == "dequantize":
        nodes.append(helper.make_node("DequantizeLinear", ["q", "s2", "z2"], ["y"]))
        refs["y"] = dequantize(q, 0.02, 100)
    m = model(nodes, {"x": x}, list(refs), inits)
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m, {"x": x}, refs, "none", 0.04 * 1.01


def qlinear_matmuls_sharing_b():
    """One int8 initialiser read by two QLinearMatMul nodes, each with a scale of its own for it."""
    a = RNG.integers(0, 256, size=[3, 4]).astype(np.uint8)
    b = RNG.integers(-100, 100, size=[4, 5]).astype(np.int8)
    inits = [init("sa", 0.02, np.float32), init("za", 128, np.uint8), init("b", b), init("s1", 0.01, np.float32),
             init("s2", 0.03, np.float32), init("zb", 0, np.int8), init("sy", 0.2, np.float32),
             init("zy", 128, np.uint8)]
    nodes = [helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", s, "zb", "sy", "zy"], [o])
             for s, o in (("s1", "y"), ("s2", "z"))]
    real = dequantize(a, 0.02, 128)
    refs = {o: dequantize(quantize(real @ dequantize(b, s, 0), np.float32(0.2), np.uint8(128)), 0.2, 128)
            for s, o in ((0.01, "y"), (0.03, "z"))}
    return with_input(model(nodes, {}, ["y", "z"], inits), "a", [3, 4], TensorProto.UINT8), {"a": a}, refs, "none", 0.21


def eight_bit_codes_dequantised_before_a_pool(cut):
    """8-bit codes q (int8, zero point -14) -> DequantizeLinear -> AveragePool -> y under "none":
    q is read by no image operator and keeps the model's order, while the pool moves the data to
    NHWC; the file's input must carry the quantisation the DequantizeLinear reads it with. q is
    the graph input, or (`cut`) the output of a QuantizeLinear of x at which subgraph_names cuts
    the model, taken as int8 (model_input_type) of q's shape (default_shape)."""
    q = RNG.integers(-128, 128, size=[1, 3, 4, 6]).astype(np.int8)
    inits = [init("s", 0.02, np.float32), init("z", -14, np.int8)]
    nodes = [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]),
             helper.make_node("AveragePool", ["d"], ["y"], kernel_shape=[2, 2], strides=[2, 2])]
    ref = {"y": dequantize(q, 0.02, -14).reshape(1, 3, 2, 2, 3, 2).mean(axis=(3, 5))}
    if not cut:
        return with_input(model(nodes, {}, ["y"], inits), "q", [1, 3, 4, 6], TensorProto.INT8), {"q": q}, ref, "none"
    x = f32(1, 3, 4, 6)
    m = model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"])] + nodes, {"x": x}, ["y"], inits)
    options = dict(subgraph_names=[["q"], ["y"]], model_input_type=np.int8, default_shape=[1, 3, 4, 6])
    return m, {"q": q}, ref, "none", None, options


def cut_at_a_later_output(which):
    """x [1, 5, 3] -> Split along axis 1 into [1, 2, 3] and [1, 3, 3] -> Sigmoid of the part
    `which` (0 or 1), cut there by subgraph_names: the part is the file's input, whichever output
    of the Split it is (the Split's own input lies before the cut)."""
    x, part = f32(1, 5, 3), f32(1, 3 if which else 2, 3)
    names = ["a", "b"]
    nodes = [helper.make_node("Split", ["x", "sizes"], names, axis=1),
             helper.make_node("Sigmoid", [names[which]], ["y"])]
    m = model(nodes, {"x": x}, ["y"], [init("sizes", [2, 3], np.int64)])
    options = dict(subgraph_names=[[names[which]], ["y"]], default_shape=list(part.shape))
    return m, {names[which]: part}, {"y": 1 / (1 + np.exp(-part.astype(np.float64)))}, "none", None, options


def cut_beside_a_kept_output():
    """k (a constant [1, 5, 2]) -> Split along axis 1 into a [1, 2, 2] and b [1, 3, 2]; y = a * c +
    b[:, :2] + relu(x)[:, :2], cut at a: the Split stays (b is read after the cut) and a is the
    file's input, which the product with the constant c must read, not the value a Split of a
    constant computes."""
    k, c, x = f32(1, 5, 2), f32(1, 2, 2), f32(1, 5, 2)
    ends = [init("st", [0], np.int64), init("en", [2], np.int64), init("ax", [1], np.int64)]
    nodes = [helper.make_node("Split", ["k", "sizes"], ["a", "b"], axis=1),
             helper.make_node("Slice", ["b", "st", "en", "ax"], ["b2"]),
             helper.make_node("Mul", ["a", "c"], ["s"]),
             helper.make_node("Add", ["s", "b2"], ["s2"]),
             helper.make_node("Relu", ["x"], ["rx"]),
             helper.make_node("Slice", ["rx", "st", "en", "ax"], ["rx2"]),
             helper.make_node("Add", ["s2", "rx2"], ["y"])]
    m = model(nodes, {"x": x}, ["y"], [init("k", k), init("c", c), init("sizes", [2, 3], np.int64)] + ends)
    part = f32(1, 2, 2)
    ref = part.astype(np.float64) * c + k[:, 2:4] + np.maximum(x[:, :2], 0)
    return m, {"a": part, "x": x}, {"y": ref}, "none", None, dict(subgraph_names=[["a", "x"], ["y"]],
                                                                    default_shape=[1, 2, 2])


def quantised_upsample(tiles, fmt, dequant=(0.02, 128)):
    """x [1, 2, 3, 4] -> QuantizeLinear (0.02, 128) -> Reshape [1, 2, 3, 1, 4, 1] -> DequantizeLinear
    (`dequant`) -> Expand to `tiles` -> Reshape [1, 2, 6, 8] -> QuantizeLinear -> DequantizeLinear:
    a nearest upsampling by two where `tiles` is [1, 1, 1, 2, 1, 2], something else where it tiles
    the rows or the columns alone."""
    x = f32(1, 2, 3, 4)
    s, z = np.float32(0.02), np.uint8(128)
    ds, dz = np.float32(dequant[0]), np.uint8(dequant[1])
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Reshape", ["q", "r6"], ["q6"]),
             helper.make_node("DequantizeLinear", ["q6", "ds", "dz"], ["d6"]),
             helper.make_node("Expand", ["d6", "t"], ["e"]),
             helper.make_node("Reshape", ["e", "r4"], ["e4"]),
             helper.make_node("QuantizeLinear", ["e4", "s", "z"], ["q4"]),
             helper.make_node("DequantizeLinear", ["q4", "s", "z"], ["y"])]
    inits = [init("s", s), init("z", z), init("ds", ds), init("dz", dz), init("t", tiles, np.int64),
             init("r6", [1, 2, 3, 1, 4, 1], np.int64), init("r4", [1, 2, 6, 8], np.int64)]
    d = dequantize(quantize(x, s, z), ds, dz).reshape(1, 2, 3, 1, 4, 1)
    e = np.broadcast_to(d, np.broadcast_shapes(d.shape, tiles)).reshape(1, 2, 6, 8)
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": dequantize(quantize(e, s, z), s, z)}, fmt, 0.0201


def dequantized_pool_counting_pads(per_channel):
    """x -> QuantizeLinear / DequantizeLinear (zero points other than 0) -> AveragePool whose pads
    count (count_include_pad 1): the pool reads real values, and a padded cell is a real 0."""
    x = f32(1, 3, 4, 5)
    shape = [1, 3, 1, 1] if per_channel else []
    s = np.reshape(np.array([0.02, 0.03, 0.04] if per_channel else 0.03, np.float32), [-1] if per_channel else [])
    z = np.reshape(np.array([7, 100, 200] if per_channel else 7, np.uint8), [-1] if per_channel else [])
    axis = dict(axis=1) if per_channel else {}
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], **axis),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"], **axis),
             helper.make_node("AveragePool", ["d"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)]
    sc, zc = s.reshape(shape), z.reshape(shape)
    padded = np.pad(dequantize(quantize(x, sc, zc), sc, zc), [(0, 0), (0, 0), (1, 1), (1, 1)])
    ref = np.stack([np.stack([padded[:, :, i:i + 3, j:j + 3].mean(axis=(2, 3)) for j in range(5)], -1)
                    for i in range(4)], -2)
    return model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)]), {"x": x}, {"y": ref}, "nchw"


# Operators that move codes: (node, its initialisers, what it does to q [1, 3, 4, 5]).
CODE_MOVES = {
    "Slice": (helper.make_node("Slice", ["q", "b", "e", "a"], ["m"]),
              [init("b", [1, 1], np.int64), init("e", [4, 5], np.int64), init("a", [2, 3], np.int64)],
              lambda q: q[:, :, 1:4, 1:5]),
    "Split": (helper.make_node("Split", ["q", "sp"], ["m", "rest"], axis=2), [init("sp", [1, 3], np.int64)],
              lambda q: q[:, :, :1]),
    "Concat": (helper.make_node("Concat", ["q", "q"], ["m"], axis=3), [], lambda q: np.concatenate([q, q], 3)),
    "Pad": (helper.make_node("Pad", ["q", "p"], ["m"]), [init("p", [0, 0, 1, 0, 0, 0, 0, 2], np.int64)],
            lambda q: np.pad(q, [(0, 0), (0, 0), (1, 0), (0, 2)])),
    "Squeeze": (helper.make_node("Squeeze", ["q", "ax"], ["m"]), [init("ax", [0], np.int64)], lambda q: q[0]),
    "Unsqueeze": (helper.make_node("Unsqueeze", ["q", "ax"], ["m"]), [init("ax", [0], np.int64)], lambda q: q[None]),
    "Expand": (helper.make_node("Expand", ["q", "t"], ["m"]), [init("t", [2, 1, 1, 1], np.int64)],
               lambda q: np.broadcast_to(q, [2, 3, 4, 5])),
    "MaxPool": (helper.make_node("MaxPool", ["q"], ["m"], kernel_shape=[2, 2], strides=[2, 2]), [],
                lambda q: q[:, :, :, :4].reshape(1, 3, 2, 2, 2, 2).max(axis=(3, 5))),
    "Resize": (helper.make_node("Resize", ["q", "", "sc"], ["m"], mode="nearest"),
               [init("sc", [1, 1, 2, 2], np.float32)], lambda q: q.repeat(2, axis=2).repeat(2, axis=3)),
}


def codes_moved_then_read_otherwise(op):
    """x -> QuantizeLinear (0.05, 128) -> `op` -> DequantizeLinear (0.02, 100): ONNX's dequantise
    reads the moved codes with its own parameters, whatever scale made them."""
    x = RNG.uniform(-6, 6, size=[1, 3, 4, 5]).astype(np.float32)
    node, inits, move = CODE_MOVES[op]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q"]), node,
             helper.make_node("DequantizeLinear", ["m", "s2", "z2"], ["y"])]
    inits = inits + [init("s1", 0.05, np.float32), init("z1", 128, np.uint8), init("s2", 0.02, np.float32),
                     init("z2", 100, np.uint8)]
    ref = dequantize(move(quantize(x, np.float32(0.05), np.uint8(128))), 0.02, 100)
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": ref}, "none", 0.0201


def concat_of_codes_of_two_scales():
    """Codes of two QuantizeLinear nodes of other scales, joined, then read with a third: the join
    holds the codes as they are."""
    x, x2 = RNG.uniform(-3, 3, size=[2, 4]).astype(np.float32), RNG.uniform(-3, 3, size=[2, 3]).astype(np.float32)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q1"]),
             helper.make_node("QuantizeLinear", ["x2", "s2", "z2"], ["q2"]),
             helper.make_node("Concat", ["q1", "q2"], ["c"], axis=1),
             helper.make_node("DequantizeLinear", ["c", "s3", "z3"], ["y"])]
    inits = [init("s1", 0.05, np.float32), init("z1", 128, np.uint8), init("s2", 0.02, np.float32),
             init("z2", 100, np.uint8), init("s3", 0.03, np.float32), init("z3", 120, np.uint8)]
    codes = np.concatenate([quantize(x, np.float32(0.05), np.uint8(128)),
                            quantize(x2, np.float32(0.02), np.uint8(100))], 1)
    return (model(nodes, {"x": x, "x2": x2}, ["y"], inits), {"x": x, "x2": x2}, {"y": dequantize(codes, 0.03, 120)},
            "none", 0.0301)


def codes_joined_with_input_codes(made):
    """Input codes b [1, 3, 2, 2] joined along the channels after codes q [1, 2, 2, 2] that a
    QuantizeLinear makes per channel ("channel") or with one scale ("tensor"), read by a
    DequantizeLinear per channel whose scales for q's channels are the ones q was made with: b
    takes the reader's scales for its own channels."""
    x = RNG.uniform(-3, 3, size=[1, 2, 2, 2]).astype(np.float32)
    b = RNG.integers(-128, 128, size=[1, 3, 2, 2]).astype(np.int8)
    sq, zq = (np.array([0.02, 0.05], np.float32), np.array([3, -5], np.int8)) if made == "channel" else \
        (np.array(0.04, np.float32), np.array(2, np.int8))
    s = np.concatenate([np.broadcast_to(sq, [2]), [0.01, 0.03, 0.02]]).astype(np.float32)
    z = np.concatenate([np.broadcast_to(zq, [2]), [1, 0, -2]]).astype(np.int8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "sq", "zq"], ["q"], **({"axis": 1} if made == "channel" else {})),
             helper.make_node("Concat", ["q", "b"], ["c"], axis=1),
             helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"], axis=1)]
    m = with_input(model(nodes, {"x": x}, ["y"], [init("sq", sq), init("zq", zq), init("s", s), init("z", z)]), "b",
                   [1, 3, 2, 2], TensorProto.INT8)
    per = [1, -1, 1, 1]
    codes = np.concatenate([quantize(x, np.reshape(sq, per if sq.ndim else []), np.reshape(zq, per if zq.ndim else [])),
                            b], 1)
    return m, {"x": x, "b": b}, {"y": dequantize(codes, s.reshape(per), z.reshape(per))}, "none", 0.0501


def made_codes_given_and_read_otherwise(branch):
    """x [4] -> QuantizeLinear (0.05, 3) -> q, joined after it with constant codes c [3] by a
    Concat and moved by a Slice to [2:6] (codes of both): an int8 graph output that a
    DequantizeLinear (0.02, -7) also reads, directly or ("branch") through a Slice of its own. The
    output gives the codes as they are, read with the quantisation q was made with; the reader
    reads the same codes with its own."""
    x = np.array([0.4, -1.2, 2.5, 0.75], np.float32)
    c = np.array([20, -31, 90], np.int8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"]),
             helper.make_node("Concat", ["q", "c"], ["j"], axis=0),
             helper.make_node("Slice", ["j", "b", "e"], ["o"])]
    inits = [init("qs", 0.05, np.float32), init("qz", 3, np.int8), init("c", c), init("b", [2], np.int64),
             init("e", [6], np.int64), init("ds", 0.02, np.float32), init("dz", -7, np.int8)]
    codes = np.concatenate([quantize(x, np.float32(0.05), np.int8(3)), c])[2:6]
    read = codes
    if branch:
        nodes.append(helper.make_node("Slice", ["o", "b1", "e1"], ["r"]))
        inits += [init("b1", [1], np.int64), init("e1", [3], np.int64)]
        read = codes[1:3]
    nodes.append(helper.make_node("DequantizeLinear", ["r" if branch else "o", "ds", "dz"], ["d"]))
    refs = {"o": dequantize(codes, 0.05, 3), "d": dequantize(read, 0.02, -7)}
    return model(nodes, {"x": x}, ["o", "d"], inits), {"x": x}, refs, "none", 0.0201


def made_codes_moved_given_and_read_by_qlinear(move):
    """x [1, 2, 3, 4] -> QuantizeLinear (0.03, -11) -> `move` (a Pad of code 5, a Reshape, or a
    Concat after constant codes) -> y, an int8 graph output that a QLinearConv reads too, declaring
    (0.06, -11) for it: the output gives the codes the QuantizeLinear made, at its quantisation;
    the convolution reads the same codes at its own."""
    x = RNG.standard_normal([1, 2, 3, 4]).astype(np.float32)
    s, z, cs, cz = np.float32(0.03), np.int8(-11), np.float32(0.05), np.int8(3)
    w = np.array([[[[2]], [[-3]]]], np.int8)
    c = np.arange(-12, 12, dtype=np.int8).reshape(1, 2, 3, 4)
    moves = {"Pad": helper.make_node("Pad", ["q", "pads", "pv"], ["y"]),
             "Reshape": helper.make_node("Reshape", ["q", "shape"], ["y"]),
             "Concat": helper.make_node("Concat", ["k", "q"], ["y"], axis=3)}
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]), moves[move],
             helper.make_node("QLinearConv", ["y", "s2", "z", "w", "ws", "wz", "cs", "cz"], ["cv"]),
             helper.make_node("DequantizeLinear", ["cv", "cs", "cz"], ["d"])]
    inits = [init("s", s), init("z", z), init("s2", 2 * s), init("pads", [0, 0, 1, 0, 0, 0, 0, 2], np.int64),
             init("pv", 5, np.int8), init("shape", [1, 2, 4, 3], np.int64), init("w", w),
             init("ws", 0.01, np.float32), init("wz", 0, np.int8), init("cs", cs), init("cz", cz), init("k", c)]
    q = quantize(x, s, z)
    y = {"Pad": lambda: np.pad(q, [(0, 0), (0, 0), (1, 0), (0, 2)], constant_values=5),
         "Reshape": lambda: q.reshape(1, 2, 4, 3), "Concat": lambda: np.concatenate([c, q], 3)}[move]()
    real = torch_conv(dequantize(y, 2 * s, z).astype(np.float32), (w * np.float32(0.01)).astype(np.float32))
    refs = {"y": dequantize(y, s, z), "d": dequantize(quantize(real, cs, cz), cs, cz)}
    return model(nodes, {"x": x}, ["y", "d"], inits), {"x": x}, refs, "none", float(cs) * 1.01


def clip_of_made_codes_read_otherwise(lo, hi, given):
    """x [1, 2, 4, 5] -> QuantizeLinear (0.05, 3) -> Clip of the int8 codes between lo and hi -> a
    QLinearConv that reads them as (0.0189, -15), and with `given` a DequantizeLinear of the clip
    at (0.05, 3) too. The clip clamps the codes whichever quantisation reads them: bounds that are
    the codes of 0 and 6 (3 and 123) or of 0 and none (3 and 127) under the one they were made with,
    or of 0 and none under the convolution's (-15 and 127)."""
    x = np.linspace(-1.5, 7.5, 40, dtype=np.float32).reshape(1, 2, 4, 5)
    s, z, xs, xz, ys, yz = np.float32(0.05), np.int8(3), np.float32(0.0189), np.int8(-15), np.float32(0.03), np.int8(-40)
    w = np.random.default_rng(5).integers(-50, 50, (3, 2, 2, 2)).astype(np.int8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Clip", ["q", "lo", "hi"], ["c"]),
             helper.make_node("QLinearConv", ["c", "xs", "xz", "w", "ws", "wz", "ys", "yz"], ["y"]),
             helper.make_node("DequantizeLinear", ["y", "ys", "yz"], ["r"])]
    inits = [init("s", s), init("z", z), init("lo", lo, np.int8), init("hi", hi, np.int8), init("xs", xs),
             init("xz", xz), init("w", w), init("ws", 0.0046, np.float32), init("wz", 0, np.int8), init("ys", ys),
             init("yz", yz)]
    c = np.clip(quantize(x, s, z), lo, hi)
    real = torch_conv(dequantize(c, xs, xz).astype(np.float32), (w * np.float32(0.0046)).astype(np.float32))
    refs = {"r": dequantize(quantize(real, ys, yz), ys, yz)}
    if given:
        nodes.append(helper.make_node("DequantizeLinear", ["c", "s", "z"], ["d"]))
        refs["d"] = dequantize(c, s, z)
    return model(nodes, {"x": x}, list(refs), inits), {"x": x}, refs, "none", float(ys) * 1.01


def made_codes_joined_with_entering_codes(entering_first):
    """Codes q [2, 3] a QuantizeLinear (0.0293, 5) makes, joined along axis 1 with uint8 input codes
    e [2, 2] (after them, or before them and through a Reshape of their own), moved by a Transpose
    to t: an Unsqueeze of t is a graph output, and a DequantizeLinear (0.01336, 112) reads t. The
    output gives the joined codes as they are: e takes the quantisation q was made with, and the
    reader reads the same codes with its own."""
    x = np.array([[0.4, 1.2, 2.5], [0.75, 0.0, 6.1]], np.float32)
    e = np.array([[0, 200], [112, 255]], np.uint8)
    q = quantize(x, np.float32(0.0293), np.uint8(5))
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"])]
    inits = [init("qs", 0.0293, np.float32), init("qz", 5, np.uint8), init("ds", 0.01336, np.float32),
             init("dz", 112, np.uint8), init("ax", [0], np.int64)]
    if entering_first:
        nodes.append(helper.make_node("Reshape", ["e", "sh"], ["r"]))
        inits.append(init("sh", [2, 2], np.int64))
        nodes.append(helper.make_node("Concat", ["r", "q"], ["j"], axis=1))
        codes = np.concatenate([e, q], 1)
    else:
        nodes.append(helper.make_node("Concat", ["q", "e"], ["j"], axis=1))
        codes = np.concatenate([q, e], 1)
    nodes += [helper.make_node("Transpose", ["j"], ["t"], perm=[1, 0]),
              helper.make_node("DequantizeLinear", ["t", "ds", "dz"], ["d"]),
              helper.make_node("Unsqueeze", ["t", "ax"], ["o"])]
    m = with_input(model(nodes, {"x": x}, ["o", "d"], inits), "e", [2, 2], TensorProto.UINT8)
    refs = {"o": dequantize(codes.T[None], 0.0293, 5), "d": dequantize(codes.T, 0.01336, 112)}
    return m, {"x": x, "e": e}, refs, "none", 0.0294


def made_codes_split_part_joined_and_read_otherwise(sliced):
    """Codes q [2, 4] a QuantizeLinear (0.05, 3) makes, moved by a Transpose to t [4, 2] and split
    along axis 0: part a is a graph output (and, with "sliced", a Slice of t too), part b is joined
    off their path with constant codes c and int8 input codes e by a Concat that a DequantizeLinear
    (0.02, -7) reads. The outputs give the codes as made; the reader reads its join with its own
    quantisation, e among them."""
    x = np.array([[0.4, -1.2, 2.5, 0.75], [-3.1, 0.0, 1.05, 6.0]], np.float32)
    c = np.array([[20, -31]], np.int8)
    e = np.array([[-128, 77]], np.int8)
    t = quantize(x, np.float32(0.05), np.int8(3)).T
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"]),
             helper.make_node("Transpose", ["q"], ["t"], perm=[1, 0]),
             helper.make_node("Split", ["t", "sp"], ["a", "b"], axis=0),
             helper.make_node("Concat", ["b", "c", "e"], ["j"], axis=0),
             helper.make_node("DequantizeLinear", ["j", "ds", "dz"], ["d"])]
    inits = [init("qs", 0.05, np.float32), init("qz", 3, np.int8), init("sp", [2, 2], np.int64), init("c", c),
             init("ds", 0.02, np.float32), init("dz", -7, np.int8)]
    outputs = ["a", "d"]
    refs = {"a": dequantize(t[:2], 0.05, 3), "d": dequantize(np.concatenate([t[2:], c, e]), 0.02, -7)}
    if sliced:
        nodes.append(helper.make_node("Slice", ["t", "b1", "e1"], ["s"]))
        inits += [init("b1", [1], np.int64), init("e1", [3], np.int64)]
        outputs.insert(0, "s")
        refs = {"s": dequantize(t[1:3], 0.05, 3), **refs}
    m = with_input(model(nodes, {"x": x}, outputs, inits), "e", [1, 2], TensorProto.INT8)
    return m, {"x": x, "e": e}, refs, "none", 0.0501


def per_channel_qdq_before(reader):
    """x -> QuantizeLinear / DequantizeLinear per channel (axis 1) -> a Conv (and, with "sigmoid",
    a Sigmoid of the same values) or an AveragePool, under "none": the image operator moves the
    codes to NHWC, and their channels with them."""
    x = RNG.uniform(-3, 3, size=[1, 3, 4, 6]).astype(np.float32)
    s, z = np.array([0.02, 0.03, 0.04], np.float32), np.array([100, 128, 150], np.uint8)
    r = dequantize(quantize(x, s.reshape(1, 3, 1, 1), z.reshape(1, 3, 1, 1)), s.reshape(1, 3, 1, 1),
                   z.reshape(1, 3, 1, 1))
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"], axis=1)]
    inits = [init("s", s), init("z", z)]
    if reader == "pool":
        nodes.append(helper.make_node("AveragePool", ["d"], ["y"], kernel_shape=[2, 2], strides=[2, 2]))
        refs = {"y": r.reshape(1, 3, 2, 2, 3, 2).mean(axis=(3, 5))}
    else:
        w = f32(2, 3, 3, 3)
        nodes.append(helper.make_node("Conv", ["d", "w"], ["y"]))
        inits.append(init("w", w))
        refs = {"y": torch_conv(r.astype(np.float32), w)}
        if reader == "sigmoid":
            nodes.append(helper.make_node("Sigmoid", ["d"], ["u"]))
            refs["u"] = sigmoid(r)
    return model(nodes, {"x": x}, list(refs), inits), {"x": x}, refs, "none"


def codes_padded_before_qlinear_conv():
    """x -> QuantizeLinear (zero point 100) -> Pad (code 0) -> QLinearConv: the padded cells hold
    code 0, which is no real 0, so the pad is no padding the convolution does itself."""
    x = RNG.uniform(-3, 3, size=[1, 2, 4, 5]).astype(np.float32)
    s, z, ys, yz = np.float32(0.03), np.uint8(100), np.float32(0.05), np.uint8(128)
    w = RNG.integers(-50, 50, size=[3, 2, 3, 3]).astype(np.int8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Pad", ["q", "p"], ["qp"]),
             helper.make_node("QLinearConv", ["qp", "s", "z", "w", "ws", "wz", "ys", "yz"], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "ys", "yz"], ["y"])]
    inits = [init("s", s), init("z", z), init("p", [0, 0, 1, 1, 0, 0, 1, 1], np.int64), init("w", w),
             init("ws", 0.01, np.float32), init("wz", 0, np.int8), init("ys", ys), init("yz", yz)]
    padded = np.pad(quantize(x, s, z), [(0, 0), (0, 0), (1, 1), (1, 1)])
    real = torch_conv(dequantize(padded, s, z).astype(np.float32), (w * np.float32(0.01)).astype(np.float32))
    return (model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": dequantize(quantize(real, ys, yz), ys, yz)}, "nchw",
            float(ys) * 1.01)


def codes_entering(op=None, reshape=False, reader="DequantizeLinear", cut=False):
    """Codes that enter the graph without a quantisation, moved by `op` (a CODE_MOVES row) or by a
    Reshape of [1, 4, 3, 5] to [1, 4, 15] (`reshape`), then read: an int8 graph input q, or (`cut`)
    the output of a QuantizeLinear of x at which subgraph_names cuts the model, read by a
    DequantizeLinear (0.05, -10; per channel along the 4 channels after the reshape) or a
    QLinearConv of that input scale and zero point. The file's input takes the quantisation its
    readers read it with."""
    q = RNG.integers(-128, 128, size=[1, 4, 3, 5] if reshape else [1, 3, 4, 5]).astype(np.int8)
    s, z = np.float32(0.05), np.int8(-10)
    inits = [init("s", s), init("z", z)]
    if reshape:
        s, z = np.linspace(0.02, 0.05, 4).astype(np.float32), np.arange(-3, 1).astype(np.int8)
        nodes, inits = [helper.make_node("Reshape", ["q", "shape"], ["m"])], [init("shape", [1, 4, 15], np.int64),
                                                                           init("s", s), init("z", z)]
        moved = q.reshape(1, 4, 15)
        ref = dequantize(moved, s.reshape(1, 4, 1), z.reshape(1, 4, 1))
    else:
        node, more, move = CODE_MOVES[op]
        nodes, moved = [node], move(q)
        inits += more
        ref = dequantize(moved, s, z)
    if reader == "DequantizeLinear":
        nodes.append(helper.make_node("DequantizeLinear", ["m", "s", "z"], ["y"], **(dict(axis=1) if reshape else {})))
    else:
        w = RNG.integers(-50, 50, size=[2, 3, 1, 1]).astype(np.int8)
        nodes += [helper.make_node("QLinearConv", ["m", "s", "z", "w", "ws", "wz", "ys", "yz"], ["c"]),
                  helper.make_node("DequantizeLinear", ["c", "ys", "yz"], ["y"])]
        inits += [init("w", w), init("ws", 0.01, np.float32), init("wz", 0, np.int8), init("ys", 0.1, np.float32),
                  init("yz", 0, np.int8)]
        real = torch_conv(ref.astype(np.float32), (w * np.float32(0.01)).astype(np.float32))
        ref = dequantize(quantize(real, np.float32(0.1), np.int8(0)), 0.1, 0)
    if cut:
        x = f32(*q.shape)
        m = model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"])] + nodes, {"x": x}, ["y"], inits)
        options = dict(subgraph_names=[["q"], ["y"]], model_input_type=np.int8, default_shape=list(q.shape))
        return m, {"q": q}, {"y": ref}, "none", 0.0501, options
    return with_input(model(nodes, {}, ["y"], inits), "q", list(q.shape), TensorProto.INT8), {"q": q}, {"y": ref}, \
        "none", 0.101


def input_codes_read_by_several(input_type=None):
    """An int8 input q [1, 3, 4, 5] read by a DequantizeLinear 'd' (0.05, -10), then by a
    QLinearConv 'c' that declares (0.02, 7) for it, and given as an output through a Flatten: its
    codes take their first reader's quantisation, the conv's (of readers as near, the one whose name
    comes first; the output gives them as they are, read so), and the dequantise reads them with
    its own. `input_type` float32: q is given as the values the first reader reads."""
    q = RNG.integers(-128, 128, size=[1, 3, 4, 5]).astype(np.int8)
    w = RNG.integers(-50, 50, size=[2, 3, 1, 1]).astype(np.int8)
    nodes = [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]),
             helper.make_node("QLinearConv", ["q", "cs", "cz", "w", "ws", "wz", "ys", "yz"], ["c"]),
             helper.make_node("Flatten", ["q"], ["f"])]
    inits = [init("s", 0.05, np.float32), init("z", -10, np.int8), init("cs", 0.02, np.float32), init("cz", 7, np.int8),
             init("w", w), init("ws", 0.01, np.float32), init("wz", 0, np.int8), init("ys", 0.1, np.float32),
             init("yz", 0, np.int8)]
    real = torch_conv(dequantize(q, 0.02, 7).astype(np.float32), (w * np.float32(0.01)).astype(np.float32))
    refs = {"d": dequantize(q, 0.05, -10), "c": dequantize(quantize(real, np.float32(0.1), np.int8(0)), 0.1, 0),
            "f": dequantize(q.reshape(1, 60), 0.02, 7)}
    m = with_input(model(nodes, {}, ["d", "c", "f"], inits), "q", list(q.shape), TensorProto.INT8)
    if input_type is None:
        return m, {"q": q}, refs, "none", 0.101
    return m, {"q": dequantize(q, 0.02, 7).astype(np.float32)}, refs, "none", 0.101, dict(input_type=input_type)


def per_channel_codes_without_zero_point():
    """x -> QuantizeLinear per channel without a zero point -> DequantizeLinear of the same scales
    that gives one uint8 zero point 0 per scale: the same quantisation."""
    x = RNG.uniform(0, 5, size=[1, 2, 3, 4]).astype(np.float32)
    s = np.array([0.02, 0.04], np.float32)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s"], ["q"], axis=1),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)]
    q = quantize(x, s.reshape(1, 2, 1, 1), np.uint8(0))
    m = model(nodes, {"x": x}, ["y"], [init("s", s), init("z", [0, 0], np.uint8)])
    return m, {"x": x}, {"y": dequantize(q, s.reshape(1, 2, 1, 1), 0)}, "none", 0.0401


def relu_of_codes(dtype, zero):
    """x -> QuantizeLinear (0.05, `zero`) -> Relu (operator set 14 takes 8-bit data) ->
    DequantizeLinear: ONNX takes max(code, 0) on the codes, not the maximum of their real value
    and 0."""
    x = RNG.uniform(-6, 6, size=[2, 12]).astype(np.float32)
    s, z = np.float32(0.05), dtype(zero)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]), helper.make_node("Relu", ["q"], ["r"]),
             helper.make_node("DequantizeLinear", ["r", "s", "z"], ["y"])]
    ref = dequantize(np.maximum(quantize(x, s, z), 0), s, z)
    return model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)], 14), {"x": x}, {"y": ref}, "none", 0.0501


def relu_of_entering_codes(dtype, reader, per_channel=False, cut=False, zeros=None):
    """Codes that enter without a quantisation (an 8-bit graph input q [1, 3, 4, 5], or with `cut`
    the int8 output of a QuantizeLinear at which subgraph_names cuts the model) -> Relu (operator
    set 14) -> `reader`: a QLinearConv that declares scale 0.05 and zero point -18 (int8) or 140
    (uint8) for them (`per_channel`: filters of a scale per output channel), or a DequantizeLinear
    of those (`per_channel`: of a scale and zero point per channel, `zeros` or those of 0 for int8).
    ONNX's Relu takes max(code, 0), and the reader reads the result at its own zero point."""
    info = np.iinfo(dtype)
    q = RNG.integers(info.min, info.max + 1, size=[1, 3, 4, 5]).astype(dtype)
    s, z = np.float32(0.05), dtype(-18 if dtype == np.int8 else 140)
    if reader == "DequantizeLinear" and per_channel:
        s = np.array([0.05, 0.03, 0.02], np.float32)
        z = np.array(zeros or ([0, 0, 0] if dtype == np.int8 else [140, 3, 0]), dtype)
    nodes, inits = [helper.make_node("Relu", ["q"], ["r"])], [init("s", s), init("z", z)]
    codes = np.maximum(q, 0)
    if reader == "DequantizeLinear":
        nodes.append(helper.make_node("DequantizeLinear", ["r", "s", "z"], ["y"], axis=1))
        ref = dequantize(codes, s.reshape(1, -1, 1, 1), z.reshape(1, -1, 1, 1))
        tol = 0.0501
    else:
        w = RNG.integers(-50, 50, size=[2, 3, 1, 1]).astype(np.int8)
        ws = np.array([0.01, 0.02], np.float32) if per_channel else np.float32(0.01)
        nodes += [helper.make_node("QLinearConv", ["r", "s", "z", "w", "ws", "wz", "ys", "yz"], ["c"]),
                  helper.make_node("DequantizeLinear", ["c", "ys", "yz"], ["y"])]
        inits += [init("w", w), init("ws", ws), init("wz", np.zeros(np.shape(ws), np.int8)),
                  init("ys", 0.1, np.float32), init("yz", 0, np.int8)]
        filters = (w * np.asarray(ws).reshape(-1, 1, 1, 1)).astype(np.float32)
        real = torch_conv(dequantize(codes, s, z).astype(np.float32), filters)
        ref = dequantize(quantize(real, np.float32(0.1), np.int8(0)), 0.1, 0)
        tol = 0.101
    if cut:
        m = model([helper.make_node("QuantizeLinear", ["x", "s0", "z0"], ["q"])] + nodes, {"x": f32(*q.shape)}, ["y"],
                  inits + [init("s0", 0.02, np.float32), init("z0", 0, dtype)], 14)
        options = dict(subgraph_names=[["q"], ["y"]], model_input_type=dtype, default_shape=list(q.shape))
        return m, {"q": q}, {"y": ref}, "none", tol, options
    elem = TensorProto.INT8 if dtype == np.int8 else TensorProto.UINT8
    return with_input(model(nodes, {}, ["y"], inits, 14), "q", list(q.shape), elem), {"q": q}, {"y": ref}, "none", tol


def pooled_then_quantised_per_channel(op, reshape):
    """x [2, 5, 3, 4] -> QuantizeLinear / DequantizeLinear -> `op` -> Flatten or Reshape to [2, 5] ->
    QuantizeLinear / DequantizeLinear per channel (axis 1, 5 scales), under "nchw": the pool that
    runs on the codes takes the scales where its own channels lie, not the axis of the quantise
    after the reshape."""
    x = RNG.uniform(-3, 3, size=[2, 5, 3, 4]).astype(np.float32)
    s, z = np.float32(0.03), np.uint8(128)
    sc, zc = np.linspace(0.01, 0.05, 5).astype(np.float32), np.arange(100, 105).astype(np.uint8)
    attrs = {} if op == "GlobalAveragePool" else dict(kernel_shape=[3, 4])
    flat = helper.make_node("Reshape", ["p", "shape"], ["f"]) if reshape else helper.make_node("Flatten", ["p"], ["f"])
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q0"]),
             helper.make_node("DequantizeLinear", ["q0", "s", "z"], ["d"]), helper.make_node(op, ["d"], ["p"], **attrs),
             flat, helper.make_node("QuantizeLinear", ["f", "sc", "zc"], ["q"], axis=1),
             helper.make_node("DequantizeLinear", ["q", "sc", "zc"], ["y"], axis=1)]
    inits = [init("s", s), init("z", z), init("sc", sc), init("zc", zc), init("shape", [2, 5], np.int64)]
    d = dequantize(quantize(x, s, z), s, z)
    pooled = d.mean(axis=(2, 3)) if op == "GlobalAveragePool" else d.max(axis=(2, 3))
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": dequantize(quantize(pooled, sc, zc), sc, zc)}, \
        "nchw", 0.0501


def join_of_many_per_channel_codes(parts):
    """`parts` QuantizeLinear nodes, each per channel over its 2 channels, joined along the channels
    and read with all of their scales: a join of more than 16 values is split into joins of at
    most 16, each of which holds the scales of its own channels."""
    xs = {"x%d" % i: RNG.uniform(-3, 3, size=[1, 2, 3, 4]).astype(np.float32) for i in range(parts)}
    sc = np.linspace(0.01, 0.05, 2 * parts).astype(np.float32)
    zc = (np.arange(2 * parts) + 100).astype(np.uint8)
    nodes, inits, codes = [], [init("sc", sc), init("zc", zc)], []
    for i in range(parts):
        inits += [init("s%d" % i, sc[2 * i:2 * i + 2]), init("z%d" % i, zc[2 * i:2 * i + 2])]
        nodes.append(helper.make_node("QuantizeLinear", ["x%d" % i, "s%d" % i, "z%d" % i], ["q%d" % i], axis=1))
        codes.append(quantize(xs["x%d" % i], sc[2 * i:2 * i + 2].reshape(1, 2, 1, 1), zc[2 * i:2 * i + 2].reshape(1, 2, 1, 1)))
    nodes += [helper.make_node("Concat", ["q%d" % i for i in range(parts)], ["c"], axis=1),
              helper.make_node("DequantizeLinear", ["c", "sc", "zc"], ["y"], axis=1)]
    ref = dequantize(np.concatenate(codes, 1), sc.reshape(1, -1, 1, 1), zc.reshape(1, -1, 1, 1))
    return model(nodes, xs, ["y"], inits), xs, {"y": ref}, "none", 0.0501


def qlinear_average_pool_channels_last():
    """QLinearAveragePool with channels_last 1 pools [N, H, W, C] data over H and W."""
    x = RNG.integers(0, 256, size=[1, 4, 6, 3]).astype(np.uint8)
    xs, xz, ys, yz = np.float32(0.05), np.uint8(128), np.float32(0.04), np.uint8(120)
    node = helper.make_node("QLinearAveragePool", ["x", "xs", "xz", "ys", "yz"], ["y"], domain="com.microsoft",
                            kernel_shape=[2, 2], strides=[2, 2], channels_last=1)
    m = model([node], {}, ["y"], [init("xs", xs), init("xz", xz), init("ys", ys), init("yz", yz)])
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    avg = dequantize(x, xs, xz).reshape(1, 2, 2, 3, 2, 3).mean(axis=(2, 4))
    return (with_input(m, "x", [1, 4, 6, 3], TensorProto.UINT8), {"x": x},
            {"y": dequantize(quantize(avg, ys, yz), ys, yz)}, "none", float(ys) * 1.01)


def uint8_input_sliced_as(input_type):
    """A uint8 input q -> Slice -> DequantizeLinear (0.05, 128), given the input as int8 codes or
    as float32 values (input_type): the file's input takes the codes' quantisation moved to that
    type."""
    q = RNG.integers(0, 256, size=[1, 3, 4, 5]).astype(np.uint8)
    nodes = [helper.make_node("Slice", ["q", "b", "e", "a"], ["m"]), helper.make_node("DequantizeLinear", ["m", "s", "z"], ["y"])]
    inits = [init("b", [1], np.int64), init("e", [4], np.int64), init("a", [2], np.int64), init("s", 0.05, np.float32),
             init("z", 128, np.uint8)]
    fed = (q.astype(np.int16) - 128).astype(np.int8) if input_type == "int8" else dequantize(q, 0.05, 128).astype(np.float32)
    m = with_input(model(nodes, {}, ["y"], inits), "q", [1, 3, 4, 5], TensorProto.UINT8)
    return m, {"q": fed}, {"y": dequantize(q[:, :, 1:4], 0.05, 128)}, "none", 0.0501, dict(input_type=input_type)


def open_batch_then(op, axis):
    """An input [N, 2, 3] whose batch the model leaves open (the file takes batch 1), then `op` with
    `axis` (Flatten, or a Concat of the input with itself): the shape the operator gives is
    computed from the batch the file takes."""
    x = f32(1, 2, 3)
    node = (helper.make_node("Flatten", ["x"], ["y"], axis=axis) if op == "Flatten" else
            helper.make_node("Concat", ["x", "x"], ["y"], axis=axis))
    ref = x.reshape(int(np.prod(x.shape[:axis])), -1) if op == "Flatten" else np.concatenate([x, x], axis)
    m = with_input(model([node], {}, ["y"]), "x", ["N", 2, 3], TensorProto.FLOAT)
    return m, {"x": x}, {"y": ref}


def open_operand_meets_pooled_data():
    """An input [n] (its one dimension open: the conversion's batch, 1) added to data that a pool
    reads in NHWC: it broadcasts as the scalar it is."""
    x, v = f32(1, 3, 4, 5), f32(1)
    nodes = [helper.make_node("Add", ["x", "v"], ["a"]), helper.make_node("MaxPool", ["a"], ["y"], kernel_shape=[2, 2])]
    m = with_input(model(nodes, {"x": x}, ["y"]), "v", ["n"], TensorProto.FLOAT)
    ref = torch.nn.functional.max_pool2d(torch.from_numpy(x + v), 2, stride=1).numpy()
    return m, {"x": x, "v": v}, {"y": ref}, "nchw"


def float64_product_then_add(output_type=None):
    """x (float64) -> MatMul by a constant -> Add of a constant: a float64 layer keeps the Add (its
    bias would be float32), and its output stays float64 under any output_type (computed in float,
    it has no scale to quantise with, and is float already)."""
    x, w, c = (RNG.standard_normal(s) for s in ([3, 4], [4, 5], [5]))
    m = model([helper.make_node("MatMul", ["x", "w"], ["p"]), helper.make_node("Add", ["p", "c"], ["y"])], {}, [],
              [init("w", w), init("c", c)])
    m.graph.output.append(vi("y", [3, 5], TensorProto.DOUBLE))
    m = with_input(m, "x", [3, 4], TensorProto.DOUBLE)
    return m, {"x": x}, {"y": x @ w + c}, "none", None, None if output_type is None else {"output_type": output_type}


def float_input_quantised_before_a_pool(input_type, per_channel):
    """x -> QuantizeLinear -> MaxPool -> DequantizeLinear -> y under "none", x given as 8-bit codes
    (input_type): the transpose to NHWC stands between x and the QuantizeLinear, whose scale and
    zero point (per channel along axis 1, uint8; or one, int8) x takes through it."""
    x = f32(1, 3, 4, 4) * 2
    if per_channel:
        s, z = np.array([0.02, 0.05, 0.03], np.float32), np.array([120, 128, 140], np.uint8)
    else:
        s, z = np.float32(0.05), np.int8(-3)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
             helper.make_node("MaxPool", ["q"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("DequantizeLinear", ["p", "s", "z"], ["y"], axis=1)]
    m = model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)])
    shape = [1, 3, 1, 1]
    q = quantize(x, np.reshape(s, shape) if per_channel else s, np.reshape(z, shape) if per_channel else z)
    shift = {("uint8", "int8"): -128, ("int8", "uint8"): 128}.get((q.dtype.name, input_type), 0)
    fed = (q.astype(np.int16) + shift).astype(input_type)
    pooled = q.reshape(1, 3, 2, 2, 2, 2).max(axis=(3, 5))
    ref = dequantize(pooled, np.reshape(s, shape) if per_channel else s, np.reshape(z, shape) if per_channel else z)
    return m, {"x": fed}, {"y": ref}, "none", None, dict(input_type=input_type)


def conv_of_one_dequantised_value(per_channel):
    """One DequantizeLinear of int8 initialiser codes [2, 2, 2, 3] (one scale, or one per output
    channel) read by a Conv as its data and its filter."""
    codes = RNG.integers(-100, 101, size=(2, 2, 2, 3)).astype(np.int8)
    s = np.array([0.01, 0.02], np.float32) if per_channel else np.float32(0.015)
    z = np.zeros(2 if per_channel else (), np.int8)
    nodes = [helper.make_node("DequantizeLinear", ["c", "s", "z"], ["xw"], **({"axis": 0} if per_channel else {})),
             helper.make_node("Conv", ["xw", "xw"], ["y"])]
    real = dequantize(codes, s.reshape(2, 1, 1, 1) if per_channel else s, 0)
    ref = torch.nn.functional.conv2d(torch.from_numpy(real), torch.from_numpy(real)).numpy()
    return model(nodes, {}, ["y"], [init("c", codes), init("s", s), init("z", z)]), {}, {"y": ref}


def clip_of_codes(lo, hi, zero, scale=0.05, dtype=np.int8):
    """x -> QuantizeLinear (`scale`, `zero` of `dtype`) -> Clip between the codes `lo` and `hi` (hi
    None: left out) -> DequantizeLinear of the same parameters: ONNX clamps the codes."""
    x = RNG.uniform(-4, 9, size=[1, 3, 4, 5]).astype(np.float32)
    s, z = np.float32(scale), dtype(zero)
    bounds = [init("lo", lo, dtype)] + ([] if hi is None else [init("hi", hi, dtype)])
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Clip", ["q"] + [b.name for b in bounds], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"])]
    ref = dequantize(np.clip(quantize(x, s, z), lo, hi), s, z)
    return (model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)] + bounds),
            {"x": x}, {"y": ref}, "none", scale * 1.01)


def codes_of_rank_0_read_otherwise():
    """A scalar x -> QuantizeLinear (0.05, 128) -> DequantizeLinear (0.02, 100): the re-reading of
    the codes keeps their rank 0 (a constant [1] would widen its layer to [1])."""
    x = np.array(RNG.uniform(-3, 3), np.float32)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s2", "z2"], ["y"])]
    inits = [init("s1", 0.05, np.float32), init("z1", 128, np.uint8), init("s2", 0.02, np.float32),
             init("z2", 100, np.uint8)]
    ref = dequantize(quantize(x, np.float32(0.05), np.uint8(128)), 0.02, 100)
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": ref}, "none", 0.0201


def max_pool_of_codes_along(axis, scales, alike=False):
    """x [1, 3, 4, 5] -> QuantizeLinear along `axis` (`scales`, uint8 zero points 100, 101, … or,
    `alike`, 100 each) -> MaxPool of a 3 x 1 window padded to keep the height -> DequantizeLinear
    of the same parameters: the maximum of codes."""
    x = RNG.uniform(-3, 3, size=[1, 3, 4, 5]).astype(np.float32)
    s = np.array(scales, np.float32)
    z = (np.zeros(len(scales)) + 100 if alike else np.arange(len(scales)) + 100).astype(np.uint8)
    per = [1] * 4
    per[axis] = -1
    q = quantize(x, s.reshape(per), z.reshape(per))
    padded = np.pad(q.astype(np.int64), [(0, 0), (0, 0), (1, 1), (0, 0)], constant_values=-1)
    pooled = np.max([padded[:, :, i:i + 4] for i in range(3)], axis=0)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=axis),
             helper.make_node("MaxPool", ["q"], ["p"], kernel_shape=[3, 1], pads=[1, 0, 1, 0]),
             helper.make_node("DequantizeLinear", ["p", "s", "z"], ["y"], axis=axis)]
    return (model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)], 12), {"x": x},
            {"y": dequantize(pooled, s.reshape(per), z.reshape(per))}, "none", float(s.max()) * 1.01)


def image_operator_of_a_reduction(op):
    """x [2, 3, 4, 5, 2] -> ReduceMean over the last axis without keepdims -> `op` (a
    BatchNormalization or a 2 x 2 MaxPool) of the 4-D mean, read as the NCHW image it is."""
    x = f32(2, 3, 4, 5, 2)
    mean = x.mean(axis=4)
    nodes = [helper.make_node("ReduceMean", ["x"], ["r"], axes=[4], keepdims=0)]
    if op == "MaxPool":
        nodes.append(helper.make_node("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2]))
        return (model(nodes, {"x": x}, ["y"]), {"x": x},
                {"y": torch.nn.functional.max_pool2d(torch.from_numpy(mean), 2).numpy()})
    s, b, mu, var = f32(3), f32(3), f32(3), np.abs(f32(3)) + 0.5
    nodes.append(helper.make_node("BatchNormalization", ["r", "s", "b", "mu", "var"], ["y"]))
    c = lambda v: v.reshape(1, 3, 1, 1)  # noqa: E731
    return (model(nodes, {"x": x}, ["y"], [init("s", s), init("b", b), init("mu", mu), init("var", var)]), {"x": x},
            {"y": (mean - c(mu)) / np.sqrt(c(var) + 1e-5) * c(s) + c(b)})


def square_widened_by_its_exponent(base_shape):
    """Pow of x (of `base_shape`) by an exponent [2.0]: the square, broadcast to the shapes of both."""
    x = f32(*base_shape)
    m = model([helper.make_node("Pow", ["x", "e"], ["y"])], {"x": x}, ["y"], [init("e", [2.0], np.float32)])
    return m, {"x": x}, {"y": np.broadcast_to(x * x, np.broadcast_shapes(x.shape, (1,)))}


def onnx_slice_positions(n, start, end, step):
    """The positions ONNX's Slice takes of an axis of extent n: negative ones count from the end,
    then a backward start is held within the axis and a backward end within -1 .. n - 1."""
    start, end = start + n if start < 0 else start, end + n if end < 0 else end
    if step > 0:
        return list(range(min(max(start, 0), n), min(max(end, 0), n), step))
    return list(range(min(max(start, 0), n - 1), min(max(end, -1), n - 1), step))


def backward_slice(starts, ends, axes, steps, conv=False):
    """x [1, 3, 5, 6] -> Slice (negative steps among `steps`) -> y, or a 1 x 1 Conv of it (the slice
    then computes in NHWC)."""
    x = f32(1, 3, 5, 6)
    inputs = ["x", "b", "e", "a", "st"]
    inits = [init(n, v, np.int64) for n, v in zip(inputs[1:], (starts, ends, axes, steps))]
    nodes = [helper.make_node("Slice", inputs, ["s" if conv else "y"])]
    ref = x
    for start, end, axis, step in zip(starts, ends, axes, steps):
        ref = np.take(ref, onnx_slice_positions(x.shape[axis], start, end, step), axis=axis)
    if conv:
        w = f32(2, ref.shape[1], 1, 1)
        nodes.append(helper.make_node("Conv", ["s", "w"], ["y"]))
        inits.append(init("w", w))
        ref = torch_conv(np.ascontiguousarray(ref), w)
    return model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": ref}


MENDED = {
    "filter-shared-by-grouped-and-plain-conv": lambda: shared_filter("grouped"),
    "filter-also-read-by-an-add": lambda: shared_filter("add"),
    "int8-weight-behind-two-dequantizes": qdq_shared_weight,
    "qlinearmatmul-per-column-square": lambda: qlinear_matmul([3, 4], 4),
    "qlinearmatmul-per-column": lambda: qlinear_matmul([3, 5], 4),
    "qlinearmatmul-per-row-3d": lambda: qlinear_matmul([2, 3, 5], 4, per_row=True),
    "batchnorm-rank-3-length-equals-channels": lambda: batchnorm_rank3(4),
    "batchnorm-rank-3": lambda: batchnorm_rank3(7),
    # Statistics per element (spatial 0, before operator set 9) run along the data after its batch,
    # in the file's order: a product and a sum of constants laid out with the data.
    "batchnorm-7-per-element-of-an-input": lambda: batchnorm_per_element([2, 3, 4, 5]),
    "batchnorm-7-per-element-of-a-conv": lambda: batchnorm_per_element([1, 3, 4, 5], conv=True),
    "batchnorm-6-per-element-rank-3": lambda: batchnorm_per_element([2, 3, 6], opset=6),
    "gather-scalar-index": lambda: gather_scalar_index(False),
    "gather-scalar-index-from-value-int": lambda: gather_scalar_index(True),
    "unsqueeze-of-one-element-then-concat": unsqueeze_of_one_then_concat,
    # Codes joined with input codes and read per channel: the join takes its reader's scales, also
    # beside codes of one scale, whose channels all read alike.
    **{"codes-per-%s-joined-with-input-codes" % made: (lambda made=made: codes_joined_with_input_codes(made))
       for made in ("channel", "tensor")},
    # Codes made in the graph, joined with constant codes and given as an output that a reader of
    # another quantisation reads too: the output keeps the quantisation they were made with.
    "made-codes-joined-given-and-read-otherwise": lambda: made_codes_given_and_read_otherwise(False),
    "made-codes-joined-given-and-read-otherwise-on-a-branch": lambda: made_codes_given_and_read_otherwise(True),
    # Made codes moved to a graph output that a QLinear operator reads too, declaring another
    # quantisation for them: the output keeps the one they were made with.
    **{"made-codes-%s-given-and-read-by-a-qlinear-conv-otherwise" % op.lower():
       (lambda op=op: made_codes_moved_given_and_read_by_qlinear(op)) for op in ("Pad", "Reshape", "Concat")},
    # A Clip of made codes that a QLinear operator reads at another quantisation: a relu6 or relu
    # of the values under the quantisation they were made with, or a relu under the reader's.
    **{"clip-%s-of-made-codes-read-by-a-qlinear-conv-otherwise%s" % (bounds, "-and-dequantized" * given):
       (lambda lo=lo, hi=hi, given=given: clip_of_made_codes_read_otherwise(lo, hi, given))
       for bounds, lo, hi in (("relu6", 3, 123), ("relu", 3, 127), ("relu-of-the-reader", -15, 127))
       for given in (False, True)},
    # Input codes joined with codes made in the graph, given as an output that a reader of another
    # quantisation reads too: the input codes take the quantisation the others were made with.
    "made-codes-joined-with-entering-codes-given-and-read-otherwise":
        lambda: made_codes_joined_with_entering_codes(False),
    "entering-codes-moved-joined-with-made-codes-given-and-read-otherwise":
        lambda: made_codes_joined_with_entering_codes(True),
    # Made codes a graph output gives, whose Split part a join off the output's path reads with
    # other codes for a reader of another quantisation: the reader's stops where the path leaves.
    "made-codes-split-part-joined-off-the-output-and-read-otherwise":
        lambda: made_codes_split_part_joined_and_read_otherwise(False),
    "made-codes-split-part-joined-off-sliced-outputs-and-read-otherwise":
        lambda: made_codes_split_part_joined_and_read_otherwise(True),
    "resize-tf-half-pixel-for-nn": resize_tf_half_pixel_for_nn,
    # Of one channel and one batch index, the position one on is clamped back: the axes stay.
    "resize-tf-half-pixel-for-nn-rounding-up-of-one-channel": lambda: resize_rounding_up([1, 1, 4, 6], [1, 1, 2, 3]),
    "resize-nearest-half-pixel-halving": lambda: resize_nearest([1, 2, 4, 6], [2, 3], "half_pixel", [0.5, 0.5]),
    "resize-nearest-align-corners-4-to-7": lambda: resize_nearest([1, 2, 4, 4], [7, 7], "align_corners"),
    "constant-value-float-floats-ints": constant_forms,
    "expand-where-the-operand-is-wider": lambda: expand([2, 1, 4], [3, 1]),
    # Quantised pools and readings: a counted pad holds the input's zero point; each QLinear
    # operator reads its operands' codes with the scale and zero point it declares for them.
    "qlinear-average-pool-counting-pads-uint8": lambda: qlinear_average_pool_counting_pads(np.uint8),
    "qlinear-average-pool-counting-pads-int8": lambda: qlinear_average_pool_counting_pads(np.int8),
    "qlinear-sigmoid-reads-codes-with-its-own-scale": lambda: qlinear_reading_other_scale("sigmoid"),
    "two-qlinear-readers-with-scales-of-their-own": lambda: qlinear_reading_other_scale("two-readers"),
    "qlinear-concat-reads-codes-with-its-own-scale": lambda: qlinear_reading_other_scale("concat"),
    "dequantize-reads-codes-with-its-own-scale": lambda: qlinear_reading_other_scale("dequantize"),
    "int8-initialiser-read-with-two-scales": qlinear_matmuls_sharing_b,
    # An 8-bit input dequantised before an image operator, in the model's order: a transpose to
    # NHWC lies between it and the dequantise, and the input carries the quantisation all the same.
    "int8-input-dequantised-before-a-pool": lambda: eight_bit_codes_dequantised_before_a_pool(False),
    "int8-cut-input-dequantised-before-a-pool": lambda: eight_bit_codes_dequantised_before_a_pool(True),
    # A cut whose input is the first output of its node, or a later one.
    "cut-at-the-first-output-of-a-split": lambda: cut_at_a_later_output(0),
    "cut-at-a-later-output-of-a-split": lambda: cut_at_a_later_output(1),
    "cut-at-an-output-of-a-split-whose-other-output-is-read-after": cut_beside_a_kept_output,
    # Patterns taken only where every condition holds. The quantised upsampling chain is a resize
    # only where the ones repeat rows and columns as the final reshape reads them, over the data
    # in the model's order, read as the dequantise reads it.
    "quantised-expand-tiling-rows-is-no-resize": lambda: quantised_upsample([1, 1, 1, 4, 1, 1], "nchw"),
    "quantised-expand-tiling-columns-is-no-resize": lambda: quantised_upsample([1, 1, 1, 1, 1, 4], "nchw"),
    "quantised-upsample-of-data-in-the-models-order": lambda: quantised_upsample([1, 1, 1, 2, 1, 2], "none"),
    "quantised-upsample-dequantised-with-other-parameters": lambda: quantised_upsample(
        [1, 1, 1, 2, 1, 2], "nchw", (0.03, 120)),
    # A pool of real values pads with a real 0, whatever zero point the dequantised codes had.
    "dequantized-average-pool-counting-pads": lambda: dequantized_pool_counting_pads(False),
    "dequantized-per-channel-average-pool-counting-pads": lambda: dequantized_pool_counting_pads(True),
    # Codes moved by an operator keep their quantisation: a dequantise of other parameters reads
    # the codes, not the values they stood for.
    **{"codes-moved-by-%s-then-read-otherwise" % op.lower(): (lambda op=op: codes_moved_then_read_otherwise(op))
       for op in CODE_MOVES},
    "concat-of-codes-of-two-scales": concat_of_codes_of_two_scales,
    # Codes padded with code 0 where the zero point is 100: the pad stays a layer of its own.
    "codes-padded-with-code-0-before-qlinear-conv": codes_padded_before_qlinear_conv,
    # Codes quantised per channel keep their channels' axis where the layout moves them.
    "per-channel-qdq-before-a-conv-in-the-models-order": lambda: per_channel_qdq_before("conv"),
    "per-channel-qdq-before-a-pool-in-the-models-order": lambda: per_channel_qdq_before("pool"),
    "per-channel-qdq-read-by-a-conv-and-a-sigmoid": lambda: per_channel_qdq_before("sigmoid"),
    # Codes that enter without a quantisation and are moved before their reader: the input takes
    # the one its readers read it with (a Squeeze or Unsqueeze kept it right before).
    **{"int8-input-moved-by-%s-then-dequantised" % op.lower(): (lambda op=op: codes_entering(op))
       for op in CODE_MOVES if op not in ("Squeeze", "Unsqueeze")},
    "int8-input-reshaped-before-a-per-channel-dequantize": lambda: codes_entering(reshape=True),
    "int8-input-sliced-before-a-qlinear-conv": lambda: codes_entering("Slice", reader="QLinearConv"),
    "int8-cut-input-sliced-before-a-dequantize": lambda: codes_entering("Slice", cut=True),
    "uint8-input-sliced-given-as-int8": lambda: uint8_input_sliced_as("int8"),
    "uint8-input-sliced-given-as-float32": lambda: uint8_input_sliced_as("float32"),
    # Codes that enter and several nodes read, each with its own quantisation: they hold their
    # first reader's (the graph's output gives them so, input_type converts by it).
    "int8-input-read-by-a-dequantize-a-qlinear-conv-and-a-flatten": input_codes_read_by_several,
    "int8-input-read-by-several-given-as-float32": lambda: input_codes_read_by_several("float32"),
    # A zero point left out is one 0 per scale.
    "per-channel-codes-made-without-a-zero-point": per_channel_codes_without_zero_point,
    # Relu of codes: max(code, 0) on the codes (for unsigned codes, the identity).
    "relu-of-int8-codes": lambda: relu_of_codes(np.int8, -40),
    "relu-of-uint8-codes": lambda: relu_of_codes(np.uint8, 100),
    # Relu of codes that enter: the reader reads max(code, 0) at the zero point it declares.
    "int8-input-relu-read-by-a-qlinear-conv": lambda: relu_of_entering_codes(np.int8, "QLinearConv"),
    "int8-input-relu-read-by-a-qlinear-conv-of-filters-per-channel": lambda: relu_of_entering_codes(
        np.int8, "QLinearConv", per_channel=True),
    "int8-cut-input-relu-read-by-a-qlinear-conv": lambda: relu_of_entering_codes(np.int8, "QLinearConv", cut=True),
    "uint8-input-relu-read-by-a-qlinear-conv": lambda: relu_of_entering_codes(np.uint8, "QLinearConv"),
    "int8-input-relu-dequantized": lambda: relu_of_entering_codes(np.int8, "DequantizeLinear"),
    "int8-input-relu-dequantized-per-channel": lambda: relu_of_entering_codes(np.int8, "DequantizeLinear", True),
    "uint8-input-relu-dequantized-per-channel": lambda: relu_of_entering_codes(np.uint8, "DequantizeLinear", True),
    # Scales per channel on the axis that holds the channels.
    "global-average-pool-flattened-then-quantised-per-channel": lambda: pooled_then_quantised_per_channel(
        "GlobalAveragePool", False),
    "max-pool-reshaped-then-quantised-per-channel": lambda: pooled_then_quantised_per_channel("MaxPool", True),
    "join-of-17-per-channel-codes": lambda: join_of_many_per_channel_codes(17),
    "qlinear-average-pool-channels-last": qlinear_average_pool_channels_last,
    # A shape computed across a batch the model leaves open.
    **{"open-batch-then-%s-at-axis-%d" % (op.lower(), axis): (lambda op=op, axis=axis: open_batch_then(op, axis))
       for op, axis in (("Flatten", 0), ("Flatten", 2), ("Concat", 0))},
    "open-operand-meets-pooled-data": open_operand_meets_pooled_data,
    # A float64 product read by an Add of a constant (the fold left it a KeyError), and its output
    # under an 8-bit output_type (refused: no zero-point shift reaches int8 from float64).
    "float64-product-then-add": float64_product_then_add,
    **{"float64-output-under-output-type-%s" % t: (lambda t=t: float64_product_then_add(t)) for t in ("int8", "uint8")},
    # A float input whose QuantizeLinear a layout transpose follows gives that quantisation's codes
    # (it took scale 1/128 and saturated at 1).
    "float-input-quantised-before-a-pool-given-as-int8": lambda: float_input_quantised_before_a_pool("int8", False),
    "float-input-quantised-per-channel-before-a-pool-given-as-int8": lambda: float_input_quantised_before_a_pool(
        "int8", True),
    # One dequantised value read as both the data and the filter of a Conv (refused as computed).
    "conv-of-one-dequantised-value-as-data-and-filter": lambda: conv_of_one_dequantised_value(False),
    "conv-of-one-per-channel-dequantised-value-as-data-and-filter": lambda: conv_of_one_dequantised_value(True),
    # A Clip of codes clamps the codes: between the codes of 0 and 6 it is a relu6 of the values they
    # stand for.
    "clip-of-codes-between-the-codes-of-0-and-6": lambda: clip_of_codes(-20, 100, -20),
    # From the code of 0 up (no upper bound, or the largest code) it is a relu of those values.
    "clip-of-codes-from-the-code-of-0-up": lambda: clip_of_codes(-20, None, -20),
    "clip-of-uint8-codes-from-the-code-of-0-to-the-largest": lambda: clip_of_codes(128, 255, 128, dtype=np.uint8),
    "codes-of-rank-0-read-at-another-scale": codes_of_rank_0_read_otherwise,
    # A MaxPool of codes quantised per channel, or per row with alike rows, takes the maximum of codes
    # of one scale in each window.
    "max-pool-of-codes-quantised-per-channel": lambda: max_pool_of_codes_along(1, [0.02, 0.03, 0.04]),
    "max-pool-of-codes-quantised-alike-along-the-pooled-axis": lambda: max_pool_of_codes_along(2, [0.03] * 4, True),
    # A mean that drops an axis of 5-D data gives a 4-D image in the model's order: the image
    # operator reads it through a transpose to NHWC.
    **{"%s-of-a-mean-without-keepdims" % op.lower(): (lambda op=op: image_operator_of_a_reduction(op))
       for op in ("BatchNormalization", "MaxPool")},
    # A square that broadcasts a scalar to [1] stays a pow: a product of the scalar by itself has
    # shape [].
    "pow-of-a-scalar-by-one-entry": lambda: square_widened_by_its_exponent([]),
    "pow-of-a-vector-by-one-entry": lambda: square_widened_by_its_exponent([3]),
    # Slices of negative steps: the whole axis reversed, an end before the first entry, starts
    # past either end held within the axis, and a slice computed in NHWC before a Conv.
    "slice-reversing-the-width": lambda: backward_slice([-1], [np.iinfo(np.int64).min], [3], [-1]),
    "slice-backward-to-before-the-first": lambda: backward_slice([100, 3], [-100, 0], [2, 3], [-2, -1]),
    "slice-backward-from-before-the-axis": lambda: backward_slice([-10, 4], [-20, -7], [3, 2], [-1, -3]),
    "slice-of-the-channels-backward-before-a-conv": lambda: backward_slice([2, 1], [-4, 5], [1, 2], [-1, 2], True),
}


# Codes quantised per channel, moved, then read with their own scales: (node, its initialisers,
# what it does to the codes, the scales and zero points of the channels it gives, the axis they
# lie along then).
S_PC, Z_PC = np.array([0.05, 0.04, 0.03], np.float32), np.array([128, 120, 110], np.uint8)
PER_CHANNEL_MOVES = {
    "slice-of-the-channels": (
        helper.make_node("Slice", ["q", "b", "e", "a"], ["m"]),
        [init("b", [1], np.int64), init("e", [3], np.int64), init("a", [1], np.int64)],
        lambda q: q[:, 1:3], S_PC[1:], Z_PC[1:], 1),
    "slice-to-one-channel": (
        helper.make_node("Slice", ["q", "b", "e", "a"], ["m"]),
        [init("b", [2], np.int64), init("e", [3], np.int64), init("a", [1], np.int64)],
        lambda q: q[:, 2:3], S_PC[2:], Z_PC[2:], 1),
    "squeeze": (helper.make_node("Squeeze", ["q", "ax"], ["m"]), [init("ax", [0], np.int64)], lambda q: q[0],
                S_PC, Z_PC, 0),
    "unsqueeze": (helper.make_node("Unsqueeze", ["q", "ax"], ["m"]), [init("ax", [0], np.int64)], lambda q: q[None],
                  S_PC, Z_PC, 2),
    "expand": (helper.make_node("Expand", ["q", "t"], ["m"]), [init("t", [2, 1, 1, 1], np.int64)],
               lambda q: np.broadcast_to(q, [2, 3, 4, 5]), S_PC, Z_PC, 1),
    "pad-of-the-width": (helper.make_node("Pad", ["q", "p"], ["m"]), [init("p", [0, 0, 0, 1, 0, 0, 0, 2], np.int64)],
                         lambda q: np.pad(q, [(0, 0), (0, 0), (0, 0), (1, 2)]), S_PC, Z_PC, 1),
    "pad-of-the-channels": (
        helper.make_node("Pad", ["q", "p"], ["m"]), [init("p", [0, 1, 0, 0, 0, 0, 0, 0], np.int64)],
        lambda q: np.pad(q, [(0, 0), (1, 0), (0, 0), (0, 0)]), np.concatenate([[0.5], S_PC]).astype(np.float32),
        np.concatenate([[3], Z_PC]).astype(np.uint8), 1),
    "concat-along-the-channels": (
        helper.make_node("Concat", ["q", "q"], ["m"], axis=1), [], lambda q: np.concatenate([q, q], 1),
        np.concatenate([S_PC, S_PC]), np.concatenate([Z_PC, Z_PC]), 1),
}


@pytest.mark.parametrize("name", list(PER_CHANNEL_MOVES))
def test_codes_quantised_per_channel_keep_their_scales_where_they_move(tmp_path, name):
    """x -> QuantizeLinear per channel (axis 1) -> a move -> DequantizeLinear with the scales of the
    channels the move gives, along the axis they lie on."""
    node, inits, move, s, z, axis = PER_CHANNEL_MOVES[name]
    x = RNG.uniform(-5, 5, size=[1, 3, 4, 5]).astype(np.float32)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1), node,
             helper.make_node("DequantizeLinear", ["m", "s2", "z2"], ["y"], axis=axis)]
    inits = inits + [init("s", S_PC), init("z", Z_PC), init("s2", s), init("z2", z)]
    moved = move(quantize(x, S_PC.reshape(1, 3, 1, 1), Z_PC.reshape(1, 3, 1, 1)))
    shape = [1] * moved.ndim
    shape[axis] = -1
    ref = dequantize(moved, s.reshape(shape), z.reshape(shape))
    check_case(tmp_path, model(nodes, {"x": x}, ["y"], inits), {"x": x}, {"y": ref}, "none", 0.0501)


def hard_swish_of_codes(reader):
    """x -> QuantizeLinear (0.05, 128) -> TFL_HARD_SWISH -> `reader` (a DequantizeLinear of scale
    0.02 and zero point 30, or an Identity giving the codes as the output)."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("TFL_HARD_SWISH", ["q"], ["h"], domain="custom"),
             helper.make_node(reader, ["h", "s2", "z2"][:3 if reader == "DequantizeLinear" else 1], ["y"])]
    inits = [init("s", 0.05, np.float32), init("z", 128, np.uint8), init("s2", 0.02, np.float32),
             init("z2", 30, np.uint8)]
    return model(nodes, {"x": f32(1, 3, 4, 5)}, ["y"], inits if reader == "DequantizeLinear" else inits[:2])


def test_hard_swish_of_codes_takes_the_quantisation_its_reader_declares(tmp_path):
    """The custom hard swish declares no quantisation of its result: its codes are read with the
    one its reader declares (an Identity output declaring none is refused, ERRORS)."""
    x = RNG.uniform(-6, 4, size=[1, 3, 4, 5]).astype(np.float32)
    real = dequantize(quantize(x, np.float32(0.05), np.uint8(128)), 0.05, 128)
    ref = dequantize(quantize(real * np.clip(real + 3, 0, 6) / 6, np.float32(0.02), np.uint8(30)), 0.02, 30)
    check_case(tmp_path, hard_swish_of_codes("DequantizeLinear"), {"x": x}, {"y": ref}, "none", 0.0201)


@pytest.mark.parametrize("op, shape", [("Flatten", [1, 60]), ("Reshape", [4, 15])])
def test_per_channel_codes_reshaped_keep_their_scales_where_their_channels_go(tmp_path, op, shape):
    """x [1, 4, 3, 5] -> QuantizeLinear per channel (axis 1) -> Flatten or Reshape, the output: the
    file gives the codes, and their scales run along the axis that holds each channel's codes
    (each of the 60 entries of [1, 60] has its channel's; [4, 15] has the 4 channels first)."""
    x = RNG.uniform(-3, 3, size=[1, 4, 3, 5]).astype(np.float32)
    s, z = np.array([0.01, 0.02, 0.03, 0.04], np.float32), np.array([10, 20, 30, 40], np.uint8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
             helper.make_node(op, ["q"] + (["shape"] if op == "Reshape" else []), ["y"])]
    om = convert(tmp_path, model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z), init("shape", shape, np.int64)]))
    codes = quantize(x, s.reshape(1, 4, 1, 1), z.reshape(1, 4, 1, 1))
    stored = om.run([x])[0]
    np.testing.assert_array_equal(stored, codes.reshape(shape))
    real = dequantize(codes, s.reshape(1, 4, 1, 1), z.reshape(1, 4, 1, 1)).reshape(shape)
    np.testing.assert_allclose(om.real(stored, om.outputs[0]), real, rtol=1e-6)


@pytest.mark.parametrize("name", list(MENDED))
def test_mended_form_computes_the_onnx_definition(tmp_path, name):
    check_case(tmp_path, *MENDED[name]())


@pytest.mark.parametrize("op", ["QLinearMatMul", "QLinearConv"])
@pytest.mark.parametrize("x_type, y_type", [(np.uint8, np.int8), (np.int8, np.uint8)])
def test_qlinear_result_is_of_its_zero_points_type(tmp_path, op, x_type, y_type):
    """A QLinearMatMul or QLinearConv of one 8-bit type whose result's zero point is of the other:
    the output holds codes of the zero point's type, saturating at that type's range."""
    xi, yi = np.iinfo(x_type), np.iinfo(y_type)
    shape = [3, 4] if op == "QLinearMatMul" else [1, 2, 4, 5]
    x = RNG.integers(xi.min, xi.max + 1, size=shape).astype(x_type)
    xs, xz = np.float32(0.03), x_type(xi.min + 120)
    ys, yz = np.float32(0.02), y_type(yi.min + 130)
    if op == "QLinearMatMul":
        w = RNG.integers(-100, 100, size=[4, 3]).astype(np.int8)
        real = dequantize(x, xs, xz) @ dequantize(w, 0.01, 0)
    else:
        w = RNG.integers(-50, 50, size=[3, 2, 3, 3]).astype(np.int8)
        real = torch_conv(dequantize(x, xs, xz).astype(np.float32), (w * np.float32(0.01)).astype(np.float32))
    node = helper.make_node(op, ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz"], ["y"])
    inits = [init("xs", xs), init("xz", xz), init("w", w), init("ws", 0.01, np.float32), init("wz", 0, np.int8),
             init("ys", ys), init("yz", yz)]
    elem = TensorProto.UINT8 if x_type == np.uint8 else TensorProto.INT8
    om = convert(tmp_path, with_input(model([node], {}, ["y"], inits), "x", shape, elem))
    out = om.layers[om.outputs[0]]
    assert out.dtype == np.dtype(y_type), out.dtype
    codes = np.clip(np.rint(real / ys) + float(yz), yi.min, yi.max)
    # (some of the reference's codes lie outside the input type's range)
    assert ((codes < xi.min) | (codes > xi.max)).any()
    (got,) = om.run([laid_out(x, om.layers[om.inputs[0]].shape)])
    np.testing.assert_allclose(got.astype(np.float64), laid_out(codes, out.shape), atol=1)


# ---- the layout of each input and output of the file: docs/usage.md's rule, read from the model
# ---- and onnx_input_format ----

NHWC, KEEP = (0, 2, 3, 1), (0, 1, 2, 3)


def layout_case(nodes, feeds, outputs, inits, fmt, layouts, refs):
    """(model, feeds, input format, the layout of each input and output by name, references)."""
    return model(nodes, feeds, outputs, inits), feeds, fmt, layouts, refs


def nchw_input_read_by_flatten():
    x, m = f32(1, 3, 4, 5), f32(60, 2)
    return layout_case([helper.make_node("Flatten", ["x"], ["f"]), helper.make_node("MatMul", ["f", "m"], ["y"])],
                       {"x": x}, ["y"], [init("m", m)], "nchw", {"x": NHWC}, {"y": x.reshape(1, 60) @ m})


def none_input_read_by_sigmoid_before_conv():
    x, w = f32(1, 3, 4, 5), f32(2, 3, 1, 1)
    s = 1 / (1 + np.exp(-x))
    return layout_case([helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Conv", ["s", "w"], ["y"])],
                       {"x": x}, ["s", "y"], [init("w", w)], "none", {"x": KEEP, "s": KEEP, "y": NHWC},
                       {"s": s, "y": torch_conv(s, w)})


def add_of_an_input_and_a_conv():
    """The Add's first operand keeps the model's order, its second is NHWC: the sum is NHWC."""
    x, x2, w = f32(1, 3, 4, 5), f32(1, 2, 4, 5), f32(2, 3, 1, 1)
    return layout_case([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Add", ["x2", "c"], ["y"])],
                       {"x": x, "x2": x2}, ["y"], [init("w", w)], "none", {"x": NHWC, "x2": KEEP, "y": NHWC},
                       {"y": x2 + torch_conv(x, w)})


LAYOUTS = {
    # "nchw" takes every 4-D input as NHWC, also one that a Flatten reads first.
    "nchw-input-read-by-flatten": nchw_input_read_by_flatten,
    # Under "none" an input an element-wise operator reads keeps the model's order, also when an
    # image operator follows; so does that operator's result, given as an output.
    "none-input-read-by-sigmoid-before-conv": none_input_read_by_sigmoid_before_conv,
    "add-of-an-input-and-a-conv": add_of_an_input_and_a_conv,
}


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_the_files_layouts_follow_the_rule(tmp_path, name):
    m, feeds, fmt, layouts, refs = LAYOUTS[name]()
    om = convert(tmp_path, m, fmt)
    ins = []
    for i in om.inputs:
        layer = om.layers[i]
        x = feeds[layer.name].transpose(layouts.get(layer.name, KEEP))
        assert layer.shape == list(x.shape), (layer.name, layer.shape)
        ins.append(x)
    for index, value in zip(om.outputs, om.run(ins)):
        layer = om.layers[index]
        want = np.asarray(refs[layer.name], np.float64)
        want = want.transpose(layouts[layer.name]) if layer.name in layouts else want
        assert layer.shape == list(want.shape), (layer.name, layer.shape)
        np.testing.assert_allclose(om.real(value, index), want, rtol=1e-4, atol=1e-4)


# ---- output_type on an output that dequantises 8-bit codes (docs/usage.md): the file gives the
# ---- codes the source's QuantizeLinear or QLinear operator computes, also where a layout transpose
# ---- or an operator that only moves the values lies between them and the output ----

def concat_of_nhwc_codes_and_a_constant(dtype):
    """x -> QuantizeLinear -> QLinearConcat with constant codes -> DequantizeLinear -> y under
    "nchw": the quantised input is NHWC data, the Concat joins it to a constant in the model's
    order, and y is NHWC data (the rule of usage.md), moved there by the file."""
    info = np.iinfo(dtype)
    x, c = f32(1, 2, 3, 4), RNG.integers(info.min, info.max + 1, size=[1, 1, 3, 4]).astype(dtype)
    s, z = np.float32(0.02), dtype(info.min + 128)
    q = quantize(x, s, z)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("QLinearConcat", ["s", "z", "q", "s", "z", "c", "s", "z"], ["j"], domain="com.microsoft",
                              axis=1),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    m = model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z), init("c", c)])
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m, {"x": x}, "nchw", {"y": (np.concatenate([q, c], 1), s, z, NHWC)}


def qdq_then(op, dtype, quantised_input=False, fmt="none"):
    """x -> QuantizeLinear (or an 8-bit input q) -> DequantizeLinear -> `op` (Identity, Flatten or
    Reshape to [2, -1]) -> y."""
    info = np.iinfo(dtype)
    s, z = np.float32(0.03), dtype(info.min + 100)
    inits = [init("s", s), init("z", z)]
    x = f32(1, 3, 2, 2)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"])]
    q = quantize(x, s, z)
    feeds = {"x": x}
    if quantised_input:
        nodes, q = [], RNG.integers(info.min, info.max + 1, size=[1, 3, 2, 2]).astype(dtype)
        feeds = {"q": q}
    nodes.append(helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]))
    moved = {"Identity": q, "Flatten": q.reshape(1, 12), "Reshape": q.reshape(2, 6)}[op]
    if op == "Reshape":
        inits.append(init("shape", [2, -1], np.int64))
    nodes.append(helper.make_node(op, ["d", "shape"] if op == "Reshape" else ["d"], ["y"]))
    if quantised_input:
        m = with_input(model(nodes, {}, ["y"], inits), "q", [1, 3, 2, 2], {np.int8: TensorProto.INT8,
                                                                           np.uint8: TensorProto.UINT8}[dtype])
    else:
        m = model(nodes, feeds, ["y"], inits)
    return m, feeds, fmt, {"y": (moved, s, z, KEEP)}


def moved_then_dequantised(dtype):
    """x -> QuantizeLinear -> Identity -> DequantizeLinear -> y under "nchw": the file computes the
    dequantise in NHWC and moves its result back to the model's order, in which y is given."""
    info = np.iinfo(dtype)
    s, z = np.float32(0.03), dtype(info.min + 100)
    x = f32(2, 3, 2, 4)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]), helper.make_node("Identity", ["q"], ["i"]),
             helper.make_node("DequantizeLinear", ["i", "s", "z"], ["y"])]
    return model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)]), {"x": x}, "nchw", \
        {"y": (quantize(x, s, z), s, z, KEEP)}


def dequantised_then_moved_twice(dtype, second):
    """x -> QuantizeLinear -> DequantizeLinear -> Reshape m -> `second` (Reshape or Transpose) y,
    whose outputs are y and m: m, which y reads too, gives the dequantised codes moved; y, moved
    from an output, stays float (docs/usage.md, output_type)."""
    info = np.iinfo(dtype)
    s, z = np.float32(0.03), dtype(info.min + 100)
    x = f32(2, 3, 4)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]),
             helper.make_node("Reshape", ["d", "sh"], ["m"]),
             helper.make_node("Reshape", ["m", "sh2"], ["y"]) if second == "Reshape" else
             helper.make_node("Transpose", ["m"], ["y"], perm=[1, 0])]
    q = quantize(x, s, z)
    m = q.reshape(2, 12)
    y = dequantize(m, s, z).reshape(2, 1, 12) if second == "Reshape" else dequantize(m, s, z).T
    inits = [init("s", s), init("z", z), init("sh", [2, 12], np.int64), init("sh2", [2, 1, 12], np.int64)]
    return model(nodes, {"x": x}, ["y", "m"], inits), {"x": x}, "none", {"y": y, "m": (m, s, z, KEEP)}


def per_axis_codes_dequantised(dtype, perm=None):
    """x -> QuantizeLinear per axis 1 -> Transpose by `perm` (None: an Identity) -> DequantizeLinear
    per axis along the axis the scales moved to -> y under "nchw": the file dequantises NHWC codes
    and moves the values after, and y, in the model's order, takes the codes with their scales
    along the axis they lie on."""
    info = np.iinfo(dtype)
    x = f32(2, 3, 2, 4)
    s = np.array([0.02, 0.03, 0.05], np.float32)
    z = np.array([info.min + 90, info.min + 128, info.min + 160], dtype)
    q = quantize(x, s.reshape(3, 1, 1), z.reshape(3, 1, 1))
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1)]
    if perm is None:
        nodes.append(helper.make_node("Identity", ["q"], ["t"]))
        perm = [0, 1, 2, 3]
    else:
        nodes.append(helper.make_node("Transpose", ["q"], ["t"], perm=perm))
    axis, q = perm.index(1), q.transpose(perm)
    nodes.append(helper.make_node("DequantizeLinear", ["t", "s", "z"], ["y"], axis=axis))
    return model(nodes, {"x": x}, ["y"], [init("s", s), init("z", z)]), {"x": x}, "nchw", \
        {"y": (q, s, z, KEEP, axis)}


OUTPUT_TYPE = {
    "concat-of-nhwc-codes-dequantised-int8": ("int8", lambda: concat_of_nhwc_codes_and_a_constant(np.int8)),
    "concat-of-nhwc-codes-dequantised-uint8-as-int8": ("int8",
                                                       lambda: concat_of_nhwc_codes_and_a_constant(np.uint8)),
    "dequantised-then-identity-uint8": ("uint8", lambda: qdq_then("Identity", np.uint8)),
    "dequantised-then-flatten-int8-as-uint8": ("uint8", lambda: qdq_then("Flatten", np.int8)),
    # (under "nchw" the input is NHWC and the file moves it back before reshaping)
    "int8-input-dequantised-then-reshaped": ("int8", lambda: qdq_then("Reshape", np.int8, True, "nchw")),
    "codes-moved-then-dequantised-nchw": ("uint8", lambda: moved_then_dequantised(np.uint8)),
    # an output that the next move reads too (its value: computed in float, from an output)
    "dequantised-then-reshaped-output-read-by-a-transpose-int8": ("int8", lambda: dequantised_then_moved_twice(
        np.uint8, "Transpose")),
    "dequantised-then-reshaped-output-read-by-a-reshape-uint8": ("uint8", lambda: dequantised_then_moved_twice(
        np.uint8, "Reshape")),
    # codes of a scale per channel: the output holds them along the axis they lie on
    "per-axis-codes-moved-then-dequantised-nchw-int8-as-uint8": ("uint8", lambda: per_axis_codes_dequantised(np.int8)),
    "per-axis-codes-transposed-then-dequantised-uint8": ("uint8", lambda: per_axis_codes_dequantised(
        np.uint8, [3, 1, 0, 2])),
    "per-axis-codes-transposed-then-dequantised-uint8-as-int8": ("int8", lambda: per_axis_codes_dequantised(
        np.uint8, [2, 3, 1, 0])),
}


@pytest.mark.parametrize("name", list(OUTPUT_TYPE))
def test_output_type_gives_the_codes_an_output_dequantises(tmp_path, name):
    wanted, make = OUTPUT_TYPE[name]
    m, feeds, fmt, outputs = make()
    om = convert(tmp_path, m, fmt, output_type=wanted)
    results = om.run([laid_out(feeds[om.layers[i].name], om.layers[i].shape) for i in om.inputs])
    assert len(results) == len(outputs)
    for index, stored, expected in zip(om.outputs, results, outputs.values()):
        layer = om.layers[index]
        if not isinstance(expected, tuple):     # computed in float: stays float
            assert layer.dtype in (None, np.dtype(np.float32)), (layer.name, layer.dtype)
            np.testing.assert_allclose(stored, expected, rtol=1e-5, atol=1e-6)
            continue
        codes, scale, zero, layout, *axis = expected
        shift = {("int8", "uint8"): 128, ("uint8", "int8"): -128}.get((codes.dtype.name, wanted), 0)
        want = codes.transpose(layout) if codes.ndim == 4 else codes
        assert layer.dtype == np.dtype(wanted), (layer.name, layer.dtype)
        assert list(layer.scale) == list(np.atleast_1d(scale)), layer.name
        assert list(layer.zero) == list(np.atleast_1d(zero).astype(np.int64) + shift), layer.name
        if axis:    # (scales per axis: along the one the codes' scales run along in the file's order)
            assert layer.axis == list(layout).index(axis[0]), (layer.name, layer.axis)
        np.testing.assert_array_equal(stored.astype(np.int64), want.astype(np.int64) + shift)


# ---- operator set forms that were converted right before: one row per form, kept as guards ----

def versioned(opset, node, x, inits, ref):
    return model([node], {"x": x}, ["y"], inits, opset), {"x": x}, {"y": ref}


def forms():
    x4, x2 = f32(1, 2, 3, 4), f32(3, 1, 4)
    big = np.abs(x4) * 4
    axes = init("ax", [1], np.int64)
    return {
        "clip-6-bounds-as-attributes": lambda: versioned(
            6, helper.make_node("Clip", ["x"], ["y"], min=0.0, max=6.0), big, [], np.clip(big, 0, 6)),
        # A lower bound 0 alone is a relu.
        "clip-6-lower-bound-0-alone": lambda: versioned(
            6, helper.make_node("Clip", ["x"], ["y"], min=0.0), x4, [], np.maximum(x4, 0)),
        **{"clip-%d-lower-bound-0-alone%s" % (opset, suffix): (lambda opset=opset, ins=ins: versioned(
            opset, helper.make_node("Clip", ins, ["y"]), x4, [init("lo", 0, np.float32)], np.maximum(x4, 0)))
           for opset in (11, 13) for suffix, ins in (("", ["x", "lo"]), ("-then-an-empty-upper", ["x", "lo", ""]))},
        "clip-11-bounds-as-inputs": lambda: versioned(
            11, helper.make_node("Clip", ["x", "lo", "hi"], ["y"]), big,
            [init("lo", 0, np.float32), init("hi", 6, np.float32)], np.clip(big, 0, 6)),
        "pad-2-pads-and-value-attributes": lambda: versioned(
            2, helper.make_node("Pad", ["x"], ["y"], pads=[0, 0, 1, 0, 0, 0, 0, 2], value=1.5), x4, [],
            np.pad(x4, [(0, 0), (0, 0), (1, 0), (0, 2)], constant_values=1.5)),
        "pad-11-pads-and-value-inputs": lambda: versioned(
            11, helper.make_node("Pad", ["x", "p", "v"], ["y"]), x4,
            [init("p", [0, 0, 1, 0, 0, 0, 0, 2], np.int64), init("v", 1.5, np.float32)],
            np.pad(x4, [(0, 0), (0, 0), (1, 0), (0, 2)], constant_values=1.5)),
        "squeeze-11-axes-attribute": lambda: versioned(
            11, helper.make_node("Squeeze", ["x"], ["y"], axes=[1]), x2, [], x2[:, 0]),
        "squeeze-13-axes-input": lambda: versioned(
            13, helper.make_node("Squeeze", ["x", "ax"], ["y"]), x2, [axes], x2[:, 0]),
        "unsqueeze-11-axes-attribute": lambda: versioned(
            11, helper.make_node("Unsqueeze", ["x"], ["y"], axes=[1]), x2, [], x2[:, None]),
        "unsqueeze-13-axes-input": lambda: versioned(
            13, helper.make_node("Unsqueeze", ["x", "ax"], ["y"]), x2, [axes], x2[:, None]),
        "slice-1-attributes": lambda: versioned(
            7, helper.make_node("Slice", ["x"], ["y"], starts=[1], ends=[4], axes=[3]), x4, [], x4[..., 1:4]),
        "slice-10-inputs-with-steps": lambda: versioned(
            10, helper.make_node("Slice", ["x", "b", "e", "a", "st"], ["y"]), x4,
            [init("b", [0], np.int64), init("e", [4], np.int64), init("a", [3], np.int64),
             init("st", [2], np.int64)], x4[..., 0:4:2]),
        "reducemean-13-axes-attribute": lambda: versioned(
            13, helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3]), x4, [], x4.mean(axis=(2, 3), keepdims=True)),
        "split-11-split-attribute": lambda: (
            model([helper.make_node("Split", ["x"], ["y", "z"], axis=3, split=[1, 3])], {"x": x4}, ["y", "z"], [], 11),
            {"x": x4}, {"y": x4[..., :1], "z": x4[..., 1:]}),
        "split-13-split-input": lambda: (
            model([helper.make_node("Split", ["x", "sp"], ["y", "z"], axis=3)], {"x": x4}, ["y", "z"],
                  [init("sp", [1, 3], np.int64)], 13), {"x": x4}, {"y": x4[..., :1], "z": x4[..., 1:]}),
    }


FORMS = forms()


@pytest.mark.parametrize("name", list(FORMS))
def test_operator_set_form_computes_the_onnx_definition(tmp_path, name):
    check_case(tmp_path, *FORMS[name]())


# ---- models that cannot be converted: one error naming the tensor and the reason ----

def unknown_operator(further_up):
    x = f32(1, 4)
    nodes = [helper.make_node("Foo", ["x"], ["t" if further_up else "y"], domain="custom")]
    if further_up:
        nodes.append(helper.make_node("Relu", ["t"], ["y"]))
    return model(nodes, {"x": x}, ["y"])


def clip_between(lo, hi):
    return model([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])], {"x": f32(1, 4)}, ["y"],
                 [init("lo", lo, np.float32), init("hi", hi, np.float32)])


def clip_renamed_by_the_layout(how):
    """A Clip between -1 and 2 of x [1, 2, 3, 4], the graph output 'c', whose node the conversion
    renames: a Conv reads it too, so that the file gives it in NHWC and a transpose takes the
    output's name ("laid-out"), or two Transposes that cancel lead it to the output 'y', whose
    name it takes ("folded")."""
    bounds = [init("lo", -1.0, np.float32), init("hi", 2.0, np.float32)]
    clip = helper.make_node("Clip", ["x", "lo", "hi"], ["c"])
    if how == "laid-out":
        return model([clip, helper.make_node("Conv", ["c", "w"], ["z"])], {"x": f32(1, 2, 3, 4)}, ["c", "z"],
                     bounds + [init("w", f32(2, 2, 1, 1))])
    return model([clip, helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1]),
                  helper.make_node("Transpose", ["t"], ["y"], perm=[0, 3, 1, 2])], {"x": f32(1, 2, 3, 4)}, ["y"], bounds)


def slice_of_computed(operand):
    """A Slice of x[2, 6] whose `operand` (starts, axes or steps) is computed from the data."""
    x = f32(2, 6)
    known = {"starts": "b", "ends": "e", "axes": "a", "steps": "t"}
    inputs = ["x"] + [("c1" if k == operand else v) for k, v in known.items()]
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], keepdims=0),
             helper.make_node("Cast", ["m"], ["c"], to=TensorProto.INT64),
             helper.make_node("Unsqueeze", ["c", "zero"], ["c1"]),
             helper.make_node("Slice", inputs, ["s"]),
             helper.make_node("Relu", ["s"], ["y"])]
    return model(nodes, {"x": x}, ["y"], [init("zero", [0], np.int64), init("b", [1], np.int64),
                                          init("e", [6], np.int64), init("a", [1], np.int64),
                                          init("t", [1], np.int64)])


def defined_twice(what):
    x = f32(1, 4)
    if what == "initialiser":
        return model([helper.make_node("Add", ["x", "c"], ["y"])], {"x": x}, ["y"],
                     [init("c", np.ones(4, np.float32)), init("c", np.zeros(4, np.float32))])
    return model([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Sigmoid", ["x"], ["y"])], {"x": x}, ["y"])


def resize_to_sizes(sizes, transform="half_pixel"):
    return model([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], mode="linear",
                                   coordinate_transformation_mode=transform)],
                 {"x": f32(1, 2, 3, 4)}, ["y"], [init("sz", sizes, np.int64)])


def resize_scaled(scales, mode, transform, shape=(1, 2, 3, 4), sizes=None, scale_all=(1, 1), **attrs):
    inputs = ["x", "", "sc"] if sizes is None else ["x", "", "", "sz"]
    inits = [init("sc", list(scale_all) + scales, np.float32)] if sizes is None else [init("sz", sizes, np.int64)]
    return model([helper.make_node("Resize", inputs, ["y"], mode=mode, coordinate_transformation_mode=transform,
                                   **attrs)],
                 {"x": f32(*shape)}, ["y"], inits)


def external_weights():
    w = init("w", np.ones([4, 4], np.float32))
    w.ClearField("raw_data")
    w.data_location = TensorProto.EXTERNAL
    w.external_data.add(key="location", value="/nonexistent/weights.bin")
    return model([helper.make_node("MatMul", ["x", "w"], ["y"])], {"x": f32(1, 4)}, ["y"], [w])


REFUSED = {
    "unknown-operator": (lambda: unknown_operator(False),
                         r"^The output 'y' has no node in the imported graph \(its operator was not imported\)$",
                         "Foo (node 'y')"),
    "unknown-operator-further-up": (lambda: unknown_operator(True), "^The output 'y' has no node", "Foo (node 't')"),
    "clip-without-a-layer": (lambda: clip_between(-1, 2),
                             "^The output 'y' is computed from operators that were not imported$",
                             "Clip (node 'y': only the bounds 0 and 6 (relu6) have a layer)"),
    # A Clip of codes between the codes 0 and 6 clamps the values they stand for between -0.3 and 0.3.
    "clip-of-codes-between-codes-0-and-6": (lambda: clip_of_codes(0, 6, 3, 0.1)[0],
                                            "^The output 'y' is computed from operators that were not imported$",
                                            "Clip (node 'c': only the bounds 0 and 6 (relu6) have a layer)"),
    # The code 0 is not the code of real 0 under zero point 3.
    "clip-of-codes-from-code-0-up": (lambda: clip_of_codes(0, None, 3, 0.1)[0],
                                     "^The output 'y' is computed from operators that were not imported$",
                                     "Clip (node 'c': only the bounds 0 and 6 (relu6) have a layer)"),
    # Per-element statistics (spatial 0) must be constants, each of the data's shape after its batch;
    # running statistics asked of a node before operator set 7 mean training.
    "batchnorm-7-per-element-scale-computed": (
        lambda: batchnorm_of_opset(7, (3, 2, 2), computed=True, spatial=0),
        r"^attribute 'spatial' of node 'y' \(BatchNormalization\) is 0, and its scale 's' is not a constant of floats",
        None),
    "batchnorm-7-per-element-statistics-of-one-per-channel": (
        lambda: batchnorm_of_opset(7, (3,), spatial=0),
        r"^attribute 'spatial' of node 'y' \(BatchNormalization\) is 0, and its scale 's' of shape \[3\] does not "
        r"run along the data's dimensions after the batch \[3, 2, 2\]", None),
    "batchnorm-6-training": (
        lambda: batchnorm_of_opset(6, outputs=("y", "m", "v", "sm", "sv")),
        r"^attribute 'is_test' of node 'y' \(BatchNormalization\) is 0 and the node gives the running statistics",
        None),
    # The model's node is named, not the name the conversion gave it.
    **{"clip-output-%s" % how: (lambda how=how: clip_renamed_by_the_layout(how),
                                "^The output '%s' is computed from operators" % out,
                                "Clip (node 'c': only the bounds 0 and 6 (relu6) have a layer)")
       for how, out in (("laid-out", "c"), ("folded", "y"))},
    "cast-of-computed-data": (lambda: model([helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT32)],
                                            {"x": f32(1, 4)}, ["y"]),
                              "^The output 'y' is computed from operators", "Cast (node 'y': a cast of data computed"),
    "slice-of-computed-starts": (lambda: slice_of_computed("starts"), "^The output 'y' has no node",
                                 "Slice (node 's': its starts are not known at import time)"),
    # Taking the default axes or steps for ones computed at run time would slice other elements.
    "slice-of-computed-axes": (lambda: slice_of_computed("axes"), "^The output 'y' has no node",
                               "Slice (node 's': its axes are not known at import time)"),
    "slice-of-computed-steps": (lambda: slice_of_computed("steps"), "^The output 'y' has no node",
                                "Slice (node 's': its steps are not known at import time)"),
    "resize-of-the-channels": (lambda: resize_to_sizes([1, 4, 3, 4]), "^The output 'y' has no node",
                               "Resize (node 'y': only the height and width of an NCHW tensor are resized"),
    "resize-pytorch-half-pixel-to-one-row": (
        lambda: resize_to_sizes([1, 2, 1, 7], "pytorch_half_pixel"), "^The output 'y' has no node",
        "Resize (node 'y': through its coordinate_transformation_mode, it reads other input positions than the resize "
        "layer can (mode 'linear', coordinate_transformation_mode 'pytorch_half_pixel'): output row 0 reads input row 0, "
        "the layer would read 1)"),
    # Samplings the resize layer cannot compute (format.md §5.18), named by the attribute at fault.
    "resize-bilinear-by-a-scale-not-whole-of-the-size": (
        lambda: resize_scaled([2.5, 2.5], "linear", "pytorch_half_pixel"), "^The output 'y' has no node",
        "Resize (node 'y': through its scales, it reads other input positions"),
    "resize-nearest-asymmetric-by-3-rounding": (
        lambda: resize_scaled([3.0, 3.0], "nearest", "asymmetric"), "^The output 'y' has no node",
        "through its nearest_mode, it reads other input positions than the resize layer can (mode 'nearest', "
        "coordinate_transformation_mode 'asymmetric', nearest_mode 'round_prefer_floor'): output row 2 reads input "
        "row 1, the layer would read 0"),
    "resize-nearest-align-corners-4-to-3": (
        lambda: resize_scaled(None, "nearest", "align_corners", [1, 2, 4, 4], [1, 2, 3, 3]),
        "^The output 'y' has no node", "Resize (node 'y': through its nearest_mode, it reads other input positions than "
        "the resize layer can (mode 'nearest', coordinate_transformation_mode 'align_corners', nearest_mode "
        "'round_prefer_floor'): output row 1 reads input row 1, the layer would read 2"),
    # (i + 1/2) / 1 rounded up: ONNX reads channel i + 1 (the last one at the end), and a batch
    # index one on; the layer keeps both axes in place.
    **{"resize-tf-half-pixel-for-nn-%s-reads-the-next-%s" % (rounding, what.replace(" ", "-")): (
        lambda shape=shape, rounding=rounding: resize_rounding_up(shape, shape[:2] + [2, 3], rounding)[0],
        "^The output 'y' has no node",
        "Resize (node 'y': through its nearest_mode, it reads other input positions than the resize layer can (mode "
        "'nearest', coordinate_transformation_mode 'tf_half_pixel_for_nn', nearest_mode '%s'): output %s 0 reads "
        "input %s 1, the layer would read 0)" % (rounding, what, what))
       for rounding in ("round_prefer_ceil", "ceil")
       for what, shape in (("channel", [1, 3, 4, 6]), ("batch index", [2, 1, 4, 6]))},
    # 3 channels scaled by 1.25 stay 3, read at 0, 0.8 and 1.6 rounded down.
    "resize-nearest-scaling-the-channels-to-as-many": (
        lambda: resize_scaled([2.0, 2.0], "nearest", "asymmetric", (1, 3, 3, 4), scale_all=[1, 1.25],
                              nearest_mode="floor"),
        "^The output 'y' has no node",
        "Resize (node 'y': through its scales, it reads other input positions than the resize layer can (mode "
        "'nearest', coordinate_transformation_mode 'asymmetric', nearest_mode 'floor'): output channel 1 reads input "
        "channel 0, the layer would read 1)"),
    "resize-cubic": (lambda: resize_scaled([2.0, 2.0], "cubic", "half_pixel"), "^The output 'y' has no node",
                     "Resize (node 'y': its mode 'cubic' has no layer"),
    "initialiser-defined-twice": (lambda: defined_twice("initialiser"),
                                  "^The model defines tensor 'c' twice: as an initialiser and as an initialiser$", None),
    "node-output-defined-twice": (lambda: defined_twice("node"),
                                  r"^The model defines tensor 'y' twice: as the output of node 0 \(Relu\) and as the "
                                  r"output of node 1 \(Sigmoid\)$", None),
    "external-data": (external_weights, "^tensor 'w' is stored as external data, which is not read", None),
}


# ---- errors that name the node and the cause ----

def conv_of_input_weights():
    g = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"])], "g",
                          [vi("x", [1, 3, 5, 5]), vi("w", [4, 3, 3, 3])], [vi("y", None)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def gemm_scaled_input_b():
    g = helper.make_graph([helper.make_node("Gemm", ["x", "b"], ["y"], alpha=2.0)], "g",
                          [vi("x", [2, 3]), vi("b", [3, 4])], [vi("y", None)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def empty_slice():
    return model([helper.make_node("Slice", ["x", "b", "e", "a"], ["s"]), helper.make_node("Relu", ["s"], ["y"])],
                 {"x": f32(2, 6)}, ["y"], [init("b", [8], np.int64), init("e", [10], np.int64), init("a", [1], np.int64)])


def empty_split():
    return model([helper.make_node("Split", ["x", "sp"], ["a", "b"], axis=1), helper.make_node("Relu", ["a"], ["y"]),
                  helper.make_node("Relu", ["b"], ["z"])], {"x": f32(2, 6)}, ["y", "z"], [init("sp", [0, 6], np.int64)])


def out_of_order():
    return model([helper.make_node("Add", ["x", "c2"], ["y"]), helper.make_node("Relu", ["x"], ["c2"])],
                 {"x": f32(1, 4)}, ["y"])


def sequence_input():
    seq = helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [1, 4])
    g = helper.make_graph([helper.make_node("SequenceAt", ["s", "i"], ["y"])], "g", [seq], [vi("y", None)],
                          [init("i", 0, np.int64)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def cast_to_bfloat16():
    return model([helper.make_node("Cast", ["c"], ["y"], to=TensorProto.BFLOAT16)], {}, ["y"],
                 [init("c", [1.0, 2.0], np.float32)])


def qlinear_zero_point_at_run_time():
    g = helper.make_graph([helper.make_node("QLinearMatMul", ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])],
                          "g", [vi("a", [2, 3], TensorProto.UINT8), vi("za", [], TensorProto.UINT8)], [vi("y", None)],
                          [init("sa", 0.1, np.float32), init("b", np.ones([3, 2], np.uint8)),
                           init("sb", 0.1, np.float32), init("zb", 0, np.uint8), init("sy", 0.1, np.float32),
                           init("zy", 0, np.uint8)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def qlinear_matmul_rows_of_computed_codes():
    """A per-row reading of codes that a QuantizeLinear computed with one scale."""
    g = helper.make_graph([helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
                           helper.make_node("QLinearMatMul", ["q", "sa", "za", "b", "sb", "zb", "sy", "zy"], ["y"])],
                          "g", [vi("x", [2, 3])], [vi("y", None)],
                          [init("xs", 0.1, np.float32), init("xz", 128, np.uint8),
                           init("sa", [0.1, 0.2], np.float32), init("za", [128, 128], np.uint8),
                           init("b", np.ones([3, 2], np.uint8)), init("sb", 0.1, np.float32), init("zb", 0, np.uint8),
                           init("sy", 0.1, np.float32), init("zy", 0, np.uint8)])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def kernel_shape_against_weights():
    return model([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3])], {"x": f32(1, 3, 6, 6)}, ["y"],
                 [init("w", f32(4, 3, 1, 1))])


def gather_of_computed_data():
    return model([helper.make_node("Gather", ["x", "i"], ["y"], axis=1)], {"x": f32(2, 3)}, ["y"],
                 [init("i", [0, 2], np.int64)])


def codes_read_per_channel_with_other_scales(move):
    """x -> QuantizeLinear (0.05, 128) -> `move` (none, a MaxPool) -> DequantizeLinear 'dequan_7'
    per channel -> a Conv, under "none" (the layout step puts a transpose before the dequantise)."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"])]
    if move:
        nodes.append(helper.make_node(move, ["q"], ["m"], kernel_shape=[2, 2]))
    nodes += [helper.make_node("DequantizeLinear", ["m" if move else "q", "sc", "zc"], ["dequan_7"], axis=1),
              helper.make_node("Conv", ["dequan_7", "w"], ["y"])]
    return model(nodes, {"x": f32(1, 3, 4, 5)}, ["y"],
                 [init("s", 0.05, np.float32), init("z", 128, np.uint8), init("sc", [0.02, 0.03, 0.04], np.float32),
                  init("zc", [1, 2, 3], np.uint8), init("w", f32(2, 3, 1, 1))])


def codes_reshaped_where_no_axis_holds_their_channels(entering):
    """Codes of [1, 4, 3, 5] quantised per channel (axis 1) reshaped to [1, 3, 4, 5], the output; or
    (`entering`) an int8 input [1, 3, 4, 5] reshaped to [1, 4, 15] and read per channel along its 4
    entries of axis 1. Either way no axis of the other shape holds those channels."""
    s, z = init("s", [0.01, 0.02, 0.03, 0.04], np.float32), init("z", [1, 2, 3, 4], np.int8)
    if entering:
        m = model([helper.make_node("Reshape", ["q", "shape"], ["m"]),
                   helper.make_node("DequantizeLinear", ["m", "s", "z"], ["y"], axis=1)], {}, ["y"],
                  [s, z, init("shape", [1, 4, 15], np.int64)])
        return with_input(m, "q", [1, 3, 4, 5], TensorProto.INT8)
    return model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
                  helper.make_node("Reshape", ["q", "shape"], ["y"])], {"x": f32(1, 4, 3, 5)}, ["y"],
                 [s, z, init("shape", [1, 3, 4, 5], np.int64)])


def integers_of_codes(op, other, dtype, opset=14):
    """x -> QuantizeLinear (0.1, zero point 3 of `dtype`) -> `op` of the codes and `other` (an
    integer constant 2 of `dtype`, or the codes themselves) -> DequantizeLinear: ONNX computes on the
    integers. `op` "Resize" or "Upsample" resizes the codes linearly (`other` unused), read at 0.2."""
    z = np.dtype(dtype).type(3)
    inits = [init("s", 0.1, np.float32), init("z", z), init("c", 2, dtype), init("s2", 0.2, np.float32)]
    if op == "Resize":
        inits.append(init("sc", [1, 1, 2, 2], np.float32))
        node = helper.make_node("Resize", ["q", "", "sc"], ["a"], mode="linear")
    elif op == "Upsample":
        inits.append(init("sc", [1, 1, 2, 2], np.float32))
        node, opset = helper.make_node("Upsample", ["q", "sc"], ["a"], mode="linear"), 9
    else:
        node = helper.make_node(op, ["q", "q" if other == "codes" else "c"], ["a"])
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]), node,
             helper.make_node("DequantizeLinear", ["a", "s2" if op in ("Resize", "Upsample") else "s", "z"], ["y"])]
    return model(nodes, {"x": f32(1, 2, 3, 4)}, ["y"], inits, opset)


def integers_read_as_codes():
    """The sum of two int8 graph inputs read by a DequantizeLinear: ONNX adds the integers and reads
    the sum as codes."""
    m = model([helper.make_node("Add", ["a", "b"], ["c"]), helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"])],
              {}, ["y"], [init("s", 0.1, np.float32), init("z", 3, np.int8)], 14)
    return with_input(with_input(m, "a", [1, 4], TensorProto.INT8), "b", [1, 4], TensorProto.INT8)


def qlinear_of_an_empty_parameter(op, at):
    """x -> QuantizeLinear (0.05, 128) -> `op` (com.microsoft's QLinearAdd, QLinearSigmoid or
    QLinearConcat) whose input `at` (a scale or zero point, of no channel count) holds no value."""
    operands = {"QLinearAdd": ["q", "s", "z", "q", "s", "z", "s", "z"], "QLinearSigmoid": ["q", "s", "z", "s", "z"],
                "QLinearConcat": ["s", "z", "q", "s", "z", "q", "s", "z"]}[op]
    operands[at] = "e" if operands[at] == "s" else "ez"
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node(op, operands, ["r"], domain="com.microsoft", **({"axis": 1} if op == "QLinearConcat" else {})),
             helper.make_node("DequantizeLinear", ["r", "s", "z"], ["y"])]
    m = model(nodes, {"x": f32(1, 3, 2, 2)}, ["y"],
              [init("s", 0.05, np.float32), init("z", 128, np.uint8), init("e", np.zeros([0]), np.float32),
               init("ez", np.zeros([0]), np.uint8)])
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m


def quantized_along(axis):
    return model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=axis),
                  helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=axis)], {"x": f32(1, 3, 4, 5)}, ["y"],
                 [init("s", [0.02, 0.03, 0.04], np.float32), init("z", [1, 2, 3], np.uint8)])


def constant_of(**value):
    return model([helper.make_node("Constant", [], ["c"], **value), helper.make_node("Add", ["x", "c"], ["y"])],
                 {"x": f32(1, 2)}, ["y"])


# (model, exception, message, a note that tells the cause)
ERRORS = {
    # A Gemm whose operands meet at inner extents that differ, as given and transposed.
    **{"gemm-of-inner-extents-that-differ" + ("-transposed" if t else ""): (
        lambda t=t: model([helper.make_node("Gemm", ["a", "b"], ["y"], transA=t, transB=t)], {"a": f32(2, 3)}, ["y"],
                          [init("b", f32(4, 5))]), ValueError,
        r"^node 'y' \(Gemm\): inner extents of \[2, 3\] and \[4, 5\] differ$", None) for t in (0, 1)},
    # A MatMul whose inner extents differ: matrices, batches and vectors (each read with its added axis).
    **{"matmul-of-inner-extents-that-differ-%s" % name: (
        lambda a=a, b=b: model([helper.make_node("MatMul", ["a", "b"], ["y"])], {"a": f32(*a)}, ["y"],
                               [init("b", f32(*b))]), ValueError,
        r"^node 'y' \(MatMul\): inner extents of %s and %s differ$" % (re.escape(str(shown_a)),
                                                                        re.escape(str(shown_b))), None)
       for name, a, b, shown_a, shown_b in (("matrices", [2, 3], [4, 5], [2, 3], [4, 5]),
                                            ("batches", [2, 1, 2, 3], [3, 4, 5], [2, 1, 2, 3], [3, 4, 5]),
                                            ("vectors", [3], [4], [1, 3], [4, 1]))},
    "conv-weights-from-a-graph-input": (
        conv_of_input_weights, ValueError, r"^Unable to transpose quantized filter\.$",
        "convolution 'y' reads its filter 'w' as computed at run time; the filter must be a constant"),
    # (under "nchw" the filter read is a copy laid out for the layer: the note names the model's)
    "conv-weights-from-a-graph-input-nchw": (
        lambda: (conv_of_input_weights(), "nchw"), ValueError, r"^Unable to transpose quantized filter\.$",
        "convolution 'y' reads its filter 'w' as computed at run time; the filter must be a constant"),
    "gemm-alpha-with-an-input-b": (
        gemm_scaled_input_b, ValueError, r"^node 'y' \(Gemm\): alpha other than 1 needs a constant float B$", None),
    "slice-starting-out-of-bounds": (
        empty_slice, ValueError, r"^The output of node s is empty \(shape \[2, 0\]\): the file cannot hold a tensor "
        r"without elements$", None),
    "split-of-size-0": (empty_split, ValueError, r"^The output of node a is empty \(shape \[2, 0\]\)", None),
    "nodes-out-of-topological-order": (
        out_of_order, ValueError, r"^node 'y' \(Add\) reads 'c2', which node 1 \(Relu\) computes after it: the "
        r"model's nodes are not in topological order$", None),
    # A scale or zero point of no value, where the operator takes one of any count: each reader
    # would take its first entry.
    **{"%s-%s-of-no-value" % (op.lower(), what): (
        lambda op=op, at=at: qlinear_of_an_empty_parameter(op, at), ValueError,
        r"^node 'r' \(%s\): the %s '%s' of shape \[0\] holds no value$" % (op, what.replace("-", " "), name), None)
       for op, at, what, name in (("QLinearAdd", 6, "scale", "e"), ("QLinearAdd", 2, "zero-point", "ez"),
                                  ("QLinearSigmoid", 3, "scale", "e"), ("QLinearConcat", 1, "zero-point", "ez"))},
    "node-reading-its-own-result": (
        lambda: model([helper.make_node("Add", ["x", "y"], ["y"])], {"x": f32(1, 4)}, ["y"]), ValueError,
        r"^node 'y' \(Add\) reads 'y', its own result: the model's nodes form a cycle$", None),
    "sequence-graph-input": (
        sequence_input, ValueError, r"^graph input 's' is a sequence: only tensors are converted$", None),
    "cast-to-bfloat16": (
        cast_to_bfloat16, KeyError, "16", "node 'y' (Cast) converts to ONNX element type 16 (bfloat16), which is not read"),
    "qlinear-zero-point-at-run-time": (
        qlinear_zero_point_at_run_time, ValueError, r"^Cannot retrieve zero point for node y\.$",
        "its input 2 'za' has no value known at import time"),
    # An empty file parses as a model without a graph.
    "empty-file": (onnx.ModelProto, ValueError, r"^'.*m\.onnx': the model has no outputs$", "names none"),
    "graph-without-outputs": (
        lambda: helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [vi("x", [1, 4])], []),
                                  opset_imports=[helper.make_opsetid("", 13)]),
        ValueError, r"^'.*m\.onnx': the model has no outputs$", None),
    "qlinear-matmul-per-row-reading-of-computed-codes": (
        qlinear_matmul_rows_of_computed_codes, ValueError,
        r"^node 'y' \(QLinearMatMul\) reads 'q' as codes of scale \[0.1, 0.2\] and zero point \[128, 128\], but 'q' "
        r"holds codes of scale \[0.1\] and zero point \[128\]: reading computed codes with other scales per channel "
        r"is not converted$", None),
    "conv-kernel-shape-against-its-weights": (
        kernel_shape_against_weights, ValueError,
        r"^attribute 'kernel_shape' of node 'y' \(Conv\) is \[3, 3\], but its filter 'w' of shape \[4, 3, 1, 1\] "
        r"has the window \[1, 1\]$", None),
    "gather-of-computed-data": (
        gather_of_computed_data, ValueError, r"^Unable to determine Gather op output\.$",
        "node 'y' (Gather): its data 'x' must be a constant, not computed at run time"),
    # The model's nodes are named, not the transposes the layout step puts before them.
    "codes-read-per-channel-with-other-scales": (
        lambda: codes_read_per_channel_with_other_scales(None), ValueError,
        r"^node 'dequan_7' \(DequantizeLinear\) reads 'q' as codes of scale \[0.02, 0.03, 0.04\] and zero point "
        r"\[1, 2, 3\], but 'q' holds codes of scale \[0.05\] and zero point \[128\]: reading computed codes with "
        r"other scales per channel is not converted$", None),
    # A Relu of int8 codes reads them at zero point 0: a reading per channel of other zero points
    # re-reads computed codes.
    "relu-of-int8-input-dequantized-per-channel-of-other-zero-points": (
        lambda: relu_of_entering_codes(np.int8, "DequantizeLinear", True, zeros=[-18, 5, 0])[0], ValueError,
        r"^node 'y' \(DequantizeLinear\) reads 'r' as codes of scale \[0.05, 0.03, 0.02\] and zero point "
        r"\[-18, 5, 0\], but 'r' holds codes of scale \[0.05, 0.03, 0.02\] and zero point \[0, 0, 0\]: reading "
        r"computed codes with other scales per channel is not converted$", None),
    # Codes a MaxPool moves keep the quantisation their producer gave them.
    "max-pooled-codes-read-per-channel-with-other-scales": (
        lambda: codes_read_per_channel_with_other_scales("MaxPool"), ValueError,
        r"^node 'dequan_7' \(DequantizeLinear\) reads 'm' as codes of scale \[0.02, 0.03, 0.04\] and zero point "
        r"\[1, 2, 3\], but 'm' holds codes of scale \[0.05\] and zero point \[128\]", None),
    "per-channel-codes-reshaped-where-no-axis-holds-their-channels": (
        lambda: codes_reshaped_where_no_axis_holds_their_channels(False), ValueError,
        r"^node 'y' \(Reshape\) moves codes quantised with scale \[0.01, 0.02, 0.03, 0.04\] and zero point "
        r"\[1, 2, 3, 4\] along axis 1 of \[1, 4, 3, 5\] to \[1, 3, 4, 5\], where no one axis holds their entries$",
        None),
    "input-codes-reshaped-then-read-per-channel-where-no-axis-holds-them": (
        lambda: codes_reshaped_where_no_axis_holds_their_channels(True), ValueError,
        r"^node 'm' \(Reshape\) moves codes read with scale \[0.01, 0.02, 0.03, 0.04\] and zero point \[1, 2, 3, 4\] "
        r"along axis 1 of \[1, 4, 15\], which no one axis of \[1, 3, 4, 5\] holds$", None),
    **{"scales-per-channel-along-axis-%d-of-4" % axis: (
        lambda axis=axis: quantized_along(axis), ValueError,
        r"^attribute 'axis' of node 'q' \(QuantizeLinear\) is %d, outside the 4 axes of its operand$" % axis, None)
       for axis in (7, -9, 4)},
    "hard-swish-of-codes-no-reader-declares-a-quantisation-for": (
        lambda: hard_swish_of_codes("Identity"), ValueError,
        r"^node 'h' \(TFL_HARD_SWISH\) computes on codes quantised with scale \[0.05\] and zero point \[128\] and "
        r"declares no quantisation for its result$", None),
    "constant-of-a-string": (
        lambda: constant_of(value_string="a"), ValueError,
        r"^node 'c' \(Constant\) holds its value under value_string, which is not converted: only numbers are$", None),
    # Operators that compute on the integers of codes, which the file's layers would take for the
    # values they stand for: refused, naming the node and the codes.
    **{"%s-of-%s-codes-and-%s" % (op.lower(), np.dtype(dt).name, other): (
        lambda op=op, other=other, dt=dt: integers_of_codes(op, other, dt), ValueError,
        r"^node 'a' \(%s\) computes on the integers of codes \('q', quantised with scale \[0.1\] and zero point "
        r"\[3\]\), which is not converted: the file computes on the values codes stand for$" % op, None)
       for op, other, dt in (("Add", "a-constant", np.int8), ("Sub", "themselves", np.uint8),
                             ("Mul", "themselves", np.int8), ("Div", "a-constant", np.uint8))},
    **{"linear-%s-of-codes" % op.lower(): (
        lambda op=op: integers_of_codes(op, None, np.uint8), ValueError,
        r"^node 'a' \(%s\) computes on the integers of codes \('q'" % op, None) for op in ("Resize", "Upsample")},
    "sum-of-int8-inputs-read-as-codes": (
        integers_read_as_codes, ValueError,
        r"^node 'c' \(Add\) computes integers that are read as codes quantised with scale \[0.1\] and zero point "
        r"\[3\], which is not converted: the file computes on the values codes stand for$", None),
    # A window that takes the maximum of codes of several scales.
    "max-pool-of-codes-mixing-entries-of-other-scales": (
        lambda: max_pool_of_codes_along(2, [0.01, 0.02, 0.03, 0.04])[0], ValueError,
        r"^node 'p' \(MaxPool\) pools codes quantised with scale \[0.01, 0.02, 0.03, 0.04\] and zero point "
        r"\[100, 101, 102, 103\] along axis 2 of \[1, 3, 4, 5\]: its windows take the maximum of codes of other "
        r"scales or zero points$", None),
    "constant-of-a-sparse-tensor": (
        lambda: constant_of(sparse_value=helper.make_sparse_tensor(
            helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0]), helper.make_tensor("i", TensorProto.INT64, [1], [1]),
            [2])), ValueError,
        r"^node 'c' \(Constant\) holds its value under sparse_value, which is not converted: only numbers are$", None),
}


@pytest.mark.parametrize("name", list(ERRORS))
def test_error_names_the_node_and_the_cause(tmp_path, name):
    make, kind, message, note = ERRORS[name]
    made = make()
    m, fmt = made if isinstance(made, tuple) else (made, "none")
    with pytest.raises(kind, match=message) as e:
        convert(tmp_path, m, fmt)
    if note is not None:
        assert any(note in n for n in e.value.__notes__), e.value.__notes__


def reshaped_or_split_plus_input(split):
    """y = Reshape(x) + u, x [1, 2, 3] and u [1, 6]; or (`split`) x [1, 6] split along axis 1 into
    a and b [1, 3], y = a + u, u [1, 3]."""
    if split:
        nodes = [helper.make_node("Split", ["x", "sizes"], ["a", "b"], axis=1), helper.make_node("Add", ["a", "u"], ["y"])]
        return model(nodes, {"x": f32(1, 6), "u": f32(1, 3)}, ["y"], [init("sizes", [3, 3], np.int64)])
    nodes = [helper.make_node("Reshape", ["x", "sh"], ["r"]), helper.make_node("Add", ["r", "u"], ["y"])]
    return model(nodes, {"x": f32(1, 2, 3), "u": f32(1, 6)}, ["y"], [init("sh", [1, 6], np.int64)])


# (split?, cut input names, the model input the refusal names, or None where the file computes y)
CUTS_READING_A_MODEL_INPUT = {
    "reshape-cut-at-its-input": (False, ["x"], "u"),
    "reshape-cut-at-its-input-and-u": (False, ["x", "u"], None),
    "split-cut-at-the-result-read": (True, ["a"], "u"),
    "split-cut-at-the-result-read-and-u": (True, ["a", "u"], None),
    # (b reaches no output: the cut does not start there, and the graph keeps x and u, which it
    # then does not name)
    "split-cut-at-the-result-off-the-path": (True, ["b"], "x"),
}


@pytest.mark.parametrize("name", list(CUTS_READING_A_MODEL_INPUT))
def test_cut_that_leaves_out_a_model_input_the_outputs_read(tmp_path, name):
    """The cut kept the model's input as an input layer outside the file's inputs, which could not
    be fed: refused, naming it; named among the cut inputs, it is an input of the file."""
    split, cut, refused = CUTS_READING_A_MODEL_INPUT[name]
    m = reshaped_or_split_plus_input(split)
    options = dict(subgraph_names=[cut, ["y"]], default_shape=[1, 3])
    if refused:
        with pytest.raises(ValueError) as e:
            convert(tmp_path, m, **options)
        assert str(e.value) == ("Input '%s' of the model is read after the subgraph inputs but is not one of them; "
                                "name it among the subgraph inputs" % refused)
        return
    om = convert(tmp_path, m, **options)
    assert [om.layers[i].name for i in om.inputs] == cut
    assert sum(layer.op == "input" for layer in om.layers) == len(cut)
    u = f32(1, 3 if split else 6)
    feeds = {"u": u, "a": f32(1, 3)} if split else {"u": u, "x": f32(1, 2, 3)}
    ref = feeds["a"] + u if split else feeds["x"].reshape(1, 6) + u
    check_case(tmp_path, m, feeds, {"y": ref}, options=options)


@pytest.mark.parametrize("start", ["model-input", "cut-input"])
def test_cut_from_an_input_to_transposes_that_change_nothing(tmp_path, start):
    """s -> Transpose -> Transpose (both of perm [0]) -> t, outputs t and Relu(t), where s is the
    model's input x [3] or (a cut input) Relu(x), cut from s to t: the file has the cut's one input,
    under its own name, and gives it as t."""
    s = "x" if start == "model-input" else "r"
    nodes = [helper.make_node("Transpose", [s], ["a"], perm=[0]), helper.make_node("Transpose", ["a"], ["t"], perm=[0]),
             helper.make_node("Relu", ["t"], ["y"])]
    if s == "r":
        nodes.insert(0, helper.make_node("Relu", ["x"], ["r"]))
    om = convert(tmp_path, model(nodes, {"x": f32(3)}, ["t", "y"]), subgraph_names=[[s], ["t"]], default_shape=[3])
    assert [om.layers[i].name for i in om.inputs] == [s]
    assert [om.layers[i].name for i in om.outputs] == ["t"]
    assert sum(layer.op == "input" for layer in om.layers) == 1
    fed = f32(3)
    (out,) = om.run([fed])
    np.testing.assert_array_equal(om.real(out, om.outputs[0]), fed)


def plain_int8_input_reshaped():
    """An int8 input q [1, 2, 3] that no operator reads as codes (plain integers) -> Reshape -> y."""
    m = model([helper.make_node("Reshape", ["q", "sh"], ["y"])], {}, ["y"], [init("sh", [1, 6], np.int64)])
    m.graph.output[0].CopyFrom(vi("y", [1, 6], TensorProto.INT8))
    return with_input(m, "q", [1, 2, 3], TensorProto.INT8)


@pytest.mark.parametrize("option, value, tensor", [("input_type", "float32", "input 'q'"),
                                                   ("output_type", "float32", "output 'y'"),
                                                   ("output_type", "uint8", "output 'y'")])
def test_plain_integers_asked_for_another_type_name_the_tensor_and_the_option(tmp_path, option, value, tensor):
    """A bare KeyError 'quant_scale' (output_type float32: a dequantise layer of integers without
    quantisation)."""
    with pytest.raises(KeyError) as e:
        convert(tmp_path, plain_int8_input_reshaped(), **{option: value})
    assert e.value.args == ("quant_scale",)
    assert e.value.__notes__[0] == (
        '%s="%s" cannot give the %s the type %s: it holds int8 values without a scale and zero point (plain '
        'integers), so nothing says what they stand for as %s' % (option, value, tensor, value, value))


def test_an_element_type_the_file_cannot_hold_is_named(tmp_path):
    """float16 data reaching the file: the datatype table's KeyError, with a note saying what the
    file holds."""
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [vi("x", [1, 4], TensorProto.FLOAT16)],
                          [vi("y", [1, 4], TensorProto.FLOAT16)])
    with pytest.raises(KeyError, match="float16") as e:
        convert(tmp_path, helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))
    assert "no datatype for float16" in e.value.__notes__[0] and "float32" in e.value.__notes__[0]


@pytest.mark.parametrize("dtype", [np.float16, np.bool_, np.complex64, np.complex128])
def test_a_constant_of_a_type_the_file_cannot_hold_is_refused_naming_it(tmp_path, dtype):
    """An initialiser of float16, bool or complex values that reaches the file as a constant: the
    writer's ValueError, its dtype the second argument, with a note naming the constant."""
    g = helper.make_graph([helper.make_node("Identity", ["c"], ["y"])], "g", [vi("x", [1])],
                          [vi("y", [2], onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)])],
                          [numpy_helper.from_array(np.array([1, 0], dtype), "c")])
    with pytest.raises(ValueError) as e:
        convert(tmp_path, helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))
    assert e.value.args == ("Numpy NDArray has unsupported type:", np.dtype(dtype))
    assert "while writing node 'y' (constant)" in e.value.__notes__


@pytest.mark.parametrize("name", list(REFUSED))
def test_model_that_cannot_be_converted_is_one_error_naming_the_reason(tmp_path, name):
    make, message, note = REFUSED[name]
    with pytest.raises(ValueError, match=message) as e:
        convert(tmp_path, make())
    if note is not None:
        assert note in e.value.__notes__[0]


# ---- constant 8-bit codes moved by a Transpose to an image operator ----

def codes_transposed_into(reader, perm, given=False):
    """uint8 codes c (a constant, or with `given` a graph input) -> Transpose by `perm` into [1, 3,
    4, 4] -> `reader`, which reads them as (0.03, 130): a QLinearGlobalAveragePool or
    QLinearAveragePool (2 x 2) to (0.02, 128), a MaxPool (2 x 2) whose result a DequantizeLinear
    reads, a 1 x 1 QLinearConv of two channels to (0.02, 128), or a DequantizeLinear whose real
    values a 1 x 1 Conv reads (a second DequantizeLinear reads c itself as (0.05, 120)). The layout
    step moves the reader's operand back to the order c holds, a transpose that cancels the model's:
    the reader then read c without the quantisation the pair gave it."""
    c_shape = [[1, 3, 4, 4][p] for p in np.argsort(perm)]
    c = np.random.default_rng(5).integers(0, 255, c_shape, endpoint=True).astype(np.uint8)
    s, z, ys, yz = np.float32(0.03), np.uint8(130), np.float32(0.02), np.uint8(128)
    inits = [init("s", s), init("z", z), init("ys", ys), init("yz", yz)] + ([] if given else [init("c", c)])
    nodes = [helper.make_node("Transpose", ["c"], ["t"], perm=list(perm))]
    real = dequantize(c.transpose(perm), s, z)
    pooled = torch.nn.functional.avg_pool2d(torch.from_numpy(real), 2).numpy()
    refs, atol = {}, float(ys) * 1.01
    if reader == "QLinearGlobalAveragePool":
        nodes.append(helper.make_node(reader, ["t", "s", "z", "ys", "yz"], ["p"], domain="com.microsoft"))
        refs["y"] = dequantize(quantize(real.mean(axis=(2, 3), keepdims=True), ys, yz), ys, yz)
    elif reader == "QLinearAveragePool":
        nodes.append(helper.make_node(reader, ["t", "s", "z", "ys", "yz"], ["p"], domain="com.microsoft",
                                      kernel_shape=[2, 2], strides=[2, 2]))
        refs["y"] = dequantize(quantize(pooled, ys, yz), ys, yz)
    elif reader == "MaxPool":
        nodes.append(helper.make_node(reader, ["t"], ["p"], kernel_shape=[2, 2], strides=[2, 2]))
        refs["y"] = torch.nn.functional.max_pool2d(torch.from_numpy(real), 2).numpy()
    elif reader == "QLinearConv":
        w = np.random.default_rng(6).integers(-50, 50, [2, 3, 1, 1]).astype(np.int8)
        inits += [init("w", w), init("ws", np.float32(0.01)), init("wz", np.int8(0))]
        nodes.append(helper.make_node(reader, ["t", "s", "z", "w", "ws", "wz", "ys", "yz"], ["p"]))
        refs["y"] = dequantize(quantize(torch_conv(real, dequantize(w, np.float32(0.01), np.int8(0))), ys, yz), ys, yz)
    else:
        w = f32(2, 3, 1, 1)
        inits += [init("w", w), init("s2", np.float32(0.05)), init("z2", np.uint8(120))]
        nodes += [helper.make_node("DequantizeLinear", ["t", "s", "z"], ["d"]), helper.make_node("Conv", ["d", "w"], ["y"]),
                  helper.make_node("DequantizeLinear", ["c", "s2", "z2"], ["y2"])]
        refs = {"y": torch_conv(real, w.astype(np.float64)), "y2": dequantize(c, np.float32(0.05), np.uint8(120))}
        atol = None
    if reader != "DequantizeLinear":
        nodes.append(helper.make_node("DequantizeLinear", ["p", "s" if reader == "MaxPool" else "ys",
                                                           "z" if reader == "MaxPool" else "yz"], ["y"]))
    m = model(nodes, {}, list(refs), inits)
    if given:
        m = with_input(m, "c", c_shape, TensorProto.UINT8)
    return m, {"c": c} if given else {}, refs, "none", atol


CODES_TRANSPOSED = {
    **{"constant-codes-by-%s-into-%s" % ("".join(map(str, perm)), reader.lower()): (reader, perm, False)
       for reader in ("QLinearGlobalAveragePool", "QLinearAveragePool", "MaxPool", "QLinearConv", "DequantizeLinear")
       for perm in ((0, 3, 1, 2), (0, 2, 1, 3))},
    # (the codes a graph input: they take their readers' quantisation)
    **{"input-codes-by-0312-into-%s" % reader.lower(): (reader, (0, 3, 1, 2), True)
       for reader in ("QLinearGlobalAveragePool", "MaxPool", "QLinearConv", "DequantizeLinear")},
}


@pytest.mark.parametrize("name", list(CODES_TRANSPOSED))
def test_constant_codes_a_transpose_moves_to_an_image_operator_keep_their_reading(tmp_path, name):
    check_case(tmp_path, *codes_transposed_into(*CODES_TRANSPOSED[name]))


# ---- weights a cut makes inputs of the file ----

def weighted_by_an_initialiser(op):
    """x [1, 3, 5, 5] (or [2, 6]) -> `op` of an initialiser w: a Conv, a Conv of the real values of
    int8 codes wq (DequantizeLinear), a QLinearConv of x's codes, a Gemm whose w enters transposed,
    a MatMul."""
    if op in ("Gemm", "MatMul"):
        x, w = f32(2, 6), f32(4, 6) if op == "Gemm" else f32(6, 4)
        attrs = dict(transB=1) if op == "Gemm" else {}
        return model([helper.make_node(op, ["x", "w"], ["y"], **attrs)], {"x": x}, ["y"], [init("w", w)]), x, w
    x = f32(1, 3, 5, 5)
    if op == "Conv":
        w = f32(4, 3, 3, 3)
        return model([helper.make_node("Conv", ["x", "w"], ["y"])], {"x": x}, ["y"], [init("w", w)]), x, w
    wq = np.random.default_rng(2).integers(-100, 100, [4, 3, 3, 3]).astype(np.int8)
    qs = [init("ws", np.float32(0.01)), init("wz", np.int8(0)), init("s", np.float32(0.05)),
          init("z", np.uint8(128))]
    if op == "QLinearConv":
        nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
                 helper.make_node("QLinearConv", ["q", "s", "z", "w", "ws", "wz", "s", "z"], ["c"]),
                 helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"])]
        return model(nodes, {"x": x}, ["y"], [init("w", wq)] + qs), x, wq
    nodes = [helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wr"]), helper.make_node("Conv", ["x", "wr"], ["y"])]
    return model(nodes, {"x": x}, ["y"], [init("w", wq)] + qs), x, wq


# op: the note of the refusal (a Conv's filter the file would read in its own layout), or None for
# weights the file reads as the model holds them (the values after the cut are checked)
CUT_WEIGHTS = {
    "Conv": "convolution 'y' reads its filter 'w', an input of the cut (subgraph_names); the filter must be a "
            "constant",
    "DequantizeLinear": "convolution 'y' reads its filter 'wr' from the cut input 'w' (subgraph_names); the filter "
                        "must be a constant",
    "QLinearConv": "convolution 'c' reads its filter 'w', an input of the cut (subgraph_names); the filter must be a "
                   "constant",
    "Gemm": None,
    "MatMul": None,
}


@pytest.mark.parametrize("op", list(CUT_WEIGHTS))
def test_weights_a_cut_makes_an_input_are_read_as_the_model_holds_them_or_refused(tmp_path, op):
    """A convolution's filter cut as an input of the file was laid out for the layer, so that its
    input took the filter in the file's layout ([kH, kW, in, out]): refused, as a filter the file
    would compute is, naming the convolution and the cut input."""
    m, x, w = weighted_by_an_initialiser(op)
    options = dict(subgraph_names=[["x", "w"], ["y"]], default_shape=list(x.shape),
                   model_input_type=np.int8 if w.dtype == np.int8 else np.float32)
    note = CUT_WEIGHTS[op]
    if note:
        with pytest.raises(ValueError, match="^Unable to transpose quantized filter.$") as e:
            convert(tmp_path, m, **options)
        assert note in e.value.__notes__
        return
    given = f32(*w.shape)
    check_case(tmp_path, m, {"x": x, "w": given}, {"y": x @ (given.T if op == "Gemm" else given)}, options=options)


# id: (the nodes that read the initialiser w, the reference from x and w's values). The initialiser
# stayed a constant until the clean-up made it an input, so the import folded it into what these
# read: the file had the input w, read by nothing, and computed with the model's values.
CUT_FOLDED = {
    "Mul": ([helper.make_node("Mul", ["w", "k"], ["wk"]), helper.make_node("Add", ["x", "wk"], ["y"])],
            lambda x, w: x + 2 * w),
    "Reshape": ([helper.make_node("Reshape", ["w", "s"], ["wk"]), helper.make_node("MatMul", ["x", "wk"], ["y"])],
                lambda x, w: x @ w.reshape(6, 2)),
    "Gemm": ([helper.make_node("Gemm", ["x", "w"], ["y"], alpha=2.0)], None),
}


@pytest.mark.parametrize("op", list(CUT_FOLDED))
def test_an_initialiser_a_cut_makes_an_input_is_never_folded(tmp_path, op):
    """x [2, 6] and an initialiser w cut as inputs of the file: what reads w computes with the values
    the file is fed, or (a Gemm whose alpha the file must multiply into a constant B) is refused
    naming the cut input."""
    nodes, ref = CUT_FOLDED[op]
    x, w = f32(2, 6), f32(*{"Mul": (2, 6), "Reshape": (12,), "Gemm": (6, 2)}[op])
    m = model(nodes, {"x": x}, ["y"], [init("w", w), init("k", np.float32(2)), init("s", np.array([6, 2], np.int64))])
    options = dict(subgraph_names=[["x", "w"], ["y"]], default_shape=list(x.shape))
    if ref is None:
        with pytest.raises(ValueError, match=r"^node 'y' \(Gemm\): alpha other than 1 needs a constant float B$") as e:
            convert(tmp_path, m, **options)
        assert "'w' is an input of the cut (subgraph_names)" in e.value.__notes__
        return
    given = f32(*w.shape) * 3 + 1
    check_case(tmp_path, m, {"x": x, "w": given}, {"y": ref(x, given)}, options=options)


def test_a_4d_initialiser_a_cut_makes_an_input_is_laid_out_as_a_graph_input(tmp_path):
    """Under onnx_input_format "nchw" a 4-D initialiser w that a cut makes an input of the file is taken
    as NHWC, as a 4-D graph input in its place is (it was left out of the inputs the clean-up lays out
    and taken as declared: a caller feeding it by the layout rule of docs/usage.md fed it transposed)."""
    x, w, k = f32(1, 2, 4, 3), f32(1, 2, 4, 3), f32(1, 2, 4, 3)
    m = model([helper.make_node("Add", ["w", "k"], ["t"]), helper.make_node("Mul", ["x", "t"], ["y"])], {"x": x}, ["y"],
              [init("w", w), init("k", k)])
    options = dict(subgraph_names=[["x", "w"], ["y"]], default_shape=list(x.shape))
    om = convert(tmp_path, m, "nchw", **options)
    assert [(om.layers[i].name, list(om.layers[i].shape)) for i in om.inputs] == [("x", [1, 4, 3, 2]), ("w", [1, 4, 3, 2])]
    given = f32(1, 2, 4, 3) * 3 + 1
    check_case(tmp_path, m, {"x": x, "w": given}, {"y": x * (given + k)}, "nchw", options=options)


@pytest.mark.parametrize("axis", [1, 3])
def test_codes_made_per_axis_of_one_scale_read_by_a_qlinearconv(tmp_path, axis):
    """x [1, 2, 4, 3] quantised per axis `axis` (channels, width) with one scale and zero point at
    every entry, read by a QLinearConv of 5 channels per tensor at that scale: the reading is the
    one the codes were made with, which the convolution's bias took as a table of the wrong
    length and refused ("... is neither a single value nor one per channel of 5")."""
    x = f32(1, 2, 4, 3)
    n = x.shape[axis]
    w = np.random.default_rng(1).integers(-50, 50, [5, 2, 1, 1]).astype(np.int8)
    inits = [init("s3", np.full([n], 0.02, np.float32)), init("z3", np.zeros([n], np.int8)), init("s", np.float32(0.02)),
             init("z", np.int8(0)), init("w", w), init("ws", np.float32(0.01)), init("wz", np.int8(0)),
             init("ys", np.float32(0.05)), init("yz", np.int8(0))]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s3", "z3"], ["q"], axis=axis),
             helper.make_node("QLinearConv", ["q", "s", "z", "w", "ws", "wz", "ys", "yz"], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "ys", "yz"], ["y"])]
    real = np.einsum("nchw,oc->nohw", np.clip(np.round(x / 0.02), -128, 127) * 0.02, w[:, :, 0, 0] * 0.01)
    check_case(tmp_path, model(nodes, {"x": x}, ["y"], inits), {"x": x},
               {"y": np.clip(np.round(real / 0.05), -128, 127) * 0.05}, "nchw")


@pytest.mark.parametrize("reader, first", [("t9", "join"), ("a9", "reader")])
def test_an_input_joined_with_made_codes_takes_its_first_readers_quantisation(tmp_path, reader, first):
    """x int8 [1, 2], read by a DequantizeLinear named `reader` (0.0437, -55) and joined by a Concat
    t10 that a graph output gives with codes a QuantizeLinear made (0.0005, -89): the input takes the
    quantisation of the reader whose name comes first (the join holds the made codes'), whatever the
    names, which it took from the DequantizeLinear alone; the file gives the model's codes and values."""
    inits = [init("c3", np.array([0.0005], np.float32)), init("c4", np.array([-89], np.int8)),
             init("c7", np.array([0.0437], np.float32)), init("c8", np.array([-55], np.int8))]
    nodes = [helper.make_node("QuantizeLinear", ["x2", "c3", "c4"], ["t5"]),
             helper.make_node("DequantizeLinear", ["x6", "c7", "c8"], [reader]),
             helper.make_node("Concat", ["t5", "x6"], ["t10"], axis=0)]
    m = helper.make_model(helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x2", TensorProto.FLOAT, [1, 2]),
                     helper.make_tensor_value_info("x6", TensorProto.INT8, [1, 2])],
        [helper.make_tensor_value_info("t10", TensorProto.INT8, [2, 2]),
         helper.make_tensor_value_info(reader, TensorProto.FLOAT, [1, 2])], inits),
        opset_imports=[helper.make_opsetid("", 13)])
    om = convert(tmp_path, m)
    x6 = om.layers[[om.layers[i].name for i in om.inputs].index("x6")]
    want = (np.float32(0.0005), -89) if first == "join" else (np.float32(0.0437), -55)
    assert (x6.scale[0], int(x6.zero[0])) == want, (x6.scale, x6.zero)
    x2, codes = np.array([[0.01, -0.02]], np.float32), np.array([[5, -7]], np.int8)
    fed = {"x2": x2, "x6": codes}
    got = dict(zip([om.layers[i].name for i in om.outputs], om.run([fed[om.layers[i].name] for i in om.inputs])))
    made = np.clip(np.round(x2 / np.float32(0.0005)) - 89, -128, 127).astype(np.int8)
    np.testing.assert_array_equal(got["t10"], np.concatenate([made, codes]))
    np.testing.assert_allclose(got[reader], (codes.astype(np.float32) + 55) * np.float32(0.0437), rtol=1e-6)


def test_an_input_joined_with_made_codes_another_reader_reads_otherwise(tmp_path):
    """The made codes the join holds (0.0005, -89) are moved by a Pad that a QLinearConv reads at
    twice the scale: x6, joined with them by the output's Concat, takes the quantisation they were made
    with, not the convolution's reading of the Pad (which it took while that claim stood)."""
    s, z = np.float32(0.0005), np.int8(-89)
    inits = [init("s", np.array([s], np.float32)), init("z", np.array([z], np.int8)),
             init("s2", np.array([2 * s], np.float32)), init("pads", np.zeros(8, np.int64)),
             init("w", np.ones([1, 1, 1, 1], np.int8)), init("ws", np.float32(1.0)), init("wz", np.int8(0))]
    nodes = [helper.make_node("QuantizeLinear", ["x2", "s", "z"], ["t5"]),
             helper.make_node("Pad", ["t5", "pads", "z"], ["p"]),
             helper.make_node("QLinearConv", ["p", "s2", "z", "w", "ws", "wz", "s2", "z"], ["c"]),
             helper.make_node("Concat", ["p", "x6"], ["t10"], axis=0)]
    m = helper.make_model(helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x2", TensorProto.FLOAT, [1, 1, 1, 2]),
                     helper.make_tensor_value_info("x6", TensorProto.INT8, [1, 1, 1, 2])],
        [helper.make_tensor_value_info("t10", TensorProto.INT8, [2, 1, 1, 2]),
         helper.make_tensor_value_info("c", TensorProto.INT8, [1, 1, 1, 2])], inits),
        opset_imports=[helper.make_opsetid("", 13)])
    om = convert(tmp_path, m)
    x6 = om.layers[[om.layers[i].name for i in om.inputs].index("x6")]
    assert (x6.scale[0], int(x6.zero[0])) == (s, -89), (x6.scale, x6.zero)
    x2, codes = np.array([[[[0.01, -0.02]]]], np.float32), np.array([[[[5, -7]]]], np.int8)
    fed = {"x2": x2, "x6": codes}
    got = dict(zip([om.layers[i].name for i in om.outputs], om.run([fed[om.layers[i].name] for i in om.inputs])))
    made = np.clip(np.round(x2 / s) - 89, -128, 127).astype(np.int8)
    np.testing.assert_array_equal(got["t10"].reshape(2, 1, 1, 2), np.concatenate([made, codes]))
    np.testing.assert_array_equal(got["c"].reshape(made.shape), made)
