"""The tools that reach the running app's front-end and request kinds, called through the official
MCP SDK client (tests/mcp-sdk/forwarded_check.mjs) against `corvane --mcp-server`: once with an app
started by tools/drive, the driver answering the front-end's side, and once with no app at all."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_DIR = os.path.join(os.path.dirname(HERE), "mcp-sdk")
sys.path.insert(0, HERE)
sys.path.insert(0, SDK_DIR)

from drive_util import DRIVE, EXECUTABLE, DriveTestCase, isolated_env  # noqa: E402
from run_check import prepared  # noqa: E402

CHECK_TIMEOUT = 600


def client_dir():
    return prepared("forwarded_check.mjs")


def run_check(test, phase, env):
    env = dict(env, CORVANE_EXECUTABLE=EXECUTABLE, MCP_CHECK_HOME=env["HOME"])
    done = subprocess.run(["node", "forwarded_check.mjs", phase], cwd=client_dir(), env=env, capture_output=True,
                          text=True, timeout=CHECK_TIMEOUT, stdin=subprocess.DEVNULL)
    test.assertEqual(done.returncode, 0, f"{done.stdout}{done.stderr}")


def make_clip(path):
    """Two seconds that change scene halfway: a grey frame, then a test pattern."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x48:r=10:d=1",
                    "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-filter_complex", "[0][1]concat=n=2:v=1",
                    "-pix_fmt", "yuv420p", path], check=True, timeout=120, stdin=subprocess.DEVNULL)


class ForwardedToolsWithAppTest(DriveTestCase):
    def test_the_sdk_client_reaches_the_front_end_and_the_app(self):
        workspace = os.path.join(self.root, "work space")
        os.makedirs(workspace)
        with open(os.path.join(workspace, "notes.md"), "w", encoding="utf-8") as f:
            f.write("# Notes\n")
        with open(os.path.join(workspace, "p.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\n%%EOF\n")
        make_clip(os.path.join(workspace, "clip.mp4"))
        run_check(self, "running", dict(self.drive.env, CORVANE_DRIVE=DRIVE, CHECK_WORKSPACE=workspace))


class ForwardedToolsWithoutAppTest(unittest.TestCase):
    def test_every_bridge_bound_tool_says_the_app_is_not_reachable(self):
        root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        env = isolated_env(root)
        for name in ("CORVANE_BRIDGE_PORT", "CORVANE_DISPATCH_READONLY", "CORVANE_MCP_PROFILE"):
            env.pop(name, None)
        run_check(self, "absent", env)


if __name__ == "__main__":
    unittest.main()
