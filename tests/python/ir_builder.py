"""Writes MMdnn IR graphs for tests with the package's own messages (lumeta_oxa.mmdnn_ir_pb2)."""

import numpy as np

from lumeta_oxa import mmdnn_ir_pb2 as pb

DT = {np.dtype(np.int8): pb.DT_INT8, np.dtype(np.int16): pb.DT_INT16, np.dtype(np.int32): pb.DT_INT32,
      np.dtype(np.int64): pb.DT_INT64, np.dtype(np.uint8): pb.DT_UINT8, np.dtype(np.uint16): pb.DT_UINT16,
      np.dtype(np.uint32): pb.DT_UINT32, np.dtype(np.uint64): pb.DT_UINT64,
      np.dtype(np.float16): pb.DT_FLOAT16, np.dtype(np.float32): pb.DT_FLOAT32,
      np.dtype(np.float64): pb.DT_FLOAT64, np.dtype(np.bool_): pb.DT_BOOL}

# The list of a TensorFlow tensor proto holding the values of a type, by numpy kind and size
OWN_LIST = {("f", 2): "float_val", ("f", 4): "float_val", ("f", 8): "double_val", ("b", 1): "bool_val",
            **{("i", k): "int_val" for k in (1, 2, 4)}, ("i", 8): "int64_val",
            **{("u", k): "uint_val" for k in (1, 2, 4)}, ("u", 8): "uint64_val"}


class IR:
    def __init__(self, lean=None):
        """`lean`, when given, is called as lean(name, op, attrs) for each node and returns the
        attributes to write (a writer that leaves some out)."""
        self.graph = pb.GraphDef()
        self.lean = lean

    def node(self, name, op, inputs=(), shape=None, shapes=None, **attrs):
        """An IR node; `shape` declares its output shape, `shapes` those of several outputs."""
        if self.lean is not None:
            attrs = self.lean(name, op, attrs)
        n = self.graph.node.add()
        n.name, n.op = name, op
        n.input.extend(inputs)
        for declared in ([shape] if shape is not None else []) + list(shapes or []):
            sh = n.attr["_output_shapes"].list.shape.add()
            for d in declared:
                sh.dim.add().size = d
        for k, v in attrs.items():
            a = n.attr[k]
            if isinstance(v, bool):
                a.b = v
            elif isinstance(v, int):
                a.i = v
            elif isinstance(v, float):
                a.f = v
            elif isinstance(v, (bytes, str)):
                a.s = v.encode() if isinstance(v, str) else v
            elif isinstance(v, (list, tuple)):
                a.list.i.extend(v)
            else:
                raise TypeError(k)
        return n

    def const(self, name, array, packed=True, own_list=False, one=False):
        """A Const of `array`: packed, or its values in a list (float_val or int_val; with
        `own_list` the list of its type's own, with `one` only its first value, which fills the
        shape)."""
        array = np.asarray(array)
        n = self.node(name, "Const")
        t = n.attr["value"].tensor
        t.dtype = DT[array.dtype]
        for d in array.shape:
            t.tensor_shape.dim.add().size = d
        if packed:
            t.tensor_content = array.astype(array.dtype.newbyteorder("<")).tobytes()
        elif own_list:
            values = array.ravel().tolist()
            getattr(t, OWN_LIST[array.dtype.kind, array.dtype.itemsize]).extend(values[:1] if one else values)
        elif array.dtype.kind == "f":
            t.float_val.extend(array.ravel().tolist())
        else:
            t.int_val.extend(array.ravel().tolist())
        return n

    def write(self, prefix, weights=None):
        with open(str(prefix) + ".pb", "wb") as f:
            f.write(self.graph.SerializeToString())
        if weights is not None:
            np.save(str(prefix) + ".npy", weights)
        return str(prefix)
