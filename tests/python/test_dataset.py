"""The calibration data source (lumeta_oxa.dataset.Dataset): samples brought into the range of the
model's input type, one scale decided for the whole set, sizes checked when the set is made."""

import numpy as np
import pytest

from lumeta_oxa import dataset

SHAPE = [1, 4, 4, 3]
IMAGE = np.arange(48, dtype=np.float32).reshape(4, 4, 3) * 5.0 + 10.0  # 10 .. 245
DARK = (np.arange(48) % 2).astype(np.float32).reshape(4, 4, 3)          # 0 and 1, of a 0-255 set


def batches(samples, norm, dtype):
    gen = dataset.Dataset(samples, SHAPE, norm, 10, dtype).generator()
    return [b[0] for b in gen()]


# (samples, quant_norm, model input type, the batches expected, computed from the images here).
CASES = {
    "uint8 keeps 0-255 images": ([IMAGE], "unsigned", np.uint8, [IMAGE.astype(np.uint8)]),
    "uint8 under signed too": ([IMAGE], "signed", np.uint8, [IMAGE.astype(np.uint8)]),
    "int8 takes them moved by 128": ([IMAGE], "unsigned", np.int8, [(IMAGE - 128).astype(np.int8)]),
    "int8 from a set scaled to [0, 1]": ([IMAGE / 255.0], "unsigned", np.int8,
                                         [np.rint(IMAGE - 128).astype(np.int8)]),
    "a dark image in a 0-255 set stays dark": ([DARK, IMAGE], "signed", np.float32,
                                               [DARK / 127.5 - 1, IMAGE / 127.5 - 1]),
}


@pytest.mark.parametrize("samples, norm, dtype, want", CASES.values(), ids=CASES.keys())
def test_samples_take_the_range_of_the_model_input(samples, norm, dtype, want):
    got = batches(samples, norm, dtype)
    assert [b.dtype for b in got] == [np.dtype(dtype)] * len(want)
    for b, w in zip(got, want):
        assert b.shape == tuple(SHAPE)
        np.testing.assert_allclose(b.astype(np.float64), np.reshape(w, SHAPE).astype(np.float64), atol=1e-6)


def test_a_sample_of_another_size_is_refused_when_the_set_is_made(tmp_path):
    np.save(tmp_path / "a.npy", np.zeros([8, 8, 3]))
    with pytest.raises(ValueError) as e:
        dataset.Dataset(str(tmp_path), [1, 16, 16, 3], "unsigned", 10, np.float32)
    assert str(e.value) == ("calibration sample 0 has shape [8, 8, 3] (192 values), which does not fit "
                            "default_shape [1, 16, 16, 3] (768 values)")


def test_only_the_first_samples_are_read_each_by_its_header_first(tmp_path):
    """Members and files past num_samples are never read (here the third is no array at all); a
    member whose header shows another size is refused before its data is read."""
    import io
    import zipfile

    def npy(x):
        buf = io.BytesIO()
        np.save(buf, x)
        return buf.getvalue()

    npz = tmp_path / "s.npz"
    with zipfile.ZipFile(npz, "w") as z:
        for name, data in (("a", npy(IMAGE)), ("b", npy(DARK)), ("c", b"not an array")):
            z.writestr(name + ".npy", data)
    folder = tmp_path / "d"
    folder.mkdir()
    for name, data in (("0", npy(IMAGE)), ("1", npy(DARK)), ("2", b"not an array")):
        (folder / (name + ".npy")).write_bytes(data)
    for samples in (npz, folder):
        gen = dataset.Dataset(str(samples), SHAPE, "unsigned", 2, np.float32).generator()
        got = [b[0] for b in gen()]
        assert len(got) == 2
        np.testing.assert_allclose(got[0], IMAGE.reshape(SHAPE) / 255.0, rtol=1e-6)
        np.testing.assert_allclose(got[1], DARK.reshape(SHAPE) / 255.0, rtol=1e-6)
        with pytest.raises(ValueError, match=r"^calibration sample 2 \(.*\) is no \.npy array"):
            dataset.Dataset(str(samples), SHAPE, "unsigned", 3, np.float32)
    with zipfile.ZipFile(npz, "w") as z:
        z.writestr("a.npy", npy(np.zeros(5, np.float32)))
    with pytest.raises(ValueError) as e:
        dataset.Dataset(str(npz), SHAPE, "unsigned", 10, np.float32)
    assert str(e.value) == ("calibration sample 0 has shape [5] (5 values), which does not fit "
                            "default_shape [1, 4, 4, 3] (48 values)")
