"""The ONNX schema route: models composed of ONNX operators (compose.TABLE), each drawn over its
schema at the model's operator set, compared with the numpy reading of the ONNX definition
(operators.py) within the bounds values.py carries; see verify/onnx_schema/__init__.py."""

import math
import re

import numpy as np
import onnx

from verify import sources
from verify.core import ROUNDING, Case, coded_draw, rng_for
from verify.onnx_schema import refusals
from verify.onnx_schema.compose import ambiguous, compose, draw_cut, outputs
from verify.onnx_schema.draws import Draws
from verify.onnx_schema.graph import ELEMENT

ROUTE_ID = 6
ROUTE = "onnx_schema"
# Operator sets drawn: the ones whose schemas change what the operators take (11: Clip's bounds as
# inputs; 12: 8-bit MaxPool and Clip; 13: per-axis quantisation, axes as inputs; 14: 8-bit
# arithmetic and Relu), up to the last the checker here knows.
OPSETS = [11, 12, 13, 13, 14, 14, 15, 16, 17, 17]


def generate(rng, seed, index):
    """Model `index` of `seed`: its draws are named (draws.Draws) under (seed, route, index), so that it
    keeps them whatever is added to the table or the builders. Called again with the same generator
    (the sample draws a known form again) it draws another model."""
    fresh = rng.bit_generator.state == rng_for(ROUTE_ID, seed, index).bit_generator.state
    again = int(rng.integers(1 << 30))
    coded = coded_draw(seed, ROUTE_ID, index)
    for attempt in range(40):
        key = (seed, ROUTE_ID, index) + (() if fresh else (again,)) + ((attempt,) if attempt else ())
        case = draw_case(Draws(*key), seed, index, coded)
        if case is not None:
            return case
    raise RuntimeError("no model drawn for %s:%d:%d" % (ROUTE, seed, index))


# Forms at the file's inputs and outputs, each drawn in place of a share of the models (a draw of
# its own), then followed by a few of the table's steps:
# - "quantised image input": a float NCHW input of values past +-1 read by its QuantizeLinear
#   alone, whose codes (or their dequantised values) an image operator reads. Under the default
#   layout the layout transpose stands between the input and its quantise, and input_type int8 or
#   uint8 must give the input that quantise's scale and zero point (1/128 saturates at 1);
#   now and then the input is a graph output as well, which keeps its float values there.
# - "moved dequantised output": codes dequantised and moved by a Reshape or Transpose that is a graph
#   output and read by the next move: under output_type int8 or uint8 that output gives the codes.
EDGE_FORM_SHARE = 1 / 40
EDGE_FORMS = {"quantised image input": 2, "moved dequantised output": 1}
IMAGE_READERS = ["Conv", "MaxPool", "AveragePool", "GlobalAveragePool", "Resize"]


def edge_form(d, opset, coded):
    """The graph of a model drawn in one of EDGE_FORMS (None where its builders find no fit)."""
    from verify.onnx_schema.compose import built, input_shape, step
    from verify.onnx_schema.graph import Graph
    from verify.onnx_schema.operators import OPERATORS
    from verify.onnx_schema.values import FLOAT
    g = Graph(opset, coded)
    form = d.weighted("form", EDGE_FORMS)
    e = d.at(form)

    def then(op, at):
        """`op` built on the latest result alone; a DequantizeLinear reads the codes as they were made
        (another reading of codes per axis is refused, which would end the form there)."""
        latest = g.recent[-1]
        for attempt in range(6 if op == "DequantizeLinear" else 1):
            mark, g.focus = g.mark(), latest
            done = built(g, OPERATORS[op].build, e.at(at, attempt) if attempt else e.at(at))
            g.focus = None
            if done and (op != "DequantizeLinear" or g.layers[-1].get("reading") == "made"):
                return True
            g.reset(mark)
        return False
    if form == "quantised image input":
        x = g.graph_input(e.at("input"), FLOAT, input_shape(e.at("input"), 4),
                          values=lambda rng, shape, dtype: rng.standard_normal(shape) * e.pick("spread", [1.5, 3.0]))
        if not then("QuantizeLinear", "quantise"):
            return None
        if e.chance("codes read", 0.7):
            reader = "MaxPool"
        else:
            if not then("DequantizeLinear", "dequantise"):
                return None
            reader = e.pick("reader", IMAGE_READERS)
        if not then(reader, reader):
            return None
        if e.chance("input as output", 0.4):
            # (its values on the quantise's grid, which the input takes: the output reads them so)
            _on_grid_of(g, x, g.nodes[0])
            g.keep.append(x)
    else:
        e_in = e.at("input")
        g.graph_input(e_in, FLOAT, input_shape(e_in, e_in.pick("rank", [2, 3, 4, 4])))
        if not (then("QuantizeLinear", "quantise") and then("DequantizeLinear", "dequantise")):
            return None
        if not then(e.pick("output move", ["Reshape", "Transpose"]), "output move"):
            return None
        moved = g.recent[-1]
        if not then(e.pick("next move", ["Reshape", "Transpose"]), "next move"):
            return None
        g.keep.append(moved)
    for k in range(d.integer("steps", 0, 3)):
        step(g, d.at("step", k))
    return g


def _on_grid_of(g, x, quantise):
    """Graph input `x` given the values the codes of `quantise` (its QuantizeLinear) stand for: the
    same codes, and a value the input keeps where it takes those codes."""
    from verify.onnx_schema.values import real
    ins = list(quantise.input) + [""]
    scale = np.asarray(g.val(ins[1]).x, np.float64)
    zero = np.asarray(g.val(ins[2]).x, np.float64) if ins[2] else np.zeros(scale.shape)
    info = np.iinfo(g.val(quantise.output[0]).dtype)
    v = g.val(x)
    if scale.ndim:
        shape = [1] * v.rank
        shape[next((a.i for a in quantise.attribute if a.name == "axis"), 1) % v.rank] = -1
        scale, zero = scale.reshape(shape), zero.reshape(shape)
    codes = np.clip(np.rint(np.asarray(v.x, np.float64) / scale) + zero, info.min, info.max)
    held = real(((codes - zero) * scale).astype(np.float32), const=False)
    held.bound = np.zeros(held.x.shape)
    g.vals[x] = held


def _compare(v):
    """How an output (or a cut's end) compares, and its per-element bound: float outputs within the
    bound (held as the core's float rounding bound, Case.bounds, of ROUNDING units), integer ones
    within its largest value in codes."""
    if v.is_float:
        return ("float",), v.bound / ROUNDING
    return ("codes", int(math.ceil(float(np.max(v.bound, initial=0))))), None


def draw_case(d, seed, index, coded):
    from verify.onnx_reading import layouts_of, sub_model
    opset = d.pick("opset", OPSETS)
    g = edge_form(d.at("edge form"), opset, coded) if d.chance("edge forms", EDGE_FORM_SHARE) else None
    g = g if g is not None else compose(d.at("graph"), opset, coded)
    if not g.nodes:
        return None
    names = outputs(g, d.at("outputs"))
    if ambiguous(g, names):
        return None
    allowed = refusals.allowed(g, g.layers)
    # (a node whose value is not computed must be refused, or another refused form met first)
    refusal = "|".join("(?:%s)" % p for p in allowed) if g.must_refuse else None
    # (a form whose refusal and its reason are the README's one answer, where the model holds no other
    # form the file may refuse: refused so)
    required = [refusals.pattern(layer["name"], layer["refused_as"]) for layer in g.layers if layer.get("refused_as")]
    others = [layer for layer in g.layers if layer.get("per_axis") is not None and not layer.get("runs")]
    if required and not g.must_refuse and not g.refusable and not others:
        refusal = "|".join("(?:%s)" % p for p in required)
    # The cut, drawn before the model is written: the initialiser it may take is made anew by an operator
    # of initialisers (folded_initialiser) in the model itself.
    drawn = draw_cut(g, d.at("cut")) if refusal is None else None
    weights, folded = [], None
    if drawn is not None and drawn[2] is None and not any(n not in g.inputs for n in drawn[0]):
        weights = _weights_before(g, drawn[1])
        weights = weights if weights and d.at("cut").chance("weight", 0.35) else []
        if not weights and d.at("cut").chance("folded", FOLDED_SHARE):
            folded = folded_initialiser(g, d.at("cut", "folded"), drawn[1])
    model = g.model(names, open_batch=d.chance("open batch", 1 / 6))
    onnx.checker.check_model(model)
    data = model.SerializeToString()
    fmt = d.pick("input format", ["none", "nchw"]) if any(g.val(x).rank == 4 for x in g.inputs) else "none"
    options = {} if fmt == "none" else {"onnx_input_format": fmt}
    # (the ranks the graph knows: shape inference leaves some out, and a rank read from an operand
    # instead would take a squeezed result for 4-D)
    ranks = {name: v.rank for name, v in g.vals.items()}
    layouts = layouts_of(data, fmt, ranks)
    compare, bounds = zip(*[_compare(g.val(n)) for n in names])
    reference = [g.val(n).stored() if not g.val(n).is_float else g.val(n).x for n in names]
    quantised, readers = g.quantised_codes(), g.readers()
    for node, layer in zip(g.nodes, g.layers):
        # (an operator whose 8-bit operands or results a quantisation describes; a filter others read)
        layer["quantised"] = any(t in quantised for t in list(node.input) + list(node.output))
        if layer.get("filter"):
            layer["readers"] = len(readers.get(node.output[0], []))
    form = dict(opset=opset, input_format=fmt, layers=g.layers, ops=sorted({n.op_type for n in g.nodes}),
                outputs=len(names), coded=coded)
    ends, groups, declared = sources.onnx_tensors(data), g.code_groups(), g.declared()
    # (8-bit outputs no quantisation describes: plain integers; 8-bit outputs whose codes nodes read
    # or make with several quantisations; outputs of a DequantizeLinear that other nodes read too)
    form["plain_outputs"] = [n for n in names if g.val(n).is_codes and n not in quantised]
    form["outputs_read_otherwise"] = [n for n in names if n in groups and len(declared.get(groups[n], ())) > 1]
    form["inputs_read_otherwise"] = [n for n in g.inputs if n in groups and len(declared.get(groups[n], ())) > 1]
    # (codes that nodes make or read with several quantisations, wherever they come from)
    form["codes_read_otherwise"] = any(len(q) > 1 for q in declared.values())
    made = {node.output[0]: node.op_type for node in g.nodes}
    form["dequantised_outputs_read"] = [n for n in names if readers.get(n) and "DequantizeLinear" in (
        made.get(n), ends[n].producer)]
    form["inputs_as_outputs"] = [n for n in names if _input_moved(g, n)]
    form["refusable"] = [[node, reason] for node, reason in g.refusable]
    form["output_names"] = list(names)
    form["codes_rows"] = g.codes_rows()
    cut, tensors = None, {}
    if drawn is not None:
        inputs, end, expected = drawn
        start = next((n for n in inputs if n not in g.inputs), None)
        extra = {}
        if start is not None:
            # (a cut input of codes takes the type model_input_type names, and every cut input the
            # shape default_shape gives where it declares none)
            v = g.val(start)
            extra = dict(model_input_type=v.dtype.type if not v.is_float else np.float32, default_shape=v.shape)
        refusable = None
        if weights:
            # (the cut makes a Conv's filter or a Gemm's B an input of the file: a convolution's filter
            # must be a constant, and so must a Gemm's B where alpha or beta is not 1 (README); fed
            # with its values, of the shape default_shape gives, in the model's order)
            start, reader = weights[d.at("cut").integer("which weight", 0, len(weights))]
            expected, refusable = _computed_weight_refusal(reader, start)
            form["cut_weight"] = reader.op_type
        elif folded is not None:
            # (the cut makes an initialiser that an operator of initialisers reads an input of the file, fed
            # with its values: that operator computes at run time, or what needs its value at conversion is
            # refused)
            start, expected, form["cut_folded"] = folded
        if weights or folded is not None:
            inputs = inputs + [start]
            extra = dict(model_input_type=np.float32, default_shape=list(g.val(start).shape))
        form["cut"] = dict(inputs=len(inputs), start=start is not None, refused=expected is not None,
                           left_out=[x for x in g.inputs if x not in inputs], end_input_moved=_input_moved(g, end, inputs))
        if expected is not None:
            cut = ((tuple(inputs), (end,)), expected, extra)
        else:
            kept = [x for x in inputs if x in g.inputs and x not in _before(g, inputs)]
            given = g.inits[start] if start in g.inits else g.val(start).stored() if start else None
            sub = sub_model(model, dict({x: None for x in kept}, **({start: given} if start else {})), end)
            sub.graph.output[0].type.tensor_type.elem_type = ELEMENT[g.val(end).dtype]   # (shape inference reads it)
            placed = layouts_of(sub, fmt, ranks)
            whole = dict(zip([x for x in g.inputs], layouts["inputs"]))
            if all(placed["inputs"][k] == whole[x] for k, x in enumerate(kept)):
                how, _ = _compare(g.val(end))
                if how[0] == "float":
                    how = ("step", float(np.max(g.val(end).bound, initial=0)) * 1.01)
                ref = g.val(end).stored() if not g.val(end).is_float else g.val(end).x
                tensors = {end: (ref, how, placed["outputs"][0])}
                if start is not None:
                    tensors[start] = (given, None, placed["inputs"][-1])
                cut = ((tuple(inputs), (end,)), None, extra, refusable)
            else:
                form["cut"]["layout"] = "differs"
    return Case(ROUTE, seed, index, form, {"m.onnx": data}, "m.onnx", options, g.feeds(), list(compare),
                reference=reference, refusal=refusal, layouts=layouts, bounds=list(bounds), coded=coded,
                tensors=tensors, cut=cut, refusals=tuple(allowed), plain_outputs=tuple(form["plain_outputs"]))


# Operators that only lay values out (a file may fold them away where they change nothing).
LAYOUT_MOVES = {"Identity", "Transpose", "Reshape", "Flatten", "Squeeze", "Unsqueeze"}


def _input_moved(g, name, inputs=None):
    """Whether tensor `name` is one of `inputs` (the graph inputs where not given) of its shape, through
    operators that only lay values out."""
    producer = {o: n for n in g.nodes for o in n.output}
    inputs = g.inputs if inputs is None else inputs
    t = name
    while t in producer and producer[t].op_type in LAYOUT_MOVES and t not in inputs:
        t = producer[t].input[0]
    return t in inputs and t != name and g.val(t).shape == g.val(name).shape


def _weights_before(g, end):
    """[(initialiser, node)]: the float filters of Conv nodes and Bs of Gemm nodes that `end` is
    computed from (or that computes it), each read by that node alone."""
    from verify.onnx_schema.compose import ancestors
    readers = g.readers()
    made = ancestors(g, [end]) | {end}
    return [(n.input[1], n) for n in g.nodes if n.op_type in ("Conv", "Gemm") and n.output[0] in made and
            n.input[1] in g.inits and g.val(n.input[1]).is_float and len(readers.get(n.input[1], [])) == 1]


# The share of the cuts that take no weight where the model holds an initialiser folded_initialiser
# makes anew.
FOLDED_SHARE = 0.4
# The readers of the initialiser folded_initialiser makes anew, and the operands of each it may be.
FOLDED_READERS = {"Add": (0, 1), "Sub": (0, 1), "Mul": (0, 1), "Div": (0, 1), "MatMul": (1,), "Gemm": (1,)}


def folded_initialiser(g, d, end):
    """A float initialiser of one axis or more that an Add, Sub, Mul or Div, or a MatMul or Gemm as its B,
    computing `end` (or computed from by it) alone reads, made anew (the same values) by an operator of
    initialisers that the import would fold: a Transpose of any permutation, a Reshape (of another
    grouping of its elements, its shape spelt out or with a -1), a Mul by a power of two or an Add of an
    initialiser (one value or one per element, either operand first). The cut takes the initialiser it
    reads as an input of the file (or, of a Reshape now and then, its shape). (cut input, the pattern of
    the error the cut must end in or None, the form) where it fits, else None; the graph is changed."""
    from verify.onnx_schema.compose import ancestors
    from verify.onnx_schema.operators import OPERATORS, regrouped
    readers = g.readers()
    made = ancestors(g, [end]) | {end}
    fit = [(n, k) for n in g.nodes if n.op_type in FOLDED_READERS and n.output[0] in made
           for k in FOLDED_READERS[n.op_type] if k < len(n.input) and n.input[k] in g.inits and
           g.val(n.input[k]).is_float and g.val(n.input[k]).rank > 0 and len(readers[n.input[k]]) == 1]
    if not fit:
        return None
    reader, k = fit[d.integer("reader", 0, len(fit))]
    c = reader.input[k]
    x = np.asarray(g.inits[c])
    op = d.pick("operator", ["Transpose", "Reshape", "Mul", "Add"] if x.ndim > 1 else ["Reshape", "Mul", "Add"])
    form = dict(op=op, reader=reader.op_type, rank=x.ndim)
    attrs, first, aside = {}, True, None
    if op == "Transpose":
        perm = [int(p) for p in d.rng("perm").permutation(x.ndim)]
        held, attrs, form["perm"] = np.transpose(x, np.argsort(perm)), dict(perm=perm), perm
    elif op == "Reshape":
        shape = list(x.shape)
        if d.chance("open extent", 0.3):
            shape[d.integer("open at", 0, len(shape))] = -1
        held, aside = x.reshape(regrouped(d.at("from"), list(x.shape)) or [1]), g.ints(shape)
        form["shape"] = shape
    else:
        one = d.chance("one value", 0.5)
        if op == "Mul":
            factor = np.full([] if one else x.shape, d.pick("factor", [0.5, 2.0, -2.0, 4.0, 0.25]), np.float32)
            held = (x / factor).astype(np.float32)
        else:
            factor = (d.rng("term").standard_normal([] if one else x.shape)).astype(np.float32)
            held = (x - factor).astype(np.float32)
            # (an element the sum does not give back exactly in float32 takes nothing added: the values stay)
            missed = (held + factor).astype(np.float32) != x
            if missed.any():
                factor = np.where(missed, np.float32(0), np.broadcast_to(factor, x.shape)).astype(np.float32)
                held = np.where(missed, x, held).astype(np.float32)
                one = False
        aside = g.const(None, np.dtype(np.float32), None, value=factor)
        first = d.chance("cut first", 0.5)
        form.update(other="one value" if one else "per element", cut_first=first)
    w = g.const(None, np.dtype(np.float32), None, value=held)
    ins = [w] + ([aside] if aside else []) if first else [aside, w]
    value = OPERATORS[op].reference([g.val(i) for i in ins], attrs, g.opset)[0]
    if not np.array_equal(value.x, g.val(c).x):
        return None
    # (the initialiser now the operator's result, of the same name and values, which its reader reads as before)
    del g.inits[c]
    at = next(j for j, n in enumerate(g.nodes) if c in n.input)
    g.nodes.insert(at, onnx.helper.make_node(op, ins, [c], name=c, **attrs))
    g.layers.insert(at, dict(kind=op, name=c, types=["float32"] * len(ins), out="float32",
                             ranks=[g.val(i).rank for i in ins], shape=list(x.shape), codes=False, made=False,
                             folded_cut=True))
    start, expected = w, None
    if op == "Reshape" and d.chance("shape cut", 0.25):
        # README: a Reshape shape given as an input has no value known at import time
        start = aside
        expected = r"input '%s' has no value known at import time" % re.escape(aside)
        form["cut"] = "shape"
    elif reader.op_type == "Gemm" and next((a.f for a in reader.attribute if a.name == "alpha"), 1.0) != 1.0:
        expected = r"node '%s' \(Gemm\): alpha other than 1 needs a constant float B(\n'%s' is an input of the " \
                   r"cut \(subgraph_names\))?" % (re.escape(reader.output[0]), re.escape(w))
    return start, expected, form


def _computed_weight_refusal(node, weight):
    """(The pattern of the error a cut that makes `weight`, a filter or B of `node`, an input must end
    in, or None; that of an error it may end in instead of a file, or None). README: a Conv's filter
    that a cut makes an input is no constant, and refused naming the convolution and the cut input;
    a Gemm's B where alpha is not 1 must be a constant (its C is beta's: a B cut under alpha 1 is read
    as fed), refused naming the cut input."""
    import re
    if node.op_type == "Conv":
        return r"Unable to transpose quantized filter\.\nconvolution '%s' reads its filter '%s', an input of the cut " \
               r"\(subgraph_names\); the filter must be a constant" % (re.escape(node.output[0]), re.escape(weight)), None
    if next((a.f for a in node.attribute if a.name == "alpha"), 1.0) != 1.0:
        return r"node '%s' \(Gemm\): alpha other than 1 needs a constant float B\n'%s' is an input of the cut " \
               r"\(subgraph_names\)" % (re.escape(node.output[0]), re.escape(weight)), None
    return None, None


def _before(g, inputs):
    from verify.onnx_schema.compose import ancestors
    return ancestors(g, inputs) - set(inputs)


def references(cases, workdir):
    """The numpy readings were made while drawing."""
