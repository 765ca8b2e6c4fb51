"""Homelift: model files of the system's own format read back into the intermediate graph."""
import random

import numpy as np
import pytest

pytest.importorskip("flatbuffers")
from lumeta_oxa import _core  # noqa: E402
from lumeta_oxa.oxax.Datatype import Datatype as DT  # noqa: E402
from lumeta_oxa.homelift import Homelift, layer_types  # noqa: E402
from lumeta_oxa.oxax.Op import Op  # noqa: E402
from oxa_writer import write_model  # noqa: E402


def lift(tmp_path, data, name="m.oxa"):
    path = tmp_path / name
    path.write_bytes(data)
    return Homelift(str(path))


def read(h):
    """Runs the importer `h` and checks the graph it leaves with validate_graph. A node without any
    key is the bare node an operand of a layer type read without effect leaves; it has no op."""
    g, ins, outs = h.run()
    bare = {f"node '{n}' has no op" for n in g if not g.nodes[n]}
    assert [p for p in _core._testing.validate_graph(g, outs) if p not in bare] == []
    return g, ins, outs


def attrs(g, name):
    return dict(g.nodes[name].items())


# ---- the model used by most tests: one layer of every kind the importer reads ----

W = np.arange(-6, 6, dtype=np.int8).reshape(2, 1, 1, 6)
LAYERS = [
    dict(type=Op.input, name="in", shape=[1, 4, 4, 6], params=[("shape", [1, 4, 4, 6])]),          # 0
    dict(type=Op.constant, name="w", shape=[2, 1, 1, 6], params=[("data", None, W)],
         datatype=DT.I8, scale=[0.5, 0.25], zero=[0, 1], axis=0),                                   # 1
    dict(type=Op.constant, name="b", shape=[2], params=[("data", None, np.array([7, -7], np.int32))],
         datatype=DT.I32),                                                                         # 2
    dict(type=Op.conv2d, name="conv", shape=[1, 2, 2, 2], inputs=[0, 1, 2],
         params=[("activation", None, "relu6"), ("groups", None, 1), ("dilations", [1, 2, 2, 1]),
                 ("strides", [1, 2, 2, 1]), ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0])]),        # 3
    dict(type=Op.pool2d, name="pool", shape=[1, 1, 1, 2], inputs=[3],
         params=[("pooling", None, "MAXIMUM"), ("strides", [1, 2, 2, 1]), ("ksize", [1, 2, 2, 1]),
                 ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0])]),                                 # 4
    dict(type=Op.subtract, name="sub", shape=[1, 1, 1, 2], inputs=[4, 3]),                          # 5
    dict(type=Op.multiply, name="sqr", shape=[1, 1, 1, 2], inputs=[5, 5]),                          # 6
    dict(type=Op.rsqrt, name="rs", shape=[1, 1, 1, 2], inputs=[6], params=[("epsilon", None, 0.1)]),  # 7
    dict(type=Op.pad, name="pad", shape=[1, 3, 3, 2], inputs=[7],
         params=[("head", [0, 1, 1, 0]), ("tail", [0, 1, 1, 0]), ("value", None, 0.0), ("fusible", [])]),  # 8
    dict(type=Op.reduce_mean, name="mean", shape=[1, 2], inputs=[8],
         params=[("keep_dims", None, 0), ("axes", [1, 2])]),                                        # 9
    dict(type=Op.concat, name="cat", shape=[1, 4], inputs=[9, 9], params=[("axis", None, -1)]),     # 10
    dict(type=Op.slice, name="sl", shape=[1, 3], inputs=[10],
         params=[("axes", [0, 1]), ("head", [0, 1]), ("tail", [1, 4]), ("strides", [1, 1])]),       # 11
    dict(type=Op.svm_update_kernel, name="ghost", shape=[1, 3], inputs=[11]),                       # 12
    dict(type=Op.matmul, name="mm", shape=[1, 1], inputs=[12, 11], params=[("transpose_b", None, "true")]),  # 13
    dict(type=Op.reshape, name="rsh", shape=[1, 1, 1], inputs=[13], params=[("shape", [1, 1, 1])]),  # 14
    dict(type=Op.shuffle, name="tr", shape=[1, 1, 1], inputs=[14], params=[("axes", [0, 2, 1])]),    # 15
    dict(type=Op.softmax, name="sm", shape=[1, 1, 1], inputs=[15], params=[("axes", [2])]),          # 16
]


def test_every_layer_kind_reads_back(tmp_path):
    h = lift(tmp_path, write_model(LAYERS, inputs=[0], outputs=[16]))
    g, ins, outs = read(h)
    assert (ins, outs) == (["in"], ["sm"])
    assert h.layer_names == {i: ly["name"] for i, ly in enumerate(LAYERS)}
    assert list(g.nodes) == [ly["name"] for ly in LAYERS[:12]] + ["mm", "ghost", "rsh", "tr", "sm"]
    assert attrs(g, "in") == {"op": "external", "shape": [1, 4, 4, 6], "output_shape": [1, 4, 4, 6]}

    w = attrs(g, "w")
    assert list(w) == ["op", "shape", "np_tensor", "output_shape", "dtype", "datatype", "quant_scale", "zero_point",
                       "quant_axis"]
    assert w["np_tensor"].dtype == np.int8 and np.array_equal(w["np_tensor"], W)
    assert w["dtype"] == w["datatype"] == np.int8 and w["quant_axis"] == 0
    assert w["quant_scale"].dtype == np.float32 and list(w["quant_scale"]) == [0.5, 0.25]
    assert list(w["zero_point"]) == [0, 1]
    b = attrs(g, "b")
    assert np.array_equal(b["np_tensor"], [7, -7]) and b["np_tensor"].dtype == np.int32
    assert "quant_scale" not in b and "quant_axis" not in b

    conv = attrs(g, "conv")
    assert conv == {"op": "conv", "input": "in", "filter": "w", "output_shape": [1, 2, 2, 2],
                    "activation": "relu6", "groups": 1, "dilation": [1, 2, 2, 1], "stride": [2, 2],
                    "tail": [0, 1, 1, 0], "head": [0, 0, 0, 0], "bias": "b"}
    assert list(conv)[-1] == "bias" and list(g.predecessors("conv")) == ["in", "w", "b"]
    pool = attrs(g, "pool")
    assert list(pool) == ["input", "size", "stride", "output_shape", "op", "tail", "head"]
    assert pool["op"] == "max_pool" and pool["size"] == [1, 2, 2, 1] and list(pool["tail"]) == [0, 1, 1, 0]

    assert attrs(g, "sub") == {"op": "sub", "x": "pool", "y": "conv", "output_shape": [1, 1, 1, 2]}
    assert attrs(g, "sqr")["x"] == attrs(g, "sqr")["y"] == "sub" and list(g.predecessors("sqr")) == ["sub"]
    rs = attrs(g, "rs")
    assert rs["epsilon"] == pytest.approx(0.1) and rs["epsilon"] == float(np.float32(0.1))
    assert attrs(g, "pad") == {"op": "pad", "input": "rs", "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0],
                               "value": 0.0, "output_shape": [1, 3, 3, 2], "fusible": 1}
    assert attrs(g, "mean") == {"op": "mean_reduce", "input": "pad", "axes": [1, 2], "keep_dims": 0,
                                "output_shape": [1, 2]}
    assert attrs(g, "cat") == {"op": "concat", "values": ["mean", "mean"], "axis": -1, "output_shape": [1, 4]}
    assert attrs(g, "sl") == {"op": "slice", "input": "cat", "axes": [0, 1], "begin": [0, 1], "end": [1, 4],
                              "strides": [1, 1], "output_shape": [1, 3]}
    assert attrs(g, "ghost") == {}  # a type read without effect: a bare node made by the edge
    assert attrs(g, "mm") == {"op": "matmul", "A": "ghost", "B": "sl", "transposeA": False, "transposeB": True,
                              "output_shape": [1, 1]}
    assert attrs(g, "rsh") == {"op": "reshape", "input": "mm", "shape": [1, 1, 1], "output_shape": [1, 1, 1]}
    assert attrs(g, "tr") == {"op": "transpose", "input": "rsh", "axes": [0, 2, 1], "output_shape": [1, 1, 1]}
    assert attrs(g, "sm") == {"op": "softmax", "x": "tr", "axes": [2], "output_shape": [1, 1, 1]}


BASE = [dict(type=Op.input, name="x", shape=[1, 2]),
        dict(type=Op.constant, name="c", shape=[2], params=[("data", None, np.ones(2, np.float32))])]
CONV_PARAMS = [("groups", None, 2), ("activation", None, "linear"), ("strides", [1, 3])]


@pytest.mark.parametrize("layer, want, preds", [
    (dict(type=Op.conv2d, inputs=[0, 1], params=CONV_PARAMS),
     {"op": "conv", "input": "x", "filter": "c", "output_shape": [1, 2], "groups": 2, "activation": "linear",
      "stride": [3]}, ["x", "c"]),
    (dict(type=Op.conv2d, inputs=[0, 1, 1, 0]),
     {"op": "conv", "input": "x", "filter": "c", "output_shape": [1, 2]}, ["x", "c"]),
    (dict(type=Op.pool2d, inputs=[0], params=[("pooling", None, "MAX"), ("head", []), ("alt_input", None, 1)]),
     {"input": "x", "size": None, "stride": None, "output_shape": [1, 2], "op": "avg_pool", "alt_input": "c"}, ["x"]),
    (dict(type=Op.pad, inputs=[0], params=[("head", [0, 1]), ("tail", [1, 0]), ("value", None, 2.5)]),
     {"op": "pad", "input": "x", "head": [0, 1], "tail": [1, 0], "value": 2.5, "output_shape": [1, 2]}, ["x"]),
    (dict(type=Op.pad, inputs=[0], params=[("head", [0]), ("tail", [0]), ("value", None, 0.0), ("f", []), ("g", [])]),
     {"op": "pad", "input": "x", "head": [0], "tail": [0], "value": 0.0, "output_shape": [1, 2]}, ["x"]),
    (dict(type=Op.batchnorm, inputs=[0, 1, 1, 1, 1, 1]),
     {"op": "batch_normalization", "input": "x", "mean": "c", "variance": "c", "offset": "c", "scale": "c",
      "epsilon": "c", "output_shape": [1, 2]}, ["x", "c"]),
    (dict(type=Op.matmul, inputs=[1, 0], params=[]),
     {"op": "matmul", "A": "c", "B": "x", "transposeA": False, "transposeB": False, "output_shape": [1, 2]}, ["c", "x"]),
    (dict(type=Op.divide, inputs=[1, 0, 0]), {"op": "div", "x": "c", "y": "x", "output_shape": [1, 2]}, ["c", "x"]),
    (dict(type=Op.concat, params=[("axis", None, 0)]), {"op": "concat", "values": [], "axis": 0, "output_shape": [1, 2]}, []),
])
def test_layer_variants(tmp_path, layer, want, preds):
    g, _, _ = read(lift(tmp_path, write_model(BASE + [dict(layer, name="n", shape=[1, 2])])))
    assert attrs(g, "n") == want
    assert list(g.predecessors("n")) == preds


def test_a_name_taken_twice_is_refused(tmp_path):
    # (the file refers to layers by number: read by name, the relu would stand for the constant
    # wherever a later layer reads either)
    layers = BASE + [dict(type=Op.relu, name="c", shape=[1, 2], inputs=[0]),
                     dict(type=Op.add, name="s", shape=[1, 2], inputs=[1, 2])]
    with pytest.raises(ValueError, match=r"^layer 2 is named 'c', as layer 1 is: each layer of a model file needs "
                                         r"a name of its own$"):
        lift(tmp_path, write_model(layers)).run()


def test_constants_of_each_stored_type(tmp_path):
    arrays = [np.arange(6, dtype=t).reshape(2, 3) for t in (np.uint8, np.int8, np.int16, np.int32, np.float32)]
    layers = [dict(type=Op.constant, name=f"c{i}", shape=[2, 3], params=[("data", None, a)])
              for i, a in enumerate(arrays)]
    layers[4]["datatype"] = DT.F32
    g, ins, outs = read(lift(tmp_path, write_model(layers)))
    for i, a in enumerate(arrays):
        t = g.nodes[f"c{i}"]["np_tensor"]
        assert t.dtype == a.dtype and np.array_equal(t, a)
        assert g.nodes[f"c{i}"]["dtype"] == a.dtype
    # Without Inputs and Outputs: the external nodes (none here) and the nodes nothing reads.
    assert ins == [] and outs == [f"c{i}" for i in range(5)]


@pytest.mark.parametrize("layer, message", [
    (dict(type=Op.constant, name="c", shape=[2], params=[("data", None, np.ones(2, np.int8))], datatype=DT.F32),
     "datatype F32 but no data"),
    (dict(type=Op.constant, name="c", shape=[2], params=[("data", None, np.ones(2, np.int64).astype(np.int32))],
      datatype=DT.I64), "cannot hold"),
    (dict(type=Op.constant, name="c", shape=[5], params=[("data", [5], np.ones(2, np.float32))]), "do not fit"),
    # The data parameter records a shape of its own that the data fits; the layer's Shape is what
    # the file claims, so the constant is refused rather than read back as a [5] of 2 values.
    (dict(type=Op.constant, name="c", shape=[5], params=[("data", [2], np.ones(2, np.float32))]),
     r"^constant layer 'c' holds 2 values, which do not fit its shape \[5\]$"),
    (dict(type=Op.constant, name="c", shape=[1]), "no data parameter"),
    (dict(type=Op.variable, name="v", shape=[1]), "^variable layer 'v' holds no data parameter$"),
    (dict(type=Op.rsqrt, name="r", shape=[1], inputs=[0]), "no parameter 0"),
    (dict(type=Op.add, name="a", shape=[1], inputs=[0]), "no input 1"),
    (dict(type=Op.conv2d, name="k", shape=[1], inputs=[0, 0], params=[("groups", None, "x")]), "holds no integer"),
])
def test_malformed_layers_are_value_errors(tmp_path, layer, message):
    data = write_model([dict(type=Op.input, name="x", shape=[1]), layer])
    with pytest.raises(ValueError, match=message):
        lift(tmp_path, data).run()


def _quantised(layer_type, shape, **fields):
    layer = dict(type=layer_type, name="q", shape=shape, datatype=DT.I8, **fields)
    if layer_type == Op.constant:
        layer["params"] = [("data", None, np.ones(shape, np.int8))]
    else:
        layer["inputs"] = [0]
    return layer


@pytest.mark.parametrize("layer, message", [
    # a convolution's filter of 8 output channels with 1,000 scales
    (_quantised(Op.constant, [1, 1, 3, 8], scale=[0.1] * 1000, zero=[0], axis=3),
     r"^layer 'q' of shape \[1, 1, 3, 8\] carries 1000 scales along dimension 3 of 8 entries$"),
    (_quantised(Op.relu, [1, 4, 4, 8], scale=[0.1], zero=[0], axis=100),
     r"^layer 'q' of shape \[1, 4, 4, 8\] carries Axis 100, which its 4 dimensions do not have$"),
    (_quantised(Op.relu, [1, 4, 4, 8], scale=[0.1], zero=[]),
     r"carries 1 scale and 0 zero points: a quantised layer carries both$"),
    (_quantised(Op.relu, [1, 4, 4, 3], scale=[0.1, 0.2, 0.3], zero=[0, 1], axis=3),
     r"carries 3 scales and 2 zero points: one zero point per scale, or one for all$"),
    (_quantised(Op.relu, [1, 4, 4, 8], scale=[0.1] * 8, zero=[0]), r"carries 8 scales and no Axis they run along$"),
    (_quantised(Op.constant, [8], scale=[0.1] * 3, zero=[0], axis=3), r"carries 3 scales along dimension 0 of 8"),
    # read: a bias carries its filter's axis; one scale for a whole tensor; one zero point for all
    (_quantised(Op.constant, [3], scale=[0.1, 0.2, 0.3], zero=[0, 0, 0], axis=3), None),
    (_quantised(Op.relu, [1, 4, 4, 8], scale=[0.1], zero=[0], axis=0), None),
    (_quantised(Op.relu, [1, 4, 4, 3], scale=[0.1, 0.2, 0.3], zero=[5], axis=3), None),
])
def test_quantisation_fields_fit_each_other_and_the_shape(tmp_path, layer, message):
    data = write_model([dict(type=Op.input, name="x", shape=[1]), layer])
    if message is None:
        g, _, _ = read(lift(tmp_path, data))
        assert len(g.nodes["q"]["quant_scale"]) == len(layer["scale"])
        return
    with pytest.raises(ValueError, match=message):
        lift(tmp_path, data).run()


# Layer types the file defines that the re-import does not read: refused naming the layer and
# its type, with the bare type code as the key.
@pytest.mark.parametrize("code", [Op.dense, Op.linear, Op.deconv2d, Op.resize, Op.pow, Op.exp, Op.log, Op.prelu,
                                  Op.leaky_relu, Op.swish, Op.quant, Op.dequant])
def test_layer_types_without_a_reader_are_named(tmp_path, code):
    name = next(k for k, v in vars(Op).items() if v == code)
    with pytest.raises(KeyError) as err:
        lift(tmp_path, write_model([dict(type=Op.input, name="x", shape=[1]),
                                    dict(type=code, name="y", shape=[1], inputs=[0])])).run()
    assert err.value.args == (code,)
    assert err.value.__notes__ == ["layer 1 'y' is a %s layer (type code %d), which no reader takes" % (name, code),
                                   "while importing node 'y' (%s)" % name]


def test_dispatch_failures(tmp_path):
    ext = dict(type=Op.input, name="x", shape=[1])
    # The key is the bare number; which layer and which table it came from travel as notes.
    with pytest.raises(KeyError, match="5") as err:
        lift(tmp_path, write_model([ext, dict(type=5, name="y", shape=[1])])).run()
    assert err.value.args == (5,)
    assert "layer 1 'y' has type code 5, which no reader takes" in err.value.__notes__
    h = lift(tmp_path, write_model([ext, dict(type=Op.relu, name="y", shape=[1], inputs=[2]),
                                    dict(type=Op.relu, name="z", shape=[1], inputs=[0])]))
    with pytest.raises(KeyError, match="2") as err:
        h.run()
    assert err.value.args == (2,)
    assert err.value.__notes__[:2] == ["layer number 2 is not among the 2 layers read so far",
                                       "input 0 of layer 'y'"]
    assert list(h.nx_graph.nodes) == ["x"]
    with pytest.raises(FileNotFoundError):
        Homelift(str(tmp_path / "absent.oxa"))
    with pytest.raises(IsADirectoryError):
        Homelift(str(tmp_path))
    # An empty model, and a file with another identifier, are read all the same.
    g, ins, outs = read(lift(tmp_path, write_model([], ident=b"ABCD")))
    assert len(g) == 0 and ins == outs == []


def test_readers_are_methods_taking_a_layer(tmp_path):
    h = lift(tmp_path, write_model(LAYERS[:2] + [dict(type=Op.relu, name="r", shape=[1], inputs=[0])]))
    assert h.op_dict == {code: name for code, name, _ in layer_types()}
    assert h.op_dict[4] == "copy" and h.op_dict[13] == "transpose" and h.op_dict[102] == "batch_normalization"
    assert all(hasattr(h, "import_" + n) for n in h.op_dict.values())
    assert h.model.LayersLength() == 3
    h.create_nodes()
    h.import_abs(layer=h.model.Layers(2))  # the op comes from the method, not the layer's type
    assert h.nx_graph.nodes["r"]["op"] == "abs"
    h.import_sqrt(2)
    assert h.nx_graph.nodes["r"]["op"] == "sqrt"
    with pytest.raises(TypeError):
        h.import_abs(object())
    for index in (3, -1, 2**64):  # positions the model does not hold, however large
        with pytest.raises(IndexError):
            h.import_abs(index)
    with pytest.raises(TypeError):  # a Layer of another file's buffer
        h.import_abs(lift(tmp_path, write_model(LAYERS[:3]), "other.oxa").model.Layers(2))


def test_byte_mutations_never_crash(tmp_path):
    data = bytearray(write_model(LAYERS, inputs=[0], outputs=[16]))
    rng = random.Random(7)
    for _ in range(300):
        m = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            m[rng.randrange(len(m))] = rng.randrange(256)
        if rng.random() < 0.2:
            del m[rng.randrange(len(m)):]
        try:
            read(lift(tmp_path, bytes(m)))  # what reads is a sound graph
        except (ValueError, KeyError):
            pass


def test_driver_reads_oxa_files(tmp_path):
    optimizer = pytest.importorskip("lumeta_oxa.optimizer")
    path = tmp_path / "m.oxa"
    path.write_bytes(write_model(LAYERS, inputs=[0], outputs=[16]))
    o = optimizer.LumetaOptimizer(str(path))
    assert (o.orig_inputs, o.orig_outputs) == (["in"], ["sm"])
    assert np.array_equal(o.tensor_dict["w"], W) and "np_tensor" not in o.dz_nx_graph.nodes["w"]


def test_reader_errors_name_the_layer_in_a_note(tmp_path):
    data = write_model([dict(type=Op.input, name="x", shape=[1]), dict(type=Op.rsqrt, name="r", shape=[1], inputs=[0])])
    with pytest.raises(ValueError, match="^layer 'r' has no parameter 0$") as info:
        lift(tmp_path, data).run()
    assert info.value.__notes__ == ["while importing node 'r' (rsqrt)"]
