"""A short run of tools/crash-trials: the app killed at random moments while it writes its state
files never leaves one half-written, unreadable or with a temporary file beside it."""
import os
import subprocess
import sys
import unittest

from drive_util import EXECUTABLE, SOURCE_DIR

TRIALS = int(os.environ.get("CORVANE_CRASH_TRIALS", "12"))


class CrashTrialsTest(unittest.TestCase):
    def test_state_files_survive_kills(self):
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "crash-trials"), str(TRIALS),
                               "--executable", EXECUTABLE],
                              capture_output=True, text=True, timeout=1800)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-4000:])


if __name__ == "__main__":
    unittest.main()
