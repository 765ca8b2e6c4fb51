"""The core's tensor kernels against numpy 1.24 on the same inputs and dtypes."""
import itertools
import warnings
import zlib

import numpy as np
import pytest

from lumeta_oxa._core import _kernels as K

INTS = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
FLOATS = [np.float16, np.float32, np.float64]
ALL = [np.bool_] + INTS + FLOATS


def rand(dtype, shape, rng, small=False):
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, shape).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        lo, hi = (max(info.min, -20), min(info.max, 20)) if small else (info.min, info.max)
        return rng.integers(lo, hi, shape, dtype=dtype, endpoint=True)
    vals = np.asarray(rng.standard_normal(shape) * 50)
    whole = rng.random(shape) < 0.3  # exact integers and halves: ties, exact quotients, equal pairs
    vals[whole] = np.round(vals[whole] * 2) / 2
    special = rng.random(shape) < 0.1
    vals[special] = rng.choice([np.nan, np.inf, -np.inf, -0.0], special.sum())
    return vals.astype(dtype)


def same(got, want):
    assert got.dtype == want.dtype, (got.dtype, want.dtype)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def numpy_quiet(fn, *args, **kw):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


SHAPE_PAIRS = [((3, 4), (3, 4)), ((2, 1, 4), (3, 1)), ((5,), ()), ((), ()), ((0, 3), (1, 3)),
               ((1,), (2, 3)), ((4, 1, 2), (1, 3, 1))]
ARITH = [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("divide", np.true_divide),
         ("floor_divide", np.floor_divide)]
CMP = [("equal", np.equal), ("not_equal", np.not_equal), ("less", np.less),
       ("less_equal", np.less_equal), ("greater", np.greater), ("greater_equal", np.greater_equal)]
DTYPE_PAIRS = [(t, t) for t in ALL] + [
    (np.int8, np.uint8), (np.uint8, np.int16), (np.int32, np.uint32), (np.int64, np.uint64),
    (np.uint16, np.float16), (np.int8, np.float16), (np.int16, np.float16), (np.int32, np.float32),
    (np.uint64, np.float32), (np.float16, np.float64), (np.bool_, np.int32), (np.bool_, np.float16),
    (np.uint32, np.int8),
]


@pytest.mark.parametrize("name,ref", ARITH + CMP, ids=[n for n, _ in ARITH + CMP])
@pytest.mark.parametrize("ta,tb", DTYPE_PAIRS, ids=lambda t: np.dtype(t).name)
def test_binary_kernels_equal_numpy(name, ref, ta, tb):
    rng = np.random.default_rng(zlib.crc32(f"{name} {np.dtype(ta).name} {np.dtype(tb).name}".encode()))
    if name == "sub" and ta is np.bool_ and tb is np.bool_:
        with pytest.raises(TypeError, match="boolean subtract"):
            K.sub(np.ones(2, bool), np.ones(2, bool))
        return
    for sa, sb in SHAPE_PAIRS:
        if (sa == ()) != (sb == ()) and ta is not tb:
            continue  # numpy 1.24 would promote a 0-d operand by value
        a, b = rand(ta, sa, rng), rand(tb, sb, rng)
        if name in ("divide", "floor_divide") and b.size:
            b.flat[0] = 0  # division by zero is defined, not undefined
        same(getattr(K, name)(a, b), numpy_quiet(ref, a, b))


def test_result_dtypes_of_every_pair():
    for ta, tb in itertools.product(ALL, ALL):
        a, b = np.ones(1, ta), np.ones(1, tb)
        for name, ref in ARITH + CMP[:1]:
            if name == "sub" and ta is np.bool_ and tb is np.bool_:
                continue
            assert getattr(K, name)(a, b).dtype == ref(a, b).dtype, (name, ta, tb)


@pytest.mark.parametrize("t", [np.int8, np.int16, np.int32, np.int64])
def test_integer_floor_division_edges(t):
    info = np.iinfo(t)
    a = np.array([info.min, info.min, 7, -7, 7, -7, 0, 5, info.max], t)
    b = np.array([-1, 1, 2, 2, -2, -2, 3, 0, -1], t)
    same(K.floor_divide(a, b), numpy_quiet(np.floor_divide, a, b))
    # wrap-around of add/mul equals numpy's
    same(K.add(a, b[::-1].copy()), numpy_quiet(np.add, a, b[::-1]))
    same(K.mul(a, a), numpy_quiet(np.multiply, a, a))


def test_float_floor_division_edges():
    a = np.array([7.5, -7.5, 7.5, -7.5, 0.0, -0.0, 1.0, -1.0, np.inf, np.nan, 1e300, 5.0])
    b = np.array([2.0, 2.0, -2.0, -2.0, 3.0, 3.0, 0.0, 0.0, 2.0, 1.0, 1e-300, np.inf])
    for t in FLOATS:
        x, y = numpy_quiet(a.astype, t), numpy_quiet(b.astype, t)
        got, want = K.floor_divide(x, y), numpy_quiet(np.floor_divide, x, y)
        same(got, want)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("src", ALL, ids=lambda t: np.dtype(t).name)
def test_cast_equals_numpy_where_numpy_is_defined(src):
    rng = np.random.default_rng(7)
    a = rand(src, (40,), rng)
    for dst in ALL:
        want = numpy_quiet(a.astype, dst)
        if np.dtype(src).kind == "f" and np.dtype(dst).kind in "iu":
            info = np.iinfo(dst)
            ok = np.isfinite(a) & (np.trunc(a.astype(np.float64)) >= info.min) & (np.trunc(a.astype(np.float64)) <= info.max)
            a_in = a[ok]
            same(K.cast(a_in, dst), a_in.astype(dst))
        else:
            same(K.cast(a, dst), want)


def test_cast_float_to_int_saturates_and_nan_is_zero():
    a = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, 127.9, -128.9, 2.0**63, -(2.0**63)])
    assert K.cast(a, np.int8).tolist() == [0, 127, -128, 127, -128, 127, -128, 127, -128]
    assert K.cast(a, np.uint8).tolist() == [0, 255, 0, 255, 0, 127, 0, 255, 0]
    i64 = np.iinfo(np.int64)
    assert K.cast(a, np.int64).tolist() == [0, i64.max, i64.min, i64.max, i64.min, 127, -128,
                                             i64.max, i64.min]
    assert K.cast(numpy_quiet(a.astype, np.float16), np.int16).tolist()[:5] == [0, 32767, -32768, 32767, -32768]


def test_float16_conversion_is_correctly_rounded():
    rng = np.random.default_rng(3)
    bits = np.arange(2**16, dtype=np.uint16)
    halves = bits.view(np.float16)
    same(K.cast(halves, np.float64), halves.astype(np.float64))
    # doubles near half ties, in the subnormal range, around the overflow threshold
    d = np.concatenate([
        halves[np.isfinite(halves)].astype(np.float64) * (1 + rng.uniform(-1e-3, 1e-3, 63488)),
        numpy_quiet(np.add, halves[:-1024:7].astype(np.float64), halves[1:-1023:7].astype(np.float64)) / 2,
        [65504.0, 65519.99, 65520.0, 1e6, -65520.0, 2.0**-25, 2.0**-24 * 1.5, 2.0**-26, -0.0, np.nan],
    ])
    d = d[np.isfinite(d) | np.isnan(d)]
    got, want = K.cast(d, np.float16), numpy_quiet(d.astype, np.float16)
    np.testing.assert_array_equal(got.view(np.uint16), want.view(np.uint16))
    f = d.astype(np.float32)
    np.testing.assert_array_equal(K.cast(f, np.float16).view(np.uint16),
                                  numpy_quiet(f.astype, np.float16).view(np.uint16))


@pytest.mark.parametrize("dtype", ALL + [np.complex128], ids=lambda t: np.dtype(t).name)
def test_transpose_and_reshape(dtype):
    rng = np.random.default_rng(1)
    a = (rng.standard_normal((2, 3, 4)) * 10).astype(dtype)
    for perm in [(0, 1, 2), (2, 0, 1), (1, 2, 0), (-1, 0, 1), ()]:
        same(K.transpose(a, list(perm)), np.transpose(a, perm or None))
    same(K.reshape(a, [4, -1]), a.reshape(4, -1))
    same(K.reshape(a, [24]), a.reshape(24))


@pytest.mark.parametrize("dtype", [np.int8, np.float16, np.float32, np.int64, np.complex128],
                         ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("shape", [(70, 3, 1, 130), (1, 5, 5, 33), (40, 1, 1, 67), (2, 65, 3, 66)])
def test_transpose_large_and_unaligned(dtype, shape):
    # Larger than one tile of the blocked copy, with extents of 1 and read from an unaligned view
    # of a byte buffer (as constants of a model file are).
    rng = np.random.default_rng(2)
    a = (rng.standard_normal(shape) * 100).astype(dtype)
    raw = bytearray(a.nbytes + 1)
    raw[1:] = a.tobytes()
    view = np.frombuffer(raw, dtype, offset=1).reshape(shape)
    for perm in itertools.permutations(range(4)):
        same(K.transpose(view, list(perm)), np.transpose(a, perm))


@pytest.mark.parametrize("call,message", [
    (lambda: K.transpose(np.zeros((2, 3)), [0, 0]), "repeated axis in transpose"),
    (lambda: K.transpose(np.zeros((2, 3)), [0]), "axes don't match array"),
    (lambda: K.transpose(np.zeros((2, 3)), [0, 2]), "axis 2 is out of bounds"),
    (lambda: K.reshape(np.zeros((2, 3)), [4, -1]), "cannot reshape array of size 6"),
    (lambda: K.reshape(np.zeros((2, 3)), [-1, -1]), "can only specify one unknown dimension"),
    (lambda: K.reshape(np.zeros((2, 3)), [7]), "cannot reshape array of size 6"),
    # the known extents' product wraps around 64 bits to 2, which divides 6
    (lambda: K.reshape(np.zeros((2, 3)), [2, 3, 3074457345618258603, -1]), "cannot reshape array of size 6"),
    (lambda: K.add(np.zeros(3), np.zeros(4)), "shape mismatch"),
    (lambda: K.reduce_max(np.zeros((0, 3)), 0), "zero-size array to reduction operation maximum"),
    (lambda: K.reduce_min(np.zeros((2, 3)), [0, -2]), "duplicate value in 'axis'"),
    (lambda: K.reduce_min(np.zeros((2, 3)), 2), "axis 2 is out of bounds"),
])
def test_kernel_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_non_numeric_inputs_are_refused():
    with pytest.raises(TypeError):
        K.add(np.zeros(2, np.complex64), np.zeros(2, np.complex64))
    with pytest.raises(TypeError):
        K.cast(np.zeros(2), np.complex64)


@pytest.mark.parametrize("a,b,want", [
    ([2, 1, 4], [3, 1], [2, 3, 4]), ([], [5], [5]), ([0], [1], [0]), ([-1, 3], [4, 1], [4, 3]),
    ([-1, 1], [1, -1], [-1, -1]), ([1, -1], [1], [1, -1]),
])
def test_broadcast_shapes(a, b, want):
    assert K.broadcast_shapes(a, b) == want
    if -1 not in a + b:
        assert list(np.broadcast_shapes(tuple(a), tuple(b))) == want


@pytest.mark.parametrize("dtype", ALL, ids=lambda t: np.dtype(t).name)
def test_min_max_reductions(dtype):
    rng = np.random.default_rng(5)
    a = rand(dtype, (3, 4, 5), rng)
    if np.dtype(dtype).kind == "f":
        a[1, 2, 3] = np.nan
    for axis in [None, 0, 1, -1, [0, 2], [2, 0], [], [0, 1, 2]]:
        for keepdims in (False, True):
            np_axis = tuple(axis) if isinstance(axis, list) else axis
            same(K.reduce_max(a, axis, keepdims), np.max(a, axis=np_axis, keepdims=keepdims))
            same(K.reduce_min(a, axis, keepdims), np.min(a, axis=np_axis, keepdims=keepdims))
    same(K.reduce_max(np.zeros((2, 0)), 0), np.zeros((2, 0)).max(axis=0))


@pytest.mark.parametrize("dtype", ALL, ids=lambda t: np.dtype(t).name)
def test_round_half_to_even(dtype):
    halves = np.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1.4999, 2.5001, 1e20, -0.0, np.inf, np.nan])
    a = rand(dtype, (20,), np.random.default_rng(9)) if np.dtype(dtype).kind != "f" else numpy_quiet(halves.astype, dtype)
    got, want = K.round(a), np.round(a)
    same(got, want)
    if np.dtype(dtype).kind == "f":
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
