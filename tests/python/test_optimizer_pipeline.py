"""The optimisation pipeline's order and gating, with every pass replaced by a recorder."""

import pytest

from lumeta_oxa import _core
from lumeta_oxa.optimizer import LumetaOptimizer

# name, skip key (None: not skippable)
STEPS = [
    ("const_unary_binary_optimization", "const_combine"), ("scale_zero_to_list", None),
    ("shared_filter_split_optimization", "shared_const_split"),
    ("shared_bias_split_optimization", "shared_const_split"), ("conv_add_zero_bias", None),
    ("prelu_to_relu_optimization", "prelu_relu"), ("relu6_optimization", "relu6"),
    ("rsqrt_eps_optimization", "rsqrt_eps"), ("matmul_batchnorm_folding_optimization", "mm_bn"),
    ("conv_mul_fold_optimization", "conv_mul"), ("conv_add_bias_optimization", "conv_bias"),
    ("conv_batchnorm_folding_optimization", "conv_bn"), ("panel_shuffle_optimization", None),
    ("conv_activation_folding_optimization", "conv_activ"),
    ("transpose_conv_rotation_optimization", None),
    ("batchnorm_removal_optimization", "bn_remove"), ("conv_padding_slice_optimization", "conv_mul4"),
    ("matmul_add_optimization", "matmul_dense"), ("matmul_add_zero_bias", "matmul_dense"),
    ("matmul_activation_folding_optimization", "matmul_dense"), ("pow_to_mult_optimization", "pow_to_mul"),
    ("squish_constants_optimization", None), ("linear_to_dense_optimization", None),
    ("mean_reduce_to_avg_pool_optimization", None), ("concat_to_resize_optimization_form1", None),
    ("concat_to_resize_optimization_form2", None), ("replace_transpose_reshape_optimization", None),
    ("remove_additional_reshape_optimization", None), ("quantize_pool", "quant_pool"),
    ("fold_padding_optimization", "fold_pad"), ("concat_n_split_optimization", "concatN"),
    ("force_activations_to_uint8", None), ("sigmoid_expansion_optimization", "sigmoid_expand"),
    ("quantize_dequant_ops_optimization", "quantize_dequant_ops"),
    ("adjust_transpose_conv_filter_datatype", None), ("adjust_input_type", None),
    ("adjust_output_type", None), ("to_tensor_quant", None), ("to_channel_quant", None),
    ("clean_zero_point", None),
]
NAMES = [n for n, _ in STEPS]
SWITCHED = {"panel_shuffle_optimization", "force_activations_to_uint8",
            "adjust_transpose_conv_filter_datatype", "adjust_input_type", "adjust_output_type",
            "to_tensor_quant", "to_channel_quant"}


def driver(cls=LumetaOptimizer, **options):
    """A constructed-looking driver whose 40 passes are recorders."""
    d = cls.__new__(cls)
    d.dz_nx_graph, d.tensor_dict = _core.NxGraph(), _core.TensorDict()
    d.orig_inputs, d.orig_outputs, d.relabeled_names = [], [], {}
    d.in_format, d.optimized, d.skip_optimizations, d.panel_shuffle = "nhwc", False, ["conv_mul4"], None
    d.input_type = d.output_type = d.activation_datatype = d.transpose_conv_filter_datatype = "none"
    d.quant_tensor = d.quant_channel = d.force_quant_tensor = False
    for k, v in options.items():
        setattr(d, k, v)
    d.ran = []
    for name in NAMES:
        setattr(d, name, lambda _n=name: d.ran.append(_n))
    return d


def expected(skip=("conv_mul4",), on=()):
    return [n for n, k in STEPS if k not in skip and (n not in SWITCHED or n in on)]


def test_defaults_run_every_keyed_step_but_channel_padding():
    d = driver()
    assert d.optimize() is None
    assert d.ran == expected() and "conv_padding_slice_optimization" not in d.ran
    assert len(d.ran) == 32 and d.ran[-1] == "clean_zero_point" and d.optimized is True


@pytest.mark.parametrize("skip, missing", [
    ([], []),
    (["shared_const_split"], ["shared_filter_split_optimization", "shared_bias_split_optimization"]),
    (["matmul_dense"], ["matmul_add_optimization", "matmul_add_zero_bias",
                        "matmul_activation_folding_optimization"]),
    (["no_such_pass"], []),       # ignored by the pipeline; the constructor warns (test_driver_mistakes)
    (("relu6", "fold_pad"), ["relu6_optimization", "fold_padding_optimization"]),
])
def test_skip_keys(skip, missing):
    d = driver(skip_optimizations=skip)
    d.optimize()
    assert d.ran == [n for n in expected(skip=()) if n not in missing]


def test_the_kernel_turn_cannot_be_skipped(capsys):
    """Its former skip key is accepted: the turn still runs (the file means another convolution
    without it), with a warning."""
    d = driver(skip_optimizations=["transpose_conv_rotate"])
    d.optimize()
    assert d.ran == expected(skip=()) and "transpose_conv_rotation_optimization" in d.ran
    assert capsys.readouterr().out == ("WARNING: the skip key transpose_conv_rotate is ignored: "
                                       "transpose_conv_rotation_optimization always runs, as the model file "
                                       "needs what it does\n")


@pytest.mark.parametrize("options, on", [
    (dict(panel_shuffle="armv8"), {"panel_shuffle_optimization"}),
    (dict(panel_shuffle=""), set()),
    (dict(activation_datatype="uint8"), {"force_activations_to_uint8"}),
    (dict(activation_datatype="int8"), set()),
    (dict(transpose_conv_filter_datatype="int8"), {"adjust_transpose_conv_filter_datatype"}),
    (dict(input_type="int8"), {"adjust_input_type"}),
    (dict(output_type="float32"), {"adjust_output_type"}),
    (dict(output_type="NONE"), {"adjust_output_type"}),       # exact lower-case comparison
    (dict(quant_tensor=True, quant_channel=1), {"to_tensor_quant", "to_channel_quant"}),
])
def test_option_switches(options, on):
    d = driver(**options)
    d.optimize()
    assert d.ran == expected(on=on)


def test_absent_string_options_switch_their_steps_on():
    d = driver()
    del d.input_type, d.output_type, d.transpose_conv_filter_datatype
    d.optimize()
    assert {"adjust_input_type", "adjust_output_type", "adjust_transpose_conv_filter_datatype"} <= set(d.ran)


def test_skip_list_is_read_at_each_step_and_once_per_group():
    d = driver(skip_optimizations=[])
    # step 1 adds "relu6": step 7 is skipped; step 3 adds its own group key: step 4 still runs
    d.const_unary_binary_optimization = lambda: (d.ran.append("c"), d.skip_optimizations.append("relu6"))
    d.shared_filter_split_optimization = lambda: (d.ran.append("f"), d.skip_optimizations.append("shared_const_split"))
    d.matmul_add_optimization = lambda: (d.ran.append("m"), d.skip_optimizations.append("matmul_dense"))
    d.optimize()
    assert "relu6_optimization" not in d.ran
    assert "shared_bias_split_optimization" in d.ran
    assert "matmul_add_zero_bias" in d.ran and "matmul_activation_folding_optimization" in d.ran


def test_optimized_is_set_only_after_a_complete_run():
    d = driver()

    def fail():
        d.ran.append("boom")
        raise RuntimeError("pass failed")
    d.relu6_optimization = fail
    with pytest.raises(RuntimeError, match="pass failed"):
        d.optimize()
    assert d.optimized is False and d.ran[-1] == "boom" and "rsqrt_eps_optimization" not in d.ran

    d.relu6_optimization = lambda: d.ran.append("relu6_optimization")
    d.ran.clear()
    d.optimize()                                       # starts again at step 1
    assert d.ran == expected() and d.optimized is True
    d.ran.clear()
    d.activation_datatype = "uint8"
    assert d.optimize() is None and d.ran == []        # once per object, whatever the options
    d.optimize_network()                               # the pipeline itself runs again
    assert d.ran == expected(on={"force_activations_to_uint8"})


def test_every_step_is_a_pass_of_the_class_and_runs():
    assert all(callable(getattr(LumetaOptimizer, name, None)) for name in NAMES)
    d = driver()
    for name in NAMES:
        delattr(d, name)
    d.optimize()                                       # the real passes, on an empty graph
    assert d.optimized is True


def test_a_method_put_on_the_class_stands_in_for_its_pass():
    """A subclass's method of a pass's name runs in the pass's place; the other steps run the
    built-in passes."""
    class Mine(LumetaOptimizer):
        def relu6_optimization(self):
            self.ran.append("mine")
    d = driver(Mine)
    for name in NAMES:
        delattr(d, name)
    d.optimize()
    assert d.ran == ["mine"] and d.optimized is True
