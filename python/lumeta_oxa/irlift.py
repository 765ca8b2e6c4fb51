"""The MMdnn IR importer: class Irlift.

An MMdnn IR model is a graph file <prefix>.pb (a GraphDef message, see lumeta_oxa.mmdnn_ir_pb2)
with an optional weight file <prefix>.npy. The import itself (run, the translators import_<op>,
the name and weight helpers) comes from the binding's _IrliftBase; this class adds the user
plug-ins of the constructor.
"""

import logging  # noqa: F401  (plug-ins find the module's helpers here)
import math  # noqa: F401
import os

import numpy as np  # noqa: F401

from lumeta_oxa import mmdnn_ir_pb2 as graph_mmdnn  # noqa: F401
from lumeta_oxa._irlift import _IrliftBase
from lumeta_oxa.utils import gen_ssd_output, pad_kernel, setup_logger  # noqa: F401


class Irlift(_IrliftBase):
    """Imports an MMdnn IR graph into the intermediate graph (see run)."""

    def __init__(self, graph_prefix, default_shape=None, user_ops=()):
        _IrliftBase.__init__(self)
        self.user_ops = []
        for module in user_ops:
            try:
                make = getattr(module, "Irlift")
            except Exception:
                continue
            plugin = make(self)
            process = getattr(plugin, "process_graph", None)
            if process is not None:
                graph_prefix = process(graph_prefix)
            self.user_ops.append(plugin)
        # A graph given as a message takes its weights from the prefix the caller named, if any.
        original = graph_prefix if isinstance(graph_prefix, (str, bytes, os.PathLike)) else None
        self._load(graph_prefix, original)
        self.default_shape = default_shape
        self.log_path = setup_logger()
