"""The driver's conversion routes through outside frameworks.

Each route is a method of LumetaOptimizer (the optimizer module puts these functions into the
class): it converts the model with TensorFlow, MMdnn or the framework MMdnn converts from, and
leaves a constructed, not yet run importer in the driver's `importer`. Frameworks, importers and
helper modules are imported when the route runs, so that only the conversion that needs one fails
when it is missing. `utils` is the driver module's, looked up at each use (callers may replace it).
"""

import importlib
import os

SINGLE_CONCRETE_FUNCTION = ("This converter can only convert a single ConcreteFunction. "
                            "Converting multiple functions is under development.")
NEED_NAMES = ("ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and "
              "output names")
TORCH_MISSING = ("torch module not found, please install PyTorch 0.4 by running pip install "
                 "torch===0.4.0 torchvision===0.2.1 -f https://download.pytorch.org/whl/torch_stable.html "
                 "if that does not work consult PyTorch's instructions: "
                 "https://pytorch.org/get-started/previous-versions/")
TORCH_VERSION = ("MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 "
                 "and torchvision to 0.2.1")
PYTORCH_NEEDS_MMDNN = ("converting a PyTorch model (.pth) needs MMdnn, which turns it into an MMdnn IR "
                      "graph: install it with 'pip install mmdnn' (MMdnn reads models of PyTorch 0.4.0)")
MXNET_MISSING = "mxnet module not found, please install mxnet by using 'pip install mxnet'"
CAFFE_MISSING = ("caffe module not found, please install caffe. Consult "
                 "https://caffe.berkeleyvision.org/installation.html for help.")
KERAS_NEEDS_TENSORFLOW = ("converting a Keras model (.h5, .hdf5) needs TensorFlow and TensorFlow "
                          "Hub: install them with 'pip install tensorflow tensorflow-hub'")


def _driver_module():
    return importlib.import_module("lumeta_oxa.optimizer")


def _utils():
    return _driver_module().utils


def _flatlift(model, subgraph_names):
    from lumeta_oxa.flatlift import Flatlift
    return Flatlift(model, subgraph_names=subgraph_names)


# ---- in-memory input ---------------------------------------------------------------------------

def is_graph_def(obj):
    """Whether `obj` is exactly a TensorFlow GraphDef message; without TensorFlow nothing is."""
    try:
        from tensorflow.core.framework.graph_pb2 import GraphDef
    except ImportError:
        return False
    return type(obj) is GraphDef


def import_graph_def(self, obj, subgraph_names, user_ops):
    """In-memory input other than TFLite bytes: a GraphDef message (exactly that type) goes to
    Graphlift; anything else leaves `importer` as it is."""
    from tensorflow.core.framework.graph_pb2 import GraphDef
    if type(obj) is not GraphDef:
        return
    from lumeta_oxa.graphlift import Graphlift
    self.importer = Graphlift(obj, default_shape=self.default_shape, user_ops=user_ops,
                              subgraph_names=subgraph_names)


# ---- TFLite conversion routes ------------------------------------------------------------------

def _dataset_generator(self, samples, num_samples, model_input_type, quant_norm):
    from lumeta_oxa.dataset import Dataset
    return Dataset(samples, self.default_shape, quant_norm, num_samples, model_input_type).generator()


def _set_inference_types(self, converter, tf):
    """inference_input_type / inference_output_type from the driver's input_type / output_type;
    any other value leaves the converter's default."""
    for option, attribute in (("input_type", "inference_input_type"),
                              ("output_type", "inference_output_type")):
        value = getattr(self, option)
        if value == "int8":
            setattr(converter, attribute, tf.int8)
        elif value == "uint8":
            setattr(converter, attribute, tf.uint8)


def _convert_with_retry(converter, switch_off):
    """converter.convert(), retried once with `switch_off` set to False when it raises."""
    try:
        return converter.convert()
    except Exception:
        pass
    setattr(converter, switch_off, False)
    return converter.convert()


def import_keras_model(self, filename, quantize, subgraph_names, samples, num_samples,
                       model_input_type, quant_norm):
    """A Keras model (.h5, .hdf5), converted to TFLite by TensorFlow (quantised when `quantize`,
    calibrated on `samples`), then imported by Flatlift. Needs TensorFlow and TensorFlow Hub."""
    try:
        import tensorflow as tf
        import tensorflow_hub as hub
    except ImportError as e:
        raise ImportError(KERAS_NEEDS_TENSORFLOW, name=e.name) from e
    if float(tf.__version__[:2]) >= 2.0:
        from lumeta_oxa.tf_shims import keras_models_load_model, tflite_converter_from_keras_model
        model = keras_models_load_model(filename, False, {"KerasLayer": hub.KerasLayer})
        converter = tflite_converter_from_keras_model(model)
    else:
        from lumeta_oxa.tf_shims import tflite_converter_from_keras_model_file
        converter = tflite_converter_from_keras_model_file(filename)
    if quantize:
        generator = _dataset_generator(self, samples, num_samples, model_input_type, quant_norm)
        converter.optimizations = [tf.lite.Optimize.DEFAULT, tf.lite.OpsSet.SELECT_TF_OPS]
        converter.representative_dataset = generator
        _set_inference_types(self, converter, tf)
    model = _convert_with_retry(
        converter, "experimental_new_quantizer" if quantize else "experimental_new_converter")
    self.importer = _flatlift(model, subgraph_names)


def import_saved_model(self, filename, quantize, subgraph_names, samples, num_samples,
                       model_input_type, quant_norm):
    """A SavedModel folder or a TF-Hub model, converted to TFLite through utils (quantised when
    `quantize`), then imported by Flatlift. Needs TensorFlow."""
    generator = None
    if quantize:
        generator = _dataset_generator(self, samples, num_samples, model_input_type, quant_norm)
    utils = _utils()
    shape = self.default_shape
    common = dict(input_type=self.input_type, output_type=self.output_type, dataset_gen=generator)
    hub_handle = (filename.startswith(_driver_module()._model_hub_prefix)
                  or os.path.isfile(filename + "/tfhub_module.pb"))
    if hub_handle:
        model = utils.graph_def_from_tfhub_model(shape, filename, quantize=quantize,
                                                 model_input_type=model_input_type, **common)
    else:
        try:
            model = utils.graph_def_from_saved_model(shape, filename, quantize=quantize,
                                                     model_input_type=model_input_type, **common)
        except ValueError as e:
            if e.args[0] != SINGLE_CONCRETE_FUNCTION:
                raise
            model = utils.graph_def_from_tfhub_model(shape, filename, quantize=quantize, **common)
    self.importer = _flatlift(model, subgraph_names)


def import_tf_1_x_model(self, filename, quantize, subgraph_names, samples, num_samples,
                        model_input_type, quant_norm, user_ops):
    """A frozen TensorFlow graph (.pb): without `quantize` handed to Graphlift; with it converted
    to TFLite (subgraph_names must name its inputs and outputs), then imported by Flatlift."""
    if not quantize:
        from lumeta_oxa.graphlift import Graphlift
        from tensorflow.core.framework import graph_pb2
        graph_def = graph_pb2.GraphDef()
        with open(filename, "rb") as f:
            graph_def.ParseFromString(f.read())
        self.importer = Graphlift(graph_def, default_shape=self.default_shape, user_ops=user_ops,
                                  subgraph_names=subgraph_names)
        return
    if subgraph_names == []:
        raise ValueError(NEED_NAMES)
    input_names, output_names = subgraph_names[0], subgraph_names[1]
    if not input_names or not output_names:
        raise ValueError(NEED_NAMES)
    import tensorflow as tf
    from lumeta_oxa.tf_shims import tflite_converter_from_frozen_graph
    converter = tflite_converter_from_frozen_graph(filename, input_names, output_names,
                                                   {input_names[0]: self.default_shape})
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = _dataset_generator(self, samples, num_samples,
                                                          model_input_type, quant_norm)
    converter.experimental_new_converter = True
    _set_inference_types(self, converter, tf)
    model = _convert_with_retry(converter, "experimental_new_converter")
    self.importer = _flatlift(model, subgraph_names)


# ---- MMdnn conversion routes -------------------------------------------------------------------

def _require_framework(name, hint):
    """Imports a framework that the conversion only needs to be present."""
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError(hint) from None


def _store_irlift(self, irlift, prefix, user_ops):
    self.importer = irlift(prefix, default_shape=self.default_shape, user_ops=user_ops)


def import_pytorch_model(self, filename, user_ops):
    """A PyTorch model (.pth), converted to an MMdnn IR graph (needs PyTorch 0.4.0 and MMdnn),
    then imported by Irlift."""
    from lumeta_oxa.irlift import Irlift
    torch = _require_framework("torch", TORCH_MISSING)
    # Without MMdnn no PyTorch converts: that is said before the version PyTorch must have.
    _require_framework("mmdnn", PYTORCH_NEEDS_MMDNN)
    assert torch.__version__ == "0.4.0", TORCH_VERSION
    prefix = _utils().convert_to_mmdnn(self.default_shape, "pytorch", filename, "")
    _store_irlift(self, Irlift, prefix, user_ops)


def import_mxnet_model(self, filename, user_ops):
    """An MXNet model, converted to an MMdnn IR graph (needs MXNet and MMdnn), then imported by
    Irlift."""
    from lumeta_oxa.irlift import Irlift
    _require_framework("mxnet", MXNET_MISSING)
    params_file, json_file = _utils().get_mxnet_model(filename)
    prefix = _utils().convert_to_mmdnn(self.default_shape, "mxnet", json_file, params_file)
    _store_irlift(self, Irlift, prefix, user_ops)


def import_caffe_model(self, filename, user_ops):
    """A Caffe model folder, converted to an MMdnn IR graph (needs Caffe and MMdnn), then imported
    by Irlift."""
    from lumeta_oxa.irlift import Irlift
    _require_framework("caffe", CAFFE_MISSING)
    proto_file, caffe_model_file = _utils().get_caffe_model(filename)
    prefix = _utils().convert_to_mmdnn(self.default_shape, "caffe", proto_file, caffe_model_file)
    _store_irlift(self, Irlift, prefix, user_ops)


def import_mmdnn_model(self, filename, user_ops):
    """An MMdnn IR graph by its prefix (<prefix>.pb, weights in <prefix>.npy when present),
    imported by Irlift."""
    from lumeta_oxa.irlift import Irlift
    prefix = _utils().get_mmdnn_model(filename)
    _driver_module()._warn_without_weights(prefix)
    _store_irlift(self, Irlift, prefix, user_ops)


# The route methods, in the order the driver class defines them.
METHODS = ("import_keras_model", "import_saved_model", "import_tf_1_x_model",
           "import_pytorch_model", "import_mmdnn_model", "import_mxnet_model",
           "import_caffe_model")
