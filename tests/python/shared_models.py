"""Where the tests (and make demo) find the shared real models: the folder that LUMETA_OXA_MODELS
names, else shared/models beside the checkout (../shared/models), read in place. The folder holds
tflite/. Tests that need the models skip where the folder is absent, saying where they looked."""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS = pathlib.Path(os.environ.get("LUMETA_OXA_MODELS") or ROOT.parent / "shared" / "models")
MISSING = f"shared models not found at {MODELS} (set LUMETA_OXA_MODELS to the folder that holds tflite/)"


def tflite_models():
    """The shared TFLite model files, in path order; none where the folder is absent."""
    root = MODELS / "tflite"
    return sorted(root.rglob("*.tflite")) if root.is_dir() else []


def model_params(paths):
    """A test's parameters, one per model file; where there is none, one skipped parameter that
    says where the models were looked for (rather than pytest's bare "got empty parameter set")."""
    import pytest
    if not paths:
        return [pytest.param(None, marks=pytest.mark.skip(reason=MISSING), id="no-shared-models")]
    return [pytest.param(p, id=p.name) for p in paths]
