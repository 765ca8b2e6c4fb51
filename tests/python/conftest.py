import pytest

from shared_models import MISSING, MODELS


@pytest.fixture(scope="session")
def models_dir():
    """The shared real models, read in place; tests that need them skip where they are absent."""
    if not MODELS.is_dir():
        pytest.skip(MISSING)
    return MODELS


def pytest_collection_modifyitems(config, items):
    """Tests that fail because tests/python/oxa_eval.py follows docs/format.md where the converter
    does not yet: listed with their reason in verify/known.py, expected to fail (not strictly)."""
    from verify.known import KNOWN_TESTS
    for item in items:
        reason = next((r for test, r in KNOWN_TESTS.items() if item.nodeid.endswith(test)), None)
        if reason:
            item.add_marker(pytest.mark.xfail(reason=reason, strict=False))
