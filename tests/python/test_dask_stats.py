"""The Dask example: per-channel statistics over a directory of runs, from chunks of
chanlog.open(...).data, equal to those of `chanlog stats`: min, max, mean, RMS and standard
deviation of the finite samples in float64, and the NaN and infinity counts.

Until `chanlog stats` is there to compare with, the reference is numpy in float64 over each
whole channel at once; where the program in the build has a `stats` subcommand, its --json
output is compared too."""

import json
import os
import re
import shutil
import subprocess
import sys

import cloudpickle
import numpy as np
import pytest

import chanlog
from conftest import EXAMPLES

da = pytest.importorskip("dask.array")


def example_module():
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    import dask_channel_stats
    return dask_channel_stats


def reference(values):
    """The statistics of each column of `values`, computed directly."""
    x = values.astype(np.float64)
    out = {key: [] for key in ("min", "max", "mean", "rms", "std", "nan", "inf")}
    for column in x.T:
        finite = column[np.isfinite(column)]
        empty = finite.size == 0
        out["min"].append(np.nan if empty else finite.min())
        out["max"].append(np.nan if empty else finite.max())
        out["mean"].append(np.nan if empty else finite.mean())
        out["rms"].append(np.nan if empty else np.sqrt(np.mean(finite * finite)))
        out["std"].append(np.nan if empty else finite.std())
        out["nan"].append(np.isnan(column).sum())
        out["inf"].append(np.isinf(column).sum())
    return {key: np.array(value) for key, value in out.items()}


def make_runs(directory):
    """Runs of different lengths and channel counts, with NaNs, infinities, a channel with
    nothing finite, a large offset against a small spread; and the shipped example runs."""
    rng = np.random.default_rng(42)
    runs = {}
    for number, (n_points, n_channels) in enumerate([(12345, 3), (1000, 1), (1, 2), (0, 2),
                                                     (4001, 4)]):
        values = (rng.normal(size=(n_points, n_channels)) * 10.0**np.arange(n_channels)
                  + 1000.0 * np.arange(n_channels)).astype(np.float32)
        if n_points > 10:
            values[::97, 0] = np.nan
            values[5::301, -1] = np.inf
            values[7::503, -1] = -np.inf
        if number == 4:
            values[:, 2] = np.nan
        names = [f"c{c}" for c in range(n_channels)]
        path = directory / f"d{number:05d}"
        chanlog.write(path, values, 100.0, names, ["V"] * n_channels)
        runs[str(path)] = values
    for name in ("d00017", "d00041"):
        shutil.copy(EXAMPLES / name, directory / name)
        runs[str(directory / name)] = chanlog.open(directory / name).load()
    (directory / "last_data").write_text("42\n")  # not a run: left alone
    return runs


# Both sides accumulate in float64, in different orders (numpy's pairwise sums over a whole
# column, Dask's sums of chunk sums): for these few thousand samples that differs by well under
# 1e-12 relative, while any float32 accumulation or a chunk read twice or not at all would be off
# by 1e-8 or far more.
def assert_statistics_equal(got, expected, rtol=1e-10):
    for key, value in expected.items():
        assert np.allclose(got[key], value, rtol=rtol, atol=0, equal_nan=True), key


def test_statistics_over_a_directory_of_runs(tmp_path):
    example = example_module()
    runs = make_runs(tmp_path)
    got = example.directory_statistics(str(tmp_path), points_per_chunk=1000, scheduler="threads")
    assert sorted(got) == sorted(runs)
    for path, values in runs.items():
        assert_statistics_equal(got[path], reference(values))


def test_a_run_travels_as_its_path(tmp_path):
    """What a cluster's scheduler sends to a worker for a run (pickled as dask.distributed does)
    holds no samples."""
    example = example_module()
    path = tmp_path / "d00000"
    chanlog.write(path, np.zeros((1 << 18, 4), np.float32), 1.0, list("abcd"), ["V"] * 4)
    graph = example.channel_statistics(example.points(str(path), 1 << 14))["mean"]
    assert len(cloudpickle.dumps(dict(graph.__dask_graph__()))) < (1 << 18) * 4 * 4 / 100


def test_statistics_computed_in_other_processes(tmp_path):
    """Dask's process scheduler pickles the tasks as a cluster's does, and each worker process
    opens the runs itself."""
    example = example_module()
    runs = make_runs(tmp_path)
    got = example.directory_statistics(str(tmp_path), points_per_chunk=4000,
                                       scheduler="processes", num_workers=2)
    for path, values in runs.items():
        assert_statistics_equal(got[path], reference(values))


def test_example_program_prints_each_channel(tmp_path):
    shutil.copy(EXAMPLES / "d00017", tmp_path / "d00017")
    printed = subprocess.run([sys.executable, str(EXAMPLES / "dask_channel_stats.py"),
                              str(tmp_path), "30"], check=True, capture_output=True,
                             text=True).stdout
    assert printed.splitlines()[0] == f"{tmp_path / 'd00017'}: 100 points, 3 channels"
    assert printed.splitlines()[1].startswith("  x [m]  min -0.09995066  max 0.1  mean ")


def stats_program():
    program = os.environ.get("CHANLOG_PROGRAM")
    listed = program and subprocess.run([program, "--help"], capture_output=True,
                                        text=True).stdout
    if not listed or not re.search(r"^ +stats ", listed, re.MULTILINE):
        pytest.skip("no chanlog program with a stats subcommand in this build")
    return program


def channel_entries(document):
    """Every object in a JSON document that names a channel and holds statistics."""
    if isinstance(document, dict):
        if "name" in document and ({"min", "max", "mean"} & document.keys()):
            yield document
        for value in document.values():
            yield from channel_entries(value)
    elif isinstance(document, list):
        for value in document:
            yield from channel_entries(value)


def test_statistics_equal_those_of_chanlog_stats(tmp_path):
    program = stats_program()
    example = example_module()
    runs = make_runs(tmp_path)
    got = example.directory_statistics(str(tmp_path), points_per_chunk=1000, scheduler="threads")
    for path in runs:
        output = subprocess.run([program, "stats", "--json", path], capture_output=True,
                                text=True, check=True).stdout
        entries = list(channel_entries(json.loads(output)))
        assert len(entries) == chanlog.open(path).n_channels
        for c, entry in enumerate(entries):
            for key in set(got[path]) & entry.keys():
                theirs = np.nan if entry[key] is None else float(entry[key])
                # Printed to at least 7 significant digits, whatever else it does.
                assert np.isclose(got[path][key][c], theirs, rtol=1e-6, equal_nan=True), \
                    (path, c, key)
