"""The .oxa model-file writer: LumetaExporter, BetterBuilder, type_flags and dtype_flags.

LumetaExporter keeps the export options; run, the layer writers (export_<op>), export_tensor,
generate_layer, add_copy, validate_model, memory_map and the placement methods come from the
binding's _ExporterBase, which hands the work to the core's exporter.
"""

from lumeta_oxa._packforge import (  # noqa: F401  (re-exported)
    BetterBuilder, LayersMap, _ExporterBase, _verify_model, dtype_flags, type_flags)


class LumetaExporter(_ExporterBase):
    """Writes the driver's graph as the bytes of one .oxa model file (see run)."""

    def __init__(self, graph, name, mem_map=True, opt_map=True, save_map=None, save_layers=None,
                 copy_layers=None, svm=None, ext_constants=None, labels=None, input_names=None,
                 output_names=None, user_ops=(), normalization="none"):
        _ExporterBase.__init__(self)
        self.graph = graph
        self.name = name
        self.mem_map = mem_map
        self.opt_map = opt_map
        self.save_map = save_map
        self.save_layers = [] if save_layers is None else save_layers
        self.copy_layers = [] if copy_layers is None else copy_layers
        self.svm = svm
        self.ext_constants = ext_constants
        self.labels = labels
        self.input_names = input_names
        self.output_names = output_names
        self.normalization = normalization
        self.user_ops = []
        for module in user_ops:
            if hasattr(module, "LumetaExporter"):
                self.user_ops.append(module.LumetaExporter(self))
