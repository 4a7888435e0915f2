"""End-to-end checks of the system services through the driver: sign-in through a (fake)
browser and the loopback callback, a (fake) Quarto preview server with its events, and the X11
clipboard under a private Xvfb."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import AppChecks, CommandFailed, Drive  # noqa: E402
import requires  # noqa: E402

FAKE_BROWSER = """#!/bin/sh
printf '%s\\n' "$1" >> "$FAKE_OPENED"
"""

FAKE_QUARTO = """#!/bin/sh
echo "args: $*"
printf '\\033[32mBrowse at http://localhost:4242/\\033[0m\\n'
trap 'exit 0' TERM
while :; do sleep 0.05; done
"""

# A preview server that starts a watcher of its own, as `quarto preview` and `npm run dev` do,
# and notes both pids.
FAKE_QUARTO_WITH_WATCHER = """#!/bin/sh
sleep 300 &
echo "$$ $!" > "$FAKE_PIDS.tmp" && mv "$FAKE_PIDS.tmp" "$FAKE_PIDS"
echo "Browse at http://localhost:4343/"
trap 'exit 0' TERM
while :; do sleep 0.05; done
"""


def process_running(pid):
    """Whether the process is there and not a zombie waiting for whoever inherited it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def app_above(pid):
    """The app the process runs under: its farthest ancestor that is the corvane executable (a
    helper of the app's between them runs the same executable)."""
    app = None
    while pid > 1:
        pid = parent_of(pid)
        try:
            is_app = os.readlink(f"/proc/{pid}/exe").endswith("/corvane")
        except OSError:
            is_app = False
        if is_app:
            app = pid
        elif app is not None:
            return app
    raise AssertionError("the process does not run under the app")


class ServicesTest(AppChecks, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name, text in (("xdg-open", FAKE_BROWSER), ("quarto", FAKE_QUARTO)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.opened = os.path.join(self.root, "opened.txt")
        self.drive = Drive(self.root)
        self.drive.env["PATH"] = self.bin + os.pathsep + self.drive.env["PATH"]
        self.drive.env["FAKE_OPENED"] = self.opened
        self.drive.env["CORVANE_SHELL"] = "headless"

    def start(self):
        self.drive.start()
        self.addCleanup(self.stop)

    def call_in_background(self, name, args):
        outcome = {}

        def run():
            try:
                outcome["value"] = self.drive.call(name, args)
            except CommandFailed as failure:
                outcome["error"] = failure.text

        thread = threading.Thread(target=run)
        thread.start()
        return thread, outcome

    def opened_url(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    lines = f.read().splitlines()
                if lines:
                    return lines[0]
            time.sleep(0.05)
        return None

    def test_sign_in_takes_only_this_sign_ins_callback(self):
        self.start()
        # Another test may hold the fixed port for a moment; wait for it.
        for _ in range(30):
            thread, outcome = self.call_in_background("oauth_login", {"clientId": "my-client.apps"})
            url, deadline = None, time.monotonic() + 30
            while url is None and thread.is_alive() and time.monotonic() < deadline:
                url = self.opened_url(timeout=0.2)
            if url:
                break
            thread.join(timeout=70)
            self.assertEqual(outcome.get("error"), "Failed to start auth server: Address already in use")
            time.sleep(1)
        self.assertIsNotNone(url, "the browser was never opened")
        self.assertTrue(url.startswith("https://accounts.google.com/o/oauth2/v2/auth?client_id=my-client.apps"
                                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9874%2Fcallback&response_type=code"
                                       "&scope=openid%20email%20profile&access_type=offline&prompt=consent&state="), url)
        state = re.search(r"&state=([A-Za-z0-9_-]+)", url).group(1)

        with self.assertRaises(urllib.error.HTTPError) as forged:
            urllib.request.urlopen("http://127.0.0.1:9874/callback?code=forged&state=wrong", timeout=10)
        self.assertEqual(forged.exception.code, 400)

        with urllib.request.urlopen(f"http://127.0.0.1:9874/callback?code=4%2F0Ab+c&state={state}", timeout=10) as page:
            self.assertEqual(page.status, 200)
            self.assertEqual(page.headers["Content-Type"], "text/html; charset=utf-8")
            self.assertIn("Sign in successful", page.read().decode())
        thread.join(timeout=30)
        self.assertEqual(outcome, {"value": "4/0Ab c|http://127.0.0.1:9874/callback"})

    def test_preview_server_reports_its_address_and_its_end(self):
        self.start()
        project = os.path.join(self.root, "report")
        os.makedirs(project)
        self.assertIsNone(self.drive.call("dev_server_start", {"serverId": 3, "req": {"profile": "quarto", "dir": project}}))
        ready = self.drive.wait_events("dev-server:ready", 1, timeout=30)
        self.assertEqual([e["payload"] for e in ready], [{"serverId": 3, "url": "http://localhost:4242"}])
        lines = [e["payload"]["line"] for e in self.drive.events("dev-server:log")]
        self.assertIn("args: preview index.qmd --no-execute --no-browser", lines)
        self.assertIn("Browse at http://localhost:4242/", lines)

        self.assertIsNone(self.drive.call("dev_server_stop", {"serverId": 3}))
        ended = self.drive.wait_events("dev-server:exit", 1, timeout=30)
        self.assertEqual([e["payload"] for e in ended], [{"serverId": 3}])

        self.assertIsNone(self.drive.call("dev_server_start", {"serverId": 4, "req": {"profile": "vite", "dir": project}}))
        failed = self.drive.wait_events("dev-server:error", 1, timeout=30)
        self.assertEqual([e["payload"] for e in failed], [{"serverId": 4, "message": "unsupported profile: vite"}])

    def start_preview_with_watcher(self):
        path = os.path.join(self.bin, "quarto")
        with open(path, "w") as f:
            f.write(FAKE_QUARTO_WITH_WATCHER)
        pids_file = os.path.join(self.root, "preview.pids")
        self.drive.env["FAKE_PIDS"] = pids_file
        self.start()
        project = os.path.join(self.root, "report")
        os.makedirs(project, exist_ok=True)
        self.assertIsNone(self.drive.call("dev_server_start", {"serverId": 7, "req": {"profile": "quarto", "dir": project}}))
        self.assertEqual(len(self.drive.wait_events("dev-server:ready", 1, timeout=60)), 1)
        deadline = time.monotonic() + 60
        while not os.path.exists(pids_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pids_file) as f:
            server, watcher = (int(p) for p in f.read().split())
        self.assertTrue(process_running(server) and process_running(watcher))
        return server, watcher

    def assert_gone(self, pids, what):
        deadline = time.monotonic() + 60
        while any(process_running(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([p for p in pids if process_running(p)], [], what)

    def test_a_preview_server_ends_when_the_app_quits(self):
        server, watcher = self.start_preview_with_watcher()
        self.stop()
        self.assert_gone([server, watcher], "the preview server or its watcher outlived the app")

    def test_a_preview_server_ends_when_the_app_is_killed(self):
        server, watcher = self.start_preview_with_watcher()
        os.kill(app_above(server), 9)
        self.assert_gone([server, watcher], "the preview server or its watcher outlived the killed app")
        self.drive.stop()

    def test_clipboard_round_trip(self):
        requires.need(self, "Xvfb", "xclip")
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.kill)
        with os.fdopen(read_end) as numbers:
            display = numbers.readline().strip()
        self.assertTrue(display, "Xvfb did not start")
        self.drive.env["DISPLAY"] = ":" + display
        self.start()

        self.assertEqual(self.drive.call("clipboard_has_files"), False)
        self.assertEqual(self.drive.call("clipboard_read_text_native"), "")
        paths = [os.path.join(self.root, "a b.md"), os.path.join(self.root, "\u00e9t\u00e9\nnotes.txt")]
        self.assertIsNone(self.drive.call("clipboard_write_files", {"paths": paths, "cut": True}))
        self.assertEqual(self.drive.call("clipboard_has_files"), True)
        self.assertEqual(self.drive.call("clipboard_read_files"), paths)
        self.assertEqual(self.drive.call("clipboard_has_image_native"), False)
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call("clipboard_save_image_native", {"dir": os.path.join(self.root, ".corvane")})
        self.assertEqual(failure.exception.text, "no image in clipboard")


if __name__ == "__main__":
    unittest.main()
