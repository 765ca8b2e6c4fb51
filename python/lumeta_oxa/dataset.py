"""The calibration data source of quantising conversions.

The platform's own Dataset (lumeta.converter.plugin_api.dataset) is used when it is installed;
otherwise this module's stand-in, which reads samples from arrays, .npy/.npz files or a directory
of .npy files, or draws random samples of the default shape when none are given.

The samples are read, and checked against the default shape, when the Dataset is made. Their
scale is decided once for the whole set: a set whose largest value is at most 1 is taken as
already scaled to [0, 1], any other as images of 0 to 255. Each sample is then brought into the
range of the model's input type:

- a floating-point type: [0, 1] under quant_norm "unsigned", [-1, 1] under "signed"; another
  quant_norm leaves the values as they are;
- uint8: the 0 to 255 image values (rounded); int8: the same moved down by 128, -128 to 127
  (the codes of an 8-bit input, whatever quant_norm says of the float model's scale);
- another integer type: the 0 to 255 image values (rounded).

Under a quant_norm other than "unsigned" and "signed" an integer type takes the values as they
are, rounded and held to the type's range.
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
            self._set = self._checked(self._raw_samples()[: self.num_samples])
            # The largest value of the whole set decides its scale (one sample alone may be dark).
            self._unit_scale = max((float(x.max(initial=0)) for x in self._set), default=0.0) <= 1.0

        def _raw_samples(self):
            s = self.samples
            if s is None:
                rng = np.random.default_rng(0)
                return [rng.random(self.default_shape) * 255.0 for _ in range(self.num_samples)]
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

        def _checked(self, samples):
            """The samples as float arrays, each holding as many values as the default shape."""
            want = int(np.prod(self.default_shape))
            out = []
            for i, x in enumerate(samples):
                x = np.asarray(x, dtype=np.float32)
                if x.size != want:
                    raise ValueError(
                        f"calibration sample {i} has shape {list(x.shape)} ({x.size} values), which "
                        f"does not fit default_shape {self.default_shape} ({want} values)")
                out.append(x)
            return out

        def _scaled(self, x):
            """One sample in the range of the model's input type (see the module's text)."""
            t = self.model_input_type
            known = self.quant_norm in ("unsigned", "signed")
            if known:
                unit = x if self._unit_scale else x / 255.0
            if t.kind == "f":
                if not known:
                    return x.astype(t)
                return (unit if self.quant_norm == "unsigned" else unit * 2.0 - 1.0).astype(t)
            if t.kind in "iu":
                if known:
                    x = unit * 255.0 - (128.0 if t == np.int8 else 0.0)
                info = np.iinfo(t)
                return np.clip(np.rint(x), info.min, info.max).astype(t)
            return x.astype(t)

        def generator(self):
            """A callable that yields one [input batch] list per sample."""
            shape = self.default_shape

            def gen():
                for x in self._set:
                    yield [self._scaled(x).reshape(shape)]

            return gen
