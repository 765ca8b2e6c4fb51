"""Exceptions raised to callers beyond the builtin ones.

``ModelFormError`` is the driver's refusal of a model given in a form it does not take (neither a
path, bytes nor a GraphDef): a ValueError, as the driver has always refused it, and a TypeError, as
a value of another form than its option takes is refused.

``ShapePropagationError`` belongs to the inference engine's runtime package when it is
installed; otherwise this module defines a compatible one.
"""

try:  # pragma: no cover - the runtime package is not on the build machines
    from lumeta.rt.errors import ShapePropagationError  # type: ignore
except ImportError:

    class ShapePropagationError(Exception):
        """A shape rule failed while importing; carries the graph and the failing node's name."""

        def __init__(self, graph, node_name):
            super().__init__(f"Shape propagation failed at node {node_name}")
            self.graph = graph
            self.node_name = node_name


class ModelFormError(ValueError, TypeError):
    """A model given in a form the driver does not take (None, a number …)."""
