import numpy as np
import pytest

from lumeta_oxa import _core


def test_node_data_view_writes_through_to_the_core():
    g = _core.NxGraph()
    g.add_node("w", op="constant", output_shape=[2, 2])
    view = g.nodes["w"]
    view["quant_axis"] = 0
    assert g.nodes["w"]["quant_axis"] == 0
    assert dict(g.nodes(data=True))["w"]["op"] == "constant"
    with pytest.raises(KeyError):
        g.nodes["missing"]


def test_a_plug_in_writes_a_nodes_quantisation_through_the_view():
    # The core writes these keys through its own writers: a table is held read-only, a copy of an
    # array the plug-in may still change; the view takes them as any other key.
    g = _core.NxGraph()
    scale = np.array([0.5, 0.25], np.float32)
    g.add_node("w", op="constant", output_shape=[2], quant_scale=scale)
    view = g.nodes["w"]
    view.update(zero_point=np.zeros(2, np.int8))
    view.setdefault("quant_axis", 0)
    scale[0] = 9.0
    np.testing.assert_array_equal(view["quant_scale"], [0.5, 0.25])
    assert not view["quant_scale"].flags.writeable
    view["quant_scale"] = 0.125  # (a number stays one)
    assert view["quant_scale"] == 0.125
    np.testing.assert_array_equal(view.pop("zero_point"), [0, 0])
    del view["quant_axis"]
    assert list(view) == ["op", "output_shape", "quant_scale"]


def test_tensor_dict_shares_memory_with_numpy():
    d = _core.TensorDict()
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    d["w"] = a
    a[0, 0] = 42.0
    assert d["w"][0, 0] == 42.0
    assert np.shares_memory(d["w"], a)
