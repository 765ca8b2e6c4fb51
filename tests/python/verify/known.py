"""Forms that convert to wrong values (or are refused) today, each described by what it is.

The fixed-seed sample of `make test` never generates a form marked `avoid` (it draws again from the
same generator) and tolerates the failures any form explains; `make verify` generates everything
and reports these failures apart from new ones. Remove a row when its fault is mended: the sample
then generates the form again and holds the converter to it.

A row explains a failure of a generated model when its route matches, `matches(form)` holds for the
model's form (verify/route_*.py say what a form holds), and the failing variant and kind are among
`variants` and `kinds` (empty: any).

KNOWN_TESTS lists existing tests that fail because tests/python/oxa_eval.py now follows
docs/format.md where the converter does not; conftest.py marks them xfail (not strict).
"""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Form:
    id: str
    route: str
    what: str
    issue: str                     # the issue that names the fault, or "new"
    matches: object                # form -> bool
    variants: tuple = ()           # variant names or prefixes ("skip:"); empty: every variant
    kinds: tuple = ()              # failure kinds; empty: every kind
    avoid: bool = True             # the sample does not generate it


def layers(form, kind=None, **attrs):
    """The layers of a form of that kind whose attributes have the given values (a callable value
    is a test)."""
    out = []
    for layer in form.get("layers", []):
        if kind is not None and layer.get("kind") != kind:
            continue
        if all(v(layer.get(k)) if callable(v) else layer.get(k) == v for k, v in attrs.items()):
            out.append(layer)
    return out


def moves_when_squeezed(shape):
    """A constant whose only entry above 1 is not its last: squeezed to [n], it broadcasts along
    the last axis instead (format.md §4)."""
    big = [k for k, d in enumerate(shape) if d != 1]
    return len(shape) > 1 and len(big) == 1 and big[0] != len(shape) - 1


def nhwc(shape):
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else list(shape)


# ---- ONNX exported from torch: the layout label of the data each block reads ----

CONVS = ("conv", "conv_act_bn")

def _labels(form):
    """Per layer: whether the converter takes the data it reads as labelled NCHW (and converts it to
    NHWC). An "nchw" input and a convolution label the data; a 4-D reshape, a matmul or a transpose
    leaves it without a label."""
    out, label = [], form.get("input_format") == "nchw"
    for layer in form.get("layers", []):
        out.append(label)
        if layer["kind"] in CONVS:
            label = True
        elif layer["kind"] in ("reshape4", "matmul", "transpose"):
            label = False
    return out


def _onnx_const(layer):
    _, c, h, w = layer["shape"]
    return {"c11": [c, 1, 1], "1c11": [1, c, 1, 1], "w": [w], "111w": [1, 1, 1, w], "hw": [h, w], "1h1": [1, h, 1],
            "one": [1], "chw": [c, h, w], "scalar": []}[layer["const"]]


def onnx_unlabelled(form, kinds):
    return any(layer["kind"] in kinds and not label for layer, label in zip(form["layers"], _labels(form)))


def _converted(form):
    """Per layer: whether its data is converted to NHWC: labelled there, or read (through layers that
    pass labels back) by a later convolution."""
    ls = form["layers"]
    return [label or any(b["kind"] in CONVS for b in ls[i + 1:]) for i, label in enumerate(_labels(form))]


def onnx_const_squeezed(form):
    for layer, converted in zip(form["layers"], _converted(form)):
        if layer["kind"] == "elementwise" and layer["const"] != "none":
            shape = _onnx_const(layer)
            if moves_when_squeezed(nhwc(shape) if converted else shape):
                return True
    return False


def onnx_const_unconverted(form):
    return any(layer["kind"] == "elementwise" and layer["const"] in ("w", "hw", "chw", "1h1") and converted
               for layer, converted in zip(form["layers"], _converted(form)))


def conv_act_then_affine(form, convs, act, affine):
    """A convolution, an activation, then a batch normalisation or a multiply/add: in the .oxa file
    the activation is fused into the convolution, and re-converting the file folds the rest through
    it."""
    ls = form["layers"]
    for a, b, c in zip(ls, ls[1:] + [None], ls[2:] + [None, None]):
        if a["kind"] == "conv_act_bn":
            return True
        if a["kind"] in convs and b and act(b) and c and affine(c):
            return True
    return False


def onnx_ceil_extra_window(form):
    """A ceil-mode pool whose last window would start in the trailing padding (torch drops it), or
    whose window runs past the padded input."""
    for layer in form["layers"]:
        if layer["kind"] in ("max_pool", "avg_pool") and layer["ceil_mode"]:
            for a in range(2):
                n, k, s, p = layer["shape"][2 + a], layer["k"][a], layer["stride"][a], layer["padding"][a]
                out = -(-(n + 2 * p - k) // s) + 1
                if (out - 1) * s >= n + p or n + 2 * p < k:
                    return True
    return False


def onnx_matmul_converted(form):
    """A MatMul of 4-D data that the converter takes as NCHW: labelled before it, or read by a later
    convolution (whose label reaches back)."""
    ls, labels = form["layers"], _labels(form)
    return any(layer["kind"] == "matmul" and (labels[i] or any(b["kind"] in CONVS for b in ls[i + 1:]))
               for i, layer in enumerate(ls))


def onnx_after_input_transpose(form):
    ls = form["layers"]
    return len(ls) > 1 and ls[0]["kind"] == "transpose"


# ---- TFLite, NNEF, MMdnn ----

def nnef_const_squeezed(form):
    return any(moves_when_squeezed(nhwc(layer["shape"]) if len(layer["shape"]) == 4 else layer["shape"])
               for layer in layers(form, "binary", operand=lambda o: o != "literal"))


def nnef_after_transpose(form, kinds, directly=True):
    ls = form["layers"]
    if directly:
        return any(a["kind"] == "transpose" and b["kind"] in kinds for a, b in zip(ls, ls[1:]))
    return any(a["kind"] == "transpose" and any(b["kind"] in kinds for b in ls[i + 1:]) for i, a in enumerate(ls))


FORMS = [
    # ---- every route ----
    Form("squeezed-constant-moves-axis", "nnef", "the same for NNEF variables once in NHWC order ([1, 1, 1, W] "
         "becomes [1, 1, W, 1])", "33", nnef_const_squeezed),
    Form("squeezed-constant-moves-axis", "onnx", "the same for ONNX constants (in NHWC order where the data is "
         "converted)", "33", onnx_const_squeezed),
    # ---- ONNX ----
    Form("unlabelled-window", "onnx", "MaxPool, AveragePool or Resize on NCHW data without a layout label (the "
         "graph input with onnx_input_format none, or after a 4-D Reshape, MatMul or Transpose)", "34",
         lambda f: onnx_unlabelled(f, ("max_pool", "avg_pool", "resize"))),
    Form("unlabelled-batch-norm", "onnx", "BatchNormalization on NCHW data without a layout label: its [C] "
         "statistics broadcast along the last axis", "new",
         lambda f: onnx_unlabelled(f, ("batch_norm",))),
    Form("lower-rank-constant-not-converted", "onnx", "a constant of rank < 4 ([W], [H, W], [C, H, W], [1, H, 1]) "
         "meeting data converted to NHWC keeps its NCHW alignment", "new", onnx_const_unconverted),
    Form("grouped-conv", "onnx", "a grouped convolution that is not depthwise is refused", "34",
         lambda f: any(layer["kind"] in CONVS for layer in layers(f, groups="grouped"))),
    Form("fold-through-activation", "onnx", "Conv, an activation, BatchNormalization (or Mul/Add): in the .oxa "
         "file the activation is fused into the conv; re-converting that file folds the rest through it", "33",
         lambda f: conv_act_then_affine(f, CONVS, lambda b: b["kind"] == "activation",
                                        lambda c: c["kind"] in ("batch_norm", "elementwise")),
         variants=("roundtrip",), avoid=False),
    Form("ceil-mode-extra-window", "onnx", "a ceil-mode pool whose last window would start in the trailing padding "
         "keeps that window (torch and ONNX drop it): an invalid pool, or shapes that disagree downstream",
         "new", onnx_ceil_extra_window),
    Form("input-transpose-folded", "onnx", "a Transpose of the graph input is folded into the input; the layers "
         "after it then read the data in another layout than the model", "new", onnx_after_input_transpose),
    Form("matmul-of-converted-data", "onnx", "MatMul of 4-D data that is converted to NHWC (labelled NCHW, or "
         "read by a later Conv) multiplies the channels instead of the width, or gives an inconsistent dense layer",
         "new", onnx_matmul_converted),
    # ---- ONNX operators ----
    Form("softmax-without-axis", "onnx_ops", "Softmax without an axis attribute is written with empty axes",
         "34", lambda f: f["kind"] == "softmax" and f["axis"] is None),
    Form("softmax-flattening", "onnx_ops", "Softmax before opset 13 over an axis that is not the last: the "
         "flattening is ignored", "34",
         lambda f: f["kind"] == "softmax" and f["opset"] < 13 and f["axis"] is not None
         and f["axis"] % f["rank"] != f["rank"] - 1),
    Form("reduce-mean-axes-input", "onnx_ops", "ReduceMean at opset 18 takes axes as an input, which is ignored",
         "34", lambda f: f["kind"] == "reduce_mean" and f["opset"] >= 18 and f["axes"] is not None),
    Form("resize-opset", "onnx_ops", "Resize at opset 10 (asymmetric) or linear with pytorch_half_pixel, or on "
         "unlabelled NCHW input", "34",
         lambda f: f["kind"] == "resize" and (f["opset"] == 10 or f["coord"] == "pytorch_half_pixel"
                                              or f["input_format"] == "none")),
    Form("split-num-outputs", "onnx_ops", "Split at opset 18 with num_outputs", "34",
         lambda f: f["kind"] == "split" and "num_outputs" in f),
    Form("negative-pad", "onnx_ops", "negative Pad amounts are refused", "34",
         lambda f: f["kind"] == "pad" and f["negative"]),
    Form("unsqueeze-1d", "onnx_ops", "Unsqueeze of a computed 1-D tensor keeps [n]", "34",
         lambda f: f["kind"] == "unsqueeze_1d"),
    Form("per-column-axis", "onnx_ops", "DequantizeLinear axis 1 of a MatMul weight is rewritten to 0", "34",
         lambda f: f["kind"] == "qdq_matmul" and f["per_column"]),
    Form("unlabelled-window", "onnx_ops", "QDQ pools on the graph input with onnx_input_format none", "34",
         lambda f: f["kind"] in ("qdq_max_pool", "qdq_avg_pool") and f["input_format"] == "none"),
    Form("lower-rank-constant-not-converted", "onnx_ops", "a QDQ Add constant [C, 1, 1] or [W] meeting data "
         "converted to NHWC keeps its NCHW alignment ([1, C, 1, 1] is squeezed as the squeeze row says)", "new",
         lambda f: f["kind"] == "qdq_add" and f["input_format"] == "nchw"),
    Form("squeezed-constant-moves-axis", "onnx_ops", "a QDQ Add constant [C, 1, 1] or [1, C, 1, 1] on "
         "unconverted NCHW data squeezed to [C]", "33",
         lambda f: f["kind"] == "qdq_add" and f["input_format"] == "none" and len(f["const"]) > 1),
    # ---- NNEF ----
    Form("clamp-bounds", "nnef", "clamp with bounds other than 0 and 6 ends in a bare KeyError at export", "35",
         lambda f: any(tuple(layer["bounds"]) != (0.0, 6.0) for layer in layers(f, "activation", op="clamp"))),
    Form("max-pool-constant-border", "nnef", "max_pool with border 'constant' and padding pads with -inf "
         "instead of 0", "35",
         lambda f: any(any(map(any, layer["padding"])) for layer in layers(f, "max_pool", border="constant"))),
    Form("grouped-conv", "nnef", "a grouped convolution that is not depthwise is refused", "35",
         lambda f: bool(layers(f, "conv", groups="grouped"))),
    Form("depthwise-multiplier", "nnef", "a depthwise convolution with a channel multiplier above 1 is refused as "
         "\"grouped, not depthwise\"", "new", lambda f: bool(layers(f, "conv", multiplier=lambda m: m > 1))),
    Form("transpose-before-conv", "nnef", "a transpose in front of a conv is dropped (or, with other operations "
         "between them, the conv reads the wrong axis as channels)", "35",
         lambda f: nnef_after_transpose(f, ("conv",), directly=False)),
    Form("reduce-after-transpose", "nnef", "a reduction behind a transpose to NHWC gets its axes renumbered "
         "anyway", "35", lambda f: nnef_after_transpose(f, ("reduce",), directly=False)),
    Form("transpose-before-channel-op", "nnef", "after a transpose in the document, a pool is written with a "
         "window over the channel axis, batch_normalization and 4-D variables of element-wise operations along the "
         "wrong axis", "new",
         lambda f: nnef_after_transpose(f, ("max_pool", "avg_pool", "batch_norm", "binary"), directly=False)),
    Form("transpose-output", "nnef", "a graph of transposes only (the graph input transposed to NHWC as the "
         "output) ends in a bare KeyError", "new",
         lambda f: all(layer["kind"] == "transpose" for layer in f["layers"])),
]

KNOWN_TESTS = {
    # test id (the end of pytest's node id) -> the issue and what fails
    "test_protolift_conformance.py::test_backend_model_computes_its_expected_outputs[test_softmax_default_axis]":
        "34: ONNX Softmax without axis is written with empty axes, which has no meaning (format.md §5.11)",
    "test_protolift_conformance.py::test_backend_model_computes_its_expected_outputs[test_softmax_example]":
        "34: ONNX Softmax without axis is written with empty axes, which has no meaning (format.md §5.11)",
    "test_protolift_conformance.py::test_backend_model_computes_its_expected_outputs[test_softmax_large_number]":
        "34: ONNX Softmax without axis is written with empty axes, which has no meaning (format.md §5.11)",
}


def _matches(form, case):
    try:
        return form.matches(case.form)
    except (KeyError, TypeError, IndexError):   # a form the row does not describe
        return False


def forms_of(case):
    return [f for f in FORMS if f.route == case.route and _matches(f, case)]


def _variant_in(variant, variants):
    return not variants or any(variant == v or (v.endswith(":") and variant.startswith(v)) for v in variants)


def explains(case, variant, kind):
    """The first known form that explains this failure of the case, or None."""
    for f in forms_of(case):
        if _variant_in(variant, f.variants) and (not f.kinds or kind in f.kinds):
            return f
    return None


def avoided(case):
    return any(f.avoid for f in forms_of(case))
