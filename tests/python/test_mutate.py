"""tools/mutate.py: where its operators apply in C++ text, and that a seed draws the same mutants."""

import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location("mutate", pathlib.Path(__file__).parents[2] / "tools" / "mutate.py")
mutate = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(mutate)


def changes(text):
    """{(operator, the text after the change)} of every mutant of `text`."""
    return {(m["op"], text[:m["offset"]] + m["new"] + text[m["offset"] + len(m["old"]):])
            for m in mutate.mutants_of("f.cc", text)}


@pytest.mark.parametrize("text, expected", [
    ("if (a < b) f();", {("ror", "if (a <= b) f();"), ("cond", "if (!(a < b)) f();")}),
    ("x = a - b;", {("aor", "x = a + b;"), ("swap", "x = b - a;")}),
    ("y = g(a, b) * 2;", {("aor", "y = g(a, b) / 2;"), ("swap", "y = g(b, a) * 2;"), ("const", "y = g(a, b) * 3;"),
                          ("const", "y = g(a, b) * 1;")}),
    ("return p && q;", {("cond", "return q;"), ("cond", "return p;")}),
    ("int k = r.get_int(\"axis\", 1);", {("default", "int k = r.get_int(\"axis\", 2);"),
                                         ("default", "int k = r.get_int(\"axis\", 0);")}),
    ("s = v[0] + v[2];", {("aor", "s = v[0] - v[2];"), ("swap", "s = v[2] + v[0];"), ("const", "s = v[1] + v[2];"),
                          ("const", "s = v[0] + v[3];"), ("const", "s = v[0] + v[1];")}),
    ("bool b = true;", {("const", "bool b = false;")}),
])
def test_the_operators_apply_where_the_code_says(text, expected):
    assert changes(text) == expected


def test_comments_strings_and_preprocessor_lines_are_left_alone():
    text = ('#include <a/b.h>\n#define N (1 + 2)\n// a < b, f(x, y)\n/* if (c == d) */\n'
            'throw E("a - b " + name + " < 3");\nchar c = \'<\'; int m = 1\'000;\n')
    # the digit separator in 1'000 is no character literal, and nothing else is code a mutant changes
    assert changes(text) == set()


def test_a_seed_draws_the_same_mutants_and_another_seed_others():
    population = [dict(m, line=1, digest="") for m in mutate.mutants_of(
        "f.cc", "int f(int a, int b) { if (a < b && b > 2) return a - b; return g(a, b) * 3 + (a == 1); }")]
    first = mutate.draw(population, 6, 5)
    assert first == mutate.draw(population, 6, 5)
    assert len({(m["offset"], m["new"]) for m in first}) == 6
    assert [m["id"] for m in first] == list(range(1, 7))
    assert first != mutate.draw(population, 6, 6)


def test_a_survivor_is_put_again_at_its_line_as_the_source_is_now(tmp_path, monkeypatch):
    """--recheck: a survivor of a run on an older commit goes to the same column of the same line,
    the one of its copies nearest to where it was, however the lines before it moved or it is
    indented now; one whose line is gone is left out."""
    import json
    import subprocess
    then = "int a = f(x, 0);\nint b = g(y, 0);\nint c = f(x, 0);\n"
    (tmp_path / "f.cc").write_text(then)
    git = ["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "f.cc"], check=True)
    subprocess.run(git + ["commit", "-qm", "then"], check=True)
    (tmp_path / "f.cc").write_text("// moved\n\nint a = f(x, 0);\n  int c = f(x, 0);\n")
    monkeypatch.setattr(mutate, "ROOT", tmp_path)
    survivors = [dict(file="f.cc", offset=then.rindex("0"), old="0", new="1", op="const", line=3, verify="survived"),
                 dict(file="f.cc", offset=then.index("g(y, 0") + 5, old="0", new="1", op="const", line=2,
                      verify="survived"),
                 dict(file="f.cc", offset=0, old="int", new="int", op="const", line=1, verify="killed")]
    results = tmp_path / "results.jsonl"
    results.write_text("".join(json.dumps(r) + "\n" for r in survivors))
    (moved,) = mutate.relocated(results, "HEAD")
    now = (tmp_path / "f.cc").read_text()
    assert (moved["offset"], moved["line"]) == (now.rindex("0"), 4)


def test_the_shares_of_a_draw_are_reported_together(tmp_path, capsys):
    import json
    settings = {"n": 3000, "verify_seed": 7, "routes": "", "sample": False}
    rows = [dict(file="src/oxa/a.cc", line=3, op="ror", old="<", new="<=", verify=v, settings=settings)
            for v in ("killed", "survived", "stillborn", "timeout")]
    for k, share in enumerate((rows[0::2], rows[1::2])):
        (tmp_path / ("results-1-%dof2.jsonl" % (k + 1))).write_text("".join(json.dumps(r) + "\n" for r in share))
    assert mutate.main(["--report"] + sorted(str(p) for p in tmp_path.iterdir())) == 0
    out = capsys.readouterr().out
    assert "1 stillborn" in out and "verify N=3000 SEED=7: killed 2 of 3 (66.7 %), 1 of them by not finishing" in out
    assert "survivors of verify (1):\n  src/oxa/a.cc:3 ror: `<` -> `<=`" in out


def test_a_sample_only_run_reports_the_sample_rate_and_its_survivors(tmp_path, capsys):
    import json
    settings = {"n": 3000, "verify_seed": 7, "routes": "", "sample": True, "sample_only": True}
    rows = [dict(file="src/oxa/a.cc", line=k, op="ror", old="<", new="<=", verify=v, sample=s, settings=settings)
            for k, (v, s) in enumerate([("not run", "killed"), ("not run", "survived"), ("stillborn", None),
                                        ("not run", "killed")])]
    (tmp_path / "results-1.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    assert mutate.main(["--report", str(tmp_path / "results-1.jsonl")]) == 0
    out = capsys.readouterr().out
    assert "the fixed-seed sample: killed 2 of 3 (66.7 %)" in out and "verify N=" not in out
    assert "survivors of the sample (1):\n  src/oxa/a.cc:1 ror" in out


@pytest.mark.parametrize("rel, routes, n, expected", [
    ("src/oxa/nnef/document.cc", "", 3000, (["nnef"], 500)),
    ("src/oxa/onnx/codes.cc", "", 3000, (["onnx", "onnx_ops", "onnx_schema"], 1500)),
    ("src/oxa/tflite/flatlift.cc", "", 3000, (["tflite"], 500)),
    ("src/oxa/mmdnn/irlift.cc", "", 3000, (["mmdnn"], 500)),
    # the pipeline's passes, the shared folds and the .oxa reader serve every route
    ("src/oxa/passes/batchnorm.cc", "", 3000, (None, 3000)),
    ("src/oxa/core/folds.cc", "", 3000, (None, 3000)),
    ("src/oxa/homelift/homelift.cc", "", 3000, (None, 3000)),
    # routes given, or an N the routes do not share evenly: the whole run
    ("src/oxa/nnef/document.cc", "nnef", 3000, (None, 3000)),
    ("src/oxa/nnef/document.cc", "", 3001, (None, 3001)),
])
def test_a_mutant_of_an_importer_runs_the_routes_of_that_importer(rel, routes, n, expected):
    import argparse
    assert mutate.routes_of(rel, argparse.Namespace(routes=routes, n=n)) == expected


def test_a_mutant_of_an_importer_runs_the_models_the_whole_run_checked_of_its_routes():
    """The unmutated run drew models beyond N's share (1000 per route at a time): the mutant's run
    checks those too; routes of one importer checked unevenly, the whole run."""
    import argparse
    args = argparse.Namespace(routes="", n=3000)
    assert mutate.routes_of("src/oxa/nnef/document.cc", args, {"nnef": 3600, "tflite": 600}) == (["nnef"], 3600)
    assert mutate.routes_of("src/oxa/onnx/codes.cc", args, {"onnx": 1600, "onnx_ops": 1600, "onnx_schema": 1600}) == (
        ["onnx", "onnx_ops", "onnx_schema"], 4800)
    assert mutate.routes_of("src/oxa/onnx/codes.cc", args, {"onnx": 1600, "onnx_ops": 600}) == (None, 3000)
