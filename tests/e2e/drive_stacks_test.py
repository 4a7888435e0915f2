#!/usr/bin/env python3
"""tools/drive takes the stacks of a stuck app: with CORVANE_DRIVE_STACKS_DIR set, a request the
app leaves unanswered halfway through its time-out has the stack tool run once on the app's
processes, into a file in that folder that the time-out's message names. A stand-in app answers
some operations and never others, and a stand-in gdb records whom it was asked about, so the
check needs neither the real app nor a debugger."""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from drive_util import DRIVE

# Answers "windows" at once and never answers "eval"; ends at end of input.
FAKE_APP = """#!/usr/bin/env python3
import json, sys
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    message = json.loads(line)
    if message.get("shell") == "windows":
        print(json.dumps({"id": message["id"], "ok": []}), flush=True)
"""

# Prints the process it was pointed at, as gdb's "-p PID" names it, and a frame.
FAKE_GDB = """#!/bin/sh
for last; do :; done
echo "fake backtrace of $last"
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


class DriveStacks(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-drive-stacks-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        tools = os.path.join(self.root, "bin")
        os.makedirs(tools)
        executable(os.path.join(tools, "gdb"), FAKE_GDB)
        self.app = os.path.join(self.root, "fake-app")
        executable(self.app, FAKE_APP)
        self.stacks = os.path.join(self.root, "stacks")
        self.env = dict(os.environ, CORVANE_EXECUTABLE=self.app, CORVANE_DRIVE_DIR=os.path.join(self.root, "drive"),
                        PATH=tools + os.pathsep + os.environ.get("PATH", ""))
        self.env.pop("CORVANE_DRIVE_STACKS_DIR", None)

    def drive(self, *argv, env):
        return subprocess.run([DRIVE, *argv], env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def files(self):
        return sorted(os.listdir(self.stacks)) if os.path.isdir(self.stacks) else []

    def test_stacks_of_a_stuck_app(self):
        cases = [
            # (what, stacks folder set, operation, answered)
            ("answered, folder set", True, "windows", True),
            ("unanswered, no folder", False, "eval", False),
            ("unanswered, folder set", True, "eval", False),
        ]
        for what, with_folder, op, answered in cases:
            with self.subTest(what):
                shutil.rmtree(self.stacks, ignore_errors=True)
                env = dict(self.env, **({"CORVANE_DRIVE_STACKS_DIR": self.stacks} if with_folder else {}))
                started = self.drive("start", "--timeout", "60", env=env)
                self.assertEqual(started.returncode, 0, started.stderr)
                try:
                    pid = json.loads(self.drive("status", env=env).stdout)["app_pid"]
                    # Twice: a second stuck request of the same run takes no second set.
                    answers = [self.drive("shell", "--timeout", "4", op, json.dumps({"label": "main", "script": "1"}),
                                          env=env) for _ in range(2)]
                finally:
                    # The stop waits for stacks still being taken, so the file is whole after it.
                    stopped = self.drive("stop", env=env)
                self.assertEqual(stopped.returncode, 0, stopped.stderr)
                for done in answers:
                    if answered:
                        self.assertEqual((done.returncode, done.stdout), (0, "[]\n"), done.stderr)
                    elif not with_folder:
                        self.assertEqual((done.returncode, done.stderr), (1, "drive: timed out\n"))
                if answered or not with_folder:
                    self.assertEqual(self.files(), [])
                    continue
                [name] = self.files()
                path = os.path.join(self.stacks, name)
                self.assertTrue(name.startswith(f"stacks-{pid}-"), name)
                for done in answers:
                    self.assertEqual((done.returncode, done.stderr),
                                     (1, f"drive: timed out (stacks of the app's processes: {path})\n"))
                with open(path) as f:
                    text = f.read()
                self.assertIn(f"\n===== {pid} ", text)
                self.assertIn(f"fake backtrace of {pid}\n", text)


if __name__ == "__main__":
    unittest.main()
