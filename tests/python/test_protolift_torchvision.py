"""torchvision models exported to ONNX by torch, with random weights and batch-normalisation
statistics, convert end to end: the .oxa file, run by the numpy evaluator on NHWC data, gives what
torch computes on the same NCHW input (within 1e-4 of the output's range), with the weights as
initialisers and with them listed among the graph inputs as well."""
import contextlib
import io

import numpy as np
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


# Weights listed among the graph inputs take one path through the importer whatever the model:
# two models check it.
CASES = [(name, False) for name in MODELS] + [("resnet18", True), ("squeezenet1_1", True)]


@pytest.mark.parametrize("name, keep_initializers_as_inputs", CASES)
def test_torchvision_model_converts_and_computes(name, keep_initializers_as_inputs, tmp_path):
    model = randomised(name)
    x = torch.randn(1, 3, 96, 96, generator=torch.Generator().manual_seed(2))
    path = tmp_path / (name + ".onnx")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        torch.onnx.export(model, x, str(path), opset_version=13,
                          keep_initializers_as_inputs=keep_initializers_as_inputs)
    with torch.no_grad():
        ref = model(x).numpy()
    with contextlib.redirect_stdout(io.StringIO()):
        opt = optimizer.LumetaOptimizer(str(path), onnx_input_format="nchw")
        assert len(opt.orig_inputs) == 1
        converted = oxa_eval.OxaModel(packforge.LumetaExporter(opt, "m").run())
    (out,) = converted.run([x.numpy().transpose(0, 2, 3, 1)])
    assert np.max(np.abs(out.reshape(ref.shape) - ref)) <= 1e-4 * np.ptp(ref)
