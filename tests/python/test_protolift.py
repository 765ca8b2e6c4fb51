"""The ONNX importer: reading, inputs and initialisers, the skeleton and its cuts, dispatch, the
element-wise helpers, and whole NCHW graphs built with onnx.helper coming out in NHWC."""
import _thread
import contextlib
import io
import signal
import time
import traceback

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from lumeta_oxa import _core
from lumeta_oxa.protolift import Protolift, onnx_type_map


def model_bytes(nodes, inputs, outputs, initializers=(), value_info=()):
    g = helper.make_graph(nodes, "g", inputs, outputs, list(initializers), value_info=list(value_info))
    return helper.make_model(g).SerializeToString()


def vi(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, array):
    array = np.asarray(array)
    return helper.make_tensor(name, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[array.dtype], array.shape,
                              array.tobytes(), raw=True)


def nodes_of(g):
    return {n: dict(d) for n, d in g.nodes(data=True)}


def check(g, outputs):
    assert _core._testing.validate_graph(g, outputs) == []
    for o in outputs:
        assert o in g


# ---- module table and construction ----

def test_type_map_has_the_fifteen_element_types_in_order():
    assert list(onnx_type_map) == [1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 15, 12, 13, 8]
    assert onnx_type_map[1] == np.float32 and onnx_type_map[7] == np.int64
    assert onnx_type_map[8] == np.dtype(object) and onnx_type_map[10] == np.float16


def simple_model():
    return model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 3, 4, 4])], [vi("y", None)])


def test_path_and_bytes_import_alike(tmp_path, capsys):
    path = tmp_path / "m.onnx"
    path.write_bytes(simple_model())
    a = Protolift(str(path)).run()
    b = Protolift(simple_model()).run()
    assert nodes_of(a[0]) == nodes_of(b[0]) and a[1:] == b[1:] == (["x"], ["y"])


def test_construction_defaults_and_subgraph_names():
    p = Protolift(simple_model())
    assert p.default_shape == [1, 224, 224, 3]
    assert p.trim_input_names == [] and p.trim_output_names == [] and p.batch == 1
    for names in (None, [], [[], []]):
        p = Protolift(simple_model(), subgraph_names=names)
        assert (p.trim_input_names, p.trim_output_names) == ([], [])
    p = Protolift(simple_model(), subgraph_names=[["a"], ["b"]], default_shape=[-1, 8])
    assert (p.trim_input_names, p.trim_output_names, p.default_shape) == (["a"], ["b"], [-1, 8])
    with pytest.raises(IndexError):
        Protolift(simple_model(), subgraph_names=[["a"]])


def test_a_model_that_does_not_decode_is_refused_with_its_source(tmp_path):
    bad = tmp_path / "broken.onnx"
    bad.write_bytes(b"\xff\xff\xff\xff not a model")
    with pytest.raises(ValueError, match="broken.onnx"):
        Protolift(str(bad))
    with pytest.raises(ValueError, match="bytes given"):
        Protolift(b"\x0a\xff\xff")
    with pytest.raises(FileNotFoundError):
        Protolift(str(tmp_path / "missing.onnx"))


class Interrupted(Exception):
    """What the test's signal handler raises, as KeyboardInterrupt or a timeout's handler would."""


class SignalledType(type):
    """A type whose element type, asked by the importer in its first call into Python after the
    model is read, is found while a signal arrives: interrupt_main marks the signal as arrived
    without running its handler, as a signal arriving during the importer's own work does, and
    the handler runs at the importer's next step in Python."""

    dtype = property(_thread.interrupt_main)   # called with the type, whose index is the signal

    def __index__(cls):
        return int(signal.SIGUSR1)


class Float32WhileSignalled(metaclass=SignalledType):
    pass


@pytest.mark.parametrize("entry", ["importer", "driver"])
def test_an_exception_a_signal_handler_raises_during_the_import_reaches_the_caller(tmp_path, entry):
    """Ctrl-C, or a timer's handler that raises, while an ONNX model is read ends the conversion
    with that exception; nothing is converted."""
    from lumeta_oxa.optimizer import LumetaOptimizer

    path = tmp_path / "m.onnx"
    path.write_bytes(simple_model())

    def handler(signum, frame):
        raise Interrupted(signum)

    before = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(Interrupted):
            if entry == "importer":
                Protolift(str(path), model_input_type=Float32WhileSignalled)
            else:
                LumetaOptimizer(str(path), model_input_type=Float32WhileSignalled)
    finally:
        signal.signal(signal.SIGUSR1, before)


def test_a_signal_in_the_middle_of_an_import_stops_it_there_and_the_traceback_ends_at_the_call(tmp_path):
    """A timer's handler that raises while a long ONNX model (80,000 nodes) is translated ends the
    import there, at the next look for an interruption, with that exception; its traceback goes
    from the line that made the driver straight to the handler (no frame of generated code
    between). The timer fires when the process has used a tenth of the whole import's CPU time
    (measured in the same test), when the translation runs in the core and long before it would
    end; the handler must run before half of that time has been used. CPU time, which other
    processes of a busy machine do not stretch as they stretch the clock's; a run that meets a
    slower moment anyway is timed again."""
    from lumeta_oxa.optimizer import LumetaOptimizer

    n = 80000
    nodes = [helper.make_node("Relu", [f"t{i}"], [f"t{i + 1}"]) for i in range(n)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("t0", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(f"t{n}", TensorProto.FLOAT, None)])
    path = tmp_path / "chain.onnx"
    path.write_bytes(helper.make_model(graph).SerializeToString())
    quiet = contextlib.redirect_stdout(io.StringIO())

    def interrupted_run():
        """Times a whole import, then one interrupted a tenth of that time in; returns how much CPU
        time had been used when the handler ran, the whole import's and the exception caught."""
        with quiet:
            start = time.process_time()
            LumetaOptimizer(str(path))
            whole = time.process_time() - start
        handled = []

        def handler(signum, frame):
            handled.append(time.process_time())
            raise Interrupted(signum)

        before = signal.signal(signal.SIGPROF, handler)
        try:
            with pytest.raises(Interrupted) as caught, quiet:
                start = time.process_time()
                signal.setitimer(signal.ITIMER_PROF, max(0.01, 0.1 * whole))
                LumetaOptimizer(str(path))
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
            signal.signal(signal.SIGPROF, before)
        return handled[0] - start, whole, caught

    # A core that never looks for an interruption runs the handler only once the import has ended,
    # every time.
    for _ in range(3):
        late, whole, err = interrupted_run()
        if late < 0.5 * whole:
            break
    assert late < 0.5 * whole, (late, whole)
    frames = traceback.extract_tb(err.value.__traceback__)
    assert [(f.filename, f.name) for f in frames][1:] == [(__file__, "handler")]
    assert frames[0].filename == __file__ and frames[0].line == "LumetaOptimizer(str(path))"


# ---- graph inputs ----

@pytest.mark.parametrize("dims, expect, fmt, message", [
    (["N", 3, 224, 224], [1, 3, 224, 224], "nchw", False),   # only the batch is open: set_batch fills it
    (["N", "C", "H", "W"], [1, 224, 224, 3], "nchw", True),   # default shape, format kept
    (["N", "H", "W", 3], [1, 224, 224, 3], "nchw", True),     # the default agrees with the channels
    ([None, 3, 8, 8], [1, 3, 8, 8], "nchw", False),           # a dimension without value is unknown
])
def test_graph_input_shapes(dims, expect, fmt, message, capsys):
    m = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", dims)], [vi("y", None)])
    p = Protolift(m, input_format="nchw")
    p.output_names = ["y"]
    p.generate_import_graph()
    p.import_inputs()
    d = p.nxgraph.nodes["x"]
    assert d["format"] == fmt
    p.import_nodes()
    p.set_batch()
    assert p.nxgraph.nodes["x"]["output_shape"] == expect
    out = capsys.readouterr().out
    assert ("using default shape provided of [1,224,224,3]." in out) == message


@pytest.mark.parametrize("dims, default_shape, message", [
    (["N", 3, "H", "W"], None,
     r"^default_shape \[1, 224, 224, 3\] does not fit the model's input 'x' \[N, 3, H, W\]: its entry 1 is 224 where "
     r"the input has 3; give the input's whole shape in the order the model declares it, such as "
     r"default_shape=\[1, 3, 224, 224\]$"),
    (["a", "b"], None, r"^default_shape \[1, 224, 224, 3\] has 4 entries, but the model's input 'x' \[a, b\] has 2 "
                       r"dimensions; .* such as default_shape=\[1, 224\]$"),
    ([None, 3, None, 8], [2, 3, 16], r"^default_shape \[2, 3, 16\] has 3 entries, but the model's input 'x' "
                                     r"\[\?, 3, \?, 8\] has 4 dimensions; .* such as default_shape=\[2, 3, 16, 8\]$"),
])
def test_a_default_shape_that_does_not_fit_an_open_input_is_refused_with_one_that_does(dims, default_shape, message):
    m = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", dims)], [vi("y", None)])
    with pytest.raises(ValueError, match=message):
        Protolift(m, default_shape=default_shape).run()


# ---- initialisers ----

@pytest.mark.parametrize("tensor, expect", [
    (helper.make_tensor("c", TensorProto.FLOAT, [2, 2], [1, 2, 3, 4]), np.array([[1, 2], [3, 4]], np.float32)),
    (helper.make_tensor("c", TensorProto.INT8, [3], [-1, 0, 127]), np.array([-1, 0, 127], np.int8)),
    (helper.make_tensor("c", TensorProto.UINT8, [2], [0, 255]), np.array([0, 255], np.uint8)),
    (helper.make_tensor("c", TensorProto.INT64, [], [7]), np.array(7, np.int64)),   # a scalar keeps rank 0
    (helper.make_tensor("c", TensorProto.DOUBLE, [1], [2.5]), np.array([2.5])),
    (const("c", np.arange(6, dtype=np.float16).reshape(2, 3)), np.arange(6, dtype=np.float16).reshape(2, 3)),
])
def test_initialiser_values(tensor, expect):
    m = model_bytes([helper.make_node("Relu", ["c"], ["y"])], [], [vi("y", None)], [tensor])
    p = Protolift(m)
    p.generate_import_graph()
    p.import_constants()
    d = p.nxgraph.nodes["c"]
    assert d["op"] == "constant" and d["format"] == "none" and d["output_shape"] == list(expect.shape)
    assert d["datatype"] == expect.dtype
    np.testing.assert_array_equal(d["np_tensor"], expect)
    assert d["np_tensor"].dtype == expect.dtype


def test_raw_data_wins_over_typed_lists():
    t = helper.make_tensor("c", TensorProto.FLOAT, [2], np.array([5, 6], np.float32).tobytes(), raw=True)
    t.float_data.extend([1, 2])
    m = model_bytes([helper.make_node("Relu", ["c"], ["y"])], [], [vi("y", None)], [t])
    p = Protolift(m)
    p.generate_import_graph()
    p.import_constants()
    np.testing.assert_array_equal(p.nxgraph.nodes["c"]["np_tensor"], [5, 6])


def short_tensor():
    t = helper.make_tensor("c", TensorProto.FLOAT, [2], [1, 2])
    t.dims[0] = 3
    return t


@pytest.mark.parametrize("tensor", [
    short_tensor(),                                                               # too few values
    TensorProto(name="c", data_type=TensorProto.FLOAT, dims=[2], raw_data=b"\x00\x00\x80"),  # partial element
    helper.make_tensor("c", TensorProto.FLOAT16, [1], [1]),                      # typed float16
])
def test_undecodable_initialisers_are_value_errors(tensor):
    m = model_bytes([helper.make_node("Relu", ["c"], ["y"])], [], [vi("y", None)], [tensor])
    with pytest.raises(ValueError, match="'c'"):
        Protolift(m).run()


def test_an_initialiser_listed_as_input_keeps_its_value(capsys):
    w = np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1)
    m = model_bytes([helper.make_node("Mul", ["x", "w"], ["y"])],
                    [vi("x", [1, 3, 2, 2]), vi("w", [1, 3, 1, 1])], [vi("y", None)], [const("w", w)])
    p = Protolift(m, input_format="nchw")
    g, ins, outs = p.run()
    check(g, outs)
    assert ins == ["x"]
    assert "ONNX model has 4 nodes" in capsys.readouterr().out
    (wname,) = [n for n in g if g.nodes[n]["op"] == "constant"]
    np.testing.assert_array_equal(g.nodes[wname]["np_tensor"], w.transpose(0, 2, 3, 1))


# ---- skeleton and cuts ----

def chain_model():
    """x -> Mul(w) -> a -> Relu -> b -> Add(c) -> y"""
    return model_bytes(
        [helper.make_node("Mul", ["x", "w"], ["a"]), helper.make_node("Relu", ["a"], ["b"]),
         helper.make_node("Add", ["b", "c"], ["y"])],
        [vi("x", [1, 4])], [vi("y", None)],
        [const("w", np.ones([1, 4], np.float32)), const("c", np.ones([1, 4], np.float32))])


def test_output_cut_keeps_what_reaches_the_outputs():
    p = Protolift(chain_model(), subgraph_names=[[], ["b"]])
    g, ins, outs = p.run()
    assert outs == ["b"] and ins == ["x"]
    assert sorted(g) == ["a", "b", "w", "x"]
    check(g, outs)


def test_input_and_output_cut():
    p = Protolift(chain_model(), subgraph_names=[["a"], ["b"]])
    g, ins, outs = p.run()
    assert (ins, outs) == (["a"], ["b"])
    assert nodes_of(g)["a"] == {"op": "external", "datatype": np.float32, "format": "none", "output_shape": [1, 224, 224, 3]}
    assert sorted(g) == ["a", "b"]
    check(g, outs)


def test_input_cut_keeps_constants_read_after_it():
    # w feeds the part before the cut and the part after it.
    m = model_bytes(
        [helper.make_node("Mul", ["x", "w"], ["a"]), helper.make_node("Add", ["a", "w"], ["y"])],
        [vi("x", [1, 4])], [vi("y", None)], [const("w", np.full([1, 4], 2, np.float32))])
    g, ins, outs = Protolift(m, subgraph_names=[["a"], []], default_shape=[1, 4]).run()
    assert ins == ["a"] and g.nodes["y"]["y"] == "w"
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], np.full([1, 4], 2))
    check(g, outs)


def test_input_cut_refuses_a_variable_tensor_read_on_both_sides():
    m = model_bytes(
        [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Add", ["a", "x"], ["y"])],
        [vi("x", [1, 4])], [vi("y", None)])
    with pytest.raises(ValueError, match="'x'"):
        Protolift(m, subgraph_names=[["a"], []]).run()


def test_cut_names_missing_from_the_model_are_warned_about(capsys):
    g, ins, outs = Protolift(chain_model(), subgraph_names=[["nope"], ["b", "m"]]).run()
    out = capsys.readouterr().out
    assert "WARNING: Provided output names do not exist in the graph, unable to trim outputs." in out
    assert "WARNING: Provided input names do not exist in the graph, unable to trim inputs." in out
    assert "WARNING: Cannot find all provided subgraph input                names in the graph" in out
    assert outs == ["y"] and ins == ["x"]
    # (an initialiser named beside a missing name stays the model's constant: the cut is not made)
    g, ins, outs = Protolift(chain_model(), subgraph_names=[["x", "w", "nope"], ["y"]]).run()
    assert ins == ["x"] and g.nodes["w"]["op"] == "constant"


# ---- dispatch ----

@pytest.mark.parametrize("op_type", ["LSTM", "relu", "import_unknown", "__init__"])
def test_op_types_without_translator_are_reported(op_type, capsys):
    m = model_bytes([helper.make_node(op_type, ["x"], ["y"], name="n1")], [vi("x", [1, 2])], [vi("y", None)])
    p = Protolift(m)
    p.output_names = ["y"]
    p.generate_import_graph()
    p.import_inputs()
    p.import_nodes()
    out = capsys.readouterr().out
    assert out == f"Unsupported Op Type: {op_type}\n"   # the type alone, not the node's fields
    assert "y" not in p.nxgraph


def test_a_subclass_translator_takes_precedence():
    class Mine(Protolift):
        def import_Relu(self, node):
            self.nxgraph.add_node(node.output[0], op="sigmoid", x=node.input[0], datatype=np.dtype("float32"),
                                  format="none", output_shape=[1, 2])
            self.nxgraph.add_edge(node.input[0], node.output[0])

    m = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 2])], [vi("y", None)])
    g, _, outs = Mine(m).run()
    assert g.nodes["y"]["op"] == "sigmoid"


def test_translator_errors_name_the_node():
    m = model_bytes([helper.make_node("Add", ["x", "ghost"], ["y"])], [vi("x", [1, 2])], [vi("y", None)])
    with pytest.raises(ValueError, match="^tensor 'ghost' read by node 'y' \\(Add\\) is no node of the graph"):
        Protolift(m).run()


# ---- element-wise helpers ----

@pytest.mark.parametrize("x, y, out", [
    ([1, 8, 8, 3], [3], [1, 8, 8, 3]),
    ([1, 1, 1, 3], [1, 8, 8, 1], [1, 8, 8, 3]),
    ([-1, 4], [1, 4], [-1, 4]),
    ([-1, 4], [3, 4], [3, 4]),
    ([2, 3], [2, 3], [2, 3]),
    ([], [5], [5]),
])
def test_calc_binary_shape_is_numpys_broadcast(x, y, out):
    p = Protolift(simple_model())
    assert p.calc_binary_shape(x, y) == out


def test_calc_binary_shape_refuses_shapes_that_do_not_broadcast():
    with pytest.raises(ValueError):
        Protolift(simple_model()).calc_binary_shape([2, 3], [3, 2])


def test_binary_format_follows_the_operand_with_the_result_shape():
    m = model_bytes([helper.make_node("Sub", ["s", "x"], ["y"])], [vi("x", [1, 3, 4, 4]), vi("s", [1])],
                    [vi("y", None)])
    p = Protolift(m, input_format="nchw")
    p.output_names = ["y"]
    p.generate_import_graph()
    p.import_inputs()
    p.import_nodes()
    d = p.nxgraph.nodes["y"]
    assert (d["op"], d["x"], d["y"], d["format"], d["output_shape"]) == ("sub", "s", "x", "nchw", [1, 3, 4, 4])
    assert "np_tensor" not in d


def test_set_batch_replaces_the_first_unknown_only():
    p = Protolift(simple_model(), batch=4)
    p.nxgraph.add_node("a", op="slice", output_shape=[-1, 3, -1], begin=[-1, 0], end=[0, -1, -1])
    p.nxgraph.add_node("b", op="relu", output_shape=[2, 3])
    p.set_batch()
    assert p.nxgraph.nodes["a"]["output_shape"] == [4, 3, -1]
    assert p.nxgraph.nodes["a"]["begin"] == [4, 0] and p.nxgraph.nodes["a"]["end"] == [0, 4, -1]
    assert p.nxgraph.nodes["b"]["output_shape"] == [2, 3]


# ---- NCHW graphs come out in NHWC ----

def test_elementwise_chain_comes_out_nhwc_without_transposes(capsys):
    b = np.random.default_rng(0).standard_normal([1, 3, 1, 1]).astype(np.float32)
    m = model_bytes(
        [helper.make_node("Add", ["x", "b"], ["a"]), helper.make_node("Relu", ["a"], ["r"]),
         helper.make_node("Mul", ["r", "r"], ["s"]), helper.make_node("Sigmoid", ["s"], ["y"])],
        [vi("x", ["N", 3, 16, 8])], [vi("y", None)], [const("b", b)])
    g, ins, outs = Protolift(m, input_format="nchw").run()
    check(g, outs)
    assert (ins, outs) == (["x"], ["y"])
    assert not [n for n in g if g.nodes[n]["op"] == "transpose"]
    for n in ("x", "a", "r", "s", "y"):
        assert g.nodes[n]["output_shape"] == [1, 16, 8, 3], n
    for n in ("a", "r", "s", "y"):
        assert g.nodes[n]["format"] == "nhwc"
    bias = g.nodes[g.nodes["a"]["y"]]["np_tensor"]
    np.testing.assert_array_equal(bias, b.transpose(0, 2, 3, 1))
    out = capsys.readouterr().out
    assert "ONNX model has 6 nodes\n(4 operators, 1 graph input and 1 initialiser)\nImported model has 6 nodes\n" in out
    assert "Cleaned model has 6 nodes" in out


def test_a_graph_without_layout_is_left_as_it_is():
    m = model_bytes([helper.make_node("Tanh", ["x"], ["y"])], [vi("x", [2, 5])], [vi("y", None)])
    g, ins, outs = Protolift(m, input_format="nchw").run()
    assert g.nodes["y"]["output_shape"] == [2, 5] and g.nodes["y"]["format"] == "none"
    check(g, outs)


# ---- shape translators ----

def shape_node(op_type, in_shape, second=None, **attrs):
    """Protolift after importing one node of `op_type` on an input of `in_shape`."""
    inits = [] if second is None else [helper.make_tensor("p", TensorProto.INT64, [len(second)], second)]
    ins = ["x"] + ([] if second is None else ["p"])
    m = model_bytes([helper.make_node(op_type, ins, ["y"], **attrs)], [vi("x", in_shape)], [vi("y", None)], inits)
    p = Protolift(m)
    p.output_names = ["y"]
    p.generate_import_graph()
    p.import_inputs()
    p.import_constants()
    p.import_nodes()
    return p


@pytest.mark.parametrize("op_type, in_shape, second, attrs, out", [
    ("Reshape", [1, 3, 4], [0, -1], {}, [1, 12]),
    ("Reshape", [2, 3, 4], [0, 0, -1], {}, [2, 3, 4]),
    ("Reshape", ["N", 3, 4], [0, -1], {}, [1, 12]),   # (an open batch is the conversion's batch, 1)
    ("Squeeze", [1, 3, 1, 4], None, {}, [3, 4]),
    ("Squeeze", [1, 3, 1, 4], [-2], {}, [1, 3, 4]),
    ("Squeeze", [1, 3, 1, 4], None, {"axes": [2, 0]}, [3, 4]),
    ("Squeeze", [1, 3, 1, 4], [], {}, [1, 3, 1, 4]),  # an empty axes input squeezes nothing
    ("Unsqueeze", [3, 4], [0, 3], {}, [1, 3, 4, 1]),
    ("Unsqueeze", [3, 4], None, {"axes": [-1]}, [3, 4, 1]),
    ("Unsqueeze", [5], [1], {}, [5, 1]),
    ("Transpose", [1, 3, 5, 7], None, {"perm": [0, 2, 3, 1]}, [1, 5, 7, 3]),
    ("Transpose", [2, 3, 4], None, {}, [4, 3, 2]),  # no perm: the axes are reversed
    # an empty axis makes the product 0, however large the others
    ("Flatten", [2**62, 2**62, 0], None, {"axis": 3}, [0, 1]),
    ("Flatten", [2**62, 2**62, 0], None, {"axis": 1}, [2**62, 0]),
])
def test_shape_translators(op_type, in_shape, second, attrs, out):
    p = shape_node(op_type, in_shape, second, **attrs)
    assert p.nxgraph.nodes["y"]["output_shape"] == out
    assert _core._testing.validate_graph(p.nxgraph, ["y"]) == []


@pytest.mark.parametrize("op_type, in_shape, second, attrs", [
    ("Reshape", [2, 3, 4], [5, -1], {}),
    ("Reshape", [1, 9, 4, 4], [17179869185, 1, 3, 3, 4, 3271557124], {}),  # volume past int64
    ("Reshape", [2**40, 2**40, 4], [-1], {}),
    ("Reshape", [2, 3, 4], [-1, -1, 4], {}),  # two extents to infer: no one shape
    ("Flatten", [2**40, 2**40, 2**40], None, {}),  # 2^80 columns
    ("Flatten", [2**62, 2**62, 0], None, {"axis": 2}),  # 2^124 rows
    ("Transpose", [2, 3, 4], None, {"perm": [0, 1]}),
    ("Transpose", [2, 3, 4], None, {"perm": [0, 1, 1]}),
    ("Squeeze", [1, 3], [4], {}),
    ("Squeeze", [2, 3, 1], [1], {}),  # an extent other than 1
    ("Squeeze", [2, 3, 1], None, {"axes": [-3]}),
])
def test_shape_translators_refuse_what_they_cannot_do(op_type, in_shape, second, attrs):
    with pytest.raises(ValueError):
        shape_node(op_type, in_shape, second, **attrs)


def test_shape_of_an_operand_is_a_constant_without_edges():
    p = shape_node("Shape", ["N", 3, 224, 224])
    d = p.nxgraph.nodes["y"]
    assert d["op"] == "constant" and d["output_shape"] == [4] and list(p.nxgraph.predecessors("y")) == []
    # (an open batch is the conversion's batch from the input on, so the shape holds it)
    np.testing.assert_array_equal(d["np_tensor"], [1, 3, 224, 224])


def test_a_quantised_transpose_keeps_its_axis_with_the_data():
    p = shape_node("Transpose", [1, 3, 5, 7], perm=[0, 2, 3, 1])
    x = p.nxgraph.nodes["x"]
    x["datatype"] = np.int8  # codes: what the transpose moves keeps its quantisation
    scale = np.ones(3, np.float32)
    x["quant_scale"] = scale
    x["zero_point"] = np.zeros(3, np.int8)
    x["quant_axis"] = 1
    p.nxgraph.remove_node("y")
    p.import_nodes()
    d = p.nxgraph.nodes["y"]
    assert d["quant_axis"] == 3
    # One table held once: not the array the plug-in may still change, shared by the transpose.
    assert not np.shares_memory(d["quant_scale"], scale)
    assert np.shares_memory(d["quant_scale"], p.nxgraph.nodes["x"]["quant_scale"])


# ---- converted NCHW models compute what their source computes ----

def test_nchw_chain_converts_and_computes(tmp_path):
    import contextlib
    import io
    import oxa_eval
    from lumeta_oxa import optimizer, packforge

    rng = np.random.default_rng(0)
    b = rng.standard_normal([1, 3, 1, 1]).astype(np.float32)
    nodes = [helper.make_node("Add", ["x", "b"], ["a"]), helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 3, 1]),
             helper.make_node("Sigmoid", ["t"], ["u"]),
             helper.make_node("Transpose", ["u"], ["v"], perm=[0, 3, 1, 2]),
             helper.make_node("Reshape", ["v", "s"], ["y"])]
    path = tmp_path / "m.onnx"
    path.write_bytes(model_bytes(nodes, [vi("x", [1, 3, 8, 8])], [vi("y", None)],
                                 [const("b", b), const("s", np.array([1, 192], np.int64))]))
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format="nchw")
        g = opt.dz_nx_graph
        assert g.nodes["x"]["output_shape"] == [1, 8, 8, 3] and g.nodes["y"]["output_shape"] == [1, 192]
        # The one transpose left restores the model's order before its flattening reshape.
        assert [g.nodes[n]["axes"] for n in g if g.nodes[n]["op"] == "transpose"] == [[0, 3, 1, 2]]
        model = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    x = rng.standard_normal([1, 3, 8, 8]).astype(np.float32)
    (out,) = model.run([x.transpose(0, 2, 3, 1)])
    ref = (1 / (1 + np.exp(-np.maximum(x + b, 0)))).reshape(1, 192)
    np.testing.assert_allclose(out, ref, atol=1e-6)


def test_a_subclass_method_named_like_an_op_type_is_not_a_translator(capsys):
    class Mine(Protolift):
        def import_binary(self, node, op):
            raise AssertionError("reached")

    m = model_bytes([helper.make_node("binary", ["x"], ["y"])], [vi("x", [1, 2])], [vi("y", None)])
    p = Mine(m)
    p.output_names = ["y"]
    p.generate_import_graph()
    p.import_inputs()
    p.import_nodes()
    assert "Unsupported Op Type: binary" in capsys.readouterr().out


def test_a_cut_nchw_graph_comes_out_nhwc_with_its_names():
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Mul", ["a", "w"], ["b"]),
             helper.make_node("Sigmoid", ["b"], ["c"]), helper.make_node("Tanh", ["c"], ["y"])]
    w = np.arange(3, dtype=np.float32).reshape(1, 3, 1, 1)
    m = model_bytes(nodes, [vi("x", [1, 3, 8, 8])], [vi("y", None)], [const("w", w)])
    g, ins, outs = Protolift(m, input_format="nchw", default_shape=[1, 3, 8, 8],
                             subgraph_names=[["a"], ["c"]]).run()
    assert (ins, outs) == (["a"], ["c"])
    assert sorted(g) == ["a", "b", "b_pre_nchw_transpose_lx_y", "c"]
    assert g.nodes["a"]["op"] == "external"
    for n in ("a", "b", "c"):
        assert g.nodes[n]["output_shape"] == [1, 8, 8, 3], n
    np.testing.assert_array_equal(g.nodes["b_pre_nchw_transpose_lx_y"]["np_tensor"], w.transpose(0, 2, 3, 1))
    check(g, outs)


def convert_and_run(tmp_path, nodes, x, initializers, input_format="none"):
    """Converts a one-input model to .oxa and runs it on `x` with the numpy evaluator."""
    import contextlib
    import io
    import oxa_eval
    from lumeta_oxa import optimizer, packforge

    path = tmp_path / "m.onnx"
    path.write_bytes(model_bytes(nodes, [vi("x", list(x.shape))], [vi("y", None)], initializers))
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format=input_format)
        model = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    if input_format == "nchw":
        x = x.transpose(0, 2, 3, 1)
    return model.run([x])[0], opt.dz_nx_graph


@pytest.mark.parametrize("starts, ends, axes, steps", [
    ([0, 1], [2, 3], [0, 1], [1, 1]),
    ([-2], [100], [2], [1]),                     # from the end; an end past the dimension is clamped
    ([1], [8], [2], [2]),
    ([0, -100], [1, 2], [-1, 0], None),           # negative axes, a start before the dimension
])
def test_slices_compute_what_numpy_cuts(tmp_path, starts, ends, axes, steps):
    x = np.random.default_rng(2).standard_normal([2, 3, 8, 5]).astype(np.float32)
    inits = [const("s", np.array(starts, np.int64)), const("e", np.array(ends, np.int64)),
             const("a", np.array(axes, np.int64))]
    ins = ["x", "s", "e", "a"]
    if steps is not None:
        inits.append(const("t", np.array(steps, np.int64)))
        ins.append("t")
    out, _ = convert_and_run(tmp_path, [helper.make_node("Slice", ins, ["y"])], x, inits)
    index = [slice(None)] * 4
    for s, e, a, t in zip(starts, ends, axes, steps or [1] * len(axes)):
        index[a] = slice(s, e, t)
    np.testing.assert_array_equal(out, x[tuple(index)])


@pytest.mark.parametrize("step, message", [(0, "step of 0")])
def test_slice_steps_that_cannot_be_written_are_refused(step, message):
    inits = [const(n, np.array(v, np.int64)) for n, v in (("s", [0]), ("e", [2]), ("a", [0]), ("t", [step]))]
    m = model_bytes([helper.make_node("Slice", ["x", "s", "e", "a", "t"], ["y"])], [vi("x", [4])], [vi("y", None)], inits)
    with pytest.raises(ValueError, match=message):
        Protolift(m).run()


def test_split_parts_compute_what_numpy_splits(tmp_path):
    x = np.random.default_rng(3).standard_normal([1, 6, 4, 4]).astype(np.float32)
    nodes = [helper.make_node("Split", ["x"], ["p", "q"], axis=1, split=[2, 4]),
             helper.make_node("Concat", ["q", "p"], ["y"], axis=1)]
    out, _ = convert_and_run(tmp_path, nodes, x, [])
    np.testing.assert_array_equal(out, np.concatenate([x[:, 2:], x[:, :2]], axis=1))


@pytest.mark.parametrize("scales, sizes, roi_form", [
    ([1, 1, 2, 2], None, True),
    ([1, 1, 2, 2], None, False),      # the two-input form: scales are input 1
    (None, [1, 3, 8, 10], True),      # sizes by position, after empty roi and scales
])
def test_resize_reads_scales_and_sizes_by_position(scales, sizes, roi_form):
    inits, ins = [], ["x"]
    if roi_form:
        ins.append("")
    if scales is not None:
        inits.append(const("sc", np.array(scales, np.float32)))
        ins.append("sc")
    else:
        ins += ["", "sz"]
        inits.append(const("sz", np.array(sizes, np.int64)))
    m = model_bytes([helper.make_node("Resize", ins, ["y"], mode="nearest")], [vi("x", [1, 3, 4, 5])],
                    [vi("y", None)], inits)
    g, _, outs = Protolift(m).run()
    # Resize reads NCHW data: the node is converted to NHWC.
    assert g.nodes["y"]["output_shape"] == [1, 8, 10, 3] and g.nodes["y"]["format"] == "nhwc"
    assert g.nodes["y"]["half_pixel_centers"] is True
    check(g, outs)


def test_the_translator_table_has_the_48_operator_types_identity_and_upsample():
    names = sorted(m[len("import_"):] for m in dir(Protolift) if m.startswith("import_") and m[7].isupper())
    assert names == sorted(
        "Add AveragePool BatchNormalization Cast Clip Concat Constant Conv DequantizeLinear Div Exp Expand Flatten "
        "Gather Gemm GlobalAveragePool Identity LeakyRelu Log MatMul MaxPool Mul Pad Pow QLinearAdd QLinearAveragePool "
        "QLinearConcat QLinearConv QLinearGlobalAveragePool QLinearLeakyRelu QLinearMatMul QLinearMul QLinearSigmoid "
        "QuantizeLinear ReduceMean Relu Reshape Resize Shape Sigmoid Slice Softmax Split Squeeze Sub Tanh "
        "TFL_HARD_SWISH Transpose Unsqueeze Upsample".split())


def qconv_reference(x, w, bias, pads):
    """QuantizeLinear(0.05, 128) -> QLinearConv(w * 0.02, bias in 0.05 * 0.02, out 0.1, 100) ->
    DequantizeLinear, in numpy."""
    xr = (np.clip(np.round(x / 0.05) + 128, 0, 255) - 128) * 0.05
    xp = np.pad(xr, [(0, 0), (0, 0), (pads, pads), (pads, pads)])
    wr = w.astype(np.float64) * 0.02
    kh, kw = w.shape[2:]
    oh, ow = xp.shape[2] - kh + 1, xp.shape[3] - kw + 1
    acc = np.zeros([x.shape[0], w.shape[0], oh, ow])
    for i in range(oh):
        for j in range(ow):
            acc[:, :, i, j] = np.einsum("nchw,ochw->no", xp[:, :, i:i + kh, j:j + kw], wr)
    acc += (bias * 0.05 * 0.02)[None, :, None, None]
    return (np.clip(np.round(acc / 0.1) + 100, 0, 255) - 100) * 0.1


def test_a_qlinear_convolution_converts_and_computes_within_one_code(tmp_path):
    from onnx import numpy_helper

    rng = np.random.default_rng(5)
    w = rng.integers(-20, 20, size=[4, 3, 3, 3]).astype(np.int8)
    bias = np.arange(4, dtype=np.int32) * 50
    inits = [numpy_helper.from_array(np.asarray(v), n) for n, v in (
        ("xs", np.float32(0.05)), ("xz", np.uint8(128)), ("w", w), ("ws", np.float32(0.02)), ("wz", np.int8(0)),
        ("ys", np.float32(0.1)), ("yz", np.uint8(100)), ("b", bias))]
    nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             helper.make_node("QLinearConv", ["xq", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"], ["yq"], pads=[1] * 4),
             helper.make_node("DequantizeLinear", ["yq", "ys", "yz"], ["y"])]
    x = rng.standard_normal([1, 3, 6, 6]).astype(np.float32)
    out, g = convert_and_run(tmp_path, nodes, x, inits, input_format="nchw")
    assert g.nodes["w"]["output_shape"] == [3, 3, 3, 4] and g.nodes["w"]["quant_axis"] == 3
    ref = qconv_reference(x, w, bias, 1).transpose(0, 2, 3, 1)
    assert np.max(np.abs(out - ref)) <= 0.1 + 1e-6


# ---- translators: refusals and mended defaults ----

def imported(nodes, inputs, inits=(), **kw):
    m = model_bytes(nodes, [vi(n, s) for n, s in inputs], [vi(nodes[-1].output[0], None)], inits)
    p = Protolift(m, **kw)
    p.output_names = [nodes[-1].output[0]]
    p.generate_import_graph()
    p.import_inputs()
    p.import_constants()
    p.import_nodes()
    return p.nxgraph


@pytest.mark.parametrize("node, inputs, inits, message", [
    (helper.make_node("Conv", ["x", "w"], ["y"], group=3), [("x", [1, 4, 8, 8])],
     [const("w", np.zeros([4, 2, 3, 3], np.float32))], r"filter \[4, 2, 3, 3\] in 3 groups does not fit"),
    (helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2]), [("x", [1, 4, 8, 8])], [],
     "dilated pooling"),
    (helper.make_node("Pad", ["x", "p"], ["y"], mode="reflect"), [("x", [1, 4])],
     [const("p", np.array([0, 1, 0, 1], np.int64))], "^Unable to support pad type reflect.$"),
    (helper.make_node("Pad", ["x", "p", "", "a"], ["y"]), [("x", [1, 4]), ("a", [1])],
     [const("p", np.array([0, 1], np.int64))], "'a' has no value known at import time"),
    (helper.make_node("Pad", ["x", "p"], ["y"]), [("x", [1, 4]), ("p", [4])], [], "^Cannot get pad shapes for node y.$"),
    (helper.make_node("Pad", ["x", "p", "v"], ["y"]), [("x", [1, 4]), ("v", [1])],
     [const("p", np.array([0, 1, 0, 1], np.int64))], "pad value 'v'"),
    (helper.make_node("Gemm", ["x", "b"], ["y"], alpha=2.0), [("x", [2, 3]), ("b", [3, 4])], [], "alpha"),
    (helper.make_node("Gather", ["x", "i"], ["y"]), [("x", [3, 4])], [const("i", np.array([0], np.int64))],
     "^Unable to determine Gather op output.$"),
    (helper.make_node("Conv", ["x", "ghost"], ["y"]), [("x", [1, 4, 8, 8])], [], "'ghost'"),
    (helper.make_node("BatchNormalization", ["x", "s", "s", "s", "s"], ["y"], training_mode=1), [("x", [1, 2, 4, 4])],
     [const("s", np.ones([2], np.float32))], "training_mode"),
    # part sizes whose sum passes int64, of a known and of an unknown extent
    (helper.make_node("Split", ["x", "s"], ["y", "b"]), [("x", [4])], [const("s", np.array([1, 2**63 - 1], np.int64))],
     r"^node 'y' \(Split\): parts \[1, 9223372036854775807\] do not fit \[4\]$"),
    (helper.make_node("Split", ["x", "s"], ["y", "b"]), [("x", ["N"])], [const("s", np.array([2**62 + 2**61] * 2, np.int64))],
     r"^node 'y' \(Split\): parts \[6917529027641081856, 6917529027641081856\] do not fit \[1\]$"),
])
def test_translators_refuse_what_they_cannot_translate(node, inputs, inits, message):
    with pytest.raises(ValueError, match=message):
        imported([node], inputs, inits)


@pytest.mark.parametrize("node, inputs, inits, check_node", [
    # ReduceMean without axes reduces every axis.
    (helper.make_node("ReduceMean", ["x"], ["y"], keepdims=0), [("x", [2, 3, 4])], [],
     lambda d: d["axes"] == [0, 1, 2] and d["output_shape"] == []),
    # Softmax's negative axis counts from the end.
    (helper.make_node("Softmax", ["x"], ["y"], axis=-2), [("x", [1, 2, 3, 4])], [], lambda d: d["axes"] == [2]),
    # Expand's output is the broadcast of the operand and the target.
    (helper.make_node("Expand", ["x", "s"], ["y"]), [("x", [3, 1])], [const("s", np.array([2, 1, 4], np.int64))],
     lambda d: d["output_shape"] == [2, 3, 4]),
    # QLinearLeakyRelu leaks 0.01 by default.
    (helper.make_node("QLinearLeakyRelu", ["x", "s", "z", "s", "z"], ["y"]), [("x", [1, 4])],
     [const("s", np.array([0.5], np.float32)), const("z", np.array([3], np.uint8))], lambda d: d["alpha"] == 0.01),
    # Equal parts of the largest extent.
    (helper.make_node("Split", ["x"], ["y"] + list("abcdef")), [("x", [2**63 - 1])], [],
     lambda d: d["output_shape"] == [(2**63 - 1) // 7]),
    # Two constants are added at import time.
    (helper.make_node("Add", ["a", "b"], ["y"]), [],
     [const("a", np.array([1, 2], np.int64)), const("b", np.array([3], np.int64))],
     lambda d: d["np_tensor"].tolist() == [4, 5]),
])
def test_translator_results(node, inputs, inits, check_node):
    g = imported([node], inputs, inits)
    assert check_node(dict(g.nodes["y"]))
    assert _core._testing.validate_graph(g, ["y"]) == []


def test_clip_with_an_open_bound_is_infinite_on_that_side():
    g = imported([helper.make_node("Clip", ["x", "lo"], ["y"])], [("x", [1, 4])],
                 [const("lo", np.array([0.5], np.float32))])
    d = g.nodes["y"]
    assert d["min"] == "lo" and g.nodes[d["max"]]["np_tensor"].tolist() == [np.inf]


def test_qlinear_concat_of_constants_is_requantised_to_the_output():
    a = np.array([[10, 20]], np.uint8)   # scale 0.5, zero 10: 0.0, 5.0
    b = np.array([[0, 4]], np.uint8)     # scale 1.0, zero 0: 0.0, 4.0
    params = [const("os", np.array([0.25], np.float32)), const("oz", np.array([0], np.uint8)),
              const("a", a), const("as", np.array([0.5], np.float32)), const("az", np.array([10], np.uint8)),
              const("b", b), const("bs", np.array([1.0], np.float32)), const("bz", np.array([0], np.uint8))]
    g = imported([helper.make_node("QLinearConcat", ["os", "oz", "a", "as", "az", "b", "bs", "bz"], ["y"], axis=1)],
                 [], params)
    np.testing.assert_array_equal(g.nodes["y"]["np_tensor"], [[0, 20, 0, 16]])


def test_gemm_alpha_and_beta_scale_constant_operands(tmp_path):
    rng = np.random.default_rng(4)
    b = rng.standard_normal([3, 4]).astype(np.float32)
    c = rng.standard_normal([4]).astype(np.float32)
    x = rng.standard_normal([2, 3]).astype(np.float32)
    out, _ = convert_and_run(tmp_path, [helper.make_node("Gemm", ["x", "b", "c"], ["y"], alpha=2.0, beta=0.5)], x,
                             [const("b", b), const("c", c)])
    np.testing.assert_allclose(out, 2 * x @ b + 0.5 * c, rtol=1e-5, atol=1e-5)
