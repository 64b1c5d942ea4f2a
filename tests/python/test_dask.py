"""chanlog.dask on Dask's local schedulers: arrays equal to the files, runs found by their
content, runs as one DataFrame or Dataset, the figures of `chanlog stats`, graphs that hold
paths and offsets only, and files that change before their tasks run. The same on a cluster is
in test_dask_cluster.py."""

import errno
import os
import pickle
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import chanlog
from conftest import (CHANGES, EXAMPLES, assert_same_figures, bits, frames_of, make_runs,
                      program_stats, written_a_while_ago)

da = pytest.importorskip("dask.array")
import chanlog.dask  # noqa: E402  (needs dask)


@pytest.fixture
def runs(tmp_path):
    return make_runs(tmp_path)


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
@pytest.mark.parametrize("chunk_points", [1, 1000, None])
def test_arrays_equal_the_files(runs, scheduler, chunk_points):
    if scheduler == "processes" and chunk_points == 1:
        pytest.skip("a task a point: too many for other processes to be quick")
    arrays = {path: chanlog.dask.open(path, chunk_points) for path in runs}
    computed = dict(zip(arrays, da.compute(*arrays.values(), scheduler=scheduler)))
    for path, values in runs.items():
        x = arrays[path]
        assert x.dtype == np.float32 and x.shape == values.shape
        assert max(x.chunks[0]) <= (chunk_points or values.shape[0] or 1)
        assert computed[path].dtype == np.float32
        assert np.array_equal(bits(computed[path]), bits(values))


def write_sparse(path, n_points, n_channels, last_rows):
    """A data file of zeros but for its last rows, as a hole in the file: gigabytes on disk in
    no time and no space."""
    names = "".join(f"c{c} V\n" for c in range(n_channels))
    text = f"{n_points * n_channels} {n_channels} {n_points} 1000.000000\n{names}\n\n".encode()
    size = len(text) + 4 * n_points * n_channels
    with open(path, "wb") as f:
        f.write(text)
        f.truncate(size)
        f.seek(size - last_rows.nbytes)
        f.write(last_rows.astype(">f4").tobytes())


def bytes_read():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def test_a_graph_of_10000_chunks_holds_paths_and_offsets(tmp_path):
    """Building reads the text part only, takes little time, and the graph pickles (as a
    cluster's client sends it) to little, whatever the size of the file: 8 GiB here."""
    n_points, n_channels = (2**31 - 1) // 4, 4
    last_rows = np.arange(8, dtype=np.float32).reshape(2, 4) + 1
    path = tmp_path / "d00000"
    write_sparse(path, n_points, n_channels, last_rows)
    before = bytes_read()
    started = time.perf_counter()
    x = chanlog.dask.open(path, chunk_points=-(-n_points // 10000))
    built = time.perf_counter() - started
    read = bytes_read() - before
    assert x.numblocks == (10000, 1)
    assert built <= 1.0
    assert read < 1 << 20
    assert len(pickle.dumps(dict(x.__dask_graph__()))) <= 1 << 20
    # Rows at the far end of the file, beyond 4 GiB, come from their offset.
    assert np.array_equal(x[-2:].compute(), last_rows)
    assert not x[:3].compute().any()


def test_a_graph_is_named_by_the_file_it_reads(tmp_path):
    path = tmp_path / "d00000"
    chanlog.write(path, np.zeros((10, 2)), 1.0, ["a", "b"], ["V", "V"])
    first = chanlog.dask.open(path, 4)
    assert chanlog.dask.open(path, 4).name == first.name  # the same file, the same tasks
    assert chanlog.dask.open(path, 5).name != first.name
    chanlog.write(path, np.ones((10, 2)), 1.0, ["a", "b"], ["V", "V"])
    assert chanlog.dask.open(path, 4).name != first.name
    assert chanlog.dask.open(path, 4).compute().all()


@pytest.mark.parametrize("change, refusal, message", CHANGES,
                         ids=[change.__name__ for change, _, _ in CHANGES])
def test_a_file_changed_after_its_graph_was_built_is_refused(tmp_path, change, refusal, message):
    path = written_a_while_ago(tmp_path / "d00000", np.zeros((100, 2)))
    x = chanlog.dask.open(path, 10)
    change(path)
    with pytest.raises(refusal) as raised:
        x.compute(scheduler="threads")
    assert str(raised.value) == message.format(path)


def test_files_that_cannot_be_opened_are_refused_as_by_chanlog_open(tmp_path, broken_file):
    path = tmp_path / "broken"
    path.write_bytes(broken_file.content)
    with pytest.raises(chanlog.BadFileError) as raised:
        chanlog.dask.open(path)
    assert str(raised.value) == broken_file.message(str(path))


def test_only_regular_files_are_opened(tmp_path):
    os.mkfifo(tmp_path / "fifo")  # no writer: refused at once, not waited on
    for path in (tmp_path / "fifo", tmp_path):
        with pytest.raises(chanlog.InvalidArgumentError, match=f"^Not a regular file: {path}$"):
            chanlog.dask.open(path)
    with pytest.raises(chanlog.SystemCallError) as raised:
        chanlog.dask.open(tmp_path / "missing")
    assert raised.value.errno == errno.ENOENT
    with pytest.raises(chanlog.InvalidArgumentError):
        chanlog.dask.open(EXAMPLES / "d00017", chunk_points=0)


def test_errors_cross_processes_whole():
    """As a worker's failure reaches the client: class, message, kind and errno."""
    try:
        chanlog.open("missing")
    except chanlog.Error as e:
        raised = e
    copy = pickle.loads(pickle.dumps(raised))
    assert type(copy) is chanlog.SystemCallError and str(copy) == str(raised)
    assert (copy.kind, copy.error_number, copy.errno) == ("system", errno.ENOENT, errno.ENOENT)


def test_runs_are_found_by_their_content(tmp_path):
    for name in ("d100000", "d99999", "trial", "d00017"):
        shutil.copy(EXAMPLES / "d00017", tmp_path / name)
    (tmp_path / "last_data").write_text("42\n")
    (tmp_path / "notes.txt").write_text("run 3 was noisy\n")
    (tmp_path / "empty").write_bytes(b"")
    shutil.copy(EXAMPLES / "d00017.png", tmp_path / "d00017.png")
    shutil.copy(EXAMPLES / "d00017", tmp_path / ".chanlog-1-2-0.tmp")  # a writer's temporary
    (tmp_path / "d00018").mkdir()
    shutil.copy(EXAMPLES / "d00017", tmp_path / "d00018" / "d00019")  # not searched
    os.mkfifo(tmp_path / "d00020")  # not waited on
    (tmp_path / "table").write_bytes(b"  6\t2\n3 100 and then anything")  # not meant to be one
    found = chanlog.dask.find_runs(tmp_path)
    assert found == [str(tmp_path / name) for name in ("d00017", "d99999", "d100000", "trial")]


# The library's catalogue tells a data file meant to be one by its whole text part, or by a first
# line as chanlog writes it; other text is left out, as chanlog ls leaves it out.
@pytest.mark.parametrize("content", [
    b"300 3 100 500.000000\nx m\ny m\nz m\n\n\n",  # a sample block too short
    b"6 2 3 100.000000\npos m\n",  # a text part cut short
    b"6 2 3 100.000000\npos m\nvel m/s\n\n\n" + bytes(25),  # a sample block too long
])
def test_a_broken_data_file_among_the_runs_is_an_error(tmp_path, content):
    shutil.copy(EXAMPLES / "d00017", tmp_path / "d00017")
    (tmp_path / "d00018").write_bytes(content)
    with pytest.raises(chanlog.BadFileError, match=f" {tmp_path / 'd00018'}$"):
        chanlog.dask.find_runs(tmp_path)


def test_figures_equal_those_of_chanlog_stats(runs, stats_program):
    paths = list(runs)
    assert_same_figures(chanlog.dask.stats(paths, chunk_points=1000),
                        program_stats(stats_program, paths))
    # A directory, in other processes, a task for every 97 points.
    directory = os.path.dirname(paths[0])
    assert_same_figures(chanlog.dask.stats(directory, chunk_points=97, scheduler="processes",
                                           num_workers=2),
                        program_stats(stats_program, chanlog.dask.find_runs(directory)))
    # Channels chosen by name, in their order; a task a point.
    d00017 = os.path.join(directory, "d00017")
    assert_same_figures(chanlog.dask.stats(d00017, channels=["z", "x"], chunk_points=1),
                        program_stats(stats_program, [d00017], "-c", "z,x"))


def test_figures_of_a_channel_missing_from_a_run(runs):
    path = next(path for path in runs if path.endswith("d00017"))
    with pytest.raises(chanlog.InvalidArgumentError, match=f"^No channel force in {path}$"):
        chanlog.dask.stats(path, channels=["force"])


def test_runs_as_one_dataframe(tmp_path):
    pd = pytest.importorskip("pandas")
    shutil.copy(EXAMPLES / "d00017", tmp_path / "d00017")
    shutil.copy(EXAMPLES / "d00041", tmp_path / "d00041")
    chanlog.write(tmp_path / "d00042", np.arange(6.0).reshape(3, 2), 500.0, ["x", "x"],
                  ["mm", "mm"])
    chanlog.write(tmp_path / "d00043", np.zeros((0, 1)), 500.0, ["x"], ["m"])
    df = chanlog.dask.open_runs(tmp_path, chunk_points=40)
    columns = ["x [m]", "y [m]", "z [m]", "force [N]", "torque [N*m]", "x [mm]"]
    assert list(df.columns) == ["run", "time [s]", *columns]
    # A partition a chunk of a run: 40, 40, 20 points of d00017, the same of d00041, then 3.
    assert df.divisions == (0, 40, 80, 100, 140, 180, 200, 202)
    runs = [tmp_path / name for name in ("d00017", "d00041", "d00042")]
    pd.testing.assert_frame_equal(df.compute(), frames_of(runs, columns))
    assert len(df.loc[150:160].compute()) == 11 and df.loc[150:160].npartitions == 1
    chosen = chanlog.dask.open_runs(tmp_path, channels=["force", "x"], chunk_points=40)
    assert list(chosen.columns) == ["run", "time [s]", "force [N]", "x [m]", "x [mm]"]
    pd.testing.assert_frame_equal(chosen.compute(),
                                  frames_of(runs, ["force [N]", "x [m]", "x [mm]"]))
    with pytest.raises(chanlog.InvalidArgumentError, match="^No channel q in any of the runs$"):
        chanlog.dask.open_runs(tmp_path, channels=["q"])


def test_runs_without_points_make_an_empty_dataframe(tmp_path):
    chanlog.write(tmp_path / "d00001", np.zeros((0, 1)), 10.0, ["x"], ["m"])
    df = chanlog.dask.open_runs(tmp_path)
    assert list(df.columns) == ["run", "time [s]", "x [m]"] and len(df.compute()) == 0


def test_runs_as_an_xarray_dataset(tmp_path):
    pytest.importorskip("xarray")
    values = {"d00001": np.arange(10.0).reshape(5, 2), "d00002": np.arange(3.0).reshape(3, 1)}
    chanlog.write(tmp_path / "d00001", values["d00001"], 10.0, ["a", "b"], ["V", "A"])
    chanlog.write(tmp_path / "d00002", values["d00002"], 10.0, ["b"], ["A"])
    ds = chanlog.dask.open_runs(tmp_path, chunk_points=2, xarray=True)
    assert list(ds.data_vars) == ["a", "b"] and ds["b"].attrs == {"units": "A"}
    assert ds["a"].chunks == ((1, 1), (2, 2, 1))
    assert list(ds["run"].values) == ["d00001", "d00002"]
    assert list(ds["points"].values) == [5, 3]
    assert np.array_equal(ds["time"].values, np.arange(5) / 10.0)
    nan = np.nan
    assert np.array_equal(ds["a"].values, [[0, 2, 4, 6, 8], [nan] * 5], equal_nan=True)
    assert np.array_equal(ds["b"].values, [[1, 3, 5, 7, 9], [0, 1, 2, nan, nan]],
                          equal_nan=True)
    assert ds["b"].dtype == np.float32
    chanlog.write(tmp_path / "d00003", np.zeros((3, 1)), 20.0, ["b"], ["A"])
    with pytest.raises(chanlog.MismatchError, match="different rates"):
        chanlog.dask.open_runs(tmp_path, xarray=True)
    chanlog.write(tmp_path / "d00003", np.zeros((3, 1)), 10.0, ["b"], ["mA"])
    with pytest.raises(chanlog.MismatchError, match="^Channel b has units A and mA"):
        chanlog.dask.open_runs(tmp_path, xarray=True)


def test_example_program_prints_each_channel(tmp_path):
    shutil.copy(EXAMPLES / "d00017", tmp_path / "d00017")
    (tmp_path / "last_data").write_text("42\n")
    printed = subprocess.run([sys.executable, str(EXAMPLES / "dask_channel_stats.py"),
                              str(tmp_path), "30"], check=True, capture_output=True,
                             text=True).stdout
    assert printed.splitlines()[0] == f"{tmp_path / 'd00017'}: 100 points, 3 channels"
    assert printed.splitlines()[1] == ("  x [m]  count 100  min -0.09995066  max 0.1  mean 0.001"
                                       "  rms 0.07071068  std 0.0707036  nan 0  inf 0")
    assert len(printed.splitlines()) == 4
