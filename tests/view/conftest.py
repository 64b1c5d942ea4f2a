"""What the tests of chanlog view share: recordings written as the format has them, the server
run as its own process (chanlog view, with the address it prints), and headless Chromium."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

PROGRAM = os.environ.get("CHANLOG_PROGRAM")
EXAMPLES = Path(os.environ.get("CHANLOG_EXAMPLES", Path(__file__).parents[2] / "examples"))
LEVEL_SHIFT = 4
TILE_BINS = 2048


def write_recording(path: Path, values: np.ndarray, rate: float = 1000.0,
                    names: list[str] | None = None, units: list[str] | None = None) -> Path:
    """A data file of `values` (points x channels), written byte by byte as the format says."""
    values = np.asarray(values, dtype=np.float32)
    points, channels = values.shape
    names = names or [f"ch{c}" for c in range(channels)]
    units = units or ["V"] * channels
    text = f"{points * channels} {channels} {points} {rate:.6f}\n"
    text += "".join(f"{n} {u}\n" for n, u in zip(names, units)) + "\n\n"
    path.write_bytes(text.encode() + values.astype(">f4").tobytes())
    return path


def expected_bins(values: np.ndarray, level: int) -> tuple[np.ndarray, np.ndarray]:
    """Per channel, the smallest and largest finite sample of each bin of 16**level points,
    NaN where a bin has none: bins x channels each."""
    width = 1 << (LEVEL_SHIFT * level)
    points, channels = values.shape
    bins = -(-points // width)
    padded = np.full((bins * width, channels), np.nan, dtype=np.float32)
    padded[:points] = np.where(np.isfinite(values), values, np.nan)
    shaped = padded.reshape(bins, width, channels)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN bins give NaN, as they should
        return np.nanmin(shaped, axis=1), np.nanmax(shaped, axis=1)


@dataclass
class Answer:
    status: int
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


class Server:
    """chanlog view PATH... in a process of its own, on a port the system chooses."""

    def __init__(self, paths, cache: Path, extra_args=(), env=None):
        if PROGRAM is None:
            pytest.skip("CHANLOG_PROGRAM names no program (ctest sets it)")
        environment = dict(os.environ, XDG_CACHE_HOME=str(cache))
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}  # None: unset
        self.process = subprocess.Popen(
            [PROGRAM, "view", *map(str, paths), *extra_args], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=environment, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"chanlog view printed no address: {self.process.stderr.read()}")
        self.address = line.strip()
        match = re.fullmatch(r"(http://[^/]+)/\?token=([0-9a-f]{32})", self.address)
        assert match, self.address
        self.base, self.token = match.groups()
        self.cache = cache

    def get(self, path: str, params: dict | None = None, token: str | None = "header",
            timeout: float = 30) -> Answer:
        query = dict(params or {})
        headers = {}
        if token == "header":
            headers["X-Chanlog-Token"] = self.token
        elif token == "query":
            query["token"] = self.token
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        request = urllib.request.Request(url, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return Answer(response.status, dict(response.headers), response.read())
        except urllib.error.HTTPError as error:
            return Answer(error.code, dict(error.headers), error.read())

    def open(self, file: str, timeout: float = 60) -> dict:
        """Opens a recording, waiting while its summary is built."""
        deadline = time.monotonic() + timeout
        while True:
            answer = self.get("/api/open", {"file": file})
            if answer.status != 202:
                assert answer.status == 200, answer.body
                return answer.json()
            assert time.monotonic() < deadline, "the summary took too long"
            time.sleep(0.02)

    def tile(self, file: str, level: int, index: int, channels: list[int]) -> np.ndarray:
        """The tile's pairs: channels x bins x 2 (min, max)."""
        answer = self.get("/api/tile", {"file": file, "level": level, "index": index,
                                        "channels": ",".join(map(str, channels))})
        assert answer.status == 200, answer.body
        assert answer.headers["Content-Type"] == "application/octet-stream"
        pairs = np.frombuffer(answer.body, dtype="<f4")
        return pairs.reshape(len(channels), -1, 2)

    def stop(self, how=signal.SIGTERM) -> int:
        if self.process.poll() is None:
            self.process.send_signal(how)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("chanlog view did not stop")
        self.process.stdout.close()
        self.stderr = self.process.stderr.read()
        self.process.stderr.close()
        return self.process.returncode


@pytest.fixture
def cache(tmp_path) -> Path:
    path = tmp_path / "cache"
    path.mkdir()
    return path


@pytest.fixture
def serve(cache):
    """Starts servers; each is stopped with SIGTERM at the end and must have stopped cleanly."""
    started = []

    def start(*paths, **options):
        server = Server(paths, options.pop("cache", cache), **options)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            assert server.stop() == 0, server.stderr


# ---- the browser

def chromium_paths():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    return browser, driver


def start_chromium(width=1280, height=900):
    webdriver = pytest.importorskip("selenium.webdriver")
    browser, driver = chromium_paths()
    if not browser or not driver:
        pytest.skip("chromium and chromedriver are not installed (Debian chromium, chromium-driver)")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="chanlog-view-chromium-")
    options = Options()
    options.binary_location = browser
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                 "--force-device-scale-factor=1", f"--window-size={width},{height}",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # Chromium refuses to start as root inside its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    try:
        driver_ = webdriver.Chrome(service=Service(driver), options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    driver_.set_window_size(width, height)
    driver_._chanlog_profile = profile
    return driver_


def stop_chromium(driver) -> None:
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver._chanlog_profile, ignore_errors=True)
