"""Operators composed into a graph through one weighted table, the graph's outputs, and a cut drawn
among all its tensors.

A model starts from one or two graph inputs (float, int8 or uint8 data of rank 0 to 5) and takes
two to eight steps; each step races the rows of TABLE that the model's operator set defines
(draws.Draws.weighted: a new row takes only the steps it wins) and lets the winner's builder add
its node, or the next in the race where the graph holds nothing it reads (or its draws leave the
definition, values.Unfit: the graph is taken back to its mark and the builder draws again, twice
at most). A row may be a pattern of several operators' builders (PATTERNS): codes a
QuantizeLinear makes, moved by one to three operators and dequantised; codes of rank 0 read with
another quantisation; codes per axis dequantised and regrouped so that no one axis holds their
scales; a fold's pattern whose conditions are met at their edges (edges.py); an entry of the
converter's codes table as the target, and quantisations drawn in relation to each other where they
meet (targets.py)."""

import numpy as np

from verify.onnx_schema.edges import conv_fold, conv_of_its_filter, hidden, pooled_codes, product_add
from verify.onnx_schema.graph import Graph, since
from verify.onnx_schema.operators import OPERATORS, _params, _range_params
from verify.onnx_schema.targets import clipped_codes, codes_row, padded_codes
from verify.onnx_schema.values import FLOAT, INT8, UINT8, Unfit

# operator -> weight: how often a step draws it. QuantizeLinear and DequantizeLinear come often,
# so that codes reach every operator whose schema takes them.
TABLE = {
    "QuantizeLinear": 10, "DequantizeLinear": 10,
    "Add": 5, "Sub": 3, "Mul": 4, "Div": 3, "Pow": 1,
    "Relu": 4, "LeakyRelu": 2, "Sigmoid": 2, "Tanh": 2, "Exp": 1, "Log": 1, "Clip": 4, "Softmax": 2, "Cast": 0.5,
    "Identity": 1, "Transpose": 4, "Reshape": 4, "Flatten": 2, "Squeeze": 2, "Unsqueeze": 2, "Slice": 4, "Split": 3,
    "Concat": 4, "Pad": 4, "Expand": 2,
    "MaxPool": 4, "AveragePool": 2, "GlobalAveragePool": 1, "Conv": 4, "BatchNormalization": 2, "Resize": 4,
    "MatMul": 2, "Gemm": 2, "ReduceMean": 2, "QLinearConv": 2, "QLinearMatMul": 2,
    "quantised moves": 8, "conv folds at their edges": 2, "product folds at their edges": 1.5,
    "pooled codes at their edges": 1.5, "conv of its filter": 0.5, "scalar codes re-read": 1,
    "dequantised codes regrouped": 0.5,
    "per-channel codes of a codes row": 6, "padded codes convolved": 1.5, "codes clipped at codes of their own": 1,
    "per-axis codes regrouped in runs": 2, "made codes joined": 0.7,
}
# Operators that read codes, for the codes a QuantizeLinear makes (quantised_moves).
CODE_TABLE = {"Transpose": 4, "Reshape": 3, "Flatten": 1, "Squeeze": 1, "Unsqueeze": 1, "Slice": 3, "Split": 2,
              "Concat": 2, "Pad": 3, "Expand": 1, "MaxPool": 3, "Resize": 3, "Relu": 2, "Clip": 1, "Identity": 1,
              "Add": 1, "Mul": 1}
INPUT_TYPES = [FLOAT, FLOAT, FLOAT, INT8, UINT8]
INPUT_RANKS = [0, 1, 2, 3, 4, 4, 4, 4, 5]


def input_shape(d, rank):
    """The shape of a graph input of `rank`: NCHW images of a few channels for rank 4, a few entries
    per axis otherwise."""
    if rank == 4:
        return [d.pick("batch", [1, 1, 1, 2]), d.integer("channels", 1, 6), d.integer("height", 2, 7),
                d.integer("width", 2, 7)]
    return [d.integer("extent %d" % k, 1, 6 if rank < 4 else 4) for k in range(rank)]


def compose(d, opset, coded):
    """The graph of one model."""
    g = Graph(opset, coded)
    for k in range(d.integer("inputs", 1, 3)):
        e = d.at("input", k)
        g.graph_input(e, e.pick("type", INPUT_TYPES), input_shape(e, e.pick("rank", INPUT_RANKS)))
    for k in range(d.integer("steps", 2, 9)):
        step(g, d.at("step", k))
    return g


def built(g, build, d):
    """Whether `build` added its node; the graph is taken back to its mark where it did not (values.
    Unfit, or nothing it reads)."""
    mark = g.mark()
    try:
        if build(g, d):
            return True
    except Unfit:
        pass
    g.reset(mark)
    return False


def quantised_moves(g, d):
    """A QuantizeLinear, one to three operators of CODE_TABLE that read its codes in turn, and a
    DequantizeLinear of the last: codes of a quantisation drawn on their own (per axis along any
    axis too) carried through moves, and read as made or otherwise."""
    if not built(g, OPERATORS["QuantizeLinear"].build, d.at("quantise")):
        return False
    for k in range(d.integer("moves", 1, 4)):
        g.focus = g.recent[-1]
        e = d.at("move", k)
        op = e.weighted("operator", {o: w for o, w in CODE_TABLE.items() if since(o, g.opset) is not None})
        built(g, OPERATORS[op].build, e.at(op))
    g.focus = g.recent[-1]
    built(g, OPERATORS["DequantizeLinear"].build, d.at("dequantise"))
    g.focus = None
    return True


# Moves of codes of rank 0 that keep them of rank 0 (Relu of int8 since 14).
SCALAR_MOVES = ["Identity", "Reshape", "Relu", "Unsqueeze"]


def scalar_codes(g, d):
    """A QuantizeLinear of a scalar, zero to two moves that keep its codes of rank 0 (an Identity,
    a Reshape to [], a Relu, an Unsqueeze and a Squeeze back), and a DequantizeLinear that reads them
    with another scale or zero point (or as made); its result an output of rank 0 or added to, or
    multiplied by, a tensor it broadcasts with: codes of rank 0 keep rank 0."""
    a = g.data(d.at("scalar"), (FLOAT,), ranks=(0,))
    if a is None:
        a = g.graph_input(d.at("input"), FLOAT, [])
    A = g.val(a)
    dtype = d.pick("type", [np.dtype(np.int8), np.dtype(np.uint8)])
    scale, zero = _range_params(float(A.x) - 1.0, float(A.x) + 1.0, dtype, d.pick("range", [1.0, 1.33]))
    inputs, attrs = _params(g, d.at("quantise"), scale, zero, dtype, None, 0)
    t = g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=None, dtype=dtype.name))[0]
    mark = len(g.recent) - 1
    for k in range(d.integer("moves", 0, 3)):
        op = d.at("move", k).pick("operator", SCALAR_MOVES)
        if op == "Relu" and g.opset < 14:
            op = "Identity"
        if op == "Reshape":
            t = g.node("Reshape", [t, g.ints([])])[0]
        elif op == "Unsqueeze":
            axes = [0]
            t = g.node("Unsqueeze", [t, g.ints(axes)] if g.opset >= 13 else [t], {} if g.opset >= 13 else
                       dict(axes=axes))[0]
            t = g.node("Squeeze", [t, g.ints(axes)] if g.opset >= 13 else [t], {} if g.opset >= 13 else
                       dict(axes=axes))[0]
        else:
            t = g.node(op, [t])[0]
    codes = g.recent[mark:]
    info = np.iinfo(dtype)
    reading = d.pick("reading", ["scale", "zero", "both", "made"])
    s, z = float(scale), int(zero)
    if reading in ("scale", "both"):
        s *= d.pick("factor", [0.5, 2.0, 1.25, 3.0])
    if reading in ("zero", "both"):
        z = int(np.clip(z + d.pick("shift", [1, -2, 7]), info.min, info.max))
    inputs, attrs = _params(g, d.at("dequantise"), np.float32(s), z, dtype, None, 0)
    y = g.node("DequantizeLinear", [t] + inputs, attrs, form=dict(reading=reading, per_axis=None, rank0=True))[0]
    hidden(g, codes)     # (read by the pattern alone)
    end = d.pick("end", ["output", "add", "mul"])
    if end != "output":
        other = g.data(d.at("other"), (FLOAT,)) if d.chance("tensor of the model", 0.5) else None
        if other is None or other == y:
            e = d.at("beside")
            other = g.graph_input(e, FLOAT, [e.integer("extent %d" % k, 1, 4) for k in range(e.integer("rank", 0, 3))])
        y = g.node(end.capitalize(), [y, other] if d.chance("codes first", 0.5) else [other, y])[0]
    g.keep.append(y)
    return True


def dequantised_regrouped(g, d):
    """A QuantizeLinear per axis of [rows, columns] float data along the columns, a DequantizeLinear that
    reads the codes as made, and a Reshape of its result to a shape where the columns'
    entries lie along several axes ([4, 6] to [8, 3]), an output: no one axis holds the scales, so
    the output stays the dequantise's real values (the file cannot move the codes there)."""
    if g.opset < 13:
        return False
    e = d.at("input")
    rows, parts, per = e.integer("rows", 1, 5), e.pick("parts", [2, 3]), e.pick("per part", [2, 3])
    a = g.graph_input(e, FLOAT, [rows, parts * per])
    A = g.val(a)
    dtype = d.pick("type", [np.dtype(np.int8), np.dtype(np.uint8)])
    pairs = [_range_params(float(np.min(c)), float(np.max(c)), dtype, 1.0) for c in A.x.T]
    scale, zero = np.asarray([p[0] for p in pairs], np.float32), np.asarray([p[1] for p in pairs])
    inputs, attrs = _params(g, d.at("quantise"), scale, zero, dtype, 1, 2)
    q = g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=1, dtype=dtype.name))[0]
    inputs, attrs = _params(g, d.at("dequantise"), scale, zero, dtype, 1, 2)
    y = g.node("DequantizeLinear", [q] + inputs, attrs, form=dict(reading="made", per_axis=1))[0]
    target = d.pick("target", [[rows * parts, per], [rows * per, parts], [rows, per, parts], [-1, per]])
    hidden(g, [q, y])    # (the dequantise read by the Reshape alone)
    y = g.node("Reshape", [y, g.ints(target)], form=dict(target=target, edge="dequantised codes regrouped"))[0]
    g.keep.append(y)
    return True


def regrouped_in_runs(g, d):
    """A QuantizeLinear per axis of float data [rows, n] whose table holds its entries in runs of two to
    four alike (five to eight runs), a Reshape to a shape where each run is an entry of one axis
    ([rows, n / run, run], now and then with an axis of extent 1 put in anywhere), and a
    DequantizeLinear that reads the moved codes as they were made, per entry of that axis: the file
    finds the axis that holds the runs by asking, entry by entry, which first entry each element
    meets (more than the few whose answers it keeps), and carries the table there."""
    if g.opset < 13:
        return False
    e = d.at("input")
    run = e.pick("run", [2, 3, 4])
    runs = e.integer("entries", 5, 9)
    count = runs * run
    rows = e.integer("rows", 1, 3)
    a = g.graph_input(e, FLOAT, [rows, count])
    A = g.val(a)
    dtype = d.pick("type", [INT8, UINT8])
    lo, hi = float(np.min(A.x)), float(np.max(A.x))
    base, zero = _range_params(lo, hi, dtype, 1.0)
    steps = d.rng("runs").choice([1.0, 1.25, 1.5, 2.0], runs)
    scale = np.repeat(np.float32(base) * steps, run).astype(np.float32)
    # (now and then one run broken: an entry after its first of another scale, so that no axis of the
    # result holds the entries, which the file learns only from that run's answers: those of the first
    # runs it keeps, those of the later ones it asks anew)
    broken = d.chance("run broken", 0.5)
    read = scale[::run].copy()
    if broken:
        at = d.integer("broken run", 0, runs) * run + d.integer("broken entry", 1, run)
        scale[at] = np.float32(scale[at] * 1.5)
    zeros = np.full(count, zero)
    inputs, attrs = _params(g, d.at("quantise"), scale, zeros, dtype, 1, 2)
    q = g.node("QuantizeLinear", [a] + inputs, attrs, form=dict(per_axis=1, dtype=dtype.name, runs=run, broken=broken))[0]
    target = [rows, runs, run]
    one = d.integer("axis of extent 1", 0, 8)
    if one < len(target) + 1:
        target.insert(one, 1)
    axis = target.index(runs)
    moved = g.node("Reshape", [q, g.ints(target)], form=dict(target=target))[0]
    # (the moved codes an output of their own now and then, no reader declaring another quantisation for
    # them: where no one axis holds their scales, the file refuses naming the move, or gives the codes
    # declaring exactly the scale each element was made with)
    if d.chance("moved codes given", 0.5):
        hidden(g, [q, moved])     # (an output read by nothing: the forward carry alone decides)
        g.keep.append(moved)
        if broken:   # (README: a move of codes to a shape where no one axis holds their channels, naming it)
            g.layers[-1]["refused_as"] = "codes_axis"
        return True
    inputs, attrs = _params(g, d.at("dequantise"), read, zeros[::run].copy(), dtype, axis, len(target))
    y = g.node("DequantizeLinear", [moved] + inputs, attrs, form=dict(reading="broken run" if broken else "made",
                                                                     per_axis=axis))[0]
    hidden(g, [q, moved])
    g.keep.append(y)
    return True


def made_codes_joined(g, d):
    """Codes a QuantizeLinear makes joined by a Concat, a graph output, with codes that enter (a graph input
    of 8-bit codes that a DequantizeLinear reads with a quantisation of its own, or not) and now and then
    constant codes, the made codes first, in the middle or last: README, a join a graph output gives holds
    the quantisation of the codes made in the graph, wherever they stand among its operands, and is the
    first reader of the codes that enter beside them."""
    from verify.onnx_schema.operators import OPERATORS
    e = d.at("input")
    shape = [e.integer("rows", 1, 4), e.integer("columns", 1, 4)]
    x = g.graph_input(e, FLOAT, shape)
    if not built(g, OPERATORS["QuantizeLinear"].build, d.at("quantise").at("made")) or g.recent[-1] == x:
        return False
    made = g.recent[-1]
    M = g.val(made)
    if M.shape != shape or not M.is_codes:
        return False
    enter = g.graph_input(d.at("codes"), M.dtype, shape)
    read_along = None
    if d.chance("entering codes read", 0.6):
        g.focus = enter
        try:
            if built(g, OPERATORS["DequantizeLinear"].build, d.at("entering reader")):
                read_along = g.layers[-1].get("per_axis")
        finally:
            g.focus = None
    parts = [enter]
    if d.chance("constant codes", 0.4):
        parts.append(g.const(d.at("constant"), M.dtype, shape))
    at = d.integer("made at", 0, len(parts) + 1)
    parts.insert(at, made)
    axis = d.integer("axis", 0, 2)
    joined = g.node("Concat", parts, dict(axis=axis), form=dict(parts=len(parts), made_at=at,
                                                                 entering_read_along_join=read_along is not None and
                                                                 read_along % 2 == axis))[0]
    g.keep.append(joined)
    return True


# Rows of the table that draw several operators: name -> builder.
PATTERNS = {"quantised moves": quantised_moves, "conv folds at their edges": conv_fold,
            "product folds at their edges": product_add, "pooled codes at their edges": pooled_codes,
            "conv of its filter": conv_of_its_filter, "scalar codes re-read": scalar_codes,
            "dequantised codes regrouped": dequantised_regrouped, "per-channel codes of a codes row": codes_row,
            "padded codes convolved": padded_codes, "codes clipped at codes of their own": clipped_codes,
            "per-axis codes regrouped in runs": regrouped_in_runs, "made codes joined": made_codes_joined}


def step(g, d):
    """One node (or a pattern's nodes), of the row that wins the race among those that find what
    they read."""
    tried = set()
    while True:
        rows = {op: w for op, w in TABLE.items() if op not in tried and (op in PATTERNS or since(op, g.opset))}
        if not rows:
            return False
        op = d.weighted("operator", rows)
        tried.add(op)
        build = PATTERNS[op] if op in PATTERNS else OPERATORS[op].build
        for attempt in range(3):
            if built(g, build, d.at(op, attempt)):
                return True


def outputs(g, d):
    """The graph outputs: the last node's result, every result of a node whose value is not computed
    (the model must be refused for it), the results a pattern keeps, now and then a result nothing reads and one that others
    read too; four at most."""
    last = g.nodes[-1].output[0]
    out = [last]
    for name in [name for name, _ in g.must_refuse] + g.keep:
        if name not in out:
            out.append(name)
    readers = g.readers()
    computed = [n for n in g.recent if n not in g.inputs]
    for k, name in enumerate(computed):
        if name not in out and name not in readers and d.chance("leaf %d" % k, 0.35):
            out.append(name)
    if computed and d.chance("inner", 0.2):
        inner = d.pick("inner tensor", computed)
        if inner not in out:
            out.append(inner)
    return out[:4]


def ambiguous(g, names):
    """An output of four axes C = H = W > 1: its NHWC form has the same shape, which the harness
    cannot tell apart."""
    return any(g.val(n).rank == 4 and g.val(n).shape[1] == g.val(n).shape[2] == g.val(n).shape[3] > 1 for n in names)


# ---- cuts ----

def _producers(g):
    return {o: n for n in g.nodes for o in n.output if o}


def ancestors(g, names, stop=()):
    """The tensors `names` are computed from (graph inputs among them), walking back through their
    producers and not past `stop` or an initialiser."""
    producer = _producers(g)
    found, todo = set(), list(names)
    while todo:
        n = todo.pop()
        node = producer.get(n)
        if node is None or n in stop:
            continue
        for i in node.input:
            if i and i not in found and i not in g.inits:
                found.add(i)
                todo.append(i)
    return found


def cut_expectation(g, inputs, end):
    """What the converter makes of the cut [inputs] -> [end] (docs/usage.md, subgraph_names): None where
    it converts the part between them, else the pattern of its refusal: a tensor computed from a graph
    input before the cut inputs that the part after them reads too, or a graph input the part after
    them reads that the cut does not name."""
    producer = _producers(g)
    cut = set(inputs)
    before = ancestors(g, inputs) - cut
    after = ancestors(g, [end], stop=cut)
    nodes_after = {producer[n].output[0] for n in after | {end} if n in producer and n not in cut and n not in before}
    read_after = {i for n in g.nodes if n.output[0] in nodes_after for i in n.input if i and i not in g.inits}

    def variable(n):
        return n in g.inputs or bool(ancestors(g, [n]) & set(g.inputs))
    early = sorted(n for n in read_after & before if variable(n))
    if early:
        return r"Tensor '(%s)' is computed before the subgraph inputs and also read after them; name it among the " \
               r"subgraph inputs" % "|".join(early)
    left = sorted(u for u in g.inputs if u not in cut and u in read_after)
    if left:
        return r"Input '(%s)' of the model is read after the subgraph inputs but is not one of them" % "|".join(left)
    return None


def draw_cut(g, d):
    """A cut of the model, drawn among all its tensors: (cut input names, end, refusal pattern or None),
    or None. Its end is any tensor a node computes; its inputs are graph inputs the end is computed
    from, each named or left out (the part after the cut may read one left out: refused), and now
    and then a tensor computed before the end."""
    refusable = {node for node, _ in g.refusable}
    # (an end computed through a form the file may refuse would end the cut in that refusal; a value
    # of constants alone, a filter among them, is no tensor computed at run time)
    computed = [n for n in g.recent if n not in g.inputs and not (ancestors(g, [n]) | {n}) & refusable and
                ancestors(g, [n]) & set(g.inputs)]
    if not computed or g.must_refuse or d.chance("uncut", 0.25):
        return None
    end = d.pick("end", computed)
    reached = ancestors(g, [end])
    sources = [x for x in g.inputs if x in reached]
    if not sources:
        return None
    inner = [n for n in computed if n in reached and g.val(n).rank > 0]
    start = d.pick("start", inner) if inner and d.chance("inner start", 0.5) else None
    named = [x for x in sources if d.chance("named %s" % x, 0.8)]
    if not named and start is None:
        named = sources
    inputs = named + ([start] if start else [])
    return inputs, end, cut_expectation(g, inputs, end)
