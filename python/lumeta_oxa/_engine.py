"""The inference engine's binding, as far as the exporter needs it: its version text."""

import sys

import lumeta_oxa

# Whether an import of the binding has failed. Python does not remember a failed import: trying
# again searches the whole module path each time, which costs a small model's export a fifth of
# its time. (A binding imported later by other means is still found through sys.modules.)
_missing = False


def version():
    """`lumeta.rt.version()` when the engine's binding is installed, else this package's version."""
    global _missing
    rt = sys.modules.get("lumeta.rt")
    if rt is None and not _missing:
        try:
            from lumeta import rt
        except ImportError:
            _missing = True
    if rt is None:
        return lumeta_oxa.__version__
    return str(rt.version())
