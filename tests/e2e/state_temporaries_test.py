#!/usr/bin/env python3
"""The app's start removes the temporary files that killed writers of its atomic writes left in
its state folders (~/.corvane and below, the app's data folder), and keeps those of writers that
still run. The writer here is a real process killed with SIGKILL, its id then free."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import AppChecks, Drive  # noqa: E402

TOKEN = b'{"deviceId":"d1","token":"' + b"ab" * 32 + b'"}'


def killed_pid():
    """The id of a process that ran, was killed and has been reaped."""
    child = subprocess.Popen(["sleep", "600"])
    child.send_signal(signal.SIGKILL)
    child.wait()
    return child.pid


class StateTemporariesTest(AppChecks, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.home = self.drive.env["HOME"]

    def leave(self, folder, name, pid):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{name}.{pid}.0.tmp")
        with open(path, "wb") as f:
            f.write(TOKEN)
        return path

    def test_the_start_removes_what_dead_writers_left_and_keeps_live_ones(self):
        dead = killed_pid()
        devices = os.path.join(self.home, ".corvane", "devices")
        data = os.path.join(self.drive.env["XDG_DATA_HOME"], "com.velmora.corvane-pro")
        gone = [self.leave(devices, "d1.json", dead), self.leave(os.path.join(self.home, ".corvane"), "live.token", dead),
                self.leave(data, "settings.json", dead)]
        # This test's own process is a live writer that started before its file was written.
        kept = [self.leave(devices, "d2.json", os.getpid())]
        with open(os.path.join(devices, "d3.json"), "wb") as f:
            f.write(TOKEN)
        kept.append(os.path.join(devices, "d3.json"))

        self.drive.start()
        self.addCleanup(self.stop)
        for path in gone:
            self.assertFalse(os.path.lexists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)


if __name__ == "__main__":
    unittest.main()
