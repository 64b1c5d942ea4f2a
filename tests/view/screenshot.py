"""Takes the README's picture of chanlog view: the example recordings served, d00017 opened in
headless Chromium, the cursor on one of its points.

    CHANLOG_PROGRAM=build/default/tools/chanlog /usr/bin/python3 tests/view/screenshot.py docs/view.png
"""

import shutil
import sys
import tempfile
import time
from pathlib import Path

from conftest import EXAMPLES, Server, start_chromium, stop_chromium


def main(out: str) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        examples = Path(scratch) / "examples"
        examples.mkdir()
        for name in ("d00017", "d00041"):
            shutil.copy(EXAMPLES / name, examples / name)
        cache = Path(scratch) / "cache"
        cache.mkdir()
        server = Server([examples], cache)
        driver = start_chromium(1100, 640)
        try:
            from selenium.webdriver.common.action_chains import ActionChains
            driver.get(server.address + "#file=examples%2Fd00017")
            deadline = time.monotonic() + 30
            while not driver.execute_script("return Number(document.body.dataset.drawn) > 0"):
                if time.monotonic() > deadline:
                    raise SystemExit("the page did not draw")
                time.sleep(0.05)
            lanes = driver.find_element("id", "lanes")
            ActionChains(driver).move_to_element_with_offset(lanes, 120, -40).perform()
            time.sleep(0.3)
            driver.save_screenshot(out)
        finally:
            stop_chromium(driver)
            server.stop()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/view.png")
