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


# ---- TFLite, NNEF, MMdnn ----

def tflite_softmax_beta(form):
    return bool(layers(form, "softmax", beta=lambda b: b != 1.0)
                or layers(form, "fully_connected", softmax_beta=lambda b: b not in (None, 1.0)))


def tflite_fold_through_activation(form):
    ls = form["layers"]
    for a, b in zip(ls, ls[1:] + [None]):
        if a["kind"] in ("conv", "depthwise") and a["activation"] != "none":
            if a.get("then") == "mul_add":
                return True
            if b and b["kind"] == "elementwise" and b["op"] in ("mul", "add") and all(d == 1 for d in b["const"][:-1]):
                return True
    return False


def mmdnn_pad_into_conv(form):
    ls = form["layers"]
    return any(a["kind"] == "pad" and (a["amounts"][0] != [0, 0] or a["amounts"][3] != [0, 0])
               and b["kind"] == "conv" and not any(b["pads"]) for a, b in zip(ls, ls[1:]))


FORMS = [
    # ---- every route ----
    Form("squeezed-constant-moves-axis", "tflite", "a broadcast constant whose only entry above 1 is not the last "
         "([1, C, 1, 1], [H, 1, 1], [W, 1] ...) squeezed to [n], which broadcasts along the last axis", "33",
         lambda f: any(moves_when_squeezed(layer["const"]) for layer in layers(f, "elementwise"))),
    Form("squeezed-constant-moves-axis", "mmdnn", "the same for MMdnn element-wise constants", "33",
         lambda f: any(moves_when_squeezed(layer["const"]) for layer in layers(f, "binary"))),
    # ---- TFLite ----
    Form("fold-through-activation", "tflite", "CONV_2D or DEPTHWISE_CONV_2D with a fused activation, then MUL or "
         "ADD by a per-channel or scalar constant: the multiply or add is folded into the filter and bias through "
         "the activation", "33", tflite_fold_through_activation),
    Form("sigmoid-into-int8-dense", "tflite", "an int8 FULLY_CONNECTED followed by LOGISTIC or TANH: the activation "
         "is folded into the layer, which keeps its own output quantisation", "33",
         lambda f: f["quant"] != "float" and bool(layers(f, "fully_connected", then=lambda t: t in ("tanh", "logistic")))),
    Form("activation-fold-keeps-quantisation", "tflite", "an int8 CONV_2D or DEPTHWISE_CONV_2D followed by a "
         "separate RELU6: the activation is folded into the convolution, which keeps its own (pre-activation) output "
         "quantisation instead of the RELU6 output's, so the output codes mean other values than the model's", "new",
         lambda f: f["quant"] != "float" and any(
             a["kind"] in ("conv", "depthwise") and b["kind"] == "activation" and b["op"] == "relu6"
             for a, b in zip(f["layers"], f["layers"][1:]))),
    Form("softmax-beta", "tflite", "SOFTMAX with beta other than 1: the beta is not written", "new",
         tflite_softmax_beta),
    Form("transpose-conv-odd-padding", "tflite", "TRANSPOSE_CONV with SAME padding of odd total: the extra row or "
         "column is cut from the front instead of the back", "new",
         lambda f: bool(layers(f, "transpose_conv", odd_padding=True))),
    Form("skip-transpose-conv-rotate", "tflite", "with the skip key transpose_conv_rotate the filter is written "
         "unrotated, so the layer computes another convolution", "new",
         lambda f: bool(layers(f, "transpose_conv")), variants=("skip:transpose_conv_rotate",), avoid=False),
    # ---- NNEF ----
    Form("elu", "nnef", "elu is written as a layer of type none, which no reader can run (format.md §5.5)", "35",
         lambda f: bool(layers(f, "activation", op="elu"))),
    # ---- MMdnn ----
    Form("elu", "mmdnn", "Elu is written as a layer of type none, which no reader can run (format.md §5.5)", "new",
         lambda f: bool(layers(f, "activation", op="Elu"))),
    Form("fold-through-activation", "mmdnn", "Conv, an activation, then BatchNorm or Add/Sub/Mul by a constant: "
         "re-converting the .oxa file (the activation fused into the conv) folds the rest through it", "33",
         lambda f: conv_act_then_affine(f, ("conv",), lambda b: b["kind"] == "activation",
                                        lambda c: c["kind"] in ("batch_norm", "binary")),
         variants=("roundtrip",), avoid=False),
    Form("dilated-twice", "mmdnn", "a dilated Conv is dilated twice", "36",
         lambda f: bool(layers(f, "conv", dilation=lambda d: tuple(d) != (1, 1)))),
    Form("pad-folded-with-channels", "mmdnn", "a Conv without pads takes over a preceding Pad also when the Pad "
         "pads the batch or channel axis, dropping that padding", "new", mmdnn_pad_into_conv),
]

KNOWN_TESTS = {
    # test id (the end of pytest's node id) -> the issue and what fails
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
