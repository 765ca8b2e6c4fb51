// The optimisation pipeline: one table of the 40 steps in their fixed order, each with the skip
// key that removes it or the option that switches it on, and the function of the pass.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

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
  std::string_view option;   // attribute name of the driver
  std::string_view literal;  // for Equals / NotEquals
};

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

// Reads the driver's options when the pipeline asks (they are read anew at each step).
class PipelineGate {
 public:
  virtual ~PipelineGate() = default;
  // Whether `key` is a member of the current skip list.
  virtual bool is_skipped(std::string_view key) = 0;
  virtual bool is_true(std::string_view option) = 0;
  // Whether the option is present and equal to `literal`.
  virtual bool equals(std::string_view option, std::string_view literal) = 0;
};

// Walks `steps` in order and calls `run` for each step whose gate is open. The skip list is read
// at each keyed step, except that consecutive steps with the same skip key form one group whose
// key is read once, at its first step. A step's ignored key in the skip list prints
// "WARNING: the skip key <key> is ignored: ..." before the step runs. An exception from `run`
// ends the walk.
void run_pipeline(std::span<const PipelineStep> steps, PipelineGate& gate,
                  const std::function<void(const PipelineStep&)>& run);

// Runs one pass by name and returns whether it changed anything. KeyError for a name that is no
// step.
bool run_pass(std::string_view name, passes::PassContext& ctx);

}  // namespace oxa::driver
