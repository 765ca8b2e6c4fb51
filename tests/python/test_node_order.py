"""One graph gives one file, whatever valid order its nodes are listed in: the ONNX importer
translates the nodes depth first from the graph outputs, the TFLite importer the operators in the
order of the tensors they write, both computed from the graph alone. Each small model of the tables
(branches, several outputs, shared constants, codes read by several readers, a dead branch, an
8-bit input read by two branches at other scales) is converted in every topological order of its
nodes (a drawn sample where they are many) and every file must be byte for byte the file of the
order listed; so must those of models drawn by tests/python/verify, each listed in two drawn orders
besides its own (a refusal must say the same in every order)."""
import contextlib
import io
import itertools
import struct

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import oxa_eval
from lumeta_oxa import optimizer, packforge
from lumeta_oxa.tflite.Model import Model as TfliteModel
from tflite_builder import ModelBuilder

# Orders converted per model: every one where there are at most this many, else a drawn sample.
ALL_ORDERS = 120
SAMPLED = 30


def topological_orders(operands, rng):
    """Orders of the nodes in which each comes after the nodes it reads (operands[k]: the nodes node
    k reads): all of them where they are at most ALL_ORDERS, else SAMPLED drawn ones."""
    n = len(operands)
    reads = [set(p for p in ps if p >= 0) for ps in operands]
    found = []

    def extend(order, placed):
        if len(found) > ALL_ORDERS:
            return
        if len(order) == n:
            found.append(list(order))
            return
        for k in range(n):
            if k not in placed and reads[k] <= placed:
                order.append(k)
                placed.add(k)
                extend(order, placed)
                placed.discard(k)
                order.pop()
    extend([], set())
    if len(found) <= ALL_ORDERS:
        return found
    return [drawn_order(operands, rng) for _ in range(SAMPLED)]


def drawn_order(operands, rng):
    """A topological order drawn at random: of the nodes whose operands are placed, any one next."""
    n = len(operands)
    reads = [set(p for p in ps if p >= 0) for ps in operands]
    placed, order = set(), []
    while len(order) < n:
        ready = [k for k in range(n) if k not in placed and reads[k] <= placed]
        k = ready[int(rng.integers(len(ready)))]
        order.append(k)
        placed.add(k)
    return order


def converted(path, **options):
    """The file's bytes, or the refusal's type and text."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            return bytes(packforge.LumetaExporter(optimizer.LumetaOptimizer(str(path), **options), "net").run())
    except Exception as e:  # noqa: BLE001 (a refusal must be the same in every order too)
        return "%s: %s" % (type(e).__name__, e)


def shown(outcome):
    return "a file of %d bytes" % len(outcome) if isinstance(outcome, bytes) else outcome


def assert_one_outcome(outcomes, what):
    listed = outcomes[0][1]
    for order, outcome in outcomes[1:]:
        assert outcome == listed, "%s listed in the order %s gives %s, listed as written %s" % (
            what, order, shown(outcome), shown(listed))


# ---- ONNX ----

def onnx_operands(model):
    producer = {o: k for k, n in enumerate(model.graph.node) for o in n.output if o}
    return [[producer.get(i, -1) if i else -1 for i in n.input] for n in model.graph.node]


def onnx_in_order(model, order):
    """The model's bytes with its nodes listed in `order` (indices into the nodes as listed)."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    nodes = [onnx.NodeProto.FromString(model.graph.node[k].SerializeToString()) for k in order]
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    return m.SerializeToString()


def info(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def onnx_model(nodes, inputs, outputs, inits=()):
    g = helper.make_graph(nodes, "g", inputs, [info(o, None) for o in outputs], list(inits))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def weights(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def onnx_branches():
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["x", "w2"], ["c2"]),
        helper.make_node("Sigmoid", ["c2"], ["s2"]),
        helper.make_node("Add", ["r1", "s2"], ["a"]),
        helper.make_node("Mul", ["s2", "r1"], ["m"]),
        helper.make_node("Concat", ["a", "m"], ["y"], axis=1),
    ]
    inits = [const("w1", weights(4, 3, 3, 3)), const("b1", weights(4, seed=1)), const("w2", weights(4, 3, 1, 1, seed=2))]
    return onnx_model(nodes, [info("x", [1, 3, 6, 6])], ["y"], inits), {"onnx_input_format": "nchw"}


def onnx_several_outputs():
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Tanh", ["r"], ["y1"]),
        helper.make_node("Mul", ["r", "c"], ["m"]),
        helper.make_node("Sigmoid", ["m"], ["y2"]),
        helper.make_node("Exp", ["x"], ["y3"]),
    ]
    return onnx_model(nodes, [info("x", [1, 4])], ["y2", "y3", "y1"], [const("c", weights(1, 4))]), {}


def onnx_shared_constants():
    nodes = [
        helper.make_node("Add", ["x", "c"], ["a"]),
        helper.make_node("Mul", ["a", "c"], ["b"]),
        helper.make_node("Constant", [], ["k"], value=const("k", weights(1, 4, seed=3))),
        helper.make_node("Sub", ["b", "k"], ["y1"]),
        helper.make_node("Add", ["x", "k"], ["d"]),
        helper.make_node("Mul", ["d", "c"], ["y2"]),
    ]
    return onnx_model(nodes, [info("x", [1, 4])], ["y1", "y2"], [const("c", weights(1, 4))]), {}


def onnx_codes_read_by_several_readers():
    """Codes quantised once, read at their own scale, reshaped at another and transposed at a
    third: the file re-reads them for the readers that declare others."""
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
        helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d1"]),
        helper.make_node("Relu", ["d1"], ["y1"]),
        helper.make_node("Reshape", ["q", "shape"], ["rq"]),
        helper.make_node("DequantizeLinear", ["rq", "s2", "z2"], ["y2"]),
        helper.make_node("Transpose", ["q"], ["tq"], perm=[0, 2, 3, 1]),
        helper.make_node("DequantizeLinear", ["tq", "s3", "z"], ["y3"]),
    ]
    inits = [const("s", 0.05), const("z", 3, np.uint8), const("shape", [1, 24], np.int64), const("s2", 0.1),
             const("z2", 5, np.uint8), const("s3", 0.025)]
    return onnx_model(nodes, [info("x", [1, 2, 3, 4])], ["y1", "y2", "y3"], inits), {}


def onnx_dead_branch():
    nodes = [
        helper.make_node("Exp", ["x"], ["e"]),
        helper.make_node("Relu", ["x"], ["y"]),
        helper.make_node("Neg", ["e"], ["n"]),
        helper.make_node("Tanh", ["x"], ["t"]),
    ]
    return onnx_model(nodes, [info("x", [1, 4])], ["y"]), {}


def onnx_int8_input_two_readers():
    """An int8 input read by two Transpose -> DequantizeLinear branches at scales 0.5 and 0.25: the
    input takes the quantisation of its first reader by the codes rule (of readers as near, the
    one whose name comes first: y1's 0.5), whichever branch the model lists first."""
    nodes = [
        helper.make_node("Transpose", ["x"], ["t1"], perm=[0, 2, 3, 1]),
        helper.make_node("DequantizeLinear", ["t1", "s1", "z"], ["y1"]),
        helper.make_node("Transpose", ["x"], ["t2"], perm=[0, 2, 3, 1]),
        helper.make_node("DequantizeLinear", ["t2", "s2", "z"], ["y2"]),
    ]
    inits = [const("s1", 0.5), const("s2", 0.25), const("z", 0, np.int8)]
    return onnx_model(nodes, [info("x", [1, 2, 3, 4], TensorProto.INT8)], ["y1", "y2"], inits), {}


ONNX_MODELS = {f.__name__[len("onnx_"):].replace("_", "-"): f for f in (
    onnx_branches, onnx_several_outputs, onnx_shared_constants, onnx_codes_read_by_several_readers, onnx_dead_branch,
    onnx_int8_input_two_readers)}


@pytest.mark.parametrize("name", ONNX_MODELS)
def test_onnx_model_gives_one_file_in_every_node_order(name, tmp_path):
    model, options = ONNX_MODELS[name]()
    orders = topological_orders(onnx_operands(model), np.random.default_rng(0))
    assert len(orders) > 1
    outcomes = []
    for order in orders:
        path = tmp_path / "m.onnx"
        path.write_bytes(onnx_in_order(model, order))
        outcomes.append((order, converted(path, **options)))
    assert isinstance(outcomes[0][1], bytes), outcomes[0][1]
    assert_one_outcome(outcomes, "the ONNX model '%s'" % name)
    if name == "int8-input-two-readers":
        assert len(orders) == 6
        file = oxa_eval.OxaModel(outcomes[0][1])
        (x,) = [file.layers[k] for k in file.inputs]
        assert x.dtype == np.int8 and list(x.scale) == [0.5] and list(x.zero) == [0]


def test_onnx_nodes_out_of_order_are_refused_where_they_are_translated(tmp_path):
    """The model's own order is still checked: a node listed before what it reads is refused, named
    with the listed place of its producer, but not where an input cut leaves it untranslated."""
    nodes = [helper.make_node("Relu", ["a"], ["b"]), helper.make_node("Exp", ["x"], ["a"]),
             helper.make_node("Tanh", ["b"], ["y"])]
    path = tmp_path / "m.onnx"
    path.write_bytes(onnx_model(nodes, [info("x", [1, 4])], ["y"]).SerializeToString())
    assert converted(path) == ("ValueError: node 'b' (Relu) reads 'a', which node 1 (Exp) computes after it: the "
                               "model's nodes are not in topological order")
    assert isinstance(converted(path, subgraph_names=[["b"], ["y"]], default_shape=[1, 4]), bytes)


# ---- TFLite ----

def tflite_model(tensors, operators, inputs, outputs):
    """A model of `tensors` (name -> add_tensor's keywords), with `operators` ((code, inputs,
    outputs, options), by tensor names) listed in the order given."""
    def build(order):
        b = ModelBuilder()
        index = {name: b.add_tensor(name, **kw) for name, kw in tensors.items()}
        for k in order:
            code, ins, outs, options = operators[k]
            b.add_operator(code, [index[t] for t in ins], [index[t] for t in outs], options=options)
        b.inputs = [index[t] for t in inputs]
        b.outputs = [index[t] for t in outputs]
        return b.build()
    writer = {t: k for k, (_, _, outs, _) in enumerate(operators) for t in outs}
    return build, [[writer.get(t, -1) for t in ins] for _, ins, _, _ in operators]


def act(shape, **kw):
    return dict(shape=shape, **kw)


def tflite_conv_branches():
    conv = ("Conv2DOptions", {"Padding": 0, "StrideW": 1, "StrideH": 1})
    tensors = {"x": act([1, 6, 6, 3]), "w1": act([4, 3, 3, 3], data=weights(4, 3, 3, 3)),
               "b1": act([4], data=weights(4, seed=1)), "w2": act([4, 1, 1, 3], data=weights(4, 1, 1, 3, seed=2)),
               "b2": act([4], data=weights(4, seed=3)), "c1": act([1, 6, 6, 4]), "c2": act([1, 6, 6, 4]),
               "a": act([1, 6, 6, 4]), "y1": act([1, 6, 6, 4]), "y2": act([1, 6, 6, 4])}
    operators = [("CONV_2D", ["x", "w1", "b1"], ["c1"], conv), ("CONV_2D", ["x", "w2", "b2"], ["c2"], conv),
                 ("ADD", ["c1", "c2"], ["a"], None), ("RELU", ["a"], ["y1"], None), ("MUL", ["c1", "c2"], ["y2"], None)]
    return tflite_model(tensors, operators, ["x"], ["y2", "y1"])


def tflite_shared_weights():
    tensors = {"x": act([1, 4]), "w": act([3, 4], data=weights(3, 4)), "b": act([3], data=weights(3, seed=1)),
               "f1": act([1, 3]), "r": act([1, 4]), "f2": act([1, 3]), "y": act([1, 3])}
    operators = [("FULLY_CONNECTED", ["x", "w", "b"], ["f1"], None), ("RELU", ["x"], ["r"], None),
                 ("FULLY_CONNECTED", ["r", "w", "b"], ["f2"], None), ("ADD", ["f1", "f2"], ["y"], None)]
    return tflite_model(tensors, operators, ["x"], ["y"])


def tflite_quantised_branches():
    def q(scale, zero=0):
        return dict(type="INT8", quant=dict(scale=[scale], zero_point=[zero]))
    tensors = {"x": act([1, 8], **q(0.1)), "r": act([1, 8], **q(0.1)), "t": act([1, 8], **q(1 / 128)),
               "s": act([1, 8], **q(0.2, 3)), "y": act([1, 8]), "y2": act([1, 8])}
    operators = [("RELU", ["x"], ["r"], None), ("TANH", ["x"], ["t"], None), ("ADD", ["r", "t"], ["s"], None),
                 ("DEQUANTIZE", ["s"], ["y"], None), ("DEQUANTIZE", ["x"], ["y2"], None)]
    return tflite_model(tensors, operators, ["x"], ["y2", "y"])


def tflite_dead_branch():
    tensors = {"x": act([1, 4]), "t": act([1, 4]), "y": act([1, 4]), "u": act([1, 4])}
    operators = [("TANH", ["x"], ["t"], None), ("RELU", ["x"], ["y"], None), ("LOGISTIC", ["t"], ["u"], None)]
    return tflite_model(tensors, operators, ["x"], ["y"])


TFLITE_MODELS = {f.__name__[len("tflite_"):].replace("_", "-"): f for f in (
    tflite_conv_branches, tflite_shared_weights, tflite_quantised_branches, tflite_dead_branch)}


@pytest.mark.parametrize("name", TFLITE_MODELS)
def test_tflite_model_gives_one_file_in_every_operator_order(name, tmp_path):
    build, operands = TFLITE_MODELS[name]()
    orders = topological_orders(operands, np.random.default_rng(0))
    assert len(orders) > 1
    outcomes = []
    for order in orders:
        path = tmp_path / "m.tflite"
        path.write_bytes(build(order))
        outcomes.append((order, converted(path)))
    assert isinstance(outcomes[0][1], bytes), outcomes[0][1]
    assert_one_outcome(outcomes, "the TFLite model '%s'" % name)


# ---- models drawn by the verify harness ----

def tflite_operators(data):
    g = TfliteModel.GetRootAs(data, 0).Subgraphs(0)
    ops = [g.Operators(j) for j in range(g.OperatorsLength())]
    return [([int(t) for t in op.InputsAsNumpy()] if op.InputsLength() else [],
             [int(t) for t in op.OutputsAsNumpy()] if op.OutputsLength() else []) for op in ops], g.TensorsLength()


def tflite_in_order(data, order):
    """The model's bytes with subgraph 0's operators listed in `order`: the vector of offsets to the
    operator tables written again, each table left where it is."""
    data = bytearray(data)
    tab = TfliteModel.GetRootAs(data, 0).Subgraphs(0)._tab
    field = tab.Offset(10)
    vec, n = tab.Vector(field), tab.VectorLen(field)
    at = [vec + 4 * j + struct.unpack_from("<I", data, vec + 4 * j)[0] for j in range(n)]
    for j, k in enumerate(order):
        struct.pack_into("<I", data, vec + 4 * j, at[k] - (vec + 4 * j))
    return bytes(data)


def drawn_source(route, seed, index):
    """A drawn model's (bytes, options, operands, the bytes of another order), or None for one whose
    nodes do not form a graph listed in a valid order (a cycle, out of order, a tensor written twice,
    an operand past the tensor table: forms the converter refuses)."""
    from verify import route_tflite, runner
    case = runner.generate(route, seed, index)
    if route == "tflite":
        net = case.net
        # (any quantisation will do: the orders are compared, not the values)
        quant = route_tflite.quant_params(net, {}, case.per_channel) if net.quantised_file() else None
        data = route_tflite.build(net, quant, written=True)
        ops, tensors = tflite_operators(data)
        written = [t for _, outs in ops for t in outs if t >= 0]
        if len(written) != len(set(written)) or any(t >= tensors for ins, outs in ops for t in ins + outs):
            return None
        writer = {t: k for k, (_, outs) in enumerate(ops) for t in outs if t >= 0}
        operands = [[writer.get(t, -1) for t in ins] for ins, _ in ops]
        reorder = lambda order: tflite_in_order(data, order)  # noqa: E731
    else:
        model = onnx.load_from_string(case.files[case.source])
        written = [o for n in model.graph.node for o in n.output if o]
        if len(written) != len(set(written)):
            return None
        operands = onnx_operands(model)
        reorder = lambda order: onnx_in_order(model, order)  # noqa: E731
        # (written again as the orders are, so that the files differ in their order alone)
        data = reorder(range(len(operands)))
    if any(p >= k for k, ps in enumerate(operands) for p in ps):
        return None
    return data, case, operands, reorder


@pytest.mark.parametrize("route", ["onnx", "onnx_ops", "onnx_schema", "tflite"])
def test_drawn_models_give_one_file_in_other_node_orders(route, tmp_path):
    suffix = ".tflite" if route == "tflite" else ".onnx"
    checked = 0
    for index in range(60):
        drawn = drawn_source(route, 7, index)
        if drawn is None:
            continue
        data, case, operands, reorder = drawn
        for name, content in case.files.items():  # (a model's other files: an ONNX model has none)
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_bytes(content)
        rng = np.random.default_rng(index)
        outcomes = []
        for order in itertools.chain([list(range(len(operands)))], (drawn_order(operands, rng) for _ in range(2))):
            path = tmp_path / ("m" + suffix)
            path.write_bytes(reorder(order) if outcomes else data)
            outcomes.append((order, converted(path, **case.options)))
        assert_one_outcome(outcomes, "the drawn model %s" % case.key)
        checked += 1
    assert checked >= 50
