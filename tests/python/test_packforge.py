"""The model-file writer: tensor serialisation, the builder, layer assembly, the basic writers,
layer copies, scale validation, plug-in writers and run() end to end, read back with the
generated accessors of lumeta_oxa.oxax."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lumeta_oxa import _core, packforge
from lumeta_oxa.oxax import Layer as oxax_layer
from lumeta_oxa.oxax import Model as oxax_model
from lumeta_oxa.oxax import Tensor as oxax_tensor
from lumeta_oxa.oxax.Datatype import Datatype
from lumeta_oxa.oxax.Op import Op
from fake_driver import FakeDriver

F32 = np.dtype("float32")


def empty_driver():
    return FakeDriver(_core.NxGraph(), {}, [], [])


def model_of(data):
    assert data[4:8] == b"OXAx"
    assert packforge._verify_model(data)
    return oxax_model.Model.GetRootAs(data, 0)


def layers_of(model):
    return [model.Layers(i) for i in range(model.LayersLength())]


def meta_of(model):
    out = []
    for i in range(model.MetaLength()):
        r = model.Meta(i)
        out.append((r.Name().decode(), None if r.Meta() is None else r.Meta().decode(),
                    None if r.DataIsNone() else bytes(r.DataAsNumpy())))
    return out


DATA_FIELDS = ("DataRaw", "DataI8", "DataI16", "DataI32", "DataF32")


def tensor_fields(t):
    """The fields of a Tensor table that are present, as plain Python values."""
    out = {"Name": t.Name().decode()}
    if not t.ShapeIsNone():
        out["Shape"] = list(t.ShapeAsNumpy()) if t.ShapeLength() else []
    if not t.DataStrIsNone():
        out["DataStr"] = [t.DataStr(j).decode() for j in range(t.DataStrLength())]
    for f in DATA_FIELDS:
        if not getattr(t, f + "IsNone")():
            out[f] = getattr(t, f + "AsNumpy")().tolist() if getattr(t, f + "Length")() else []
    return out


def write_tensor(name, shape=None, data=None):
    exporter = packforge.LumetaExporter(empty_driver(), "m")
    b = packforge.BetterBuilder(0)
    off = exporter.export_tensor(b, name, shape, data)
    b.FinishWithFileIdentifierx(off, "OXAx")
    return tensor_fields(oxax_tensor.Tensor.GetRootAs(b.Output(), 0))


# --- tensor serialisation -------------------------------------------------------------------

@pytest.mark.parametrize("shape,data,expected", [
    ([1, 2, 2, 1], None, {"Shape": [1, 2, 2, 1]}),
    (None, "linear", {"Shape": [1], "DataStr": ["linear"]}),
    (None, True, {"Shape": [1], "DataI16": [1]}),
    (None, -7, {"Shape": [1], "DataI16": [-7]}),
    (None, 0.5, {"Shape": [1], "DataF32": [0.5]}),
    (None, np.float64(2.5), {"Shape": [1], "DataF32": [2.5]}),
    (None, [], {"Shape": [0], "DataStr": []}),
    (None, ["a", "bc"], {"Shape": [2], "DataStr": ["a", "bc"]}),
    (None, [1, True, 3], {"Shape": [3], "DataI16": [1, 1, 3]}),
    (None, (0.25, 1.5), {"Shape": [2], "DataF32": [0.25, 1.5]}),
    (None, np.arange(6, dtype=np.float32).reshape(2, 3), {"Shape": [2, 3], "DataF32": [0, 1, 2, 3, 4, 5]}),
    ([6], np.arange(6, dtype=np.float32).reshape(2, 3), {"Shape": [6], "DataF32": [0, 1, 2, 3, 4, 5]}),
    (None, np.arange(6, dtype=np.float32).reshape(2, 3).T, {"Shape": [3, 2], "DataF32": [0, 3, 1, 4, 2, 5]}),
    (None, np.array(3.0, dtype=np.float32), {"Shape": [], "DataF32": [3.0]}),
    (None, np.array([1, 255], dtype=np.uint8), {"Shape": [2], "DataRaw": [1, 255]}),
    (None, np.array([-1, 5], dtype=np.int8), {"Shape": [2], "DataI8": [-1, 5]}),
    (None, np.array([-300, 7], dtype=np.int16), {"Shape": [2], "DataI16": [-300, 7]}),
    (None, np.array([[70000]], dtype=np.int32), {"Shape": [1, 1], "DataI32": [70000]}),
    ([5], "text", {"Shape": [1], "DataStr": ["text"]}),
])
def test_export_tensor_encodings(shape, data, expected):
    assert write_tensor("p", shape, data) == dict(expected, Name="p")


@pytest.mark.parametrize("data,message", [
    ([1, 2.0], "Sequence has inconsistent or unsupported data:"),
    ([1, None], "Sequence has inconsistent or unsupported data:"),
    ([[1], [2]], "Sequence has inconsistent or unsupported data:"),
    (np.float32(1.0), "Unsupported data type:"),
    (np.int64(1), "Unsupported data type:"),
    ({"a": 1}, "Unsupported data type:"),
    (np.zeros(2, dtype=bool), "Numpy NDArray has unsupported type:"),
    (np.zeros(2, dtype=np.float16), "Numpy NDArray has unsupported type:"),
    (np.zeros(2, dtype=">f4"), "Numpy NDArray has unsupported type:"),
])
def test_export_tensor_refuses_unsupported_data_with_two_arguments(data, message):
    with pytest.raises(ValueError) as err:
        write_tensor("p", None, data)
    assert err.value.args[0] == message
    assert len(err.value.args) == 2


@pytest.mark.parametrize("shape,data", [
    (None, np.zeros(3, dtype=np.int64)),
    (None, np.zeros(3, dtype=np.float64)),
    (None, np.zeros(3, dtype=np.uint16)),
    (None, 40000),
    (None, [1, -40000]),
    ([2 ** 31], None),
])
def test_export_tensor_refuses_before_writing(shape, data):
    # Unstorable arrays and integers outside int16 / int32 never wrap and leave no bytes behind.
    exporter = packforge.LumetaExporter(empty_driver(), "m")
    b = packforge.BetterBuilder(0)
    with pytest.raises(ValueError):
        exporter.export_tensor(b, "p", shape, data)
    assert b.Offset() == 0


def test_finish_writes_identifier_after_root_offset():
    b = packforge.BetterBuilder(0)
    name = b.CreateString("x")
    oxax_layer.LayerStart(b)
    oxax_layer.LayerAddName(b, name)
    root = oxax_layer.LayerEnd(b)
    b.FinishWithFileIdentifierx(root, "OXAx")
    out = b.Output()
    assert out[4:8] == b"OXAx" and len(out) % 4 == 0
    assert int.from_bytes(out[0:4], "little") < len(out)


@pytest.mark.parametrize("fid", [None, "OXA", "OXAxx"])
def test_finish_refuses_identifier_not_of_four_chars(fid):
    b = packforge.BetterBuilder(0)
    s = b.CreateString("x")
    with pytest.raises(ValueError, match="fid must be 4 chars"):
        b.FinishWithFileIdentifierx(s, fid)


@pytest.mark.parametrize("misuse", [
    lambda b: (b.StartObject(2), b.CreateString("x")),
    lambda b: b.EndObject(),
    lambda b: b.EndVector(0),
    lambda b: (b.StartObject(2), b.PrependInt32Slot(5, 1, 0)),
    lambda b: b.PrependUOffsetTRelative(10 ** 6),
    lambda b: (b.StartVector(4, 1, 4), b.StartObject(1)),
    lambda b: b.PrependInt16(40000),
    lambda b: b.Output(),
])
def test_builder_misuse_is_a_value_error_not_a_crash(misuse):
    with pytest.raises(ValueError):
        misuse(packforge.BetterBuilder(0))


def test_type_and_dtype_tables():
    assert len(packforge.type_flags) == 10 and len(packforge.dtype_flags) == 10
    assert packforge.dtype_flags[np.dtype("float32")] == Datatype.F32
    assert packforge.dtype_flags[np.dtype("uint8")] == Datatype.U8
    assert np.dtype("bool") not in packforge.type_flags


# --- layer assembly and the basic writers ---------------------------------------------------

def write_layer(fn):
    """Calls fn(exporter, builder) -> layer offset and reads the finished layer back."""
    exporter = packforge.LumetaExporter(empty_driver(), "m")
    b = packforge.BetterBuilder(0)
    off = fn(exporter, b)
    b.FinishWithFileIdentifierx(off, "OXAx")
    return oxax_layer.Layer.GetRootAs(b.Output(), 0)


def assembled(node, inputs=False, params=False):
    def fn(ex, b):
        name = b.CreateString("n")
        oxax_layer.LayerStartShapeVector(b, 2)
        b.PrependInt32(4)
        b.PrependInt32(1)
        shape = b.EndVector(2)
        kw = {}
        if params:
            t = ex.export_tensor(b, "axes", [1, 2])
            oxax_layer.LayerStartParamsVector(b, 1)
            b.PrependUOffsetTRelative(t)
            kw["params"] = b.EndVector(1)
        if inputs:
            oxax_layer.LayerStartInputsVector(b, 2)
            b.PrependUint32(7)
            b.PrependUint32(3)
            kw["inputs"] = b.EndVector(2)
        return ex.generate_layer(b, node, Op.add, name, shape, **kw)
    return write_layer(fn)


def test_generate_layer_optional_fields_present_versus_absent():
    bare = assembled({"op": "add", "output_shape": [1, 4]})
    assert (bare.Type(), bare.Name(), list(bare.ShapeAsNumpy())) == (Op.add, b"n", [1, 4])
    assert bare.InputsIsNone() and bare.ParamsIsNone()
    assert (bare.Block(), bare.Datatype(), bare.Axis(), bare.PanelSize()) == (None, None, None, None)
    assert bare.ScaleIsNone() and bare.ZeroIsNone()

    full = assembled({"op": "add", "output_shape": [1, 4], "block": 0, "quant_axis": 0,
                      "datatype": np.dtype("int8"),
                      "quant_scale": np.array([0.5, 0.1], dtype=np.float64),
                      "zero_point": np.array([3, -2], dtype=np.int64)}, inputs=True, params=True)
    # Values equal to a schema default are stored all the same.
    assert (full.Block(), full.Axis(), full.Datatype()) == (0, 0, Datatype.I8)
    assert list(full.InputsAsNumpy()) == [3, 7]
    assert full.Params(0).Name() == b"axes" and list(full.Params(0).ShapeAsNumpy()) == [1, 2]
    assert full.ScaleAsNumpy().dtype == np.float32
    assert full.ScaleAsNumpy().tolist() == pytest.approx([0.5, 0.1])
    assert full.ZeroAsNumpy().tolist() == [3, -2]


def test_generate_layer_writes_scale_and_zero_only_as_a_pair():
    half = assembled({"output_shape": [1], "quant_scale": np.array([0.5], np.float32), "quant_axis": 3})
    assert half.ScaleIsNone() and half.ZeroIsNone() and half.Axis() == 3


@pytest.mark.parametrize("node,error", [
    ({"output_shape": [1], "datatype": np.dtype("bool")}, KeyError),
    ({"output_shape": [1], "block": 2 ** 31}, ValueError),
    ({"output_shape": [1], "quant_scale": np.array([1.0], np.float32),
      "zero_point": np.array([2 ** 40])}, ValueError),
])
def test_generate_layer_checks_before_it_starts_the_table(node, error):
    exporter = packforge.LumetaExporter(empty_driver(), "m")
    b = packforge.BetterBuilder(0)
    name = b.CreateString("n")
    shape = b.CreateNumpyVector(np.array([1], dtype=np.int32))
    with pytest.raises(error):
        exporter.generate_layer(b, node, Op.add, name, shape)
    b.CreateString("the builder is still usable")


def test_constant_writer_converts_float64_and_writes_panel_and_quantisation():
    tensors = {"w": np.array([[1.5, 2.5]], dtype=np.float64)}
    driver = FakeDriver(_core.NxGraph(), tensors, [], [])
    node = {"op": "constant", "output_shape": [1, 2], "panel": 8, "block": 4, "datatype": np.dtype("int8"),
            "quant_scale": np.array([0.5], np.float32), "zero_point": np.array([1]), "quant_axis": 1}
    layer = write_layer(lambda ex, b: ex.export_constant(b, driver, {}, "w", node, "alias"))
    assert driver.tensor_dict["w"].dtype == F32
    assert (layer.Type(), layer.Name(), layer.Datatype(), layer.PanelSize()) == (Op.constant, b"w", Datatype.F32, 8)
    assert layer.Block() is None and layer.InputsIsNone()
    assert (layer.ZeroAsNumpy().tolist(), layer.Axis()) == ([1], 1)
    data = tensor_fields(layer.Params(0))
    assert data == {"Name": "data", "Shape": [1, 2], "DataF32": [1.5, 2.5]}


@pytest.mark.parametrize("panel", [0, None])
def test_constant_without_panel(panel):
    node = {"op": "constant", "output_shape": [2]}
    if panel is not None:
        node["panel"] = panel
    driver = FakeDriver(_core.NxGraph(), {"c": np.array([1, 2], np.int32)}, [], [])
    layer = write_layer(lambda ex, b: ex.export_constant(b, driver, {}, "c", node))
    assert layer.PanelSize() is None and layer.Datatype() == Datatype.I32


@pytest.mark.parametrize("dtype", [np.float16, np.bool_])
def test_constant_of_a_type_the_file_cannot_hold_is_the_tensor_value_error(dtype):
    g = _core.NxGraph()
    g.add_node("c", op="constant", output_shape=[2])
    g.add_node("o", op="relu", x="c", output_shape=[2])
    g.add_edge("c", "o")
    driver = FakeDriver(g, {"c": np.zeros(2, dtype)}, [], ["o"])
    with pytest.raises(ValueError) as e:
        packforge.LumetaExporter(driver, "net", mem_map=False).run()
    assert e.value.args == ("Numpy NDArray has unsupported type:", np.dtype(dtype))
    assert e.value.__notes__ == ["while writing node 'c' (constant)"]


def test_variable_keeps_its_value_type_and_refuses_float64():
    driver = FakeDriver(_core.NxGraph(), {"v": np.zeros((1, 2), np.float64)}, [], [])
    with pytest.raises(ValueError, match="Tensor data is unsupported"):
        write_layer(lambda ex, b: ex.export_variable(b, driver, {}, "v", {"output_shape": [1, 2]}))
    driver.tensor_dict["v"] = np.zeros((1, 2), np.uint8)
    layer = write_layer(lambda ex, b: ex.export_variable(b, driver, {}, "v", {"output_shape": [1, 2], "block": 3}, "x"))
    assert (layer.Type(), layer.Name(), layer.Block()) == (Op.variable, b"v", 3)
    assert "DataRaw" in tensor_fields(layer.Params(0))


@pytest.mark.parametrize("alt,name", [(None, b"in"), ("", b"in"), ("image", b"image")])
def test_model_input_layer_names_and_shape_parameter(alt, name):
    node = {"op": "external", "output_shape": [1, 8, 8, 3]}
    layer = write_layer(lambda ex, b: ex.export_external(b, empty_driver(), {}, "in", node, alt))
    assert (layer.Type(), layer.Name()) == (Op.input, name)
    assert tensor_fields(layer.Params(0)) == {"Name": "shape", "Shape": [1, 8, 8, 3]}


def test_copy_layer_lists_target_before_source_and_drops_quantisation():
    node = {"op": "copy", "input": "src", "target": "tgt", "output_shape": [1, 4], "block": 9,
            "datatype": np.dtype("int8"), "quant_scale": np.array([1.0], np.float32), "zero_point": np.array([0])}
    layer = write_layer(lambda ex, b: ex.export_copy(b, empty_driver(), {"src": 4, "tgt": 1}, "c", node))
    assert list(layer.InputsAsNumpy()) == [1, 4] and layer.Block() == 9
    assert layer.Datatype() is None and layer.ScaleIsNone()
    with pytest.raises(KeyError):
        write_layer(lambda ex, b: ex.export_copy(b, empty_driver(), {"src": 4}, "c", node))


@pytest.mark.parametrize("array,shape", [
    (np.arange(6, dtype=np.int32).reshape(2, 3), [2, 3]),
    (np.array(4.0), []),
])
def test_external_constant_is_float32_without_datatype(array, shape):
    before = array.copy()
    layer = write_layer(lambda ex, b: ex.export_external_constant(b, "ext", array))
    assert (layer.Type(), layer.Name(), layer.Datatype(), layer.Block()) == (Op.constant, b"ext", None, None)
    assert (list(layer.ShapeAsNumpy()) if layer.ShapeLength() else []) == shape
    assert tensor_fields(layer.Params(0))["DataF32"] == array.astype(np.float32).ravel().tolist()
    assert np.array_equal(array, before) and array.dtype == before.dtype


# --- copies and scale validation ------------------------------------------------------------

def copy_driver():
    g = _core.NxGraph()
    g.add_node("a", op="external", output_shape=[1, 4])
    g.add_node("b", op="external", output_shape=[1, 4])
    g.add_node("k", op="constant", output_shape=[1, 4])
    g.add_node("k2", op="constant", output_shape=[4])
    g.add_node("r", op="relu", output_shape=[1, 4], x="a")
    g.add_edge("a", "r")
    return FakeDriver(g, {"k": np.ones((1, 4), np.float32), "k2": np.ones(4, np.float32)}, ["a", "b"], ["r"])


def test_run_leaves_the_plain_dict_entries_it_did_not_replace():
    # Entries the core holds as a tag only (text, objects) or as a copy (a strided view) come back
    # as the caller's own arrays, not as empty or copied ones.
    g = _core.NxGraph()
    g.add_node("in", op="external", output_shape=[1, 4])
    g.add_node("r", op="relu", x="in", output_shape=[1, 4])
    g.add_edge("in", "r")
    kept = {"labels": np.array(["cat", "dog"]), "objects": np.array([{"a": 1}, None], dtype=object),
            "strided": np.arange(6.0)[::2]}
    d = FakeDriver(g, dict(kept), ["in"], ["r"])
    packforge.LumetaExporter(d, "m").run()
    assert all(d.tensor_dict[k] is v for k, v in kept.items())


def test_add_copy_accepts_and_refuses_pairs(capsys):
    d = copy_driver()
    ex = packforge.LumetaExporter(d, "m", copy_layers=[
        ("zz", "k"), ("a", "zz"), ("a", "r"), ("a", "k2"), ("a", "k"), ("r", "k"), ("a", "b")])
    ex.add_copy()
    assert capsys.readouterr().out.splitlines() == [
        "Unable to add copy for zz, it does not exist in the graph",
        "Unable to add copy for zz, it does not exist in the graph",
        "Unable to add copy for r, target is not a constant or external",
        "Unable to add copy for a, shape mistmatch",
        "Unable to add copy for k, target is not a constant or external",
    ]
    g = d.dz_nx_graph
    assert g.nodes["k"]["op"] == "variable" and g.nodes["b"]["op"] == "variable"
    assert np.array_equal(d.tensor_dict["k"], np.zeros((1, 4), np.float32))
    assert ex.save_layers == ["k", "b"]
    copy = g.nodes["lx_a_copy"]
    assert (copy["op"], copy["input"], copy["target"], copy["output_shape"]) == ("copy", "a", "b", [1, 4])
    assert ("a", "lx_a_copy") in g.out_edges("a") and g.in_edges("lx_a_copy") == [("a", "lx_a_copy")]


@pytest.mark.parametrize("scales,message", [
    (np.array([0.5, np.nan], F32), "Model contains NaN/Inf scale values"),
    (np.array([np.inf], F32), "Model contains NaN/Inf scale values"),
    (np.array([-1.0, np.nan], F32), "Model contains NaN/Inf scale values"),
    (np.array([0.5, -0.25], F32), "Model contains negative scale values"),
    (np.array([0.0], F32), None),
    # Scales given as Python lists and numbers rather than arrays.
    ([0.5, float("nan")], "Model contains NaN/Inf scale values"),
    ([-1.0, float("inf")], "Model contains NaN/Inf scale values"),
    ([1, -2], "Model contains negative scale values"),
    (float("-inf"), "Model contains NaN/Inf scale values"),
    (-0.5, "Model contains negative scale values"),
    (-3, "Model contains negative scale values"),
    ([2, 0], None),
    (0.25, None),
])
def test_validate_model(scales, message):
    d = copy_driver()
    d.dz_nx_graph.nodes["r"]["quant_scale"] = scales
    ex = packforge.LumetaExporter(d, "m")
    if message is None:
        ex.validate_model()
    else:
        with pytest.raises(ValueError, match=message):
            ex.validate_model()


@pytest.mark.parametrize("scales, zeros, axis, misfit", [
    (3, 3, 1, "3 entries along axis 1, of extent 4"),
    (4, 4, None, "4 entries without an axis"),
    (4, 1, 2, "4 entries along axis 2, outside the 2 dimensions"),
    (4, 2, 1, "4 scales with 2 zero points"),
    (4, 1, 1, None),
    (1, 1, 7, None),   # one scale: the axis is without effect
])
def test_a_layer_whose_quantisation_does_not_fit_its_shape_is_refused_naming_it(scales, zeros, axis, misfit):
    d = copy_driver()  # "r" is a relu of shape [1, 4]
    node = d.dz_nx_graph.nodes["r"]
    node["datatype"], node["quant_scale"], node["zero_point"] = np.int8, np.full(scales, 0.5, F32), np.zeros(zeros, np.int8)
    if axis is not None:
        node["quant_axis"] = axis
    ex = packforge.LumetaExporter(d, "m")
    if misfit is None:
        ex.validate_model()
        return
    message = "^The layer 'r' \\(relu\\) of shape \\[1, 4\\] cannot hold its quantisation: %s$" % misfit
    with pytest.raises(ValueError, match=message):
        ex.validate_model()
    with pytest.raises(ValueError, match=message):
        packforge.LumetaExporter(d, "m").run()


# --- run end to end ---------------------------------------------------------------------------

class AddPlugin:
    """A plug-in writer for op "add", written with the generated builder functions."""

    def __init__(self, exporter):
        self.exporter = exporter
        self.calls = []

    def export_add(self, builder, graph, layers, name, node, alt_name=None):
        self.calls.append((name, alt_name))
        layer_name = builder.CreateString(alt_name or name)
        shape = builder.CreateNumpyVector(np.array(node["output_shape"], dtype=np.int32))
        oxax_layer.LayerStartInputsVector(builder, 2)
        builder.PrependUint32(layers[node["y"]])
        builder.PrependUint32(layers[node["x"]])
        inputs = builder.EndVector()
        return self.exporter.generate_layer(builder, node, Op.add, layer_name, shape, inputs=inputs)


class PluginModule:
    LumetaExporter = AddPlugin


class OtherPluginModule:
    class LumetaExporter:
        def __init__(self, exporter):
            pass

        def export_add(self, *args):
            raise AssertionError("the first plug-in that has the writer wins")


def model_driver():
    """in (external), w (float64 constant), s = add(in, w), u (no writer), out = add(s, in)."""
    g = _core.NxGraph()
    g.add_node("in", op="external", output_shape=[1, 4], datatype=F32)
    g.add_node("w", op="constant", output_shape=[1, 4], quant_scale=np.array([0.5], np.float32),
               zero_point=np.array([0]))
    g.add_node("s", op="add", x="in", y="w", output_shape=[1, 4], datatype=F32)
    g.add_node("u", op="cast", x="s", output_shape=[1, 4])
    g.add_node("out", op="add", x="s", y="in", output_shape=[1, 4], datatype=F32)
    for u, v in [("in", "s"), ("w", "s"), ("s", "u"), ("s", "out"), ("in", "out")]:
        g.add_edge(u, v)
    tensors = _core.TensorDict()
    tensors["w"] = np.array([[1, 2, 3, 4]], np.float64)
    return FakeDriver(g, tensors, ["in"], ["out", "s"])


def test_run_end_to_end_with_plugin_writers_and_external_constants(capsys):
    d = model_driver()
    ex = packforge.LumetaExporter(d, "net", user_ops=[object(), PluginModule, OtherPluginModule],
                                  ext_constants={"e1": np.ones((2, 2), np.int32), "s": np.zeros(1), "e2": np.zeros(3)})
    data = ex.run()
    out = capsys.readouterr().out
    assert "WARNING: Unable to add s to OXA, name already in use." in out
    assert "WARNING: unsupported op cast" in out
    assert "Used Greedy Planning" in out or "Used Largest First Planning" in out
    assert d.optimize_calls == 1 and len(ex.user_ops) == 2
    m = model_of(data)
    names = [l.Name().decode() for l in layers_of(m)]
    assert names == ["e1", "e2", "in", "w", "s", "out"]
    types = [l.Type() for l in layers_of(m)]
    assert types == [Op.constant, Op.constant, Op.input, Op.constant, Op.add, Op.add]
    assert list(m.Layers(4).InputsAsNumpy()) == [2, 3] and list(m.Layers(5).InputsAsNumpy()) == [4, 2]
    assert (m.Name(), m.BlockSize(), m.LabelsIsNone()) == (b"net", 1024, True)
    assert m.Creator().startswith(b"LumetaRT ") and m.Creator().endswith(b" for Python")
    assert m.BlockCount() >= 1
    assert list(m.InputsAsNumpy()) == [2] and list(m.OutputsAsNumpy()) == [5, 4]
    assert meta_of(m) == [("image_normalization", "none", None), ("outputs", "out\ns", None)]
    assert ex.input_names == ["in"] and ex.output_names == ["out", "s"]
    assert d.tensor_dict["w"].dtype == F32
    blocks = [m.Layers(i).Block() for i in range(6)]
    assert blocks[:2] == [None, None] and blocks[3] is None and None not in (blocks[2], blocks[4], blocks[5])
    assert ex.user_ops[0].calls == [("s", None), ("out", None)]


def test_run_with_aliases_labels_and_planning_off(capsys):
    d = model_driver()
    ex = packforge.LumetaExporter(d, "net", mem_map=False, labels=[], user_ops=[PluginModule],
                                  input_names=["image"], normalization="unsigned")
    m = model_of(ex.run())
    assert m.BlockCount() is None and m.BlockSize() is None
    assert not m.LabelsIsNone() and m.LabelsLength() == 0
    assert all(l.Block() is None for l in layers_of(m))
    assert m.Layers(0).Name() == b"image"
    # Only an input name was accepted, yet every output gets its alias, last output first.
    assert meta_of(m) == [("alias_s", None, bytes([2, 0, 0, 0])), ("alias_out", None, bytes([3, 0, 0, 0])),
                          ("image_normalization", "unsigned", None), ("outputs", "out\ns", None)]
    assert "Saving" not in capsys.readouterr().out


def test_run_alternative_output_names_and_refusals(capsys):
    d = model_driver()
    ex = packforge.LumetaExporter(d, "net", user_ops=[PluginModule], output_names=["y0", "y1"],
                                  labels=["cat", "dog"], opt_map=False)
    m = model_of(ex.run())
    assert [l.Name().decode() for l in layers_of(m)] == ["in", "w", "y1", "y0"]
    assert ex.user_ops[0].calls == [("s", "y1"), ("out", "y0")]
    assert [m.Labels(i) for i in range(2)] == [b"cat", b"dog"]
    assert [r[0] for r in meta_of(m)] == ["alias_s", "alias_out", "image_normalization", "outputs"]
    assert meta_of(m)[3][1] == "y0\ny1"

    d = model_driver()
    ex = packforge.LumetaExporter(d, "net", user_ops=[PluginModule], input_names=["a", "w", "s"])
    m = model_of(ex.run())
    assert capsys.readouterr().out.count("Using default.") == 2
    assert m.Layers(0).Name() == b"in" and m.MetaLength() == 2


def test_nodes_a_plugin_writer_removes_are_not_written(capsys):
    class RemovingPlugin:
        class LumetaExporter(AddPlugin):
            def export_add(self, builder, graph, layers, name, node, alt_name=None):
                if graph.dz_nx_graph.has_node("u"):  # written after s, before out
                    graph.dz_nx_graph.remove_node("u")
                return super().export_add(builder, graph, layers, name, node, alt_name)

    ex = packforge.LumetaExporter(model_driver(), "net", user_ops=[RemovingPlugin])
    m = model_of(ex.run())
    assert [layer.Name().decode() for layer in layers_of(m)] == ["in", "w", "s", "out"]
    assert ex.user_ops[0].calls == [("s", None), ("out", None)]
    assert "unsupported op" not in capsys.readouterr().out


def test_run_writes_copy_after_its_target():
    # The target sits a generation deeper than the copy node in topological order (no edge
    # links them); the copy layer must still come after it.
    g = _core.NxGraph()
    g.add_node("x", op="external", output_shape=[1, 2])
    g.add_node("m", op="floor", x="x", output_shape=[1, 2])  # no writer: no layer
    g.add_node("state", op="external", output_shape=[1, 2])
    g.add_edge("x", "m")
    g.add_edge("m", "state")
    d = FakeDriver(g, {}, ["x", "state"], ["x"])
    ex = packforge.LumetaExporter(d, "m", copy_layers=[("x", "state")])
    m = model_of(ex.run())
    names = [l.Name().decode() for l in layers_of(m)]
    assert names == ["x", "state", "lx_x_copy"]
    assert list(m.Layers(2).InputsAsNumpy()) == [1, 0]
    assert m.Layers(1).Type() == Op.variable
    assert ex.save_layers == ["state"]


def test_run_reports_errors_as_exceptions():
    d = model_driver()
    d.dz_nx_graph.nodes["s"]["quant_scale"] = np.array([np.nan], np.float32)
    with pytest.raises(ValueError, match="NaN/Inf"):
        packforge.LumetaExporter(d, "net", user_ops=[PluginModule]).run()

    d = model_driver()  # "u" has no writer, so it has no layer for "out" to read
    d.dz_nx_graph.nodes["out"]["y"] = "u"
    d.dz_nx_graph.add_edge("u", "out")
    with pytest.raises(ValueError, match="^The output 'out' is computed from operators that were not imported$") as e:
        packforge.LumetaExporter(d, "net", user_ops=[PluginModule]).run()
    assert "cast (node 'u': the model file has no layer for it)" in e.value.__notes__[0]

    class BadPlugin:
        class LumetaExporter:
            def __init__(self, exporter):
                pass

            def export_add(self, builder, graph, layers, name, node):
                builder.StartObject(3)
                return 4

    with pytest.raises(ValueError, match="still open"):
        packforge.LumetaExporter(model_driver(), "net", user_ops=[BadPlugin]).run()

    class StringPlugin:  # returns a string where a Layer table belongs
        class LumetaExporter:
            def __init__(self, exporter):
                pass

            def export_add(self, builder, graph, layers, name, node):
                return builder.CreateString("not a layer")

    with pytest.raises(ValueError, match="verification"):
        packforge.LumetaExporter(model_driver(), "net", user_ops=[StringPlugin]).run()


def test_plugin_writer_takes_precedence_over_a_built_in_one():
    class ConstantPlugin:
        class LumetaExporter:
            def __init__(self, exporter):
                self.exporter = exporter

            def export_constant(self, builder, graph, layers, name, node):
                # Delegates to the built-in writer under another name.
                return self.exporter.export_external(builder, graph, layers, name, node, "via_plugin")

    m = model_of(packforge.LumetaExporter(model_driver(), "net", user_ops=[ConstantPlugin, PluginModule]).run())
    assert m.Layers(1).Name() == b"via_plugin" and m.Layers(1).Type() == Op.input


class _ListItems(dict):
    def items(self):
        return [["e1", np.zeros(2)]]


@pytest.mark.parametrize("ext, named", [
    (_ListItems(e1=None), "['e1', array("),            # items() yielding lists, not pairs
    ({"e1": [1.0, 2.0]}, "external constant e1"),       # a value that is no array
])
def test_external_constants_of_the_wrong_shape_are_type_errors(ext, named):
    with pytest.raises(TypeError) as err:
        packforge.LumetaExporter(model_driver(), "net", ext_constants=ext).run()
    assert named in str(err.value)


def test_constructor_options_and_arity():
    d = empty_driver()
    ex = packforge.LumetaExporter(d, "m")
    assert (ex.mem_map, ex.opt_map, ex.save_map, ex.save_layers, ex.copy_layers) == (True, True, None, [], [])
    assert (ex.svm, ex.ext_constants, ex.labels, ex.normalization, ex.user_ops) == (None, None, None, "none", [])
    with pytest.raises(TypeError):
        packforge.LumetaExporter(*([d] + [None] * 14))
    assert callable(ex.export_constant) and callable(ex.export_copy)


_SMALL = st.integers(-5, 40)
_INTS = st.integers(-2 ** 70, 2 ** 70)
_BUILDER_CALLS = st.one_of(
    st.tuples(st.just("StartObject"), _SMALL),
    st.tuples(st.just("EndObject")),
    st.tuples(st.just("StartVector"), _SMALL, _SMALL, _SMALL),
    st.tuples(st.just("EndVector"), _SMALL),
    st.tuples(st.just("EndVector")),
    st.tuples(st.just("CreateString"), st.text(max_size=5)),
    st.tuples(st.just("PrependInt32"), _INTS),
    st.tuples(st.just("PrependFloat64"), st.floats()),
    st.tuples(st.just("PrependInt16Slot"), _SMALL, _INTS, _SMALL),
    st.tuples(st.just("PrependUOffsetTRelativeSlot"), _SMALL, _INTS, _SMALL),
    st.tuples(st.just("PrependUOffsetTRelative"), _INTS),
    st.tuples(st.just("PrependSOffsetTRelative"), _INTS),
    st.tuples(st.just("FinishWithFileIdentifierx"), _INTS, st.sampled_from(["OXAx", "ab", None])),
    st.tuples(st.just("Output")),
)


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(_BUILDER_CALLS, max_size=30))
def test_any_sequence_of_builder_calls_fails_cleanly(calls):
    # What a plug-in may do with the builder: misuse is an exception, never a crash.
    b = packforge.BetterBuilder(0)
    for name, *args in calls:
        try:
            getattr(b, name)(*args)
        except (ValueError, TypeError, OverflowError):
            pass


def test_creator_names_the_engine_binding_once_it_can_be_imported(monkeypatch):
    import sys
    import types
    import lumeta_oxa
    from lumeta_oxa import _engine
    monkeypatch.delitem(sys.modules, "lumeta.rt", raising=False)
    assert _engine.version() == lumeta_oxa.__version__ == _engine.version()  # the failure is kept
    rt = types.ModuleType("lumeta.rt")
    rt.version = lambda: "9.8.7"
    monkeypatch.setitem(sys.modules, "lumeta.rt", rt)
    m = model_of(packforge.LumetaExporter(model_driver(), "net").run())
    assert m.Creator() == b"LumetaRT 9.8.7 for Python"


@pytest.mark.parametrize("n", [300, 2900])
def test_small_and_large_files_compute_the_model(n):
    """A file below 32 MiB is copied out of the builder's pooled buffer into a bytes object of its
    size; one of 32 MiB or more (2900 x 2900 float weights) is written into the bytes object run()
    returns, moved to its front and cut to size. Either computes the model (numpy's reading of
    the TFLite file), and a second conversion, which reuses the first one's buffers, gives the
    same bytes."""
    import contextlib
    import io
    import oxa_eval
    import tflite_ref
    from lumeta_oxa import optimizer
    from test_tflite_weighted import build, const, f32
    fc = ("FullyConnectedOptions", {"FusedActivationFunction": 0})
    model = build({"x": [1, n], "w": const(f32([n, n], 5) * np.float32(0.01)), "b": const(f32([n], 6)),
                   "y": [1, n]}, [("FULLY_CONNECTED", ["x", "w", "b"], ["y"], fc)])

    def convert():
        with contextlib.redirect_stdout(io.StringIO()):
            return packforge.LumetaExporter(optimizer.LumetaOptimizer(model), "m").run()
    data = convert()
    assert type(data) is bytes and (len(data) >= 32 << 20) == (n == 2900)
    x = np.random.default_rng(7).standard_normal([1, n]).astype(np.float32)
    oxa = oxa_eval.OxaModel(data)
    (ours,) = oxa.run([x])
    want = tflite_ref.run(model, {"x": x})["y"]
    np.testing.assert_allclose(ours, want, rtol=1e-4, atol=1e-4 * float(np.abs(want).max()))
    assert convert() == data
