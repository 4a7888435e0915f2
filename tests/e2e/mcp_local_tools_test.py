"""End-to-end checks of the tools that work inside the MCP server process: several real
`corvane --mcp-server` processes posting to one workspace's agent log at once (the log then
checked with jq), an edit made through the bridge found in the audit log, the audit log read
across the git writer's seconds and our milliseconds, the sketch tools of a process that holds no
sketch, and PNG comparison of generated fixtures, its picture checked by pngcheck."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "features", "png_diff"))

from bridge_test import app_stderr  # noqa: E402
from drive_util import DriveTestCase, isolated_env  # noqa: E402
from mcp_test import McpServer  # noqa: E402
import make_png  # noqa: E402

ID_FORM = re.compile(r"[mqa]_[0-9a-f]+_[0-9a-f]{4,8}")
NO_SKETCH = "No sketch yet. Tell the user to open paint mode (⌘⇧P) and draw their intent first."
SERVERS = 8
POSTS_EACH = 8


def text_of(result):
    assert len(result["content"]) == 1 and result["content"][0]["type"] == "text", result
    return result["content"][0]["text"]


class Caller:
    def __init__(self, server):
        self.server = server
        self.next_id = 100

    def __call__(self, name, arguments=None):
        self.next_id += 1
        answer = self.server.call(self.next_id, "tools/call", {"name": name, "arguments": arguments or {}})
        assert "result" in answer, answer
        return answer["result"]


def started_server(env):
    server = McpServer(env)
    server.handshake()
    return server


class LocalToolsWithAppTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.root, "shared work")
        os.makedirs(self.workspace)
        self.drive.call("mcp_bridge_set_workspace_root", {"path": self.workspace})
        self.log = os.path.join(self.workspace, ".corvane", "agent-messages.jsonl")

    def server(self):
        server = started_server(self.drive.env)
        self.addCleanup(server.kill)
        return server

    def test_servers_posting_at_once_leave_every_entry_whole(self):
        servers = [self.server() for _ in range(SERVERS)]
        answers = [[] for _ in servers]
        failures = []

        def post_all(index):
            try:
                call = Caller(servers[index])
                for n in range(POSTS_EACH):
                    tool = ("corvane_agent_message_post", "corvane_agent_question_ask")[n % 2]
                    # Bodies of some kilobytes: a torn or interleaved write would show in the lines.
                    answers[index].append(call(tool, {"body": f"{index}:{n}:" + "x" * (2000 + 97 * n),
                                                      "from": f"agent-{index}"}))
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)

        threads = [threading.Thread(target=post_all, args=(i,)) for i in range(SERVERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        self.assertEqual(failures, [])
        posted = [json.loads(text_of(r)) for each in answers for r in each]
        self.assertEqual(len(posted), SERVERS * POSTS_EACH)
        for entry in posted:
            self.assertRegex(entry["id"], ID_FORM)
            self.assertEqual(entry["id"][0], "q" if entry["kind"] == "question" else "m")

        # jq reads every line as JSON (it fails on a torn one) and counts the distinct ids.
        with open(self.log, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(b"\n"))
        self.assertEqual(raw.count(b"\n"), SERVERS * POSTS_EACH)
        done = subprocess.run(["jq", "-s", "-c", "[length, (map(.id) | unique | length), (map(.body | length) | add)]",
                               self.log], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected_body_bytes = sum(len(e["body"]) for e in posted)
        self.assertEqual(json.loads(done.stdout), [64, 64, expected_body_bytes])

        call = Caller(servers[0])
        listed = json.loads(text_of(call("corvane_agent_message_list", {"kind": "question", "limit": 5})))
        self.assertEqual(listed["count"], 5)
        self.assertTrue(all(m["kind"] == "question" for m in listed["messages"]))
        # Every post also left its audit line.
        audit = json.loads(text_of(call("corvane_audit_log_query", {"tool": "corvane_agent_question_ask",
                                                                    "limit": 100})))
        self.assertEqual(audit["count"], SERVERS * POSTS_EACH // 2)
        for server in servers:
            self.assertEqual(server.finish(), (0, ""))

    def test_audit_query_reads_seconds_and_milliseconds_alike(self):
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        now = int(time.time())
        # The line the git write engine appends: "ts" in whole seconds.
        with open(os.path.join(self.workspace, ".corvane", "audit-log.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"diff_len": 42, "tool": "command_write", "ts": now + 5}, separators=(",", ":")) + "\n")
            f.write(json.dumps({"diff_len": 1, "tool": "command_write", "ts": now - 3600}, separators=(",", ":")) + "\n")
        call = Caller(self.server())
        since_ms = now * 1000
        found = json.loads(text_of(call("corvane_audit_log_query", {"since_ts": since_ms})))
        self.assertEqual(found, {"count": 1, "entries": [{"diff_len": 42, "tool": "command_write", "ts": now + 5}]})

        refused = call("corvane_agent_message_post", {"body": ""})
        self.assertEqual(refused, {"content": [{"type": "text", "text": "error: body must not be empty"}], "isError": True})
        self.assertFalse(os.path.exists(self.log))

    def test_an_edit_through_the_bridge_is_audited(self):
        port = int(re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(self.drive)).group(1))
        with open(os.path.join(self.drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            token = f.read().strip()
        target = os.path.join(self.workspace, "notes.md")
        with open(target, "w", encoding="utf-8") as f:
            f.write("one two\n")
        request = {"kind": "apply_edit", "path": target, "find": "two", "replace": "three"}
        with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
            conn.sendall((token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(json.loads(answer)["ok"], answer)
        call = Caller(self.server())
        audit = json.loads(text_of(call("corvane_audit_log_query", {"tool": "apply_edit"})))
        self.assertEqual(audit["count"], 1)
        self.assertEqual(audit["entries"][0]["args"], {"find_len": 3, "path": target, "replace_len": 5})
        self.assertGreater(audit["entries"][0]["ts"], 10 ** 12)  # milliseconds

    def test_sketch_tools_of_a_server_process(self):
        call = Caller(self.server())
        self.assertEqual(text_of(call("corvane_sketch_current_png")), NO_SKETCH)
        self.assertEqual(text_of(call("corvane_sketch_clear")), "cleared")
        bad = call("corvane_sketch_save", {"name": "a b"})
        self.assertTrue(bad["isError"])
        self.assertEqual(text_of(bad), 'invalid sketch name: must match [a-zA-Z0-9_-]{1,64} (got "a b")')
        self.assertEqual(text_of(call("corvane_sketch_save", {"name": "plan"})), "no current sketch")
        self.assertFalse(os.path.exists(os.path.join(self.workspace, ".corvane", "sketches")))


class CaptureDiffTest(unittest.TestCase):
    """No app needed: the comparison runs in the server process."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.server = McpServer(isolated_env(self.root))
        self.addCleanup(self.server.kill)
        self.server.handshake()
        self.call = Caller(self.server)
        self.fixtures = make_png.fixtures()

    def b64(self, name):
        return base64.b64encode(self.fixtures[name]).decode()

    def test_pictures_counts_and_refusals(self):
        result = self.call("corvane_capture_diff", {"before_base64": self.b64("rgba8.png"),
                                                    "after_base64": self.b64("rgba8_adam7.png")})
        self.assertFalse(result["isError"])
        image, summary = result["content"]
        self.assertEqual((image["type"], image["mimeType"]), ("image", "image/png"))
        self.assertEqual(summary["text"], '{"bbox":null,"changed_pixels":0,"changed_ratio":0.0,"height":7,'
                                          '"threshold":0.10000000149011612,"total_pixels":63,"width":9}')
        picture = os.path.join(self.root, "diff.png")
        with open(picture, "wb") as f:
            f.write(base64.b64decode(image["data"], validate=True))
        check = subprocess.run(["pngcheck", picture], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        grey_vs_rgb = json.loads(self.call("corvane_capture_diff", {"before_base64": self.b64("gray8.png"),
                                                                    "after_base64": self.b64("rgb8.png"),
                                                                    "threshold": 0})["content"][1]["text"])
        self.assertGreater(grey_vs_rgb["changed_pixels"], 0)

        cases = [
            ({"before_base64": "data:image/png;base64," + self.b64("rgb8.png"), "after_base64": self.b64("rgb8.png")},
             "capture_diff failed: before_base64 decode: Invalid symbol 58, offset 4."),
            ({"before_base64": self.b64("indexed8.png"), "after_base64": self.b64("rgb8.png")},
             "capture_diff failed: unsupported PNG format: (Indexed, Eight)"),
        ]
        for arguments, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.call("corvane_capture_diff", arguments),
                                 {"content": [{"type": "text", "text": text}], "isError": True})

        # A few dozen bytes claiming 60000 x 60000 pixels: refused, and the server goes on.
        huge = self.call("corvane_capture_diff", {"before_base64": self.b64("oversized.png"),
                                                  "after_base64": self.b64("rgb8.png")})
        self.assertTrue(huge["isError"])
        self.assertTrue(text_of(huge).startswith("capture_diff failed: png decode header: "), huge)
        self.assertEqual(text_of(self.call("corvane_ping")), "pong")
        self.assertEqual(self.server.finish(), (0, ""))


if __name__ == "__main__":
    unittest.main()
