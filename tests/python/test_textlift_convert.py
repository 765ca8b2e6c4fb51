"""NNEF documents convert end to end to .oxa files that compute what the document computes: the
.oxa file runs in the numpy evaluator of oxa_eval.py against an NCHW numpy computation of the
document (the tensor files are written by the tests' own writer)."""

import contextlib
import io

import numpy as np
import pytest

import oxa_eval
from test_textlift import _auto_pad, _conv_nchw, model, nhwc

optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa import packforge  # noqa: E402

rng = np.random.default_rng(11)


def convert_and_run(path, feeds):
    with contextlib.redirect_stdout(io.StringIO()):
        data = packforge.LumetaExporter(optimizer.LumetaOptimizer(path, nnef_format="nchw"), "m").run()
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
