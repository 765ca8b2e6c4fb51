"""Forms that convert to wrong values (or are refused) today, each described by what it is.

The fixed-seed sample of `make test` never generates a form marked `avoid` (it draws again from the
same generator) and tolerates the failures any form explains; `make verify` generates everything
and reports these failures apart from new ones. Remove a row when its fault is mended: the sample
then generates the form again and holds the converter to it.

A row explains a failure of a generated model when its route matches, `matches(form)` holds for the
model's form (verify/route_*.py say what a form holds), and the failing variant and kind are among
`variants` and `kinds` (empty: any). A variant is named by its name, by a prefix ending in ":"
("skip:"), or by "with:" and an option, which names every variant that sets that option, alone or
among others ("with:subgraph_names": "subgraph_names", "panel_shuffle=any+subgraph_names").

A row of kind "steered" explains nothing: it records a form a generator avoids on purpose (a
reference that computes it otherwise, a tolerance it would pass), with the reason, so that what is
left unchecked is written down in one place. Its `matches`, when given, tells the form apart.

UNREACHABLE lists, per translator table ("tflite", "onnx", "nnef", "mmdnn") and for the optimizer's
options ("options"), what no generated file can reach, with the reason; the coverage lines of
`make verify` (verify/coverage.py) leave them out of "never". Under "steps", the named steps
(lumeta_oxa._core.step_names()) that no conversion of a file can fire or decline, and under
"declines" those whose decline no conversion checked by value can see: the steps lines name them in
"never" with the reason, and the fixed-seed sample does not ask for them.

KNOWN_TESTS lists existing tests that fail because tests/python/oxa_eval.py now follows
docs/format.md where the converter does not; conftest.py marks them xfail (not strict).
"""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Form:
    id: str
    route: str
    what: str
    issue: str                     # the issue that names the fault, or "new"
    matches: object                # form -> bool
    variants: tuple = ()           # variant names, prefixes ("skip:") or options ("with:"); empty: every variant
    kinds: tuple = ()              # failure kinds; empty: every kind
    avoid: bool = True             # the sample does not generate it
    kind: str = "wrong"            # "wrong": converts to wrong values or is refused; "steered": see above


def layers(form, kind=None, **attrs):
    """The layers of a form of that kind whose attributes have the given values (a callable value
    is a test)."""
    out = []
    for layer in form.get("layers", []):
        if kind is not None and layer.get("kind") != kind:
            continue
        if all(v(layer.get(k)) if callable(v) else layer.get(k) == v for k, v in attrs.items()):
            out.append(layer)
    return out


FORMS = [
    # Every form the harness found converting to wrong values has been mended; a new one is
    # described here until it is.
    Form("mmdnn-gru-unevaluated", "mmdnn",
         "a cuDNN GRU converts to a gru layer, which the test evaluator does not compute (docs/format.md "
         "§5.26): the model is converted under every variant, its values are not checked", "56",
         lambda form: bool(layers(form, "gru")), kinds=("invalid",), avoid=False),

    # Codes of every provenance moved before they are read (route_onnx_ops.codes_moved).
    Form("onnx-input-codes-moved", "onnx_ops",
         "8-bit codes that enter as a graph input, moved by Slice, Split, Concat, Pad, Expand, MaxPool, Resize or "
         "Relu before their DequantizeLinear, read by a QLinearConv after any move, or read per channel after a "
         "Reshape, Flatten, Squeeze or Unsqueeze: the input layer carries no scale or zero point, so the codes are "
         "read as real values", "70",
         lambda form: bool(layers(form, "codes_moved", source="input", move=lambda m: m in (
             "slice", "split", "concat", "pad", "expand", "max_pool", "resize", "relu"))) or
         bool(layers(form, "codes_moved", source="input", reader="qlinear_conv")) or
         bool(layers(form, "codes_moved", source="input", reader="channel", same_shape=lambda same: not same,
                     move=lambda m: m in ("reshape", "flatten", "squeeze", "unsqueeze")))),
    Form("onnx-cut-codes-moved", "onnx_ops",
         "a subgraph_names cut at 8-bit codes that Slice, Split, Concat, Pad, Expand, MaxPool, Resize or Relu "
         "moves: the cut input takes no scale or zero point from its readers", "70",
         lambda form: bool(layers(form, "codes_moved", source="cut", move=lambda m: m in (
             "slice", "split", "concat", "pad", "expand", "max_pool", "resize", "relu"))),
         variants=("with:subgraph_names",)),
    Form("onnx-pooled-codes-reread", "onnx_ops",
         "codes moved by MaxPool or Resize, then read with other parameters than they were made with (another "
         "scale, per channel, a QLinearConv's): the layer re-scales real values where ONNX passes the codes on",
         "70", lambda form: bool(layers(form, "codes_moved", source=lambda s: s != "input", move=lambda m: m in (
             "max_pool", "resize"), reader=lambda r: r != "same"))),
    Form("onnx-relu-of-codes", "onnx_ops",
         "Relu of 8-bit codes (from operator set 14) is computed on real values, max(c, z), where ONNX gives "
         "max(c, 0) on the codes", "70",
         lambda form: bool(layers(form, "codes_moved", move="relu")) and
         not layers(form, "codes_moved", dtype="int8", zero=0)),
    Form("onnx-channel-codes-reshaped", "onnx_ops",
         "codes quantised per channel, flattened or reshaped: as an output where no axis holds the channels, the "
         "file keeps the scales on an axis of another extent (invalid); read per channel on the axis that holds "
         "them now, the reading is refused as one of other scales (the axis is not moved)", "70",
         lambda form: bool(layers(form, "codes_moved", per_channel=True, reader=lambda r: r in ("output", "channel"),
                                  move=lambda m: m in ("flatten", "reshape")))),
    Form("onnx-output-type-behind-layout-transpose", "onnx_ops",
         "under onnx_input_format 'nchw', codes moved by an operator that keeps the model's order (Identity, "
         "Reshape ...) and dequantised as a graph output: the file writes the dequantise before the layout's "
         "transpose, so output_type int8 or uint8 gives float32 data", "new",
         lambda form: form.get("input_format") == "nchw" and bool(layers(form, "codes_moved")),
         variants=("with:output_type",), kinds=("mismatch",)),
    Form("tflite-concatenation-of-quantised-constants", "tflite",
         "a quantised CONCATENATION whose operands are all constants (or QUANTIZE of float constants) with other "
         "scales or zero points than its result is folded by joining the stored codes under the result's "
         "parameters", "70",
         lambda form: bool(layers(form, "constant_operands", op="concatenation", quantised=True))),
    Form("tflite-reported-beside-dilated-conv", "tflite",
         "a model with an operator the importer only reports, which no output needs, and a SPACE_TO_BATCH_ND, "
         "convolution and BATCH_TO_SPACE_ND that the importer folds into a dilated convolution: refused \"The "
         "output 't12' has no node in the imported graph (its operator was not imported)\" (tflite:906:104)",
         "new", lambda form: bool(layers(form, "reported", needed=False)) and bool(layers(form, "dilated_conv")),
         kinds=("refused",)),
    Form("nnef-filter-of-two-groupings", "nnef",
         "one filter variable read by a plain convolution and by a grouped one is laid out once, for its first "
         "reader, though the layout depends on the groups", "70",
         lambda form: bool(layers(form, regrouped=True))),
    Form("mmdnn-identityn-results", "mmdnn",
         "IdentityN of several operands: every result n:k reads operand 0", "70",
         lambda form: bool(layers(form, "passthrough", results=2))),
    Form("mmdnn-argmax-result-read", "mmdnn",
         "MaxPoolWithArgmax whose argmax result is read: the reader gets the pooled values, where the conversion "
         "must be refused naming the result", "70", lambda form: bool(layers(form, "max_pool_argmax", argmax_read=True))),
    Form("mmdnn-identity-after-reader", "mmdnn",
         "an Identity listed after the node that reads it: the Identity's producer is taken off the outputs in "
         "place of the Identity, which becomes an extra output", "70",
         lambda form: bool(layers(form, "passthrough", late=True))),
    Form("mmdnn-identity-outputs-of-one-producer", "mmdnn",
         "two or three Identity outputs of one producer (side by side or forked): refused \"The output ... has no "
         "node in the imported graph\"", "70",
         lambda form: str(form.get("noop_reader")).startswith("identity outputs")),
    Form("onnx-open-batch-derived-shapes", "onnx_ops",
         "graph inputs that leave their batch open (the file takes batch 1): a shape computed from the open batch "
         "is written as batch 1 where the layer computes another (a Concat along the batch: [1, 6] for [2, 6]; "
         "Flatten at axis 2: a reshape to [1, 12] of 24 values), a Squeeze of the batch keeps it ([1, 4] for [4]), "
         "and a Slice along the batch is refused as of unknown extent", "new",
         lambda form: bool(form.get("open_batch")) and bool(
             {"Concat", "QLinearConcat", "Flatten", "Reshape", "Slice", "Split", "Squeeze"} & set(form.get("ops", []))),
         kinds=("invalid", "refused", "io")),
    Form("onnx-refusal-names-made-up-filter", "onnx_ops",
         "under onnx_input_format 'nchw' the refusal of a convolution whose filter is computed at run time names "
         "the made-up 'w_lx_model_order' where the model's tensor is 'w'", "70",
         lambda form: form.get("refused") == "computed_filter" and form.get("input_format") == "nchw",
         kinds=("refused",)),

]

# table -> name -> why no generated file reaches it
UNREACHABLE = {
    "mmdnn": {
        "CudnnRNN": "written as a gru layer, whose computation docs/format.md does not define beyond its "
                    "operands: tests/python/oxa_eval.py cannot run the file, so none is checked by value",
    },
    "nnef": {
        "softsign": "NNEF defines no softsign operation: the document reader refuses it as unknown (\"failed "
                    "to open ...: unknown operation 'softsign'\"), so only a plug-in or a direct call of "
                    "import_softsign reaches the translator",
    },
    "steps": {
        "pipeline:relu6_optimization": "folds a relu whose one reader is an element-wise min with 6; no importer "
                                       "writes a min node (clips become relu6 or clip layers), so only a graph built "
                                       "directly reaches it (tests/cpp/test_passes.cc checks it by value)",
        "pipeline:rsqrt_eps_optimization": "moves an element-wise max guarding an rsqrt into its epsilon; no importer "
                                           "writes a max node, so only a graph built directly reaches it "
                                           "(tests/cpp/test_passes.cc checks it by value)",
        "pipeline:scale_zero_to_list": "makes arrays of scales and zero points held as plain numbers or lists; every "
                                       "importer holds them as arrays already, so only a plug-in's nodes reach it",
        "tflite:make_graph_inputs": "the driver's cut makes each cut input an external while it imports; the step "
                                    "changes a graph only when a caller cuts the finished graph (Flatlift.find_subgraph)",
    },
    # what no conversion checked by value can see decline (it fires where files reach it)
    "declines": {
        "pipeline:shared_filter_split_optimization": "a filter that several convolutions read declines where it is "
                                                     "no constant or something else reads it too; every importer "
                                                     "gives the convolutions a copy of a filter another node reads "
                                                     "(their own layout of it) and keeps only constant filters, so "
                                                     "the pass meets filters convolutions alone read "
                                                     "(tests/cpp/test_passes.cc checks the refusals on graphs built "
                                                     "directly)",
        "onnx:clean_clip_to_relu6": "a Clip whose bounds are not 0 and 6 stays a clip, which the file has no layer "
                                    "for: the conversion is refused (and an operator no output needs is not imported)",
        "mmdnn:settle_output_aliases": "an alias output's producer is read by the alias, so it is no graph output of "
                                       "its own: the refusal to rename an output cannot arise from an IR graph",
    },
    "options": {
        "quantize": "quantises while TensorFlow converts a Keras, SavedModel or frozen graph to TFLite; "
                    "no verify route reads those formats (TensorFlow is not installed)",
        "samples": "calibration samples of `quantize`",
        "num_samples": "the count of calibration samples of `quantize`",
        "quant_norm": "scales the calibration samples of `quantize`",
        "user_ops": "plug-in modules bring translators of their own: the file means what the plug-in "
                    "writes, not what the converter does",
    },
}

# table -> translators that refuse every form they are given (the file has no layer that computes
# them): a model drawing one is checked by its refusal, which must name the reason, and counts as
# drawing it when it is refused so.
REFUSING = {
    "tflite": {"SIN": "the file has no sine layer", "COS": "the file has no cosine layer",
               "L2_NORMALIZATION": "the file has no layer for l2_normalization, which the translator makes"},
    "nnef": {"sample": "the file has no layer that samples by an index tensor",
             "separable_deconv": "the file has no separable transpose convolution"},
    "mmdnn": {"Sin": "the file has no sine layer", "Cos": "the file has no cosine layer"},
}

KNOWN_TESTS = {
    # test id (the end of pytest's node id) -> the issue and what fails
}


def _matches(form, case):
    try:
        return form.matches(case.form)
    except (KeyError, TypeError, IndexError):   # a form the row does not describe
        return False


def forms_of(case):
    return [f for f in FORMS if f.kind != "steered" and f.route == case.route and _matches(f, case)]


def _sets(variant, option):
    """Whether a variant sets `option` (the skip variants set skip_optimizations alone)."""
    return not variant.startswith("skip:") and \
        any(part == option or part.startswith(option + "=") for part in variant.split("+"))


def _variant_in(variant, variants):
    return not variants or any(variant == v or (v.endswith(":") and variant.startswith(v)) or
                               (v.startswith("with:") and _sets(variant, v[len("with:"):])) for v in variants)


def explains(case, variant, kind):
    """The first known form that explains this failure of the case, or None."""
    for f in forms_of(case):
        if _variant_in(variant, f.variants) and (not f.kinds or kind in f.kinds):
            return f
    return None


def avoided(case):
    return any(f.avoid for f in forms_of(case))
