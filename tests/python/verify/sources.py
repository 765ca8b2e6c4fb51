"""What a generated source file holds, read from the file itself: the operators it uses, and the
datatype, quantisation and producing operator of its tensors (TFLite and ONNX; NNEF and MMdnn IR
tensors at a model's edge are float)."""

import collections
import re

import numpy as np

# dtype: numpy dtype; scale, zero: arrays (None for a float tensor); producer: the operator that
# computes the tensor (None for a graph input or a constant; for an ONNX output that dequantises
# 8-bit codes through operators that only move the values, the DequantizeLinear: see
# onnx_dequantised; for a TFLite DEQUANTIZE of codes wider than 8 bits, "DEQUANTIZE of int16", say:
# no zero-point shift gives such codes as 8-bit data, so output_type leaves its output float);
# quantisers: for a float graph input that a reader quantises to 8-bit codes
# (TFLite QUANTIZE as its first reader, ONNX QuantizeLinear of constant parameters as any), one
# (numpy dtype, scales, zero points, the axis they run along (None for one of each), whether it is
# the input's only reader) per such reader whose codes the file's input may take: the first
# reader's, and for ONNX each QuantizeLinear that reads it (the layout conversion, and the readers
# no output needs left out, may put another first); else ().
# axis: the axis of the tensor (in the source's own layout) its scales run along, where it holds
# several and the source says which; -1 where it holds several along an axis not known; "elements"
# where no one axis holds them and scale and zero hold each element's (flat); else None.
# codes: for an output that dequantises 8-bit codes (producer a dequantiser), (their numpy dtype,
# scales, zero points, axis) as the output holds them moved (docs/usage.md, output_type: the file
# gives those codes under int8 or uint8); else None.
# also: other (scale, zero, axis) the tensor may declare where the README's codes rule reads it either
# way: an output of codes that enter, which its own readers read otherwise than the input's first
# reader (the codes stand for what their reader declares, and are the input's codes moved).
Tensor = collections.namedtuple("Tensor", "dtype scale zero producer quantisers axis codes also",
                                defaults=((), None, None, ()))

# TFLite TensorType codes of the types a model's edge may have.
TFLITE_TYPES = {0: np.float32, 2: np.int32, 3: np.uint8, 7: np.int16, 9: np.int8}
ONNX_TYPES = {1: np.float32, 2: np.uint8, 3: np.int8, 5: np.int16, 6: np.int32, 11: np.float64}


def _tflite_model(data):
    from lumeta_oxa.tflite.Model import Model
    return Model.GetRootAsModel(bytearray(data), 0)


def _tflite_opcode_names(model):
    from lumeta_oxa.tflite.BuiltinOperator import BuiltinOperator
    names = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}
    out = []
    for k in range(model.OperatorCodesLength()):
        oc = model.OperatorCodes(k)
        code = max(oc.BuiltinCode(), oc.DeprecatedBuiltinCode())
        out.append(names.get(code, "code %d" % code))
    return out


def tflite_ops(data):
    model = _tflite_model(data)
    names = _tflite_opcode_names(model)
    used = set()
    for s in range(model.SubgraphsLength()):
        g = model.Subgraphs(s)
        for k in range(g.OperatorsLength()):
            index = g.Operators(k).OpcodeIndex()
            used.add(names[index] if index < len(names) else "opcode index %d" % index)
    return used


def tflite_tensors(data):
    """name -> Tensor for every tensor of the first subgraph."""
    model = _tflite_model(data)
    names = _tflite_opcode_names(model)
    g = model.Subgraphs(0)
    producer, first_reader, readers = {}, {}, collections.Counter()
    out = {}
    quant = {}
    for i in range(g.TensorsLength()):
        t = g.Tensors(i)
        q = t.Quantization()
        scale = zero = None
        if q is not None and q.ScaleLength() > 0:
            scale = np.asarray(q.ScaleAsNumpy(), np.float64)
            zero = np.asarray(q.ZeroPointAsNumpy(), np.int64) if q.ZeroPointLength() else np.zeros(len(scale), np.int64)
        axis = q.QuantizedDimension() if scale is not None and len(scale) > 1 else None
        quant[i] = (np.dtype(TFLITE_TYPES.get(t.Type(), np.float32)), scale, zero, axis)
    for k in range(g.OperatorsLength()):
        op = g.Operators(k)
        index = op.OpcodeIndex()
        code = names[index] if index < len(names) else None
        if code == "DEQUANTIZE" and op.InputsLength() and op.Inputs(0) in quant:
            read = quant[op.Inputs(0)][0]
            if read.kind in "iu" and read.itemsize > 1:
                code = "DEQUANTIZE of %s" % read.name
        for j in range(op.OutputsLength()):
            producer[op.Outputs(j)] = code
        for j in set(op.Inputs(j) for j in range(op.InputsLength())):
            first_reader.setdefault(j, (code, op.Outputs(0) if op.OutputsLength() else -1))
            readers[j] += 1
    inputs = {g.Inputs(k) for k in range(g.InputsLength())}
    outputs = {g.Outputs(k) for k in range(g.OutputsLength())}
    # the tensors some output needs (the operators come in their order: a reader after what it reads);
    # a QUANTIZE no output needs is no layer of the file, and gives its input nothing
    needed = set(outputs)
    for k in reversed(range(g.OperatorsLength())):
        op = g.Operators(k)
        if any(op.Outputs(j) in needed for j in range(op.OutputsLength())):
            needed.update(op.Inputs(j) for j in range(op.InputsLength()))
    for i in range(g.TensorsLength()):
        dtype, scale, zero, _ = quant[i]
        quantisers = ()
        code, made = first_reader.get(i, (None, -1))
        if i in inputs and dtype.kind == "f" and code == "QUANTIZE" and made in quant and made in needed:
            qd, qs, qz, axis = quant[made]
            if qd in (np.dtype(np.int8), np.dtype(np.uint8)) and qs is not None:
                # (an input that is an output too gives its own value there: another reader; scales
                # per channel run along the quantise's axis, which the input's is)
                quantisers = ((qd, qs, qz, axis, readers[i] == 1 and i not in outputs),)
        codes = None
        if producer.get(i) == "DEQUANTIZE" and i in outputs:
            read = next(op.Inputs(0) for k in range(g.OperatorsLength()) for op in [g.Operators(k)]
                        if op.OutputsLength() and op.Outputs(0) == i)
            if read in quant and quant[read][1] is not None:
                codes = quant[read]
        out[g.Tensors(i).Name().decode()] = Tensor(dtype, scale, zero, producer.get(i), quantisers, quant[i][3], codes)
    return out


def onnx_ops(data):
    import onnx
    from google.protobuf.message import DecodeError
    try:
        model = onnx.load_from_string(data)
    except DecodeError:
        return set()   # (a file that does not decode, which the converter must refuse)
    used = set()

    def walk(graph):
        for node in graph.node:
            used.add(node.op_type)
            for a in node.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    walk(a.g)
                for g in a.graphs:
                    walk(g)
    walk(model.graph)
    return used


# Where an ONNX operator that computes 8-bit data takes its output's scale and zero point.
ONNX_OUTPUT_QUANT = {"QuantizeLinear": (1, 2), "QLinearConv": (6, 7), "QLinearMatMul": (6, 7), "QLinearAdd": (6, 7),
                     "QLinearMul": (6, 7), "QLinearSigmoid": (3, 4), "QLinearLeakyRelu": (3, 4),
                     "QLinearAveragePool": (3, 4), "QLinearGlobalAveragePool": (3, 4), "QLinearConcat": (0, 1)}


# ONNX operators that move or copy their first operand's values without computing new ones (an
# 8-bit output they give keeps the quantisation of the operand); a Resize or Upsample moves them
# where it samples the nearest (onnx_moves).
ONNX_MOVES = {"Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Expand", "MaxPool", "Pad",
              "Split", "Concat"}


def onnx_moves(node):
    """Whether ONNX `node` moves its first operand's codes (ONNX_MOVES, or a Resize or Upsample of
    mode nearest, both operators' default: another mode computes on the integers of codes)."""
    if node.op_type in ("Resize", "Upsample"):
        mode = next((a.s for a in node.attribute if a.name == "mode"), b"nearest")
        return mode == b"nearest"
    return node.op_type in ONNX_MOVES
# Where an ONNX operator takes the scale and zero point of an 8-bit operand: (op, operand) -> positions.
ONNX_INPUT_QUANT = {("DequantizeLinear", 0): (1, 2), ("QLinearConv", 0): (1, 2), ("QLinearMatMul", 0): (1, 2),
                    ("QLinearMatMul", 3): (4, 5), ("QLinearAdd", 0): (1, 2), ("QLinearAdd", 3): (4, 5),
                    ("QLinearMul", 0): (1, 2), ("QLinearMul", 3): (4, 5), ("QLinearSigmoid", 0): (1, 2),
                    ("QLinearLeakyRelu", 0): (1, 2), ("QLinearAveragePool", 0): (1, 2),
                    ("QLinearGlobalAveragePool", 0): (1, 2)}


# ONNX operators that only move their operand's values: an output that a DequantizeLinear of 8-bit
# codes of one scale gives through them, each read by the next alone, is that dequantise's output
# moved (docs/usage.md, output_type: the file dequantises last).
ONNX_RESHAPES = {"Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose"}


def onnx_dequantised(graph, name, shapes=None):
    """Whether ONNX graph output `name` dequantises 8-bit codes (not a constant's), directly or
    through ONNX_RESHAPES operators, the dequantise and each of them read by the next alone and none
    of them a graph output. Codes of a scale per channel count where one axis of each move's result
    holds the channels (every element along it of one scale and zero point); `shapes` (tensor name
    -> its extents, None for one left open) tells, and without it they do not count."""
    from onnx import numpy_helper
    values = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    producer = {o: n for n in graph.node for o in n.output}
    readers = collections.Counter(i for n in graph.node for i in set(n.input) if i)
    outputs = {v.name for v in graph.output}
    made, chain = producer.get(name), []
    while made is not None and made.op_type in ONNX_RESHAPES and made.input:
        chain.insert(0, made)
        name = made.input[0]
        if readers[name] != 1 or name in outputs:
            return False
        made = producer.get(name)
    if made is None or made.op_type != "DequantizeLinear" or made.input[0] in values:
        return False
    ins = list(made.input) + ["", ""]
    scale = values.get(ins[1])
    zero = values.get(ins[2], np.zeros(1, np.uint8)) if ins[2] else np.zeros(1, np.uint8)
    if scale is None or zero.dtype not in (np.int8, np.uint8) or zero.size not in (1, scale.size):
        return False
    if scale.size == 1:
        return True
    # (which scale and zero point each element of the codes holds, moved as the codes are)
    pairs = np.stack([scale.reshape(-1).astype(np.float64), np.broadcast_to(zero.reshape(-1), scale.shape[:1])], 1)
    ids = np.unique(pairs, axis=0, return_inverse=True)[1].reshape(-1)
    shape = (shapes or {}).get(made.input[0])
    if shape is not None and None in shape:
        # (extents left open, a batch: Identity and Transpose move the channels' axis whatever they are)
        if any(move.op_type not in ("Identity", "Transpose") for move in chain):
            return False
        shape = [1 if e is None else e for e in shape]
    if shape is None:
        return False
    axis = next((a.i for a in made.attribute if a.name == "axis"), 1) % len(shape)
    held = np.broadcast_to(ids.reshape([-1 if k == axis else 1 for k in range(len(shape))]), shape)
    for move in chain:
        if move.op_type == "Transpose":
            held = held.transpose(next((list(a.ints) for a in move.attribute if a.name == "perm"),
                                       list(range(held.ndim))[::-1]))
        elif move.op_type != "Identity":
            to = (shapes or {}).get(move.output[0])
            if to is None or None in to:
                return False
            held = held.reshape(to)
        if held.ndim == 0 or not any(_one_axis_holds(held, d) for d in range(held.ndim)):
            return False
    return True


def _one_axis_holds(held, d):
    """Whether every element of `held` equals the one at its index along axis `d` (index 0 on every
    other axis)."""
    first = held[tuple(slice(None) if k == d else slice(0, 1) for k in range(held.ndim))]
    return bool(np.all(held == first))


# Moves whose result keeps its operand's axes, each of the extent it had or cut along it.
ONNX_KEEPS_AXES = {"Identity", "Slice", "Pad", "MaxPool", "Split", "Concat", "Resize", "Upsample", "Expand"}


def _touches(node, d, rank, values):
    """Whether move `node` moves the entries of its operand's axis `d` (of `rank` axes) along it: a
    Pad, Slice or Split of that axis, a Concat along it, a pool whose window reaches along it;
    `values`: the initialisers (a Slice's axes, a Pad's amounts). What it cannot tell counts."""
    def ints(k, attribute):
        ins = list(node.input) + [""] * 5
        if ins[k] in values:
            return [int(v) for v in np.asarray(values[ins[k]]).reshape(-1)]
        a = next((a for a in node.attribute if a.name == attribute), None)
        return None if a is None else list(a.ints)
    op = node.op_type
    if op == "Pad":
        pads = ints(1, "pads")
        return pads is None or len(pads) != 2 * rank or pads[d] != 0 or pads[d + rank] != 0
    if op == "Slice":
        axes = ints(3, "axes")
        return d in [a % rank for a in (axes if axes is not None else range(rank))]
    if op in ("Split", "Concat"):
        return next((a.i for a in node.attribute if a.name == "axis"), 0) % rank == d
    if op == "MaxPool":
        return d >= 2
    return False


def carried(scale, zero, axis, shape, chain, shapes, backward=False, values=None):
    """The quantisation (scales, zero points, axis) that codes quantised per entry of `axis` of a
    tensor of `shape` hold once `chain` (ONNX move nodes, in the order the codes pass them) moves
    them, or, `backward`, the one the tensor the chain starts from holds for codes that reach the
    end of the chain so quantised (the chain then given from its last node back): each move takes
    the codes' scales where it puts their entries (docs/usage.md, output_type; README, codes moved).
    Where the moved codes hold no one axis of entries, the scale and zero point of each element
    (flat) and the axis "elements"; None where the shapes are not known, or where a move cuts the
    entries' axis or moves them along it. `shapes`: tensor name -> extents; `values`:
    the initialisers."""
    values = values or {}
    scale, zero = np.asarray(scale, np.float64).reshape(-1), np.asarray(zero, np.int64).reshape(-1)
    if scale.size == 1:
        return scale, zero[:1], None
    if shape is None or None in shape or not 0 <= axis < len(shape) or shape[axis] != scale.size:
        return None
    zero = np.broadcast_to(zero, scale.shape)
    held = np.broadcast_to(np.arange(scale.size).reshape([-1 if k == axis else 1 for k in range(len(shape))]), shape)
    for node in chain:
        node, operand = node if isinstance(node, tuple) else (node, 0)
        to = shapes.get(node.input[operand] if backward else node.output[0])
        if node.op_type == "Identity":
            continue
        if node.op_type == "Concat" and backward:
            # (the operand's part of the joined codes: its entries along the join's axis)
            joined = next((a.i for a in node.attribute if a.name == "axis"), 0) % max(1, held.ndim)
            parts = [shapes.get(i) for i in node.input]
            if any(p is None or None in p for p in parts) or to is None:
                return None
            start = sum(p[joined] for p in parts[:operand])
            held = np.take(held, range(start, start + to[joined]), axis=joined)
            continue
        if node.op_type == "Transpose":
            perm = next((list(a.ints) for a in node.attribute if a.name == "perm"), list(range(held.ndim))[::-1])
            held = held.transpose(list(np.argsort(perm)) if backward else perm)
        elif node.op_type in ONNX_RESHAPES:
            if to is None or None in to or int(np.prod(to)) != held.size:
                return None
            held = held.reshape(to)
        elif node.op_type in ONNX_KEEPS_AXES:
            d = next((d for d in range(held.ndim) if held.shape[d] > 1 and _one_axis_holds(held, d)), None)
            if to is None or None in to or d is None:
                return None
            # (the entries' axis left as it is: a Pad, Slice, Split, Concat or pool along it moves them)
            if _touches(node, d, held.ndim, values):
                return None
            # (an Expand may add leading axes: the operand's axes are its result's last ones)
            at = d + (len(to) - held.ndim)
            if not 0 <= at < len(to) or to[at] != held.shape[d]:
                return None
            line = held[tuple(slice(None) if k == d else 0 for k in range(held.ndim))]
            held = np.broadcast_to(line.reshape([-1 if k == at else 1 for k in range(len(to))]), to)
        else:
            return None
    if held.size and np.all(held == held.flat[0]):
        return scale[held.flat[:1]], zero[held.flat[:1]], None
    d = next((d for d in range(held.ndim) if held.shape[d] > 1 and _one_axis_holds(held, d)), None)
    if d is None:
        # (no one axis holds them: the scale and zero point of each element, flat, in its order)
        return scale[held.reshape(-1)], zero[held.reshape(-1)], "elements"
    ids = held[tuple(slice(None) if k == d else 0 for k in range(held.ndim))]
    return scale[ids], zero[ids], d


def _batch_of_one(model):
    """The model with each graph input whose one open dimension is its first given batch 1, as the
    conversion takes it (docs/usage.md: an open batch alone takes batch 1)."""
    for v in model.graph.input:
        dims = v.type.tensor_type.shape.dim
        if len(dims) > 1 and not dims[0].HasField("dim_value") and all(d.HasField("dim_value") for d in dims[1:]):
            dims[0].dim_value = 1
    return model


def onnx_tensors(data):
    """name -> Tensor for the graph's inputs and outputs: an 8-bit input takes the scale and zero
    point of the first operator that reads it with them, an 8-bit output those its operator
    computes it with (constant operands only; through operators that only move values). The
    producer is the operator that gives the tensor."""
    import onnx
    from onnx import numpy_helper
    graph = onnx.load_from_string(data).graph
    values = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    producer = {o: n for n in graph.node for o in n.output}

    def quant(node, at):
        ins = list(node.input) + [""] * 8
        if ins[at[0]] not in values:
            return None, None
        zero = values.get(ins[at[1]], np.zeros(1, np.int64)) if ins[at[1]] else np.zeros(1, np.int64)
        return np.asarray(values[ins[at[0]]], np.float64).reshape(-1), np.asarray(zero, np.int64).reshape(-1)

    def origin(name):
        """(tensor, the operator that computes its values, whether a Relu reads them on the way)
        through operators that only move them (a Concat's first operand that some operator
        computes, beside constants and graph inputs, else its first graph input: README, codes an
        output gives keep the quantisation they were made with), and through a Relu of codes an ONNX_OUTPUT_QUANT
        operator made (it takes max(code, 0): of int8 codes it reads them at zero point 0, of uint8
        ones it is the identity)."""
        made = producer.get(name)
        while made is not None and made.input:
            if made.op_type == "Concat":
                joined = [origin(i) for i in made.input if i]
                found = [o for o in joined if o[1] is not None]
                # (else codes that enter, beside constants: the join holds their first reader's)
                found = found or [o for o in joined if o[0] not in values]
                return found[0] if found else origin(made.input[0])
            if made.op_type == "Relu":
                below = origin(made.input[0])
                if below[1] is not None and below[1].op_type in ONNX_OUTPUT_QUANT:
                    return below[0], below[1], True
                break
            if not onnx_moves(made):
                break
            name, made = made.input[0], producer.get(made.input[0])
        return name, made, False

    def made_quant(made, relu):
        """The scale and zero point ONNX_OUTPUT_QUANT operator `made` makes codes with, and with
        `relu`, those a Relu of them holds: of int8 codes at zero point 0, of uint8 ones the same."""
        at = ONNX_OUTPUT_QUANT[made.op_type]
        scale, zero = quant(made, at)
        given_zero = (list(made.input) + [""] * 8)[at[1]]
        if relu and zero is not None and given_zero in values and values[given_zero].dtype == np.int8:
            zero = np.zeros_like(zero)
        return scale, zero

    def joined_made(node, t):
        """For a Concat a graph output gives (through moves) that joins codes `t` with codes made
        with one scale, their quantisation: README, such a join holds it and is a first reader of
        codes that enter, giving them that quantisation; else (None, None)."""
        if node.op_type != "Concat" or node.output[0] not in on_path:
            return None, None
        for i in node.input:
            _, made, relu = origin(i) if i and i != t else (None, None, False)
            if made is not None and made.op_type in ONNX_OUTPUT_QUANT:
                scale, zero = made_quant(made, relu)
                if scale is not None and scale.size == 1:
                    return scale, zero
        return None, None

    def read_quant(name):
        """The scale and zero point the first reader that declares them reads `name` with: the
        nearest, a reader of the tensor (or a join of it with made codes: joined_made), else of what
        operators that only move it make of it, and so on; of readers as near, the one whose name
        (its first output's) comes first, at its first operand that reads them (README: whatever
        the order of the model's nodes); and the axis of `name` they run along, where they are
        several (given back through the moves: carried), else None."""
        level = [(name, [])]
        while level:
            found = []
            for t, chain in level:
                for n in graph.node:
                    if t not in n.input:
                        continue
                    k = list(n.input).index(t)
                    at = ONNX_INPUT_QUANT.get((n.op_type, k))
                    joined = joined_made(n, t) if at is None else (None, None)
                    if at is not None or joined[0] is not None:
                        found.append(((n.output[0] if n.output else "", k), n, t, chain, at, joined))
            if found:
                _, n, t, chain, at, joined = min(found, key=lambda f: f[0])
                if at is None:
                    return joined + (None,)
                scale, zero = quant(n, at)
                behind_resize[0] = any((c[0] if isinstance(c, tuple) else c).op_type in ("Resize", "Upsample")
                                       for c in chain)
                if scale is None or scale.size == 1 or n.op_type != "DequantizeLinear":
                    return scale, zero, None
                read = shapes.get(t)
                axis = next((a.i for a in n.attribute if a.name == "axis"), 1) % max(1, len(read or [1]))
                back = carried(scale, zero, axis, read, chain[::-1], shapes, backward=True, values=values)
                # (where the entries do not come back to one axis of `name`, which axis its scales run
                # along is not known: -1)
                return (scale, zero, -1) if back is None else back
            # (a Concat moves each of its operands' codes: README, moves of codes)
            level = [(o, chain + [(n, list(n.input).index(t))]) for t, chain in level for n in graph.node
                     if onnx_moves(n) and n.input and (n.input[0] == t or n.op_type == "Concat" and t in n.input)
                     for o in n.output if o]
        return None, None, None

    # (whether the reading read_quant found last lies behind a Resize or Upsample, which the file may
    # not sample as the model does and leave out with its readers: README, codes that enter)
    behind_resize = [False]

    def made_axis(made, name):
        """The quantisation per axis (scales, zero points, axis) that a QuantizeLinear's codes hold
        where moves alone take them to `name`; None where another operator lies between or the codes
        hold no one axis there."""
        if made.op_type != "QuantizeLinear":
            return None
        scale, zero = made_quant(made, False)
        chain, t = [], name
        while t != made.output[0]:
            n = producer.get(t)
            if n is None or not onnx_moves(n) or n.op_type == "Concat" or not n.input:
                return None
            chain.insert(0, n)
            t = n.input[0]
        shape = shapes.get(made.output[0])
        axis = next((a.i for a in made.attribute if a.name == "axis"), 1) % max(1, len(shape or [1]))
        return carried(scale, zero, axis, shape, chain, shapes, values=values)

    def dequantised_codes(name):
        """(dtype, scales, zero points, axis) of the codes an output that dequantises them through
        moves gives under output_type int8 or uint8 (onnx_dequantised holds), moved as the output
        holds them; None where not known."""
        chain, t = [], name
        while producer.get(t) is not None and producer[t].op_type in ONNX_RESHAPES:
            chain.insert(0, producer[t])
            t = producer[t].input[0]
        made = producer.get(t)
        if made is None or made.op_type != "DequantizeLinear":
            return None
        scale, zero = quant(made, (1, 2))
        codes = types.get(made.input[0])
        ins = list(made.input) + ["", ""]
        codes = np.dtype(values[ins[2]].dtype) if ins[2] in values else codes
        if scale is None or codes is None:
            return None
        shape = shapes.get(made.input[0])
        axis = next((a.i for a in made.attribute if a.name == "axis"), 1) % max(1, len(shape or [1]))
        moved = carried(scale, zero, axis, shape, chain, shapes, values=values)
        return None if moved is None else (codes,) + tuple(moved)

    outputs = {v.name for v in graph.output}
    # (the nodes some output needs: the file holds no other)
    needed, todo = set(), list(outputs)
    while todo:
        made = producer.get(todo.pop())
        if made is not None and id(made) not in needed:
            needed.add(id(made))
            todo.extend(i for i in made.input if i)
    # (the tensors a graph output gives through moves: their codes are the output's)
    on_path, todo = set(), list(outputs)
    while todo:
        t = todo.pop()
        if t in on_path:
            continue
        on_path.add(t)
        made = producer.get(t)
        if made is not None and made.input and onnx_moves(made):
            todo.extend(i for i in (made.input if made.op_type == "Concat" else made.input[:1]) if i)
    shapes, open_shapes, types = {}, {}, {}
    try:
        inferred = onnx.shape_inference.infer_shapes(_batch_of_one(onnx.load_from_string(data))).graph
        for v in list(inferred.input) + list(inferred.value_info) + list(inferred.output):
            if v.type.tensor_type.elem_type in ONNX_TYPES:
                types[v.name] = np.dtype(ONNX_TYPES[v.type.tensor_type.elem_type])
            if v.type.tensor_type.HasField("shape"):
                dims = [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
                shapes[v.name] = dims if None not in dims else None
                open_shapes[v.name] = dims   # (extents left open as None)
    except Exception:   # (a model shape inference does not take: its moved inputs have no quantisers)
        pass

    def moved_axis(node, axis):
        """The axis of a move's operand that its result's `axis` is (the same entries), or None."""
        if node.op_type == "Identity":
            return axis
        src, dst = shapes.get(node.input[0]), shapes.get(node.output[0])
        if src is None or dst is None:
            return None
        axis %= len(dst)
        if node.op_type == "Transpose":
            perm = next((list(a.ints) for a in node.attribute if a.name == "perm"), list(range(len(dst)))[::-1])
            return perm[axis]
        before = int(np.prod(dst[:axis]))
        found = [j for j in range(len(src)) if src[j] == dst[axis] and int(np.prod(src[:j])) == before]
        return found[0] if len(found) == 1 else None

    def quantisers(name):
        """A quantise that reads the input (its first operand), or that a chain of moves reads it
        through (Identity, Transpose, Reshape, Flatten, Squeeze, Unsqueeze, no graph output among
        them), of the nodes some output needs: the input may take its codes (docs/usage.md,
        input_type; the layout transposes of the file decide which moves read it alone)."""
        # (a quantise among its readers: the one first in the file, once the readers no output needs
        # are left out and the layout transposes put in, is not always the model's first)
        found, todo = [], [(name, [], True)]
        while todo:
            link, moves, alone = todo.pop(0)
            here = [n for n in graph.node if link in n.input and id(n) in needed]
            # (the input's only reader where each link is read by the next alone, no output among them)
            alone = alone and len(here) == 1 and link not in outputs
            found += [(q, moves, alone) for q in here if q.op_type == "QuantizeLinear" and q.input[0] == link]
            todo += [(n.output[0], moves + [n], alone) for n in here if n.op_type in ONNX_RESHAPES and
                     n.input[0] == link and n.output[0] not in outputs]
        out = []
        for q, chain, sole in found:
            ins = list(q.input) + ["", ""]
            if ins[1] not in values or (ins[2] and ins[2] not in values):
                continue
            scale = np.asarray(values[ins[1]], np.float64).reshape(-1)
            zero = np.asarray(values[ins[2]]).reshape(-1) if ins[2] else np.zeros(scale.size, np.uint8)
            if scale.size != zero.size or zero.dtype not in (np.int8, np.uint8):
                continue
            axis = None
            if scale.size > 1:
                axis = next((a.i for a in q.attribute if a.name == "axis"), 1)
                for move in reversed(chain):
                    axis = None if axis is None else moved_axis(move, axis)
                if axis is None:
                    continue
            out.append((zero.dtype, scale, zero.astype(np.int64), axis, sole))
        return tuple(out)

    out = {}
    fed = {i.name for i in graph.input}
    for v in list(graph.input) + list(graph.output):
        if v.name in values:
            continue
        dtype = np.dtype(ONNX_TYPES.get(v.type.tensor_type.elem_type, np.float32))
        source, made, relu = origin(v.name)
        scale = zero = axis = None
        also = ()
        if dtype.kind in "iu" and made is not None and made.op_type in ONNX_OUTPUT_QUANT:
            scale, zero = made_quant(made, relu)
            moved = made_axis(made, v.name) if scale is not None and scale.size > 1 else None
            if moved is not None:
                scale, zero, axis = moved
            elif scale is not None and scale.size > 1:
                axis = -1   # (not known)
        elif dtype.kind in "iu":
            # (codes that enter stand for what their reader declares: an output's own readers first,
            # through moves, else the first reader of the input they enter by; docs/usage.md)
            behind_resize[0] = False
            scale, zero, axis = read_quant(v.name)
            if behind_resize[0]:
                also = ((None, None, None),)   # (or none, the reader left out with the Resize)
            entered = read_quant(source) if made is None and source != v.name and v.name not in fed else (None,) * 3
            if scale is None and made is None:
                behind_resize[0] = False
                scale, zero, _ = read_quant(source)
                axis = -1 if scale is not None and scale.size > 1 else None
                if behind_resize[0]:
                    also += ((None, None, None),)
            elif entered[0] is not None:
                also += ((entered[0], entered[1], -1 if entered[0].size > 1 else None),)
            if made is not None and made.op_type == "Relu" and dtype == np.dtype(np.int8) and zero is not None:
                # (a Relu of int8 codes reads them at zero point 0, README: its result holds that)
                zero = np.zeros_like(zero)
        direct = producer.get(v.name)
        made_by = direct.op_type if direct is not None else None
        if made_by in ONNX_RESHAPES and onnx_dequantised(graph, v.name, open_shapes):
            made_by = "DequantizeLinear"
        codes = dequantised_codes(v.name) if made_by == "DequantizeLinear" and v.name in outputs else None
        given = dtype.kind == "f" and v.name in fed   # (an output too)
        out[v.name] = Tensor(dtype, scale, zero, made_by, quantisers(v.name) if given else (), axis, codes, also)
    return out


# An NNEF invocation: `outputs = name(` or `outputs = name<type>(`, outside strings and comments.
_NNEF_CALL = re.compile(r"=\s*([A-Za-z_]\w*)\s*(?:<[^<>()]*>)?\s*\(")


def nnef_ops(text):
    text = re.sub(r"#[^\n]*", "", text)
    text = re.sub(r"'[^']*'|\"[^\"]*\"", "''", text)
    body = text[text.find("{") + 1:] if "{" in text else text
    return set(_NNEF_CALL.findall(body))


def mmdnn_ops(data):
    from lumeta_oxa import mmdnn_ir_pb2
    graph = mmdnn_ir_pb2.GraphDef()
    graph.ParseFromString(data)
    return {n.op for n in graph.node}


def operators(files):
    """(table, operator names) that a case's source files use; (None, set()) for files of no known
    kind."""
    for name, data in files.items():
        if name.endswith(".tflite"):
            return "tflite", tflite_ops(data)
        if name.endswith(".onnx"):
            return "onnx", onnx_ops(data)
        if name.endswith(".nnef"):
            return "nnef", nnef_ops(data.decode("utf-8", "replace"))
        if name.endswith(".pb"):
            return "mmdnn", mmdnn_ops(data)
    return None, set()


def tensors(files):
    """name -> Tensor of the source's tensors that the reader knows (TFLite: every tensor; ONNX:
    the graph's inputs and outputs; others: none)."""
    for name, data in files.items():
        if name.endswith(".tflite"):
            return tflite_tensors(data)
        if name.endswith(".onnx"):
            return onnx_tensors(data)
    return {}


def edges(files):
    """(input names, output names) of the source's graph, in order (TFLite and ONNX; ([], [])
    for other sources)."""
    for name, data in files.items():
        if name.endswith(".tflite"):
            g = _tflite_model(data).Subgraphs(0)
            tensor = lambda i: g.Tensors(i).Name().decode()   # noqa: E731
            return ([tensor(g.Inputs(k)) for k in range(g.InputsLength())],
                    [tensor(g.Outputs(k)) for k in range(g.OutputsLength())])
        if name.endswith(".onnx"):
            import onnx
            graph = onnx.load_from_string(data).graph
            constants = {i.name for i in graph.initializer}
            return [v.name for v in graph.input if v.name not in constants], [v.name for v in graph.output]
    return [], []


def declared_dimensions(files):
    """ONNX graph input name -> its dimensions as text: each extent, or the name of an open one ("?"
    for one without a name)."""
    import onnx
    for name, data in files.items():
        if name.endswith(".onnx"):
            graph = onnx.load_from_string(data).graph
            return {v.name: [str(d.dim_value) if d.HasField("dim_value") else d.dim_param or "?"
                             for d in v.type.tensor_type.shape.dim] for v in graph.input}
    return {}


def open_dimensions(files, dims=None):
    """The files with every dimension of the ONNX graph's inputs left open (named, not given), or
    only those of `dims` (positions); None for other sources."""
    import onnx
    for name, data in files.items():
        if name.endswith(".onnx"):
            model = onnx.load_from_string(data)
            constants = {i.name for i in model.graph.initializer}
            for v in model.graph.input:
                if v.name not in constants:
                    for k, d in enumerate(v.type.tensor_type.shape.dim):
                        if dims is None or k in dims:
                            d.dim_param = "%s_%d" % (v.name, k)
            return dict(files, **{name: model.SerializeToString()})
    return None
