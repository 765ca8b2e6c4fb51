"""Real TFLite models converted end to end: every node of the optimised graph becomes a layer (no
op is reported unsupported), layers read only earlier layers, and each layer carries the inputs
and parameters its writer defines."""
import numpy as np
import pytest

packforge = pytest.importorskip("lumeta_oxa.packforge")
optimizer = pytest.importorskip("lumeta_oxa.optimizer")
from lumeta_oxa.oxax.Model import Model  # noqa: E402
from lumeta_oxa.oxax.Op import Op  # noqa: E402

# model -> type of its (first) output layer
MODELS = {
    "mobilenet_v1_0.25_128_quant": Op.softmax,
    "mobilenet_v2_1.0_224_quant": Op.softmax,
    "person_detect": Op.softmax,
    "vww_96_float": Op.softmax,
    "vww_96_int8": Op.softmax,
    "pretrainedResnet": Op.softmax,
    "kws_ref_model": Op.softmax,
    "micro_speech_quantized": Op.softmax,
    # fully connected layers with weights of their own are written as dense layers
    "mobilenet_v2_quantized_1x3x224x224": Op.dense,
    "ad01_fp32": Op.dense,
    "split_concat": Op.slice,
}


def params_of(layer):
    out = []
    for i in range(layer.ParamsLength()):
        t = layer.Params(i)
        shape = [] if t.ShapeIsNone() else [int(v) for v in t.ShapeAsNumpy()] if t.ShapeLength() else []
        text = [t.DataStr(j).decode() for j in range(t.DataStrLength())]
        out.append((t.Name().decode(), shape, text))
    return out


def check_layer(layer, index):
    op, shape = layer.Type(), [int(v) for v in layer.ShapeAsNumpy()] if layer.ShapeLength() else []
    inputs = [int(v) for v in layer.InputsAsNumpy()] if layer.InputsLength() else []
    assert all(i < index for i in inputs), (layer.Name(), inputs)
    params = params_of(layer)
    names = [p[0] for p in params]
    if op == Op.conv2d:
        assert len(inputs) in (2, 3) and names in (["activation", "groups", "dilations", "strides"],
                                                   ["activation", "groups", "dilations", "strides", "tail", "head"])
        assert params[0][2][0] in ("linear", "relu", "relu6", "tanh", "sigmoid") and len(params[2][1]) == 4
    elif op == Op.pool2d:
        assert len(inputs) == 1 and names[:3] == ["pooling", "strides", "ksize"] and len(names) in (3, 5)
        assert params[0][2] in (["MAXIMUM"], ["AVERAGE"]) and len(params[1][1]) == len(params[2][1]) == len(shape)
    elif op in (Op.linear, Op.dense):
        assert len(inputs) == 3 and names == ["activation"]
    elif op == Op.reshape:
        assert len(inputs) == 1 and params == [("shape", shape, [])]
    elif op == Op.softmax:
        assert len(inputs) == 1 and names == ["axes"]
    elif op == Op.shuffle:
        assert len(inputs) == 1 and names == ["axes"] and sorted(params[0][1]) == list(range(len(shape)))
    elif op == Op.reduce_mean:
        assert len(inputs) == 1 and names == ["keep_dims", "axes"] and params[1][1] == sorted(params[1][1])
    elif op in (Op.add, Op.subtract, Op.multiply):
        assert len(inputs) == 2 and names == []
    elif op == Op.concat:
        assert len(inputs) >= 1 and names == ["axis"]
    elif op == Op.slice:
        assert len(inputs) == 1 and names == ["axes", "head", "tail", "strides"]
    elif op == Op.relu:
        assert len(inputs) == 1 and layer.ParamsIsNone()
    else:
        assert op in (Op.input, Op.constant), f"unexpected layer type {op}"


@pytest.mark.parametrize("model", MODELS)
def test_model_converts_whole(models_dir, model, capsys):
    src = models_dir / "tflite" / f"{model}.tflite"
    if not src.exists():
        pytest.skip(f"{src} not found")
    driver = optimizer.LumetaOptimizer(str(src))
    buf = bytes(packforge.LumetaExporter(driver, model, mem_map=False).run())
    assert "unsupported" not in capsys.readouterr().out
    m = Model.GetRootAs(buf, 0)
    layers = [m.Layers(i) for i in range(m.LayersLength())]
    assert len(layers) == len(driver.dz_nx_graph.nodes)
    for i, layer in enumerate(layers):
        check_layer(layer, i)
    outputs = [int(v) for v in m.OutputsAsNumpy()]
    assert outputs and layers[outputs[0]].Type() == MODELS[model]
    if MODELS[model] == Op.softmax:
        classes = int(np.prod([int(v) for v in layers[outputs[0]].ShapeAsNumpy()]))
        assert classes >= 2
