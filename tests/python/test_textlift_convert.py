"""NNEF documents convert end to end to .oxa files that compute what the document computes: the
.oxa file runs in the numpy evaluator of oxa_eval.py against an NCHW numpy computation of the
document (the tensor files are written by the tests' own writer)."""

import contextlib
import io
import re

import numpy as np
import pytest

import oxa_eval
from test_textlift import _auto_pad, _conv_nchw, dat_bytes, model, nhwc

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa import packforge  # noqa: E402
from lumeta_oxa.errors import ShapePropagationError  # noqa: E402

rng = np.random.default_rng(11)


def convert_and_run(path, feeds, fmt="nchw"):
    with contextlib.redirect_stdout(io.StringIO()):
        data = packforge.LumetaExporter(optimizer.LumetaOptimizer(path, nnef_format=fmt), "m").run()
    m = oxa_eval.OxaModel(data)
    names = [m.layers[i].name for i in m.inputs]
    outs = m.run([feeds[n] for n in names])
    return {m.layers[i].name: o for i, o in zip(m.outputs, outs)}


def f32(*shape, low=None):
    return (rng.uniform(low, 1.5, shape) if low is not None else rng.standard_normal(shape)).astype(np.float32)


def test_conv_batch_norm_pool_flatten_linear(tmp_path):
    t = {"w": f32(4, 3, 3, 3), "b": f32(1, 4), "mu": f32(1, 4), "va": f32(1, 4, low=0.5), "of": f32(1, 4),
         "sc": f32(1, 4), "f": f32(5, 16), "fb": f32(1, 5)}
    path = model(tmp_path, """
        x = external(shape = [1, 3, 8, 8]);
        w = variable(shape = [4, 3, 3, 3], label = 'w');
        b = variable(shape = [1, 4], label = 'b');
        mu = variable(shape = [1, 4], label = 'mu');
        va = variable(shape = [1, 4], label = 'va');
        of = variable(shape = [1, 4], label = 'of');
        sc = variable(shape = [1, 4], label = 'sc');
        f = variable(shape = [5, 16], label = 'f');
        fb = variable(shape = [1, 5], label = 'fb');
        c = conv(x, w, b, stride = [2, 2]);
        r = relu(c);
        n = batch_normalization(r, mu, va, of, sc, epsilon = 0.01);
        p = max_pool(n, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');
        fl = reshape(p, shape = [1, -1]);
        y = linear(fl, f, fb);
    """, tensors=t)
    x = f32(1, 3, 8, 8)
    got = convert_and_run(path, {"x": nhwc(x)})["y"]
    r = np.maximum(_conv_nchw(x, t["w"], t["b"], (2, 2), (1, 1), [_auto_pad(8, 3, 2)] * 2, 1), 0)
    s = {k: t[k].reshape(1, 4, 1, 1) for k in ("mu", "va", "of", "sc")}
    n = (r - s["mu"]) / np.sqrt(s["va"] + 0.01) * s["sc"] + s["of"]
    p = n.reshape(1, 4, 2, 2, 2, 2).max(axis=(3, 5))
    np.testing.assert_allclose(got, p.reshape(1, -1) @ t["f"].T + t["fb"], rtol=1e-4, atol=1e-4)


def test_depthwise_dilated_conv_average_pool_and_elementwise(tmp_path):
    t = {"dw": f32(3, 1, 3, 3), "k": f32(1, 3, 1, 1)}
    path = model(tmp_path, """
        x = external(shape = [1, 3, 9, 9]);
        dw = variable(shape = [3, 1, 3, 3], label = 'dw');
        k = variable(shape = [1, 3, 1, 1], label = 'k');
        d = conv(x, dw, groups = 0, dilation = [2, 2], padding = [(2, 2), (2, 2)]);
        a = avg_pool(d, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
        m = mul(a, k);
        y = clamp(m, 0.0, 6.0);
    """, tensors=t)
    x = f32(1, 3, 9, 9)
    got = convert_and_run(path, {"x": nhwc(x)})["y"]
    d = _conv_nchw(x, t["dw"], 0.0, (1, 1), (2, 2), [(2, 2), (2, 2)], 0)
    dp = np.pad(d, [(0, 0), (0, 0), (1, 1), (1, 1)])
    a = np.stack([dp[:, :, i:i + 9:2, j:j + 9:2] for i in range(3) for j in range(3)]).mean(0)
    np.testing.assert_allclose(got, nhwc(np.clip(a * t["k"], 0, 6)), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("skip", [[], ["matmul_dense"]])
@pytest.mark.parametrize("bias,value", [("", 0.0), (", 0.0", 0.0), (", 0.5", 0.5)])
def test_linear_without_a_bias_tensor(tmp_path, bias, value, skip):
    """No bias, or a literal one, still exports (the written layer takes a bias input), whether or
    not the dense-layer passes run."""
    t = {"f": f32(5, 6)}
    path = model(tmp_path, """
        x = external(shape = [2, 6]);
        f = variable(shape = [5, 6], label = 'f');
        y = linear(x, f%s);
    """ % bias, tensors=t)
    x = f32(2, 6)
    with contextlib.redirect_stdout(io.StringIO()):
        d = optimizer.LumetaOptimizer(path, nnef_format="nchw", skip_optimizations=skip)
        m = oxa_eval.OxaModel(packforge.LumetaExporter(d, "m").run())
    got = m.run([x])[0]
    np.testing.assert_allclose(got, x @ t["f"].T + value, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("reader", ["matmul(x, b, transposeB = true)", "linear(x, b)"])
def test_a_weight_computed_from_variables_that_is_an_output_keeps_its_values(tmp_path, reader):
    """A product's weight that the conversion computes from variables (a difference whose [2]
    operand runs along the rows, as the document broadcasts it) and that is also a graph output:
    the dense layer takes it transposed, and the output still holds the document's values."""
    t = {"u": f32(2), "v": f32(2, 2)}
    path = model(tmp_path, """
        x = external(shape = [3, 2]);
        u = variable(shape = [2], label = 'u');
        v = variable(shape = [2, 2], label = 'v');
        b = sub(u, v);
        p = %s;
        y = relu(p);
    """ % reader, outputs="y, b", tensors=t)
    x = f32(3, 2)
    got = convert_and_run(path, {"x": x})
    b = t["u"].reshape(2, 1) - t["v"]
    np.testing.assert_allclose(got["b"], b, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(got["y"], np.maximum(x @ b.T, 0), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("hw", [(6, 6), (6, 8)])  # folded into the conv, or left to the mul/add replacement
def test_batch_norm_whose_four_parameters_are_one_constant(tmp_path, hw):
    t = {"w": f32(2, 3, 3, 3), "b": f32(1, 2), "m": f32(1, 2, low=0.5)}
    path = model(tmp_path, """
        x = external(shape = [1, 3, %d, %d]);
        w = variable(shape = [2, 3, 3, 3], label = 'w');
        b = variable(shape = [1, 2], label = 'b');
        m = variable(shape = [1, 2], label = 'm');
        c = conv(x, w, b);
        y = batch_normalization(c, m, m, m, m, epsilon = 0.01);
    """ % hw, tensors=t)
    x = f32(1, 3, *hw)
    [got] = convert_and_run(path, {"x": nhwc(x)}).values()  # "y", or "y_add" once replaced
    c = _conv_nchw(x, t["w"], t["b"], (1, 1), (1, 1), [_auto_pad(n, 3, 1) for n in hw], 1)
    m = t["m"].reshape(1, 2, 1, 1)
    np.testing.assert_allclose(got, nhwc((c - m) / np.sqrt(m + 0.01) * m + m), rtol=1e-4, atol=1e-4)


# ---- documents whose meaning once got lost on the way: each converts to the document's values,
# or is refused with an error that names the node and the reason ----

def _window_nchw(x, size, stride, pads, f, fill=0.0):
    """A window op over the last two axes of NCHW data, padded with `fill`."""
    xp = np.pad(x, [(0, 0), (0, 0), pads[0], pads[1]], constant_values=fill)
    oh, ow = (xp.shape[2] - size[0]) // stride[0] + 1, (xp.shape[3] - size[1]) // stride[1] + 1
    win = np.stack([xp[:, :, i:i + (oh - 1) * stride[0] + 1:stride[0], j:j + (ow - 1) * stride[1] + 1:stride[1]]
                    for i in range(size[0]) for j in range(size[1])])
    return f(win, axis=0)


def _same(n, k, s=1):
    return [_auto_pad(d, k, s) for d in n]


W = {"w": f32(4, 3, 3, 3), "w1": f32(2, 4, 1, 1), "c": f32(1, 2, 4, 5), "k": f32(1, 3, 4, 5, low=0.5), "b": f32(3, 4, 2),
     "pl": f32(3, 1, 3, 3), "pt": f32(5, 3, 1, 1), "pd": f32(3, 3, 1, 1), "pb": f32(1, 5), "lo": f32(1, 3, 1, 1, low=-1.0) - 1.5}
X = f32(1, 3, 4, 5)
# filters with a channel multiplier and in groups; statistics and operands of data whose axes a
# transpose to [1, 4, 5, 3] moved
W.update({"dm": f32(6, 1, 3, 3), "wg": f32(6, 2, 3, 3), "w5": f32(2, 5, 1, 1), "k4": f32(1, 4, 5, 3), "b4": f32(1, 4),
          "mu4": f32(1, 4), "va4": f32(1, 4, low=0.5), "sc4": f32(1, 4), "b3": f32(1, 3), "c34": f32(1, 3, 4)})


def _ref_separable(x):
    d = _conv_nchw(x, W["pl"], 0.0, (2, 2), (1, 1), [(1, 1), (1, 1)], 0)
    return _conv_nchw(d, W["pt"], W["pb"], (1, 1), (1, 1), [(0, 0), (0, 0)], 1)


VALUE_CASES = {
    # a transpose that is not the move back from NHWC stays in front of the conv
    "conv_after_swap": ("""
        t = transpose(x, axes = [0, 1, 3, 2]);
        y = conv(t, w);""", "y", "nchw", X,
        lambda x: {"y": _conv_nchw(x.transpose(0, 1, 3, 2), W["w"], 0.0, (1, 1), (1, 1), _same((5, 4), 3), 1)}),
    # ... also when an operation after the conv reads it
    "transpose_read_after_conv": ("""
        t = transpose(x, axes = [0, 1, 3, 2]);
        y = conv(t, w);
        r = relu(t);""", "y, r", "nchw", X,
        lambda x: {"y": _conv_nchw(x.transpose(0, 1, 3, 2), W["w"], 0.0, (1, 1), (1, 1), _same((5, 4), 3), 1),
                   "r": np.maximum(x.transpose(0, 1, 3, 2), 0)}),
    # NHWC graph inputs moved to NCHW by the document, read by a conv and by another operation
    "nhwc_input_moved_to_nchw": ("""
        t = transpose(x, axes = [0, 3, 1, 2]);
        y = conv(t, w);
        r = relu(t);""", "y, r", "nhwc", X.transpose(0, 2, 3, 1),
        lambda x: {"y": _conv_nchw(x.transpose(0, 3, 1, 2), W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1),
                   "r": np.maximum(x.transpose(0, 3, 1, 2), 0)}),
    # data the document moved to NHWC and back, read by a conv and by a pooling
    "nhwc_data_moved_back_to_nchw": ("""
        cv = conv(x, w);
        t = transpose(cv, axes = [0, 2, 3, 1]);
        r = relu(t);
        back = transpose(r, axes = [0, 3, 1, 2]);
        y = conv(back, w1);
        p = max_pool(back, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');""", "y, p", "nchw", X,
        lambda x: (lambda c: {"y": _conv_nchw(c, W["w1"], 0.0, (1, 1), (1, 1), [(0, 0), (0, 0)], 1),
                              "p": _window_nchw(c, (2, 2), (2, 2), [(0, 0), (0, 1)], np.max, -np.inf)})(
            np.maximum(_conv_nchw(x, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1), 0))),
    # 4-D constants meet NCHW data in operations other than add/sub/mul/div
    "constants_in_concat_and_pow": ("""
        y = concat([x, c], axis = 1);
        p = pow(k, x);""", "y, p", "nchw", X,
        lambda x: {"y": np.concatenate([x, W["c"]], 1), "p": W["k"] ** x}),
    # a zero border takes part in a maximum ('constant' is the default border)
    "max_pool_zero_border": ("""
        a = abs(x);
        m = mul(a, -2.0);
        y = max_pool(m, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);
        z = max_pool(m, size = [1, 1, 2, 2], border = 'constant');""", "y, z", "nchw", X,
        lambda x: {"y": _window_nchw(-2 * np.abs(x), (3, 3), (2, 2), [(1, 1), (1, 1)], np.max),
                   "z": _window_nchw(-2 * np.abs(x), (2, 2), (1, 1), [(0, 1), (0, 1)], np.max)}),
    "reshape_axis_start_count": ("""
        y = reshape(x, shape = [-1], axis_start = 1);
        z = reshape(x, shape = [12], axis_start = 1, axis_count = 2);
        u = reshape(x, shape = [2, 2], axis_start = 2, axis_count = 1);
        v = reshape(x, shape = [0, -1], axis_start = 1);""", "y, z, u, v", "nchw", X,
        lambda x: {"y": x.reshape(1, 60), "z": x.reshape(1, 12, 5), "u": x.reshape(1, 3, 2, 2, 5), "v": x.reshape(1, 3, 20)}),
    # behind the document's own move to NHWC a reduction keeps the document's axes
    "reduction_behind_transpose": ("""
        t = transpose(x, axes = [0, 2, 3, 1]);
        y = mean_reduce(t, axes = [1, 2]);
        z = max_reduce(x, axes = [1]);""", "y, z", "nchw", X,
        lambda x: {"y": nhwc_back(x.transpose(0, 2, 3, 1).mean((1, 2), keepdims=True)), "z": x.max(1, keepdims=True)}),
    "batched_matmul": ("""
        a = external(shape = [3, 3, 4]);
        y = matmul(a, b);
        z = matmul(a, a, transposeB = true);""", "y, z", "nchw", None,
        lambda a: {"y": a @ W["b"], "z": a @ a.transpose(0, 2, 1)}),
    "separable_conv": ("""
        y = separable_conv(x, pl, pt, pb, stride = [2, 2], padding = [(1, 1), (1, 1)]);""", "y", "nchw", X,
        lambda x: {"y": _ref_separable(x)}),
    "clamp_general_bounds": ("""
        y = clamp(x, -0.5, 0.25);
        z = clamp(x, lo, 0.5);
        u = clamp(x, 0.0, 1.0);""", "y, z, u", "nchw", X,
        lambda x: {"y": np.clip(x, -0.5, 0.25), "z": np.minimum(np.maximum(x, W["lo"]), 0.5), "u": np.clip(x, 0, 1)}),
    # a depthwise convolution with two filters per channel, and a grouped one
    "depthwise_multiplier": ("""
        y = conv(x, dm, groups = 0);""", "y", "nchw", X,
        lambda x: {"y": _conv_nchw(x, W["dm"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 0)}),
    "grouped_conv": ("""
        c4 = conv(x, w);
        y = conv(c4, wg, groups = 2);""", "y", "nchw", X,
        lambda x: {"y": _conv_nchw(_conv_nchw(x, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1), W["wg"], 0.0,
                                   (1, 1), (1, 1), _same((4, 5), 3), 2)}),
    # operands of lower rank, constant or computed, extended with 1s at the end as the document
    # broadcasts them
    "lower_rank_operands": ("""
        r0 = max_reduce(x, axes = [3]);
        r = squeeze(r0, axes = [3]);
        q = add(x, r);
        v = mul(c34, x);""", "q, v", "nchw", X,
        lambda x: {"q": x + x.max(3, keepdims=True), "v": W["c34"].reshape(1, 3, 4, 1) * x}),
    # a box filters each channel on its own
    "box_per_channel": ("""
        y = box(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], normalize = true);
        z = box(x, size = [1, 1, 2, 2]);""", "y, z", "nchw", X,
        lambda x: {"y": _window_nchw(x, (3, 3), (2, 2), _same((4, 5), 3, 2), np.mean),
                   "z": _window_nchw(x, (2, 2), (1, 1), _same((4, 5), 2), np.sum)}),
    # behind the document's move to NHWC the channels are the document's axis 1 all the same: pools,
    # batch normalisation and element-wise variables work on the axes the document names
    "channel_ops_behind_a_transpose": ("""
        t = transpose(x, axes = [0, 2, 3, 1]);
        p = avg_pool(t, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], padding = [(0, 0), (0, 0), (0, 0), (0, 0)]);
        n = batch_normalization(t, mu4, va4, b4, sc4, epsilon = 0.01);
        m = mul(t, k4);
        a = add(t, b4);""", "p, n, m, a", "nchw", X,
        lambda x: (lambda t: {
            "p": _window_nchw(t, (2, 2), (2, 2), [(0, 0), (0, 0)], np.mean),
            "n": (t - W["mu4"].reshape(1, 4, 1, 1)) / np.sqrt(W["va4"].reshape(1, 4, 1, 1) + 0.01)
                 * W["sc4"].reshape(1, 4, 1, 1) + W["b4"].reshape(1, 4, 1, 1),
            "m": nhwc_back(t * W["k4"]), "a": nhwc_back(t + W["b4"].reshape(1, 4, 1, 1))})(x.transpose(0, 2, 3, 1))),
    # a document of one transpose, whose output is the graph input moved
    "transpose_output": ("""
        y = transpose(x, axes = [0, 2, 3, 1]);""", "y", "nchw", X,
        lambda x: {"y": nhwc_back(x.transpose(0, 2, 3, 1))}),
    # a move to NHWC of data held in the document's order gives NHWC, also where a conv read that
    # data before (its NHWC copy is the document's result, held in the document's order)
    "transpose_after_a_conv_read_its_data": ("""
        r = relu(x);
        y = conv(r, w);
        t = transpose(r, axes = [0, 2, 3, 1]);""", "y, t", "nhwc", X,
        lambda x: (lambda r: {"y": _conv_nchw(r, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1),
                              "t": r.transpose(0, 2, 3, 1)})(np.maximum(x, 0))),
    # a move to NHWC of data the document already holds in that order moves it again
    "transpose_of_document_order": ("""
        a = transpose(x, axes = [0, 2, 3, 1]);
        t = transpose(a, axes = [0, 2, 3, 1]);
        r = relu(t);
        y = conv(t, w5);""", "r, y", "nchw", X,
        lambda x: (lambda t: {"r": np.maximum(t, 0), "y": _conv_nchw(t, W["w5"], 0.0, (1, 1), (1, 1),
                                                                      [(0, 0), (0, 0)], 1)})(x.transpose(0, 3, 1, 2))),
    # an NCHW document read with the default layout: its input is fed as declared, and the
    # operations on it compute what the document says
    "nchw_document_read_as_nhwc": ("""
        y = conv(x, w);
        z = add(x, b3);
        p = max_pool(x, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], border = 'ignore');""", "y, z, p", "nhwc", X,
        lambda x: {"y": _conv_nchw(x, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1),
                   "z": nhwc_back(x + W["b3"].reshape(1, 3, 1, 1)),
                   "p": _window_nchw(x, (2, 2), (2, 2), _same((4, 5), 2, 2), np.max, -np.inf)}),
    # the file has no layer types for these: typed layers compute them
    "elu_neg_add_n": ("""
        y = elu(x, alpha = 0.5);
        z = elu(x);
        n = neg(x);
        s = add_n([x, n, z, x]);""", "y, z, n, s", "nchw", X,
        lambda x: {"y": np.where(x > 0, x, 0.5 * np.expm1(np.minimum(x, 0))),
                   "z": np.where(x > 0, x, np.expm1(np.minimum(x, 0))), "n": -x,
                   "s": x - x + np.where(x > 0, x, np.expm1(np.minimum(x, 0))) + x}),
    "stack_and_unstack": ("""
        [p, q, r] = unstack(x, axis = 1);
        s = stack([r, p], axis = 1);
        v = stack([q, r], axis = 3);
        [e, f, g, h] = unstack(x, axis = 2);""", "s, v, f", "nchw", X,
        lambda x: {"s": np.stack([x[:, 2], x[:, 0]], 1), "v": np.stack([x[:, 1], x[:, 2]], 3), "f": x[:, :, 1]}),
}


# ---- forms that converted "successfully" into files computing something else ----
W.update({"v3": f32(3), "s13": f32(1, 3), "mu13": f32(1, 3), "va13": f32(1, 3, low=0.5), "of13": f32(1, 3),
          "sc13": f32(1, 3), "lo13": f32(1, 3, low=-1.0) - 1.0, "hi13": f32(1, 3, low=0.0), "m23": f32(2, 3),
          "cv_bias": f32(1, 4)})
X2, X3, X23 = f32(3, 3), f32(1, 3, 5), f32(2, 3, 4)


def _bn(x, k):
    r = [W[n + k].reshape(W[n + k].shape + (1,) * (x.ndim - 2)) for n in ("mu", "va", "of", "sc")]
    return (x - r[0]) / np.sqrt(r[1] + 0.01) * r[3] + r[2]


VALUE_CASES.update({
    # the document broadcasts shapes aligned at dimension 0, whatever the rank
    "broadcast_rank_2": ("""
        y = add(x, v3);""", "y", "nchw", X2, lambda x: {"y": x + W["v3"][:, None]}),
    "channel_parameters_of_3d_data": ("""
        p = prelu(x, s13);
        n = batch_normalization(x, mu13, va13, of13, sc13, epsilon = 0.01);
        q = clamp(x, lo13, hi13);""", "p, n, q", "nchw", X3,
        lambda x: {"p": np.where(x >= 0, x, W["s13"][..., None] * x), "n": _bn(x, "13"),
                   "q": np.maximum(np.minimum(x, W["hi13"][..., None]), W["lo13"][..., None])}),
    "broadcast_rank_3_by_2": ("""
        y = mul(x, m23);""", "y", "nchw", X23, lambda x: {"y": x * W["m23"][..., None]}),
    # a filter that another operation reads keeps its own value there
    "conv_filter_read_elsewhere": ("""
        y = conv(x, w);
        z = add(w, 1.0);""", "y, z", "nchw", X,
        lambda x: {"y": _conv_nchw(x, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1), "z": W["w"] + 1}),
    # a dilated convolution leaves the filter as the other one reads it
    "shared_filter_dilated": ("""
        y = conv(x, w, dilation = [2, 2], padding = [(2, 2), (2, 2)]);
        z = conv(x, w);""", "y, z", "nchw", X,
        lambda x: {"y": _conv_nchw(x, W["w"], 0.0, (1, 1), (2, 2), [(2, 2), (2, 2)], 1),
                   "z": _conv_nchw(x, W["w"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1)}),
    # end 0 reaches the end of the axis
    "slice_end_zero": ("""
        y = slice(x, axes = [2, 3], begin = [1, -2], end = [0, 0]);""", "y", "nchw", X,
        lambda x: {"y": x[:, :, 1:, -2:]}),
    # a reduction over no axis leaves the values as they are
    "reductions_over_no_axis": ("""
        y = mean_reduce(x, axes = []);
        z = max_reduce(x, axes = []);""", "y, z", "nchw", X, lambda x: {"y": x, "z": x}),
    # an integer literal meets real data; the document's own tensor cv_bias is not a generated name
    "integer_literal_and_generated_names": ("""
        m = mul(x, 2);
        cv = conv(x, w, 0.5);
        y = add(cv, cv_bias);""", "m, y", "nchw", X,
        lambda x: {"m": 2 * x, "y": _conv_nchw(x, W["w"], 0.5, (1, 1), (1, 1), _same((4, 5), 3), 1)
                   + W["cv_bias"].reshape(1, 4, 1, 1)}),
    "clamp_computed_bounds": ("""
        a = abs(x);
        n = neg(a);
        h = mul(a, 0.5);
        y = clamp(x, n, h);""", "y", "nchw", X, lambda x: {"y": np.clip(x, -np.abs(x), 0.5 * np.abs(x))}),
    # beside a computed bound, a literal one or a variable of lower rank leaves data held in the
    # document's order there (a batch of 1)
    "clamp_computed_and_constant_bounds_keep_the_order": ("""
        a = abs(x);
        n = neg(a);
        h = mul(a, 0.5);
        y = clamp(x, 0.0, h);
        z = clamp(x, n, s13);""", "y, z", "nhwc", X,
        lambda x: {"y": nhwc_back(np.clip(x, 0.0, 0.5 * np.abs(x))),
                   "z": nhwc_back(np.maximum(np.minimum(x, W["s13"][..., None, None]), -np.abs(x)))}),
})


# ---- [1, n] variables keep the document's rank for the readers that name its axes; pads of every
# rank; float16 variables widened to float32 ----
W.update({"v15": f32(1, 5), "b11": f32(1, 1), "w3k": f32(4, 3, 3), "h16": f32(4, 3, 3, 3).astype(np.float16),
          "hb16": f32(1, 3, 1, 1).astype(np.float16), "w22": f32(2, 3, 2, 2), "mu134": f32(1, 3, 4),
          "va134": f32(1, 3, 4, low=0.5), "of134": f32(1, 3, 4), "sc134": f32(1, 3, 4)})
X15 = f32(1, 5)
W.update({"s33": f32(3, 3), "t33": f32(3, 3), "b13": f32(1, 3)})
S33, T33 = W["s33"].astype(np.float64), W["t33"].astype(np.float64)
XI = X.copy()
XI[0, 0, 1, 1] = np.inf   # read by output (1, 1) of a 2x2 window dilated by 2, skipped by the others
XC = X.copy()
XC[0, 0, 0, 0], XC[0, 1, 1, 1], XC[0, 2, 2, 2] = np.inf, -np.inf, 1e9
W["hz13"] = np.array([[0.0, 0.5, 0.0]], np.float32)
W["vi13"], W["vu13"] = np.array([[1, -2, 3]], np.int8), np.array([[0, 2, 5]], np.uint8)
W["wi"] = np.arange(-3, 3, dtype=np.int32).reshape(2, 3, 1, 1)
V15 = W["v15"].astype(np.float64)
W["z13"] = np.zeros((1, 3), np.float32)
W["b1134"] = f32(1, 1, 3, 4)
W["v3441"] = f32(1, 3, 4, 1)
W["p1134"] = f32(1, 1, 3, 4, low=0.5)


def _zero_slope_prelu_divides(x):
    with np.errstate(divide="ignore"):
        return {"y": W["lo"] / np.where(x >= 0, x, W["z13"][..., None, None] * x)}

def _rsqrt_of_zero_slope_prelu(x):
    with np.errstate(divide="ignore"):
        return {"y": 1 / np.sqrt(np.maximum(x, 0))}


VALUE_CASES.update({
    "one_by_n_linear_filter": ("""
        y = linear(x, v15, b11);
        r = reshape(x, shape = [5, 1]);
        z = linear(r, b11, b11);""", "y, z", "nchw", X15,
        lambda x: {"y": x @ V15.T + W["b11"], "z": x.reshape(5, 1) @ W["b11"].T + W["b11"]}),
    "one_by_n_matmul_operands": ("""
        ma = matmul(v15, x, transposeA = true);
        r = reshape(x, shape = [5, 1]);
        mb = matmul(r, v15);""", "ma, mb", "nchw", X15, lambda x: {"ma": V15.T @ x, "mb": x.reshape(5, 1) @ V15}),
    "one_by_n_concat": ("""
        y = concat([x, v15], axis = 0);
        z = concat([v15, x], axis = 1);""", "y, z", "nchw", X15,
        lambda x: {"y": np.concatenate([x, V15], 0), "z": np.concatenate([V15, x], 1)}),
    "one_by_n_slice_split_pad": ("""
        s = slice(v15, axes = [1], begin = [1], end = [4]);
        [p, q] = split(v15, axis = 1, ratios = [2, 3]);
        d = pad(v15, padding = [(0, 0), (1, 2)]);
        y = mul(x, v15);""", "s, p, q, d, y", "nchw", X15,
        lambda x: {"s": V15[:, 1:4], "p": V15[:, :2], "q": V15[:, 2:], "d": np.pad(V15, [(0, 0), (1, 2)]), "y": x * V15}),
    "one_by_n_reductions_softmax": ("""
        r = sum_reduce(v15, axes = [1]);
        r0 = sum_reduce(v15, axes = [0]);
        m = softmax(v15, axes = [1]);
        y = add(x, m);""", "r, r0, y", "nchw", X15,
        lambda x: {"r": V15.sum(1, keepdims=True), "r0": V15, "y": x + np.exp(V15) / np.exp(V15).sum()}),
    "pads_of_every_rank": ("""
        d3 = pad(x, padding = [(0, 0), (1, 2), (2, 0)]);
        r2 = reshape(x, shape = [3, 5]);
        d2 = pad(r2, padding = [(1, 0), (0, 2)], value = 0.5);
        r5 = reshape(x, shape = [1, 3, 1, 5, 1]);
        d5 = pad(r5, padding = [(0, 0), (1, 1), (0, 1), (2, 0), (0, 1)]);""", "d3, d2, d5", "nchw", X3,
        lambda x: {"d3": np.pad(x, [(0, 0), (1, 2), (2, 0)]), "d2": np.pad(x.reshape(3, 5), [(1, 0), (0, 2)], constant_values=0.5),
                   "d5": np.pad(x.reshape(1, 3, 1, 5, 1), [(0, 0), (1, 1), (0, 1), (2, 0), (0, 1)])}),
    # a dilated filter leaves out what it does not read (0 * inf would be NaN)
    "dilated_conv_over_an_infinity": ("""
        y = conv(x, w22, dilation = [2, 2], padding = [(0, 0), (0, 0)]);""", "y", "nchw", XI,
        lambda x: {"y": _conv_nchw(x, W["w22"], 0.0, (1, 1), (2, 2), [(0, 0), (0, 0)], 1)}),
    # statistics of rank 3 for 4-D data run along its channels and height
    "batch_norm_statistics_of_rank_3": ("""
        y = batch_normalization(x, mu134, va134, of134, sc134, epsilon = 0.01);""", "y", "nchw", X,
        lambda x: {"y": (lambda m, va, o, sc: (x - m) / np.sqrt(va + 0.01) * sc + o)(
            *(W[n + "134"][..., None].astype(np.float64) for n in ("mu", "va", "of", "sc")))}),
    # a clamp gives its bounds for infinite and for large values
    "clamp_of_infinities_and_large_values": ("""
        y = clamp(x, -0.5, 0.25);
        z = clamp(x, lo, 0.5);
        u = clamp(x, 0.0, 1.0);
        a = abs(x);
        n = neg(a);
        kc = clamp(x, n, 0.5);""", "y, z, u, kc", "nchw", XC,
        lambda x: {"y": np.clip(x, -0.5, 0.25), "z": np.minimum(np.maximum(x, W["lo"]), 0.5), "u": np.clip(x, 0, 1),
                   "kc": np.maximum(np.minimum(x, 0.5), -np.abs(x))}),
    # 4-D data computed from a variable (held NHWC, as 4-D data is) read by operations of 5-D data:
    # the document extends it with a 1 at the end ([1, 1, 3, 4] as [1, 1, 3, 4, 1])
    "four_d_computed_operand_of_five_d_data": ('''
        r = reshape(x, shape = [1, 1, 3, 4, 5]);
        a = abs(b1134);
        n = neg(a);
        k5 = clamp(r, n, 0.5);
        s5 = add(r, a);''', "k5, s5", "nchw", X,
        lambda x: (lambda r, b: {"k5": np.maximum(np.minimum(r, 0.5), -b), "s5": r + b})(
            x.reshape(1, 1, 3, 4, 5), np.abs(W["b1134"][..., None].astype(np.float64)))),
    # a 4-D variable that a reader of 4-D data takes first (converted, in place), then read by
    # operations of 5-D data: the document's [1, 3, 4, 1] extended with a 1 at the end
    "four_d_variable_taken_converted_then_read_by_five_d_data": ("""
        cv = add(v3441, 0.0);
        dv = add(x, cv);
        r = reshape(dv, shape = [1, 3, 4, 5, 1]);
        s5 = add(r, v3441);""", "s5", "nchw", X,
        lambda x: (lambda v: {"s5": (x + v).reshape(1, 3, 4, 5, 1) + v[..., None]})(W["v3441"].astype(np.float64))),
    # ... whose converted shape [1, 3, 4, 1] with a 1 in front reads as the document's extended
    # one: still extended, a batch normalisation's statistics and an operand alike
    "four_d_variable_of_leading_ones_taken_converted_then_read_by_five_d_data": ("""
        cv = add(p1134, 0.0);
        r = reshape(x, shape = [1, 5, 3, 4, 1]);
        n = batch_normalization(r, cv, p1134, p1134, p1134, epsilon = 0.01);
        s5 = add(r, p1134);""", "n, s5", "nchw", X,
        lambda x: (lambda r, v: {"n": (r - v) / np.sqrt(v + 0.01) * v + v, "s5": r + v})(
            x.reshape(1, 5, 3, 4, 1), W["p1134"][..., None].astype(np.float64))),
    # a real variable whose tensor file holds integer items holds their values
    "real_variables_of_integer_items": ("""
        y = add(x, vi13);
        z = mul(x, vu13);
        q = conv(x, wi);""", "y, z, q", "nchw", X,
        lambda x: {"y": x + W["vi13"][..., None, None], "z": x * W["vu13"][..., None, None],
                   "q": _conv_nchw(x, W["wi"].astype(np.float32), 0.0, (1, 1), (1, 1), _same((4, 5), 1), 1)}),
    # a clamp whose bounds are equal (everywhere, or in some channels) gives them for infinite
    # values too
    "clamp_of_equal_bounds_over_infinities": ("""
        e = clamp(x, 0.0, 0.0);
        h = clamp(x, 0.0, hz13);""", "e, h", "nchw", XC,
        lambda x: {"e": np.zeros_like(x), "h": np.clip(x, 0, W["hz13"][..., None, None])}),
    # a prelu of zero slopes gives -0 for a negative value, where a relu gives +0: a divisor, it
    # gives the other infinity
    "zero_slope_prelu_as_a_divisor": ("""
        p = prelu(x, z13);
        y = div(lo, p);""", "y", "nchw", X, _zero_slope_prelu_divides),
    # ... and its rsqrt gives +inf at either zero: 1 / sqrt(x) of x >= 0 (docs/format.md §5.10)
    "rsqrt_of_a_zero_slope_prelu": ("""
        p = prelu(x, z13);
        y = rsqrt(p);""", "y", "nchw", X, lambda x: _rsqrt_of_zero_slope_prelu(x)),
    # a depthwise filter that two convolutions read: each gets its groups
    "shared_depthwise_filter": ("""
        y = conv(x, dm, groups = 0);
        r = relu(x);
        z = conv(r, dm, groups = 0, stride = [2, 2]);""", "y, z", "nchw", X,
        lambda x: {"y": _conv_nchw(x, W["dm"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 0),
                   "z": _conv_nchw(np.maximum(x, 0), W["dm"], 0.0, (2, 2), (1, 1), _same((4, 5), 3, 2), 0)}),
    # one filter read by a plain convolution and by one in groups, which lay it out otherwise (the
    # [2, 2, 3, 3] one the same shape either way): each gets its own layout
    "filter_shared_by_plain_and_grouped_convs": ("""
        s = slice(x, axes = [1], begin = [0], end = [2]);
        p = conv(s, wsh);
        q = conv(p, wsh, groups = 2);
        a = conv(s, wsq);
        g = conv(p, wsq, groups = 2);""", "p, q, a, g", "nchw", X,
        lambda x: (lambda s: (lambda p: {
            "p": p, "q": _conv_nchw(p, W["wsh"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 2),
            "a": _conv_nchw(s, W["wsq"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1),
            "g": _conv_nchw(p, W["wsq"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 2)})(
            _conv_nchw(s, W["wsh"], 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1)))(x[:, :2])),
    # axes fewer than the rank keep the other dimensions in place, at every rank
    "transpose_short_axes_of_every_rank": ("""
        r1 = reshape(x, shape = [60]);
        t1 = transpose(r1, axes = [0]);
        r2 = reshape(x, shape = [12, 5]);
        t2 = transpose(r2, axes = [0]);
        r3 = reshape(x, shape = [3, 4, 5]);
        t3 = transpose(r3, axes = [1, 0]);
        t4 = transpose(x, axes = [1, 0]);
        r5 = reshape(x, shape = [3, 2, 2, 5, 1]);
        t5 = transpose(r5, axes = [2, 0, 1]);""", "t1, t2, t3, t4, t5", "nchw", X,
        lambda x: {"t1": x.reshape(60), "t2": x.reshape(12, 5), "t3": x.reshape(3, 4, 5).transpose(1, 0, 2),
                   "t4": x.transpose(1, 0, 2, 3), "t5": x.reshape(3, 2, 2, 5, 1).transpose(2, 0, 1, 3, 4)}),
    # one variable read as the data and as the weights of a product: the weights are transposed
    # into a copy, the data keeps its values
    "one_variable_as_data_and_weights": ("""
        l = linear(s33, s33, b13);
        m = matmul(t33, t33, transposeB = true);
        y = relu(x);""", "l, m, y", "nchw", X15,
        lambda x: {"l": S33 @ S33.T + W["b13"], "m": T33 @ T33.T, "y": np.maximum(x, 0)}),
    # an output computed from variables alone keeps its shape when it is folded to a constant
    "outputs_computed_from_a_variable_alone": ("""
        r = reshape(v15, shape = [0, -1]);
        u = unsqueeze(v15, axes = [0]);
        y = relu(x);""", "y, r, u", "nchw", X15, lambda x: {"y": np.maximum(x, 0), "r": V15, "u": V15[None]}),
    # an operation no translator takes, whose result no output needs, read by a reshape to the
    # shape the document infers for it (and that by a relu): left out with its readers
    "dangling_untranslated_result_reshaped": ("""
        t = tile(x, repeats = [1, 1, 2, 1]);
        r = reshape(t, shape = [1, 3, 8, 5]);
        s = relu(r);
        y = sigmoid(x);""", "y", "nchw", X, lambda x: {"y": 1 / (1 + np.exp(-x))}),
    "float16_variables": ("""
        y = conv(x, h16);
        z = add(x, hb16);""", "y, z", "nchw", X,
        lambda x: {"y": _conv_nchw(x, W["h16"].astype(np.float64), 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1),
                   "z": x + W["hb16"].astype(np.float64)}),
})

_shared = np.random.default_rng(12)   # (an rng of their own: the values drawn after stay as they were)
W.update({k: _shared.standard_normal(shape).astype(np.float32) for k, shape in (("wsh", (4, 2, 3, 3)), ("wsq", (2, 2, 3, 3)))})

def test_a_clamp_keeps_values_inside_its_bounds_exactly(tmp_path):
    """Inside its bounds a clamp gives x itself, near 0 too (a shift of x by the lower bound and back
    lost its low digits: 1e-6 came out 1.0000001e-6); far beyond them, infinities included, it
    gives its bounds, to a rounding."""
    x = (X * 1e-5).astype(np.float32)
    x[0, 0, 0, :3], x[0, 1, 1, :3], x[0, 2, 2, :3] = [np.inf, -np.inf, 1e9], [-1e9, 7.0, -3.0], [0.3, -0.6, 12.0]
    body = """
        y = clamp(x, -0.5, 0.25);
        z = clamp(x, lo, 0.5);
        w = clamp(x, -40.0, 30.0);"""
    path = model(tmp_path, "x = external(shape = %s);\nlo = variable(shape = [1, 3, 1, 1], label = 'lo');\n%s"
                 % (list(x.shape), body), inputs="x", outputs="y, z, w", tensors={"lo": W["lo"]})
    got = convert_and_run(path, {"x": nhwc(x)}, "nchw")
    for name, want in {"y": np.clip(x, -0.5, 0.25), "z": np.minimum(np.maximum(x, W["lo"]), 0.5),
                       "w": np.clip(x, -40, 30)}.items():
        inside = nhwc(want) == nhwc(x)
        np.testing.assert_array_equal(got[name][inside], nhwc(want)[inside], err_msg=name)
        np.testing.assert_allclose(got[name], nhwc(want), rtol=1e-6, atol=0, err_msg=name)


def nhwc_back(a):
    """The values of an output the document itself holds NHWC: the converted file holds them as
    they are, and the test compares them through nhwc() like every other 4-D output."""
    return np.transpose(a, (0, 3, 1, 2))


@pytest.mark.parametrize("case", sorted(VALUE_CASES))
def test_documents_convert_to_their_nchw_values(tmp_path, case):
    body, outputs, fmt, x, reference = VALUE_CASES[case]
    declared = "" if x is None else "x = external(shape = %s);" % list(x.shape)
    names = set(re.findall(r"[A-Za-z_]\w*", body))
    variables = "".join("%s = variable(shape = %s, label = '%s');\n" % (k, list(v.shape), k) for k, v in W.items() if k in names)
    path = model(tmp_path, declared + variables + body, inputs="x" if x is not None else "a", outputs=outputs,
                 tensors={k: v for k, v in W.items() if k in variables})
    feed = x if x is not None else f32(3, 3, 4)
    given = nhwc(feed) if fmt == "nchw" else feed  # an "nhwc" document's input is fed as declared
    got = convert_and_run(path, {"x" if x is not None else "a": given}, fmt)
    for name, want in reference(feed).items():
        want = nhwc(want) if want.ndim == 4 else want
        np.testing.assert_allclose(got[name], want, rtol=1e-5, atol=1e-5, err_msg=name)


def test_biases_hold_one_value_per_channel(tmp_path):
    """A literal bias and a [1, 1] bias variable are written with one value per output channel, as
    the written convolution and linear layers take them (and compute what the document does)."""
    W1 = {"w": W["w"], "b11": W["b11"], "f": f32(3, 60)}
    path = model(tmp_path, """
        x = external(shape = [1, 3, 4, 5]);
        w = variable(shape = [4, 3, 3, 3], label = 'w');
        b11 = variable(shape = [1, 1], label = 'b11');
        f = variable(shape = [3, 60], label = 'f');
        y = conv(x, w, 0.5);
        z = conv(x, w, b11, stride = [2, 2]);
        r = reshape(x, shape = [1, -1]);
        l = linear(r, f, 0.25);""", outputs="y, z, l", tensors=W1)
    with contextlib.redirect_stdout(io.StringIO()):
        data = packforge.LumetaExporter(optimizer.LumetaOptimizer(path, nnef_format="nchw"), "m").run()
    m = oxa_eval.OxaModel(data)
    biases = {m.layers[i].name: m.layers[m.layers[i].inputs[2]].shape for i in range(len(m.layers))
              if m.layers[i].op in ("conv2d", "dense", "linear")}
    assert biases == {"y": [4], "z": [4], "l": [3]}
    got = dict(zip([m.layers[i].name for i in m.outputs], m.run([nhwc(X)])))
    b = float(W["b11"][0, 0])
    np.testing.assert_allclose(got["y"], nhwc(_conv_nchw(X, W["w"], 0.5, (1, 1), (1, 1), _same((4, 5), 3), 1)), 1e-5, 1e-5)
    np.testing.assert_allclose(got["z"], nhwc(_conv_nchw(X, W["w"], b, (2, 2), (1, 1), _same((4, 5), 3, 2), 1)), 1e-5, 1e-5)
    np.testing.assert_allclose(got["l"], X.reshape(1, -1) @ W1["f"].T.astype(np.float64) + 0.25, 1e-5, 1e-5)


REFUSED = [
    # windows of the written pooling and box layers cover height and width only, undilated
    ("max_pool_over_channels", "y = max_pool(x, size = [1, 2, 2, 2]);", "nchw", ValueError,
     "max_pool 'y' cannot be converted: its window spans the batch or channel axis"),
    ("avg_pool_channel_stride", "y = avg_pool(x, size = [1, 1, 2, 2], stride = [1, 2, 1, 1]);", "nchw", ValueError,
     "avg_pool 'y' cannot be converted: it strides along the channel axis"),
    ("max_pool_channel_padding", "y = max_pool(x, size = [1, 1, 2, 2], padding = [(0, 0), (1, 0), (0, 0), (0, 0)]);",
     "nchw", ValueError, "max_pool 'y' cannot be converted: it pads the channel axis"),
    ("max_pool_dilated", "y = max_pool(x, size = [1, 1, 2, 2], dilation = [1, 1, 2, 2]);", "nchw", ValueError,
     "max_pool 'y' cannot be converted: its window is dilated"),
    ("box_channel_stride", "y = box(x, size = [1, 1, 2, 2], stride = [1, 2, 1, 1]);", "nchw", ValueError,
     "box 'y' cannot be converted: it strides along the channel axis"),
    ("box_channel_padding", "y = box(x, size = [1, 1, 2, 2], padding = [(0, 0), (0, 1), (0, 0), (0, 0)]);", "nchw",
     ValueError, "box 'y' cannot be converted: it pads the channel axis"),
    ("softmax_no_axes", "y = softmax(x, axes = []);", "nchw", ValueError, "softmax 'y' cannot be converted: its axes are empty"),
    # conv filters the written layer cannot take
    ("computed_filter", "f = relu(w); y = conv(x, f);", "nchw", ValueError,
     "conv 'y' cannot be converted: its filter 'f' is computed (relu)"),
    ("reshaped_filter", "f = reshape(w, shape = [4, 3, 3, 3]); y = conv(x, f);", "nchw", ValueError,
     "conv 'y' cannot be converted: its filter 'f' is computed (reshape)"),
    ("input_filter", "y = conv(x, x);", "nchw", ValueError, "conv 'y' cannot be converted: its filter 'x' is a graph input"),
    ("layout_name", "y = relu(x);", "NCHW", ValueError, 'nnef_format must be one of "nhwc", "nchw", not \'NCHW\''),
    ("wide_integer_literal", "i = variable<integer>(shape = [1, 3, 4, 5], label = 'i'); y = add<integer>(i, 3000000000);",
     "nchw", ValueError, "the integer literal 3000000000 does not fit 32 bits"),
    # an operation without a translator that changes the shape: the one error is about it
    ("upsample_stand_in", "u = nearest_upsample(x, factor = [2, 2]); t = pad(x, padding = [(0, 0), (0, 0), (2, 2), (2, 3)]);"
     " y = concat([u, t], axis = 1);", "nchw", ValueError,
     "The output 'y' is computed from operators that were not imported"),

    ("conv", "y = conv(x, w, border = 'reflect');", "nchw", ValueError, "conv 'y' cannot be converted: its window reaches into the border 'reflect'"),
    ("box", "y = box(x, size = [1, 1, 3, 3], border = 'replicate');", "nchw", ValueError, "box 'y' cannot be converted: its window reaches into the border 'replicate'"),
    ("box_over_channels", "y = box(x, size = [1, 2, 3, 3]);", "nchw", ValueError,
     "box 'y' cannot be converted: its window spans the batch or channel axis"),
    ("avg_pool", "y = avg_pool(x, size = [1, 1, 3, 3], border = 'reflect-even');", "nchw", ValueError, "avg_pool 'y' cannot be converted"),
    ("sample", "i = variable<integer>(shape = [1, 3, 4, 5], label = 'i'); y = sample(x, i, size = [1, 1, 2, 2]);", "nchw",
     ValueError, "sample 'y' cannot be converted"),
    ("separable_deconv", "y = separable_deconv(x, pl, pd);", "nchw", ValueError, "separable_deconv 'y' cannot be converted"),
    ("matmul", "y = matmul(x, x, transposeB = true);", "nchw", ValueError, "matmul 'y' cannot be converted: its operands are 4-D"),
    # the written convolutions and pools slide over height and width
    ("conv_of_rank_3", "r = reshape(x, shape = [1, 3, 20]); y = conv(r, w3k);", "nchw", ValueError,
     "conv 'y' cannot be converted: its input is 3-D, and convolutions of rank other than 4 are not converted"),
    ("pool_of_rank_3", "r = reshape(x, shape = [1, 3, 20]); y = max_pool(r, size = [1, 1, 2]);", "nchw", ValueError,
     "max_pool 'y' cannot be converted: its input is 3-D, and pools of rank other than 4 are not converted"),
    # operations without a translator: one whose arguments are not named input and output gets no
    # node; a stand-in that a transpose to NHWC would rename is still found
    ("unknown", "t = atan(x); y = relu(t);", "nchw", ValueError,
     "The output 'y' has no node in the imported graph (its operator was not imported)"),
    ("unknown_renamed", "t = tile(x, repeats = [1, 1, 1, 1]); y = transpose(t, axes = [0, 2, 3, 1]);", "nchw",
     ValueError, "The output 'y' is computed from operators that were not imported"),
    # with a stride given an end of 0 is the index 0, for shape inference and translator alike
    ("slice_end_zero_with_a_stride", "y = slice(x, axes = [2], begin = [1], end = [0], stride = [1]);", "nchw",
     ValueError, "slice of axis 2 is empty (with 'stride' given, an 'end' of 0 is the index 0"),
    # the failed check says why, under the error's own text
    ("slice_backwards", "y = slice(x, axes = [3], begin = [-1], end = [-6], stride = [-1]);", "nchw",
     ShapePropagationError, "Shape propagation failed at node y\nSlice strides must be positive: the stride -1 along "
     "axis 3 walks backwards, which is not converted"),
]


@pytest.mark.parametrize("op,body,fmt,error,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_operations_the_file_cannot_hold_are_refused_by_name(tmp_path, op, body, fmt, error, message):
    names = set(re.findall(r"[A-Za-z_]\w*", body))
    tensors = {k: v for k, v in W.items() if k in names}
    if "i" in names:
        tensors["i"] = np.zeros((1, 3, 4, 5), np.int32)
    variables = "".join("%s = variable(shape = %s, label = '%s');" % (k, list(v.shape), k) for k, v in tensors.items()
                        if k != "i")
    path = model(tmp_path, "x = external(shape = [1, 3, 4, 5]);" + variables + body, tensors=tensors)
    with pytest.raises(error) as err, contextlib.redirect_stdout(io.StringIO()):
        optimizer.LumetaOptimizer(path, nnef_format=fmt)
    assert message in "\n".join([str(err.value)] + getattr(err.value, "__notes__", []))
    if op.startswith("unknown"):
        assert err.value.__notes__ == ["It depends on operators that were not imported: %s (node 't')" % body[4:8]]


# ---- tensor files of quantised codes: the real values are what graph.quant says -------------

Q_CODES = rng.integers(-100, 100, (4, 3, 3, 3)).astype(np.int8)
Q_UCODES = rng.integers(0, 256, (4, 3, 3, 3)).astype(np.uint8)


def with_first(codes, first):
    codes = codes.copy()
    codes.flat[0] = first
    return codes


PAST = "variable 'w' holds quantised codes that cannot be read: its code "
QUANTISED = [
    ("zero_point", Q_CODES, 3, "zero_point_linear_quantize(zero_point = 3, scale = 0.02, bits = 8, signed = true,"
     " symmetric = false)", lambda q: (q - 3.0) * 0.02),
    ("linear", Q_UCODES, 2, "linear_quantize(min = -1.0, max = 2.0, bits = 8)", lambda q: q / 255.0 * 3.0 - 1.0),
    ("min_max_signed_symmetric", Q_CODES, 3, "min_max_linear_quantize(min = -1.0, max = 1.0, bits = 8, signed = true,"
     " symmetric = true)", lambda q: (q + 127.0) / 254.0 * 2.0 - 1.0),
    ("per_output_channel", Q_CODES, 3, "zero_point_linear_quantize(zero_point = 0, scale = [0.01, 0.02, 0.03, 0.04],"
     " bits = 8, signed = true, symmetric = true)", lambda q: q * np.array([0.01, 0.02, 0.03, 0.04]).reshape(4, 1, 1, 1)),
    ("no_entry", Q_CODES, 3, None, "tensor file 'w.dat' holds quantised codes of variable 'w', and graph.quant gives no"
     " quantisation for it"),
    ("logarithmic", Q_CODES, 3, "logarithmic_quantize(max = 1.0, bits = 8)",
     "variable 'w' holds quantised codes that cannot be read: the quantisation 'logarithmic_quantize' is not read"),
    ("unparsable", Q_CODES, 3, "zero_point_linear_quantize(zero_point = 0", "graph.quant: "),
    # Codes that the quantisation's bits cannot make stand for no value.
    ("linear_codes_past_bits", with_first(rng.integers(0, 16, (4, 3, 3, 3)), 65535).astype(np.uint16), 2,
     "linear_quantize(min = -1.0, max = 1.0, bits = 4)",
     PAST + "65535 (entry 0) lies outside 0 to 15, the codes linear_quantize of 4 bits makes"),
    ("min_max_signed_symmetric_code_below", with_first(Q_CODES, -128), 3,
     "min_max_linear_quantize(min = -1.0, max = 1.0, bits = 8, signed = true, symmetric = true)",
     PAST + "-128 (entry 0) lies outside -127 to 127"),
    ("zero_point_codes_past_bits", with_first(rng.integers(-8, 8, (4, 3, 3, 3)), 8).astype(np.int8), 3,
     "zero_point_linear_quantize(zero_point = 0, scale = 0.1, bits = 4, signed = true, symmetric = false)",
     PAST + "8 (entry 0) lies outside -8 to 7"),
]


@pytest.mark.parametrize("case,codes,item_type,entry,real", QUANTISED, ids=[q[0] for q in QUANTISED])
def test_quantised_tensor_files_hold_the_real_values_of_their_quantisation(tmp_path, case, codes, item_type, entry, real):
    path = model(tmp_path, "x = external(shape = [1, 3, 4, 5]); w = variable(shape = [4, 3, 3, 3], label = 'w');"
                           " y = conv(x, w);")
    (tmp_path / "m" / "w.dat").write_bytes(dat_bytes(codes, item_type))
    if entry:
        (tmp_path / "m" / "graph.quant").write_text('"w": %s;\n' % entry)
    if isinstance(real, str):
        with pytest.raises(ValueError, match=re.escape(real)), contextlib.redirect_stdout(io.StringIO()):
            optimizer.LumetaOptimizer(path, nnef_format="nchw")
        return
    got = convert_and_run(path, {"x": nhwc(X)})["y"]
    want = _conv_nchw(X, real(codes.astype(np.float64)), 0.0, (1, 1), (1, 1), _same((4, 5), 3), 1)
    np.testing.assert_allclose(got, nhwc(want), rtol=1e-5, atol=1e-5)


# Codes of each width and quantisation read as numpy reads the entry in float64, rounded once to
# float32 (every code of 8 and 16 bits; parameters per index of the first axis and for all).
EXACT = [
    (np.arange(-128, 128).astype(np.int8).reshape(4, 2, 32), 3,
     "zero_point_linear_quantize(zero_point = [3, -2, 0, 7], scale = [0.02, 0.013, 0.001, 0.7], bits = 8,"
     " signed = true, symmetric = false)", lambda c: (c + np.array([-3.0, 2, 0, -7])[:, None, None])
     * np.array([0.02, 0.013, 0.001, 0.7])[:, None, None] + 0.0),
    (np.arange(256).astype(np.uint8).reshape(2, 128), 2, "linear_quantize(min = -1.3, max = 2.7, bits = 8)",
     lambda c: (c + 0.0) * ((2.7 - -1.3) / 255) + -1.3),
    (np.arange(-127, 128).astype(np.int8).reshape(5, 51), 3,
     "min_max_linear_quantize(min = [-1.0, -0.5, -2.0, 0.1, -3.3], max = [1.0, 0.7, 2.0, 0.3, 3.1], bits = 8,"
     " signed = true, symmetric = true)",
     lambda c: (c + 127.0) * ((np.array([1.0, 0.7, 2.0, 0.3, 3.1]) - [-1.0, -0.5, -2.0, 0.1, -3.3]) / 254)[:, None]
     + np.array([-1.0, -0.5, -2.0, 0.1, -3.3])[:, None]),
    (np.arange(65536).astype(np.uint16).reshape(256, 256), 2, "linear_quantize(min = -0.7, max = 0.9, bits = 16)",
     lambda c: (c + 0.0) * ((0.9 - -0.7) / 65535) + -0.7),
    # (rows of their own parameters across the blocks of codes widened at a time)
    ((np.arange(3 * 50000) % 65536).astype(np.uint16).reshape(3, 50000), 2,
     "linear_quantize(min = [-1.0, 0.5, -3.0], max = [1.0, 2.0, 4.0], bits = 16)",
     lambda c: (c + 0.0) * ((np.array([1.0, 2.0, 4.0]) - [-1.0, 0.5, -3.0]) / 65535)[:, None]
     + np.array([-1.0, 0.5, -3.0])[:, None]),
]


@pytest.mark.parametrize("codes,item_type,entry,real", EXACT,
                         ids=["zero_point", "linear", "min_max", "linear16", "linear16-per-row"])
def test_quantised_codes_take_their_float64_reading_exactly(tmp_path, codes, item_type, entry, real):
    from lumeta_oxa.textlift import Textlift
    path = model(tmp_path, "x = external(shape = %s); w = variable(shape = %s, label = 'w'); y = add(x, w);"
                 % (list(codes.shape), list(codes.shape)))
    (tmp_path / "m" / "w.dat").write_bytes(dat_bytes(codes, item_type))
    (tmp_path / "m" / "graph.quant").write_text('"w": %s;\n' % entry)
    with contextlib.redirect_stdout(io.StringIO()):
        g, _, _ = Textlift(path, "nchw", []).run()
    got = np.asarray(g.nodes["w"]["np_tensor"])
    want = real(codes.astype(np.float64)).astype(np.float32)
    assert got.dtype == np.float32 and np.array_equal(got.view(np.uint32), want.view(np.uint32))


# ---- input_type and output_type on a float document (docs/usage.md): an 8-bit input takes data of
# scale 1/128 and zero point 0 (int8) or 128 (uint8), float32 keeps it float; a float output stays
# float, with the warning that names it ----

IO_TYPES = [
    # input_type, output_type, the input layer's datatype and zero point (None: float)
    ("int8", "none", np.int8, 0),
    ("uint8", "float32", np.uint8, 128),
    ("float32", "int8", None, None),
    ("none", "uint8", None, None),
]


@pytest.mark.parametrize("input_type,output_type,datatype,zero", IO_TYPES)
def test_input_and_output_types_of_a_float_document(tmp_path, input_type, output_type, datatype, zero):
    path = model(tmp_path, """
        x = external(shape = [1, 3, 4, 5]);
        w = variable(shape = [4, 3, 3, 3], label = 'w');
        c = conv(x, w, 0.5);
        y = relu(c);""", tensors={"w": W["w"]})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        data = packforge.LumetaExporter(optimizer.LumetaOptimizer(
            path, nnef_format="nchw", input_type=input_type, output_type=output_type), "m").run()
    m = oxa_eval.OxaModel(data)
    (i,), (o,) = m.inputs, m.outputs
    if datatype is None:
        assert m.layers[i].dtype in (None, np.float32) and not m.layers[i].quantised
        feed, x = nhwc(X), X.astype(np.float64)
    else:
        assert (m.layers[i].dtype, list(m.layers[i].scale), list(m.layers[i].zero)) == (datatype, [1 / 128], [zero])
        codes = np.clip(np.round(X * 128) + zero, np.iinfo(datatype).min, np.iinfo(datatype).max)
        feed, x = nhwc(codes.astype(datatype)), (codes - zero) / 128
    assert m.layers[o].dtype in (None, np.float32)
    warned = "WARNING: We are unable to adjust output y. Maintaining as float." in out.getvalue()
    assert warned == (output_type in ("int8", "uint8"))
    want = np.maximum(_conv_nchw(x, W["w"], 0.5, (1, 1), (1, 1), _same((4, 5), 3), 1), 0)
    np.testing.assert_allclose(m.run([feed])[0], nhwc(want), rtol=1e-5, atol=1e-5)
