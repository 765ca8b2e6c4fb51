"""python -m verify: see verify/__init__.py.

    --n N          models in all, shared out over the routes (default 200)
    --seed S       the seed (default 1); model k of a route is (route, S, k)
    --routes a,b   routes to run (default all)
    --case r:s:i   one model only (repeatable)
    --out DIR      where failing models are written (DIR/new, DIR/known); emptied first
    --jobs J       worker processes (default: the cores, at most 8)
    --model-timeout S
                   seconds a model's check may take in a worker process (default 120); one that
                   takes longer fails as a hang, naming the variant it was converting, its worker
                   is replaced and the run goes on (with --jobs 1 the models run in this process,
                   without a limit)
    --sample       draw the fixed sample's models: known-failing forms are avoided
    --show         with --case: print the layers of each model's converted file
    --mutants      also check mutants of every converted file (verify/mutants.py) and report
                   per route how many were caught
    --firsts       also print, per condition seen deciding and per step fired, the first model it
                   decided or fired in (the models of the fixed sample's EXTRA: run with --sample
                   at its seed)
    --more M       models drawn at most beyond N, from the same seed, while a step a file can
                   reach has not fired (or, with conditions, declined), such a condition has not
                   decided, a codes entry has not shown or a translator of the routes' tables has
                   not been drawn (default 30000), whether or not models failed. 0 draws none: the run is the N models alone, and what
                   they did not show is listed ("coverage not checked"), not a failure
    --coverage-out FILE
                   write per route the models checked, the steps they fired and declined and the
                   conditions they saw decide (JSON)
    --seen FILE    count the steps and conditions FILE names ({"fired": [...], "declined": [...],
                   "decided": [...]}) as shown: what the models of routes not run showed in an
                   earlier run, so that a run of some routes misses what every route can reach
                   and none showed
The output ends with the coverage lines: per translator table, how many of its translators the
models drew and which never, then the same for the optimizer's options, then the named steps that
the conversions checked by value fired and, per step, the models where it declined, and the
conditions seen deciding (verify/coverage.py).
What is in reach of the routes run (an importer's own steps and translators where a route of its
format runs, the pipeline's where every route runs) and known.py does not list as unreachable or
undrawn must show:
a rare form may need more models than N, so verify draws them, 1000 per route that can reach what
is missing at a time, up to M more (so a small N still converts a thousand models or more, which
the progress line counts); what is still missing then is a failure ("coverage failure"). With
--more 0 it is listed alone.
Exit status 1 when a model fails in a way verify/known.py does not explain, or on a coverage
failure.
"""

import argparse
import json
import pathlib
import shutil
import sys
import time

from verify import runner


def plan_for(n, seed, routes):
    """N models shared out over the routes, in route order, as evenly as N allows."""
    plan = []
    for k, route in enumerate(routes):
        count = n // len(routes) + (1 if k < n % len(routes) else 0)
        plan.extend((route, seed, i) for i in range(count))
    return plan


def show(keys):
    """Prints each case's form and the layers of its converted file (the default variant)."""
    import tempfile

    import oxa_eval
    from verify.core import convert, error_text
    for key in keys:
        route, seed, index = key.split(":")
        case = runner.generate(route, int(seed), int(index))
        print(key, case.form, case.options)
        with tempfile.TemporaryDirectory() as work:
            runner.route_module(route).references([case], work)
            try:
                data = convert(case.write_source(pathlib.Path(work)), case.options)
            except Exception as e:
                print("  refused: %s" % error_text(e))
                continue
        model = oxa_eval.OxaModel(data)
        for i, layer in enumerate(model.layers):
            params = {k: (v if not hasattr(v, "shape") or v.size < 8 else "array%s" % list(v.shape))
                      for k, v in layer.params.items()}
            quant = "" if not layer.quantised else " scale%s zero%s axis %s" % (
                list(layer.scale[:4]), list(layer.zero[:4]), layer.axis)
            print("  %2d %-10s %-22s in %-12s %s %s%s" % (i, layer.op, layer.shape, layer.inputs, params,
                                                       layer.dtype, quant))
    return 0


def complete(report, plan, routes, args, progress, total=None):
    """Draws models beyond the plan, from its seed, while what the routes can reach has not shown
    (Coverage.missing): 1000 at a time per route that can reach a missing step or condition, at
    most args.more in all. With --seen, what the other routes' models showed counts as shown, and
    what every route can reach must show. `total` ([count]), when given, counts the models drawn
    for the progress line. Returns (what is still missing, models drawn)."""
    from verify import coverage
    following = {r: sum(1 for p in plan if p[0] == r) for r in routes}
    more = 0
    reach = runner.ROUTES if args.seen else routes
    missing = report.coverage.missing(reach)
    # (drawn whatever the models so far showed of faults: the coverage lines then say what the routes
    # reach at this seed, a failing run's too)
    while missing and more < args.more:
        wanted = [r for r in routes if any(r in coverage.routes_reaching(name, routes, what) for what, name in missing)]
        count = max(1, min(1000, (args.more - more) // len(wanted)))
        extra = [(r, args.seed, following[r] + i) for r in wanted for i in range(count)]
        for r in wanted:
            following[r] += count
        more += len(extra)
        if total:
            total[0] += len(extra)
        print("coverage draw: %d more models (%s) for %s" % (len(extra), ",".join(wanted),
                                                             ", ".join(n for _, n in missing[:6])),
              file=sys.stderr, flush=True)
        runner.run(extra, jobs=args.jobs, avoid_known=args.sample, out=args.out, progress=progress,
                   mutants=args.mutants, report=report, model_timeout=args.model_timeout)
        missing = report.coverage.missing(reach)
    return missing, more


def main(argv=None):
    ap = argparse.ArgumentParser(prog="verify")
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--routes", default=",".join(runner.ROUTES))
    ap.add_argument("--case", action="append", default=[])
    ap.add_argument("--out")
    ap.add_argument("--jobs", type=int)
    ap.add_argument("--model-timeout", type=float, default=runner.MODEL_TIMEOUT)
    ap.add_argument("--sample", action="store_true")
    ap.add_argument("--show", action="store_true")
    ap.add_argument("--mutants", action="store_true")
    ap.add_argument("--firsts", action="store_true")
    ap.add_argument("--more", type=int, default=30000)
    ap.add_argument("--coverage-out")
    ap.add_argument("--seen")
    args = ap.parse_args(argv)
    if args.show:
        return show(args.case)
    if args.case:
        plan = [(r, int(s), int(i)) for r, s, i in (c.split(":") for c in args.case)]
    else:
        routes = [r for r in args.routes.split(",") if r]
        unknown = [r for r in routes if r not in runner.ROUTES]
        if unknown:
            ap.error("unknown routes %s (routes: %s)" % (unknown, ", ".join(runner.ROUTES)))
        plan = plan_for(args.n, args.seed, routes)
    if args.out:
        shutil.rmtree(args.out, ignore_errors=True)
        pathlib.Path(args.out).mkdir(parents=True)
    start = time.time()

    shown = [0.0]
    total = [len(plan)]   # the plan's models and those drawn beyond it for coverage

    def progress(report):
        if time.time() - shown[0] < 5:
            return
        shown[0] = time.time()
        done = sum(report.models.values()) + sum(report.no_reference.values())
        beyond = " (%d of them beyond N, for coverage)" % (total[0] - len(plan)) if total[0] > len(plan) else ""
        print("%d/%d models%s, %d with new failures, %.0f s" % (done, total[0], beyond, sum(report.failed.values()),
                                                                time.time() - start), file=sys.stderr, flush=True)

    report = runner.Report()
    if args.seen:
        report.coverage.seen_elsewhere(json.loads(pathlib.Path(args.seen).read_text()))
    runner.run(plan, jobs=args.jobs, avoid_known=args.sample, out=args.out, progress=progress,
               mutants=args.mutants, model_timeout=args.model_timeout, report=report)
    missing, more = [], 0
    if not args.case:
        missing, more = complete(report, plan, routes, args, progress, total)
    print(report.text())
    print("%.0f s in all (%.1f s of checking per model)" % (time.time() - start,
                                                          report.seconds / max(1, sum(report.models.values()))))
    if args.out:
        print("failing models written to %s" % args.out)
    for outcome in report.new[:20]:
        print("NEW %s %s" % (outcome.case.key, outcome.case.form))
        for variant, kind, text in outcome.failures[:3]:
            print("    %s %s: %s" % (variant, kind, text[:300]))
    for line in report.mutant_lines() + report.coverage.lines():
        print(line)
    if args.firsts:
        for condition, key in sorted(report.first_decided.items(), key=lambda e: (e[1], e[0])):
            print("first %s:%d:%d %s" % (key + (condition,)))
        for step, key in sorted(report.first_fired.items(), key=lambda e: (e[1], e[0])):
            print("first %s:%d:%d %s fired" % (key + (step,)))
    if more:
        print("coverage draw: %d models beyond N to see every reachable step and condition" % more)
    if args.coverage_out:
        pathlib.Path(args.coverage_out).write_text(json.dumps(
            {route: dict({k: sorted(v) for k, v in shown.items()}, models=report.models[route] + report.no_reference[route])
             for route, shown in report.coverage.shown.items()}))
    shown_missing = ", ".join("%s %s" % (name, what) for what, name in missing)
    if missing and not args.more:
        print("coverage not checked (no models drawn beyond N): a file can reach these and none of the %d models "
              "showed them: %s" % (len(plan), shown_missing))
        missing = []
    elif missing:
        print("coverage failure: a file can reach these and no model showed them: %s" % shown_missing)
    contradicted = report.coverage.contradicted()
    if contradicted:
        print("coverage failure: verify/known.py says no file reaches these and a model showed them: %s"
              % ", ".join("%s %s" % (name, what) for what, name in contradicted))
    if report.coverage.unexplained:
        print("coverage failure: tries their conditions do not explain: %s"
              % ", ".join(sorted(report.coverage.unexplained)))
    failed = report.new or report.generator_errors or missing or contradicted or report.coverage.unexplained
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
