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
