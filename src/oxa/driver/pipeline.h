// The optimisation pipeline: one table of the 40 steps in their fixed order, each with the skip
// key that removes it or the option (a row of the option table) that switches it on, and the
// function of the pass.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "oxa/driver/options.h"
#include "oxa/passes/pass_context.h"

namespace oxa::driver {

// A pass: rewrites the context's graph, returns whether it changed anything.
using PassFn = bool (*)(passes::PassContext&);

// How an option switches a step on.
enum class SwitchTest {
  None,       // no option: the step is always run, or gated by its skip key alone
  Truthy,     // the option's value is true
  Equals,     // the option equals `literal` exactly
  NotEquals,  // the option differs from `literal` (an absent option included)
};

struct OptionSwitch {
  SwitchTest test = SwitchTest::None;
  const OptionRow* option = nullptr;  // a row of driver_options()
  std::string_view literal;           // for Equals / NotEquals: one of the row's accepted values
};

// Whether the switch is on for `options` (its option read through its row); a switch without a
// test is always on.
bool switched_on(const OptionSwitch& when, const DriverOptions& options);

struct PipelineStep {
  std::string_view name;      // the pass's method name
  std::string_view skip_key;  // empty: not skippable
  OptionSwitch when;
  PassFn fn;                  // the pass
  // A skip key that callers may pass for a step that cannot be skipped (the file means something
  // else without it): the walk warns that the key is ignored and runs the step.
  std::string_view ignored_key = {};
};

// The 40 steps in their order.
std::span<const PipelineStep> pipeline_steps();
// The step of that name, or nullptr.
const PipelineStep* find_step(std::string_view name);

// Walks `steps` in order and calls `run` for each step that `options` leave on. The options are
// read anew at each step (`run` may change them, as a driver does that reads them again after
// its caller's code ran), except that consecutive steps with the same skip key form one group
// whose key is read once, at its first step. A step's ignored key in the skip list prints
// "WARNING: the skip key <key> is ignored: ..." before the step runs. An exception from `run`
// ends the walk.
void run_pipeline(std::span<const PipelineStep> steps, const DriverOptions& options,
                  const std::function<void(const PipelineStep&)>& run);

// Runs one pass by name and returns whether it changed anything. KeyError for a name that is no
// step.
bool run_pass(std::string_view name, passes::PassContext& ctx);

}  // namespace oxa::driver
