"""What a tensor of a generated model holds by the ONNX definition, and how far a converted file may
lie from it.

A `Val` holds the values (float64 for float tensors, int64 for integers, as the element type gives
them), the element type, and per element a bound: how far the file's value may lie from the
reference there (real units for a float tensor, codes for an integer one). The bound starts at 0
for inputs and constants and is carried through every operator as its derivative carries a
difference (a monotone function by its interval, a product by both factors, a window by its
taps), plus the rounding of float32 arithmetic (RND of the magnitudes summed). A QuantizeLinear
turns it into codes: a code may differ only where a real value within the bound rounds to
another code (a half at the edge of the bound: either way; docs/format.md rounds halves away from
zero where ONNX rounds them to even), so that a model's outputs are held to what its inputs
determine, not to one code at every output.

Codes a QuantizeLinear made carry, per element, the scale and zero point they were made with,
moved with them by every operator that moves values (NaN where a move brings in values of its
own): a reader may declare those or others, and a per-axis reading of the made ones is possible
where they vary along one axis alone."""

import dataclasses

import numpy as np

FLOAT = np.dtype(np.float32)
INT8 = np.dtype(np.int8)
UINT8 = np.dtype(np.uint8)
INT32 = np.dtype(np.int32)
INT64 = np.dtype(np.int64)
EIGHT_BIT = (INT8, UINT8)
# The relative rounding of a float computation as a file may do it: float32 storage of every
# layer, scales and folded constants in float32, and sums in another order (several float32
# roundings of the magnitudes involved).
RND = 2.0 ** -19


class Unfit(Exception):
    """A draw outside what the definition gives one value for (an integer result beyond its type,
    a division by a value the bound may reach 0 at, a log at or below 0): the builder draws
    otherwise."""


@dataclasses.dataclass
class Val:
    x: np.ndarray
    dtype: np.dtype
    bound: np.ndarray
    scale: np.ndarray = None      # per element: the scale the codes were made with (NaN: unknown)
    zero: np.ndarray = None       # per element: their zero point
    const: bool = False           # an initialiser (or a value of initialisers alone)

    @property
    def shape(self):
        return list(self.x.shape)

    @property
    def rank(self):
        return self.x.ndim

    @property
    def is_float(self):
        return self.dtype.kind == "f"

    @property
    def is_codes(self):
        return self.dtype in EIGHT_BIT

    def stored(self):
        """The values as the model stores them (its element type)."""
        return self.x.astype(self.dtype)


def real(x, bound=None, magnitude=None, const=False):
    """A float tensor of the values `x` (rounded to float32, as the model stores them), whose bound
    gains the float rounding of `magnitude` (|x| when not given)."""
    x = np.asarray(x, np.float64)
    with np.errstate(over="ignore"):
        x = x.astype(np.float32).astype(np.float64)
    if not np.all(np.isfinite(x)):
        raise Unfit("a value past float32's range")
    b = np.zeros(x.shape) if bound is None else np.broadcast_to(np.asarray(bound, np.float64), x.shape)
    m = np.abs(x) if magnitude is None else np.broadcast_to(np.asarray(magnitude, np.float64), x.shape)
    return Val(x, FLOAT, b + (0.0 if const else RND * m), const=const)


def integers(x, dtype, bound=None, const=False):
    """An integer tensor; Unfit where a value (within its bound) leaves the type's range: integer
    arithmetic beyond it wraps in some runtimes and not in others, which ONNX leaves open."""
    x = np.asarray(x, np.int64)
    b = np.zeros(x.shape) if bound is None else np.broadcast_to(np.asarray(bound, np.float64), x.shape)
    info = np.iinfo(dtype)
    if x.size and (np.min(x - b) < info.min or np.max(x + b) > info.max):
        raise Unfit("integers beyond %s" % np.dtype(dtype).name)
    return Val(x, np.dtype(dtype), np.array(b, np.float64), const=const)


def moved(v, move, fill=0.0, value_fill=None):
    """`v` moved by `move` (a function of one array to another that only moves entries: a
    transpose, a slice, a gather …), its bound and its codes' quantisation with it. `move` is
    called as move(array, fill) where it brings in entries of its own (a pad): the values' fill is
    `value_fill`, the bound's `fill`, the quantisation's NaN."""
    if value_fill is None:
        take = move
        out = Val(take(v.x), v.dtype, take(v.bound), const=v.const)
        if v.scale is not None:
            out.scale, out.zero = take(v.scale), take(v.zero)
        return out
    out = Val(move(v.x, value_fill), v.dtype, move(v.bound, fill), const=v.const)
    if v.scale is not None:
        out.scale, out.zero = move(v.scale, np.nan), move(v.zero, np.nan)
    return out


def joined(vals, join):
    """Tensors joined by `join` (a function of a list of arrays), bounds and quantisations alike."""
    first = vals[0]
    out = Val(join([v.x for v in vals]), first.dtype, join([v.bound for v in vals]),
              const=all(v.const for v in vals))
    if any(v.scale is not None for v in vals):
        nan = [np.full(v.x.shape, np.nan) for v in vals]
        out.scale = join([v.scale if v.scale is not None else n for v, n in zip(vals, nan)])
        out.zero = join([v.zero if v.zero is not None else n for v, n in zip(vals, nan)])
    return out


def interval(f, v, domain=None):
    """A monotone function of a float tensor: its value, and a bound that holds for every value
    within the operand's bound (its ends); `domain` (low) raises Unfit where the bound reaches it."""
    x, e = v.x, v.bound
    if domain is not None and np.any(x - e <= domain):
        raise Unfit("an operand within its bound of the function's domain's end")
    with np.errstate(over="ignore", invalid="ignore"):
        y, lo, hi = f(x), f(x - e), f(x + e)
    bound = np.maximum(np.abs(hi - y), np.abs(y - lo))
    if not np.all(np.isfinite(bound)):
        raise Unfit("a bound past float range")
    return real(y, bound)


def spread(values, axis, rank):
    """Per-axis parameters (a 1-D array along `axis`), shaped to broadcast over a tensor of `rank`;
    a single value as it is."""
    values = np.asarray(values)
    if axis is None or values.size == 1 and values.ndim == 0:
        return values
    shape = [1] * rank
    shape[axis] = -1
    return values.reshape(shape)


def quantise(v, scale, zero, axis, dtype):
    """QuantizeLinear of float (or int32) `v`: round half to even, saturate; per axis where `scale`
    is 1-D along `axis`. The codes carry the scale and zero point per element. A code's bound:
    how far the codes of the values within the operand's bound (and a rounding of the division)
    reach, either way at a half."""
    s = spread(np.asarray(scale, np.float64), axis, v.rank)
    z = spread(np.asarray(zero, np.int64), axis, v.rank)
    info = np.iinfo(dtype)
    pre = v.x / s
    codes = np.clip(np.rint(pre) + z, info.min, info.max)
    e = (v.bound + RND * np.abs(v.x)) / s + 1e-9
    lo = np.clip(np.ceil(pre - e - 0.5) + z, info.min, info.max)
    hi = np.clip(np.floor(pre + e + 0.5) + z, info.min, info.max)
    out = Val(codes.astype(np.int64), np.dtype(dtype), np.maximum(codes - lo, hi - codes).astype(np.float64),
              const=v.const)
    out.scale = np.broadcast_to(s, v.x.shape).astype(np.float64)
    out.zero = np.broadcast_to(z, v.x.shape).astype(np.float64)
    return out


def dequantise(v, scale, zero, axis):
    """DequantizeLinear: (code - zero) x scale, per axis where `scale` is 1-D along `axis`."""
    s = spread(np.asarray(scale, np.float64), axis, v.rank)
    z = spread(np.asarray(zero, np.int64), axis, v.rank)
    return real((v.x - z) * s, v.bound * s, const=v.const)


def made_quantisation(v):
    """How codes `v` can be read as they were made: ("tensor", scale, zero), ("axis", axis, scales,
    zeros) where they vary along one axis alone, or None (no quantisation, parts unknown, or
    varying along several axes)."""
    if v.scale is None or v.x.size == 0 or np.isnan(v.scale).any() or np.isnan(v.zero).any():
        return None
    s, z = v.scale, v.zero
    if np.all(s == s.flat[0]) and np.all(z == z.flat[0]):
        return ("tensor", float(s.flat[0]), int(z.flat[0]))
    for axis in range(v.rank):
        first = tuple(slice(0, 1) if k != axis else slice(None) for k in range(v.rank))
        if np.all(s == s[first]) and np.all(z == z[first]):
            return ("axis", axis, s[first].reshape(-1), z[first].reshape(-1).astype(np.int64))
    return None
