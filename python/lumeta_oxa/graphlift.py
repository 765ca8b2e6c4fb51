"""Graphlift, the importer of TensorFlow GraphDef graphs, is not part of this installation.

Importing this module raises ImportError with a hint, so that only the conversions of frozen
TensorFlow graphs (.pb files and in-memory GraphDefs without quantisation) fail, and they fail
clearly. Quantised conversion of frozen graphs goes through TFLite and does not need it.
"""

raise ImportError(
    "Graphlift, the TensorFlow GraphDef importer, is not installed: install the lumeta_oxa "
    "TensorFlow importer package together with TensorFlow ('pip install tensorflow'), or convert "
    "the model with quantize=True, which goes through TFLite instead")
