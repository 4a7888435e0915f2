"""A run of the app leaves nothing behind in the temporary folder: its own folder goes with a
normal exit, and the folder of a run that was killed goes with the next start."""

import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from drive_util import Drive


class TempFolderTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        # Scratch folders go to the runtime folder when there is one; this test watches TMPDIR.
        self.drive.env.pop("XDG_RUNTIME_DIR", None)
        # Without a runtime folder the sound server's client keeps its own folder in TMPDIR;
        # the meeting monitor's first poll is held off so that only the app's folders count.
        self.drive.env["CORVANE_MEETING_POLL_MS"] = "60000"
        self.tmp = self.drive.env["TMPDIR"]

    def test_scratch_folder_goes_with_a_normal_exit(self):
        # Someone else's folder that looks like ours must survive.
        other = os.path.join(self.tmp, "corvane-abc123")
        os.mkdir(other)
        before = sorted(os.listdir(self.tmp))

        self.drive.start()
        path = self.drive.call("write_temp_html", {"content": "<p>print me</p>"})
        self.assertTrue(path.startswith(self.tmp + os.sep), path)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<p>print me</p>")
        self.assertEqual(len(os.listdir(self.tmp)), len(before) + 1, "one private folder while running")

        done = self.drive.stop()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
        self.assertFalse(os.path.exists(path))

        # Each run makes and removes its own: a second run does not find the first one's folder.
        self.drive.start()
        second = self.drive.call("write_temp_html", {"content": "again"})
        self.assertNotEqual(os.path.dirname(second), os.path.dirname(path))
        self.drive.stop()
        self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_a_killed_runs_folder_goes_with_the_next_start(self):
        # A second app that keeps running with the same temporary folder, and a link named like a
        # scratch folder leading to a folder that must not be emptied.
        other_root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, other_root, ignore_errors=True)
        other = Drive(other_root)
        other.env.pop("XDG_RUNTIME_DIR", None)
        other.env["CORVANE_MEETING_POLL_MS"] = "60000"
        other.env["TMPDIR"] = self.tmp
        target = os.path.join(self.root, "linked-folder")
        os.mkdir(target)
        with open(os.path.join(target, "keep.txt"), "w") as f:
            f.write("keep")
        link = os.path.join(self.tmp, "corvane-Link12")
        os.symlink(target, link)

        self.drive.start()
        killed = os.path.dirname(self.drive.call("write_temp_html", {"content": "<p>one</p>"}))
        other.start()
        self.addCleanup(lambda: other.running and other.stop())
        alive_page = other.call("write_temp_html", {"content": "<p>two</p>"})
        alive = os.path.dirname(alive_page)
        self.assertNotEqual(killed, alive)

        app_pid = json.loads(self.drive.run("status").stdout)["app_pid"]
        os.kill(app_pid, signal.SIGKILL)
        self.wait_until_gone()
        self.drive.stop()
        self.assertTrue(os.path.isdir(killed), "a killed run cannot remove its own folder")

        self.drive.start()
        self.assertFalse(os.path.lexists(killed), "the next start removes the killed run's folder")
        with open(alive_page, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<p>two</p>", "a running app's folder stays whole")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.listdir(target), ["keep.txt"])
        self.drive.stop()
        done = other.stop()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["corvane-Link12"])

    def wait_until_gone(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while json.loads(self.drive.run("status").stdout)["app_running"]:
            self.assertLess(time.monotonic(), deadline, "the killed app is still there")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
