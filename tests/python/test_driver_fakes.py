"""Stand-ins for importers and outside frameworks, installed in sys.modules by the driver tests."""

import sys
import types

import numpy as np

from lumeta_oxa import _core


def small_graph():
    """input -> add(input, w), with the constant value still on the node as np_tensor."""
    g = _core.NxGraph()
    g.add_node("input", op="external", output_shape=[1, 4])
    g.add_node("w", op="constant", output_shape=[4], np_tensor=np.arange(4, dtype=np.float32))
    g.add_node("out", op="add", x="input", y="w", output_shape=[1, 4])
    g.add_edge("input", "out")
    g.add_edge("w", "out")
    return g


def importer_class(name, result=None):
    """A class that records its construction and returns `result` (default: small_graph())
    from run()."""

    class FakeImporter:
        made = []

        def __init__(self, *args, **kwargs):
            self.args = args
            self.kwargs = kwargs
            self.runs = 0
            FakeImporter.made.append(self)

        def run(self):
            self.runs += 1
            if result is not None:
                return result
            return small_graph(), ["input"], ["out"]

    FakeImporter.__name__ = name
    return FakeImporter


def install_module(monkeypatch, name, **attrs):
    """Puts a module with `attrs` into sys.modules under `name` (and its parents, if missing)."""
    module = types.ModuleType(name)
    for k, v in attrs.items():
        setattr(module, k, v)
    parts = name.split(".")
    for i in range(1, len(parts)):
        parent = ".".join(parts[:i])
        if parent not in sys.modules:
            monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
    monkeypatch.setitem(sys.modules, name, module)
    if len(parts) > 1:
        monkeypatch.setattr(sys.modules[".".join(parts[:-1])], parts[-1], module, raising=False)
    return module


def install_importer(monkeypatch, module, cls_name, result=None):
    cls = importer_class(cls_name, result)
    install_module(monkeypatch, module, **{cls_name: cls})
    return cls


def install_graph_def(monkeypatch):
    """A fake tensorflow.core.framework.graph_pb2 with a GraphDef message type."""

    class GraphDef:
        def __init__(self):
            self.parsed = None

        def ParseFromString(self, data):
            self.parsed = data

    install_module(monkeypatch, "tensorflow.core.framework.graph_pb2", GraphDef=GraphDef)
    return GraphDef


def block_module(monkeypatch, name):
    """Makes `import name` fail with ImportError, whether or not the module is installed."""
    monkeypatch.setitem(sys.modules, name, None)
