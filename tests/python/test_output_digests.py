"""The bytes of the converted shared models do not move unnoticed: each model's .oxa file must have
the SHA-256 digest recorded in data/output_digests.txt. Work on speed or memory must leave every
digest as it is; a change that means to alter the output regenerates the table
(`PYTHONPATH=build/python /usr/bin/python3 tests/python/test_output_digests.py --update`) and says
why in its commit."""

import contextlib
import hashlib
import io
import sys
from pathlib import Path

import pytest

import shared_models

HERE = Path(__file__).resolve().parent
TABLE = HERE / "data" / "output_digests.txt"
MODELS = shared_models.MODELS / "tflite"


def read_table():
    rows = {}
    for line in TABLE.read_text().splitlines():
        if line and not line.startswith("#"):
            digest, name = line.split(maxsplit=1)
            rows[name] = digest
    return rows


def converted_digest(path):
    from lumeta_oxa import optimizer, packforge
    with contextlib.redirect_stdout(io.StringIO()):
        data = packforge.LumetaExporter(optimizer.LumetaOptimizer(str(path)), "net").run()
    return hashlib.sha256(data).hexdigest()


def test_converted_shared_models_keep_their_bytes():
    pytest.importorskip("lumeta_oxa.optimizer")
    if not MODELS.is_dir():
        pytest.skip(shared_models.MISSING)
    table = read_table()
    changed = [name for name, digest in table.items()
               if (MODELS / name).is_file() and converted_digest(MODELS / name) != digest]
    assert not changed, f"converted bytes changed for {len(changed)} of {len(table)} models: {changed[:10]}"


def update():
    lines = TABLE.read_text().splitlines()
    head = [l for l in lines if l.startswith("#")]
    rows = []
    for path in sorted(MODELS.rglob("*.tflite")):
        try:
            rows.append(f"{converted_digest(path)} {path.relative_to(MODELS)}")
        except Exception:  # a model the converter refuses has no digest
            continue
    TABLE.write_text("\n".join(head + rows) + "\n")
    print(f"{len(rows)} digests written to {TABLE}")


if __name__ == "__main__" and "--update" in sys.argv:
    update()
