"""Generated models, converted and checked by value against references that are not this project.

Each route generates small models of its source format from a table of layer kinds, with random
attributes, and computes what the source means with an outside reference:

    onnx      torch modules exported by torch.onnx.export (opsets 11, 13, 17; onnx_input_format
              "none" and "nchw"), compared with torch
    onnx_ops  ONNX graphs written with onnx.helper: QDQ models and operators whose meaning depends
              on the opset, compared with a numpy reading of the operators
    onnx_schema  ONNX graphs composed of one strategy per operator, each drawn over its schema
              (element types from its type constraints, 8-bit codes among them; each tensor's
              quantisation drawn on its own; a cut among all tensors), compared with a numpy
              reading of the ONNX definition within the bounds it carries (verify/onnx_schema)
    tflite    TFLite models from tflite_builder (float, int8, uint8, int16, hybrid, float16
              weights), compared with Arm NN's reference backend (armnn_run) or the numpy reading
              of TFLite's kernels (tflite_ref), each layer judged on its own
    nnef      NNEF documents and tensor files, compared with an NCHW numpy computation
    mmdnn     MMdnn IR graphs and weight files, compared with an NHWC numpy computation

Every model converts through the whole pipeline as the driver runs it, with every pass on, with
each skip key of the pipeline set in turn and a drawn set of several at once, with the options
that change the written file where the route's source takes them, each alone and a drawn set of
two to four at once (core.variants: quant_channel against the source with its filters re-rounded
as docs/usage.md says (verify/requantised.py), input_type and output_type (on float models too:
a float input fed on the 8-bit grid, Case.coded, or taking the codes of the quantise that reads
it), activation_datatype, transpose_conv_filter_datatype, panel_shuffle, subgraph_names against the
reference's value of the cut tensors or, for a cut inside a folded pattern, the error it must
end in, default_shape), and (when the file holds only layers the .oxa importer reads) through an
.oxa -> .oxa round trip (and the file of panel_shuffle alone, its filters in panels, read again
with panel_shuffle; and a file whose layers hold several equal zero points read again with one
zero point shared by all their scales, core.shared_zero; and the file altered at one place,
verify/oxa_forms.py: an equivalent spelling checked by value, or a hostile form held refused to its
exact error and notes); every resulting file is held to the format's invariants (core.invariants:
input layers listed as inputs, operands that broadcast to their layer's shape, scales that fit
their axis), also where no reference judges it, and runs in tests/python/oxa_eval.py, which computes
what docs/format.md says the file means, fed and read in the datatypes docs/usage.md gives it, and
each output is compared at the exact shape docs/usage.md gives it; each input and output must declare
the datatype, scale and zero point docs/usage.md gives it (core.declared_input, core.declared_fault:
every element's, through its layout), and the model converted again with its nodes in another valid
order must give one file (core.one_file). The generators draw every
optional attribute left out as well as given, square images beside others, and each pattern the
converter folds or fuses whole and with one of its conditions broken (a pattern drawn whole, where
its generator lists the step in the form's "fires", fails its model when that step does not fire:
core.expected_steps; the values alone do not tell a declined fold from a made one), each operand's provenance
(computed, constant, a graph input of codes, a cut input, shared with a reader configured
otherwise, a node's second result), the forms the README lists as refused (held to their errors),
batches above 1, checked inputs wider than calibration saw, and a default_shape that contradicts the
declared input. Beside each model of the tflite, onnx_ops, nnef and mmdnn routes refusal probes
(the route's `probe`, runner.probe_failures; runner.PROBES of them, a refusal takes milliseconds)
convert small models of forms the converter must refuse, each held to its error: the probes walk
the route's refused forms, their choices swept evenly over a run's models (core.Sweep), so that
each refusal is checked many times in a run rather than in the few models whose own draws reach
it; a probe's failure is its model's, never a known one. A model is identified by (route, seed,
index) and regenerated from it alone, its probes with it.

A run ends with what its models reached (verify/coverage.py): per translator table of the
importers, the translators the generated source files use, the optimizer's options the
conversions set, and the named steps (lumeta_oxa._core.step_names()) the conversions checked by
value fired and declined, and the conditions of those steps they saw decide a try alone. With
--mutants each converted file is also altered as a converter fault would alter it
(verify/mutants.py), and the count of mutants the check catches is printed per route.

    python -m verify --n 200 --seed 1            # (PYTHONPATH=build/python:tests/python)
    python -m verify --case onnx:1:17 --out dir   # one model, written to dir with its references
    python -m verify --n 1000 --seed 2 --mutants  # and the mutants of every converted file

Forms that are known to convert wrongly today are listed in verify/known.py; the fixed-seed sample
of `make test` avoids them, `make verify` reports them apart from new failures.
"""
