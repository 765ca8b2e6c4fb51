"""Model-kind probes, conversion helpers and importer aids used by the driver and the importers.

The probes look at the disk only and never raise: a path that is missing, unreadable or not a
string is simply not a model of their kind. They are the core's (lumeta_oxa._core._probes), which
the driver without Python asks too. Conversions that need an outside framework
(TensorFlow, MMdnn, MXNet, Caffe) raise ImportError with an installation hint when it is absent.
"""

import logging
import os
import secrets
import tempfile

import numpy as np

from lumeta_oxa import _core

_TF_HINT = "TensorFlow is needed to convert this model; install it with 'pip install tensorflow'"
_HUB_HINT = ("TensorFlow Hub is needed to convert this model; install it with "
             "'pip install tensorflow tensorflow_hub'")
_MMDNN_HINT = "MMdnn is needed to convert this model; install it with 'pip install mmdnn'"


def _probe(name, path):
    """The core's probe `name` on a str path (the driver in C++ asks the same ones); anything
    else, or a name holding a NUL byte, names no model."""
    if not isinstance(path, str):
        return None
    try:
        return getattr(_core._probes, name)(path)
    except ValueError:
        return None


# ---- probes ------------------------------------------------------------------------------------

def saved_model_exists(path):
    """A TensorFlow SavedModel directory (saved_model.pb or saved_model.pbtxt inside)."""
    return bool(_probe("saved_model", path))


def nnef_model_exists(path):
    """An NNEF model directory (graph.nnef inside) or an NNEF document (a .nnef file)."""
    return bool(_probe("nnef", path))


def _mmdnn_prefix(path):
    """The graph prefix of an MMdnn IR model at `path`, or None.

    `path` is the prefix itself (<prefix>.pb exists) or a directory holding exactly one IR graph,
    recognised by its <name>.pb beside a <name>.json description."""
    return _probe("mmdnn_prefix", path)


def mmdnn_model_exists(path):
    """An MMdnn IR graph: a prefix with <prefix>.pb, or a folder holding one <name>.pb beside <name>.json."""
    return _mmdnn_prefix(path) is not None


def _mxnet_files(path):
    """(params_file, json_file) of an MXNet model, or None.

    `path` is a checkpoint prefix (<prefix>-symbol.json and <prefix>-NNNN.params) or a directory
    holding one symbol file and one parameter file (the last checkpoint when there are several)."""
    return _probe("mxnet_files", path)


def mxnet_model_exists(path):
    """An MXNet model: a checkpoint prefix or a folder (see _mxnet_files)."""
    return _mxnet_files(path) is not None


def _caffe_files(path):
    """(proto_file, caffe_model_file) of a Caffe model directory, or None."""
    return _probe("caffe_files", path)


def caffe_model_exists(path):
    """A Caffe model folder: one .prototxt (not a solver) and one .caffemodel."""
    return _caffe_files(path) is not None


# ---- model retrieval ---------------------------------------------------------------------------

def get_mmdnn_model(path):
    """The graph prefix of the MMdnn IR model at `path`; ValueError when there is none."""
    prefix = _mmdnn_prefix(path)
    if prefix is None:
        raise ValueError(f"no MMdnn IR graph (<name>.pb with <name>.json) found at {path}")
    return prefix


def get_mxnet_model(path):
    """(params_file, json_file) of the MXNet model at `path`; ValueError when there is none."""
    files = _mxnet_files(path)
    if files is None:
        raise ValueError(f"no MXNet model (a -symbol.json and a .params file) found at {path}")
    return files


def get_caffe_model(path):
    """(proto_file, caffe_model_file) of the Caffe model folder `path`; ValueError when there is none."""
    files = _caffe_files(path)
    if files is None:
        raise ValueError(f"no Caffe model (a .prototxt and a .caffemodel file) found at {path}")
    return files


# ---- conversions that need outside frameworks --------------------------------------------------

def _import_tensorflow():
    try:
        import tensorflow as tf  # noqa: F401
    except ImportError as e:
        raise ImportError(_TF_HINT) from e
    return tf


def _tflite_from_converter(converter, tf, quantize, input_type, output_type, dataset_gen):
    if quantize:
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        if dataset_gen is not None:
            converter.representative_dataset = dataset_gen
        types = {"int8": tf.int8, "uint8": tf.uint8}
        if input_type in types:
            converter.inference_input_type = types[input_type]
        if output_type in types:
            converter.inference_output_type = types[output_type]
    return converter.convert()


def graph_def_from_saved_model(default_shape, path, quantize=False, model_input_type=np.float32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts a SavedModel directory into the bytes of a TFLite model."""
    tf = _import_tensorflow()
    model = tf.saved_model.load(path)
    functions = list(getattr(model, "signatures", {}).values())
    if len(functions) > 1:
        raise ValueError("This converter can only convert a single ConcreteFunction. "
                         "Converting multiple functions is under development.")
    converter = tf.lite.TFLiteConverter.from_saved_model(path)
    return _tflite_from_converter(converter, tf, quantize, input_type, output_type, dataset_gen)


def graph_def_from_tfhub_model(default_shape, path, quantize=False, model_input_type=np.float32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts a TF-Hub model (handle or local module directory) into the bytes of a TFLite
    model, with an input of `default_shape`."""
    tf = _import_tensorflow()
    try:
        import tensorflow_hub as hub
    except ImportError as e:
        raise ImportError(_HUB_HINT) from e
    layer = hub.KerasLayer(path)
    inputs = tf.keras.Input(shape=list(default_shape)[1:], batch_size=default_shape[0],
                            dtype=tf.as_dtype(np.dtype(model_input_type)))
    model = tf.keras.Model(inputs, layer(inputs))
    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    return _tflite_from_converter(converter, tf, quantize, input_type, output_type, dataset_gen)


def convert_to_mmdnn(default_shape, kind, model_path, second_path):
    """Converts a PyTorch, MXNet or Caffe model into an MMdnn IR graph beside the model and
    returns its prefix (graph at prefix + ".pb", weights at prefix + ".npy")."""
    if kind not in ("pytorch", "mxnet", "caffe"):
        raise ValueError(f"unknown model kind {kind!r}; expected 'pytorch', 'mxnet' or 'caffe'")
    try:
        from mmdnn.conversion._script import convertToIR
    except ImportError as e:
        raise ImportError(_MMDNN_HINT) from e
    base = model_path if kind != "mxnet" else second_path
    prefix = os.path.splitext(base)[0] + "_mmdnn_ir"
    channels_first = [default_shape[0], default_shape[3], default_shape[1], default_shape[2]]
    shape = channels_first[1:] if kind != "mxnet" else channels_first
    args = ["-f", kind, "-d", prefix, "--inputShape", ",".join(str(int(d)) for d in shape)]
    if kind == "pytorch":
        args += ["-n", model_path]
    elif kind == "mxnet":
        args += ["-n", model_path, "-w", second_path]
    else:
        args += ["-n", model_path, "-w", second_path]
    parser = convertToIR._get_parser()
    convertToIR._convert(parser.parse_args(args))
    return prefix


# ---- importer aids -----------------------------------------------------------------------------

_log_path = None


class _LogFile(logging.FileHandler):
    """The log of unsupported operations: the file is made when its first record comes, so that a
    conversion that meets none leaves no file. It is made new (mode 600) and never through a link
    or over another file: when its name was taken meanwhile, a fresh private name is used."""

    def __init__(self, path):
        super().__init__(path, encoding="utf-8", delay=True)

    def _open(self):
        global _log_path
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        try:
            fd = os.open(self.baseFilename, flags, 0o600)
        except FileExistsError:
            fd, self.baseFilename = tempfile.mkstemp(prefix="lumeta_oxa_unsupported_", suffix=".log")
            _log_path = self.baseFilename
        return open(fd, "w", encoding=self.encoding, errors=self.errors)


def setup_logger():
    """Sends the records of logger "lumeta_oxa" (unsupported operations met by the importers) to
    a log file and returns its path: one private file per process, made when the first record is
    written (a process that logs nothing leaves none)."""
    global _log_path
    if _log_path is None:
        name = "lumeta_oxa_unsupported_" + secrets.token_hex(6) + ".log"
        handler = _LogFile(os.path.join(tempfile.gettempdir(), name))
        handler.setFormatter(logging.Formatter("%(levelname)s: %(message)s"))
        logger = logging.getLogger("lumeta_oxa")
        logger.addHandler(handler)
        if logger.level == logging.NOTSET or logger.level > logging.INFO:
            logger.setLevel(logging.INFO)
        _log_path = handler.baseFilename
    return _log_path


def _discard_log(path):
    """Removes the log of unsupported operations at `path`, made by a conversion that failed (its
    error names every operation it left out): its file is closed, and the next record makes it
    anew."""
    for handler in logging.getLogger("lumeta_oxa").handlers:
        if isinstance(handler, _LogFile) and handler.baseFilename == os.fspath(path):
            handler.close()
    try:
        os.remove(path)
    except OSError:
        pass


def pad_kernel(kernel, dilation_h, dilation_w, layout="oihw"):
    """The dilated form of a convolution filter: (d - 1) zeros between neighbouring taps, so a
    spatial extent k becomes (k - 1) * d + 1. `layout` names the filter's axes: "oihw" (the NNEF
    layout [out, in, H, W], the default) or "hwio" ([H, W, in, out])."""
    kernel = np.asarray(kernel)
    if layout not in ("oihw", "hwio"):
        raise ValueError(f"layout must be 'oihw' or 'hwio', not {layout!r}")
    if kernel.ndim != 4:
        raise ValueError(f"pad_kernel expects a 4-D filter, got shape {kernel.shape}")
    dh, dw = int(dilation_h), int(dilation_w)
    if dh < 1 or dw < 1:
        raise ValueError(f"dilation factors must be at least 1, got {dh} and {dw}")
    h_axis, w_axis = (2, 3) if layout == "oihw" else (0, 1)
    shape = list(kernel.shape)
    kh, kw = shape[h_axis], shape[w_axis]
    shape[h_axis] = (kh - 1) * dh + 1 if kh else 0
    shape[w_axis] = (kw - 1) * dw + 1 if kw else 0
    out = np.zeros(shape, dtype=kernel.dtype)
    index = [slice(None)] * 4
    index[h_axis] = slice(None, None, dh)
    index[w_axis] = slice(None, None, dw)
    out[tuple(index)] = kernel
    return out


def gen_ssd_output(importer, boxes_name, boxes_shape, name, anchors, scales):
    """Adds the SSD box decoding to an MMdnn IR importer's graph: the box offsets of node
    `boxes_name` decoded against `anchors` with the four scales [y, x, w, h], ending in the node
    <name>_corner_concat ([1, anchors, 4] corners ymin, xmin, ymax, xmax), whose name it returns (a
    fresh one where the model holds that name)."""
    return importer._gen_ssd_output(boxes_name, list(boxes_shape), name, np.asarray(anchors),
                                    [float(s) for s in scales])
