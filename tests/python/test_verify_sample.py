"""A fixed-seed sample of generated models (tests/python/verify), converted under every pipeline
variant and checked by value against torch, Arm NN and numpy readings of their sources.

The sample draws no form that verify/known.py lists as converting wrongly today, and tolerates the
failures of a variant that a listed form explains. `make verify N=... SEED=...` runs as many models
as asked, known forms included, and writes every failing model to a folder."""

import pytest

import armnn_run
from verify import runner
from verify.__main__ import plan_for

SEED = 20240
PER_ROUTE = 80


@pytest.fixture(scope="module")
def report():
    routes = [r for r in runner.ROUTES if r != "tflite" or armnn_run.armnn_available()]
    return runner.run(plan_for(PER_ROUTE * len(routes), SEED, routes), avoid_known=True)


def describe(outcome):
    lines = ["%s %s" % (outcome.case.key, outcome.case.form)]
    lines += ["    %s %s: %s" % (v, k, t[:400]) for v, k, t in outcome.failures]
    lines.append("    reproduce: PYTHONPATH=build/python:tests/python /usr/bin/python3 -m verify --case %s --show"
                 % outcome.case.key)
    return "\n".join(lines)


@pytest.mark.parametrize("route", runner.ROUTES)
def test_generated_models_compute_what_their_sources_compute(report, route):
    if route == "tflite" and not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    assert not report.generator_errors, report.generator_errors
    # Nearly every model has a reference, and every one of them converts to the reference's values.
    assert report.models[route] >= 0.9 * PER_ROUTE, (report.models[route], report.no_reference[route])
    new = [o for o in report.new if o.case.route == route]
    assert not new, "\n" + "\n".join(describe(o) for o in new)
