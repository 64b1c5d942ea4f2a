"""chanlog.dask on a real cluster: a dask.distributed LocalCluster of three worker processes on
the loopback address, as `dask scheduler` and `dask worker` make one across machines. Results
equal numpy's over whole files, a worker killed in the middle of a computation costs only the
time to re-run its tasks, and a file that changes or disappears under the workers raises
chanlog.Error in the client. Every wait is bounded, so that a hang fails the test."""

import logging
import os
import signal
import time

import numpy as np
import pytest

import chanlog
from conftest import (CHANGES, assert_same_figures, bits, frames_of, make_runs, program_stats,
                      written_a_while_ago)

distributed = pytest.importorskip("distributed")
import chanlog.dask  # noqa: E402  (needs dask)

WORKERS = 3
TIMEOUT = 30  # seconds for any one computation or wait


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    cluster = distributed.LocalCluster(
        n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, local_directory=str(tmp_path_factory.mktemp("workers")),
        silence_logs=logging.CRITICAL)
    with cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
        yield client


def computed(client, *collections):
    return [future.result(timeout=TIMEOUT) for future in client.compute(list(collections))]


def test_results_equal_numpy_over_whole_files(client, tmp_path, stats_program):
    client.wait_for_workers(WORKERS, timeout=TIMEOUT)
    runs = make_runs(tmp_path)
    arrays = [chanlog.dask.open(path, chunk_points=1000) for path in runs]
    sums = [x.astype(np.float64).sum(axis=0) for x in arrays]
    results = computed(client, *arrays, *sums)
    for values, got, total in zip(runs.values(), results, results[len(arrays):]):
        assert np.array_equal(bits(got), bits(values))
        assert np.allclose(total, values.astype(np.float64).sum(axis=0), rtol=1e-12, atol=0,
                           equal_nan=True)
    # The tasks ran in the workers' processes, not here.
    pids = client.run(os.getpid)
    ran_in = computed(client, arrays[0].map_blocks(lambda b: np.full((1, 1), os.getpid()),
                                                   chunks=(1, 1), dtype=int))[0]
    assert set(ran_in.ravel()) <= set(pids.values()) and os.getpid() not in ran_in
    # The figures of chanlog stats, the runs as one DataFrame.
    assert_same_figures(chanlog.dask.stats(list(runs), chunk_points=1000),
                        program_stats(stats_program, runs))
    examples = [path for path in runs if os.path.basename(path) in ("d00017", "d00041")]
    df = chanlog.dask.open_runs(examples, chunk_points=30)
    pd = pytest.importorskip("pandas")
    pd.testing.assert_frame_equal(computed(client, df)[0], frames_of(examples, df.columns[2:]))


def slowly(block, log, block_id=None):
    """Each block as it is, after a pause; every run of it is logged, re-runs too."""
    with open(log, "a") as f:
        f.write(f"{block_id[0]}\n")
    time.sleep(0.05)
    return block


def wait_until(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def runs_logged(log):
    return log.read_text().split() if log.exists() else []


def test_a_worker_killed_in_the_middle_of_a_computation(client, tmp_path):
    client.wait_for_workers(WORKERS, timeout=TIMEOUT)
    values = np.random.default_rng(7).normal(size=(4000, 4)).astype(np.float32)
    path = written_a_while_ago(tmp_path / "d00000", values)
    log = tmp_path / "log"
    x = chanlog.dask.open(path, chunk_points=100).map_blocks(slowly, str(log), dtype=np.float32)
    future = client.compute(x.astype(np.float64).sum(axis=0))
    wait_until(lambda: len(runs_logged(log)) >= 2 * WORKERS)
    # The worker with the most tasks running, waiting or held: what it held is lost with it.
    held = client.has_what()
    busy = client.processing()
    victim = max(held, key=lambda worker: len(held[worker]) + len(busy.get(worker, ())))
    os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
    total = future.result(timeout=TIMEOUT)
    assert np.allclose(total, values.astype(np.float64).sum(axis=0), rtol=1e-12, atol=0)
    logged = runs_logged(log)
    assert sorted(set(logged), key=int) == [str(i) for i in range(40)]
    assert len(logged) > 40, "no task was re-run"
    assert victim not in client.scheduler_info()["workers"]


@pytest.mark.parametrize("change, refusal, message", CHANGES,
                         ids=[change.__name__ for change, _, _ in CHANGES])
def test_a_file_changed_before_the_workers_read_it(client, tmp_path, change, refusal, message):
    path = written_a_while_ago(tmp_path / "d00000", np.zeros((1000, 2), np.float32))
    x = chanlog.dask.open(path, chunk_points=100)
    change(path)
    with pytest.raises(refusal) as raised:
        computed(client, x.sum(axis=0))
    assert str(raised.value) == message.format(path)


def test_a_file_truncated_while_the_workers_read_it(client, tmp_path):
    path = written_a_while_ago(tmp_path / "d00000", np.zeros((4000, 2), np.float32))
    log = tmp_path / "log"
    x = chanlog.dask.open(path, chunk_points=100).map_blocks(slowly, str(log), dtype=np.float32)
    future = client.compute(x.sum(axis=0))
    wait_until(lambda: len(runs_logged(log)) >= WORKERS)
    os.truncate(path, os.path.getsize(path) // 2)  # in place, as no chanlog writer would
    with pytest.raises(chanlog.BadFileError) as raised:
        future.result(timeout=TIMEOUT)
    assert str(raised.value) == f"{path} changed after it was opened"
