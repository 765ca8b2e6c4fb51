"""One budget for every value folded during a TFLite import: small models that ask for huge folds
end in bounded memory and time. Each model is imported in a child process under resource limits,
so that a fold past the budget fails the test instead of the machine."""
import json
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tflite_builder import ModelBuilder

CHILD = textwrap.dedent("""
    import contextlib, io, json, sys
    from lumeta_oxa.flatlift import Flatlift
    out, result = io.StringIO(), {}
    try:
        with contextlib.redirect_stdout(out):
            fl = Flatlift(sys.argv[1])
            fl.run()
        result["folded"] = sorted(n for n in fl.nxgraph.nodes if "np_tensor" in fl.nxgraph.nodes[n])
    except ValueError as e:
        result["error"] = str(e)
    result["stdout"] = out.getvalue()
    # VmHWM, not ru_maxrss: the latter keeps the parent's peak across fork and exec.
    with open("/proc/self/status") as status:
        hwm = next(line for line in status if line.startswith("VmHWM:"))
    result["peak_mb"] = int(hwm.split()[1]) // 1024
    print(json.dumps(result))
""")

MEMORY = 1 << 30   # address space of the child (the interpreter and numpy take part of it)
SECONDS = 30
# Wall-clock seconds after which the child counts as hung: the CPU limit bounds its work, and on a
# machine loaded to several times its cores the wall clock runs many times past the CPU time.
HANG = 20 * SECONDS


# Under AddressSanitizer (the sanitized test run preloads it) the process reserves terabytes of
# shadow address space, so only the measured peak bounds memory there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def limit():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    resource.setrlimit(resource.RLIMIT_CPU, (SECONDS, SECONDS))


def import_in_child(tmp_path, model):
    path = tmp_path / "m.tflite"
    path.write_bytes(model)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                          preexec_fn=limit, timeout=HANG, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def fill_model(extent, count):
    """`count` FILL operators, each filling [extent] float32 from a constant shape and value."""
    b = ModelBuilder()
    shape = b.add_tensor("shape", [1], "INT32", data=np.array([extent], np.int32))
    value = b.add_tensor("value", [], data=np.array([1.5], np.float32))
    outs = []
    for k in range(count):
        outs.append(b.add_tensor(f"f{k}", [extent]))
        b.add_operator("FILL", [shape, value], [outs[-1]])
    b.outputs = outs
    return b.build()


def broadcast_add_model(extent, count):
    """`count` ADDs, each broadcasting a constant column [extent, 1] against a row [1, extent]."""
    b = ModelBuilder()
    outs = []
    for k in range(count):
        col = b.add_tensor(f"c{k}", [extent, 1], data=np.arange(extent, dtype=np.float32).reshape(extent, 1))
        row = b.add_tensor(f"r{k}", [1, extent], data=np.ones([1, extent], np.float32))
        outs.append(b.add_tensor(f"s{k}", [extent, extent]))
        b.add_operator("ADD", [col, row], [outs[-1]])
    b.outputs = outs
    return b.build()


@pytest.mark.parametrize("extent, refused", [
    (2 ** 29 - 1, "f0"),   # each fill just under the 2 GiB cap of one value
    (2 ** 24 - 2 ** 12, "f2"),   # 16 KB short of 64 MiB each: two fit in the allowance of a small
                                 # model with its nodes (of 64 MiB, the nodes' 1 KB each left no room)
])
def test_six_fills_stop_at_the_budget(tmp_path, extent, refused):
    model = fill_model(extent, 6)
    assert len(model) < 2000
    result = import_in_child(tmp_path, model)
    assert "budget" in result.get("error", ""), result
    assert f"Node {refused} cannot fill" in result["error"]
    assert result["peak_mb"] < 512


def test_broadcast_add_folded_three_times_is_left_to_the_runtime(tmp_path):
    model = broadcast_add_model(10000, 3)   # three folds of 10^8 doubles
    assert len(model) < 250_000
    result = import_in_child(tmp_path, model)
    assert "error" not in result, result
    assert not any(n.startswith("s") for n in result["folded"])
    assert result["stdout"].count("ADD") == 3
    assert result["peak_mb"] < 512


def test_the_budget_is_shared_by_all_folds(tmp_path):
    # 2800^2 doubles (63 MB) fit twice in the allowance for a small model, not three times.
    result = import_in_child(tmp_path, broadcast_add_model(2800, 3))
    assert "error" not in result, result
    assert [n for n in result["folded"] if n.startswith("s")] == ["s0", "s1"]
    assert result["stdout"].count("ADD") == 1
