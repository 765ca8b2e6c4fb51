#include "oxa/import/left_out.h"

namespace oxa::importer {

namespace {

thread_local Unimported* current = nullptr;

}  // namespace

Unimported* recording() { return current; }

Recording::Recording() : active_(current ? current : &own_), outer_(current) { current = active_; }

Recording::~Recording() { current = outer_; }

void leave_out(LeftOut op, const std::vector<std::string>& outputs) {
  if (current) current->left_out(std::move(op), outputs);
}

}  // namespace oxa::importer
