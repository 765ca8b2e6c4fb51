"""TFLite element-wise translators: binary arithmetic, activations and unary math, hard swish,
quantise, dequantise and cast: the nodes and edges they add, their quantisation keys and their
import-time folds."""
import numpy as np
import pytest

from lumeta_oxa.flatlift import Flatlift
from tflite_builder import ModelBuilder, single_operator_model

NOT_IMPL = "Calculation not implemented for %s"
Q8 = dict(scale=[0.5], zero_point=[-1], quantized_dimension=0)


def t(name, shape, type="FLOAT32", data=None, quant=None):
    return dict(name=name, shape=shape, type=type, data=data, quant=quant)


def translate(code, inputs, outputs, options=None):
    """The importer after the operator has been translated (before the clean-up)."""
    fl = Flatlift(single_operator_model(code, inputs, outputs, options))
    fl.generate_import_graph()
    fl.import_inputs()
    fl.import_constants()
    fl.import_operations()
    return fl


def act_options(table, code=0):
    return (table, {"FusedActivationFunction": code})


# ---- binary arithmetic ----

@pytest.mark.parametrize("code, table, op", [("ADD", "AddOptions", "add"), ("SUB", "SubOptions", "sub"),
                                              ("MUL", "MulOptions", "mul"), ("DIV", "DivOptions", "div")])
def test_binary_node_edges_and_fused_activation(code, table, op, capsys):
    fl = translate(code, [t("a", [1, 4, 4, 8]), t("b", [8], data=np.ones(8, np.float32))],
                   [t("c", [1, 4, 4, 8], "INT8", quant=Q8)], act_options(table, 3))
    n = fl.nxgraph.nodes["c"]
    assert list(n)[:6] == ["op", "x", "y", "activation", "datatype", "output_shape"]
    assert (n["op"], n["x"], n["y"], n["activation"], n["datatype"]) == (op, "a", "b", "relu6", np.dtype("int8"))
    assert n["output_shape"] == [1, 4, 4, 8] and "np_tensor" not in n
    assert list(n["quant_scale"]) == [0.5] and list(n["zero_point"]) == [-1] and n["quant_axis"] == 0
    assert list(fl.nxgraph.in_edges("c")) == [("a", "c"), ("b", "c")]
    assert fl.tensor_map[2] == "c" and capsys.readouterr().out == ""


def test_unsupported_fused_activation_warns_and_is_linear(capsys):
    # SIGN_BIT, which TFLite's kernels apply as no activation
    fl = translate("ADD", [t("a", [2]), t("b", [2])], [t("c", [2])], act_options("AddOptions", 5))
    assert fl.nxgraph.nodes["c"]["activation"] == "linear"
    assert capsys.readouterr().out == (
        "WARNING: Fused Activation Code 5 not supported" + " " * 17 + "defaulting to no activation.\n")


def test_same_operand_twice_gives_one_edge():
    b = ModelBuilder()
    a = b.add_tensor("a", [3])
    c = b.add_tensor("c", [3])
    b.add_operator("MUL", [a, a], [c], options=act_options("MulOptions"))
    b.inputs, b.outputs = [a], [c]
    g, _, _ = Flatlift(b.build()).run()
    assert (g.nodes["c"]["x"], g.nodes["c"]["y"]) == ("a", "a") and list(g.in_edges("c")) == [("a", "c")]


@pytest.mark.parametrize("code, table, x, y, out_type, expected", [
    # numpy's own results, kept in the output's type
    ("ADD", "AddOptions", np.array([100, -3], np.int8), np.array([100, 1], np.int8), "INT8",
     np.array([100, -3], np.int8) + np.array([100, 1], np.int8)),
    ("SUB", "SubOptions", np.array([[1.5], [2.0]], np.float32), np.array([0.5, 1.0], np.float32), "FLOAT32",
     np.array([[1.0, 0.5], [1.5, 1.0]], np.float32)),
    ("MUL", "MulOptions", np.array([2, 3], np.int32), np.array([4], np.int32), "INT32", np.array([8, 12], np.int32)),
    ("DIV", "DivOptions", np.array([1, 3], np.float32), np.array([4, 2], np.float32), "FLOAT32",
     np.array([0.25, 1.5], np.float32)),
    # integer division rounds toward zero and keeps the integer type
    ("DIV", "DivOptions", np.array([7, -7, 6], np.int32), np.array([2, 2, -4], np.int32), "INT32",
     np.array([3, -3, -1], np.int32)),
])
def test_binary_folds_two_constants(code, table, x, y, out_type, expected, capsys):
    fl = translate(code, [t("a", list(x.shape), out_type, x), t("b", list(y.shape), out_type, y)],
                   [t("c", list(expected.shape), out_type)], act_options(table, 1))
    # the fused relu is applied to the computed value, which a later fold reads
    n = fl.nxgraph.nodes["c"]
    assert n["np_tensor"].dtype == expected.dtype and n["activation"] == "linear"
    np.testing.assert_array_equal(n["np_tensor"], np.maximum(expected, 0))
    assert capsys.readouterr().out == ""
    fl.clean_graph()
    assert fl.nxgraph.nodes["c"]["op"] == "constant" and "a" not in fl.nxgraph
    np.testing.assert_array_equal(fl.nxgraph.nodes["c"]["np_tensor"], np.maximum(expected, 0))


@pytest.mark.parametrize("code, activation", [(4, np.tanh), (2, lambda v: np.clip(v, -1, 1))])   # TANH, RELU_N1_TO_1
def test_folded_activation_reaches_the_next_fold(code, activation):
    b = ModelBuilder()
    x = b.add_tensor("x", [3], data=np.array([-2.0, 0.5, 2.0], np.float32))
    y = b.add_tensor("y", [3], data=np.array([0.5, 0.5, 0.5], np.float32))
    s = b.add_tensor("s", [3])
    p = b.add_tensor("p", [3])
    b.add_operator("ADD", [x, y], [s], options=act_options("AddOptions", code))
    b.add_operator("MUL", [s, y], [p], options=act_options("MulOptions"))
    b.outputs = [p]
    g, _, _ = Flatlift(b.build()).run()
    expected = activation(np.array([-1.5, 1.0, 2.5], np.float32)) * np.float32(0.5)
    np.testing.assert_allclose(g.nodes["p"]["np_tensor"], expected, rtol=1e-6)


@pytest.mark.parametrize("x_quant, y_data, out_quant, reason", [
    (Q8, np.array([1, 2], np.int8), None, "quantised operand"),
    (None, np.array([1, 2], np.int8), Q8, "quantised result"),
    (None, np.array([1, 0], np.int8), None, "division by zero"),
])
def test_binary_fold_refused_leaves_operation(x_quant, y_data, out_quant, reason, capsys):
    x = np.array([4, 6], np.int8)
    fl = translate("DIV", [t("a", [2], "INT8", x, x_quant), t("b", [2], "INT8", y_data)],
                   [t("c", [2], "INT8", quant=out_quant)], act_options("DivOptions"))
    n = fl.nxgraph.nodes["c"]
    assert "np_tensor" not in n and n["op"] == "div", reason
    assert capsys.readouterr().out == NOT_IMPL % "DIV" + "\n"


def test_binary_fold_larger_than_a_model_can_hold_is_left_to_the_runtime(capsys):
    # Two 64 KiB constants that broadcast to 4 GiB: not computed at import.
    col, row = np.ones([65536, 1], np.int8), np.ones([1, 65536], np.int8)
    fl = translate("MUL", [t("a", [65536, 1], "INT8", col), t("b", [1, 65536], "INT8", row)],
                   [t("c", [65536, 65536], "INT8")], act_options("MulOptions"))
    n = fl.nxgraph.nodes["c"]
    assert "np_tensor" not in n and n["op"] == "mul" and n["output_shape"] == [65536, 65536]
    assert capsys.readouterr().out == NOT_IMPL % "MUL" + "\n"


def test_binary_with_one_constant_stays_and_is_silent(capsys):
    fl = translate("ADD", [t("a", [2]), t("b", [2], data=np.ones(2, np.float32))], [t("c", [2])],
                   act_options("AddOptions"))
    assert "np_tensor" not in fl.nxgraph.nodes["c"] and capsys.readouterr().out == ""


def test_binary_shapes_that_do_not_broadcast_name_the_node():
    with pytest.raises(ValueError, match="'c'"):
        translate("ADD", [t("a", [2, 3]), t("b", [4])], [t("c", [2, 3])], act_options("AddOptions"))


# ---- activations and unary math ----

X = np.array([[-2.5, -0.5, 0.0], [0.5, 3.0, 7.0]], np.float32)

UNARY = [
    # code, op, numpy reference (None: constant operand is reported, not computed)
    ("RELU", "relu", lambda x: np.maximum(x, 0)),
    ("RELU6", "relu6", lambda x: np.minimum(np.maximum(x, 0), 6)),
    ("LOGISTIC", "sigmoid", lambda x: 1 / (1 + np.exp(-1 * x))),
    ("TANH", "tanh", np.tanh),
    ("ELU", "elu", None),
    ("EXP", "exp", np.exp),
    ("ABS", "abs", np.absolute),
    ("FLOOR", "floor", np.floor),
    ("NEG", "neg", np.negative),
    ("SIN", "sin", np.sin),
    ("COS", "cos", np.cos),
    ("SQRT", "sqrt", np.sqrt),
]


# The file has no layer type for these (test_tflite_conversion_values.py checks their values).
UNTYPED = {"ELU", "NEG", "SIN", "COS"}


@pytest.mark.parametrize("code, op, ref", [row for row in UNARY if row[0] not in UNTYPED])
def test_unary_on_a_graph_input(code, op, ref, capsys):
    fl = translate(code, [t("a", [2, 3])], [t("b", [5, 5], "INT8", quant=Q8)])
    n = fl.nxgraph.nodes["b"]
    assert list(n) == ["op", "x", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (n["op"], n["x"], n["datatype"], n["output_shape"]) == (op, "a", np.dtype("int8"), [2, 3])
    assert list(fl.nxgraph.in_edges("b")) == [("a", "b")] and capsys.readouterr().out == ""


@pytest.mark.parametrize("code, ops", [
    # relu(x) + 2 tanh(m / 2) / (1 - tanh(m / 2)), m = -relu(-x)
    ("ELU", ["relu", "mul", "relu", "mul", "tanh", "mul", "sub", "div", "add"]),
    ("NEG", ["mul"]),                                 # x * -1
])
@pytest.mark.parametrize("quantised", [False, True])
def test_elu_and_neg_are_written_with_typed_layers(code, ops, quantised, capsys):
    """A quantised operand is computed on its real values and quantised once, to the output's
    parameters."""
    kind = dict(type="INT8", quant=Q8) if quantised else {}
    fl = translate(code, [t("a", [2, 3], **kind)], [t("b", [2, 3], **kind)])
    g = fl.nxgraph
    computed = [n for n in g.nodes if g.nodes[n]["op"] not in ("external", "constant")]
    assert [g.nodes[n]["op"] for n in computed] == (["dequant"] + ops + ["quant"] if quantised else ops)
    assert computed[-1] == "b" and fl.tensor_map[1] == "b"
    assert {str(g.nodes[n]["datatype"]) for n in (computed[:-1] if quantised else computed)} == {"float32"}
    if quantised:
        assert g.nodes["b"]["datatype"] == np.dtype("int8") and list(g.nodes["b"]["quant_scale"]) == [0.5]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("code", ["SIN", "COS"])
def test_sin_and_cos_of_computed_values_are_refused(code):
    with pytest.raises(ValueError, match="%s 'b' cannot be converted: the model file has no layer type for %s"
                       % (code, code.lower())):
        translate(code, [t("a", [2, 3])], [t("b", [2, 3])])


@pytest.mark.parametrize("code, op, ref", UNARY)
def test_unary_on_a_constant(code, op, ref, capsys):
    with np.errstate(invalid="ignore"):
        fl = translate(code, [t("a", [2, 3], data=X)], [t("b", [2, 3])])
        n = fl.nxgraph.nodes["b"]
        if ref is None:
            assert "np_tensor" not in n and capsys.readouterr().out == NOT_IMPL % code + "\n"
            return
        expected = ref(X)
    assert n["np_tensor"].dtype == np.float32 and capsys.readouterr().out == ""
    np.testing.assert_allclose(n["np_tensor"], expected, rtol=1e-6, equal_nan=True)


def test_unary_fold_keeps_the_output_type_and_skips_quantised_values(capsys):
    fl = translate("ABS", [t("a", [2], "INT8", np.array([-3, 5], np.int8))], [t("b", [2], "INT8")])
    got = fl.nxgraph.nodes["b"]["np_tensor"]
    assert got.dtype == np.int8 and list(got) == [3, 5]
    fl = translate("EXP", [t("a", [2], "INT8", np.array([-3, 5], np.int8), Q8)], [t("b", [2], "INT8", quant=Q8)])
    assert "np_tensor" not in fl.nxgraph.nodes["b"] and capsys.readouterr().out == NOT_IMPL % "EXP" + "\n"


def test_fold_chain_becomes_constants():
    b = ModelBuilder()
    c = b.add_tensor("c", [2], data=np.array([-1.0, 2.0], np.float32))
    m = b.add_tensor("m", [2])
    e = b.add_tensor("e", [2])
    b.add_operator("ABS", [c], [m])
    b.add_operator("EXP", [m], [e])
    b.outputs = [e]
    g, _, _ = Flatlift(b.build()).run()
    assert list(g.nodes) == ["e"] and g.nodes["e"]["op"] == "constant"
    np.testing.assert_allclose(g.nodes["e"]["np_tensor"], np.exp([1.0, 2.0]).astype(np.float32), rtol=1e-6)


def test_leaky_relu_and_prelu(capsys):
    fl = translate("LEAKY_RELU", [t("a", [2, 3], data=X)], [t("b", [2, 3])], ("LeakyReluOptions", {"Alpha": 0.25}))
    n = fl.nxgraph.nodes["b"]
    assert list(n)[:3] == ["op", "x", "alpha"] and n["alpha"] == 0.25
    np.testing.assert_allclose(n["np_tensor"], np.where(X >= 0, X, np.float32(0.25) * X))
    fl = translate("PRELU", [t("a", [2, 3]), t("s", [3], data=np.ones(3, np.float32))], [t("b", [2, 3])])
    n = fl.nxgraph.nodes["b"]
    assert (n["op"], n["x"], n["scales"]) == ("prelu", "a", "s") and "np_tensor" not in n
    assert list(fl.nxgraph.in_edges("b")) == [("a", "b"), ("s", "b")] and capsys.readouterr().out == ""
    translate("PRELU", [t("a", [2, 3], data=X), t("s", [3], data=np.ones(3, np.float32))], [t("b", [2, 3])])
    assert capsys.readouterr().out == NOT_IMPL % "PRELU" + "\n"


@pytest.mark.parametrize("slopes, quant", [
    ([1.0, 1.0, 1.0, 1.0], {"scale": [0.5], "zero_point": [1]}),
    ([2.0, 3.0, 2.0, 3.0], {"scale": [0.5, 0.5, 0.5, 0.5], "zero_point": [2, 3, 2, 3], "quantized_dimension": 0})])
def test_a_float_prelu_reads_its_slopes_as_they_are_whatever_parameters_they_carry(slopes, quant):
    """TFLite's float kernels read no quantisation parameters: slopes that the parameters would
    make all zero (each equal to its zero point) are still the slopes, and the file must not turn
    the PRELU into a relu."""
    import oxa_eval
    from lumeta_oxa.optimizer import LumetaOptimizer
    from lumeta_oxa.packforge import LumetaExporter
    s = np.array(slopes, np.float32)
    model = single_operator_model("PRELU", [t("x", [1, 4]), t("s", [4], data=s, quant=quant)], [t("y", [1, 4])])
    oxa = oxa_eval.OxaModel(LumetaExporter(graph=LumetaOptimizer(model), name="m").run())
    x = np.array([[-2.0, -1.0, 0.5, -3.0]], np.float32)
    np.testing.assert_allclose(oxa.run([x])[0], np.where(x >= 0, x, s * x), rtol=1e-6)


# ---- hard swish ----

def test_hard_swish_float32_expands_in_order():
    fl = translate("HARD_SWISH", [t("a", [1, 4])], [t("act", [1, 4])])
    g = fl.nxgraph
    assert list(g.nodes) == ["a", "act_lx_3", "act_lx_plus_3", "act_lx_relu6", "act_lx_6", "act_lx_div6", "act"]
    assert list(g.edges) == [("a", "act_lx_plus_3"), ("a", "act"), ("act_lx_3", "act_lx_plus_3"),
                             ("act_lx_plus_3", "act_lx_relu6"), ("act_lx_relu6", "act_lx_div6"),
                             ("act_lx_6", "act_lx_div6"), ("act_lx_div6", "act")]
    ops = [(g.nodes[n]["op"], g.nodes[n].get("x"), g.nodes[n].get("y")) for n in list(g.nodes)[1:]]
    assert ops == [("constant", None, None), ("add", "a", "act_lx_3"), ("relu6", "act_lx_plus_3", None),
                   ("constant", None, None), ("div", "act_lx_relu6", "act_lx_6"), ("mul", "a", "act_lx_div6")]
    assert list(g.nodes["act_lx_3"]["np_tensor"]) == [3.0] and g.nodes["act_lx_6"]["np_tensor"].dtype == np.float32
    assert fl.tensor_map[1] == "act" and not any("quant_scale" in g.nodes[n] for n in g.nodes)


def test_hard_swish_other_types_and_constants_keep_one_node(capsys):
    fl = translate("HARD_SWISH", [t("a", [4], "INT8", quant=Q8)], [t("b", [4], "INT8", quant=Q8)])
    n = fl.nxgraph.nodes["b"]
    assert list(fl.nxgraph.nodes) == ["a", "b"]
    assert (n["op"], n["hard"], n["beta"], list(n["quant_scale"])) == ("swish", 1, 1, [0.5])
    x = np.linspace(-5, 5, 8).astype(np.float32)
    fl = translate("HARD_SWISH", [t("a", [8], data=x)], [t("b", [8])])
    assert list(fl.nxgraph.nodes) == ["a", "b"]
    np.testing.assert_allclose(fl.nxgraph.nodes["b"]["np_tensor"], x * (np.clip(x + 3, 0, 6) / 6), rtol=1e-6)
    assert capsys.readouterr().out == ""


def test_hard_swish_step_beside_a_tensor_of_its_name_takes_another():
    # The model's tensor keeps the name and its node; the constant 6 is made under a fresh one.
    b = ModelBuilder()
    a = b.add_tensor("a", [2])
    taken = b.add_tensor("act_lx_6", [2])
    out = b.add_tensor("act", [2])
    s = b.add_tensor("s", [2])
    b.add_operator("HARD_SWISH", [a], [out])
    b.add_operator("ADD", [out, taken], [s], options=act_options("AddOptions"))
    b.inputs, b.outputs = [a, taken], [s]
    g, inputs, _ = Flatlift(b.build()).run()
    assert inputs == ["a", "act_lx_6"] and g.nodes["act_lx_6"]["op"] == "external"
    assert g.nodes["s"]["y"] == "act_lx_6"
    six = g.nodes["act_lx_div6"]["y"]
    assert six == "act_lx_6_1" and list(g.nodes[six]["np_tensor"]) == [6.0]


# ---- quantise, dequantise, cast ----

def test_quantize_node_and_fold(capsys):
    fl = translate("QUANTIZE", [t("a", [1, 2, 2, 3])], [t("q", [1, 2, 2, 3], "INT8", quant=Q8)])
    n = fl.nxgraph.nodes["q"]
    assert list(n)[:5] == ["op", "x", "datatype", "format", "output_shape"]
    assert (n["op"], n["format"], n["output_shape"]) == ("quant", "none", [1, 2, 2, 3])
    # TFLite rounds halves away from zero (numpy's round takes them to even)
    x = np.array([-100.0, -0.75, 0.25, 0.75, 1.25, 100.0], np.float32)
    fl = translate("QUANTIZE", [t("a", [6], data=x)], [t("q", [6], "INT8", quant=Q8)])
    np.testing.assert_array_equal(fl.nxgraph.nodes["q"]["np_tensor"], [-128, -3, 0, 1, 2, 127])
    x = np.array([-0.25, 0.25, 1.25], np.float32)
    fl = translate("QUANTIZE", [t("a", [3], data=x)], [t("q", [3], "INT8", quant=dict(scale=[0.5], zero_point=[0]))])
    np.testing.assert_array_equal(fl.nxgraph.nodes["q"]["np_tensor"], [-1, 1, 3])
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data, in_quant", [
    (np.array([0.3, -1.2, 2.5, 0.75], np.float32), None),
    # real values carrying parameters of their own: TFLite's kernel reads the parameters of codes only
    (np.array([0.3, -1.2, 2.5, 0.75], np.float32), dict(scale=[0.05], zero_point=[3])),
    (np.array([0.3, -1.2, 2.5, 0.75], np.float16), dict(scale=[0.5, 2.0, 1.0, 0.25], zero_point=[1, -3, 0, 2],
                                                          quantized_dimension=0)),
])
def test_quantize_folds_real_values(data, in_quant, capsys):
    type = {np.float32: "FLOAT32", np.float16: "FLOAT16"}[data.dtype.type]
    fl = translate("QUANTIZE", [t("a", [4], type, data, in_quant)],
                   [t("q", [4], "INT8", quant=dict(scale=[0.05], zero_point=[-5]))])
    np.testing.assert_array_equal(fl.nxgraph.nodes["q"]["np_tensor"], [1, -29, 45, 10])
    assert capsys.readouterr().out == ""

@pytest.mark.parametrize("data, in_quant, out_quant, out_type, expected", [
    # the input's parameters decide the values, whatever the output carries
    (np.array([4, -2], np.int8), dict(scale=[0.5], zero_point=[2]), None, "FLOAT32", [1.0, -2.0]),
    (np.array([4, -2], np.int8), dict(scale=[0.5], zero_point=[2]), dict(scale=[0.25], zero_point=[0]),
     "FLOAT32", [1.0, -2.0]),
    # per-channel parameters follow the input's quantised dimension (0 here, not the last axis)
    (np.array([[1, 2], [3, 4]], np.int8), dict(scale=[1.0, 0.5], zero_point=[0, 2], quantized_dimension=0),
     None, "FLOAT32", [[1.0, 2.0], [0.5, 1.0]]),
    # float16 weights carry no parameters: a plain conversion
    (np.array([1.5, -2.25], np.float16), None, None, "FLOAT32", [1.5, -2.25]),
    # nor when they carry some: TFLite's kernel reads the parameters of codes only
    (np.array([[1.5, -2.25], [3.0, 0.5]], np.float16), dict(scale=[0.5, 2.0], zero_point=[1, -3], quantized_dimension=1),
     None, "FLOAT32", [[1.5, -2.25], [3.0, 0.5]]),
])
def test_dequantize_folds(data, in_quant, out_quant, out_type, expected, capsys):
    type = {np.int8: "INT8", np.float16: "FLOAT16"}[data.dtype.type]
    fl = translate("DEQUANTIZE", [t("a", list(data.shape), type, data, in_quant)],
                   [t("d", list(data.shape), out_type, quant=out_quant)])
    n = fl.nxgraph.nodes["d"]
    assert n["op"] == "dequant" and n["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(n["np_tensor"], np.array(expected, np.float32))
    assert ("quant_scale" in n) == (out_quant is not None) and capsys.readouterr().out == ""


def test_cast_node_and_fold(capsys):
    fl = translate("CAST", [t("a", [3], "INT32")], [t("c", [3], "FLOAT32", quant=Q8)])
    n = fl.nxgraph.nodes["c"]
    assert list(n) == ["op", "x", "datatype", "output_shape"] and n["op"] == "cast"
    fl = translate("CAST", [t("a", [3], "FLOAT32", np.array([1.7, -1.7, 2.5], np.float32))], [t("c", [3], "INT32")])
    got = fl.nxgraph.nodes["c"]["np_tensor"]
    assert got.dtype == np.int32 and list(got) == [1, -1, 2] and capsys.readouterr().out == ""
