// The optimisation pipeline: one table of the 40 steps in their fixed order, each with the skip
// key that removes it or the option that switches it on, and the function of the pass (nullptr
// while the pass does not exist; such a step is left out of the run).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"

namespace oxa::driver {

// Options of the driver that passes read.
struct PassOptions {
  std::string in_format = "nhwc";
  std::string panel_shuffle;  // empty: off
  bool force_quant_tensor = false;
  std::string transpose_conv_filter_datatype = "none";
  std::string input_type = "none";
  std::string output_type = "none";
};

// What a pass rewrites in place.
struct PassContext {
  Graph& graph;
  TensorDict& tensors;
  std::vector<std::string>& orig_inputs;
  std::vector<std::string>& orig_outputs;
  // old node name -> the name that replaced it, in insertion order (a key appears once)
  std::vector<std::pair<std::string, std::string>>& relabeled_names;
  const PassOptions& options;
  // The conversion's budget for the values passes compute (core/budget.h), which the import has
  // drawn on already. Null for a context made outside a conversion: passes then size one from
  // the values in `tensors` on first use (passes::budget).
  std::shared_ptr<ValueBudget> budget = nullptr;
};

using PassFn = void (*)(PassContext&);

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
  PassFn fn;                  // nullptr: the pass does not exist yet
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

// Runs one pass by name. KeyError for a name that is no step; NotImplementedError for a step
// whose pass does not exist yet.
void run_pass(std::string_view name, PassContext& ctx);

}  // namespace oxa::driver
