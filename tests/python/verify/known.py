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

A row of kind "pending" explains nothing either: it names a form an open issue says converts wrongly
today and that is being mended, so that the sample does not generate it while `make verify` still
reports its failures as new ones. Remove it with the mend.

UNREACHABLE lists, per translator table ("tflite", "onnx", "nnef", "mmdnn") and for the optimizer's
options ("options"), what no generated file can reach, with the reason; the coverage lines of
`make verify` (verify/coverage.py) leave them out of "never". Under "steps", the named steps
(lumeta_oxa._core.step_names()) that no conversion of a file can fire or decline, and under
"declines" those whose decline no conversion checked by value can see: the steps lines name them in
"never" with the reason, and the fixed-seed sample does not ask for them. Under "conditions", the
conditions of steps ("<table>:<name>/<condition>") that no file can make decide a try alone (the
conditions of a step listed under "steps" or "declines" follow their step): the conditions line
names them in "never" with the reason, and the sample does not ask for them. Under "codes", the
entries of the codes line (verify/coverage.py: a row of the converter's codes table seen moving, reading
or refusing codes quantised per channel with scales that differ) that no route reporting them can
show. UNDRAWN lists the conditions a file can make decide and the codes entries a route can show that
no generator draws (or reports) yet, each with the form to draw.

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
    kind: str = "wrong"            # "wrong": converts to wrong values or is refused; "steered", "pending": see above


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
    Form("nnef-clamp-sign-of-zero-divided", "nnef",
         "an NNEF clamp whose bounds hold 0 inside (e.g. clamp(x * relu(x), -0.5, 6.0)) read by a division "
         "later: the file has no clamp layer and spells the clamp with relu6, relu and subtractions, which give "
         "+0 for the document's -0 (a negative value times relu's +0), so a division by it gives the "
         "infinity of the other sign (nnef:30181:1134: x / (3 * clamp(...)) is -inf for a negative x, the "
         "document's +inf). Left open: the sign is lost at the spelling's first step, the hold of x to [-C, C] by "
         "relu6(x / 2^j) - relu6(-x / 2^j), which is +0 for either zero (max(-0, 0) is +0, docs/format.md), so no "
         "later layer can tell them apart, and a carrier of x's zero sign that infinities leave finite is not among "
         "the layers (x * 0 is NaN at an infinity); the last step alone could keep a -0 of its first operand m "
         "(m + u written as -((-m) - u), u = relu(a - m) >= +0). The exact min and max reductions keep -0 and could "
         "be taken where the clamp's zeros reach a divisor (a walk back over the document, as Textlift::feeds_output "
         "walks), but past batch 1 they lay the data out as rows and give NHWC where the README promises a clamp of "
         "constant bounds the document's order, which the generator cannot foresee when it draws the clamp (at "
         "batch 1 they keep the order: a mend there alone leaves this row for larger batches)", "new",
         lambda form: any(layer.get("kind") == "clamp" and any(
             later.get("kind") == "binary" and later.get("op") == "div" for later in form["layers"][k + 1:])
             for k, layer in enumerate(form.get("layers", []))), kinds=("mismatch",)),
    Form("nnef-zero-slope-prelu-of-minus-infinity", "nnef",
         "an NNEF prelu of zero slopes whose operand holds -inf (a log of a relu's 0 before it): the document's "
         "prelu is alpha * x there, 0 * -inf, which is NaN; prelu_to_relu_optimization makes it a relu, which "
         "gives 0 (nnef:30439:564). The pass keeps a float prelu where the sign of its zeros reaches a divisor, "
         "but not where its operand may be infinite, which no static look at the graph can rule out for a log "
         "(docs/usage.md says so under the prelu_relu key, which keeps the prelu). Left open: the document's prelu is "
         "select(x < 0, alpha * x, x), NaN at -inf for a zero slope; keeping every float prelu whose operand could "
         "be infinite keeps nearly all of them (a convolution's sum, an exp, a division or a product can overflow; "
         "only operands from bounded layers, relu6, sigmoid, tanh, a clamp of finite bounds, are finite for finite "
         "inputs, and inputs may hold infinities), so the fold would stop firing for right files",
         "new", lambda form: bool(layers(form, "prelu", zero=True)) and bool(layers(form, "unary", op="log")),
         kinds=("mismatch",), avoid=False),
    Form("onnx-ops-moved-output-cancels", "onnx_ops",
         "dequantised codes moved by two Transposes that cancel, the first also read by another node: the file "
         "cancels the pair, and the output is the DequantizeLinear's, which output_type gives as codes "
         "(<output>_lx_post_quant), where verify reads the output as moved by a link another node reads too "
         "(float); route_onnx_ops draws the codes moved by two operators that do not cancel", "new",
         lambda form: False, kind="steered"),
    Form("onnx-ops-pad-of-one-entry-read-per-axis", "onnx_ops",
         "codes quantised per axis, cropped along it to one entry and padded along it again by one Pad (negative "
         "and positive amounts of one axis), read by a DequantizeLinear per axis whose entry for the kept code is "
         "the one it was made with (route_onnx_ops' boundary_forms 'codes_padded', adds and one_entry): the pad "
         "carries the one kept entry forward as a quantisation for all its entries, and the reader's per-axis "
         "scales then need a re-reading of computed codes per channel, refused (\"reading computed codes with "
         "other scales per channel is not converted\"), where the same pad of two or more kept entries takes the "
         "reader's scales back through it and converts", "new",
         lambda form: bool(layers(form, "boundary_forms", drawn="codes_padded", adds=True, one_entry=True,
                                  read=lambda r: r in ("dequantised", "other"))), kinds=("refused",)),
    Form("onnx-schema-dequantised-output-also-read", "onnx_schema",
         "a DequantizeLinear of moved codes (an Unsqueeze) that is a graph output and that other nodes read too: "
         "under output_type int8 or uint8 that output stays float32 (the file dequantises before the move), where "
         "docs/usage.md gives the codes (onnx_schema:3:414). The dequantise is laid out in NHWC for the MaxPool, "
         "and the layout step's transpose back and the output's own both read it, so onnx_fold:dequantise_last "
         "declines (dequant_alone); giving the codes needs a dequantise of its own after the moved codes, which "
         "the ONNX clean-up, not knowing output_type, would add under \"none\" too. A mend that leaves \"none\" as it "
         "is lies in the pipeline's adjust_output_type (it runs only under another output_type): a float output "
         "that transposes or reshapes a dequantise's result, where the dequantise or a link is read otherwise, "
         "takes a copy of those moves acting on the codes (their quantisation carried by codes::carried_keys, as "
         "dequantise_last carries it), the readers keeping the float dequantise; today it keeps the output float "
         "(\"Maintaining as float\"). Not so simple: taken as it reads, that rule also gives codes for a model's "
         "Reshape or Transpose output of a DequantizeLinear that another node reads (d -> Reshape y, d -> Relu), "
         "which usage.md's output_type row and the harness (sources.onnx_dequantised: each read by the next alone) "
         "keep float; in the pipeline's graph the layout step's transpose (y, reading y_lx_held) and a model's "
         "move look alike. What tells them apart there: the node the output's name had (renamed <o>_lx_held, a "
         "rename no relabel records) is the one read otherwise, and the layout transpose carries its operand's "
         "quantisation (transpose_node copies it), a model's float move none; a mend needs that told to "
         "adjust_output_type (or the clean-up to mark the output), then the copy of the moves on the codes as "
         "dequantise_last makes it", "new",
         # (the DequantizeLinear itself the output: moves of its values that are outputs give the codes)
         lambda form: any(layer["kind"] == "DequantizeLinear" and layer["name"] in form["dequantised_outputs_read"]
                          for layer in form["layers"]), variants=("with:output_type",), kinds=("mismatch",)),
    Form("onnx-schema-integers-computed-then-read-as-codes-typed", "onnx_schema",
         "8-bit integers that an operator computing on them makes (a Mul of int8 inputs, a linear Resize of "
         "uint8 ones) and that moves carry to a DequantizeLinear later, with an input or output among them: "
         "under input_type or output_type the converter takes the input or output for plain integers and refuses "
         "(\"... holds uint8 values without a scale and zero point (plain integers)\"), where verify reads the "
         "DequantizeLinear's quantisation on them (onnx_schema:770123:284 input_type=uint8, 9631:829 "
         "output_type=float32); the default conversion of both is right. Which of the two the codes rule means "
         "for codes an operator computed is to settle: a refusal, never a wrong file", "new",
         lambda form: any(layer["kind"] in ("Add", "Sub", "Mul", "Div", "Resize", "Upsample") and layer.get("codes")
                          and layer.get("types", [None])[0] in ("int8", "uint8") for layer in form["layers"]),
         variants=("with:input_type", "with:output_type"), kinds=("refused",), avoid=False),
    Form("onnx-schema-given-join-of-made-codes-per-axis", "onnx_schema",
         "a Concat that a graph output gives, joining codes a QuantizeLinear makes with one scale and codes that "
         "enter, which their own DequantizeLinear reads per axis along the join's axis (made_codes_joined): the file's "
         "output declares the operands' entries along the join ([s, s, 0.0297, 0.0127]) where the README gives such a "
         "join the made codes' quantisation whatever the entering codes hold (onnx_schema:79:380, 61803:3442; values "
         "right either way: the codes rule's join carries each operand's entries when one holds entries along the "
         "join). Which side holds is to be settled", "new",
         lambda form: any(layer["kind"] == "Concat" and layer.get("entering_read_along_join") for layer in form["layers"]),
         kinds=("mismatch",), avoid=False),
    Form("onnx-schema-given-entering-codes-read-on-the-outputs-path", "onnx_schema",
         "8-bit codes that enter (a graph input), read with several quantisations, that a graph output gives "
         "through moves, one of their readers reading them on the output's path: the file's output declares that "
         "reader's scale and zero point (onnx_schema:70707:2120, :481: the Squeeze's or Flatten's DequantizeLinear), "
         "where the README's codes rule gives codes that enter their first reader's, nearest then by name (the "
         "other branch's); under output_type float32 such an output is dequantised with the input's first reader's "
         "while the default file declares it with the output's own reader's (onnx_schema:70707:281: an identity "
         "Transpose of the input that a QLinearMatMul reads, the input read directly by a DequantizeLinear at "
         "another scale: 1.25 off), so the two files read the same codes otherwise. The model gives only codes "
         "here (no real value of its own); which reading an output of entering codes stands for is to be settled "
         "between the codes rule and adjust_output_type", "new",
         lambda form: bool(form["inputs_read_otherwise"] and form["outputs_read_otherwise"]),
         kinds=("mismatch",), avoid=False),
    Form("onnx-schema-refusal-names-a-split-part", "onnx_schema",
         "codes a Split moves, read per channel otherwise than they hold (refused, as the README lists): the error "
         "names \"node 't10' (slice)\", a later result of the Split and the file's own operator, where the model's "
         "node is 't8' (Split) (onnx_schema:18:2685). Protolift::model_node_of now names a later result of a node of "
         "several by that node (its first output and op type), and codes.cc's messages take it; the case no longer "
         "draws this form, and no model made by hand reached a refusal at the slice yet (a per-tensor or "
         "per-channel reading of a Split's part is refused at the DequantizeLinear that reads it)", "new",
         lambda form: any(layer["kind"] == "Split" and layer.get("codes") for layer in form["layers"]) and
         any(layer.get("per_axis") is not None for layer in form["layers"]), kinds=("refused",)),
]

# Why a fold's budget never decides for a generated model.
BUDGET = ("a generated model is a few kilobytes: the conversion's budget (four times the model and 128 MiB, "
          "core/budget.h) holds every value a fold computes for it; tests/python/test_tflite_fold_budget.py, "
          "test_conversion_budget.py and tests/cpp check the folds it refuses")

# table -> name -> why no generated file reaches it
UNREACHABLE = {
    "nnef": {
        "softsign": "NNEF defines no softsign operation: the document reader refuses it as unknown (\"failed "
                    "to open ...: unknown operation 'softsign'\"), so only a plug-in or a direct call of "
                    "import_softsign reaches the translator",
    },
    "steps": {
        "tflite:make_graph_inputs": "makes the graph's inputs of nodes that are none yet; the importer enters every "
                                    "graph input as one, and makes each constant or operator result a cut names an "
                                    "input at once (before a reader could fold its values), so at the clean-up it "
                                    "finds every input made; it fires where a caller's find_subgraph cuts a "
                                    "finished graph (tests/python/test_flatlift.py)",
        "pipeline:relu6_optimization": "folds a relu whose one reader is an element-wise min with 6; no importer "
                                       "writes a min node (clips become relu6 or clip layers), so only a graph built "
                                       "directly reaches it (tests/cpp/test_passes.cc checks it by value)",
        "pipeline:rsqrt_eps_optimization": "moves an element-wise max guarding an rsqrt into its epsilon; no importer "
                                           "writes a max node, so only a graph built directly reaches it "
                                           "(tests/cpp/test_passes.cc checks it by value)",
        "pipeline:scale_zero_to_list": "makes arrays of scales and zero points held as plain numbers or lists; every "
                                       "importer holds them as arrays already, so only a plug-in's nodes reach it",
        "onnx_fold:transposed_input": "folds the transposes of one permutation that alone read a graph input without a "
                                      "planned layout into it; onnx:plan_layouts plans one for every input of an "
                                      "imported model (the model's, or a cut's) that onnx_fold:input_layout takes, the "
                                      "identity where nothing moves it, so only a graph built directly holds such an "
                                      "input (tests/python/test_protolift_passes.py checks it)",
    },
    # what no conversion checked by value can see decline (it fires where files reach it)
    "declines": {
        "tflite_fold:dilated_conv": "a convolution that reads a SPACE_TO_BATCH_ND result and does not fold with it "
                                    "is left out (the file has no layer for a batch made of blocks): a model whose "
                                    "outputs need it is refused, naming the reason (route_tflite draws each broken "
                                    "condition, DILATED_BROKEN, and holds the refusal)",
        "onnx_fold:constant_fold": "an arithmetic operator of two constants is computed at import unless it is an integer "
                                   "division of negative values or by zero, whose result then feeds what the file has "
                                   "no layer for (ONNX integers are shape computations): the conversion is refused; an "
                                   "ONNX constant holds real numbers (a model's quantisation is its QuantizeLinear and "
                                   "DequantizeLinear nodes), and a model of a few kilobytes never reaches the budget",
        "mmdnn:settle_output_aliases": "every alias output settles: the first alias of a node takes its name, the "
                                       "others (of one producer, of a graph input or of another output) become copies "
                                       "of it; the step declines only an alias whose producer is no node, which the "
                                       "import never leaves",
        "pipeline:conv_add_zero_bias": "every convolution without a bias gets a zero one of its output's channels: every "
                                       "importer declares a convolution's output shape, of four axes (the step declines "
                                       "one of none, channel_count: tests/cpp/test_passes.cc)",
        "pipeline:matmul_add_zero_bias": "every dense or linear layer without a bias gets a zero one of its output's "
                                         "units: every importer declares a product's output shape, of one axis or more "
                                         "(the step declines one of none, channel_count: tests/cpp/test_passes_layout.cc)",
        "pipeline:concat_n_split_optimization": "a concatenation of more than 16 inputs splits into groups: the importers "
                                                "join only inputs of one rank along an axis they have, refusing others at "
                                                "import, so neither axis_in_range nor same_rank fails for a file "
                                                "(tests/cpp/test_passes_layout.cc checks both)",
    },
    # "<table>:<name>/<condition>" -> why no file makes it decide a try alone (the conditions of a
    # step under "steps" or "declines" follow their step)
    "conditions": dict({
        "onnx_fold:dequantise_last/read_as_held":
            "the codes a DequantizeLinear reads hold the quantisation it reads them with from the import on: codes "
            "held otherwise are re-read into codes of the reader's quantisation first (or the reading is refused)",
        "tflite_fold:fused_activation_fold/known_activation":
            "every fused activation a TFLite file names reaches the fold as one it takes (relu, relu_n1_to_1, relu6, "
            "tanh): SIGN_BIT and codes the schema does not define are read as linear, with a warning",
        "pipeline:const_unary_binary_optimization/plain_node":
            "a node the pass folds carries quantisation parameters where an importer quantised it with its "
            "operands (a TFLite operator on codes; an ONNX one between DequantizeLinear and QuantizeLinear, which "
            "then reads the codes): its constant operands hold codes too, and constant_operands fails with it",
        "pipeline:shared_bias_split_optimization/quantised_operands":
            "a quantised bias is a quantised convolution's: the importers quantise a convolution's input, filter "
            "and bias together, so every reader of a shared quantised bias has the scales its copy needs",
        "pipeline:panel_shuffle_optimization/four_d":
            "every importer's convolution reads a 4-D filter: the importers refuse images and filters of other ranks",
        "pipeline:panel_shuffle_optimization/described":
            "every constant an importer or a pass makes declares the shape of the value it holds",
        "pipeline:conv_activation_folding_optimization/same_datatype":
            "an activation an importer writes computes in its operand's type: a TFLite activation and its operand "
            "share a type, and an ONNX one between a DequantizeLinear and a QuantizeLinear reads and writes the "
            "codes of the tensors around it",
        "pipeline:matmul_activation_folding_optimization/same_datatype":
            "an activation an importer writes computes in its operand's type (see the convolution's)",
        "pipeline:conv_padding_slice_optimization/per_tensor_output":
            "a convolution's output holds one scale in every importer: TFLite and ONNX quantise activations per "
            "tensor (their per-axis parameters are the weights')",
        "pipeline:to_tensor_quant/spread":
            "a filter's scales and zero points hold one entry, or one per output channel, in every importer",
        "pipeline:to_channel_quant/spread":
            "a filter's scales and zero points hold one entry, or one per output channel, in every importer",
        "pipeline:to_tensor_quant/bias_follows":
            "a quantised bias holds one scale, or one per output channel, in every importer",
        "pipeline:to_channel_quant/bias_follows":
            "a quantised bias holds one scale, or one per output channel, in every importer",
        "pipeline:quantize_dequant_ops_optimization/float_exp":
            "a DEQUANTIZE or DequantizeLinear gives float32 values, and an exp computes in its operand's type",
        "pipeline:linear_to_dense_optimization/constant_weights":
            "own_weights asks the weight to be a constant node (a computed weight fails both), and every constant "
            "weight of a linear layer is 2-D: TFLite's FULLY_CONNECTED and NNEF's linear refuse others at import, a "
            "product becomes a linear layer only of a B of two dimensions (pipeline:matmul_add_optimization), and "
            "docs/format.md gives an .oxa linear layer's B as [N, K]",
        "tflite:fold_padding/reads_as_input":
            "a PAD a CONV_2D reads as its filter is read through the transpose that lays the filter out "
            "(tflite:clean_filters, which comes first), and one it reads as a bias of another shape than [out] "
            "through the reshape to the file's 1-D bias (the translator's): the convolution reads a PAD itself only "
            "as its data or as a 1-D bias, whose PAD is no spatial one of four axes",
        "pipeline:matmul_add_optimization/float_bias":
            "a matmul node holds no bias of its own when the pass meets it: every importer writes a product's "
            "addition as a node after it (ONNX Gemm's C among them)",
        "pipeline:matmul_add_optimization/same_shape":
            "per_unit_addend holds only for an addend of no more axes than the product, every one but its last of "
            "extent 1 and its last of the product's units or 1: adding it broadcasts the product to no other shape "
            "(an open extent takes the conversion's batch or default_shape first), so same_shape fails only where "
            "per_unit_addend fails too",
        "pipeline:to_tensor_quant/channel_filter":
            "spread and bias_follows are evaluated only over the channel axis channel_filter finds (spread_over): a "
            "try where it fails leaves them unevaluated, and an unevaluated condition counts as not held",
        "onnx:clean_expand_mul_to_resize_quant/whole_factors":
            "repeated_shape is evaluated only for whole factors: a try where whole_factors fails leaves it "
            "unevaluated, and an unevaluated condition counts as not held",
        "onnx:clean_pad/same_quantisation":
            "a Pad moves codes (onnx/codes.cc): the import gives it the quantisation of the codes it reads, or has "
            "it read them through a re-reading of its own (quantised_reading), so that a pad always holds its "
            "input's quantisation; a Pad of real values holds none, as its input",
        "onnx:clean_pad/reads_as_input":
            "a Conv reads a Pad otherwise than as its data only as its filter (its bias is 1-D, which fails "
            "spatial_head and spatial_tail with it): the importer computes no Pad of initialisers, so the filter is "
            "computed and clean_filters refuses the conversion (\"convolution ... reads its filter ... as computed "
            "at run time; the filter must be a constant\")",
        "pipeline:matmul_batchnorm_folding_optimization/untransposed":
            "the pattern arises from MMdnn IR alone (ONNX and NNEF normalise the channels first, through the "
            "transposes of their layout), whose importer turns a constant right-hand side read transposed at "
            "import (mmdnn_fold:transposed_constant): a product still read so has a computed one, which "
            "float_weights refuses with it",
        "pipeline:conv_batchnorm_folding_optimization/float_filter":
            "a filter read by a convolution that a batch normalisation alone reads is a float constant, or fails "
            "other conditions with it: NNEF reads a variable of quantised codes as its real values (float32, as "
            "float16 and float64 ones) and refuses a conv whose filter holds integers at import; MMdnn IR's "
            "weights are real numbers; TFLite has no batch normalisation; an ONNX Conv whose weight is a "
            "DequantizeLinear of an initialiser reads a dequant node, no constant, whose channels and the "
            "normalisation's parameters the step then cannot check (channel_filter, float_parameters)",
        "pipeline:transpose_conv_rotation_optimization/two_axes":
            "every importer's transposed convolution reads a filter of four axes (and turn_differs, which asks for the "
            "turn, is not evaluated where it fails: tests/cpp/test_passes_layout.cc checks it)",
        "pipeline:matmul_batchnorm_folding_optimization/float_parameters":
            "the pattern arises from MMdnn IR alone (see untransposed), whose BatchNorm reads its parameters from "
            "the weight file: float constants of one entry per channel",
    }, **{step + "/within_budget": BUDGET for step in [
        "pipeline:const_unary_binary_optimization", "pipeline:shared_filter_split_optimization",
        "pipeline:shared_bias_split_optimization",
        "pipeline:matmul_batchnorm_folding_optimization", "pipeline:conv_mul_fold_optimization",
        "pipeline:conv_add_bias_optimization", "pipeline:conv_batchnorm_folding_optimization",
        "pipeline:panel_shuffle_optimization", "pipeline:batchnorm_removal_optimization",
        "pipeline:conv_padding_slice_optimization", "pipeline:matmul_add_optimization",
        "pipeline:linear_to_dense_optimization", "tflite_fold:constant_fold"]}),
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

# Entries of the codes line (verify/coverage.py codes_entries) that no route which says what its
# nodes did with codes (coverage.CODES_ROUTES: the ONNX schema route's forms) can show, with the reason.
# The ops the ONNX importer makes of no operator that takes 8-bit data: their schemas at the operator
# sets drawn (11 to 17) take float data alone, or (QLinear operators) declare the quantisation of
# each operand and read their data per tensor.
_FLOAT_ONLY = {
    "pow": "Pow (its schema's T holds no 8-bit type)", "exp": "Exp", "log": "Log", "tanh": "Tanh",
    "sigmoid": "Sigmoid and QLinearSigmoid (which reads its codes per tensor, as it declares)",
    "leaky_relu": "LeakyRelu and QLinearLeakyRelu (per tensor)", "softmax": "Softmax",
    "mean_reduce": "ReduceMean (its schema's T holds no 8-bit type)",
    "conv": "Conv, and QLinearConv, whose data it reads per tensor as it declares (its filter per channel is "
            "counted as constant/read)",
    "avg_pool": "AveragePool, GlobalAveragePool and their QLinear forms (per tensor)",
    "batch_normalization": "BatchNormalization", "matmul": "MatMul and QLinearMatMul (per tensor)",
    "linear": "Gemm", "swish": "the TFLite hard swish that ONNX models of TFLite origin name (float data)",
    "relu6": "a Clip of bounds 0 and 6: of float data, or of codes whose entries all hold one quantisation "
             "(onnx:clean_clip_to_relu6 leaves a clip of codes quantised per channel with scales that differ a "
             "clip, which moves them)",
}
_NOT_ONNX = ["sqr", "sqrt", "rsqrt", "abs", "neg", "sin", "cos", "elu", "prelu", "add_n", "sum_reduce", "max_reduce",
             "min_reduce", "prod_reduce", "transpose_conv", "dense", "cudnn_gru", "floor", "l2_normalization",
             "space_to_batch", "min", "max", "softsign", "sample", "separable_conv", "separable_deconv"]
UNREACHABLE["codes"] = dict(
    {"%s/refused" % op: "the ONNX importer makes this op of %s alone, which no codes quantised per channel with scales "
                          "that differ reach" % what
     for op, what in _FLOAT_ONLY.items()},
    **{"%s/refused" % op: "no ONNX operator the importer translates becomes this op (the TFLite, NNEF and MMdnn "
                          "importers make it, whose quantised operators compute on the real values their codes "
                          "stand for: no refusal is theirs to make)" for op in _NOT_ONNX},
    **{"variable/read": "a variable is NNEF's (its quantised codes come in as their real values) or the exporter's "
                        "copy target: no ONNX model makes one",
       "copy/same/forward": "the exporter makes a copy (of an output into a copy target) after every pass and "
                            "codes rule has run",
       "copy/same/backward": "the exporter makes a copy (of an output into a copy target) after every pass and "
                             "codes rule has run"})

# step -> (the routes whose forms alone make it decline, why): its declines and its conditions must
# show where one of those routes runs (verify/coverage.py, in_reach), its firing wherever its
# importer's routes run.
REACHED_ONLY_BY = {
    "onnx:clean_clip_to_relu6": (("onnx_schema",), "a Clip whose bounds are not 0 and 6 stays a clip, which the file "
                                 "has no layer for: a model whose outputs need it is refused, and only the ONNX schema "
                                 "route draws one that no output needs (which the clean-up meets before the unneeded "
                                 "nodes go)"),
}

# What a file can make decide and no generator draws yet: "conditions" -> condition -> the form a
# generator must draw. The conditions line names them in "never" ("undrawn: ..."), and the sample
# does not ask for them; remove a row when a route draws its form.
UNDRAWN = {
    # codes entry -> the form to draw
    "codes": dict({"%s/%s/%s" % (op, axes, way): "codes quantised per axis with scales that differ carried %s through a "
                                                  "TFLite %s (route_tflite draws such operands; its forms do not say yet "
                                                  "what their nodes did with codes: a codes_rows list in its form makes it "
                                                  "count)" % (way, what)
                   for op, axes, what in [("stack", "stack", "PACK"), ("unstack", "unstack", "UNPACK")]
                   for way in ("forward", "backward")},
                  **{"idn/same/%s" % way: "codes quantised per axis with scales that differ through an MMdnn IR "
                                          "identity (its importer's idn); the MMdnn route's weights are real values "
                                          "and its forms report no codes_rows" for way in ("forward", "backward")}),
    "conditions": {
        "onnx:clean_clip_to_relu6/upper_six_or_open":
            "an ONNX Clip of the lower bound 0 and an upper bound neither 6 nor open, of real values or of codes, that "
            "no output needs (onnx_schema draws such bounds seldom; the Clip of bounds 0 and open that decided the "
            "condition before is a relu since Clip from 0 up converts, so it fires)",
        "pipeline:matmul_activation_folding_optimization/no_activation":
            "an .oxa file whose dense layer holds an activation, read by an activation layer alone (verify reads "
            ".oxa files in its round trip alone, uncounted; an importer's product meets the pass without one: "
            "TFLite writes a FULLY_CONNECTED's fused activation as a node of its own, tflite:expand_activations, "
            "which the pass folds, and it tries each product once)",
        "pipeline:fold_padding_optimization/reads_as_input":
            "an NNEF or MMdnn pad read as a convolution's filter (TFLite's are read through a transpose or a "
            "reshape, see tflite:fold_padding/reads_as_input, and an ONNX computed weight is refused)",
        "pipeline:matmul_add_optimization/float_addend":
            "a float MatMul read by an Add of an integer or quantised constant alone (not an ONNX form: Add takes "
            "operands of one type, and a DequantizeLinear of an initialiser stays a dequantise, which the pass takes "
            "for no constant; nor an NNEF one: a variable under a graph.quant entry comes in as its real values)",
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
        if f.kind != "pending" and _variant_in(variant, f.variants) and (not f.kinds or kind in f.kinds):
            return f
    return None


def avoided(case):
    return any(f.avoid for f in forms_of(case))
