#!/usr/bin/python3
"""Per-channel statistics over a directory of runs, with Dask.

    python3 examples/dask_channel_stats.py DIRECTORY [POINTS_PER_CHUNK]

For every recording in DIRECTORY, the figures of `chanlog stats` a channel a
line, computed by chanlog.dask: every run and every chunk of POINTS_PER_CHUNK
points in parallel. With a dask.distributed Client connected first, the same
call runs on its cluster.
"""

import sys

import chanlog.dask

FIGURES = ("count", "min", "max", "mean", "rms", "std", "nan", "inf")

if len(sys.argv) not in (2, 3):
    print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
    sys.exit(2)
chunk_points = int(sys.argv[2]) if len(sys.argv) == 3 else None
for run in chanlog.dask.stats(sys.argv[1], chunk_points=chunk_points):
    print(f"{run['path']}: {run['points']} points, {len(run['channels'])} channels")
    for channel in run["channels"]:
        figures = "  ".join(f"{key} {'-' if channel[key] is None else channel[key]}"
                            for key in FIGURES)
        print(f"  {channel['name']} [{channel['unit']}]  {figures}")
