"""A model being drawn: its nodes, initialisers and graph inputs, the reference value of every tensor
(values.Val), and the form that records what was drawn.

Builders (operators.py) ask it for an operand of the element types their schema allows, for a
constant or a graph input of a type and shape, and add their node through `node`, which computes
the node's results by the operator's reference; a draw the definition gives no one value for
raises values.Unfit, and the composition (compose.py) takes the graph back to its mark."""

import functools

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from verify.core import on_grid
from verify.onnx_schema.values import (EIGHT_BIT, FLOAT, INT8, INT32, INT64, UINT8, Val, integers, made_quantisation,
                                        real)

ELEMENT = {FLOAT: TensorProto.FLOAT, INT8: TensorProto.INT8, UINT8: TensorProto.UINT8, INT32: TensorProto.INT32,
           INT64: TensorProto.INT64}
# Operators that move 8-bit codes (the README's codes rule; Resize when nearest).
CODE_MOVES = {"Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Split", "Pad", "Concat",
              "Expand", "MaxPool", "Relu", "Clip"}
# The row of the converter's codes table (verify/coverage.py codes_table) each operator's node becomes:
# the graph op it is imported as.
CODES_ROW = {"Identity": "reshape", "Reshape": "reshape", "Flatten": "reshape", "Squeeze": "reshape",
             "Unsqueeze": "reshape", "Transpose": "transpose", "Slice": "slice", "Split": "slice", "Pad": "pad",
             "Concat": "concat", "Expand": "mul", "MaxPool": "max_pool", "Resize": "resize", "Relu": "relu",
             "Clip": "clip", "Add": "add", "Sub": "sub", "Mul": "mul", "Div": "div", "Cast": "cast",
             "QuantizeLinear": "quant", "DequantizeLinear": "dequant"}
# The element types the route draws for data, by their name in the schemas' type constraints.
DRAWN = {"tensor(float)": FLOAT, "tensor(int8)": INT8, "tensor(uint8)": UINT8}


@functools.lru_cache(maxsize=None)
def schema_types(op, opset, index):
    """The element types of DRAWN that operator `op`'s schema at `opset` allows its input `index`
    (a variadic input's for any index past it), in DRAWN's order."""
    schema = onnx.defs.get_schema(op, opset)
    formal = schema.inputs[min(index, len(schema.inputs) - 1)]
    allowed = [formal.typeStr] if formal.typeStr.startswith("tensor(") else next(
        list(c.allowed_type_strs) for c in schema.type_constraints if c.type_param_str == formal.typeStr)
    return tuple(t for name, t in DRAWN.items() if name in allowed)


@functools.lru_cache(maxsize=None)
def since(op, opset):
    """The operator set version that defines `op` as `opset` reads it (None: not defined there)."""
    try:
        return onnx.defs.get_schema(op, opset).since_version
    except onnx.defs.SchemaError:
        return None


def code_values(rng, shape, dtype, spread=None):
    """Integer operand values of an 8-bit type: moderate ones around 0 (int8) or the middle of the range
    (uint8), or over the whole range."""
    info = np.iinfo(dtype)
    if spread is None:
        return rng.integers(info.min, int(info.max) + 1, size=shape)
    middle = 0 if info.min < 0 else 64
    return rng.integers(middle - spread, middle + spread + 1, size=shape)


class Graph:
    """The model being drawn at operator set `opset`; `coded`: float graph inputs hold values on the
    8-bit grid of scale 1/128 (verify.core.Case.coded)."""

    def __init__(self, opset, coded=False):
        self.opset, self.coded = opset, coded
        self.nodes = []          # onnx NodeProto, in order
        self.inits = {}          # initialiser name -> stored array
        self.inputs = []         # graph input names, in order
        self.vals = {}           # tensor name -> Val
        self.recent = []         # graph inputs and node results, in order (what a node may read)
        self.layers = []         # the form of each node (a dict)
        self.refusable = []      # (node, reason): forms the README lists as refused, drawn here
        self.must_refuse = []    # (node, reason): of those, the ones whose value is not computed
        self.focus = None        # the tensor the next builder reads, where set (compose.quantised_moves)
        self.keep = []           # results that must be outputs (a fold's constant read otherwise: edges.py)
        self.count = 0

    # ---- marks: a builder's draw the definition does not give one value for is taken back ----

    def mark(self):
        return (len(self.nodes), list(self.inits), len(self.inputs), set(self.vals), len(self.recent),
                len(self.layers), len(self.refusable), len(self.must_refuse), self.count, len(self.keep))

    def reset(self, mark):
        nodes, inits, inputs, vals, recent, layers, refusable, must, self.count, keep = mark
        del self.nodes[nodes:], self.inputs[inputs:], self.recent[recent:], self.layers[layers:]
        del self.refusable[refusable:], self.must_refuse[must:], self.keep[keep:]
        self.inits = {k: v for k, v in self.inits.items() if k in inits}
        self.vals = {k: v for k, v in self.vals.items() if k in vals}

    def fresh(self, stem):
        self.count += 1
        return "%s%d" % (stem, self.count)

    # ---- operands ----

    def val(self, name):
        return self.vals[name]

    def data(self, d, types, ranks=None, codes_first=0.6):
        """A tensor the model computes (or a graph input) of one of `types` and of a rank of `ranks`
        (any, None): the latest half the time; codes, where some fit, with chance `codes_first`; the
        focus alone where one is set."""
        pool = [n for n in self.recent if self.vals[n].dtype in types and (ranks is None or self.vals[n].rank in ranks)]
        if self.focus is not None:
            return self.focus if self.focus in pool else None
        if not pool:
            return None
        codes = [n for n in pool if self.vals[n].is_codes]
        if codes and len(codes) < len(pool) and d.chance("codes", codes_first):
            pool = codes
        return pool[-1] if d.chance("latest", 0.5) else d.pick("any", pool)

    def operand(self, d, dtype, shape, values=None, sources=("constant",) * 4 + ("tensor", "input")):
        """A second operand of `dtype` and `shape`: a constant, a tensor the model computes of that
        type and shape, or a new graph input (drawn among `sources`). `values(rng, shape, dtype)`
        draws a constant's or an input's values."""
        how = d.pick("source", sources)
        if how == "tensor":
            pool = [n for n in self.recent if self.vals[n].dtype == dtype and self.vals[n].shape == list(shape)]
            if pool:
                return d.pick("tensor", pool)
            how = "constant"
        if how == "input":
            return self.graph_input(d.at("input"), dtype, shape, values)
        return self.const(d.at("constant"), dtype, shape, values)

    def _values(self, d, dtype, shape, values):
        rng = d.rng("values")
        if values is not None:
            return np.asarray(values(rng, list(shape), dtype))
        if dtype.kind == "f":
            return rng.standard_normal(shape) * d.pick("spread", [0.5, 1.0, 1.0, 3.0])
        return code_values(rng, shape, dtype, d.pick("spread", [None, 20, 40]))

    def const(self, d, dtype, shape, values=None, value=None):
        """An initialiser of `dtype` and `shape` (or holding `value`)."""
        name = self.fresh("c")
        x = np.asarray(value) if value is not None else self._values(d, dtype, shape, values)
        x = np.asarray(x).astype(dtype)
        self.inits[name] = x
        self.vals[name] = real(x, const=True) if dtype.kind == "f" else integers(x, dtype, const=True)
        return name

    def ints(self, values):
        """An int64 initialiser (a shape, axes, pads, sizes …)."""
        return self.const(None, INT64, None, value=np.asarray(values, np.int64))

    def graph_input(self, d, dtype, shape, values=None):
        """A graph input of `dtype` and `shape`; float inputs on the 8-bit grid where the model is
        fed so."""
        name = self.fresh("x")
        x = np.asarray(self._values(d, dtype, shape, values)).astype(dtype)
        if dtype.kind == "f" and self.coded:
            x = on_grid(x, 1.0 / max(1.0, float(np.max(np.abs(x), initial=0)) * 1.2))
        self.inputs.append(name)
        self.vals[name] = real(x, const=False) if dtype.kind == "f" else integers(x, dtype)
        self.vals[name].bound = np.zeros(x.shape)
        self.recent.append(name)
        return name

    # ---- nodes ----

    def node(self, op, inputs, attrs=None, outputs=1, form=None):
        """Adds node `op` reading `inputs` ("" for an optional one left out) with `attrs`: its results
        are computed by the operator's reference (values.Unfit where the definition gives none).
        Returns the names of its results; the node is named after its first."""
        from verify.onnx_schema.operators import OPERATORS
        attrs = {k: v for k, v in (attrs or {}).items() if v is not None}
        ins = [self.vals[i] if i else None for i in inputs]
        outs = OPERATORS[op].reference(ins, attrs, self.opset)
        names = [self.fresh("t") for _ in range(outputs)]
        # (an attribute named with a leading "_" is the reference's alone)
        given = {k: v for k, v in attrs.items() if not k.startswith("_")}
        self.nodes.append(helper.make_node(op, list(inputs), names, name=names[0], **given))
        for n, v in zip(names, outs):
            self.vals[n] = v
            self.recent.append(n)
        read = [v for v in ins if v is not None]
        layer = dict(kind=op, name=names[0], types=[v.dtype.name for v in read], out=outs[0].dtype.name,
                     ranks=[v.rank for v in read], shape=outs[0].shape,
                     codes=any(v.is_codes for v in read[:1]), made=any(v.scale is not None for v in read))
        made = made_quantisation(read[0]) if read and read[0].is_codes else None
        if made is not None and made[0] == "axis":
            layer["codes_axis"] = made[1]     # (the axis the scales of the codes it reads run along)
        layer.update(form or {})
        self.layers.append(layer)
        return names

    def refusable_if(self, node, reason):
        """Node `node` is of a form the README lists as refused for `reason` (refusals.REASONS)."""
        self.refusable.append((node, reason))

    def unconverted(self, op, inputs, attrs, reason, form, shape=None):
        """Adds node `op` of a form the README lists as not converted for `reason`, whose value the
        route does not compute: the model must be refused naming it (it becomes a graph output)."""
        name = self.fresh("t")
        self.nodes.append(helper.make_node(op, list(inputs), [name], name=name, **attrs))
        shape = self.vals[inputs[0]].shape if shape is None else shape
        self.vals[name] = Val(np.zeros(shape), self.vals[inputs[0]].dtype, np.zeros(shape))
        self.layers.append(dict(form, kind=op, name=name, refused=reason))
        self.refusable.append((name, reason))
        self.must_refuse.append((name, reason))

    # ---- the model ----

    def code_groups(self):
        """The 8-bit tensors in groups that moves connect (the codes of one group are the same codes,
        moved): tensor name -> the group's index."""
        group = {}

        def find(t):
            while group.setdefault(t, t) != t:
                t = group[t]
            return t
        for n in self.nodes:
            mode = next((a.s for a in n.attribute if a.name == "mode"), b"nearest")
            if n.op_type in CODE_MOVES or n.op_type == "Resize" and mode == b"nearest":
                data = list(n.input) if n.op_type == "Concat" else list(n.input[:1])
                tensors = [t for t in data + list(n.output) if t in self.vals and self.vals[t].is_codes]
                for t in tensors[1:]:
                    group[find(t)] = find(tensors[0])
        return {t: find(t) for t in self.vals if self.vals[t].is_codes}

    def declared(self):
        """group (code_groups) -> the quantisations (scale and zero point entries) that the
        QuantizeLinear and QLinear nodes making its codes and the DequantizeLinear and QLinear nodes
        reading them declare."""
        groups, out = self.code_groups(), {}

        def add(codes, scale, zero):
            if codes in groups:
                scale = tuple(np.asarray(self.vals[scale].x).reshape(-1).tolist())
                zero = tuple(np.asarray(self.vals[zero].x).reshape(-1).tolist()) if zero else (0,)
                out.setdefault(groups[codes], set()).add((scale, zero))
        for n in self.nodes:
            ins = list(n.input) + [""] * 8
            if n.op_type in ("QuantizeLinear", "DequantizeLinear"):
                add(n.output[0] if n.op_type == "QuantizeLinear" else ins[0], ins[1], ins[2])
            elif n.op_type in ("QLinearConv", "QLinearMatMul"):
                add(ins[0], ins[1], ins[2])
                add(n.output[0], ins[6], ins[7])
        return out

    def quantised_codes(self):
        """The 8-bit tensors a quantisation describes, as the codes rule of the README reads a model: a
        QuantizeLinear's results, a DequantizeLinear's operands, a QLinear operator's operands and
        results, and the codes a move takes them to or
        from (Identity, Reshape, Flatten, Squeeze, Unsqueeze, Transpose, Slice, Split, Pad, Concat,
        Expand, MaxPool, a nearest Resize, Relu, Clip)."""
        found = set()
        for n in self.nodes:
            if n.op_type == "QuantizeLinear":
                found.add(n.output[0])
            elif n.op_type == "DequantizeLinear":
                found.add(n.input[0])
            elif n.op_type in ("QLinearConv", "QLinearMatMul"):
                found.update([n.input[0], n.input[3], n.output[0]])
        moves = []
        for n in self.nodes:
            mode = next((a.s for a in n.attribute if a.name == "mode"), b"nearest")
            if n.op_type in CODE_MOVES or n.op_type == "Resize" and mode == b"nearest":
                data = list(n.input) if n.op_type == "Concat" else list(n.input[:1])
                tensors = [t for t in data + list(n.output) if t in self.vals and self.vals[t].is_codes]
                moves.append(tensors)
        changed = True
        while changed:
            changed = False
            for tensors in moves:
                if set(tensors) & found and not set(tensors) <= found:
                    found.update(tensors)
                    changed = True
        return found

    def moves_codes(self, n):
        """Whether node `n` moves the 8-bit codes it reads (CODE_MOVES, a nearest Resize), and the
        names of the codes it moves (a Concat's operands, else its data operand)."""
        mode = next((a.s for a in n.attribute if a.name == "mode"), b"nearest")
        moves = n.op_type in CODE_MOVES or n.op_type == "Resize" and mode == b"nearest"
        data = list(n.input) if n.op_type == "Concat" else list(n.input[:1])
        return moves, [t for t in data if t in self.vals and self.vals[t].is_codes]

    def codes_rows(self):
        """What each node did with 8-bit codes quantised per channel with scales that differ, as entries
        of the converter's codes table (verify/coverage.py codes_entries): [[entry, node name]]. A node
        that moves codes whose made scales differ carries them forward; one that moves codes made with
        no quantisation (a graph input's, a constant's) whose result a DequantizeLinear reads per axis
        with scales that differ, through moves, is given them back; an operator that computes on such
        codes (or whose integer result is read so) refuses them; a QuantizeLinear or DequantizeLinear of
        such scales reads them, and so do the constant or graph input a DequantizeLinear reads so and
        the filter a QLinear operator reads per channel."""
        from verify.coverage import codes_table
        axes = {op: a.lower() for op, _, a, _ in codes_table()}

        def differs(values):
            values = np.asarray(values, np.float64).reshape(-1)
            values = values[~np.isnan(values)]
            return np.unique(values).size > 1

        def carries(t):       # (codes made with per-element scales that differ)
            v = self.vals[t]
            return v.scale is not None and differs(v.scale)

        def made(t):
            v = self.vals[t]
            return v.scale is not None and not np.isnan(v.scale).all()
        # the codes a DequantizeLinear reads per axis with scales that differ, and those moves take to it
        read_back = set()
        for n in self.nodes:
            if n.op_type == "DequantizeLinear" and differs(self.vals[n.input[1]].x):
                read_back.add(n.input[0])
        for n in reversed(self.nodes):
            moves, data = self.moves_codes(n)
            if moves and set(n.output) & read_back:
                read_back.update(data)
        out = []
        for n in self.nodes:
            row, name = CODES_ROW.get(n.op_type), n.output[0]
            if n.op_type in ("QLinearConv", "QLinearMatMul") and differs(self.vals[n.input[4]].x):
                out.append(["constant/read", name])     # (its filter's codes, read per channel)
            if row is None:
                continue
            if n.op_type in ("QuantizeLinear", "DequantizeLinear"):
                if differs(self.vals[n.input[1]].x):
                    out.append(["%s/read" % row, name])
                    source = n.input[0]
                    if n.op_type == "DequantizeLinear" and (source in self.inits or source in self.inputs):
                        out.append(["%s/read" % ("constant" if source in self.inits else "external"), name])
                continue
            moves, data = self.moves_codes(n)
            if not data:
                continue
            if not moves:
                if any(carries(t) for t in data) or set(n.output) & read_back:
                    out.append(["%s/refused" % row, name])
            elif any(carries(t) for t in data):
                out.append(["%s/%s/forward" % (row, axes[row]), name])
            elif set(n.output) & read_back and not any(made(t) for t in data):
                out.append(["%s/%s/backward" % (row, axes[row]), name])
        return out

    def readers(self):
        """tensor name -> the nodes that read it."""
        out = {}
        for n in self.nodes:
            for i in n.input:
                if i:
                    out.setdefault(i, []).append(n)
        return out

    def model(self, outputs, open_batch=False):
        """The ONNX model of the graph with `outputs` (names); `open_batch`: the graph inputs of
        batch 1 and rank above 1 declare their batch open."""
        def info(name):
            v = self.vals[name]
            return helper.make_tensor_value_info(name, ELEMENT[v.dtype], v.shape)
        inputs = [info(n) for n in self.inputs]
        if open_batch:
            for i in inputs:
                dims = i.type.tensor_type.shape.dim
                if len(dims) > 1 and dims[0].dim_value == 1:
                    dims[0].dim_param = "batch"
        graph = helper.make_graph(self.nodes, "g", inputs, [info(n) for n in outputs],
                                  [numpy_helper.from_array(np.asarray(a), n) for n, a in self.inits.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)])
        model.ir_version = 8
        return model

    def feeds(self):
        return {n: self.vals[n].stored() for n in self.inputs}


def eight_bit(dtype):
    return np.dtype(dtype) in EIGHT_BIT
