"""Conversion benchmarks: every TFLite model under <shared>/models/tflite and three generated large
models, converted end to end (import, optimise, export) against the copy floor of each file, and
the Google Benchmark cases of the graph operations.

    PYTHONPATH=build/python /usr/bin/python3 bench/run.py [--runs 5] [--graph-bench build/bench/graph_bench]

Each model is converted in a fresh child process: after one conversion of a two-operator
model (so that code pages and lazy set-up are not counted), the first conversion of the model gives
the peak resident memory (VmHWM minus the resident size just before it), the next --runs conversions give
the median time of each stage. The copy floor is the median time to read the file and copy its
bytes once in memory. Results: a plain table on stdout and bench/results/bench-<time>.json.
The large models are generated into a temporary directory and removed afterwards.
"""
import argparse
import contextlib
import gc
import io
import json
import math
import os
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


# ---- child: one model ----------------------------------------------------------------------------

def _status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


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


def _floor(path):
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        data = f.read()
    copy = bytearray(data)
    seconds = time.perf_counter() - t0
    del data, copy
    return seconds


def child_main(path, runs):
    from lumeta_oxa import optimizer, packforge
    path = Path(path)
    result = {"size": path.stat().st_size}
    with open(path, "rb") as f:   # into the page cache, as for every timed read below
        f.read()
    # One conversion of a two-operator model first, so that the code pages of the converter and
    # the interpreter's lazy set-up do not count as the model's memory.
    with contextlib.redirect_stdout(io.StringIO()):
        packforge.LumetaExporter(optimizer.LumetaOptimizer(many_ops_model(2)), "warm").run()
    gc.collect()
    try:
        result["peak_reset"] = _reset_peak()
        base = _status_kb("VmRSS")
        stages = _convert_stages(path, optimizer, packforge)
        result["rss_before"] = base
        result["peak_rss"] = _status_kb("VmHWM")
        result["output_size"] = stages[3]
        times = []
        for _ in range(runs):
            gc.collect()
            times.append(_convert_stages(path, optimizer, packforge)[:3])
        result["import"], result["optimise"], result["export"] = (
            statistics.median(t[i] for t in times) for i in range(3))
        result["total"] = statistics.median(sum(t) for t in times)
    except Exception as e:  # the model does not convert: report why
        msg = str(e).strip().splitlines()
        result["error"] = f"{type(e).__name__}: {msg[0] if msg else ''}"
    result["floor"] = statistics.median(_floor(path) for _ in range(max(runs, 3)))
    return result


def _convert_stages(path, optimizer, packforge):
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        driver = optimizer.LumetaOptimizer(str(path))
        t1 = time.perf_counter()
        timed = _TimedDriver(driver)
        data = packforge.LumetaExporter(timed, "bench").run()
        t2 = time.perf_counter()
    size = len(data)
    opt = timed.optimize_seconds
    del data, driver, timed
    return t1 - t0, opt, t2 - t1 - opt, size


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


LARGE_MODELS = [
    ("generated/weights_50MB.tflite", lambda: weighted_model(50 * 10**6)),
    ("generated/weights_500MB.tflite", lambda: weighted_model(500 * 10**6)),
    ("generated/ops_20000.tflite", lambda: many_ops_model(20000)),
]


# ---- parent ------------------------------------------------------------------------------------

def run_child(path, runs):
    cmd = [sys.executable, __file__, "--child", str(path), "--runs", str(runs)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    lines = p.stdout.strip().splitlines()
    if p.returncode != 0 or not lines:
        err = (p.stderr.strip().splitlines() or [f"exit code {p.returncode}"])[-1]
        return {"size": Path(path).stat().st_size, "error": f"child failed ({p.returncode}): {err}"}
    return json.loads(lines[-1])


def fmt_ms(s):
    return "-" if s is None else f"{s * 1e3:.2f}" if s < 10 else f"{s * 1e3:.0f}"


def fmt_size(n):
    return f"{n / MB:.1f}M" if n >= MB else f"{n / 1024:.1f}K"


def print_models_table(rows):
    head = ["model", "size", "floor ms", "import", "optimise", "export", "total ms", "x floor",
            "peak RSS", "peak/size", "note"]
    table = [head]
    for r in rows:
        if "error" in r:
            table.append([r["name"], fmt_size(r["size"]), fmt_ms(r.get("floor")), "", "", "", "", "",
                          "", "", "FAILED " + r["error"]])
            continue
        note = []
        if r["large"] and r["total_ratio"] > 3:
            note.append("time > 3x floor")
        if r["large"] and r["peak_ratio"] > 3:
            note.append("memory > 3x size")
        table.append([r["name"], fmt_size(r["size"]), fmt_ms(r["floor"]), fmt_ms(r["import"]),
                      fmt_ms(r["optimise"]), fmt_ms(r["export"]), fmt_ms(r["total"]),
                      f"{r['total_ratio']:.1f}", fmt_size(r["peak_delta"]),
                      f"{r['peak_ratio']:.2f}", ", ".join(note)])
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for j, row in enumerate(table):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:-1], widths[1:-1])] + [row[-1]]
        print("  ".join(cells).rstrip())
        if j == 0:
            print("  ".join("-" * w for w in widths[:-1]) + "  ----")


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
        row.append("faster than n log n" if max(worst) > 1.25 else "within")
        table.append(row)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for j, r in enumerate(table):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if j == 0:
            print("  ".join("-" * w for w in widths))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", 5)),
                    help="timed conversions per model (median reported); default 5 or $BENCH_RUNS")
    ap.add_argument("--large-runs", type=int, default=None,
                    help="timed conversions per generated large model (default: --runs, at most 3)")
    ap.add_argument("--models", type=Path, default=DEFAULT_MODELS, help="directory of .tflite models")
    ap.add_argument("--only", default=None, help="only models whose path contains this text")
    ap.add_argument("--no-large", action="store_true", help="skip the generated large models")
    ap.add_argument("--graph-bench", type=Path, default=None, help="the graph_bench executable")
    ap.add_argument("--graph-min-time", type=float, default=0.2, help="seconds per graph case")
    ap.add_argument("--graph-repetitions", type=int, default=3,
                    help="repetitions of each graph case (median reported)")
    ap.add_argument("--json", type=Path, default=None, help="result file (default bench/results/…)")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(child_main(args.child, args.runs)))
        return 0

    large_runs = args.large_runs if args.large_runs is not None else min(args.runs, 3)
    rows = []

    def record(name, path, runs, large):
        r = run_child(path, runs)
        r.update(name=name, large=large, runs=runs)
        if "error" not in r:
            r["total_ratio"] = r["total"] / r["floor"]
            r["peak_delta"] = r["peak_rss"] - r["rss_before"]
            r["peak_ratio"] = r["peak_delta"] / r["size"]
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
        with tempfile.TemporaryDirectory(prefix="oxa-bench-") as tmp:
            for name, make in LARGE_MODELS:
                if args.only is not None and args.only not in name:
                    continue
                t0 = time.perf_counter()
                path = Path(tmp) / Path(name).name
                path.write_bytes(make())
                print(f"  generated {name} ({fmt_size(path.stat().st_size)}) in "
                      f"{time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
                record(name, path, large_runs, True)
                path.unlink()

    print()
    print(f"Conversion (median of {args.runs} runs, {large_runs} for generated models; times in ms). "
          "floor = read the file + copy its bytes once; x floor = total / floor;")
    print("peak RSS = VmHWM of the first conversion in a fresh process (after one of a "
          "two-operator model) minus the resident size before it; peak/size = that / input size.")
    print()
    print_models_table(rows)
    failed = [r for r in rows if "error" in r]
    print(f"\n{len(rows) - len(failed)} converted, {len(failed)} failed.")

    report = {"time": time.strftime("%Y-%m-%dT%H:%M:%S"), "runs": args.runs, "large_runs": large_runs,
              "models": rows}
    if args.graph_bench is not None:
        if args.graph_bench.is_file():
            cases, raw = graph_bench(args.graph_bench, args.graph_min_time, args.graph_repetitions)
            print(f"\nGraph operations (Google Benchmark, median of {args.graph_repetitions} "
                  "repetitions, real time; growth per 10x nodes against n log n's):\n")
            print_graph_table(cases)
            report["graph"] = {"cases": cases, "google_benchmark": raw}
        else:
            print(f"\nbench: {args.graph_bench} not found; graph cases skipped", file=sys.stderr)

    out = args.json or HERE / "results" / f"bench-{time.strftime('%Y%m%d-%H%M%S')}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1, default=str))
    print(f"\nresults: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
