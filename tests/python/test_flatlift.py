"""The TFLite importer core: module tables, construction, operator codes and dispatch, import of
inputs and constants, cutting, clean-up passes, broadcast shape, and robustness on real and
damaged models."""
import gc
import random
import re

import networkx as nx
import numpy as np
import pytest

from lumeta_oxa import flatlift
from shared_models import MISSING, model_params, tflite_models
from lumeta_oxa.flatlift import Flatlift
import oxa_eval
from tflite_builder import ModelBuilder

B17 = " " * 17
B21 = " " * 21


def add_model(act=0):
    """x + w -> y, w a float32 constant."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.arange(4, dtype=np.float32).reshape(1, 4))
    y = b.add_tensor("y", [1, 4])
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": act}))
    b.inputs, b.outputs = [x], [y]
    return b


def stepped(fl):
    """The import steps of run up to the operators."""
    fl.generate_import_graph()
    fl.import_inputs()
    fl.import_constants()
    return fl


# ---- module and object attributes ----

def test_module_tables():
    assert flatlift.tflite_type_map == {
        0: np.dtype("float32"), 1: np.dtype("float16"), 2: np.dtype("int32"), 3: np.dtype("uint8"),
        4: np.dtype("int64"), 5: np.dtype(object), 6: np.dtype("bool"), 7: np.dtype("int16"),
        8: np.dtype("complex64"), 9: np.dtype("int8"), 10: np.dtype("float64")}
    assert flatlift.activation_map == {0: "linear", 1: "relu", 3: "relu6", 4: "tanh"}


def test_constructor_attributes_and_messages():
    fl = Flatlift(add_model().build(), "nhwc", 2)
    assert fl.input_format == "nhwc" and fl.batch == 2
    assert fl.trim_input_names == [] and fl.trim_output_names == []
    assert fl.tensor_map == {} and len(fl.nxgraph) == 0 and len(fl.import_nxgraph) == 0
    assert fl.opcode_dict == {0: "ADD"}
    assert fl.calc_warning_message == (
        "WARNING: Calculations are unable to provide" + B17 + "output shape, using tensor shape, which may"
        + B17 + "be incorrect in specific cases.")
    assert fl.fuse_act_warning_message == (
        "WARNING: Fused Activation Code %d not supported" + B17 + "defaulting to no activation.")
    assert fl.calc_not_implemented_message == "Calculation not implemented for %s"
    assert fl.op_not_supported_message == "Operation %s not supported"
    assert fl.tflite_graph.TensorsLength() == 3
    assert fl.tflite_model.SubgraphsLength() == 1


def test_translator_methods_cover_every_builtin_name():
    from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
    names = {}
    Flatlift.gen_enum_dict(BuiltinOperator, names)
    for code in range(127):
        assert hasattr(Flatlift, "import_" + names[code]), names[code]
    assert hasattr(Flatlift, "import_CONV") and hasattr(Flatlift, "import_unknown")
    assert not hasattr(Flatlift, "import_" + names[127])


def passthrough_model():
    """An input that is also the output, and a constant nothing reads."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 2])
    b.add_tensor("dead", [1], data=np.ones(1, np.float32))
    b.inputs, b.outputs = [x], [x]
    return b


def test_subgraph_names_and_bytes_versus_path(tmp_path, capsys):
    data = passthrough_model().build()
    path = tmp_path / "m.tflite"
    path.write_bytes(data)
    a = Flatlift(data, subgraph_names=[]).run()[0]
    b = Flatlift(str(path), subgraph_names=None).run()[0]
    assert list(a.nodes) == list(b.nodes)
    assert Flatlift(data, subgraph_names=[[], ["x"]]).trim_output_names == ["x"]
    with pytest.raises(IndexError):
        Flatlift(data, subgraph_names=[["x"]])
    with pytest.raises(FileNotFoundError):
        Flatlift(str(tmp_path / "missing.tflite"))
    with pytest.raises(TypeError):
        Flatlift(3.5)
    # A strided buffer is not read as if it were contiguous (a reversed view starts at its last
    # byte: reading forward from there ran past the array).
    as_array = np.frombuffer(data, np.uint8)
    assert list(Flatlift(as_array).run()[0].nodes) == list(a.nodes)
    for strided in (as_array[::-1], np.repeat(as_array, 2)[::2]):
        with pytest.raises(TypeError, match="contiguous"):
            Flatlift(strided)


def test_multiple_subgraphs_warn_once(capsys):
    b = add_model()
    b.extra_subgraphs = 2
    Flatlift(b.build())
    assert capsys.readouterr().out == (
        "WARNING: The Flatlift does not support" + B17 + "multiple subgraphs, the first subgraph will be imported\n")
    Flatlift(add_model().build())
    assert capsys.readouterr().out == ""


# ---- operator codes and dispatch ----

@pytest.mark.parametrize("code, deprecated, name", [
    (0, 0, "ADD"),                # both fields agree
    (0, 3, "CONV_2D"),            # an old model keeps the code in the 8-bit field only
    (150, 127, None),             # a newer one keeps the placeholder 127 there
])
def test_operator_code_is_the_larger_field(code, deprecated, name):
    b = ModelBuilder()
    x = b.add_tensor("x", [1])
    b.add_opcode(code, deprecated_code=deprecated)
    b.add_operator(None, [x], [x], opcode_index=0)
    fl = Flatlift(b.build())
    if name is None:
        from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
        names = {}
        Flatlift.gen_enum_dict(BuiltinOperator, names)
        name = names[code]
    assert fl.opcode_dict == {0: name}


def _bad_opcode_entry():
    b = ModelBuilder()
    b.add_opcode(5000, deprecated_code=127)
    return b


def _bad_opcode_index():
    b = add_model()
    b.operators[0]["opcode"] = 65535
    return b


def _bad_tensor_type():
    b = add_model()
    b.tensors[0]["type"] = 99
    return b


@pytest.mark.parametrize("model, key, note", [
    (_bad_opcode_entry, 5000, "entry 0 of the operator code table names builtin code 5000"),
    (_bad_opcode_index, 65535, "names entry 65535 of the operator code table, which holds 1 entries"),
    (_bad_tensor_type, 99, "tensor 0 'x' has type code 99, which has no element type"),
])
def test_a_bare_number_key_error_carries_its_context_as_a_note(model, key, note):
    with pytest.raises(KeyError) as err:
        Flatlift(model().build()).run()
    assert err.value.args == (key,)          # the key stays the bare number
    assert any(note in n for n in err.value.__notes__), err.value.__notes__


def unsupported_model():
    """LSTM, TILE x3, CUSTOM and a code above 126, each feeding nothing."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    outs = []
    for i, code in enumerate(["LSTM", "TILE", "TILE", "TILE", "CUSTOM", 140]):
        o = b.add_tensor("out%d" % i, [1, 4])
        if code == "CUSTOM":
            b.add_operator(None, [x], [o], opcode_index=b.add_opcode(32, custom_code="MyOp"))
        else:
            b.add_operator(code, [x], [o])
        outs.append(o)
    b.inputs, b.outputs = [x], [x]
    return b


def test_unsupported_operators_are_reported_in_order(capsys):
    from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
    names = {}
    Flatlift.gen_enum_dict(BuiltinOperator, names)
    fl = stepped(Flatlift(unsupported_model().build()))
    fl.import_operations()
    assert capsys.readouterr().out.splitlines() == [
        "Operation LSTM not supported", "Operation TILE not supported", "Operation TILE not supported",
        "Operation TILE not supported", "out4", "Operation CUSTOM not supported",
        "Operation %s not supported" % names[140]]
    assert list(fl.nxgraph.nodes) == ["x"]
    assert fl.tensor_map == {0: "x"}


def test_stub_called_directly_names_the_operator_it_is_given(capsys):
    fl = Flatlift(unsupported_model().build())
    fl.import_TILE(fl.tflite_graph.Operators(0))   # the LSTM operator, by accessor
    fl.import_unknown(4)                            # the CUSTOM operator, by index
    fl.import_CUSTOM(4)
    assert capsys.readouterr().out.splitlines() == [
        "Operation LSTM not supported", "Operation CUSTOM not supported", "out4",
        "Operation CUSTOM not supported"]
    with pytest.raises(ValueError):
        fl.import_TILE(99)


def test_translator_errors_name_the_node_and_operator():
    b = ModelBuilder()
    x = b.add_tensor("x", [1])
    y = b.add_tensor("y", [1])
    b.add_operator("CUSTOM", [x], [-1, y])  # the first result omitted: CUSTOM cannot name it
    b.inputs, b.outputs = [x], [y]
    fl = stepped(Flatlift(b.build()))
    with pytest.raises(ValueError) as e:
        fl.import_operations()
    assert "while importing" not in str(e.value)
    assert e.value.__notes__ == ["while importing node '' (CUSTOM)"]


def test_omitted_operand_is_skipped_and_bad_indices_are_errors():
    b = add_model()
    b.operators[0]["inputs"].append(-1)
    fl = Flatlift(b.build())
    fl.generate_import_graph()
    assert sorted(fl.import_nxgraph.predecessors("y")) == ["w", "x"]
    for field, value in (("inputs", [0, 7]), ("outputs", [9])):
        b = add_model()
        b.operators[0][field] = value
        with pytest.raises(ValueError, match="tensor index"):
            Flatlift(b.build()).run()
    b = add_model()
    b.tensors[1]["buffer"] = 42
    with pytest.raises(ValueError, match="buffer 42"):
        Flatlift(b.build()).run()
    b = add_model()
    b.operators[0]["opcode"] = 3
    with pytest.raises(KeyError):
        Flatlift(b.build()).run()


def test_cut_input_becomes_external_without_translation(capsys):
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    t = b.add_tensor("t", [1, 4], type="INT8", quant={"scale": [0.5], "zero_point": [3], "quantized_dimension": 0})
    y = b.add_tensor("y", [1, 4])
    b.add_operator("RELU", [x], [t])
    b.add_operator("TILE", [t], [y])
    b.inputs, b.outputs = [x], [y]
    fl = stepped(Flatlift(b.build(), subgraph_names=[["t"], []]))
    fl.import_operations()
    out = capsys.readouterr().out
    assert "RELU" not in out and "Operation TILE not supported" in out
    node = fl.nxgraph.nodes["t"]
    assert node["op"] == "external" and node["datatype"] == np.dtype("int8")
    assert node["output_shape"] == [1, 4] and node["quant_axis"] == 0
    assert list(node["quant_scale"]) == [0.5] and list(node["zero_point"]) == [3]
    assert fl.tensor_map[t] == "t" and fl.input_names == ["t"]


# ---- inputs and constants ----

def const_model(**tensor):
    b = ModelBuilder()
    x = b.add_tensor("x", [1])
    c = b.add_tensor("c", **tensor)
    y = b.add_tensor("y", [1])
    b.add_operator("ADD", [x, c], [y])
    b.inputs, b.outputs = [x], [y]
    return b


@pytest.mark.parametrize("shape, data, type, expected_shape", [
    ([2, 3], np.arange(6, dtype=np.float32).reshape(2, 3), "FLOAT32", [2, 3]),
    ([], np.array([7], np.int32), "INT32", [1]),                # scalar
    (None, np.array([7], np.int32), "INT32", [1]),              # no shape vector
    ([-1, 2], np.arange(4, dtype=np.int16), "INT16", [2, 2]),   # inferred extent
    ([2], np.array([1.5, -2], np.float16), "FLOAT16", [2]),     # no widening
    ([2], np.array([1 + 2j, 3], np.complex64), "COMPLEX64", [2]),
    ([3], np.array([True, False, True]), "BOOL", [3]),
])
def test_constant_values(shape, data, type, expected_shape):
    fl = stepped(Flatlift(const_model(shape=shape, data=data, type=type).build()))
    node = fl.nxgraph.nodes["c"]
    assert node["op"] == "constant" and node["output_shape"] == expected_shape
    assert node["datatype"] == data.dtype
    np.testing.assert_array_equal(node["np_tensor"], data.reshape(expected_shape))
    assert node["np_tensor"].dtype == data.dtype
    assert "quant_scale" not in node
    assert fl.tensor_map == {0: "x", 1: "c"}


@pytest.mark.parametrize("shape, data, type, match", [
    (None, np.arange(4, dtype=np.float32), "FLOAT32", "reshape"),
    ([], np.arange(127, dtype=np.int8), "INT8", r"'c' is a scalar .* holds 127 elements"),
    ([3], np.zeros(4, np.uint8).tobytes() + b"\0", "FLOAT32", "multiple"),
    ([1], b"abcd", "STRING", "STRING"),
    ([1], np.zeros(1, np.float32), 11, "11"),       # a type code without an entry
    ([4, -1], np.arange(10, dtype=np.float32), "FLOAT32", r"^cannot reshape array of size 10 into shape \[4, -1\]$"),
    ([0, -1], np.arange(4, dtype=np.int32), "INT32", r"^cannot reshape array of size 4 into shape \[0, -1\]$"),
    ([-1, 2, -1], np.arange(4, dtype=np.int8), "INT8", r"^cannot reshape array of size 4 into shape \[-1, 2, -1\]$"),
])
def test_bad_constants_are_errors(shape, data, type, match):
    fl = Flatlift(const_model(shape=shape, data=data, type=type).build())
    with pytest.raises((ValueError, KeyError), match=match) as info:
        stepped(fl)
    if "reshape" in match:   # (the text is fixed: a note names the constant)
        assert getattr(info.value, "__notes__", []) == ["constant tensor 'c'"]


def test_constant_views_the_model_bytes_read_only():
    fl = stepped(Flatlift(const_model(shape=[256], data=np.arange(256, dtype=np.float32)).build()))
    arr = fl.nxgraph.nodes["c"]["np_tensor"]
    assert not arr.flags.writeable
    np.testing.assert_array_equal(arr, np.arange(256, dtype=np.float32))


def test_constants_of_a_mapped_model_file_outlive_the_importer(tmp_path):
    values = np.arange(1 << 19, dtype=np.float32)   # 2 MiB: the file is mapped rather than read
    path = tmp_path / "large.tflite"
    path.write_bytes(const_model(shape=[values.size], data=values).build())
    fl = stepped(Flatlift(str(path)))
    arr = fl.nxgraph.nodes["c"]["np_tensor"]
    assert not arr.flags.writeable
    del fl
    gc.collect()
    path.unlink()
    np.testing.assert_array_equal(arr, values)


@pytest.mark.parametrize("quant, expected", [
    ({"scale": [0.5] * 16, "zero_point": list(range(16)), "quantized_dimension": 3}, 3),
    ({"scale": [0.5], "zero_point": None}, None),       # no zero-point vector
    ({"scale": None, "zero_point": [1]}, None),         # no scale vector
    ({"scale": [], "zero_point": []}, None),            # empty vectors mean unquantised
    ({"min": [0.0], "max": [1.0]}, None),
])
def test_quantisation_keys(quant, expected):
    fl = stepped(Flatlift(const_model(shape=[16], type="INT8", data=np.zeros(16, np.int8), quant=quant).build()))
    node = fl.nxgraph.nodes["c"]
    if expected is None:
        assert not ({"quant_scale", "zero_point", "quant_axis"} & set(node.keys()))
    else:
        assert node["quant_axis"] == expected
        assert node["quant_scale"].dtype == np.float32 and len(node["quant_scale"]) == 16
        assert node["zero_point"].dtype == np.int64 and list(node["zero_point"]) == list(range(16))


@pytest.mark.parametrize("shape, quant, match", [
    ([16], {"scale": [0.0], "zero_point": [0]}, "has scale 0: every scale must be a positive finite number"),
    ([16], {"scale": [0.5, float("nan")], "zero_point": [0, 0]}, "has scale nan"),
    ([16], {"scale": [-0.5], "zero_point": [0]}, "has scale -0.5"),
    ([16], {"scale": [0.5], "zero_point": [1 << 40]}, "has zero point 1099511627776, beyond the 32 bits"),
    ([16], {"scale": [0.5] * 16, "zero_point": [0] * 3}, "has 16 scales and 3 zero points"),
    ([16], {"scale": [0.5] * 3, "zero_point": [0] * 3}, "has 3 scales along dimension 0 of 16 entries"),
    ([4, 4], {"scale": [0.5] * 4, "zero_point": [0] * 4, "quantized_dimension": 2},
     r"has 4 scales along dimension 2, which its shape \[4, 4\] does not have"),
    # accepted: a vector's scales run along its only dimension whatever axis it names (a bias
    # names its filter's), and one zero point may serve every scale
    ([16], {"scale": [0.5] * 16, "zero_point": [0] * 16, "quantized_dimension": 3}, None),
    ([4, 4], {"scale": [0.5] * 4, "zero_point": [2], "quantized_dimension": 1}, None),
])
def test_quantisation_that_means_nothing_is_refused_naming_the_tensor(shape, quant, match):
    model = const_model(shape=shape, type="INT8", data=np.zeros(shape, np.int8), quant=quant).build()
    if match is None:
        assert "quant_scale" in stepped(Flatlift(model)).nxgraph.nodes["c"]
        return
    with pytest.raises(ValueError, match="^the quantisation of tensor 'c' " + match):
        stepped(Flatlift(model))


def test_graph_input_with_data_is_external_and_empty_buffer_is_not_constant():
    b = const_model(shape=[1], buffer=0)  # buffer 0: the empty one
    b.tensors[0]["buffer"] = b.add_buffer(np.ones(1, np.float32).tobytes())
    fl = stepped(Flatlift(b.build()))
    assert fl.nxgraph.nodes["x"]["op"] == "external"
    assert "np_tensor" not in fl.nxgraph.nodes["x"] and "c" not in fl.nxgraph


def test_tensors_sharing_a_name_get_distinct_nodes(capsys):
    b = const_model(shape=[1], data=np.ones(1, np.float32))
    b.tensors[1]["name"] = "x"
    fl = stepped(Flatlift(b.build()))
    assert "share the name 'x'" in capsys.readouterr().out
    assert fl.nxgraph.nodes["x"]["op"] == "external"
    assert fl.nxgraph.nodes[fl.tensor_map[1]]["op"] == "constant" and fl.tensor_map[1] != "x"



@pytest.mark.parametrize("names, extra, expected, warned", [
    (["x", "x", "y"], [], {0: "x", 1: "x_lx_1", 2: "y"},
     ["Tensors 0 and 1 share the name 'x'; tensor 1 is imported as 'x_lx_1'"]),
    # a generated name meets no tensor name of the model, even one listed later
    (["x", "x", "y"], ["x_lx_1"], {0: "x", 1: "x_lx_1_", 2: "y"},
     ["Tensors 0 and 1 share the name 'x'; tensor 1 is imported as 'x_lx_1_'"]),
    # one line for each name, however many tensors share it
    (["x", "x", "x"], [], {0: "x", 1: "x_lx_1", 2: "x_lx_2"},
     ["Tensors 0, 1 and 2 share the name 'x'; tensors 1 and 2 are imported as 'x_lx_1' and 'x_lx_2'"]),
    (["", "", ""], ["", "", "", "y", "y"], {0: "", 1: "_lx_1", 2: "_lx_2"},
     ["6 tensors share the name '' (tensor 0 keeps it); the other 5, tensors 1, 2, 3, …, are imported as '_lx_1', "
      "'_lx_2', '_lx_3', … (the name, _lx_ and the tensor's index)",
      "Tensors 6 and 7 share the name 'y'; tensor 7 is imported as 'y_lx_7'"]),
    (["x", "c", "c"], ["c_lx_2", "c_lx_2_"], {0: "x", 1: "c", 2: "c_lx_2__"},
     ["Tensors 1 and 2 share the name 'c'; tensor 2 is imported as 'c_lx_2__'"]),
])
def test_repeated_tensor_names_become_free_names(names, extra, expected, warned, capsys):
    b = const_model(shape=[1], data=np.ones(1, np.float32))
    for t, name in zip(b.tensors, names):
        t["name"] = name
    for name in extra:
        b.add_tensor(name, [1])
    fl = stepped(Flatlift(b.build()))
    fl.import_operations()
    assert fl.tensor_map == expected
    out = capsys.readouterr().out
    assert [line.removeprefix("WARNING: ") for line in out.splitlines() if "share the name" in line] == warned

# ---- skeleton and cuts, checked against networkx on random models ----

def random_model(rng, n_ops=12):
    """A random DAG of operators; some operands are constants, one of them shared widely; an
    operator may name one operand twice or leave an optional one out (-1)."""
    b = ModelBuilder()
    live = [b.add_tensor("in0", [1]), b.add_tensor("in1", [1])]
    shared = b.add_tensor("shared_w", [1], data=np.ones(1, np.float32))
    b.add_tensor("orphan", [1])
    for i in range(n_ops):
        ins = rng.sample(live, min(len(live), rng.randint(1, 2)))
        if rng.random() < 0.5:
            ins.append(b.add_tensor("w%d" % i, [1], data=np.ones(1, np.float32)))
        if rng.random() < 0.3:
            ins.append(shared)
        if rng.random() < 0.2:
            ins.append(ins[0])
        if rng.random() < 0.2:
            ins.append(-1)
        outs = [b.add_tensor("t%d_%d" % (i, j), [1]) for j in range(rng.randint(1, 2))]
        b.add_operator("TILE", ins, outs)
        live += outs
    b.inputs = [0, 1]
    b.outputs = [live[-1]]
    return b


def reference_skeleton(b):
    g = nx.DiGraph()
    g.add_nodes_from(t["name"] for t in b.tensors)
    for op in b.operators:
        for i in op["inputs"]:
            for o in op["outputs"]:
                if i >= 0:
                    g.add_edge(b.tensors[i]["name"], b.tensors[o]["name"])
    return g


@pytest.mark.parametrize("seed", range(12))
def test_cuts_match_networkx(seed, capsys):
    rng = random.Random(seed)
    b = random_model(rng)
    ref = reference_skeleton(b)
    names = [t["name"] for t in b.tensors if t["name"].startswith("t")]
    cut_out = rng.sample(names, rng.randint(0, 2))
    cut_in = rng.sample(names, rng.randint(0, 2))
    fl = Flatlift(b.build(), subgraph_names=[cut_in, cut_out] if (cut_in or cut_out) else None)
    fl.generate_import_graph()

    keep = set(ref.nodes)
    if cut_out:
        keep = set(cut_out).union(*(nx.ancestors(ref, o) for o in cut_out))
    if cut_in and set(cut_in) <= keep:
        sub = ref.subgraph(keep)
        upstream = set().union(*(nx.ancestors(sub, i) for i in cut_in)) - set(cut_in)
        # constants still read by an operator that stays
        consts = {t["name"] for t in b.tensors if t["buffer"] != 0}
        read = set()
        for op in b.operators:
            outs = {b.tensors[o]["name"] for o in op["outputs"]}
            if outs & (keep - upstream - set(cut_in)):
                read |= {b.tensors[i]["name"] for i in op["inputs"] if i >= 0} & consts
        keep -= upstream - read
    assert set(fl.import_nxgraph.nodes) == keep
    assert set(fl.import_nxgraph.edges) == set(ref.subgraph(keep).edges)
    # A skeleton handed out before the cut shows the same graph once it is made.
    early = Flatlift(b.build(), subgraph_names=[cut_in, cut_out] if (cut_in or cut_out) else None)
    shown = early.import_nxgraph
    early.generate_import_graph()
    assert (list(shown.nodes), list(shown.edges)) == (list(fl.import_nxgraph.nodes), list(fl.import_nxgraph.edges))
    assert fl.output_names == (cut_out or [b.tensors[o]["name"] for o in b.outputs])
    model_inputs = [n for n in ["in0", "in1"] if n in keep or not cut_out]
    if cut_in and set(cut_in) <= (set(cut_out).union(*(nx.ancestors(ref, o) for o in cut_out)) if cut_out else set(ref.nodes)):
        assert fl.input_names == cut_in
    else:
        assert fl.input_names == model_inputs


@pytest.mark.parametrize("seed", range(3))
def test_skeleton_is_the_same_whenever_it_is_asked_for(seed, capsys):
    """Without a cut the skeleton is built when first asked for: before generate_import_graph
    (then filled by it), after it, or after the whole import, it holds the same nodes and edges
    in the same order, and the import does not depend on it."""
    b = random_model(random.Random(seed))
    ref = reference_skeleton(b)
    graphs, imported = [], []
    for ask in ("before", "after", "end"):
        fl = Flatlift(b.build())
        early = fl.import_nxgraph if ask == "before" else None
        fl.generate_import_graph()
        if ask == "after":
            early = fl.import_nxgraph  # built here, before the import steps read it
        fl.import_inputs()
        fl.import_constants()
        fl.import_operations()
        g = fl.nxgraph
        skeleton = early if early is not None else fl.import_nxgraph
        graphs.append((list(skeleton.nodes), list(skeleton.edges)))
        imported.append((list(g.nodes), list(g.edges)))
    assert graphs[0] == graphs[1] == graphs[2] and imported[0] == imported[1] == imported[2]
    assert graphs[0][0] == ["in0", "in1"] + [n for n in ref.nodes if n not in ("in0", "in1")]
    assert set(graphs[0][1]) == set(ref.edges)

@pytest.mark.parametrize("recorded, error", [
    (None, "Subgraph input 't' has no shape in the model"),
    ([-1, -1], re.escape("Subgraph input 't' has unknown extents [-1, -1] in the model")),
])
def test_a_cut_input_the_file_gives_no_shape_is_refused(recorded, error):
    """A cut input whose operator is not translated takes the shape the file records: one recorded
    without a shape, or with unknown extents, is refused naming the tensor (not an input of [])."""
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    t = b.add_tensor("t", recorded)
    y = b.add_tensor("y", [1, 4])
    b.add_operator("RELU", [x], [t])
    b.add_operator("RELU", [t], [y])
    b.inputs, b.outputs = [x], [y]
    with pytest.raises(ValueError, match=error):
        Flatlift(b.build(), subgraph_names=[["t"], ["y"]]).run()


def test_cut_keeps_a_constant_read_on_both_sides(capsys):
    b = ModelBuilder()
    x = b.add_tensor("x", [1])
    w = b.add_tensor("w", [1], data=np.ones(1, np.float32))
    a = b.add_tensor("a", [1])
    y = b.add_tensor("y", [1])
    b.add_operator("ADD", [x, w], [a])
    b.add_operator("MUL", [a, w], [y])
    b.inputs, b.outputs = [x], [y]
    fl = stepped(Flatlift(b.build(), subgraph_names=[["a"], []]))
    assert set(fl.import_nxgraph.nodes) == {"a", "w", "y"}
    assert fl.nxgraph.nodes["w"]["op"] == "constant"


def test_misspelt_cut_names_warn_and_leave_that_side_uncut(capsys):
    fl = Flatlift(add_model().build(), subgraph_names=[["nope"], ["nada"]])
    fl.generate_import_graph()
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Provided output names do not exist in the graph, unable to trim outputs. No tensor of the graph is "
        "named 'nada' (its 3 tensors: 'x', 'w', 'y')",
        "WARNING: Provided input names do not exist in the graph, unable to trim inputs. No tensor of the graph is "
        "named 'nope' (its 3 tensors: 'x', 'w', 'y')"]
    assert fl.input_names == ["x"] and fl.output_names == ["y"]


def test_input_cut_not_made_turns_no_operator_into_an_input(capsys):
    """Cut inputs of which one is no tensor the output cut kept: the input side stays uncut, so
    the operator writing the other cut input is imported, and the file's inputs are the model's
    (that tensor was an input layer the file did not list as an input)."""
    from lumeta_oxa import optimizer, packforge
    b = ModelBuilder()
    x, t, y = b.add_tensor("x", [1, 4]), b.add_tensor("t", [1, 4]), b.add_tensor("y", [1, 4])
    u, z = b.add_tensor("u", [1, 4]), b.add_tensor("z", [1, 4])
    b.add_operator("TANH", [x], [t])
    b.add_operator("RELU", [t], [y])
    b.add_operator("NEG", [u], [z])
    b.inputs, b.outputs = [x, u], [y, z]
    cut = [["u", "t"], ["y"]]
    fl = stepped(Flatlift(b.build(), subgraph_names=cut))
    fl.import_operations()
    assert fl.nxgraph.nodes["t"]["op"] == "tanh" and fl.input_names == ["x"]
    oxa = oxa_eval.OxaModel(packforge.LumetaExporter(optimizer.LumetaOptimizer(b.build(), subgraph_names=cut), "m").run())
    feed = np.linspace(-2, 2, 4, dtype=np.float32).reshape(1, 4)
    assert [oxa.layers[i].name for i in oxa.inputs] == ["x"]
    np.testing.assert_allclose(oxa.run([feed])[0], np.maximum(np.tanh(feed), 0), rtol=1e-6)


# ---- clean-up passes on hand-made graphs ----

def fresh():
    return Flatlift(add_model().build())


def test_modify_to_constants_keeps_eight_keys_and_applies_the_activation():
    fl = fresh()
    g = fl.nxgraph
    g.add_node("p", op="external", output_shape=[2])
    g.add_node("r", op="reshape", input="p", np_tensor=np.array([-1.0, 7.0], np.float32),
               datatype=np.dtype("float32"), output_shape=[2], quant_scale=np.array([1.0], np.float32),
               zero_point=np.array([0]), quant_axis=0, format="none", activation="relu6")
    g.add_node("c", op="sigmoid", x="r", output_shape=[2])
    g.add_edge("p", "r")
    g.add_edge("r", "c")
    fl.modify_to_constants()
    node = g.nodes["r"]
    assert list(node.keys()) == ["op", "np_tensor", "datatype", "output_shape", "quant_scale",
                                 "zero_point", "quant_axis", "format"]
    assert node["op"] == "constant"
    np.testing.assert_array_equal(node["np_tensor"], [0.0, 6.0])
    assert list(g.predecessors("r")) == [] and list(g.successors("r")) == ["c"]


def test_modify_to_constants_defers_an_activation_it_cannot_compute():
    fl = fresh()
    g = fl.nxgraph
    g.add_node("q", op="add", np_tensor=np.array([250, 9], np.uint8), datatype=np.dtype("uint8"),
               output_shape=[2], activation="relu", quant_scale=np.array([0.1], np.float32),
               zero_point=np.array([5]), quant_axis=0)
    fl.output_names = ["q"]
    fl.modify_to_constants()
    fl.expand_activations()
    assert g.nodes["q"]["op"] == "relu" and g.nodes["q_preact_lx"]["op"] == "constant"


def add_filter(g, name, shape, quant_axis=None):
    w = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    attrs = dict(op="constant", np_tensor=w, output_shape=list(shape))
    if quant_axis is not None:
        attrs["quant_axis"] = quant_axis
    g.add_node(name, **attrs)
    return w


def test_clean_filters_transposes_shared_filters_once(capsys):
    fl = fresh()
    g = fl.nxgraph
    w = add_filter(g, "w", [8, 3, 3, 4], quant_axis=0)
    d = add_filter(g, "d", [1, 3, 3, 32], quant_axis=3)
    add_filter(g, "plain", [2, 1, 1, 2])
    g.add_node("ext", op="external", output_shape=[2, 1, 1, 2])
    for n, f, op in (("c1", "w", "conv"), ("c2", "w", "conv"), ("dw", "d", "conv"),
                     ("tc", "plain", "transpose_conv"), ("bad", "ext", "conv")):
        g.add_node(n, op=op, filter=f)
    fl.clean_filters()
    assert g.nodes["w"]["output_shape"] == [3, 3, 4, 8] and g.nodes["w"]["quant_axis"] == 3
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w.transpose(1, 2, 3, 0))
    assert g.nodes["d"]["output_shape"] == [3, 3, 32, 1] and g.nodes["d"]["quant_axis"] == 2
    assert g.nodes["plain"]["output_shape"] == [1, 1, 2, 2] and "quant_axis" not in g.nodes["plain"]
    assert capsys.readouterr().out == (
        "WARNING: The filter for node bad is not a" + B21 + "constant, so we cannot guarantee the correct"
        + B21 + "filter shape. Additional op calculations may" + B21 + "be needed.\n")


def pad_graph(pad_head=(0, 1, 1, 0), value=0, consumer="conv", extra_consumer=False, pad_as_filter=False,
              pad_as_input_and_filter=False, zero_point=None, input_scale=0.5):
    """`zero_point`: x and the pad hold codes of that zero point, x at `input_scale`, the pad at 0.5."""
    fl = fresh()
    g = fl.nxgraph
    g.add_node("x", op="external", output_shape=[1, 8, 8, 3])
    g.add_node("w", op="external", output_shape=[1, 1, 3, 3])
    g.add_node("p", op="pad", input="x", head=list(pad_head), tail=[0, 1, 1, 0], value=value)
    if zero_point is not None:
        g.nodes["p"].update(quant_scale=np.array([0.5], np.float32), zero_point=np.array([zero_point]), quant_axis=0)
        g.nodes["x"].update(quant_scale=np.array([input_scale], np.float32), zero_point=np.array([zero_point]),
                            quant_axis=0)
    g.add_edge("x", "p")
    g.add_node("c", op=consumer, input="x" if pad_as_filter else "p",
               filter="p" if pad_as_filter or pad_as_input_and_filter else "w",
               head=[0, 0, 0, 0], tail=[0, 1, 1, 0])
    for producer in dict.fromkeys([g.nodes["c"]["input"], g.nodes["c"]["filter"]]):
        g.add_edge(producer, "c")
    if extra_consumer:
        g.add_node("e", op="relu", x="p")
        g.add_edge("p", "e")
    fl.output_names = ["c"]
    return fl


@pytest.mark.parametrize("kwargs, folded", [
    ({}, True),
    ({"extra_consumer": True}, False),
    ({"consumer": "transpose_conv"}, False),
    ({"consumer": "max_pool"}, False),
    ({"value": 1.5}, False),               # a non-zero pad value is not convolution padding
    ({"pad_head": (1, 1, 1, 0)}, False),   # nor is padding of the batch axis
    ({"pad_head": (0, 1, 1, 2)}, False),   # or of the channels
    ({"pad_as_filter": True}, False),      # the pad feeds the filter, not the data input
    ({"pad_as_input_and_filter": True}, False),  # the filter would name a pad that is gone
    # a quantised pad is a zero pad when it fills with its zero point (the code of a real 0)
    ({"value": 5, "zero_point": 5}, True),
    ({"value": 0, "zero_point": 5}, False),
    # a pad of a scale of its own re-quantises its input, which the convolution's padding would not
    ({"value": 5, "zero_point": 5, "input_scale": 0.25}, False),
])
def test_fold_padding(kwargs, folded):
    from lumeta_oxa import _core
    fl = pad_graph(**kwargs)
    _core.reset_step_counts()
    fl.fold_padding()
    g = fl.nxgraph
    assert ("p" not in g) == folded
    # the named step records that it fired, or, where a convolution read the pad, that it declined
    fired, declined = _core.step_counts()["tflite:fold_padding"]
    assert (fired > 0, declined > 0) == (folded, not folded and kwargs.get("consumer", "conv") == "conv")
    if folded:
        c = g.nodes["c"]
        assert c["head"] == [0, 1, 1, 0] and c["tail"] == [0, 2, 2, 0] and c["input"] == "x"
        assert list(g.predecessors("c")) == ["w", "x"]


def test_expand_activations():
    fl = fresh()
    g = fl.nxgraph
    g.add_node("i", op="external", output_shape=[4])
    g.add_node("a", op="add", x="i", activation="relu6", datatype=np.dtype("int8"), output_shape=[4],
               quant_scale=np.array([0.5], np.float32), zero_point=np.array([1]), quant_axis=0)
    g.add_node("k", op="conv", activation="relu", output_shape=[4])
    for n in ("b", "c"):
        g.add_node(n, op="relu", x="a")
        g.add_edge("a", n)
    g.add_edge("i", "a")
    fl.expand_activations()
    assert g.nodes["a_preact_lx"]["activation"] == "linear"
    assert list(g.predecessors("a_preact_lx")) == ["i"]
    new = g.nodes["a"]
    assert new["op"] == "relu6" and new["x"] == "a_preact_lx" and new["quant_axis"] == 0
    assert list(g.successors("a")) == ["b", "c"] and list(g.predecessors("a")) == ["a_preact_lx"]
    assert g.nodes["b"]["x"] == "a" and g.nodes["k"]["activation"] == "relu"


def test_expand_activations_writes_relu_n1_to_1_with_typed_layers():
    fl = fresh()
    g = fl.nxgraph
    g.add_node("i", op="external", output_shape=[4], datatype=np.dtype("float32"))
    int8 = dict(datatype=np.dtype("int8"), output_shape=[4], zero_point=np.array([0]), quant_axis=0)
    g.add_node("a", op="add", x="i", y="i", activation="relu_n1_to_1", datatype=np.dtype("float32"), output_shape=[4])
    # codes of 0.05 reach +-6.4; codes of 1 / 128 (zero point 0) cannot leave [-1, 1]
    g.add_node("q", op="add", x="i", y="i", activation="relu_n1_to_1", quant_scale=np.array([0.05], np.float32), **int8)
    g.add_node("r", op="add", x="i", y="i", activation="relu_n1_to_1", quant_scale=np.array([1 / 128], np.float32),
               **int8)
    g.add_node("k", op="conv", x="i", activation="relu_n1_to_1", datatype=np.dtype("float32"), output_shape=[4])
    g.add_edge("i", "k")
    for n in ("a", "q", "r", "k"):
        g.add_edge("i", n)
        g.add_node(n + "_reader", op="relu", x=n)
        g.add_edge(n, n + "_reader")
    fl.expand_activations()
    nodes = g.nodes
    # p held to [-6, 6] by relu6(p) - relu6(-p), min(h, 1) = h - relu(h - 1), then max(m, -1) = m + relu(-1 - m)
    assert (nodes["a"]["op"], nodes["a"]["x"], nodes["a"]["y"]) == ("add", "a_lx_clip_below", "a_lx_clip_lift")
    assert (nodes["a_lx_clip_top"]["op"], nodes["a_lx_clip_top"]["x"]) == ("relu6", "a_preact_lx")
    assert nodes["a_lx_clip_over"]["x"] == "a_lx_clip_held" and nodes["a_lx_clip_below"]["x"] == "a_lx_clip_held"
    assert nodes["a_lx_clip_under"]["x"] == "a_lx_clip_minus_one"
    assert list(nodes["a_lx_clip_minus_one"]["np_tensor"]) == [-1.0]
    assert nodes["a_reader"]["x"] == "a" and nodes["a_preact_lx"]["activation"] == "linear"
    # a quantised value is clipped on its real values and quantised to its own parameters again
    assert (nodes["q"]["op"], nodes["q"]["x"], nodes["q"]["datatype"]) == ("quant", "q_lx_clip_exact", np.int8)
    assert list(nodes["q"]["quant_scale"]) == [np.float32(0.05)]
    assert (nodes["q_lx_clip_real"]["op"], nodes["q_lx_clip_real"]["x"]) == ("dequant", "q_preact_lx")
    assert nodes["q_lx_clip_over"]["datatype"] == np.float32
    # codes within [-1, 1] need no clip
    assert (nodes["r"]["op"], nodes["r"]["activation"], nodes["r_reader"]["x"]) == ("add", "linear", "r")
    assert not g.has_node("r_preact_lx")
    # a convolution too is clipped by typed layers: the file's conv2d has no such activation
    assert (nodes["k"]["op"], nodes["k_preact_lx"]["op"], nodes["k_preact_lx"]["activation"]) == ("add", "conv", "linear")


@pytest.mark.parametrize("seed", range(8))
def test_prune_matches_networkx(seed):
    rng = random.Random(seed)
    fl = fresh()
    g = fl.nxgraph
    ref = nx.DiGraph()
    names = ["n%d" % i for i in range(25)]
    for n in names:
        g.add_node(n, op="x", output_shape=[1])
        ref.add_node(n)
    for _ in range(35):
        u, v = sorted(rng.sample(range(25), 2))
        g.add_edge(names[u], names[v])
        ref.add_edge(names[u], names[v])
    outs = rng.sample(names, 2)
    fl.output_names = outs
    fl.prune_graph()
    expected = set(outs).union(*(nx.ancestors(ref, o) for o in outs))
    assert set(g.nodes) == expected
    assert [n for n in names if n in expected] == list(g.nodes)


def test_prune_with_an_output_that_has_no_node_is_an_error():
    fl = fresh()
    fl.nxgraph.add_node("a", op="external", output_shape=[1])
    fl.output_names = ["missing"]
    with pytest.raises(ValueError, match="missing"):
        fl.prune_graph()


def passed_through_output_model(outputs, from_input=False):
    """x + w -> a -> BATCH_TO_SPACE_ND (block 1 x 1, outside a dilated convolution: the result is
    its operand's node) -> y; a also feeds RELU -> z. With from_input, y passes x through."""
    b = ModelBuilder()
    shape = [4, 8, 8, 3]
    t = {"x": b.add_tensor("x", shape),
         "w": b.add_tensor("w", [3], data=np.ones(3, np.float32)),
         "a": b.add_tensor("a", shape),
         "block": b.add_tensor("block", [2], type="INT32", data=np.ones(2, np.int32)),
         "crops": b.add_tensor("crops", [2, 2], type="INT32", data=np.zeros((2, 2), np.int32)),
         "y": b.add_tensor("y", shape),
         "z": b.add_tensor("z", shape)}
    b.add_operator("ADD", [t["x"], t["w"]], [t["a"]], options=("AddOptions", {"FusedActivationFunction": 0}))
    b.add_operator("BATCH_TO_SPACE_ND", [t["x" if from_input else "a"], t["block"], t["crops"]], [t["y"]])
    b.add_operator("RELU", [t["a"]], [t["z"]])
    b.inputs, b.outputs = [t["x"]], [t[o] for o in outputs]
    return b


@pytest.mark.parametrize("outputs, from_input, expected_outputs, expected_nodes", [
    # the carrier is read by nothing else: it takes the output's name
    (["y"], False, ["y"], ["x", "w", "y"]),
    # the carrier also feeds another output: the output is named after the carrier
    (["y", "z"], False, ["a", "z"], ["x", "w", "a", "z"]),
    # the carrier is a graph input
    (["y"], True, ["x"], ["x"]),
])
def test_prune_finds_a_passed_through_output_through_tensor_map(outputs, from_input, expected_outputs,
                                                                 expected_nodes, capsys):
    graph, ins, outs = Flatlift(passed_through_output_model(outputs, from_input).build()).run()
    assert outs == expected_outputs and ins == ["x"]
    assert list(graph.nodes) == expected_nodes
    carrier = expected_outputs[0]
    assert graph.nodes[carrier]["op"] == ("external" if from_input else "add")
    if not from_input:
        assert list(graph.predecessors(carrier)) == ["x", "w"]


def test_run_of_a_model_whose_output_was_not_translated_names_the_output(capsys):
    b = add_model()
    b.operators[0]["opcode"] = b.add_opcode("TILE")
    with pytest.raises(ValueError, match="'y'"):
        Flatlift(b.build()).run()
    out = capsys.readouterr().out.splitlines()
    assert out == ["Operation TILE not supported"]   # the refusal comes before the node counts


def test_run_prints_node_counts_and_returns_the_graph(capsys):
    graph, ins, outs = Flatlift(passthrough_model().build()).run()
    assert capsys.readouterr().out == "Imported model has 2 nodes\nCleaned model has 1 nodes\n"
    assert list(graph.nodes) == ["x"] and ins == ["x"] and outs == ["x"]


def test_find_subgraph():
    fl = Flatlift(add_model().build(), subgraph_names=[["b"], ["c"]])
    g = fl.nxgraph
    g.add_node("a", op="external", output_shape=[1])
    g.add_node("b", op="conv", input="a", filter="a", datatype=np.dtype("float32"), output_shape=[1],
               quant_axis=0, format="nhwc")
    g.add_node("c", op="relu", x="b", output_shape=[1])
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    fl.find_subgraph()
    assert dict(g.nodes["b"].items()) == {"op": "external", "datatype": np.dtype("float32"),
                                          "output_shape": [1], "format": "nhwc"}
    assert list(g.predecessors("b")) == [] and "a" in g
    assert fl.input_names == ["b"] and fl.output_names == ["c"]


# ---- broadcast shape ----

def test_integers_beyond_int64_are_value_errors():
    fl = fresh()
    for call in (lambda: fl.calc_binary_shape([2 ** 70], [1]), lambda: fl.calc_binary_shape([1], [-2 ** 63 - 1]),
                 lambda: fl.import_ADD(10 ** 30)):
        with pytest.raises(ValueError, match="out of range"):
            call()


@pytest.mark.parametrize("x, y, expected", [
    ([1, 4], [3], None),
    ([1, 4], [4], [1, 4]),
    ([1, 1, 1, 8], [1, 2, 2, 1], [1, 2, 2, 8]),
    ([1, 4, 1], [3, 1, 5], [3, 4, 5]),
    ([-1, 4], [1, 4], [-1, 4]),
    ([-1, 4], [3, 1], [3, 4]),
    ([0, 5], [1, 5], [0, 5]),
    ([], [], []),
    ([2, 3], [], [2, 3]),
])
def test_calc_binary_shape(x, y, expected):
    fl = fresh()
    if expected is None:
        with pytest.raises(ValueError, match="broadcast"):
            fl.calc_binary_shape(x, y)
        return
    xs, ys = list(x), list(y)
    out = fl.calc_binary_shape(x, y)
    assert out == expected
    out.append(9)
    assert x == xs and y == ys
    if all(d >= 0 for d in x + y):
        assert out[:-1] == list(np.broadcast_shapes(tuple(x), tuple(y)))


# ---- real and damaged models ----

@pytest.mark.parametrize("path", model_params(tflite_models()))
def test_real_models_import_or_fail_cleanly(path, capsys):
    try:
        graph, ins, outs = Flatlift(str(path)).run()
    except (ValueError, KeyError) as e:
        assert str(e)
    else:
        assert all(n in graph for n in outs)
    for line in capsys.readouterr().out.splitlines():
        assert line.startswith(("Operation ", "WARNING", "Imported model", "Cleaned model")) or line, line


def test_output_behind_an_unconverted_operator_is_named_with_that_operator(capsys):
    path = next((p for p in tflite_models() if p.name == "trained_lstm.tflite"), None)
    if path is None:
        pytest.skip(f"trained_lstm.tflite not found: {MISSING}")
    # The operators reading what the LSTM would have computed are left out too: the output they
    # lead to has no node, and the error names the operator that was not converted.
    with pytest.raises(ValueError) as e:
        Flatlift(str(path)).run()
    assert str(e.value) == ("The output 'StatefulPartitionedCall:0' has no node in the imported graph "
                            "(its operator was not imported)")
    assert e.value.__notes__ == ["It depends on operators that were not imported: "
                                 "UNIDIRECTIONAL_SEQUENCE_LSTM (node 'tfl.unidirectional_sequence_lstm')"]
    assert "Operation UNIDIRECTIONAL_SEQUENCE_LSTM not supported" in capsys.readouterr().out


def test_operand_that_nothing_produces_is_a_key_error():
    b = add_model()
    b.tensors[1]["buffer"] = 0   # w loses its data: neither input, constant nor produced
    with pytest.raises(KeyError) as e:
        Flatlift(b.build()).run()
    assert e.value.args == (1,)
    assert e.value.__notes__[0].startswith(
        "tensor 1 'w', operand 1 of the ADD operator, has no node: no operator produces it")


def test_improper_reshape_keeps_its_fixed_text():
    b = ModelBuilder()
    d = b.add_tensor("d", [2, 3, 4])
    s = b.add_tensor("s", [2], "INT32", data=np.array([5, -1], np.int32))
    r = b.add_tensor("r", [5, 5])
    b.add_operator("RESHAPE", [d, s], [r])
    b.inputs, b.outputs = [d], [r]
    with pytest.raises(ValueError) as e:
        Flatlift(b.build()).run()
    assert e.value.args == ("Improper Reshape",)
    assert e.value.__notes__ == ["while importing node 'r' (RESHAPE)"]


def test_garbage_is_a_value_error():
    for data in (b"", b"\x00" * 3, b"TFL3" * 10, bytes(range(256))):
        with pytest.raises(ValueError):
            Flatlift(data)


@pytest.mark.parametrize("path", model_params(tflite_models()[:6]))
def test_mutated_models_never_crash(path, capsys):
    data = path.read_bytes()
    rng = random.Random(path.name)
    for _ in range(60):
        b = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        if rng.random() < 0.2:
            b = b[: rng.randrange(len(b))]
        try:
            Flatlift(bytes(b)).run()
        except (ValueError, KeyError, IndexError):
            pass
    capsys.readouterr()


def test_subclass_translators_take_precedence(capsys):
    class Mine(Flatlift):
        def import_TILE(self, operator):
            out = operator.Outputs(0)
            name = self.tflite_graph.Tensors(out).Name().decode()
            self.nxgraph.add_node(name, op="tile", output_shape=[1, 4])
            self.seen.append((self.opcode_dict[operator.OpcodeIndex()], name))

    b = add_model()
    b.operators[0]["opcode"] = b.add_opcode("TILE")
    b.add_operator("LSTM", [0], [b.add_tensor("z", [1])])
    fl = Mine(b.build())
    fl.seen = []
    stepped(fl).import_operations()
    assert fl.seen == [("TILE", "y")] and fl.nxgraph.nodes["y"]["op"] == "tile"
    assert capsys.readouterr().out == "Operation LSTM not supported\n"

    # What a subclass translator raises reaches the caller as it was raised.
    class Failing(Flatlift):
        def import_TILE(self, operator):
            raise KeyError("no such tensor")

    with pytest.raises(KeyError, match="no such tensor"):
        stepped(Failing(b.build())).import_operations()
