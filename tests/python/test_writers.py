"""Layer writers of LumetaExporter: each case builds a tiny graph around one node, exports it with
run() and decodes the model with the generated reader: layer type, inputs (by producer name, in
file order) and parameters (name, Shape, data field and values, in file order)."""
import types

import numpy as np
import pytest

from lumeta_oxa import _core

packforge = pytest.importorskip("lumeta_oxa.packforge")
from lumeta_oxa.oxax.Layer import Layer  # noqa: E402
from lumeta_oxa.oxax.Model import Model  # noqa: E402
from lumeta_oxa.oxax.Op import Op  # noqa: E402
from fake_driver import FakeDriver

OPERAND_KEYS = ("x", "y", "scales", "input", "filter", "bias", "A", "B", "mean", "variance", "offset",
                "scale", "epsilon", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")
SOURCES = ("a", "b", "c", "d", "e", "f", "g", "h")


def build(op, **attrs):
    """Sources a..h (model inputs) and the node "n" of `op` reading them."""
    g = _core.NxGraph()
    for s in SOURCES:
        g.add_node(s, op="external", output_shape=[1, 4, 4, 2])
    attrs.setdefault("output_shape", [1, 4, 4, 2])
    g.add_node("n", op=op, **attrs)
    producers = [attrs[k] for k in OPERAND_KEYS if isinstance(attrs.get(k), str)]
    producers += list(attrs.get("values", []))
    for p in producers:
        if p in SOURCES:
            g.add_edge(p, "n")
    return g


def export(g, outputs=("n",), **options):
    driver = FakeDriver(g, _core.TensorDict(), list(SOURCES), list(outputs))
    return bytes(packforge.LumetaExporter(driver, "t", mem_map=False, **options).run())


def tensor_of(t):
    name = t.Name().decode()
    shape = None if t.ShapeIsNone() else [int(v) for v in t.ShapeAsNumpy()] if t.ShapeLength() else []
    if not t.DataStrIsNone():
        return name, shape, "str", [t.DataStr(i).decode() for i in range(t.DataStrLength())]
    for kind in ("I16", "F32", "I32", "I8", "Raw"):
        if not getattr(t, f"Data{kind}IsNone")():
            n = getattr(t, f"Data{kind}Length")()
            return name, shape, kind, [getattr(t, f"Data{kind}")(i) for i in range(n)]
    return name, shape, None, None


def layer_of(layer, names):
    inputs = [names[int(i)] for i in layer.InputsAsNumpy()] if layer.InputsLength() else []
    params = None if layer.ParamsIsNone() else [tensor_of(layer.Params(i)) for i in range(layer.ParamsLength())]
    return {"type": layer.Type(), "inputs": inputs, "params": params,
            "shape": [int(v) for v in layer.ShapeAsNumpy()] if layer.ShapeLength() else []}


def decode(buf):
    m = Model.GetRootAs(buf, 0)
    layers = [m.Layers(i) for i in range(m.LayersLength())]
    names = [l.Name().decode() for l in layers]
    return {n: layer_of(l, names) for n, l in zip(names, layers)}, names, layers


def written(op, **attrs):
    return decode(export(build(op, **attrs)))[0]["n"]


def f32(v):
    return float(np.float32(v))


UNTYPED = ("sin", "cos", "neg", "elu")
UNARY = {"abs": Op.abs, "sqrt": Op.sqrt, "exp": Op.exp, "log": Op.log, "tanh": Op.tanh,
         "sigmoid": Op.sigmoid, "relu": Op.relu, "relu6": Op.relu6, "quant": Op.quant,
         "dequant": Op.dequant, **{u: Op.none for u in UNTYPED}}

# (case id, op, node keys, Op member, inputs by name, params in file order or None for absent)
CASES = [
    *[(f"unary-{op}", op, {"x": "b"}, code, ["b"], None) for op, code in UNARY.items()],
    ("add", "add", {"x": "a", "y": "b"}, Op.add, ["a", "b"], None),
    ("sub-order-kept", "sub", {"x": "c", "y": "a"}, Op.subtract, ["c", "a"], None),
    ("mul", "mul", {"x": "a", "y": "b"}, Op.multiply, ["a", "b"], None),
    ("div", "div", {"x": "b", "y": "a"}, Op.divide, ["b", "a"], None),
    ("pow", "pow", {"x": "a", "y": "b"}, Op.pow, ["a", "b"], None),
    ("add-same-operand", "add", {"x": "a", "y": "a", "activation": "relu"}, Op.add, ["a", "a"], None),
    ("sqr-ignores-y", "sqr", {"x": "b", "y": "c"}, Op.multiply, ["b", "b"], None),
    ("prelu-ignores-y", "prelu", {"x": "a", "scales": "c", "y": "b"}, Op.prelu, ["a", "c"], None),
    ("leaky-relu", "leaky_relu", {"x": "a", "alpha": 0.2}, Op.leaky_relu, ["a"],
     [("alpha", [1], "F32", [f32(0.2)])]),
    ("leaky-relu-numpy-alpha", "leaky_relu", {"x": "a", "alpha": np.float32(0.1)}, Op.leaky_relu, ["a"],
     [("alpha", [1], "F32", [f32(0.1)])]),
    ("swish-int", "swish", {"x": "a", "hard": 1, "beta": 1}, Op.swish, ["a"],
     [("beta", [1], "I16", [1]), ("hard", [1], "I16", [1])]),
    ("swish-mixed", "swish", {"x": "a", "hard": 0, "beta": 1.5}, Op.swish, ["a"],
     [("beta", [1], "F32", [1.5]), ("hard", [1], "I16", [0])]),
    ("rsqrt-default", "rsqrt", {"x": "a"}, Op.rsqrt, ["a"], [("epsilon", [1], "F32", [0.0])]),
    ("rsqrt-eps", "rsqrt", {"x": "a", "epsilon": 1e-12}, Op.rsqrt, ["a"], [("epsilon", [1], "F32", [f32(1e-12)])]),
    ("rsqrt-int-eps", "rsqrt", {"x": "a", "epsilon": 0}, Op.rsqrt, ["a"], [("epsilon", [1], "I16", [0])]),
    ("rsqrt-numpy-eps", "rsqrt", {"x": "a", "epsilon": np.float64(1e-3)}, Op.rsqrt, ["a"],
     [("epsilon", [1], "F32", [f32(1e-3)])]),
    *[(f"reduce-{op}", op, {"input": "b", "axes": [3, 1, 2], "keep_dims": True}, code, ["b"],
       [("keep_dims", [1], "I16", [0]), ("axes", [1, 2, 3], None, None)])
      for op, code in [("sum_reduce", Op.reduce_sum), ("prod_reduce", Op.reduce_product),
                       ("min_reduce", Op.reduce_min), ("mean_reduce", Op.reduce_mean),
                       ("max_reduce", Op.reduce_max)]],
    ("reduce-negative-repeated", "mean_reduce", {"input": "a", "axes": [2, -1, 2]}, Op.reduce_mean, ["a"],
     [("keep_dims", [1], "I16", [0]), ("axes", [-1, 2, 2], None, None)]),
    ("reduce-empty-axes", "sum_reduce", {"input": "a", "axes": []}, Op.reduce_sum, ["a"],
     [("keep_dims", [1], "I16", [0]), ("axes", [], None, None)]),
    ("softmax", "softmax", {"x": "a", "axes": [-1], "beta": 2.0}, Op.softmax, ["a"], [("axes", [-1], None, None)]),
    ("reshape", "reshape", {"input": "a", "shape": [9, 9], "output_shape": [1, 32]}, Op.reshape, ["a"],
     [("shape", [1, 32], None, None)]),
    ("transpose", "transpose", {"input": "a", "axes": [0, 3, 1, 2]}, Op.shuffle, ["a"],
     [("axes", [0, 3, 1, 2], None, None)]),
    # Layers with weights or windows.
    ("conv-full", "conv", {"input": "a", "filter": "b", "bias": "c", "dilation": [2, 2], "stride": [1, 2, 2, 1],
                           "groups": np.int64(2), "head": [0, 1, 1, 0], "tail": [0, 2, 2, 0]}, Op.conv2d,
     ["a", "b", "c"],
     [("activation", [1], "str", ["linear"]), ("groups", [1], "I16", [2]), ("dilations", [1, 2, 2, 1], None, None),
      ("strides", [1, 2, 2, 1], None, None), ("tail", [0, 2, 2, 0], None, None), ("head", [0, 1, 1, 0], None, None)]),
    ("conv-no-bias-half-padding", "conv", {"input": "a", "filter": "b", "dilation": [2.0, 3.0, 9.0], "stride": [2, 2],
                                           "groups": 1, "activation": "relu6", "head": [0, 1, 1, 0]}, Op.conv2d,
     ["a", "b"],
     [("activation", [1], "str", ["relu6"]), ("groups", [1], "I16", [1]), ("dilations", [1, 2, 3, 1], None, None),
      ("strides", [1, 2, 2, 1], None, None)]),
    ("conv-2d-output", "conv", {"input": "a", "filter": "b", "dilation": [1, 1], "stride": [3, 3], "groups": 1,
                                "output_shape": [4, 2]}, Op.conv2d, ["a", "b"],
     [("activation", [1], "str", ["linear"]), ("groups", [1], "I16", [1]), ("dilations", [1, 1], None, None),
      ("strides", [3, 3], None, None)]),
    ("transpose-conv", "transpose_conv", {"input": "a", "filter": "b", "bias": "c", "stride": [2, 2],
                                          "dilation": [1, 2, 2, 1], "groups": 4, "activation": "tanh",
                                          "head": [0, 1], "tail": [0, 2]}, Op.deconv2d, ["a", "b", "c"],
     [("activation", [1], "str", ["tanh"]), ("strides", [1, 2, 2, 1], None, None), ("tail", [0, 2], None, None),
      ("head", [0, 1], None, None)]),
    ("transpose-conv-no-bias", "transpose_conv", {"input": "a", "filter": "b", "stride": [1, 1, 1, 1]},
     Op.deconv2d, ["a", "b"], [("activation", [1], "str", ["linear"]), ("strides", [1, 1, 1, 1], None, None)]),
    ("max-pool-padded", "max_pool", {"input": "a", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1],
                                     "head": [0, 0, 0, 0], "tail": [0, 1, 1, 0], "activation": "relu"},
     Op.pool2d, ["a"],
     [("pooling", [1], "str", ["MAXIMUM"]), ("strides", [1, 2, 2, 1], None, None), ("ksize", [1, 2, 2, 1], None, None),
      ("tail", [0, 1, 1, 0], None, None), ("head", [0, 0, 0, 0], None, None)]),
    # Max pooling writes two-entry lists as they are; only average pooling widens them.
    ("max-pool-as-given", "max_pool", {"input": "a", "size": [3, 3], "stride": [2, 2], "head": [0, 1, 1, 0]},
     Op.pool2d, ["a"],
     [("pooling", [1], "str", ["MAXIMUM"]), ("strides", [2, 2], None, None), ("ksize", [3, 3], None, None)]),
    ("avg-pool-widened", "avg_pool", {"input": "a", "size": [7, 7], "stride": [1, 1], "head": [0, 1], "tail": [0, 1]},
     Op.pool2d, ["a"],
     [("pooling", [1], "str", ["AVERAGE"]), ("strides", [1, 1, 1, 1], None, None), ("ksize", [1, 7, 7, 1], None, None),
      ("tail", [0, 1], None, None), ("head", [0, 1], None, None)]),
    ("avg-pool-odd-length", "avg_pool", {"input": "a", "size": [2, 2, 2], "stride": [1, 1, 1, 1]}, Op.pool2d, ["a"],
     [("pooling", [1], "str", ["AVERAGE"]), ("strides", [1, 1, 1, 1], None, None), ("ksize", [1, 2, 2, 2, 1], None, None)]),
    ("dense", "dense", {"A": "d", "B": "b", "bias": "c"}, Op.dense, ["d", "b", "c"],
     [("activation", [1], "str", ["linear"])]),
    ("linear-relu6", "linear", {"A": "a", "B": "b", "bias": "c", "activation": "relu6"}, Op.linear, ["a", "b", "c"],
     [("activation", [1], "str", ["relu6"])]),
    ("matmul-plain", "matmul", {"A": "b", "B": "a", "transposeA": False, "transposeB": False, "bias": "c",
                                "activation": "relu"}, Op.matmul, ["b", "a"], []),
    ("matmul-a", "matmul", {"A": "a", "B": "b", "transposeA": True, "transposeB": False}, Op.matmul, ["a", "b"],
     [("transpose_a", [1], "str", ["true"])]),
    ("matmul-b", "matmul", {"A": "a", "B": "b", "transposeA": False, "transposeB": True}, Op.matmul, ["a", "b"],
     [("transpose_b", [1], "str", ["true"])]),
    ("matmul-both", "matmul", {"A": "a", "B": "b", "transposeA": True, "transposeB": True}, Op.matmul, ["a", "b"],
     [("transpose_b", [1], "str", ["true"]), ("transpose_a", [1], "str", ["true"])]),
    ("batchnorm", "batch_normalization", {"input": "g", "mean": "a", "variance": "b", "offset": "c", "scale": "d",
                                          "epsilon": "e", "activation": "relu"}, Op.batchnorm,
     ["g", "a", "b", "c", "d", "e"], None),
    ("pad-int", "pad", {"input": "a", "head": [0, 1, 1, 0], "tail": (0, 2, 2, 0), "value": 0}, Op.pad, ["a"],
     [("head", [0, 1, 1, 0], None, None), ("tail", [0, 2, 2, 0], None, None), ("value", [1], "I16", [0])]),
    ("pad-float-fusible", "pad", {"input": "a", "head": [], "tail": [1], "value": 0.0, "fusible": 0}, Op.pad, ["a"],
     [("head", [], None, None), ("tail", [1], None, None), ("value", [1], "F32", [0.0]), ("fusible", [], None, None)]),
    ("pad-numpy-value", "pad", {"input": "a", "head": [0], "tail": [0], "value": np.int32(3)}, Op.pad, ["a"],
     [("head", [0], None, None), ("tail", [0], None, None), ("value", [1], "I16", [3])]),
    ("slice-default-strides", "slice", {"input": "a", "axes": [2, 1], "begin": [0, -3], "end": [4, 5]}, Op.slice, ["a"],
     [("axes", [2, 1], None, None), ("head", [0, -3], None, None), ("tail", [4, 5], None, None),
      ("strides", [1, 1], None, None)]),
    ("slice-strides", "slice", {"input": "a", "axes": [1, 2], "begin": np.array([0, 1]), "end": [4, 5],
                                "strides": [2, 2]}, Op.slice, ["a"],
     [("axes", [1, 2], None, None), ("head", [0, 1], None, None), ("tail", [4, 5], None, None),
      ("strides", [2, 2], None, None)]),
    ("slice-empty", "slice", {"input": "a", "axes": [], "begin": [], "end": []}, Op.slice, ["a"],
     [("axes", [], None, None), ("head", [], None, None), ("tail", [], None, None), ("strides", [], None, None)]),
    ("resize", "resize", {"input": "a", "mode": 1.0, "align_corners": False, "half_pixel_centers": "yes"},
     Op.resize, ["a"],
     [("mode", [1], "I16", [1]), ("align_corners", [1], "I16", [0]), ("half_pixel_centers", [1], "I16", [1])]),
    ("resize-unknown-mode", "resize", {"input": "a", "mode": np.int64(2), "align_corners": 1,
                                       "half_pixel_centers": None}, Op.resize, ["a"],
     [("mode", [1], "I16", [2]), ("align_corners", [1], "I16", [1]), ("half_pixel_centers", [1], "I16", [0])]),
    ("concat", "concat", {"values": ["c", "a", "b", "a"], "axis": np.int64(3)}, Op.concat, ["c", "a", "b", "a"],
     [("axis", [1], "I16", [3])]),
    ("concat-float-negative-axis", "concat", {"values": ["b"], "axis": -1.0}, Op.concat, ["b"],
     [("axis", [1], "I16", [-1])]),
    ("add-n", "add_n", {"values": ["c", "a", "b"], "axis": 1}, Op.none, ["c", "a", "b"], None),
]


@pytest.mark.parametrize("op,attrs,code,inputs,params", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_writer_layer(op, attrs, code, inputs, params):
    layer = written(op, **attrs)
    assert (layer["type"], layer["inputs"], layer["params"]) == (code, inputs, params)
    assert layer["shape"] == list(attrs.get("output_shape", [1, 4, 4, 2]))


@pytest.mark.parametrize("op,attrs", [("sin", {"x": "a"}), ("cos", {"x": "a"}), ("neg", {"x": "a"}),
                                      ("elu", {"x": "a"}), ("add_n", {"values": ["a", "b"]})])
def test_untyped_layers_warn(op, attrs, capsys):
    written(op, **attrs)
    warnings = [l for l in capsys.readouterr().out.splitlines() if l.startswith("WARNING: ")]
    assert len(warnings) == 1 and " n " in warnings[0] and f"op {op}" in warnings[0]


def test_typed_layers_do_not_warn(capsys):
    written("relu", x="a")
    assert "WARNING" not in capsys.readouterr().out


def test_reduction_leaves_node_axes_sorted():
    g = build("max_reduce", input="a", axes=[3, 1, 2])
    export(g)
    assert list(g.nodes["n"]["axes"]) == [1, 2, 3]


def test_alternative_output_name_and_quantisation_fields():
    g = build("quant", x="a", datatype=np.dtype("int8"), quant_scale=np.array([0.5], np.float32),
              zero_point=np.array([-3], np.int64), block=4)
    layers, names, raw = decode(export(g, output_names=["q_out"]))
    layer = raw[names.index("q_out")]
    assert layer.Type() == Op.quant and layer.Datatype() == 0 and layer.Block() == 4
    assert list(layer.ScaleAsNumpy()) == [0.5] and list(layer.ZeroAsNumpy()) == [-3] and layer.Axis() is None


def test_gru_writes_inputs_and_block_only():
    keys = dict(zip(["input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"], "habcdefg"))
    g = build("cudnn_gru", block=12, datatype=np.dtype("float32"), quant_scale=np.array([1.0], np.float32),
              zero_point=np.array([0], np.int32), quant_axis=0, **keys)
    layers, names, raw = decode(export(g, output_names=None))
    layer = raw[names.index("n")]
    assert layers["n"]["inputs"] == list("habcdefg") and layers["n"]["type"] == Op.gru
    assert layer.Block() == 12 and layer.ParamsIsNone() and layer.Datatype() is None
    assert layer.ScaleIsNone() and layer.ZeroIsNone() and layer.Axis() is None


def skipped_producer(op, **attrs):
    """A graph whose node "n" reads "skip", an op no writer handles (so it has no layer)."""
    g = build(op, **attrs)
    g.add_node("skip", op="floor", output_shape=[1])
    g.add_edge("skip", "n")
    return g


@pytest.mark.parametrize("op,attrs,missing", [
    ("relu", {}, "x"),
    ("sub", {"x": "a"}, "y"),
    ("prelu", {"x": "a", "y": "b"}, "scales"),
    ("swish", {"x": "a", "hard": 1}, "beta"),
    ("leaky_relu", {"x": "a"}, "alpha"),
    ("sum_reduce", {"input": "a"}, "axes"),
    ("conv", {"input": "a", "filter": "b", "dilation": [1, 1], "stride": [1, 1]}, "groups"),
    ("dense", {"A": "a", "B": "b"}, "bias"),
    ("matmul", {"A": "a", "B": "b", "transposeA": False}, "transposeB"),
    ("batch_normalization", {"input": "a", "mean": "b", "variance": "c", "offset": "d", "scale": "e"}, "epsilon"),
    ("slice", {"axes": [1], "begin": [0], "end": [1]}, "input"),
    ("resize", {"input": "a", "mode": 0, "align_corners": 0}, "half_pixel_centers"),
])
def test_missing_operand_or_key_is_a_keyerror(op, attrs, missing):
    with pytest.raises(KeyError) as e:
        export(skipped_producer(op, **attrs))
    assert e.value.args[0] == missing


@pytest.mark.parametrize("op,attrs", [
    ("relu", {"x": "skip"}),
    ("conv", {"input": "a", "filter": "b", "bias": "skip", "dilation": [1, 1], "stride": [1, 1], "groups": 1}),
    ("transpose_conv", {"input": "a", "filter": "b", "bias": "skip", "stride": [1, 1]}),
    ("concat", {"values": ["a", "skip"], "axis": 0}),
])
def test_operand_without_a_layer_ends_the_conversion_naming_it(op, attrs):
    with pytest.raises(ValueError, match="^The output 'n' is computed from operators that were not imported$") as e:
        export(skipped_producer(op, **attrs))
    assert "floor (node 'skip': the model file has no layer for it)" in e.value.__notes__[0]


@pytest.mark.parametrize("op,attrs,error", [
    ("conv", {"input": "a", "filter": "b", "dilation": [1], "stride": [1, 1], "groups": 1}, IndexError),
    ("concat", {"values": ["a"], "axis": "three"}, ValueError),
    ("resize", {"input": "a", "mode": 0, "align_corners": np.array([1, 0]), "half_pixel_centers": 0}, ValueError),
    ("leaky_relu", {"x": "a", "alpha": 40000}, ValueError),
])
def test_bad_values_are_refused(op, attrs, error):
    with pytest.raises(error):
        export(build(op, **attrs))


def test_writers_are_reachable_by_name():
    exp = packforge.LumetaExporter(FakeDriver(_core.NxGraph(), {}, [], []), "t")
    b = packforge.BetterBuilder(0)
    off = exp.export_matmul(b, None, {"p": 3, "q": 5}, "mm",
                            {"output_shape": [2, 2], "A": "q", "B": "p", "transposeA": True, "transposeB": True},
                            "alt")
    b.Finish(off)
    layer = Layer.GetRootAs(b.Output(), 0)
    assert layer.Name() == b"alt" and list(layer.InputsAsNumpy()) == [5, 3]
    assert [layer.Params(i).Name() for i in range(layer.ParamsLength())] == [b"transpose_b", b"transpose_a"]


def test_plugin_writer_takes_precedence():
    class Plugin:
        def __init__(self, exporter):
            self.exporter = exporter

        def export_relu(self, builder, graph, layers, name, node, alt_name=None):
            return self.exporter.export_abs(builder, graph, layers, name, node)

    g = build("relu", x="a")
    driver = FakeDriver(g, _core.TensorDict(), list(SOURCES), ["n"])
    plugin = types.SimpleNamespace(LumetaExporter=Plugin)
    buf = bytes(packforge.LumetaExporter(driver, "t", mem_map=False, user_ops=[plugin]).run())
    assert decode(buf)[0]["n"]["type"] == Op.abs


# The keys every layer carries, in the forms besides the usual one: what the layer then holds
# (Block, Datatype, Axis, PanelSize, Shape) or the error, with its text.
KEY_FORMS = [
    ("block-bool", "relu", {"x": "a", "block": True}, (1, None, None, None, [1, 4, 4, 2])),
    ("axis-bool", "relu", {"x": "a", "quant_axis": True}, (None, None, 1, None, [1, 4, 4, 2])),
    ("float64-datatype", "add", {"x": "a", "y": "b", "datatype": np.dtype("float64")},
     (None, 9, None, None, [1, 4, 4, 2])),
    ("empty-shape", "relu", {"x": "a", "output_shape": []}, (None, None, None, None, [])),
    ("const-panel-bool", "constant", {"panel": True, "quant_axis": 2}, (None, 8, 2, 1, [1, 4, 4, 2])),
    ("const-panel-none", "constant", {"panel": None}, (None, 8, None, None, [1, 4, 4, 2])),
    ("block-float", "relu", {"x": "a", "block": 2.5},
     (ValueError, "attribute 'block' holds a float, not a int")),
    ("block-too-large", "add", {"x": "a", "y": "b", "block": 1 << 40},
     (ValueError, "value 1099511627776 of 'block' does not fit in int32")),
    ("datatype-text", "relu", {"x": "a", "datatype": "float32"},
     (ValueError, "attribute 'datatype' holds a str, not a dtype")),
    ("shape-floats", "add", {"x": "a", "y": "b", "output_shape": [1.0, 2.0]},
     (ValueError, "attribute 'output_shape' holds a float list, not a int list")),
    ("operand-int", "relu", {"x": 3}, (ValueError, "attribute 'x' holds a int, not a str")),
    ("second-operand-list", "add", {"x": "a", "y": ["b"]},
     (ValueError, "attribute 'y' holds a str list, not a str")),
    ("scale-text", "relu", {"x": "a", "quant_scale": "s", "zero_point": [1]},
     (TypeError, "'quant_scale' must hold numbers, not a str")),
    ("const-panel-float", "constant", {"panel": 2.0}, (ValueError, "attribute 'panel' holds a float, not a int")),
    ("const-axis-float", "constant", {"quant_axis": 1.5},
     (ValueError, "attribute 'quant_axis' holds a float, not a int")),
]


@pytest.mark.parametrize("op,attrs,expected", [c[1:] for c in KEY_FORMS], ids=[c[0] for c in KEY_FORMS])
def test_common_keys_in_other_forms(op, attrs, expected):
    g = build(op, **attrs)
    tensors = _core.TensorDict()
    if op == "constant":
        tensors["n"] = np.zeros([1, 4, 4, 2], np.float32)
    driver = FakeDriver(g, tensors, list(SOURCES), ["n"])
    exporter = packforge.LumetaExporter(driver, "t", mem_map=False)
    if isinstance(expected[0], type):
        with pytest.raises(expected[0]) as e:
            exporter.run()
        assert str(e.value).splitlines()[0] == expected[1]
        return
    layers, names, raw = decode(bytes(exporter.run()))
    layer = raw[names.index("n")]
    shape = [int(v) for v in layer.ShapeAsNumpy()] if layer.ShapeLength() else []
    assert (layer.Block(), layer.Datatype(), layer.Axis(), layer.PanelSize(), shape) == expected
