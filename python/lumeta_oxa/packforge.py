"""The .oxa model-file writer: LumetaExporter, BetterBuilder, type_flags and dtype_flags.

LumetaExporter keeps the export options; run, the layer writers (export_<op>), export_tensor,
generate_layer, add_copy, validate_model, memory_map and the placement methods come from the
binding's _ExporterBase, which hands the work to the core's exporter.
"""

from lumeta_oxa._packforge import (  # noqa: F401  (re-exported)
    BetterBuilder, LayersMap, _ExporterBase, _options, _verify_model, dtype_flags, type_flags)


class LumetaExporter(_ExporterBase):
    """Writes the driver's graph as the bytes of one .oxa model file.

        driver = LumetaOptimizer("model.tflite")
        data = LumetaExporter(graph=driver, name="model").run()
        open("model.oxa", "wb").write(data)

    The constructor only keeps the options (help(LumetaExporter.__init__) lists them); run()
    optimises the driver's graph (once), plans memory and writes the file.
    """

    def __init__(self, graph, name, mem_map=True, opt_map=True, save_map=None, save_layers=None,
                 copy_layers=None, svm=None, ext_constants=None, labels=None, input_names=None,
                 output_names=None, user_ops=(), normalization="none"):
        """Keeps the export options; nothing is converted before run(). A value of another form
        than an option takes (a path for graph, a str for a list, labels that are no strings …)
        is refused here with a TypeError naming the option and the form it takes.

        graph: LumetaOptimizer
            The driver whose graph is written; run() calls its optimize() first.
        name: str
            The model's name, stored in the file.
        mem_map: bool = True
            Plans the activations' memory in blocks of 1024 bytes, stored with each layer
            (BlockCount and BlockSize in the file). False leaves the plan out.
        opt_map: bool = True
            Tries a second placement of the blocks (largest first) and keeps the smaller plan,
            and prints the plan's sizes ("Max Blocks: …").
        save_map: str or os.PathLike = None
            Writes a PNG image of the memory plan there (a folder: mem_map.png inside it).
            Needs matplotlib and mem_map (with mem_map False, run() warns and draws nothing).
        save_layers: list of str = None
            Nodes whose outputs keep their memory for the whole run (never reused), so that the
            application can read them afterwards.
        copy_layers: list of (str, str) = None
            (source, target) pairs: the target node becomes a variable layer of zeros that a
            copy layer fills with the source's output on each run; it keeps its memory.
        svm: str = None
            A folder describing an SVM classifier head, appended after the graph's layers.
        ext_constants: dict of str to numpy array = None
            Extra constant layers, written first; a name a node already has is skipped with a
            warning.
        labels: list of str = None
            Class labels stored in the file.
        input_names, output_names: list of str = None
            Other names for the graph's inputs and outputs, one per name of the driver's
            orig_inputs (orig_outputs), in that order; an entry None or "" keeps that node's own
            name. A list of another length, or one holding a name a node already has, is ignored
            with a printed line. run() sets them to the graph's names when none were given, and
            a later run() takes those as not given.
        user_ops: list of modules = ()
            Plug-ins: a module's LumetaExporter attribute, called with this exporter, gives
            layer writers (export_<op> methods) that come before the built-in ones.
        normalization: str = "none"
            Text stored in the file's "image_normalization" resource.
        """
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
        # A value of a form its option does not take is refused here, naming the option.
        self._check_options()
        self.user_ops = []
        for module in user_ops:
            if hasattr(module, "LumetaExporter"):
                self.user_ops.append(module.LumetaExporter(self))
