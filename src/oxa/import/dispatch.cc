#include "oxa/import/dispatch.h"

#include <new>

#include "oxa/core/errors.h"

namespace oxa::importer {

void duplicate_row(std::string_view name) {
  throw AssertionError("operator " + std::string(name) + " registered twice");
}

void rethrow_with(const std::string& ctx) {
  try {
    throw;
  } catch (Error& e) {
    e.add_note(ctx);
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    ValueError v(e.what());
    v.add_note(ctx);
    throw v;
  }
}

std::string importing_context(std::string_view node, std::string_view op) {
  return "while importing node '" + std::string(node) + "' (" + std::string(op) + ")";
}

void dispatch(std::string_view op, const DispatchSteps& steps) {
  if (steps.plugin && steps.plugin()) return;
  try {
    if (steps.translator)
      steps.translator();
    else
      steps.unknown();
  } catch (...) {
    std::string node;
    try {
      if (steps.node_name) node = steps.node_name();
    } catch (const Error&) {
    }
    rethrow_with(importing_context(node, op));
  }
}

}  // namespace oxa::importer
