/*
 * Takes one model from its input to an imported graph, then rewrites that graph on request. The
 * three public constructors differ only in what they store, and all end in convert(), which turns
 * a path or bytes into an importer, runs it and hands the constant values over. State passes from
 * step to step through the members, so the order is fixed: the graph must be in place before the
 * hand-over, and the hand-over done before a pass runs.
 */
#include "oxa/driver/driver.h"

#include <algorithm>
#include <map>

#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"
#include "oxa/driver/handover.h"
#include "oxa/driver/notes.h"
#include "oxa/import/left_out.h"
#include "oxa/import/result.h"
#include "oxa/rewrite/uncomputable.h"

namespace oxa::driver {

Driver::Driver(std::string path, DriverOptions options, ImporterRoutes* routes)
    : options_(std::move(options)), input_(std::move(path)), routes_(routes) {
  // Checked before convert(), so refused options stop the conversion before an archive is
  // extracted.
  check_options(options_);
  convert();
  routes_ = nullptr;
}

Driver::Driver(std::shared_ptr<const Bytes> tflite, DriverOptions options)
    : options_(std::move(options)), input_(std::move(tflite)) {
  // choose_importer dereferences this pointer, so null is refused first.
  if (!std::get<1>(input_)) throw ValueError("no TFLite bytes given");
  check_options(options_);
  convert();
}

// input_ keeps its default, an empty string, which source_text reads as "the model given";
// convert() skips cleaning and choosing because importer_ is set.
Driver::Driver(std::unique_ptr<Importer> importer, DriverOptions options)
    : options_(std::move(options)), importer_(std::move(importer)) {
  if (!importer_) throw ValueError("no importer given");
  check_options(options_);
  convert();
}

Driver::Driver(DriverOptions options) : options_(std::move(options)) {}

void Driver::convert() {
  if (!importer_) {
    clean_input();
    check_input();
    importer_ = choose_importer();
    if (!importer_) {
      ValueError e{std::string(kNoImporter)};
      if (std::string note = input_note(); !note.empty()) e.add_note(std::move(note));
      throw e;
    }
  }
  if (chosen_)
    warn_options_unread(*chosen_, given_options(), [&](const OptionRow& row) { return given_object(row); });
  run_importer();
  if (chosen_)
    warn_after_import(*chosen_, given_options(), *graph_, orig_inputs_, importer_->defaulted_inputs(),
                      importer_->open_batch_inputs());
  imported();
  hand_over();
}

void Driver::clean_input() {
  if (auto* path = std::get_if<std::string>(&input_)) *path = clean_filename(*path);
}

std::unique_ptr<Importer> Driver::choose_importer() {
  if (auto* bytes = std::get_if<1>(&input_)) {
    chosen_ = importer_row(InputKind::TFLite);  // bytes are read as a TFLite model
    try {
      return tflite_importer(*bytes, options_);
    } catch (Error& e) {
      if (auto note = bytes_note(**bytes)) e.add_note(*note);
      throw;
    }
  }
  const std::string& path = std::get<std::string>(input_);
  NoRoutes none;
  ImporterRoutes& routes = routes_ ? *routes_ : none;
  const InputKind kind = select_input_kind(path, routes);
  const ImporterRow* row = importer_row(kind);
  // A kind without a table row leaves chosen_ null and makes convert() refuse with kNoImporter.
  if (!row) return nullptr;
  chosen_ = row;
  try {
    return row->make ? row->make(path, options_) : routes.route(kind, path, options_);
  } catch (Error& e) {
    if (auto note = path_note(kind, path)) e.add_note(*note);
    throw;
  }
}

std::string Driver::input_note() {
  if (auto* path = std::get_if<std::string>(&input_)) return unmatched_input_note(*path);
  return {};
}

std::string Driver::source_text() const {
  const auto* path = std::get_if<std::string>(&input_);
  if (path && path->empty()) return "the model given";
  return importer::source_text(path ? *path : std::string());
}

// Members receive the result only after every check has passed, so a failed import leaves graph_
// null. The importer is told the outcome either way: dropped() on both failure paths, kept() on
// success.
void Driver::run_importer() {
  // Every route ends the same way when an output cannot be computed: one error naming the output
  // and the operators that were not imported.
  importer::Recording recording;
  ImportResult r;
  try {
    r = importer_->run();
  } catch (...) {
    importer_->dropped();
    if (auto inputs = importer_->defaulted_inputs(); !inputs.empty()) {
      const auto& names = given_options().subgraph_names;
      // Only the first list of names counts. With defaulted inputs a and b and a first list of b
      // and c, only b has its declared shape looked up.
      const std::vector<std::string> cut = names.empty() ? std::vector<std::string>() : names[0];
      std::map<std::string, std::vector<int64_t>> declared;
      for (const auto& input : inputs)
        if (std::find(cut.begin(), cut.end(), input) != cut.end())
          if (auto shape = importer_->declared_shape(input)) declared.emplace(input, std::move(*shape));
      note_exception(default_shape_note(inputs, options_.default_shape, cut, declared));
    }
    throw;
  }
  try {
    // Must come first, as require_outputs dereferences the graph.
    if (!r.graph) throw ValueError("the importer gave no graph");
    // Whatever the route, a model that names no output computes nothing: refused, not converted to
    // an empty file.
    importer::require_model_outputs(r.outputs, source_text());
    require_outputs(*r.graph, r.outputs, &recording.record());
  } catch (...) {
    importer_->dropped();
    throw;
  }
  importer_->kept();
  graph_ = std::move(r.graph);
  orig_inputs_ = std::move(r.inputs);
  orig_outputs_ = std::move(r.outputs);
  budget_ = importer_->budget();
}

// Rethrows the exception in flight to learn its type and catches it by reference, so the note
// lands on the very object the caller's own `throw;` passes on. Outside a handler the rethrow
// would terminate the program.
void Driver::note_exception(const std::string& note) {
  try {
    throw;
  } catch (Error& e) {
    e.add_note(note);
  } catch (...) {
  }
}

void Driver::hand_over() {
  // Filled first because a budget the importer did not supply is sized from these tensors.
  populate_tensors(*graph_, *tensors_);
  if (!budget_) budget_ = ValueBudget::for_values(*tensors_);
  // The nodes the passes and the exporter add are charged, whatever the route.
  graph_->charge_nodes_to(budget_);
}

passes::PassContext Driver::pass_context(const passes::PassOptions& options) {
  return passes::PassContext{*graph_, *tensors_, orig_inputs_, orig_outputs_, relabeled_, options, budget_};
}

// The flag is set only after the last step: if a step throws, a later call starts again at the
// first step, on the graph as the failed run left it.
void Driver::optimize() {
  if (optimized_) return;
  optimize_network();
  optimized_ = true;
}

void Driver::optimize_network() {
  run_pipeline(pipeline_steps(), options_, [&](const PipelineStep& step) { run_step(step); });
}

void Driver::run_step(const PipelineStep& step) { run_pass(step.fn); }

bool Driver::run_pass(PassFn fn) {
  const passes::PassOptions options = pass_options(options_);
  passes::PassContext ctx = pass_context(options);
  return fn(ctx);
}

}  // namespace oxa::driver
