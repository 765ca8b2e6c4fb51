"""The MMdnn weight reader's memory is bounded by its input: a weight file padded with opcodes
that make and drop objects, or that stack marks, is read in a child process under an
address-space and CPU limit, and its peak resident memory above the interpreter's own stays
within four times the file plus 256 MB."""
import json
import os
import pickle
import resource
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from ir_builder import IR

CHILD = textwrap.dedent("""
    import json, sys, time
    from lumeta_oxa.irlift import Irlift

    def status(key):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(key)).split()[1]) * 1024

    before = status("VmRSS:")
    try:  # the peak so far is the interpreter's and numpy's own: start counting afresh
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    result = {}
    start = time.process_time()
    try:
        result["weights"] = {k: sorted(v) for k, v in Irlift(sys.argv[1]).weights.items()}
    except ValueError as e:
        result["error"] = str(e)
    result["seconds"] = time.process_time() - start
    result["peak"] = status("VmHWM:") - before
    print(json.dumps(result))
""")

MEMORY = 3 << 29   # 1.5 GB of address space for the child (the interpreter and numpy take part)
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# CPU seconds for the child. The sanitized build is unoptimised and checks every access: it reads
# the memo padding some fifteen times slower (under 3 s on a quiet machine) and a loaded 2-core CI
# machine has run it past 10, so it gets more room; the plain build reads each file in well under 1 s.
SECONDS = 60 if SANITIZED else 10
# Wall-clock seconds after which the child counts as hung: the CPU limit bounds its work, and on a
# machine loaded to several times its cores the wall clock runs many times past the CPU time.
HANG = 20 * SECONDS


def limit():
    if not SANITIZED:  # AddressSanitizer reserves terabytes of shadow address space
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    resource.setrlimit(resource.RLIMIT_CPU, (SECONDS, SECONDS))


def read_in_child(tmp_path, pickled):
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 2])
    prefix = ir.write(tmp_path / "m")
    with open(prefix + ".npy", "wb") as f:
        f.write(pickled)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, prefix], capture_output=True, text=True,
                          preexec_fn=limit, timeout=HANG, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


WEIGHTS = {"conv": {"weights": np.arange(24, dtype=np.float32).reshape(2, 3, 4), "bias": np.ones(2)}}
BODY = pickle.dumps(WEIGHTS, protocol=2)[2:]   # without its protocol header


@pytest.mark.parametrize("padding, outcome", [
    (b"N0" * (2 << 20), "weights"),   # 4 MB of None pushed and popped again
    (b"K\x070" * (1 << 20), "weights"),   # ... of small integers
    (b"(t\x940" * (1 << 20), "weights"),  # ... of empty tuples, each kept in the memo
    (b"(" * ((1 << 20) - 8), "error"),   # 1 MB of marks: every one stays on the stack
], ids=["none", "int", "memo", "mark"])
def test_padding_costs_at_most_a_few_times_the_file(tmp_path, padding, outcome):
    pickled = b"\x80\x02" + padding + BODY
    result = read_in_child(tmp_path, pickled)
    assert outcome in result, result
    if outcome == "weights":
        assert result["weights"] == {"conv": ["bias", "weights"]}
    assert result["peak"] <= 4 * len(pickled) + (256 << 20), result
