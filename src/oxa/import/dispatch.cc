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
  } catch (const KeyError& e) {
    throw KeyError(std::string(e.what()) + ctx);
  } catch (const ValueError& e) {
    throw ValueError(std::string(e.what()) + ctx);
  } catch (const IndexError& e) {
    throw IndexError(std::string(e.what()) + ctx);
  } catch (const TypeError& e) {
    throw TypeError(std::string(e.what()) + ctx);
  } catch (const AssertionError& e) {
    throw AssertionError(std::string(e.what()) + ctx);
  } catch (const NotImplementedError& e) {
    throw NotImplementedError(std::string(e.what()) + ctx);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(std::string(e.what()) + ctx);
  }
}

std::string importing_context(std::string_view node, std::string_view op) {
  return " while importing node '" + std::string(node) + "' (" + std::string(op) + ")";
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
