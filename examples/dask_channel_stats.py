#!/usr/bin/python3
"""Per-channel statistics over a directory of runs, with Dask.

    python3 examples/dask_channel_stats.py DIRECTORY [POINTS_PER_CHUNK]

For every run file (d00000, d00001, ...) in DIRECTORY it prints, a channel a
line, the statistics of `chanlog stats`: the minimum, maximum, mean, RMS and
standard deviation (population, ddof=0) of the finite samples, accumulated in
float64, and the number of NaN and of infinite samples.

Each run is a Dask array chunked by points, each chunk a slice of
chanlog.open(path).data: a task opens (maps) its run where it runs and reads
only its own points, so that what travels between tasks is a path and the
statistics, never samples. The same code therefore runs on a Dask cluster:
connect a dask.distributed.Client before computing, with chanlog installed on
every worker and the runs at the same path there (a shared file system).
"""

from __future__ import annotations

import os
import re
import sys

import dask
import dask.array as da
import numpy as np

import chanlog

RUN_NAME = re.compile(r"d[0-9]{5,}")
STATISTICS = ("min", "max", "mean", "rms", "std", "nan", "inf")


class _Points:
    """A run's samples as Dask slices them: pickled as its path, and opened
    wherever a task runs."""

    def __init__(self, path: str):
        data = chanlog.open(path).data
        self.path = path
        self.shape, self.dtype, self.ndim = data.shape, data.dtype, data.ndim
        status = os.stat(path)
        self._identity = (path, status.st_ino, status.st_size, status.st_mtime_ns)

    def __getitem__(self, key):
        return chanlog.open(self.path).data[key]

    def __dask_tokenize__(self):
        return self._identity


def points(path: str, points_per_chunk: int) -> da.Array:
    """The samples of the run at `path`, points x channels, chunked by points."""
    return da.from_array(_Points(path), chunks=(points_per_chunk, -1), asarray=True,
                         lock=False)


def channel_statistics(samples: da.Array) -> dict[str, da.Array]:
    """The per-channel statistics of `samples` (points x channels), lazily."""
    if samples.shape[0] == 0:  # Dask's min and max need a point to reduce
        no_values = da.full(samples.shape[1], np.nan)
        no_count = da.zeros(samples.shape[1], dtype=np.int64)
        return {key: no_count if key in ("nan", "inf") else no_values for key in STATISTICS}
    x = samples.astype(np.float64)
    finite = da.isfinite(x)
    n = finite.sum(axis=0)
    some = n > 0
    per_point = da.maximum(n, 1)
    values = da.where(finite, x, 0.0)
    mean = values.sum(axis=0) / per_point
    # Two passes for the deviation, which a difference of sums would lose to cancellation when
    # the mean is large against the spread.
    deviation = da.where(finite, x - mean, 0.0)
    nothing = np.nan
    return {
        "min": da.where(some, da.where(finite, x, np.inf).min(axis=0), nothing),
        "max": da.where(some, da.where(finite, x, -np.inf).max(axis=0), nothing),
        "mean": da.where(some, mean, nothing),
        "rms": da.where(some, da.sqrt((values * values).sum(axis=0) / per_point), nothing),
        "std": da.where(some, da.sqrt((deviation * deviation).sum(axis=0) / per_point), nothing),
        "nan": da.isnan(x).sum(axis=0),
        "inf": da.isinf(x).sum(axis=0),
    }


def runs(directory: str) -> list[str]:
    return sorted(os.path.join(directory, name) for name in os.listdir(directory)
                  if RUN_NAME.fullmatch(name))


def directory_statistics(directory: str, points_per_chunk: int = 1 << 20,
                         **compute_options) -> dict[str, dict[str, np.ndarray]]:
    """The statistics of every run in `directory`, by path, computed at once so that Dask
    spreads runs and chunks over its workers. `compute_options` go to dask.compute (a
    scheduler, say)."""
    paths = runs(directory)
    lazy = [channel_statistics(points(path, points_per_chunk)) for path in paths]
    return dict(zip(paths, dask.compute(*lazy, **compute_options)))


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    points_per_chunk = int(argv[2]) if len(argv) == 3 else 1 << 20
    for path, statistics in directory_statistics(argv[1], points_per_chunk).items():
        rec = chanlog.open(path)
        print(f"{path}: {rec.n_points} points, {rec.n_channels} channels")
        for c, (name, unit) in enumerate(zip(rec.names, rec.units)):
            figures = "  ".join(f"{key} {statistics[key][c]:.7g}" for key in STATISTICS)
            print(f"  {name} [{unit}]  {figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
