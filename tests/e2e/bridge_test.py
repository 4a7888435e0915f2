"""End-to-end checks of the agent bridge: the listener a started app announces, its token and
port files, the line protocol seen from outside, and a front-end call answered through the driver."""

import concurrent.futures
import json
import os
import re
import socket
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import Drive, DriveTestCase  # noqa: E402


def exchange(port, lines, timeout=10.0):
    """Sends the lines on one connection and returns every reply line until the app closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall("".join(line + "\n" for line in lines).encode())
        conn.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode().splitlines()


def app_stderr(drive):
    with open(os.path.join(drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), encoding="utf-8", errors="replace") as f:
        return f.read()


class BridgeTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.dot = os.path.join(self.drive.env["HOME"], ".corvane")
        match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(self.drive))
        self.assertIsNotNone(match, app_stderr(self.drive))
        self.port = int(match.group(1))
        with open(os.path.join(self.dot, "mcp-bridge.token")) as f:
            self.token = f.read().strip()

    def test_files_token_and_line_protocol(self):
        with open(os.path.join(self.dot, "mcp-bridge.port")) as f:
            self.assertEqual(f.read(), str(self.port))
        own = [name for name in os.listdir(os.path.join(self.dot, "bridges")) if name.endswith(".port")]
        self.assertEqual(len(own), 1)
        with open(os.path.join(self.dot, "bridges", own[0])) as f:
            self.assertEqual(f.read(), str(self.port))
        self.assertRegex(self.token, r"^[0-9a-f]{32}$")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dot, "mcp-bridge.token")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.dot).st_mode), 0o700)

        self.assertEqual(exchange(self.port, ["not-the-token", '{"kind":"ping"}']),
                         ['{"ok":false,"error":"unauthorized"}'])
        self.assertEqual(exchange(self.port, [self.token, '{"kind":"ping"}']), ['{"ok":true,"data":"pong"}'])

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            replies = list(pool.map(lambda _: exchange(self.port, [self.token, '{"kind":"ping"}']), range(50)))
        self.assertEqual(replies, [['{"ok":true,"data":"pong"}']] * 50)

    def test_front_end_calls_are_answered_through_set_rpc_response(self):
        # The driver plays the front-end: it answers the event the request raises.
        def answer_when_asked():
            events = self.drive.wait_events("corvane:cmd-rpc", 1, timeout=20)
            if events:
                request_id = events[0]["payload"]["request_id"]
                self.drive.call("set_rpc_response", {"requestId": request_id, "value": {"answer": 42}})

        helper = threading.Thread(target=answer_when_asked)
        helper.start()
        request = {"kind": "cmd_rpc", "cmd_kind": "ask_user", "request_id": "e2e-1", "args": {"q": 1},
                   "timeout_ms": 20000}
        replies = exchange(self.port, [self.token, json.dumps(request)], timeout=30)
        helper.join()
        self.assertEqual([json.loads(line) for line in replies], [{"ok": True, "data": {"answer": 42}}])
        event = self.drive.events("corvane:cmd-rpc")[0]
        self.assertEqual(event["payload"], {"args": {"q": 1}, "kind": "ask_user", "request_id": "e2e-1"})
        self.assertEqual(event["target"], "main")

        started = time.monotonic()
        request = {"kind": "cmd_rpc", "cmd_kind": "ask_user", "request_id": "e2e-2", "timeout_ms": 300}
        self.assertEqual(exchange(self.port, [self.token, json.dumps(request)]),
                         ['{"ok":false,"error":"rpc timeout"}'])
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_setters_feed_the_context_kinds(self):
        self.drive.call("mcp_bridge_set_selection", {"text": "chosen words", "html": None})
        self.drive.call("mcp_bridge_set_scope", {"scope": {"file": True, "workspace": True, "text": True,
                                                           "html": False, "element": False, "region": False}})
        replies = exchange(self.port, [self.token, '{"kind":"selection_text"}', '{"kind":"snapshot"}'])
        self.assertEqual(replies[0], '{"ok":true,"data":{"text":"chosen words"}}')
        self.assertEqual(json.loads(replies[1])["data"]["selection_text"], "chosen words")
        self.assertEqual(self.drive.call("mcp_bridge_port"), self.port)


class BridgeWithoutHomeTest(unittest.TestCase):
    def test_app_starts_and_says_why_there_is_no_bridge(self):
        import shutil
        import tempfile
        root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        drive = Drive(root)
        drive.env["HOME"] = ""
        drive.env.pop("USERPROFILE", None)
        drive.start()
        try:
            self.assertEqual(drive.call("host_os"), "linux")
            self.assertIn("[mcp-bridge] failed to start: no HOME dir\n", app_stderr(drive))
        finally:
            drive.stop()


if __name__ == "__main__":
    unittest.main()
