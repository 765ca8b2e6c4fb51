"""Writes small TFLite models for tests, through the generated accessors in lumeta_oxa.tflite.

    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    w = b.add_tensor("w", [1, 4], data=np.ones([1, 4], np.float32))
    y = b.add_tensor("y", [1, 4])
    b.add_operator("ADD", [x, w], [y], options=("AddOptions", {"FusedActivationFunction": 1}))
    b.inputs, b.outputs = [x], [y]
    model_bytes = b.build()

Tensor types and operator codes are given by name ("FLOAT32", "CONV_2D") or by number.
"""
import importlib

import flatbuffers
import numpy as np

from lumeta_oxa.tflite import BuiltinOperator, BuiltinOptions, TensorType

_NP_TYPES = {
    "FLOAT32": np.float32, "FLOAT16": np.float16, "INT32": np.int32, "UINT8": np.uint8,
    "INT64": np.int64, "BOOL": np.bool_, "INT16": np.int16, "COMPLEX64": np.complex64,
    "INT8": np.int8, "FLOAT64": np.float64,
}


def _code(enum_cls, value):
    return getattr(enum_cls, value) if isinstance(value, str) else int(value)


def _schema(table):
    return importlib.import_module("lumeta_oxa.tflite." + table)


class ModelBuilder:
    """Collects tensors, buffers, operator codes and operators of subgraph 0; build() writes them."""

    def __init__(self):
        self.buffers = [b""]        # buffer 0 is the empty one, by convention
        self.tensors = []           # dicts, see add_tensor
        self.opcodes = []           # (builtin_code, deprecated_builtin_code, custom_code)
        self.operators = []         # dicts, see add_operator
        self.inputs = []
        self.outputs = []
        self.extra_subgraphs = 0    # empty subgraphs written after subgraph 0
        self.subgraphs = "one"      # "empty": a subgraph table of none; "absent": no table at all
        self.external = {}          # buffer index -> (offset, size) of data kept outside the tables

    def add_buffer(self, data):
        self.buffers.append(bytes(data))
        return len(self.buffers) - 1

    def add_tensor(self, name, shape, type="FLOAT32", data=None, buffer=None, quant=None):
        """Adds a tensor and returns its index.

        shape: list of ints, or None for a tensor without a shape vector.
        data: a numpy array (stored in the tensor's type) or raw bytes, stored in a new buffer.
        buffer: an existing buffer index instead of data.
        quant: dict with any of "scale", "zero_point" (lists; None leaves the vector out),
               "quantized_dimension", "min", "max".
        """
        type_code = _code(TensorType.TensorType, type)
        if data is not None:
            if isinstance(data, np.ndarray):
                tname = type if isinstance(type, str) else None
                if tname in _NP_TYPES:
                    data = data.astype(_NP_TYPES[tname])
                data = data.tobytes()
            buffer = self.add_buffer(data)
        self.tensors.append(dict(name=name, shape=shape, type=type_code,
                                 buffer=0 if buffer is None else buffer, quant=quant))
        return len(self.tensors) - 1

    def add_opcode(self, code, deprecated_code=None, custom_code=None):
        """Adds an operator code (deduplicated) and returns its index. Without deprecated_code, a
        code below 127 is written in both fields and a larger one with the placeholder 127."""
        code = _code(BuiltinOperator.BuiltinOperator, code)
        if deprecated_code is None:
            deprecated_code = code if code < 127 else 127
        key = (code, deprecated_code, custom_code)
        if key not in self.opcodes:
            self.opcodes.append(key)
        return self.opcodes.index(key)

    def add_operator(self, code, inputs, outputs, options=None, opcode_index=None):
        """Adds an operator. options: (table name, {field: value}) such as
        ("Conv2DOptions", {"Padding": 0, "StrideW": 1}); list values become vectors."""
        if opcode_index is None:
            opcode_index = self.add_opcode(code)
        self.operators.append(dict(opcode=opcode_index, inputs=list(inputs), outputs=list(outputs),
                                   options=options))
        return len(self.operators) - 1

    # ---- writing ----

    def build(self):
        b = flatbuffers.Builder(1024)
        buffers = [self._buffer(b, d, *self.external.get(i, (0, 0))) for i, d in enumerate(self.buffers)]
        tensors = [self._tensor(b, t) for t in self.tensors]
        operators = [self._operator(b, op) for op in self.operators]
        subgraphs = [] if self.subgraphs != "one" else [self._subgraph(b, tensors, operators, self.inputs, self.outputs)]
        subgraphs += [self._subgraph(b, [], [], [], []) for _ in range(self.extra_subgraphs)]
        opcodes = [self._opcode(b, *c) for c in self.opcodes]
        M = _schema("Model")
        vecs = {name: self._offsets(b, M, name, items) for name, items in
                (("OperatorCodes", opcodes), ("Subgraphs", subgraphs), ("Buffers", buffers))}
        M.Start(b)
        M.AddVersion(b, 3)
        M.AddOperatorCodes(b, vecs["OperatorCodes"])
        if self.subgraphs != "absent":
            M.AddSubgraphs(b, vecs["Subgraphs"])
        M.AddBuffers(b, vecs["Buffers"])
        b.Finish(M.End(b), file_identifier=b"TFL3")
        return bytes(b.Output())

    @staticmethod
    def _offsets(b, module, field, offsets):
        getattr(module, "Start%sVector" % field)(b, len(offsets))
        for o in reversed(offsets):
            b.PrependUOffsetTRelative(o)
        return b.EndVector()

    @staticmethod
    def _ints(b, values, dtype=np.int32):
        return b.CreateNumpyVector(np.asarray(values, dtype=dtype).reshape(-1))

    def _buffer(self, b, data, offset=0, size=0):
        B = _schema("Buffer")
        vec = None
        if data:
            b.StartVector(1, len(data), 16)
            b.head = b.Head() - len(data)
            b.Bytes[b.Head():b.Head() + len(data)] = data
            vec = b.EndVector()
        B.Start(b)
        if vec is not None:
            B.AddData(b, vec)
        if offset or size:
            B.AddOffset(b, offset)
            B.AddSize(b, size)
        return B.End(b)

    def _quant(self, b, q):
        Q = _schema("QuantizationParameters")
        vecs = {}
        for key, field, dtype in (("min", "Min", np.float32), ("max", "Max", np.float32),
                                  ("scale", "Scale", np.float32), ("zero_point", "ZeroPoint", np.int64)):
            if q.get(key) is not None:
                vecs[field] = self._ints(b, q[key], dtype)
        Q.Start(b)
        for field, v in vecs.items():
            getattr(Q, "Add" + field)(b, v)
        if "quantized_dimension" in q:
            Q.AddQuantizedDimension(b, q["quantized_dimension"])
        return Q.End(b)

    def _tensor(self, b, t):
        T = _schema("Tensor")
        name = b.CreateString(t["name"]) if isinstance(t["name"], str) else b.CreateByteVector(t["name"])
        shape = self._ints(b, t["shape"]) if t["shape"] is not None else None
        quant = self._quant(b, t["quant"]) if t["quant"] is not None else None
        T.Start(b)
        if shape is not None:
            T.AddShape(b, shape)
        T.AddType(b, t["type"])
        T.AddBuffer(b, t["buffer"])
        T.AddName(b, name)
        if quant is not None:
            T.AddQuantization(b, quant)
        return T.End(b)

    def _options(self, b, table, fields):
        mod = _schema(table)
        vectors = {k: self._ints(b, v) for k, v in fields.items() if isinstance(v, (list, tuple))}
        mod.Start(b)
        for k, v in fields.items():
            getattr(mod, "Add" + k)(b, vectors.get(k, v))
        return mod.End(b)

    def _operator(self, b, op):
        O = _schema("Operator")
        inputs = self._ints(b, op["inputs"])
        outputs = self._ints(b, op["outputs"])
        opts = None
        if op["options"] is not None:
            table, fields = op["options"]
            opts = (getattr(BuiltinOptions.BuiltinOptions, table), self._options(b, table, fields))
        O.Start(b)
        O.AddOpcodeIndex(b, op["opcode"])
        O.AddInputs(b, inputs)
        O.AddOutputs(b, outputs)
        if opts is not None:
            O.AddBuiltinOptionsType(b, opts[0])
            O.AddBuiltinOptions(b, opts[1])
        return O.End(b)

    def _subgraph(self, b, tensors, operators, inputs, outputs):
        S = _schema("SubGraph")
        tv = self._offsets(b, S, "Tensors", tensors)
        ov = self._offsets(b, S, "Operators", operators)
        iv = self._ints(b, inputs)
        outv = self._ints(b, outputs)
        S.Start(b)
        S.AddTensors(b, tv)
        S.AddInputs(b, iv)
        S.AddOutputs(b, outv)
        S.AddOperators(b, ov)
        return S.End(b)

    def _opcode(self, b, code, deprecated_code, custom_code):
        C = _schema("OperatorCode")
        custom = b.CreateString(custom_code) if custom_code is not None else None
        C.Start(b)
        C.AddDeprecatedBuiltinCode(b, deprecated_code)
        if custom is not None:
            C.AddCustomCode(b, custom)
        C.AddBuiltinCode(b, code)
        return C.End(b)


def single_operator_model(code, inputs, outputs, options=None):
    """Bytes of a model with one operator.

    inputs, outputs: lists of add_tensor keyword dicts ({"name", "shape", "type", "data",
    "quant"}). An input without "data" is a graph input; every output is a graph output.
    """
    b = ModelBuilder()
    ins = [b.add_tensor(**t) for t in inputs]
    outs = [b.add_tensor(**t) for t in outputs]
    b.add_operator(code, ins, outs, options=options)
    b.inputs = [i for i, t in zip(ins, inputs) if t.get("data") is None]
    b.outputs = outs
    return b.build()
