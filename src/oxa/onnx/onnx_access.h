// The generated ONNX messages (Debian's libonnx). Included only by the importer's sources and its
// translators, never by a widely included header.
#pragma once

#ifndef ONNX_ML
#define ONNX_ML 1
#endif
#ifndef ONNX_NAMESPACE
#define ONNX_NAMESPACE onnx
#endif
#include <onnx/onnx_pb.h>

#include "oxa/onnx/protolift.h"
