#!/usr/bin/python3
"""The Python module's speed: chanlog.open of a 2 GiB recording (time and resident memory it
adds) and Recording.load() of 256 MiB against numpy's fromfile + astype.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_bench.py [ROUNDS]

Makes the recordings with build/default/bench/make-recording in /dev/shm (CHANLOG_BUILD_DIR and
CHANLOG_BENCH_DIR choose others; 2.3 GiB free needed) and removes them at the end. Each round of
open runs in a fresh interpreter (numpy imported first, as a program that uses the arrays has
it), so that the first call pays what a first call pays; the loads alternate with numpy's read
in one interpreter, in turns, each into fresh memory. Prints medians and the median of the
per-round ratios: the machine is shared, so single times mean little.
"""

import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import chanlog

CHANNELS = 8
OPEN_POINTS = 2**29 // CHANNELS  # 2 GiB of samples
LOAD_POINTS = 2**26 // CHANNELS  # 256 MiB

OPEN_ONE = """
import json, sys, time
import numpy
import chanlog

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

before = rss()
start = time.perf_counter()
rec = chanlog.open(sys.argv[1])
first = time.perf_counter() - start
added = rss() - before
again = []
for _ in range(20):
    start = time.perf_counter()
    chanlog.open(sys.argv[1])
    again.append(time.perf_counter() - start)
assert rec.data.shape == (rec.n_points, rec.n_channels)
print(json.dumps({"first": first, "again": sorted(again)[10], "added": added}))
"""


def make(build_dir, path, points):
    subprocess.run([os.path.join(build_dir, "bench", "make-recording"), path, str(CHANNELS),
                    str(points)], check=True)


def timed(operation):
    start = time.perf_counter()
    result = operation()
    return time.perf_counter() - start, result


def bench_open(path, rounds):
    runs = [json.loads(subprocess.run([sys.executable, "-c", OPEN_ONE, path], check=True,
                                      capture_output=True, text=True).stdout)
            for _ in range(rounds)]
    first = [r["first"] for r in runs]
    again = [r["again"] for r in runs]
    added = [r["added"] for r in runs]
    print(f"chanlog.open, {os.path.getsize(path) / 2**30:.2f} GiB, {rounds} fresh interpreters:")
    print(f"  first call  median {statistics.median(first) * 1e3:.3f} ms "
          f"(min {min(first) * 1e3:.3f}, max {max(first) * 1e3:.3f})")
    print(f"  later calls median {statistics.median(again) * 1e3:.3f} ms "
          f"(min {min(again) * 1e3:.3f}, max {max(again) * 1e3:.3f})")
    print(f"  resident memory added: median {statistics.median(added) / 2**20:.2f} MiB, "
          f"max {max(added) / 2**20:.2f} MiB")


def bench_load(path, rounds):
    rec = chanlog.open(path)
    offset = os.path.getsize(path) - rec.data.nbytes
    shape = rec.data.shape

    def numpy_read():
        return np.fromfile(path, dtype=">f4", offset=offset).reshape(shape).astype(np.float32)

    ours, theirs, ratios = [], [], []
    for round_number in range(rounds):
        order = [rec.load, numpy_read] if round_number % 2 == 0 else [numpy_read, rec.load]
        times = {}
        for operation in order:
            seconds, values = timed(operation)
            times[operation] = seconds
            del values
        ours.append(times[rec.load])
        theirs.append(times[numpy_read])
        ratios.append(times[numpy_read] / times[rec.load])
    checked = rec.load()
    assert np.array_equal(checked, numpy_read())
    print(f"load() of {rec.data.nbytes / 2**20:.0f} MiB, {rounds} alternating rounds:")
    print(f"  Recording.load()               median {statistics.median(ours) * 1e3:.1f} ms "
          f"(min {min(ours) * 1e3:.1f}, max {max(ours) * 1e3:.1f})")
    print(f"  numpy fromfile + astype('f4')  median {statistics.median(theirs) * 1e3:.1f} ms "
          f"(min {min(theirs) * 1e3:.1f}, max {max(theirs) * 1e3:.1f})")
    print(f"  numpy / load(): median of the rounds' ratios {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 11
    build_dir = os.environ.get("CHANLOG_BUILD_DIR", "build/default")
    bench_dir = os.environ.get("CHANLOG_BENCH_DIR", "/dev/shm")
    big = os.path.join(bench_dir, f"chanlog-python-bench-{os.getpid()}-open")
    mid = os.path.join(bench_dir, f"chanlog-python-bench-{os.getpid()}-load")
    try:
        make(build_dir, big, OPEN_POINTS)
        make(build_dir, mid, LOAD_POINTS)
        bench_open(big, rounds)
        bench_load(mid, rounds)
    finally:
        for path in (big, mid):
            if os.path.exists(path):
                os.remove(path)


if __name__ == "__main__":
    main()
