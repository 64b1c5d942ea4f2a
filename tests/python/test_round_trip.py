"""Python -> file -> C++ and back: chanlog.write gives the bytes of write_chanlog_file, the C++
reader reads back what Python wrote and Python reads what C++ wrote, bit for bit."""

import numpy as np
import pytest

import chanlog
from conftest import bits

# Quiet and signalling NaNs with payloads, infinities, signed zeros, the smallest subnormal.
AWKWARD_BITS = [0x7FC00001, 0xFFC12345, 0x7F800001, 0xFF812345, 0x7F800000, 0xFF800000,
                0x00000000, 0x80000000, 0x00000001, 0x3F800000, 0xC0490FDB, 0x12345678]

RNG = np.random.default_rng(13)

# name: (samples as native float32, frequency, names, units)
RECORDINGS = {
    "documented example": (np.array([[1.0, -2.0], [0.5, 0.25], [3.0, -0.0]], np.float32), 100.0,
                           ["pos", "vel"], ["m", "m/s"]),
    "awkward bits": (np.array(AWKWARD_BITS, np.uint32).view(np.float32).reshape(4, 3), 0.1,
                     ["a", "b", "c"], ["V", "V", "1"]),
    # More than the 1 MiB the writer is handed at a time, and an odd rate.
    "several pieces": (RNG.normal(size=(70001, 5)).astype(np.float32), 1234.5678,
                       [f"ch{c}" for c in range(5)], ["N*m"] * 5),
    "one point, many channels": (RNG.normal(size=(1, 300)).astype(np.float32), 2e6,
                                 [f"c{c}" for c in range(300)], ["u"] * 300),
    "no points": (np.zeros((0, 2), np.float32), 500.0, ["x", "x"], ["m", "m"]),
    "no channels": (np.zeros((7, 0), np.float32), 500.0, [], []),
}

# How the samples are handed to chanlog.write: each gives the same float32 values.
LAYOUTS = {
    "float32, C order": lambda v: v,
    "float32, Fortran order": np.asfortranarray,
    "big-endian float32": lambda v: v.astype(">f4"),
    "big-endian float32, Fortran order": lambda v: np.asfortranarray(v.astype(">f4")),
    "every other row of a larger array": lambda v: np.repeat(v, 2, axis=0)[::2],
    "float32 at an odd address": lambda v: np.frombuffer(b"\0" + v.tobytes(), np.float32,
                                                         offset=1).reshape(v.shape),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("recording", RECORDINGS.values(), ids=RECORDINGS.keys())
def test_python_writes_what_the_library_writes(tmp_path, record_io, recording, layout):
    values, frequency, names, units = recording
    chanlog.write(tmp_path / "python", layout(values), frequency, names, units)
    record_io.write(tmp_path / "cpp", values, frequency, names, units)
    assert (tmp_path / "python").read_bytes() == (tmp_path / "cpp").read_bytes()

    back = record_io.read(tmp_path / "python")
    assert (back.n_points, back.names, back.units) == (values.shape[0], names, units)
    assert back.frequency == np.float32(frequency)
    assert np.array_equal(bits(back.values), bits(values))


@pytest.mark.parametrize("recording", RECORDINGS.values(), ids=RECORDINGS.keys())
def test_python_reads_what_the_library_writes(tmp_path, record_io, recording):
    values, frequency, names, units = recording
    record_io.write(tmp_path / "cpp", values, frequency, names, units)
    rec = chanlog.open(tmp_path / "cpp")
    assert (rec.n_points, rec.n_channels, rec.names, rec.units) == (*values.shape, names, units)
    assert rec.frequency == np.float32(frequency)
    assert rec.duration == values.shape[0] / float(np.float32(frequency))
    assert rec.data.dtype == np.dtype(">f4") and rec.data.shape == values.shape
    assert np.array_equal(bits(rec.data), bits(values))
    loaded = rec.load()
    assert loaded.dtype == np.float32 and loaded.dtype.isnative
    assert np.array_equal(bits(loaded), bits(values))
    # And back out through Python, from the mapped array itself: the same bytes again.
    chanlog.write(tmp_path / "again", rec.data, rec.frequency, rec.names, rec.units)
    assert (tmp_path / "again").read_bytes() == (tmp_path / "cpp").read_bytes()


# Other types numpy converts to float32; the expected values are numpy's conversion.
CONVERTIBLE = {
    "float64": RNG.normal(size=(1000, 3)),
    "int16": RNG.integers(-30000, 30000, size=(50, 2), dtype=np.int16),
    "bool": np.array([[True, False], [False, True]]),
    "nested lists": [[1.5, 2.0, -3.25], [4.0, 5.0, 6.0]],
    # Nothing to convert: the header alone, as the library writes it, whatever the other count.
    "float64, no channels": np.zeros((70001, 0)),
    "int16, no channels, Fortran order": np.asfortranarray(np.zeros((3, 0), np.int16)),
    "float64, no points": np.zeros((0, 5)),
    "nothing at all": np.zeros((0, 0)),
}


@pytest.mark.parametrize("data", CONVERTIBLE.values(), ids=CONVERTIBLE.keys())
def test_write_converts_to_float32_as_numpy_does(tmp_path, record_io, data):
    expected = np.asarray(data).astype(np.float32)
    names = [f"c{c}" for c in range(expected.shape[1])]
    chanlog.write(tmp_path / "run", data, 10.0, names, ["V"] * len(names))
    back = record_io.read(tmp_path / "run")
    assert (back.n_points, back.names) == (expected.shape[0], names)
    assert np.array_equal(bits(back.values), bits(expected))
    record_io.write(tmp_path / "cpp", expected, 10.0, names, ["V"] * len(names))
    assert (tmp_path / "run").read_bytes() == (tmp_path / "cpp").read_bytes()
