"""lumeta_oxa: converts trained neural networks (TFLite, ONNX, NNEF, MMdnn IR, .oxa) into .oxa
model files.

Two classes do a conversion: LumetaOptimizer (module lumeta_oxa.optimizer) imports the model when
it is made, and LumetaExporter (module lumeta_oxa.packforge) writes it: its run() optimises the
imported graph and returns the .oxa file as bytes, which the caller writes where it wants.

    from lumeta_oxa.optimizer import LumetaOptimizer
    from lumeta_oxa.packforge import LumetaExporter

    driver = LumetaOptimizer("model.tflite")            # a path, or the model's bytes
    data = LumetaExporter(graph=driver, name="model").run()   # the .oxa file's bytes
    open("model.oxa", "wb").write(data)

help(LumetaOptimizer.__init__) and help(LumetaExporter.__init__) list the options; docs/usage.md
has an example for each kind of model.
"""

__version__ = "0.1.0"
