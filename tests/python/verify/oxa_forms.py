"""Unusual and hostile spellings of a converted .oxa file, read again as a source (the round trip's
variants "roundtrip+<form>"). Each alters the default variant's file at one place drawn from the
case's own generator (case_rng(case, "oxa_forms")), so the models and every other draw stay as they
were. A form is either

    an equivalent spelling: the file converts to a file computing what the source computes
        identifier     bytes 4-7 hold another file identifier (the reader does not check it)
        entry_scales   a 1-D quantised constant (no model output) holds one scale per entry (its single scale
                       repeated), one zero point or one per entry, and no Axis, 0 or 3 (a 1-D
                       layer's scales run along its only dimension)
    or a form the reader must refuse, held to its exact text and notes
        type_code      one layer's Type (a ushort, rewritten in place) a code no reader takes: a
                       type the file defines that is never read back, a code in a gap between the
                       defined ones, the largest defined + 1, + a few, 65535. Type 0 (none) is
                       also what a layer without the field reads as (the field's default).
        input_index    one operand index of a layer naming a layer not read before it: a later
                       one, the layer count, past it, 2**32 - 1
        truncated      the file cut short at a drawn length, by 8 bytes or more

Every form is drawn for every case whose file is read again; the alteration is byte-level on the
FlatBuffers layout tests/python/oxa_eval.py reads (entry_scales is written again through
verify/mutants.py's writer)."""

import re
import struct

import numpy as np

import oxa_eval
from flatbuffers import number_types as nt

# Codes the schema defines, by name (docs/format.md; oxa_eval.OPS less what the reader reads back
# without effect).
DEFINED = {name: code for code, name in oxa_eval.OPS.items()}
DEFINED.update(image_standardize=110, svm=120, svm_update_kernel=121, svm_decision_stats=122,
               svm_soft_probability=123, final=124)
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


FORMS = (identifier_form, entry_scales_form, type_code_form, input_index_form, truncated_form)


def forms(data, case):
    """[(name, file, refusal pattern or None)] for the case's converted file `data`."""
    from verify.core import case_rng
    rng = case_rng(case, "oxa_forms")
    drawn = [form(data, rng) for form in FORMS]
    return [("roundtrip+" + f[0],) + f[1:] for f in drawn if f is not None]
