"""Arrays and attribute values across the Python/core boundary: shared memory where dtypes allow,
correct copies where they do not, and writes through one view seen by the core and other views."""
import numpy as np
import pytest

from lumeta_oxa import _core
from lumeta_oxa._core import _testing

DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float16", "float32", "float64", "complex64", "complex128"]


def sample(dtype, shape=(3, 4)):
    a = np.arange(np.prod(shape)).reshape(shape) * 3 - 5
    return (a % 2 == 0) if dtype == "bool" else a.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_arrays_round_trip_without_copy(dtype):
    a = sample(dtype)
    d = _core.TensorDict()
    d["w"] = a
    out = d["w"]
    assert out.dtype == a.dtype and out.shape == a.shape
    np.testing.assert_array_equal(out, a)
    assert np.shares_memory(out, a)
    # a plain dict handed to the core is taken over without copy as well
    name, shape, address, writable, _ = _testing.tensor_info({"w": a}, "w")
    assert (name, shape, address) == (dtype, [3, 4], a.ctypes.data)
    # a node attribute holds the same buffer
    g = _core.NxGraph()
    g.add_node("c", op="constant", np_tensor=a)
    assert np.shares_memory(g.nodes["c"]["np_tensor"], a)


@pytest.mark.parametrize("make", [
    lambda a: a[:, ::2],                                   # strided
    lambda a: np.asfortranarray(a),                        # column-major
    lambda a: a.astype(a.dtype.newbyteorder(">")),         # big-endian
    lambda a: np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1).reshape(a.shape),  # unaligned
], ids=["strided", "fortran", "big-endian", "unaligned"])
@pytest.mark.parametrize("dtype", ["int16", "float32", "float64", "uint64", "complex64"])
def test_arrays_the_core_cannot_view_are_copied_correctly(make, dtype):
    src = make(sample(dtype, (4, 6)))
    d = _core.TensorDict()
    d["w"] = src
    out = d["w"]
    np.testing.assert_array_equal(out, src)
    assert out.dtype == src.dtype.newbyteorder("=") and out.flags.c_contiguous
    assert out.ctypes.data % out.dtype.alignment == 0
    assert not np.shares_memory(out, src)


def test_writes_on_either_side_are_seen_by_the_other():
    a = np.zeros(4, np.float32)
    d = _core.TensorDict()
    d["w"] = a
    a[0] = 42.0                      # numpy -> core
    d["w"][1] = 7.0                  # another view -> core and numpy
    assert _testing.tensor_info(d, "w")[4] == [42.0, 7.0, 0.0, 0.0]
    assert a[1] == 7.0


def test_read_only_arrays_stay_read_only_and_unchanged():
    a = np.arange(6, dtype=np.int32)
    a.flags.writeable = False
    d = _core.TensorDict()
    d["w"] = a
    out = d["w"]
    assert np.shares_memory(out, a) and not out.flags.writeable
    assert _testing.tensor_info(d, "w")[3] is False
    with pytest.raises(ValueError):
        out[0] = 1


# value stored from Python, what the core holds (its repr), what Python reads back
VALUES = [
    (True, "True", True),
    (np.bool_(False), "False", False),
    (3, "3", 3),
    (np.int64(-4), "-4", -4),
    (np.uint8(200), "200", 200),
    (1.5, "1.5", 1.5),
    (np.float32(0.25), "0.25", 0.25),
    (np.float16(2.5), "2.5", 2.5),
    ("conv1", "'conv1'", "conv1"),
    ([], "[]", []),
    ((), "[]", []),
    ([1, 2, 3], "[1, 2, 3]", [1, 2, 3]),
    ([np.int32(1), 2], "[1, 2]", [1, 2]),
    ([1, 2.5], "[1.0, 2.5]", [1.0, 2.5]),
    ([np.True_, False], "[1, 0]", [1, 0]),  # no bool list kind: flags travel as ints
    (["a", "b"], "['a', 'b']", ["a", "b"]),
    ([(1, 2), [3, 4]], "[(1, 2), (3, 4)]", [(1, 2), (3, 4)]),
    (None, "None", None),
    (np.dtype("uint8"), "dtype('uint8')", np.dtype("uint8")),
    (np.float32, "dtype('float32')", np.dtype("float32")),
]


@pytest.mark.parametrize("value,held,back", VALUES, ids=[repr(v[0]) for v in VALUES])
def test_attribute_values_keep_their_kind(value, held, back):
    g = _core.NxGraph()
    g.add_node("n", op="relu")
    g.nodes["n"]["k"] = value                      # set through one view
    assert _testing.node_value_repr(g, "n", "k") == held
    got = g.nodes["n"]["k"]                        # read through another
    assert got == back and type(got) is type(back)


@pytest.mark.parametrize("scalar,dtype", [(np.complex64(1 + 2j), "complex64"),
                                          (np.float16(1.5), None)])
def test_numpy_scalars_without_a_plain_kind(scalar, dtype):
    g = _core.NxGraph()
    g.add_node("n", v=scalar)
    got = g.nodes["n"]["v"]
    assert got == scalar
    if dtype:
        assert isinstance(got, np.ndarray) and got.dtype == dtype and got.shape == ()


@pytest.mark.parametrize("value,error", [
    (2**64, ValueError), ([1, "a"], TypeError), (object(), TypeError), ({"a": 1}, TypeError),
    (b"\xff\xfe", ValueError),
])
def test_values_no_attribute_can_hold_are_refused_and_lose_nothing(value, error):
    g = _core.NxGraph()
    g.add_node("n", k=1)
    with pytest.raises(error):
        g.nodes["n"]["k"] = value
    assert g.nodes["n"]["k"] == 1


def test_node_data_view_compares_like_a_dict():
    g = _core.NxGraph()
    g.add_node("n", op="relu", axis=1)
    g.add_node("m", op="relu", axis=1)
    assert g.nodes["n"] == {"op": "relu", "axis": 1}
    assert g.nodes["n"] == g.nodes["m"]
    assert g.nodes["n"] != 3 and g.nodes["n"] != ["op"]
