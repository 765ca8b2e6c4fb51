"""Conversion benchmarks: every TFLite model under <shared>/models/tflite and generated large
models (50 MB and 500 MB of weights, a 20,000-operator chain, 20 MB of weights as an NNEF folder
and as an MMdnn IR graph, and two ONNX chains of small nodes, whose peak memory and budget charge
per node are printed), converted end to end (import, optimise, export) against the copy floor
of each model's files and against Arm NN's TFLite parser (parse + optimise for CpuRef, when pyarmnn
is installed, for TFLite models), then the Google Benchmark cases of the graph operations.

    PYTHONPATH=build/python /usr/bin/python3 bench/run.py [--runs 9] [--graph-bench build-bench/bench/graph_bench]

Each model is converted in a fresh child process: after one conversion of the model itself (so that
code pages and lazy set-up are not counted) and the release of the memory the converter keeps
between conversions (its pool of buffers and the free top of the C heap, so that the next
conversion maps its memory anew), the second conversion gives the peak resident memory (VmHWM
minus the resident size just before it), the next --runs conversions give the minimum time of the
whole conversion and of each stage, with the memory kept from one to the next as a process that
converts several models keeps it. Each of those runs is followed (for a TFLite model, the one kind given as bytes) by a
conversion of the same model from its bytes (read with open().read() beforehand, the read timed on
its own), so that converting from the path and from the bytes meet the same load; the
path-vs-bytes ratio is the path's time over the bytes' time plus the read's. The copy floor is the minimum time to read the model's files into a buffer
allocated (and touched) beforehand and copy it once into a second such buffer: fresh allocations
page-fault and would make the floor swing. The machine may be shared, so every figure that matters
is a ratio of times taken in the same child. The machine's kernel, page size and transparent-huge-
page setting head the output: what mapping a file and giving pages back cost depends on them.

The one-shot column is a single conversion in a new process (the package imported first) against
a fair floor for it, taken in another new process: the files read into fresh memory and copied
once into fresh memory (small pages), the least a first conversion pays for its fresh pages.

Results: plain tables on stdout and <results-dir>/bench-<time>.json (build/bench-results by
default). The large models are generated into the build directory (--work-dir) and removed
afterwards.
"""
import argparse
import contextlib
import ctypes
import gc
import io
import json
import math
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_MODELS = ROOT.parent / "shared" / "models" / "tflite"
MB = 1 << 20


def model_files(path):
    """The files a model given by `path` is read from: the files of an NNEF folder, the graph and
    weight files of an MMdnn IR prefix (<prefix>.pb, <prefix>.npy), else the file itself."""
    path = Path(path)
    if path.is_dir():
        return sorted(p for p in path.iterdir() if p.is_file())
    graph = path.with_name(path.name + ".pb")
    if not path.exists() and graph.is_file():
        return [graph] + [p for p in [path.with_name(path.name + ".npy")] if p.is_file()]
    return [path]


def model_size(path):
    return sum(p.stat().st_size for p in model_files(path))


def remove_model(path):
    """Removes a generated model: its folder, or its files."""
    path = Path(path)
    if path.is_dir():
        shutil.rmtree(path)
        return
    for p in model_files(path) + [path]:
        p.unlink(missing_ok=True)


# ---- child: one model ----------------------------------------------------------------------------

def _status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _trim_heap():
    """Gives the memory the converter keeps between conversions back to the system: its pool of
    buffers and the free memory of the C heap (glibc; a no-op elsewhere)."""
    from lumeta_oxa import _core
    _core.release_buffers()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak():
    """Resets VmHWM to the current resident size (Linux 4.0+); False when not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class _TimedDriver:
    """Stands in for the driver inside the exporter, timing its optimize()."""

    def __init__(self, driver):
        self._driver = driver
        self.optimize_seconds = 0.0

    def __getattr__(self, name):
        return getattr(self._driver, name)

    def optimize(self):
        t0 = time.perf_counter()
        self._driver.optimize()
        self.optimize_seconds += time.perf_counter() - t0


def _floor(path, size):
    """Read into one preallocated buffer and copy once into another: the least any conversion of
    the model's files must pay."""
    src, dst = bytearray(size), bytearray(size)
    src[:] = b"\x01" * size   # touch every page beforehand
    dst[:] = src
    view = memoryview(src)
    best = math.inf
    for _ in range(9):
        t0 = time.perf_counter()
        at = 0
        for file in model_files(path):
            with open(file, "rb", buffering=0) as f:
                at += f.readinto(view[at:])
        dst[:] = src
        best = min(best, time.perf_counter() - t0)
    return best


# Pass groups of the per-stage table, each named by its first pass in pipeline order.
PASS_GROUPS = [
    ("folds", "const_unary_binary_optimization"),
    ("layout", "pow_to_mult_optimization"),
    ("quantise", "force_activations_to_uint8"),
]


class _StageTimer:
    """Times each pass of one driver: every pass method is stood in for by a timed call of the
    same method (the driver runs a callable set on the object under a pass's name)."""

    def __init__(self, driver, optimizer):
        self.seconds = {}
        cls = optimizer.LumetaOptimizer
        for name in PIPELINE:
            method = getattr(cls, name, None)
            if method is None:
                continue
            def timed(method=method, name=name):
                t0 = time.perf_counter()
                method(driver)
                self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - t0
            driver.__dict__[name] = timed

    def groups(self, order):
        out = {g: 0.0 for g, _ in PASS_GROUPS}
        starts = {first: g for g, first in PASS_GROUPS}
        group = PASS_GROUPS[0][0]
        for name in order:
            group = starts.get(name, group)
            out[group] += self.seconds.get(name, 0.0)
        return out


def child_main(path, runs, stages):
    from lumeta_oxa import optimizer, packforge
    path = Path(path)
    size = model_size(path)
    result = {"size": size}
    for file in model_files(path):   # into the page cache, as for every timed read below
        file.read_bytes()
    # One conversion of the model itself first, so that the code pages of the converter it runs
    # through and the interpreter's lazy set-up do not count as the model's memory; what that
    # conversion freed (and the converter kept) then goes back to the system, so that the
    # measured one maps its memory anew rather than reusing it.
    try:
        _convert(path, optimizer, packforge)
    except Exception:
        pass  # reported by the measured conversion
    gc.collect()
    _trim_heap()
    try:
        result["peak_reset"] = _reset_peak()
        base = _status_kb("VmRSS")
        result["output_size"] = _convert(path, optimizer, packforge, result)
        result["rss_before"] = base
        result["peak_rss"] = _status_kb("VmHWM")
        totals, from_bytes, reads = [], [], []
        as_bytes = path.suffix == ".tflite"   # bytes given as the model are read as TFLite
        for _ in range(runs):
            gc.collect()
            t0 = time.perf_counter()
            _convert(path, optimizer, packforge)
            totals.append(time.perf_counter() - t0)
            if not as_bytes:
                continue
            gc.collect()
            t0 = time.perf_counter()
            data = path.read_bytes()
            t1 = time.perf_counter()
            _convert(data, optimizer, packforge)
            t2 = time.perf_counter()
            del data
            reads.append(t1 - t0)
            from_bytes.append(t2 - t1)
        result["total"] = min(totals)
        if as_bytes:
            result["from_bytes"] = min(from_bytes)
            result["read"] = min(reads)
        if stages:
            per = [_convert_stages(path, optimizer, packforge) for _ in range(runs)]
            result["stages"] = {k: min(p[k] for p in per) for k in per[0]}
    except Exception as e:  # the model does not convert: report why
        msg = str(e).strip().splitlines()
        result["error"] = f"{type(e).__name__}: {msg[0] if msg else ''}"
    result["floor"] = _floor(path, size)
    return result


def _convert(source, optimizer, packforge, held=None):
    """One conversion of a model given by its path or its bytes. With `held` (a dict), what the
    conversion charged to its memory budget goes under "charged" (the file's charge, given back
    when the export ends, aside)."""
    with contextlib.redirect_stdout(io.StringIO()):
        driver = optimizer.LumetaOptimizer(source if isinstance(source, bytes) else str(source))
        data = packforge.LumetaExporter(driver, "bench").run()
    if held is not None:
        budget = optimizer._value_budgets.get(driver)
        if budget is not None:
            held["charged"] = budget.size - budget.left
    return len(data)


def _convert_stages(path, optimizer, packforge):
    """One conversion cut into stages. read = what the importer does first to get the bytes:
    map each file of MAP_FROM bytes or more (all its pages at once) or read a smaller one into a
    new buffer; import = the driver's construction less that read; each pass group; plan = the memory
    plan of the optimised graph, taken once more on its own; write = the export less the passes
    and the plan."""
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        for file in model_files(path):
            with open(file, "rb") as f:
                if file.stat().st_size >= MAP_FROM:
                    mmap.mmap(f.fileno(), 0, flags=mmap.MAP_PRIVATE | getattr(mmap, "MAP_POPULATE", 0),
                              prot=mmap.PROT_READ).close()
                else:
                    f.read()
        read = time.perf_counter() - t0
        t0 = time.perf_counter()
        driver = optimizer.LumetaOptimizer(str(path))
        construct = time.perf_counter() - t0
        timer = _StageTimer(driver, optimizer)
        ex = packforge.LumetaExporter(driver, "bench")
        t0 = time.perf_counter()
        ex.run()
        export = time.perf_counter() - t0
        t0 = time.perf_counter()
        ex.memory_map(driver.dz_nx_graph, 1024, True, None, [])
        plan = time.perf_counter() - t0
    groups = timer.groups(PIPELINE)
    passes = sum(timer.seconds.values())
    out = {"read": read, "import": max(construct - read, 0.0)}
    out.update(groups)
    out["plan"] = plan
    out["write"] = max(export - passes - plan, 0.0)
    return out


# The importer maps model files of this size or more (kMapFrom in src/oxa/import/model_file.h).
MAP_FROM = 16 << 20

# The passes in the order the pipeline runs them.
PIPELINE = """const_unary_binary_optimization scale_zero_to_list shared_filter_split_optimization
shared_bias_split_optimization conv_add_zero_bias prelu_to_relu_optimization relu6_optimization
rsqrt_eps_optimization matmul_batchnorm_folding_optimization conv_mul_fold_optimization
conv_add_bias_optimization conv_batchnorm_folding_optimization panel_shuffle_optimization
conv_activation_folding_optimization transpose_conv_rotation_optimization
batchnorm_removal_optimization conv_padding_slice_optimization matmul_add_optimization
matmul_add_zero_bias matmul_activation_folding_optimization pow_to_mult_optimization
squish_constants_optimization linear_to_dense_optimization mean_reduce_to_avg_pool_optimization
concat_to_resize_optimization_form1 concat_to_resize_optimization_form2
replace_transpose_reshape_optimization remove_additional_reshape_optimization quantize_pool
fold_padding_optimization concat_n_split_optimization force_activations_to_uint8
sigmoid_expansion_optimization quantize_dequant_ops_optimization
adjust_transpose_conv_filter_datatype adjust_input_type adjust_output_type to_tensor_quant
to_channel_quant clean_zero_point""".split()


def oneshot_child_main(path):
    """One conversion of the model in this new process, its modules imported beforehand."""
    from lumeta_oxa import flatlift, irlift, optimizer, packforge, textlift  # noqa: F401 (imported, not timed)
    t0 = time.perf_counter()
    try:
        _convert(Path(path), optimizer, packforge)
    except Exception as e:
        return {"error": f"{type(e).__name__}: {e}"}
    return {"oneshot": time.perf_counter() - t0}


def fair_floor_child_main(path):
    """The model's files read into fresh memory and copied once into fresh memory, in this new
    process."""
    t0 = time.perf_counter()
    copies = []
    for file in model_files(path):
        with open(file, "rb", buffering=0) as f:
            copies.append(bytearray(f.read()))
    elapsed = time.perf_counter() - t0
    del copies
    return {"fair_floor": elapsed}


def armnn_child_main(path, runs):
    """Arm NN's TFLite parser on the same file: parse + optimise for CpuRef, minimum of runs."""
    import pyarmnn as ann
    runtime = ann.IRuntime(ann.CreationOptions())
    best = math.inf
    for _ in range(runs + 1):   # the first one warms up
        t0 = time.perf_counter()
        parser = ann.ITfLiteParser()
        network = parser.CreateNetworkFromBinaryFile(str(path))
        ann.Optimize(network, [ann.BackendId("CpuRef")], runtime.GetDeviceSpec(), ann.OptimizerOptions())
        best = min(best, time.perf_counter() - t0)
        del network, parser
    return {"armnn": best}


# ---- generated large models ----------------------------------------------------------------------

def _builder():
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from tflite_builder import ModelBuilder
    return ModelBuilder


def weighted_model(weight_bytes, seed=0):
    """TFLite bytes with about weight_bytes of float32 weights, half in 3x3 convolutions (256 ->
    256 channels on an 8x8 map), half in fully connected layers (1024 -> 1024); two chains, two
    inputs, two outputs."""
    import numpy as np
    rng = np.random.default_rng(seed)
    C, K = 256, 1024
    n_conv = max(1, round(weight_bytes / 2 / (9 * C * C * 4)))
    n_fc = max(1, round(weight_bytes / 2 / (K * K * 4)))
    b = _builder()()

    def weights(shape):
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(0.01)

    x = b.add_tensor("x", [1, 8, 8, C])
    for i in range(n_conv):
        w = b.add_tensor(f"conv{i}/w", [C, 3, 3, C], data=weights([C, 3, 3, C]))
        bias = b.add_tensor(f"conv{i}/b", [C], data=weights([C]))
        y = b.add_tensor(f"conv{i}/y", [1, 8, 8, C])
        b.add_operator("CONV_2D", [x if i == 0 else prev, w, bias], [y], options=("Conv2DOptions", {
            "Padding": 0, "StrideH": 1, "StrideW": 1, "FusedActivationFunction": 1}))
        prev = y
    conv_out = prev
    z = b.add_tensor("z", [1, K])
    for i in range(n_fc):
        w = b.add_tensor(f"fc{i}/w", [K, K], data=weights([K, K]))
        bias = b.add_tensor(f"fc{i}/b", [K], data=weights([K]))
        y = b.add_tensor(f"fc{i}/y", [1, K])
        b.add_operator("FULLY_CONNECTED", [z if i == 0 else prev, w, bias], [y], options=(
            "FullyConnectedOptions", {"FusedActivationFunction": 1}))
        prev = y
    b.inputs, b.outputs = [x, z], [conv_out, prev]
    return b.build()


def many_ops_model(n_ops):
    """TFLite bytes of a chain of n_ops small operators: ADD of a [1, 16] constant, then RELU, in
    turn."""
    import numpy as np
    b = _builder()()
    prev = b.add_tensor("x", [1, 16])
    x = prev
    for i in range(n_ops):
        y = b.add_tensor(f"op{i}", [1, 16])
        if i % 2 == 0:
            c = b.add_tensor(f"op{i}/c", [1, 16], data=np.full([1, 16], i, np.float32))
            b.add_operator("ADD", [prev, c], [y], options=("AddOptions", {"FusedActivationFunction": 0}))
        else:
            b.add_operator("RELU", [prev], [y])
        prev = y
    b.inputs, b.outputs = [x], [prev]
    return b.build()


def _conv_chain(weight_bytes, seed):
    """The weights of a chain of 3x3 convolutions, 128 -> 128 channels, with a bias each: about
    weight_bytes of float32 values, as [H, W, in, out] filters."""
    import numpy as np
    rng = np.random.default_rng(seed)
    C = 128
    n = max(1, round(weight_bytes / (9 * C * C * 4)))
    return [(rng.standard_normal([3, 3, C, C], dtype=np.float32) * np.float32(0.01),
             rng.standard_normal([C], dtype=np.float32) * np.float32(0.01)) for _ in range(n)]


def write_nnef_model(folder, weight_bytes, seed=0):
    """An NNEF folder: graph.nnef and one tensor file per filter and bias, a chain of padded 3x3
    convolutions with relu on a [1, 128, 16, 16] input."""
    import numpy as np
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from test_textlift import dat_bytes
    folder.mkdir()
    chain = _conv_chain(weight_bytes, seed)
    lines, prev = ["x = external(shape = [1, 128, 16, 16]);"], "x"
    for i, (w, b) in enumerate(chain):
        w = np.ascontiguousarray(w.transpose(3, 2, 0, 1))   # [out, in, H, W]
        (folder / f"w{i}.dat").write_bytes(dat_bytes(w))
        (folder / f"b{i}.dat").write_bytes(dat_bytes(b.reshape(1, -1)))
        out = "y" if i == len(chain) - 1 else f"r{i}"
        lines += [f"w{i} = variable(shape = {list(w.shape)}, label = 'w{i}');",
                  f"b{i} = variable(shape = [1, {b.size}], label = 'b{i}');",
                  f"c{i} = conv({prev}, w{i}, b{i}, padding = [(1, 1), (1, 1)]);",
                  f"{out} = relu(c{i});"]
        prev = out
    body = "\n  ".join(lines)
    (folder / "graph.nnef").write_text(f"version 1.0;\ngraph g(x) -> (y)\n{{\n  {body}\n}}\n")


def write_mmdnn_model(prefix, weight_bytes, seed=0):
    """An MMdnn IR graph <prefix>.pb with its weights <prefix>.npy: a chain of padded 3x3
    convolutions with relu on a [1, 16, 16, 128] input."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from ir_builder import IR
    ir, weights, prev = IR(), {}, "x"
    shape = [-1, 16, 16, 128]
    ir.node("x", "DataInput", shape=shape)
    for i, (w, b) in enumerate(_conv_chain(weight_bytes, seed)):
        ir.node(f"conv{i}", "Conv", [prev], shape=shape, strides=[1, 1, 1, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0],
                kernel_shape=list(w.shape), use_bias=True)
        ir.node(f"relu{i}", "Relu", [f"conv{i}"], shape=shape)
        weights[f"conv{i}"] = {"weights": w, "bias": b}
        prev = f"relu{i}"
    ir.write(prefix, weights)


def write_onnx_chain(path, n_nodes, shared_constant):
    """An ONNX chain of n_nodes: Relus on [1, 4] data, or (shared_constant) a Conv and then Adds
    and Muls in turn that each read one constant [4, 8, 1], around each of which the layout
    clean-up adds a transpose to NHWC before and one back after, and which read one NHWC form of
    the constant."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper
    inits = []
    if shared_constant:
        out = [f"t{i + 1}" for i in range(n_nodes - 2)] + ["y"]
        nodes = [helper.make_node("Conv", ["x", "w"], ["t0"])]
        nodes += [helper.make_node("Add" if i % 2 == 0 else "Mul", [f"t{i}", "c"], [out[i]]) for i in range(n_nodes - 1)]
        shape = [1, 1, 8, 1]
        inits = [numpy_helper.from_array(np.ones([4, 1, 1, 1], np.float32), "w"),
                 numpy_helper.from_array(np.ones([4, 8, 1], np.float32), "c")]
    else:
        out = [f"t{i + 1}" for i in range(n_nodes - 1)] + ["y"]
        nodes = [helper.make_node("Relu", ["x" if i == 0 else f"t{i}"], [out[i]]) for i in range(n_nodes)]
        shape = [1, 4]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    path.write_bytes(helper.make_model(graph).SerializeToString())


def _file(make):
    return lambda path: path.write_bytes(make())


# Generated models: (name, writer of the model at a path). An NNEF model is a folder, an MMdnn IR
# model the prefix of its files.
LARGE_MODELS = [
    ("generated/weights_50MB.tflite", _file(lambda: weighted_model(50 * 10**6))),
    ("generated/weights_500MB.tflite", _file(lambda: weighted_model(500 * 10**6))),
    ("generated/ops_20000.tflite", _file(lambda: many_ops_model(20000))),
    ("generated/weights_20MB_nnef", lambda path: write_nnef_model(path, 20 * 10**6)),
    ("generated/weights_20MB_mmdnn", lambda path: write_mmdnn_model(path, 20 * 10**6)),
    ("generated/onnx_relu_40000.onnx", lambda path: write_onnx_chain(path, 40000, False)),
    ("generated/onnx_shared_constant_20000.onnx", lambda path: write_onnx_chain(path, 20000, True)),
]


# ---- parent ------------------------------------------------------------------------------------

def _child(args):
    p = subprocess.run([sys.executable, __file__] + args, capture_output=True, text=True)
    lines = p.stdout.strip().splitlines()
    if p.returncode != 0 or not lines:
        err = (p.stderr.strip().splitlines() or [f"exit code {p.returncode}"])[-1]
        return {"error": f"child failed ({p.returncode}): {err}"}
    return json.loads(lines[-1])


def run_child(path, runs, stages):
    r = _child(["--child", str(path), "--runs", str(runs)] + (["--stages"] if stages else []))
    r.setdefault("size", model_size(path))
    return r


def run_oneshot(path, runs):
    """The fastest of `runs` one-shot conversions, each in a new process, and the fastest of as
    many fair floors; (None, None) when the model does not convert."""
    shots, floors = [], []
    for _ in range(runs):
        r = _child(["--oneshot-child", str(path)])
        if "oneshot" not in r:
            return None, None
        shots.append(r["oneshot"])
        floors.append(_child(["--fair-floor-child", str(path)])["fair_floor"])
    return min(shots), min(floors)


def run_armnn(path, runs):
    """Arm NN's parse + optimise of the file, or None when pyarmnn is missing or refuses it."""
    r = _child(["--armnn-child", str(path), "--runs", str(runs)])
    return r.get("armnn")


def fmt_ms(s):
    return "-" if s is None else f"{s * 1e3:.2f}" if s < 10 else f"{s * 1e3:.0f}"


def fmt_size(n):
    return f"{n / MB:.1f}M" if n >= MB else f"{n / 1024:.1f}K"


def machine():
    """What the cost of mapping files and giving pages back depends on: the kernel, the page size
    and the transparent-huge-page setting (the bracketed choice), with the CPU count."""
    try:
        thp = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().split("[")[1].split("]")[0]
    except (OSError, IndexError):
        thp = "-"
    return {"kernel": os.uname().release, "page_size": os.sysconf("SC_PAGE_SIZE"), "thp": thp,
            "cpus": os.cpu_count()}


def print_table(table):
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for j, row in enumerate(table):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:-1], widths[1:-1])] + [row[-1]]
        print("  ".join(cells).rstrip())
        if j == 0:
            print("  ".join("-" * w for w in widths[:-1]) + "  ----")


def print_models_table(rows):
    head = ["model", "size", "floor ms", "total ms", "x floor", "Arm NN ms", "x floor", "bytes ms",
            "read ms", "path/bytes", "peak RSS", "peak/size", "1-shot ms", "fair ms", "x fair", "targets"]
    table = [head]
    for r in rows:
        if "error" in r:
            table.append([r["name"], fmt_size(r["size"]), fmt_ms(r.get("floor"))] + [""] * 12 +
                         ["FAILED " + r["error"]])
            continue
        arm, shot, fair = r.get("armnn"), r.get("oneshot"), r.get("fair_floor")
        table.append([r["name"], fmt_size(r["size"]), fmt_ms(r["floor"]), fmt_ms(r["total"]),
                      f"{r['total_ratio']:.1f}", fmt_ms(arm), "-" if arm is None else f"{arm / r['floor']:.1f}",
                      fmt_ms(r.get("from_bytes")), fmt_ms(r.get("read")),
                      "-" if r["path_ratio"] is None else f"{r['path_ratio']:.2f}",
                      fmt_size(r["peak_delta"]), f"{r['peak_ratio']:.2f}", fmt_ms(shot), fmt_ms(fair),
                      "-" if shot is None or not fair else f"{shot / fair:.2f}", ", ".join(r["verdict"])])
    print_table(table)


# Targets: a path costs at most PATH_RATIO times the same bytes passed in plus their read; a model
# of 1 MB or more converts within FLOOR_RATIO times the copy floor (the generated weight models
# within WEIGHTS_FLOOR_RATIO) and ahead of Arm NN; large weights take at most PEAK_RATIO times the
# model at the peak; per operator on the chain, at most OP_SECONDS and OP_BYTES.
PATH_RATIO, FLOOR_RATIO, WEIGHTS_FLOOR_RATIO, PEAK_RATIO = 1.1, 10, 8, 2.1
OP_SECONDS, OP_BYTES = 2.6e-6, 1500


def verdicts(r):
    """The targets a row is held to: at 1 MB or more, the path against the bytes, and (but the
    operator chain) within FLOOR_RATIO times the floor and ahead of Arm NN; generated weight
    models, the peak. The operator chain is held to its per-operator targets instead
    (print_per_operator)."""
    out = []
    if r["size"] >= MB and r["path_ratio"] is not None:
        out.append("path " + ("met" if r["path_ratio"] <= PATH_RATIO else "MISSED"))
    if r["size"] >= MB and not r["name"].startswith("generated/ops_"):
        ratio = WEIGHTS_FLOOR_RATIO if r["name"].startswith("generated/weights") else FLOOR_RATIO
        out.append(f"{ratio}x " + ("met" if r["total_ratio"] <= ratio else "MISSED"))
        if r.get("armnn") is not None:
            out.append("vs Arm NN " + ("met" if r["total"] < r["armnn"] else "MISSED"))
    if r["name"].startswith("generated/weights"):
        out.append(f"{PEAK_RATIO}x memory " + ("met" if r["peak_ratio"] <= PEAK_RATIO else "MISSED"))
    return out


def print_stages_table(rows):
    rows = [r for r in rows if "stages" in r]
    if not rows:
        return
    keys = list(rows[0]["stages"])
    table = [["model"] + [f"{k} ms" for k in keys] + ["largest"]]
    for r in rows:
        st = r["stages"]
        table.append([r["name"]] + [fmt_ms(st[k]) for k in keys] + [max(st, key=st.get)])
    print_table(table)


def print_per_operator(rows, n_ops):
    for r in rows:
        if r["name"] != f"generated/ops_{n_ops}.tflite" or "error" in r:
            continue
        t, m = r["total"] / n_ops, r["peak_delta"] / n_ops
        print(f"Per operator on the {n_ops:,}-operator chain: {t * 1e6:.2f} us (target {OP_SECONDS * 1e6:g}: "
              f"{'met' if t <= OP_SECONDS else 'MISSED'}), {m:.0f} bytes of peak memory (target {OP_BYTES}: "
              f"{'met' if m <= OP_BYTES else 'MISSED'}).")


def print_per_node(rows):
    """The peak memory of the generated ONNX chains per node of the model, against what their
    conversion charged to its budget per node (the file aside): the figures the budget's per-node
    charges (core/budget.h) are set from."""
    for r in rows:
        name = r["name"]
        if not name.startswith("generated/onnx_") or "error" in r:
            continue
        n = int(name.rsplit("_", 1)[1].split(".")[0])
        charged = r.get("charged")
        print(f"Per node of {name}: {r['peak_delta'] / n:.0f} bytes of peak memory, "
              f"{'-' if charged is None else f'{charged / n:.0f}'} bytes charged to the budget (the file aside).")


def graph_bench(exe, min_time, repetitions):
    """Runs the Google Benchmark cases; returns {case: {n: median seconds}} and the raw JSON."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(exe), f"--benchmark_min_time={min_time}",
                        f"--benchmark_repetitions={repetitions}", "--benchmark_format=console",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        raw = json.load(open(out.name))
    cases = {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in raw["benchmarks"]:
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        if repetitions <= 1 and b.get("run_type") != "iteration":
            continue
        name, n = b["run_name"].rsplit("/", 1)
        cases.setdefault(name, {})[int(n)] = b["real_time"] * scale[b["time_unit"]]
    return cases, raw


def print_graph_table(cases):
    sizes = sorted({n for c in cases.values() for n in c})
    head = ["graph operation"] + [f"n={n:,}" for n in sizes]
    steps = list(zip(sizes, sizes[1:]))
    head += [f"x{b // a} n: grows" for a, b in steps] + ["vs n log n"]
    table = [head]
    for name, t in cases.items():
        row = [name] + [f"{t[n] * 1e3:.3f} ms" if n in t else "-" for n in sizes]
        worst = []
        for a, b in steps:
            g = t[b] / t[a]
            nlogn = (b * math.log(b)) / (a * math.log(a))
            row.append(f"{g:.1f}x (n log n {nlogn:.1f}x)")
            worst.append(g / nlogn)
        row.append("MISSED: grows faster" if max(worst) > 1.25 else "met")
        table.append(row)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for j, r in enumerate(table):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if j == 0:
            print("  ".join("-" * w for w in widths))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", 9)),
                    help="timed conversions per model (minimum reported); default 9 or $BENCH_RUNS")
    ap.add_argument("--large-runs", type=int, default=None,
                    help="timed conversions per generated large model (default: --runs, at most 3)")
    ap.add_argument("--models", type=Path, default=DEFAULT_MODELS, help="directory of .tflite models")
    ap.add_argument("--only", default=None, help="only models whose path contains this text")
    ap.add_argument("--no-large", action="store_true", help="skip the generated large models")
    ap.add_argument("--no-armnn", action="store_true", help="skip the Arm NN column")
    ap.add_argument("--work-dir", type=Path, default=ROOT / "build" / "bench-models",
                    help="where the large models are generated (removed afterwards)")
    ap.add_argument("--graph-bench", type=Path, default=None, help="the graph_bench executable")
    ap.add_argument("--graph-min-time", type=float, default=0.2, help="seconds per graph case")
    ap.add_argument("--graph-repetitions", type=int, default=3,
                    help="repetitions of each graph case (median reported)")
    ap.add_argument("--results-dir", type=Path, default=ROOT / "build" / "bench-results",
                    help="where the result file goes (default build/bench-results)")
    ap.add_argument("--json", type=Path, default=None, help="result file (default <results-dir>/bench-<time>.json)")
    ap.add_argument("--oneshot-runs", type=int, default=3,
                    help="one-shot conversions (each in a new process) per model of 1 MB or more; 1 for smaller ones")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--armnn-child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--oneshot-child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--fair-floor-child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--stages", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(child_main(args.child, args.runs, args.stages)))
        return 0
    if args.armnn_child:
        print(json.dumps(armnn_child_main(args.armnn_child, args.runs)))
        return 0
    if args.oneshot_child:
        print(json.dumps(oneshot_child_main(args.oneshot_child)))
        return 0
    if args.fair_floor_child:
        print(json.dumps(fair_floor_child_main(args.fair_floor_child)))
        return 0

    large_runs = args.large_runs if args.large_runs is not None else min(args.runs, 3)
    rows = []

    def record(name, path, runs, large):
        size = model_size(path)
        r = run_child(path, runs, stages=large or size >= MB)
        r.update(name=name, large=large, runs=runs)
        if "error" not in r:
            if not args.no_armnn and path.suffix == ".tflite":
                r["armnn"] = run_armnn(path, runs)
            r["oneshot"], r["fair_floor"] = run_oneshot(path, args.oneshot_runs if large or size >= MB else 1)
            r["total_ratio"] = r["total"] / r["floor"]
            r["path_ratio"] = r["total"] / (r["from_bytes"] + r["read"]) if "from_bytes" in r else None
            r["peak_delta"] = r["peak_rss"] - r["rss_before"]
            r["peak_ratio"] = r["peak_delta"] / r["size"]
            r["verdict"] = verdicts(r)
        rows.append(r)
        status = r.get("error") or f"{r['total'] * 1e3:.1f} ms, {r['total_ratio']:.1f}x floor"
        print(f"  {name}: {status}", file=sys.stderr, flush=True)

    if args.models.is_dir():
        models = sorted(args.models.rglob("*.tflite"))
        for path in models:
            name = str(path.relative_to(args.models))
            if args.only is None or args.only in name:
                record(name, path, args.runs, False)
    else:
        print(f"bench: no model directory at {args.models}; only generated models", file=sys.stderr)

    if not args.no_large:
        args.work_dir.mkdir(parents=True, exist_ok=True)
        for name, write in LARGE_MODELS:
            if args.only is not None and args.only not in name:
                continue
            t0 = time.perf_counter()
            path = args.work_dir / Path(name).name
            try:
                write(path)
                print(f"  generated {name} ({fmt_size(model_size(path))}) in "
                      f"{time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
                record(name, path, large_runs, True)
            finally:
                remove_model(path)

    info = machine()
    print(f"\nMachine: Linux {info['kernel']}, {info['cpus']} CPUs, page size {info['page_size']} bytes, "
          f"transparent huge pages: {info['thp']}.")
    print()
    print(f"Conversion (minimum of {args.runs} runs, {large_runs} for generated models; times in ms). "
          "floor = read the model's files into a preallocated buffer + copy it once into another;")
    print("x floor = time / floor, for the whole conversion and for Arm NN's TFLite parser (parse + "
          "optimise for CpuRef) on the same file; peak RSS = VmHWM of the first conversion in a fresh")
    print("process (after one conversion of the model itself) minus the resident size before it; "
          "peak/size = that / input size;")
    print("bytes ms = the conversion of the same model from its bytes, read ms = their read "
          "(open().read()), path/bytes = total / (bytes + read);")
    print(f"1-shot ms = one conversion in a new process (fastest of {args.oneshot_runs} for models of 1 MB or "
          "more, else of 1), fair ms = the model's files read into fresh memory and copied once into fresh memory")
    print("in another new process (small pages), x fair = 1-shot / fair.")
    print()
    print_models_table(rows)
    failed = [r for r in rows if "error" in r]
    print(f"\n{len(rows) - len(failed)} converted, {len(failed)} failed.\n")
    print_per_operator(rows, 20000)
    print_per_node(rows)
    print(f"\nStages (minimum of the runs, ms): read the file (from {MAP_FROM // MB} MiB, map it with all its pages, "
          "as the importer does),\nimport (driver construction less the read), the pass groups (" +
          ", ".join(f"{g} from {first}" for g, first in PASS_GROUPS) + "),\nplan (the memory plan alone), write (the export less passes and plan).\n")
    print_stages_table(rows)

    report = {"time": time.strftime("%Y-%m-%dT%H:%M:%S"), "machine": info, "runs": args.runs,
              "large_runs": large_runs, "models": rows}
    if args.graph_bench is not None:
        if args.graph_bench.is_file():
            cases, raw = graph_bench(args.graph_bench, args.graph_min_time, args.graph_repetitions)
            print(f"\nGraph operations (Google Benchmark, median of {args.graph_repetitions} "
                  "repetitions, real time; growth per 10x nodes against n log n's):\n")
            print_graph_table(cases)
            report["graph"] = {"cases": cases, "google_benchmark": raw}
        else:
            print(f"\nbench: {args.graph_bench} not found; graph cases skipped", file=sys.stderr)

    out = args.json or args.results_dir / f"bench-{time.strftime('%Y%m%d-%H%M%S')}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1, default=str))
    print(f"\nresults: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
