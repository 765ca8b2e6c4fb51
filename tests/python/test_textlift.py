"""The NNEF importer: hand-written documents with tensor files written here (independently of the
reader), translated, converted to NHWC and evaluated with numpy against an NCHW numpy computation
of the same document."""

import logging
import re
import struct

import numpy as np
import pytest

from lumeta_oxa.errors import ShapePropagationError
from lumeta_oxa.textlift import Identifier, Operation, Textlift


# ---- writing models -------------------------------------------------------------------------

CODES = {np.dtype("float16"): (0, 16), np.dtype("float32"): (0, 32), np.dtype("float64"): (0, 64), np.dtype("int64"): (4, 64),
         np.dtype("int32"): (4, 32), np.dtype("int16"): (4, 16), np.dtype("int8"): (4, 8), np.dtype("uint16"): (1, 16),
         np.dtype("uint8"): (1, 8), np.dtype("bool"): (5, 8)}


def dat_bytes(array, item_type=None):
    """A tensor file of `array`; `item_type` 2 or 3 marks integer items as quantised codes
    (unsigned or signed), whose real values a graph.quant entry gives."""
    array = np.array(array, order="C")
    code, bits = CODES[array.dtype]
    code = code if item_type is None else item_type
    payload = array.astype(array.dtype.newbyteorder("<")).tobytes()
    extents = list(array.shape) + [0] * (8 - array.ndim)
    header = struct.pack("<BBBBII8III", 0x4E, 0xEF, 1, 0, len(payload), array.ndim, *extents, bits, code)
    return header + b"\0" * (128 - len(header)) + payload


def model(tmp_path, body, inputs="x", outputs="y", tensors=None, name="m"):
    d = tmp_path / name
    d.mkdir()
    (d / "graph.nnef").write_text(f"version 1.0;\ngraph g({inputs}) -> ({outputs})\n{{\n{body}\n}}\n")
    for label, array in (tensors or {}).items():
        path = d / f"{label}.dat"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(dat_bytes(array))
    return str(d)


def run(path, fmt="nchw", user_ops=()):
    return Textlift(path, fmt, list(user_ops)).run()


# ---- a numpy evaluation of the NHWC graph ----------------------------------------------------

def evaluate(graph, feeds, extra=None):
    """Runs the imported graph with numpy in its own (NHWC) layout; `extra(g, d, vals)` evaluates
    further ops (None when it has no rule)."""
    import warnings

    import networkx as nx

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        g = graph.to_networkx()
    vals = {}
    for name in nx.topological_sort(g):
        d = g.nodes[name]
        op = d["op"]
        v = lambda key: vals[d[key]]
        if op == "external":
            out = feeds[name]
        elif op == "constant":
            out = np.asarray(d["np_tensor"])
        elif op in ("add", "sub", "mul", "div", "pow", "min", "max"):
            f = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "pow": np.power,
                 "min": np.minimum, "max": np.maximum}[op]
            out = f(v("x"), v("y"))
        elif op in ("relu", "relu6", "abs", "exp", "log", "neg", "sqrt", "rsqrt", "sqr", "tanh", "sigmoid", "softsign"):
            x = v("x")
            out = {"relu": lambda: np.maximum(x, 0), "relu6": lambda: np.clip(x, 0, 6), "abs": lambda: np.abs(x),
                   "exp": lambda: np.exp(x), "log": lambda: np.log(x), "neg": lambda: -x, "sqrt": lambda: np.sqrt(x),
                   "rsqrt": lambda: 1 / np.sqrt(x), "sqr": lambda: x * x, "tanh": lambda: np.tanh(x),
                   "sigmoid": lambda: 1 / (1 + np.exp(-x)), "softsign": lambda: x / (1 + np.abs(x))}[op]()
        elif op == "leaky_relu":
            out = np.where(v("x") > 0, v("x"), d["alpha"] * v("x"))
        elif op == "elu":
            out = np.where(v("x") > 0, v("x"), d["alpha"] * (np.exp(v("x")) - 1))
        elif op == "prelu":
            out = np.where(v("x") > 0, v("x"), v("scales") * v("x"))
        elif op == "add_n":
            out = sum(vals[n] for n in d["values"])
        elif op == "reshape":
            out = v("input").reshape(d["output_shape"])
        elif op == "transpose":
            out = np.transpose(v("input"), d["axes"])
        elif op == "softmax":
            x = v("x")
            e = np.exp(x - x.max(axis=tuple(d["axes"]), keepdims=True))
            out = e / e.sum(axis=tuple(d["axes"]), keepdims=True)
        elif op == "concat":
            out = np.concatenate([vals[n] for n in d["values"]], axis=d["axis"])
        elif op == "stack":
            out = np.stack([vals[n] for n in d["values"]], axis=d["axis"])
        elif op == "slice":
            x = v("input")
            index = [slice(None)] * x.ndim
            strides = d.get("strides", [1] * len(d["axes"]))
            for a, b, e, s in zip(d["axes"], d["begin"], d["end"], strides):
                n = x.shape[a]
                b = b + n if b < 0 else b
                e = n if e == 0 and s == 1 else (e + n if e < 0 else e)
                index[a] = slice(b, e, s)
            out = x[tuple(index)]
        elif op == "pad":
            x = v("input")
            out = np.pad(x, list(zip(d["head"], d["tail"])), constant_values=d["value"])
        elif op.endswith("_reduce"):
            f = {"sum_reduce": np.sum, "mean_reduce": np.mean, "min_reduce": np.min, "max_reduce": np.max}[op]
            out = f(v("input"), axis=tuple(d["axes"]), keepdims=True)
        else:
            out = extra(g, d, vals) if extra else None
            if out is None:
                raise AssertionError(f"no numpy rule for {op}")
        assert list(np.shape(out)) == list(d.get("output_shape", np.shape(out))) or op == "constant", (name, op, np.shape(out), d["output_shape"])
        vals[name] = out
    return vals


def nhwc(a):
    return np.transpose(a, (0, 2, 3, 1)) if a.ndim == 4 else a


rng = np.random.default_rng(7)


# ---- tensors -----------------------------------------------------------------------------------

def test_variables_narrow_64_bit_data_and_keep_the_rest(tmp_path):
    w64 = rng.standard_normal((1, 4))
    i64 = np.array([[3, -4]], dtype=np.int64)
    i8 = np.array([1, -2], dtype=np.int8)
    s = np.array(2.5, dtype=np.float32)
    path = model(tmp_path, """
        x = external(shape = [1, 4]);
        a = variable(shape = [1, 4], label = 'w/a');
        b = variable<integer>(shape = [1, 2], label = 'b');
        c = variable<integer>(shape = [2], label = 'c');
        s = variable(shape = [], label = 's');
        y = add(x, a);
    """, tensors={"w/a": w64, "b": i64, "c": i8, "s": s})
    g, _, _ = run(path)
    a, b, c, sn = (g.nodes[n] for n in "abcs")
    # [1, n] constants keep the document's shape; labels lose their slashes
    assert a["np_tensor"].dtype == np.float32 and a["np_dtype"] == np.float32
    np.testing.assert_allclose(a["np_tensor"], w64.astype(np.float32))
    assert a["label"] == "w_a" and a["shape"] == [1, 4] and a["output_shape"] == [1, 4]
    assert b["np_tensor"].dtype == np.int32 and b["np_tensor"].tolist() == [[3, -4]]
    assert c["np_tensor"].dtype == np.int8
    assert sn["shape"] == [1] and sn["output_shape"] == [1] and list(sn["np_tensor"]) == [2.5]


def test_variables_without_data_are_random_of_their_type_and_repeatable(tmp_path, capsys):
    path = model(tmp_path, """
        x = external(shape = [2, 3]);
        i = variable<integer>(shape = [2, 3], label = 'i');
        l = variable<logical>(shape = [2, 3], label = 'l');
        f = variable(shape = [2, 3], label = 'f');
        e = variable(shape = [], label = 'e');
        y = add(x, f);
    """)
    doc = path + "/graph.nnef"
    tl = Textlift(doc, "nchw")
    assert tl.with_weights is False
    # a warning that the values are random and that the folder gives the weights
    line = capsys.readouterr().out.splitlines()[0]
    assert line.startswith("WARNING: Importing without weights (specify a directory as input-model to import with weights)")
    assert "variables get random values" in line and "Pass the folder that holds graph.nnef" in line
    g, _, _ = tl.run()
    i, l, f, e = (g.nodes[n]["np_tensor"] for n in "ilfe")
    assert i.dtype == np.int32 and i.shape == (2, 3) and i.min() >= 0 and i.max() <= 254
    assert l.dtype == np.bool_ and l.shape == (2, 3)
    assert f.dtype == np.float32 and 0 <= f.min() and f.max() < 1
    assert e.shape == (1,) and g.nodes["e"]["shape"] == [1]
    g2, _, _ = run(doc)
    np.testing.assert_array_equal(g2.nodes["f"]["np_tensor"], f)  # fixed seed


def test_unknown_variable_type_and_constant_values(tmp_path):
    path = model(tmp_path, "x = external(shape = [1]); v = variable<string>(shape = [1], label = 'v'); y = add(x, v);")
    with pytest.raises(AssertionError, match="Unknown nnef dtype: string"):
        run(path + "/graph.nnef")
    path = model(tmp_path, """
        x = external(shape = [1, 3]);
        c = constant(shape = [1, 3], value = [0.5]);
        k = constant<integer>(shape = [2], value = [1, 2]);
        l = constant<logical>(shape = [2, 2], value = [true, false, false, true]);
        t = constant<logical>(shape = [3], value = [true]);
        y = mul(x, c);
    """, name="c")
    g, _, _ = run(path)
    c = g.nodes["c"]
    assert c["value"] == [0.5]
    np.testing.assert_array_equal(c["np_tensor"], np.full((1, 3), 0.5, np.float32))
    assert g.nodes["k"]["np_tensor"].dtype == np.int32
    # logical values (a list of them once failed as no attribute a node can hold)
    assert g.nodes["l"]["value"] == [1, 0, 0, 1] and g.nodes["t"]["value"] == [1]
    np.testing.assert_array_equal(g.nodes["l"]["np_tensor"], np.array([[True, False], [False, True]]))
    np.testing.assert_array_equal(g.nodes["t"]["np_tensor"], np.ones(3, np.bool_))


# ---- element-wise ------------------------------------------------------------------------------

def test_elementwise_family_matches_nchw_numpy(tmp_path):
    bias = rng.standard_normal((1, 3)).astype(np.float32)
    scale = rng.standard_normal((1, 3, 1, 1)).astype(np.float32)
    slope = np.array([[0.1, 0.2, 0.3]], np.float32)
    path = model(tmp_path, """
        x = external(shape = [1, 3, 4, 5]);
        b = variable(shape = [1, 3], label = 'b');
        s = variable(shape = [1, 3, 1, 1], label = 's');
        p = variable(shape = [1, 3], label = 'p');
        a1 = add(x, b);
        m1 = mul(a1, s);
        m2 = mul(s, a1);
        c6 = clamp(m1, 0.0, 6.0);
        cg = clamp(m2, -0.5, 0.5);
        pr = prelu(x, p);
        lr = leaky_relu(x, alpha = 0.25);
        el = elu(x);
        t = add_n([c6, cg, pr, lr, el]);
        y = sub(t, 1.0);
    """, tensors={"b": bias, "s": scale, "p": slope})
    g, ins, outs = run(path)
    assert (ins, outs) == (["x"], ["y"])
    assert g.nodes["c6"]["op"] == "relu6"
    assert g.nodes["cg"]["op"] == "add" and g.nodes["cg_top"]["op"] == "relu6"  # the file has no min or max
    assert g.nodes["pr"]["scales"] == "p" and g.nodes["lr"]["alpha"] == 0.25
    assert g.nodes["el"]["op"] == "add" and g.nodes["t"]["op"] == "add"  # the file has no elu or add_n
    # the shared 4-D constant was converted once
    assert g.nodes["s"]["np_tensor"].shape == (1, 1, 1, 3)
    x = rng.standard_normal((1, 3, 4, 5)).astype(np.float32)
    got = evaluate(g, {"x": nhwc(x)})["y"]
    b4, p4 = bias.reshape(1, 3, 1, 1), slope.reshape(1, 3, 1, 1)
    m1 = (x + b4) * scale
    ref = (np.clip(m1, 0, 6) + np.maximum(np.minimum(m1, 0.5), -0.5) + np.where(x > 0, x, p4 * x)
           + np.where(x > 0, x, 0.25 * x) + np.where(x > 0, x, np.exp(x) - 1) - 1.0)
    np.testing.assert_allclose(got, nhwc(ref), rtol=1e-5, atol=1e-6)


def test_binary_shape_is_the_broadcast_shape(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 4, 1, 1]);
        z = external(shape = [1, 1, 5, 5]);
        y = add(x, z);
    """, inputs="x, z")
    tl = Textlift(path, "nchw")
    g, _, _ = tl.run()
    assert g.nodes["y"]["output_shape"] == [1, 5, 5, 4]
    x = rng.standard_normal((1, 4, 1, 1)).astype(np.float32)
    z = rng.standard_normal((1, 1, 5, 5)).astype(np.float32)
    np.testing.assert_allclose(evaluate(g, {"x": nhwc(x), "z": nhwc(z)})["y"], nhwc(x + z))
    # a failure: bare node, edges from both operands, the check's message as the handled error
    op = Operation("add", {"x": "x", "y": "z"}, {}, {"z": "bad"})
    tl.nxgraph.add_node("x", op="external", output_shape=[1, 3, 4, 4])
    tl.nxgraph.add_node("z", op="external", output_shape=[1, 5, 4, 4])
    with pytest.raises(ShapePropagationError) as err:
        tl.import_add(op)
    assert err.value.node_name == "bad"
    assert isinstance(err.value.__context__, AssertionError)
    assert str(err.value.__context__) == (
        "Binary operands could not be broadcast together with shapes [1, 3, 4, 4], [1, 5, 4, 4]")
    assert dict(tl.nxgraph.nodes["bad"]) == {} and list(tl.nxgraph.in_edges("bad")) == [("x", "bad"), ("z", "bad")]


# ---- reshape family ----------------------------------------------------------------------------

def test_flatten_reads_nchw_order_and_transposes_numerically(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 3, 2, 4]);
        r = relu(x);
        f = reshape(r, shape = [0, -1]);
        unsq = unsqueeze(f, axes = [0]);
        s = squeeze(unsq, axes = [0]);
        t = transpose(x, axes = [0, 2, 3, 1]);
        tr = reshape(t, shape = [1, -1]);
        s2 = reshape(s, shape = [1, 24]);
        y = concat([s2, tr], axis = 1);
    """)
    g, _, _ = run(path)
    assert g.nodes["f_tr"]["output_shape"] == [1, 3, 2, 4] and g.nodes["f"]["input"] == "f_tr"
    assert "t" not in g and g.nodes["tr"]["input"] == "x"  # the document's own NHWC transpose
    assert "tr_tr" not in g
    assert g.nodes["unsq"]["shape"] == [1, 1, 24] and g.nodes["s"]["maintain_format"] is False
    x = rng.standard_normal((1, 3, 2, 4)).astype(np.float32)
    got = evaluate(g, {"x": nhwc(x)})["y"]
    ref = np.concatenate([np.maximum(x, 0).reshape(1, -1), np.transpose(x, (0, 2, 3, 1)).reshape(1, -1)], axis=1)
    np.testing.assert_allclose(got, ref)



def test_reshapes_to_4d_and_general_transposes_compute_what_the_document_does(tmp_path):
    """Reshapes producing 4-D data (from fewer dimensions or from 4-D) and 4-D transposes other than
    the move to NHWC keep the document's values, the readers after them included."""
    path = model(tmp_path, """
        x = external(shape = [1, 3, 4, 5]);
        f = reshape(x, shape = [1, 60]);
        r = reshape(f, shape = [1, 5, 3, 4]);
        q = reshape(x, shape = [1, 4, 3, 5]);
        t = transpose(x, axes = [0, 1, 3, 2]);
        u = transpose(x, axes = [3, 0, 2, 1]);
        a = relu(r);
        b = add(t, t);
        y = transpose(a, axes = [0, 3, 1, 2]);
    """, outputs="r, q, t, u, b, y")
    g, _, _ = run(path)
    x = rng.standard_normal((1, 3, 4, 5)).astype(np.float32)
    vals = evaluate(g, {"x": nhwc(x)})
    r = x.reshape(1, 5, 3, 4)
    t = np.transpose(x, (0, 1, 3, 2))
    ref = {"r": r, "q": x.reshape(1, 4, 3, 5), "t": t, "u": np.transpose(x, (3, 0, 2, 1)), "b": 2 * t,
           "y": np.transpose(np.maximum(r, 0), (0, 3, 1, 2))}
    for name, want in ref.items():
        np.testing.assert_allclose(vals[name], nhwc(want), err_msg=name)

@pytest.mark.parametrize("op,shape,attrs,expect", [
    ("reshape", [2, 3, 4], {"shape": [-1, -1, 4]}, "Invalid reshape, number of elements in reshape does not match original shape"),
    ("reshape", [2, 3, 5], {"shape": [4, -1]}, "Invalid reshape, number of elements in reshape does not match original shape"),
    ("squeeze", [1, 3, 1, 1], {"axes": [1]}, "Invalid reshape, number of elements in reshape does not match original shape"),
    ("squeeze", [1, 3, 1, 1], {"axes": [4]}, "All items in axes must be less than rank of input"),
    ("unsqueeze", [3, 4], {"axes": [3]}, "All items in axes must be less than rank of output"),
    ("transpose", [1, 3, 8, 8], {"axes": [0, 0, 1, 2]}, "are not a permutation"),
    ("transpose", [1, 3, 8, 8], {"axes": [0, 4, 1, 2]}, "are not a permutation"),
    ("sum_reduce", [1, 3, 8, 8], {"axes": [-1]}, "All items in axes must be non-negative"),
    ("sum_reduce", [1, 3, 8, 8], {"axes": [4]}, "All items in axes must be less than the rank of input"),
    ("mean_reduce", [1, 3, 8, 8], {"axes": [1, 1]}, "All items in axes must be unique"),
    ("slice", [1, 3, 8, 8], {"axes": [-1], "begin": [0], "end": [1]}, "All items in axes must be non-negative"),
    ("slice", [1, 3, 8, 8], {"axes": [4], "begin": [0], "end": [1]}, "All items in axes must be less than the rank of input"),
    ("pad", [1, 3, 8], {"padding": [(0, 0)] * 4}, "Dimensions of padding and input do not match"),
])
def test_failed_checks_leave_a_bare_node_with_the_message(tmp_path, op, shape, attrs, expect):
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    tl.nxgraph.add_node("in", op="external", output_shape=shape)
    with pytest.raises(ShapePropagationError) as err:
        getattr(tl, "import_" + op)(Operation(op, {"input": "in"}, attrs, {"output": "out"}))
    assert expect in str(err.value.__context__)
    assert dict(tl.nxgraph.nodes["out"]) == {} and list(tl.nxgraph.in_edges("out")) == [("in", "out")]


def test_reshape_results_and_printed_line(tmp_path, capsys):
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    tl.nxgraph.add_node("in", op="external", output_shape=[1, 512, 7, 7])
    tl.nxgraph.add_node("t", op="external", output_shape=[3, 4])
    cases = [("reshape", "in", {"shape": [0, -1]}, [1, 25088]),
             ("squeeze", "in", {"axes": []}, [1, 512, 7, 7]),
             ("unsqueeze", "t", {"axes": [-1]}, [3, 1, 4]),
             ("unsqueeze", "t", {"axes": [0, 3]}, [1, 3, 4, 1]),
             ("transpose", "in", {"axes": [0, 2, 3, 1]}, [1, 7, 7, 512]),
             ("transpose", "t", {"axes": [1, 0]}, [4, 3])]
    for k, (op, src, attrs, shape) in enumerate(cases):
        getattr(tl, "import_" + op)(Operation(op, {"input": src}, attrs, {"output": f"o{k}"}))
        assert tl.nxgraph.nodes[f"o{k}"]["output_shape"] == shape, op
    with pytest.raises(ShapePropagationError):
        tl.import_reshape(Operation("reshape", {"input": "t"}, {"shape": [5, -1]}, {"output": "bad"}))
    assert "Invalid reshape, number of elements in reshape does not match original shape" in capsys.readouterr().out


# ---- reductions and softmax --------------------------------------------------------------------

def test_reductions_and_softmax_match_nchw_numpy(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 4, 3, 5]);
        m = mean_reduce(x, axes = [2, 3]);
        s = sum_reduce(x, axes = [1]);
        n = sum_reduce(x, axes = [1], normalize = true);
        a = max_reduce(x, axes = [3, 1]);
        b = min_reduce(x, axes = [0]);
        sm = softmax(x);
        y1 = add(sm, s);
        y2 = add(y1, n);
        y = add(y2, b);
        z = mul(m, a);
    """, outputs="y, z")
    g, _, _ = run(path)
    assert g.nodes["m"]["axes"] == [1, 2] and g.nodes["a"]["axes"] == [2, 3] and g.nodes["s"]["axes"] == [3]
    assert g.nodes["n"]["op"] == "mean_reduce"
    assert g.nodes["sm"]["axes"] == [3]
    x = rng.standard_normal((1, 4, 3, 5)).astype(np.float32)
    vals = evaluate(g, {"x": nhwc(x)})
    e = np.exp(x - x.max(axis=1, keepdims=True))
    ref_y = e / e.sum(axis=1, keepdims=True) + x.sum(1, keepdims=True) + x.mean(1, keepdims=True) + x.min(0, keepdims=True)
    ref_z = x.mean((2, 3), keepdims=True) * x.max((1, 3), keepdims=True)
    np.testing.assert_allclose(vals["y"], nhwc(ref_y), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(vals["z"], nhwc(ref_z), rtol=1e-5, atol=1e-6)


# ---- concat, stack, split, unstack ---------------------------------------------------------------

def test_joining_and_splitting_match_nchw_numpy(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 6, 2, 3]);
        [p, q] = split(x, axis = 1, ratios = [1, 2]);
        r = relu(q);
        c = concat([r, p], axis = 1);
        w = concat([c, x], axis = 3);
        y = relu(w);
    """)
    g, _, _ = run(path)
    assert g.nodes["c"]["axis"] == 3 and g.nodes["w"]["axis"] == 2
    assert g.nodes["p"]["op"] == "slice"
    x = rng.standard_normal((1, 6, 2, 3)).astype(np.float32)
    ref = np.maximum(np.concatenate([np.concatenate([np.maximum(x[:, 2:], 0), x[:, :2]], 1), x], 3), 0)
    np.testing.assert_allclose(evaluate(g, {"x": nhwc(x)})["y"], nhwc(ref))


def test_concat_stack_split_records(tmp_path):
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    for name, shape in {"a": [1, 2, 3, 4], "b": [1, 5, 3, 4], "c": [1, 2, 3, 5], "s": [2, 3], "v": [1, 7]}.items():
        tl.nxgraph.add_node(name, op="external", output_shape=shape)
    tl.import_concat(Operation("concat", {"values": ["a", "b"]}, {"axis": 1}, {"value": "ab"}))
    assert tl.nxgraph.nodes["ab"]["output_shape"] == [1, 7, 3, 4]
    with pytest.raises(ShapePropagationError) as err:
        tl.import_concat(Operation("concat", {"values": ["a", "c"]}, {"axis": 1}, {"value": "ac"}))
    assert "for all dimensions other than axis" in str(err.value.__context__)
    assert list(tl.nxgraph.in_edges("ac")) == [("a", "ac"), ("c", "ac")]
    tl.import_stack(Operation("stack", {"values": ["s", "s", "s"]}, {"axis": 2}, {"value": "st"}))
    assert tl.nxgraph.nodes["st"]["output_shape"] == [2, 3, 3]
    with pytest.raises(ShapePropagationError):
        tl.import_stack(Operation("stack", {"values": ["s"]}, {"axis": 3}, {"value": "st3"}))
    # ratios that do not divide the extent are a shape error, not a silent loss of items
    with pytest.raises(ShapePropagationError) as err:
        tl.import_split(Operation("split", {"value": "v"}, {"axis": 1, "ratios": [1, 1]}, {"values": ["v0", "v1"]}))
    assert "do not divide" in str(err.value.__context__)
    tl.import_unstack(Operation("unstack", {"value": "a"}, {"axis": 1}, {"values": ["u0", "u1"]}))
    assert tl.nxgraph.nodes["u1"]["output_shape"] == [1, 3, 4] and tl.nxgraph.nodes["u1"]["input"] == "u1_slice"
    assert tl.nxgraph.nodes["u1_slice"]["begin"] == [1] and tl.nxgraph.nodes["u1_slice"]["end"] == [2]


@pytest.mark.parametrize("axis,ratios,expect", [
    (1, [0, 7], "Split ratios must be positive"),
    (1, [-1, 8], "Split ratios must be positive"),
    (1, [7], "Split has 1 ratios for 2 outputs"),
    (1, [2, 3], "Split ratios [2, 3] do not divide the extent 7"),
    (2, [1, 1], "Invalid split axis"),
    (-1, [1, 1], "Invalid split axis"),
])
def test_split_refusals(tmp_path, axis, ratios, expect):
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    tl.nxgraph.add_node("v", op="external", output_shape=[1, 7])
    with pytest.raises(ShapePropagationError) as err:
        tl.import_split(Operation("split", {"value": "v"}, {"axis": axis, "ratios": ratios}, {"values": ["v0", "v1"]}))
    assert str(err.value.__context__) == expect
    assert dict(tl.nxgraph.nodes["v0"]) == {} and list(tl.nxgraph.in_edges("v0")) == [("v", "v0")]


# ---- slice and pad -------------------------------------------------------------------------------

def test_slice_and_pad_match_nchw_numpy(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 3, 6, 7]);
        s = slice(x, axes = [1, 3], begin = [1, -3], end = [0, -1]);
        p = pad(s, padding = [(0, 0), (1, 0), (2, 1), (0, 3)], value = 1.5);
        y = relu(p);
    """)
    g, _, _ = run(path)
    assert g.nodes["s"]["axes"] == [3, 2] and g.nodes["s"]["output_shape"] == [1, 6, 2, 2]
    assert g.nodes["p"]["head"] == [0, 2, 0, 1] and g.nodes["p"]["value"] == 1.5
    x = rng.standard_normal((1, 3, 6, 7)).astype(np.float32)
    ref = np.maximum(np.pad(x[:, 1:, :, -3:-1], [(0, 0), (1, 0), (2, 1), (0, 3)], constant_values=1.5), 0)
    np.testing.assert_allclose(evaluate(g, {"x": nhwc(x)})["y"], nhwc(ref))


def test_pad_refuses_other_borders(tmp_path):
    path = model(tmp_path, "x = external(shape = [1, 1, 2, 2]); y = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'reflect');")
    with pytest.raises(ValueError, match="only 'constant' padding is supported"):
        run(path)


# ---- the importer core -----------------------------------------------------------------------------

def test_open_failures(tmp_path):
    with pytest.raises(FileNotFoundError, match="Could not find input model."):
        Textlift(str(tmp_path / "missing"), "nchw")
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "graph.nnef").write_text("version 1.0; graph g(x) -> (y) { x = external(shape = [1]); y = frob(x); }")
    with pytest.raises(ValueError) as err:
        Textlift(str(bad).replace("/", "\\"), "nchw")
    assert str(err.value).startswith("failed to open " + str(bad) + ": ")
    assert "unknown operation 'frob'" in str(err.value)
    (bad / "graph.nnef").write_text("version 1.0; extension KHR_enable_fragment_definitions; graph g(x) -> (x) { x = external(shape = [1]); }")
    with pytest.raises(ValueError, match="only flat documents"):
        Textlift(str(bad), "nchw")
    (bad / "graph.nnef").write_text("version 1.0; graph g(x) -> (w) { x = external(shape = [1]); w = variable(shape = [2], label = 'w'); }")
    (bad / "w.dat").write_bytes(dat_bytes(np.zeros(3, np.float32)))
    with pytest.raises(ValueError, match="failed to open .*declares \\[2\\]"):
        Textlift(str(bad), "nchw")


def test_mutated_documents_and_tensor_files_end_in_value_errors(tmp_path):
    base = b"""version 1.0;
graph g(x) -> (y) { x = external(shape = [1, 2, 2, 2]); w = variable(shape = [1, 2], label = 'w');
  a = add(x, w); [p, q] = split(a, axis = 1, ratios = [1, 1]); y = concat([q, p], axis = 1); }"""
    d = tmp_path / "mut"
    d.mkdir()
    good = dat_bytes(np.ones((1, 2), np.float32))
    r = np.random.default_rng(3)
    for round in range(300):
        doc, data = bytearray(base), bytearray(good)
        for _ in range(1 + round % 3):
            doc[r.integers(len(doc))] = r.integers(256)
            data[r.integers(len(data))] = r.integers(256)
        (d / "graph.nnef").write_bytes(bytes(doc))
        (d / "w.dat").write_bytes(bytes(data))
        try:
            Textlift(str(d), "nchw").run()
        except (ValueError, KeyError, ShapePropagationError, AssertionError, TypeError, IndexError):
            pass


class _Recorder:
    def __init__(self, tag, log, path_suffix=None, ops=()):
        self.tag, self.log, self.path_suffix = tag, log, path_suffix
        for op in ops:
            setattr(self, "import_" + op, self._make(op))

    def _make(self, op):
        def translate(operation):
            self.log.append((self.tag, op, operation.name))
            g = self.importer.nxgraph
            x = operation.inputs["x"]
            assert isinstance(x, Identifier)
            g.add_node(operation.outputs["y"], op="relu", x=x, output_shape=list(g.nodes[x]["output_shape"]))
            g.add_edge(x, operation.outputs["y"])
        return translate


def test_plugins_rewrite_the_path_and_translate_first(tmp_path):
    real = model(tmp_path, "x = external(shape = [1, 2]); r = relu(x); y = tile(r, repeats = [1, 1]);")
    log = []

    class ModA:
        @staticmethod
        def Textlift(importer):
            p = _Recorder("a", log, ops=("relu", "unknown"))
            p.importer = importer
            p.process_graph = lambda path: log.append(("a", path)) or real
            return p

    class ModB:
        @staticmethod
        def Textlift(importer):
            p = _Recorder("b", log, ops=("relu",))
            p.importer = importer
            p.process_graph = lambda path: log.append(("b", path)) or path
            return p

    class NoFactory:
        pass

    tl = Textlift("nowhere", "nchw", [ModA, NoFactory, ModB])
    assert log == [("a", "nowhere"), ("b", real)]
    assert len(tl.user_ops) == 2
    g, _, _ = tl.run()
    assert log[2:] == [("a", "relu", "relu")]  # the first plug-in only; its import_unknown is not the fallback
    assert g.nodes["y"]["op"] == "reshape"


def test_unsupported_operation_logs_prints_and_keeps_the_graph_connected(tmp_path, caplog, capsys):
    path = model(tmp_path, "x = external(shape = [1, 3]); y = tile(x, repeats = [1, 1]);")
    tl = Textlift(path, "nchw")
    with caplog.at_level(logging.INFO):
        g, _, _ = tl.run()
    assert dict(g.nodes["y"]) == {"op": "reshape", "input": "x", "shape": [1, 3], "output_shape": [1, 3]}
    msgs = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert msgs[0] == ("INFO", "Unsupported operation: tile")
    assert msgs[1] == ("INFO", f"Generating log for unsupported node: y. Log is located at {tl.log_path}")
    assert msgs[2] == ("WARNING", "Attempting to add unsupported node to graph")
    assert msgs[5] == ("INFO", "Input(s): {'input': x}")
    assert msgs[6] == ("INFO", "Attributes: \n{'repeats': [1, 1]}\n")
    out = capsys.readouterr().out
    assert any(line.startswith("WARNING: ") and "tile" in line for line in out.splitlines())
    assert out.endswith("Model imported successfully\nWARNING: 1 operation was not imported, tile (node 'y'): an output "
                        f"computed from it cannot be converted\nWARNING: Unsupported operations are described in the "
                        f"log {tl.log_path}\n")
    # other argument names: logged and left without a node (the conversion then names it, see
    # test_textlift_convert.py)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        g, _, _ = run(model(tmp_path, "x = external(shape = [1, 3]); y = sin(x);", name="sin"))
    assert "y" not in g and caplog.records[1].getMessage().startswith("Generating log for unsupported node: y.")
    assert "WARNING: Unsupported operation sin at node y is not imported" in capsys.readouterr().out


def test_get_node_from_graph_and_relabelling(tmp_path, capsys):
    path = model(tmp_path, "x = external(shape = [1, 3, 2, 2]); a = relu(x); b = sigmoid(x);", outputs="a, b")
    tl = Textlift(path, "nchw")
    tl.run()
    assert tl.get_node_from_graph(Operation("add", {"x": "x", "y": 1.0}, {}, {"z": "q"}), "y") == 1.0
    assert tl.get_node_from_graph(Operation("add", {"x": "x", "y": 1.0}, {}, {"z": "q"}), "x")["op"] == "external"
    assert tl.get_node_from_graph(Operation("concat", {"values": ["a", "b"]}, {}, {"value": "q"}), "values") == ["a", "b"]
    assert tl.relabel_input_output() == ({"x": "input"}, {"a": "output1", "b": "output2"})
    assert "Output node 'a' relabelled to 'output1'" in capsys.readouterr().out
    assert set(tl.nxgraph.nodes) == {"input", "output1", "output2"}


def test_layout_pass_graph_output_transpose_conv_and_formats(tmp_path):
    path = model(tmp_path, "x = external(shape = [1, 8, 4, 4]); t0 = relu(x); y = transpose(t0, axes = [0, 2, 3, 1]);")
    g, _, outs = run(path)
    assert "t0" not in g and g.nodes["y"]["op"] == "relu" and outs == ["y"]
    assert Textlift.convert_format([1, 2, 3, 4, 5], "NCHW", "NHWC") == [1, 3, 4, 2, 5]
    assert Textlift.convert_format([1, 224, 224, 3]) == [1, 3, 224, 224]
    for formats, message in [(("NHW", "nchw"), "layout 'nhw' has no 'c'"), (("nchw", "hwc"), "layout 'hwc' has no 'n'")]:
        with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
            Textlift.convert_format([1, 2, 3, 4], *formats)
    # convolutions: ordinary, depthwise (groups 0, with a channel multiplier of 1 and of 2), grouped,
    # and a filter that fits no grouping of the input's channels
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);", name="conv"), "nchw")
    g = tl.nxgraph
    for name, ch, filt, groups in [("c1", 3, (16, 3, 3, 3), 1), ("c2", 32, (32, 1, 3, 3), 0), ("c3", 32, (64, 16, 3, 3), 2),
                                   ("c4", 32, (64, 1, 3, 3), 0), ("c5", 32, (16, 5, 3, 3), 1)]:
        g.add_node("in_" + name, op="external", output_shape=[1, ch, 8, 8])
        g.add_node("f_" + name, op="constant", shape=list(filt), output_shape=list(filt),
                   np_tensor=rng.standard_normal(filt).astype(np.float32))
        g.add_node(name, op="conv", input="in_" + name, filter="f_" + name, groups=groups, output_shape=[1, filt[0], 8, 8])
        g.add_edge("in_" + name, name)
        g.add_edge("f_" + name, name)
    with pytest.raises(AssertionError, match="Lumeta does not support grouped convolutions that are not depthwise."):
        tl.convert_operations()
    assert g.nodes["f_c1"]["shape"] == [3, 3, 3, 16] and g.nodes["c1"]["groups"] == 1
    assert g.nodes["f_c2"]["shape"] == [3, 3, 32, 1] and g.nodes["f_c2"]["np_tensor"].shape == (3, 3, 32, 1)
    assert g.nodes["c2"]["groups"] == 32
    assert g.nodes["f_c3"]["shape"] == [3, 3, 64, 16] and g.nodes["c3"]["groups"] == 2
    assert g.nodes["f_c4"]["shape"] == [3, 3, 64, 1] and g.nodes["c4"]["groups"] == 32


# ---- sliding windows, linear algebra, batch normalisation -------------------------------------

def _conv_nhwc(x, w, stride, dilation, head, tail, groups):
    """x NHWC, w HWIO (or [kh, kw, C, 1] depthwise), explicit padding."""
    x = np.pad(x, [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)])
    kh, kw = w.shape[:2]
    dh, dw = dilation
    n, hp, wp, c = x.shape
    oh, ow = (hp - (kh - 1) * dh - 1) // stride[0] + 1, (wp - (kw - 1) * dw - 1) // stride[1] + 1
    depthwise = groups == c and groups != 1
    out = np.zeros((n, oh, ow, c if depthwise else w.shape[3]), np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i * dh:i * dh + (oh - 1) * stride[0] + 1:stride[0], j * dw:j * dw + (ow - 1) * stride[1] + 1:stride[1], :]
            out += patch * w[i, j, :, 0] if depthwise else patch @ w[i, j]
    return out


def _window_nhwc(x, size, stride, head, tail, op):
    fill = -np.inf if op == "max_pool" else 0.0
    x = np.pad(x, [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)], constant_values=fill)
    _, kh, kw, _ = size
    _, sh, sw, _ = stride
    oh, ow = (x.shape[1] - kh) // sh + 1, (x.shape[2] - kw) // sw + 1
    stack = np.stack([x[:, i:i + (oh - 1) * sh + 1:sh, j:j + (ow - 1) * sw + 1:sw, :] for i in range(kh) for j in range(kw)])
    return stack.max(0) if op == "max_pool" else stack.mean(0)


def window_ops(g, d, vals):
    """The window and linear-algebra ops of the NHWC graph, for evaluate()."""
    op, v = d["op"], lambda k: vals[d[k]]
    if op == "conv":
        out = _conv_nhwc(v("input"), np.asarray(g.nodes[d["filter"]]["np_tensor"]), d["stride"], d["dilation"], d["head"],
                         d["tail"], d["groups"])
        return out + v("bias") if isinstance(d["bias"], str) else out
    if op in ("max_pool", "avg_pool"):
        return _window_nhwc(v("input"), d["size"], d["stride"], d["head"], d["tail"], op)
    if op == "linear":
        return v("A") @ v("B").T + (v("bias") if isinstance(d["bias"], str) else 0.0)
    if op == "matmul":
        a, b = v("A"), v("B")
        return (a.T if d["transposeA"] else a) @ (b.T if d["transposeB"] else b)
    if op == "batch_normalization":
        return (v("input") - v("mean")) / np.sqrt(v("variance") + v("epsilon")) * v("scale") + v("offset")
    return None


def _conv_nchw(x, w, b, stride, dilation, padding, groups):
    """NNEF's conv on NCHW data, filter [O, I/groups, kh, kw]."""
    n, c = x.shape[:2]
    o, ipg, kh, kw = w.shape
    groups = c if groups == 0 else groups
    x = np.pad(x, [(0, 0), (0, 0), padding[0], padding[1]])
    fh, fw = (kh - 1) * dilation[0] + 1, (kw - 1) * dilation[1] + 1
    oh, ow = (x.shape[2] - fh) // stride[0] + 1, (x.shape[3] - fw) // stride[1] + 1
    out = np.zeros((n, o, oh, ow))
    opg = o // groups
    for oc in range(o):
        g0 = (oc // opg) * ipg
        for y in range(oh):
            for z in range(ow):
                win = x[:, g0:g0 + ipg, y * stride[0]:y * stride[0] + fh:dilation[0], z * stride[1]:z * stride[1] + fw:dilation[1]]
                out[:, oc, y, z] = (win * w[oc]).sum(axis=(1, 2, 3))
    return out + np.reshape(b, (1, -1, 1, 1))


def _auto_pad(n, k, s, d=1):
    out = -(-n // s)
    t = max((out - 1) * s + (k - 1) * d + 1 - n, 0)
    return (t // 2, t - t // 2)


def test_convolutions_match_nchw_numpy(tmp_path):
    w1 = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    b1 = rng.standard_normal((1, 4)).astype(np.float32)
    w2 = rng.standard_normal((4, 4, 3, 3)).astype(np.float32)
    w3 = rng.standard_normal((4, 1, 3, 3)).astype(np.float32)
    path = model(tmp_path, """
        x = external(shape = [1, 3, 9, 8]);
        w1 = variable(shape = [4, 3, 3, 3], label = 'w1');
        b1 = variable(shape = [1, 4], label = 'b1');
        w2 = variable(shape = [4, 4, 3, 3], label = 'w2');
        w3 = variable(shape = [4, 1, 3, 3], label = 'w3');
        c1 = conv(x, w1, b1, stride = [2, 2]);
        c2 = conv(c1, w2, 0.0, padding = [(2, 1), (0, 2)], dilation = [2, 2]);
        y = conv(c2, w3, groups = 0);
    """, tensors={"w1": w1, "b1": b1, "w2": w2, "w3": w3})
    g, _, _ = run(path)
    # the node carries the dilation; the filter keeps its taps
    assert g.nodes["c2"]["dilation"] == [2, 2] and g.nodes["w2"]["shape"] == [3, 3, 4, 4]
    assert g.nodes["y"]["groups"] == 4 and g.nodes["w3"]["shape"] == [3, 3, 4, 1]
    assert g.nodes["c1"]["head"] == [0, 1, 0, 0] and g.nodes["c1"]["tail"] == [0, 1, 1, 0]
    assert g.nodes["c1"]["output_shape"] == [1, 5, 4, 4]
    x = rng.standard_normal((1, 3, 9, 8)).astype(np.float32)
    got = evaluate(g, {"x": nhwc(x)}, window_ops)["y"]
    r1 = _conv_nchw(x, w1, b1, (2, 2), (1, 1), [_auto_pad(9, 3, 2), _auto_pad(8, 3, 2)], 1)
    r2 = _conv_nchw(r1, w2, 0.0, (1, 1), (2, 2), [(2, 1), (0, 2)], 1)
    ref = _conv_nchw(r2, w3, 0.0, (1, 1), (1, 1), [_auto_pad(r2.shape[2], 3, 1), _auto_pad(r2.shape[3], 3, 1)], 4)
    np.testing.assert_allclose(got, nhwc(ref), rtol=1e-4, atol=1e-4)


def test_box_and_pooling_match_nchw_numpy(tmp_path):
    path = model(tmp_path, """
        x = external(shape = [1, 1, 7, 6]);
        b = box(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], normalize = true);
        m = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], border = 'ignore');
        a = avg_pool(x, size = [1, 1, 2, 3], padding = [(0, 0), (0, 0), (1, 0), (1, 1)]);
        y = add(b, m);
    """, outputs="y, a")
    g, _, _ = run(path)
    assert g.nodes["b"]["stride"] == [2, 2]  # a box's full-rank stride loses its batch and channel entries
    assert g.nodes["m"]["size"] == [1, 3, 3, 1] and g.nodes["m"]["stride"] == [1, 2, 2, 1]
    np.testing.assert_allclose(np.asarray(g.nodes["b_filter"]["np_tensor"]), np.full((3, 3, 1, 1), 1 / 9), rtol=1e-6)
    x = rng.standard_normal((1, 1, 7, 6)).astype(np.float32)
    vals = evaluate(g, {"x": nhwc(x)}, window_ops)

    def ref_window(x, k, s, pads, f, fill):
        xp = np.pad(x, [(0, 0), (0, 0), pads[0], pads[1]], constant_values=fill)
        oh, ow = (xp.shape[2] - k[0]) // s[0] + 1, (xp.shape[3] - k[1]) // s[1] + 1
        return np.array([[[[f(xp[n, c, i * s[0]:i * s[0] + k[0], j * s[1]:j * s[1] + k[1]]) for j in range(ow)]
                           for i in range(oh)] for c in range(xp.shape[1])] for n in range(xp.shape[0])])

    pads = [_auto_pad(7, 3, 2), _auto_pad(6, 3, 2)]
    ref_y = ref_window(x, (3, 3), (2, 2), pads, np.mean, 0.0) + ref_window(x, (3, 3), (2, 2), pads, np.max, -np.inf)
    ref_a = ref_window(x, (2, 3), (1, 1), [(1, 0), (1, 1)], np.mean, 0.0)
    np.testing.assert_allclose(vals["y"], nhwc(ref_y), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(vals["a"], nhwc(ref_a), rtol=1e-5, atol=1e-6)


def test_linear_matmul_batch_normalization_match_numpy(tmp_path):
    f = rng.standard_normal((3, 4)).astype(np.float32)
    bias = rng.standard_normal((1, 3)).astype(np.float32)
    k = rng.standard_normal((5, 3)).astype(np.float32)
    stats = {n: rng.uniform(0.5, 1.5, (1, 2)).astype(np.float32) for n in ("mean", "var", "off", "sc")}
    path = model(tmp_path, """
        x = external(shape = [2, 4]);
        i = external(shape = [1, 2, 3, 3]);
        f = variable(shape = [3, 4], label = 'f');
        b = variable(shape = [1, 3], label = 'b');
        k = variable(shape = [5, 3], label = 'k');
        mean = variable(shape = [1, 2], label = 'mean');
        var = variable(shape = [1, 2], label = 'var');
        off = variable(shape = [1, 2], label = 'off');
        sc = variable(shape = [1, 2], label = 'sc');
        l = linear(x, f, b);
        m1 = matmul(l, k, transposeB = true);
        m2 = matmul(l, k, transposeB = true);
        y = add(m1, m2);
        z = batch_normalization(i, mean, var, off, sc, epsilon = 0.001);
    """, inputs="x, i", outputs="y, z", tensors={"f": f, "b": bias, "k": k, **stats})
    g, _, _ = run(path)
    # the shared constant is transposed into a new constant, once per reader; k itself stays
    assert g.nodes["m1"]["transposeB"] is False and g.nodes["m1"]["B"] != "k"
    assert g.nodes["k"]["shape"] == [5, 3]
    assert g.nodes["z_eps"]["op"] == "constant" and g.nodes["z"]["epsilon"] == "z_eps"
    x = rng.standard_normal((2, 4)).astype(np.float32)
    i = rng.standard_normal((1, 2, 3, 3)).astype(np.float32)
    vals = evaluate(g, {"x": x, "i": nhwc(i)}, window_ops)
    lin = x @ f.T + bias
    np.testing.assert_allclose(vals["y"], 2 * (lin @ k.T), rtol=1e-5, atol=1e-6)
    s = {n: a.reshape(1, 2, 1, 1) for n, a in stats.items()}
    ref_z = (i - s["mean"]) / np.sqrt(s["var"] + 0.001) * s["sc"] + s["off"]
    np.testing.assert_allclose(vals["z"], nhwc(ref_z), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("args,expect", [
    (dict(output_shape=[1, 3, 8, 8], padding=[], stride=[1, 1], dilation=[], conv_filter=[4, 3, 3]), "Conv filter rank does not match input rank"),
    (dict(output_shape=[1, 3, 8, 8], padding=[], stride=[], dilation=[], conv_filter=[8, 3, 0, 3]), "Dimensions of filter must be strictly positive"),
    (dict(output_shape=[1, 3, 8, 8], padding=[(0, 0)] * 3, stride=[1, 1, 1], dilation=[], conv_filter=[8, 3, 3, 3]), "Length of padding"),
    (dict(output_shape=[1, 3, 8, 8], padding=[], stride=[1, 1, 1], dilation=[], conv_filter=[8, 3, 3, 3]), "Length of stride"),
    (dict(output_shape=[1, 3, 8, 8], padding=[], stride=[], dilation=[1, 1]), "Length of dilation"),
])
def test_sliding_window_checks(tmp_path, args, expect):
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    tl.nxgraph.add_node("in", op="external", output_shape=[1, 3, 8, 8])
    with pytest.raises(ShapePropagationError) as err:
        tl.sliding_window_error_check(node_name="n", input_name="in", **args)
    assert expect in str(err.value.__context__)
    assert dict(tl.nxgraph.nodes["n"]) == {} and list(tl.nxgraph.in_edges("n")) == [("in", "n")]
    tl.sliding_window_error_check([1, 3, 8, 8], [], [2, 2], [], "ok", "in", [8, 3, 3, 3])
    tl.sample_error_check([1, 3, 4, 4], [1, 3, 8, 8], "ok", "in")


def test_window_attributes_sample_and_separable(tmp_path):
    op = Operation("conv", {"input": "x", "filter": "w", "bias": 0.0}, {"stride": [], "padding": []}, {"output": "y"})
    assert Textlift.get_sliding_window_attribs(op, 2, ["stride", "bias", "nothing"]) == [0.0, [1, 1]]
    assert Textlift.get_sliding_window_attribs(op, 2, ["padding", "dilation", "groups", "border"]) == ["constant", [1, 1], 1, []]
    tl = Textlift(model(tmp_path, "x = external(shape = [1]); y = relu(x);"), "nchw")
    g = tl.nxgraph
    g.add_node("in", op="external", output_shape=[1, 16, 32, 32])
    with pytest.raises(ValueError, match="sample 's' cannot be converted"):
        tl.import_sample(Operation("sample", {"input": "in", "index": "in"}, {"size": [1, 1, 3, 3], "stride": [1, 1, 2, 2]}, {"output": "s"}))
    # a separable convolution: a depthwise conv, then a pointwise one
    g.add_node("in2", op="external", output_shape=[1, 32, 112, 112])
    g.add_node("pl", op="constant", output_shape=[32, 1, 3, 3])
    g.add_node("pt", op="constant", output_shape=[64, 32, 1, 1])
    tl.import_separable_conv(Operation("separable_conv", {"input": "in2", "plane_filter": "pl", "point_filter": "pt", "bias": 0.0},
                                       {"stride": [2, 2], "padding": [(1, 1), (1, 1)]}, {"output": "sc"}))
    assert g.nodes["sc_plane"]["groups"] == 0 and g.nodes["sc_plane"]["output_shape"] == [1, 32, 56, 56]
    assert g.nodes["sc"]["output_shape"] == [1, 64, 56, 56] and g.nodes["sc"]["input"] == "sc_plane"


# Records a caller builds (a plug-in's translator handing an operation on) need not list what a
# document's operation has a default for: (operation, tensor arguments, every argument given,
# those a caller may leave out, the result's key).
WINDOW = {"border": "constant", "padding": [], "stride": [], "dilation": []}
DEFAULTED = [
    ("elu", {"x": "x"}, {"alpha": 1.0}, {"alpha"}, "y"),
    ("pad", {"input": "x"}, {"padding": [(0, 0), (0, 0), (1, 0), (0, 2)], "border": "constant", "value": 0.0},
     {"border", "value"}, "output"),
    ("conv", {"input": "x", "filter": "w", "bias": 0.0}, dict(WINDOW, groups=1), {"bias", *WINDOW, "groups"}, "output"),
    ("separable_conv", {"input": "x", "plane_filter": "pl", "point_filter": "w", "bias": 0.0}, dict(WINDOW, groups=1),
     {"bias", *WINDOW, "groups"}, "output"),
    ("box", {"input": "x"}, dict(WINDOW, size=[1, 1, 2, 2], normalize=False), {*WINDOW, "normalize"}, "output"),
    ("avg_pool", {"input": "x"}, dict(WINDOW, size=[1, 1, 3, 3]), set(WINDOW), "output"),
    ("softmax", {"x": "x"}, {"axes": [1]}, {"axes"}, "y"),
    ("reshape", {"input": "x"}, {"shape": [0, -1], "axis_start": 0, "axis_count": -1}, {"axis_start", "axis_count"},
     "output"),
    ("slice", {"input": "x"}, {"axes": [2], "begin": [1], "end": [3], "stride": []}, {"stride"}, "output"),
    ("sum_reduce", {"input": "x"}, {"axes": [1], "normalize": False}, {"normalize"}, "output"),
]


@pytest.mark.parametrize("op, inputs, given, optional, result", DEFAULTED, ids=[row[0] for row in DEFAULTED])
def test_a_record_leaving_out_a_defaulted_argument_translates_as_the_default(tmp_path, op, inputs, given, optional,
                                                                               result):
    rng = np.random.default_rng(3)
    tensors = {"w": rng.standard_normal((2, 4) + ((1, 1) if op == "separable_conv" else (3, 3))).astype(np.float32),
               "pl": rng.standard_normal((4, 1, 3, 3)).astype(np.float32)}

    def translated(folder, tensor_args, args):
        body = ("x = external(shape = [1, 4, 6, 6]); w = variable(shape = %s, label = 'w'); "
                "pl = variable(shape = [4, 1, 3, 3], label = 'pl'); y = relu(x);" % list(tensors["w"].shape))
        tl = Textlift(model(tmp_path, body, tensors=tensors, name=folder), "nchw")
        for o in tl.graph.operations[:-1]:
            getattr(tl, "import_" + o.name)(o)
        translate = tl.import_conv if op == "conv" else getattr(tl, "import_" + op)
        translate(Operation(op, tensor_args, args, {result: "out"}))
        return {n: repr(sorted((k, np.asarray(v).tolist() if isinstance(v, np.ndarray) else v) for k, v in d.items()))
                for n, d in tl.nxgraph.nodes(data=True)}

    full = translated("full", inputs, given)
    lean = translated("lean", {k: v for k, v in inputs.items() if k not in optional},
                      {k: v for k, v in given.items() if k not in optional})
    assert lean == full
