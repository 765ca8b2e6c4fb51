"""The README's commands as a new user types them: the install into a virtual environment (offline,
from the build make made, as the README says) gives a package that converts a model, and a
PYTEST_JOBS=1 run of the Python tests starts no process besides its own."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time
import tomllib

import numpy as np
import pytest

import lumeta_oxa
from tflite_builder import ModelBuilder

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
# The build tree whose package these tests import (build/, or the sanitizers' tree).
TREE = pathlib.Path(lumeta_oxa.__file__).resolve().parents[2]


def words(text):
    return " ".join(text.split())


def outside_env(home):
    """The environment of a user's shell: HOME at `home`, no PYTHONPATH into the checkout, pip
    offline with a cache of its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "MAKEFLAGS")}
    env.update(HOME=str(home), PIP_NO_INDEX="1", PIP_CACHE_DIR=str(home / "pip-cache"), PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def checkout_files():
    """What the checkout's top folder and its python/ folder hold (where setuptools would write),
    build trees (build*/) and hidden names aside."""
    return {p.name for d in (ROOT, ROOT / "python") for p in d.iterdir()
            if not p.name.startswith(("build", ".", "__pycache__"))}


def test_the_readmes_install_commands_give_a_package_that_converts(tmp_path):
    block = re.search(r"into a virtual environment.*?\n\n((?:    \S[^\n]*\n)+)", README, re.DOTALL).group(1)
    venv, pip = [line.strip() for line in block.splitlines()]
    reuse = re.search(r"`(LUMETA_OXA_BUILD=build ~/oxa-env/bin/pip install --no-build-isolation \.)`", words(README)).group(1)
    assert reuse.endswith(pip) and venv == "/usr/bin/python3 -m venv --system-site-packages ~/oxa-env"
    # The install brings the tree up to date: one whose sources changed while the tests run would
    # be rebuilt under the tests that are using it.
    built = max(p.stat().st_mtime for p in (TREE / "python" / "lumeta_oxa").glob("*.so"))
    compiled = (".cc", ".h", ".fbs", ".proto", ".cmake")
    if any((p.suffix in compiled or p.name == "CMakeLists.txt") and p.stat().st_mtime > built
           for d in ("src", "python", "schema") for p in (ROOT / d).rglob("*")):
        pytest.skip(f"{TREE} is not up to date with the sources; installing from it would rebuild it under the "
                    "tests that use it")
    env = outside_env(tmp_path)
    subprocess.run(["bash", "-c", venv], cwd=ROOT, env=env, check=True, capture_output=True)
    # The package this run tests is in TREE: build/ as the README says, or the sanitizers' tree.
    command = reuse if TREE == ROOT / "build" else reuse.replace("=build ", f"={TREE} ")
    checkout = checkout_files()
    done = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    # The install's working files (setuptools' build folder, the egg-info) are none of the checkout's:
    # left there, they would read as sources newer than the build.
    assert checkout_files() == checkout

    model = tmp_path / "m.tflite"
    b = ModelBuilder()
    x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
    b.add_operator("RELU", [x], [y])
    b.inputs, b.outputs = [x], [y]
    model.write_bytes(b.build())
    script = textwrap.dedent("""
        import importlib.metadata, sys
        import lumeta_oxa
        from lumeta_oxa.optimizer import LumetaOptimizer
        from lumeta_oxa.packforge import LumetaExporter
        data = LumetaExporter(graph=LumetaOptimizer(sys.argv[1]), name="m").run()
        print(lumeta_oxa.__file__)
        print(importlib.metadata.metadata("lumeta_oxa")["Requires-Python"])
        print(data[4:8].decode())
    """)
    done = subprocess.run([str(tmp_path / "oxa-env" / "bin" / "python"), "-c", script, str(model)], cwd=tmp_path,
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    where, requires, identifier = done.stdout.splitlines()[-3:]
    assert where.startswith(str(tmp_path / "oxa-env" / "lib")) and identifier == "OXAx"
    # The version the package declares is the one its bindings need (exception notes: 3.11).
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["requires-python"]
    assert requires == declared == ">=3.11" and sys.version_info >= (3, 11)
    assert any("add_note" in p.read_text() for p in (ROOT / "python" / "bind").glob("*.cc"))


def test_every_folder_of_the_package_is_as_readable_as_the_package():
    """Another user who can read the build tree imports its package: the folders of the generated
    accessors (tflite/, oxax/) let in whoever the package's own folder lets in."""
    package = TREE / "python" / "lumeta_oxa"
    wanted = package.stat().st_mode & 0o555
    for folder in [package, *(p for p in package.rglob("*") if p.is_dir() and p.name != "__pycache__")]:
        assert wanted & ~folder.stat().st_mode == 0, (folder, oct(folder.stat().st_mode))


def test_the_demo_takes_its_tflite_model_where_lumeta_oxa_models_says(tmp_path):
    """LUMETA_OXA_MODELS points make demo at another folder of shared models, as it does the tests:
    its TFLite part converts the sample found in that folder's tflite/."""
    (tmp_path / "models" / "tflite").mkdir(parents=True)
    b = ModelBuilder()
    x, y = b.add_tensor("x", [1, 4]), b.add_tensor("y", [1, 4])
    b.add_operator("RELU", [x], [y])
    b.inputs, b.outputs = [x], [y]
    (tmp_path / "models" / "tflite" / "hello_world_float.tflite").write_bytes(b.build())
    script = textwrap.dedent(f"""
        import pathlib, sys
        sys.path.insert(0, {str(ROOT / "scripts")!r})
        import demo
        sys.exit(0 if demo.demo_tflite(pathlib.Path(sys.argv[1])) else 1)
    """)
    env = dict(os.environ, LUMETA_OXA_MODELS=str(tmp_path / "models"), PYTHONPATH=str(TREE / "python"))
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], cwd=tmp_path, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "TFLite: hello_world_float.tflite (shared sample, read in place)" in done.stdout
    assert (tmp_path / "hello_world_float.oxa").is_file()


def test_make_test_lists_why_each_cpp_test_was_skipped_and_lumeta_oxa_models_moves_them(tmp_path):
    """make test-cpp's commands, run on the C++ tests that skip: the real-model ones pointed by
    LUMETA_OXA_MODELS at an empty folder (they look there, not beside the checkout) and the one
    checked in debug builds only; each skipped test is listed after ctest's summary with its
    reason, which ctest's own "(Skipped)" leaves out."""
    dry = subprocess.run(["make", "-s", "-n", "test-cpp"], cwd=ROOT, capture_output=True, text=True, check=True,
                         env={k: v for k, v in os.environ.items() if k != "MAKEFLAGS"})
    ctest, lister = dry.stdout.strip().splitlines()[-2:]
    junit = re.search(r"--output-junit (\S+)", ctest).group(1)
    assert lister.endswith(" scripts/ctest_skips.py " + os.path.relpath(junit, ROOT))
    if not (TREE / "tests" / "cpp").is_dir():
        pytest.skip(f"{TREE} holds no C++ tests")
    (tmp_path / "models").mkdir()
    # (ctest itself is no sanitized program: the sanitized tests' preload stays off it)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["LUMETA_OXA_MODELS"] = str(tmp_path / "models")
    tests = "RealCnnsImport|RealTfliteModelsEndToEnd|AHeldVectorThatMovesIsCaughtInDebugBuilds"
    ran = subprocess.run(["ctest", "--test-dir", str(TREE), "-R", tests, "--output-junit", str(tmp_path / "r.xml")],
                         cwd=ROOT, env=env, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stdout[-3000:]
    listed = subprocess.run(lister.split()[:-1] + [str(tmp_path / "r.xml")], cwd=ROOT, capture_output=True,
                            text=True, check=True).stdout
    missing = f'shared models not found at "{tmp_path / "models" / "tflite"}"'
    assert f"  TfliteWeighted.RealCnnsImport: {missing}" in listed, listed
    assert f"  DriverConvert.RealTfliteModelsEndToEnd: {missing}" in listed, listed
    debug_only = "  ImportKitDeathTest.AHeldVectorThatMovesIsCaughtInDebugBuilds: checked in debug builds only"
    # (a debug build runs that one)
    not_run = ran.stdout.split("The following tests did not run:")[1] if "did not run" in ran.stdout else ""
    assert (debug_only in listed) == ("AHeldVectorThatMoves" in not_run), listed


def python_processes_under(root_pid):
    """`root_pid` and the processes descending from it that run Python, by pid."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry.name), exe))
    found, todo = set(), [root_pid]
    try:
        if "python" in pathlib.Path(os.readlink(f"/proc/{root_pid}/exe")).name:
            found.add(root_pid)
    except OSError:
        pass
    while todo:
        for pid, exe in children.get(todo.pop(), []):
            todo.append(pid)
            if "python" in pathlib.Path(exe).name:
                found.add(pid)
    return found


def test_one_pytest_job_starts_one_process_for_the_verify_sample(tmp_path):
    """make test-python's command with PYTEST_JOBS=1, on a test that converts a few verify models:
    the whole run is one Python process (no xdist worker, no pool of the verify runner)."""
    dry = subprocess.run(["make", "-s", "-n", "test-python", "PYTEST_JOBS=1"], cwd=ROOT, capture_output=True,
                         text=True, env={k: v for k, v in os.environ.items() if k != "MAKEFLAGS"}, check=True)
    command = dry.stdout.strip().splitlines()[-1]
    assert command.endswith(" tests/python") and "PYTEST_JOBS=1 " in command
    (tmp_path / "test_sample.py").write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(ROOT / "tests" / "python")!r})
        from verify import runner

        def test_a_few_models():
            report = runner.run([("onnx_ops", 20240, k) for k in range(6)] + [("nnef", 20240, k) for k in range(6)])
            assert sum(report.models.values()) == 12 and not report.broken
    """))
    command = command[:-len("tests/python")] + str(tmp_path / "test_sample.py")
    if TREE != ROOT / "build":
        command = command.replace(str(ROOT / "build" / "python"), str(TREE / "python"))
    run = subprocess.Popen(["bash", "-c", command], cwd=ROOT, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    seen = set()
    most = 0
    while run.poll() is None:
        now = python_processes_under(run.pid)
        seen |= now
        most = max(most, len(now))
        time.sleep(0.02)
    output = run.stdout.read()
    assert run.returncode == 0, output[-3000:]
    assert most == 1 and len(seen) == 1, output[-3000:]


@pytest.mark.parametrize("where, claim", [
    ("README.md", r"The first build compiles about (\d+) C\+\+ files"),
    ("Makefile", r"\(about (\d+) C\+\+ files,"),
])
def test_the_count_of_files_the_first_build_compiles_is_the_trees(where, claim):
    """What the README and make demo's notice say the first build compiles: the library's and the
    bindings' C++ files, within a tenth."""
    said = int(re.search(claim, words((ROOT / where).read_text())).group(1))
    count = sum(1 for d in ("src", "python/bind") for _ in (ROOT / d).rglob("*.cc"))
    assert abs(said - count) <= count / 10, (said, count)


def test_the_demo_counts_an_onnx_model_s_nodes_as_the_converter_does(tmp_path, capsys):
    onnx = pytest.importorskip("onnx")
    from onnx import helper, numpy_helper

    from lumeta_oxa.optimizer import LumetaOptimizer
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import demo
    finally:
        sys.path.remove(str(ROOT / "scripts"))
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["a"]), helper.make_node("Relu", ["a"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.ones((1, 4), np.float32), "w")])
    path = tmp_path / "m.onnx"
    path.write_bytes(helper.make_model(graph).SerializeToString())
    LumetaOptimizer(str(path))
    said = re.search(r"^ONNX model has (\d+) nodes$", capsys.readouterr().out, re.MULTILINE).group(1)
    assert demo.onnx_nodes(path) == f"{said} ONNX nodes (2 operators, 1 initialiser, 1 graph input)"


def test_an_install_removes_the_build_folders_a_killed_one_left(tmp_path):
    """A plain install that was killed outright leaves its temporary folders (a CMake tree among
    them); the next run of setup.py removes those whose process is gone, and no other."""
    dead = subprocess.Popen(["true"])  # a process that has ended: its id names no process
    dead.wait()
    tmp = tmp_path / "tmp"
    left = [tmp / f"lumeta_oxa-build-{dead.pid}-x1", tmp / f"lumeta_oxa-setuptools-{dead.pid}-x2"]
    kept = [tmp / f"lumeta_oxa-build-{os.getpid()}-x3", tmp / "lumeta_oxa-notes", tmp / f"other-build-{dead.pid}-x"]
    for folder in left + kept:
        (folder / "CMakeFiles").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["TMPDIR"] = str(tmp)
    done = subprocess.run([sys.executable, "setup.py", "--name"], cwd=ROOT, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    assert not any(f.exists() for f in left) and all(f.exists() for f in kept)
    # and the run's own folder is gone with it
    assert sorted(p.name for p in tmp.iterdir()) == sorted(f.name for f in kept)
