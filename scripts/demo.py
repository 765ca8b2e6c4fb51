"""The demo of the README: builds a tiny TFLite model (y = relu(x + w)), imports it with
LumetaOptimizer, converts it into an .oxa model file with LumetaExporter and prints a summary of
the layers written.

The TFLite model is written here with the FlatBuffers builder and the generated TFLite accessors
of the package; no file is read or written.
"""

import sys

import flatbuffers
import numpy as np

import lumeta_oxa
from lumeta_oxa.tflite import (AddOptions, Buffer, BuiltinOperator, BuiltinOptions, Model,
                               Operator, OperatorCode, SubGraph, Tensor, TensorType)


def _int_vector(b, values):
    return b.CreateNumpyVector(np.asarray(values, dtype=np.int32))


def _table_vector(b, start, offsets):
    start(b, len(offsets))
    for o in reversed(offsets):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def tiny_tflite_model():
    """TFLite bytes of one ADD with a fused relu: x [1, 4] + w [1, 4] (constant) -> y [1, 4]."""
    b = flatbuffers.Builder(1024)
    weights = np.array([[0.5, -1.0, 2.0, -3.0]], dtype=np.float32)

    buffers = []
    for data in (b"", weights.tobytes()):
        vec = b.CreateByteVector(data) if data else None
        Buffer.Start(b)
        if vec is not None:
            Buffer.AddData(b, vec)
        buffers.append(Buffer.End(b))

    tensors = []
    for name, buffer in (("x", 0), ("w", 1), ("y", 0)):
        name_off, shape = b.CreateString(name), _int_vector(b, [1, 4])
        Tensor.Start(b)
        Tensor.AddShape(b, shape)
        Tensor.AddType(b, TensorType.TensorType.FLOAT32)
        Tensor.AddBuffer(b, buffer)
        Tensor.AddName(b, name_off)
        tensors.append(Tensor.End(b))

    AddOptions.Start(b)
    AddOptions.AddFusedActivationFunction(b, 1)  # RELU
    options = AddOptions.End(b)
    inputs, outputs = _int_vector(b, [0, 1]), _int_vector(b, [2])
    Operator.Start(b)
    Operator.AddOpcodeIndex(b, 0)
    Operator.AddInputs(b, inputs)
    Operator.AddOutputs(b, outputs)
    Operator.AddBuiltinOptionsType(b, BuiltinOptions.BuiltinOptions.AddOptions)
    Operator.AddBuiltinOptions(b, options)
    operator = Operator.End(b)

    tensor_vec = _table_vector(b, SubGraph.StartTensorsVector, tensors)
    operator_vec = _table_vector(b, SubGraph.StartOperatorsVector, [operator])
    graph_inputs, graph_outputs = _int_vector(b, [0]), _int_vector(b, [2])
    SubGraph.Start(b)
    SubGraph.AddTensors(b, tensor_vec)
    SubGraph.AddInputs(b, graph_inputs)
    SubGraph.AddOutputs(b, graph_outputs)
    SubGraph.AddOperators(b, operator_vec)
    subgraph = SubGraph.End(b)

    OperatorCode.Start(b)
    OperatorCode.AddDeprecatedBuiltinCode(b, BuiltinOperator.BuiltinOperator.ADD)
    OperatorCode.AddBuiltinCode(b, BuiltinOperator.BuiltinOperator.ADD)
    OperatorCode.AddVersion(b, 1)
    opcode = OperatorCode.End(b)

    opcode_vec = _table_vector(b, Model.StartOperatorCodesVector, [opcode])
    subgraph_vec = _table_vector(b, Model.StartSubgraphsVector, [subgraph])
    buffer_vec = _table_vector(b, Model.StartBuffersVector, buffers)
    Model.Start(b)
    Model.AddVersion(b, 3)
    Model.AddOperatorCodes(b, opcode_vec)
    Model.AddSubgraphs(b, subgraph_vec)
    Model.AddBuffers(b, buffer_vec)
    b.Finish(Model.End(b), file_identifier=b"TFL3")
    return bytes(b.Output())


def layer_summary(data):
    """One line per layer of an .oxa file: index, name, op, shape and the layers it reads."""
    from lumeta_oxa.oxax.Model import Model
    from lumeta_oxa.oxax.Op import Op
    op_names = {v: k for k, v in vars(Op).items() if not k.startswith("_")}
    m = Model.GetRootAs(data, 0)
    lines = [f"{m.LayersLength()} layers written:"]
    for i in range(m.LayersLength()):
        layer = m.Layers(i)
        shape = [int(v) for v in layer.ShapeAsNumpy()] if layer.ShapeLength() else []
        inputs = [int(v) for v in layer.InputsAsNumpy()] if layer.InputsLength() else []
        lines.append(f"  layer {i}: {layer.Name().decode()}, op {op_names.get(layer.Type(), layer.Type())}, "
                     f"shape {shape}, inputs {inputs}")
    return lines


def main():
    from lumeta_oxa.optimizer import LumetaOptimizer
    from lumeta_oxa.packforge import LumetaExporter

    print(f"lumeta_oxa {lumeta_oxa.__version__}")
    model = tiny_tflite_model()
    print(f"built a TFLite model of {len(model)} bytes: y = relu(x + w)")

    driver = LumetaOptimizer(model)
    print(f"imported: inputs {driver.orig_inputs}, outputs {driver.orig_outputs}")
    for name, data in driver.dz_nx_graph.nodes(data=True):
        print(f"  node {name}: op {data['op']}, output_shape {data['output_shape']}")
    for name in driver.tensor_dict:
        print(f"  constant {name} = {driver.tensor_dict[name].tolist()}")

    data = bytes(LumetaExporter(driver, "demo").run())
    print(f"exported: {len(data)} bytes, file identifier {data[4:8].decode('ascii', 'replace')!r}")
    for line in layer_summary(data):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
