"""Firefox ESR driven through Marionette, the remote protocol built into Firefox, for the few
things the tests ask of it (navigate, run a script, take a screenshot): Debian has no
geckodriver for Selenium to speak through. Each message is its length in decimal, a colon, and
a JSON array: [0, id, command, parameters] out, [1, id, error, result] back."""

from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path


class Firefox:
    def __init__(self, width: int = 1280, height: int = 900):
        browser = shutil.which("firefox-esr") or shutil.which("firefox")
        if not browser:
            raise FileNotFoundError("firefox-esr")
        self.profile = Path(tempfile.mkdtemp(prefix="chanlog-view-firefox-"))
        # Port 0: Firefox chooses one and names it in the profile. Nothing is fetched from
        # outside: no updates, no telemetry, no first-run pages.
        prefs = {
            "marionette.port": 0, "browser.shell.checkDefaultBrowser": False,
            "app.update.disabledForTesting": True, "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False, "browser.startup.page": 0,
            "network.captive-portal-service.enabled": False, "browser.safebrowsing.malware.enabled": False,
            "browser.safebrowsing.phishing.enabled": False, "extensions.update.enabled": False,
            "network.connectivity-service.enabled": False, "layout.css.devPixelsPerPx": "1.0",
        }
        (self.profile / "user.js").write_text(
            "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in prefs.items()))
        self.process = subprocess.Popen(
            [browser, "--headless", "--marionette", "--no-remote", "--profile", str(self.profile),
             f"--width={width}", f"--height={height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, MOZ_HEADLESS="1"))
        try:
            self.socket = self._connect(time.monotonic() + 60)
            self.next_id = 0
            self._read()  # the greeting
            self.command("WebDriver:NewSession", {"capabilities": {}})
            self.command("WebDriver:SetWindowRect", {"width": width, "height": height})
        except BaseException:
            self.quit()
            raise

    def _connect(self, deadline: float) -> socket.socket:
        port_file = self.profile / "MarionetteActivePort"
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("firefox ended at start")
            if port_file.exists() and port_file.read_text().strip():
                try:
                    connection = socket.create_connection(("127.0.0.1", int(port_file.read_text())),
                                                          10)
                except OSError:
                    pass
                else:
                    # A first page or session can take long on a busy machine (a sanitizer build
                    # beside it): the test's own timeout is what bounds it.
                    connection.settimeout(120)
                    return connection
            if time.monotonic() > deadline:
                raise TimeoutError("firefox did not open its remote port")
            time.sleep(0.1)

    def _read(self):
        length = b""
        while not length.endswith(b":"):
            byte = self.socket.recv(1)
            if not byte:
                raise ConnectionError("firefox closed the connection")
            length += byte
        size = int(length[:-1])
        data = b""
        while len(data) < size:
            chunk = self.socket.recv(size - len(data))
            if not chunk:
                raise ConnectionError("firefox closed the connection")
            data += chunk
        return json.loads(data)

    def command(self, name: str, parameters: dict | None = None):
        self.next_id += 1
        message = json.dumps([0, self.next_id, name, parameters or {}]).encode()
        self.socket.sendall(str(len(message)).encode() + b":" + message)
        while True:
            kind, id_, error, result = self._read()
            if kind == 1 and id_ == self.next_id:
                if error:
                    raise RuntimeError(f"{name}: {error}")
                return result

    def get(self, url: str) -> None:
        self.command("WebDriver:Navigate", {"url": url})

    def execute_script(self, script: str, *args):
        return self.command("WebDriver:ExecuteScript", {"script": script, "args": list(args)})["value"]

    def get_screenshot_as_png(self) -> bytes:
        return base64.b64decode(self.command("WebDriver:TakeScreenshot", {"full": False})["value"])

    def quit(self) -> None:
        try:
            if hasattr(self, "socket"):
                try:
                    self.command("Marionette:Quit", {"flags": ["eForceQuit"]})
                except (OSError, RuntimeError, ConnectionError):
                    pass
                self.socket.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
