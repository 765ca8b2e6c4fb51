#!/usr/bin/env python3
"""make mutate: how many faults put into the converter's source `make verify` finds.

Draws COUNT single-point mutants at random (seeded by --seed: drawn, not chosen) from every place
in the folds, clean-ups and translators where one of these operators applies:

    ror      a relational operator replaced (< and <=, > and >=, == and !=)
    aor      an arithmetic operator replaced (+ and -, * and /, % by /, += and -=, *= and /=)
    const    an integer or float constant moved by one, true and false swapped
    cond     a condition of an if or while negated, one term of an && or || chain dropped
    swap     the two operands of a call, of a - or a /, or two indices of one array swapped
    default  the fallback of an attribute read (get_int("axis", 1), value_or(x)) changed

Each mutant is built in a scratch copy of the tree (--work, default build/mutate/tree, with a build
tree of its own, configured and built once): the one file is patched, ninja recompiles its object
and relinks, `python -m verify` runs on the result (N models from SEED), and the file is put back.
The working tree is never written. A mutant whose code does not compile is stillborn; one whose
object code is the original's is equivalent by construction; neither is counted. A mutant is
killed when verify reports a new failure (its run is stopped as soon as it says so; a model whose
check runs past verify's per-model limit, --model-timeout, is such a failure, a hang), a coverage
failure (a step or condition the unmutated run showed that no model shows, after verify's models
beyond N), or does not finish within three times the time the unmutated run would take for N
models and all those beyond N. With --sample the fixed-seed sample of
`make test` (tests/python/test_verify_sample.py) runs on each mutant as well, and its kill rate is
printed beside verify's; --sample-only runs the sample alone (verify not at all), so that a draw
already run through verify gets the sample's rate from a run of its own.

A mutant of an importer's source (src/oxa/tflite, onnx, nnef, mmdnn) runs verify on the routes whose
models run that importer alone, on the models the unmutated whole run checked of them (N shared out
evenly over every route, and those it drew beyond N): the other routes' models run none of its
code, so they compute what they computed unmutated, and the steps and conditions they showed then
count as shown (verify --seen). The verdict is the whole run's at a fraction of its time. With
--routes, or an N that the routes do not share evenly, every mutant runs the whole run.

    /usr/bin/python3 tools/mutate.py --count 100 --seed 1 --n 3000 --verify-seed 5 --jobs 3 [--sample]
    /usr/bin/python3 tools/mutate.py --count 100 --seed 1 --list      # the drawn mutants only

Results go to <work>/../results-<seed>.jsonl as they come; --resume takes the mutants already
there (same file content, same change, same verify settings) instead of running them again.
--recheck RESULTS --base REV runs the survivors of such a file (a run on commit REV) again, each at
its line as the source is now: whether the generators mended since find them.

    /usr/bin/python3 tools/mutate.py --recheck build/mutate/results-1.jsonl --base abc1234 --n 3000 --verify-seed 5

--part K/P runs every P-th mutant of the draw from the K-th, in a work tree of its own, so that P
runs share one draw (results-<seed>-KofP.jsonl); --report FILE... prints their summary together.
"""

import argparse
import glob
import hashlib
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
TARGETS = ["src/oxa/passes/*.cc", "src/oxa/rewrite/pad_fold.cc", "src/oxa/import/fold.cc", "src/oxa/core/folds.cc",
           "src/oxa/core/quantisation.cc", "src/oxa/core/codes.cc"] + ["src/oxa/%s/*.cc" % d for d in ("tflite", "onnx", "nnef", "mmdnn",
                                                                               "homelift")]
# The calls whose two operands may be swapped without changing anything.
SYMMETRIC = {"min", "max", "swap", "hypot", "gcd", "lcm", "make_pair", "pair", "equal", "isclose"}
NOT_CALLS = {"if", "while", "for", "switch", "return", "sizeof", "catch", "alignof", "decltype", "static_assert",
             "assert", "defined"}


# ---- the places: source text with comments, literals' contents and preprocessor lines masked ----

def masked(text):
    """The text with comments and preprocessor lines blanked and the contents of string and
    character literals replaced by \\x01 (their quotes kept), at the same offsets."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out[i:j] = " " * (j - i)
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out[i:j] = " " * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2) + 2
            out[i:j] = [ch if ch == "\n" else " " for ch in text[i:j]]
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = text[i + 2:text.index("(", i)]
            j = text.index(")" + delim + '"', i) + len(delim) + 2
            out[i + 1:j - 1] = "\x01" * (j - i - 2)
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):   # (not a digit separator)
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out[i + 1:j] = "\x01" * (j - i - 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def _closing(m, i):
    """The offset of the bracket that closes the one at m[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(m)):
        if m[j] in pairs:
            stack.append(pairs[m[j]])
        elif m[j] in ")]}":
            if not stack or stack.pop() != m[j]:
                return None
            if not stack:
                return j
    return None


def _top_level(m, start, end, seps):
    """[(offset, separator)] of the separators at the top nesting level of m[start:end]."""
    found, depth, i = [], 0, start
    while i < end:
        c = m[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            for s in seps:
                if m.startswith(s, i):
                    found.append((i, s))
                    i += len(s) - 1
                    break
        i += 1
    return found


def _balanced(text):
    depth = 0
    for c in text:
        depth += (c in "([{") - (c in ")]}")
        if depth < 0:
            return False
    return depth == 0


def _number(token, delta):
    """A numeric literal moved by `delta`, in the literal's own form (suffix kept)."""
    suffix = re.search(r"[fFlLuU]*$", token).group()
    body = token[:len(token) - len(suffix)] if suffix else token
    if re.fullmatch(r"\d+", body):
        value = int(body) + delta
        return None if value < 0 else str(value) + suffix
    value = float(body) + delta
    text = repr(value)
    return (text if "." in text or "e" in text else text + ".0") + suffix


NUMBER = r"(?<![\w.'])(\d+\.\d*(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|\.\d+(?:[eE][-+]?\d+)?|\d+)[fFuUlL]*(?![\w.'])"
SIMPLE = r"[A-Za-z_][\w.]*(?:\[[\w.]+\])?|\d+"
RELATIONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
ARITHMETIC = {"+": "-", "-": "+", "*": "/", "/": "*", "%": "/", "+=": "-=", "-=": "+=", "*=": "/=", "/=": "*="}


def mutants_of(path, text):
    """Every mutant of one file: dicts of file, offset, old, new, operator."""
    m = masked(text)
    found = []

    def add(op, start, end, new):
        if new is not None and new != text[start:end]:
            found.append({"file": path, "offset": start, "old": text[start:end], "new": new, "op": op})

    def beside_literal(start, end):
        before = m[:start].rstrip()[-1:]
        after = m[end:].lstrip()[:1]
        return "\x01" in (before, after) or '"' in (before, after)

    for x in re.finditer(r"(?<= )(<=|>=|==|!=|<|>)(?= )", m):
        add("ror", x.start(), x.end(), RELATIONS[x.group()])
    for x in re.finditer(r"(?<= )(\+=|-=|\*=|/=|\+|-|\*|/|%)(?= )", m):
        if not beside_literal(x.start(), x.end()):
            add("aor", x.start(), x.end(), ARITHMETIC[x.group()])
    defaults = set()
    for x in re.finditer(r"\b(?:get_(?:int|float|str|ints|floats)\(\"\x01*\",\s*|value_or\()", m):
        close = _closing(m, m.rfind("(", 0, x.end()))
        if close is None:
            continue
        start, end = x.end(), close
        arg = text[start:end]
        defaults.update(range(start, end))
        if re.fullmatch(NUMBER, arg):
            add("default", start, end, _number(arg, 1))
            add("default", start, end, _number(arg, -1))
        elif arg in ("true", "false"):
            add("default", start, end, "false" if arg == "true" else "true")
        elif arg.startswith('"'):
            add("default", start, end, '""' if arg != '""' else '"x"')
        elif arg.startswith("{"):
            first = re.match(r"\{\s*(-?\d+)", arg)
            add("default", start, end, "{0}" if arg.replace(" ", "") in ("{}", "IntList{}") else
                "{" + str(int(first.group(1)) + 1) + arg[first.end():] if first else None)
        elif re.fullmatch(r"[\w.]+", arg):
            add("default", start, end, arg + " + 1")
    for x in re.finditer(NUMBER, m):
        if x.start() not in defaults:
            add("const", x.start(), x.end(), _number(x.group(), 1))
            add("const", x.start(), x.end(), _number(x.group(), -1))
    for x in re.finditer(r"\b(true|false)\b", m):
        if x.start() not in defaults:
            add("const", x.start(), x.end(), "false" if x.group() == "true" else "true")
    # conditions: negated (if, while) and terms of && and || chains dropped
    for x in re.finditer(r"\b(if|while)\s*\(", m):
        if re.match(r"\s*constexpr", m[x.end() - 1:]):
            continue
        close = _closing(m, x.end() - 1)
        if close is not None:
            add("cond", x.end(), close, "!(" + text[x.end():close] + ")")
    groups = [(i + 1, _closing(m, i)) for i, c in enumerate(m) if c == "("]
    groups += [(x.end(), m.index(";", x.end())) for x in re.finditer(r"\breturn\b|(?<=[^=!<>+\-*/%&|]) = ", m)]
    for start, end in groups:
        if end is None or not _balanced(m[start:end]) or _top_level(m, start, end, [",", ";", "?"]):
            continue
        for joint in ("||", "&&"):
            ops = _top_level(m, start, end, [joint])
            if not ops:
                continue
            bounds = [start] + [o for o, _ in ops] + [end]
            for k in range(len(bounds) - 1):
                if k == 0:
                    cut = (start, ops[0][0] + 2)
                else:
                    cut = (bounds[k], bounds[k + 1])
                kept = text[start:cut[0]] + text[cut[1]:end]
                lead = text[start:end][:len(text[start:end]) - len(text[start:end].lstrip())]
                add("cond", start, end, lead + kept.strip())
            break
    # swaps: the two operands of a call or of a - and a /, two indices of one array
    for x in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", m):
        if x.group(1) in NOT_CALLS or x.group(1) in SYMMETRIC:
            continue
        close = _closing(m, x.end() - 1)
        if close is None:
            continue
        commas = _top_level(m, x.end(), close, [","])
        if len(commas) != 1:
            continue
        a = text[x.end():commas[0][0]].strip()
        b = text[commas[0][0] + 1:close].strip()
        if a != b and re.fullmatch(SIMPLE, a) and re.fullmatch(SIMPLE, b):
            add("swap", x.end(), close, b + ", " + a)
    for x in re.finditer(r"(?<![\w.\])\[])(%s) (-|/) (%s)(?![\w(\[.])" % (SIMPLE, SIMPLE), m):
        before = m[:x.start()].rstrip()[-1:]
        after = m[x.end():].lstrip()[:1]
        if before in "*/%-" and before or after in "*/%[(" and after:
            continue
        add("swap", x.start(), x.end(), "%s %s %s" % (x.group(3), x.group(2), x.group(1)))
    for line in re.finditer(r"[^\n]+", m):
        subs = [s for s in re.finditer(r"\b([A-Za-z_]\w*)\[(\w+)\]", line.group())]
        for i, s in enumerate(subs):
            for t in subs[i + 1:]:
                if s.group(1) == t.group(1) and s.group(2) != t.group(2):
                    base = line.start()
                    a0, a1, b0, b1 = base + s.start(2), base + s.end(2), base + t.start(2), base + t.end(2)
                    add("swap", a0, b1, text[b0:b1] + text[a1:b0] + text[a0:a1])
                    break
    unique = {}
    for f in found:
        unique.setdefault((f["offset"], f["old"], f["new"]), f)
    return list(unique.values())


def all_mutants(root, only=()):
    """Every mutant of the targets' files; with `only` (patterns of paths from the root), of those of
    them that one of the patterns matches."""
    out = []
    files = sorted({p for pattern in TARGETS for p in glob.glob(str(root / pattern))
                    if not only or any(pathlib.PurePath(p).relative_to(root).match(o) for o in only)})
    for path in files:
        rel = str(pathlib.Path(path).relative_to(root))
        text = pathlib.Path(path).read_text()
        for f in mutants_of(rel, text):
            f["line"] = text.count("\n", 0, f["offset"]) + 1
            f["digest"] = hashlib.sha1(text.encode()).hexdigest()[:12]
            out.append(f)
    return out


def draw(mutants, count, seed):
    """`count` mutants drawn at random: each operator class equally likely, then one of its mutants,
    every mutant of the class equally likely (no mutant twice)."""
    rng = np.random.default_rng(seed)
    by_op = {}
    for f in mutants:
        by_op.setdefault(f["op"], []).append(f)
    ops = sorted(by_op)
    chosen, seen = [], set()
    while len(chosen) < min(count, len(mutants)):
        pool = by_op[ops[int(rng.integers(len(ops)))]]
        f = pool[int(rng.integers(len(pool)))]
        key = (f["file"], f["offset"], f["new"])
        if key not in seen:
            seen.add(key)
            chosen.append(dict(f, id=len(chosen) + 1))
    return chosen


def relocated(results, base):
    """The survivors of verify in a results file run on the source of commit `base`, each put at the
    same column of the same line of its file as it is now (of the lines equal to it, the one nearest
    to where it was); a survivor whose line is gone is left out, said so."""
    out = []
    for line in results.read_text().splitlines():
        r = json.loads(line)
        if r.get("verify") != "survived":
            continue
        then = subprocess.run(["git", "-C", str(ROOT), "show", "%s:%s" % (base, r["file"])], check=True,
                              capture_output=True, text=True).stdout
        start = then.rfind("\n", 0, r["offset"]) + 1
        column = r["offset"] - start
        was = then[start:then.find("\n", r["offset"])]
        number = then.count("\n", 0, r["offset"])
        now = (ROOT / r["file"]).read_text().split("\n")
        # (a line indented otherwise is the same line)
        same = [k for k, text in enumerate(now) if text.strip() == was.strip()]
        if not same:
            print("  left out (its line is no longer in the source): %s" % describe(r))
            continue
        k = min(same, key=lambda k: abs(k - number))
        indent = lambda text: len(text) - len(text.lstrip())  # noqa: E731
        offset = sum(len(text) + 1 for text in now[:k]) + column - indent(was) + indent(now[k])
        kept = {key: value for key, value in r.items() if not key.startswith(("verify", "sample"))}
        out.append(dict(kept, offset=offset, line=k + 1, id=len(out) + 1))
    return out


def describe(f):
    old, new = (" ".join(s.split()) for s in (f["old"], f["new"]))
    short = lambda s: s if len(s) <= 70 else s[:67] + "..."   # noqa: E731
    return "%s:%d %s: `%s` -> `%s`" % (f["file"], f["line"], f["op"], short(old), short(new))


# ---- the scratch tree ----

class Scratch:
    def __init__(self, work, jobs):
        self.tree = pathlib.Path(work).resolve()
        self.build = self.tree / "build"
        self.jobs = jobs
        self.log = self.side("build.log")

    def side(self, name):
        """A file of this scratch tree's run beside the tree, named after it: two runs in trees of
        one directory keep their logs and verify's output apart."""
        return self.tree.parent / ("%s.%s" % (self.tree.name, name))

    def sync(self):
        """Copies the working tree's files (tracked and untracked, not ignored) where they differ."""
        names = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-co", "--exclude-standard", "-z"],
                               check=True, capture_output=True).stdout.decode().split("\0")
        for name in filter(None, names):
            src, dst = ROOT / name, self.tree / name
            if not src.is_file():
                continue
            data = src.read_bytes()
            if not dst.is_file() or dst.read_bytes() != data:
                dst.parent.mkdir(parents=True, exist_ok=True)
                dst.write_bytes(data)
                shutil.copymode(src, dst)

    def make(self):
        """Builds the Python package; False (the output in the log) when it does not build."""
        if not (self.build / "build.ninja").exists():
            subprocess.run(["cmake", "-S", str(self.tree), "-B", str(self.build), "-G", "Ninja",
                            "-DPython_EXECUTABLE=" + PYTHON, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DOXA_TESTS=OFF",
                            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], check=True, stdout=subprocess.DEVNULL)
        with open(self.log, "w") as log:
            done = subprocess.run(["cmake", "--build", str(self.build), "-j", str(self.jobs), "--target",
                                   "oxa_python"], stdout=log, stderr=subprocess.STDOUT)
        return done.returncode == 0

    def objects(self):
        commands = json.loads((self.build / "compile_commands.json").read_text())
        out = {}
        for c in commands:
            obj = c.get("output") or re.search(r"-o (\S+)", c["command"]).group(1)
            out[str(pathlib.Path(c["file"]).resolve())] = pathlib.Path(c["directory"]) / obj
        return out

    def code_of(self, rel):
        """The object code of a source file as built now, debug sections left out."""
        obj = self.objects()[str((self.tree / rel).resolve())]
        stripped = self.side("stripped.o")
        subprocess.run(["objcopy", "--strip-debug", str(obj), str(stripped)], check=True)
        return stripped.read_bytes()


# ---- running the checks ----

# verify's --more (its default): the models it may draw beyond N
MORE_MODELS = 30000

PROGRESS = re.compile(r"(\d+)/(\d+) models, (\d+) with new failures")


def _stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def verify_coverage():
    """verify/coverage.py, which names the routes, the importer each runs and what models show."""
    sys.path.insert(0, str(ROOT / "tests/python"))
    from verify import coverage
    return coverage


def routes_of(rel, args, checked=None):
    """The routes a mutant of source file `rel` runs verify on, and how many models: where `rel` is
    an importer's (src/oxa/<importer>/), the routes that run that importer, with the models the
    whole run checks of each (`checked`: {route: models} of the unmutated run, N shared out and
    those drawn beyond it; N's share where not given), the same number for each; every route of
    the run and N otherwise (None). A fault in an importer changes nothing the other routes
    compute."""
    tables = verify_coverage().TABLES
    parts = pathlib.PurePath(rel).parts
    own = [r for r, table in tables.items() if len(parts) > 3 and parts[:2] == ("src", "oxa") and table == parts[2]]
    counts = {checked.get(r, 0) if checked is not None else args.n // len(tables) for r in own}
    if args.routes or args.n % len(tables) or not own or len(counts) != 1 or min(counts) < args.n // len(tables):
        return None, args.n
    return own, counts.pop() * len(own)


def run_verify(scratch, args, timeout, rel=None):
    """(verdict, what found it, seconds): verdict "killed", "survived" or "timeout". The unmutated
    run (rel None) writes what each route's models showed beside the tree; a mutant of an
    importer's source runs verify on that importer's routes alone (routes_of), counting what the
    unmutated run's other routes showed as shown (verify --seen), so that it fails where the
    whole run would: a model of those routes failing, or a step or condition no model shows."""
    out = scratch.side("verify-out")
    env = dict(os.environ, PYTHONPATH="%s:%s" % (scratch.build / "python", scratch.tree / "tests/python"),
               PYTHONDONTWRITEBYTECODE="1", OMP_NUM_THREADS="1")
    shown = scratch.side("coverage.json")
    by_route = json.loads(shown.read_text()) if rel is not None else {}
    routes, n = (None, args.n) if rel is None else routes_of(rel, args, {r: w["models"] for r, w in by_route.items()})
    cmd = [PYTHON, "-m", "verify", "--n", str(n), "--seed", str(args.verify_seed), "--jobs", str(args.jobs),
           "--more", str(MORE_MODELS), "--out", str(out)] + (["--routes", args.routes] if args.routes else [])
    if rel is None:
        cmd += ["--coverage-out", str(shown)]
    elif routes:
        others = [w for r, w in by_route.items() if r not in routes]
        scratch.side("seen.json").write_text(json.dumps(
            {k: sorted(set().union(*(w.get(k, ()) for w in others))) for k in verify_coverage().SHOWN}))
        cmd += ["--routes", ",".join(routes), "--seen", str(scratch.side("seen.json"))]
    start = time.time()
    stdout = open(scratch.side("verify.log"), "w")
    stderr = open(scratch.side("verify.err"), "w")
    proc = subprocess.Popen(cmd, cwd=scratch.tree, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    verdict = None
    while proc.poll() is None:
        if time.time() - start > timeout:
            verdict = "timeout"
            break
        ready, _, _ = select.select([proc.stderr], [], [], 5)
        if ready:
            line = proc.stderr.readline()
            stderr.write(line)
            hit = PROGRESS.search(line)
            if hit and int(hit.group(3)) > 0:
                verdict = "killed"
                break
    _stop(proc)
    stderr.write(proc.stderr.read())
    stdout.close()
    stderr.close()
    seconds = time.time() - start
    if verdict is None:
        verdict = "survived" if proc.returncode == 0 else "killed"
    found = ""
    for info in sorted((out / "new").glob("*/failure.json")) if (out / "new").is_dir() else []:
        data = json.loads(info.read_text())
        first = data["failures"][0] if data["failures"] else {}
        found = "%s %s/%s: %s" % (data["case"], first.get("variant"), first.get("kind"),
                                  " ".join(str(first.get("text", "")).split())[:160])
        break
    if verdict == "killed" and not found:
        log = (scratch.side("verify.log")).read_text()
        found = next((ln for ln in log.splitlines() if ln.startswith(("NEW", "generator error", "coverage failure"))), "exit status %s"
                     % proc.returncode)
    return verdict, found, seconds


# The sample runs in pytest with the harness's pool bounded to --jobs processes.
SAMPLE = ("import sys\nimport verify.runner as r\nrun = r.run\n"
          "r.run = lambda plan, jobs=None, **k: run(plan, jobs=jobs or %d, **k)\n"
          "import pytest\nsys.exit(pytest.main(sys.argv[1:]))\n")


def run_sample(scratch, args, timeout):
    env = dict(os.environ, PYTHONPATH="%s:%s" % (scratch.build / "python", scratch.tree / "tests/python"),
               PYTHONDONTWRITEBYTECODE="1", OMP_NUM_THREADS="1")
    start = time.time()
    with open(scratch.side("sample.log"), "w") as log:
        proc = subprocess.Popen([PYTHON, "-c", SAMPLE % args.jobs, "-q", "-x", "-p", "no:cacheprovider",
                                 "tests/python/test_verify_sample.py"], cwd=scratch.tree, env=env, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            proc.wait(timeout)
            verdict = "survived" if proc.returncode == 0 else "killed"
        except subprocess.TimeoutExpired:
            verdict = "timeout"
        _stop(proc)
    text = (scratch.side("sample.log")).read_text()
    failed = re.findall(r"^FAILED (\S+)", text, re.M)
    return verdict, failed[0] if failed else "", time.time() - start


def settings(args):
    return {"n": args.n, "verify_seed": args.verify_seed, "routes": args.routes, "sample": args.sample,
            "routes_of_file": True, **({"sample_only": True} if getattr(args, "sample_only", False) else {})}


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mutate", description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=100, help="mutants drawn (default 100)")
    ap.add_argument("--seed", type=int, default=1, help="the seed the mutants are drawn from (default 1)")
    ap.add_argument("--n", type=int, default=3000, help="verify's models per mutant (default 3000)")
    ap.add_argument("--verify-seed", type=int, default=1, help="verify's seed (default 1)")
    ap.add_argument("--routes", default="", help="verify's routes (default every route)")
    ap.add_argument("--jobs", type=int, default=3, help="processes of the build and of verify (default 3)")
    ap.add_argument("--sample", action="store_true", help="also run the fixed-seed sample of make test")
    ap.add_argument("--sample-only", action="store_true", help="run the fixed-seed sample alone, not verify")
    ap.add_argument("--work", default=str(ROOT / "build/mutate/tree"), help="the scratch copy of the tree")
    ap.add_argument("--files", default="", help="comma-separated patterns of the targets' files to draw from "
                    "(src/oxa/core/codes.cc, src/oxa/passes/*.cc …; default every target)")
    ap.add_argument("--list", action="store_true", help="print the drawn mutants and stop")
    ap.add_argument("--resume", action="store_true", help="take the results already recorded for these mutants")
    ap.add_argument("--recheck", metavar="RESULTS", help="run the survivors of an earlier results file again, put "
                    "into the source as it is now (the generators mended since)")
    ap.add_argument("--base", default="HEAD", help="with --recheck: the commit whose source that run mutated")
    ap.add_argument("--part", default="1/1", help="K/P: run the K-th of P shares of the draw (every P-th mutant "
                    "from the K-th), so that P runs with work trees of their own share one draw")
    ap.add_argument("--report", nargs="+", metavar="RESULTS", help="print the kill rates and survivors of these "
                    "results files (the shares of one draw) together, and stop")
    args = ap.parse_args(argv)
    args.sample = args.sample or args.sample_only
    if args.report:
        results = [json.loads(line) for path in args.report for line in pathlib.Path(path).read_text().splitlines()]
        print_summary(results, argparse.Namespace(**results[0]["settings"]) if results else args)
        return 0
    k, parts = (int(v) for v in args.part.split("/"))
    if not 1 <= k <= parts:
        ap.error("--part K/P takes 1 <= K <= P")

    population = all_mutants(ROOT, [p for p in args.files.split(",") if p])
    if not population:
        ap.error("--files %s matches none of the files mutants are drawn from" % args.files)
    chosen = draw(population, args.count, args.seed)
    if args.recheck:
        chosen = relocated(pathlib.Path(args.recheck), args.base)
        args.seed = int(hashlib.sha256(args.recheck.encode()).hexdigest()[:6], 16)   # (a results file of its own)
        args.resume = False
    chosen = chosen[k - 1::parts]
    counts = {}
    for f in population:
        counts[f["op"]] = counts.get(f["op"], 0) + 1
    print("mutants: %d drawn (seed %d) of %d (%s)" % (len(chosen), args.seed, len(population),
                                                     ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    if args.list:
        for f in chosen:
            print("  %3d %s" % (f["id"], describe(f)))
        return 0

    scratch = Scratch(args.work, args.jobs)
    scratch.tree.mkdir(parents=True, exist_ok=True)
    results_file = scratch.tree.parent / ("results-%d%s.jsonl" % (args.seed, "-%dof%d" % (k, parts) if parts > 1 else ""))
    recorded = {}
    if args.resume and results_file.exists():
        for line in results_file.read_text().splitlines():
            r = json.loads(line)
            recorded[(r["file"], r["offset"], r["new"], r["digest"], json.dumps(r["settings"]))] = r
    elif results_file.exists():
        results_file.unlink()
    print("scratch tree %s: copying the working tree and building the Python package" % scratch.tree, flush=True)
    scratch.sync()
    if not scratch.make():
        print("the unmutated tree does not build: see %s" % scratch.log)
        return 2
    base_seconds = 0
    if not args.sample_only:
        base_verdict, base_found, base_seconds = run_verify(scratch, args, 1e9)
        print("unmutated: verify N=%d SEED=%d %s in %.0f s" % (args.n, args.verify_seed, base_verdict, base_seconds),
              flush=True)
        if base_verdict != "survived":
            print("the unmutated converter fails verify at this seed (%s): list or mend that failure first"
                  % base_found)
            return 2
    # verify draws up to MORE_MODELS models beyond N while a step or condition has not shown
    timeout = 3 * base_seconds * (1 + MORE_MODELS / max(1, args.n)) + 120
    sample_timeout = None
    if args.sample:
        verdict, found, seconds = run_sample(scratch, args, 1e9)
        print("unmutated: the fixed-seed sample %s in %.0f s" % (verdict, seconds), flush=True)
        if verdict != "survived":
            print("the unmutated converter fails the fixed-seed sample (%s)" % found)
            return 2
        sample_timeout = 3 * seconds + 120

    results = []
    originals = {}
    by_file = {}
    for f in chosen:
        by_file.setdefault(f["file"], []).append(f)
    done = 0
    try:
        for rel, group in sorted(by_file.items()):
            path = scratch.tree / rel
            original = originals.setdefault(rel, path.read_text())
            code = None
            for f in sorted(group, key=lambda f: f["offset"]):
                done += 1
                key = (f["file"], f["offset"], f["new"], f["digest"], json.dumps(settings(args)))
                if key in recorded:
                    r = dict(recorded[key], id=f["id"])
                else:
                    if code is None:
                        code = scratch.code_of(rel)
                    path.write_text(original[:f["offset"]] + f["new"] + original[f["offset"] + len(f["old"]):])
                    r = dict(f, settings=settings(args))
                    start = time.time()
                    if not scratch.make():
                        r["verify"] = "stillborn"
                    elif scratch.code_of(rel) == code:
                        r["verify"] = "same code"
                    else:
                        r["verify"], r["verify_found"], r["verify_seconds"] = (
                            ("not run", "", 0) if args.sample_only else run_verify(scratch, args, timeout, rel))
                        if args.sample:
                            r["sample"], r["sample_found"], r["sample_seconds"] = run_sample(scratch, args,
                                                                                            sample_timeout)
                    r["seconds"] = time.time() - start
                    with open(results_file, "a") as out:
                        out.write(json.dumps(r) + "\n")
                results.append(r)
                print("[%d/%d] %s: verify %s%s%s" % (done, len(chosen), describe(r), r["verify"],
                                                     " (%s)" % r["verify_found"] if r.get("verify_found") else "",
                                                     "; sample %s" % r["sample"] if "sample" in r else ""), flush=True)
            path.write_text(original)
    finally:
        for rel, text in originals.items():
            (scratch.tree / rel).write_text(text)
        scratch.make()
    print_summary(results, args)
    return 0


def rate(results, key):
    counted = [r for r in results if r.get(key) in ("killed", "survived", "timeout")]
    killed = [r for r in counted if r[key] != "survived"]
    return len(killed), len(counted)


def print_summary(results, args):
    stillborn = sum(r["verify"] == "stillborn" for r in results)
    same = sum(r["verify"] == "same code" for r in results)
    print("\nmutants %d: %d stillborn (do not compile), %d with the original's object code; not counted"
          % (len(results), stillborn, same))
    for key, what in (("verify", "verify N=%d SEED=%d" % (args.n, args.verify_seed)),
                      ("sample", "the fixed-seed sample")):
        killed, counted = rate(results, key)
        if counted:
            timeouts = sum(r.get(key) == "timeout" for r in results)
            print("%s: killed %d of %d (%.1f %%)%s" % (what, killed, counted, 100.0 * killed / counted,
                                                       ", %d of them by not finishing in time" % timeouts
                                                       if timeouts else ""))
    sample_only = getattr(args, "sample_only", False)
    survivors = [r for r in results if r.get("sample" if sample_only else "verify") == "survived"]
    print("survivors of %s (%d):" % ("the sample" if sample_only else "verify", len(survivors)))
    for r in survivors:
        print("  %s%s" % (describe(r), "  (the sample: %s)" % r["sample"] if "sample" in r else ""))


if __name__ == "__main__":
    sys.exit(main())
