"""The .oxa model-file writer: LumetaExporter, BetterBuilder, type_flags and dtype_flags.

LumetaExporter's constructor is made from the option table (help(LumetaExporter.__init__) shows
every option); run, the layer writers (export_<op>), export_tensor, generate_layer, add_copy,
validate_model, memory_map and the placement methods are the binding's, which hands the work to
the core's exporter.
"""

from lumeta_oxa._packforge import (  # noqa: F401  (re-exported)
    BetterBuilder, LayersMap, LumetaExporter, _options, _verify_model, dtype_flags, type_flags)
