"""The MMdnn IR importer on IR graphs written by the tests (weights written with numpy)."""

import contextlib
import io
import logging
import os
import pickle
import re

import numpy as np
import pytest

from ir_builder import IR
from lumeta_oxa import _core
from lumeta_oxa import mmdnn_ir_pb2 as pb
from lumeta_oxa.cudnn_weights_converter import GRUWeightsConverter
from lumeta_oxa.errors import ShapePropagationError
from lumeta_oxa.irlift import Irlift


def run(ir, tmp_path, weights=None, user_ops=()):
    prefix = ir.write(tmp_path / "m", weights)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        imp = Irlift(prefix, user_ops=user_ops)
        g, ins, outs = imp.run()
    assert _core._testing.validate_graph(g, outs) == []
    return imp, g, ins, outs


def attrs(g, name):
    return dict(g.nodes[name])


# ---- weight file ------------------------------------------------------------------------------

@pytest.mark.parametrize("array", [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.asfortranarray(np.arange(24, dtype=np.float64).reshape(2, 3, 4)),
    np.array([1, -2, 3], dtype=np.int64),
    np.array([0.5, 1.5], dtype=np.float16),
    np.array(7, dtype=np.int32),
    np.zeros((0, 3), dtype=np.float32),
])
def test_weight_file_arrays_round_trip(tmp_path, array):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    imp = Irlift(ir.write(tmp_path / "m", {"layer": {"w": array, "b": np.ones(2, np.uint8)}}))
    got = imp.weights["layer"]["w"]
    assert got.dtype == array.dtype and got.shape == array.shape
    np.testing.assert_array_equal(got, array)
    np.testing.assert_array_equal(imp.weights["layer"]["b"], np.ones(2, np.uint8))


@pytest.mark.parametrize("array", [np.arange(6, dtype=np.float32).reshape(2, 3), np.zeros((0, 3), np.float32)])
def test_weight_file_as_protocol_2_pickle(tmp_path, array):
    # Protocol 2 writes bytes through _codecs.encode, and empty bytes (an array of no elements) as a
    # call of bytes(); a bare pickle is read as numpy.load reads it.
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    w = {"conv": {"weights": array}}
    with open(prefix + ".npy", "wb") as f:
        pickle.dump(w, f, protocol=2)
    got = Irlift(prefix).weights["conv"]["weights"]
    assert got.shape == array.shape
    np.testing.assert_array_equal(got, array)


@pytest.mark.parametrize("second, read", [(0xA9, True), (0x41, False), ("overlong", False)])
def test_protocol_2_bytes_of_text_that_is_no_utf8_are_refused(tmp_path, second, read):
    # Protocol 2 writes an array's bytes as the UTF-8 text of their Latin-1 reading: a text whose
    # two-byte form is broken (a second byte that continues nothing, an overlong first byte) is
    # refused, as numpy refuses to load it, and not read as other bytes.
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    array = np.frombuffer(b"\xe9\x01\x02\x03", np.float32)
    pickled = pickle.dumps({"conv": {"weights": array}}, protocol=2)
    assert pickled.count(b"\xc3\xa9\x01\x02\x03") == 1
    broken = b"\xc1\xa9" if second == "overlong" else bytes([0xC3, second])
    pickled = pickled.replace(b"\xc3\xa9\x01\x02\x03", broken + b"\x01\x02\x03")
    open(prefix + ".npy", "wb").write(pickled)
    if read:
        np.testing.assert_array_equal(Irlift(prefix).weights["conv"]["weights"], array)
        return
    with pytest.raises(UnicodeError):
        pickle.loads(pickled, encoding="latin1")
    with pytest.raises(ValueError, match="^invalid weight file '.*': the text of encoded bytes in the pickle is not "
                       "valid UTF-8$"):
        Irlift(prefix)


class _Evil:
    def __reduce__(self):
        return (os.system, ("echo pwned > evil.txt",))


@pytest.mark.parametrize("payload, words", [
    ({"a": {"w": _Evil()}}, "posix.system"),
    ({"a": {"w": np.array([{"x": 1}], dtype=object)}}, "object array"),
    ({"a": [np.zeros(2)]}, "not a dictionary of arrays"),
    ({"a": {"w": 3.5}}, "a float"),
    ({1: {"w": np.zeros(2)}}, "not a string"),
    (np.array([np.zeros(2), "x"], dtype=object), "not a dictionary"),
    (np.zeros(3), "not a pickled dictionary"),
    ({"a": {"w": np.zeros(2, dtype=[("f", "f4"), ("g", "i4")])}}, "unsupported array type"),
])
def test_weight_file_refuses_anything_but_dicts_of_arrays(tmp_path, monkeypatch, payload, words):
    monkeypatch.chdir(tmp_path)
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    np.save(prefix + ".npy", np.array(payload, dtype=object) if isinstance(payload, dict) else payload,
            allow_pickle=True)
    with pytest.raises(ValueError, match=words):
        Irlift(prefix)
    assert not (tmp_path / "evil.txt").exists()


def test_weight_file_names_a_python2_str_entry_a_string(tmp_path):
    # {'a': 'text'} as Python 2 pickles it: the entry a str of bytes (SHORT_BINSTRING), which is text
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    open(prefix + ".npy", "wb").write(b"\x80\x02}X\x01\x00\x00\x00aU\x04texts.")
    with pytest.raises(ValueError, match="the entry of 'a' is a string, not a dictionary of arrays$"):
        Irlift(prefix)


@pytest.mark.parametrize("depth, refused", [(2 ** 20 + 1, False), (2 ** 20 + 2, True)])
def test_weight_file_pickle_stack_limit(tmp_path, depth, refused):
    # `depth` Nones pushed, popped again, then an empty dictionary: the stack holds at most 2^20 + 1
    # entries.
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    open(prefix + ".npy", "wb").write(b"\x80\x02" + b"N" * depth + b"0" * depth + b"}.")
    if refused:
        with pytest.raises(ValueError, match="the pickle stack is too deep"):
            Irlift(prefix)
    else:
        assert Irlift(prefix).weights == {}


@pytest.mark.parametrize("cut, reason", [(1, "it is neither a NumPy file nor a pickle"), (10, "NumPy header"),
                                        (60, "NumPy header"), (-1, "the pickle ends early"),
                                        ("text", "it is neither a NumPy file nor a pickle")])
def test_truncated_weight_file_is_a_value_error_naming_the_file(tmp_path, cut, reason):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m", {"a": {"w": np.arange(50, dtype=np.float32)}})
    data = open(prefix + ".npy", "rb").read()
    open(prefix + ".npy", "wb").write(b"weights" if cut == "text" else data[:cut])
    with pytest.raises(ValueError) as e:
        Irlift(prefix)
    assert str(e.value).startswith("invalid weight file '%s.npy': " % prefix) and reason in str(e.value)


@pytest.mark.parametrize("header, reason", [
    ("{'descr':'|O','fortran_order':False,'shape':(),}", None),
    ('{"descr" : "|O", "fortran_order": True, "shape": ()}', None),
    ("{'shape': (), 'fortran_order': False, 'descr':\t'O'}", None),
    ("{'descr''|O', 'fortran_order': False, 'shape': (), }", "malformed NumPy header"),
    ("{'descr': |O, 'fortran_order': False, 'shape': (), }", "malformed NumPy header"),
    ("{'fortran_order': False, 'shape': (), 'descr': '|O}", "malformed NumPy header"),
    ("{'descr': \"<f4\", 'fortran_order': False, 'shape': (), }", "it holds an array of '<f4', not a pickled"),
])
def test_weight_file_header_spellings(tmp_path, header, reason):
    # the header as writers other than numpy spell it: read as numpy reads it, or refused
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    text = (header + " " * (-(len(header) + 11) % 64) + "\n").encode()
    held = np.empty((), object)
    held[()] = {"a": {"w": array}}
    data = b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + pickle.dumps(held, 2)
    open(prefix + ".npy", "wb").write(data)
    if reason is None:
        np.testing.assert_array_equal(np.load(prefix + ".npy", allow_pickle=True).item()["a"]["w"], array)
        np.testing.assert_array_equal(Irlift(prefix).weights["a"]["w"], array)
    else:
        with pytest.raises(ValueError, match="invalid weight file '.*': " + re.escape(reason)):
            Irlift(prefix)


def test_missing_weight_file_gives_no_weights_and_random_layers(tmp_path, capsys):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 8, 8, 16])
    ir.node("conv", "Conv", ["x"], shape=[-1, 8, 8, 32], kernel_shape=[3, 3, 16, 32], use_bias=True,
            strides=[1, 1, 1, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0])
    imp = Irlift(ir.write(tmp_path / "m"))
    assert imp.weights == {} and capsys.readouterr().out == ""
    g, _, outs = imp.run()
    assert _core._testing.validate_graph(g, outs) == []
    f = g.nodes["conv_filter"]["np_tensor"]
    b = g.nodes["conv_bias"]["np_tensor"]
    assert f.shape == (3, 3, 16, 32) and b.shape == (32,)  # the file's bias: 1-D, one per output channel
    assert 0 <= f.min() and f.max() < 1
    assert convert(ir, tmp_path).run([np.ones((1, 8, 8, 16), np.float32)])[0].shape == (1, 8, 8, 32)


def test_graph_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        Irlift(str(tmp_path / "absent"))
    (tmp_path / "bad.pb").write_bytes(b"\xff\xff\xff\xff not a graph")
    with pytest.raises(ValueError, match="not a valid MMdnn IR graph"):
        Irlift(str(tmp_path / "bad"))


# ---- names, on-demand import, outputs -----------------------------------------------------------

def test_consumer_first_order_translates_each_node_once(tmp_path):
    ir = IR()
    ir.node("out", "Relu", ["mid:0"])
    ir.node("mid", "Sigmoid", ["^x", "x"][1:])
    ir.node("x", "DataInput", shape=[-1, 4, 4, 3])
    imp, g, ins, outs = run(ir, tmp_path)
    assert ins == ["x"] and outs == ["out"]
    assert list(g.nodes) == ["x", "mid", "out"]
    assert attrs(g, "out") == {"op": "relu", "x": "mid", "output_shape": [1, 4, 4, 3]}
    assert list(g.predecessors("out")) == ["mid"]


def test_gen_name_forms(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    imp, g, _, _ = run(ir, tmp_path)
    for ref in ["conv1", "conv1:0", "conv1/read", "conv1/read:0", "^conv1"]:
        assert imp.gen_name(ref) == "conv1"
    assert imp.gen_name("^a^b") == "ab" and imp.gen_name("a^b") == "a^b"
    with pytest.raises(AssertionError, match="Bad index for accessing dnn node add1 op input 2"):
        Irlift.get_dnn_node_input(ir.node("add1", "Add", ["a", "b"]), 2)


def test_variable_read_identity_alias_and_control_inputs(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 4])
    ir.const("w", np.ones((4, 3), np.float32))
    ir.node("w/read", "Identity", ["w"])
    ir.node("mm", "MatMul", ["x", "w/read", "^x"], shape=[-1, 3])
    ir.node("alias", "Identity", ["mm:0"])
    ir.node("y", "Sigmoid", ["alias"])
    ir.node("z", "Identity", ["y"])
    imp, g, ins, outs = run(ir, tmp_path)
    # w/read made no node; the alias of mm made no detour; the output alias z took y's place.
    assert "w/read" not in g.nodes
    assert attrs(g, "mm")["B"] == "w" and list(g.predecessors("mm")) == ["x", "w"]
    assert outs == ["z"]
    assert g.nodes["z"]["op"] == "sigmoid" and g.nodes["z"]["x"] == "mm"
    assert "y" not in g.nodes


def test_control_reference_is_not_an_operand(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 4])
    ir.node("r", "Relu", ["^x"])
    with pytest.raises(AssertionError, match="Graph doesn't contain required node: \\^x"):
        run(ir, tmp_path)


def test_later_output_reference_reaches_its_own_node(tmp_path):
    # A node per later output (as split translators make them, named n:k) is what n:k reaches.
    class Split:
        def __init__(self, importer):
            self.ir = importer

        def import_Split2(self, dnn_node):
            g = self.ir.nxgraph
            src = self.ir.gen_name(dnn_node.input[0])
            for name in [dnn_node.name, dnn_node.name + ":1"]:
                g.add_node(name, op="slice", input=src, axes=[1], begin=[0], end=[2], output_shape=[1, 2])
                g.add_edge(src, name)

    class Plugin:
        Irlift = Split

    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("a", "Relu", ["s:1"])
    ir.node("b", "Relu", ["s:0"])
    ir.node("s", "Split2", ["x"])
    imp, g, _, outs = run(ir, tmp_path, user_ops=[Plugin])
    assert g.nodes["a"]["x"] == "s:1" and g.nodes["b"]["x"] == "s"
    assert outs == ["a", "b"]


def test_plugins_come_first_also_for_on_demand_imports(tmp_path):
    calls = []

    class Mine:
        def __init__(self, importer):
            self.ir = importer

        def import_Relu(self, dnn_node):
            calls.append(dnn_node.name)
            self.ir.get_node_from_graph(dnn_node, 0)
            src = self.ir.gen_name(dnn_node.input[0])
            self.ir.nxgraph.add_node(dnn_node.name, op="relu6", x=src, output_shape=[1, 4])
            self.ir.nxgraph.add_edge(src, dnn_node.name)

    class Plugin:
        Irlift = Mine

    class Other:
        pass

    ir = IR()
    ir.node("t", "Tanh", ["r"])
    ir.node("r", "Relu", ["x"])
    ir.node("x", "DataInput", shape=[1, 4])
    imp, g, _, outs = run(ir, tmp_path, user_ops=[Other, Plugin])
    assert calls == ["r"] and g.nodes["r"]["op"] == "relu6" and outs == ["t"]
    assert len(imp.user_ops) == 1


def test_plugin_errors_reach_the_caller_unchanged(tmp_path):
    class Boom:
        def __init__(self, importer):
            pass

        def import_Relu(self, dnn_node):
            raise KeyError("plug-in's own")

    class Plugin:
        Irlift = Boom

    ir = IR()
    ir.node("t", "Tanh", ["r"])
    ir.node("r", "Relu", ["x"])
    ir.node("x", "DataInput", shape=[1, 4])
    with pytest.raises(KeyError) as e:
        run(ir, tmp_path, user_ops=[Plugin])
    assert e.value.args == ("plug-in's own",)


def test_process_graph_replaces_what_is_loaded(tmp_path):
    other = IR()
    other.node("y", "DataInput", shape=[1, 3])
    other.node("r", "Relu", ["y"])

    class Swap:
        def __init__(self, importer):
            pass

        def process_graph(self, prefix):
            return other.graph

    class Plugin:
        Irlift = Swap

    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    imp, g, ins, outs = run(ir, tmp_path, user_ops=[Plugin])
    assert ins == ["y"] and outs == ["r"]


def test_unused_input_stays_a_graph_input(tmp_path):
    ir = IR()
    ir.node("a", "DataInput", shape=[1, 2])
    ir.node("b", "DataInput", shape=[-1, 3])
    ir.node("r", "Relu", ["a"])
    imp, g, ins, outs = run(ir, tmp_path)
    assert ins == ["a", "b"] and all(n in g.nodes for n in ins)
    assert attrs(g, "b") == {"op": "external", "shape": [1, 3], "output_shape": [1, 3]}
    assert outs == ["r"]


def test_cycle_is_refused_naming_the_node(tmp_path):
    ir = IR()
    ir.node("a", "Relu", ["b"])
    ir.node("b", "Relu", ["a"])
    with pytest.raises(ValueError, match="cycle through node 'a'"):
        run(ir, tmp_path)


# ---- unsupported operations ---------------------------------------------------------------------

def test_unknown_operation_is_logged_and_kept_as_reshape(tmp_path, caplog):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 7, 7, 64])
    ir.node("odd/read", "Mystery", ["x", "y"], flavour=3)
    with caplog.at_level(logging.INFO, logger="lumeta_oxa"):
        imp, g, _, outs = run(ir, tmp_path)
    assert attrs(g, "odd/read") == {"op": "reshape", "input": "x", "shape": [1, 7, 7, 64], "output_shape": [1, 7, 7, 64]}
    text = caplog.text
    for line in ["Unsupported operation: Mystery", "Generating log for unsupported node: odd/read. Log is located at",
                 "Attempting to add unsupported node to graph", "Node name: odd/read", "Operation type: Mystery",
                 "Input(s): ['x', 'y']", "Attributes: \n"]:
        assert line in text


def test_variable_graph_exits(tmp_path, capsys):
    ir = IR()
    ir.node("v", "VariableV2", shape=[3])
    prefix = ir.write(tmp_path / "m")
    imp = Irlift(prefix)
    with pytest.raises(SystemExit) as e:
        imp.run()
    assert e.value.code == -1
    message = ("Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
               "variables to constants")
    assert message in capsys.readouterr().out
    # (the exit carries the reason and the node too, for a caller that does not read standard output)
    assert e.value.__notes__ == [message, "while importing node 'v' (VariableV2)"]


# ---- constants ----------------------------------------------------------------------------------

@pytest.mark.parametrize("array", [
    np.arange(4, dtype=np.float32).reshape(2, 2), np.arange(6, dtype=np.int32).reshape(3, 2),
    np.array([-1, 2 ** 40], dtype=np.int64), np.array([1, 255], dtype=np.uint8),
    np.array([[0.25]], dtype=np.float64), np.array([True, False]),
])
def test_packed_constants_read_by_their_type(tmp_path, array):
    ir = IR()
    ir.const("c", array)
    ir.node("r", "Neg", ["c"])
    imp, g, _, _ = run(ir, tmp_path)
    got = g.nodes["c"]["np_tensor"]
    assert got.dtype == array.dtype
    np.testing.assert_array_equal(got, array)
    assert g.nodes["c"]["shape"] == list(array.shape)


def test_packed_constant_byte_count_and_type_are_checked(tmp_path):
    ir = IR()
    c = ir.const("c", np.zeros((2, 2), np.float32))
    c.attr["value"].tensor.tensor_content = b"\0" * 12
    with pytest.raises(ValueError, match="12 bytes"):
        run(ir, tmp_path)
    c.attr["value"].tensor.tensor_content = b"\0" * 16
    c.attr["value"].tensor.dtype = pb.DT_STRING
    with pytest.raises(ValueError, match="Type 15 is not currently supported"):
        run(ir, tmp_path)


@pytest.mark.parametrize("values, shape, expected", [
    ([0.5], [2, 3], np.full((2, 3), 0.5, np.float32)),
    ([1, 2], [4], np.array([1, 1, 1, 1], np.int32)),
    ([3], [], np.array([3], np.int32)),
    ([4, 5, 6], [], np.array(4, np.int32)),
])
def test_list_constants_fill_their_shape(tmp_path, values, shape, expected):
    ir = IR()
    n = ir.node("c/read", "Const")
    t = n.attr["value"].tensor
    t.dtype = pb.DT_FLOAT32 if isinstance(values[0], float) else pb.DT_INT32
    for d in shape:
        t.tensor_shape.dim.add().size = d
    (t.float_val if isinstance(values[0], float) else t.int_val).extend(values)
    ir.node("r", "Neg", ["c"])
    imp, g, _, _ = run(ir, tmp_path)
    got = g.nodes["c"]["np_tensor"]
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    assert g.nodes["c"]["output_shape"] == shape


def test_huge_list_constant_is_refused(tmp_path):
    ir = IR()
    n = ir.node("c", "Const")
    t = n.attr["value"].tensor
    t.dtype = pb.DT_FLOAT32
    for d in [1 << 20, 1 << 20]:
        t.tensor_shape.dim.add().size = d
    t.float_val.append(1.0)
    with pytest.raises(ValueError, match="too large"):
        run(ir, tmp_path)


# ---- element-wise, softmax, add-n -----------------------------------------------------------------

@pytest.mark.parametrize("ir_op, op", [
    ("Abs", "abs"), ("Exp", "exp"), ("Log", "log"), ("Relu", "relu"), ("Rsqrt", "rsqrt"), ("Sigmoid", "sigmoid"),
    ("Square", "sqr"), ("Sqrt", "sqrt"), ("Tanh", "tanh"),
])
def test_unary_operations(tmp_path, ir_op, op):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 112, 112, 64])
    ir.node("u", ir_op, ["x"], shape=[-1, 112, 112, 64])
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "u") == {"op": op, "x": "x", "output_shape": [1, 112, 112, 64]}


@pytest.mark.parametrize("ir_op, op", [
    ("Add", "add"), ("AddV2", "add"), ("BiasAdd", "add"), ("Mul", "mul"), ("Pow", "pow"),
    ("RealDiv", "div"), ("Div", "div"), ("Sub", "sub"),
])
def test_binary_operations_take_the_declared_shape(tmp_path, ir_op, op):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 7, 7, 64])
    ir.const("b", np.zeros(64, np.float32))
    ir.node("o", ir_op, ["x:0", "b"], shape=[-1, 7, 7, 64])
    ir.node("same", ir_op, ["x", "x"], shape=[-1, 7, 7, 64])
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "o") == {"op": op, "x": "x", "y": "b", "output_shape": [1, 7, 7, 64]}
    assert list(g.predecessors("o")) == ["x", "b"]
    assert list(g.predecessors("same")) == ["x"]


def test_leaky_relu_reads_alpha(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 8])
    ir.node("l", "Leaky_relu", ["x"], alpha=0.125)
    imp, g, _, _ = run(ir, tmp_path)
    assert g.nodes["l"]["alpha"] == 0.125 and g.nodes["l"]["op"] == "leaky_relu"
    ir2 = IR()
    ir2.node("x", "DataInput", shape=[1, 8])
    ir2.node("l", "Leaky_relu", ["x"])
    with pytest.raises(KeyError, match="alpha"):
        run(ir2, tmp_path)


@pytest.mark.parametrize("shape, dim, axes", [([1, 1000], None, [1]), ([1, 7, 7, 10], None, [3]),
                                              ([1, 7, 7, 10], 1, [1]), ([1, 7, 7, 10], -3, [1])])
def test_softmax_axis_is_its_dim(tmp_path, shape, dim, axes):
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    kw = {} if dim is None else {"dim": dim}
    ir.node("s", "Softmax", ["x"], **kw)
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "s") == {"op": "softmax", "x": "x", "output_shape": shape, "axes": axes}


def test_softmax_dim_out_of_range(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 10])
    ir.node("s", "Softmax", ["x"], dim=2)
    with pytest.raises(ValueError, match="out of range"):
        run(ir, tmp_path)


def test_log_softmax_is_the_shifted_logits_less_the_log_of_their_sum(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 10])
    ir.node("ls", "Log_softmax", ["x"])
    ir.node("r", "Neg", ["ls"])
    imp, g, _, outs = run(ir, tmp_path)
    assert attrs(g, "ls") == {"op": "sub", "x": "ls_shifted", "y": "ls_log_sum", "output_shape": [1, 10]}
    assert attrs(g, "ls_max") == {"op": "max_reduce", "input": "x", "axes": [1], "output_shape": [1, 1]}
    assert g.nodes["r"]["x"] == "ls" and outs == ["r"]


def test_add_n_is_a_chain_of_additions(tmp_path):
    """The file has no layer type for a sum of n tensors."""
    ir = IR()
    for n in "abc":
        ir.node(n, "DataInput", shape=[1, 4])
    ir.node("s", "AddN", ["a", "b", "c", "a"])
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "s_sum1") == {"op": "add", "x": "a", "y": "b", "output_shape": [1, 4]}
    assert attrs(g, "s_sum2") == {"op": "add", "x": "s_sum1", "y": "c", "output_shape": [1, 4]}
    assert attrs(g, "s") == {"op": "add", "x": "s_sum2", "y": "a", "output_shape": [1, 4]}


# ---- graph inputs and pass-through --------------------------------------------------------------

def test_shape_flatten_dropout_noop(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 224, 224, 3])
    ir.node("s", "Shape", ["x"])
    ir.node("f", "Flatten", ["x"], shape=[1, 224 * 224 * 3])
    ir.node("d", "Dropout", ["f"], shape=[1, 224 * 224 * 3])
    ir.node("n", "NoOp")
    ir.node("m", "Mul", ["s", "s"], shape=[4])
    imp, g, _, _ = run(ir, tmp_path)
    s = attrs(g, "s")
    np.testing.assert_array_equal(s["np_tensor"], np.shape(np.zeros((1, 224, 224, 3))))
    assert s["shape"] == [4] and list(g.predecessors("s")) == []
    assert attrs(g, "f") == {"op": "reshape", "input": "x", "shape": [1, 150528], "output_shape": [1, 150528],
                             "maintain_format": False}
    assert g.nodes["d"]["input"] == "f" and "n" not in g.nodes


def test_reshape_with_another_element_count_fails(tmp_path, capsys):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 6])
    ir.node("f", "Flatten", ["x"], shape=[1, 5])
    with pytest.raises(ShapePropagationError) as e:
        run(ir, tmp_path)
    assert e.value.node_name == "f"


# ---- weighted layers ----------------------------------------------------------------------------

def _windows(padded, k, s):
    v = np.lib.stride_tricks.sliding_window_view(padded, k, axis=(1, 2))
    return v[:, ::s[0], ::s[1]]


@pytest.mark.parametrize("padding", ["SAME", "VALID"])
@pytest.mark.parametrize("size, k, s", [(7, 3, 2), (8, 2, 2), (5, 5, 1), (9, 3, 3)])
def test_max_pool_with_argmax_is_a_max_pool_of_numpy_shape(tmp_path, padding, size, k, s):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, size, size + 1, 4])
    ir.node("p", "MaxPoolWithArgmax", ["x"], ksize=[1, k, k, 1], strides=[1, s, s, 1], padding=padding)
    ir.node("r", "Relu", ["p:0"])
    imp, g, _, _ = run(ir, tmp_path)
    p = attrs(g, "p")
    assert p["op"] == "max_pool" and g.nodes["r"]["x"] == "p"
    x = np.zeros((1, size, size + 1, 4))
    padded = np.pad(x, [(0, 0), (p["head"][1], p["tail"][1]), (p["head"][2], p["tail"][2]), (0, 0)])
    out = _windows(padded, (k, k), (s, s)).max(axis=(-2, -1))
    assert p["output_shape"] == list(out.shape)
    if padding == "SAME":
        assert out.shape[1] == -(-size // s)


def test_pool(tmp_path, capsys):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 8, 8, 1024])
    ir.node("m", "Pool", ["x"], shape=[1, 4, 4, 1024], pooling_type="MAX", kernel_shape=[1, 3, 3, 1],
            strides=[1, 2, 2, 1], pads=[0, 0, 0, 0, 0, 1, 1, 0])
    ir.node("a", "Pool", ["x"], shape=[1, 1, 1, 1024], pooling_type="AVG", global_pooling=True, kernel_shape=[1, 2, 2, 1])
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "m") == {"op": "max_pool", "input": "x", "size": [1, 3, 3, 1], "stride": [1, 2, 2, 1],
                             "dilation": [1, 1, 1, 1], "head": [0, 0, 0, 0], "tail": [0, 1, 1, 0],
                             "output_shape": [1, 4, 4, 1024]}
    assert g.nodes["a"]["op"] == "avg_pool" and g.nodes["a"]["size"] == [1, 8, 8, 1]
    for kind, err in [("max", AttributeError), ("L2", AttributeError)]:
        bad = IR()
        bad.node("x", "DataInput", shape=[1, 7, 7, 3])
        bad.node("m", "Pool", ["x"], shape=[1, 7, 7, 3], pooling_type=kind)
        with pytest.raises(err, match="Unknown Pooling type"):
            run(bad, tmp_path)
    flat = IR()
    flat.node("x", "DataInput", shape=[1, 7])
    flat.node("m", "Pool", ["x"], pooling_type="MAX", global_pooling=True)
    with pytest.raises(ShapePropagationError):
        run(flat, tmp_path)


def test_pad_folded_into_the_following_convolution(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 224, 224, 3])
    pads = np.array([[0, 0], [1, 1], [2, 3], [0, 0]], np.int32)
    ir.const("paddings", pads)
    ir.node("pad", "Pad", ["x", "paddings"])
    ir.node("conv", "Conv", ["pad"], shape=[1, 224, 227, 8], kernel_shape=[3, 3, 3, 8], strides=[1, 1, 1, 1],
            pads=[0] * 8)
    imp, g, _, _ = run(ir, tmp_path)
    p = attrs(g, "pad")
    assert p["output_shape"] == list(np.pad(np.zeros((1, 224, 224, 3)), pads).shape)
    assert p["head"] == [0, 1, 2, 0] and p["tail"] == [0, 1, 3, 0] and p["value"] == 0
    c = attrs(g, "conv")
    assert c["input"] == "x" and c["head"] == [0, 1, 2, 0] and c["tail"] == [0, 1, 3, 0]
    assert "paddings" not in g.nodes  # read by nothing once folded into the pad's amounts


@pytest.mark.parametrize("mode, ok", [(None, True), ("CONSTANT", True), ("constant", True), ("REFLECT", False),
                                      ("SYMMETRIC", False)])
def test_pad_modes(tmp_path, mode, ok):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 4, 3])
    ir.const("paddings", np.ones((4, 2), np.int32))
    kw = {} if mode is None else {"mode": mode}
    ir.node("pad", "Pad", ["x", "paddings"], **kw)
    if ok:
        imp, g, _, _ = run(ir, tmp_path)
        assert g.nodes["pad"]["output_shape"] == [3, 6, 6, 5]
    else:
        with pytest.raises(ValueError, match="only constant padding"):
            run(ir, tmp_path)


def test_conv_weights_dilation_and_group(tmp_path):
    w = np.random.default_rng(0).standard_normal((3, 3, 4, 8)).astype(np.float32)
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 16, 16, 4])
    ir.node("conv", "Conv", ["x"], shape=[1, 8, 8, 8], kernel_shape=[3, 3, 4, 8], strides=[1, 2, 2, 1],
            dilations=[1, 2, 2, 1], pads=[0, 1, 1, 0, 0, 2, 2, 0])
    imp, g, _, _ = run(ir, tmp_path, {"conv": {"weights": w}})
    c = attrs(g, "conv")
    # The filter keeps its taps and the layer its dilation.
    assert c["stride"] == [2, 2] and c["dilation"] == [2, 2] and c["bias"] == 0.0 and c["groups"] == 1
    assert c["head"] == [0, 1, 1, 0] and c["tail"] == [0, 2, 2, 0]
    np.testing.assert_array_equal(g.nodes["conv_filter"]["np_tensor"], w)
    assert g.nodes["conv_filter"]["shape"] == [3, 3, 4, 8]
    assert "conv_bias" not in g.nodes
    bad = IR()
    bad.node("x", "DataInput", shape=[1, 16, 16, 4])
    bad.node("conv", "Conv", ["x"], shape=[1, 16, 16, 8], kernel_shape=[3, 3, 2, 8], group=2)
    with pytest.raises(AssertionError, match="Lumeta does not support grouped convolutions that are not depthwise."):
        run(bad, tmp_path, {"conv": {"weights": w}})
    missing = IR()
    missing.node("x", "DataInput", shape=[1, 16, 16, 4])
    missing.node("conv2", "Conv", ["x"], shape=[1, 16, 16, 8], kernel_shape=[3, 3, 4, 8])
    with pytest.raises(KeyError, match="conv2"):
        run(missing, tmp_path, {"conv": {"weights": w}})


@pytest.mark.parametrize("in_shape, declared, expect", [
    ([1, 512], [1, 10], [1, 10]), ([1, 7, 7, 64], [1, 1, 1, 10], [1, 10]), ([4, 6], [2, 1, 2, 10], [4, 10]),
])
def test_fully_connected_shapes_against_numpy(tmp_path, in_shape, declared, expect):
    ir = IR()
    ir.node("x", "DataInput", shape=in_shape)
    ir.node("fc", "FullyConnected", ["x"], shape=declared, units=10, use_bias=True)
    imp, g, _, _ = run(ir, tmp_path)
    a = np.zeros(in_shape).reshape(1, -1) if len(in_shape) > 2 else np.zeros(in_shape)
    w = g.nodes["fc_b"]["np_tensor"]
    # A declared [N, 1, 1, units] (or the N rows in two axes) is the sum reshaped.
    total = "fc" if declared == expect else g.nodes["fc"]["input"]
    assert list((a @ w).shape) == expect == g.nodes["fc_mul"]["output_shape"] == g.nodes[total]["output_shape"]
    assert g.nodes["fc"]["output_shape"] == declared
    np.testing.assert_array_equal(g.nodes["fc_bias"]["np_tensor"], np.zeros(10))
    assert list(g.successors("fc_b")) == ["fc_mul"] and sorted(g.predecessors(total)) == ["fc_bias", "fc_mul"]
    if len(in_shape) > 2:
        assert g.nodes["fc_reshape"]["output_shape"] == [1, 3136] and g.nodes["fc_mul"]["A"] == "fc_reshape"


@pytest.mark.parametrize("sa, sb, ta, tb, const_b", [
    ([2, 3], [3, 4], False, False, False), ([3, 2], [3, 4], True, False, False),
    ([2, 3], [4, 3], False, True, False), ([2, 3], [4, 3], False, True, True), ([3, 2], [4, 3], True, True, True),
])
def test_matmul_shapes_against_numpy(tmp_path, sa, sb, ta, tb, const_b):
    b_value = np.arange(np.prod(sb), dtype=np.float32).reshape(sb)
    ir = IR()
    ir.node("a", "DataInput", shape=sa)
    if const_b:
        ir.const("b", b_value)
        ir.node("other", "Mul", ["b", "b"], shape=sb)  # another reader of the constant
    else:
        ir.node("b", "DataInput", shape=sb)
    ir.node("mm", "MatMul", ["a", "b"], transpose_a=ta, transpose_b=tb)
    imp, g, _, _ = run(ir, tmp_path)
    A, B = np.zeros(sa), np.zeros(sb)
    expected = (A.T if ta else A) @ (B.T if tb else B)
    mm = attrs(g, "mm")
    assert mm["output_shape"] == list(expected.shape) and mm["transposeA"] == ta
    if const_b:
        assert mm["transposeB"] is False and mm["B"] != "b"
        np.testing.assert_array_equal(g.nodes[mm["B"]]["np_tensor"], b_value.T)
        np.testing.assert_array_equal(g.nodes["b"]["np_tensor"], b_value)  # the stored constant is unchanged
    else:
        assert mm["transposeB"] == tb and mm["B"] == "b"


def test_matmul_shape_mismatch(tmp_path, capsys):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    ir.node("a", "DataInput", shape=[2, 3])
    ir.node("b", "DataInput", shape=[4, 5])
    ir.node("mm", "MatMul", ["a", "b"])
    with pytest.raises(ShapePropagationError):
        run(ir, tmp_path)


@pytest.mark.parametrize("scale, bias", [(False, False), (True, True)])
def test_batch_norm(tmp_path, scale, bias):
    rng = np.random.default_rng(1)
    w = {k: rng.standard_normal(32).astype(np.float32) for k in ["mean", "var", "scale", "bias"]}
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 14, 14, 32])
    ir.node("bn", "BatchNorm", ["x"], scale=scale, bias=bias, epsilon=0.001, data_format="NHWC")
    imp, g, _, _ = run(ir, tmp_path, {"bn": w})
    n = attrs(g, "bn")
    assert n["epsilon"] == "bn_eps" and n["output_shape"] == [1, 14, 14, 32]
    np.testing.assert_array_equal(g.nodes["bn_scale"]["np_tensor"], w["scale"] if scale else np.ones(32))
    np.testing.assert_array_equal(g.nodes["bn_offset"]["np_tensor"], w["bias"] if bias else np.zeros(32))
    np.testing.assert_array_equal(g.nodes["bn_mean"]["np_tensor"], w["mean"])
    np.testing.assert_allclose(g.nodes["bn_eps"]["np_tensor"], [0.001], rtol=1e-6)
    assert len(list(g.predecessors("bn"))) == 6
    short = IR()
    short.node("x", "DataInput", shape=[1, 64])
    short.node("bn", "BatchNorm", ["x"])
    with pytest.raises(IndexError):
        run(short, tmp_path)


@pytest.mark.parametrize("data_format, ok", [(None, True), ("NHWC", True), ("NCHW", False)])
def test_batch_norm_normalises_nhwc_data_alone(tmp_path, data_format, ok):
    # [1, 3, 4, 3]: as NCHW data its three channels match the statistics' count, so only the
    # declared layout tells that the channels are not the last axis.
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 3, 4, 3])
    ir.node("bn", "BatchNorm", ["x"], **({} if data_format is None else {"data_format": data_format}))
    w = {"bn": {"mean": np.zeros(3, np.float32), "var": np.ones(3, np.float32)}}
    if ok:
        _, g, _, _ = run(ir, tmp_path, w)
        assert g.nodes["bn"]["output_shape"] == [1, 3, 4, 3]
    else:
        with pytest.raises(ValueError, match="BatchNorm node 'bn' has the data_format 'NCHW': NHWC data is converted"):
            run(ir, tmp_path, w)


def test_batch_norm_missing_weight_adds_nothing(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 4, 2])
    ir.node("bn", "BatchNorm", ["x"], scale=True)
    prefix = ir.write(tmp_path / "m", {"bn": {"mean": np.zeros(2), "var": np.ones(2)}})
    imp = Irlift(prefix)
    with pytest.raises(KeyError, match="scale"):
        imp.run()
    assert list(imp.nxgraph.nodes) == ["x"]


# ---- cuDNN GRU ----------------------------------------------------------------------------------

def _sigmoid(v):
    return 1 / (1 + np.exp(-v))


def _torch_layout(rng, n, i):
    """weight_ih [3N, I], weight_hh [3N, N], bias_ih [3N], bias_hh [3N], gates in the order r, z, n."""
    return (rng.standard_normal((3 * n, i)), rng.standard_normal((3 * n, n)), rng.standard_normal(3 * n),
            rng.standard_normal(3 * n))


def _torch_gru_step(x, h, w_ih, w_hh, b_ih, b_hh):
    gi, gh = x @ w_ih.T + b_ih, h @ w_hh.T + b_hh
    n = len(h.T)
    r = _sigmoid(gi[:, :n] + gh[:, :n])
    z = _sigmoid(gi[:, n:2 * n] + gh[:, n:2 * n])
    c = np.tanh(gi[:, 2 * n:] + r * gh[:, 2 * n:])
    return (1 - z) * c + z * h


@pytest.mark.parametrize("n, i", [(8, 4), (3, 5), (1, 1)])
def test_gru_split_computes_what_the_torch_layout_computes(n, i):
    rng = np.random.default_rng(n * 10 + i)
    w_ih, w_hh, b_ih, b_hh = _torch_layout(rng, n, i)
    # The cuDNN blob is the torch parameters flattened in this order.
    blob = np.concatenate([w_ih.ravel(), w_hh.ravel(), b_ih, b_hh]).astype(np.float32)
    parts = GRUWeightsConverter(i, n).convert_cudnn_memblob_to_tf(blob, n, i)
    assert {k: v.shape for k, v in parts.items()} == {"W_ir": (i + n, 2 * n), "b_ir": (2 * n,), "W_h": (i, n),
                                                      "b_wh": (n,), "R_h": (n, n), "b_rh": (n,)}
    x, h = rng.standard_normal((2, i)), rng.standard_normal((2, n))
    ru = _sigmoid(np.concatenate([x, h], 1) @ parts["W_ir"] + parts["b_ir"])
    r, u = ru[:, :n], ru[:, n:]
    c = np.tanh(x @ parts["W_h"] + parts["b_wh"] + r * (h @ parts["R_h"] + parts["b_rh"]))
    ours = u * h + (1 - u) * c
    np.testing.assert_allclose(ours, _torch_gru_step(x, h, w_ih, w_hh, b_ih, b_hh), rtol=1e-5, atol=1e-5)


def test_gru_blob_of_the_wrong_size_is_refused():
    with pytest.raises(ValueError, match="holds 336 values, not 335"):
        GRUWeightsConverter(4, 8).convert_cudnn_memblob_to_tf(np.zeros(335, np.float32), 8, 4)


@pytest.mark.parametrize("state", ["absent", "constant", "computed"])
def test_cudnn_rnn(tmp_path, state):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 20, 4])
    ir.const("blob", np.arange(336, dtype=np.float32))
    inputs = ["x", "h0", "unused", "blob"]
    if state == "constant":
        ir.const("h0", np.ones((1, 1, 8), np.float32))
        ir.node("h_reader", "Neg", ["h0"])
    elif state == "computed":
        ir.node("h0", "DataInput", shape=[1, 1, 8])
    ir.node("gru", "CudnnRNN", inputs, rnn_mode="gru")
    imp, g, _, outs = run(ir, tmp_path)
    node = attrs(g, "gru")
    assert node["op"] == "cudnn_gru" and node["output_shape"] == [1, 20, 8]
    keys = ["w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]
    assert [node[k] for k in keys] == ["gru_" + k for k in keys]
    assert g.nodes["gru_w_ir"]["label"] == "gru/W_ir"
    assert "blob" not in g.nodes
    assert list(g.predecessors("gru")) == ["x", node["h"]] + ["gru_" + k for k in keys]
    h = attrs(g, node["h"])
    if state == "computed":
        assert node["h"] == "h0" and h["op"] == "external"
    else:
        assert node["h"] == "gru_h" and h["op"] == "variable"
        np.testing.assert_array_equal(h["np_tensor"], np.zeros((1, 1, 8)) if state == "absent" else np.ones((1, 1, 8)))
    if state == "constant":
        assert g.nodes["h0"]["op"] == "constant"


def test_cudnn_rnn_only_gru(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 20, 4])
    ir.node("gru", "CudnnRNN", ["x", "h", "u", "b"], rnn_mode="lstm")
    with pytest.raises(AssertionError, match="CudnnRNN import only supports GRU"):
        run(ir, tmp_path)


# ---- detection post-process ----------------------------------------------------------------------

SSD_SCALES = (10.0, 5.0, 4.0, 2.0)  # y, x, w, h


def ssd_decoder(count, beside=None):
    """Box offsets [1, count, 4] and scores [1, count, 3] into the detection post-process, with
    random anchors [count, 4] (y and x centre, height, width); with `beside`, the post-process reads
    the scores through a Relu of that name."""
    anchors = np.random.default_rng(count).uniform(0.2, 0.8, (count, 4)).astype(np.float32)
    ir = IR()
    ir.node("boxes", "DataInput", shape=[1, count, 4])
    ir.node("scores", "DataInput", shape=[1, count, 3])
    if beside:
        ir.node(beside, "Relu", ["scores"], shape=[1, count, 3])
    ir.const("anchors", anchors)
    y, x, w, h = SSD_SCALES
    ir.node("TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess", ["boxes", beside or "scores", "anchors"],
            y_scale=y, x_scale=x, w_scale=w, h_scale=h)
    return ir, anchors


def np_decoded_boxes(box, anchors):
    """[ymin, xmin, ymax, xmax] of each anchor, numpy's reading of the decoding."""
    y, x, w, h = SSD_SCALES
    ay, ax, ah, aw = anchors.T
    yc, xc = box[0, :, 0] / y * ah + ay, box[0, :, 1] / x * aw + ax
    hh, hw = np.exp(box[0, :, 2] / h) * ah / 2, np.exp(box[0, :, 3] / w) * aw / 2
    return np.stack([yc - hh, xc - hw, yc + hh, xc + hw], -1)[None]


def test_detection_post_process_decodes_boxes(tmp_path):
    ir, anchors = ssd_decoder(6)
    imp, g, ins, outs = run(ir, tmp_path)
    assert outs == ["scores", "ssd_post_process_corner_concat"] and "anchors" not in g.nodes
    # Evaluate the added nodes with numpy and hold them against the decoding formula.
    box = np.random.default_rng(3).standard_normal((1, 6, 4)).astype(np.float32)
    vals = {"boxes": box}
    fns = {"add": np.add, "sub": np.subtract, "mul": np.multiply}
    for name in g.topological_sort() if hasattr(g, "topological_sort") else list(g.nodes):
        d = g.nodes[name]
        if name in vals or d["op"] == "external":
            continue
        if d["op"] == "constant":
            vals[name] = d["np_tensor"]
        elif d["op"] == "slice":
            k = d["begin"][2]
            vals[name] = vals[d["input"]][:, :, k:k + 1]
        elif d["op"] == "exp":
            vals[name] = np.exp(vals[d["x"]])
        elif d["op"] == "concat":
            vals[name] = np.concatenate([vals[v] for v in d["values"]], d["axis"])
        else:
            vals[name] = fns[d["op"]](vals[d["x"]], vals[d["y"]])
    np.testing.assert_allclose(vals["ssd_post_process_corner_concat"], np_decoded_boxes(box, anchors),
                               rtol=1e-5, atol=1e-6)


# ---- constant expressions -----------------------------------------------------------------------

def test_constant_expressions(tmp_path):
    ir = IR()
    ir.const("a", np.array([5, 7], np.int32))
    ir.const("b", np.array([1], np.int32))
    ir.const("m", np.arange(8, dtype=np.int32).reshape(2, 4))
    for n in "abm":
        ir.node(n + "_r", "Neg", [n])
    imp, g, _, _ = run(ir, tmp_path)
    np.testing.assert_array_equal(imp.get_value_sub({"op": "sub", "x": "a", "y": "b"}), [4, 6])
    np.testing.assert_array_equal(
        imp.get_value_slice({"op": "slice", "input": "m", "axes": [0, 1], "begin": [0, 1], "end": [2, 3]}),
        np.arange(8).reshape(2, 4)[0:2, 1:3])
    np.testing.assert_array_equal(
        imp.get_value_slice({"op": "slice", "input": "a", "axes": [0], "begin": [0], "end": [-1]}), [5])
    np.testing.assert_array_equal(imp.get_value_stack({"op": "stack", "_values": ["a", "a"], "axis": 0}),
                                  np.stack([[5, 7], [5, 7]]))
    np.testing.assert_array_equal(imp.get_value_concat({"op": "concat", "values": ["a", "b"], "axis": -1}), [5, 7, 1])


# ---- converted files against numpy --------------------------------------------------------------

def convert(ir, tmp_path, weights=None):
    """The IR graph converted to .oxa through the optimizer and the exporter, ready for the test
    evaluator."""
    import oxa_eval
    from lumeta_oxa import optimizer, packforge
    prefix = ir.write(tmp_path / "net", weights)
    with contextlib.redirect_stdout(io.StringIO()):
        return oxa_eval.OxaModel(packforge.LumetaExporter(optimizer.LumetaOptimizer(prefix), "m").run())


def np_conv(x, w, b, strides=(1, 1), dilations=(1, 1), pads=(0, 0, 0, 0)):
    """NHWC correlation of x with an [H, W, in, out] filter; pads are (top, left, bottom, right)."""
    x = np.pad(x, [(0, 0), (pads[0], pads[2]), (pads[1], pads[3]), (0, 0)])
    (kh, kw), (dh, dw), (sh, sw) = w.shape[:2], dilations, strides
    win = np.lib.stride_tricks.sliding_window_view(x, ((kh - 1) * dh + 1, (kw - 1) * dw + 1), axis=(1, 2))
    return np.einsum("nhwcij,ijco->nhwo", win[:, ::sh, ::sw, :, ::dh, ::dw], w) + b


def test_converted_network_computes_what_numpy_computes(tmp_path):
    """An IR graph with its weight file against the same network computed with numpy."""
    rng = np.random.default_rng(0)
    w = (0.3 * rng.standard_normal((3, 3, 3, 4))).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    fw = (0.1 * rng.standard_normal((4 * 4 * 4, 5))).astype(np.float32)
    fb = rng.standard_normal(5).astype(np.float32)
    ir = IR()
    ir.node("x", "DataInput", shape=[-1, 8, 8, 3])
    ir.node("conv", "Conv", ["x"], shape=[-1, 8, 8, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
            pads=[0, 1, 1, 0, 0, 1, 1, 0], use_bias=True)
    ir.node("relu", "Relu", ["conv"])
    ir.node("pool", "Pool", ["relu"], shape=[-1, 4, 4, 4], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
            strides=[1, 2, 2, 1], pads=[0] * 8)
    ir.node("fc", "FullyConnected", ["pool"], shape=[-1, 5], units=5, use_bias=True)
    ir.node("prob", "Softmax", ["fc"])
    model = convert(ir, tmp_path, {"conv": {"weights": w, "bias": b}, "fc": {"weights": fw, "bias": fb}})
    x = rng.standard_normal((1, 8, 8, 3)).astype(np.float32)
    ours = model.run([x])[0]
    r = np.maximum(np_conv(x, w, b, pads=(1, 1, 1, 1)), 0)
    f = r.reshape(1, 4, 2, 4, 2, 4).max(axis=(2, 4)).reshape(1, -1) @ fw + fb
    ref = np.exp(f - f.max()) / np.exp(f - f.max()).sum()
    np.testing.assert_allclose(ours, ref, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("ir_op, inputs, numpy", [
    ("Elu", 1, lambda x: np.where(x > 0, x, np.expm1(np.minimum(x, 0)))),
    ("Neg", 1, np.negative),
    ("AddN", 3, lambda a, b, c: a + b + c + a),
    ("AddN", 1, lambda a: a),
])
def test_operations_without_a_layer_type_compute_their_values(tmp_path, ir_op, inputs, numpy):
    """Elu, Neg and AddN are written with the layer types the file has (it has none of their own),
    and compute numpy's values."""
    rng = np.random.default_rng(3)
    names = ["x", "y", "z"][:inputs]
    ir = IR()
    for n in names:
        ir.node(n, "DataInput", shape=[1, 5, 6, 3])
    ir.node("out", ir_op, names + (["x"] if ir_op == "AddN" and inputs > 1 else []))
    model = convert(ir, tmp_path)
    assert all(layer.op != "none" for layer in model.layers)
    feeds = [(rng.standard_normal((1, 5, 6, 3)) * 3).astype(np.float32) for _ in names]
    np.testing.assert_allclose(model.run(feeds)[0], numpy(*feeds), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("ir_op", ["Sin", "Cos"])
def test_sin_and_cos_are_refused(tmp_path, ir_op):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("u", ir_op, ["x"])
    with pytest.raises(ValueError, match="%s 'u' cannot be converted: the model file has no layer type for %s"
                       % (ir_op, ir_op.lower())):
        run(ir, tmp_path)


def test_dilated_convolution_is_dilated_once(tmp_path):
    rng = np.random.default_rng(4)
    w = rng.standard_normal((3, 3, 3, 4)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 9, 10, 3])
    # Dilated extents 5 and 7; padded input 11 x 13; output 7 x 7.
    ir.node("conv", "Conv", ["x"], shape=[1, 7, 7, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
            dilations=[1, 2, 3, 1], pads=[0, 1, 2, 0, 0, 1, 1, 0], use_bias=True)
    model = convert(ir, tmp_path, {"conv": {"weights": w, "bias": b}})
    x = rng.standard_normal((1, 9, 10, 3)).astype(np.float32)
    np.testing.assert_allclose(model.run([x])[0], np_conv(x, w, b, dilations=(2, 3), pads=(1, 2, 1, 1)),
                               rtol=1e-4, atol=1e-5)


def _layer(kind, in_shape=(1, 6, 6, 3), weights=None, **attrs):
    """Input x -> one layer L of `kind` with well-formed weights and attributes, which `weights`
    and `attrs` override. Returns the IR, the weight file's dictionary and numpy's L(x)."""
    rng = np.random.default_rng(7)
    ir = IR()
    ir.node("x", "DataInput", shape=list(in_shape))
    if kind == "conv":
        w = {"weights": rng.standard_normal((3, 3, 3, 4)).astype(np.float32),
             "bias": rng.standard_normal(4).astype(np.float32)}
        at = dict(kernel_shape=[3, 3, 3, 4], strides=[1, 2, 2, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0], use_bias=True)
        ir_op, shape = "Conv", [1, 3, 3, 4]
        ref = lambda x, w: np_conv(x, w["weights"], w["bias"], strides=(2, 2), pads=(1, 1, 1, 1))  # noqa: E731
    elif kind == "pool":
        w = {}
        at = dict(pooling_type="AVG", kernel_shape=[1, 2, 2, 1], strides=[1, 2, 2, 1], pads=[0] * 8)
        ir_op, shape = "Pool", [1, 3, 3, 3]
        ref = lambda x, w: x.reshape(1, 3, 2, 3, 2, 3).mean(axis=(2, 4))  # noqa: E731
    elif kind == "fc":
        w = {"weights": (0.1 * rng.standard_normal((108, 5))).astype(np.float32),
             "bias": rng.standard_normal(5).astype(np.float32)}
        at = dict(units=5, use_bias=True)
        ir_op, shape = "FullyConnected", [1, 5]
        ref = lambda x, w: x.reshape(1, -1) @ w["weights"] + w["bias"]  # noqa: E731
    else:
        w = {"mean": rng.standard_normal(3).astype(np.float32), "var": rng.uniform(0.5, 2, 3).astype(np.float32),
             "scale": rng.standard_normal(3).astype(np.float32), "bias": rng.standard_normal(3).astype(np.float32)}
        at = dict(scale=True, bias=True, epsilon=0.001)
        ir_op, shape = "BatchNorm", None
        ref = lambda x, w: (x - w["mean"]) / np.sqrt(w["var"] + 0.001) * w["scale"] + w["bias"]  # noqa: E731
    w.update(weights or {})
    at.update(attrs)
    ir.node("L", ir_op, ["x"], shape=shape, **at)
    ir.node("y", "Relu", ["L"])
    return ir, {"L": w} if w else None, lambda x: np.maximum(ref(x, w), 0)


def test_pad_of_the_channels_is_not_taken_over_by_the_convolution(tmp_path):
    rng = np.random.default_rng(2)
    w = rng.standard_normal((3, 3, 3, 2)).astype(np.float32)
    pads = np.array([[0, 0], [1, 1], [1, 1], [0, 1]], np.int32)
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 4, 2])
    ir.const("paddings", pads)
    ir.node("pad", "Pad", ["x", "paddings"])
    ir.node("conv", "Conv", ["pad"], shape=[1, 4, 4, 2], kernel_shape=[3, 3, 3, 2], strides=[1, 1, 1, 1], pads=[0] * 8)
    x = rng.standard_normal((1, 4, 4, 2)).astype(np.float32)
    ours = convert(ir, tmp_path, {"conv": {"weights": w}}).run([x])[0]
    np.testing.assert_allclose(ours, np_conv(np.pad(x, pads), w, 0), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("kind", ["conv", "pool", "fc", "bn"])
def test_layers_with_weights_against_numpy(tmp_path, kind):
    ir, weights, ref = _layer(kind)
    x = np.random.default_rng(8).standard_normal((1, 6, 6, 3)).astype(np.float32)
    np.testing.assert_allclose(convert(ir, tmp_path, weights).run([x])[0], ref(x), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("kind, change, match", [
    ("conv", {"weights": {"weights": np.zeros((3, 3, 5, 4), np.float32)}}, r"filter \[3, 3, 5, 4\].* 3 input channels"),
    ("conv", {"weights": {"weights": np.zeros(36, np.float32)}}, r"filter \[36\]"),
    ("conv", {"weights": {"weights": np.zeros((3, 3, 3, 5), np.float32)}}, r"filter \[3, 3, 3, 5\].* 4 channels"),
    ("conv", {"weights": {"bias": np.zeros(7, np.float32)}}, r"bias \[7\].* 4 output channels"),
    ("conv", {"in_shape": (1, 36, 3)}, r"input \[1, 36, 3\]"),
    ("conv", {"strides": [1, 0, 2, 1]}, r"strides \[1, 0, 2, 1\]"),
    ("conv", {"dilations": [1, 0, 1, 1]}, r"dilations \[1, 0, 1, 1\]"),
    ("pool", {"kernel_shape": [1, 0, 2, 1]}, r"kernel_shape \[1, 0, 2, 1\]"),
    ("pool", {"strides": [1, 2, 0, 1]}, r"strides \[1, 2, 0, 1\]"),
    ("pool", {"kernel_shape": [1, 2, 2, 3]}, r"kernel_shape \[1, 2, 2, 3\]"),
    ("fc", {"weights": {"weights": np.zeros((10, 5), np.float32)}}, r"weights \[10, 5\].* 108 features"),
    ("fc", {"weights": {"weights": np.zeros((108, 4), np.float32)}}, r"weights \[108, 4\].* 5 units"),
    ("fc", {"weights": {"bias": np.zeros(7, np.float32)}}, r"bias \[7\].* 5 units"),
    ("bn", {"weights": {"mean": np.zeros(7, np.float32)}}, r"mean \[7\].* 3 channels"),
    ("bn", {"weights": {"scale": np.ones((3, 3), np.float32)}}, r"scale \[3, 3\].* 3 channels"),
])
def test_weights_that_do_not_fit_the_layer_are_refused(tmp_path, kind, change, match):
    ir, weights, _ = _layer(kind, **change)
    with pytest.raises(ValueError, match="'L'.*" + match):
        convert(ir, tmp_path, weights)


def _batch_of_two(tail):
    """x [2, 6, 6, 3] -> Conv (4 channels, same padding) declared [batch, 6, 6, 4] -> `tail`, with
    numpy's values of each. `tail` is (IR nodes after the convolution, reading "conv" and "x",
    the last one the output; numpy's output from x and the convolution's value)."""
    rng = np.random.default_rng(11)
    w, b = rng.standard_normal((3, 3, 3, 4)).astype(np.float32), rng.standard_normal(4).astype(np.float32)
    fw = (0.1 * rng.standard_normal((144, 5))).astype(np.float32)
    weights = {"conv": {"weights": w, "bias": b}, "fc": {"weights": fw, "bias": np.zeros(5, np.float32)}}

    def build(batch):
        ir = IR()
        ir.node("x", "DataInput", shape=[2, 6, 6, 3])
        ir.node("conv", "Conv", ["x"], shape=[batch, 6, 6, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
                pads=[0, 1, 1, 0, 0, 1, 1, 0], use_bias=True)
        for name, op, inputs, attributes in tail[0]:
            ir.node(name, op, inputs, **attributes)
        return ir
    return build, weights, lambda x: tail[1](x, np_conv(x, w, b, pads=(1, 1, 1, 1)), fw)


# What follows a convolution that declares its batch: the layers after it that read a declared
# shape too, with -1 in place of the batch.
AFTER_THE_BATCH = {
    "flatten and fully connected": (
        [("flat", "Flatten", ["conv"], dict(shape=[-1, 144])),
         ("fc", "FullyConnected", ["flat"], dict(shape=[-1, 5], units=5, use_bias=True))],
        lambda x, c, fw: c.reshape(2, -1) @ fw),
    "average pool": (
        [("pool", "Pool", ["conv"], dict(shape=[-1, 3, 3, 4], pooling_type="AVG", kernel_shape=[1, 2, 2, 1],
                                         strides=[1, 2, 2, 1]))],
        lambda x, c, fw: c.reshape(2, 3, 2, 3, 2, 4).mean(axis=(2, 4))),
    "global max pool declared [N, C]": (
        [("pool", "Pool", ["conv"], dict(shape=[-1, 4], pooling_type="MAX", global_pooling=True))],
        lambda x, c, fw: c.max(axis=(1, 2))),
    "concat without an axis": (
        [("cat", "Concat", ["conv", "x"], dict(shape=[-1, 6, 6, 7]))],
        lambda x, c, fw: np.concatenate([c, x], axis=3)),
}


@pytest.mark.parametrize("batch", [-1, 2])
@pytest.mark.parametrize("after", AFTER_THE_BATCH)
def test_a_declared_batch_is_the_inputs_batch(tmp_path, after, batch):
    """A convolution over a batch of 2 that declares its batch open (-1, as the IR spells it) or
    as 2 computes both entries, and so does every layer after it that declares an open batch."""
    build, weights, ref = _batch_of_two(AFTER_THE_BATCH[after])
    model = convert(build(batch), tmp_path, weights)
    x = np.random.default_rng(12).standard_normal((2, 6, 6, 3)).astype(np.float32)
    np.testing.assert_allclose(model.run([x])[0], ref(x), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("batch", [1, 5])
def test_a_declared_batch_that_contradicts_the_input_is_refused(tmp_path, batch):
    build, weights, _ = _batch_of_two(AFTER_THE_BATCH["flatten and fully connected"])
    with pytest.raises(ValueError, match=r"^Conv node 'conv': the layer declares the output \[%d, 6, 6, 4\] where its "
                       r"input \[2, 6, 6, 3\], filter, strides, dilations and padding give \[2, 6, 6, 4\]$" % batch):
        convert(build(batch), tmp_path, weights)


@pytest.mark.parametrize("beside", [None, "ssd_post_process_y", "ssd_post_process_corner_concat"])
def test_detection_post_process_converts_to_the_decoded_boxes(tmp_path, beside):
    """Also beside a node of the model named as a node of the decoding: the decoding's takes
    another name."""
    ir, anchors = ssd_decoder(5, beside)
    model = convert(ir, tmp_path)
    rng = np.random.default_rng(9)
    box = rng.standard_normal((1, 5, 4)).astype(np.float32)
    scores = rng.uniform(size=(1, 5, 3)).astype(np.float32)
    out_scores, corners = model.run([box, scores])
    np.testing.assert_allclose(corners, np_decoded_boxes(box, anchors), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(out_scores, np.maximum(scores, 0) if beside else scores)


@pytest.mark.parametrize("dims", ["pack", "pack_last", "concat", "pack_of_shape"])
def test_fill_of_joined_constant_dims_against_numpy(tmp_path, dims):
    ir = IR()
    ir.node("x", "DataInput", shape=[2, 3])
    if dims == "concat":
        ir.const("rows", np.array([2], np.int32))
        ir.const("cols", np.array([3], np.int32))
        ir.node("dims", "Concat", ["rows", "cols"], shape=[2], axis=0)
    else:
        if dims == "pack_of_shape":  # [shape(x)[0], 3]
            ir.node("s", "Shape", ["x"])
            ir.const("b0", np.array([0], np.int32))
            ir.const("b1", np.array([1], np.int32))
            ir.node("rows", "StridedSlice", ["s", "b0", "b1", "b1"], shrink_axis_mask=1)
        else:
            ir.const("rows", np.array(2, np.int32), packed=False)
        ir.const("cols", np.array(3, np.int32), packed=False)
        ir.node("dims", "Pack", ["rows", "cols"], axis=-1 if dims == "pack_last" else 0, N=2)
    ir.const("v", np.array(2.5, np.float32), packed=False)
    ir.node("f", "Fill", ["dims", "v"])
    ir.node("y", "Mul", ["x", "f"], shape=[2, 3])
    x = np.random.default_rng(10).standard_normal((2, 3)).astype(np.float32)
    np.testing.assert_allclose(convert(ir, tmp_path).run([x])[0], x * 2.5, rtol=1e-6)


# ---- squeeze, expand-dims, transpose ------------------------------------------------------------

@pytest.mark.parametrize("shape, dims", [([1, 1, 3], None), ([1], None), ([1, 3, 1], [0, 2]), ([1, 3, 1], [2, 2]),
                                         ([1, 3, 1], [-1]), ([2, 1, 4, 1], [-3, 3])])
def test_squeeze_against_numpy(tmp_path, shape, dims):
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    ir.node("s", "Squeeze", ["x"], **({} if dims is None else {"squeeze_dims": dims}))
    imp, g, _, _ = run(ir, tmp_path)
    expected = np.squeeze(np.zeros(shape), axis=None if dims is None else tuple(sorted(set(d % len(shape) for d in dims))))
    assert attrs(g, "s") == {"op": "reshape", "input": "x", "shape": list(expected.shape),
                             "output_shape": list(expected.shape), "maintain_format": False}


@pytest.mark.parametrize("shape, axis", [([2, 3], 0), ([2, 3], 2), ([2, 3], -1), ([2, 3], -3), ([5], 1)])
def test_expand_dims_against_numpy(tmp_path, shape, axis):
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    ir.const("axis", np.array([axis], np.int32))
    ir.node("e", "ExpandDims", ["x", "axis"])
    imp, g, _, _ = run(ir, tmp_path)
    assert g.nodes["e"]["output_shape"] == list(np.expand_dims(np.zeros(shape), axis).shape)
    assert g.nodes["e"]["maintain_format"] is True and list(g.predecessors("e")) == ["x"]


@pytest.mark.parametrize("shape, perm", [([1, 224, 224, 3], [0, 3, 1, 2]), ([2, 3, 4, 5], [0, -1, 1, 2]),
                                         ([2, 3], [1, 0])])
def test_transpose_against_numpy(tmp_path, shape, perm):
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    ir.const("perm", np.array(perm, np.int32))
    ir.node("t", "Transpose", ["x", "perm"])
    ir.node("other", "Neg", ["perm"])  # another reader of the permutation keeps it
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "t") == {"op": "transpose", "input": "x", "axes": perm,
                             "output_shape": list(np.transpose(np.zeros(shape), perm).shape)}
    assert "perm" in g.nodes and list(g.predecessors("t")) == ["x"]


@pytest.mark.parametrize("op, shape, extra", [
    ("Squeeze", [2, 3], {"squeeze_dims": [0]}), ("Squeeze", [1, 3], {"squeeze_dims": [2]}),
    ("ExpandDims", [2, 3], 3), ("ExpandDims", [2, 3], -4),
    ("Transpose", [2, 3, 4], [1, 0]), ("Transpose", [2, 3], [0, 0]), ("Transpose", [2, 3], [0, 2]),
])
def test_shape_checks_fail_with_the_bare_node(tmp_path, capsys, op, shape, extra):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    if op == "Squeeze":
        ir.node("n", op, ["x"], **extra)
    else:
        ir.const("c", np.array(extra if isinstance(extra, list) else [extra], np.int32))
        ir.node("n", op, ["x", "c"])
    prefix = ir.write(tmp_path / "m")
    imp = Irlift(prefix)
    with pytest.raises(ShapePropagationError) as e:
        imp.run()
    assert e.value.node_name == "n"
    assert dict(imp.nxgraph.nodes["n"]) == {} and list(imp.nxgraph.predecessors("n")) == ["x"]


@pytest.mark.parametrize("shapes, axis", [([[1, 4, 4, 3], [1, 4, 4, 5]], 3), ([[2, 3], [4, 3], [1, 3]], 0),
                                          ([[1, 2, 3], [1, 2, 1]], -1)])
def test_concat_against_numpy(tmp_path, shapes, axis):
    ir = IR()
    names = []
    for k, s in enumerate(shapes):
        ir.node("x%d" % k, "DataInput", shape=s)
        names.append("x%d" % k)
    expected = list(np.concatenate([np.zeros(s) for s in shapes], axis).shape)
    ir.node("c", "Concat", names, shape=expected, axis=axis)
    imp, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "c") == {"op": "concat", "axis": axis, "values": names, "output_shape": expected}
    assert list(g.predecessors("c")) == names


@pytest.mark.parametrize("shapes, axis", [([[1, 4], [2, 5]], 1), ([[1, 4], [1, 4, 1]], 0), ([[1, 4], [1, 4]], 2)])
def test_concat_checks(tmp_path, shapes, axis):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    for k, s in enumerate(shapes):
        ir.node("x%d" % k, "DataInput", shape=s)
    ir.node("c", "Concat", ["x0", "x1"], shape=[1, 8], axis=axis)
    imp = Irlift(ir.write(tmp_path / "m"))
    with pytest.raises(ShapePropagationError):
        imp.run()
    assert dict(imp.nxgraph.nodes["c"]) == {} and list(imp.nxgraph.predecessors("c")) == ["x0", "x1"]


# ---- slicing, splitting, stacking, filling, reductions -------------------------------------------

def _gen_shape_cases():
    rng = np.random.default_rng(7)
    cases = []
    for _ in range(24):
        shape = [int(d) for d in rng.integers(1, 6, size=rng.integers(1, 5))]
        count = int(rng.integers(1, len(shape) + 1))
        begin = [int(v) for v in rng.integers(-7, 8, size=count)]
        end = [int(v) for v in rng.integers(-7, 8, size=count)]
        masks = [int(m) for m in rng.integers(0, 1 << count, size=2)]
        cases.append(("slice", shape, (begin, end, masks[0], masks[1], 0)))
    # Shrinking takes one element of the axis: an index inside it.
    cases += [("slice", [3, 4, 5], ([1, -1, 0], [2, 0, 9], 0, 0, 5)), ("slice", [2, 6], ([-2, 1], [0, 4], 0, 0, 3))]
    for shape, axis, parts in [([1, 4, 6, 8], 3, 2), ([6, 2], -2, 3), ([5], 0, 1), ([2, 3, 4], 1, 3)]:
        cases.append(("split", shape, (axis, parts)))
    for shape, axis in [([2, 3, 5], 1), ([4], 0), ([2, 3], -1), ([2, 3, 4, 5], 2)]:
        cases.append(("unpack", shape, (axis,)))
    for shape, axis, count in [([2, 3], 0, 3), ([2, 3], 2, 2), ([2, 3], -1, 2), ([], 0, 2), ([4], -2, 3),
                               ([1, 2, 3, 4], 1, 2)]:
        cases.append(("stack", shape, (axis, count)))
    for _ in range(10):
        shape = [int(d) for d in rng.integers(1, 6, size=rng.integers(1, 5))]
        rank = len(shape)
        axes = [int(a) - rank * int(rng.integers(0, 2))
                for a in rng.choice(rank, size=rng.integers(1, rank + 1), replace=False)]
        op = ["Sum", "Mean", "Max", "Min", "Prod"][int(rng.integers(0, 5))]
        cases.append(("reduce", shape, (op, axes, bool(rng.integers(0, 2)))))
    cases += [("reduce", [1, 7, 7, 64], ("Mean", [2, 1], False)), ("reduce", [2, 5, 5, 3], ("Max", [-2, -3], True)),
              ("reduce", [5], ("Prod", [0], False))]
    return cases


def _python_slice(begin, end, bmask, emask, shrink):
    idx = []
    for i, (b, e) in enumerate(zip(begin, end)):
        if shrink >> i & 1:
            idx.append(b)
        else:
            idx.append(slice(None if bmask >> i & 1 else b, None if emask >> i & 1 else e))
    return tuple(idx)


@pytest.mark.parametrize("kind, shape, args", _gen_shape_cases())
def test_shape_results_match_numpy(tmp_path, kind, shape, args):
    ir = IR()
    ir.node("x", "DataInput", shape=shape)
    x = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    if kind == "slice":
        begin, end, bmask, emask, shrink = args
        ir.const("b", np.array(begin, np.int32))
        ir.const("e", np.array(end, np.int32))
        ir.const("s", np.ones(len(begin), np.int32))
        ir.node("y", "StridedSlice", ["x", "b", "e", "s"], begin_mask=bmask, end_mask=emask, shrink_axis_mask=shrink)
        _, g, _, _ = run(ir, tmp_path)
        want = x[_python_slice(*args)]
        assert g.nodes["y"]["output_shape"] == list(want.shape)  # a scalar when every axis is shrunk
        sl = g.nodes["y_slice" if shrink else "y"]
        assert sl["op"] == "slice" and all(d >= 0 for d in sl["output_shape"])
        got = x[tuple(slice(b, e) for b, e in zip(sl["begin"], sl["end"]))]
        assert list(got.shape) == sl["output_shape"]
        np.testing.assert_array_equal(got.reshape(want.shape), want)
    elif kind == "split":
        axis, parts = args
        ir.const("a", np.array([axis], np.int32))
        ir.node("y", "Split", ["a", "x"], num_split=parts)
        _, g, _, _ = run(ir, tmp_path)
        for i, want in enumerate(np.split(x, parts, axis)):
            node = g.nodes["y" if i == 0 else f"y:{i}"]
            got = x[tuple(slice(b, e) for b, e in zip(node["begin"], node["end"]))]
            assert node["output_shape"] == list(want.shape)
            np.testing.assert_array_equal(got, want)
    elif kind == "unpack":
        (axis,) = args
        ir.node("y", "Unpack", ["x"], num=shape[axis], axis=axis)
        _, g, _, _ = run(ir, tmp_path)
        for i in range(shape[axis]):
            node = g.nodes["y" if i == 0 else f"y:{i}"]
            want = np.take(x, i, axis=axis)
            assert node["op"] == "reshape" and node["output_shape"] == (list(want.shape) or [1])
            sl = g.nodes[node["input"]]
            got = np.take(x, range(sl["begin"][0], sl["end"][0]), axis=sl["axes"][0])
            assert list(got.shape) == sl["output_shape"]
            np.testing.assert_array_equal(got.reshape(want.shape), want)
    elif kind == "stack":
        axis, count = args
        names = [f"x{i}" for i in range(count)]
        for n in names:
            ir.node(n, "DataInput", shape=shape)
        ir.node("y", "Pack", names, axis=axis, N=count)
        _, g, _, _ = run(ir, tmp_path)
        want = np.stack([x] * count, axis)
        node = g.nodes["y"]
        assert node["op"] == "concat" and node["output_shape"] == list(want.shape)
        parts = [np.zeros(g.nodes[v]["output_shape"]) for v in node["values"]]
        assert list(np.concatenate(parts, node["axis"]).shape) == list(want.shape)
    else:
        op, axes, keep = args
        ir.const("a", np.array(axes, np.int32))
        ir.node("y", op, ["x", "a"], keep_dims=keep)
        _, g, _, _ = run(ir, tmp_path)
        kept = np.sum(x, axis=tuple(axes), keepdims=True).shape
        want = np.sum(x, axis=tuple(axes), keepdims=keep).shape
        assert g.nodes["y"]["output_shape"] == (list(want) or [1])
        reduced = g.nodes["y"] if g.nodes["y"]["op"] != "reshape" else g.nodes[g.nodes["y"]["input"]]
        assert reduced["output_shape"] == list(kept)
        assert len(g.nodes) == 2 + (g.nodes["y"]["op"] == "reshape")


def test_mean_over_spatial_axes_is_a_pooling_then_a_reshape(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 7, 7, 64])
    ir.const("a", np.array([1, 2], np.int32))
    ir.node("m", "Mean", ["x", "a"])
    _, g, _, _ = run(ir, tmp_path)
    assert attrs(g, "m_mean") == {"op": "avg_pool", "input": "x", "size": [1, 7, 7, 1], "stride": [1, 1, 1, 1],
                                  "dilation": [1, 1, 1, 1], "output_shape": [1, 1, 1, 64]}
    assert attrs(g, "m") == {"op": "reshape", "input": "m_mean", "shape": [1, 64], "output_shape": [1, 64],
                             "maintain_format": False}


def test_constant_read_by_several_translators_stays_for_each(tmp_path):
    # One axis constant serves a split, a reduction and an expand-dims, in either order.
    ir = IR()
    ir.node("x", "DataInput", shape=[2, 4])
    ir.const("a", np.array([1], np.int32))
    ir.node("s", "Split", ["a", "x"], num_split=2)
    ir.node("r", "Sum", ["x", "a"], keep_dims=True)
    ir.node("e", "ExpandDims", ["x", "a"])
    _, g, _, _ = run(ir, tmp_path)
    assert g.nodes["s:1"]["output_shape"] == [2, 2] and g.nodes["r"]["output_shape"] == [2, 1]
    assert g.nodes["e"]["output_shape"] == [2, 1, 4] and "a" not in g.nodes


@pytest.mark.parametrize("shared", [False, True])
def test_fill_evaluates_its_dims_and_removes_only_what_feeds_nothing_else(tmp_path, shared):
    ir = IR()
    ir.node("x", "DataInput", shape=[3, 5])
    ir.node("s", "Shape", ["x"])
    ir.const("one", np.array([1, 0], np.int32))
    ir.node("d", "Sub", ["s", "one"], shape=[2])
    ir.const("v", np.array([7], np.int32))
    ir.node("f", "Fill", ["d", "v"])
    ir.node("y", "Add", ["f", "f"], shape=[2, 5])
    if shared:
        ir.node("z", "Mul", ["one", "one"], shape=[2])
    _, g, _, _ = run(ir, tmp_path)
    f = attrs(g, "f")
    assert f["op"] == "constant" and f["shape"] == f["output_shape"] == [2, 5]
    assert f["np_tensor"].dtype == np.int32 and f["dtype"] == "int32"
    np.testing.assert_array_equal(f["np_tensor"], np.full((2, 5), 7, np.int32))
    assert list(g.predecessors("f")) == [] and "x" in g.nodes
    assert {"d", "s", "v"}.isdisjoint(g.nodes)
    assert ("one" in g.nodes) == shared


@pytest.mark.parametrize("aliased", [None, "output", "read"])
def test_fill_removes_the_identities_its_dims_are_read_through(tmp_path, aliased):
    # dims c -> Identity i1 -> Identity i2 -> Fill: the identities and c go with the Fill, unless
    # another Identity of c is a result of the graph (nothing reads it) or is read by a layer.
    ir = IR()
    ir.node("x", "DataInput", shape=[2, 3])
    ir.const("c", np.array([2, 3], np.int32))
    ir.node("i1", "Identity", ["c"], shape=[2])
    ir.node("i2", "Identity", ["i1"], shape=[2])
    if aliased:
        ir.node("o", "Identity", ["c"], shape=[2])
    ir.const("v", np.array([2.5], np.float32))
    ir.node("f", "Fill", ["i2", "v"])
    ir.node("y", "Mul", ["x", "f"], shape=[2, 3])
    if aliased == "read":
        ir.node("z", "Add", ["o", "o"], shape=[2])
    _, g, _, outs = run(ir, tmp_path)
    assert "v" not in g.nodes
    if aliased is None:
        assert set(g.nodes) == {"x", "f", "y"} and outs == ["y"]
    else:
        # (c stays, under the output's name where the alias is a result)
        assert ("c" in g.nodes) == (aliased == "read") and ("o" in outs) == (aliased == "output")
        x = np.ones((2, 3), np.float32)
        got = sorted(str(r.tolist()) for r in convert(ir, tmp_path).run([x]))
        assert got == sorted([str((x * 2.5).tolist()), str([2, 3] if aliased == "output" else [4, 6])])


@pytest.mark.parametrize("op, inputs, kw, node", [
    ("Split", ["a2", "x"], {"num_split": 2}, "y"),     # axis 2 of a rank-2 value
    ("Split", ["a0", "x"], {"num_split": 0}, "y"),     # no parts
    ("Split", ["a0", "x"], {"num_split": 4}, "y"),     # 6 is no multiple of 4
    ("Unpack", ["x"], {"num": 6, "axis": -3}, "y"),
    ("Pack", ["x", "x"], {"axis": 3, "N": 2}, "y"),
    ("Sum", ["x", "a2"], {}, "y"),
    ("Max", ["x", "a0a0"], {}, "y"),                   # repeated axis
    ("StridedSlice", ["x", "b3", "b3", "b3"], {}, "y"),  # three axes of a rank-2 value
    ("Slice", ["x", "a0a0", "big"], {}, "y"),          # the block runs past the value
])
def test_out_of_range_operands_raise_shape_propagation_error(tmp_path, op, inputs, kw, node):
    from lumeta_oxa.errors import ShapePropagationError
    ir = IR()
    ir.node("x", "DataInput", shape=[6, 6])
    ir.const("a0", np.array([0], np.int32))
    ir.const("a2", np.array([2], np.int32))
    ir.const("a0a0", np.array([0, 0], np.int32))
    ir.const("b3", np.array([1, 1, 1], np.int32))
    ir.const("big", np.array([3, 7], np.int32))
    ir.node("y", op, inputs, **kw)
    with pytest.raises(ShapePropagationError) as e:
        run(ir, tmp_path)
    assert e.value.node_name == node


def test_strided_slice_with_a_step_other_than_one_is_refused(tmp_path):
    ir = IR()
    ir.node("x", "DataInput", shape=[6])
    ir.const("b", np.array([0], np.int32))
    ir.const("s", np.array([2], np.int32))
    ir.node("y", "StridedSlice", ["x", "b", "b", "s"])
    with pytest.raises(AssertionError, match="stride that is not one"):
        run(ir, tmp_path)


# ---- forms real IR graphs carry: converted to numpy's values, or refused naming the node ---------

def _form(name):
    """The IR graph of one form: (ir, weights, feeds, expected), expected being numpy's value of the
    graph's output or (error type, pattern of the message and its notes)."""
    rng = np.random.default_rng(sum(map(ord, name)))

    def data(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    ir, weights = IR(), None
    x = data(1, 4, 5, 3)
    ir.node("x", "DataInput", shape=list(x.shape))
    feeds = [x]
    if name in ("add of three", "mul of four", "sub of three"):
        b, c = data(1, 4, 5, 3), data(3)
        ir.node("b", "DataInput", shape=[1, 4, 5, 3])
        ir.const("c", c)
        feeds.append(b)
        op, inputs, ref = {"add of three": ("Add", ["x", "c", "b"], x + c + b),
                           "mul of four": ("Mul", ["x", "b", "^b", "x", "c"], x * b * x * c),
                           "sub of three": ("Sub", ["x", "b", "c"], (ValueError, "'y' has 3 operands"))}[name]
        ir.node("y", op, inputs, shape=[1, 4, 5, 3])
        return ir, weights, feeds, ref
    if name == "add of [N, C] data and a [1, 1, 1, C] constant":
        x2, k = data(5, 3), data(1, 1, 1, 3)
        ir = IR()
        ir.node("x", "DataInput", shape=[5, 3])
        ir.const("k", k)
        ir.node("y", "Add", ["x", "k"], shape=[1, 1, 5, 3])
        return ir, weights, [x2], x2 + k
    if name.startswith("pad of 1.5"):
        amounts = np.array([[0, 0], [1, 2], [2, 1], [0, 0]], np.int32)
        ir.const("p", amounts)
        ir.node("pad", "Pad", ["x", "p"], shape=[1, 7, 8, 3], mode="CONSTANT", constant_values=1.5)
        padded = np.pad(x, amounts, constant_values=1.5)
        if name == "pad of 1.5":
            ir.node("y", "Relu", ["pad"])
            return ir, weights, feeds, np.maximum(padded, 0)
        w = data(3, 3, 3, 2)
        ir.node("y", "Conv", ["pad"], shape=[1, 5, 6, 2], kernel_shape=[3, 3, 3, 2], strides=[1, 1, 1, 1],
                pads=[0] * 8, use_bias=False)
        return ir, {"y": {"weights": w}}, feeds, np_conv(padded, w, 0)
    if name == "dilated conv over data holding +inf and -inf":  # the IR skips the data between the taps
        x = data(1, 6, 7, 3)
        x[0, 2, 3, 0], x[0, 4, 1, 2] = np.inf, -np.inf
        w, b = data(2, 2, 3, 2), data(2)
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 6, 7, 3])
        ir.node("y", "Conv", ["x"], shape=[1, 6, 7, 2], kernel_shape=[2, 2, 3, 2], strides=[1, 1, 1, 1],
                dilations=[1, 2, 2, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0], use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, [x], np_conv(x, w, b, dilations=(2, 2), pads=(1, 1, 1, 1))
    if name == "conv without pads":
        w = data(2, 2, 3, 4)
        ir.node("y", "Conv", ["x"], shape=[1, 3, 4, 4], kernel_shape=[2, 2, 3, 4], strides=[1, 1, 1, 1])
        return ir, {"y": {"weights": w}}, feeds, np_conv(x, w, 0)
    if name == "pool without pads":
        ir.node("y", "Pool", ["x"], shape=[1, 2, 2, 3], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
                strides=[1, 2, 2, 1])
        return ir, weights, feeds, x[:, :4, :4].reshape(1, 2, 2, 2, 2, 3).max(axis=(2, 4))
    if name.startswith("global"):
        kind = name.split()[1]
        ir.node("y", "Pool", ["x"], shape=[1, 3], pooling_type=kind, global_pooling=True,
                kernel_shape=[1, 1, 1, 1], strides=[1, 1, 1, 1], pads=[0] * 8)
        return ir, weights, feeds, x.mean(axis=(1, 2)) if kind == "AVG" else x.max(axis=(1, 2))
    if name == "pool rounding up":
        ir.node("y", "Pool", ["x"], shape=[1, 2, 3, 3], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
                strides=[1, 2, 2, 1], pads=[0] * 8)
        return ir, weights, feeds, (ValueError, r"'y': the layer declares the output \[1, 2, 3, 3\] .* give \[1, 2, 2, 3\]")
    if name == "pool window in the padding":
        ir.node("y", "Pool", ["x"], shape=[1, 3, 3, 3], pooling_type="MAX", kernel_shape=[1, 2, 2, 1],
                strides=[1, 2, 2, 1], pads=[0, 2, 0, 0, 0, 0, 1, 0])
        return ir, weights, feeds, (ValueError, "'y': a window .* lies in the padding alone")
    if name == "conv padding the channels":
        ir.node("y", "Conv", ["x"], shape=[1, 4, 5, 2], kernel_shape=[1, 1, 3, 2], strides=[1, 1, 1, 1],
                pads=[0, 0, 0, 1, 0, 0, 0, 0])
        return ir, {"y": {"weights": data(1, 1, 3, 2)}}, feeds, (ValueError, r"'y': pads \[0, 0, 0, 1, 0, 0, 0, 0\]")
    if name == "strided slice with an ellipsis, no shape declared":
        for k, v in {"b": [0, 0], "e": [0, 2], "s": [1, 1]}.items():
            ir.const(k, np.array(v, np.int32))
        ir.node("y", "StridedSlice", ["x", "b", "e", "s"], ellipsis_mask=1)
        return ir, weights, feeds, (ValueError, "StridedSlice node 'y' uses the ellipsis or new-axis mask")
    if name == "squeeze by differing squeeze_dims and axes":
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 4, 1, 3])
        ir.node("y", "Squeeze", ["x"], shape=[1, 4, 3], squeeze_dims=[2], axes=[0])
        return ir, weights, [data(1, 4, 1, 3)], (ValueError, r"Squeeze node 'y' gives squeeze_dims \[2\] and axes "
                                                             r"\[0\], which differ")
    if name == "pad of a negative amount":
        ir.const("p", np.array([[0, 0], [-1, 0], [0, 0], [0, 0]], np.int32))
        ir.node("y", "Pad", ["x", "p"], shape=[1, 3, 5, 3], mode="CONSTANT")
        return ir, weights, feeds, (ValueError, "Pad node 'y': the paddings .* hold a negative amount")
    if name == "add of operands that do not broadcast":
        ir.node("b", "DataInput", shape=[1, 4, 5, 3])
        ir.const("c", data(2))
        ir.node("y", "Add", ["x", "c", "b"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, (ValueError, r"Add node 'y': operand 1 of shape \[2\] does not broadcast with "
                                                r"\[1, 4, 5, 3\]")
    if name == "strided slice with an ellipsis":
        for k, v in {"b": [0, 0], "e": [0, 2], "s": [1, 1]}.items():
            ir.const(k, np.array(v, np.int32))
        ir.node("y", "StridedSlice", ["x", "b", "e", "s"], shape=[1, 4, 5, 2], ellipsis_mask=1)
        return ir, weights, feeds, (ValueError, "StridedSlice node 'y' uses the ellipsis or new-axis mask")
    if name == "elu of alpha 0.3":
        ir.node("y", "Elu", ["x"], alpha=0.3)
        return ir, weights, feeds, np.where(x > 0, x, 0.3 * np.expm1(np.minimum(x, 0)))
    if name in ("conv bias without its flag", "fully connected bias without its flag"):
        b = data(4)
        if name.startswith("conv"):
            w = data(1, 1, 3, 4)
            ir.node("y", "Conv", ["x"], shape=[1, 4, 5, 4], kernel_shape=[1, 1, 3, 4], strides=[1, 1, 1, 1],
                    pads=[0] * 8)
            return ir, {"y": {"weights": w, "bias": b}}, feeds, np_conv(x, w, b)
        w = data(60, 4)
        ir.node("y", "FullyConnected", ["x"], shape=[1, 4], units=4)
        return ir, {"y": {"weights": w, "bias": b}}, feeds, x.reshape(1, -1) @ w + b
    if name == "conv bias stored [1, C]":  # the file's bias is 1-D
        w, b = data(2, 2, 3, 4), data(1, 4)
        ir.node("y", "Conv", ["x"], shape=[1, 3, 4, 4], kernel_shape=[2, 2, 3, 4], strides=[1, 1, 1, 1],
                use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, feeds, np_conv(x, w, b[0])
    if name == "batch norm scale and offset without their flags":
        w = {"mean": data(3), "var": rng.uniform(0.5, 2, 3).astype(np.float32), "scale": data(3), "bias": data(3)}
        ir.node("y", "BatchNorm", ["x"], epsilon=0.01)
        return ir, {"y": w}, feeds, (x - w["mean"]) / np.sqrt(w["var"] + 0.01) * w["scale"] + w["bias"]
    if name == "squeeze by axes":  # the batch stays
        x1 = data(1, 4, 1, 3)
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 4, 1, 3])
        ir.node("s", "Squeeze", ["x"], shape=[1, 4, 3], axes=[2])
        ir.node("y", "Relu", ["s"])
        return ir, weights, [x1], np.maximum(x1[:, :, 0], 0)
    if name == "fully connected of a batch of 2":
        x2 = data(2, 2, 2, 3)
        w, b = data(12, 5), data(5)
        ir = IR()
        ir.node("x", "DataInput", shape=[2, 2, 2, 3])
        ir.node("y", "FullyConnected", ["x"], shape=[2, 5], units=5, use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, [x2], x2.reshape(2, -1) @ w + b
    if name == "resize that is not imported":
        ir.node("z", "DataInput", shape=[1, 8, 10, 3])
        ir.node("r", "ResizeBilinear", ["x"], shape=[1, 8, 10, 3])
        ir.node("y", "Concat", ["r", "z"], shape=[1, 8, 10, 6], axis=3)
        return ir, weights, feeds, (ValueError, "output 'y' is computed from operators that were not imported"
                                                "(.|\n)*ResizeBilinear \\(node 'r'\\)")
    attribute_forms = {"transpose by perm": ("Transpose", {"perm": [0, 3, 1, 2]}, [1, 3, 4, 5], "'perm'"),
                       "pad by pads": ("Pad", {"pads": [0, 1, 1, 0, 0, 1, 1, 0], "mode": "constant",
                                               "constant_values": 0.0}, [1, 6, 7, 3], "'pads'"),
                       "slice by starts and ends": ("Slice", {"starts": [0, 1], "ends": [1, 3]}, [1, 2, 5, 3],
                                                    "'starts', 'ends'"),
                       "split by axis and split": ("Split", {"axis": 3, "split": 3}, [1, 4, 5, 1], "'axis', 'split'"),
                       "mean by axes and keepdims": ("Mean", {"axes": [1, 2], "keepdims": True}, [1, 1, 1, 3],
                                                     "'axes', 'keepdims'")}
    if name in attribute_forms:
        op, attr, shape, given = attribute_forms[name]
        ir.node("y", op, ["x"], shape=shape, **attr)
        return ir, weights, feeds, (ValueError, "%s node 'y' gives %s as attributes, with 1 operand" % (op, given))
    if name.startswith("flatten declared [-1, P] of a batch of"):  # the open extent is the batch
        batch = int(name.split()[-1])
        xb, w, b = data(batch, 4, 5, 3), data(60, 2), data(2)
        ir = IR()
        ir.node("x", "DataInput", shape=[batch, 4, 5, 3])
        ir.node("f", "Flatten", ["x"], shape=[-1, 60])
        ir.node("y", "FullyConnected", ["f"], shape=[-1, 2], units=2, use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, [xb], xb.reshape(batch, 60) @ w + b
    if name in ("flatten declared [-1, -1]", "fully connected declared [-1, -1]"):
        # (refused as they are read, each -1 as 1: the message gives the model's own declaration)
        if name.startswith("flatten"):
            ir.node("y", "Flatten", ["x"], shape=[-1, -1])
            return ir, weights, feeds, (ShapePropagationError, r"Invalid reshape, .*: the input \[1, 4, 5, 3\] and "
                                                               r"the declared output \[-1, -1\]\n")
        ir.node("y", "FullyConnected", ["x"], shape=[-1, -1], units=2, use_bias=True)
        return ir, {"y": {"weights": data(60, 2), "bias": data(2)}}, feeds, (
            ValueError, r"^FullyConnected node 'y': the layer declares the output \[-1, -1\] for an input "
                        r"\[1, 4, 5, 3\] and")
    if name == "fully connected of a vector":
        ir = IR()
        ir.node("x", "DataInput", shape=[6])
        ir.node("y", "FullyConnected", ["x"], shape=[1, 4], units=4)
        return ir, weights, [data(6)], (ValueError, r"^FullyConnected node 'y': the input \[6\] has 1 dimension; the "
                                                    r"layer reads data of 2 or more")
    if name.startswith("batch norm of 5-D data"):  # the channels are the last axis
        x5 = data(1, 2, 3, 4, 5)
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 2, 3, 4, 5])
        ir.node("y", "BatchNorm", ["x"], epsilon=0.01, scale=True, bias=True)
        count = 4 if name.endswith("axis 3") else 5
        w = {"mean": data(count), "var": rng.uniform(0.5, 2, count).astype(np.float32), "scale": data(count),
             "bias": data(count)}
        if count == 4:
            return ir, {"y": w}, [x5], (ValueError, r"^BatchNorm node 'y': the mean \[4\] does not match the input "
                                                    r"\[1, 2, 3, 4, 5\] of 5 channels")
        return ir, {"y": w}, [x5], (x5 - w["mean"]) / np.sqrt(w["var"] + 0.01) * w["scale"] + w["bias"]
    if name == "batch norm of [N, C]":
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 6])
        ir.node("y", "BatchNorm", ["x"], epsilon=0.001)
        return ir, weights, [data(1, 6)], (IndexError, r"'y': the input \[1, 6\] has no channel axis 3")
    if name in ("scale flag without its weight", "layer missing from the weight file"):
        w = {"mean": data(3), "var": np.ones(3, np.float32)}
        ir.node("n", "BatchNorm", ["x"], epsilon=0.001, scale=True)
        ir.node("y", "BatchNorm", ["n"], epsilon=0.001)
        if name.startswith("scale"):
            return ir, {"n": w, "y": w}, feeds, (KeyError, "'scale'\nBatchNorm node 'n' reads 'scale' from its "
                                                           "entry in the weight file, which has none")
        return ir, {"n": dict(w, scale=data(3))}, feeds, (KeyError, "'y'\nBatchNorm node 'y' has no entry in the "
                                                                    "weight file")
    if name == "depthwise conv":
        ir.node("y", "Conv", ["x"], shape=[1, 4, 5, 3], kernel_shape=[1, 1, 1, 3], strides=[1, 1, 1, 1],
                pads=[0] * 8, group=3)
        return ir, {"y": {"weights": data(1, 1, 1, 3)}}, feeds, (AssertionError, "'y' is depthwise")
    if name == "scalar packed constant":
        ir.const("c", np.array(2.0, np.float32))
        ir.node("y", "Mul", ["x", "c"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, (AssertionError, "tf_shape is None!\nConst node 'c' packs its value")
    if name == "log-softmax of logits far apart":  # log(softmax) underflows to -inf
        ir.node("s", "Mul", ["x", "k"], shape=[1, 4, 5, 3])
        ir.const("k", np.array([1.0, 60.0, -60.0], np.float32))
        ir.node("y", "Log_softmax", ["s"], shape=[1, 4, 5, 3])
        s = x.astype(np.float64) * [1.0, 60.0, -60.0]
        return ir, weights, feeds, s - s.max(-1, keepdims=True) - np.log(
            np.exp(s - s.max(-1, keepdims=True)).sum(-1, keepdims=True))
    if name == "elu of data holding +inf and -inf":  # x - relu(x) would be inf - inf
        x = x.copy()
        x[0, 1, 2, 0], x[0, 3, 4, 1] = np.inf, -np.inf
        ir.node("y", "Elu", ["x"], shape=[1, 4, 5, 3], alpha=0.5)
        return ir, weights, [x], np.where(x > 0, x, 0.5 * (np.exp(np.minimum(x, 0)) - 1))
    if name == "identityN read at its second result":  # result k is input k, and n is read
        ir.node("r", "Relu", ["x"])
        ir.node("t", "Tanh", ["x"])
        ir.node("n", "IdentityN", ["r", "t"], shapes=[[1, 4, 5, 3]] * 2)
        ir.node("y", "Sigmoid", ["n:1"])
        return ir, weights, feeds, [1 / (1 + np.exp(-np.tanh(x)))]
    if name == "max pool with argmax whose argmax is read":
        ir.node("p", "MaxPoolWithArgmax", ["x"], ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1], padding="VALID")
        ir.node("y", "Relu", ["p:1"])
        return ir, weights, feeds, (ValueError, r"^The output 'y' is computed from operators that were not imported"
                                                r"(.|\n)*MaxPoolWithArgmax \(node 'p:1': its argmax result \(output 1\) "
                                                r"is not computed\)")
    if name == "fill of dims an operation without a translator computes":  # its stand-in passes [1, 4, 5, 3] on
        ir.node("s", "Shape", ["x"], shape=[4])
        ir.const("one", np.array([1, 1, 1, 3], np.int32))
        ir.node("m", "Minimum", ["s", "one"])
        ir.const("v", np.array([1.5], np.float32))
        ir.node("y", "Fill", ["m", "v"])
        return ir, weights, feeds, (ValueError, r"^The output 'y' is computed from operators that were not imported"
                                                r"\nIt depends on operators that were not imported: Minimum \(node 'm'\), "
                                                r"Fill \(node 'y': its dims are computed from Minimum node 'm', which "
                                                r"was not imported\)")
    if name == "max pool with argmax whose pooled values are read":
        ir.node("p", "MaxPoolWithArgmax", ["x"], ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1], padding="VALID")
        ir.node("y", "Relu", ["p:0"])
        return ir, weights, feeds, [np.maximum(x[:, :4, :4].reshape(1, 2, 2, 2, 2, 3).max(axis=(2, 4)), 0)]
    if name == "identity listed after its reader":  # the alias is consumed, not its producer
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 4, 5, 3])
        ir.node("y", "Sigmoid", ["i"])
        ir.node("i", "Identity", ["r"])
        ir.node("r", "Relu", ["x"])
        return ir, weights, feeds, [1 / (1 + np.exp(-np.maximum(x, 0)))]
    if name == "identity outputs of one producer, forked and a third":  # each output its own name
        ir.node("r", "Relu", ["x"])
        ir.node("a", "Identity", ["r"])
        ir.node("b", "Identity", ["a"])
        ir.node("c", "Identity", ["a"])
        ir.node("d", "Identity", ["r"])
        return ir, weights, feeds, [np.maximum(x, 0)] * 3
    if name == "identity of the input as the output":  # the input keeps its name
        ir.node("y", "Identity", ["x"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, x
    if name == "unpack of the width":  # each output a slice, reshaped to drop the axis
        ir.node("u", "Unpack", ["x"], shapes=[[1, 4, 3]] * 5, num=5, axis=2)
        ir.node("y", "Add", ["u:1", "u:3"], shape=[1, 4, 3])
        return ir, weights, feeds, x[:, :, 1] + x[:, :, 3]
    if name == "unpack of a vector packed again":  # scalars (held as [1]) stack into a vector
        ir.node("v", "Reshape", ["x"], shape=[60])
        ir.node("s", "StridedSlice", ["v", "b", "e", "st"], shape=[4])
        for k, value in (("b", 3), ("e", 7), ("st", 1)):
            ir.const(k, np.asarray([value], np.int32))
        ir.node("u", "Unpack", ["s"], shapes=[[]] * 4, num=4, axis=0)
        ir.node("y", "Pack", ["u:2", "u", "u:3", "u:1"], shape=[4], axis=-1, N=4)
        return ir, weights, feeds, x.reshape(-1)[[5, 3, 6, 4]]
    if name.startswith("concat without axis"):
        ir.node("r", "Relu", ["x"], shape=[1, 4, 5, 3])
        if name == "concat without axis":
            ir.node("y", "Concat", ["x", "r"], shape=[-1, 4, 5, 6])
            return ir, weights, feeds, np.concatenate([x, np.maximum(x, 0)], 3)
        if name == "concat without axis or declared shape":
            ir.node("y", "Concat", ["x", "r"])
            return ir, weights, feeds, (ValueError, "Concat node 'y' has no axis attribute and declares no output")
        ir.node("y", "Concat", ["x", "r"], shape=[1, 4, 5, 7])
        return ir, weights, feeds, (ValueError, r"Concat node 'y' has no axis attribute, and its inputs join into "
                                                r"the declared output \[1, 4, 5, 7\] along no axis")
    if name == "concat declaring another shape than its inputs give":
        ir.node("r", "Relu", ["x"], shape=[1, 4, 5, 3])
        ir.node("y", "Concat", ["x", "r"], shape=[1, 4, 5, 7], axis=3)
        return ir, weights, feeds, (ValueError, r"Concat node 'y' declares the output \[1, 4, 5, 7\] where its "
                                                r"operands give \[1, 4, 5, 6\]")
    if name == "add declaring another shape than its operands give":
        ir.const("c", data(2, 1, 1, 1, 1))
        ir.node("y", "Add", ["x", "c"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, (ValueError, r"Add node 'y' declares the output \[1, 4, 5, 3\] where its operands "
                                                r"give \[2, 1, 4, 5, 3\]")
    if name == "fully connected declared [N, 1, 1, units]":
        w, b = data(60, 4), data(4)
        ir.node("y", "FullyConnected", ["x"], shape=[1, 1, 1, 4], units=4, use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, feeds, (x.reshape(1, -1) @ w + b).reshape(1, 1, 1, 4)
    if name in ("fully connected declaring its rows in two axes", "fully connected declared [N, 1, 2, units]"):
        x2, w, b = data(4, 6), data(6, 5), data(5)
        ir = IR()
        ir.node("x", "DataInput", shape=[4, 6])
        folded = name.endswith("two axes")
        ir.node("y", "FullyConnected", ["x"], shape=[2, 1, 2, 5] if folded else [4, 1, 2, 5], units=5, use_bias=True)
        return ir, {"y": {"weights": w, "bias": b}}, [x2], (x2 @ w + b).reshape(2, 1, 2, 5) if folded else (
            ValueError, r"^FullyConnected node 'y': the layer declares the output \[4, 1, 2, 5\] for an input \[4, 6\] "
                        r"and the layer's 5 units")
    if name == "variable read of the input as the output":
        ir.node("x/read", "Identity", ["x"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, x
    if name in ("variable read as the output", "variable read named after a layer's weight"):
        w, b = data(1, 1, 3, 4), data(4)
        ir.node("c", "Conv", ["x"], shape=[1, 4, 5, 4], kernel_shape=[1, 1, 3, 4], strides=[1, 1, 1, 1], use_bias=True)
        if name.endswith("output"):
            ir.node("c/read", "Identity", ["c"], shape=[1, 4, 5, 4])
        else:  # (c's filter is made up as c_filter)
            ir.node("c_filter/read", "Identity", ["c"], shape=[1, 4, 5, 4])
            ir.node("y", "Relu", ["c_filter/read"], shape=[1, 4, 5, 4])
        conv = np_conv(x, w, b)
        return ir, {"c": {"weights": w, "bias": b}}, feeds, conv if name.endswith("output") else np.maximum(conv, 0)
    if name == "grouped conv":
        x4 = data(1, 3, 3, 4)
        ir = IR()
        ir.node("x", "DataInput", shape=[1, 3, 3, 4])
        ir.node("y", "Conv", ["x"], shape=[1, 3, 3, 4], kernel_shape=[1, 1, 2, 4], strides=[1, 1, 1, 1],
                pads=[0] * 8, group=2)
        return ir, {"y": {"weights": data(1, 1, 2, 4)}}, [x4], (
            AssertionError, r"^Lumeta does not support grouped convolutions that are not depthwise\. .*Conv node 'y' "
                            r"has group 2 over 4 input channels")
    if name == "weight file of no entries":
        ir.node("y", "Conv", ["x"], shape=[1, 4, 5, 2], kernel_shape=[1, 1, 3, 2], strides=[1, 1, 1, 1])
        ir.node("z", "BatchNorm", ["y"], epsilon=0.001)
        return ir, {}, feeds, (KeyError, "'y'\nConv node 'y' has no entry in the weight file")
    if name.startswith("weights beside a model node of their name"):  # the model's node keeps its value
        kind = name.split()[-1]
        k = data(3) if kind != "fc" else data(2)
        if kind == "conv":
            w, b = data(1, 1, 3, 3), data(3)
            ir.node("L", "Conv", ["x"], shape=[1, 4, 5, 3], kernel_shape=[1, 1, 3, 3], strides=[1, 1, 1, 1],
                    use_bias=True)
            ir.const("L_filter", k)
            layer, weights, other = np_conv(x, w, b), {"L": {"weights": w, "bias": b}}, "L_filter"
        elif kind == "fc":
            w, b = data(60, 2), data(2)
            ir.node("L", "FullyConnected", ["x"], shape=[1, 2], units=2, use_bias=True)
            ir.const("L_b", k)
            layer, weights, other = x.reshape(1, -1) @ w + b, {"L": {"weights": w, "bias": b}}, "L_b"
        else:
            w = {"mean": data(3), "var": rng.uniform(0.5, 2, 3).astype(np.float32), "scale": data(3),
                 "bias": data(3)}
            ir.node("L", "BatchNorm", ["x"], epsilon=0.01, scale=True, bias=True)
            ir.const("L_mean", k)
            layer = (x - w["mean"]) / np.sqrt(w["var"] + 0.01) * w["scale"] + w["bias"]
            weights, other = {"L": w}, "L_mean"
        ir.node("y", "Add", ["L", other], shape=list(layer.shape))
        return ir, weights, feeds, layer + k
    if name.startswith("result read only by"):  # a NoOp or a control input consumes nothing
        ir.node("y", "Relu", ["x"])
        reader = name.split(" by ")[1]
        if reader == "a Shape":
            ir.node("s", "Shape", ["y"], shape=[4])
            return ir, weights, feeds, np.array(x.shape, np.int32)
        ir.node("n", "NoOp", ["^y"] if reader == "a control input" else ["y"])
        return ir, weights, feeds, np.maximum(x, 0)
    if name == "flatten by Shape, StridedSlice, Pack and Reshape":  # the shrunk slice is a scalar
        ir = IR()
        ir.node("x", "DataInput", shape=[-1, 4, 5, 3])
        ir.node("sh", "Shape", ["x"], shape=[4])
        for k, v in {"b": [0], "e": [1], "s": [1]}.items():
            ir.const(k, np.array(v, np.int32))
        ir.node("batch", "StridedSlice", ["sh", "b", "e", "s"], shape=[], shrink_axis_mask=1)
        ir.const("rest", np.array(-1, np.int32), packed=False)
        ir.node("dims", "Pack", ["batch", "rest"], shape=[2], axis=0, N=2)
        ir.node("y", "Reshape", ["x", "dims"], shape=[-1, 60])
        return ir, weights, feeds, x.reshape(1, -1)
    if name == "float16 weights and constant":  # read as float32
        w, b, k = data(2, 2, 3, 4).astype(np.float16), data(4).astype(np.float16), data(4).astype(np.float16)
        ir.node("c", "Conv", ["x"], shape=[1, 3, 4, 4], kernel_shape=[2, 2, 3, 4], strides=[1, 1, 1, 1], use_bias=True)
        ir.const("k", k)
        ir.node("y", "Mul", ["c", "k"], shape=[1, 3, 4, 4])
        wide = [a.astype(np.float32) for a in (w, b, k)]
        return ir, {"c": {"weights": w, "bias": b}}, feeds, np_conv(x, wide[0], wide[1]) * wide[2]
    if name == "transpose by a permutation of fewer axes":
        ir.const("p", np.array([0, 2, 1], np.int32))
        ir.node("y", "Transpose", ["x", "p"], shape=[1, 5, 4])
        return ir, weights, feeds, (ShapePropagationError, r"^Shape propagation failed at node y\nthe permutation "
                                                           r"\[0, 2, 1\] does not name each dimension of the input "
                                                           r"\[1, 4, 5, 3\] once")
    if name == "pool of type L2":
        ir.node("y", "Pool", ["x"], shape=[1, 2, 2, 3], pooling_type="L2", kernel_shape=[1, 2, 2, 1],
                strides=[1, 2, 2, 1])
        return ir, weights, feeds, (AttributeError, "^Unknown Pooling type\nPool node 'y' has the pooling_type 'L2'")
    if name == "leaky relu without alpha":
        ir.node("y", "Leaky_relu", ["x"])
        return ir, weights, feeds, (KeyError, "^'alpha'\nLeaky_relu node 'y' has no alpha")
    if name == "uint8 list constant in int_val":
        c = ir.const("c", np.array([1, 2, 3], np.uint8), packed=False)
        assert list(c.attr["value"].tensor.int_val) == [1, 2, 3]
        ir.node("y", "Mul", ["x", "c"], shape=[1, 4, 5, 3])
        return ir, weights, feeds, (ValueError, "^Const node 'c' of type uint8 holds its 3 values in int_val, where "
                                                "uint_val holds")
    assert name == "batched matmul"
    ir.node("a", "DataInput", shape=[2, 3, 4])
    ir.node("b", "DataInput", shape=[2, 4, 5])
    ir.node("y", "MatMul", ["a", "b"], shape=[2, 3, 5])
    return ir, weights, [], (ValueError, r"'y': the operands \[2, 3, 4\] and \[2, 4, 5\] are not both matrices")


@pytest.mark.parametrize("name", [
    "add of three", "mul of four", "sub of three", "add of [N, C] data and a [1, 1, 1, C] constant", "pad of 1.5", "pad of 1.5 before a conv", "conv without pads",
    "pool without pads", "global AVG to [N, C]", "global MAX to [N, C]", "pool rounding up",
    "pool window in the padding", "conv padding the channels", "strided slice with an ellipsis", "elu of alpha 0.3",
    "conv bias without its flag", "fully connected bias without its flag", "conv bias stored [1, C]",
    "batch norm scale and offset without their flags", "squeeze by axes", "fully connected of a batch of 2",
    "resize that is not imported", "transpose by perm", "pad by pads", "slice by starts and ends",
    "split by axis and split", "mean by axes and keepdims", "batch norm of [N, C]", "scale flag without its weight",
    "layer missing from the weight file", "depthwise conv", "scalar packed constant", "batched matmul",
    "strided slice with an ellipsis, no shape declared", "squeeze by differing squeeze_dims and axes",
    "pad of a negative amount", "add of operands that do not broadcast",
    "unpack of the width", "unpack of a vector packed again", "concat without axis", "concat without axis or declared shape",
    "concat without axis into a shape no axis gives", "concat declaring another shape than its inputs give",
    "add declaring another shape than its operands give", "fully connected declared [N, 1, 1, units]",
    "fully connected declaring its rows in two axes", "fully connected declared [N, 1, 2, units]",
    "variable read as the output", "variable read of the input as the output",
    "variable read named after a layer's weight",
    "grouped conv", "weight file of no entries", "log-softmax of logits far apart",
    "identity of the input as the output", "dilated conv over data holding +inf and -inf",
    "elu of data holding +inf and -inf",
    "weights beside a model node of their name: conv", "weights beside a model node of their name: fc",
    "weights beside a model node of their name: bn", "result read only by a NoOp",
    "result read only by a control input", "result read only by a Shape",
    "flatten by Shape, StridedSlice, Pack and Reshape", "float16 weights and constant",
    "transpose by a permutation of fewer axes", "pool of type L2", "leaky relu without alpha",
    "uint8 list constant in int_val", "identityN read at its second result",
    "max pool with argmax whose argmax is read", "max pool with argmax whose pooled values are read",
    "fill of dims an operation without a translator computes",
    "identity listed after its reader", "identity outputs of one producer, forked and a third",
    "flatten declared [-1, P] of a batch of 2", "flatten declared [-1, P] of a batch of 3",
    "flatten declared [-1, -1]", "fully connected declared [-1, -1]",
    "fully connected of a vector", "batch norm of 5-D data", "batch norm of 5-D data with statistics of axis 3",
])
def test_forms_convert_to_numpy_values_or_are_refused_naming_the_node(tmp_path, name):
    """`expected`: the value of the graph's first output, the values of each of its outputs (a
    list), or the error."""
    ir, weights, feeds, expected = _form(name)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as e:
            convert(ir, tmp_path, weights)
        assert re.search(expected[1], "\n".join([str(e.value)] + getattr(e.value, "__notes__", [])))
        return
    got = convert(ir, tmp_path, weights).run(feeds)
    if not isinstance(expected, list):
        got, expected = got[:1], [expected]
    assert len(got) == len(expected)
    for g, want in zip(got, expected):
        np.testing.assert_allclose(g, want, rtol=1e-4, atol=1e-5)


# ---- input_type and output_type on a float IR graph (docs/usage.md): an 8-bit input takes data of
# scale 1/128 and zero point 0 (int8) or 128 (uint8), float32 keeps it float; a float output stays
# float, with the warning that names it ----

@pytest.mark.parametrize("input_type, output_type, datatype, zero", [
    ("int8", "none", np.int8, 0),
    ("uint8", "float32", np.uint8, 128),
    ("float32", "int8", None, None),
    ("none", "uint8", None, None),
])
def test_input_and_output_types_of_a_float_graph(tmp_path, input_type, output_type, datatype, zero):
    import oxa_eval
    from lumeta_oxa import optimizer, packforge
    rng = np.random.default_rng(5)
    x, w, b = (rng.standard_normal(s).astype(np.float32) for s in ([1, 4, 5, 3], [2, 2, 3, 4], [4]))
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4, 5, 3])
    ir.node("c", "Conv", ["x"], shape=[1, 3, 4, 4], kernel_shape=[2, 2, 3, 4], strides=[1, 1, 1, 1], use_bias=True)
    ir.node("y", "Relu", ["c"])
    prefix = ir.write(tmp_path / "net", {"c": {"weights": w, "bias": b}})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        m = oxa_eval.OxaModel(packforge.LumetaExporter(optimizer.LumetaOptimizer(
            prefix, input_type=input_type, output_type=output_type), "m").run())
    (i,), (o,) = m.inputs, m.outputs
    if datatype is None:
        assert m.layers[i].dtype in (None, np.float32) and not m.layers[i].quantised
        feed, real = x, x.astype(np.float64)
    else:
        assert (m.layers[i].dtype, list(m.layers[i].scale), list(m.layers[i].zero)) == (datatype, [1 / 128], [zero])
        codes = np.clip(np.round(x * 128) + zero, np.iinfo(datatype).min, np.iinfo(datatype).max)
        feed, real = codes.astype(datatype), (codes - zero) / 128
    assert m.layers[o].dtype in (None, np.float32)
    warned = "WARNING: We are unable to adjust output y. Maintaining as float." in out.getvalue()
    assert warned == (output_type in ("int8", "uint8"))
    np.testing.assert_allclose(m.run([feed])[0], np.maximum(np_conv(real, w, b), 0), rtol=1e-5, atol=1e-5)
