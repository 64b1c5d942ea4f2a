"""chanlog view's server through HTTP alone, as its own process: what it serves (the listing,
recordings and their tiles at every level), what it refuses (no token, paths out of what was
named, bad parameters), many clients at once, recordings changed under it, and being killed
while it builds a summary."""

from __future__ import annotations

import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pytest

from conftest import EXAMPLES, PROGRAM, TILE_BINS, Server, expected_bins, write_recording


def spiky(points: int, channels: int, seed: int = 0) -> np.ndarray:
    """Noise, a stretch of NaN in channel 0 and one sample far above the rest in the last."""
    values = np.random.default_rng(seed).normal(size=(points, channels)).astype(np.float32)
    values[points * 2 // 5: points * 3 // 5, 0] = np.nan
    values[points // 3 + 7, -1] = 1e6
    values[points // 2, 1 % channels] = np.inf
    return values


@pytest.fixture
def runs(tmp_path) -> Path:
    """A directory of runs: two examples, a generated one, a broken one, and other files."""
    runs = tmp_path / "runs"
    runs.mkdir()
    for name in ("d00017", "d00041", "d00017.png"):
        shutil.copy(EXAMPLES / name, runs / name)
    write_recording(runs / "d00100", spiky(70_000, 3))
    # Meant to be a recording: a header line as chanlog writes it, then a broken channel list.
    (runs / "d00099").write_bytes(b"12 3 4 100.000000\nbroken\n")
    (runs / "notes.txt").write_text("not a recording\n")
    (runs / "sub").mkdir()
    write_recording(runs / "sub" / "d00001", np.zeros((10, 1)))
    return runs


def test_the_listing_says_what_info_says(serve, runs):
    server = serve(runs)
    roots = server.get("/api/list").json()
    assert roots["entries"] == [{"kind": "directory", "name": "runs", "path": "runs"}]
    listing = server.get("/api/list", {"dir": "runs"}).json()
    by_name = {entry["name"]: entry for entry in listing["entries"]}
    # Runs in number order, subdirectories, broken runs with why; other files left out.
    assert [e["name"] for e in listing["entries"]] == ["d00017", "d00041", "d00099", "d00100",
                                                       "sub"]
    assert by_name["sub"]["kind"] == "directory"
    assert by_name["d00099"] == {"kind": "broken", "name": "d00099", "path": "runs/d00099",
                                 "error": "Header error reading runs/d00099"}
    info = subprocess.run([PROGRAM, "info", "--json", str(runs / "d00017")], check=True,
                          capture_output=True, text=True).stdout
    [expected] = json.loads(info)
    d17 = by_name["d00017"]
    assert (d17["points"], d17["channels"], d17["rate"], d17["duration"], d17["size"]) == (
        expected["points"], expected["channels"], expected["rate"], expected["duration"],
        expected["size"])
    assert d17["channel_names"] == [c["name"] for c in expected["channel_list"]]
    assert server.get("/api/list", {"dir": "runs/sub"}).json()["entries"][0]["path"] == \
        "runs/sub/d00001"
    # Pages of a listing follow each other.
    first = server.get("/api/list", {"dir": "runs", "limit": 2}).json()
    second = server.get("/api/list", {"dir": "runs", "offset": 2, "limit": 5}).json()
    assert first["next"] == 2 and second["next"] is None
    assert [e["name"] for e in first["entries"] + second["entries"]] == \
        [e["name"] for e in listing["entries"]]


def test_tiles_hold_every_bin_of_every_level(serve, runs):
    server = serve(runs)
    values = spiky(70_000, 3)
    document = server.open("runs/d00100")
    assert [level["bin_points"] for level in document["levels"]] == [1, 16, 256]
    assert [c["name"] for c in document["channels"]] == ["ch0", "ch1", "ch2"]
    assert document["channels"][2]["max"] == 1e6
    for level, info in enumerate(document["levels"]):
        # Level 0 is the samples as they are, infinities included.
        lo, hi = (values, values) if level == 0 else expected_bins(values, level)
        for index in range(-(-info["bins"] // TILE_BINS)):
            got = server.tile("runs/d00100", level, index, [2, 0, 1])
            bins = slice(index * TILE_BINS, (index + 1) * TILE_BINS)
            for k, channel in enumerate([2, 0, 1]):
                np.testing.assert_array_equal(got[k, :, 0], lo[bins, channel])
                np.testing.assert_array_equal(got[k, :, 1], hi[bins, channel])
    # The one-sample spike stands in its bin at the coarsest level.
    coarsest = server.tile("runs/d00100", 2, 0, [2])
    assert coarsest[0, (70_000 // 3 + 7) // 256, 1] == 1e6
    assert np.nanmax(np.delete(coarsest[0, :, 1], (70_000 // 3 + 7) // 256)) < 10


def test_recordings_without_points_or_channels_open(serve, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    write_recording(empty / "d00001", np.zeros((0, 3)))
    (empty / "d00002").write_bytes(b"0 0 5 100.000000\n\n\n")
    server = serve(empty)
    assert server.open("empty/d00001")["points"] == 0
    assert server.get("/api/tile", {"file": "empty/d00001", "level": 0, "index": 0,
                                    "channels": "0"}).status == 400
    assert server.open("empty/d00002")["channels"] == []
    assert server.get("/api/tile", {"file": "empty/d00002", "level": 0, "index": 0,
                                    "channels": "0"}).status == 400


def test_summaries_are_cached_outside_the_runs_and_keyed_by_version(serve, runs, cache):
    server = serve(runs)
    server.open("runs/d00100")
    [summary] = (cache / "chanlog").iterdir()
    assert stat.S_IMODE((cache / "chanlog").stat().st_mode) == 0o700
    assert summary.stat().st_size <= 0.15 * (runs / "d00100").stat().st_size
    assert sorted(p.name for p in runs.iterdir()) == sorted(
        ["d00017", "d00041", "d00017.png", "d00099", "d00100", "notes.txt", "sub"])
    built = summary.stat().st_ino
    server.open("runs/d00100")
    assert summary.stat().st_ino == built
    # Rewritten while the server runs: summarised again, and its new samples served.
    other = spiky(70_000, 3, seed=5) * 2
    write_recording(runs / "d00100", other)
    assert server.open("runs/d00100")["channels"][0]["max"] == float(np.nanmax(other[:, 0]))
    assert summary.stat().st_ino != built
    got = server.tile("runs/d00100", 1, 0, [0])
    np.testing.assert_array_equal(got[0, :, 1], expected_bins(other, 1)[1][:TILE_BINS, 0])


@pytest.mark.parametrize("xdg", [None, "relative/cache"])
def test_without_an_absolute_xdg_cache_home_summaries_go_under_home(serve, runs, tmp_path, xdg):
    home = tmp_path / "home"
    home.mkdir()
    server = serve(runs, env={"XDG_CACHE_HOME": xdg, "HOME": str(home)})
    server.open("runs/d00100")
    assert len(list((home / ".cache" / "chanlog").iterdir())) == 1


def test_every_request_needs_the_token(serve, runs):
    server = serve(runs)
    requests = [("/", {}), ("/app.js", {}), ("/app.css", {}), ("/api/list", {}),
                ("/api/open", {"file": "runs/d00017"}),
                ("/api/tile", {"file": "runs/d00017", "level": 0, "index": 0, "channels": 0}),
                ("/nothing", {})]
    for path, params in requests:
        for token in (None, "0" * 32, server.token[:-1], server.token + "0"):
            headers_token = None if token is None else "query"
            answer = server.get(path, dict(params, token=token) if token else params, token=None)
            assert answer.status == 403, (path, token, headers_token)
            assert "token" in answer.json()["error"]
    assert server.get("/", token="query").status == 200
    assert b"app.js?token=" + server.token.encode() in server.get("/", token="query").body
    assert server.get("/app.js", token="header").status == 200
    assert server.get("/nothing", token="header").status == 404
    assert server.get("/nothing").json() == {"error": "Not found"}


def test_only_what_was_named_is_served(serve, runs, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    write_recording(outside / "d00001", np.ones((5, 1)))
    (runs / "out").symlink_to(outside)
    (runs / "d00200").symlink_to(outside / "d00001")
    (runs / "d00201").symlink_to(runs / "d00017")  # a link that stays inside is fine
    server = serve(runs, EXAMPLES / "d00041")
    refused = ["../outside/d00001", "runs/../outside/d00001", "runs/out/d00001", "runs/d00200",
               str(outside / "d00001"), "/runs/d00017", "runs//d00017", "runs/./d00017",
               "runs/d00017/", "outside/d00001", "runs/nothing", "runs", "d00041/x", "",
               "runs/d00017\x00"]
    for name in refused:
        answer = server.get("/api/open", {"file": name})
        assert answer.status in (404, 400), (name, answer.status)
        assert "error" in answer.json()
    assert server.get("/api/list", {"dir": "runs/out"}).status == 404
    assert server.get("/api/list", {"dir": ".."}).status == 404
    # The links out are not listed either; the one inside is.
    names = [e["name"] for e in server.get("/api/list", {"dir": "runs"}).json()["entries"]]
    assert "out" not in names and "d00200" not in names and "d00201" in names
    assert server.open("runs/d00201")["points"] == 100
    assert server.open("d00041")["channels"][1]["name"] == "torque"


@pytest.mark.parametrize("params, message", [
    ({"level": "-1"}, "level"), ({"level": "3"}, "level"), ({"level": "x"}, "level"),
    ({"level": "1.0"}, "level"), ({"level": " 1"}, "level"), ({"level": "+1"}, "level"),
    ({"level": "99999999999999999999"}, "level"), ({"index": "35"}, "index"),
    ({"index": "-1"}, "index"), ({"channels": "3"}, "channels"), ({"channels": ""}, "channels"),
    ({"channels": "0,,1"}, "channels"), ({"channels": "0,"}, "channels"),
    ({"channels": ",".join(["0"] * 65)}, "channels"), ({"extra": "1"}, "extra"),
    ({"level": None}, "level"), ({"channels": None}, "channels"),
])
def test_bad_parameters_are_refused(serve, runs, params, message):
    server = serve(runs)
    server.open("runs/d00100")
    query = {"file": "runs/d00100", "level": "0", "index": "0", "channels": "0,1"}
    query.update(params)
    query = {k: v for k, v in query.items() if v is not None}
    answer = server.get("/api/tile", query)
    assert answer.status == 400, answer.body
    assert answer.headers["Content-Type"] == "application/json"
    assert message in answer.json()["error"]


def test_listing_parameters_are_checked(serve, runs):
    server = serve(runs)
    for params in ({"limit": "0"}, {"limit": "5001"}, {"offset": "-1"}, {"dir": "runs", "x": "1"}):
        assert server.get("/api/list", params).status == 400
    url_twice = server.base + "/api/list?dir=runs&dir=runs/sub"
    request = urllib.request.Request(url_twice, headers={"X-Chanlog-Token": server.token})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    assert refused.value.code == 400


def test_thirty_two_clients_at_once(serve, runs):
    server = serve(runs)
    values = spiky(70_000, 3)
    document = server.open("runs/d00100")
    expected = {level: expected_bins(values, level) for level in range(len(document["levels"]))}
    failures = []
    start = threading.Barrier(32)

    def client(k):
        try:
            start.wait()
            for round_ in range(12):
                level = (k + round_) % 3
                tiles = -(-document["levels"][level]["bins"] // TILE_BINS)
                index = (k * 7 + round_) % tiles
                channel = (k + round_) % 3
                got = server.tile("runs/d00100", level, index, [channel])
                lo, hi = expected[level]
                bins = slice(index * TILE_BINS, (index + 1) * TILE_BINS)
                np.testing.assert_array_equal(got[0, :, 0], lo[bins, channel])
                np.testing.assert_array_equal(got[0, :, 1], hi[bins, channel])
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(f"client {k}: {failure!r}")

    threads = [threading.Thread(target=client, args=(k,)) for k in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures, failures[:3]
    assert server.process.poll() is None


@pytest.mark.parametrize("change", ["replaced", "truncated", "removed"])
def test_a_recording_changed_while_viewed_is_an_error_not_a_crash(serve, runs, change):
    server = serve(runs)
    server.open("runs/d00100")
    server.tile("runs/d00100", 0, 34, [0, 1, 2])
    path = runs / "d00100"
    if change == "replaced":
        write_recording(runs / "new", spiky(50_000, 2))
        os.replace(runs / "new", path)
    elif change == "truncated":
        os.truncate(path, 1000)
    else:
        path.unlink()
    for level, index in ((0, 34), (1, 0), (2, 0)):
        answer = server.get("/api/tile", {"file": "runs/d00100", "level": level, "index": index,
                                          "channels": "0"})
        assert answer.status in (404, 409), answer.body
        assert "error" in answer.json()
    assert server.process.poll() is None
    if change == "replaced":
        # Opened again, it is the new recording.
        assert len(server.open("runs/d00100")["channels"]) == 2
    elif change == "truncated":
        answer = server.get("/api/open", {"file": "runs/d00100"})
        deadline = time.monotonic() + 20
        while answer.status == 202 and time.monotonic() < deadline:
            time.sleep(0.02)
            answer = server.get("/api/open", {"file": "runs/d00100"})
        assert answer.status == 422 and "too short" in answer.json()["error"], answer.body


def test_a_kill_while_the_summary_is_built_leaves_no_summary(tmp_path, cache):
    runs = tmp_path / "big"
    runs.mkdir()
    # 128 MiB: long enough to be caught while it is summarised.
    rows = 1 << 22
    values = np.tile(np.arange(8, dtype=np.float32), (rows, 1))
    values[rows // 2, 5] = 1e9
    write_recording(runs / "d00001", values)
    for attempt in range(5):
        server = Server([runs], cache)
        answer = server.get("/api/open", {"file": "big/d00001"})
        if answer.status == 202:
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            server.stop()
            break
        server.stop()
        shutil.rmtree(cache / "chanlog")
    else:
        pytest.fail("the summary was always built before the server could be killed")
    # Nothing that could pass for a summary is left, named or not.
    assert list((cache / "chanlog").iterdir()) == []
    server = Server([runs], cache)
    try:
        document = server.open("big/d00001")
        assert document["channels"][5]["max"] == 1e9
        top = len(document["levels"]) - 1
        got = server.tile("big/d00001", top, 0, [5])
        assert got[0, (rows // 2) // document["levels"][top]["bin_points"], 1] == 1e9
    finally:
        assert server.stop() == 0


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_the_server_cleanly(runs, cache, how):
    server = Server([runs], cache)
    assert server.get("/api/list").status == 200
    assert server.stop(how) == 0
    assert server.stderr == ""


def test_the_address_is_on_the_loopback_and_opens_with_open(runs, cache, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}'\n")
    opener.chmod(0o755)
    server = Server([runs], cache, extra_args=["--open"],
                    env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    try:
        assert server.base.startswith("http://127.0.0.1:")
        deadline = time.monotonic() + 10
        while not opened.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert opened.read_text().strip() == server.address
    finally:
        assert server.stop() == 0


@pytest.mark.parametrize("args, status, message", [
    (["view", "/no/such/dir"], 255,
     "chanlog view: Couldn't open /no/such/dir file for read: No such file or directory"),
    (["view", "--port", "x"], 2, "--port"),
    (["view", "--port", "70000"], 2, "--port"),
    (["view", "--bind", "not-an-address"], 255, "Couldn't listen on not-an-address"),
])
def test_bad_command_lines(args, status, message, cache):
    result = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, XDG_CACHE_HOME=str(cache)))
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert result.stdout == ""
