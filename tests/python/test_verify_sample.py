"""A fixed-seed sample of generated models (tests/python/verify), converted under every pipeline
variant and option draw and checked by value against torch, Arm NN and numpy readings of their
sources; the translators and options the sample reaches; and the harness's own parts: the
comparison, the feeding and reading rules of input_type and output_type, the refusal-pattern
guard, the coverage reader and the mutants.

The sample draws no form that verify/known.py lists as converting wrongly today, and tolerates the
failures of a variant that a listed form explains. `make verify N=... SEED=...` runs as many models
as asked, known forms included, and writes every failing model to a folder."""

import argparse
import collections
import re

import numpy as np
import pytest

import armnn_run
import oxa_eval
import tflite_ref
from lumeta_oxa.tflite import Model as tflite_model
from verify import core, coverage, known, mutants, runner, sources
from verify.__main__ import plan_for

# (one xdist worker converts the sample for all of its tests: Makefile, --dist loadgroup)
pytestmark = pytest.mark.xdist_group("verify_sample")

SEED = 20240
PER_ROUTE = 80
# Routes whose share of the sample is another (the ONNX schema route: its pinned models and a share
# that keeps the sample within its time).
SHARE = {"onnx_schema": 40}
# Models of the seed beyond the first PER_ROUTE, drawn for what the first ones leave out: an int8
# transpose convolution (transpose_conv_filter_datatype) and a MEAN in a model that converts (the
# first ones draw it only beside a space-to-batch pattern the converter refuses); then, for each
# step firing or declining and each condition deciding that the others leave out, a model that
# does (`python -m verify --sample --seed 20240 --n 10000 --firsts` names the first model each
# condition decides in; one that covers several is taken where there is one).
EXTRA = [("tflite", SEED, 108), ("tflite", SEED, 86)] + [
    ("onnx_ops", SEED, 912), ("onnx_ops", SEED, 641), ("onnx_ops", SEED, 93), ("onnx_ops", SEED, 2689),
    ("onnx_ops", SEED, 158), ("onnx_ops", SEED, 1227), ("onnx_ops", SEED, 275), ("onnx_ops", SEED, 3567),
    ("onnx_ops", SEED, 876), ("onnx_ops", SEED, 2794), ("onnx_ops", SEED, 5547), ("onnx_ops", SEED, 1159),
    ("onnx_ops", SEED, 1131), ("onnx_ops", SEED, 1458), ("onnx_ops", SEED, 502), ("tflite", SEED, 83),
    ("tflite", SEED, 85), ("tflite", SEED, 130), ("tflite", SEED, 144), ("tflite", SEED, 169),
    ("tflite", SEED, 175), ("tflite", SEED, 177), ("tflite", SEED, 191), ("tflite", SEED, 462),
    ("tflite", SEED, 492), ("tflite", SEED, 716), ("tflite", SEED, 717), ("tflite", SEED, 848),
    ("nnef", SEED, 127), ("nnef", SEED, 225), ("nnef", SEED, 991), ("mmdnn", SEED, 100),
    ("mmdnn", SEED, 729), ("onnx_ops", SEED, 192), ("onnx_ops", SEED, 136), ("tflite", SEED, 499)]
EXTRA += [("tflite", SEED, 94), ("tflite", SEED, 228), ("tflite", SEED, 141), ("tflite", SEED, 218),
          ("tflite", SEED, 194), ("tflite", SEED, 162), ("tflite", SEED, 167)]  # tflite forms: a file without
# tensors whose operator reads index 0 (94), a RESIZE of rank 2 (228), refused; a QUANTIZE of float16 carrying
# parameters (141); a product whose zero point lies below its type under a coarser RELU (218); a constant
# declared a scalar over several elements (194) and a SQUEEZE it cannot take (162), refused; a float_io
# model of a DEQUANTIZE island whose EXP another operator reads too, which the pass leaves (167: it holds a condition a
# sample model that now draws a file form held)
EXTRA += [("mmdnn", SEED, i) for i in (117, 121, 126, 141, 145, 213, 217, 222, 237, 246, 270, 294, 318, 333, 385, 446,
                                        597, 606, 625, 630, 782, 889, 907, 1454)]  # mmdnn forms of the fault slot,
# refused: a weight file of a byte order that is no string (117), lacking a Conv's weights (121), of array data of
# another byte count (213), of an object array of another count (217), of bytes outside Latin-1 (222), of a layer
# entry of no dictionary (237), naming an array by no string (246), holding a tuple (385), no NumPy file nor pickle
# (625), of an array reconstructed from no ndarray (630); a packed Const of another byte count (126) or of none
# (270), a Slice of another size count (141), a cycle (145), an ExpandDims given one operand (294), operations no
# translator takes (333), a Conv dilated past its data (597), producers nesting deeper than the import goes (606), a
# FullyConnected over more features than 64 bits count (889); GRU models of more features than a GRU takes (446), a
# blob of a count no units give (782) or too few values (1454), refused; by value: a chain of 1000 nodes each listed
# before the one it reads (318), a Fill of dims a Sub computes (907)
EXTRA += [("onnx_ops", SEED, 864), ("onnx_ops", SEED, 1407), ("onnx_ops", SEED, 388), ("onnx_ops", SEED, 360),
          ("onnx_ops", SEED, 107), ("onnx_ops", SEED, 416), ("onnx_ops", SEED, 404)]  # onnx_ops forms of meet_forms
# and misfit_forms: input codes joined along their reader's scales with constant codes, one of extent 0 (864) and at
# an offset (1407); computed codes held per axis with other scales than the reader's, refused (388); a QLinearMatMul
# of inner extents that differ, refused (360); a MatMul of 5-D and 4-D operands that broadcast (107); a Split of parts
# that do not fit (416) and a Conv of a kernel_shape other than its filter's window (404), refused
EXTRA += [("mmdnn", SEED, 125), ("mmdnn", SEED, 282), ("mmdnn", SEED, 127), ("mmdnn", SEED, 262)]  # mmdnn forms:
# weight files whose pickle is respelt by other opcodes, its memo at indices far apart (125) and in frames of
# protocol 5 (282), and one holding UNICODE, refused (127); an Unpack of its count left out, refused (262)
EXTRA += [("mmdnn", SEED, 157), ("mmdnn", SEED, 134), ("mmdnn", SEED, 120), ("mmdnn", SEED, 167)]  # mmdnn forms: a
# .npy header of version 2 spelt without blanks (157) and one without the colon after 'descr', refused (134); a
# Shape of an input declaring an extent past int32, refused (120), and one of int32's largest beside an extent of 0,
# whose input of no elements is refused (167)
EXTRA += [("tflite", SEED, 2223)]  # a CONV_2D of 4 channels sharing a TRANSPOSE_CONV's filter under panel_shuffle:
# the panels leave the filter plain (another operator reads it), though the turned copy leaves the CONV_2D its
# only reader in the file
EXTRA += [("tflite", SEED, 242), ("tflite", SEED, 92)]  # tflite forms refused first: an AVERAGE_POOL_2D of a filter
# height of 0 or below (242) and a dilated convolution's crops of shape [2, 3] (92); 31 draws a SPACE_TO_BATCH_ND whose
# block has more entries than its input has axes, 130 and 144 a FULLY_CONNECTED of constants and a computed bias
EXTRA += [("nnef", SEED, 130), ("nnef", SEED, 279), ("nnef", SEED, 609)]  # nnef forms of split: four parts of the
# width under "nchw" (130), ratios that do not divide the extent, refused (279; 390 draws a ratio of 0 now, refused),
# and a nearest_upsample read through a reshape, refused (609, in the place of 390)
EXTRA += [("onnx_ops", SEED, 5936), ("onnx_ops", SEED, 109), ("onnx_ops", SEED, 257), ("onnx_ops", SEED, 602)]  # onnx_ops
# forms of bound_forms: a scalar input that declares no shape under an empty default_shape (5936), a doc string whose
# text reads as a graph's output (109), a Squeeze one past the last axis, refused (257), a default_shape of more entries
# than the input's open dimensions, refused with the shape that fits (602)
EXTRA += [("onnx_ops", SEED, 4243), ("onnx_ops", SEED, 2223), ("onnx_ops", SEED, 489), ("onnx_ops", SEED, 676),
          ("onnx_ops", SEED, 437)]  # onnx_ops forms of boundary_forms: codes quantised per axis padded along
# other axes alone, given as codes (4243), and cropped along theirs, re-read per axis, refused naming the reader (2223);
# a nearest Resize rounding up, converted (489) and refused naming the first position read otherwise (676); a Conv
# reading one initialiser as its data and its filter, which a second Conv reads as its filter too (437)
EXTRA += [("tflite", SEED, 17)]  # tflite forms: a RESHAPE of codes of its own between two others (reshape_chain)
EXTRA += [("tflite", SEED, 105), ("tflite", SEED, 260)]  # tflite forms: a model naming no output, refused (105);
# a FULLY_CONNECTED that a TANH of a coarser step alone reads, whose range the TANH flattens at both ends (260)
EXTRA += [("nnef", SEED, 158), ("nnef", SEED, 384), ("nnef", SEED, 1115), ("nnef", SEED, 1117),
          ("nnef", SEED, 554)]  # nnef forms refused: tensor files of 6-bit items (158), of 1-bit signed codes
# (384) and of 1-bit logical items (1115); a quantisation parameter nested deeper in a later item (1117) or
# holding an array where the items before hold numbers (554)
EXTRA += [("tflite", SEED, 102), ("tflite", SEED, 133), ("tflite", SEED, 222), ("tflite", SEED, 458)]  # tflite forms:
# a NEG of int8 (102, the most negative among them), int64 (133), int8 codes (222) and int32 constants (458)
EXTRA += [("nnef", SEED, 125), ("nnef", SEED, 222), ("nnef", SEED, 276), ("nnef", SEED, 1399)]  # nnef forms: a
# variable of 32-bit codes under linear_quantize (125), a tensor file of version 62.141 (222) and a 'bits' of 8.0
# (276), refused; a conv border the layer cannot compute (1399: 1336 draws a tensor file's version now)
EXTRA += [("mmdnn", SEED, 434), ("mmdnn", SEED, 116), ("mmdnn", SEED, 512), ("mmdnn", SEED, 175)]  # mmdnn forms: a
# Conv whose filter has no width (434) or no taps at all, its weight file pickled with protocol 2 (116), refused; weight
# files whose dtypes' descriptors carry a byte order, one big-endian without a state, refused (512), or none (175)
# onnx_ops forms of axis_forms: a Squeeze of an empty axes input (106), one of an extent other than 1, refused
# (90), and a QLinearConcat of a convolution's codes without its axis (548)
EXTRA += [("onnx_ops", SEED, 106), ("onnx_ops", SEED, 90), ("onnx_ops", SEED, 548)]
EXTRA += [("tflite", SEED, 223), ("tflite", SEED, 235), ("tflite", SEED, 361)]  # tflite forms refused: a dilated
# convolution's SPACE_TO_BATCH_ND with a block of 0 (223), its BATCH_TO_SPACE_ND cropping beyond the padding before the
# height (235) and the width (361)
EXTRA += [("tflite", SEED, 90), ("tflite", SEED, 616), ("tflite", SEED, 996)]  # tflite forms: an int16 fully
# connected, depthwise and convolution layer whose range the LOGISTIC alone reading it passes beyond
# onnx_ops forms of fold_forms: Concat without its axis (113), an Add meeting an extent 0, refused (2068), a
# Slice of a constant read as a value (289) and one read as a Reshape's shape (2100)
EXTRA += [("onnx_ops", SEED, 113), ("onnx_ops", SEED, 2068), ("onnx_ops", SEED, 289), ("onnx_ops", SEED, 2100)]
EXTRA += [("onnx_ops", SEED, 986)]  # onnx_ops forms: a Shape
EXTRA += [("mmdnn", SEED, 115), ("mmdnn", SEED, 303), ("mmdnn", SEED, 143), ("mmdnn", SEED, 113),
          ("nnef", SEED, 163), ("nnef", SEED, 382), ("nnef", SEED, 162)]  # mmdnn and nnef forms: a weight file
# holding an object array (115) or a dtype of an empty state (303), refused; an SSD box input of another count than
# its anchors', refused (143); a Fill of dims a chain of Reshape nodes computes, which its removal takes whole (113);
# a value nested past the document's deepest (163), a result list within it (382) and one past it (162), refused
EXTRA += [("nnef", SEED, 106), ("nnef", SEED, 277), ("nnef", SEED, 497), ("nnef", SEED, 888),
          ("mmdnn", SEED, 180)]  # nnef and mmdnn forms refused: a logical and an integer argument given a real
# (106, 277), a negation of a real literal (497), a gather axis outside its input (888: 160 draws a mistyped argument
# now), a MaxPoolWithArgmax whose padding is left out (180)
EXTRA += [("mmdnn", SEED, 118), ("mmdnn", SEED, 151), ("mmdnn", SEED, 172)]  # mmdnn forms refused: a variable-read
# node declaring a shape its operand contradicts, a FullyConnected declaring [N, 1, k, units], beside a node named by a
# tail of the read suffix
EXTRA += [("tflite", SEED, 100), ("tflite", SEED, 101), ("tflite", SEED, 305)]  # tflite forms: a second writer of a
# tensor, refused (100, 101); matmul_activation_folding_optimization/saturation_kept (305: 199 draws a TRANSPOSE since)
EXTRA += [("nnef", SEED, 174)]  # nnef conditions drawn: a conv normalised by statistics along the height or width
EXTRA += [("tflite", SEED, 95), ("tflite", SEED, 96), ("tflite", SEED, 97), ("tflite", SEED, 98), ("tflite", SEED, 99),
          ("tflite", SEED, 132), ("tflite", SEED, 199), ("tflite", SEED, 200)]  # tflite conditions drawn since
# onnx_ops conditions drawn (step_forms: 5720), and what the
# models it takes the place of drew or what the first ones left out since: a Log (5027),
# clean_pad/not_output (81), dequantise_last/one_scale (192), onnx_fold:constant_fold firing (136),
# concat_to_resize_optimization_form1/links_alone (tflite 499)
EXTRA += [("onnx_ops", SEED, 5720), ("onnx_ops", SEED, 81), ("onnx_ops", SEED, 5027)]
# nnef forms refused: a misfitting graph.quant parameter, tile, gather and upsamplings; and a separable_deconv
# (103), whose first model (47) draws a tile now
EXTRA += [("nnef", SEED, 102), ("nnef", SEED, 108), ("nnef", SEED, 111), ("nnef", SEED, 160), ("nnef", SEED, 164),
          ("nnef", SEED, 390), ("nnef", SEED, 103)]
EXTRA += [("onnx_ops", SEED, 378), ("onnx_ops", SEED, 100), ("onnx_ops", SEED, 126)]  # onnx_ops forms: what the first
# ones drew where MORE_FORMS took their place: Sigmoid, Shape, QLinearMul
EXTRA += [("mmdnn", SEED, i) for i in range(112, 232, 6)]  # mmdnn forms drawn in turn: one turn of their rows
EXTRA += [("nnef", SEED, 109), ("nnef", SEED, 161)]  # nnef forms refused: a separable_deconv and a nearest_downsample,
# whose models 103 and 54 draw a transpose of axes that are no permutation and a reshape of a shape rejected now
EXTRA += [("tflite", SEED, 212)]  # tflite forms of Net.recent: model 6 draws a FULLY_CONNECTED of weights of no
# features over its input now (refused; 26 and 43 draw one over an input without elements), and 212 fires
# matmul_activation_folding_optimization in its place
EXTRA += [("tflite", SEED, 395)]  # tflite forms of Net.fresh: the steps of an upsampling chain stored apart; model
# 848's chain is stored as the one resize keeps it now, 395's decides concat_to_resize_optimization_form1/steps_kept
EXTRA += [("tflite", SEED, 432)]  # tflite forms: a float PRELU whose slopes carry parameters that would make them all zero
EXTRA += [("tflite", SEED, 688)]  # tflite forms of Net.latest (the first ones draw the others): an int32 DIV of
# constants [6, 5] and [6, 1] that broadcast, whose fold walks the dividend's rows itself
EXTRA += [("nnef", SEED, 1056), ("nnef", SEED, 1395), ("nnef", SEED, 1336)]  # nnef forms: a reshape whose
# axis_count lies below -1 and whose axis_start and axis_count add up to 0 (1056; 497 draws one now whose sum lies
# below 0), and what models 497 and 50 drew before the quantisations (50 draws one now): the negation of a real
# literal (1395), a conv border the layer cannot compute (1336)
EXTRA += [("onnx_ops", SEED, 3882)]  # round trip forms: a QLinearMatMul whose B holds a scale per column and
# equal zero points, read again with one zero point shared by its scales (tflite 144 and 717 hold such filters too)
EXTRA += [("tflite", SEED, 102)]  # tflite forms of fold_forms: a SOFTMAX of a constant whose last extent is 1 (the
# first ones draw codes at the top of their type, of a scale past its range, under a fused RELU_N1_TO_1 (42) and an
# int8 PACK of constants read by a layer (37))
EXTRA += [("nnef", SEED, 138), ("nnef", SEED, 275), ("nnef", SEED, 556)]  # nnef forms of unstack: along an axis
# of extent 1 (a single result) and at rank 1 (scalars) (138), an unstack the document rejects (275), and a
# max_pool_with_index read by the output, refused naming its first result (556)
EXTRA += [("nnef", SEED, i) for i in (1449, 1450, 1563, 1615, 1729, 1786, 1839, 1894)]  # nnef forms refused past
# the first 25 turns: a conv of groups its filter does not fit (1449), a select of a logical constant (1450), a
# graph.quant parameter given twice (1563), a debox of output_shape and a grouped, padded deconv read through their
# inferred shapes (1615, 1729), a pool striding along the channel axis (1786), a multi-result operation written with
# one name (1839), a conv of a logical filter (1894)
EXTRA += [("onnx_ops", SEED, i) for i in (345, 2390, 3480, 198, 1001, 291, 2185)]  # onnx_ops forms of edge_forms: a
# Shape from its last axis on (345), a Resize keeping its aspect ratio (2390), an upsampling chain of an Expand of
# rank 7 (3480), a ReduceMean over every axis (291), QLinearAveragePool of channels-last codes (1001); a pool of an
# extent its input declares unknown before a GlobalAveragePool (198) and a model cut short in its graph (2185), refused
EXTRA += [("tflite", SEED, 3160)]  # tflite conditions: a PADV2 of codes of its own range before a depthwise
# convolution, which neither the import's nor the pipeline's pad fold takes (same_quantisation)
EXTRA += [("onnx_ops", SEED, 131), ("onnx_ops", SEED, 119), ("onnx_ops", SEED, 161), ("onnx_ops", SEED, 572),
          ("onnx_ops", SEED, 181), ("tflite", SEED, 282)]  # translators the first ones draw none of since the
# families are raced: Cast (131), TFL_HARD_SWISH (119), Upsample (161), QLinearLeakyRelu (572), QLinearMul (181), FLOOR
# (tflite 282)
EXTRA += [("onnx_ops", SEED, i) for i in (2199, 213, 193, 122, 132, 276, 518, 642)] + [("tflite", SEED, 407)]  # conditions
# the first ones decide none of since the families are raced: conv_batchnorm_folding_optimization/own_filter (2199)
# and one_reader (213),
# dequantise_last/links_alone (193; 80 draws constant_codes_moved now), matmul_add_optimization/float_layer (122), clean_expand_mul_to_resize_quant's
# repeated_shape (132) and one_scale (276), conv_batchnorm_folding_optimization/not_output (518), clean_pad/not_output
# (642), tflite_fold:constant_fold/same_storage (tflite 407)
EXTRA += [("onnx_ops", SEED, 827), ("tflite", SEED, 388)]  # steps that decline where the first ones draw none: a cut
# at an input name the model lacks (827: onnx:find_subgraph_inputs/inputs_found), a transpose convolution of a 1x1
# kernel, its own turn (388: pipeline:transpose_conv_rotation_optimization/turn_differs)

EXTRA += [("onnx_schema", SEED, 485), ("onnx_schema", SEED, 660)]  # onnx_schema forms: a Clip of real values whose
# lower bound is left out and whose upper bound is 6 (485) and one whose upper bound is not 6 (660):
# onnx:clean_clip_to_relu6 declines for that bound alone (454's Clip of codes breaks both; the route's models are pinned
# by index: tests/python/test_verify_schema.py)
EXTRA += [("onnx_schema", SEED, 176)]  # an output that a Reshape makes of codes [2, 6] dequantised per axis along
# their columns, to [4, 3]: no one axis holds the scales (onnx_fold:dequantise_last/codes_carried)
EXTRA += [("tflite", SEED, 366)]  # a constant an ADD reads made by a RESHAPE of another, which every subgraph_names cut
# takes as its input (cut_folded): the file must read it, not fold the model's values into the ADD (onnx_schema 20 holds
# the ONNX form: an initialiser a Mul of a power of two reads)


@pytest.fixture(scope="module")
def report():
    routes = [r for r in runner.ROUTES if r != "tflite" or armnn_run.armnn_available()]
    extra = [key for key in EXTRA if key[0] in routes]
    plan = [(route, SEED, i) for route in routes for i in range(SHARE.get(route, PER_ROUTE))]
    return runner.run(plan + extra, avoid_known=True)


def describe(outcome):
    lines = ["%s %s" % (outcome.case.key, outcome.case.form)]
    lines += ["    %s %s: %s" % (v, k, t[:400]) for v, k, t in outcome.failures]
    lines.append("    reproduce: PYTHONPATH=build/python:tests/python /usr/bin/python3 -m verify --case %s --show"
                 % outcome.case.key)
    return "\n".join(lines)


@pytest.mark.parametrize("route", runner.ROUTES)
def test_generated_models_compute_what_their_sources_compute(report, route):
    if route == "tflite" and not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    assert not report.generator_errors, report.generator_errors
    # Nearly every model has a reference, and every one of them converts to the reference's values.
    assert report.models[route] >= 0.9 * SHARE.get(route, PER_ROUTE), (report.models[route],
                                                                       report.no_reference[route])
    new = [o for o in report.new if o.case.route == route]
    assert not new, "\n" + "\n".join(describe(o) for o in new)


@pytest.mark.parametrize("table", coverage.TABLE_ORDER + ["options"])
def test_the_sample_draws_every_translator_and_option(report, table):
    if table not in report.coverage.tables | {"options"}:
        pytest.skip("no route of this table runs here")
    never = report.coverage.never(table)
    assert not never, "never drawn by the sample: %s (each is drawn by a route, or listed in " \
                      "verify/known.py UNREACHABLE with the reason)" % ", ".join(never)


@pytest.mark.parametrize("seen", ["fired", "declined"])
def test_the_sample_sees_every_step_fire_and_every_step_with_conditions_decline(report, seen):
    """Every named step that can change the graph fires in a conversion the sample checks by value,
    and every one with conditions declines in one (its pattern there, a condition broken), but
    for what no file can reach (verify/known.py), each of which is still unseen."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed: the TFLite route's steps go unseen")
    unreachable = dict(known.UNREACHABLE["steps"], **(known.UNREACHABLE["declines"] if seen == "declined" else {}))
    never = report.coverage.steps_never(seen)
    missing = [n for n in never if n not in unreachable]
    assert not missing, "never %s in the sample: %s (each is drawn by a route, or listed in verify/known.py " \
                        "UNREACHABLE with the reason)" % (seen, ", ".join(missing))
    seen_now = [n for what, n in report.coverage.contradicted() if what == seen]
    assert not seen_now, "%s in the sample, though verify/known.py lists them as unseen: %s" % (seen, ", ".join(seen_now))


def test_the_sample_sees_every_reachable_condition_decide(report):
    """Every condition of a named step is seen deciding a try alone (its step declined for it, every
    other condition held) in a conversion the sample checks by value, but for what no file can reach
    and what no route draws yet (verify/known.py), each of which is still unseen; and no try ends
    without its conditions explaining it."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed: the TFLite route's steps go unseen")
    unreachable, undrawn = coverage.unreachable_conditions(), coverage.undrawn_conditions()
    never = report.coverage.conditions_never()
    missing = [c for c in never if c not in unreachable and c not in undrawn]
    assert not missing, "never seen deciding in the sample: %s (each is drawn by a route, or listed in " \
                        "verify/known.py UNREACHABLE or UNDRAWN)" % ", ".join(missing)
    seen_now = [c for what, c in report.coverage.contradicted() if what == "decided"]
    seen_now += [c for c in undrawn if c not in never]
    assert not seen_now, "deciding in the sample, though verify/known.py lists them as unseen: %s" % ", ".join(seen_now)
    assert not report.coverage.unexplained, "tries their conditions do not explain: %s" % report.coverage.unexplained


def test_the_steps_known_py_names_are_steps():
    from lumeta_oxa import _core
    table = {name: conditions for name, _, conditions in _core.step_names()}
    assert len(table) == len(_core.step_names())
    for name in known.UNREACHABLE["steps"]:
        assert name in table, name
    for name in known.UNREACHABLE["declines"]:
        assert table.get(name), "%s is no step with conditions" % name
    conditions = set(coverage.condition_table())
    for name in list(known.UNREACHABLE["conditions"]) + list(known.UNDRAWN["conditions"]):
        assert name in conditions, "%s is no condition of a step" % name
    assert not set(known.UNREACHABLE["conditions"]) & set(known.UNDRAWN["conditions"])


# ---- the harness's parts ----

def test_the_steps_lines_count_models_and_name_what_no_file_reaches():
    c = coverage.Coverage()
    c.add("onnx", (None, ()), (), ({"onnx:clean_pad", "onnx:prune_graph"}, {"onnx:clean_pad"}))
    c.add("onnx", (None, ()), (), ({"onnx:prune_graph"}, {"onnx:clean_pad", "onnx:clean_transpose"}))
    fired, declined = c.step_lines()
    assert fired.startswith("coverage steps: fired 2 of %d; never: " % len(coverage.step_table()))
    assert "onnx:prune_graph" not in fired and "onnx:plan_layouts, " in fired
    assert "pipeline:relu6_optimization (unreachable: folds a relu" in fired
    assert declined.startswith("coverage steps declined (models): onnx:clean_pad 2, onnx:clean_transpose 1; never: ")
    assert "onnx:prune_graph" not in declined    # (no conditions)
    assert "mmdnn:settle_output_aliases (unreachable: " in declined


def test_the_conditions_line_counts_the_conditions_that_decided_and_names_the_others():
    c = coverage.Coverage()
    c.add("onnx", (None, ()), (), ((), ()), {"onnx:clean_pad/zero_fill"})
    c.add("onnx", (None, ()), (), ((), ()), {"onnx:clean_pad/zero_fill", "onnx:clean_pad/one_reader"})
    # (onnx:clean_pad/spatial_head decides alone where neither another condition decided nor the step
    # fired: never seen holding, it tells no form the step takes from one it must not)
    c.add("nnef", (None, ()), (), ((), ()), {"onnx:clean_pad/spatial_head"})
    line = c.condition_line()
    assert line.startswith("coverage conditions: decided alone 3 of %d; never: " % len(coverage.condition_table()))
    never = line.split("; never: ", 1)[1]
    assert "onnx:clean_pad/zero_fill" not in never and "onnx:clean_pad/not_output, " in never
    assert "onnx:clean_pad/spatial_head (decided, never seen holding)" not in never   # (zero_fill decided alone)
    assert "onnx:clean_clip_to_relu6" not in line.split("never: ")[0]
    lone = coverage.Coverage()
    lone.add("onnx", (None, ()), (), ((), ()), {"onnx:clean_clip_to_relu6/lower_zero"})
    assert "onnx:clean_clip_to_relu6/lower_zero (decided, never seen holding)" in lone.condition_line()
    lone.add("onnx", (None, ()), (), ({"onnx:clean_clip_to_relu6"}, ()), ())
    assert "onnx:clean_clip_to_relu6/lower_zero" not in lone.condition_line()
    # what no file reaches, and what no route draws yet, with the reason; a step no file makes
    # decline takes its conditions along
    assert "pipeline:const_unary_binary_optimization/within_budget (unreachable: a generated model" in never
    assert "pipeline:matmul_add_optimization/float_addend (undrawn: a float MatMul" in never
    assert "mmdnn:settle_output_aliases/producer_known (unreachable: its step never declines: " in never
    assert "unexplained" not in line
    c.unexplained.add("onnx:clean_pad")
    assert c.condition_line().endswith("; unexplained: onnx:clean_pad")


def test_the_codes_line_counts_the_rows_of_the_converter_s_codes_table():
    entries = coverage.codes_entries()
    ops = [row[0] for row in coverage.codes_table()]
    # every row of the table, once: a row that moves codes both ways, one that computes refused, one
    # that reads them read
    assert len(ops) == len(set(ops)) and {"transpose", "abs", "dequant", "resize", "mul"} <= set(ops)
    for entry in ["transpose/permute/forward", "transpose/permute/backward", "abs/refused", "dequant/read",
                  "resize/resample/forward", "resize/refused", "mul/broadcast/backward", "mul/refused"]:
        assert entry in entries, entry
    assert "abs/same/forward" not in entries and "dequant/refused" not in entries
    c = coverage.Coverage()
    c.add("onnx_schema", (None, ()), (), codes={"transpose/permute/forward", "cast/refused"})
    c.add("onnx_schema", (None, ()), (), codes={"transpose/permute/forward"})
    line = c.codes_line()
    assert line.startswith("coverage codes: per-channel codes of scales that differ moved, read or refused 2 of %d; "
                           "never: " % len(entries))
    never = line.split("; never: ", 1)[1]
    assert "transpose/permute/forward" not in never and "transpose/permute/backward, " in never
    assert "abs/refused (unreachable: no ONNX operator" in never and "stack/stack/forward (undrawn: " in never
    missing = {name for what, name in c.missing(["onnx_schema"]) if what == "codes"}
    assert "transpose/permute/backward" in missing and not missing & {"abs/refused", "stack/stack/forward",
                                                                       "transpose/permute/forward"}
    assert not [n for what, n in c.missing(["tflite", "onnx"]) if what == "codes"]   # (their forms report none)
    c.add("onnx_schema", (None, ()), (), codes={"variable/read"})
    assert ("codes", "variable/read") in c.contradicted()


def test_every_entry_of_the_codes_line_is_drawn_or_explained():
    """An entry of the codes line that no ONNX operator reaches, and no route draws, is explained in
    verify/known.py; one it reaches is the target of a draw (onnx_schema/targets.py), not explained."""
    from verify.onnx_schema.targets import _onnx_targets
    explained = coverage.unexplained_codes()
    drawn = set(_onnx_targets()) | {"quant/read", "dequant/read", "constant/read", "external/read"}
    assert not drawn & set(explained)
    assert set(coverage.codes_entries()) == drawn | set(explained)


@pytest.mark.parametrize("refusal, shown", [
    (None, {"transpose/permute/forward", "dequant/read"}),
    ("node 't5' (Add) computes on the integers of codes ('x1', ...)", {"add/refused"}),
    ("node 't3' (Transpose) moves codes quantised with ... where no one axis holds their entries",
     {"transpose/permute/forward"}),
])
def test_a_model_shows_the_codes_entries_its_default_conversion_checked(refusal, shown):
    form = {"codes_rows": [["transpose/permute/forward", "t3"], ["add/refused", "t5"], ["dequant/read", "t7"]]}
    assert core.codes_shown(form, refusal) == shown


def test_what_must_show_is_what_the_routes_run_can_reach():
    c = coverage.Coverage()
    c.add("onnx", (None, ()), (), ({"onnx:clean_pad"}, {"onnx:clean_pad"}), {"onnx:clean_pad/zero_fill"})
    alone = dict((name, what) for what, name in c.missing(["onnx", "onnx_ops"]) if what == "fired")
    assert "onnx:prune_graph" in alone and "onnx_fold:constant_fold" in alone and "onnx:clean_pad" not in alone
    assert not [n for _, n in c.missing(["onnx"]) if not n.startswith(("onnx:", "onnx_fold:"))]
    everything = c.missing(list(runner.ROUTES))
    names = {n for _, n in everything}
    assert ("decided", "onnx:clean_pad/not_output") in everything and "onnx:clean_pad/zero_fill" not in names
    assert ("fired", "pipeline:fold_padding_optimization") in everything
    # what no file can reach, or no generator draws yet, is named in the coverage lines instead
    assert "pipeline:relu6_optimization" not in names and ("declined", "mmdnn:settle_output_aliases") not in everything
    assert "pipeline:matmul_add_optimization/float_addend" not in names
    assert "pipeline:const_unary_binary_optimization/within_budget" not in names


@pytest.mark.parametrize("shows, unexplained, failure", [
    (({"onnx:clean_pad"}, {"onnx:clean_pad"}), set(), None),
    (({"pipeline:scale_zero_to_list"}, {"onnx_fold:constant_fold"}), set(),
     "verify/known.py says no file reaches these and a model showed them: pipeline:scale_zero_to_list fired, "
     "onnx_fold:constant_fold declined"),
    (((), ()), {"onnx:clean_pad"}, "tries their conditions do not explain: onnx:clean_pad"),
])
def test_verify_fails_where_a_model_shows_what_known_py_calls_unreachable(monkeypatch, capsys, shows, unexplained,
                                                                          failure):
    """A step that known.py says no file reaches, seen firing or declining (or a try its conditions do
    not explain), is a stale list or a step whose bookkeeping records what did not happen."""
    from verify import __main__ as verify_main

    def run(plan, report=None, **_):
        report.coverage.add("onnx", (None, ()), (), shows)
        report.coverage.unexplained |= unexplained
        return report

    monkeypatch.setattr(verify_main.runner, "run", run)
    rc = verify_main.main(["--case", "onnx:1:0"])
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("coverage failure")]
    assert (rc, lines) == ((1, ["coverage failure: " + failure]) if failure else (0, []))


def test_verify_draws_more_models_only_from_the_routes_that_can_reach_what_is_missing(monkeypatch):
    from verify import __main__ as verify_main
    drawn = []

    def run(plan, report=None, **_):
        drawn.append(plan)
        if len(drawn) == 2:     # the second round's models show the step
            report.coverage.add("tflite", (None, ()), (), ({"tflite:fold_padding"}, ()))
        return report

    monkeypatch.setattr(verify_main.runner, "run", run)
    report = runner.Report()
    monkeypatch.setattr(report.coverage, "missing", lambda routes: [] if report.coverage.fired["tflite:fold_padding"]
                        else [("fired", "tflite:fold_padding")])
    plan = verify_main.plan_for(10, 7, ["tflite", "onnx"])
    args = argparse.Namespace(more=5000, seed=7, sample=False, out=None, jobs=1, mutants=False,
                              model_timeout=runner.MODEL_TIMEOUT, seen=None)
    missing, more = verify_main.complete(report, plan, ["tflite", "onnx"], args, None)
    assert (missing, more) == ([], 2000)
    assert drawn[0] == [("tflite", 7, 5 + i) for i in range(1000)]          # after the plan's own
    assert drawn[1] == [("tflite", 7, 1005 + i) for i in range(1000)]
    # never shown: at most `more` models, and what is still missing is returned
    drawn.clear()
    args.more = 1500
    report = runner.Report()
    monkeypatch.setattr(report.coverage, "missing", lambda routes: [("decided", "pipeline:quantize_pool/codes_axis")])
    missing, more = verify_main.complete(report, plan, ["tflite", "onnx"], args, None)
    assert (missing, more) == ([("decided", "pipeline:quantize_pool/codes_axis")], 1500)
    assert drawn == [[("tflite", 7, 5 + i) for i in range(750)] + [("onnx", 7, 5 + i) for i in range(750)]]


@pytest.mark.parametrize("more", [1000, 0])
def test_verify_counts_the_models_drawn_beyond_n_and_draws_none_with_more_0(monkeypatch, capsys, more):
    """N=4 models that do not show a step: with --more (make verify's MORE) the run draws more, and
    its progress line counts them in its total and says so; --more 0 draws none, and what the N
    models did not show is listed without failing the run."""
    from verify import __main__ as verify_main
    drawn = []

    def run(plan, report=None, progress=None, **_):
        drawn.append(len(plan))
        report.models["tflite"] += len(plan)
        progress(report)
        return report

    clock = iter(range(0, 10 ** 6, 10))
    monkeypatch.setattr(verify_main.time, "time", lambda: next(clock))
    monkeypatch.setattr(verify_main.runner, "run", run)
    monkeypatch.setattr(coverage.Coverage, "missing", lambda self, routes: [("fired", "tflite:fold_padding")])
    rc = verify_main.main(["--n", "4", "--routes", "tflite", "--more", str(more)])
    out, err = capsys.readouterr()
    progress = [ln for ln in err.splitlines() if " models" in ln]
    if more:
        assert (rc, drawn) == (1, [4, 1000])
        assert progress[-1].startswith("1004/1004 models (1000 of them beyond N, for coverage), ")
        assert "coverage failure: a file can reach these and no model showed them: tflite:fold_padding fired" in out
    else:
        assert (rc, drawn) == (0, [4])
        assert progress == [progress[0]] and progress[0].startswith("4/4 models, ")
        assert ("coverage not checked (no models drawn beyond N): a file can reach these and none of the 4 models "
                "showed them: tflite:fold_padding fired") in out and "coverage failure" not in out


def test_a_run_of_some_routes_misses_what_neither_they_nor_the_other_routes_showed(monkeypatch):
    """A run of one importer's routes (a fault put into that importer) counts what the other
    routes' models showed in an earlier run as shown (--seen): a pipeline step none of them fired
    is missing, and more models are drawn from the routes run."""
    from verify import __main__ as verify_main
    report = runner.Report()
    report.coverage.add("nnef", (None, ()), (), ({"nnef:convert_layout"}, ()), {"nnef:elide_transposes/moves_nothing"})
    assert report.coverage.shown["nnef"]["fired"] == {"nnef:convert_layout"}
    assert report.coverage.shown["nnef"]["decided"] == {"nnef:elide_transposes/moves_nothing"}
    assert not report.coverage.shown["tflite"]["fired"]
    steps = [name for name, _ in coverage.step_table()]
    elsewhere = {"fired": [n for n in steps if n != "pipeline:fold_padding_optimization"], "declined": steps,
                 "decided": list(coverage.condition_table()), "codes": list(coverage.codes_entries())}
    report = runner.Report()
    report.coverage.seen_elsewhere(elsewhere)
    assert report.coverage.missing(["nnef"]) == []          # (the pipeline's steps: out of one route's reach)
    assert report.coverage.missing(runner.ROUTES) == [("fired", "pipeline:fold_padding_optimization")]
    drawn = []
    monkeypatch.setattr(verify_main.runner, "run", lambda plan, **_: drawn.append(plan))
    args = argparse.Namespace(more=1000, seed=7, sample=False, out=None, jobs=1, mutants=False,
                              model_timeout=runner.MODEL_TIMEOUT, seen="seen.json")
    missing, more = verify_main.complete(report, plan_for(5, 7, ["nnef"]), ["nnef"], args, None)
    assert (missing, more) == ([("fired", "pipeline:fold_padding_optimization")], 1000)
    assert drawn == [[("nnef", 7, 5 + i) for i in range(1000)]]


def test_the_options_line_names_every_option_not_drawn_with_its_reason():
    c = coverage.Coverage()
    c.add("onnx", (None, ()), {"quant_channel", "panel_shuffle"})
    (line,) = [line for line in c.lines() if line.startswith("coverage options:")]
    names = coverage.option_table()
    assert line.startswith("coverage options: drawn 2 of %d; never: " % len(names))
    never = line.split("; never: ", 1)[1]
    assert "quant_channel" not in never and "input_type, " in never
    for name, why in known.UNREACHABLE["options"].items():
        assert "%s (unreachable: %s)" % (name, why) in never


def _case(reference, feed, how=("float",), files=None, bound=None):
    """A case of one input and one output in the same layout (the MMdnn IR route's promise)."""
    return core.Case("mmdnn", 0, 0, {}, files or {}, "m", {}, {"x": feed}, [how], reference=[reference],
                     bounds=None if bound is None else [np.array(bound, np.float64)])


def _identity_file(shape, dtype=None, scale=None, zero=None):
    """An .oxa file whose output is its input layer."""
    from oxa_writer import write_model
    layer = dict(type=1, name="x", shape=list(shape), params=[("shape", list(shape), None)])
    if dtype is not None:
        layer["datatype"] = [np.dtype(t) for t in oxa_eval.DATATYPES].index(np.dtype(dtype))
    if scale is not None:
        layer.update(scale=[scale], zero=[zero])
    return write_model([layer], [0], [0])


@pytest.mark.parametrize("fed, reference, bound, fails", [
    ([np.inf, -np.inf, np.nan, 1.0], [np.inf, -np.inf, np.nan, 1.0], None, False),
    ([np.inf, -np.inf, np.nan, 1.0], [np.inf, np.nan, -np.inf, 1.0], None, True),   # kinds swapped
    ([np.inf, 1.0], [-np.inf, 1.0], None, True),
    ([np.nan, 1.0], [np.inf, 1.0], None, True),
    ([1.0, 2.0, 3.00002], [1.0, 2.0, 3.0], None, False),                             # within the tolerance
    ([1.0, 2.0, 3.001], [1.0, 2.0, 3.0], None, True),                                # a 0.05 % difference
    # an element whose rounding bound (an ill-conditioned one: ROUNDING x 10^4 = 0.0024) allows it;
    # the bound of one element allows nothing at the others
    ([1.0, 2.0, 3.001], [1.0, 2.0, 3.0], [1.0, 2.0, 1e4], False),
    ([1.0, 2.001, 3.0], [1.0, 2.0, 3.0], [1.0, 2.0, 1e4], True),
    ([1.0, 2.0, 3.003], [1.0, 2.0, 3.0], [1.0, 2.0, 1e4], True),
])
def test_float_outputs_compare_by_value_and_by_the_kind_of_non_finite_value(fed, reference, bound, fails):
    fed, reference = np.array(fed, np.float32), np.array(reference, np.float64)
    fault = core.check_file(_identity_file(fed.shape), _case(reference, fed, bound=bound))
    assert (fault is not None) == fails, fault


@pytest.mark.parametrize("reference, fails", [
    ([[1.0, -2.0, 3.0, 4.0]], False),      # [1, 4], as the file gives it
    ([[[1.0, -2.0, 3.0, 4.0]]], True),     # [1, 1, 4]: a kept axis the file lost
    ([1.0, -2.0, 3.0, 4.0], True),         # [4]
    ([[1.0], [-2.0], [3.0], [4.0]], True),  # [4, 1]
])
def test_outputs_compare_at_the_exact_shape_the_layout_rule_gives(reference, fails):
    fed = np.array([[1.0, -2.0, 3.0, 4.0]], np.float32)
    fault = core.check_file(_identity_file([1, 4]), _case(np.array(reference), fed))
    assert (fault is not None) == fails, fault
    assert not fails or (fault[0] == "io" and "has shape [1, 4]" in fault[1])


def test_quantised_outputs_keep_the_source_quantisation_and_move_by_the_datatype_rules():
    """A TFLite int8 output (scale 0.5, zero point 3) read as the file gives it: its codes, or
    under output_type / activation_datatype uint8 codes moved by 128, or float32 real values; a
    file that declares another zero point fails. An int16 output under output_type float32 gives
    its codes' real values."""
    codes = np.array([[-128, 0, 5, 127]], np.int8)
    t = sources.Tensor(np.dtype(np.int8), np.array([0.5]), np.array([3]), "CONV_2D")
    port = core.Port("y", codes, "same", ("codes", 0), t)

    def check(data, options, fed=codes):
        model = oxa_eval.OxaModel(data)
        out = list(zip(model.outputs, model.run([fed])))
        try:
            core.compare(model, out, [port], options)
        except core.Mismatch as e:
            return str(e)
        return None

    assert check(_identity_file([1, 4], np.int8, 0.5, 3), {}) is None
    assert "zero point" in check(_identity_file([1, 4], np.int8, 0.5, 4), {})
    shifted = (codes.astype(np.int64) + 128).astype(np.uint8)
    uint8 = _identity_file([1, 4], np.uint8, 0.5, 131)
    assert check(uint8, {"output_type": "uint8"}, shifted) is None
    assert check(uint8, {"activation_datatype": "uint8"}, shifted) is None
    assert "holds uint8" in check(uint8, {}, shifted)
    assert check(_identity_file([1, 4], np.float32), {"output_type": "float32"},
                 ((codes.astype(np.float32) - 3) * 0.5)) is None
    wide = np.array([[-32768, 0, 300, 32767]], np.int16)
    port = core.Port("y", wide, "same", ("codes", 1), sources.Tensor(np.dtype(np.int16), np.array([0.25]),
                                                                     np.array([0]), "CONV_2D"))
    real = wide.astype(np.float32) * 0.25
    assert check(_identity_file([1, 4], np.float32), {"output_type": "float32"}, real) is None
    assert "max difference" in check(_identity_file([1, 4], np.float32), {"output_type": "float32"}, real + [0, 0, 4, 0])


def test_a_quantised_scalar_reads_as_a_scalar():
    """One scale and zero point over a layer of shape []: its real value keeps the shape."""
    model = oxa_eval.OxaModel(_identity_file([], np.int8, 0.5, 3))
    out = model.run([np.array(7, np.int8)])[0]
    assert out.shape == () and model.real(out, 0) == 2.0


@pytest.mark.parametrize("want", ["int8", "uint8", "float32"])
def test_output_type_gives_the_codes_of_a_dequantise_of_8_bit_data_alone(tmp_path, want):
    """A TFLite float model with two DEQUANTIZE outputs, of int8 codes (d8) and of int16 codes
    (d16): output_type int8 or uint8 gives d8 as 8-bit codes, while d16 stays float (no zero-point
    shift reaches 8 bits from int16 codes). The harness expects of each output what the file holds."""
    from tflite_builder import ModelBuilder
    b = ModelBuilder()
    x = b.add_tensor("x", [1, 4])
    q8 = b.add_tensor("q8", [1, 4], "INT8", quant=dict(scale=[0.05], zero_point=[3]))
    q16 = b.add_tensor("q16", [1, 4], "INT16", quant=dict(scale=[0.001], zero_point=[0]))
    d8, d16 = b.add_tensor("d8", [1, 4]), b.add_tensor("d16", [1, 4])
    b.add_operator("QUANTIZE", [x], [q8])
    b.add_operator("DEQUANTIZE", [q8], [d8])
    b.add_operator("QUANTIZE", [x], [q16])
    b.add_operator("DEQUANTIZE", [q16], [d16])
    b.inputs, b.outputs = [x], [d8, d16]
    (tmp_path / "m.tflite").write_bytes(b.build())
    tensors = sources.tensors({"m.tflite": (tmp_path / "m.tflite").read_bytes()})
    allowed = {n: core.expected_output(core.Port(n, None, "same", tensor=tensors[n]), {"output_type": want})
               for n in ("d8", "d16")}
    codes = np.dtype(want) if want != "float32" else np.dtype(np.float32)
    assert allowed == {"d8": {codes}, "d16": {np.dtype(np.float32)}}
    model = oxa_eval.OxaModel(core.convert(tmp_path / "m.tflite", {"output_type": want}))
    held = [model.layers[i].dtype or np.dtype(np.float32) for i in model.outputs]
    assert held == [codes, np.dtype(np.float32)]
    x_value = np.array([[-1.0, -0.02, 0.3, 1.5]], np.float32)
    d16_value = model.run([x_value])[1]
    np.testing.assert_array_equal(d16_value, np.round(x_value / np.float32(0.001)) * np.float32(0.001))


def _input_layer(dtype, scale=None, zero=None):
    return oxa_eval.OxaModel(_identity_file([3], dtype, scale, zero)).layers[0]


def test_feeds_on_the_8_bit_grid_are_what_its_codes_hold():
    """Multiples of 1/128 within [-1, 127/128], and +0 where a small negative value rounds to code
    0 (the file reads code 0 as +0, and a reference fed -0 divides to the other infinity)."""
    fed = core.on_grid(np.array([-0.001, 0.5, 10.0, -10.0, 0.3]), spread=1.0)
    np.testing.assert_array_equal(fed, [0.0, 0.5, 127 / 128, -1.0, 38 / 128])
    assert not np.signbit(fed[0])


# A float input whose first reader quantises it (int8, scale 0.25, zero point 1), the only reader.
QUANTISED_FIRST = (np.dtype(np.int8), np.array([0.25]), np.array([1]), None, True)
# Two quantise it: that one, and another (int8, scale 0.5, zero point -2).
QUANTISED_TWICE = (QUANTISED_FIRST[:4] + (False,), (np.dtype(np.int8), np.array([0.5]), np.array([-2]), None, False))


@pytest.mark.parametrize("dtype, input_type, fed, coded, quantisers, layer, expected", [
    (np.int8, "none", [-128, 0, 127], False, (), None, ("int8", [-128, 0, 127])),
    (np.int8, "uint8", [-128, 0, 127], False, (), None, ("uint8", [0, 128, 255])),
    (np.uint8, "int8", [0, 128, 255], False, (), None, ("int8", [-128, 0, 127])),
    (np.int8, "float32", [-128, 0, 127], False, (), None, ("float32", [-65.5, -1.5, 62])),   # (code - 3) * 0.5
    # a float input: 8-bit data of scale 1/128 (zero point 0 or 128) where its feeds lie on that
    # grid, float32 unchanged
    (np.float32, "int8", [-1.0, 0.5, 0.9921875], True, (), (np.int8, 1 / 128, 0), ("int8", [-128, 64, 127])),
    (np.float32, "uint8", [-1.0, 0.5, 0.9921875], True, (), (np.uint8, 1 / 128, 128), ("uint8", [0, 192, 255])),
    (np.float32, "float32", [0.3, 1.0, 2.0], False, (), None, ("float32", [0.3, 1.0, 2.0])),
    (np.float32, "int8", [0.3, 1.0, 2.0], False, (), (np.int8, 1 / 128, 0), "unjudged"),   # off the grid
    (np.float32, "int8", [0.3, 1.0, 2.0], False, (), (np.int8, 0.01, 0), "io"),            # another scale
    # the input takes the codes of the quantise its first reader is (its zero point moved by 128
    # for uint8); read by that quantise alone, never the grid's, fed on it or not
    (np.float32, "int8", [0.3, 1.0, 2.0], False, (QUANTISED_FIRST,), (np.int8, 0.25, 1), ("int8", [2, 5, 9])),
    (np.float32, "uint8", [0.3, 1.0, 2.0], False, (QUANTISED_FIRST,), (np.uint8, 0.25, 129), ("uint8", [130, 133, 137])),
    (np.float32, "int8", [0.5, -1.0, 0.25], True, (QUANTISED_FIRST,), (np.int8, 1 / 128, 0), "io"),
    (np.float32, "uint8", [0.3, 1.0, 2.0], False, (QUANTISED_FIRST,), (np.uint8, 1 / 128, 128), "io"),
    # another reader reads the values as the codes hold them: judged only where those hold them
    (np.float32, "int8", [0.3, 1.0, 2.0], False, (QUANTISED_FIRST[:4] + (False,),), (np.int8, 0.25, 1), "unjudged"),
    (np.float32, "int8", [0.25, 1.0, 2.0], False, (QUANTISED_FIRST[:4] + (False,),), (np.int8, 0.25, 1),
     ("int8", [2, 5, 9])),
    # the file's input may take the codes of any quantise that reads it (the layout conversion may
    # put another first)
    (np.float32, "int8", [0.5, 1.0, -2.0], False, QUANTISED_TWICE, (np.int8, 0.5, -2), ("int8", [-1, 0, -6])),
    (np.float32, "uint8", [0.5, 1.0, -2.0], False, QUANTISED_TWICE, (np.uint8, 0.5, 126), ("uint8", [127, 128, 122])),
])
def test_input_type_feeds_the_datatype_docs_usage_promises(dtype, input_type, fed, coded, quantisers, layer, expected):
    scale = None if np.dtype(dtype).kind == "f" else np.array([0.5])
    t = sources.Tensor(np.dtype(dtype), scale, None if scale is None else np.array([3]), None, quantisers)
    port = core.Port("x", np.array(fed, dtype), "same", None, t)
    layer = None if layer is None else _input_layer(*layer)
    if expected == "unjudged":
        with pytest.raises(core.NoReference):
            core.feed(port, {"input_type": input_type}, coded, layer)
        return
    if expected == "io":
        with pytest.raises(core.Mismatch, match="scale 1/128|its only reader quantises it"):
            core.feed(port, {"input_type": input_type}, coded, layer)
        return
    value, want = core.feed(port, {"input_type": input_type}, coded, layer)
    assert (None if want is None else want.name) == expected[0]
    np.testing.assert_array_equal(value, np.array(expected[1], value.dtype))


def _onnx_file(node):
    import onnx
    from onnx import helper
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"]), node, helper.make_node("Identity", ["t"], ["y"])],
                              "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.UNDEFINED, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.mark.parametrize("node, pattern, fault", [
    ("Cast", r"Cast \(node 't': a cast of data computed at run time has no layer\)", None),
    ("Cast", r"Cast \(node 't': some other reason", "refused"),
    ("Sigmoid", r"Cast \(node 't': a cast of data computed at run time has no layer\)", "accepted"),
])
def test_a_cut_inside_a_folded_pattern_must_be_refused_as_the_case_says(tmp_path, node, pattern, fault):
    """A case's cuts_refused: the subgraph_names cut that ends there is drawn (as the only cut here)
    and passes only where the converter refuses it with an error matching the pattern."""
    from onnx import TensorProto, helper
    made = helper.make_node("Cast", ["r"], ["t"], to=TensorProto.INT32) if node == "Cast" else \
        helper.make_node(node, ["r"], ["t"])
    files = {"m.onnx": _onnx_file(made)}
    case = core.Case("onnx_ops", 0, 0, {}, files, "m.onnx", {}, {"x": np.ones([1, 4], np.float32)}, [("float",)],
                     reference=[np.ones([1, 4])], cuts_refused={"t": pattern})
    cut = [v for v in core.variants(case) if v.name == "subgraph_names"]
    assert len(cut) == 1 and cut[0].refusal == pattern and cut[0].options["subgraph_names"] == [["x"], ["t"]]
    result = core._refused_variant(case.write_source(tmp_path), cut[0])
    assert (result and result[0]) == fault, result


def test_a_cut_starting_at_a_tensor_the_file_gives_no_shape_is_refused(tmp_path):
    """tflite:30187:865 records no shape for a BATCH_TO_SPACE_ND result ('t11'): a cut that starts
    there (its operator then not translated) has no shape for its input, and is refused naming it,
    where it once made an input of shape [] for data of [1, 11, 10, 6]. The case's draws expect
    that refusal of a cut starting there whose end the tensor reaches, and of no other."""
    case = runner.generate("tflite", 30187, 865)
    runner.route_module("tflite").references([case], str(tmp_path))
    pattern, ends = case.cut_inputs_refused["t11"]
    assert ends and "t11" not in ends
    path = case.write_source(tmp_path)
    end = sorted(ends)[0]
    with pytest.raises(ValueError, match=pattern):
        core.convert(path, dict(case.options, subgraph_names=[list(case.feeds) + ["t11"], [end]]))
    drawn = collections.Counter()
    for k in range(400):
        case.seed = k   # (the draws of another seed, of the same model)
        for option, value in core._option_draws(case, np.random.default_rng(k)):
            if option == "subgraph_names" and "t11" in value[0][0]:
                drawn[value[0][1][0] in ends] += 1
                assert value[1] == (pattern if value[0][1][0] in ends else None)
    assert drawn[True], drawn


def test_a_cut_whose_other_input_does_not_reach_its_end_is_expected_uncut(tmp_path):
    """tflite:30229:851's cut from its inputs and 't11' (recorded with unknown extents) to 't15':
    its second input does not reach 't15', so the converter leaves the input side uncut (with a
    warning) and converts; the case expects no refusal of a cut starting at 't11' there."""
    case = runner.generate("tflite", 30229, 851)
    runner.route_module("tflite").references([case], str(tmp_path))
    assert case.cut_inputs_refused["t11"][1] == frozenset()
    core.convert(case.write_source(tmp_path), dict(case.options, subgraph_names=[list(case.feeds) + ["t11"], ["t15"]]))


@pytest.mark.parametrize("text, rightly", [
    ("node 'y': its zero point 300 moves to 172, which int8 cannot hold", True),
    ("node 'y': its zero point -10 moves to -138, which int8 cannot hold", True),
    ("node 'y': its zero point 300 moves to 428, which int8 cannot hold", False),   # moved the wrong way
    ("node 'y': its zero point 300 moves to 172, which uint8 cannot hold", False),  # the other type named
    ("node 'y': its zero point 200 moves to 72, which int8 cannot hold", False),    # not in the source
    ("node 'y': its zero point 300 moves to 172, which int8 holds", False),
])
def test_a_zero_point_moved_beyond_the_other_type_is_a_refusal_only_as_the_source_holds_it(monkeypatch, text, rightly):
    """A variant moving 8-bit codes to the other type may be refused only for a zero point the
    source holds beyond its own type, moved by 128 toward the type named, and beyond that one."""
    from types import SimpleNamespace
    held = SimpleNamespace(dtype=np.dtype(np.uint8), zero=np.array([300, -10]))
    monkeypatch.setattr(core, "source_info", lambda case: ({"t": held}, None))
    variant = SimpleNamespace(options={"output_type": "int8"})
    assert core._unmovable_zero_point(None, variant, text) == rightly


@pytest.mark.parametrize("generator, want, writes", [
    ("dilated_conv", None, "cuts_refused"),
    ("reported", None, "unsupported"),
    ("pad_window", None, "keep"),
])
def test_a_draw_taken_back_leaves_nothing_of_it_in_the_model(generator, want, writes):
    """_undo restores every part of the model a generator writes: a cut refusal or a reported
    operator left behind would name a tensor whose name the next draw takes (a cut then expected
    refused at an average pool)."""
    import copy
    from verify import route_tflite as tfl
    gen = getattr(tfl, generator)
    # (the net's own generators of later draws)
    generators = ("extra", "later", "since", "recent", "fresh", "newer", "latest", "newest", "wide", "biased", "filled",
                  "requantised")
    changed = set()
    for k in range(30):
        net = tfl.Net("int16", np.random.default_rng([k, 1]))
        x = net.add([1, 9, 9, 3])
        net.inputs.append(x)
        before = copy.deepcopy({n: v for n, v in vars(net).items() if n not in generators})
        mark = tfl._mark(net)
        net.want = want
        if gen(np.random.default_rng(k), net, x) is None:
            continue
        changed |= {n for n, v in vars(net).items() if n not in generators and v != before[n]}
        tfl._undo(net, mark)
        assert {n: v for n, v in vars(net).items() if n not in generators} == before
    assert writes in changed, changed


def test_options_are_drawn_alone_and_together():
    """Each option a case takes is drawn alone, and a set of two to four of them at once, with the
    values drawn alone and no pair whose reference the harness does not have (a cut and the
    re-rounded filters, the grid of input_type, another shape, or, where the inner tensors'
    datatypes are unknown, another datatype)."""
    import collections
    sizes = collections.Counter()
    for route in ["onnx_ops", "nnef", "mmdnn"]:
        for k in range(40):
            case = runner.generate(route, SEED, k)
            if case.refusal:
                continue
            draws = core._option_draws(case, core.case_rng(case, "variants"))
            variants = list(core.variants(case))
            alone = [v for v in variants if len(v.draws) == 1 and v.draws != ("skip_optimizations",)]
            together = [v for v in variants if len(v.draws) > 1]
            assert [v.draws[0] for v in alone] == [o for o, _ in draws]
            assert len(together) == (len(draws) >= 2)
            for v in together:
                assert 2 <= len(v.draws) <= 4
                assert not any(core._apart(case, a, b) for a in v.draws for b in v.draws if a != b)
                for option in v.draws:
                    single = next(a for a in alone if a.draws == (option,))
                    assert v.options.get(option) == single.options.get(option)
                assert v.requantised == bool({"quant_channel", "quant_tensor"} & set(v.draws))
                sizes[len(v.draws)] += 1
    assert sizes[2] and sizes[3] and sizes[4], sizes


@pytest.mark.parametrize("variant, named, explained", [
    ("subgraph_names", ("with:subgraph_names",), True),
    ("panel_shuffle=any+subgraph_names", ("with:subgraph_names",), True),
    ("quant_channel=True+output_type=int8", ("with:output_type",), True),
    ("panel_shuffle=any", ("with:output_type",), False),
    ("skip:conv_bn+relu6", ("with:relu6",), False),
    ("skip:conv_bn", ("skip:",), True),
    ("default", ("with:subgraph_names",), False),
])
def test_a_known_form_names_variants_by_name_prefix_or_option(variant, named, explained):
    assert known._variant_in(variant, named) == explained


@pytest.mark.parametrize("pattern, vague", [
    (r"'y' cannot be converted: ", True),
    (r"StridedSlice node 'slice4' declares the output|Shape propagation failed at node slice4", True),
    (r"Node y: ", True),
    (r"", True),
    (r"Pool node 'n3': the layer declares the output", False),
    (r"max_pool 'y' cannot be converted: its window is dilated", False),
    (r"Resize \(node 'y': through its (scales|nearest_mode)", False),
])
def test_refusal_patterns_must_name_a_reason(pattern, vague):
    assert (core.generic_refusal(pattern) is not None) == vague


def test_a_row_appended_to_the_tflite_operand_space_takes_only_the_models_it_wins(monkeypatch):
    """docs/extending.md: a model keeps its draw of OPERAND_SPACE when a row is appended, but where
    the new row wins it; in float models and in models of codes alike."""
    from verify import route_tflite
    monkeypatch.setitem(route_tflite.SPACE_MODELS, "NEW", "both")
    table = list(route_tflite.OPERAND_SPACE)
    for quantised in (False, True):
        drawn = [(route_tflite.operand_row(np.random.default_rng([7, k]), quantised, table),
                  route_tflite.operand_row(np.random.default_rng([7, k]), quantised, table + [("NEW", 1, None)]))
                 for k in range(2000)]
        moved = [after for before, after in drawn if after != before]
        assert set(moved) == {"NEW"} and len(moved) < 400, collections.Counter(moved)
        assert len({before for before, _ in drawn}) > 3


def test_a_sweep_walks_every_choice_evenly_over_a_run_of_turns():
    # Over 240 turns each of 12 choices is drawn 20 times, give or take one (at random, one of
    # them would be drawn 14 times or fewer three runs in four); a nested choice nearly so.
    first, nested = collections.Counter(), collections.Counter()
    for turn in range(240):
        sweep = core.Sweep([1, 2], turn)
        a = core.pick(sweep, list(range(12)))
        first[a] += 1
        if a < 6:
            nested[core.pick(sweep, "abcd")] += 1
    assert sorted(first) == list(range(12)) and max(first.values()) - min(first.values()) <= 2
    assert sorted(nested) == list("abcd") and max(nested.values()) - min(nested.values()) <= 6
    assert core.Sweep([1, 2], 7).standard_normal(3).shape == (3,)   # (other draws: a generator's)


@pytest.mark.parametrize("route", ["tflite", "onnx_ops", "nnef", "mmdnn"])
def test_a_probe_the_converter_accepts_fails_its_model_as_new(tmp_path, monkeypatch, route):
    # A refusal probe is a refusal case of its route; where the conversion does not end in its
    # error, the model beside it fails as new (of the variant "probe"), whatever known form
    # explains the model's own failures.
    mod = runner.route_module(route)
    case = runner.generate(route, SEED, 3)
    assert mod.probe(SEED, 3).refusal and not runner.probe_failures(mod, case, tmp_path)
    made = mod.probe

    def unmet(seed, index):
        probe = made(seed, index)
        if probe is not None:
            probe.refusal = r"^no such error$"
        return probe
    monkeypatch.setattr(mod, "probe", unmet)
    failures = runner.probe_failures(mod, case, tmp_path)
    assert failures and {(v, k) for v, k, _ in failures} == {("probe", "refused")}
    monkeypatch.setattr(known, "explains", lambda *a: known.FORMS[0])
    case.reference = []   # (counted as a model that has its reference)
    assert runner.Report().add(core.Outcome(case, failures)) == "new"


def test_coverage_reads_what_each_source_file_uses():
    from ir_builder import IR
    from tflite_builder import ModelBuilder
    import onnx
    from onnx import helper

    b = ModelBuilder()
    x, y, z = (b.add_tensor(n, [1, 4]) for n in "xyz")
    b.add_operator("RELU", [x], [y])
    b.add_operator("TANH", [y], [z])
    b.inputs, b.outputs = [x], [z]
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Softmax", ["y"], ["z"])], "g",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("z", onnx.TensorProto.FLOAT, [1, 4])])
    ir = IR()
    ir.node("x", "DataInput", shape=[1, 4])
    ir.node("y", "Relu", ["x"])
    nnef = ("version 1.0;\n# y = sigmoid(x);\ngraph g(x) -> (z)\n{\nx = external<scalar>(shape = [1, 4]);\n"
            "y = max_pool(x, size = [1, 1], border = 'ignore');\nz = add(y, 1.0);\n}\n")
    assert sources.operators({"m.tflite": b.build()}) == ("tflite", {"RELU", "TANH"})
    assert sources.operators({"m.onnx": helper.make_model(graph).SerializeToString()}) == ("onnx", {"Relu", "Softmax"})
    assert sources.operators({"m.pb": ir.graph.SerializeToString()}) == ("mmdnn", {"DataInput", "Relu"})
    assert sources.operators({"m/graph.nnef": nnef.encode()}) == ("nnef", {"external", "max_pool", "add"})
    # every table is the importer's own, and what the harness leaves out of "never" is in it
    for table in coverage.TABLE_ORDER:
        names = coverage.translator_table(table)
        assert names and set(known.UNREACHABLE.get(table, {})) <= set(names)
    assert set(known.UNREACHABLE["options"]) <= set(coverage.option_table())


def test_an_ill_conditioned_output_is_judged_by_its_rounding_bound(tmp_path, monkeypatch):
    """nnef:9421:515 takes the rsqrt of x + batch_normalization(elu(x)), which cancels to 2.5e-5 at
    one element: float32 rounding moves that output (200.4) by 0.05, 2.5e-4 of its span. The route's
    rounding bound admits it there, and only there, and stays a bound (a few % of the value). (Fed
    as drawn, not on the 8-bit grid that model draws.)"""
    from verify import route_nnef
    monkeypatch.setattr(route_nnef, "coded_draw", lambda *key: False)
    case = runner.generate("nnef", 9421, 515)
    data = core.convert(case.write_source(tmp_path), case.options)
    assert core.check_file(data, case) is None
    ref, bound = case.reference[0], core.ROUNDING * case.bounds[0]
    span = max(np.ptp(ref), np.abs(ref).max())
    conditioned = bound > core.FLOAT_RTOL * span
    assert conditioned.sum() == 1 and bound[conditioned][0] < 0.05 * ref[conditioned][0]
    case.bounds = None
    assert core.check_file(data, case)[0] == "mismatch"


@pytest.mark.parametrize("key, off", [("tflite:9421:109", "codes differ by up to 4"),
                                      ("onnx_ops:95129:859", "max difference 0.00312"),
                                      # int16, a filter a TRANSPOSE_CONV reads too
                                      ("tflite:5151:1274", "codes differ by up to 134")])
def test_quant_channel_files_compute_the_source_with_its_filters_re_rounded(tmp_path, key, off):
    """quant_channel re-rounds each per-tensor filter per output channel (docs/usage.md), so the file
    computes other values than the source (`off`, beyond the case's tolerance): it is judged
    against the outside reference of the source with its filters re-rounded so
    (verify/requantised.py) at the case's own tolerance, which the file meets, and its first filter
    2 % off does not. A filter another operator reads too is re-rounded for the convolution alone:
    the reference that re-rounded the transposed convolution's reading as well was 157 codes off
    the file's right values."""
    route, seed, index = key.split(":")
    if route == "tflite" and not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    case = runner.generate(route, int(seed), int(index))
    runner.route_module(route).references([case], str(tmp_path))
    variant = next(v for v in core.variants(case) if v.requantised)
    data = core.convert(case.write_source(tmp_path), variant.options)
    assert off in core.check_file(data, case, variant)[1]
    rounded = core.requantised_case(case, tmp_path)
    assert core.check_file(data, rounded, variant) is None
    model = oxa_eval.OxaModel(data)
    layers = mutants.layers_of(model)
    conv = next(layer for layer in model.layers if layer.op == "conv2d")
    wrong = mutants.write(mutants._scaled(layers, conv.inputs[1], 1.02), model.inputs, model.outputs)
    assert core.check_file(wrong, rounded, variant)[0] == "mismatch"


def test_a_re_rounded_filter_that_a_transpose_conv_shares_keeps_its_values_for_it(tmp_path):
    """The re-rounded source gives the CONV_2D's filter and bias tensors of their own (new tensor
    and buffer vectors written ahead of the model's bytes): Arm NN reads those bytes as the numpy
    reading does (within a code), the TRANSPOSE_CONV that reads the filter too computes the
    source's values, and the CONV_2D the re-rounded ones, which the quant_channel file computes
    too."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    from test_tflite_conversion_values import _q, Q_IN, build, const
    from test_passes_models import convert as convert_skipping
    from verify import requantised
    q = dict(scale=[0.05], zero_point=[0])
    # each output channel spans a part of the int8 range only, so that re-rounding moves its weights
    w = np.random.default_rng(5).standard_normal([3, 2, 2, 2]) * np.array([10, 25, 40]).reshape(3, 1, 1, 1)
    model = build({"x": _q([1, 5, 6, 2], Q_IN), "a": _q([1, 4, 5, 3], q), "y": _q([1, 10, 12, 3], q),
                   "w": const(np.round(w).astype(np.int8), "INT8", dict(scale=[0.025], zero_point=[0])),
                   "b": const(np.array([300, -200, 30], np.int32), "INT32", dict(scale=[0.05 * 0.025], zero_point=[0])),
                   "shape": const(np.array([1, 10, 12, 3], np.int32), "INT32")},
                  [("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"],
                    ("TransposeConvOptions", {"Padding": 0, "StrideH": 2, "StrideW": 2})),
                   ("CONV_2D", ["x", "w", "b"], ["a"], ("Conv2DOptions", dict(Padding=1, StrideH=1, StrideW=1)))],
                  outputs=["y", "a"])
    feeds = {"x": np.random.default_rng(1).integers(-128, 128, [1, 5, 6, 2]).astype(np.int8)}
    rounded, _ = requantised.tflite(model)
    (tmp_path / "r.tflite").write_bytes(rounded)
    got = armnn_run.run_reference(tmp_path, {"r": (tmp_path / "r.tflite", feeds)})["r"]
    assert not isinstance(got, str), got
    want, source = tflite_ref.run(rounded, feeds), tflite_ref.run(model, feeds)
    for name in ("y", "a"):   # (the engines round a tie now and then apart)
        assert np.abs(got[name].astype(int) - want[name]).max() <= 1, name
    np.testing.assert_array_equal(want["y"], source["y"])
    assert not np.array_equal(want["a"], source["a"])
    oxa = convert_skipping(model, ["conv_mul4"], quant_channel=True)
    for name, value in zip([oxa.layers[i].name for i in oxa.outputs], oxa.run([feeds["x"]])):
        np.testing.assert_array_equal(value, want[name])


@pytest.mark.parametrize("scales, zeros, taken", [
    ([0.01, 0.04, 0.02], [0, 0, 0], 0.04),
    # a channel of zeros (scale 1, as quantisers give it) takes no part: its scale would round every
    # other weight to 0
    ([0.01, 1.0, 0.03], [0, 0, 0], 0.03),
])
def test_quant_tensor_files_compute_the_source_with_its_filters_made_one_scale(scales, zeros, taken):
    """quant_tensor gives a per-channel filter the largest scale of its channels that hold a weight
    (docs/usage.md): the re-rounded source (verify/requantised.py) holds that one scale, its codes
    rounded half to even and its bias following, and the file computes what it computes, which is
    not what the source computes."""
    from test_tflite_conversion_values import _q, Q_IN, build, const
    from test_passes_models import convert as convert_skipping
    from verify import requantised
    q = dict(scale=[0.05], zero_point=[0])
    w = np.random.default_rng(7).integers(-127, 128, [3, 2, 2, 2])
    w[1] *= scales[1] != 1.0
    bias = np.array([300, -200, 30], np.int32)
    model = build({"x": _q([1, 5, 6, 2], Q_IN), "a": _q([1, 5, 6, 3], q),
                   "w": const(w.astype(np.int8), "INT8", dict(scale=scales, zero_point=zeros, quantized_dimension=0)),
                   "b": const(bias, "INT32", dict(scale=[0.05 * s for s in scales], zero_point=[0, 0, 0]))},
                  [("CONV_2D", ["x", "w", "b"], ["a"], ("Conv2DOptions", dict(Padding=0, StrideH=1, StrideW=1)))],
                  outputs=["a"])
    feeds = {"x": np.random.default_rng(1).integers(-128, 128, [1, 5, 6, 2]).astype(np.int8)}
    rounded, depthwise = requantised.tflite(model, "tensor")
    assert not depthwise
    source = tflite_model.Model.GetRootAs(rounded, 0)
    tensors = {source.Subgraphs(0).Tensors(k).Name().decode(): source.Subgraphs(0).Tensors(k)
               for k in range(source.Subgraphs(0).TensorsLength())}
    assert list(tensors["w"].Quantization().ScaleAsNumpy()) == [np.float32(taken)]
    want = tflite_ref.run(rounded, feeds)["a"]
    assert not np.array_equal(want, tflite_ref.run(model, feeds)["a"])
    oxa = convert_skipping(model, ["conv_mul4"], quant_tensor=True)
    np.testing.assert_array_equal(oxa.run([feeds["x"]])[0], want)


FORCED_GROUPED = ("onnx_ops", 95129, 49739)   # a QLinearConv in 5 groups of 2 input channels, its int8 filter
# of a scale per channel, then a Relu: force_quant_tensor gives the filter one scale


def test_force_quant_tensor_files_compute_the_source_with_its_grouped_filter_made_one_scale(tmp_path):
    """force_quant_tensor gives a grouped convolution's per-channel filter one scale too (docs/usage.md):
    the file is judged against the numpy reading of the source with that filter re-rounded
    (verify/requantised.py, which took depthwise filters alone), which it meets; the source as it
    is lies two steps off, and the file with its filter 2 % off misses the re-rounded one too."""
    case = runner.generate(*FORCED_GROUPED)
    runner.route_module("onnx_ops").references([case], str(tmp_path))
    variant = next(v for v in core.variants(case) if v.options.get("force_quant_tensor"))
    data = core.convert(case.write_source(tmp_path), variant.options)
    assert core.check_file(data, case, variant)[0] == "mismatch"
    rounded = core.requantised_case(case, tmp_path, variant)
    assert core.check_file(data, rounded, variant) is None
    model = oxa_eval.OxaModel(data)
    conv = next(layer for layer in model.layers if layer.op == "conv2d")
    assert int(conv.params["groups"]) == 5 and len(model.layers[conv.inputs[1]].scale) == 1
    wrong = mutants.write(mutants._scaled(mutants.layers_of(model), conv.inputs[1], 1.02), model.inputs, model.outputs)
    assert core.check_file(wrong, rounded, variant)[0] == "mismatch"


def test_a_variant_whose_file_another_variant_wrote_still_holds_the_filters_its_options_ask(tmp_path, monkeypatch):
    """A conversion that ignores quant_tensor writes the default file again, whose values are
    checked once: that file is still asked for the one scale of each filter (it passed unjudged, so
    that a convolution the step declined went unseen)."""
    case = runner.generate(*FORCED_GROUPED)
    runner.route_module("onnx_ops").references([case], str(tmp_path))
    convert = core.convert_counted
    monkeypatch.setattr(core, "convert_counted", lambda path, options: convert(path, {
        k: v for k, v in options.items() if k not in ("quant_tensor", "force_quant_tensor")}))
    outcome = core.check_case(case, tmp_path)
    assert ("quant_tensor=True+force_quant_tensor=True", "form",
            "filter 'w3' of convolution 'conv' holds 10 scales under quant_tensor") in outcome.failures


def test_a_nearest_resize_that_reads_the_channels_one_on_is_held_refused():
    """tf_half_pixel_for_nn rounding halves up reads input channel i + 1 for output channel i, where
    the resize layer keeps the channels: a form whose height and width one setting of the layer
    reads alike is still held refused, with the reason naming the channel."""
    keys = [("onnx_ops", 95129, 1539), ("onnx_ops", 95130, 2980)]
    for key in keys:
        assert "output\\ channel\\ 0\\ reads\\ input\\ channel\\ 1" in runner.generate(*key).refusal
    result = runner.run(keys, jobs=1)
    assert not result.new, "\n".join(describe(o) for o in result.new)


def test_a_re_rounded_source_holding_an_operator_no_output_needs_is_still_judged():
    """The numpy reading computes a TFLite model whose operator it does not know (CEIL) feeds no
    output, as the converter does; the quant_channel variant's reference came to a harness error."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    result = runner.run([("tflite", 9611, 158)])
    assert not result.new, "\n".join(describe(o) for o in result.new)
    assert result.models["tflite"] == 1


def test_a_layer_is_not_judged_against_a_value_the_file_holds_in_another():
    """tflite:14:70: the "all" variant pads a convolution's 5 channels to 8, the number of units of
    the fully connected layer after it, whose value before its fused relu the file holds in a
    layer of its own (t11_preact_lx): the padded convolution holds no such value, and is judged by
    its own."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    result = runner.run([("tflite", 14, 70)])
    assert not result.new, "\n".join(describe(o) for o in result.new)
    assert result.models["tflite"] == 1


@pytest.mark.parametrize("key", [("tflite", 30149, 853), ("tflite", 2026, 53)])
def test_a_chain_spliced_after_a_layer_is_judged_on_the_layer_it_reads(key):
    """The round trip splices a chain that takes a layer's value back (an upsampling undone by a
    max pool, a long join sliced back) after an average pool (30149:853) or a convolution whose
    bias is held at another scale (2026:53): the layer, renamed, rounds its ties as it did under
    its own name, and the chain's last layer, which takes that name, only moves its codes."""
    if not armnn_run.armnn_available():
        pytest.skip("pyarmnn (Debian python3-pyarmnn) is not installed")
    result = runner.run([key])
    assert not result.new, "\n".join(describe(o) for o in result.new)
    assert result.models["tflite"] == 1


def test_a_layer_read_by_a_division_is_not_spelt_again_as_a_normalisation():
    """nnef:30211:2422 divides by a stack that holds relu's zeros: the round trip's normalisation,
    x * d + c, is exact for every value but the sign of a zero, which the division turns into an
    infinity of the other sign (-inf for the reference's inf). It spells no layer that a division,
    a power or an rsqrt reads again."""
    result = runner.run([("nnef", 30211, 2422)])
    assert not result.new, "\n".join(describe(o) for o in result.new)
    assert result.models["nnef"] == 1


@pytest.mark.parametrize("moved, fault", [(0, None), (1, "layer 't23' (conv2d): 45 of its 90 unsaturated codes differ")])
def test_a_bias_following_a_filter_made_one_scale_holds_the_nearest_code(tmp_path, moved, fault):
    """tflite:77119:377 ends in a convolution whose per-channel filter holds a channel of zeros (of
    scale 1, as quantisers give it) beside one of another scale, which quant_tensor makes a filter
    of one scale: the file holds the same weights, and a bias at the input scale times the new one,
    where the zero channel's bias lies 0.41 of a code from the nearest. That channel computes its
    bias alone, within 0.014 of a step of a half at every position, so that every code of it may
    round the other way: the judge takes its codes as ties within the bias's rounding, and a bias
    one code farther (`moved`) is still a fault."""
    case = runner.generate("tflite", 77119, 377)
    runner.route_module("tflite").references([case], str(tmp_path))
    data = core.convert(case.write_source(tmp_path), case.options)
    model = oxa_eval.OxaModel(data)
    stored = model.run([case.feeds[model.layers[i].name] for i in model.inputs], upto=True)
    conv = next(layer for layer in model.layers if layer.name == "t23")
    f, b = conv.inputs[1:]
    source = tflite_model.Model.GetRootAs(case.files["m.tflite"], 0)
    graph = source.Subgraphs(0)
    tensors = {t.name: t for t in (tflite_ref._Tensor(source, graph.Tensors(k)) for k in range(graph.TensorsLength()))}
    weights, bias = (tensors[model.layers[i].name] for i in (f, b))
    # by value: the source's weights, and the nearest codes of the new scale to its bias
    assert np.array_equal(model.layers[f].to_real(stored[f]), weights.real(weights.data).transpose(1, 2, 3, 0))
    assert len(model.layers[f].scale) == 1 and len(weights.scale) == 2
    step = float(model.layers[b].scale[0])
    assert np.array_equal(stored[b], np.rint(bias.real(bias.data) / step))
    zero = np.all(weights.data.reshape(2, -1) == 0, axis=1)
    assert zero.sum() == 1 and not np.array_equal(model.layers[b].to_real(stored[b]), bias.real(bias.data))
    layers = mutants.layers_of(model)
    mutants._set(layers[b], "data", (stored[b] + moved * zero).astype(np.int32))
    verdict = core.check_file(mutants.write(layers, model.inputs, model.outputs), case)
    assert verdict == (None if fault is None else ("layer", fault))


def test_a_layer_that_folds_a_fill_of_a_shape_is_judged_by_the_value_it_holds(tmp_path):
    """tflite:48213:389 adds FILL(SHAPE(t9), -1.32) to t9, a depthwise convolution's multiply and
    add (t5 -> t7 -> t9). The converted file keeps that add as a layer of its own (t14); read
    again, the fill is a constant and the add folds into the convolution's bias, so layer t5 holds
    t14. A SHAPE reads no value of its operand, only the shape the model fixes: the fill is a
    constant, t5 is judged as t14, and a bias off by 5e-5 of its value (less than the outputs'
    tolerance) fails that layer's verdict."""
    case = runner.generate("tflite", 48213, 389)
    runner.route_module("tflite").references([case], str(tmp_path))
    first = core.convert(case.write_source(tmp_path), case.options)
    assert core.check_file(first, case) is None
    (tmp_path / "m.oxa").write_bytes(first)
    again = core.convert(tmp_path / "m.oxa", {})
    model = oxa_eval.OxaModel(again)
    assert "t14" in {layer.name for layer in oxa_eval.OxaModel(first).layers}
    assert "t14" not in {layer.name for layer in model.layers}
    assert core.check_file(again, case) is None
    conv = next(layer for layer in model.layers if layer.name == "t5")
    layers = mutants.layers_of(model)
    bias = layers[conv.inputs[2]]
    mutants._set(bias, "data", mutants._get(bias, "data") * (1 + 5e-5))
    wrong = mutants.write(layers, model.inputs, model.outputs)
    fault = core.check_file(wrong, case)
    assert fault[0] == "layer" and "layer 't5'" in fault[1], fault


@pytest.mark.parametrize("route", ["onnx", "onnx_ops", "nnef", "mmdnn"])
def test_mutants_of_a_converted_file_are_caught(tmp_path, route):
    """The rewritten file computes what the converted one does, and every mutant that computes
    other values fails the check (the first models of a seed that admit mutants)."""
    for k in range(40):
        case = runner.generate(route, 9, k, avoid_known=True)
        runner.route_module(route).references([case], str(tmp_path / str(k)))
        if case.refusal or case.reference is None or case.ref_error:
            continue
        data = core.convert(case.write_source(tmp_path / str(k)), case.options)
        verdicts = mutants.run(data, case)
        if len({kind for kind, _, v in verdicts if v != "same"}) >= 2:
            break
    assert core.check_file(data, case) is None
    model = oxa_eval.OxaModel(data)
    again = mutants.write(mutants.layers_of(model), model.inputs, model.outputs)
    assert core.check_file(again, case) is None
    assert all(v != "unwritable" for _, _, v in verdicts)
    assert not [m for m in verdicts if m[2] == "missed"], (case.key, verdicts)



def test_the_shared_zero_file_holds_one_zero_point_where_all_were_equal_and_computes_the_same():
    """Only a Zero of several equal entries is shortened; every other field is written again as it
    was, so the file computes what it did."""
    from oxa_writer import write_model

    def const(name, shape, zero, axis=1):
        codes = np.arange(np.prod(shape), dtype=np.int8).reshape(shape) - 3
        return dict(type=2, name=name, shape=list(shape), params=[("data", None, codes)], datatype=0,
                    scale=[0.5, 0.25, 0.125], zero=zero, axis=axis)

    def fields(layer):
        return (layer.op, layer.name, layer.shape, layer.inputs, layer.dtype, layer.axis, layer.panel,
                None if layer.scale is None else list(layer.scale),
                {k: np.asarray(v).tolist() for k, v in layer.params.items()})

    def model(consts):
        adds = [dict(type=20, name="s%d" % k, shape=[2, 3], inputs=[len(consts) + k if k else 0, k + 1])
                for k in range(len(consts))]
        x = dict(type=1, name="x", shape=[2, 3], params=[("shape", [2, 3], None)])
        return write_model([x] + consts + adds, [0], [2 * len(consts)])

    data = model([const("c", [2, 3], [3, 3, 3]), const("d", [2, 3], [0, 1, 0]), const("e", [2, 3], [2]),
                  const("b", [3], [4, 4, 4], axis=3)])
    before, after = oxa_eval.OxaModel(data), oxa_eval.OxaModel(core.shared_zero(data))
    assert [list(layer.zero) for layer in after.layers[1:5]] == [[3], [0, 1, 0], [2], [4]]
    assert [fields(a) for a in before.layers] == [fields(b) for b in after.layers]
    feed = np.linspace(-2, 2, 6).reshape(2, 3)
    np.testing.assert_array_equal(before.run([feed])[0], after.run([feed])[0])
    assert core.shared_zero(model([const("d", [2, 3], [0, 1, 0]), const("e", [2, 3], [2])])) is None


def test_an_oxa_file_converted_again_keeps_the_order_its_input_list_feeds(tmp_path):
    """The input list's order, not the input layers', is the order the converted file is fed in; a
    file that lists none is fed its input layers in file order."""
    from oxa_writer import write_model

    def source(inputs):
        x, y = (dict(type=1, name=n, shape=[2, 3], params=[("shape", [2, 3], None)]) for n in "xy")
        return write_model([x, y, dict(type=20, name="s", shape=[2, 3], inputs=[0, 1])], inputs, [2])

    for listed in ([1, 0], [0, 1], [1, 0, 1], None):
        data = source(listed)
        path = tmp_path / "m.oxa"
        path.write_bytes(data)
        again = core.convert(path, {})
        expected = ["x", "y"] if listed is None else list(dict.fromkeys("xy"[k] for k in listed))
        got = oxa_eval.OxaModel(again)
        assert [got.layers[i].name for i in got.inputs] == expected
        assert core._input_order(data, again) is None
    assert core._input_order(source([1, 0]), source([0, 1]))[0] == "io"


def test_the_evaluator_multiplies_as_ieee_arithmetic_does():
    """NaN or an infinity times a weight of 0 is NaN: the BLAS numpy calls skips a factor of 0
    (nnef:30383:2706, a convolution's window over the NaN of 0 / 0 at a tap of weight 0)."""
    for a, b in [([[np.nan], [np.inf], [1.0]], [[0.0]]), ([[np.nan, 1.0], [np.inf, 2.0]], [[0.0], [1.0]])]:
        a, b = np.array(a, np.float32), np.array(b, np.float32)
        with np.errstate(invalid="ignore"):
            expected = (a[:, :, None] * b[None]).sum(axis=1)
            assert np.isnan(expected[:2, 0]).all()
            np.testing.assert_array_equal(oxa_eval._dot(a, b), expected)
            np.testing.assert_array_equal(oxa_eval._matmul(a[None], b[None]), expected[None])


OPS = {name: code for code, name in oxa_eval.OPS.items()}


def _conv_layers(channels, data, groups=1, **quantisation):
    """The layers of a small file: input x [1, 2, 2, channels], the constant filter w holding `data`
    ([1, 1, channels / groups, out], `quantisation` its scale, zero and axis fields), and the
    convolution c of x by w."""
    out = data.shape[-1]
    datatype = oxa_eval.DATATYPES.index(data.dtype.type) if data.dtype.kind in "iu" else 8
    return [dict(type=OPS["input"], name="x", shape=[1, 2, 2, channels], params=[("shape", [1, 2, 2, channels], None)]),
            dict(type=OPS["constant"], name="w", shape=list(data.shape), inputs=[], params=[("data", None, data)],
                 datatype=datatype, **quantisation),
            dict(type=OPS["conv2d"], name="c", shape=[1, 2, 2, out], inputs=[0, 1],
                 params=[("activation", None, "linear"), ("groups", None, groups), ("dilations", [1] * 4, None),
                         ("strides", [1] * 4, None), ("tail", [0] * 4, None), ("head", [0] * 4, None)])]


@pytest.mark.parametrize("wide, fault", [(8, False), (12, True), (9, True)])
def test_a_widened_convolution_has_the_next_multiple_of_4_channels(wide, fault):
    """conv_mul4 widens a convolution of 5 output channels to 8, which a slice named after it cuts
    back: the values are the same at any width, so that only this check sees another one."""
    from oxa_writer import write_model
    layers = _conv_layers(3, np.ones((1, 1, 3, wide), np.float32)) + [
        dict(type=OPS["slice"], name="c_slice", shape=[1, 2, 2, 5], inputs=[2],
             params=[("axes", [0, 1, 2, 3], None), ("head", [0] * 4, None), ("tail", [1, 2, 2, 5], None),
                     ("strides", [1] * 4, None)])]
    model = oxa_eval.OxaModel(write_model(layers, [0], [3]))
    if fault:
        with pytest.raises(core.Mismatch, match="widened to %d, not to the next multiple of 4" % wide):
            core.widened(model)
    else:
        core.widened(model)


@pytest.mark.parametrize("out, options, reader, flagged", [
    (8, dict(panel_shuffle="armv7"), "conv2d", 8),
    (4, dict(panel_shuffle=True), "conv2d", 4),
    (6, dict(panel_shuffle="armv8"), "conv2d", None),
    (8, {}, "conv2d", None),
    (8, dict(panel_shuffle="armv7", skip_optimizations=[]), "conv2d", None),
    (8, dict(panel_shuffle="armv7"), "add", None)])
def test_under_panel_shuffle_a_filter_convolutions_alone_read_is_stored_in_panels(out, options, reader, flagged):
    """panel_shuffle stores a filter that convolutions alone read in panels of the largest size that
    divides its channels; a plain one computes the same values, so that only this check sees a pass
    that left it plain (or wrote it plain again). Where conv_mul4 runs, it widens filters after the
    panels are laid out: those stay plain."""
    from oxa_writer import write_model
    layers = _conv_layers(3, np.ones((1, 1, 3, out), np.float32))
    outputs = [2]
    if reader != "conv2d":   # the filter read by another layer too
        layers.append(dict(type=OPS[reader], name="r", shape=[1, 1, 3, out], inputs=[1, 1]))
        outputs.append(3)
    model = oxa_eval.OxaModel(write_model(layers, [0], outputs))
    if flagged:
        with pytest.raises(core.Mismatch, match="filter 'w' of %d output channels, which convolutions alone read, "
                                                "is stored plain where panel_shuffle=.* takes panels of %d"
                                                % (out, flagged)):
            core.panels(model, options)
    else:
        core.panels(model, options)


@pytest.mark.parametrize("scales, groups, options, flagged", [
    ([0.1, 0.2], 1, dict(quant_tensor=True), True),
    ([0.2, 0.2], 1, dict(quant_tensor=True), False),
    ([0.1, 0.2], 1, {}, False),
    ([0.1, 0.2], 1, dict(quant_tensor=True, quant_channel=True), False),
    ([0.1, 0.2], 2, dict(quant_tensor=True), False),
    ([0.1, 0.2], 2, dict(quant_tensor=True, force_quant_tensor=True), True)])
def test_under_quant_tensor_a_convolution_filter_holds_one_scale(scales, groups, options, flagged):
    """quant_tensor gives an ungrouped convolution's int8 filter one scale (a grouped one's too with
    force_quant_tensor); a filter that keeps its channels' scales computes the same values, so that
    only this check sees a step that declined."""
    from oxa_writer import write_model
    layers = _conv_layers(2, np.ones((1, 1, 2 // groups, 2), np.int8), groups, scale=scales, zero=[0, 0], axis=3)
    model = oxa_eval.OxaModel(write_model(layers, [0], [2]))
    if flagged:
        with pytest.raises(core.Mismatch, match="filter 'w' of convolution 'c' holds 2 scales under quant_tensor"):
            core.one_scale(model, options)
    else:
        core.one_scale(model, options)


@pytest.mark.parametrize("shape, other, flagged", [([1, 1, 3], [1, 2, 3], True), ([3], [1, 2, 3], False),
                                                   ([1, 1, 3], [2, 3], False), ([2, 1, 3], [1, 2, 3], False)])
def test_a_constant_of_leading_ones_read_by_arithmetic_alone_is_squished(shape, other, flagged):
    """squish_constants holds [1, ..., 1, n] as [n] where element-wise arithmetic alone reads it,
    the other operand of as many dimensions: the values are the same either way."""
    from oxa_writer import write_model
    codes = {name: code for code, name in oxa_eval.OPS.items()}
    layers = [dict(type=codes["input"], name="x", shape=other, params=[("shape", other, None)]),
              dict(type=codes["constant"], name="c", shape=shape, inputs=[],
                   params=[("data", None, np.ones(shape, np.float32))], datatype=8),
              dict(type=codes["add"], name="y", shape=[1, 2, 3], inputs=[0, 1], params=[])]
    found = core.unsquished(oxa_eval.OxaModel(write_model(layers, [0], [2])))
    assert found == (["constant 'c' of shape %s read by element-wise arithmetic alone is not squished" % shape]
                     if flagged else [])


def test_an_oxa_file_converted_again_keeps_each_pads_fusible_mark(tmp_path):
    """A pad the conversion keeps keeps its fusible mark, present or absent: it does not change
    the value, so that only this check sees a reader or writer that loses or adds it."""
    from oxa_writer import write_model
    codes = {name: code for code, name in oxa_eval.OPS.items()}

    def source(marked):
        x = dict(type=codes["input"], name="x", shape=[1, 2, 2, 1], params=[("shape", [1, 2, 2, 1], None)])
        pad = dict(type=codes["pad"], name="p", shape=[1, 3, 4, 1], inputs=[0],
                   params=[("head", [0, 1, 1, 0], None), ("tail", [0, 0, 1, 0], None), ("value", None, 1.5)] +
                   ([("fusible", [], None)] if marked else []))
        return write_model([x, pad], [0], [1])

    for marked in (True, False):
        path = tmp_path / "m.oxa"
        path.write_bytes(source(marked))
        again = core.convert(path, {})
        assert core._marks_kept(source(marked), again) is None
        assert core._marks_kept(source(not marked), again)[0] == "form"


def test_a_pattern_drawn_whole_that_its_step_declines_fails(tmp_path):
    # A step that declines a pattern its generator drew whole computes the same values: the form's
    # "fires" (its own or a layer's) is what sees it.
    case = runner.generate("mmdnn", SEED, 3)
    mod = runner.route_module("mmdnn")
    mod.references([case], tmp_path)
    assert core.check_case(case, tmp_path).failures == []
    case.form["layers"][0]["fires"] = ["pipeline:relu6_optimization"]
    failures = core.check_case(case, tmp_path).failures
    assert [(v, k) for v, k, _ in failures] == [("default", "declined")]
    assert "pipeline:relu6_optimization declined a pattern drawn whole" in failures[0][2]


def test_a_value_the_import_computes_left_to_a_layer_fails(tmp_path):
    # A translator that leaves an operator of constants to a layer computes the same values: the
    # form's "constant_result" (a name or a list of them) is what sees it.
    case = runner.generate("mmdnn", SEED, 3)
    runner.route_module("mmdnn").references([case], tmp_path)
    outcome = core.check_case(case, tmp_path)
    assert outcome.failures == []
    layers = oxa_eval.OxaModel(outcome.oxa).layers
    computed = next(layer for layer in layers if layer.op not in ("constant", "input"))
    held = [layer.name for layer in layers if layer.op == "constant"]
    for names in (held, [computed.name] + held, computed.name):
        case.form["layers"][0]["constant_result"] = names
        failures = core.check_case(case, tmp_path).failures
        assert [(v, k) for v, k, _ in failures] == ([] if names is held else [("default", "declined")])
        if names is not held:
            assert "layer %r (%s) computes what the import computes" % (computed.name, computed.op) in failures[0][2]


def test_nnef_codes_drawn_in_relation_hold_real_0_and_6_and_run_along_leading_axes():
    """The NNEF route's codes drawn in relation (route_nnef._related_codes): parameters along one to
    three leading axes of the codes (each extent theirs or 1), the codes of real 0 and 6 of their own
    entry among them, as the document's entry reads them."""
    from verify import route_nnef
    seen = collections.Counter()
    for k in range(60):
        own = np.random.default_rng([3, k])
        vshape = [int(own.integers(1, 4)) for _ in range(int(own.integers(1, 5)))]
        codes, real, item, entry, form = route_nnef._related_codes(own, vshape)
        pshape = form["parameters"]
        assert len(pshape) <= len(vshape) and all(p in (1, v) for p, v in zip(pshape, vshape))
        assert entry.startswith("zero_point_linear_quantize(") and item == (3 if form["signed"] else 2)
        assert real.shape == codes.shape == tuple(vshape)
        if codes.size >= 2:
            assert np.any(real == 0.0), (codes, real)
            seen["zero"] += 1
        if codes.size >= 2 and np.any(real == 6.0):
            seen["six"] += 1
        seen[len(pshape)] += 1
        seen[form["relation"]] += 1
    assert seen["six"] and {0, 1, 2} <= set(seen) and {"equal but one", "doubled", "stepped"} <= set(seen)


def test_nnef_codes_one_step_past_their_bits_are_refused_naming_the_code():
    from verify import route_nnef
    for k in range(20):
        own = np.random.default_rng([4, k])
        codes, _, _, _, error, form = route_nnef._code_space(own, [3, 2], past=True, one_step=True)
        low, high = (int(v) for v in re.search(r"outside (-?\d+) to (-?\d+)", error).groups())
        outside = [int(c) for c in codes.reshape(-1) if not low <= int(c) <= high]
        assert outside in ([low - 1], [high + 1]), (codes, error)


@pytest.mark.parametrize("move", ["Identity", "Transpose"])
def test_output_dequantising_per_channel_codes_of_an_open_batch(move):
    """x [N, 2, 3] -> QuantizeLinear and DequantizeLinear of two scales along axis 1 -> `move` -> y:
    an Identity or Transpose keeps the channels on one axis whatever the open batch is, so y
    dequantises 8-bit codes (output_type gives the codes)."""
    from onnx import TensorProto, helper, numpy_helper
    inits = [numpy_helper.from_array(np.array([0.02, 0.03], np.float32), "s"),
             numpy_helper.from_array(np.array([1, 2], np.uint8), "z")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]), helper.make_node(move, ["d"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    t = sources.onnx_tensors(model.SerializeToString())["y"]
    assert t.producer == "DequantizeLinear", t.producer



@pytest.mark.parametrize("dtype, nodes, want", [
    # codes that enter take their first reader's: through a nearest Resize or Upsample (either's
    # default), not through one that interpolates (it computes on the integers of the codes)
    (np.int8, [("Resize", ["x", "", "f"], ["r"], {"mode": "linear"}), ("DequantizeLinear", ["r", "s2", "z2"], ["d"], {}),
               ("Identity", ["x"], ["y"], {})], None),
    (np.int8, [("Resize", ["x", "", "f"], ["r"], {"mode": "nearest"}), ("DequantizeLinear", ["r", "s2", "z2"], ["d"], {}),
               ("Identity", ["x"], ["y"], {})], (0.045, -43)),
    (np.int8, [("Upsample", ["x", "f"], ["r"], {}), ("DequantizeLinear", ["r", "s2", "z2"], ["d"], {}),
               ("Identity", ["x"], ["y"], {})], (0.045, -43)),
    # ... a join with constant codes and a Split give them back as they are (the constant's part
    # read otherwise further on, the codes' own first reader nearer)
    (np.int8, [("Concat", ["c", "x"], ["k"], {"axis": 0}), ("Split", ["k"], ["p", "y"], {"axis": 0}),
               ("DequantizeLinear", ["p", "s", "z"], ["e"], {}), ("Identity", ["x"], ["i"], {}),
               ("DequantizeLinear", ["i", "s2", "z2"], ["d"], {})], (0.045, -43)),
    # a Relu of made codes: of int8 ones they are read at zero point 0, of uint8 ones it is the
    # identity; a reader that declares other parameters does not decide
    (np.int8, [("QuantizeLinear", ["x", "s", "z"], ["q"], {}), ("Relu", ["q"], ["y"], {}),
               ("DequantizeLinear", ["y", "s2", "z2"], ["d"], {})], (0.03, 0)),
    (np.uint8, [("QuantizeLinear", ["x", "s", "z"], ["q"], {}), ("Relu", ["q"], ["y"], {}),
                ("DequantizeLinear", ["y", "s2", "z2"], ["d"], {})], (0.03, 24)),
    (np.int8, [("QuantizeLinear", ["x", "s", "z"], ["q"], {}), ("Reshape", ["q", "shape"], ["m"], {}),
               ("Relu", ["m"], ["y"], {}), ("DequantizeLinear", ["y", "s2", "z2"], ["d"], {})], (0.03, 0)),
    # a join of made codes and codes that enter, which the output gives, is their first reader
    # (before the one behind the Identity) and gives them the made codes' quantisation
    (np.uint8, [("QuantizeLinear", ["w", "s", "z"], ["q"], {}), ("Concat", ["q", "x"], ["y"], {"axis": 0}),
                ("Identity", ["x"], ["i"], {}), ("DequantizeLinear", ["i", "s2", "z2"], ["d"], {})], (0.03, 24, "x")),
], ids=["linear-resize", "nearest-resize", "upsample", "concat-split", "relu-int8", "relu-uint8", "relu-after-move",
        "made-join"])
def test_onnx_output_codes_quantisation(dtype, nodes, want):
    """The scale and zero point sources.onnx_tensors gives an 8-bit graph output y (or, where `want`
    names it, input x): codes that enter (x) take those of the first reader that declares them,
    through moves; made codes keep those they were made with."""
    from onnx import TensorProto, helper, numpy_helper
    kind = {np.int8: TensorProto.INT8, np.uint8: TensorProto.UINT8}[dtype]
    fed = TensorProto.FLOAT if nodes[0][:2] == ("QuantizeLinear", ["x", "s", "z"]) else kind
    inits = {"f": np.array([1, 1, 2, 2], np.float32), "s": np.array(0.03, np.float32), "z": np.array(24, dtype),
             "s2": np.array(0.045, np.float32), "z2": np.array(-43 if dtype == np.int8 else 3, dtype),
             "shape": np.array([1, 2, 12], np.int64), "c": np.arange(24, dtype=dtype).reshape(1, 2, 3, 4)}
    graph = helper.make_graph([helper.make_node(op, ins, outs, **attrs) for op, ins, outs, attrs in nodes], "g",
                              [helper.make_tensor_value_info(v, t, [1, 2, 3, 4]) for v, t in (("x", fed), ("w", 1))
                               if v == "x" or any("w" in node[1] for node in nodes)],
                              [helper.make_tensor_value_info("y", kind, None)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    t = sources.onnx_tensors(model.SerializeToString())[want[2] if want and len(want) > 2 else "y"]
    got = None if t.scale is None else (round(float(t.scale[0]), 6), int(t.zero[0]))
    assert got == (want and want[:2])


def test_quant_channel_is_held_to_the_scale_the_rule_gives_a_channel_of_zeros(tmp_path):
    # Its values show nothing of an all-zero channel's scale: the file's filter, matched to the
    # source's by name and codes, must declare the filter's own scale there (and 0 as its zero
    # point), as requantised.channel_codes gives it.
    case = runner.generate("tflite", 4242, 66)   # (edge_filters: channel 0 of filter c15 all zeros)
    runner.route_module("tflite").references([case], tmp_path)
    model = oxa_eval.OxaModel(core.convert(case.write_source(tmp_path), {"quant_channel": True}))
    core.channel_scales(model, case, {"quant_channel": True})
    f = next(layer for layer in model.layers if layer.name == "c15")
    assert not oxa_eval.stored(f)[..., 0].any() and len(f.scale) > 1
    for field, value, said in [("scale", 0, "channel 0 has scale 0.0 zero point 0"),
                               ("zero", 3, "channel 0 has scale [^ ]+ zero point 3")]:
        held = getattr(f, field)
        setattr(f, field, np.array(held, copy=True))
        getattr(f, field)[0] = value
        with pytest.raises(core.Mismatch, match="filter 'c15' of convolution 't16' under quant_channel: " + said):
            core.channel_scales(model, case, {"quant_channel": True})
        setattr(f, field, held)
