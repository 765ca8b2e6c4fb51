"""The memory planner: block counts, liveness, the two placement heuristics, the statistics
lines and the memory-map image; a property test on random graphs against an independent
liveness oracle."""

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lumeta_oxa import _core, packforge
from fake_driver import FakeDriver


def plan(graph, outputs, opt_map=True, save_map=None, save_layers=()):
    ex = packforge.LumetaExporter(FakeDriver(graph, outputs=outputs), "m")
    return ex.memory_map(graph, 1024, opt_map, save_map, list(save_layers))


def offset_blocks(graph):
    return math.ceil((len(graph) + 1) * 128 / 1024)


def starts(graph):
    off = offset_blocks(graph)
    return {n: d["block"] - off for n, d in graph.nodes(data=True) if "block" in d}


def chain(sizes, extra=None):
    """Layers L0 -> L1 -> ... with float32 outputs of sizes[i] * 256 elements (sizes[i] blocks)."""
    g = _core.NxGraph()
    for i, n in enumerate(sizes):
        attrs = dict(op="external") if i == 0 else dict(op="relu", x=f"L{i - 1}")
        g.add_node(f"L{i}", output_shape=[1, n * 256], **attrs, **(extra or {}).get(i, {}))
        if i:
            g.add_edge(f"L{i - 1}", f"L{i}")
    return g


def test_worked_example_statistics_and_blocks(capsys):
    g = chain([4, 2, 3])
    assert plan(g, ["L2"]) == 6
    assert capsys.readouterr().out.splitlines() == [
        "Used Greedy Planning", "Max Blocks: 9 blocks of 1024 bytes (every output in blocks of its own)",
        "Min Blocks: 6 blocks of 1024 bytes (the most live at one step)",
        "Current Blocks: 6 blocks of 1024 bytes (this plan)",
        "Memory Saved: 33.33 % of Max Blocks", "Percent Above Min: 0.00 % above Min Blocks"]
    assert starts(g) == {"L0": 0, "L1": 4, "L2": 0}
    assert g.nodes["L0"]["block"] == 1  # one header block for 3 nodes


def test_placement_heuristics_on_the_worked_example():
    ex = packforge.LumetaExporter(FakeDriver(_core.NxGraph()), "m")
    steps = [["A"], ["B", "A"], ["C", "B"]]
    blocks = {"A": 4, "B": 2, "C": 3}
    assert list(ex.greedy_step_map(steps, blocks, 9).items()) == [("A", 0), ("B", 4), ("C", 0)]
    assert list(ex.largest_first_map(steps, blocks, 9).items()) == [("A", 0), ("C", 0), ("B", 4)]
    # Below the bound a pass that can place nothing is an error, never an endless loop.
    with pytest.raises(ValueError):
        ex.greedy_step_map([["A", "B"]], {"A": 4, "B": 4}, 5)
    with pytest.raises(ValueError):
        ex.largest_first_map([["A", "B"]], {"A": 4, "B": 4}, 5)


@pytest.mark.parametrize("heuristic", ["greedy_step_map", "largest_first_map"])
@pytest.mark.parametrize("steps, blocks, placed", [
    # A is left out of the middle step but read again after it: B must not take its blocks there.
    ([["A"], ["B"], ["A", "B", "C"]], {"A": 2, "B": 3, "C": 2}, {"A", "B", "C"}),
    # A layer with blocks that no step lists is live nowhere: it is not placed.
    ([["A"], ["B", "A"]], {"A": 2, "B": 1, "idle": 5}, {"A", "B"}),
])
def test_placement_keeps_the_layers_of_a_step_apart(heuristic, steps, blocks, placed):
    ex = packforge.LumetaExporter(FakeDriver(_core.NxGraph()), "m")
    got = getattr(ex, heuristic)(steps, blocks, sum(blocks.values()))
    assert set(got) == placed
    for step in steps:
        taken = [(got[l], got[l] + blocks[l]) for l in dict.fromkeys(step)]
        for i, (a0, a1) in enumerate(taken):
            for b0, b1 in taken[i + 1:]:
                assert a1 <= b0 or b1 <= a0, (step, got)


def test_planning_off_places_every_layer_after_the_last(capsys):
    g = chain([1, 2, 3])
    assert plan(g, ["L2"], opt_map=False) == 6
    assert capsys.readouterr().out == ""
    assert starts(g) == {"L0": 0, "L1": 1, "L2": 3}


@pytest.mark.parametrize("shape, message", [
    ([1, 0, 3], r"^The output of node bad is empty \(shape \[1, 0, 3\]\): the file cannot hold a tensor"),
    ([1, -1], "Found negative value for output shape in node bad. Check"),
])
def test_non_positive_shape_entries_are_refused(shape, message):
    g = chain([1])
    g.add_node("bad", op="relu", x="L0", output_shape=shape)
    with pytest.raises(ValueError, match=message):
        plan(g, ["bad"])
    assert "block" not in g.nodes["L0"]


def test_graph_without_layers(capsys):
    g = _core.NxGraph()
    g.add_node("c", op="constant", output_shape=[4])
    assert plan(g, ["c"]) == 0
    assert capsys.readouterr().out.splitlines()[1:] == [
        "Max Blocks: 0 blocks of 1024 bytes (every output in blocks of its own)",
        "Min Blocks: 0 blocks of 1024 bytes (the most live at one step)",
        "Current Blocks: 0 blocks of 1024 bytes (this plan)",
        "Memory Saved: 0.00 % of Max Blocks", "Percent Above Min: 0.00 % above Min Blocks"]
    assert "block" not in g.nodes["c"]


@pytest.mark.parametrize("dtype,blocks", [("int8", 1), ("uint8", 1), ("float32", 4), ("int16", 4),
                                          ("float64", 8), ("int64", 8)])
def test_block_counts_follow_the_element_size(dtype, blocks):
    g = chain([4], {0: {"datatype": np.dtype(dtype)}})
    assert plan(g, ["L0"]) == blocks


def test_reshape_shares_its_origin_and_saved_layers_live_throughout(capsys):
    g = chain([2, 2, 2, 2])
    g.add_node("r", op="reshape", input="L1", output_shape=[512])
    g.add_edge("L1", "r")
    plan(g, ["L3"], save_layers=["r", "nope"])
    assert "WARNING: specified saved layer 'nope' is not in graph" in capsys.readouterr().out
    s = starts(g)
    assert "r" not in s
    # L1 (saved through its reshape) is live in every step, so no other layer overlaps it.
    for other in ("L0", "L2", "L3"):
        assert s[other] + 2 <= s["L1"] or s["L1"] + 2 <= s[other]


def test_parameter_text_equal_to_a_layer_name_is_not_a_read():
    g = chain([4, 2, 4], {2: {"note": "L0", "activation": "L0"}})
    plan(g, ["L2"])
    assert starts(g)["L2"] == starts(g)["L0"]  # L0 is dead once L1 has read it


def test_copy_source_stays_live_until_the_copy_has_read_it():
    g = _core.NxGraph()
    g.add_node("X", op="external", output_shape=[1, 1024])
    g.add_node("Y", op="relu", x="X", output_shape=[1, 1024])
    g.add_node("T", op="variable", output_shape=[1, 1024])
    g.add_edge("X", "Y")
    g.add_node("lx_X_copy", op="copy", input="X", target="T", output_shape=[1, 1024])
    g.add_edge("X", "lx_X_copy")
    g.add_node("Z", op="relu", x="Y", output_shape=[1, 1024])
    g.add_edge("Y", "Z")
    plan(g, ["Z"], save_layers=["T"])
    s = starts(g)
    assert s["Z"] != s["X"]  # the copy runs before Z; Z must not overwrite X first


@pytest.mark.parametrize("links", [1, 3])
def test_reshape_output_keeps_its_origin_live_to_the_end(links):
    """An output that reshapes L0 (through a chain of reshapes, each found once) keeps L0 live."""
    g = chain([4, 4, 4])
    source = "L0"
    for k in range(links):
        name = "out" if k == links - 1 else "r%d" % k
        g.add_node(name, op="reshape", input=source, output_shape=[1024])
        g.add_edge(source, name)
        source = name
    plan(g, ["out", "L2"])
    s = starts(g)
    assert "out" not in s and s["L2"] != s["L0"]


def test_repeated_operand_counts_once_in_the_lower_bound(capsys):
    g = chain([4])
    g.add_node("n", op="add_n", values=["L0", "L0"], output_shape=[1, 256])
    g.add_edge("L0", "n")
    plan(g, ["n"])
    assert "Min Blocks: 5" in capsys.readouterr().out


def test_memory_map_image(tmp_path, capsys):
    g = chain([4, 2, 3])
    plan(g, ["L2"], save_map=str(tmp_path))
    assert (tmp_path / "mem_map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    out = capsys.readouterr().out
    assert out.endswith("Saving Map...\nSaved\n")
    target = tmp_path / "plan.png"
    plan(chain([1]), ["L0"], save_map=str(target))
    assert target.is_file()


@pytest.mark.parametrize("n,image", [(768, True), (769, False)])
@pytest.mark.parametrize("earlier", [False, True])
def test_memory_map_image_layer_limit(tmp_path, capsys, n, image, earlier):
    """Past the limit no image is written, and a line says so with the limit; an image an earlier
    conversion left at the path stays as it was, which the line says too."""
    g = _core.NxGraph()
    for i in range(n):
        g.add_node(f"i{i}", op="external", output_shape=[1])
    path = tmp_path / "m.png"
    if earlier:
        path.write_bytes(b"an earlier image")
    plan(g, [], opt_map=False, save_map=str(path))
    assert path.exists() == (image or earlier)
    if earlier and not image:
        assert path.read_bytes() == b"an earlier image"
    out = capsys.readouterr().out
    assert ("Too many layers to generate the memory map image" in out) == (not image)
    line = (f"WARNING: save_map: the image shows a plan of at most 768 layers, and this one has {n}: no image is "
            f"written to '{path}'" + ("; the file there is an earlier image, left as it was" if earlier else "") + "\n")
    assert (line in out) == (not image), out


A, B, C = [200, 20, 20], [20, 200, 20], [20, 20, 200]


@pytest.mark.parametrize("block_count,rows,expected_rows", [
    # The worked example's plan (A 4 blocks at 0, B 2 at 4, C 3 at 0; steps [A], [B, A], [C, B]):
    # one row per block, each layer's colour on its own blocks exactly.
    (6, 800, [[A, A, A, A, 0, 0], [A, A, A, A, B, B], [C, C, C, 0, B, B]]),
    # Three blocks to a row: a row shared by two layers (or a layer and free blocks) shows each
    # in the share of the blocks it holds.
    (6, 2, [[A, [np.rint(200 / 3), np.rint(20 / 3), np.rint(20 / 3)]],
            [A, [80, 140, 20]],
            [C, [np.rint(40 / 3), np.rint(400 / 3), np.rint(40 / 3)]]]),
])
def test_memory_map_picture(block_count, rows, expected_rows):
    from lumeta_oxa._memory_map_image import plan_picture
    steps = [["A"], ["B", "A"], ["C", "B"]]
    blocks, first = {"A": 4, "B": 2, "C": 3}, {"A": 0, "B": 4, "C": 0}
    picture = plan_picture(steps, blocks, first, block_count, {"A": A, "B": B, "C": C}, 3, max_rows=rows)
    expected = np.array([[c if c else [0, 0, 0] for c in row] for row in expected_rows])
    np.testing.assert_array_equal(picture, expected)


def test_memory_map_picture_of_a_plan_of_many_blocks_is_bounded():
    """2^40 blocks (a terabyte of activations) give at most 800 rows, drawn at once."""
    from lumeta_oxa._memory_map_image import MAX_ROWS, plan_picture
    half = 1 << 39
    picture = plan_picture([["A"], ["A", "B"]], {"A": half, "B": half}, {"A": 0, "B": half}, 2 * half,
                           {"A": A, "B": B}, 2)
    assert picture.shape == (2, MAX_ROWS, 3)
    np.testing.assert_array_equal(picture[0, :MAX_ROWS // 2], [A] * (MAX_ROWS // 2))
    np.testing.assert_array_equal(picture[0, MAX_ROWS // 2:], 0)
    np.testing.assert_array_equal(picture[1, MAX_ROWS // 2:], [B] * (MAX_ROWS // 2))


# --- property test --------------------------------------------------------------------------

@st.composite
def random_graphs(draw):
    n = draw(st.integers(1, 14))
    g = _core.NxGraph()
    names = []
    kinds = {}
    for i in range(n):
        name = f"n{i}"
        kind = "external" if i == 0 else draw(st.sampled_from(["relu", "add", "add_n", "constant", "reshape"]))
        size = draw(st.integers(1, 5))
        attrs = {"op": kind, "output_shape": [1, size * 256]}
        preds = []
        if kind == "relu":
            preds = [draw(st.sampled_from(names))]
            attrs["x"] = preds[0]
        elif kind == "add":
            preds = [draw(st.sampled_from(names)), draw(st.sampled_from(names))]
            attrs["x"], attrs["y"] = preds
        elif kind == "add_n":
            preds = draw(st.lists(st.sampled_from(names), min_size=1, max_size=3))
            attrs["values"] = preds
        elif kind == "reshape":
            preds = [draw(st.sampled_from(names))]
            attrs["input"] = preds[0]
        if draw(st.booleans()) and names:
            attrs["comment"] = draw(st.sampled_from(names))  # text only, never a read
        if draw(st.booleans()):
            attrs["datatype"] = np.dtype(draw(st.sampled_from(["int8", "float32", "float64"])))
        g.add_node(name, **attrs)
        for p in dict.fromkeys(preds):
            g.add_edge(p, name)
        names.append(name)
        kinds[name] = kind
    outputs = draw(st.lists(st.sampled_from(names), min_size=1, max_size=2, unique=True))
    saved = draw(st.lists(st.sampled_from(names), max_size=2, unique=True))
    return g, outputs, saved


def block_count_of(d):
    dt = d.get("datatype")
    elem = 1 if dt in (np.dtype("int8"), np.dtype("uint8")) else (8 if dt is not None and dt.itemsize == 8 else 4)
    return math.ceil(int(np.prod(d["output_shape"])) * elem / 1024)


def live_ranges(g, outputs, saved):
    """Per layer: (first step, last step) it must survive, computed from the edges."""
    order = g.topological_sort()
    data = dict(g.nodes(data=True))

    def origin(n):
        while data[n]["op"] == "reshape":
            n = data[n]["input"]
        return n

    layers = [n for n in order if data[n]["op"] not in ("constant", "copy", "reshape")]
    step = {n: i for i, n in enumerate(layers)}
    last = dict(step)
    for n in layers:
        for p in g.predecessors(n):
            o = origin(p)
            if o in step:
                last[o] = max(last[o], step[n])
    for o in outputs:
        if origin(o) in step:
            last[origin(o)] = len(layers) - 1
    ranges = {n: (step[n], last[n]) for n in layers}
    for s in saved:
        if origin(s) in step:
            ranges[origin(s)] = (0, len(layers) - 1)
    return ranges


@settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_graphs(), st.booleans())
def test_plan_never_shares_blocks_between_live_layers(case, opt_map):
    g, outputs, saved = case
    count = plan(g, outputs, opt_map=opt_map, save_layers=saved)
    data = dict(g.nodes(data=True))
    ranges = live_ranges(g, outputs, saved)
    s = starts(g)
    assert set(s) == set(ranges)
    blocks = {n: block_count_of(data[n]) for n in ranges}
    assert count == max((s[n] + blocks[n] for n in s), default=0)
    for a in ranges:
        for b in ranges:
            if a < b and ranges[a][0] <= ranges[b][1] and ranges[b][0] <= ranges[a][1]:
                assert s[a] + blocks[a] <= s[b] or s[b] + blocks[b] <= s[a], (a, b)
    steps = max((r[1] for r in ranges.values()), default=-1) + 1
    lower = max((sum(blocks[n] for n, r in ranges.items() if r[0] <= t <= r[1]) for t in range(steps)), default=0)
    assert count >= lower
    if not opt_map:
        assert count == sum(blocks.values())
