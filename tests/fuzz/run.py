"""Runs every libFuzzer target of a fuzz build for a set time, from seeds made in the build tree.

    run.py --build build-fuzz --seconds 600 [--jobs 2] [--only name ...]

Seeds (made once per build tree, under <build>/fuzz/seeds/<target>): the shared TFLite models,
the ONNX backend test models of libonnx-testdata, and .oxa files the project writes from both,
with TFLite and .oxa files whose tables, vectors and buffers are shared (shared_seeds.py) and
ONNX models that once cost far more than their size (onnx_seeds.py); for the road targets each behind a zero option head (a plain import), and a copy behind a head
that runs the pipeline and the export. Small archives, an NNEF document, an MMdnn IR graph and pickled weight files
are written here for the tar, NNEF, MMdnn, weight-file and conversion targets. Delete the seeds folder to
remake them. Dictionaries are the identifier-like string literals of each reader's sources, so
that operator, attribute and keyword names reach the readers whole. New inputs a run finds
stay in <build>/fuzz/corpus/<target> for the next run; crashes go to <build>/fuzz/artifacts.

Prints one line per target: executions, coverage (edges), features and corpus size. The exit
status is 1 when a target failed (crash, leak, timeout, out of memory, or an input past the
memory bound of a target that checks one).
"""

import argparse
import concurrent.futures
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_seeds import field, varint  # noqa: E402  (beside this file)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED_MODELS = os.path.join(ROOT, "..", "shared", "models")
ONNX_TESTDATA = "/usr/share/libonnx-testdata/data"
HEAD_SIZE = 8                        # road.h kHeadSize
PLAIN_HEAD = bytes(HEAD_SIZE)
ROAD_HEAD = bytes([3]) + bytes(HEAD_SIZE - 1)   # pipeline and export
MAX_SEED = 128 * 1024                # larger models slow every mutation down
# Targets that check each input's peak heap against 4x the input + 256 MB themselves; libFuzzer's
# limits back them up. The process's own baseline (the sanitizer's quarantine of freed blocks,
# the corpus) comes on top of the bound.
BOUNDED_TARGETS = {"weight_file_fuzz"}
BOUNDED_BASELINE_MB = 512

# The sources whose string literals make each target's dictionary.
DICT_SOURCES = {
    "tflite_fuzz": ["src/oxa/tflite"],
    "onnx_fuzz": ["src/oxa/onnx"],
    "homelift_fuzz": ["src/oxa/homelift"],
    "nnef_fuzz": ["src/oxa/nnef"],
    "mmdnn_fuzz": ["src/oxa/mmdnn"],
    "weight_file_fuzz": ["src/oxa/mmdnn"],
}
EXTRA_TOKENS = {
    "tflite_fuzz": ["TFL3"],
    "homelift_fuzz": ["OXAx"],
}


def files(pattern, limit=MAX_SEED):
    found = sorted(glob.glob(pattern, recursive=True))
    return [f for f in found if os.path.isfile(f) and os.path.getsize(f) <= limit]


def tflite_models():
    return files(os.path.join(SHARED_MODELS, "tflite", "**", "*.tflite"))


def onnx_models():
    return files(os.path.join(ONNX_TESTDATA, "**", "model.onnx"))


def write_headed(dest, models):
    os.makedirs(dest, exist_ok=True)
    for i, path in enumerate(models):
        with open(path, "rb") as f:
            data = f.read()
        for tag, head in (("plain", PLAIN_HEAD), ("road", ROAD_HEAD)):
            with open(os.path.join(dest, f"{i:04d}_{tag}"), "wb") as out:
                out.write(head + data)


def write_raw(dest, models):
    os.makedirs(dest, exist_ok=True)
    for i, path in enumerate(models):
        with open(path, "rb") as f, open(os.path.join(dest, f"{i:04d}"), "wb") as out:
            out.write(f.read())


def write_shared(dest, seeds, headed=True, prefix="shared"):
    """Seeds made here (shared_seeds.py, onnx_seeds.py), after those of write_headed or write_raw."""
    os.makedirs(dest, exist_ok=True)
    for i, data in enumerate(seeds):
        for tag, head in ((("plain", PLAIN_HEAD), ("road", ROAD_HEAD)) if headed else (("raw", b""),)):
            with open(os.path.join(dest, f"{prefix}_{i:04d}_{tag}"), "wb") as out:
                out.write(head + data)


def write_tars(dest):
    """Small archives of the shapes a model archive takes: a model file in a folder, a link to
    it, a hard link, a member that climbs out, links that go round in a loop, and a deep folder."""
    import io
    import tarfile
    os.makedirs(dest, exist_ok=True)
    model = open(tflite_models()[0], "rb").read() if tflite_models() else b"TFL3"
    deep = "/".join(["d" * 33] * 120)

    def member(t, name, kind=tarfile.REGTYPE, data=b"", link=""):
        info = tarfile.TarInfo(name)
        info.type, info.linkname, info.size = kind, link, len(data)
        t.addfile(info, io.BytesIO(data) if data else None)

    shapes = [
        [("m", tarfile.DIRTYPE, b"", ""), ("m/model.tflite", tarfile.REGTYPE, model, "")],
        [("model.tflite", tarfile.REGTYPE, model, ""), ("alias.tflite", tarfile.SYMTYPE, b"", "model.tflite")],
        [("a.tflite", tarfile.REGTYPE, model, ""), ("b.tflite", tarfile.LNKTYPE, b"", "a.tflite")],
        [("../up.tflite", tarfile.REGTYPE, model, "")],
        [("self.tflite", tarfile.SYMTYPE, b"", "self.tflite"), ("x", tarfile.SYMTYPE, b"", "y"),
         ("y", tarfile.SYMTYPE, b"", "x")],
        # a model 120 folders deep (with the target's, a path longer than the system takes whole)
        # and a link beside it that climbs back; a name past the limit on depth
        [(deep + "/m", tarfile.REGTYPE, model, ""), (deep + "/u", tarfile.SYMTYPE, b"", "../" * 119 + "d" * 33)],
        [("/".join(["d"] * 129) + "/x", tarfile.REGTYPE, b"x", "")],
    ]
    for i, members in enumerate(shapes):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
            for name, kind, data, link in members:
                member(t, name, kind, data, link)
        with open(os.path.join(dest, f"{i:04d}.tar"), "wb") as out:
            out.write(buf.getvalue())


# The first byte chooses the reader in these targets (odd: document or weight file).
NNEF_SEEDS = [
    b"\x01version 1.0;\ngraph G( input ) -> ( output )\n{\n"
    b"  input = external<scalar>(shape = [1, 3, 8, 8]);\n"
    b"  filter = variable<scalar>(shape = [4, 3, 3, 3], label = 'conv/filter');\n"
    b"  conv = conv(input, filter, 0.0, padding = [(1, 1), (1, 1)]);\n"
    b"  pool = max_pool(conv, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);\n"
    b"  flat = reshape(pool, shape = [1, -1]);\n"
    b"  output = softmax(flat);\n}\n",
]


def ir_node(name, op, inputs, dims=None):
    """An MMdnn IR node (NodeDef of schema/mmdnn_ir.proto, written field by field), declaring the
    output shape `dims`."""
    shape = b"".join(field(2, varint(1 << 3) + varint(d)) for d in dims or [])   # TensorShape.dim
    attr = field(1, field(7, shape))                                               # AttrValue.list.shape
    entry = field(1, b"_output_shapes") + field(2, attr)
    return (field(1, name.encode()) + field(2, op.encode()) +
            b"".join(field(3, i.encode()) for i in inputs) + (field(4, entry) if dims else b""))


def ir_graph():
    """An MMdnn IR graph (GraphDef): an input [1, 8, 8, 3] read by a Relu, whose output a Softmax
    reads."""
    nodes = [ir_node("x", "DataInput", [], [1, 8, 8, 3]), ir_node("r", "Relu", ["x"], [1, 8, 8, 3]),
             ir_node("y", "Softmax", ["r"], [1, 8, 8, 3])]
    return b"".join(field(1, n) for n in nodes)


def ir_chain(count=6000):
    """An IR graph of `count` Relus one after the other (about 20 bytes each), which an import that
    searched the node list for each reference took quadratic time over."""
    nodes = [ir_node("x", "DataInput", [], [1, 4])]
    nodes += [ir_node("t%d" % i, "Relu", ["t%d" % (i - 1) if i else "x"]) for i in range(count)]
    return b"".join(field(1, n) for n in nodes)


def weight_files():
    """A weight file is a NumPy file holding one pickled dictionary (or that pickle alone, as
    protocol 2 writes it with its bytes encoded as text)."""
    import io
    import pickle
    import numpy as np
    weights = {"conv": {"weights": np.arange(24, dtype=np.float32).reshape(2, 3, 2, 2),
                        "bias": np.zeros(2, np.float32)},
               "fc": {"weights": np.asfortranarray(np.ones((4, 2), np.float64))}}
    buf = io.BytesIO()
    np.save(buf, np.array(weights, dtype=object), allow_pickle=True)
    return [buf.getvalue(), pickle.dumps(weights, protocol=2)]


def mmdnn_seeds():
    return [b"\x01" + w for w in weight_files()] + [b"\x00" + g for g in (ir_graph(), ir_chain())]


def write_chosen(dest, seeds, tag=""):
    os.makedirs(dest, exist_ok=True)
    for i, data in enumerate(seeds):
        with open(os.path.join(dest, f"{tag}{i:04d}"), "wb") as out:
            out.write(data)


def make_seeds(build, targets):
    seeds = os.path.join(build, "fuzz", "seeds")
    if os.path.isdir(seeds):
        for target in targets:   # a target added since: no seeds of its own
            os.makedirs(os.path.join(seeds, target), exist_ok=True)
        return seeds
    tmp = seeds + ".tmp"
    subprocess.run(["rm", "-rf", tmp], check=True)
    write_headed(os.path.join(tmp, "tflite_fuzz"), tflite_models())
    write_headed(os.path.join(tmp, "onnx_fuzz"), onnx_models())
    oxa_dir = os.path.join(tmp, "oxa_files")
    os.makedirs(oxa_dir)
    seed_oxa = os.path.join(build, "tests", "fuzz", "seed_oxa")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    if subprocess.run([seed_oxa, oxa_dir] + tflite_models() + onnx_models(), env=env,
                      stdout=subprocess.DEVNULL).returncode:
        sys.exit("seed_oxa failed")
    write_headed(os.path.join(tmp, "homelift_fuzz"), files(os.path.join(oxa_dir, "*.oxa")))
    subprocess.run(["rm", "-rf", oxa_dir], check=True)
    write_raw(os.path.join(tmp, "convert_fuzz"), tflite_models())
    # Tables, vectors and buffers referenced more than once, which no mutation makes.
    import onnx_seeds
    import shared_seeds
    write_shared(os.path.join(tmp, "tflite_fuzz"), shared_seeds.tflite_seeds())
    # ONNX models that once cost far more than their size: empty values of huge extents, scales of
    # two axes.
    write_shared(os.path.join(tmp, "onnx_fuzz"), onnx_seeds.onnx_seeds(), prefix="costly")
    write_shared(os.path.join(tmp, "convert_fuzz"), shared_seeds.tflite_seeds(), headed=False)
    # The driver's NNEF and MMdnn IR routes: a document and a graph, which it is given by path.
    write_chosen(os.path.join(tmp, "convert_fuzz"), [NNEF_SEEDS[0][1:], ir_graph()], tag="route_")
    write_shared(os.path.join(tmp, "homelift_fuzz"), shared_seeds.oxa_seeds())
    write_tars(os.path.join(tmp, "tar_fuzz"))
    write_chosen(os.path.join(tmp, "nnef_fuzz"), NNEF_SEEDS)
    write_chosen(os.path.join(tmp, "mmdnn_fuzz"), mmdnn_seeds())
    write_chosen(os.path.join(tmp, "weight_file_fuzz"), weight_files())
    for target in targets:
        os.makedirs(os.path.join(tmp, target), exist_ok=True)
    os.rename(tmp, seeds)
    return seeds


def make_dict(build, target):
    tokens = set(EXTRA_TOKENS.get(target, []))
    for folder in DICT_SOURCES.get(target, []):
        for src in glob.glob(os.path.join(ROOT, folder, "*.[ch]*")):
            with open(src, encoding="utf-8", errors="replace") as f:
                tokens.update(re.findall(r'"([A-Za-z_][A-Za-z0-9_.]{1,40})"', f.read()))
    if not tokens:
        return None
    path = os.path.join(build, "fuzz", f"{target}.dict")
    with open(path, "w") as f:
        for t in sorted(tokens):
            f.write(f'"{t}"\n')
    return path


def memory_options(target):
    """Targets that bound the memory an input may take: no single allocation may pass the bound
    for the longest input, nor may the process (its own baseline added) use more."""
    if target not in BOUNDED_TARGETS:
        return ["-rss_limit_mb=4096"]
    bound_mb = (4 * (MAX_SEED + HEAD_SIZE) >> 20) + 1 + 256
    return [f"-malloc_limit_mb={bound_mb}", f"-rss_limit_mb={bound_mb + BOUNDED_BASELINE_MB}"]


def run_target(build, seeds, binary, seconds):
    target = os.path.basename(binary)
    corpus = os.path.join(build, "fuzz", "corpus", target)
    artifacts = os.path.join(build, "fuzz", "artifacts", target) + os.sep
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    cmd = [binary, corpus, os.path.join(seeds, target),
           f"-max_total_time={seconds}", "-timeout=30", *memory_options(target),
           "-max_len=" + str(MAX_SEED + HEAD_SIZE), "-print_final_stats=1",
           "-artifact_prefix=" + artifacts]
    d = make_dict(build, target)
    if d:
        cmd.append("-dict=" + d)
    log_path = os.path.join(build, "fuzz", target + ".log")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    with open(log_path, "w") as log:
        rc = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT, env=env).returncode
    with open(log_path, errors="replace") as f:
        text = f.read()
    execs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
    cov = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)", text)
    c, ft, corp = cov[-1] if cov else ("?", "?", "?")
    status = "ok" if rc == 0 else f"FAILED (exit {rc}, see {log_path})"
    return rc, (f"{target:16} execs {execs[-1] if execs else '?':>9}  cov {c:>6}  ft {ft:>7}  "
                f"corpus {corp:>5}  {status}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-fuzz")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    binaries = sorted(glob.glob(os.path.join(build, "tests", "fuzz", "*_fuzz")))
    if args.only:
        binaries = [b for b in binaries if os.path.basename(b) in args.only]
    if not binaries:
        sys.exit(f"no fuzz targets in {build}/tests/fuzz")
    seeds = make_seeds(build, [os.path.basename(b) for b in binaries])
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for rc, line in pool.map(lambda b: run_target(build, seeds, b, args.seconds), binaries):
            print(line, flush=True)
            failed |= rc != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
