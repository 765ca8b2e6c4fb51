/*
 * Takes one operator through its import: it is skipped when it depends on something already left
 * out, otherwise offered to the plug-in, the table's translator and the unknown-op handler in
 * turn. What goes unimported is entered in the thread's record, if there is one, and errors of the
 * last two steps leave through rethrow_with.
 */
#include "oxa/import/dispatch.h"

#include <new>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/import/left_out.h"

namespace oxa::importer {

void duplicate_row(std::string_view name) {
  throw AssertionError("operator " + std::string(name) + " registered twice");
}

// Call only inside a catch handler: with no exception in flight, the bare throw ends in
// std::terminate.
void rethrow_with(const std::string& ctx) {
  try {
    throw;
  } catch (Error& e) {
    e.add_note(ctx);
    throw;
  } catch (const std::bad_alloc&) {
    // Needs its own handler ahead of std::exception, its base, which would turn it into a
    // ValueError.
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

namespace {

std::string name_of(const DispatchSteps& steps) {
  try {
    if (steps.node_name) return steps.node_name();
  } catch (const Error&) {
  }
  return {};
}

std::vector<std::string> outputs_of(const DispatchSteps& steps) {
  if (steps.outputs) return steps.outputs();
  return {name_of(steps)};
}

}  // namespace

void dispatch(std::string_view op, const DispatchSteps& steps) {
  check_interrupt();
  Unimported* record = recording();
  // The names are asked for only once something has been left out, so an ordinary import never
  // builds these lists.
  if (record && !record->empty() && steps.inputs && record->follows(steps.inputs(), outputs_of(steps))) {
    if ((!steps.translator || steps.unsupported) && !steps.plugin)
      record->left_out({std::string(op), name_of(steps), ""}, outputs_of(steps));
    return;
  }
  if (steps.plugin && steps.plugin()) return;
  try {
    if (steps.translator) {
      steps.translator();
      return;
    }
    const std::size_t before = record ? record->operators().size() : 0;
    steps.unknown();
    // A handler that records the operator itself is not recorded twice.
    if (record && record->operators().size() == before)
      record->left_out({std::string(op), name_of(steps), ""}, outputs_of(steps));
  } catch (...) {
    // name_of may catch an error of its own here; once that is handled, the outer exception is
    // again the one rethrow_with sees.
    rethrow_with(importing_context(name_of(steps), op));
  }
}

}  // namespace oxa::importer
