/*
 * Words the source of a model for messages and throws when an import yields no output names,
 * attaching the note only if there is one.
 */
#include "oxa/import/result.h"

#include "oxa/core/errors.h"

namespace oxa::importer {

std::string source_text(std::string_view path) {
  return path.empty() ? std::string("the bytes given") : "'" + std::string(path) + "'";
}

void require_model_outputs(const std::vector<std::string>& outputs, std::string_view source, std::string_view note) {
  if (!outputs.empty()) return;
  ValueError e(std::string(source) + ": the model has no outputs");
  if (!note.empty()) e.add_note(std::string(note));
  throw e;
}

}  // namespace oxa::importer
