"""Graphs exported by LumetaExporter and read back by Homelift keep their ops, operands, shapes,
parameters, datatypes, quantisation and constant values; exporting the result again gives the same
layers, field for field.

Homelift reads more than the bare structure: the datatype and quantisation of every layer, slice
strides, integer pad values and epsilons, variables and copies. Without them a re-exported model
computes something else (float activations in place of integer ones, a strided slice taking
neighbouring elements, a pad fill of another kind), so these tests compare every field."""

import numpy as np
import pytest

from lumeta_oxa import _core
from lumeta_oxa.homelift import Homelift
from lumeta_oxa.oxax.Op import Op
from fake_driver import FakeDriver

packforge = pytest.importorskip("lumeta_oxa.packforge")

I8 = dict(datatype=np.dtype("int8"), quant_scale=np.array([0.25], np.float32), zero_point=np.array([-3], np.int32),
          quant_axis=0)
U8 = dict(datatype=np.dtype("uint8"), quant_scale=np.array([0.5], np.float32), zero_point=np.array([128], np.int32))

# The layers under test, each reading the input or constants only, so that any subset of them
# forms a graph: (name, predecessors, attributes).
LAYERS = [
    ("conv", ["in", "w", "bias"], dict(op="conv", input="in", filter="w", bias="bias", output_shape=[1, 4, 4, 4],
                                      stride=[2, 2], dilation=[1, 1, 1, 1], head=[0, 1, 1, 0], tail=[0, 1, 1, 0],
                                      groups=1, activation="relu", **I8)),
    ("pool", ["in"], dict(op="max_pool", input="in", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], output_shape=[1, 4, 4, 4],
                          **U8)),
    ("sum", ["in", "q8"], dict(op="add", x="in", y="q8", output_shape=[1, 8, 8, 4], datatype=np.dtype("int16"))),
    ("diff", ["u8", "in"], dict(op="sub", x="u8", y="in", output_shape=[1, 8, 8, 4])),
    ("prod", ["in", "i16"], dict(op="mul", x="in", y="i16", output_shape=[1, 8, 8, 4], datatype=np.dtype("float32"))),
    ("act", ["in"], dict(op="relu", x="in", output_shape=[1, 8, 8, 4], **I8)),
    ("rs", ["in"], dict(op="rsqrt", x="in", epsilon=0.5, output_shape=[1, 8, 8, 4])),
    # An integer epsilon is stored as an integer and must read back as one.
    ("rs_int", ["in"], dict(op="rsqrt", x="in", epsilon=1, output_shape=[1, 8, 8, 4])),
    ("pad", ["in"], dict(op="pad", input="in", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=0.0, fusible=1,
                         output_shape=[1, 10, 10, 4])),
    # Every plain TFLite PAD: an integer fill value, on a quantised tensor.
    ("pad_int", ["in"], dict(op="pad", input="in", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=-3,
                             output_shape=[1, 10, 10, 4], **I8)),
    ("cat", ["in", "u8"], dict(op="concat", values=["in", "u8", "in"], axis=3, output_shape=[1, 8, 8, 12])),
    ("sl", ["in"], dict(op="slice", input="in", axes=[0, 1, 2, 3], begin=[0, 1, 1, 0], end=[1, 5, 5, 4],
                        strides=[1, 1, 1, 1], output_shape=[1, 4, 4, 4])),
    # Strides other than 1: written back as 1 they would take other elements.
    ("sl_strided", ["in"], dict(op="slice", input="in", axes=[0, 1, 2, 3], begin=[0, 0, 1, 0], end=[1, 8, 8, 4],
                                strides=[1, 2, 3, 1], output_shape=[1, 4, 3, 4], **I8)),
    ("tr", ["in"], dict(op="transpose", input="in", axes=[0, 2, 1, 3], output_shape=[1, 8, 8, 4])),
    ("mean", ["in"], dict(op="mean_reduce", input="in", axes=[1, 2], keep_dims=0, output_shape=[1, 4], **U8)),
    ("mm", ["in", "w"], dict(op="matmul", A="in", B="w", transposeA=False, transposeB=True, output_shape=[1, 8, 8, 4])),
    ("rsh", ["in"], dict(op="reshape", input="in", shape=[1, 256], output_shape=[1, 256], **I8)),
    ("sm", ["in"], dict(op="softmax", x="in", axes=[3], output_shape=[1, 8, 8, 4])),
    ("bn", ["in", "u8", "i16", "q8", "bias", "w"], dict(op="batch_normalization", input="in", mean="u8", variance="i16",
                                                        offset="q8", scale="bias", epsilon="w", output_shape=[1, 8, 8, 4])),
]


def build():
    """Externals, constants of several dtypes (some quantised) and every layer above that the
    exporter can write."""
    g, td = _core.NxGraph(), _core.TensorDict()

    def const(name, array, **quant):
        g.add_node(name, op="constant", output_shape=list(array.shape), **quant)
        td[name] = array

    g.add_node("in", op="external", shape=[1, 8, 8, 4], output_shape=[1, 8, 8, 4], **I8)
    g.add_node("in2", op="external", shape=[1, 3], output_shape=[1, 3])
    const("w", np.linspace(-1, 1, 4 * 3 * 3 * 4, dtype=np.float32).reshape(4, 3, 3, 4), panel=4)
    const("bias", np.array([1, -2, 3, -4], np.int32), quant_scale=np.array([0.5], np.float32),
          zero_point=np.array([0], np.int32), quant_axis=0)
    const("q8", np.arange(-8, 8, dtype=np.int8).reshape(1, 1, 4, 4),
          quant_scale=np.array([0.1, 0.2, 0.3, 0.4], np.float32), zero_point=np.array([0, 1, 2, 3], np.int32),
          quant_axis=3)
    const("u8", np.arange(16, dtype=np.uint8).reshape(1, 1, 4, 4))
    const("i16", np.arange(4, dtype=np.int16))
    # The target of a layer copy: it becomes a variable of float32 zeros that keeps its int8 datatype.
    const("state", np.ones((1, 8, 8, 4), np.int8), datatype=np.dtype("int8"), quant_scale=np.array([0.25], np.float32),
          zero_point=np.array([-3], np.int32))
    outputs = []
    for name, preds, attrs in LAYERS:
        if hasattr(packforge.LumetaExporter, "export_" + attrs["op"]):
            g.add_node(name, **attrs)
            for p in preds:
                g.add_edge(p, name)
            outputs.append(name)
    return g, td, ["in", "in2"], outputs or ["in2"]


def export(g, td, ins, outs, **options):
    return bytes(packforge.LumetaExporter(graph=FakeDriver(g, td, ins, outs), name="rt", mem_map=False,
                                          **options).run())


def plain(v):
    return v.tolist() if isinstance(v, np.ndarray) else v


def decode(data):
    """The model's block plan and every layer of a file, by name: type, shape, operand names,
    params, block, datatype, quantisation and panel size."""
    from lumeta_oxa.oxax.Model import Model
    m = Model.GetRootAsModel(data, 0)
    layers = [m.Layers(i) for i in range(m.LayersLength())]
    names = [ly.Name().decode() for ly in layers]
    out = {"": (m.BlockCount(), m.BlockSize(), [names[m.Inputs(j)] for j in range(m.InputsLength())],
                [names[m.Outputs(j)] for j in range(m.OutputsLength())])}
    for ly, name in zip(layers, names):
        params = []
        for j in range(ly.ParamsLength()):
            p = ly.Params(j)
            params.append((p.Name().decode(), p.ShapeAsNumpy().tolist() if not p.ShapeIsNone() else None,
                           [p.DataStr(k) for k in range(p.DataStrLength())],
                           *(plain(getattr(p, f)()) for f in ("DataRawAsNumpy", "DataI8AsNumpy", "DataI16AsNumpy",
                                                                 "DataI32AsNumpy", "DataF32AsNumpy"))))
        out[name] = (ly.Type(), ly.ShapeAsNumpy().tolist(), [names[ly.Inputs(j)] for j in range(ly.InputsLength())],
                     params, ly.Block(), ly.Datatype(), plain(ly.ScaleAsNumpy()), plain(ly.ZeroAsNumpy()), ly.Axis(),
                     ly.PanelSize())
    return out


def handover(g):
    """Moves constant values into a tensor_dict, as the driver does after an import."""
    td = _core.TensorDict()
    for name in list(g.nodes):
        node = g.nodes[name]
        if "np_tensor" in node:
            td[name] = np.array(node.pop("np_tensor"))
    return g, td


def test_export_read_export(tmp_path):
    g1, td1, ins, outs = build()
    first = export(g1, td1, ins, outs, copy_layers=[("act", "state")])
    path = tmp_path / "rt.oxa"
    path.write_bytes(first)
    g2, ins2, outs2 = Homelift(str(path)).run()
    # The copy names the variable it writes under `target`, an operand of the vocabulary, but the
    # exporter made no edge from the variable and the importer makes none either.
    assert _core._testing.validate_graph(g2, outs2) == [
        "node 'lx_act_copy' (copy) reads 'state' under 'target', but no edge leads from it"]
    assert (ins2, outs2) == (ins, outs)
    assert sorted(g2.nodes) == sorted(g1.nodes)
    assert g1.nodes["state"]["op"] == "variable" and "lx_act_copy" in g1.nodes

    for name in g1.nodes:
        a, b = dict(g1.nodes[name].items()), dict(g2.nodes[name].items())
        for key, value in a.items():
            assert key in b, (name, key)
            assert plain(b[key]) == plain(value) and type(b[key]) is type(value), (name, key)
        assert list(g2.predecessors(name)) == list(g1.predecessors(name)), name
        if a["op"] in ("constant", "variable"):
            want = td1[name]
            assert b["np_tensor"].dtype == want.dtype and np.array_equal(b["np_tensor"], want), name

    second = export(*handover(g2), ins2, outs2)
    assert decode(second) == decode(first)


# model -> None, or the type code of a layer the importer has no reader for (dense, 51): reading
# the file back is then the KeyError carrying that code.
MODELS = {"hello_world_float": 51, "hello_world_int8": 51, "split_concat": None, "ad01_fp32": 51,
          "vww_96_float": 51, "mobilenet_v1_0.25_128_quant": None, "person_detect": None}


@pytest.mark.parametrize("model", MODELS)
def test_real_models_read_back(models_dir, tmp_path, model):
    """A real model converted once (with its memory plan), read back and exported again gives the
    same file: the same layers with the same datatypes and quantisation, and so the same plan. A
    file with a layer type the importer does not read is refused with the KeyError of its code."""
    optimizer = pytest.importorskip("lumeta_oxa.optimizer")
    src = models_dir / "tflite" / f"{model}.tflite"
    if not src.exists():
        pytest.skip(f"{src} not found")
    # Each of these models converts: an error here is a fault, never a reason to skip.
    first = bytes(packforge.LumetaExporter(optimizer.LumetaOptimizer(str(src)), "m").run())
    path = tmp_path / "m.oxa"
    path.write_bytes(first)
    if MODELS[model] is not None:
        with pytest.raises(KeyError) as refused:
            Homelift(str(path)).run()
        assert refused.value.args == (MODELS[model],)
        return
    g, ins, outs = Homelift(str(path)).run()
    assert _core._testing.validate_graph(g, outs) == []
    layers = decode(first)
    assert set(g.nodes) >= {n for n, ly in layers.items() if n and ly[0] not in (100, 110, 120, 121, 122, 123, 124)}
    second = bytes(packforge.LumetaExporter(FakeDriver(*handover(g), ins, outs), "m").run())
    assert decode(second) == layers


def block_ranges(data):
    """The blocks each planned layer of a file occupies (float32 outputs: 4 bytes an element)."""
    from lumeta_oxa.oxax.Model import Model
    m = Model.GetRootAsModel(data, 0)
    out = {}
    for i in range(m.LayersLength()):
        ly = m.Layers(i)
        if ly.Block() is not None:
            size = -(-4 * int(np.prod(ly.ShapeAsNumpy())) // m.BlockSize())
            out[ly.Name().decode()] = set(range(ly.Block(), ly.Block() + size))
    return out


def test_copy_target_keeps_its_memory_when_exported_again(tmp_path):
    """A copy target keeps its blocks for the whole run, read back and exported again too: no
    other layer's output may overwrite what the copy left there for the next run."""
    g, td = _core.NxGraph(), _core.TensorDict()
    g.add_node("in", op="external", output_shape=[1, 256])
    g.add_node("state", op="constant", output_shape=[1, 256])
    td["state"] = np.zeros((1, 256), np.float32)
    prev = "in"
    for name in ("a", "b", "c", "d"):
        g.add_node(name, op="relu", x=prev, output_shape=[1, 256])
        g.add_edge(prev, name)
        prev = name
    first = bytes(packforge.LumetaExporter(FakeDriver(g, td, ["in"], ["d"]), "m", copy_layers=[("a", "state")]).run())
    path = tmp_path / "m.oxa"
    path.write_bytes(first)
    g2, ins, outs = Homelift(str(path)).run()
    second = bytes(packforge.LumetaExporter(FakeDriver(*handover(g2), ins, outs), "m").run())
    for data in (first, second):  # the first holds on the old code too
        blocks = block_ranges(data)
        assert blocks["state"] and all(not (blocks["state"] & b) for n, b in blocks.items() if n != "state")


def test_an_output_named_twice_stays_two_outputs(tmp_path):
    """A model that lists one tensor twice among its outputs (a TFLite model may) keeps both
    entries through a read-back and a second export."""
    g, td = _core.NxGraph(), _core.TensorDict()
    g.add_node("in", op="external", output_shape=[1, 8])
    g.add_node("r", op="relu", x="in", output_shape=[1, 8])
    g.add_edge("in", "r")
    first = export(g, td, ["in"], ["r", "r"])
    path = tmp_path / "m.oxa"
    path.write_bytes(first)
    g2, ins, outs = Homelift(str(path)).run()
    assert outs == ["r", "r"]
    assert decode(export(*handover(g2), ins, outs)) == decode(first)


# ---- files converted again: the passes over what a file holds ----------------------------------

def _onnx_conv_then(tmp_path, tail, height, rng):
    """An ONNX model x [1, 3, height, 5] -> Conv of 12 channels (padded by 1) -> `tail` ("mul": by
    a constant per channel; "bn": BatchNormalization; "twice": added to a second Conv of the same
    filter and bias), and numpy's reading of it on NHWC data."""
    from onnx import helper
    from test_protolift import const, model_bytes, vi
    w = rng.standard_normal((12, 3, 3, 3)).astype(np.float32)
    b = rng.standard_normal(12).astype(np.float32)
    k = rng.uniform(0.5, 2, 12).astype(np.float32)
    mean, var = rng.standard_normal(12).astype(np.float32), rng.uniform(0.5, 2, 12).astype(np.float32)
    shift = rng.standard_normal(12).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1])]
    inits = [const("w", w), const("b", b)]
    if tail == "mul":
        nodes.append(helper.make_node("Mul", ["c", "k"], ["y"]))
        inits.append(const("k", k.reshape(1, 12, 1, 1)))
    elif tail == "twice":
        nodes += [helper.make_node("Conv", ["x", "w", "b"], ["c2"], pads=[1, 1, 1, 1]),
                  helper.make_node("Add", ["c", "c2"], ["y"])]
    else:
        nodes.append(helper.make_node("BatchNormalization", ["c", "k", "shift", "mean", "var"], ["y"], epsilon=1e-3))
        inits += [const("k", k), const("shift", shift), const("mean", mean), const("var", var)]
    path = tmp_path / "m.onnx"
    path.write_bytes(model_bytes(nodes, [vi("x", [1, 3, height, 5])], [vi("y", None)], inits))

    def reference(x):
        padded = np.pad(x.astype(np.float64), [(0, 0), (1, 1), (1, 1), (0, 0)])
        win = np.lib.stride_tricks.sliding_window_view(padded, (3, 3), axis=(1, 2))  # [1, H, 5, 3, 3, 3]
        c = np.einsum("nhwcij,ocij->nhwo", win, w) + b
        if tail == "mul":
            return c * k
        if tail == "twice":
            return c + c
        return (c - mean) / np.sqrt(var + 1e-3) * k + shift
    return str(path), [1, height, 5, 3], reference


def _mmdnn_conv_relu(tmp_path, rng):
    """An MMdnn IR x [1, 6, 6, 3] -> Conv -> Relu (whose layers the file gives no datatype), and
    numpy's values of it."""
    from ir_builder import IR
    w, b = rng.standard_normal((3, 3, 3, 4)).astype(np.float32), rng.standard_normal(4).astype(np.float32)
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 6, 6, 3])
    ir.node("conv", "Conv", ["x"], shape=[1, 4, 4, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
            use_bias=True)
    ir.node("y", "Relu", ["conv"])

    def reference(x):
        win = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), (3, 3), axis=(1, 2))
        return np.maximum(np.einsum("nhwcij,ijco->nhwo", win, w) + b, 0)
    return ir.write(tmp_path / "net", {"conv": {"weights": w, "bias": b}}), [1, 6, 6, 3], reference


# (the source, the first conversion's options, the second's)
CONVERTED_AGAIN = {
    # The file keeps the multiply (its fold skipped) and a filter of 3 panels of 4: converted again,
    # the fold scales the filter's channels, not its panels.
    "panels, then a multiply": (lambda d, rng: _onnx_conv_then(d, "mul", 6, rng),
                                dict(skip_optimizations=["conv_mul"], panel_shuffle="armv7"), {}),
    # A batch normalisation kept in the file folds into the filter of its square output.
    "panels, then a batch normalisation": (lambda d, rng: _onnx_conv_then(d, "bn", 5, rng),
                                           dict(skip_optimizations=["conv_bn", "bn_remove"], panel_shuffle="armv7"),
                                           {}),
    # Of a non-square output it becomes a multiply after the filter is laid in panels, which the file
    # keeps, and which folds when the file is converted again.
    "panels, then a batch normalisation of a non-square output": (
        lambda d, rng: _onnx_conv_then(d, "bn", 6, rng), dict(panel_shuffle="armv7"), {}),
    # Two convolutions share a filter laid in panels (their split skipped): converted again, each
    # gets a copy of it in its panels.
    "panels shared by two convolutions": (lambda d, rng: _onnx_conv_then(d, "twice", 6, rng),
                                          dict(skip_optimizations=["shared_const_split"], panel_shuffle="armv7"), {}),
    # Float layers with an activation and no datatype (as the MMdnn importer makes them, and a file
    # of them holds) have no int8 activations to move to uint8.
    "float activations, then activation_datatype uint8": (_mmdnn_conv_relu, {}, dict(activation_datatype="uint8")),
}


@pytest.mark.parametrize("case", CONVERTED_AGAIN)
def test_a_file_converted_again_computes_what_its_source_computes(tmp_path, case):
    import contextlib
    import io
    import oxa_eval
    from lumeta_oxa.optimizer import LumetaOptimizer
    build, first, second = CONVERTED_AGAIN[case]
    rng = np.random.default_rng(31)
    source, shape, reference = build(tmp_path, rng)
    again = tmp_path / "m.oxa"
    x = rng.standard_normal(shape).astype(np.float32)
    with contextlib.redirect_stdout(io.StringIO()):
        again.write_bytes(packforge.LumetaExporter(LumetaOptimizer(source, **first), "m").run())
        for path in (source, str(again)):
            model = oxa_eval.OxaModel(packforge.LumetaExporter(LumetaOptimizer(path, **second), "m").run())
            np.testing.assert_allclose(model.run([x])[0], reference(x), rtol=1e-4, atol=1e-4)
