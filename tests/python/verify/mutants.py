"""Mutants: a converted file altered the way a converter fault would alter it, then checked exactly
as the file itself is. A harness that passes its mutants cannot tell a wrong file from a right one.

Each kind alters one site of the default variant's file (at most PER_KIND sites per kind, drawn):

    filter        a convolution's, transposed convolution's, dense or linear layer's constant
                  filter (or a matmul's constant operand) 1 % larger: its float values, or the
                  scales of its codes
    bias          the same for its bias
    output_zero   the zero point of a quantised model output one code higher
    output_scale  the scale of a quantised model output one step of 127 larger (x 128/127)
    activation    a fused activation written as "linear"
    relu          a separate relu or relu6 left out: its readers (and the model's outputs) read its
                  operand instead
    axis          the axis of a concat, or one axis of a reduction or softmax, moved to another
    swap          the first two operands of a binary layer, concat or matmul swapped

The file is read with tests/python's own evaluator (oxa_eval) and written again with the
package's generated FlatBuffers code (lumeta_oxa.oxax, through tests/python/oxa_writer.py). A mutant
whose outputs equal the file's on the case's inputs computes the same values (a relu of positive
data, a swap of a sum) and is not counted; one the evaluator cannot run (shapes that no longer
agree) counts as caught, and is told apart in the report ("invalid")."""

import numpy as np

import oxa_eval

KINDS = ("filter", "bias", "output_zero", "output_scale", "activation", "relu", "axis", "swap")
PER_KIND = 2
WEIGHTED = {"conv2d", "deconv2d", "dense", "linear"}
SWAPPABLE = {"subtract", "divide", "pow", "add", "multiply", "concat", "matmul", "prelu"}
CODES = {name: code for code, name in oxa_eval.OPS.items()}


class Unwritable(Exception):
    """A layer that the writer cannot reproduce."""


def _param(name, value):
    """The writer's (name, shape, data) for a parameter as the evaluator reads it."""
    if isinstance(value, list):
        if any(isinstance(v, str) for v in value):
            raise Unwritable("parameter %r holds several texts" % name)
        return (name, list(value), None)
    return (name, None, value)


def layers_of(model):
    """The file's layers as oxa_writer.write_model takes them."""
    out = []
    for layer in model.layers:
        if layer.op not in CODES:
            raise Unwritable("layer type %s" % layer.op)
        d = dict(type=CODES[layer.op], name=layer.name, shape=list(layer.shape), inputs=list(layer.inputs),
                 params=[_param(k, v) for k, v in layer.params.items()])
        if layer.dtype is not None:
            d["datatype"] = [np.dtype(t) for t in oxa_eval.DATATYPES].index(layer.dtype)
        for key, value in (("scale", layer.scale), ("zero", layer.zero)):
            if value is not None:
                d[key] = np.array(value)
        for key, value in (("axis", layer.axis), ("panel", layer.panel)):
            if value is not None:
                d[key] = int(value)
        out.append(d)
    return out


def write(layers, inputs, outputs):
    from oxa_writer import write_model
    return write_model(layers, inputs, outputs)


def _get(layer, name):
    return next((v for k, _, v in layer["params"] if k == name), None)


def _set(layer, name, value, shape=None):
    layer["params"] = [(k, shape if k == name else s, value if k == name else v) for k, s, v in layer["params"]]


def _copy(layers):
    return [dict(d, params=list(d["params"])) for d in layers]


def _scaled(layers, index, factor):
    """The constant layer `index` with its real values times `factor`; None when it is no constant."""
    layer = layers[index]
    if oxa_eval.OPS[layer["type"]] != "constant":
        return None
    out = _copy(layers)
    if "scale" in layer and len(layer["scale"]) and layer.get("datatype", 8) not in (8, 9):
        out[index]["scale"] = (np.asarray(layer["scale"], np.float64) * factor).astype(np.float32)
    else:
        data = _get(layer, "data")
        if not isinstance(data, np.ndarray) or data.dtype.kind != "f":
            return None
        _set(out[index], "data", (data.astype(np.float64) * factor).astype(data.dtype))
    return out


def sites(model, layers):
    """(kind, site, layers, outputs) for every mutant the file admits."""
    outputs = list(model.outputs)
    for i, layer in enumerate(model.layers):
        op = layer.op
        if op in WEIGHTED or (op == "matmul" and len(layer.inputs) > 1):
            for kind, k in (("filter", 1), ("bias", 2)):
                if len(layer.inputs) > k and not (op == "matmul" and kind == "bias"):
                    changed = _scaled(layers, layer.inputs[k], 1.01)
                    if changed is not None:
                        yield kind, "%s %r" % (op, layer.name), changed, outputs
        activation = layer.params.get("activation")
        if isinstance(activation, str) and activation not in ("linear", "none"):
            changed = _copy(layers)
            _set(changed[i], "activation", "linear")
            yield "activation", "%s %r (%s)" % (op, layer.name, activation), changed, outputs
        if op in ("relu", "relu6") and layer.inputs:
            source = layer.inputs[0]
            changed = _copy(layers)
            for d in changed:
                d["inputs"] = [source if j == i else j for j in d["inputs"]]
            yield "relu", "%s %r" % (op, layer.name), changed, [source if j == i else j for j in outputs]
        rank = len(layer.shape)
        if op == "concat" and isinstance(layer.params.get("axis"), (int, np.integer)) and rank > 1:
            axis = int(layer.params["axis"]) % rank
            changed = _copy(layers)
            _set(changed[i], "axis", (axis + 1) % rank)
            yield "axis", "concat %r (%d -> %d)" % (layer.name, axis, (axis + 1) % rank), changed, outputs
        if (op.startswith("reduce_") or op == "softmax") and isinstance(layer.params.get("axes"), list):
            rank = len(model.layers[layer.inputs[0]].shape) if layer.inputs else rank
            axes = [a % rank for a in layer.params["axes"]]
            free = [a for a in range(rank) if a not in axes]
            if axes and free:
                moved = sorted(axes[:-1] + [min(free, key=lambda a: abs(a - axes[-1]))])
                changed = _copy(layers)
                _set(changed[i], "axes", None, moved)
                yield "axis", "%s %r (%s -> %s)" % (op, layer.name, axes, moved), changed, outputs
        if op in SWAPPABLE and len(layer.inputs) >= 2 and layer.inputs[0] != layer.inputs[1]:
            changed = _copy(layers)
            changed[i]["inputs"][0], changed[i]["inputs"][1] = layer.inputs[1], layer.inputs[0]
            yield "swap", "%s %r" % (op, layer.name), changed, outputs
    for j in set(outputs):
        layer = model.layers[j]
        if layer.quantised and len(layer.scale) == 1:
            changed = _copy(layers)
            changed[j]["zero"] = np.asarray(layer.zero) + 1
            yield "output_zero", "%s %r" % (layer.op, layer.name), changed, outputs
            changed = _copy(layers)
            changed[j]["scale"] = (np.asarray(layer.scale, np.float64) * 128 / 127).astype(np.float32)
            yield "output_scale", "%s %r" % (layer.op, layer.name), changed, outputs


def _same(a, b):
    return len(a) == len(b) and all(x.dtype == y.dtype and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")
                                    for (_, x), (_, y) in zip(a, b))


def run(data, case):
    """[(kind, site, verdict)] for the mutants of the file, verdict "caught", "invalid" (caught: the
    evaluator cannot run it), "missed" or "same" (computes what the file computes; not counted).
    Empty when the file has a layer the writer cannot reproduce."""
    from verify.core import Mismatch, case_rng, compare, run_file
    model = oxa_eval.OxaModel(data)
    try:
        layers = layers_of(model)
    except Unwritable:
        return []
    _, base, _ = run_file(data, case)
    _, again, _ = run_file(write(layers, model.inputs, model.outputs), case)
    if not _same(base, again):   # the writer loses something the evaluator reads
        return [("rewrite", "the unaltered file", "unwritable")]
    rng = case_rng(case, "mutants")
    by_kind = {}
    for kind, site, changed, outputs in sites(model, layers):
        by_kind.setdefault(kind, []).append((site, changed, outputs))
    results = []
    for kind in KINDS:
        found = by_kind.get(kind, [])
        for k in sorted(rng.choice(len(found), min(PER_KIND, len(found)), replace=False)) if found else []:
            site, changed, outputs = found[k]
            try:
                mutant, values, ports_out = run_file(write(changed, model.inputs, outputs), case)
            except (Mismatch, oxa_eval.EvalError, ValueError, IndexError, KeyError):
                results.append((kind, site, "invalid"))
                continue
            if _same(values, base):
                results.append((kind, site, "same"))
                continue
            try:
                compare(mutant, values, ports_out, dict(case.options))
                if case.judge is not None:
                    case.judge(mutant, case)
            except Mismatch:
                results.append((kind, site, "caught"))
                continue
            except (oxa_eval.EvalError, ValueError, IndexError):
                results.append((kind, site, "invalid"))
                continue
            results.append((kind, site, "missed"))
    return results
