"""The calibration data source of quantising conversions.

The platform's own Dataset (lumeta.converter.plugin_api.dataset) is used when it is installed;
otherwise this module's stand-in, which reads samples from arrays, .npy/.npz files or a directory
of .npy files, or draws random samples of the default shape when none are given.
"""

import os

import numpy as np

try:  # pragma: no cover - the platform package is not on the build machines
    from lumeta.converter.plugin_api.dataset import Dataset  # type: ignore
except ImportError:

    class Dataset:
        """Calibration inputs for TensorFlow's converter (`representative_dataset`)."""

        def __init__(self, samples, default_shape, quant_norm="unsigned", num_samples=10,
                     model_input_type=np.float32):
            self.samples = samples
            self.default_shape = list(default_shape)
            self.quant_norm = quant_norm
            self.num_samples = int(num_samples)
            self.model_input_type = np.dtype(model_input_type)

        def _raw_samples(self):
            s = self.samples
            if s is None:
                rng = np.random.default_rng(0)
                return [rng.random(self.default_shape[1:]) * 255.0 for _ in range(self.num_samples)]
            if isinstance(s, (str, os.PathLike)):
                path = os.fspath(s)
                if os.path.isdir(path):
                    names = sorted(n for n in os.listdir(path) if n.endswith(".npy"))
                    return [np.load(os.path.join(path, n), allow_pickle=False) for n in names]
                if path.endswith(".npz"):
                    with np.load(path, allow_pickle=False) as z:
                        return [z[k] for k in z.files]
                if path.endswith(".npy"):
                    return list(np.load(path, allow_pickle=False))
                raise ValueError(f"calibration samples must be arrays, a .npy/.npz file or a "
                                 f"directory of .npy files, not {path}")
            return list(s)

        def _normalise(self, x):
            x = np.asarray(x, dtype=np.float32)
            if self.quant_norm == "unsigned":
                return x / 255.0 if x.max(initial=0) > 1.0 else x
            if self.quant_norm == "signed":
                return (x / 127.5 - 1.0) if x.max(initial=0) > 1.0 else x * 2.0 - 1.0
            return x

        def generator(self):
            """A callable that yields one [input batch] list per sample."""
            samples = self._raw_samples()[: self.num_samples]
            shape = self.default_shape

            def gen():
                for x in samples:
                    x = self._normalise(x)
                    if list(x.shape) != shape:
                        x = x.reshape(shape)
                    yield [x.astype(self.model_input_type)]

            return gen
