"""Graphlift, the importer of TensorFlow GraphDef graphs, is not part of this installation.

Importing this module raises ImportError naming what is missing, so that only the conversions of
frozen TensorFlow graphs (.pb files and in-memory GraphDefs without quantisation) fail, and they
fail clearly: without TensorFlow, TensorFlow; with it, this importer, and the conversion that
TensorFlow alone does (quantize=True, through TFLite).
"""

try:
    import tensorflow  # noqa: F401
except ImportError:
    raise ImportError(
        "converting a frozen TensorFlow graph (.pb) needs TensorFlow: install it with 'pip install tensorflow'",
        name="tensorflow") from None

raise ImportError(
    "a frozen TensorFlow graph (.pb) converts here only through TFLite: give quantize=True and "
    "subgraph_names=[[input names], [output names]] (the TensorFlow GraphDef importer, module graphlift, "
    "is not part of this installation)")
