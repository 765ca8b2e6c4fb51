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

import math
import os
import zipfile

import numpy as np
from numpy.lib import format as npy_format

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
            self._set = self._checked(self._raw_samples())
            # The largest value of the whole set decides its scale (one sample alone may be dark).
            self._unit_scale = max((float(x.max(initial=0)) for x in self._set), default=0.0) <= 1.0

        def _raw_samples(self):
            """The first num_samples samples. Files are read one at a time, each .npy member or file
            only once its header has shown a shape that fits (_read_npy), and none past the count:
            a small .npz can inflate to gigabytes."""
            s, n = self.samples, self.num_samples
            if s is None:
                rng = np.random.default_rng(0)
                return [rng.random(self.default_shape) * 255.0 for _ in range(n)]
            if isinstance(s, (str, os.PathLike)):
                path = os.fspath(s)
                if os.path.isdir(path):
                    names = sorted(name for name in os.listdir(path) if name.endswith(".npy"))
                    return self._first(names, lambda i, name: self._read_npy(
                        i, lambda: open(os.path.join(path, name), "rb"), name))
                if path.endswith(".npz"):
                    try:
                        archive = zipfile.ZipFile(path)
                    except zipfile.BadZipFile as e:
                        raise ValueError(f"calibration samples {path} are no .npz archive: {e}") from None
                    with archive as z:
                        # np.load's order: the archive's members as they stand in it.
                        return self._first(z.namelist(), lambda i, name: self._read_npy(
                            i, lambda: z.open(name), f"{path}:{name}"))
                if path.endswith(".npy"):
                    return list(np.load(path, allow_pickle=False))[: n]
                raise ValueError(f"calibration samples must be arrays, a .npy/.npz file or a "
                                 f"directory of .npy files, not {path}")
            return list(s)[: n]

        def _first(self, names, read):
            """read(i, name) for the first num_samples names (a negative count leaves that many
            out at the end, as a slice does)."""
            return [read(i, name) for i, name in enumerate(names[: self.num_samples])]

        def _want(self):
            return int(np.prod(self.default_shape))

        def _size_error(self, i, shape, size):
            want = self._want()
            return ValueError(
                f"calibration sample {i} has shape {list(shape)} ({size} values), which "
                f"does not fit default_shape {self.default_shape} ({want} values)")

        @staticmethod
        def _require_numbers(i, dtype, shown=None):
            """Samples are numbers: bool, integers or floats of at most 8 bytes each. A value of
            another type (a record, a string, a void item of any size) is refused."""
            if dtype.kind not in "biuf" or dtype.itemsize > 8:
                where = f" ({shown})" if shown else ""
                raise ValueError(f"calibration sample {i}{where} holds values of type {dtype.str}: samples "
                                 "are arrays of numbers (bool, integers or floats of at most 8 bytes)")

        def _read_npy(self, i, opened, shown):
            """Sample i of a .npy file or member that opened() opens anew each time: its header
            first, whose element type must be a number and whose shape must hold as many values as
            the default shape, then its data: at most 8 bytes per value of the model's input,
            whatever the header would have the data take."""
            with opened() as f:
                try:
                    version = npy_format.read_magic(f)
                except ValueError as e:
                    raise ValueError(f"calibration sample {i} ({shown}) is no .npy array: {e}") from None
                read_header = (npy_format.read_array_header_1_0 if version == (1, 0)
                               else npy_format.read_array_header_2_0)
                shape, _, dtype = read_header(f)
            self._require_numbers(i, dtype, shown)
            size = math.prod(shape)
            if size != self._want():
                raise self._size_error(i, shape, size)
            with opened() as f:
                return npy_format.read_array(f, allow_pickle=False)

        def _checked(self, samples):
            """The samples as float arrays, each holding as many values as the default shape."""
            want = self._want()
            out = []
            for i, x in enumerate(samples):
                if isinstance(x, np.ndarray):
                    self._require_numbers(i, x.dtype)
                x = np.asarray(x, dtype=np.float32)
                if x.size != want:
                    raise self._size_error(i, x.shape, x.size)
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
