/*
 * Walks a table of graph passes in order and decides, just before each step's turn, whether the
 * skip list or an option switch holds it back. The walk hands the surviving steps to a callback
 * and leaves calling the pass to it. Running a pass by name goes straight from the lookup to the
 * step's function, consulting neither the skip list nor the switch.
 */
#include "oxa/driver/pipeline.h"

#include <algorithm>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"

namespace oxa::driver {

const PipelineStep* find_step(std::string_view name) {
  for (const auto& step : pipeline_steps())
    if (step.name == name) return &step;
  return nullptr;
}

bool switched_on(const OptionSwitch& when, const DriverOptions& options) {
  switch (when.test) {
    case SwitchTest::None: return true;
    case SwitchTest::Truthy: return option_truth(options, *when.option);
    case SwitchTest::Equals: return option_text(options, *when.option) == when.literal;
    case SwitchTest::NotEquals: return option_text(options, *when.option) != when.literal;
  }
  return false;
}

namespace {

bool skipped(std::string_view key, const DriverOptions& options) {
  const auto& keys = options.skip_optimizations;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void run_pipeline(std::span<const PipelineStep> steps, const DriverOptions& options,
                  const std::function<void(const PipelineStep&)>& run) {
  std::string_view group_key;  // skip key of the group the previous step belonged to
  bool group_skipped = false;
  for (const auto& step : steps) {
    if (!step.skip_key.empty()) {
      if (step.skip_key != group_key) {
        group_key = step.skip_key;
        group_skipped = skipped(step.skip_key, options);
      }
      if (group_skipped) continue;
    } else {
      // A step without a key closes the group, so a later step with the earlier key reads the skip
      // list afresh.
      group_key = {};
    }
    // Tested before the ignored key, so a step that is switched off prints no warning.
    if (!switched_on(step.when, options)) continue;
    if (!step.ignored_key.empty() && skipped(step.ignored_key, options))
      print_line("WARNING: the skip key " + std::string(step.ignored_key) + " is ignored: " +
                 std::string(step.name) + " always runs, as the model file needs what it does");
    check_interrupt();
    run(step);
  }
}

bool run_pass(std::string_view name, passes::PassContext& ctx) {
  const PipelineStep* step = find_step(name);
  if (!step) throw KeyError(std::string(name));
  return step->fn(ctx);
}

}  // namespace oxa::driver
