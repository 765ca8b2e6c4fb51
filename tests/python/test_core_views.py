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


def test_tensor_dict_shares_memory_with_numpy():
    d = _core.TensorDict()
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    d["w"] = a
    a[0, 0] = 42.0
    assert d["w"][0, 0] == 42.0
    assert np.shares_memory(d["w"], a)
