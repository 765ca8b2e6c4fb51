"""Ctrl-C inside one long step of a conversion: the README says a conversion stops at its next step,
well within a second. A step that does much work at once looks for an interruption inside its loop:
the ONNX clean-up that rearranges every convolution filter looks at each filter, and the exporter
at each block of bytes it maps or copies. Each case times its step alone, then runs it again with
a timer that fires part of the way in; the timer's handler must run soon after (a step that looked
only at its end would run it after the whole). The models are built here, a few tens of
megabytes, as the test runs under the sanitizers too."""

import contextlib
import io
import os
import signal
import time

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


def before_export(path, output):
    """The exporter of an optimised driver of a model that is one array of 32 MB added to its input:
    the export's work is mapping the file's room and copying that array into it."""
    path = path.replace(".onnx", "_add.onnx")
    if not os.path.exists(path):
        values = np.linspace(-1, 1, 8 << 20, dtype=np.float32).reshape(1, -1)
        graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g",
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(values.shape))],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                                  [numpy_helper.from_array(values, "w")])
        with open(path, "wb") as f:
            f.write(helper.make_model(graph).SerializeToString())
    driver = LumetaOptimizer(path)
    driver.optimize()
    return LumetaExporter(driver, "m").run


def late(prepare, at):
    """Times the step `prepare` gives (the faster of two runs: the first may find its memory still
    to be mapped), then runs one prepared alike with a signal at the fraction `at` of that time;
    returns how long after the signal the handler ran, as a fraction of the step's time (None when
    the step ended before the signal came)."""
    whole = float("inf")
    for _ in range(2):
        step = prepare()
        start = time.perf_counter()
        step()
        whole = min(whole, time.perf_counter() - start)
    step = prepare()
    handled = []

    def handler(signum, frame):
        handled.append(time.perf_counter())
        raise Interrupted(signum)

    before = signal.signal(signal.SIGALRM, handler)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, at * whole)
        step()
    except Interrupted:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    return (handled[0] - start) / whole - at if handled else None


# AddressSanitizer's allocator copies the returned file's buffer whole when it is cut to the file's
# size (the C library moves its pages instead): a copy no look for an interruption divides.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("prepare", [
    before_clean_filters,
    pytest.param(before_export, marks=pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator copies the "
                                                         "file's buffer whole when it is cut to size")),
], ids=["clean_filters", "export"])
def test_ctrl_c_inside_one_long_step_stops_it_within_that_step(tmp_path, prepare):
    """The signal comes early in the step, in its middle and late: each time the handler runs within
    a fifth of the step's time. A machine shared with other test processes can stall this one for a
    good part of the step (or speed a run past the time of the signal), so such a run is timed
    again, up to four times more; a step that does much work between two looks for an interruption
    is late every time."""
    path, output = filters_model(tmp_path / "filters.onnx")
    with contextlib.redirect_stdout(io.StringIO()):
        for at in (0.1, 0.4, 0.7):
            delays = []
            while len(delays) < 5 and not (delays and delays[-1] is not None and delays[-1] < 0.2):
                delays.append(late(lambda: prepare(path, output), at))
            assert delays[-1] is not None and delays[-1] < 0.2, (at, delays)
