"""torchvision models exported to ONNX by torch, with random weights and batch-normalisation
statistics, convert end to end: the .oxa file, run by the numpy evaluator on NHWC data, gives what
torch computes on the same NCHW input (within 1e-4 of the output's range). Weights listed among the
graph inputs as well (torch's keep_initializers_as_inputs) are no model inputs: a one-convolution
model shows it for both ways of writing them."""
import contextlib
import io

import numpy as np
import onnx
import pytest

import oxa_eval

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")
from lumeta_oxa import optimizer, packforge  # noqa: E402

MODELS = ["resnet18", "mobilenet_v2", "squeezenet1_1", "shufflenet_v2_x1_0", "googlenet", "densenet121",
          "efficientnet_b0"]


def randomised(name):
    torch.manual_seed(0)
    extra = {"aux_logits": False, "init_weights": True} if name == "googlenet" else {}
    model = getattr(torchvision.models, name)(weights=None, **extra).eval()
    g = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.running_mean.shape, generator=g) * 0.1)
                m.running_var.copy_(torch.rand(m.running_var.shape, generator=g) + 0.5)
                m.weight.copy_(torch.rand(m.weight.shape, generator=g) + 0.5)
                m.bias.copy_(torch.randn(m.bias.shape, generator=g) * 0.1)
            elif isinstance(m, torch.nn.Linear):
                m.weight.copy_(torch.randn(m.weight.shape, generator=g) * 0.05)
    return model


def export(model, x, keep_initializers_as_inputs):
    out = io.BytesIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        torch.onnx.export(model, x, out, opset_version=13, keep_initializers_as_inputs=keep_initializers_as_inputs)
    return out.getvalue()


def with_initialisers_as_inputs(data):
    m = onnx.load_from_string(data)
    listed = {i.name for i in m.graph.input}
    m.graph.input.extend(onnx.helper.make_tensor_value_info(t.name, t.data_type, list(t.dims))
                         for t in m.graph.initializer if t.name not in listed)
    return m.SerializeToString()


def converts_and_computes(data, x, ref, tmp_path):
    """The ONNX bytes convert with one model input, and the file computes `ref` on `x`."""
    path = tmp_path / "m.onnx"
    path.write_bytes(data)
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format="nchw")
        assert len(opt.orig_inputs) == 1
        converted = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    (out,) = converted.run([x.numpy().transpose(0, 2, 3, 1)])
    if out.ndim == 4:  # an image comes out in NHWC
        out = out.transpose(0, 3, 1, 2)
    assert np.max(np.abs(out.reshape(ref.shape) - ref)) <= 1e-4 * np.ptp(ref)


@pytest.mark.parametrize("name", MODELS)
def test_torchvision_model_converts_and_computes(name, tmp_path):
    model = randomised(name)
    x = torch.randn(1, 3, 96, 96, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        ref = model(x).numpy()
    converts_and_computes(export(model, x, False), x, ref, tmp_path)


@pytest.mark.parametrize("how", ["torch", "added"])
def test_weights_listed_among_the_graph_inputs_are_no_model_inputs(how, tmp_path):
    """torch's own export with keep_initializers_as_inputs, and the plain export with every
    initialiser added to the graph inputs (what that option writes)."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU()).eval()
    x = torch.randn(1, 3, 8, 8, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        ref = model(x).numpy()
    data = export(model, x, True) if how == "torch" else with_initialisers_as_inputs(export(model, x, False))
    assert len(onnx.load_from_string(data).graph.input) == 3  # x, the weight and the bias
    converts_and_computes(data, x, ref, tmp_path)
