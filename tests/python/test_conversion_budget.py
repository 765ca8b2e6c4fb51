"""One memory budget for a whole conversion: tiny models that ask the importers' folds, the
pipeline's folds, the generated weights or the written file for gigabytes convert end to end
(importer, passes, exporter) in bounded memory and time. Each ends in a converted file or a
ValueError naming the node, or the file, and the budget.

Every model converts in a child process under an address-space limit and a CPU-time limit, so
that a conversion past the budget fails the test instead of the machine; the child reports its
peak resident memory above what the interpreter and the package take before the conversion. A fold
left to the runtime is checked by value on a small input with the numpy evaluator."""
import json
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from onnx import TensorProto, helper

import oxa_eval
from ir_builder import IR
from test_protolift import const, model_bytes, vi
from test_tflite_fold_budget import broadcast_add_model
from tflite_builder import ModelBuilder

CHILD = textwrap.dedent("""
    import contextlib, io, json, resource, sys
    import lumeta_oxa.flatlift, lumeta_oxa.protolift, lumeta_oxa.textlift, lumeta_oxa.irlift
    from lumeta_oxa import dataset, optimizer, packforge

    def status(field):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field)).split()[1]) // 1024

    source, target, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    export = options.pop("export", {})
    calibrate = options.pop("calibrate", None)
    base, result = status("VmRSS:"), {}
    before = resource.getrusage(resource.RUSAGE_SELF)
    cpu_before = before.ru_utime + before.ru_stime
    try:
        if calibrate is not None:
            # The calibration samples alone, as a quantising conversion reads them.
            samples = dataset.Dataset(source, **calibrate).generator()
            result["samples"] = sum(1 for _ in samples())
        else:
            with contextlib.redirect_stdout(io.StringIO()):
                data = packforge.LumetaExporter(optimizer.LumetaOptimizer(source, **options), "m", **export).run()
            with open(target, "wb") as f:
                f.write(data)
            result["bytes"] = len(data)
    except ValueError as e:
        result["error"] = str(e)
    # VmHWM, not ru_maxrss: the latter keeps the parent's peak across fork and exec.
    result["peak_mb"] = status("VmHWM:") - base
    used = resource.getrusage(resource.RUSAGE_SELF)
    result["cpu_s"] = round(used.ru_utime + used.ru_stime - cpu_before, 2)
    print(json.dumps(result))
""")

MEMORY = 3 << 29   # address space of the child: 1.5 GiB, the interpreter and numpy included
SECONDS = 10       # CPU time of the child
MB = 1 << 20

# Under AddressSanitizer (the sanitized test run preloads it) the process reserves terabytes of
# shadow address space, so only the measured peak bounds memory there, and it runs slower.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def peak_bound_mb(size):
    """The most a conversion of `size` input bytes may hold above the interpreter: 4x the input and
    256 MB; under AddressSanitizer also its quarantine, which keeps up to 256 MB of freed memory."""
    return (4 * size + (512 if SANITIZED else 256) * MB) / MB


def limit():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    cpu = SECONDS * (5 if SANITIZED else 1)
    resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))


def convert_in_child(tmp_path, source, options=None):
    """Converts in a child process (in tmp_path); options may hold the exporter's under "export".
    With "calibrate" (the Dataset's arguments after the samples), the child reads `source` as
    calibration samples instead and reports how many it took."""
    target = tmp_path / "m.oxa"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p))
    done = subprocess.run([sys.executable, "-c", CHILD, str(source), str(target), json.dumps(options or {})],
                          capture_output=True, text=True, preexec_fn=limit, timeout=120, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    if "bytes" in result:
        result["model"] = oxa_eval.OxaModel(target.read_bytes())
    return result


def input_bytes(source):
    """The bytes of the model's files (a directory's files; an MMdnn model is the prefix of its .pb
    and .npy)."""
    if os.path.isdir(source):
        files = [os.path.join(source, f) for f in os.listdir(source)]
    else:
        files = [source] if os.path.exists(source) else [source + ".pb", source + ".npy"]
    return sum(os.path.getsize(f) for f in files if os.path.exists(f))


# ---- the hostile models ---------------------------------------------------------------------------
# Each builder writes its model under `d` and returns the path the driver converts.

def tflite_broadcast_add(d, extent=16000):
    """A constant column [extent, 1] plus a constant row [1, extent]: past the budget at import, so
    the import leaves it, and the pipeline's constant folding meets it again."""
    path = d / "m.tflite"
    path.write_bytes(broadcast_add_model(extent, 1))
    return str(path)


def onnx_model(d, nodes, inputs, initializers):
    path = d / "m.onnx"
    path.write_bytes(model_bytes(nodes, inputs, [vi("y", None)], initializers))
    return str(path)


def onnx_expand(d):
    """Two Expands of a one-element input: ones of [1, 20000], then of [20000, 20000]."""
    return onnx_model(d, [helper.make_node("Expand", ["x", "s1"], ["h"]), helper.make_node("Expand", ["h", "s2"], ["y"])],
                      [vi("x", [1, 1])], [const("s1", np.array([1, 20000], np.int64)),
                                          const("s2", np.array([20000, 20000], np.int64))])


def onnx_broadcast_add(d, extent=16384):
    """A constant column [extent, 1] plus a constant row [1, extent]."""
    return onnx_model(d, [helper.make_node("Add", ["c", "r"], ["y"])], [],
                      [const("c", np.arange(extent, dtype=np.float32).reshape(extent, 1)),
                       const("r", np.ones([1, extent], np.float32))])


def onnx_concat_doublings(d, count=17):
    """A constant of 1000 floats joined to itself `count` times: 131 million floats in the end. The
    first 14 joins take all but 3 MB of the budget (at 1024 floats, all but a few KB: whether the
    14th fitted hung on the charge of the graph)."""
    nodes = [helper.make_node("Concat", [f"c{k}", f"c{k}"], [f"c{k + 1}" if k + 1 < count else "y"], axis=1)
             for k in range(count)]
    return onnx_model(d, nodes, [], [const("c0", np.ones([1, 1000], np.float32))])


def nnef_document(d, body):
    path = d / "graph.nnef"
    path.write_text("version 1.0;\ngraph g(x) -> (y)\n{\n" + textwrap.dedent(body) + "}\n")
    return str(path)


def nnef_constant(d):
    return nnef_document(d, """\
        x = external(shape = [1, 20000]);
        c = constant(shape = [20000, 20000], value = [1.0]);
        y = add(x, c);
    """)


def nnef_variable(d):
    return nnef_document(d, """\
        x = external(shape = [1, 20000]);
        w = variable(shape = [20000, 20000], label = 'w');
        y = add(x, w);
    """)


def nnef_int8_codes(d):
    """A variable of 32 MiB of int8 codes that graph.quant gives real values: read a block of codes
    at a time, not through float64 copies of the whole tensor (4 MiB under the sanitizers, where
    the bound's room for their quarantine leaves the larger one nothing to show)."""
    from test_textlift import dat_bytes
    extent = (4 if SANITIZED else 32) << 20
    nnef_document(d, """\
        x = external(shape = [1, %d]);
        w = variable(shape = [1, %d], label = 'w');
        y = add(x, w);
    """ % (extent, extent))
    codes = np.arange(extent, dtype=np.int64).astype(np.int8).reshape(1, extent)
    (d / "w.dat").write_bytes(dat_bytes(codes, 3))
    (d / "graph.quant").write_text('"w": zero_point_linear_quantize(zero_point = 3, scale = 0.02, bits = 8, '
                                   'signed = true, symmetric = false);\n')
    return str(d)


def mmdnn_random_weights(d):
    """A convolution whose weights the graph does not store: the import makes random ones."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 8, 8, 3])
    ir.node("conv", "Conv", ["x"], shape=[1, 8, 8, 80000000], kernel_shape=[1, 1, 3, 80000000],
            strides=[1, 1, 1, 1], pads=[0] * 8, use_bias=False)
    return ir.write(d / "net")


def mmdnn_dilation(d, factor):
    """A 3 x 3 filter dilated `factor` times over an input declared just large enough for it."""
    ir = IR()
    extent = 2 * factor + 1
    ir.node("x", "DataInput", shape=[1, extent, extent, 3])
    ir.node("conv", "Conv", ["x"], shape=[1, 1, 1, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
            pads=[0] * 8, dilations=[1, factor, factor, 1], use_bias=False)
    weights = {"conv": {"weights": np.ones((3, 3, 3, 4), np.float32)}}
    return ir.write(d / "net", weights)


# ---- data shared through the format's own references ------------------------------------------
# FlatBuffers tables and vectors, ONNX initialisers and pickled objects may be referenced many
# times; each reference becomes a node of its own, and the file written holds the data once per
# node. The budget counts what is written.

class SharingBuilder(ModelBuilder):
    """Writes a tensor dict that stands several times in `tensors`, or a quantisation dict that
    several tensors hold, as one table."""

    def build(self):
        for method in ("_tensor", "_quant"):
            written, plain = {}, getattr(ModelBuilder, method)

            def once(b, t, written=written, plain=plain):
                if id(t) not in written:
                    written[id(t)] = plain(self, b, t)
                return written[id(t)]
            setattr(self, method, once)
        return ModelBuilder.build(self)


def tflite_one_buffer(d, tensors=1000, floats=230000):
    """Many constant outputs on one buffer of 920 KB."""
    b = ModelBuilder()
    buf = b.add_buffer(np.arange(floats, dtype=np.float32).tobytes())
    b.outputs = [b.add_tensor(f"c{i}", [floats], buffer=buf) for i in range(tensors)]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def tflite_one_name_table(d, tensors=10000, name_bytes=100000):
    """Every entry of the tensor list points at one table, whose name is 100 KB long."""
    b = SharingBuilder()
    b.add_tensor("n" * name_bytes, [1])
    b.tensors = b.tensors * tensors
    b.outputs = [0]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def tflite_wide_operator(d, width=60000):
    """One operator of 60k inputs and 60k outputs (the output tensors one table), cut to one of
    its outputs: a skeleton of pairs would join each input to each output."""
    b = SharingBuilder()
    x = b.add_tensor("x", [1])
    out = {"name": "y", "shape": [1], "type": 0, "buffer": 0, "quant": None}
    b.tensors += [out] * width
    b.add_operator("ADD", [x] * width, list(range(1, width + 1)))
    b.inputs, b.outputs = [x], [1]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def tflite_packs_beside_taken_names(d, count=10000):
    """`count` PACKs of one input joined into the output, beside `count` tensors that hold the names
    the PACKs' unit-axis reshape of it would take in turn (a_lx_pack_reshape, a_lx_pack_reshape_1, …)."""
    b = ModelBuilder()
    a = b.add_tensor("a", [1])
    for k in range(count):
        b.add_tensor("a_lx_pack_reshape" + (f"_{k}" if k else ""), [1])
    packs = [b.add_tensor(f"o{k}", [2, 1]) for k in range(count)]
    for o in packs:
        b.add_operator("PACK", [a, a], [o], options=("PackOptions", {"ValuesCount": 2, "Axis": 0}))
    y = b.add_tensor("y", [2 * count, 1])
    b.add_operator("CONCATENATION", packs, [y], options=("ConcatenationOptions", {"Axis": 0}))
    b.inputs, b.outputs = [a], [y]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def onnx_identity_views(d, views=600, floats=230000):
    """Identity views of one initialiser of 920 KB, each a graph output."""
    nodes = [helper.make_node("Identity", ["w"], [f"y{i}"]) for i in range(views)]
    path = d / "m.onnx"
    path.write_bytes(model_bytes(nodes, [], [vi(f"y{i}", None) for i in range(views)],
                                 [const("w", np.arange(floats, dtype=np.float32))]))
    return str(path)


def onnx_expand_within_budget(d):
    """A 100 MB constant of ones that the value budget allows, which the file would hold again."""
    return onnx_model(d, [helper.make_node("Expand", ["x", "s"], ["y"])], [vi("x", [1, 1])],
                      [const("s", np.array([5000, 5000], np.int64))])


def onnx_many_outputs(d, count=12000):
    """12,000 graph outputs, each live from its own step to the last one of the memory plan."""
    path = d / "m.onnx"
    nodes = [helper.make_node("Relu", ["x"], [f"r{i}"]) for i in range(count)]
    path.write_bytes(model_bytes(nodes, [vi("x", [1, 4])], [vi(f"r{i}", [1, 4]) for i in range(count)], []))
    return str(path)


def onnx_image_of_a_large_plan(d):
    """A Relu then a Sigmoid on [1, 1, 65536, 65536]: 16 GiB of activations, 2^24 blocks of the
    plan, of which the memory-map image is drawn."""
    return onnx_model(d, [helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Sigmoid", ["h"], ["y"])],
                      [vi("x", [1, 1, 65536, 65536])], [])


def onnx_concat_fan_in(d, count=330000):
    """One tensor joined to itself 330,000 times: the split into partial concats of 16."""
    return onnx_model(d, [helper.make_node("Concat", ["x"] * count, ["y"], axis=1)], [vi("x", [1, 1])], [])


def deep_tar(d, compress="", depth=5000):
    """A tar archive of one member, 'a/a/.../a/f' 5,000 folders deep (a PAX header of 10 KB)."""
    import tarfile
    path = d / ("deep.tar" + (f".{compress}" if compress else ""))
    with tarfile.open(path, "w:" + compress, format=tarfile.PAX_FORMAT) as t:
        t.addfile(tarfile.TarInfo("/".join(["a"] * depth) + "/f"))
    return str(path)


def onnx_relu_chain(d, count=300000):
    """300,000 Relus one after the other: 25 bytes of model per node."""
    nodes = [helper.make_node("Relu", [f"t{i}"], [f"t{i + 1}"]) for i in range(count)]
    nodes[-1].output[0] = "y"
    return onnx_model(d, nodes, [vi("t0", [1, 4])], [])


def onnx_conv_relu_chain(d, count):
    """`count` Convs, each of a filter of one element of its own and followed by a Relu: the layout
    step puts transposes around each Conv, which the graph holds until they cancel."""
    nodes, last = [], "x"
    for i in range(count):
        nodes += [helper.make_node("Conv", [last, f"w{i}"], [f"c{i}"]), helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        last = f"r{i}"
    nodes[-1].output[0] = "y"
    return onnx_model(d, nodes, [vi("x", [1, 1, 8, 8])],
                      [const(f"w{i}", np.full([1, 1, 1, 1], 0.5, np.float32)) for i in range(count)])


def nnef_relu_chain(d, count=300000):
    return nnef_document(d, "x = external(shape = [1, 4]);\n" + "t0 = relu(x);\n" +
                         "".join(f"t{i + 1} = relu(t{i});\n" for i in range(count - 2)) + f"y = relu(t{count - 2});\n")


def nnef_prelu_chain(d, count=40000):
    """`count` prelus of zero slopes one after the other, the last one a divisor: whether the sign of
    a prelu's zeros reaches a division is one walk of the graph, not one per prelu."""
    return nnef_document(d, "x = external(shape = [1, 4]);\nt0 = prelu(x, 0.0);\n" +
                         "".join(f"t{i + 1} = prelu(t{i}, 0.0);\n" for i in range(count - 1)) +
                         f"y = div(x, t{count - 1});\n")


def mmdnn_relu_chain(d, count):
    """`count` Relus one after the other: about 24 bytes of graph per node."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    for i in range(count):
        ir.node(f"t{i}", "Relu", [f"t{i - 1}" if i else "x"])
    return ir.write(d / "net")


def mmdnn_shared_weights(d, layers=300):
    """One weight array of 1 MB pickled once (the pickle's memo) and read by 300 layers."""
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 500])
    w = np.ones((500, 500), np.float32)
    for i in range(layers):
        ir.node(f"fc{i}", "FullyConnected", ["x"], shape=[1, 500], units=500, use_bias=False)
    return ir.write(d / "net", {f"fc{i}": {"weights": w} for i in range(layers)})


def oxa_one_tensor_table(d, layers=3000, floats=200000):
    """3,000 constant layers whose params vector (one Tensor table of 800 KB) is one and the same."""
    import flatbuffers
    from lumeta_oxa.oxax import Layer as L, Model as M, Tensor as T
    from lumeta_oxa.oxax.Op import Op
    b = flatbuffers.Builder(0)
    data = b.CreateNumpyVector(np.arange(floats, dtype=np.float32))
    T.TensorStart(b)
    T.TensorAddDataF32(b, data)
    tensor = T.TensorEnd(b)
    L.LayerStartParamsVector(b, 1)
    b.PrependUOffsetTRelative(tensor)
    params = b.EndVector()
    L.LayerStartShapeVector(b, 1)
    b.PrependInt32(floats)
    shape = b.EndVector()
    offs = []
    for i in range(layers):
        name = b.CreateString(f"c{i}")
        L.LayerStart(b)
        L.LayerAddType(b, Op.constant)
        L.LayerAddName(b, name)
        L.LayerAddShape(b, shape)
        L.LayerAddParams(b, params)
        offs.append(L.LayerEnd(b))
    M.ModelStartLayersVector(b, len(offs))
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    vec = b.EndVector()
    M.ModelStart(b)
    M.ModelAddLayers(b, vec)
    b.Finish(M.ModelEnd(b), file_identifier=b"OXAx")
    path = d / "m.oxa"
    path.write_bytes(bytes(b.Output()))
    return str(path)


def oxa_one_quantisation(d, layers=1000, entries=50000):
    """An int8 input [1, 50000] and 1,000 int8 relus of it, whose Scale and Zero vectors (50,000
    entries along axis 1, 400 KB) are one and the same pair: 456 KB of file."""
    import flatbuffers
    from lumeta_oxa.oxax import Layer as L, Model as M
    from lumeta_oxa.oxax.Datatype import Datatype
    from lumeta_oxa.oxax.Op import Op
    b = flatbuffers.Builder(0)
    scale = b.CreateNumpyVector(np.linspace(0.01, 0.05, entries, dtype=np.float32))
    zero = b.CreateNumpyVector(np.zeros(entries, np.int32))
    L.LayerStartShapeVector(b, 2)
    b.PrependInt32(entries)
    b.PrependInt32(1)
    shape = b.EndVector()
    L.LayerStartInputsVector(b, 1)
    b.PrependInt32(0)
    reads_input = b.EndVector()

    def layer(i, op):
        name = b.CreateString(f"r{i}" if i else "x")
        L.LayerStart(b)
        L.LayerAddType(b, op)
        L.LayerAddName(b, name)
        L.LayerAddShape(b, shape)
        if i:
            L.LayerAddInputs(b, reads_input)
        L.LayerAddDatatype(b, Datatype.I8)
        L.LayerAddScale(b, scale)
        L.LayerAddZero(b, zero)
        L.LayerAddAxis(b, 1)
        return L.LayerEnd(b)
    offs = [layer(0, Op.input)] + [layer(i + 1, Op.relu) for i in range(layers)]
    M.ModelStartLayersVector(b, len(offs))
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    vec = b.EndVector()
    M.ModelStartInputsVector(b, 1)
    b.PrependUint32(0)
    inputs = b.EndVector()
    M.ModelStartOutputsVector(b, layers)
    for i in reversed(range(layers)):
        b.PrependUint32(i + 1)
    outputs = b.EndVector()
    M.ModelStart(b)
    M.ModelAddLayers(b, vec)
    M.ModelAddInputs(b, inputs)
    M.ModelAddOutputs(b, outputs)
    b.Finish(M.ModelEnd(b), file_identifier=b"OXAx")
    path = d / "m.oxa"
    path.write_bytes(bytes(b.Output()))
    return str(path)


# ---- work on empty values, scales of any shape, fold work, files that inflate, empty models ----

HUGE = 2 ** 40


def onnx_gather_of_empty(d):
    """Gather of one index along axis 1 of an empty constant [2^40, 1, 0]: 2^40 rows of no bytes."""
    return onnx_model(d, [helper.make_node("Gather", ["c", "i"], ["y"], axis=1)], [],
                      [const("c", np.zeros([HUGE, 1, 0], np.float32)), const("i", np.array([0], np.int64))])


def onnx_concat_of_empty(d):
    """An empty constant [2^40, 0] joined to itself along its empty axis."""
    return onnx_model(d, [helper.make_node("Concat", ["c", "c"], ["y"], axis=1)], [],
                      [const("c", np.zeros([HUGE, 0], np.float32))])


def onnx_qlinear_concat_of_empty(d):
    return onnx_model(d, [helper.make_node("QLinearConcat", ["s", "z", "c", "s", "z", "c", "s", "z"], ["y"], axis=1)], [],
                      [const("c", np.zeros([HUGE, 0], np.uint8)), const("s", np.array(0.5, np.float32)),
                       const("z", np.array(0, np.uint8))])


def onnx_concat_of_empty_columns(d, rows=125000, count=200000):
    """One column [rows, 1] joined with 200,000 empty ones [rows, 0]: rows x parts turns for one
    column of values."""
    return onnx_model(d, [helper.make_node("Concat", ["c"] + ["e"] * count, ["y"], axis=1)], [],
                      [const("c", np.arange(rows, dtype=np.float32).reshape(rows, 1)),
                       const("e", np.zeros([rows, 0], np.float32))])


def onnx_qlinear_conv_scales(d, bias, extent=16000):
    """A QLinearConv of 4 channels whose data scale is a column [16000, 1] and whose filter scale is
    a row [1, 16000] (128 KB): their product, the bias's scale, holds 256M values."""
    from onnx import numpy_helper
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in (
        ("xs", np.full([extent, 1], 0.05, np.float32)), ("xz", np.uint8(128)), ("w", np.ones([4, 3, 1, 1], np.int8)),
        ("ws", np.full([1, extent], 0.02, np.float32)), ("wz", np.int8(0)), ("ys", np.float32(0.1)),
        ("yz", np.uint8(100)), ("b", np.zeros(4, np.int32)))]
    inputs = ["xq", "xs", "xz", "w", "ws", "wz", "ys", "yz"] + (["b"] if bias else [])
    path = d / "m.onnx"
    path.write_bytes(model_bytes([helper.make_node("QLinearConv", inputs, ["y"])],
                                 [vi("xq", [1, 3, 4, 4], TensorProto.UINT8)], [vi("y", None)], inits))
    return str(path)


def tflite_shared_constant_folds(d, ops=1500, rows=64, features=3400):
    """1,500 FULLY_CONNECTED operators that each multiply one shared constant [64, 3400] by
    itself: each fold is far under the cap on one fold's work, 1,500 of them are not."""
    b = ModelBuilder()
    c = b.add_tensor("c", [rows, features], data=shared_constant(rows, features))
    b.outputs = []
    for i in range(ops):
        y = b.add_tensor(f"y{i}", [rows, rows])
        b.add_operator("FULLY_CONNECTED", [c, c], [y], options=("FullyConnectedOptions", {}))
        b.outputs.append(y)
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def shared_constant(rows, features):
    return np.linspace(-1, 1, rows * features, dtype=np.float32).reshape(rows, features)


def inflating_npz(d, members):
    """An .npz of members of zeros (name, shape[, element type]; float32 unless given), written a
    chunk at a time: 400 MB of zeros take 390 KB."""
    import zipfile
    path = d / "samples.npz"
    chunk = bytes(4 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, shape, *descr in members:
            descr = descr[0] if descr else "<f4"
            with z.open(name + ".npy", "w", force_zip64=True) as f:
                np.lib.format.write_array_header_1_0(f, {"descr": descr, "fortran_order": False, "shape": shape})
                left = np.dtype(descr).itemsize * int(np.prod(shape))
                while left:
                    f.write(chunk[:min(left, len(chunk))])
                    left -= min(left, len(chunk))
    return str(path)


def nnef_empty_codes(d, extents=(2 ** 32 - 1, 0), scale="[0.5]"):
    """int8 codes of `extents` (no codes at all), whose graph.quant entry gives a scale that runs
    along the leading axes (as many as it has), added to the input."""
    from test_textlift import dat_bytes
    text = ", ".join(str(e) for e in extents)
    nnef_document(d, """\
        x = external(shape = [1, 1]);
        w = variable(shape = [%s], label = 'w');
        y = add(x, w);
    """ % text)
    (d / "w.dat").write_bytes(dat_bytes(np.zeros(extents, np.int8), 3))
    (d / "graph.quant").write_text('"w": zero_point_linear_quantize(zero_point = 0, scale = %s, bits = 8, '
                                   'signed = true, symmetric = false);\n' % scale)
    return str(d)


def tflite_without_tensors(d):
    path = d / "m.tflite"
    path.write_bytes(ModelBuilder().build())
    return str(path)


def mmdnn_garbage(d):
    """An IR graph file of 24 bytes that parse as fields no graph has: an empty graph."""
    (d / "garbage.pb").write_bytes(b"\x10\x01" * 12)
    return str(d / "garbage")


def mmdnn_onnx_renamed(d):
    """An ONNX model saved as the graph file of an IR prefix."""
    (d / "net.pb").write_bytes(model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 4])],
                                           [vi("y", None)]))
    return str(d / "net")


def mmdnn_without_nodes(d):
    return IR().write(d / "net")


def oxa_without_layers(d):
    import flatbuffers
    from lumeta_oxa.oxax import Model as M
    b = flatbuffers.Builder(0)
    M.ModelStart(b)
    b.Finish(M.ModelEnd(b), file_identifier=b"OXAx")
    path = d / "m.oxa"
    path.write_bytes(bytes(b.Output()))
    return str(path)


# ---- 8-bit codes and the quantisation they hold: entries read one at a time, tables of them ------
# ---- charged, the codes rule's walk linear ---------------------------------------------------------

def onnx_graph(d, nodes, inputs, outputs, initializers):
    """A model of `inputs` and `outputs` ((name, shape, element type) each; shape None for an
    output)."""
    path = d / "m.onnx"
    path.write_bytes(model_bytes(nodes, [vi(n, s, t) for n, s, t in inputs], [vi(n, s, t) for n, s, t in outputs],
                                 initializers))
    return str(path)


INT8 = TensorProto.INT8


def scales(count, alike=False):
    """`count` scales along an axis (all 0.02 when `alike`) and their int8 zero points."""
    s = np.full(count, 0.02, np.float32) if alike else np.linspace(0.01, 0.05, count, dtype=np.float32)
    return const("s", s), const("z", np.zeros(count, np.int8) if alike else (np.arange(count) % 7).astype(np.int8))


def onnx_codes_reshaped(d, shape, entries, axis, to):
    """An int8 input of `shape` read by a DequantizeLinear of `entries` scales along `axis` and
    reshaped to `to`, given as codes: the reshape moves the input's quantisation, one entry per
    entry of the axis of `to` that holds them."""
    nodes = [helper.make_node("DequantizeLinear", ["x", "s", "z"], ["d"], axis=axis),
             helper.make_node("Reshape", ["x", "to"], ["r"])]
    return onnx_graph(d, nodes, [("x", shape, INT8)], [("d", None, TensorProto.FLOAT), ("r", None, INT8)],
                      [*scales(entries), const("to", np.array(to, np.int64))])


def onnx_reshape_pair_before_dequantize(d):
    """An int8 input [4, 2^16] reshaped to [2^18] and back, then read by a DequantizeLinear of 4
    scales along axis 0: the scales go back through both reshapes to the input."""
    nodes = [helper.make_node("Reshape", ["x", "flat"], ["f"]), helper.make_node("Reshape", ["f", "back"], ["b"]),
             helper.make_node("DequantizeLinear", ["b", "s", "z"], ["y"], axis=0)]
    return onnx_graph(d, nodes, [("x", [4, 2 ** 16], INT8)], [("y", None, TensorProto.FLOAT)],
                      [*scales(4), const("flat", np.array([2 ** 18], np.int64)),
                       const("back", np.array([4, 2 ** 16], np.int64))])


def onnx_flatten_of_channel_codes(d):
    """An ordinary form: an int8 input [1, 64, 64, 64] of 64 channel scales, flattened."""
    nodes = [helper.make_node("DequantizeLinear", ["x", "s", "z"], ["d"], axis=1), helper.make_node("Flatten", ["x"], ["r"])]
    return onnx_graph(d, nodes, [("x", [1, 64, 64, 64], INT8)], [("d", None, TensorProto.FLOAT), ("r", None, INT8)],
                      list(scales(64)))


def onnx_one_scale_read_with_many_alike(d, count=65536):
    """Codes of one scale read by a DequantizeLinear of 65,536 equal scales."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)]
    return onnx_graph(d, nodes, [("x", [1, count], TensorProto.FLOAT)], [("y", None, TensorProto.FLOAT)],
                      [*scales(count, alike=True), const("s1", np.float32(0.02)), const("z1", np.int8(0))])


def onnx_join_of_copies(d, count):
    """One int8 input [1] joined to itself `count` times, read by a DequantizeLinear of a scale per
    copy: each copy is read at its own scale."""
    nodes = [helper.make_node("Concat", ["x"] * count, ["c"], axis=0),
             helper.make_node("DequantizeLinear", ["c", "s", "z"], ["y"], axis=0)]
    return onnx_graph(d, nodes, [("x", [1], INT8)], [("y", None, TensorProto.FLOAT)], list(scales(count)))


def onnx_readings_taken_back(d, count=8000):
    """An int8 input [1] that a DequantizeLinear reads at one scale and a QLinearConcat of `count`
    operands reads at two others in turn: the join's readings of it are claims the import makes
    (re-reading every second one), taken back once the dequantise decides what the input holds."""
    joined = ["s1", "z"]
    for k in range(count):
        joined += ["x", "s2" if k % 2 else "s1", "z"]
    nodes = [helper.make_node("DequantizeLinear", ["x", "s0", "z"], ["d"]),
             helper.make_node("QLinearConcat", joined, ["y"], axis=0)]
    return onnx_graph(d, nodes, [("x", [1], INT8)], [("d", None, TensorProto.FLOAT), ("y", None, INT8)],
                      [const("s0", np.float32(0.125)), const("s1", np.float32(0.5)), const("s2", np.float32(0.25)),
                       const("z", np.int8(0))])


def onnx_zigzag_of_joins(d, levels=3200, direct=False):
    """Level i joins the codes of level i - 1, reshaped, to an int8 input u_i that holds no
    quantisation, and is a graph output: the join gives u_i the quantisation of the codes before
    it, which the reshape of the next level then carries (or, `direct`, every join reads the
    QuantizeLinear)."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q"])]
    inputs, outputs = [("x", [1, 4], TensorProto.FLOAT)], []
    last = "q"
    for i in range(levels):
        inputs.append((f"u{i}", [1, 4], INT8))
        nodes.append(helper.make_node("Concat", ["q" if direct else last, f"u{i}"], [f"c{i}"], axis=0))
        nodes.append(helper.make_node("Reshape", [f"u{i}", "to"], [f"r{i}"]))
        outputs.append((f"c{i}", None, INT8))
        last = f"r{i}"
    return onnx_graph(d, nodes, inputs, outputs, [const("s1", np.float32(0.02)), const("z1", np.int8(0)),
                                                  const("to", np.array([1, 4], np.int64))])


def onnx_join_of_the_links_of_a_chain(d, links):
    """An int8 input moved by a chain of `links` Reshapes, every link joined by one Concat that is a
    graph output: the search for the input's first reader meets the join at every link, and asks
    each time whether it joins codes made in the graph."""
    nodes = [helper.make_node("Reshape", ["x" if i == 0 else f"m{i - 1}", "to"], [f"m{i}"]) for i in range(links)]
    nodes.append(helper.make_node("Concat", [f"m{i}" for i in range(links)], ["y"], axis=0))
    return onnx_graph(d, nodes, [("x", [1, 1], INT8)], [("y", None, INT8)], [const("to", np.array([1, 1], np.int64))])


def onnx_inputs_joined(d, count, reshapes=0):
    """`count` int8 inputs joined by one Concat, a graph output (or, with `reshapes`, read by that
    many Reshapes of the join, each a graph output): a search from every input meets the join."""
    inputs = [(f"u{i}", [1], INT8) for i in range(count)]
    nodes = [helper.make_node("Concat", [u for u, _, _ in inputs], ["c"], axis=0)]
    outputs = [("c", None, INT8)]
    if reshapes:
        nodes += [helper.make_node("Reshape", ["c", "to"], [f"r{i}"]) for i in range(reshapes)]
        outputs = [(f"r{i}", None, INT8) for i in range(reshapes)]
    return onnx_graph(d, nodes, inputs, outputs, [const("to", np.array([1, count], np.int64))])


def onnx_slice_of_a_declared_extent(d, extent):
    """Four entries sliced from an int8 input declared [extent] and read by a DequantizeLinear of 4
    scales: the input would take a quantisation of `extent` entries."""
    nodes = [helper.make_node("Slice", ["x", "b", "e"], ["m"]),
             helper.make_node("DequantizeLinear", ["m", "s", "z"], ["y"], axis=0)]
    return onnx_graph(d, nodes, [("x", [extent], INT8)], [("y", None, TensorProto.FLOAT)],
                      [*scales(4), const("b", np.array([0], np.int64)), const("e", np.array([4], np.int64))])


def onnx_join_beside_a_declared_extent(d, extent):
    """Codes [4] of 4 scales joined to an int8 input declared [extent] that a DequantizeLinear reads
    with one scale, the join given as codes: its quantisation would spread that scale over the
    declared extent."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["p"], axis=0),
             helper.make_node("DequantizeLinear", ["u", "s1", "z1"], ["d"]),
             helper.make_node("Concat", ["p", "u"], ["c"], axis=0)]
    return onnx_graph(d, nodes, [("x", [4], TensorProto.FLOAT), ("u", [extent], INT8)],
                      [("d", None, TensorProto.FLOAT), ("c", None, INT8)],
                      [*scales(4), const("s1", np.float32(0.02)), const("z1", np.int8(0))])


def onnx_transposes_after_a_dequantize(d, count, outputs, entries, reshapes=False):
    """int8 codes [entries, 2] dequantised with `entries` scales along axis 0, then transposed
    `count` times back and forth (or, `reshapes`, reshaped to [2 * entries] and back, which picks a
    table of the scales each time); the last move is the graph output, or (`outputs`) every one is:
    the dequantise that would move to the end of the chain carries the scales through each."""
    nodes = [helper.make_node("DequantizeLinear", ["x", "s", "z"], ["t0"], axis=0)]
    if reshapes:
        nodes += [helper.make_node("Reshape", ["t%d" % k, "back" if k % 2 else "flat"], ["t%d" % (k + 1)])
                  for k in range(count)]
        shapes = [const("flat", np.array([2 * entries], np.int64)), const("back", np.array([entries, 2], np.int64))]
    else:
        nodes += [helper.make_node("Transpose", ["t%d" % k], ["t%d" % (k + 1)], perm=[1, 0]) for k in range(count)]
        shapes = []
    names = ["t%d" % k for k in range(1, count + 1)] if outputs else ["t%d" % count]
    return onnx_graph(d, nodes, [("x", [entries, 2], INT8)], [(n, None, TensorProto.FLOAT) for n in names],
                      list(scales(entries)) + shapes)


def tflite_means_of_one_quantisation(d, means=600, channels=65536):
    """`means` MEANs over height and width of one int8 input [1, 2, 2, 65536], kept to [1, 1, 1,
    65536], whose outputs all name the input's one table of channel scales: each mean holds the
    table as it numbers the channels, made for it."""
    b = SharingBuilder()
    q = {"scale": [0.02 + k * 1e-6 for k in range(channels)], "zero_point": [0] * channels, "quantized_dimension": 3}
    x = b.add_tensor("x", [1, 2, 2, channels], "INT8", quant=q)
    axes = b.add_tensor("axes", [2], "INT32", data=np.array([1, 2], np.int32))
    b.outputs = [b.add_tensor(f"m{i}", [1, 1, 1, channels], "INT8", quant=q) for i in range(means)]
    for m in b.outputs:
        b.add_operator("MEAN", [x, axes], [m], options=("ReducerOptions", {"KeepDims": True}))
    b.inputs = [x]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def onnx_resizes(d, count, extent):
    """`count` nearest Resizes of one input [1, 1, extent, extent] to twice its height and width,
    each a graph output: each resize's sampling is checked at every output row and column."""
    nodes = [helper.make_node("Resize", ["x", "", "", "sz"], ["y%d" % k], mode="nearest",
                              coordinate_transformation_mode="asymmetric", nearest_mode="floor")
             for k in range(count)]
    return onnx_graph(d, nodes, [("x", [1, 1, extent, extent], TensorProto.FLOAT)],
                      [("y%d" % k, None, TensorProto.FLOAT) for k in range(count)],
                      [const("sz", np.array([1, 1, 2 * extent, 2 * extent], np.int64))])


def tflite_reshape_pairs_of_channel_codes(d, channels, pairs):
    """An int8 input [1, channels] of `channels` equal scales along axis 1 (one table for every
    tensor), reshaped to [channels] and back `pairs` times."""
    b = SharingBuilder()
    q = {"scale": [0.02] * channels, "zero_point": [0] * channels, "quantized_dimension": 1}
    flat = {"scale": q["scale"], "zero_point": q["zero_point"], "quantized_dimension": 0}
    t = b.add_tensor("x", [1, channels], "INT8", quant=q)
    inputs = [t]
    for i in range(pairs):
        f = b.add_tensor(f"f{i}", [channels], "INT8", quant=flat)
        b.add_operator("RESHAPE", [t, b.add_tensor(f"fs{i}", [1], "INT32", data=np.array([channels], np.int32))], [f])
        t = b.add_tensor(f"t{i}", [1, channels], "INT8", quant=q)
        b.add_operator("RESHAPE", [f, b.add_tensor(f"ts{i}", [2], "INT32", data=np.array([1, channels], np.int32))], [t])
    b.inputs, b.outputs = inputs, [t]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


def onnx_readers_of_one_scale(d, readers=400, entries=2 ** 18):
    """An int8 input [1, 2^18] read by `readers` DequantizeLinears of one shared scale and zero point
    of 2^18 entries each (1.3 MB): each reader's node holds the one table."""
    nodes = [helper.make_node("DequantizeLinear", ["x", "s", "z"], [f"y{i}"], axis=1) for i in range(readers)]
    return onnx_graph(d, nodes, [("x", [1, entries], INT8)], [(f"y{i}", None, TensorProto.FLOAT) for i in range(readers)],
                      list(scales(entries)))


def onnx_reshapes_to_a_high_rank(d, reshapes=100, entries=65536):
    """An int8 input [1, 65536, 2] of 65,536 channel scales, alike but for the last, read as codes
    by `reshapes` Reshapes to one shape of rank 201 (extents of 1 and 17 of 2): telling which axis
    holds the channels reads each dimension until the last channel meets the others."""
    s = np.full(entries, 0.02, np.float32)
    s[-1] = 0.03
    to = [1] * 201
    for k in range(16):
        to[k * 12] = 2
    to[-1] = 2
    nodes = [helper.make_node("DequantizeLinear", ["x", "s", "z"], ["d"], axis=1)]
    nodes += [helper.make_node("Reshape", ["x", "to"], [f"r{i}"]) for i in range(reshapes)]
    return onnx_graph(d, nodes, [("x", [1, entries, 2], INT8)],
                      [("d", None, TensorProto.FLOAT)] + [(f"r{i}", None, INT8) for i in range(reshapes)],
                      [const("s", s), const("z", np.zeros(entries, np.int8)), const("to", np.array(to, np.int64))])


def tflite_outputs_of_one_table(d, op, outputs=1000, entries=50000):
    """An int8 input of 50,000 channel scales moved into `outputs` tensors that all name its one
    quantisation table (600 KB): RESHAPEs of it, or one UNPACK of it into its rows."""
    b = SharingBuilder()
    q = {"scale": [0.02 + k * 1e-6 for k in range(entries)], "zero_point": [0] * entries, "quantized_dimension": 0}
    if op == "RESHAPE":
        x = b.add_tensor("x", [entries], "INT8", quant=q)
        shape = b.add_tensor("shape", [1], "INT32", data=np.array([entries], np.int32))
        b.outputs = [b.add_tensor(f"r{i}", [entries], "INT8", quant=q) for i in range(outputs)]
        for r in b.outputs:
            b.add_operator("RESHAPE", [x, shape], [r])
    else:
        row = {**q, "quantized_dimension": 1}
        x = b.add_tensor("x", [outputs, entries], "INT8", quant=row)
        b.outputs = [b.add_tensor(f"u{i}", [entries], "INT8", quant=q) for i in range(outputs)]
        b.add_operator("UNPACK", [x], b.outputs, options=("UnpackOptions", {"Num": outputs, "Axis": 0}))
    b.inputs = [x]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return str(path)


# ---- chains and fans of moves that are graph outputs: each found or rewritten once ---------------

def onnx_reshape_chain_of_outputs(d, count=24000):
    """`count` float Reshapes one after the other, each a graph output: the memory plan finds where
    the chain starts once, not once per reshape."""
    nodes = [helper.make_node("Reshape", ["x" if k == 0 else "r%d" % (k - 1), "to"], ["r%d" % k]) for k in range(count)]
    return onnx_graph(d, nodes, [("x", [1, 4], TensorProto.FLOAT)],
                      [("r%d" % k, None, TensorProto.FLOAT) for k in range(count)], [const("to", np.array([1, 4], np.int64))])


def onnx_transpose_chain_of_outputs(d, count=10000):
    """`count` Transposes one after the other, every second one a graph output: each pair that
    cancels hands its readers to the first transpose, which ends with thousands of readers."""
    nodes = [helper.make_node("Transpose", ["x" if k == 0 else "t%d" % (k - 1)], ["t%d" % k], perm=[1, 0])
             for k in range(count)]
    return onnx_graph(d, nodes, [("x", [2, 3], TensorProto.FLOAT)],
                      [("t%d" % k, None, TensorProto.FLOAT) for k in range(1, count, 2)], [])


def onnx_fan_of_reshape_pairs(d, count=14000):
    """`count` Reshape(Reshape(x)), the second of each pair a graph output: each second reshape
    moves onto x, which ends with thousands of readers."""
    nodes = []
    for k in range(count):
        nodes.append(helper.make_node("Reshape", ["x", "to"], ["a%d" % k]))
        nodes.append(helper.make_node("Reshape", ["a%d" % k, "to"], ["b%d" % k]))
    return onnx_graph(d, nodes, [("x", [1, 4], TensorProto.FLOAT)],
                      [("b%d" % k, None, TensorProto.FLOAT) for k in range(count)], [const("to", np.array([1, 4], np.int64))])


# ---- nodes the conversion adds, and windows past the 64-bit range ------------------------------

def onnx_shared_constant_chain(d, count=50000):
    """A Conv, then `count` Adds and Muls in turn that each read one constant [4, 8, 1]: the layout
    step reads the constant through a reshape and a transpose to NHWC, which it once made for each
    reader, and the transposes around each node besides."""
    nodes = [helper.make_node("Conv", ["x", "w"], ["t0"])]
    for i in range(count):
        nodes.append(helper.make_node("Add" if i % 2 == 0 else "Mul", [f"t{i}", "c"],
                                      [f"t{i + 1}" if i + 1 < count else "y"]))
    return onnx_model(d, nodes, [vi("x", [1, 1, 8, 1])],
                      [const("w", np.ones([4, 1, 1, 1], np.float32)), const("c", np.ones([4, 8, 1], np.float32))])


def onnx_window(d, op, shape=(1, 1, 8, 8), **attrs):
    """One Conv of a 3 x 3 filter, or one pool of a 2 x 2 window, over an input of `shape`."""
    inputs = ["x", "w"] if op == "Conv" else ["x"]
    if op != "Conv":
        attrs.setdefault("kernel_shape", [2, 2])
    return onnx_model(d, [helper.make_node(op, inputs, ["y"], **attrs)], [vi("x", list(shape))],
                      [const("w", np.ones([1, 1, 3, 3], np.float32))] if op == "Conv" else [])


# "the model file of <n> layers would pass the conversion's memory budget (...)"
FILE_BUDGET = "layers would pass the conversion's memory budget"
EXTENT_PAST_INT32 = "value 1099511627776 of 'output_shape' does not fit in int32"
# "the graph's <n> nodes (the last one added: '<name>') would pass the conversion's memory budget (...)"
NODE_BUDGET = "nodes (the last one added: '"
WINDOW_PAST_INT64 = "passes the 64-bit integer range"
EMPTY_EXTENT = "shape error in 'variable' producing 'w': extent 0 of 'shape' must be positive"

# name -> (builder, driver options (the exporter's under "export"), what the conversion ends in:
# "file", or a fragment of the ValueError[, a tighter bound on CPU seconds for work that grew
# faster than the input, still several times what it takes]). Rows whose options hold "calibrate"
# read calibration samples instead, and end in "samples" or a fragment of the ValueError.
CASES = {
    "onnx expand": (onnx_expand, {}, "node 'y' (Expand): the constant of ones of shape [20000, 20000] "
                                     "would pass the conversion's memory budget"),
    "onnx broadcast add": (onnx_broadcast_add, {}, "file"),
    # The joins take the budget's 128 MB; the 64 MB file they would make is charged as well.
    "onnx concat doublings": (onnx_concat_doublings, {}, FILE_BUDGET),
    "tflite pipeline fold": (tflite_broadcast_add, {}, "file"),
    "nnef constant": (nnef_constant, {}, "the value of 'c' of shape [20000, 20000] would pass the conversion's "
                                         "memory budget"),
    "nnef variable": (nnef_variable, {}, "the value of 'w' of shape [20000, 20000] would pass the conversion's "
                                         "memory budget"),
    "nnef variable of 32 MiB of int8 codes": (nnef_int8_codes, {}, "file"),
    "mmdnn random weights": (mmdnn_random_weights, {}, "the random weights of Conv node 'conv' of shape "
                                                       "[1, 1, 3, 80000000] would pass the conversion's memory budget"),
    # The filter keeps its 3 x 3 taps and the layer the dilation: nothing of the 768 MB or 77 GB a
    # filter spread out with zeros would take.
    "mmdnn dilation": (lambda d: mmdnn_dilation(d, 2000), {}, "file"),
    "mmdnn dilation past 2 GiB": (lambda d: mmdnn_dilation(d, 20000), {}, "file"),
    # Shared data, written once per reference.
    "tflite tensors on one buffer": (tflite_one_buffer, {}, FILE_BUDGET),
    "onnx identity views of one initialiser": (onnx_identity_views, {}, FILE_BUDGET),
    "mmdnn weights shared through the pickle's memo": (mmdnn_shared_weights, {}, "would pass the conversion's memory budget"),
    ".oxa layers on one tensor table": (oxa_one_tensor_table, {}, FILE_BUDGET),
    # One Scale and Zero pair for every layer: read where the file holds it, not copied per layer.
    ".oxa 1,000 layers sharing one quantisation of 50,000 entries": (oxa_one_quantisation, {}, FILE_BUDGET),
    # A value the budget allows is charged again when it is written.
    "onnx expand within the value budget": (onnx_expand_within_budget, {}, FILE_BUDGET),
    # One name table for every tensor: the copies and the renamed repeats are charged.
    "tflite tensors of one name table": (tflite_one_name_table, {},
                                         "the names of the model's 10000 tensors would pass the conversion's memory budget"),
    # Work that grew faster than the input.
    "tflite subgraph cut of one wide operator": (tflite_wide_operator, {"subgraph_names": [[], ["y"]]}, "file"),
    "onnx memory plan of 12,000 outputs": (onnx_many_outputs, {}, "file"),
    # Each PACK tried every name the model holds before the one it shares.
    "tflite 10,000 packs beside 10,000 names their reshape would take": (tflite_packs_beside_taken_names, {}, "file", 5),
    # A deep folder: its name past the limits of an archive's members, refused as it is read.
    "tar of one folder 5,000 deep": (deep_tar, {}, "the limit on the length of a member's name"),
    "tar.gz of one folder 5,000 deep": (lambda d: deep_tar(d, "gz"), {}, "the limit on the length of a member's name"),
    "onnx memory-plan image of 2^24 blocks": (onnx_image_of_a_large_plan, {"export": {"save_map": "map.png"}}, "file"),
    "onnx concat of one tensor 330,000 times": (onnx_concat_fan_in, {}, "file", 3),
    # Graphs of many nodes (or operands) and few bytes, refused before they are parsed.
    "onnx chain of 300,000 nodes": (onnx_relu_chain, {}, "the graph of the model's 300001 nodes and 300000 operands"),
    "nnef chain of 300,000 statements": (nnef_relu_chain, {}, "nodes and 300003 operands would pass the conversion's memory budget"),
    "onnx concat of one tensor 1.8 million times": (lambda d: onnx_concat_fan_in(d, 1800000), {},
                                                     "the graph of the model's 2 nodes and 1800000 operands"),
    "mmdnn chain of 150,000 nodes": (lambda d: mmdnn_relu_chain(d, 150000), {},
                                     "the graph of the model's 150001 nodes and 150000 operands"),
    "nnef chain of 40,000 prelus of zero slopes before a division": (nnef_prelu_chain, {}, "file", 5),
    # Each reference is looked up, not searched for among the nodes.
    "mmdnn chain of 50,000 nodes": (lambda d: mmdnn_relu_chain(d, 50000), {}, "file", 3),
    # Work that makes nothing costs nothing: 2^40 rows of no bytes, 200,000 parts of no columns.
    # (The file then refuses the extent of 2^40.)
    "onnx gather of an empty [2^40, 1, 0]": (onnx_gather_of_empty, {}, EXTENT_PAST_INT32),
    "onnx concat of an empty [2^40, 0]": (onnx_concat_of_empty, {}, EXTENT_PAST_INT32),
    "onnx qlinear concat of an empty [2^40, 0]": (onnx_qlinear_concat_of_empty, {}, EXTENT_PAST_INT32),
    "onnx concat of a column and 200,000 empty ones": (onnx_concat_of_empty_columns, {}, "file", 3),
    # A scale is one value or one per channel, checked before the bias's scale is multiplied out
    # (at import with a bias, in the pipeline's zero bias without).
    "onnx qlinear conv scales [16000, 1] and [1, 16000], with a bias": (
        lambda d: onnx_qlinear_conv_scales(d, True), {},
        "node 'y' (QLinearConv): the scale 'xs' of shape [16000, 1] is not a single value"),
    "onnx qlinear conv scales [16000, 1] and [1, 16000], without a bias": (
        lambda d: onnx_qlinear_conv_scales(d, False), {},
        "node 'y' (QLinearConv): the scale 'xs' of shape [16000, 1] is not a single value"),
    # Folds that each stay small add up: the conversion's fold work bounds their sum.
    "tflite 1,500 folds of one shared constant": (tflite_shared_constant_folds, {}, "file", 5),
    # Calibration samples: a member's header is read before its data, and none past num_samples.
    ".npz of 400 MB of zeros in 390 KB": (
        lambda d: inflating_npz(d, [("a", (100000000,))]), {"calibrate": {"default_shape": [1, 224, 224, 3]}},
        "calibration sample 0 has shape [100000000] (100000000 values), which does not fit default_shape"),
    ".npz whose second member inflates, one sample taken": (
        lambda d: inflating_npz(d, [("a", (1, 8, 8, 3)), ("b", (100000000,))]),
        {"calibrate": {"default_shape": [1, 8, 8, 3], "num_samples": 1}}, "samples"),
    # A member's element type is read with its shape: numbers only, none of 64 MiB a value.
    ".npz of a [1, 4] member of 64 MiB void values in 261 KB": (
        lambda d: inflating_npz(d, [("a", (1, 4), "|V67108864")]), {"calibrate": {"default_shape": [1, 4]}},
        "samples.npz:a.npy) holds values of type |V67108864: samples are arrays of numbers"),
    # Every node a step adds is charged: the layout step's transposes run out of the budget, not the
    # machine out of memory (each reader once had its own copy of the constant too).
    "onnx conv then 50,000 adds and products of one shared constant": (onnx_shared_constant_chain, {}, NODE_BUDGET),
    # Window arithmetic of the model's values, checked: refused naming the node.
    "onnx conv padded by 2^62": (lambda d: onnx_window(d, "Conv", pads=[2 ** 62, 0, 2 ** 62, 0]), {},
                                 "attribute 'pads' of node 'y' (Conv) holds 4611686018427387904, outside the range "
                                 "of tensor extents"),
    "onnx max pool padded by 2^62": (lambda d: onnx_window(d, "MaxPool", pads=[0, 2 ** 62, 0, 2 ** 62]), {},
                                     "attribute 'pads' of node 'y' (MaxPool) holds 4611686018427387904"),
    "onnx conv dilated by 2^62": (lambda d: onnx_window(d, "Conv", dilations=[2 ** 62, 1]), {},
                                  "node 'y' (Conv): its window [3, 3] of strides [1, 1], dilations "
                                  "[4611686018427387904, 1] and pads [0, 0, 0, 0] over the input [1, 1, 8, 8] "
                                  + WINDOW_PAST_INT64),
    "onnx average pool over an extent of 2^63 - 1": (
        lambda d: onnx_window(d, "AveragePool", shape=(1, 1, 2 ** 63 - 1, 8), pads=[1, 1, 1, 1], count_include_pad=1),
        {}, "node 'y' (AveragePool): its window [2, 2] of strides [1, 1], dilations [1, 1] and pads [1, 1, 1, 1]"),
    "onnx same-padded max pool over an extent of 2^63 - 1": (
        lambda d: onnx_window(d, "MaxPool", shape=(1, 1, 2 ** 63 - 1, 8), auto_pad="SAME_UPPER"), {}, WINDOW_PAST_INT64),
    # 8-bit codes: an entry of a scale is read where it lies, not by converting the whole scale;
    # where the codes rule moves scales per channel it makes each table once, charged to the
    # budget before it is made; its walk visits a node again only when an operand's
    # quantisation changed.
    "onnx int8 [4, 2^18] of 4 scales reshaped to [2^20]": (
        lambda d: onnx_codes_reshaped(d, [4, 2 ** 18], 4, 0, [2 ** 20]), {}, "file", 5),
    "onnx int8 [4, 2^16] reshaped to [2^18] and back before 4 scales": (onnx_reshape_pair_before_dequantize, {}, "file", 5),
    "onnx int8 [1, 64, 64, 64] of 64 channel scales flattened": (
        lambda d: onnx_codes_reshaped(d, [1, 64, 64, 64], 64, 1, [1, -1]), {}, "file", 5),
    "onnx codes of one scale read with 65,536 alike": (onnx_one_scale_read_with_many_alike, {}, "file", 5),
    "onnx join of 5,000 copies read at a scale each": (lambda d: onnx_join_of_copies(d, 5000), {}, "file", 5),
    "onnx join of 8,000 copies read at a scale each": (lambda d: onnx_join_of_copies(d, 8000), {}, "file", 5),
    "onnx zigzag of 3,200 joins that give inputs their quantisation": (onnx_zigzag_of_joins, {}, "file", 5),
    # The readings of one join, and their take-backs, are found in one pass over its operands.
    "onnx qlinear concat of 8,000 readings of one input at two scales, taken back": (
        onnx_readings_taken_back, {}, "file", 5),
    "onnx 3,200 joins of the same codes": (lambda d: onnx_zigzag_of_joins(d, direct=True), {}, "file", 5),
    # The codes rule searches once for all the inputs whose codes enter the graph, and traces each
    # join's operands once.
    "onnx join of the 1,000 links of a chain of moves of int8 codes": (
        lambda d: onnx_join_of_the_links_of_a_chain(d, 1000), {}, "file", 5),
    "onnx 15,000 int8 inputs joined": (lambda d: onnx_inputs_joined(d, 15000), {}, "file", 5),
    "onnx 5,000 int8 inputs joined into 5,000 reshapes": (lambda d: onnx_inputs_joined(d, 5000, 5000), {}, "file", 5),
    "onnx 4 entries sliced from int8 codes declared [10^7]": (
        lambda d: onnx_slice_of_a_declared_extent(d, 10 ** 7), {}, "a quantisation of 10000000 entries"),
    "onnx 4 entries sliced from int8 codes declared [3 * 10^7]": (
        lambda d: onnx_slice_of_a_declared_extent(d, 3 * 10 ** 7), {}, "a quantisation of 30000000 entries"),
    "onnx codes of 4 scales joined to int8 codes of one declared [2^24]": (
        lambda d: onnx_join_beside_a_declared_extent(d, 2 ** 24), {}, "quantisation of 33554440 entries"),
    "onnx codes of 4 scales joined to int8 codes of one declared [2^28]": (
        lambda d: onnx_join_beside_a_declared_extent(d, 2 ** 28), {}, "quantisation of 536870920 entries"),
    # The dequantise an output moves to the end of its moves: the chains of outputs found once, the
    # scales carried through them charged as work, and copied for the moves only once charged.
    "onnx 10,000 transposes of codes of 20,000 scales, then an output": (
        lambda d: onnx_transposes_after_a_dequantize(d, 10000, False, 20000), {}, "file", 5),
    "onnx 5,000 transposes of codes of 4 scales, each an output": (
        lambda d: onnx_transposes_after_a_dequantize(d, 5000, True, 4), {}, "file", 5),
    # Where every move is an output the step is refused for each, and whether the scales carry is
    # still told: each move's work, weighed as it costs, is taken before it is walked, and the
    # dequantise's scales are compared with the codes' once, not once per output.
    "onnx 1,500 reshapes of codes of 20,000 scales, each an output": (
        lambda d: onnx_transposes_after_a_dequantize(d, 1500, True, 20000, reshapes=True), {}, "file", 5),
    "onnx 3,000 reshapes of codes of 1,000 scales, each an output": (
        lambda d: onnx_transposes_after_a_dequantize(d, 3000, True, 1000, reshapes=True), {}, "file", 5),
    "onnx 10,000 transposes of codes of 60,000 scales, each an output": (
        lambda d: onnx_transposes_after_a_dequantize(d, 10000, True, 60000), {}, "file", 5),
    # The sampling checks of the Resizes draw on the conversion's work, refused past it naming the node.
    "onnx 30 nearest resizes of [2^19, 2^19] to [2^20, 2^20]": (
        lambda d: onnx_resizes(d, 30, 2 ** 19), {}, "has no node in the imported graph", 5),
    "tflite int8 [1, 16384] of equal channel scales reshaped 8 times and back": (
        lambda d: tflite_reshape_pairs_of_channel_codes(d, 16384, 8), {}, "file", 5),
    "tflite int8 [1, 40000] of equal channel scales reshaped twice and back": (
        lambda d: tflite_reshape_pairs_of_channel_codes(d, 40000, 2), {}, "file", 5),
    # Tensor files of no codes: the document's shapes are checked before a tensor file is read, and
    # no block is read of codes that hold none, whatever the extents before the empty one.
    "nnef codes of extents [2^32 - 1, 0]": (nnef_empty_codes, {}, EMPTY_EXTENT, 5),
    "nnef codes of extents [2^20, 2^20, 0]": (lambda d: nnef_empty_codes(d, (2 ** 20, 2 ** 20, 0), "[[0.5]]"), {},
                                              EMPTY_EXTENT, 5),
    # A table that several tensors, readers or layers share is held once: only the file, which
    # writes it for each layer, would hold it many times, and is charged before it is written.
    "onnx 400 readers of one scale of 2^18 entries": (onnx_readers_of_one_scale, {}, FILE_BUDGET),
    "tflite 1,000 reshapes whose outputs name one table of 50,000 scales": (
        lambda d: tflite_outputs_of_one_table(d, "RESHAPE"), {}, FILE_BUDGET),
    "tflite unpack into 1,000 outputs that name one table of 50,000 scales": (
        lambda d: tflite_outputs_of_one_table(d, "UNPACK"), {}, FILE_BUDGET),
    # A table made from a shared one for each reader is charged before it is made.
    "tflite 600 means kept to the shape of one table of 65,536 channel scales": (
        tflite_means_of_one_quantisation, {}, "(mean_reduce) holds would pass the conversion's memory budget", 5),
    # Telling where a reshape puts the quantised axis reads a bounded number of elements per call,
    # whatever the rank.
    "onnx 100 reshapes of codes of 65,536 scales to rank 201": (onnx_reshapes_to_a_high_rank, {},
                                                                 "where no one axis holds their entries"),
    # Chains and fans of moves that are graph outputs: a chain's start found once, graph outputs
    # looked up by name, and a node that gains or loses a reader not a reason to try each of its
    # thousands of readers again.
    "onnx memory plan of 24,000 reshapes in a chain, each an output": (onnx_reshape_chain_of_outputs, {}, "file", 3),
    "onnx chain of 10,000 transposes, every second one an output": (onnx_transpose_chain_of_outputs, {}, "file", 3),
    "onnx fan of 14,000 reshapes of reshapes of one input": (onnx_fan_of_reshape_pairs, {}, "file", 3),
    # Models that compute nothing are refused on every route, as ONNX refuses a model without outputs.
    "tflite without tensors or outputs": (tflite_without_tensors, {}, "m.tflite': the model has no outputs"),
    "mmdnn prefix of a 24-byte garbage graph": (mmdnn_garbage, {}, "garbage': the model has no outputs"),
    "mmdnn prefix of an onnx model": (mmdnn_onnx_renamed, {}, "net': the model has no outputs"),
    "mmdnn graph without nodes": (mmdnn_without_nodes, {}, "net': the model has no outputs"),
    ".oxa without layers": (oxa_without_layers, {}, "m.oxa': the model has no outputs"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_small_model_converts_within_the_budget(tmp_path, case):
    build, options, ends_in, *cpu = CASES[case]
    source = build(tmp_path)
    size = input_bytes(source)
    result = convert_in_child(tmp_path, source, options)
    if ends_in in ("file", "samples"):
        assert "error" not in result and ("bytes" if ends_in == "file" else "samples") in result, result
    else:
        assert ends_in in result.get("error", ""), result
    assert result["peak_mb"] <= peak_bound_mb(size), result
    seconds = SECONDS if size < MB else 60
    if cpu and not SANITIZED:
        # (a tighter bound catches work that grows faster than the input; unoptimised code under
        # the sanitizers is slower by more than their factor on arithmetic, so it keeps the general one)
        seconds = cpu[0]
    assert result["cpu_s"] <= seconds * (5 if SANITIZED else 1), result


# The README's figures of the nodes a model of a few bytes per node converts with (the model that
# passes them is refused with a note saying what limits it: test_driver_mistakes.py).
FIGURES = {
    "onnx chain of 80,000 relus": lambda d: onnx_relu_chain(d, 80000),
    "onnx chain of 13,000 convolutions and relus": lambda d: onnx_conv_relu_chain(d, 13000),
}


@pytest.mark.skipif(SANITIZED, reason="a figure of the plain build: the sanitizers' redzones and quarantine "
                                      "add to each of the graph's many small allocations")
@pytest.mark.parametrize("case", FIGURES)
def test_the_readmes_node_figures_convert_within_the_budget(tmp_path, case):
    source = FIGURES[case](tmp_path)
    size = input_bytes(source)
    result = convert_in_child(tmp_path, source)
    assert "error" not in result and "bytes" in result, result
    assert result["peak_mb"] <= peak_bound_mb(size), result
    assert result["cpu_s"] <= (SECONDS if size < MB else 60), result


def test_products_past_the_fold_work_are_left_to_the_runtime_and_computed_right(tmp_path):
    """Of 100 products of one shared constant, the fold work allows a few at import and the rest
    are written as layers; every output is the product numpy computes."""
    source = tflite_shared_constant_folds(tmp_path, ops=100)
    result = convert_in_child(tmp_path, source)
    assert "error" not in result, result
    model = result["model"]
    ops = [model.layers[i].op for i in model.outputs]
    assert 0 < ops.count("constant") < len(ops), ops
    c = shared_constant(64, 3400).astype(np.float64)
    want = c @ c.T
    outputs = model.run([])
    assert len(outputs) == 100
    for y in outputs:
        np.testing.assert_allclose(y.reshape(want.shape), want, rtol=1e-5, atol=1e-3)


# A fold that takes most of the budget at import leaves too little for a later one, which the
# pipeline then leaves too. Both models output a slice of the first fold and the second addition.
TWIN_COL = np.linspace(-1, 1, 1500, dtype=np.float32).reshape(1500, 1)
TWIN_ROW = np.linspace(0, 3, 1500, dtype=np.float32).reshape(1, 1500)


def tflite_twin(d):
    b = ModelBuilder()
    big = 4000   # 128 MB in float64, in which the import folds
    s0 = b.add_tensor("s0", [big, big])
    b.add_operator("ADD", [b.add_tensor("c0", [big, 1], data=np.arange(big, dtype=np.float32).reshape(big, 1)),
                           b.add_tensor("r0", [1, big], data=np.ones([1, big], np.float32))], [s0])
    ints = [b.add_tensor(k, [2], "INT32", data=np.array(v, np.int32)) for k, v in
            (("begin", [5, 7]), ("end", [6, 9]), ("strides", [1, 1]))]
    t0 = b.add_tensor("t0", [1, 2])
    b.add_operator("STRIDED_SLICE", [s0] + ints, [t0])
    s1 = b.add_tensor("s1", [1500, 1500])
    b.add_operator("ADD", [b.add_tensor("c1", [1500, 1], data=TWIN_COL), b.add_tensor("r1", [1, 1500], data=TWIN_ROW)],
                   [s1])
    b.outputs = [t0, s1]
    path = d / "m.tflite"
    path.write_bytes(b.build())
    return path


def onnx_twin(d):
    big = 5700   # 130 MB in float32
    nodes = [helper.make_node("Add", ["c0", "r0"], ["s0"]), helper.make_node("Slice", ["s0", "b", "e", "a"], ["t0"]),
             helper.make_node("Add", ["c1", "r1"], ["s1"])]
    inits = [const("c0", np.arange(big, dtype=np.float32).reshape(big, 1)), const("r0", np.ones([1, big], np.float32)),
             const("b", np.array([5, 7], np.int64)), const("e", np.array([6, 9], np.int64)),
             const("a", np.array([0, 1], np.int64)), const("c1", TWIN_COL), const("r1", TWIN_ROW)]
    path = d / "m.onnx"
    path.write_bytes(model_bytes(nodes, [], [vi("t0", None), vi("s1", None)], inits))
    return path


@pytest.mark.parametrize("build", [tflite_twin, onnx_twin], ids=["tflite", "onnx"])
def test_import_and_pipeline_draw_on_one_budget(tmp_path, build):
    """The fold left to the runtime is computed there, and computed right."""
    source = build(tmp_path)
    result = convert_in_child(tmp_path, source)
    assert "error" not in result, result
    model = result["model"]
    assert [model.layers[i].op for i in model.outputs] == ["constant", "add"]
    sliced, added = model.run([])
    np.testing.assert_array_equal(sliced.ravel(), [6, 6])
    np.testing.assert_array_equal(added, TWIN_COL + TWIN_ROW)
    assert result["peak_mb"] <= peak_bound_mb(source.stat().st_size), result


def test_each_importer_sizes_its_budget_from_its_model_and_the_driver_passes_it_on(tmp_path):
    from lumeta_oxa import optimizer
    from lumeta_oxa.flatlift import Flatlift
    from lumeta_oxa.irlift import Irlift
    from lumeta_oxa.protolift import Protolift
    from lumeta_oxa.textlift import Textlift
    from test_textlift import dat_bytes

    def budget(model_bytes):
        return 4 * model_bytes + 128 * MB

    tfl = tflite_broadcast_add(tmp_path, extent=10)
    assert Flatlift(tfl).value_budget.size == budget(os.path.getsize(tfl))
    onnx = onnx_broadcast_add(tmp_path, extent=10)
    assert Protolift(onnx).value_budget.size == budget(os.path.getsize(onnx))
    # NNEF: the document and each tensor file once, however many variables read it.
    d = tmp_path / "nnef"
    d.mkdir()
    nnef_document(d, """\
        x = external(shape = [1, 4]);
        w = variable(shape = [1, 4], label = 'w');
        v = variable(shape = [1, 4], label = 'w');
        a = add(x, w);
        y = add(a, v);
    """)
    (d / "w.dat").write_bytes(dat_bytes(np.ones([1, 4], np.float32)))
    assert Textlift(str(d), "nhwc").value_budget.size == budget(input_bytes(str(d)))
    # MMdnn: the graph message and the weights' values.
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    ir.node("fc", "FullyConnected", ["x"], shape=[1, 3], units=3, use_bias=True)
    weights = {"fc": {"weights": np.ones((2, 3), np.float32), "bias": np.zeros(3, np.float32)}}
    prefix = ir.write(tmp_path / "net", weights)
    assert Irlift(prefix).value_budget.size == budget(os.path.getsize(prefix + ".pb") + 36)
    # The driver's passes draw on the importer's budget.
    opt = optimizer.LumetaOptimizer(tfl)
    opt.optimize()
    held = optimizer._value_budgets[opt]
    assert (held.size, held.left) == (opt.importer.value_budget.size, opt.importer.value_budget.left)
    assert held.left < held.size   # the import's fold of the ADD, and the passes


def test_a_driver_exported_again_is_charged_for_one_file(tmp_path):
    """The file's charge ends with its export: the same driver exported ten times, each file a
    fifth of the budget, converts every time and writes the same bytes."""
    from lumeta_oxa.optimizer import LumetaOptimizer
    from lumeta_oxa.packforge import LumetaExporter
    weights = np.arange(2 ** 23, dtype=np.float32).reshape(1, -1)   # 32 MiB: a budget of 256 MiB
    path = onnx_model(tmp_path, [helper.make_node("Add", ["x", "w"], ["y"])], [vi("x", list(weights.shape))],
                      [const("w", weights)])
    driver = LumetaOptimizer(path)
    files = [LumetaExporter(graph=driver, name="m").run() for _ in range(10)]
    assert all(f == files[0] for f in files)
    x = np.ones(weights.shape, np.float32)
    (y,) = oxa_eval.OxaModel(files[0]).run([x])
    np.testing.assert_array_equal(y.reshape(weights.shape), x + weights)


def test_a_constant_read_by_many_layers_stays_one_constant_and_computes_right(tmp_path):
    """Constants that several layers read in NHWC (one that a transpose brings there, one that a
    reshape does, read as x and as y, and one 4-D, read by arithmetic and by a concatenation) are
    each written once, and the file computes what numpy computes from the model."""
    rng = np.random.default_rng(73)
    x = rng.standard_normal([1, 3, 5, 4]).astype(np.float32)
    w = rng.standard_normal([4, 3, 1, 1]).astype(np.float32)
    w2 = rng.standard_normal([2, 8, 1, 1]).astype(np.float32)
    consts = {"c3": rng.standard_normal([4, 5, 1]).astype(np.float32),     # read through a transpose
              "c1": rng.standard_normal([4, 1, 1]).astype(np.float32),     # through a reshape
              "c4": rng.standard_normal([1, 4, 5, 4]).astype(np.float32)}  # 4-D
    nodes = [helper.make_node("Conv", ["x", "w"], ["h"]),
             helper.make_node("Add", ["h", "c3"], ["a"]), helper.make_node("Mul", ["a", "c3"], ["b"]),
             helper.make_node("Add", ["b", "c1"], ["e"]), helper.make_node("Mul", ["c1", "e"], ["f"]),
             helper.make_node("Sub", ["f", "c4"], ["g"]), helper.make_node("Add", ["g", "c4"], ["k"]),
             helper.make_node("Concat", ["k", "c4"], ["j"], axis=1), helper.make_node("Conv", ["j", "w2"], ["y"])]
    source = onnx_model(tmp_path, nodes, [vi("x", list(x.shape))],
                        [const("w", w), const("w2", w2)] + [const(n, v) for n, v in consts.items()])
    result = convert_in_child(tmp_path, source)
    assert "error" not in result, result
    model = result["model"]
    constants = [np.sort(np.asarray(l.params["data"]), axis=None) for l in model.layers if l.op == "constant"]
    for name, value in consts.items():
        copies = sum(c.size == value.size and np.array_equal(c, np.sort(value, axis=None)) for c in constants)
        assert copies == 1, (name, copies)
    # numpy's reading of the model (ONNX broadcasting aligns trailing axes, as numpy does)
    c3, c1, c4 = consts["c3"], consts["c1"], consts["c4"]
    h = np.einsum("nchw,oc->nohw", x, w[:, :, 0, 0])
    k = (c1 * ((h + c3) * c3 + c1) - c4) + c4
    want = np.einsum("nchw,oc->nohw", np.concatenate([k, c4], axis=1), w2[:, :, 0, 0])
    (y,) = model.run([x.transpose(0, 2, 3, 1)])
    np.testing.assert_allclose(y.reshape(1, 5, 4, 2), want.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-4)
