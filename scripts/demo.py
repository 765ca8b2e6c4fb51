"""The demo of the README: shows that the package builds and loads."""

import lumeta_oxa
from lumeta_oxa import _core

print(f"lumeta_oxa {lumeta_oxa.__version__}")
g = _core.NxGraph()
g.add_node("input", op="external", output_shape=[1, 4])
print(f"core loaded: graph with {len(g)} node")
