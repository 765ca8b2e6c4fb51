"""What every route shares: the generated case, conversion under every pipeline variant, running the
converted file in the evaluator, comparison with the reference, and the record of a failure."""

import collections
import contextlib
import dataclasses
import hashlib
import io
import json
import logging
import math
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


def reimported_types():
    """The layer types the .oxa importer reads back into a node (its table: homelift.layer_types());
    a file with any other type has no round trip."""
    from lumeta_oxa import homelift
    return {oxa_eval.OPS[code] for code, _, makes_node in homelift.layer_types() if makes_node}


REIMPORTED = reimported_types()

# Float outputs agree within this fraction of the reference's range (or magnitude): the float32
# references and the evaluator's float64 reading of a converted file differ by 3e-6 of it at most
# (2,000 models a route); a filter or bias off by 1 % moves an output by far more.
FLOAT_RTOL = 1e-4
# Where a route bounds the rounding of a float output (Case.bounds), an element may also differ by
# ROUNDING times its bound: four float32 unit roundoffs for each unit of the magnitudes the
# bound sums, so that an element computed near a singularity (rsqrt, log or a division of a
# difference that cancels) is judged by what float32 arithmetic can hold there.
ROUNDING = 4 * 2.0 ** -24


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
        source's own), "nhwc" (a 4-D NCHW source tensor with its channels moved last), a
        permutation of the source's axes (a list, as numpy's transpose takes it) or "any"
        (inputs only: any order its dimensions determine, for a transpose folded into the input),
        "either" (where no layout is promised: the source's own, else NHWC); None for the route's
        promise (ROUTE_LAYOUTS).
    reference: per source output, the reference values; compare: per output, how to compare:
        ("float",), ("codes", n) for quantised outputs (within n codes), ("step", s) for float
        outputs of a quantised source (within one step s).
    bounds: per float output, None or a bound of its float32 rounding (an array of the
        reference's shape, in its layout): at each element the magnitude that float32 arithmetic
        rounds, propagated through the source's operations as their derivatives carry it (large
        where the output is ill-conditioned: the rsqrt of a difference that nearly cancels). An
        element may differ from the reference by ROUNDING times it where that exceeds the float
        tolerance; None (or no list) where the route gives none.
    refusal: for a form the file cannot express, a pattern that the converter's error (its message
        and notes) must match; converting it is a failure of kind "accepted". The pattern must name
        the reason, not only the node (see generic_refusal).
    judge: a route's further check of a file that computes the reference at the outputs,
        judge(model, case), raising Mismatch (a module-level function, so that the case pickles);
        it judges the files of the variants fed and read as the default is (Variant.judged) and
        every mutant.
    tensors: reference values of the source's intermediate tensors, for the subgraph_names
        variant: source tensor name -> (values in the source's layout and storage, how to compare
        as in `compare`[, the layout promised for the tensor when it is a cut's input or output;
        the route's (ROUTE_LAYOUTS) when left out]), in the order the source computes them. None
        (or empty) where the route's reference gives none; the variant is then not drawn.
    coded: the float inputs' feeds are multiples of 1/128 within [-1, 127/128], which 8-bit data
        of the scale docs/usage.md gives a float input under input_type int8 or uint8 (1/128,
        zero point 0 or 128) holds exactly: that input_type is drawn on the case (on_grid).
    cuts_refused: source tensor name -> a pattern of the error a subgraph_names cut that ends
        there must end in (a cut inside a pattern the converter folds whole); such a cut is drawn
        in place of one at `tensors` now and then.
    cut_inputs_refused: source tensor name -> (a pattern of the error a subgraph_names cut that
        starts there must end in, the names of the ends for which it does: those it reaches, as
        each other input of the cut does, else the converter leaves the input side uncut); such
        a tensor is drawn as a cut's input now and then, as any of `tensors` is.
    cut_inputs: names of `tensors` that every subgraph_names cut takes as inputs beside the
        graph's (an initialiser a cut makes an input of the file, fed with its values), and never
        as an output.
    cut: the route's own subgraph_names cut, drawn in place of one at `tensors`: ((input names,
        output names), the pattern of the error it must end in or None, the options it needs beside
        it (model_input_type, default_shape)[, the pattern of an error it may end in instead of a
        file]); the values of its tensors are in `tensors`.
    refusals: patterns of errors the default conversion may end in instead of a file (each names a
        node of a form the README lists as refused): such a refusal is no failure, and nothing else
        of the case is checked.
    plain_outputs: the 8-bit outputs that no quantisation describes (plain integers), where the
        route knows them by the codes rule of the README (moves of codes either way, Concat's every
        operand, Relu); None: the source's reading decides (sources.onnx_tensors).
    cut_graph: source tensor name -> the tensors its operator reads, where a route gives it: a
        subgraph_names cut then now and then leaves one of the model's inputs out (_omitted_input).
    reordered: the source files of the same model with its operators in another order that computes
        each before what reads it (a TFLite route writes it; an ONNX model's is drawn from its file,
        reordered_files): its default conversion must give the default file (one_file).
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
    tensors: dict = None
    bounds: list = None
    coded: bool = False
    cuts_refused: dict = None
    cut_inputs_refused: dict = None
    cut_inputs: tuple = ()
    cut: tuple = None
    refusals: tuple = ()
    plain_outputs: tuple = None
    cut_graph: dict = None           # tensor -> the tensors its operator reads (_omitted_input)
    reordered: dict = None           # the source files with the model's nodes in another valid order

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


class Sweep:
    """A generator for the `turn`-th model of a run of them that walks each choice in turn rather
    than at random: its k-th draw of one integer (integers() of no size, and so pick) is
    low + floor(frac(o_k + turn * a_k) * (high - low)), a_k the fractional part of the square root
    of the k-th prime and o_k an offset fixed by `key`, so that successive turns spread every
    choice's values evenly over a run (a rare leaf of a tree of choices is reached about as often
    as its share says, not now and then); every other draw is a generator's of `key` and the turn."""

    PRIMES = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97]

    def __init__(self, key, turn):
        self._turn = int(turn)
        self._offsets = np.random.default_rng(list(key)).random(len(self.PRIMES))
        self._rng = np.random.default_rng(list(key) + [self._turn])
        self._calls = 0

    def integers(self, low, high=None, size=None, **kwargs):
        if size is not None or self._calls >= len(self.PRIMES):
            return self._rng.integers(low, high, size, **kwargs)
        if high is None:
            low, high = 0, low
        k, self._calls = self._calls, self._calls + 1
        step = math.sqrt(self.PRIMES[k]) % 1.0
        return int(low) + int(((self._offsets[k] + self._turn * step) % 1.0) * (int(high) - int(low)))

    def __getattr__(self, name):
        return getattr(self._rng, name)


def apart(rng, key=None):
    """A generator seeded by `rng`'s state, which reading does not move: draws added after a
    generator's models were fixed come from it, so that those models stay as they were. Two drawn
    apart at one state are the same stream unless their `key`s (integers) differ."""
    state = int(rng.bit_generator.state["state"]["state"]) % (1 << 63)
    return np.random.default_rng(state if key is None else [state, key])


# How statistics_at_edges moves a normalisation's statistics: as drawn, or where a tolerance hides faults.
STATISTICS_EDGES = ["drawn", "drawn", "drawn", "dead channels", "tiny variance", "epsilon beyond variance"]


def statistics_at_edges(rng, var, eps, key=0xED6E):
    """A batch normalisation's variance and epsilon, now and then at their edges (drawn apart from
    `rng`, which this does not move): as drawn, dead channels (variance 0 in one entry or more, where
    the epsilon alone divides), variances of 1e-7 to 1e-5 (beside which the epsilon decides), or an
    epsilon ten to a thousand times the largest variance. Drawn near 1, a fault such as the epsilon
    added after the square root moves values by 1e-5 of their span, within any tolerance; at these
    edges it moves them by their whole span. Returns (variance of var's type and shape, epsilon,
    the edge drawn). `key`: the route's own (chosen so that the fixed sample's models stay as they
    were)."""
    own = apart(rng, key)
    how = pick(own, STATISTICS_EDGES)
    var = np.array(var, copy=True)
    if how == "dead channels":
        flat = var.reshape(-1)
        flat[own.choice(flat.size, int(own.integers(1, flat.size + 1)), replace=False)] = 0
    elif how == "tiny variance":
        var = own.uniform(1e-7, 1e-5, var.shape).astype(var.dtype)
    elif how == "epsilon beyond variance":
        eps = float(np.float32(float(np.max(var, initial=1.0)) * own.uniform(10.0, 1000.0)))
    return var, eps, how


def empty_refusal(node, shape):
    """The converter's refusal of a tensor without elements, as a pattern: `node` and `shape` are
    patterns themselves (escaped by the caller where they are plain text)."""
    return r"The output of node %s is empty \(shape %s\): the file cannot hold a tensor without elements" % (node, shape)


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


@contextlib.contextmanager
def quiet():
    """Converters print warnings and log; the harness reads neither. Logging comes back as it was
    afterwards (the tests run in the same process read the converters' log)."""
    before = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            yield
    finally:
        logging.disable(before)


def error_text(e):
    """An exception as a failure record shows it: its type and message, then its notes (which name
    the node a conversion stopped at)."""
    return "\n".join(["%s: %s" % (type(e).__name__, e)] + list(getattr(e, "__notes__", [])))


def convert(path, options):
    from lumeta_oxa import optimizer, packforge
    with quiet():
        driver = optimizer.LumetaOptimizer(str(path), **options)
        return bytes(packforge.LumetaExporter(driver, "m").run())


def convert_counted(path, options):
    """convert(), and the named steps the conversion fired and those it declined (two sets of
    "<table>:<name>", as lumeta_oxa._core.step_names() lists them), and what its steps' tries
    decided (decided())."""
    from lumeta_oxa import _core
    _core.reset_step_counts()
    data = convert(path, options)
    counts = _core.step_counts()
    return data, {k for k, (f, _) in counts.items() if f}, {k for k, (_, d) in counts.items() if d}, decided()


def decided():
    """What the tries of the conversion just run (since the last reset of the step counts) decided:
    the conditions ("<table>:<name>/<condition>") that alone kept their step from firing in some
    try, and the steps with a try its conditions do not explain."""
    from lumeta_oxa import _core
    alone = {k for k, (_, a) in _core.condition_counts().items() if a}
    return alone, set(_core.unexplained_tries())


# ---- layouts: what the README promises for each input and output of a converted file ----

# Per route, (input layout, output layout) for every tensor: TFLite and MMdnn IR are NHWC and stay
# as they are. NNEF and ONNX cases say it per tensor (ONNX by the rule of docs/usage.md, from the
# source and onnx_input_format).
ROUTE_LAYOUTS = {"tflite": ("same", "same"), "mmdnn": ("same", "same"), "onnx": ("same", "same"),
                 "onnx_ops": ("same", "same"), "onnx_schema": ("same", "same"), "nnef": ("nhwc", "nhwc")}


def promised(case, kind, k):
    """The layout promised for input or output k of the case ("inputs" or "outputs")."""
    if case.layouts is not None:
        return case.layouts[kind][k]
    return ROUTE_LAYOUTS[case.route][0 if kind == "inputs" else 1]


def to_layout(array, shape, layout):
    """`array` (source layout) in the promised `layout` of an .oxa tensor of `shape` (see Case): a
    4-D array moved to NHWC for "nhwc", kept for "same". None when the file's tensor does not have
    the promised layout at exactly that shape: a tensor whose unit dimensions differ from the
    promised ones (a reduction's kept axes lost, an extent-1 axis added) has another shape, and
    docs/usage.md gives each input and output one.

    "either": the source's own order, else NHWC. "any" (inputs): the same, else any permutation that
    the dimensions determine alone."""
    shape = list(shape)
    if isinstance(layout, (list, tuple)):
        array, layout = array.transpose(layout), "same"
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
    return None


class Mismatch(Exception):
    """The converted file ran but does not compute the reference: kind and text."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


# ---- variants: the conversions each case goes through ----

# Options that change the written file, by the routes whose sources they act on (docs/usage.md):
# the quantisation options act on quantised layers (int8 TFLite models, QDQ and QLinear ONNX
# graphs, NNEF filters of int8 codes), subgraph_names cuts TFLite and ONNX graphs (and needs
# the reference's value of the cut tensors, Case.tensors), default_shape gives the shape of an
# ONNX input whose dimensions the model leaves open, panel_shuffle acts on every convolution.
# input_type is drawn wherever the source's inputs are 8-bit, or float and fed on the 8-bit grid
# (Case.coded); output_type on every model (an output computed in float stays float). See feed
# and expected_output.
ROUTE_OPTIONS = {
    "tflite": {"quant_channel", "quant_tensor", "activation_datatype", "transpose_conv_filter_datatype",
               "panel_shuffle", "subgraph_names"},
    "onnx": {"panel_shuffle", "subgraph_names", "default_shape"},
    "onnx_ops": {"quant_channel", "quant_tensor", "activation_datatype", "panel_shuffle", "subgraph_names",
                 "default_shape"},
    "onnx_schema": {"quant_channel", "quant_tensor", "activation_datatype", "panel_shuffle", "subgraph_names",
                    "default_shape"},
    "nnef": {"quant_channel", "panel_shuffle"},
    "mmdnn": {"panel_shuffle"},
}
# Routes whose sources' inputs and outputs are float (the harness reads no datatype from them).
FLOAT_ROUTES = {"nnef", "mmdnn"}
# panel_shuffle targets: each names its panel sizes; any other true value gives panels of 4.
PANEL_TARGETS = ["armv7", "armv8", "avx2", "any"]
# docs/usage.md, panel_shuffle: the panel sizes of each target, of which the largest that divides a
# filter's output channels is taken (4 for any other true value)
PANEL_SIZES = {"armv7": (8, 4), "armv8": (16, 8, 4), "avx2": (32, 16, 8, 4)}
EIGHT_BIT = (np.dtype(np.int8), np.dtype(np.uint8))
# Source operators whose output dequantises 8-bit data (output_type gives that data instead).
DEQUANTISERS = {"DEQUANTIZE", "DequantizeLinear"}
# docs/usage.md, input_type: int8 or uint8 gives a float input 8-bit data of scale 1/128, zero
# point 0 (int8) or 128 (uint8).
FLOAT_INPUT_SCALE = 1.0 / 128
FLOAT_INPUT_ZERO = {"int8": 0, "uint8": 128}
# The quant_tensor draw that sets force_quant_tensor as well.
FORCED = "force"


def coded_draw(seed, route_id, index):
    """Whether model (route, seed, index) is fed on the 8-bit grid (Case.coded): a quarter of them,
    drawn by a generator of its own, so that the model's other draws stay as they were."""
    return bool(np.random.default_rng([seed, route_id, index, 3]).integers(4) == 0)


def on_grid(values, spread=0.4):
    """Float feeds that 8-bit data of scale 1/128 holds exactly: `values` times `spread`, rounded
    to multiples of 1/128 within [-1, 127/128]. A code stands for +0, never -0 (a reading of -0
    would divide to the other infinity)."""
    codes = np.clip(np.round(np.asarray(values, np.float64) * spread / FLOAT_INPUT_SCALE), -128, 127) + 0.0
    return (codes * FLOAT_INPUT_SCALE).astype(np.float32)


@dataclasses.dataclass
class Variant:
    """One conversion of a case: its name (as failures show it), the converter's options, the
    options it draws beyond the case's own (for the coverage count), for a subgraph_names cut the
    (input names, output names) whose reference values it is checked against."""
    name: str
    options: dict
    draws: tuple = ()
    cut: tuple = None
    files: dict = None       # source files that replace the case's (the same model, said otherwise)
    requantised: bool = False   # computes with re-rounded filters: checked against verify/requantised.py
    refusal: str = None      # a pattern of the error the conversion must end in (Case.cuts_refused)
    refusable: str = None    # a pattern of an error the conversion may end in instead of a file (a cut's)

    @property
    def judged(self):
        """Whether the case's judge applies: a file fed and read as the default variant's is, whose
        values no option re-rounds."""
        return not self.cut and not self.requantised and self.io_key() == ("none", "none", "none", None)

    def io_key(self):
        """What, besides the file, decides how it is fed and read."""
        o = self.options
        return (o.get("input_type", "none"), o.get("output_type", "none"), o.get("activation_datatype", "none"),
                self.cut)


def case_rng(case, salt):
    """A generator fixed by the case and `salt`: the variants' draws, the mutants' sites."""
    digest = hashlib.sha1(("%s/%s" % (case.key, salt)).encode()).digest()
    return np.random.default_rng(int.from_bytes(digest[:8], "little"))


def source_info(case):
    """The source's tensors (verify/sources.py), read once per case; for a route whose inputs and
    outputs are float (FLOAT_ROUTES), each of them float."""
    info = case.__dict__.get("_source_info")
    if info is None:
        from verify import sources
        tensors, edges = sources.tensors(case.files), sources.edges(case.files)
        if case.route in FLOAT_ROUTES:
            edges = (list(case.feeds), ["output %d" % k for k in range(len(case.reference or []))])
            tensors = {n: sources.Tensor(np.dtype(np.float32), None, None, None) for n in edges[0] + edges[1]}
        info = case.__dict__["_source_info"] = (tensors, edges)
    return info


def _quantised(tensor):
    """A source tensor of 8-bit codes with one scale."""
    return tensor is not None and tensor.dtype in EIGHT_BIT and tensor.scale is not None and len(tensor.scale) == 1


def _float(tensor):
    return tensor is not None and tensor.dtype.kind == "f"


def _wide_codes(tensor):
    """A source tensor of integer codes wider than 8 bits (int16) with a scale."""
    return tensor is not None and tensor.dtype.kind in "iu" and tensor.dtype not in EIGHT_BIT and \
        tensor.scale is not None


def _option_draws(case, rng):
    """The options a case takes, each with one value drawn: [(option, value)] in a fixed order;
    subgraph_names as the cut (inputs, outputs, refusal pattern or None), default_shape as the
    shape."""
    from verify import sources
    draws = []
    floats = case_rng(case, "float io")   # (the draws for float inputs and outputs, apart)
    takes = ROUTE_OPTIONS.get(case.route, set())
    for option, value in (("quant_channel", True), ("quant_tensor", True), ("activation_datatype", "uint8"),
                          ("transpose_conv_filter_datatype", "uint8")):
        if option == "quant_tensor" and case.options.get(option):
            continue
        if option == "quant_tensor" and case_rng(case, "force_quant_tensor").integers(2):
            # (drawn apart) with force_quant_tensor: depthwise filters too (FORCED)
            value = FORCED
        if option in takes:
            draws.append((option, value))
    if "panel_shuffle" in takes:
        draws.append(("panel_shuffle", pick(rng, PANEL_TARGETS)))
    tensors, (inputs, outputs) = source_info(case)
    given = [tensors.get(n) for n in case.feeds]
    if given and all(_quantised(t) for t in given):
        kinds = {t.dtype.name for t in given}
        draws.append(("input_type", pick(rng, sorted({"float32", "int8", "uint8"} - kinds))))
    elif given and all(_float(t) and (case.coded or t.quantisers) for t in given):
        draws.append(("input_type", pick(floats, ["int8", "uint8", "float32"])))
    made = [tensors.get(n) for n in outputs]
    if any(_wide_codes(t) for t in made):
        # (codes of another width take no zero-point shift to 8 bits: the conversion refuses int8
        # and uint8 for them, and gives float32 values)
        draws.append(("output_type", "float32"))
    elif any(t is not None and (t.dtype in EIGHT_BIT or t.producer in DEQUANTISERS) for t in made):
        draws.append(("output_type", pick(rng, ["float32", "int8", "uint8"])))
    elif made and all(_float(t) for t in made):
        # (an output computed in float stays float)
        draws.append(("output_type", pick(floats, ["int8", "uint8", "float32"])))
    shape = [int(d) for d in np.shape(next(iter(case.feeds.values())))] if case.feeds else []
    if "default_shape" in takes and len(case.feeds) == 1 and len(shape) > 1:
        # the same model with its input's dimensions left open, and the shape given as the option
        # (an input whose only open dimension is the first takes batch 1 instead: not drawn)
        opened = sources.open_dimensions(case.files)
        if opened:
            draws.append(("default_shape", (shape, opened)))
    if "subgraph_names" in takes and case.cut is not None:
        draws.append(("subgraph_names", case.cut))
    elif "subgraph_names" in takes and (case.tensors or case.cuts_refused):
        names = [n for n in (case.tensors or {}) if n not in outputs and n not in case.cut_inputs]
        refused = [n for n in (case.cuts_refused or {}) if n not in outputs]
        if refused and (not names or rng.integers(2)):
            end = pick(rng, refused)
            draws.append(("subgraph_names", ((tuple(case.feeds), (end,)), case.cuts_refused[end])))
        elif names:
            k = int(rng.integers(len(names)))
            cut_in = list(case.feeds) + list(case.cut_inputs)
            refusal = None
            if k > 0 and rng.integers(2):
                # (the source's inputs stay inputs too: an operator past the cut may read them)
                start = names[int(rng.integers(k))]
                cut_in.append(start)
                pattern, ends = (case.cut_inputs_refused or {}).get(start, (None, ()))
                refusal = pattern if names[k] in ends else None
            refusal = refusal or _omitted_input(case, cut_in, names[k])
            draws.append(("subgraph_names", ((tuple(cut_in), (names[k],)), refusal)))
    return draws


# The converter's refusal of a cut whose kept part reads a graph input the cut does not name.
OMITTED_INPUT = "Input '%s' of the model is read after the subgraph inputs but is not one of them; name it among " \
    "the subgraph inputs"


def _omitted_input(case, cut_in, end):
    """In one cut in three of a case that gives its graph (Case.cut_graph), one of the model's inputs
    left out of the cut's inputs `cut_in` (changed in place, one input at least kept), where each
    input kept reaches `end` (else the converter leaves the input side uncut): the pattern of the
    refusal where the part kept for `end` reads it (naming it as an input, or as a tensor computed
    before the cut's inputs where they are computed from it), else None (the cut converts)."""
    graph = case.cut_graph
    own = case_rng(case, "cut omits an input")
    if not graph or own.integers(3) or end in case.feeds:
        return None
    left = str(pick(own, list(case.feeds)))
    kept = [t for t in cut_in if t != left]
    if left not in cut_in or not kept or not all(t in _before(graph, end, ()) for t in kept):
        return None
    cut_in.remove(left)
    if left not in _before(graph, end, cut_in):
        return None
    pattern = re.escape(OMITTED_INPUT % left)
    if any(left in _before(graph, t, ()) for t in cut_in):
        pattern += "|" + re.escape("Tensor '%s' is computed before the subgraph inputs and also read after them" % left)
    return pattern


def _before(graph, end, stops):
    """The tensors `end` is computed from (itself among them), back to the tensors `stops`."""
    seen, todo = set(), [end]
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        if t not in stops:
            todo.extend(graph.get(t, ()))
    return seen


def _variant(base, draws):
    """The variant that sets every option of `draws` (see _option_draws) at once."""
    options, cut, files, refusal, refusable, names = dict(base), None, None, None, None, []
    for option, value in draws:
        if option == "default_shape":
            options[option], files = value
            names.append(option)
        elif option == "subgraph_names":
            cut, refusal = value[:2]
            options[option] = [list(cut[0]), list(cut[1])]
            options.update(value[2] if len(value) > 2 else {})
            refusable = value[3] if len(value) > 3 else None
            names.append(option)
            cut = None if refusal else cut
        elif option == "quant_tensor" and value == FORCED:
            options.update(quant_tensor=True, force_quant_tensor=True)
            names.append("quant_tensor=True+force_quant_tensor=True")
        else:
            options[option] = value
            names.append("%s=%s" % (option, value))
    return Variant("+".join(names), options, tuple(o for o, _ in draws), cut, files,
                   requantised=any(o in ("quant_channel", "quant_tensor") for o, _ in draws), refusal=refusal,
                   refusable=refusable)


def _rescaling_refused(case, variant):
    """The variant, which must be refused where it draws quant_tensor and the source holds a filter
    of a scale that is not finite or not above 0 (verify/requantised.py, refusal)."""
    if "quant_tensor" not in variant.draws:
        return variant
    from verify import requantised
    pattern = requantised.refusal(case, bool(variant.options.get("force_quant_tensor")))
    return variant if pattern is None else dataclasses.replace(variant, refusal=pattern)


def _plain_refused(case, variant):
    """The variant, which must be refused where it asks output_type for another type than an 8-bit
    output holds that no quantisation describes (plain integers: nothing says what they stand for in
    another type), naming the output and the option."""
    want = variant.options.get("output_type", "none")
    if want == "none" or variant.refusal or variant.cut:
        return variant
    tensors, (_, outputs) = source_info(case)
    plain = [n for n in outputs if tensors.get(n) is not None and tensors[n].dtype in EIGHT_BIT and
             tensors[n].scale is None and tensors[n].producer not in DEQUANTISERS and tensors[n].dtype.name != want
             and (case.plain_outputs is None or n in case.plain_outputs)]
    if not plain:
        return variant
    pattern = r"KeyError: 'quant_scale'\noutput_type=\"%s\" cannot give the output '(%s)' the type %s" % (
        want, "|".join(re.escape(n) for n in plain), want)
    return dataclasses.replace(variant, refusal=pattern)


def _contradicting_shape(case):
    """In one case in three whose route takes default_shape (drawn apart), a default_shape that
    contradicts the input the model declares, which the driver must refuse naming default_shape and
    the input (docs/usage.md): another number of entries than the input has dimensions (all of them
    left open), another extent than one the input declares (the last dimension left open), or an
    extent below 1. A variant that must end in that error (Variant.refusal), or None."""
    from verify import sources
    if "default_shape" not in ROUTE_OPTIONS.get(case.route, set()) or len(case.feeds) != 1:
        return None
    name, value = next(iter(case.feeds.items()))
    shape = [int(d) for d in np.shape(value)]
    rng = case_rng(case, "contradicting default_shape")
    if len(shape) < 2 or rng.integers(3):
        return None
    how = pick(rng, ["entries", "extent", "below"] if len(shape) > 2 else ["entries", "below"])
    files = sources.open_dimensions(case.files, [len(shape) - 1] if how == "extent" else None)
    if files is None:
        return None
    source = sources.declared_dimensions(case.files)[name]
    if len(source) != len(shape) or (how == "extent" and not source[1].isdigit()):
        # (an input that declares no shape takes default_shape whole, one that leaves entry 1 open any extent there)
        return None
    # the input as the error shows it: each extent, or the name of an open dimension
    declared = re.escape("[%s]" % ", ".join(sources.declared_dimensions(files)[name]))
    given = list(shape)
    if how == "entries":
        given = given + [1] if rng.integers(2) else given[:-1]
        refusal = r"default_shape \[[^\]]*\] has %d entries, but the model's input '%s' %s has %d dimensions; give the " \
                  r"input's whole shape in the order the model declares it, such as default_shape=\[" % (
                      len(given), re.escape(name), declared, len(shape))
    elif how == "extent":
        given[1] += int(pick(rng, [1, 2]))
        refusal = r"default_shape \[[^\]]*\] does not fit the model's input '%s' %s: its entry 1 is %d where the input " \
                  r"has %d; give the input's whole shape" % (re.escape(name), declared, given[1], shape[1])
    else:
        k = int(rng.integers(len(given)))
        given[k] = int(pick(rng, [0, -1]))
        refusal = r"default_shape holds extents, each at least 1; its item %d is %d" % (k, given[k])
    return Variant("default_shape=contradicting-" + how, dict(case.options, default_shape=given), files=files,
                   refusal=refusal)


# Options a set drawn together leaves apart: a cut's reference values are the source's own (not
# its re-rounded filters', nor fed on the grid, nor of other shapes than the cut's), and where the
# harness does not know the datatype and quantisation of the source's inner tensors (ONNX), a cut
# is not read in another datatype either.
APART = {frozenset({"subgraph_names", "quant_channel"}), frozenset({"subgraph_names", "input_type"}),
         frozenset({"subgraph_names", "default_shape"}), frozenset({"subgraph_names", "quant_tensor"}),
         frozenset({"quant_channel", "quant_tensor"})}
INNER_TENSORS_KNOWN = {"tflite"}


def _apart(case, a, b):
    pair = frozenset({a, b})
    return pair in APART or (case.route not in INNER_TENSORS_KNOWN and "subgraph_names" in pair and
                             pair & {"output_type", "activation_datatype"})


def variants(case, skip_keys=SKIP_KEYS):
    """The driver's defaults, every pass on, each skip key alone, a drawn set of several at once,
    the options of ROUTE_OPTIONS, input_type and output_type (one value each, drawn), and a set of
    two to four of those options drawn together."""
    rng = case_rng(case, "variants")
    base = dict(case.options)
    yield Variant("default", base)
    yield Variant("all", dict(base, skip_optimizations=[]), ("skip_optimizations",))
    for key in skip_keys:
        yield Variant("skip:" + key, dict(base, skip_optimizations=DEFAULT_SKIP + [key]), ("skip_optimizations",))
    if len(skip_keys) > 2:
        count = int(rng.integers(2, min(7, len(skip_keys)) + 1))
        several = [skip_keys[k] for k in sorted(rng.choice(len(skip_keys), count, replace=False))]
        yield Variant("skip:" + "+".join(several), dict(base, skip_optimizations=DEFAULT_SKIP + several),
                      ("skip_optimizations",))
    # quant_channel re-rounds each per-tensor filter to its channel's own scale, quant_tensor each
    # per-channel one to one scale (docs/usage.md): the file computes what the source computes with
    # those filters (verify/requantised.py); the others move values exactly.
    draws = _option_draws(case, rng)
    for draw in draws:
        yield _plain_refused(case, _rescaling_refused(case, _variant(base, [draw])))
    contradicting = _contradicting_shape(case)
    if contradicting is not None:
        yield contradicting
    # Two to four of them at once (drawn apart, so that the draws above stay as they were).
    together = case_rng(case, "together")
    if len(draws) >= 2:
        count = int(together.integers(2, min(4, len(draws)) + 1))
        chosen = []
        for k in together.permutation(len(draws)):
            option = draws[int(k)][0]
            if len(chosen) < count and not any(_apart(case, option, o) for o, _ in chosen):
                chosen.append(draws[int(k)])
        if len(chosen) >= 2:
            chosen.sort(key=lambda d: draws.index(d))
            yield _plain_refused(case, _rescaling_refused(case, _variant(base, chosen)))


# ---- ports: the tensors a file is fed and read at ----

@dataclasses.dataclass
class Port:
    """A source tensor at the edge of a converted file: the value fed (input) or expected (output)
    in the source's layout and storage, the layout promised for it, how an output compares, and
    the source's datatype and quantisation of it (a sources.Tensor, or None where unknown)."""
    name: str
    value: object
    layout: str
    how: tuple = None
    tensor: object = None
    bound: object = None
    fed: bool = False       # an output that is an input of the source too


def ports(case, variant=None):
    """(input ports, output ports) of the file a variant makes."""
    tensors, (_, outputs) = source_info(case)
    if variant is not None and variant.cut:
        ins, outs = variant.cut
        route = ROUTE_LAYOUTS[case.route]

        def layout(name, kind):
            given = case.tensors[name]
            return given[2] if len(given) > 2 else route[kind == "outputs"]
        feeds = list(case.feeds)
        inputs = [Port(n, case.feeds[n], promised(case, "inputs", feeds.index(n)), None, tensors.get(n))
                  if n in case.feeds else Port(n, case.tensors[n][0], layout(n, "inputs"), None, tensors.get(n))
                  for n in ins]
        # (a cut's end that is a graph output of a source whose inner tensors the harness does not
        # know holds what the cut makes of it: the quantisation of codes made before the cut is not
        # the end's)
        known = case.route in INNER_TENSORS_KNOWN
        return inputs, [Port(n, case.tensors[n][0], layout(n, "outputs"), case.tensors[n][1],
                             tensors.get(n) if known else None) for n in outs]
    inputs = [Port(n, v, promised(case, "inputs", k), None, tensors.get(n)) for k, (n, v) in enumerate(case.feeds.items())]
    names = outputs if len(outputs) == len(case.reference) else [None] * len(case.reference)
    bounds = case.bounds or [None] * len(case.reference)
    return inputs, [Port(n, ref, promised(case, "outputs", k), how, tensors.get(n), bound, n in case.feeds)
                    for k, (n, ref, how, bound) in enumerate(zip(names, case.reference, case.compare, bounds))]


class NoReference(Exception):
    """No reference computes what the file is fed with: the variant is left unjudged."""


def _holds(layer, scale, zero, axis=None, port=None):
    """Whether an input layer is quantised by these scales and zero points (one each, or per channel
    along `axis` of the source's input `port`, laid out as the file takes it; the layer may hold one
    zero point for all its scales where they are all that one, docs/format.md). Scales are float32 in
    the source and in the file: they agree exactly."""
    scale, zero = np.atleast_1d(scale), np.atleast_1d(zero)
    if layer is None or not layer.quantised or len(layer.scale) != scale.size or \
            not np.array_equal(np.float32(layer.scale), np.float32(scale)):
        return False
    held = np.asarray(layer.zero, np.int64)
    if not (np.array_equal(held, zero) or held.size == 1 and bool(np.all(zero == held[0]))):
        return False
    return port is None or declared_fault(layer, scale, zero, axis, np.shape(port.value), port.layout) is None


def element_quantisation(scale, zero, axis, shape):
    """(scale, zero point) of each element of a tensor of `shape` quantised by `scale` and `zero`
    (one entry, or one per entry of `axis`), as float32 and int64 arrays of that shape; None where
    the entries do not fit the shape (or their axis is not known)."""
    scale, zero = np.float32(np.atleast_1d(scale)), np.atleast_1d(np.asarray(zero, np.int64))
    shape = list(shape)
    if isinstance(axis, str):   # ("elements": each element's, flat)
        if scale.size != int(np.prod(shape)) or zero.size != scale.size:
            return None
        return scale.reshape(shape), zero.reshape(shape)
    if zero.size not in (1, scale.size):
        return None
    if scale.size == 1:
        return np.full(shape, scale[0], np.float32), np.full(shape, zero[0], np.int64)
    if len(shape) == 1 and axis is None:
        axis = 0   # (a vector's entries run along its one axis)
    if axis is None or not 0 <= axis < len(shape) or shape[axis] != scale.size:
        return None   # (-1: an axis not known)
    along = [-1 if k == axis else 1 for k in range(len(shape))]
    zero = np.broadcast_to(zero, scale.shape)
    return np.broadcast_to(scale.reshape(along), shape), np.broadcast_to(zero.reshape(along), shape)


def declared_fault(layer, scale, zero, axis, shape, layout):
    """What a quantised layer of the file declares otherwise than codes quantised by `scale` and
    `zero` (along `axis`) of a source tensor of `shape`, laid out as `layout` promises (to_layout):
    the scale and zero point of every element must agree (exactly: both are the source's float32),
    whether the file holds them once or per entry along the axis its layout moved; None where they
    agree, or where the source's quantisation does not fit its shape (not known)."""
    expected = element_quantisation(scale, zero, axis, shape)
    if expected is None:
        return None
    want = [to_layout(e, layer.shape, layout) for e in expected]
    if any(w is None for w in want):
        return None
    if not layer.quantised:
        return "is not quantised, where the source's codes need scale %s, zero point %s" % (
            _entries(scale), _entries(zero))
    try:
        held = [np.broadcast_to(np.asarray(q), layer.shape) for q in layer._qparams(layer.shape)]
    except (oxa_eval.EvalError, ValueError) as e:
        return "holds a quantisation that does not fit its shape: %s" % e
    if np.array_equal(np.float32(held[0]), want[0]) and np.array_equal(np.asarray(held[1], np.int64), want[1]):
        return None
    return "declares scale %s, zero point %s (axis %s), where the source's codes need scale %s, zero point %s%s" % (
        _entries(layer.scale), _entries(layer.zero), layer.axis, _entries(scale), _entries(zero),
        "" if np.size(scale) == 1 else " along its axis %s" % axis)


def _entries(values):
    values = np.atleast_1d(values).reshape(-1)
    text = ", ".join("%.9g" % v for v in values[:6])
    return "[%s%s]" % (text, ", ..." if values.size > 6 else "")


def _eight_bit_shift(source, held):
    """The codes of the other 8-bit type hold the same values 128 codes away (docs/usage.md)."""
    return {("int8", "uint8"): 128, ("uint8", "int8"): -128}.get((np.dtype(source).name, np.dtype(held).name), 0)


def declared_input(port, options, layer):
    """Raises Mismatch ("io") where the file's input layer declares another interface than
    docs/usage.md gives the source's input (`port`) under the options: a float input stays float
    (but under input_type int8 or uint8: see feed); codes keep their scale and zero point, per
    channel too (their zero points moved by 128 for the other 8-bit type), float32 gives float data."""
    t, want = port.tensor, options.get("input_type", "none")
    if t is None or layer is None:
        return
    held = layer.dtype if layer.dtype is not None else np.dtype(np.float32)
    if _float(t) and want in ("none", "float32") or want == "float32":
        if layer.quantised or held.kind != "f":
            raise Mismatch("io", "input %r holds %s%s, where docs/usage.md gives it float data" % (
                layer.name, held, " quantised" if layer.quantised else ""))
        return
    if t.dtype in EIGHT_BIT and t.scale is not None:
        if held != (t.dtype if want == "none" else np.dtype(want)):
            raise Mismatch("io", "input %r holds %s, where the source's input (under input_type %s) is %s" % (
                layer.name, held, want, t.dtype if want == "none" else want))
        shift = _eight_bit_shift(t.dtype, held)
        fault = declared_fault(layer, t.scale, np.asarray(t.zero) + shift, t.axis, np.shape(port.value), port.layout)
        if fault and any(s is None for s, _, _ in t.also) and not layer.quantised:
            fault = None   # (read only behind a Resize the file may leave out: plain integers then)
        if fault:
            raise Mismatch("io", "input %r %s%s" % (layer.name, fault, " (moved by %d for %s)" % (shift, held)
                                                    if shift else ""))


def _on_float_input_grid(value):
    """Whether float feeds are what 8-bit data of scale 1/128 holds (on_grid)."""
    codes = np.asarray(value, np.float64) / FLOAT_INPUT_SCALE
    return bool(np.all((codes == np.round(codes)) & (codes >= -128) & (codes <= 127)))


def feed(port, options, coded=False, layer=None):
    """(the array a file is fed for an input port, in the source's layout; the datatype the file's
    input must have, or None where the source does not say). docs/usage.md, input_type: a quantised
    input keeps its scale, its zero point moved by 128 for the other 8-bit type; float32 takes
    float data (then a quantise layer). A float input takes 8-bit data of scale 1/128, zero point 0
    (int8) or 128 (uint8), under int8 or uint8: fed so where its values lie on that grid (`coded`,
    see Case.coded; else NoReference), and float32 keeps it float. Where a quantise follows the
    float input in the file (Tensor.quantisers: its first reader in the source, or another
    quantise that reads it), the input may take that quantise's codes instead (its zero point
    moved by 128 for the other 8-bit type) and the quantise goes: the file's input `layer` tells
    which."""
    t, want = port.tensor, options.get("input_type", "none")
    if _float(t) and want != "none":
        if want == "float32":
            return port.value, np.dtype(np.float32)
        value = np.asarray(port.value, np.float64)
        for dtype, scale, zero, axis, sole in t.quantisers:
            shift = {("int8", "uint8"): 128, ("uint8", "int8"): -128}.get((dtype.name, want), 0)
            if _holds(layer, scale, zero + shift, axis, port):
                info = np.iinfo(dtype)
                shape = [1] * value.ndim
                if axis is not None:
                    shape[axis] = -1
                scale, zero = np.reshape(scale, shape), np.reshape(zero, shape)
                codes = np.clip(np.rint(value / scale) + zero, info.min, info.max).astype(np.int64)
                if not sole and not np.allclose((codes - zero) * scale, value, rtol=0, atol=1e-3 * np.min(scale)):
                    # (the input's other readers read its values as those codes hold them)
                    raise NoReference("input %r takes its quantiser's codes, which another reader reads, and its "
                                      "feeds lie off their grid" % port.name)
                return (codes + shift).astype(want), np.dtype(want)
        if any(sole for *_, sole in t.quantisers):
            # (read by that quantise alone, through the moves before it, the input is read first by
            # it: docs/usage.md gives it the quantise's scale and zero point, not 1/128)
            raise Mismatch("io", "input %r under input_type %s: %s, where its only reader quantises it (through "
                           "the moves before the quantise) and docs/usage.md gives it that quantise's scale and "
                           "zero point" % (port.name, want, "scale %s, zero point %s" % (
                               list(layer.scale), list(layer.zero)) if layer is not None and layer.quantised else
                               "not quantised"))
        # (a model fed on the grid may still give an input other values: those of its quantiser's
        # codes, which the input then takes, or not where the file keeps the 1/128 one)
        coded = coded and _on_float_input_grid(value)
        if not coded and _holds(layer, FLOAT_INPUT_SCALE, FLOAT_INPUT_ZERO[want]):
            raise NoReference("input %r takes 8-bit data of scale 1/128, and its feeds lie off that grid" % port.name)
        if not coded:
            raise Mismatch("io", "input %r under input_type %s: %s, where docs/usage.md gives scale 1/128, zero "
                           "point %d%s" % (port.name, want, "scale %s, zero point %s" % (
                               list(layer.scale), list(layer.zero)) if layer is not None and layer.quantised else
                               "not quantised", FLOAT_INPUT_ZERO[want], " (or its quantiser's)" if t.quantisers else ""))
        codes = np.round(value / FLOAT_INPUT_SCALE) + FLOAT_INPUT_ZERO[want]
        return codes.astype(want), np.dtype(want)
    if not _quantised(t):
        return port.value, None
    if want == "none" or want == t.dtype.name:
        return port.value, t.dtype
    codes = np.asarray(port.value).astype(np.int64)
    if want == "float32":
        return ((codes - t.zero[0]) * t.scale[0]).astype(np.float32), np.dtype(np.float32)
    shift = 128 if want == "uint8" else -128
    return (codes + shift).astype(want), np.dtype(want)


def expected_output(port, options):
    """The datatypes the file's output may have for an output port; None where nothing is
    promised. docs/usage.md, output_type: an 8-bit output, or one that dequantises 8-bit data,
    gives 8-bit data of the type asked (zero point moved by 128 for the other type), float32 a
    float output; an output computed in float stays float. activation_datatype uint8: int8 layers
    that carry an activation field (an output among them) give uint8 data."""
    t, want = port.tensor, options.get("output_type", "none")
    if t is None:
        return None
    if port.fed and want == "none" and options.get("input_type", "none") != "none":
        # (an input that is an output too gives that output its former type: output_type, not
        # input_type, says what an output holds)
        return {t.dtype}
    if port.fed and want in ("int8", "uint8") and options.get("input_type", "none") in ("int8", "uint8"):
        # (there a dequantise of the input's codes gives it, which output_type may give as codes)
        return {t.dtype, np.dtype(want)}
    eight = t.dtype in EIGHT_BIT and t.scale is not None
    if t.dtype in EIGHT_BIT and t.scale is None and t.producer not in DEQUANTISERS and want != "float32":
        # (plain integers keep their type, another one is refused: _plain_refused; codes of a
        # quantisation the source's reading does not give take the type asked)
        return {t.dtype} if want == "none" else {np.dtype(want)}
    if want in ("int8", "uint8") and (eight or t.producer in DEQUANTISERS):
        return {np.dtype(want)}
    if want != "none" and not eight and t.dtype.kind == "f":
        return {t.dtype}      # (computed in float: it stays as it is, float64 too)
    if want == "float32" or (want != "none" and not eight):
        return {np.dtype(np.float32)}
    if not eight:
        return None
    allowed = {t.dtype}
    if options.get("activation_datatype") == "uint8" and t.dtype == np.dtype(np.int8):
        allowed.add(np.dtype(np.uint8))
    return allowed


def run_file(data, case, variant=None):
    """Runs the .oxa bytes on the case's feeds (as the variant feeds them); returns (model,
    [(output layer, stored values)], output ports)."""
    variant = variant or Variant("default", dict(case.options))
    inputs, outputs = ports(case, variant)
    model = oxa_eval.OxaModel(data)
    fed = []
    names = [p.name for p in inputs]
    drawn = getattr(case, "drawn_names", {})   # (an input the file names otherwise than drawn: its own name)
    for k, i in enumerate(model.inputs):
        layer = model.layers[i]
        named = drawn.get(layer.name, layer.name)
        port = inputs[names.index(named)] if named in names else None
        if port is None and len(model.inputs) == len(inputs):
            port = inputs[k]
        if port is None:
            raise Mismatch("io", "input layer %r matches no source input %s" % (layer.name, names))
        source, dtype = feed(port, variant.options, case.coded, layer)
        held = layer.dtype if layer.dtype is not None else np.dtype(np.float32)   # (format.md §2.1)
        if dtype is not None and held != dtype:
            raise Mismatch("io", "input %r holds %s, the source's input (under %s) is %s"
                           % (layer.name, held, variant.name, dtype))
        if not (variant.cut and case.route not in INNER_TENSORS_KNOWN) and (named in names or len(inputs) == 1):
            # (a cut's input takes the quantisation its readers in the part kept read it with, which
            # the harness knows where it knows the source's inner tensors; an input the file names
            # otherwise is its source's only where it is the only one)
            declared_input(port, variant.options, layer)
        value = to_layout(np.asarray(source), layer.shape, port.layout)
        if value is None:
            raise Mismatch("io", "input %r of shape %s for a source input of shape %s in the layout %r"
                           % (layer.name, layer.shape, list(np.shape(source)), port.layout))
        fed.append(value)
    if variant.cut:
        # (a tensor the cut makes an input that the part kept reads: a file whose layers read it
        # nowhere computes with what the model held for it, whatever it is fed)
        read = {k for layer in model.layers for k in layer.inputs} | set(model.outputs)
        kept = _reaching(case, *variant.cut)
        for i in model.inputs:
            name = model.layers[i].name
            if i not in read and drawn.get(name, name) not in case.feeds and drawn.get(name, name) in kept:
                raise Mismatch("io", "input %r, which the cut makes of a tensor the part kept reads, is read by no "
                                     "layer" % name)
    results = model.run(fed)
    return model, list(zip(model.outputs, results)), outputs


def _reaching(case, starts, ends):
    """The source tensors the part of a cut from `starts` to `ends` reads (`ends` among them, the
    walk stopping at each start), by the graph the case gives (Case.cut_graph) or its ONNX model's
    nodes; empty where neither is known."""
    graph = case.cut_graph
    if graph is None and str(case.source).endswith(".onnx"):
        import onnx
        model = onnx.load_from_string(case.files[case.source])
        graph = {o: tuple(i for i in n.input if i) for n in model.graph.node for o in n.output if o}
    if graph is None:
        return set()
    seen, todo = set(), list(ends)
    while todo:
        t = todo.pop()
        if t not in seen:
            seen.add(t)
            if t not in starts:
                todo.extend(graph.get(t, ()))
    return seen


def _kinds(values):
    """Each value's kind: 0 finite, 1 +inf, 2 -inf, 3 NaN."""
    return np.select([np.isposinf(values), np.isneginf(values), np.isnan(values)], [1, 2, 3], 0)


def compare(model, outputs, ports_out, options=None, errors=None):
    """Raises Mismatch unless every output agrees with its port's reference. `errors`, when given,
    receives the largest difference seen: "float" (a fraction of the reference's span) and
    "codes"."""
    options = options or {}
    if len(outputs) != len(ports_out):
        raise Mismatch("io", "%d outputs, the source has %d" % (len(outputs), len(ports_out)))
    faults = []
    for k, ((index, stored), port) in enumerate(zip(outputs, ports_out)):
        layer = model.layers[index]
        ref = np.asarray(port.value)
        how = port.how
        aligned = to_layout(ref, layer.shape, port.layout)
        if aligned is None:
            raise Mismatch("io", "output %d (%r) has shape %s, the reference %s in the layout %r"
                           % (k, layer.name, layer.shape, list(ref.shape), port.layout))
        allowed = expected_output(port, options)
        dtype = layer.dtype if layer.dtype is not None else np.dtype(np.float32)
        if allowed is not None and dtype not in allowed:
            faults.append("output %d (%r) holds %s, where %s is expected" % (k, layer.name, dtype,
                                                                             " or ".join(sorted(d.name for d in allowed))))
            continue
        step = 0.0
        t = port.tensor
        # (codes whose one reading lies behind a Resize the file may leave out with it: plain integers then)
        unsaid = t is not None and not layer.quantised and any(s is None for s, _, _ in t.also)
        if how[0] == "codes":
            if layer.quantised or (dtype.kind in "iu" and (t is None or t.scale is None or unsaid)):
                # (codes, or integers that carry no quantisation: the stored values are compared)
                shift = 0
                if t is not None and t.dtype in EIGHT_BIT:
                    # (the other 8-bit type holds the same values 128 codes away, per channel too)
                    shift = _eight_bit_shift(t.dtype, dtype)
                    if t.scale is not None and not unsaid:
                        fault = declared_fault(layer, t.scale, np.asarray(t.zero) + shift, t.axis, ref.shape,
                                               port.layout)
                        if fault and any(declared_fault(layer, s, np.asarray(z) + shift, a, ref.shape, port.layout)
                                         is None for s, z, a in t.also if s is not None):
                            fault = None   # (a reading the codes rule gives them as well)
                        if fault:
                            faults.append("output %d (%r) %s" % (k, layer.name, fault))
                            continue
                err = float(np.max(np.abs(stored.astype(np.int64) - (aligned.astype(np.int64) + shift)), initial=0))
                if errors is not None:
                    errors["codes"] = max(errors.get("codes", 0), err)
                if err > how[1]:
                    faults.append("output %d (%r): codes differ by up to %d" % (k, layer.name, err))
                continue
            if t is not None and t.scale is not None and len(t.scale) > 1 and allowed is not None:
                # (codes of several scales read as float: the harness reads them along no axis)
                raise NoReference("output %d (%r): codes of %d scales, read as float" % (k, layer.name, len(t.scale)))
            if t is not None and t.dtype in EIGHT_BIT and t.scale is None and dtype.kind == "f":
                # (codes whose quantisation the source's reading does not give, read as float)
                raise NoReference("output %d (%r): codes of a quantisation the source does not say, read as float"
                                  % (k, layer.name))
            if not (_quantised(t) or _wide_codes(t) and len(t.scale) == 1) or allowed is None:
                raise Mismatch("io", "output %d (%r) is not quantised, the source's is" % (k, layer.name))
            # a float output of a quantised source output: the codes' real values, within as many steps
            aligned = (aligned.astype(np.float64) - t.zero[0]) * t.scale[0]
            step = how[1] * t.scale[0]
        elif how[0] == "step":
            step = how[1]
        if layer.quantised and how[0] != "codes":
            step += 0.5 * float(np.max(layer.scale))     # 8-bit data of a float reference (output_type)
            if t is not None and t.codes is not None and dtype in EIGHT_BIT:
                # (a dequantised output given as its codes: those codes' quantisation, moved as the output is)
                source, scale, zero, axis = t.codes
                fault = declared_fault(layer, scale, np.asarray(zero) + _eight_bit_shift(source, dtype), axis,
                                       ref.shape, port.layout)
                if fault:
                    faults.append("output %d (%r), the codes of a dequantised output, %s" % (k, layer.name, fault))
                    continue
        ours = model.real(stored, index)
        with np.errstate(over="ignore"):
            ref64 = aligned.astype(np.float32).astype(np.float64)   # what float32 storage can hold
        finite = np.isfinite(ref64)
        span = max(float(np.ptp(ref64[finite])) if finite.any() else 0.0, float(np.abs(ref64[finite]).max(initial=0)),
                   1e-6)
        tol = np.full(ref64.shape, FLOAT_RTOL * span + step * 1.01)
        conditioned = np.zeros(ref64.shape, bool)
        if port.bound is not None:
            # (the bound laid out as the reference is: the same shapes take the same layout)
            rounding = ROUNDING * to_layout(np.asarray(port.bound, np.float64), layer.shape, port.layout)
            conditioned = rounding > tol
            tol = np.maximum(tol, rounding)
        if not np.array_equal(_kinds(ours), _kinds(ref64)):
            differ = np.argwhere(_kinds(ours) != _kinds(ref64))[0]
            faults.append("output %d (%r): at %s the value is %s, the reference's %s"
                          % (k, layer.name, list(differ), ours[tuple(differ)], ref64[tuple(differ)]))
            continue
        diff = np.where(finite, np.abs(ours - np.where(finite, ref64, 0)), 0)
        err = float(np.max(diff[~conditioned], initial=0))
        if errors is not None and not step:
            errors["float"] = max(errors.get("float", 0.0), err / span)
        worst = np.unravel_index(np.argmax(diff - tol), diff.shape) if diff.size else ()
        if diff.size and diff[worst] > tol[worst]:
            faults.append("output %d (%r): max difference %.4g (relative %.3g) over a tolerance of %.3g%s"
                          % (k, layer.name, diff[worst], diff[worst] / span, tol[worst],
                             " (its rounding bound)" if conditioned[worst] else ""))
    if faults:
        raise Mismatch("mismatch", "; ".join(faults))


def panels(model, options):
    """Raises Mismatch unless every filter the file stores in panels has the panel size docs/usage.md
    gives its output channels under the conversion's panel_shuffle, and every constant 4-D filter
    that convolutions alone read (as their filter) whose channels a panel size divides is stored so.
    The filters are laid out in panels before the passes that widen a convolution (conv_mul4) or
    give a transposed convolution a turned copy of a filter it shares: where conv_mul4 runs, or the
    file holds a transposed convolution, a filter may stay plain."""
    target = options.get("panel_shuffle")

    def wanted(out):
        return next((p for p in PANEL_SIZES.get(target, (4,)) if out % p == 0), None)
    for layer in model.layers:
        if not layer.panel:
            continue
        if not target:
            raise Mismatch("invalid", "constant %r is stored in panels of %d without panel_shuffle"
                           % (layer.name, layer.panel))
        out = layer.shape[-1]
        if layer.panel != wanted(out):
            raise Mismatch("invalid", "constant %r of %d output channels is stored in panels of %d, where "
                           "panel_shuffle=%r takes %s" % (layer.name, out, layer.panel, target, wanted(out)))
    widening = "conv_mul4" not in options.get("skip_optimizations", DEFAULT_SKIP)
    if not target or widening or any(layer.op == "deconv2d" for layer in model.layers):
        return
    readers = _readers(model)

    def plain_reader(r, k):
        conv = model.layers[r]
        return conv.op == "conv2d" and [i for i, j in enumerate(conv.inputs) if j == k] == [1]
    for k, layer in enumerate(model.layers):
        if layer.op != "constant" or layer.panel or len(layer.shape) != 4 or not readers.get(k):
            continue
        if all(plain_reader(r, k) for r in readers[k]) and wanted(layer.shape[-1]):
            raise Mismatch("form", "filter %r of %d output channels, which convolutions alone read, is stored "
                           "plain where panel_shuffle=%r takes panels of %d"
                           % (layer.name, layer.shape[-1], target, wanted(layer.shape[-1])))


def _readers(model):
    """Each layer's readers in a model read by oxa_eval: layer index -> [reader indices]."""
    readers = {}
    for k, layer in enumerate(model.layers):
        for i in layer.inputs:
            readers.setdefault(i, []).append(k)
    return readers


def one_scale(model, options):
    """Raises Mismatch unless, under quant_tensor (and not quant_channel, which comes after it), the
    int8 filter of each ungrouped convolution (of each convolution, with force_quant_tensor) that
    convolutions alone read holds one scale (docs/usage.md)."""
    if not options.get("quant_tensor") or options.get("quant_channel"):
        return
    force = options.get("force_quant_tensor")
    readers = _readers(model)
    for layer in model.layers:
        if layer.op != "conv2d" or len(layer.inputs) < 2 or (int(layer.params.get("groups", 1)) != 1 and not force):
            continue
        f = model.layers[layer.inputs[1]]
        if f.op == "constant" and f.dtype == np.dtype(np.int8) and f.quantised and len(set(f.scale)) > 1 and \
                all(model.layers[r].op == "conv2d" for r in readers[layer.inputs[1]]):
            raise Mismatch("form", "filter %r of convolution %r holds %d scales under quant_tensor"
                           % (f.name, layer.name, len(set(f.scale))))


def channel_scales(model, case, options):
    """Raises Mismatch unless, under quant_channel, the int8 filter of each convolution whose source
    filter holds one scale declares the scales docs/usage.md gives it (verify/requantised.py,
    channel_codes: an all-zero channel keeps the filter's scale), zero points 0: the values show
    nothing of an all-zero channel's scale. A file's filter is matched to the source's by its name
    (requantised.channel_filters) and held to it only where its codes are those the rule gives (the
    output channels a widened convolution adds, conv_mul4, left out)."""
    if not options.get("quant_channel"):
        return
    from verify import requantised
    made = None
    for layer in model.layers:
        if layer.op != "conv2d" or len(layer.inputs) < 2:
            continue
        f = model.layers[layer.inputs[1]]
        if f.op != "constant" or f.dtype != np.dtype(np.int8) or not f.quantised or len(f.shape) != 4:
            continue
        if made is None:
            made = requantised.channel_filters(case)
        if f.name not in made:
            continue
        codes, scales = made[f.name]
        count = len(scales)
        held = np.moveaxis(oxa_eval.stored(f), 3, 0)
        if held.shape[1:] != codes.shape[1:] or held.shape[0] not in (count, count + -count % 4) or \
                not np.array_equal(held[:count], codes) or len(f.scale) not in (1, held.shape[0]) or \
                len(f.scale) > 1 and f.axis != 3:
            continue
        got = np.broadcast_to(f.scale, (held.shape[0],))[:count]
        zeros = np.broadcast_to(f.zero, (held.shape[0],))[:count]
        wrong = np.flatnonzero(~np.isclose(got, scales, rtol=4e-7, atol=0) | (zeros != 0))
        if wrong.size:
            c = int(wrong[0])
            raise Mismatch("mismatch", "filter %r of convolution %r under quant_channel: channel %d has scale %r "
                           "zero point %d, where docs/usage.md's rule gives scale %r zero point 0 (from the "
                           "source's filter; %d channel(s) differ)" % (f.name, layer.name, c, float(got[c]),
                                                                       int(zeros[c]), float(scales[c]), wrong.size))


def widened(model):
    """Raises Mismatch unless every convolution the file widens (conv_mul4: the slice after it,
    named after it, cuts its channels back) has the next multiple of 4 above the channels it keeps
    (docs/usage.md)."""
    for layer in model.layers:
        if layer.op != "slice" or len(layer.inputs) != 1:
            continue
        conv = model.layers[layer.inputs[0]]
        if conv.op != "conv2d" or layer.name != conv.name + "_slice":
            continue
        kept = layer.shape[-1]
        if conv.shape[-1] != kept + (-kept % 4):
            raise Mismatch("form", "convolution %r of %d output channels is widened to %d, not to the next "
                           "multiple of 4" % (conv.name, kept, conv.shape[-1]))


# Layer types whose operands broadcast (docs/format.md §4): their Shape is the broadcast of their
# operands' Shapes.
BROADCASTING = {"add", "subtract", "multiply", "divide", "pow", "prelu", "batchnorm"}


def invariants(model):
    """Raises Mismatch ("invalid") where the file (read by oxa_eval) breaks what docs/format.md asks
    of every file, whatever it computes: each input layer listed in Model.Inputs, and each listed
    one an input layer (§1.2, §5.1); each layer reading layers before it (§1.1); the operands of a
    broadcasting layer, constants among them, broadcasting to its Shape (§4.2, §4.3: a constant of
    another rank than fits widens it); a quantised layer's zero points one per scale or one for all
    (§2.3), and several scales along an axis of the layer of their count (§2.4). Cheap: it reads
    the layers' fields alone."""
    listed = set(model.inputs)
    for k in model.inputs:
        if not 0 <= k < len(model.layers) or model.layers[k].op != "input":
            raise Mismatch("invalid", "Model.Inputs lists layer %d, which is no input layer" % k)
    for k, layer in enumerate(model.layers):
        if layer.op == "input" and k not in listed:
            raise Mismatch("invalid", "input layer %r is not listed in Model.Inputs" % layer.name)
        if any(not 0 <= i < k for i in layer.inputs):
            raise Mismatch("invalid", "layer %r reads layers %s, not all before it" % (layer.name, layer.inputs))
        if layer.op in BROADCASTING and layer.inputs:
            shapes = [tuple(model.layers[i].shape) for i in layer.inputs]
            try:
                shape = list(np.broadcast_shapes(*shapes))
            except ValueError:
                shape = None
            if shape != layer.shape:
                raise Mismatch("invalid", "%s %r: operands of shapes %s %s, its Shape is %s" % (
                    layer.op, layer.name, [list(s) for s in shapes],
                    "do not broadcast" if shape is None else "broadcast to %s" % shape, layer.shape))
        if layer.quantised:
            n, zeros = len(layer.scale), len(layer.zero)
            if zeros not in (1, n):
                raise Mismatch("invalid", "layer %r: %d zero points for %d scales" % (layer.name, zeros, n))
            rank = len(layer.shape)
            if n > 1 and not (rank == 1 and layer.shape[0] == n or rank > 1 and layer.axis is not None and
                              0 <= layer.axis < rank and layer.shape[layer.axis] == n):
                raise Mismatch("invalid", "layer %r of shape %s: %d scales along axis %s" % (
                    layer.name, layer.shape, n, layer.axis))


def _panel_filters(model):
    """The panel_shuffle targets that store a float filter of four dimensions that a convolution of
    the file (oxa_eval's model) reads in panels: those that store one in several panels where there
    are such (a filter of one panel holds its values in their own order), else every target where
    panels of 4 divide one's output channels; [] where none do."""
    layers = model.layers
    channels = set()
    for layer in layers:
        if layer.op != "conv2d" or len(layer.inputs) < 2 or layer.quantised:
            continue
        f = layers[layer.inputs[1]]
        if f.op == "constant" and len(f.shape) == 4 and f.shape[3] % 4 == 0 and not f.quantised:
            channels.add(f.shape[3])
    several = [t for t in PANEL_TARGETS
               if any(next(p for p in PANEL_SIZES.get(t, (4,)) if c % p == 0) < c for c in channels)]
    return several or (list(PANEL_TARGETS) if channels else [])


def _multiply_after_panels(model):
    """Whether a multiply reads a convolution whose filter is stored in panels (oxa_eval's model)."""
    layers = model.layers

    def panelled(k):
        return layers[k].op == "conv2d" and len(layers[k].inputs) > 1 and layers[layers[k].inputs[1]].panel
    return any(layer.op == "multiply" and any(panelled(k) for k in layer.inputs) for layer in layers)


def _multiplied_panels(case, path, variant, workdir, outcome):
    """The panel_shuffle variant's conversion with the multiply after a convolution left in place
    (conv_mul skipped), where its filter is stored in panels: that file, and the file it gives when
    read again with the same panel_shuffle (whose multiply then folds into the panelled filter),
    compute the source (failures named "<variant>+conv_mul kept" and "roundtrip+...")."""
    skips = list(variant.options.get("skip_optimizations", DEFAULT_SKIP))
    kept = Variant(variant.name + "+conv_mul kept",
                   dict(variant.options, skip_optimizations=skips + ["conv_mul"] * ("conv_mul" not in skips)),
                   variant.draws)
    try:
        data = convert(path, kept.options)
    except Exception as e:
        outcome.failures.append((kept.name, "refused", error_text(e)))
        return
    if not _multiply_after_panels(oxa_eval.OxaModel(data)):
        return
    fault = check_file(data, case, kept)
    if fault:
        outcome.failures.append((kept.name,) + fault)
        return
    own = workdir / "multiplied_panels.oxa"
    own.write_bytes(data)
    name = "roundtrip+" + kept.name
    try:
        again = convert(own, {"panel_shuffle": variant.options["panel_shuffle"]})
    except Exception as e:
        outcome.failures.append((name, "refused", error_text(e)))
        return
    fault = check_file(again, case, variant)
    if fault:
        outcome.failures.append((name,) + fault)


def check_file(data, case, variant=None, errors=None):
    """None when the file computes the reference (as the variant feeds and reads it), else (kind,
    text)."""
    variant = variant or Variant("default", dict(case.options))
    try:
        invariants(oxa_eval.OxaModel(data))
        model, outputs, ports_out = run_file(data, case, variant)
        compare(model, outputs, ports_out, variant.options, errors)
        panels(model, variant.options)
        widened(model)
        one_scale(model, variant.options)
        channel_scales(model, case, variant.options)
        if case.judge is not None and variant.judged:
            case.judge(model, case)
    except Mismatch as e:
        return e.kind, str(e)
    except NoReference:
        raise
    except oxa_eval.EvalError as e:
        return "invalid", str(e)
    except Exception as e:  # a file the evaluator cannot run at all
        return "invalid", error_text(e)
    return None


@dataclasses.dataclass
class Outcome:
    case: Case
    failures: list                   # [(variant, kind, text)]
    roundtrip: str = "none"          # "checked", "unsupported layers", "none"
    shared_zero: bool = False        # the round trip also read the file with shared zero points
    oxa: bytes = None                # the default variant's file
    seconds: float = 0.0
    operators: tuple = (None, ())    # (translator table, operators the source uses)
    options: set = dataclasses.field(default_factory=set)   # options drawn (verify/coverage.py)
    # the named steps that fired, and those that declined, in the conversions checked by value
    fired: set = dataclasses.field(default_factory=set)
    declined: set = dataclasses.field(default_factory=set)
    # the conditions that alone decided a try in the conversions checked by value, and the steps
    # with a try its conditions do not explain in any conversion
    decided: set = dataclasses.field(default_factory=set)
    unexplained: set = dataclasses.field(default_factory=set)
    # the entries of the codes table (verify/coverage.py) the default conversion showed: where it was
    # checked by value, what the form's nodes moved or read; where it was refused as the README
    # lists, what it refused naming the node
    codes: set = dataclasses.field(default_factory=set)
    errors: dict = dataclasses.field(default_factory=dict)  # the default file's largest differences
    mutants: list = None             # [(kind, site, verdict)] (verify/mutants.py)
    unjudged: list = dataclasses.field(default_factory=list)  # [(variant, why)]: no reference computes it
    refused: str = None              # the error of a default conversion refused as Case.refusals allows


def reordered_files(case):
    """The case's source files with the model's nodes in another valid order (each after the nodes
    whose results it reads), drawn by a generator of the case's own: Case.reordered where the route
    wrote it, for an ONNX model drawn from its file; None where the model has no other order."""
    if case.reordered is not None:
        return case.reordered
    name = next((n for n in case.files if n.endswith(".onnx")), None)
    if name is None:
        return None
    import onnx
    try:
        model = onnx.load_from_string(case.files[name])
    except Exception:   # (a file that does not parse, which the converter refuses)
        return None
    nodes = list(model.graph.node)
    order = another_order([[i for i in n.input if i] for n in nodes], [[o for o in n.output if o] for n in nodes],
                          case_rng(case, "node order"))
    if order is None:
        return None
    del model.graph.node[:]
    model.graph.node.extend(nodes[k] for k in order)
    return dict(case.files, **{name: model.SerializeToString()})


def another_order(reads, makes, rng):
    """Positions of operators (each reading the tensors `reads[k]` and making `makes[k]`) in another
    order than theirs in which each comes after the operators that make what it reads: drawn among
    the operators ready at each point; None where there is no other (or the given order is none)."""
    made = {t: k for k, outs in enumerate(makes) for t in outs}
    before = [{made[t] for t in ins if t in made and made[t] != k} for k, ins in enumerate(reads)]
    if any(j > k for k, b in enumerate(before) for j in b):
        return None
    for _ in range(4):
        left, order = set(range(len(reads))), []
        while left:
            ready = sorted(k for k in left if not before[k] & left)
            k = ready[int(rng.integers(len(ready)))]
            order.append(k)
            left.remove(k)
        if order != sorted(order):
            return order
    return None


def _signatures(data):
    """What each layer of a file computes, whatever the order of the layers and the names the
    conversion invented: per layer a digest of its type, shape, datatype, quantisation, panel size,
    parameters and its operands' digests in order (an input layer's by its name, which the file's
    user feeds); with the names of the inputs and outputs in their order. The memory plan, which
    follows the layers' order, is left out."""
    model = oxa_eval.OxaModel(data)
    digests = []
    for layer in model.layers:
        h = hashlib.sha1()

        def add(v):
            h.update((repr((v.dtype.str, v.shape)) if isinstance(v, np.ndarray) else repr(v)).encode())
            if isinstance(v, np.ndarray):
                h.update(np.ascontiguousarray(v).tobytes())
        for v in (layer.op, layer.shape, layer.dtype, layer.scale, layer.zero, layer.axis, layer.panel,
                  layer.name if layer.op == "input" else None):
            add(v)
        for k, v in sorted(layer.params.items()):
            add(k)
            add(v)
        add([digests[i] if i < len(digests) else None for i in layer.inputs])
        digests.append(h.hexdigest())
    names = [layer.name for layer in model.layers]
    return model, digests, [names[i] for i in model.inputs], [names[i] for i in model.outputs]


def one_file(data, again):
    """None where the file converted from the model in another node order (`again`) is the default
    file, else ("order", what differs). Its layers may come in another order (the file runs them in
    the model's order, docs/format.md) and the names of its inner layers may be given otherwise (a
    copy of a shared constant, a name made fresh: whichever the conversion meets first); what every
    layer computes, and the inputs and outputs (names, order, and what each holds and computes),
    must be the same."""
    if data == again:
        return None
    (model, one, ins, outs), (model2, two, ins2, outs2) = _signatures(data), _signatures(again)
    if (ins, outs) != (ins2, outs2):
        return "order", "in another node order the file's inputs are %s and outputs %s, where they are %s and %s" % (
            ins2, outs2, ins, outs)
    index, index2 = [{layer.name: k for k, layer in enumerate(m.layers)} for m in (model, model2)]
    for name in list(ins) + list(outs):
        a, b = model.layers[index[name]], model2.layers[index2[name]]
        # (an input as it is fed; an output as it is read: which of two outputs of the same value is
        # the layer that computes it and which a reshape of it may follow the order)
        fields = ("op", "shape", "dtype", "scale", "zero", "axis", "params") if name in ins else \
            ("shape", "dtype", "scale", "zero", "axis")
        differ = [f for f in fields if repr(getattr(a, f)) != repr(getattr(b, f))]
        if differ or name in ins and one[index[name]] != two[index2[name]]:
            return "order", "in another node order %s %r holds another %s" % (
                "input" if name in ins else "output", name, " and ".join(differ) if differ else "value")
    if sorted(one) != sorted(two):
        return "order", "in another node order the file holds layers that compute otherwise (%d of %d alike)" % (
            sum((collections.Counter(one) & collections.Counter(two)).values()), len(one))
    return None


def expected_steps(form):
    """The named steps ("<table>:<name>") that a model's default conversion must fire: those of the
    patterns its generator drew whole, which the file folds or fuses, listed as "fires" in its form
    or in one of its layers'. A step that declines such a pattern leaves more layers and the same
    values (docs/usage.md, skip_optimizations), so that only this sees it."""
    found = list(form.get("fires", ()))
    for layer in form.get("layers", ()):
        if isinstance(layer, dict) and layer is not form:
            found += [step for step in layer.get("fires", ()) if step not in found]
    return found


def codes_shown(form, refusal=None):
    """The entries of the codes table (verify/coverage.py codes_entries) that a model shows, by its
    form's "codes_rows" ([entry, node] per node that met per-channel codes whose scales differ): where
    its default file converts, what its nodes moved or read; where the conversion was refused
    (`refusal`, its error), what a node the error names refused or moved (a move the README lists as
    refused, such as codes no one axis holds)."""
    rows = form.get("codes_rows", ())
    if refusal is None:
        return {entry for entry, _ in rows if not entry.endswith("/refused")}
    return {entry for entry, node in rows if "'%s'" % node in refusal}


def computed_at_import(form, model):
    """What the default file (`model`, read by oxa_eval) computes of the values the import computes
    from constants alone: a layer named after a tensor (or one of the tensors) a layer's form names
    as its "constant_result" that is no constant (nor the input of a cut). A translator that skips
    such a fold leaves a layer of the same values (docs/usage.md), so that only this sees it."""
    folded = set()
    for layer in form.get("layers", ()):
        names = layer.get("constant_result") if isinstance(layer, dict) else None
        folded.update([names] if isinstance(names, str) else names or ())
    return ["layer %r (%s) computes what the import computes from constants alone" % (layer.name, layer.op)
            for layer in model.layers if layer.name in folded and layer.op not in ("constant", "input")]


SQUISHED_READERS = {"add", "subtract", "multiply", "divide"}


def unsquished(model):
    """The constants of the default file (`model`, read by oxa_eval) that squish_constants leaves
    in the shape [1, ..., 1, n] of two or more dimensions where element-wise arithmetic alone reads
    them, each reader's other operand of as many dimensions or more, and no output nor filter is
    one: the pass holds such a constant as [n] (the same values, so that only this sees it)."""
    readers = _readers(model)

    def widens_nothing(r, k, rank):
        # (arithmetic whose other operand has `rank` dimensions or more)
        others = [i for i in model.layers[r].inputs if i != k]
        return model.layers[r].op in SQUISHED_READERS and len(others) == 1 and \
            len(model.layers[others[0]].shape) >= rank

    found = []
    for k, layer in enumerate(model.layers):
        shape = layer.shape
        if layer.op != "constant" or len(shape) < 2 or any(e != 1 for e in shape[:-1]) or k in model.outputs:
            continue
        read = readers.get(k, [])
        if read and all(widens_nothing(r, k, len(shape)) for r in read):
            found.append("constant %r of shape %s read by element-wise arithmetic alone is not squished"
                         % (layer.name, shape))
    return found


def check_case(case, workdir, skip_keys=SKIP_KEYS, mutants=False):
    """Converts the case under every variant and checks each distinct file once (once per way of
    feeding and reading it); with `mutants`, also the mutants of the default file."""
    from verify import coverage, oxa_forms, sources
    workdir = pathlib.Path(tempfile.mkdtemp(dir=workdir))
    try:
        path = case.write_source(workdir)
        outcome = Outcome(case, [])
        outcome.operators = sources.operators(case.files)
        if case.refusal:
            return check_refusal(path, case, outcome)
        outcome.options = coverage.case_options(case.options)
        checked = {}
        unjudged = set()
        default = None
        panelled = None   # (variant, file) of panel_shuffle alone, checked: read again with it below
        for variant in variants(case, skip_keys):
            if variant.refusal:
                source = path if not variant.files else Case(
                    case.route, case.seed, case.index, case.form, variant.files, case.source, {}, {},
                    []).write_source(workdir / variant.name)
                fault = _refused_variant(source, variant)
                if fault:
                    outcome.failures.append((variant.name,) + fault)
                continue
            try:
                source = path
                if variant.files:
                    source = Case(case.route, case.seed, case.index, case.form, variant.files, case.source, {},
                                  {}, []).write_source(workdir / variant.name)
                data, fired, declined, (decided_here, unexplained) = convert_counted(source, variant.options)
                outcome.unexplained |= unexplained
            except Exception as e:
                if _unmovable_zero_point(case, variant, error_text(e)):
                    continue
                if variant.refusable and re.search(variant.refusable, error_text(e)):
                    continue   # (a cut the file may refuse, naming the reason)
                if "subgraph_names" in variant.draws and any(re.search(p, error_text(e)) for p in case.refusals):
                    # (a cut makes codes a node of the model made enter the file instead: where they then
                    # reach a form the README lists as refused, the cut is refused naming that node)
                    continue
                if variant.name == "default" and any(re.search(p, error_text(e)) for p in case.refusals):
                    outcome.refused = error_text(e)   # (a form the README lists as refused, naming its node)
                    outcome.codes = codes_shown(case.form, outcome.refused)
                    return outcome
                outcome.failures.append((variant.name, "refused", error_text(e)))
                if variant.name == "default":
                    return outcome
                continue
            digest = hashlib.sha1(data).digest()
            if variant.name == "default":
                outcome.oxa, default = data, digest
                outcome.codes = codes_shown(case.form)
                missed = [step for step in expected_steps(case.form) if step not in fired]
                if missed:
                    outcome.failures.append((variant.name, "declined", "%s declined a pattern drawn whole"
                                             % ", ".join(missed)))
                read = oxa_eval.OxaModel(data)
                outcome.failures += [(variant.name, "declined", text)
                                     for text in computed_at_import(case.form, read) + unsquished(read)]
                fault = _reordered(case, data, workdir)
                if fault:
                    outcome.failures.append(("node order",) + fault)
            elif digest != default or variant.files:
                outcome.options.update(variant.draws)
            rounded = variant.requantised and digest != default
            key = (digest, variant.io_key(), rounded)
            if key in checked and not checked[key]:
                # (a file alike an earlier variant's, whose values were checked, must still hold
                # the filters its own options ask for: a conversion that ignores them writes it)
                try:
                    read = oxa_eval.OxaModel(data)
                    panels(read, variant.options)
                    one_scale(read, variant.options)
                    channel_scales(read, case, variant.options)
                except Mismatch as e:
                    outcome.failures.append((variant.name, e.kind, str(e)))
            if key not in checked:
                judged = requantised_case(case, workdir, variant) if rounded else case
                if not isinstance(judged, Case):
                    # No outside reference computes this variant's file: it is not judged (and
                    # not counted as a failure of the converter), but held to the format.
                    outcome.unjudged.append((variant.name, judged[1]))
                    _hold_to_format(data, variant, outcome)
                    checked[key] = None
                    unjudged.add(key)
                    continue
                errors = outcome.errors if variant.name == "default" else None
                try:
                    checked[key] = check_file(data, judged, variant, errors)
                except NoReference as e:
                    outcome.unjudged.append((variant.name, str(e)))
                    _hold_to_format(data, variant, outcome)
                    checked[key] = None
                    unjudged.add(key)
            fault = checked[key]
            if key not in unjudged and not (fault and fault[0] == "invalid" and "is not evaluated" in fault[1]):
                # (a file whose values were checked, whether or not they agreed)
                outcome.fired |= fired
                outcome.declined |= declined
                outcome.decided |= decided_here
            if checked[key]:
                outcome.failures.append((variant.name,) + checked[key])
                if variant.name == "default":
                    return outcome
            elif variant.draws == ("panel_shuffle",) and digest != default and key not in unjudged:
                panelled = variant, data
        if mutants:
            from verify import mutants as mutation
            outcome.mutants = mutation.run(outcome.oxa, case)
        layers = {layer.op for layer in oxa_eval.OxaModel(outcome.oxa).layers}
        if not layers <= REIMPORTED:
            outcome.roundtrip = "unsupported layers"
            return outcome
        outcome.roundtrip = "checked"

        def read_again(name, data, filename):
            """Converts the .oxa file `data` again and checks the result by value (failures named
            `name`); False when the conversion is refused."""
            own = workdir / filename
            own.write_bytes(data)
            try:
                again = convert(own, {})
            except Exception as e:
                outcome.failures.append((name, "refused", error_text(e)))
                return False
            fault = check_file(again, case) or _input_order(data, again) or _marks_kept(data, again)
            if fault:
                outcome.failures.append((name,) + fault)
            return True

        if not read_again("roundtrip", outcome.oxa, "m.oxa"):
            return outcome
        if not any(layer.quantised for layer in oxa_eval.OxaModel(outcome.oxa).layers):
            # A float file read again under activation_datatype uint8, which leaves float layers as
            # they are: the same values.
            typed = Variant("activation_datatype=uint8", {"activation_datatype": "uint8"}, ("activation_datatype",))
            own = workdir / "typed.oxa"
            own.write_bytes(outcome.oxa)
            try:
                fault = check_file(convert(own, typed.options), case, typed)
            except Exception as e:
                fault = ("refused", error_text(e))
            if fault:
                outcome.failures.append(("roundtrip+" + typed.name,) + fault)
        # The file altered at one place (verify/oxa_forms.py): an equivalent spelling converts to a
        # file computing the same; a hostile one is refused with its exact error and notes.
        for name, data, refusal in oxa_forms.forms(outcome.oxa, case):
            if refusal is None:
                read_again(name, data, "form.oxa")
                continue
            own = workdir / "form.oxa"
            own.write_bytes(data)
            fault = _refused(own, {}, refusal)
            if fault:
                outcome.failures.append((name,) + fault)
        shared = shared_zero(outcome.oxa)
        if shared is not None:
            # The same file with one zero point for all the scales of a layer whose zero points
            # are equal: it means the same, and converts to a file that computes the same.
            outcome.shared_zero = True
            if not read_again("roundtrip+shared_zero", shared, "shared_zero.oxa"):
                return outcome
        if panelled:
            # The file whose filters are stored in panels, read again with panel_shuffle: the
            # panels stay as they are.
            variant, data = panelled
            own = workdir / "panelled.oxa"
            own.write_bytes(data)
            name = "roundtrip+" + variant.name
            try:
                again, fired, declined, (decided_here, unexplained) = convert_counted(
                    own, {"panel_shuffle": variant.options["panel_shuffle"]})
            except Exception as e:
                outcome.failures.append((name, "refused", error_text(e)))
                return outcome
            outcome.unexplained |= unexplained
            fault = check_file(again, case, variant)
            outcome.fired |= fired
            outcome.declined |= declined
            outcome.decided |= decided_here
            if fault:
                outcome.failures.append((name,) + fault)
                return outcome
        targets = _panel_filters(oxa_eval.OxaModel(outcome.oxa)) \
            if "panel_shuffle" in ROUTE_OPTIONS.get(case.route, ()) else []
        if targets:
            if panelled and panelled[0].options["panel_shuffle"] in targets:
                variant = panelled[0]
            else:   # (a target drawn from a generator of the case's own: every other draw stays)
                target = str(pick(case_rng(case, "multiplied panels"), targets))
                variant = Variant("panel_shuffle=" + target, dict(case.options, panel_shuffle=target), ("panel_shuffle",))
            _multiplied_panels(case, path, variant, workdir, outcome)
        return outcome
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _reordered(case, data, workdir):
    """The default conversion of the model in another node order (reordered_files) against the
    default file `data`: None where it is one file (one_file), else (kind, text)."""
    files = reordered_files(case)
    if files is None:
        return None
    source = Case(case.route, case.seed, case.index, case.form, files, case.source, {}, {}, []).write_source(
        workdir / "reordered")
    try:
        again = convert(source, dict(case.options))
    except Exception as e:
        return "refused", "in another node order: %s" % error_text(e)
    fault = one_file(data, again)
    if fault or data == again:
        return fault
    try:
        results = [run_file(d, case)[1] for d in (data, again)]
    except (Mismatch, NoReference, oxa_eval.EvalError):   # (judged by the value check of the default file)
        return None
    for (index, one), (_, two) in zip(*results):
        if not np.array_equal(one, two, equal_nan=one.dtype.kind == "f"):
            return "order", "in another node order output %r computes other values" % oxa_eval.OxaModel(data).layers[
                index].name
    return None


def _hold_to_format(data, variant, outcome):
    """A file no reference judges is held to the format's invariants alone."""
    try:
        invariants(oxa_eval.OxaModel(data))
    except Mismatch as e:
        outcome.failures.append((variant.name, e.kind, str(e)))
    except oxa_eval.EvalError as e:
        outcome.failures.append((variant.name, "invalid", str(e)))


def _input_order(source, converted):
    """None when the file converted from the .oxa file `source` lists its inputs in the order the
    source is fed (docs/format.md §1: the order of the source's input list, a layer listed twice
    fed at its first place; where the list is absent or empty, the input layers in file order),
    else ("io", text). A source the evaluator does not read (another file identifier) is not
    held to it."""
    def names(data):
        model = oxa_eval.OxaModel(data)
        listed = model.inputs or [i for i, layer in enumerate(model.layers) if layer.op == "input"]
        return list(dict.fromkeys(model.layers[i].name for i in listed))
    try:
        fed = names(source)
    except oxa_eval.EvalError:
        return None
    got = names(converted)
    if sorted(fed) == sorted(got) and fed != got:
        return "io", "the inputs are listed as %s, the source feeds them as %s" % (got, fed)
    return None


def _marks_kept(source, converted):
    """None when each pad layer of the .oxa file `source` that the converted file keeps (a pad
    layer of its name) keeps its `fusible` mark, present or absent (docs/format.md §5.16: it does
    not change the value, so that only this sees it), else ("form", text). A source the evaluator
    does not read is not held to it."""
    try:
        marked = {layer.name: "fusible" in layer.params for layer in oxa_eval.OxaModel(source).layers
                  if layer.op == "pad"}
    except oxa_eval.EvalError:
        return None
    for layer in oxa_eval.OxaModel(converted).layers:
        if layer.op == "pad" and layer.name in marked and marked[layer.name] != ("fusible" in layer.params):
            return "form", "pad %r is %s" % (layer.name, "no longer marked fusible" if marked[layer.name]
                                             else "marked fusible, the source's is not")
    return None


def shared_zero(data):
    """The file with each layer whose Zero holds n > 1 equal entries holding that entry once (one
    zero point shared by all its scales, docs/format.md §2.3); None when no layer has such a Zero,
    or when the writer cannot reproduce the file."""
    from verify import mutants
    model = oxa_eval.OxaModel(data)
    shared = [i for i, layer in enumerate(model.layers)
              if layer.zero is not None and len(layer.zero) > 1 and (layer.zero == layer.zero[0]).all()]
    if not shared:
        return None
    try:
        layers = mutants.layers_of(model)
    except mutants.Unwritable:
        return None
    for i in shared:
        layers[i]["zero"] = layers[i]["zero"][:1]
    return mutants.write(layers, model.inputs, model.outputs)


def requantised_case(case, workdir, variant=None):
    """The case with the reference of its source's filters re-rounded per channel as docs/usage.md
    says (verify/requantised.py), the judge and the cut tensors left out; the case itself where the
    rule changes nothing in the source; ("reference", why) where no outside reference computes it (the
    variant is then left unjudged)."""
    from verify import requantised
    try:
        # (quant_tensor drawn: one scale per filter, depthwise ones too with force_quant_tensor;
        # quant_channel otherwise)
        rule = "channel"
        if variant is not None and "quant_tensor" in variant.draws:
            rule = "force" if variant.options.get("force_quant_tensor") else "tensor"
        reference = requantised.reference(case, workdir, rule)
    except requantised.NoReference as e:
        return "reference", "no reference for the re-rounded filters: %s" % e
    if reference is None:
        return case
    return dataclasses.replace(case, reference=reference, judge=None, tensors=None, bounds=None)


# Error texts that say where a conversion stopped, not why ({n}: a node, {w}: an operator). A
# refusal pattern that one of them matches, followed by an unrelated reason, accepts whatever
# error that node ends in.
WHERE_ONLY = ["ValueError: {w} '{n}' cannot be converted: ", "ShapePropagationError: Shape propagation failed at node {n}",
              "ValueError: while importing node '{n}' ({w})", "ValueError: Node {n}: ", "ValueError: {w} node '{n}': ",
              "ValueError: {w} (node '{n}': ", "ValueError: {n}"]


def generic_refusal(pattern):
    """A text that says only where a conversion stopped and still matches the refusal pattern, or
    None when the pattern names a reason."""
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", pattern)) | {"y"}
    for stem in WHERE_ONLY:
        for n in sorted(words):
            for w in sorted(words) if "{w}" in stem else [""]:
                text = stem.format(n=n, w=w) + "no reason given"
                if re.search(pattern, text):
                    return text
    return None


def check_refusal(path, case, outcome):
    """A form the converter must refuse: its error must match the case's pattern, which must name
    the reason."""
    vague = generic_refusal(case.refusal)
    if vague:
        outcome.failures.append(("default", "vague-refusal", "the expected error %r names no reason: it matches %r"
                                 % (case.refusal, vague)))
    try:
        convert(path, dict(case.options))
    except (Exception, SystemExit) as e:   # (an importer's exit is a refusal too: see route_mmdnn's VARIABLE)
        text = error_text(e)
        if not re.search(case.refusal, text):
            outcome.failures.append(("default", "refused", "%s (expected an error matching %r)" % (text, case.refusal)))
        return outcome
    outcome.failures.append(("default", "accepted", "converted, where an error matching %r was expected"
                             % case.refusal))
    return outcome


UNMOVABLE = re.compile(r"node '[^']*': its zero point (-?\d+) moves to (-?\d+), which (u?int8) cannot hold")


def _unmovable_zero_point(case, variant, text):
    """Whether a variant that moves 8-bit codes to the other 8-bit type (activation_datatype,
    output_type) is refused rightly: the zero point the error names is one the source holds beyond
    its own type's range, which, moved by 128, leaves the other type's too (a saturated one would
    make the codes stand for other values). Such a variant that converts is checked by value."""
    m = UNMOVABLE.search(text)
    if not m or not {"activation_datatype", "output_type"} & set(variant.options):
        return False
    z, moved, to = int(m.group(1)), int(m.group(2)), np.dtype(m.group(3))
    # (moved by 128 toward the type it names, and beyond that type's range)
    if moved != z + (128 if to == np.uint8 else -128) or np.iinfo(to).min <= moved <= np.iinfo(to).max:
        return False
    tensors, _ = source_info(case)
    return any(t.dtype in EIGHT_BIT and t.zero is not None and z in t.zero.tolist()
               and not np.iinfo(t.dtype).min <= z <= np.iinfo(t.dtype).max for t in tensors.values())


def _refused_variant(path, variant):
    """A variant the converter must refuse (Variant.refusal): None when its error matches, else
    (kind, text)."""
    return _refused(path, variant.options, variant.refusal)


def _refused(path, options, pattern):
    """None when converting `path` ends in an error matching `pattern`, else (kind, text)."""
    try:
        convert(path, options)
    except Exception as e:
        text = error_text(e)
        if re.search(pattern, text):
            return None
        return "refused", "%s (expected an error matching %r)" % (text, pattern)
    return "accepted", "converted, where an error matching %r was expected" % pattern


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
