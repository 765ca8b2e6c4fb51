import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS = ROOT.parent / "shared" / "models"


@pytest.fixture(scope="session")
def models_dir():
    """The shared real models, read in place; tests that need them skip where they are absent."""
    if not MODELS.is_dir():
        pytest.skip(f"shared models not found at {MODELS}")
    return MODELS
