"""The inference engine's binding, as far as the exporter needs it: its version text."""

import lumeta_oxa


def version():
    """`lumeta.rt.version()` when the engine's binding is installed, else this package's version."""
    try:
        from lumeta import rt
    except ImportError:
        return lumeta_oxa.__version__
    return str(rt.version())
