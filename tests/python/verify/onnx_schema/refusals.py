"""The forms README.md lists as refused (its "What it does not do", ONNX), each with the error the
converter refuses it with, naming the node.

A model of this route converts, and its file is judged by value, or it is refused: the refusal is
taken only where the error names a node of the model drawn in one of these forms (graph.Graph.
refusable_if: the builder that drew the form says so), in the words its reason gives. Any other
refusal is a failure of the model. Forms that reading codes can lead to anywhere (a move of codes
quantised per channel that no one axis holds, computed codes re-read per channel) are taken for
the nodes the README names them for, where the model quantises per channel at all.

A pattern's {node} is the node's name, escaped."""

import re

# The error that an output the file cannot compute ends in, up to the note that names the operator.
NOT_IMPORTED = r"The output '[^']*' (has no node in the imported graph|is computed from operators that were not " \
               r"imported|(.|\n)*outputs? cannot be computed)(.|\n)*"
# reason -> the error (message and notes) that refuses a node of that form, naming it
REASONS = {
    # "1-D and 3-D pooling and convolution … are not converted"
    "image_rank": r"node '{node}' \((MaxPool|AveragePool|GlobalAveragePool|Conv)\) reads '[^']*' of shape \[[^]]*\]; "
                  r"only 2-D images \[N, C, H, W\] are supported",
    # "Clip bounds other than the constants 0 and 6 … end in the error above"
    "clip": NOT_IMPORTED + r"Clip \({named}: only the "
            r"bounds 0 and 6 \(relu6\) have a layer\)",
    # "Cast of data computed at run time … end in the error above"
    "cast": NOT_IMPORTED + r"Cast \({named}: a cast "
            r"of data computed at run time has no layer\)",
    # "edge/reflect padding … not converted"
    "pad_mode": r"Unable to support pad type (edge|reflect)\.\nwhile importing node '{node}' \(Pad\)",
    # "dilated pooling … not converted"
    "dilated_pool": r"attribute 'dilations' of node '{node}' \(MaxPool\) is \[[^]]*\]; dilated pooling is not "
                    r"supported",
    # "Every other form is refused with an error that names the node and the attribute at fault"
    "resize": NOT_IMPORTED + r"Resize \({named}: (its mode '\w+' has no layer|through its (scales|nearest_mode|"
              r"coordinate_transformation_mode), it reads other input positions|it resizes the (batch|channels) "
              r"axis|only the height and width of an NCHW tensor)",
    # "Gemm with alpha or beta other than 1 and a B or C computed at run time"
    "gemm_scalars": r"node '{node}' \(Gemm\): (alpha|beta) other than 1 needs a constant float",
    # "a move of codes quantised per channel to a shape where no one axis holds their channels …,
    # naming the move"; "a Concat of codes quantised per channel otherwise than each other"
    "codes_axis": r"node '{node}' \([A-Za-z]+\) moves codes (quantised|read) with .*(where no one axis "
                  r"holds their entries|which no one axis of .* holds)",
    # "An operator of the standard sets that computes on the integers of 8-bit codes (Add, Sub, Mul,
    # Div …; Cast; a linear Resize or Upsample) is refused naming the node and the codes …, and so is
    # one whose integer result a DequantizeLinear reads as codes"
    "integer_codes": r"node '{node}' \([A-Za-z]+\) computes (on the integers of codes \('[^']*', quantised with .*\), "
                     r"which is not converted: the file computes on the values codes stand for|integers that are read "
                     r"as codes quantised with )",
    # "A MaxPool of codes quantised along an axis its windows pool is refused where a window takes codes
    # of other scales or zero points"
    "pool_window": r"node '{node}' \(MaxPool\) pools codes quantised with .*: its windows take the maximum of codes "
                   r"of other scales or zero points",
    # "Computed codes read with other scales than their producer's, where either quantises per
    # channel, are refused, naming the node and both scales"; "a Relu of int8 codes quantised per
    # channel with other zero points is refused as such a reading"
    "codes_reread": r"node '{node}' \([A-Za-z]+\) reads '[^']*' as codes of scale .* and zero point .*, but '[^']*' "
                    r"holds codes of scale .*: reading computed codes with other scales per channel is not converted",
}

# The moves of codes quantised per channel that may take them to a shape where no one axis holds their
# channels (a transpose always keeps one).
PER_CHANNEL_MOVES = {"Reshape", "Flatten", "Squeeze", "Unsqueeze", "Slice", "Split", "Pad", "Concat", "Expand",
                     "MaxPool", "Resize", "Relu"}


def _joined_otherwise(g, reader):
    """Whether the codes the node `reader` (its first output's name) reads are, through moves of codes,
    a Concat's join of codes each made with one scale and zero point, not all alike: the join holds
    the first one's (README: a Concat of codes of several scales reads each with the first one's), so
    reading each part as it was made is a re-reading per channel."""
    from verify.onnx_schema import values as V
    producers = {o: n for n in g.nodes for o in n.output}
    name = producers[reader].input[0]
    seen = set()
    while name in producers and name not in seen:
        seen.add(name)
        n = producers[name]
        if n.op_type == "Concat":
            made = [V.made_quantisation(g.val(i)) for i in n.input]
            return all(m is not None and m[0] == "tensor" for m in made) and len(set(made)) > 1
        if n.op_type not in PER_CHANNEL_MOVES | {"Identity", "Transpose"}:
            return False
        name = n.input[0]
    return False


def pattern(node, reason):
    """The error of `reason` naming `node` ({named}: the note of operators not imported, which names
    one node, or several of one operator and reason together, the first three by name and the rest
    counted: " and 1 more")."""
    named = r"(node '{node}'|\d+ nodes: ('[^']*', )*'{node}'(, '[^']*')*( and \d+ more)?|" \
            r"\d+ nodes: '[^']*'(, '[^']*')* and \d+ more)"
    return REASONS[reason].replace("{named}", named).replace("{node}", re.escape(node))


def allowed(g, layers):
    """The patterns of the refusals a model takes: each form its builders drew as refused, and, where
    the model quantises per channel, the per-channel forms of the nodes the README names them for (a
    node drawn to be refused for one reason, refused_as, for that one alone: nothing else reads its
    codes, so the README gives it no other)."""
    out = [pattern(node, reason) for node, reason in g.refusable]
    out += [pattern(layer["name"], layer["refused_as"]) for layer in layers if layer.get("refused_as")]
    per_channel = any(layer.get("per_axis") is not None and layer["kind"] in ("QuantizeLinear", "DequantizeLinear")
                      for layer in layers)
    if per_channel:
        for layer in layers:
            if layer.get("refused_as"):
                continue
            if layer["kind"] in PER_CHANNEL_MOVES and layer.get("codes"):
                out.append(pattern(layer["name"], "codes_axis"))
            # (a dequantise that reads codes as they were made needs no re-reading, unless a join holds
            # them otherwise)
            made = layer["kind"] == "DequantizeLinear" and layer.get("reading") == "made"
            if layer.get("codes") and (not made or _joined_otherwise(g, layer["name"])):
                out.append(pattern(layer["name"], "codes_reread"))
    return out
