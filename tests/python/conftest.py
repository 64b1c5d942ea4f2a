"""What the Python module's tests share: the C++ side (record-io, run by ctest's
CHANLOG_RECORD_IO) and the reader's table of broken files."""

from __future__ import annotations

import math
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import chanlog


EXAMPLES = Path(os.environ.get("CHANLOG_EXAMPLES", Path(__file__).parents[2] / "examples"))


def _program(variable: str) -> str | None:
    return os.environ.get(variable) or None


@dataclass
class BrokenFile:
    what: str
    content: bytes
    refusal: str  # "header" or "short_block"

    def message(self, path: str) -> str:
        if self.refusal == "header":
            return f"Header error reading {path}"
        return f"Sample block too short reading {path}"


def broken_files() -> list[BrokenFile]:
    """tests/broken_files.h, as record-io prints it; empty without record-io."""
    program = _program("CHANLOG_RECORD_IO")
    if program is None:
        return []
    lines = subprocess.run([program, "broken-files"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    cases = []
    for line in lines:
        refusal, content, what = line.split("\t")
        cases.append(BrokenFile(what, bytes.fromhex(content), refusal))
    return cases


def pytest_generate_tests(metafunc):
    if "broken_file" in metafunc.fixturenames:
        cases = broken_files()
        metafunc.parametrize("broken_file", cases, ids=[case.what for case in cases])


@dataclass
class CppRecord:
    n_points: int
    frequency: float
    names: list[str]
    units: list[str]
    values: np.ndarray  # native float32, points x channels


class RecordIO:
    """The library's fail-fast reader and writer, in a process of their own."""

    def __init__(self, program: str):
        self.program = program

    def write(self, path: Path, values: np.ndarray, frequency: float, names, units) -> None:
        values = np.ascontiguousarray(values, dtype=np.float32)
        channels = [text for pair in zip(names, units) for text in pair]
        subprocess.run([self.program, "write", str(path), str(values.shape[0]),
                        repr(float(np.float32(frequency)))] + channels,
                       input=values.tobytes(), check=True)

    def read(self, path: Path) -> CppRecord:
        values_path = Path(str(path) + ".values")
        lines = subprocess.run([self.program, "read", str(path), str(values_path)], check=True,
                               capture_output=True, text=True).stdout.splitlines()
        n_points, n_channels, frequency = lines[0].split(" ")
        channels = [line.split(" ") for line in lines[1:]]
        values = np.fromfile(values_path, dtype=np.float32)
        return CppRecord(int(n_points), float(np.float32(frequency)), [c[0] for c in channels],
                         [c[1] for c in channels],
                         values.reshape(int(n_points), int(n_channels)))


@pytest.fixture(scope="session")
def record_io() -> RecordIO:
    program = _program("CHANLOG_RECORD_IO")
    if program is None:
        pytest.skip("CHANLOG_RECORD_IO names no program (ctest sets it)")
    return RecordIO(program)


def bits(values: np.ndarray) -> np.ndarray:
    """The bit patterns of float32 values of either byte order, as native integers, so that NaN
    payloads and signed zeros compare exactly."""
    return np.asarray(values).view(np.dtype(np.uint32).newbyteorder(values.dtype.byteorder))


def make_runs(directory: Path) -> dict[str, np.ndarray]:
    """Runs of different lengths and channel counts, with NaNs, infinities, a channel with
    nothing finite, a large offset against a small spread; the shipped example runs; and a
    counter file, which is no run. By path, the values of each."""
    import shutil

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
    (directory / "last_data").write_text("42\n")
    return runs


@pytest.fixture(scope="session")
def stats_program() -> str:
    """The chanlog program of the build (ctest's CHANLOG_PROGRAM)."""
    program = _program("CHANLOG_PROGRAM")
    if program is None:
        pytest.skip("CHANLOG_PROGRAM names no program (ctest sets it)")
    return program


def program_stats(program: str, paths, *options: str) -> list:
    """What `chanlog stats --json` says of `paths`, as json.loads reads it."""
    import json
    output = subprocess.run([program, "stats", "--json", *options, *map(str, paths)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def assert_same_figures(got: list, expected: list) -> None:
    """Reports of `chanlog stats --json` that agree: every name, count and None alike, min and
    max equal, and the other figures to within a step of a float, or, for those that come out
    near nothing (the mean of a signal around zero), within what rounding in double leaves of
    the channel's largest sample: sums taken in another order differ by that much."""
    assert len(got) == len(expected)
    for run, theirs in zip(got, expected):
        assert run.keys() == theirs.keys()
        assert {k: v for k, v in run.items() if k != "channels"} \
            == {k: v for k, v in theirs.items() if k != "channels"}
        assert len(run["channels"]) == len(theirs["channels"])
        for ours, their in zip(run["channels"], theirs["channels"]):
            assert ours.keys() == their.keys()
            scale = max(abs(their["min"] or 0), abs(their["max"] or 0))
            for key, value in ours.items():
                if key in ("mean", "rms", "std") and value is not None:
                    assert their[key] is not None, (run["path"], ours["name"], key)
                    assert math.isclose(value, their[key], rel_tol=2**-23,
                                        abs_tol=1e-13 * scale), (run["path"], ours["name"], key)
                else:
                    assert value == their[key], (run["path"], ours["name"], key)


def written_a_while_ago(path: Path, values: np.ndarray) -> Path:
    """A run as analyses find them: written some time before, so that a change now shows in its
    time of modification, which file systems keep to a few milliseconds only."""
    chanlog.write(path, values, 1.0, [f"c{c}" for c in range(values.shape[1])],
                  ["V"] * values.shape[1])
    os.utime(path, ns=(0, os.stat(path).st_mtime_ns - 10**9))
    return path


def replace(path):
    rec = chanlog.open(path)
    chanlog.write(path, rec.data, rec.frequency, rec.names, rec.units)


def rewrite_in_place(path):
    with open(path, "r+b") as f:
        f.seek(-4, os.SEEK_END)
        f.write(b"\x3f\x80\x00\x00")


def truncate(path):
    os.truncate(path, os.path.getsize(path) - 4)


def remove(path):
    os.remove(path)


# What happens to a file after its graph is built, and what the client then gets.
CHANGES = [
    (replace, chanlog.BadFileError, "{} changed after it was opened"),
    (rewrite_in_place, chanlog.BadFileError, "{} changed after it was opened"),
    (truncate, chanlog.BadFileError, "{} changed after it was opened"),
    (remove, chanlog.SystemCallError, "Couldn't open {} file for read."),
]


def frames_of(runs, columns):
    """What open_runs gives, made by pandas from each run's to_pandas."""
    import pandas as pd
    frames = []
    for path in runs:
        frame = chanlog.open(path).to_pandas().reset_index()
        frame = frame.loc[:, ~frame.columns.duplicated()]
        frame.insert(0, "run", os.path.basename(path))
        frames.append(frame.reindex(columns=["run", "time [s]", *columns]))
    expected = pd.concat(frames, ignore_index=True)
    return expected.astype({column: np.float32 for column in columns})
