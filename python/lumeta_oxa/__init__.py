"""lumeta_oxa: converts trained neural networks into .oxa model files."""

__version__ = "0.1.0"
