/*
 * Keeps one current record per thread, which Recording installs and leave_out writes to; without
 * one, leave_out drops what it is given.
 */
#include "oxa/import/left_out.h"

#include "oxa/core/console.h"

namespace oxa::importer {

namespace {

thread_local Unimported* current = nullptr;

}  // namespace

Unimported* recording() { return current; }

// In a nested Recording, active_ is the outer record and its own_ stays unused. Both members read
// `current` before the body changes it.
Recording::Recording() : active_(current ? current : &own_), outer_(current) { current = active_; }

// Nested objects must end in reverse order, on the thread that made them.
Recording::~Recording() { current = outer_; }

void leave_out(LeftOut op, const std::vector<std::string>& outputs) {
  if (current) current->left_out(std::move(op), outputs);
}

void report_left_out(const Unimported& record) {
  if (record.empty()) return;
  const std::size_t n = record.operators().size();
  print_line("WARNING: " + std::to_string(n) + (n == 1 ? " operation was" : " operations were") +
             " not imported, " + left_out_text(record) + ": an output computed from " + (n == 1 ? "it" : "them") +
             " cannot be converted");
}

}  // namespace oxa::importer
