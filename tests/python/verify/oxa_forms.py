"""Unusual and hostile spellings of a converted .oxa file, read again as a source (the round trip's
variants "roundtrip+<form>"). Each alters the default variant's file at one place drawn from the
case's own generator (case_rng(case, "oxa_forms")), so the models and every other draw stay as they
were. A form is either

    an equivalent spelling: the file converts to a file computing what the source computes
        identifier     bytes 4-7 hold another file identifier (the reader does not check it)
        entry_scales   a 1-D quantised constant (no model output) holds one scale per entry (its single scale
                       repeated), one zero point or one per entry, and no Axis, 0 or 3 (a 1-D
                       layer's scales run along its only dimension)
        computed_constant  a float constant (no model output) computed from constants: rsqrt(D)
                       times S, D drawn positive, the rsqrt's epsilon 0 or above some of D's
                       entries; or a reshape of its values held in another shape; or relu(C) -
                       relu(-C), read by element-wise layers or as a convolution's bias
        pool_params    a pool2d layer's parameters in a drawn order, its head and tail left out
                       or empty when both are zeros
        upsampling     a 4-D layer upsampled by 2 as an exporter writes it (concatenations and
                       reshapes), whole or with one extent's doubling broken, and taken back by a
                       pool and a slice
        conv_spelling  a conv2d layer's parameters in a drawn order, its bias an addition after
                       it or left out where it is zeros, or its padding a pad before it
        normalised     a float layer computed as a batch normalisation of a layer that its
                       statistics take back to it (a convolution's filter and bias scaled, or a
                       subtraction and a division)
        pads           a float 4-D layer padded twice, or padded and read by a 1 x 1 convolution
                       passing its channels on, then sliced back (spatial pads of 0 fold, others
                       stay)
        shared_weights a float convolution computed twice from one filter and bias, each doubled,
                       and its value taken as a quarter of their sum
        long_concat    a layer joined with itself 17 to 40 times and sliced back to its first copy
        io_spelling    a slice without its unit strides, the model's input or output list left out
                       where the reader's default is the same, an input named twice, the inputs
                       listed in another order than their layers, a constant without its Datatype
        number_spelling  a pad's value or an rsqrt's epsilon held as an integer written as a
                       float of the same value, or a whole float in int16's range as an integer
    or a form the reader must refuse, held to its exact text and notes
        type_code      one layer's Type (a ushort, rewritten in place) a code no reader takes: a
                       type the file defines that is never read back, a code in a gap between the
                       defined ones, the largest defined + 1, + a few, 65535. Type 0 (none) is
                       also what a layer without the field reads as (the field's default).
        input_index    one operand index of a layer naming a layer not read before it: a later
                       one, the layer count, past it, 2**32 - 1
        truncated      the file cut short at a drawn length, by 8 bytes or more
        quantisation   one layer's Scale, Zero and Axis not fitting each other or its Shape: one of
                       Scale and Zero absent or empty (or both empty), several zero points other
                       than one per scale, an Axis outside a layer of rank > 1 (quantised or not),
                       several scales for a layer of rank 0 (its Shape made []), several scales
                       without an Axis (rank > 1), several scales other than the extent they run
                       along
        constant_data  a constant's or variable's data not the values its layer describes: a
                       Datatype a file cannot hold, a Datatype whose data field is absent, no data
                       field at all (no Datatype), no data parameter, a Shape of another element
                       count, a negative extent or extents whose product overflows
        missing_operand  a layer of fewer operands than its reader takes: its Inputs cut short,
                       empty or absent
        missing_param  a layer without a parameter its reader reads (its Params cut short, empty or
                       absent), or a number, integer or text parameter (by position or by name)
                       holding none
        name_taken     a layer named as an earlier one
        model_io       the model's inputs or outputs naming a layer past those the file holds (the
                       layer count, past it, 2**32 - 1), at any place of the list

Every form is drawn for every case whose file is read again; the alteration is byte-level on the
FlatBuffers layout tests/python/oxa_eval.py reads (or the file is written again whole through
verify/mutants.py's writer, with the one layer altered)."""

import math
import re
import struct

import numpy as np

import oxa_eval
from flatbuffers import number_types as nt

# Codes the schema defines, by name (docs/format.md).
DEFINED = {name: code for code, name in oxa_eval.OPS.items()}
LARGEST = max(DEFINED.values())
# Types the file defines that no reader takes back.
UNREAD = ("none", "resize", "pow", "exp", "log", "prelu", "leaky_relu", "swish", "dense", "linear",
          "deconv2d", "quant", "dequant")
VERIFY_FAILS = "ValueError: not a valid model file: the buffer fails verification"


def _layers(data):
    root = oxa_eval._Table(bytearray(data), struct.unpack_from("<I", data, 0)[0])
    return root.tables(0) or []


def _patched(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def _exact(*lines):
    """A pattern matching an error text whose first line is lines[0] and whose notes include each
    of the other lines, whole."""
    return r"(?m)\A" + re.escape(lines[0]) + "$" + "".join("(?=(?:.*\n)*%s$)" % re.escape(n) for n in lines[1:])


def type_code_form(data, rng):
    """(name, file, refusal) with one layer's Type a code no reader takes."""
    tables = _layers(data)
    i = int(rng.integers(len(tables)))
    t = tables[i]
    kind = rng.choice(["unread", "gap", "next", "past", "widest"])
    gaps = [c for c in range(LARGEST) if c not in DEFINED.values()]
    code = {"unread": DEFINED[UNREAD[int(rng.integers(len(UNREAD)))]], "gap": gaps[int(rng.integers(len(gaps)))],
            "next": LARGEST + 1, "past": LARGEST + 2 + int(rng.integers(40)), "widest": 0xFFFF}[str(kind)]
    name = t.string(1)
    at = t.t.Pos + t._off(0)
    typed = {c: n for n, c in DEFINED.items()}.get(code)
    which = "layer %d %r" % (i, name)
    note = ("%s is a %s layer (type code %d)" % (which, typed, code) if typed
            else "%s has type code %d" % (which, code)) + ", which no reader takes"
    return "type_code", _patched(data, at, "<H", code), _exact("KeyError: %d" % code, note)


def input_index_form(data, rng):
    """One operand of a layer naming a layer not read before it; None when no layer has operands."""
    tables = _layers(data)
    n = len(tables)
    with_inputs = [i for i, t in enumerate(tables) if t._items(3)]
    if not with_inputs:
        return None
    i = with_inputs[int(rng.integers(len(with_inputs)))]
    t = tables[i]
    items = t._items(3)
    k = int(rng.integers(len(items)))
    choices = [n, n + 1 + int(rng.integers(1000)), 0xFFFFFFFF] + ([int(rng.integers(i + 1, n))] if i + 1 < n else [])
    number = choices[int(rng.integers(len(choices)))]
    return ("input_index", _patched(data, items[k], "<I", number),
            _exact("KeyError: %d" % number,
                   "layer number %d is not among the %d layers read so far" % (number, i + 1),
                   "input %d of layer '%s'" % (k, t.string(1))))


def truncated_form(data, rng):
    # The last bytes may be the writer's alignment padding, which no field refers to (the file then
    # still reads whole): the cut takes at least 8.
    return "truncated", bytes(data[:int(rng.integers(1, len(data) - 7))]), _exact(VERIFY_FAILS)


def identifier_form(data, rng):
    ident = bytes(rng.integers(0, 256, 4, dtype=np.uint8))
    if ident == b"OXAx":
        ident = b"OXAy"
    return "identifier", bytes(data[:4]) + ident + bytes(data[8:]), None


def entry_scales_form(data, rng):
    """A 1-D quantised constant of several entries holding one scale per entry and no Axis; None
    when the file has none (or the writer cannot reproduce it)."""
    from verify import mutants
    model = oxa_eval.OxaModel(data)
    found = [i for i, layer in enumerate(model.layers)
             if layer.op == "constant" and layer.quantised and len(layer.shape) == 1 and layer.shape[0] > 1
             and i not in model.outputs]   # (a model output's codes are read with one scale)
    if not found:
        return None
    try:
        layers = mutants.layers_of(model)
    except mutants.Unwritable:
        return None
    i = found[int(rng.integers(len(found)))]
    n = model.layers[i].shape[0]
    layer = layers[i]
    if len(layer["scale"]) == 1:
        layer["scale"] = np.repeat(layer["scale"], n)
    if len(layer["zero"]) == 1 and rng.integers(2):
        layer["zero"] = np.repeat(layer["zero"], n)
    # A 1-D layer's scales run along its only dimension whatever Axis holds: left out half the
    # time, else 0 or past the rank.
    axis = [None, None, 0, 3][int(rng.integers(4))]
    layer.pop("axis", None)
    if axis is not None:
        layer["axis"] = axis
    return "entry_scales", mutants.write(layers, model.inputs, model.outputs), None


# The name a layer type is read under (the note "while importing node 'x' (<name>)"), where it
# is not the evaluator's name of the type.
READ_AS = {"input": "external", "subtract": "sub", "multiply": "mul", "divide": "div", "shuffle": "transpose",
           "reduce_mean": "mean_reduce", "reduce_sum": "sum_reduce", "reduce_max": "max_reduce",
           "reduce_min": "min_reduce", "reduce_product": "prod_reduce", "conv2d": "conv", "pool2d": "pool",
           "batchnorm": "batch_normalization"}
# Datatype codes by name (oxa_eval.DATATYPES' order), those whose data a file holds in a field of
# its own, and the field's writer dtype.
DATATYPE_NAMES = ("I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "F32", "F64")
FIELDS = {"U8": np.uint8, "I8": np.int8, "I16": np.int16, "I32": np.int32, "F32": np.float32}


def _rewritten(data):
    """(model, layers) of the file for the writer; None when the writer cannot reproduce it."""
    from verify import mutants
    model = oxa_eval.OxaModel(data)
    try:
        return model, mutants.layers_of(model)
    except mutants.Unwritable:
        return None


def _drawn_layer(data, rng, fits=lambda model, layer, i: True):
    """(model, layers, i): the file for the writer and one of its layers that `fits`, drawn; None
    when the writer cannot reproduce the file or no layer fits."""
    got = _rewritten(data)
    if got is None:
        return None
    model, layers = got
    found = [i for i, layer in enumerate(model.layers) if fits(model, layer, i)]
    if not found:
        return None
    return model, layers, found[int(rng.integers(len(found)))]


def _cut(layer, key, kept, rng):
    """The layer's list `key` cut to its first `kept` entries (none: empty, or left out)."""
    if kept == 0 and rng.integers(2):
        del layer[key]
    else:
        layer[key] = layer[key][:kept]


def _refusal(model, i, text):
    layer = model.layers[i]
    return _exact("ValueError: " + text,
                  "while importing node '%s' (%s)" % (layer.name, READ_AS.get(layer.op, layer.op)))


def _counted(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def quantisation_form(data, rng):
    """One layer's Scale, Zero and Axis not fitting each other or its Shape."""
    from verify import mutants
    drawn = _drawn_layer(data, rng)
    if drawn is None:
        return None
    model, layers, i = drawn
    layer = layers[i]
    shape = list(layer["shape"])
    rank = len(shape)
    kinds = ["lone", "zeros", "scalar"] + (["axis", "no_axis", "extent"] if rank > 1 else ["extent"] if rank else [])
    kind = str(rng.choice(kinds))
    many = int(rng.integers(2, 9))
    for key in ("scale", "zero", "axis"):
        layer.pop(key, None)
    if kind == "lone":
        # One side absent or empty; the other empty too, or holding one or several entries.
        pair = [[None, 0][int(rng.integers(2))], [0, 1, many][int(rng.integers(3))]]
        scales, zeros = pair if rng.integers(2) else pair[::-1]
        if scales is not None:
            layer["scale"] = np.full(scales, 0.5, np.float32)
        if zeros is not None:
            layer["zero"] = np.zeros(zeros, np.int32)
        fault = "%s and %s: a quantised layer carries both" % (
            _counted(scales or 0, "scale", "scales"), _counted(zeros or 0, "zero point", "zero points"))
    elif kind == "zeros":
        scales = int(rng.integers(1, 9))
        zeros = int(rng.choice([z for z in range(2, 10) if z != scales]))
        layer["scale"], layer["zero"] = np.full(scales, 0.5, np.float32), np.zeros(zeros, np.int32)
        fault = "%s and %d zero points: one zero point per scale, or one for all" % (
            _counted(scales, "scale", "scales"), zeros)
    else:
        zeros = [1, many][int(rng.integers(2))]
        layer["scale"], layer["zero"] = np.full(many, 0.5, np.float32), np.zeros(zeros, np.int32)
        if kind == "scalar":
            shape = layer["shape"] = []
            fault = "%d scales for one value" % many
        elif kind == "axis":
            # (the scales fit no dimension either: the Axis is what is refused)
            axis = int(rng.choice([-1, -rank, rank, rank + int(rng.integers(1, 100)), 2 ** 31 - 1, -2 ** 31]))
            layer["axis"] = axis
            fault = "Axis %d, which its %d dimensions do not have" % (axis, rank)
        elif kind == "no_axis":
            fault = "%d scales and no Axis they run along" % many
        else:
            axis = int(rng.integers(rank)) if rank > 1 else 0
            if rank > 1 or rng.integers(2):
                layer["axis"] = axis if rank > 1 else int(rng.choice([0, 3, -1]))
            extent = shape[axis]
            if extent == many:
                many += 1
                layer["scale"] = np.full(many, 0.5, np.float32)
                if zeros > 1:
                    layer["zero"] = np.zeros(many, np.int32)
            fault = "%d scales along dimension %d of %s" % (many, axis, _counted(extent, "entry", "entries"))
    text = "layer '%s' of shape %s carries %s" % (layer["name"], _shape_text(shape), fault)
    return "quantisation", mutants.write(layers, model.inputs, model.outputs), _refusal(model, i, text)


def _shape_text(shape):
    return "[" + ", ".join(str(int(d)) for d in shape) + "]"


def constant_data_form(data, rng):
    """A constant's or variable's data not the values the layer describes; None when the file has
    no constant."""
    from verify import mutants
    drawn = _drawn_layer(data, rng, lambda model, layer, i: layer.op in ("constant", "variable"))
    if drawn is None:
        return None
    model, layers, i = drawn
    layer = layers[i]
    op = model.layers[i].op
    what = "%s layer '%s'" % (op, layer["name"])
    values = layer["params"][0][2]
    kinds = ["no_data", "count", "no_param"] + (["unheld", "absent"] if op == "constant" else [])
    kind = str(rng.choice(kinds))
    if kind == "no_param":
        _cut(layer, "params", 0, rng)
        text = "%s holds no data parameter" % what
    elif kind == "unheld":
        name = str(rng.choice([n for n in DATATYPE_NAMES if n not in FIELDS]))
        layer["datatype"] = DATATYPE_NAMES.index(name)
        text = "%s has datatype %s, which a model file cannot hold" % (what, name)
    elif kind == "absent":
        # (the writer keeps a one-entry float or integer in its float32 or int16 field)
        held = np.dtype({float: np.float32, int: np.int16}.get(type(values), getattr(values, "dtype", None)))
        name = str(rng.choice([n for n, t in FIELDS.items() if np.dtype(t) != held]))
        layer["datatype"] = DATATYPE_NAMES.index(name)
        text = "%s has datatype %s but no data of that type" % (what, name)
    elif kind == "no_data":
        layer.pop("datatype", None)
        layer["params"][0] = (layer["params"][0][0], None, None)
        text = "%s holds no array data" % what
    else:
        # Another element count, or a negative extent; the quantisation left fitting the shape.
        count = int(np.asarray(values).size)
        shape = list(layer["shape"])
        choice = int(rng.integers(5))
        if choice == 4:   # (extents whose product no 64-bit count holds)
            shape = [2 ** 31 - 1] * 3
        elif choice == 0 or not shape:
            shape = shape + [2 + int(rng.integers(3))]
        elif choice == 1:
            shape[int(rng.integers(len(shape)))] = -1 - int(rng.integers(3))
        elif choice == 2:
            shape = [count + 1 + int(rng.integers(5))] if count != 1 else []
            shape = shape or [0]
        else:
            shape = shape + [0]
        if min(shape, default=0) >= 0 and math.prod(shape) == count:   # (a constant of no values)
            shape = [count + 1]
        for key in ("scale", "zero", "axis"):
            layer.pop(key, None)
        layer["shape"] = shape
        text = "%s holds %d values, which do not fit its shape %s" % (what, count, _shape_text(shape))
    return "constant_data", mutants.write(layers, model.inputs, model.outputs), _refusal(model, i, text)


def _operands():
    """The operands a reader takes by position, by layer type read back into a node: the operand
    keys its op requires (of the op that requires most, where several ops write the type); a
    concat, whose operands are a list, takes as many as it has and is left out."""
    from lumeta_oxa import _core
    from verify.core import REIMPORTED
    out = {}
    for row in _core.op_vocabulary():
        if row["layer_type"] in REIMPORTED and "values" not in row["operands"]:
            n = sum(key in row["required"] for key in row["operands"])
            if n:
                out[row["layer_type"]] = max(out.get(row["layer_type"], 0), n)
    return out


OPERANDS = _operands()
# The positions of the parameters a reader reads, in its order.
PARAMS = {"rsqrt": [0], "pad": [0, 1, 2], "concat": [0], "slice": [0, 1, 2], "shuffle": [0], "softmax": [0],
          "reduce_sum": [1, 0], "reduce_min": [1, 0], "reduce_max": [1, 0], "reduce_mean": [1, 0],
          "reduce_product": [1, 0]}
# Parameters read as a number (an integer or a float), by op and position.
NUMBERS = {("pad", 2), ("rsqrt", 0)}
# Parameters read as an integer, by op and position, and those read by name as an integer or a
# text, by op.
INTEGERS = {("concat", 0)} | {(op, 0) for op in PARAMS if op.startswith("reduce_")}
NAMED = {"conv2d": {"groups": "integer", "activation": "string"}, "pool2d": {"pooling": "string"}}


def missing_operand_form(data, rng):
    """A layer with fewer operands than its reader takes (its Inputs cut short, empty or absent)."""
    from verify import mutants
    drawn = _drawn_layer(data, rng, lambda model, layer, i: layer.op in OPERANDS and layer.inputs)
    if drawn is None:
        return None
    model, layers, i = drawn
    layer = layers[i]
    kept = int(rng.integers(min(OPERANDS[model.layers[i].op], len(layer["inputs"]))))
    _cut(layer, "inputs", kept, rng)
    return ("missing_operand", mutants.write(layers, model.inputs, model.outputs),
            _refusal(model, i, "layer '%s' has no input %d" % (layer["name"], kept)))


def missing_param_form(data, rng):
    """A layer without a parameter its reader reads (its Params cut short, empty or absent), or with
    a number, integer or text parameter holding none."""
    from verify import mutants
    drawn = _drawn_layer(data, rng, lambda model, layer, i: layer.op in PARAMS or layer.op in NAMED)
    if drawn is None:
        return None
    model, layers, i = drawn
    layer = layers[i]
    op = model.layers[i].op
    held = [(k, "number") for k in PARAMS.get(op, []) if (op, k) in NUMBERS] + \
        [(k, "integer") for k in PARAMS.get(op, []) if (op, k) in INTEGERS] + \
        [(k, NAMED[op][p[0]]) for k, p in enumerate(layer["params"]) if p[0] in NAMED.get(op, {})]
    if held and (op not in PARAMS or rng.integers(3) == 0):
        k, what = held[int(rng.integers(len(held)))]
        name, shape, _ = layer["params"][k]
        layer["params"][k] = (name, None if what == "string" else shape, None)
        text = "parameter '%s' of layer '%s' holds no %s" % (name, layer["name"], what)
    else:
        kept = int(rng.integers(max(PARAMS[op]) + 1))
        _cut(layer, "params", kept, rng)
        missing = next(k for k in PARAMS[op] if k >= kept)
        text = "layer '%s' has no parameter %d" % (layer["name"], missing)
    return "missing_param", mutants.write(layers, model.inputs, model.outputs), _refusal(model, i, text)


def number_spelling_form(data, rng):
    """A number parameter held as an integer written as the float of the same value, or one held
    as a float of a whole value an int16 holds written as that integer (an equivalent spelling);
    None when the file has neither."""
    from verify import mutants
    got = _rewritten(data)
    if got is None:
        return None
    model, layers = got

    def respelt(v):
        if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
            return float(v)
        if isinstance(v, float) and v.is_integer() and -2 ** 15 <= v < 2 ** 15:
            return int(v)
        return None

    found = [(i, k) for i, layer in enumerate(model.layers) for op, k in NUMBERS
             if layer.op == op and k < len(layers[i]["params"]) and respelt(layers[i]["params"][k][2]) is not None]
    if not found:
        return None
    i, k = found[int(rng.integers(len(found)))]
    name, shape, value = layers[i]["params"][k]
    layers[i]["params"][k] = (name, shape, respelt(value))
    return "number_spelling", mutants.write(layers, model.inputs, model.outputs), None


def model_io_form(data, rng):
    """The model's inputs or outputs naming a layer past those the file holds."""
    from verify import mutants
    got = _rewritten(data)
    if got is None:
        return None
    model, layers = got
    n = len(layers)
    number = int(rng.choice([n, n + 1 + int(rng.integers(1000)), 2 ** 32 - 1]))
    inputs, outputs = list(model.inputs), list(model.outputs)
    what = str(rng.choice(["inputs", "outputs"]))
    named = inputs if what == "inputs" else outputs
    named.insert(int(rng.integers(len(named) + 1)), number)
    return ("model_io", mutants.write(layers, inputs, outputs),
            _exact("ValueError: the model's %s name layer %d, which the file does not hold" % (what, number)))


def pool_params_form(data, rng):
    """A pool2d layer's parameters in a drawn order (the reader takes them by name), its head and
    tail left out or empty when both are zeros (no padding either way); None when the file has no
    pool."""
    from verify import mutants
    drawn = _drawn_layer(data, rng, lambda model, layer, i: layer.op == "pool2d")
    if drawn is None:
        return None
    model, layers, i = drawn
    params = layers[i]["params"]
    unpadded = all(not any(v for v in (shape or [])) for k, shape, _ in params if k in ("head", "tail"))
    how = int(rng.integers(3)) if unpadded else 0
    if how == 1:
        params = [p for p in params if p[0] not in ("head", "tail")]
    elif how == 2:   # (an empty list: no padding either)
        params = [(k, [] if k in ("head", "tail") else shape, v) for k, shape, v in params]
    layers[i]["params"] = [params[k] for k in rng.permutation(len(params))]
    return "pool_params", mutants.write(layers, model.inputs, model.outputs), None


def computed_constant_form(data, rng):
    """A float constant C (no model output) computed from constants instead (an equivalent
    spelling, within float32's rounding): rsqrt(D) times S, D drawn positive, the rsqrt's epsilon 0
    or one above some of D's entries, and S = C times sqrt(max(D, epsilon)); or a reshape of C's
    values held in another shape of as many entries; or, where element-wise arithmetic or a
    convolution's bias alone reads C, relu(C) - relu(-C), which stays computed (a convolution's
    bias so computed is neither widened nor folded into). None when the file has no such
    constant."""
    from verify import mutants

    def fits(model, layer, i):
        data = next(iter(layer.params.values()), None)
        return (layer.op == "constant" and not layer.quantised and i not in model.outputs
                and isinstance(data, np.ndarray) and data.dtype == np.float32)

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    c = layers[i]["params"][0][2].astype(np.float64)
    shape = list(c.shape)
    name = layers[i]["name"]
    codes = {n: code for code, n in oxa_eval.OPS.items()}

    def constant(suffix, value):
        value = np.asarray(value, np.float32)
        return dict(type=codes["constant"], name=name + suffix, shape=list(value.shape), inputs=[],
                    params=[("data", None, value)], datatype=8)

    def layer(op, inputs, params):
        return dict(type=codes[op], name=name, shape=shape, inputs=inputs, params=params, datatype=8)

    readers = [(layer.op, layer.inputs.index(i)) for layer in model.layers if i in layer.inputs]
    computable = all(op in ("add", "subtract", "multiply", "divide") or (op, k) == ("conv2d", 2) for op, k in readers)
    kind = int(rng.integers(3 if computable else 2))
    if kind == 2:
        # (relu(C) - relu(-C): computed at run time, where a constant alone is folded)
        made = [constant("_plus", c), dict(layer("relu", [i], []), name=name + "_positive"), constant("_minus", -c),
                dict(layer("relu", [i + 2], []), name=name + "_negative"), layer("subtract", [i + 1, i + 3], [])]
    elif kind:
        d = rng.uniform(0.25, 4.0, c.shape)
        epsilon = [0.0, float(rng.uniform(0.5, 3.0))][int(rng.integers(2))]
        s = c * np.sqrt(np.maximum(d, epsilon))
        made = [constant("_d", d), dict(layer("rsqrt", [i], [("epsilon", None, epsilon)]), name=name + "_r"),
                constant("_s", s), layer("multiply", [i + 1, i + 2], [])]
    else:
        other = [[c.size], [1] + shape, shape[::-1], shape + [1]][int(rng.integers(4))]
        made = [constant("_v", c.reshape(other)), layer("reshape", [i], [("shape", shape, None)])]
    # The new layers take the constant's place (its name stays the last one's); later indices move.
    at = {j: j + (len(made) - 1 if j >= i else 0) for j in range(len(layers))}
    out = layers[:i] + made + layers[i + 1:]
    for old in layers:
        old["inputs"] = [at[j] for j in old.get("inputs", [])]
    return ("computed_constant", mutants.write(out, [at[j] for j in model.inputs], [at[j] for j in model.outputs]),
            None)


def _inserted(layers, model, at, made):
    """The file's layers with `made` read from position `at` on (their inputs: indices of the file
    as it is, or ("made", k) for made[k]); later layers move. (layers, inputs, outputs, moved): the
    last three in the new numbering, moved(j) the new index of layer j of the file."""
    def moved(j):
        return j + (len(made) if j >= at else 0)
    out = [dict(layer, inputs=[moved(k) for k in layer.get("inputs", [])]) for layer in layers]
    taken = {layer["name"] for layer in layers}
    for m in made:   # (each layer's name its own)
        while m["name"] in taken:
            m["name"] += "_"
        taken.add(m["name"])
    out[at:at] = [dict(m, inputs=[at + k[1] if isinstance(k, tuple) else moved(k) for k in m["inputs"]]) for m in made]
    return out, [moved(j) for j in model.inputs], [moved(j) for j in model.outputs], moved


# The name a spliced chain gives the layer it reads, whose own name the chain's last layer takes:
# <name>_source, with as many "_" after it as make it new.
SOURCE = "_source"


def spliced_from(name):
    """The name a layer renamed by _spliced had (None for any other layer): a judge of layers by
    their names holds it to the tensor it computed under that name."""
    bare = name.rstrip("_")
    return bare[:-len(SOURCE)] if bare.endswith(SOURCE) and len(bare) > len(SOURCE) else None


def _spliced(layers, model, i, made):
    """The file's layers with `made` read after layer i (see _inserted), the last of them read in
    its place by every later layer and model output, under its name (layer i takes another: a
    layer's name says which of the source's tensors it holds). A model input keeps its name and
    stays an output where it is one. (layers, inputs, outputs) for mutants.write."""
    out, inputs, outputs, moved = _inserted(layers, model, i + 1, made)
    last = i + len(made)
    for layer in out[last + 1:]:
        layer["inputs"] = [last if k == i else k for k in layer["inputs"]]
    if model.layers[i].op == "input":
        return out, inputs, outputs
    taken = {layer["name"] for layer in out}
    name = out[i]["name"] + SOURCE
    while name in taken:
        name += "_"
    out[i]["name"], out[last]["name"] = name, out[i]["name"]
    return out, inputs, [last if j == i else j for j in outputs]


PRODUCTS = ("conv2d", "deconv2d", "dense", "linear", "matmul")


def _sign_of_zero_read(model, i):
    """Whether a layer computed from layer i (or i itself) tells -0 from +0 in what it gives: a
    division or a power by it, an rsqrt of it (-inf for -0). A spelling of layer i that is exact
    for every other value (the normalisation's x * d + c with c 0) may give a zero of the other
    sign, which only such a layer shows."""
    reached = {i}
    for k, layer in enumerate(model.layers):
        if k > i and reached.intersection(layer.inputs):
            reached.add(k)
    return any(model.layers[k].op in ("divide", "pow", "rsqrt") for k in reached)


def _behind_product(model, i):
    """Whether layer i computes from a convolution or a matrix product through layers of one
    computed operand each, each read by the next alone: the converter may fold that chain into the
    product (a bias, a normalisation, an activation), which then holds layer i's value under the
    product's name while a stand-in after it holds the same value under layer i's; the judges
    take a value held under a tensor's name for that tensor's alone."""
    readers = {}
    for layer in model.layers:
        for k in layer.inputs:
            readers[k] = readers.get(k, 0) + 1
    j = i
    while True:
        computed = [k for k in model.layers[j].inputs if model.layers[k].op != "constant"]
        if len(computed) != 1 or readers.get(computed[0], 0) != 1 or computed[0] in model.outputs:
            return False
        j = computed[0]
        if model.layers[j].op in PRODUCTS:
            return True


def _splicable(model, i):
    """Whether a chain after layer i is read: a model input is read by the chain only where a
    later layer reads it (the model's outputs keep naming it). And not after a quantised matmul:
    one that another layer reads becomes a dense layer, whose bias takes one scale of A or one
    per column (A's scales per row are refused then)."""
    layer = model.layers[i]
    if layer.op == "matmul" and layer.quantised or _behind_product(model, i):
        return False
    return layer.op != "input" or any(i in other.inputs for other in model.layers)


def _stored_as(layer):
    """The keys of a layer that say how it stores its values (datatype and quantisation)."""
    return {k: layer[k] for k in ("datatype", "scale", "zero") if k in layer}


def upsampling_form(data, rng):
    """A 4-D layer X [n, h, w, c] (no constant, of one scale if quantised) read through a nearest
    upsampling by 2 written as an exporter writes one, then a max pool of 2 x 2 windows and strides
    that takes X back (an equivalent spelling): X twice along the channels, that twice along the
    width, reshaped to [n, 2h, 2w, c] ("whole", the converter makes one resize of it); or X
    reshaped to [n, h, w, 1, c], twice along axis 3, reshaped to [n, h, 1, w, 2, c], that twice
    along axis 2 and reshaped to [n, 2h, 2w, c] ("axes"). Drawn with the doubling of one extent
    broken too, which the converter must leave as it is: the reshape to [n, 2h, w, 2c] ("height",
    then reshaped back, its first c channels taken and pooled along the width) or to [n, h, 4w, c]
    ("width", pooled 1 x 4), to [2n, 2h, 2w, c / 2] ("batch": the height and width doubled, the
    batch and channels not) or to [n, 2h, 2w * c] ("rank"), each then reshaped back and cut like
    "height". None when the file has no such layer."""
    from verify import mutants

    def fits(model, layer, i):
        return (len(layer.shape) == 4 and layer.op not in ("constant", "variable") and min(layer.shape) > 0
                and int(np.prod(layer.shape)) <= 4096 and (layer.scale is None or len(layer.scale) == 1)
                and _splicable(model, i))

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    n, h, w, c = layers[i]["shape"]
    name = layers[i]["name"]
    stored = _stored_as(layers[i])
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}

    def layer(op, suffix, shape, inputs, params):
        return dict(type=codes[op], name="%s_up_%s" % (name, suffix), shape=list(shape), inputs=inputs,
                    params=params, **stored)

    def concat(suffix, shape, k, axis):
        return layer("concat", suffix, shape, [k, k], [("axis", None, axis)])

    def reshape(suffix, shape, k):
        return layer("reshape", suffix, shape, [k], [("shape", list(shape), None)])

    def pool(k, kh, kw, shape):
        zeros = [0, 0, 0, 0]
        return layer("pool2d", "pool", shape, [k], [
            ("pooling", None, "MAXIMUM"), ("strides", [1, kh, kw, 1], None), ("ksize", [1, kh, kw, 1], None),
            ("tail", zeros, None), ("head", zeros, None)])

    def cut(k, tail):
        return layer("slice", "cut", tail, [k], [("axes", [0, 1, 2, 3], None), ("head", [0, 0, 0, 0], None),
                                                 ("tail", list(tail), None), ("strides", [1, 1, 1, 1], None)])

    kind = str(rng.choice(["whole", "axes", "height", "width", "batch", "rank"]))
    if kind == "batch" and c % 2:
        kind = "height"
    if kind == "axes":
        chain = [reshape("r1", [n, h, w, 1, c], i), concat("c1", [n, h, w, 2, c], ("made", 0), 3),
                 reshape("r2", [n, h, 1, w, 2, c], ("made", 1)), concat("c2", [n, h, 2, w, 2, c], ("made", 2), 2),
                 reshape("r3", [n, 2 * h, 2 * w, c], ("made", 3)), pool(("made", 4), 2, 2, [n, h, w, c])]
    else:
        # (X twice along the channels, that twice along the width: [n, h, 2w, 2c], each row of X
        # the channels of two neighbours of the row upsampled)
        chain = [concat("c1", [n, h, w, 2 * c], i, 3), concat("c2", [n, h, 2 * w, 2 * c], ("made", 0), 2)]
        if kind == "whole":
            chain += [reshape("r", [n, 2 * h, 2 * w, c], ("made", 1)), pool(("made", 2), 2, 2, [n, h, w, c])]
        elif kind in ("height", "batch", "rank"):
            # (its even rows hold X, its odd ones X again; read back as [n, h, 2w, 2c], X is the
            # first w columns of the first c channels; "batch": reshaped to [2n, 2h, 2w, c / 2],
            # height and width doubled but not the rest; "rank": to [n, 2h, 2w * c], of rank 3)
            first = {"height": [n, 2 * h, w, 2 * c], "batch": [2 * n, 2 * h, 2 * w, c // 2],
                     "rank": [n, 2 * h, 2 * w * c]}[kind]
            # (kept apart from the reshape back, which would take its place: pooled 1 x 1, or sliced
            # whole at rank 3)
            whole = pool(("made", 2), 1, 1, first) if kind != "rank" else layer(
                "slice", "whole", first, [("made", 2)], [("axes", [0, 1, 2], None), ("head", [0, 0, 0], None),
                                                         ("tail", first, None), ("strides", [1, 1, 1], None)])
            chain += [reshape("r", first, ("made", 1)), whole, reshape("back", [n, h, 2 * w, 2 * c], ("made", 3)),
                      cut(("made", 4), [n, h, w, c])]
        else:
            # (X upsampled along the width, then again: pooled by 2 along it, X twice side by side)
            chain += [reshape("r", [n, h, 4 * w, c], ("made", 1)), pool(("made", 2), 1, 2, [n, h, 2 * w, c]),
                      cut(("made", 3), [n, h, w, c])]
    out, inputs, outputs = _spliced(layers, model, i, chain)
    return "upsampling", mutants.write(out, inputs, outputs), None


def conv_spelling_form(data, rng):
    """A conv2d layer spelt otherwise with the same meaning (the reader takes its parameters by
    name, its bias when it has three operands): its parameters in a drawn order ("order"); the
    constant bias of a float convolution of no activation left out, added by an add layer after
    it ("bias_apart"), or left out where it is all zeros ("no_bias"); its padding taken out into a
    pad layer before it, of the value 0 (or the zero point of a quantised operand), marked
    fusible or not ("pad_apart").
    The converter folds the addition into the bias and the pad into the convolution again. None
    when the file has no convolution."""
    from verify import mutants
    drawn = _drawn_layer(data, rng, lambda model, layer, i: layer.op == "conv2d")
    if drawn is None:
        return None
    model, layers, i = drawn
    conv = layers[i]
    params = dict((k, (shape, value)) for k, shape, value in conv["params"])
    x = conv["inputs"][0]
    bias = conv["inputs"][2] if len(conv["inputs"]) > 2 else None
    float_bias = (bias is not None and model.layers[bias].op == "constant" and not model.layers[bias].quantised
                  and isinstance(model.layers[bias].params.get("data"), np.ndarray)
                  and model.layers[bias].params["data"].dtype == np.float32)
    head, tail = (list(params.get(k, ([0] * 4, None))[0] or [0] * 4) for k in ("head", "tail"))
    x_layer = model.layers[x]
    linear = params.get("activation", (None, "linear"))[1] in ("linear", "none")
    kinds = ["order"] + (["bias_apart"] if float_bias and linear and not model.layers[i].quantised else []) + \
        (["no_bias"] if float_bias and not np.any(model.layers[bias].params["data"]) else []) + \
        (["pad_apart"] if any(head + tail) and len(x_layer.shape) == 4 and
         (x_layer.scale is None or len(x_layer.scale) == 1) else [])
    kind = str(rng.choice(kinds))
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}
    if kind == "order":
        conv["params"] = [conv["params"][k] for k in rng.permutation(len(conv["params"]))]
        return "conv_spelling", mutants.write(layers, model.inputs, model.outputs), None
    if kind == "no_bias":
        conv["inputs"] = conv["inputs"][:2]
        if not any(bias in layer.get("inputs", []) for layer in layers) and bias not in model.outputs:
            # (the bias then read by no layer goes: the file holds no layer that nothing reads)
            del layers[bias]
            for layer in layers:
                layer["inputs"] = [k - (k > bias) for k in layer.get("inputs", [])]
            return ("conv_spelling", mutants.write(layers, [k - (k > bias) for k in model.inputs],
                                                   [k - (k > bias) for k in model.outputs]), None)
        return "conv_spelling", mutants.write(layers, model.inputs, model.outputs), None
    if kind == "bias_apart":
        name = conv["name"]
        conv["inputs"], conv["name"] = conv["inputs"][:2], name + "_unbiased"
        while any(other["name"] == conv["name"] for other in layers if other is not conv):
            conv["name"] += "_"
        add = dict(type=codes["add"], name=name, shape=list(conv["shape"]), inputs=[i, bias], params=[])
        add.update(_stored_as(conv))
        out, inputs, outputs = _spliced(layers, model, i, [add])
        return "conv_spelling", mutants.write(out, inputs, outputs), None
    # pad_apart: the pad goes just before the convolution and only it reads the pad.
    shape = [int(d) + a + b for d, a, b in zip(x_layer.shape, head, tail)]
    zero = int(x_layer.zero[0]) if x_layer.quantised else 0.0
    pad = dict(type=codes["pad"], name=conv["name"] + "_padded", shape=shape, inputs=[x],
               params=[("head", head, None), ("tail", tail, None), ("value", None, zero)] +
               ([("fusible", [], None)] if rng.integers(2) else []))
    pad.update(_stored_as(layers[x]))
    conv["params"] = [(k, [0] * 4 if k in ("head", "tail") else sh, v) for k, sh, v in conv["params"]]
    out, inputs, outputs, moved = _inserted(layers, model, i, [pad])
    out[moved(i)]["inputs"][0] = i
    return "conv_spelling", mutants.write(out, inputs, outputs), None


def io_spelling_form(data, rng):
    """The file spelt otherwise where the reader supplies what is left out (an equivalent
    spelling): a slice whose strides are all 1 without its strides ("strides"); the model's input
    list left out where it names the input layers in their order, or its output list where it
    names the layers nothing reads in theirs ("io_left_out"); an input named twice in the input
    list ("input_twice"); the input list in another order than the input layers', which the
    converted file keeps ("inputs_reordered"); a constant without its Datatype, read from the one
    data field it holds ("untyped"). None when none of them fits the file."""
    from verify import mutants
    got = _rewritten(data)
    if got is None:
        return None
    model, layers = got
    read = {k for layer in layers for k in layer.get("inputs", [])}
    kinds = []
    unit = [i for i, layer in enumerate(layers) if model.layers[i].op == "slice" and len(layer["params"]) > 3
            and all(v == 1 for v in layer["params"][3][1] or [])]
    if unit:
        kinds.append("strides")
    inputs, outputs = list(model.inputs), list(model.outputs)
    externals = [i for i, layer in enumerate(model.layers) if layer.op == "input"]
    sinks = [i for i in range(len(layers)) if i not in read]
    if inputs == externals or outputs == sinks:
        kinds.append("io_left_out")
    if inputs:
        kinds.append("input_twice")
    if len(set(inputs)) > 1:
        kinds.append("inputs_reordered")
    typed = [i for i, layer in enumerate(layers) if model.layers[i].op == "constant" and "datatype" in layer]
    if typed:
        kinds.append("untyped")
    if not kinds:
        return None
    kind = str(rng.choice(kinds))
    if kind == "strides":
        i = unit[int(rng.integers(len(unit)))]
        layers[i]["params"] = layers[i]["params"][:3]
    elif kind == "io_left_out":
        which = [w for w, named, held in (("inputs", inputs, externals), ("outputs", outputs, sinks)) if named == held]
        if str(rng.choice(which)) == "inputs":
            inputs = None
        else:
            outputs = None
    elif kind == "untyped":
        del layers[typed[int(rng.integers(len(typed)))]]["datatype"]
    elif kind == "inputs_reordered":
        order = list(rng.permutation(len(inputs)))
        if order == sorted(order):
            order = order[1:] + order[:1]
        inputs = [inputs[int(k)] for k in order]
    else:
        inputs.insert(int(rng.integers(len(inputs) + 1)), inputs[int(rng.integers(len(inputs)))])
    return "io_spelling", mutants.write(layers, inputs, outputs), None


def long_concat_form(data, rng):
    """A layer X (no constant, of one scale if quantised) joined with itself 17 to 40 times along
    one axis (written as it is or from the end) and sliced back to its first copy, which the
    converter splits into partial joins of 16 at most (an equivalent spelling). Where X is
    quantised the join holds X's scale and zero point once, or a scale (and a zero point) per
    entry of the axis joined, X's along its first copy and others along the rest.
    The slice is named as the converter would name the first partial join half the time. None
    when the file has no such layer."""
    from verify import mutants

    def fits(model, layer, i):
        return (0 < len(layer.shape) <= 4 and layer.op not in ("constant", "variable") and min(layer.shape) > 0
                and int(np.prod(layer.shape)) * 40 <= 65536 and (layer.scale is None or len(layer.scale) == 1)
                and _splicable(model, i))

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    shape = list(layers[i]["shape"])
    rank = len(shape)
    axis = int(rng.integers(rank))
    count = int(rng.choice([17, 32, 33, int(rng.integers(18, 41))]))
    joined = list(shape)
    joined[axis] *= count
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}
    name = layers[i]["name"] + "_joined"
    concat = dict(type=codes["concat"], name=name, shape=joined, inputs=[i] * count,
                  params=[("axis", None, axis - rank if rng.integers(2) else axis)], **_stored_as(layers[i]))
    if "scale" in concat and rng.integers(2):
        # (X's own for its first copy, the one read back; the others' drawn, which store their
        # copies otherwise: a partial join that took another copy's parameters shows)
        extent, total = shape[axis], joined[axis]
        scale = np.asarray(concat["scale"], np.float64) * rng.uniform(0.5, 2.0, total)
        scale[:extent] = concat["scale"][0]
        concat["scale"] = scale.astype(np.float32)
        if rng.integers(2):
            info = np.iinfo(np.int8 if layers[i].get("datatype") == 0 else np.uint8)
            zero = rng.integers(info.min // 2, info.max // 2 + 1, total)
            zero[:extent] = concat["zero"][0]
            concat["zero"] = zero
        concat["axis"] = axis
    cut = dict(type=codes["slice"], name=name + "_split_0" if rng.integers(2) else name + "_first", shape=shape,
               inputs=[("made", 0)], params=[("axes", list(range(rank)), None), ("head", [0] * rank, None),
                                             ("tail", shape, None), ("strides", [1] * rank, None)],
               **_stored_as(layers[i]))
    out, inputs, outputs = _spliced(layers, model, i, [concat, cut])
    return "long_concat", mutants.write(out, inputs, outputs), None


def normalised_form(data, rng):
    """A float layer X (no constant) computed as a batch normalisation of X' = (X - c) / d, d drawn
    per channel (its last axis), with statistics that give x * d + c (an equivalent spelling, c 0
    and every parameter a power of 2 or a multiple of 1/8, so that the normalisation's factor and
    addend come out exactly): a convolution of no activation of its own constant filter and bias
    gives X' itself, its filter and bias scaled back (the converter folds the normalisation into
    them where its output is square), any other X through a subtraction and a division after it.
    None when the file has no such layer."""
    from verify import mutants

    def floats(layer):
        return not layer.quantised and layer.dtype in (None, np.dtype(np.float32))

    def fits(model, layer, i):
        return (0 < len(layer.shape) <= 4 and layer.op not in ("constant", "variable", "input") and floats(layer)
                and layer.shape[-1] > 0 and not _behind_product(model, i) and not _sign_of_zero_read(model, i))

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    shape = list(layers[i]["shape"])
    channels = shape[-1]
    name = layers[i]["name"]
    # (powers of 2 and eighths, so that d = scale / sqrt(variance + epsilon) and
    # c = offset - scale * mean / sqrt(variance + epsilon) come out exactly: d a power of 2, c 0)
    d = rng.choice([0.5, 1.0, 2.0], channels) * rng.choice([-1.0, 1.0], channels)
    c = np.zeros(channels)
    root = rng.choice([0.5, 1.0, 2.0], channels)
    epsilon = float([0.0, 0.25][int(rng.integers(2))])
    variance = root * root - epsilon
    mean = rng.integers(-8, 9, channels) / 8.0
    scale, offset = d * root, c + d * mean
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}

    def constant(suffix, value):
        value = np.asarray(value, np.float32)
        return dict(type=codes["constant"], name=name + suffix, shape=list(value.shape), inputs=[],
                    params=[("data", None, value)], datatype=8)

    layer = model.layers[i]
    own = []
    if (layer.op == "conv2d" and len(layer.inputs) == 3 and layer.params.get("groups", 1) == 1
            and layer.params.get("activation", "linear") in ("linear", "none")):
        own = [k for k in layer.inputs[1:] if model.layers[k].op == "constant" and floats(model.layers[k])
               and sum(k in other.inputs for other in model.layers) == 1]
    stats = [constant("_mean", mean), constant("_variance", variance), constant("_offset", offset),
             constant("_scale", scale), constant("_epsilon", [epsilon])]
    if len(own) == 2:
        # (the filter's output channels run along its last axis)
        f, b = (np.asarray(layers[k]["params"][0][2], np.float64) for k in own)
        layers[own[0]]["params"][0] = ("data", None, (f / d).astype(np.float32))
        layers[own[1]]["params"][0] = ("data", None, ((b - c) / d).astype(np.float32))
        made = []
    else:
        made = [constant("_c", c),
                dict(type=codes["subtract"], name=name + "_less", shape=shape, inputs=[i, ("made", 0)], params=[]),
                constant("_d", d), dict(type=codes["divide"], name=name + "_over", shape=shape,
                                        inputs=[("made", 1), ("made", 2)], params=[])]
    at = len(made) - 1
    source = ("made", at) if made else i
    made += stats + [dict(type=codes["batchnorm"], name=name + "_normalised", shape=shape,
                          inputs=[source] + [("made", at + 1 + k) for k in (0, 1, 2, 3, 4)], params=[])]
    out, inputs, outputs = _spliced(layers, model, i, made)
    return "normalised", mutants.write(out, inputs, outputs), None


def name_taken_form(data, rng):
    """A layer named as an earlier one (the file refers to layers by number, the converter's graph
    by name: read so, one would stand for the other), held refused. None for a file of one layer."""
    from verify import mutants
    got = _rewritten(data)
    if got is None or len(got[1]) < 2:
        return None
    model, layers = got
    i = int(rng.integers(1, len(layers)))
    j = int(rng.integers(i))
    layers[i]["name"] = layers[j]["name"]
    return ("name_taken", mutants.write(layers, model.inputs, model.outputs),
            _exact("ValueError: layer %d is named '%s', as layer %d is: each layer of a model file needs a name of "
                   "its own" % (i, layers[j]["name"], j)))


def pads_form(data, rng):
    """A float 4-D layer X (no constant) padded and taken back by a slice (an equivalent spelling):
    padded twice ("chain"), or, X a model input, padded and read by a 1 x 1 convolution that passes
    its channels on ("conv"; the padded channels' weights drawn where the fill is 0, else 0). Each pad
    pads the height and width, or the batch or the channels as well, with 0 or another value,
    marked fusible or not: the converter folds a pad of 0 along the height and width alone into the
    convolution or the pad that reads it, and keeps the others. None when the file has no such
    layer."""
    from verify import mutants

    def fits(model, layer, i):
        return (len(layer.shape) == 4 and layer.op not in ("constant", "variable") and not layer.quantised
                and layer.dtype in (None, np.dtype(np.float32)) and min(layer.shape) > 0
                and int(np.prod(layer.shape)) <= 4096 and _splicable(model, i))

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    shape = list(layers[i]["shape"])
    name = layers[i]["name"]
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}

    def amounts():
        head, tail = [0] + list(rng.integers(0, 3, 2)) + [0], [0] + list(rng.integers(0, 3, 2)) + [0]
        if rng.integers(3) == 0:   # (the batch or the channels too, before or after)
            (head, tail)[int(rng.integers(2))][int(rng.choice([0, 3]))] = int(rng.integers(1, 3))
        return [int(a) for a in head], [int(a) for a in tail]

    def pad(suffix, source, before, head, tail, value):
        padded = [d + a + b for d, a, b in zip(before, head, tail)]
        return dict(type=codes["pad"], name=name + suffix, shape=padded, inputs=[source],
                    params=[("head", list(head), None), ("tail", list(tail), None), ("value", None, value)] +
                    ([("fusible", [], None)] if rng.integers(2) else [])), padded

    def fill():
        return [0.0, float(rng.choice([-1.5, 0.5, 2.0]))][int(rng.integers(4) == 0)]

    # (a convolution passes no infinity or NaN on unchanged: it adds the other channels' products
    # with them, 0 times infinity among them; it reads the model's input, which is fed finite values)
    kind = str(rng.choice(["chain", "conv"] if model.layers[i].op == "input" else ["chain"]))
    head, tail = amounts()
    first, padded = pad("_padded", i, shape, head, tail, fill())
    made = [first]
    if kind == "chain":
        head2, tail2 = amounts()
        second, padded = pad("_padded_again", ("made", 0), padded, head2, tail2, fill())
        made.append(second)
        head = [a + b for a, b in zip(head, head2)]
    else:
        value = first["params"][2][2]
        c, wide = shape[3], padded[3]
        weights = np.zeros((1, 1, wide, c), np.float32)
        weights[0, 0, head[3]:head[3] + c] = np.eye(c)
        if value == 0.0:
            others = [k for k in range(wide) if not head[3] <= k < head[3] + c]
            weights[0, 0, others] = rng.standard_normal((len(others), c))
        ones = [1, 1, 1, 1]
        made += [dict(type=codes["constant"], name=name + "_pass", shape=[1, 1, wide, c], inputs=[],
                      params=[("data", None, weights)], datatype=8),
                 dict(type=codes["constant"], name=name + "_pass_bias", shape=[c], inputs=[],
                      params=[("data", None, np.zeros(c, np.float32))], datatype=8),
                 dict(type=codes["conv2d"], name=name + "_passed", shape=padded[:3] + [c],
                      inputs=[("made", 0), ("made", 1), ("made", 2)],
                      params=[("activation", None, "linear"), ("groups", None, 1), ("dilations", ones, None),
                              ("strides", ones, None), ("tail", [0] * 4, None), ("head", [0] * 4, None)])]
        head[3] = 0
    made.append(dict(type=codes["slice"], name=name + "_unpadded", shape=shape, inputs=[("made", len(made) - 1)],
                     params=[("axes", [0, 1, 2, 3], None), ("head", head, None),
                             ("tail", [a + d for a, d in zip(head, shape)], None), ("strides", [1] * 4, None)]))
    out, inputs, outputs = _spliced(layers, model, i, made)
    return "pads", mutants.write(out, inputs, outputs), None


def shared_weights_form(data, rng):
    """A float convolution computed twice, the second reading the first's filter and bias, each
    doubled, and its value taken as a quarter of their sum (an equivalent spelling: powers of 2
    scale exactly). The converter gives the two filters and biases of their own before it folds
    the doublings into them. None when the file has no such convolution."""
    from verify import mutants

    def fits(model, layer, i):
        return (layer.op == "conv2d" and not layer.quantised and layer.dtype in (None, np.dtype(np.float32))
                and all(model.layers[k].op == "constant" for k in layer.inputs[1:]))

    drawn = _drawn_layer(data, rng, fits)
    if drawn is None:
        return None
    model, layers, i = drawn
    conv = layers[i]
    codes = {n_: code for code, n_ in oxa_eval.OPS.items()}
    twin = dict(conv, name=conv["name"] + "_twin", inputs=list(conv["inputs"]), params=list(conv["params"]))
    shape = list(conv["shape"])
    name = conv["name"]

    def constant(suffix, value):
        value = np.full([1] if rng.integers(2) else [shape[-1]], value, np.float32)
        return dict(type=codes["constant"], name=name + suffix, shape=list(value.shape), inputs=[],
                    params=[("data", None, value)], datatype=8)

    def binary(op, suffix, x, y):
        return dict(type=codes[op], name=name + suffix, shape=shape, inputs=[x, y], params=[])

    # (each convolution doubled, which the converter folds into its filter and bias: powers of 2
    # scale exactly)
    made = [twin, constant("_two", 2.0), binary("multiply", "_doubled", i, ("made", 1)), constant("_two_again", 2.0),
            binary("multiply", "_twin_doubled", ("made", 0), ("made", 3)),
            binary("add", "_both", ("made", 2), ("made", 4)),
            constant("_quarter", 0.25), binary("multiply", "_quartered", ("made", 5), ("made", 6))]
    out, inputs, outputs = _spliced(layers, model, i, made)
    return "shared_weights", mutants.write(out, inputs, outputs), None


FORMS = (identifier_form, entry_scales_form, type_code_form, input_index_form, truncated_form,
         quantisation_form, constant_data_form, missing_operand_form, missing_param_form, number_spelling_form,
         model_io_form, computed_constant_form, pool_params_form, upsampling_form, conv_spelling_form,
         io_spelling_form, long_concat_form, normalised_form,
         name_taken_form, pads_form, shared_weights_form)


def forms(data, case):
    """[(name, file, refusal pattern or None)] for the case's converted file `data`."""
    from verify.core import case_rng
    rng = case_rng(case, "oxa_forms")
    drawn = [form(data, rng) for form in FORMS]
    return [("roundtrip+" + f[0],) + f[1:] for f in drawn if f is not None]
