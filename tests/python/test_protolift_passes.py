"""The clean-up passes of the ONNX importer, each run alone on a small graph built by hand; each
pattern has its negative twins, and every pass leaves a sound graph."""
import numpy as np
import pytest
from onnx import helper

from lumeta_oxa import _core
from lumeta_oxa.protolift import Protolift

F32 = np.dtype("float32")


def empty_importer(outputs=()):
    p = Protolift(helper.make_model(helper.make_graph([], "g", [], [])).SerializeToString())
    p.output_names = list(outputs)
    return p


def add(p, name, op, preds=(), **attrs):
    attrs.setdefault("datatype", F32)
    attrs.setdefault("format", "none")
    p.nxgraph.add_node(name, op=op, **attrs)
    for q in preds:
        p.nxgraph.add_edge(q, name)


def ext(p, name, shape, fmt="none"):
    add(p, name, "external", output_shape=list(shape), format=fmt)


def constant(p, name, array, **attrs):
    array = np.asarray(array)
    add(p, name, "constant", output_shape=list(array.shape), np_tensor=array, **attrs)


def sound(p):
    assert _core._testing.validate_graph(p.nxgraph, p.output_names) == []


def nodes(p):
    return {n: dict(d) for n, d in p.nxgraph.nodes(data=True)}


def snapshot(p):
    """Nodes, keys, values (arrays as lists) and edges, for "nothing changed" checks."""
    def plain(v):
        return (str(v.dtype), v.tolist()) if isinstance(v, np.ndarray) else v
    return ([(n, [(k, plain(v)) for k, v in d.items()]) for n, d in p.nxgraph.nodes(data=True)],
            [(n, list(p.nxgraph.successors(n))) for n in p.nxgraph], list(p.output_names))


# ---- back_propagate_format ----

def test_labels_flow_from_consumers_to_producers():
    p = empty_importer(["c"])
    ext(p, "i", [1, 3, 4, 4])
    add(p, "r", "relu", ["i"], x="i", output_shape=[1, 3, 4, 4])
    add(p, "c", "conv", ["r"], input="r", format="nchw", output_shape=[1, 3, 4, 4])
    p.back_propagate_format()
    assert p.nxgraph.nodes["r"]["format"] == "nchw"
    assert p.nxgraph.nodes["i"]["format"] == "none"  # r's own producer was "none" when r was visited


@pytest.mark.parametrize("axes, label, expect", [([0, 2, 3, 1], "nhwc", "nchw"), ([0, 3, 1, 2], "nchw", "nhwc")])
def test_a_transpose_hands_back_its_label_read_through_its_axes(axes, label, expect):
    p = empty_importer(["t"])
    ext(p, "i", [1, 2, 3, 4])
    add(p, "t", "transpose", ["i"], input="i", axes=axes, format=label, output_shape=[1, 2, 3, 4])
    p.back_propagate_format()
    assert p.nxgraph.nodes["i"]["format"] == expect


def test_binary_labels_pass_only_through_a_labelled_x():
    p = empty_importer(["a"])
    ext(p, "u", [1, 2, 2, 2], fmt="nhwc")
    ext(p, "v", [1, 2, 2, 2])
    add(p, "a", "add", ["u", "v"], x="u", y="v", format="nchw", output_shape=[1, 2, 2, 2])
    p.back_propagate_format()
    assert (p.nxgraph.nodes["u"]["format"], p.nxgraph.nodes["v"]["format"]) == ("nchw", "none")


# ---- The pattern fusions: one table per pass, each firing row with twins its guards stop ----

def run_row(outputs, build, clean, fires, check=None, step=None):
    """Builds the row's graph, runs the clean-up pass `clean` and checks that it changed the graph
    (then `check`), or left it exactly as it was, and recorded so (its named step, or `step`, fired,
    or not); either way the graph stays sound."""
    from lumeta_oxa import _core
    p = empty_importer(outputs)
    build(p)
    before = snapshot(p)
    _core.reset_step_counts()
    getattr(p, clean)()
    assert (_core.step_counts()[step or "onnx:" + clean][0] > 0) == fires
    if fires:
        assert snapshot(p) != before
        check(p)
    else:
        assert snapshot(p) == before
    sound(p)


def pad_graph(p, value=0.0, head=(0, 0, 1, 1), tail=(0, 0, 2, 2), reads="input", output=False, reader=False,
              zero=None, input_scale=0.1):
    """`zero`: the pad and its input hold int8 codes of that zero point (its fill `value` a code), the pad at
    scale 0.1, the input at `input_scale`."""
    ext(p, "i", [1, 3, 8, 8])
    constant(p, "w", np.zeros([4, 3, 3, 3], np.float32))
    codes = {} if zero is None else dict(datatype=np.int8, quant_scale=np.array([0.1], np.float32),
                                         zero_point=np.array([zero], np.int8), quant_axis=0)
    if codes:
        p.nxgraph.nodes["i"].update(codes, quant_scale=np.array([input_scale], np.float32))
    add(p, "pad", "pad", ["i"], input="i", head=list(head), tail=list(tail), value=value, output_shape=[1, 3, 11, 11],
        **codes)
    keys = {"input": "pad", "filter": "w"} if reads == "input" else {"input": "i", "filter": "pad"}
    add(p, "conv", "conv", ["pad", "w"] if reads == "input" else ["i", "pad"], head=[0, 1], tail=[0, 1],
        output_shape=[1, 4, 9, 9], groups=1, **keys)
    if output:
        p.output_names = p.output_names + ["pad"]
    if reader:
        add(p, "r", "relu", ["pad"], x="pad", output_shape=[1, 3, 11, 11])
        p.output_names = p.output_names + ["r"]


def folded_pad(p):
    c = p.nxgraph.nodes["conv"]
    assert (c["head"], c["tail"], c["input"]) == ([1, 2], [2, 3], "i")
    assert "pad" not in p.nxgraph


@pytest.mark.parametrize("kwargs, fires", [
    pytest.param({}, True, id="zero_pad_folds"),
    pytest.param(dict(value=1.0), False, id="fill_the_convolution_cannot_express"),
    pytest.param(dict(head=(0, 1, 1, 1)), False, id="channel_padding"),
    pytest.param(dict(tail=(1, 0, 2, 2)), False, id="batch_padding"),
    pytest.param(dict(output=True), False, id="pad_is_a_graph_output"),
    pytest.param(dict(reader=True), False, id="pad_read_by_two_nodes"),
    pytest.param(dict(reads="filter"), False, id="pad_read_as_the_filter"),
    # codes: a real 0 is the zero point's code, and code 0 is another value
    pytest.param(dict(value=3, zero=3), True, id="codes_padded_with_their_zero_point_fold"),
    pytest.param(dict(value=0, zero=3), False, id="codes_padded_with_code_0"),
    # a pad quantised otherwise than its input re-quantises it, which the convolution's padding would not
    pytest.param(dict(value=3, zero=3, input_scale=0.2), False, id="codes_padded_at_another_scale"),
])
def test_clean_pad(kwargs, fires):
    run_row(["conv"], lambda p: pad_graph(p, **kwargs), "clean_pad", fires, folded_pad)


def clip_graph(p, lo, hi):
    ext(p, "i", [1, 4])
    constant(p, "lo", lo)
    constant(p, "hi", hi)
    add(p, "c", "clip", ["i", "lo", "hi"], input="i", min="lo", max="hi", output_shape=[1, 4])


def made(op):
    def check(p):
        c = p.nxgraph.nodes["c"]
        assert c["op"] == op and c["x"] == "i" and not {"input", "min", "max"} & set(c)
        assert list(p.nxgraph.predecessors("c")) == ["i"]
    return check


@pytest.mark.parametrize("lo, hi, op", [
    pytest.param([0.0], [6.0], "relu6", id="zero_and_six"),
    pytest.param(0.0, 6.0, "relu6", id="scalar_shapes"),
    # an open upper bound is the translator's infinity
    pytest.param([0.0], [np.inf], "relu", id="zero_and_open"),
    pytest.param([[0.0]], [[6.0]], None, id="shapes_of_two_axes"),
    pytest.param([0.0], [6.5], None, id="another_maximum"),
    pytest.param([0.0], [3.4e38], None, id="largest_float_maximum"),
    pytest.param([0.5], [6.0], None, id="another_minimum"),
    pytest.param([-np.inf], [np.inf], None, id="both_open"),
])
def test_clean_clip_to_relu6(lo, hi, op):
    lo, hi = np.array(lo, np.float32), np.array(hi, np.float32)
    run_row(["c"], lambda p: clip_graph(p, lo, hi), "clean_clip_to_relu6", op is not None, op and made(op))


def upsample_chain(p, repeat=(2, 2), factor=(2, 2), broadcast=True, extra_reader=False, label="nchw"):
    """src [1, 8, 10, 10] -> [1, 8, 10, 1, 10, 1] -> dequant -> times ones repeating rows and columns
    `repeat` times -> reshape to `factor` times the height and width -> quant."""
    ext(p, "src", [1, 8, 10, 10], fmt=label)
    add(p, "r1", "reshape", ["src"], input="src", output_shape=[1, 8, 10, 1, 10, 1])
    add(p, "dq", "dequant", ["r1"], x="r1", output_shape=[1, 8, 10, 1, 10, 1], quant_scale=np.array([0.5], np.float32),
        zero_point=np.array([3], np.uint8), quant_axis=0)
    # Expand's ones carry the broadcast mark; other ones (an input's multiplier) do not
    marks = dict(broadcast_ones=True) if broadcast else {}
    tiled = [1, 8, 10, repeat[0], 10, repeat[1]]
    constant(p, "e_lx_ones", np.ones(tiled, np.float32), **marks)
    add(p, "m", "mul", ["dq", "e_lx_ones"], x="dq", y="e_lx_ones", output_shape=tiled)
    out = [1, 8, 10 * factor[0], 10 * factor[1]]
    add(p, "r2", "reshape", ["m"], input="m", output_shape=out)
    add(p, "q", "quant", ["r2"], x="r2", output_shape=out, quant_scale=np.array([0.5], np.float32),
        zero_point=np.array([3], np.uint8), quant_axis=0)
    if extra_reader:
        add(p, "other", "relu", ["m"], x="m", output_shape=tiled)
        p.output_names = p.output_names + ["other"]


def made_resize(p):
    q = p.nxgraph.nodes["q"]
    assert (q["op"], q["input"], q["mode"], q["align_corners"], q["half_pixel_centers"], q["format"]) == \
        ("resize", "src", 0, False, False, "nchw")
    assert "x" not in q and q["quant_axis"] == 0
    assert not {"r1", "dq", "m", "r2"} & set(p.nxgraph)


@pytest.mark.parametrize("kwargs, fires", [
    pytest.param({}, True, id="upsampling_by_two_becomes_one_resize"),
    pytest.param(dict(repeat=(3, 1), factor=(3, 1)), True, id="whole_factors_of_their_own_per_axis"),
    # the resize is an NCHW node whatever its source's label
    pytest.param(dict(label="none"), True, id="unlabelled_source"),
    pytest.param(dict(factor=(3, 3)), False, id="reshape_to_another_factor"),
    # ones that tile rows (or columns) alone, reshaped as if both were doubled
    pytest.param(dict(repeat=(4, 1)), False, id="rows_tiled_four_times"),
    pytest.param(dict(repeat=(1, 4)), False, id="columns_tiled_four_times"),
    pytest.param(dict(broadcast=False), False, id="ones_the_importer_did_not_make"),
    pytest.param(dict(extra_reader=True), False, id="inner_node_with_another_reader"),
])
def test_clean_expand_mul_to_resize_quant(kwargs, fires):
    run_row(["q"], lambda p: upsample_chain(p, **kwargs), "clean_expand_mul_to_resize_quant", fires, made_resize)


# ---- clean_nchw_to_nhwc and clean_transpose ----

def conv_relu(p):
    """data -> c1 (conv, nchw) -> r1 (relu, nchw) -> out"""
    ext(p, "data", [1, 3, 224, 224])
    constant(p, "w", np.zeros([16, 3, 3, 3], np.float32))
    add(p, "c1", "conv", ["data", "w"], input="data", filter="w", format="nchw", output_shape=[1, 16, 112, 112],
        groups=1, head=[1, 1], tail=[1, 1], stride=[2, 2], dilation=[1, 1])
    add(p, "r1", "relu", ["c1"], x="c1", format="nchw", output_shape=[1, 16, 112, 112])


def test_conversion_puts_transposes_around_each_node_and_the_clean_up_cancels_them():
    p = empty_importer(["r1"])
    conv_relu(p)
    p.clean_nchw_to_nhwc()
    d = nodes(p)
    pre, post = d["c1_pre_nchw_transpose_lx_input"], d["c1_post_nchw_transpose_lx"]
    assert (pre["input"], pre["axes"], pre["output_shape"]) == ("data", [0, 2, 3, 1], [1, 224, 224, 3])
    assert (post["input"], post["axes"], post["format"], post["output_shape"]) == \
        ("c1", [0, 3, 1, 2], "nchw", [1, 16, 112, 112])
    assert d["c1"]["output_shape"] == [1, 112, 112, 16] and d["c1"]["input"] == "c1_pre_nchw_transpose_lx_input"
    assert d["r1_pre_nchw_transpose_lx_x"]["input"] == "c1_post_nchw_transpose_lx"
    sound(p)
    _core.reset_step_counts()
    p.clean_transpose()
    # Each records what it did: the pair that cancelled, and the input that took the layout its one
    # reader moved it to, under a step of its own.
    counts = _core.step_counts()
    assert counts["onnx:clean_transpose"] == (1, 0) and counts["onnx_fold:transposed_input"] == (1, 0)
    d = nodes(p)
    assert not [n for n in d if d[n]["op"] == "transpose" and n != "r1_post_nchw_transpose_lx"]
    assert d["data"]["output_shape"] == [1, 224, 224, 3]
    assert d["c1"]["input"] == "data" and d["r1"]["x"] == "c1"
    p.prune_graph()
    assert sorted(p.nxgraph) == ["c1", "data", "r1", "w"]
    sound(p)


def test_conversion_remaps_layout_parameters_and_the_nodes_own_value():
    p = empty_importer(["cat", "rs", "rk"])
    ext(p, "a", [1, 2, 4, 4], fmt="nchw")
    ext(p, "b", [1, 3, 4, 4], fmt="nchw")
    add(p, "cat", "concat", ["a", "b"], values=["a", "b", "a"], axis=1, format="nchw", output_shape=[1, 7, 4, 4])
    add(p, "s", "slice", ["a"], input="a", axes=[1, 2], begin=[0, 1, 2, 3], end=[1, 2, 3, 4], strides=[1, 1, 1],
        format="nchw", output_shape=[1, 1, 1, 1], quant_scale=np.array([1.0], np.float32),
        zero_point=np.array([0], np.int8), quant_axis=1)
    value = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    constant(p, "k", value, format="nchw")
    # (readers in the model's order, which read the transposes back to NCHW)
    add(p, "rs", "reshape", ["s"], input="s", format="none", output_shape=[1, 1])
    add(p, "rk", "reshape", ["k"], input="k", format="none", output_shape=[1, 24])
    p.clean_nchw_to_nhwc()
    d = nodes(p)
    assert d["cat"]["axis"] == 3
    assert d["cat"]["values"] == ["cat_pre_nchw_transpose_lx_values0", "cat_pre_nchw_transpose_lx_values1",
                                  "cat_pre_nchw_transpose_lx_values2"]
    s = d["s"]
    assert (s["axes"], s["begin"], s["end"], s["strides"], s["quant_axis"]) == \
        ([1, 3], [0, 2, 3, 1], [1, 3, 4, 2], [1, 1, 1], 3)
    # (the transpose after it gives the model's NCHW order again, and the quantisation axis with it)
    assert d["s_post_nchw_transpose_lx"]["quant_axis"] == 1
    # A converted constant holds its value in the order of its shape.
    np.testing.assert_array_equal(d["k"]["np_tensor"], value.transpose(0, 2, 3, 1))
    assert d["k"]["output_shape"] == [1, 3, 4, 2]
    np.testing.assert_array_equal(d["k_post_nchw_transpose_lx"]["np_tensor"], value)
    assert d["rs"]["input"] == "s_post_nchw_transpose_lx" and d["rk"]["input"] == "k_post_nchw_transpose_lx"
    sound(p)


def test_every_reader_follows_the_converted_node():
    """Readers under keys other than x, y, input and values (a matmul's A) read the post-transpose."""
    p = empty_importer(["mm"])
    ext(p, "i", [1, 2, 3, 3], fmt="nchw")
    add(p, "r", "relu", ["i"], x="i", format="nchw", output_shape=[1, 2, 3, 3])
    constant(p, "B", np.zeros([3, 4], np.float32))
    add(p, "mm", "matmul", ["r", "B"], A="r", B="B", transposeA=False, transposeB=False, output_shape=[1, 2, 3, 4])
    p.clean_nchw_to_nhwc()
    assert p.nxgraph.nodes["mm"]["A"] == "r_post_nchw_transpose_lx"
    sound(p)


def test_one_producer_in_two_slots_gets_two_pre_transposes():
    p = empty_importer(["m"])
    ext(p, "i", [1, 2, 3, 3])
    add(p, "m", "mul", ["i"], x="i", y="i", format="nchw", output_shape=[1, 2, 3, 3])
    p.clean_nchw_to_nhwc()
    d = nodes(p)
    assert (d["m"]["x"], d["m"]["y"]) == ("m_pre_nchw_transpose_lx_x", "m_pre_nchw_transpose_lx_y")
    assert "m" not in p.nxgraph.successors("i")
    sound(p)
    p.clean_transpose()  # both pre-transposes share axes: folded into the input
    d = nodes(p)
    assert (d["m"]["x"], d["m"]["y"], d["i"]["output_shape"]) == ("i", "i", [1, 3, 3, 2])
    sound(p)


def transposes(p, *axes_list, src_shape=(1, 2, 3, 4)):
    ext(p, "i", list(src_shape))
    prev = "i"
    for k, axes in enumerate(axes_list):
        add(p, f"t{k}", "transpose", [prev], input=prev, axes=list(axes), output_shape=list(src_shape))
        prev = f"t{k}"
    return prev


@pytest.mark.parametrize("chain, left", [
    ([[0, 2, 3, 1], [0, 2, 3, 1]], ["t0", "t1"]),                       # compose to [0, 3, 1, 2]
    ([[0, 1, 2, 3]], ["t0"]),                                           # an identity on its own stays
    ([[0, 3, 1, 2], [0, 2, 3, 1], [0, 3, 1, 2]], ["t2"]),                # the first pair goes
])
def test_cancelling_pairs(chain, left):
    p = empty_importer()
    last = transposes(p, *chain)
    add(p, "r", "relu", [last], x=last, output_shape=[1, 2, 3, 4])
    add(p, "keep", "relu", ["i"], x="i", output_shape=[1, 2, 3, 4])  # the input is not read by transposes alone
    p.output_names = ["r", "keep"]
    p.clean_transpose()
    assert sorted(n for n in p.nxgraph if n.startswith("t")) == left
    sound(p)


@pytest.mark.parametrize("other_reader", [False, True])
def test_a_cancelled_output_keeps_its_name(other_reader):
    p = empty_importer(["t1"])
    ext(p, "x", [1, 2, 3, 4])
    p.input_names = ["x"]
    add(p, "a", "relu", ["x"], x="x", output_shape=[1, 2, 3, 4])
    add(p, "t0", "transpose", ["a"], input="a", axes=[0, 3, 1, 2], output_shape=[1, 4, 2, 3])
    add(p, "t1", "transpose", ["t0"], input="t0", axes=[0, 2, 3, 1], output_shape=[1, 2, 3, 4])
    add(p, "c", "sigmoid", ["t1"], x="t1", output_shape=[1, 2, 3, 4])
    p.output_names = ["t1", "c"]
    if other_reader:
        add(p, "o", "tanh", ["a"], x="a", output_shape=[1, 2, 3, 4])
        p.output_names = ["t1", "c", "o"]
    p.clean_transpose()
    # the value the pair read takes the output's name, for every reader of it
    assert p.output_names == (["t1", "c", "o"] if other_reader else ["t1", "c"])
    assert p.nxgraph.nodes["t1"]["op"] == "relu" and p.nxgraph.nodes["c"]["x"] == "t1"
    assert "a" not in p.nxgraph and (not other_reader or p.nxgraph.nodes["o"]["x"] == "t1")
    assert p.input_names == ["x"]
    sound(p)


def test_a_graph_input_keeps_its_name_before_a_pair_that_cancels_to_an_output():
    """x -> t0 -> t1 (the pair cancels; t1 an output a sigmoid reads): the pair stays, so that the
    input keeps the model's name; the input takes t0's layout (every reader of it is t0)."""
    p = empty_importer(["t1"])
    ext(p, "x", [1, 2, 3, 4])
    p.input_names = ["x"]
    add(p, "t0", "transpose", ["x"], input="x", axes=[0, 3, 1, 2], output_shape=[1, 4, 2, 3])
    add(p, "t1", "transpose", ["t0"], input="t0", axes=[0, 2, 3, 1], output_shape=[1, 2, 3, 4])
    add(p, "c", "sigmoid", ["t1"], x="t1", output_shape=[1, 2, 3, 4])
    p.output_names = ["t1", "c"]
    p.clean_transpose()
    assert p.input_names == ["x"] and p.output_names == ["t1", "c"]
    assert p.nxgraph.nodes["x"]["output_shape"] == [1, 4, 2, 3]
    assert p.nxgraph.nodes["t1"]["input"] == "x" and p.nxgraph.nodes["c"]["x"] == "t1"
    sound(p)


def transposed_input(p, second_reader):
    ext(p, "x", [1, 2, 3, 4])
    add(p, "t0", "transpose", ["x"], input="x", axes=[0, 2, 3, 1], output_shape=[1, 3, 4, 2])
    if second_reader:
        add(p, "t1", "transpose", ["x"], input="x", axes=[0, 3, 1, 2], output_shape=[1, 4, 2, 3])
        p.output_names = p.output_names + ["t1"]


def folded_into_the_input(p):
    assert p.output_names == ["x"] and p.nxgraph.nodes["x"]["output_shape"] == [1, 3, 4, 2]


@pytest.mark.parametrize("second_reader, fires", [
    pytest.param(False, True, id="output_transpose_of_an_input_is_named_by_the_input"),
    pytest.param(True, False, id="input_read_by_different_transposes"),
])
def test_clean_transpose_folds_into_an_input(second_reader, fires):
    run_row(["t0"], lambda p: transposed_input(p, second_reader), "clean_transpose", fires, folded_into_the_input,
            step="onnx_fold:transposed_input")


# ---- clean_filters, clean_reduce_ops, clean_params ----

@pytest.mark.parametrize("groups, shape, quant_axis, out_shape, out_axis", [
    (1, [6, 2, 3, 5], 0, [3, 5, 2, 6], 3),
    (3, [6, 2, 3, 3], 0, [3, 3, 6, 2], 2),   # grouped
    (1, [6, 2, 3, 5], None, [3, 5, 2, 6], None),
])
def test_filters_take_the_systems_order(groups, shape, quant_axis, out_shape, out_axis):
    """Each convolution reads its filter in its own order; a filter two convolutions share is
    rearranged once when they want the same order, and a convolution that wants another order
    gets a rearranged copy."""
    p = empty_importer(["c", "c2", "c3"])
    ext(p, "i", [1, 6, 8, 8])
    w = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    extra = {} if quant_axis is None else dict(quant_axis=quant_axis)
    constant(p, "w", w, **extra)
    add(p, "c", "conv", ["i", "w"], input="i", filter="w", groups=groups, output_shape=[1, 6, 8, 8])
    add(p, "c2", "conv", ["i", "w"], input="i", filter="w", groups=groups, output_shape=[1, 6, 8, 8])
    add(p, "c3", "conv", ["i", "w"], input="i", filter="w", groups=1 if groups != 1 else 3, output_shape=[1, 6, 8, 8])
    p.clean_filters()
    d = nodes(p)
    assert d["c"]["filter"] == d["c2"]["filter"] != d["c3"]["filter"]
    for conv in ("c", "c2", "c3"):
        f = d[d[conv]["filter"]]
        perm = [2, 3, 1, 0] if d[conv]["groups"] == 1 else [2, 3, 0, 1]
        np.testing.assert_array_equal(f["np_tensor"], w.transpose(perm))
        assert f["output_shape"] == list(w.transpose(perm).shape)
        assert f.get("quant_axis") == (None if quant_axis is None else perm.index(quant_axis))
    f = d[d["c"]["filter"]]
    assert f["output_shape"] == out_shape and f.get("quant_axis") == out_axis
    sound(p)


@pytest.mark.parametrize("other", ["add", "dequant"])
def test_a_filter_read_by_another_node_keeps_its_value_for_it(other):
    """A filter constant that an Add also reads (or a second dequant, as QDQ models share int8
    weights) is not rearranged under that reader."""
    p = empty_importer(["c", "o"])
    ext(p, "i", [1, 4, 8, 8])
    w = np.arange(8 * 4 * 3 * 3).reshape(8, 4, 3, 3).astype(np.int8 if other == "dequant" else np.float32)
    constant(p, "w", w)
    filt = "w"
    if other == "dequant":
        for dq in ("dq", "dq2"):
            add(p, dq, "dequant", ["w"], x="w", output_shape=[8, 4, 3, 3], quant_axis=0,
                quant_scale=np.ones(8, np.float32), zero_point=np.zeros(8, np.int8))
        filt = "dq"
        add(p, "o", "conv", ["i", "dq2"], input="i", filter="dq2", groups=1, output_shape=[1, 8, 6, 6])
    else:
        add(p, "o", "add", ["w", "w"], x="w", y="w", output_shape=[8, 4, 3, 3])
    add(p, "c", "conv", ["i", filt], input="i", filter=filt, groups=1, output_shape=[1, 8, 6, 6])
    p.clean_filters()
    d = nodes(p)
    source = lambda n: d[d[n]["x"]] if d[n]["op"] == "dequant" else d[n]  # noqa: E731
    np.testing.assert_array_equal(source(d["c"]["filter"])["np_tensor"], w.transpose(2, 3, 1, 0))
    if other == "dequant":
        # both convolutions want [kH, kW, in, out]: one rearranged int8 tensor serves them
        assert d[d["c"]["filter"]]["x"] == d[d["o"]["filter"]]["x"]
        assert d[d["c"]["filter"]]["quant_axis"] == d[d["o"]["filter"]]["quant_axis"] == 3
    else:
        np.testing.assert_array_equal(d["w"]["np_tensor"], w)
    sound(p)


def test_a_filter_behind_a_dequant_is_transposed_with_its_constant():
    p = empty_importer(["c"])
    ext(p, "i", [1, 4, 8, 8])
    constant(p, "wq", np.zeros([8, 4, 3, 3], np.int8))
    add(p, "dq", "dequant", ["wq"], x="wq", output_shape=[8, 4, 3, 3], quant_axis=0,
        quant_scale=np.ones(8, np.float32), zero_point=np.zeros(8, np.int8))
    add(p, "c", "conv", ["i", "dq"], input="i", filter="dq", groups=1, output_shape=[1, 8, 8, 8])
    p.clean_filters()
    assert p.nxgraph.nodes["wq"]["output_shape"] == p.nxgraph.nodes["dq"]["output_shape"] == [3, 3, 4, 8]
    assert p.nxgraph.nodes["dq"]["quant_axis"] == 3


def test_a_computed_filter_is_refused():
    p = empty_importer(["c"])
    ext(p, "i", [1, 4, 8, 8])
    add(p, "f", "relu", ["i"], x="i", output_shape=[8, 4, 3, 3])
    add(p, "c", "conv", ["i", "f"], input="i", filter="f", groups=1, output_shape=[1, 8, 8, 8])
    with pytest.raises(ValueError, match="^Unable to transpose quantized filter.$"):
        p.clean_filters()


def test_a_kept_dims_mean_is_split_into_mean_and_reshape():
    p = empty_importer(["m"])
    ext(p, "i", [1, 7, 7, 64])
    add(p, "m", "mean_reduce", ["i"], input="i", axes=[1, 2], keep_dims=True, format="nhwc", output_shape=[1, 1, 1, 64])
    add(p, "n", "mean_reduce", ["i"], input="i", axes=[1, 2], keep_dims=False, output_shape=[1, 64])
    add(p, "r", "relu", ["m"], x="m", output_shape=[1, 1, 1, 64])
    p.output_names = ["r", "n"]
    p.clean_reduce_ops()
    d = nodes(p)
    mean = d["m_mean_reduction_lx"]
    assert (mean["output_shape"], mean["format"], "keep_dims" in mean) == ([1, 64], "none", False)
    assert d["m"] == {"op": "reshape", "input": "m_mean_reduction_lx", "datatype": F32, "format": "nhwc",
                      "output_shape": [1, 1, 1, 64]}
    assert list(p.nxgraph.predecessors("r")) == ["m"] and d["r"]["x"] == "m"
    assert "keep_dims" not in d["n"] and d["n"]["output_shape"] == [1, 64]
    sound(p)


def test_window_parameters_widen_by_layout():
    p = empty_importer()
    ext(p, "i", [1, 8, 8, 4])
    add(p, "c", "conv", ["i"], input="i", format="nhwc", head=[1, 2], tail=[3, 4], stride=[2, 2], output_shape=[1, 4, 4, 4])
    add(p, "mp", "max_pool", ["i"], input="i", format="nhwc", size=[2, 2], stride=[2, 2], output_shape=[1, 4, 4, 4])
    add(p, "ap", "avg_pool", ["i"], input="i", format="none", size=[2, 2], stride=[2, 2], head=[0, 0],
        tail=[0, 0], output_shape=[1, 4, 4, 4])
    p.clean_params()
    d = nodes(p)
    assert (d["c"]["head"], d["c"]["tail"], d["c"]["stride"]) == ([0, 1, 2, 0], [0, 3, 4, 0], [2, 2])
    assert (d["mp"]["size"], d["mp"]["stride"], "head" in d["mp"]) == ([1, 2, 2, 1], [1, 2, 2, 1], False)
    assert (d["ap"]["size"], d["ap"]["head"]) == ([2, 2], [0, 0])


# ---- clean_constants, clean_quant_dequant, find_subgraph_inputs, prune_graph ----

def test_folded_nodes_become_bare_constants():
    p = empty_importer(["r"])
    constant(p, "c", np.ones([2, 3], np.float32), extra="kept")
    add(p, "r", "reshape", ["c"], input="c", output_shape=[3, 2], np_tensor=np.ones([3, 2], np.float32),
        quant_scale=np.array([1.0]), zero_point=np.array([0]), quant_axis=0)
    p.clean_constants()
    assert set(p.nxgraph.nodes["r"]) == {"op", "datatype", "format", "output_shape", "np_tensor",
                                         "quant_scale", "zero_point", "quant_axis"}
    assert p.nxgraph.nodes["r"]["op"] == "constant" and list(p.nxgraph.predecessors("r")) == []
    assert p.nxgraph.nodes["c"]["extra"] == "kept"
    p.prune_graph()
    assert list(p.nxgraph) == ["r"]
    sound(p)


@pytest.mark.parametrize("axis, producer_has, expect_dq, expect_producer", [
    (1, False, 0, 0),
    (3, False, 3, 3),
    (1, True, 0, 2),
])
def test_dequant_axes_and_parameters(axis, producer_has, expect_dq, expect_producer):
    p = empty_importer(["dq"])
    extra = dict(quant_scale=np.array([2.0]), zero_point=np.array([1]), quant_axis=2) if producer_has else {}
    constant(p, "w", np.zeros([4, 4], np.int8), **extra)
    scale = np.array([0.5], np.float32)
    add(p, "dq", "dequant", ["w"], x="w", quant_scale=scale, zero_point=np.array([0], np.int8), quant_axis=axis,
        output_shape=[4, 4])
    add(p, "q", "quant", ["dq"], x="dq", quant_axis=1, output_shape=[4, 4], quant_scale=scale, zero_point=np.array([0]))
    p.clean_quant_dequant()
    assert p.nxgraph.nodes["dq"]["quant_axis"] == expect_dq
    assert p.nxgraph.nodes["w"]["quant_axis"] == expect_producer
    assert p.nxgraph.nodes["q"]["quant_axis"] == 0
    if not producer_has:
        w_scale = p.nxgraph.nodes["w"]["quant_scale"]
        np.testing.assert_array_equal(w_scale, scale)
        # One table held once: not the array the caller may still change, shared with the dequantise.
        assert not np.shares_memory(w_scale, scale)
        assert np.shares_memory(w_scale, p.nxgraph.nodes["dq"]["quant_scale"])


def test_requested_inputs_become_graph_inputs():
    p = empty_importer(["r"])
    constant(p, "c", np.ones([2, 3], np.float32))
    add(p, "r", "relu", ["c"], x="c", output_shape=[2, 3])
    p.trim_input_names = ["c"]
    p.find_subgraph_inputs()
    assert p.input_names == ["c"]
    assert p.nxgraph.nodes["c"] == {"op": "external", "datatype": F32, "format": "none", "output_shape": [2, 3]}
    sound(p)


def test_prune_keeps_what_the_outputs_need():
    p = empty_importer(["b"])
    ext(p, "x", [1])
    add(p, "a", "relu", ["x"], x="x", output_shape=[1])
    add(p, "b", "relu", ["a"], x="a", output_shape=[1])
    add(p, "dead", "relu", ["x"], x="x", output_shape=[1])
    constant(p, "lonely", np.zeros(1, np.float32))
    p.prune_graph()
    assert list(p.nxgraph) == ["x", "a", "b"]
