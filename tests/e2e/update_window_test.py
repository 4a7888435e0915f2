"""The update notice in the real main window: a release service on loopback offers a newer
version signed with a key made here; the window shows the button and the dialog, a download that
fails leaves the app's folder as it was, Retry installs the package over the app's files, and the
app starts the installed executable again and ends. Screenshots go to /tmp/shots/."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_util import EXECUTABLE, SOURCE_DIR  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402
import requires  # noqa: E402

SERVER = os.path.join(SOURCE_DIR, "tests", "support", "fake_release_server.py")
APP_DIR = os.path.dirname(EXECUTABLE)
# The files that go together; the others of the build folder are not needed to start the app.
APP_FILES = ("corvane", "libcorvane-app.so", "libcorvane-gtk.so", "corvane-doc-crop")

# The "new version"'s executable: it says with which arguments it was started, and ends.
NEW_EXECUTABLE = """#!/bin/sh
printf '%s\\n' "restarted" "$@" > "$CORVANE_TEST_RESTART_MARK"
"""


def processor_word():
    return os.uname().machine


class UpdateWindowTest(ViewerTestCase):
    @needs_desktop_tools
    @requires.programs("minisign")
    def test_update_found_fails_retries_installs_and_restarts(self):
        work = os.path.join(self.root, "work")
        app = os.path.join(self.root, "app")
        served = os.path.join(self.root, "served")
        for folder in (work, app, served):
            os.makedirs(folder)
        # The app runs from a folder of its own that the update may replace; hard links, so the
        # build's files stay as they are (a rename puts a new name in place, never new bytes).
        for name in APP_FILES:
            try:
                os.link(os.path.join(APP_DIR, name), os.path.join(app, name))
            except OSError:
                shutil.copy2(os.path.join(APP_DIR, name), os.path.join(app, name))
        before = {name: os.stat(os.path.join(app, name)).st_ino for name in APP_FILES}

        # The key pair and the signed package.
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                       check=True, capture_output=True, timeout=60)
        public_key = base64.b64encode(open(f"{work}/key.pub", "rb").read()).decode()
        package = os.path.join(work, "corvane.tar.gz")
        # Big enough that the download shows its progress on the way.
        contents = {"corvane": NEW_EXECUTABLE, "libcorvane-app.so": "app module 9.9.9\n" + base64.b64encode(os.urandom(3 << 20)).decode(),
                    "libcorvane-gtk.so": "gtk module 9.9.9"}
        with tarfile.open(package, "w:gz") as tar:
            for name, text in contents.items():
                source = os.path.join(work, name)
                with open(source, "w") as f:
                    f.write(text)
                os.chmod(source, 0o755 if name == "corvane" else 0o644)
                tar.add(source, arcname=name)
        subprocess.run(["minisign", "-S", "-W", "-s", f"{work}/key.sec", "-m", package, "-x", f"{work}/sig"],
                       check=True, capture_output=True, timeout=60)
        signature = base64.b64encode(open(f"{work}/sig", "rb").read()).decode()

        server = subprocess.Popen(["/usr/bin/python3", SERVER, served], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.kill)
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        # The package is not there yet: the first download fails. Once it is, the server sends
        # half of it and holds the rest until the test has seen the progress.
        with open(os.path.join(served, "latest.json"), "w") as f:
            json.dump({"version": "9.9.9", "notes": "Faster start.\nA new icon.", "pub_date": "2026-12-01T10:00:00Z",
                       "platforms": {f"linux-{processor_word()}-tarball": {"url": f"{base}/held/corvane.tar.gz",
                                                                          "signature": signature}}}, f)

        mark = os.path.join(self.root, "restart-mark")
        self.start(executable=os.path.join(app, "corvane"),
                   env={"CORVANE_UPDATE_ENDPOINT": f"{base}/latest.json", "CORVANE_UPDATE_PUBKEY": public_key,
                        "CORVANE_TEST_RESTART_MARK": mark})

        button = "(document.querySelector('#update-available') || {}).textContent || null"
        self.assertEqual(self.wait_for(button, "Update available v9.9.9", timeout=60), "Update available v9.9.9")
        self.snapshot("update-button")

        self.eval("document.querySelector('#update-available').click(); null")
        dialog = "(document.querySelector('.update-dialog') || {}).innerText || null"
        self.wait_until(lambda: self.eval(dialog), "the dialog")
        self.eval("document.querySelector('.update-notes-toggle').click(); null")
        text = self.eval(dialog)
        for part in ("Version 9.9.9 is available", "v1.1.6 → v9.9.9", "Release notes", "Faster start.", "Later",
                     "Download + install"):
            self.assertIn(part, text)
        self.snapshot("update-dialog")

        click = ("(() => { const b = [...document.querySelectorAll('.update-dialog button')]"
                 ".find((x) => x.textContent === %s); b.click(); return true; })()")
        self.eval(click % json.dumps("Download + install"))
        failed = "(document.querySelector('.update-failed') || {}).textContent || null"
        self.assertEqual(self.wait_until(lambda: self.eval(failed), "the failure"),
                         "Failed: the download failed: the server answered 404 Not Found")
        self.snapshot("update-failed")
        self.assertEqual({name: os.stat(os.path.join(app, name)).st_ino for name in APP_FILES}, before)

        shutil.copy(package, os.path.join(served, "corvane.tar.gz"))
        self.eval(click % json.dumps("Retry"))
        percent = "(document.querySelector('.update-percent') || {}).textContent || null"
        self.wait_until(lambda: self.eval(percent) not in (None, "0%"), "the download's progress")
        self.assertIn("Installing…", self.eval(dialog))
        self.snapshot("update-installing")
        self.assertEqual({name: os.stat(os.path.join(app, name)).st_ino for name in APP_FILES}, before)
        with open(os.path.join(served, "release"), "w"):
            pass

        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and not os.path.exists(mark):
            time.sleep(0.2)
        self.assertTrue(os.path.exists(mark), "the installed executable was not started")
        with open(mark) as f:
            self.assertEqual(f.read().splitlines()[0], "restarted")
        # The app's files are the package's now; the ones it did not carry stayed.
        for name, text in contents.items():
            with open(os.path.join(app, name)) as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(os.stat(os.path.join(app, "corvane-doc-crop")).st_ino, before["corvane-doc-crop"])
        self.assertEqual([n for n in os.listdir(app) if n.startswith(".")], [])
        # The old app ended by itself.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.drive_alive():
            time.sleep(0.2)
        self.assertFalse(self.drive_alive(), "the old app did not end after the restart")

    def drive_alive(self):
        done = self.drive.run("status", timeout=30)
        if done.returncode != 0:
            return False
        return json.loads(done.stdout).get("app_running", False)

    def stop(self):
        # The app ended on its own when it restarted; only a test that failed before that
        # leaves one to stop.
        if self.drive is not None and self.drive.running:
            self.drive.stop()


if __name__ == "__main__":
    unittest.main()
