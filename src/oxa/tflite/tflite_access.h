// What translators need of the generated TFLite accessors: the accessors themselves and the
// options helper. Include only from src/oxa/tflite/*.cc (the generated header is large).
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <vector>

#include "oxa/schema/tflite_generated.h"
#include "oxa/tflite/flatlift.h"

namespace oxa::tfl {

// A buffer holding one table without fields: every accessor on it yields the schema default.
const std::vector<uint8_t>& empty_table_buffer();

// The operator's builtin options table of type T; an operator without an options table of that
// type reads the schema's defaults.
template <class T>
const T& options(const ::tflite::Operator& op) {
  if (const T* p = op.template builtin_options_as<T>()) return *p;
  return *flatbuffers::GetRoot<T>(empty_table_buffer().data());
}

}  // namespace oxa::tfl
