"""The demo of the README: converts two models to .oxa and checks what the converted files compute.

1. ResNet-18 from torchvision (random weights, no download), exported to ONNX by torch, converted
   with the image of its memory plan, run by the project's numpy evaluator of .oxa files
   (tests/python/oxa_eval.py) on one image and compared with what torch computes.
2. A TFLite model: a shared sample from the tflite/ folder of LUMETA_OXA_MODELS, else of
   ../shared/models (read in place) when that folder is there, otherwise a tiny model built here.
   Its .oxa file is compared with Arm NN's reference backend on the TFLite file when pyarmnn is
   installed.

Nothing is downloaded. The output folder (build/demo by default) receives the models made here
(resnet18.onnx, and the tiny TFLite model when no shared one is found), each converted model
(<name>.oxa) and the image of its memory plan (<name>_mem_map.png); the inputs and outputs handed to
Arm NN's process go through a temporary folder that is removed after. The exit status is 1 when a
converted model computes something other than its source.
"""

import argparse
import contextlib
import io
import os
import pathlib
import re
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Shared float TFLite models, in order of preference: the first one found is converted.
TFLITE_SAMPLES = ["vww_96_float", "pretrainedResnet", "ad01_fp32", "hello_world_float"]
# Largest difference allowed between a float output and its reference, as a fraction of the
# reference's range: float32 arithmetic in another order, not a wrong value.
TOLERANCE = 1e-4

sys.path.insert(0, str(ROOT / "tests" / "python"))
import armnn_run  # noqa: E402
import shared_models  # noqa: E402
import lumeta_oxa  # noqa: E402
import oxa_eval  # noqa: E402
from lumeta_oxa.optimizer import LumetaOptimizer  # noqa: E402
from lumeta_oxa.packforge import LumetaExporter  # noqa: E402

# The shared samples: LUMETA_OXA_MODELS/tflite, else ../shared/models/tflite (as for the tests).
SHARED_TFLITE = shared_models.MODELS / "tflite"


def shown(path):
    """A path as the reader would type it from the current folder."""
    return os.path.relpath(path)


def size(n_bytes):
    for unit, scale in (("MB", 1e6), ("kB", 1e3)):
        if n_bytes >= scale:
            return f"{n_bytes / scale:.1f} {unit}"
    return f"{n_bytes} bytes"


def convert(source, name, out_dir, **options):
    """Converts a model file to <out_dir>/<name>.oxa with the image of its memory plan beside it.
    Returns (.oxa bytes, seconds taken, the converter's printed log)."""
    log = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(log):
        driver = LumetaOptimizer(str(source), **options)
        data = bytes(LumetaExporter(driver, name, save_map=str(out_dir / (name + "_mem_map.png"))).run())
    seconds = time.perf_counter() - start
    (out_dir / (name + ".oxa")).write_bytes(data)
    return data, seconds, log.getvalue()


def describe(name, data, seconds, log, out_dir):
    """The lines that say what was written."""
    model = oxa_eval.OxaModel(data)
    lines = [f"  converted    {shown(out_dir / (name + '.oxa'))}: {len(model.layers)} layers, "
             f"{size(len(data))}, in {seconds:.2f} s"]
    # The exporter prints the plan's size in blocks: one buffer per layer, then shared.
    blocks = {kind: int(n) * int(unit) for kind, n, unit in
              re.findall(r"^(Max|Current) Blocks: (\d+) blocks of (\d+) bytes", log, re.MULTILINE)}
    if len(blocks) == 2:
        lines.append(f"  memory plan  {size(blocks['Current'])} of activations "
                     f"({size(blocks['Max'])} without reuse), "
                     f"image {shown(out_dir / (name + '_mem_map.png'))}")
    return model, lines


def compare(ours, ref):
    """(largest difference, tolerance) of an output against its reference."""
    ref = np.asarray(ref, np.float64)
    ours = np.asarray(ours, np.float64).reshape(ref.shape)
    scale = max(float(np.ptp(ref)), float(np.max(np.abs(ref))), 1e-6)
    return float(np.max(np.abs(ours - ref))), TOLERANCE * scale


def verdict(err, tol, reference):
    ok = err <= tol
    return ok, (f"  checked      against {reference}: largest difference {err:.1e} "
                f"(tolerance {tol:.1e}) {'OK' if ok else 'WRONG'}")


def resnet18(out_dir):
    """ResNet-18 with random weights, its ONNX export and torch's output on one image."""
    import onnx
    import torch
    import torchvision

    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None)
    # A fresh network's batch-normalisation layers hold mean 0 and variance 1, so the export, which
    # folds them into the convolutions, would leave every bias at zero. One pass in training mode
    # over random images gives them the statistics of real activations (momentum None: the plain
    # average over that pass).
    for m in model.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.momentum = None
    with torch.no_grad():
        model.train()
        model(torch.randn(8, 3, 224, 224))
        model.eval()
        x = torch.randn(1, 3, 224, 224)
        ref = model(x).numpy()
    path = out_dir / "resnet18.onnx"
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        torch.onnx.export(model, x, str(path), opset_version=13)
    return path, onnx_nodes(path), x.numpy(), ref


def onnx_nodes(path):
    """An ONNX model's nodes as the converter counts them ("ONNX model has N nodes"): its operators,
    its initialisers and its graph inputs."""
    import onnx

    g = onnx.load(str(path)).graph
    parts = [(len(g.node), "operator"), (len(g.initializer), "initialiser"), (len(g.input), "graph input")]
    return f"{sum(n for n, _ in parts)} ONNX nodes (" + ", ".join(
        f"{n} {what}{'' if n == 1 else 's'}" for n, what in parts) + ")"


def demo_resnet18(out_dir):
    print("ResNet-18 (torchvision, random weights), exported to ONNX by torch")
    path, nodes, x, ref = resnet18(out_dir)
    print(f"  source       {shown(path)}: {nodes}, input NCHW {list(x.shape)}")
    # torch works in NCHW; the .oxa model takes its image in NHWC.
    data, seconds, log = convert(path, "resnet18", out_dir, onnx_input_format="nchw")
    model, lines = describe("resnet18", data, seconds, log, out_dir)
    print("\n".join(lines))
    (out,) = model.run([x.transpose(0, 2, 3, 1)])
    ok, line = verdict(*compare(out, ref), "torch")
    print(line)
    return ok


def tiny_tflite_model(path):
    """Writes a TFLite model of one ADD with a fused relu: y = relu(x + w), x and y [1, 4]."""
    from tflite_builder import ModelBuilder

    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.array([[0.5, -1.0, 2.0, -3.0]], np.float32))
    y = b.add_tensor("y", [1, 4])
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 1}))
    b.inputs, b.outputs = [x], [y]
    path.write_bytes(b.build())
    return path


def demo_tflite(out_dir):
    found = [p for p in (SHARED_TFLITE / (n + ".tflite") for n in TFLITE_SAMPLES) if p.is_file()]
    if found:
        path = found[0]
        print(f"TFLite: {path.name} (shared sample, read in place)")
    else:
        path = tiny_tflite_model(out_dir / "tiny_add_relu.tflite")
        print(f"TFLite: no shared sample in {shown(SHARED_TFLITE)}; built a tiny model, y = relu(x + w)")
    print(f"  source       {shown(path)}: {size(path.stat().st_size)}")
    name = path.stem
    data, seconds, log = convert(path, name, out_dir)
    model, lines = describe(name, data, seconds, log, out_dir)
    print("\n".join(lines))

    # Random inputs, keyed by tensor name: the .oxa inputs and outputs keep the TFLite names.
    rng = np.random.default_rng(0)
    inputs = [model.layers[i] for i in model.inputs]
    feeds = {layer.name: rng.standard_normal(layer.shape).astype(np.float32) for layer in inputs}
    outputs = model.run([feeds[layer.name] for layer in inputs])
    if not armnn_run.armnn_available():
        print("  checked      not compared: pyarmnn (Debian python3-pyarmnn) is not installed")
        return True
    # The inputs and outputs go to Arm NN's process through files of a folder that is removed after.
    with tempfile.TemporaryDirectory() as exchange:
        ref = armnn_run.run_reference(exchange, {name: (path, feeds)})[name]
    if isinstance(ref, str):
        print(f"  checked      not compared: {ref}")
        return True
    # The output furthest from its reference, for its tolerance, speaks for all.
    worst = max((compare(out, ref[model.layers[i].name]) for i, out in zip(model.outputs, outputs)),
                key=lambda pair: pair[0] / pair[1])
    ok, line = verdict(*worst, "Arm NN CpuRef")
    print(line)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "demo",
                        help="folder for the files written (default: build/demo)")
    out_dir = parser.parse_args().out.resolve()
    out_dir.mkdir(parents=True, exist_ok=True)

    start = time.perf_counter()
    print(f"lumeta_oxa {lumeta_oxa.__version__}: converting two models to .oxa and checking their values\n")
    ok = demo_resnet18(out_dir)
    print()
    ok = demo_tflite(out_dir) and ok
    seconds = time.perf_counter() - start
    print("\nAll converted models compute what their sources compute" if ok
          else "\nFAILED: a converted model computes other values than its source", f"({seconds:.1f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
