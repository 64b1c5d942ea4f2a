#!/usr/bin/python3
"""What `chanlog stats FILE` works out, the way numpy users would: the whole sample block read
with fromfile('>f4'), then the minimum, maximum, mean and standard deviation of each column.
For bench/tools-vs-cat.sh; run it with Debian's /usr/bin/python3, which has numpy.

    stats_numpy.py FILE
"""
import sys

import numpy as np


def text_part(path):
    """The channel count, the point count and the length of the text part of a data file."""
    with open(path, "rb") as f:
        _, n_channels, n_points, _ = f.readline().split()
        for _ in range(int(n_channels) + 2):  # the channel lines, then two empty ones
            f.readline()
        return int(n_channels), int(n_points), f.tell()


def main():
    if len(sys.argv) != 2:
        sys.exit("Usage: stats_numpy.py FILE")
    path = sys.argv[1]
    n_channels, n_points, offset = text_part(path)
    samples = np.fromfile(path, dtype=">f4", count=n_channels * n_points, offset=offset)
    columns = samples.reshape(n_points, n_channels)
    figures = (columns.min(axis=0), columns.max(axis=0), columns.mean(axis=0),
               columns.std(axis=0))
    for c in range(n_channels):
        print(c, *(float(f[c]) for f in figures))


if __name__ == "__main__":
    main()
