"""The in-process tools (PNG comparison, agent logs, sketch) called by the official MCP SDK client
(tests/mcp-sdk/local_tools_check.mjs) against `corvane --mcp-server`, with an app under
tools/drive that has a workspace open. The client is installed from the pinned lock file, as for
the SDK check of the whole server, into a work folder of its own."""

import base64
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TESTS, "mcp-sdk"))
sys.path.insert(0, os.path.join(TESTS, "features", "png_diff"))

from drive_util import EXECUTABLE, DriveTestCase  # noqa: E402
import make_png  # noqa: E402
import run_check  # noqa: E402

CHECK_TIMEOUT = 300


def pair_with_changed_box():
    """Two 64 x 48 RGB pictures that differ exactly in the box (x 10, y 5, w 20, h 12)."""
    box = [10, 5, 20, 12]

    def picture(changed):
        rows = b""
        for y in range(48):
            row = bytearray()
            for x in range(64):
                inside = changed and box[0] <= x < box[0] + box[2] and box[1] <= y < box[1] + box[3]
                row += bytes([250, 10, 10]) if inside else bytes([(x * 4) % 256, (y * 5) % 256, 90])
            rows += b"\x00" + bytes(row)
        header = make_png.struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + make_png.chunk(b"IHDR", header)
                + make_png.chunk(b"IDAT", make_png.zlib.compress(rows)) + make_png.chunk(b"IEND", b""))

    return picture(False), picture(True), box


class SdkLocalToolsTest(DriveTestCase):
    def test_sdk_client_calls_the_in_process_tools(self):
        work = run_check.prepared("local_tools_check.mjs")

        workspace = os.path.join(self.root, "work space")
        os.makedirs(workspace)
        self.drive.call("mcp_bridge_set_workspace_root", {"path": workspace})
        before, after, box = pair_with_changed_box()
        fixtures = make_png.fixtures()
        encoded = {"before": before, "after": after, "indexed": fixtures["indexed8.png"],
                   "oversized": fixtures["oversized.png"]}
        payload = {name: base64.b64encode(data).decode() for name, data in encoded.items()}
        payload["box"] = box
        fixtures_file = os.path.join(self.root, "fixtures.json")
        with open(fixtures_file, "w", encoding="utf-8") as f:
            json.dump(payload, f)

        env = dict(os.environ, CORVANE_EXECUTABLE=EXECUTABLE, MCP_CHECK_HOME=self.drive.env["HOME"],
                   MCP_CHECK_WORKSPACE=workspace, MCP_CHECK_FIXTURES=fixtures_file,
                   MCP_CHECK_SCRATCH=os.path.join(self.root, "scratch"))
        done = subprocess.run(["node", "local_tools_check.mjs"], cwd=work, env=env, capture_output=True, text=True,
                              timeout=CHECK_TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
