"""Ctrl-C inside one long step of a conversion: the README says a conversion stops at its next step,
well within a second. A step that does much work at once looks for an interruption inside its loop:
the ONNX clean-up that rearranges every convolution filter looks at each filter, the whole ONNX
clean-up of a long chain at each step and each node it relays, the ONNX parse at each piece of the
model and each few MiB of a large tensor's data, and the exporter at each block of bytes it maps or
copies. Each case runs its step under a timer that fires
all along, and measures the stretches of work between two looks in the process's CPU time, which
other processes of a busy machine do not stretch. The models are built here, a few tens of
megabytes, as the test runs under the sanitizers too."""

import contextlib
import io
import os
import pathlib
import signal
import time
import traceback

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from lumeta_oxa.optimizer import LumetaOptimizer  # noqa: E402
from lumeta_oxa.packforge import LumetaExporter  # noqa: E402
from lumeta_oxa.protolift import Protolift  # noqa: E402


class Interrupted(Exception):
    """What the timer's handler raises, as Ctrl-C's KeyboardInterrupt would."""


def filters_model(path, count=900, channels=32):
    """A chain of `count` convolutions of `channels` channels and 3x3 filters (33 MB of filters at
    the defaults), each filter a constant of its own."""
    w = np.random.default_rng(0).standard_normal((channels, channels, 3, 3)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x" if i == 0 else f"c{i - 1}", f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1])
             for i in range(count)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 4, 4])],
                              [helper.make_tensor_value_info(f"c{count - 1}", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(w, f"w{i}") for i in range(count)])
    path.write_bytes(helper.make_model(graph).SerializeToString())
    return str(path), f"c{count - 1}"


def before_clean_filters(path, output):
    """The ONNX importer of the model, run up to the clean-up step that rearranges the filters."""
    p = Protolift(path)
    p.output_names = [output]
    for step in ("generate_import_graph", "import_inputs", "import_constants", "import_nodes", "plan_layouts",
                 "back_propagate_format", "clean_pad", "clean_clip_to_relu6", "clean_expand_mul_to_resize_quant",
                 "clean_nchw_to_nhwc", "clean_transpose"):
        getattr(p, step)()
    return p.clean_filters


def before_clean_up(path, output):
    """The ONNX importer of a chain of 4,000 small convolutions (made once, beside `path`), run up to
    its clean-up, which relays each of them to NHWC between transposes and cancels the transposes
    again: work per node, not per byte."""
    path = path.replace(".onnx", "_chain.onnx")
    if not os.path.exists(path):
        filters_model(pathlib.Path(path), count=4000, channels=4)
    p = Protolift(path)
    p.output_names = ["c3999"]
    for step in ("generate_import_graph", "import_inputs", "import_constants", "import_nodes"):
        getattr(p, step)()
    return p.clean_graph


def add_model(path, suffix, count):
    """Beside `path`, a model that adds one constant array of `count` floats to its input (made once)."""
    path = path.replace(".onnx", suffix + ".onnx")
    if not os.path.exists(path):
        values = np.linspace(-1, 1, count, dtype=np.float32).reshape(1, -1)
        graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g",
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(values.shape))],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                                  [numpy_helper.from_array(values, "w")])
        with open(path, "wb") as f:
            f.write(helper.make_model(graph).SerializeToString())
    return path


def before_parse(path, output):
    """Reading and parsing an ONNX model whose one initialiser (48 MB) is larger than the pieces the
    parse is made of: its data is copied a few MiB at a time."""
    path = add_model(path, "_large", 12 << 20)
    return lambda: Protolift(path)


def before_export(path, output):
    """The exporter of an optimised driver of a model that is one array of 32 MB added to its input:
    the export's work is mapping the file's room and copying that array into it."""
    driver = LumetaOptimizer(add_model(path, "_add", 8 << 20))
    driver.optimize()
    return LumetaExporter(driver, "m").run


# How often the timer of `looks` fires, in seconds of the clock.
TICK = 2e-4


def looks(prepare, stop_at=None):
    """Runs the step `prepare` gives under a timer that fires every TICK: at each of the step's looks
    for an interruption after it fired, the handler runs and notes this process's CPU time. Returns
    the CPU times of the step's start, of those looks and of its end: a stretch of work between two
    looks shows as a gap at least as long. With `stop_at`, the handler raises Interrupted at that
    look instead, as Ctrl-C's would, and the step must end there. CPU time, not the clock's: other
    processes of a busy machine stall this one, which a clock counts as the step's time and CPU
    time does not."""
    step = prepare()
    seen = []

    def handler(signum, frame):
        seen.append(time.process_time())
        if stop_at is not None and len(seen) > stop_at:
            raise Interrupted(signum)

    before = signal.signal(signal.SIGALRM, handler)
    signal.siginterrupt(signal.SIGALRM, False)  # the step's system calls go on through the timer
    try:
        start = time.process_time()
        signal.setitimer(signal.ITIMER_REAL, TICK, TICK)
        step()
        end = time.process_time()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    return [start] + seen + [end]


# AddressSanitizer's allocator copies the returned file's buffer whole when it is cut to the file's
# size (the C library moves its pages instead): a copy no look for an interruption divides.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("prepare", [
    before_clean_filters,
    before_clean_up,
    before_parse,
    pytest.param(before_export, marks=pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator copies the "
                                                         "file's buffer whole when it is cut to size")),
], ids=["clean_filters", "clean_up", "parse", "export"])
def test_ctrl_c_inside_one_long_step_stops_it_within_that_step(tmp_path, prepare):
    """The step looks for an interruption all along: no stretch between two of its looks (or from its
    start or to its end) takes a fifth of its CPU time (the export: two fifths), so Ctrl-C lands within a fifth of the step
    wherever it comes (a step that looked only at its end would take the whole). A run can meet a
    slower moment (the first touch of fresh memory, caches shared with other processes), so the
    step is run again, up to twice more; one that does much work between two looks is slow every
    time. And what a handler raises at a look inside the step ends the step there, its traceback going
    from this file's code straight to the handler (a look of the core's, not the code of a module the
    core calls, such as logging's, where it would end otherwise)."""
    path, output = filters_model(tmp_path / "filters.onnx")
    # The export passes over the file's bytes three times (mapping its room, copying the array,
    # moving the file to the front), each looking per block; the move's last part, which gives the
    # pages behind the file back, and the cut of the file to its size are one stretch of about a
    # sixth of this small export's CPU time, more where other processes share the memory bus: the
    # bound leaves it room, and a step that looks only at its end still fails it.
    share = 0.4 if prepare is before_export else 0.2
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(3):
            times = looks(lambda: prepare(path, output))
            whole = times[-1] - times[0]
            longest = max(b - a for a, b in zip(times, times[1:]))
            if longest < share * whole:
                break
        assert longest < share * whole, (longest, whole, len(times) - 2)
        with pytest.raises(Interrupted) as err:
            looks(lambda: prepare(path, output), stop_at=2)
    frames = traceback.extract_tb(err.value.__traceback__)
    assert frames[-1].name == "handler" and frames[-2].filename == __file__, frames
