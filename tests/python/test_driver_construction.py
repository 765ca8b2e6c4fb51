"""Driver construction: defaults, attribute order, input type checks, hand-over of constants,
convert_format and print_network."""

import importlib
import io
import sys
import types

import numpy as np
import pytest

from lumeta_oxa import _core
from lumeta_oxa.optimizer import LumetaOptimizer, convert_format

from test_driver_fakes import block_module, install_graph_def, install_importer, small_graph

ATTRIBUTE_ORDER = [
    "in_format", "default_shape", "quantize", "input_type", "output_type", "onnx_input_format",
    "importer", "dz_nx_graph", "orig_inputs", "orig_outputs", "labels", "tensor_dict", "optimized",
    "skip_optimizations", "panel_shuffle", "relabeled_names", "quant_tensor", "force_quant_tensor",
    "quant_channel", "activation_datatype", "transpose_conv_filter_datatype"]


@pytest.fixture
def flatlift(monkeypatch):
    """TFLite input goes to a recording stand-in; TensorFlow is made unavailable."""
    block_module(monkeypatch, "tensorflow")
    return install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift")


def test_defaults_attribute_order_and_hand_over(flatlift):
    d = LumetaOptimizer("model.tflite")
    assert list(vars(d)) == ATTRIBUTE_ORDER
    assert d.importer.args == ("model.tflite",) and d.importer.kwargs == {"subgraph_names": []}
    assert d.importer.runs == 1
    assert (d.in_format, d.default_shape, d.skip_optimizations) == ("nhwc", [1, 224, 224, 3], ["conv_mul4"])
    assert (d.input_type, d.output_type, d.activation_datatype) == ("none", "none", "none")
    assert (d.optimized, d.labels, d.relabeled_names, d.panel_shuffle) == (False, {}, {}, None)
    assert isinstance(d.dz_nx_graph, _core.NxGraph) and isinstance(d.tensor_dict, _core.TensorDict)
    assert (d.orig_inputs, d.orig_outputs) == (["input"], ["out"])
    # np_tensor moved into tensor_dict, the key gone from the node
    assert list(d.tensor_dict) == ["w"]
    np.testing.assert_array_equal(d.tensor_dict["w"], np.arange(4, dtype=np.float32))
    assert all("np_tensor" not in data for _, data in d.dz_nx_graph.nodes(data=True))
    # defaults are new lists on each construction; a caller's list is stored itself
    assert LumetaOptimizer("model.tflite").default_shape is not d.default_shape
    keys, shape = [], [1, 3, 300, 300]
    e = LumetaOptimizer("model.tflite", skip_optimizations=keys, default_shape=shape)
    assert e.skip_optimizations is keys and e.default_shape is shape


def test_get_importer_receives_the_constructor_arguments_by_position(flatlift, monkeypatch):
    seen = []
    real = LumetaOptimizer.get_importer

    def spy(self, *args, **kwargs):
        seen.append((args, kwargs))
        return real(self, *args, **kwargs)
    monkeypatch.setattr(LumetaOptimizer, "get_importer", spy)
    plugins = [types.ModuleType("plugin")]
    LumetaOptimizer("m.tflite", "nchw", user_ops=plugins, quantize=True, samples="s", num_samples=3,
                    model_input_type=np.uint8, subgraph_names=[["a"], ["b"]], quant_norm="signed")
    assert seen == [(("m.tflite", "nchw", plugins, [["a"], ["b"]], True, "s", 3, np.uint8, "signed"), {})]


def test_populate_tensors_converts_like_asarray_and_replaces_entries():
    g = _core.NxGraph()
    g.add_node("a", op="constant", output_shape=[3], np_tensor=[1, 2, 3])
    g.add_node("b", op="constant", output_shape=[], np_tensor=2.5)
    g.add_node("c", op="external", output_shape=[1])
    d = LumetaOptimizer.__new__(LumetaOptimizer)
    d.dz_nx_graph, d.tensor_dict = g, _core.TensorDict()
    d.tensor_dict["a"] = np.zeros(1)
    assert d.populate_tensors() is None
    assert d.tensor_dict["a"].dtype == np.int64 and list(d.tensor_dict["a"]) == [1, 2, 3]
    assert d.tensor_dict["b"].dtype == np.float64 and d.tensor_dict["b"].shape == ()
    assert "c" not in d.tensor_dict and "np_tensor" not in g.nodes["a"]


def test_an_array_is_handed_over_without_a_copy(monkeypatch):
    block_module(monkeypatch, "tensorflow")
    value = np.arange(6, dtype=np.int8)
    g = _core.NxGraph()
    g.add_node("k", op="constant", output_shape=[6], np_tensor=value)
    install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift", result=(g, [], ["k"]))
    d = LumetaOptimizer(b"TFL3 bytes")
    assert np.shares_memory(d.tensor_dict["k"], value)


@pytest.mark.parametrize("bad", [
    type("S", (str,), {})("m.tflite"), type("B", (bytes,), {})(b"x"), 12, None,
], ids=["str-subclass", "bytes-subclass", "int", "None"])
def test_inputs_of_other_types_are_refused_without_tensorflow(flatlift, bad):
    with pytest.raises(ValueError, match="^filename parameter must be a string, GraphDef, or TFLite "
                                         "flatbuffer: <class '.*'>$") as e:
        LumetaOptimizer(bad)
    assert "os.PathLike" in e.value.__notes__[0]
    assert flatlift.made == []


@pytest.mark.parametrize("held", [bytearray(b"TFL3 model"), memoryview(b"TFL3 model")], ids=["bytearray", "memoryview"])
def test_a_model_in_a_bytearray_or_memoryview_is_taken_as_its_bytes(flatlift, held):
    LumetaOptimizer(held)
    (made,) = flatlift.made
    assert type(made.args[0]) is bytes and made.args[0] == b"TFL3 model"


def test_graph_def_input_is_checked_with_tensorflow(monkeypatch):
    graph_def = install_graph_def(monkeypatch)
    graphlift = install_importer(monkeypatch, "lumeta_oxa.graphlift", "Graphlift")
    plugins = [types.ModuleType("plugin")]
    d = LumetaOptimizer(graph_def(), user_ops=plugins)
    assert type(d.importer) is graphlift and d.importer.kwargs["user_ops"] is plugins
    sub = type("Sub", (graph_def,), {})
    with pytest.raises(ValueError, match="filename parameter must be a string"):
        LumetaOptimizer(sub())


@pytest.mark.parametrize("option, value, error", [
    ("input_type", "INT8", ValueError), ("input_type", None, TypeError), ("output_type", "int16", ValueError),
    ("output_type", 8, TypeError),
])
def test_unknown_io_types_are_refused_before_anything_runs(flatlift, option, value, error):
    """A str the option does not take is a ValueError, a value that is no str a TypeError."""
    with pytest.raises(error, match=f"^{option} must be one of \"none\", .*not {value!r}$"):
        LumetaOptimizer("m.tflite", **{option: value})
    assert flatlift.made == []


@pytest.mark.parametrize("importer_class, parameter, option, value, error", [
    ("protolift.Protolift", "input_format", "onnx_input_format", "banana", ValueError),
    ("protolift.Protolift", "input_format", "onnx_input_format", 1, TypeError),
    ("textlift.Textlift", "nnef_format", "nnef_format", "NCHW", ValueError),
    ("textlift.Textlift", "nnef_format", "nnef_format", None, TypeError),
])
def test_an_importer_refuses_a_layout_as_the_driver_does(importer_class, parameter, option, value, error):
    """The one check of the option, before the model is looked for, in the driver's words under the
    name of the importer's parameter."""
    module, cls = importer_class.split(".")
    with pytest.raises(error) as driver:
        LumetaOptimizer("missing.onnx" if module == "protolift" else "missing.nnef", **{option: value})
    with pytest.raises(error) as importer:
        getattr(importlib.import_module("lumeta_oxa." + module), cls)("missing", **{parameter: value})
    assert str(importer.value) == str(driver.value).replace(option, parameter, 1)
    assert str(importer.value).startswith(parameter + " must be one of ")


def test_every_io_type_with_a_meaning_constructs(flatlift):
    for v in ("none", "float32", "int8", "uint8"):
        d = LumetaOptimizer("m.tflite", input_type=v, output_type=v)
        assert (d.input_type, d.output_type) == (v, v)


@pytest.mark.parametrize("value, warns", [
    ("none", False), ("uint8", False), ("int8", True), ("float32", True), ("UINT8", True), (8, True),
    (None, True),
])
def test_activation_datatype_takes_any_value_and_says_when_it_changes_nothing(flatlift, capsys, value, warns):
    d = LumetaOptimizer("m.tflite", activation_datatype=value)
    assert d.activation_datatype == value
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("WARNING: ")]
    resembles = "; did you mean 'uint8'?" if value == "UINT8" else ""
    assert lines == ([f'WARNING: activation_datatype should be one of "none", "uint8", not {value!r}: '
                      f'it changes nothing: only "uint8" converts the activations{resembles}'] if warns else [])


@pytest.mark.parametrize("result, message", [
    ((1, 2), "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
])
def test_importer_result_must_hold_three_values(monkeypatch, result, message):
    block_module(monkeypatch, "tensorflow")
    install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift", result=result)
    with pytest.raises(ValueError) as err:
        LumetaOptimizer("m.tflite")
    assert str(err.value) == message


def test_importer_may_return_a_networkx_graph(monkeypatch):
    nx = pytest.importorskip("networkx")
    g = nx.DiGraph()
    g.add_node("i", op="external", output_shape=[1])
    g.add_node("c", op="constant", output_shape=[1], np_tensor=np.ones(1, np.float32))
    install_importer(monkeypatch, "lumeta_oxa.flatlift", "Flatlift", result=(g, ["i"], ["c"]))
    d = LumetaOptimizer("m.tflite")
    assert isinstance(d.dz_nx_graph, _core.NxGraph) and list(d.tensor_dict) == ["c"]


@pytest.mark.parametrize("values, fmt_in, fmt_out, expected", [
    ([1, 224, 224, 3], "nhwc", "nchw", [1, 3, 224, 224]),
    ([1, 3, 224, 224], "NCHW", "nhwc", [1, 224, 224, 3]),
    (list("abcde"), "nhwc", "nchw", list("adbce")),
    ((1, 2, 3, 4), "nhwc", "NHWC", [1, 2, 3, 4]),
    ([1, 2, 3, 4], "hwc", "nhw", [4, 1, 2, 4]),     # a missing letter addresses the last entry
])
def test_convert_format(values, fmt_in, fmt_out, expected):
    before = list(values)
    out = convert_format(values, fmt_in, fmt_out)
    assert out == expected and list(values) == before and out is not values


def test_convert_format_index_errors():
    with pytest.raises(IndexError):
        convert_format([1, 2, 3], "nhwc", "nchw")   # "c" lies at position 3
    with pytest.raises(IndexError):
        convert_format([], "nhwc", "nchw")


def test_print_network_prints_in_topological_order_and_waits_per_node(monkeypatch, capsys):
    d = LumetaOptimizer.__new__(LumetaOptimizer)
    d.dz_nx_graph, d.tensor_dict = small_graph(), _core.TensorDict()
    d.populate_tensors()
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n" * 3))
    d.print_network()
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line in ("input", "w", "out")] == ["input", "w", "out"]
    assert "[0. 1. 2. 3.]" in out
    assert sys.stdin.read() == ""                    # one line read per printed node

    monkeypatch.setattr(sys, "stdin", io.StringIO("\n" * 3))
    d.print_network(False, False)
    out = capsys.readouterr().out
    assert "w\n" not in out and "[0. 1. 2. 3.]" not in out
    assert sys.stdin.read() == "\n"                  # the constant was neither printed nor awaited

    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    with pytest.raises(EOFError):
        d.print_network()
