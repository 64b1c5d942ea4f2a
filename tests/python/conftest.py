"""What the Python module's tests share: the C++ side (record-io, run by ctest's
CHANLOG_RECORD_IO) and the reader's table of broken files."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest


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
