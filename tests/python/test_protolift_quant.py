"""Quantised ONNX models built with onnx.helper convert end to end: QuantizeLinear/DequantizeLinear
pairs around float convolutions, matrix products and additions (QDQ), and chains of QLinear
operators. The .oxa file, run by the numpy evaluator, gives what a plain numpy reading of the ONNX
operators gives, within one code of the last quantised value."""
import contextlib
import io

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import oxa_eval
from lumeta_oxa import optimizer, packforge


# ---- a numpy reading of the operators the models use ----

def quantize(x, scale, zero):
    # ONNX rounds half to even.
    info = np.iinfo(zero.dtype)
    return np.clip(np.rint(x / scale) + zero.astype(np.int64), info.min, info.max).astype(zero.dtype)


def dequantize(q, scale, zero):
    return (q.astype(np.int64) - zero.astype(np.int64)) * np.float64(scale)


def conv(x, w, b, pads, strides):
    x = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
    kh, kw = w.shape[2:]
    oh = (x.shape[2] - kh) // strides[0] + 1
    ow = (x.shape[3] - kw) // strides[1] + 1
    out = np.zeros([x.shape[0], w.shape[0], oh, ow])
    for i in range(oh):
        for j in range(ow):
            win = x[:, :, i * strides[0]:i * strides[0] + kh, j * strides[1]:j * strides[1] + kw]
            out[:, :, i, j] = np.einsum("nchw,ochw->no", win, w)
    return out if b is None else out + b[None, :, None, None]


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def reference(model, feeds):
    """Runs the graph on numpy; integer tensors stay integer codes, real values are float64."""
    env = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    env.update(feeds)
    for node in model.graph.node:
        a = [env[n] if n else None for n in node.input]
        at = _attrs(node)
        op = node.op_type
        pads = list(at.get("pads", [0, 0, 0, 0]))
        strides = list(at.get("strides", [1, 1]))
        if op in ("QuantizeLinear", "DequantizeLinear"):
            scale, zero = a[1], a[2]
            if scale.size > 1:
                # One scale per slice along `axis`.
                shape = [1] * a[0].ndim
                shape[at.get("axis", 1)] = scale.size
                scale, zero = scale.reshape(shape), zero.reshape(shape)
            y = (quantize if op == "QuantizeLinear" else dequantize)(a[0], scale, zero)
        elif op == "Conv":
            y = conv(a[0], a[1], a[2] if len(a) > 2 else None, pads, strides)
        elif op == "MatMul":
            y = np.matmul(a[0], a[1])
        elif op == "Add":
            y = a[0] + a[1]
        elif op == "Relu":
            y = np.maximum(a[0], 0)
        elif op == "QLinearConv":
            x, xs, xz, w, ws, wz, ys, yz = a[:8]
            b = a[8].astype(np.float64) * xs * ws if len(a) > 8 else None
            real = conv(dequantize(x, xs, xz), dequantize(w, ws, wz), b, pads, strides)
            y = quantize(real, ys, yz)
        elif op == "QLinearMatMul":
            x, xs, xz, w, ws, wz, ys, yz = a
            y = quantize(np.matmul(dequantize(x, xs, xz), dequantize(w, ws, wz)), ys, yz)
        elif op == "QLinearAdd":
            x, xs, xz, b, bs, bz, ys, yz = a
            y = quantize(dequantize(x, xs, xz) + dequantize(b, bs, bz), ys, yz)
        else:
            raise NotImplementedError(op)
        env[node.output[0]] = y
    return env[model.graph.output[0].name]


# ---- building and converting ----

def init(name, value, dtype):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def convert_and_compare(tmp_path, nodes, inits, x, last_scale):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    ref = reference(model, {"x": x})
    four = x.ndim == 4
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format="nchw" if four else "none")
        converted = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    (out,) = converted.run([x.transpose(0, 2, 3, 1) if four else x])
    out = converted.real(out, converted.outputs[0]) if converted.layers[converted.outputs[0]].quantised else out
    if four:
        ref = ref.transpose(0, 2, 3, 1)
    out = np.asarray(out, np.float64).reshape(ref.shape)
    # The evaluator rounds half away from zero where ONNX rounds half to even: one code apart at most.
    assert np.max(np.abs(out - ref)) <= last_scale * (1 + 1e-4), np.max(np.abs(out - ref)) / last_scale
    return converted


RNG = np.random.default_rng(11)
X4 = RNG.standard_normal([1, 3, 7, 7]).astype(np.float32)
X2 = RNG.standard_normal([3, 8]).astype(np.float32)
W_CONV = RNG.integers(-60, 60, size=[5, 3, 3, 3]).astype(np.int8)
B_CONV = RNG.integers(-300, 300, size=[5]).astype(np.int32)
W_MM = RNG.integers(-60, 60, size=[8, 6]).astype(np.int8)


def qdq_params(tag, scale, zero, dtype=np.uint8):
    return [init(tag + "s", scale, np.float32), init(tag + "z", zero, dtype)]


def qdq(src, tag, out):
    return [helper.make_node("QuantizeLinear", [src, tag + "s", tag + "z"], [out + "_q"]),
            helper.make_node("DequantizeLinear", [out + "_q", tag + "s", tag + "z"], [out])]


def qdq_conv():
    """x -> Q/DQ -> Conv (int8 filter and int32 bias through DequantizeLinear) -> Relu -> Q/DQ."""
    nodes = (qdq("x", "in", "xd")
             + [helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wd"]),
                helper.make_node("DequantizeLinear", ["b", "bs", "bz"], ["bd"]),
                helper.make_node("Conv", ["xd", "wd", "bd"], ["c"], pads=[1, 1, 1, 1], strides=[2, 2]),
                helper.make_node("Relu", ["c"], ["r"])]
             + qdq("r", "out", "y"))
    inits = (qdq_params("in", 0.03, 128) + qdq_params("out", 0.05, 0)
             + [init("w", W_CONV, np.int8), init("ws", 0.01, np.float32), init("wz", 0, np.int8),
                init("b", B_CONV, np.int32), init("bs", 0.03 * 0.01, np.float32), init("bz", 0, np.int32)])
    return nodes, inits, X4, 0.05


def qdq_conv_per_channel():
    """As qdq_conv with a scale per output channel for the filter and the bias."""
    nodes, inits, x, last = qdq_conv()
    nodes[2] = helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wd"], axis=0)
    nodes[3] = helper.make_node("DequantizeLinear", ["b", "bs", "bz"], ["bd"], axis=0)
    ws = np.linspace(0.004, 0.02, 5)
    inits = [i for i in inits if i.name not in ("ws", "wz", "bs", "bz")] + [
        init("ws", ws, np.float32), init("wz", np.zeros(5), np.int8),
        init("bs", 0.03 * ws, np.float32), init("bz", np.zeros(5), np.int32)]
    return nodes, inits, x, last


def qdq_matmul_add():
    """x -> Q/DQ -> MatMul (int8 weights through DequantizeLinear) -> Q/DQ -> Add (a Q/DQ constant) -> Q/DQ."""
    nodes = (qdq("x", "in", "xd")
             + [helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wd"]),
                helper.make_node("MatMul", ["xd", "wd"], ["m"])]
             + qdq("m", "mid", "md")
             + [helper.make_node("DequantizeLinear", ["c", "cs", "cz"], ["cd"]),
                helper.make_node("Add", ["md", "cd"], ["a"])]
             + qdq("a", "out", "y"))
    inits = (qdq_params("in", 0.02, 120) + qdq_params("mid", 0.06, 130) + qdq_params("out", 0.07, 125)
             + [init("w", W_MM, np.int8), init("ws", 0.015, np.float32), init("wz", 0, np.int8),
                init("c", np.arange(6) * 20 + 10, np.uint8), init("cs", 0.04, np.float32), init("cz", 128, np.uint8)])
    return nodes, inits, X2, 0.07


def qlinear_conv_add():
    """x -> Q -> QLinearConv -> QLinearAdd of two convolutions of it -> DQ."""
    w2 = np.flip(W_CONV, 0).copy()
    nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             helper.make_node("QLinearConv", ["xq", "xs", "xz", "w", "ws", "wz", "as", "az", "b"], ["aq"], pads=[1] * 4),
             helper.make_node("QLinearConv", ["xq", "xs", "xz", "w2", "ws", "wz", "cs", "cz"], ["cq"], pads=[1] * 4),
             helper.make_node("QLinearAdd", ["aq", "as", "az", "cq", "cs", "cz", "ys", "yz"], ["yq"]),
             helper.make_node("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    inits = [init("xs", 0.03, np.float32), init("xz", 128, np.uint8),
             init("w", W_CONV, np.int8), init("w2", w2, np.int8), init("ws", 0.01, np.float32), init("wz", 0, np.int8),
             init("b", B_CONV, np.int32), init("as", 0.08, np.float32), init("az", 120, np.uint8),
             init("cs", 0.09, np.float32), init("cz", 131, np.uint8),
             init("ys", 0.12, np.float32), init("yz", 128, np.uint8)]
    return nodes, inits, X4, 0.12


def qlinear_matmul_add():
    """x -> Q -> QLinearMatMul -> QLinearAdd of a constant -> DQ."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             helper.make_node("QLinearMatMul", ["xq", "xs", "xz", "w", "ws", "wz", "ms", "mz"], ["mq"]),
             helper.make_node("QLinearAdd", ["mq", "ms", "mz", "c", "cs", "cz", "ys", "yz"], ["yq"]),
             helper.make_node("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    inits = [init("xs", 0.02, np.float32), init("xz", 120, np.uint8),
             init("w", W_MM, np.int8), init("ws", 0.015, np.float32), init("wz", 0, np.int8),
             init("ms", 0.06, np.float32), init("mz", 130, np.uint8),
             init("c", np.arange(6) * 20 + 10, np.uint8), init("cs", 0.04, np.float32), init("cz", 128, np.uint8),
             init("ys", 0.07, np.float32), init("yz", 125, np.uint8)]
    return nodes, inits, X2, 0.07


@pytest.mark.parametrize("build", [qdq_conv, qdq_conv_per_channel, qdq_matmul_add, qlinear_conv_add, qlinear_matmul_add],
                         ids=lambda f: f.__name__)
def test_quantised_model_computes_what_onnx_defines(build, tmp_path):
    nodes, inits, x, last_scale = build()
    convert_and_compare(tmp_path, nodes, inits, x, last_scale)


# ---- codes that enter the graph: every reading counts, whatever the order of the readers ----

def entering_codes_read_by_several(readers, through=None):
    """A uint8 graph input x [2, 6] (or `through` a Reshape to [3, 4], or a Relu of operator set 14)
    read by `readers` in the model's order: ("dq", s, z) a DequantizeLinear of x; ("sig", s, z) a
    com.microsoft QLinearSigmoid that declares (s, z) for the moved codes; ("add", s, z, s2, z2) a
    QLinearAdd of the moved codes with themselves, read with (s, z) and (s2, z2). Each result is
    dequantised to an output. The codes take their first reader's quantisation; every other
    reading reads them as it declares."""
    import test_protolift_values as tv
    x = np.arange(12, dtype=np.uint8).reshape(2, 6) * np.uint8(21)
    nodes, inits, refs = [], [init("sh", [3, 4], np.int64), init("ys", 1 / 256, np.float32),
                              init("yz", 0, np.uint8)], {}
    moved, codes = "x", x
    if through == "Reshape":
        nodes.append(helper.make_node("Reshape", ["x", "sh"], ["m"]))
        moved, codes = "m", x.reshape(3, 4)
    elif through == "Relu":
        nodes.append(helper.make_node("Relu", ["x"], ["m"]))
        moved = "m"
    for k, (op, *q) in enumerate(readers):
        params = []
        for j in range(0, len(q), 2):
            inits += qdq_params(f"r{k}_{j}", q[j], q[j + 1])
            params.append((f"r{k}_{j}s", f"r{k}_{j}z"))
        real = [dequantize(codes, np.float32(s), np.uint8(z)) for s, z in zip(q[::2], q[1::2])]
        if op == "dq":
            nodes.append(helper.make_node("DequantizeLinear", ["x", *params[0]], [f"o{k}"]))
            refs[f"o{k}"] = dequantize(x, np.float32(q[0]), np.uint8(q[1]))
            continue
        if op == "sig":
            nodes.append(helper.make_node("QLinearSigmoid", [moved, *params[0], "ys", "yz"], [f"r{k}"],
                                          domain="com.microsoft"))
            y = 1 / (1 + np.exp(-real[0]))
        else:
            nodes.append(helper.make_node("QLinearAdd", [moved, *params[0], moved, *params[1], "ys", "yz"], [f"r{k}"],
                                          domain="com.microsoft"))
            y = real[0] + real[1]
        nodes.append(helper.make_node("DequantizeLinear", [f"r{k}", "ys", "yz"], [f"o{k}"]))
        refs[f"o{k}"] = dequantize(quantize(y, np.float32(1 / 256), np.uint8(0)), np.float32(1 / 256), np.uint8(0))
    m = tv.with_input(tv.model(nodes, {}, list(refs), inits, 14), "x", [2, 6], TensorProto.UINT8)
    return m, {"x": x}, refs, "none", 1 / 256 * 1.01


DQ, SIG_A, SIG_B = ("dq", 0.02, 130), ("sig", 0.1, 131), ("sig", 0.05, 120)
ENTERING_READINGS = {
    "dequantise-then-two-alike": ([DQ, SIG_A, SIG_A], None),
    "dequantise-then-two-others": ([DQ, SIG_A, SIG_B], None),
    "alike-then-dequantise-then-alike": ([SIG_A, DQ, SIG_A], None),
    "other-then-dequantise-then-alike": ([SIG_B, DQ, SIG_A, SIG_A], None),
    "reshaped-dequantise-then-two-alike": ([DQ, SIG_A, SIG_A], "Reshape"),
    "reshaped-dequantise-then-two-others": ([DQ, SIG_A, SIG_B], "Reshape"),
    "relu-read-twice-alike": ([DQ, ("add", 0.1, 131, 0.1, 131)], "Relu"),
    "relu-read-twice-otherwise": ([DQ, ("add", 0.1, 131, 0.05, 120)], "Relu"),
    "relu-read-twice-otherwise-and-by-a-sigmoid": ([DQ, ("add", 0.1, 131, 0.05, 120), SIG_B], "Relu"),
}


@pytest.mark.parametrize("name", list(ENTERING_READINGS))
def test_every_reading_of_codes_that_enter_counts(tmp_path, name):
    import test_protolift_values as tv
    tv.check_case(tmp_path, *entering_codes_read_by_several(*ENTERING_READINGS[name]))


def test_join_given_as_codes_holds_the_quantisation_of_the_codes_made_in_the_graph(tmp_path):
    """uint8 inputs a [1, 3] and b [1, 2] joined with the codes t [1, 2] a QLinearMatMul makes of a
    (read at 0.005, 90), the join a graph output: it gives the codes as they are, at t's
    quantisation (0.0168, 128), whatever a's first reader read a with."""
    import test_protolift_values as tv
    a = np.array([[0, 90, 255]], np.uint8)
    b = np.array([[3, 200]], np.uint8)
    w = np.array([[226, 44], [36, 216], [57, 170]], np.uint8)
    sa, za, sw, zw, sy, zy = np.float32(0.005), np.uint8(90), np.float32(0.007), np.uint8(128), np.float32(0.0168), \
        np.uint8(128)
    nodes = [helper.make_node("QLinearMatMul", ["a", "sa", "za", "w", "sw", "zw", "sy", "zy"], ["t"]),
             helper.make_node("Concat", ["a", "b", "t"], ["y"], axis=1)]
    inits = [init("sa", sa, np.float32), init("za", za, np.uint8), init("w", w, np.uint8), init("sw", sw, np.float32),
             init("zw", zw, np.uint8), init("sy", sy, np.float32), init("zy", zy, np.uint8)]
    m = tv.model(nodes, {}, ["y"], inits)
    m.graph.input.extend([tv.vi("a", [1, 3], TensorProto.UINT8), tv.vi("b", [1, 2], TensorProto.UINT8)])
    t = quantize(np.matmul(dequantize(a, sa, za), dequantize(w, sw, zw)), sy, zy)
    ref = dequantize(np.concatenate([a, b, t], 1), sy, zy)
    tv.check_case(tmp_path, m, {"a": a, "b": b}, {"y": ref}, "none", float(sy) * 1.01)


# Readers of r, a nearest Resize of the codes the file cannot sample (left out with them), each
# declaring (s, z) for r: node and constants. A QLinear operator counts as a DequantizeLinear does.
BEHIND_A_RESIZE = {
    "dequantise": ([helper.make_node("DequantizeLinear", ["r", "s", "z"], ["d"])], []),
    "qlinear-conv": ([helper.make_node("QLinearConv", ["r", "s", "z", "w", "ws", "wz", "ys", "yz"], ["d"])],
                     [init("w", [[[[3]]]], np.int8), init("ws", 0.01, np.float32), init("wz", 0, np.int8)]),
    "qlinear-add-as-second": ([helper.make_node("QLinearAdd", ["k", "ws", "wz", "r", "s", "z", "ys", "yz"], ["d"],
                                                domain="com.microsoft")],
                              [init("k", [5], np.int8), init("ws", 0.01, np.float32), init("wz", 0, np.int8)]),
    "qlinear-concat": ([helper.make_node("QLinearConcat", ["ys", "yz", "k", "ws", "wz", "r", "s", "z"], ["d"], axis=3,
                                         domain="com.microsoft")],
                       [init("k", np.ones([1, 1, 2, 1]), np.int8), init("ws", 0.01, np.float32),
                        init("wz", 0, np.int8)]),
}


@pytest.mark.parametrize("reader, joined", [("dequantise", True), ("qlinear-conv", False),
                                            ("qlinear-add-as-second", True), ("qlinear-concat", False)])
def test_codes_that_enter_take_the_reading_behind_a_resize_left_out(tmp_path, reader, joined):
    """An int8 input x [1, 1, 2, 3] given by an output (joined with int8 constants by a Concat and
    flattened, or reshaped alone) and read by `reader`, which declares (0.0266, -48), through a
    nearest Resize whose sampling the file cannot compute (left out, with its reader: no output
    needs them). That reader is x's first reader all the same: the output gives x's codes at its
    scale and zero point."""
    import test_protolift_values as tv
    x = np.array([[[[-128, -5, 0], [7, 90, 127]]]], np.int8)
    c = np.array([[[[3, -40, 100], [-1, 2, 55]]]], np.int8)
    s, z = np.float32(0.0266), np.int8(-48)
    given = [helper.make_node("Concat", ["x", "c"], ["j"], axis=0), helper.make_node("Flatten", ["j"], ["y"], axis=0)]
    if not joined:
        given = [helper.make_node("Reshape", ["x", "shape"], ["y"])]
    read, constants = BEHIND_A_RESIZE[reader]
    nodes = given + [helper.make_node("Resize", ["x", "", "sc"], ["r"], mode="nearest",
                                      coordinate_transformation_mode="asymmetric",
                                      nearest_mode="round_prefer_ceil")] + read
    inits = [init("c", c, np.int8), init("shape", [6], np.int64), init("sc", [1, 1, 1, 2], np.float32),
             init("s", s, np.float32), init("z", z, np.int8), init("ys", 0.05, np.float32),
             init("yz", 3, np.int8)] + constants
    m = tv.with_input(tv.model(nodes, {}, ["y"], inits), "x", [1, 1, 2, 3], TensorProto.INT8)
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    ref = dequantize(np.concatenate([x, c]).reshape(1, -1) if joined else x.reshape(-1), s, z)
    tv.check_case(tmp_path, m, {"x": x}, {"y": ref}, "none", float(s) * 1.01)


# ---- codes that enter the graph: one first reader whatever the order of the model's nodes ----

def _node_orders(nodes):
    """Every order of `nodes` in which each node comes after the nodes whose results it reads."""
    import itertools
    made = {o: k for k, n in enumerate(nodes) for o in n.output}
    for order in itertools.permutations(range(len(nodes))):
        at = {k: p for p, k in enumerate(order)}
        if all(at[made[i]] < at[k] for k in order for i in nodes[k].input if i in made):
            yield [nodes[k] for k in order]


def _sigmoid_read(name, src, s, z, out):
    """A QLinearSigmoid `name` of codes `src` declared (s, z), its result (scale 1/256) dequantised
    to output `out`."""
    return [helper.make_node("QLinearSigmoid", [src, s, z, "ys", "yz"], [name], domain="com.microsoft"),
            helper.make_node("DequantizeLinear", [name, "ys", "yz"], [out])]


# name -> (nodes reading the uint8 input x [2, 6], the declaration x takes in the file: its first
# reader's, whether every order gives the same layers, each named, read and quantised alike (else
# those the model names: the re-readings the conversion makes are named in the order it makes
# them)). The declarations: "p" (0.1, 131), "q" (0.05, 120), "r" (0.02, 130).
FIRST_READERS = {
    # Two Transposes of x, each dequantised: the readers are as near, and 'y1' comes before 'y2'.
    "transposes then dequantises": (
        [helper.make_node("Transpose", ["x"], ["a"], perm=[1, 0]),
         helper.make_node("DequantizeLinear", ["a", "ps", "pz"], ["y1"]),
         helper.make_node("Transpose", ["x"], ["b"], perm=[1, 0]),
         helper.make_node("DequantizeLinear", ["b", "qs", "qz"], ["y2"])], "p", True),
    # Two QLinear readers: the import's first claim on x is the one translated first.
    "two qlinear readers": (_sigmoid_read("b", "x", "ps", "pz", "y1") + _sigmoid_read("c", "x", "qs", "qz", "y2"), "p",
                            False),
    # A dequantise and a QLinear reader: 'c' comes before 'd'.
    "a dequantise and a qlinear reader": (
        [helper.make_node("DequantizeLinear", ["x", "ps", "pz"], ["d"])] + _sigmoid_read("c", "x", "qs", "qz", "y"), "q",
        False),
    # A QLinearAdd 'z' that reads x twice alike, and a sigmoid 's' of another reading.
    "a reader of two alike and another": (
        _sigmoid_read("s", "x", "qs", "qz", "y1")
        + [helper.make_node("QLinearAdd", ["x", "ps", "pz", "x", "ps", "pz", "ys", "yz"], ["z"], domain="com.microsoft"),
           helper.make_node("DequantizeLinear", ["z", "ys", "yz"], ["y2"])], "q", False),
    # The nearer reader first, whatever the names: 'b' reads x itself, 'a' a Reshape of it.
    "the nearer first": (
        [helper.make_node("Reshape", ["x", "sh"], ["m"]), helper.make_node("DequantizeLinear", ["m", "ps", "pz"], ["a"]),
         helper.make_node("DequantizeLinear", ["x", "rs", "rz"], ["b"])], "r", True),
}


@pytest.mark.parametrize("name", list(FIRST_READERS))
def test_codes_that_enter_take_one_first_reader_whatever_the_node_order(tmp_path, name):
    """In every order of the model's nodes the input takes the scale and zero point of its first
    reader (the nearest; of those as near, the one whose name comes first), every layer the model
    names holds the same quantisation, and the file computes what ONNX defines. (The layers are
    numbered in the model's order.)"""
    import test_protolift_values as tv
    nodes, first, same_layers = FIRST_READERS[name]
    x = np.arange(12, dtype=np.uint8).reshape(2, 6) * np.uint8(21)
    q = {"p": (0.1, 131), "q": (0.05, 120), "r": (0.02, 130)}
    inits = [init("sh", [3, 4], np.int64), init("ys", 1 / 256, np.float32), init("yz", 0, np.uint8)]
    for k, (s, z) in q.items():
        inits += qdq_params(k, s, z)
    # (a numpy reading of the nodes, in the order given: the model's own)
    env = {"x": x} | {k + "s": np.float32(s) for k, (s, _) in q.items()} | {k + "z": np.uint8(z) for k, (_, z) in q.items()}
    env |= {"ys": np.float32(1 / 256), "yz": np.uint8(0)}
    for n in nodes:
        a = [env.get(i) for i in n.input]
        if n.op_type == "Transpose":
            y = a[0].T
        elif n.op_type == "Reshape":
            y = a[0].reshape(3, 4)
        elif n.op_type == "DequantizeLinear":
            y = dequantize(*a)
        else:
            real = sum(dequantize(*a[j:j + 3]) for j in range(0, len(a) - 2, 3))
            y = quantize(1 / (1 + np.exp(-real)) if n.op_type == "QLinearSigmoid" else real, *a[-2:])
        env[n.output[0]] = y
    outputs = [n.output[0] for n in nodes if n.op_type == "DequantizeLinear"]
    files, named = set(), set()
    for order in _node_orders(nodes):
        m = tv.with_input(tv.model(order, {}, outputs, inits, 14), "x", [2, 6], TensorProto.UINT8)
        m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
        om = tv.convert(tmp_path, m)
        x_layer = om.layers[om.inputs[0]]
        # (taken as read, where Transposes alone read it)
        got = tv.run_converted(om, {"x": x if x_layer.shape == [2, 6] else x.T})
        for (value, _), out in zip(got, outputs):
            np.testing.assert_allclose(value.reshape(env[out].shape), env[out], atol=1 / 256 * 1.01, err_msg=out)
        assert (list(x_layer.scale), list(x_layer.zero)) == ([np.float32(q[first][0])], [q[first][1]]), x_layer.name
        names = [layer.name for layer in om.layers]
        layers = {repr((layer.name, layer.op, layer.shape, str(layer.dtype), layer.scale, layer.zero, layer.axis,
                        sorted(layer.params.items()), [names[i] for i in layer.inputs])) for layer in om.layers}
        files.add(frozenset(layers))
        named.add(frozenset(repr((layer.name, layer.scale, layer.zero)) for layer in om.layers if "_lx_" not in layer.name))
    assert len(named) == 1
    assert len(files) == 1 or not same_layers


def test_of_readings_behind_resizes_left_out_the_first_by_name_counts_whatever_the_order(tmp_path):
    """An int8 input x given by an output (reshaped) and read by two DequantizeLinears 'd1' (0.0266,
    -48) and 'd2' (0.05, 3), each behind a nearest Resize the file cannot sample (left out with
    its reader): as near, 'd1' comes first, in either order of the nodes."""
    import test_protolift_values as tv
    x = np.array([[[[-128, -5, 0], [7, 90, 127]]]], np.int8)
    resize = dict(mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="round_prefer_ceil")
    nodes = [helper.make_node("Resize", ["x", "", "sc"], ["r1"], **resize),
             helper.make_node("DequantizeLinear", ["r1", "s1", "z1"], ["d1"]),
             helper.make_node("Resize", ["x", "", "sc"], ["r2"], **resize),
             helper.make_node("DequantizeLinear", ["r2", "s2", "z2"], ["d2"])]
    inits = [init("shape", [6], np.int64), init("sc", [1, 1, 1, 2], np.float32), init("s1", 0.0266, np.float32),
             init("z1", -48, np.int8), init("s2", 0.05, np.float32), init("z2", 3, np.int8)]
    for order in _node_orders(nodes):
        m = tv.with_input(tv.model([helper.make_node("Reshape", ["x", "shape"], ["y"])] + order, {}, ["y"], inits), "x",
                          [1, 1, 2, 3], TensorProto.INT8)
        tv.check_case(tmp_path, m, {"x": x}, {"y": dequantize(x.reshape(-1), np.float32(0.0266), np.int8(-48))}, "none",
                      0.0266 * 1.01)
