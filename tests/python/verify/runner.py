"""Generates models of the routes, checks them in worker processes, sorts failures into known forms
and new ones, and writes every failing model to a folder."""

import collections
import importlib
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import sys
import tempfile
import time
import traceback
import types

from verify import known
from verify.core import SKIP_KEYS, Outcome, check_case, failure_kind, write_failure
from verify.coverage import Coverage

ROUTES = ["onnx", "onnx_ops", "onnx_schema", "tflite", "nnef", "mmdnn"]
MODULES = {"onnx": "verify.route_onnx", "onnx_ops": "verify.route_onnx_ops", "onnx_schema": "verify.onnx_schema.route",
           "tflite": "verify.route_tflite", "nnef": "verify.route_nnef", "mmdnn": "verify.route_mmdnn"}
# Models per task a worker takes at once (the TFLite route runs its references in one Arm NN process
# per task).
CHUNK = 8
# Seconds a model's check may take in a worker process before it fails as a hang (run's
# model_timeout, verify's --model-timeout): the slowest of N=3000 models took 0.5 s (1.5 s with
# their mutants) in two worker processes on a machine loaded beyond its cores; the first model of a
# worker also imports the route's modules (torch) within it.
MODEL_TIMEOUT = 120.0
# The variant a worker notes, as it goes, for the model it is at; AFTER_VARIANTS once they are
# converted (the mutants and the round trip follow).
VARIANT_BYTES = 200
AFTER_VARIANTS = "after variants"


def route_module(route):
    return importlib.import_module(MODULES[route])


def generate(route, seed, index, avoid_known=False):
    """The case (route, seed, index); with avoid_known, a known-failing form is drawn again from the
    same generator, so the result is still fixed by the three numbers."""
    mod = route_module(route)
    from verify.core import rng_for
    rng = rng_for(mod.ROUTE_ID, seed, index)
    for _ in range(100):
        case = mod.generate(rng, seed, index)
        if not (avoid_known and known.avoided(case)):
            return case
    return case


def _task(route, seed, indices, avoid_known, skip_keys, mutants=False, note=None):
    """Worker: generates, references and checks a few models of one route (and their mutants).
    Returns the results; `note(event, value)`, when given, hears what the task is at as it goes:
    ("generate", index) and ("model", index) as a model's generation and its check begin,
    ("references", models) as the references of the task's models begin (computed together), and
    ("result", its result) as each model's result is ready."""
    note = note or (lambda event, value: None)
    mod = route_module(route)
    with tempfile.TemporaryDirectory(prefix="verify-") as work:
        cases = []
        results = []

        def done(result):
            results.append(result)
            note("result", result)
        for index in indices:
            note("generate", index)
            try:
                cases.append(generate(route, seed, index, avoid_known))
            except Exception:
                done(("generator", route, seed, index, traceback.format_exc(limit=4)))
        note("references", len(cases))
        faults = {}
        try:
            mod.references(cases, work)
        except Exception:
            # A fault of the harness, not a model without a reference: the models are taken one by
            # one, so that the one that raises it fails (as the harness's) and the others are checked.
            for case in cases:
                try:
                    mod.references([case], work)
                except Exception:
                    faults[case.index] = traceback.format_exc(limit=4)
        for case in cases:
            note("model", case.index)
            start = time.time()
            if case.index in faults:
                done(Outcome(case, [("references", "harness", faults[case.index])]))
                continue
            if case.ref_error or case.reference is None:
                done(Outcome(case, [], "none"))
                continue
            try:
                outcome = check_case(case, work, skip_keys, mutants)
            except Exception:
                outcome = Outcome(case, [("default", "harness", traceback.format_exc(limit=4))])
            outcome.failures.extend(probe_failures(mod, case, work))
            outcome.seconds = time.time() - start
            done(outcome)
        return results


# Refusal probes beside each model, at turns PROBE_STRIDE apart: a refusal is checked in a few
# milliseconds, and the forms lie deep in trees of choices, some of which one probe beside each
# model reached only a few times in a route's share of a run.
PROBES = 16
PROBE_STRIDE = 1 << 24


def probe_failures(mod, case, work):
    """The failures of the route's refusal probes beside model `case` (mod.probe(seed, turn) at
    turns index + k * PROBE_STRIDE, k < PROBES, where the route has them: small models of forms
    the converter must refuse, the forms walked in turn over a run's models, so that each refusal
    is checked many times in a run, not in the few models whose own draws reach it). Their failures
    are the model's, of the variant "probe", never a known form's; `--case` draws them again with
    the model."""
    failures = []
    for k in range(PROBES):
        failures += _probe_failures(mod, case.seed, case.index + k * PROBE_STRIDE, work)
    return failures


def _probe_failures(mod, seed, turn, work):
    make = getattr(mod, "probe", None)
    if make is None:
        return []
    try:
        probe = make(seed, turn)
        if probe is None:
            return []
        mod.references([probe], work)
        if probe.ref_error:   # (a probe whose file its reference could not make: none)
            return []
        outcome = check_case(probe, work)
    except Exception:
        return [("probe", "harness", traceback.format_exc(limit=4))]
    return [("probe", kind, "%s (the probe at turn %d: %s)" % (text, turn, probe.form)) for _, kind, text in outcome.failures]


def _init_worker():
    sys.setrecursionlimit(10000)
    os.environ.setdefault("OMP_NUM_THREADS", "1")


def _serve(conn, at):
    """A worker process of run(): takes tasks from the pipe until it reads None, sends each
    model's result on it as it is ready and ("done", None) at a task's end, and keeps `at` (see
    _Worker) saying what it is at."""
    _init_worker()
    from verify import core

    def note(event, value):
        if event == "result":
            conn.send((event, value))
        elif event == "variant":
            at.variant.value = value.encode()[:VARIANT_BYTES - 1]
        else:
            # (the start first: read between the two writes, the step gets the longer allowance)
            at.since.value = time.monotonic()
            at.models.value = value if event == "references" else 1
            at.index.value = -1 if event == "references" else value
            at.variant.value = {"generate": b"generator", "references": b"reference", "model": b"default"}[event]
    # (check_case reads the variants from the module as it goes: so noted, a model that stops is
    # named with the variant it was converting)
    plain = core.variants

    def variants(case, skip_keys=SKIP_KEYS):
        for variant in plain(case, skip_keys):
            note("variant", variant.name)
            yield variant
        note("variant", AFTER_VARIANTS)
    core.variants = variants
    while True:
        task = conn.recv()
        if task is None:
            return
        _task(*task, note=note)
        conn.send(("done", None))


class Report:
    def __init__(self):
        self.models = collections.Counter()        # route -> models checked
        self.failed = collections.Counter()        # route -> models with a new failure
        self.known_failed = collections.Counter()  # route -> models whose failures are all known
        self.kinds = collections.Counter()         # (route, kind) -> new failures
        self.known_kinds = collections.Counter()   # (route, known id) -> failures
        self.no_reference = collections.Counter()  # route -> models without a reference
        self.unjudged = collections.Counter()      # route -> variants no reference computes
        self.refused = collections.Counter()       # route -> models refused as Case.refusals allows
        self.roundtrips = collections.Counter()    # (route, state) -> models
        self.generator_errors = []
        self.broken = ""                           # why the last worker process that died did
        self.new = []                              # outcomes with new failures
        self.known = []                            # outcomes with known failures only
        self.seconds = 0.0
        self.coverage = Coverage()
        self.first_decided = {}                    # condition -> the first (route, seed, index) it decided in
        self.first_fired = {}                      # step -> the first (route, seed, index) it fired in
        self.mutants = collections.defaultdict(collections.Counter)   # route -> verdict -> mutants
        self.missed = collections.defaultdict(list)                    # route -> [(case key, kind, site)]
        self.errors = collections.defaultdict(dict)                    # route -> largest differences

    def add(self, outcome):
        """Counts one result; returns "new" or "known" for a failing model, else None."""
        if isinstance(outcome, tuple):
            self.generator_errors.append(outcome)
            return None
        case = outcome.case
        route = case.route
        if case.ref_error or case.reference is None:
            self.no_reference[route] += 1
            self.coverage.add(route, (None, ()), ())
            return None
        self.models[route] += 1
        # (a translator counts as drawn where a conversion through it was checked by value: not where
        # the conversion was refused, nor where the evaluator cannot compute the file's layers)
        drawn = not case.refusal and not outcome.refused and not any(
            v == "default" and (k == "refused" or (k == "invalid" and "is not evaluated" in t))
            for v, k, t in outcome.failures)
        self.coverage.unexplained.update(outcome.unexplained)
        if drawn:
            key = (case.route, case.seed, case.index)
            for c in outcome.decided:
                self.first_decided[c] = min(self.first_decided.get(c, key), key)
            for step in outcome.fired:
                self.first_fired[step] = min(self.first_fired.get(step, key), key)
            self.coverage.add(route, outcome.operators, outcome.options, (outcome.fired, outcome.declined),
                              outcome.decided, outcome.codes)
        elif outcome.refused and not outcome.failures:
            # (a refusal the README lists, naming its node: what the codes table refuses is checked)
            self.coverage.add(route, (None, ()), (), codes=outcome.codes)
        elif case.refusal and not outcome.failures:
            # A refusal that named its reason checks the translators whose every form is refused.
            table, names = outcome.operators
            refusing = known.REFUSING.get(table, {})
            self.coverage.add(route, (table, [n for n in names if n in refusing]), ())
        else:
            self.coverage.add(route, (None, ()), ())
        for kind, value in outcome.errors.items():
            self.errors[route][kind] = max(self.errors[route].get(kind, 0), value)
        for kind, site, verdict in outcome.mutants or ():
            self.mutants[route][verdict] += 1
            if verdict in ("missed", "unwritable"):
                self.missed[route].append((case.key, kind, site))
        self.seconds += outcome.seconds
        self.unjudged[route] += len(outcome.unjudged)
        self.refused[route] += bool(outcome.refused)
        self.roundtrips[(route, outcome.roundtrip)] += 1
        self.roundtrips[(route, "shared_zero")] += outcome.shared_zero
        if not outcome.failures:
            return None
        fresh = False
        for variant, kind, _ in outcome.failures:
            form = None if variant == "probe" else known.explains(case, variant, kind)
            if form is None:
                fresh = True
                self.kinds[(route, failure_kind(variant, kind))] += 1
            else:
                self.known_kinds[(route, form.id)] += 1
        if fresh:
            self.failed[route] += 1
            self.new.append(outcome)
            return "new"
        self.known_failed[route] += 1
        self.known.append(outcome)
        return "known"

    def text(self):
        lines = ["route        models  new-fail  known-fail  no-reference  round-trips  shared-zero"]
        for route in ROUTES:
            if self.models[route] or self.no_reference[route]:
                lines.append("%-12s %6d  %8d  %10d  %12d  %11d  %11d" % (
                    route, self.models[route], self.failed[route], self.known_failed[route],
                    self.no_reference[route], self.roundtrips[(route, "checked")],
                    self.roundtrips[(route, "shared_zero")]))
        if self.kinds:
            lines.append("new failures by kind:")
            for (route, kind), n in sorted(self.kinds.items()):
                lines.append("  %-10s %-40s %d" % (route, kind, n))
        if self.known_kinds:
            lines.append("known failures by form:")
            for (route, fid), n in sorted(self.known_kinds.items()):
                lines.append("  %-10s %-40s %d" % (route, fid, n))
        for route in ROUTES:
            e = self.errors[route]
            if e:
                shown = ["float %.3g of the reference's span" % e["float"]] if "float" in e else []
                shown += ["%d codes" % e["codes"]] if "codes" in e else []
                lines.append("largest difference %s: %s" % (route, ", ".join(shown)))
        for route in ROUTES:
            if self.refused[route]:
                lines.append("refused %s: %d models, each naming a node of a form the README lists as refused"
                             % (route, self.refused[route]))
        for route in ROUTES:
            if self.unjudged[route]:
                lines.append("unjudged %s: %d variant files no reference computes (not counted as failures)"
                             % (route, self.unjudged[route]))
        for err in self.generator_errors:
            lines.append("generator error %s:%d:%d\n%s" % err[1:])
        return "\n".join(lines)

    def mutant_lines(self, shown=5):
        """Per route: mutants caught of those that compute other values, and some that were not."""
        lines = []
        for route in ROUTES:
            v = self.mutants[route]
            if not v:
                continue
            counted = v["caught"] + v["invalid"] + v["missed"]
            lines.append("mutants %s: caught %d of %d (%.1f %%; %d of them files the evaluator cannot run), %d "
                         "computing the same values not counted%s" % (
                             route, v["caught"] + v["invalid"], counted,
                             100.0 * (v["caught"] + v["invalid"]) / max(1, counted), v["invalid"], v["same"],
                             "; %d files the writer cannot reproduce" % v["unwritable"] if v["unwritable"] else ""))
            by_kind = collections.Counter(kind for _, kind, _ in self.missed[route])
            if by_kind:
                lines.append("  missed by kind: %s" % ", ".join("%s %d" % kv for kv in sorted(by_kind.items())))
            for key, kind, site in self.missed[route][:shown]:
                lines.append("  missed %s %s %s" % (key, kind, site))
        return lines


def default_jobs():
    """The worker processes of a run without --jobs: under the Python tests PYTEST_JOBS, the knob of
    `make test` that bounds every process those tests start (0 and 1: none besides the test's
    own); else one per core, at most 8."""
    given = os.environ.get("PYTEST_JOBS", "")
    if given.isdigit():
        return max(1, int(given))
    return min(8, os.cpu_count() or 1)


def run(plan, jobs=None, avoid_known=False, skip_keys=SKIP_KEYS, out=None, progress=None, mutants=False,
        report=None, model_timeout=MODEL_TIMEOUT):
    """plan: [(route, seed, index)]. Returns a Report (`report`, when given, counts these models
    too); with `out`, every failing model is written there (new failures under out/new, known ones
    under out/known); with `mutants`, the mutants of every default file are checked too
    (verify/mutants.py). One job runs the models in this process; more run them in that many
    worker processes (_Worker), where a model whose check has no result after `model_timeout`
    seconds fails as a hang and one whose worker dies as a crash (the variant it was converting
    named); the worker is replaced and the run goes on."""
    jobs = jobs or default_jobs()
    tasks = collections.defaultdict(list)
    for route, seed, index in plan:
        tasks[(route, seed)].append(index)
    work = []
    for (route, seed), indices in tasks.items():
        for k in range(0, len(indices), CHUNK):
            work.append((route, seed, indices[k:k + CHUNK]))
    report = Report() if report is None else report

    def take(results):
        for outcome in results:
            status = report.add(outcome)
            if out and status:
                write_failure(outcome, pathlib.Path(out) / status, [f.id for f in known.forms_of(outcome.case)])
        if progress:
            progress(report)

    if jobs == 1:
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(max(limit, 10000))
        try:
            for route, seed, indices in work:
                take(_task(route, seed, indices, avoid_known, skip_keys, mutants))
        finally:
            sys.setrecursionlimit(limit)
        return report

    def lost(worker, kind, text):
        """The worker is gone (stopped or dead): the model it was at fails; the task's other models
        without a result go back to the queue (each alone where the references of several were
        being computed, so that the one they stop at is found)."""
        route, seed, _ = worker.task
        left = worker.left
        at = worker.at.index.value
        index = at if at in left else left[0] if len(left) == 1 else None
        if index is None:
            pending.extendleft((route, seed, [i]) for i in reversed(left))
            return
        if len(left) > 1:
            pending.appendleft((route, seed, [i for i in left if i != index]))
        if kind == "crash":
            report.broken = text
        try:
            case = generate(route, seed, index, avoid_known)
        except Exception:
            take([("generator", route, seed, index, traceback.format_exc(limit=4))])
            return
        case.reference = case.reference or []
        variant = worker.at.variant.value.decode(errors="replace")
        if variant == AFTER_VARIANTS:
            variant = "mutants+roundtrip" if mutants else "roundtrip"
        take([Outcome(case, [(variant, kind, text)])])

    ctx = multiprocessing.get_context("spawn")
    pending = collections.deque(work)
    workers = []
    try:
        while pending or any(w.task for w in workers):
            for w in [w for w in workers if not w.task and not w.process.is_alive()]:
                w.stop()         # (an idle worker ended from outside)
                workers.remove(w)
            while pending and len([w for w in workers if w.task]) < jobs:
                idle = next((w for w in workers if not w.task), None)
                if idle is None:
                    idle = _Worker(ctx)
                    workers.append(idle)
                idle.give(pending.popleft(), (avoid_known, skip_keys, mutants))
            busy = [w for w in workers if w.task]
            soonest = min(w.deadline(model_timeout) for w in busy) - time.monotonic()
            multiprocessing.connection.wait([w.conn for w in busy] + [w.process.sentinel for w in busy],
                                            min(1.0, max(0.0, soonest)))
            for w in busy:
                results = w.read()
                if results:
                    take(results)
                if w.task is None:
                    continue
                if w.dead:
                    # Its pipe can close before the process is reaped: wait for the exit code.
                    w.process.join(5)
                    lost(w, "crash", "the worker process died (exit code %s)" % w.process.exitcode)
                elif time.monotonic() > w.deadline(model_timeout):
                    lost(w, "hang", "no result after %g s (the model time limit); its worker process was "
                         "stopped" % (model_timeout * w.at.models.value))
                else:
                    continue
                w.stop()
                workers.remove(w)
    finally:
        for w in workers:
            w.stop()
    return report


class _Worker:
    """A worker process of run() and the task it runs. `left`: the task's models without a result
    yet; `at`, shared with the process and written by it as it goes: since when (time.monotonic())
    the step it is at runs, the models that step is for (1, or the task's for their references),
    the model's index (-1 for the references) and the variant it converts."""

    def __init__(self, ctx):
        self.conn, child = ctx.Pipe()
        self.at = types.SimpleNamespace(since=ctx.Value("d", time.monotonic(), lock=False),
                                        models=ctx.Value("i", 1, lock=False), index=ctx.Value("i", -1, lock=False),
                                        variant=ctx.Array("c", VARIANT_BYTES, lock=False))
        self.process = ctx.Process(target=_serve, args=(child, self.at), daemon=True)
        self.process.start()
        child.close()
        self.task = None
        self.dead = False

    def give(self, task, settings):
        self.task = task
        self.left = list(task[2])
        self.at.since.value, self.at.models.value, self.at.index.value = time.monotonic(), len(self.left), -1
        self.at.variant.value = b"generator"
        self.conn.send(task + settings)

    def deadline(self, limit):
        """When the step it is at has run past the limit (`limit` seconds for each of its models)."""
        return self.at.since.value + limit * self.at.models.value

    def read(self):
        """The results the worker has sent since the last read; marks a dead worker (its pipe
        closed) and a finished task."""
        results = []
        try:
            while self.conn.poll():
                event, value = self.conn.recv()
                if event == "result":
                    results.append(value)
                    self.left.remove(value[3] if isinstance(value, tuple) else value.case.index)
                elif event == "done":
                    self.task = None
        except (EOFError, OSError):
            self.dead = True
        if not self.process.is_alive() and not self.conn.poll():
            self.dead = True
        return results

    def stop(self):
        """Ends the process: asked where it is idle, killed where it is not."""
        if self.task is None and not self.dead:
            try:
                self.conn.send(None)
                self.process.join(5)
            except OSError:
                pass
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.conn.close()
