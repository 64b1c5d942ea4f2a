"""The recording object: its arrays are mapped from the file, read-only, outlive it and let go
of the mapping with the last of them; channel views, load(), to_pandas(), pipes."""

import gc
import os
import threading

import numpy as np
import pytest

import chanlog
from conftest import bits

VALUES = np.arange(24, dtype=np.float32).reshape(8, 3) * np.float32(0.5) - 3
NAMES, UNITS = ["x", "y", "x"], ["m", "s", "N"]


@pytest.fixture
def run(tmp_path):
    path = tmp_path / "d00042"
    chanlog.write(path, VALUES, 250.0, NAMES, UNITS)
    return path


def mapped(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(str(path)) for line in maps)


def test_data_is_mapped_from_the_file_not_copied(run):
    rec = chanlog.open(run)
    block_offset = os.path.getsize(run) - VALUES.nbytes
    with open(run, "r+b") as f:  # in place, as no chanlog writer would
        f.seek(block_offset + 4 * (2 * 3 + 1))
        f.write(np.array([99.0], ">f4").tobytes())
    assert rec.data[2, 1] == 99.0 and rec["y"][2] == 99.0
    assert rec.data is rec.data


def test_file_replaced_by_a_writer_leaves_the_arrays_on_the_old_content(run):
    rec = chanlog.open(run)
    chanlog.write(run, rec.data[::-1], 1.0, rec.names, rec.units)  # from its own mapping
    assert np.array_equal(rec.data, VALUES)
    assert np.array_equal(chanlog.open(run).data, VALUES[::-1])


def test_arrays_are_read_only(run):
    rec = chanlog.open(run)
    for array in (rec.data, rec["x"], rec.data[1:3], np.asarray(rec.data)):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 1
        with pytest.raises(ValueError):
            array.setflags(write=True)


def test_arrays_outlive_the_recording_and_release_the_mapping_last(run):
    rec = chanlog.open(run)
    data, column = rec.data, rec["y"]
    del rec
    gc.collect()
    assert np.array_equal(data, VALUES) and np.array_equal(column, VALUES[:, 1])
    del data
    gc.collect()
    assert mapped(run)
    assert np.array_equal(column, VALUES[:, 1])
    del column
    gc.collect()
    assert not mapped(run)


def test_channel_is_a_view_of_the_first_column_of_that_name(run):
    rec = chanlog.open(run)
    assert np.shares_memory(rec["x"], rec.data)
    assert np.array_equal(rec["x"], VALUES[:, 0]) and np.array_equal(rec["y"], VALUES[:, 1])
    with pytest.raises(KeyError):
        rec["z"]


def test_load_is_a_native_writable_copy(run):
    rec = chanlog.open(run)
    loaded = rec.load()
    assert loaded.dtype == np.float32 and loaded.dtype.isnative
    assert loaded.flags.c_contiguous and loaded.flags.writeable and loaded.flags.owndata
    assert np.array_equal(loaded, VALUES)
    loaded[0, 0] = 42
    assert rec.data[0, 0] == VALUES[0, 0]
    assert rec.load() is not loaded


def test_header_and_repr(run):
    rec = chanlog.open(run)
    assert (rec.path, rec.n_points, rec.n_channels, rec.frequency) == (str(run), 8, 3, 250.0)
    assert (rec.names, rec.units, rec.duration) == (NAMES, UNITS, 8 / 250)
    assert repr(rec) == f"<chanlog.Recording {str(run)!r}: 8 points, 3 channels, 250.0 samples/second>"


def test_to_pandas(run):
    pandas = pytest.importorskip("pandas")
    frame = chanlog.open(run).to_pandas()
    assert list(frame.columns) == ["x [m]", "y [s]", "x [N]"]
    assert frame.index.name == "time [s]"
    assert np.array_equal(frame.index.to_numpy(), np.arange(8) / 250.0)
    assert np.array_equal(frame.to_numpy(), VALUES)
    assert isinstance(frame, pandas.DataFrame)


def test_pipe_is_read_into_memory(tmp_path, run):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    content = run.read_bytes()

    def fill():
        with open(fifo, "wb") as pipe:
            pipe.write(content)

    writer = threading.Thread(target=fill)
    writer.start()
    rec = chanlog.open(fifo)
    writer.join()
    assert rec.names == NAMES and np.array_equal(bits(rec.data), bits(VALUES.astype(">f4")))
    assert rec.data.dtype == np.dtype(">f4") and not rec.data.flags.writeable
    assert np.array_equal(rec.load(), VALUES)


def test_load_of_a_block_large_enough_to_be_shared_among_threads(tmp_path):
    # Distinct bits at every position, over a count of values that no piece size divides.
    n_points, n_channels = 5592407, 3
    values = np.arange(n_points * n_channels, dtype=np.uint32).view(np.float32)
    chanlog.write(tmp_path / "large", values.reshape(n_points, n_channels), 1.0, list("abc"),
                  ["V"] * 3)
    loaded = chanlog.open(tmp_path / "large").load()
    assert np.array_equal(loaded.reshape(-1).view(np.uint32), values.view(np.uint32))
