#!/usr/bin/python3
"""chanlog.dask's speed: the mean and standard deviation of every channel over 100 runs of
64 MiB, by Dask's threaded scheduler against a hand-written loop over memory maps on the same
cores, and by a dask.distributed LocalCluster of worker processes against the threaded
scheduler; and chanlog.dask.stats, which gives every figure of chanlog stats, beside them.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/dask_bench.py \
        [ROUNDS [CORES [CHUNK_POINTS]]]

Makes the runs (8 channels, 2^21 points each) with build/default/bench/make-recording in
$TMPDIR (CHANLOG_BUILD_DIR chooses another build; 6.3 GiB free needed) and removes them at the
end. The process is held to CORES processors (default 4) before anything starts, and so are the
threads it starts and the cluster's workers, which it spawns: every contender has the same
processors, and runs that many threads or workers. All take chunks of CHUNK_POINTS points
(default: chanlog.dask's, as many as fit in Dask's array.chunk-size, 128 MiB unless configured,
so a whole run here) as native float32 and do the same arithmetic on them, in float64: the sum,
then the squares of the deviations from the chunk's mean; a run's chunks are combined by their
means and squared deviations (Dask's mean and std, the loop by hand).
A first pass of each warms the page cache; then ROUNDS rounds (default 5), the contenders in
turns, in alternating order. Prints medians and the medians of the per-round ratios of speed:
the machine is shared, so single times mean little.
"""

import os
import sys

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
CORES = int(sys.argv[2]) if len(sys.argv) > 2 else 4
CHUNK_POINTS = int(sys.argv[3]) if len(sys.argv) > 3 else None
# Before numpy and Dask start threads of their own.
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:CORES])

import concurrent.futures  # noqa: E402
import logging  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import dask  # noqa: E402
import distributed  # noqa: E402
import numpy as np  # noqa: E402

import chanlog  # noqa: E402
import chanlog.dask  # noqa: E402

RUNS = 100
CHANNELS = 8
POINTS = 2**26 // (4 * CHANNELS)  # 64 MiB of samples


def chunk_points(path):
    """As chanlog.dask chunks the run at `path`."""
    return chanlog.dask.open(path, chunk_points=CHUNK_POINTS).chunks[0][0]


def by_hand(paths, pool):
    """numpy over memory maps of the files, a chunk a task on a pool of threads."""
    step = chunk_points(paths[0])

    def chunk_moments(mapped, start):
        x = mapped[start:start + step].astype(np.float32)  # native, as Dask's chunks
        mean = x.sum(axis=0, dtype=np.float64) / x.shape[0]
        deviations = x - mean
        return x.shape[0], mean, (deviations * deviations).sum(axis=0)

    maps = []
    for path in paths:
        rec = chanlog.open(path)  # for the header only
        offset = os.path.getsize(path) - rec.data.nbytes
        maps.append(np.memmap(path, dtype=">f4", mode="r", offset=offset,
                              shape=(rec.n_points, rec.n_channels)))
    pieces = [[pool.submit(chunk_moments, mapped, start)
               for start in range(0, mapped.shape[0], step)] for mapped in maps]
    results = []
    for run in pieces:
        n, mean, squares = run[0].result()
        for piece in run[1:]:
            m, piece_mean, piece_squares = piece.result()
            delta = piece_mean - mean
            mean = mean + delta * (m / (n + m))
            squares = squares + piece_squares + delta * delta * (n * m / (n + m))
            n += m
        results.append((mean, np.sqrt(squares / n)))
    return results


def lazily(paths):
    figures = []
    for path in paths:
        x = chanlog.dask.open(path, chunk_points=CHUNK_POINTS)
        figures.append((x.mean(axis=0, dtype=np.float64), x.std(axis=0, dtype=np.float64)))
    return figures


def threaded(paths):
    # A client is connected, for the cluster's turns; this one is meant to run here.
    warnings.filterwarnings("ignore", "Running on a single-machine scheduler")
    return dask.compute(*lazily(paths), scheduler="threads", num_workers=CORES)


def all_figures(paths):
    """chanlog.dask.stats: every figure of chanlog stats, a task a chunk that reads and sums."""
    warnings.filterwarnings("ignore", "Running on a single-machine scheduler")
    figures = chanlog.dask.stats(paths, chunk_points=CHUNK_POINTS, scheduler="threads",
                                 num_workers=CORES)
    return [([c["mean"] for c in run["channels"]], [c["std"] for c in run["channels"]])
            for run in figures]


def on_cluster(client):
    def compute(paths):
        return client.compute(lazily(paths), sync=True)
    return compute


def timed(contender, paths):
    start = time.perf_counter()
    result = contender(paths)
    return time.perf_counter() - start, result


def same(a, b):
    return all(np.allclose(x, y, rtol=1e-12, atol=0) for pa, pb in zip(a, b)
               for x, y in zip(pa, pb))


def report(name, seconds):
    gib = RUNS * POINTS * CHANNELS * 4 / 2**30
    median = statistics.median(seconds)
    print(f"  {name:34s} median {median:.2f} s ({gib / median:.2f} GiB/s; "
          f"min {min(seconds):.2f}, max {max(seconds):.2f})")


def ratio(name, ours, theirs, goal):
    """The speed of `ours` as a fraction of that of `theirs`, round by round."""
    ratios = [t / o for o, t in zip(ours, theirs)]
    median = statistics.median(ratios)
    verdict = "" if goal is None else \
        f"; goal at least {goal}: {'met' if median >= goal else 'NOT met'}"
    print(f"  {name:34s} median {median:.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}"
          f"{verdict})")


def main():
    build_dir = os.environ.get("CHANLOG_BUILD_DIR", "build/default")
    work = tempfile.mkdtemp(prefix="chanlog-dask-bench-")
    try:
        paths = [os.path.join(work, f"d{n:05d}") for n in range(RUNS)]
        subprocess.run([os.path.join(build_dir, "bench", "make-recording"), paths[0],
                        str(CHANNELS), str(POINTS)], check=True)
        for path in paths[1:]:
            shutil.copyfile(paths[0], path)
        cluster = distributed.LocalCluster(n_workers=CORES, threads_per_worker=1,
                                           processes=True, host="127.0.0.1",
                                           dashboard_address=None, local_directory=work,
                                           silence_logs=logging.ERROR)
        with cluster, distributed.Client(cluster) as client, \
                concurrent.futures.ThreadPoolExecutor(CORES) as pool:
            contenders = {"hand-written loop, threads": lambda p: by_hand(p, pool),
                          "Dask, threaded scheduler": threaded,
                          "Dask, LocalCluster of processes": on_cluster(client),
                          "chanlog.dask.stats, threaded": all_figures}
            results = {name: contender(paths) for name, contender in contenders.items()}
            first = results["hand-written loop, threads"]
            assert all(same(first, results[name]) for name in list(contenders)[1:3])
            # Figures to the precision of a float.
            assert all(np.allclose(x, y, rtol=1e-6, atol=0)
                       for pa, pb in zip(first, results["chanlog.dask.stats, threaded"])
                       for x, y in zip(pa, pb))
            times = {name: [] for name in contenders}
            names = list(contenders)
            for round_number in range(ROUNDS):
                for name in names if round_number % 2 == 0 else names[::-1]:
                    times[name].append(timed(contenders[name], paths)[0])
        print(f"{RUNS} runs of {POINTS * CHANNELS * 4 / 2**20:.0f} MiB ({CHANNELS} channels), "
              f"chunks of {chunk_points(paths[0])} points, {CORES} cores, "
              f"{ROUNDS} rounds:")
        for name, seconds in times.items():
            report(name, seconds)
        ratio("threaded / hand-written speed", times["Dask, threaded scheduler"],
              times["hand-written loop, threads"], 0.8)
        ratio("LocalCluster / threaded speed", times["Dask, LocalCluster of processes"],
              times["Dask, threaded scheduler"], 0.7)
        ratio("stats (all figures) / hand-written", times["chanlog.dask.stats, threaded"],
              times["hand-written loop, threads"], None)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
