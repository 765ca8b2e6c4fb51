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
Tensor = collections.namedtuple("Tensor", "dtype scale zero producer quantisers", defaults=((),))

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
        quant[i] = (np.dtype(TFLITE_TYPES.get(t.Type(), np.float32)), scale, zero)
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
        dtype, scale, zero = quant[i]
        quantisers = ()
        code, made = first_reader.get(i, (None, -1))
        if i in inputs and dtype.kind == "f" and code == "QUANTIZE" and made in quant and made in needed:
            qd, qs, qz = quant[made]
            if qd in (np.dtype(np.int8), np.dtype(np.uint8)) and qs is not None and len(qs) == 1:
                # (an input that is an output too gives its own value there: another reader)
                quantisers = ((qd, qs, qz, None, readers[i] == 1 and i not in outputs),)
        out[g.Tensors(i).Name().decode()] = Tensor(dtype, scale, zero, producer.get(i), quantisers)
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
        the order of the model's nodes)."""
        level = [name]
        while level:
            found = []
            for t in level:
                for n in graph.node:
                    if t not in n.input:
                        continue
                    k = list(n.input).index(t)
                    at = ONNX_INPUT_QUANT.get((n.op_type, k))
                    joined = joined_made(n, t) if at is None else (None, None)
                    if at is not None or joined[0] is not None:
                        found.append(((n.output[0] if n.output else "", k), quant(n, at) if at is not None else joined))
            if found:
                return min(found, key=lambda f: f[0])[1]
            level = [o for t in level for n in graph.node if onnx_moves(n) and n.input and n.input[0] == t
                     for o in n.output if o]
        return None, None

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
    shapes, open_shapes = {}, {}
    try:
        inferred = onnx.shape_inference.infer_shapes(onnx.load_from_string(data)).graph
        for v in list(inferred.input) + list(inferred.value_info) + list(inferred.output):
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
        scale = zero = None
        if dtype.kind in "iu" and made is not None and made.op_type in ONNX_OUTPUT_QUANT:
            scale, zero = made_quant(made, relu)
        elif dtype.kind in "iu":
            scale, zero = read_quant(source if made is None else v.name)
            if made is not None and made.op_type == "Relu" and dtype == np.dtype(np.int8) and zero is not None:
                # (a Relu of int8 codes reads them at zero point 0, README: its result holds that)
                zero = np.zeros_like(zero)
        direct = producer.get(v.name)
        made_by = direct.op_type if direct is not None else None
        if made_by in ONNX_RESHAPES and onnx_dequantised(graph, v.name, open_shapes):
            made_by = "DequantizeLinear"
        given = dtype.kind == "f" and v.name in fed   # (an output too)
        out[v.name] = Tensor(dtype, scale, zero, made_by, quantisers(v.name) if given else ())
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
