"""The ONNX schema route of verify (tests/python/verify/onnx_schema): its draws stay as they are when
operators are added, its references follow the ONNX definition with the bound they carry, a cut is
expected refused where its kept part reads what the cut leaves out, and every converted file is
held to the format's invariants (verify/core.py, invariants)."""

import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import oxa_eval
from verify import core, runner
from verify.onnx_schema import compose, operators, refusals
from verify.onnx_schema.draws import Draws
from verify.onnx_schema.graph import Graph
from verify.onnx_schema.values import FLOAT, INT8, Unfit, integers, quantise, real

# Models of the fixed-seed sample's seed and the operators they draw, in order: a model is pinned
# by its seed and index alone (the sample's EXTRA takes 660, a Clip no output needs whose upper bound
# declines the clean-up's relu6, and 176, codes dequantised per axis and regrouped at an output; 454 is
# such a Clip of codes), so that what they draw must not change.
PINNED = {
    0: "Div Resize Add Slice Transpose Expand MaxPool",
    454: "Softmax QuantizeLinear Flatten Transpose Concat DequantizeLinear Clip QuantizeLinear Softmax Softmax "
         "QuantizeLinear Sigmoid",
    660: "Clip AveragePool Clip Tanh Pad QuantizeLinear MatMul QLinearConv",
    176: "Pad QuantizeLinear DequantizeLinear Reshape QuantizeLinear Pow Reshape",
}


@pytest.mark.parametrize("index", sorted(PINNED))
def test_a_pinned_model_keeps_its_draws(index):
    case = runner.generate("onnx_schema", 20240, index)
    assert " ".join(layer["kind"] for layer in case.form["layers"]) == PINNED[index]


def test_a_row_added_to_the_race_takes_only_the_steps_it_wins():
    table = dict(compose.TABLE)
    wider = dict(table, NewOperator=5)
    for k in range(300):
        d = Draws(1, 2, k)
        before, after = d.weighted("operator", table), d.weighted("operator", wider)
        assert after in (before, "NewOperator")
        assert d.weighted("operator", {op: w for op, w in table.items() if op != before}) != before


def _reference(op, ins, attrs=None, opset=17):
    return operators.OPERATORS[op].reference(ins, attrs or {}, opset)[0]


def test_references_follow_the_onnx_definition():
    # QuantizeLinear rounds halves to even; where a value lies at a half, the file (which rounds
    # halves away from zero) may give the code beside it: a bound of 1 code there, 0 elsewhere.
    q = quantise(real([0.25, 0.75, 1.0, -0.25]), 0.5, 0, None, INT8)
    assert q.x.tolist() == [0, 2, 2, 0] and q.bound.tolist() == [1, 1, 0, 1]
    # Slice clamps its ends and runs backward with a negative step.
    assert operators.slice_indices(5, -1, -10, -2) == [4, 2, 0]
    assert operators.slice_indices(4, 10, operators.INT64_MIN, -1) == [3, 2, 1, 0]
    assert operators.slice_indices(3, 0, operators.INT64_MAX, 1) == [0, 1, 2]
    # integer division truncates toward zero; a result beyond the type is no draw
    div = _reference("Div", [integers([-7, 7], INT8), integers([2, -2], INT8)])
    assert div.x.tolist() == [-3, -3] and div.dtype == INT8
    with pytest.raises(Unfit):
        _reference("Add", [integers([120], INT8), integers([10], INT8)])
    # a product's bound carries both factors' bounds
    a, b = real([2.0]), real([-3.0])
    a.bound, b.bound = np.array([0.1]), np.array([0.2])
    assert _reference("Mul", [a, b]).bound[0] == pytest.approx(2 * 0.2 + 3 * 0.1 + 0.02, rel=1e-4)
    # Flatten counts a negative axis from the end
    assert _reference("Flatten", [real(np.zeros((1, 5, 4, 6)))], dict(axis=-2)).shape == [5, 24]


def test_a_cut_is_expected_refused_where_its_kept_part_reads_what_it_leaves_out():
    g = Graph(17)
    x1 = g.graph_input(Draws(1), FLOAT, [2, 3])
    x2 = g.graph_input(Draws(2), FLOAT, [2, 3])
    r = g.node("Relu", [x1])[0]
    t = g.node("Add", [r, x2])[0]
    u = g.node("Add", [t, x1])[0]
    assert compose.cut_expectation(g, [x1, x2], t) is None
    assert compose.cut_expectation(g, [r, x2], t) is None
    assert compose.cut_expectation(g, [x1], t) == \
        r"Input '(%s)' of the model is read after the subgraph inputs but is not one of them" % x2
    # (x1 reaches the cut input r and the part after it reads x1 itself)
    assert compose.cut_expectation(g, [r, x2], u).startswith(r"Tensor '(%s)' is computed before" % x1)


def test_a_refusal_is_taken_only_naming_the_node_drawn_refused(tmp_path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 3])
    y = helper.make_tensor_value_info("t1", TensorProto.FLOAT, None)
    scales = onnx.numpy_helper.from_array(np.asarray([1, 1, 2, 2], np.float32), "s")
    node = helper.make_node("Resize", ["x", "", "s"], ["t1"], name="t1", mode="cubic")
    model = helper.make_model(helper.make_graph([node], "g", [x], [y], [scales]),
                              opset_imports=[helper.make_opsetid("", 13)])
    (tmp_path / "m.onnx").write_bytes(model.SerializeToString())
    with pytest.raises(ValueError) as e:
        core.convert(tmp_path / "m.onnx", {})
    text = core.error_text(e.value)
    assert re.search(refusals.pattern("t1", "resize"), text)
    assert not re.search(refusals.pattern("t2", "resize"), text)
    assert not re.search(refusals.pattern("t1", "clip"), text)


OPS = {name: code for code, name in oxa_eval.OPS.items()}


def _file(layers, inputs, outputs):
    from oxa_writer import write_model
    return oxa_eval.OxaModel(write_model(layers, inputs, outputs))


def _input(name, shape):
    return dict(type=OPS["input"], name=name, shape=shape, params=[("shape", shape, None)])


def _constant(name, data, **quantisation):
    datatype = oxa_eval.DATATYPES.index(data.dtype.type)
    return dict(type=OPS["constant"], name=name, shape=list(data.shape), inputs=[], params=[("data", None, data)],
                datatype=datatype, **quantisation)


@pytest.mark.parametrize("layers, inputs, fault", [
    ([_input("x", [2, 3]), _constant("c", np.ones([3], np.float32)),
      dict(type=OPS["add"], name="y", shape=[2, 3], inputs=[0, 1])], [0], None),
    ([_input("x", [2, 3]), _input("u", [2, 3]), dict(type=OPS["add"], name="y", shape=[2, 3], inputs=[0, 1])], [0],
     "input layer 'u' is not listed in Model.Inputs"),
    ([_input("x", []), _constant("c", np.ones([1], np.float32)), dict(type=OPS["multiply"], name="y", shape=[],
                                                                      inputs=[0, 1])], [0],
     r"multiply 'y': operands of shapes \[\[\], \[1\]\] broadcast to \[1\], its Shape is \[\]"),
    ([_input("x", [2, 3]), _constant("c", np.ones([2, 3], np.int8), scale=[0.1, 0.2, 0.3], zero=[0], axis=0),
      dict(type=OPS["add"], name="y", shape=[2, 3], inputs=[0, 1])], [0],
     r"layer 'c' of shape \[2, 3\]: 3 scales along axis 0"),
    ([_input("x", [2, 3]), _constant("c", np.ones([2, 3], np.int8), scale=[0.1, 0.2, 0.3], zero=[0, 1], axis=1),
      dict(type=OPS["add"], name="y", shape=[2, 3], inputs=[0, 1])], [0], "layer 'c': 2 zero points for 3 scales"),
])
def test_every_file_is_held_to_the_format_invariants(layers, inputs, fault):
    model = _file(layers, inputs, [len(layers) - 1])
    if fault is None:
        core.invariants(model)
    else:
        with pytest.raises(core.Mismatch, match=fault):
            core.invariants(model)


def test_a_plain_integer_output_asked_for_another_type_must_be_refused_naming_it():
    """An 8-bit output that no quantisation describes (the integers of an Add of an input no
    dequantise reads) keeps its type; output_type of another type must be refused naming it."""
    x = helper.make_tensor_value_info("x", TensorProto.INT8, [3])
    y = helper.make_tensor_value_info("y", TensorProto.INT8, [3])
    one = onnx.numpy_helper.from_array(np.ones(3, np.int8), "one")
    model = helper.make_model(helper.make_graph([helper.make_node("Add", ["x", "one"], ["y"])], "g", [x], [y], [one]),
                              opset_imports=[helper.make_opsetid("", 14)])
    case = core.Case("onnx_schema", 0, 0, {}, {"m.onnx": model.SerializeToString()}, "m.onnx", {},
                     {"x": np.arange(3, dtype=np.int8)}, [("codes", 0)], reference=[np.arange(1, 4, dtype=np.int8)])
    for want, refused in (("int8", False), ("uint8", True), ("float32", True)):
        variant = core._plain_refused(case, core.Variant("output_type=" + want, {"output_type": want}))
        assert bool(variant.refusal) == refused
        if refused:
            assert "cannot give the output '(y)' the type " + want in variant.refusal


# ---- draws led by the converter's codes table, quantisations drawn in relation ----

def _codes_graph(build):
    """The codes_rows of a graph of opset 17 that `build(g)` makes: (entry, the operator of its node)."""
    g = Graph(17)
    build(g)
    made = {n.output[0]: n.op_type for n in g.nodes}
    return sorted((entry, made[name]) for entry, name in g.codes_rows())


def _quantised(g, scales, zeros, axis=1, shape=(1, 3, 2, 2)):
    x = g.graph_input(Draws(1), FLOAT, list(shape), values=lambda rng, s, dt: np.linspace(-1, 1, int(np.prod(s))).reshape(s))
    return g.node("QuantizeLinear", [x, g.const(None, FLOAT, None, value=np.float32(scales)),
                                     g.const(None, INT8, None, value=np.int8(zeros))], dict(axis=axis))[0]


def _dequantised(g, t, scales, zeros, axis=1):
    return g.node("DequantizeLinear", [t, g.const(None, FLOAT, None, value=np.float32(scales)),
                                       g.const(None, INT8, None, value=np.int8(zeros))], dict(axis=axis))[0]


@pytest.mark.parametrize("build, rows", [
    # codes made per axis with scales that differ, moved forward and read as made
    (lambda g: _dequantised(g, g.node("Transpose", [_quantised(g, [0.01, 0.02, 0.01], [0, 0, 0])],
                                      dict(perm=[0, 2, 3, 1]))[0], [0.01, 0.02, 0.01], [0, 0, 0], axis=3),
     [("dequant/read", "DequantizeLinear"), ("quant/read", "QuantizeLinear"),
      ("transpose/permute/forward", "Transpose")]),
    # codes of a graph input, moved, read per axis: the reading goes back through the move
    (lambda g: _dequantised(g, g.node("Reshape", [g.graph_input(Draws(2), INT8, [3, 4]), g.ints([3, 2, 2])])[0],
                            [0.01, 0.02, 0.04], [0, 1, 0], axis=0),
     [("dequant/read", "DequantizeLinear"), ("reshape/reshape/backward", "Reshape")]),
    # an operator that computes on such codes refuses them
    (lambda g: g.node("Add", [_quantised(g, [0.01, 0.02, 0.01], [0, 0, 0]), g.const(None, INT8, [1], value=[1])]),
     [("add/refused", "Add"), ("quant/read", "QuantizeLinear")]),
    # scales all equal (the zero points moved alone) carry nothing the line counts
    (lambda g: _dequantised(g, g.node("Relu", [_quantised(g, [0.01] * 3, [0, 2, 4])])[0], [0.01] * 3, [0, 2, 4]),
     []),
    # a DequantizeLinear per axis of a constant's codes reads them
    (lambda g: _dequantised(g, g.const(None, INT8, [2, 3], value=np.ones((2, 3))), [0.1, 0.2], [0, 0], axis=0),
     [("constant/read", "DequantizeLinear"), ("dequant/read", "DequantizeLinear")]),
])
def test_a_form_says_what_its_nodes_did_with_codes_of_scales_that_differ(build, rows):
    assert _codes_graph(build) == sorted(rows)


def test_each_codes_entry_an_onnx_operator_reaches_is_drawn_by_targeting_it():
    """codes_row draws its target's form whole, as the converter's table names it: a draw that takes
    an entry as its target shows it (within a few keys, where the operator's builder draws otherwise)."""
    from verify.onnx_schema import targets
    entries = {e: 1.0 for e in targets._onnx_targets()}
    for entry in sorted(entries):
        tried = 0
        for k in range(3000):
            d = Draws(5, k)
            if d.weighted("target", entries) != entry:
                continue
            g, tried = Graph(17), tried + 1
            if targets.codes_row(g, d):
                shown = [r for r in g.codes_rows() if r[0] == entry]
                assert shown and any(layer.get("codes_target") == entry for layer in g.layers), entry
                break
            assert tried < 10, "ten draws that take %s as their target show nothing" % entry
        else:
            raise AssertionError("no draw takes %s as its target" % entry)


@pytest.mark.parametrize("relation, check", [
    ("doubled", lambda s, z: np.allclose(s[1::2], 2 * s[0::2][:len(s[1::2])]) and len(set(z)) == 1),
    ("one scale doubled", lambda s, z: np.allclose(sorted(set(s.tolist())), [0.01, 0.02]) and np.sum(s != s[0]) in (1, 4)),
    ("one scale halved", lambda s, z: np.sum(s != np.float32(0.01)) == 1 and np.min(s) == np.float32(0.005)),
    ("one zero point moved", lambda s, z: len(set(s)) == 1 and np.sum(z != 3) == 1),
    ("zero points moved", lambda s, z: len(set(s)) == 1 and len(set(z)) == len(z)),
])
def test_a_per_axis_quantisation_is_drawn_in_relation_to_one_entry(relation, check):
    from verify.onnx_schema import targets
    for k in range(200):
        d = Draws(7, k)
        if d.pick("relation", targets.AXIS_RELATIONS) == relation:
            scale, zero, how = targets.related_axis(d, np.float32(0.01), 3, 5, INT8)
            assert how == relation and check(scale, zero), (scale, zero)
            return
    raise AssertionError("no draw of %s" % relation)


def test_a_reading_of_the_other_type_reads_the_same_values_128_codes_apart():
    from verify.onnx_schema import targets
    for k in range(100):
        d = Draws(8, k)
        if d.pick("reading relation", targets.READING_RELATIONS) == "other type":
            scale, zero, dtype, _ = targets.related_reading(d, np.float32(0.02), -5, INT8)
            assert dtype == np.dtype(np.uint8) and int(zero) == 123 and scale == np.float32(0.02)
            return
    raise AssertionError("no draw of another type")


def test_codes_are_clipped_at_the_codes_their_own_quantisation_gives_real_0_and_6():
    from verify.onnx_schema import targets
    seen = set()
    for k in range(300):
        g = Graph(17)
        d = Draws(9, k)
        if not targets.clipped_codes(g, d):
            continue
        clip = next(n for n in g.nodes if n.op_type == "Clip")
        layer = next(layer for layer in g.layers if layer["kind"] == "Clip")
        quantise = g.nodes[0]
        zero = int(g.val(quantise.input[2]).x) if len(quantise.input) > 2 else 0
        scale = float(g.val(quantise.input[1]).x)
        bounds = [(int(g.val(b).x) - zero) * scale if b else None for b in list(clip.input[1:]) + [""] * 2][:2]
        if layer["drawn"] == "real 0 and 6":
            assert bounds == [0.0, pytest.approx(6.0)]
        elif layer["drawn"] == "raw 0 and 6":
            assert [int(g.val(b).x) for b in clip.input[1:]] == [0, 6]
        seen.add(layer["drawn"])
    assert {"real 0 and 6", "one code off", "raw 0 and 6", "real 0 alone", "real 6 alone"} <= seen


def test_padded_codes_are_filled_and_read_in_relation_to_the_quantisation_they_hold():
    from verify.onnx_schema import targets
    seen = set()
    for k in range(80):
        g = Graph(17)
        try:
            if not targets.padded_codes(g, Draws(3, k)):
                continue
        except Unfit:
            continue
        made = {n.output[0]: n for n in g.nodes}
        pad = next(n for n in g.nodes if n.op_type == "Pad")
        maker = made[pad.input[0]]
        scale, zero = float(g.val(maker.input[1]).x), int(g.val(maker.input[2]).x)
        layer = next(layer for layer in g.layers if layer["kind"] == "QLinearConv")
        fill = int(g.val(pad.input[2]).x) if len(pad.input) > 2 else None
        assert {"real zero": fill == zero, "other": fill is not None and fill != zero, "left out": fill is None,
                "code 0": fill == 0}[layer["padded"]]
        conv = next(n for n in g.nodes if n.op_type == "QLinearConv")
        read_scale, read_zero = float(g.val(conv.input[1]).x), int(g.val(conv.input[2]).x)
        reading = "same" if layer["related_before"] else layer["reading"]
        expected = {"same": (scale, zero), "zero point moved": (scale, None), "scale doubled": (2 * scale, zero),
                    "scale halved": (scale / 2, zero), "other type": (scale, None)}[reading]
        assert read_scale == pytest.approx(expected[0], rel=1e-6)
        assert read_zero == expected[1] if expected[1] is not None else read_zero != zero
        seen.add((layer["padded"], reading))
    assert {p for p, _ in seen} == {"real zero", "code 0", "other", "left out"}
    assert {r for _, r in seen} == {"same", "zero point moved", "other type", "scale doubled", "scale halved"}


@pytest.mark.parametrize("index, judged", [(1141, False), (1345, True)])
def test_a_quantised_input_s_variants_are_fed_and_read_as_the_source_computes(index, judged):
    """1141: an input fed on the 8-bit grid takes its quantiser's values (it is an output too), and
    a Tanh reads it, so the file keeps scale 1/128 under input_type uint8: those feeds lie off its
    grid, and the variant is not judged (rounded to it, they were judged against the source's
    values at other inputs). 1345: codes quantised per axis, transposed and dequantised, whose
    quant_channel variant the numpy reading of the QLinear graph computes: per axis, the
    dequantised values in float32 as the source gives them."""
    result = runner.run([("onnx_schema", 1217004, index)], jobs=1)
    assert not result.new and result.models["onnx_schema"] == 1
    assert (result.unjudged["onnx_schema"] == 0) == judged
