"""The README and docs/usage.md, read as a new user reads them: every Python example is taken from
their text and run as written, beside small models of the names the examples use, and every file
it writes is run by the test evaluator against torch or numpy. The option tables agree with the
option table (what help() shows), word for word."""

import contextlib
import inspect
import io
import os
import pathlib
import re
import textwrap

import numpy as np
import pytest

import oxa_eval
from ir_builder import IR
from test_textlift import model as nnef_model
from tflite_builder import ModelBuilder

torch = pytest.importorskip("torch")
onnx = pytest.importorskip("onnx")
from onnx import numpy_helper  # noqa: E402
from lumeta_oxa import optimizer  # noqa: E402
from lumeta_oxa import packforge  # noqa: E402
from lumeta_oxa.packforge import LumetaExporter  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", ROOT / "docs" / "usage.md"]
F = torch.nn.functional


def examples(path):
    return re.findall(r"^```python\n(.*?)^```", path.read_text(), re.MULTILINE | re.DOTALL)


def nchw(a):
    return torch.from_numpy(np.ascontiguousarray(a.transpose(0, 3, 1, 2)))


class Models:
    """The models the examples name, with what each computes (on NHWC data, by torch or numpy)."""

    def __init__(self, folder):
        rng = np.random.default_rng(5)
        self.w_add = np.array([[0.5, -1.0, 2.0, -3.0]], np.float32)
        b = ModelBuilder()
        x = b.add_tensor("x", [1, 4])
        w = b.add_tensor("w", [1, 4], data=self.w_add)
        y = b.add_tensor("y", [1, 4])
        b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 1}))
        b.inputs, b.outputs = [x], [y]
        (folder / "model.tflite").write_bytes(b.build())

        self.w = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)   # OIHW
        self.b = rng.standard_normal(4).astype(np.float32)
        h = onnx.helper
        graph = h.make_graph(
            [h.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), h.make_node("Relu", ["c"], ["y"])],
            "net", [h.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 8, 8])],
            [h.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
            [numpy_helper.from_array(self.w, "w"), numpy_helper.from_array(self.b, "b")])
        onnx.save(h.make_model(graph, opset_imports=[h.make_opsetid("", 13)]), str(folder / "net.onnx"))

        nnef_model(folder, """
            x = external(shape = [1, 3, 8, 8]);
            w = variable(shape = [4, 3, 3, 3], label = 'w');
            b = variable(shape = [1, 4], label = 'b');
            c = conv(x, w, b);
            y = relu(c);
        """, tensors={"w": self.w, "b": self.b.reshape(1, 4)}, name="nnef_model")

        (folder / "ir").mkdir()
        ir = IR()
        ir.node("x", "DataInput", shape=[-1, 8, 8, 3])
        ir.node("conv", "Conv", ["x"], shape=[-1, 8, 8, 4], kernel_shape=[3, 3, 3, 4], strides=[1, 1, 1, 1],
                pads=[0, 1, 1, 0, 0, 1, 1, 0], use_bias=True)
        ir.node("y", "Relu", ["conv"])
        ir.write(folder / "ir" / "net", {"conv": {"weights": self.w.transpose(2, 3, 1, 0), "bias": self.b}})

    def add_relu(self, x):
        return np.maximum(x + self.w_add, 0)

    def conv_relu(self, x):
        """The convolution of all three image models on an NHWC image, by torch, as NHWC."""
        y = F.relu(F.conv2d(nchw(x), torch.from_numpy(self.w), torch.from_numpy(self.b), padding=1))
        return y.numpy().transpose(0, 2, 3, 1)


def run_examples(folder):
    """Runs every example of the documents in `folder`, in document order; returns each example's
    code with what it printed."""
    ran = []
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        for doc in DOCS:
            for code in examples(doc):
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    exec(compile(code, f"{doc.name} example", "exec"), {"__name__": "__example__"})
                ran.append((code, printed.getvalue()))
    finally:
        os.chdir(cwd)
    return ran


def test_every_example_runs_and_its_files_compute_what_the_models_compute(tmp_path):
    models = Models(tmp_path)
    ran = run_examples(tmp_path)
    rng = np.random.default_rng(8)
    x4 = rng.standard_normal((1, 4)).astype(np.float32)
    image = rng.standard_normal((1, 8, 8, 3)).astype(np.float32)
    q = rng.integers(0, 256, (1, 4)).astype(np.uint8)
    # file written -> (input fed, reference output)
    checks = {
        "model.oxa": (x4, models.add_relu(x4)),
        # uint8 input: q stands for (q - 128) / 128; the float output stays float
        "model_uint8.oxa": (q, models.add_relu((q.astype(np.float32) - 128) / 128)),
        "net.oxa": (image, models.conv_relu(image)),
        "nnef_model.oxa": (image, models.conv_relu(image)),
        "ir_net.oxa": (image, models.conv_relu(image)),
        "net_plan.oxa": (image, models.conv_relu(image)),
    }
    assert sorted(p.name for p in tmp_path.glob("*.oxa")) == sorted(checks)
    for name, (fed, ref) in checks.items():
        m = oxa_eval.OxaModel((tmp_path / name).read_bytes())
        assert [m.layers[i].shape for i in m.inputs] == [list(fed.shape)], name
        (out,) = m.run([fed])
        np.testing.assert_allclose(out, ref, rtol=1e-4, atol=1e-5, err_msg=name)
    assert (tmp_path / "net_mem_map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # What usage.md says the memory-plan example prints, and the uint8 example about its output.
    usage = (ROOT / "docs" / "usage.md").read_text()
    shown = re.search(r"\n\n((?:    \S.*\n)+)", usage[usage.index("prints the plan's sizes"):]).group(1)
    printed = {next(n for n in ("save_map", "uint8", "") if n in code): out for code, out in ran}
    assert "".join(line[4:] + "\n" for line in shown.splitlines()) in printed["save_map"]
    assert "WARNING: We are unable to adjust output y. Maintaining as float.\n" in printed["uint8"]
    # The shape helpers' example prints what its comment says.
    (shapes,) = [(code, out) for code, out in ran if "dimsmith" in code]
    assert shapes[1] == re.search(r"^# (.*)$", shapes[0], re.MULTILINE).group(1) + "\n"


def table_rows(text, heading):
    """The rows of the first table after `heading`, as lists of cells (pipes escaped as \\| kept)."""
    part = text[text.index(heading):]
    table = re.search(r"^\|.*?(?=\n\n|\n#|\Z)", part, re.MULTILINE | re.DOTALL).group(0)
    rows = [re.split(r"(?<!\\)\|", line)[1:-1] for line in table.splitlines()[2:]]
    return [[c.strip().replace("\\|", "|") for c in row] for row in rows]


def test_the_package_names_its_entry_points_with_the_readmes_example():
    """help(lumeta_oxa) shows the README's example (which the test above runs), and says what
    run() returns."""
    import lumeta_oxa
    doc = lumeta_oxa.__doc__
    example = textwrap.dedent(re.search(r"\n\n((?:    \S.*\n|\n)+)", doc).group(1)).strip()
    assert example == examples(DOCS[0])[0].strip()
    assert "LumetaOptimizer (module lumeta_oxa.optimizer)" in doc and "returns the .oxa file as bytes" in words(doc)


# Outside frameworks the package asks for only on the routes that need them, with an ImportError
# that says what to install (README, "What it does not do"): not dependencies of the package.
OUTSIDE = {"tensorflow", "tensorflow_hub", "mmdnn", "lumeta"}


def test_the_package_declares_what_it_imports():
    """pyproject.toml lists every module the package imports (its Python files, those the build
    generates, and its extension modules), but for the outside frameworks; matplotlib, for the
    memory-map image alone, is the extra "image"."""
    import sys
    import tomllib
    import lumeta_oxa
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    declared = {re.match(r"[\w-]+", d).group(0) for d in project["dependencies"]}
    extras = {name: {re.match(r"[\w-]+", d).group(0) for d in deps}
              for name, deps in project.get("optional-dependencies", {}).items()}
    imported = set()
    for path in pathlib.Path(lumeta_oxa.__file__).parent.rglob("*.py"):
        imported |= set(re.findall(r"^\s*(?:import|from)\s+([A-Za-z_]\w*)", path.read_text(), re.MULTILINE))
    for path in (ROOT / "python" / "bind").glob("*.cc"):
        imported |= set(re.findall(r'(?:module_::import|import_from)\("([A-Za-z_]\w*)', path.read_text()))
    imported -= set(sys.stdlib_module_names) | {"lumeta_oxa"} | OUTSIDE
    distribution = {"google": "protobuf"}   # the import name of a distribution named otherwise
    assert {distribution.get(name, name) for name in imported} == declared | extras["image"]
    assert extras == {"image": {"matplotlib"}}


def words(text):
    """The text with its line breaks and indents (help()'s wrapping) as single blanks."""
    return " ".join(text.split())


def test_the_option_tables_agree_with_the_drivers_table():
    usage = (ROOT / "docs" / "usage.md").read_text()
    rows = {r[0].strip("`"): r for r in table_rows(usage, "## Options of `LumetaOptimizer`")}
    table = optimizer._options
    assert list(rows) == [o["name"] for o in table]
    for o in table:
        _, typed, values, text = rows[o["name"]]
        assert typed == f"{o['type']} = {o['default']}", o["name"]
        assert text == o["help"], o["name"]
        for v in o["accepted"] if o["name"] != "skip_optimizations" else ():
            assert f'"{v}"' in values, (o["name"], v)
    keys = [r[0].strip("`") for r in table_rows(usage, "### Skip keys")]
    skip = next(o for o in table if o["name"] == "skip_optimizations")
    assert keys == skip["accepted"]
    # help() shows the same names, types and defaults
    sig = inspect.signature(optimizer.LumetaOptimizer.__init__)
    assert list(sig.parameters)[2:] == [o["name"] for o in table]
    doc = optimizer.LumetaOptimizer.__init__.__doc__
    assert all(f"\n{o['name']}: {o['type']} = {o['default']}" in doc for o in table)
    assert all(words(o["help"]) in words(doc) for o in table)
    # The exporter's table: its rows' names, types, defaults and help are those of the signature,
    # of help() and of usage.md.
    rows = {r[0].strip("`"): r for r in table_rows(usage, "## Options of `LumetaExporter`")}
    table = packforge._options
    params = inspect.signature(LumetaExporter.__init__).parameters
    doc = LumetaExporter.__init__.__doc__
    assert list(rows) == [o["name"] for o in table] == list(params)[1:]
    for o in table:
        shown = o["type"] if o["required"] else f"{o['type']} = {o['default']}"
        assert rows[o["name"]][1:] == [shown, o["help"]], o["name"]
        default = params[o["name"]].default
        assert default is inspect.Parameter.empty if o["required"] else repr(default) == o["default"], o["name"]
        assert f"\n{o['name']}: {shown}\n" in doc and words(o["help"]) in words(doc), o["name"]
