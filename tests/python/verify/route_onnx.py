"""ONNX route: small torch modules from a table of layer kinds, exported by torch.onnx.export and
compared with torch itself.

A model is a chain of one to three blocks over an NCHW tensor [1, C, H, W] (C, H and W not all equal,
so that a converted NHWC tensor is told apart from an NCHW one by its shape alone; a third of the
inputs square, H = W, with convolutions of the same window along both axes, so that the folds that
take square images only meet them); the last block may change the rank (flatten and linear,
reductions without keepdim, reshapes). Every block draws its attributes within what the converter
takes (README "What it does not do" lists the rest). A convolution followed by batch normalisation
is drawn whole and with a condition of the converter's fold broken (its result read by another
operator too, its filter read by a second convolution); the exporter folds most of them itself,
so route_onnx_ops draws that pattern as ONNX nodes. A quarter of the models are fed on the 8-bit
grid (Case.coded)."""

import io
import math
import warnings
from fractions import Fraction

import numpy as np

from verify.core import Case, apart, coded_draw, draw_groups, on_grid, pick
from verify.onnx_reading import float_above, layouts_of

ROUTE_ID = 1
OPSETS = (11, 13, 14, 15, 16, 17)
FORMATS = ("none", "nchw")


def _torch():
    import torch
    torch.set_num_threads(1)
    return torch


def _fill(module, rng, scale=0.5):
    """Parameters and batch-norm statistics from the model's own generator."""
    torch = _torch()
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.from_numpy((rng.standard_normal(tuple(p.shape)) * scale).astype(np.float32)))
        for name, b in module.named_buffers():
            if name.endswith("running_var"):
                b.copy_(torch.from_numpy(rng.uniform(0.3, 2.0, tuple(b.shape)).astype(np.float32)))
            elif name.endswith("running_mean"):
                b.copy_(torch.from_numpy(rng.standard_normal(tuple(b.shape)).astype(np.float32)))
    return module


def _lambda(fn):
    torch = _torch()

    class Block(torch.nn.Module):
        def forward(self, x):
            return fn(x)
    return Block()


# ---- the layer kinds: each takes (rng, shape [1, C, H, W]) and gives (module, form) or None when
# ---- the shape does not suit it

def conv(rng, shape, symmetric=None):
    """A convolution; on a square input mostly (`symmetric` None) of the same window along both axes,
    so that its output is square too."""
    torch = _torch()
    c = shape[1]
    grouping = draw_groups(rng, c)
    if grouping is None:
        return None
    kind, groups, out = grouping
    k = (int(rng.integers(1, 4)), int(rng.integers(1, 4)))
    dilation = (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    # (torch exports no "same"/"valid" padding strings: explicit amounts only)
    padding_kind = pick(rng, ["int", "tuple"])
    stride = (int(rng.integers(1, 3)), int(rng.integers(1, 3)))
    if padding_kind == "int":
        padding = int(rng.integers(0, 2))
    else:
        padding = (int(rng.integers(0, k[0] * dilation[0] // 2 + 1)), int(rng.integers(0, k[1] * dilation[1] // 2 + 1)))
    if symmetric is None:
        symmetric = shape[2] == shape[3] and rng.integers(4) > 0
    if symmetric:
        k, dilation, stride = (k[0], k[0]), (dilation[0], dilation[0]), (stride[0], stride[0])
        padding = padding if isinstance(padding, int) else min(padding)
    bias = bool(rng.integers(2))
    m = torch.nn.Conv2d(c, out, k, stride=stride, padding=padding, dilation=dilation, groups=groups, bias=bias)
    return _fill(m, rng), dict(kind="conv", groups=kind, out=out, k=k, stride=stride, dilation=dilation,
                               padding=padding, bias=bias)


def _pool_window(rng):
    """Window, strides, padding (at most half the window, as torch requires) and ceil mode."""
    k = (int(rng.integers(1, 4)), int(rng.integers(1, 4)))
    stride = (int(rng.integers(1, 4)), int(rng.integers(1, 4)))
    padding = (int(rng.integers(0, k[0] // 2 + 1)), int(rng.integers(0, k[1] // 2 + 1)))
    return dict(k=k, stride=stride, padding=padding, ceil_mode=bool(rng.integers(2)))


def max_pool(rng, shape):
    w = _pool_window(rng)
    return _torch().nn.MaxPool2d(w["k"], w["stride"], w["padding"], ceil_mode=w["ceil_mode"]), dict(kind="max_pool", **w)


def _exported_window_differs(shape, w):
    """torch exports a counted padding as a Pad in front of an unpadded pool. In ceil mode that pool
    keeps a last window starting in the Pad's trailing cells, which torch drops (it reads the
    padding as padding): the exported model then has one output more than torch computes."""
    for a in range(2):
        n, k, s, p = shape[2 + a], w["k"][a], w["stride"][a], w["padding"][a]
        out = -(-(n + 2 * p - k) // s) + 1
        if p and n + p <= (out - 1) * s < n + 2 * p:
            return True
    return False


def avg_pool(rng, shape):
    w = _pool_window(rng)
    count_include_pad = bool(rng.integers(2))
    if count_include_pad and w["ceil_mode"] and _exported_window_differs(shape, w):
        count_include_pad = False
    m = _torch().nn.AvgPool2d(w["k"], w["stride"], w["padding"], ceil_mode=w["ceil_mode"],
                              count_include_pad=count_include_pad)
    return m, dict(kind="avg_pool", count_include_pad=count_include_pad, **w)


def global_pool(rng, shape):
    return _torch().nn.AdaptiveAvgPool2d(1), dict(kind="global_avg_pool")


def batch_norm(rng, shape):
    m = _fill(_torch().nn.BatchNorm2d(shape[1]), rng)
    return m, dict(kind="batch_norm")


def activation(rng, shape):
    torch = _torch()
    name = pick(rng, ["relu", "relu6", "sigmoid", "tanh", "leaky_relu", "exp"])
    if name == "leaky_relu":
        alpha = float(np.round(rng.uniform(0.01, 0.5), 3))
        return torch.nn.LeakyReLU(alpha), dict(kind="activation", name=name, alpha=alpha)
    module = {"relu": torch.nn.ReLU(), "relu6": torch.nn.ReLU6(), "sigmoid": torch.nn.Sigmoid(),
              "tanh": torch.nn.Tanh(), "exp": _lambda(torch.exp)}[name]
    return module, dict(kind="activation", name=name)


def softmax(rng, shape):
    dim = pick(rng, [1, 2, 3, -1])
    return _torch().nn.Softmax(dim=dim), dict(kind="softmax", dim=dim)


def transpose(rng, shape):
    perm = pick(rng, [(0, 1, 3, 2), (0, 2, 1, 3), (0, 3, 2, 1), (0, 2, 3, 1), (0, 3, 1, 2)])
    return _lambda(lambda x: x.permute(*perm)), dict(kind="transpose", perm=perm)


def reshape4(rng, shape):
    """A reshape to another 4-D shape: [1, C, H, W] -> [1, H, C, W] read in row-major order."""
    _, c, h, w = shape
    target = pick(rng, [(1, h, c, w), (1, c * h, 1, w), (1, c, w, h)])
    return _lambda(lambda x: x.reshape(*target)), dict(kind="reshape4", target=target)


def concat(rng, shape):
    torch = _torch()
    dim = pick(rng, [1, 2, 3])
    other = pick(rng, ["relu", "scaled"])
    f = torch.relu if other == "relu" else (lambda x: x * 0.5 - 1.0)
    return _lambda(lambda x: torch.cat([x, f(x)], dim=dim)), dict(kind="concat", dim=dim, other=other)


def split(rng, shape):
    """Split along one axis and join the parts in another order (Split then Concat)."""
    torch = _torch()
    dim = pick(rng, [1, 2, 3])
    n = shape[dim]
    if n < 2:
        return None
    first = int(rng.integers(1, n))
    return (_lambda(lambda x: torch.cat(list(reversed(torch.split(x, [first, n - first], dim=dim))), dim=dim)),
            dict(kind="split", dim=dim, sizes=(first, n - first)))


def slice_(rng, shape):
    dim = pick(rng, [1, 2, 3])
    n = shape[dim]
    begin = int(rng.integers(0, n))
    end = int(rng.integers(begin + 1, n + 1))
    step = int(rng.integers(1, 3))
    index = [slice(None)] * 4
    index[dim] = slice(begin, end, step)
    index = tuple(index)
    return _lambda(lambda x: x[index]), dict(kind="slice", dim=dim, begin=begin, end=end, step=step)


def resize(rng, shape):
    torch = _torch()
    mode = pick(rng, ["nearest", "bilinear"])
    # factors whose product with the size is not whole are refused for bilinear (see _refusal)
    factor = pick(rng, [(2, 2), (2, 3), (3, 1), (1.5, 1.5), (2.5, 2.0), (2.0, 0.5)])
    align = bool(rng.integers(2)) if mode == "bilinear" else None
    # (drawn apart) a third of the bilinear ones by an output over input ratio no float may hold:
    # the least float32 above it, which gives that many outputs and is read within its slack
    ratio = apart(rng, 68)
    if mode == "bilinear" and ratio.integers(3) == 0:
        factor = tuple(float_above(int(ratio.integers(1, 2 * n + 3)), n) for n in shape[2:])
    m = torch.nn.Upsample(scale_factor=factor, mode=mode, align_corners=align)
    return m, dict(kind="resize", mode=mode, factor=factor, align_corners=align)


# Constant shapes for a broadcasting operand of an NCHW [1, C, H, W] tensor.
def _const_shapes(shape):
    _, c, h, w = shape
    return [("c11", (c, 1, 1)), ("1c11", (1, c, 1, 1)), ("w", (w,)), ("111w", (1, 1, 1, w)), ("hw", (h, w)),
            ("1h1", (1, h, 1)), ("one", (1,)), ("chw", (c, h, w)), ("scalar", ())]


def elementwise(rng, shape):
    torch = _torch()
    op = pick(rng, ["add", "sub", "mul", "div", "rsub", "pow2"])
    if op == "pow2":
        return _lambda(lambda x: x ** 2), dict(kind="elementwise", op=op, const="none")
    name, cshape = _const_shapes(shape)[int(rng.integers(len(_const_shapes(shape))))]
    c = rng.standard_normal(cshape).astype(np.float32)
    if op == "div":
        c = np.sign(c) * (np.abs(c) + 0.5)
    c = torch.from_numpy(np.asarray(c, np.float32))
    fn = {"add": lambda x: x + c, "sub": lambda x: x - c, "mul": lambda x: x * c, "div": lambda x: x / c,
          "rsub": lambda x: c - x}[op]
    return _lambda(fn), dict(kind="elementwise", op=op, const=name)


def self_broadcast(rng, shape):
    """x op mean(x over some axes, keepdim): two computed operands that broadcast."""
    dims = pick(rng, [(1,), (2, 3), (3,), (2,)])
    op = pick(rng, ["add", "sub", "mul"])
    fn = {"add": lambda x: x + x.mean(dim=dims, keepdim=True), "sub": lambda x: x - x.mean(dim=dims, keepdim=True),
          "mul": lambda x: x * x.mean(dim=dims, keepdim=True)}[op]
    return _lambda(fn), dict(kind="self_broadcast", op=op, dims=dims)


def matmul(rng, shape):
    torch = _torch()
    n = int(rng.integers(2, 6))
    wt = torch.from_numpy(rng.standard_normal((shape[3], n)).astype(np.float32) * 0.5)
    return _lambda(lambda x: torch.matmul(x, wt)), dict(kind="matmul", n=n)


def conv_bn(rng, shape):
    """Conv then BatchNormalization (a bias or none), whole or with a condition of the fold broken
    (`broken`): the convolution's result also added to the normalised one ("read"), its filter
    read by a second convolution of other data ("shared")."""
    torch = _torch()
    made = None
    while made is None:
        made = conv(rng, shape)
    module, form = made
    bn = _fill(torch.nn.BatchNorm2d(form["out"]), rng)
    broken = pick(rng, ["none", "none", "none", "read", "shared"])

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv, self.bn = module, bn

        def forward(self, x):
            y = self.conv(x)
            z = self.bn(y)
            if broken == "read":
                return z + y
            if broken == "shared":
                return z - self.conv(torch.relu(x))
            return z
    try:
        out = list(Block().eval()(torch.zeros(shape)).shape)
    except RuntimeError:   # a window the image does not hold
        return None
    return Block(), dict(form, kind="conv_bn", broken=broken, square=out[2] == out[3])


def conv_relu_bn(rng, shape):
    """Conv, Relu, BatchNormalization: the pattern whose folds must keep the activation in place."""
    torch = _torch()
    made = None
    while made is None:
        made = conv(rng, shape)
    module, form = made
    act = pick(rng, [torch.nn.ReLU(), torch.nn.ReLU6()])
    bn = _fill(torch.nn.BatchNorm2d(form["out"]), rng)
    return torch.nn.Sequential(module, act, bn), dict(form, kind="conv_act_bn", activation=type(act).__name__.lower())


# Blocks that end the chain: they change the rank.
def linear(rng, shape):
    torch = _torch()
    n = int(rng.integers(2, 9))
    lin = _fill(torch.nn.Linear(int(np.prod(shape[1:])), n), rng, 0.2)
    return torch.nn.Sequential(torch.nn.Flatten(), lin), dict(kind="linear", n=n)


def reduce_mean(rng, shape):
    dims = pick(rng, [(1,), (2, 3), (1, 2, 3), (3,), (1, 3)])
    keep = bool(rng.integers(2))
    return _lambda(lambda x: x.mean(dim=dims, keepdim=keep)), dict(kind="reduce_mean", dims=dims, keepdim=keep)


def flatten(rng, shape):
    target = pick(rng, ["flat", "c_hw", "ch_w"])
    _, c, h, w = shape
    dims = {"flat": (1, c * h * w), "c_hw": (1, c, h * w), "ch_w": (1, c * h, w)}[target]
    return _lambda(lambda x: x.reshape(*dims)), dict(kind="flatten", target=target)


def softmax_flat(rng, shape):
    torch = _torch()
    return (torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Softmax(dim=1)), dict(kind="softmax_flat"))


BLOCKS = [conv, conv, conv_relu_bn, conv_bn, max_pool, avg_pool, global_pool, batch_norm, activation, activation, softmax, transpose,
          reshape4, concat, split, slice_, resize, elementwise, elementwise, self_broadcast, matmul]
LAST = [linear, reduce_mean, flatten, softmax_flat]


def _shape_ok(shape):
    """4-D with C, H and W not all equal (NCHW and NHWC told apart), small enough to evaluate
    quickly."""
    if len(shape) != 4:
        return True
    _, c, h, w = shape
    return len({c, h, w}) > 1 and min(shape) >= 1 and c * h * w <= 4096


def _rounding_only(x, y):
    """Whether a block's output is zero up to the float rounding of its input: x - mean(x) over some
    axes, then averaged over those axes, scaled, sliced or multiplied in. No relative tolerance
    tells such an output apart from a fault."""
    top = float(x.abs().max()) if x.numel() else 0.0
    return bool(y.numel()) and float(y.abs().max()) <= 1e-4 * top


def generate(rng, seed, index):
    torch = _torch()
    c = int(rng.integers(2, 7))
    h, w = [int(v) for v in rng.choice([v for v in range(4, 12) if v != c], 2, replace=False)]
    if np.random.default_rng([seed, ROUTE_ID, index, 1]).integers(3) == 0:
        w = h   # a square image
    shape = [1, c, h, w]
    blocks, forms = [], []
    count = int(rng.integers(1, 4))
    # Each block is tried on values of its own (not the rng's, which draws the model): shapes, and
    # whether the block leaves only rounding.
    x = torch.from_numpy(np.random.default_rng([seed, index]).standard_normal(shape).astype(np.float32))
    for k in range(count):
        table = BLOCKS + (LAST if k == count - 1 else [])
        for _ in range(20):
            made = table[int(rng.integers(len(table)))](rng, list(x.shape))
            if made is None:
                continue
            module, form = made
            module.eval()
            try:
                with torch.no_grad():
                    y = module(x)
            except RuntimeError:
                continue
            if y.numel() and _shape_ok(list(y.shape)) and not _rounding_only(x, y):
                break
        else:
            continue
        blocks.append(module)
        forms.append(dict(form, shape=list(x.shape)))   # the block's input shape
        x = y
    model = torch.nn.Sequential(*blocks).eval()
    opset = int(rng.choice(OPSETS))
    fmt = str(rng.choice(FORMATS))
    feed = rng.standard_normal(shape).astype(np.float32)
    coded = coded_draw(seed, ROUTE_ID, index)
    if coded:
        feed = on_grid(feed)
    with torch.no_grad():
        ref = model(torch.from_numpy(feed)).numpy()
    f = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model, torch.from_numpy(feed), f, opset_version=opset, input_names=["x"],
                          output_names=["y"])
    options = {} if fmt == "none" else {"onnx_input_format": fmt}
    import onnx
    ops = sorted({n.op_type for n in onnx.load_from_string(f.getvalue()).graph.node})
    form = dict(opset=opset, input_format=fmt, input=shape, layers=forms, ops=ops, coded=coded)
    return Case("onnx", seed, index, form, {"m.onnx": f.getvalue()}, "m.onnx", options, {"x": feed},
                [("float",)], reference=[ref], coded=coded,
                refusal=_refusal(f.getvalue(), [fm["shape"] for fm in forms if fm["kind"] == "resize"]),
                layouts=layouts_of(f.getvalue(), fmt))


def _refusal(data, shapes_in):
    """The error a model with a Resize the resize layer cannot compute must end in (None when every
    Resize can be): its exported attributes read as route_onnx_ops reads the operator. `shapes_in`:
    the input shape of each resize block, in order, as torch computed it."""
    import onnx
    from onnx import numpy_helper

    from verify import route_onnx_ops as ops
    model = onnx.load_from_string(data)
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    for n in model.graph.node:
        if n.op_type == "Constant":
            values[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    resizes = [n for n in model.graph.node if n.op_type == "Resize"]
    for n, shape_in in zip(resizes, shapes_in):
        attrs = {a.name: a.s.decode() for a in n.attribute if a.type == onnx.AttributeProto.STRING}
        mode, transform = attrs.get("mode", "nearest"), attrs.get("coordinate_transformation_mode", "half_pixel")
        rounding = attrs.get("nearest_mode", "round_prefer_floor")
        by_sizes = bool(len(n.input) > 3 and n.input[3])
        if by_sizes:
            shape_out = [int(v) for v in values[n.input[3]]]
            scales = [Fraction(o, i) for o, i in zip(shape_out, shape_in)]
        else:
            scales = [Fraction(float(v)) for v in values[n.input[2]]]
            shape_out = [int(math.floor(i * sc)) for i, sc in zip(shape_in, scales)]
        if not ops.layer_reads_alike(shape_in[2:], shape_out[2:], scales[2:], mode, transform, rounding, by_sizes):
            return (r"Resize \(node '%s': through its (scales|nearest_mode|coordinate_transformation_mode), it reads "
                    r"other input positions than the resize layer can" % n.output[0])
    return None


def references(cases, workdir):
    """torch computed the references while generating."""
