"""dimsmith against numpy's own shape rules, on generated shapes."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from lumeta_oxa import dimsmith

dims = st.lists(st.integers(1, 4), max_size=5)


def node(shape):
    return {"output_shape": shape}


@settings(max_examples=300, deadline=None)
@given(dims, dims, st.data())
def test_binary_shape_is_numpys_broadcast(x, y, data):
    # Draw y partly from x so that compatible pairs are common.
    y = [data.draw(st.sampled_from([d, 1, d + 1])) for d in x[len(x) - len(y):]] if data.draw(st.booleans()) else y
    x0, y0 = list(x), list(y)
    try:
        want = list(np.broadcast_shapes(tuple(x), tuple(y)))
    except ValueError:
        with pytest.raises(AssertionError) as e:
            dimsmith.calc_binary_output(node(x), node(y))
        assert str(e.value) == f"Binary operands could not be broadcast together with shapes {x}, {y}"
    else:
        assert dimsmith.define_elementwise_binary_output_shape(x=node(x), y=node(y)) == want
        assert dimsmith.calc_binary_output(node(x), node(y)) == want
    assert (x, y) == (x0, y0)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(0, 4), min_size=1, max_size=4), st.integers(1, 4), st.data())
def test_concat_shape_is_numpys(base, count, data):
    axis = data.draw(st.integers(-len(base), len(base) - 1))
    shapes = []
    for _ in range(count):
        s = list(base)
        s[axis] = data.draw(st.integers(0, 5))
        shapes.append(s)
    want = list(np.concatenate([np.zeros(s) for s in shapes], axis=axis).shape)
    assert dimsmith.concat_shape([node(s) for s in shapes], axis) == want


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(1, 6), min_size=1, max_size=4), st.data())
def test_split_shape_is_numpys(shape, data):
    axis = data.draw(st.integers(0, len(shape) - 1))
    cut = data.draw(st.integers(0, shape[axis]))
    parts = np.split(np.zeros(shape), [cut], axis=axis)
    begin = [0] * len(shape)
    end = list(shape)
    end[axis] = cut
    assert dimsmith.split_shape(begin, end, axis) == list(parts[0].shape)
    begin[axis] = cut
    end[axis] = shape[axis]
    assert dimsmith.split_shape(begin=begin, end=end, split_axis=axis) == list(parts[1].shape)


def test_other_helpers_and_errors():
    assert dimsmith.fully_connected_shape(node([1, 512]), node([512, 10])) == [1, 10]
    assert dimsmith.fully_connected_shape(node_input=node([8]), node_weights=node([8, 4])) == [4]
    assert dimsmith.slice_shape([1, 10, 10, 3], [0, 1, 2, 3], [0, 2, 2, 0], [1, 8, 8, 3]) == [1, 6, 6, 3]
    assert dimsmith.slice_shape([1, 10, 10, 3], [7, 7], [0, 1.5], [1, 4]) == [1, 2, 10, 3]
    assert dimsmith.split_shape([0, 0, 4, 0], [1, 8, 8, 3], 4) == [1, 8, 8, 3]
    shape = [1, 4]
    out = dimsmith.concat_shape([node(shape)], 0)
    assert out == shape and out is not shape
    with pytest.raises(KeyError):
        dimsmith.calc_binary_output({}, node([1]))
    with pytest.raises(IndexError):
        dimsmith.concat_shape([], 0)
    with pytest.raises(TypeError):
        dimsmith.split_shape([0], [1])
    with pytest.raises(TypeError):
        dimsmith.fully_connected_shape(node(["a"]), node([1]))


# split_shape's bounds: whole floats are taken as the integers they hold; a fraction, or a begin
# past its end at split_axis (a part of negative size), is refused.
SPLITS = {
    "whole floats": (([0, 0, 4.0, 0], [1, 8.0, 8, np.float32(3)], 2), [1, 8, 4, 3]),
    "whole floats, no split axis": (([0.5], [2.0, 5], -1), [2, 5]),
    "begin past end": (([0, 0, 6, 0], [1, 8, 4, 3], 2), (ValueError, "begin 6 lies past end 4 at split_axis 2")),
    "fraction": (([0, 0, 2.5, 0], [1, 8, 8, 3], 2), (ValueError, "begin entry 2.5 is not a whole number")),
}


@pytest.mark.parametrize("args, want", SPLITS.values(), ids=SPLITS.keys())
def test_split_shape_bounds(args, want):
    if isinstance(want, tuple):
        with pytest.raises(want[0], match=want[1]):
            dimsmith.split_shape(*args)
    else:
        out = dimsmith.split_shape(*args)
        assert out == want and all(type(v) is int for v in out)
