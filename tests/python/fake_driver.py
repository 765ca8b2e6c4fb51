"""Stands in for the converter driver handed to LumetaExporter: a graph, its constants, its input
and output names, and an optimize() that counts its calls."""


class FakeDriver:
    def __init__(self, graph, tensors=None, inputs=None, outputs=None):
        self.dz_nx_graph = graph
        self.tensor_dict = {} if tensors is None else tensors
        self.orig_inputs = [] if inputs is None else inputs
        self.orig_outputs = [] if outputs is None else outputs
        self.relabeled_names = {}
        self.labels = None
        self.optimized = False
        self.optimize_calls = 0

    def optimize(self):
        self.optimize_calls += 1
        self.optimized = True
