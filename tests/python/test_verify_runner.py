"""verify's worker processes: a model that hangs its worker or kills it fails, named, and the run
goes on with the other models."""

import functools
import os
import signal
import time

import pytest

from verify import __main__ as verify_main
from verify import runner

KEYS = ["mmdnn:1:0", "mmdnn:1:1", "mmdnn:1:2"]
# The model time limit of the run: the hung model waits it out, and the others, each checked in
# well under a second on a quiet machine, must stay within it on a machine loaded to several times
# its cores, a fresh worker process's start (which imports torch) included.
LIMIT = 40


class FaultOnce:
    """Skip keys whose first reading (in whichever worker process reads them first: the one that
    removes the marker file) hangs or kills the process; every later reading is a plain one."""

    def __init__(self, keys, marker, fault):
        self.keys, self.marker, self.fault = list(keys), marker, fault

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, k):
        return self.keys[k]

    def __iter__(self):
        try:
            os.unlink(self.marker)
        except FileNotFoundError:
            return iter(self.keys)
        if self.fault == "hang":
            time.sleep(3600)
        os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("fault, kind, text", [
    ("hang", "hang", "no result after %d s (the model time limit)" % LIMIT),
    ("crash", "crash", "the worker process died (exit code -9)"),
])
def test_a_model_that_hangs_or_kills_its_worker_fails_and_the_run_goes_on(tmp_path, monkeypatch, capsys, fault,
                                                                           kind, text):
    marker = tmp_path / "marker"
    marker.touch()
    keys = FaultOnce(runner.SKIP_KEYS, str(marker), fault)
    monkeypatch.setattr(runner, "run", functools.partial(runner.run, skip_keys=keys))

    def waited(*_):
        raise AssertionError("the run did not end")
    signal.signal(signal.SIGALRM, waited)
    signal.alarm(15 * LIMIT)
    try:
        status = verify_main.main(sum((["--case", k] for k in KEYS), []) + ["--jobs", "2", "--model-timeout", str(LIMIT),
                                                                              "--out", str(tmp_path / "out")])
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    out = capsys.readouterr().out
    assert status == 1 and not marker.exists()
    # the first model fails, named with the variant it was at; the other two check, each once
    assert "%-12s %6d  %8d  %10d" % ("mmdnn", 3, 1, 0) in out
    assert "NEW mmdnn:1:0 " in out and "    all %s: %s" % (kind, text) in out
    assert sorted(p.name for p in (tmp_path / "out" / "new").iterdir()) == ["mmdnn-1-0"]


def test_a_harness_fault_in_a_batch_s_references_fails_its_model_alone(monkeypatch):
    """A route's references that raise for one model of a batch (a fault of the harness, such as a
    generator's tensor left out of the file) fail that model, named, instead of leaving the whole
    batch unchecked as models without a reference."""
    mod = runner.route_module("mmdnn")
    plain = mod.references

    def references(cases, work):
        if any(case.index == 1 for case in cases):
            raise KeyError("p40")
        return plain(cases, work)
    monkeypatch.setattr(mod, "references", references)
    results = runner._task("mmdnn", 1, [0, 1, 2], False, runner.SKIP_KEYS)
    failed = {r.case.index: r.failures for r in results}
    (variant, kind, text), = failed.pop(1)
    assert (variant, kind) == ("references", "harness") and "KeyError: 'p40'" in text
    assert sorted(failed) == [0, 2] and not any(failed.values())
    assert all(r.case.reference is not None for r in results if r.case.index != 1)
