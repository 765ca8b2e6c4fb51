"""The ONNX schema route: graphs of ONNX operators drawn over each operator's schema.

One strategy per operator (operators.py): a builder that draws the operator's attributes and
operands over its schema at the model's operator set, with the element types the schema's type
constraints allow each operand (graph.schema_types: 8-bit codes reach Add, Sub, Mul, Div, Clip,
Resize, MaxPool, Relu and every move where the schema takes them), and one numpy reference of
the ONNX definition, which carries per element the bound a converted file must keep to
(values.py). Every tensor's quantisation is drawn on its own: a QuantizeLinear of any rank and
axis, per tensor or per axis, and a DequantizeLinear that reads codes as they were made, with
another scale or zero point, per axis along any axis, or fresh. The operators compose into a graph
through one weighted table (compose.TABLE), with patterns of several operators among its rows (codes
quantised, moved and dequantised; a fold's conditions met at their edges, edges.py), and a model has a cut drawn among all its tensors
(compose.draw_cut): the converter must convert what lies between, or refuse a cut whose kept part
reads a tensor computed before it or a graph input it does not name. Now and then the cut takes an
initialiser too: a Conv's filter or a Gemm's B, or one that an operator of initialisers the import
would fold reads (route.folded_initialiser), which the file must read as fed.

A model converts, and is judged by value against the reference (verify/core.py, with every variant
of the other routes), or it is refused: the refusal is taken only where the error names a node
drawn in a form the README lists as refused (refusals.py); any other refusal is a failure.

Every draw is named (draws.Draws): a model, (seed, route, index), keeps its draws when operators,
builders' draws or table rows are added, so that the fixed-seed sample pins models by their seed
and index alone (tests/python/test_verify_sample.py); route.py draws a model and makes its Case.
docs/extending.md says where a new operator goes."""
