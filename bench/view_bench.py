#!/usr/bin/env python3
"""chanlog view on a recording of 10^9 samples (8 channels x 125,000,000 points, 4 GiB), made in
$TMPDIR with make-recording and removed afterwards, with its summary cache there too:

- the summary built, against `cat FILE > /dev/null`, in alternating rounds (the server's own
  figure for the build, and the wall time from the first request to the answer that it is ready);
- the first paint of the whole recording in headless Chromium once the summary exists: the
  page's mark `chanlog-first-paint` by the Performance API, from the start of the navigation;
- tiles at every level, as the page asks for them (all 8 channels), on one kept-alive
  connection: median and 95th percentile;
- the server's resident memory (VmRSS and its peak VmHWM), which holds no mapping;
- a directory of 10,000 runs listed through the API and by the page.

Run from the repository root after `cmake --workflow --preset default`, with Debian's
/usr/bin/python3 (numpy, selenium, chromium and chromedriver):

    /usr/bin/python3 bench/view_bench.py [ROUNDS]
"""

from __future__ import annotations

import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "view"))
BUILD = Path(os.environ.get("CHANLOG_BUILD_DIR", ROOT / "build" / "default"))
os.environ.setdefault("CHANLOG_PROGRAM", str(BUILD / "tools" / "chanlog"))

from conftest import Server, start_chromium, stop_chromium, write_recording  # noqa: E402

CHANNELS, POINTS = 8, 125_000_000
RUNS = 10_000
TILES_PER_LEVEL = 200


def status_of(pid: int) -> dict:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def mib(field: str) -> float:
    return int(field.split()[0]) / 1024


def timed(command, **kwargs) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def open_and_wait(server: Server, file: str) -> tuple[float, dict]:
    start = time.perf_counter()
    while True:
        answer = server.get("/api/open", {"file": file}, timeout=600)
        if answer.status == 200:
            return time.perf_counter() - start, answer.json()
        assert answer.status == 202, answer.body
        time.sleep(0.002)


def first_paint(server: Server, file: str, rounds: int) -> list[float]:
    driver = start_chromium(1600, 1000)
    marks = []
    try:
        for _ in range(rounds):
            driver.get("about:blank")
            driver.get(f"{server.address}#file={file}")
            deadline = time.monotonic() + 60
            while True:
                mark = driver.execute_script(
                    "const m = performance.getEntriesByName('chanlog-first-paint');"
                    "return m.length ? m[0].startTime : null")
                if mark is not None:
                    marks.append(mark)
                    break
                assert time.monotonic() < deadline, "no first paint"
                time.sleep(0.01)
    finally:
        stop_chromium(driver)
    return marks


def tile_times(server: Server, file: str, document: dict) -> dict[int, list[float]]:
    host, port = server.base.removeprefix("http://").rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=60)
    channels = ",".join(str(c) for c in range(CHANNELS))
    times = {}
    random.seed(1)
    for level in document["levels"]:
        tiles = -(-level["bins"] // document["tile_bins"])
        times[level["level"]] = []
        for _ in range(TILES_PER_LEVEL):
            index = random.randrange(tiles)
            path = (f"/api/tile?file={file}&level={level['level']}&index={index}"
                    f"&channels={channels}")
            start = time.perf_counter()
            connection.request("GET", path, headers={"X-Chanlog-Token": server.token})
            response = connection.getresponse()
            body = response.read()
            times[level["level"]].append(time.perf_counter() - start)
            assert response.status == 200 and len(body) > 0, body[:200]
    connection.close()
    return times


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def listing(scratch: Path, rounds: int) -> None:
    runs = scratch / "many"
    runs.mkdir()
    import numpy as np
    values = np.arange(400, dtype=np.float32).reshape(100, 4)
    template = runs / "template"
    write_recording(template, values, names=["a", "b", "c", "d"])
    data = template.read_bytes()
    template.unlink()
    for n in range(RUNS):
        (runs / f"d{n:05d}").write_bytes(data)
    cache = scratch / "list-cache"
    cache.mkdir()
    server = Server([runs], cache)
    try:
        api_times = []
        for _ in range(rounds):
            start = time.perf_counter()
            offset, listed = 0, 0
            while offset is not None:
                page = server.get("/api/list", {"dir": "many", "offset": offset, "limit": 5000})
                body = page.json()
                listed += len(body["entries"])
                offset = body["next"]
            api_times.append(time.perf_counter() - start)
            assert listed == RUNS
        driver = start_chromium()
        page_times = []
        try:
            for _ in range(rounds):
                driver.get("about:blank")
                driver.get(f"{server.address}#dir=many")
                deadline = time.monotonic() + 60
                while driver.execute_script("return document.body.dataset.state") != "list":
                    assert time.monotonic() < deadline
                    time.sleep(0.005)
                # Laid out, as shown.
                page_times.append(driver.execute_script(
                    "document.body.offsetHeight; return performance.now()"))
                rows = driver.execute_script("return Number(document.getElementById('runs')"
                                             ".dataset.rows)")
                assert rows == RUNS
        finally:
            stop_chromium(driver)
        print(f"10,000 runs through the API: first {api_times[0] * 1000:.0f} ms, then median "
              f"{statistics.median(api_times[1:] or api_times) * 1000:.0f} ms")
        print(f"10,000 runs shown by the page (from the navigation): first {page_times[0]:.0f} ms,"
              f" median {statistics.median(page_times):.0f} ms")
    finally:
        server.stop()


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    make = BUILD / "bench" / "make-recording"
    scratch = Path(tempfile.mkdtemp(prefix="chanlog-view-bench-"))
    try:
        runs = scratch / "runs"
        runs.mkdir()
        recording = runs / "d00001"
        subprocess.run([str(make), str(recording), str(CHANNELS), str(POINTS)], check=True)
        size = recording.stat().st_size
        print(f"{recording.name}: {CHANNELS} x {POINTS:,} points, {size / 2**30:.2f} GiB in "
              f"{scratch.parent}")
        cats, builds, walls, ratios = [], [], [], []
        document = None
        for round_ in range(rounds):
            cache = scratch / "cache"
            shutil.rmtree(cache, ignore_errors=True)
            cache.mkdir()

            def build():
                nonlocal document
                server = Server([runs], cache)
                try:
                    wall, document = open_and_wait(server, "runs/d00001")
                finally:
                    server.stop()
                return wall, document["build_ms"] / 1000

            def cat():
                with open(os.devnull, "wb") as sink:
                    return timed(["cat", str(recording)], stdout=sink)

            if round_ % 2 == 0:
                c = cat()
                wall, built = build()
            else:
                wall, built = build()
                c = cat()
            cats.append(c)
            builds.append(built)
            walls.append(wall)
            ratios.append(built / c)
            if round_ + 1 < rounds:
                shutil.rmtree(cache)
        summary = next((scratch / "cache" / "chanlog").iterdir())
        print(f"summary: {summary.stat().st_size / 2**20:.0f} MiB, "
              f"{summary.stat().st_size / size * 100:.1f} % of the recording")
        print(f"cat: median {statistics.median(cats) * 1000:.0f} ms; summary built: median "
              f"{statistics.median(builds) * 1000:.0f} ms (open to ready "
              f"{statistics.median(walls) * 1000:.0f} ms); ratio median "
              f"{statistics.median(ratios):.2f} (rounds {', '.join(f'{r:.2f}' for r in ratios)})")

        server = Server([runs], scratch / "cache")
        try:
            _, document = open_and_wait(server, "runs/d00001")
            marks = first_paint(server, "runs%2Fd00001", max(rounds, 5))
            print(f"first paint of the whole recording: median {statistics.median(marks):.0f} ms, "
                  f"largest {max(marks):.0f} ms ({len(marks)} navigations)")
            times = tile_times(server, "runs%2Fd00001", document)
            everything = [t for level in times.values() for t in level]
            for level, values in times.items():
                print(f"  tiles of level {level}: median {statistics.median(values) * 1000:.2f} ms, "
                      f"95th percentile {percentile(values, 0.95) * 1000:.2f} ms")
            print(f"tiles, all levels: 95th percentile {percentile(everything, 0.95) * 1000:.2f} ms")
            fields = status_of(server.process.pid)
            print(f"server resident: {mib(fields['VmRSS']):.1f} MiB now, peak "
                  f"{mib(fields['VmHWM']):.1f} MiB (no mapping: the summary is read with pread)")
        finally:
            server.stop()
        # The build's own peak, in a server that built the summary and did nothing else.
        shutil.rmtree(scratch / "cache")
        (scratch / "cache").mkdir()
        server = Server([runs], scratch / "cache")
        try:
            open_and_wait(server, "runs/d00001")
            print(f"server resident after building the summary: peak "
                  f"{mib(status_of(server.process.pid)['VmHWM']):.1f} MiB")
        finally:
            server.stop()
        recording.unlink()
        listing(scratch, rounds)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
