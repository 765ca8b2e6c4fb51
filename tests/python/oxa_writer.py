"""A writer of .oxa model files for tests, straight on the package's generated FlatBuffers code
(lumeta_oxa.oxax): the fixtures of the importer's tests, and files that verify alters and reads
again. tests/python/oxa_eval.py reads them."""

import flatbuffers
import numpy as np

from lumeta_oxa.oxax import Layer as L, Model as M, Tensor as T


def _ints(b, start, values, prepend):
    start(b, len(values))
    for v in reversed(values):
        prepend(int(v))
    return b.EndVector()


def _param(b, name, shape=None, data=None):
    """name, an integer list carried in Shape, and data: str, int, float or a numpy array."""
    n = b.CreateString(name)
    if isinstance(data, str):
        s = b.CreateString(data)
        T.TensorStartDataStrVector(b, 1)
        b.PrependUOffsetTRelative(s)
        vec, field, shape = b.EndVector(), T.TensorAddDataStr, [1]
    elif isinstance(data, bool) or isinstance(data, int):
        vec, field, shape = _ints(b, T.TensorStartDataI16Vector, [data], b.PrependInt16), T.TensorAddDataI16, [1]
    elif isinstance(data, float):
        T.TensorStartDataF32Vector(b, 1)
        b.PrependFloat32(data)
        vec, field, shape = b.EndVector(), T.TensorAddDataF32, [1]
    elif isinstance(data, np.ndarray):
        field = {np.dtype("uint8"): T.TensorAddDataRaw, np.dtype("int8"): T.TensorAddDataI8,
                 np.dtype("int16"): T.TensorAddDataI16, np.dtype("int32"): T.TensorAddDataI32,
                 np.dtype("float32"): T.TensorAddDataF32}[data.dtype]
        vec = b.CreateNumpyVector(data.flatten())
        shape = list(data.shape) if shape is None else shape
    else:
        vec = field = None
    sh = _ints(b, T.TensorStartShapeVector, shape, b.PrependInt32) if shape is not None else None
    T.TensorStart(b)
    T.TensorAddName(b, n)
    if sh is not None:
        T.TensorAddShape(b, sh)
    if field:
        field(b, vec)
    return T.TensorEnd(b)


def write_model(layers, inputs=None, outputs=None, ident=b"OXAx"):
    """layers: dicts with type, name, shape and optional inputs, params ([(name, shape, data)]),
    datatype, scale, zero, axis, panel."""
    b = flatbuffers.Builder(0)
    offs = []
    for ly in layers:
        name = b.CreateString(ly["name"])
        shape = _ints(b, L.LayerStartShapeVector, ly.get("shape", []), b.PrependInt32)
        ins = _ints(b, L.LayerStartInputsVector, ly["inputs"], b.PrependUint32) if "inputs" in ly else None
        params = None
        if "params" in ly:
            ps = [_param(b, *p) for p in ly["params"]]
            L.LayerStartParamsVector(b, len(ps))
            for p in reversed(ps):
                b.PrependUOffsetTRelative(p)
            params = b.EndVector()
        scale = b.CreateNumpyVector(np.asarray(ly["scale"], np.float32)) if "scale" in ly else None
        zero = b.CreateNumpyVector(np.asarray(ly["zero"], np.int32)) if "zero" in ly else None
        L.LayerStart(b)
        L.LayerAddType(b, ly["type"])
        L.LayerAddName(b, name)
        L.LayerAddShape(b, shape)
        for add, value in ((L.LayerAddInputs, ins), (L.LayerAddParams, params), (L.LayerAddDatatype, ly.get("datatype")),
                           (L.LayerAddScale, scale), (L.LayerAddZero, zero), (L.LayerAddAxis, ly.get("axis")),
                           (L.LayerAddPanelSize, ly.get("panel"))):
            if value is not None:
                add(b, value)
        offs.append(L.LayerEnd(b))
    M.ModelStartLayersVector(b, len(offs))
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    vec = b.EndVector()
    ins = _ints(b, M.ModelStartInputsVector, inputs, b.PrependUint32) if inputs is not None else None
    outs = _ints(b, M.ModelStartOutputsVector, outputs, b.PrependUint32) if outputs is not None else None
    M.ModelStart(b)
    M.ModelAddLayers(b, vec)
    if ins is not None:
        M.ModelAddInputs(b, ins)
    if outs is not None:
        M.ModelAddOutputs(b, outs)
    b.Finish(M.ModelEnd(b), file_identifier=ident)
    return bytes(b.Output())
