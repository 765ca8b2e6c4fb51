"""What every route shares: the generated case, conversion under every pipeline variant, running the
converted file in the evaluator, comparison with the reference, and the record of a failure."""

import contextlib
import dataclasses
import hashlib
import io
import json
import logging
import pathlib
import re
import shutil
import tempfile

import numpy as np

import oxa_eval

# "conv_mul4" is skipped by default; the variant "all" runs it too.
DEFAULT_SKIP = ["conv_mul4"]


def pipeline_skip_keys():
    """The skip keys of the optimisation pipeline's table, one per group of passes, in run order,
    less the default ones (keys the pipeline accepts and ignores have no step to skip)."""
    from lumeta_oxa import optimizer
    keys = []
    for _, key, _ in optimizer._PIPELINE_STEPS:
        if key and key not in keys and key not in DEFAULT_SKIP:
            keys.append(key)
    return keys


SKIP_KEYS = pipeline_skip_keys()
# Layer types the .oxa importer reads back; a file with any other type has no round trip.
REIMPORTED = {"input", "constant", "variable", "copy", "pad", "concat", "slice", "shuffle", "add", "subtract",
              "multiply", "divide", "abs", "sqrt", "rsqrt", "sigmoid", "tanh", "relu", "relu6", "softmax",
              "matmul", "conv2d", "pool2d", "reduce_sum", "reduce_min", "reduce_max", "reduce_mean",
              "reduce_product", "reshape", "batchnorm"}
# Float outputs agree within this fraction of the reference's range (or magnitude).
FLOAT_RTOL = 1e-3


@dataclasses.dataclass
class Case:
    """One generated model.

    form: what was generated, as plain data ({"layers": [{"kind": ..., attributes}], route keys});
        the known-failure table (known.py) matches on it and the failure record shows it.
    files: file name -> bytes of the source model (a name with a "/" lies in a folder).
    source: the name in `files` (or the folder) given to the converter.
    options: the converter's keyword options for this source (nnef_format, onnx_input_format).
    feeds: source input name -> array, in the source's layout and input order.
    layouts: the layout the README promises for each input and output of the converted file,
        {"inputs": [...], "outputs": [...]} in the order of `feeds` and `reference`: "same" (the
        source's own), "nhwc" (a 4-D NCHW source tensor with its channels moved last) or "any"
        (inputs only: any order its dimensions determine, for a transpose folded into the input),
        "either" (where no layout is promised: the source's own, else NHWC); None for the route's
        promise (ROUTE_LAYOUTS).
    reference: per source output, the reference values; compare: per output, how to compare:
        ("float",), ("codes", n) for quantised outputs (within n codes), ("step", s) for float
        outputs of a quantised source (within one step s).
    refusal: for a form the file cannot express, a pattern that the converter's error (its message
        and notes) must match; converting it is a failure of kind "accepted".
    judge: a route's further check of a file that computes the reference at the outputs,
        judge(model, case), raising Mismatch (a module-level function, so that the case pickles).
    """
    route: str
    seed: int
    index: int
    form: dict
    files: dict
    source: str
    options: dict
    feeds: dict
    compare: list
    reference: list = None
    ref_error: str = None
    refusal: str = None              # a form the converter must refuse: a pattern of its error and notes
    layouts: dict = None
    judge: object = None

    @property
    def key(self):
        return "%s:%d:%d" % (self.route, self.seed, self.index)

    def write_source(self, folder):
        folder = pathlib.Path(folder)
        for name, data in self.files.items():
            path = folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        return folder / self.source


def pick(rng, items):
    return items[int(rng.integers(len(items)))]


def draw_groups(rng, channels):
    """A convolution's grouping for `channels` input channels: (kind, groups, output channels), kind
    "plain", "depthwise" (multiplier 1 or 2) or "grouped" (not depthwise); None when the channels
    admit no grouping of the kind drawn."""
    kind = pick(rng, ["plain", "plain", "depthwise", "grouped"])
    if kind == "depthwise":
        return kind, channels, channels * int(rng.integers(1, 3))
    if kind == "grouped":
        divisors = [g for g in range(2, channels) if channels % g == 0]
        if not divisors:
            return None
        groups = pick(rng, divisors)
        return kind, groups, groups * int(rng.integers(1, 3))
    return kind, 1, int(rng.integers(2, 7))


def rng_for(route_id, seed, index):
    """The random generator of one model: the same (route, seed, index), the same model."""
    return np.random.default_rng([seed, route_id, index])


def quiet():
    """Converters print warnings and log; the harness reads neither."""
    logging.disable(logging.CRITICAL)
    return contextlib.redirect_stdout(io.StringIO())


def error_text(e):
    """An exception as a failure record shows it: its type and message, then its notes (which name
    the node a conversion stopped at)."""
    return "\n".join(["%s: %s" % (type(e).__name__, e)] + list(getattr(e, "__notes__", [])))


def convert(path, options):
    from lumeta_oxa import optimizer, packforge
    with quiet():
        driver = optimizer.LumetaOptimizer(str(path), **options)
        return bytes(packforge.LumetaExporter(driver, "m").run())


# ---- layouts: what the README promises for each input and output of a converted file ----

# Per route, (input layout, output layout) for every tensor: TFLite and MMdnn IR are NHWC and stay
# as they are. NNEF cases say it per tensor. The README promises no layout per ONNX output (which
# 4-D outputs stay NCHW depends on the operators around them) and says that a transpose the model
# applies to a graph input is folded into it: ONNX tensors are taken in whichever layout fits
# ("either": the source's own, else NHWC; "any" for inputs).
ROUTE_LAYOUTS = {"tflite": ("same", "same"), "mmdnn": ("same", "same"), "onnx": ("any", "either"),
                 "onnx_ops": ("any", "either"), "nnef": ("nhwc", "nhwc")}


def promised(case, kind, k):
    """The layout promised for input or output k of the case ("inputs" or "outputs")."""
    if case.layouts is not None:
        return case.layouts[kind][k]
    return ROUTE_LAYOUTS[case.route][0 if kind == "inputs" else 1]


def to_layout(array, shape, layout):
    """`array` (source layout) in the promised `layout` of an .oxa tensor of `shape` (see Case): a
    4-D array moved to NHWC for "nhwc", kept for "same"; then laid out in `shape` when only unit
    dimensions differ (a reduction's kept axes). None when the file's tensor does not have the
    promised layout.

    "either": the source's own order, else NHWC. "any" (inputs): the same, else any permutation that
    the dimensions determine alone. (Each tries every exact fit before one that needs a reshape.)"""
    shape = list(shape)
    options = {"same": ["same"], "nhwc": ["nhwc"], "either": ["same", "nhwc"], "any": ["same", "nhwc"]}
    if layout not in options:
        raise ValueError("unknown layout %r" % layout)
    moved = [array.transpose(0, 2, 3, 1) if option == "nhwc" and array.ndim == 4 else array for option in options[layout]]
    for m in moved:
        if list(m.shape) == shape:
            return m
    if layout == "any" and sorted(array.shape) == sorted(shape) and \
            len(set(array.shape) - {1}) == array.ndim - list(array.shape).count(1):
        perm = []
        for d in shape:
            perm.append(next(k for k, e in enumerate(array.shape) if e == d and k not in perm))
        return array.transpose(perm)
    for m in moved:
        if m.size == int(np.prod(shape)) and [d for d in m.shape if d != 1] == [d for d in shape if d != 1]:
            return m.reshape(shape)
    return None


class Mismatch(Exception):
    """The converted file ran but does not compute the reference: kind and text."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def run_file(data, case):
    """Runs the .oxa bytes on the case's feeds; returns (model, [(output layer, stored values)])."""
    model = oxa_eval.OxaModel(data)
    feeds = []
    names = list(case.feeds)
    for k, i in enumerate(model.inputs):
        layer = model.layers[i]
        source = case.feeds.get(layer.name)
        if source is None and len(model.inputs) == len(names):
            source = case.feeds[names[k]]
        if source is None:
            raise Mismatch("io", "input layer %r matches no source input %s" % (layer.name, names))
        layout = promised(case, "inputs", names.index(layer.name) if layer.name in names else k)
        value = to_layout(source, layer.shape, layout)
        if value is None:
            raise Mismatch("io", "input %r of shape %s for a source input of shape %s in the layout %r"
                           % (layer.name, layer.shape, list(source.shape), layout))
        feeds.append(value)
    outputs = model.run(feeds)
    return model, list(zip(model.outputs, outputs))


def compare(model, outputs, case):
    """Raises Mismatch unless every output agrees with the reference."""
    if len(outputs) != len(case.reference):
        raise Mismatch("io", "%d outputs, the source has %d" % (len(outputs), len(case.reference)))
    faults = []
    for k, ((index, stored), ref, how) in enumerate(zip(outputs, case.reference, case.compare)):
        layer = model.layers[index]
        ref = np.asarray(ref)
        layout = promised(case, "outputs", k)
        aligned = to_layout(ref, layer.shape, layout)
        if aligned is None:
            raise Mismatch("io", "output %d (%r) has shape %s, the reference %s in the layout %r"
                           % (k, layer.name, layer.shape, list(ref.shape), layout))
        if how[0] == "codes":
            if not layer.quantised:
                raise Mismatch("io", "output %d (%r) is not quantised, the source's is" % (k, layer.name))
            err = float(np.max(np.abs(stored.astype(np.int64) - aligned.astype(np.int64)), initial=0))
            if err > how[1]:
                faults.append("output %d (%r): codes differ by up to %d" % (k, layer.name, err))
            continue
        ours = model.real(stored, index)
        with np.errstate(over="ignore"):
            ref64 = aligned.astype(np.float32).astype(np.float64)   # what float32 storage can hold
        span = max(float(np.ptp(ref64)) if ref64.size else 0.0, float(np.abs(ref64).max(initial=0)), 1e-6)
        tol = FLOAT_RTOL * span + (how[1] * 1.01 if how[0] == "step" else 0.0)
        if not np.all(np.isfinite(ours) == np.isfinite(ref64)):
            faults.append("output %d (%r): non-finite values differ" % (k, layer.name))
            continue
        finite = np.isfinite(ref64)
        err = float(np.max(np.abs(ours[finite] - ref64[finite]), initial=0))
        if err > tol:
            faults.append("output %d (%r): max difference %.4g (relative %.3g) over a tolerance of %.3g"
                          % (k, layer.name, err, err / span, tol))
    if faults:
        raise Mismatch("mismatch", "; ".join(faults))


def check_file(data, case):
    """None when the file computes the reference, else (kind, text)."""
    try:
        model, outputs = run_file(data, case)
        compare(model, outputs, case)
        if case.judge is not None:
            case.judge(model, case)
    except Mismatch as e:
        return e.kind, str(e)
    except oxa_eval.EvalError as e:
        return "invalid", str(e)
    except Exception as e:  # a file the evaluator cannot run at all
        return "invalid", error_text(e)
    return None


def variants(case, skip_keys=SKIP_KEYS):
    """(variant name, converter options): the driver's defaults, every pass on, each skip key."""
    yield "default", dict(case.options)
    yield "all", dict(case.options, skip_optimizations=[])
    for key in skip_keys:
        yield "skip:" + key, dict(case.options, skip_optimizations=DEFAULT_SKIP + [key])


@dataclasses.dataclass
class Outcome:
    case: Case
    failures: list                   # [(variant, kind, text)]
    roundtrip: str = "none"          # "checked", "unsupported layers", "none"
    oxa: bytes = None                # the default variant's file
    seconds: float = 0.0


def check_case(case, workdir, skip_keys=SKIP_KEYS):
    """Converts the case under every variant and checks each distinct file once."""
    workdir = pathlib.Path(tempfile.mkdtemp(dir=workdir))
    try:
        path = case.write_source(workdir)
        outcome = Outcome(case, [])
        if case.refusal:
            return check_refusal(path, case, outcome)
        checked = {}
        for name, options in variants(case, skip_keys):
            try:
                data = convert(path, options)
            except Exception as e:
                outcome.failures.append((name, "refused", error_text(e)))
                if name == "default":
                    return outcome
                continue
            if name == "default":
                outcome.oxa = data
            digest = hashlib.sha1(data).digest()
            if digest not in checked:
                checked[digest] = check_file(data, case)
            if checked[digest]:
                outcome.failures.append((name,) + checked[digest])
                if name == "default":
                    return outcome
        layers = {layer.op for layer in oxa_eval.OxaModel(outcome.oxa).layers}
        if not layers <= REIMPORTED:
            outcome.roundtrip = "unsupported layers"
            return outcome
        outcome.roundtrip = "checked"
        own = workdir / "m.oxa"
        own.write_bytes(outcome.oxa)
        try:
            again = convert(own, {})
        except Exception as e:
            outcome.failures.append(("roundtrip", "refused", error_text(e)))
            return outcome
        fault = check_file(again, case)
        if fault:
            outcome.failures.append(("roundtrip",) + fault)
        return outcome
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def check_refusal(path, case, outcome):
    """A form the converter must refuse: its error must match the case's pattern."""
    try:
        convert(path, dict(case.options))
    except Exception as e:
        text = error_text(e)
        if not re.search(case.refusal, text):
            outcome.failures.append(("default", "refused", "%s (expected an error matching %r)" % (text, case.refusal)))
        return outcome
    outcome.failures.append(("default", "accepted", "converted, where an error matching %r was expected"
                             % case.refusal))
    return outcome


def failure_kind(variant, kind):
    """The kind a failure is counted under: the default variant's kind, or variant/kind."""
    return kind if variant == "default" else "%s/%s" % (variant, kind)


def write_failure(outcome, folder, known):
    """Writes a failing model with its inputs, reference outputs and what went wrong."""
    case = outcome.case
    folder = pathlib.Path(folder) / case.key.replace(":", "-")
    if folder.exists():
        shutil.rmtree(folder)
    (folder / "source").mkdir(parents=True)
    case.write_source(folder / "source")
    np.savez(folder / "inputs.npz", **case.feeds)
    if case.reference is not None:
        np.savez(folder / "reference.npz", *case.reference)
    if outcome.oxa is not None:
        (folder / "default.oxa").write_bytes(outcome.oxa)
    info = {
        "case": case.key, "form": case.form, "options": case.options, "compare": case.compare,
        "reference_error": case.ref_error, "known": known,
        "failures": [{"variant": v, "kind": k, "text": t} for v, k, t in outcome.failures],
        "reproduce": "PYTHONPATH=build/python:tests/python /usr/bin/python3 -m verify --case %s --out %s"
                     % (case.key, folder),
    }
    (folder / "failure.json").write_text(json.dumps(info, indent=1, default=str))
    return folder
