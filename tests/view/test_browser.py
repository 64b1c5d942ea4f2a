"""chanlog view's page in headless Chromium, against the real server: the list of runs, a
recording opened with a click, what its pixels show at full zoom-out (a one-sample spike, an
empty stretch of NaN), the file's own values at the cursor once zoomed in through the page's
controls, channels hidden, a bookmarked address reopened, and a recording replaced under it;
and the same pixels in Firefox ESR."""

from __future__ import annotations

import io
import os
import shutil
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import EXAMPLES, Server, start_chromium, stop_chromium, write_recording

POINTS = 200_000
SPIKE = 123_457
RATE = 1000.0
# The page's margins around every lane's plot (app.js: AXIS_LEFT, AXIS_RIGHT, and the room for
# the label above and the gap mark below).
AXIS_LEFT, AXIS_RIGHT, PLOT_TOP, PLOT_BOTTOM = 68, 12, 18, 6


def recording_values() -> np.ndarray:
    t = np.arange(POINTS)
    values = np.zeros((POINTS, 3), np.float32)
    values[:, 0] = np.sin(t / 5000.0)
    values[POINTS * 2 // 5: POINTS * 3 // 5, 0] = np.nan
    values[SPIKE, 1] = 1.0
    values[:, 2] = (t / POINTS).astype(np.float32) + np.float32(0.001) * np.cos(t)
    return values


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("view")
    runs = root / "runs"
    runs.mkdir()
    values = recording_values()
    write_recording(runs / "d00001", values, rate=RATE, names=["wave", "spike", "ramp"],
                    units=["V", "A", "m"])
    shutil.copy(EXAMPLES / "d00017", runs / "d00017")
    (runs / "many").mkdir()
    for n in range(300):
        shutil.copy(EXAMPLES / "d00041", runs / "many" / f"d{n:05d}")
    cache = root / "cache"
    cache.mkdir()
    server = Server([runs], cache)
    yield server, values, runs
    assert server.stop() == 0, server.stderr


@pytest.fixture(scope="module")
def chromium():
    pytest.importorskip("PIL", reason="python3-pil reads the screenshots")
    driver = start_chromium()
    yield driver
    stop_chromium(driver)


def wait_for(driver, script: str, timeout: float = 30):
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        if time.monotonic() > deadline:
            state = driver.execute_script("return document.body.dataset.state + ' ' + "
                                          "(document.body.dataset.error || '')")
            raise AssertionError(f"waited in vain for: {script} (page: {state})")
        time.sleep(0.05)


def show(driver, address: str) -> None:
    """Loads the page anew at `address` and waits until it has drawn all it shows."""
    driver.get("about:blank")
    driver.get(address)
    wait_for(driver, "return Number(document.body.dataset.drawn) > 0")


def drawn(driver) -> int:
    return int(driver.execute_script("return Number(document.body.dataset.drawn || 0)"))


def wait_for_new_drawing(driver, before: int) -> None:
    wait_for(driver, f"return Number(document.body.dataset.drawn || 0) > {before}")


def pixels(driver) -> np.ndarray:
    from PIL import Image
    image = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    return np.asarray(image).astype(int)


def lane_box(driver, name: str):
    """The plot of a lane in CSS pixels: left, top, right, bottom."""
    left, top, width, height = driver.execute_script(
        "const r = document.querySelector(`.lane[data-channel='${arguments[0]}']`)"
        ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height];", name)
    return (round(left + AXIS_LEFT), round(top + PLOT_TOP), round(left + width - AXIS_RIGHT),
            round(top + height - PLOT_BOTTOM))


def trace(rgb: np.ndarray) -> np.ndarray:
    """Where the trace is drawn: its blue, anti-aliased edges included, and nothing grey or red."""
    return (rgb[..., 2] - rgb[..., 0]) > 50


def view_range(driver) -> tuple[float, float]:
    text = driver.execute_script("return document.getElementById('time-box').value")
    a, b = text.split(":")
    return float(a) * RATE, float(b) * RATE


def lane_names(driver) -> list[str]:
    return driver.execute_script(
        "return [...document.querySelectorAll('.lane')].map(l => l.dataset.channel)")


def test_the_list_shows_the_runs_and_a_click_opens_one(site, chromium):
    server, _, _ = site
    driver = chromium
    driver.get(server.address)
    wait_for(driver, "return document.body.dataset.state === 'list'")
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#runs tbody tr[data-path]')].map(r => r.dataset.path)")
    assert rows == ["runs/d00001", "runs/d00017", "runs/many"]
    text = driver.find_element("css selector", "#runs tbody tr[data-path]").text
    assert "200000" in text and "wave spike ramp" in text
    driver.find_element("css selector", "#runs tbody tr[data-path='runs/d00001']").click()
    wait_for(driver, "return document.body.dataset.state === 'ready' && "
                     "Number(document.body.dataset.drawn) > 0")
    assert lane_names(driver) == ["wave", "spike", "ramp"]
    assert "file=runs%2Fd00001" in driver.current_url


def test_a_long_list_shows_the_rows_scrolled_to(site, chromium):
    server, _, _ = site
    driver = chromium
    driver.get("about:blank")
    driver.get(f"{server.address}#dir=runs%2Fmany")
    wait_for(driver, "return document.body.dataset.state === 'list'")
    assert driver.execute_script("return document.getElementById('runs').dataset.rows") == "300"
    driver.execute_script("const v = document.getElementById('list-view');"
                          "v.scrollTop = v.scrollHeight;")
    last = wait_for(driver, "return document.querySelector(\"tr[data-path='runs/many/d00299']\")")
    assert "d00299" in last.text and "force torque" in last.text
    last.click()
    wait_for(driver, "return Number(document.body.dataset.drawn) > 0")
    assert lane_names(driver) == ["force", "torque"]


def expect_spike_and_gap(driver) -> None:
    """At full zoom-out: the one-sample spike reaches the top of its lane in its own column and
    nowhere else, and nothing is drawn in the NaN stretch of the wave."""
    assert view_range(driver) == (0, POINTS)
    rgb = pixels(driver)

    left, top, right, bottom = lane_box(driver, "spike")
    spike_x = left + round(SPIKE / POINTS * (right - left))
    upper = trace(rgb[top: top + (bottom - top) // 2, left:right])
    columns = np.flatnonzero(upper.any(axis=0)) + left
    assert columns.size > 0 and abs(columns - spike_x).max() <= 2, (columns, spike_x)
    assert upper[: (bottom - top) // 8].any(), "the spike does not reach the top"

    left, top, right, bottom = lane_box(driver, "wave")
    lane = trace(rgb[top:bottom, left:right])
    width = right - left
    stretch = lane[:, int(width * 0.41): int(width * 0.59)]
    assert not stretch.any(), "the NaN stretch is drawn on"
    assert lane[:, int(width * 0.05): int(width * 0.35)].any(axis=0).all(), "the wave has holes"


def test_full_zoom_out_shows_a_one_sample_spike_and_an_empty_nan_stretch(site, chromium):
    server, _, _ = site
    driver = chromium
    show(driver, f"{server.address}#file=runs%2Fd00001")
    expect_spike_and_gap(driver)


def test_firefox_esr_draws_the_same(site):
    server, _, _ = site
    pytest.importorskip("PIL", reason="python3-pil reads the screenshots")
    from marionette import Firefox
    try:
        firefox = Firefox()
    except FileNotFoundError:
        pytest.skip("firefox-esr is not installed")
    try:
        show(firefox, f"{server.address}#file=runs%2Fd00001")
        expect_spike_and_gap(firefox)
        assert lane_names(firefox) == ["wave", "spike", "ramp"]
    finally:
        firefox.quit()


def test_zooming_in_through_the_controls_shows_the_files_values_at_the_cursor(site, chromium):
    server, values, _ = site
    driver = chromium
    from selenium.webdriver.common.action_chains import ActionChains
    show(driver, f"{server.address}#file=runs%2Fd00001")
    for _ in range(16):
        before = drawn(driver)
        driver.find_element("id", "zoom-in").click()
        wait_for_new_drawing(driver, before)
    # Centred on the spike, the span kept.
    box = driver.find_element("id", "time-box")
    box.clear()
    before = drawn(driver)
    box.send_keys(f"{SPIKE / RATE}\n")
    wait_for_new_drawing(driver, before)
    t0, t1 = view_range(driver)
    assert t1 - t0 < 64 and t0 < SPIKE < t1, (t0, t1)
    lanes = driver.find_element("id", "lanes")
    lanes_left, lanes_top, lanes_width, lanes_height = driver.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]",
        lanes)
    plot_width = lanes_width - AXIS_LEFT - AXIS_RIGHT
    for point in (SPIKE - 3, SPIKE, SPIKE + 1, SPIKE + 5):
        x = AXIS_LEFT + (point - t0) / (t1 - t0) * plot_width
        # Offsets are from the element's centre.
        ActionChains(driver).move_to_element_with_offset(
            lanes, int(round(x - lanes_width / 2)), int(lanes_height / 4 - lanes_height / 2)
        ).perform()
        wait_for(driver, f"return document.getElementById('readout-time').dataset.point === "
                         f"'{point}'")
        shown = driver.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('#readout-values tr')]"
            ".map(r => [r.dataset.channel, r.querySelector('.value').textContent]))")
        for k, name in enumerate(["wave", "spike", "ramp"]):
            assert np.float32(float(shown[name])) == values[point, k], (point, name, shown)
            assert "\u2026" not in shown[name]
    # The spike, drawn as a point at its sample.
    rgb = pixels(driver)
    left, top, right, bottom = lane_box(driver, "spike")
    x = left + round((SPIKE - t0) / (t1 - t0) * (right - left))
    assert trace(rgb[top: top + (bottom - top) // 4, x - 3: x + 4]).any()


def test_wheel_drag_and_selection_move_the_view(site, chromium):
    server, _, _ = site
    driver = chromium
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    show(driver, f"{server.address}#file=runs%2Fd00001")
    lanes = driver.find_element("id", "lanes")
    ActionChains(driver).scroll_to_element(lanes).scroll_from_origin(
        __import__("selenium.webdriver.common.actions.wheel_input",
                   fromlist=["ScrollOrigin"]).ScrollOrigin.from_element(lanes, 0, 0), 0, -300
    ).perform()
    wait_for(driver, "return document.getElementById('time-box').value !== '0:200'")
    t0, t1 = view_range(driver)
    assert t1 - t0 < POINTS and t0 > 0 and t1 < POINTS, (t0, t1)
    # Dragging to the right shows what came before.
    ActionChains(driver).move_to_element(lanes).click_and_hold().move_by_offset(200, 0).release(
    ).perform()
    u0, u1 = view_range(driver)
    assert u0 < t0 and abs((u1 - u0) - (t1 - t0)) < 1e-6 * POINTS
    # Shift and a drag zoom to the stretch dragged over.
    ActionChains(driver).move_to_element_with_offset(lanes, -100, 0).key_down(Keys.SHIFT
    ).click_and_hold().move_by_offset(100, 0).release().key_up(Keys.SHIFT).perform()
    v0, v1 = view_range(driver)
    assert v0 > u0 and v1 < u1 and v1 - v0 < (u1 - u0) / 5, (u0, u1, v0, v1)
    lanes.click()
    ActionChains(driver).send_keys(Keys.HOME).perform()
    wait_for(driver, "return document.getElementById('time-box').value === '0:200'")


def test_hiding_a_channel_removes_its_lane_and_the_address_reopens_the_view(site, chromium):
    server, _, _ = site
    driver = chromium
    show(driver, f"{server.address}#file=runs%2Fd00001")
    box = driver.find_element("id", "time-box")
    box.clear()
    box.send_keys("50:75\n")
    driver.find_element("id", "picker-toggle").click()
    driver.find_element("css selector", "#channel-list li[data-channel='ramp'] input").click()
    wait_for(driver, "return !document.querySelector(\".lane[data-channel='ramp']\")")
    assert lane_names(driver) == ["wave", "spike"]
    # The first lane last: orders as the picker's arrows say.
    driver.find_element("css selector", "#channel-list li[data-channel='spike'] button").click()
    wait_for(driver, "return document.querySelector('.lane').dataset.channel === 'spike'")
    wait_for(driver, "return location.hash.includes('channels=1%2C0')")
    address = driver.current_url
    before = view_range(driver)

    other = start_chromium()
    try:
        show(other, address)
        assert lane_names(other) == ["spike", "wave"]
        assert view_range(other) == pytest.approx(before) == (50_000, 75_000)
        wanted = pixels(driver)
        got = pixels(other)
        # The same picture, but for where the picker stands open in the first.
        left, top, right, bottom = lane_box(other, "wave")
        width = right - left
        shown_first = trace(wanted[top:bottom, -width:]).sum()
        shown_other = trace(got[top:bottom, -width:]).sum()
        assert shown_other > 0 and abs(shown_first - shown_other) < 0.2 * shown_other
    finally:
        stop_chromium(other)


def test_a_recording_replaced_while_viewed_shows_an_error_and_opens_again(site, chromium):
    server, _, runs = site
    driver = chromium
    show(driver, f"{server.address}#file=runs%2Fd00017")
    assert lane_names(driver) == ["x", "y", "z"]
    write_recording(runs / "new", np.ones((5000, 2)), names=["p", "q"])
    os.replace(runs / "new", runs / "d00017")
    message = wait_for(driver, "return !document.getElementById('message').hidden && "
                               "document.getElementById('message-text').textContent")
    assert "runs/d00017 changed while it was viewed" in message
    driver.find_element("id", "message-action").click()
    wait_for(driver, "return document.querySelector('.lane') && "
                     "document.querySelector('.lane').dataset.channel === 'p'")
    shutil.copy(EXAMPLES / "d00017", runs / "d00017")
