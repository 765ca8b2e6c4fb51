#include "oxa/driver/input_select.h"

namespace oxa::driver {

bool is_model_hub_handle(std::string_view path) { return path.starts_with(kModelHubPrefix); }

std::string_view input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::Keras: return "keras";
    case InputKind::SavedModel: return "saved_model";
    case InputKind::OwnModel: return "oxa";
    case InputKind::FrozenGraph: return "frozen_graph";
    case InputKind::TFLite: return "tflite";
    case InputKind::Onnx: return "onnx";
    case InputKind::PyTorch: return "pytorch";
    case InputKind::Nnef: return "nnef";
    case InputKind::Mmdnn: return "mmdnn";
    case InputKind::Mxnet: return "mxnet";
    case InputKind::Caffe: return "caffe";
    case InputKind::Unknown: break;
  }
  return "unknown";
}

InputKind select_input_kind(std::string_view path, ModelProbes& probes) {
  if (path.ends_with(".h5") || path.ends_with(".hdf5")) return InputKind::Keras;
  if (probes.saved_model(path) || is_model_hub_handle(path)) return InputKind::SavedModel;
  if (path.ends_with(".oxa")) return InputKind::OwnModel;
  if (path.ends_with(".pb")) return InputKind::FrozenGraph;
  if (path.ends_with(".tflite")) return InputKind::TFLite;
  if (path.ends_with(".onnx")) return InputKind::Onnx;
  if (path.ends_with(".pth")) return InputKind::PyTorch;
  if (probes.nnef(path)) return InputKind::Nnef;
  if (probes.mmdnn(path)) return InputKind::Mmdnn;
  if (probes.mxnet(path)) return InputKind::Mxnet;
  if (probes.caffe(path)) return InputKind::Caffe;
  return InputKind::Unknown;
}

}  // namespace oxa::driver
