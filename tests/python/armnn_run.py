"""Runs TFLite models on Arm NN's reference backend (CpuRef) in a child process, so that a crash
inside Arm NN cannot take the test run down.

    outputs = run_reference(tmp_path, {"name": (tflite_path, [input arrays])})
    outputs["name"] -> {"inputs": [tensor names], "outputs": {tensor name: array}} or an error text
"""

import json
import pathlib
import subprocess
import sys

import numpy as np

_CHILD = r"""
import json, sys
import numpy as np
import pyarmnn as ann
runtime = ann.IRuntime(ann.CreationOptions())
jobs = json.loads(sys.argv[1])
for name, (path, feeds, out) in jobs.items():
    try:
        parser = ann.ITfLiteParser()
        network = parser.CreateNetworkFromBinaryFile(path)
        in_names = list(parser.GetSubgraphInputTensorNames(0))
        out_names = list(parser.GetSubgraphOutputTensorNames(0))
        ins = [parser.GetNetworkInputBindingInfo(0, n) for n in in_names]
        outs = [parser.GetNetworkOutputBindingInfo(0, n) for n in out_names]
        opt, _ = ann.Optimize(network, [ann.BackendId("CpuRef")], runtime.GetDeviceSpec(), ann.OptimizerOptions())
        net_id, _ = runtime.LoadNetwork(opt)
        given = np.load(feeds)
        arrays = [np.ascontiguousarray(given[n]) for n in in_names]
        out_tensors = ann.make_output_tensors(outs)
        runtime.EnqueueWorkload(net_id, ann.make_input_tensors(ins, arrays), out_tensors)
        results = ann.workload_tensors_to_ndarray(out_tensors)
        runtime.UnloadNetwork(net_id)
        np.savez(out, **dict(zip(out_names, results)))
        verdict = ""
    except Exception as e:
        verdict = "Arm NN: " + (str(e) or type(e).__name__)
    print(json.dumps([name, verdict]), flush=True)
"""


def armnn_available():
    return subprocess.run([sys.executable, "-c", "import pyarmnn"], capture_output=True).returncode == 0


def run_reference(workdir, jobs):
    """jobs: name -> (tflite path, {input tensor name: array}). Returns name -> {output tensor
    name: array}, or name -> error text when Arm NN refused or failed the model."""
    workdir = pathlib.Path(workdir)
    spec = {}
    for name, (path, feeds) in jobs.items():
        feed_file = workdir / (name + ".in.npz")
        np.savez(feed_file, **feeds)
        spec[name] = (str(path), str(feed_file), str(workdir / (name + ".out.npz")))
    run = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(spec)], capture_output=True, text=True)
    verdicts = dict(json.loads(line) for line in run.stdout.splitlines() if line.startswith("["))
    result = {}
    for name, (_, _, out) in spec.items():
        verdict = verdicts.get(name, "Arm NN stopped (exit code %d): %s" % (run.returncode, run.stderr[-300:]))
        result[name] = verdict if verdict else dict(np.load(out))
    return result
