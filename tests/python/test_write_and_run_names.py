"""chanlog.write refuses what the format cannot hold before anything is written, and leaves an
existing file as it was when it fails; run names come from the counter in the current
directory."""

import os

import numpy as np
import pytest

import chanlog

OLD = np.ones((2, 1), np.float32)
GOOD = np.zeros((3, 2), np.float32)


def refusals(path):
    """(call, expected exception, expected message or None)"""
    return {
        "name with a space": (lambda: chanlog.write(path, GOOD, 1.0, ["a b", "c"], ["u", "u"]),
                              chanlog.InvalidArgumentError,
                              f"Bad channel name or unit for {path}"),
        "empty unit": (lambda: chanlog.write(path, GOOD, 1.0, ["a", "c"], ["u", ""]),
                       chanlog.InvalidArgumentError, f"Bad channel name or unit for {path}"),
        "names for other channels": (lambda: chanlog.write(path, GOOD, 1.0, ["a"], ["u"]),
                                     chanlog.InvalidArgumentError,
                                     f"chanlog.write has 2 channels but 1 names and 1 units "
                                     f"for {path}"),
        "one dimension": (lambda: chanlog.write(path, np.zeros(3), 1.0, ["a"], ["u"]),
                          chanlog.InvalidArgumentError,
                          f"chanlog.write takes an array of points x channels, not of 1 "
                          f"dimensions, for {path}"),
        "frequency beyond float32": (lambda: chanlog.write(path, GOOD, 1e39, ["a", "b"],
                                                           ["u", "u"]),
                                     chanlog.InvalidArgumentError,
                                     f"chanlog.write takes a frequency that a float32 holds, "
                                     f"not 1e+39, for {path}"),
        "frequency the header holds as 0": (
            lambda: chanlog.write(path, GOOD, 1e-7, ["a", "b"], ["u", "u"]),
            chanlog.InvalidArgumentError,
            f"Can't write a rate of 1e-07 samples/second to {path}: its header would hold 0"),
        **{f"frequency {f}": (
            lambda f=f: chanlog.write(path, GOOD, f, ["a", "b"], ["u", "u"], round_rate=True),
            chanlog.InvalidArgumentError,
            f"Can't write a rate of {text} samples/second to {path}: a rate is finite and "
            f"above 0") for f, text in [(0.0, "0"), (-5.0, "-5"), (float("nan"), "nan"),
                                        (float("inf"), "inf")]},
        "complex samples": (lambda: chanlog.write(path, GOOD.astype(complex), 1.0, ["a", "b"],
                                                  ["u", "u"]), TypeError, None),
        "strings": (lambda: chanlog.write(path, [["a", "b"]], 1.0, ["a", "b"], ["u", "u"]),
                    TypeError, None),
        "too many values": (lambda: chanlog.write(
            path, np.broadcast_to(np.float32(0), (2**16, 2**15)), 1.0, [f"c{i}" for i in
                                                                       range(2**15)],
            ["u"] * 2**15), chanlog.InvalidArgumentError,
            f"Can't write a recording of 32768 channels and 65536 points to {path}"),
    }


@pytest.mark.parametrize("case", refusals("").keys())
def test_refused_write_leaves_the_old_file(tmp_path, case):
    path = str(tmp_path / "d00001")
    chanlog.write(path, OLD, 1.0, ["old"], ["u"])
    before = open(path, "rb").read()
    call, expected, message = refusals(path)[case]
    with pytest.raises(expected) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["d00001"]


def test_write_replaces_a_file_and_refuses_a_missing_directory(tmp_path):
    path = tmp_path / "d00001"
    chanlog.write(path, OLD, 1.0, ["old"], ["u"])
    chanlog.write(path, GOOD, 2.0, ["a", "b"], ["u", "v"])
    assert chanlog.open(path).names == ["a", "b"]
    target = tmp_path / "no" / "d00001"
    with pytest.raises(chanlog.SystemCallError) as raised:
        chanlog.write(target, GOOD, 2.0, ["a", "b"], ["u", "v"])
    assert str(raised.value) == f"Couldn't open {target} file for write."


def test_a_frequency_is_written_as_the_header_rounds_it_only_when_asked(tmp_path):
    path = tmp_path / "slow"
    with pytest.raises(chanlog.InvalidArgumentError) as raised:
        chanlog.write(path, GOOD, 1.5e-6, ["a", "b"], ["u", "v"])
    assert str(raised.value).endswith(": its header would hold 2e-06")
    chanlog.write(path, GOOD, 1.5e-6, ["a", "b"], ["u", "v"], round_rate=True)
    assert open(path, "rb").read().startswith(b"6 2 3 0.000002\n")


def test_run_names_advance_the_counter_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert chanlog.latest_run_name() == "d00000"
    assert [chanlog.next_run_name() for _ in range(3)] == ["d00000", "d00001", "d00002"]
    assert chanlog.latest_run_name() == "d00002"
    assert (tmp_path / "last_data").read_text().strip() == "3"


def test_broken_counter_raises_bad_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "last_data").write_text("many\n")
    for call in (chanlog.next_run_name, chanlog.latest_run_name):
        with pytest.raises(chanlog.BadFileError) as raised:
            call()
        assert str(raised.value) == "Bad run counter in last_data"
    assert (tmp_path / "last_data").read_text() == "many\n"
