"""TFLite shape translators: reshape, squeeze, expand dims, transpose, slice, strided slice, split,
unpack, pack, fill and shape: computed shapes, folds, and refusals raised before anything is added."""
import contextlib
import io
import glob
import os
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from lumeta_oxa.flatlift import Flatlift
from tflite_builder import ModelBuilder, single_operator_model

WARN = ("WARNING: Calculations are unable to provide" + " " * 17 + "output shape, using tensor shape, which may"
        + " " * 17 + "be incorrect in specific cases.")
Q8 = dict(scale=[0.5], zero_point=[-1], quantized_dimension=0)


def t(name, shape, type="FLOAT32", data=None, quant=None):
    return dict(name=name, shape=shape, type=type, data=data, quant=quant)


def i32(name, values):
    a = np.asarray(values, np.int32)
    return t(name, list(a.shape), "INT32", a)


def prepared(code, inputs, outputs, options=None):
    fl = Flatlift(single_operator_model(code, inputs, outputs, options))
    fl.generate_import_graph()
    fl.import_inputs()
    fl.import_constants()
    return fl


def translate(code, inputs, outputs, options=None):
    fl = prepared(code, inputs, outputs, options)
    fl.import_operations()
    return fl


def refused(code, inputs, outputs, options=None, match=None):
    """The operator raises ValueError and leaves the graph and tensor_map as they were."""
    fl = prepared(code, inputs, outputs, options)
    nodes, tmap = list(fl.nxgraph.nodes), dict(fl.tensor_map)
    with pytest.raises(ValueError, match=match):
        fl.import_operations()
    assert list(fl.nxgraph.nodes) == nodes and fl.tensor_map == tmap


def data_input(shape, const):
    if const:
        return t("d", shape, data=np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape))
    return t("d", shape)


# ---- reshape, squeeze, expand dims ----

@pytest.mark.parametrize("in_shape, req, expected", [
    ([1, 7, 7, 64], [1, -1], [1, 3136]),
    ([-1, 4, 4], [-1, 16], [1, 16]),
    ([2, 8], [16], [16]),
    ([2, 3, 4], [0, -1], [2, 12]),          # a 0 copies the input extent; -1 takes the rest
    ([2, 3, 4], [0, 0, 2, 2], [2, 3, 2, 2]),
    ([1, 6], [[1, 6]], [1, 6]),             # a 2-D shape constant is read flat
    ([2, 3, 4], [5, -1], "Improper Reshape"),
    ([2, 8], [4], "Improper Reshape"),      # the volumes must be equal without a -1
    ([2, 8], [-1, -1], "Improper Reshape"),
    ([2, 8], [4, -2], "Improper Reshape"),
])
def test_reshape_shapes(in_shape, req, expected, capsys):
    inputs = [t("d", in_shape), i32("s", req)]
    if isinstance(expected, str):
        refused("RESHAPE", inputs, [t("r", [1])], match=expected)
        return
    fl = translate("RESHAPE", inputs, [t("r", [9, 9], quant=Q8)])
    n = fl.nxgraph.nodes["r"]
    assert list(n)[:5] == ["op", "input", "datatype", "format", "output_shape"]
    assert (n["op"], n["input"], n["format"], n["output_shape"]) == ("reshape", "d", "none", expected)
    assert list(fl.nxgraph.in_edges("r")) == [("d", "r")] and capsys.readouterr().out == ""


def test_reshape_shape_sources(capsys):
    # a shape operand that is a graph input: the declared shape, with the warning
    fl = translate("RESHAPE", [t("d", [2, 3]), t("s", [2], "INT32")], [t("r", [3, -1])])
    assert fl.nxgraph.nodes["r"]["output_shape"] == [3, 2] and capsys.readouterr().out == WARN + "\n"
    # the shape kept in the options (older models give RESHAPE one input)
    fl = translate("RESHAPE", [t("d", [2, 3])], [t("r", [6])], ("ReshapeOptions", {"NewShape": [6, 1]}))
    assert fl.nxgraph.nodes["r"]["output_shape"] == [6, 1] and capsys.readouterr().out == ""
    # a constant input is reshaped in row-major order and later becomes a constant
    fl = translate("RESHAPE", [data_input([2, 3], True), i32("s", [3, -1])], [t("r", [3, 2])])
    np.testing.assert_array_equal(fl.nxgraph.nodes["r"]["np_tensor"], np.arange(6, dtype=np.float32).reshape(3, 2))
    fl.output_names = ["r"]
    fl.clean_graph()
    assert list(fl.nxgraph.nodes) == ["r"] and fl.nxgraph.nodes["r"]["op"] == "constant"


@pytest.mark.parametrize("in_shape, dims, expected", [
    ([1, 1, 1, 1024], [1, 2], [1, 1024]),
    ([1, 1, 1, 1024], None, [1024]),
    ([1, 1, 1, 1024], [], [1024]),
    ([1, 5, 1], [-1], [1, 5]),
    ([1, 5, 1], [1], "extent is not 1"),
    ([1, 5, 1], [3], "out of range"),
])
def test_squeeze(in_shape, dims, expected):
    options = ("SqueezeOptions", {} if dims is None else {"SqueezeDims": dims})
    if isinstance(expected, str):
        refused("SQUEEZE", [t("d", in_shape)], [t("s", [1])], options, match=expected)
        return
    fl = translate("SQUEEZE", [data_input(in_shape, True)], [t("s", [1])], options)
    n = fl.nxgraph.nodes["s"]
    assert n["output_shape"] == expected and "format" not in n and n["np_tensor"].shape == tuple(expected)


@pytest.mark.parametrize("axis, expected", [
    (0, [1, 1, 224, 224]), (-1, [1, 224, 224, 1]), (3, [1, 224, 224, 1]), (-4, [1, 1, 224, 224]),
    (4, "out of range"), (-5, "out of range"),
])
def test_expand_dims(axis, expected):
    inputs = [t("d", [1, 224, 224]), i32("a", [axis])]
    if isinstance(expected, str):
        refused("EXPAND_DIMS", inputs, [t("e", [1])], match=expected)
        return
    n = translate("EXPAND_DIMS", inputs, [t("e", [1])]).nxgraph.nodes["e"]
    assert n["output_shape"] == expected and n["format"] == "none"


def test_expand_dims_needs_a_constant_axis():
    refused("EXPAND_DIMS", [t("d", [2]), t("a", [1], "INT32")], [t("x", [2, 1])],
            match="Cannot determine dimension to expand: x")


# ---- transpose ----

def test_transpose_node_and_fold():
    fl = translate("TRANSPOSE", [t("d", [1, 3, 224, 224]), i32("p", [0, 2, 3, 1])], [t("o", [1])])
    n = fl.nxgraph.nodes["o"]
    assert (n["op"], n["input"], n["axes"], n["output_shape"]) == ("transpose", "d", [0, 2, 3, 1], [1, 224, 224, 3])
    assert "format" not in n and list(fl.nxgraph.in_edges("o")) == [("d", "o")]
    fl = translate("TRANSPOSE", [data_input([2, 5], True), i32("p", [[1, 0]])], [t("o", [5, 2])])
    np.testing.assert_array_equal(fl.nxgraph.nodes["o"]["np_tensor"], np.arange(10, dtype=np.float32).reshape(2, 5).T)


# An entry out of range is named before the list is judged as a whole, whatever else is wrong with it.
@pytest.mark.parametrize("perm, match", [
    ([0, 0, 1], "not a permutation"), ([0, 1], "not a permutation"), ([0, 1, 3], "out of range"),
    ([0, 0, 3], "entry 3 of node o is out of range"), ([0, 3], "entry 3 of node o is out of range"),
])
def test_transpose_refuses_what_is_not_a_permutation(perm, match):
    refused("TRANSPOSE", [t("d", [2, 3, 4]), i32("p", perm)], [t("o", [1])], match=match)


def test_transpose_needs_a_constant_permutation():
    refused("TRANSPOSE", [t("d", [2, 3]), t("p", [2], "INT32")], [t("o", [3, 2])],
            match=re.escape("Unable to retrieve perm values from" + " " * 17 + "node p."))


# ---- slice and strided slice ----

@pytest.mark.parametrize("shape, begin, size, b, e, out", [
    ([1, 10, 10, 3], [0, 2, 3, 0], [-1, 4, -1, 2], [0, 2, 3, 0], [1, 6, 10, 2], [1, 4, 7, 2]),
    ([4, 10], [0, -3], [2, 2], [0, 7], [2, 9], [2, 2]),
    ([4, 10], [0, 4], [1, -2], [0, 4], [1, 10], [1, 6]),
    ([4, 10], [3, 8], [5, 5], [3, 8], [4, 10], [1, 2]),     # bounds clamp to the axis
    ([4, 10], [0, -20], [1, 3], [0, 0], [1, 3], [1, 3]),
])
def test_slice(shape, begin, size, b, e, out):
    fl = translate("SLICE", [data_input(shape, True), i32("b", begin), i32("s", size)], [t("o", [1])])
    n = fl.nxgraph.nodes["o"]
    assert list(n)[:7] == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
    assert (n["axes"], n["begin"], n["end"], n["output_shape"]) == (list(range(len(shape))), b, e, out)
    d = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    np.testing.assert_array_equal(n["np_tensor"], d[tuple(slice(x, y) for x, y in zip(b, e))])


@pytest.mark.parametrize("begin, end, strides, masks, b, e, out", [
    ([0, 1, 0, 0], [1, 10, 10, 3], [1, 3, 2, 1], {}, [0, 1, 0, 0], [1, 10, 10, 3], [1, 3, 5, 3]),
    ([0, 5, 5, 0], [1, 2, 3, 3], [1, 1, 1, 1], {"BeginMask": 2, "EndMask": 4}, [0, 0, 5, 0], [1, 2, 10, 3],
     [1, 2, 5, 3]),
    ([0, 0, 0, 0], [1, 10, 10, 3], [1, 1, 1, 1], {"BeginMask": 16}, [0, 0, 0, 0], [1, 10, 10, 3], [1, 10, 10, 3]),
    ([0, -4, 0, 0], [1, -1, 10, 3], [1, 1, 1, 1], {}, [0, 6, 0, 0], [1, 9, 10, 3], [1, 3, 10, 3]),
    ([0, 8, 0, 0], [1, 2, 30, 3], [1, 1, 4, 1], {}, [0, 8, 0, 0], [1, 8, 10, 3], [1, 0, 3, 3]),  # no negative extent
    ([0, 2, 1, 0], [1, 3, 4, 3], [1, 1, 1, 1], {"Offset": True}, [0, 2, 1, 0], [1, 5, 5, 3], [1, 3, 4, 3]),
])
def test_strided_slice(begin, end, strides, masks, b, e, out):
    shape = [1, 10, 10, 3]
    fl = translate("STRIDED_SLICE", [data_input(shape, True), i32("b", begin), i32("e", end), i32("s", strides)],
                   [t("o", [1])], ("StridedSliceOptions", masks))
    n = fl.nxgraph.nodes["o"]
    assert (n["op"], n["begin"], n["end"], n["strides"], n["output_shape"]) == ("slice", b, e, strides, out)
    d = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    np.testing.assert_array_equal(n["np_tensor"], d[tuple(slice(x, y, s) for x, y, s in zip(b, e, strides))])


def test_strided_slice_shrink_axis_slices_then_reshapes():
    shape = [2, 5, 3]
    fl = translate("STRIDED_SLICE", [data_input(shape, True), i32("b", [0, -1, 1]), i32("e", [2, 0, 3]),
                                     i32("s", [1, 1, 1])], [t("o", [2, 2], quant=Q8)],
                   ("StridedSliceOptions", {"ShrinkAxisMask": 2}))
    g = fl.nxgraph
    s, r = g.nodes["o_lx_slice"], g.nodes["o"]
    assert (s["op"], s["input"], s["begin"], s["end"], s["output_shape"]) == ("slice", "d", [0, 4, 1], [2, 5, 3], [2, 1, 2])
    assert (r["op"], r["input"], r["output_shape"], r["format"]) == ("reshape", "o_lx_slice", [2, 2], "none")
    assert list(s["quant_scale"]) == list(r["quant_scale"]) == [0.5] and fl.tensor_map[4] == "o"
    assert list(g.edges) == [("d", "o_lx_slice"), ("o_lx_slice", "o")]
    d = np.arange(30, dtype=np.float32).reshape(shape)
    np.testing.assert_array_equal(r["np_tensor"], d[:, -1, 1:3])


@pytest.mark.parametrize("strides, masks, match", [
    ([1, -1], {}, "only positive strides"),
    ([1, 0], {}, "only positive strides"),
    ([1, 1], {"EllipsisMask": 1}, "ellipsis"),
    ([1, 1], {"NewAxisMask": 2}, "new-axis"),
    ([1, 1], {"ShrinkAxisMask": 2, }, "out of range"),
])
def test_strided_slice_refusals(strides, masks, match):
    refused("STRIDED_SLICE", [t("d", [2, 3]), i32("b", [0, 7]), i32("e", [2, 3]), i32("s", strides)],
            [t("o", [1])], ("StridedSliceOptions", masks), match=match)


@pytest.mark.parametrize("code", ["SLICE", "STRIDED_SLICE"])
def test_slice_bounds_must_be_constants_with_one_value_per_axis(code):
    tail = [i32("s", [1, 1])] if code == "STRIDED_SLICE" else []
    refused(code, [t("d", [2, 3]), t("b", [2], "INT32"), i32("e", [1, 1])] + tail, [t("o", [1])],
            ("StridedSliceOptions", {}) if tail else None, match="not a constant")
    refused(code, [t("d", [2, 3]), i32("b", [0, 0, 0]), i32("e", [1, 1])] + tail, [t("o", [1])],
            ("StridedSliceOptions", {}) if tail else None, match="one value per axis")


# ---- split, split_v, unpack ----

def outputs(n, shape=(1,)):
    return [t("o%d" % k, list(shape)) for k in range(n)]


@pytest.mark.parametrize("axis", [3, -1])
def test_split_equal_segments(axis):
    fl = translate("SPLIT", [i32("a", [axis]), data_input([1, 4, 4, 6], True)], outputs(3))
    d = np.arange(96, dtype=np.float32).reshape(1, 4, 4, 6)
    for k in range(3):
        n = fl.nxgraph.nodes["o%d" % k]
        assert (n["input"], n["axes"], n["begin"], n["end"], n["output_shape"]) == (
            "d", [0, 1, 2, 3], [0, 0, 0, 2 * k], [1, 4, 4, 2 * k + 2], [1, 4, 4, 2])
        np.testing.assert_array_equal(n["np_tensor"], d[..., 2 * k:2 * k + 2])
        assert fl.tensor_map[2 + k] == "o%d" % k
    assert list(fl.nxgraph.in_edges("o2")) == [("d", "o2")]


@pytest.mark.parametrize("sizes, segments", [
    ([4, -1], [(0, 4), (4, 10)]),
    ([2, -1, 3], [(0, 2), (2, 7), (7, 10)]),
    ([3, 3, 4], [(0, 3), (3, 6), (6, 10)]),
    ([2, 2], "do not add up"),
    ([2, 9], "do not add up"),
    ([12, -1], "do not add up"),
    ([-1, -1], "invalid split sizes"),
    ([4, 6, 0], "3 split sizes for 2 outputs"),
])
def test_split_v(sizes, segments):
    n_out = len(sizes) if not isinstance(segments, str) else 2
    inputs = [data_input([2, 10], True), i32("s", sizes), i32("a", [1])]
    if isinstance(segments, str):
        refused("SPLIT_V", inputs, outputs(n_out), match=segments)
        return
    fl = translate("SPLIT_V", inputs, outputs(n_out))
    d = np.arange(20, dtype=np.float32).reshape(2, 10)
    for k, (b, e) in enumerate(segments):
        n = fl.nxgraph.nodes["o%d" % k]
        assert (n["begin"], n["end"], n["output_shape"]) == ([0, b], [2, e], [2, e - b])
        np.testing.assert_array_equal(n["np_tensor"], d[:, b:e])


@pytest.mark.parametrize("code, inputs, n, match", [
    ("SPLIT", [i32("a", [1]), t("d", [2, 5])], 2, "Cannot split node into equal segments."),
    ("SPLIT", [i32("a", [2]), t("d", [2, 4])], 2, "out of range"),
    ("SPLIT", [t("a", [1], "INT32"), t("d", [2, 4])], 2, "not a constant"),
    ("SPLIT_V", [t("d", [2, 4]), i32("s", [2, 2]), i32("a", [-3])], 2, "out of range"),
])
def test_split_refusals(code, inputs, n, match):
    refused(code, inputs, outputs(n), match=match)


def test_unpack_slices_then_reshapes():
    fl = translate("UNPACK", [t("d", [2, 3], data=np.array([[1, 2, 3], [4, 5, 6]], np.float32))],
                   [t(n, [2], quant=Q8) for n in ("a", "b", "c")], ("UnpackOptions", {"Axis": -1, "Num": 3}))
    g = fl.nxgraph
    assert list(g.nodes) == ["d", "a_lx_slice", "a", "b_lx_slice", "b", "c_lx_slice", "c"]
    s, r = g.nodes["b_lx_slice"], g.nodes["b"]
    assert (s["begin"], s["end"], s["output_shape"], "np_tensor" in s) == ([0, 1], [2, 2], [2, 1], False)
    assert (r["op"], r["input"], r["format"], r["output_shape"]) == ("reshape", "b_lx_slice", "none", [2])
    assert list(s["quant_scale"]) == list(r["quant_scale"]) == [0.5]
    for name, col in zip("abc", ([1, 4], [2, 5], [3, 6])):
        np.testing.assert_array_equal(g.nodes[name]["np_tensor"], np.array(col, np.float32))
    assert [fl.tensor_map[k] for k in (1, 2, 3)] == ["a", "b", "c"]


@pytest.mark.parametrize("shape, axis, n, match", [
    ([2, 3], 0, 3, "Cannot split node into equal segments."),
    ([2, 4], 1, 2, "extent 4 into 2 outputs"),
    ([2, 4], 2, 2, "out of range"),
])
def test_unpack_refusals(shape, axis, n, match):
    refused("UNPACK", [t("d", shape)], outputs(n), ("UnpackOptions", {"Axis": axis}), match=match)


# ---- pack ----

def test_pack_reshapes_each_distinct_operand_and_concatenates():
    b = ModelBuilder()
    a = b.add_tensor("a", [2, 3], quant=Q8)
    c = b.add_tensor("c", [2, 3])
    o = b.add_tensor("o", [3, 2, 3], quant=dict(scale=[0.25], zero_point=[0]))
    b.add_operator("PACK", [a, a, c], [o], options=("PackOptions", {"Axis": 0, "ValuesCount": 3}))
    b.inputs, b.outputs = [a, c], [o]
    fl = Flatlift(b.build())
    fl.generate_import_graph(); fl.import_inputs(); fl.import_constants(); fl.import_operations()
    g = fl.nxgraph
    ra, rc, n = g.nodes["a_lx_pack_reshape"], g.nodes["c_lx_pack_reshape"], g.nodes["o"]
    assert (ra["op"], ra["input"], ra["output_shape"], list(ra["quant_scale"])) == ("reshape", "a", [1, 2, 3], [0.5])
    assert "quant_scale" not in rc
    assert n["values"] == ["a_lx_pack_reshape", "a_lx_pack_reshape", "c_lx_pack_reshape"]
    assert (n["op"], n["axis"], n["activation"], n["output_shape"], list(n["quant_scale"])) == (
        "concat", 0, "linear", [3, 2, 3], [0.25])
    assert list(g.in_edges("o")) == [("a_lx_pack_reshape", "o"), ("c_lx_pack_reshape", "o")]



def test_pack_reshape_beside_a_tensor_of_its_name():
    # A tensor of the model that holds the name the unit-axis reshape would take keeps its values
    # (another operator reads it); the reshape takes a numbered name, shared by both PACKs of `a`.
    held = np.full([1, 2, 3], 7, np.float32)
    b = ModelBuilder()
    a = b.add_tensor("a", [2, 3])
    h = b.add_tensor("a_lx_pack_reshape", [1, 2, 3], data=held)
    o = b.add_tensor("o", [2, 2, 3])
    p = b.add_tensor("p", [1, 2, 3])
    q = b.add_tensor("q", [2, 2, 3])
    b.add_operator("PACK", [a, a], [o], options=("PackOptions", {"Axis": 0, "ValuesCount": 2}))
    b.add_operator("ADD", [h, h], [p], options=("AddOptions", {}))
    b.add_operator("PACK", [a, a], [q], options=("PackOptions", {"Axis": 0, "ValuesCount": 2}))
    b.inputs, b.outputs = [a], [o, p, q]
    fl = Flatlift(b.build())
    fl.generate_import_graph(); fl.import_inputs(); fl.import_constants(); fl.import_operations()
    g = fl.nxgraph
    assert g.nodes["o"]["values"] == g.nodes["q"]["values"] == ["a_lx_pack_reshape_1"] * 2
    assert g.nodes["a_lx_pack_reshape_1"]["input"] == "a"
    np.testing.assert_array_equal(g.nodes["a_lx_pack_reshape"]["np_tensor"], held)
    assert g.nodes["p"]["x"] == "a_lx_pack_reshape"


@pytest.mark.parametrize("shape, axis", [([2, 3], 0), ([2, 3], 2), ([2, 3], -1), ([2, 3], -3), ([], 0)])
def test_pack_folds_as_a_stack(shape, axis):
    parts = [np.asarray(np.arange(int(np.prod(shape))).reshape(shape) + 10 * k, np.float32) for k in range(3)]
    b = ModelBuilder()
    ins = [b.add_tensor("p%d" % k, shape, data=p) for k, p in enumerate(parts)]
    expected = np.stack(parts, axis)
    o = b.add_tensor("o", list(expected.shape))
    b.add_operator("PACK", ins, [o], options=("PackOptions", {"Axis": axis, "ValuesCount": 3}))
    b.outputs = [o]
    g, _, _ = Flatlift(b.build()).run()
    assert list(g.nodes) == ["o"] and g.nodes["o"]["output_shape"] == list(expected.shape)
    np.testing.assert_array_equal(g.nodes["o"]["np_tensor"], expected)


def test_two_packs_of_one_operand_with_different_axes_get_their_own_reshapes():
    b = ModelBuilder()
    a = b.add_tensor("a", [2, 3])
    o1 = b.add_tensor("o1", [2, 2, 3])
    o2 = b.add_tensor("o2", [2, 3, 2])
    b.add_operator("PACK", [a, a], [o1], options=("PackOptions", {"Axis": 0}))
    b.add_operator("PACK", [a, a], [o2], options=("PackOptions", {"Axis": 2}))
    b.inputs, b.outputs = [a], [o1, o2]
    g, _, _ = Flatlift(b.build()).run()
    r1, r2 = g.nodes["o1"]["values"][0], g.nodes["o2"]["values"][0]
    assert r1 != r2 and g.nodes[r1]["output_shape"] == [1, 2, 3] and g.nodes[r2]["output_shape"] == [2, 3, 1]


def test_pack_of_one_constant_read_many_times_is_left_to_the_runtime():
    # a 256 KiB constant read 12000 times would stack into 3 GB
    b = ModelBuilder()
    a = b.add_tensor("a", [65536], data=np.ones(65536, np.float32))
    o = b.add_tensor("o", [12000, 65536])
    b.add_operator("PACK", [a] * 12000, [o], options=("PackOptions", {"Axis": 0}))
    b.inputs, b.outputs = [], [o]
    fl = Flatlift(b.build())
    fl.generate_import_graph(); fl.import_inputs(); fl.import_constants(); fl.import_operations()
    n = fl.nxgraph.nodes["o"]
    assert n["op"] == "concat" and n["output_shape"] == [12000, 65536] and "np_tensor" not in n


@pytest.mark.parametrize("shapes, axis, match", [
    ([[2, 3], [3, 2]], 0, "different shapes"),
    ([[2, 3], [2, 3]], 3, "out of range"),
])
def test_pack_refusals(shapes, axis, match):
    b = ModelBuilder()
    ins = [b.add_tensor("p%d" % k, s) for k, s in enumerate(shapes)]
    o = b.add_tensor("o", [1])
    b.add_operator("PACK", ins, [o], options=("PackOptions", {"Axis": axis}))
    b.inputs, b.outputs = ins, [o]
    fl = Flatlift(b.build())
    fl.generate_import_graph(); fl.import_inputs(); fl.import_constants()
    with pytest.raises(ValueError, match=match):
        fl.import_operations()
    assert list(fl.nxgraph.nodes) == ["p0", "p1"]


# ---- fill and shape ----

def test_fill_and_shape(capsys):
    fl = translate("FILL", [i32("s", [[2, 3]]), t("v", [], data=np.array([0.5], np.float32))], [t("f", [1], quant=Q8)])
    n = fl.nxgraph.nodes["f"]
    assert list(n) == ["op", "datatype", "output_shape", "np_tensor"] and n["output_shape"] == [2, 3]
    np.testing.assert_array_equal(n["np_tensor"], np.full([2, 3], 0.5, np.float32))
    fl = translate("FILL", [t("s", [2], "INT32"), t("v", [], "INT32", np.array([7], np.int32))], [t("f", [4, 5], "INT32")])
    assert fl.nxgraph.nodes["f"]["np_tensor"].tolist() == np.full([4, 5], 7).tolist()
    assert capsys.readouterr().out == WARN + "\n"
    refused("FILL", [i32("s", [2]), t("v", [], "INT32")], [t("f", [2], "INT32")],
            match="Unable to calculate fill value for node f.")
    # A few bytes of shape must not ask for exabytes: refused before anything is allocated.
    refused("FILL", [i32("s", [2 ** 31 - 1, 2 ** 31 - 1]), t("v", [], data=np.array([0.5], np.float32))],
            [t("f", [2], "FLOAT32")], match="cannot fill the shape")
    fl = translate("SHAPE", [t("d", [1, 224, 224, 3])], [t("s", [4], "INT32", quant=Q8)])
    n = fl.nxgraph.nodes["s"]
    assert list(n) == ["op", "datatype", "output_shape", "np_tensor"] and n["output_shape"] == [4]
    assert n["np_tensor"].dtype == np.int32 and n["np_tensor"].tolist() == [1, 224, 224, 3]
    assert list(fl.nxgraph.in_edges("s")) == []


# ---- real models ----

# Operators that the importer recognises and does not convert.
UNCONVERTED = {
    "ADD_N", "ARG_MAX", "ARG_MIN", "BATCH_MATMUL", "BIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_RNN",
    "CALL", "CEIL", "CONCAT_EMBEDDINGS", "DELEGATE", "DENSIFY", "DEPTH_TO_SPACE", "EMBEDDING_LOOKUP",
    "EMBEDDING_LOOKUP_SPARSE", "EQUAL", "FAKE_QUANT", "FLOOR_DIV", "FLOOR_MOD", "GATHER", "GATHER_ND", "GREATER",
    "GREATER_EQUAL", "HASHTABLE_LOOKUP", "IF", "L2_POOL_2D", "LESS", "LESS_EQUAL", "LOCAL_RESPONSE_NORMALIZATION",
    "LOG", "LOGICAL_AND", "LOGICAL_NOT", "LOGICAL_OR", "LOG_SOFTMAX", "LSH_PROJECTION", "LSTM", "MATRIX_DIAG",
    "MATRIX_SET_DIAG", "MAXIMUM", "MINIMUM", "MIRROR_PAD", "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5",
    "NOT_EQUAL", "ONE_HOT", "POW", "RANGE", "RANK", "REDUCE_ANY", "REDUCE_MAX", "REDUCE_MIN", "REDUCE_PROD",
    "RELU_N1_TO_1", "REVERSE_SEQUENCE", "REVERSE_V2", "RNN", "ROUND", "RSQRT", "SCATTER_ND", "SEGMENT_SUM",
    "SELECT", "SELECT_V2", "SKIP_GRAM", "SPACE_TO_DEPTH", "SPARSE_TO_DENSE", "SQUARE", "SQUARED_DIFFERENCE", "SUM",
    "SVDF", "TILE", "TOPK_V2", "UNIDIRECTIONAL_SEQUENCE_LSTM", "UNIDIRECTIONAL_SEQUENCE_RNN", "UNIQUE", "WHERE",
    "WHILE", "ZEROS_LIKE", "CUSTOM"}
OURS = {"ADD", "SUB", "MUL", "DIV", "RELU", "RELU6", "LOGISTIC", "TANH", "ELU", "LEAKY_RELU", "PRELU", "EXP", "ABS",
        "FLOOR", "NEG", "SIN", "COS", "SQRT", "HARD_SWISH", "QUANTIZE", "DEQUANTIZE", "CAST", "RESHAPE", "SQUEEZE",
        "EXPAND_DIMS", "TRANSPOSE", "SLICE", "STRIDED_SLICE", "SPLIT", "SPLIT_V", "UNPACK", "PACK", "FILL", "SHAPE"}


def real_models(models_dir):
    paths = sorted(glob.glob(os.path.join(str(models_dir), "tflite", "**", "*.tflite"), recursive=True))
    if not paths:
        pytest.skip("no TFLite models under %s" % models_dir)
    return paths


def test_real_models_translate_every_operator_of_these_families(models_dir):
    for path in real_models(models_dir):
        fl = Flatlift(path)
        out = io.StringIO()
        error = None
        with contextlib.redirect_stdout(out):
            try:
                fl.generate_import_graph(); fl.import_inputs(); fl.import_constants(); fl.import_operations()
            except KeyError as e:  # an operand produced by an operator that was reported and skipped
                error = e
        lines = out.getvalue().splitlines()
        reported = {m.group(1) for m in map(re.compile(r"Operation (\w+) not supported$").match, lines) if m}
        assert not reported & OURS, (path, reported)
        if error is not None:
            assert reported & UNCONVERTED, (path, error)
        # every operator of these families whose operands were available became a node
        for i in range(fl.tflite_graph.OperatorsLength() if error is None else 0):
            op = fl.tflite_graph.Operators(i)
            if fl.opcode_dict[op.OpcodeIndex()] in OURS:
                assert op.Outputs(0) in fl.tensor_map, (path, i)


# ---- strided slice against numpy's own slicing ----


@st.composite
def strided_cases(draw):
    shape = draw(st.lists(st.integers(1, 5), min_size=1, max_size=3))
    r = len(shape)
    bounds = st.lists(st.integers(-7, 7), min_size=r, max_size=r)
    masks = st.integers(0, 2 ** r - 1)
    return (shape, draw(bounds), draw(bounds), draw(st.lists(st.integers(1, 3), min_size=r, max_size=r)),
            draw(masks), draw(masks), draw(masks), draw(st.booleans()))


@settings(max_examples=150, deadline=None, database=None)
@given(strided_cases())
def test_strided_slice_folds_as_numpy_slices(case):
    # TFLite's kernel: a begin bit of the masks starts the axis at 0, a shrunk one's too; with
    # `offset` the end counts from that start, clamped to the axis.
    shape, begin, end, strides, bmask, emask, smask, offset = case
    d = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    index = []
    for i, (b, e, s) in enumerate(zip(begin, end, strides)):
        if bmask >> i & 1:
            b = 0
        if smask >> i & 1:
            index.append(b)
            continue
        if offset:
            e = min(max(b + shape[i] if b < 0 else b, 0), shape[i]) + e
        index.append(slice(b, None if emask >> i & 1 else e, s))
    inputs = [t("d", shape, data=d), i32("b", begin), i32("e", end), i32("s", strides)]
    options = ("StridedSliceOptions", {"BeginMask": bmask, "EndMask": emask, "ShrinkAxisMask": smask, "Offset": offset})
    try:
        expected = d[tuple(index)]
    except IndexError:  # a shrunk axis indexed out of range
        refused("STRIDED_SLICE", inputs, [t("o", [1])], options, match="out of range")
        return
    n = translate("STRIDED_SLICE", inputs, [t("o", [1])], options).nxgraph.nodes["o"]
    assert n["output_shape"] == list(expected.shape)
    np.testing.assert_array_equal(n["np_tensor"], expected)


def test_strided_slice_bounds_at_the_int64_limits():
    big, small = 2 ** 63 - 1, -2 ** 63
    d = np.arange(5, dtype=np.float32)
    ints = lambda name, v: t(name, [1], "INT64", np.array([v], np.int64))
    for options, expected in (({}, d[small:big:big]), ({"Offset": True}, d[3::big])):
        n = translate("STRIDED_SLICE", [t("d", [5], data=d), ints("b", small if not options else 3), ints("e", big),
                                        ints("s", big)], [t("o", [1])], ("StridedSliceOptions", options)).nxgraph.nodes["o"]
        assert n["output_shape"] == list(expected.shape)
        np.testing.assert_array_equal(n["np_tensor"], expected)


def test_reshape_of_a_computed_value_does_not_share_its_buffer():
    b = ModelBuilder()
    c = b.add_tensor("c", [2, 2], data=np.array([[-1, 2], [3, -4]], np.float32))
    m = b.add_tensor("m", [2, 2])
    shape = b.add_tensor("s", [1], "INT32", data=np.array([4], np.int32))
    r = b.add_tensor("r", [4])
    b.add_operator("ABS", [c], [m])
    b.add_operator("RESHAPE", [m, shape], [r])
    b.outputs = [m, r]
    fl = Flatlift(b.build())
    fl.generate_import_graph(); fl.import_inputs(); fl.import_constants(); fl.import_operations()
    mv, rv = fl.nxgraph.nodes["m"]["np_tensor"], fl.nxgraph.nodes["r"]["np_tensor"]
    assert rv.tolist() == [1, 2, 3, 4] and not np.shares_memory(mv, rv)
