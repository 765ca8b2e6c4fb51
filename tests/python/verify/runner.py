"""Generates models of the routes, checks them in worker processes, sorts failures into known forms
and new ones, and writes every failing model to a folder."""

import collections
import concurrent.futures
import importlib
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time
import traceback

from verify import known
from verify.core import SKIP_KEYS, Outcome, check_case, failure_kind, write_failure
from verify.coverage import Coverage

ROUTES = ["onnx", "onnx_ops", "tflite", "nnef", "mmdnn"]
MODULES = {"onnx": "verify.route_onnx", "onnx_ops": "verify.route_onnx_ops", "tflite": "verify.route_tflite",
           "nnef": "verify.route_nnef", "mmdnn": "verify.route_mmdnn"}
# Models per task a worker takes at once (the TFLite route runs its references in one Arm NN process
# per task).
CHUNK = 8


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


def _task(route, seed, indices, avoid_known, skip_keys, mutants=False):
    """Worker: generates, references and checks a few models of one route (and their mutants)."""
    mod = route_module(route)
    with tempfile.TemporaryDirectory(prefix="verify-") as work:
        cases = []
        results = []
        for index in indices:
            try:
                cases.append(generate(route, seed, index, avoid_known))
            except Exception:
                results.append(("generator", route, seed, index, traceback.format_exc(limit=4)))
        try:
            mod.references(cases, work)
        except Exception:
            for case in cases:
                case.ref_error = case.ref_error or traceback.format_exc(limit=4)
        for case in cases:
            start = time.time()
            if case.ref_error or case.reference is None:
                results.append(Outcome(case, [], "none"))
                continue
            try:
                outcome = check_case(case, work, skip_keys, mutants)
            except Exception:
                outcome = Outcome(case, [("default", "harness", traceback.format_exc(limit=4))])
            outcome.seconds = time.time() - start
            results.append(outcome)
        return results


def _init_worker():
    sys.setrecursionlimit(10000)
    os.environ.setdefault("OMP_NUM_THREADS", "1")


class Report:
    def __init__(self):
        self.models = collections.Counter()        # route -> models checked
        self.failed = collections.Counter()        # route -> models with a new failure
        self.known_failed = collections.Counter()  # route -> models whose failures are all known
        self.kinds = collections.Counter()         # (route, kind) -> new failures
        self.known_kinds = collections.Counter()   # (route, known id) -> failures
        self.no_reference = collections.Counter()  # route -> models without a reference
        self.unjudged = collections.Counter()      # route -> variants no reference computes
        self.roundtrips = collections.Counter()    # (route, state) -> models
        self.generator_errors = []
        self.broken = ""                           # why the last worker pool broke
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
        drawn = not case.refusal and not any(v == "default" and (k == "refused" or (k == "invalid" and
                                                                                    "is not evaluated" in t))
                                             for v, k, t in outcome.failures)
        self.coverage.unexplained.update(outcome.unexplained)
        if drawn:
            key = (case.route, case.seed, case.index)
            for c in outcome.decided:
                self.first_decided[c] = min(self.first_decided.get(c, key), key)
            for step in outcome.fired:
                self.first_fired[step] = min(self.first_fired.get(step, key), key)
            self.coverage.add(route, outcome.operators, outcome.options, (outcome.fired, outcome.declined),
                              outcome.decided)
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
        self.roundtrips[(route, outcome.roundtrip)] += 1
        if not outcome.failures:
            return None
        fresh = False
        for variant, kind, _ in outcome.failures:
            form = known.explains(case, variant, kind)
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
        lines = ["route        models  new-fail  known-fail  no-reference  round-trips"]
        for route in ROUTES:
            if self.models[route] or self.no_reference[route]:
                lines.append("%-12s %6d  %8d  %10d  %12d  %11d" % (
                    route, self.models[route], self.failed[route], self.known_failed[route],
                    self.no_reference[route], self.roundtrips[(route, "checked")]))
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
        report=None):
    """plan: [(route, seed, index)]. Returns a Report (`report`, when given, counts these models
    too); with `out`, every failing model is written there (new failures under out/new, known ones
    under out/known); with `mutants`, the mutants of every default file are checked too
    (verify/mutants.py). One job runs the models in this process; more run them in a pool of that
    many worker processes."""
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
    ctx = multiprocessing.get_context("spawn")
    pending = list(work)
    while pending:
        broken = []
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx, initializer=_init_worker) as pool:
            futures = {pool.submit(_task, r, s, i, avoid_known, skip_keys, mutants): (r, s, i) for r, s, i in pending}
            for future in concurrent.futures.as_completed(futures):
                route, seed, indices = futures[future]
                try:
                    results = future.result()
                except concurrent.futures.process.BrokenProcessPool as e:
                    broken.append(futures[future])
                    report.broken = str(e)
                    continue
                take(results)
        # A worker that died (a crash in the converter) takes its pool down: each model of the
        # broken tasks runs alone, and one that still kills its worker is recorded as a crash.
        pending = []
        for route, seed, indices in broken:
            if len(indices) > 1:
                pending.extend((route, seed, [i]) for i in indices)
            else:
                case = generate(route, seed, indices[0], avoid_known)
                case.reference = case.reference or []
                report.add(Outcome(case, [("default", "crash", "the worker process died: %s" % report.broken)]))
    return report
