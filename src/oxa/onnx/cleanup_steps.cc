// The clean-up table of the ONNX importer: its fourteen steps in the order clean_graph runs them,
// each under the name by which a test or a caller runs it alone.
#include <array>

#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/steps.h"

namespace oxa::protolift {

namespace {

// Order matters: clean_params widens a pool's windows only where its format is already "nhwc", so
// the layout must be settled by then. That step must also run just once, since each run adds an
// entry at both ends: a size of [2, 2] becomes [1, 2, 2, 1], and a second run would make it six
// entries.
constexpr std::array<importer::CleanupStep<Cleanup>, 14> kSteps{{
    {"plan_layouts", plan_layouts},
    {"back_propagate_format", back_propagate_format},
    {"clean_pad", clean_pad},
    {"clean_clip_to_relu6", clean_clip_to_relu6},
    {"clean_expand_mul_to_resize_quant", clean_expand_mul_to_resize_quant},
    {"clean_nchw_to_nhwc", clean_nchw_to_nhwc},
    {"clean_transpose", clean_transpose},
    {"clean_filters", clean_filters},
    {"clean_reduce_ops", clean_reduce_ops},
    {"clean_params", clean_params},
    {"clean_constants", clean_constants},
    {"clean_quant_dequant", clean_quant_dequant},
    {"find_subgraph_inputs", find_subgraph_inputs},
    {"prune_graph", prune_graph},
}};
// A mismatch stops the build, so change the table and that list together.
static_assert(steps::lists_table(kSteps, "onnx"), "the clean-up's steps are the named steps of rewrite/steps.h");

}  // namespace

// The span views static storage, so it stays valid after the call.
std::span<const importer::CleanupStep<Cleanup>> cleanup_steps() { return kSteps; }

// graph_, import_graph_ and budget_ are dereferenced here, so all three must be set before a
// Cleanup is built.
Cleanup::Cleanup(Protolift& pl)
    : importer::CleanupScope(*pl.graph_, pl.output_names_, &pl.input_names_, &pl.trim_input_names_),
      onnx_graph(pl.onnx_graph()),
      skeleton(*pl.import_graph_),
      input_format(pl.input_format_),
      trim_input_names(pl.trim_input_names_),
      trim_output_names(pl.trim_output_names_),
      input_names(pl.input_names_),
      io_layouts(pl.io_layouts_),
      budget(*pl.budget_),
      names(pl.names_),
      input_names_(pl.input_names_),
      io_layouts_(pl.io_layouts_),
      former_names_(pl.former_names_) {}

void Protolift::clean_graph() {
  Cleanup ctx(*this);
  importer::run_cleanup(cleanup_steps(), ctx);
}

// Each call builds a fresh context, so whatever an earlier call kept only in its own context is
// gone.
void Protolift::run_cleanup_step(std::string_view name) {
  Cleanup ctx(*this);
  importer::run_cleanup_step(cleanup_steps(), name, ctx);
}

}  // namespace oxa::protolift
