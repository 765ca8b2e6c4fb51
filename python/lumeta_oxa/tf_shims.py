"""TensorFlow-version shims of the driver's TFLite routes (the package module the routes call
"tensorflow"; named tf_shims here so that it never shadows the TensorFlow package).

Each function picks the TensorFlow call that fits the installed version. Without TensorFlow each
raises ImportError with an installation hint.
"""

_HINT = "TensorFlow is needed to convert this model; install it with 'pip install tensorflow'"


def _tf():
    try:
        import tensorflow as tf
    except ImportError as e:
        raise ImportError(_HINT) from e
    return tf


def _lite_converter(tf):
    """TensorFlow 1.x's converter class with the file-based constructors."""
    compat = getattr(getattr(tf, "compat", None), "v1", None)
    return compat.lite.TFLiteConverter if compat is not None else tf.lite.TFLiteConverter


def keras_models_load_model(filename, compile, custom_objects):
    """Loads a Keras model file; `custom_objects` maps layer names to classes."""
    return _tf().keras.models.load_model(filename, custom_objects=custom_objects, compile=compile)


def tflite_converter_from_keras_model(model):
    return _tf().lite.TFLiteConverter.from_keras_model(model)


def tflite_converter_from_keras_model_file(filename):
    return _lite_converter(_tf()).from_keras_model_file(filename)


def tflite_converter_from_frozen_graph(filename, input_names, output_names, input_shapes):
    return _lite_converter(_tf()).from_frozen_graph(filename, input_names, output_names,
                                                    input_shapes=input_shapes)
